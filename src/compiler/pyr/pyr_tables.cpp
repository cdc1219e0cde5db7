/*
 * Answers questions about opcodes, types and intrinsic indices by pure lookup: which opcode
 * converts or gathers values, which properties an opcode has, and which lowering option covers it.
 * Most of it is switches over enums that keep no state, so results depend on the arguments alone.
 * Inputs outside a table either assert, where the caller must have excluded them, or give a marker
 * such as false, 0, an invalid type or the opcode count. The lowering lookups judge the opcode
 * alone and leave operand sizes to the caller. New enum values need a look at each switch, since
 * the defaults accept them silently or assert.
 */
#include "compiler/pyr/pyr_tables.h"

#include <cassert>

namespace {

// The member of an opcode family (1, 8, 16, 32 and 64-bit forms) for a size.
pyr_op by_size(unsigned bits, pyr_op op1, pyr_op op8, pyr_op op16, pyr_op op32, pyr_op op64)
{
  // Any size other than 1, 8, 16 or 32 gets the 64-bit form, without a check.
  switch (bits) {
  case 1: return op1;
  case 8: return op8;
  case 16: return op16;
  case 32: return op32;
  default: return op64;
  }
}

} // namespace

// Picks the opcode by the source's base type first, then by the destination's base type and size.
// `rnd` has an effect just for float to 16-bit float; other conversions ignore it.
pyr_op pyr_type_conversion_op(pyr_alu_type src, pyr_alu_type dst, pyr_rounding_mode rnd)
{
  const pyr_alu_type src_base = pyr_alu_type_get_base_type(src);
  const pyr_alu_type dst_base = pyr_alu_type_get_base_type(dst);
  const unsigned dst_bits = pyr_alu_type_get_type_size(dst);

  // Integers are left out here because the size comparison further down also covers equal integer
  // types.
  if (src == dst && (src_base == pyr_type_float || src_base == pyr_type_bool))
    return pyr_op_mov;

  if (src_base == pyr_type_bool) {
    if (dst_base == pyr_type_int || dst_base == pyr_type_uint)
      return by_size(dst_bits, pyr_op_b2i1, pyr_op_b2i8, pyr_op_b2i16, pyr_op_b2i32, pyr_op_b2i64);
    if (dst_base == pyr_type_bool)
      return dst_bits == 1 ? pyr_op_b2b1 : pyr_op_b2b32;
    return dst_bits == 16 ? pyr_op_b2f16 : dst_bits == 64 ? pyr_op_b2f64 : pyr_op_b2f32;
  }

  if (src_base == pyr_type_float) {
    if (dst_base == pyr_type_float) {
      if (dst_bits == 64)
        return pyr_op_f2f64;
      if (dst_bits == 32)
        return pyr_op_f2f32;
      // A mode without its own opcode falls back to plain f2f16, which leaves the rounding
      // unspecified in the opcode.
      switch (rnd) {
      case pyr_rounding_mode_rtne: return pyr_op_f2f16_rtne;
      case pyr_rounding_mode_rtz: return pyr_op_f2f16_rtz;
      case pyr_rounding_mode_ru: return pyr_op_f2f16_ru;
      case pyr_rounding_mode_rd: return pyr_op_f2f16_rd;
      default: return pyr_op_f2f16;
      }
    }
    if (dst_base == pyr_type_uint)
      return by_size(dst_bits, pyr_op_f2u1, pyr_op_f2u8, pyr_op_f2u16, pyr_op_f2u32, pyr_op_f2u64);
    return by_size(dst_bits, pyr_op_f2i1, pyr_op_f2i8, pyr_op_f2i16, pyr_op_f2i32, pyr_op_f2i64);
  }

  // Integer sources: a change of signedness alone moves no bits.
  if ((dst_base == pyr_type_int || dst_base == pyr_type_uint) &&
      pyr_alu_type_get_type_size(src) == dst_bits)
    return pyr_op_mov;

  // The source's signedness decides how a value is widened, whatever the destination's is. An int8
  // of -1 going to uint32 uses i2i32 and gives 0xffffffff, while a uint8 of 255 going to int32
  // uses u2u32 and gives 255.
  if (src_base == pyr_type_int) {
    if (dst_base == pyr_type_float)
      return dst_bits == 16 ? pyr_op_i2f16 : dst_bits == 64 ? pyr_op_i2f64 : pyr_op_i2f32;
    return by_size(dst_bits, pyr_op_i2i1, pyr_op_i2i8, pyr_op_i2i16, pyr_op_i2i32, pyr_op_i2i64);
  }
  if (dst_base == pyr_type_float)
    return dst_bits == 16 ? pyr_op_u2f16 : dst_bits == 64 ? pyr_op_u2f64 : pyr_op_u2f32;
  return by_size(dst_bits, pyr_op_u2u1, pyr_op_u2u8, pyr_op_u2u16, pyr_op_u2u32, pyr_op_u2u64);
}

