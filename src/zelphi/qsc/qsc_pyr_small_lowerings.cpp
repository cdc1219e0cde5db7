// Small back-end rewrites of the IR preparation, the scratch filter and the
// helpers the translation asks about the IR.
#include <algorithm>
#include <vector>

#include "compiler/glsl_types.h"
#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_io.h"
#include "util/u_dynarray.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_pyr.h"

namespace {

// Moves the uses of an intrinsic's result to `value` and drops it.
bool replace(pyr_intrinsic_instr *intr, pyr_def *value)
{
  // `value` must not read the intrinsic's own result, because this rewrite would turn that operand
  // into a reference to itself. lower_ssbo_size has such a value and so does its own rewriting.
  // The uses move first, so that nothing still refers to the result when the instruction goes.
  pyr_def_rewrite_uses(&intr->def, value);
  pyr_instr_remove_v(&intr->instr);
  return true;
}

// Component 0 lands in the low half and component 1 in the high half: (8, 4) gives 0x00040008.
// Component 0 is not masked, so a value above 65535 would spill into the upper half.
pyr_def *pack_16_16(pyr_builder *b, pyr_def *v)
{
  return pyr_ior(b, pyr_channel(b, v, 0), pyr_ishl(b, pyr_channel(b, v, 1), pyr_imm_int(b, 16)));
}

// Replaces tex source i by `value`.
void rewrite_tex_src(pyr_tex_instr *tex, int i, pyr_def *value)
{
  pyr_src_rewrite(&tex->src[i].src, value);
}

} // namespace

bool qsc_pyr_lower_sparse_residency_cb(pyr_builder *b, pyr_intrinsic_instr *intr, void *)
{
  b->cursor = pyr_before_instr(&intr->instr);
  switch (intr->intrinsic) {
  case pyr_intrinsic_sparse_residency_code_and:
    // The OR of two codes is zero exactly when both are zero, which is what the residency test
    // below checks, so a combined code counts as resident when both lookups were.
    return replace(intr, pyr_ior(b, intr->src[0].def, intr->src[1].def));
  case pyr_intrinsic_is_sparse_texels_resident:
    return replace(intr, pyr_ieq(b, intr->src[0].def, pyr_imm_int(b, 0)));
  default: return false;
  }
}

bool qsc_pyr_lower_sparse_residency(pyr_shader *shader)
{
  return pyr_shader_intrinsics_pass(shader, qsc_pyr_lower_sparse_residency_cb,
                                    pyr_metadata_block_index | pyr_metadata_dominance, nullptr);
}

bool qsc_pyr_lower_array_sampler_cb(pyr_builder *b, pyr_instr *instr, void *)
{
  if (instr->type != pyr_instr_type_tex)
    return false;
  pyr_tex_instr *tex = pyr_instr_as_tex(instr);
  const int ci = pyr_tex_instr_src_index(tex, pyr_tex_src_coord);
  // The index is tested before the source type is read, since a lookup without a coordinate source
  // yields -1. Integer coordinates name the layer exactly and are left alone.
  if (!tex->is_array || tex->op == pyr_texop_lod || ci < 0 ||
      pyr_alu_type_get_base_type(pyr_tex_instr_src_type(tex, unsigned(ci))) != pyr_type_float)
    return false;
  b->cursor = pyr_before_instr(instr);
  pyr_def *coord = tex->src[ci].src.def;
  // The layer is the last coordinate component: a 2D array lookup has three of them, so layer is
  // 2.
  const unsigned n = coord->num_components, layer = tex->coord_components - 1;
  pyr_def *comps[16];
  for (unsigned c = 0; c < n; c++)
    comps[c] = pyr_channel(b, coord, c);
  // The constant takes the coordinate's own bit size, so 16-bit coordinates stay 16-bit. Nothing
  // marks the instruction as done, so a second run of the pass would add another 0.5.
  comps[layer] = pyr_fadd(b, comps[layer], pyr_imm_floatN_t(b, 0.5, coord->bit_size));
  rewrite_tex_src(tex, ci, pyr_vec(b, comps, n));
  return true;
}

