/* BPTC (BC7 and BC6H) block decoding. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

/* BC7 into 4 bytes per texel; BC6H into four floats per texel (alpha 1.0).
 * Strides in bytes. A source stride below 4 * width, or below one row of
 * blocks, means rows of blocks follow each other directly. Nothing is
 * written outside the width x height texels. */
void decompress_rgba_unorm(int width, int height, const uint8_t *src, int src_stride,
                           uint8_t *dst, int dst_stride);
void decompress_rgb_float(int width, int height, const uint8_t *src, int src_stride, float *dst,
                          int dst_stride, bool is_signed);

/* The standard's tables: the subset of texel k in bits 2k and 2k + 1 of a
 * partition word; anchor texels of subset 1 (two subsets) and of subsets 1
 * and 2 (three subsets). */
extern const uint32_t partition_table1[64];
extern const uint32_t partition_table2[64];
extern const uint8_t anchor_indices[3][64];

struct bptc_float_bitfield {
   int8_t endpoint; /* 0-3, -1 ends the list */
   uint8_t component; /* 0 red, 1 green, 2 blue */
   uint8_t offset; /* first bit within the endpoint value */
   uint8_t n_bits;
   bool reverse; /* the block's first bit goes to the field's highest bit */
};

struct bptc_float_mode {
   bool reserved;
   bool transformed_endpoints;
   int n_partition_bits;
   int n_endpoint_bits;
   int n_index_bits;
   int n_delta_bits[3];
   struct bptc_float_bitfield bitfields[24];
};

/* Indexed by the row number formed from the mode bits of byte 0. */
extern const struct bptc_float_mode bptc_float_modes[18];
