// Value-level instructions: arithmetic, comparisons, conversions, the
// GLSL.std.450 set, subgroup operations and pointer queries. Numeric cases
// are spirv-as compute modules with constant operands, folded by the IR's
// constant folding and run by the interpreter; structural cases look at the
// IR the translation builds.
#include <math.h>

#include <algorithm>
#include <map>

#include "compiler/pyr/pyr_constant_eval.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/spirv/tests/spirv_test_kit.h"
#include "util/half_float.h"

namespace spirv_alu_test {

namespace {

// A compute module whose body stores uint ids into Out.v[0..]; `decls` adds
// types and constants, `body` computes the ids listed in `stores`.
std::string compute_module(const std::string &decls, const std::string &body, const std::vector<std::string> &stores,
                           const std::string &caps = "", const std::string &modes = "")
{
  // Sections follow the order SPIR-V demands: capabilities, extensions, imports, memory model,
  // entry point, execution modes, then decorations. `caps` may therefore end with OpExtension
  // lines, and `modes` holds whole OpExecutionMode lines; both must end in a newline because they
  // are spliced in as they are.
  std::string s = "OpCapability Shader\nOpCapability Float16\nOpCapability Int64\nOpCapability Int8\n" + caps +
                  "%glsl = OpExtInstImport \"GLSL.std.450\"\nOpMemoryModel Logical GLSL450\n"
                  "OpEntryPoint GLCompute %main \"main\" %out\nOpExecutionMode %main LocalSize 1 1 1\n" +
                  modes +
                  "OpDecorate %arr ArrayStride 4\nOpMemberDecorate %Out 0 Offset 0\nOpDecorate %Out Block\n"
                  "OpDecorate %out DescriptorSet 0\nOpDecorate %out Binding 0\n";
  // Decorations come first in decls, one line each starting with OpDecorate.
  std::string types;
  // The decorations join `s` while it is still in the annotation section, and the other lines wait
  // in `types` until the built-in types exist. getline strips the line ends, so each is put back
  // and `decls` needs no trailing newline.
  std::stringstream ds(decls);
  for (std::string line; std::getline(ds, line);)
    (line.rfind("OpDecorate", 0) == 0 || line.rfind("OpMemberDecorate", 0) == 0 ? s : types) += line + "\n";
  // These ids come before the caller's declarations, which may use them freely but must not
  // declare them again. SPIR-V forbids a second declaration of the same scalar type, so a test
  // needing another width adds only that one.
  s += "%void = OpTypeVoid\n%fn = OpTypeFunction %void\n%uint = OpTypeInt 32 0\n%int = OpTypeInt 32 1\n"
       "%float = OpTypeFloat 32\n%half = OpTypeFloat 16\n%bool = OpTypeBool\n%long = OpTypeInt 64 1\n"
       "%ulong = OpTypeInt 64 0\n%arr = OpTypeRuntimeArray %uint\n%Out = OpTypeStruct %arr\n"
       "%pOut = OpTypePointer StorageBuffer %Out\n%pu = OpTypePointer StorageBuffer %uint\n"
       "%out = OpVariable %pOut StorageBuffer\n%pf = OpTypePointer Function %float\n"
       "%u0 = OpConstant %uint 0\n%u1 = OpConstant %uint 1\n%f0 = OpConstant %float 0\n%f1 = OpConstant %float 1\n";
  // Each store gets its own index constant: three stores give %c0, %c1 and %c2 with the values 0,
  // 1 and 2.
  for (size_t i = 0; i < stores.size(); i++)
    s += "%c" + std::to_string(i) + " = OpConstant %uint " + std::to_string(i) + "\n";
  // The caller's types come after the built-in ones because a SPIR-V type or constant must be
  // declared before another declaration uses it.
  s += types;
  // The body continues the entry block right after %fv, a scratch float that Modf can write
  // through. SPIR-V wants a function's variables at the start of its first block, so a body with
  // variables of its own must begin with them.
  s += "%main = OpFunction %void None %fn\n%entry = OpLabel\n%fv = OpVariable %pf Function\n" + body;
  // The stores go into the same block as the body, so `body` must not end that block. Each id has
  // to be a uint, since the destination is a pointer to uint; tests bitcast or convert other types
  // first.
  for (size_t i = 0; i < stores.size(); i++) {
    const std::string p = "%p" + std::to_string(i);
    // The first index, %u0, selects the only member of Out and the second selects the array
    // element, so stores[5] lands in Out.v[5].
    s += p + " = OpAccessChain %pu %out %u0 %c" + std::to_string(i) + "\nOpStore " + p + " " + stores[i] + "\n";
  }
  return s + "OpReturn\nOpFunctionEnd\n";
}

// Translates, folds constants and runs the module; returns Out.v.
std::vector<uint32_t> run_folded(const std::string &text, size_t n, Translated &t)
{
  // A non-void function cannot use gtest's ASSERT macros, so failures here are recorded with
  // EXPECT. The caller's own check of the result size is what stops the test.
  std::vector<uint32_t> words = assemble(text);
  EXPECT_FALSE(words.empty()) << text;
  translate(t, words, ZUNA_SHADER_COMPUTE);
  EXPECT_NE(t.shader, nullptr) << t.error() << "\n" << text;
  // The empty vector makes the caller's size assertion fail instead of letting it index words that
  // were not produced.
  if (!t.shader)
    return {};
  EXPECT_PYR_VALID(t.shader);
  // Operands are constants, so this pass works out most of the arithmetic and the interpreter then
  // carries out the stores. The shader is validated before and after, which tells a bad
  // translation from a bad fold.
  pyr_opt_constant_folding(t.shader);
  EXPECT_PYR_VALID(t.shader);
  pyr_interp_memory mem;
  // The binding matches the Binding 0 decoration in compute_module. `n` must cover every stored
  // id, and the words start as zero, so an expected zero alone does not prove that its store ran.
  pyr_interp_buffer buf;
  buf.binding = 0;
  buf.data.assign(n * 4, 0);
  mem.buffers.push_back(buf);
  pyr_interp_config config;
  pyr_interp_result r = pyr_interp_run(t.shader, config, mem);
  EXPECT_TRUE(r.ok()) << r.message << "\n" << t.ir();
  // The result is read from `mem`, because push_back copied `buf` and the local one still holds
  // its zeros.
  return bytes_words(mem.buffers[0].data);
}

// Comparing bits instead of floats tells -0.0 (0x80000000) from 0.0 and makes infinities exact; as
// floats the two zeros would compare equal.
uint32_t fbits(float f)
{
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}
// The inverse of fbits, for results that are checked with a tolerance or for being NaN.
float bitsf(uint32_t u)
{
  float f;
  memcpy(&f, &u, 4);
  return f;
}

struct Alu : GlslTypes {};

// The Parts' numeric edge cases, each stored as the bits of a float (or a
// 0/1 from a bool).
std::string numeric_module()
{
  // The hex forms encode special values: at 32 bits an exponent of 128 is past the finite range,
  // so 0x1p+128 is infinity and 0x1.8p+128 a NaN. At 16 bits 0x1p+16 is infinity and 65504 the
  // largest finite value. %e40 is 2^40, whose low 32 bits are all zero.
  const std::string decls = R"(%fm25 = OpConstant %float -2.5
%finf = OpConstant %float 0x1p+128
%fnz = OpConstant %float -0x0p+0
%f20 = OpConstant %float 20
%fnan = OpConstant %float 0x1.8p+128
%h20 = OpConstant %half 20
%hinf = OpConstant %half 0x1p+16
%hmax = OpConstant %half 65504
%e40 = OpConstant %long 1099511627776
%f3 = OpConstant %float 3
%f5 = OpConstant %float 5
%f2 = OpConstant %float 2
%f7 = OpConstant %float 7
%v2 = OpTypeVector %float 2
%m2 = OpTypeMatrix %v2 2
%col0 = OpConstantComposite %v2 %f3 %f5
%col1 = OpConstantComposite %v2 %f2 %f7
%mat = OpConstantComposite %m2 %col0 %col1)";
  // Modf returns the fraction and writes the whole part through %fv. The three calls share that
  // variable, so each load has to come before the next call overwrites it.
  const std::string body = R"(%modf = OpExtInst %float %glsl Modf %fm25 %fv
%whole = OpLoad %float %fv
%r0 = OpBitcast %uint %modf
%r1 = OpBitcast %uint %whole
%mi = OpExtInst %float %glsl Modf %finf %fv
%wi = OpLoad %float %fv
%r2 = OpBitcast %uint %mi
%r3 = OpBitcast %uint %wi
%mz = OpExtInst %float %glsl Modf %fnz %fv
%wz = OpLoad %float %fv
%r4 = OpBitcast %uint %mz
%r5 = OpBitcast %uint %wz
%t32 = OpExtInst %float %glsl Tanh %f20
%r6 = OpBitcast %uint %t32
%t16 = OpExtInst %half %glsl Tanh %h20
%t16f = OpFConvert %float %t16
%r7 = OpBitcast %uint %t16f
%tn = OpExtInst %float %glsl Tanh %fnan
%r8 = OpBitcast %uint %tn
%tz = OpExtInst %float %glsl Tanh %fnz
%r9 = OpBitcast %uint %tz
%ld = OpExtInst %float %glsl Ldexp %f1 %e40
%r10 = OpBitcast %uint %ld
%s1 = OpExtInst %float %glsl Step %f1 %f1
%r11 = OpBitcast %uint %s1
%sn = OpExtInst %float %glsl Step %f1 %fnan
%r12 = OpBitcast %uint %sn
%det = OpExtInst %float %glsl Determinant %mat
%r13 = OpBitcast %uint %det
%inv = OpExtInst %m2 %glsl MatrixInverse %mat
%i00 = OpCompositeExtract %float %inv 0 0
%i01 = OpCompositeExtract %float %inv 0 1
%i10 = OpCompositeExtract %float %inv 1 0
%i11 = OpCompositeExtract %float %inv 1 1
%r14 = OpBitcast %uint %i00
%r15 = OpBitcast %uint %i01
%r16 = OpBitcast %uint %i10
%r17 = OpBitcast %uint %i11
%one = OpFOrdNotEqual %bool %fnan %f1
%r18 = OpSelect %uint %one %u1 %u0
%une = OpFUnordNotEqual %bool %fnan %f1
%r19 = OpSelect %uint %une %u1 %u0
%ii = OpIsInf %bool %hinf
%r20 = OpSelect %uint %ii %u1 %u0
%im = OpIsInf %bool %hmax
%r21 = OpSelect %uint %im %u1 %u0
)";
  std::vector<std::string> stores;
  // Result %rN goes to word N, which is the index NumericEdgeCases checks. A new result needs this
  // bound, the word count given to run_folded and the size assertion there raised together.
  for (int i = 0; i <= 21; i++)
    stores.push_back("%r" + std::to_string(i));
  return compute_module(decls, body, stores);
}

