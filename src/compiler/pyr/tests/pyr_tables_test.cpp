/*
 * Pins the opcode and intrinsic tables to exact numbers: row positions, histogram counts, chosen
 * rows, and the results of the helpers that look things up in them. The first tests walk whole
 * tables and compare totals, so adding, removing or reclassifying a row shows up as a changed
 * count even when no chosen row is affected. Later tests feed small case lists to the lookup
 * helpers and compare the opcode, type or mask that comes back. The static assertions at the end
 * check the signatures of the builder functions while compiling and run no code. No state is
 * shared between tests, so they can run in any order.
 */
#include "compiler/pyr/pyr_builder_intrinsics.h"
#include "compiler/pyr/pyr_builder_opcodes.h"
#include "compiler/pyr/pyr_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace pyr_tables_test {

// The generated C tables carry what the description says: row numbers, the
// aggregate counts and the index slot layout.
TEST(PyrOpTables, OpcodeRowsAndAggregates)
{
  // Row numbers follow the strcmp order of the names, which the loop below checks for each
  // neighbouring pair. That is why vec16 stands at 443, ahead of vec8 at 448: the character '1'
  // sorts before '8'. A new opcode shifts the number of every row that sorts after it.
  EXPECT_EQ(pyr_op_mov, 317u);
  EXPECT_STREQ(pyr_op_infos[317].name, "mov");
  EXPECT_STREQ(pyr_op_infos[443].name, "vec16");
  EXPECT_STREQ(pyr_op_infos[448].name, "vec8");
  for (unsigned i = 1; i < pyr_num_opcodes; i++)
    EXPECT_LT(strcmp(pyr_op_infos[i - 1].name, pyr_op_infos[i].name), 0) << i;

  // Both maps are keyed by the whole flag word, so a count covers only the rows with exactly that
  // combination. The 18 opcodes that are commutative and associative are therefore not part of the
  // 133 that are commutative alone.
  std::map<uint32_t, unsigned> props;
  std::map<unsigned, unsigned> fp;
  unsigned conversions = 0;
  unsigned families[PYR_EVAL_NUM_FAMILIES] = {};
  for (unsigned i = 0; i < pyr_num_opcodes; i++) {
    const pyr_op_info &info = pyr_op_infos[i];
    props[info.algebraic_properties]++;
    fp[info.valid_fp_math_ctrl]++;
    conversions += info.is_conversion;
    // This has to be an ASSERT, because the family is used as an array index on the next line.
    ASSERT_LT(pyr_op_const_eval_family[i], PYR_EVAL_NUM_FAMILIES) << info.name;
    families[pyr_op_const_eval_family[i]]++;
    ASSERT_GE(info.num_inputs, 1) << info.name;
    ASSERT_LE(info.num_inputs, 16) << info.name;
    // Input slots past num_inputs must hold the invalid type and the slots before it must not, so
    // num_inputs and the type list cannot disagree.
    for (unsigned s = info.num_inputs; s < 16; s++)
      EXPECT_EQ(info.input_types[s], pyr_type_invalid) << info.name;
    for (unsigned s = 0; s < info.num_inputs; s++)
      EXPECT_NE(info.input_types[s], pyr_type_invalid) << info.name;
  }
  EXPECT_EQ(props[PYR_OP_IS_2SRC_COMMUTATIVE], 133u);
  EXPECT_EQ(props[PYR_OP_IS_2SRC_COMMUTATIVE | PYR_OP_IS_ASSOCIATIVE], 18u);
  EXPECT_EQ(props[PYR_OP_IS_2SRC_COMMUTATIVE | PYR_OP_IS_FLOAT_ADD_MUL], 6u);
  EXPECT_EQ(props[PYR_OP_IS_SELECTION], 10u);
  EXPECT_EQ(fp[0x3f], 105u);
  EXPECT_EQ(fp[0x07], 9u);
  EXPECT_EQ(fp[0x01], 3u);
  EXPECT_EQ(conversions, 66u);

  // Every opcode is evaluated by exactly one family.
  const unsigned expected[PYR_EVAL_NUM_FAMILIES] = {70, 30, 25, 65, 48, 39, 63, 57, 52};
  // The expected counts add up to 449, which must equal the number of opcodes. This agrees with
  // vec8 at row 448 being the last row.
  unsigned total = 0;
  for (unsigned f = 0; f < PYR_EVAL_NUM_FAMILIES; f++) {
    EXPECT_EQ(families[f], expected[f]) << f;
    total += families[f];
  }
  EXPECT_EQ(total, unsigned(pyr_num_opcodes));
}

