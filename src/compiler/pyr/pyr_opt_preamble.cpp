// Preamble extraction: values that are the same for every invocation of a
// draw or dispatch are computed once in a preamble function, stored with
// store_preamble and read back in the entry point with load_preamble.
#include <algorithm>
#include <vector>

#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_opt.h"
#include "util/hash_table.h"
#include "util/set.h"

namespace {

struct def_state {
  bool can_move, candidate, must_stay, replace;
  bool reconstructed;
  bool dies; // removed from the entry point once the stored values are read back
  uint32_t num_uses;
  uint32_t size, align, cls, offset;
  float value, benefit;
};

// Beyond every index the copies are looked up by: a moved value is its own copy.
constexpr uint32_t moved_index = 0xfffffffeu;

struct moved_def {
  pyr_def *def;
  uint32_t index; // its number in the preamble
};

struct preamble_ctx {
  const pyr_opt_preamble_options *options;
  pyr_function_impl *impl;
  std::vector<def_state> states;
  std::vector<pyr_instr *> movable; // in program order
  std::vector<pyr_instr *> rebuilt; // the reconstructed instructions, last first
  std::vector<pyr_def *> loads; // the entry point's read-back of each stored value, by index
  set *rebuilt_ifs;
  hash_table *remap; // all but values
  std::vector<pyr_def *> copies; // the preamble's copy of each value, by index
  std::vector<moved_def> moved;
  pyr_builder b;

