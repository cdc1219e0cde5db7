/*
 * Compares the unpack routines with a slow reference that works on single bits and exact binary
 * fractions. For each plain colour format, test_pixels supplies raw pixels, check_routine converts
 * them in one call, and ref_pixel computes what each output component must be, routed through the
 * format's swizzle. Formats whose first used channel is a pure integer are checked as integers,
 * the others as both bytes and floats. Further tests pin hand-worked pixels, the lookup tables,
 * thread use, overlapping rows and the NEON routine. Random data comes from fixed seeds, so a
 * failure repeats.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "format_reference.h"
#include "util/format/u_format.h"

namespace u_format_unpack_test {

using ref::dyadic;

namespace {

using desc_t = util_format_description_record;

// Counts bits from the lowest bit of byte 0, so a field may cross byte boundaries and host byte
// order does not matter. In the bytes 63 c1 the 6-bit field at bit 5 takes three bits from each
// byte and reads 11.
uint64_t
get_bits(const uint8_t *px, unsigned shift, unsigned size)
{
   uint64_t v = 0;
   for (unsigned b = 0; b < size; b++)
      v |= (uint64_t)((px[(shift + b) / 8] >> ((shift + b) % 8)) & 1) << b;
   return v;
}

// The inverse of get_bits: it overwrites just the given field and leaves neighbouring bits as they
// were. Bits of v above size are ignored.
void
set_bits(uint8_t *px, unsigned shift, unsigned size, uint64_t v)
{
   for (unsigned b = 0; b < size; b++) {
      uint8_t &byte = px[(shift + b) / 8];
      const uint8_t bit = 1u << ((shift + b) % 8);
      byte = ((v >> b) & 1) ? (byte | bit) : (byte & ~bit);
   }
}

int64_t
sign_extend(uint64_t v, unsigned size)
{
   if (size == 64)
      return (int64_t)v;
   // Flipping the sign bit and subtracting it again extends the sign. For 4 bits, 0xe ^ 8 = 6 and
   // 6 - 8 = -2.
   const uint64_t sign = 1ull << (size - 1);
   return (int64_t)((v ^ sign) - sign);
}

constexpr uint32_t ANY_NAN = 0xffffffffu; /* expected value: some NaN */

// Scales an n-bit normalized code to 8 bits. Short codes repeat their bits, so the 5-bit code 3
// (00011) becomes 00011000 = 24.
uint32_t
unorm_to_8(uint64_t v, unsigned n)
{
   if (n < 8)
      return ref::replicate8((uint32_t)v, n);
   if (n == 8)
      return (uint32_t)v;
   // Rounds v * 255 / M to nearest in integers. For n = 10 and v = 512 this is (261120 + 1023) /
   // 2046 = 128. The 128-bit type keeps the product from overflowing for wide channels.
   const ref::u128 M = ((ref::u128)1 << n) - 1;
   return (uint32_t)((2 * (ref::u128)v * 255 + M) / (2 * M)); /* odd divisor: no ties */
}

// The caller sorts out special values first: ok is false only for NaN, and an infinity arrives as
// plus or minus 1, which the range checks turn into 255 or 0.
uint32_t
float_to_8(bool ok, dyadic x)
{
   if (!ok) /* NaN gives 0, infinities saturate */
      return 0;
   if (x.neg || x.m == 0)
      return 0;
   if (ref::cmp_int(x, 1) >= 0)
      return 255;
   // The product is exact, so rounding happens once. That is why the float just above 0.5/255 must
   // give 1.
   return (uint32_t)ref::round_int(ref::mul(x, ref::from_int(255)));
}

