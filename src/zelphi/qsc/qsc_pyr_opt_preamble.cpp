// The preamble: uniform values computed once by one invocation before the
// shader and read back from the constant file. The back end's cost model for
// the IR's preamble extraction, rematerialization of uniform values in the
// preamble, descriptor prefetch, and the lowering that turns the preamble's
// stores and the shader's loads into constant-file accesses.
#include <string.h>

#include <algorithm>
#include <vector>

#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_instr_set.h"
#include "compiler/pyr/pyr_lower.h"
#include "compiler/pyr/pyr_opt.h"
#include "util/hash_table.h"
#include "util/set.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_const.h"
#include "zelphi/qsc/qsc_pyr.h"
#include "zelphi/qsc/qsc_shader.h"

namespace {

// Null when no function is marked as the entry point.
pyr_function_impl *entry_point(pyr_shader *shader)
{
  pyr_function_impl *entry = nullptr;
  pyr_foreach_function_impl(impl, shader)
    if (impl->function->is_entrypoint)
      entry = impl;
  return entry;
}

// True when no if or loop encloses the instruction's block. Such a load may be evaluated early
// without the speculation flag, because no condition of the shader guards it.
bool top_level(const pyr_instr *instr)
{
  return instr->block->cf_node.parent && instr->block->cf_node.parent->type == pyr_cf_node_function;
}

pyr_intrinsic_instr *as_intrinsic(pyr_def *def, pyr_intrinsic_op op)
{
  pyr_instr *i = pyr_def_instr(def);
  if (i->type != pyr_instr_type_intrinsic || pyr_instr_as_intrinsic(i)->intrinsic != op)
    return nullptr;
  return pyr_instr_as_intrinsic(i);
}

bool speculatable(const pyr_intrinsic_instr *intr)
{
  return pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_ACCESS) &&
         (pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS) & ACCESS_CAN_SPECULATE);
}

// The byte distance is divided by the element size, so the source may sit at any offset inside its
// pyr_alu_src. It must belong to this instruction's own source array.
unsigned alu_src_index(const pyr_alu_instr *alu, const pyr_src *src)
{
  return unsigned(((const char *)src - (const char *)alu->src) / sizeof(pyr_alu_src));
}

// A binning variant with a main variant reads the main one's layout, so both find the preamble's
// words at the same place in the constant file.
const qsc_const_state *layout_of(const qsc_shader_variant *v)
{
  return v->is_binning && v->main_variant ? v->main_variant->const_layout : v->const_layout;
}

} // namespace

// ---------------------------------------------------------------- costs

bool qsc_preamble_all_uses_float(pyr_def *def, bool allow_third_source)
{
  // A value with no uses passes. A use without a parent instruction is an if condition, which
  // cannot absorb a float modifier and so fails the test.
  pyr_foreach_use_including_if(use, def) {
    pyr_instr *user = pyr_src_parent_instr(use);
    if (!user || user->type != pyr_instr_type_alu)
      return false;
    pyr_alu_instr *alu = pyr_instr_as_alu(user);
    const unsigned k = alu_src_index(alu, use);
    if (pyr_alu_type_get_base_type(pyr_op_infos[alu->op].input_types[k]) != pyr_type_float)
      return false;
    // Index 2 is the third source; fabs is costed with it disallowed, fneg and the float
    // conversions with it allowed.
    if (k == 2 && !allow_third_source)
      return false;
  }
  return true;
}

bool qsc_preamble_all_uses_bit(pyr_def *def)
{
  // Same walk as for floats, but the users must be bitwise, shift or bit-counting operations. An
  // if condition or any other user fails, and a value without uses passes.
  pyr_foreach_use_including_if(use, def) {
    pyr_instr *user = pyr_src_parent_instr(use);
    if (!user || user->type != pyr_instr_type_alu)
      return false;
    switch (pyr_instr_as_alu(user)->op) {
    case pyr_op_iand:
    case pyr_op_ior:
    case pyr_op_inot:
    case pyr_op_ixor:
    case pyr_op_bitfield_reverse:
    case pyr_op_ufind_msb:
    case pyr_op_ifind_msb:
    case pyr_op_find_lsb:
    case pyr_op_ishl:
    case pyr_op_ushr:
    case pyr_op_ishr:
    case pyr_op_bit_count: break;
    default: return false;
    }
  }
  return true;
}