TEST_F(Alu, NumericEdgeCases)
{
  Translated t;
  std::vector<uint32_t> v = run_folded(numeric_module(), 22, t);
  ASSERT_EQ(v.size(), 22u);
  // Modf splits -2.5 into -0.5 and -2.0, both with the sign of the input. An infinite input leaves
  // a zero fraction and an infinite whole part, and -0.0 gives -0.0 twice.
  EXPECT_EQ(v[0], fbits(-0.5f));
  EXPECT_EQ(v[1], fbits(-2.0f));
  EXPECT_EQ(v[2], fbits(0.0f));
  EXPECT_EQ(v[3], fbits(INFINITY));
  EXPECT_EQ(v[4], fbits(-0.0f));
  EXPECT_EQ(v[5], fbits(-0.0f));
  // tanh from t = 10 at 32 bits, from t = 4.2 at 16 bits (just below one).
  EXPECT_NEAR(bitsf(v[6]), tanh(10.0), 1e-6);
  // The tolerance is wider because halves just below one are 2^-11, about 0.0005, apart. It is too
  // wide to prove the bound itself: tanh(4.2) is about 0.99955, so even 1.0 would pass. TanhClamp
  // checks the constant.
  EXPECT_NEAR(bitsf(v[7]), tanh(4.2), 1e-3);
  // Clamping with a minimum can replace a NaN by the bound, so a NaN input is expected to come out
  // as a NaN. isnan is used because the exact NaN bits are not the point.
  EXPECT_TRUE(isnan(bitsf(v[8])));
  EXPECT_EQ(v[9], fbits(-0.0f));
  // The 64-bit exponent clamps to 2^31 - 1 instead of wrapping to 0.
  EXPECT_EQ(v[10], fbits(INFINITY));
  // Step yields 0 when x is below the edge and 1 otherwise, so x equal to the edge gives 1. A NaN
  // is not below anything, so the next case gives 1 as well.
  EXPECT_EQ(v[11], fbits(1.0f));
  EXPECT_EQ(v[12], fbits(1.0f));
  // Columns (3, 5) and (2, 7): 3 * 7 - 5 * 2.
  EXPECT_EQ(v[13], fbits(11.0f));
  // The inverse in column order, as %i00 to %i11 extract it. The matrix has rows (3, 2) and (5,
  // 7), so its inverse is (7, -2) and (-5, 3) over the determinant 11, giving the columns (7, -5)
  // and (-2, 3).
  const float want[] = {7 / 11.0f, -5 / 11.0f, -2 / 11.0f, 3 / 11.0f};
  for (int i = 0; i < 4; i++)
    EXPECT_NEAR(bitsf(v[14 + i]), want[i], 1e-6) << i;
  // An ordered comparison with a NaN is false even for "not equal", while the unordered one is
  // true.
  EXPECT_EQ(v[18], 0u);
  EXPECT_EQ(v[19], 1u);
  // The half infinity counts as infinite; 65504, the largest finite half, must not.
  EXPECT_EQ(v[20], 1u);
  EXPECT_EQ(v[21], 0u);
}

// The instructions of a translated body, by kind (defined below).
std::vector<pyr_alu_instr *> alus(pyr_shader *s, pyr_op op);
uint64_t const_of(const pyr_src &s);
// The default arguments stand here because this is the first declaration the callers see; C++ does
// not allow the definition to repeat them.
void build(Translated &t, const std::string &decls, const std::string &body, const std::vector<std::string> &stores,
           const std::string &caps = "", const std::string &modes = "", uint32_t fast_math_extra = 0);

