// Android glue over a device whose dispatch table records what it is asked.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "hardware/gralloc.h"
#include "ombrel/android_sim.h"
#include "runtime_fixture.h"
#include "vulkan/runtime/vk_android.h"
#include "vulkan/runtime/vk_device_memory.h"
#include "vulkan/runtime/vk_queue.h"
#include "vulkan/runtime/vk_image.h"

namespace android_test {

namespace {

// The count includes the dot entries and the directory's own descriptor, so only the difference
// between two calls means anything. It gives 0 when the directory cannot be opened.
int open_fd_count() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d)) n++;
    closedir(d);
  }
  return n;
}

// What the fake device saw; imported descriptors are owned (and closed) here.
struct fake_calls {
  // -2 means the import was never called. It has to differ from -1, which is a real argument
  // meaning already signalled.
  int semaphore_fd = -2, fence_fd = -2;
  // A test sets these to make the matching import fail.
  VkResult semaphore_result = VK_SUCCESS, fence_result = VK_SUCCESS;
  int semaphores_created = 0, submits = 0;
  uint32_t submit_waits = 0;
  uint64_t wait_stage = 0;
  int allocations = 0, binds = 0, frees = 0;
  // Stays -1 until an import, which tells free_memory that there is nothing to close.
  int imported_memory_fd = -1;
  VkDeviceSize allocation_size = 0;
  uint32_t memory_type = ~0u;
  // Memory types 1 and 2, reported for any open descriptor. Tests change it to control the overlap
  // with the image's own types.
  uint32_t fd_memory_types = 0x6;
  VkFormat format_queried = VK_FORMAT_UNDEFINED;
};
// The fakes are plain functions with no user pointer, so they reach the running test's record
// through this global. SetUp points it at the fixture's member, and resetting that member by
// assignment keeps it valid.
fake_calls *calls;

// Follows Vulkan's ownership rule: a successful import takes the descriptor, here by closing it at
// once, and a failed one leaves it with the caller. The recorded number is afterwards good only
// for comparison.
VKAPI_ATTR VkResult VKAPI_CALL import_semaphore(VkDevice, const VkImportSemaphoreFdInfoKHR *info) {
  EXPECT_EQ(info->flags, (VkSemaphoreImportFlags)VK_SEMAPHORE_IMPORT_TEMPORARY_BIT);
  EXPECT_EQ(info->handleType, VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT);
  calls->semaphore_fd = info->fd;
  if (calls->semaphore_result == VK_SUCCESS && info->fd >= 0) close(info->fd);
  return calls->semaphore_result;
}

// Same ownership rule as the semaphore import, so a descriptor that is still open after a failure
// must be closed by the code under test.
VKAPI_ATTR VkResult VKAPI_CALL import_fence(VkDevice, const VkImportFenceFdInfoKHR *info) {
  EXPECT_EQ(info->handleType, VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT);
  calls->fence_fd = info->fd;
  if (calls->fence_result == VK_SUCCESS && info->fd >= 0) close(info->fd);
  return calls->fence_result;
}

