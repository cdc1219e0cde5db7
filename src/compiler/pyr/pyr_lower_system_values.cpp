// System-value variables to system-value intrinsics, plus the few values
// built from others and the compute ids forced to 32 bits.
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_io.h"
#include "compiler/pyr/pyr_lower.h"

namespace {

// This file names the two coordinate locations by number. lower_load_deref matches both, while
// lower_interp tests only for the perspective one.
constexpr unsigned sv_barycentric_persp_coord = 67;
constexpr unsigned sv_barycentric_linear_coord = 68;

// Falls back to a value-initialised static when the shader carries no options, so callers can test
// flags without a null check and every flag then reads as off.
const pyr_compiler_options &opts(pyr_builder *b)
{
  static const pyr_compiler_options none = {};
  return b->shader->options ? *b->shader->options : none;
}

pyr_def *barycentric(pyr_builder *b, pyr_intrinsic_op op, unsigned mode)
{
  return pyr_load_barycentric(b, op, mode);
}

// One load per column or element, chosen by the array index.
pyr_def *load_per_element(pyr_builder *b, pyr_intrinsic_op op, unsigned count, pyr_def *index,
                          unsigned nc, unsigned bits)
{
  pyr_def *loads[64];
  // The local array has 64 slots, so the count is clamped before the loop to keep the writes in
  // bounds.
  count = std::min(count, 64u);
  // The element number goes into the intrinsic as a plain int, which an index known only at run
  // time cannot supply. Every element is therefore loaded first, and the helper then picks one by
  // index.
  for (unsigned i = 0; i < count; i++)
    loads[i] = pyr_load_system_value(b, op, int(i), nc, bits);
  return _pyr_select_from_array_helper(b, loads, index, 0, count);
}

// Returns the value that replaces the load, or null to leave the load as it is. Locations that
// need arithmetic or extra indices are handled in the switch; the rest fall through to the generic
// mapping below it.
pyr_def *lower_load_deref(pyr_builder *b, pyr_intrinsic_instr *load)
{
  pyr_deref_instr *deref = pyr_src_as_deref(load->src[0]);
  // This is an equality test, not a bit test: a deref that may also point at another mode is left
  // alone.
  if (!deref || deref->modes != pyr_var_system_value)
    return nullptr;
  pyr_def *index = nullptr;
  pyr_deref_instr *var_deref = deref;
  // Accepts the variable itself or a single array step directly on it. Longer chains and other
  // deref kinds return null.
  if (deref->deref_type != pyr_deref_type_var) {
    if (deref->deref_type != pyr_deref_type_array)
      return nullptr;
    var_deref = pyr_deref_instr_parent(deref);
    if (!var_deref || var_deref->deref_type != pyr_deref_type_var)
      return nullptr;
    index = deref->arr.index.def;
  }
  pyr_variable *var = var_deref->var;
  const unsigned loc = unsigned(var->data.location);
  // These describe the result of the load, not the variable. Reading one column of a matrix with
  // three rows gives nc = 3, whatever the number of columns.
  const unsigned nc = load->def.num_components, bits = load->def.bit_size;

  // Indexed tess levels are read as one whole vector and the component is extracted. This has to
  // come before the generic path, which would issue one load per array element.
  if (index && (loc == SYSTEM_VALUE_TESS_LEVEL_INNER || loc == SYSTEM_VALUE_TESS_LEVEL_OUTER)) {
    pyr_def *levels = loc == SYSTEM_VALUE_TESS_LEVEL_INNER ? _pyr_build_load_tess_level_inner(b)
                                                           : _pyr_build_load_tess_level_outer(b);
    return pyr_vector_extract(b, levels, index);
  }

  switch (loc) {
  case SYSTEM_VALUE_SUBGROUP_EQ_MASK:
  case SYSTEM_VALUE_SUBGROUP_GE_MASK:
  case SYSTEM_VALUE_SUBGROUP_GT_MASK:
  case SYSTEM_VALUE_SUBGROUP_LE_MASK:
  case SYSTEM_VALUE_SUBGROUP_LT_MASK: {
    // The size comes from the declared type here: a vector of four 32-bit values gives comps = 4 *
    // 1 at 32 bits.
    const glsl_type *t = var->type;
    unsigned comps = glsl_get_vector_elements(t) * glsl_get_matrix_columns(t);
    return pyr_load_system_value(b, pyr_intrinsic_from_system_value(loc), 0, comps,
                                 glsl_get_bit_size(t));
  }
  case SYSTEM_VALUE_INSTANCE_INDEX:
    // The index counts from the base instance. With base 10 and instance id 2 the result is 12,
    // but if the id already includes the base, adding it again would count it twice.
    if (opts(b).instance_id_includes_base_index)
      return _pyr_build_load_instance_id(b);
    return pyr_iadd(b, _pyr_build_load_instance_id(b), _pyr_build_load_base_instance(b));
  case SYSTEM_VALUE_FRAG_COORD: return pyr_build_frag_coord(b, 4);
  case SYSTEM_VALUE_HELPER_INVOCATION:
    // Without this access bit the load breaks out to the generic mapping at the end of the
    // function.
    if (pyr_intrinsic_get(load, PYR_INTRINSIC_ACCESS) & 0x4)
      return _pyr_build_is_helper_invocation(b);
    break;
  case SYSTEM_VALUE_GLOBAL_INVOCATION_ID:
    return pyr_iadd(b, _pyr_build_load_global_invocation_id(b, bits),
                    _pyr_build_load_base_global_invocation_id(b, bits));
  case SYSTEM_VALUE_WORKGROUP_ID:
    // The id is loaded at 32 bits and converted before the add, because both operands of an
    // integer add must have the same width as the result.
    return pyr_iadd(b, pyr_u2uN(b, _pyr_build_load_workgroup_id(b, 32), bits),
                    _pyr_build_load_base_workgroup_id(b, bits));
  case SYSTEM_VALUE_DEVICE_INDEX:
    // Device groups here hold one device, so its index is 0 either way.
    return pyr_imm_int(b, 0);
  case SYSTEM_VALUE_BARYCENTRIC_PERSP_PIXEL:
    return barycentric(b, pyr_intrinsic_load_barycentric_pixel, INTERP_MODE_SMOOTH);
  case SYSTEM_VALUE_BARYCENTRIC_PERSP_SAMPLE:
    return barycentric(b, pyr_intrinsic_load_barycentric_sample, INTERP_MODE_SMOOTH);
  case SYSTEM_VALUE_BARYCENTRIC_PERSP_CENTROID:
    return barycentric(b, pyr_intrinsic_load_barycentric_centroid, INTERP_MODE_SMOOTH);
  case SYSTEM_VALUE_BARYCENTRIC_LINEAR_PIXEL:
    return barycentric(b, pyr_intrinsic_load_barycentric_pixel, INTERP_MODE_NOPERSPECTIVE);
  case SYSTEM_VALUE_BARYCENTRIC_LINEAR_CENTROID:
    return barycentric(b, pyr_intrinsic_load_barycentric_centroid, INTERP_MODE_NOPERSPECTIVE);
  case SYSTEM_VALUE_BARYCENTRIC_LINEAR_SAMPLE:
    return barycentric(b, pyr_intrinsic_load_barycentric_sample, INTERP_MODE_NOPERSPECTIVE);
  case SYSTEM_VALUE_BARYCENTRIC_PULL_MODEL: return _pyr_build_load_barycentric_model(b);
  case sv_barycentric_persp_coord:
  case sv_barycentric_linear_coord: {
    unsigned mode = loc == sv_barycentric_persp_coord ? INTERP_MODE_SMOOTH : INTERP_MODE_NOPERSPECTIVE;
    // The sample flag is tested before centroid, so it wins if both are set; with neither, the
    // coordinate is taken at the pixel.
    if (var->data.sample)
      return _pyr_build_load_barycentric_coord_sample(b, {.interp_mode = mode});
    if (var->data.centroid)
      return _pyr_build_load_barycentric_coord_centroid(b, {.interp_mode = mode});
    return _pyr_build_load_barycentric_coord_pixel(b, {.interp_mode = mode});
  }
  case SYSTEM_VALUE_MESH_VIEW_INDICES:
    // An unindexed read starts at element 0. The range is in bytes: one 32-bit component gives 1 *
    // 32 / 8 = 4.
    return _pyr_build_load_mesh_view_indices(b, index ? index : pyr_imm_int(b, 0),
                                             {.base = 0, .range = nc * bits / 8});
  default: break;
  }

  pyr_intrinsic_op op = pyr_intrinsic_from_system_value(loc);
  if (op == pyr_num_intrinsics)
    return nullptr; // no intrinsic: the load and its variable stay
  const glsl_type *t = var->type;
  if (glsl_type_is_matrix(t) && index)
    return load_per_element(b, op, glsl_get_matrix_columns(t), index, nc, bits);
  if (glsl_type_is_array(t) && index)
    return load_per_element(b, op, glsl_get_length(t), index, nc, bits);
  // The result is a single component here, so the load width must come from the variable's type:
  // for a three-component vector, three are loaded and one is extracted.
  if (index && glsl_type_is_vector(t)) // one component of a vector value
    return pyr_vector_extract(b, pyr_load_system_value(b, op, 0, glsl_get_vector_elements(t), bits), index);
  return pyr_load_system_value(b, op, 0, nc, bits);
}

// Handles only a direct deref of a system-value variable. Any location other than the perspective
// coordinate is taken as linear, so callers must not rely on it for other variables.
pyr_def *lower_interp(pyr_builder *b, pyr_intrinsic_instr *intr)
{
  pyr_deref_instr *deref = pyr_src_as_deref(intr->src[0]);
  if (!deref || deref->modes != pyr_var_system_value || deref->deref_type != pyr_deref_type_var)
    return nullptr;
  unsigned mode = unsigned(deref->var->data.location) == sv_barycentric_persp_coord
                      ? INTERP_MODE_SMOOTH
                      : INTERP_MODE_NOPERSPECTIVE;
  switch (intr->intrinsic) {
  case pyr_intrinsic_interp_deref_at_centroid:
    return _pyr_build_load_barycentric_coord_centroid(b, {.interp_mode = mode});
  case pyr_intrinsic_interp_deref_at_sample:
    return _pyr_build_load_barycentric_coord_at_sample(b, intr->src[1].def, {.interp_mode = mode});
  // The caller passes only three operations, so this case is the offset form, with the offset in
  // the second source.
  default:
    return _pyr_build_load_barycentric_coord_at_offset(b, intr->src[1].def, {.interp_mode = mode});
  }
}

bool is_intrinsic(const pyr_instr *instr, const void *) { return instr->type == pyr_instr_type_intrinsic; }

pyr_def *lower_system_values_lower(pyr_builder *b, pyr_instr *instr, void *)
{
  pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
  // An instruction without a result has no value to replace.
  if (!pyr_intrinsic_infos[intr->intrinsic].has_dest)
    return nullptr;
  const pyr_compiler_options &o = opts(b);
  switch (intr->intrinsic) {
  case pyr_intrinsic_load_vertex_id:
    if (!o.vertex_id_zero_based)
      return nullptr;
    // Adds the first vertex back to a zero-based id: id 5 in a draw starting at 100 gives 105.
    return pyr_iadd(b, _pyr_build_load_vertex_id_zero_base(b), _pyr_build_load_first_vertex(b));
  case pyr_intrinsic_load_base_vertex:
    if (!o.lower_base_vertex)
      return nullptr;
    // The AND acts as a select: an all-ones flag keeps the first vertex and a zero flag gives 0,
    // so the flag must be a full-width mask, not 1.
    return pyr_iand(b, _pyr_build_load_is_indexed_draw(b), _pyr_build_load_first_vertex(b));
  case pyr_intrinsic_load_helper_invocation:
    if (!o.helper_invocation_from_sample_mask)
      return nullptr;
    return pyr_build_lowered_load_helper_invocation(b);
  case pyr_intrinsic_load_local_invocation_id:
  case pyr_intrinsic_load_local_invocation_index:
  case pyr_intrinsic_load_num_workgroups:
  case pyr_intrinsic_load_workgroup_id:
  case pyr_intrinsic_load_workgroup_size: {
    const unsigned bits = intr->def.bit_size;
    if (bits == 32)
      return nullptr;
    // The load is kept and narrowed in place, then feeds the conversion back to the width its
    // users expect. The size must change before the conversion is built, or the conversion would
    // see the old width as its source. Loads already at 32 bits return above, so they are not
    // converted again.
    intr->def.bit_size = 32;
    return pyr_u2uN(b, &intr->def, bits);
  }
  case pyr_intrinsic_load_input:
  case pyr_intrinsic_load_per_primitive_input: {
    if (!o.layer_input_to_sysval || b->shader->info.stage != ZUNA_SHADER_FRAGMENT)
      return nullptr;
    // Only the low seven bits are compared with the slot; the higher bits carry other data and
    // would spoil the match.
    uint64_t sem = pyr_intrinsic_get(intr, PYR_INTRINSIC_IO_SEMANTICS);
    if ((sem & 0x7f) != VARYING_SLOT_LAYER)
      return nullptr;
    return _pyr_build_load_layer_id(b);
  }
  case pyr_intrinsic_interp_deref_at_centroid:
  case pyr_intrinsic_interp_deref_at_sample:
  case pyr_intrinsic_interp_deref_at_offset: return lower_interp(b, intr);
  case pyr_intrinsic_load_deref: return lower_load_deref(b, intr);
  default: return nullptr;
  }
}

} // namespace

