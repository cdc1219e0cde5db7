// Address multiplies: a full imul where the offset or address may exceed
// what a 24-bit multiply reaches (buffers that may be large, global
// memory), imul24 elsewhere.
#include <algorithm>
#include <vector>

#include "compiler/pyr/pyr_explicit_io.h"

namespace {

// Facts shared by the steps of pyr_lower_amul: classify_buffers fills the tables before
// walk_accesses reads them, and both rewriting steps report into progress. The any_ flags answer
// for a buffer index that is not a constant.
struct state {
  std::vector<bool> large_ubo, large_ssbo; // by slot
  bool any_large_ubo = false, any_large_ssbo = false;
  bool progress = false;
};

// Marks the slots whose buffer may need an offset beyond a 24-bit multiply. The tables must be
// sized first, since slots past their end are dropped and just the any_ flag records them.
void classify_buffers(pyr_shader *shader, glsl_type_size_cb type_size, state &st)
{
  pyr_foreach_shader_variable(var, shader) {
    const uint32_t mode = uint32_t(var->data.mode);
    if (var->data.driver_location == ~0u || (mode != pyr_var_mem_ubo && mode != pyr_var_mem_ssbo))
      continue;
    // The size is that of one array element, because an array of blocks takes one slot per
    // element.
    const unsigned size = type_size(glsl_without_array(var->type), false);
    // Size 0 is treated as unknown and so as large; 0x7fffff is the largest size that still counts
    // as small.
    if (size != 0 && size < 0x800000)
      continue;
    const bool ubo = mode == pyr_var_mem_ubo;
    (ubo ? st.any_large_ubo : st.any_large_ssbo) = true;
    std::vector<bool> &table = ubo ? st.large_ubo : st.large_ssbo;
    const unsigned n = glsl_type_is_array(var->type) ? std::max(1u, glsl_get_length(var->type)) : 1;
    // Counted in 64 bits so that a location near the top of the 32-bit range cannot wrap round to
    // slot 0.
    for (uint64_t i = var->data.driver_location; i < uint64_t(var->data.driver_location) + n && i < table.size(); i++)
      table[size_t(i)] = true;
  }
}

// A slot past the table (the driver may leave the counts at 0) may be large.
bool may_be_large(const pyr_src &index, const std::vector<bool> &table, bool any)
{
  if (!pyr_src_is_const(index))
    return any;
  const uint64_t slot = pyr_const_value_as_uint(*pyr_src_as_const_value(index), index.def->bit_size) & 0xffffffffu;
  return slot >= table.size() || table[size_t(slot)];
}

bool push_src(pyr_src *src, void *data)
{
  static_cast<std::vector<pyr_instr *> *>(data)->push_back(pyr_def_instr(src->def));
  return true;
}

// Every amul among the instructions computing `src` becomes imul.
void lower_large_src(pyr_src *src, state &st)
{
  std::vector<pyr_instr *> work{pyr_def_instr(src->def)};
  while (!work.empty()) {
    pyr_instr *instr = work.back();
    work.pop_back();
    // Flags stay set across calls, so an instruction shared by several addresses is visited once
    // and a cycle through a loop phi ends. This relies on the flags being cleared before the first
    // call.
    if (instr->pass_flags)
      continue;
    instr->pass_flags = 1;
    pyr_foreach_src(instr, push_src, &work);
    if (instr->type == pyr_instr_type_alu && pyr_instr_as_alu(instr)->op == pyr_op_amul) {
      pyr_instr_as_alu(instr)->op = pyr_op_imul;
      st.progress = true;
    }
  }
}

// Picks the address or offset source by intrinsic; the stores have it one source later than the
// matching loads.
void walk_accesses(pyr_intrinsic_instr *intr, state &st)
{
  switch (intr->intrinsic) {
  case pyr_intrinsic_global_atomic:
  case pyr_intrinsic_global_atomic_swap:
  case pyr_intrinsic_load_global:
  case pyr_intrinsic_load_global_constant:
  case pyr_intrinsic_load_global_transpose_amd:
  case pyr_intrinsic_load_pixel_local: lower_large_src(&intr->src[0], st); break;
  case pyr_intrinsic_store_global:
  case pyr_intrinsic_store_pixel_local: lower_large_src(&intr->src[1], st); break;
  case pyr_intrinsic_load_ubo:
    if (may_be_large(intr->src[0], st.large_ubo, st.any_large_ubo))
      lower_large_src(&intr->src[1], st);
    break;
  case pyr_intrinsic_load_ssbo:
  case pyr_intrinsic_ssbo_atomic:
  case pyr_intrinsic_ssbo_atomic_swap:
    if (may_be_large(intr->src[0], st.large_ssbo, st.any_large_ssbo))
      lower_large_src(&intr->src[1], st);
    break;
  case pyr_intrinsic_store_ssbo:
    if (may_be_large(intr->src[1], st.large_ssbo, st.any_large_ssbo))
      lower_large_src(&intr->src[2], st);
    break;
  default: break;
  }
}

} // namespace

bool pyr_lower_amul(pyr_shader *shader, glsl_type_size_cb type_size)
{
  state st;
  st.large_ubo.assign(shader->info.num_ubos, false);
  st.large_ssbo.assign(shader->info.num_ssbos, false);
  classify_buffers(shader, type_size, st);
  pyr_shader_clear_pass_flags(shader);

  pyr_foreach_function_impl(impl, shader) {
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        if (instr->type == pyr_instr_type_intrinsic)
          walk_accesses(pyr_instr_as_intrinsic(instr), st);
      }
    }
  }

  // Starts after the walk has covered the whole shader: an amul still standing now feeds no large
  // access. Merging the two sweeps could give imul24 to a multiply that a later access needs in
  // full.
  pyr_foreach_function_impl(impl, shader) {
    bool impl_progress = false;
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        if (instr->type != pyr_instr_type_alu || pyr_instr_as_alu(instr)->op != pyr_op_amul)
          continue;
        pyr_alu_instr *alu = pyr_instr_as_alu(instr);
        // imul24 exists at 32 bits only; a narrower multiply is exact as imul.
        alu->op = alu->def.bit_size == 32 ? pyr_op_imul24 : pyr_op_imul;
        impl_progress = true;
      }
    }
    st.progress |= impl_progress;
    pyr_progress(st.progress, impl, pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca);
  }
  return st.progress;
}
