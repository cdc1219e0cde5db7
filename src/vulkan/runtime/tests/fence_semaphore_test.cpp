/*
 * Runs the common fence and semaphore entry points on the device that DeviceFixture provides,
 * covering status, waits, resets, sync-file import and export, and refused uses. Several tests
 * look at an object's temporary payload, which hides the permanent one until a reset, an export or
 * a submission's wait removes it. A successful import takes over the descriptor, while a refused
 * one leaves it with the caller, and the leak test checks this by counting open descriptors. The
 * timeout test needs a process of its own because the limit is read once.
 */
#include <dirent.h>
#include <fcntl.h>

#include "vulkan/runtime/tests/device_fixture.h"

namespace fence_semaphore_test {

using FenceSemaphore = DeviceFixture;

// Counts the entries of /proc/self/fd, leaving out the dot entries. The descriptor that opendir
// itself holds is counted too, but it adds one to every result, so comparing two counts stays
// exact.
static int open_fd_count() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// On VK_SUCCESS the descriptor belongs to the implementation and the caller must not close it. For
// a sync file, -1 is a valid value and means a payload that is already signalled.
static VkResult import_fence(VkDevice dev, VkFence f, int fd, bool temporary) {
  VkImportFenceFdInfoKHR info = {VK_STRUCTURE_TYPE_IMPORT_FENCE_FD_INFO_KHR, nullptr, f,
                                 temporary ? VkFenceImportFlags(VK_FENCE_IMPORT_TEMPORARY_BIT) : 0u,
                                 VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT, fd};
  return vk_common_ImportFenceFdKHR(dev, &info);
}

static int export_fence(VkDevice dev, VkFence f) {
  VkFenceGetFdInfoKHR info = {VK_STRUCTURE_TYPE_FENCE_GET_FD_INFO_KHR, nullptr, f,
                              VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT};
  // Starts at -2 because -1 is a legal sync-file result, so a call that never wrote the descriptor
  // can be told apart. The caller must close what it gets back.
  int fd = -2;
  EXPECT_EQ(vk_common_GetFenceFdKHR(dev, &info, &fd), VK_SUCCESS);
  return fd;
}

TEST_F(FenceSemaphore, FenceStatusAndWaits) {
  VkFence on = fence(true), off = fence(false);
  EXPECT_EQ(vk_common_GetFenceStatus(dev, on), VK_SUCCESS);
  EXPECT_EQ(vk_common_GetFenceStatus(dev, off), VK_NOT_READY);
  // Waiting for no fences succeeds at once, even with a null array and a zero timeout.
  EXPECT_EQ(vk_common_WaitForFences(dev, 0, nullptr, VK_TRUE, 0), VK_SUCCESS);
  // The unsignalled fence comes first, so the wait for any has to look past it, while the wait for
  // all has to fail because of it.
  VkFence both[] = {off, on};
  EXPECT_EQ(vk_common_WaitForFences(dev, 2, both, VK_FALSE, 0), VK_SUCCESS);
  EXPECT_EQ(vk_common_WaitForFences(dev, 2, both, VK_TRUE, 0), VK_TIMEOUT);
  // The timeout is in nanoseconds, so this really waits, for 1 ms, where the calls above only
  // poll.
  EXPECT_EQ(vk_common_WaitForFences(dev, 1, &off, VK_TRUE, 1000000), VK_TIMEOUT);
  EXPECT_EQ(vk_common_ResetFences(dev, 1, &on), VK_SUCCESS);
  EXPECT_EQ(vk_common_GetFenceStatus(dev, on), VK_NOT_READY);
  // An empty submission with a fence signals it.
  EXPECT_EQ(vk_common_QueueSubmit2(queue(0), 0, nullptr, on), VK_SUCCESS);
  EXPECT_EQ(vk_common_WaitForFences(dev, 1, &on, VK_TRUE, UINT64_MAX), VK_SUCCESS);
}

// The permanent payload starts unsignalled and the import lays a signalled one over it. The status
// therefore goes from ready back to not ready on reset, which shows that the reset dropped the
// temporary payload.
TEST_F(FenceSemaphore, TemporaryImportOfSignalledSyncFileThenResetRestoresPermanent) {
  VkFence f = fence();
  ASSERT_EQ(import_fence(dev, f, -1, true), VK_SUCCESS);
  EXPECT_NE(vk_fence_from_handle(f)->temporary, nullptr);
  EXPECT_EQ(vk_common_GetFenceStatus(dev, f), VK_SUCCESS);
  ASSERT_EQ(vk_common_ResetFences(dev, 1, &f), VK_SUCCESS);
  EXPECT_EQ(vk_fence_from_handle(f)->temporary, nullptr);
  EXPECT_EQ(vk_common_GetFenceStatus(dev, f), VK_NOT_READY);
}

TEST_F(FenceSemaphore, SyncFileImportExportLeaksNoDescriptor) {
  // Taken before the test creates its own fences, so whatever the fixture already holds open is
  // part of the baseline.
  int before = open_fd_count();
  VkFence src = fence(true), dst = fence();
  // Even rounds import temporarily and odd rounds permanently, so both ways of taking over a
  // descriptor are repeated and a leak in either would raise the final count.
  for (int i = 0; i < 8; i++) {
    int fd = export_fence(dev, src);
    ASSERT_GE(fd, 0);
    // Export has reset semantics on the permanent payload.
    EXPECT_EQ(vk_common_GetFenceStatus(dev, src), VK_NOT_READY);
    ASSERT_EQ(import_fence(dev, dst, fd, i % 2 == 0), VK_SUCCESS); // consumes fd
    EXPECT_EQ(vk_common_GetFenceStatus(dev, dst), VK_SUCCESS);
    int again = export_fence(dev, dst); // consumes a temporary payload
    EXPECT_EQ(vk_fence_from_handle(dst)->temporary, nullptr);
    close(again);
    ASSERT_EQ(vk_common_ResetFences(dev, 1, &dst), VK_SUCCESS);
    // The export above left src unsignalled. This empty submission signals it again so that the
    // next round has a signalled payload to export.
    ASSERT_EQ(vk_common_QueueSubmit2(queue(0), 0, nullptr, src), VK_SUCCESS);
  }
  // A rejected import leaves the descriptor to the caller.
  int fd = eventfd(0, EFD_CLOEXEC);
  VkImportFenceFdInfoKHR bad = {VK_STRUCTURE_TYPE_IMPORT_FENCE_FD_INFO_KHR, nullptr, dst, 0,
                                VK_EXTERNAL_FENCE_HANDLE_TYPE_OPAQUE_WIN32_BIT, fd};
  EXPECT_EQ(vk_common_ImportFenceFdKHR(dev, &bad), VK_ERROR_INVALID_EXTERNAL_HANDLE);
  // Reading the descriptor flags succeeds only while the descriptor is open, so this proves that
  // the failed import did not close it.
  EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
  close(fd);
  // Importing an unsignalled sync file keeps a duplicate until it is reset.
  int pending = eventfd(0, EFD_CLOEXEC);
  ASSERT_EQ(import_fence(dev, dst, pending, false), VK_SUCCESS);
  EXPECT_EQ(vk_common_GetFenceStatus(dev, dst), VK_NOT_READY);
  vk_common_DestroyFence(dev, dst, nullptr);
  vk_common_DestroyFence(dev, src, nullptr);
  // Both fences were destroyed by hand just above, so their stale handles must leave the fixture's
  // list.
  fences.clear();
  EXPECT_EQ(open_fd_count(), before);
}

TEST_F(FenceSemaphore, ExternalProperties) {
  VkPhysicalDeviceExternalFenceInfo fi = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_FENCE_INFO, nullptr,
                                          VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT};
  VkExternalFenceProperties fp = {VK_STRUCTURE_TYPE_EXTERNAL_FENCE_PROPERTIES};
  vk_common_GetPhysicalDeviceExternalFenceProperties(vk_physical_device_to_handle(&pdev), &fi, &fp);
  EXPECT_EQ(fp.compatibleHandleTypes, VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT);
  EXPECT_EQ(fp.exportFromImportedHandleTypes, VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT);
  // 0x3 is the exportable bit, 1, together with the importable bit, 2.
  EXPECT_EQ(fp.externalFenceFeatures, 0x3u);
  fi.handleType = VK_EXTERNAL_FENCE_HANDLE_TYPE_OPAQUE_FD_BIT;
  vk_common_GetPhysicalDeviceExternalFenceProperties(vk_physical_device_to_handle(&pdev), &fi, &fp);
  EXPECT_EQ(fp.externalFenceFeatures, 0u);