bool qsc_pyr_lower_array_sampler(pyr_shader *shader)
{
  return pyr_shader_instructions_pass(shader, qsc_pyr_lower_array_sampler_cb,
                                      pyr_metadata_block_index | pyr_metadata_dominance, nullptr);
}

bool qsc_pyr_lower_image_processing_instr(pyr_builder *b, pyr_instr *instr, void *)
{
  if (instr->type != pyr_instr_type_tex)
    return false;
  pyr_tex_instr *tex = pyr_instr_as_tex(instr);
  // The conversions are placed ahead of the instruction that reads them. They are not idempotent:
  // a second run would convert or pack sources that already have their final form.
  b->cursor = pyr_before_instr(instr);
  auto src = [&](pyr_tex_src_type t) { return pyr_tex_instr_src_index(tex, t); };
  switch (tex->op) {
  case pyr_texop_block_match_sad_qcom:
  case pyr_texop_block_match_ssd_qcom: {
    // The sample position arrives as integers and becomes a float vector, while the reference
    // position and block size below stay integers and are packed into one 32-bit word.
    if (int i = src(pyr_tex_src_coord); i >= 0)
      rewrite_tex_src(tex, i, pyr_i2f32(b, tex->src[i].src.def));
    for (pyr_tex_src_type t : {pyr_tex_src_ref_coord, pyr_tex_src_block_size})
      if (int i = src(t); i >= 0)
        rewrite_tex_src(tex, i, pack_16_16(b, tex->src[i].src.def));
    return true;
  }
  // The box size becomes two words: width and height as fixed point with 6 fractional bits, then
  // the reciprocal of the area as a half float. A box of 2.0 by 1.5 gives 128 and 96, packed as
  // 0x00600080, and 1/3 in the second word. The width must stay below 1024, or its scaled value no
  // longer fits its 16 bits.
  case pyr_texop_box_filter_qcom: {
    const int i = src(pyr_tex_src_box_size);
    if (i < 0)
      return false;
    pyr_def *box = tex->src[i].src.def;
    pyr_def *w = pyr_channel(b, box, 0), *h = pyr_channel(b, box, 1);
    pyr_def *scale = pyr_imm_floatN_t(b, 64.0, box->bit_size);
    pyr_def *wi = pyr_f2u32(b, pyr_fround_even(b, pyr_fmul(b, w, scale)));
    pyr_def *hi = pyr_f2u32(b, pyr_fround_even(b, pyr_fmul(b, h, scale)));
    // The reciprocal is taken from the unrounded sizes, so it does not inherit the rounding to
    // 1/64 above.
    pyr_def *area = pyr_frcp(b, pyr_fmul(b, w, h));
    // A 16-bit box size already gives a 16-bit reciprocal, and converting it again would be
    // redundant. Either way the half float is then zero-extended to fill a 32-bit word.
    if (area->bit_size != 16)
      area = pyr_f2f16(b, area);
    rewrite_tex_src(tex, i, pyr_vec2(b, pack_16_16(b, pyr_vec2(b, wi, hi)), pyr_u2u32(b, area)));
    return true;
  }
  default: return false;
  }
}

bool qsc_pyr_lower_image_processing(pyr_shader *shader)
{
  return pyr_shader_instructions_pass(shader, qsc_pyr_lower_image_processing_instr,
                                      pyr_metadata_block_index | pyr_metadata_dominance, nullptr);
}

