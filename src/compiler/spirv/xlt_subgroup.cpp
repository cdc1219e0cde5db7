// Subgroup, non-uniform group, kernel group, quad and vendor shuffle
// operations; every group operation acts on the subgroup whatever its scope.
#include "compiler/spirv/xlt_private.h"

namespace {

// Wraps the raw builder call with a fixed layout: up to three sources in order, and two constant
// indices in slots 0 and 1. Sources a caller leaves out go through as null, and the other constant
// index slots stay zero, so an operation that needs a third index cannot be built here.
pyr_def *intrinsic(pyr_builder *nb, pyr_intrinsic_op op, unsigned components, unsigned bits, pyr_def *s0,
                   pyr_def *s1 = nullptr, pyr_def *s2 = nullptr, uint32_t i0 = 0, uint32_t i1 = 0)
{
  pyr_def *const srcs[] = {s0, s1, s2};
  uint32_t index[PYR_INTRINSIC_MAX_CONST_INDEX] = {};
  index[0] = i0;
  index[1] = i1;
  return _pyr_build_intrinsic(nb, op, components, bits, srcs, index);
}

} // namespace

// Builds one subgroup operation on a whole SSA value. The result takes its type, component count
// and bit size from src0, not from the instruction's declared result type. It only creates the
// value; the caller must still push it under the result id.
xlt_ssa_value *xlt_build_subgroup_instr(xlt_builder *b, pyr_intrinsic_op op, xlt_ssa_value *src0,
                                        xlt_ssa_value *src1, pyr_def *index, uint32_t const_idx0,
                                        uint32_t const_idx1)
{
  pyr_builder *nb = &b->nb;
  // Indices may arrive in other integer widths, but the intrinsics are given a 32-bit one. The
  // conversion is unsigned, so a 16-bit 0xFFFF becomes 65535 and not -1.
  if (index && index->bit_size != 32)
    index = pyr_u2u32(nb, index);
  xlt_ssa_value *dst = xlt_create_ssa_value(b, src0->type);
  // The code below reads src0->def as a single vector or scalar, so variables and composite types
  // such as arrays and structs have to be rejected first.
  xlt_fail_if(b, src0->is_variable || !glsl_type_is_vector_or_scalar(dst->type), "%s",
              "glsl_type_is_vector_or_scalar(dst->type)");
  xlt_fail_if(b, src1 && src1->type != src0->type, "%s", "src1->type == src0->type");
  // Sources are packed without a gap: (value, second, index) when there is a second value,
  // otherwise (value, index). With neither, both trailing sources are null.
  pyr_def *s1 = src1 ? src1->def : index;
  pyr_def *s2 = src1 ? index : nullptr;
  dst->def = intrinsic(nb, op, glsl_get_vector_elements(src0->type), glsl_get_bit_size(src0->type), src0->def, s1,
                       s2, const_idx0, const_idx1);
  return dst;
}

