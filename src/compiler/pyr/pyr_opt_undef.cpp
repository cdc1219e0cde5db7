// Undefined values: stores of undefined components are dropped, selects take
// their defined operand, copies and packs of nothing defined become undefined
// themselves, and undefined values only arithmetic reads become a constant
// (NaN where a float operation reads them, 0 otherwise).
#include <array>
#include <cmath>
#include <initializer_list>
#include <vector>

#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_census.h"
#include "compiler/pyr/pyr_opt.h"
#include "util/zuna_blake3.h"

namespace {

// Digests compared by on_zero_undef_list. A shader that matches one gets 0 for its undefined
// values, even where a float operation reads them.
const std::initializer_list<std::array<uint32_t, 8>> zero_undef_shaders = {
#include "compiler/pyr/pyr_opt_undef_zero_list.inc"
};

// Looks at the direct definition only. Undefined values behind copies are still found, because
// opt_undef_vecN turns those copies into undefined values before the walk reaches later readers.
bool opt_undef_is_undef(const pyr_src &src) { return pyr_def_instr(src.def)->type == pyr_instr_type_undef; }

// Gives the index of the source that holds the data, or -1 for intrinsics that opt_undef_store
// must leave alone.
int store_data_src(pyr_intrinsic_op op)
{
  switch (op) {
  case pyr_intrinsic_store_global:
  case pyr_intrinsic_store_output:
  case pyr_intrinsic_store_per_primitive_output:
  case pyr_intrinsic_store_per_vertex_output:
  case pyr_intrinsic_store_per_view_output:
  case pyr_intrinsic_store_scratch:
  case pyr_intrinsic_store_shared:
  case pyr_intrinsic_store_ssbo: return 0;
  case pyr_intrinsic_store_deref: return 1;
  default: return -1;
  }
}

bool opt_undef_store(pyr_intrinsic_instr *intr)
{
  int data = store_data_src(intr->intrinsic);
  if (data < 0)
    return false;
  pyr_def *value = intr->src[data].def;
  uint32_t undef_mask = 0;
  pyr_instr *def_instr = pyr_def_instr(value);
  if (def_instr->type == pyr_instr_type_undef) {
    undef_mask = pyr_component_mask(value->num_components);
  } else if (def_instr->type == pyr_instr_type_alu && pyr_op_is_vec(pyr_instr_as_alu(def_instr)->op)) {
    // Source i of a vector op is component i, so its mask bit is i. For vec4(a, undef, b, undef)
    // the mask is 0b1010, and a write mask of 0b1111 becomes 0b0101.
    pyr_alu_instr *vec = pyr_instr_as_alu(def_instr);
    for (unsigned i = 0; i < pyr_op_infos[vec->op].num_inputs; i++)
      if (opt_undef_is_undef(vec->src[i].src))
        undef_mask |= 1u << i;
  }
  uint32_t write_mask = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_WRITE_MASK));
  // Undefined components that are not written need no work; counting them would report progress
  // again on each run.
  if (!(write_mask & undef_mask))
    return false;
  // The value keeps its width and the mask may now have holes. If no defined component is left to
  // write, the whole store goes.
  if (write_mask & ~undef_mask)
    pyr_intrinsic_set(intr, PYR_INTRINSIC_WRITE_MASK, write_mask & ~undef_mask);
  else
    pyr_instr_remove_v(&intr->instr);
  return true;
}

bool opt_undef_csel(pyr_builder *b, pyr_alu_instr *alu)
{
  if (!(pyr_op_infos[alu->op].algebraic_properties & PYR_OP_IS_SELECTION))
    return false;
  unsigned keep;
  // With both operands undefined, operand 2 is kept and the result is a copy of an undefined
  // value.
  if (opt_undef_is_undef(alu->src[1].src))
    keep = 2;
  else if (opt_undef_is_undef(alu->src[2].src))
    keep = 1;
  else
    return false;
  // The select is removed before the mov is built, so the cursor is tied to its predecessor, or to
  // the start of the block when there is none.
  pyr_instr *prev = pyr_instr_prev(&alu->instr);
  b->cursor = prev ? pyr_after_instr(prev) : pyr_before_block(alu->instr.block);
  pyr_alu_src src = alu->src[keep];
  pyr_instr_remove_v(&alu->instr);
  // The copied link still refers to the use list of the old source, so it must be cleared before
  // the source is used again.
  src.src.use_link = {};
  pyr_def *value = pyr_mov_alu(b, src, alu->def.num_components);
  pyr_def_rewrite_uses(&alu->def, value);
  return true;
}

