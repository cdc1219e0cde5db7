// Reclaims the memory of a shader that passes have replaced: keeps exactly
// what the shader still reaches and frees everything else.
#pragma once

#include "compiler/pyr/pyr.h"

// Afterwards every body's valid-analysis mask is empty. Loops must not have
// continue constructs any more (their continue lists would be freed).
void pyr_sweep(pyr_shader *shader);
