// Which kinds of instruction a shader holds. A pass that acts on a few kinds
// only finds nothing in a shader without them: one walk shared by several
// such passes tells, where each pass would walk the shader itself. Removing
// instructions leaves a census an over-count, as good for that.
#pragma once

#include "compiler/pyr/pyr.h"

struct pyr_census {
  static constexpr unsigned op_words = (pyr_num_opcodes + 63) / 64;
  uint64_t alu_ops[op_words] = {};
  // The opcodes of ALU instructions of more than one component or reading a
  // whole vector.
  uint64_t vector_ops[op_words] = {};
  bool deref = false;
  // A deref the deref optimization may rewrite, or a mode test.
  bool deref_rewrite = false;
  bool undef = false;
  bool jump = false;
  // A body of more than one block: ifs or loops.
  bool control_flow = false;
  // The bit sizes of all values, or-ed.
  uint8_t bit_sizes = 0;

  bool has(pyr_op op) const { return alu_ops[op / 64] >> (op % 64) & 1; }
};

pyr_census pyr_take_census(pyr_shader *shader);

// False when the pass makes no progress on a shader of this census and
// leaves it as it is. (Scalarization: with any filter.)
bool pyr_lower_alu_to_scalar_may_act(const pyr_census &c);
bool pyr_opt_copy_prop_may_act(const pyr_census &c);
bool pyr_opt_deref_may_act(const pyr_census &c);
bool pyr_lower_alu_may_act(const pyr_census &c, const pyr_compiler_options *options);
bool pyr_lower_pack_may_act(const pyr_census &c);
bool pyr_opt_undef_may_act(const pyr_census &c);
