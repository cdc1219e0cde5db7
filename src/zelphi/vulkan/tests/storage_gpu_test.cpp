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
#include "ko_gpu_fixture.h"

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

class StorageGpu : public KoGpu, public ::testing::WithParamInterface<const char *> {
protected:
  void SetUp() override {
    KoGpu::SetUp();
    open_instance(GetParam());
    ASSERT_EQ(create_device(), VK_SUCCESS);
    d().GetDeviceQueue(device(), 0, 0, &queue);
  }
  void TearDown() override {
    if (dev) {
      for (VkBuffer b : buffers) d().DestroyBuffer(device(), b, nullptr);
      if (memory) d().FreeMemory(device(), memory, nullptr);
      if (pipeline) d().DestroyPipeline(device(), pipeline, nullptr);
      if (module) d().DestroyShaderModule(device(), module, nullptr);
      if (layout) d().DestroyPipelineLayout(device(), layout, nullptr);
      if (set_layout) d().DestroyDescriptorSetLayout(device(), set_layout, nullptr);
      if (pool) d().DestroyDescriptorPool(device(), pool, nullptr);
      if (cmd_pool) d().DestroyCommandPool(device(), cmd_pool, nullptr);
      if (fence) d().DestroyFence(device(), fence, nullptr);
    }
    KoGpu::TearDown();
  }
  const vk_device_dispatch_table &d() const { return dev->vk.dispatch_table; }
  VkDevice device() const { return ko_device_to_handle(dev); }

