// The soft-float libraries: built once per device from their embedded
// modules with every routine the lowerings call, and IEEE results: shaders
// whose float operations are lowered into library calls run in the IR
// interpreter and match the host's float and double arithmetic over a table
// of values (zeros, denormals, extremes, infinities, NaNs, rounding ties)
// and random bit patterns.
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <type_traits>
#include <string>
#include <vector>

#include "compiler/pyr/interp/pyr_interp.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_lower.h"
#include "compiler/pyr/pyr_softfloat.h"
#include "pyr_validate.h"
#include "compiler/spirv/tests/spirv_test_kit.h"
#include "zelphi/vulkan/ko_compile.h"
#include "zelphi/vulkan/ko_softfloat.h"
#include "ko_shader_fixture.h"

namespace softfloat_test {

namespace {

// The fixture for the tests below: it opens a device with soft-float denormals enabled and turns
// GLSL into IR shaders. The tests take the 32-bit or 64-bit library from the device, lower a
// shader against it, run the result in the interpreter and compare bit patterns with host
// arithmetic. Float results therefore come from the lowered integer code and not from the
// simulated GPU.
class KoSoftFloat : public KoShaderGpu {
protected:
  // 32-bit denormals are offered (DenormPreserve) only with the option;
  // pipeline creation refuses a shader that keeps them otherwise.
  void SetUp() override {
    // The variable is set just around the base SetUp, which brings up the device, and is removed
    // again so that later fixtures in the same process do not inherit it. The assertion after it
    // stops the test early if the device did not pick the option up.
    setenv("ko_enable_softfloat32", "true", 1);
    KoShaderGpu::SetUp();
    unsetenv("ko_enable_softfloat32");
    ASSERT_TRUE(dev->vk.physical->properties.shaderDenormPreserveFloat32);
  }
  // The compile road's translation of a compute shader, made in `ctx`.
  pyr_shader *translate(const char *glsl, void *ctx) {
    // An empty word list means the GLSL did not compile. The null returned for it reaches the
    // callers' ASSERT_NE, so they stop before using the shader.
    const std::vector<uint32_t> words = compile_glsl(glsl, "comp");
    if (words.empty()) return nullptr;
    // The module description is chained to the stage through pNext while the stage's module handle
    // stays null, so no VkShaderModule has to be created or destroyed. codeSize counts bytes,
    // hence the factor 4. Both structures and `words` are locals, so the translation has to finish
    // reading them before this method returns.
    VkShaderModuleCreateInfo mi = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, words.size() * 4,
                                   words.data()};
    const VkPipelineShaderStageCreateInfo stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, &mi, 0,
                                                   VK_SHADER_STAGE_COMPUTE_BIT, VK_NULL_HANDLE, "main", nullptr};
    const ko_shader_key key = {};
    return ko_spirv_to_pyr(dev, ctx, 0, &stage, &key, ZUNA_SHADER_COMPUTE);
  }
};

