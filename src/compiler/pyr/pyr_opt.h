// The optimization passes over one shader. Each returns whether it changed
// anything and reports the analyses it keeps per body with pyr_progress.
#pragma once

#include "compiler/pyr/pyr.h"
#include "compiler/pyr/pyr_alu_lowering.h" // pyr_vectorize_cb

struct pyr_builder;

// Copies: movs and vecs folded into their users.
bool pyr_opt_copy_prop(pyr_shader *shader);
bool pyr_opt_copy_prop_impl(pyr_function_impl *impl);

// Instructions whose values nothing live reads.
bool pyr_opt_dce(pyr_shader *shader);

// Equal instructions merged into the one that dominates them.
bool pyr_opt_cse(pyr_shader *shader);

// Variables of `modes` that nothing reads, with their derefs and stores.
struct pyr_remove_dead_variables_options {
  // Must return true for a dead variable to go; none: any may.
  bool (*can_remove_var)(pyr_variable *var, void *data);
  void *can_remove_var_data;
};
bool pyr_remove_dead_variables(pyr_shader *shader, uint32_t modes,
                               const pyr_remove_dead_variables_options *options);

// Phis merging one value (self-references and undefined values aside).
bool pyr_opt_remove_phis(pyr_shader *shader);
// Replaces every phi of the block by its first source; false without phis.
bool pyr_remove_single_src_phis_block(pyr_block *block);

// Which instructions sinking moves towards their uses.
enum pyr_move_options : uint32_t {
  pyr_move_const_undef = 0x1,
  pyr_move_alu = 0x2,
  pyr_move_copies = 0x4,
  pyr_move_comparisons = 0x8,
  pyr_dont_move_byte_word_vecs = 0x10,
  pyr_move_tex_sample = 0x100,
  pyr_move_tex_load = 0x200,
  pyr_move_tex_load_fragment_mask = 0x400,
  pyr_move_tex_lod = 0x800,
  pyr_move_tex_query = 0x1000,
  pyr_move_load_image = 0x2000,
  pyr_move_load_image_fragment_mask = 0x4000,
  pyr_move_query_image = 0x8000,
  pyr_move_load_input = 0x10000,
  pyr_move_load_global = 0x20000,
  pyr_move_load_ubo = 0x40000,
  pyr_move_load_ssbo = 0x80000,
  pyr_move_load_uniform = 0x100000,
  pyr_move_load_buffer_amd = 0x200000,
  pyr_move_load_frag_coord = 0x400000,
  pyr_move_only_convergent = 0x40000000,
  pyr_move_only_divergent = 0x80000000,
};
bool pyr_opt_sink(pyr_shader *shader, uint32_t move_options);

// Which input loads moving to the top hoists into the entry block; without
// pyr_move_to_entry_block_only they go to its very top, with it to its end.
// It reports progress for every eligible load it could move, moved before or
// not.
enum pyr_move_to_top_options : int {
  pyr_move_to_entry_block_only = 0x1,
  pyr_move_to_top_input_loads = 0x2,
  pyr_move_to_top_other_interpolated_inputs = 0x4,
  pyr_move_to_top_load_smem_amd = 0x8,
};
bool pyr_opt_move_to_top(pyr_shader *shader, int options);

// Scalar integer ALU simplified from the unsigned upper bounds and known low
// zero bits of its operands; with allow_narrow_imul, 32-bit multiplies of
// small operands become the narrow multiplies the compiler options offer.
struct pyr_opt_uub_options {
  bool allow_narrow_imul;
};
bool pyr_opt_uub(pyr_shader *shader, const pyr_opt_uub_options *options);
// The same, telling whether removing dead values or merging equal ones may
// give it work it refused (when it finds nothing).
bool pyr_opt_uub(pyr_shader *shader, const pyr_opt_uub_options *options, bool *removal_may_help);

// 32-bit phis narrowed to 16 bits across the conversions of their readers or
// of their incoming values.
bool pyr_opt_phi_precision(pyr_shader *shader);

// Barycentric loads at a zero offset, at the sample's own position or at the
// current sample replaced by the pixel or sample loads; with
// lower_at_sample, loads at another sample become loads at its offset.
bool pyr_opt_barycentric(pyr_shader *shader, bool lower_at_sample);

// Vector values, constants, undefs, loads, sparse loads and phis narrowed to
// the components that are read, duplicates merged; with shrink_start, loads
// with a component index or an offset also drop leading components.
bool pyr_opt_shrink_vectors(pyr_shader *shader, bool shrink_start);

