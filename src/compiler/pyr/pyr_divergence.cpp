// Divergence analysis over the structured control flow of a body. Values
// start uniform on their first visit and only ever become divergent, so the
// loop fixed point terminates.
#include "compiler/pyr/pyr_divergence.h"

namespace {

// Decides for each SSA value it visits whether invocations can see different values of it, and
// leaves the answer in the value's own flags. analyze() seeds one div_state and visit_cf_list()
// hands blocks, ifs and loops to their visitors, which recurse. visit_instr() picks the rule for
// an instruction's type, while phis are left to visit_if() and visit_loop(), which know how
// control reached them. Branches and loops work on copies of the state, and the visitors merge
// back only the facts that outlive the construct. Block indices must be current before the walk,
// because "defined before the loop" is judged by comparing them.
struct div_state {
  zuna_shader_stage stage;
  pyr_shader *shader;
  pyr_function_impl *impl;
  uint32_t options;
  pyr_loop *loop;
  // True when the header has a single predecessor, so no edge leads back to it and the body runs
  // at most once.
  bool single_entry_loop;
  // Relative to the innermost loop being walked: visit_loop() restarts it at false even when the
  // loop itself sits in divergent control flow.
  bool in_divergent_cf;
  bool saw_divergent_continue;
  bool saw_divergent_break;
  // While set, flags left over from an earlier analysis are reset. It must be false on repeated
  // passes of a loop, or they would erase what the previous pass found.
  bool first_pass;
  // Set once a loop with a divergent break has been walked. From then on a value's own flag is not
  // enough, because a value uniform inside that loop can differ between invocations that left it
  // in different iterations.
  bool use_block_check;
};

pyr_loop *divergence_innermost_loop(pyr_block *block)
{
  for (pyr_cf_node *n = block->cf_node.parent; n; n = n->parent)
    if (n->type == pyr_cf_node_loop)
      return pyr_cf_node_as_loop(n);
  return nullptr;
}

bool node_encloses(pyr_cf_node *outer, pyr_block *block)
{
  for (pyr_cf_node *n = block->cf_node.parent; n; n = n->parent)
    if (n == outer)
      return true;
  return false;
}

bool vertex_modes(const div_state *s)
{
  return s->options & (pyr_div_vertex | pyr_div_vertex_across_subgroups);
}

bool src_divergent(const div_state *s, const pyr_src *src)
{
  // The use block matters only for values that leave a loop, so the costlier walk over the parents
  // is skipped until a loop has needed it.
  if (s->use_block_check)
    return pyr_def_is_divergent_at_use_block(src->def, pyr_src_get_block(src));
  return src->def->divergent;
}

// Invariant for the state's loop: defined before the loop, or invariant
// within it.
bool def_invariant(const div_state *s, pyr_def *def)
{
  pyr_block *block = pyr_def_instr(def)->block;
  if (block->index < pyr_loop_first_block(s->loop)->index)
    return true;
  // The flag speaks only about the innermost loop around the definition, so a value flagged inside
  // a nested loop does not count as invariant for the outer one.
  return def->loop_invariant && divergence_innermost_loop(block) == s->loop;
}

bool src_invariant_cb(pyr_src *src, void *data)
{
  return def_invariant((const div_state *)data, src->def);
}

// Runs on the first pass only and looks at sources already visited in program order. Outside a
// loop the answer is false; in a body that cannot repeat, it is true for whatever instruction is
// asked about.
bool compute_loop_invariant(div_state *s, pyr_instr *instr)
{
  if (!s->loop)
    return false;
  if (s->single_entry_loop)
    return true;
  switch (instr->type) {
  case pyr_instr_type_load_const:
  case pyr_instr_type_undef:
    return true;
  case pyr_instr_type_alu:
  case pyr_instr_type_deref:
  case pyr_instr_type_tex:
    return pyr_foreach_src(instr, src_invariant_cb, s);
  case pyr_instr_type_intrinsic:
    // Unchanged sources are not enough for an intrinsic: one that cannot be reordered, such as a
    // load from memory written in the loop, may give a new result in each iteration.
    return pyr_intrinsic_can_reorder(pyr_instr_as_intrinsic(instr)) &&
           pyr_foreach_src(instr, src_invariant_cb, s);
  default:
    return false;
  }
}

// ---------------------------------------------------------------------------
// Instruction rules

bool alu_divergent(const div_state *s, pyr_alu_instr *alu)
{
  unsigned n = pyr_op_infos[alu->op].num_inputs;
  for (unsigned i = 0; i < n; i++) {
    // With this option a source that reads only component 2 of the local invocation id is passed
    // over. A swizzle of {2, 2} is skipped, while {0, 2} also reads x and takes the ordinary check
    // below.
    if (s->options & pyr_div_local_id_z_uniform) {
      pyr_instr *src_instr = pyr_def_instr(alu->src[i].src.def);
      if (src_instr->type == pyr_instr_type_intrinsic &&
          pyr_instr_as_intrinsic(src_instr)->intrinsic == pyr_intrinsic_load_local_invocation_id) {
        bool only_z = true;
        unsigned comps = pyr_ssa_alu_instr_src_components(alu, i);
        for (unsigned c = 0; c < comps; c++)
          if (alu->src[i].swizzle[c] != 2)
            only_z = false;
        if (only_z)
          continue;
      }
    }
    if (src_divergent(s, &alu->src[i].src))
      return true;
  }
  return false;
}

// Whether invocations loading the same address may still get different values because memory
// changes between their reads. The order of the tests matters: a non-writeable access returns
// false even if it is also volatile. A plain access counts as tearing unless the shader uses the
// Vulkan memory model.
bool load_may_tear(const div_state *s, uint32_t access)
{
  if (!(s->options & pyr_div_loads_may_tear))
    return false;
  if (access & ACCESS_NON_WRITEABLE)
    return false;
  if (access & (ACCESS_VOLATILE | ACCESS_ATOMIC))
    return true;
  return !s->shader->info.use_vulkan_memory_model;
}

// The intrinsic rule; `intr` is null when judging a system-value variable
// as the intrinsic that loads it (no sources, no indices).
bool intrinsic_divergent(const div_state *s, pyr_intrinsic_op op, pyr_intrinsic_instr *intr)
{
  const uint32_t o = s->options;
  const zuna_shader_stage stage = s->stage;
  // False for a null instruction and for a source number past the op's count, so the rules below
  // can name sources without checking that they exist.
  auto src = [&](unsigned i) {
    return intr && i < pyr_intrinsic_infos[op].num_srcs && src_divergent(s, &intr->src[i]);
  };
  auto sources = [&]() {
    if (!intr)
      return false;
    for (unsigned i = 0; i < pyr_intrinsic_infos[op].num_srcs; i++)
      if (src_divergent(s, &intr->src[i]))
        return true;
    return false;
  };
  auto index = [&](pyr_intrinsic_index_flag k) -> uint64_t {
    // An absent index reads as 0, so a missing ACCESS means no flags are set, and a missing
    // cluster size reads like an unclustered one.
    return intr && pyr_intrinsic_has_index(op, k) ? pyr_intrinsic_get(intr, k) : 0;
  };
  auto non_uniform = [&]() { return (index(PYR_INTRINSIC_ACCESS) & ACCESS_NON_UNIFORM) != 0; };
  auto tear = [&]() { return load_may_tear(s, uint32_t(index(PYR_INTRINSIC_ACCESS))); };

  // The per-op class table settles the simple ops first; only ops outside these three classes
  // reach the switch below.
  switch (pyr_intrinsic_divergence_class[op]) {
  case PYR_DIVERGENCE_SOURCES:
    return sources();
  case PYR_DIVERGENCE_UNIFORM:
    return false;
  case PYR_DIVERGENCE_VERTEX:
    return vertex_modes(s);
  default:
    break;
  }

  switch (op) {
  case pyr_intrinsic_as_uniform:
  case pyr_intrinsic_read_first_invocation:
  case pyr_intrinsic_read_invocation:
    // The result is one value per subgroup, so divergent sources matter only when the vertex
    // options widen the comparison.
    return vertex_modes(s) && sources();
  case pyr_intrinsic_decl_reg:
  case pyr_intrinsic_load_sysval_nv:
    return index(PYR_INTRINSIC_DIVERGENT) != 0;
  case pyr_intrinsic_load_ssbo:
  case pyr_intrinsic_load_ssbo_intel:
  case pyr_intrinsic_load_ssbo_qsc:
  case pyr_intrinsic_load_uav_qsc:
  case pyr_intrinsic_bindless_image_fragment_mask_load_amd:
  case pyr_intrinsic_bindless_image_samples_identical:
  case pyr_intrinsic_image_deref_fragment_mask_load_amd:
  case pyr_intrinsic_image_deref_samples_identical:
  case pyr_intrinsic_image_fragment_mask_load_amd:
  case pyr_intrinsic_image_heap_fragment_mask_load_amd:
  case pyr_intrinsic_image_heap_samples_identical:
  case pyr_intrinsic_image_samples_identical:
    // A divergent resource source counts only when the access is marked non-uniform; without the
    // mark the resource is taken to be the same for the invocations. A divergent source 1 counts
    // regardless.
    return (src(0) && non_uniform()) || src(1) || tear();
  case pyr_intrinsic_bindless_image_load:
  case pyr_intrinsic_bindless_image_sparse_load:
  case pyr_intrinsic_image_deref_load:
  case pyr_intrinsic_image_deref_sparse_load:
  case pyr_intrinsic_image_heap_load:
  case pyr_intrinsic_image_heap_sparse_load:
  case pyr_intrinsic_image_load:
  case pyr_intrinsic_image_sparse_load:
    return (src(0) && non_uniform()) || src(1) || src(2) || src(3) || tear();
  case pyr_intrinsic_bindless_image_texel_address:
  case pyr_intrinsic_image_deref_texel_address:
  case pyr_intrinsic_image_heap_texel_address:
  case pyr_intrinsic_image_texel_address:
    return (src(0) && non_uniform()) || src(1) || src(2);
  case pyr_intrinsic_deref_buffer_array_length:
  case pyr_intrinsic_get_ssbo_size:
  case pyr_intrinsic_ssbo_descriptor_amd:
    return src(0) && non_uniform();
  case pyr_intrinsic_ldc_nv:
  case pyr_intrinsic_ldcx_nv:
  case pyr_intrinsic_load_ubo:
  case pyr_intrinsic_load_ubo_vec4:
    return (src(0) && non_uniform()) || src(1);
  case pyr_intrinsic_load_view_index:
  case pyr_intrinsic_load_amplification_id_xq:
    if (o & pyr_div_view_index_uniform)
      return false;
    if (stage == ZUNA_SHADER_FRAGMENT)
      return !(o & pyr_div_fs_single_primitive);
    return true;
  case pyr_intrinsic_load_attribute_payload_intel:
    if (index(PYR_INTRINSIC_VECTOR_PAYLOAD_INTEL))
      return true;
    return sources();
  case pyr_intrinsic_load_deref:
  case pyr_intrinsic_load_global:
  case pyr_intrinsic_load_global_2x32:
  case pyr_intrinsic_load_global_intel:
  case pyr_intrinsic_load_global_nv:
  case pyr_intrinsic_load_global_offset:
    return tear() || sources();
  case pyr_intrinsic_load_frag_shading_rate:
    return !(o & pyr_div_single_shading_rate);
  case pyr_intrinsic_load_fs_input_interp_deltas:
    // Uniform only when source 0 is uniform and the fragment shader is limited to a single
    // primitive; either condition failing makes it divergent.
    return !(!src(0) && (o & pyr_div_fs_single_primitive));
  case pyr_intrinsic_load_global_constant_uniform_block_intel:
  case pyr_intrinsic_load_shared_uniform_block_intel:
  case pyr_intrinsic_load_ssbo_uniform_block_intel:
  case pyr_intrinsic_load_ubo_uniform_block_intel:
    if (o & (pyr_div_cs_multi_workgroup | pyr_div_vertex_across_subgroups))
      return sources();
    return false;
  case pyr_intrinsic_load_input:
  case pyr_intrinsic_load_per_primitive_input:
  case pyr_intrinsic_load_var_buf_flat_tlo:
  case pyr_intrinsic_load_var_flat_tlo:
    // Tested before the stage rules, so it overrides the single-patch and single-primitive options
    // below.
    if (o & pyr_div_vertex_across_subgroups)
      return true;
    if (stage == ZUNA_SHADER_TESS_EVAL)
      return !((o & pyr_div_vertex) || (!src(0) && (o & pyr_div_tes_single_patch)));
    if (stage == ZUNA_SHADER_FRAGMENT)
      return !(!src(0) && (o & pyr_div_fs_single_primitive));
    return true;
  case pyr_intrinsic_load_input_vertex:
    return !((o & pyr_div_fs_single_primitive) && !src(1));
  case pyr_intrinsic_load_invocation_id:
    if (stage == ZUNA_SHADER_TESS_CTRL)
      return !(o & pyr_div_tcs_invocation_id_uniform);
    return true;
  case pyr_intrinsic_load_output:
    if (stage == ZUNA_SHADER_TASK || stage == ZUNA_SHADER_MESH)
      return src(0);
    if (stage == ZUNA_SHADER_FRAGMENT)
      return true;
    return src(0) || !(o & pyr_div_tcs_single_patch);
  case pyr_intrinsic_load_param: {
    pyr_function *f = s->impl->function;
    // The bounds test guards the params array; a parameter that cannot be looked up is treated as
    // divergent.
    unsigned idx = unsigned(index(PYR_INTRINSIC_PARAM_IDX));
    return !(f && idx < f->num_params && f->params[idx].is_uniform);
  }
  case pyr_intrinsic_load_per_primitive_output:
    return src(0) || src(1);
  case pyr_intrinsic_load_per_vertex_input:
    return !(stage == ZUNA_SHADER_TESS_EVAL && (o & pyr_div_tes_single_patch) && !src(0) &&
             !src(1) && !(o & pyr_div_vertex_across_subgroups));
  case pyr_intrinsic_load_per_vertex_output:
  case pyr_intrinsic_load_per_view_output:
    return src(0) || src(1) ||
           (stage == ZUNA_SHADER_TESS_CTRL && !(o & pyr_div_tcs_single_patch));
  case pyr_intrinsic_load_primitive_id:
    switch (stage) {
    case ZUNA_SHADER_VERTEX:
    case ZUNA_SHADER_GEOMETRY:
      return !(o & pyr_div_vertex);
    case ZUNA_SHADER_TESS_CTRL:
      return !(o & (pyr_div_tcs_single_patch | pyr_div_vertex));
    case ZUNA_SHADER_TESS_EVAL:
      return !(o & (pyr_div_tes_single_patch | pyr_div_vertex));
    case ZUNA_SHADER_FRAGMENT:
      return !(o & pyr_div_fs_single_primitive);
    default:
      return true;
    }
  case pyr_intrinsic_load_front_face:
  case pyr_intrinsic_load_front_face_fsign:
  case pyr_intrinsic_load_back_face_agx:
  case pyr_intrinsic_load_layer_id:
    return !(o & pyr_div_fs_single_primitive);
  case pyr_intrinsic_load_instance_id:
    return !(o & pyr_div_vertex);
  case pyr_intrinsic_load_push_data_intel:
    return non_uniform() && src(0);
  case pyr_intrinsic_optimization_barrier_vgpr_amd:
    return src(0);
  case pyr_intrinsic_load_shared:
  case pyr_intrinsic_load_shared_qsc:
  case pyr_intrinsic_load_shared_nv:
  case pyr_intrinsic_load_shader_indirect_data_intel:
    // Shared loads consult the tearing option directly instead of load_may_tear(), so their access
    // flags do not change the outcome.
    return src(0) || (o & pyr_div_loads_may_tear);
  case pyr_intrinsic_load_shader_record_ptr:
    return !(o & pyr_div_record_ptr_uniform);
  case pyr_intrinsic_load_workgroup_id:
  case pyr_intrinsic_load_workgroup_index:
  case pyr_intrinsic_load_shared_base_ptr:
    if (stage == ZUNA_SHADER_COMPUTE || stage == ZUNA_SHADER_KERNEL)
      return o & pyr_div_cs_multi_workgroup;
    return false;
  case pyr_intrinsic_load_tess_level_inner:
  case pyr_intrinsic_load_tess_level_outer:
    if (stage == ZUNA_SHADER_TESS_CTRL)
      return !(o & pyr_div_tcs_single_patch);
    return !(o & pyr_div_tes_single_patch);
  case pyr_intrinsic_load_urb_input_handle_intel:
    return !(stage == ZUNA_SHADER_TESS_EVAL || stage == ZUNA_SHADER_MESH);
  case pyr_intrinsic_load_urb_output_handle_intel:
    return !(stage == ZUNA_SHADER_TASK || stage == ZUNA_SHADER_MESH);
  case pyr_intrinsic_masked_swizzle_amd:
  case pyr_intrinsic_quad_swizzle_amd:
    if (index(PYR_INTRINSIC_FETCH_INACTIVE))
      return src(0);
    return true;
  case pyr_intrinsic_reduce:
    // A cluster size of 0 reduces over the whole subgroup and gives its invocations one result.
    // Other sizes fall through to the scan rule, since separate clusters may get separate results.
    if (!index(PYR_INTRINSIC_CLUSTER_SIZE))
      return vertex_modes(s);
    [[fallthrough]];
  case pyr_intrinsic_inclusive_scan:
  case pyr_intrinsic_inclusive_scan_clusters_qsc:
    // An idempotent operation on equal inputs returns that input however many invocations took
    // part: a minimum scan over 5, 5, 5 gives 5, 5, 5, while an add scan gives 5, 10, 15 and so
    // diverges even for a uniform source.
    if (pyr_op_is_idempotent(pyr_op(index(PYR_INTRINSIC_REDUCTION_OP))))
      return src(0) || vertex_modes(s);
    return true;
  case pyr_intrinsic_shuffle:
  case pyr_intrinsic_shuffle_intel:
    // One uniform source is enough: with uniform data it does not matter which invocation is read,
    // and with a uniform index they all read the same one.
    return src(0) && src(1);
  default:
    // An op without a rule is assumed to diverge, so a newly added intrinsic is handled
    // conservatively until it gets a case or a class.
    return true;
  }
}

// Applies the op's rule, then lets the access flags override it. Skipping helpers forces
// divergence, as helper invocations do not perform the access, and it takes precedence over the
// scalar-memory flag, which forces a uniform result outside the vertex options.
bool intrinsic_instr_divergent(const div_state *s, pyr_intrinsic_instr *intr)
{
  bool div = intrinsic_divergent(s, intr->intrinsic, intr);
  if (pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_ACCESS)) {
    uint32_t access = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS));
    if (access & ACCESS_SKIP_HELPERS)
      div = true;
    else if ((access & ACCESS_SMEM_AMD) && !vertex_modes(s))
      div = false;
  }
  return div;
}