// Vectors exist just in the sizes listed, so 6 or 7 components assert. One component needs no
// gathering and is a mov.
pyr_op pyr_op_vec(unsigned num_components)
{
  switch (num_components) {
  case 1: return pyr_op_mov;
  case 2: return pyr_op_vec2;
  case 3: return pyr_op_vec3;
  case 4: return pyr_op_vec4;
  case 5: return pyr_op_vec5;
  case 8: return pyr_op_vec8;
  case 16: return pyr_op_vec16;
  default: assert(!"invalid vector size"); return pyr_op_mov;
  }
}

// True where combining a value with itself gives that value back, as in max(x, x) = x. Addition
// and xor fail this: x + x is 2x and x ^ x is 0.
bool pyr_op_is_idempotent(pyr_op op)
{
  switch (op) {
  case pyr_op_fmax:
  case pyr_op_fmin:
  case pyr_op_iand:
  case pyr_op_imax:
  case pyr_op_imin:
  case pyr_op_ior:
  case pyr_op_umax:
  case pyr_op_umin:
    return true;
  default:
    return false;
  }
}

bool pyr_op_is_comparison(pyr_op op)
{
  switch (op) {
// Each use expands to three case labels: CMP3(flt) covers pyr_op_flt, pyr_op_flt32 and
// pyr_op_flt_tlo. All three opcodes must exist for a name added here, or the build fails.
#define CMP3(x) case pyr_op_##x: case pyr_op_##x##32: case pyr_op_##x##_tlo:
  CMP3(feq) CMP3(fequ) CMP3(fge) CMP3(fgeu) CMP3(flt) CMP3(fltu) CMP3(fneo) CMP3(fneu)
  CMP3(ford) CMP3(funord) CMP3(ieq) CMP3(ige) CMP3(ilt) CMP3(ine) CMP3(uge) CMP3(ult)
#undef CMP3
  case pyr_op_bitnz:
  case pyr_op_bitz:
  // inot is accepted although it has a single operand, so a true result does not promise two
  // sources to compare.
  case pyr_op_inot:
    return true;
  default:
    return false;
  }
}

// The value e for which op(x, e) gives x, as raw bits at the given size: the starting value of a
// reduction. bit_size must be at least 1, because the sign bit is found by shifting by bit_size -
// 1.
pyr_const_value pyr_alu_binop_identity(pyr_op op, unsigned bit_size)
{
  // Shifting a 64-bit value by 64 is undefined in C++, so the full width is handled apart. At 8
  // bits `ones` is 0xff and `sign` is 0x80, which makes the identity 0x80 (-128) for imax and 0x7f
  // (127) for imin.
  const uint64_t ones = bit_size >= 64 ? ~uint64_t(0) : (uint64_t(1) << bit_size) - 1;
  const uint64_t sign = uint64_t(1) << (bit_size - 1);
  pyr_const_value v;
  v.u64 = 0;
  // Floats encoded at the bit size: 1.0, and the infinities for min and max.
  auto flt = [&](uint16_t h, uint32_t f, uint64_t d) {
    v.u64 = bit_size == 16 ? h : bit_size == 32 ? f : d;
  };
  switch (op) {
  // The cases that just break keep the zero set above, which for unsigned max is the smallest
  // value.
  case pyr_op_fadd: break;
  case pyr_op_fmul: flt(0x3c00, 0x3f800000, 0x3ff0000000000000); break;
  case pyr_op_fmax: flt(0xfc00, 0xff800000, 0xfff0000000000000); break;
  case pyr_op_fmin: flt(0x7c00, 0x7f800000, 0x7ff0000000000000); break;
  case pyr_op_iadd:
  case pyr_op_ior:
  case pyr_op_ixor:
  case pyr_op_umax:
    break;
  case pyr_op_imul: v.u64 = 1; break;
  case pyr_op_iand:
  case pyr_op_umin:
    v.u64 = ones;
    break;
  case pyr_op_imax: v.u64 = sign; break;      // the smallest signed value
  case pyr_op_imin: v.u64 = ones >> 1; break; // the largest signed value
  default: assert(!"not a reduction opcode"); break;
  }
  return v;
}