TEST(PyrOpTables, TellingOpcodeRows)
{
  const pyr_op_info &mov = pyr_op_infos[pyr_op_mov];
  EXPECT_EQ(mov.num_inputs, 1);
  EXPECT_EQ(mov.output_type, pyr_type_uint);
  EXPECT_EQ(mov.valid_fp_math_ctrl, 0);

  // Each of the four inputs is a single component, and the output size is fixed at 4 by the row.
  const pyr_op_info &vec4 = pyr_op_infos[pyr_op_vec4];
  EXPECT_EQ(vec4.num_inputs, 4);
  EXPECT_EQ(vec4.output_size, 4);
  EXPECT_EQ(vec4.input_sizes[3], 1);

  for (pyr_op op : {pyr_op_fadd, pyr_op_fmul}) {
    EXPECT_EQ(pyr_op_infos[op].algebraic_properties, 0x9u);
    EXPECT_EQ(pyr_op_infos[op].valid_fp_math_ctrl, 0x3f);
    EXPECT_EQ(pyr_op_infos[op].output_type, pyr_type_float);
  }
  EXPECT_EQ(pyr_op_infos[pyr_op_fmax].algebraic_properties, 0x3u);
  EXPECT_EQ(pyr_op_infos[pyr_op_fmax].valid_fp_math_ctrl, 0x07);

  // The shifted value and the result have a type without a width, while the shift count is fixed
  // at 32 bits. Code that builds a 16-bit or 64-bit shift still has to pass a 32-bit count.
  const pyr_op_info &ishl = pyr_op_infos[pyr_op_ishl];
  EXPECT_EQ(ishl.input_types[0], pyr_type_int);
  EXPECT_EQ(ishl.input_types[1], pyr_type_uint32);
  EXPECT_EQ(ishl.output_type, pyr_type_int);

  // The comparison reduces two 3-component inputs to one 1-bit boolean, so input and output sizes
  // differ and both are fixed by the row.
  const pyr_op_info &ball = pyr_op_infos[pyr_op_ball_iequal3];
  EXPECT_EQ(ball.output_size, 1);
  EXPECT_EQ(ball.output_type, pyr_type_bool1);
  EXPECT_EQ(ball.input_sizes[0], 3);
  EXPECT_EQ(ball.input_sizes[1], 3);
  EXPECT_EQ(ball.algebraic_properties, 1u);

  EXPECT_TRUE(pyr_op_infos[pyr_op_f2f16_rtne].is_conversion);
  EXPECT_EQ(pyr_op_infos[pyr_op_f2f16_rtne].output_type, pyr_type_float16);
  EXPECT_EQ(pyr_op_infos[pyr_op_f2i32].valid_fp_math_ctrl, 0x38);
  EXPECT_EQ(pyr_op_infos[pyr_op_f2i32].output_type, pyr_type_int32);
  // The flag comes from the table row and not from the name: this opcode starts with f2 like the
  // real conversions but is not counted among the 66.
  EXPECT_FALSE(pyr_op_infos[pyr_op_f2snorm_16_v3d].is_conversion);

  // One source of four 16-bit components supplies the 64 bits of the single output, in contrast to
  // vec4, which takes its components as separate sources.
  const pyr_op_info &pack = pyr_op_infos[pyr_op_pack_64_4x16];
  EXPECT_EQ(pack.input_sizes[0], 4);
  EXPECT_EQ(pack.input_types[0], pyr_type_uint16);
  EXPECT_EQ(pack.output_size, 1);
  EXPECT_EQ(pack.output_type, pyr_type_uint64);
}