// Expected byte for one raw channel value. The kind of the channel picks the rule, and results are
// clamped to 0..255 because bytes cannot hold the rest.
uint32_t
ref_8unorm(const desc_t *d, unsigned i, uint64_t raw, bool srgb)
{
   const util_format_channel_desc &c = d->channel[i];
   const int64_t s = sign_extend(raw, c.size);
   switch (c.kind) {
   // Without normalization any code above 0 is at least 1.0 and saturates, so 7 gives 255.
   case UTIL_FORMAT_TYPE_UNSIGNED:
      if (!c.normalized)
         return raw ? 255 : 0;
      // An sRGB code is brought to 8 bits before decoding, since the decoding table is indexed by
      // byte.
      if (srgb)
         return ref::srgb_byte(unorm_to_8(raw, c.size));
      return unorm_to_8(raw, c.size);
   case UTIL_FORMAT_TYPE_SIGNED:
      if (!c.normalized)
         return s > 0 ? 255 : 0;
      // The sign bit is not part of the magnitude, so an 8-bit channel scales as 7 bits: 64 is
      // 1000000, repeated to 10000001 = 129. Negative codes give 0.
      return s < 0 ? 0 : unorm_to_8((uint64_t)s, c.size - 1);
   case UTIL_FORMAT_TYPE_FIXED: {
      // 65536 stands for 1.0 in 16.16 fixed point, so the clamp to 0..1 can be done on the integer
      // before scaling.
      const int64_t cl = s < 0 ? 0 : s > 65536 ? 65536 : s;
      dyadic t = {(ref::u128)cl * 255, -16, false};
      t = ref::round_single(ref::round_double(t));
      return (uint32_t)ref::round_int(t);
   }
   case UTIL_FORMAT_TYPE_FLOAT: {
      dyadic x;
      if (c.size == 16) {
         const bool ok = ref::decode_float(raw, 5, 10, &x);
         // A failed decode means infinity or NaN. A zero mantissa marks infinity, which is
         // replaced by a 1 of the same sign.
         return float_to_8(ok || !(raw & 0x3ff), ok ? x : dyadic{1, 0, (bool)(raw >> 15)});
      }
      if (c.size == 32) {
         const bool ok = ref::decode_float(raw, 8, 23, &x);
         return float_to_8(ok || !(raw & 0x7fffff), ok ? x : dyadic{1, 0, (bool)(raw >> 31)});
      }
      const bool ok = ref::decode_float(raw, 11, 52, &x);
      if (!ok)
         return (raw & 0xfffffffffffffull) || (raw >> 63) ? 0 : 255;
      if (x.neg || x.m == 0)
         return 0;
      if (ref::cmp_int(x, 1) > 0)
         x = {1, 0, false};
      // Doubles pass through double and single precision before the final rounding, and that can
      // change the byte. (2.5 + 1e-9) scaled value first becomes exactly 2.5 as a single, so the
      // tie rule decides instead of the small excess.
      dyadic t = ref::round_single(ref::round_double(ref::mul(x, ref::from_int(255))));
      return (uint32_t)ref::round_int(t);
   }
   }
   abort();
}

// Expected float for one raw channel value, returned as bits so that comparisons are exact.
// ANY_NAN stands for results where the payload is left open.
uint32_t
ref_float(const desc_t *d, unsigned i, uint64_t raw, bool srgb)
{
   const util_format_channel_desc &c = d->channel[i];
   const int64_t s = sign_extend(raw, c.size);
   switch (c.kind) {
   case UTIL_FORMAT_TYPE_UNSIGNED:
      if (!c.normalized)
         return ref::to_single(ref::from_int((int64_t)raw));
      if (srgb)
         return ref::srgb_float_bits(unorm_to_8(raw, c.size));
      // A one-bit channel has the divisor 1, so its codes are exactly 0.0 and 1.0.
      if (c.size == 1)
         return raw ? 0x3f800000u : 0;
      // The code is multiplied by a rounded reciprocal, which is not the same as dividing: 3 in 8
      // bits gives 0x3c40c0c2, while 3/255 rounds to 0x3c40c0c1. Up to 16 bits the reciprocal is a
      // single; wider codes use a double and are rounded again at the end.
      if (c.size <= 16)
         return ref::to_single(ref::mul(ref::from_int((int64_t)raw), ref::reciprocal((1ull << c.size) - 1, 24)));
      return ref::to_single(ref::round_double(
         ref::mul(ref::from_int((int64_t)raw), ref::reciprocal((1ull << c.size) - 1, 53))));
   case UTIL_FORMAT_TYPE_SIGNED: {
      if (!c.normalized)
         return ref::to_single(ref::from_int(s));
      const uint64_t M = (1ull << (c.size - 1)) - 1;
      dyadic y;
      if (c.size <= 16)
         y = ref::round_single(ref::mul(ref::from_int(s), ref::reciprocal(M, 24)));
      else
         y = ref::round_double(ref::mul(ref::from_int(s), ref::reciprocal(M, 53)));
      // The most negative code is one step beyond -M, for example -128/127, and is pulled back to
      // -1.0.
      if (y.neg && ref::cmp_int(y, 1) > 0)
         y = {1, 0, true};
      return ref::to_single(y);
   }
   case UTIL_FORMAT_TYPE_FIXED:
      return ref::to_single({(ref::u128)(s < 0 ? -s : s), -16, s < 0});
   case UTIL_FORMAT_TYPE_FLOAT: {
      const int eb = c.size == 16 ? 5 : c.size == 32 ? 8 : 11;
      const int mb = c.size == 16 ? 10 : c.size == 32 ? 23 : 52;
      // Single floats are copied, so even NaN payloads must arrive unchanged.
      if (c.size == 32)
         return (uint32_t)raw;
      dyadic x;
      if (!ref::decode_float(raw, eb, mb, &x)) {
         if (raw & ((1ull << mb) - 1))
            return ANY_NAN;
         return (raw >> (c.size - 1)) ? 0xff800000u : 0x7f800000u;
      }
      return ref::to_single(x);
   }
   }
   abort();
}

// Integers wider than 32 bits saturate instead of wrapping: -2^40 gives INT32_MIN, and an unsigned
// 2^40 gives 0xffffffff. Narrower signed codes are sign-extended.
uint32_t
ref_int(const desc_t *d, unsigned i, uint64_t raw)
{
   const util_format_channel_desc &c = d->channel[i];
   if (c.kind == UTIL_FORMAT_TYPE_UNSIGNED)
      return raw > 0xffffffffull ? 0xffffffffu : (uint32_t)raw;
   int64_t s = sign_extend(raw, c.size);
   s = s < INT32_MIN ? INT32_MIN : s > INT32_MAX ? INT32_MAX : s;
   return (uint32_t)(int32_t)s;
}

