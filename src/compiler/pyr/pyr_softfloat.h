// The call construction the soft-float lowerings share: finding a routine in
// a library shader, reporting one that is missing, and inlining a call of it
// per component of an ALU instruction.
#pragma once

#include "compiler/pyr/pyr_lower.h"

// The library function named `name`, else the one named `fallback` (may be
// null); null when neither exists or the one found has no body.
const pyr_function *pyr_softfloat_find_function(const pyr_shader *library, const char *name,
                                                const char *fallback);
// Logs "Cannot find function" (also on standard error) and marks `status`.
void pyr_softfloat_report_missing(const char *name, pyr_softfloat_status *status);
// One call of `func` per component of `alu`, built before it so that the
// inlined body is not lowered again; the components gathered.
pyr_def *pyr_softfloat_call_per_component(pyr_builder *b, pyr_alu_instr *alu, const pyr_function *func,
                                          const glsl_type *return_type);