TEST(PyrIntrinsicTables, RowsFlagsAndIndexSlots)
{
  // As with the opcodes, the key is the complete flag word, so each intrinsic falls into exactly
  // one of the counts checked below.
  std::map<uint32_t, unsigned> flags;
  for (unsigned i = 0; i < pyr_num_intrinsics; i++) {
    const pyr_intrinsic_info &info = pyr_intrinsic_infos[i];
    flags[info.flags]++;
    ASSERT_LE(info.num_srcs, PYR_INTRINSIC_MAX_SRCS) << info.name;
    ASSERT_LE(info.num_indices, 7) << info.name;
    ASSERT_LE(info.num_index_slots, PYR_INTRINSIC_MAX_CONST_INDEX) << info.name;
    // Indices occupy consecutive slots in order, 64-bit kinds two of them,
    // and the map finds each one.
    unsigned slot = 1, mapped = 0;
    for (unsigned k = 0; k < info.num_indices; k++) {
      const auto kind = pyr_intrinsic_index_flag(info.indices[k]);
      EXPECT_EQ(info.index_map[kind], slot) << info.name << " " << pyr_intrinsic_index_names[kind];
      slot += pyr_intrinsic_index_is_64bit(kind) ? 2 : 1;
    }
    EXPECT_EQ(slot - 1, info.num_index_slots) << info.name;
    // This is the reverse check: it counts the non-zero map entries, so a kind that is mapped but
    // not listed in indices is caught too.
    for (unsigned kind = 0; kind < PYR_INTRINSIC_NUM_INDEX_FLAGS; kind++)
      mapped += info.index_map[kind] != 0;
    EXPECT_EQ(mapped, info.num_indices) << info.name;
  }
  EXPECT_EQ(flags[0], 283u);
  EXPECT_EQ(flags[PYR_INTRINSIC_CAN_ELIMINATE], 103u);
  EXPECT_EQ(flags[PYR_INTRINSIC_CAN_ELIMINATE | PYR_INTRINSIC_CAN_REORDER], 504u);
  EXPECT_EQ(flags[PYR_INTRINSIC_CAN_REORDER], 5u);
  EXPECT_EQ(flags[PYR_INTRINSIC_CAN_ELIMINATE | PYR_INTRINSIC_SUBGROUP], 37u);
  EXPECT_EQ(flags[PYR_INTRINSIC_CAN_ELIMINATE | PYR_INTRINSIC_SUBGROUP | PYR_INTRINSIC_QUAD], 13u);
  EXPECT_EQ(flags[PYR_INTRINSIC_CAN_ELIMINATE | PYR_INTRINSIC_CAN_REORDER | PYR_INTRINSIC_SUBGROUP],
            1u);

  // The class value is used directly as the index, so the classes must lie in 0 to 3.
  unsigned div[4] = {};
  for (unsigned i = 0; i < pyr_num_intrinsics; i++)
    div[pyr_intrinsic_divergence_class[i]]++;
  EXPECT_EQ(div[PYR_DIVERGENCE_SOURCES], 122u);
  EXPECT_EQ(div[PYR_DIVERGENCE_UNIFORM], 176u);
  // A push constant read at a divergent offset is divergent.
  EXPECT_EQ(pyr_intrinsic_divergence_class[pyr_intrinsic_load_push_constant], PYR_DIVERGENCE_SOURCES);
  EXPECT_EQ(div[PYR_DIVERGENCE_VERTEX], 21u);
  EXPECT_EQ(pyr_intrinsic_divergence_class[pyr_intrinsic_ballot], PYR_DIVERGENCE_VERTEX);
  EXPECT_EQ(pyr_intrinsic_divergence_class[pyr_intrinsic_load_ubo], PYR_DIVERGENCE_OWN_RULE);

  EXPECT_STREQ(pyr_intrinsic_index_names[0], "base");
  EXPECT_STREQ(pyr_intrinsic_index_names[47], "io_semantics");
  EXPECT_STREQ(pyr_intrinsic_index_names[91], "roundzero");
}