enum class target { u8, f32, i32 };

/* Expected four outputs of one pixel. */
void
ref_pixel(const desc_t *d, const uint8_t *px, target t, uint32_t out[4])
{
   // Remembers which stored channel feeds alpha, because sRGB decoding applies to colour only. It
   // is -1 when alpha is a constant, and then no channel is exempt.
   const int alpha = d->swizzle[3] <= PIPE_SWIZZLE_W ? d->swizzle[3] : -1;
   for (unsigned k = 0; k < 4; k++) {
      const pipe_swizzle s = d->swizzle[k];
      if (s <= PIPE_SWIZZLE_W) {
         const uint64_t raw = get_bits(px, d->channel[s].shift, d->channel[s].size);
         const bool srgb = d->colorspace == UTIL_FORMAT_COLORSPACE_SRGB && (int)s != alpha;
         out[k] = t == target::u8 ? ref_8unorm(d, s, raw, srgb)
                  : t == target::f32 ? ref_float(d, s, raw, srgb)
                                     : ref_int(d, s, raw);
      } else if (s == PIPE_SWIZZLE_0) {
         out[k] = 0;
      } else {
         // Any selector other than a channel or zero gives one, written in the target's own form:
         // 255, the bits of 1.0f, or the integer 1.
         out[k] = t == target::u8 ? 255 : t == target::f32 ? 0x3f800000u : 1;
      }
   }
}

bool
is_generated(const desc_t *d)
{
   return d->layout == UTIL_FORMAT_LAYOUT_PLAIN &&
          (d->colorspace == UTIL_FORMAT_COLORSPACE_RGB || d->colorspace == UTIL_FORMAT_COLORSPACE_SRGB);
}

// The first channel that is not padding decides for the whole format. This choice also tells
// whether the format has an integer routine or the byte and float pair.
bool
first_pure(const desc_t *d)
{
   for (unsigned i = 0; i < 4; i++) {
      if (d->channel[i].kind != UTIL_FORMAT_TYPE_VOID)
         return d->channel[i].pure_integer;
   }
   return false;
}

// A xorshift generator. Its state must not become 0, because from there it would return 0 for
// good.
struct rng {
   uint64_t s = 0x9e3779b97f4a7c15ull;
   uint64_t next()
   {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      return s;
   }
};

/* Raw channel values worth hitting for a channel. */
std::vector<uint64_t>
special_values(const util_format_channel_desc &c, rng &r)
{
   std::vector<uint64_t> v;
   // Shifting a 64-bit value by 64 is undefined, so the full-width mask is written out.
   const uint64_t mask = c.size == 64 ? ~0ull : (1ull << c.size) - 1;
   if (c.kind == UTIL_FORMAT_TYPE_FLOAT && c.size == 32) {
      // Covers both infinities, quiet and signalling NaNs, subnormals and the neighbours of 1.0
      // and 0.5/255, where rounding or clamping changes the result.
      v = {0, 0x80000000u, 0x3f800000u, 0x3f000000u, 0x3e800000u, 0x3f400000u, 0x7f800000u, 0xff800000u,
           0x7fc00000u, 0x7f800001u, 0xffc00123u, 0x00000001u, 0x007fffffu, 0x3f7fffffu, 0xbf800000u,
           0x3b008081u /* nearest to 0.5/255 */, 0x3b008080u, 0x3b80c0c1u, 0x4f000000u};
      for (int k = 0; k < 512; k++)
         v.push_back(r.next() % 0x3f800000u); /* every positive float below 1 */
   } else if (c.kind == UTIL_FORMAT_TYPE_FLOAT && c.size == 64) {
      // The values around 2.5/255 and 3.5/255 depend on rounding twice. 3.4028235677973366e38 is
      // halfway between the largest single and 2^128, so it shows how overflow to infinity is
      // decided.
      const double d[] = {0.0, -0.0, 1.0, 0.5, 1.5, -0.25, 1.0 / 3, 1e300, -1e300, 1e-300, 1e-45,
                          (2.5 + 1e-9) / 255, (3.5 - 1e-9) / 255, 3.4028235677973366e38,
                          std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                          std::numeric_limits<double>::quiet_NaN()};
      for (double x : d) {
         uint64_t b;
         memcpy(&b, &x, 8);
         v.push_back(b);
      }
      for (int k = 0; k < 512; k++)
         v.push_back(r.next() % 0x3ff0000000000000ull);
   } else {
      // For a signed channel the middle entries are the largest positive code, the most negative
      // one and its neighbour: 127, 128 and 129 at 8 bits. They sit on either side of the clamp to
      // -1.0.
      v = {0, 1, 2, 3, mask, mask - 1, mask >> 1, (mask >> 1) + 1, (mask >> 1) + 2, mask >> 2};
      if (c.kind == UTIL_FORMAT_TYPE_FIXED)
         v.insert(v.end(), {32768, 65536, 65535, 65537, 98304, (uint64_t)-32768 & mask});
   }
   // The lists are shared by all widths, so codes that are too long for a narrow channel are cut
   // down to fit.
   for (uint64_t &x : v)
      x &= mask;
   return v;
}

