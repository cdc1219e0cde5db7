// Composite values on builder-made trees: dynamic vector access, shuffles,
// construction, extraction, insertion, transposition and selects.
#include "compiler/pyr/pyr_builder_opcodes.h"
#include "compiler/pyr/pyr_deref.h"
#include "pyr_validate.h"
#include "spirv_test_kit.h"

namespace spirv_composite_test {

namespace {

// Drives the composite handlers directly with hand-encoded instruction words and checks the IR
// they build. SetUp calls start first, because the types and defs are made on the builder it sets
// up. A test wraps raw defs as operand ids, passes them to run, and then follows the sources of
// the returned value back to those defs, comparing pointers and swizzles rather than numbers. A
// rejected instruction comes back from run as null, and its message is then looked for in c.
// Select goes to its own handler, so that test writes the words itself.
struct Composites : GlslTypes, BodyKit {
  xlt_type *f32, *vec2, *vec4, *mat2, *boolean;
  void SetUp() override
  {
    start(ZUNA_SHADER_COMPUTE);
    f32 = type(glsl_vec_type(1), xlt_base_type_scalar);
    vec2 = type(glsl_vec_type(2), xlt_base_type_vector);
    vec4 = type(glsl_vec_type(4), xlt_base_type_vector);
    mat2 = type(glsl_simple_explicit_type(GLSL_TYPE_FLOAT, 2, 2, 0, false, 0), xlt_base_type_matrix);
    mat2->array_element = vec2;
    boolean = type(glsl_bvec_type(1), xlt_base_type_scalar);
  }
  // Undefs serve as operands because the checks ask which def and which component a result reads,
  // not what number it holds.
  pyr_def *some(unsigned n, unsigned bits = 32) { return pyr_undef(&b->nb, n, bits); }
  // Runs one composite instruction: result type, result id, operands.
  xlt_ssa_value *run(SpvOp op, xlt_type *t, std::vector<uint32_t> operands)
  {
    uint32_t id = result(t);
    // The first word holds the length in its high half and the opcode in its low half. The length
    // counts this word, the type and the result id besides the operands, so four operands make 7.
    std::vector<uint32_t> w = {uint32_t(operands.size() + 3) << 16 | op, t->id, id};
    w.insert(w.end(), operands.begin(), operands.end());
    try {
      xlt_handle_composite(b, op, w.data(), unsigned(w.size()));
    } catch (const xlt_failure &) {
      return nullptr;
    }
    return b->values[id].ssa;
  }
  uint32_t constant_id(uint32_t v) { return value(pyr_imm_int(&b->nb, int32_t(v)), uint_type); }
  static pyr_alu_instr *alu(pyr_def *d)
  {
    pyr_instr *i = pyr_def_instr(d);
    return i->type == pyr_instr_type_alu ? pyr_instr_as_alu(i) : nullptr;
  }
};

TEST_F(Composites, DynamicVectorAccess)
{
  uint32_t v = value(some(4), vec4);
  // Index 7 is past the four components; the result is an undef rather than a failure.
  xlt_ssa_value *out = run(SpvOpVectorExtractDynamic, f32, {v, constant_id(7)});
  ASSERT_NE(out, nullptr) << c.all();
  EXPECT_EQ(pyr_def_instr(out->def)->type, pyr_instr_type_undef);

  // A non-constant index: a balanced tree of selects against 2, then 1 and 3.
  uint32_t index = value(some(1), uint_type);
  out = run(SpvOpVectorExtractDynamic, f32, {v, index});
  ASSERT_NE(out, nullptr) << c.all();
  // Takes a select, goes from its condition to the compare and returns the constant on the
  // compare's right, so a level of the tree tests index < pivot.
  auto pivot = [](pyr_alu_instr *sel) {
    pyr_alu_instr *cmp = alu(sel->src[0].src.def);
    EXPECT_EQ(cmp->op, pyr_op_ilt);
    return pyr_src_as_uint(cmp->src[1].src);
  };
  pyr_alu_instr *root = alu(out->def);
  ASSERT_EQ(root->op, pyr_op_bcsel);
  // Traced for index 3: 3 < 2 is false, so src[2] is taken, and 3 < 3 is false again, which leaves
  // the last component. Index 0 passes 0 < 2 and 0 < 1 through src[1].
  EXPECT_EQ(pivot(root), 2u);
  EXPECT_EQ(pivot(alu(root->src[1].src.def)), 1u);
  EXPECT_EQ(pivot(alu(root->src[2].src.def)), 3u);

  // Insertion at a constant index past the end keeps the vector.
  uint32_t s = value(some(1), f32);
  out = run(SpvOpVectorInsertDynamic, vec4, {v, s, constant_id(4)});
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->def, xlt_get_pyr_ssa(b, v));
  out = run(SpvOpVectorInsertDynamic, vec4, {v, s, index});
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(alu(out->def)->op, pyr_op_bcsel);
  EXPECT_EQ(alu(alu(out->def)->src[0].src.def)->op, pyr_op_ieq);
  EXPECT_EQ(pyr_validate_shader(b->shader), "");
}

TEST_F(Composites, ShuffleAndConstruct)
{
  pyr_def *d0 = some(4), *d1 = some(4);
  uint32_t v0 = value(d0, vec4), v1 = value(d1, vec4);
  xlt_ssa_value *out = run(SpvOpVectorShuffle, vec2, {v0, v1, 0xffffffffu, 5});
  ASSERT_NE(out, nullptr) << c.all();
  pyr_alu_instr *vec = alu(out->def);
  ASSERT_EQ(vec->op, pyr_op_vec2);
  EXPECT_EQ(pyr_def_instr(vec->src[0].src.def)->type, pyr_instr_type_undef);
  // d0 is itself an undef, so the check above would also pass if component 0 of v0 were read; this
  // one rules that out.
  EXPECT_NE(vec->src[0].src.def, d0);
  EXPECT_EQ(vec->src[1].src.def, d1);
  // Literals count through both vectors in turn: 5 - 4 = 1, the second component of d1.
  EXPECT_EQ(vec->src[1].swizzle[0], 1);
  EXPECT_EQ(run(SpvOpVectorShuffle, vec2, {v0, v1, 0, 8}), nullptr);
  EXPECT_NE(c.find(2, "OpVectorShuffle: All Component literals must either be FFFFFFFF or in [0, N - 1] (inclusive)"), nullptr);

  uint32_t half = value(some(2), vec2), s = value(some(1), f32);
  // Constituents may differ in width as long as their components add up: 2 + 1 + 1 = 4.
  out = run(SpvOpCompositeConstruct, vec4, {half, s, s});
  ASSERT_NE(out, nullptr) << c.all();
  EXPECT_EQ(alu(out->def)->op, pyr_op_vec4);
  xlt_type *vec3 = type(glsl_vec_type(3), xlt_base_type_vector);
  uint32_t three = value(some(3), vec3);
  EXPECT_EQ(run(SpvOpCompositeConstruct, vec4, {half, three}), nullptr);
  EXPECT_NE(c.find(2, "dest_idx + src->num_components <= num_components"), nullptr);
  // The number of components is right here, so the 16-bit constituent is what fails.
  EXPECT_EQ(run(SpvOpCompositeConstruct, vec2, {value(some(1, 16), type(&glsl_type_builtin_float16_t, xlt_base_type_scalar)), s}), nullptr);
  EXPECT_NE(c.find(2, "glsl_get_bit_size(type->type) == srcs[i]->bit_size"), nullptr);
  out = run(SpvOpCompositeConstructReplicateEXT, vec4, {s});
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->def->num_components, 4);
  EXPECT_EQ(run(SpvOpCompositeConstruct, mat2, {half}), nullptr);
  EXPECT_NE(c.find(2, "SpvOpCompositeConstruct has 1 constituents, expected 2"), nullptr);
  EXPECT_EQ(pyr_validate_shader(b->shader), "");
}