namespace {

// The elected invocation loads the two 32-bit halves of the counter, the others contribute an
// undefined value through the phi, and read_first_invocation hands the loaded pair to the whole
// subgroup. This works because the elected invocation is also the first active one, so the
// undefined side is not what gets broadcast.
bool lower_shader_clock(pyr_builder *b, pyr_intrinsic_instr *intr, void *data)
{
  if (intr->intrinsic != pyr_intrinsic_shader_clock)
    return false;
  const qsc_compiler *c = (const qsc_compiler *)data;
  b->cursor = pyr_before_instr(&intr->instr);
  // Generation 6 takes the offset in words with a shift of 2, later ones in bytes with no shift.
  // The second word is thus offset 1 shifted by 2, or offset 4: byte 4 in both cases.
  const bool gen6 = c->generation == 6;
  pyr_if *nif = pyr_push_if(b, _pyr_build_elect(b));
  pyr_def *addr = pyr_imm_intN_t(b, c->create_info.trap_address, 64);
  pyr_def *words[2];
  for (unsigned k = 0; k < 2; k++)
    words[k] = _pyr_build_load_global_offset(b, 1, 32, addr, pyr_imm_int(b, int32_t(gen6 ? k : 4 * k)),
                                             {.align_mul = 4, .offset_shift = gen6 ? 2u : 0u});
  pyr_def *clock = pyr_vec(b, words, 2);
  pyr_push_else(b, nif);
  pyr_def *none = pyr_undef(b, 2, 32);
  pyr_pop_if(b, nif);
  return replace(intr, _pyr_build_read_first_invocation(b, pyr_if_phi(b, clock, none)));
}

struct subgroup_state {
  bool *needs_shift;
};

bool lower_subgroup_id_filter(const pyr_intrinsic_instr *intr)
{
  return intr->intrinsic == pyr_intrinsic_load_num_subgroups || intr->intrinsic == pyr_intrinsic_load_subgroup_id ||
         intr->intrinsic == pyr_intrinsic_load_subgroup_invocation;
}

bool lower_subgroup_id(pyr_builder *b, pyr_intrinsic_instr *intr, void *data)
{
  if (!lower_subgroup_id_filter(intr))
    return false;
  bool *needs_shift = ((subgroup_state *)data)->needs_shift;
  // In this mode the local invocation index does not follow the order in which invocations are
  // grouped, so the subgroup id is worked out from the position in the workgroup instead.
  const bool quads = b->shader->info.derivative_group == 1;
  b->cursor = pyr_before_instr(&intr->instr);
  switch (intr->intrinsic) {
  case pyr_intrinsic_load_subgroup_invocation: {
    // Leaving here, before anything is built, keeps the intrinsic in the shader for quad-ordered
    // groups.
    if (quads)
      return false;
    *needs_shift = true;
    pyr_def *size = _pyr_build_load_subgroup_size(b);
    pyr_def *index = _pyr_build_load_local_invocation_index(b);
    // The mask is a modulo and needs a power-of-two subgroup size: index 70 with size 64 gives 70
    // & 63 = 6. It pairs with the id below, where a shift of 6 gives 70 >> 6 = 1.
    return replace(intr, pyr_iand(b, index, pyr_iadd_imm(b, size, uint64_t(-1))));
  }
  case pyr_intrinsic_load_subgroup_id: {
    pyr_def *shift = _pyr_build_load_subgroup_id_shift_qsc(b);
    if (!quads) {
      *needs_shift = true;
      return replace(intr, pyr_ishr(b, _pyr_build_load_local_invocation_index(b), shift));
    }
    // Invocations are numbered quad by quad: 2x2 quads when the workgroup
    // width (height) is a multiple of 4, else 1-wide ones; the slices of a
    // deeper group one after the other, so that their subgroups do not
    // share ids.
    pyr_def *size = _pyr_build_load_workgroup_size(b);
    pyr_def *id = _pyr_build_load_local_invocation_id(b);
    auto quad_shift = [&](pyr_def *extent) {
      return pyr_bcsel(b, pyr_ieq(b, pyr_iand_imm(b, extent, 3), pyr_imm_int(b, 0)), pyr_imm_int(b, 2),
                       pyr_imm_int(b, 1));
    };
    pyr_def *X = pyr_channel(b, size, 0), *Y = pyr_channel(b, size, 1);
    // These are the log2 of a tile's width and height: an extent of 8 gives 2, so tiles are 4
    // invocations long, and an extent of 6 gives 1, so they are 2 long.
    pyr_def *xs = quad_shift(X), *ys = quad_shift(Y);
    pyr_def *x = pyr_channel(b, id, 0), *y = pyr_channel(b, id, 1), *z = pyr_channel(b, id, 2);
    // This is the number of tiles in one z slice, used below to step over the slices before this
    // one.
    pyr_def *tiles = pyr_imul24(b, pyr_ishr(b, X, xs), pyr_ishr(b, Y, ys));
    pyr_def *index = pyr_iadd(b, pyr_imul24(b, pyr_ishr(b, y, ys), pyr_ishr(b, X, xs)), pyr_ishr(b, x, xs));
    index = pyr_iadd(b, index, pyr_imul24(b, z, tiles));
    // A tile holds 2^(xs + ys) invocations, so a subgroup holds 2^(shift - xs - ys) tiles, and the
    // shift must be at least xs + ys. In an 8x8x1 group with shift 5, invocation (5, 6, 0) is in
    // tile 1 * 2 + 1 = 3, and 3 >> (5 - 4) gives subgroup 1.
    return replace(intr, pyr_ishr(b, index, pyr_isub(b, shift, pyr_iadd(b, xs, ys))));
  }
  case pyr_intrinsic_load_num_subgroups: {
    pyr_def *size = _pyr_build_load_workgroup_size(b);
    pyr_def *count = pyr_imul24(b, pyr_imul24(b, pyr_channel(b, size, 0), pyr_channel(b, size, 1)),
                                pyr_channel(b, size, 2));
    pyr_def *shift = _pyr_build_load_subgroup_id_shift_qsc(b);
    // Rounds the division up, so a partly filled last subgroup counts: with shift 6, 64
    // invocations give (63 >> 6) + 1 = 1 and 65 give 2.
    return replace(intr, pyr_iadd_imm(b, pyr_ishr(b, pyr_iadd_imm(b, count, uint64_t(-1)), shift), 1));
  }
  default: return false;
  }
}

bool lower_ssbo_size(pyr_builder *b, pyr_intrinsic_instr *intr, void *data)
{
  const unsigned shift = *(const unsigned *)data;
  if (intr->intrinsic != pyr_intrinsic_get_ssbo_size || !shift)
    return false;
  b->cursor = pyr_after_instr(&intr->instr);
  pyr_def *scaled = pyr_ishl(b, &intr->def, pyr_imm_int(b, int32_t(shift)));
  // The shift itself reads the original size, so the rewrite starts after it; replacing every use
  // would feed the shift its own result.
  pyr_def_rewrite_uses_after_instr(&intr->def, scaled, pyr_def_instr(scaled));
  return true;
}

bool remove_nonbinning_output(pyr_builder *, pyr_intrinsic_instr *intr, void *)
{
  if (intr->intrinsic != pyr_intrinsic_store_output && intr->intrinsic != pyr_intrinsic_store_per_view_output)
    return false;
  switch (pyr_io_semantics_unpack(pyr_intrinsic_get(intr, PYR_INTRINSIC_IO_SEMANTICS)).location) {
  case VARYING_SLOT_POS:
  case VARYING_SLOT_PSIZ:
  case VARYING_SLOT_CLIP_DIST0:
  case VARYING_SLOT_CLIP_DIST1:
  case VARYING_SLOT_LAYER:
  case VARYING_SLOT_VIEWPORT: return false;
  // Just the store goes; the code that computed its value is left behind without a use.
  default: pyr_instr_remove_v(&intr->instr); return true;
  }
}

} // namespace

