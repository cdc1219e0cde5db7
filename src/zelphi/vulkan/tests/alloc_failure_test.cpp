// Allocation failure in every create function: host allocation callbacks
// that fail from their n-th call on, and GPU memory that runs out at the
// kernel's n-th allocation, for n = 1, 2, ... until the create no longer
// reaches the failure. Each failure returns the out-of-memory error, leaves
// no host allocation and no kernel object behind, and the device still
// runs work afterwards.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "compiler/spirv/tests/spirv_test_kit.h"
#include "ko_shader_fixture.h"

namespace alloc_failure_test {

namespace {

// Host callbacks that fail every call from the `fail_at`-th on (0: never)
// and count what is outstanding.
struct FailingAllocator {
  // Failed calls are counted as well as successful ones, so comparing calls with n tells whether
  // the failure point was reached.
  int calls = 0, fail_at = 0;
  // Maps each outstanding block to its requested size. Reallocation needs the old size, which
  // Vulkan does not pass, and an empty map after a failed create means that nothing leaked.
  std::map<void *, size_t> live;

  // Restarts the count, so n is relative to the next create. Since this also wipes calls, the test
  // must read the count before it disarms with arm(0).
  void arm(int n) {
    calls = 0;
    fail_at = n;
  }
  // The increment stands first so that calls are counted even while disarmed. With fail_at = 3,
  // calls 1 and 2 succeed, and call 3 and all later ones fail.
  bool fails() { return ++calls >= fail_at && fail_at > 0; }

  // The lambdas capture nothing, as they must convert to plain C function pointers; the allocator
  // travels in pUserData instead. It must therefore outlive every object made with these callbacks
  // and stay at the same address.
  VkAllocationCallbacks callbacks() {
    VkAllocationCallbacks cb = {};
    cb.pUserData = this;
    cb.pfnAllocation = [](void *user, size_t size, size_t align, VkSystemAllocationScope) -> void * {
      auto *self = static_cast<FailingAllocator *>(user);
      if (self->fails()) return nullptr;
      return self->take(size, align);
    };
    // Moves the data to a new block every time. On failure the old block is neither freed nor
    // dropped from live, because Vulkan leaves it owned by the caller; a null old pointer makes
    // this a plain allocation.
    cb.pfnReallocation = [](void *user, void *old, size_t size, size_t align, VkSystemAllocationScope) -> void * {
      auto *self = static_cast<FailingAllocator *>(user);
      if (self->fails()) return nullptr;
      void *p = self->take(size, align);
      if (p && old) {
        // The old size has to be looked up before give() erases its entry. Taking the smaller size
        // keeps the copy inside both blocks: growing from 16 to 64 bytes copies 16, and so does
        // shrinking from 64 to 16.
        memcpy(p, old, std::min(size, self->live[old]));
        self->give(old);
      }
      return p;
    };
    // Frees are not counted as calls, so the cleanup after a failure does not move the count.
    cb.pfnFree = [](void *user, void *p) { static_cast<FailingAllocator *>(user)->give(p); };
    return cb;
  }

  void *take(size_t size, size_t align) {
    void *p = nullptr;
    // posix_memalign rejects alignments below the size of a pointer, so 4 becomes 8 on a 64-bit
    // host. A request for zero bytes gets one byte, which gives it a real pointer to track.
    if (posix_memalign(&p, align < sizeof(void *) ? sizeof(void *) : align, size ? size : 1)) return nullptr;
    live[p] = size;
    return p;
  }
  void give(void *p) {
    if (!p) return;
    live.erase(p);
    free(p);
  }
};

// Each invocation writes its own index. With eight per group, the two groups dispatched by
// run_work fill words 0 to 15.
const char *kCompute = "#version 450\nlayout(local_size_x = 8) in;\n"
                       "layout(set = 0, binding = 0) buffer B { uint v[]; } b;\n"
                       "void main() { b.v[gl_GlobalInvocationID.x] = gl_GlobalInvocationID.x; }\n";

// Adds to the shader fixture a list of undo functions for objects that last the whole test,
// helpers that make buffers and images, and a dispatch that proves the device still works.
class KoAllocFailure : public KoShaderGpu {
protected:
  void TearDown() override {
    // The undo functions call through dev, so they can run only while there is a device, and must
    // do so before the base class tears it down. They run in the order they were added, not in
    // reverse.
    if (dev) {
      for (auto &undo : cleanup) undo();
    }
    cleanup.clear();
    KoShaderGpu::TearDown();
  }
  const vk_device_dispatch_table &d() const { return dev->vk.dispatch_table; }
  VkDevice h() const { return ko_device_to_handle(dev); }