TEST_F(Composites, ExtractInsertTranspose)
{
  // struct { vec2 a; float b; }
  const glsl_struct_field fields[] = {{glsl_vec_type(2), "a", -1, 0, -1, 0, 0, 0, 0},
                                      {glsl_vec_type(1), "b", -1, 0, -1, 0, 0, 0, 0}};
  xlt_type *st = type(glsl_struct_type(fields, 2, "S", false), xlt_base_type_struct);
  st->length = 2;
  st->members = linear_zalloc_array(b->lin_ctx, xlt_type *, 2);
  st->members[0] = vec2;
  st->members[1] = f32;
  uint32_t a = value(some(2), vec2), s = value(some(1), f32);
  xlt_ssa_value *sv = run(SpvOpCompositeConstruct, st, {a, s});
  ASSERT_NE(sv, nullptr) << c.all();
  // run returns the value, not its id. The id is the last one handed out, so it must be read
  // before anything else asks for one.
  uint32_t sid = next_id - 1;
  xlt_ssa_value *member = run(SpvOpCompositeExtract, vec2, {sid, 0});
  // A whole member comes back as the very value held by the struct, not as a copy.
  EXPECT_EQ(member, sv->elems[0]);
  EXPECT_EQ(run(SpvOpCompositeExtract, f32, {sid, 0, 2}), nullptr);
  EXPECT_NE(c.find(2, "All indices in an OpCompositeExtract must be in-bounds"), nullptr);
  xlt_ssa_value *comp = run(SpvOpCompositeExtract, f32, {sid, 0, 1});
  ASSERT_NE(comp, nullptr);
  EXPECT_EQ(alu(comp->def)->src[0].swizzle[0], 1);

  // Into column 1, component 0 of a matrix: a new column, the source kept.
  uint32_t c0 = value(some(2), vec2), c1 = value(some(2), vec2);
  xlt_ssa_value *m = run(SpvOpCompositeConstruct, mat2, {c0, c1});
  ASSERT_NE(m, nullptr);
  uint32_t mid = next_id - 1;
  // Saved before the insertion, so that a write into m itself would show up below.
  pyr_def *old_col = m->elems[1]->def;
  xlt_ssa_value *ins = run(SpvOpCompositeInsert, mat2, {s, mid, 1, 0});
  ASSERT_NE(ins, nullptr) << c.all();
  EXPECT_EQ(m->elems[1]->def, old_col);
  EXPECT_EQ(ins->elems[0]->def, m->elems[0]->def);
  pyr_alu_instr *col = alu(ins->elems[1]->def);
  ASSERT_EQ(col->op, pyr_op_vec2);
  EXPECT_EQ(col->src[0].src.def, xlt_get_pyr_ssa(b, s));
  EXPECT_EQ(col->src[1].src.def, old_col);
  EXPECT_EQ(run(SpvOpCompositeInsert, mat2, {s, mid, 1, 0, 0}), nullptr);
  EXPECT_NE(c.find(2, "OpCompositeInsert has too many indices."), nullptr);
  // No indices: the object, when it has the composite's type.
  uint32_t other = value(some(2), vec2);
  EXPECT_EQ(run(SpvOpCompositeInsert, vec2, {other, a}), b->values[other].ssa);
  EXPECT_EQ(run(SpvOpCompositeInsert, vec2, {s, a}), nullptr);

  xlt_ssa_value *t = xlt_ssa_transpose(b, m);
  // Transposing back returns m itself, so the result keeps a link to its source instead of
  // building new columns.
  EXPECT_EQ(xlt_ssa_transpose(b, t), m);
  pyr_alu_instr *row0 = alu(t->elems[0]->def);
  EXPECT_EQ(row0->src[0].src.def, m->elems[0]->def);
  EXPECT_EQ(row0->src[1].src.def, m->elems[1]->def);
  EXPECT_EQ(row0->src[1].swizzle[0], 0);
  EXPECT_EQ(pyr_validate_shader(b->shader), "");
}