TEST(PyrIntrinsicTables, TellingRows)
{
  // One expected table row. The slots field counts 32-bit slots, not indices: store_output has 9
  // slots for 7 indices, because five take one slot each and io_semantics and io_xfb take two
  // each.
  struct row {
    pyr_intrinsic_op op;
    unsigned number;
    const char *name;
    std::vector<int> srcs;
    bool has_dest;
    unsigned dest_components, bit_sizes, slots;
    uint32_t flags;
  } rows[] = {
    {pyr_intrinsic_load_deref, 362, "load_deref", {-1}, true, 0, 0, 1, 1},
    {pyr_intrinsic_store_deref, 853, "store_deref", {-1, 0}, false, 0, 0, 2, 0},
    {pyr_intrinsic_load_input, 445, "load_input", {1}, true, 0, 0, 6, 3},
    {pyr_intrinsic_store_output, 870, "store_output", {0, 1}, false, 0, 0, 9, 0},
    {pyr_intrinsic_load_frag_coord, 379, "load_frag_coord", {}, true, 4, 32, 0, 3},
    {pyr_intrinsic_load_pixel_coord, 499, "load_pixel_coord", {}, true, 2, 16, 0, 3},
    {pyr_intrinsic_ddx, 113, "ddx", {0}, true, 0, 48, 1, 13},
    {pyr_intrinsic_image_deref_load, 198, "image_deref_load", {-1, 4, 1, 1}, true, 0, 0, 5, 1},
    {pyr_intrinsic_ssbo_atomic, 841, "ssbo_atomic", {-1, 1, 0}, true, 0, 0, 3, 0},
    {pyr_intrinsic_barrier, 49, "barrier", {}, false, 0, 0, 4, 0},
  };
  for (const row &r : rows) {
    const pyr_intrinsic_info &info = pyr_intrinsic_infos[r.op];
    // The enum value itself is compared with the expected number, so a shifted table is reported
    // even when the name still matches.
    EXPECT_EQ(unsigned(r.op), r.number) << r.name;
    EXPECT_STREQ(info.name, r.name);
    // The source counts must match before the loop below runs, since it reads r.srcs up to
    // num_srcs and would otherwise run past the vector.
    ASSERT_EQ(info.num_srcs, r.srcs.size()) << r.name;
    for (unsigned s = 0; s < info.num_srcs; s++)
      EXPECT_EQ(info.src_components[s], r.srcs[s]) << r.name << " " << s;
    EXPECT_EQ(info.has_dest, r.has_dest) << r.name;
    EXPECT_EQ(info.dest_components, r.dest_components) << r.name;
    EXPECT_EQ(info.dest_bit_sizes, r.bit_sizes) << r.name;
    EXPECT_EQ(info.num_index_slots, r.slots) << r.name;
    EXPECT_EQ(info.flags, r.flags) << r.name;
  }
  EXPECT_EQ(pyr_intrinsic_infos[pyr_intrinsic_read_first_invocation].bit_size_src, 0);
  EXPECT_EQ(pyr_intrinsic_infos[pyr_intrinsic_load_deref].bit_size_src, -1);
}

