// Compute pipelines dispatched once on the simulated GPU, for tests that
// compile GLSL through the driver and read back what the GPU computed: over
// the test's own resources, or over two storage buffers (input, then output)
// in one host-visible memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vulkan/runtime/vk_common_entrypoints.h"
#include "zelphi/vulkan/ko_queue.h"
#include "ko_gpu_fixture.h"

// A compute pipeline, its descriptor set and a command buffer that dispatches
// it once on the device's first queue: what every compute test on the
// simulated GPU builds around the resources it binds.
class KoComputeRun : public KoGpu {
protected:
  // Each handle is tested on its own, because a failed ASSERT can leave the setup half done. The
  // descriptor set and the command buffer are not released singly: they go with their pools.
  void TearDown() override {
    if (dev) {
      if (pipeline) d().DestroyPipeline(device(), pipeline, nullptr);
      if (module) d().DestroyShaderModule(device(), module, nullptr);
      if (layout) d().DestroyPipelineLayout(device(), layout, nullptr);
      if (set_layout) d().DestroyDescriptorSetLayout(device(), set_layout, nullptr);
      if (pool) d().DestroyDescriptorPool(device(), pool, nullptr);
      if (cmd_pool) d().DestroyCommandPool(device(), cmd_pool, nullptr);
      if (fence) d().DestroyFence(device(), fence, nullptr);
    }
    // Nulling happens with or without a device, so that neither a later open in the same test nor
    // a repeated TearDown() meets handles of a device that is gone.
    pipeline = VK_NULL_HANDLE;
    module = VK_NULL_HANDLE;
    layout = VK_NULL_HANDLE;
    set_layout = VK_NULL_HANDLE;
    pool = VK_NULL_HANDLE;
    set = VK_NULL_HANDLE;
    cmd_pool = VK_NULL_HANDLE;
    fence = VK_NULL_HANDLE;
    // Must come last, as it destroys the device that the calls above go through.
    KoGpu::TearDown();
  }
  // Calls go through the device's own dispatch table, so this needs an open device.
  const vk_device_dispatch_table &d() const { return dev->vk.dispatch_table; }
  VkDevice device() const { return ko_device_to_handle(dev); }

