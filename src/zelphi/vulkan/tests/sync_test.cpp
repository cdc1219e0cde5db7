// KGSL sync objects on the simulated kernel: fences and semaphores through the
// common layer, timestamp and sync-file waits, waits for objects that are not
// submitted yet, sync-file export and import, and the merge. Submission does
// not exist here, so the tests put timestamps of empty kernel submissions
// into the payloads the way submission will, under the submit lock.
#include <gtest/gtest.h>

#include <android/log.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <string>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include <kgsl/kgsl_abi.h>
#include <ombrel/kgsl_sim.h>
#include <sync/sync.h>

#include "util/os_time.h"
#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_fence.h"
#include "vulkan/runtime/vk_semaphore.h"
#include "vulkan/runtime/vk_sync_timeline.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_kgsl_sync.h"
#include "zelphi/vulkan/ko_queue.h"

namespace sync_test {

namespace {

using namespace std::chrono_literals;

// Nanoseconds in a millisecond, the unit of Vulkan time-outs and of the deadlines used here.
constexpr uint64_t kMs = 1000000;
// The largest value that still fits a signed 64-bit time, used both as an absolute deadline and as
// a relative time-out.
constexpr uint64_t kNoLimit = uint64_t(INT64_MAX);

// The logger callback carries no user pointer, so the running fixture publishes its log here.
// While it is null, messages are dropped.
std::vector<std::string> *g_log;
void capture(const __android_logger_data *, const char *msg) {
  if (g_log) g_log->push_back(msg);
}

// Counts the open descriptors below 1024; F_GETFD fails on a number that is not open. Leak checks
// compare two counts, so what was open before does not matter.
size_t open_fds() {
  size_t n = 0;
  for (int fd = 0; fd < 1024; fd++) n += fcntl(fd, F_GETFD) != -1;
  return n;
}

// Kernel events and merged sync files drop their own copies of descriptors
// on other threads just after signalling; give them a moment.
bool open_fds_settle_to(size_t n) {
  // Polls about every millisecond for up to 2000 rounds, roughly two seconds, then counts once
  // more for the answer. The count has to match exactly, so a descriptor closed once too often
  // fails as well as a leak.
  for (int i = 0; i < 2000 && open_fds() != n; i++) usleep(1000);
  return open_fds() == n;
}

// With the default time-out of 0 this only polls. Checks for a signal that arrives from another
// thread pass a real time-out.
bool ready(int fd, int timeout_ms = 0) { return sync_wait(fd, timeout_ms) == 0; }

// A sync file the test signals: any pollable descriptor serves.
struct SyncFile {
  // An eventfd becomes readable once its counter is not zero, which is what the poll behind a sync
  // wait looks for. Copying is deleted because two owners would close the same descriptor.
  int fd = eventfd(0, EFD_CLOEXEC);
  SyncFile() = default;
  SyncFile(const SyncFile &) = delete;
  ~SyncFile() { close(fd); }
  void signal() const {
    // The write must be exactly 8 bytes and not zero. Nobody reads the counter back, so the file
    // stays signalled from then on.
    uint64_t one = 1;
    ASSERT_EQ(write(fd, &one, sizeof(one)), ssize_t(sizeof(one)));
  }
};

// The launch policy is explicit because the default may defer the call until get(). finished()
// would then never see it ready. The returned future also joins its thread when it is destroyed.
template <typename F> auto run_async(F f) { return std::async(std::launch::async, f); }

// Only tells whether the result is there within the given time; it does not take it, so get()
// still works afterwards.
template <typename T> bool finished(std::future<T> &f, std::chrono::milliseconds within) {
  return f.wait_for(within) == std::future_status::ready;
}

// Fixture with one instance, one device and two kernel contexts on the simulated GPU. Tests make
// timestamps with retired() and pending(), wrap them as payloads, and put them into fences. The
// simulator's hold is shared by both contexts, so the order of those calls matters.
class KoSync : public ::testing::Test {
protected:
  void SetUp() override {
    ombrel_kgsl_reset();
    g_log = &log;
    __android_log_set_logger(capture);
    // Chooses the simulated GPU, so it is set before the instance exists and devices are
    // enumerated.
    setenv("OMBREL_KGSL_GPU", "740", 1);
    VkApplicationInfo app = {VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, "t", 0, nullptr, 0, VK_API_VERSION_1_4};
    VkInstanceCreateInfo info = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, &app, 0, nullptr, 0, nullptr};
    ASSERT_EQ(ko_CreateInstance(&info, nullptr, &instance), VK_SUCCESS);
    uint32_t n = 1;
    ASSERT_EQ(vk_common_EnumeratePhysicalDevices(instance, &n, &pdev_handle), VK_SUCCESS);
    pdev = ko_physical_device_from_handle(pdev_handle);
    const float prio = 1.0f;
    VkDeviceQueueCreateInfo q = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 0, 1, &prio};
    VkDeviceCreateInfo di = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, nullptr, 0, 1, &q, 0, nullptr, 0, nullptr};
    VkDevice handle;
    ASSERT_EQ(ko_CreateDevice(pdev_handle, &di, nullptr, &handle), VK_SUCCESS);
    dev = ko_device_from_handle(handle);
    // Calls go through the device's dispatch table, the way an application would reach them.
    vk = &dev->vk.dispatch_table;
    // Two kernel contexts stand for two queues.
    for (ko_queue &queue : queues) {
      queue.device = dev;
      // On success this fills in msm_queue_id, which submissions and timestamp waits use as the
      // context.
      ASSERT_EQ(ko_drm_submitqueue_new(dev, &queue), 0);
    }
  }

  void TearDown() override {
    // Lets held submissions retire first, so that closing the contexts and destroying the device
    // does not meet a stalled GPU.
    ombrel_kgsl_hold(0);
    if (dev) {
      for (ko_queue &queue : queues)
        if (queue.msm_queue_id) ko_drm_submitqueue_close(dev, &queue);
      ko_DestroyDevice(device(), nullptr);
    }
    if (instance) ko_DestroyInstance(instance, nullptr);
    // Restores the default logger before the log pointer goes away, so later messages are no
    // longer captured into this fixture.
    __android_log_set_logger(__android_log_stderr_logger);
    g_log = nullptr;
    ombrel_kgsl_reset();
    unsetenv("OMBREL_KGSL_GPU");
  }

  // The handle ko_CreateDevice gave out. The cast helper would mark the
  // device visible again, a write from every thread that asks.
  VkDevice device() const { return reinterpret_cast<VkDevice>(dev); }

  // An empty kernel submission on a queue; it retires unless the simulator
  // holds the GPU.
  uint32_t submit(int q) {
    // Carries no command buffers; only the timestamp the kernel writes back into the structure is
    // of interest.
    kgsl_abi_gpu_command cmd = {};
    cmd.context_id = queues[q].msm_queue_id;
    EXPECT_EQ(ioctl(dev->fd, KGSL_ABI_IOCTL_GPU_COMMAND, &cmd), 0);
    return cmd.timestamp;
  }
  // Submits and waits until the timestamp has retired. It lifts the hold first, which also lets
  // everything made pending earlier retire. Tests therefore call it before pending() if they need
  // both.
  uint32_t retired(int q) {
    ombrel_kgsl_hold(0);
    uint32_t ts = submit(q);
    EXPECT_EQ(wait_timestamp_safe(dev->fd, queues[q].msm_queue_id, ts, kNoLimit), VK_SUCCESS);
    return ts;
  }
  // Stays pending until the hold is released.
  uint32_t pending(int q) {
    // The hold must be in place before the submission, or the GPU could finish it first. It stays
    // on after the return and stalls the other context too.
    ombrel_kgsl_hold(1);
    return submit(q);
  }

  // A payload that refers to a timestamp on one of the two contexts; it owns no descriptor, hence
  // the -1.
  kgsl_syncobj ts(int q, uint32_t timestamp) {
    return {KGSL_SYNCOBJ_STATE_TS, &queues[q], timestamp, -1};
  }
  // Does not duplicate the descriptor. A fence given this payload will close it, so callers pass a
  // dup when the test still needs the file.
  static kgsl_syncobj file(int fd) { return {KGSL_SYNCOBJ_STATE_FD, nullptr, KGSL_SYNCOBJ_NO_TIMESTAMP, fd}; }
  static kgsl_syncobj state(kgsl_syncobj_state s) { return {s, nullptr, KGSL_SYNCOBJ_NO_TIMESTAMP, -1}; }

  VkFence fence(bool signaled = false) {
    VkFenceCreateInfo info = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr,
                              signaled ? VkFenceCreateFlags(VK_FENCE_CREATE_SIGNALED_BIT) : 0u};
    VkFence f = VK_NULL_HANDLE;
    EXPECT_EQ(vk->CreateFence(device(), &info, nullptr, &f), VK_SUCCESS);
    return f;
  }
  // Points into the fence's live payload, so a test can both inspect it and overwrite it.
  static kgsl_syncobj *payload(VkFence f) { return vk_kgsl_syncobj(vk_fence_get_active_sync(vk_fence_from_handle(f))); }
  // Puts a payload into a fence as submission does.
  VkFence fence_with(const kgsl_syncobj &obj) {
    // Plain assignment without the lock is enough here because no other thread knows the new fence
    // yet. Use submit_payload() once something may be waiting on it.
    VkFence f = fence();
    *payload(f) = obj;
    return f;
  }
  // Publishes a payload while another thread may be waiting. The broadcast is needed because a
  // waiter on an unsubmitted object sleeps on timeline_cond and would otherwise not look at the
  // new state.
  void submit_payload(VkFence f, const kgsl_syncobj &obj) {
    pthread_mutex_lock(&dev->submit_mutex);
    kgsl_syncobj_publish(payload(f), obj);
    pthread_mutex_unlock(&dev->submit_mutex);
    pthread_cond_broadcast(&dev->timeline_cond);
  }

  // The time-out is relative and in nanoseconds. With all set to false, one signalled fence is
  // enough.
  VkResult wait(const std::vector<VkFence> &fences, bool all, uint64_t timeout) {
    return vk->WaitForFences(device(), uint32_t(fences.size()), fences.data(), all, timeout);
  }

  bool logged(const std::string &text) const {
    for (const auto &l : log)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice pdev_handle = VK_NULL_HANDLE;
  ko_physical_device *pdev = nullptr;
  ko_device *dev = nullptr;
  const vk_device_dispatch_table *vk = nullptr;
  // These are the fixture's own queues, not the one created with the device. TearDown treats a
  // zero msm_queue_id as a context that was never made.
  ko_queue queues[2] = {};
  std::vector<std::string> log;
};

