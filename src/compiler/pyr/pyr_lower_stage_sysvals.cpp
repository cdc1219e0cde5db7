// System values one stage reads differently: the third tessellation
// coordinate, the view index as the device index, fragment system values
// delivered as inputs, and helper invocations tracked through demotes.
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_io.h"
#include "compiler/pyr/pyr_lower.h"

// In the triangle domain the three coordinates add up to 1, so the third is 1 - y - x: for x =
// 0.25 and y = 0.5 it is 0.25. Other domains get 0. The flag reaches the callback through a
// pointer to this function's own parameter, which lives until the pass returns.
bool pyr_lower_tess_coord_z(pyr_shader *shader, bool triangles)
{
  auto lower = [](pyr_builder *b, pyr_intrinsic_instr *intr, void *data) {
    if (intr->intrinsic != pyr_intrinsic_load_tess_coord)
      return false;
    b->cursor = pyr_before_instr(&intr->instr);
    pyr_def *xy = _pyr_build_load_tess_coord_xy(b);
    pyr_def *x = pyr_channel(b, xy, 0), *y = pyr_channel(b, xy, 1);
    pyr_def *z = *(bool *)data ? pyr_fsub(b, pyr_fsub(b, pyr_imm_floatN_t(b, 1.0, y->bit_size), y), x)
                               : pyr_imm_float(b, 0.0f);
    pyr_def *c[3] = {x, y, z};
    pyr_def_rewrite_uses(&intr->def, pyr_vec(b, c, 3));
    pyr_instr_remove_v(&intr->instr);
    return true;
  };
  return pyr_shader_intrinsics_pass(shader, lower,
                                    pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca,
                                    &triangles);
}

// Only variables are retargeted here; a load_view_index intrinsic is left as it is. No instruction
// changes, which is why all metadata can be kept.
bool pyr_lower_view_index_to_device_index(pyr_shader *shader)
{
  bool progress = false;
  pyr_foreach_shader_variable(var, shader) {
    if ((var->data.mode & pyr_var_system_value) && var->data.location == SYSTEM_VALUE_VIEW_INDEX) {
      var->data.location = SYSTEM_VALUE_DEVICE_INDEX;
      progress = true;
    }
  }
  pyr_shader_preserve_all_metadata(shader);
  return progress;
}

