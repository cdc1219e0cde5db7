/*
 * Pixel formats: the pipe_format enumeration, one constant description per
 * format, classification queries, swizzles and the unpack dispatch.
 *
 * The enumeration, the tables and every generated pack and unpack routine
 * come from u_format.txt through u_format_table.py.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "util/format/u_format_enum.h"

enum util_format_channel_kind {
   UTIL_FORMAT_TYPE_VOID = 0,
   UTIL_FORMAT_TYPE_UNSIGNED = 1,
   UTIL_FORMAT_TYPE_SIGNED = 2,
   UTIL_FORMAT_TYPE_FIXED = 3, /* signed 16.16 */
   UTIL_FORMAT_TYPE_FLOAT = 4,
};

enum pipe_swizzle : uint8_t {
   PIPE_SWIZZLE_X = 0,
   PIPE_SWIZZLE_Y = 1,
   PIPE_SWIZZLE_Z = 2,
   PIPE_SWIZZLE_W = 3,
   PIPE_SWIZZLE_0 = 4,
   PIPE_SWIZZLE_1 = 5,
   PIPE_SWIZZLE_NONE = 6,
};

enum util_format_colorspace {
   UTIL_FORMAT_COLORSPACE_RGB = 0,
   UTIL_FORMAT_COLORSPACE_SRGB = 1,
   UTIL_FORMAT_COLORSPACE_YUV = 2,
   UTIL_FORMAT_COLORSPACE_ZS = 3,
};

enum util_format_subsampling {
   UTIL_FORMAT_SUBSAMPLING_NONE = 0,
   UTIL_FORMAT_SUBSAMPLING_400 = 1,
   UTIL_FORMAT_SUBSAMPLING_420 = 2,
   UTIL_FORMAT_SUBSAMPLING_422 = 3,
   UTIL_FORMAT_SUBSAMPLING_440 = 4,
   UTIL_FORMAT_SUBSAMPLING_444 = 5,
};

enum util_format_layout_kind {
   UTIL_FORMAT_LAYOUT_PLAIN = 0,
   UTIL_FORMAT_LAYOUT_SUBSAMPLED = 1, /* subsampled or packed YUV/RGB */
   UTIL_FORMAT_LAYOUT_S3TC = 2,
   UTIL_FORMAT_LAYOUT_RGTC = 3, /* RGTC and LATC */
   UTIL_FORMAT_LAYOUT_ETC = 4,
   UTIL_FORMAT_LAYOUT_BPTC = 5,
   UTIL_FORMAT_LAYOUT_ASTC = 6,
   UTIL_FORMAT_LAYOUT_ATC = 7,
   UTIL_FORMAT_LAYOUT_PLANAR2 = 8,
   UTIL_FORMAT_LAYOUT_PLANAR3 = 9,
   UTIL_FORMAT_LAYOUT_FXT1 = 10,
   UTIL_FORMAT_LAYOUT_OTHER = 11,
};

struct util_format_channel_desc {
   uint32_t kind : 5; /* util_format_channel_kind */
   uint32_t normalized : 1;
   uint32_t pure_integer : 1;
   uint32_t size : 9;   /* bits */
   uint32_t shift : 16; /* bit offset of the least significant bit in the block */
};
static_assert(sizeof(struct util_format_channel_desc) == 4, "one word per channel");

struct util_format_description_record {
   uint32_t format; /* pipe_format, equal to the row index */
   const char *name;
   const char *short_name;
   uint32_t block_width;
   uint32_t block_height;
   uint32_t block_depth;
   uint32_t block_bits;
   uint32_t layout; /* util_format_layout_kind */
   uint8_t channel_count : 3;
   uint8_t is_array : 1;
   uint8_t is_bitmask : 1;
   uint8_t is_mixed : 1;
   uint8_t is_unorm : 1;
   uint8_t is_snorm : 1;
   struct util_format_channel_desc channel[4]; /* by increasing bit position */
   enum pipe_swizzle swizzle[4]; /* colour: source of R, G, B, A; depth/stencil: Z, S */
   uint32_t colorspace;          /* util_format_colorspace */
   uint32_t subsampling;         /* util_format_subsampling */
   uint32_t srgb_counterpart;    /* pipe_format, PIPE_FORMAT_NONE when there is none */
};