namespace {

// The three modifier kinds differ in which users can absorb them: float_mod3 any float source,
// float_mod a float source other than the third, bit_mod the operations listed in
// qsc_preamble_all_uses_bit. If one user cannot, the full per-component cost applies.
enum class alu_cost : uint8_t { per_component, transcendental, free, float_mod3, float_mod, bit_mod };

// ALU costs other than one per component; modifiers the hardware folds into
// their users cost nothing when every user can take them.
alu_cost alu_cost_of(pyr_op op)
{
  switch (op) {
  case pyr_op_frcp:
  case pyr_op_fsqrt:
  case pyr_op_frsq:
  case pyr_op_flog2:
  case pyr_op_fexp2:
  case pyr_op_fsin:
  case pyr_op_fcos: return alu_cost::transcendental;
  case pyr_op_fneg:
  case pyr_op_f2f32:
  case pyr_op_f2f16:
  case pyr_op_f2fmp: return alu_cost::float_mod3;
  case pyr_op_fabs: return alu_cost::float_mod;
  case pyr_op_inot: return alu_cost::bit_mod;
  case pyr_op_vec2:
  case pyr_op_vec3:
  case pyr_op_vec4:
  case pyr_op_mov: return alu_cost::free;
  default: return alu_cost::per_component;
  }
}

// Memory and resource intrinsics that cost a fetch.
constexpr pyr_intrinsic_op fetches[] = {pyr_intrinsic_load_ssbo,    pyr_intrinsic_load_ssbo_qsc,
                                        pyr_intrinsic_get_ssbo_size, pyr_intrinsic_image_load,
                                        pyr_intrinsic_bindless_image_load};

// Looks through a bindless wrapper to the index inside it; only a literal index counts as
// constant.
bool constant_block(pyr_def *index)
{
  if (pyr_intrinsic_instr *br = as_intrinsic(index, pyr_intrinsic_bindless_resource_qsc))
    index = br->src[0].def;
  return pyr_def_instr(index)->type == pyr_instr_type_load_const;
}

} // namespace

// What the constant-global lowering can take into the constant file.
bool qsc_preamble_const_global_load(const pyr_intrinsic_instr *intr)
{
  // The address must be a multiple of 16 bytes, and the memory read-only and speculatable. An
  // alignment of 32 with offset 16 passes; 16 with offset 4 fails, and so does an alignment of 8
  // with offset 0.
  const uint32_t access = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS));
  return pyr_intrinsic_get(intr, PYR_INTRINSIC_ALIGN_MUL) >= 16 &&
         pyr_intrinsic_get(intr, PYR_INTRINSIC_ALIGN_OFFSET) % 16 == 0 && (access & ACCESS_NON_WRITEABLE) &&
         (access & ACCESS_CAN_SPECULATE);
}

// Estimates what the main shader saves when the instruction moves to the preamble. A two-component
// fsin gives 4 * 2 = 8, as much as one texture fetch; a result of 0 means that moving the
// instruction alone gains nothing.
float qsc_preamble_instr_cost(pyr_instr *instr, void *)
{
  switch (instr->type) {
  case pyr_instr_type_alu: {
    pyr_alu_instr *alu = pyr_instr_as_alu(instr);
    const float c = float(alu->def.num_components);
    switch (alu_cost_of(alu->op)) {
    case alu_cost::transcendental: return 4 * c;
    case alu_cost::free: return 0;
    case alu_cost::float_mod3: return qsc_preamble_all_uses_float(&alu->def, true) ? 0 : c;
    case alu_cost::float_mod: return qsc_preamble_all_uses_float(&alu->def, false) ? 0 : c;
    case alu_cost::bit_mod: return qsc_preamble_all_uses_bit(&alu->def) ? 0 : c;
    case alu_cost::per_component: return c;
    }
    return c;
  }
  case pyr_instr_type_tex: return 8;
  case pyr_instr_type_phi: return 2;
  case pyr_instr_type_intrinsic: {
    pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
    if (std::find(std::begin(fetches), std::end(fetches), intr->intrinsic) != std::end(fetches))
      return 8;
    // A load that the constant file can take over by other means costs nothing here, so it gives
    // no reason to spend preamble storage on it.
    if (intr->intrinsic == pyr_intrinsic_load_global_offset)
      return qsc_preamble_const_global_load(intr) ? 0 : 8;
    // Block and offset both have to be constant for the load to be free, and a load under control
    // flow must also be speculatable. Otherwise it counts as a fetch.
    if (intr->intrinsic == pyr_intrinsic_load_ubo)
      return constant_block(intr->src[0].def) && pyr_src_is_const(intr->src[1]) &&
                     (top_level(instr) || speculatable(intr))
                 ? 0
                 : 8;
    return 0;
  }
  default: return 0;
  }
}