TEST(PyrIntrinsicTables, WideIndicesSpanTwoSlots)
{
  // store_output: io_semantics in slots 6-7, io_xfb in 8-9.
  uint32_t slots[PYR_INTRINSIC_MAX_CONST_INDEX] = {};
  const auto op = pyr_intrinsic_store_output;
  // The map holds positions counted from 1, so position 6 is array element 5. This is why the
  // checks below look one element lower than the map value.
  EXPECT_EQ(pyr_intrinsic_infos[op].index_map[PYR_INTRINSIC_IO_SEMANTICS], 6);
  EXPECT_EQ(pyr_intrinsic_infos[op].index_map[PYR_INTRINSIC_IO_XFB], 8);
  pyr_intrinsic_set_index(op, slots, PYR_INTRINSIC_IO_SEMANTICS, 0x1122334455667788ull);
  pyr_intrinsic_set_index(op, slots, PYR_INTRINSIC_IO_XFB, 0x99aabbccddeeff00ull);
  pyr_intrinsic_set_index(op, slots, PYR_INTRINSIC_WRITE_MASK, 0xf);
  // A 64-bit index is stored with its low half first: 0x1122334455667788 leaves 0x55667788 in
  // element 5 and 0x11223344 in element 6.
  EXPECT_EQ(slots[5], 0x55667788u);
  EXPECT_EQ(slots[6], 0x11223344u);
  EXPECT_EQ(slots[7], 0xddeeff00u);
  EXPECT_EQ(slots[8], 0x99aabbccu);
  // The write mask takes a single slot. It is written after the two wide indices, and reading both
  // kinds back shows that neither write spilled into the other's elements.
  EXPECT_EQ(slots[2], 0xfu);
  EXPECT_EQ(pyr_intrinsic_get_index(op, slots, PYR_INTRINSIC_IO_SEMANTICS), 0x1122334455667788ull);
  EXPECT_EQ(pyr_intrinsic_get_index(op, slots, PYR_INTRINSIC_WRITE_MASK), 0xfu);
  EXPECT_FALSE(pyr_intrinsic_has_index(op, PYR_INTRINSIC_ACCESS));
}

TEST(PyrOpHelpers, ConversionOp)
{
  const auto rtne = pyr_rounding_mode_rtne, undef = pyr_rounding_mode_undef;
  // The list covers the choices the helper has to make. Equal width within the numeric kinds needs
  // no conversion, so int32 to uint32 is a mov. When widening integers the source's signedness
  // decides: int16 to int32 gives i2i32, while uint16 to int32 gives u2u32. A rounding mode
  // matters only when narrowing to 16-bit float, so float16 to float32 with rtne is still plain
  // f2f32.
  struct {
    pyr_alu_type src, dst;
    pyr_rounding_mode rnd;
    pyr_op op;
  } cases[] = {
    {pyr_type_float32, pyr_type_float32, undef, pyr_op_mov},
    {pyr_type_int32, pyr_type_uint32, undef, pyr_op_mov},
    {pyr_type_bool32, pyr_type_bool1, undef, pyr_op_b2b1},
    {pyr_type_bool1, pyr_type_bool32, undef, pyr_op_b2b32},
    {pyr_type_bool1, pyr_type_uint16, undef, pyr_op_b2i16},
    {pyr_type_bool1, pyr_type_float16, undef, pyr_op_b2f16},
    {pyr_type_bool1, pyr_type_float64, undef, pyr_op_b2f64},
    {pyr_type_float32, pyr_type_float16, undef, pyr_op_f2f16},
    {pyr_type_float32, pyr_type_float16, rtne, pyr_op_f2f16_rtne},
    {pyr_type_float64, pyr_type_float16, pyr_rounding_mode_rtz, pyr_op_f2f16_rtz},
    {pyr_type_float16, pyr_type_float64, undef, pyr_op_f2f64},
    {pyr_type_float16, pyr_type_float32, rtne, pyr_op_f2f32},
    {pyr_type_float32, pyr_type_uint8, undef, pyr_op_f2u8},
    {pyr_type_float32, pyr_type_bool1, undef, pyr_op_f2i1},
    {pyr_type_float64, pyr_type_int64, undef, pyr_op_f2i64},
    {pyr_type_int32, pyr_type_float16, undef, pyr_op_i2f16},
    {pyr_type_int8, pyr_type_float32, undef, pyr_op_i2f32},
    {pyr_type_uint64, pyr_type_float64, undef, pyr_op_u2f64},
    {pyr_type_int16, pyr_type_int32, undef, pyr_op_i2i32},
    {pyr_type_uint16, pyr_type_int32, undef, pyr_op_u2u32},
    {pyr_type_int32, pyr_type_bool1, undef, pyr_op_i2i1},
    {pyr_type_uint8, pyr_type_uint8, undef, pyr_op_mov},
  };
  // Names are compared instead of numbers so that a failure shows which opcode was chosen.
  for (const auto &c : cases)
    EXPECT_STREQ(pyr_op_infos[pyr_type_conversion_op(c.src, c.dst, c.rnd)].name,
                 pyr_op_infos[c.op].name)
      << std::hex << int(c.src) << " -> " << int(c.dst);
}

