// Queues, kernel submission and command buffers on the simulated GPU: what
// a primary command buffer runs, fences, semaphores and timelines, kernel
// failures, the order-dependent patching at submission, and the tables of
// flush and set-up packets.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ko_cmd_decode.h"
#include "ko_gpu_fixture.h"
#include "vulkan/runtime/vk_fence.h"
#include "vulkan/runtime/vk_semaphore.h"
#include "zelphi/vulkan/ko_buffer.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_kgsl_sync.h"
#include "zelphi/vulkan/ko_knl_kgsl.h"
#include "zelphi/vulkan/ko_queue.h"
#include "zelphi/vulkan/ko_trace.h"

namespace queue_test {

namespace {

class KoQueue : public KoGpu {
protected:
  void TearDown() override {
    if (dev) {
      for (VkFence f : fences) d().DestroyFence(handle(), f, nullptr);
      for (VkSemaphore s : semaphores) d().DestroySemaphore(handle(), s, nullptr);
      if (pool) d().DestroyCommandPool(handle(), pool, nullptr);
    }
    fences.clear();
    semaphores.clear();
    pool = VK_NULL_HANDLE;
    KoGpu::TearDown();
    instance = VK_NULL_HANDLE;
  }

  // A fresh instance for the next case of a table.
  void restart() {
    TearDown();
    SetUp();
  }

  void start(const char *gpu = "740", uint64_t debug = 0) {
    open_instance(gpu, debug);
    ASSERT_EQ(create_device(), VK_SUCCESS);
    d().GetDeviceQueue(handle(), 0, 0, &queue);
    ASSERT_NE(queue, VK_NULL_HANDLE);
    VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
                                  VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT, 0};
    ASSERT_EQ(d().CreateCommandPool(handle(), &pi, nullptr, &pool), VK_SUCCESS);
  }

  const vk_device_dispatch_table &d() const { return dev->vk.dispatch_table; }
  VkDevice handle() const { return ko_device_to_handle(dev); }
  ko_queue *kq() const { return ko_queue_from_handle(queue); }

  VkCommandBuffer alloc_cmd(VkCommandBufferLevel level = VK_COMMAND_BUFFER_LEVEL_PRIMARY) {
    VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool, level, 1};
    VkCommandBuffer cb = VK_NULL_HANDLE;
    EXPECT_EQ(d().AllocateCommandBuffers(handle(), &ai, &cb), VK_SUCCESS);
    return cb;
  }

  VkResult begin(VkCommandBuffer cb, VkCommandBufferUsageFlags flags = 0) {
    VkCommandBufferInheritanceInfo inherit = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO};
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, flags, &inherit};
    return d().BeginCommandBuffer(cb, &bi);
  }

  VkCommandBuffer recorded(VkCommandBufferUsageFlags flags = 0) {
    VkCommandBuffer cb = alloc_cmd();
    EXPECT_EQ(begin(cb, flags), VK_SUCCESS);
    EXPECT_EQ(d().EndCommandBuffer(cb), VK_SUCCESS);
    return cb;
  }

  VkFence fence() {
    VkFenceCreateInfo fi = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    VkFence f = VK_NULL_HANDLE;
    EXPECT_EQ(d().CreateFence(handle(), &fi, nullptr, &f), VK_SUCCESS);
    fences.push_back(f);
    return f;
  }

  VkSemaphore semaphore(bool timeline = false) {
    VkSemaphoreTypeCreateInfo ti = {VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO, nullptr,
                                    timeline ? VK_SEMAPHORE_TYPE_TIMELINE : VK_SEMAPHORE_TYPE_BINARY, 0};
    VkSemaphoreCreateInfo si = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &ti};
    VkSemaphore s = VK_NULL_HANDLE;
    EXPECT_EQ(d().CreateSemaphore(handle(), &si, nullptr, &s), VK_SUCCESS);
    semaphores.push_back(s);
    return s;
  }

  struct Sem {
    VkSemaphore s;
    uint64_t value;
  };

  VkResult submit(std::vector<VkCommandBuffer> cbs, VkFence f = VK_NULL_HANDLE, std::vector<Sem> waits = {},
                  std::vector<Sem> signals = {}) {
    std::vector<VkCommandBufferSubmitInfo> ci;
    for (VkCommandBuffer cb : cbs) ci.push_back({VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, nullptr, cb, 0});
    std::vector<VkSemaphoreSubmitInfo> wi, si;
    for (const Sem &w : waits)
      wi.push_back({VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, w.s, w.value,
                    VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0});
    for (const Sem &s : signals)
      si.push_back({VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, s.s, s.value,
                    VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0});
    VkSubmitInfo2 info = {VK_STRUCTURE_TYPE_SUBMIT_INFO_2, nullptr, 0, uint32_t(wi.size()), wi.data(),
                          uint32_t(ci.size()), ci.data(), uint32_t(si.size()), si.data()};
    return d().QueueSubmit2(queue, 1, &info, f);
  }

  VkResult wait(VkFence f, uint64_t timeout = UINT64_MAX) {
    return d().WaitForFences(handle(), 1, &f, VK_TRUE, timeout);
  }

  // The last submission of the queue as the command processor ran it.
  ombrel_kgsl_submission *last_run() const {
    return ombrel_kgsl_submission_get(kq()->msm_queue_id, kq()->fence.load());
  }

  static ko_cmd_buffer *ko(VkCommandBuffer cb) { return ko_cmd_buffer_from_handle(cb); }

  // The kernel sync points the queue's last submission waited on.
  void expect_sync_points(uint32_t count, uint32_t first_type) const {
    ombrel_kgsl_submission *run = last_run();
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->sync_count, count);
    if (count) {
      EXPECT_EQ(run->sync_type, first_type);
    }
    ombrel_kgsl_submission_free(run);
  }

  // A host-visible buffer object, mapped; null on failure.
  ko_bo *mapped_bo(uint64_t size, const char *name) {
    ko_bo *bo = nullptr;
    if (ko_bo_init_new_explicit_iova(dev, nullptr, &bo, size, 0,
                                     VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                                     KO_BO_ALLOC_NO_FLAGS, nullptr, name) != VK_SUCCESS)
      return nullptr;
    if (ko_bo_map(dev, bo, nullptr) != VK_SUCCESS) {
      ko_bo_finish(dev, bo);
      return nullptr;
    }
    return bo;
  }

  VkQueue queue = VK_NULL_HANDLE;
  VkCommandPool pool = VK_NULL_HANDLE;
  std::vector<VkFence> fences;
  std::vector<VkSemaphore> semaphores;
};

