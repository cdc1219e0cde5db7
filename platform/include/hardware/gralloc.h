// The gralloc hardware module ("gralloc") as a buffer consumer sees it:
// locking (including lock_ycbcr for YUV planes) and the vendor perform hook.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cutils/native_handle.h"
#include "hardware/hardware.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GRALLOC_HARDWARE_MODULE_ID "gralloc"

// HAL pixel formats.
enum {
  HAL_PIXEL_FORMAT_RGBA_8888 = 1,
  HAL_PIXEL_FORMAT_RGBX_8888 = 2,
  HAL_PIXEL_FORMAT_RGB_888 = 3,
  HAL_PIXEL_FORMAT_RGB_565 = 4,
  HAL_PIXEL_FORMAT_BGRA_8888 = 5,
  HAL_PIXEL_FORMAT_RGBA_FP16 = 22,
  HAL_PIXEL_FORMAT_BLOB = 0x21,
  HAL_PIXEL_FORMAT_IMPLEMENTATION_DEFINED = 0x22,
  HAL_PIXEL_FORMAT_YCBCR_420_888 = 0x23,
  HAL_PIXEL_FORMAT_RGBA_1010102 = 0x2B,
  HAL_PIXEL_FORMAT_YCBCR_P010 = 0x36,
  HAL_PIXEL_FORMAT_YV12 = 0x32315659,
  HAL_PIXEL_FORMAT_Y8 = 0x20203859,
};

// Plane addresses of a locked YUV buffer (offsets from the mapping's start
// when locked with an empty rectangle).
struct android_ycbcr {
  void *y;
  void *cb;
  void *cr;
  size_t ystride;
  size_t cstride;
  size_t chroma_step;
  uint32_t reserved[8];
};

typedef struct gralloc_module_t {
  hw_module_t common;
  int (*registerBuffer)(const struct gralloc_module_t *module, buffer_handle_t handle);
  int (*unregisterBuffer)(const struct gralloc_module_t *module, buffer_handle_t handle);
  int (*lock)(const struct gralloc_module_t *module, buffer_handle_t handle, int usage, int l, int t, int w, int h,
              void **vaddr);
  int (*unlock)(const struct gralloc_module_t *module, buffer_handle_t handle);
  int (*perform)(const struct gralloc_module_t *module, int operation, ...);
  int (*lock_ycbcr)(const struct gralloc_module_t *module, buffer_handle_t handle, int usage, int l, int t, int w,
                    int h, struct android_ycbcr *ycbcr);
  void *reserved_proc[6];
} gralloc_module_t;

// gralloc1: a device opened from the module that hands out its functions by
// descriptor.
typedef void (*gralloc1_function_pointer_t)(void);
typedef struct gralloc1_device {
  hw_device_t common;
  void (*getCapabilities)(struct gralloc1_device *device, uint32_t *count, int32_t *capabilities);
  gralloc1_function_pointer_t (*getFunction)(struct gralloc1_device *device, int32_t descriptor);
} gralloc1_device_t;

// Loads a hardware module by id: 0 or a negative errno.
int hw_get_module(const char *id, const hw_module_t **module);

#ifdef __cplusplus
}
#endif