TEST_F(KoSync, SyncTypesAndExternalHandles) {
  const vk_sync_type *const *types = pdev->vk.supported_sync_types;
  // The list order is checked along with its content: the binary type first, then the timeline
  // type built on it, then the null that ends the list.
  ASSERT_EQ(types[0], &vk_kgsl_sync_type);
  EXPECT_EQ(vk_kgsl_sync_type.features, 0x1bdu);
  ASSERT_TRUE(types[1] && vk_sync_type_is_vk_sync_timeline(types[1]));
  EXPECT_EQ(reinterpret_cast<const vk_sync_timeline_type *>(types[1])->binary_type, &vk_kgsl_sync_type);
  EXPECT_EQ(types[2], nullptr);
  // Timelines emulated over binary payloads make every queue deferred.
  EXPECT_EQ(dev->vk.timeline_mode, VK_DEVICE_TIMELINE_MODE_EMULATED);
  EXPECT_EQ(dev->vk.submit_mode, VK_QUEUE_SUBMIT_MODE_DEFERRED);
  // The common queue code reaches the fence wait through this table slot, so it must hold the KGSL
  // version.
  EXPECT_EQ(dev->instance->knl->queue_wait_fence, kgsl_queue_wait_fence);

  const VkExternalFenceFeatureFlags both =
      VK_EXTERNAL_FENCE_FEATURE_EXPORTABLE_BIT | VK_EXTERNAL_FENCE_FEATURE_IMPORTABLE_BIT;
  struct {
    VkExternalFenceHandleTypeFlagBits type;
    VkExternalFenceFeatureFlags features;
  } const fence_cases[] = {{VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT, both},
                           {VK_EXTERNAL_FENCE_HANDLE_TYPE_OPAQUE_FD_BIT, 0}};
  for (const auto &c : fence_cases) {
    VkPhysicalDeviceExternalFenceInfo info = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_FENCE_INFO, nullptr, c.type};
    VkExternalFenceProperties props = {VK_STRUCTURE_TYPE_EXTERNAL_FENCE_PROPERTIES};
    vk_common_GetPhysicalDeviceExternalFenceProperties(pdev_handle, &info, &props);
    // An opaque descriptor must report no features at all, neither export nor import.
    EXPECT_EQ(props.externalFenceFeatures, c.features) << c.type;
  }
  struct {
    VkSemaphoreType semaphore;
    VkExternalSemaphoreHandleTypeFlagBits type;
    bool supported;
  } const semaphore_cases[] = {
      {VK_SEMAPHORE_TYPE_BINARY, VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT, true},
      {VK_SEMAPHORE_TYPE_BINARY, VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT, false},
      {VK_SEMAPHORE_TYPE_TIMELINE, VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT, false},
  };
  for (const auto &c : semaphore_cases) {
    VkSemaphoreTypeCreateInfo type = {VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO, nullptr, c.semaphore, 0};
    VkPhysicalDeviceExternalSemaphoreInfo info = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_SEMAPHORE_INFO, &type,
                                                  c.type};
    VkExternalSemaphoreProperties props = {VK_STRUCTURE_TYPE_EXTERNAL_SEMAPHORE_PROPERTIES};
    vk_common_GetPhysicalDeviceExternalSemaphoreProperties(pdev_handle, &info, &props);
    EXPECT_EQ(props.externalSemaphoreFeatures != 0, c.supported) << c.semaphore << " " << c.type;

    VkExportSemaphoreCreateInfo exp = {VK_STRUCTURE_TYPE_EXPORT_SEMAPHORE_CREATE_INFO, &type, VkFlags(c.type)};
    VkSemaphoreCreateInfo sci = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &exp, 0};
    VkSemaphore s = VK_NULL_HANDLE;
    // Creation has to agree with the query above: a handle type reported as unsupported is refused
    // here too. The handle then stays null, which the destroy call below accepts.
    EXPECT_EQ(vk->CreateSemaphore(device(), &sci, nullptr, &s),
              c.supported ? VK_SUCCESS : VK_ERROR_INVALID_EXTERNAL_HANDLE);
    vk->DestroySemaphore(device(), s, nullptr);
  }
}