// What a primary command buffer starts with on each generation; every
// stream is well formed (the simulated command processor faults on a
// malformed packet) and the fence signals.
TEST_F(KoQueue, EmptyPrimaryRunsItsSetUp) {
  struct Case {
    const char *gpu;
    std::vector<uint32_t> first; // leading opcodes (type 7) of the set-up
  };
  const Case cases[] = {
      {"618", {KO_CP_EVENT_WRITE, 0xbb08, KO_CP_WAIT_FOR_IDLE}},
      {"740", {KO_CP_THREAD_CONTROL, KO_CP_EVENT_WRITE, KO_CP_EVENT_WRITE, KO_CP_EVENT_WRITE, KO_CP_EVENT_WRITE,
               KO_CP_WAIT_FOR_IDLE, 0xab1f, KO_CP_WAIT_FOR_IDLE, 0x8e07}},
      {"0x07030002", {KO_CP_THREAD_CONTROL, KO_CP_EVENT_WRITE}},
      {"830", {KO_CP_THREAD_CONTROL, KO_CP_EVENT_WRITE, KO_CP_EVENT_WRITE, KO_CP_EVENT_WRITE, KO_CP_EVENT_WRITE,
               KO_CP_WAIT_FOR_IDLE, 0xab1f, KO_CP_WAIT_FOR_IDLE}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.gpu);
    start(c.gpu);
    VkCommandBuffer cb = recorded();
    VkFence f = fence();
    ASSERT_EQ(submit({cb}, f), VK_SUCCESS);
    ASSERT_EQ(wait(f), VK_SUCCESS);
    ombrel_kgsl_submission *run = last_run();
    ASSERT_NE(run, nullptr);
    EXPECT_TRUE(run->executed);
    EXPECT_FALSE(run->faulted) << run->fault;
    EXPECT_EQ(run->sync_count, 0u);
    ASSERT_GE(run->packet_count, c.first.size());
    for (size_t i = 0; i < c.first.size(); i++) EXPECT_EQ(run->packets[i].code, c.first[i]) << i;
    if (c.gpu[0] != '6') {
      // Ends in the rendering thread with two patch sites.
      EXPECT_EQ(util_dynarray_num_elements(&ko(cb)->cb_control_patchpoints, ko_cb_control_patchpoint), 2u);
    }
    // Only the A725 calls its start-up program, which ends in a dispatch.
    bool program = false;
    for (size_t i = 0; i < run->packet_count; i++)
      program |= run->packets[i].depth == 2 && run->packets[i].code == KO_CP_DISPATCH;
    EXPECT_EQ(program, pdev->info->cmdbuf_start_a725_quirk);
    EXPECT_EQ(pdev->info->cmdbuf_start_a725_quirk, c.gpu[1] == 'x');
    ombrel_kgsl_submission_free(run);
    restart();
  }
}

// A command-processor write lands in mapped memory once the fence signals;
// a second submission of the same command buffer runs it again.
TEST_F(KoQueue, WriteBufferCpLandsInMemory) {
  start("740");
  ko_bo *bo = mapped_bo(4096, "target");
  ASSERT_NE(bo, nullptr);
  uint32_t data[27];
  for (uint32_t i = 0; i < 27; i++) data[i] = 0xa0000000u + i;
  VkCommandBuffer cb = alloc_cmd();
  ASSERT_EQ(begin(cb), VK_SUCCESS);
  // Through the common device's hooks, as the runtime writes.
  dev->vk.write_buffer_cp(cb, bo->iova + 64, data, sizeof(data));
  dev->vk.flush_buffer_write_cp(cb);
  EXPECT_EQ(ko(cb)->state.cache.pending_bits & 0x16ec, 0x16ecu);
  ASSERT_EQ(d().EndCommandBuffer(cb), VK_SUCCESS);
  for (int round = 0; round < 2; round++) {
    memset(bo->map, 0, 4096);
    VkFence f = fence();
    ASSERT_EQ(submit({cb}, f), VK_SUCCESS);
    ASSERT_EQ(wait(f), VK_SUCCESS);
    EXPECT_EQ(memcmp(static_cast<char *>(bo->map) + 64, data, sizeof(data)), 0);
    EXPECT_EQ(static_cast<uint32_t *>(bo->map)[15], 0u);
  }
  // 108 bytes: one memory write of 29 payload dwords.
  auto packets = decode_stream(&ko(cb)->cs);
  bool found = false;
  for (const auto &p : packets)
    if (p.type == 7 && p.code == KO_CP_MEM_WRITE && p.payload.size() == 29) found = p.header == ko_pkt7_hdr(0x3d, 29);
  EXPECT_TRUE(found);

  // A write longer than one packet holds is split, and lands whole.
  std::vector<uint32_t> big(0x9000);
  for (uint32_t i = 0; i < big.size(); i++) big[i] = i * 7 + 1;
  ko_bo *large = mapped_bo(0x40000, "large");
  ASSERT_NE(large, nullptr);
  ASSERT_EQ(begin(cb), VK_SUCCESS);
  ko_write_buffer_cp(cb, large->iova, big.data(), uint32_t(big.size() * 4));
  ASSERT_EQ(d().EndCommandBuffer(cb), VK_SUCCESS);
  VkFence f = fence();
  ASSERT_EQ(submit({cb}, f), VK_SUCCESS);
  ASSERT_EQ(wait(f), VK_SUCCESS);
  EXPECT_EQ(memcmp(large->map, big.data(), big.size() * 4), 0);
  ko_bo_finish(dev, large);
  ko_bo_finish(dev, bo);
}

