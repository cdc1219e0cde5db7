// Evaluation of ALU opcodes on constant operands: the one entry point used by
// constant folding, loop analysis and specialization constants.
#pragma once

#include "compiler/pyr/pyr_tables.h"

// The float-controls word of the shader info. Evaluation reads the flush bits
// and the round-toward-zero bits; nearest even is the default rounding.
enum pyr_float_controls : uint32_t {
  PYR_FC_PRESERVE_DENORMS_16 = 0x1,
  PYR_FC_PRESERVE_DENORMS_32 = 0x2,
  PYR_FC_PRESERVE_DENORMS_64 = 0x4,
  PYR_FC_FLUSH_DENORMS_16 = 0x8,
  PYR_FC_FLUSH_DENORMS_32 = 0x10,
  PYR_FC_FLUSH_DENORMS_64 = 0x20,
  PYR_FC_ROUND_NEAREST_16 = 0x40,
  PYR_FC_ROUND_NEAREST_32 = 0x80,
  PYR_FC_ROUND_NEAREST_64 = 0x100,
  PYR_FC_ROUND_TO_ZERO_16 = 0x200,
  PYR_FC_ROUND_TO_ZERO_32 = 0x400,
  PYR_FC_ROUND_TO_ZERO_64 = 0x800,
};

// Writes the result of op on the constant sources: num_components result
// components (or the opcode's fixed output size), bit_size the size of the
// opcode's unsized types, sources[k] the components of input k. Only the low
// N bits of each written result slot change. Runs in the default
// floating-point environment whatever the calling thread has set.
void pyr_eval_const_opcode(pyr_op op, pyr_const_value *result, unsigned num_components,
                           unsigned bit_size, pyr_const_value **sources,
                           unsigned float_controls_execution_mode);

// pyr_const_value_as_float and pyr_const_value_for_float (declared with the
// IR) are defined here: a double is stored at 16 bits with one rounding, not
// through single precision, which could round twice.

struct pyr_shader;

// Folds every instruction whose result or effect is fixed by constant
// sources; drops the shader's constant data once no load can read it.
// Returns whether anything changed.
bool pyr_opt_constant_folding(pyr_shader *shader);
// False when the pass finds nothing to change in the shader.
bool pyr_opt_constant_folding_may_act(pyr_shader *shader);