// True for operations that hand on a value held by some lane without doing arithmetic on it.
// Reductions and scans, which combine the values of several lanes, do not belong here.
bool pyr_intrinsic_moves_lane_value(pyr_intrinsic_op op)
{
  switch (op) {
  case pyr_intrinsic_masked_swizzle_amd:
  case pyr_intrinsic_quad_broadcast:
  case pyr_intrinsic_quad_swap_diagonal:
  case pyr_intrinsic_quad_swap_horizontal:
  case pyr_intrinsic_quad_swap_vertical:
  case pyr_intrinsic_quad_swizzle_amd:
  case pyr_intrinsic_read_first_invocation:
  case pyr_intrinsic_read_invocation:
  case pyr_intrinsic_shuffle:
  case pyr_intrinsic_shuffle_down:
  case pyr_intrinsic_shuffle_up:
  case pyr_intrinsic_shuffle_xor: return true;
  default: return false;
  }
}

pyr_op pyr_atomic_op_to_alu(pyr_atomic_op op)
{
  switch (op) {
  case pyr_atomic_op_iadd: return pyr_op_iadd;
  case pyr_atomic_op_isub: return pyr_op_isub;
  case pyr_atomic_op_imin: return pyr_op_imin;
  case pyr_atomic_op_umin: return pyr_op_umin;
  case pyr_atomic_op_imax: return pyr_op_imax;
  case pyr_atomic_op_umax: return pyr_op_umax;
  case pyr_atomic_op_iand: return pyr_op_iand;
  case pyr_atomic_op_ior: return pyr_op_ior;
  case pyr_atomic_op_ixor: return pyr_op_ixor;
  case pyr_atomic_op_fadd: return pyr_op_fadd;
  case pyr_atomic_op_fmin: return pyr_op_fmin;
  case pyr_atomic_op_fmax: return pyr_op_fmax;
  // Exchanges, compare-exchanges and the wrapping increments have no two-operand ALU counterpart.
  // The opcode count marks that; it is no valid index into pyr_op_infos, so callers must test for
  // it first.
  default: return pyr_op(pyr_num_opcodes);
  }
}

const char *pyr_atomic_op_name(unsigned op)
{
  // The strings must follow the order of the atomic enum. A surplus string does not compile, but
  // one too few leaves a null pointer at the end that the range check below would not catch.
  static const char *const names[pyr_num_atomic_ops] = {
    "iadd", "isub", "imin", "umin", "imax", "umax", "iand", "ior", "ixor",
    "xchg", "fadd", "fmin", "fmax", "cmpxchg", "fcmpxchg", "inc_wrap", "dec_wrap", "ordered_add",
  };
  return op < pyr_num_atomic_ops ? names[op] : "UNKNOWN";
}

// Indexed by position, so the order must match the access bits. A name left out in the middle
// shifts all later ones without any build error.
const char *const pyr_access_bit_names[PYR_ACCESS_BIT_COUNT] = {
  "coherent", "restrict", "volatile", "writeonly", "readonly", "non-uniform",
  "reorderable", "non-temporal", "include-helpers", "is-swizzled-amd", "uses-format-amd",
  "fmask-lowered-amd", "speculatable", "cp-ge-coherent-amd", "in-bounds", "keep-scalar",
  "smem-amd", "skip-helpers", "atomic", "fused-eu-disable-intel", "sparse", "istream-tlo",
  "estream-tlo",
};

