// Constants and specialization constants on builder-made types.
#include <cmath>
#include <deque>

#include "spirv_test_kit.h"
#include "util/float8.h"

namespace spirv_constant_test {

namespace {

// Evaluates constant instructions on hand-made types and checks the bits they leave in the value
// table. run encodes one instruction for a fresh id, attaches the decorations to that id first,
// and returns it; k then reads the constant, and the id can serve as an operand of a later run. An
// id of 0 marks a failure, whose message is looked for in c. The specialization table and the
// descriptor options are read from b, so a test sets them before the run that depends on them.
struct Constants : GlslTypes, BodyKit {
  // A deque does not move its elements when it grows at the end, so words handed out earlier stay
  // where they are.
  std::deque<std::vector<uint32_t>> words;
  xlt_type *u16, *u32, *u64, *boolean, *f32, *uvec2, *uvec3, *uvec8, *uvec16;
  void SetUp() override
  {
    start(ZUNA_SHADER_COMPUTE);
    u16 = type(&glsl_type_builtin_uint16_t, xlt_base_type_scalar);
    u32 = uint_type;
    u64 = type(&glsl_type_builtin_uint64_t, xlt_base_type_scalar);
    boolean = type(&glsl_type_builtin_bool, xlt_base_type_scalar);
    f32 = type(&glsl_type_builtin_float, xlt_base_type_scalar);
    uvec2 = vector(u32, 2);
    uvec3 = vector(u32, 3);
    uvec8 = vector(u32, 8);
    uvec16 = vector(u32, 16);
  }
  xlt_type *vector(xlt_type *comp, unsigned n)
  {
    xlt_type *t = type(glsl_vector_type(glsl_base_type(comp->type->base_type), n), xlt_base_type_vector);
    t->length = n;
    t->array_element = comp;
    return t;
  }
  // Runs a constant instruction for a new id of the type; the id, or 0 after a failure.
  uint32_t run(SpvOp op, xlt_type *t, std::vector<uint32_t> operands, std::vector<std::vector<uint32_t>> decorations = {})
  {
    uint32_t id = result(t);
    for (auto &d : decorations) {
      // Records point into their words, which live as long as the module.
      std::vector<uint32_t> &w = words.emplace_back(std::vector<uint32_t>{uint32_t(d.size() + 3) << 16 | SpvOpDecorate, id});
      w.insert(w.end(), d.begin(), d.end());
      // All words must be in place by now: a further insert could move the vector's buffer away
      // from the record.
      xlt_handle_decoration(b, SpvOpDecorate, w.data(), unsigned(w.size()));
    }
    std::vector<uint32_t> w = {uint32_t(operands.size() + 3) << 16 | op, t->id, id};
    w.insert(w.end(), operands.begin(), operands.end());
    try {
      xlt_handle_constant(b, op, w.data(), unsigned(w.size()));
    } catch (const xlt_failure &) {
      return 0;
    }
    return id;
  }
  pyr_constant *k(uint32_t id) { return b->values[id].constant; }
  uint32_t undef(xlt_type *t)
  {
    uint32_t id = result(t);
    // Only the kind is set here, without a constant behind it, so the id is good as an operand but
    // not as an argument of k.
    b->values[id].value_type = xlt_value_type_undef;
    return id;
  }
};

TEST_F(Constants, Scalars)
{
  EXPECT_EQ(k(run(SpvOpConstant, u32, {0x12345678}))->values[0].u32, 0x12345678u);
  // A 16-bit constant takes the low half of its word. Reading it back as u64 also shows that
  // 0xabcd was dropped and the rest is zero.
  EXPECT_EQ(k(run(SpvOpConstant, u16, {0xabcd1234}))->values[0].u64, 0x1234u);
  EXPECT_EQ(k(run(SpvOpConstant, u64, {0x9abcdef0, 0x12345678}))->values[0].u64, 0x123456789abcdef0ull);
  // One operand makes 3 + 1 = 4 words, one short of the two literal words a 64-bit constant needs.
  EXPECT_EQ(run(SpvOpConstant, u64, {1}), 0u);
  EXPECT_NE(c.find(2, "SpvOpConstant of 64 bits has 4 words, needs at least 5"), nullptr);
  EXPECT_EQ(run(SpvOpConstant, boolean, {1}), 0u);
  EXPECT_NE(c.find(2, "Unsupported SpvOpConstant bit size: 1"), nullptr);
  EXPECT_EQ(run(SpvOpConstant, uvec2, {1}), 0u);
  EXPECT_NE(c.find(2, "Result type of SpvOpConstant must be a scalar"), nullptr);
  EXPECT_TRUE(k(run(SpvOpConstantTrue, boolean, {}))->values[0].b);
  EXPECT_EQ(run(SpvOpConstantFalse, u32, {}), 0u);
  EXPECT_NE(c.find(2, "Result type of SpvOpConstantFalse must be OpTypeBool"), nullptr);
  uint32_t id = run(SpvOpConstant, u32, {5});
  EXPECT_EQ(xlt_constant_uint(b, id), 5u);
  // run would take a new id, so the words are written by hand to define the same id twice, which
  // must fail.
  std::vector<uint32_t> again = {4u << 16 | SpvOpConstant, u32->id, id, 6};
  EXPECT_THROW(xlt_handle_constant(b, SpvOpConstant, again.data(), 4), xlt_failure);
}

TEST_F(Constants, Specialization)
{
  const uint32_t four = 0x11223344, zero = 0;
  xlt_specialization *spec = xlt_alloc_specialization(4);
  xlt_add_specialization_entry(spec, 0, 1, 4, &four, 0);
  xlt_add_specialization_entry(spec, 1, 2, 0, nullptr, 0); // skipped
  xlt_add_specialization_entry(spec, 2, 2, 2, &four, 0);   // used for id 2: low 16 bits only
  xlt_add_specialization_entry(spec, 3, 3, 1, &zero, 0);
  b->specializations = spec;
  EXPECT_EQ(k(run(SpvOpSpecConstant, u32, {7}, {{SpvDecorationSpecId, 1}}))->values[0].u32, four);
  // Two bytes of data replace two bytes of the literal: 0xaaaaaaaa keeps its upper 0xaaaa and
  // takes 0x3344 below.
  EXPECT_EQ(k(run(SpvOpSpecConstant, u32, {0xaaaaaaaa}, {{SpvDecorationSpecId, 2}}))->values[0].u32, 0xaaaa3344u);
  EXPECT_EQ(k(run(SpvOpSpecConstant, u32, {7}, {{SpvDecorationSpecId, 9}}))->values[0].u32, 7u);
  EXPECT_FALSE(k(run(SpvOpSpecConstantTrue, boolean, {}, {{SpvDecorationSpecId, 3}}))->values[0].b);
  EXPECT_TRUE(k(run(SpvOpSpecConstantTrue, boolean, {}, {{SpvDecorationSpecId, 8}}))->values[0].b);
  // Detached before it is freed, so that b is not left with a dangling pointer.
  b->specializations = nullptr;
  xlt_free_specialization(spec);
}

TEST_F(Constants, CompositesAndNull)
{
  uint32_t one = run(SpvOpConstant, u32, {1});
  uint32_t u0 = undef(u32), u1 = undef(u32);
  uint32_t both = run(SpvOpConstantComposite, uvec2, {u0, u1});
  // The flag needs every constituent to be undef; in the next case one real constant clears it.
  EXPECT_TRUE(b->values[both].flags & XLT_VALUE_UNDEF_CONSTANT);
  uint32_t mixed = run(SpvOpConstantComposite, uvec2, {one, u1});
  EXPECT_FALSE(b->values[mixed].flags & XLT_VALUE_UNDEF_CONSTANT);
  EXPECT_EQ(k(mixed)->values[0].u32, 1u);
  EXPECT_EQ(run(SpvOpConstantComposite, uvec3, {one, one}), 0u);
  EXPECT_NE(c.find(2, "SpvOpConstantComposite has 2 constituents, expected 3"), nullptr);
  uint32_t rep = run(SpvOpConstantCompositeReplicateEXT, uvec3, {one});
  EXPECT_EQ(k(rep)->values[2].u32, 1u);
  uint32_t ty = result(u32);
  // The type is right and only the kind of value is wrong, which singles out the check on
  // constituents.
  b->values[ty].value_type = xlt_value_type_string;
  EXPECT_EQ(run(SpvOpConstantComposite, uvec2, {one, ty}), 0u);
  EXPECT_NE(c.find(2, "only constants or undefs allowed for SpvOpConstantComposite"), nullptr);

  // A null array of 4 structs: four references to one null struct.
  xlt_type *st = make_type(b, xlt_base_type_struct, nullptr);
  st->length = 2;
  st->members = linear_zalloc_array(b->lin_ctx, xlt_type *, 2);
  st->members[0] = u32;
  st->members[1] = uvec2;
  xlt_type *arr = type(glsl_uvec_type(1), xlt_base_type_array);
  arr->length = 4;
  arr->array_element = st;
  uint32_t n = run(SpvOpConstantNull, arr, {});
  ASSERT_NE(n, 0u);
  EXPECT_TRUE(b->values[n].flags & XLT_VALUE_NULL_CONSTANT);
  ASSERT_EQ(k(n)->num_elements, 4u);
  // The elements share one object, so changing one through its pointer would change the others.
  EXPECT_EQ(k(n)->elements[0], k(n)->elements[3]);
  EXPECT_EQ(k(n)->elements[0]->num_elements, 2u);
  EXPECT_TRUE(k(n)->elements[0]->elements[1]->is_null_constant);
  xlt_type *runtime = type(glsl_uvec_type(1), xlt_base_type_array);
  runtime->array_element = u32;
  EXPECT_EQ(run(SpvOpConstantNull, runtime, {}), 0u);
  EXPECT_NE(c.find(2, "type->length > 0"), nullptr);
}

TEST_F(Constants, SizeOfAndData)
{
  b->options.sampler_descriptor_size = 12;
  b->options.sampler_descriptor_alignment = 8;
  xlt_type *sampler = type(glsl_uvec_type(1), xlt_base_type_sampler);
  // A size of 12 rounded up to the alignment of 8 gives 16.
  EXPECT_EQ(k(run(SpvOpConstantSizeOfEXT, u32, {sampler->id}))->values[0].u32, 16u);
  EXPECT_EQ(run(SpvOpConstantSizeOfEXT, u16, {sampler->id}), 0u);
  EXPECT_NE(c.find(2, "Result Type must be a 32-bit or 64-bit integer type scalar."), nullptr);

  xlt_type *arr = type(glsl_uvec_type(1), xlt_base_type_array);
  arr->length = 3;
  arr->array_element = u16;
  // Elements are packed low half first: 0x00020001 holds 1 and 2, and 3 sits in the low half of
  // the next word. The 6 bytes needed fit in the 8 given.
  uint32_t d = run(SpvOpConstantDataKHR, arr, {0x00020001, 0x00000003});
  ASSERT_NE(d, 0u);
  EXPECT_EQ(k(d)->elements[1]->values[0].u16, 2u);
  EXPECT_EQ(k(d)->elements[2]->values[0].u16, 3u);
  arr->length = 5; // 10 bytes wanted, 8 given
  EXPECT_EQ(run(SpvOpConstantDataKHR, arr, {0x00020001, 0x00000003}), 0u);
  EXPECT_NE(c.find(2, "SpvOpConstantDataKHR has 8 data bytes, needs 10"), nullptr);
}

TEST_F(Constants, SpecConstantOps)
{
  uint32_t a = run(SpvOpConstantComposite, uvec2, {run(SpvOpConstant, u32, {1}), run(SpvOpConstant, u32, {2})});
  uint32_t b2 = run(SpvOpConstantComposite, uvec2, {run(SpvOpConstant, u32, {3}), run(SpvOpConstant, u32, {4})});
  // The sources join to (1, 2, 3, 4), so literal 3 picks 4 and literal 0 picks 1.
  uint32_t s = run(SpvOpSpecConstantOp, uvec3, {SpvOpVectorShuffle, a, b2, 0xffffffffu, 3, 0});
  ASSERT_NE(s, 0u) << c.all();
  // An undefined component gets a fixed pattern instead of stray memory, written at full 64-bit
  // width.
  EXPECT_EQ(k(s)->values[0].u64, 0xdeadbeefdeadbeefull);
  EXPECT_EQ(k(s)->values[1].u32, 4u);
  EXPECT_EQ(k(s)->values[2].u32, 1u);
  EXPECT_EQ(run(SpvOpSpecConstantOp, uvec2, {SpvOpVectorShuffle, a, b2, 4, 0}), 0u);
  EXPECT_NE(c.find(2, "All Component literals must either be FFFFFFFF or in [0, N - 1] (inclusive)."), nullptr);
  // 8 + 8 components are a valid shuffle; 16 + 2 are not.
  uint32_t e8 = undef(uvec8), e16 = undef(uvec16);
  EXPECT_NE(run(SpvOpSpecConstantOp, uvec2, {SpvOpVectorShuffle, e8, e8, 15, 0}), 0u) << c.all();
  EXPECT_EQ(run(SpvOpSpecConstantOp, uvec2, {SpvOpVectorShuffle, e16, a, 0, 0}), 0u);
  EXPECT_NE(c.find(2, "len0 + len1 <= 16"), nullptr);
  // Arithmetic is evaluated on vectors and scalars only.
  EXPECT_EQ(run(SpvOpSpecConstantOp, type(nullptr, xlt_base_type_function), {SpvOpIAdd, a, b2}), 0u);
  EXPECT_NE(c.find(2, "Result type of OpSpecConstantOp must be a vector or scalar"), nullptr);

  uint32_t cast = run(SpvOpSpecConstantOp, u64, {SpvOpBitcast, a});
  // Component 0 fills the low half: 1 + (2 << 32).
  EXPECT_EQ(k(cast)->values[0].u64, 0x0000000200000001ull);
  uint32_t x = run(SpvOpSpecConstantOp, u32, {SpvOpCompositeExtract, a, 1});
  EXPECT_EQ(k(x)->values[0].u32, 2u);
  EXPECT_EQ(run(SpvOpSpecConstantOp, u32, {SpvOpCompositeExtract, a, 2}), 0u);
  EXPECT_NE(c.find(2, "0th index of SpvOpCompositeExtract is 2 but the type has only 2 elements"), nullptr);
  uint32_t ins = run(SpvOpSpecConstantOp, uvec2, {SpvOpCompositeInsert, run(SpvOpConstant, u32, {9}), a, 0});
  EXPECT_EQ(k(ins)->values[0].u32, 9u);
  EXPECT_EQ(k(a)->values[0].u32, 1u); // the source is copied

  // Conversions and the ALU opcodes are evaluated.
  uint32_t neg = run(SpvOpConstant, u16, {0xffff});
  // The same 16 bits are widened with the sign, -1 to 0xffffffff, and then without it, to 65535.
  EXPECT_EQ(k(run(SpvOpSpecConstantOp, u32, {SpvOpSConvert, neg}))->values[0].u32, 0xffffffffu);
  EXPECT_EQ(k(run(SpvOpSpecConstantOp, u32, {SpvOpUConvert, neg}))->values[0].u32, 0xffffu);
  // 0xffff + 0xffff = 0x1fffe, cut to the 16 bits of the type.
  EXPECT_EQ(k(run(SpvOpSpecConstantOp, u16, {SpvOpIAdd, neg, neg}))->values[0].u16, 0xfffeu);
  // minus8 reads as -8 in the signed rows and as 4294967288 in the unsigned ones. -8 / 7 truncates
  // to -1 and leaves a remainder of -1; SMod adds the divisor to that, -1 + 7 = 6. As unsigned, 7
  // > 0xfffffff8 is false.
  uint32_t seven = run(SpvOpConstant, u32, {7}), minus8 = run(SpvOpConstant, u32, {0xfffffff8u});
  struct {
    SpvOp op;
    xlt_type *type;
    uint32_t a, b;
    uint64_t want;
  } alu[] = {
      {SpvOpISub, u32, seven, minus8, 15},
      {SpvOpSDiv, u32, minus8, seven, 0xffffffffu},
      {SpvOpUDiv, u32, minus8, seven, 0xfffffff8u / 7},
      {SpvOpSMod, u32, minus8, seven, 6}, // the sign of the divisor
      {SpvOpSRem, u32, minus8, seven, 0xffffffffu},
      {SpvOpShiftRightArithmetic, u32, minus8, run(SpvOpConstant, u32, {1}), 0xfffffffcu},
      {SpvOpSGreaterThan, boolean, seven, minus8, 1}, // swapped into ilt
      {SpvOpUGreaterThan, boolean, seven, minus8, 0},
      {SpvOpSLessThanEqual, boolean, seven, seven, 1},
      {SpvOpBitwiseXor, u32, seven, minus8, 0xffffffffu},
      {SpvOpIEqual, boolean, seven, seven, 1},
  };
  for (const auto &t : alu) {
    uint32_t r = run(SpvOpSpecConstantOp, t.type, {uint32_t(t.op), t.a, t.b});
    ASSERT_NE(r, 0u) << spirv_op_to_string(t.op) << c.all();
    EXPECT_EQ(t.type == boolean ? uint64_t(k(r)->values[0].b) : k(r)->values[0].u32, t.want)
        << spirv_op_to_string(t.op);
  }
  EXPECT_EQ(run(SpvOpSpecConstantOp, u32, {SpvOpDot, seven, seven}), 0u);
  EXPECT_NE(c.find(2, "No PYR equivalent: SpvOpDot (148)"), nullptr);
}

// Small floats convert through float32 as the format helpers do, over every input.
TEST_F(Constants, SmallFloatConversions)
{
  xlt_type *bf16 = type(&glsl_type_builtin_bfloat16_t, xlt_base_type_scalar);
  xlt_type *e4m3 = type(&glsl_type_builtin_e4m3fn_t, xlt_base_type_scalar);
  xlt_type *e5m2 = type(&glsl_type_builtin_e5m2_t, xlt_base_type_scalar);
  // Any NaN equals any other, while the byte compare tells -0 from +0.
  auto same = [](float a, float b) { return (std::isnan(a) && std::isnan(b)) || memcmp(&a, &b, 4) == 0; };
  for (unsigned v = 0; v < 256; v++) {
    uint32_t a = run(SpvOpConstant, e4m3, {v}), e = run(SpvOpConstant, e5m2, {v});
    float fa = k(run(SpvOpSpecConstantOp, f32, {SpvOpFConvert, a}))->values[0].f32;
    float fe = k(run(SpvOpSpecConstantOp, f32, {SpvOpFConvert, e}))->values[0].f32;
    ASSERT_TRUE(same(fa, _zuna_e4m3fn_to_float(uint8_t(v)))) << v;
    ASSERT_TRUE(same(fe, _zuna_e5m2_to_float(uint8_t(v)))) << v;
    uint32_t fid = run(SpvOpConstant, f32, {0});
    // The value is written straight into the constant after its instruction ran and before the
    // conversion reads it.
    k(fid)->values[0].f32 = fa;
    ASSERT_EQ(k(run(SpvOpSpecConstantOp, e4m3, {SpvOpFConvert, fid}))->values[0].u64, _zuna_float_to_e4m3fn(fa)) << v;
  }
  for (unsigned v = 0; v < 65536; v++) {
    uint32_t h = run(SpvOpConstant, bf16, {v});
    float f = k(run(SpvOpSpecConstantOp, f32, {SpvOpFConvert, h}))->values[0].f32;
    // A bfloat16 is the upper half of a float32, so widening is a shift that leaves the lower half
    // zero.
    uint32_t bits = v << 16, fbits;
    memcpy(&fbits, &f, 4);
    ASSERT_EQ(fbits, bits) << v;
    uint32_t fid = run(SpvOpConstant, f32, {fbits});
    uint64_t back = k(run(SpvOpSpecConstantOp, bf16, {SpvOpFConvert, fid}))->values[0].u64;
    // A NaN comes back with its quiet bit set, so 0x7f81 returns as 0x7fc1; everything else
    // returns unchanged.
    ASSERT_EQ(back, std::isnan(f) ? (v | 0x40) : v) << v;
    // A pass takes four ids, so with 16 or more left the next one fits. The new table starts
    // empty, so the two types this loop uses must be made again; ids from before the switch no
    // longer name anything.
    if (b->value_id_bound - next_id < 16) { // a fresh table for the next values
      b->values = linear_zalloc_array(b->lin_ctx, xlt_value, b->value_id_bound);
      next_id = 20;
      bf16 = type(&glsl_type_builtin_bfloat16_t, xlt_base_type_scalar);
      f32 = type(&glsl_type_builtin_float, xlt_base_type_scalar);
    }
  }
  // Rounding to nearest even between two bfloat16 values.
  EXPECT_EQ(xlt_float_to_bfloat16(1.0f + 1.0f / 256), 0x3f80); // tie, to even
  // 1 + 3/256 lies halfway between 0x3f81 and 0x3f82, so the even one is chosen, this time
  // upwards.
  EXPECT_EQ(xlt_float_to_bfloat16(1.0f + 3.0f / 256), 0x3f82);
}

TEST_F(Constants, WorkgroupSizeBuiltIn)
{
  h.info().workgroup_size[0] = 8; // as LocalSize 8 1 1 left it
  uint32_t four = run(SpvOpConstant, u32, {4}), one = run(SpvOpConstant, u32, {1});
  uint32_t wg = run(SpvOpConstantComposite, uvec3, {four, four, one}, {{SpvDecorationBuiltIn, SpvBuiltInWorkgroupSize}});
  ASSERT_NE(wg, 0u) << c.all();
  // The decorated constant is just noted here; the shader's size changes when the apply step runs,
  // from 8 to 4.
  EXPECT_EQ(b->workgroup_size_builtin, &b->values[wg]);
  xlt_apply_workgroup_size_builtin(b);
  EXPECT_EQ(h.info().workgroup_size[0], 4);
  EXPECT_EQ(h.info().workgroup_size[1], 4);
  EXPECT_EQ(h.info().workgroup_size[2], 1);
  EXPECT_FALSE(h.info().workgroup_size_variable);
  // A pair of values is refused, as the built-in must have three uint components.
  EXPECT_EQ(run(SpvOpConstantComposite, uvec2, {four, four}, {{SpvDecorationBuiltIn, SpvBuiltInWorkgroupSize}}), 0u);
  EXPECT_NE(c.find(2, "val->type->type == glsl_vector_type(GLSL_TYPE_UINT, 3)"), nullptr);
}

} // namespace

} // namespace spirv_constant_test