TEST_F(KoSoftFloat, LibrariesHoldTheLoweredRoutinesAndAreBuiltOnce) {
  const pyr_shader *f32 = ko_softfloat_library(dev, 32);
  const pyr_shader *f64 = ko_softfloat_library(dev, 64);
  ASSERT_NE(f32, nullptr);
  ASSERT_NE(f64, nullptr);
  // Equal pointers show that the second request returned the stored library; a rebuild would give
  // a different shader object while the first is still alive.
  EXPECT_EQ(ko_softfloat_library(dev, 32), f32);
  EXPECT_EQ(ko_softfloat_library(dev, 64), f64);
  EXPECT_EQ(pyr_validate_shader(const_cast<pyr_shader *>(f32)), "");
  EXPECT_EQ(pyr_validate_shader(const_cast<pyr_shader *>(f64)), "");
  // Looks a routine up by its whole name, including the parameter list after the parenthesis, so a
  // changed signature counts as missing. The first function with that name decides: it must have a
  // body and be exported, and a bare declaration fails.
  const auto has_body = [](const pyr_shader *lib, const char *name) {
    pyr_foreach_function(f, const_cast<pyr_shader *>(lib)) {
      if (f->name && !strcmp(f->name, name)) return f->impl != nullptr && f->is_exported;
    }
    return false;
  };
  // A module that does not translate gives no library.
  const uint32_t junk[] = {0x07230203, 0x00010000, 0, 4, 0, 0xdeadbeef};
  // The junk starts with a plausible SPIR-V header, so the failure has to come from the
  // instruction stream. The upper half of an instruction's first word is its length: 0xdeadbeef
  // claims 0xdead (57005) words where one is present.
  EXPECT_EQ(ko_spirv_to_pyr_library(dev->compiler, junk, std::size(junk)), nullptr);
  for (const char *name : {"__fabs32(u1;", "__fneg32(u1;", "__fsign32(u1;", "__fsat32(u1;", "__fadd32(u1;u1;",
                           "__fmul32(u1;u1;", "__fmad32(u1;u1;u1;", "__fmin32(u1;u1;", "__fmax32(u1;u1;",
                           "__feq32(u1;u1;", "__fneu32(u1;u1;", "__flt32(u1;u1;", "__fge32(u1;u1;"})
    EXPECT_TRUE(has_body(f32, name)) << name;
  for (const char *name :
       {"__fp32_to_fp64(f1;", "__fp64_to_fp32(u641;", "__fp64_to_int(u641;", "__fp64_to_uint(u641;",
        "__fp64_to_int64(u641;", "__fp64_to_uint64(u641;", "__int64_to_fp64(i641;", "__int_to_fp64(i1;",
        "__uint64_to_fp64(u641;", "__uint_to_fp64(u1;", "__bool_to_fp64(b1;", "__fabs64(u641;", "__fneg64(u641;",
        "__fsign64(u641;", "__fround64(u641;", "__ftrunc64(u641;", "__ffloor64(u641;", "__ffract64(u641;",
        "__fsat64(u641;", "__fadd64(u641;u641;", "__fmul64(u641;u641;", "__fmad64(u641;u641;u641;",
        "__fmin64(u641;u641;", "__fmax64(u641;u641;", "__feq64(u641;u641;", "__fneu64(u641;u641;",
        "__flt64(u641;u641;", "__fge64(u641;u641;", "__fisfinite64(u641;", "__fsqrt64(u641;"})
    EXPECT_TRUE(has_body(f64, name)) << name;
}

float f32(uint64_t v) { return std::bit_cast<float>(uint32_t(v)); }
double f64(uint64_t v) { return std::bit_cast<double>(v); }
uint64_t b32(float f) { return std::bit_cast<uint32_t>(f); }
uint64_t b64(double d) { return std::bit_cast<uint64_t>(d); }

// Counts ALU instructions whose first operand is a float of the given width. Comparisons count,
// since their operands are floats, while integer-to-float conversions do not. Lowered arithmetic
// works on integers and so drops out of the count, which makes zero the sign of complete lowering.
unsigned count_float_alu(pyr_shader *s, unsigned bits) {
  unsigned n = 0;
  pyr_foreach_function_impl(impl, s) {
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        if (instr->type != pyr_instr_type_alu) continue;
        const pyr_alu_instr *alu = pyr_instr_as_alu(instr);
        const pyr_op_info &info = pyr_op_infos[alu->op];
        if (pyr_alu_type_get_base_type(info.input_types[0]) == pyr_type_float && alu->src[0].src.def->bit_size == bits)
          n++;
      }
    }
  }
  return n;
}