  def_state &of(const pyr_def *def) { return states[def->index]; }
};

pyr_function_impl *last_entrypoint(pyr_shader *shader)
{
  pyr_function_impl *entry = nullptr;
  pyr_foreach_function(f, shader)
    if (f->is_entrypoint && f->impl)
      entry = f->impl;
  return entry;
}

bool can_move_srcs(preamble_ctx *ctx, pyr_instr *instr)
{
  return pyr_visit_srcs(instr, [ctx](pyr_src *src) { return ctx->of(src->def).can_move; });
}

bool can_move_intrinsic(preamble_ctx *ctx, pyr_intrinsic_instr *intr)
{
  const pyr_opt_preamble_options *o = ctx->options;
  switch (intr->intrinsic) {
  case pyr_intrinsic_ballot_bit_count_reduce:
  case pyr_intrinsic_ballot_bitfield_extract:
  case pyr_intrinsic_ballot_find_lsb:
  case pyr_intrinsic_ballot_find_msb:
  case pyr_intrinsic_bindless_image_agx:
  case pyr_intrinsic_bindless_image_levels:
  case pyr_intrinsic_bindless_image_samples:
  case pyr_intrinsic_bindless_image_size:
  case pyr_intrinsic_bindless_resource_qsc:
  case pyr_intrinsic_bindless_sampler_agx:
  case pyr_intrinsic_get_ssbo_size:
  case pyr_intrinsic_get_ubo_size:
  case pyr_intrinsic_image_deref_levels:
  case pyr_intrinsic_image_deref_samples:
  case pyr_intrinsic_image_deref_size:
  case pyr_intrinsic_image_heap_levels:
  case pyr_intrinsic_image_heap_samples:
  case pyr_intrinsic_image_heap_size:
  case pyr_intrinsic_image_levels:
  case pyr_intrinsic_image_samples:
  case pyr_intrinsic_image_size:
  case pyr_intrinsic_load_buffer_amd:
  case pyr_intrinsic_load_const_qsc:
  case pyr_intrinsic_load_constant:
  case pyr_intrinsic_load_constant_agx:
  case pyr_intrinsic_load_deref:
  case pyr_intrinsic_load_global_constant:
  case pyr_intrinsic_load_kernel_input:
  case pyr_intrinsic_load_preamble:
  case pyr_intrinsic_load_sample_pos_from_id:
  case pyr_intrinsic_load_ssbo_address:
  case pyr_intrinsic_load_ubo:
  case pyr_intrinsic_load_ubo_vec4:
  case pyr_intrinsic_load_uniform:
  case pyr_intrinsic_load_vulkan_descriptor:
  case pyr_intrinsic_masked_swizzle_amd:
  case pyr_intrinsic_quad_swizzle_amd:
  case pyr_intrinsic_vulkan_resource_index:
  case pyr_intrinsic_vulkan_resource_reindex:
    return can_move_srcs(ctx, &intr->instr);

  case pyr_intrinsic_bindless_image_load:
  case pyr_intrinsic_image_heap_load:
  case pyr_intrinsic_image_load:
  case pyr_intrinsic_image_samples_identical:
  case pyr_intrinsic_load_agx:
  case pyr_intrinsic_load_global_bounded:
  case pyr_intrinsic_load_global_offset:
  case pyr_intrinsic_load_ssbo:
  case pyr_intrinsic_load_ssbo_intel:
  case pyr_intrinsic_load_ssbo_qsc:
    return (pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS) & ACCESS_CAN_REORDER) &&
           can_move_srcs(ctx, &intr->instr);

  case pyr_intrinsic_load_aa_line_width:
  case pyr_intrinsic_load_blend_const_color_a_float:
  case pyr_intrinsic_load_blend_const_color_aaaa8888_unorm:
  case pyr_intrinsic_load_blend_const_color_b_float:
  case pyr_intrinsic_load_blend_const_color_g_float:
  case pyr_intrinsic_load_blend_const_color_r_float:
  case pyr_intrinsic_load_blend_const_color_rgba:
  case pyr_intrinsic_load_blend_const_color_rgba8888_unorm:
  case pyr_intrinsic_load_clamp_vertex_color_amd:
  case pyr_intrinsic_load_cull_any_enabled_amd:
  case pyr_intrinsic_load_cull_back_face_enabled_amd:
  case pyr_intrinsic_load_cull_ccw_amd:
  case pyr_intrinsic_load_cull_front_face_enabled_amd:
  case pyr_intrinsic_load_cull_small_lines_enabled_amd:
  case pyr_intrinsic_load_cull_small_triangle_precision_amd:
  case pyr_intrinsic_load_cull_small_triangles_enabled_amd:
  case pyr_intrinsic_load_fb_layers_v3d:
  case pyr_intrinsic_load_fep_w_v3d:
  case pyr_intrinsic_load_is_indexed_draw:
  case pyr_intrinsic_load_line_width:
  case pyr_intrinsic_load_num_workgroups:
  case pyr_intrinsic_load_pipeline_stat_query_enabled_amd:
  case pyr_intrinsic_load_prim_gen_query_enabled_amd:
  case pyr_intrinsic_load_prim_xfb_query_enabled_amd:
  case pyr_intrinsic_load_push_constant:
  case pyr_intrinsic_load_push_data_intel:
  case pyr_intrinsic_load_ray_launch_size:
  case pyr_intrinsic_load_sample_positions_tlo:
  case pyr_intrinsic_load_tcs_num_patches_amd:
  case pyr_intrinsic_load_user_clip_plane:
  case pyr_intrinsic_load_vbo_base_agx:
  case pyr_intrinsic_load_viewport_offset:
  case pyr_intrinsic_load_viewport_scale:
  case pyr_intrinsic_load_viewport_x_offset:
  case pyr_intrinsic_load_viewport_x_scale:
  case pyr_intrinsic_load_viewport_y_offset:
  case pyr_intrinsic_load_viewport_y_scale:
  case pyr_intrinsic_load_viewport_z_offset:
  case pyr_intrinsic_load_viewport_z_scale:
  case pyr_intrinsic_load_work_dim:
    return true;

  case pyr_intrinsic_load_base_instance:
  case pyr_intrinsic_load_base_vertex:
  case pyr_intrinsic_load_draw_id:
  case pyr_intrinsic_load_first_vertex:
    return o->draw_params_uniform;
  case pyr_intrinsic_load_num_subgroups:
  case pyr_intrinsic_load_subgroup_size:
    return o->subgroup_params_uniform;
  case pyr_intrinsic_load_workgroup_size:
    return o->workgroup_size_uniform;
  default:
    return false;
  }
}