/* Eight unpack routines per format; an empty slot means the conversion is
 * not offered. Strides are in bytes, widths and heights in pixels. */
struct util_format_unpack_description_record {
   void (*unpack_rgba_8unorm)(uint8_t *dst, const uint8_t *src, uint32_t width);
   void (*unpack_rgba_8unorm_rect)(uint8_t *dst, uint32_t dst_stride, const uint8_t *src,
                                   uint32_t src_stride, uint32_t width, uint32_t height);
   void (*fetch_rgba_8unorm)(uint8_t *dst, const uint8_t *src, uint32_t i, uint32_t j);
   /* Floats, or u32/i32 for pure unsigned/signed integer formats. */
   void (*unpack_rgba)(void *dst, const uint8_t *src, uint32_t width);
   void (*unpack_rgba_rect)(float *dst, uint32_t dst_stride, const uint8_t *src,
                            uint32_t src_stride, uint32_t width, uint32_t height);
   void (*unpack_z_32unorm)(uint32_t *dst, uint32_t dst_stride, const uint8_t *src,
                            uint32_t src_stride, uint32_t width, uint32_t height);
   void (*unpack_z_float)(float *dst, uint32_t dst_stride, const uint8_t *src,
                          uint32_t src_stride, uint32_t width, uint32_t height);
   void (*unpack_s_8uint)(uint8_t *dst, uint32_t dst_stride, const uint8_t *src,
                          uint32_t src_stride, uint32_t width, uint32_t height);
};

extern const struct util_format_description_record util_format_descriptions[PIPE_FORMAT_COUNT];
extern const struct util_format_unpack_description_record
   util_format_unpack_descriptions[PIPE_FORMAT_COUNT];

/* No range check: callers pass values of the enumeration. */
static inline const struct util_format_description_record *
util_format_description(enum pipe_format format)
{
   return &util_format_descriptions[format];
}

bool util_format_is_float(enum pipe_format format);
bool util_format_is_pure_integer(enum pipe_format format);
bool util_format_is_pure_sint(enum pipe_format format);
bool util_format_is_pure_uint(enum pipe_format format);
bool util_format_is_float16(enum pipe_format format);
bool util_format_is_unorm(enum pipe_format format);
bool util_format_is_snorm(enum pipe_format format);
bool util_format_has_alpha(enum pipe_format format);
bool util_format_is_luminance(enum pipe_format format);
bool util_format_is_luminance_alpha(enum pipe_format format);
bool util_format_is_intensity(enum pipe_format format);
bool util_format_is_alpha(enum pipe_format format);

/* result = applying first, then second. */
void util_format_compose_swizzles(const enum pipe_swizzle first[4],
                                  const enum pipe_swizzle second[4],
                                  enum pipe_swizzle result[4]);
/* A none selector leaves dst[i] as it was. */
void pipe_swizzle_4f(float dst[4], const float src[4], const enum pipe_swizzle swizzle[4]);

/* Bits feeding component (0-3: R, G, B, A) of an RGB or sRGB format; 0 for
 * none, YUV and depth/stencil formats and for constant swizzles. */
unsigned util_format_get_component_bits(enum pipe_format format,
                                        enum util_format_colorspace colorspace,
                                        unsigned component);

/* The record used for a format, chosen once per process (NEON overrides on
 * arm64). Never null; slots may be empty. */
const struct util_format_unpack_description_record *
util_format_unpack_description(enum pipe_format format);
const struct util_format_unpack_description_record *
util_format_unpack_description_generic(enum pipe_format format);
const struct util_format_unpack_description_record *
util_format_unpack_description_neon(enum pipe_format format);
void util_format_unpack_table_init(void);

#if defined(__aarch64__)
extern const struct util_format_unpack_description_record util_format_unpack_descriptions_neon[106];
void util_format_b8g8r8a8_unorm_unpack_rgba_8unorm_neon(uint8_t *dst, const uint8_t *src,
                                                        uint32_t width);
#endif

#include "util/format/u_format_routines.h"
