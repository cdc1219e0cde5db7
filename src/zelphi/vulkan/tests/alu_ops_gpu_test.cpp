// Everyday GLSL arithmetic compiled by vkCreateComputePipelines and run on
// the simulated GPU of each generation: every kernel compiles, and its
// results equal the IR interpreter's run of the same shader.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <tuple>

#include "compiler/spirv/tests/spirv_test_kit.h"
#include "zelphi/vulkan/ko_queue.h"
#include "ko_dispatch_fixture.h"
#include "ko_test_util.h"

namespace alu_ops_gpu_test {

namespace {

constexpr uint32_t kGroups = 2;
constexpr uint32_t kLanes = kGroups * 64;
constexpr unsigned kSlots = 8; // results per invocation

// A kernel: `body` reads `uint x = data[i]` (and `float f, g, h` made from it
// exactly) and writes up to kSlots results to r[o + k]. Float results may be
// `ulps` units in the last place from the interpreter's. `globals` are
// declarations after the two buffers' (other views of them, layouts);
// `needs` names the one feature the kernel needs beyond the core ones: a
// model without it must refuse the pipeline naming the feature. A kernel
// with a `subgroup` size runs in workgroups of that size, which the stage
// requires as its subgroup size (and the interpreter takes); others run in
// workgroups of 64 at the model's default.
struct Op {
  const char *name;
  const char *extensions;
  const char *body;
  unsigned ulps;
  const char *globals = "";
  const char *needs = nullptr;
  unsigned subgroup = 0;
};

const Op kOps[] = {
    {"isign", "", "r[o] = uint(sign(int(x))); r[o + 1u] = uint(sign(int(x >> 30) - 1));", 0},
    {"ubitfield_extract", "",
     "r[o] = bitfieldExtract(x, int((x >> 27) & 15u), int((x >> 22) & 15u));"
     "r[o + 1u] = bitfieldExtract(x, 3, 9);",
     0},
    {"ibitfield_extract", "",
     "r[o] = uint(bitfieldExtract(int(x), int((x >> 27) & 15u), int((x >> 22) & 15u)));"
     "r[o + 1u] = uint(bitfieldExtract(int(x), 5, 11));",
     0},
    {"bitfield_insert", "",
     "r[o] = bitfieldInsert(x, x * 7u, int((x >> 27) & 15u), int((x >> 22) & 15u));"
     "r[o + 1u] = bitfieldInsert(x, x >> 9, 4, 12);",
     0},
    {"step", "",
     "r[o] = floatBitsToUint(step(f, g)); vec2 s = step(vec2(g, 0.5), vec2(f, h));"
     "r[o + 1u] = floatBitsToUint(s.x); r[o + 2u] = floatBitsToUint(s.y);",
     0},
    {"packHalf2x16", "", "r[o] = packHalf2x16(vec2(f, g)); r[o + 1u] = packHalf2x16(vec2(h, 1.0));", 0},
    {"unpackHalf2x16", "", "vec2 v = unpackHalf2x16(x & 0x7bff7bffu); r[o] = floatBitsToUint(v.x + v.y);", 0},
    {"pack/unpackUnorm4x8", "",
     "r[o] = packUnorm4x8(vec4(f, g, h, f * 0.3)); vec4 u = unpackUnorm4x8(x);"
     "r[o + 1u] = floatBitsToUint(u.x); r[o + 2u] = floatBitsToUint(u.y);"
     "r[o + 3u] = floatBitsToUint(u.z); r[o + 4u] = floatBitsToUint(u.w);",
     1},
    {"pack/unpackSnorm2x16", "",
     "r[o] = packSnorm2x16(vec2(f * 3.0 - 2.0, g)); vec2 u = unpackSnorm2x16(x);"
     "r[o + 1u] = floatBitsToUint(u.x); r[o + 2u] = floatBitsToUint(u.y);",
     1},
    {"packUnorm2x16", "", "r[o] = packUnorm2x16(vec2(f, h)); vec2 u = unpackUnorm2x16(x); "
     "r[o + 1u] = floatBitsToUint(u.x); r[o + 2u] = floatBitsToUint(u.y);", 1},
    {"ldexp", "", "r[o] = floatBitsToUint(ldexp(f, int(x >> 27) - 16)); r[o + 1u] = floatBitsToUint(ldexp(g, 3));", 0},
    {"frexp", "",
     "int e; float m = frexp(f * 1000.0, e); r[o] = floatBitsToUint(m); r[o + 1u] = uint(e);"
     "m = frexp(g, e); r[o + 2u] = floatBitsToUint(m); r[o + 3u] = uint(e);",
     0},
    {"pack_32_2x16_split", "#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require\n",
     "uint16_t a = uint16_t(x), b = uint16_t(x >> 16) * uint16_t(3); r[o] = (uint(a) << 16) | uint(b);", 0},
    {"bitfield_insert of 8 and 16 bits", "#extension GL_EXT_shader_explicit_arithmetic_types : require\n",
     "uint16_t a = uint16_t(x), b = uint16_t(x >> 16); int at = int(x & 7u), n = int((x >> 3) & 7u);"
     "r[o] = uint(bitfieldInsert(a, b, at, n + 1)); r[o + 1u] = uint(bitfieldInsert(a, b, 3, 13));"
     "r[o + 2u] = uint(bitfieldInsert(uint8_t(x), uint8_t(x >> 8), at, 8 - at));"
     "r[o + 3u] = uint(bitfieldInsert(int16_t(x), int16_t(-3), 0, n));",
     0},
    {"ffma", "", "r[o] = floatBitsToUint(fma(f, g, h)); r[o + 1u] = floatBitsToUint(fma(f, 3.0, g));", 0},
    {"load_local_invocation_index", "", "r[o] = gl_LocalInvocationIndex * 3u + x;", 0},
    // 32 KiB, the advertised limit: the compute registers' size code at its widest.
    {"shared memory at its limit", "shared uint big[8192];\n",
     "for (uint k = 0u; k < 128u; k++) big[gl_LocalInvocationIndex * 128u + k] = x + k; barrier();"
     "r[o] = big[8191u - gl_LocalInvocationIndex * 128u]; r[o + 1u] = big[(gl_LocalInvocationIndex * 4099u) & 8191u];",
     0},
    // 32-bit products the upper-bound pass narrows, and one it cannot.
    {"imul", "",
     "r[o] = (gl_WorkGroupID.x * gl_WorkGroupSize.x * x) & 0xffffffu; r[o + 1u] = x * (x >> 7);"
     "r[o + 2u] = (gl_WorkGroupID.x * gl_NumWorkGroups.x) & 0xffffffu;",
     0},
    {"f2i8, f2u8", "#extension GL_EXT_shader_explicit_arithmetic_types : require\n",
     "r[o] = uint(uint8_t(int8_t(f * 50.0))); r[o + 1u] = uint(uint8_t(abs(g) * 100.0));", 0},
    {"f2i16, f2u16", "#extension GL_EXT_shader_explicit_arithmetic_types : require\n",
     "r[o] = uint(int(int16_t(f * 1000.0))); r[o + 1u] = uint(uint16_t(abs(g) * 3000.0));", 0},
    {"f2f16", "#extension GL_EXT_shader_explicit_arithmetic_types : require\n",
     "float16_t a = float16_t(f), b = float16_t(g * 3.0); r[o] = uint(float16BitsToUint16(a + b));", 0},
    {"subgroup and/or of boolean vectors", "#extension GL_KHR_shader_subgroup_arithmetic : require\n",
     "bvec2 b = bvec2((x & 1u) != 0u, (x & 0x300u) != 0u); bvec2 t = bvec2(true, (x & 0x300u) != 0x300u);"
     "bvec2 a = subgroupAnd(t), v = subgroupOr(b), ae = subgroupAnd(b);"
     "r[o] = uint(a.x) | uint(a.y) << 1 | uint(v.x) << 2 | uint(v.y) << 3 | uint(ae.x) << 6 | uint(ae.y) << 7;",
     0},
    // A reduction or scan of a uniform boolean counts the invocations: a
    // boolean xor keeps the value where the count is odd (in the branch the
    // counts differ between subgroups).
    {"subgroupXor/InclusiveXor/ExclusiveXor of a uniform boolean",
     "#extension GL_KHR_shader_subgroup_arithmetic : require\n",
     "bool u = (gl_WorkGroupID.x & 1u) == 0u; bvec2 w = subgroupXor(bvec2(u, !u));"
     "if ((x & 3u) != 0u) { bvec2 v = subgroupXor(bvec2(!u, u));"
     "r[o + 1u] = uint(subgroupInclusiveXor(u)) | uint(subgroupExclusiveXor(!u)) << 1 | uint(v.x) << 2 |"
     " uint(v.y) << 3 | uint(subgroupInclusiveXor(bvec2(u, !u)).y) << 4; }"
     "r[o] = uint(subgroupXor(u)) | uint(w.x) << 1 | uint(w.y) << 2;",
     0},
    // The double multiply and conversion the uniform-value subgroup
    // lowering makes after the driver emulated the shader's doubles.
    {"subgroupAdd of a uniform double", "#extension GL_KHR_shader_subgroup_arithmetic : require\n",
     "double u = double(gl_WorkGroupID.x + 1u) * 0.375lf; uvec2 s = unpackDouble2x32(subgroupAdd(u));"
     "r[o] = s.x; r[o + 1u] = s.y; s = unpackDouble2x32(subgroupInclusiveAdd(u) * 0.5lf);"
     "r[o + 2u] = s.x; r[o + 3u] = s.y;",
     0},
    // Products of a uniform double: the value multiplied in a loop as often
    // as the invocations counted (in the branch the counts differ between
    // subgroups); an exclusive minimum or maximum is the value but in the
    // first invocation. Powers of 1.125 are exact.
    {"subgroupMul/InclusiveMul/ExclusiveMul/ExclusiveMin/Max of a uniform double",
     "#extension GL_KHR_shader_subgroup_arithmetic : require\n",
     "double u = 1.0lf + double(gl_WorkGroupID.x + 1u) * 0.125lf; uvec2 s = unpackDouble2x32(subgroupMul(u));"
     "r[o] = s.x; r[o + 1u] = s.y; if ((x & 3u) != 0u) { s = unpackDouble2x32(subgroupInclusiveMul(u));"
     "r[o + 2u] = s.x; r[o + 3u] = s.y; s = unpackDouble2x32(subgroupExclusiveMul(u)); r[o + 4u] = s.x;"
     "r[o + 5u] = s.y; s = unpackDouble2x32(subgroupExclusiveMin(u) + subgroupExclusiveMax(-u));"
     "r[o + 6u] = s.x; r[o + 7u] = s.y; }",
     0},
    // Doubles the driver emulates: the scans and reductions become shuffles
    // and emulated arithmetic (sums of these values are exact).
    {"subgroupAdd/Min/Max/InclusiveAdd of a non-uniform double",
     "#extension GL_KHR_shader_subgroup_arithmetic : require\n",
     "double v = double(f) * 3.0lf + double(g); uvec2 s = unpackDouble2x32(subgroupAdd(v)); r[o] = s.x;"
     "r[o + 1u] = s.y; s = unpackDouble2x32(subgroupMin(v)); r[o + 2u] = s.x; r[o + 3u] = s.y;"
     "s = unpackDouble2x32(subgroupMax(v)); r[o + 4u] = s.x; r[o + 5u] = s.y;"
     "if ((x & 3u) != 0u) { s = unpackDouble2x32(subgroupInclusiveAdd(v)); r[o + 6u] = s.x; r[o + 7u] = s.y; }",
     0},
    // Just off the halves' ties: rounding through a float rounded to
    // nearest would lose the 2^-40 that decides them.
    {"f2f16 of a double", "#extension GL_EXT_shader_explicit_arithmetic_types : require\n",
     "double d = double(f) + 0.00048828125lf + double(g) * 0.0000000000009094947017729282lf;"
     "r[o] = uint(float16BitsToUint16(float16_t(d))); r[o + 1u] = uint(float16BitsToUint16(float16_t(-d * 3.0lf)));"
     "r[o + 2u] = uint(float16BitsToUint16(float16_t(d * 1.0e6lf)));",
     0},
    {"subgroupBallotFindLSB/MSB", "#extension GL_KHR_shader_subgroup_ballot : require\n",
     "uvec4 b = subgroupBallot((x & 3u) == 0u); r[o] = subgroupBallotFindLSB(b); r[o + 1u] = subgroupBallotFindMSB(b);"
     "uvec4 c = subgroupBallot(gl_SubgroupInvocationID == 37u); r[o + 2u] = subgroupBallotFindLSB(c);"
     "r[o + 3u] = subgroupBallotFindMSB(c);",
     0},
    {"storage read-modify-write across a barrier", "",
     "r[o] = x; memoryBarrierBuffer(); barrier(); r[o + 1u] = r[(i ^ 1u) * 8u] + 1u; memoryBarrierBuffer();"
     "barrier(); r[(i ^ 1u) * 8u] += 3u;",
     0},
    {"i2i32, i2i16, i2f32, i2f16 of 8 bits", "#extension GL_EXT_shader_explicit_arithmetic_types : require\n",
     "r[o] = uint(int(int8_t(x))); r[o + 1u] = uint(int(int16_t(int8_t(x >> 8))));"
     "r[o + 2u] = floatBitsToUint(float(int8_t(x >> 16))); r[o + 3u] = uint(int(int8_t(x >> 24)) >> 3);"
     "r[o + 4u] = uint(float16BitsToUint16(float16_t(int8_t(x >> 4))));",
     0},
    // bytes of the output words: the rest of each word keeps its filler
    {"8-bit storage-buffer stores",
     "#extension GL_EXT_shader_explicit_arithmetic_types : require\n#extension GL_EXT_shader_8bit_storage : require\n",
     "r8[o * 4u] = uint8_t(x); r8[o * 4u + 5u] = uint8_t(x >> 8); r8[o * 4u + 10u] = uint8_t(x * 3u + 1u);"
     "r8[o * 4u + 15u] = uint8_t(int8_t(f * 50.0)); r8[o * 4u + 16u] = d8[i * 4u + 3u] + uint8_t(1);",
     0,
     "layout(std430, set = 0, binding = 1) buffer Out8 { uint8_t r8[]; };\n"
     "layout(std430, set = 0, binding = 0) readonly buffer In8 { uint8_t d8[]; };\n",
     "storageBuffer8BitAccess"},
    // booleans in shared memory are 32-bit words, read back as booleans
    {"boolean vectors and structures in shared memory", "",
     "sb[gl_LocalInvocationIndex] = bvec3((x & 1u) != 0u, (x & 2u) != 0u, (x & 4u) != 0u);"
     "st[gl_LocalInvocationIndex] = T((x & 8u) != 0u, bvec2((x & 16u) != 0u, (x & 32u) != 0u), f); barrier();"
     "bvec3 b = sb[63u - gl_LocalInvocationIndex]; T t = st[gl_LocalInvocationIndex ^ 5u]; vec3 fb = vec3(b);"
     "vec2 ft = vec2(t.b); r[o] = floatBitsToUint(fb.x); r[o + 1u] = floatBitsToUint(fb.y);"
     "r[o + 2u] = floatBitsToUint(fb.z); r[o + 3u] = floatBitsToUint(float(t.a)); r[o + 4u] = floatBitsToUint(ft.x);"
     "r[o + 5u] = floatBitsToUint(ft.y); r[o + 6u] = floatBitsToUint(t.f);",
     0, "shared bvec3 sb[64];\nstruct T { bool a; bvec2 b; float f; };\nshared T st[64];\n"},
    // xor undoes a value counted twice, unlike and/or
    {"subgroup xor of booleans and integers", "#extension GL_KHR_shader_subgroup_arithmetic : require\n",
     "bvec2 b = bvec2((x & 1u) != 0u, (x & 0x300u) != 0u); bvec2 v = subgroupXor(b);"
     "bool s = subgroupXor((x & 4u) != 0u); r[o] = uint(v.x) | uint(v.y) << 1 | uint(s) << 2;"
     "r[o + 1u] = subgroupXor(x & 0x104u); r[o + 2u] = subgroupAdd(x & 7u);",
     0},
};

// Inclusive and exclusive scans of each operation and type, in whole
// subgroups and with invocations inactive (whole clusters of eight among
// them), in subgroups of 64 and 128: the GPU scans clusters of eight, then
// carries each cluster's total into the next.
std::vector<Op> scan_ops() {
  struct Type {
    const char *name, *result, *ops[6], *values[6];
  };
  static const Type types[] = {
      {"uint", "%s", {"Add", "Min", "Max", "And", "Or", "Xor"},
       {"x", "x", "x", "(x | 0xfff0ff0fu)", "(x & 0x000f00f1u)", "x"}},
      {"int", "uint(%s)", {"Add", "Min", "Max", "And", "Or", "Xor"},
       {"int(x)", "int(x)", "int(x)", "int(x | 0x0ff0ff0fu)", "int(x & 0x800f00f1u)", "int(x)"}},
      {"float", "floatBitsToUint(%s)", {"Add", "Min", "Max"}, {"f", "f", "f"}},
  };
  static std::vector<std::string> texts; // the rows' names and bodies
  static std::vector<Op> rows;
  if (!rows.empty()) return rows;
  for (const Type &t : types)
    for (const char *form : {"Inclusive", "Exclusive"})
      for (bool partial : {false, true})
        for (unsigned size : {64u, 128u}) {
          std::string body = partial ? "if (((x >> 3) & 3u) != 0u && (gl_LocalInvocationIndex & 24u) != 8u) { " : "";
          for (unsigned k = 0; k < 6 && t.ops[k]; k++) {
            const std::string call = std::string("subgroup") + form + t.ops[k] + "(" + t.values[k] + ")";
            char value[160];
            snprintf(value, sizeof value, t.result, call.c_str());
            body += "r[o + " + std::to_string(k) + "u] = " + value + "; ";
          }
          if (partial) body += "}";
          texts.push_back(std::string("subgroup ") + form + " scans of " + t.name + ", " + std::to_string(size) +
                          "-wide" + (partial ? ", some inactive" : ""));
          texts.push_back(body);
        }
  for (size_t k = 0; k < texts.size(); k += 2)
    rows.push_back({texts[k].c_str(), "#extension GL_KHR_shader_subgroup_arithmetic : require\n",
                    texts[k + 1].c_str(), 0, "", nullptr, 64u << ((k / 2) & 1)});
  return rows;
}

const std::vector<Op> &ops() {
  static const std::vector<Op> all = [] {
    std::vector<Op> v(std::begin(kOps), std::end(kOps));
    for (const Op &op : scan_ops()) v.push_back(op);
    return v;
  }();
  return all;
}

const char *const kBuffers = R"(
layout(std430, set = 0, binding = 0) readonly buffer In { uint data[]; };
layout(std430, set = 0, binding = 1) buffer Out { uint r[]; };
)";

// Floats of a few hundred values in [-1.5, 2.5), exact in half precision.
const char *const kPrologue = R"(
void main() {
  uint i = gl_GlobalInvocationID.x;
  uint x = data[i];
  uint o = i * 8u;
  float f = float(int(x & 0x3ffu) - 384) / 256.0;
  float g = float(int((x >> 10) & 0x3ffu) - 384) / 256.0;
  float h = float(int((x >> 20) & 0x3ffu) - 384) / 256.0;
)";

std::string shader(const Op &op) {
  return std::string("#version 450\n") + op.extensions + "layout(local_size_x = " +
         std::to_string(op.subgroup ? op.subgroup : 64) + ") in;" + kBuffers + op.globals + kPrologue + "  " +
         op.body + "\n}\n";
}

std::vector<uint32_t> inputs() {
  std::vector<uint32_t> v = {0, 1, 0xffffffff, 0x80000000, 0x7fffffff, 0x00010000, 0x3f800000, 0xbf800000};
  std::mt19937 rng(115);
  while (v.size() < kLanes) v.push_back(rng());
  return v;
}

int64_t ulp_distance(uint32_t a, uint32_t b) {
  auto key = [](uint32_t v) { return (v & 0x80000000u) ? -int64_t(v & 0x7fffffffu) : int64_t(v); };
  return std::llabs(key(a) - key(b));
}

// A device of the model with every feature it offers, and its subgroup
// sizes and workgroup limit.
class EveryFeatureDispatch : public KoDispatch {
protected:
  void open(const char *gpu) {
    open_instance(gpu);
    // Every feature the model offers.
    VkPhysicalDeviceVulkan13Features v13 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    VkPhysicalDeviceVulkan12Features v12 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, &v13};
    VkPhysicalDeviceVulkan11Features v11 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES, &v12};
    VkPhysicalDeviceFeatures2 f = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &v11};
    pdev->vk.dispatch_table.GetPhysicalDeviceFeatures2(pdev_handle, &f);
    storage_8bit = v12.storageBuffer8BitAccess;
    VkPhysicalDeviceVulkan13Properties p13 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_PROPERTIES};
    VkPhysicalDeviceProperties2 p = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &p13};
    pdev->vk.dispatch_table.GetPhysicalDeviceProperties2(pdev_handle, &p);
    min_subgroup = p13.minSubgroupSize;
    max_subgroup = p13.maxSubgroupSize;
    max_invocations = p.properties.limits.maxComputeWorkGroupInvocations;
    ASSERT_EQ(create_device(&f), VK_SUCCESS);
    d().GetDeviceQueue(device(), 0, 0, &queue);
  }
  bool storage_8bit = false;
  uint32_t min_subgroup = 0, max_subgroup = 0, max_invocations = 0;
};