// Modes in which a variable's deref counts as uniform. This concerns the address and not the
// contents: divergence enters through array indices, or through the load rule.
constexpr uint32_t uniform_var_modes = pyr_var_uniform | pyr_var_mem_ubo | pyr_var_mem_push_const |
                                       pyr_var_mem_ssbo | pyr_var_mem_constant |
                                       pyr_var_mem_task_payload | pyr_var_mem_shared |
                                       pyr_var_mem_global;

bool var_divergent(const div_state *s, pyr_variable *var)
{
  uint32_t mode = uint32_t(var->data.mode);
  if (mode & uniform_var_modes)
    return false;
  if (mode == pyr_var_system_value) {
    unsigned sv = unsigned(var->data.location);
    // Instance index is mapped by hand to the instance id rule; other system values use the
    // intrinsic that loads them.
    pyr_intrinsic_op op = sv == SYSTEM_VALUE_INSTANCE_INDEX ? pyr_intrinsic_load_instance_id
                                                            : pyr_intrinsic_from_system_value(sv);
    // A system value no intrinsic loads has no rule: assume it varies.
    if (unsigned(op) >= unsigned(pyr_num_intrinsics))
      return true;
    // With no instruction to inspect, source and index queries answer false and 0, leaving the
    // stage and the options to decide.
    return intrinsic_divergent(s, op, nullptr);
  }
  if (mode == pyr_var_shader_in && s->stage == ZUNA_SHADER_FRAGMENT &&
      var->data.interpolation == INTERP_MODE_FLAT && (s->options & pyr_div_fs_single_primitive))
    return false;
  if (var->data.patch && mode == pyr_var_shader_out && s->stage == ZUNA_SHADER_TESS_CTRL &&
      (s->options & pyr_div_tcs_single_patch))
    return false;
  if (var->data.patch && mode == pyr_var_shader_in && s->stage == ZUNA_SHADER_TESS_EVAL &&
      (s->options & pyr_div_tes_single_patch))
    return false;
  return true;
}

