// The reachable window-system commands and the entry tables that carry them.
#include <gtest/gtest.h>

#include <vulkan/vk_icd.h>

#include <cstdlib>

#include "vulkan/runtime/vk_instance.h"
#include "vulkan/wsi/wsi_entrypoints.h"

namespace wsi_test {

namespace {

// Counts what goes through one set of callbacks: live is allocations minus frees, so a return to 0
// after a destroy shows that the free reached the allocator that made the object. While fail is
// set, allocations return null.
struct counted {
  int live = 0;
  bool fail = false;
};

// The returned structure keeps the pointer c, so the counter must outlive every use of the
// callbacks.
VkAllocationCallbacks callbacks(counted *c) {
  VkAllocationCallbacks a = {};
  a.pUserData = c;
  a.pfnAllocation = [](void *u, size_t size, size_t, VkSystemAllocationScope scope) -> void * {
    auto *self = static_cast<counted *>(u);
    // Any scope other than object scope fails the test, though the allocation still goes ahead.
    EXPECT_EQ(scope, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    if (self->fail) return nullptr;
    self->live++;
    return malloc(size);
  };
  a.pfnFree = [](void *u, void *p) {
    // A null pointer is not counted, as it matches no allocation and would push live too low.
    if (!p) return;
    static_cast<counted *>(u)->live--;
    free(p);
  };
  return a;
}

// The instance is zeroed apart from its allocator, so the commands under test can rely on nothing
// else in it.
TEST(Wsi, HeadlessSurfaceUsesTheGivenOrTheInstanceAllocator) {
  counted inst_count, app_count;
  vk_instance instance = {};
  instance.alloc = callbacks(&inst_count);
  VkInstance handle = vk_instance_to_handle(&instance);
  VkHeadlessSurfaceCreateInfoEXT info = {VK_STRUCTURE_TYPE_HEADLESS_SURFACE_CREATE_INFO_EXT};

  VkSurfaceKHR surface = VK_NULL_HANDLE;
  ASSERT_EQ(wsi_CreateHeadlessSurfaceEXT(handle, &info, nullptr, &surface), VK_SUCCESS);
  // The handle is read as a pointer to the loader's surface structure, whose first part names the
  // platform.
  EXPECT_EQ(reinterpret_cast<VkIcdSurfaceBase *>(surface)->platform, VK_ICD_WSI_PLATFORM_HEADLESS);
  EXPECT_EQ(VK_ICD_WSI_PLATFORM_HEADLESS, 9);
  EXPECT_EQ(inst_count.live, 1);
  wsi_DestroySurfaceKHR(handle, surface, nullptr);
  EXPECT_EQ(inst_count.live, 0);

  // Create and destroy get the same callbacks, as Vulkan requires of a matching pair.
  VkAllocationCallbacks app = callbacks(&app_count);
  ASSERT_EQ(wsi_CreateHeadlessSurfaceEXT(handle, &info, &app, &surface), VK_SUCCESS);
  EXPECT_EQ(app_count.live, 1);
  wsi_DestroySurfaceKHR(handle, surface, &app);
  EXPECT_EQ(app_count.live, 0);
  wsi_DestroySurfaceKHR(handle, VK_NULL_HANDLE, nullptr);

  app_count.fail = true;
  EXPECT_EQ(wsi_CreateHeadlessSurfaceEXT(handle, &info, &app, &surface), VK_ERROR_OUT_OF_HOST_MEMORY);
}

TEST(Wsi, DeviceGroupPresentationOfOneDevice) {
  VkDeviceGroupPresentCapabilitiesKHR caps;
  // Filled with ones, so a mask that the command leaves unwritten cannot pass for the expected 0.
  memset(&caps, 0xff, sizeof(caps));
  ASSERT_EQ(wsi_GetDeviceGroupPresentCapabilitiesKHR(VK_NULL_HANDLE, &caps), VK_SUCCESS);
  EXPECT_EQ(caps.presentMask[0], 1u);
  for (uint32_t i = 1; i < VK_MAX_DEVICE_GROUP_SIZE; i++) EXPECT_EQ(caps.presentMask[i], 0u);
  EXPECT_EQ(caps.modes, (VkDeviceGroupPresentModeFlagsKHR)VK_DEVICE_GROUP_PRESENT_MODE_LOCAL_BIT_KHR);
  VkDeviceGroupPresentModeFlagsKHR modes = 0;
  ASSERT_EQ(wsi_GetDeviceGroupSurfacePresentModesKHR(VK_NULL_HANDLE, VK_NULL_HANDLE, &modes), VK_SUCCESS);
  EXPECT_EQ(modes, (VkDeviceGroupPresentModeFlagsKHR)VK_DEVICE_GROUP_PRESENT_MODE_LOCAL_BIT_KHR);
}

// The tables hold the window-system commands and leave others null, as CreateInstance and
// CreateFence show.
TEST(Wsi, EntryTablesCarryTheCommands) {
  EXPECT_EQ(wsi_instance_entrypoints.CreateHeadlessSurfaceEXT, &wsi_CreateHeadlessSurfaceEXT);
  EXPECT_EQ(wsi_instance_entrypoints.DestroySurfaceKHR, &wsi_DestroySurfaceKHR);
  EXPECT_EQ(wsi_instance_entrypoints.CreateInstance, nullptr);
  EXPECT_EQ(wsi_device_entrypoints.GetDeviceGroupPresentCapabilitiesKHR, &wsi_GetDeviceGroupPresentCapabilitiesKHR);
  EXPECT_EQ(wsi_device_entrypoints.GetDeviceGroupSurfacePresentModesKHR, &wsi_GetDeviceGroupSurfacePresentModesKHR);
  EXPECT_EQ(wsi_device_entrypoints.CreateSwapchainKHR, &wsi_CreateSwapchainKHR);
  EXPECT_EQ(wsi_physical_device_entrypoints.GetPhysicalDeviceSurfaceFormats2KHR, &wsi_GetPhysicalDeviceSurfaceFormats2KHR);
  EXPECT_EQ(wsi_device_entrypoints.CreateFence, nullptr);
  // Without a window-system context nothing behind the closed gates works.
  VkBool32 supported = VK_TRUE;
  EXPECT_EQ(wsi_GetPhysicalDeviceSurfaceSupportKHR(VK_NULL_HANDLE, 0, VK_NULL_HANDLE, &supported),
            VK_ERROR_SURFACE_LOST_KHR);
  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  // The create info is null, so the call has to fail before reading it.
  EXPECT_EQ(wsi_CreateSwapchainKHR(VK_NULL_HANDLE, nullptr, nullptr, &swapchain), VK_ERROR_INITIALIZATION_FAILED);
  EXPECT_EQ(wsi_GetRefreshCycleDurationGOOGLE(VK_NULL_HANDLE, VK_NULL_HANDLE, nullptr), VK_ERROR_UNKNOWN);
}

} // namespace

} // namespace wsi_test
