// Fake gralloc modules, one per back-end kind, behind hw_get_module.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "hardware/gralloc.h"
#include "hardware/gralloc_cros.h"
#include "hardware/gralloc_qcom.h"
#include "ombrel/android_sim.h"
#include "sim.h"

namespace {

// Simulates several gralloc implementations in one process. hw_get_module hands out the selected
// entry of a static module table, and its callbacks decode the simulator's own buffer handles and
// answer in that back end's query format. The callbacks also count their calls by name, so a
// caller can check which entry points were used. Selection and counters are shared state, each
// behind its own mutex.
std::mutex calls_mutex;
std::map<std::string, int> calls;

void count(const std::string &entry) {
  std::lock_guard<std::mutex> g(calls_mutex);
  calls[entry]++;
}

// The counts are checked before the cast, so the magic is read only from a handle that declares
// enough ints to contain it. Foreign or null handles give nullptr, which callers turn into an
// error.
const ombrel_gralloc_handle *own_handle(buffer_handle_t h) {
  if (!h || h->numFds != 1 || h->numInts < OMBREL_GRALLOC_HANDLE_INTS) return nullptr;
  auto *o = reinterpret_cast<const ombrel_gralloc_handle *>(h);
  return o->magic == OMBREL_GRALLOC_HANDLE_MAGIC ? o : nullptr;
}

uint64_t modifier_of(const ombrel_gralloc_handle *h) {
  // The high half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
  return (uint64_t)h->modifier_hi << 32 | h->modifier_lo;
}

constexpr uint32_t fourcc(char a, char b, char c, char d) {
  // The first character lands in the lowest byte: 'A', 'B', '2', '4' gives 0x34324241.
  return (uint32_t)a | (uint32_t)b << 8 | (uint32_t)c << 16 | (uint32_t)d << 24;
}

// DRM names list components from the high bits down, so RGBA bytes in memory are AB24. Zero marks
// a format without a mapping, and the CrOS buffer query then fails.
uint32_t fourcc_of(int hal_format) {
  switch (hal_format) {
  case HAL_PIXEL_FORMAT_RGBA_8888: return fourcc('A', 'B', '2', '4');
  case HAL_PIXEL_FORMAT_RGBX_8888:
  case HAL_PIXEL_FORMAT_IMPLEMENTATION_DEFINED: return fourcc('X', 'B', '2', '4');
  case HAL_PIXEL_FORMAT_RGB_565: return fourcc('R', 'G', '1', '6');
  case HAL_PIXEL_FORMAT_BGRA_8888: return fourcc('A', 'R', '2', '4');
  case HAL_PIXEL_FORMAT_RGBA_FP16: return fourcc('A', 'B', '4', 'H');
  case HAL_PIXEL_FORMAT_RGBA_1010102: return fourcc('A', 'B', '3', '0');
  case HAL_PIXEL_FORMAT_YV12: return fourcc('Y', 'V', '1', '2');
  case HAL_PIXEL_FORMAT_YCBCR_420_888: return fourcc('N', 'V', '1', '2');
  case HAL_PIXEL_FORMAT_YCBCR_P010: return fourcc('P', '0', '1', '0');
  default: return 0;
  }
}

int lock_ycbcr(const gralloc_module_t *, buffer_handle_t handle, int, int, int, int, int, android_ycbcr *ycbcr) {
  // Counted before validation, so rejected calls show up too.
  count("lock_ycbcr");
  const ombrel_gralloc_handle *h = own_handle(handle);
  if (!h || !ycbcr || h->layout == OMBREL_LAYOUT_NO_YCBCR) return -EINVAL;
  return ombrel_yuv_planes(h, ycbcr) ? 0 : -EINVAL;
}

int unlock(const gralloc_module_t *, buffer_handle_t) {
  count("unlock");
  return 0;
}

// CrOS: buffer info with the planes in the fourcc's order, colour info and
// the front-rendering usage.
int cros_perform(const gralloc_module_t *, int op, ...) {
  count("perform:" + std::to_string(op));
  va_list va;
  va_start(va, op);
  // Stays the answer for unknown operations, bad handles and unmapped formats.
  int ret = -EINVAL;
  if (op == CROS_GRALLOC_DRM_GET_BUFFER_INFO) {
    // Arguments must be read in exactly the order and types the caller passed for this operation.
    auto handle = va_arg(va, buffer_handle_t);
    auto *info = va_arg(va, cros_gralloc0_buffer_info *);
    const ombrel_gralloc_handle *h = own_handle(handle);
    if (h && fourcc_of(h->format)) {
      memset(info, 0, sizeof(*info));
      info->drm_fourcc = fourcc_of(h->format);
      info->modifier = modifier_of(h);
      android_ycbcr yc;
      if (ombrel_yuv_planes(h, &yc)) {
        // A chroma step of 1 means separate Cb and Cr planes; otherwise the two are interleaved
        // and reported as one plane.
        bool three = yc.chroma_step == 1;
        info->num_fds = three ? 3 : 2;
        // The plane pointers hold offsets from the start of the buffer, not mapped addresses,
        // hence the casts to int.
        info->offset[0] = (int)(uintptr_t)yc.y;
        info->stride[0] = (int)yc.ystride;
        // YV12 stores V (Cr) before U (Cb); NV12 one interleaved plane.
        info->offset[1] = (int)(uintptr_t)(three ? yc.cr : (yc.cb < yc.cr ? yc.cb : yc.cr));
        // For interleaved chroma the plane starts at the lower of the two offsets: Cb at 4096 and
        // Cr at 4097 give 4096.
        info->offset[2] = three ? (int)(uintptr_t)yc.cb : 0;
        info->stride[1] = (int)yc.cstride;
        info->stride[2] = three ? (int)yc.cstride : 0;
      } else {
        info->num_fds = 1;
        info->stride[0] = h->stride_bytes;
      }
      // All planes share the handle's one descriptor. It is not duplicated, so the receiver must
      // not close it as its own.
      for (int i = 0; i < info->num_fds; i++) info->fds[i] = h->fd;
      ret = 0;
    }
  } else if (op == CROS_GRALLOC_DRM_GET_BUFFER_COLOR_INFO) {
    auto handle = va_arg(va, buffer_handle_t);
    auto *dataspace = va_arg(va, int32_t *);
    auto *siting = va_arg(va, int32_t *);
    const ombrel_gralloc_handle *h = own_handle(handle);
    if (h) {
      // BT.709 with narrow range for YUV buffers, sRGB-like full range else.
      bool yuv = ombrel_hal_format_is_yuv(h->format);
      *dataspace = yuv ? (1 << 16) | (2 << 27) : (1 << 16) | (1 << 27);
      *siting = yuv ? 3 : 0;
      ret = 0;
    }
  } else if (op == CROS_GRALLOC_DRM_GET_USAGE) {
    uint32_t flags = va_arg(va, uint32_t);
    auto *usage = va_arg(va, uint32_t *);
    // Only the front-rendering flag is answered; otherwise the output stays untouched and the call
    // returns -EINVAL.
    if (flags & CROS_GRALLOC_DRM_GET_USAGE_FRONT_RENDERING_BIT) {
      *usage = 0x10000000;
      ret = 0;
    }
  }
  va_end(va);
  return ret;
}

// Shared by both Qualcomm entry points, which differ only in the counter prefix: operation 4
// counts as "perform:4" or "gralloc1_perform:4". The callers own the va_list and end it, so the
// early returns here need no cleanup.
int qcom_ops(const std::string &who, int op, va_list va) {
  count(who + ":" + std::to_string(op));
  switch (op) {
  case GRALLOC_MODULE_PERFORM_GET_STRIDE: {
    int width = va_arg(va, int);
    int format = va_arg(va, int);
    int *stride = va_arg(va, int *);
    int bpp = ombrel_hal_format_bpp(format);
    // The format only has to be known; its size does not enter the result. The stride is in
    // pixels, rounded up to a multiple of 16: 100 gives 112, and 112 stays.
    if (width <= 0 || !bpp) return -EINVAL;
    *stride = (width + 15) & ~15;
    return 0;
  }
  case GRALLOC_MODULE_PERFORM_GET_UBWC_FLAG: {
    const ombrel_gralloc_handle *h = own_handle(va_arg(va, buffer_handle_t));
    int *flag = va_arg(va, int *);
    if (!h) return -EINVAL;
    *flag = h->layout == OMBREL_LAYOUT_COMPRESSED;
    return 0;
  }
  case GRALLOC_MODULE_PERFORM_GET_YCBCR: {
    const ombrel_gralloc_handle *h = own_handle(va_arg(va, buffer_handle_t));
    auto *yc = va_arg(va, android_ycbcr *);
    if (!h || h->layout == OMBREL_LAYOUT_NO_YCBCR) return -EINVAL;
    return ombrel_yuv_planes(h, yc) ? 0 : -EINVAL;
  }
  default: return -EINVAL;
  }
}

int qcom_perform(const gralloc_module_t *, int op, ...) {
  va_list va;
  va_start(va, op);
  int ret = qcom_ops("perform", op, va);
  va_end(va);
  return ret;
}

int32_t qcom1_perform(gralloc1_device_t *, int op, ...) {
  va_list va;
  va_start(va, op);
  int ret = qcom_ops("gralloc1_perform", op, va);
  va_end(va);
  return ret;
}

gralloc1_function_pointer_t qcom1_get_function(gralloc1_device_t *, int32_t descriptor) {
  // The pointer is cast to a generic type, so the caller must cast it back to the perform
  // signature before calling it.
  if (descriptor == GRALLOC1_FUNCTION_PERFORM) return reinterpret_cast<gralloc1_function_pointer_t>(qcom1_perform);
  return nullptr;
}

int qcom1_close(hw_device_t *dev) {
  // Releases the object qcom1_open allocated. The cast back from hw_device_t needs common to be
  // the first member.
  delete reinterpret_cast<gralloc1_device_t *>(dev);
  return 0;
}

int qcom1_open(const hw_module_t *module, const char *id, hw_device_t **device) {
  if (strcmp(id, GRALLOC_HARDWARE_MODULE_ID) != 0) return -EINVAL;
  auto *dev = new gralloc1_device_t{};
  dev->common.tag = HARDWARE_DEVICE_TAG;
  dev->common.version = 0x100;
  dev->common.module = const_cast<hw_module_t *>(module);
  dev->common.close = qcom1_close;
  dev->getFunction = qcom1_get_function;
  *device = &dev->common;
  return 0;
}

hw_module_methods_t qcom1_methods = {qcom1_open};

gralloc_module_t make_module(const char *name, const char *author, uint16_t version, bool ycbcr,
                             int (*perform)(const gralloc_module_t *, int, ...)) {
  // Value-initialized, so callbacks not set below stay null, and a caller can tell a missing
  // lock_ycbcr or perform from one that fails.
  gralloc_module_t m{};
  m.common.tag = HARDWARE_MODULE_TAG;
  m.common.module_api_version = version;
  m.common.hal_api_version = HARDWARE_HAL_API_VERSION;
  m.common.id = GRALLOC_HARDWARE_MODULE_ID;
  m.common.name = name;
  m.common.author = author;
  m.unlock = unlock;
  m.perform = perform;
  if (ycbcr) m.lock_ycbcr = lock_ycbcr;
  return m;
}

struct named_module {
  // The selection name matched by choose, separate from the module name that callers see.
  const char *key;
  gralloc_module_t module;
};

named_module modules[] = {
    {"cros", make_module("CrOS Gralloc", "Chrome OS", 3, true, cros_perform)},
    {"cros-noperform", make_module("CrOS Gralloc", "Chrome OS", 3, true, nullptr)},
    {"libdrm", make_module("GBM Memory Allocator", "Android-x86", 3, true, nullptr)},
    {"qcom", make_module("Graphics Memory Allocator Module", "The Android Open Source Project", 3, false,
                         qcom_perform)},
    {"qcom1", [] {
       // This module has no direct callbacks for queries; they go through the device opened by its
       // methods table.
       gralloc_module_t m = make_module("Graphics Memory Module", "Code Aurora Forum", 0x100, false, nullptr);
       m.common.methods = &qcom1_methods;
       return m;
     }()},
    {"plain", make_module("Plain Gralloc", "OmbrelVK", 3, true, nullptr)},
    {"bare", make_module("Bare Gralloc", "OmbrelVK", 3, false, nullptr)},
};

std::mutex select_mutex;
const gralloc_module_t *selected;
// Tells a deliberate "no module" from a null pointer that merely has not been set yet.
bool selected_none;
bool chosen;

// Callers must hold select_mutex. An unknown name returns false and leaves the previous selection
// in place.
bool choose(const char *name) {
  for (auto &m : modules)
    if (strcmp(m.key, name) == 0) {
      selected = &m.module;
      selected_none = false;
      chosen = true;
      return true;
    }
  if (strcmp(name, "none") == 0) {
    selected = nullptr;
    selected_none = true;
    chosen = true;
    return true;
  }
  return false;
}

} // namespace

extern "C" {

int ombrel_gralloc_select(const char *name) {
  std::lock_guard<std::mutex> g(select_mutex);
  return name && choose(name) ? 0 : -1;
}

int ombrel_gralloc_calls(const char *entry) {
  std::lock_guard<std::mutex> g(calls_mutex);
  auto it = calls.find(entry);
  return it == calls.end() ? 0 : it->second;
}

void ombrel_gralloc_reset_calls(void) {
  std::lock_guard<std::mutex> g(calls_mutex);
  calls.clear();
}

int hw_get_module(const char *id, const hw_module_t **module) {
  if (!id || !module || strcmp(id, GRALLOC_HARDWARE_MODULE_ID) != 0) return -ENOENT;
  std::lock_guard<std::mutex> g(select_mutex);
  // Without an earlier explicit selection, the first lookup decides: the environment variable if
  // it names a known entry, otherwise "cros". The choice then sticks, so later changes to the
  // variable have no effect, while ombrel_gralloc_select can still replace it.
  if (!chosen) {
    const char *env = getenv("OMBREL_GRALLOC");
    if (!env || !choose(env)) choose("cros");
  }
  if (selected_none) return -ENOENT;
  *module = &selected->common;
  return 0;
}

} // extern "C"
