// Global code motion with value numbering: every movable instruction is
// taken out of its block, equal ones merge, and each goes back between the
// earliest block its sources allow and the latest that dominates its uses:
// out of cheap loops, and into ifs only for constants.
#include <vector>

#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_instr_set.h"
#include "compiler/pyr/pyr_opt.h"
#include "util/set.h"

namespace {

// Bits kept in pass_flags. A pinned instruction is taken out and put back in the same block, while
// a placed one was never unlinked or is already back. The two done bits make the recursive
// scheduling handle an instruction once.
enum gcm_flags : uint8_t {
  gcm_pinned = 0x1,
  gcm_schedule_earlier = 0x2,
  gcm_early_done = 0x4,
  gcm_late_done = 0x8,
  gcm_placed = 0x10,
};

// Loops at least this long keep their work.
constexpr uint32_t loop_instr_limit = 100;

struct block_info {
  uint32_t loop_depth = 0, if_depth = 0;
  // Stays ~0u for blocks outside loops and for blocks under an if, so the size test in
  // may_go_to_loop_block() fails for them.
  uint32_t loop_instr_count = ~0u;
  pyr_loop *loop = nullptr;
  // The instruction put back last, which is the frontmost so far, as reinsertion runs backwards.
  pyr_instr *last_instr = nullptr;
};

struct gcm_state {
  pyr_function_impl *impl;
  std::vector<block_info> blocks;
  std::vector<pyr_instr *> instrs;       // taken out, in program order
  std::vector<pyr_block *> early;        // by the pass's instruction index
  std::vector<pyr_block *> original;     // the block each instruction came from
  bool progress = false;
  bool texture_flag;