  VkPhysicalDeviceExternalSemaphoreInfo si = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_SEMAPHORE_INFO, nullptr,
                                              VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT};
  VkExternalSemaphoreProperties sp = {VK_STRUCTURE_TYPE_EXTERNAL_SEMAPHORE_PROPERTIES};
  vk_common_GetPhysicalDeviceExternalSemaphoreProperties(vk_physical_device_to_handle(&pdev), &si, &sp);
  // 0x10 is the SYNC_FD bit among the semaphore handle types; the fence enum gives its SYNC_FD bit
  // a different value.
  EXPECT_EQ(sp.compatibleHandleTypes, 0x10u);
  EXPECT_EQ(sp.exportFromImportedHandleTypes, 0x10u);
  EXPECT_EQ(sp.externalSemaphoreFeatures, 0x3u);
  // Chaining the timeline type into the same query has to turn every answer to zero, because a
  // sync file cannot carry a timeline's counter.
  VkSemaphoreTypeCreateInfo ti = {VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO, nullptr, VK_SEMAPHORE_TYPE_TIMELINE, 0};
  si.pNext = &ti;
  vk_common_GetPhysicalDeviceExternalSemaphoreProperties(vk_physical_device_to_handle(&pdev), &si, &sp);
  EXPECT_EQ(sp.compatibleHandleTypes | sp.exportFromImportedHandleTypes | sp.externalSemaphoreFeatures, 0u);
}