// The compile road lowers 64-bit float arithmetic always and 32-bit float
// arithmetic when the shader keeps 32-bit denormals; the translated shader
// computes what the host computes, denormals included.
TEST_F(KoSoftFloat, TheRoadLowersDoublesAndDenormPreservingFloats) {
  struct Case {
    const char *glsl;
    unsigned bits;
    uint64_t a, b, want;
  };
  // The operands make the product denormal. In the 32-bit case 0x00800001 times 0.5 is halfway
  // between two denormals and rounds to the even 0x00400000; adding 0x00800001 gives 0x00c00001.
  // If denormals were flushed, the product would vanish and the sum would stay 0x00800001, so the
  // comparison tells the two behaviours apart.
  const Case cases[] = {
      {"#version 450\nlayout(local_size_x = 1) in;\n"
       "layout(set = 0, binding = 0) buffer B { double d[]; };\nvoid main() { d[0] = d[1] * d[2] + d[1]; }\n",
       64, 0x0010000000000001, 0x3fe0000000000000, b64(f64(0x0010000000000001) * 0.5 + f64(0x0010000000000001))},
      {"#version 450\n#extension GL_EXT_spirv_intrinsics : require\n"
       "spirv_execution_mode(extensions = [\"SPV_KHR_float_controls\"], capabilities = [4464], 4459, 32);\n"
       "layout(local_size_x = 1) in;\n"
       "layout(set = 0, binding = 0) buffer B { float f[]; };\nvoid main() { f[0] = f[1] * f[2] + f[1]; }\n",
       32, 0x00800001, 0x3f000000, b32(f32(0x00800001) * 0.5f + f32(0x00800001))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bits);
    void *ctx = ralloc_context(nullptr);
    pyr_shader *s = translate(c.glsl, ctx);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(count_float_alu(s, c.bits), 0u);
    const pyr_shader *lib = ko_softfloat_library(dev, c.bits);
    // A second shader takes the library already built.
    ASSERT_NE(translate(c.glsl, ctx), nullptr);
    EXPECT_EQ(ko_softfloat_library(dev, c.bits), lib);

    // The buffer holds three elements: the result in element 0, left zero, then a and b in
    // elements 1 and 2 as the shaders index them. Copying the first `size` bytes of a uint64_t
    // takes its low half for 32-bit floats, which relies on a little-endian host.
    const unsigned size = c.bits / 8;
    std::vector<uint8_t> data(3 * size);
    memcpy(&data[size], &c.a, size);
    memcpy(&data[2 * size], &c.b, size);
    pyr_interp_memory mem;
    mem.buffers.push_back({0, 0, 0, 0, data});
    const pyr_interp_result res = pyr_interp_run(s, pyr_interp_config{}, mem);
    ASSERT_TRUE(res.ok()) << res.message;
    // Starting from zero matters for the 32-bit case: the copy fills four bytes, and the upper
    // half must stay zero to equal `want`, which b32 zero-extends.
    uint64_t got = 0;
    memcpy(&got, mem.buffers[0].data.data(), size);
    EXPECT_EQ(got, c.want);
    ralloc_free(ctx);
  }
  // Plain 32-bit floats stay hardware floats.
  void *ctx = ralloc_context(nullptr);
  pyr_shader *s = translate("#version 450\nlayout(local_size_x = 1) in;\n"
                            "layout(set = 0, binding = 0) buffer B { float f[]; };\n"
                            "void main() { f[0] = f[1] * f[2]; }\n",
                            ctx);
  ASSERT_NE(s, nullptr);
  // The device offers denormal preservation here too, so the multiplication that remains shows
  // that the shader's own execution mode selects the lowering, not the device feature.
  EXPECT_EQ(count_float_alu(s, 32), 1u);
  ralloc_free(ctx);
}

// One operation of `bits`-bit floats: its opcode, its operand sizes (the
// first's when zero) and the host's result.
struct Op {
  pyr_op op;
  // A width of 1 stands for a boolean operand: check_ops loads 32 bits and compares them with
  // zero.
  unsigned src_bits[3];
  // The width at which results are compared; higher bits of the 64-bit output slot are masked off.
  // Comparisons use 32 because their boolean is widened by b2i32.
  unsigned result_bits;
  // Receives the three operand patterns of a case, used or not, and returns the expected result as
  // a bit pattern zero-extended to 64 bits.
  std::function<uint64_t(const uint64_t *)> host;
};


// minNum and maxNum as the IR defines them: a NaN operand gives the other,
// equal zeros give -0 for min and +0 for max.
template <typename T> T minmax(T a, T b, bool max) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  // Zeros of opposite sign compare equal, so the sign bit of a decides. For min(+0, -0) signbit(a)
  // is false and equals max, so b, the -0, is returned; for max(-0, +0) both are true and b, the
  // +0, is returned. Other equal values have the same bits, so either choice serves.
  if (a == b) return std::signbit(a) == max ? b : a;
  return max ? std::max(a, b) : std::min(a, b);
}
// NaN gives +0, and a zero is returned as it came, so -0 keeps its sign; copysign alone would turn
// zeros into 1 or -1.
template <typename T> T sign(T a) { return std::isnan(a) ? T(0) : a == 0 ? a : std::copysign(T(1), a); }
// The negated test sends NaN to +0 along with negative values and -0; written as a <= 0 it would
// let NaN through to the last branch.
template <typename T> T sat(T a) { return !(a > 0) ? T(0) : a > 1 ? T(1) : a; }
// Unfused: the product rounds before the sum.
float mad(float a, float b, float c) {
  // The volatile store forces the product to be rounded and keeps the compiler from contracting
  // both steps into a fused operation. With a and c at 0x00800001 and b at 0.5, rounding twice
  // gives 0x00c00001, while a fused operation would give 0x00c00002.
  volatile float p = a * b;
  return p + c;
}
double mad(double a, double b, double c) {
  volatile double p = a * b;
  return p + c;
}

