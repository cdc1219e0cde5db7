/* Reference conversions for the format tests, written from the conversion
 * rules with exact integer and dyadic arithmetic: no float operation of the
 * code under test is reused. */
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ref {

using u128 = unsigned __int128;

/* (-1)^neg * m * 2^e */
struct dyadic {
   u128 m;
   int e;
   bool neg;
};

inline int
bitlen(u128 v)
{
   int n = 0;
   while (v) {
      v >>= 1;
      n++;
   }
   return n;
}

/* Round to a p-bit significand whose lowest bit is at least 2^qmin, nearest-even. */
inline dyadic
round_bin(dyadic x, int p, int qmin)
{
   if (x.m == 0)
      return x;
   int shift = bitlen(x.m) - p;
   if (x.e + shift < qmin)
      shift = qmin - x.e;
   if (shift <= 0)
      return x;
   if (shift > 127)
      return {0, qmin, x.neg};
   const u128 q = x.m >> shift;
   const u128 rem = x.m - (q << shift);
   const u128 half = (u128)1 << (shift - 1);
   dyadic r = {q, x.e + shift, x.neg};
   if (rem > half || (rem == half && (q & 1)))
      r.m++;
   return r;
}

inline dyadic round_double(dyadic x) { return round_bin(x, 53, -1074); }
inline dyadic round_single(dyadic x) { return round_bin(x, 24, -149); }

/* Bits of a value already representable in single precision (or beyond
 * range, giving infinity). */
inline uint32_t
single_bits(dyadic x)
{
   const uint32_t sign = x.neg ? 0x80000000u : 0;
   if (x.m == 0)
      return sign;
   while (!(x.m & 1)) {
      x.m >>= 1;
      x.e++;
   }
   const int b = bitlen(x.m);
   const int exp = x.e + b - 1;
   if (exp > 127)
      return sign | 0x7f800000u;
   if (exp < -126) {
      if (x.e < -149)
         abort(); /* not representable: caller forgot to round */
      return sign | (uint32_t)(x.m << (x.e + 149));
   }
   if (b > 24)
      abort();
   return sign | (uint32_t)(exp + 127) << 23 | ((uint32_t)(x.m << (24 - b)) & 0x7fffffu);
}

inline uint32_t to_single(dyadic x) { return single_bits(round_single(x)); }

inline dyadic
from_int(int64_t v)
{
   return {(u128)(v < 0 ? -(u128)v : (u128)v), 0, v < 0};
}

/* Value of a binary float with the given widths; false for NaN or infinity. */
inline bool
decode_float(uint64_t bits, int ebits, int mbits, dyadic *out)
{
   const uint64_t mant = bits & ((1ull << mbits) - 1);
   const uint64_t exp = (bits >> mbits) & ((1ull << ebits) - 1);
   const bool neg = (bits >> (mbits + ebits)) & 1;
   const int bias = (1 << (ebits - 1)) - 1;
   if (exp == (1ull << ebits) - 1)
      return false;
   if (exp == 0)
      *out = {mant, 1 - bias - mbits, neg};
   else
      *out = {mant | (1ull << mbits), (int)exp - bias - mbits, neg};
   return true;
}

/* Compare |x| with the integer k. */
inline int
cmp_int(dyadic x, uint64_t k)
{
   /* x.m * 2^e vs k */
   if (x.m == 0)
      return k ? -1 : 0;
   if (x.e >= 0) {
      if (bitlen(x.m) + x.e > 100)
         return 1;
      const u128 v = x.m << x.e;
      return v < k ? -1 : v > k;
   }
   if (-x.e > 120)
      return k ? -1 : 1;
   const u128 kk = (u128)k << -x.e;
   if (bitlen(k) - x.e > 127)
      return -1;
   return x.m < kk ? -1 : x.m > kk;
}

/* Round |x| to an integer, nearest-even. */
inline uint64_t
round_int(dyadic x)
{
   if (x.e >= 0)
      return (uint64_t)(x.m << x.e);
   const dyadic r = round_bin(x, 127, 0);
   return r.m ? (uint64_t)(r.m << r.e) : 0;
}

inline dyadic
mul(dyadic a, dyadic b)
{
   return {a.m * b.m, a.e + b.e, a.neg != b.neg};
}

/* Nearest p-bit binary value to 1 / M. */
inline dyadic
reciprocal(uint64_t M, int p)
{
   if (M == 1)
      return {1, 0, false};
   const int n = bitlen(M); /* 2^(n-1) <= M < 2^n, so 1/M in (2^-n, 2^-(n-1)] */
   const int K = n + p - 1;
   u128 q = ((u128)1 << K) / M;
   const u128 rem = ((u128)1 << K) % M;
   if (2 * rem > M || (2 * rem == M && (q & 1)))
      q++;
   return {q, -K, false};
}

/* Bit replication of an n-bit code into 8 bits. */
inline uint32_t
replicate8(uint32_t v, int n)
{
   uint32_t out = 0;
   for (int pos = 8 - n; pos > -n; pos -= n)
      out |= pos >= 0 ? v << pos : v >> -pos;
   return out & 0xff;
}

/* IEC 61966-2-1 decoding, evaluated in double precision as the tables are. */
inline double
srgb_decode(uint32_t code)
{
   const double v = code / 255.0;
   return v <= 0.04045 ? v / 12.92 : pow((v + 0.055) / 1.055, 2.4);
}

inline uint8_t
srgb_byte(uint32_t code)
{
   return (uint8_t)lrint(255.0 * srgb_decode(code));
}

/* The float table is the decoded value written with 8 significant digits. */
inline uint32_t
srgb_float_bits(uint32_t code)
{
   char text[32];
   snprintf(text, sizeof(text), "%.8g", srgb_decode(code));
   const float f = strtof(text, nullptr);
   uint32_t bits;
   memcpy(&bits, &f, 4);
   return bits;
}

} // namespace ref