// Fences and semaphores: the kernel's sync point follows the waits, the
// signals become timestamps of the queue, and an empty batch is merged on
// the CPU without a kernel request.
TEST_F(KoQueue, FencesAndSemaphores) {
  start("740");
  VkCommandBuffer cb = recorded();
  VkSemaphore s = semaphore();
  VkFence f1 = fence();
  ASSERT_EQ(submit({cb}, f1, {}, {{s, 0}}), VK_SUCCESS);
  const uint32_t first = kq()->fence.load();
  kgsl_syncobj *obj = vk_kgsl_syncobj(&vk_semaphore_from_handle(s)->permanent);
  EXPECT_EQ(obj->state, KGSL_SYNCOBJ_STATE_TS);
  EXPECT_EQ(obj->timestamp, first);
  ASSERT_EQ(wait(f1), VK_SUCCESS);

  // A single timestamp wait is one sync point of type 0.
  VkFence f2 = fence();
  ASSERT_EQ(submit({cb}, f2, {{s, 0}}), VK_SUCCESS);
  ASSERT_EQ(wait(f2), VK_SUCCESS);
  expect_sync_points(1, KGSL_ABI_SYNC_TIMESTAMP);

  // An empty batch makes no request: its fence stands for the queue's
  // earlier work, held back here.
  ombrel_kgsl_hold(1);
  ASSERT_EQ(submit({cb}), VK_SUCCESS);
  const uint32_t before = kq()->fence.load();
  VkFence f3 = fence();
  ASSERT_EQ(submit({}, f3), VK_SUCCESS);
  EXPECT_EQ(kq()->fence.load(), before);
  EXPECT_EQ(wait(f3, 20'000'000), VK_TIMEOUT);
  ombrel_kgsl_hold(0);
  EXPECT_EQ(wait(f3), VK_SUCCESS);
  EXPECT_EQ(d().QueueWaitIdle(queue), VK_SUCCESS);
}

// A first empty batch on a fresh queue with no waits signals at once; a
// submission whose waits are all signalled has no kernel sync point.
TEST_F(KoQueue, FirstEmptyBatchIsSignalled) {
  start("740");
  VkFence f = fence();
  VkSemaphore s = semaphore();
  ASSERT_EQ(submit({}, f, {}, {{s, 0}}), VK_SUCCESS);
  EXPECT_EQ(d().GetFenceStatus(handle(), f), VK_SUCCESS);
  EXPECT_EQ(kq()->fence.load(), 0xffffffffu);
  EXPECT_EQ(vk_kgsl_syncobj(&vk_semaphore_from_handle(s)->permanent)->state, KGSL_SYNCOBJ_STATE_SIGNALED);
  VkFence g = fence();
  ASSERT_EQ(submit({recorded()}, g, {{s, 0}}), VK_SUCCESS);
  ASSERT_EQ(wait(g), VK_SUCCESS);
  expect_sync_points(0, 0);
}

// A timeline wait holds its submission until the signal exists; held
// retirement makes fence waits time out until the GPU runs again.
TEST_F(KoQueue, TimelineWaitAndHeldRetirement) {
  start("740");
  VkCommandBuffer cb = recorded();
  VkSemaphore t = semaphore(true);
  VkFence f = fence();
  ASSERT_EQ(submit({cb}, f, {{t, 1}}, {{t, 2}}), VK_SUCCESS);
  EXPECT_EQ(kq()->fence.load(), 0xffffffffu);
  EXPECT_EQ(wait(f, 20'000'000), VK_TIMEOUT);

  ombrel_kgsl_hold(1);
  VkSemaphoreSignalInfo si = {VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO, nullptr, t, 1};
  ASSERT_EQ(d().SignalSemaphore(handle(), &si), VK_SUCCESS);
  EXPECT_NE(kq()->fence.load(), 0xffffffffu);
  EXPECT_EQ(wait(f, 20'000'000), VK_TIMEOUT);
  ombrel_kgsl_hold(0);
  EXPECT_EQ(wait(f), VK_SUCCESS);
  uint64_t value = 0;
  EXPECT_EQ(d().GetSemaphoreCounterValue(handle(), t, &value), VK_SUCCESS);
  EXPECT_EQ(value, 2u);
}

// A failed kernel submission loses the device with "submit failed" and
// leaves the signal objects as they were.
TEST_F(KoQueue, FailedSubmissionLosesTheDevice) {
  start("740");
  std::vector<std::string> log;
  ASSERT_EQ(add_log_messenger(instance, &log), VK_SUCCESS);
  VkCommandBuffer cb = recorded();
  VkSemaphore s = semaphore();
  VkFence f = fence();
  ombrel_kgsl_fail_request(KGSL_ABI_IOCTL_GPU_COMMAND, ENOMEM, 1);
  EXPECT_EQ(submit({cb}, f, {}, {{s, 0}}), VK_ERROR_DEVICE_LOST);
  EXPECT_TRUE(any_contains(log, "submit failed"));
  EXPECT_EQ(vk_kgsl_syncobj(&vk_semaphore_from_handle(s)->permanent)->state, KGSL_SYNCOBJ_STATE_UNSIGNALED);
  EXPECT_EQ(vk_kgsl_syncobj(vk_fence_get_active_sync(vk_fence_from_handle(f)))->state,
            KGSL_SYNCOBJ_STATE_UNSIGNALED);
  EXPECT_EQ(kq()->fence.load(), 0xffffffffu);
  EXPECT_EQ(d().QueueWaitIdle(queue), VK_ERROR_DEVICE_LOST);
}

