#include "pyr_test_optimize_loop.h"

#include "compiler/pyr/pyr_constant_eval.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_opt.h"

unsigned pyr_test_optimize_loop(pyr_shader *shader)
{
  // Passes that have not landed keep their places in the order as comments.
  for (unsigned round = 1;; round++) {
    bool progress = false;
    // Variables to SSA, ALU and phi scalarization.
    progress |= pyr_opt_copy_prop(shader);
    progress |= pyr_opt_deref(shader);
    progress |= pyr_opt_dce(shader);
    progress |= pyr_opt_cse(shader);
    // Variable copies, dead writes, struct splitting, store and array
    // shrinking; code motion; peephole select; intrinsic peepholes;
    // algebraic rewriting and ALU lowering.
    progress |= pyr_opt_constant_folding(shader);
    // Upper bounds, vector shrinking, offset folding, dead control flow,
    // loop and if optimizations, unrolling.
    progress |= pyr_opt_remove_phis(shader);
    // Undefined values.
    if (!progress || round == 100)
      return round;
  }
}
