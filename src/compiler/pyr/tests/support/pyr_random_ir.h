// Random structured shaders and random edits for IR tests.
#pragma once

#include <random>
#include <vector>

#include "compiler/pyr/pyr_builder.h"

struct pyr_random_shader {
  pyr_shader *shader;
  pyr_function_impl *impl;
  // Constants at the top of the start block; they dominate everything.
  std::vector<pyr_def *> globals;
};

// A body of nested ifs and loops (some with continue constructs, breaks and
// continues), merge-block phis and loop-header phis. Instructions only read
// globals and earlier values of their own block; phis read globals.
pyr_random_shader pyr_make_random_shader(std::mt19937 &rng, unsigned max_depth);

std::vector<pyr_block *> pyr_test_blocks(pyr_function_impl *impl);
