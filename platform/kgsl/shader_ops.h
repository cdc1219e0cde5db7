// The decoded form of a machine word that the shader processor executes.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ksim {

enum class op : uint16_t {
  undecodable, unsupported,
  // flow
  nop, end, ret, kill, jump, call, getone, getlast, shps, shpe, predt, predf, prede, br, bany, ball, brao, braa,
  // moves
  mov, movs, swz, gat, sct, movmsk,
  // two sources
  sign_f, absneg_f, floor_f, ceil_f, rndne_f, rndaz_f, trunc_f, absneg_s, not_b, bfrev_b, clz_s, clz_b, setrm,
  cbits_b, add_f, min_f, max_f, mul_f, add_u, add_s, sub_u, sub_s, min_u, min_s, max_u, max_s, and_b, or_b, xor_b, mul_u24,
  mul_s24, mull_u, shl_b, shr_b, ashr_b, mgen_b, getbit_b, cmps_f, cmpv_f, cmps_u, cmps_s, cmpv_u, cmpv_s,
  mul_f_mul2, add_f_mul2, mul_f_div2, add_f_div2,
  // three sources
  mad_u16, madsh_u16, mad_s16, madsh_m16, mad_u24, mad_s24, mad_f, sel_b, sel_f, sad_s, mad_f_mul2, mad_f_div2,
  shrm, shlm, shrg, shlg, andg, dp2acc, dp4acc,
  // special functions
  rcp, rsq, log2, exp2, sin, cos, sqrt,
  // texture (category 5): buffer fetches, and every image fetch, sample and query
  isam, sam,
  // cross-lane (category 5)
  brcst_active, quad_brcst, quad_horiz, quad_vert, quad_diag,
  // memory
  ldl, ldp, stl, stp, ldg, stg, ldg_k, ldc, ldc_k, stc, stsc, shfl, getspid, getwid, getfiberid, resinfo, ldib, stib,
  atomic_l, atomic_g, atomic_b,
  // barriers, the alias table
  bar, fence, alias,
  // fragment stage: interpolated and flat varyings, quad derivatives,
  // render-target outputs given by alias, and sample positions
  bary_f, flat_b, dsx, dsy, alias_rt, rgetpos,
};

enum class atomic_kind : uint8_t { add, sub, xchg, inc, dec, cmpxchg, min, max, and_, or_, xor_ };

struct operand {
  enum kind_t : uint8_t { none, reg, konst, imm, rel_reg, rel_const } kind = none;
  bool half = false, neg = false, abs = false, r = false;
  bool bnot = false; // the negate bit of a bitwise instruction's source: a bitwise not
  uint16_t num = 0; // component-granular register or constant number
  int16_t off = 0;  // relative operands
  uint32_t value = 0; // immediates
};

struct uop {
  uint64_t word = 0;
  op o = op::unsupported;
  uint8_t cat = 0, rpt = 0, nop = 0;
  bool ss = false, sy = false, jp = false, sat = false;
  uint8_t src_type = 3, dst_type = 3, round = 0, cond = 0, mode = 0, signedness = 0, pack = 0, wrmask = 0;
  bool src_half = false, inv1 = false, inv2 = false, movs_a0 = false, indexed = false, a1 = false;
  bool typed = false, bindless = false, uniform_dst = false;
  uint8_t comp1 = 0, comp2 = 0, nsrc = 0;
  atomic_kind atomic = atomic_kind::add;
  operand dst, dsts[4], src[4];
  int64_t target = 0;
  uint32_t base = 0; // bindless descriptor set
  uint32_t cluster = 0, invocation = 0, size = 0, type_size = 1, dims = 1, shift = 0, const_dst = 0;
  // texture instructions: how the descriptor is named (desc_mode as the
  // descriptor form gives it, 8 without that form), its index and the .v
  // (raw buffer view) flag
  uint8_t desc_mode = 8;
  uint32_t tex = 0;
  bool raw_view = false;
  int32_t offset = 0;
  // alias: the number of table entries the first one of a table gives
  uint32_t alias_table = 0;
  // sampling: which operation (a sample_op of texture.h), its .3d, .a, .s,
  // .o, .p and .clp flags, the gathered component and the sampler index of
  // the immediate descriptor forms
  uint8_t sample_kind = 0, sample_flags = 0, gather_comp = 0;
  uint32_t samp = 0;
  // dsxpp.1 and dsypp.1 without .p: the first of a fine-derivative pair,
  // whose result lands with the .p copy that follows it
  bool pair_start = false;
  std::string why; // for unsupported instructions
};

// Decodes every word; words that do not decode become op::undecodable (they
// fault only when executed). sel_b_fneg: sel.b16 and sel.b32 take a float
// negate on the values they select.
void decode_program(const std::vector<uint64_t> &code, uint32_t generation, bool sel_b_fneg, std::vector<uop> &out);

// The disassembly of one word, for faults.
std::string disassemble_word(uint64_t word, uint32_t generation);

// IEEE half precision, rounding to nearest even.
inline uint16_t f32_to_f16(float f) {
  uint32_t x;
  memcpy(&x, &f, 4);
  uint32_t sign = (x >> 16) & 0x8000, exp = (x >> 23) & 0xff, man = x & 0x7fffff;
  if (exp == 0xff) return (uint16_t)(sign | 0x7c00 | (man ? 0x200 | man >> 13 : 0));
  int e = (int)exp - 112;
  if (e >= 0x1f) return (uint16_t)(sign | 0x7c00);
  uint32_t half, rem, mid;
  if (e <= 0) {
    if (e < -10) return (uint16_t)sign;
    unsigned shift = (unsigned)(14 - e);
    man |= 0x800000;
    half = man >> shift;
    rem = man & ((1u << shift) - 1);
    mid = 1u << (shift - 1);
  } else {
    half = (uint32_t)e << 10 | man >> 13;
    rem = man & 0x1fff;
    mid = 0x1000;
  }
  if (rem > mid || (rem == mid && (half & 1))) half++; // a carry makes the next exponent, or infinity
  return (uint16_t)(sign | half);
}

// A float's bits and back.
inline float as_f(uint32_t b) {
  float f;
  memcpy(&f, &b, 4);
  return f;
}
inline uint32_t f_bits(float f) {
  uint32_t b;
  memcpy(&b, &f, 4);
  return b;
}

inline float f16_to_f32(uint16_t h) {
  uint32_t sign = (uint32_t)(h & 0x8000) << 16, exp = (h >> 10) & 0x1f, man = h & 0x3ff, x;
  if (exp == 0x1f) {
    x = sign | 0x7f800000 | man << 13;
  } else if (exp) {
    x = sign | (exp + 112) << 23 | man << 13;
  } else {
    float f = std::ldexp((float)man, -24);
    return sign ? -f : f;
  }
  float f;
  memcpy(&f, &x, 4);
  return f;
}

} // namespace ksim
