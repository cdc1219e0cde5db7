// Alpha to coverage for hardware without it: the alpha of the first colour
// output becomes a sample mask and the samples outside it are demoted.
#include "compiler/pyr/pyr_io.h"
#include "compiler/pyr/pyr_lower.h"

namespace {

// The store of FRAG_RESULT_DATA0 with dual-source index 0, last first, in the
// entry's last block only.
pyr_intrinsic_instr *find_color0_store(pyr_function_impl *impl)
{
  pyr_foreach_instr_reverse(instr, pyr_impl_last_block(impl))
  {
    if (instr->type != pyr_instr_type_intrinsic)
      continue;
    pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
    if (intr->intrinsic == pyr_intrinsic_store_output &&
        (pyr_intrinsic_get(intr, PYR_INTRINSIC_IO_SEMANTICS) & 0x207F) == FRAG_RESULT_DATA0)
      return intr;
  }
  return nullptr;
}

// A 16-bit dither mask of round(16 * alpha) samples: a nibble pattern per
// four samples, two more samples for bit 1, one for bit 0, rotated by the
// pixel's position in its 2x2 quad so neighbours cover different samples.
pyr_def *computed_mask(pyr_builder *b, pyr_def *alpha)
{
  pyr_def *scaled = pyr_fmul(b, pyr_fsat(b, alpha), pyr_imm_floatN_t(b, 16.0, alpha->bit_size));
  pyr_def *n = pyr_f2i32(b, pyr_fround_even(b, scaled));
  pyr_def *pattern = pyr_iand_imm(b, pyr_ushr(b, pyr_imm_int(b, 0xF7540), pyr_iand_imm(b, n, uint32_t(-4))), 15);
  pyr_def *p16 = pyr_u2u16(b, pattern);
  pyr_def *two = pyr_u2u16(b, pyr_iand_imm(b, n, 2));
  pyr_def *one = pyr_u2u16(b, pyr_iand_imm(b, n, 1));
  pyr_def *m = pyr_ior(b, pyr_imul_imm(b, p16, 0x1111), pyr_ior(b, pyr_imul_imm(b, two, 0x404), pyr_imul_imm(b, one, 128)));

  pyr_def *xy = pyr_f2u32(b, pyr_build_frag_coord(b, 2));
  pyr_def *q = pyr_iadd(b, pyr_iand_imm(b, pyr_channel(b, xy, 0), 1), pyr_iand_imm(b, pyr_channel(b, xy, 1), 1));
  pyr_def *rot = pyr_ior(b, pyr_ushr(b, m, q), pyr_ishl(b, m, pyr_isub(b, pyr_imm_intN_t(b, 16, q->bit_size), q)));
  return pyr_u2u32(b, rot);
}

} // namespace

bool pyr_lower_alpha_to_coverage(pyr_shader *shader, bool has_intrinsic, pyr_def *enable)
{
  pyr_function_impl *impl = pyr_shader_last_entrypoint(shader);
  pyr_intrinsic_instr *store = impl ? find_color0_store(impl) : nullptr;
  if (!store || store->src[0].def->num_components < 4)
    return impl ? pyr_progress(false, impl, pyr_metadata_none) : false;

  pyr_builder b = pyr_builder_at(pyr_before_instr(&store->instr));
  pyr_def *alpha = pyr_channel(&b, store->src[0].def, 3);
  if (enable)
    alpha = pyr_bcsel(&b, enable, alpha, pyr_imm_floatN_t(&b, 1.0, alpha->bit_size));

  pyr_def *mask;
  if (has_intrinsic) {
    pyr_intrinsic_instr *a2c = pyr_intrinsic_instr_create(shader, pyr_intrinsic_alpha_to_coverage);
    a2c->num_components = 1;
    a2c->src[0] = pyr_src_for_ssa(alpha);
    pyr_def_init(&a2c->instr, &a2c->def, 1, 16);
    pyr_builder_instr_insert(&b, &a2c->instr);
    mask = &a2c->def;
  } else {
    mask = computed_mask(&b, alpha);
  }
  _pyr_build_demote_samples(&b, pyr_inot(&b, mask));
  shader->info.fs.uses_discard = 1;
  return pyr_progress(true, impl, pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca);
}