// Divergence of the pointer a deref yields. It flows from parent to child, with array indices
// added on the way, so a uniform variable indexed by a divergent value gives a divergent deref.
bool deref_divergent(const div_state *s, pyr_deref_instr *d)
{
  switch (d->deref_type) {
  case pyr_deref_type_var:
    return var_divergent(s, d->var);
  case pyr_deref_type_array:
  case pyr_deref_type_ptr_as_array:
    return src_divergent(s, &d->arr.index) || src_divergent(s, &d->parent);
  case pyr_deref_type_array_wildcard:
  case pyr_deref_type_struct:
    return src_divergent(s, &d->parent);
  case pyr_deref_type_cast:
    if (src_divergent(s, &d->parent))
      return true;
    // A cast from a raw pointer has no variable at its root to judge, so its modes decide: one
    // mode outside the uniform set makes it divergent. A cast of another deref just follows its
    // parent.
    return pyr_def_instr(d->parent.def)->type != pyr_instr_type_deref &&
           (d->modes & ~uniform_var_modes);
  }
  return true;
}

// Texture and sampler sources count only when the matching non-uniform flag is set; other sources
// count whenever they diverge. The loop has no early exit because it also records a fact about the
// offset source on the way.
bool tex_divergent(const div_state *s, pyr_tex_instr *tex)
{
  // The sparse-residency ops follow the ordinary rule too; no back end of
  // ours produces them.
  bool div = false;
  for (unsigned i = 0; i < tex->num_srcs; i++) {
    bool d = src_divergent(s, &tex->src[i].src);
    switch (tex->src[i].src_type) {
    case pyr_tex_src_texture_deref:
    case pyr_tex_src_texture_offset:
    case pyr_tex_src_texture_handle:
    case pyr_tex_src_texture_2_deref:
      div |= d && tex->texture_non_uniform;
      break;
    case pyr_tex_src_sampler_deref:
    case pyr_tex_src_sampler_offset:
    case pyr_tex_src_sampler_handle:
    case pyr_tex_src_sampler_2_deref:
      div |= d && tex->sampler_non_uniform;
      break;
    case pyr_tex_src_offset:
      // Stored on the instruction as a result separate from the divergence of the fetched value.
      tex->offset_divergent = d;
      div |= d;
      break;
    default:
      div |= d;
      break;
    }
  }
  return div || tex->skip_helpers;
}