bool can_move_instr(preamble_ctx *ctx, pyr_instr *instr)
{
  switch (instr->type) {
  case pyr_instr_type_load_const:
  case pyr_instr_type_undef:
    return true;
  case pyr_instr_type_alu:
    return can_move_srcs(ctx, instr);
  case pyr_instr_type_deref: {
    pyr_deref_instr *deref = pyr_instr_as_deref(instr);
    if (deref->deref_type == pyr_deref_type_var)
      return deref->modes == pyr_var_uniform || deref->modes == pyr_var_mem_ubo;
    return can_move_srcs(ctx, instr);
  }
  case pyr_instr_type_tex: {
    pyr_tex_instr *tex = pyr_instr_as_tex(instr);
    if (pyr_tex_instr_has_implicit_derivative(tex) && tex->op != pyr_texop_tex)
      return false;
    return can_move_srcs(ctx, instr);
  }
  case pyr_instr_type_phi: {
    pyr_cf_node *prev = pyr_cf_node_prev(&instr->block->cf_node);
    if (!prev || prev->type != pyr_cf_node_if)
      return false;
    if (!ctx->of(pyr_cf_node_as_if(prev)->condition.def).can_move)
      return false;
    pyr_foreach_phi_src(src, pyr_instr_as_phi(instr))
      if (!ctx->of(src->src.def).can_move)
        return false;
    return true;
  }
  case pyr_instr_type_intrinsic:
    return can_move_intrinsic(ctx, pyr_instr_as_intrinsic(instr));
  default:
    return false;
  }
}

// D counts the enclosing constructs an invocation may not run uniformly
// through; inside them only what may be speculated is considered.
bool calculate_can_move_for_cf_list(preamble_ctx *ctx, pyr_list *list, unsigned depth);

bool calculate_can_move_for_block(preamble_ctx *ctx, pyr_block *block, unsigned depth)
{
  bool all = true;
  pyr_foreach_instr(instr, block) {
    pyr_def *def = pyr_instr_def(instr);
    if (!def) {
      all &= instr->type == pyr_instr_type_jump;
      continue;
    }
    bool move = false;
    if (depth == 0 || instr->type == pyr_instr_type_phi || pyr_instr_can_speculate(instr))
      move = can_move_instr(ctx, instr);
    ctx->of(def).can_move = move;
    if (move)
      ctx->movable.push_back(instr);
    all &= move;
  }
  return all;
}

bool calculate_can_move_for_cf_list(preamble_ctx *ctx, pyr_list *list, unsigned depth)
{
  bool all = true;
  pyr_list_foreach(pyr_cf_node, node, list) {
    switch (node->type) {
    case pyr_cf_node_block:
      all &= calculate_can_move_for_block(ctx, pyr_cf_node_as_block(node), depth);
      break;
    case pyr_cf_node_if: {
      struct pyr_if *nif = pyr_cf_node_as_if(node);
      const bool cond = ctx->of(nif->condition.def).can_move;
      const unsigned inner = depth + (cond ? 0 : 1);
      const bool then_all = calculate_can_move_for_cf_list(ctx, &nif->then_list, inner);
      const bool else_all = calculate_can_move_for_cf_list(ctx, &nif->else_list, inner);
      all &= cond && then_all && else_all;
      break;
    }
    case pyr_cf_node_loop: {
      pyr_loop *loop = pyr_cf_node_as_loop(node);
      calculate_can_move_for_cf_list(ctx, &loop->body, depth + 1);
      calculate_can_move_for_cf_list(ctx, &loop->continue_list, depth + 1);
      all = false;
      break;
    }
    default:
      break;
    }
  }
  return all;
}

bool use_stays(preamble_ctx *ctx, pyr_src *use)
{
  if (pyr_src_is_if(use))
    return true;
  pyr_def *user = pyr_instr_def(pyr_src_parent_instr(use));
  return !user || !ctx->of(user).can_move || ctx->of(user).must_stay;
}