// tanh clamps its input to 4.2 at 16 bits and to 10 above.
TEST_F(Alu, TanhClamp)
{
  // Both widths go through the same module text; the character after the percent sign later tells
  // which bound to expect.
  for (const char *type : {"%half", "%float"}) {
    Translated t;
    // The result is widened to double before the integer conversion because that is a real change
    // of width for half and float alike, so one body serves both. compute_module declares no
    // 64-bit float, hence the extra type and capability.
    build(t, std::string("%double = OpTypeFloat 64\n%x = OpConstant ") + type + " 20",
          std::string("%t = OpExtInst ") + type + " %glsl Tanh %x\n%w = OpFConvert %double %t\n"
          "%u = OpConvertFToU %uint %w\n", {"%u"}, "OpCapability Float64\n");
    // An ASSERT that fails inside build returns from build alone, so a caller that goes on to use
    // the shader has to look for null itself.
    if (!t.shader)
      continue;
    auto mins = alus(t.shader, pyr_op_fmin);
    ASSERT_EQ(mins.size(), 1u);
    // The bound is the second operand of the one fmin. It is compared as raw bits of the operand's
    // own width: a half pattern for 4.2, a float pattern for 10.
    const uint64_t c = const_of(mins[0]->src[1].src);
    if (type[1] == 'h')
      EXPECT_EQ(c, _zuna_float_to_half_slow(4.2f));
    else
      EXPECT_EQ(c, fbits(10.0f));
  }
}

// The instructions of a translated body, by kind.
template <typename T, typename Pick> std::vector<T *> instrs(pyr_shader *s, Pick pick)
{
  // The walk goes by function, block and instruction, so matches come back in program order and
  // tests may index them. T cannot be deduced from `pick`, so callers spell it out; `pick` returns
  // null to skip an instruction.
  std::vector<T *> r;
  pyr_foreach_function_impl(impl, s) pyr_foreach_block(block, impl) pyr_foreach_instr(instr, block)
  {
    if (T *t = pick(instr))
      r.push_back(t);
  }
  return r;
}
std::vector<pyr_alu_instr *> alus(pyr_shader *s, pyr_op op)
{
  return instrs<pyr_alu_instr>(s, [op](pyr_instr *i) {
    return i->type == pyr_instr_type_alu && pyr_instr_as_alu(i)->op == op ? pyr_instr_as_alu(i) : nullptr;
  });
}
std::vector<pyr_intrinsic_instr *> intrinsics(pyr_shader *s, pyr_intrinsic_op op)
{
  return instrs<pyr_intrinsic_instr>(s, [op](pyr_instr *i) {
    return i->type == pyr_instr_type_intrinsic && pyr_instr_as_intrinsic(i)->intrinsic == op
               ? pyr_instr_as_intrinsic(i)
               : nullptr;
  });
}
uint64_t const_of(const pyr_src &s)
{
  // Just the first component is read, and a source that is not a constant gives all ones, which
  // differs from the values the tests expect. Narrow constants are read through the 64-bit view,
  // so tests compare them with zero-extended bits.
  pyr_instr *i = pyr_def_instr(s.def);
  return i->type == pyr_instr_type_load_const ? pyr_instr_as_load_const(i)->value[0].u64 : ~0ull;
}

// Translates without running; the test looks at the IR.
// The assembler knows no float_controls2 bits: `fast_math_extra` is or-ed
// into every FPFastMathMode decoration.
void build(Translated &t, const std::string &decls, const std::string &body, const std::vector<std::string> &stores,
           const std::string &caps, const std::string &modes, uint32_t fast_math_extra)
{
  const std::string text = compute_module(decls, body, stores, caps, modes);
  std::vector<uint32_t> words = assemble(text);
  ASSERT_FALSE(words.empty()) << text;
  // The walk starts after the five-word header. The high half of an instruction's first word is
  // its length and the low half its opcode; a zero length ends the loop, which would otherwise not
  // advance. A fast-math OpDecorate has four words: opcode, target, decoration and, at i + 3, the
  // mask.
  for (size_t i = 5; i < words.size() && (words[i] >> 16); i += words[i] >> 16)
    if ((words[i] & 0xffff) == SpvOpDecorate && (words[i] >> 16) == 4 && words[i + 2] == SpvDecorationFPFastMathMode)
      words[i + 3] |= fast_math_extra;
  translate(t, words, ZUNA_SHADER_COMPUTE);
  ASSERT_NE(t.shader, nullptr) << t.error() << "\n" << text;
  EXPECT_PYR_VALID(t.shader);
}

// build runs no constant folding, so instructions with constant operands are still there to be
// counted and their operands read back.
TEST_F(Alu, SwappedComparisonsAndShifts)
{
  Translated t;
  build(t, "%a = OpConstant %int 5\n%b = OpConstant %int 9\n%l = OpConstant %ulong 3\n%s = OpConstant %ulong 40",
        "%gt = OpSGreaterThan %bool %a %b\n%le = OpSLessThanEqual %bool %a %b\n"
        "%x = OpSelect %uint %gt %u1 %u0\n%y = OpSelect %uint %le %u1 %u0\n"
        "%sh = OpShiftLeftLogical %ulong %l %s\n%z = OpUConvert %uint %sh\n"
        "%bc = OpBitCount %ulong %l\n%q = OpUConvert %uint %bc\n",
        {"%x", "%y", "%z", "%q"});
  // a > b is b < a, a <= b is b >= a.
  auto lt = alus(t.shader, pyr_op_ilt);
  ASSERT_EQ(lt.size(), 1u);
  EXPECT_EQ(const_of(lt[0]->src[0].src), 9u);
  EXPECT_EQ(const_of(lt[0]->src[1].src), 5u);
  auto ge = alus(t.shader, pyr_op_ige);
  ASSERT_EQ(ge.size(), 1u);
  EXPECT_EQ(const_of(ge[0]->src[0].src), 9u);
  // A 64-bit shift count becomes 32-bit.
  auto shl = alus(t.shader, pyr_op_ishl);
  ASSERT_EQ(shl.size(), 1u);
  EXPECT_EQ(shl[0]->def.bit_size, 64u);
  EXPECT_EQ(shl[0]->src[1].src.def->bit_size, 32u);
  // bit_count is 32-bit; the 64-bit result is widened.
  auto bc = alus(t.shader, pyr_op_bit_count);
  ASSERT_EQ(bc.size(), 1u);
  EXPECT_EQ(bc[0]->def.bit_size, 32u);
  // The widened bit count is the one conversion up to 64 bits; the two OpUConvert instructions of
  // the body go down to 32.
  EXPECT_EQ(alus(t.shader, pyr_op_u2u64).size(), 1u);
}

// compute_module sets no derivative group execution mode, which is the condition this test relies
// on.
TEST_F(Alu, DerivativesInComputeWithoutAGroupAreZero)
{
  Translated t;
  // Adding the two derivatives sends both into the stored value, and neither may leave a ddx
  // intrinsic behind.
  build(t, "%x = OpConstant %float 3", "%d = OpDPdx %float %x\n%f = OpFwidth %float %x\n%s = OpFAdd %float %d %f\n"
        "%u = OpBitcast %uint %s\n", {"%u"});
  EXPECT_TRUE(intrinsics(t.shader, pyr_intrinsic_ddx).empty());
  // The IR check shows only that no derivative instruction was made, so a second module is folded
  // and run to see that the value is zero.
  Translated folded;
  std::vector<uint32_t> v = run_folded(
      compute_module("%x = OpConstant %float 3", "%d = OpDPdx %float %x\n%u = OpBitcast %uint %d\n", {"%u"}), 1, folded);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0], 0u);
}

