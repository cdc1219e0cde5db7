// The four gralloc back ends: the ChromeOS perform API, libdrm's handle, the
// Qualcomm perform API, and the fallback over lock_ycbcr.
#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hardware/gralloc_cros.h"
#include "hardware/gralloc_qcom.h"
#include "util/log.h"
#include "vulkan/runtime/u_gralloc.h"

namespace {

// Implements the gralloc back ends behind the u_gralloc function table. Each create loads the
// platform module, and all but the fallback check its identity and return null after unloading it
// when it is not theirs, which lets the caller try the next kind. An accepted module stays loaded
// for the life of the wrapper and is released by its destroy hook. Queries cast the base pointer
// back to the concrete struct, ask the module for the layout and use the shared helpers to
// translate it. The libdrm back end also owns a private fallback instance that does part of its
// query.
const gralloc_module_t *load_gralloc(void) {
  const hw_module_t *mod = nullptr;
  if (hw_get_module(GRALLOC_HARDWARE_MODULE_ID, &mod) != 0 || !mod) return nullptr;
  return reinterpret_cast<const gralloc_module_t *>(mod);
}

// Accepts null because the fallback back end keeps working without a module.
void unload_gralloc(const gralloc_module_t *mod) {
  if (mod && mod->common.dso) dlclose(mod->common.dso);
}

bool has_name(const gralloc_module_t *mod, const char *name) {
  return mod->common.name && strcmp(mod->common.name, name) == 0;
}

bool has_author(const gralloc_module_t *mod, const char *author) {
  return mod->common.author && strcmp(mod->common.author, author) == 0;
}

// ---- fallback ----

struct fallback_gralloc {
  // Must stay the first member: the hooks receive a u_gralloc pointer and cast it straight to this
  // struct. The same holds for the other back ends.
  u_gralloc base;
  const gralloc_module_t *module;
};

// YUV formats go through lock_ycbcr for their plane layout, everything else through the
// single-plane helper. An implementation-defined format may be either, so it tries the lock first
// and drops to a single plane when the lock fails. A lock that succeeds with an unknown layout is
// an error, not a reason to drop down.
int fallback_get_buffer_info(u_gralloc *g, const u_gralloc_buffer_handle *hnd, u_gralloc_buffer_basic_info *out) {
  auto *gr = reinterpret_cast<fallback_gralloc *>(g);
  const native_handle_t *h = hnd->handle;
  if (!h || h->numFds == 0) return -EINVAL;
  if (is_hal_format_yuv(hnd->hal_format)) {
    int num_fds = h->numFds < 3 ? h->numFds : 3;
    if (!gr->module || !gr->module->lock_ycbcr) return -EINVAL;
    android_ycbcr ycbcr = {};
    // Usage 0 and an empty rectangle: the call is made for the layout it reports, not to touch
    // pixels. That is why the buffer can be unlocked before the result is read.
    int ret = gr->module->lock_ycbcr(gr->module, h, 0, 0, 0, 0, 0, &ycbcr);
    if (ret == 0) {
      if (gr->module->unlock) gr->module->unlock(gr->module, h);
      if (bufferinfo_from_ycbcr(&ycbcr, hnd, out) != 0) return -EINVAL;
      out->fds[0] = h->data[0];
      // A plane without its own descriptor shares the first. With two descriptors and three
      // planes, plane 1 uses data[1] and plane 2 goes back to data[0].
      for (int i = 1; i < out->num_planes; i++) out->fds[i] = num_fds == 1 ? h->data[0] : h->data[i < num_fds ? i : 0];
      return 0;
    }
    if (hnd->hal_format != HAL_PIXEL_FORMAT_IMPLEMENTATION_DEFINED) {
      zuna_logw("gralloc->lock_ycbcr failed: %d", ret);
      return -EINVAL;
    }
  }
  int ret = u_gralloc_single_plane_info(hnd, out);
  if (ret) return ret;
  // Bit 27 of the second int after the descriptors marks a compressed buffer.
  if (h->numInts >= 2 && (h->data[h->numFds + 1] & 0x08000000))
    out->modifier = U_GRALLOC_DRM_FORMAT_MOD_QCOM_COMPRESSED;
  // Without the mark the modifier is not written, so this relies on the zeroed struct that
  // u_gralloc_get_buffer_basic_info passes in.
  return 0;
}

void fallback_destroy(u_gralloc *g) {
  auto *gr = reinterpret_cast<fallback_gralloc *>(g);
  unload_gralloc(gr->module);
  free(gr);
}

// ---- CrOS ----

struct cros_gralloc {
  u_gralloc base;
  const gralloc_module_t *module;
};

int cros_get_buffer_info(u_gralloc *g, const u_gralloc_buffer_handle *hnd, u_gralloc_buffer_basic_info *out) {
  auto *gr = reinterpret_cast<cros_gralloc *>(g);
  cros_gralloc0_buffer_info info = {};
  if (gr->module->perform(gr->module, CROS_GRALLOC_DRM_GET_BUFFER_INFO, hnd->handle, &info) != 0) return -EINVAL;
  // Clamped to the four entries of the output arrays, so a reported 6 becomes 4 and a negative
  // count becomes 0. The plane count is therefore the module's descriptor count.
  int n = info.num_fds < 0 ? 0 : info.num_fds > 4 ? 4 : info.num_fds;
  out->drm_fourcc = info.drm_fourcc;
  out->modifier = info.modifier;
  out->num_planes = n;
  for (int i = 0; i < n; i++) {
    out->fds[i] = info.fds[i];
    out->offsets[i] = info.offset[i];
    out->strides[i] = info.stride[i];
  }
  return 0;
}

// Reads the six-bit standard field at bits 16 to 21 of the dataspace. For 0x08060000 it is 6,
// which selects BT.2020. The range field at bits 27 to 29 of the same value is 1, which the caller
// reports as full range.
uint32_t cros_color_space(int32_t dataspace) {
  switch ((dataspace >> 16) & 0x3f) {
  case 1: return U_GRALLOC_ITU_REC709;
  case 6:
  case 7: return U_GRALLOC_ITU_REC2020;
  default: return U_GRALLOC_ITU_REC601; // 0, 2 to 5, and anything unknown
  }
}

// Reports success even when the module cannot answer; the result is then narrow-range BT.601 with
// both sitings at 0.5.
int cros_get_buffer_color_info(u_gralloc *g, const u_gralloc_buffer_handle *hnd, u_gralloc_buffer_color_info *out) {
  auto *gr = reinterpret_cast<cros_gralloc *>(g);
  int32_t dataspace = 0, siting = 0;
  int ret = gr->module->perform(gr->module, CROS_GRALLOC_DRM_GET_BUFFER_COLOR_INFO, hnd->handle, &dataspace, &siting);
  if (ret != 0) {
    out->yuv_color_space = U_GRALLOC_ITU_REC601;
    out->sample_range = U_GRALLOC_YUV_NARROW_RANGE;
  } else {
    out->yuv_color_space = cros_color_space(dataspace);
    out->sample_range = ((dataspace >> 27) & 0x7) == 1 ? U_GRALLOC_YUV_FULL_RANGE : U_GRALLOC_YUV_NARROW_RANGE;
  }
  // Both axes start at 0.5 and a recognised siting moves one or both to 0. Other values keep the
  // default.
  uint32_t h = U_GRALLOC_CHROMA_SITING_0_5, v = U_GRALLOC_CHROMA_SITING_0_5;
  if (ret == 0) {
    if (siting == 3) h = U_GRALLOC_CHROMA_SITING_0;
    else if (siting == 4) v = U_GRALLOC_CHROMA_SITING_0;
    else if (siting == 5) h = v = U_GRALLOC_CHROMA_SITING_0;
  }
  out->horizontal_siting = h;
  out->vertical_siting = v;
  return 0;
}

int cros_get_front_rendering_usage(u_gralloc *g, uint64_t *out_usage) {
  auto *gr = reinterpret_cast<cros_gralloc *>(g);
  uint32_t usage = 0;
  if (gr->module->perform(gr->module, CROS_GRALLOC_DRM_GET_USAGE, CROS_GRALLOC_DRM_GET_USAGE_FRONT_RENDERING_BIT,
                          &usage) != 0)
    return -EOPNOTSUPP;
  *out_usage = usage;
  return 0;
}

void cros_destroy(u_gralloc *g) {
  auto *gr = reinterpret_cast<cros_gralloc *>(g);
  unload_gralloc(gr->module);
  free(gr);
}

// ---- libdrm ----

struct libdrm_gralloc {
  u_gralloc base;
  const gralloc_module_t *module;
  // Owned by this wrapper and created directly, outside the shared cache, so it is not counted and
  // is destroyed through its own hook.
  u_gralloc *fallback;
};

int libdrm_get_buffer_info(u_gralloc *g, const u_gralloc_buffer_handle *hnd, u_gralloc_buffer_basic_info *out) {
  auto *gr = reinterpret_cast<libdrm_gralloc *>(g);
  const native_handle_t *h = hnd->handle;
  // libdrm's gralloc_handle_t: version at byte 20, stride at 40, modifier at 48.
  const int needed = 56;
  // The header takes 12 bytes, so reaching 56 takes at least 11 descriptors and ints together. The
  // check comes before the reads at fixed offsets below, which would otherwise run past a shorter
  // handle.
  const int have = (int)sizeof(native_handle_t) + (h->numFds + h->numInts) * (int)sizeof(int);
  if (have < needed) return -EINVAL;
  const char *bytes = reinterpret_cast<const char *>(h);
  int version, stride;
  uint64_t modifier;
  memcpy(&version, bytes + 20, sizeof(version));
  memcpy(&stride, bytes + 40, sizeof(stride));
  memcpy(&modifier, bytes + 48, sizeof(modifier));
  // Another version is logged but still read with the same offsets.
  if (version != 4) zuna_loge("Unexpected gralloc handle version %d", version);
  (void)gr->fallback->get_buffer_basic_info(gr->fallback, hnd, out);
  // Written after the fallback has filled the struct, because the fallback sets its own modifier
  // and stride. The handle's values win for the modifier and plane 0; the format, descriptors and
  // offsets remain the fallback's.
  out->modifier = modifier;
  out->strides[0] = stride;
  return 0;
}

void libdrm_destroy(u_gralloc *g) {
  auto *gr = reinterpret_cast<libdrm_gralloc *>(g);
  unload_gralloc(gr->module);
  if (gr->fallback) gr->fallback->destroy(gr->fallback);
  free(gr);
}

// ---- QCOM ----

typedef int (*qcom_perform_fn)(const void *target, int operation, ...);

struct qcom_gralloc {
  u_gralloc base;
  const gralloc_module_t *module;
  // Opened for newer modules and null for older ones, where the module itself takes the perform
  // calls.
  gralloc1_device_t *gralloc1;
  // First argument of every perform call: the opened device or the module, whichever supplied the
  // function.
  const void *perform_target;
  qcom_perform_fn perform;
  u_gralloc *fallback;
};

int qcom_get_buffer_info(u_gralloc *g, const u_gralloc_buffer_handle *hnd, u_gralloc_buffer_basic_info *out) {
  auto *gr = reinterpret_cast<qcom_gralloc *>(g);
  const native_handle_t *h = hnd->handle;
  if (!h || h->numFds == 0) return -EINVAL;
  int compressed = 0;
  int ret = gr->perform(gr->perform_target, GRALLOC_MODULE_PERFORM_GET_UBWC_FLAG, h, &compressed);
  // A failed flag query counts as uncompressed and does not fail the whole request.
  uint64_t modifier = ret == 0 && compressed ? U_GRALLOC_DRM_FORMAT_MOD_QCOM_COMPRESSED : 0;
  if (is_hal_format_yuv(hnd->hal_format)) {
    android_ycbcr ycbcr = {};
    ret = gr->perform(gr->perform_target, GRALLOC_MODULE_PERFORM_GET_YCBCR, h, &ycbcr);
    if (ret == 0) {
      if (bufferinfo_from_ycbcr(&ycbcr, hnd, out) != 0) return -EINVAL;
      // Every plane shares the first descriptor here, unlike in the fallback back end; the planes
      // differ by offset.
      for (int i = 0; i < out->num_planes; i++) out->fds[i] = h->data[0];
      out->modifier = modifier;
      return 0;
    }
    zuna_logw("gralloc->lock_ycbcr failed: %d", ret);
    if (hnd->hal_format != HAL_PIXEL_FORMAT_IMPLEMENTATION_DEFINED) return -EINVAL;
  }
  ret = u_gralloc_single_plane_info(hnd, out);
  if (ret) return ret;
  out->modifier = modifier;
  return 0;
}

// Also unwinds a half-built wrapper from u_gralloc_qcom_create, hence the null checks. The device
// must be closed before the module is unloaded, since its close function may live in that library.
void qcom_destroy(u_gralloc *g) {
  auto *gr = reinterpret_cast<qcom_gralloc *>(g);
  if (gr->gralloc1) gr->gralloc1->common.close(&gr->gralloc1->common);
  unload_gralloc(gr->module);
  if (gr->fallback) gr->fallback->destroy(gr->fallback);
  free(gr);
}

} // namespace

