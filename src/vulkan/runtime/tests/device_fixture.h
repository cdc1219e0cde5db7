// A common device over a CPU stand-in for the driver's kernel sync type
// (binary; wait, reset, move and sync-file slots, no CPU signal) with the
// emulated timeline over it, queues whose submit hook signals at once and
// logs each record, and a driver command buffer with create/reset/destroy.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "util/os_time.h"
#include "vulkan/runtime/tests/runtime_fixture.h"
#include "vulkan/runtime/vk_command_buffer.h"
#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_device.h"
#include "vulkan/runtime/vk_fence.h"
#include "vulkan/runtime/vk_queue.h"
#include "vulkan/runtime/vk_semaphore.h"
#include "vulkan/runtime/vk_sync_timeline.h"

namespace fake {

// One lock and condition for every fake payload: TSan sees them, and a
// signal wakes every waiter so each rechecks its own payload.
inline std::mutex mutex;
inline std::condition_variable cond;

// The payload is in one of three states: signalled, waiting on an owned descriptor, or plainly
// unsignalled with fd at -1. The base must stay the first member, because the hooks cast vk_sync
// pointers straight to this type.
struct sync {
  vk_sync base;
  bool signalled;
  int fd; // an imported, not yet signalled sync file, or -1
};

// The zero timeout makes this a pure query that never blocks, so it can be called with the lock
// held.
inline bool fd_signalled(int fd) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Call with the lock held, as this may change the payload: once an imported file is ready, it is
// closed and the result is kept in the flag, so later calls need no poll.
inline bool is_signalled(vk_sync *s) {
  auto *f = reinterpret_cast<sync *>(s);
  if (!f->signalled && f->fd >= 0 && fd_signalled(f->fd)) {
    close(f->fd);
    f->fd = -1;
    f->signalled = true;
  }
  return f->signalled;
}

// Leaves the signalled flag as it is; a caller that replaces the payload sets the flag itself.
inline void drop_fd(sync *f) {
  if (f->fd >= 0) close(f->fd);
  f->fd = -1;
}

// The submit hook's way to complete work.
inline void gpu_signal(vk_sync *s) {
  // The flag changes under the lock, so a waiter cannot test it, miss the change and then sleep
  // through the notification.
  std::lock_guard<std::mutex> g(mutex);
  reinterpret_cast<sync *>(s)->signalled = true;
  cond.notify_all();
}

// Runs the predicate with the lock held, and tests it before the clock. A deadline already in the
// past therefore works as a poll: success if the condition holds, VK_TIMEOUT if not. The deadline
// is absolute, on the os_time_get_nano clock.
inline VkResult wait_until(uint64_t abs_timeout, const std::function<bool()> &done) {
  std::unique_lock<std::mutex> g(mutex);
  while (!done()) {
    if (abs_timeout == UINT64_MAX) {
      cond.wait(g);
      continue;
    }
    uint64_t now = static_cast<uint64_t>(os_time_get_nano());
    if (now >= abs_timeout) return VK_TIMEOUT;
    // Sleeps are capped at 50 ms because a sync file that becomes ready does not notify the
    // condition and has to be polled again. With 120 ms left and no wake-ups, the sleeps are about
    // 50, 50 and 20 ms.
    cond.wait_for(g, std::chrono::nanoseconds(std::min<uint64_t>(abs_timeout - now, 50000000)));
  }
  return VK_SUCCESS;
}

// The size covers the fake's own fields, not just the vk_sync base, so that storage allocated from
// it can be cast to the larger struct.
inline const vk_sync_type binary_type = {
    .size = sizeof(sync),
    .features = VK_SYNC_FEATURE_BINARY | VK_SYNC_FEATURE_GPU_WAIT | VK_SYNC_FEATURE_GPU_MULTI_WAIT |
                VK_SYNC_FEATURE_CPU_WAIT | VK_SYNC_FEATURE_CPU_RESET | VK_SYNC_FEATURE_WAIT_ANY |
                VK_SYNC_FEATURE_WAIT_PENDING,
    .init = [](vk_device *, vk_sync *s, uint64_t v) {
      auto *f = reinterpret_cast<sync *>(s);
      f->signalled = v != 0;
      // Zero is a valid descriptor, so "no file" has to be written as -1 explicitly.
      f->fd = -1;
      return VK_SUCCESS;
    },
    .finish = [](vk_device *, vk_sync *s) { drop_fd(reinterpret_cast<sync *>(s)); },
    .reset = [](vk_device *, vk_sync *s) {
      std::lock_guard<std::mutex> g(mutex);
      auto *f = reinterpret_cast<sync *>(s);
      f->signalled = false;
      drop_fd(f);
      return VK_SUCCESS;
    },
    .move = [](vk_device *, vk_sync *d, vk_sync *s) {
      std::lock_guard<std::mutex> g(mutex);
      auto *dst = reinterpret_cast<sync *>(d), *src = reinterpret_cast<sync *>(s);
      // The destination's old file is closed before it is overwritten, or it would leak. The
      // source's descriptor then changes owner, and the source is set to -1 and unsignalled so
      // that the same descriptor is not closed twice.
      drop_fd(dst);
      dst->signalled = src->signalled;
      dst->fd = src->fd;
      src->signalled = false;
      src->fd = -1;
      return VK_SUCCESS;
    },
    .wait = [](vk_device *, vk_sync *s, uint64_t, uint32_t, uint64_t t) {
      // A binary payload has no value to compare, so the value and flags arguments are ignored.
      return wait_until(t, [&] { return is_signalled(s); });
    },
    .wait_many = [](vk_device *, uint32_t n, const struct vk_sync_wait *w, uint32_t flags, uint64_t t) {
      return wait_until(t, [&] {
        uint32_t done = 0;
        // Counts all payloads on each pass without stopping early. With one of three signalled,
        // wait-any is done and wait-all is not. With n at zero, wait-all succeeds at once, while
        // wait-any cannot be met.
        for (uint32_t i = 0; i < n; i++) done += is_signalled(w[i].sync);
        return (flags & VK_SYNC_WAIT_ANY) ? done > 0 : done == n;
      });
    },
    .import_sync_file = [](vk_device *, vk_sync *s, int fd) {
      std::lock_guard<std::mutex> g(mutex);
      auto *f = reinterpret_cast<sync *>(s);
      drop_fd(f);
      // A negative descriptor stands for work that has already finished, so it imports as
      // signalled with no file to keep.
      f->signalled = fd < 0;
      if (fd >= 0) {
        // Keeps a duplicate, so the caller's descriptor stays its own to close.
        f->fd = dup(fd);
        if (f->fd < 0) return VK_ERROR_INVALID_EXTERNAL_HANDLE;
      }
      return VK_SUCCESS;
    },
    .export_sync_file = [](vk_device *, vk_sync *s, int *fd) {
      // The lock is needed even for an export, since is_signalled may close an imported file. The
      // eventfd's counter starts at 1, and so is readable, if the payload is signalled at this
      // moment, and at 0 if it is not.
      std::lock_guard<std::mutex> g(mutex);
      *fd = eventfd(is_signalled(s) ? 1 : 0, EFD_CLOEXEC);
      return *fd >= 0 ? VK_SUCCESS : VK_ERROR_TOO_MANY_OBJECTS;
    },
};

// Built over binary_type, which therefore has to be defined above it.
inline const vk_sync_timeline_type timeline_type = vk_sync_timeline_get_type(&binary_type);
// The null entry ends the list. With the timeline type in it and no native timeline, devices come
// up in the emulated mode.
inline const vk_sync_type *const sync_types[] = {&binary_type, &timeline_type.sync, nullptr};

// What the submit hook saw of one record.
struct record {
  vk_queue *queue;
  std::vector<vk_command_buffer *> command_buffers;
  uint32_t waits, signals, binds;
};

// Guards the log only. It is separate from the payload lock, and submit releases it before
// signalling.
inline std::mutex log_mutex;
inline std::vector<record> log;

inline VkResult submit(vk_queue *queue, struct vk_queue_submit *s) {
  for (uint32_t i = 0; i < s->wait_count; i++) {
    // Every wait the driver gets is a binary payload of its own kind.
    EXPECT_EQ(s->waits[i].sync->type, &binary_type);
    EXPECT_EQ(s->waits[i].wait_value, 0u);
  }
  {
    // The record is logged before anything is signalled, so a test woken by a signal already finds
    // it in the log. The command buffer pointers are copied into the record's own vector, but the
    // buffers themselves are not owned by it.
    std::lock_guard<std::mutex> g(log_mutex);
    log.push_back({queue, {s->command_buffers, s->command_buffers + s->command_buffer_count}, s->wait_count,
                   s->signal_count, s->buffer_bind_count + s->image_opaque_bind_count + s->image_bind_count});
  }
  for (uint32_t i = 0; i < s->signal_count; i++) {
    EXPECT_EQ(s->signals[i].sync->type, &binary_type);
    gpu_signal(s->signals[i].sync);
  }
  return VK_SUCCESS;
}

// The runtime's struct comes first so that its pointer, and the allocation's address, can be cast
// to this type. The other two fields are evidence for tests.
struct command_buffer {
  vk_command_buffer vk;
  uint32_t last_reset_flags;
  int resets;
};

inline const vk_command_buffer_ops cmd_ops = {
    .create = [](vk_command_pool *pool, VkCommandBufferLevel level, vk_command_buffer **out) {
      // Zeroed memory makes the reset count and the last flags start at 0, which the tests rely
      // on.
      auto *cmd = static_cast<command_buffer *>(
          vk_zalloc(&pool->alloc, sizeof(command_buffer), 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT));
      if (!cmd) return VK_ERROR_OUT_OF_HOST_MEMORY;
      vk_command_buffer_init(pool, &cmd->vk, &cmd_ops, level);
      *out = &cmd->vk;
      return VK_SUCCESS;
    },
    .reset = [](vk_command_buffer *c, VkCommandBufferResetFlags flags) {
      auto *cmd = reinterpret_cast<command_buffer *>(c);
      cmd->last_reset_flags = flags;
      cmd->resets++;
      // The common reset does the real work of returning the buffer to its initial state; the
      // lines above only record the call.
      vk_command_buffer_reset(c);
    },
    .destroy = [](vk_command_buffer *c) {
      // Read before the finish call, because the pool's allocator is still needed to free the
      // memory afterwards.
      vk_command_pool *pool = c->pool;
      vk_command_buffer_finish(c);
      vk_free(&pool->alloc, c);
    },
};

} // namespace fake

