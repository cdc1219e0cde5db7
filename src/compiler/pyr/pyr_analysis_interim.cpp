// INTERIM stand-in for loop analysis, which the metadata protocol dispatches
// to: delete this file when loop analysis brings its own definition.
#include "compiler/pyr/pyr.h"

// Records only the parameters, so the protocol's reuse test already holds.
void pyr_loop_analyze_impl(pyr_function_impl *impl, uint32_t indirect_mask,
                           bool force_unroll_sampler_indirect)
{
  impl->loop_analysis_indirect_mask = indirect_mask;
  impl->loop_analysis_force_unroll_sampler_indirect = force_unroll_sampler_indirect;
}
