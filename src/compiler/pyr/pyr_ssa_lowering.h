// SSA construction and deconstruction: local variables to SSA values and to
// registers, copy expansion, SSA repair after control-flow edits,
// loop-closed SSA, and the register operations that leave and rebuild SSA.
#pragma once

#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_phi_builder.h"

// The load_deref or store_deref an instruction is, or null.
static inline pyr_intrinsic_instr *pyr_instr_as_deref_access(pyr_instr *instr)
{
  if (instr->type != pyr_instr_type_intrinsic)
    return nullptr;
  pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
  return intr->intrinsic == pyr_intrinsic_load_deref || intr->intrinsic == pyr_intrinsic_store_deref ? intr
                                                                                                      : nullptr;
}

// The copy_deref an instruction is, or null.
static inline pyr_intrinsic_instr *pyr_instr_as_copy_deref(pyr_instr *instr)
{
  if (instr->type != pyr_instr_type_intrinsic)
    return nullptr;
  pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
  return intr->intrinsic == pyr_intrinsic_copy_deref ? intr : nullptr;
}

// Function-temporary variables to SSA values.
bool pyr_lower_vars_to_ssa(pyr_shader *shader);

// copy_deref into per-leaf load/store pairs. The instruction form emits the
// expansion before the copy and leaves the copy to the caller.
bool pyr_lower_var_copies(pyr_shader *shader);
void pyr_lower_deref_copy_instr(pyr_builder *b, pyr_intrinsic_instr *copy);

// Values used where their definition no longer dominates get phis.
bool pyr_repair_ssa_impl(pyr_function_impl *impl);

// Values leaving a loop go through a phi in the block after it.
bool pyr_convert_to_lcssa(pyr_shader *shader, bool skip_invariant, bool skip_invariant_bools);
void pyr_convert_loop_to_lcssa(pyr_loop *loop);

// Registers: decl_reg / load_reg / store_reg.
void pyr_rewrite_uses_to_load_reg(pyr_builder *b, pyr_def *def, pyr_def *reg);
bool pyr_lower_phis_to_regs_block(pyr_block *block, bool in_predecessors);
bool pyr_lower_ssa_defs_to_regs_block(pyr_block *block);
bool pyr_lower_reg_intrinsics_to_ssa_impl(pyr_function_impl *impl);

// Function-temporary variables that stayed in memory to registers.
bool pyr_lower_locals_to_regs(pyr_shader *shader, uint8_t bool_bit_size);