bool qsc_pyr_lower_shader_clock(pyr_shader *shader, const qsc_compiler *compiler)
{
  if (compiler->generation < 6)
    return false;
  // No metadata is kept, unlike in the other passes here, because the lowering inserts an if and
  // so changes the blocks and their dominance.
  return pyr_shader_intrinsics_pass(shader, lower_shader_clock, pyr_metadata_none, (void *)compiler);
}

bool qsc_pyr_lower_subgroup_id(pyr_shader *shader, bool *needs_subgroup_shift)
{
  // The flag is only ever raised, so the caller must clear it before the call.
  subgroup_state st = {needs_subgroup_shift};
  return pyr_shader_intrinsics_pass(shader, lower_subgroup_id, pyr_metadata_block_index | pyr_metadata_dominance,
                                    &st);
}

bool qsc_pyr_lower_ssbo_size(pyr_shader *shader, unsigned shift)
{
  return pyr_shader_intrinsics_pass(shader, lower_ssbo_size, pyr_metadata_block_index | pyr_metadata_dominance,
                                    &shift);
}

bool qsc_pyr_remove_nonbinning_outputs(pyr_shader *shader)
{
  return pyr_shader_intrinsics_pass(shader, remove_nonbinning_output,
                                    pyr_metadata_block_index | pyr_metadata_dominance, nullptr);
}