// The undefined values of one body in walk order, once the first walk is
// done: those the walk makes go to the top, the last made first.
struct undef_list {
  std::vector<pyr_instr *> made, met;
};

bool opt_undef_vecN(pyr_builder *b, pyr_alu_instr *alu, undef_list *undefs)
{
  if (!op_is_mov_or_vec_or_pack_or_unpack(alu->op))
    return false;
  for (unsigned i = 0; i < pyr_op_infos[alu->op].num_inputs; i++)
    if (!opt_undef_is_undef(alu->src[i].src))
      return false;
  // The new value takes the shape of the result, not of the sources: packing two undefined 32-bit
  // halves yields one undefined 64-bit value.
  pyr_undef_instr *undef = pyr_undef_instr_create(b->shader, alu->def.num_components, alu->def.bit_size);
  // The top of the function dominates all uses, but the walk has already passed it. The value is
  // therefore recorded in made, or the second walk would miss it.
  pyr_builder_instr_insert_at_top(b, &undef->instr);
  pyr_def_rewrite_uses(&alu->def, &undef->def);
  pyr_instr_remove_v(&alu->instr);
  undefs->made.push_back(&undef->instr);
  return true;
}

// Gathers the undefined values met or made: only those have uses the second
// walk replaces.
bool opt_undef_uses(pyr_builder *b, pyr_instr *instr, undef_list *undefs)
{
  if (instr->type == pyr_instr_type_intrinsic)
    return opt_undef_store(pyr_instr_as_intrinsic(instr));
  if (instr->type != pyr_instr_type_alu) {
    if (instr->type == pyr_instr_type_undef)
      undefs->met.push_back(instr);
    return false;
  }
  pyr_alu_instr *alu = pyr_instr_as_alu(instr);
  // The order and the short circuit matter: once opt_undef_csel succeeds, the alu has been removed
  // and must not be examined again.
  return opt_undef_csel(b, alu) || opt_undef_vecN(b, alu, undefs);
}

bool replace_ssa_undef(pyr_builder *b, pyr_instr *instr, void *data)
{
  if (instr->type != pyr_instr_type_undef)
    return false;
  pyr_def *def = &pyr_instr_as_undef(instr)->def;
  if (pyr_def_is_unused(def))
    return false;
  bool replace = false, prefer_nan = false;
  // A single use that is not an alu, or that only copies or packs, keeps the value undefined for
  // all its readers.
  pyr_foreach_use_including_if(use, def) {
    pyr_instr *user = pyr_src_parent_instr(use);
    if (!user || user->type != pyr_instr_type_alu)
      return false;
    pyr_alu_instr *alu = pyr_instr_as_alu(user);
    if (op_is_mov_or_vec_or_pack_or_unpack(alu->op))
      return false;
    replace = true;
    unsigned i = unsigned((pyr_alu_src *)use - alu->src);
    bool float_src = pyr_alu_type_get_base_type(pyr_op_infos[alu->op].input_types[i]) == pyr_type_float;
    // These ops have float inputs that do not ask for NaN: none for the first two, and only the
    // addend, source 2, for the fused forms.
    if (alu->op == pyr_op_fmulz || alu->op == pyr_op_pack_half_2x16_rtz_split)
      float_src = false;
    else if (alu->op == pyr_op_ffmaz || alu->op == pyr_op_fmadz)
      float_src = i == 2;
    // One float reader decides for all of them, so integer readers of the same value then see the
    // NaN bits too.
    prefer_nan |= float_src;
  }
  if (!replace)
    return false;
  // The data pointer must refer to the bool that pyr_opt_undef passes; true rules out NaN.
  const bool zero = *(const bool *)data;
  b->cursor = pyr_before_instr(instr);
  pyr_const_value c = prefer_nan && !zero ? pyr_const_value_for_float(NAN, def->bit_size)
                                          : pyr_const_value_for_uint(0, def->bit_size);
  pyr_def *value = pyr_build_imm(b, 1, def->bit_size, &c);
  // The immediate is a single component, so wider values repeat it in each position.
  if (def->num_components > 1) {
    pyr_def *comps[16];
    for (unsigned i = 0; i < def->num_components; i++)
      comps[i] = value;
    value = pyr_vec(b, comps, def->num_components);
  }
  pyr_def_rewrite_uses(def, value);
  pyr_instr_remove_v(instr);
  return true;
}

