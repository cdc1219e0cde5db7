// 32-bit float arithmetic and comparisons as inlined calls into the 32-bit
// soft-float library shader, for shaders that must keep denormals the
// hardware flushes.
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_softfloat.h"

namespace {

// Float operations are matched by opcode against a table of library signatures and replaced,
// component by component, by the library's integer code. Operands and arithmetic results travel as
// raw 32-bit patterns in uints, while comparisons return bools. An operation with no table entry,
// or whose function the library lacks, stays as it is; the second case is also noted in the
// caller's status, and the pass goes on.
struct softfloat32_entry {
  pyr_op op;
  const char *signature;
  const glsl_type *return_type;
};

const softfloat32_entry *lower_floats_find_entry(pyr_op op)
{
  static const softfloat32_entry table[] = {
      {pyr_op_fabs, "__fabs32(u1;", &glsl_type_builtin_uint},
      {pyr_op_fneg, "__fneg32(u1;", &glsl_type_builtin_uint},
      {pyr_op_fsign, "__fsign32(u1;", &glsl_type_builtin_uint},
      {pyr_op_fsat, "__fsat32(u1;", &glsl_type_builtin_uint},
      {pyr_op_fadd, "__fadd32(u1;u1;", &glsl_type_builtin_uint},
      {pyr_op_fmul, "__fmul32(u1;u1;", &glsl_type_builtin_uint},
      {pyr_op_fmad, "__fmad32(u1;u1;u1;", &glsl_type_builtin_uint},
      {pyr_op_fmin, "__fmin32(u1;u1;", &glsl_type_builtin_uint},
      {pyr_op_fmax, "__fmax32(u1;u1;", &glsl_type_builtin_uint},
      {pyr_op_feq, "__feq32(u1;u1;", &glsl_type_builtin_bool},
      {pyr_op_fneu, "__fneu32(u1;u1;", &glsl_type_builtin_bool},
      {pyr_op_flt, "__flt32(u1;u1;", &glsl_type_builtin_bool},
      {pyr_op_fge, "__fge32(u1;u1;", &glsl_type_builtin_bool},
  };
  for (const softfloat32_entry &e : table) {
    if (e.op == op)
      return &e;
  }
  return nullptr;
}

struct floats_state {
  const pyr_shader *library;
  pyr_softfloat_status *status;
};

bool should_lower_float_instr(const pyr_instr *instr, const void *)
{
  // The source width is tested, not the result width, because a comparison of 32-bit floats yields
  // a bool. Integer operations get through as well and are dropped by the table lookup.
  return instr->type == pyr_instr_type_alu && pyr_instr_as_alu(instr)->src[0].src.def->bit_size == 32;
}

pyr_def *lower_float_instr_to_soft(pyr_builder *b, pyr_instr *instr, void *data)
{
  auto *state = static_cast<floats_state *>(data);
  pyr_alu_instr *alu = pyr_instr_as_alu(instr);
  const softfloat32_entry *e = lower_floats_find_entry(alu->op);
  if (!e)
    return nullptr;
  const pyr_function *func = pyr_softfloat_find_function(state->library, e->signature, nullptr);
  if (!func) {
    pyr_softfloat_report_missing(e->signature, state->status);
    return nullptr;
  }
  return pyr_softfloat_call_per_component(b, alu, func, e->return_type);
}

} // namespace

bool pyr_lower_floats(pyr_shader *shader, const pyr_shader *softfp32, pyr_softfloat_status *status)
{
  floats_state state = {softfp32, status};
  bool progress = false;
  pyr_foreach_function_impl(impl, shader) {
    if (pyr_function_impl_lower_instructions(impl, should_lower_float_instr, lower_float_instr_to_soft, &state)) {
      // The inserted library code can add blocks and values, so values are renumbered and no
      // metadata is kept. The deref cleanup runs last, on the finished body.
      pyr_index_ssa_defs(impl);
      pyr_progress(true, impl, pyr_metadata_none);
      pyr_opt_deref_impl(impl);
      progress = true;
    } else {
      pyr_progress(false, impl, pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca);
    }
  }
  return progress;
}
