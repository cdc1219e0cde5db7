// The wrapper cache, the queries and the helpers the back ends share.
#include "vulkan/runtime/u_gralloc.h"

#include <cerrno>
#include <cstring>

#include "util/log.h"
#include "util/simple_mtx.h"

namespace {

// Hands out shared gralloc wrappers and turns buffer handles into DRM layouts. Creation probes the
// back ends under one mutex and caches the result with a count. Destruction takes the same mutex,
// and the last release runs the back end's destroy hook. Queries take no lock: they go through the
// wrapper's function table, so a caller must hold its reference while querying. The format tables
// and layout helpers at the end are called by the back ends from inside those queries.
struct cache_slot {
  u_gralloc *gralloc;
  int refcount;
};

futex_mutex u_gralloc_mutex;
// Indexed by the requested type, not the one found. A wrapper obtained through AUTO stays in slot
// 0 whatever its type field says, so an explicit request for the same kind builds a second wrapper
// in its own slot.
cache_slot u_gralloc_cache[U_GRALLOC_TYPE_COUNT];

// The order is the probing order for AUTO. The fallback must stay last because its create succeeds
// even without a gralloc module and would hide anything listed after it.
struct {
  u_gralloc_type type;
  u_gralloc *(*create)(void);
} const u_grallocs[] = {
    {U_GRALLOC_TYPE_CROS, u_gralloc_cros_api_create},
    {U_GRALLOC_TYPE_LIBDRM, u_gralloc_libdrm_create},
    {U_GRALLOC_TYPE_QCOM, u_gralloc_qcom_create},
    {U_GRALLOC_TYPE_FALLBACK, u_gralloc_fallback_create},
};

struct droid_yuv_format {
  int native;
  int is_ycrcb;
  size_t chroma_step;
  uint32_t fourcc;
};

// The native format, chroma order and chroma step must match together. A combination without a
// row, such as step 2 with Cr first, is rejected by bufferinfo_from_ycbcr.
const droid_yuv_format droid_yuv_formats[] = {
    {HAL_PIXEL_FORMAT_YCBCR_420_888, 0, 2, u_gralloc_fourcc('N', 'V', '1', '2')},
    {HAL_PIXEL_FORMAT_YCBCR_420_888, 0, 1, u_gralloc_fourcc('Y', 'U', '1', '2')},
    {HAL_PIXEL_FORMAT_YCBCR_420_888, 1, 1, u_gralloc_fourcc('Y', 'V', '1', '2')},
    {HAL_PIXEL_FORMAT_YV12, 1, 1, u_gralloc_fourcc('Y', 'V', '1', '2')},
    {HAL_PIXEL_FORMAT_IMPLEMENTATION_DEFINED, 0, 2, u_gralloc_fourcc('N', 'V', '1', '2')},
    {HAL_PIXEL_FORMAT_IMPLEMENTATION_DEFINED, 0, 1, u_gralloc_fourcc('Y', 'U', '1', '2')},
    {HAL_PIXEL_FORMAT_IMPLEMENTATION_DEFINED, 1, 1, u_gralloc_fourcc('Y', 'V', '1', '2')},
};

} // namespace

u_gralloc *u_gralloc_create(u_gralloc_type type) {
  // The unsigned cast turns a negative type into a large number, so one comparison guards both
  // ends of the cache index.
  if ((unsigned)type >= U_GRALLOC_TYPE_COUNT) return nullptr;
  futex_mutex_lock(&u_gralloc_mutex);
  cache_slot &slot = u_gralloc_cache[type];
  u_gralloc *out = nullptr;
  if (slot.gralloc) {
    slot.refcount++;
    out = slot.gralloc;
  } else {
    if (type == U_GRALLOC_TYPE_AUTO) {
      for (const auto &g : u_grallocs)
        if ((out = g.create())) {
          out->type = g.type;
          break;
        }
    } else {
      for (const auto &g : u_grallocs)
        if (g.type == type && (out = g.create())) {
          out->type = g.type;
          break;
        }
    }
    // A failed probe leaves the slot empty, so the next call probes again. Probing happens with
    // the mutex held, which stops two threads from each building a wrapper for one slot.
    if (out) slot = {out, 1};
  }
  futex_mutex_unlock(&u_gralloc_mutex);
  return out;
}

