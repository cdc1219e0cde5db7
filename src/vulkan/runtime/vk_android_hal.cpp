// The hardware-module record the Android loader reads, and the HAL device it
// opens. HMI is the library's only exported symbol.
#include <hardware/hwvulkan.h>

#include <cstdlib>
#include <cstring>

#include "vulkan/runtime/vk_icd.h"

namespace {

int vk_android_hal_open(const hw_module_t *module, const char *id, hw_device_t **device);

hw_module_methods_t vk_android_hal_methods = {
    .open = vk_android_hal_open,
};

} // namespace

// A linkage block, so that the definition is not also an extern declaration.
extern "C" {
__attribute__((visibility("default"))) hwvulkan_module_t HMI = {
    .common =
        {
            .tag = HARDWARE_MODULE_TAG,
            .module_api_version = HWVULKAN_MODULE_API_VERSION_0_1,
            .hal_api_version = HARDWARE_HAL_API_VERSION,
            .id = HWVULKAN_HARDWARE_MODULE_ID,
            .name = "Zuna 3D Vulkan HAL",
            .author = "Zuna 3D",
            .methods = &vk_android_hal_methods,
            .dso = nullptr,
            .reserved = {},
        },
};
}

namespace {

int vk_android_hal_close(hw_device_t *device) {
  free(device);
  return 0;
}

// The module and id are not examined: any id opens the Vulkan HAL device.
int vk_android_hal_open(const hw_module_t *module, const char *id, hw_device_t **device) {
  auto *dev = static_cast<hwvulkan_device_t *>(malloc(sizeof(hwvulkan_device_t)));
  if (!dev) return -1;

  auto lookup = [](const char *name) { return vk_icdGetInstanceProcAddr(VK_NULL_HANDLE, name); };
  PFN_vkVoidFunction enumerate = lookup("vkEnumerateInstanceExtensionProperties");
  PFN_vkVoidFunction create = lookup("vkCreateInstance");
  PFN_vkVoidFunction gipa = lookup("vkGetInstanceProcAddr");

  memset(dev, 0, sizeof(*dev));
  dev->common.tag = HARDWARE_DEVICE_TAG;
  dev->common.version = HWVULKAN_DEVICE_API_VERSION_0_1;
  dev->common.module = &HMI.common;
  dev->common.close = vk_android_hal_close;
  dev->EnumerateInstanceExtensionProperties =
      reinterpret_cast<PFN_vkEnumerateInstanceExtensionProperties>(enumerate);
  dev->CreateInstance = reinterpret_cast<PFN_vkCreateInstance>(create);
  dev->GetInstanceProcAddr = reinterpret_cast<PFN_vkGetInstanceProcAddr>(gipa);

  *device = &dev->common;
  return 0;
}

} // namespace