// Runs `ops` over `cases` (operand bit patterns, three per case) in one
// shader: invocation i computes every operation on case i. The shader is
// lowered by `lower`, checked, and run in the interpreter 64 cases at a time;
// each result must equal the host's bit for bit (any NaN matches any NaN).
void check_ops(const pyr_compiler_options *options, const std::vector<Op> &ops,
               const std::vector<std::array<uint64_t, 3>> &cases, const std::function<bool(pyr_shader *)> &lower) {
  constexpr unsigned kGroup = 64;
  pyr_builder b = pyr_builder_init_simple_shader(ZUNA_SHADER_COMPUTE, options, "softfloat");
  b.shader->info.workgroup_size[0] = kGroup;
  const auto buffer = [&](uint32_t binding) {
    pyr_def *index = _pyr_build_vulkan_resource_index(&b, 3, 32, pyr_imm_int(&b, 0), {.desc_set = 0, .binding = binding});
    return _pyr_build_load_vulkan_descriptor(&b, 3, 32, index);
  };
  pyr_def *lid = _pyr_build_load_local_invocation_index(&b);
  // Each case takes 24 input bytes, three 8-byte slots whatever the operand width, and each result
  // takes one 8-byte slot. With 13 operations, invocation 2 writes result 3 at 2 * 104 + 24 = 232,
  // which is the offset (2 * 13 + 3) * 8 that the check reads back.
  pyr_def *in_base = pyr_imul_imm(&b, lid, 24);
  pyr_def *out_base = pyr_imul_imm(&b, lid, 8 * unsigned(ops.size()));
  for (size_t k = 0; k < ops.size(); k++) {
    const Op &op = ops[k];
    const unsigned n = pyr_op_infos[op.op].num_inputs;
    pyr_def *src[3] = {};
    for (unsigned i = 0; i < n; i++) {
      const unsigned bits = op.src_bits[i] ? op.src_bits[i] : op.src_bits[0];
      // Operands narrower than 64 bits are read from the low half of their slot, matching the host
      // functions, which truncate the pattern to 32 bits.
      pyr_def *v = _pyr_build_load_ssbo(&b, 1, bits == 1 ? 32 : bits, buffer(0), pyr_iadd_imm(&b, in_base, 8 * i),
                                        {.align_mul = 8});
      src[i] = bits == 1 ? pyr_ine(&b, v, pyr_imm_int(&b, 0)) : v;
    }
    pyr_def *r = pyr_build_alu(&b, op.op, src[0], src[1], src[2], nullptr);
    // The two widenings bring booleans to 32 bits and then 32-bit results to 64, so one store size
    // fits every operation and the upper half of a narrow result is zero.
    if (r->bit_size == 1) r = pyr_b2i32(&b, r);
    if (r->bit_size == 32) r = pyr_u2u64(&b, r);
    _pyr_build_store_ssbo(&b, r, buffer(1), pyr_iadd_imm(&b, out_base, 8 * unsigned(k)),
                          {.write_mask = 1, .align_mul = 8});
  }
  pyr_shader *s = b.shader;
  // The lowering must report progress; otherwise the shader would run with its native float
  // instructions and the comparison would say nothing about the library.
  ASSERT_TRUE(lower(s));
  ASSERT_EQ(pyr_validate_shader(s), "");
  // Searches the lowered shader for the tested opcodes at whatever width they occur, so code
  // brought in from the library must not contain them either. Instructions with a 1-bit first
  // operand are exempt, which leaves b2f64 to be judged by its results.
  for (size_t k = 0; k < ops.size(); k++) {
    pyr_foreach_function_impl(impl, s) {
      pyr_foreach_block(block, impl) {
        pyr_foreach_instr(instr, block) {
          if (instr->type == pyr_instr_type_alu && pyr_instr_as_alu(instr)->op == ops[k].op &&
              pyr_instr_as_alu(instr)->src[0].src.def->bit_size != 1)
            ADD_FAILURE() << pyr_op_infos[ops[k].op].name << " was not lowered";
        }
      }
    }
  }

  // Counts all mismatches but prints just the first 20, so a broken routine does not flood the
  // log. The increment sits last in the condition and is reached only on a mismatch.
  unsigned failures = 0;
  for (size_t first = 0; first < cases.size(); first += kGroup) {
    pyr_interp_memory mem;
    std::vector<uint8_t> in(kGroup * 24), out(kGroup * 8 * ops.size());
    // The last batch may be short: 2948 cases give 46 full groups and one of 4. The workgroup
    // still runs 64 invocations, so the buffers keep their full size; the spare ones compute on
    // zeros and their results are not read.
    const size_t count = std::min<size_t>(kGroup, cases.size() - first);
    for (size_t i = 0; i < count; i++) memcpy(&in[i * 24], cases[first + i].data(), 24);
    mem.buffers.push_back({0, 0, 0, 0, in});
    mem.buffers.push_back({0, 1, 0, 0, out});
    pyr_interp_config config;
    config.step_budget = uint64_t(1) << 30;
    const pyr_interp_result res = pyr_interp_run(s, config, mem);
    ASSERT_TRUE(res.ok()) << res.message;
    for (size_t i = 0; i < count; i++) {
      const std::array<uint64_t, 3> &c = cases[first + i];
      for (size_t k = 0; k < ops.size(); k++) {
        uint64_t got;
        memcpy(&got, &mem.buffers[1].data[(i * ops.size() + k) * 8], 8);
        const unsigned rb = ops[k].result_bits;
        if (rb < 64) got &= (uint64_t(1) << rb) - 1;
        const uint64_t want = ops[k].host(c.data());
        const bool both_nan = rb == 32 ? std::isnan(f32(got)) && std::isnan(f32(want))
                                       : rb == 64 && std::isnan(f64(got)) && std::isnan(f64(want));
        // Float results are checked as floats; integer ones as they are.
        if (got != want && !both_nan && failures++ < 20)
          ADD_FAILURE() << pyr_op_infos[ops[k].op].name << "(" << std::hex << c[0] << ", " << c[1] << ", " << c[2]
                        << "): got " << got << ", want " << want;
      }
    }
  }
  EXPECT_EQ(failures, 0u);
  ralloc_free(s);
}