/* Pixels to convert: every pixel of formats up to 16 bits, else a sample. */
std::vector<uint8_t>
test_pixels(const desc_t *d, unsigned *count)
{
   const unsigned bpp = d->block_bits / 8;
   std::vector<uint8_t> px;
   // At most 65536 pixels exist here, so the check is exhaustive and needs no random data.
   if (d->block_bits <= 16) {
      *count = 1u << d->block_bits;
      px.resize((size_t)*count * bpp);
      for (unsigned v = 0; v < *count; v++)
         memcpy(&px[(size_t)v * bpp], &v, bpp);
      return px;
   }
   rng r;
   // Mixing in the format gives each one its own sequence that still repeats from run to run.
   r.s ^= d->format * 0x100000001b3ull;
   std::vector<uint8_t> one(bpp);
   auto random_pixel = [&]() {
      for (uint8_t &b : one)
         b = (uint8_t)r.next();
   };
   for (int k = 0; k < 2048; k++) {
      random_pixel();
      px.insert(px.end(), one.begin(), one.end());
   }
   for (unsigned i = 0; i < d->channel_count; i++) {
      if (d->channel[i].kind == UTIL_FORMAT_TYPE_VOID)
         continue;
      for (uint64_t v : special_values(d->channel[i], r)) {
         // The rest of the pixel is random for each special value, padding included, so a routine
         // that reads a neighbouring or unused field gives a wrong result.
         random_pixel();
         set_bits(one.data(), d->channel[i].shift, d->channel[i].size, v);
         px.insert(px.end(), one.begin(), one.end());
      }
   }
   *count = (unsigned)(px.size() / bpp);
   return px;
}

// Lists the bytes in memory order, so a failing pixel can be copied straight into the byte lists
// of WorkedPixels.
std::string
hex_pixel(const uint8_t *px, unsigned bpp)
{
   std::string s;
   char b[4];
   for (unsigned i = 0; i < bpp; i++) {
      snprintf(b, sizeof(b), "%02x", px[i]);
      s += b;
   }
   return s;
}

/* Runs one routine over the whole sample and compares with the reference;
 * guard bytes catch writes past the row. */
void
check_routine(const desc_t *d, target t, const std::vector<uint8_t> &px, unsigned count)
{
   // Takes the generic record on purpose: the dispatching lookup could return a platform routine,
   // which has its own test.
   const auto *rec = util_format_unpack_description_generic((enum pipe_format)d->format);
   const unsigned out_size = t == target::u8 ? 4 : 16;
   std::vector<uint8_t> out((size_t)count * out_size + 64, 0xcd);
   // Float and integer formats share the unpack_rgba slot, and both write four 32-bit values per
   // pixel, so one buffer size serves both.
   if (t == target::u8)
      rec->unpack_rgba_8unorm(out.data(), px.data(), count);
   else
      rec->unpack_rgba(out.data(), px.data(), count);
   for (size_t k = (size_t)count * out_size; k < out.size(); k++)
      ASSERT_EQ(out[k], 0xcd) << d->name << " wrote past the row";
   const unsigned bpp = d->block_bits / 8;
   unsigned failures = 0;
   // The limit is tested between pixels, which keeps a broken routine from flooding the log while
   // a started pixel still reports all its wrong components.
   for (unsigned p = 0; p < count && failures < 5; p++) {
      uint32_t want[4], got[4];
      ref_pixel(d, &px[(size_t)p * bpp], t, want);
      for (unsigned k = 0; k < 4; k++) {
         if (t == target::u8)
            got[k] = out[(size_t)p * 4 + k];
         else
            memcpy(&got[k], &out[(size_t)p * 16 + k * 4], 4);
      }
      for (unsigned k = 0; k < 4; k++) {
         // With the sign removed, anything above the bits of infinity is a NaN, so each payload
         // and either sign is accepted.
         const bool ok = want[k] == ANY_NAN ? (got[k] & 0x7fffffffu) > 0x7f800000u : want[k] == got[k];
         if (!ok) {
            ADD_FAILURE() << d->name << (t == target::u8 ? " 8unorm" : t == target::f32 ? " float" : " int")
                          << " pixel " << hex_pixel(&px[(size_t)p * bpp], bpp) << " component " << k
                          << ": got 0x" << std::hex << got[k] << ", want 0x" << want[k];
            failures++;
         }
      }
   }
}

} // namespace

TEST(FormatUnpack, EveryPlainFormatMatchesTheReference)
{
   for (unsigned f = 0; f < PIPE_FORMAT_COUNT; f++) {
      const desc_t *d = util_format_description((enum pipe_format)f);
      if (!is_generated(d))
         continue;
      unsigned count;
      const std::vector<uint8_t> px = test_pixels(d, &count);
      if (first_pure(d)) {
         check_routine(d, target::i32, px, count);
      } else {
         check_routine(d, target::u8, px, count);
         check_routine(d, target::f32, px, count);
      }
   }
}

