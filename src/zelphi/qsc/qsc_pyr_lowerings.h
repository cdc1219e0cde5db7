// The back end's lowerings of subgroup operations, interpolation, shading
// rate, trigonometry, the tessellation and geometry stage interfaces, and the
// IR preparation pipeline that runs them.
#pragma once

#include "compiler/pyr/pyr.h"

struct qsc_compiler;
struct qsc_shader;
struct qsc_shader_variant;

/* ---- subgroups */
// Whether the IR's subgroup lowering expands the instruction (data: the compiler).
bool qsc_pyr_lower_subgroups_filter(const pyr_instr *instr, const void *data);
// Scans and reductions through cluster broadcasts and the cluster macros.
bool qsc_pyr_opt_subgroups(pyr_shader *shader, const qsc_shader_variant *v);
// Shuffles through uniform shuffles, looping over divergent offsets.
bool qsc_pyr_lower_shuffle(pyr_shader *shader, const qsc_compiler *compiler);