  // The pipeline of `spirv` over one set of `bindings`, made through `cache`
  // with `next` chained to its create info and `stage_next` to its stage's,
  // which takes `stage_flags`. With `result` the creation's result lands
  // there instead of being checked.
  void create_pipeline(const std::vector<uint32_t> &spirv, const std::vector<VkDescriptorSetLayoutBinding> &bindings,
                       VkPipelineCache cache = VK_NULL_HANDLE, const void *next = nullptr,
                       VkPipelineCreateFlags flags = 0, const void *stage_next = nullptr,
                       VkResult *result = nullptr, VkPipelineShaderStageCreateFlags stage_flags = 0) {
    // Set layout, pipeline layout and shader module each land in a member as soon as they exist,
    // so TearDown() finds them even when a later step fails. There is one member of each kind: a
    // second call without a TearDown() between would overwrite the first call's handles.
    VkDescriptorSetLayoutCreateInfo sli = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0,
                                           uint32_t(bindings.size()), bindings.data()};
    ASSERT_EQ(d().CreateDescriptorSetLayout(device(), &sli, nullptr, &set_layout), VK_SUCCESS);
    VkPipelineLayoutCreateInfo li = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 1, &set_layout, 0,
                                     nullptr};
    ASSERT_EQ(d().CreatePipelineLayout(device(), &li, nullptr, &layout), VK_SUCCESS);
    // codeSize counts bytes while `spirv` holds 32-bit words: 300 words give 1200.
    VkShaderModuleCreateInfo mi = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, spirv.size() * 4,
                                   spirv.data()};
    ASSERT_EQ(d().CreateShaderModule(device(), &mi, nullptr, &module), VK_SUCCESS);
    VkComputePipelineCreateInfo ci = {VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO, next, flags};
    ci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, stage_next, stage_flags, VK_SHADER_STAGE_COMPUTE_BIT,
                module, "main", nullptr};
    ci.layout = layout;
    const VkResult r = d().CreateComputePipelines(device(), cache, 1, &ci, nullptr, &pipeline);
    // Passing `result` lets a test expect another outcome than success, such as
    // VK_PIPELINE_COMPILE_REQUIRED. `pipeline` may then be null, and record_dispatch() must not be
    // called with it.
    if (result)
      *result = r;
    else
      ASSERT_EQ(r, VK_SUCCESS);
  }

  // The pipeline's one descriptor set, from a pool of `sizes`.
  void allocate_set(const std::vector<VkDescriptorPoolSize> &sizes) {
    // The pool has room for exactly one set, whose layout comes from create_pipeline(); that call
    // therefore has to come first.
    VkDescriptorPoolCreateInfo pi = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr, 0, 1,
                                     uint32_t(sizes.size()), sizes.data()};
    ASSERT_EQ(d().CreateDescriptorPool(device(), &pi, nullptr, &pool), VK_SUCCESS);
    VkDescriptorSetAllocateInfo dai = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr, pool, 1, &set_layout};
    ASSERT_EQ(d().AllocateDescriptorSets(device(), &dai, &set), VK_SUCCESS);
  }

  // A command buffer that binds the pipeline and its set and dispatches the
  // workgroups once, and the fence its submission signals.
  void record_dispatch(uint32_t x, uint32_t y = 1, uint32_t z = 1) {
    // Needs the pipeline and the set, with the set's descriptors already written: without
    // update-after-bind, writing to a set after it was bound invalidates the command buffer.
    VkCommandPoolCreateInfo cpi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
    ASSERT_EQ(d().CreateCommandPool(device(), &cpi, nullptr, &cmd_pool), VK_SUCCESS);
    VkCommandBufferAllocateInfo cai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, cmd_pool,
                                       VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    ASSERT_EQ(d().AllocateCommandBuffers(device(), &cai, &cb), VK_SUCCESS);
    // No one-time flag is given, so the same recording may be submitted again once the earlier run
    // is over.
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    ASSERT_EQ(d().BeginCommandBuffer(cb, &bi), VK_SUCCESS);
    d().CmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    d().CmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
    d().CmdDispatch(cb, x, y, z);
    ASSERT_EQ(d().EndCommandBuffer(cb), VK_SUCCESS);
    VkFenceCreateInfo fi = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    ASSERT_EQ(d().CreateFence(device(), &fi, nullptr, &fence), VK_SUCCESS);
  }

  // Submits the command buffer and waits; the fault text, or "".
  std::string submit() {
    // The steps are reset, submit, wait, then look up what the simulator did with the work. The
    // lookup is what tells a wrong result from a stream that faulted or did not run.
    VkCommandBufferSubmitInfo cbi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, nullptr, cb, 0};
    VkSubmitInfo2 si = {VK_STRUCTURE_TYPE_SUBMIT_INFO_2, nullptr, 0, 0, nullptr, 1, &cbi, 0, nullptr};
    // After an earlier submit() the fence is still signalled, and Vulkan takes only an unsignalled
    // one; resetting here is what makes repeated calls possible.
    EXPECT_EQ(d().ResetFences(device(), 1, &fence), VK_SUCCESS);
    EXPECT_EQ(d().QueueSubmit2(queue, 1, &si, fence), VK_SUCCESS);
    d().WaitForFences(device(), 1, &fence, VK_TRUE, UINT64_MAX);
    ko_queue *q = ko_queue_from_handle(queue);
    // Finds the submission by the queue's kernel id and its current fence value, which means the
    // latest one. Another submission on the same queue must not slip in between.
    ombrel_kgsl_submission *s = ombrel_kgsl_submission_get(q->msm_queue_id, q->fence.load());
    // The order matters: the null case must be caught before `s` is read, and a fault is reported
    // ahead of "not executed" because its text says more. The text is copied into a string here,
    // before the submission that holds it is freed.
    const std::string why = !s ? "no submission" : s->faulted ? s->fault : !s->executed ? "not executed" : "";
    if (s) ombrel_kgsl_submission_free(s);
    return why;
  }

  // The test sets this after opening the device and before submit(); neither this class nor
  // KoDispatch fetches it.
  VkQueue queue = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkShaderModule module = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  VkDescriptorSet set = VK_NULL_HANDLE;
  VkCommandPool cmd_pool = VK_NULL_HANDLE;
  // Allocated from `cmd_pool` and valid only as long as that pool.
  VkCommandBuffer cb = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
};

// Two storage buffers (input, then output) in one host-visible memory.
class KoDispatch : public KoComputeRun {
protected:
  // Releases its own objects while the device still exists, and only then lets the base class go
  // on to close it. Freeing the memory also ends the mapping, so `map` must not be used
  // afterwards.
  void TearDown() override {
    if (dev) {
      for (VkBuffer b : buffers) d().DestroyBuffer(device(), b, nullptr);
      if (memory) d().FreeMemory(device(), memory, nullptr);
      if (cache) vk_common_DestroyPipelineCache(device(), cache, nullptr);
    }
    buffers.clear();
    memory = VK_NULL_HANDLE;
    cache = VK_NULL_HANDLE;
    KoComputeRun::TearDown();
  }

