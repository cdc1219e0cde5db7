// Floating-point class analysis: the classes of numbers an IR value may
// hold, from constants, the producing opcodes and their operands, for the
// side conditions of the algebraic rules.
#pragma once

#include <cstdint>

#include "compiler/pyr/pyr.h"

// One bit per class; a set bit means the value may lie in the class.
enum pyr_fp_class : uint32_t {
  PYR_FP_CLASS_NEG_INF = 0x1,
  PYR_FP_CLASS_LT_NEG_ONE = 0x2,
  PYR_FP_CLASS_NEG_ONE = 0x4,
  PYR_FP_CLASS_NEG_FRACTION = 0x8,
  PYR_FP_CLASS_NEG_ZERO = 0x10,
  PYR_FP_CLASS_POS_ZERO = 0x20,
  PYR_FP_CLASS_POS_FRACTION = 0x40,
  PYR_FP_CLASS_POS_ONE = 0x80,
  PYR_FP_CLASS_GT_POS_ONE = 0x100,
  PYR_FP_CLASS_POS_INF = 0x200,
  PYR_FP_CLASS_NAN = 0x400,
  // Some possible value is not an integer (infinities and NaN are integral).
  PYR_FP_CLASS_NON_INTEGRAL = 0x800,
  PYR_FP_CLASS_ANY = 0xFFF,
};

// The cache of one function body, indexed by value index. Values at or
// above the capacity are answered without caching; reset after adding
// values (the reset grows it).
struct pyr_fp_analysis_state {
  pyr_function_impl *impl;
  uint16_t *classes;
  uint32_t *valid;
  uint32_t capacity;
  int32_t max_valid;
};

pyr_fp_analysis_state pyr_create_fp_analysis_state(pyr_function_impl *impl);
void pyr_invalidate_fp_analysis_state(pyr_fp_analysis_state *state);
void pyr_free_fp_analysis_state(pyr_fp_analysis_state *state);

// The classes of every component of the value together.
uint32_t pyr_analyze_fp_class(pyr_fp_analysis_state *state, const pyr_def *def);

// Transfer functions of single opcodes over class masks.
uint32_t fneg_fp_class(uint32_t a);
uint32_t fadd_fp_class(uint32_t a, uint32_t b);
uint32_t fmul_fp_class(uint32_t a, uint32_t b, bool zero_wins, bool same, bool negated);
uint32_t fmin_fp_class(uint32_t a, uint32_t b);
uint32_t frcp_fp_class(uint32_t a);
uint32_t fsqrt_fp_class(uint32_t a);

// The class of one constant component read as a float of its bit size.
uint32_t pyr_fp_class_of_const(pyr_const_value v, unsigned bit_size);