TEST_F(KoSync, FenceStates) {
  // The retired timestamp has to come first, since retired() lifts the hold that keeps the other
  // one pending.
  const uint32_t done = retired(0), busy = pending(0);
  SyncFile ready_file, busy_file;
  ready_file.signal();
  // Taken after both sync files are open, so each round must return to exactly this count.
  const size_t fds = open_fds();
  struct Case {
    const char *name;
    bool create_signaled;
    kgsl_syncobj obj;
    bool signaled;
  } const cases[] = {
      {"created unsignalled", false, state(KGSL_SYNCOBJ_STATE_UNSIGNALED), false},
      {"created signalled", true, state(KGSL_SYNCOBJ_STATE_SIGNALED), true},
      {"retired timestamp", false, ts(0, done), true},
      {"pending timestamp", false, ts(0, busy), false},
      {"signalled sync file", false, file(ready_file.fd), true},
      {"unsignalled sync file", false, file(busy_file.fd), false},
      {"sync file without descriptor", false, file(-1), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    VkFence f = fence(c.create_signaled);
    // The fence created signalled keeps the payload it was created with, as that is what this case
    // tests.
    if (!c.create_signaled) {
      kgsl_syncobj obj = c.obj;
      if (obj.fd >= 0) obj.fd = dup(obj.fd); // the fence owns its sync file
      *payload(f) = obj;
    }
    EXPECT_EQ(vk->GetFenceStatus(device(), f), c.signaled ? VK_SUCCESS : VK_NOT_READY);
    const VkResult expected = c.signaled ? VK_SUCCESS : VK_TIMEOUT;
    // A zero time-out only polls and the 2 ms one may sleep; both have to agree with the status
    // query.
    EXPECT_EQ(wait({f}, true, 0), expected);
    EXPECT_EQ(wait({f}, true, 2 * kMs), expected);
    // Reset drops the payload, sync file included.
    EXPECT_EQ(vk->ResetFences(device(), 1, &f), VK_SUCCESS);
    EXPECT_EQ(vk->GetFenceStatus(device(), f), VK_NOT_READY);
    EXPECT_EQ(payload(f)->state, KGSL_SYNCOBJ_STATE_UNSIGNALED);
    // Compared without any settling time: reset itself must close the duplicate, before the fence
    // is destroyed.
    EXPECT_EQ(open_fds(), fds);
    vk->DestroyFence(device(), f, nullptr);
  }
}

TEST_F(KoSync, WaitAnyAndWaitAll) {
  // Both retired timestamps are made before either pending one, because each retired() call would
  // release the hold again.
  const uint32_t done_a = retired(0), done_b = retired(1);
  const uint32_t busy_a = pending(0), busy_b = pending(1);
  SyncFile ready_file, busy_file;
  ready_file.signal();
  const size_t fds = open_fds();

  enum Kind { UNSUBMITTED, SIGNALED, DONE_A, BUSY_A, DONE_B, BUSY_B, FILE_READY, FILE_BUSY };
  // Sync files are duplicated on every call because each fence closes its own. The timestamps may
  // be shared freely, as they own nothing.
  auto make = [&](Kind k) -> kgsl_syncobj {
    switch (k) {
    case UNSUBMITTED: return state(KGSL_SYNCOBJ_STATE_UNSIGNALED);
    case SIGNALED: return state(KGSL_SYNCOBJ_STATE_SIGNALED);
    case DONE_A: return ts(0, done_a);
    case BUSY_A: return ts(0, busy_a);
    case DONE_B: return ts(1, done_b);
    case BUSY_B: return ts(1, busy_b);
    case FILE_READY: return file(dup(ready_file.fd));
    case FILE_BUSY: return file(dup(busy_file.fd));
    }
    return {};
  };
  // The expected results of wait-any and wait-all. For BUSY_A with DONE_A the retired timestamp is
  // the earlier one, so wait-any succeeds on it, while wait-all needs the later one and times out.
  struct Case {
    std::vector<Kind> kinds;
    bool any, all;
  } const cases[] = {
      {{UNSUBMITTED, UNSUBMITTED}, false, false},
      {{SIGNALED, UNSUBMITTED}, true, false},
      {{UNSUBMITTED, DONE_A}, true, false},
      // One queue: its earliest timestamp stands for all of them.
      {{BUSY_A, DONE_A}, true, false},
      {{BUSY_A, BUSY_A}, false, false},
      // Two queues: polled as sync files.
      {{BUSY_A, DONE_B}, true, false},
      {{BUSY_A, BUSY_B}, false, false},
      {{DONE_A, DONE_B, SIGNALED}, true, true},
      {{FILE_BUSY, DONE_A}, true, false},
      {{FILE_BUSY, BUSY_A}, false, false},
      {{BUSY_B, FILE_READY, BUSY_A}, true, false},
      {{FILE_READY, FILE_READY}, true, true},
      {{FILE_BUSY, UNSUBMITTED}, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.kinds));
    std::vector<VkFence> fences;
    for (Kind k : c.kinds) fences.push_back(fence_with(make(k)));
    for (uint64_t timeout : {uint64_t(0), 3 * kMs}) {
      // Both kinds of wait run on the same fences at both time-outs, which also shows that waiting
      // does not use up a payload.
      EXPECT_EQ(wait(fences, false, timeout), c.any ? VK_SUCCESS : VK_TIMEOUT);
      EXPECT_EQ(wait(fences, true, timeout), c.all ? VK_SUCCESS : VK_TIMEOUT);
    }
    for (VkFence f : fences) vk->DestroyFence(device(), f, nullptr);
  }
  // The descriptors made for polling are closed again.
  ombrel_kgsl_hold(0);
  // Kernel events on the pending timestamps keep descriptors until they fire, so the hold is
  // lifted before counting.
  EXPECT_TRUE(open_fds_settle_to(fds));

  // Nothing submitted: wait-any gives up at once even without a limit.
  std::vector<VkFence> unsubmitted = {fence(), fence()};
  // Runs on another thread so that a wait that never returns is seen as a failure within five
  // seconds.
  auto any = run_async([&] { return wait(unsubmitted, false, UINT64_MAX); });
  ASSERT_TRUE(finished(any, 5s));
  EXPECT_EQ(any.get(), VK_TIMEOUT);
  for (VkFence f : unsubmitted) vk->DestroyFence(device(), f, nullptr);
  // Nor does it sleep forever when the kernel refuses every sync file.
  std::vector<VkFence> refused = {fence_with(ts(0, pending(0))), fence_with(ts(1, pending(1)))};
  // Two failures, one for each fence, so that neither timestamp gets a sync file and nothing is
  // left to poll.
  ombrel_kgsl_fail_request(KGSL_ABI_IOCTL_TIMESTAMP_EVENT, ENOMEM, 2);
  auto none = run_async([&] { return wait(refused, false, UINT64_MAX); });
  if (!finished(none, 5s)) {
    // A poll over no descriptor never ends; nothing can join the waiter.
    fprintf(stderr, "wait-any over refused sync files hangs\n");
    // Returning from the test would destroy the future, whose destructor waits for the stuck
    // thread. Ending the process is the only way out.
    abort();
  }
  EXPECT_EQ(none.get(), VK_TIMEOUT);
  ombrel_kgsl_hold(0);
  for (VkFence f : refused) vk->DestroyFence(device(), f, nullptr);

  // Without a limit, every path waits until the GPU gets there.
  for (std::vector<Kind> kinds : {std::vector<Kind>{BUSY_A, BUSY_A}, {BUSY_A, BUSY_B}, {FILE_BUSY, BUSY_B}}) {
    SCOPED_TRACE(testing::PrintToString(kinds));
    // Fresh submissions are needed because the earlier pending ones retired when the hold was
    // lifted.
    const uint32_t a = pending(0), b = pending(1);
    std::vector<VkFence> fences;
    for (Kind k : kinds) {
      kgsl_syncobj obj = make(k);
      // make() still returns the old, retired timestamps, so they are replaced by the new one of
      // the same queue. Sync files pass through unchanged.
      if (obj.state == KGSL_SYNCOBJ_STATE_TS) obj.timestamp = obj.queue == &queues[0] ? a : b;
      fences.push_back(fence_with(obj));
    }
    auto waiter = run_async([&] { return wait(fences, false, kNoLimit); });
    // The waiter must still be blocked while the GPU is held; otherwise its later success would
    // prove nothing.
    EXPECT_FALSE(finished(waiter, 20ms));
    ombrel_kgsl_hold(0);
    ASSERT_TRUE(finished(waiter, 5s));
    EXPECT_EQ(waiter.get(), VK_SUCCESS);
    for (VkFence f : fences) vk->DestroyFence(device(), f, nullptr);
  }
}