struct benefit_walk {
  preamble_ctx *ctx;
  float sum;
};

bool add_src_value_cb(pyr_src *src, void *data)
{
  auto *w = static_cast<benefit_walk *>(data);
  const def_state &s = w->ctx->of(src->def);
  if (!s.candidate && !s.must_stay)
    w->sum += s.value;
  return true;
}

float sources_value(preamble_ctx *ctx, pyr_instr *instr)
{
  benefit_walk w = {ctx, 0.0f};
  if (instr->type == pyr_instr_type_phi) {
    pyr_foreach_phi_src(src, pyr_instr_as_phi(instr))
      add_src_value_cb(&src->src, &w);
  } else {
    pyr_visit_srcs(instr, [&w](pyr_src *src) { return add_src_value_cb(src, &w); });
  }
  return w.sum;
}

bool mark_src_reconstructed_cb(pyr_src *src, void *data)
{
  static_cast<preamble_ctx *>(data)->of(src->def).reconstructed = true;
  return true;
}

void analyze_reconstructed(preamble_ctx *ctx)
{
  ctx->rebuilt.clear();
  pyr_foreach_block_reverse(block, ctx->impl) {
    if (struct pyr_if *nif = pyr_block_get_following_if(block); nif && _zuna_set_search(ctx->rebuilt_ifs, nif))
      ctx->of(nif->condition.def).reconstructed = true;
    pyr_foreach_instr_reverse(instr, block) {
      pyr_def *def = pyr_instr_def(instr);
      if (!def)
        continue;
      def_state &s = ctx->of(def);
      if (s.replace)
        s.reconstructed = true;
      if (!s.reconstructed)
        continue;
      ctx->rebuilt.push_back(instr);
      if (instr->type == pyr_instr_type_phi) {
        pyr_foreach_phi_src(src, pyr_instr_as_phi(instr))
          ctx->of(src->src.def).reconstructed = true;
        pyr_cf_node *prev = pyr_cf_node_prev(&block->cf_node);
        _zuna_set_add(ctx->rebuilt_ifs, pyr_cf_node_as_if(prev));
      } else {
        pyr_visit_srcs(instr, [ctx](pyr_src *src) { return mark_src_reconstructed_cb(src, ctx); });
      }
    }
  }
}

// Whether the list holds a reconstructed instruction that may not run where
// it did not run before; loops are not looked into (all that moves out of
// them can be speculated).
bool list_needs_condition(preamble_ctx *ctx, pyr_list *list)
{
  pyr_list_foreach(pyr_cf_node, node, list) {
    if (node->type == pyr_cf_node_block) {
      pyr_foreach_instr(instr, pyr_cf_node_as_block(node)) {
        pyr_def *def = pyr_instr_def(instr);
        if (def && instr->type != pyr_instr_type_phi && ctx->of(def).reconstructed &&
            !pyr_instr_can_speculate(instr))
          return true;
      }
    } else if (node->type == pyr_cf_node_if) {
      struct pyr_if *nif = pyr_cf_node_as_if(node);
      if (list_needs_condition(ctx, &nif->then_list) || list_needs_condition(ctx, &nif->else_list))
        return true;
    }
  }
  return false;
}

bool analyze_speculation_for_cf_list(preamble_ctx *ctx, pyr_list *list)
{
  bool added = false;
  pyr_list_foreach(pyr_cf_node, node, list) {
    if (node->type != pyr_cf_node_if)
      continue;
    struct pyr_if *nif = pyr_cf_node_as_if(node);
    if (ctx->of(nif->condition.def).can_move && !_zuna_set_search(ctx->rebuilt_ifs, nif) &&
        (list_needs_condition(ctx, &nif->then_list) || list_needs_condition(ctx, &nif->else_list))) {
      _zuna_set_add(ctx->rebuilt_ifs, nif);
      added = true;
    }
    added |= analyze_speculation_for_cf_list(ctx, &nif->then_list);
    added |= analyze_speculation_for_cf_list(ctx, &nif->else_list);
  }
  return added;
}