  // The pipeline, two buffers in one host-visible memory and a command
  // buffer that dispatches once.
  void build(const std::vector<uint32_t> &spirv, VkDeviceSize in_size, VkDeviceSize out_size) {
    const VkDescriptorSetLayoutBinding b[2] = {
        {0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}};
    VkDescriptorSetLayoutCreateInfo sli = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 2, b};
    ASSERT_EQ(d().CreateDescriptorSetLayout(device(), &sli, nullptr, &set_layout), VK_SUCCESS);
    VkPipelineLayoutCreateInfo li = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 1, &set_layout, 0,
                                     nullptr};
    ASSERT_EQ(d().CreatePipelineLayout(device(), &li, nullptr, &layout), VK_SUCCESS);
    VkShaderModuleCreateInfo mi = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, spirv.size() * 4,
                                   spirv.data()};
    ASSERT_EQ(d().CreateShaderModule(device(), &mi, nullptr, &module), VK_SUCCESS);
    VkComputePipelineCreateInfo ci = {VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    ci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_COMPUTE_BIT,
                module, "main", nullptr};
    ci.layout = layout;
    ASSERT_EQ(d().CreateComputePipelines(device(), VK_NULL_HANDLE, 1, &ci, nullptr, &pipeline), VK_SUCCESS);

    VkPhysicalDeviceMemoryProperties2 mp = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2};
    ko_GetPhysicalDeviceMemoryProperties2(pdev_handle, &mp);
    const VkMemoryPropertyFlags want = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    uint32_t type = 0;
    for (uint32_t i = 0; i < mp.memoryProperties.memoryTypeCount; i++)
      if ((mp.memoryProperties.memoryTypes[i].propertyFlags & want) == want) {
        type = i;
        break;
      }
    out_offset = (in_size + 255) & ~VkDeviceSize(255);
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, out_offset + out_size, type};
    ASSERT_EQ(d().AllocateMemory(device(), &ai, nullptr, &memory), VK_SUCCESS);
    void *p = nullptr;
    ASSERT_EQ(d().MapMemory(device(), memory, 0, VK_WHOLE_SIZE, 0, &p), VK_SUCCESS);
    map = static_cast<uint8_t *>(p);
    const VkDeviceSize sizes[2] = {in_size, out_size}, offsets[2] = {0, out_offset};
    for (unsigned i = 0; i < 2; i++) {
      VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
      bi.size = sizes[i];
      bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
      VkBuffer buf = VK_NULL_HANDLE;
      ASSERT_EQ(d().CreateBuffer(device(), &bi, nullptr, &buf), VK_SUCCESS);
      buffers.push_back(buf);
      VkBindBufferMemoryInfo bind = {VK_STRUCTURE_TYPE_BIND_BUFFER_MEMORY_INFO, nullptr, buf, memory, offsets[i]};
      ASSERT_EQ(d().BindBufferMemory2(device(), 1, &bind), VK_SUCCESS);
    }
    const VkDescriptorPoolSize ps = {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2};
    VkDescriptorPoolCreateInfo pi = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr, 0, 1, 1, &ps};
    ASSERT_EQ(d().CreateDescriptorPool(device(), &pi, nullptr, &pool), VK_SUCCESS);
    VkDescriptorSetAllocateInfo dai = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr, pool, 1, &set_layout};
    ASSERT_EQ(d().AllocateDescriptorSets(device(), &dai, &set), VK_SUCCESS);
    const VkDescriptorBufferInfo infos[2] = {{buffers[0], 0, VK_WHOLE_SIZE}, {buffers[1], 0, VK_WHOLE_SIZE}};
    VkWriteDescriptorSet w[2];
    for (unsigned i = 0; i < 2; i++) {
      w[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, i, 0, 1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER};
      w[i].pBufferInfo = &infos[i];
    }
    d().UpdateDescriptorSets(device(), 2, w, 0, nullptr);

    VkCommandPoolCreateInfo cpi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
    ASSERT_EQ(d().CreateCommandPool(device(), &cpi, nullptr, &cmd_pool), VK_SUCCESS);
    VkCommandBufferAllocateInfo cai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, cmd_pool,
                                       VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    ASSERT_EQ(d().AllocateCommandBuffers(device(), &cai, &cb), VK_SUCCESS);
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    ASSERT_EQ(d().BeginCommandBuffer(cb, &bi), VK_SUCCESS);
    d().CmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    d().CmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
    d().CmdDispatch(cb, kGroups, 1, 1);
    ASSERT_EQ(d().EndCommandBuffer(cb), VK_SUCCESS);
    VkFenceCreateInfo fi = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    ASSERT_EQ(d().CreateFence(device(), &fi, nullptr, &fence), VK_SUCCESS);
  }

  // Submits the command buffer and waits; the fault text, or "".
  std::string submit() {
    VkCommandBufferSubmitInfo cbi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, nullptr, cb, 0};
    VkSubmitInfo2 si = {VK_STRUCTURE_TYPE_SUBMIT_INFO_2, nullptr, 0, 0, nullptr, 1, &cbi, 0, nullptr};
    EXPECT_EQ(d().ResetFences(device(), 1, &fence), VK_SUCCESS);
    EXPECT_EQ(d().QueueSubmit2(queue, 1, &si, fence), VK_SUCCESS);
    d().WaitForFences(device(), 1, &fence, VK_TRUE, UINT64_MAX);
    ko_queue *q = ko_queue_from_handle(queue);
    ombrel_kgsl_submission *s = ombrel_kgsl_submission_get(q->msm_queue_id, q->fence.load());
    const std::string why = !s ? "no submission" : s->faulted ? s->fault : !s->executed ? "not executed" : "";
    if (s) ombrel_kgsl_submission_free(s);
    return why;
  }

  VkQueue queue = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkShaderModule module = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  VkDescriptorSet set = VK_NULL_HANDLE;
  VkCommandPool cmd_pool = VK_NULL_HANDLE;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  std::vector<VkBuffer> buffers;
  VkDeviceSize out_offset = 0;
  uint8_t *map = nullptr;
};

TEST_P(StorageGpu, AtomicsLengthAndDivergentBroadcast) {
  const std::vector<uint32_t> spirv = compile_glsl(kShader, "comp");
  ASSERT_FALSE(spirv.empty());
  const VkDeviceSize in_size = 4 + 128 * 4 + kCells * kKinds * 4, out_size = kLanes * kResults * 4;
  build(spirv, in_size, out_size);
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
