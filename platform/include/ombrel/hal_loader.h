// Android-loader stand-in: opens a Vulkan hardware module the way the platform
// loader does (dlopen, read HMI, check the record, call its open method).
#pragma once

#include <hardware/hwvulkan.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ombrel_hal {
  void *dso;
  const hwvulkan_module_t *module;
  hwvulkan_device_t *device;
} ombrel_hal;

// Opens the module at `path` (null: $OMBREL_DRIVER). Returns 0, or -1 with a
// reason in `err` (at most errlen bytes).
int ombrel_hal_open(const char *path, ombrel_hal *out, char *err, size_t errlen);
// Closes the HAL device through its close hook and unloads the module.
void ombrel_hal_close(ombrel_hal *hal);

#ifdef __cplusplus
}
#endif