// The kinds that leave with their last use.
bool dead_value_kind(pyr_instr *instr)
{
  if (instr->type != pyr_instr_type_intrinsic)
    return instr->type != pyr_instr_type_call && instr->type != pyr_instr_type_jump &&
           instr->type != pyr_instr_type_cmat_call;
  return pyr_intrinsic_infos[pyr_instr_as_intrinsic(instr)->intrinsic].flags & PYR_INTRINSIC_CAN_ELIMINATE;
}

bool only_dying_uses(preamble_ctx *ctx, pyr_def *def)
{
  pyr_foreach_use_including_if(use, def) {
    if (pyr_src_is_if(use))
      return false;
    pyr_def *user = pyr_instr_def(pyr_src_parent_instr(use));
    if (!user || user->index >= ctx->states.size() || !ctx->of(user).dies)
      return false;
  }
  return true;
}

// What dies once every stored value is read back: the stored values and
// what only dying instructions use. Users follow their sources, so the last
// first order sees every user first.
void analyze_dying(preamble_ctx *ctx)
{
  for (pyr_instr *instr : ctx->rebuilt) {
    pyr_def *def = pyr_instr_def(instr);
    def_state &s = ctx->of(def);
    s.dies = s.replace || (dead_value_kind(instr) && only_dying_uses(ctx, def));
  }
}

// A dying instruction moves instead of being copied when nothing tells the
// two apart: its fields are all a copy would take and its debug
// information is what a copy would be allocated with.
bool moves_as_copy(preamble_ctx *ctx, pyr_instr *instr)
{
  switch (instr->type) {
  case pyr_instr_type_alu:
  case pyr_instr_type_intrinsic:
  case pyr_instr_type_load_const:
  case pyr_instr_type_undef:
    return instr->has_debug_info == ctx->b.shader->has_debug_info;
  default:
    return false;
  }
}

pyr_def *mapped(preamble_ctx *ctx, pyr_def *def)
{
  if (def->index == moved_index)
    return def;
  pyr_def *copy = ctx->copies[def->index];
  return copy ? copy : def;
}

// pyr_builder_instr_move for what moves here (never a jump) in a shader
// without debug information, which it would not inherit, the mapping in
// line rather than a call per source.
void move_in_line(preamble_ctx *ctx, pyr_instr *instr)
{
  pyr_instr_move_linked(ctx->b.cursor, instr, [ctx](pyr_def *def) { return def ? mapped(ctx, def) : def; });
  ctx->b.cursor = pyr_after_instr(instr);
}

// Moves the instruction to the builder's cursor as a copy would arrive:
// renumbered, its sources re-registered in program order, pass state cleared.
// Its number is taken now, in the order a copy would take it, but it holds
// moved_index until emission ends: by then a preamble number could be an
// entry point value's index and find that value's copy.
void move_to_preamble(preamble_ctx *ctx, pyr_instr *instr)
{
  instr->pass_flags = 0;
  instr->index = 0;
  pyr_def *def = pyr_instr_def(instr);
  pyr_function_impl *preamble = ctx->b.impl;
  ctx->moved.push_back({def, preamble->ssa_alloc++});
  preamble->valid_metadata &= ~pyr_metadata_live_defs;
  def->index = moved_index;
  def->divergent = true;
  def->loop_invariant = false;
  // A source is never the instruction's own value: its number does not
  // matter to the mapping.
  if (ctx->b.shader->has_debug_info) {
    pyr_builder_instr_move(
        &ctx->b, instr, [](pyr_def *d, void *c) { return mapped(static_cast<preamble_ctx *>(c), d); }, ctx);
    return;
  }
  move_in_line(ctx, instr);
}

