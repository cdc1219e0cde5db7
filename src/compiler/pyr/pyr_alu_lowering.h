// ALU lowering: arithmetic the hardware lacks as sequences of 32-bit and
// narrower operations, and the scalar shapes the back end works on.
#pragma once

#include "compiler/pyr/pyr_builder.h"

// The end of a block, before its final jump if it has one: where a phi
// source's value is made in its predecessor.
static inline pyr_cursor pyr_before_block_end_jump(pyr_block *block)
{
  pyr_instr *last = pyr_block_last_instr(block);
  return last && last->type == pyr_instr_type_jump ? pyr_before_instr(last) : pyr_after_block(block);
}

// Whether the fused multiply-add forms apply at a float bit size: the
// options' capability word of that size has bit 0 set and bit 2 clear.
static inline bool pyr_has_fused_mul_add(const pyr_shader *shader, unsigned bit_size)
{
  const pyr_compiler_options *o = shader->options;
  if (!o)
    return false;
  uint32_t w = bit_size == 16 ? o->fused_mul_add_16 : bit_size == 64 ? o->fused_mul_add_64 : o->fused_mul_add_32;
  return (w & 1) && !(w & 4);
}

// 64-bit integer operations on 32-bit halves, selected by the options'
// int64_lowering_mask.
bool pyr_lower_int64(pyr_shader *shader);

// Division and remainder of 32 bits or fewer through a float reciprocal.
struct pyr_lower_idiv_options {
  // Narrow divisions go through a float twice the integer's width instead of
  // always through 32-bit floats.
  bool twice_width_float;
};
bool pyr_lower_idiv(pyr_shader *shader, const pyr_lower_idiv_options *options);

// bit_count, bitfield_reverse, the high-half multiplies and signed-zero
// fmin/fmax, each as the compiler options ask.
bool pyr_lower_alu(pyr_shader *shader);

// frexp_exp and frexp_sig by bit manipulation.
bool pyr_lower_frexp(pyr_shader *shader);

// flrp of the bit sizes in `size_mask` (16 | 32 | 64) into multiplies and
// adds; a shader is lowered once.
bool pyr_lower_flrp(pyr_shader *shader, unsigned size_mask, bool force_precise);

// Vector pack and unpack operations into split forms, shifts and ORs.
bool pyr_lower_pack(pyr_shader *shader);

// Vector ALU instructions into narrower ones of the callback's width (0: the
// instruction stays), horizontal operations expanded.
typedef uint8_t (*pyr_vectorize_cb)(const pyr_instr *instr, const void *data);
bool pyr_lower_alu_width(pyr_shader *shader, pyr_vectorize_cb cb, const void *data);
// The same to single components; `filter` null: every instruction.
bool pyr_lower_alu_to_scalar(pyr_shader *shader, pyr_instr_filter_cb filter, const void *data);

// Vector phis into phis of the filter's width; null: scalars wherever a
// source is built per component.
typedef uint8_t (*pyr_phi_width_cb)(const pyr_phi_instr *phi, const void *data);
bool pyr_lower_phis_to_scalar(pyr_shader *shader, pyr_phi_width_cb filter, const void *data);

// Instructions computed at the bit size the callback answers (0: as they are).
typedef unsigned (*pyr_lower_bit_size_cb)(const pyr_instr *instr, void *data);
bool pyr_lower_bit_size(pyr_shader *shader, pyr_lower_bit_size_cb cb, void *data);
// 64-bit phis into phis of their 32-bit halves.
bool pyr_lower_64bit_phis(pyr_shader *shader);

// Undefined values (those the filter picks; null: all) into zeros.
typedef bool (*pyr_undef_filter_cb)(const pyr_undef_instr *undef);
bool pyr_lower_undef_to_zero(pyr_shader *shader, pyr_undef_filter_cb filter);
// Vector constants into scalar constants and a vec.
bool pyr_lower_load_const_to_scalar(pyr_shader *shader);
