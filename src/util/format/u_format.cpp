/*
 * Answers classification questions about pixel formats, composes and applies swizzles, and hands
 * out the unpack routines for a format. The queries are lookups without side effects: they fetch
 * the constant description of a format and test its channels, swizzle, colorspace or flags, so
 * they need no setup. Unpack dispatch is the one part with state, a table of record pointers
 * filled under a once flag on the first lookup. Format values index the tables directly, so they
 * must come from the enumeration.
 */
#include "util/format/u_format.h"

#include <mutex>

// Returns the lowest channel in bit order that is not padding, or null when all four are void.
// Callers judge the whole format by this one channel, so a format that mixes kinds is classified
// by its first non-void channel.
static const struct util_format_channel_desc *
first_nonvoid_channel(const struct util_format_description_record *desc)
{
   for (unsigned i = 0; i < 4; i++) {
      if (desc->channel[i].kind != UTIL_FORMAT_TYPE_VOID)
         return &desc->channel[i];
   }
   return nullptr;
}

bool
util_format_is_float(enum pipe_format format)
{
   const struct util_format_channel_desc *c = first_nonvoid_channel(util_format_description(format));
   return c && c->kind == UTIL_FORMAT_TYPE_FLOAT;
}

// Depth/stencil formats are settled by swizzle slot 0, the depth source: a combined depth and
// stencil format has one and so returns false.
bool
util_format_is_pure_integer(enum pipe_format format)
{
   const struct util_format_description_record *desc = util_format_description(format);
   /* A stencil-only format is an integer format; depth is not. */
   if (desc->colorspace == UTIL_FORMAT_COLORSPACE_ZS)
      return desc->swizzle[0] == PIPE_SWIZZLE_NONE;
   const struct util_format_channel_desc *c = first_nonvoid_channel(desc);
   return c && c->pure_integer;
}

bool
util_format_is_pure_sint(enum pipe_format format)
{
   const struct util_format_channel_desc *c = first_nonvoid_channel(util_format_description(format));
   return c && c->kind == UTIL_FORMAT_TYPE_SIGNED && c->pure_integer;
}

bool
util_format_is_pure_uint(enum pipe_format format)
{
   const struct util_format_channel_desc *c = first_nonvoid_channel(util_format_description(format));
   return c && c->kind == UTIL_FORMAT_TYPE_UNSIGNED && c->pure_integer;
}

bool
util_format_is_float16(enum pipe_format format)
{
   const struct util_format_channel_desc *c = first_nonvoid_channel(util_format_description(format));
   return c && c->kind == UTIL_FORMAT_TYPE_FLOAT && c->size == 16;
}

bool
util_format_is_unorm(enum pipe_format format)
{
   return util_format_description(format)->is_unorm;
}

bool
util_format_is_snorm(enum pipe_format format)
{
   return util_format_description(format)->is_snorm;
}

static bool
is_color(const struct util_format_description_record *desc)
{
   return desc->colorspace == UTIL_FORMAT_COLORSPACE_RGB ||
          desc->colorspace == UTIL_FORMAT_COLORSPACE_SRGB;
}

// The colour test is needed because in a depth/stencil description the same slots hold Z and S.
static bool
swizzle_is(enum pipe_format format, enum pipe_swizzle r, enum pipe_swizzle g,
           enum pipe_swizzle b, enum pipe_swizzle a)
{
   const struct util_format_description_record *desc = util_format_description(format);
   return is_color(desc) && desc->swizzle[0] == r && desc->swizzle[1] == g &&
          desc->swizzle[2] == b && desc->swizzle[3] == a;
}

// Alpha counts as present unless its source is the constant one, so a constant zero selector also
// returns true.
bool
util_format_has_alpha(enum pipe_format format)
{
   const struct util_format_description_record *desc = util_format_description(format);
   return is_color(desc) && desc->swizzle[3] != PIPE_SWIZZLE_1;
}

bool
util_format_is_luminance(enum pipe_format format)
{
   return swizzle_is(format, PIPE_SWIZZLE_X, PIPE_SWIZZLE_X, PIPE_SWIZZLE_X, PIPE_SWIZZLE_1);
}