u_gralloc *u_gralloc_fallback_create(void) {
  // Zeroed memory matters: hooks left null are how the front end knows that a query is missing,
  // here the colour and front-rendering ones.
  auto *gr = static_cast<fallback_gralloc *>(calloc(1, sizeof(fallback_gralloc)));
  if (!gr) return nullptr;
  gr->module = load_gralloc();
  // A missing module or lock_ycbcr is only a warning, because single-plane buffers can be
  // described from the handle alone.
  if (!gr->module) zuna_logw("No gralloc hwmodule detected (video buffers won't be supported)");
  else if (!gr->module->lock_ycbcr) zuna_logw("Gralloc doesn't support lock_ycbcr (video buffers won't be supported)");
  gr->base.get_buffer_basic_info = fallback_get_buffer_info;
  gr->base.destroy = fallback_destroy;
  gr->base.type = U_GRALLOC_TYPE_FALLBACK;
  zuna_logi("Using fallback gralloc implementation");
  return &gr->base;
}

u_gralloc *u_gralloc_cros_api_create(void) {
  const gralloc_module_t *mod = load_gralloc();
  if (!mod) return nullptr;
  if (!has_name(mod, "CrOS Gralloc")) {
    unload_gralloc(mod);
    return nullptr;
  }
  if (!mod->perform) {
    zuna_logw("Oops. CrOS gralloc doesn't have perform callback");
    unload_gralloc(mod);
    return nullptr;
  }
  auto *gr = static_cast<cros_gralloc *>(calloc(1, sizeof(cros_gralloc)));
  if (!gr) {
    unload_gralloc(mod);
    return nullptr;
  }
  gr->module = mod;
  gr->base.get_buffer_basic_info = cros_get_buffer_info;
  gr->base.get_buffer_color_info = cros_get_buffer_color_info;
  gr->base.get_front_rendering_usage = cros_get_front_rendering_usage;
  gr->base.destroy = cros_destroy;
  gr->base.type = U_GRALLOC_TYPE_CROS;
  zuna_logi("Using gralloc0 CrOS API");
  return &gr->base;
}