std::vector<std::array<uint64_t, 3>> cases_from(const std::vector<uint64_t> &table, unsigned random_bits,
                                                unsigned random_count) {
  std::vector<std::array<uint64_t, 3>> cases;
  // Pairs every table value with every other and itself, in both orders, so 30 values give 900
  // cases. The third operand, used by fmad, is spread over the table by the index formula: i = 2,
  // j = 5 gives 30 % 30, entry 0.
  for (size_t i = 0; i < table.size(); i++)
    for (size_t j = 0; j < table.size(); j++) cases.push_back({table[i], table[j], table[(i * 7 + j * 3 + 1) % table.size()]});
  // A fixed seed makes the same cases come back on each run, so a reported failure can be
  // reproduced.
  std::mt19937_64 rng(88);
  // Shifting a 64-bit value by 64 is undefined, so the full mask is written out separately.
  const uint64_t mask = random_bits == 64 ? ~uint64_t(0) : (uint64_t(1) << random_bits) - 1;
  for (unsigned i = 0; i < random_count; i++) {
    // Close exponents for the sums that cancel, any for the rest.
    const uint64_t a = rng() & mask;
    // Even cases change just the mantissa of a: the 32-bit mask shifted by 9 is 0x007fffff, and a
    // shift by 12 leaves the 52 mantissa bits of a double. Both operands then share sign and
    // exponent, so comparisons, min and max hang on the mantissa alone. Unrelated random patterns
    // would rarely be that close.
    const uint64_t b = i % 2 ? rng() & mask : (a ^ (rng() & (mask >> (random_bits == 64 ? 12 : 9))));
    cases.push_back({a, b, rng() & mask});
  }
  return cases;
}

using A = const uint64_t *;