TEST(FormatUnpack, GenericTableSlots)
{
   unsigned norm = 0, uint = 0, sint = 0;
   for (unsigned f = 0; f < PIPE_FORMAT_COUNT; f++) {
      const desc_t *d = util_format_description((enum pipe_format)f);
      const auto *rec = util_format_unpack_description_generic((enum pipe_format)f);
      SCOPED_TRACE(d->name);
      if (!is_generated(d))
         continue;
      // Plain formats convert by row, so the generic table leaves the rectangle, fetch and
      // depth/stencil slots empty.
      EXPECT_FALSE(rec->unpack_rgba_8unorm_rect || rec->fetch_rgba_8unorm || rec->unpack_rgba_rect ||
                   rec->unpack_z_32unorm || rec->unpack_z_float || rec->unpack_s_8uint);
      ASSERT_TRUE(rec->unpack_rgba);
      if (first_pure(d)) {
         // Pure integers have no meaning as normalized colours, so their byte slot is null and
         // callers must check it before use.
         EXPECT_FALSE(rec->unpack_rgba_8unorm);
         (util_format_is_pure_sint((enum pipe_format)f) ? sint : uint)++;
      } else {
         EXPECT_TRUE(rec->unpack_rgba_8unorm);
         norm++;
      }
   }
   // These totals change when a plain RGB or sRGB format is added or removed, and must then be
   // updated together with the format table.
   EXPECT_EQ(norm, 186u);
   EXPECT_EQ(uint, 55u);
   EXPECT_EQ(sint, 47u);

   const auto *astc = util_format_unpack_description(PIPE_FORMAT_ASTC_4x4);
   const util_format_unpack_description_record empty = {};
   // A format without unpack routines still returns a record, one with all slots null, so callers
   // test the slot and not the pointer.
   EXPECT_EQ(memcmp(astc, &empty, sizeof(empty)), 0);
   EXPECT_EQ(util_format_unpack_description(PIPE_FORMAT_R8G8B8A8_UNORM)->unpack_rgba_8unorm,
             util_format_r8g8b8a8_unorm_unpack_rgba_8unorm);
   EXPECT_EQ(util_format_unpack_description(PIPE_FORMAT_R64_SINT)->unpack_rgba, util_format_r64_sint_unpack_signed);
}

TEST(FormatUnpack, LookupIsFilledOnceAcrossThreads)
{
   std::vector<std::thread> threads;
   // Each thread writes its own element, so no lock is needed. The joins below make the writes
   // visible before they are compared.
   const util_format_unpack_description_record *seen[8];
   for (unsigned t = 0; t < 8; t++)
      threads.emplace_back([&seen, t] { seen[t] = util_format_unpack_description(PIPE_FORMAT_B8G8R8A8_UNORM); });
   for (std::thread &t : threads)
      t.join();
   for (unsigned t = 1; t < 8; t++)
      EXPECT_EQ(seen[t], seen[0]);
#if defined(__aarch64__)
   EXPECT_EQ(seen[0], &util_format_unpack_descriptions_neon[PIPE_FORMAT_B8G8R8A8_UNORM]);
#else
   EXPECT_EQ(seen[0], util_format_unpack_description_generic(PIPE_FORMAT_B8G8R8A8_UNORM));
   EXPECT_EQ(util_format_unpack_description_neon(PIPE_FORMAT_B8G8R8A8_UNORM), nullptr);
#endif
   // Outside this one format both lookups must return the same address, not just equal contents,
   // on all platforms.
   for (unsigned f = 0; f < PIPE_FORMAT_COUNT; f++) {
      if (f != PIPE_FORMAT_B8G8R8A8_UNORM) {
         EXPECT_EQ(util_format_unpack_description((enum pipe_format)f),
                   util_format_unpack_description_generic((enum pipe_format)f));
      }
   }
}