TEST(PyrOpHelpers, VecComparisonIdentityAtomics)
{
  // A vector of one component is a plain copy, so the helper returns mov for it, yet mov is not
  // counted as a vec opcode below.
  EXPECT_EQ(pyr_op_vec(1), pyr_op_mov);
  EXPECT_EQ(pyr_op_vec(5), pyr_op_vec5);
  EXPECT_EQ(pyr_op_vec(16), pyr_op_vec16);
  EXPECT_FALSE(pyr_op_is_vec(pyr_op_mov));
  // Adding the boolean results counts the matching opcodes. The six vec opcodes are those for 2,
  // 3, 4, 5, 8 and 16 components.
  unsigned vecs = 0, comparisons = 0;
  for (unsigned i = 0; i < pyr_num_opcodes; i++) {
    vecs += pyr_op_is_vec(pyr_op(i));
    comparisons += pyr_op_is_comparison(pyr_op(i));
  }
  EXPECT_EQ(vecs, 6u);
  EXPECT_EQ(comparisons, 51u);
  EXPECT_TRUE(pyr_op_is_comparison(pyr_op_inot));
  // The vector form that reduces to one boolean is not classed as a comparison, although inot is.
  // Callers cannot take the predicate to mean that an opcode returns a boolean.
  EXPECT_FALSE(pyr_op_is_comparison(pyr_op_ball_iequal2));

  // The identity is the value that leaves the other operand unchanged, given as raw bits at the
  // asked width. For fmul at 16 bits it is 0x3c00, which is 1.0; for fmax at 32 bits it is
  // 0xff800000, negative infinity. At 1 bit a signed integer can only be 0 or -1, so the identity
  // of imax is the set bit (-1, the minimum) and that of imin is 0.
  struct {
    pyr_op op;
    unsigned bits;
    uint64_t value;
  } ids[] = {
    {pyr_op_fadd, 32, 0},
    {pyr_op_fmul, 16, 0x3c00},
    {pyr_op_fmul, 64, 0x3ff0000000000000},
    {pyr_op_fmax, 16, 0xfc00},
    {pyr_op_fmax, 32, 0xff800000},
    {pyr_op_fmin, 64, 0x7ff0000000000000},
    {pyr_op_iand, 8, 0xff},
    {pyr_op_iand, 1, 1},
    {pyr_op_umin, 64, ~0ull},
    {pyr_op_imul, 16, 1},
    {pyr_op_imax, 32, 0x80000000},
    {pyr_op_imax, 1, 1},
    {pyr_op_imin, 16, 0x7fff},
    {pyr_op_imin, 1, 0},
    {pyr_op_ior, 32, 0},
  };
  for (const auto &c : ids)
    EXPECT_EQ(pyr_alu_binop_identity(c.op, c.bits).u64, c.value)
      << pyr_op_infos[c.op].name << " " << c.bits;

  EXPECT_EQ(pyr_atomic_op_to_alu(pyr_atomic_op_umax), pyr_op_umax);
  EXPECT_EQ(pyr_atomic_op_to_alu(pyr_atomic_op_fmin), pyr_op_fmin);
  // Atomics without an equivalent ALU opcode return 449, the opcode count. That is one past the
  // last row, so the result must be tested before it is used to index pyr_op_infos.
  EXPECT_EQ(pyr_atomic_op_to_alu(pyr_atomic_op_cmpxchg), pyr_op(449));
  EXPECT_EQ(pyr_atomic_op_to_alu(pyr_atomic_op_ordered_add), pyr_op(449));
  EXPECT_STREQ(pyr_atomic_op_name(pyr_atomic_op_inc_wrap), "inc_wrap");
  // The names are indexed by bit position, not by mask value, so element 4 names the flag 1 << 4.
  EXPECT_STREQ(pyr_access_bit_names[4], "readonly");
  EXPECT_STREQ(pyr_access_bit_names[22], "estream-tlo");
}