// The price of reading the value back from the constant file, set against what the preamble saves.
// A vec3 read by an fadd and a vec4 costs 3, because the vec4 needs it copied out; read by the
// fadd alone it costs 0.
float qsc_preamble_rewrite_cost(pyr_def *def, void *data)
{
  const qsc_shader_variant *v = (const qsc_shader_variant *)data;
  // A boolean is stored as a 32-bit integer, and qsc_pyr_lower_preamble compares each component
  // with zero to get it back.
  if (def->bit_size == 1)
    return float(def->num_components);
  const bool alias_rt = v && v->compiler->device_info && v->compiler->device_info->has_alias_rt;
  pyr_foreach_use_including_if(use, def) {
    pyr_instr *user = pyr_src_parent_instr(use);
    if (!user)
      continue;
    if (user->type == pyr_instr_type_alu) {
      const pyr_op op = pyr_instr_as_alu(user)->op;
      // Moves and vector builds are the ALU users that need a real copy, so they fall through to
      // the charge below; other ALU users are skipped as free.
      if (op != pyr_op_vec2 && op != pyr_op_vec3 && op != pyr_op_vec4 && op != pyr_op_mov)
        continue;
    } else if (alias_rt && def->bit_size == 32 && v->stage == ZUNA_SHADER_FRAGMENT &&
               user->type == pyr_instr_type_intrinsic &&
               pyr_instr_as_intrinsic(user)->intrinsic == pyr_intrinsic_store_output) {
      continue;
    }
    return float(def->num_components);
  }
  return 0;
}

// These wrappers stay in the shader because as_intrinsic looks for them directly on a descriptor
// source. A load_preamble in their place would hide the bindless access from descriptor prefetch.
bool qsc_preamble_avoid_instr(pyr_instr *instr, void *)
{
  return instr->type == pyr_instr_type_intrinsic &&
         pyr_instr_as_intrinsic(instr)->intrinsic == pyr_intrinsic_bindless_resource_qsc;
}

// Sizes are in 32-bit words, each component rounded up on its own: a 16-bit vec3 takes 1 * 3 = 3
// words, a 64-bit vec2 takes 2 * 2 = 4 and a boolean takes one.
void qsc_preamble_def_size(pyr_def *def, uint32_t *size, uint32_t *align, uint32_t *cls)
{
  *size = (def->bit_size + 31) / 32 * def->num_components;
  *align = 1;
  *cls = 0;
}

// Runs the extraction with the cost callbacks above and reserves constant-file room for its
// result. For a binning variant the main variant has to be done first, since its reserved region
// is the budget here.
bool qsc_pyr_opt_preamble(pyr_shader *shader, qsc_shader_variant *v)
{
  const qsc_compiler *c = v->compiler;
  const qsc_const_state *cs = layout_of(v);
  const bool twin = v->is_binning && v->main_variant;
  // Region sizes are in vec4 units and the budget in words, hence the factor 4. The binning
  // variant may not exceed what the main one reserved, because it shares that layout.
  const uint32_t budget = twin ? cs->regions.region[QSC_CONST_PREAMBLE].size * 4
                               : qsc_const_state_get_free_space(v, cs, c->const_unit_vec4) * 4;
  if (!budget)
    return false;
  pyr_opt_preamble_options o = {};
  o.draw_params_uniform = true;
  o.subgroup_params_uniform = true;
  o.workgroup_size_uniform = true;
  o.size_of_value = qsc_preamble_def_size;
  o.storage_budget[0] = budget;
  o.cost_of_instr = qsc_preamble_instr_cost;
  o.cost_of_rewrite = qsc_preamble_rewrite_cost;
  o.must_avoid_instr = qsc_preamble_avoid_instr;
  // Reaches qsc_preamble_rewrite_cost as its data argument; the instruction callbacks ignore it.
  o.callback_data = v;
  uint32_t used[3] = {};
  const bool progress = pyr_opt_preamble(shader, &o, used);
  // Only the owner of the layout allocates. Words round up to vec4s and then to the allocation
  // unit: with a unit of 4, 13 used words become 4 vec4s, and 17 become 5 and then 8.
  if (!twin && used[0]) {
    const uint32_t unit = c->const_unit_vec4;
    qsc_const_alloc(&v->const_layout->regions, QSC_CONST_PREAMBLE, qsc_align_up((used[0] + 3) / 4, unit), unit);
  }
  return progress;
}

// ------------------------------------------------------ rematerialization

