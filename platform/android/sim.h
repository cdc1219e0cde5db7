// Shared helpers of the Android stand-ins.
#pragma once

#include "hardware/gralloc.h"
#include "ombrel/android_sim.h"

int ombrel_hal_format_bpp(int format);
bool ombrel_hal_format_is_yuv(int format);
// The canned plane addresses (as offsets) of a YUV buffer; false for others.
bool ombrel_yuv_planes(const ombrel_gralloc_handle *h, android_ycbcr *out);