/* The worked pixels of the conversion rules: they pin the reference too. */
TEST(FormatUnpack, WorkedPixels)
{
   // Bytes are listed in memory order and results as red, green, blue, alpha. For R10G10B10A2 the
   // word is 0xbff80003 with codes 3, 512, 1023 and 2, which give 1, 128, 255 and 170.
   struct case8 {
      enum pipe_format f;
      std::vector<uint8_t> bytes;
      uint8_t rgba[4];
   } c8[] = {
      {PIPE_FORMAT_NONE, {7}, {255, 0, 0, 255}},
      {PIPE_FORMAT_B8G8R8A8_UNORM, {0x10, 0x20, 0x30, 0x40}, {48, 32, 16, 64}},
      {PIPE_FORMAT_A8R8G8B8_UNORM, {0x10, 0x20, 0x30, 0x40}, {32, 48, 64, 16}},
      {PIPE_FORMAT_B8G8R8X8_SNORM, {0x80, 0x40, 0x7f, 0x55}, {255, 129, 0, 255}},
      {PIPE_FORMAT_R5G6B5_UNORM, {0x63, 0xc1}, {24, 44, 198, 255}}, /* 3, 11, 24 */
      {PIPE_FORMAT_R3G3B2_UNORM, {0x55}, {182, 73, 85, 255}},          /* 5, 2, 1 */
      {PIPE_FORMAT_R10G10B10A2_UNORM, {0x03, 0x00, 0xf8, 0xbf}, {1, 128, 255, 170}},
      {PIPE_FORMAT_L4A4_UNORM, {0x3c}, {204, 204, 204, 51}},
      {PIPE_FORMAT_L8A8_SRGB, {128, 128}, {55, 55, 55, 128}},
      {PIPE_FORMAT_X8B8G8R8_SRGB, {17, 64, 128, 188}, {128, 55, 13, 255}},
      {PIPE_FORMAT_R8SG8SB8UX8U_NORM, {0x40, 0xc0, 0x40, 0x99}, {129, 0, 64, 255}},
      {PIPE_FORMAT_R5SG5SB6U_NORM, {0x08, 0x83}, {136, 0, 130, 255}}, /* 8, -8, 32 */
      {PIPE_FORMAT_I16_SNORM, {0x00, 0x40}, {128, 128, 128, 128}},
      {PIPE_FORMAT_R32G32B32_UNORM, {0, 0, 0, 0x80, 0xff, 0xff, 0xff, 0x7f, 0, 0, 0x80, 0}, {128, 127, 0, 255}},
      {PIPE_FORMAT_R8G8B8A8_SNORM, {127, 64, 0, 0xff}, {255, 129, 0, 0}},
      {PIPE_FORMAT_R8G8B8A8_SNORM, {0x80, 0x80, 0x80, 0x80}, {0, 0, 0, 0}},
      {PIPE_FORMAT_R32_FIXED, {0x00, 0x80, 0x00, 0x00}, {128, 0, 0, 255}},
      {PIPE_FORMAT_R32_FIXED, {0x00, 0x80, 0x01, 0x00}, {255, 0, 0, 255}},
      {PIPE_FORMAT_R32_FIXED, {0x00, 0x80, 0xff, 0xff}, {0, 0, 0, 255}},
      {PIPE_FORMAT_R32_FLOAT, {0x00, 0x00, 0x00, 0x3f}, {128, 0, 0, 255}},
      {PIPE_FORMAT_R32_FLOAT, {0x81, 0x80, 0x00, 0x3b}, {1, 0, 0, 255}}, /* nearest to 0.5/255 */
      {PIPE_FORMAT_R16_FLOAT, {0xff, 0x3b}, {255, 0, 0, 255}},
      {PIPE_FORMAT_B8G8R8X8_UNORM, {1, 2, 3, 4}, {3, 2, 1, 255}},
   };
   for (const case8 &c : c8) {
      uint8_t out[4];
      util_format_unpack_description(c.f)->unpack_rgba_8unorm(out, c.bytes.data(), 1);
      EXPECT_EQ(memcmp(out, c.rgba, 4), 0) << util_format_description(c.f)->name << " gives " << (int)out[0]
                                           << " " << (int)out[1] << " " << (int)out[2] << " " << (int)out[3];
   }

   // Floats are compared exactly. The mixed-sign 10-bit pixel is the word 0x5ffff500: red 256/511,
   // green code 0x3fd = -3 giving -3/511, blue 511/511 and unsigned alpha 1/3. 0xffffffff as a
   // scaled value rounds up to 2^32, as a single has only 24 significant bits.
   struct casef {
      enum pipe_format f;
      std::vector<uint8_t> bytes;
      float rgba[4];
   } cf[] = {
      {PIPE_FORMAT_NONE, {200}, {200, 0, 0, 1}},
      {PIPE_FORMAT_B8G8R8A8_UNORM, {0x10, 0x20, 0x30, 0xff}, {0.18823531f, 0.1254902f, 0.0627451f, 1}},
      {PIPE_FORMAT_R5G6B5_UNORM, {0x1f, 0x04}, {1, 0.50793654f, 0, 1}},
      {PIPE_FORMAT_R10G10B10A2_UNORM, {0x03, 0x00, 0xf8, 0xbf}, {0.0029325513f, 0.50048876f, 1, 0.6666667f}},
      {PIPE_FORMAT_R10SG10SB10SA2U_NORM, {0x00, 0xf5, 0xff, 0x5f}, {0.50097847f, -0.0058708414f, 1, 0.33333334f}},
      {PIPE_FORMAT_L8A8_SRGB, {128, 128}, {0.2158605f, 0.2158605f, 0.2158605f, 0.5019608f}},
      {PIPE_FORMAT_X8B8G8R8_SRGB, {17, 64, 128, 188}, {0.5028865f, 0.2158605f, 0.051269457f, 1}},
      {PIPE_FORMAT_R32_SNORM, {0, 0, 0, 0x80}, {-1, 0, 0, 1}},
      {PIPE_FORMAT_R32_USCALED, {0xff, 0xff, 0xff, 0xff}, {4294967296.0f, 0, 0, 1}},
      {PIPE_FORMAT_R16G16B16A16_SNORM, {0xff, 0x7f, 0x00, 0x40, 0x00, 0x80, 0xff, 0xff},
       {1, 0.50001526f, -1, -3.051851e-05f}},
      {PIPE_FORMAT_R32_FIXED, {0x00, 0x80, 0x00, 0x00}, {0.5f, 0, 0, 1}},
      {PIPE_FORMAT_R8G8B8A8_SNORM, {127, 64, 0xff, 0x80}, {1.0f, 64.0f / 127.0f, -1.0f / 127.0f, -1.0f}},
   };
   for (const casef &c : cf) {
      float out[4];
      util_format_unpack_description(c.f)->unpack_rgba(out, c.bytes.data(), 1);
      for (unsigned k = 0; k < 4; k++)
         EXPECT_EQ(out[k], c.rgba[k]) << util_format_description(c.f)->name << " component " << k;
   }

   /* Multiplication by the nearest single to 1/(2^n - 1), not division. */
   uint32_t bits[4];
   const uint8_t three = 3;
   // The routine writes floats into an integer array so that the last bit can be compared.
   // Dividing 3 by 255 would give 0x3c40c0c1, one less than expected here.
   util_format_r8_unorm_unpack_rgba_float(bits, &three, 1);
   EXPECT_EQ(bits[0], 0x3c40c0c2u);
   const uint8_t r17[2] = {17, 0};
   util_format_r5g6b5_unorm_unpack_rgba_float(bits, r17, 1);
   // 17/31 differs the other way: the quotient rounds to 0x3f0c6319, one more than the product.
   EXPECT_EQ(bits[0], 0x3f0c6318u);

   float inf[4];
   // Little-endian halves: infinity, minus infinity, the smallest subnormal 2^-24, and a quiet
   // NaN.
   const uint8_t halfs[8] = {0x00, 0x7c, 0x00, 0xfc, 0x01, 0x00, 0x00, 0x7e};
   util_format_r16g16b16a16_float_unpack_rgba_float(inf, halfs, 1);
   EXPECT_EQ(inf[0], INFINITY);
   EXPECT_EQ(inf[1], -INFINITY);
   EXPECT_EQ(inf[2], 0x1p-24f);
   EXPECT_TRUE(std::isnan(inf[3]));

   int32_t ints[4];
   const uint8_t big[8] = {0, 0, 0, 0, 0, 0xff, 0xff, 0xff}; /* -2^40 */
   util_format_r64_sint_unpack_signed(ints, big, 1);
   EXPECT_EQ(ints[0], INT32_MIN);
   // A missing alpha reads as the integer 1, not as the largest value of the type.
   EXPECT_EQ(ints[3], 1);
   const uint8_t l8[1] = {0x90};
   util_format_l8_uint_unpack_unsigned(ints, l8, 1);
   EXPECT_EQ(ints[0], 0x90);
   EXPECT_EQ(ints[2], 0x90);
   EXPECT_EQ(ints[3], 1);
   // One set of bytes serves two layouts. As signed A8R8G8B8 the first byte is alpha -128; as
   // unsigned B8G8R8X8 it is blue 128, and the last byte is padding that must not reach alpha.
   const uint8_t argb[4] = {0x80, 0x7f, 0xff, 0x01};
   util_format_a8r8g8b8_sint_unpack_signed(ints, argb, 1);
   EXPECT_EQ(ints[0], 127);
   EXPECT_EQ(ints[1], -1);
   EXPECT_EQ(ints[2], 1);
   EXPECT_EQ(ints[3], -128);
   util_format_b8g8r8x8_uint_unpack_unsigned(ints, argb, 1);
   EXPECT_EQ(ints[0], 255);
   EXPECT_EQ(ints[1], 127);
   EXPECT_EQ(ints[2], 128);
   EXPECT_EQ(ints[3], 1);
}