// Equal scalar or narrow alu instructions, and phis of one block, merged
// into wider ones within the width the filter gives each instruction (0
// leaves it alone); without a filter, 4.
bool pyr_opt_vectorize(pyr_shader *shader, pyr_vectorize_cb filter, const void *data);

// Variable passes while accesses still go through deref chains.
//
// Loads take the value last stored to or copied into a location, copies of
// known values become stores, stores of values a location already holds go.
bool pyr_opt_copy_prop_vars(pyr_shader *shader);
// Stores and copies overwritten in their block before any read; shared
// writes dead at a workgroup barrier or at the end of an entry point.
bool pyr_opt_dead_write_vars(pyr_shader *shader);
// Element-by-element copies of a whole function-local array get one
// wildcard copy after the write that completes them.
bool pyr_opt_find_array_copies(pyr_shader *shader);
// Stores to different components of one vector in a block merge into one
// masked store; only destinations with a mode in `modes`.
bool pyr_opt_combine_stores(pyr_shader *shader, uint32_t modes);
// Inputs, outputs and system values with per-member data become one variable
// per member.
bool pyr_split_per_member_structs(pyr_shader *shader);
// Copies of aggregates become copies of their vector and scalar leaves,
// array levels through wildcards; true when the shader had any copy.
bool pyr_split_var_copies(pyr_shader *shader);

// A deref like `follower` on top of `parent` (follower itself when parent
// already is its parent), built at the builder.
pyr_deref_instr *pyr_build_deref_follower(pyr_builder *b, pyr_deref_instr *parent,
                                          pyr_deref_instr *follower);
// A store_deref of `value` whose mask is `write_mask` cut to the value's
// components (all of them when that leaves none).
void pyr_store_deref(pyr_builder *b, pyr_deref_instr *deref, pyr_def *value, uint32_t write_mask);

// Integer divisions and remainders of at least `min_bit_size` bits by a
// constant become multiply-high, shift, add and select sequences.
bool pyr_opt_idiv_const(pyr_shader *shader, unsigned min_bit_size);
// The quotient of n by D is ((n >> pre_shift) + increment, saturating) times
// multiplier, high half, shifted right by post_shift.
struct util_fast_udiv_info {
  uint64_t multiplier;
  uint32_t pre_shift;
  uint32_t post_shift;
  uint32_t increment;
};
// D is neither 0 nor above the word's signed maximum.
util_fast_udiv_info util_compute_fast_udiv_info(uint64_t D, unsigned num_bits, unsigned word_bits);
struct util_fast_sdiv_info {
  int64_t multiplier; // sign-extended from the bit size
  uint32_t shift;
};
// D is not 0, 1, -1 or a power of two in magnitude.
util_fast_sdiv_info util_compute_fast_sdiv_info(int64_t D, unsigned bit_size);

// Local rewrites around intrinsics: scans, atomics, shuffles, quad votes,
// front-face selects, sample-mask tests and inverse ballots.
bool pyr_opt_intrinsics(pyr_shader *shader);

// Undefined values: stores of them dropped, selects of them folded, and
// those only arithmetic reads replaced by a constant.
bool pyr_opt_undef(pyr_shader *shader);
bool op_is_mov_or_vec_or_pack_or_unpack(pyr_op op);

// Subgroup operations on values that are the same in every invocation.
struct pyr_lower_subgroups_options;
bool pyr_opt_uniform_subgroup(pyr_shader *shader, const pyr_lower_subgroups_options *options);

// Lowered stores cut to the components up to their write mask's highest
// bit; with shrink_image_stores, image stores to the channels of their format.
bool pyr_opt_shrink_stores(pyr_shader *shader, bool shrink_image_stores);

// Function-local variables of the entry point written once with constants
// before any read: small arrays of 4 to 64 scalars or vectors decode from
// immediates, those above `threshold` bytes (size_align, natural sizes when
// null) read the shader's constant data.
bool pyr_opt_large_constants(pyr_shader *shader, glsl_type_size_align_cb size_align, uint32_t threshold);

// Variables of `modes` holding structs (or arrays of them) become one
// variable per leaf member; a variable of a mode other than function_temp
// matches only when its mode equals the whole of `modes` less function_temp.
bool pyr_split_struct_vars(pyr_shader *shader, uint32_t modes);