bool qsc_def_is_rematerializable_for_preamble(pyr_def *def, pyr_def **preamble_defs)
{
  if (pyr_intrinsic_instr *br = as_intrinsic(def, pyr_intrinsic_bindless_resource_qsc))
    def = br->src[0].def;
  pyr_instr *instr = pyr_def_instr(def);
  switch (instr->type) {
  case pyr_instr_type_load_const: return true;
  case pyr_instr_type_alu: {
    pyr_alu_instr *alu = pyr_instr_as_alu(instr);
    for (unsigned k = 0; k < pyr_op_infos[alu->op].num_inputs; k++)
      if (!qsc_def_is_rematerializable_for_preamble(alu->src[k].src.def, preamble_defs))
        return false;
    return true;
  }
  case pyr_instr_type_intrinsic: {
    pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
    // The preamble cannot read back its own result this way, so the load is acceptable only when
    // preamble_defs can supply the value that was stored.
    if (intr->intrinsic == pyr_intrinsic_load_preamble)
      return preamble_defs != nullptr;
    if (intr->intrinsic != pyr_intrinsic_load_ubo)
      return false;
    if (!qsc_def_is_rematerializable_for_preamble(intr->src[0].def, preamble_defs) ||
        !qsc_def_is_rematerializable_for_preamble(intr->src[1].def, preamble_defs))
      return false;
    // The copy runs in the preamble whatever branches the shader takes, so a load that sits under
    // control flow must be allowed to execute speculatively.
    return top_level(instr) || speculatable(intr);
  }
  default: return false;
  }
}

namespace {

// remap goes from shader values to their preamble counterparts and lasts for one request.
// instr_set may be null; when the caller keeps one across requests, equal clones from different
// requests merge. preamble_defs is indexed by the base of the store.
struct remat_state {
  pyr_builder *b;
  hash_table *remap;
  set *instr_set;
  pyr_def **preamble_defs;
};

// Comparing blocks is enough: clones are appended at the end of a block, so an earlier match in
// the same block already precedes the new one.
bool dominates(pyr_instr *match, pyr_instr *instr) { return pyr_block_dominates(match->block, instr->block); }

pyr_def *_rematerialize_def(remat_state &st, pyr_def *def)
{
  // A value reached along several paths is cloned once and shared afterwards.
  if (hash_table_entry *e = _zuna_hash_table_search(st.remap, def))
    return (pyr_def *)e->data;
  pyr_instr *instr = pyr_def_instr(def);
  if (instr->type == pyr_instr_type_intrinsic &&
      pyr_instr_as_intrinsic(instr)->intrinsic == pyr_intrinsic_load_preamble) {
    // Inside the preamble the stored value itself is at hand, so it replaces the load instead of
    // being cloned.
    pyr_def *stored = st.preamble_defs[pyr_intrinsic_get(pyr_instr_as_intrinsic(instr), PYR_INTRINSIC_BASE)];
    _zuna_hash_table_insert(st.remap, def, stored);
    return stored;
  }
  // Sources are rematerialized before the instruction, because the clone below looks its operands
  // up in remap.
  std::vector<pyr_def *> srcs;
  if (instr->type == pyr_instr_type_intrinsic) {
    pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
    for (unsigned k = 0; k < pyr_intrinsic_infos[intr->intrinsic].num_srcs; k++)
      srcs.push_back(_rematerialize_def(st, intr->src[k].def));
  } else if (instr->type == pyr_instr_type_alu) {
    pyr_alu_instr *alu = pyr_instr_as_alu(instr);
    for (unsigned k = 0; k < pyr_op_infos[alu->op].num_inputs; k++)
      srcs.push_back(_rematerialize_def(st, alu->src[k].src.def));
  }
  pyr_instr *clone = pyr_instr_clone_deep(st.b->shader, instr, st.remap);
  // The block among the sources' blocks that all the others dominate.
  pyr_block *at = nullptr;
  for (pyr_def *s : srcs) {
    pyr_block *blk = pyr_def_instr(s)->block;
    if (!at || pyr_block_dominates(at, blk))
      at = blk;
  }
  // At the end of that block all the sources are available. An instruction without sources, such
  // as a constant, goes to the end of the builder's current block.
  pyr_instr_insert(at ? pyr_after_block(at) : pyr_after_block(pyr_cursor_current_block(st.b->cursor)), clone);
  pyr_def *result = pyr_instr_def(clone);
  if (st.instr_set) {
    // An equal instruction in a dominating block makes the clone redundant; it is removed and the
    // earlier value is recorded in remap instead.
    if (pyr_instr *match = pyr_instr_set_add_or_rewrite(st.instr_set, clone, nullptr, nullptr, dominates)) {
      pyr_instr_remove_v(clone);
      result = pyr_instr_def(match);
    }
  }
  _zuna_hash_table_insert(st.remap, def, result);
  return result;
}

} // namespace

pyr_def *qsc_rematerialize_def_for_preamble(pyr_builder *b, pyr_def *def, set *instr_set, pyr_def **preamble_defs)
{
  hash_table *remap = _zuna_pointer_hash_table_create(nullptr);
  remat_state st = {b, remap, instr_set, preamble_defs};
  pyr_def *r = _rematerialize_def(st, def);
  _zuna_hash_table_destroy(remap, nullptr);
  return r;
}

