// Side conditions of the algebraic rules that a pattern's shape cannot say:
// expression conditions look at the matched instruction, variable
// conditions at one source of it. They only inspect, never change the IR.
#pragma once

#include <cstdint>

#include "compiler/pyr/pyr.h"
#include "compiler/pyr/pyr_fp_class.h"

struct hash_table;

// What variable conditions may consult, made by the rewrite engine for one
// call: the body's floating-point classes and the cache of the known low
// zero bits (no other integer analysis shares it: they key alike).
struct pyr_search_analysis {
  pyr_fp_analysis_state fp_class_state;
  hash_table *range_ht;
};

typedef bool (*pyr_search_expression_cond)(const pyr_alu_instr *instr);
// `swizzle` has `num_components` entries: the components of the source's
// value the pattern reads.
typedef bool (*pyr_search_variable_cond)(pyr_search_analysis *analysis, const pyr_alu_instr *instr, unsigned src,
                                         unsigned num_components, const uint8_t *swizzle);

#define PYR_SEARCH_EXPRESSION_CONDS(X)                                                                            \
  X(is_used_once) X(is_only_used_as_float) X(is_only_used_as_float_nsz) X(is_not_only_used_by_fadd)              \
  X(is_not_used_by_if) X(xz_components_unused) X(is_used_by_non_fsat) X(no_signed_wrap) X(only_lower_8_bits_used) \
  X(only_lower_16_bits_used) X(is_only_used_by_iadd) X(is_only_used_by_fadd) X(is_only_used_by_if)             \
  X(is_only_used_by_ior) X(is_only_used_by_iand)

#define PYR_SEARCH_VARIABLE_CONDS(X)                                                                              \
  X(is_pos_power_of_two) X(is_neg_power_of_two) X(is_bitcount2) X(is_finite_not_zero) X(is_finite)                \
  X(is_not_const_zero) X(is_ult_0xfffc07fc) X(w_is_zero) X(z_is_zero) X(y_is_zero) X(x_is_zero) X(is_not_fmul)    \
  X(is_created_as_float) X(is_integral) X(is_const_bitmask) X(is_const_bfm) X(is_5lsb_not_zero)                   \
  X(is_unsigned_multiple_of_2) X(is_unsigned_multiple_of_4) X(is_unsigned_multiple_of_8)                          \
  X(is_unsigned_multiple_of_16) X(is_unsigned_multiple_of_32) X(is_unsigned_multiple_of_64) X(is_a_number)        \
  X(is_a_number_gt_0_and_lt_1) X(is_a_number_not_zero) X(is_not_zero) X(is_a_number_not_negative)                 \
  X(is_not_positive) X(is_a_number_not_positive) X(is_not_negative) X(is_lt_zero) X(is_gt_zero) X(is_zero_to_one) \
  X(is_a_number_ge_pos_one) X(is_a_number_zero_to_one) X(is_le_pos_one) X(is_ge_pos_one) X(is_lower_half_zero)    \
  X(is_upper_half_zero) X(is_lower_half_negative_one) X(is_upper_half_negative_one) X(is_odd)                     \
  X(is_integral_not_negative) X(is_not_negative_or_negative_zero) X(is_a_number_gt_zero) X(is_a_number_lt_zero)   \
  X(is_representable_as_f16) X(is_not_const) X(is_fmul) X(is_ult_32) X(is_not_uint_zero) X(is_not_uint_max)       \
  X(is_undef) X(is_nan) X(is_any_comp_nan) X(is_16_bits) X(is_2x_16_bits) X(is_neg2x_16_bits)                     \
  X(cannot_add_output_modifier) X(is_not_const_and_not_fsign)

#define PYR_DECLARE_EXPRESSION_COND(name) bool name(const pyr_alu_instr *instr);
#define PYR_DECLARE_VARIABLE_COND(name)                                                                           \
  bool name(pyr_search_analysis *analysis, const pyr_alu_instr *instr, unsigned src, unsigned num_components,     \
            const uint8_t *swizzle);
namespace pyr_search {
PYR_SEARCH_EXPRESSION_CONDS(PYR_DECLARE_EXPRESSION_COND)
PYR_SEARCH_VARIABLE_CONDS(PYR_DECLARE_VARIABLE_COND)
} // namespace pyr_search
#undef PYR_DECLARE_EXPRESSION_COND
#undef PYR_DECLARE_VARIABLE_COND