TEST_F(Composites, SelectAndCompatibility)
{
  uint32_t cond = value(some(1, 1), boolean);
  uint32_t x = value(some(2), vec2), y = value(some(2), vec2);
  uint32_t id = result(vec2);
  uint32_t w[] = {6u << 16 | SpvOpSelect, vec2->id, id, cond, x, y};
  ASSERT_TRUE(xlt_handle_select(b, w, 6)) << c.all();
  EXPECT_EQ(alu(xlt_get_pyr_ssa(b, id))->op, pyr_op_bcsel);
  // An equal but separately declared type is no match.
  xlt_type *vec2b = type(glsl_vec_type(2), xlt_base_type_vector);
  uint32_t z = value(some(2), vec2b), id2 = result(vec2);
  uint32_t w2[] = {6u << 16 | SpvOpSelect, vec2->id, id2, cond, x, z};
  EXPECT_THROW(xlt_handle_select(b, w2, 6), xlt_failure);
  EXPECT_NE(c.find(2, "Object types must match the result type in OpSelect (%" + std::to_string(id2) + " = %" +
                          std::to_string(cond) + " ? %" + std::to_string(x) + " : %" + std::to_string(z) + ")"),
            nullptr) << c.all();
  // Both objects match the result type, so the condition x, a vector of floats, is what gets
  // refused.
  uint32_t w3[] = {6u << 16 | SpvOpSelect, vec2->id, result(vec2), x, x, y};
  EXPECT_THROW(xlt_handle_select(b, w3, 6), xlt_failure);
  EXPECT_NE(c.find(2, "OpSelect must have either a vector of booleans or a boolean as Condition type"), nullptr);

  // The pair that OpSelect refused above passes here, as this check compares structure rather than
  // the declarations.
  EXPECT_TRUE(xlt_types_compatible(b, vec2, vec2b));
  EXPECT_FALSE(xlt_types_compatible(b, vec2, vec4));
  xlt_type *p1 = type(glsl_uvec_type(1), xlt_base_type_pointer), *p2 = type(glsl_uvec_type(1), xlt_base_type_pointer);
  EXPECT_TRUE(xlt_types_compatible(b, p1, p2)); // untyped, untyped
  // With one pointer typed and the other not, the pair no longer matches.
  p1->pointed = vec2;
  EXPECT_FALSE(xlt_types_compatible(b, p1, p2));
  p2->pointed = vec2b;
  p2->storage_class = SpvStorageClassWorkgroup;
  EXPECT_TRUE(xlt_types_compatible(b, p1, p2)); // storage classes are not compared
}

} // namespace

} // namespace spirv_composite_test