// ------------------------------------------------------ descriptor prefetch

namespace {

// Entries are compared by pointer, so two separate but equal values in the shader count as two
// descriptors.
struct prefetch_lists {
  std::vector<pyr_def *> tex, sampler; // the main shader's descriptor values
};

bool in_list(const std::vector<pyr_def *> &l, pyr_def *d) { return std::find(l.begin(), l.end(), d) != l.end(); }

// The preamble values stored by base, for rematerializing load_preamble.
std::vector<pyr_def *> stored_preamble_values(pyr_shader *shader, uint32_t words)
{
  // At least one element is kept, so data() gives a non-null pointer; the rematerialization test
  // takes null to mean that preamble loads are unsupported. Bases without a store stay null.
  std::vector<pyr_def *> defs(std::max(words, 1u), nullptr);
  pyr_function_impl *entry = entry_point(shader);
  if (!entry->preamble || !entry->preamble->impl)
    return defs;
  pyr_foreach_block(block, entry->preamble->impl) {
    pyr_foreach_instr(instr, block) {
      if (instr->type != pyr_instr_type_intrinsic ||
          pyr_instr_as_intrinsic(instr)->intrinsic != pyr_intrinsic_store_preamble)
        continue;
      pyr_intrinsic_instr *st = pyr_instr_as_intrinsic(instr);
      const uint32_t base = uint32_t(pyr_intrinsic_get(st, PYR_INTRINSIC_BASE));
      if (base < defs.size())
        defs[base] = st->src[0].def;
    }
  }
  return defs;
}

} // namespace