// The operations both libraries emulate, on T (float or double); results of
// comparisons are the b2i32 of their truth.
template <typename T> std::vector<Op> common_ops() {
  using U = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
  constexpr unsigned n = sizeof(T) * 8;
  // fabs and fneg are expected to be pure bit operations, so the host clears or flips this bit
  // instead of doing float arithmetic.
  constexpr U sign_bit = U(1) << (n - 1);
  // The operation lambdas below capture this helper and `bits` by value, because the returned list
  // outlives this function.
  const auto x = [](A v, int i) { return std::bit_cast<T>(U(v[i])); };
  const auto bits = [](T t) { return uint64_t(std::bit_cast<U>(t)); };
  return {
      {pyr_op_fadd, {n}, n, [=](A v) { return bits(x(v, 0) + x(v, 1)); }},
      {pyr_op_fmul, {n}, n, [=](A v) { return bits(x(v, 0) * x(v, 1)); }},
      {pyr_op_fmad, {n}, n, [=](A v) { return bits(mad(x(v, 0), x(v, 1), x(v, 2))); }},
      {pyr_op_fmin, {n}, n, [=](A v) { return bits(minmax(x(v, 0), x(v, 1), false)); }},
      {pyr_op_fmax, {n}, n, [=](A v) { return bits(minmax(x(v, 0), x(v, 1), true)); }},
      {pyr_op_fabs, {n}, n, [=](A v) { return uint64_t(U(v[0]) & U(~sign_bit)); }},
      {pyr_op_fneg, {n}, n, [=](A v) { return uint64_t(U(v[0]) ^ sign_bit); }},
      {pyr_op_fsign, {n}, n, [=](A v) { return bits(sign(x(v, 0))); }},
      {pyr_op_fsat, {n}, n, [=](A v) { return bits(sat(x(v, 0))); }},
      {pyr_op_feq, {n}, 32, [=](A v) { return uint64_t(x(v, 0) == x(v, 1)); }},
      {pyr_op_fneu, {n}, 32, [=](A v) { return uint64_t(x(v, 0) != x(v, 1)); }},
      {pyr_op_flt, {n}, 32, [=](A v) { return uint64_t(x(v, 0) < x(v, 1)); }},
      {pyr_op_fge, {n}, 32, [=](A v) { return uint64_t(x(v, 0) >= x(v, 1)); }},
  };
}

TEST_F(KoSoftFloat, SinglePrecisionMatchesTheHost) {
  const pyr_shader *lib = ko_softfloat_library(dev, 32);
  ASSERT_NE(lib, nullptr);
  // Several entries are there to be combined. 0x33800000 is 2^-24, half a unit in the last place
  // of 1.0: added to 0x3f800000 it ties down to the even 0x3f800000, added to 0x3f800001 it ties
  // up to 0x3f800002. 0x1f800000 is 2^-64, whose square is the denormal 2^-128.
  const std::vector<uint64_t> table = {
      0x00000000, 0x80000000, 0x00000001, 0x80000001, 0x007fffff, 0x807fffff, 0x00800000, 0x80800000,
      0x00400000, 0x3f800000, 0xbf800000, 0x3f800001, 0x33800000, 0xb3800000, 0x3fc00000, 0x40400000,
      0x3dcccccd, 0x3eaaaaab, 0x7f7fffff, 0xff7fffff, 0x7f000000, 0x7f800000, 0xff800000, 0x7fc00000,
      0x7f800001, 0xffc00001, 0x4b000000, 0x34000000, 0x00000003, 0x1f800000};
  check_ops(qsc_get_compiler_options(dev->compiler), common_ops<float>(), cases_from(table, 32, 2048),
            [&](pyr_shader *s) { return pyr_lower_floats(s, lib); });
}

