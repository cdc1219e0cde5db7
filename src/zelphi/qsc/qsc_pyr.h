// The back end's passes on the IR, run on the translation context's clone
// before translation.
#pragma once

#include "compiler/pyr/pyr.h"
#include "zelphi/qsc/qsc_pyr_prep.h"

// Generated from qsc_pyr_algebraic_rules.txt.
bool qsc_pyr_lower_imul(pyr_shader *shader);
bool qsc_pyr_opt_branch_and_or_not(pyr_shader *shader);
bool qsc_pyr_opt_triops_bitwise(pyr_shader *shader);

// Barycentric kinds of prefetches, in SYSTEM_VALUE_BARYCENTRIC_* order.
#define QSC_BARY_NONE 7u

// Marks the plain 2D samples of the first examined block whose coordinate is
// an interpolated input as pre-dispatchable, keeping only the most common
// barycentric kind; `bary` receives it (QSC_BARY_NONE when nothing was marked).
bool qsc_pyr_lower_tex_prefetch(pyr_shader *shader, unsigned *bary);
// The scalar input location a texture coordinate is interpolated from, or
// -1; `sysval` receives the barycentric system value (SYSTEM_VALUE_MAX when
// there is none).
int qsc_pyr_coord_offset(pyr_def *def, unsigned *sysval);

// The system value of a barycentric intrinsic (SYSTEM_VALUE_MAX when its
// interpolation mode has none).
unsigned qsc_pyr_intrinsic_barycentric_sysval(const pyr_intrinsic_instr *intr);

// The vector width pyr_opt_vectorize may give an instruction (4 or 0).
uint8_t qsc_pyr_vectorize_filter(const pyr_instr *instr, const void *data);
