// Desktop-loader bridge: lets the Khronos Vulkan loader drive vulkan.ombrel.so.
// It opens the driver through its module record HMI exactly as the Android
// loader does and forwards the three ICD entry points to what the HAL device
// and the driver's lookup return. The driver itself exports only HMI.
#include <ombrel/hal_loader.h>
#include <vulkan/vk_icd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#define OMBREL_ICD_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

ombrel_hal hal;
bool hal_ok;
std::once_flag hal_once;

// The driver named by OMBREL_DRIVER, else the one built beside this bridge.
PFN_vkGetInstanceProcAddr driver_lookup() {
  std::call_once(hal_once, [] {
    const char *path = getenv("OMBREL_DRIVER");
    if (!path || !*path) path = OMBREL_DEFAULT_DRIVER;
    char err[512];
    hal_ok = ombrel_hal_open(path, &hal, err, sizeof(err)) == 0;
    if (!hal_ok) fprintf(stderr, "ombrel_icd: %s\n", err);
  });
  return hal_ok ? hal.device->GetInstanceProcAddr : nullptr;
}

__attribute__((destructor)) void close_driver() {
  if (hal_ok) ombrel_hal_close(&hal);
  hal_ok = false;
}

} // namespace

OMBREL_ICD_EXPORT VKAPI_ATTR VkResult VKAPI_CALL vk_icdNegotiateLoaderICDInterfaceVersion(uint32_t *version) {
  PFN_vkGetInstanceProcAddr gipa = driver_lookup();
  auto negotiate = gipa ? reinterpret_cast<PFN_vkNegotiateLoaderICDInterfaceVersion>(
                              gipa(VK_NULL_HANDLE, "vk_icdNegotiateLoaderICDInterfaceVersion"))
                        : nullptr;
  return negotiate ? negotiate(version) : VK_ERROR_INCOMPATIBLE_DRIVER;
}

OMBREL_ICD_EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vk_icdGetInstanceProcAddr(VkInstance instance,
                                                                                    const char *name) {
  PFN_vkGetInstanceProcAddr gipa = driver_lookup();
  return gipa ? gipa(instance, name) : nullptr;
}

OMBREL_ICD_EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vk_icdGetPhysicalDeviceProcAddr(VkInstance instance,
                                                                                          const char *name) {
  PFN_vkGetInstanceProcAddr gipa = driver_lookup();
  auto lookup = gipa ? reinterpret_cast<PFN_GetPhysicalDeviceProcAddr>(
                           gipa(VK_NULL_HANDLE, "vk_icdGetPhysicalDeviceProcAddr"))
                     : nullptr;
  return lookup ? lookup(instance, name) : nullptr;
}