  // The pipeline (through `cache` with its initial data, when given), two
  // buffers in one host-visible memory and a command buffer that dispatches
  // `groups` workgroups once.
  void build(const std::vector<uint32_t> &spirv, VkDeviceSize in_size, VkDeviceSize out_size, uint32_t groups,
             const std::vector<uint8_t> *cache_data = nullptr, VkPipelineCreateFlags flags = 0,
             const void *stage_next = nullptr, VkPipelineShaderStageCreateFlags stage_flags = 0) {
    // A null pointer and an empty vector differ: null builds without a cache, while an empty
    // vector creates a cache with no initial data, which cache_data() can read afterwards.
    if (cache_data) {
      const VkPipelineCacheCreateInfo pci = {VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO, nullptr, 0,
                                             cache_data->size(), cache_data->data()};
      ASSERT_EQ(vk_common_CreatePipelineCache(device(), &pci, nullptr, &cache), VK_SUCCESS);
    }
    // An ASSERT leaves only the function it stands in, so the wrapper is needed to stop build() as
    // well. Binding 0 is the input and binding 1 the output. Chaining `feedback_info` makes each
    // build report into the feedback members.
    ASSERT_NO_FATAL_FAILURE(create_pipeline(spirv,
                                            {{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
                                             {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}},
                                            cache, &feedback_info, flags, stage_next, nullptr, stage_flags));

    VkPhysicalDeviceMemoryProperties2 mp = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2};
    ko_GetPhysicalDeviceMemoryProperties2(pdev_handle, &mp);
    const VkMemoryPropertyFlags want = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    uint32_t type = 0;
    // Takes the first type that has both properties; comparing with `want` rejects a type with
    // only one of them. If none matches, `type` stays 0. Coherent memory spares the tests flushes
    // and invalidations.
    for (uint32_t i = 0; i < mp.memoryProperties.memoryTypeCount; i++)
      if ((mp.memoryProperties.memoryTypes[i].propertyFlags & want) == want) {
        type = i;
        break;
      }
    // Rounds the input size up to the next multiple of 256, so the output buffer starts aligned
    // behind it: 100 gives 355 & ~255 = 256, 256 stays 256, and 257 gives 512.
    out_offset = (in_size + 255) & ~VkDeviceSize(255);
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, out_offset + out_size, type};
    ASSERT_EQ(d().AllocateMemory(device(), &ai, nullptr, &memory), VK_SUCCESS);
    void *p = nullptr;
    // The mapping stays for the life of the memory: the test writes its input at `map` and reads
    // the output at `map + out_offset`.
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
    ASSERT_NO_FATAL_FAILURE(allocate_set({{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2}}));
    // VK_WHOLE_SIZE reaches to the end of each buffer, not of the shared memory, so the input's
    // descriptor does not cover the output.
    const VkDescriptorBufferInfo infos[2] = {{buffers[0], 0, VK_WHOLE_SIZE}, {buffers[1], 0, VK_WHOLE_SIZE}};
    VkWriteDescriptorSet w[2];
    for (unsigned i = 0; i < 2; i++) {
      w[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, i, 0, 1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER};
      w[i].pBufferInfo = &infos[i];
    }
    // Has to come before record_dispatch(), which binds the set.
    d().UpdateDescriptorSets(device(), 2, w, 0, nullptr);
    record_dispatch(groups);
  }

  // The cache's data as vkGetPipelineCacheData gives it.
  std::vector<uint8_t> cache_data() {
    // The first call, without a data pointer, only asks for the size. The second may write fewer
    // bytes and says so in `size`, hence the final resize. Needs a build() that was given cache
    // data, as `cache` is null otherwise.
    size_t size = 0;
    EXPECT_EQ(vk_common_GetPipelineCacheData(device(), cache, &size, nullptr), VK_SUCCESS);
    std::vector<uint8_t> data(size);
    EXPECT_EQ(vk_common_GetPipelineCacheData(device(), cache, &size, data.data()), VK_SUCCESS);
    data.resize(size);
    return data;
  }

  // The driver writes here during pipeline creation, through the pointers in `feedback_info`. The
  // stage count of 1 there matches the single compute stage.
  VkPipelineCreationFeedback feedback = {}, stage_feedback = {};
  VkPipelineCreationFeedbackCreateInfo feedback_info = {VK_STRUCTURE_TYPE_PIPELINE_CREATION_FEEDBACK_CREATE_INFO,
                                                        nullptr, &feedback, 1, &stage_feedback};
  VkPipelineCache cache = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  std::vector<VkBuffer> buffers;
  VkDeviceSize out_offset = 0;
  uint8_t *map = nullptr;
};