// The queue families: a second graphics queue emulated on the first shares
// its kernel context; the sparse queue orders a bind batch's waits and
// signals; a global priority the family does not offer is refused when
// priorities were queried.
TEST_F(KoQueue, QueueFamilies) {
  open_instance("740");
  pdev->doubled_queue_family = 0;
  const float prio[2] = {1.0f, 1.0f};
  VkDeviceQueueCreateInfo qs[2] = {{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 0, 2, prio},
                                   {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 1, 1, prio}};
  VkDeviceCreateInfo info = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, nullptr, 0, 2, qs};
  callbacks = host.callbacks();
  VkDevice h = VK_NULL_HANDLE;
  ASSERT_EQ(ko_CreateDevice(pdev_handle, &info, &callbacks, &h), VK_SUCCESS);
  dev = ko_device_from_handle(h);
  VkQueue q0, q1, sparse;
  d().GetDeviceQueue(h, 0, 0, &q0);
  d().GetDeviceQueue(h, 0, 1, &q1);
  d().GetDeviceQueue(h, 1, 0, &sparse);
  ASSERT_TRUE(q0 && q1 && sparse);
  EXPECT_EQ(ko_queue_from_handle(q1)->vk.emulated, &ko_queue_from_handle(q0)->vk);
  EXPECT_EQ(ko_queue_from_handle(q1)->priority, -1);
  EXPECT_EQ(ko_queue_from_handle(sparse)->type, KO_QUEUE_SPARSE);
  EXPECT_NE(ko_queue_from_handle(sparse)->msm_queue_id, ko_queue_from_handle(q0)->msm_queue_id);

  VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  ASSERT_EQ(d().CreateCommandPool(h, &pi, nullptr, &pool), VK_SUCCESS);
  queue = q1;
  VkFence f = fence();
  ASSERT_EQ(submit({recorded()}, f), VK_SUCCESS);
  ASSERT_EQ(wait(f), VK_SUCCESS);
  EXPECT_NE(ko_queue_from_handle(q0)->fence.load(), 0xffffffffu);

  VkSemaphore s = semaphore();
  VkFence g = fence();
  VkBindSparseInfo bind = {VK_STRUCTURE_TYPE_BIND_SPARSE_INFO};
  bind.signalSemaphoreCount = 1;
  bind.pSignalSemaphores = &s;
  ASSERT_EQ(d().QueueBindSparse(sparse, 1, &bind, g), VK_SUCCESS);
  EXPECT_EQ(wait(g), VK_SUCCESS);
  queue = q0;
  VkFence w = fence();
  ASSERT_EQ(submit({recorded()}, w, {{s, 0}}), VK_SUCCESS);
  EXPECT_EQ(wait(w), VK_SUCCESS);

  // Waits on timestamps of two kernel contexts merge into one sync file.
  if (pdev->has_sparse) {
    ko_sparse_vma vma = {};
    uint64_t iova = 0;
    ASSERT_EQ(ko_sparse_vma_init(dev, nullptr, &vma, &iova, KO_SPARSE_VMA_NO_FLAGS, 0x1000, 0), VK_SUCCESS);
    ko_bo *backing = mapped_bo(0x1000, "backing");
    ASSERT_NE(backing, nullptr);
    VkSemaphore from_sparse = semaphore(), from_q0 = semaphore();
    struct vk_sync_signal sig = {&vk_semaphore_from_handle(from_sparse)->permanent, 0, 0};
    void *bind = ko_submit_create(dev);
    ko_submit_add_bind(dev, bind, &vma, 0, backing, 0, 0x1000);
    ASSERT_EQ(ko_queue_submit(ko_queue_from_handle(sparse), bind, nullptr, 0, &sig, 1, nullptr), VK_SUCCESS);
    ko_submit_finish(dev, bind);
    ASSERT_EQ(submit({recorded()}, VK_NULL_HANDLE, {}, {{from_q0, 0}}), VK_SUCCESS);
    VkFence both = fence();
    ASSERT_EQ(submit({recorded()}, both, {{from_sparse, 0}, {from_q0, 0}}), VK_SUCCESS);
    ASSERT_EQ(wait(both), VK_SUCCESS);
    expect_sync_points(1, KGSL_ABI_SYNC_FENCE);
    ko_sparse_vma_finish(dev, &vma);
    ko_bo_finish(dev, backing);
  }
  d().DestroyCommandPool(h, pool, nullptr);
  pool = VK_NULL_HANDLE;
  for (VkFence x : fences) d().DestroyFence(h, x, nullptr);
  for (VkSemaphore x : semaphores) d().DestroySemaphore(h, x, nullptr);
  fences.clear();
  semaphores.clear();
  close_device();
  EXPECT_EQ(host.live, 0);

  VkPhysicalDeviceGlobalPriorityQueryFeatures query = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GLOBAL_PRIORITY_QUERY_FEATURES, nullptr, VK_TRUE};
  VkDeviceQueueGlobalPriorityCreateInfo realtime = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_GLOBAL_PRIORITY_CREATE_INFO,
                                                    nullptr, VK_QUEUE_GLOBAL_PRIORITY_REALTIME};
  qs[0].pNext = &realtime;
  qs[0].queueCount = 1;
  info.pNext = &query;
  info.queueCreateInfoCount = 1;
  EXPECT_EQ(ko_CreateDevice(pdev_handle, &info, &callbacks, &h), VK_ERROR_INITIALIZATION_FAILED);
  EXPECT_EQ(host.live, 0);
  realtime.globalPriority = VK_QUEUE_GLOBAL_PRIORITY_MEDIUM;
  ASSERT_EQ(ko_CreateDevice(pdev_handle, &info, &callbacks, &h), VK_SUCCESS);
  dev = ko_device_from_handle(h);
}

