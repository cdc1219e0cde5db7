// Test kit of the lowering passes: the back end's compiler options, and a
// "lower, then fold" harness that builds a value from constants, runs a
// pass, folds the result and hands back its constant components for
// comparison with a host reference.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "compiler/pyr/pyr_builder.h"

// The back end's template options as the lowerings see them.
const pyr_compiler_options *pyr_test_backend_options();

struct pyr_lower_fold_result {
  bool pass_progress = false;
  bool constant = false;        // the value folded to a load_const
  std::vector<uint64_t> values; // its components, cut to the bit size
  std::string report;           // validation problems, or the IR when not constant
};

// Builds a compute shader whose value comes from `build` (which must use
// only constants), runs `lower`, then constant folding, and reads the value.
pyr_lower_fold_result pyr_lower_then_fold(const std::function<pyr_def *(pyr_builder *)> &build,
                                          const std::function<bool(pyr_shader *)> &lower,
                                          const pyr_compiler_options *options = nullptr);