// Reads the first chained struct as the export info without looking at its type, so that struct
// has to come first. The returned handle is a dummy that is only compared and passed on.
VKAPI_ATTR VkResult VKAPI_CALL create_semaphore(VkDevice, const VkSemaphoreCreateInfo *info,
                                                const VkAllocationCallbacks *, VkSemaphore *out) {
  auto *exp = static_cast<const VkExportSemaphoreCreateInfo *>(info->pNext);
  EXPECT_TRUE(exp && exp->handleTypes == VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT);
  calls->semaphores_created++;
  *out = reinterpret_cast<VkSemaphore>(uintptr_t(0x5e));
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL queue_submit2(VkQueue, uint32_t count, const VkSubmitInfo2 *submits, VkFence fence) {
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(fence, VK_NULL_HANDLE);
  calls->submits++;
  calls->submit_waits = submits->waitSemaphoreInfoCount;
  // Looks at the last wait, so a submission must carry at least one. The code under test submits
  // nothing when there are no semaphores to wait for.
  calls->wait_stage = submits->pWaitSemaphoreInfos[submits->waitSemaphoreInfoCount - 1].stageMask;
  EXPECT_EQ(submits->signalSemaphoreInfoCount, 1u);
  EXPECT_EQ(submits->commandBufferInfoCount, 0u);
  return VK_SUCCESS;
}

// Makes a new sync file on each call. It belongs to the caller, so the tests close what they get
// back.
VKAPI_ATTR VkResult VKAPI_CALL get_semaphore_fd(VkDevice, const VkSemaphoreGetFdInfoKHR *, int *fd) {
  *fd = ombrel_sync_file_create();
  return VK_SUCCESS;
}

// Size 4096, alignment 256 and memory types 2 and 3. Against the default descriptor types 0x6,
// only type 2 is shared.
VKAPI_ATTR void VKAPI_CALL image_requirements(VkDevice, VkImage, VkMemoryRequirements *reqs) {
  *reqs = {4096, 256, 0xc};
}

VKAPI_ATTR VkResult VKAPI_CALL memory_fd_properties(VkDevice, VkExternalMemoryHandleTypeFlagBits type, int fd,
                                                    VkMemoryFdPropertiesKHR *props) {
  EXPECT_EQ(type, VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT);
  // Fails for a closed descriptor, so a query made with a stale one is caught.
  if (fcntl(fd, F_GETFD) < 0) return VK_ERROR_INVALID_EXTERNAL_HANDLE;
  props->memoryTypeBits = calls->fd_memory_types;
  return VK_SUCCESS;
}

// Expects the import struct first and the dedicated struct right behind it. The imported
// descriptor now belongs to the memory and stays open until free_memory closes it.
VKAPI_ATTR VkResult VKAPI_CALL allocate_memory(VkDevice, const VkMemoryAllocateInfo *info,
                                               const VkAllocationCallbacks *, VkDeviceMemory *out) {
  auto *import = static_cast<const VkImportMemoryFdInfoKHR *>(info->pNext);
  EXPECT_EQ(import->sType, VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR);
  auto *dedicated = static_cast<const VkMemoryDedicatedAllocateInfo *>(import->pNext);
  EXPECT_EQ(dedicated->sType, VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO);
  EXPECT_NE(dedicated->image, VK_NULL_HANDLE);
  calls->allocations++;
  calls->imported_memory_fd = import->fd;
  calls->allocation_size = info->allocationSize;
  calls->memory_type = info->memoryTypeIndex;
  *out = reinterpret_cast<VkDeviceMemory>(uintptr_t(0x3e3));
  return VK_SUCCESS;
}

// Closes the last imported descriptor, which stands for the memory's ownership of it. One record
// holds one descriptor, so a test can have only one live import at a time.
VKAPI_ATTR void VKAPI_CALL free_memory(VkDevice, VkDeviceMemory, const VkAllocationCallbacks *) {
  calls->frees++;
  if (calls->imported_memory_fd >= 0) close(calls->imported_memory_fd);
}

VKAPI_ATTR VkResult VKAPI_CALL bind_image_memory2(VkDevice, uint32_t count, const VkBindImageMemoryInfo *infos) {
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(infos->memoryOffset, 0u);
  calls->binds++;
  return VK_SUCCESS;
}

// Reports sampling only, so any other feature bit seen in a result was added by the code under
// test.
VKAPI_ATTR void VKAPI_CALL format_properties2(VkPhysicalDevice, VkFormat format, VkFormatProperties2 *props) {
  calls->format_queried = format;
  props->formatProperties.optimalTilingFeatures = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT;
}

// Replaces the device entry points that the Android code calls with the recording fakes. The test
// framework builds a new fixture for each test, so every test starts with a fresh record.
class Android : public RuntimeFixture {
protected:
  void SetUp() override {
    // The base has to run first, because the table entries below overwrite those of the device it
    // sets up.
    RuntimeFixture::SetUp();
    ombrel_gralloc_select("cros");
    calls = &seen;
    auto &d = device.dispatch_table;
    d.ImportSemaphoreFdKHR = import_semaphore;
    d.ImportFenceFdKHR = import_fence;
    d.CreateSemaphore = create_semaphore;
    d.QueueSubmit2 = queue_submit2;
    d.GetSemaphoreFdKHR = get_semaphore_fd;
    d.GetImageMemoryRequirements = image_requirements;
    d.GetMemoryFdPropertiesKHR = memory_fd_properties;
    d.AllocateMemory = allocate_memory;
    d.FreeMemory = free_memory;
    d.BindImageMemory2 = bind_image_memory2;
    pdev.dispatch_table.GetPhysicalDeviceFormatProperties2 = format_properties2;
  }
  VkDevice dev() { return vk_device_to_handle(&device); }
  // Dummy handles: the code only needs them to be non-null, and the fakes never look at them.
  VkSemaphore sem() { return reinterpret_cast<VkSemaphore>(uintptr_t(0x51)); }
  VkFence fence() { return reinterpret_cast<VkFence>(uintptr_t(0xf1)); }

  // A 64 by 32 single-level colour attachment. Later checks on sizes and usage derive from these
  // values, and tests alter single fields as they need.
  VkImageCreateInfo image_info(VkFormat format = VK_FORMAT_R8G8B8A8_UNORM) {
    VkImageCreateInfo info = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {64, 32, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    return info;
  }
  fake_calls seen;
};

// Covers who closes the descriptor for each mix of semaphore, fence and failure. Every case
// compares the descriptor count with the one taken at the start, so a leak or a missed close shows
// up.
TEST_F(Android, AcquireHandsTheSyncFileOverWithoutLeaks) {
  int before = open_fd_count();
  // Both objects: the semaphore owns the given descriptor, the fence a copy.
  int fd = ombrel_sync_file_create();
  ASSERT_EQ(vk_common_AcquireImageANDROID(dev(), VK_NULL_HANDLE, fd, sem(), fence()), VK_SUCCESS);
  EXPECT_EQ(seen.semaphore_fd, fd);
  EXPECT_GE(seen.fence_fd, 0);
  // Each import consumes its descriptor, so the two objects cannot share one.
  EXPECT_NE(seen.fence_fd, fd);
  EXPECT_EQ(open_fd_count(), before);

  // Nothing to wait for: both import -1, as signalled.
  seen = {};
  ASSERT_EQ(vk_common_AcquireImageANDROID(dev(), VK_NULL_HANDLE, -1, sem(), fence()), VK_SUCCESS);
  EXPECT_EQ(seen.semaphore_fd, -1);
  EXPECT_EQ(seen.fence_fd, -1);

  // Neither object: the descriptor is closed.
  seen = {};
  fd = ombrel_sync_file_create();
  ASSERT_EQ(vk_common_AcquireImageANDROID(dev(), VK_NULL_HANDLE, fd, VK_NULL_HANDLE, VK_NULL_HANDLE), VK_SUCCESS);
  // Still the initial -2, so the import was not called at all rather than called with -1.
  EXPECT_EQ(seen.semaphore_fd, -2);
  EXPECT_EQ(open_fd_count(), before);

  // Only a fence: it gets the descriptor itself.
  fd = ombrel_sync_file_create();
  ASSERT_EQ(vk_common_AcquireImageANDROID(dev(), VK_NULL_HANDLE, fd, VK_NULL_HANDLE, fence()), VK_SUCCESS);
  EXPECT_EQ(seen.fence_fd, fd);
  EXPECT_EQ(open_fd_count(), before);

  // A failed semaphore import skips the fence and closes both descriptors.
  seen = {};
  // A failing fake leaves its descriptor open, so the count below balances only if the acquire
  // call closes both the original and the copy.
  seen.semaphore_result = VK_ERROR_INVALID_EXTERNAL_HANDLE;
  fd = ombrel_sync_file_create();
  EXPECT_EQ(vk_common_AcquireImageANDROID(dev(), VK_NULL_HANDLE, fd, sem(), fence()),
            VK_ERROR_INVALID_EXTERNAL_HANDLE);
  EXPECT_EQ(seen.fence_fd, -2);
  EXPECT_EQ(open_fd_count(), before);

  // A failed fence import closes the fence's copy only.
  seen = {};
  // By this point the semaphore has consumed the original, and only the fence's copy is left to
  // close.
  seen.fence_result = VK_ERROR_OUT_OF_HOST_MEMORY;
  fd = ombrel_sync_file_create();
  EXPECT_EQ(vk_common_AcquireImageANDROID(dev(), VK_NULL_HANDLE, fd, sem(), fence()), VK_ERROR_OUT_OF_HOST_MEMORY);
  EXPECT_EQ(open_fd_count(), before);
}

// Checks that a release turns its wait semaphores into one submission and one sync file, and that
// the signalling semaphore is created once per queue.
TEST_F(Android, ReleaseSignalsThroughOneSubmission) {
  vk_queue q = {};
  vk_object_base_init(&device, &q.base, VK_OBJECT_TYPE_QUEUE);
  VkQueue queue = vk_queue_to_handle(&q);
  // An arbitrary start value, so the -1 below must have been written by the call.
  int fd = 123;
  ASSERT_EQ(vk_common_QueueSignalReleaseImageANDROID(queue, 0, nullptr, VK_NULL_HANDLE, &fd), VK_SUCCESS);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(seen.submits, 0);
  EXPECT_EQ(seen.semaphores_created, 0);

  int before = open_fd_count();
  VkSemaphore waits[9];
  for (int i = 0; i < 9; i++) waits[i] = reinterpret_cast<VkSemaphore>(uintptr_t(0x100 + i));
  ASSERT_EQ(vk_common_QueueSignalReleaseImageANDROID(queue, 2, waits, VK_NULL_HANDLE, &fd), VK_SUCCESS);
  EXPECT_EQ(seen.semaphores_created, 1);
  // The first release with waits creates the semaphore and keeps it on the queue, which is why the
  // second one leaves the creation count at 1.
  EXPECT_NE(q.release_semaphore, VK_NULL_HANDLE);
  EXPECT_EQ(seen.submit_waits, 2u);
  EXPECT_EQ(seen.wait_stage, (uint64_t)VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT);
  ASSERT_GE(fd, 0);
  // The returned sync file belongs to the test; leaving it open would upset the descriptor count
  // at the end.
  close(fd);
  // Nine waits go through the heap, which is freed; the semaphore is reused.
  int live = alloc.live;
  ASSERT_EQ(vk_common_QueueSignalReleaseImageANDROID(queue, 9, waits, VK_NULL_HANDLE, &fd), VK_SUCCESS);
  // The number of live allocations is back where it was, so the temporary wait array was released.
  EXPECT_EQ(alloc.live, live);
  EXPECT_EQ(seen.submit_waits, 9u);
  EXPECT_EQ(seen.semaphores_created, 1);
  close(fd);
  EXPECT_EQ(open_fd_count(), before);
  vk_object_base_finish(&q.base);
}

// Runs the same table through the older query with one combined value and the newer one with
// separate consumer and producer values.
TEST_F(Android, GrallocUsageOfSwapchainImages) {
  // Sampling gives 0x100 and colour attachment 0x200; transfers in both directions give the two
  // together, 0x300. No usage, or depth-stencil alone, is refused.
  struct {
    VkImageUsageFlags usage;
    VkResult result;
    int gralloc;
  } const cases[] = {
      {0, VK_ERROR_FORMAT_NOT_SUPPORTED, 0},
      {VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, VK_ERROR_FORMAT_NOT_SUPPORTED, 0},
      {VK_IMAGE_USAGE_SAMPLED_BIT, VK_SUCCESS, 0x100},
      {VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, VK_SUCCESS, 0x200},
      {VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, VK_SUCCESS, 0x300},
  };
  for (const auto &c : cases) {
    int usage = -1;
    EXPECT_EQ(vk_common_GetSwapchainGrallocUsageANDROID(dev(), VK_FORMAT_R8G8B8A8_UNORM, c.usage, &usage), c.result);
    if (c.result == VK_SUCCESS) {
      EXPECT_EQ(usage, c.gralloc) << c.usage;
    }
    // Bit 0 is in none of the expected values, so an output the call failed to write would break
    // the comparison.
    uint64_t consumer = 1, producer = 1;
    EXPECT_EQ(vk_common_GetSwapchainGrallocUsage2ANDROID(dev(), VK_FORMAT_R8G8B8A8_UNORM, c.usage, 0, &consumer,
                                                         &producer),
              c.result);
    if (c.result == VK_SUCCESS) {
      // Only the union is compared, which leaves the split between consumer and producer open.
      EXPECT_EQ(consumer | producer, (uint64_t)c.gralloc);
    }
  }
  uint64_t consumer, producer;
  ASSERT_EQ(vk_common_GetSwapchainGrallocUsage2ANDROID(dev(), VK_FORMAT_R8G8B8A8_UNORM,
                                                       VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                                                       VK_SWAPCHAIN_IMAGE_USAGE_SHARED_BIT_ANDROID, &consumer,
                                                       &producer),
            VK_SUCCESS);
  // Shared use adds the front buffer bits on the producer side, on top of the colour attachment's
  // 0x200.
  EXPECT_EQ(producer, 0x200u | vk_android_get_front_buffer_usage());
  // Were this zero, the check above would pass without showing that anything was added.
  EXPECT_NE(vk_android_get_front_buffer_usage(), 0u);
}

// Checks that gralloc's plane order is turned into Vulkan's, and that an undersized array or bad
// plane offsets are refused.
TEST_F(Android, WindowBufferLayouts) {
  // Left uninitialised together with the planes, so every value checked below must come from the
  // call.
  VkImageDrmFormatModifierExplicitCreateInfoEXT mod;
  VkSubresourceLayout planes[4];
  ombrel_gralloc_handle *yv12 = ombrel_gralloc_handle_create(64, 32, HAL_PIXEL_FORMAT_YV12, OMBREL_LAYOUT_NORMAL);
  VkNativeBufferANDROID anb = {VK_STRUCTURE_TYPE_NATIVE_BUFFER_ANDROID, nullptr, yv12, yv12->pixel_stride,
                               HAL_PIXEL_FORMAT_YV12};
  VkImageCreateInfo info = image_info(VK_FORMAT_G8_B8_R8_3PLANE_420_UNORM);
  info.pNext = &anb;
  ASSERT_EQ(vk_android_get_anb_layout(&info, &mod, planes, 4), VK_SUCCESS);
  ASSERT_EQ(mod.drmFormatModifierPlaneCount, 3u);
  EXPECT_EQ(mod.pPlaneLayouts, planes);
  // Gralloc gives Y, Cr, Cb; Vulkan wants Y, Cb, Cr: planes 0, 2, 1.
  EXPECT_EQ(planes[0].offset, 0u);
  // Luma takes 64 * 32 = 2048 bytes and each chroma plane 32 * 16 = 512. Cr comes first at 2048,
  // so Cb starts at 2560.
  EXPECT_EQ(planes[1].offset, 64u * 32 + 32 * 16);
  EXPECT_EQ(planes[2].offset, 64u * 32);
  EXPECT_EQ(planes[1].rowPitch, 32u);
  EXPECT_EQ(planes[0].arrayPitch, 0u);
  // The format has three planes, so the fourth entry must have been cleared by the call.
  EXPECT_EQ(planes[3].offset, 0u);
  // Too few planes for the caller.
  EXPECT_EQ(vk_android_get_anb_layout(&info, &mod, planes, 2), VK_ERROR_INVALID_EXTERNAL_HANDLE);
  // Closing releases the handle's descriptors and deleting frees its memory, so both calls are
  // needed, in this order.
  native_handle_close(&yv12->base);
  native_handle_delete(&yv12->base);

  ombrel_gralloc_handle *bad =
      ombrel_gralloc_handle_create(64, 32, HAL_PIXEL_FORMAT_YCBCR_420_888, OMBREL_LAYOUT_BAD_PLANE_OFFSET);
  // The image info still chains this struct, so changing it here is enough to switch to the other
  // buffer.
  anb.handle = bad;
  anb.format = HAL_PIXEL_FORMAT_YCBCR_420_888;
  EXPECT_EQ(vk_android_get_anb_layout(&info, &mod, planes, 4), VK_ERROR_INVALID_EXTERNAL_HANDLE);
  native_handle_close(&bad->base);
  native_handle_delete(&bad->base);
}

// Follows an import from the window buffer to bound memory owned by the image, then an import that
// finds no usable memory type.
TEST_F(Android, ImportWindowBufferMemory) {
  int before = open_fd_count();
  ombrel_gralloc_handle *h = ombrel_gralloc_handle_create(64, 32, HAL_PIXEL_FORMAT_RGBA_8888, OMBREL_LAYOUT_NORMAL);
  VkNativeBufferANDROID anb = {VK_STRUCTURE_TYPE_NATIVE_BUFFER_ANDROID, nullptr, h, h->pixel_stride,
                               HAL_PIXEL_FORMAT_RGBA_8888};
  VkImageCreateInfo info = image_info();
  info.pNext = &anb;
  auto *image = static_cast<vk_image *>(vk_image_create(&device, &info, nullptr, sizeof(vk_image)));
  // Creation notes the kind of buffer from the chained struct, before any memory is imported.
  EXPECT_EQ(image->android_buffer_type, (uint32_t)VK_ANDROID_BUFFER_NATIVE);
  ASSERT_EQ(vk_android_import_anb(&device, &info, nullptr, image), VK_SUCCESS);
  // The size comes from the image's requirements; the pixels alone would take 64 * 32 * 4 = 8192
  // bytes.
  EXPECT_EQ(seen.allocation_size, 4096u);
  EXPECT_EQ(seen.memory_type, 2u); // lowest of 0xc & 0x6
  // The memory takes ownership of what it imports, so it gets a duplicate and the window buffer's
  // handle keeps its own descriptor.
  EXPECT_NE(seen.imported_memory_fd, h->fd);
  EXPECT_EQ(seen.binds, 1);
  // Owned memory is what makes destroying the image free it, as the count after the destruction
  // shows.
  EXPECT_NE(image->owned_memory, VK_NULL_HANDLE);
  vk_image_destroy(&device, nullptr, image);
  EXPECT_EQ(seen.frees, 1);

  // No common memory type: nothing is duplicated or allocated.
  seen = {};
  // Type 0 only, which shares nothing with the image's 0xc.
  seen.fd_memory_types = 0x1;
  image = static_cast<vk_image *>(vk_image_create(&device, &info, nullptr, sizeof(vk_image)));
  EXPECT_EQ(vk_android_import_anb(&device, &info, nullptr, image), VK_ERROR_INVALID_EXTERNAL_HANDLE);
  EXPECT_EQ(seen.allocations, 0);
  vk_image_destroy(&device, nullptr, image);
  native_handle_close(&h->base);
  native_handle_delete(&h->base);
  EXPECT_EQ(open_fd_count(), before);
}

// Allocates buffers with and without a dedicated image, and checks the description that each one
// gets.
TEST_F(Android, HardwareBufferAllocation) {
  VkMemoryAllocateInfo info = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, 256, 0};
  AHardwareBuffer *blob = vk_alloc_ahardware_buffer(&info);
  ASSERT_NE(blob, nullptr);
  AHardwareBuffer_Desc desc;
  AHardwareBuffer_describe(blob, &desc);
  EXPECT_EQ(desc.format, (uint32_t)AHARDWAREBUFFER_FORMAT_BLOB);
  // A plain allocation has no image, so its byte size becomes the width of a one-row blob.
  EXPECT_EQ(desc.width, 256u);
  EXPECT_EQ(desc.height, 1u);
  EXPECT_EQ(desc.layers, 1u);
  EXPECT_EQ(desc.usage, 0x1000033u);
  AHardwareBuffer_release(blob);

  // Dedicated to a mutable-format colour image with compression disabled.
  VkImageCompressionControlEXT cc = {VK_STRUCTURE_TYPE_IMAGE_COMPRESSION_CONTROL_EXT, nullptr,
                                     VK_IMAGE_COMPRESSION_DISABLED_EXT};
  VkImageCreateInfo ii = image_info();
  ii.pNext = &cc;
  ii.flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
  ii.arrayLayers = 2;
  auto *image = static_cast<vk_image *>(vk_image_create(&device, &ii, nullptr, sizeof(vk_image)));
  VkMemoryDedicatedAllocateInfo dedicated = {VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO, nullptr,
                                             vk_image_to_handle(image), VK_NULL_HANDLE};
  // With a dedicated image, the dimensions and format come from the image, and the 256-byte size
  // no longer shapes the buffer.
  info.pNext = &dedicated;
  AHardwareBuffer *ahb = vk_alloc_ahardware_buffer(&info);
  ASSERT_NE(ahb, nullptr);
  AHardwareBuffer_describe(ahb, &desc);
  EXPECT_EQ(desc.format, (uint32_t)AHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM);
  EXPECT_EQ(desc.width, 64u);
  EXPECT_EQ(desc.height, 32u);
  EXPECT_EQ(desc.layers, 2u);
  // The image asks for colour attachment only, which accounts for the framebuffer bit; the CPU
  // write bit comes on top of it.
  EXPECT_EQ(desc.usage, (uint64_t)(AHARDWAREBUFFER_USAGE_GPU_FRAMEBUFFER | AHARDWAREBUFFER_USAGE_CPU_WRITE_RARELY));
  AHardwareBuffer_release(ahb);
  vk_image_destroy(&device, nullptr, image);

  // Transfer use has no bit of its own here and maps to sampling. The next check shows that image
  // flags contribute too, with cube compatibility adding the cube map bit.
  EXPECT_EQ(vk_image_usage_to_ahb_usage(0, VK_IMAGE_USAGE_TRANSFER_SRC_BIT),
            (uint64_t)AHARDWAREBUFFER_USAGE_GPU_SAMPLED_IMAGE);
  EXPECT_EQ(vk_image_usage_to_ahb_usage(VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT, VK_IMAGE_USAGE_STORAGE_BIT),
            (uint64_t)(AHARDWAREBUFFER_USAGE_GPU_CUBE_MAP | AHARDWAREBUFFER_USAGE_GPU_DATA_BUFFER));
}

// Queries an RGB buffer, a YUV buffer and two buffers without format properties. The output
// structs are reused between the queries, so the order of the steps matters.
TEST_F(Android, HardwareBufferProperties) {
  AHardwareBuffer_Desc desc = {16, 16, 1, AHARDWAREBUFFER_FORMAT_R8G8B8X8_UNORM,
                               AHARDWAREBUFFER_USAGE_GPU_SAMPLED_IMAGE, 0, 0, 0};
  AHardwareBuffer *ahb;
  ASSERT_EQ(AHardwareBuffer_allocate(&desc, &ahb), 0);
  VkAndroidHardwareBufferFormatPropertiesANDROID fp = {
      VK_STRUCTURE_TYPE_ANDROID_HARDWARE_BUFFER_FORMAT_PROPERTIES_ANDROID};
  VkAndroidHardwareBufferPropertiesANDROID props = {VK_STRUCTURE_TYPE_ANDROID_HARDWARE_BUFFER_PROPERTIES_ANDROID,
                                                    &fp};
  ASSERT_EQ(vk_common_GetAndroidHardwareBufferPropertiesANDROID(dev(), ahb, &props), VK_SUCCESS);
  EXPECT_EQ(fp.format, VK_FORMAT_R8G8B8A8_UNORM);
  // The external format is the Vulkan format's own number.
  EXPECT_EQ(fp.externalFormat, (uint64_t)VK_FORMAT_R8G8B8A8_UNORM);
  // The fake reports sampling alone, so the midpoint chroma bit was added by the query.
  EXPECT_EQ(fp.formatFeatures,
            (VkFormatFeatureFlags)(VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_MIDPOINT_CHROMA_SAMPLES_BIT));
  // Sixteen rows of 16 four-byte pixels, 1024 bytes. The memory types below are the fake's answer
  // for the buffer's descriptor.
  EXPECT_EQ(props.allocationSize, 16u * 4 * 16);
  EXPECT_EQ(props.memoryTypeBits, 0x6u);
  AHardwareBuffer_release(ahb);

  // A YUV buffer gets its external format and colour from gralloc.
  desc.format = AHARDWAREBUFFER_FORMAT_Y8Cb8Cr8_420;
  ASSERT_EQ(AHardwareBuffer_allocate(&desc, &ahb), 0);
  VkAndroidHardwareBufferFormatResolvePropertiesANDROID resolve = {
      VK_STRUCTURE_TYPE_ANDROID_HARDWARE_BUFFER_FORMAT_RESOLVE_PROPERTIES_ANDROID};
  // Chained behind the format properties, so the query has to walk past them to fill it in.
  fp.pNext = &resolve;
  ASSERT_EQ(vk_common_GetAndroidHardwareBufferPropertiesANDROID(dev(), ahb, &props), VK_SUCCESS);
  // No plain Vulkan format is offered for YUV, and callers must use the external format. The
  // features are still looked up with the concrete two-plane format.
  EXPECT_EQ(fp.format, VK_FORMAT_UNDEFINED);
  EXPECT_EQ(fp.externalFormat, (uint64_t)VK_FORMAT_G8_B8R8_2PLANE_420_UNORM);
  EXPECT_EQ(calls->format_queried, VK_FORMAT_G8_B8R8_2PLANE_420_UNORM);
  EXPECT_EQ(fp.suggestedYcbcrModel, VK_SAMPLER_YCBCR_MODEL_CONVERSION_YCBCR_709);
  EXPECT_EQ(fp.suggestedYcbcrRange, VK_SAMPLER_YCBCR_RANGE_ITU_NARROW);
  EXPECT_EQ(fp.suggestedXChromaOffset, VK_CHROMA_LOCATION_COSITED_EVEN);
  EXPECT_EQ(fp.suggestedYChromaOffset, VK_CHROMA_LOCATION_MIDPOINT);
  // The colour attachment format stays undefined until the extension is enabled, and the same
  // query is repeated afterwards to show the difference.
  EXPECT_EQ(resolve.colorAttachmentFormat, VK_FORMAT_UNDEFINED);
  device.enabled_extensions.ANDROID_external_format_resolve = true;
  ASSERT_EQ(vk_common_GetAndroidHardwareBufferPropertiesANDROID(dev(), ahb, &props), VK_SUCCESS);
  EXPECT_EQ(resolve.colorAttachmentFormat, VK_FORMAT_R16G16B16A16_UNORM);
  // The fake never reports this bit, so enabling format resolve is what adds it.
  EXPECT_TRUE(fp.formatFeatures & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT);
  AHardwareBuffer_release(ahb);

  // Two layers, or CPU-only usage: no format properties, but size and types.
  for (auto [layers, usage] : {std::pair<uint32_t, uint64_t>{2, AHARDWAREBUFFER_USAGE_GPU_SAMPLED_IMAGE},
                               std::pair<uint32_t, uint64_t>{1, AHARDWAREBUFFER_USAGE_CPU_READ_OFTEN}}) {
    AHardwareBuffer_Desc d2 = {16, 16, layers, AHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM, usage, 0, 0, 0};
    ASSERT_EQ(AHardwareBuffer_allocate(&d2, &ahb), 0);
    // The same buffer is asked about twice: with the format struct chained the query fails,
    // without it the query succeeds.
    props.pNext = &fp;
    EXPECT_EQ(vk_common_GetAndroidHardwareBufferPropertiesANDROID(dev(), ahb, &props),
              VK_ERROR_INVALID_EXTERNAL_HANDLE);
    props.pNext = nullptr;
    // Cleared so that a size left from an earlier query cannot satisfy the check.
    props.allocationSize = 0;
    EXPECT_EQ(vk_common_GetAndroidHardwareBufferPropertiesANDROID(dev(), ahb, &props), VK_SUCCESS);
    EXPECT_EQ(props.allocationSize, 16u * 4 * 16 * layers);
    AHardwareBuffer_release(ahb);
  }
  // An absolute count, not a difference, so it also needs earlier tests in the process to have
  // released their buffers.
  EXPECT_EQ(ombrel_ahb_live_count(), 0);
}

// Checks which image and buffer properties are reported for hardware buffers, what gets logged on
// refusal, and how external-format attachments are recognised.
TEST_F(Android, HardwareBufferImageAndBufferProperties) {
  VkPhysicalDeviceImageFormatInfo2 info = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2};
  info.format = VK_FORMAT_R8G8B8A8_UNORM;
  info.type = VK_IMAGE_TYPE_2D;
  info.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
  VkAndroidHardwareBufferUsageANDROID usage = {VK_STRUCTURE_TYPE_ANDROID_HARDWARE_BUFFER_USAGE_ANDROID};
  VkExternalImageFormatProperties ext = {VK_STRUCTURE_TYPE_EXTERNAL_IMAGE_FORMAT_PROPERTIES, &usage};
  VkImageFormatProperties2 props = {VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2, &ext};
  VkImageUsageFlags2CreateInfoKHR usage2 = {VK_STRUCTURE_TYPE_IMAGE_USAGE_FLAGS_2_CREATE_INFO_KHR, nullptr,
                                            VK_IMAGE_USAGE_STORAGE_BIT};
  info.pNext = &usage2;
  ASSERT_EQ(vk_android_get_ahb_image_properties(&pdev, &info, &props), VK_SUCCESS);
  EXPECT_EQ(ext.externalMemoryProperties.externalMemoryFeatures, 7u);
  EXPECT_EQ(ext.externalMemoryProperties.compatibleHandleTypes, 0x400u);
  // The chained usage replaces the one in the main struct: storage shows up here, while sampling
  // is absent.
  EXPECT_EQ(usage.androidHardwareBufferUsage, (uint64_t)AHARDWAREBUFFER_USAGE_GPU_DATA_BUFFER);

  messages.clear();
  info.type = VK_IMAGE_TYPE_3D;
  EXPECT_EQ(vk_android_get_ahb_image_properties(&pdev, &info, &props), VK_ERROR_FORMAT_NOT_SUPPORTED);
  // The valid type is restored, so the next refusal is caused by the format alone.
  info.type = VK_IMAGE_TYPE_2D;
  info.format = VK_FORMAT_BC1_RGB_UNORM_BLOCK;
  EXPECT_EQ(vk_android_get_ahb_image_properties(&pdev, &info, &props), VK_ERROR_FORMAT_NOT_SUPPORTED);
  // One message per refused query, in call order.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_NE(messages[0].text.find("type (2) unsupported for AHB"), std::string::npos) << messages[0].text;
  // The message prints the main struct's usage, sampling as 0x4, and not the chained storage
  // usage.
  EXPECT_NE(messages[1].text.find("format (131) flags (0x0) usage (0x4) unsupported for AHB"), std::string::npos)
      << messages[1].text;

  VkExternalBufferProperties bp = {VK_STRUCTURE_TYPE_EXTERNAL_BUFFER_PROPERTIES};
  vk_android_get_ahb_buffer_properties(&pdev, nullptr, &bp);
  // Images report 7 above and buffers 6, so the lowest bit is set for images only.
  EXPECT_EQ(bp.externalMemoryProperties.externalMemoryFeatures, 6u);
  EXPECT_EQ(bp.externalMemoryProperties.exportFromImportedHandleTypes, 0x400u);

  VkExternalFormatANDROID ef = {VK_STRUCTURE_TYPE_EXTERNAL_FORMAT_ANDROID};
  VkAttachmentDescription2 att = {VK_STRUCTURE_TYPE_ATTACHMENT_DESCRIPTION_2, &ef};
  EXPECT_TRUE(vk_android_rp_attachment_has_external_format(&att));
  // The external format struct stays chained, so a defined attachment format is by itself enough
  // to turn the answer to false.
  att.format = VK_FORMAT_R8G8B8A8_UNORM;
  EXPECT_FALSE(vk_android_rp_attachment_has_external_format(&att));
}