TEST_F(KoSync, UnsubmittedObjectsWaitForTheSubmitCondition) {
  const uint32_t done = retired(0);
  VkFence a = fence(), b = fence();

  // A zero time-out does not take the submit lock.
  pthread_mutex_lock(&dev->submit_mutex);
  // Asks for the status on another thread while this one holds the submit lock. If the query took
  // that lock, it could not finish.
  auto status = run_async([&] { return vk->GetFenceStatus(device(), a); });
  // Only stored here. The lock is released before the check and before get(), so a blocked query
  // can still finish and the test fails instead of deadlocking.
  bool quick = finished(status, 2s);
  pthread_mutex_unlock(&dev->submit_mutex);
  EXPECT_TRUE(quick);
  EXPECT_EQ(status.get(), VK_NOT_READY);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wait({a}, true, 30 * kMs), VK_TIMEOUT);
  // A little below the 30 ms asked for, to leave room for clock differences; what matters is that
  // the wait really slept.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms);

  // Waiting for all blocks until each one is submitted; a wake-up that
  // changes nothing keeps it waiting.
  auto all = run_async([&] { return wait({a, b}, true, UINT64_MAX); });
  EXPECT_FALSE(finished(all, 20ms));
  // Wakes the waiter with both payloads unchanged, so it has to check again and go back to sleep.
  pthread_cond_broadcast(&dev->timeline_cond);
  submit_payload(a, state(KGSL_SYNCOBJ_STATE_SIGNALED));
  EXPECT_FALSE(finished(all, 20ms));
  // The second fence gets a retired timestamp instead of a signalled state, so the wait finishes
  // through the kernel path.
  submit_payload(b, ts(0, done));
  ASSERT_TRUE(finished(all, 5s));
  EXPECT_EQ(all.get(), VK_SUCCESS);

  // Submitted as a timestamp still pending: the wait moves on to the kernel.
  EXPECT_EQ(vk->ResetFences(device(), 1, &a), VK_SUCCESS);
  const uint32_t busy = pending(0);
  auto one = run_async([&] { return wait({a}, true, 2000 * kMs); });
  // The result is the same whether the waiter already sleeps on the condition or starts after
  // this, since it reads the payload in both cases.
  submit_payload(a, ts(0, busy));
  EXPECT_FALSE(finished(one, 20ms));
  ombrel_kgsl_hold(0);
  ASSERT_TRUE(finished(one, 5s));
  EXPECT_EQ(one.get(), VK_SUCCESS);

  vk->DestroyFence(device(), a, nullptr);
  vk->DestroyFence(device(), b, nullptr);
}

