// Shared pieces of the constant evaluators: reading and writing constants per
// bit size, the float-controls rules, and NaN results that do not depend on
// the host's FPU.
#pragma once

#include "compiler/pyr/pyr_constant_eval.h"
#include "util/half_float.h"
#include "util/softfloat.h"

#include <bit>
#include <cmath>
#include <cstdint>

// Called by the generated placeholders of the families still to be written.
[[noreturn]] void pyr_eval_pending(pyr_op op);

// The generated switch; false for a value outside the opcode table.
bool pyr_eval_const_opcode_switch(pyr_op op, pyr_const_value *r, unsigned nc, unsigned bs,
                                  pyr_const_value **s, unsigned mode);

// --- integers ---------------------------------------------------------------

// The low n bits of a slot, unsigned; a 1-bit value is the low bit of its byte.
static inline uint64_t eval_u(const pyr_const_value &v, unsigned n)
{
  switch (n) {
  case 1: return v.u8 & 1;
  case 8: return v.u8;
  case 16: return v.u16;
  case 32: return v.u32;
  default: return v.u64;
  }
}

// The low n bits read as two's complement; a 1-bit 1 is -1.
static inline int64_t eval_i(const pyr_const_value &v, unsigned n)
{
  switch (n) {
  case 1: return -int64_t(v.u8 & 1);
  case 8: return v.i8;
  case 16: return v.i16;
  case 32: return v.i32;
  default: return v.i64;
  }
}

// Stores the low n bits of x and nothing above them.
static inline void eval_put(pyr_const_value &v, unsigned n, uint64_t x)
{
  switch (n) {
  case 1: v.u8 = uint8_t(x & 1); break;
  case 8: v.u8 = uint8_t(x); break;
  case 16: v.u16 = uint16_t(x); break;
  case 32: v.u32 = uint32_t(x); break;
  default: v.u64 = x; break;
  }
}

// The low `bits` bits of x read as a signed number.
static inline int64_t eval_sext(uint64_t x, unsigned bits)
{
  return int64_t(x << (64 - bits)) >> (64 - bits);
}

static inline uint64_t eval_mask(unsigned n)
{
  return n >= 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1;
}

static inline int64_t eval_min(unsigned n) { return n >= 64 ? INT64_MIN : -(int64_t(1) << (n - 1)); }
static inline int64_t eval_max(unsigned n) { return n >= 64 ? INT64_MAX : (int64_t(1) << (n - 1)) - 1; }

// Bodies of opcodes the dispatch computes in place.
uint32_t eval_bfm(uint32_t bits, uint32_t offset);
uint32_t eval_f2snorm_16_v3d(uint32_t bits);
uint32_t eval_f2unorm_16_v3d(uint32_t bits);
uint32_t eval_norm2f_16_v3d(float value, uint32_t scale_bits);

// --- floats -----------------------------------------------------------------

static inline unsigned eval_flush_bit(unsigned n)
{
  return n == 16 ? PYR_FC_FLUSH_DENORMS_16 : n == 32 ? PYR_FC_FLUSH_DENORMS_32 : PYR_FC_FLUSH_DENORMS_64;
}

// Rule 1 on raw bits: a zero exponent field becomes the zero of that sign.
static inline uint16_t eval_flush16(uint16_t h, unsigned mode)
{
  return (mode & PYR_FC_FLUSH_DENORMS_16) && !(h & 0x7c00) ? uint16_t(h & 0x8000) : h;
}
static inline uint32_t eval_flush32(uint32_t u, unsigned mode)
{
  return (mode & PYR_FC_FLUSH_DENORMS_32) && !(u & 0x7f800000u) ? u & 0x80000000u : u;
}
static inline uint64_t eval_flush64(uint64_t u, unsigned mode)
{
  return (mode & PYR_FC_FLUSH_DENORMS_64) && !(u & 0x7ff0000000000000ull) ? u & (1ull << 63) : u;
}

static inline float eval_bits_f32(uint32_t u) { return std::bit_cast<float>(u); }
static inline uint32_t eval_f32_bits(float f) { return std::bit_cast<uint32_t>(f); }
static inline double eval_bits_f64(uint64_t u) { return std::bit_cast<double>(u); }
static inline uint64_t eval_f64_bits(double d) { return std::bit_cast<uint64_t>(d); }