// A 3x2 by 2x4 product: four columns of three rows, each one fmul and one
// ffma_weak.
TEST_F(Alu, MatrixProduct)
{
  std::string extracts;
  std::vector<std::string> stores;
  for (int c = 0; c < 4; c++)
    for (int r = 0; r < 3; r++) {
      // Results are numbered column by column: column 2, row 1 is 2 * 3 + 1, so %e7 is extracted
      // and %w7 stored.
      const std::string n = std::to_string(c * 3 + r);
      extracts += "%e" + n + " = OpCompositeExtract %float %p " + std::to_string(c) + " " + std::to_string(r) +
                  "\n%w" + n + " = OpBitcast %uint %e" + n + "\n";
      stores.push_back("%w" + n);
    }
  Translated t;
  // The operands are loaded from variables that are not initialized. That is enough because the
  // module is translated but not run, and only the shape of the product matters.
  build(t, R"(%v3 = OpTypeVector %float 3
%v2 = OpTypeVector %float 2
%m32 = OpTypeMatrix %v3 2
%m24 = OpTypeMatrix %v2 4
%m34 = OpTypeMatrix %v3 4
%pm32 = OpTypePointer Function %m32
%pm24 = OpTypePointer Function %m24)",
        "%va = OpVariable %pm32 Function\n%vb = OpVariable %pm24 Function\n%a = OpLoad %m32 %va\n%b = OpLoad %m24 %vb\n"
        "%p = OpMatrixTimesMatrix %m34 %a %b\n" + extracts, stores);
  // Result column c is a.col0 * b[c].x + a.col1 * b[c].y. The first term is the fmul and the
  // second the fused multiply-add, so four columns need four of each.
  auto mul = alus(t.shader, pyr_op_fmul), fma = alus(t.shader, pyr_op_ffma_weak);
  ASSERT_EQ(mul.size(), 4u);
  ASSERT_EQ(fma.size(), 4u);
  for (pyr_alu_instr *f : fma) {
    EXPECT_EQ(f->def.num_components, 3u);
    // The third operand is the addend; it must come from an ALU instruction, which ties the fused
    // step to the product before it.
    EXPECT_EQ(pyr_def_instr(f->src[2].src.def)->type, pyr_instr_type_alu);
  }
}

// The fp-math word of an fadd from its decorations and the type defaults.
TEST_F(Alu, FpMathWords)
{
  // The three named flags make up the mask 7, so with the patched bits the decoration reads
  // 0x70007.
  const char *relax_all = "OpDecorate %s FPFastMathMode NotNaN|NotInf|NSZ"; // with 0x70000 patched in
  // The preserve mode alone gives 0x7, and NoContraction on an otherwise relaxed add gives 0x38;
  // NoContraction together with the mode gives 0x3f. A fully relaxed decoration wins over the mode
  // and gives 0.
  struct {
    std::string decorations;
    const char *modes;
    unsigned word;
    // The extra bits apply by default, but build adds them to FPFastMathMode decorations alone, so
    // cases without that decoration are not changed by them.
    uint32_t extra = 0x70000;
  } cases[] = {
      {"", "", 0},
      {"OpDecorate %s FPFastMathMode Fast", "", 0x3f, 0},
      {relax_all, "OpExecutionMode %main SignedZeroInfNanPreserve 32\n", 0},
      {std::string(relax_all) + "\nOpDecorate %s NoContraction", "", 0x38},
      {"OpDecorate %s NoContraction", "OpExecutionMode %main SignedZeroInfNanPreserve 32\n", 0x3f},
      {"", "OpExecutionMode %main SignedZeroInfNanPreserve 32\n", 0x7},
  };
  for (const auto &k : cases) {
    Translated t;
    const std::string caps = "OpCapability SignedZeroInfNanPreserve\n";
    // compute_module sorts the decoration lines out of this string, and an empty decoration just
    // leaves a blank line among the types.
    build(t, std::string(k.decorations) + "\n%x = OpConstant %float 3",
          "%s = OpFAdd %float %x %x\n%u = OpBitcast %uint %s\n", {"%u"}, caps, k.modes, k.extra);
    if (!t.shader)
      continue;
    auto add = alus(t.shader, pyr_op_fadd);
    ASSERT_EQ(add.size(), 1u) << k.decorations;
    EXPECT_EQ(add[0]->fp_math_ctrl, k.word) << k.decorations << " " << k.modes;
  }
}

TEST_F(Alu, IntegerDotPacking)
{
  Translated t;
  // The same four bytes are multiplied once with a 32-bit and once with a 16-bit result, and both
  // are expected to use the packed 4x8 instruction. %y has two 16-bit components and takes the
  // other path.
  build(t, "%u8 = OpTypeInt 8 0\n%v4 = OpTypeVector %u8 4\n%ushort = OpTypeInt 16 0\n%s2 = OpTypeVector %ushort 2\n"
           "%b1 = OpConstant %u8 1\n%b2 = OpConstant %u8 2\n%x = OpConstantComposite %v4 %b1 %b2 %b1 %b2\n"
           "%h1 = OpConstant %ushort 3\n%y = OpConstantComposite %s2 %h1 %h1",
        "%d = OpUDot %uint %x %x\n%d16 = OpUDot %ushort %x %x\n%z = OpUConvert %uint %d16\n"
        "%sd = OpSUDot %uint %y %y\n",
        {"%d", "%z", "%sd"},
        "OpCapability DotProduct\nOpCapability DotProductInput4x8Bit\nOpCapability DotProductInputAll\n"
        "OpCapability Int16\nOpExtension \"SPV_KHR_integer_dot_product\"\n");
  auto udot = alus(t.shader, pyr_op_udot_4x8_uadd);
  ASSERT_EQ(udot.size(), 2u);
  // The packed instruction adds an accumulator, which a plain dot product supplies as zero.
  EXPECT_EQ(const_of(udot[0]->src[2].src), 0u);
  // The mixed-sign 2x16 form is not packed: per-component products.
  EXPECT_TRUE(alus(t.shader, pyr_op_sudot_4x8_iadd).empty());
  // One product for each of the two 16-bit components.
  EXPECT_EQ(alus(t.shader, pyr_op_imul).size(), 2u);
  // The byte 200 would be -56 if it were read as signed, so the unsigned result shows which
  // reading was used. The packed word 0x0102fffe holds, from the low byte up, -2, -1, 2 and 1.
  const std::string decls = "%u8 = OpTypeInt 8 0\n%v4 = OpTypeVector %u8 4\n%b1 = OpConstant %u8 1\n"
                            "%b2 = OpConstant %u8 200\n%x = OpConstantComposite %v4 %b1 %b2 %b1 %b2\n"
                            "%pk = OpConstant %uint 0x0102fffe\n%acc = OpConstant %int 2147483640";
  const std::string body = "%d = OpUDot %uint %x %x\n%s = OpSDotAccSat %int %pk %pk %acc PackedVectorFormat4x8Bit\n"
                           "%su = OpBitcast %uint %s\n";
  const std::string caps = "OpCapability DotProduct\nOpCapability DotProductInput4x8Bit\n"
                           "OpCapability DotProductInput4x8BitPacked\nOpExtension \"SPV_KHR_integer_dot_product\"\n";
  Translated packed;
  build(packed, decls, body, {"%d", "%su"}, caps);
  EXPECT_EQ(alus(packed.shader, pyr_op_sdot_4x8_iadd_sat).size(), 1u);
  // The same declarations and body are folded and run, so the values are checked besides the
  // choice of instruction.
  Translated run;
  std::vector<uint32_t> v = run_folded(compute_module(decls, body, {"%d", "%su"}, caps), 2, run);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0], 1u + 200 * 200 + 1 + 200 * 200);
  // (-2)^2 + (-1)^2 + 2^2 + 1^2 = 10 added to the accumulator saturates.
  EXPECT_EQ(v[1], 2147483647u);
}