// Variables of `modes` holding arrays (or matrices) of vectors or scalars
// cut to the components and leading elements that accesses need.
bool pyr_shrink_vec_array_vars(pyr_shader *shader, uint32_t modes);

// Computations feeding invariant outputs and variables made exact; with
// invariant_prim, the position, point size, clip, cull and tessellation-level
// outputs count as invariant (fragment shaders aside).
bool pyr_propagate_invariant(pyr_shader *shader, bool invariant_prim);

// Ray queries whose results nothing reads lose their operations and dead
// query variables.
bool pyr_opt_ray_queries(pyr_shader *shader);
// Ray queries of a one-function shader whose ranges neither overlap nor share
// a loop use one variable.
bool pyr_opt_ray_query_ranges(pyr_shader *shader);

// Constant parts of memory and IO offsets folded into base indices, within
// the limits of each kind of access (a field of 0 asks max_offset_callback).
struct pyr_opt_offsets_options {
  uint32_t max_uniform_offset;
  uint32_t max_ubo_vec4_offset;
  uint32_t max_shared_offset;
  uint32_t max_shared_atomic_offset;
  uint32_t max_buffer_offset;
  uint32_t max_global_offset;
  uint32_t (*max_offset_callback)(pyr_intrinsic_instr *intr, const void *data);
  const void *callback_data;
  // True when the hardware tolerates a base + offset sum that wraps.
  bool (*allow_wrap_callback)(pyr_intrinsic_instr *intr, const void *data);
};
bool pyr_opt_offsets(pyr_shader *shader, const pyr_opt_offsets_options *options);

// Memory-semantics bits of the barrier intrinsic.
enum pyr_memory_semantics : uint32_t {
  PYR_MEMORY_ACQUIRE = 0x1,
  PYR_MEMORY_RELEASE = 0x2,
  PYR_MEMORY_ACQ_REL = 0x3,
  PYR_MEMORY_MAKE_AVAILABLE = 0x4,
  PYR_MEMORY_MAKE_VISIBLE = 0x8,
  PYR_MEMORY_ARRIVE = 0x10,
  PYR_MEMORY_WAIT = 0x20,
};
// Adjacent barriers folded into the first of a run: the callback may widen
// the first to cover the second and returns true to delete the second.
typedef bool (*pyr_combine_barrier_cb)(pyr_intrinsic_instr *a, pyr_intrinsic_instr *b, void *data);
// Both barriers' modes and semantics, the larger scopes.
bool combine_all_barriers(pyr_intrinsic_instr *a, pyr_intrinsic_instr *b, void *data);
bool pyr_opt_combine_barriers(pyr_shader *shader, pyr_combine_barrier_cb combine_cb, void *data);
// Runs of unused atomics each between a release and an acquire barrier of
// at most `max_scope` share the first release and the last acquire.
bool pyr_opt_acquire_release_barriers(pyr_shader *shader, zuna_scope max_scope);

// Storage buffers and images only read (or only written) by the whole shader
// get readonly (writeonly) on their variables and accesses; readonly accesses
// that are not volatile also get reorderable.
struct pyr_opt_access_options {
  // Images and buffers may alias: their reads and writes count together.
  bool merge_images_and_buffers;
};
bool pyr_opt_access(pyr_shader *shader, const pyr_opt_access_options *options);

// Whether a combined access is allowed: the low access's alignment, the
// proposed bit size and component count (before rounding), the bytes between
// the end of the low access and the start of the high one (negative when
// they overlap), the two intrinsics and cb_data.
typedef bool (*pyr_load_store_vectorize_cb)(uint32_t align_mul, uint32_t align_offset, uint32_t bit_size,
                                            uint32_t num_components, int64_t hole_size, pyr_intrinsic_instr *low,
                                            pyr_intrinsic_instr *high, void *data);
struct pyr_load_store_vectorize_options {
  pyr_load_store_vectorize_cb callback;
  // Null: pyr_round_up_components.
  unsigned (*round_up_components)(unsigned num_components);
  uint32_t modes;             // modes whose accesses are combined
  uint32_t robust_modes;      // bounds-checked modes: no address may wrap
  uint32_t speculatable_modes; // loads that may run in an earlier block
  void *cb_data;
  bool use_shared2;
  bool round_up_stores;
};
// n up to 5, else the next power of two.
unsigned pyr_round_up_components(unsigned n);
// Loads and stores of neighbouring bytes merged into wider accesses. With
// only_alignment, also says whether all the progress was alignment written
// into accesses otherwise left as they were.
bool pyr_opt_load_store_vectorize(pyr_shader *shader, const pyr_load_store_vectorize_options *options,
                                  bool *only_alignment = nullptr);

