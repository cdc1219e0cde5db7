// Integer division compiled by vkCreateComputePipelines and run on the
// simulated GPU of each generation, with exact special functions and with
// the simulator's special-function unit one unit in the last place low or
// high, as hardware may be: every quotient and remainder of 32-bit and
// 16-bit pairs (edges and seeded random values) must equal the host's.
// The same pipeline read from another device's pipeline-cache data runs
// without a compile and gives the same results.
#include <cstdlib>
#include <random>
#include <string>
#include <utility>

#include "compiler/spirv/tests/spirv_test_kit.h"
#include "vulkan/runtime/vk_common_entrypoints.h"
#include "zelphi/vulkan/ko_queue.h"
#include "ko_dispatch_fixture.h"

namespace idiv_gpu_test {

namespace {

// Per pair (n, d): 32-bit udiv, umod and idiv; 16-bit udiv, umod and idiv of
// the low halves; and, for the test's own check that the mode is on,
// inversesqrt(float(d)).
constexpr unsigned kResults = 7;
const char *const kShader = R"(#version 450
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
layout(local_size_x = 64) in;
layout(std430, set = 0, binding = 0) readonly buffer In { uvec2 pairs[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Out { uint r[]; };
void main() {
  uint i = gl_GlobalInvocationID.x;
  uint n = pairs[i].x, d = pairs[i].y;
  uint o = i * 7u;
  r[o + 0u] = n / d;
  r[o + 1u] = n % d;
  r[o + 2u] = uint(int(n) / int(d));
  uint16_t n16 = uint16_t(n), d16 = uint16_t(d);
  r[o + 3u] = uint(n16 / d16);
  r[o + 4u] = uint(n16 % d16);
  r[o + 5u] = uint(uint16_t(int16_t(n16) / int16_t(d16)));
  r[o + 6u] = floatBitsToUint(inversesqrt(float(d)));
}
)";

constexpr uint32_t kGroups = 64;
constexpr uint32_t kPairs = kGroups * 64;

// The host's results for a pair; false where the operation is undefined
// (a zero divisor, the smallest signed value by -1).
bool reference(unsigned k, uint32_t n, uint32_t d, uint32_t *out) {
  const uint16_t n16 = uint16_t(n), d16 = uint16_t(d);
  switch (k) {
  case 0: *out = d ? n / d : 0; return d != 0;
  case 1: *out = d ? n % d : 0; return d != 0;
  case 2:
    if (!d || (n == 0x80000000u && d == 0xffffffffu)) return false;
    *out = uint32_t(int32_t(n) / int32_t(d));
    return true;
  case 3: *out = d16 ? n16 / d16 : 0; return d16 != 0;
  case 4: *out = d16 ? n16 % d16 : 0; return d16 != 0;
  case 5:
    if (!d16 || (n16 == 0x8000 && d16 == 0xffff)) return false;
    *out = uint16_t(int16_t(n16) / int16_t(d16));
    return true;
  default: return false;
  }
}

std::vector<std::pair<uint32_t, uint32_t>> make_pairs() {
  std::vector<std::pair<uint32_t, uint32_t>> p = {
      {0xffffffff, 1},   {7, 0xffffffff},      {0xfffffffe, 0xffffffff}, {uint32_t(-7), 2}, {0x80000000, 1},
      {0xffffffff, 3},   {0xffffffff, 0x10001}, {123456789, 10},          {65535, 3},        {0xffff, 0xffff},
      {0x8000, 0xffff},  {27178, 107},          {4, 4},                   {0, 5}};
  std::mt19937 rng(147);
  while (p.size() < kPairs) {
    const uint32_t n = rng() >> (rng() % 32), d = rng() >> (rng() % 32);
    if (d) p.push_back({n, d});
  }
  // Pair 0's divisor is 4 for the mode check: inversesqrt(4) is 0.5.
  p[0] = {0xffffffff, 4};
  return p;
}

class IdivGpu : public KoDispatch, public ::testing::WithParamInterface<const char *> {
protected:
  void SetUp() override {
    KoDispatch::SetUp();
    open_instance(GetParam());
    VkPhysicalDeviceFeatures2 f = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    f.features.shaderInt16 = VK_TRUE;
    ASSERT_EQ(create_device(&f), VK_SUCCESS);
    d().GetDeviceQueue(device(), 0, 0, &queue);
  }
  void TearDown() override {
    unsetenv("OMBREL_KGSL_SFU_ULP");
    KoDispatch::TearDown();
  }
};

TEST_P(IdivGpu, ExactWithExactAndPerturbedSpecialFunctions) {
  const std::vector<uint32_t> spirv = compile_glsl(kShader, "comp");
  ASSERT_FALSE(spirv.empty());
  const std::vector<std::pair<uint32_t, uint32_t>> pairs = make_pairs();
  build(spirv, kPairs * 8, kPairs * kResults * 4, kGroups);
  if (HasFatalFailure()) return;
  for (const char *mode : {"0", "1", "-1"}) {
    SCOPED_TRACE(std::string("special functions moved by ") + mode + " ulp");
    setenv("OMBREL_KGSL_SFU_ULP", mode, 1);
    for (uint32_t i = 0; i < kPairs; i++) {
      memcpy(map + 8 * i, &pairs[i].first, 4);
      memcpy(map + 8 * i + 4, &pairs[i].second, 4);
    }
    memset(map + out_offset, 0xcd, kPairs * kResults * 4);
    ASSERT_EQ(submit(), "");
    auto result = [&](uint32_t i, unsigned k) {
      uint32_t v;
      memcpy(&v, map + out_offset + (i * kResults + k) * 4, 4);
      return v;
    };
    // The mode is on: inversesqrt(4) is 0.5 exactly, or a unit off.
    EXPECT_EQ(result(0, 6), uint32_t(0x3f000000 + atoi(mode)));
    static const char *const names[] = {"udiv32", "umod32", "idiv32", "udiv16", "umod16", "idiv16"};
    unsigned failures = 0;
    for (uint32_t i = 0; i < kPairs && failures < 10; i++) {
      for (unsigned k = 0; k < 6; k++) {
        uint32_t want = 0, got = result(i, k);
        if (!reference(k, pairs[i].first, pairs[i].second, &want)) continue;
        if (k >= 3) got &= 0xffff;
        if (got != want) {
          ADD_FAILURE() << names[k] << "(" << pairs[i].first << ", " << pairs[i].second << ") = " << got << ", want "
                        << want;
          failures++;
        }
      }
    }
  }
}

TEST_P(IdivGpu, PipelineFromAnotherDevicesCacheDataRunsTheSame) {
  const std::vector<uint32_t> spirv = compile_glsl(kShader, "comp");
  ASSERT_FALSE(spirv.empty());
  const std::vector<std::pair<uint32_t, uint32_t>> pairs = make_pairs();
  const VkDeviceSize out_size = kPairs * kResults * 4;
  auto run = [&]() {
    for (uint32_t i = 0; i < kPairs; i++) {
      memcpy(map + 8 * i, &pairs[i].first, 4);
      memcpy(map + 8 * i + 4, &pairs[i].second, 4);
    }
    memset(map + out_offset, 0xcd, out_size);
    EXPECT_EQ(submit(), "");
    return std::vector<uint8_t>(map + out_offset, map + out_offset + out_size);
  };
  const std::vector<uint8_t> empty;
  build(spirv, kPairs * 8, out_size, kGroups, &empty);
  if (HasFatalFailure()) return;
  const std::vector<uint8_t> first = run();
  const std::vector<uint8_t> data = cache_data();
  // The shader's record names its kind (index 0 of the driver's table), not
  // raw data: a 32-byte header, the count, then the record.
  ASSERT_GE(data.size(), 40u);
  uint32_t count, kind;
  memcpy(&count, data.data() + 32, 4);
  memcpy(&kind, data.data() + 36, 4);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(kind, 0u);

  // Another device: the record becomes a shader object as the cache is
  // created, and the pipeline is found there without a compile.
  TearDown();
  SetUp();
  build(spirv, kPairs * 8, out_size, kGroups, &data,
        VK_PIPELINE_CREATE_FAIL_ON_PIPELINE_COMPILE_REQUIRED_BIT);
  if (HasFatalFailure()) return;
  const VkPipelineCreationFeedbackFlags hit =
      VK_PIPELINE_CREATION_FEEDBACK_VALID_BIT | VK_PIPELINE_CREATION_FEEDBACK_APPLICATION_PIPELINE_CACHE_HIT_BIT;
  EXPECT_EQ(feedback.flags, hit);
  EXPECT_EQ(stage_feedback.flags, hit);
  const std::vector<uint8_t> second = run();
  EXPECT_TRUE(first == second);
  // The run did something: the first quotient is the host's.
  uint32_t want = 0, got = 0;
  if (reference(0, pairs[0].first, pairs[0].second, &want)) {
    memcpy(&got, second.data(), 4);
    EXPECT_EQ(got, want);
  }
}

INSTANTIATE_TEST_SUITE_P(Generations, IdivGpu, ::testing::Values("630", "740", "830"),
                         [](const ::testing::TestParamInfo<const char *> &p) { return std::string("A") + p.param; });

} // namespace

} // namespace idiv_gpu_test