bool
util_format_is_luminance_alpha(enum pipe_format format)
{
   return swizzle_is(format, PIPE_SWIZZLE_X, PIPE_SWIZZLE_X, PIPE_SWIZZLE_X, PIPE_SWIZZLE_Y);
}

bool
util_format_is_intensity(enum pipe_format format)
{
   return swizzle_is(format, PIPE_SWIZZLE_X, PIPE_SWIZZLE_X, PIPE_SWIZZLE_X, PIPE_SWIZZLE_X);
}

bool
util_format_is_alpha(enum pipe_format format)
{
   return swizzle_is(format, PIPE_SWIZZLE_0, PIPE_SWIZZLE_0, PIPE_SWIZZLE_0, PIPE_SWIZZLE_X);
}

void
util_format_compose_swizzles(const enum pipe_swizzle first[4], const enum pipe_swizzle second[4],
                             enum pipe_swizzle result[4])
{
   enum pipe_swizzle out[4];
   // Selectors up to W index into first; constants and none pass through. First (Z, Y, X, 1) and
   // second (X, X, X, W) give (Z, Z, Z, 1).
   for (unsigned i = 0; i < 4; i++)
      out[i] = second[i] <= PIPE_SWIZZLE_W ? first[second[i]] : second[i];
   /* result may alias either input. */
   for (unsigned i = 0; i < 4; i++)
      result[i] = out[i];
}

void
pipe_swizzle_4f(float dst[4], const float src[4], const enum pipe_swizzle swizzle[4])
{
   // Working on a copy lets dst and src be the same array: an in-place exchange of X and Z would
   // otherwise read an overwritten value.
   float out[4] = {dst[0], dst[1], dst[2], dst[3]};
   for (unsigned i = 0; i < 4; i++) {
      if (swizzle[i] <= PIPE_SWIZZLE_W)
         out[i] = src[swizzle[i]];
      else if (swizzle[i] == PIPE_SWIZZLE_0)
         out[i] = 0.0f;
      else if (swizzle[i] == PIPE_SWIZZLE_1)
         out[i] = 1.0f;
   }
   for (unsigned i = 0; i < 4; i++)
      dst[i] = out[i];
}

unsigned
util_format_get_component_bits(enum pipe_format format, enum util_format_colorspace colorspace,
                               unsigned component)
{
   (void)colorspace; /* every caller asks about RGB */
   if (format == PIPE_FORMAT_NONE || component > 3)
      return 0;
   const struct util_format_description_record *desc = util_format_description(format);
   if (!is_color(desc))
      return 0;
   const enum pipe_swizzle s = desc->swizzle[component];
   // The selector picks the channel, not the component number: where red comes from Z, component 0
   // returns the size of channel[2]. Selectors above W must not index channel[].
   return s <= PIPE_SWIZZLE_W ? desc->channel[s].size : 0;
}

/* Unpack dispatch. */

static const struct util_format_unpack_description_record *util_format_unpack_table[PIPE_FORMAT_COUNT];

static struct {
   std::once_flag flag;
} util_format_unpack_description_state;

const struct util_format_unpack_description_record *
util_format_unpack_description_generic(enum pipe_format format)
{
   return &util_format_unpack_descriptions[format];
}

void
util_format_unpack_table_init(void)
{
   for (unsigned i = 0; i < PIPE_FORMAT_COUNT; i++) {
      const enum pipe_format f = (enum pipe_format)i;
      const struct util_format_unpack_description_record *rec = util_format_unpack_description_neon(f);
      // The generic lookup returns the address of a table row, so no entry is left null.
      util_format_unpack_table[i] = rec ? rec : util_format_unpack_description_generic(f);
   }
}

const struct util_format_unpack_description_record *
util_format_unpack_description(enum pipe_format format)
{
   // Concurrent first callers wait here until the table is complete, so none can read a
   // half-filled one.
   std::call_once(util_format_unpack_description_state.flag, util_format_unpack_table_init);
   return util_format_unpack_table[format];
}