void emit_instr(preamble_ctx *ctx, pyr_instr *instr)
{
  pyr_builder *b = &ctx->b;
  pyr_def *def = pyr_instr_def(instr);
  const uint32_t index = def->index;
  // Users in the entry point read the stored value back from here on; those
  // in the preamble find its copy through the read-back.
  pyr_def *load = ctx->loads[index];
  if (load)
    pyr_def_rewrite_uses(def, load);
  pyr_def *copy;
  if (instr->type == pyr_instr_type_phi) {
    struct pyr_if *nif = pyr_cf_node_as_if(pyr_cf_node_prev(&instr->block->cf_node));
    pyr_block *then_pred = pyr_if_last_then_block(nif);
    pyr_def *then_def = nullptr, *else_def = nullptr;
    pyr_foreach_phi_src(src, pyr_instr_as_phi(instr)) {
      if (src->pred == then_pred)
        then_def = mapped(ctx, src->src.def);
      else
        else_def = mapped(ctx, src->src.def);
    }
    copy = pyr_if_phi(b, then_def, else_def);
    ctx->copies[def->index] = copy;
  } else if (ctx->states[index].dies && moves_as_copy(ctx, instr)) {
    move_to_preamble(ctx, instr);
    copy = def;
    ctx->copies[index] = copy;
  } else {
    pyr_instr *clone = pyr_instr_clone_deep_indexed(b->shader, instr, ctx->remap, ctx->copies.data(),
                                                    uint32_t(ctx->copies.size()));
    pyr_tex_instr *tex = clone->type == pyr_instr_type_tex ? pyr_instr_as_tex(clone) : nullptr;
    if (tex && tex->op == pyr_texop_tex) {
      // One invocation runs the preamble: no neighbours for derivatives.
      // The sources are added once the copy is in place: an added source
      // is registered, and insertion would register it again.
      pyr_def *zero = pyr_imm_zero(b, tex->coord_components - (tex->is_array ? 1 : 0), 32);
      tex->op = pyr_texop_txd;
      pyr_builder_instr_insert(b, clone);
      pyr_tex_instr_add_src(tex, pyr_tex_src_ddx, zero);
      pyr_tex_instr_add_src(tex, pyr_tex_src_ddy, zero);
    } else {
      pyr_builder_instr_insert(b, clone);
    }
    copy = pyr_instr_def(clone);
  }
  if (load)
    ctx->copies[load->index] = copy;
  const def_state &s = ctx->states[index];
  if (s.replace)
    _pyr_build_store_preamble(b, copy, {.base = int32_t(s.offset), .preamble_class = s.cls});
}

void replace_for_block(preamble_ctx *ctx, pyr_block *block)
{
  pyr_foreach_instr_safe(instr, block) {
    pyr_def *def = pyr_instr_def(instr);
    // The read-backs were placed beforehand and are past the indexed values.
    if (def && def->index < ctx->states.size() && ctx->of(def).reconstructed)
      emit_instr(ctx, instr);
  }
}

void replace_for_cf_list(preamble_ctx *ctx, pyr_list *list)
{
  pyr_list_foreach(pyr_cf_node, node, list) {
    switch (node->type) {
    case pyr_cf_node_block:
      replace_for_block(ctx, pyr_cf_node_as_block(node));
      break;
    case pyr_cf_node_if: {
      struct pyr_if *nif = pyr_cf_node_as_if(node);
      if (_zuna_set_search(ctx->rebuilt_ifs, nif)) {
        struct pyr_if *copy = pyr_push_if(&ctx->b, mapped(ctx, nif->condition.def));
        replace_for_cf_list(ctx, &nif->then_list);
        pyr_push_else(&ctx->b, copy);
        replace_for_cf_list(ctx, &nif->else_list);
        pyr_pop_if(&ctx->b, copy);
      } else {
        replace_for_cf_list(ctx, &nif->then_list);
        replace_for_cf_list(ctx, &nif->else_list);
      }
      break;
    }
    case pyr_cf_node_loop: {
      pyr_loop *loop = pyr_cf_node_as_loop(node);
      replace_for_cf_list(ctx, &loop->body);
      replace_for_cf_list(ctx, &loop->continue_list);
      break;
    }
    default:
      break;
    }
  }
}

} // namespace

