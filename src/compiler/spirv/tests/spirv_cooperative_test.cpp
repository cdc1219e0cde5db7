// Cooperative matrices: modules from the word builder (the installed
// assembler predates the instructions; numbers from the pinned headers),
// whole translations, and the type's description checked alone.
#include <algorithm>
#include <map>

#include "compiler/pyr/pyr_builder_intrinsics.h"
#include "compiler/pyr/pyr_constant_eval.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/spirv/tests/spirv_test_kit.h"

namespace spirv_cooperative_test {

namespace {

// Follows cooperative matrix and tensor instructions through translation. The module builders
// write SPIR-V word by word with ids from the enums; translate turns the words into a shader, and
// the tests read its intrinsics, matrix calls and the locals holding tensor layouts and views.
// Matrices live in variables, so data flow is checked by comparing the variables behind derefs,
// not defs. describe skips modules and calls the type handler alone, which needs start to have
// run. Two of the builders also feed tests that cut instructions short, where a translation must
// end in an orderly failure.
struct Cooperative : GlslTypes, BodyKit {
  // The description of a matrix type from (component, scope, rows, cols,
  // use), or the failure's message line.
  std::string describe(xlt_type *component, uint64_t rows, uint64_t cols, uint64_t use, glsl_cmat_description *out)
  {
    const uint32_t id = result(nullptr);
    // Scope, rows, columns and use are operands by id, so the numbers become constants first.
    // Head, result id and five operands make the 7 words.
    std::vector<uint32_t> w = {7u << 16 | SpvOpTypeCooperativeMatrixKHR, id, component->id, constant(SpvScopeSubgroup),
                               constant(rows), constant(cols), constant(use)};
    // The type starts as void and the handler fills it in; the checks at the end show that it did.
    xlt_type *t = make_type(b, xlt_base_type_void, nullptr);
    // Messages pile up in c over the whole test, so the search starts after those of former calls.
    const size_t before = c.messages.size();
    try {
      xlt_handle_cooperative_type(b, t, w.data(), unsigned(w.size()));
    } catch (const xlt_failure &) {
    }
    for (size_t i = before; i < c.messages.size(); i++)
      if (c.messages[i].level == XLT_DEBUG_ERROR) {
        const std::string &s = c.messages[i].text;
        // The wanted line stands behind a line break and four spaces, hence + 5. With no further
        // line of that form the second find gives npos and substr runs to the end of the string.
        size_t a = s.find("\n    ") + 5;
        return s.substr(a, s.find("\n    ", a) - a);
      }
    EXPECT_EQ(t->base_type, xlt_base_type_cooperative_matrix);
    EXPECT_EQ(t->array_element, component);
    *out = *glsl_get_cmat_description(t->type);
    // out is written on this path and left alone after a failure.
    return "";
  }
};

TEST_F(Cooperative, TypeDescription)
{
  start(ZUNA_SHADER_COMPUTE);
  xlt_type *half = type(glsl_f16vec_type(1), xlt_base_type_scalar);
  xlt_type *boolean = type(glsl_bvec_type(1), xlt_base_type_scalar);
  glsl_cmat_description d = {};
  EXPECT_FALSE(h.info().uses_cooperative_matrix);
  ASSERT_EQ(describe(half, 16, 8, 2, &d), "");
  EXPECT_TRUE(h.info().uses_cooperative_matrix);
  EXPECT_EQ(d.rows, 16u);
  EXPECT_EQ(d.cols, 8u);
  EXPECT_EQ(d.element_type, GLSL_TYPE_FLOAT16);
  EXPECT_EQ(d.scope, SCOPE_SUBGROUP);
  EXPECT_EQ(d.use, GLSL_CMAT_USE_ACCUMULATOR);
  // 65535 is the largest count a 16-bit field holds, and 65536 below is the first refused.
  EXPECT_EQ(describe(half, 65535, 1, 0, &d), "");
  EXPECT_EQ(d.rows, 65535u);
  EXPECT_EQ(d.use, GLSL_CMAT_USE_A);
  EXPECT_EQ(describe(half, 65536, 8, 0, &d), "rows <= UINT16_MAX");
  EXPECT_EQ(describe(half, 8, 65536, 1, &d), "cols <= UINT16_MAX");
  EXPECT_EQ(describe(boolean, 8, 8, 1, &d), "OpTypeCooperativeMatrixKHR Component Type must be a scalar numerical type.");
  // Uses 0, 1 and 2 are MatrixA, MatrixB and the accumulator, so 3 is the first without a meaning.
  EXPECT_EQ(describe(half, 8, 8, 3, &d),
            "OpTypeCooperativeMatrixKHR Use must be MatrixA, MatrixB or MatrixAccumulator, not 3");
}

// Ids of the matrix module.
enum : uint32_t {
  // The ids up to k_mI32 must stay below 40, where the body's ids begin, or two names would share
  // one id. k_bound has to remain last, as the header's bound must be above every id in use.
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
  // The chain keeps the section order SPIR-V demands: capabilities, extension, memory model, entry
  // point, execution mode, decorations, types with constants, then the function. The body runs the
  // three loaded half matrices through a multiply-add, an element insert, an addition and a
  // scaling into the store, and ends with two conversions of one int8 matrix, the second of them
  // decorated as a transpose.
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
  // Type, result id and matrix come first; the indices follow, so a caller can ask for more than
  // one.
  std::vector<uint32_t> extract = {k_half, k_e, k_d};
  extract.insert(extract.end(), extract_indices.begin(), extract_indices.end());
  // The element read from k_d goes back in at index 1 of a new matrix, k_f, and k_d is used again
  // in the addition, so the insert must leave it as it was.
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
  // Functions, blocks and instructions are walked in their stored order, so the instructions of a
  // straight body come out in the order of the module, which the tests index by.
  pyr_foreach_function_impl(impl, s) pyr_foreach_block(block, impl) pyr_foreach_instr(instr, block) if (instr->type ==
                                                                                                       pyr_instr_type_intrinsic)
      out.push_back(pyr_instr_as_intrinsic(instr));
  return out;
}

// The variable a cmat intrinsic writes through its first source.
const char *written(pyr_intrinsic_instr *i)
{
  pyr_deref_instr *d = pyr_src_as_deref(i->src[0]);
  // An empty string stands for a source that is no variable or has no name, so that a string
  // compare fails instead of reading a null pointer.
  return d && d->deref_type == pyr_deref_type_var && d->var->name ? d->var->name : "";
}

TEST_F(Cooperative, MatrixShader)
{
  Translated t;
  translate(t, matrix_module(), ZUNA_SHADER_COMPUTE);
  ASSERT_NE(t.shader, nullptr) << t.c.all();
  EXPECT_PYR_VALID(t.shader);
  EXPECT_TRUE(t.shader->info.uses_cooperative_matrix);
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
    // From here down a single pointer keeps the last match, which suits the module's one
    // instruction of each kind.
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
  // The operand mask 0x1f is split: bit 16 becomes the saturate flag, and the low four bits, 15,
  // mark signed operands and result.
  EXPECT_EQ(muladds[0]->const_index[0], 1u) << "saturate";
  EXPECT_EQ(muladds[0]->const_index[1], 15u) << "signed mask";
  EXPECT_STREQ(written(muladds[0]), "cmat_muladd");
  // The mul-add's sources are the three loaded temporaries.
  for (unsigned s = 1; s <= 3; s++)
    EXPECT_EQ(pyr_src_as_deref(muladds[0]->src[s])->var, pyr_src_as_deref(loads[s - 1]->src[0])->var);

  ASSERT_TRUE(length && extract && insert && store);
  glsl_cmat_description d;
  // The matrix description is packed into the index words; the copy reads it back without casting
  // pointers.
  memcpy(&d, &length->const_index[0], sizeof(d));
  EXPECT_EQ(d.rows, 16u);
  EXPECT_EQ(d.use, GLSL_CMAT_USE_ACCUMULATOR);
  EXPECT_EQ(extract->def.bit_size, 16u);
  EXPECT_EQ(pyr_src_as_uint(extract->src[1]), 0u);
  EXPECT_EQ(pyr_src_as_deref(extract->src[0])->var, pyr_src_as_deref(muladds[0]->src[0])->var);
  EXPECT_STREQ(written(insert), "cmat_insert");
  // Source 3 is the element index and source 2 the matrix the other elements come from.
  EXPECT_EQ(pyr_src_as_uint(insert->src[3]), 1u);
  EXPECT_EQ(pyr_src_as_deref(insert->src[2])->var, pyr_src_as_deref(muladds[0]->src[0])->var)
      << "the source matrix is read, not changed";

  ASSERT_EQ(binaries.size(), 1u);
  EXPECT_EQ(binaries[0]->const_index[0], uint32_t(pyr_op_fadd));
  ASSERT_EQ(scalars.size(), 1u);
  EXPECT_EQ(scalars[0]->const_index[0], uint32_t(pyr_op_fmul));
  // The end of the chain: the stored matrix is the one the scaling wrote.
  EXPECT_EQ(pyr_src_as_deref(store->src[1])->var, pyr_src_as_deref(scalars[0]->src[0])->var);

  // int8 to int32: signed mask 9; the transpose decoration makes a transpose.
  ASSERT_EQ(converts.size(), 1u);
  // 9 = 8 + 1, the bits for a signed result and a signed source.
  EXPECT_EQ(converts[0]->const_index[1], 9u);
  EXPECT_EQ(converts[0]->const_index[0], 0u);
  // Of the two SConvert instructions the decorated one comes out here and not among the converts.
  ASSERT_EQ(transposes.size(), 1u);
  EXPECT_STREQ(written(transposes[0]), "cmat_convert");
}

TEST_F(Cooperative, Failures)
{
  Translated two;
  // An element of a cooperative matrix is addressed by one number, so a pair of indices is
  // refused.
  translate(two, matrix_module({0, 1}), ZUNA_SHADER_COMPUTE);
  EXPECT_EQ(two.shader, nullptr);
  EXPECT_EQ(two.error(), "num_indices == 1");

  // Every matrix type and body instruction cut short: an orderly failure only.
  bool in_body = false;
  auto translate_compute = [](Translated &t, const std::vector<uint32_t> &cut) {
    translate(t, cut, ZUNA_SHADER_COMPUTE);
  };
  const unsigned cuts = cut_instructions(
      matrix_module(),
      [&](unsigned op) {
        // Turns on at the first label and stays on, so the cuts cover the body as well as the
        // matrix types. This relies on the filter being called in module order.
        in_body |= op == SpvOpLabel;
        return (in_body || op == SpvOpTypeCooperativeMatrixKHR) && op != SpvOpLabel && op != SpvOpReturn &&
               op != SpvOpFunctionEnd;
      },
      translate_compute);
  // A lower bound, so that a filter which matches nothing cannot pass unnoticed.
  EXPECT_GT(cuts, 50u);
}

// Ids of the tensor module.
enum : uint32_t {
  // t_c0 to t_c64 must stay consecutive and in this order, since tensor_module numbers its
  // constants as t_c0 + i.
  t_void = 1, t_fnv, t_main, t_uint, t_half, t_c0, t_c1, t_c2, t_c3, t_c4, t_c8, t_c16, t_c32, t_c64, t_scope, t_mC,
  t_lay2, t_lay1, t_view3, t_rarr, t_Buf, t_pBuf, t_buf, t_ph, t_fnh, t_dec, t_hk,
  t_label = 40, t_p, t_L0, t_L1, t_L2, t_L3, t_V0, t_V1, t_M1, t_M2, t_obj, t_t0, t_t1, t_t2, t_t3, t_t4,
  t_dlabel, t_bound,
};

// Builds layouts step by step, each instruction taking the previous result: t_L0 is new, t_L1 has
// a block size, t_L2 dimensions and t_L3 a slice. t_M2 is a layout with one dimension, t_V1 a
// view. Five loads and two stores then use them with different operand masks: 0 adds nothing, 1 a
// view, and 3 a view and, for loads, a decode function.
std::vector<uint32_t> tensor_module()
{
  Words m(t_bound, 0x10600);
  m.op(SpvOpCapability, {SpvCapabilityShader})
      .op(SpvOpCapability, {SpvCapabilityCooperativeMatrixKHR})
      .op(SpvOpCapability, {SpvCapabilityFloat16})
      .op(SpvOpCapability, {SpvCapabilityVulkanMemoryModel})
      .op(SpvOpCapability, {SpvCapabilityTensorAddressingNV})
      .op(SpvOpCapability, {SpvCapabilityCooperativeMatrixTensorAddressingNV})
      .op_str(SpvOpExtension, {}, "SPV_KHR_cooperative_matrix")
      .op_str(SpvOpExtension, {}, "SPV_NV_tensor_addressing")
      .op_str(SpvOpExtension, {}, "SPV_NV_cooperative_matrix2")
      .op(SpvOpMemoryModel, {SpvAddressingModelLogical, SpvMemoryModelVulkan})
      .op_str(SpvOpEntryPoint, {SpvExecutionModelGLCompute, t_main}, "main", {t_buf})
      .op(SpvOpExecutionMode, {t_main, SpvExecutionModeLocalSize, 32, 1, 1})
      .op(SpvOpDecorate, {t_rarr, SpvDecorationArrayStride, 2})
      .op(SpvOpMemberDecorate, {t_Buf, 0, SpvDecorationOffset, 0})
      .op(SpvOpDecorate, {t_Buf, SpvDecorationBlock})
      .op(SpvOpDecorate, {t_buf, SpvDecorationDescriptorSet, 0})
      .op(SpvOpDecorate, {t_buf, SpvDecorationBinding, 0})
      .op(SpvOpTypeVoid, {t_void})
      .op(SpvOpTypeFunction, {t_fnv, t_void})
      .op(SpvOpTypeInt, {t_uint, 32, 0})
      .op(SpvOpTypeFloat, {t_half, 16})
      .op(SpvOpTypeFunction, {t_fnh, t_half});
  // Parallel to the ids from t_c0 on, so the name tells the value: index 5 is t_c8 and holds 8.
  const uint32_t values[] = {0, 1, 2, 3, 4, 8, 16, 32, 64};
  for (uint32_t i = 0; i < 9; i++)
    m.op(SpvOpConstant, {t_uint, t_c0 + i, values[i]});
  // The view type asks for three dimensions, says that it has them, and permutes them as 2, 0, 1.
  // The decode function comes after main, so the load with mask 3 refers to an id that is defined
  // later.
  m.op(SpvOpConstant, {t_uint, t_scope, SpvScopeSubgroup})
      .op(SpvOpConstant, {t_half, t_hk, 0x3c00})
      .op(SpvOpTypeCooperativeMatrixKHR, {t_mC, t_half, t_scope, t_c16, t_c16, t_c2})
      .op(SpvOpTypeTensorLayoutNV, {t_lay2, t_c2, t_c1}) // clamp mode 1
      .op(SpvOpTypeTensorLayoutNV, {t_lay1, t_c1, t_c0})
      .op(SpvOpTypeTensorViewNV, {t_view3, t_c3, t_c1, t_c2, t_c0, t_c1})
      .op(SpvOpTypeRuntimeArray, {t_rarr, t_half})
      .op(SpvOpTypeStruct, {t_Buf, t_rarr})
      .op(SpvOpTypePointer, {t_pBuf, SpvStorageClassStorageBuffer, t_Buf})
      .op(SpvOpTypePointer, {t_ph, SpvStorageClassStorageBuffer, t_half})
      .op(SpvOpVariable, {t_pBuf, t_buf, SpvStorageClassStorageBuffer})
      .op(SpvOpFunction, {t_void, t_main, 0, t_fnv})
      .op(SpvOpLabel, {t_label})
      .op(SpvOpAccessChain, {t_ph, t_p, t_buf, t_c0, t_c0})
      .op(SpvOpCreateTensorLayoutNV, {t_lay2, t_L0})
      .op(SpvOpTensorLayoutSetBlockSizeNV, {t_lay2, t_L1, t_L0, t_c1, t_c4})
      .op(SpvOpTensorLayoutSetDimensionNV, {t_lay2, t_L2, t_L1, t_c64, t_c32})
      .op(SpvOpTensorLayoutSliceNV, {t_lay2, t_L3, t_L2, t_c8, t_c16, t_c0, t_c32})
      .op(SpvOpCreateTensorViewNV, {t_view3, t_V0})
      .op(SpvOpTensorViewSetDimensionNV, {t_view3, t_V1, t_V0, t_c4, t_c8, t_c16})
      .op(SpvOpCreateTensorLayoutNV, {t_lay1, t_M1})
      .op(SpvOpTensorLayoutSetDimensionNV, {t_lay1, t_M2, t_M1, t_c64})
      .op(SpvOpCooperativeMatrixLoadKHR, {t_mC, t_obj, t_p, t_c0, t_c16})
      .op(SpvOpCooperativeMatrixLoadTensorNV, {t_mC, t_t0, t_p, t_obj, t_L0, 0, 0})
      .op(SpvOpCooperativeMatrixLoadTensorNV, {t_mC, t_t1, t_p, t_obj, t_L2, 0, 0})
      .op(SpvOpCooperativeMatrixLoadTensorNV, {t_mC, t_t2, t_p, t_obj, t_L3, 0, 1, t_V1})
      .op(SpvOpCooperativeMatrixLoadTensorNV, {t_mC, t_t3, t_p, t_obj, t_M2, 0, 0})
      .op(SpvOpCooperativeMatrixLoadTensorNV, {t_mC, t_t4, t_p, t_obj, t_L2, 0, 3, t_V1, t_dec})
      .op(SpvOpCooperativeMatrixStoreTensorNV, {t_p, t_t0, t_L2, 0, 3, t_V1})
      .op(SpvOpCooperativeMatrixStoreTensorNV, {t_p, t_t1, t_L2, 0, 1, t_V1})
      .op(SpvOpReturn, {})
      .op(SpvOpFunctionEnd, {})
      .op(SpvOpFunction, {t_half, t_dec, 0, t_fnh})
      .op(SpvOpLabel, {t_dlabel})
      .op(SpvOpReturnValue, {t_hk})
      .op(SpvOpFunctionEnd, {});
  return m.w;
}

// Member index to the folded constant components, per stored local.
using Members = std::map<unsigned, std::vector<uint32_t>>;

TEST_F(Cooperative, TensorLayoutsAndViews)
{
  Translated t;
  translate(t, tensor_module(), ZUNA_SHADER_COMPUTE);
  ASSERT_NE(t.shader, nullptr) << t.c.all();
  EXPECT_PYR_VALID(t.shader);
  // Members that are worked out from others, such as strides, become plain constants here; the
  // walk below asserts that each stored member is one.
  pyr_opt_constant_folding(t.shader);
  pyr_function_impl *main_impl = nullptr;
  // The decode function has a body too, so the entry point is picked out by its flag.
  pyr_foreach_function(f, t.shader) if (f->is_entrypoint) main_impl = f->impl;
  ASSERT_NE(main_impl, nullptr);

  // The layout and view locals in order, each with its members' values.
  std::vector<std::pair<std::string, Members>> locals;
  std::vector<pyr_cmat_call_instr *> calls;
  // The variable of the previous member store; a store to another one opens a new entry, so the
  // stores of one local must follow each other.
  pyr_variable *last = nullptr;
  pyr_foreach_block(block, main_impl) pyr_foreach_instr(instr, block)
  {
    if (instr->type == pyr_instr_type_cmat_call) {
      calls.push_back(pyr_instr_as_cmat_call(instr));
      continue;
    }
    if (instr->type != pyr_instr_type_intrinsic || pyr_instr_as_intrinsic(instr)->intrinsic != pyr_intrinsic_store_deref)
      continue;
    pyr_intrinsic_instr *st = pyr_instr_as_intrinsic(instr);
    pyr_deref_instr *d = pyr_src_as_deref(st->src[0]);
    if (!d || d->deref_type != pyr_deref_type_struct)
      continue;
    pyr_deref_instr *root = pyr_deref_instr_parent(d);
    if (root->var != last) {
      locals.push_back({root->var->name, {}});
      last = root->var;
    }
    ASSERT_EQ(pyr_def_instr(st->src[1].def)->type, pyr_instr_type_load_const) << t.ir();
    pyr_load_const_instr *lc = pyr_instr_as_load_const(pyr_def_instr(st->src[1].def));
    std::vector<uint32_t> comps;
    for (unsigned i = 0; i < lc->def.num_components; i++)
      comps.push_back(lc->value[i].u32);
    locals.back().second[d->strct.index] = comps;
  }
  ASSERT_GE(locals.size(), 5u) << t.ir();
  // A new layout has block size 1 in both dimensions and zeros elsewhere.
  const Members created = {{0, {1, 1}}, {1, {0, 0}}, {2, {0, 0}}, {3, {0, 0}}, {4, {0, 0}}, {5, {0}}};
  EXPECT_EQ(locals[0], std::make_pair(std::string("store_layout_tmp"), created));
  // Member 2 holds the strides, counted in blocks: 1 for the last dimension and 32 / 4 = 8 for the
  // first. Setting the dimensions also sets the span in member 4 to the full 64 by 32.
  const Members dimensioned = {{0, {1, 4}}, {1, {64, 32}}, {2, {8, 1}}, {3, {0, 0}}, {4, {64, 32}}, {5, {0}}};
  EXPECT_EQ(locals[1].second, dimensioned);
  // The view is stored before the layout of its load.
  const Members view = {{0, {4, 8, 16}}, {1, {128, 16, 1}}, {2, {0}}, {3, {0xffffffff}}, {4, {0}}, {5, {0xffffffff}}};
  // The view's strides follow from its dimensions: 8 * 16 = 128, then 16, then 1.
  EXPECT_EQ(locals[2], std::make_pair(std::string("store_view_tmp"), view));
  // The slice operands come in pairs of offset and span per dimension: (8, 16) and (0, 32).
  // Offsets land in member 3 and spans in member 4, while the dimensions and strides keep their
  // old values.
  const Members sliced = {{0, {1, 4}}, {1, {64, 32}}, {2, {8, 1}}, {3, {8, 0}}, {4, {16, 32}}, {5, {0}}};
  EXPECT_EQ(locals[3].second, sliced);
  const Members one = {{0, {1}}, {1, {64}}, {2, {1}}, {3, {0}}, {4, {64}}, {5, {0}}};
  EXPECT_EQ(locals[4].second, one);

  ASSERT_EQ(calls.size(), 7u);
  auto desc = [](pyr_cmat_call_instr *c) {
    xlt_tensor_call_desc d;
    memcpy(&d, c->const_index, sizeof(d));
    return d;
  };
  auto is_undef = [](pyr_src s) { return pyr_def_instr(s.def)->type == pyr_instr_type_undef; };
  // Load with mask 0: an undef view, zero view fields, the clamp mode kept.
  xlt_tensor_call_desc d0 = desc(calls[0]);
  // Kind 4 is a tensor load and 5, further down, a tensor store.
  EXPECT_EQ(calls[0]->kind, 4u);
  EXPECT_EQ(calls[0]->callee, nullptr);
  // Parameter 3 carries the view and is filled even without one, which keeps the places of the
  // parameters fixed.
  EXPECT_TRUE(is_undef(calls[0]->params[3]));
  EXPECT_EQ(d0.view_present, 0u);
  EXPECT_EQ(d0.permutation[0] | d0.permutation[1] | d0.permutation[2], 0);
  // The clamp mode comes from the layout's type, not from the view, so it is set without one.
  EXPECT_EQ(d0.clamp_mode, 1u);
  EXPECT_EQ(d0.cmat.rows, 16u);
  EXPECT_EQ(d0.cmat.use, GLSL_CMAT_USE_ACCUMULATOR);
  // Load with a view: its flags and permutation.
  xlt_tensor_call_desc d2 = desc(calls[2]);
  EXPECT_EQ(d2.view_present, 1u);
  EXPECT_EQ(d2.view_has_dims, 1u);
  // Five slots with the view's 2, 0, 1 in front; the two beyond its three dimensions stay zero.
  EXPECT_EQ(std::vector<uint8_t>(d2.permutation, d2.permutation + 5), (std::vector<uint8_t>{2, 0, 1, 0, 0}));
  EXPECT_FALSE(is_undef(calls[2]->params[3]));
  // Mask 3: the decode function is the callee.
  ASSERT_NE(calls[4]->callee, nullptr);
  EXPECT_TRUE(calls[4]->callee->is_cmat_call);
  EXPECT_EQ(desc(calls[4]).view_present, 1u);
  // A store with mask 3 ignores the view; with mask 1 it takes it.
  EXPECT_EQ(calls[5]->kind, 5u);
  EXPECT_TRUE(is_undef(calls[5]->params[3]));
  EXPECT_EQ(desc(calls[5]).view_present, 0u);
  EXPECT_EQ(desc(calls[5]).clamp_mode, 1u);
  EXPECT_FALSE(is_undef(calls[6]->params[3]));
  EXPECT_EQ(desc(calls[6]).view_present, 1u);
}

TEST_F(Cooperative, TensorFailures)
{
  // Six dimensions do not fit the permutation.
  std::vector<uint32_t> words = tensor_module();
  // Instructions start after the five header words, and the high half of a first word gives the
  // step to the next one. Word i + 2 of the view type is its dimension operand; it is pointed at
  // the constant 8 in place of 3.
  for (size_t i = 5; i < words.size(); i += words[i] >> 16)
    if ((words[i] & 0xffff) == SpvOpTypeTensorViewNV)
      words[i + 2] = t_c8;
  Translated six;
  translate(six, words, ZUNA_SHADER_COMPUTE);
  EXPECT_EQ(six.shader, nullptr);
  EXPECT_EQ(six.error(), "SpvOpTypeTensorViewNV has 8 dimensions, takes 1 to 5");

  // Every tensor instruction cut short: an orderly failure only.
  const unsigned cuts = cut_instructions(
      tensor_module(),
      [](unsigned op) { return op >= SpvOpCooperativeMatrixLoadTensorNV && op <= SpvOpTensorLayoutSetBlockSizeNV; },
      [](Translated &t, const std::vector<uint32_t> &cut) { translate(t, cut, ZUNA_SHADER_COMPUTE); });
  EXPECT_GT(cuts, 40u);
}

// Ids of the module of matrix values: constants, construction, undefs,
// variables with element access, and parameters.
enum : uint32_t {
  // As in the other modules, ids ahead of f_label must stay below its number, 30, and f_bound must
  // stay last.
  f_void = 1, f_fnv, f_main, f_uint, f_half, f_c16, f_scope, f_use2, f_mC, f_hk, f_cm, f_pm, f_pfh, f_u1, f_fnm,
  f_callee, f_undef, f_fnhh, f_fnpe, f_comb, f_each,
  f_label = 30, f_var, f_one, f_built, f_sum, f_loaded, f_pe, f_el, f_call, f_param, f_clabel, f_pl, f_red, f_per,
  f_ca, f_cb, f_cl, f_pr, f_pc, f_px, f_pk, f_pl2, f_bound,
};

// Passes a matrix through several forms: a composite constant and a construction from one scalar,
// their sum stored in a variable, the load, a call by value, a reduction and a per-element
// operation. The access chain into f_var points at one element, which is read and written back.
// f_comb takes two elements and returns the first; f_each takes a row, a column, the element and
// one extra operand, and returns the element.
std::vector<uint32_t> matrix_forms_module()
{
  Words m(f_bound, 0x10600);
  m.op(SpvOpCapability, {SpvCapabilityShader})
      .op(SpvOpCapability, {SpvCapabilityCooperativeMatrixKHR})
      .op(SpvOpCapability, {SpvCapabilityFloat16})
      .op(SpvOpCapability, {SpvCapabilityVulkanMemoryModel})
      .op_str(SpvOpExtension, {}, "SPV_KHR_cooperative_matrix")
      .op(SpvOpMemoryModel, {SpvAddressingModelLogical, SpvMemoryModelVulkan})
      .op_str(SpvOpEntryPoint, {SpvExecutionModelGLCompute, f_main}, "main", {})
      .op(SpvOpExecutionMode, {f_main, SpvExecutionModeLocalSize, 32, 1, 1})
      .op(SpvOpTypeVoid, {f_void})
      .op(SpvOpTypeFunction, {f_fnv, f_void})
      .op(SpvOpTypeInt, {f_uint, 32, 0})
      .op(SpvOpTypeFloat, {f_half, 16})
      .op(SpvOpConstant, {f_uint, f_c16, 16})
      .op(SpvOpConstant, {f_uint, f_scope, SpvScopeSubgroup})
      .op(SpvOpConstant, {f_uint, f_use2, 2})
      .op(SpvOpConstant, {f_uint, f_u1, 1})
      .op(SpvOpConstant, {f_half, f_hk, 0x3c00})
      .op(SpvOpTypeCooperativeMatrixKHR, {f_mC, f_half, f_scope, f_c16, f_c16, f_use2})
      .op(SpvOpConstantComposite, {f_mC, f_cm, f_hk})
      .op(SpvOpTypePointer, {f_pm, SpvStorageClassFunction, f_mC})
      .op(SpvOpTypePointer, {f_pfh, SpvStorageClassFunction, f_half})
      .op(SpvOpTypeFunction, {f_fnm, f_void, f_mC})
      .op(SpvOpTypeFunction, {f_fnhh, f_half, f_half, f_half})
      .op(SpvOpTypeFunction, {f_fnpe, f_half, f_uint, f_uint, f_half, f_half})
      .op(SpvOpUndef, {f_mC, f_undef})
      .op(SpvOpFunction, {f_void, f_main, 0, f_fnv})
      .op(SpvOpLabel, {f_label})
      .op(SpvOpVariable, {f_pm, f_var, SpvStorageClassFunction})
      .op(SpvOpCompositeConstruct, {f_mC, f_built, f_hk})
      .op(SpvOpFAdd, {f_mC, f_sum, f_cm, f_built})
      .op(SpvOpStore, {f_var, f_sum})
      .op(SpvOpLoad, {f_mC, f_loaded, f_var})
      .op(SpvOpAccessChain, {f_pfh, f_pe, f_var, f_u1})
      .op(SpvOpLoad, {f_half, f_el, f_pe})
      .op(SpvOpStore, {f_pe, f_el})
      .op(SpvOpFunctionCall, {f_void, f_call, f_callee, f_loaded})
      .op(SpvOpCooperativeMatrixReduceEXT, {f_mC, f_red, f_loaded, 0x3, f_comb})
      .op(SpvOpCooperativeMatrixPerElementOpEXT, {f_mC, f_per, f_red, f_each, f_hk})
      .op(SpvOpStore, {f_var, f_per})
      .op(SpvOpStore, {f_var, f_undef})
      .op(SpvOpReturn, {})
      .op(SpvOpFunctionEnd, {})
      .op(SpvOpFunction, {f_void, f_callee, 0, f_fnm})
      .op(SpvOpFunctionParameter, {f_mC, f_param})
      .op(SpvOpLabel, {f_clabel})
      .op(SpvOpVariable, {f_pm, f_pl, SpvStorageClassFunction})
      .op(SpvOpStore, {f_pl, f_param})
      .op(SpvOpReturn, {})
      .op(SpvOpFunctionEnd, {})
      .op(SpvOpFunction, {f_half, f_comb, 0, f_fnhh})
      .op(SpvOpFunctionParameter, {f_half, f_ca})
      .op(SpvOpFunctionParameter, {f_half, f_cb})
      .op(SpvOpLabel, {f_cl})
      .op(SpvOpReturnValue, {f_ca})
      .op(SpvOpFunctionEnd, {})
      .op(SpvOpFunction, {f_half, f_each, 0, f_fnpe})
      .op(SpvOpFunctionParameter, {f_uint, f_pr})
      .op(SpvOpFunctionParameter, {f_uint, f_pc})
      .op(SpvOpFunctionParameter, {f_half, f_px})
      .op(SpvOpFunctionParameter, {f_half, f_pk})
      .op(SpvOpLabel, {f_pl2})
      .op(SpvOpReturnValue, {f_px})
      .op(SpvOpFunctionEnd, {});
  return m.w;
}

TEST_F(Cooperative, MatrixValues)
{
  Translated t;
  translate(t, matrix_forms_module(), ZUNA_SHADER_COMPUTE);
  ASSERT_NE(t.shader, nullptr) << t.c.all();
  EXPECT_PYR_VALID(t.shader);
  // Grouping keeps the walking order within an opcode. An opcode that does not occur yields an
  // empty list, so the size checks below fail in the ordinary way.
  std::map<pyr_intrinsic_op, std::vector<pyr_intrinsic_instr *>> by_op;
  for (pyr_intrinsic_instr *i : all_intrinsics(t.shader))
    by_op[pyr_intrinsic_op(i->intrinsic)].push_back(i);
  // The constant and the construction fill a matrix with one value.
  ASSERT_EQ(by_op[pyr_intrinsic_cmat_construct].size(), 2u) << t.ir();
  std::vector<std::string> constructed;
  for (pyr_intrinsic_instr *i : by_op[pyr_intrinsic_cmat_construct]) {
    constructed.push_back(written(i));
    ASSERT_TRUE(pyr_src_is_const(i->src[1]));
    EXPECT_EQ(pyr_src_as_uint(i->src[1]), 0x3c00u);
  }
  std::sort(constructed.begin(), constructed.end());
  EXPECT_EQ(constructed, (std::vector<std::string>{"cmat_constant", "cmat_construct"}));
  // One element read and written through the variable.
  ASSERT_EQ(by_op[pyr_intrinsic_cmat_extract].size(), 1u);
  ASSERT_EQ(by_op[pyr_intrinsic_cmat_insert].size(), 1u);
  // Writing through the element pointer becomes an insert at the index of the access chain, 1.
  EXPECT_EQ(pyr_src_as_uint(by_op[pyr_intrinsic_cmat_insert][0]->src[3]), 1u);
  // The element read goes to the variable itself, with the access chain's index carried by the
  // extract instead of a deref.
  EXPECT_EQ(pyr_src_as_deref(by_op[pyr_intrinsic_cmat_extract][0]->src[0])->deref_type, pyr_deref_type_var);
  // Whole-matrix loads and stores copy; the callee copies its parameter.
  std::vector<std::string> copies;
  for (pyr_intrinsic_instr *i : by_op[pyr_intrinsic_cmat_copy])
    copies.push_back(written(i));
  std::sort(copies.begin(), copies.end());
  EXPECT_EQ(std::count(copies.begin(), copies.end(), "cmat_ssa"), 1) << t.ir();
  EXPECT_EQ(std::count(copies.begin(), copies.end(), "cmat_param_by_value"), 1);
  // The two counts above are exact, while the total has a lower bound, so a further copy does not
  // fail the test.
  EXPECT_GE(copies.size(), 5u) << "stores of the sum, the element, the undef and the parameter";

  // Reductions and per-element operations call their functions, marked to
  // stay as matrix callees.
  std::vector<pyr_cmat_call_instr *> calls;
  pyr_foreach_function_impl(impl, t.shader) pyr_foreach_block(block, impl) pyr_foreach_instr(instr, block) if (
      instr->type == pyr_instr_type_cmat_call) calls.push_back(pyr_instr_as_cmat_call(instr));
  ASSERT_EQ(calls.size(), 2u) << t.ir();
  // Kind 0 is the reduction and kind 3 the per-element operation.
  EXPECT_EQ(calls[0]->kind, 0u);
  EXPECT_EQ(calls[0]->const_index[0], 3u) << "the reduce mask";
  // The destination and the matrix to reduce; the combining function is the callee, not a
  // parameter.
  EXPECT_EQ(calls[0]->num_params, 2u);
  EXPECT_STREQ(pyr_src_as_deref(calls[0]->params[0])->var->name, "cmat_reduce_nv");
  EXPECT_EQ(calls[1]->kind, 3u);
  // Destination, row, column, source matrix and the extra operand f_hk.
  ASSERT_EQ(calls[1]->num_params, 5u);
  EXPECT_STREQ(pyr_src_as_deref(calls[1]->params[0])->var->name, "cmat_per_element_nv");
  // Row and column are passed as 0; these hold the places of the callee's first two parameters.
  EXPECT_EQ(pyr_src_as_uint(calls[1]->params[1]), 0u);
  EXPECT_EQ(pyr_src_as_uint(calls[1]->params[2]), 0u);
  // The per-element operation reads what the reduction wrote.
  EXPECT_EQ(pyr_src_as_deref(calls[1]->params[3])->var, pyr_src_as_deref(calls[0]->params[0])->var);
  EXPECT_EQ(pyr_src_as_uint(calls[1]->params[4]), 0x3c00u);
  for (pyr_cmat_call_instr *c : calls)
    EXPECT_TRUE(c->callee && c->callee->is_cmat_call);
}

} // namespace

} // namespace spirv_cooperative_test
