// Byte-addressed uniform-buffer loads become loads of whole 16-byte rows
// and a choice of components, also where the row position is only known at
// run time or the load may reach into the next row.
#include "compiler/pyr/pyr_explicit_io.h"

namespace {

pyr_def *load_row(pyr_builder *b, pyr_def *buffer, pyr_def *row, unsigned n, unsigned bits, uint32_t access,
                  unsigned component)
{
  return _pyr_build_load_ubo_vec4(b, n, bits, buffer, row, {.access = access, .component = component});
}

} // namespace

bool pyr_lower_ubo_vec4_filter(const pyr_instr *instr, const void *)
{
  return instr->type == pyr_instr_type_intrinsic &&
         pyr_instr_as_intrinsic(instr)->intrinsic == pyr_intrinsic_load_ubo;
}

pyr_def *pyr_lower_ubo_vec4_lower(pyr_builder *b, pyr_instr *instr, void *)
{
  pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
  b->cursor = pyr_before_instr(instr);
  pyr_def *buffer = intr->src[0].def, *offset = intr->src[1].def;
  const unsigned n = intr->def.num_components, bits = intr->def.bit_size;
  const unsigned c = bits / 8, r = 16 / c;
  const unsigned align_mul = unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_ALIGN_MUL));
  const unsigned f = unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_ALIGN_OFFSET)) & 15;
  const uint32_t access = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS));

  pyr_def *row = pyr_ushr_imm(b, offset, 4);
  const bool in_one_row = align_mul >= 16 && f + n * c <= 16;
  if (in_one_row)
    return load_row(b, buffer, row, n, bits, access, f / c);

  pyr_def *first = load_row(b, buffer, row, r, bits, access, 0);
  if (n == 1)
    return pyr_vector_extract(b, first, pyr_iand_imm(b, pyr_udiv_imm(b, offset, c), r - 1));

  if (align_mul == 8 && f + n * c <= 8) {
    // Wholly in one 8-byte half; which one is bit 3 of the offset.
    const uint32_t low = ((1u << n) - 1) << (f / c), high = low << (8 / c);
    pyr_def *upper = pyr_ine(b, pyr_iand_imm(b, offset, 8), pyr_imm_intN_t(b, 0, offset->bit_size));
    return pyr_bcsel(b, upper, pyr_channels(b, first, high), pyr_channels(b, first, low));
  }

  // May cross into the next row: each component from the row it falls in.
  pyr_def *second = load_row(b, buffer, pyr_iadd_imm(b, row, 1), r, bits, 0, 0);
  pyr_def *chans[16];
  for (unsigned i = 0; i < n; i++) {
    pyr_def *at = pyr_iadd_imm(b, offset, i * c);
    pyr_def *its_row = pyr_ushr_imm(b, at, 4);
    pyr_def *comp = pyr_iand_imm(b, pyr_udiv_imm(b, at, c), r - 1);
    chans[i] = pyr_vector_extract(b, pyr_bcsel(b, pyr_ieq(b, its_row, row), first, second), comp);
  }
  return pyr_vec(b, chans, n);
}

bool pyr_lower_ubo_vec4(pyr_shader *shader)
{
  return pyr_shader_lower_instructions(shader, pyr_lower_ubo_vec4_filter, pyr_lower_ubo_vec4_lower, nullptr);
}