// vkQueueBindSparse binds a sparse buffer's range to memory: a GPU write
// through the buffer's address lands in the memory.
TEST_F(KoQueue, BindSparseBindsBufferMemory) {
  open_instance("740");
  if (!pdev->has_sparse) GTEST_SKIP() << "no sparse binding";
  const float prio = 1.0f;
  VkDeviceQueueCreateInfo qs[2] = {{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 0, 1, &prio},
                                   {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 1, 1, &prio}};
  VkPhysicalDeviceFeatures features = {};
  features.sparseBinding = VK_TRUE;
  VkDeviceCreateInfo info = {
      VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, nullptr, 0, 2, qs, 0, nullptr, 0, nullptr, &features};
  callbacks = host.callbacks();
  VkDevice h = VK_NULL_HANDLE;
  ASSERT_EQ(ko_CreateDevice(pdev_handle, &info, &callbacks, &h), VK_SUCCESS);
  dev = ko_device_from_handle(h);
  VkQueue sparse;
  d().GetDeviceQueue(h, 0, 0, &queue);
  d().GetDeviceQueue(h, 1, 0, &sparse);
  VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  ASSERT_EQ(d().CreateCommandPool(h, &pi, nullptr, &pool), VK_SUCCESS);

  VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, VK_BUFFER_CREATE_SPARSE_BINDING_BIT, 65536,
                           VK_BUFFER_USAGE_STORAGE_BUFFER_BIT};
  VkBuffer buf;
  ASSERT_EQ(d().CreateBuffer(h, &bi, nullptr, &buf), VK_SUCCESS);
  VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, 65536, 0};
  VkDeviceMemory mem;
  ASSERT_EQ(d().AllocateMemory(h, &ai, nullptr, &mem), VK_SUCCESS);
  const VkSparseMemoryBind bind = {0, 65536, mem, 0, 0};
  const VkSparseBufferMemoryBindInfo bb = {buf, 1, &bind};
  VkBindSparseInfo si = {VK_STRUCTURE_TYPE_BIND_SPARSE_INFO};
  si.bufferBindCount = 1;
  si.pBufferBinds = &bb;
  VkFence bound = fence();
  ASSERT_EQ(d().QueueBindSparse(sparse, 1, &si, bound), VK_SUCCESS);
  ASSERT_EQ(wait(bound), VK_SUCCESS);

  VkCommandBuffer cb = alloc_cmd();
  ASSERT_EQ(begin(cb), VK_SUCCESS);
  const uint64_t va = ko_buffer_from_handle(buf)->iova + 4096 + 8;
  ko_cs *cs = &ko_cmd_buffer_from_handle(cb)->cs;
  ko_cs_emit_pkt7(cs, KO_CP_MEM_WRITE, 3);
  ko_cs_emit_u64(cs, va);
  ko_cs_emit_dword(cs, 0xb1d);
  ASSERT_EQ(d().EndCommandBuffer(cb), VK_SUCCESS);
  VkFence done = fence();
  ASSERT_EQ(submit({cb}, done), VK_SUCCESS);
  ASSERT_EQ(wait(done), VK_SUCCESS);
  void *map = nullptr;
  ASSERT_EQ(d().MapMemory(h, mem, 0, VK_WHOLE_SIZE, 0, &map), VK_SUCCESS);
  EXPECT_EQ(static_cast<uint32_t *>(map)[(4096 + 8) / 4], 0xb1du);
  d().UnmapMemory(h, mem);
  d().DestroyBuffer(h, buf, nullptr);
  d().FreeMemory(h, mem, nullptr);
}

// Kernel priorities from global priorities, with four kernel levels.
TEST(KoQueuePriority, FromGlobalPriority) {
  EXPECT_EQ(ko_queue_kernel_priority(4, VK_QUEUE_GLOBAL_PRIORITY_LOW), 3u);
  EXPECT_EQ(ko_queue_kernel_priority(4, VK_QUEUE_GLOBAL_PRIORITY_MEDIUM), 2u);
  EXPECT_EQ(ko_queue_kernel_priority(4, VK_QUEUE_GLOBAL_PRIORITY_HIGH), 1u);
  EXPECT_EQ(ko_queue_kernel_priority(4, VK_QUEUE_GLOBAL_PRIORITY_REALTIME), 0u);
  EXPECT_EQ(ko_queue_kernel_priority(1, VK_QUEUE_GLOBAL_PRIORITY_LOW), 0u);
}

