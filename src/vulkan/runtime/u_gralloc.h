// One front for the platform's gralloc modules: a buffer's DRM layout, its
// colour information and the front-rendering usage bits, whatever gralloc
// implementation the device ships.
#pragma once

#include <cstdint>

#include "cutils/native_handle.h"
#include "hardware/gralloc.h"

enum u_gralloc_type {
  U_GRALLOC_TYPE_AUTO = 0,
  U_GRALLOC_TYPE_CROS = 2,
  U_GRALLOC_TYPE_LIBDRM = 3,
  U_GRALLOC_TYPE_QCOM = 4,
  U_GRALLOC_TYPE_FALLBACK = 5,
  U_GRALLOC_TYPE_COUNT = 6,
};

struct u_gralloc_buffer_handle {
  const native_handle_t *handle;
  int hal_format;
  int pixel_stride;
};

struct u_gralloc_buffer_basic_info {
  uint32_t drm_fourcc;
  uint64_t modifier;
  int num_planes;
  int fds[4];
  int offsets[4];
  int strides[4];
  // No back end of this system reports these two.
  uint64_t total_size;
  uint64_t layer_count;
};

// EGL dma-buf import values.
enum {
  U_GRALLOC_ITU_REC601 = 0x327F,
  U_GRALLOC_ITU_REC709 = 0x3280,
  U_GRALLOC_ITU_REC2020 = 0x3281,
  U_GRALLOC_YUV_FULL_RANGE = 0x3282,
  U_GRALLOC_YUV_NARROW_RANGE = 0x3283,
  U_GRALLOC_CHROMA_SITING_0 = 0x3284,
  U_GRALLOC_CHROMA_SITING_0_5 = 0x3285,
};

struct u_gralloc_buffer_color_info {
  uint32_t yuv_color_space;
  uint32_t sample_range;
  uint32_t horizontal_siting;
  uint32_t vertical_siting;
};

struct u_gralloc {
  int (*get_buffer_basic_info)(u_gralloc *gralloc, const u_gralloc_buffer_handle *hnd,
                               u_gralloc_buffer_basic_info *out);
  int (*get_buffer_color_info)(u_gralloc *gralloc, const u_gralloc_buffer_handle *hnd,
                               u_gralloc_buffer_color_info *out);
  int (*get_front_rendering_usage)(u_gralloc *gralloc, uint64_t *out_usage);
  void (*destroy)(u_gralloc *gralloc);
  uint32_t type;
};

// The shared, counted wrapper of a kind (0 tries every kind in turn), or null.
u_gralloc *u_gralloc_create(u_gralloc_type type);
// Drops one reference; the last destroys the wrapper.
void u_gralloc_destroy(u_gralloc **gralloc);

int u_gralloc_get_buffer_basic_info(u_gralloc *gralloc, const u_gralloc_buffer_handle *hnd,
                                    u_gralloc_buffer_basic_info *out);
int u_gralloc_get_buffer_color_info(u_gralloc *gralloc, const u_gralloc_buffer_handle *hnd,
                                    u_gralloc_buffer_color_info *out);
int u_gralloc_get_front_rendering_usage(u_gralloc *gralloc, uint64_t *out_usage);

// Back ends.
u_gralloc *u_gralloc_cros_api_create(void);
u_gralloc *u_gralloc_libdrm_create(void);
u_gralloc *u_gralloc_qcom_create(void);
u_gralloc *u_gralloc_fallback_create(void);

// Helpers shared by the back ends.
bool is_hal_format_yuv(int hal_format);
int get_hal_format_bpp(int hal_format);
uint32_t get_fourcc_from_hal_format(int hal_format);
int bufferinfo_from_ycbcr(const android_ycbcr *ycbcr, const u_gralloc_buffer_handle *hnd,
                          u_gralloc_buffer_basic_info *out);
// The single-plane layout of a non-YUV buffer (no modifier).
int u_gralloc_single_plane_info(const u_gralloc_buffer_handle *hnd, u_gralloc_buffer_basic_info *out);

#define U_GRALLOC_DRM_FORMAT_MOD_QCOM_COMPRESSED 0x0500000000000001ull

// A DRM fourcc code from its four characters.
constexpr uint32_t u_gralloc_fourcc(char a, char b, char c, char d) {
  return (uint32_t)a | (uint32_t)b << 8 | (uint32_t)c << 16 | (uint32_t)d << 24;
}