// ---------------------------------------------------------------- scratch

void qsc_get_ra_size_align_bytes(const glsl_type *type, unsigned *size, unsigned *align)
{
  switch (glsl_get_base_type(type)) {
  case GLSL_TYPE_UINT8:
  case GLSL_TYPE_INT8:
  case GLSL_TYPE_UINT16:
  case GLSL_TYPE_INT16:
  case GLSL_TYPE_FLOAT16:
  case GLSL_TYPE_BFLOAT16:
  case GLSL_TYPE_FLOAT_E4M3FN:
  case GLSL_TYPE_FLOAT_E5M2:
    // Registers hold these in half registers of 2 bytes.
    *size = 2 * glsl_get_vector_elements(type) * glsl_get_matrix_columns(type);
    *align = 2;
    return;
  case GLSL_TYPE_ARRAY:
  case GLSL_TYPE_STRUCT:
  case GLSL_TYPE_INTERFACE:
    // The helper calls back into this function for the elements, so the half-register rule reaches
    // nested types: an array of three 2-component 8-bit vectors takes 3 * 4 = 12 bytes.
    glsl_size_align_handle_array_and_structs(type, qsc_get_ra_size_align_bytes, size, align);
    return;
  default:
    // Handles take 8 bytes, other scalars and vectors their natural size;
    // the remaining kinds nothing.
    *size = *align = 0;
    glsl_get_natural_size_align_bytes(type, size, align);
    return;
  }
}

namespace {

unsigned ra_size(const pyr_variable *var)
{
  unsigned size, align;
  qsc_get_ra_size_align_bytes(var->type, &size, &align);
  return size;
}

// Marks the largest candidates for scratch while the four largest left
// together exceed the limit.
void qsc_filter_vars_to_scratch_single_instr_limit(std::vector<pyr_variable *> &vars, int64_t limit)
{
  // Ties are broken by variable index, so the choice of what goes to scratch does not depend on
  // the order of the candidates.
  std::stable_sort(vars.begin(), vars.end(), [](const pyr_variable *a, const pyr_variable *b) {
    const unsigned sa = ra_size(a), sb = ra_size(b);
    return sa != sb ? sa < sb : a->index < b->index;
  });
  while (!vars.empty()) {
    int64_t top = 0;
    // With sizes 100, 200, 300, 400 and 500 and a limit of 1000, the top four add up to 1400 and
    // 500 is marked; the next four add up to exactly 1000 and stay. A negative limit marks the
    // whole list.
    for (size_t k = 0; k < std::min<size_t>(4, vars.size()); k++)
      top += ra_size(vars[vars.size() - 1 - k]);
    if (top <= limit)
      break;
    vars.back()->data.scratch_candidate = 1;
    vars.pop_back();
  }
}

// 32- and 64-bit arrays or matrices of scalars or vectors: these live in full
// registers; everything else is weighed against the half-register file first.
bool is_full_array(const pyr_variable *var)
{
  // A lone vector is not an array and so returns false, as do arrays of structures and of 16-bit
  // elements.
  if (!glsl_type_is_array_or_matrix(var->type))
    return false;
  const glsl_type *elem = glsl_without_array_or_matrix(var->type);
  if (!glsl_type_is_vector_or_scalar(elem))
    return false;
  const unsigned bits = glsl_get_bit_size(elem);
  return bits == 32 || bits == 64;
}

} // namespace

