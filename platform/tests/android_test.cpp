// The Android stand-ins: sync files and hardware buffers.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "android/hardware_buffer.h"
#include "ombrel/android_sim.h"
#include "sync/sync.h"

namespace android_test {

// Checks fences and buffers through what a caller sees: return codes, errno, reported sizes and
// the count of live buffers. A wait of 0 ms serves as a poll, telling pending from signalled
// without blocking. Live buffers are compared with the number at the start, so ones left by other
// tests do not matter.
TEST(AndroidSync, WaitFollowsTheTestsSignal) {
  int fd = ombrel_sync_file_create();
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_EQ(sync_wait(fd, 0), -1);
  EXPECT_EQ(errno, ETIME);
  ASSERT_EQ(ombrel_sync_file_signal(fd), 0);
  EXPECT_EQ(sync_wait(fd, 0), 0);
  EXPECT_EQ(sync_wait(fd, 0), 0) << "waiting must not consume the signal";
  close(fd);
  EXPECT_EQ(sync_wait(-1, 0), -1);
}

TEST(AndroidSync, MergeSignalsOnceBothAre) {
  // Any pollable descriptor is a sync file, as the KGSL simulator's eventfds.
  int a = ombrel_sync_file_create(), b = eventfd(0, EFD_CLOEXEC);
  int m = sync_merge("m", a, b);
  ASSERT_GE(m, 0);
  EXPECT_EQ(sync_wait(m, 0), -1);
  ombrel_sync_file_signal(a);
  // Only a has signalled; the 20 ms give a merge that wrongly fired on either side time to show
  // it.
  EXPECT_EQ(sync_wait(m, 20), -1);
  ombrel_sync_file_signal(b);
  EXPECT_EQ(sync_wait(m, 5000), 0);
  // With one side signalled the merge is the other side.
  int c = ombrel_sync_file_create();
  int m2 = sync_merge("m2", a, c);
  EXPECT_EQ(sync_wait(m2, 0), -1);
  ombrel_sync_file_signal(c);
  EXPECT_EQ(sync_wait(m2, 0), 0);
  for (int fd : {a, b, c, m, m2}) close(fd);
  EXPECT_EQ(sync_merge("bad", -1, a), -1);
}

TEST(AndroidHardwareBuffer, ReferenceCountAndDescription) {
  int before = ombrel_ahb_live_count();
  AHardwareBuffer_Desc d = {100, 30, 1, AHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM,
                            AHARDWAREBUFFER_USAGE_GPU_SAMPLED_IMAGE, 0, 0, 0};
  AHardwareBuffer *b = nullptr;
  ASSERT_EQ(AHardwareBuffer_allocate(&d, &b), 0);
  AHardwareBuffer_Desc got;
  AHardwareBuffer_describe(b, &got);
  EXPECT_EQ(got.width, 100u);
  EXPECT_EQ(got.height, 30u);
  // 100 pixels rounded up to the next multiple of 16; at 4 bytes each, a row takes 448 bytes.
  EXPECT_EQ(got.stride, 112u);
  const native_handle_t *h = AHardwareBuffer_getNativeHandle(b);
  ASSERT_EQ(h->numFds, 1);
  struct stat st;
  ASSERT_EQ(fstat(h->data[0], &st), 0);
  // Sized by stride, not width: 13440 bytes rather than 12000.
  EXPECT_EQ(st.st_size, 112 * 4 * 30);
  AHardwareBuffer_acquire(b);
  AHardwareBuffer_release(b);
  // The acquire and release cancel out, so the reference from the allocation still keeps the
  // buffer live.
  EXPECT_EQ(ombrel_ahb_live_count(), before + 1);
  AHardwareBuffer_release(b);
  EXPECT_EQ(ombrel_ahb_live_count(), before);

  AHardwareBuffer_Desc blob = {256, 1, 1, AHARDWAREBUFFER_FORMAT_BLOB, 0, 0, 0, 0};
  EXPECT_TRUE(AHardwareBuffer_isSupported(&blob));
  // A blob is a single row of width bytes, so a second row must be refused.
  blob.height = 2;
  EXPECT_FALSE(AHardwareBuffer_isSupported(&blob));
  AHardwareBuffer_Desc odd = {16, 16, 1, 0x7777, 0, 0, 0, 0};
  EXPECT_FALSE(AHardwareBuffer_isSupported(&odd));
  EXPECT_NE(AHardwareBuffer_allocate(&odd, &b), 0);
}

} // namespace android_test
