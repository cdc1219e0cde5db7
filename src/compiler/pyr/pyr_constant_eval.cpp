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
  if (!integer)
    fesetenv(&saved);
  assert(known);
}

void pyr_eval_pending(pyr_op op)
{
  fprintf(stderr, "constant evaluation of %s is not available yet\n", pyr_op_infos[op].name);
  abort();
}
