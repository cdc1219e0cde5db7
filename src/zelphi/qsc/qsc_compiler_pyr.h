// The back end's IR preparation: the optimization loop, the driver's two
// steps, the once-per-shader and the per-variant lowering, and the callbacks
// handed to the IR's generic passes.
#pragma once

#include <atomic>

#include "compiler/pyr/pyr.h"
#include "compiler/pyr/pyr_explicit_io.h"
#include "compiler/pyr/pyr_opt.h"

struct qsc_compiler;
struct qsc_loop_memo;
struct qsc_shader;
struct qsc_shader_variant;

// The option words the preparation hands the IR's passes, by their switches.
extern const uint32_t qsc_subgroup_lowering_flags;
extern const uint32_t qsc_subgroup_no_hw_shuffle_flags;
extern const uint32_t qsc_subgroup_no_fiber_id_flags;
extern const uint32_t qsc_io_lowering_flags;
extern const int qsc_move_to_top_flags;

// The numeric setting GCM, read once per process (0 when unset).
unsigned qsc_gcm_setting(void);
// Returns whether the first round made progress. With a memo the loop
// starts from what the last loop that kept it knew, and leaves it for the
// next one.
bool qsc_optimize_loop(struct qsc_compiler *compiler, const pyr_opt_uub_options *uub, pyr_shader *shader,
                       struct qsc_loop_memo *memo = nullptr);
// What a step between two loops sharing a memo changed: anything, only
// the variable lists (variables no instruction reaches left them), or only
// the alignment of memory accesses.
void qsc_loop_memo_changed(struct qsc_loop_memo *memo);
void qsc_loop_memo_variables_changed(struct qsc_loop_memo *memo);
void qsc_loop_memo_alignment_changed(struct qsc_loop_memo *memo);
// Whether the unsigned-bounds pass, under the memo's options, found nothing
// in the shader as the memo's loop and the steps after it left it.
bool qsc_loop_memo_uub_idle(const struct qsc_loop_memo *memo);

// The driver's steps while it builds a shader, in this order.
void qsc_pyr_lower_io_vars_to_temporaries(pyr_shader *shader);
// Leaves its last loop's memo for the once-per-shader step.
void qsc_finalize_pyr(struct qsc_compiler *compiler, const uint32_t *bounds_checked_modes, pyr_shader *shader,
                      struct qsc_loop_memo *memo = nullptr);
void qsc_pyr_lower_io(pyr_shader *shader);

// On the translation context's clone of the IR, for one variant; false when
// the variant cannot be compiled (logged).
bool qsc_pyr_lower_variant(struct qsc_shader_variant *v, pyr_shader *shader);
// Test seam: the translation tests build IR already in the lowered form and
// set this (false in the driver).
extern bool qsc_variant_lowering_off;
// Test seam: the lowerings a scan of the shader finds nothing for run too,
// and so do the loop's passes the driver skips by its census and the
// variant's last cleanup after a loop that settled (false in the driver).
extern bool qsc_lowering_scan_off;
// Test seam: the uniform loads at constant offsets are lowered by the IR's
// pass too, their rows left to the late loop to fold and merge (false in the
// driver); the rows made as constants are counted.
extern bool qsc_ubo_rows_off;
extern std::atomic<unsigned> qsc_ubo_rows_made;
// Test seam: the loop runs the passes that the progress of dead-code removal
// and merging left idle by their word, counting the runs and those that
// found something (false and never found in the driver).
extern bool qsc_loop_check_removals;
extern unsigned qsc_loop_removal_checks;
extern unsigned qsc_loop_removal_misses;

// Callbacks of the IR's generic passes.
unsigned qsc_glsl_type_size(const glsl_type *type, bool bindless);
unsigned qsc_lower_bit_size(const pyr_instr *instr, void *data);
bool qsc_pyr_should_vectorize_mem(uint32_t align_mul, uint32_t align_offset, uint32_t bit_size,
                                  uint32_t num_components, int64_t hole_size, pyr_intrinsic_instr *low,
                                  pyr_intrinsic_instr *high, void *compiler);
pyr_mem_access_request qsc_mem_access_size_align(uint32_t op, uint32_t bytes, uint32_t bit_size,
                                                 uint32_t align_mul, uint32_t align_offset, bool offset_is_const,
                                                 uint32_t access, const void *data);
bool qsc_pyr_should_scalarize_mem(const pyr_intrinsic_instr *intr, const void *compiler);
bool atomic_supported(const pyr_instr *instr, const void *data);