  block_info &info(const pyr_block *b) { return blocks[b->index]; }
};

unsigned count_list_instrs(pyr_list *list)
{
  unsigned n = 0;
  pyr_list_foreach(pyr_cf_node, node, list) {
    switch (node->type) {
    case pyr_cf_node_block:
      pyr_foreach_instr(instr, pyr_cf_node_as_block(node))
        n++;
      break;
    case pyr_cf_node_if:
      n += count_list_instrs(&pyr_cf_node_as_if(node)->then_list);
      n += count_list_instrs(&pyr_cf_node_as_if(node)->else_list);
      break;
    case pyr_cf_node_loop:
      n += count_list_instrs(&pyr_cf_node_as_loop(node)->body);
      n += count_list_instrs(&pyr_cf_node_as_loop(node)->continue_list);
      break;
    default:
      break;
    }
  }
  return n;
}

void gcm_build_block_info(gcm_state *st, pyr_list *list, uint32_t loop_depth, uint32_t if_depth,
                          uint32_t loop_instr_count, pyr_loop *loop)
{
  pyr_list_foreach(pyr_cf_node, node, list) {
    switch (node->type) {
    case pyr_cf_node_block: {
      block_info &bi = st->info(pyr_cf_node_as_block(node));
      bi.loop_depth = loop_depth;
      bi.if_depth = if_depth;
      bi.loop_instr_count = loop_instr_count;
      bi.loop = loop;
      break;
    }
    case pyr_cf_node_if: {
      struct pyr_if *nif = pyr_cf_node_as_if(node);
      // Blocks under an if keep their loop but get no size: work from a conditional block is not
      // moved out on the strength of a short loop.
      gcm_build_block_info(st, &nif->then_list, loop_depth, if_depth + 1, ~0u, loop);
      gcm_build_block_info(st, &nif->else_list, loop_depth, if_depth + 1, ~0u, loop);
      break;
    }
    case pyr_cf_node_loop: {
      pyr_loop *l = pyr_cf_node_as_loop(node);
      const uint32_t count = count_list_instrs(&l->body) + count_list_instrs(&l->continue_list);
      gcm_build_block_info(st, &l->body, loop_depth + 1, if_depth, count, l);
      gcm_build_block_info(st, &l->continue_list, loop_depth + 1, if_depth, count, l);
      break;
    }
    default:
      break;
    }
  }
}

// A binding without indices is uniform; one that cannot be traced is taken as not uniform, which
// pins its user.
bool binding_is_uniform(pyr_src src)
{
  pyr_binding b = pyr_chase_binding(src);
  if (!b.success)
    return false;
  for (unsigned i = 0; i < b.num_indices; i++)
    if (!pyr_src_is_always_uniform(b.indices[i]))
      return false;
  return true;
}

// Every array step indexed by a value uniform by construction, ending at a
// variable.
bool deref_chain_is_uniform(pyr_deref_instr *deref)
{
  for (; deref; deref = pyr_deref_instr_parent(deref)) {
    if (deref->deref_type == pyr_deref_type_var)
      return true;
    if (deref->deref_type == pyr_deref_type_cast)
      return false;
    if ((deref->deref_type == pyr_deref_type_array || deref->deref_type == pyr_deref_type_ptr_as_array) &&
        !pyr_src_is_always_uniform(deref->arr.index))
      return false;
  }
  return false;
}

bool deref_src_is_uniform(pyr_src src)
{
  pyr_deref_instr *deref = pyr_src_as_deref(src);
  return deref && deref_chain_is_uniform(deref);
}

// True keeps the instruction in its block. Resource indices must be uniform by construction,
// because a value that is uniform only under its block's control flow may differ between
// invocations at the place it would move to.
bool intrinsic_is_pinned(pyr_intrinsic_instr *intr)
{
  if (!pyr_intrinsic_can_reorder(intr))
    return true;
  const pyr_intrinsic_op op = intr->intrinsic;
  const bool push = op == pyr_intrinsic_load_push_constant || op == pyr_intrinsic_load_push_data_intel;
  const bool non_uniform = pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_ACCESS) &&
                           (pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS) & ACCESS_NON_UNIFORM);
  // Access marked non-uniform accepts a varying resource index, so it may move; push constants are
  // the exception and still need a uniform one.
  if (non_uniform) {
    if (push)
      return !pyr_src_is_always_uniform(intr->src[0]);
    if (op == pyr_intrinsic_load_deref) {
      pyr_deref_instr *deref = pyr_src_as_deref(intr->src[0]);
      if (deref && (deref->modes & pyr_var_mem_push_const))
        return !deref_chain_is_uniform(deref);
    }
    return false;
  }
  if (push)
    return !pyr_src_is_always_uniform(intr->src[0]);
  if (op == pyr_intrinsic_load_deref || op == pyr_intrinsic_deref_buffer_array_length) {
    // UBO and SSBO derefs are judged by the binding they reach, other modes by their chain of
    // array indices. If no deref is found, the second test fails and pins the load.
    pyr_deref_instr *deref = pyr_src_as_deref(intr->src[0]);
    if (deref && (deref->modes & (pyr_var_mem_ubo | pyr_var_mem_ssbo)))
      return !binding_is_uniform(intr->src[0]);
    return !deref_src_is_uniform(intr->src[0]);
  }
  if (op == pyr_intrinsic_get_ssbo_size || op == pyr_intrinsic_get_ubo_size || op == pyr_intrinsic_load_ssbo ||
      op == pyr_intrinsic_load_ssbo_intel || op == pyr_intrinsic_load_ubo ||
      pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_IMAGE_DIM))
    return !binding_is_uniform(intr->src[0]);
  return false;
}