// Finds the slot by pointer. After two creates of one type the count is 2: the first destroy only
// lowers it to 1, the second runs the hook and empties the slot. The caller's pointer is cleared
// either way.
void u_gralloc_destroy(u_gralloc **gralloc) {
  if (!gralloc || !*gralloc) return;
  futex_mutex_lock(&u_gralloc_mutex);
  for (cache_slot &slot : u_gralloc_cache) {
    if (slot.gralloc != *gralloc) continue;
    if (--slot.refcount == 0) {
      slot.gralloc->destroy(slot.gralloc);
      slot.gralloc = nullptr;
    }
    break;
  }
  futex_mutex_unlock(&u_gralloc_mutex);
  *gralloc = nullptr;
}

int u_gralloc_get_buffer_basic_info(u_gralloc *gralloc, const u_gralloc_buffer_handle *hnd,
                                    u_gralloc_buffer_basic_info *out) {
  // The back end fills a zeroed local, so fields it leaves alone read as 0 and a failure halfway
  // leaves the caller's struct untouched.
  u_gralloc_buffer_basic_info info = {};
  int ret = gralloc->get_buffer_basic_info(gralloc, hnd, &info);
  if (ret == 0) *out = info;
  return ret;
}

int u_gralloc_get_buffer_color_info(u_gralloc *gralloc, const u_gralloc_buffer_handle *hnd,
                                    u_gralloc_buffer_color_info *out) {
  // A back end without this hook still gives success, with narrow-range BT.601 and centred chroma
  // as the answer.
  if (!gralloc->get_buffer_color_info) {
    *out = {U_GRALLOC_ITU_REC601, U_GRALLOC_YUV_NARROW_RANGE, U_GRALLOC_CHROMA_SITING_0_5,
            U_GRALLOC_CHROMA_SITING_0_5};
    return 0;
  }
  u_gralloc_buffer_color_info info = {};
  int ret = gralloc->get_buffer_color_info(gralloc, hnd, &info);
  if (ret == 0) *out = info;
  return ret;
}

int u_gralloc_get_front_rendering_usage(u_gralloc *gralloc, uint64_t *out_usage) {
  if (!gralloc->get_front_rendering_usage) return -EOPNOTSUPP;
  return gralloc->get_front_rendering_usage(gralloc, out_usage);
}

bool is_hal_format_yuv(int hal_format) {
  return hal_format == HAL_PIXEL_FORMAT_IMPLEMENTATION_DEFINED || hal_format == HAL_PIXEL_FORMAT_YCBCR_420_888 ||
         hal_format == HAL_PIXEL_FORMAT_YV12;
}

namespace {

struct hal_format_info {
  int hal_format;
  int bpp;
  uint32_t fourcc;
};

// The second column is bytes per pixel, which u_gralloc_single_plane_info multiplies by the pixel
// stride.
const hal_format_info hal_formats[] = {
    {1, 4, u_gralloc_fourcc('A', 'B', '2', '4')},  {2, 4, u_gralloc_fourcc('X', 'B', '2', '4')},  {4, 2, u_gralloc_fourcc('R', 'G', '1', '6')},
    {5, 4, u_gralloc_fourcc('A', 'R', '2', '4')},  {22, 8, u_gralloc_fourcc('A', 'B', '4', 'H')}, {34, 4, u_gralloc_fourcc('X', 'B', '2', '4')},
    {43, 4, u_gralloc_fourcc('A', 'B', '3', '0')}, {48, 2, u_gralloc_fourcc('R', '1', '6', ' ')}, {49, 4, u_gralloc_fourcc('R', 'G', '3', '2')},
    {50, 4, u_gralloc_fourcc('R', 'G', '3', '2')}, {51, 4, u_gralloc_fourcc('R', 'G', '3', '2')}, {52, 8, u_gralloc_fourcc('A', 'B', '4', 'H')},
    {53, 1, u_gralloc_fourcc('R', '8', ' ', ' ')},
};

const hal_format_info *find_hal_format(int hal_format) {
  for (const auto &f : hal_formats)
    if (f.hal_format == hal_format) return &f;
  return nullptr;
}

} // namespace