pyr_alu_type pyr_get_pyr_type_for_glsl_base_type(glsl_base_type base)
{
  switch (base) {
  case GLSL_TYPE_UINT: return pyr_type_uint32;
  case GLSL_TYPE_INT: return pyr_type_int32;
  case GLSL_TYPE_FLOAT: return pyr_type_float32;
  case GLSL_TYPE_FLOAT16: return pyr_type_float16;
  // The formats without an ALU float type of their own travel as unsigned integers of the same
  // width. The way back is therefore lossy: GLSL_TYPE_BFLOAT16 maps to uint16, which maps back to
  // GLSL_TYPE_UINT16.
  case GLSL_TYPE_BFLOAT16: return pyr_type_uint16;
  case GLSL_TYPE_FLOAT_E4M3FN:
  case GLSL_TYPE_FLOAT_E5M2:
    return pyr_type_uint8;
  case GLSL_TYPE_DOUBLE: return pyr_type_float64;
  case GLSL_TYPE_UINT8: return pyr_type_uint8;
  case GLSL_TYPE_INT8: return pyr_type_int8;
  case GLSL_TYPE_UINT16: return pyr_type_uint16;
  case GLSL_TYPE_INT16: return pyr_type_int16;
  case GLSL_TYPE_UINT64: return pyr_type_uint64;
  case GLSL_TYPE_INT64: return pyr_type_int64;
  case GLSL_TYPE_BOOL: return pyr_type_bool1;
  default: return pyr_type_invalid;
  }
}

// Takes sized types only. A bare base type must first be combined with a bit size, as the
// soft-float call does by or-ing in its source's width, and booleans are accepted at 1 bit alone.
glsl_base_type pyr_get_glsl_base_type_for_pyr_type(pyr_alu_type type)
{
  switch (type) {
  case pyr_type_bool1: return GLSL_TYPE_BOOL;
  case pyr_type_uint32: return GLSL_TYPE_UINT;
  case pyr_type_int32: return GLSL_TYPE_INT;
  case pyr_type_uint16: return GLSL_TYPE_UINT16;
  case pyr_type_int16: return GLSL_TYPE_INT16;
  case pyr_type_uint8: return GLSL_TYPE_UINT8;
  case pyr_type_int8: return GLSL_TYPE_INT8;
  case pyr_type_uint64: return GLSL_TYPE_UINT64;
  case pyr_type_int64: return GLSL_TYPE_INT64;
  case pyr_type_float32: return GLSL_TYPE_FLOAT;
  case pyr_type_float16: return GLSL_TYPE_FLOAT16;
  case pyr_type_float64: return GLSL_TYPE_DOUBLE;
  default: assert(!"not a sized numeric type"); return GLSL_TYPE_ERROR;
  }
}

uint64_t pyr_intrinsic_get_index(pyr_intrinsic_op op, const uint32_t *const_index,
                                 pyr_intrinsic_index_flag kind)
{
  // index_map stores the position plus one, so that 0 can mean that the intrinsic lacks this
  // index. A 64-bit index takes two neighbouring words, low half first: with slot 3,
  // const_index[2] holds the low and const_index[3] the high 32 bits.
  const unsigned slot = pyr_intrinsic_infos[op].index_map[kind];
  assert(slot != 0);
  uint64_t v = const_index[slot - 1];
  if (pyr_intrinsic_index_is_64bit(kind))
    v |= uint64_t(const_index[slot]) << 32;
  return v;
}

void pyr_intrinsic_set_index(pyr_intrinsic_op op, uint32_t *const_index,
                             pyr_intrinsic_index_flag kind, uint64_t value)
{
  const unsigned slot = pyr_intrinsic_infos[op].index_map[kind];
  assert(slot != 0);
  // For an index of 32 bits the upper half of `value` is dropped without notice. For a 64-bit one,
  // 0x100000002 is stored as 2 followed by 1, the layout the getter reads.
  const_index[slot - 1] = uint32_t(value);
  if (pyr_intrinsic_index_is_64bit(kind))
    const_index[slot] = uint32_t(value >> 32);
}

