// Bit operations on constants. Shift counts are reduced as each opcode says:
// modulo the storage width W (8 for a 1-bit value) for the plain shifts and
// the qsc forms, modulo N for the tlo forms and the single-bit tests.
#include "compiler/pyr/pyr_constant_eval_internal.h"
#include "compiler/pyr/pyr_constant_eval_ops.h"

#include <bit>

namespace {

unsigned width(unsigned n) { return n == 1 ? 8 : n; }

// x rotated left by k within w bits (x holds no bits above w).
uint64_t rotl(uint64_t x, unsigned k, unsigned w)
{
  k %= w;
  return k ? ((x << k) | (x >> (w - k))) & eval_mask(w) : x;
}
uint64_t rotr(uint64_t x, unsigned k, unsigned w) { return rotl(x, (w - k % w) % w, w); }

int msb(uint64_t x) { return x ? 63 - std::countl_zero(x) : -1; }

// Per component over the sources read unsigned at n bits; sized sources are
// read from their own fields inside f.
template <class F> void per_comp(pyr_const_value *r, unsigned nc, unsigned out_n, F f)
{
  for (unsigned i = 0; i < nc; i++)
    eval_put(r[i], out_n, f(i));
}

#define BITOP(name, out_n, expr)                                                             \
  void evaluate_##name(PYR_EVAL_ARGS)                                                        \
  {                                                                                          \
    (void)execution_mode;                                                                    \
    const unsigned N = bit_size;                                                             \
    pyr_const_value **s = sources;                                                           \
    per_comp(result, num_components, out_n, [&](unsigned i) -> uint64_t {                    \
      (void)N, (void)s;                                                                      \
      return expr;                                                                           \
    });                                                                                      \
  }
#define U(k) eval_u(s[k][i], N)
#define I(k) eval_i(s[k][i], N)

// The tlo shift-and-logic forms: count from the low byte, modulo N.
#define TLO(kind, shift)                                                                     \
  BITOP(kind##_and_tlo, N, (shift) & U(2))                                                   \
  BITOP(kind##_or_tlo, N, (shift) | U(2))                                                    \
  BITOP(kind##_xor_tlo, N, (shift) ^ U(2))
#define TLO_K (s[1][i].u8 & (N - 1))

// Field insert: 32-bit operands (the whole value at 64 bits), with the range
// checked against that width.
uint64_t bitfield_insert(uint64_t base, uint64_t insert, int32_t offset, int32_t bits, unsigned n)
{
  unsigned w = n == 64 ? 64 : 32;
  if (bits == 0)
    return base;
  if (offset < 0 || bits < 0 || int64_t(offset) + bits > int64_t(w))
    return 0;
  uint64_t mask = (eval_mask(unsigned(bits)) << offset) & eval_mask(w);
  return ((base & ~mask) | ((insert << offset) & mask)) & eval_mask(w);
}

uint64_t bitfield_insert_rulo(uint64_t base, uint64_t insert, int32_t offset, int32_t bits,
                              unsigned n)
{
  unsigned w = n == 64 ? 64 : 32;
  uint64_t mask = (eval_mask(unsigned(bits) & 63) << (unsigned(offset) & 63)) & eval_mask(w);
  return ((base & ~mask) | ((insert << (unsigned(offset) & (w - 1))) & mask)) & eval_mask(w);
}

// Field extract with its range checked against n; 0 for a failed check.
bool extract_ok(int32_t offset, int32_t bits, unsigned n)
{
  return bits != 0 && offset >= 0 && bits >= 0 && int64_t(offset) + bits <= int64_t(n);
}
uint64_t extract(uint64_t x, int32_t offset, int32_t bits)
{
  return (x >> offset) & eval_mask(unsigned(bits));
}

uint64_t reverse(uint64_t x, unsigned n)
{
  uint64_t r = 0;
  for (unsigned j = 0; j < n; j++)
    r |= (x >> j & 1) << (n - 1 - j);
  return r;
}

int ifind_msb(int32_t a) { return msb(uint32_t(a < 0 ? ~a : a)); }

} // namespace

BITOP(iand, N, U(0) & U(1))
BITOP(ior, N, U(0) | U(1))
BITOP(ixor, N, U(0) ^ U(1))
BITOP(inot, N, ~U(0))
BITOP(bitfield_select, N, (U(0) & U(1)) | (~U(0) & U(2)))

BITOP(ishl, N, U(0) << (s[1][i].u32 % width(N)))
BITOP(ishr, N, uint64_t(I(0) >> (s[1][i].u32 % width(N))))
BITOP(ushr, N, U(0) >> (s[1][i].u32 % width(N)))
BITOP(urol, N, rotl(U(0), s[1][i].u32 % width(N), width(N)))
BITOP(uror, N, rotr(U(0), s[1][i].u32 % width(N), width(N)))
BITOP(shfr, 32, (uint64_t(s[0][i].u32) << 32 | s[1][i].u32) >> (s[2][i].u32 & 31))
BITOP(alignbyte_amd, 32, (uint64_t(s[0][i].u32) << 32 | s[1][i].u32) >> 8 * (s[2][i].u32 & 3))

TLO(arshift, uint64_t(I(0) >> TLO_K))
TLO(rshift, U(0) >> TLO_K)
TLO(lshift, U(0) << TLO_K)
TLO(lrot, rotl(U(0), TLO_K, N))
TLO(rrot, rotr(U(0), TLO_K, N))

BITOP(shlg_qsc, N, (U(0) << (s[1][i].u32 % width(N))) | U(2))
BITOP(shlm_qsc, N, (U(0) << (s[1][i].u32 % width(N))) & U(2))
BITOP(shrg_qsc, N, (U(0) >> (s[1][i].u32 % width(N))) | U(2))
BITOP(shrm_qsc, N, (U(0) >> (s[1][i].u32 % width(N))) & U(2))
BITOP(andg_qsc, N, (U(0) & U(1)) | U(2))

BITOP(bitfield_insert, N, bitfield_insert(U(0), U(1), s[2][i].i32, s[3][i].i32, N))
// The offset and width vector applies to every component.
BITOP(bitfield_insert_rulo, N, bitfield_insert_rulo(U(0), U(1), s[2][0].i32, s[2][1].i32, N))
BITOP(bfi, 32,
      s[0][i].u32 ? (s[2][i].u32 & ~s[0][i].u32) |
                        ((s[1][i].u32 << std::countr_zero(s[0][i].u32)) & s[0][i].u32)
                  : s[2][i].u32)
BITOP(ubitfield_extract, N,
      extract_ok(s[1][i].i32, s[2][i].i32, N) ? extract(U(0), s[1][i].i32, s[2][i].i32) : 0)
BITOP(ibitfield_extract, N,
      extract_ok(s[1][i].i32, s[2][i].i32, N)
          ? uint64_t(eval_sext(extract(U(0), s[1][i].i32, s[2][i].i32), unsigned(s[2][i].i32)))
          : 0)

namespace {
// The 32-bit field extracts: counts modulo 32; a field running past bit 31
// becomes the plain shift.
uint64_t bfe(uint32_t a, uint32_t offset, uint32_t bits, bool sign)
{
  unsigned k = bits & 31, o = offset & 31;
  if (!k)
    return 0;
  if (o + k < 32) {
    uint64_t f = (a >> o) & eval_mask(k);
    return sign ? uint64_t(eval_sext(f, k)) : f;
  }
  return sign ? uint64_t(int64_t(int32_t(a) >> o)) : a >> o;
}

uint64_t extr(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
  unsigned sh = c & 127;
  if (sh >= 64)
    return 0;
  uint64_t m = d == 0 ? 0xffffffffull : eval_mask(d & 31);
  return ((uint64_t(b) << 32 | a) >> sh) & m;
}
} // namespace

BITOP(ubfe, 32, bfe(s[0][i].u32, s[1][i].u32, s[2][i].u32, false))
BITOP(ibfe, 32, bfe(s[0][i].u32, s[1][i].u32, s[2][i].u32, true))
BITOP(extr_agx, 32, extr(s[0][i].u32, s[1][i].u32, s[2][i].u32, s[3][i].u32))
BITOP(bounds_agx, N, I(1) > I(2) ? 0 : U(0))

BITOP(bitfield_reverse, N, reverse(U(0), N))
BITOP(bit_count, 32, uint64_t(std::popcount(U(0))))
BITOP(find_lsb, 32, uint64_t(U(0) ? std::countr_zero(U(0)) : -1))
BITOP(ufind_msb, 32, uint64_t(msb(U(0))))
BITOP(ifind_msb, 32, uint64_t(ifind_msb(s[0][i].i32)))
BITOP(ifind_msb_rev, 32,
      uint64_t(s[0][i].i32 == 0 || s[0][i].i32 == -1 ? -1 : 31 - ifind_msb(s[0][i].i32)))
// The leading zeros within N bits: 31 - ufind_msb at 32 bits.
BITOP(ufind_msb_rev, 32, uint64_t(U(0) ? int(N) - 1 - msb(U(0)) : -1))
BITOP(uclz, 32, uint64_t(std::countl_zero(s[0][i].u32)))
BITOP(bitnz, 1, U(0) >> (s[1][i].u32 & (N - 1)) & 1)
BITOP(bitz, 1, ~(U(0) >> (s[1][i].u32 & (N - 1))) & 1)

uint32_t eval_bfm(uint32_t bits, uint32_t offset)
{
  return uint32_t(eval_mask(bits & 31) << (offset & 31));
}