bool on_zero_undef_list(const pyr_shader *shader)
{
  for (const std::array<uint32_t, 8> &digest : zero_undef_shaders)
    if (_zuna_printed_blake3_equal(shader->info.source_blake3, digest.data()))
      return true;
  return false;
}

} // namespace

// These ops only rearrange bits, so undefined inputs give an undefined result, which is what lets
// opt_undef_vecN fold them. An op that computes something does not belong here, since
// replace_ssa_undef would stop treating it as a real reader.
bool op_is_mov_or_vec_or_pack_or_unpack(pyr_op op)
{
  switch (op) {
  case pyr_op_mov:
  case pyr_op_pack_32_2x16:
  case pyr_op_pack_32_2x16_split:
  case pyr_op_pack_32_4x8:
  case pyr_op_pack_32_4x8_split:
  case pyr_op_pack_64_2x32:
  case pyr_op_pack_64_2x32_split:
  case pyr_op_pack_64_4x16:
  case pyr_op_unpack_32_2x16:
  case pyr_op_unpack_32_2x16_split_x:
  case pyr_op_unpack_32_2x16_split_y:
  case pyr_op_unpack_32_4x8:
  case pyr_op_unpack_64_2x32:
  case pyr_op_unpack_64_2x32_split_x:
  case pyr_op_unpack_64_2x32_split_y:
  case pyr_op_unpack_64_4x16: return true;
  default: return pyr_op_is_vec(op);
  }
}

bool pyr_opt_undef(pyr_shader *shader)
{
  const uint32_t keep = pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca;
  bool progress = false, any_undef = false;
  std::vector<undef_list> undefs;
  pyr_foreach_function_impl(impl, shader) {
    pyr_builder b = pyr_builder_create(impl);
    // The reference lasts only until the next emplace_back, so it is used within this iteration
    // alone.
    undef_list &list = undefs.emplace_back();
    bool impl_progress = false;
    pyr_foreach_block_safe(block, impl) {
      pyr_foreach_instr_safe(instr, block) impl_progress |= opt_undef_uses(&b, instr, &list);
    }
    progress |= pyr_progress(impl_progress, impl, keep);
    any_undef |= !list.made.empty() || !list.met.empty();
  }
  // Without undefined values there is nothing to replace, and the digest comparison is skipped.
  if (!any_undef)
    return progress;
  // The second walk, over the undefined values alone.
  bool zero = shader->info.force_zero_undef || on_zero_undef_list(shader);
  // Pairs each body with its list, which works because both loops visit the functions in the same
  // order.
  unsigned k = 0;
  pyr_foreach_function_impl(impl, shader) {
    pyr_builder b = pyr_builder_create(impl);
    const undef_list &list = undefs[k++];
    bool impl_progress = false;
    // The stored pointers are still valid, since the first walk removes only intrinsics and alus.
    // Values that lost their uses meanwhile are skipped by replace_ssa_undef.
    for (auto it = list.made.rbegin(); it != list.made.rend(); ++it)
      impl_progress |= replace_ssa_undef(&b, *it, &zero);
    for (pyr_instr *instr : list.met)
      impl_progress |= replace_ssa_undef(&b, instr, &zero);
    progress |= pyr_progress(impl_progress, impl, keep);
  }
  return progress;
}

// Each rewrite reads an undefined value.
bool pyr_opt_undef_may_act(const pyr_census &c) { return c.undef; }