TEST_F(KoSync, TimestampWaits) {
  const uint32_t done = retired(0), busy = pending(0);
  const uint32_t ctx = queues[0].msm_queue_id;
  enum Deadline { PAST, SHORT, NONE };
  // Each row makes the first few wait requests fail with the given error, then lets them through.
  // The expected result shows which errors are retried and that a retry stops at the deadline.
  struct Case {
    const char *name;
    uint32_t context, timestamp;
    int error;
    unsigned failures;
    Deadline deadline;
    VkResult result;
  } const cases[] = {
      {"retired", ctx, done, 0, 0, PAST, VK_SUCCESS},
      {"interrupted, then retired", ctx, done, EINTR, 2, SHORT, VK_SUCCESS},
      {"busy, then retired", ctx, done, EAGAIN, 3, NONE, VK_SUCCESS},
      {"pending", ctx, busy, 0, 0, SHORT, VK_TIMEOUT},
      {"interrupted past the deadline", ctx, done, EINTR, 1, PAST, VK_TIMEOUT},
      {"other failure", ctx, done, EIO, 1, SHORT, VK_TIMEOUT},
      {"no such context", 0xdead, done, 0, 0, SHORT, VK_TIMEOUT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.failures) ombrel_kgsl_fail_request(KGSL_ABI_IOCTL_WAIT_TIMESTAMP, c.error, c.failures);
    const uint64_t now = uint64_t(os_time_get_nano());
    // The deadline is an absolute time. Zero is long past, which still succeeds for a retired
    // timestamp but leaves no time to retry after an interruption.
    const uint64_t deadline = c.deadline == PAST ? 0 : c.deadline == SHORT ? now + 3 * kMs : kNoLimit;
    EXPECT_EQ(wait_timestamp_safe(dev->fd, c.context, c.timestamp, deadline), c.result);
    // Clears failures the case did not use up, so they cannot hit the next one.
    ombrel_kgsl_fail_request(KGSL_ABI_IOCTL_WAIT_TIMESTAMP, 0, 0);
  }

  // The table slot takes a relative time-out; the largest one must not wrap
  // into a deadline in the past.
  EXPECT_EQ(ko_queue_wait_fence(&queues[0], busy, 3 * kMs), VK_TIMEOUT);
  // Added directly to the current time, UINT64_MAX would wrap to one nanosecond before now, and
  // the wait would time out at once.
  auto waiter = run_async([&] { return ko_queue_wait_fence(&queues[0], busy, UINT64_MAX); });
  EXPECT_FALSE(finished(waiter, 20ms));
  ombrel_kgsl_hold(0);
  ASSERT_TRUE(finished(waiter, 5s));
  EXPECT_EQ(waiter.get(), VK_SUCCESS);
}

