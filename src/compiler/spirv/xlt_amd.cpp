// The four AMD vendor instruction sets: gcn_shader, shader_ballot,
// shader_trinary_minmax and shader_explicit_vertex_parameter.
// Operands of an OpExtInst start at word 5.
#include "compiler/pyr/pyr_builtin_builder.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/spirv/xlt_private.h"

namespace {

// The count covers the whole instruction, header words included, so one operand at word 5 needs 6
// words and two need 7. Call it before reading the operand words it vouches for.
void need_words(xlt_builder *b, const char *set, uint32_t number, unsigned count, unsigned need)
{
  xlt_fail_if(b, count < need, "%s instruction %u has %u words, needs %u", set, number, count, need);
}

// Ruling out every type but scalars and vectors here lets the caller take a component count and a
// bit size from the result without further checks.
const glsl_type *result_type(xlt_builder *b, uint32_t id)
{
  const glsl_type *t = xlt_value(b, id, xlt_value_type_type)->type->type;
  xlt_fail_if(b, !t || !glsl_type_is_vector_or_scalar(t), "%s", "AMD instruction without a vector or scalar result");
  return t;
}

} // namespace

// Each case checks its own word count before it touches w[5], then leaves its value in r. The
// shared tail binds r to the result id in w[2], so a new case has to set r or fail.
bool xlt_handle_amd_gcn_shader_instruction(xlt_builder *b, uint32_t number, const uint32_t *w, unsigned count)
{
  pyr_builder *nb = &b->nb;
  pyr_def *r;
  switch (number) {
  case 1: // CubeFaceIndexAMD
    need_words(b, "SPV_AMD_gcn_shader", number, count, 6);
    // The cube operation yields one vector for both cube instructions: channel 3 is the face
    // index, while the face coordinate case uses channels 0 to 2.
    r = pyr_channel(nb, pyr_cube_amd(nb, xlt_get_pyr_ssa(b, w[5])), 3);
    break;
  case 2: { // CubeFaceCoordAMD
    need_words(b, "SPV_AMD_gcn_shader", number, count, 6);
    pyr_def *c = pyr_cube_amd(nb, xlt_get_pyr_ssa(b, w[5]));
    // The order is swapped on purpose: channel 1 becomes the first coordinate and channel 0 the
    // second.
    pyr_def *st[2] = {pyr_channel(nb, c, 1), pyr_channel(nb, c, 0)};
    // Computes st * (1 / channel 2) + 0.5, which moves a range centred on zero to one centred on
    // 0.5. With channel 2 at 4.0, a coordinate of -2.0 gives 0.0 and 1.0 gives 0.75. The 0.5 is
    // built at the bit size of c so that the operands match.
    r = pyr_ffma_weak(nb, pyr_vec(nb, st, 2), pyr_frcp(nb, pyr_channel(nb, c, 2)),
                      pyr_imm_floatN_t(nb, 0.5, c->bit_size));
    break;
  }
  case 3: { // TimeAMD
    need_words(b, "SPV_AMD_gcn_shader", number, count, 5);
    pyr_def *clock = _pyr_build_shader_clock(nb, {.memory_scope = uint32_t(SCOPE_SUBGROUP)});
    // The clock arrives as two 32-bit halves and is packed into the single 64-bit value that is
    // pushed as the result.
    r = pyr_pack_64_2x32(nb, clock);
    break;
  }
  // Does not return, so r is set on every path that reaches the push below.
  default: xlt_fail(b, "unhandled SPV_AMD_gcn_shader instruction %u", number);
  }
  need_words(b, "SPV_AMD_gcn_shader", number, count, 3);
  xlt_push_pyr_ssa(b, w[2], r);
  return true;
}