namespace {

// The arithmetic group operations and the ALU opcode of their reduction.
struct reduction_row {
  // SPIR-V opcodes occupy the low 16 bits of an instruction's first word, so 16 bits are enough
  // here.
  uint16_t spirv;
  pyr_op op;
};
// Several spellings of one operation share an ALU opcode. Signed and unsigned minimum and maximum
// need separate rows, while integer add and multiply do not, because their low bits are the same
// either way. Logical and bitwise forms also share a row value, since and, or and xor on one-bit
// booleans are the bitwise operations.
constexpr reduction_row k_reductions[] = {
    {SpvOpGroupNonUniformIAdd, pyr_op_iadd},        {SpvOpGroupIAdd, pyr_op_iadd},
    {SpvOpGroupIAddNonUniformAMD, pyr_op_iadd},     {SpvOpGroupNonUniformFAdd, pyr_op_fadd},
    {SpvOpGroupFAdd, pyr_op_fadd},                  {SpvOpGroupFAddNonUniformAMD, pyr_op_fadd},
    {SpvOpGroupNonUniformIMul, pyr_op_imul},        {SpvOpGroupIMulKHR, pyr_op_imul},
    {SpvOpGroupNonUniformFMul, pyr_op_fmul},        {SpvOpGroupFMulKHR, pyr_op_fmul},
    {SpvOpGroupNonUniformSMin, pyr_op_imin},        {SpvOpGroupSMin, pyr_op_imin},
    {SpvOpGroupSMinNonUniformAMD, pyr_op_imin},     {SpvOpGroupNonUniformUMin, pyr_op_umin},
    {SpvOpGroupUMin, pyr_op_umin},                  {SpvOpGroupUMinNonUniformAMD, pyr_op_umin},
    {SpvOpGroupNonUniformFMin, pyr_op_fmin},        {SpvOpGroupFMin, pyr_op_fmin},
    {SpvOpGroupFMinNonUniformAMD, pyr_op_fmin},     {SpvOpGroupNonUniformSMax, pyr_op_imax},
    {SpvOpGroupSMax, pyr_op_imax},                  {SpvOpGroupSMaxNonUniformAMD, pyr_op_imax},
    {SpvOpGroupNonUniformUMax, pyr_op_umax},        {SpvOpGroupUMax, pyr_op_umax},
    {SpvOpGroupUMaxNonUniformAMD, pyr_op_umax},     {SpvOpGroupNonUniformFMax, pyr_op_fmax},
    {SpvOpGroupFMax, pyr_op_fmax},                  {SpvOpGroupFMaxNonUniformAMD, pyr_op_fmax},
    {SpvOpGroupNonUniformBitwiseAnd, pyr_op_iand},  {SpvOpGroupNonUniformLogicalAnd, pyr_op_iand},
    {SpvOpGroupBitwiseAndKHR, pyr_op_iand},         {SpvOpGroupLogicalAndKHR, pyr_op_iand},
    {SpvOpGroupNonUniformBitwiseOr, pyr_op_ior},    {SpvOpGroupNonUniformLogicalOr, pyr_op_ior},
    {SpvOpGroupBitwiseOrKHR, pyr_op_ior},           {SpvOpGroupLogicalOrKHR, pyr_op_ior},
    {SpvOpGroupNonUniformBitwiseXor, pyr_op_ixor},  {SpvOpGroupNonUniformLogicalXor, pyr_op_ixor},
    {SpvOpGroupBitwiseXorKHR, pyr_op_ixor},         {SpvOpGroupLogicalXorKHR, pyr_op_ixor},
};

// The value operations: intrinsic, word of the value, word of the index or
// second value (0: none), and whether a second value precedes the index.
struct value_row {
  uint16_t spirv;
  pyr_intrinsic_op op;
  // Words are counted from the opcode word: w[1] is the result type and w[2] the result id. The
  // value is in word 4 when a scope operand takes word 3, and in word 3 when there is no scope.
  // Zero can mean "none" because word 0 is the opcode itself.
  uint8_t value_word, index_word;
  // The second value is read from value_word + 1, so a row that sets this must place its index
  // after it, as in 3, then 4, then 5.
  bool two_values;
};
constexpr value_row k_values[] = {
    {SpvOpGroupNonUniformBroadcast, pyr_intrinsic_read_invocation, 4, 5, false},
    {SpvOpGroupBroadcast, pyr_intrinsic_read_invocation, 4, 5, false},
    {SpvOpSubgroupReadInvocationKHR, pyr_intrinsic_read_invocation, 3, 4, false},
    {SpvOpGroupNonUniformBroadcastFirst, pyr_intrinsic_read_first_invocation, 4, 0, false},
    {SpvOpSubgroupFirstInvocationKHR, pyr_intrinsic_read_first_invocation, 3, 0, false},
    {SpvOpGroupNonUniformShuffle, pyr_intrinsic_shuffle, 4, 5, false},
    {SpvOpSubgroupShuffleINTEL, pyr_intrinsic_shuffle, 3, 4, false},
    {SpvOpGroupNonUniformShuffleXor, pyr_intrinsic_shuffle_xor, 4, 5, false},
    {SpvOpSubgroupShuffleXorINTEL, pyr_intrinsic_shuffle_xor, 3, 4, false},
    {SpvOpGroupNonUniformShuffleUp, pyr_intrinsic_shuffle_up, 4, 5, false},
    {SpvOpGroupNonUniformShuffleDown, pyr_intrinsic_shuffle_down, 4, 5, false},
    {SpvOpSubgroupShuffleDownINTEL, pyr_intrinsic_shuffle_down_intel, 3, 5, true},
    {SpvOpSubgroupShuffleUpINTEL, pyr_intrinsic_shuffle_up_intel, 3, 5, true},
    {SpvOpGroupNonUniformQuadBroadcast, pyr_intrinsic_quad_broadcast, 4, 5, false},
};


void require_bool(xlt_builder *b, const glsl_type *t, const char *what)
{
  xlt_fail_if(b, !t || !glsl_type_is_boolean(t), "OpGroupNonUniform%s must return a bool", what);
}

// Decides whether an all-equal vote compares as floats or as integers. The two differ: 0.0 and
// -0.0 are equal as floats but not as bits. A float base type missing from this list would be
// compared as an integer.
bool is_float_base(glsl_base_type t)
{
  return t == GLSL_TYPE_FLOAT || t == GLSL_TYPE_FLOAT16 || t == GLSL_TYPE_BFLOAT16 || t == GLSL_TYPE_FLOAT_E4M3FN ||
         t == GLSL_TYPE_FLOAT_E5M2 || t == GLSL_TYPE_DOUBLE;
}

// The flag lives in the fragment-specific shader info, so other stages leave it alone. It is only
// ever set here, so one quad operation is enough to mark the shader.
void set_full_quads(xlt_builder *b)
{
  if (b->shader->info.stage == ZUNA_SHADER_FRAGMENT)
    b->shader->info.fs.require_full_quads = true;
}

} // namespace