// Texture and sampler sources (unless the instruction says they are
// non-uniform) must reach resources uniform by construction.
bool tex_is_pinned(pyr_tex_instr *tex)
{
  for (unsigned i = 0; i < tex->num_srcs; i++) {
    const pyr_tex_src &s = tex->src[i];
    bool texture, deref;
    switch (s.src_type) {
    case pyr_tex_src_texture_deref:
    case pyr_tex_src_texture_2_deref: texture = true, deref = true; break;
    case pyr_tex_src_sampler_deref:
    case pyr_tex_src_sampler_2_deref: texture = false, deref = true; break;
    case pyr_tex_src_texture_offset:
    case pyr_tex_src_texture_handle: texture = true, deref = false; break;
    case pyr_tex_src_sampler_offset:
    case pyr_tex_src_sampler_handle: texture = false, deref = false; break;
    default: continue;
    }
    if (texture ? tex->texture_non_uniform : tex->sampler_non_uniform)
      continue;
    if (deref ? !binding_is_uniform(s.src) : !pyr_src_is_always_uniform(s.src))
      return true;
  }
  return false;
}

// Decides in pin_flags() whether a mov may move. Loads of shader and function temporaries do not
// qualify, nor do ALU ops with a fixed output size other than vec2, vec3 and vec4.
bool alu_src_is_scalarizable(pyr_def *def)
{
  pyr_instr *instr = pyr_def_instr(def);
  switch (instr->type) {
  case pyr_instr_type_load_const:
  case pyr_instr_type_undef:
    return true;
  case pyr_instr_type_alu: {
    pyr_alu_instr *alu = pyr_instr_as_alu(instr);
    return pyr_op_infos[alu->op].output_size == 0 || alu->op == pyr_op_vec2 || alu->op == pyr_op_vec3 ||
           alu->op == pyr_op_vec4;
  }
  case pyr_instr_type_intrinsic: {
    pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
    switch (intr->intrinsic) {
    case pyr_intrinsic_interp_deref_at_centroid:
    case pyr_intrinsic_interp_deref_at_offset:
    case pyr_intrinsic_interp_deref_at_sample:
    case pyr_intrinsic_load_global:
    case pyr_intrinsic_load_global_constant:
    case pyr_intrinsic_load_input:
    case pyr_intrinsic_load_per_primitive_input:
    case pyr_intrinsic_load_ssbo:
    case pyr_intrinsic_load_ssbo_intel:
    case pyr_intrinsic_load_ubo:
    case pyr_intrinsic_load_uniform:
      return true;
    case pyr_intrinsic_load_deref: {
      pyr_deref_instr *deref = pyr_src_as_deref(intr->src[0]);
      return deref && !(deref->modes & (pyr_var_shader_temp | pyr_var_function_temp));
    }
    default:
      return false;
    }
  }
  default:
    return false;
  }
}

uint8_t pin_flags(pyr_instr *instr)
{
  switch (instr->type) {
  case pyr_instr_type_jump:
  case pyr_instr_type_undef:
  case pyr_instr_type_phi:
    // These are never unlinked, yet gcm_impl() still numbers them, because scheduling looks up the
    // early block of a source by that number.
    return gcm_placed;
  case pyr_instr_type_deref:
  case pyr_instr_type_load_const:
    return 0;
  case pyr_instr_type_alu: {
    pyr_alu_instr *alu = pyr_instr_as_alu(instr);
    if (alu->op != pyr_op_mov)
      return 0;
    return alu_src_is_scalarizable(alu->src[0].src.def) ? 0 : gcm_pinned;
  }
  case pyr_instr_type_tex: {
    pyr_tex_instr *tex = pyr_instr_as_tex(instr);
    // Implicit derivatives need neighbouring invocations to run the same instruction, so it must
    // not sink into narrower control flow; gcm_schedule_late_instr() acts on this bit.
    uint8_t f = pyr_tex_instr_has_implicit_derivative(tex) ? gcm_schedule_earlier : 0;
    return tex_is_pinned(tex) ? uint8_t(f | gcm_pinned) : f;
  }
  case pyr_instr_type_intrinsic:
    return intrinsic_is_pinned(pyr_instr_as_intrinsic(instr)) ? gcm_pinned : 0;
  default: // calls and cooperative-matrix calls
    return gcm_pinned;
  }
}