TEST_F(KoSoftFloat, DoublePrecisionMatchesTheHost) {
  const pyr_shader *lib = ko_softfloat_library(dev, 64);
  ASSERT_NE(lib, nullptr);
  const auto d = [](A v, int i) { return f64(v[i]); };
  std::vector<Op> ops = common_ops<double>();
  // Adds the operations the 32-bit library has no counterpart for, among them conversions with
  // other operand widths. ffract is defined by a rounded subtraction, so the smallest negative
  // denormal gives 1.0 rather than a value below it. nearbyint rounds ties to even under the
  // default rounding mode. b2f64 tests the low 32 bits, as the shader's load does.
  const std::vector<Op> more = {
      {pyr_op_ftrunc, {64}, 64, [=](A v) { return b64(std::trunc(d(v, 0))); }},
      {pyr_op_ffloor, {64}, 64, [=](A v) { return b64(std::floor(d(v, 0))); }},
      {pyr_op_ffract, {64}, 64, [=](A v) { return b64(d(v, 0) - std::floor(d(v, 0))); }},
      {pyr_op_fround_even, {64}, 64, [=](A v) { return b64(std::nearbyint(d(v, 0))); }},
      {pyr_op_fisfinite, {64}, 32, [=](A v) { return uint64_t(std::isfinite(d(v, 0))); }},
      {pyr_op_f2f32, {64}, 32, [=](A v) { return b32(float(d(v, 0))); }},
      {pyr_op_f2f64, {32}, 64, [=](A v) { return b64(double(f32(v[0]))); }},
      {pyr_op_i2f64, {32}, 64, [=](A v) { return b64(double(int32_t(v[0]))); }},
      {pyr_op_u2f64, {32}, 64, [=](A v) { return b64(double(uint32_t(v[0]))); }},
      {pyr_op_i2f64, {64}, 64, [=](A v) { return b64(double(int64_t(v[0]))); }},
      {pyr_op_u2f64, {64}, 64, [=](A v) { return b64(double(v[0])); }},
      {pyr_op_b2f64, {1}, 64, [=](A v) { return b64(uint32_t(v[0]) ? 1.0 : 0.0); }},
  };
  ops.insert(ops.end(), more.begin(), more.end());
  // The later entries also probe the narrowing to float: 0x47efffffe0000000 is the largest float
  // and 0x36a0000000000000 the smallest denormal one. 0x380fffffe0000000 lies halfway between the
  // largest denormal and the smallest normal float and must round to the even 0x00800000.
  const std::vector<uint64_t> table = {
      0x0000000000000000, 0x8000000000000000, 0x0000000000000001, 0x8000000000000001, 0x000fffffffffffff,
      0x800fffffffffffff, 0x0010000000000000, 0x0008000000000000, 0x3ff0000000000000, 0xbff0000000000000,
      0x3ff0000000000001, 0x3ca0000000000000, 0xbca0000000000000, 0x3ff8000000000000, 0x4004000000000000,
      0xc00c000000000000, 0x3fe0000000000000, 0x3fe0000000000001, 0x3fb999999999999a, 0x3fd5555555555555,
      0x7fefffffffffffff, 0xffefffffffffffff, 0x7fe0000000000000, 0x7ff0000000000000, 0xfff0000000000000,
      0x7ff8000000000000, 0x7ff0000000000001, 0xfff8000000000001, 0x4330000000000000, 0x4340000000000001,
      0xc32fffffffffffff, 0x0000000000000003, 0x36a0000000000000, 0x47efffffe0000000, 0x380fffffe0000000,
      0x41dfffffffc00000, 0xc1e0000000000000};
  check_ops(qsc_get_compiler_options(dev->compiler), ops, cases_from(table, 64, 2048),
            [&](pyr_shader *s) { return pyr_lower_doubles(s, lib, pyr_lower_fp64_full_software); });
}

// The square root is in the library though no lowering calls it: its calls
// are built here as the lowerings build theirs.
TEST_F(KoSoftFloat, DoubleSquareRootMatchesTheHost) {
  const pyr_shader *lib = ko_softfloat_library(dev, 64);
  ASSERT_NE(lib, nullptr);
  const pyr_function *fn = pyr_softfloat_find_function(lib, "__fsqrt64(u641;", nullptr);
  ASSERT_NE(fn, nullptr);
  const auto lower = [&](pyr_shader *s) {
    pyr_function_impl *impl = pyr_shader_get_entrypoint(s);
    // The instructions are collected first because the second loop inserts and removes
    // instructions, which would disturb a walk over the same blocks.
    std::vector<pyr_alu_instr *> found;
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        if (instr->type == pyr_instr_type_alu && pyr_instr_as_alu(instr)->op == pyr_op_fsqrt)
          found.push_back(pyr_instr_as_alu(instr));
      }
    }
    pyr_builder b = pyr_builder_create(impl);
    for (pyr_alu_instr *alu : found) {
      pyr_def *r = pyr_softfloat_call_per_component(&b, alu, fn, &glsl_type_builtin_uint64_t);
      // Users are moved to the call's result before the square root is removed, so no instruction
      // is left referring to a deleted value.
      pyr_def_rewrite_uses(&alu->def, r);
      pyr_instr_remove_v(&alu->instr);
    }
    pyr_index_ssa_defs(impl);
    pyr_progress(true, impl, pyr_metadata_none);
    pyr_opt_deref_impl(impl);
    // Returning false when nothing was found makes check_ops fail instead of passing without
    // having tested the routine.
    return !found.empty();
  };
  std::vector<std::array<uint64_t, 3>> cases;
  for (double x : {0.0, -0.0, 1.0, 2.0, 4.0, 0.25, 1e-310, 4.9e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
                   -1.0, double(INFINITY), -double(INFINITY), double(NAN), 3.0, 10.0, 0.1})
    cases.push_back({b64(x), 0, 0});
  std::mt19937_64 rng(3);
  // The shift clears the sign bit. Negative inputs other than -0 give NaN, and NaNs match each
  // other, so random ones would add little; the list above covers them with -1 and negative
  // infinity.
  for (int i = 0; i < 1024; i++) cases.push_back({rng() >> 1, 0, 0});
  check_ops(qsc_get_compiler_options(dev->compiler), {{pyr_op_fsqrt, {64}, 64, [](A v) { return b64(std::sqrt(f64(v[0]))); }}},
            cases, lower);
}

