/*
 * Dispatches one opcode to its evaluator and converts doubles to and from the stored float
 * formats. The opcode's family decides whether the floating-point environment is swapped around
 * the call to pyr_eval_const_opcode_switch.
 */
#include "compiler/pyr/pyr.h"
#include "compiler/pyr/pyr_constant_eval.h"

#include "compiler/pyr/pyr_constant_eval_internal.h"
#include "util/half_float.h"

#include <cassert>
#include <cfenv>
#include <cstdio>
#include <cstdlib>

void pyr_eval_const_opcode(pyr_op op, pyr_const_value *result, unsigned num_components,
                           unsigned bit_size, pyr_const_value **sources,
                           unsigned float_controls_execution_mode)
{
  assert(op < pyr_num_opcodes);
  // Integer and bit operations never touch the FPU; everything else computes
  // in the default environment (nearest even, no flushing) and leaves the
  // caller's modes and exception flags as they were.
  unsigned family = pyr_op_const_eval_family[op];
  bool integer = family == PYR_EVAL_INTEGER_ARITHMETIC || family == PYR_EVAL_BIT_OPERATIONS;
  fenv_t saved;
  if (!integer) {
    fegetenv(&saved);
    fesetenv(FE_DFL_ENV);
  }
  [[maybe_unused]] bool known = pyr_eval_const_opcode_switch(
      op, result, num_components, bit_size, sources, float_controls_execution_mode);
  // Repeats the test made before the call, so saved is read only if it was filled. Restoring it
  // also discards exception flags raised during evaluation.
  if (!integer)
    fesetenv(&saved);
  assert(known);
}

void pyr_eval_pending(pyr_op op)
{
  fprintf(stderr, "constant evaluation of %s is not available yet\n", pyr_op_infos[op].name);
  abort();
}

double pyr_const_value_as_float(pyr_const_value value, unsigned bit_size)
{
  switch (bit_size) {
  case 64: return value.f64;
  case 32: return value.f32;
  default: return _zuna_half_to_float(value.u16);
  }
}

pyr_const_value pyr_const_value_for_float(double x, unsigned bit_size)
{
  pyr_const_value v = {};
  switch (bit_size) {
  case 64: v.f64 = x; break;
  case 32: v.f32 = eval_to_f32(x); break;
  // Rounding twice to nearest even can go wrong: 1 + 2^-11 + 2^-40 becomes the tie 1 + 2^-11 in
  // single precision and then 1.0 in half, where one rounding gives 1 + 2^-10.
  default: v.u16 = _zuna_float_to_half(eval_sticky_f32(x, false)); break;
  }
  return v;
}
