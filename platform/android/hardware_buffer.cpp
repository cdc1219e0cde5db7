// Hardware buffers and window-buffer handles over memfd memory.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "android/hardware_buffer.h"
#include "hardware/gralloc.h"
#include "ombrel/android_sim.h"
#include "sim.h"

// A buffer owns its handle, and the handle owns the memfd descriptor, so all three go together
// when refs drops to zero. desc is the caller's description with the stride filled in and the
// reserved fields cleared.
struct AHardwareBuffer {
  std::atomic<int> refs;
  AHardwareBuffer_Desc desc;
  ombrel_gralloc_handle *handle;
};

namespace {

std::atomic<int> live_buffers{0};

// Rounds up to a multiple of 16, so 100 becomes 112 and 112 stays 112.
uint32_t align16(uint32_t v) { return (v + 15) & ~15u; }

} // namespace

// Zero means the format has no single pixel size: the YUV formats, BLOB and unknown values all end
// there. Callers must therefore test for YUV and BLOB first and treat a remaining zero as
// unsupported.
int ombrel_hal_format_bpp(int format) {
  switch (format) {
  case HAL_PIXEL_FORMAT_RGBA_8888:
  case HAL_PIXEL_FORMAT_RGBX_8888:
  case HAL_PIXEL_FORMAT_BGRA_8888:
  case HAL_PIXEL_FORMAT_RGBA_1010102:
  case HAL_PIXEL_FORMAT_IMPLEMENTATION_DEFINED:
  case 0x31: case 0x32: case 0x33: // D24, D24S8, D32F
    return 4;
  case HAL_PIXEL_FORMAT_RGB_888: return 3;
  case HAL_PIXEL_FORMAT_RGB_565:
  case 0x30: // D16
    return 2;
  case HAL_PIXEL_FORMAT_RGBA_FP16:
  case 0x34: // D32F_S8
    return 8;
  case 0x35: case 0x38: case HAL_PIXEL_FORMAT_Y8: // S8, R8
    return 1;
  default: return 0;
  }
}

bool ombrel_hal_format_is_yuv(int format) {
  return format == HAL_PIXEL_FORMAT_YV12 || format == HAL_PIXEL_FORMAT_YCBCR_420_888 ||
         format == HAL_PIXEL_FORMAT_YCBCR_P010;
}

// Works only from the handle's fields and maps nothing: the "addresses" are byte offsets with luma
// at 0. For a format that isn't YUV, out is left zeroed.
bool ombrel_yuv_planes(const ombrel_gralloc_handle *h, android_ycbcr *out) {
  memset(out, 0, sizeof(*out));
  uint32_t w = (uint32_t)h->width, ht = (uint32_t)h->height;
  size_t ystride = (size_t)h->stride_bytes;
  size_t y = 0, cb, cr, cstride, step;
  switch (h->format) {
  case HAL_PIXEL_FORMAT_YV12:
    // The plane order is Y, Cr, Cb. A 100x50 buffer has a luma stride of 112 and a chroma stride
    // of align16(56) = 64, so cr is 112 * 50 = 5600 and cb is 5600 + 64 * 25 = 7200. These sums
    // must match the size computed in ombrel_gralloc_handle_create.
    cstride = align16((uint32_t)ystride / 2);
    step = 1;
    cr = ystride * ht;
    cb = cr + cstride * (ht / 2);
    if (h->layout == OMBREL_LAYOUT_CB_BEFORE_CR) std::swap(cb, cr);
    if (h->layout == OMBREL_LAYOUT_BAD_PLANE_OFFSET) cr = 0;
    break;
  case HAL_PIXEL_FORMAT_YCBCR_420_888:
  case HAL_PIXEL_FORMAT_YCBCR_P010:
    cstride = ystride;
    // Cb and Cr share one interleaved plane and differ by half a step: one byte apart for 8-bit
    // samples, two for P010.
    step = h->format == HAL_PIXEL_FORMAT_YCBCR_P010 ? 4 : 2;
    cb = ystride * ht;
    cr = cb + step / 2;
    if (h->layout == OMBREL_LAYOUT_BAD_PLANE_OFFSET) cb = 0, cr = 1;
    break;
  default: return false;
  }
  (void)w;
  out->y = (void *)y;
  out->cb = (void *)cb;
  out->cr = (void *)cr;
  out->ystride = ystride;
  out->cstride = cstride;
  out->chroma_step = step;
  return true;
}