TEST(PyrOpHelpers, BaseTypeMaps)
{
  // Float formats without an ALU type of their own map to an unsigned integer of the same width:
  // BFLOAT16 becomes uint16 and the 8-bit E4M3 format becomes uint8. Types that hold no plain
  // number, such as samplers and structs, give the invalid type.
  struct {
    glsl_base_type base;
    pyr_alu_type type;
  } cases[] = {
    {GLSL_TYPE_UINT, pyr_type_uint32},   {GLSL_TYPE_INT, pyr_type_int32},
    {GLSL_TYPE_FLOAT, pyr_type_float32}, {GLSL_TYPE_FLOAT16, pyr_type_float16},
    {GLSL_TYPE_BFLOAT16, pyr_type_uint16}, {GLSL_TYPE_FLOAT_E4M3FN, pyr_type_uint8},
    {GLSL_TYPE_DOUBLE, pyr_type_float64}, {GLSL_TYPE_INT8, pyr_type_int8},
    {GLSL_TYPE_UINT64, pyr_type_uint64}, {GLSL_TYPE_BOOL, pyr_type_bool1},
    {GLSL_TYPE_SAMPLER, pyr_type_invalid}, {GLSL_TYPE_STRUCT, pyr_type_invalid},
  };
  for (const auto &c : cases)
    EXPECT_EQ(pyr_get_pyr_type_for_glsl_base_type(c.base), c.type) << int(c.base);
  // The way back is not a full inverse. Since BFLOAT16 maps to uint16, its origin cannot be
  // recovered from the ALU type.
  EXPECT_EQ(pyr_get_glsl_base_type_for_pyr_type(pyr_type_bool1), GLSL_TYPE_BOOL);
  EXPECT_EQ(pyr_get_glsl_base_type_for_pyr_type(pyr_type_float64), GLSL_TYPE_DOUBLE);
  EXPECT_EQ(pyr_get_glsl_base_type_for_pyr_type(pyr_type_int16), GLSL_TYPE_INT16);
}

TEST(PyrOpHelpers, LoweringMasks)
{
  // Each of these opcodes selects a single option bit, and several opcodes may share one. A result
  // of 0 means that no option applies, as for fadd, which is not an integer operation.
  EXPECT_EQ(pyr_lower_int64_op_to_options_mask(pyr_op_amul), 0x1u);
  EXPECT_EQ(pyr_lower_int64_op_to_options_mask(pyr_op_umod), 0x4u);
  EXPECT_EQ(pyr_lower_int64_op_to_options_mask(pyr_op_uge), 0x20u);
  EXPECT_EQ(pyr_lower_int64_op_to_options_mask(pyr_op_bitfield_select), 0x200u);
  EXPECT_EQ(pyr_lower_int64_op_to_options_mask(pyr_op_find_lsb), 0x400000u);
  EXPECT_EQ(pyr_lower_int64_op_to_options_mask(pyr_op_u2f16), 0x800000u);
  EXPECT_EQ(pyr_lower_int64_op_to_options_mask(pyr_op_ubitfield_extract), 0x8000000u);
  EXPECT_EQ(pyr_lower_int64_op_to_options_mask(pyr_op_fadd), 0u);
  EXPECT_EQ(pyr_lower_int64_op_to_options_mask(pyr_op_i2i1), 0u);
  EXPECT_EQ(pyr_lower_doubles_op_to_options_mask(pyr_op_fmax), 0x1000u);
  EXPECT_EQ(pyr_lower_doubles_op_to_options_mask(pyr_op_fsat), 0x2000u);
  EXPECT_EQ(pyr_lower_doubles_op_to_options_mask(pyr_op_fround_even), 0x80u);
  EXPECT_EQ(pyr_lower_doubles_op_to_options_mask(pyr_op_fadd), 0u);
  // No opcode maps to the intrinsic bits or to full software emulation.
  for (unsigned i = 0; i < pyr_num_opcodes; i++) {
    // The mask 0xf0000 covers bits 16 to 19, which must stay clear for every opcode.
    EXPECT_EQ(pyr_lower_int64_op_to_options_mask(pyr_op(i)) & 0xf0000u, 0u);
    EXPECT_NE(pyr_lower_doubles_op_to_options_mask(pyr_op(i)), 0x4000u);
  }
}