// The error of a module that must not translate.
std::string failure(const std::string &decls, const std::string &body, const std::vector<std::string> &stores,
                    const std::string &caps = "")
{
  // The module has to assemble even though it is invalid; otherwise the error would not be the
  // front end's. The caller compares the returned text.
  const std::string text = compute_module(decls, body, stores, caps);
  std::vector<uint32_t> words = assemble(text);
  EXPECT_FALSE(words.empty()) << text;
  Translated t;
  translate(t, words, ZUNA_SHADER_COMPUTE);
  EXPECT_EQ(t.shader, nullptr) << text;
  return t.error();
}

TEST_F(Alu, FailureMessages)
{
  // These declarations precede those of every case. The OpBitcast message quotes numeric ids,
  // which spirv-as hands out in order of first appearance: %x becomes 26 and %b 31. A new id
  // placed earlier, here or in compute_module, shifts both numbers.
  const std::string v2 = "%v2 = OpTypeVector %float 2\n%m2 = OpTypeMatrix %v2 2\n%pm = OpTypePointer Function %m2\n"
                         "%x = OpConstant %float 2\n%i = OpConstant %int 3\n%hv = OpTypeVector %half 2\n";
  const std::string dot = "OpCapability DotProduct\nOpCapability DotProductInputAll\nOpCapability DotProductInput4x8Bit\n"
                          "OpCapability DotProductInput4x8BitPacked\nOpExtension \"SPV_KHR_integer_dot_product\"\n";
  struct {
    std::string decls, body, caps;
    const char *message;
  } cases[] = {
      {"OpDecorate %h FPRoundingMode RTZ", "%h = OpFConvert %float %x\n%u = OpBitcast %uint %h\n", "",
       "Rounding modes are only allowed on conversions to 16-bit float types"},
      {"OpDecorate %h FPRoundingMode RTP", "%h = OpFConvert %half %x\n%u = OpUConvert %uint %i\n", "",
       "FPRoundingModeRTP is only supported in kernels"},
      {"OpDecorate %h FPRoundingMode RTN", "%h = OpFConvert %half %x\n%u = OpUConvert %uint %i\n", "",
       "FPRoundingModeRTN is only supported in kernels"},
      {"OpDecorate %h SaturatedConversion", "%h = OpConvertFToU %uint %x\n%u = OpCopyObject %uint %h\n", "",
       "Saturated conversions are only allowed in kernels"},
      {"", "%v = OpVariable %pm Function\n%m = OpLoad %m2 %v\n%c = OpFConvert %m2 %m\n%u = OpCopyObject %uint %u0\n",
       "", "unknown matrix opcode: SpvOpFConvert (115)"},
      {"", "%t = OpTranspose %float %x\n%u = OpBitcast %uint %t\n", "", "No PYR equivalent: SpvOpTranspose (84)"},
      {"", "%b = OpBitcast %ulong %x\n%u = OpUConvert %uint %b\n", "",
       "Source (%26) and destination (%31) of OpBitcast must have the same total number of bits"},
      {"%l = OpConstant %long 1", "%d = OpSDot %int %i %l\n%u = OpBitcast %uint %d\n", dot,
       "Vector 1 and vector 2 source of opcode SpvOpSDot must have the same type"},
      {"", "%d = OpSDotAccSat %int %i %i %u0 PackedVectorFormat4x8Bit\n%u = OpBitcast %uint %d\n", dot,
       "Accumulator type must be the same as Result Type for opcode SpvOpSDotAccSat"},
      {"", "%d = OpUDot %uint %u1 %u1\n%u = OpCopyObject %uint %d\n", dot, "count == (num_inputs + 4)"},
      {"", "%d = OpIAddCarry %uint %u1 %u1\n%u = OpCopyObject %uint %d\n", "", "glsl_type_is_struct_or_ifc(dest_type)"},
      {"", "%m = OpExtInst %float %glsl IMix %x %x %x\n%u = OpBitcast %uint %m\n", "", "No PYR equivalent"},
      {"", "%m = OpExtInst %float %glsl ModfStruct %x\n%u = OpBitcast %uint %m\n", "",
       "glsl_type_is_struct_or_ifc(dest_type)"},
      {"", "%e = OpGroupNonUniformElect %uint %u3\n%u = OpCopyObject %uint %e\n%u3 = OpConstant %uint 3\n",
       "OpCapability GroupNonUniform\n", "OpGroupNonUniformElect must return a Bool"},
      {"%sc = OpConstant %uint 3", "%e = OpGroupNonUniformBallot %uint %sc %true\n%u = OpCopyObject %uint %e\n"
       "%true = OpConstantTrue %bool\n", "OpCapability GroupNonUniformBallot\n",
       "OpGroupNonUniformBallot must return a uvec4"},
      {"%sc = OpConstant %uint 3", "%e = OpGroupNonUniformRotateKHR %uint %sc %u1 %u1 %sc\n%u = OpCopyObject %uint %e\n",
       "OpCapability GroupNonUniformRotateKHR\nOpExtension \"SPV_KHR_subgroup_rotate\"\n",
       "Behavior is undefined unless ClusterSize is at least 1 and a power of 2."},
      {"%sc = OpConstant %uint 3", "%e = OpGroupNonUniformQuadSwap %uint %sc %u1 %sc\n%u = OpCopyObject %uint %e\n",
       "OpCapability GroupNonUniformQuad\n", "Invalid constant value in OpGroupNonUniformQuadSwap"},
      {"", "%n = OpArrayLength %uint %out 1\n", "", "OpArrayLength must reference the last member of the structure and "
       "that must be an array"},
      {"", "%n = OpConvertPtrToU %ulong %fv\n%u = OpUConvert %uint %n\n", "",
       "OpConvertPtrToU can only be used on physical pointers"},
      // A vector operation typed as a matrix: its columns were never made.
      {"", "%v = OpVariable %pm Function\n%c = OpConvertFToS %m2 %x\n%f = OpCompositeExtract %float %c 0 0\n"
       "%u = OpConvertFToU %uint %f\n", "", "SpvOpConvertFToS of vector operands has the result type mat2"},
  };
  for (const auto &k : cases) {
    std::string decls = v2 + k.decls;
    // The array length is already a uint and is stored directly; the other bodies name their final
    // value %u.
    std::string store = k.body.rfind("%n = OpArrayLength", 0) == 0 ? "%n" : "%u";
    const std::string e = failure(decls, k.body, {store}, k.caps);
    // Only the start of the error is compared, so a table entry may leave out a variable tail. An
    // error shorter than the entry still fails, because substr then returns the shorter text.
    EXPECT_EQ(e.substr(0, strlen(k.message)), k.message) << k.body << "\n" << e;
  }
}

