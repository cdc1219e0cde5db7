/*
 * The passes over one variant's back-end IR that run between translation
 * and scheduling, in pipeline order. Each returns whether it changed the IR.
 */
#pragma once

#include <stdint.h>

struct qsc_instr;
struct qsc_ir;
struct qsc_shader_variant;

/* The 32-bit base type in which a producer could write its result at the
 * other precision (QSC_NO_CONVERSION_BASE when it cannot). */
#define QSC_NO_CONVERSION_BASE 0xffffffffu
uint32_t qsc_output_conversion_base(const struct qsc_instr *p);

/* Drops the use sets a pass built in its temporary context. */
void qsc_clear_uses(struct qsc_ir *ir);

/* Unlinks blocks that no edge reaches; an unreachable block holding the
 * program's end is emptied down to it first, so callers of qsc_find_end
 * must take a null result. */
bool qsc_remove_unreachable(struct qsc_ir *ir);

/* Completes the chain of every register array across blocks, building
 * phis where definitions meet. True when the IR declares any array. */
bool qsc_array_to_ssa(struct qsc_ir *ir);

/* Numbers the blocks, marks reconvergence points, builds the physical
 * control-flow graph and the variant's branch-stack depth. */
void qsc_calc_reconvergence(struct qsc_shader_variant *v);

/* Merges identical moves and collects within each block. */
bool qsc_cse(struct qsc_ir *ir);

/* Removes what nothing needs, trims collects and texture write masks to
 * what is read and drops unused arrays. Entries of the IR's a0.x, a1.x and
 * input lists whose instruction goes become null. */
bool qsc_dce(struct qsc_ir *ir, struct qsc_shader_variant *v);

/* qsc_dce, and whether it changed the sources of a collect it kept (what
 * copy propagation asks of a collect). */
bool qsc_dce_collects(struct qsc_ir *ir, struct qsc_shader_variant *v, bool *collects);

/* On devices loading constants through the preamble, stores the variant's
 * immediates into their constant registers from the preamble (made first
 * when the program has none). True when it emitted stores. */
bool qsc_imm_const_to_preamble(struct qsc_ir *ir, struct qsc_shader_variant *v);

/* Makes producers write at the precision their converting moves ask for,
 * leaving the moves as copies. */
bool qsc_cf(struct qsc_ir *ir, struct qsc_shader_variant *v);

/* Shared phis at blocks entered along physical edges that are not logical
 * ones become ordinary phis with moves around them. */
bool qsc_lower_shared_phis(struct qsc_ir *ir);

/* Predicate sources read the comparison (or bitwise result) that computed
 * the condition, through one predicate-writing clone per producer. */
bool qsc_opt_predicates(struct qsc_ir *ir);

/* A move from a shared value into an ordinary register makes the producer
 * write the ordinary register; other users get a shared copy. */
bool qsc_shared_fold(struct qsc_ir *ir);

/* Folds copies into their users; lower_imm lets immediates that no encoding
 * takes move to the constant file. */
bool qsc_cp(struct qsc_ir *ir, struct qsc_shader_variant *v, bool lower_imm);

/* qsc_cp, and whether another run on the program it leaves would change
 * nothing (false when that is not known). */
bool qsc_cp_settling(struct qsc_ir *ir, struct qsc_shader_variant *v, bool lower_imm, bool *settled);

/* What a run of qsc_cp that changes nothing leaves for the runs after it:
 * the use counts. */
void qsc_cp_count_uses(struct qsc_ir *ir);

/* Splits repeat groups that no repeated encoding could express (different
 * opcodes or operand kinds, more than four members), before register
 * allocation. */
bool qsc_cleanup_rpt(struct qsc_ir *ir);

/* Folds group members that sit on consecutive instructions and registers
 * into the first member's repeat count; afterwards no instruction belongs
 * to a group. */
bool qsc_merge_rpt(struct qsc_ir *ir, struct qsc_shader_variant *v);

/* Generation 7 on, before register allocation: sources of texture
 * instructions that a collect or a copy assembles (or a single value)
 * become alias groups reading the parts directly. */
bool qsc_create_alias_tex_regs(struct qsc_ir *ir);

/* Fragment shaders on devices with alias.rt: constant components of the
 * colour outputs are written by alias.rt at the end of the preamble and
 * the end no longer reads them. */
bool qsc_create_alias_rt(struct qsc_ir *ir, struct qsc_shader_variant *v);

/* Test-only hook: called with "before qsc_ra", "qsc_ra" and "qsc_legalize"
 * around those passes of every compile, so that tests can check the
 * allocation and the hazards of each program. Null in the driver. */
struct qsc_compiler;
typedef void (*qsc_pass_observer_fn)(const char *pass, struct qsc_ir *ir, const struct qsc_compiler *compiler);
extern qsc_pass_observer_fn qsc_pass_observer;
