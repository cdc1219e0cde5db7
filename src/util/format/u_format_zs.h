/* Depth/stencil packing used outside the unpack records. */
#pragma once

#include <stdint.h>

/* Float depth to Z24X8_UNORM words: x * 16777215 truncated (negative and
 * NaN give 0), low 24 bits kept, not clamped to 1. The source stride is
 * applied in whole floats, the destination stride in bytes. */
void util_format_z24x8_unorm_pack_z_float(uint8_t *dst, uint32_t dst_stride, const float *src,
                                          uint32_t src_stride, uint32_t width, uint32_t height);