// Filter used when full value numbering is off: equal instructions merge only if both sit directly
// in the branches of the same if, for example one on the then side and one on the else side. Two
// equal ones at function level stay apart.
bool weak_gvn(pyr_instr *match, pyr_instr *instr)
{
  pyr_cf_node *a = match->block->cf_node.parent, *b = instr->block->cf_node.parent;
  return a == b && a->type == pyr_cf_node_if;
}

void gcm_schedule_early_instr(gcm_state *st, pyr_instr *instr);

// Settles the source first, then raises the user's early block to it. The blocks of the sources
// dominate the user and so lie on one chain of dominators, where a higher index means deeper:
// sources at blocks 0 and 3 give 3.
bool schedule_early_src_cb(pyr_src *src, void *data)
{
  auto *st = static_cast<gcm_state *>(data);
  pyr_instr *src_instr = pyr_def_instr(src->def);
  gcm_schedule_early_instr(st, src_instr);
  pyr_block *src_early = st->early[src_instr->index];
  pyr_instr *self = pyr_src_parent_instr(src);
  pyr_block *&mine = st->early[self->index];
  if (src_early->index > mine->index)
    mine = src_early;
  return true;
}

void gcm_schedule_early_instr(gcm_state *st, pyr_instr *instr)
{
  if (instr->pass_flags & gcm_early_done)
    return;
  instr->pass_flags |= gcm_early_done;
  // A fixed instruction is available only where it stands. Stopping at it also ends the recursion
  // at phis, through which loop values form cycles.
  if (instr->pass_flags & (gcm_pinned | gcm_placed)) {
    st->early[instr->index] = instr->block;
    return;
  }
  st->early[instr->index] = pyr_start_block(st->impl);
  pyr_foreach_src(instr, schedule_early_src_cb, st);
}

bool is_const_or_resource(pyr_instr *instr)
{
  return instr->type == pyr_instr_type_load_const ||
         (instr->type == pyr_instr_type_intrinsic &&
          pyr_instr_as_intrinsic(instr)->intrinsic == pyr_intrinsic_resource_intel);
}

// A loop whose last block ends in a break, with no limiting terminator, does not go round again.
// Moving work out of it saves nothing, so may_go_to_loop_block() refuses.
bool loop_is_run_once(pyr_loop *loop)
{
  pyr_loop_info *li = loop->info;
  if (!li || li->limiting_terminator || li->complex_loop)
    return false;
  pyr_jump_instr *jump = pyr_block_last_jump(pyr_loop_last_block(loop));
  return jump && jump->type == pyr_jump_break;
}

bool may_go_to_loop_block(gcm_state *st, pyr_instr *instr, pyr_block *current, pyr_block *target)
{
  const block_info &ci = st->info(current);
  // Not a move out of a loop: the instruction is in none, or the target is its own block or one
  // below it.
  if (!ci.loop || pyr_block_dominates(current, target))
    return true;
  if (loop_is_run_once(ci.loop))
    return false;
  // A loop of 45 instructions gives up its work, one of 100 does not. Constants, resource_intel
  // and, with the flag set, texture instructions may leave longer loops too.
  return ci.loop_instr_count < loop_instr_limit || is_const_or_resource(instr) ||
         (instr->type == pyr_instr_type_tex && st->texture_flag);
}