// Truncating conversions to integers, on values in range (the IR leaves
// others undefined).
TEST_F(KoSoftFloat, DoubleToIntegerConversionsTruncate) {
  const pyr_shader *lib = ko_softfloat_library(dev, 64);
  ASSERT_NE(lib, nullptr);
  const auto d = [](A v) { return f64(v[0]); };
  // The cast through uint32_t keeps a negative result from being sign-extended: -1 must become
  // 0x00000000ffffffff to match the masked 32-bit output.
  const std::vector<Op> ops = {
      {pyr_op_f2i32, {64}, 32, [=](A v) { return uint64_t(uint32_t(int32_t(d(v)))); }},
      {pyr_op_f2i64, {64}, 64, [=](A v) { return uint64_t(int64_t(d(v))); }},
  };
  const std::vector<Op> unsigned_ops = {
      {pyr_op_f2u32, {64}, 32, [=](A v) { return uint64_t(uint32_t(d(v))); }},
      {pyr_op_f2u64, {64}, 64, [=](A v) { return uint64_t(d(v)); }},
  };
  std::vector<std::array<uint64_t, 3>> cases, unsigned_cases;
  for (double x : {0.0, -0.0, 0.25, -0.75, 1.0, -1.0, 1.5, -2.5, 1e-310, 2147483647.5, 2147483647.0,
                   -2147483648.0, 123456789.987, -98765.4321}) {
    cases.push_back({b64(x), 0, 0});
    // Converting a value of -1 or below to an unsigned type is undefined on the host as well.
    // -0.75 may stay, since it truncates to 0.
    if (x > -1.0) unsigned_cases.push_back({b64(x), 0, 0});
  }
  for (double x : {4294967295.0, 3000000000.5}) unsigned_cases.push_back({b64(x), 0, 0});
  std::mt19937_64 rng(7);
  for (int i = 0; i < 256; i++) {
    // A value within [-1, 1) scaled by at most 2^31 stays in the range of int32_t, and its
    // magnitude, at most 2^31, fits uint32_t, so the same draw serves both lists.
    const double x = std::ldexp(std::uniform_real_distribution<double>(-1.0, 1.0)(rng), int(rng() % 32));
    cases.push_back({b64(x), 0, 0});
    unsigned_cases.push_back({b64(std::fabs(x)), 0, 0});
  }
  const auto lower = [&](pyr_shader *s) { return pyr_lower_doubles(s, lib, pyr_lower_fp64_full_software); };
  check_ops(qsc_get_compiler_options(dev->compiler), ops, cases, lower);
  check_ops(qsc_get_compiler_options(dev->compiler), unsigned_ops, unsigned_cases, lower);
  // Past 32 bits only the 64-bit conversions are defined.
  std::vector<std::array<uint64_t, 3>> wide;
  // From 2^52 + 1, where doubles have no fraction bits left, up to 2^63 - 1024, the largest double
  // that int64_t can hold.
  for (double x : {4503599627370497.0, 9007199254740992.0, 4611686018427387904.0, 9223372036854774784.0})
    wide.push_back({b64(x), 0, 0});
  // Index 1 picks the 64-bit entry of both lists, so their order above matters.
  check_ops(qsc_get_compiler_options(dev->compiler), {ops[1], unsigned_ops[1]}, wide, lower);
}

} // namespace

} // namespace softfloat_test