// ---------------------------------------------------------------------------
// The walk

void visit_cf_list(div_state *s, pyr_list *list);

void visit_instr(div_state *s, pyr_instr *instr)
{
  if (instr->type == pyr_instr_type_jump) {
    pyr_jump_instr *j = pyr_instr_as_jump(instr);
    // A jump matters here only under divergent control flow. The flag is set on the current
    // branch's copy of the state and travels outward as visit_if() merges, up to the loop the jump
    // belongs to.
    if (j->type == pyr_jump_break && !s->saw_divergent_break && s->in_divergent_cf)
      s->saw_divergent_break = true;
    else if (j->type == pyr_jump_continue && !s->saw_divergent_continue && s->in_divergent_cf)
      s->saw_divergent_continue = true;
    return;
  }
  pyr_def *def = pyr_instr_def(instr);
  // Results of calls are left untouched, so their flags keep whatever value they had before this
  // walk.
  if (!def || instr->type == pyr_instr_type_call || instr->type == pyr_instr_type_cmat_call)
    return;
  if (s->first_pass) {
    def->divergent = false;
    def->loop_invariant = compute_loop_invariant(s, instr);
  }
  // Divergence is final, so repeated loop passes skip the rules for values already marked.
  if (def->divergent)
    return;
  bool div = false;
  switch (instr->type) {
  case pyr_instr_type_alu:
    div = alu_divergent(s, pyr_instr_as_alu(instr));
    break;
  case pyr_instr_type_deref:
    div = deref_divergent(s, pyr_instr_as_deref(instr));
    break;
  case pyr_instr_type_tex:
    div = tex_divergent(s, pyr_instr_as_tex(instr));
    break;
  case pyr_instr_type_intrinsic:
    div = intrinsic_instr_divergent(s, pyr_instr_as_intrinsic(instr));
    break;
  default:
    break;
  }
  def->divergent = div;
}

