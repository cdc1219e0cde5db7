// Cooperative matrices: modules from the word builder (the installed
// assembler predates the instructions; numbers from the pinned headers),
// whole translations, and the type's description checked alone.
#include "compiler/pyr/pyr_builder_intrinsics.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/spirv/tests/spirv_test_kit.h"

namespace {

struct Cooperative : GlslTypes, BodyKit {
  // The description of a matrix type from (component, scope, rows, cols,
  // use), or the failure's message line.
  std::string describe(xlt_type *component, uint64_t rows, uint64_t cols, uint64_t use, glsl_cmat_description *out)
  {
    const uint32_t id = result(nullptr);
    std::vector<uint32_t> w = {7u << 16 | SpvOpTypeCooperativeMatrixKHR, id, component->id, constant(SpvScopeSubgroup),
                               constant(rows), constant(cols), constant(use)};
    xlt_type *t = make_type(b, xlt_base_type_void, nullptr);
    const size_t before = c.messages.size();
    try {
      xlt_handle_cooperative_type(b, t, w.data(), unsigned(w.size()));
    } catch (const xlt_failure &) {
    }
    for (size_t i = before; i < c.messages.size(); i++)
      if (c.messages[i].level == XLT_DEBUG_ERROR) {
        const std::string &s = c.messages[i].text;
        size_t a = s.find("\n    ") + 5;
        return s.substr(a, s.find("\n    ", a) - a);
      }
    EXPECT_EQ(t->base_type, xlt_base_type_cooperative_matrix);
    EXPECT_EQ(t->array_element, component);
    *out = *glsl_get_cmat_description(t->type);
    return "";
  }
};

TEST_F(Cooperative, TypeDescription)
{
  start(ZUNA_SHADER_COMPUTE);
  xlt_type *half = type(glsl_f16vec_type(1), xlt_base_type_scalar);
  xlt_type *boolean = type(glsl_bvec_type(1), xlt_base_type_scalar);
  glsl_cmat_description d = {};
  ASSERT_EQ(describe(half, 16, 8, 2, &d), "");
  EXPECT_EQ(d.rows, 16u);
  EXPECT_EQ(d.cols, 8u);
  EXPECT_EQ(d.element_type, GLSL_TYPE_FLOAT16);
  EXPECT_EQ(d.scope, SCOPE_SUBGROUP);
  EXPECT_EQ(d.use, GLSL_CMAT_USE_ACCUMULATOR);
  EXPECT_EQ(describe(half, 65535, 1, 0, &d), "");
  EXPECT_EQ(d.rows, 65535u);
  EXPECT_EQ(d.use, GLSL_CMAT_USE_A);
  EXPECT_EQ(describe(half, 65536, 8, 0, &d), "rows <= UINT16_MAX");
  EXPECT_EQ(describe(half, 8, 65536, 1, &d), "cols <= UINT16_MAX");
  EXPECT_EQ(describe(boolean, 8, 8, 1, &d), "OpTypeCooperativeMatrixKHR Component Type must be a scalar numerical type.");
  EXPECT_EQ(describe(half, 8, 8, 3, &d),
            "OpTypeCooperativeMatrixKHR Use must be MatrixA, MatrixB or MatrixAccumulator, not 3");
}

// Ids of the matrix module.
enum : uint32_t {
  k_void = 1, k_fnv, k_main, k_uint, k_half, k_c16, k_c8, k_scope, k_use0, k_use1, k_use2, k_mA, k_mB, k_mC, k_rarr,
  k_Buf, k_pBuf, k_buf, k_ph, k_u0, k_u1, k_char, k_int, k_mI8, k_mI32,
  k_label = 40, k_p, k_a, k_bm, k_c, k_d, k_len, k_e, k_f, k_g, k_h, k_i8, k_conv, k_convT, k_lenf, k_bound,
};

// A compute shader multiplying and adding 16x16 float16 matrices, touching
// their elements, and converting an int8 matrix. `extract_indices` are the
// indices of the element extract.
std::vector<uint32_t> matrix_module(std::vector<uint32_t> extract_indices = {0})
{
  Words m(k_bound, 0x10600);
  m.op(SpvOpCapability, {SpvCapabilityShader})
      .op(SpvOpCapability, {SpvCapabilityCooperativeMatrixKHR})
      .op(SpvOpCapability, {SpvCapabilityFloat16})
      .op(SpvOpCapability, {SpvCapabilityInt8})
      .op(SpvOpCapability, {SpvCapabilityVulkanMemoryModel})
      .op_str(SpvOpExtension, {}, "SPV_KHR_cooperative_matrix")
      .op(SpvOpMemoryModel, {SpvAddressingModelLogical, SpvMemoryModelVulkan})
      .op_str(SpvOpEntryPoint, {SpvExecutionModelGLCompute, k_main}, "main", {k_buf})
      .op(SpvOpExecutionMode, {k_main, SpvExecutionModeLocalSize, 32, 1, 1})
      .op(SpvOpDecorate, {k_rarr, SpvDecorationArrayStride, 2})
      .op(SpvOpMemberDecorate, {k_Buf, 0, SpvDecorationOffset, 0})
      .op(SpvOpDecorate, {k_Buf, SpvDecorationBlock})
      .op(SpvOpDecorate, {k_buf, SpvDecorationDescriptorSet, 0})
      .op(SpvOpDecorate, {k_buf, SpvDecorationBinding, 0})
      .op(SpvOpDecorate, {k_convT, SpvDecorationCooperativeMatrixTransposeEXT})
      .op(SpvOpTypeVoid, {k_void})
      .op(SpvOpTypeFunction, {k_fnv, k_void})
      .op(SpvOpTypeInt, {k_uint, 32, 0})
      .op(SpvOpTypeFloat, {k_half, 16})
      .op(SpvOpTypeInt, {k_char, 8, 1})
      .op(SpvOpTypeInt, {k_int, 32, 1})
      .op(SpvOpConstant, {k_uint, k_c16, 16})
      .op(SpvOpConstant, {k_uint, k_c8, 8})
      .op(SpvOpConstant, {k_uint, k_scope, SpvScopeSubgroup})
      .op(SpvOpConstant, {k_uint, k_use0, 0})
      .op(SpvOpConstant, {k_uint, k_use1, 1})
      .op(SpvOpConstant, {k_uint, k_use2, 2})
      .op(SpvOpConstant, {k_uint, k_u0, 0})
      .op(SpvOpConstant, {k_uint, k_u1, 1})
      .op(SpvOpTypeCooperativeMatrixKHR, {k_mA, k_half, k_scope, k_c16, k_c16, k_use0})
      .op(SpvOpTypeCooperativeMatrixKHR, {k_mB, k_half, k_scope, k_c16, k_c16, k_use1})
      .op(SpvOpTypeCooperativeMatrixKHR, {k_mC, k_half, k_scope, k_c16, k_c16, k_use2})
      .op(SpvOpTypeCooperativeMatrixKHR, {k_mI8, k_char, k_scope, k_c16, k_c8, k_use2})
      .op(SpvOpTypeCooperativeMatrixKHR, {k_mI32, k_int, k_scope, k_c16, k_c8, k_use2})
      .op(SpvOpTypeRuntimeArray, {k_rarr, k_half})
      .op(SpvOpTypeStruct, {k_Buf, k_rarr})
      .op(SpvOpTypePointer, {k_pBuf, SpvStorageClassStorageBuffer, k_Buf})
      .op(SpvOpTypePointer, {k_ph, SpvStorageClassStorageBuffer, k_half})
      .op(SpvOpVariable, {k_pBuf, k_buf, SpvStorageClassStorageBuffer})
      .op(SpvOpFunction, {k_void, k_main, 0, k_fnv})
      .op(SpvOpLabel, {k_label})
      .op(SpvOpAccessChain, {k_ph, k_p, k_buf, k_u0, k_u0})
      .op(SpvOpCooperativeMatrixLoadKHR, {k_mA, k_a, k_p, k_u0, k_c16})
      .op(SpvOpCooperativeMatrixLoadKHR, {k_mB, k_bm, k_p, k_u1}) // no stride
      .op(SpvOpCooperativeMatrixLoadKHR, {k_mC, k_c, k_p, k_u0, k_c16})
      .op(SpvOpCooperativeMatrixMulAddKHR, {k_mC, k_d, k_a, k_bm, k_c, 0x1f})
      .op(SpvOpCooperativeMatrixLengthKHR, {k_uint, k_len, k_mC});
  std::vector<uint32_t> extract = {k_half, k_e, k_d};
  extract.insert(extract.end(), extract_indices.begin(), extract_indices.end());
  m.op(SpvOpCompositeExtract, extract)
      .op(SpvOpCompositeInsert, {k_mC, k_f, k_e, k_d, 1})
      .op(SpvOpFAdd, {k_mC, k_g, k_f, k_d})
      .op(SpvOpConvertUToF, {k_half, k_lenf, k_len})
      .op(SpvOpMatrixTimesScalar, {k_mC, k_h, k_g, k_lenf})
      .op(SpvOpCooperativeMatrixStoreKHR, {k_p, k_h, k_u0, k_c16})
      .op(SpvOpCooperativeMatrixLoadKHR, {k_mI8, k_i8, k_p, k_u0})
      .op(SpvOpSConvert, {k_mI32, k_conv, k_i8})
      .op(SpvOpSConvert, {k_mI32, k_convT, k_i8})
      .op(SpvOpReturn, {})
      .op(SpvOpFunctionEnd, {});
  return m.w;
}

std::vector<pyr_intrinsic_instr *> all_intrinsics(pyr_shader *s)
{
  std::vector<pyr_intrinsic_instr *> out;
  pyr_foreach_function_impl(impl, s) pyr_foreach_block(block, impl) pyr_foreach_instr(instr, block) if (instr->type ==
                                                                                                       pyr_instr_type_intrinsic)
      out.push_back(pyr_instr_as_intrinsic(instr));
  return out;
}

// The variable a cmat intrinsic writes through its first source.
const char *written(pyr_intrinsic_instr *i)
{
  pyr_deref_instr *d = pyr_src_as_deref(i->src[0]);
  return d && d->deref_type == pyr_deref_type_var && d->var->name ? d->var->name : "";
}

TEST_F(Cooperative, MatrixShader)
{
  Translated t;
  translate(t, matrix_module(), ZUNA_SHADER_COMPUTE);
  ASSERT_NE(t.shader, nullptr) << t.c.all();
  EXPECT_PYR_VALID(t.shader);
  std::vector<pyr_intrinsic_instr *> loads, muladds, binaries, scalars, converts, transposes, barriers;
  pyr_intrinsic_instr *length = nullptr, *extract = nullptr, *insert = nullptr, *store = nullptr;
  for (pyr_intrinsic_instr *i : all_intrinsics(t.shader)) {
    switch (i->intrinsic) {
    case pyr_intrinsic_cmat_load: loads.push_back(i); break;
    case pyr_intrinsic_cmat_muladd: muladds.push_back(i); break;
    case pyr_intrinsic_cmat_binary_op: binaries.push_back(i); break;
    case pyr_intrinsic_cmat_scalar_op: scalars.push_back(i); break;
    case pyr_intrinsic_cmat_convert: converts.push_back(i); break;
    case pyr_intrinsic_cmat_transpose: transposes.push_back(i); break;
    case pyr_intrinsic_barrier: barriers.push_back(i); break;
    case pyr_intrinsic_cmat_length: length = i; break;
    case pyr_intrinsic_cmat_extract: extract = i; break;
    case pyr_intrinsic_cmat_insert: insert = i; break;
    case pyr_intrinsic_cmat_store: store = i; break;
    default: break;
    }
  }
  ASSERT_EQ(loads.size(), 4u) << t.ir();
  // Row-major (layout 0) is the IR's 2, column-major 1; without a stride
  // operand the stride is 0, and no memory operands mean no barrier.
  EXPECT_EQ(loads[0]->const_index[0], 2u);
  EXPECT_EQ(loads[1]->const_index[0], 1u);
  ASSERT_TRUE(pyr_src_is_const(loads[1]->src[2]));
  EXPECT_EQ(pyr_src_as_uint(loads[1]->src[2]), 0u);
  EXPECT_EQ(pyr_src_as_uint(loads[0]->src[2]), 16u);
  EXPECT_STREQ(written(loads[0]), "cmat_bitcast");
  EXPECT_TRUE(barriers.empty());

  ASSERT_EQ(muladds.size(), 1u);
  EXPECT_EQ(muladds[0]->const_index[0], 1u) << "saturate";
  EXPECT_EQ(muladds[0]->const_index[1], 15u) << "signed mask";
  EXPECT_STREQ(written(muladds[0]), "cmat_muladd");
  // The mul-add's sources are the three loaded temporaries.
  for (unsigned s = 1; s <= 3; s++)
    EXPECT_EQ(pyr_src_as_deref(muladds[0]->src[s])->var, pyr_src_as_deref(loads[s - 1]->src[0])->var);

  ASSERT_TRUE(length && extract && insert && store);
  glsl_cmat_description d;
  memcpy(&d, &length->const_index[0], sizeof(d));
  EXPECT_EQ(d.rows, 16u);
  EXPECT_EQ(d.use, GLSL_CMAT_USE_ACCUMULATOR);
  EXPECT_EQ(extract->def.bit_size, 16u);
  EXPECT_EQ(pyr_src_as_uint(extract->src[1]), 0u);
  EXPECT_EQ(pyr_src_as_deref(extract->src[0])->var, pyr_src_as_deref(muladds[0]->src[0])->var);
  EXPECT_STREQ(written(insert), "cmat_insert");
  EXPECT_EQ(pyr_src_as_uint(insert->src[3]), 1u);
  EXPECT_EQ(pyr_src_as_deref(insert->src[2])->var, pyr_src_as_deref(muladds[0]->src[0])->var)
      << "the source matrix is read, not changed";

  ASSERT_EQ(binaries.size(), 1u);
  EXPECT_EQ(binaries[0]->const_index[0], uint32_t(pyr_op_fadd));
  ASSERT_EQ(scalars.size(), 1u);
  EXPECT_EQ(scalars[0]->const_index[0], uint32_t(pyr_op_fmul));
  EXPECT_EQ(pyr_src_as_deref(store->src[1])->var, pyr_src_as_deref(scalars[0]->src[0])->var);

  // int8 to int32: signed mask 9; the transpose decoration makes a transpose.
  ASSERT_EQ(converts.size(), 1u);
  EXPECT_EQ(converts[0]->const_index[1], 9u);
  EXPECT_EQ(converts[0]->const_index[0], 0u);
  ASSERT_EQ(transposes.size(), 1u);
  EXPECT_STREQ(written(transposes[0]), "cmat_convert");
}

TEST_F(Cooperative, Failures)
{
  Translated two;
  translate(two, matrix_module({0, 1}), ZUNA_SHADER_COMPUTE);
  EXPECT_EQ(two.shader, nullptr);
  EXPECT_EQ(two.error(), "num_indices == 1");

  // Every instruction of the body cut short: an orderly failure only.
  const std::vector<uint32_t> words = matrix_module();
  unsigned cuts = 0;
  bool in_body = false;
  for (size_t i = 5; i < words.size(); i += words[i] >> 16) {
    const unsigned op = words[i] & 0xffff, n = words[i] >> 16;
    ASSERT_GT(n, 0u);
    in_body |= op == SpvOpLabel;
    if (!in_body && op != SpvOpTypeCooperativeMatrixKHR)
      continue;
    if (op == SpvOpLabel || op == SpvOpReturn || op == SpvOpFunctionEnd)
      continue;
    for (unsigned k = 1; k < n; k++) {
      std::vector<uint32_t> cut = words;
      cut[i] = (k << 16) | op;
      for (unsigned j = k; j < n; j++)
        cut[i + j] = (1u << 16) | SpvOpNop;
      Translated t;
      translate(t, cut, ZUNA_SHADER_COMPUTE);
      if (!t.shader)
        EXPECT_NE(t.error(), "") << spirv_op_to_string(SpvOp(op)) << " cut to " << k;
      cuts++;
    }
  }
  EXPECT_GT(cuts, 50u);
}

} // namespace