extern "C" {

// The slots start at 0, which is a valid descriptor number, so the descriptors must be stored
// before native_handle_close is called on the record.
native_handle_t *native_handle_create(int numFds, int numInts) {
  if (numFds < 0 || numInts < 0 || numFds > 1024 || numInts > 1024) return nullptr;
  size_t size = sizeof(native_handle_t) + sizeof(int) * (size_t)(numFds + numInts);
  auto *h = static_cast<native_handle_t *>(calloc(1, size));
  if (!h) return nullptr;
  h->version = sizeof(native_handle_t);
  h->numFds = numFds;
  h->numInts = numInts;
  return h;
}

int native_handle_close(const native_handle_t *h) {
  if (!h) return 0;
  // Negative slots are skipped, so -1 can mark an empty one.
  for (int i = 0; i < h->numFds; i++)
    if (h->data[i] >= 0) close(h->data[i]);
  return 0;
}

int native_handle_delete(native_handle_t *h) {
  free(h);
  return 0;
}

// Returns a handle that owns a new memfd, or null. The layout is only recorded here and doesn't
// change the size; ombrel_yuv_planes applies it later.
ombrel_gralloc_handle *ombrel_gralloc_handle_create(int width, int height, int hal_format, int layout) {
  if (width <= 0 || height <= 0) return nullptr;
  uint32_t w = (uint32_t)width, ht = (uint32_t)height;
  // A BLOB's width is its length in bytes, so it gets no padding.
  uint32_t pixel_stride = hal_format == HAL_PIXEL_FORMAT_BLOB ? w : align16(w);
  uint64_t stride_bytes, size;
  if (hal_format == HAL_PIXEL_FORMAT_BLOB) {
    stride_bytes = w;
    size = w;
  } else if (hal_format == HAL_PIXEL_FORMAT_YV12) {
    stride_bytes = pixel_stride;
    size = stride_bytes * ht + 2ull * align16(pixel_stride / 2) * (ht / 2);
  } else if (ombrel_hal_format_is_yuv(hal_format)) {
    stride_bytes = pixel_stride * (hal_format == HAL_PIXEL_FORMAT_YCBCR_P010 ? 2 : 1);
    size = stride_bytes * ht * 3 / 2;
  } else {
    int bpp = ombrel_hal_format_bpp(hal_format);
    if (!bpp) return nullptr;
    stride_bytes = (uint64_t)pixel_stride * bpp;
    size = stride_bytes * ht;
  }
  int fd = memfd_create("ombrel-buffer", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  if (ftruncate(fd, (off_t)size) != 0) {
    close(fd);
    return nullptr;
  }
  // The cast relies on ombrel_gralloc_handle starting with the native_handle_t header, followed by
  // one descriptor and OMBREL_GRALLOC_HANDLE_INTS ints.
  auto *h = reinterpret_cast<ombrel_gralloc_handle *>(native_handle_create(1, OMBREL_GRALLOC_HANDLE_INTS));
  if (!h) {
    close(fd);
    return nullptr;
  }
  h->fd = fd;
  h->magic = OMBREL_GRALLOC_HANDLE_MAGIC;
  h->version = 4;
  h->width = width;
  h->height = height;
  h->format = hal_format;
  h->layers = 1;
  h->stride_bytes = (int)stride_bytes;
  h->layout = layout;
  h->pixel_stride = (int)pixel_stride;
  // The handle holds only ints, so the 64-bit size is split: 0x100000010 gives size_lo 0x10 and
  // size_hi 1.
  h->size_lo = (int)(uint32_t)size;
  h->size_hi = (int)(uint32_t)(size >> 32);
  return h;
}

int AHardwareBuffer_isSupported(const AHardwareBuffer_Desc *desc) {
  if (!desc || !desc->width || !desc->height || !desc->layers) return 0;
  // Decided before the 16384 limit, so a BLOB may be longer than that.
  if (desc->format == AHARDWAREBUFFER_FORMAT_BLOB) return desc->height == 1 && desc->layers == 1;
  if (desc->width > 16384 || desc->height > 16384 || desc->layers > 2048) return 0;
  if (!ombrel_hal_format_is_yuv((int)desc->format) && !ombrel_hal_format_bpp((int)desc->format)) return 0;
  // Cube maps need six faces of a square image.
  if ((desc->usage & AHARDWAREBUFFER_USAGE_GPU_CUBE_MAP) && (desc->layers % 6 || desc->width != desc->height))
    return 0;
  return 1;
}

int AHardwareBuffer_allocate(const AHardwareBuffer_Desc *desc, AHardwareBuffer **out) {
  if (!desc || !out) return -EINVAL;
  if (!AHardwareBuffer_isSupported(desc)) return -EINVAL;
  // Layers are stacked as extra rows of one image: 4 layers of 64 rows are allocated as 256.
  uint64_t height = (uint64_t)desc->height * desc->layers;
  if (height > 0x7fffffff || desc->width > 0x7fffffff) return -EINVAL;
  auto *b = new (std::nothrow) AHardwareBuffer;
  if (!b) return -ENOMEM;
  b->handle = ombrel_gralloc_handle_create((int)desc->width, (int)height, (int)desc->format, OMBREL_LAYOUT_NORMAL);
  if (!b->handle) {
    delete b;
    return -ENOMEM;
  }
  // Puts back the height of one layer; the recorded size still covers all layers.
  b->handle->height = (int)desc->height;
  b->handle->layers = (int)desc->layers;
  b->handle->usage_lo = (int)(uint32_t)desc->usage;
  b->handle->usage_hi = (int)(uint32_t)(desc->usage >> 32);
  b->refs.store(1);
  b->desc = *desc;
  // Replaces whatever stride the caller passed: a width of 100 reports 112, or 100 for a BLOB.
  b->desc.stride = (uint32_t)b->handle->pixel_stride;
  b->desc.rfu0 = 0;
  b->desc.rfu1 = 0;
  live_buffers.fetch_add(1);
  *out = b;
  return 0;
}

void AHardwareBuffer_acquire(AHardwareBuffer *b) {
  if (b) b->refs.fetch_add(1);
}

void AHardwareBuffer_release(AHardwareBuffer *b) {
  // fetch_sub returns the old count, so exactly one caller sees 1 and frees the buffer. The
  // descriptors are closed first because their numbers are stored in the record.
  if (!b || b->refs.fetch_sub(1) != 1) return;
  native_handle_close(&b->handle->base);
  native_handle_delete(&b->handle->base);
  delete b;
  live_buffers.fetch_sub(1);
}

void AHardwareBuffer_describe(const AHardwareBuffer *b, AHardwareBuffer_Desc *desc) {
  if (b && desc) *desc = b->desc;
}

const native_handle_t *AHardwareBuffer_getNativeHandle(const AHardwareBuffer *b) {
  return b ? &b->handle->base : nullptr;
}

int ombrel_ahb_live_count(void) { return live_buffers.load(); }

} // extern "C"
