// The back end's IR preparation passes: small lowerings, 64-bit values and
// IO offsets, UBO ranges and driver UBOs, and the preamble. Each returns
// whether it changed the shader.
#pragma once

#include "compiler/pyr/pyr.h"

struct qsc_compiler;
struct qsc_shader_variant;
struct pyr_builder;
struct util_dynarray;

// ---- small lowerings and helpers

// sparse_residency_code_and -> ior; is_sparse_texels_resident -> code == 0.
bool qsc_pyr_lower_sparse_residency_cb(pyr_builder *b, pyr_intrinsic_instr *intr, void *data);
bool qsc_pyr_lower_sparse_residency(pyr_shader *shader);
// The layer of a float-coordinate array lookup (not an LOD query) + 0.5;
// the caller runs it only with the compiler's array_layer_round, off kernels.
bool qsc_pyr_lower_array_sampler_cb(pyr_builder *b, pyr_instr *instr, void *data);
bool qsc_pyr_lower_array_sampler(pyr_shader *shader);
// Block-match and box-filter sources in the forms the sampler takes.
bool qsc_pyr_lower_image_processing_instr(pyr_builder *b, pyr_instr *instr, void *data);
bool qsc_pyr_lower_image_processing(pyr_shader *shader);
// shader_clock read by one invocation from the trap address (generation 6 on).
bool qsc_pyr_lower_shader_clock(pyr_shader *shader, const qsc_compiler *compiler);
// Subgroup id, invocation and count of compute shaders from the local
// invocation index and the subgroup-id shift; *needs_subgroup_shift is set
// when the result reads the shift the driver provides.
bool qsc_pyr_lower_subgroup_id(pyr_shader *shader, bool *needs_subgroup_shift);
// get_ssbo_size << shift.
bool qsc_pyr_lower_ssbo_size(pyr_shader *shader, unsigned shift);
// Binning twins: outputs other than position, point size, clip distances,
// layer and viewport go.
bool qsc_pyr_remove_nonbinning_outputs(pyr_shader *shader);

// Register-file limits handed to the scratch filter, in the units of
// qsc_ra_get_reg_file_limits.
struct qsc_scratch_limits {
  unsigned full, half;
};
// Filter of pyr_lower_vars_to_scratch_global: data is a qsc_scratch_limits.
void qsc_vars_to_scratch_cb(util_dynarray *candidates, void *data);
// Register size and alignment of a type in bytes.
void qsc_get_ra_size_align_bytes(const glsl_type *type, unsigned *size, unsigned *align);

struct qsc_global_offset_shift {
  pyr_def *offset;
  unsigned shift;
};
// Later generations take no offset shift in global accesses.
qsc_global_offset_shift qsc_pyr_get_global_offset(pyr_builder *b, const qsc_compiler *compiler, pyr_def *offset,
                                                  unsigned shift);
// Whether every access of the (inlined) preamble may run speculatively.
bool qsc_pyr_is_preamble_speculatable(pyr_shader *shader);

// ---- 64-bit values, IO offsets, input placement

bool qsc_pyr_lower_64b_undef(pyr_shader *shader);
bool qsc_pyr_lower_64b_regs(pyr_shader *shader);
bool qsc_pyr_lower_64b_image(pyr_shader *shader);
bool qsc_pyr_lower_io_offsets(pyr_shader *shader, const qsc_compiler *compiler);
// The offset with `shift` more bits of left shift (negative: right) folded
// into its own shift, or null when it is not a constant shift that can take it.
pyr_def *qsc_pyr_try_propagate_bit_shift(pyr_builder *b, pyr_def *offset, int shift);
// Offset-folding callbacks; data is the compiler.
uint32_t qsc_pyr_max_imm_offset(pyr_intrinsic_instr *intr, const void *compiler);
bool qsc_pyr_allow_base_offset_wrap(pyr_intrinsic_instr *intr, const void *compiler);
unsigned qsc_pyr_max_offset_shift(pyr_intrinsic_instr *intr, const void *compiler);
bool qsc_pyr_lower_layer_id(pyr_shader *shader);
bool qsc_pyr_move_varying_inputs(pyr_shader *shader);

// ---- UBO ranges, constant data, driver parameters

bool qsc_pyr_analyze_ubo_ranges(pyr_shader *shader, qsc_shader_variant *v);
bool qsc_pyr_lower_ubo_loads(pyr_shader *shader, qsc_shader_variant *v);
bool qsc_pyr_lower_const_global_loads(pyr_shader *shader, qsc_shader_variant *v);
bool qsc_pyr_lower_load_constant(pyr_shader *shader, qsc_shader_variant *v);
bool qsc_pyr_fixup_load_const_qsc(pyr_shader *shader);
bool qsc_pyr_lower_driver_params_to_ubo(pyr_shader *shader, qsc_shader_variant *v);

// ---- the preamble

bool qsc_pyr_opt_preamble(pyr_shader *shader, qsc_shader_variant *v);
bool qsc_pyr_opt_prefetch_descriptors(pyr_shader *shader, qsc_shader_variant *v);
bool qsc_pyr_lower_push_consts_to_preamble(pyr_shader *shader, qsc_shader_variant *v);
bool qsc_pyr_lower_preamble(pyr_shader *shader, qsc_shader_variant *v);
// The cost model handed to the IR's preamble extraction; data is the variant.
float qsc_preamble_instr_cost(pyr_instr *instr, void *variant);
float qsc_preamble_rewrite_cost(pyr_def *def, void *variant);
bool qsc_preamble_avoid_instr(pyr_instr *instr, void *variant);
void qsc_preamble_def_size(pyr_def *def, uint32_t *size, uint32_t *align, uint32_t *storage_class);
bool qsc_preamble_all_uses_float(pyr_def *def, bool allow_third_source);
bool qsc_preamble_all_uses_bit(pyr_def *def);
// A load_global_offset the constant-global lowering can take.
bool qsc_preamble_const_global_load(const pyr_intrinsic_instr *intr);
bool qsc_def_is_rematerializable_for_preamble(pyr_def *def, pyr_def **preamble_defs);
// Recomputes a uniform value at the builder; `instr_set` (a pyr_instr_set or
// null) reuses equal dominating instructions.
pyr_def *qsc_rematerialize_def_for_preamble(pyr_builder *b, pyr_def *def, struct set *instr_set,
                                           pyr_def **preamble_defs);