bool xlt_handle_amd_shader_ballot_instruction(xlt_builder *b, uint32_t number, const uint32_t *w, unsigned count)
{
  // Describes how one instruction maps to an intrinsic: values is the number of operands read as
  // SSA values from w[5] on, and mask_shift is the number of bits each mask component takes in the
  // packed index.
  struct row {
    pyr_intrinsic_op op;
    unsigned values;
    unsigned mask_components; // components of the constant at w[6], 0 for none
    unsigned mask_shift;
  };
  // Indexed by instruction number minus one, so the rows must stay in instruction order. The
  // swizzles have one value each, which is why their constant sits at w[6].
  static const row rows[] = {
      {pyr_intrinsic_quad_swizzle_amd, 1, 4, 2},
      {pyr_intrinsic_masked_swizzle_amd, 1, 3, 5},
      {pyr_intrinsic_write_invocation_amd, 3, 0, 0},
      {pyr_intrinsic_mbcnt_amd, 1, 0, 0},
  };
  // Has to come before the table lookup: number is unsigned, so 0 would wrap to a huge index.
  xlt_fail_if(b, number < 1 || number > 4, "unhandled SPV_AMD_shader_ballot instruction %u", number);
  const row &r = rows[number - 1];
  // Gives 7 words for the swizzles, 8 for the write and 6 for mbcnt.
  need_words(b, "SPV_AMD_shader_ballot", number, count, 5 + r.values + (r.mask_components ? 1 : 0));
  const glsl_type *dest = result_type(b, w[1]);

  pyr_def *srcs[3] = {};
  for (unsigned i = 0; i < r.values; i++)
    srcs[i] = xlt_get_pyr_ssa(b, w[5 + i]);
  uint32_t index[PYR_INTRINSIC_MAX_CONST_INDEX] = {};
  if (r.mask_components) {
    const pyr_constant *c = xlt_value(b, w[6], xlt_value_type_constant)->constant;
    const glsl_type *ct = xlt_get_value_type(b, w[6])->type;
    // The shape is checked before the loop below reads each component through u32.
    xlt_fail_if(b, !ct || glsl_get_vector_elements(ct) != r.mask_components || glsl_get_bit_size(ct) != 32,
                "swizzle operand of SPV_AMD_shader_ballot instruction %u is not a %u-component 32-bit constant",
                number, r.mask_components);
    // Packs the components with the first in the lowest bits. A quad swizzle of {1, 0, 3, 2} gives
    // 1 | 0 << 2 | 3 << 4 | 2 << 6 = 0xB1; a masked swizzle of {31, 0, 1} gives 31 | 0 << 5 | 1 <<
    // 10 = 0x41F.
    uint32_t mask = 0;
    for (unsigned i = 0; i < r.mask_components; i++)
      mask |= c->values[i].u32 << (i * r.mask_shift);
    index[0] = mask; // swizzle_mask is the first index of both swizzles
  }
  // The intrinsic takes a second source that the instruction has no operand for, so a constant
  // zero fills it.
  if (r.op == pyr_intrinsic_mbcnt_amd)
    srcs[1] = pyr_imm_int(&b->nb, 0);
  const unsigned comps = glsl_get_vector_elements(dest) * glsl_get_matrix_columns(dest);
  // A component count is passed only when the intrinsic table does not fix one itself; otherwise 0
  // is passed.
  pyr_def *def = _pyr_build_intrinsic(&b->nb, r.op, pyr_intrinsic_infos[r.op].dest_components ? 0 : comps,
                                      glsl_get_bit_size(dest), srcs, index);
  xlt_push_pyr_ssa(b, w[2], def);
  return true;
}

// Numbers 1 to 3 are minimum, 4 to 6 maximum and 7 to 9 the middle value. Each group runs float,
// unsigned, signed.
bool xlt_handle_amd_shader_trinary_minmax_instruction(xlt_builder *b, uint32_t number, const uint32_t *w,
                                                      unsigned count)
{
  pyr_builder *nb = &b->nb;
  xlt_fail_if(b, number < 1 || number > 9, "unhandled SPV_AMD_shader_trinary_minmax instruction %u", number);
  xlt_fail_if(b, count != 8, "SPV_AMD_shader_trinary_minmax instruction %u has %u words, takes three operands", number,
              count);
  pyr_def *x = xlt_get_pyr_ssa(b, w[5]), *y = xlt_get_pyr_ssa(b, w[6]), *z = xlt_get_pyr_ssa(b, w[7]);
  // Constants to the back, where the back end folds them into immediates.
  if (pyr_def_instr(x)->type == pyr_instr_type_load_const)
    std::swap(x, y);
  // Catches the case where y was a constant too and the first swap brought it to the front.
  // Afterwards x is a constant only if all three operands are.
  if (pyr_def_instr(x)->type == pyr_instr_type_load_const)
    std::swap(x, z);

  static const pyr_op mins[] = {pyr_op_fmin, pyr_op_umin, pyr_op_imin};
  static const pyr_op maxs[] = {pyr_op_fmax, pyr_op_umax, pyr_op_imax};
  // Picks the column in both tables, which must keep the same type order. Number 8 gives 7 % 3 =
  // 1, the unsigned pair.
  const unsigned kind = (number - 1) % 3;
  auto mn = [&](pyr_def *a, pyr_def *c) { return pyr_build_alu(nb, mins[kind], a, c, nullptr, nullptr); };
  auto mx = [&](pyr_def *a, pyr_def *c) { return pyr_build_alu(nb, maxs[kind], a, c, nullptr, nullptr); };
  pyr_def *r;
  // The last branch finds the middle value by raising x to at least min(y, z) and then capping it
  // at max(y, z). For x = 5, y = 1, z = 3 that is max(5, 1) = 5, then min(5, 3) = 3.
  if (number <= 3)
    r = mn(x, mn(y, z));
  else if (number <= 6)
    r = mx(x, mx(y, z));
  else
    r = mn(mx(x, mn(y, z)), mx(y, z));
  xlt_push_pyr_ssa(b, w[2], r);
  return true;
}

bool xlt_handle_amd_shader_explicit_vertex_parameter_instruction(xlt_builder *b, uint32_t number, const uint32_t *w,
                                                                 unsigned count)
{
  xlt_fail_if(b, number != 1, "unhandled SPV_AMD_shader_explicit_vertex_parameter instruction %u", number);
  need_words(b, "SPV_AMD_shader_explicit_vertex_parameter", number, count, 7);
  // The interpolant goes in as a raw id and the vertex index as a resolved SSA value.
  pyr_def *r = xlt_interpolate(b, pyr_intrinsic_interp_deref_at_vertex, w[5], xlt_get_pyr_ssa(b, w[6]));
  xlt_push_pyr_ssa(b, w[2], r);
  return true;
}