// Rows of the subgroup table: cluster sizes, the widened ballot count, the
// 32-bit index and the quad operations of fragment shaders.
TEST_F(Alu, SubgroupRows)
{
  const std::string caps = "OpCapability GroupNonUniformArithmetic\nOpCapability GroupNonUniformClustered\n"
                           "OpCapability GroupNonUniformBallot\nOpCapability GroupNonUniformShuffle\nOpCapability Int16\n"
                           "OpCapability GroupNonUniformRotateKHR\nOpExtension \"SPV_KHR_subgroup_rotate\"\n";
  Translated t;
  // The operand widths are chosen to force conversions: a 16-bit shuffle index and a 64-bit ballot
  // count, while the intrinsics are expected to work with 32 bits for both.
  build(t, "%sc = OpConstant %uint 3\n%f = OpConstant %float 2\n%c4 = OpConstant %uint 4\n%us = OpTypeInt 16 0\n"
           "%i16 = OpConstant %us 5\n%v4 = OpTypeVector %uint 4\n%bal = OpConstantComposite %v4 %u1 %u1 %u0 %u0",
        "%r = OpGroupNonUniformFAdd %float %sc ClusteredReduce %f %c4\n%r0 = OpGroupNonUniformFAdd %float %sc Reduce %f\n"
        "%s = OpFAdd %float %r %r0\n%a = OpBitcast %uint %s\n"
        "%n = OpGroupNonUniformBallotBitCount %ulong %sc Reduce %bal\n%b = OpUConvert %uint %n\n"
        "%sh = OpGroupNonUniformShuffle %uint %sc %u1 %i16\n"
        "%ro = OpGroupNonUniformRotateKHR %uint %sc %u1 %u1\n",
        {"%a", "%b", "%sh", "%ro"}, caps);
  ASSERT_NE(t.shader, nullptr);
  auto reduce = intrinsics(t.shader, pyr_intrinsic_reduce);
  ASSERT_EQ(reduce.size(), 2u);
  std::vector<std::pair<uint32_t, uint32_t>> got;
  // The first index is the reduction's ALU opcode and the second its cluster size. The clustered
  // add carries 4 and the plain one 0, in the order of the body.
  for (auto *r : reduce)
    got.push_back({r->const_index[0], r->const_index[1]});
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, uint32_t>>{{pyr_op_fadd, 4}, {pyr_op_fadd, 0}}));
  auto count = intrinsics(t.shader, pyr_intrinsic_ballot_bit_count_reduce);
  ASSERT_EQ(count.size(), 1u);
  EXPECT_EQ(count[0]->def.bit_size, 32u);
  // The 32-bit count is brought to the 64-bit result type by one conversion.
  EXPECT_EQ(alus(t.shader, pyr_op_i2i64).size(), 1u);
  auto shuffle = intrinsics(t.shader, pyr_intrinsic_shuffle);
  ASSERT_EQ(shuffle.size(), 1u);
  EXPECT_EQ(shuffle[0]->src[1].def->bit_size, 32u);
  auto rotate = intrinsics(t.shader, pyr_intrinsic_rotate);
  ASSERT_EQ(rotate.size(), 1u);
  // The rotate names no cluster size, which is recorded as 0.
  EXPECT_EQ(rotate[0]->const_index[1], 0u);
  // None of these operations asks for full quads; this is the baseline for the fragment shader
  // below.
  EXPECT_FALSE(t.shader->info.fs.require_full_quads);

  // A quad operation of a fragment shader asks for full quads.
  std::string text = compute_module("%sc = OpConstant %uint 3", "%q = OpGroupNonUniformQuadSwap %uint %sc %u1 %u1\n",
                                    {"%q"}, "OpCapability GroupNonUniformQuad\n");
  // compute_module writes compute shaders, so the model and its execution mode are replaced in the
  // text. The lengths 9 and 15 are those of the strings searched for and must change with them.
  text.replace(text.find("GLCompute"), 9, "Fragment");
  text.replace(text.find("LocalSize 1 1 1"), 15, "OriginUpperLeft");
  Translated frag;
  translate(frag, assemble(text), ZUNA_SHADER_FRAGMENT);
  ASSERT_NE(frag.shader, nullptr) << frag.error();
  // Direction 1 is the vertical swap in SPIR-V; 0 is horizontal and 2 diagonal.
  EXPECT_EQ(intrinsics(frag.shader, pyr_intrinsic_quad_swap_vertical).size(), 1u);
  EXPECT_TRUE(frag.shader->info.fs.require_full_quads);
}

// RTZ narrowing to float16 is accepted outside kernels and kept on the
// conversion.
TEST_F(Alu, RoundingModeOnFloat16Conversion)
{
  Translated t;
  // The constant is 1 + 2^-10, which a half holds exactly, so no rounding mode would change its
  // value. The test therefore looks for the conversion opcode, not the result.
  build(t, "OpDecorate %h FPRoundingMode RTZ\n%x = OpConstant %float 1.0009765625",
        "%h = OpFConvert %half %x\n%w = OpFConvert %float %h\n%u = OpBitcast %uint %w\n", {"%u"});
  ASSERT_NE(t.shader, nullptr);
  EXPECT_EQ(alus(t.shader, pyr_op_f2f16_rtz).size(), 1u);
}