TEST(FormatUnpack, SrgbTables)
{
   const struct {
      unsigned code;
      uint8_t byte;
   } bytes[] = {{0, 0}, {1, 0}, {10, 1}, {64, 13}, {128, 55}, {188, 128}, {255, 255}};
   for (const auto &b : bytes)
      EXPECT_EQ(util_format_srgb_to_linear_8unorm_table[b.code], b.byte) << b.code;
   EXPECT_EQ(util_format_srgb_8unorm_to_linear_float_table[0], 0.0f);
   EXPECT_EQ(util_format_srgb_8unorm_to_linear_float_table[64], 0.051269457f);
   EXPECT_EQ(util_format_srgb_8unorm_to_linear_float_table[128], 0.2158605f);
   EXPECT_EQ(util_format_srgb_8unorm_to_linear_float_table[188], 0.5028865f);
   EXPECT_EQ(util_format_srgb_8unorm_to_linear_float_table[255], 1.0f);
   // Recomputes the sRGB curve in long double, linear up to 0.04045 and a power above it.
   for (unsigned c = 0; c < 256; c++) {
      const long double v = c / 255.0L;
      const long double exact = v <= 0.04045L ? v / 12.92L : powl((v + 0.055L) / 1.055L, 2.4L);
      const float got = util_format_srgb_8unorm_to_linear_float_table[c];
      // Allows an error of one step between neighbouring floats at that value.
      EXPECT_LE(fabsl(got - exact), (long double)(nextafterf(got, 2.0f) - got)) << c;
      // The byte table must be rounded from the exact curve. Code 10 gives about 0.77 after
      // scaling by 255 and is stored as 1.
      EXPECT_EQ(util_format_srgb_to_linear_8unorm_table[c], (uint8_t)lrintl(exact * 255)) << c;
   }
}

