/* Control of the Android platform stand-ins (libombrel_android.so): hardware
 * buffers, the gralloc modules behind hw_get_module("gralloc") and sync files.
 * The driver never calls these; tests do.
 *
 * Every buffer handle of the stand-ins is an ombrel_gralloc_handle: a native
 * handle with one file descriptor (a memfd) and the ints below. Its byte
 * layout matches the libdrm gralloc handle where that back end reads it.
 *
 * Setting OMBREL_GRALLOC (read when no module was selected) names the module
 * hw_get_module("gralloc") loads; default "cros".
 */
#ifndef OMBREL_ANDROID_SIM_H
#define OMBREL_ANDROID_SIM_H

#include <stdint.h>

#include "cutils/native_handle.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OMBREL_GRALLOC_HANDLE_MAGIC 0x4f4d4248 /* "OMBH" */

/* Canned answers a buffer's gralloc gives. */
enum ombrel_gralloc_layout {
  OMBREL_LAYOUT_NORMAL = 0,
  OMBREL_LAYOUT_BAD_PLANE_OFFSET = 1, /* a chroma plane at offset 0 */
  OMBREL_LAYOUT_CB_BEFORE_CR = 2,     /* YV12 planes in Y, Cb, Cr order */
  OMBREL_LAYOUT_NO_YCBCR = 3,         /* lock_ycbcr and its perform fail */
  OMBREL_LAYOUT_COMPRESSED = 4,       /* QCOM reports UBWC compression */
};

struct ombrel_gralloc_handle {
  native_handle_t base; /* numFds 1, numInts OMBREL_GRALLOC_HANDLE_INTS */
  int fd;               /* byte 12 */
  int magic;            /* byte 16 */
  int version;          /* byte 20: 4; the fallback reads bit 27 as compressed */
  int width;            /* byte 24 */
  int height;           /* byte 28 */
  int format;           /* byte 32: HAL pixel format */
  int layers;           /* byte 36 */
  int stride_bytes;     /* byte 40: stride of plane 0 */
  int layout;           /* byte 44: ombrel_gralloc_layout */
  uint32_t modifier_lo; /* byte 48: DRM format modifier */
  uint32_t modifier_hi;
  int pixel_stride; /* in pixels */
  int usage_lo;
  int usage_hi;
  int size_lo;
  int size_hi;
};
#define OMBREL_GRALLOC_HANDLE_INTS \
  ((int)((sizeof(struct ombrel_gralloc_handle) - sizeof(native_handle_t)) / sizeof(int)) - 1)

/* A window-buffer stand-in over a new memfd sized for the buffer; null on
 * failure. Free with native_handle_close and native_handle_delete. */
struct ombrel_gralloc_handle *ombrel_gralloc_handle_create(int width, int height, int hal_format, int layout);

/* Selects the module hw_get_module("gralloc") loads: "cros" (CrOS Gralloc
 * with perform), "cros-noperform", "libdrm" (GBM Memory Allocator), "qcom"
 * (gralloc0 perform), "qcom1" (gralloc1 device), "plain" (lock_ycbcr only),
 * "bare" (no lock_ycbcr), or "none" (no module). Returns 0, or -1 for an
 * unknown name. */
int ombrel_gralloc_select(const char *name);

/* Calls into the loaded module since the last reset, by entry: "perform:<op>",
 * "gralloc1_perform:<op>", "lock_ycbcr", "unlock". */
int ombrel_gralloc_calls(const char *entry);
void ombrel_gralloc_reset_calls(void);

/* Hardware buffers alive now. */
int ombrel_ahb_live_count(void);

/* A sync file the test signals: an eventfd that polls readable once
 * signalled. */
int ombrel_sync_file_create(void);
int ombrel_sync_file_signal(int fd);

#ifdef __cplusplus
}
#endif
#endif