// Looks at the opcode alone: a 32-bit iadd also yields pyr_lower_iadd64, so the caller must
// establish that the operation really works on 64 bits. 0 means that no option covers the opcode.
uint32_t pyr_lower_int64_op_to_options_mask(pyr_op op)
{
  switch (op) {
  case pyr_op_imul:
  case pyr_op_amul:
    return pyr_lower_imul64;
  case pyr_op_isign: return pyr_lower_isign64;
  case pyr_op_idiv:
  case pyr_op_imod:
  case pyr_op_irem:
  case pyr_op_udiv:
  case pyr_op_umod:
    return pyr_lower_divmod64;
  case pyr_op_imul_high:
  case pyr_op_umul_high:
    return pyr_lower_imul_high64;
  case pyr_op_bcsel: return pyr_lower_bcsel64;
  case pyr_op_ieq:
  case pyr_op_ine:
  case pyr_op_ilt:
  case pyr_op_ige:
  case pyr_op_ult:
  case pyr_op_uge:
    return pyr_lower_icmp64;
  case pyr_op_iadd:
  case pyr_op_isub:
    return pyr_lower_iadd64;
  case pyr_op_iabs: return pyr_lower_iabs64;
  case pyr_op_ineg: return pyr_lower_ineg64;
  case pyr_op_iand:
  case pyr_op_ior:
  case pyr_op_ixor:
  case pyr_op_inot:
  case pyr_op_bitfield_select:
    return pyr_lower_logic64;
  case pyr_op_imin:
  case pyr_op_imax:
  case pyr_op_umin:
  case pyr_op_umax:
    return pyr_lower_minmax64;
  case pyr_op_ishl:
  case pyr_op_ishr:
  case pyr_op_ushr:
    return pyr_lower_shift64;
  case pyr_op_imul_2x32_64:
  case pyr_op_umul_2x32_64:
    return pyr_lower_imul_2x32_64;
  case pyr_op_extract_i8:
  case pyr_op_extract_u8:
  case pyr_op_extract_i16:
  case pyr_op_extract_u16:
    return pyr_lower_extract64;
  case pyr_op_ufind_msb: return pyr_lower_ufind_msb64;
  case pyr_op_bit_count: return pyr_lower_bit_count64;
  case pyr_op_find_lsb: return pyr_lower_find_lsb64;
  // Conversions are listed if either side may be 64 bits wide. For i2f32 or u2u32 it is the source
  // that decides, and the opcode does not show its size.
  case pyr_op_b2i64:
  case pyr_op_f2i64:
  case pyr_op_f2u64:
  case pyr_op_i2f16:
  case pyr_op_i2f32:
  case pyr_op_i2f64:
  case pyr_op_u2f16:
  case pyr_op_u2f32:
  case pyr_op_u2f64:
  case pyr_op_i2i8:
  case pyr_op_i2i16:
  case pyr_op_i2i32:
  case pyr_op_i2i64:
  case pyr_op_u2u8:
  case pyr_op_u2u16:
  case pyr_op_u2u32:
  case pyr_op_u2u64:
    return pyr_lower_conv64;
  case pyr_op_bitfield_reverse: return pyr_lower_bitfield_reverse64;
  // the insert goes with the extracts: one selection for the bit-field
  // operations that take an offset and a width
  case pyr_op_ibitfield_extract:
  case pyr_op_ubitfield_extract:
  case pyr_op_bitfield_insert:
    return pyr_lower_bitfield_extract64;
  default: return 0;
  }
}

// The double-precision counterpart, with the same limit: frcp yields pyr_lower_drcp at any width,
// so the caller checks for 64 bits. Opcodes without an entry, such as fadd and fmul, give 0 and
// cannot be selected through this mask.
uint32_t pyr_lower_doubles_op_to_options_mask(pyr_op op)
{
  switch (op) {
  case pyr_op_frcp: return pyr_lower_drcp;
  case pyr_op_fsqrt: return pyr_lower_dsqrt;
  case pyr_op_frsq: return pyr_lower_drsq;
  case pyr_op_ftrunc: return pyr_lower_dtrunc;
  case pyr_op_ffloor: return pyr_lower_dfloor;
  case pyr_op_fceil: return pyr_lower_dceil;
  case pyr_op_ffract: return pyr_lower_dfract;
  case pyr_op_fround_even: return pyr_lower_dround_even;
  case pyr_op_fmod: return pyr_lower_dmod;
  case pyr_op_fsub: return pyr_lower_dsub;
  case pyr_op_fdiv: return pyr_lower_ddiv;
  case pyr_op_fmin:
  case pyr_op_fmax:
    return pyr_lower_dminmax;
  case pyr_op_fsat: return pyr_lower_dsat;
  default: return 0;
  }
}