// An invocation counts as a helper when it covers no sample. Under sample shading only its own bit
// matters: with mask 0b1011 and sample id 2, 0b1011 & 0b0100 is 0, so the result is true, although
// other samples are covered.
pyr_def *pyr_build_lowered_load_helper_invocation(pyr_builder *b)
{
  pyr_def *mask = _pyr_build_load_sample_mask_in(b);
  if (b->shader->info.fs.uses_sample_shading)
    mask = pyr_iand(b, mask, pyr_ishl(b, pyr_imm_int(b, 1), _pyr_build_load_sample_id(b)));
  return pyr_ieq(b, mask, pyr_imm_intN_t(b, 0, mask->bit_size));
}

bool pyr_lower_system_values(pyr_shader *shader)
{
  bool progress = pyr_shader_lower_instructions(shader, is_intrinsic, lower_system_values_lower, nullptr);
  // Replaced loads can leave their derefs behind. These must go before the scan below, which
  // counts any remaining variable deref as a use and would keep the variable.
  if (progress)
    pyr_remove_dead_derefs(shader);
  // Variables whose loads stayed (no intrinsic exists for them) stay too.
  pyr_foreach_variable_safe(var, &shader->variables) {
    if (!(var->data.mode & pyr_var_system_value))
      continue;
    // Searches every instruction of every function for a deref of this variable, so a use in any
    // function keeps it.
    bool used = false;
    pyr_foreach_function_impl(impl, shader) {
      pyr_foreach_block(block, impl) {
        pyr_foreach_instr(instr, block) {
          if (instr->type == pyr_instr_type_deref && pyr_instr_as_deref(instr)->deref_type == pyr_deref_type_var &&
              pyr_instr_as_deref(instr)->var == var)
            used = true;
        }
      }
    }
    // Unlinking the current node during the walk is why the loop uses the safe iterator.
    if (!used)
      pyr_node_remove(&var->node);
  }
  return progress;
}
