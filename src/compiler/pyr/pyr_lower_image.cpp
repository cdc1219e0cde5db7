// Image intrinsics the hardware lacks: cube sizes from a 2D-array view,
// sample counts of one, and multisample loads through the fragment mask.
#include "compiler/pyr/pyr_lower.h"

namespace {

// Rewrites image intrinsics one at a time, driven by a table that gives each handled opcode a
// family and the fragment mask load of the same addressing form. The callback looks up the opcode,
// then checks the option for its family and, except for sample counts, the image dimension. Loads
// are edited in place, while the other families get a new value to which the old result's uses are
// moved. A false return means the instruction was left untouched.
enum Family { none, load, samples, identical, size };

struct Row {
  pyr_intrinsic_op op;
  Family family;
  pyr_intrinsic_op mask_load; // of the same naming column
};

// An opcode must be listed here to be lowered at all. The last column is read only for the load
// and identical families.
const Row rows[] = {
    {pyr_intrinsic_bindless_image_load, load, pyr_intrinsic_bindless_image_fragment_mask_load_amd},
    {pyr_intrinsic_image_deref_load, load, pyr_intrinsic_image_deref_fragment_mask_load_amd},
    {pyr_intrinsic_image_heap_load, load, pyr_intrinsic_image_heap_fragment_mask_load_amd},
    {pyr_intrinsic_image_load, load, pyr_intrinsic_image_fragment_mask_load_amd},
    {pyr_intrinsic_bindless_image_samples, samples, pyr_intrinsic_bindless_image_fragment_mask_load_amd},
    {pyr_intrinsic_image_deref_samples, samples, pyr_intrinsic_image_deref_fragment_mask_load_amd},
    {pyr_intrinsic_image_heap_samples, samples, pyr_intrinsic_image_heap_fragment_mask_load_amd},
    {pyr_intrinsic_image_samples, samples, pyr_intrinsic_image_fragment_mask_load_amd},
    {pyr_intrinsic_bindless_image_samples_identical, identical, pyr_intrinsic_bindless_image_fragment_mask_load_amd},
    {pyr_intrinsic_image_deref_samples_identical, identical, pyr_intrinsic_image_deref_fragment_mask_load_amd},
    {pyr_intrinsic_image_heap_samples_identical, identical, pyr_intrinsic_image_heap_fragment_mask_load_amd},
    {pyr_intrinsic_image_samples_identical, identical, pyr_intrinsic_image_fragment_mask_load_amd},
    {pyr_intrinsic_bindless_image_size, size, pyr_intrinsic_bindless_image_fragment_mask_load_amd},
    {pyr_intrinsic_image_deref_size, size, pyr_intrinsic_image_deref_fragment_mask_load_amd},
    {pyr_intrinsic_image_heap_size, size, pyr_intrinsic_image_heap_fragment_mask_load_amd},
    {pyr_intrinsic_image_size, size, pyr_intrinsic_image_fragment_mask_load_amd},
};

// Null means the opcode is not in the table, and the callback then leaves the instruction alone.
const Row *row_of(pyr_intrinsic_op op)
{
  for (const Row &r : rows)
    if (r.op == op)
      return &r;
  return nullptr;
}

// Marks a load whose sample index has already gone through the mask. Without it, a second run
// would translate the index again and fetch the wrong sample.
constexpr uint32_t access_fmask_lowered = 0x800;

// Takes only the first two sources, not the sample index, because one mask describes all samples
// of the texel. The caller must set the builder's cursor first.
pyr_intrinsic_instr *mask_load(pyr_builder *b, pyr_intrinsic_instr *intr, pyr_intrinsic_op op)
{
  pyr_intrinsic_instr *m = pyr_intrinsic_instr_create(b->shader, op);
  m->src[0] = pyr_src_for_ssa(intr->src[0].def);
  m->src[1] = pyr_src_for_ssa(intr->src[1].def);
  m->num_components = 1;
  pyr_intrinsic_set(m, PYR_INTRINSIC_IMAGE_DIM, pyr_intrinsic_get(intr, PYR_INTRINSIC_IMAGE_DIM));
  pyr_intrinsic_set(m, PYR_INTRINSIC_IMAGE_ARRAY, pyr_intrinsic_get(intr, PYR_INTRINSIC_IMAGE_ARRAY) ? 1 : 0);
  pyr_intrinsic_set(m, PYR_INTRINSIC_FORMAT, pyr_intrinsic_get(intr, PYR_INTRINSIC_FORMAT));
  pyr_intrinsic_set(m, PYR_INTRINSIC_ACCESS, pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS));
  pyr_def_init(&m->instr, &m->def, 1, 32);
  pyr_builder_instr_insert(b, &m->instr);
  return m;
}

} // namespace