TEST_F(FenceSemaphore, UnsupportedExportCombinationsAreRefused) {
  VkExportSemaphoreCreateInfo ex = {VK_STRUCTURE_TYPE_EXPORT_SEMAPHORE_CREATE_INFO, nullptr,
                                    VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT};
  // The chain runs from info to the timeline type to the export request. Each part is valid alone;
  // only the combination is refused.
  VkSemaphoreTypeCreateInfo ti = {VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO, &ex, VK_SEMAPHORE_TYPE_TIMELINE, 0};
  VkSemaphoreCreateInfo info = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &ti, 0};
  VkSemaphore s = VK_NULL_HANDLE;
  EXPECT_EQ(vk_common_CreateSemaphore(dev, &info, nullptr, &s), VK_ERROR_INVALID_EXTERNAL_HANDLE);
  EXPECT_TRUE(has_message("Combination of external handle types is unsupported for VkSemaphore creation."));
  VkExportFenceCreateInfo fex = {VK_STRUCTURE_TYPE_EXPORT_FENCE_CREATE_INFO, nullptr,
                                 VK_EXTERNAL_FENCE_HANDLE_TYPE_OPAQUE_FD_BIT};
  VkFenceCreateInfo finfo = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, &fex, 0};
  VkFence f = VK_NULL_HANDLE;
  EXPECT_EQ(vk_common_CreateFence(dev, &finfo, nullptr, &f), VK_ERROR_INVALID_EXTERNAL_HANDLE);
  EXPECT_TRUE(has_message("Combination of external handle types is unsupported for VkFence creation."));
}

// The imported payload is already signalled, so the submission's wait on it can finish at once.
// Taking the payload over must also clear the semaphore's temporary pointer.
TEST_F(FenceSemaphore, TemporarySemaphoreImportIsTakenOverBySubmission) {
  VkSemaphore s = binary();
  VkImportSemaphoreFdInfoKHR info = {VK_STRUCTURE_TYPE_IMPORT_SEMAPHORE_FD_INFO_KHR, nullptr, s,
                                     VK_SEMAPHORE_IMPORT_TEMPORARY_BIT, VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT,
                                     -1};
  ASSERT_EQ(vk_common_ImportSemaphoreFdKHR(dev, &info), VK_SUCCESS);
  ASSERT_NE(vk_semaphore_from_handle(s)->temporary, nullptr);
  VkFence f = fence();
  ASSERT_EQ(submit(0, {{{sem(s)}, {recorded()}, {}}}, f), VK_SUCCESS);
  EXPECT_EQ(vk_common_WaitForFences(dev, 1, &f, VK_TRUE, 0), VK_SUCCESS);
  EXPECT_EQ(vk_semaphore_from_handle(s)->temporary, nullptr) << "back on its permanent payload";

  // Timelines take no temporary payload and export no sync file.
  VkSemaphore t = timeline();
  // Reuses the import info with its temporary flag still set, so only the semaphore's type differs
  // from the import that succeeded.
  info.semaphore = t;
  EXPECT_EQ(vk_common_ImportSemaphoreFdKHR(dev, &info), VK_ERROR_UNKNOWN);
  EXPECT_TRUE(has_message("Cannot temporarily import into a timeline semaphore"));
  VkSemaphoreGetFdInfoKHR get = {VK_STRUCTURE_TYPE_SEMAPHORE_GET_FD_INFO_KHR, nullptr, t,
                                 VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT};
  int fd = -2;
  EXPECT_EQ(vk_common_GetSemaphoreFdKHR(dev, &get, &fd), VK_ERROR_INVALID_EXTERNAL_HANDLE);
  EXPECT_TRUE(has_message("Cannot export a timeline semaphore as SYNC_FD"));
}