// Both walks climb the dominator tree from late towards early. The first passes over blocks in
// loops deeper than the current one, the second looks for shallower loops than the first one's
// choice.
pyr_block *choose_block(gcm_state *st, pyr_instr *instr, pyr_block *current, pyr_block *early,
                        pyr_block *late)
{
  bool if_rule = false;
  pyr_block *best = late;
  const uint32_t current_depth = st->info(current).loop_depth;
  for (pyr_block *b = late; b; b = b->imm_dom) {
    if (st->info(b).loop_depth > current_depth)
      continue;
    // Constants go as deep into ifs as late allows, and on equal depth to the block higher up.
    // With if depths 2, 2, 1, 0 on the way up, the second block is chosen.
    if (st->info(b).if_depth >= st->info(best).if_depth && is_const_or_resource(instr)) {
      best = b;
      if_rule = true;
    } else if (b == current) {
      // Other instructions keep their current block if the walk reaches it and otherwise stay with
      // late. if_rule protects a choice already made for a constant.
      if (!if_rule)
        best = b;
      break;
    }
    if (b == early)
      break;
  }
  for (pyr_block *b = late; b; b = b->imm_dom) {
    // Strictly less, so of several blocks at one loop depth the latest is taken. Depths 2, 1, 1, 0
    // on the way up give the first block of depth 1, then the one of depth 0, if both moves are
    // allowed.
    if (st->info(b).loop_depth < st->info(best).loop_depth) {
      if (may_go_to_loop_block(st, instr, current, b)) {
        best = b;
      } else if (b == current) {
        if (!if_rule)
          best = b;
        break;
      }
    }
    if (b == early)
      break;
  }
  return best;
}

void gcm_schedule_late_instr(gcm_state *st, pyr_instr *instr)
{
  if (instr->pass_flags & gcm_late_done)
    return;
  instr->pass_flags |= gcm_late_done;
  pyr_def *def = pyr_instr_def(instr);
  if ((instr->pass_flags & (gcm_pinned | gcm_placed)) || !def)
    return;

  pyr_block *late = nullptr;
  auto add = [&](pyr_block *b) { late = late ? pyr_dominance_lca(late, b) : b; };
  pyr_foreach_use_including_if(use, def) {
    if (pyr_src_is_if(use)) {
      add(pyr_cf_node_as_block(pyr_cf_node_prev(&pyr_src_parent_if(use)->cf_node)));
      continue;
    }
    pyr_instr *user = pyr_src_parent_instr(use);
    // The user is settled first, so the block read below is its final one.
    gcm_schedule_late_instr(st, user);
    if (user->type == pyr_instr_type_phi) {
      // A phi reads its source at the end of the predecessor, not in its own block. If it takes
      // this def from two predecessors, both count and their common dominator results.
      pyr_foreach_phi_src(ps, pyr_instr_as_phi(user))
        if (ps->src.def == def)
          add(ps->pred);
    } else if (user->block) {
      // A user whose block is null is itself about to be dropped and does not count.
      add(user->block);
    }
  }
  pyr_block *current = instr->block;
  if (!late) {
    // No use is left, so the null block tells the reinsertion loop in gcm_impl() to drop the
    // instruction.
    instr->block = nullptr;
    return;
  }
  // Keeps the instruction from going below where it was; moving up remains possible.
  if ((instr->pass_flags & gcm_schedule_earlier) && late != current && pyr_block_dominates(current, late))
    late = current;
  pyr_block *best = choose_block(st, instr, current, st->early[instr->index], late);
  if (best != current)
    st->progress = true;
  instr->block = best;
}

bool unregister_src_cb(pyr_src *src, void *)
{
  pyr_src_unregister(src);
  return true;
}

// Unlinking left the sources registered. They must come off the use lists before the memory is
// freed, or those lists would point at a freed instruction.
void drop_instr(pyr_instr *instr)
{
  pyr_foreach_src(instr, unregister_src_cb, nullptr);
  pyr_instr_free(instr);
}