pyr_function_impl *pyr_shader_get_preamble(pyr_shader *shader)
{
  pyr_function_impl *entry = last_entrypoint(shader);
  if (!entry)
    return nullptr;
  if (entry->preamble)
    return entry->preamble->impl ? entry->preamble->impl : pyr_function_impl_create(entry->preamble);
  pyr_function *func = pyr_function_create(shader, "@preamble");
  func->is_preamble = true;
  pyr_function_impl *impl = pyr_function_impl_create(func);
  entry->preamble = func;
  return impl;
}

bool pyr_opt_preamble(pyr_shader *shader, const pyr_opt_preamble_options *options, uint32_t size[3])
{
  pyr_function_impl *impl = last_entrypoint(shader);
  if (!impl)
    return false;
  pyr_index_ssa_defs(impl);

  preamble_ctx ctx;
  ctx.options = options;
  ctx.impl = impl;
  ctx.states.assign(impl->ssa_alloc, def_state{});
  // The lists of instructions hold at most one entry per value: room up
  // front instead of growing push by push.
  ctx.movable.reserve(impl->ssa_alloc);

  // Movability.
  calculate_can_move_for_cf_list(&ctx, &impl->body, 0);

  // Candidates: values whose users stay in the entry point.
  bool any_candidate = false;
  for (auto it = ctx.movable.rbegin(); it != ctx.movable.rend(); ++it) {
    pyr_instr *instr = *it;
    pyr_def *def = pyr_instr_def(instr);
    def_state &s = ctx.of(def);
    const bool is_const = instr->type == pyr_instr_type_load_const || instr->type == pyr_instr_type_undef;
    s.value = is_const ? 0.0f : options->cost_of_instr(instr, options->callback_data);
    const bool avoid = instr->type == pyr_instr_type_deref ||
                       (options->must_avoid_instr && options->must_avoid_instr(instr, options->callback_data));
    pyr_foreach_use_including_if(use, def) {
      if (!use_stays(&ctx, use))
        s.num_uses++;
      else if (avoid)
        s.must_stay = true;
      else
        s.candidate = true;
    }
    any_candidate |= s.candidate;
  }
  if (!any_candidate)
    return false;

  // Benefit: what the entry point saves, each source shared among its users.
  std::vector<pyr_def *> candidates;
  uint32_t total = 0;
  bool other_classes = false;
  for (pyr_instr *instr : ctx.movable) {
    pyr_def *def = pyr_instr_def(instr);
    if (ctx.of(def).must_stay)
      continue;
    def_state &s = ctx.of(def);
    s.value += sources_value(&ctx, instr);
    if (!s.candidate) {
      s.value = s.num_uses ? s.value / float(s.num_uses) : 0.0f;
      continue;
    }
    s.benefit = s.value - options->cost_of_rewrite(def, options->callback_data);
    if (!(s.benefit > 0.0f))
      continue;
    options->size_of_value(def, &s.size, &s.align, &s.cls);
    s.align = std::max(s.align, 1u);
    if (s.cls > 2)
      continue;
    total = (total + s.align - 1) / s.align * s.align + s.size;
    other_classes |= s.cls != 0;
    candidates.push_back(def);
  }

  // Allocation, in program order when everything fits.
  if (other_classes || uint64_t(size[0]) + total > options->storage_budget[0]) {
    auto ratio = [&](pyr_def *d) {
      const def_state &s = ctx.of(d);
      return s.size ? s.value / float(s.size) : s.value;
    };
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&](pyr_def *a, pyr_def *b) { return ratio(a) > ratio(b); });
  }
  auto place = [&](def_state &s, uint32_t cls) {
    const uint32_t offset = (size[cls] + s.align - 1) / s.align * s.align;
    if (uint64_t(offset) + s.size > options->storage_budget[cls])
      return false;
    s.replace = true;
    s.cls = cls;
    s.offset = offset;
    size[cls] = offset + s.size;
    return true;
  };
  unsigned kept = 0;
  for (pyr_def *def : candidates) {
    def_state &s = ctx.of(def);
    if (place(s, s.cls)) {
      kept++;
      continue;
    }
    if (!other_classes)
      break;
    kept += s.cls != 0 && place(s, 0);
  }
  if (!kept)
    return false;

  // Reconstruction: everything the stored values need, and the ifs that
  // must guard it.
  ctx.rebuilt.reserve(ctx.movable.size());
  ctx.rebuilt_ifs = _zuna_pointer_set_create(nullptr);
  do {
    analyze_reconstructed(&ctx);
  } while (analyze_speculation_for_cf_list(&ctx, &impl->body));

  analyze_dying(&ctx);

  // The entry point's read-backs, placed first so that they are numbered as
  // before; each takes its value's uses when the value is emitted.
  std::vector<pyr_instr *> dying;
  std::vector<pyr_def *> reads;
  dying.reserve(ctx.rebuilt.size());
  reads.reserve(kept);
  ctx.moved.reserve(ctx.rebuilt.size());
  ctx.loads.assign(impl->ssa_alloc, nullptr);
  for (auto it = ctx.rebuilt.rbegin(); it != ctx.rebuilt.rend(); ++it) {
    pyr_instr *instr = *it;
    pyr_def *def = pyr_instr_def(instr);
    if (ctx.of(def).dies)
      dying.push_back(instr);
    const def_state &s = ctx.of(def);
    if (!s.replace)
      continue;
    pyr_builder b = pyr_builder_at(instr->type == pyr_instr_type_phi ? pyr_after_phis(instr->block)
                                                                     : pyr_after_instr(instr));
    ctx.loads[def->index] = _pyr_build_load_preamble(&b, def->num_components, def->bit_size,
                                                     {.base = int32_t(s.offset), .preamble_class = s.cls});
    reads.push_back(ctx.loads[def->index]);
  }

  // Emission into the preamble. The entry point's values were indexed at the
  // start and it has gained only the read-backs since: copies are found by
  // index, a read-back's being its value's.
  pyr_function_impl *preamble = pyr_shader_get_preamble(shader);
  ctx.remap = _zuna_pointer_hash_table_create(nullptr);
  ctx.copies.assign(impl->ssa_alloc, nullptr);
  ctx.b = pyr_builder_at(pyr_before_block(pyr_start_block(preamble)));
  // Without a rebuilt if the preamble is straight-line code in program order.
  if (ctx.rebuilt_ifs->entry_count) {
    replace_for_cf_list(&ctx, &impl->body);
  } else {
    for (auto it = ctx.rebuilt.rbegin(); it != ctx.rebuilt.rend(); ++it)
      emit_instr(&ctx, *it);
  }
  for (const moved_def &m : ctx.moved)
    m.def->index = m.index;

  // What was copied rather than moved leaves the entry point as the last use
  // of each went; read-backs whose users all went with them too.
  pyr_list to_free;
  pyr_list_init(&to_free);
  for (pyr_instr *instr : dying) {
    if (instr->block->impl != impl)
      continue;
    pyr_instr_remove_v(instr);
    pyr_list_push_tail(&to_free, &instr->node);
  }
  const bool loads_eliminate =
      pyr_intrinsic_infos[pyr_intrinsic_load_preamble].flags & PYR_INTRINSIC_CAN_ELIMINATE;
  for (pyr_def *load : reads) {
    if (loads_eliminate && pyr_def_is_unused(load)) {
      pyr_instr_remove_v(pyr_def_instr(load));
      pyr_list_push_tail(&to_free, &pyr_def_instr(load)->node);
    }
  }
  pyr_instr_free_list(&to_free);

  _zuna_set_destroy(ctx.rebuilt_ifs, nullptr);
  _zuna_hash_table_destroy(ctx.remap, nullptr);
  pyr_progress(true, preamble, pyr_metadata_none);
  return pyr_progress(true, impl,
                      pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca);
}
