// The back end's optimization loop as far as its passes exist, for tests:
// the passes in the loop's order, repeated while a round made progress.
#pragma once

#include <functional>

#include "compiler/pyr/pyr.h"

// Returns the number of rounds run (at most 100); the last made no progress
// unless the limit was reached. `gcm` stands in for the setting "GCM" (read
// once when negative); `after_round` sees the shader after every round.
unsigned pyr_test_optimize_loop(pyr_shader *shader, int gcm = -1,
                                const std::function<void(pyr_shader *)> &after_round = {});