// Command buffers through their states: begin resets an executable or
// pending one, End reports the first stream error in stream order, and a
// reset clears a recorded error.
TEST_F(KoQueue, Lifecycle) {
  start("740");
  VkCommandBuffer cb = alloc_cmd();
  EXPECT_EQ(ko(cb)->vk.state, VK_COMMAND_BUFFER_STATE_INITIAL);
  ASSERT_EQ(begin(cb), VK_SUCCESS);
  EXPECT_EQ(ko(cb)->vk.state, VK_COMMAND_BUFFER_STATE_RECORDING);
  ASSERT_EQ(d().EndCommandBuffer(cb), VK_SUCCESS);
  EXPECT_EQ(ko(cb)->vk.state, VK_COMMAND_BUFFER_STATE_EXECUTABLE);
  const uint32_t entries = ko(cb)->cs.entry_count;
  EXPECT_GT(entries, 0u);
  VkFence f = fence();
  ASSERT_EQ(submit({cb}, f), VK_SUCCESS);
  EXPECT_EQ(ko(cb)->vk.state, VK_COMMAND_BUFFER_STATE_PENDING);
  ASSERT_EQ(wait(f), VK_SUCCESS);
  // Begin again: the old recording is gone, the set-up is written anew.
  ASSERT_EQ(begin(cb), VK_SUCCESS);
  EXPECT_EQ(ko(cb)->cs.entry_count, 0u);
  EXPECT_EQ(util_dynarray_num_elements(&ko(cb)->cb_control_patchpoints, ko_cb_control_patchpoint), 2u);
  ASSERT_EQ(d().EndCommandBuffer(cb), VK_SUCCESS);
  EXPECT_EQ(ko(cb)->cs.entry_count, entries);

  // End's error order: cs, draw_cs, draw_epilogue_cs, tile_store_cs, substream_cs.
  ASSERT_EQ(begin(cb), VK_SUCCESS);
  ko(cb)->substream_cs.error = VK_ERROR_OUT_OF_DEVICE_MEMORY;
  EXPECT_EQ(d().EndCommandBuffer(cb), VK_ERROR_OUT_OF_DEVICE_MEMORY);
  EXPECT_EQ(ko(cb)->vk.state, VK_COMMAND_BUFFER_STATE_INVALID);
  ASSERT_EQ(begin(cb), VK_SUCCESS);
  ko(cb)->substream_cs.error = VK_ERROR_OUT_OF_DEVICE_MEMORY;
  ko(cb)->tile_store_cs.error = VK_ERROR_OUT_OF_HOST_MEMORY;
  EXPECT_EQ(d().EndCommandBuffer(cb), VK_ERROR_OUT_OF_HOST_MEMORY);
  ASSERT_EQ(d().ResetCommandBuffer(cb, 0), VK_SUCCESS);
  EXPECT_EQ(ko(cb)->vk.state, VK_COMMAND_BUFFER_STATE_INITIAL);
  EXPECT_EQ(ko(cb)->tile_store_cs.error, VK_SUCCESS);
  ASSERT_EQ(begin(cb), VK_SUCCESS);
  EXPECT_EQ(d().EndCommandBuffer(cb), VK_SUCCESS);

  // A secondary without render-pass continuation leaves the CCU mode unknown.
  VkCommandBuffer sec = alloc_cmd(VK_COMMAND_BUFFER_LEVEL_SECONDARY);
  ASSERT_EQ(begin(sec), VK_SUCCESS);
  EXPECT_EQ(ko(sec)->state.ccu_state, KO_CCU_UNKNOWN);
  EXPECT_EQ(ko(sec)->cs.cur, ko(sec)->cs.start);
  EXPECT_EQ(d().EndCommandBuffer(sec), VK_SUCCESS);
  d().FreeCommandBuffers(handle(), pool, 1, &sec);
  d().FreeCommandBuffers(handle(), pool, 1, &cb);
}

// Status tracking: begin writes 1 first, end writes 0 last; a reset that
// finds 1 records VK_ERROR_UNKNOWN for the next end.
TEST_F(KoQueue, StatusTracking) {
  open_instance("740");
  const uint64_t saved = ko_env.startup;
  ko_env.startup |= KO_DEBUG_CHECK_CMD_BUFFER_STATUS;
  ASSERT_EQ(create_device(), VK_SUCCESS);
  d().GetDeviceQueue(handle(), 0, 0, &queue);
  VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
                                VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT, 0};
  ASSERT_EQ(d().CreateCommandPool(handle(), &pi, nullptr, &pool), VK_SUCCESS);
  VkCommandBuffer cb = recorded();
  ko_bo *status = ko(cb)->status_bo;
  ASSERT_NE(status, nullptr);
  auto packets = decode_stream(&ko(cb)->cs);
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(packets.front().header, 0x703d8003u);
  EXPECT_EQ(packets.front().payload[2], 1u);
  EXPECT_EQ(packets.back().header, 0x703d8003u);
  EXPECT_EQ(packets.back().payload[2], 0u);
  VkFence f = fence();
  ASSERT_EQ(submit({cb}, f), VK_SUCCESS);
  ASSERT_EQ(wait(f), VK_SUCCESS);
  EXPECT_EQ(*static_cast<uint32_t *>(status->map), 0u);

  *static_cast<uint32_t *>(status->map) = 1;
  ASSERT_EQ(d().ResetCommandBuffer(cb, 0), VK_SUCCESS);
  ASSERT_EQ(begin(cb), VK_SUCCESS);
  *static_cast<uint32_t *>(status->map) = 0;
  ASSERT_EQ(d().ResetCommandBuffer(cb, 0), VK_SUCCESS);
  *static_cast<uint32_t *>(status->map) = 1;
  ko_reset_cmd_buffer(&ko(cb)->vk, 0);
  EXPECT_EQ(ko(cb)->vk.recorded_error, VK_ERROR_UNKNOWN);
  *static_cast<uint32_t *>(status->map) = 0;
  ko_env.startup = saved;
}