// The sample of a multisample texel the fragment mask names.
pyr_def *pyr_build_fmask_sample_index(pyr_builder *b, pyr_def *mask, pyr_def *sample)
{
  // Each sample owns four bits of the mask, of which the low three are read. With mask 0x3210 and
  // sample 2, the shift is 8 and the result is 2.
  pyr_def *shift = pyr_ishl_imm(b, sample, 2);
  if (shift->bit_size != 32)
    shift = pyr_u2u32(b, shift);
  pyr_def *r = pyr_ubfe(b, mask, shift, pyr_imm_int(b, 3));
  // Back to the width of the incoming index, so the result can replace that source directly.
  return sample->bit_size == 32 ? r : pyr_u2uN(b, r, sample->bit_size);
}

namespace {

bool lower_image_intrinsic(pyr_builder *b, pyr_intrinsic_instr *intr, void *data)
{
  const pyr_lower_image_options *options = (const pyr_lower_image_options *)data;
  pyr_instr *instr = &intr->instr;
  const Row *row = row_of(intr->intrinsic);
  if (!row)
    return false;
  const unsigned dim = unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_IMAGE_DIM));
  switch (row->family) {
  case load: {
    const uint64_t access = pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS);
    if (!options->fragment_mask_load || dim != GLSL_SAMPLER_DIM_MS || (access & access_fmask_lowered))
      return false;
    // The mask must be loaded ahead of the image load, which consumes the translated index.
    b->cursor = pyr_before_instr(instr);
    pyr_intrinsic_instr *m = mask_load(b, intr, row->mask_load);
    pyr_src_rewrite(&intr->src[2], pyr_build_fmask_sample_index(b, &m->def, intr->src[2].def));
    pyr_intrinsic_set(intr, PYR_INTRINSIC_ACCESS, access | access_fmask_lowered);
    return true;
  }
  case samples:
    if (!options->samples_to_one)
      return false;
    // The query itself stays in place; only its uses move to the constant 1.
    b->cursor = pyr_after_instr(instr);
    pyr_def_rewrite_uses(&intr->def, pyr_imm_intN_t(b, 1, intr->def.bit_size));
    return true;
  case identical: {
    if (!options->fragment_mask_load || dim != GLSL_SAMPLER_DIM_MS)
      return false;
    b->cursor = pyr_before_instr(instr);
    // The clone keeps the sources and indices; the opcode and result are then replaced to make it
    // a mask load.
    pyr_intrinsic_instr *m = pyr_instr_as_intrinsic(pyr_instr_clone(b->shader, instr));
    m->intrinsic = row->mask_load;
    m->num_components = 1;
    pyr_def_init(&m->instr, &m->def, 1, 32);
    pyr_builder_instr_insert(b, &m->instr);
    // A zero mask sends every sample to index 0, so all are identical; any other mask gives false.
    pyr_def_rewrite_uses(&intr->def, pyr_ieq(b, &m->def, pyr_imm_int(b, 0)));
    pyr_instr_remove_v(instr);
    return true;
  }
  case size: {
    if (!options->cube_size || dim != GLSL_SAMPLER_DIM_CUBE)
      return false;
    b->cursor = pyr_before_instr(instr);
    pyr_intrinsic_instr *q = pyr_instr_as_intrinsic(pyr_instr_clone(b->shader, instr));
    // Seen as a 2D array, a cube has one layer per face, so the third component counts faces.
    pyr_intrinsic_set(q, PYR_INTRINSIC_IMAGE_DIM, GLSL_SAMPLER_DIM_2D);
    pyr_intrinsic_set(q, PYR_INTRINSIC_IMAGE_ARRAY, 1);
    const unsigned n = intr->def.num_components;
    pyr_def_init(&q->instr, &q->def, n, intr->def.bit_size);
    pyr_builder_instr_insert(b, &q->instr);
    // Room for four components, so the size result must not have more.
    pyr_def *c[4];
    for (unsigned i = 0; i < n; i++)
      c[i] = pyr_channel(b, &q->def, i);
    // Six faces make one cube: 12 layers become 2. Results with fewer than three components carry
    // no layer count to divide.
    if (n >= 3)
      c[2] = pyr_idiv(b, c[2], pyr_imm_intN_t(b, 6, q->def.bit_size));
    pyr_def_rewrite_uses(&intr->def, n == 1 ? c[0] : pyr_vec(b, c, n));
    pyr_instr_remove_v(instr);
    return true;
  }
  default: return false;
  }
}

} // namespace

bool pyr_lower_image(pyr_shader *shader, const pyr_lower_image_options *options)
{
  // No blocks are added or removed, so block indices and dominance stay valid. The callback reads
  // the options without a null check, so they must be supplied.
  return pyr_shader_intrinsics_pass(shader, lower_image_intrinsic,
                                    pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca,
                                    (void *)options);
}