void qsc_vars_to_scratch_cb(util_dynarray *candidates, void *data)
{
  const qsc_scratch_limits *limits = (const qsc_scratch_limits *)data;
  std::vector<pyr_variable *> all;
  util_dynarray_foreach(candidates, pyr_variable *, v)
  {
    // The flag is input and output at once: it is read into `all` and cleared here, and the two
    // filters below set it again on the variables that must go to scratch.
    if ((*v)->data.scratch_candidate)
      all.push_back(*v);
    (*v)->data.scratch_candidate = 0;
  }
  std::vector<pyr_variable *> half, full;
  for (pyr_variable *v : all)
    if (!is_full_array(v))
      half.push_back(v);
  // Doubling the limit gives bytes, the unit of ra_size, and 16 bytes are held back: a limit of 96
  // allows 176.
  qsc_filter_vars_to_scratch_single_instr_limit(half, 2 * int64_t(limits->half) - 16);
  // The second round must follow the first: it weighs the full arrays together with whatever the
  // half-register round let stay.
  for (pyr_variable *v : all)
    if (!v->data.scratch_candidate)
      full.push_back(v);
  qsc_filter_vars_to_scratch_single_instr_limit(full, 2 * int64_t(limits->full) - 16);
}

// ---------------------------------------------------------------- helpers

qsc_global_offset_shift qsc_pyr_get_global_offset(pyr_builder *b, const qsc_compiler *compiler, pyr_def *offset,
                                                  unsigned shift)
{
  // The returned offset and shift belong together. On generation 7 an offset of 3 with shift 2
  // comes back as 12 with shift 0; earlier generations get both back unchanged.
  if (compiler->generation < 7 || shift == 0)
    return {offset, shift};
  return {pyr_ishl(b, offset, pyr_imm_int(b, int32_t(shift))), 0};
}

bool qsc_pyr_is_preamble_speculatable(pyr_shader *shader)
{
  pyr_function_impl *entry = nullptr;
  pyr_foreach_function_impl(impl, shader)
    if (impl->function->is_entrypoint)
      entry = impl;
  if (!entry)
    return true;
  // The last preamble function; once inlined, the entry point's markers.
  pyr_function_impl *impl = entry;
  pyr_foreach_function(f, shader)
    if (f->is_preamble && f->impl)
      impl = f->impl;
  // Accesses ahead of the start marker are ignored, so a function without that marker passes.
  bool started = false;
  pyr_foreach_block(block, impl) {
    pyr_foreach_instr(instr, block) {
      if (instr->type != pyr_instr_type_intrinsic)
        continue;
      pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
      if (intr->intrinsic == pyr_intrinsic_preamble_start_qsc) {
        started = true;
        continue;
      }
      if (!started)
        continue;
      if (intr->intrinsic == pyr_intrinsic_preamble_end_qsc)
        return true;
      // These two are accepted before their access flags are looked at.
      if (intr->intrinsic == pyr_intrinsic_copy_push_const_to_uniform_qsc ||
          intr->intrinsic == pyr_intrinsic_elect_any_qsc)
        continue;
      // One access without the speculation flag settles the answer; intrinsics that have no access
      // index do not count against it.
      if (pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_ACCESS) &&
          !(pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS) & ACCESS_CAN_SPECULATE))
        return false;
    }
  }
  return true;
}