// Structured control flow with no effect: constant and undefined if
// conditions, ifs and loops whose work nothing reads, code after jumps.
bool pyr_opt_dead_cf(pyr_shader *shader);

// If rewrites: condition knowledge inside the branches, merging adjacent
// ifs, branch inversion, loop-header splitting and first-iteration peeling.
enum pyr_opt_if_options : uint32_t {
  pyr_opt_if_phi_to_condition = 0x1,
  pyr_opt_if_no_64bit_split = 0x2,
};
bool pyr_opt_if(pyr_shader *shader, uint32_t options);

// Loop reshaping: redundant trailing jumps, code moved into the branch that
// stays, merged breaks and exits, and first-iteration peeling of an initial
// break.
bool pyr_opt_loop(pyr_shader *shader);

// Loops with a bounded trip count replaced by copies of their body, within
// the compiler options' iteration limits.
bool pyr_opt_loop_unroll(pyr_shader *shader);

// Values the same in every invocation of a draw or dispatch computed once in
// the entry point's preamble function, stored there with store_preamble and
// read back with load_preamble; chosen by the caller's cost model within a
// storage budget per class.
struct pyr_opt_preamble_options {
  bool draw_params_uniform;     // base instance/vertex, draw id, first vertex
  bool subgroup_params_uniform; // subgroup size and count
  bool workgroup_size_uniform;
  // Storage a value needs, its alignment and its class (0 to 2).
  void (*size_of_value)(pyr_def *def, uint32_t *size, uint32_t *align, uint32_t *cls);
  uint32_t storage_budget[3]; // per class
  // What the instruction costs the entry point, and what reading its value
  // back costs.
  float (*cost_of_instr)(pyr_instr *instr, void *data);
  float (*cost_of_rewrite)(pyr_def *def, void *data);
  // True when the instruction's value must not be stored from the preamble.
  bool (*must_avoid_instr)(pyr_instr *instr, void *data);
  void *callback_data;
};
// `size` (per class) holds the storage already used and grows by what the
// pass allocates.
bool pyr_opt_preamble(pyr_shader *shader, const pyr_opt_preamble_options *options, uint32_t size[3]);
// The body of the entry point's preamble function, created when missing;
// null without an entry point.
pyr_function_impl *pyr_shader_get_preamble(pyr_shader *shader);
// Inter-stage IO.
//
// The IO intrinsic behind an instruction when its mode (shader_in for input
// loads, shader_out for output loads and stores, written to *out_mode for
// any of them) is in `modes`; null otherwise.
pyr_intrinsic_instr *pyr_get_io_intrinsic(pyr_instr *instr, uint32_t modes, uint32_t *out_mode);
// Dense base indices for the entry point's IO intrinsics of `modes`
// (shader_in and/or shader_out) by the locations in use, per class: regular
// and dual-slot inputs, colours, per-primitive inputs; regular and
// dual-source outputs. Updates the shader's input and output counts.
bool pyr_recompute_io_bases(pyr_shader *shader, uint32_t modes);
// Scalar input loads (shader_in) and output loads and stores (shader_out)
// of one slot merged into one access per run of adjacent components, pairs
// of 16-bit halves into 32-bit accesses; with allow_holes, loads may also
// read components nothing uses between two that are.
bool pyr_opt_vectorize_io(pyr_shader *shader, uint32_t modes, bool allow_holes);
// The inverse of IO lowering: shader_in and shader_out variables rebuilt
// from the IO intrinsics (locations, types, names, interpolation), and,
// unless keep_intrinsics, the intrinsics rewritten into deref accesses.
// Compute shaders are left alone.
bool pyr_unlower_io_to_vars(pyr_shader *shader, bool keep_intrinsics);
// Link-time optimization of the varyings between a producer and the next
// stage (both with lowered, scalar IO and one entry point): unread outputs
// and unwritten inputs removed, arrays read at their first element only
// reduced, outputs of one constant or uniform value recomputed in the
// consumer, equal outputs merged, signed-zero and convergence marks set.
// The limits decide whether uniform and UBO loads may be copied across;
// spirv matches them by binding. Returns bit 0 when the producer changed
// and bit 1 when the consumer changed.
uint32_t pyr_opt_varyings(pyr_shader *producer, pyr_shader *consumer, bool spirv, unsigned max_uniform_components,
                          unsigned max_ubos_per_stage, bool no_algebraic);