// Integer and float arithmetic of a GLSL compute shader run by the
// interpreter against the same arithmetic on the host.
TEST_F(Alu, InterpArithmetic)
{
  const char *glsl = R"(#version 450
layout(local_size_x = 8) in;
layout(set = 0, binding = 0) readonly buffer In { int a[8]; uint u[8]; float f[8]; } src;
layout(set = 0, binding = 1) buffer Out { uint v[]; } dst;
void main() {
  uint i = gl_LocalInvocationID.x;
  int a = src.a[i];
  uint u = src.u[i];
  float f = src.f[i];
  uint hi, lo;
  umulExtended(u, u + 7u, hi, lo);
  dst.v[i * 8 + 0] = uint(a / 3) ^ uint(a % 5);
  dst.v[i * 8 + 1] = uint(a >> 2) + (u >> 3) + (u << 5);
  dst.v[i * 8 + 2] = hi + lo;
  dst.v[i * 8 + 3] = uint(bitCount(u)) | (uint(findMSB(a)) << 8);
  dst.v[i * 8 + 4] = (a > int(u) ? 1u : 0u) | (u >= uint(a) ? 2u : 0u);
  dst.v[i * 8 + 5] = floatBitsToUint(f * 2.5 - floor(f));
  dst.v[i * 8 + 6] = uint(int(f * 3.0)) + uint(abs(a)) + uint(clamp(a, -4, 4) + 10);
  dst.v[i * 8 + 7] = floatBitsToUint(max(f, 1.0) + min(f, -1.0));
}
)";
  // The inputs sit on edges: -1 and 0 have no most significant bit, and -2147483647 is the lowest
  // int whose absolute value still fits. 0xffffffff makes u + 7 wrap around to 6.
  const int32_t as[8] = {17, -23, 0, 5, -1, 1000, -2147483647, 64};
  const uint32_t us[8] = {3, 0xffffffffu, 0x80000000u, 12345, 7, 0, 99, 0x10001};
  const float fs[8] = {1.5f, -2.25f, 0.0f, 100.0f, -0.5f, 3.75f, 1e6f, -7.0f};
  // The words follow the members of In: eight ints, eight uints, then the bits of eight floats,
  // with no padding between the arrays.
  std::vector<uint32_t> in;
  for (int32_t a : as)
    in.push_back(uint32_t(a));
  for (uint32_t u : us)
    in.push_back(u);
  for (float f : fs)
    in.push_back(fbits(f));
  // The second buffer has room for eight invocations of eight words each.
  auto out = run_compute(glsl, {in, std::vector<uint32_t>(64, 0)});
  ASSERT_EQ(out.size(), 2u);
  for (int i = 0; i < 8; i++) {
    const int32_t a = as[i];
    const uint32_t u = us[i];
    const float f = fs[i];
    // The sum is cut to 32 bits before it is widened, as the shader does. For u = 0xffffffff it is
    // 6 and the product 0x5fffffffa, so the high word is 5 and the low word 0xfffffffa.
    const uint64_t p = uint64_t(u) * uint64_t(uint32_t(u + 7u));
    // findMSB of a negative number is its highest zero bit, hence the complement: -23 becomes 22,
    // binary 10110, and gives 4. For 0 and -1 no bit is found and the result stays -1.
    int msb = -1;
    for (int k = 31; k >= 0; k--)
      if (((a < 0 ? ~uint32_t(a) : uint32_t(a)) >> k) & 1) {
        msb = k;
        break;
      }
    // For a = -23 the host remainder by 5 is -3, which the correction turns into 2. The absolute
    // value goes through 64 bits so that the negation cannot overflow.
    const uint32_t want[8] = {
        uint32_t(a / 3) ^ uint32_t((a % 5 + 5) % 5), // glslang's % is OpSMod: the divisor's sign
        uint32_t(a >> 2) + (u >> 3) + (u << 5),
        uint32_t(p >> 32) + uint32_t(p),
        uint32_t(__builtin_popcount(u)) | (uint32_t(msb) << 8),
        (a > int32_t(u) ? 1u : 0u) | (u >= uint32_t(a) ? 2u : 0u),
        fbits(f * 2.5f - floorf(f)),
        uint32_t(int32_t(f * 3.0f)) + uint32_t(a < 0 ? -int64_t(a) : a) + uint32_t(std::clamp(a, -4, 4) + 10),
        fbits(std::max(f, 1.0f) + std::min(f, -1.0f)),
    };
    for (int k = 0; k < 8; k++)
      EXPECT_EQ(out[1][i * 8 + k], want[k]) << "invocation " << i << " value " << k;
  }
}

// Relaxed-precision shifts of a medium-precision value (glslang declares
// gl_SubgroupInvocationID mediump) run by the interpreter as translated
// with and without 16-bit relaxed arithmetic: a 16-bit shift takes its
// count modulo 16, so one by 16 or more, or by a count not known below 16,
// must stay 32-bit. A short constant shift still runs at 16 bits.
TEST_F(Alu, RelaxedShiftsKeepTheirBits)
{
  // Each invocation writes six words. Word 0 packs the subgroup values; words 1, 2 and 4 shift by
  // constants of 16 or more, word 3 by a count known only at run time, and word 5 by a constant
  // that is short enough for 16 bits.
  const char *glsl = R"(#version 450
#extension GL_KHR_shader_subgroup_basic : require
layout(local_size_x = 16) in;
layout(set = 0, binding = 0) readonly buffer In { uint c[16]; } src;
layout(set = 0, binding = 1) buffer Out { uint v[]; } dst;
void main() {
  uint i = gl_LocalInvocationIndex;
  mediump uint m = src.c[i] & 0xffu;
  dst.v[i * 6 + 0] = gl_NumSubgroups | gl_SubgroupID << 8 | gl_SubgroupInvocationID << 16;
  dst.v[i * 6 + 1] = m << 16;
  dst.v[i * 6 + 2] = m << 20 >> 18;
  dst.v[i * 6 + 3] = m << (src.c[i] >> 8);
  dst.v[i * 6 + 4] = uint(int(m << 24) >> 30);
  dst.v[i * 6 + 5] = m << 4;
}
)";
  const std::vector<uint32_t> words = compile_glsl(glsl, "comp");
  std::vector<uint32_t> in(16);
  // The low byte is the value and the bits above it the count. Invocation 0 shifts 5 by 10 and
  // invocation 15 shifts 48 by 25, so the counts lie on both sides of 16.
  for (uint32_t i = 0; i < 16; i++)
    in[i] = ((i * 37u + 5u) & 0xffu) | (i + 10u) << 8; // shift counts 10 to 25
  std::vector<uint32_t> outs[2];
  for (bool relaxed : {false, true}) {
    SCOPED_TRACE(relaxed ? "16-bit relaxed arithmetic" : "32-bit arithmetic");
    Translated t;
    // The front end is called directly because one option differs between the passes; the words
    // are the same, so any difference in output comes from that option.
    xlt_translate_options o = driver_options(&t.c);
    o.relaxed_precision_alu_16bit = relaxed;
    t.shader = spirv_to_pyr(words.data(), words.size(), nullptr, ZUNA_SHADER_COMPUTE, "main", &o, nullptr);
    ASSERT_NE(t.shader, nullptr) << t.c.all();
    // Values alone would also match if nothing were narrowed, so the 16-bit left shifts are
    // counted: one, the shift by 4, with relaxed arithmetic and none without.
    unsigned narrow_shifts = 0;
    for (pyr_alu_instr *a : alus(t.shader, pyr_op_ishl))
      narrow_shifts += a->def.bit_size == 16;
    EXPECT_EQ(narrow_shifts, relaxed ? 1u : 0u) << t.ir();
    pyr_interp_memory mem;
    for (uint32_t b = 0; b < 2; b++) {
      pyr_interp_buffer buf;
      buf.binding = b;
      buf.data = words_bytes(b ? std::vector<uint32_t>(96, 0) : in);
      mem.buffers.push_back(buf);
    }
    pyr_interp_config config;
    // Sixteen invocations in subgroups of eight make two subgroups, which word 0 depends on:
    // invocation 11 is number 3 of subgroup 1 and expects 0x30102.
    config.subgroup_size = 8;
    const pyr_interp_result r = pyr_interp_run(t.shader, config, mem);
    ASSERT_TRUE(r.ok()) << r.message;
    outs[relaxed] = bytes_words(mem.buffers[1].data);
  }
  for (uint32_t i = 0; i < 16; i++) {
    const uint32_t m = in[i] & 0xffu, n = in[i] >> 8;
    // The signed shift keeps the top two bits of the byte and extends their sign. In invocation 5,
    // m is 0xbe with top bits 10, so the result is -2, or 0xfffffffe.
    const uint32_t want[6] = {2u | (i / 8) << 8 | (i % 8) << 16, m << 16, m << 20 >> 18, m << n,
                              uint32_t(int32_t(m << 24) >> 30), m << 4};
    for (unsigned k = 0; k < 6; k++) {
      EXPECT_EQ(outs[0][i * 6 + k], want[k]) << "32-bit: invocation " << i << " value " << k;
      EXPECT_EQ(outs[1][i * 6 + k], want[k]) << "relaxed: invocation " << i << " value " << k;
    }
  }
}