// Translates one instruction, where w points at its opcode word and count includes that word. The
// two tables are searched first, and their matches push a result and return; the remaining opcodes
// go through the switch. An opcode listed in a table therefore never reaches the switch. Unknown
// opcodes fail instead of returning false.
bool xlt_handle_subgroup(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count)
{
  pyr_builder *nb = &b->nb;
  xlt_need_words(b, opcode, count, 3);
  const glsl_type *dest_type = xlt_value(b, w[1], xlt_value_type_type)->type->type;
  xlt_fail_if(b, !dest_type, "%s has a result type without a value", spirv_op_to_string(opcode));

  for (const value_row &r : k_values) {
    if (r.spirv != opcode)
      continue;
    // The highest word used, plus one, is the count needed: a broadcast with words 4 and 5 needs
    // 6, and a broadcast-first with words 4 and 0 needs 5. A second value lies between value and
    // index, so it is covered too.
    xlt_need_words(b, opcode, count, unsigned(std::max(r.value_word, r.index_word)) + 1);
    xlt_ssa_value *value = xlt_ssa_value_for_id(b, w[r.value_word]);
    xlt_ssa_value *second = r.two_values ? xlt_ssa_value_for_id(b, w[r.value_word + 1]) : nullptr;
    pyr_def *index = r.index_word ? xlt_get_pyr_ssa(b, w[r.index_word]) : nullptr;
    if (opcode == SpvOpGroupNonUniformQuadBroadcast)
      set_full_quads(b);
    xlt_push_ssa_value(b, w[2], xlt_build_subgroup_instr(b, r.op, value, second, index, 0, 0));
    return true;
  }
  for (const reduction_row &r : k_reductions) {
    if (r.spirv != opcode)
      continue;
    xlt_need_words(b, opcode, count, 6);
    const uint32_t operation = w[4];
    xlt_ssa_value *value = xlt_ssa_value_for_id(b, w[5]);
    // Plain reduction is the default, with cluster size 0 standing for no clustering. Both scans
    // keep that zero as well.
    pyr_intrinsic_op op = pyr_intrinsic_reduce;
    uint32_t cluster = 0;
    if (operation == SpvGroupOperationInclusiveScan) {
      op = pyr_intrinsic_inclusive_scan;
    } else if (operation == SpvGroupOperationExclusiveScan) {
      op = pyr_intrinsic_exclusive_scan;
    } else if (operation != SpvGroupOperationReduce) {
      // An operation other than reduce or a scan is taken to carry a cluster size in word 6, so
      // the length is checked again before that word is read.
      xlt_need_words(b, opcode, count, 7);
      cluster = uint32_t(xlt_constant_uint(b, w[6]));
    }
    // For reductions and scans the first constant index is the ALU opcode and the second is the
    // cluster size.
    xlt_push_ssa_value(b, w[2], xlt_build_subgroup_instr(b, op, value, nullptr, nullptr, r.op, cluster));
    return true;
  }

  // Every case that breaks must set r, which is pushed once after the switch. Cases that go
  // through xlt_build_subgroup_instr push their own value and return.
  pyr_def *r;
  switch (opcode) {
  case SpvOpGroupNonUniformElect:
    xlt_fail_if(b, !glsl_type_is_boolean(dest_type), "%s", "OpGroupNonUniformElect must return a Bool");
    r = intrinsic(nb, pyr_intrinsic_elect, 1, 1, nullptr);
    break;
  case SpvOpGroupAll:
  case SpvOpGroupNonUniformAll:
  case SpvOpSubgroupAllKHR:
  case SpvOpGroupAny:
  case SpvOpGroupNonUniformAny:
  case SpvOpSubgroupAnyKHR: {
    const bool all = opcode == SpvOpGroupAll || opcode == SpvOpGroupNonUniformAll || opcode == SpvOpSubgroupAllKHR;
    require_bool(b, dest_type, all ? "All" : "Any");
    // The SubgroupKHR forms have no scope operand, so their predicate is one word earlier.
    const unsigned word = opcode == SpvOpSubgroupAllKHR || opcode == SpvOpSubgroupAnyKHR ? 3 : 4;
    xlt_need_words(b, opcode, count, word + 1);
    r = intrinsic(nb, all ? pyr_intrinsic_vote_all : pyr_intrinsic_vote_any, 1, 1, xlt_get_pyr_ssa(b, w[word]));
    break;
  }
  case SpvOpGroupNonUniformAllEqual:
  case SpvOpSubgroupAllEqualKHR: {
    require_bool(b, dest_type, "AllEqual");
    const bool khr = opcode == SpvOpSubgroupAllEqualKHR;
    xlt_need_words(b, opcode, count, khr ? 4 : 5);
    xlt_ssa_value *v = xlt_ssa_value_for_id(b, w[khr ? 3 : 4]);
    xlt_fail_if(b, v->is_variable || !glsl_type_is_vector_or_scalar(v->type), "%s",
                "glsl_type_is_vector_or_scalar(dst->type)");
    // The KHR form takes a boolean predicate, so it always uses the integer vote.
    const bool feq = !khr && is_float_base(glsl_get_base_type(v->type));
    // The component count passed is that of the compared vector, 3 for a vec3, while the bit size
    // of 1 is that of the boolean result.
    r = intrinsic(nb, feq ? pyr_intrinsic_vote_feq : pyr_intrinsic_vote_ieq, v->def->num_components, 1, v->def);
    break;
  }
  case SpvOpGroupNonUniformBallot:
  case SpvOpSubgroupBallotKHR: {
    // Types are compared by pointer, which relies on each GLSL type being a unique object. Four
    // 32-bit words give one bit each for up to 128 invocations.
    xlt_fail_if(b, dest_type != glsl_uvec_type(4), "%s", "OpGroupNonUniformBallot must return a uvec4");
    const unsigned word = opcode == SpvOpSubgroupBallotKHR ? 3 : 4;
    xlt_need_words(b, opcode, count, word + 1);
    r = intrinsic(nb, pyr_intrinsic_ballot, 4, 32, xlt_get_pyr_ssa(b, w[word]));
    break;
  }
  case SpvOpGroupNonUniformInverseBallot: {
    xlt_need_words(b, opcode, count, 5);
    pyr_def *ballot = xlt_get_pyr_ssa(b, w[4]);
    r = intrinsic(nb, pyr_intrinsic_inverse_ballot, 1, 1, ballot);
    break;
  }
  case SpvOpGroupNonUniformBallotBitExtract:
    xlt_need_words(b, opcode, count, 6);
    r = intrinsic(nb, pyr_intrinsic_ballot_bitfield_extract, 1, 1, xlt_get_pyr_ssa(b, w[4]),
                  [&] {
                    pyr_def *i = xlt_get_pyr_ssa(b, w[5]);
                    return i->bit_size == 32 ? i : pyr_u2u32(nb, i);
                  }());
    break;
  case SpvOpGroupNonUniformBallotBitCount:
  case SpvOpGroupNonUniformBallotFindLSB:
  case SpvOpGroupNonUniformBallotFindMSB: {
    pyr_intrinsic_op op;
    pyr_def *ballot;
    if (opcode == SpvOpGroupNonUniformBallotBitCount) {
      xlt_need_words(b, opcode, count, 6);
      // Only the two scans are told apart; any other group operation selects the full count.
      op = w[4] == SpvGroupOperationExclusiveScan   ? pyr_intrinsic_ballot_bit_count_exclusive
           : w[4] == SpvGroupOperationInclusiveScan ? pyr_intrinsic_ballot_bit_count_inclusive
                                                    : pyr_intrinsic_ballot_bit_count_reduce;
      ballot = xlt_get_pyr_ssa(b, w[5]);
    } else {
      xlt_need_words(b, opcode, count, 5);
      op = opcode == SpvOpGroupNonUniformBallotFindLSB ? pyr_intrinsic_ballot_find_lsb : pyr_intrinsic_ballot_find_msb;
      ballot = xlt_get_pyr_ssa(b, w[4]);
    }
    r = intrinsic(nb, op, 1, 32, ballot);
    // The ballot intrinsics are built with a 32-bit result, so a result type of another width
    // needs a conversion. It is signed, so a widened -1 stays -1.
    const unsigned bits = glsl_get_bit_size(dest_type);
    if (bits != 32)
      r = pyr_type_convert(nb, r, pyr_type_int, pyr_alu_type(pyr_type_int | bits), pyr_rounding_mode_undef);
    break;
  }
  case SpvOpGroupNonUniformRotateKHR: {
    xlt_need_words(b, opcode, count, 6);
    uint32_t cluster = 0;
    // The cluster size is optional; without it the 0 above means no clustering.
    if (count >= 7) {
      cluster = uint32_t(xlt_constant_uint(b, w[6]));
      // A power of two shares no bits with the number below it: 8 & 7 is 0 and passes, 6 & 5 is 4
      // and fails. Zero needs its own test because it would pass the mask.
      xlt_fail_if(b, cluster == 0 || (cluster & (cluster - 1)), "%s",
                  "Behavior is undefined unless ClusterSize is at least 1 and a power of 2.");
    }
    // rotate's indices are (execution scope, cluster size).
    xlt_push_ssa_value(b, w[2], xlt_build_subgroup_instr(b, pyr_intrinsic_rotate, xlt_ssa_value_for_id(b, w[4]),
                                                         nullptr, xlt_get_pyr_ssa(b, w[5]), 0, cluster));
    return true;
  }
  case SpvOpGroupNonUniformQuadSwap: {
    xlt_need_words(b, opcode, count, 6);
    const uint64_t direction = xlt_constant_uint(b, w[5]);
    // The constant direction indexes this array directly, so the order must stay 0 horizontal, 1
    // vertical, 2 diagonal. The range check has to come before the lookup.
    static const pyr_intrinsic_op ops[] = {pyr_intrinsic_quad_swap_horizontal, pyr_intrinsic_quad_swap_vertical,
                                           pyr_intrinsic_quad_swap_diagonal};
    xlt_fail_if(b, direction > 2, "%s", "Invalid constant value in OpGroupNonUniformQuadSwap");
    set_full_quads(b);
    xlt_push_ssa_value(b, w[2], xlt_build_subgroup_instr(b, ops[direction], xlt_ssa_value_for_id(b, w[4]), nullptr,
                                                         nullptr, 0, 0));
    return true;
  }
  case SpvOpGroupNonUniformQuadAllKHR:
  case SpvOpGroupNonUniformQuadAnyKHR:
    // These quad votes have no scope operand, so the predicate is in word 3 and four words are
    // enough.
    xlt_need_words(b, opcode, count, 4);
    set_full_quads(b);
    r = intrinsic(nb, opcode == SpvOpGroupNonUniformQuadAllKHR ? pyr_intrinsic_quad_vote_all : pyr_intrinsic_quad_vote_any,
                  1, 1, xlt_get_pyr_ssa(b, w[3]));
    break;
  // This call must not return, because r has no value on this path.
  default: xlt_fail(b, "%s: %s (%u)\n", "Invalid SPIR-V opcode", spirv_op_to_string(opcode), unsigned(opcode));
  }
  xlt_push_pyr_ssa(b, w[2], r);
  return true;
}

// Stub for builds without SPIR-V tools: it ignores the words and their count and writes a one-line
// notice to f.
void spirv_print_asm(FILE *f, const uint32_t *, size_t)
{
  fputs("Cannot dump SPIR-V assembly. You need to build against SPIR-V tools.\n", f);
}