TEST_F(KoSync, SyncFileExportAndImport) {
  // Measured once the simulated GPU's thread and its descriptor are up.
  const uint32_t busy = pending(0);
  const size_t fds = open_fds();
  VkFenceGetFdInfoKHR get = {VK_STRUCTURE_TYPE_FENCE_GET_FD_INFO_KHR, nullptr, VK_NULL_HANDLE,
                             VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT};
  // Flags of 0 import permanently, so the payload itself is replaced instead of being covered by a
  // temporary one.
  VkImportFenceFdInfoKHR import = {VK_STRUCTURE_TYPE_IMPORT_FENCE_FD_INFO_KHR, nullptr, VK_NULL_HANDLE, 0,
                                   VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT, -1};

  // A timestamp exports a new sync file each time and stays a timestamp.
  VkFence f = fence_with(ts(0, busy));
  vk_sync *sync = vk_fence_get_active_sync(vk_fence_from_handle(f));
  int first = -1, second = -1;
  // Exports below the API, which leaves the fence as it is. That allows a second export from the
  // same timestamp.
  EXPECT_EQ(vk_sync_export_sync_file(&dev->vk, sync, &first), VK_SUCCESS);
  EXPECT_EQ(vk_sync_export_sync_file(&dev->vk, sync, &second), VK_SUCCESS);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_NE(first, second);
  EXPECT_EQ(payload(f)->state, KGSL_SYNCOBJ_STATE_TS);
  // Through the API the export resets the fence, as sync files demand.
  get.fence = f;
  int third = -1;
  EXPECT_EQ(vk->GetFenceFdKHR(device(), &get, &third), VK_SUCCESS);
  EXPECT_EQ(payload(f)->state, KGSL_SYNCOBJ_STATE_UNSIGNALED);
  // The GPU is still held, so none of the three may be signalled yet. The third must follow the
  // timestamp too, even though its fence was reset.
  for (int fd : {first, second, third}) EXPECT_FALSE(ready(fd));
  ombrel_kgsl_hold(0);
  for (int fd : {first, second, third}) {
    EXPECT_TRUE(ready(fd, 5000));
    close(fd);
  }

  // A refused kernel event exports "no fence" rather than failing.
  *payload(f) = ts(0, pending(0));
  ombrel_kgsl_fail_request(KGSL_ABI_IOCTL_TIMESTAMP_EVENT, ENOMEM, 1);
  // Starts at 0 so that the -1 below proves the export wrote a result.
  int none = 0;
  EXPECT_EQ(vk_sync_export_sync_file(&dev->vk, sync, &none), VK_SUCCESS);
  EXPECT_EQ(none, -1);
  // A caller that passes no place for the descriptor must still get success.
  EXPECT_EQ(vk_sync_export_sync_file(&dev->vk, sync, nullptr), VK_SUCCESS);
  ombrel_kgsl_hold(0);

  // Importing -1 signals; exporting that gives -1 again; unsubmitted and
  // signalled objects export -1 too.
  import.fence = f;
  // A sync file of -1 stands for work already finished, so the fence becomes signalled.
  EXPECT_EQ(vk->ImportFenceFdKHR(device(), &import), VK_SUCCESS);
  EXPECT_EQ(vk->GetFenceStatus(device(), f), VK_SUCCESS);
  int fd = 0;
  EXPECT_EQ(vk->GetFenceFdKHR(device(), &get, &fd), VK_SUCCESS);
  EXPECT_EQ(fd, -1);

  // An imported sync file is the fence's own copy; the caller's is closed.
  SyncFile source;
  import.fd = dup(source.fd);
  EXPECT_EQ(vk->ImportFenceFdKHR(device(), &import), VK_SUCCESS);
  // A successful import takes over the caller's descriptor. The number kept in the structure is no
  // longer open, so the fence's copy lives under another one.
  EXPECT_EQ(fcntl(import.fd, F_GETFD), -1);
  EXPECT_EQ(payload(f)->state, KGSL_SYNCOBJ_STATE_FD);
  EXPECT_EQ(vk->GetFenceStatus(device(), f), VK_NOT_READY);
  EXPECT_EQ(vk_sync_export_sync_file(&dev->vk, sync, &fd), VK_SUCCESS);
  EXPECT_FALSE(ready(fd));
  // The duplicates share one eventfd, so signalling the original reaches both the fence's copy and
  // the exported file.
  source.signal();
  EXPECT_TRUE(ready(fd));
  close(fd);
  EXPECT_EQ(vk->GetFenceStatus(device(), f), VK_SUCCESS);

  // A second import replaces the held file; -1 over a held file drops it.
  import.fd = dup(source.fd);
  EXPECT_EQ(vk->ImportFenceFdKHR(device(), &import), VK_SUCCESS);
  import.fd = -1;
  // If the held file were not closed here, the descriptor count at the end of the test would be
  // too high.
  EXPECT_EQ(vk->ImportFenceFdKHR(device(), &import), VK_SUCCESS);
  EXPECT_EQ(payload(f)->state, KGSL_SYNCOBJ_STATE_SIGNALED);

  // A descriptor that is not open is refused and changes nothing.
  int closed = dup(source.fd);
  close(closed);
  import.fd = closed;
  EXPECT_EQ(vk->ImportFenceFdKHR(device(), &import), VK_ERROR_OUT_OF_HOST_MEMORY);
  EXPECT_TRUE(logged("vk_kgsl_sync_import_sync_file: dup failed: Bad file descriptor"));
  // The fence was signalled before the failed import and must still be.
  EXPECT_EQ(vk->GetFenceStatus(device(), f), VK_SUCCESS);
  vk->DestroyFence(device(), f, nullptr);

  // Binary semaphores carry sync files the same way.
  VkExportSemaphoreCreateInfo exp = {VK_STRUCTURE_TYPE_EXPORT_SEMAPHORE_CREATE_INFO, nullptr,
                                     VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT};
  VkSemaphoreCreateInfo sci = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &exp, 0};
  VkSemaphore s;
  ASSERT_EQ(vk->CreateSemaphore(device(), &sci, nullptr, &s), VK_SUCCESS);
  SyncFile later;
  // Temporary import, the usual way to bring a sync file into a semaphore. The descriptor is a dup
  // because a successful import consumes it.
  VkImportSemaphoreFdInfoKHR simport = {VK_STRUCTURE_TYPE_IMPORT_SEMAPHORE_FD_INFO_KHR, nullptr, s,
                                        VK_SEMAPHORE_IMPORT_TEMPORARY_BIT,
                                        VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT, dup(later.fd)};
  EXPECT_EQ(vk->ImportSemaphoreFdKHR(device(), &simport), VK_SUCCESS);
  VkSemaphoreGetFdInfoKHR sget = {VK_STRUCTURE_TYPE_SEMAPHORE_GET_FD_INFO_KHR, nullptr, s,
                                  VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT};
  fd = -1;
  EXPECT_EQ(vk->GetSemaphoreFdKHR(device(), &sget, &fd), VK_SUCCESS);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(ready(fd));
  later.signal();
  EXPECT_TRUE(ready(fd));
  close(fd);
  vk->DestroySemaphore(device(), s, nullptr);

  EXPECT_TRUE(open_fds_settle_to(fds + 2)); // the two SyncFiles still open
}