void visit_block(div_state *s, pyr_block *block)
{
  pyr_foreach_instr(instr, block) {
    // A phi depends on the if or loop that ends just before its block, or on the loop it heads, so
    // the visitor of that construct judges it.
    if (instr->type != pyr_instr_type_phi)
      visit_instr(s, instr);
  }
  block->divergent = s->in_divergent_cf;
}

bool phi_src_divergent(pyr_phi_src *ps)
{
  // A phi reads its source at the end of the predecessor, not in the phi's own block, so loops are
  // counted as left or not from there.
  return pyr_def_is_divergent_at_use_block(ps->src.def, ps->pred);
}

// Visits both branches, then judges the phis in the block after the if. With a divergent
// condition, invocations arrive from different sides, so a phi can diverge even when each of its
// sources is uniform.
void visit_if(div_state *s, struct pyr_if *nif)
{
  bool cond_div = src_divergent(s, &nif->condition);
  // Separate copies keep a divergent jump found in the then branch from affecting the walk of the
  // else branch.
  div_state then_s = *s, else_s = *s;
  then_s.in_divergent_cf |= cond_div;
  else_s.in_divergent_cf |= cond_div;
  visit_cf_list(&then_s, &nif->then_list);
  visit_cf_list(&else_s, &nif->else_list);

  bool cond_inv = s->loop && def_invariant(s, nif->condition.def);
  pyr_block *after = pyr_cf_node_as_block(pyr_cf_node_next(&nif->cf_node));
  pyr_foreach_phi(phi, after) {
    if (s->first_pass) {
      phi->def.divergent = false;
      bool inv = cond_inv;
      // The phi repeats its value across iterations only if the same side is chosen each time and
      // each source is itself invariant.
      pyr_foreach_phi_src(ps, phi) inv = inv && def_invariant(s, ps->src.def);
      phi->def.loop_invariant = inv;
    }
    if (phi->def.divergent)
      continue;
    bool div = false;
    unsigned defined = 0;
    pyr_foreach_phi_src(ps, phi) {
      div |= phi_src_divergent(ps);
      if (pyr_def_instr(ps->src.def)->type != pyr_instr_type_undef)
        defined++;
    }
    if (cond_div) {
      // An undefined source may be taken to equal the other one, so under this option only two
      // defined sources make the phi diverge. For 32-bit values, (x, undef) follows x and (x, y)
      // diverges; a 1-bit phi diverges in both cases.
      bool skip = (s->options & pyr_div_skip_undef_if_phi_srcs) && phi->def.bit_size > 1;
      if (!skip || defined > 1)
        div = true;
    }
    phi->def.divergent = div;
  }

  s->saw_divergent_continue = then_s.saw_divergent_continue || else_s.saw_divergent_continue;
  s->saw_divergent_break = then_s.saw_divergent_break || else_s.saw_divergent_break;
  s->use_block_check = then_s.use_block_check || else_s.use_block_check;
  // Invocations that took a divergent continue skip the rest of the body, so the code after this
  // if runs with only some of them, even when the if's own condition was uniform.
  s->in_divergent_cf |= s->saw_divergent_continue;
}