u_gralloc *u_gralloc_libdrm_create(void) {
  const gralloc_module_t *mod = load_gralloc();
  if (!mod) return nullptr;
  if (!has_name(mod, "GBM Memory Allocator")) {
    unload_gralloc(mod);
    return nullptr;
  }
  zuna_logw("Using gralloc header from libdrm/android/gralloc_handle.h.  This is not recommended for new "
            "distributions.  Initializing a fallback gralloc as a helper:");
  auto *gr = static_cast<libdrm_gralloc *>(calloc(1, sizeof(libdrm_gralloc)));
  // Both allocations are settled by one check: if the first failed, no fallback is made, and
  // freeing null does nothing.
  u_gralloc *fallback = gr ? u_gralloc_fallback_create() : nullptr;
  if (!fallback) {
    free(gr);
    unload_gralloc(mod);
    return nullptr;
  }
  gr->module = mod;
  gr->fallback = fallback;
  gr->base.get_buffer_basic_info = libdrm_get_buffer_info;
  gr->base.destroy = libdrm_destroy;
  gr->base.type = U_GRALLOC_TYPE_LIBDRM;
  return &gr->base;
}

u_gralloc *u_gralloc_qcom_create(void) {
  const gralloc_module_t *mod = load_gralloc();
  if (!mod) return nullptr;
  // Name and author must match as a pair; a known name with a different author is turned down.
  bool aosp = has_name(mod, "Graphics Memory Allocator Module") && has_author(mod, "The Android Open Source Project");
  bool caf = has_name(mod, "Graphics Memory Module") && has_author(mod, "Code Aurora Forum");
  if (!aosp && !caf) {
    unload_gralloc(mod);
    return nullptr;
  }
  auto *gr = static_cast<qcom_gralloc *>(calloc(1, sizeof(qcom_gralloc)));
  if (!gr) {
    unload_gralloc(mod);
    return nullptr;
  }
  gr->module = mod;
  bool ok = false;
  // Above version 3 the perform function has to be fetched from an opened device. If opening
  // fails, perform stays null and the wrapper is rejected below.
  if (mod->common.module_api_version > 3) {
    hw_device_t *dev = nullptr;
    if (mod->common.methods && mod->common.methods->open &&
        mod->common.methods->open(&mod->common, GRALLOC_HARDWARE_MODULE_ID, &dev) == 0 && dev) {
      gr->gralloc1 = reinterpret_cast<gralloc1_device_t *>(dev);
      gr->perform_target = gr->gralloc1;
      gr->perform = reinterpret_cast<qcom_perform_fn>(gr->gralloc1->getFunction(gr->gralloc1, GRALLOC1_FUNCTION_PERFORM));
    }
  } else {
    gr->perform_target = mod;
    gr->perform = reinterpret_cast<qcom_perform_fn>(mod->perform);
  }
  if (gr->perform) {
    int stride = 0;
    // A trial call: the module is accepted only if it returns success and a nonzero stride for a
    // 1024-pixel RGBA width, which shows that it understands these operations.
    ok = gr->perform(gr->perform_target, GRALLOC_MODULE_PERFORM_GET_STRIDE, 1024, HAL_PIXEL_FORMAT_RGBA_8888,
                     &stride) == 0 &&
         stride != 0;
  }
  if (ok) {
    zuna_logi("Using QCOM gralloc (aosp/hardware/qcom/display/*/libgralloc). ");
    zuna_logw("QCOM Gralloc API is old. Consider using Gralloc4 API instead.");
    gr->fallback = u_gralloc_fallback_create();
    ok = gr->fallback != nullptr;
  }
  if (!ok) {
    qcom_destroy(&gr->base);
    return nullptr;
  }
  gr->base.get_buffer_basic_info = qcom_get_buffer_info;
  gr->base.destroy = qcom_destroy;
  gr->base.type = U_GRALLOC_TYPE_QCOM;
  return &gr->base;
}
