// The back end's optimization loop as far as its passes exist, for tests:
// the passes in the loop's order, repeated while a round made progress.
#pragma once

#include "compiler/pyr/pyr.h"

// Returns the number of rounds run (at most 100); the last made no progress
// unless the limit was reached.
unsigned pyr_test_optimize_loop(pyr_shader *shader);
