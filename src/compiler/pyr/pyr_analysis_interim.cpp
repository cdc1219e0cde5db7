// INTERIM stand-ins for two analyses the metadata protocol dispatches to,
// until divergence analysis (branch issue-20) and loop analysis land: delete
// this file when either brings its own definition.
#include "compiler/pyr/pyr.h"

// Nothing is known: every value stays divergent as created.
void pyr_divergence_analysis_impl(pyr_function_impl *, uint32_t) {}

// Records only the parameters, so the protocol's reuse test already holds.
void pyr_loop_analyze_impl(pyr_function_impl *impl, uint32_t indirect_mask,
                           bool force_unroll_sampler_indirect)
{
  impl->loop_analysis_indirect_mask = indirect_mask;
  impl->loop_analysis_force_unroll_sampler_indirect = force_unroll_sampler_indirect;
}
