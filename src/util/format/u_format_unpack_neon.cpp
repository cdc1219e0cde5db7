/* Unpack overrides for the Arm NEON instruction set (arm64 builds only). */
#include "util/format/u_format.h"

#if defined(__aarch64__)

#include <arm_neon.h>

// Swaps red and blue in rows of BGRA bytes, 16 pixels at a time, and offers the routine through a
// sparse table indexed by pipe_format. The lookup returns a record for B8G8R8A8_UNORM and nullptr
// for other formats; builds for other architectures get nullptr throughout.
void
util_format_b8g8r8a8_unorm_unpack_rgba_8unorm_neon(uint8_t *dst, const uint8_t *src, uint32_t width)
{
   while (width >= 16) {
      const uint8x16x4_t bgra = vld4q_u8(src);
      uint8x16x4_t rgba;
      rgba.val[0] = bgra.val[2];
      rgba.val[1] = bgra.val[1];
      rgba.val[2] = bgra.val[0];
      rgba.val[3] = bgra.val[3];
      vst4q_u8(dst, rgba);
      src += 64;
      dst += 64;
      width -= 16;
   }
   // The remaining 1 to 15 pixels go to the scalar routine, because a vector load would touch 64
   // bytes.
   if (width)
      util_format_b8g8r8a8_unorm_unpack_rgba_8unorm(dst, src, width);
}

static_assert(PIPE_FORMAT_B8G8R8A8_UNORM == 105, "the NEON table ends with B8G8R8A8_UNORM");

#define EMPTY10 {}, {}, {}, {}, {}, {}, {}, {}, {}, {}
// Ten groups of ten and five single empties place the filled record at index 105.
const struct util_format_unpack_description_record util_format_unpack_descriptions_neon[106] = {
   EMPTY10, EMPTY10, EMPTY10, EMPTY10, EMPTY10, EMPTY10, EMPTY10, EMPTY10, EMPTY10, EMPTY10,
   {}, {}, {}, {}, {},
   {
      .unpack_rgba_8unorm = util_format_b8g8r8a8_unorm_unpack_rgba_8unorm_neon,
      .unpack_rgba = util_format_b8g8r8a8_unorm_unpack_rgba_float,
   },
};
#undef EMPTY10

const struct util_format_unpack_description_record *
util_format_unpack_description_neon(enum pipe_format format)
{
   // The unsigned cast also rejects negative values; a null unpack_rgba marks an empty slot.
   if ((unsigned)format >= 106 || !util_format_unpack_descriptions_neon[format].unpack_rgba)
      return nullptr;
   return &util_format_unpack_descriptions_neon[format];
}

#else

const struct util_format_unpack_description_record *
util_format_unpack_description_neon(enum pipe_format format)
{
   return nullptr;
}

#endif