// Every body instruction of the modules above cut short (the cut words
// become OpNop): an orderly failure or a translation, never a crash.
TEST_F(Alu, TruncatedInstructions)
{
  const std::string sub = compute_module(
      "%sc = OpConstant %uint 3\n%f = OpConstant %float 2\n%c4 = OpConstant %uint 4\n%v4 = OpTypeVector %uint 4\n"
      "%bal = OpConstantComposite %v4 %u1 %u1 %u0 %u0\n%true = OpConstantTrue %bool",
      "%r = OpGroupNonUniformFAdd %float %sc ClusteredReduce %f %c4\n%a = OpBitcast %uint %r\n"
      "%n = OpGroupNonUniformBallotBitCount %uint %sc Reduce %bal\n%sh = OpGroupNonUniformShuffle %uint %sc %u1 %u1\n"
      "%ro = OpGroupNonUniformRotateKHR %uint %sc %u1 %u1 %c4\n%e = OpGroupNonUniformElect %bool %sc\n"
      "%eu = OpSelect %uint %e %u1 %u0\n%bl = OpGroupNonUniformBallot %v4 %sc %true\n%b0 = OpCompositeExtract %uint %bl 0\n"
      "%ie = OpIAddCarry %pair %u1 %u1\n%ie0 = OpCompositeExtract %uint %ie 0\n%d = OpUDot %uint %u1 %u1 PackedVectorFormat4x8Bit\n"
      "%len = OpArrayLength %uint %out 0\n",
      {"%a", "%n", "%sh", "%ro", "%eu", "%b0", "%ie0", "%d", "%len"},
      "OpCapability GroupNonUniformArithmetic\nOpCapability GroupNonUniformClustered\nOpCapability GroupNonUniformBallot\n"
      "OpCapability GroupNonUniformShuffle\nOpCapability GroupNonUniformRotateKHR\nOpCapability DotProduct\n"
      "OpCapability DotProductInput4x8BitPacked\nOpExtension \"SPV_KHR_subgroup_rotate\"\n"
      "OpExtension \"SPV_KHR_integer_dot_product\"\n");
  std::string pair_sub = sub;
  // OpIAddCarry returns a struct of two uints. Its type is inserted ahead of the function because
  // SPIR-V keeps types outside function bodies.
  pair_sub.insert(pair_sub.find("%main = OpFunction"), "%pair = OpTypeStruct %uint %uint\n");
  unsigned cuts = 0;
  for (const std::string &text : {numeric_module(), pair_sub}) {
    const std::vector<uint32_t> words = assemble(text);
    ASSERT_FALSE(words.empty());
    // The flag starts anew for each module, and the predicate below captures it by reference so
    // that it carries over from one instruction to the next.
    bool in_body = false;
    // The translation's outcome is ignored on purpose: a shader and null are both acceptable here,
    // and the test fails by crashing.
    cuts += cut_instructions(
        words,
        [&](unsigned op) {
          // The first OpFunction switches the flag on, which leaves the declarations before it
          // whole. The instructions that frame the function are excluded too, so the cuts fall on
          // the operations under test.
          in_body |= op == SpvOpFunction;
          return in_body && op != SpvOpFunction && op != SpvOpLabel && op != SpvOpVariable && op != SpvOpReturn &&
                 op != SpvOpFunctionEnd;
        },
        [](Translated &t, const std::vector<uint32_t> &cut) { translate(t, cut, ZUNA_SHADER_COMPUTE); });
  }
  // This lower bound keeps the test from passing without having cut much of anything.
  EXPECT_GT(cuts, 200u);
}

// Pointers and integers change shape lower components first, zero-padded.
TEST_F(Alu, PointerIntegerCasts)
{
  // One address is a 64-bit constant and the other a 32-bit one, and each pointer is turned back
  // into a two-component vector, so both widening and splitting are exercised.
  std::string text = compute_module(
      "OpDecorate %ps ArrayStride 4\n%v2 = OpTypeVector %uint 2\n%ps = OpTypePointer PhysicalStorageBuffer %uint\n"
      "%addr = OpConstant %ulong 0x1122334455667788\n%a32 = OpConstant %uint 0x9abcdef0",
      "%p = OpConvertUToPtr %ps %addr\n%v = OpConvertPtrToU %v2 %p\n%lo = OpCompositeExtract %uint %v 0\n"
      "%hi = OpCompositeExtract %uint %v 1\n%q = OpConvertUToPtr %ps %a32\n%w = OpConvertPtrToU %v2 %q\n"
      "%wlo = OpCompositeExtract %uint %w 0\n%whi = OpCompositeExtract %uint %w 1\n",
      {"%lo", "%hi", "%wlo", "%whi"},
      "OpCapability PhysicalStorageBufferAddresses\nOpExtension \"SPV_KHR_physical_storage_buffer\"\n");
  // Pointers to physical storage need the matching addressing model, which compute_module does not
  // offer. The length 15 is that of the text being replaced.
  text.replace(text.find("Logical GLSL450"), 15, "PhysicalStorageBuffer64 GLSL450");
  // The interpreter keeps pointers as derefs, so the shape is checked on the
  // IR: each address becomes the 64-bit value of a cast, split low first.
  Translated t;
  translate(t, assemble(text), ZUNA_SHADER_COMPUTE);
  ASSERT_NE(t.shader, nullptr) << t.error();
  EXPECT_PYR_VALID(t.shader);
  std::vector<uint64_t> addresses;
  std::vector<pyr_def *> cast_values;
  pyr_foreach_function_impl(impl, t.shader) pyr_foreach_block(block, impl) pyr_foreach_instr(instr, block)
  {
    if (instr->type != pyr_instr_type_deref)
      continue;
    pyr_deref_instr *d = pyr_instr_as_deref(instr);
    // The comma makes both pushes one statement under the condition, so the two lists stay in
    // step: entry 1 of each describes the pointer made from %a32.
    if (d->deref_type == pyr_deref_type_cast && d->parent.def->bit_size == 64)
      addresses.push_back(const_of(d->parent)), cast_values.push_back(d->parent.def);
  }
  ASSERT_EQ(addresses.size(), 2u);
  // The 64-bit integer needs no conversion, so the cast takes the constant itself and const_of can
  // read it.
  EXPECT_EQ(addresses[0], 0x1122334455667788ull);
  // The 32-bit integer is padded with a zero high word.
  pyr_instr *pack = pyr_def_instr(cast_values[1]);
  ASSERT_EQ(pack->type, pyr_instr_type_alu);
  EXPECT_EQ(pyr_instr_as_alu(pack)->op, pyr_op_pack_64_2x32);
  auto split = alus(t.shader, pyr_op_unpack_64_2x32);
  // Each of the two OpConvertPtrToU results is one unpack whose source is the pointer's own deref,
  // with no other conversion in between.
  ASSERT_EQ(split.size(), 2u);
  for (pyr_alu_instr *u : split)
    EXPECT_EQ(pyr_def_instr(u->src[0].src.def)->type, pyr_instr_type_deref);
}

} // namespace

} // namespace spirv_alu_test