TEST_F(KoSync, Merge) {
  // The queue is an index into queues, read only when the expected state is a timestamp; the other
  // rows hold -1 there.
  struct Case {
    const char *name;
    std::vector<kgsl_syncobj> in;
    kgsl_syncobj_state state;
    int queue;
    uint32_t timestamp;
  } const cases[] = {
      {"empty", {}, KGSL_SYNCOBJ_STATE_SIGNALED, -1, KGSL_SYNCOBJ_NO_TIMESTAMP},
      {"signalled only", {state(KGSL_SYNCOBJ_STATE_SIGNALED)}, KGSL_SYNCOBJ_STATE_SIGNALED, -1,
       KGSL_SYNCOBJ_NO_TIMESTAMP},
      {"later of one queue", {ts(0, 5), ts(0, 3)}, KGSL_SYNCOBJ_STATE_TS, 0, 5},
      {"later of one queue, reversed", {state(KGSL_SYNCOBJ_STATE_SIGNALED), ts(0, 3), ts(0, 5)},
       KGSL_SYNCOBJ_STATE_TS, 0, 5},
      {"wrapped around", {ts(1, 1), ts(1, 0xfffffffeu)}, KGSL_SYNCOBJ_STATE_TS, 1, 1},
      {"unsubmitted anywhere", {ts(0, 3), state(KGSL_SYNCOBJ_STATE_UNSIGNALED), ts(1, 5)},
       KGSL_SYNCOBJ_STATE_UNSIGNALED, -1, KGSL_SYNCOBJ_NO_TIMESTAMP},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const kgsl_syncobj *> in;
    for (const kgsl_syncobj &o : c.in) in.push_back(&o);
    kgsl_syncobj out = kgsl_syncobj_merge(in.data(), uint32_t(in.size()));
    EXPECT_EQ(out.state, c.state);
    // None of these inputs needs a sync file, so the merge must not create a descriptor.
    EXPECT_EQ(out.fd, -1);
    if (c.state == KGSL_SYNCOBJ_STATE_TS) {
      EXPECT_EQ(out.queue, &queues[c.queue]);
      EXPECT_EQ(out.timestamp, c.timestamp);
    }
  }

  // Sync-file results signal only once every input has.
  const uint32_t done_a = retired(0);
  // Counted before x and y are opened, which is why the later checks expect two more.
  const size_t fds = open_fds();
  SyncFile x, y;
  struct FileCase {
    const char *name;
    std::vector<kgsl_syncobj> in;
    bool after_files; // ready once the sync files signal, before the GPU
  };
  // Inputs use the files' own descriptors without dup. The merge only borrows them, so x and y
  // must still be open afterwards.
  std::vector<FileCase> file_cases = {
      {"timestamp, then sync file", {ts(0, pending(0)), file(x.fd)}, false},
      {"sync file, then timestamp", {file(x.fd), ts(0, pending(0))}, false},
      {"two queues", {ts(0, done_a), ts(1, pending(1))}, false},
      {"two sync files", {file(x.fd), state(KGSL_SYNCOBJ_STATE_SIGNALED), file(y.fd)}, true},
      {"three of them", {ts(1, pending(1)), file(y.fd), ts(0, done_a)}, false},
  };
  std::vector<int> merged;
  for (const FileCase &c : file_cases) {
    SCOPED_TRACE(c.name);
    std::vector<const kgsl_syncobj *> in;
    for (const kgsl_syncobj &o : c.in) in.push_back(&o);
    kgsl_syncobj out = kgsl_syncobj_merge(in.data(), uint32_t(in.size()));
    ASSERT_EQ(out.state, KGSL_SYNCOBJ_STATE_FD);
    ASSERT_GE(out.fd, 0);
    // Every row has at least one input that has not signalled: a held timestamp or an unsignalled
    // file.
    EXPECT_FALSE(ready(out.fd));
    merged.push_back(out.fd);
  }
  // Rows 0 and 1 still wait for their timestamps, and row 3 still needs y.
  x.signal();
  EXPECT_FALSE(ready(merged[3], 20)) << "one of two sync files";
  y.signal();
  // With both files signalled only row 3 can be ready, and it gets up to 5 seconds. The others are
  // given 20 ms to show that they do not signal early.
  for (size_t i = 0; i < merged.size(); i++)
    EXPECT_EQ(ready(merged[i], file_cases[i].after_files ? 5000 : 20), file_cases[i].after_files) << i;
  ombrel_kgsl_hold(0);
  for (int fd : merged) {
    EXPECT_TRUE(ready(fd, 5000));
    close(fd);
  }
  // Intermediate files are closed; the inputs' own are not.
  EXPECT_TRUE(open_fds_settle_to(fds + 2));

  // A failed conversion leaves a sync file without descriptor.
  kgsl_syncobj a = ts(0, done_a), b = ts(1, retired(1)), none = file(-1);
  // The first pair fails while turning timestamps into sync files. In the second one input already
  // lacks a descriptor, and that must carry over into the result.
  for (std::vector<const kgsl_syncobj *> in : {std::vector<const kgsl_syncobj *>{&a, &b}, {&none, &a}}) {
    ombrel_kgsl_fail_request(KGSL_ABI_IOCTL_TIMESTAMP_EVENT, ENOMEM, 1);
    kgsl_syncobj out = kgsl_syncobj_merge(in.data(), uint32_t(in.size()));
    EXPECT_EQ(out.state, KGSL_SYNCOBJ_STATE_FD);
    EXPECT_EQ(out.fd, -1);
    // Removes the failure in case the merge finished without asking the kernel for an event.
    ombrel_kgsl_fail_request(KGSL_ABI_IOCTL_TIMESTAMP_EVENT, 0, 0);
  }
  EXPECT_TRUE(open_fds_settle_to(fds + 2));
}