// Copies the bindless descriptor computations of the main shader into the preamble and issues a
// prefetch for each, up to 32 textures or buffers and 32 samplers. It depends on the region size
// and the store_preamble instructions left by qsc_pyr_opt_preamble, and must precede
// qsc_pyr_lower_preamble, which removes those stores.
bool qsc_pyr_opt_prefetch_descriptors(pyr_shader *shader, qsc_shader_variant *v)
{
  const qsc_const_state *cs = layout_of(v);
  std::vector<pyr_def *> stored = stored_preamble_values(shader, cs->regions.region[QSC_CONST_PREAMBLE].size * 4);
  pyr_function_impl *main = entry_point(shader);
  // Shared by all prefetches in the pass, so descriptors with common index arithmetic reuse one
  // copy in the preamble.
  set instr_set;
  pyr_instr_set_init(&instr_set, nullptr);
  prefetch_lists lists;
  bool progress = false;
  pyr_function_impl *pre = nullptr;

  std::vector<pyr_instr *> work;
  pyr_foreach_block(block, main) {
    pyr_foreach_instr(instr, block) work.push_back(instr);
  }
  for (pyr_instr *instr : work) {
    // With both lists full no further descriptor can be added, so the rest of the shader need not
    // be looked at.
    if (lists.tex.size() >= 32 && lists.sampler.size() >= 32)
      break;
    pyr_def *tex = nullptr, *samp = nullptr;
    pyr_intrinsic_op prefetch;
    if (instr->type == pyr_instr_type_tex) {
      pyr_tex_instr *t = pyr_instr_as_tex(instr);
      // Only textures given by handle can be prefetched; the sampler handle is optional, and its
      // presence selects the combined prefetch.
      int ti = pyr_tex_instr_src_index(t, pyr_tex_src_texture_handle);
      int si = pyr_tex_instr_src_index(t, pyr_tex_src_sampler_handle);
      if (ti < 0)
        continue;
      tex = t->src[ti].src.def;
      samp = si >= 0 ? t->src[si].src.def : nullptr;
      prefetch = samp ? pyr_intrinsic_prefetch_sam_qsc : pyr_intrinsic_prefetch_tex_qsc;
    } else if (instr->type == pyr_instr_type_intrinsic) {
      pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
      switch (intr->intrinsic) {
      case pyr_intrinsic_load_ubo: prefetch = pyr_intrinsic_prefetch_ubo_qsc, tex = intr->src[0].def; break;
      case pyr_intrinsic_load_ssbo:
      case pyr_intrinsic_ssbo_atomic:
      case pyr_intrinsic_ssbo_atomic_swap:
      case pyr_intrinsic_get_ssbo_size:
      case pyr_intrinsic_image_load:
      case pyr_intrinsic_image_store:
      case pyr_intrinsic_image_atomic:
      case pyr_intrinsic_image_size:
      case pyr_intrinsic_bindless_image_load:
      case pyr_intrinsic_bindless_image_store:
      case pyr_intrinsic_bindless_image_atomic:
      case pyr_intrinsic_bindless_image_size: prefetch = pyr_intrinsic_prefetch_tex_qsc, tex = intr->src[0].def; break;
      // Source 0 of a store is the data being written, so the descriptor is source 1 here and not
      // 0 as in the loads.
      case pyr_intrinsic_store_ssbo: prefetch = pyr_intrinsic_prefetch_tex_qsc, tex = intr->src[1].def; break;
      default: continue;
      }
    } else {
      continue;
    }
    pyr_def *descs[2] = {tex, samp};
    // At least one descriptor has to be bindless, and both have to be computable in the preamble.
    // all_speculatable starts true and is cleared by any bindless access that cannot be
    // speculated.
    bool any_bindless = false, ok = true, all_speculatable = true;
    for (pyr_def *d : descs) {
      if (!d)
        continue;
      if (pyr_intrinsic_instr *br = as_intrinsic(d, pyr_intrinsic_bindless_resource_qsc)) {
        any_bindless = true;
        const bool spec = pyr_instr_can_speculate(&br->instr);
        all_speculatable = all_speculatable && spec;
        // A bindless access under control flow might never be executed by the shader, so it may be
        // prefetched only if it can be speculated.
        if (!top_level(&br->instr) && !spec)
          ok = false;
      }
      if (!qsc_def_is_rematerializable_for_preamble(d, stored.data()))
        ok = false;
    }
    if (!any_bindless || !ok)
      continue;
    const bool tex_new = !in_list(lists.tex, tex);
    const bool samp_new = samp && !in_list(lists.sampler, samp);
    if (samp) {
      // A texture and sampler pair is worth a prefetch when either half is new. A known texture
      // with a new sampler goes through even at 32 textures, as only the new half needs a free
      // slot.
      if (!tex_new && !samp_new)
        continue;
      if ((tex_new && lists.tex.size() >= 32) || (samp_new && lists.sampler.size() >= 32))
        continue;
    } else if (!tex_new || lists.tex.size() >= 32) {
      continue;
    }
    if (tex_new)
      lists.tex.push_back(tex);
    if (samp_new)
      lists.sampler.push_back(samp);
    // Created at the first real prefetch, so a shader with no candidates does not gain an empty
    // preamble. Placing the clones needs the dominance data requested here.
    if (!pre) {
      pre = pyr_shader_get_preamble(shader);
      pyr_metadata_require(pre, pyr_metadata_block_index | pyr_metadata_dominance);
    }
    pyr_builder b = pyr_builder_at(pyr_after_block(pyr_impl_last_block(pre)));
    pyr_def *rt = qsc_rematerialize_def_for_preamble(&b, tex, &instr_set, stored.data());
    pyr_def *rs = samp ? qsc_rematerialize_def_for_preamble(&b, samp, &instr_set, stored.data()) : nullptr;
    // The prefetch has to follow both operands. If the texture's block dominates the sampler's,
    // the sampler's is the later one and is taken; otherwise the texture's block is used.
    pyr_block *deeper = pyr_def_instr(rt)->block;
    if (rs && pyr_block_dominates(deeper, pyr_def_instr(rs)->block))
      deeper = pyr_def_instr(rs)->block;
    b.cursor = pyr_after_block(deeper);
    // A speculatable prefetch keeps the preamble speculatable.
    const uint32_t access = all_speculatable ? uint32_t(ACCESS_CAN_SPECULATE) : 0u;
    if (prefetch == pyr_intrinsic_prefetch_sam_qsc)
      _pyr_build_prefetch_sam_qsc(&b, rt, rs, {.access = access});
    else if (prefetch == pyr_intrinsic_prefetch_tex_qsc)
      _pyr_build_prefetch_tex_qsc(&b, rt, {.access = access});
    else
      _pyr_build_prefetch_ubo_qsc(&b, rt, {.access = access});
    progress = true;
  }
  pyr_instr_set_fini(&instr_set);
  // The main function was only read, so all its metadata is kept.
  pyr_progress(false, main, pyr_metadata_all);
  // The preamble gained instructions but no blocks, so its numbering and dominance remain valid.
  if (pre)
    pyr_progress(progress, pre, pyr_metadata_block_index | pyr_metadata_dominance);
  return progress;
}

// ------------------------------------------------------ preamble lowering