// Deferred creation happens after the caller has returned, so the image needs a deep copy of the
// create info and the chained structs it will use later.
TEST_F(Android, DeferredImageKeepsItsCreateInfo) {
  VkFormat views[2] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SRGB};
  VkImageFormatListCreateInfo list = {VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO, nullptr, 2, views};
  VkImageCompressionFixedRateFlagsEXT rates[1] = {VK_IMAGE_COMPRESSION_FIXED_RATE_2BPC_BIT_EXT};
  VkImageCompressionControlEXT cc = {VK_STRUCTURE_TYPE_IMAGE_COMPRESSION_CONTROL_EXT, &list,
                                     VK_IMAGE_COMPRESSION_FIXED_RATE_EXPLICIT_EXT, 1, rates};
  VkExternalMemoryImageCreateInfo ext = {VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO, &cc,
                                         VK_EXTERNAL_MEMORY_HANDLE_TYPE_ANDROID_HARDWARE_BUFFER_BIT_ANDROID};
  uint32_t families[2] = {0, 1};
  VkImageCreateInfo info = image_info();
  info.pNext = &ext;
  info.sharingMode = VK_SHARING_MODE_CONCURRENT;
  info.queueFamilyIndexCount = 2;
  info.pQueueFamilyIndices = families;
  auto *image = static_cast<vk_image *>(vk_image_create(&device, &info, nullptr, sizeof(vk_image)));
  ASSERT_EQ(vk_android_init_deferred_image(&device, image, &info, nullptr), VK_SUCCESS);
  // The caller's arrays may go; the copy keeps its own.
  views[0] = VK_FORMAT_UNDEFINED;
  // Changes every array the create info pointed at, so a copy that still shared one would show the
  // new values below.
  families[1] = 9;
  rates[0] = 0;
  const VkImageCreateInfo *copy = image->deferred_create_info;
  ASSERT_NE(copy, nullptr);
  // The caller left the default tiling. Both the copy and the image switch to modifier tiling, so
  // the two stay in agreement.
  EXPECT_EQ(copy->tiling, VK_IMAGE_TILING_DRM_FORMAT_MODIFIER_EXT);
  EXPECT_EQ(image->tiling, (uint32_t)VK_IMAGE_TILING_DRM_FORMAT_MODIFIER_EXT);
  EXPECT_EQ(copy->pQueueFamilyIndices[1], 1u);
  // The copy has its own chain order, with the format list before the compression control,
  // although the caller chained them the other way round.
  auto *l = static_cast<const VkImageFormatListCreateInfo *>(copy->pNext);
  ASSERT_EQ(l->sType, VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO);
  EXPECT_EQ(l->pViewFormats[0], VK_FORMAT_R8G8B8A8_UNORM);
  auto *c = static_cast<const VkImageCompressionControlEXT *>(l->pNext);
  ASSERT_EQ(c->sType, VK_STRUCTURE_TYPE_IMAGE_COMPRESSION_CONTROL_EXT);
  EXPECT_EQ(c->pFixedRateFlags[0], (VkImageCompressionFixedRateFlagsEXT)VK_IMAGE_COMPRESSION_FIXED_RATE_2BPC_BIT_EXT);
  // The chain ends here, so the external memory struct that headed the caller's chain is not
  // carried over.
  EXPECT_EQ(c->pNext, nullptr);
  vk_image_destroy(&device, nullptr, image);

  // A mutable image without a list lists its own format.
  info = image_info();
  info.flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
  image = static_cast<vk_image *>(vk_image_create(&device, &info, nullptr, sizeof(vk_image)));
  ASSERT_EQ(vk_android_init_deferred_image(&device, image, &info, nullptr), VK_SUCCESS);
  l = static_cast<const VkImageFormatListCreateInfo *>(image->deferred_create_info->pNext);
  // The caller chained nothing this time, so the list was made up from the image's own format.
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->viewFormatCount, 1u);
  EXPECT_EQ(l->pViewFormats[0], VK_FORMAT_R8G8B8A8_UNORM);
  vk_image_destroy(&device, nullptr, image);
}

