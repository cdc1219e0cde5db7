// The ChromeOS gralloc's perform operations and their records.
#pragma once

#include <stdint.h>

#define CROS_GRALLOC_DRM_GET_BUFFER_INFO 4
#define CROS_GRALLOC_DRM_GET_USAGE 5
#define CROS_GRALLOC_DRM_GET_BUFFER_COLOR_INFO 6

#define CROS_GRALLOC_DRM_GET_USAGE_FRONT_RENDERING_BIT 0x1

// (handle, cros_gralloc0_buffer_info *)
struct cros_gralloc0_buffer_info {
  uint32_t drm_fourcc;
  int num_fds;
  int fds[4];
  uint64_t modifier;
  int offset[4];
  int stride[4];
};
// GET_BUFFER_COLOR_INFO: (handle, int32_t *dataspace, int32_t *chroma_siting)
// GET_USAGE: (uint32_t flags, uint32_t *usage)