TEST_F(KoSync, TimelineSemaphoresOverKgslPoints) {
  VkSemaphoreTypeCreateInfo type = {VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO, nullptr,
                                    VK_SEMAPHORE_TYPE_TIMELINE, 2};
  VkSemaphoreCreateInfo sci = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &type, 0};
  VkSemaphore s;
  ASSERT_EQ(vk->CreateSemaphore(device(), &sci, nullptr, &s), VK_SUCCESS);
  auto value = [&] {
    uint64_t v = 0;
    EXPECT_EQ(vk->GetSemaphoreCounterValue(device(), s, &v), VK_SUCCESS);
    return v;
  };
  // Waits for one value with a relative time-out in nanoseconds; a value already reached succeeds
  // even with 0.
  auto wait_for = [&](uint64_t v, uint64_t timeout) {
    VkSemaphoreWaitInfo info = {VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO, nullptr, 0, 1, &s, &v};
    return vk->WaitSemaphores(device(), &info, timeout);
  };
  EXPECT_EQ(value(), 2u);
  EXPECT_EQ(wait_for(2, 0), VK_SUCCESS);
  // The semaphore starts at 2, so 3 has not been reached and a poll must time out.
  EXPECT_EQ(wait_for(3, 0), VK_TIMEOUT);
  VkSemaphoreSignalInfo signal = {VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO, nullptr, s, 5};
  EXPECT_EQ(vk->SignalSemaphore(device(), &signal), VK_SUCCESS);
  EXPECT_EQ(value(), 5u);

  // A point as submission installs it: a KGSL payload on a pending timestamp.
  vk_sync_timeline *timeline = vk_sync_as_timeline(vk_semaphore_get_active_sync(vk_semaphore_from_handle(s)));
  ASSERT_NE(timeline, nullptr);
  vk_sync_timeline_point *point;
  ASSERT_EQ(vk_sync_timeline_alloc_point(&dev->vk, timeline, 7, &point), VK_SUCCESS);
  // The point's binary payload must be the KGSL type, since the next step writes a KGSL payload
  // into it.
  EXPECT_EQ(point->sync.type, &vk_kgsl_sync_type);
  *vk_kgsl_syncobj(&point->sync) = ts(0, pending(0));
  ASSERT_EQ(vk_sync_timeline_point_install(&dev->vk, point), VK_SUCCESS);
  EXPECT_EQ(wait_for(7, 3 * kMs), VK_TIMEOUT);
  // An installed point does not raise the counter by itself; that happens only once its timestamp
  // has retired.
  EXPECT_EQ(value(), 5u);
  ombrel_kgsl_hold(0);
  EXPECT_EQ(wait_for(7, 5000 * kMs), VK_SUCCESS);
  EXPECT_EQ(value(), 7u);

  // A host signal wakes a waiter of another thread.
  auto waiter = run_async([&] { return wait_for(9, UINT64_MAX); });
  EXPECT_FALSE(finished(waiter, 20ms));
  // Must be larger than the current value of 7, as a timeline only moves forward. It is also
  // exactly what the other thread waits for.
  signal.value = 9;
  EXPECT_EQ(vk->SignalSemaphore(device(), &signal), VK_SUCCESS);
  ASSERT_TRUE(finished(waiter, 5s));
  EXPECT_EQ(waiter.get(), VK_SUCCESS);
  vk->DestroySemaphore(device(), s, nullptr);
}

} // namespace

} // namespace sync_test