// Counts live buffers to show that memory, importer and caller each hold a reference of their own,
// both for a buffer that the allocation makes and for an imported one.
TEST_F(Android, DeviceMemoryHoldsItsHardwareBuffer) {
  int before = ombrel_ahb_live_count();
  VkExportMemoryAllocateInfo exp = {VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO, nullptr,
                                    VK_EXTERNAL_MEMORY_HANDLE_TYPE_ANDROID_HARDWARE_BUFFER_BIT_ANDROID};
  VkMemoryAllocateInfo info = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &exp, 4096, 0};
  auto *mem = static_cast<vk_device_memory *>(vk_device_memory_create(&device, &info, nullptr, sizeof(vk_device_memory)));
  ASSERT_NE(mem, nullptr);
  ASSERT_NE(mem->hardware_buffer, nullptr);
  // The export request with nothing to import makes the allocation create a buffer itself.
  EXPECT_EQ(ombrel_ahb_live_count(), before + 1);
  VkMemoryGetAndroidHardwareBufferInfoANDROID get = {VK_STRUCTURE_TYPE_MEMORY_GET_ANDROID_HARDWARE_BUFFER_INFO_ANDROID,
                                                     nullptr, vk_device_memory_to_handle(mem)};
  AHardwareBuffer *out = nullptr;
  // Adds a reference for the caller, which the test has to release separately from destroying the
  // memory.
  ASSERT_EQ(vk_common_GetMemoryAndroidHardwareBufferANDROID(dev(), &get, &out), VK_SUCCESS);
  vk_device_memory_destroy(&device, nullptr, mem);
  // The caller's reference keeps the buffer alive.
  EXPECT_EQ(ombrel_ahb_live_count(), before + 1);
  AHardwareBuffer_release(out);
  EXPECT_EQ(ombrel_ahb_live_count(), before);

  // An import takes its own reference and gives it back at destruction.
  AHardwareBuffer_Desc desc = {16, 16, 1, AHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM,
                               AHARDWAREBUFFER_USAGE_GPU_SAMPLED_IMAGE, 0, 0, 0};
  AHardwareBuffer *ahb;
  ASSERT_EQ(AHardwareBuffer_allocate(&desc, &ahb), 0);
  // The export struct is still chained behind the import. The import wins: the memory holds the
  // given buffer, and no second one appears in the count.
  VkImportAndroidHardwareBufferInfoANDROID import = {VK_STRUCTURE_TYPE_IMPORT_ANDROID_HARDWARE_BUFFER_INFO_ANDROID,
                                                     &exp, ahb};
  info.pNext = &import;
  mem = static_cast<vk_device_memory *>(vk_device_memory_create(&device, &info, nullptr, sizeof(vk_device_memory)));
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(mem->hardware_buffer, ahb);
  // Drops the test's own reference first, so the buffer survives only through the one held by the
  // memory.
  AHardwareBuffer_release(ahb);
  EXPECT_EQ(ombrel_ahb_live_count(), before + 1);
  vk_device_memory_destroy(&device, nullptr, mem);
  EXPECT_EQ(ombrel_ahb_live_count(), before);
}