  // One create function: `create` makes the object with the callbacks (or
  // none) and `destroy` releases what it made.
  struct Case {
    const char *name;
    std::function<VkResult(const VkAllocationCallbacks *)> create;
    // Must be given the same callbacks as create, since Vulkan requires an object to be freed with
    // callbacks compatible with those that allocated it.
    std::function<void(const VkAllocationCallbacks *)> destroy;
    bool gpu_memory; // allocates GPU memory of its own
  };

  // The handle is captured by value, so changing the caller's variable later does not affect the
  // undo. Callers name T explicitly because it cannot be deduced from a lambda passed as a
  // std::function.
  template <typename T> T keep(T object, std::function<void(T)> undo) {
    cleanup.push_back([object, undo] { undo(object); });
    return object;
  }

  // Makes a 4096-byte buffer bound to host-visible memory, both released in TearDown. It checks
  // with EXPECT because the ASSERT macros return without a value and so only work in void
  // functions. A pointer returned through map stays valid until the memory is freed.
  VkBuffer buffer(VkBufferUsageFlags usage, uint32_t **map = nullptr) {
    VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = 4096;
    bi.usage = usage;
    VkBuffer b = VK_NULL_HANDLE;
    EXPECT_EQ(d().CreateBuffer(h(), &bi, nullptr, &b), VK_SUCCESS);
    VkMemoryAllocateInfo mi = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, 4096, host_visible_type()};
    VkDeviceMemory m = VK_NULL_HANDLE;
    EXPECT_EQ(d().AllocateMemory(h(), &mi, nullptr, &m), VK_SUCCESS);
    EXPECT_EQ(d().BindBufferMemory(h(), b, m, 0), VK_SUCCESS);
    if (map) {
      EXPECT_EQ(d().MapMemory(h(), m, 0, VK_WHOLE_SIZE, 0, reinterpret_cast<void **>(map)), VK_SUCCESS);
    }
    // The memory is kept first and so is freed before its buffer; Vulkan allows that as long as
    // the buffer is no longer used.
    keep<VkDeviceMemory>(m, [this](VkDeviceMemory x) { d().FreeMemory(h(), x, nullptr); });
    return keep<VkBuffer>(b, [this](VkBuffer x) { d().DestroyBuffer(h(), x, nullptr); });
  }

  // The image comes back without memory and without an undo function; the caller has to keep it
  // and bind memory to it.
  VkImage image() {
    VkImageCreateInfo ii = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_R8G8B8A8_UNORM;
    ii.extent = {64, 64, 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    VkImage i = VK_NULL_HANDLE;
    EXPECT_EQ(d().CreateImage(h(), &ii, nullptr, &i), VK_SUCCESS);
    return i;
  }

  // Runs a dispatch of the pipeline over the buffer: the device still works.
  void run_work(VkPipeline pipeline, VkPipelineLayout layout, VkDescriptorSet set, VkBuffer target) {
    // A failing ASSERT in here only leaves this helper, not the test that called it.
    VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    VkCommandPool pool = VK_NULL_HANDLE;
    ASSERT_EQ(d().CreateCommandPool(h(), &pi, nullptr, &pool), VK_SUCCESS);
    VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                      VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_EQ(d().AllocateCommandBuffers(h(), &ai, &cb), VK_SUCCESS);
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    ASSERT_EQ(d().BeginCommandBuffer(cb, &bi), VK_SUCCESS);
    // Clears the buffer on the GPU first, so old contents cannot pass for the shader's output.
    d().CmdFillBuffer(cb, target, 0, VK_WHOLE_SIZE, 0);
    // The fill and the shader write the same words. Without this barrier the zeros could land
    // after the indices and wipe them out.
    VkMemoryBarrier2 mb = {VK_STRUCTURE_TYPE_MEMORY_BARRIER_2, nullptr, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                           VK_ACCESS_2_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                           VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT};
    VkDependencyInfo di = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO, nullptr, 0, 1, &mb};
    d().CmdPipelineBarrier2(cb, &di);
    d().CmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    d().CmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
    d().CmdDispatch(cb, 2, 1, 1);
    ASSERT_EQ(d().EndCommandBuffer(cb), VK_SUCCESS);
    VkQueue q = VK_NULL_HANDLE;
    d().GetDeviceQueue(h(), 0, 0, &q);
    VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &cb};
    ASSERT_EQ(d().QueueSubmit(q, 1, &si, VK_NULL_HANDLE), VK_SUCCESS);
    // The command buffer must not be pending when its pool is destroyed, and the caller reads the
    // mapped words as soon as this returns.
    ASSERT_EQ(d().QueueWaitIdle(q), VK_SUCCESS);
    // Destroying the pool also frees the command buffer allocated from it.
    d().DestroyCommandPool(h(), pool, nullptr);
  }

