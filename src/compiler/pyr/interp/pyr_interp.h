// A test-only interpreter of pyr shaders and a harness that checks a pass by
// running a shader before and after it. Linked by tests and benchmarks only.
//
// Running: pyr_interp_run executes the entry point over a grid of invocations.
// Compute-like stages run `workgroup_count` workgroups of the shader's (or the
// config's) workgroup size one after another; other stages run
// `num_invocations` invocations as one group. All invocations of a group run
// in lockstep on the structured control flow with per-invocation masks, so
// subgroup operations see the invocations of their subgroup (consecutive
// local invocation indices, `subgroup_size` of them) that are active at that
// point. Shared memory is per workgroup; a store to it becomes visible to the
// other subgroups only at a barrier, and two subgroups writing one byte
// between barriers leave it undefined.
//
// Values: every component of every value carries a defined bit. Undef
// instructions, uninitialised memory, inputs the test did not give and
// out-of-bounds reads are undefined, as is fpow where its x is negative, or
// zero with a y not above zero; ALU results depend on the components they
// read (bcsel only on the chosen side), and whatever an invocation stores after
// it branched on an undefined condition is undefined. Stores of undefined bytes
// keep them undefined in memory, and such stores, out-of-bounds accesses and
// shared-memory races are listed in the result's `events`. ALU opcodes run through pyr_eval_const_opcode, the
// same evaluation constant folding uses.
//
// Memory: buffers (UBO, SSBO, global) are byte arrays given by descriptor set,
// binding and array index, optionally with a global address; push constants
// and inputs are given directly. Variables of the temporary and shared modes
// get their own storage in a natural layout (explicit layouts where the type
// has them); the explicit shared and scratch intrinsics address separate flat
// areas of `shared_size` and `scratch_size` bytes. Descriptors are modelled as follows:
// vulkan_resource_index yields the handle (set << 24 | binding << 12) + index
// in its first 32-bit component (the high half of a single 64-bit one) and
// zeros elsewhere; vulkan_resource_reindex adds to the handle;
// load_vulkan_descriptor keeps the handle with a zero offset, or yields the
// buffer's global address when its result is one 64-bit component. Explicit
// accesses take the handle from the first component of their index source,
// and count their offset in units of 2^offset_shift; load_ssbo_address gives
// the buffer's global address plus the offset. Pointer values behind cast
// derefs are read by their address format (pyr_explicit_io.h), told by
// shape: one 64-bit component or (low, high) is a global address, four 32-bit
// components a base, size and signed offset, other buffer pointers a handle
// and the offset in their last component.
// Input and output variables and IO intrinsics share one layout of 16 bytes
// per location (4 bytes per 32-bit component, 8 per 64-bit one).
// Barycentrics are zero and interpolation is the identity: an interpolated
// input reads the invocation's own input word.
//
// Textures and images are a deterministic model, not sampling: a texel is a
// hash of the resource (binding or index), the coordinate bits, LOD and
// sample; floats come out in [0, 1). Image stores are kept per resource and
// coordinate and read back by later loads; they count as outputs. Sizes are
// 64 x 64 (x 4 layers), halved per level, 7 levels, 1 sample.
// An image the memory gives (by set, binding and array index) replaces the
// model for the deref forms: loads, stores, atomics and sizes act on its
// texels by format, and sampling filters them (nearest or linear, clamped to
// the edge, normalized coordinates, one level). Formats, dimensions and
// texture operations it does not cover stop the run as unmodelled.
//
// The Adreno back end's intrinsics: load_ssbo_qsc and its store and atomics
// address (units + base) << offset_shift; bindless_resource_qsc of index i
// in set s names binding i of set s; load_const_qsc reads 32-bit words of
// `const_file` at base + offset, store_const_qsc and the copies from UBOs,
// global memory and push constants write it; preamble_start_qsc is true and
// elect_any_qsc true in the first active invocation; load_subgroup_id_shift_qsc
// is log2 of the subgroup size (a power of two).
//
// An intrinsic or construct the interpreter does not model stops the run with
// status `unmodelled` and its name; a harness check then says "not checked".
//
// Harness: pyr_interp_check_pass clones the shader, runs the pass on the
// clone, validates it, then runs both on `num_sets` seeded random input sets
// and compares every output component and every buffer byte the original
// defined. Floats compare bit for bit unless `ulp` is set (then 32-bit words
// that are floats in both runs may differ by that many units in the last
// place). Typical use in a pass test:
//
//   pyr_interp_check_options o;
//   o.config.workgroup_count[0] = 2;
//   EXPECT_PASS_PRESERVES(shader, [](pyr_shader *s) { return my_pass(s); }, o);
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "compiler/pyr/pyr.h"

struct pyr_interp_buffer {
  uint32_t set = 0, binding = 0, index = 0;
  uint64_t address = 0; // global address of byte 0, 0 for none
  std::vector<uint8_t> data;
  std::vector<uint8_t> defined; // one per byte, 1 = defined; empty = all defined
};

// Per-invocation inputs for the stages that are not compute-like: 32-bit words
// by location (VARYING_SLOT_* or VERT_ATTRIB_*) and component.
struct pyr_interp_input {
  uint32_t location, component, value;
};