// Plain conversions that need no device, hence no fixture.
TEST(AndroidFormats, MappingBothWays) {
  EXPECT_EQ(vk_image_format_to_ahb_format(VK_FORMAT_A2B10G10R10_UNORM_PACK32), 43u);
  EXPECT_EQ(vk_image_format_to_ahb_format(VK_FORMAT_D24_UNORM_S8_UINT), 50u);
  // 0 means there is no matching buffer format, as for sRGB here.
  EXPECT_EQ(vk_image_format_to_ahb_format(VK_FORMAT_R8G8B8A8_SRGB), 0u);
  EXPECT_EQ(vk_ahb_format_to_image_format(2), VK_FORMAT_R8G8B8A8_UNORM);
  // Two different buffer formats lead to the same Vulkan format, so converting there and back need
  // not return the starting value.
  EXPECT_EQ(vk_ahb_format_to_image_format(0x20203859), VK_FORMAT_R8_UNORM);
  EXPECT_EQ(vk_ahb_format_to_image_format(56), VK_FORMAT_R8_UNORM);
  // Formats without a single Vulkan equivalent come back as undefined, which callers must check
  // for.
  EXPECT_EQ(vk_ahb_format_to_image_format(0x23), VK_FORMAT_UNDEFINED);
}

} // namespace

} // namespace android_test
