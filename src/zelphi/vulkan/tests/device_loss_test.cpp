// Device loss on the simulated GPU: a real GPU fault (a write into memory
// freed before the submission) in the middle of submissions from two
// threads, then every entry point as the Vulkan rules have it after a loss.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ko_gpu_fixture.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_device_memory.h"
#include "zelphi/vulkan/ko_physical_device.h"
#include "zelphi/vulkan/ko_queue.h"

namespace device_loss_test {

namespace {

class KoDeviceLoss : public KoGpu {
protected:
  const vk_device_dispatch_table &d() const { return dev->vk.dispatch_table; }
  VkDevice handle() const { return ko_device_to_handle(dev); }

  // Two queues of the first family (the second emulated on the first, so one
  // kernel context serves both).
  void start() {
    open_instance("740");
    pdev->doubled_queue_family = 0;
    const float prio[2] = {1.0f, 1.0f};
    VkDeviceQueueCreateInfo q = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 0, 2, prio};
    VkPhysicalDeviceVulkan12Features f12 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    f12.timelineSemaphore = VK_TRUE;
    VkDeviceCreateInfo info = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &f12, 0, 1, &q};
    callbacks = host.callbacks();
    VkDevice h = VK_NULL_HANDLE;
    ASSERT_EQ(ko_CreateDevice(pdev_handle, &info, &callbacks, &h), VK_SUCCESS);
    dev = ko_device_from_handle(h);
  }

  // What one submitting thread owns.
  struct Worker {
    VkQueue queue = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer good = VK_NULL_HANDLE, bad = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    VkSemaphore timeline = VK_NULL_HANDLE;
    std::vector<VkResult> submits, waits;
    std::atomic<uint32_t> done{0};
  };

  VkCommandBuffer record(VkCommandPool pool, VkBuffer target) {
    VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                      VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    VkCommandBuffer cb = VK_NULL_HANDLE;
    EXPECT_EQ(d().AllocateCommandBuffers(handle(), &ai, &cb), VK_SUCCESS);
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    EXPECT_EQ(d().BeginCommandBuffer(cb, &bi), VK_SUCCESS);
    const uint32_t words[4] = {1, 2, 3, 4};
    if (target) d().CmdUpdateBuffer(cb, target, 0, sizeof words, words);
    EXPECT_EQ(d().EndCommandBuffer(cb), VK_SUCCESS);
    return cb;
  }

  void set_up(Worker &w, uint32_t index, VkBuffer live, VkBuffer stale) {
    d().GetDeviceQueue(handle(), 0, index, &w.queue);
    ASSERT_NE(w.queue, VK_NULL_HANDLE);
    VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    ASSERT_EQ(d().CreateCommandPool(handle(), &pi, nullptr, &w.pool), VK_SUCCESS);
    w.good = record(w.pool, live);
    if (stale) w.bad = record(w.pool, stale);
    VkFenceCreateInfo fi = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    ASSERT_EQ(d().CreateFence(handle(), &fi, nullptr, &w.fence), VK_SUCCESS);
    VkSemaphoreTypeCreateInfo ti = {VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO, nullptr,
                                    VK_SEMAPHORE_TYPE_TIMELINE, 0};
    VkSemaphoreCreateInfo si = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &ti};
    ASSERT_EQ(d().CreateSemaphore(handle(), &si, nullptr, &w.timeline), VK_SUCCESS);
  }

  // Submits `good` (or, once `fault` is set, `bad` once) with the fence and
  // the next timeline value, waits for the fence, and goes on until the
  // queue has reported the loss a few times.
  void run(Worker &w, const std::atomic<bool> &fault) {
    bool faulted = false;
    uint32_t lost = 0;
    for (uint64_t i = 1; i < 2000 && lost < 8; i++) {
      VkCommandBuffer cb = w.good;
      if (w.bad && fault.load() && !faulted) {
        cb = w.bad;
        faulted = true;
      }
      const VkCommandBufferSubmitInfo ci = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, nullptr, cb, 0};
      const VkSemaphoreSubmitInfo sig = {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, w.timeline, i,
                                         VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0};
      const VkSubmitInfo2 info = {VK_STRUCTURE_TYPE_SUBMIT_INFO_2, nullptr, 0, 0, nullptr, 1, &ci, 1, &sig};
      const VkResult r = d().QueueSubmit2(w.queue, 1, &info, w.fence);
      w.submits.push_back(r);
      lost += r == VK_ERROR_DEVICE_LOST;
      if (r == VK_SUCCESS) {
        w.waits.push_back(d().WaitForFences(handle(), 1, &w.fence, VK_TRUE, UINT64_MAX));
        d().ResetFences(handle(), 1, &w.fence);
      }
      w.done.store(uint32_t(i));
    }
  }

  void destroy(Worker &w) {
    d().DestroySemaphore(handle(), w.timeline, nullptr);
    d().DestroyFence(handle(), w.fence, nullptr);
    d().DestroyCommandPool(handle(), w.pool, nullptr);
  }

  VkBuffer buffer(VkDeviceMemory *memory) {
    VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = 4096;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBuffer b = VK_NULL_HANDLE;
    EXPECT_EQ(d().CreateBuffer(handle(), &bi, nullptr, &b), VK_SUCCESS);
    VkMemoryAllocateInfo mi = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, 4096, host_visible_type()};
    EXPECT_EQ(d().AllocateMemory(handle(), &mi, nullptr, memory), VK_SUCCESS);
    EXPECT_EQ(d().BindBufferMemory(handle(), b, *memory, 0), VK_SUCCESS);
    return b;
  }
};