// Whether the phi's sources other than `skip_pred`'s are not all one value.
bool phi_srcs_differ(pyr_phi_instr *phi, pyr_block *skip_pred)
{
  pyr_def *seen = nullptr;
  pyr_foreach_phi_src(ps, phi) {
    if (ps->pred == skip_pred)
      continue;
    if (seen && seen != ps->src.def)
      return true;
    seen = ps->src.def;
  }
  return false;
}

// Repeats the body until no further header phi becomes divergent, then judges the phis after the
// loop. Take a phi of 0 and x, where x turns out divergent: pass one treats the phi as uniform,
// its end marks it, pass two carries that to the phi's users, and the loop ends once a pass marks
// no other header phi.
void visit_loop(div_state *s, pyr_loop *loop)
{
  pyr_block *header = pyr_loop_first_block(loop);
  pyr_block *preheader = pyr_cf_node_as_block(pyr_cf_node_prev(&loop->cf_node));

  // Only the entry value is considered here, because on a first walk the values from the back
  // edges have not been judged yet. Marks from earlier passes over an enclosing loop are kept.
  pyr_foreach_phi(phi, header) {
    if (!s->first_pass && phi->def.divergent)
      continue;
    // A header phi may take a new value on each iteration, so it is not treated as invariant.
    phi->def.loop_invariant = false;
    phi->def.divergent = false;
    pyr_foreach_phi_src(ps, phi) {
      if (ps->pred == preheader)
        phi->def.divergent = phi_src_divergent(ps);
    }
  }

  div_state ls = *s;
  ls.loop = loop;
  ls.single_entry_loop = pyr_block_num_preds(header) == 1;
  ls.in_divergent_cf = false;
  ls.saw_divergent_continue = false;
  ls.saw_divergent_break = false;

  bool changed;
  do {
    visit_cf_list(&ls, &loop->body);
    changed = false;
    // In SSA form a value reaches the next iteration only through a header phi, so a pass that
    // marks none has nothing new to propagate.
    pyr_foreach_phi(phi, header) {
      if (phi->def.divergent)
        continue;
      bool div = false;
      pyr_foreach_phi_src(ps, phi) div |= phi_src_divergent(ps);
      // After a divergent continue, invocations reach the header from different places. With
      // back-edge values a and b the phi diverges even if both are uniform; with a and a it does
      // not. The entry value is left out, since it does not arrive over a back edge.
      if (ls.saw_divergent_continue && phi_srcs_differ(phi, preheader))
        div = true;
      if (div) {
        phi->def.divergent = true;
        changed = true;
      }
    }
    // Invocations that continued early rejoin the others at the header, so the next pass starts in
    // uniform control flow again.
    ls.in_divergent_cf = false;
    ls.first_pass = false;
  } while (changed);

  pyr_block *after = pyr_cf_node_as_block(pyr_cf_node_next(&loop->cf_node));
  // Once some invocations have left by a divergent break, later iterations run without them, so
  // every block of the loop is marked, including nested ones visited as uniform. The same happens
  // when the loop was entered under divergent control flow, which the walk of the body ignored.
  if (ls.saw_divergent_break || s->in_divergent_cf) {
    for (pyr_block *b = header; b && b != after; b = pyr_block_cf_tree_next(b))
      b->divergent = true;
  }
  // Stored on the loop because pyr_def_is_divergent_at_use_block() reads it later for uses outside
  // the loop.
  loop->divergent_break = ls.saw_divergent_break;
  loop->divergent_continue = ls.saw_divergent_continue;

  pyr_foreach_phi(phi, after) {
    if (s->first_pass) {
      phi->def.divergent = false;
      phi->def.loop_invariant = false;
    }
    if (phi->def.divergent)
      continue;
    bool div = false;
    pyr_def *seen = nullptr;
    bool differ = false;
    pyr_foreach_phi_src(ps, phi) {
      pyr_def *d = ps->src.def;
      pyr_block *db = pyr_def_instr(d)->block;
      // The predecessor of an exit phi lies inside the loop, so the use-block test does not treat
      // this loop as left. Its divergent break is therefore checked here: a value defined in the
      // body and not invariant may come from different iterations.
      if (loop->divergent_break && db->index >= header->index &&
          !(d->loop_invariant && divergence_innermost_loop(db) == loop))
        div = true;
      div |= phi_src_divergent(ps);
      if (seen && seen != d)
        differ = true;
      seen = d;
    }
    // Invocations leaving through different breaks pick different sources, so two distinct values
    // diverge even if both are uniform and invariant.
    if (loop->divergent_break && differ)
      div = true;
    phi->def.divergent = div;
  }
  s->use_block_check |= ls.use_block_check || loop->divergent_break;
}

