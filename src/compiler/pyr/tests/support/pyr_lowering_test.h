// Test kit of the lowering passes: the back end's compiler options, and a
// "lower, then fold" harness that builds a value from constants, runs a
// pass, folds the result and hands back its constant components for
// comparison with a host reference.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_explicit_io.h"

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

// The back end's answer to the access-size lowering: 8-bit pieces for odd
// sizes or byte alignment, 16-bit for 2-byte alignment or sizes with bit 1,
// else the bit size up to 32 (uniform-buffer loads always 32); at most four
// components, aligned to one piece.
pyr_mem_access_request pyr_test_backend_mem_access(uint32_t op, uint32_t bytes, uint32_t bit_size,
                                                   uint32_t align_mul, uint32_t align_offset, bool offset_is_const,
                                                   uint32_t access, const void *data);
// The back end's memory steps of its variant lowering, in its order: 64-bit
// atomics to loops, access sizes, address multiplies (vec4 slots), uniform
// rows.
bool pyr_test_backend_memory_lowering(pyr_shader *shader);
// The driver's explicit memory lowering: push constants as offsets, buffers
// as (index, index, offset), global addresses with an offset, and compute
// shared memory laid out by natural size.
void pyr_test_shared_size_align(const glsl_type *t, unsigned *size, unsigned *align);
bool pyr_test_driver_explicit_io(pyr_shader *s);
