// Vector pack and unpack operations into split forms or shifts and ORs,
// unless the compiler options keep the operation.
#include "compiler/pyr/pyr_alu_lowering.h"
#include "compiler/pyr/pyr_census.h"

namespace {

// Replaces vector pack and unpack instructions with split operations on single components, or with
// shifts and ORs for bytes. Each instruction's opcode is mapped by row_of to a row of lower_funcs,
// whose function builds the replacement unless the matching bit of skip_lower_packing_ops is set.
// None of the operations built here has a row of its own, so one run is enough.
// pyr_lower_pack_may_act reads the same table to tell from a census whether a run could find work.
pyr_def *c(pyr_builder *b, pyr_def *s, unsigned i) { return pyr_channel(b, s, i); }
pyr_def *k32(pyr_builder *b, uint32_t v) { return pyr_imm_int(b, int32_t(v)); }
pyr_def *u2u8_unless_8(pyr_builder *b, pyr_def *v) { return v->bit_size == 8 ? v : pyr_u2u8(b, v); }

pyr_def *lower_pack_64_from_32(pyr_builder *b, pyr_def *s)
{
  return pyr_pack_64_2x32_split(b, c(b, s, 0), c(b, s, 1));
}
pyr_def *lower_unpack_64_to_32(pyr_builder *b, pyr_def *s)
{
  return pyr_vec2(b, pyr_unpack_64_2x32_split_x(b, s), pyr_unpack_64_2x32_split_y(b, s));
}
// Component 0 ends up in the lowest bits: 0x1111, 0x2222, 0x3333 and 0x4444 pack to
// 0x4444333322221111. The order of the two halves has to agree with lower_unpack_64_to_16.
pyr_def *lower_pack_64_from_16(pyr_builder *b, pyr_def *s)
{
  return pyr_pack_64_2x32_split(b, pyr_pack_32_2x16_split(b, c(b, s, 0), c(b, s, 1)),
                                pyr_pack_32_2x16_split(b, c(b, s, 2), c(b, s, 3)));
}
pyr_def *lower_unpack_64_to_16(pyr_builder *b, pyr_def *s)
{
  pyr_def *lo = pyr_unpack_64_2x32_split_x(b, s), *hi = pyr_unpack_64_2x32_split_y(b, s);
  return pyr_vec4(b, pyr_unpack_32_2x16_split_x(b, lo), pyr_unpack_32_2x16_split_y(b, lo),
                  pyr_unpack_32_2x16_split_x(b, hi), pyr_unpack_32_2x16_split_y(b, hi));
}
pyr_def *lower_pack_32_from_16(pyr_builder *b, pyr_def *s)
{
  return pyr_pack_32_2x16_split(b, c(b, s, 0), c(b, s, 1));
}
pyr_def *lower_unpack_32_to_16(pyr_builder *b, pyr_def *s)
{
  return pyr_vec2(b, pyr_unpack_32_2x16_split_x(b, s), pyr_unpack_32_2x16_split_y(b, s));
}
pyr_def *lower_pack_32_from_8(pyr_builder *b, pyr_def *s)
{
  if (b->shader->options->has_pack_32_4x8)
    return pyr_pack_32_4x8_split(b, c(b, s, 0), c(b, s, 1), c(b, s, 2), c(b, s, 3));
  // Widening with zeros comes first, so that shifted bytes keep their bits and the ORs don't mix
  // them: 0x11, 0x22, 0x33 and 0x44 give 0x44332211.
  pyr_def *w = s->bit_size == 32 ? s : pyr_u2u32(b, s);
  return pyr_ior(b, pyr_ior(b, c(b, w, 0), pyr_ishl(b, c(b, w, 1), k32(b, 8))),
                 pyr_ior(b, pyr_ishl(b, c(b, w, 2), k32(b, 16)), pyr_ishl(b, c(b, w, 3), k32(b, 24))));
}
pyr_def *lower_unpack_32_to_8(pyr_builder *b, pyr_def *s)
{
  pyr_def *bytes[4];
  // Without byte extraction, each byte is shifted to the bottom and cut to 8 bits: from
  // 0x44332211, k = 2 shifts by 16 to 0x4433 and keeps 0x33. Byte 0 is at the bottom already and
  // needs no shift.
  if (b->shader->options->lower_extract_byte) {
    bytes[0] = u2u8_unless_8(b, s);
    for (unsigned k = 1; k < 4; k++)
      bytes[k] = pyr_u2u8(b, pyr_ushr(b, s, k32(b, 8 * k)));
  } else {
    for (unsigned k = 0; k < 4; k++)
      bytes[k] = u2u8_unless_8(b, pyr_extract_u8(b, s, pyr_imm_intN_t(b, k, s->bit_size)));
  }
  return pyr_vec4(b, bytes[0], bytes[1], bytes[2], bytes[3]);
}

struct row {
  pyr_op op; // row_of gives it back
  pyr_def *(*lower)(pyr_builder *b, pyr_def *s);
};
// Row i is bit i of skip_lower_packing_ops.
const row lower_funcs[8] = {
    {pyr_op_pack_64_2x32, lower_pack_64_from_32}, {pyr_op_unpack_64_2x32, lower_unpack_64_to_32},
    {pyr_op_pack_64_4x16, lower_pack_64_from_16}, {pyr_op_unpack_64_4x16, lower_unpack_64_to_16},
    {pyr_op_pack_32_2x16, lower_pack_32_from_16}, {pyr_op_unpack_32_2x16, lower_unpack_32_to_16},
    {pyr_op_pack_32_4x8, lower_pack_32_from_8},   {pyr_op_unpack_32_4x8, lower_unpack_32_to_8},
};

// The row of an opcode, or -1: every instruction of every run asks.
int row_of(pyr_op op)
{
  // These numbers have to match the order of lower_funcs and the bits of skip_lower_packing_ops:
  // row 6 is skipped by bit 0x40. A changed order would run the wrong lowering.
  switch (op) {
  case pyr_op_pack_64_2x32: return 0;
  case pyr_op_unpack_64_2x32: return 1;
  case pyr_op_pack_64_4x16: return 2;
  case pyr_op_unpack_64_4x16: return 3;
  case pyr_op_pack_32_2x16: return 4;
  case pyr_op_unpack_32_2x16: return 5;
  case pyr_op_pack_32_4x8: return 6;
  case pyr_op_unpack_32_4x8: return 7;
  default: return -1;
  }
}

bool lower_pack_instr(pyr_builder *b, pyr_instr *instr, void *)
{
  if (instr->type != pyr_instr_type_alu)
    return false;
  pyr_alu_instr *alu = pyr_instr_as_alu(instr);
  const int i = row_of(alu->op);
  if (i < 0 || (b->shader->options->skip_lower_packing_ops & (1u << i)))
    return false;
  b->cursor = pyr_before_instr(instr);
  // The replacement inherits the instruction's floating-point controls in place of whatever the
  // builder held from an earlier one.
  b->fp_math_ctrl = alu->fp_math_ctrl;
  pyr_def *r = lower_funcs[i].lower(b, pyr_ssa_for_alu_src(b, alu, 0));
  pyr_def_rewrite_uses(&alu->def, r);
  pyr_instr_remove_v(instr);
  return true;
}

} // namespace

bool pyr_lower_pack(pyr_shader *shader)
{
  // The lowering reads the options for each matching instruction, so a shader without them is left
  // alone.
  if (!shader->options)
    return false;
  return pyr_shader_instructions_pass(shader, lower_pack_instr,
                                      pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca,
                                      nullptr);
}

// True can still mean no change, since the skip bits are not looked at here; false means the
// census holds none of the table's opcodes.
bool pyr_lower_pack_may_act(const pyr_census &c)
{
  for (const row &r : lower_funcs)
    if (c.has(r.op))
      return true;
  return false;
}