namespace {

// Whether the preamble is one block of instructions that can leave their
// function as they are: no control flow, jumps, phis or calls, no locals and
// no casts whose modes inlining would adjust.
bool preamble_movable(pyr_shader *shader, pyr_function_impl *pre)
{
  // Equal first and last nodes mean that the body is a single block, which the loop below then
  // covers completely.
  if (!pyr_list_is_empty(&pre->locals) || pyr_list_first(&pre->body) != pyr_list_last(&pre->body))
    return false;
  pyr_foreach_instr(instr, pyr_start_block(pre)) {
    switch (instr->type) {
    case pyr_instr_type_jump:
    case pyr_instr_type_phi:
    case pyr_instr_type_call:
    case pyr_instr_type_cmat_call:
      return false;
    case pyr_instr_type_deref:
      if (pyr_instr_as_deref(instr)->deref_type == pyr_deref_type_cast)
        return false;
      break;
    default:
      break;
    }
    // A mismatch in debug information sends the whole preamble down the inlining path.
    if (instr->has_debug_info != shader->has_debug_info)
      return false;
  }
  return true;
}

// The preamble function is dropped once inlined, so its instructions move
// instead of being copied, all at once into the empty block at the cursor.
// Each arrives as a copy would: numbered in the entry point in order, its
// sources registered in program order, its pass state cleared. A value's
// uses are all in the preamble, so registering them again in program order
// orders each value's uses.
void move_preamble(pyr_builder *b, pyr_function_impl *pre)
{
  pyr_block *from = pyr_start_block(pre), *to = pyr_cursor_current_block(b->cursor);
  if (pyr_list_is_empty(&from->instr_list))
    return;
  pyr_function_impl *impl = to->impl;
  // The whole list is spliced over first, and the loop then repairs each instruction's block
  // pointer and numbering. It visits everything in the target block, which is why that block has
  // to be empty beforehand.
  pyr_list_append(&to->instr_list, &from->instr_list);
  pyr_foreach_instr(instr, to) {
    instr->block = to;
    instr->pass_flags = 0;
    instr->index = 0;
    pyr_visit_srcs(instr, [](pyr_src *src) {
      // A value's only use stays where registering it again would put it.
      if (src->def && !(pyr_def_has_single_use(src->def) && src->def->uses.next == &src->use_link)) {
        pyr_src_unregister(src);
        pyr_src_register(src);
      }
      return true;
    });
    if (pyr_def *def = pyr_instr_def(instr)) {
      // Indices from the preamble function could collide with those of the entry point, so new
      // ones come from the entry point's counter.
      def->index = impl->ssa_alloc++;
      def->divergent = true;
      def->loop_invariant = false;
    }
  }
  impl->valid_metadata &= ~(pyr_metadata_live_defs | pyr_metadata_instr_index);
  // The code built next, preamble_end_qsc, must come after the moved instructions.
  b->cursor = pyr_after_instr(pyr_block_last_instr(to));
}

// A 32-bit scalar constant 0 of the instruction, as the load and store
// offsets are; one unread the late loop removes before merging.
pyr_def *scalar_zero(pyr_instr *instr)
{
  if (instr->type != pyr_instr_type_load_const)
    return nullptr;
  pyr_load_const_instr *lc = pyr_instr_as_load_const(instr);
  // The comparison is on bits, so a constant holding the float -0.0 is not taken for zero.
  const pyr_const_value zero = pyr_const_value_for_uint(0, 32);
  return lc->def.num_components == 1 && lc->def.bit_size == 32 && !memcmp(lc->value, &zero, sizeof(zero)) &&
                 !pyr_def_is_unused(&lc->def)
             ? &lc->def
             : nullptr;
}

} // namespace

