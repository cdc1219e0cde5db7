// Storage-buffer work compiled by vkCreateComputePipelines and run on the
// simulated GPU of each generation: every atomic kind returns the old value
// and leaves the combined one, .length() counts elements, and a subgroup
// broadcast in divergent code takes the first active invocation's value.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "compiler/spirv/tests/spirv_test_kit.h"
#include "zelphi/vulkan/ko_queue.h"
#include "ko_dispatch_fixture.h"

namespace storage_gpu_test {

namespace {

constexpr uint32_t kGroups = 2;
constexpr uint32_t kLanes = kGroups * 64;

// One cell per invocation; each field takes one atomic kind.
constexpr unsigned kKinds = 11;
const char *const kKindNames[kKinds] = {"add",  "umin", "umax", "and",         "or",          "xor",
                                        "xchg", "imin", "imax", "cas matches", "cas differs"};
const char *const kShader = R"(#version 450
#extension GL_KHR_shader_subgroup_ballot : require
layout(local_size_x = 64) in;
struct Cell { uint add_, umin_, umax_, and_, or_, xor_, xchg_; int imin_, imax_; uint cas_hit, cas_miss; };
layout(std430, set = 0, binding = 0) buffer In { uint shared_sum; uint data[128]; Cell cells[]; };
layout(std430, set = 0, binding = 1) buffer Out { uint r[]; };
void main() {
  uint i = gl_GlobalInvocationID.x;
  uint x = data[i];
  uint o = i * 14u;
  r[o + 0u] = atomicAdd(cells[i].add_, x);
  r[o + 1u] = atomicMin(cells[i].umin_, x);
  r[o + 2u] = atomicMax(cells[i].umax_, x);
  r[o + 3u] = atomicAnd(cells[i].and_, x);
  r[o + 4u] = atomicOr(cells[i].or_, x);
  r[o + 5u] = atomicXor(cells[i].xor_, x);
  r[o + 6u] = atomicExchange(cells[i].xchg_, x);
  r[o + 7u] = uint(atomicMin(cells[i].imin_, int(x)));
  r[o + 8u] = uint(atomicMax(cells[i].imax_, int(x)));
  uint seen = cells[i].cas_hit;
  r[o + 9u] = atomicCompSwap(cells[i].cas_hit, seen, x);
  r[o + 10u] = atomicCompSwap(cells[i].cas_miss, seen ^ 1u, x);
  atomicAdd(shared_sum, i + 1u);
  r[o + 11u] = uint(cells.length());
  r[o + 12u] = uint(r.length());
  uint b;
  if ((gl_SubgroupInvocationID & 3u) == 2u)
    b = subgroupBroadcastFirst(gl_SubgroupInvocationID * 7u + 1u);
  else
    b = subgroupBroadcastFirst(gl_SubgroupInvocationID * 3u + 5u);
  r[o + 13u] = b;
}
)";
constexpr unsigned kResults = 14;
constexpr uint32_t kCells = kLanes + 3; // more cells than lanes: .length() is not the lane count

uint32_t mix(uint32_t v) {
  v ^= v >> 16;
  v *= 0x7feb352d;
  v ^= v >> 15;
  v *= 0x846ca68b;
  return v ^ (v >> 16);
}

// The cell's initial field k for invocation i.
uint32_t initial(uint32_t i, unsigned k) { return mix(i * 31 + k + 1); }

// The combined value of atomic kind k.
uint32_t combined(unsigned k, uint32_t old, uint32_t x) {
  switch (k) {
  case 0: return old + x;
  case 1: return std::min(old, x);
  case 2: return std::max(old, x);
  case 3: return old & x;
  case 4: return old | x;
  case 5: return old ^ x;
  case 6: return x;
  case 7: return uint32_t(std::min(int32_t(old), int32_t(x)));
  case 8: return uint32_t(std::max(int32_t(old), int32_t(x)));
  case 9: return x;
  default: return old;
  }
}

class StorageGpu : public KoDispatch, public ::testing::WithParamInterface<const char *> {
protected:
  void SetUp() override {
    KoDispatch::SetUp();
    open_instance(GetParam());
    ASSERT_EQ(create_device(), VK_SUCCESS);
    d().GetDeviceQueue(device(), 0, 0, &queue);
  }
};

TEST_P(StorageGpu, AtomicsLengthAndDivergentBroadcast) {
  const std::vector<uint32_t> spirv = compile_glsl(kShader, "comp");
  ASSERT_FALSE(spirv.empty());
  const VkDeviceSize in_size = 4 + 128 * 4 + kCells * kKinds * 4, out_size = kLanes * kResults * 4;
  build(spirv, in_size, out_size, kGroups);
  if (HasFatalFailure()) return;
  auto word = [&](VkDeviceSize off) -> uint32_t * { return reinterpret_cast<uint32_t *>(map + off); };
  auto cell = [&](uint32_t i, unsigned k) { return word(4 + 128 * 4 + (i * kKinds + k) * 4); };
  *word(0) = 0;
  for (uint32_t i = 0; i < 128; i++) {
    // Signed and unsigned orders differ on some lanes: top bits vary.
    *word(4 + 4 * i) = mix(i + 1000);
  }
  for (uint32_t i = 0; i < kCells; i++)
    for (unsigned k = 0; k < kKinds; k++) *cell(i, k) = initial(i, k);
  memset(map + out_offset, 0xcd, out_size);
  ASSERT_EQ(submit(), "");
  uint32_t want_sum = 0;
  unsigned failures = 0;
  for (uint32_t i = 0; i < kLanes && failures < 12; i++) {
    const uint32_t x = mix(i + 1000);
    want_sum += i + 1;
    auto result = [&](unsigned k) { return *word(out_offset + (i * kResults + k) * 4); };
    for (unsigned k = 0; k < kKinds; k++) {
      const uint32_t old = initial(i, k);
      if (result(k) != old || *cell(i, k) != combined(k, old, x)) {
        ADD_FAILURE() << kKindNames[k] << " on lane " << i << ": returned " << result(k) << " (want " << old
                      << "), left " << *cell(i, k) << " (want " << combined(k, old, x) << ")";
        failures++;
      }
    }
    EXPECT_EQ(result(11), kCells) << "cells.length() on lane " << i;
    EXPECT_EQ(result(12), kLanes * kResults) << "r.length() on lane " << i;
    // The first active invocation of each side is subgroup lane 2 or lane 0.
    const uint32_t want_b = (i % 4) == 2 ? 2 * 7 + 1 : 0 * 3 + 5;
    if (result(13) != want_b) {
      ADD_FAILURE() << "broadcast-first on lane " << i << " = " << result(13) << ", want " << want_b;
      failures++;
    }
  }
  EXPECT_EQ(*word(0), want_sum) << "atomicAdd by every invocation";
}

INSTANTIATE_TEST_SUITE_P(Generations, StorageGpu, ::testing::Values("630", "740", "830"),
                         [](const ::testing::TestParamInfo<const char *> &p) { return std::string("A") + p.param; });

} // namespace

} // namespace storage_gpu_test