  std::vector<std::function<void()>> cleanup;
};

// Every create function against failing host callbacks, then against GPU
// memory that runs out; a dispatch runs afterwards and writes what it must.
TEST_F(KoAllocFailure, EveryCreateFailsCleanlyAndLeavesTheDeviceUsable) {
  const std::vector<uint32_t> spirv = compile_glsl(kCompute, "comp");
  ASSERT_FALSE(spirv.empty());
  uint32_t *words = nullptr;
  VkBuffer target = buffer(VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, &words);
  VkBuffer texels = buffer(VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT);
  VkImage img = keep<VkImage>(image(), [this](VkImage x) { d().DestroyImage(h(), x, nullptr); });
  VkDeviceMemory img_memory = VK_NULL_HANDLE;
  {
    VkMemoryRequirements req;
    d().GetImageMemoryRequirements(h(), img, &req);
    // The size comes from the driver, since optimal tiling may need more than the 64 * 64 * 4
    // bytes of texels.
    VkMemoryAllocateInfo mi = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size, host_visible_type()};
    ASSERT_EQ(d().AllocateMemory(h(), &mi, nullptr, &img_memory), VK_SUCCESS);
    keep<VkDeviceMemory>(img_memory, [this](VkDeviceMemory x) { d().FreeMemory(h(), x, nullptr); });
    // The image needs its memory before any view of it is made, both the shared view below and
    // those of the vkCreateImageView case.
    ASSERT_EQ(d().BindImageMemory(h(), img, img_memory, 0), VK_SUCCESS);
  }
  VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO, nullptr, 0, img, VK_IMAGE_VIEW_TYPE_2D,
                              VK_FORMAT_R8G8B8A8_UNORM};
  vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  VkImageView view = VK_NULL_HANDLE;
  ASSERT_EQ(d().CreateImageView(h(), &vi, nullptr, &view), VK_SUCCESS);
  keep<VkImageView>(view, [this](VkImageView x) { d().DestroyImageView(h(), x, nullptr); });

  // Matches set 0, binding 0 of the compute shader, and also serves the descriptor-set-layout
  // case.
  const VkDescriptorSetLayoutBinding binding = {0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT,
                                                nullptr};
  const VkDescriptorSetLayoutCreateInfo dsli = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 1,
                                                &binding};
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  ASSERT_EQ(d().CreateDescriptorSetLayout(h(), &dsli, nullptr, &set_layout), VK_SUCCESS);
  keep<VkDescriptorSetLayout>(set_layout,
                              [this](VkDescriptorSetLayout x) { d().DestroyDescriptorSetLayout(h(), x, nullptr); });
  const VkPipelineLayoutCreateInfo pli = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 1, &set_layout};
  VkPipelineLayout layout = VK_NULL_HANDLE;
  ASSERT_EQ(d().CreatePipelineLayout(h(), &pli, nullptr, &layout), VK_SUCCESS);
  keep<VkPipelineLayout>(layout, [this](VkPipelineLayout x) { d().DestroyPipelineLayout(h(), x, nullptr); });
  const VkShaderModuleCreateInfo smi = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, spirv.size() * 4,
                                        spirv.data()};
  VkShaderModule module = VK_NULL_HANDLE;
  ASSERT_EQ(d().CreateShaderModule(h(), &smi, nullptr, &module), VK_SUCCESS);
  keep<VkShaderModule>(module, [this](VkShaderModule x) { d().DestroyShaderModule(h(), x, nullptr); });
  const VkDescriptorPoolSize pool_size = {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 4};
  const VkDescriptorPoolCreateInfo dpi = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr,
                                          VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT, 4, 1, &pool_size};
  VkRenderPass pass = VK_NULL_HANDLE;

  // The create infos from here on are captured by reference and reused for every attempt, so they,
  // and whatever they point to, must stay alive and unchanged until the loops are done.
  VkBufferCreateInfo bci = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  bci.size = 4096;
  bci.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  VkBufferViewCreateInfo bvi = {VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO, nullptr, 0, texels,
                                VK_FORMAT_R32_UINT, 0, VK_WHOLE_SIZE};
  VkSamplerCreateInfo sci = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  VkFenceCreateInfo fci = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  VkSemaphoreTypeCreateInfo sti = {VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO, nullptr, VK_SEMAPHORE_TYPE_TIMELINE,
                                   0};
  // Chaining sti makes this a timeline semaphore, so the case covers that type and not the binary
  // one.
  VkSemaphoreCreateInfo semi = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &sti};
  VkEventCreateInfo evi = {VK_STRUCTURE_TYPE_EVENT_CREATE_INFO};
  VkQueryPoolCreateInfo qpi = {VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO, nullptr, 0, VK_QUERY_TYPE_OCCLUSION, 16};
  VkCommandPoolCreateInfo cpi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  VkPipelineCacheCreateInfo pci = {VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
  VkMemoryAllocateInfo mai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, 1 << 16, host_visible_type()};
  VkPrivateDataSlotCreateInfo pdi = {VK_STRUCTURE_TYPE_PRIVATE_DATA_SLOT_CREATE_INFO};
  VkAttachmentDescription2 att = {VK_STRUCTURE_TYPE_ATTACHMENT_DESCRIPTION_2};
  att.format = VK_FORMAT_R8G8B8A8_UNORM, att.samples = VK_SAMPLE_COUNT_1_BIT;
  att.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR, att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  att.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE, att.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  att.initialLayout = att.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  VkAttachmentReference2 ref = {VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, nullptr, 0,
                                VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT};
  VkSubpassDescription2 sub = {VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_2};
  sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS, sub.colorAttachmentCount = 1, sub.pColorAttachments = &ref;
  VkRenderPassCreateInfo2 rpi = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO_2};
  rpi.attachmentCount = 1, rpi.pAttachments = &att, rpi.subpassCount = 1, rpi.pSubpasses = &sub;
  ASSERT_EQ(d().CreateRenderPass2(h(), &rpi, nullptr, &pass), VK_SUCCESS);
  keep<VkRenderPass>(pass, [this](VkRenderPass x) { d().DestroyRenderPass(h(), x, nullptr); });
  VkFramebufferCreateInfo fbi = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, pass, 1, &view, 64, 64, 1};
  VkComputePipelineCreateInfo cpci = {VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  cpci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_COMPUTE_BIT, module,
                "main", nullptr};
  cpci.layout = layout;

  // Handles of the object a case made, for its destroy.
  VkBuffer b = VK_NULL_HANDLE;
  VkBufferView bv = VK_NULL_HANDLE;
  VkImage i = VK_NULL_HANDLE;
  VkImageView iv = VK_NULL_HANDLE;
  VkSampler s = VK_NULL_HANDLE;
  VkFence f = VK_NULL_HANDLE;
  VkSemaphore sem = VK_NULL_HANDLE;
  VkEvent ev = VK_NULL_HANDLE;
  VkQueryPool qp = VK_NULL_HANDLE;
  VkCommandPool cp = VK_NULL_HANDLE;
  VkPipelineCache pc = VK_NULL_HANDLE;
  VkDeviceMemory m = VK_NULL_HANDLE;
  VkPrivateDataSlot pd = VK_NULL_HANDLE;
  VkDescriptorSetLayout dsl = VK_NULL_HANDLE;
  VkPipelineLayout pl = VK_NULL_HANDLE;
  VkDescriptorPool dp = VK_NULL_HANDLE;
  VkShaderModule sm = VK_NULL_HANDLE;
  VkRenderPass rp = VK_NULL_HANDLE;
  VkFramebuffer fb = VK_NULL_HANDLE;
  VkPipeline p = VK_NULL_HANDLE;
  // This pool exists before any failure is armed, so the command-buffer case measures only
  // allocating and recording, not creating the pool.
  VkCommandPool cmd_pool = VK_NULL_HANDLE;
  ASSERT_EQ(d().CreateCommandPool(h(), &cpi, nullptr, &cmd_pool), VK_SUCCESS);
  keep<VkCommandPool>(cmd_pool, [this](VkCommandPool x) { d().DestroyCommandPool(h(), x, nullptr); });
  VkCommandBuffer cbuf = VK_NULL_HANDLE;
  // A command buffer made and recorded; its failure is the first error.
  auto record = [&]() {
    VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, cmd_pool,
                                      VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    VkResult r = d().AllocateCommandBuffers(h(), &ai, &cbuf);
    if (r != VK_SUCCESS) return r;
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    r = d().BeginCommandBuffer(cbuf, &bi);
    if (r == VK_SUCCESS) {
      // The fill commands return nothing, so an allocation that fails while they are recorded can
      // only be reported by EndCommandBuffer.
      for (uint32_t k = 0; k < 64; k++) d().CmdFillBuffer(cbuf, target, 0, VK_WHOLE_SIZE, k);
      r = d().EndCommandBuffer(cbuf);
    }
    // A case's destroy is called only after success, so a failed recording has to give its command
    // buffer back here or it would count as a leak.
    if (r != VK_SUCCESS) d().FreeCommandBuffers(h(), cmd_pool, 1, &cbuf);
    return r;
  };

  // Each entry pairs a create with its destroy. The first ignores the callbacks, since
  // vkAllocateCommandBuffers takes none; its object-callback round therefore sees no calls and
  // ends at n = 1, and its host failures come from the device-callback round.
  const std::vector<Case> cases = {
      {"vkAllocateCommandBuffers and recording", [&](auto *) { return record(); },
       [&](auto *) { d().FreeCommandBuffers(h(), cmd_pool, 1, &cbuf); }, true},
      {"vkCreateBuffer", [&](auto *a) { return d().CreateBuffer(h(), &bci, a, &b); },
       [&](auto *a) { d().DestroyBuffer(h(), b, a); }, false},
      {"vkCreateBufferView", [&](auto *a) { return d().CreateBufferView(h(), &bvi, a, &bv); },
       [&](auto *a) { d().DestroyBufferView(h(), bv, a); }, false},
      {"vkCreateImage", [&](auto *a) {
         // A smaller image of its own that never gets memory, as only the create call is under
         // test.
         VkImageCreateInfo ii = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO, nullptr, 0, VK_IMAGE_TYPE_2D,
                                 VK_FORMAT_R8G8B8A8_UNORM, {32, 32, 1}, 1, 1, VK_SAMPLE_COUNT_1_BIT,
                                 VK_IMAGE_TILING_OPTIMAL, VK_IMAGE_USAGE_SAMPLED_BIT};
         return d().CreateImage(h(), &ii, a, &i);
       },
       [&](auto *a) { d().DestroyImage(h(), i, a); }, false},
      {"vkCreateImageView", [&](auto *a) { return d().CreateImageView(h(), &vi, a, &iv); },
       [&](auto *a) { d().DestroyImageView(h(), iv, a); }, false},
      {"vkCreateSampler", [&](auto *a) { return d().CreateSampler(h(), &sci, a, &s); },
       [&](auto *a) { d().DestroySampler(h(), s, a); }, false},
      {"vkCreateFence", [&](auto *a) { return d().CreateFence(h(), &fci, a, &f); },
       [&](auto *a) { d().DestroyFence(h(), f, a); }, false},
      {"vkCreateSemaphore", [&](auto *a) { return d().CreateSemaphore(h(), &semi, a, &sem); },
       [&](auto *a) { d().DestroySemaphore(h(), sem, a); }, false},
      {"vkCreateEvent", [&](auto *a) { return d().CreateEvent(h(), &evi, a, &ev); },
       [&](auto *a) { d().DestroyEvent(h(), ev, a); }, true},
      {"vkCreateQueryPool", [&](auto *a) { return d().CreateQueryPool(h(), &qpi, a, &qp); },
       [&](auto *a) { d().DestroyQueryPool(h(), qp, a); }, true},
      {"vkCreateCommandPool", [&](auto *a) { return d().CreateCommandPool(h(), &cpi, a, &cp); },
       [&](auto *a) { d().DestroyCommandPool(h(), cp, a); }, false},
      {"vkCreatePipelineCache", [&](auto *a) { return d().CreatePipelineCache(h(), &pci, a, &pc); },
       [&](auto *a) { d().DestroyPipelineCache(h(), pc, a); }, false},
      {"vkAllocateMemory", [&](auto *a) { return d().AllocateMemory(h(), &mai, a, &m); },
       [&](auto *a) { d().FreeMemory(h(), m, a); }, true},
      {"vkCreatePrivateDataSlot", [&](auto *a) { return d().CreatePrivateDataSlot(h(), &pdi, a, &pd); },
       [&](auto *a) { d().DestroyPrivateDataSlot(h(), pd, a); }, false},
      {"vkCreateDescriptorSetLayout", [&](auto *a) { return d().CreateDescriptorSetLayout(h(), &dsli, a, &dsl); },
       [&](auto *a) { d().DestroyDescriptorSetLayout(h(), dsl, a); }, false},
      {"vkCreatePipelineLayout", [&](auto *a) { return d().CreatePipelineLayout(h(), &pli, a, &pl); },
       [&](auto *a) { d().DestroyPipelineLayout(h(), pl, a); }, false},
      {"vkCreateDescriptorPool", [&](auto *a) { return d().CreateDescriptorPool(h(), &dpi, a, &dp); },
       [&](auto *a) { d().DestroyDescriptorPool(h(), dp, a); }, true},
      {"vkCreateShaderModule", [&](auto *a) { return d().CreateShaderModule(h(), &smi, a, &sm); },
       [&](auto *a) { d().DestroyShaderModule(h(), sm, a); }, false},
      {"vkCreateRenderPass2", [&](auto *a) { return d().CreateRenderPass2(h(), &rpi, a, &rp); },
       [&](auto *a) { d().DestroyRenderPass(h(), rp, a); }, false},
      {"vkCreateFramebuffer", [&](auto *a) { return d().CreateFramebuffer(h(), &fbi, a, &fb); },
       [&](auto *a) { d().DestroyFramebuffer(h(), fb, a); }, false},
      {"vkCreateComputePipelines",
       [&](auto *a) { return d().CreateComputePipelines(h(), VK_NULL_HANDLE, 1, &cpci, a, &p); },
       [&](auto *a) { d().DestroyPipeline(h(), p, a); }, true},
  };

  // Host memory runs out through the object's callbacks, or through the
  // device's (which reference-counted objects and internal state use).
  FailingAllocator failing;
  const VkAllocationCallbacks callbacks = failing.callbacks();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool device_callbacks : {false, true}) {
      SCOPED_TRACE(device_callbacks ? "device callbacks" : "object callbacks");
      // Moves the failure one call later each time. A create that makes three allocations has to
      // fail for n = 1, 2 and 3; at n = 4 the count stops at three, so it must succeed and the
      // loop ends.
      for (int n = 1;; n++) {
        // Stops the test if the create still reaches the failure after thousands of rounds.
        ASSERT_LT(n, 10000);
        // The baselines are taken anew in every round, so a leak in one round is not reported
        // again by the next.
        const size_t objects = ombrel_kgsl_object_count();
        const int device_live = host.live;
        if (device_callbacks) {
          host.calls = 0;
          // A budget of n - 1 lets that many calls through, so the n-th is the first to fail, just
          // as with arm(n).
          host.budget = n - 1;
        } else {
          failing.arm(n);
        }
        // Null callbacks make the driver fall back on the ones given at device creation, which the
        // fixture's host counters watch.
        const VkResult r = c.create(device_callbacks ? nullptr : &callbacks);
        // Has to be read before the next line, because arm(0) sets failing.calls back to zero.
        const bool reached = device_callbacks ? host.calls >= n : failing.calls >= n;
        failing.arm(0);
        host.budget = -1;
        if (!reached) {
          // No failure was injected in this round, so an error here is the create's own and not a
          // result of running out of memory.
          ASSERT_EQ(r, VK_SUCCESS) << "with no failing call";
          c.destroy(device_callbacks ? nullptr : &callbacks);
          EXPECT_TRUE(failing.live.empty());
          break;
        }
        EXPECT_EQ(r, VK_ERROR_OUT_OF_HOST_MEMORY) << "failing from call " << n;
        // A create that wrongly succeeds is still undone, so the checks below report real leaks
        // and not the live object.
        if (r == VK_SUCCESS) c.destroy(device_callbacks ? nullptr : &callbacks);
        EXPECT_TRUE(failing.live.empty()) << failing.live.size() << " allocations leaked failing from call " << n;
        EXPECT_EQ(host.live, device_live) << "failing from call " << n;
        EXPECT_EQ(ombrel_kgsl_object_count(), objects) << "failing from call " << n;
        // Releases leaked blocks by hand, so that one leak does not make every later round fail
        // too.
        for (auto &[ptr, size] : failing.live) free(ptr);
        failing.live.clear();
      }
    }
    // The remaining loop suits only cases that allocate GPU memory; for the others the first round
    // would end it at once.
    if (!c.gpu_memory) continue;
    // GPU memory runs out at the kernel's n-th allocation.
    for (unsigned n = 1;; n++) {
      ASSERT_LT(n, 1000u);
      const size_t objects = ombrel_kgsl_object_count();
      const int device_live = host.live;
      // Makes the n-th kernel allocation from here fail with ENOMEM, which the driver is expected
      // to report as device memory running out, not host memory.
      ombrel_kgsl_fail_allocation(n, ENOMEM);
      const VkResult r = c.create(nullptr);
      // The failure disarms itself when it fires, so still being armed means that the create made
      // fewer than n allocations. This must be read before the next line disarms it in any case.
      const bool reached = !ombrel_kgsl_allocation_failure_armed();
      ombrel_kgsl_fail_allocation(0, 0);
      if (!reached) {
        ASSERT_EQ(r, VK_SUCCESS) << "with no failing GPU allocation";
        c.destroy(nullptr);
        break;
      }
      EXPECT_EQ(r, VK_ERROR_OUT_OF_DEVICE_MEMORY) << "failing GPU allocation " << n;
      if (r == VK_SUCCESS) c.destroy(nullptr);
      EXPECT_EQ(host.live, device_live) << "failing GPU allocation " << n;
      EXPECT_EQ(ombrel_kgsl_object_count(), objects) << "failing GPU allocation " << n;
    }
  }

  // The device still works: a dispatch writes every invocation's index.
  VkPipeline pipeline = VK_NULL_HANDLE;
  // Uses the same create info as the pipeline case, now with nothing armed, so an error here
  // points to state damaged by the earlier failures.
  ASSERT_EQ(d().CreateComputePipelines(h(), VK_NULL_HANDLE, 1, &cpci, nullptr, &pipeline), VK_SUCCESS);
  keep<VkPipeline>(pipeline, [this](VkPipeline x) { d().DestroyPipeline(h(), x, nullptr); });
  VkDescriptorPool dpool = VK_NULL_HANDLE;
  ASSERT_EQ(d().CreateDescriptorPool(h(), &dpi, nullptr, &dpool), VK_SUCCESS);
  keep<VkDescriptorPool>(dpool, [this](VkDescriptorPool x) { d().DestroyDescriptorPool(h(), x, nullptr); });
  VkDescriptorSetAllocateInfo dsai = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr, dpool, 1, &set_layout};
  VkDescriptorSet set = VK_NULL_HANDLE;
  ASSERT_EQ(d().AllocateDescriptorSets(h(), &dsai, &set), VK_SUCCESS);
  const VkDescriptorBufferInfo dbi = {target, 0, VK_WHOLE_SIZE};
  const VkWriteDescriptorSet w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, 0, 0, 1,
                                  VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, nullptr, &dbi, nullptr};
  d().UpdateDescriptorSets(h(), 1, &w, 0, nullptr);
  // 0xdead is neither the zero of the fill nor an index below 16, so a submission that never ran
  // is told apart from one that only cleared the buffer.
  for (uint32_t k = 0; k < 16; k++) words[k] = 0xdead;
  run_work(pipeline, layout, set, target);
  // Two groups of eight invocations cover exactly these 16 words; the rest of the buffer is not
  // checked.
  for (uint32_t k = 0; k < 16; k++) EXPECT_EQ(words[k], k);
}