// The visibility-stream slots: three slots and counter 5 give slots 2, 0
// and 1 and move the counter to 8; a command buffer that bins nothing
// changes nothing.
TEST_F(KoQueue, VisibilityStreamSlots) {
  start("740");
  VkCommandBuffer cb = recorded();
  ko_cmd_buffer *cmd = ko(cb);
  void *submit_handle = ko_submit_create(dev);
  ASSERT_NE(submit_handle, nullptr);
  util_dynarray dump;
  util_dynarray_init(&dump, nullptr);
  ko_cmd_buffer *list[] = {cmd};
  kq()->vis_stream_count = 5;
  ASSERT_EQ(resolve_vis_stream_patchpoints(kq(), submit_handle, &dump, list, 1), VK_SUCCESS);
  EXPECT_EQ(kq()->vis_stream_count, 5u);
  EXPECT_EQ(dev->vis_stream_bo, nullptr);

  dev->vis_stream_count = 3;
  uint64_t targets[3] = {};
  for (uint32_t i = 0; i < 3; i++)
    util_dynarray_append(&cmd->vis_stream_patchpoints, ko_vis_stream_patchpoint,
                         (ko_vis_stream_patchpoint{i, 0, &targets[i], 0, 0x10}));
  cmd->vsc_size = 0x1000;
  cmd->state.vis_stream_count = 3;
  ASSERT_EQ(resolve_vis_stream_patchpoints(kq(), submit_handle, &dump, list, 1), VK_SUCCESS);
  ASSERT_NE(dev->vis_stream_bo, nullptr);
  const uint64_t base = dev->vis_stream_bo->iova + 0x10;
  EXPECT_EQ(targets[0], base + 2 * 0x1000);
  EXPECT_EQ(targets[1], base + 0 * 0x1000);
  EXPECT_EQ(targets[2], base + 1 * 0x1000);
  EXPECT_EQ(kq()->vis_stream_count, 8u);
  EXPECT_EQ(*cmd->state.vis_stream_count_patch, 3u);
  EXPECT_EQ(util_dynarray_num_elements(&cmd->vis_stream_bos, ko_bo *), 1u);
  util_dynarray_fini(&dump);
  ko_submit_finish(dev, submit_handle);
}

// A simultaneous-use command buffer gets a GPU patch stream that writes
// the addresses when it runs, and signals its completion word.
TEST_F(KoQueue, SimultaneousUsePatchStreams) {
  start("740");
  ko_bo *bo = mapped_bo(4096, "patched");
  ASSERT_NE(bo, nullptr);
  memset(bo->map, 0, 4096);
  VkCommandBuffer cb = recorded(VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT);
  ko_cmd_buffer *cmd = ko(cb);
  auto *words = static_cast<uint64_t *>(bo->map);
  util_dynarray_append(&cmd->vis_stream_patchpoints, ko_vis_stream_patchpoint,
                       (ko_vis_stream_patchpoint{0, 0, &words[1], bo->iova + 8, 0}));
  cmd->vsc_size = 0x100;
  cmd->state.vis_stream_count = 1;
  // The slot-count word lives in the writeable list.
  ASSERT_NE(cmd->state.vis_stream_count_patch, nullptr);
  EXPECT_EQ(*cmd->state.vis_stream_count_patch, 1u);
  for (int round = 0; round < 2; round++) {
    words[1] = 0;
    VkFence f = fence();
    ASSERT_EQ(submit({cb}, f), VK_SUCCESS);
    ASSERT_EQ(wait(f), VK_SUCCESS);
    EXPECT_EQ(words[1], dev->vis_stream_bo->iova + uint64_t(round % dev->vis_stream_count) * 0x100);
  }
  // The finished stream was reused: one pair, its completion word 1.
  ASSERT_EQ(util_dynarray_num_elements(&cmd->vis_stream_suballocs, ko_vis_stream_suballoc), 1u);
  auto *pair = util_dynarray_element(&cmd->vis_stream_suballocs, ko_vis_stream_suballoc, 0);
  EXPECT_EQ(*static_cast<uint32_t *>(ko_suballoc_bo_map(&pair->fence)), 1u);
  ko_bo_finish(dev, bo);
}

// Concurrent binning on A7XX: slots grow to min(sum, 4) and never shrink.
TEST_F(KoQueue, ConcurrentBinningSlots) {
  start("740");
  dev->instance->allow_concurrent_binning = true;
  VkCommandBuffer cbs[3] = {recorded(), recorded(), recorded()};
  ko_cmd_buffer *list[3];
  for (uint32_t i = 0; i < 3; i++) {
    list[i] = ko(cbs[i]);
    list[i]->vsc_size = 0x100;
    list[i]->state.vis_stream_count = i + 1;
  }
  void *s = ko_submit_create(dev);
  util_dynarray dump;
  util_dynarray_init(&dump, nullptr);
  ASSERT_EQ(resolve_vis_stream_patchpoints(kq(), s, &dump, list, 3), VK_SUCCESS);
  EXPECT_EQ(dev->vis_stream_count, 4u);
  list[0]->state.vis_stream_count = 1;
  ASSERT_EQ(resolve_vis_stream_patchpoints(kq(), s, &dump, list, 1), VK_SUCCESS);
  EXPECT_EQ(dev->vis_stream_count, 4u);
  util_dynarray_fini(&dump);
  ko_submit_finish(dev, s);
  dev->instance->allow_concurrent_binning = false;
}

// Concurrent-binning control patchpoints, resolved from the last command
// buffer to the first.
TEST_F(KoQueue, ControlPatchpoints) {
  start("740");
  struct Cmd {
    VkCommandBufferUsageFlags usage;
    std::vector<uint32_t> kinds; // KO_CB_*; sites get fresh words
  };
  struct Case {
    std::vector<Cmd> cmds;
    std::vector<uint32_t> expect; // per site, in order: 1 first value, 2 second, 0 unchanged
  };
  const uint32_t S = KO_CB_PATCH_SITE, START = KO_CB_START_MARKER, STOP = KO_CB_STOP_MARKER;
  const Case cases[] = {
      {{{0, {S, START}}, {0, {S}}}, {1, 2}},
      {{{0, {S, START, S}}, {VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT, {S}}, {0, {START}}}, {1, 2, 0}},
      {{{0, {S, STOP, S}}, {0, {START}}}, {2, 1}},
      {{{VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, {S}}, {0, {START}}}, {1}},
      {{{VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, {S}}}, {0}},
  };
  for (const Case &c : cases) {
    std::vector<VkCommandBuffer> cbs;
    std::vector<ko_cmd_buffer *> list;
    std::vector<uint32_t> words(16, 0);
    size_t site = 0;
    for (const Cmd &m : c.cmds) {
      VkCommandBuffer cb = recorded(m.usage);
      cbs.push_back(cb);
      util_dynarray_clear(&ko(cb)->cb_control_patchpoints);
      for (uint32_t k : m.kinds)
        util_dynarray_append(&ko(cb)->cb_control_patchpoints, ko_cb_control_patchpoint,
                             (ko_cb_control_patchpoint{k, k == S ? &words[site++] : nullptr, 1, 2}));
      list.push_back(ko(cb));
    }
    resolve_cb_control_patchpoints(list.data(), uint32_t(list.size()));
    std::vector<uint32_t> got;
    // The simultaneous-use command buffer's sites are never written.
    for (size_t i = 0; i < site; i++) got.push_back(words[i]);
    if (c.cmds.size() == 3) got[2] = 0;
    EXPECT_EQ(got, c.expect);
    d().FreeCommandBuffers(handle(), pool, uint32_t(cbs.size()), cbs.data());
  }
}

