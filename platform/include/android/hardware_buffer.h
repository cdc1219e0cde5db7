// Android hardware buffers: reference-counted, shareable graphics buffers.
#pragma once

#include <stdint.h>

#include "cutils/native_handle.h"

#ifdef __cplusplus
extern "C" {
#endif

// Values shared with the HAL_PIXEL_FORMAT_ list must stay equal to it, because
// AHardwareBuffer_allocate passes the format on with a plain cast. The depth, stencil and R8
// values have no name there and appear as numbers in ombrel_hal_format_bpp.
enum AHardwareBuffer_Format {
  AHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM = 1,
  AHARDWAREBUFFER_FORMAT_R8G8B8X8_UNORM = 2,
  AHARDWAREBUFFER_FORMAT_R8G8B8_UNORM = 3,
  AHARDWAREBUFFER_FORMAT_R5G6B5_UNORM = 4,
  AHARDWAREBUFFER_FORMAT_B8G8R8A8_UNORM = 5,
  AHARDWAREBUFFER_FORMAT_R16G16B16A16_FLOAT = 0x16,
  AHARDWAREBUFFER_FORMAT_R10G10B10A2_UNORM = 0x2b,
  // Width is the length in bytes; height and layers must both be 1.
  AHARDWAREBUFFER_FORMAT_BLOB = 0x21,
  AHARDWAREBUFFER_FORMAT_D16_UNORM = 0x30,
  AHARDWAREBUFFER_FORMAT_D24_UNORM = 0x31,
  AHARDWAREBUFFER_FORMAT_D24_UNORM_S8_UINT = 0x32,
  AHARDWAREBUFFER_FORMAT_D32_FLOAT = 0x33,
  AHARDWAREBUFFER_FORMAT_D32_FLOAT_S8_UINT = 0x34,
  AHARDWAREBUFFER_FORMAT_S8_UINT = 0x35,
  AHARDWAREBUFFER_FORMAT_R8_UNORM = 0x38,
  AHARDWAREBUFFER_FORMAT_Y8Cb8Cr8_420 = 0x23,
  AHARDWAREBUFFER_FORMAT_YCbCr_P010 = 0x36,
  AHARDWAREBUFFER_FORMAT_IMPLEMENTATION_DEFINED = 0x22,
  AHARDWAREBUFFER_FORMAT_YV12 = 0x32315659,
};

// CPU reads and writes are 4-bit levels, not single flags: OFTEN (3) contains the bit of RARELY
// (2). Apply the mask and then compare; write access often is 0x30 under the mask 0xF0.
enum AHardwareBuffer_UsageFlags {
  AHARDWAREBUFFER_USAGE_CPU_READ_RARELY = 2ULL,
  AHARDWAREBUFFER_USAGE_CPU_READ_OFTEN = 3ULL,
  AHARDWAREBUFFER_USAGE_CPU_READ_MASK = 0xFULL,
  AHARDWAREBUFFER_USAGE_CPU_WRITE_RARELY = 2ULL << 4,
  AHARDWAREBUFFER_USAGE_CPU_WRITE_OFTEN = 3ULL << 4,
  AHARDWAREBUFFER_USAGE_CPU_WRITE_MASK = 0xFULL << 4,
  AHARDWAREBUFFER_USAGE_GPU_SAMPLED_IMAGE = 1ULL << 8,
  AHARDWAREBUFFER_USAGE_GPU_FRAMEBUFFER = 1ULL << 9,
  AHARDWAREBUFFER_USAGE_PROTECTED_CONTENT = 1ULL << 14,
  AHARDWAREBUFFER_USAGE_GPU_DATA_BUFFER = 1ULL << 24,
  AHARDWAREBUFFER_USAGE_GPU_CUBE_MAP = 1ULL << 25,
  AHARDWAREBUFFER_USAGE_GPU_MIPMAP_COMPLETE = 1ULL << 26,
};

typedef struct AHardwareBuffer_Desc {
  uint32_t width;
  uint32_t height;
  uint32_t layers;
  uint32_t format;
  uint64_t usage;
  uint32_t stride; // in pixels; filled by describe
  // The reserved fields are zeroed in the buffer's stored copy, whatever the caller passed.
  uint32_t rfu0;
  uint64_t rfu1;
} AHardwareBuffer_Desc;

typedef struct AHardwareBuffer AHardwareBuffer;

// 0 or a negative errno. The new buffer holds one reference.
int AHardwareBuffer_allocate(const AHardwareBuffer_Desc *desc, AHardwareBuffer **out);
// Each acquire needs its own release. Null is ignored by both.
void AHardwareBuffer_acquire(AHardwareBuffer *buffer);
void AHardwareBuffer_release(AHardwareBuffer *buffer);
// Copies the stored description; if either pointer is null, nothing is written.
void AHardwareBuffer_describe(const AHardwareBuffer *buffer, AHardwareBuffer_Desc *desc);
// 1 when a buffer of this description could be allocated.
int AHardwareBuffer_isSupported(const AHardwareBuffer_Desc *desc);
// The handle is borrowed: it stays valid only while a reference is held, and the caller must not
// close or delete it.
const native_handle_t *AHardwareBuffer_getNativeHandle(const AHardwareBuffer *buffer);

#ifdef __cplusplus
}
#endif
