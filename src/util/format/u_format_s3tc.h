/* S3TC (DXT1, DXT3, DXT5) block decoding. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

/* Decodes texel (i, j) of the block ((row_length + 3) / 4) * (j / 4) + i / 4
 * of data into R, G, B, A bytes. */
typedef void (*util_format_dxtn_fetch_t)(int row_length, const uint8_t *data, int i, int j,
                                         uint8_t *rgba);

extern const util_format_dxtn_fetch_t util_format_dxt1_rgb_fetch;
extern const util_format_dxtn_fetch_t util_format_dxt1_rgba_fetch;
extern const util_format_dxtn_fetch_t util_format_dxt3_rgba_fetch;
extern const util_format_dxtn_fetch_t util_format_dxt5_rgba_fetch;

/* Colour of texel (i, j) of an 8-byte colour block, alpha 255 unless the
 * punch-through texel of variant 1. variant: 0 opaque DXT1, 1 DXT1 with
 * punch-through alpha, 2 the colour part of DXT3 and DXT5 (four colours). */
void dxt135_decode_imageblock(const uint8_t *block, int i, int j, unsigned variant,
                              uint8_t *rgba);

/* Float rectangle walker of every S3TC format. */
void util_format_dxtn_rgb_unpack_rgba_float(float *dst, uint32_t dst_stride, const uint8_t *src,
                                            uint32_t src_stride, uint32_t width, uint32_t height,
                                            util_format_dxtn_fetch_t fetch, unsigned block_bytes,
                                            bool srgb);
