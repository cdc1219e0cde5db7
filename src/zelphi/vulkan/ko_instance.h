// The driver's instance: the common instance plus the driver's options and
// its kernel interface.
#pragma once

#include "util/ucfconfig.h"
#include "vulkan/runtime/vk_instance.h"
#include "zelphi/vulkan/ko_options.h"

struct ko_knl;

struct ko_instance {
  vk_instance vk;
  // The option values resolved for this application, and the declared table.
  ucfOptionCache option_cache;
  ucfOptionCache option_info;
  ko_options options;
  // The option, then forced by the debug flags nocb and forcecb.
  bool allow_concurrent_binning;
  const char *autotune_algo; // owned by option_cache
  // Set by the kernel back end when it loads.
  const ko_knl *knl;
  uint32_t instance_idx;
};

VK_DEFINE_HANDLE_CASTS(ko_instance, vk.base, VkInstance, VK_OBJECT_TYPE_INSTANCE)

extern const vk_instance_extension_flags ko_instance_extensions_supported;

// The device node of the GPU.
#define KO_KGSL_DEVICE_PATH "/dev/kgsl-3d0"

VkResult ko_enumerate_devices(vk_instance *instance);
VkResult ko_physical_device_try_create(vk_instance *instance, const void *drm_device, vk_physical_device **out);
void ko_destroy_physical_device(vk_physical_device *pdevice);

// Start-up failures go to the log only: "<file>:<line>: <message> (<result>)".
VkResult __vk_startup_errorf(ko_instance *instance, VkResult error, const char *file, int line, const char *format,
                             ...) __attribute__((format(printf, 5, 6)));
#define vk_startup_errorf(instance, error, ...) __vk_startup_errorf((instance), (error), __FILE__, __LINE__, __VA_ARGS__)

void __ko_finishme(const char *file, int line, const char *format, ...) __attribute__((format(printf, 3, 4)));
#define ko_finishme(...) __ko_finishme(__FILE__, __LINE__, __VA_ARGS__)