// Turns shader loads and preamble stores into constant-file accesses at the same word addresses,
// then puts the preamble's code at the top of the entry point under two conditions. Loads are
// rewritten first, since how they are read decides how narrow values must be stored.
bool qsc_pyr_lower_preamble(pyr_shader *shader, qsc_shader_variant *v)
{
  pyr_function_impl *main = entry_point(shader);
  if (!main || !main->preamble || !main->preamble->impl)
    return false;
  pyr_function_impl *pre = main->preamble->impl;
  // Converts the region's start from vec4s to words: a start of 10 gives 40, so base 3 is word 43
  // for both the load and the store.
  const uint32_t pbase = layout_of(v)->regions.region[QSC_CONST_PREAMBLE].start * 4;
  std::vector<bool> promoted; // words read only as floats

  pyr_builder b = pyr_builder_create(main);
  pyr_foreach_block(block, main) {
    // One zero offset serves the block's loads after it: the block's first
    // zero, which the late loop merges the others into.
    pyr_def *zero = nullptr;
    pyr_foreach_instr_safe(instr, block) {
      if (!zero)
        zero = scalar_zero(instr);
      pyr_intrinsic_instr *ld = instr->type == pyr_instr_type_intrinsic ? pyr_instr_as_intrinsic(instr) : nullptr;
      if (!ld || ld->intrinsic != pyr_intrinsic_load_preamble)
        continue;
      const uint32_t base = uint32_t(pyr_intrinsic_get(ld, PYR_INTRINSIC_BASE));
      const unsigned n = ld->def.num_components, s = ld->def.bit_size;
      b.cursor = pyr_before_instr(instr);
      if (!zero)
        zero = pyr_imm_int(&b, 0);
      // A 64-bit component takes up two words, matching qsc_preamble_def_size; every other size
      // takes one word per component.
      pyr_def *w = _pyr_build_load_const_qsc(&b, s == 64 ? 2 * n : n, 32, zero, {.base = int32_t(pbase + base)});
      pyr_def *value;
      if (s == 1) {
        // The store widens booleans to 0 or 1, so a comparison with zero recovers them.
        value = pyr_ine(&b, w, pyr_imm_int(&b, 0));
      } else if (s == 32) {
        value = w;
      } else if (s == 64) {
        value = pyr_pack_64_2x32_split(&b, pyr_channel(&b, w, 0), pyr_channel(&b, w, 1));
      } else if (qsc_preamble_all_uses_float(&ld->def, true)) {
        // A float conversion is free when all users are float operations, as the cost model
        // assumes. The word must then hold a 32-bit float, which promoted tells the store loop
        // below.
        value = pyr_f2f16(&b, w);
        if (promoted.size() <= base)
          promoted.resize(base + 1);
        promoted[base] = true;
      } else {
        // Other narrow values were zero-extended when stored, so truncation gives back the
        // original bits.
        value = pyr_u2uN(&b, w, s);
      }
      pyr_def_rewrite_uses(&ld->def, value);
      pyr_instr_remove_v(instr);
    }
  }
  pyr_foreach_block(block, pre) {
    pyr_def *zero = nullptr;
    pyr_foreach_instr_safe(instr, block) {
      if (!zero)
        zero = scalar_zero(instr);
      pyr_intrinsic_instr *st = instr->type == pyr_instr_type_intrinsic ? pyr_instr_as_intrinsic(instr) : nullptr;
      if (!st || st->intrinsic != pyr_intrinsic_store_preamble)
        continue;
      const uint32_t base = uint32_t(pyr_intrinsic_get(st, PYR_INTRINSIC_BASE));
      pyr_builder pb = pyr_builder_at(pyr_before_instr(instr));
      pyr_def *value = st->src[0].def;
      // The result is 32 bits wide, so neither of the size conversions below applies to it.
      if (value->bit_size == 1)
        value = pyr_b2i32(&pb, value);
      if (value->bit_size == 64)
        value = pyr_unpack_64_2x32(&pb, value);
      else if (value->bit_size != 32)
        value = base < promoted.size() && promoted[base] ? pyr_f2f32(&pb, value) : pyr_u2u32(&pb, value);
      if (!zero)
        zero = pyr_imm_int(&pb, 0);
      _pyr_build_store_const_qsc(&pb, value, zero, {.base = int32_t(pbase + base)});
      pyr_instr_remove_v(instr);
    }
  }
  // if (preamble_start_qsc) { if (elect_any_qsc) { preamble; preamble_end_qsc } }
  pyr_instr *last_decl = nullptr;
  // Register declarations in the start block stay ahead of the new control flow; without any, the
  // preamble goes to the very beginning. The shader's other code then follows it and can read the
  // stored constants.
  pyr_foreach_instr(instr, pyr_start_block(main))
    if (instr->type == pyr_instr_type_intrinsic && pyr_instr_as_intrinsic(instr)->intrinsic == pyr_intrinsic_decl_reg)
      last_decl = instr;
  b.cursor = last_decl ? pyr_after_instr(last_decl) : pyr_before_block(pyr_start_block(main));
  pyr_if *outer = pyr_push_if(&b, _pyr_build_preamble_start_qsc(&b));
  pyr_if *inner = pyr_push_if(&b, _pyr_build_elect_any_qsc(&b));
  // Moving avoids a copy but works only for a single plain block; anything else is inlined.
  if (preamble_movable(shader, pre))
    move_preamble(&b, pre);
  else
    pyr_inline_function_impl(&b, pre, nullptr, nullptr);
  // Placed inside the inner if, so only the elected invocation signals the end, after its stores.
  _pyr_build_preamble_end_qsc(&b);
  pyr_pop_if(&b, inner);
  pyr_pop_if(&b, outer);
  // The function's instructions may have been moved out, so it must not be reached again. Clearing
  // the link also makes a second run of this pass return false at once.
  pyr_node_remove(&main->preamble->node);
  main->preamble = nullptr;
  // The new ifs split the start block, so no earlier block or dominance data can be kept.
  pyr_progress(true, main, pyr_metadata_none);
  return true;
}