/* Every width, overlap in place, nothing past the row. */
TEST(FormatUnpack, WidthsAndOverlap)
{
   const enum pipe_format formats[] = {PIPE_FORMAT_R8G8B8A8_UNORM, PIPE_FORMAT_B8G8R8A8_UNORM,
                                       PIPE_FORMAT_R16G16B16A16_FLOAT, PIPE_FORMAT_R5G6B5_UNORM,
                                       PIPE_FORMAT_R32G32B32A32_FLOAT, PIPE_FORMAT_R8G8B8A8_SRGB};
   rng r;
   for (enum pipe_format f : formats) {
      const desc_t *d = util_format_description(f);
      const auto *rec = util_format_unpack_description(f);
      const unsigned bpp = d->block_bits / 8;
      // Widths up to 70 leave every possible remainder for groups of 8, 16 or 32 pixels, so both
      // the main loop and the tail of a vectorised routine are run.
      for (unsigned width = 0; width <= 70; width++) {
         std::vector<uint8_t> src((size_t)width * bpp);
         for (uint8_t &b : src)
            b = (uint8_t)r.next();
         std::vector<uint8_t> one(4), row((size_t)width * 4 + 16, 0xab);
         rec->unpack_rgba_8unorm(row.data(), src.data(), width);
         for (unsigned p = 0; p < width; p++) {
            // Converting each pixel alone gives the expected row, so a result that depends on the
            // width or on neighbours fails.
            rec->unpack_rgba_8unorm(one.data(), &src[(size_t)p * bpp], 1);
            ASSERT_EQ(memcmp(one.data(), &row[(size_t)p * 4], 4), 0) << d->name << " width " << width;
         }
         for (size_t k = (size_t)width * 4; k < row.size(); k++)
            ASSERT_EQ(row[k], 0xab) << d->name << " width " << width;
         std::vector<uint8_t> frow((size_t)width * 16 + 16, 0xab);
         rec->unpack_rgba(frow.data(), src.data(), width);
         for (size_t k = (size_t)width * 16; k < frow.size(); k++)
            ASSERT_EQ(frow[k], 0xab) << d->name << " width " << width;

         // In-place conversion is tested just where source and destination pixels are both 4
         // bytes. With other sizes the output would run ahead of or behind the input.
         if (bpp == 4) {
            std::vector<uint8_t> in_place = src;
            rec->unpack_rgba_8unorm(in_place.data(), in_place.data(), width);
            EXPECT_TRUE(std::equal(in_place.begin(), in_place.end(), row.begin())) << d->name << " in place";
         }
      }
   }
   /* A float row converted over its own source, shifted: pixel by pixel in order. */
   std::vector<uint8_t> buf(64 * 16);
   for (uint8_t &b : buf)
      b = (uint8_t)r.next();
   std::vector<uint8_t> expect = buf;
   for (unsigned p = 0; p < 64; p++) {
      uint8_t px[4];
      // The source pixel is copied out first because its own output may cover it. Pixel 0 reads
      // bytes 8 to 11 and writes 0 to 15, so pixel 1, at bytes 12 to 15, already reads converted
      // data.
      memcpy(px, &expect[p * 4 + 8], 4);
      util_format_r8g8b8a8_unorm_unpack_rgba_float(&expect[p * 16], px, 1);
   }
   // Matches only if the row routine reads each pixel after writing the one before. Loading
   // several pixels ahead would pick up the old bytes and differ.
   util_format_r8g8b8a8_unorm_unpack_rgba_float(buf.data(), buf.data() + 8, 64);
   EXPECT_EQ(buf, expect);
}

#if defined(__aarch64__)
TEST(FormatUnpack, NeonMatchesGeneric)
{
   rng r;
   for (unsigned width = 0; width <= 70; width++) {
      std::vector<uint8_t> src((size_t)width * 4);
      for (uint8_t &b : src)
         b = (uint8_t)r.next();
      // Both buffers start with the same filler and are compared whole, so a write past the row by
      // one routine fails as well.
      std::vector<uint8_t> a((size_t)width * 4 + 16, 0x5a), b = a;
      util_format_b8g8r8a8_unorm_unpack_rgba_8unorm_neon(a.data(), src.data(), width);
      util_format_b8g8r8a8_unorm_unpack_rgba_8unorm(b.data(), src.data(), width);
      ASSERT_EQ(a, b) << "width " << width;
   }
}
#endif

} // namespace u_format_unpack_test