// One level of an image: texels of `format` (a pipe_format) packed row by
// row, then slice by slice (3D) or layer by layer (arrays).
struct pyr_interp_image {
  uint32_t set = 0, binding = 0, index = 0;
  uint32_t format = 0;
  uint32_t width = 1, height = 1, depth = 1;
  std::vector<uint8_t> data;
  std::vector<uint8_t> defined; // one per texel, 1 = defined; empty = all defined
  bool linear = false;          // the sampler's filter when it is sampled
};

struct pyr_interp_memory {
  std::vector<pyr_interp_buffer> buffers;
  std::vector<pyr_interp_image> images;
  std::vector<uint8_t> push_constants;
  std::vector<std::vector<pyr_interp_input>> inputs; // per invocation
  // The back end's constant file in 32-bit words, read by load_const_qsc and
  // written by store_const_qsc and the copies into it; words past the end or
  // not defined read as undefined.
  std::vector<uint32_t> const_file;
  std::vector<uint8_t> const_defined; // one per word; empty = all defined
  pyr_interp_buffer *find(uint32_t set, uint32_t binding, uint32_t index = 0);
  pyr_interp_image *find_image(uint32_t set, uint32_t binding, uint32_t index = 0);
};

struct pyr_interp_config {
  uint32_t workgroup_count[3] = {1, 1, 1};
  uint32_t workgroup_size[3] = {0, 0, 0}; // 0: the shader's
  uint32_t subgroup_size = 64;
  uint32_t num_invocations = 4; // stages that are not compute-like
  uint64_t step_budget = 1u << 24; // instructions per invocation group
  // The special functions (frcp, frsq, fsqrt, fexp2, flog2, fsin, fcos) as a
  // hardware unit may give them: the correctly rounded result moved this many
  // units in the last place (-1 toward negative infinity, 0, or 1 toward
  // positive infinity); zeros, infinities and NaNs stay, and no finite
  // result becomes infinite.
  int special_function_ulp = 0;
  uint32_t shared_size = 32768;    // bytes of explicit shared memory
  uint32_t scratch_size = 0;       // 0: the shader's scratch_size
  // The GPU's node test for ray_intersection_qsc: the twelve source words
  // (node-array address low and high, node index, eight ray words, flags)
  // in, the five result words out. Empty: the intrinsic is unmodelled.
  std::function<void(const uint32_t in[12], uint32_t out[5])> ray_intersection;
};

enum class pyr_interp_status { ok, step_budget, unmodelled, error };

struct pyr_interp_output_slots {
  // Bytes and defined flags of 16 bytes per location.
  std::vector<uint8_t> data, defined;
};

struct pyr_interp_result {
  pyr_interp_status status = pyr_interp_status::ok;
  std::string message; // the unmodelled intrinsic, or what went wrong
  std::vector<std::string> events; // undefined stores and out-of-bounds accesses
  std::vector<pyr_interp_output_slots> outputs; // per invocation
  // Image stores of the texture model: (resource, coordinates) -> texel words.
  std::vector<std::pair<std::string, std::vector<uint32_t>>> image_writes;
  uint64_t steps = 0;
  bool ok() const { return status == pyr_interp_status::ok; }
  // The 32-bit word of an output, false when it is undefined.
  bool output(unsigned invocation, unsigned location, unsigned component, uint32_t *value) const;
  bool has_event(const std::string &needle) const;
};

// Runs the entry point; buffers are read and written in place. Renumbers the
// values of the shader's bodies (pyr_index_ssa_defs) and changes nothing else.
pyr_interp_result pyr_interp_run(pyr_shader *shader, const pyr_interp_config &config,
                                 pyr_interp_memory &memory);

// ---------------------------------------------------------------------------
// The harness

struct pyr_interp_buffer_desc {
  uint32_t set, binding, index, size;
  uint64_t address = 0;
};

struct pyr_interp_check_options {
  unsigned num_sets = 8;
  uint64_t seed = 1;
  unsigned ulp = 0;
  pyr_interp_config config;
  // Buffers to fill with random bytes; empty: one per buffer variable of the
  // shader (an unsized array gets 64 elements), plus push constants sized by
  // their variable or `push_constant_size`.
  std::vector<pyr_interp_buffer_desc> buffers;
  uint32_t push_constant_size = 0;
  // Random inputs per invocation for non-compute stages: locations read.
  std::vector<uint32_t> input_locations;
  // Called after the random fill to shape an input set (for example to bound a
  // loop count); may be empty.
  std::function<void(std::mt19937_64 &, pyr_interp_memory &)> shape_inputs;
};

enum class pyr_interp_verdict { passed, failed, not_checked };

struct pyr_interp_check_result {
  pyr_interp_verdict verdict;
  std::string report; // why it failed or was not checked, with the seed
};

using pyr_interp_pass = std::function<bool(pyr_shader *)>;

pyr_interp_check_result pyr_interp_check_pass(const pyr_shader *shader, const pyr_interp_pass &pass,
                                              const pyr_interp_check_options &options = {});
// Runs two shaders on the same input sets and compares them (the core of
// pyr_interp_check_pass, for tests that build both sides themselves).
pyr_interp_check_result pyr_interp_compare(pyr_shader *before, pyr_shader *after,
                                           const pyr_interp_check_options &options = {});

#define EXPECT_PASS_PRESERVES(shader, pass, options)                                   \
  do {                                                                                 \
    pyr_interp_check_result _r = pyr_interp_check_pass((shader), (pass), (options));   \
    EXPECT_EQ(_r.verdict, pyr_interp_verdict::passed) << _r.report;                    \
  } while (0)