int get_hal_format_bpp(int hal_format) {
  const hal_format_info *f = find_hal_format(hal_format);
  return f ? f->bpp : 0;
}

uint32_t get_fourcc_from_hal_format(int hal_format) {
  const hal_format_info *f = find_hal_format(hal_format);
  if (!f) {
    zuna_logw("unsupported native buffer format 0x%x", hal_format);
    return 0;
  }
  return f->fourcc;
}

int bufferinfo_from_ycbcr(const android_ycbcr *ycbcr, const u_gralloc_buffer_handle *hnd,
                          u_gralloc_buffer_basic_info *out) {
  // The plane pointers are used as offsets from the buffer start, so the lower one tells which
  // chroma plane comes first. With cr at 0x1000, cb at 0x1400 and step 1 the result is YV12 with
  // offsets[1] = 0x1000. The descriptors and modifier are left to the caller.
  int is_ycrcb = (uintptr_t)ycbcr->cr < (uintptr_t)ycbcr->cb;
  uint32_t fourcc = 0;
  for (const auto &f : droid_yuv_formats)
    if (f.native == hnd->hal_format && f.is_ycrcb == is_ycrcb && f.chroma_step == ycbcr->chroma_step) {
      fourcc = f.fourcc;
      break;
    }
  if (!fourcc) {
    zuna_logw("unsupported YUV format, native = %x, chroma_order = %s, chroma_step = %zu", hnd->hal_format,
              is_ycrcb ? "YCrCb" : "YCbCr", ycbcr->chroma_step);
    return -EINVAL;
  }
  uintptr_t lo = is_ycrcb ? (uintptr_t)ycbcr->cr : (uintptr_t)ycbcr->cb;
  uintptr_t hi = is_ycrcb ? (uintptr_t)ycbcr->cb : (uintptr_t)ycbcr->cr;
  out->drm_fourcc = fourcc;
  out->num_planes = ycbcr->chroma_step == 2 ? 2 : 3;
  out->offsets[0] = (int)(uintptr_t)ycbcr->y;
  out->offsets[1] = (int)lo;
  out->offsets[2] = (int)hi;
  out->strides[0] = (int)ycbcr->ystride;
  out->strides[1] = (int)ycbcr->cstride;
  out->strides[2] = (int)ycbcr->cstride;
  return 0;
}

int u_gralloc_single_plane_info(const u_gralloc_buffer_handle *hnd, u_gralloc_buffer_basic_info *out) {
  uint32_t fourcc = get_fourcc_from_hal_format(hnd->hal_format);
  if (!fourcc) {
    zuna_loge("Failed to get drm_fourcc");
    return -EINVAL;
  }
  int stride = hnd->pixel_stride * get_hal_format_bpp(hnd->hal_format);
  // Every table row has a nonzero size, so a zero here comes from a zero pixel stride.
  if (stride == 0) {
    zuna_loge("Failed to calcuulate stride");
    return -EINVAL;
  }
  out->drm_fourcc = fourcc;
  out->num_planes = 1;
  // The descriptor is copied as a number and still belongs to the handle. Callers check beforehand
  // that the handle has one.
  out->fds[0] = hnd->handle->data[0];
  out->offsets[0] = 0;
  out->strides[0] = stride;
  return 0;
}