class DeviceFixture : public RuntimeFixture {
protected:
  static constexpr int queue_count = 4;

  void SetUp() override {
    RuntimeFixture::SetUp();
    // The plain device of the base fixture is replaced by a real one.
    mtx_destroy(&device.swapchain_data_lock);
    mtx_destroy(&device.swapchain_name_lock);
    vk_object_base_finish(&device.base);

    // The physical device is finished as well, since vk_physical_device_init below sets it up
    // afresh.
    vk_object_base_finish(&pdev.base);
    vk_device_extension_flags exts = {};
    exts.KHR_calibrated_timestamps = true;
    exts.KHR_timeline_semaphore = true;
    exts.KHR_external_fence_fd = true;
    exts.KHR_robustness2 = true;
    vk_features features = {};
    features.robustBufferAccess2 = true;
    features.nullDescriptor = true;
    features.timelineSemaphore = true;
    vk_properties props = {};
    // A fractional period, so that rounding up to 53 can be told from truncation to 52.
    props.timestampPeriod = 52.08f;
    vk_physical_device_dispatch_table pdisp = {};
    ASSERT_EQ(vk_physical_device_init(&pdev, &instance, &exts, &features, &props, &pdisp), VK_SUCCESS);
    vk_physical_device_to_handle(&pdev);
    // Must be set before vk_device_init, which picks the timeline and submit modes from this list.
    pdev.supported_sync_types = fake::sync_types;
    fake::log.clear();

    vk_device_dispatch_table disp = {};
    VkDeviceCreateInfo info = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    ASSERT_EQ(vk_device_init(&device, &pdev, &disp, &info, &alloc_cb), VK_SUCCESS);
    // Has to be in place before the command pool is created below, because a pool's recycling
    // depends on the reset hook in this table.
    device.command_buffer_ops = &fake::cmd_ops;
    dev = vk_device_to_handle(&device);
    for (int i = 0; i < queue_count; i++) {
      VkDeviceQueueCreateInfo qi = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 0, 1, nullptr};
      ASSERT_EQ(vk_queue_init(&queues[i], &device, &qi, i), VK_SUCCESS);
      queues[i].driver_submit = fake::submit;
    }
    VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
    ASSERT_EQ(vk_common_CreateCommandPool(dev, &pi, nullptr, &pool), VK_SUCCESS);
  }

  // Takes things down in the reverse order of their dependence: semaphores, fences and the pool go
  // while the device still works, then the queues from last to first, then the device.
  void TearDown() override {
    for (VkSemaphore s : semaphores) vk_common_DestroySemaphore(dev, s, nullptr);
    for (VkFence f : fences) vk_common_DestroyFence(dev, f, nullptr);
    vk_common_DestroyCommandPool(dev, pool, nullptr);
    for (int i = queue_count; i-- > 0;) vk_queue_finish(&queues[i]);
    vk_device_finish(&device);
    // The base fixture finishes a plain device again.
    vk_object_base_init(&device, &device.base, VK_OBJECT_TYPE_DEVICE);
    device.swapchain_data = device.swapchain_names = nullptr;
    // Restores the locks that SetUp destroyed, so the base teardown finds the plain device it
    // expects.
    mtx_init(&device.swapchain_data_lock, mtx_plain);
    mtx_init(&device.swapchain_name_lock, mtx_plain);
    RuntimeFixture::TearDown();
  }

  VkQueue queue(int i) { return vk_queue_to_handle(&queues[i]); }

  // The handle is recorded for destruction in TearDown, as with binary() and fence(), so a test
  // must not destroy it itself.
  VkSemaphore timeline(uint64_t initial = 0) {
    VkSemaphoreTypeCreateInfo ti = {VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO, nullptr, VK_SEMAPHORE_TYPE_TIMELINE,
                                    initial};
    VkSemaphoreCreateInfo info = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &ti, 0};
    VkSemaphore s = VK_NULL_HANDLE;
    EXPECT_EQ(vk_common_CreateSemaphore(dev, &info, nullptr, &s), VK_SUCCESS);
    semaphores.push_back(s);
    return s;
  }

  VkSemaphore binary() {
    VkSemaphoreCreateInfo info = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, nullptr, 0};
    VkSemaphore s = VK_NULL_HANDLE;
    EXPECT_EQ(vk_common_CreateSemaphore(dev, &info, nullptr, &s), VK_SUCCESS);
    semaphores.push_back(s);
    return s;
  }

  VkFence fence(bool signalled = false) {
    VkFenceCreateInfo info = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr,
                              signalled ? VkFenceCreateFlags(VK_FENCE_CREATE_SIGNALED_BIT) : 0u};
    VkFence f = VK_NULL_HANDLE;
    EXPECT_EQ(vk_common_CreateFence(dev, &info, nullptr, &f), VK_SUCCESS);
    fences.push_back(f);
    return f;
  }

  // A primary command buffer, recorded (executable).
  VkCommandBuffer recorded() {
    VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                      VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    VkCommandBuffer cb = VK_NULL_HANDLE;
    EXPECT_EQ(vk_common_AllocateCommandBuffers(dev, &ai, &cb), VK_SUCCESS);
    // Begin and end with nothing between them are enough to make the buffer executable.
    vk_command_buffer_begin(vk_command_buffer_from_handle(cb), nullptr);
    EXPECT_EQ(vk_command_buffer_end(vk_command_buffer_from_handle(cb)), VK_SUCCESS);
    return cb;
  }

  // Leave the value at 0 for binary semaphores, which ignore it; timeline semaphores need the
  // point to wait for or signal.
  static VkSemaphoreSubmitInfo sem(VkSemaphore s, uint64_t value = 0) {
    return {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, s, value, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0};
  }

  // One batch: waits, command buffers, signals.
  struct batch {
    std::vector<VkSemaphoreSubmitInfo> waits;
    std::vector<VkCommandBuffer> cmds;
    std::vector<VkSemaphoreSubmitInfo> signals;
  };

  VkResult submit(int q, const std::vector<batch> &batches, VkFence f = VK_NULL_HANDLE) {
    std::vector<VkSubmitInfo2> infos;
    // Sized up front, one inner vector per batch, so the data pointers stored in infos stay valid
    // while later batches are filled in. The wait and signal arrays are not copied but point into
    // the caller's batches.
    std::vector<std::vector<VkCommandBufferSubmitInfo>> cmds(batches.size());
    for (size_t i = 0; i < batches.size(); i++) {
      for (VkCommandBuffer cb : batches[i].cmds)
        cmds[i].push_back({VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, nullptr, cb, 0});
      infos.push_back({VK_STRUCTURE_TYPE_SUBMIT_INFO_2, nullptr, 0, uint32_t(batches[i].waits.size()),
                       batches[i].waits.data(), uint32_t(cmds[i].size()), cmds[i].data(),
                       uint32_t(batches[i].signals.size()), batches[i].signals.data()});
    }
    return vk_common_QueueSubmit2(queue(q), uint32_t(infos.size()), infos.data(), f);
  }

  // Matches any part of a message, so tests can name just the piece they care about.
  bool has_message(const std::string &text) {
    for (auto &m : messages)
      if (m.text.find(text) != std::string::npos) return true;
    return false;
  }

  VkDevice dev = VK_NULL_HANDLE;
  vk_queue queues[queue_count];
  VkCommandPool pool = VK_NULL_HANDLE;
  std::vector<VkSemaphore> semaphores;
  std::vector<VkFence> fences;
};