// Thread A writes a buffer whose memory the application freed too early:
// the simulated GPU faults the context. Every submission before the loss
// succeeds, every one after it returns VK_ERROR_DEVICE_LOST on both
// threads; no wait times out or hangs, a waiter blocked on a timeline value
// nobody will signal returns, waits, queries and submissions afterwards
// report the loss, and destroying everything leaves no host memory and no
// kernel object behind.
TEST_F(KoDeviceLoss, GpuFaultAmidSubmissionsFromTwoThreads) {
  const size_t kernel_objects = ombrel_kgsl_object_count();
  start();
  std::vector<std::string> log;
  ASSERT_EQ(add_log_messenger(instance, &log), VK_SUCCESS);
  VkDeviceMemory live_memory = VK_NULL_HANDLE, stale_memory = VK_NULL_HANDLE;
  VkBuffer live = buffer(&live_memory), stale = buffer(&stale_memory);
  Worker a, b;
  set_up(a, 0, live, stale);
  set_up(b, 1, live, VK_NULL_HANDLE);
  d().FreeMemory(handle(), stale_memory, nullptr);

  // A host wait on a value no submission signals.
  std::atomic<bool> waiting{false};
  VkResult never = VK_SUCCESS;
  std::thread waiter([&] {
    const uint64_t value = 1u << 30;
    const VkSemaphoreWaitInfo wi = {VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO, nullptr, 0, 1, &b.timeline, &value};
    waiting.store(true);
    never = d().WaitSemaphores(handle(), &wi, UINT64_MAX);
  });

  std::atomic<bool> fault{false};
  std::thread ta([&] { run(a, fault); }), tb([&] { run(b, fault); });
  while (a.done.load() < 50 || b.done.load() < 50 || !waiting.load()) std::this_thread::yield();
  fault.store(true);
  ta.join();
  tb.join();
  waiter.join();
  EXPECT_EQ(never, VK_ERROR_DEVICE_LOST);

  for (Worker *w : {&a, &b}) {
    SCOPED_TRACE(w == &a ? "thread with the fault" : "other thread");
    size_t first_lost = w->submits.size();
    for (size_t i = 0; i < w->submits.size(); i++) {
      const VkResult r = w->submits[i];
      ASSERT_TRUE(r == VK_SUCCESS || r == VK_ERROR_DEVICE_LOST) << i << ": " << r;
      if (r == VK_ERROR_DEVICE_LOST && first_lost == w->submits.size()) first_lost = i;
      if (i > first_lost) {
        EXPECT_EQ(r, VK_ERROR_DEVICE_LOST) << i;
      }
    }
    EXPECT_GE(first_lost, 50u);
    EXPECT_LT(first_lost, w->submits.size()) << "the loss never reached this queue";
    for (VkResult r : w->waits) {
      EXPECT_TRUE(r == VK_SUCCESS || r == VK_ERROR_DEVICE_LOST) << r;
    }

    const VkSubmitInfo2 empty = {VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    EXPECT_EQ(d().QueueSubmit2(w->queue, 1, &empty, VK_NULL_HANDLE), VK_ERROR_DEVICE_LOST);
    EXPECT_EQ(d().QueueWaitIdle(w->queue), VK_ERROR_DEVICE_LOST);
    EXPECT_EQ(d().WaitForFences(handle(), 1, &w->fence, VK_TRUE, UINT64_MAX), VK_ERROR_DEVICE_LOST);
    const VkResult status = d().GetFenceStatus(handle(), w->fence);
    EXPECT_TRUE(status == VK_SUCCESS || status == VK_NOT_READY || status == VK_ERROR_DEVICE_LOST) << status;
    uint64_t value = 0;
    const VkResult counter = d().GetSemaphoreCounterValue(handle(), w->timeline, &value);
    EXPECT_TRUE(counter == VK_SUCCESS || counter == VK_ERROR_DEVICE_LOST) << counter;
    const uint64_t next = 1u << 30;
    const VkSemaphoreWaitInfo wi = {VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO, nullptr, 0, 1, &w->timeline, &next};
    EXPECT_EQ(d().WaitSemaphores(handle(), &wi, UINT64_MAX), VK_ERROR_DEVICE_LOST);
    // Resetting objects and recording still work on a lost device.
    EXPECT_EQ(d().ResetFences(handle(), 1, &w->fence), VK_SUCCESS);
    EXPECT_EQ(d().ResetCommandPool(handle(), w->pool, 0), VK_SUCCESS);
  }
  EXPECT_EQ(d().DeviceWaitIdle(handle()), VK_ERROR_DEVICE_LOST);
  EXPECT_TRUE(any_contains(log, "GPU faulted or hung") || any_contains(log, "submit failed"));

  destroy(a);
  destroy(b);
  d().DestroyBuffer(handle(), live, nullptr);
  d().DestroyBuffer(handle(), stale, nullptr);
  d().FreeMemory(handle(), live_memory, nullptr);
  close_device();
  EXPECT_EQ(host.live, 0);
  EXPECT_EQ(ombrel_kgsl_object_count(), kernel_objects);
}

// The application frees memory too early, while the submission that uses it
// is still pending on the (held) GPU: the buffer's memory, or the command
// pool with the command buffer's stream. The submission faults naming the address and the
// kernel object the driver had, and the device is lost.
TEST_F(KoDeviceLoss, MemoryFreedWhileItsSubmissionIsPendingFaults) {
  enum class freed { buffer_memory, command_pool };
  for (const freed what : {freed::buffer_memory, freed::command_pool}) {
    SCOPED_TRACE(what == freed::buffer_memory ? "buffer memory" : "command pool");
    start();
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkBuffer target = buffer(&memory);
    Worker w;
    set_up(w, 0, target, VK_NULL_HANDLE);
    const ko_bo *bo = what == freed::buffer_memory ? ko_device_memory_from_handle(memory)->bo
                                                   : ko_cmd_buffer_from_handle(w.good)->cs.entries[0].bo;
    const uint32_t id = bo->gem_handle;
    const uint64_t iova = bo->iova;

    ombrel_kgsl_hold(1);
    const VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &w.good};
    ASSERT_EQ(d().QueueSubmit(w.queue, 1, &si, w.fence), VK_SUCCESS);
    ko_queue *kq = ko_queue_from_handle(w.queue);
    const uint32_t ts = kq->fence.load();
    if (what == freed::buffer_memory) {
      d().FreeMemory(handle(), memory, nullptr);
      memory = VK_NULL_HANDLE;
    } else {
      d().DestroyCommandPool(handle(), w.pool, nullptr);
      w.pool = VK_NULL_HANDLE;
    }
    ombrel_kgsl_hold(0);
    EXPECT_EQ(d().WaitForFences(handle(), 1, &w.fence, VK_TRUE, UINT64_MAX), VK_ERROR_DEVICE_LOST);
    ombrel_kgsl_submission *s = ombrel_kgsl_submission_get(kq->msm_queue_id, ts);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->faulted);
    char object[64];
    snprintf(object, sizeof object, "object %u [0x%llx, +0x", id, (unsigned long long)iova);
    EXPECT_NE(strstr(s->fault, object), nullptr) << s->fault;
    EXPECT_NE(strstr(s->fault, "freed while the submission was pending"), nullptr) << s->fault;
    ombrel_kgsl_submission_free(s);
    EXPECT_EQ(d().DeviceWaitIdle(handle()), VK_ERROR_DEVICE_LOST);

    destroy(w);
    d().DestroyBuffer(handle(), target, nullptr);
    if (memory) d().FreeMemory(handle(), memory, nullptr);
    close_device();
    EXPECT_EQ(host.live, 0);
    ko_DestroyInstance(instance, nullptr);
    instance = VK_NULL_HANDLE;
  }
}

} // namespace

} // namespace device_loss_test