// The generated builder helpers take the opcode's input count (checked at
// compile time; the builder itself provides pyr_build_alu*).
static_assert(std::is_same_v<decltype(&pyr_fadd), pyr_def *(*)(pyr_builder *, pyr_def *, pyr_def *)>);
// Comparing the pointer type pins the exact parameter list, so one parameter more or less stops
// the build. Three sources follow the builder here.
static_assert(
  std::is_same_v<decltype(&pyr_ffma), pyr_def *(*)(pyr_builder *, pyr_def *, pyr_def *, pyr_def *)>);
static_assert(std::is_same_v<decltype(&pyr_vec5), pyr_def *(*)(pyr_builder *, pyr_def *, pyr_def *,
                                                                pyr_def *, pyr_def *, pyr_def *)>);

// Intrinsic builders take the component count and the bit size only where the
// row does not fix them, then the sources, then an index record that defaults
// to zeros (checked at compile time).
static_assert(std::is_same_v<decltype(&_pyr_build_load_const_qsc),
                             pyr_def *(*)(pyr_builder *, unsigned, unsigned, pyr_def *,
                                          const _pyr_load_const_qsc_indices &)>);
// A shuffle takes neither a component count nor a bit size, and with no index record either, only
// the two sources are left.
static_assert(std::is_same_v<decltype(&_pyr_build_shuffle),
                             pyr_def *(*)(pyr_builder *, pyr_def *, pyr_def *)>);
static_assert(std::is_same_v<decltype(&_pyr_build_quad_vote_all), pyr_def *(*)(pyr_builder *, pyr_def *)>);
// One unsigned remains here where load_const_qsc above has two, because this row leaves only one
// of the two properties open.
static_assert(std::is_same_v<decltype(&_pyr_build_convert_alu_types),
                             pyr_def *(*)(pyr_builder *, unsigned, pyr_def *,
                                          const _pyr_convert_alu_types_indices &)>);
// The call stands inside decltype and is not evaluated, so the null arguments are not used. It
// checks that the call compiles with the index record left out.
static_assert(std::is_same_v<decltype(_pyr_build_set_vertex_and_primitive_count(nullptr, nullptr,
                                                                                 nullptr, nullptr)),
                             pyr_def *>);
// Designated initializers must follow the declaration order of the members, so this also requires
// align_mul to come before range in the record.
static_assert(std::is_same_v<decltype(_pyr_build_load_ubo(nullptr, 4, 32, nullptr, nullptr,
                                                          {.align_mul = 16, .range = 64})),
                             pyr_def *>);
// The row fixes 4 components and 32 bits and has no sources or indices, which leaves the builder
// as the only argument.
static_assert(std::is_same_v<decltype(_pyr_build_load_frag_coord(nullptr)), pyr_def *>);
// The member is 64 bits wide because io_semantics spans two slots.
static_assert(std::is_same_v<decltype(_pyr_store_output_indices::io_semantics), uint64_t>);

} // namespace pyr_tables_test