// The multi-wait fallbacks, over the fake binary type and the timeline.
TEST_F(FenceSemaphore, MixedTypeWaitAnyPolls) {
  VkSemaphore t = timeline(1);
  // Each wait names a sync object, a stage mask and a value. The fence comes first and stays
  // unsignalled, so success can come only from the timeline, which has reached 1.
  VkFence off = fence(false);
  struct vk_sync_wait waits[] = {{vk_fence_get_active_sync(vk_fence_from_handle(off)), ~0ull, 0},
                                 {&vk_semaphore_from_handle(t)->permanent, ~0ull, 1}};
  EXPECT_EQ(vk_sync_wait_many(&device, 2, waits, VK_SYNC_WAIT_ANY, 0), VK_SUCCESS);
  // The timeline stands at 1, so waiting for 2 leaves neither entry satisfied.
  waits[1].wait_value = 2;
  // The deadline is an absolute time. One nanosecond before now has already passed, so the call
  // must time out rather than block.
  uint64_t past = static_cast<uint64_t>(os_time_get_nano()) - 1;
  EXPECT_EQ(vk_sync_wait_many(&device, 2, waits, VK_SYNC_WAIT_ANY, past), VK_TIMEOUT);
  EXPECT_EQ(vk_sync_wait_many(&device, 1, waits, VK_SYNC_WAIT_ANY, 0), VK_TIMEOUT);
  EXPECT_EQ(vk_sync_wait_many(&device, 0, waits, 0, 0), VK_SUCCESS);
}

// A wait cut short by ZUNA_VK_MAX_TIMEOUT loses the device. The limit is
// read once per process, so the check runs in a fresh one.
TEST_F(FenceSemaphore, MaximumTimeoutLosesTheDevice) {
  // The threadsafe style starts the test binary afresh for the child, so the variable is set
  // before the limit is first read. The child exits with 0 only if the endless wait ended with a
  // lost device after 90 ms to 5 s and the fence status reports the loss too. It prints the logged
  // messages to stderr, where the pattern looks for them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("ZUNA_VK_MAX_TIMEOUT", "100", 1);
        VkFence f = fence();
        int64_t start = os_time_get_nano();
        VkResult r = vk_common_WaitForFences(dev, 1, &f, VK_TRUE, UINT64_MAX);
        int64_t ms = (os_time_get_nano() - start) / 1000000;
        for (auto &m : messages) fprintf(stderr, "[%s]\n", m.text.c_str());
        bool ok = r == VK_ERROR_DEVICE_LOST && ms >= 90 && ms < 5000 &&
                  vk_common_GetFenceStatus(dev, f) == VK_ERROR_DEVICE_LOST;
        fprintf(stderr, "waited %lld ms\n", static_cast<long long>(ms));
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "\\[Maximum timeout exceeded! \\(VK_ERROR_DEVICE_LOST\\)\\]");
}

TEST_F(FenceSemaphore, WrongSemaphoreUseIsRefused) {
  VkSemaphore b = binary();
  uint64_t value;
  EXPECT_EQ(vk_common_GetSemaphoreCounterValue(dev, b, &value), VK_ERROR_FEATURE_NOT_PRESENT);
  VkSemaphoreSignalInfo info = {VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO, nullptr, b, 1};
  EXPECT_EQ(vk_common_SignalSemaphore(dev, &info), VK_ERROR_FEATURE_NOT_PRESENT);
  // Misusing a binary semaphore must only fail the call and must not mark the device as lost.
  EXPECT_FALSE(vk_device_is_lost_no_report(&device));
}

} // namespace fence_semaphore_test