namespace {

// One system value in its forms: the variable location, the load intrinsic, and the varying slot
// and type that replace them. The type is a function so that it is looked up when a load is built.
struct SysvalVarying {
  unsigned sv;
  pyr_intrinsic_op op;
  unsigned slot;
  const glsl_type *(*type)();
};
// A row's position is its bit in the options' flags, so bit 3 (0x8) selects the layer. Reordering
// rows changes what callers ask for, and a new row also needs the array size, the 0x3f mask and
// both loop bounds raised.
const SysvalVarying sysval_varyings[6] = {
    {SYSTEM_VALUE_FRAG_COORD, pyr_intrinsic_load_frag_coord, VARYING_SLOT_POS, [] { return glsl_vec_type(4); }},
    {SYSTEM_VALUE_FRONT_FACE, pyr_intrinsic_load_front_face, VARYING_SLOT_FACE, [] { return glsl_bvec_type(1); }},
    {SYSTEM_VALUE_POINT_COORD, pyr_intrinsic_load_point_coord, VARYING_SLOT_PNTC, [] { return glsl_vec_type(2); }},
    {SYSTEM_VALUE_LAYER_ID, pyr_intrinsic_load_layer_id, VARYING_SLOT_LAYER, [] { return glsl_uvec_type(1); }},
    {SYSTEM_VALUE_VIEW_INDEX, pyr_intrinsic_load_view_index, VARYING_SLOT_VIEW_INDEX, [] { return glsl_uvec_type(1); }},
    {SYSTEM_VALUE_PRIMITIVE_ID, pyr_intrinsic_load_primitive_id, VARYING_SLOT_PRIMITIVE_ID,
     [] { return glsl_uvec_type(1); }},
};

pyr_alu_type alu_type_of(glsl_base_type t)
{
  switch (t) {
  case GLSL_TYPE_FLOAT: return pyr_alu_type(pyr_type_float | 32);
  case GLSL_TYPE_BOOL: return pyr_alu_type(pyr_type_bool | 1);
  case GLSL_TYPE_INT: return pyr_alu_type(pyr_type_int | 32);
  default: return pyr_alu_type(pyr_type_uint | 32);
  }
}

// Builds the replacement value at the cursor. Once inputs are lowered to intrinsics it emits an
// explicit input load from the slot; before that it goes through an input variable, and later
// lowering treats it like any other.
pyr_def *load_varying(pyr_builder *b, const SysvalVarying &sv)
{
  pyr_shader *shader = b->shader;
  const glsl_type *type = sv.type();
  const glsl_base_type base = glsl_get_base_type(type);
  const unsigned nc = glsl_get_vector_elements(type);
  if (shader->info.io_lowered) {
    pyr_io_semantics sem = {};
    sem.location = sv.slot;
    sem.num_slots = 1;
    const uint64_t packed = pyr_io_semantics_pack(sem);
    // Float inputs are interpolated at the pixel; integers and the face are read without
    // interpolation.
    if (base == GLSL_TYPE_FLOAT) {
      pyr_def *bary = pyr_load_barycentric(b, pyr_intrinsic_load_barycentric_pixel, INTERP_MODE_SMOOTH);
      return _pyr_build_load_interpolated_input(b, nc, 32, bary, pyr_imm_int(b, 0),
                                                {.dest_type = alu_type_of(base), .io_semantics = packed});
    }
    pyr_def *v = _pyr_build_load_input(b, nc, 32, pyr_imm_int(b, 0),
                                       {.dest_type = alu_type_of(base), .io_semantics = packed});
    // The face arrives as a 32-bit word; its readers want the boolean.
    return base == GLSL_TYPE_BOOL ? pyr_ine(b, v, pyr_imm_int(b, 0)) : v;
  }
  pyr_variable *var = pyr_get_variable_with_location(shader, pyr_var_shader_in, int(sv.slot), type);
  // Integer fragment inputs cannot be interpolated, so the variable has to be marked flat.
  if (shader->info.stage == ZUNA_SHADER_FRAGMENT && base != GLSL_TYPE_FLOAT && base != GLSL_TYPE_FLOAT16 &&
      base != GLSL_TYPE_DOUBLE)
    var->data.interpolation = INTERP_MODE_FLAT;
  return pyr_load_var(b, var);
}

} // namespace

// Works in two steps, because a system value may be present as a variable, as a load intrinsic or
// as both. Variables are moved to the input mode first, then the matching loads are replaced. Null
// options select nothing.
bool pyr_lower_sysvals_to_varyings(pyr_shader *shader, const pyr_lower_sysvals_to_varyings_options *options)
{
  const unsigned flags = options ? options->flags & 0x3f : 0;
  bool vars_changed = false;
  pyr_foreach_shader_variable(var, shader) {
    if (!(var->data.mode & pyr_var_system_value))
      continue;
    for (unsigned i = 0; i < 6; i++) {
      if ((flags & (1u << i)) && var->data.location == int(sysval_varyings[i].sv)) {
        var->data.location = int(sysval_varyings[i].slot);
        var->data.mode = pyr_var_shader_in;
        vars_changed = true;
      }
    }
  }
  // Derefs carry modes of their own, which must follow the variables that have just changed mode.
  if (vars_changed)
    pyr_fixup_deref_modes(shader);

  auto lower = [](pyr_builder *b, pyr_intrinsic_instr *intr, void *data) {
    // The callback captures nothing; the flags come in through the data pointer.
    const unsigned flags = *(const unsigned *)data;
    for (unsigned i = 0; i < 6; i++) {
      if (!(flags & (1u << i)) || intr->intrinsic != sysval_varyings[i].op)
        continue;
      b->cursor = pyr_before_instr(&intr->instr);
      pyr_def_rewrite_uses(&intr->def, load_varying(b, sysval_varyings[i]));
      pyr_instr_remove_v(&intr->instr);
      return true;
    }
    return false;
  };
  const bool loads = pyr_shader_intrinsics_pass(shader, lower,
                                                pyr_metadata_block_index | pyr_metadata_dominance |
                                                    pyr_metadata_loop_analysis | pyr_metadata_dominance_lca,
                                                (void *)&flags);
  return vars_changed || loads;
}