class AluOpsGpu : public EveryFeatureDispatch,
                  public ::testing::WithParamInterface<std::tuple<const char *, unsigned>> {
protected:
  void SetUp() override {
    KoDispatch::SetUp();
    open(std::get<0>(GetParam()));
  }

  bool offered(const char *feature) const {
    if (!strcmp(feature, "storageBuffer8BitAccess")) return storage_8bit;
    ADD_FAILURE() << "no such feature: " << feature;
    return false;
  }
};

TEST_P(AluOpsGpu, CompilesAndMatchesTheInterpreter) {
  const Op &op = ops()[std::get<1>(GetParam())];
  const std::string glsl = shader(op);
  SCOPED_TRACE(glsl);
  const std::vector<uint32_t> spirv = compile_glsl(glsl, "comp");
  ASSERT_FALSE(spirv.empty());
  if (op.needs && !offered(op.needs)) {
    // Refused at creation, naming the feature.
    std::vector<std::string> log;
    LogCapture capture;
    capture.install(&log);
    VkResult r = VK_SUCCESS;
    create_pipeline(spirv,
                    {{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
                     {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}},
                    VK_NULL_HANDLE, nullptr, 0, nullptr, &r);
    capture.remove();
    EXPECT_NE(r, VK_SUCCESS);
    // The feature, or the SPIR-V capability of its name, which the module
    // declares and which is checked first.
    std::string all, needs = op.needs;
    for (const std::string &l : log) all += l + "\n";
    needs[0] = char(toupper(needs[0]));
    EXPECT_TRUE(all.find(op.needs) != std::string::npos || all.find(needs) != std::string::npos) << all;
    return;
  }
  const uint32_t size = op.subgroup ? op.subgroup : 64, groups = kLanes / size;
  VkPipelineShaderStageRequiredSubgroupSizeCreateInfo required = {
      VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_REQUIRED_SUBGROUP_SIZE_CREATE_INFO, nullptr, size};
  if (op.subgroup) {
    ASSERT_TRUE(size >= min_subgroup && size <= max_subgroup)
        << "subgroups of " << size << " outside " << min_subgroup << ".." << max_subgroup;
  }
  const std::vector<uint32_t> in = inputs();
  const std::vector<uint32_t> blank(kLanes * kSlots, 0xcdcdcdcd);
  const std::vector<std::vector<uint32_t>> want = run_compute(glsl, {in, blank}, {}, groups, size);
  ASSERT_EQ(want.size(), 2u);

  // The required size alone: it makes the waves that size, so each
  // workgroup is one whole subgroup, as the interpreter runs it.
  build(spirv, kLanes * 4, kLanes * kSlots * 4, groups, nullptr, 0, op.subgroup ? &required : nullptr);
  if (HasFatalFailure()) return;
  memcpy(map, in.data(), kLanes * 4);
  memset(map + out_offset, 0xcd, kLanes * kSlots * 4);
  ASSERT_EQ(submit(), "");
  unsigned failures = 0;
  for (uint32_t k = 0; k < kLanes * kSlots && failures < 8; k++) {
    uint32_t got;
    memcpy(&got, map + out_offset + 4 * k, 4);
    if (got == want[1][k] || (op.ulps && ulp_distance(got, want[1][k]) <= op.ulps)) continue;
    ADD_FAILURE() << op.name << ": invocation " << k / kSlots << " result " << k % kSlots << " (input 0x" << std::hex
                  << in[k / kSlots] << ") is 0x" << got << ", the interpreter's 0x" << want[1][k];
    failures++;
  }
}

class WaveSizeGpu : public EveryFeatureDispatch, public ::testing::WithParamInterface<const char *> {
protected:
  void SetUp() override {
    KoDispatch::SetUp();
    open(GetParam());
  }
  // Runs `glsl` in one workgroup of `threads` and returns its first `words`
  // results; `stage_next` and `stage_flags` go to the stage.
  std::vector<uint32_t> run(const std::string &glsl, uint32_t threads, uint32_t words,
                            const void *stage_next = nullptr, VkPipelineShaderStageCreateFlags stage_flags = 0) {
    const std::vector<uint32_t> spirv = compile_glsl(glsl, "comp");
    EXPECT_FALSE(spirv.empty());
    build(spirv, threads * 4, words * 4, 1, nullptr, 0, stage_next, stage_flags);
    if (HasFatalFailure()) return {};
    memset(map, 0, threads * 4);
    memset(map + out_offset, 0xcd, words * 4);
    EXPECT_EQ(submit(), "");
    std::vector<uint32_t> out(words);
    memcpy(out.data(), map + out_offset, words * 4);
    return out;
  }
};

// The largest workgroup the model advertises, 1024 wide (1024x2 where it
// offers 2048 invocations), exchanging values through shared memory across
// a barrier: its waves must all be resident at once, in doubled waves where
// only those fit.
TEST_P(WaveSizeGpu, LargestWorkgroupWithABarrierRuns) {
  ASSERT_GE(max_invocations, 1024u);
  const uint32_t rows = max_invocations / 1024, n = 1024 * rows;
  const std::string last = std::to_string(n - 1), count = std::to_string(n);
  const std::string glsl = "#version 450\nlayout(local_size_x = 1024, local_size_y = " + std::to_string(rows) +
                           ") in;\n" + kBuffers + "shared uint s[" + count + "];\nvoid main() {\n" +
                           "  uint i = gl_LocalInvocationIndex;\n"
                           "  s[i] = i * 3u + 1u;\n"
                           "  barrier();\n"
                           "  r[i] = s[" + last + "u - i] + s[(i + 1u) % " + count + "u] * 65536u;\n}\n";
  const std::vector<uint32_t> got = run(glsl, n, n);
  ASSERT_EQ(got.size(), n);
  unsigned failures = 0;
  for (uint32_t i = 0; i < n && failures < 8; i++) {
    const uint32_t want = ((n - 1 - i) * 3 + 1) + (((i + 1) % n) * 3 + 1) * 65536u;
    if (got[i] == want) continue;
    ADD_FAILURE() << "invocation " << i << " of " << n << ": 0x" << std::hex << got[i] << ", want 0x" << want;
    failures++;
  }
}

// A required subgroup size is the size of every subgroup, with full
// subgroups required or not: gl_SubgroupSize, the invocations a reduction
// counts and the number of subgroups agree with it.
TEST_P(WaveSizeGpu, RequiredSubgroupSizeIsTheWaveSize) {
  const uint32_t threads = 2 * max_subgroup;
  const std::string glsl = "#version 450\n#extension GL_KHR_shader_subgroup_arithmetic : require\n"
                           "layout(local_size_x = " + std::to_string(threads) + ") in;\n" + kBuffers +
                           "void main() {\n"
                           "  uint i = gl_LocalInvocationIndex;\n"
                           "  r[5u * i] = gl_SubgroupSize;\n"
                           "  r[5u * i + 1u] = subgroupAdd(1u);\n"
                           "  r[5u * i + 2u] = gl_NumSubgroups;\n"
                           "  r[5u * i + 3u] = gl_SubgroupID;\n"
                           "  r[5u * i + 4u] = gl_SubgroupInvocationID;\n"
                           "}\n";
  unsigned runs = 0;
  for (uint32_t size = min_subgroup; size <= max_subgroup; size *= 2)
    for (bool full : {false, true}) {
      SCOPED_TRACE("required size " + std::to_string(size) + (full ? ", full subgroups" : ""));
      TearDown();
      SetUp();
      VkPipelineShaderStageRequiredSubgroupSizeCreateInfo required = {
          VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_REQUIRED_SUBGROUP_SIZE_CREATE_INFO, nullptr, size};
      const std::vector<uint32_t> got = run(glsl, threads, 5 * threads, &required,
                                            full ? VK_PIPELINE_SHADER_STAGE_CREATE_REQUIRE_FULL_SUBGROUPS_BIT : 0);
      ASSERT_EQ(got.size(), 5 * threads);
      unsigned failures = 0;
      for (uint32_t i = 0; i < threads && failures < 4; i++) {
        const uint32_t want[5] = {size, size, threads / size, i / size, i % size};
        for (unsigned k = 0; k < 5; k++)
          if (got[5 * i + k] != want[k] && failures++ < 4)
            ADD_FAILURE() << "invocation " << i << " result " << k << ": " << got[5 * i + k] << ", want " << want[k];
      }
      runs++;
    }
  EXPECT_GE(runs, 2u);
}

// The subgroup values packed into one word by shifts of 8 and 16: each
// field must keep its bits, at the default wave size and at each required
// one.
TEST_P(WaveSizeGpu, SubgroupValuesPackedIntoOneWord) {
  const uint32_t threads = 2 * max_subgroup;
  const std::string glsl = "#version 450\n#extension GL_KHR_shader_subgroup_basic : require\n"
                           "layout(local_size_x = " + std::to_string(threads) + ") in;\n" + kBuffers +
                           "void main() {\n"
                           "  r[gl_LocalInvocationIndex] = gl_NumSubgroups | gl_SubgroupID << 8 |\n"
                           "                               gl_SubgroupInvocationID << 16;\n"
                           "}\n";
  unsigned runs = 0;
  for (uint32_t size = 0; size <= max_subgroup; size = size ? size * 2 : min_subgroup) {
    SCOPED_TRACE(size ? "required size " + std::to_string(size) : std::string("default size"));
    TearDown();
    SetUp();
    VkPipelineShaderStageRequiredSubgroupSizeCreateInfo required = {
        VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_REQUIRED_SUBGROUP_SIZE_CREATE_INFO, nullptr, size};
    const std::vector<uint32_t> got = run(glsl, threads, threads, size ? &required : nullptr);
    ASSERT_EQ(got.size(), threads);
    // Without a required size, invocation 0's subgroup count tells the
    // wave size the model chose.
    uint32_t wave = size;
    for (uint32_t w = min_subgroup; !size && w <= max_subgroup; w *= 2)
      if (threads / w == (got[0] & 0xff)) wave = w;
    ASSERT_NE(wave, 0u) << "invocation 0: 0x" << std::hex << got[0];
    unsigned failures = 0;
    for (uint32_t i = 0; i < threads && failures < 8; i++) {
      const uint32_t want = threads / wave | (i / wave) << 8 | (i % wave) << 16;
      if (got[i] == want) continue;
      ADD_FAILURE() << "invocation " << i << ": 0x" << std::hex << got[i] << ", want 0x" << want;
      failures++;
    }
    runs++;
  }
  EXPECT_GE(runs, 2u);
}

INSTANTIATE_TEST_SUITE_P(Generations, WaveSizeGpu, ::testing::Values("618", "630", "740", "830"));

INSTANTIATE_TEST_SUITE_P(Generations, AluOpsGpu,
                         ::testing::Combine(::testing::Values("618", "630", "740", "830"),
                                            ::testing::Range(0u, unsigned(ops().size()))),
                         [](const ::testing::TestParamInfo<std::tuple<const char *, unsigned>> &p) {
                           std::string name = std::string("A") + std::get<0>(p.param) + "_";
                           for (const char *c = ops()[std::get<1>(p.param)].name; *c; c++)
                             name += isalnum((unsigned char)*c) ? *c : '_';
                           return name;
                         });

} // namespace

} // namespace alu_ops_gpu_test