// Device creation over failing host callbacks and failing GPU allocations:
// each failure unwinds to nothing, and the device made at last runs work.
TEST_F(KoAllocFailure, DeviceCreationUnwinds) {
  // The fixture starts with an open device. It is closed before counting, so the baseline holds no
  // object that belongs to a device.
  close_device();
  const size_t objects = ombrel_kgsl_object_count();
  for (const bool gpu : {false, true}) {
    SCOPED_TRACE(gpu ? "GPU memory" : "host memory");
    for (int n = 1;; n++) {
      ASSERT_LT(n, 100000);
      // Only one kind of memory fails per round: either the n-th kernel allocation, or every host
      // allocation after the first n - 1.
      if (gpu) {
        ombrel_kgsl_fail_allocation(unsigned(n), ENOMEM);
      } else {
        host.calls = 0;
        host.budget = n - 1;
      }
      const VkResult r = create_device();
      const bool reached = gpu ? !ombrel_kgsl_allocation_failure_armed() : host.calls >= n;
      // Both kinds are switched off whichever was armed, so that closing the device and the checks
      // below run without injected failures.
      ombrel_kgsl_fail_allocation(0, 0);
      host.budget = -1;
      // Leaving the loop here keeps the new device open for the fence test below.
      if (!reached) {
        ASSERT_EQ(r, VK_SUCCESS);
        break;
      }
      EXPECT_NE(r, VK_SUCCESS) << "failing from " << n;
      if (r == VK_SUCCESS) close_device();
      // With no device open the count must be exactly zero, whereas the test above compares with
      // what its live device already held.
      EXPECT_EQ(host.live, 0) << "failing from " << n;
      EXPECT_EQ(ombrel_kgsl_object_count(), objects) << "failing from " << n;
      if (gpu)
        EXPECT_TRUE(r == VK_ERROR_OUT_OF_DEVICE_MEMORY || r == VK_ERROR_INITIALIZATION_FAILED) << r;
      else
        EXPECT_TRUE(r == VK_ERROR_OUT_OF_HOST_MEMORY || r == VK_ERROR_INITIALIZATION_FAILED) << r;
    }
    VkQueue q = VK_NULL_HANDLE;
    d().GetDeviceQueue(h(), 0, 0, &q);
    VkFenceCreateInfo fi = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    VkFence f = VK_NULL_HANDLE;
    ASSERT_EQ(d().CreateFence(h(), &fi, nullptr, &f), VK_SUCCESS);
    // A submission without command buffers still has to signal its fence, which shows that the new
    // device's queue works without needing a pipeline.
    EXPECT_EQ(d().QueueSubmit(q, 0, nullptr, f), VK_SUCCESS);
    EXPECT_EQ(d().WaitForFences(h(), 1, &f, VK_TRUE, UINT64_MAX), VK_SUCCESS);
    d().DestroyFence(h(), f, nullptr);
    // Closes the device so that the GPU-memory round also starts with none, and the host count can
    // be checked for zero after a normal shutdown too.
    close_device();
    EXPECT_EQ(host.live, 0);
  }
}

} // namespace

} // namespace alloc_failure_test