// A float source of size n after the source flush, widened exactly.
static inline double eval_f(const pyr_const_value &v, unsigned n, unsigned mode)
{
  switch (n) {
  case 16: return _zuna_half_to_float(eval_flush16(v.u16, mode));
  case 32: return eval_bits_f32(eval_flush32(v.u32, mode));
  default: return eval_bits_f64(eval_flush64(v.u64, mode));
  }
}

// Quiet forms and the NaN that invalid operations give. Hosts differ in both
// the sign of their default NaN and which operand's NaN they return, so the
// evaluators settle NaN results in software.
static inline float eval_quiet(float x) { return eval_bits_f32(eval_f32_bits(x) | 0x00400000u); }
static inline double eval_quiet(double x) { return eval_bits_f64(eval_f64_bits(x) | (1ull << 51)); }
template <class T> static inline T eval_default_nan();
template <> inline float eval_default_nan<float>() { return eval_bits_f32(0xffc00000u); }
template <> inline double eval_default_nan<double>() { return eval_bits_f64(0xfff8000000000000ull); }

// Double to single to nearest even, with NaN payloads narrowed the same way on
// every host.
static inline float eval_to_f32(double x)
{
  if (std::isnan(x)) {
    uint64_t u = eval_f64_bits(x);
    return eval_bits_f32(uint32_t(u >> 32 & 0x80000000u) | 0x7fc00000u |
                         uint32_t(u >> 29 & 0x003fffffu));
  }
  return float(x);
}

// A NaN result becomes the first NaN operand, quieted, or the default NaN.
template <class T> static inline T eval_as(double x);
template <> inline float eval_as<float>(double x) { return eval_to_f32(x); }
template <> inline double eval_as<double>(double x) { return x; }
template <class T, class... Ops> static inline T eval_nan(T r, Ops... ops)
{
  if (!std::isnan(r))
    return r;
  T pick = eval_default_nan<T>();
  bool found = false;
  ((!found && std::isnan(ops) ? (pick = eval_quiet(eval_as<T>(double(ops))), found = true) : false),
   ...);
  return pick;
}

// A double narrowed so that one rounding to half precision gives the same
// result as rounding the double directly: the lower 32 bits fold into a sticky
// bit. Toward zero the narrowing must not overflow to infinity.
static inline float eval_sticky_f32(double x, bool rtz)
{
  uint64_t u = eval_f64_bits(x);
  uint64_t kept = u & 0xffffffff00000000ull;
  if (u != kept)
    kept |= 1ull << 32;
  double d = eval_bits_f64(kept);
  return rtz ? _zuna_double_to_float_rtz(d) : eval_to_f32(d);
}

// Single precision to bfloat16: a NaN keeps its upper half with the quiet bit
// set, anything else rounds to nearest even on the lower half (the carry may
// reach the exponent).
static inline uint16_t eval_float_to_bf16(uint32_t u)
{
  if ((u & 0x7fffffffu) > 0x7f800000u)
    return uint16_t((u >> 16) | 0x40);
  uint32_t hi = u >> 16, lo = u & 0xffff;
  return uint16_t(hi + (lo > 0x8000 || (lo == 0x8000 && (hi & 1))));
}

// Rule 4 for a 16-bit result: from single precision to half, toward zero when
// asked, then the result flush.
static inline uint16_t eval_half(float f, unsigned mode)
{
  uint16_t h = (mode & PYR_FC_ROUND_TO_ZERO_16) ? _zuna_float_to_float16_rtz_slow(f)
                                                : _zuna_float_to_half_slow(f);
  return eval_flush16(h, mode);
}

// Rule 4: stores a float result of size n. x is the value in the precision of
// the size (single for 16 and 32 bits), so the narrowing here is exact except
// for the rounding to half.
static inline void eval_put_f(pyr_const_value &v, unsigned n, double x, unsigned mode)
{
  switch (n) {
  case 16: v.u16 = eval_half(eval_to_f32(x), mode); break;
  case 32: v.u32 = eval_flush32(eval_f32_bits(eval_to_f32(x)), mode); break;
  default: v.u64 = eval_flush64(eval_f64_bits(x), mode); break;
  }
}
