// Which kinds of instruction a shader holds. A pass that acts on a few kinds
// only finds nothing in a shader without them: one walk shared by several
// such passes tells, where each pass would walk the shader itself. Removing
// instructions leaves a census an over-count, as good for that.
#pragma once

#include <array>
#include <initializer_list>

#include "compiler/pyr/pyr.h"

struct pyr_census {
  static constexpr unsigned op_words = (pyr_num_opcodes + 63) / 64;
  uint64_t alu_ops[op_words] = {};
  // The opcodes of ALU instructions of more than one component or reading a
  // whole vector.
  uint64_t vector_ops[op_words] = {};
  // The intrinsics present, by op.
  static constexpr unsigned intrinsic_words = (pyr_num_intrinsics + 63) / 64;
  uint64_t intrinsics[intrinsic_words] = {};
  bool deref = false;
  // A deref the deref optimization may rewrite.
  bool deref_rewrite = false;
  bool undef = false;
  bool jump = false;
  // A body of more than one block: ifs or loops.
  bool control_flow = false;
  // The bit sizes of all values, or-ed.
  uint8_t bit_sizes = 0;

  bool has(pyr_op op) const { return alu_ops[op / 64] >> (op % 64) & 1; }
  bool has(pyr_intrinsic_op op) const { return intrinsics[op / 64] >> (op % 64) & 1; }

  // A set of intrinsics, made once by a pass that asks for any of them.
  using intrinsic_set = std::array<uint64_t, intrinsic_words>;
  static intrinsic_set set_of(std::initializer_list<pyr_intrinsic_op> ops)
  {
    intrinsic_set set = {};
    for (pyr_intrinsic_op op : ops)
      set[op / 64] |= uint64_t(1) << (op % 64);
    return set;
  }
  bool has_any(const intrinsic_set &set) const
  {
    for (unsigned w = 0; w < intrinsic_words; w++)
      if (intrinsics[w] & set[w])
        return true;
    return false;
  }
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
bool pyr_opt_intrinsics_may_act(const pyr_census &c);