// Visits nodes in program order with one shared state, so flags raised by an if or a loop apply to
// the nodes that follow it in the list.
void visit_cf_list(div_state *s, pyr_list *list)
{
  pyr_list_foreach(pyr_cf_node, node, list) {
    switch (node->type) {
    case pyr_cf_node_block:
      visit_block(s, pyr_cf_node_as_block(node));
      break;
    case pyr_cf_node_if:
      visit_if(s, pyr_cf_node_as_if(node));
      break;
    case pyr_cf_node_loop:
      visit_loop(s, pyr_cf_node_as_loop(node));
      break;
    default:
      break;
    }
  }
}

void analyze(pyr_function_impl *impl, uint32_t options)
{
  pyr_metadata_require(impl, pyr_metadata_block_index);
  pyr_shader *shader = pyr_impl_shader(impl);
  // Zero initialization leaves the loop null, which makes invariance false for code outside loops.
  div_state s = {};
  s.stage = zuna_shader_stage(shader->info.stage);
  s.shader = shader;
  s.impl = impl;
  s.options = options;
  s.first_pass = true;
  visit_cf_list(&s, &impl->body);
}

} // namespace

bool pyr_def_is_divergent_at_use_block(pyr_def *def, pyr_block *use_block)
{
  // Divergence at the definition holds at each use; the walk below can only add divergence caused
  // by leaving loops.
  if (def->divergent)
    return true;
  bool invariant = def->loop_invariant;
  pyr_block *block = pyr_def_instr(def)->block;
  for (pyr_cf_node *n = block->cf_node.parent; n; n = n->parent) {
    if (n->type != pyr_cf_node_loop)
      continue;
    // Parents are visited from the inside out, so the first loop that also holds the use ends the
    // search: neither it nor the loops around it have been left.
    if (node_encloses(n, use_block))
      break;
    if (pyr_cf_node_as_loop(n)->divergent_break && !invariant)
      return true;
    // The invariance flag covers the innermost loop only. A value invariant in an inner loop but
    // used after the outer one passes the first test, then diverges if the outer loop has a
    // divergent break.
    invariant = false;
  }
  return false;
}

void pyr_divergence_analysis_impl(pyr_function_impl *impl, uint32_t options)
{
  analyze(impl, options);
  // The walk changes flags only and leaves instructions and control flow as they were, so the mask
  // names all metadata except divergence.
  pyr_progress(true, impl, pyr_metadata_all & ~uint32_t(pyr_metadata_divergence));
}

void pyr_divergence_analysis(pyr_shader *shader)
{
  pyr_foreach_function_impl(impl, shader)
      pyr_metadata_require(impl, pyr_metadata_divergence);
}

// Adds the caller's options to the shader's own, so a caller can switch options on but not off; a
// shader without options contributes 0. Returns true even when there is no body to analyze.
bool pyr_custom_divergence_analysis(pyr_shader *shader, uint32_t options)
{
  uint32_t base = shader->options ? shader->options->divergence_analysis_options : 0;
  pyr_foreach_function_impl(impl, shader) {
    analyze(impl, base | options);
    // The flags now reflect the caller's extra options, so they must not pass for the result of
    // the standard analysis. Read them before something requests the divergence metadata again.
    impl->valid_metadata &= ~uint32_t(pyr_metadata_divergence);
  }
  return true;
}