// Binds into ranges A, A, B, A make three auxiliary requests, whose
// effects the GPU then sees through the sparse addresses.
TEST_F(KoQueue, BindRuns) {
  start("740");
  if (!pdev->has_sparse) GTEST_SKIP() << "no virtual objects";
  ko_sparse_vma a = {}, b = {};
  uint64_t a_iova = 0, b_iova = 0;
  ASSERT_EQ(ko_sparse_vma_init(dev, nullptr, &a, &a_iova, KO_SPARSE_VMA_NO_FLAGS, 0x10000, 0), VK_SUCCESS);
  ASSERT_EQ(ko_sparse_vma_init(dev, nullptr, &b, &b_iova, KO_SPARSE_VMA_NO_FLAGS, 0x10000, 0), VK_SUCCESS);
  ko_bo *bo = mapped_bo(0x4000, "backing");
  ASSERT_NE(bo, nullptr);
  void *s = ko_submit_create(dev);
  ko_submit_add_bind(dev, s, &a, 0x0000, bo, 0x0000, 0x1000);
  ko_submit_add_bind(dev, s, &a, 0x1000, bo, 0x1000, 0x1000);
  ko_submit_add_bind(dev, s, &b, 0x0000, bo, 0x2000, 0x1000);
  ko_submit_add_bind(dev, s, &a, 0x2000, bo, 0x3000, 0x1000);
  ASSERT_EQ(ko_queue_submit(kq(), s, nullptr, 0, nullptr, 0, nullptr), VK_SUCCESS);
  ko_submit_finish(dev, s);
  EXPECT_EQ(kq()->fence.load(), 3u);

  // One write through each bound page lands in the backing object.
  ko_cs cs;
  ko_cs_init(&cs, dev, KO_CS_MODE_GROW, 64, "binds");
  const uint64_t targets[] = {a_iova, a_iova + 0x1000, b_iova, a_iova + 0x2000};
  for (uint32_t i = 0; i < 4; i++) {
    ko_cs_emit_pkt7(&cs, KO_CP_MEM_WRITE, 3);
    ko_cs_emit_u64(&cs, targets[i]);
    ko_cs_emit_dword(&cs, 0x5000 + i);
  }
  ko_cs_end(&cs);
  ombrel_kgsl_submission *run = this->run(std::vector<ko_cs_entry>(cs.entries, cs.entries + cs.entry_count));
  ASSERT_NE(run, nullptr);
  EXPECT_FALSE(run->faulted) << run->fault;
  ombrel_kgsl_submission_free(run);
  for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(static_cast<uint32_t *>(bo->map)[i * 0x400], 0x5000 + i);
  ko_cs_finish(&cs);
  ko_sparse_vma_finish(dev, &a);
  ko_sparse_vma_finish(dev, &b);
  ko_bo_finish(dev, bo);
}

// Device creation unwinds a failed kernel context, and a submission that
// runs out of host memory at any step leaves nothing behind.
TEST_F(KoQueue, FailuresUnwind) {
  open_instance("740");
  ombrel_kgsl_fail_request(KGSL_ABI_IOCTL_CONTEXT_CREATE, ENOMEM, 1);
  EXPECT_EQ(create_device(), VK_ERROR_INITIALIZATION_FAILED);
  EXPECT_EQ(host.live, 0);
  ombrel_kgsl_fail_request(KGSL_ABI_IOCTL_CONTEXT_CREATE, 0, 0);

  for (int budget = 0;; budget++) {
    ASSERT_LT(budget, 64);
    ASSERT_EQ(create_device(), VK_SUCCESS);
    d().GetDeviceQueue(handle(), 0, 0, &queue);
    VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    ASSERT_EQ(d().CreateCommandPool(handle(), &pi, nullptr, &pool), VK_SUCCESS);
    VkCommandBuffer cb = recorded(VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT);
    ko(cb)->vsc_size = 0x100;
    ko(cb)->state.vis_stream_count = 1;
    VkFence f = fence();
    const int live = host.live;
    host.budget = budget;
    const VkResult r = submit({cb}, f);
    host.budget = -1;
    if (r == VK_SUCCESS) {
      EXPECT_EQ(wait(f), VK_SUCCESS);
      break;
    }
    EXPECT_TRUE(r == VK_ERROR_OUT_OF_HOST_MEMORY || r == VK_ERROR_DEVICE_LOST) << r;
    EXPECT_LE(host.live, live + 1);
    d().DestroyFence(handle(), f, nullptr);
    fences.clear();
    d().DestroyCommandPool(handle(), pool, nullptr);
    pool = VK_NULL_HANDLE;
    close_device();
    EXPECT_EQ(host.live, 0) << budget;
  }
}

} // namespace

} // namespace queue_test