bool gcm_impl(pyr_function_impl *impl, bool value_number, bool texture_flag)
{
  const pyr_compiler_options *o = pyr_impl_shader(impl)->options;
  pyr_metadata_require(impl, pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca);
  pyr_metadata_require(impl, pyr_metadata_loop_analysis, uint32_t(o ? o->force_indirect_unrolling : 0),
                       int(o && o->indirect_unroll_sampler));

  gcm_state st;
  st.impl = impl;
  st.texture_flag = texture_flag;
  st.blocks.assign(impl->num_blocks, block_info{});
  // Runs before anything is unlinked, as the loop sizes are counted from the instruction lists.
  gcm_build_block_info(&st, &impl->body, 0, 0, ~0u, nullptr);

  // Pin and collect.
  unsigned index = 0;
  pyr_foreach_block(block, impl) {
    pyr_foreach_instr_safe(instr, block) {
      instr->index = index++;
      instr->pass_flags = pin_flags(instr);
      if (instr->pass_flags & gcm_placed)
        continue;
      // Unlinked with its sources still registered: the uses drive the
      // scheduling.
      pyr_node_remove(&instr->node);
      st.instrs.push_back(instr);
    }
  }
  st.early.assign(index, nullptr);

  // Value numbering.
  set *instr_set = _zuna_set_create(nullptr, hash_instr, cmp_func);
  std::vector<pyr_instr *> kept;
  kept.reserve(st.instrs.size());
  for (pyr_instr *instr : st.instrs) {
    // Pinned instructions neither merge nor serve as a match. On a match the uses move to the
    // equal instruction, and this one is dropped.
    if (!(instr->pass_flags & gcm_pinned) &&
        pyr_instr_set_add_or_rewrite(instr_set, instr, nullptr, nullptr, value_number ? nullptr : weak_gvn)) {
      drop_instr(instr);
      st.progress = true;
      continue;
    }
    kept.push_back(instr);
  }
  _zuna_set_destroy(instr_set, nullptr);
  st.instrs.swap(kept);

  // Early blocks must be complete before late scheduling starts, which takes them as the upper end
  // of its walk.
  for (pyr_instr *instr : st.instrs)
    gcm_schedule_early_instr(&st, instr);
  for (pyr_instr *instr : st.instrs)
    gcm_schedule_late_instr(&st, instr);

  // Reinsertion from the end keeps program order inside each block.
  for (auto it = st.instrs.rbegin(); it != st.instrs.rend(); ++it) {
    pyr_instr *instr = *it;
    instr->pass_flags |= gcm_placed;
    pyr_block *block = instr->block;
    if (!block) {
      pyr_def *def = pyr_instr_def(instr);
      // Dead users later in program order have already been dropped. Should a use remain, it is
      // pointed at an undef in the start block, so that nothing refers to the freed def.
      if (def && !pyr_def_is_unused(def)) {
        pyr_undef_instr *u = pyr_undef_instr_create(pyr_impl_shader(impl), def->num_components, def->bit_size);
        pyr_instr_insert(pyr_before_block(pyr_start_block(impl)), &u->instr);
        pyr_def_rewrite_uses(def, &u->def);
      }
      drop_instr(instr);
      st.progress = true;
      continue;
    }
    block_info &bi = st.info(block);
    if (bi.last_instr) {
      // Instructions 7, 5 and 2 of one block arrive in that order: 7 goes before the closing jump
      // or at the end, 5 before 7 and 2 before 5.
      pyr_node_insert_before(&bi.last_instr->node, &instr->node);
    } else if (pyr_block_ends_in_jump(block)) {
      pyr_node_insert_before(&pyr_block_last_instr(block)->node, &instr->node);
    } else {
      pyr_list_push_tail(&block->instr_list, &instr->node);
    }
    bi.last_instr = instr;
  }

  // The blocks themselves are untouched, so dominance holds; loop analysis is kept only if no
  // instruction moved, merged or was dropped.
  const uint32_t preserved = pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca |
                             (st.progress ? 0u : uint32_t(pyr_metadata_loop_analysis));
  pyr_progress(true, impl, preserved);
  return st.progress;
}

} // namespace

bool pyr_opt_gcm(pyr_shader *shader, bool value_number, bool texture_flag)
{
  bool progress = false;
  pyr_foreach_function_impl(impl, shader) {
    // Block info is built by walking nested ifs and loops, so functions without structured control
    // flow are left alone.
    if (impl->structured)
      progress |= gcm_impl(impl, value_number, texture_flag);
  }
  return progress;
}