namespace {
bool is_helper_state_op(const pyr_instr *instr)
{
  if (instr->type != pyr_instr_type_intrinsic)
    return false;
  switch (pyr_instr_as_intrinsic(const_cast<pyr_instr *>(instr))->intrinsic) {
  case pyr_intrinsic_is_helper_invocation:
  case pyr_intrinsic_demote:
  case pyr_intrinsic_demote_if: return true;
  default: return false;
  }
}
} // namespace

// Keeps the helper state in a boolean variable: the initial state is stored on entry, each demote
// updates it, and each query becomes a load. Demotes stay in place, since they still have to take
// effect.
bool pyr_lower_is_helper_invocation(pyr_shader *shader)
{
  if (shader->info.stage != ZUNA_SHADER_FRAGMENT)
    return false;
  pyr_function_impl *entry = pyr_shader_get_entrypoint(shader);
  bool found = false, elsewhere = false;
  pyr_foreach_function_impl(impl, shader) {
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        found |= instr->type == pyr_instr_type_intrinsic &&
                 pyr_instr_as_intrinsic(instr)->intrinsic == pyr_intrinsic_is_helper_invocation;
        elsewhere |= impl != entry && is_helper_state_op(instr);
      }
    }
  }
  // Without a query nobody reads the state, so demotes alone need no tracking.
  if (!found || !entry)
    return false;

  // A local of the entry point serves when every query and demote is in its
  // body; when another function holds one, the state is a shader temporary
  // that every body reaches through a deref of its own.
  const char *const name = "gl_IsHelperInvocationEXT";
  pyr_variable *var = elsewhere ? pyr_variable_create(shader, pyr_var_shader_temp, glsl_bvec_type(1), name)
                                : pyr_local_variable_create(entry, glsl_bvec_type(1), name);
  pyr_builder b = pyr_builder_create(entry);
  // The store goes at the very start of the entry point, ahead of any demote or query in its body.
  b.cursor = pyr_before_block(pyr_start_block(entry));
  pyr_def *initial = shader->options && shader->options->helper_invocation_from_sample_mask
                         ? pyr_build_lowered_load_helper_invocation(&b)
                         : _pyr_build_load_helper_invocation(&b);
  pyr_deref_instr *entry_deref = pyr_build_deref_var(&b, var);
  _pyr_build_store_deref(&b, &entry_deref->def, initial, {.write_mask = 1});

  bool any = false;
  pyr_foreach_function_impl(impl, shader) {
    bool progress = false;
    pyr_deref_instr *deref = impl == entry ? entry_deref : nullptr;
    pyr_builder ib = pyr_builder_create(impl);
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr_safe(instr, block) {
        if (!is_helper_state_op(instr))
          continue;
        pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
        // Built on first need, so a function without such an operation gains nothing. Placing it
        // in the start block lets it dominate every use in the body.
        if (!deref) {
          ib.cursor = pyr_before_block(pyr_start_block(impl));
          deref = pyr_build_deref_var(&ib, var);
        }
        ib.cursor = pyr_before_instr(instr);
        switch (intr->intrinsic) {
        case pyr_intrinsic_is_helper_invocation:
          pyr_def_rewrite_uses(&intr->def, _pyr_build_load_deref(&ib, 1, 1, &deref->def));
          pyr_instr_remove_v(instr);
          break;
        case pyr_intrinsic_demote_if: {
          pyr_def *now = _pyr_build_load_deref(&ib, 1, 1, &deref->def);
          // The OR keeps the state sticky: a false condition cannot clear an earlier demote.
          _pyr_build_store_deref(&ib, &deref->def, pyr_ior(&ib, now, intr->src[0].def), {.write_mask = 1});
          break;
        }
        // An unconditional demote makes the invocation a helper whatever the state was before.
        default: _pyr_build_store_deref(&ib, &deref->def, pyr_imm_true(&ib), {.write_mask = 1}); break;
        }
        progress = true;
      }
    }
    any |= pyr_progress(progress, impl,
                        pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca);
  }
  return any;
}
