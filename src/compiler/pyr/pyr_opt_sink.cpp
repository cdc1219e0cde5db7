// Sinking: selected instructions move down to the nearest block that
// dominates all their uses, but never into a loop they were not in.
#include "compiler/pyr/pyr_instr_set.h"
#include "compiler/pyr/pyr_opt.h"

namespace {

// These are the loads that the convergent-only and divergent-only options filter in
// can_sink_instr; other intrinsics ignore both options.
bool is_memory_load_filtered_by_divergence(pyr_intrinsic_op op)
{
  return op == pyr_intrinsic_load_global || op == pyr_intrinsic_load_global_amd ||
         op == pyr_intrinsic_load_ssbo || op == pyr_intrinsic_load_ubo ||
         op == pyr_intrinsic_load_ubo_uniform_block_intel;
}

bool is_ballot_of_constant(const pyr_def *def)
{
  pyr_instr *instr = pyr_def_instr(def);
  if (instr->type != pyr_instr_type_intrinsic)
    return false;
  pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
  return intr->intrinsic == pyr_intrinsic_ballot && pyr_src_is_const(intr->src[0]);
}

bool is_const_or_preamble(const pyr_def *def)
{
  pyr_instr *instr = pyr_def_instr(def);
  return instr->type == pyr_instr_type_load_const ||
         (instr->type == pyr_instr_type_intrinsic &&
          pyr_instr_as_intrinsic(instr)->intrinsic == pyr_intrinsic_load_preamble);
}

bool can_sink_alu(pyr_alu_instr *alu, uint32_t options)
{
  const unsigned inputs = pyr_op_infos[alu->op].num_inputs;
  // This test comes before the option checks, so an alu that reads a ballot of a constant stays
  // where it is, comparisons included.
  for (unsigned i = 0; i < inputs; i++)
    if (is_ballot_of_constant(alu->src[i].src.def))
      return false;
  // Comparisons answer to their own option and skip the width test below.
  if (pyr_op_is_comparison(alu->op))
    return options & pyr_move_comparisons;
  if (!(options & pyr_move_alu))
    return false;
  if (alu->op == pyr_op_pack_64_2x32_split || inputs == 0)
    return true;
  // Sinking must not lengthen the live range of a wider value.
  int single = -1;
  // Looks for the one source that matters for live ranges. Constants and preamble loads are passed
  // over, and a repeated source such as in a + a counts once. Two different remaining sources
  // would both have to live longer, so the alu stays.
  for (unsigned i = 0; i < inputs; i++) {
    if (is_const_or_preamble(alu->src[i].src.def))
      continue;
    if (single < 0)
      single = int(i);
    else if (!pyr_alu_srcs_equal(alu, alu, unsigned(single), i))
      return false;
  }
  if (single < 0)
    return true;
  // Compares the bits produced with the bits read. Widening 16 bits to 32 may sink, since 32 >=
  // 16, so the narrower value is the one kept alive. Narrowing 64 bits to 32 stays, because
  // sinking it would keep 64 bits live for longer.
  const pyr_def *src = alu->src[single].src.def;
  return alu->def.num_components * alu->def.bit_size >=
         pyr_ssa_alu_instr_src_components(alu, unsigned(single)) * src->bit_size;
}

// An op that falls to the default yields 0, which matches no option bit, so it is not sunk.
uint32_t tex_option(pyr_texop op)
{
  switch (op) {
  case pyr_texop_tex:
  case pyr_texop_txb:
  case pyr_texop_txl:
  case pyr_texop_txd:
  case pyr_texop_tg4:
    return pyr_move_tex_sample;
  case pyr_texop_txf:
  case pyr_texop_txf_ms:
  case pyr_texop_txf_ms_fb:
  case pyr_texop_txf_ms_mcs_intel:
    return pyr_move_tex_load;
  case pyr_texop_samples_identical:
  case pyr_texop_fragment_fetch_amd:
  case pyr_texop_fragment_mask_fetch_amd:
    return pyr_move_tex_load_fragment_mask;
  case pyr_texop_lod:
    return pyr_move_tex_lod;
  case pyr_texop_txs:
  case pyr_texop_query_levels:
  case pyr_texop_texture_samples:
    return pyr_move_tex_query;
  default:
    return 0;
  }
}

// The option bit of an intrinsic, ~0 for those sunk whatever the options.
uint32_t intrinsic_option(pyr_intrinsic_op op, bool *leaves_loops)
{
  *leaves_loops = false;
  // Besides the option bit, each case decides leaves_loops. Where it is true, adjust_for_loops
  // lets the instruction end up below the loop that holds it; where it stays false, the
  // instruction is kept inside that loop.
  switch (op) {
  case pyr_intrinsic_load_back_face_agx:
  case pyr_intrinsic_load_constant_agx:
  case pyr_intrinsic_load_local_pixel_agx:
  case pyr_intrinsic_load_shader_output_tlo:
    *leaves_loops = true;
    return ~0u;
  case pyr_intrinsic_inverse_ballot:
  case pyr_intrinsic_is_subgroup_invocation_lt_amd:
  case pyr_intrinsic_load_urb_input_handle_indexed_intel:
  case pyr_intrinsic_load_urb_input_handle_intel:
  case pyr_intrinsic_load_urb_output_handle_intel:
    return pyr_move_copies;
  case pyr_intrinsic_image_load:
  case pyr_intrinsic_image_sparse_load:
  case pyr_intrinsic_image_deref_load:
  case pyr_intrinsic_image_deref_sparse_load:
  case pyr_intrinsic_bindless_image_load:
  case pyr_intrinsic_bindless_image_sparse_load:
  case pyr_intrinsic_image_heap_load:
  case pyr_intrinsic_image_heap_sparse_load:
    return pyr_move_load_image;
  case pyr_intrinsic_image_samples_identical:
  case pyr_intrinsic_image_deref_samples_identical:
  case pyr_intrinsic_bindless_image_samples_identical:
  case pyr_intrinsic_image_heap_samples_identical:
  case pyr_intrinsic_image_fragment_mask_load_amd:
  case pyr_intrinsic_image_deref_fragment_mask_load_amd:
  case pyr_intrinsic_bindless_image_fragment_mask_load_amd:
  case pyr_intrinsic_image_heap_fragment_mask_load_amd:
    return pyr_move_load_image_fragment_mask;
  case pyr_intrinsic_image_size:
  case pyr_intrinsic_image_samples:
  case pyr_intrinsic_image_levels:
  case pyr_intrinsic_image_deref_size:
  case pyr_intrinsic_image_deref_samples:
  case pyr_intrinsic_image_deref_levels:
  case pyr_intrinsic_bindless_image_size:
  case pyr_intrinsic_bindless_image_samples:
  case pyr_intrinsic_bindless_image_levels:
  case pyr_intrinsic_image_heap_size:
  case pyr_intrinsic_image_heap_samples:
  case pyr_intrinsic_image_heap_levels:
  case pyr_intrinsic_lea_tex_tlo:
    return pyr_move_query_image;
  case pyr_intrinsic_load_input:
  case pyr_intrinsic_load_input_vertex:
  case pyr_intrinsic_load_interpolated_input:
  case pyr_intrinsic_load_per_primitive_input:
  case pyr_intrinsic_load_per_vertex_input:
  case pyr_intrinsic_load_attr_tlo:
  case pyr_intrinsic_load_urb_lsc_intel:
  case pyr_intrinsic_load_urb_vec4_intel:
  case pyr_intrinsic_load_var_buf_flat_tlo:
  case pyr_intrinsic_load_var_buf_tlo:
  case pyr_intrinsic_load_var_flat_tlo:
  case pyr_intrinsic_load_var_tlo:
    *leaves_loops = true;
    return pyr_move_load_input;
  case pyr_intrinsic_load_global:
  case pyr_intrinsic_load_global_amd:
    return pyr_move_load_global;
  // These answer to the UBO option although they are global loads, so pyr_move_load_global has no
  // effect on them.
  case pyr_intrinsic_load_global_constant_bounded:
  case pyr_intrinsic_load_global_constant_offset:
    *leaves_loops = true;
    return pyr_move_load_ubo;
  case pyr_intrinsic_load_ubo:
  case pyr_intrinsic_load_ubo_vec4:
  case pyr_intrinsic_load_ubo_uniform_block_intel:
  case pyr_intrinsic_ldc_nv:
  case pyr_intrinsic_ldcx_nv:
  case pyr_intrinsic_load_global_constant_uniform_block_intel:
    return pyr_move_load_ubo;
  // Grouped with the SSBO loads for the option bit, but unlike them it may leave its loop.
  case pyr_intrinsic_load_global_bounded:
    *leaves_loops = true;
    return pyr_move_load_ssbo;
  case pyr_intrinsic_load_ssbo:
  case pyr_intrinsic_load_ssbo_intel:
  case pyr_intrinsic_load_ssbo_uniform_block_intel:
    return pyr_move_load_ssbo;
  case pyr_intrinsic_load_kernel_input:
  case pyr_intrinsic_load_uniform:
    *leaves_loops = true;
    return pyr_move_load_uniform;
  case pyr_intrinsic_load_buffer_amd:
    return pyr_move_load_buffer_amd;
  case pyr_intrinsic_load_frag_coord:
  case pyr_intrinsic_load_frag_coord_w:
  case pyr_intrinsic_load_frag_coord_w_rcp:
  case pyr_intrinsic_load_frag_coord_xy:
  case pyr_intrinsic_load_frag_coord_z:
  case pyr_intrinsic_load_pixel_coord:
  case pyr_intrinsic_load_var_special_tlo:
    *leaves_loops = true;
    return pyr_move_load_frag_coord;
  default:
    return 0;
  }
}

// Answers whether the options allow the move and, through leaves_loops, how far it may go.
// Constants, undefined values and alus keep the initial true; textures and intrinsics override it.
bool can_sink_instr(pyr_instr *instr, uint32_t options, bool *leaves_loops)
{
  *leaves_loops = true;
  switch (instr->type) {
  case pyr_instr_type_load_const:
  case pyr_instr_type_undef:
    return options & pyr_move_const_undef;
  case pyr_instr_type_alu: {
    pyr_alu_instr *alu = pyr_instr_as_alu(instr);
    // Copies, vectors and b2i32 depend on the copies option alone and bypass can_sink_alu, so
    // neither the ballot test nor the width test applies to them.
    if (alu->op == pyr_op_mov || pyr_op_is_vec(alu->op) || alu->op == pyr_op_b2i32) {
      if (pyr_op_is_vec(alu->op) && alu->def.bit_size < 32 && (options & pyr_dont_move_byte_word_vecs))
        return false;
      return options & pyr_move_copies;
    }
    return can_sink_alu(alu, options);
  }
  case pyr_instr_type_tex:
    *leaves_loops = false;
    return options & tex_option(pyr_instr_as_tex(instr)->op);
  case pyr_instr_type_intrinsic: {
    pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
    // An intrinsic that may not be reordered could give another result after passing a write or a
    // barrier, so no option can override this.
    if (!pyr_intrinsic_can_reorder(intr))
      return false;
    // Reads def.divergent, which is meaningful only because sink_impl requires divergence analysis
    // when either option is set. With both options set, these loads do not sink at all.
    if (is_memory_load_filtered_by_divergence(intr->intrinsic)) {
      if ((options & pyr_move_only_convergent) && intr->def.divergent)
        return false;
      if ((options & pyr_move_only_divergent) && !intr->def.divergent)
        return false;
    }
    const uint32_t bit = intrinsic_option(intr->intrinsic, leaves_loops);
    // A bit of 0 means the op is not sinkable, while ~0 is tested by itself so that it passes even
    // when options is 0.
    return bit == ~0u || (options & bit);
  }
  default:
    return false;
  }
}

// Whether a block lies inside the loop, by the indices of the blocks around it.
bool loop_contains_block(pyr_loop *loop, pyr_block *block)
{
  // Needs current block indices, and relies on a loop having a block directly before and after it
  // in the control flow tree. With those at indices 3 and 9, blocks 4 to 8 are inside.
  pyr_block *before = pyr_cf_node_as_block(pyr_cf_node_prev(&loop->cf_node));
  pyr_block *after = pyr_cf_node_as_block(pyr_cf_node_next(&loop->cf_node));
  return block->index > before->index && block->index < after->index;
}

pyr_loop *innermost_loop_with_back_edge(pyr_block *block)
{
  // A loop without a back edge runs its body at most once, so it is passed over and the search
  // goes on outwards.
  for (pyr_cf_node *n = block->cf_node.parent; n; n = n->parent)
    if (n->type == pyr_cf_node_loop && pyr_loop_has_back_edge(pyr_cf_node_as_loop(n)))
      return pyr_cf_node_as_loop(n);
  return nullptr;
}

// Walks the target up towards the definition until it lies neither outside
// the definition's loop nor inside a loop the definition is not in.
pyr_block *adjust_for_loops(pyr_block *target, pyr_block *def_block, bool leaves_loops)
{
  pyr_loop *def_loop = leaves_loops ? nullptr : innermost_loop_with_back_edge(def_block);
  // The walk climbs the dominator tree from the uses and ends with the definition's own block, so
  // the result is still dominated by the definition. The null test covers the entry block, which
  // has no immediate dominator.
  for (pyr_block *x = target; x && x != def_block->imm_dom; x = x->imm_dom) {
    // While the target lies outside the definition's loop, it is pulled up to the block being
    // visited.
    if (def_loop && !loop_contains_block(def_loop, target)) {
      target = x;
      continue;
    }
    // Stops work from being repeated in a loop. With the definition in block 1, a loop of blocks 3
    // to 5 and a use in block 4, the walk reaches block 2, sees that the loop after it contains
    // the target, and moves the target to block 2. Climbing further handles enclosing loops in the
    // same way.
    pyr_loop *following = pyr_block_get_following_loop(x);
    if (following && pyr_loop_has_back_edge(following) && loop_contains_block(following, target))
      target = x;
  }
  return target;
}

bool sink_impl(pyr_function_impl *impl, uint32_t options)
{
  uint32_t required = pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca;
  // Divergence is requested only when a filter will read it.
  if (options & (pyr_move_only_convergent | pyr_move_only_divergent))
    required |= pyr_metadata_divergence;
  pyr_metadata_require(impl, required);

  bool progress = false;
  // Going backwards moves readers before their sources, so a whole chain can sink in one pass.
  // Moved instructions land in blocks already walked.
  for (pyr_block *block = pyr_impl_last_block(impl); block; block = pyr_block_cf_tree_prev(block)) {
    for (pyr_instr *instr = pyr_block_last_instr(block), *prev; instr; instr = prev) {
      prev = pyr_instr_prev(instr);
      bool leaves_loops;
      if (!can_sink_instr(instr, options, &leaves_loops))
        continue;
      pyr_def *def = pyr_instr_def(instr);
      if (!def || pyr_def_is_unused(def))
        continue;
      pyr_block *lca = nullptr;
      // Folds the blocks of all uses into their nearest common dominator, the lowest place from
      // which the value still reaches each of them.
      pyr_foreach_use_including_if(use, def) lca = pyr_dominance_lca(lca, pyr_src_get_block(use));
      if (!lca)
        continue;
      pyr_block *target = adjust_for_loops(lca, block, leaves_loops);
      // There is no reordering within a block; a value whose best place is its own block is left
      // alone and does not count as progress.
      if (target == block)
        continue;
      // The top of the target block lies above every ordinary use there. As sources are moved
      // after their readers, they are inserted above them and the order stays valid.
      pyr_instr_move(pyr_after_phis(target), instr);
      progress = true;
    }
  }
  // Always reported as progress so that the analyses sinking does not keep
  // (divergence among them) are dropped.
  pyr_progress(true, impl, pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca);
  // The caller still learns only whether something moved, not the forced report above.
  return progress;
}

} // namespace

bool pyr_opt_sink(pyr_shader *shader, uint32_t move_options)
{
  bool progress = false;
  pyr_foreach_function_impl(impl, shader) progress |= sink_impl(impl, move_options);
  return progress;
}
