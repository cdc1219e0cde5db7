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
#include "ko_gpu_fixture.h"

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

class IdivGpu : public KoGpu, public ::testing::WithParamInterface<const char *> {
protected:
  void SetUp() override {
    KoGpu::SetUp();
    open_instance(GetParam());
    VkPhysicalDeviceFeatures2 f = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    f.features.shaderInt16 = VK_TRUE;
    ASSERT_EQ(create_device(&f), VK_SUCCESS);
    d().GetDeviceQueue(device(), 0, 0, &queue);
  }
  void TearDown() override {
    unsetenv("OMBREL_KGSL_SFU_ULP");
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
      if (cache) vk_common_DestroyPipelineCache(device(), cache, nullptr);
    }
    buffers.clear();
    memory = VK_NULL_HANDLE;
    pipeline = VK_NULL_HANDLE;
    module = VK_NULL_HANDLE;
    layout = VK_NULL_HANDLE;
    set_layout = VK_NULL_HANDLE;
    pool = VK_NULL_HANDLE;
    cmd_pool = VK_NULL_HANDLE;
    fence = VK_NULL_HANDLE;
    cache = VK_NULL_HANDLE;
    KoGpu::TearDown();
  }
  const vk_device_dispatch_table &d() const { return dev->vk.dispatch_table; }
  VkDevice device() const { return ko_device_to_handle(dev); }

  // The pipeline (through `cache` with its initial data, when given), two
  // buffers in one host-visible memory and a command buffer that dispatches
  // once.
  void build(const std::vector<uint32_t> &spirv, VkDeviceSize in_size, VkDeviceSize out_size,
             const std::vector<uint8_t> *cache_data = nullptr, VkPipelineCreateFlags flags = 0) {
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
    if (cache_data) {
      const VkPipelineCacheCreateInfo pci = {VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO, nullptr, 0,
                                             cache_data->size(), cache_data->data()};
      ASSERT_EQ(vk_common_CreatePipelineCache(device(), &pci, nullptr, &cache), VK_SUCCESS);
    }
    VkComputePipelineCreateInfo ci = {VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO, &feedback_info, flags};
    ci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_COMPUTE_BIT,
                module, "main", nullptr};
    ci.layout = layout;
    ASSERT_EQ(d().CreateComputePipelines(device(), cache, 1, &ci, nullptr, &pipeline), VK_SUCCESS);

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

  // The cache's data as vkGetPipelineCacheData gives it.
  std::vector<uint8_t> cache_data() {
    size_t size = 0;
    EXPECT_EQ(vk_common_GetPipelineCacheData(device(), cache, &size, nullptr), VK_SUCCESS);
    std::vector<uint8_t> data(size);
    EXPECT_EQ(vk_common_GetPipelineCacheData(device(), cache, &size, data.data()), VK_SUCCESS);
    data.resize(size);
    return data;
  }

  VkPipelineCreationFeedback feedback = {}, stage_feedback = {};
  VkPipelineCreationFeedbackCreateInfo feedback_info = {VK_STRUCTURE_TYPE_PIPELINE_CREATION_FEEDBACK_CREATE_INFO,
                                                        nullptr, &feedback, 1, &stage_feedback};
  VkPipelineCache cache = VK_NULL_HANDLE;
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

TEST_P(IdivGpu, ExactWithExactAndPerturbedSpecialFunctions) {
  const std::vector<uint32_t> spirv = compile_glsl(kShader, "comp");
  ASSERT_FALSE(spirv.empty());
  const std::vector<std::pair<uint32_t, uint32_t>> pairs = make_pairs();
  build(spirv, kPairs * 8, kPairs * kResults * 4);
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
  build(spirv, kPairs * 8, out_size, &empty);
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
  build(spirv, kPairs * 8, out_size, &data, VK_PIPELINE_CREATE_FAIL_ON_PIPELINE_COMPILE_REQUIRED_BIT);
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