// The driver's optimization loop, run on every shader the bulk entry changed.
typedef void (*pyr_varyings_optimize_cb)(pyr_shader *shader, void *data);
// The pair optimization over a pipeline's shaders in stage order, a forward
// sweep and a backward one below the last changed producer; every shader
// ends with vectorized IO, dense bases and fresh info.
void pyr_opt_varyings_bulk(pyr_shader **shaders, unsigned num_shaders, bool spirv, unsigned max_uniform_components,
                           unsigned max_ubos_per_stage, pyr_varyings_optimize_cb optimize, void *data);
// The built-in cost of an instruction moved between stages.
uint32_t pyr_varyings_default_instr_cost(pyr_instr *instr);

// Instruction-level dominance over the use graph. With post_dominance an
// instruction's immediate use dominator is the nearest instruction every
// use of its value flows into; if conditions, unreorderable intrinsics and
// unused values have none. Numbers every instruction (instruction indices
// are invalid afterwards); null when an allocation fails.
struct pyr_use_dominance;
pyr_use_dominance *pyr_calc_use_dominance_impl(pyr_function_impl *impl, bool post_dominance);
void pyr_free_use_dominance(pyr_use_dominance *dominance);
// Null when the dominator is the root.
pyr_instr *pyr_get_immediate_use_dominator(const pyr_use_dominance *dominance, const pyr_instr *instr);
bool pyr_instr_dominates_use(const pyr_use_dominance *dominance, const pyr_instr *a, const pyr_instr *b);

// The instructions each output location depends on, through data flow and
// the conditions of enclosing ifs and loop exits, in program order. Each
// list is malloc'ed; the caller frees it. Makes instruction indices valid.
struct pyr_output_dependency_list {
  pyr_instr **instr;
  uint32_t num_instr;
};
struct pyr_output_deps {
  pyr_output_dependency_list output[VARYING_SLOT_MAX];
};
void pyr_gather_output_dependencies(pyr_shader *shader, pyr_output_deps *deps);
// Input scalar slots (location * 8 + component * 2 + high half) each output
// location depends on, and whether it depends on SSBO or image reads.
#define PYR_NUM_INPUT_SLOT_WORDS (VARYING_SLOT_MAX * 8 / 32)
struct pyr_input_to_output_deps {
  struct {
    uint32_t inputs[PYR_NUM_INPUT_SLOT_WORDS];
    bool defined, uses_ssbo_reads, uses_image_reads;
  } output[VARYING_SLOT_MAX];
};
void pyr_gather_input_to_output_dependencies(pyr_shader *shader, pyr_input_to_output_deps *deps);
// Inputs only the clipper outputs (position, clip vertex, clip and cull
// distances) depend on, only the others, and both.
struct pyr_output_clipper_var_groups {
  uint32_t clipper_only[PYR_NUM_INPUT_SLOT_WORDS], vars_only[PYR_NUM_INPUT_SLOT_WORDS],
      both[PYR_NUM_INPUT_SLOT_WORDS];
};
void pyr_gather_output_clipper_var_groups(pyr_shader *shader, pyr_output_clipper_var_groups *groups);

// Small ifs flattened into selects, and an if alone in another if's then
// branch collapsed into one if on both conditions.
struct pyr_opt_peephole_select_options {
  // Most counted instructions hoisted from one if; 0 allows only moves and
  // negations feeding the phis; 0xFFFFFFFF hoists anything reorderable.
  uint32_t instr_limit;
  bool allow_indirect_loads; // loads with non-constant offsets, if speculatable
  bool allow_expensive_alu;  // divisions, reciprocals, transcendentals
  bool allow_demote;         // demote and terminate, conditions folded in
};
bool pyr_opt_peephole_select(pyr_shader *shader, const pyr_opt_peephole_select_options *options);
// Whether every instruction of the block may be hoisted under the options;
// adds what counts against the limit to *count.
bool block_check_for_allowed_instrs(pyr_block *block, unsigned *count,
                                    const pyr_opt_peephole_select_options *options);

// Global code motion: movable instructions merged by value numbering (full,
// or with value_number clear only between the two branches of one if) and
// placed in the least deeply nested block between their earliest and latest
// positions: out of loops under 100 instructions, into ifs only constants.
// With texture_flag, texture instructions may leave any loop.
bool pyr_opt_gcm(pyr_shader *shader, bool value_number, bool texture_flag);
