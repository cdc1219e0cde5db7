// Indirectly indexed function-local variables the caller's filter picks go
// to scratch memory: each gets a byte offset in the shader's scratch area and
// its loads and stores become load_scratch / store_scratch.
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_explicit_io.h"

namespace {

// The variable at the root of a chain, through casts of derefs; null when a
// cast of something that is not a deref ends it.
pyr_variable *root_variable(pyr_deref_instr *d)
{
  while (d) {
    switch (d->deref_type) {
    case pyr_deref_type_var: return d->var;
    case pyr_deref_type_cast:
    case pyr_deref_type_array:
    case pyr_deref_type_ptr_as_array:
    case pyr_deref_type_array_wildcard:
    case pyr_deref_type_struct: d = pyr_deref_instr_parent(d); break;
    }
  }
  return nullptr;
}

bool is_load_or_store_deref(pyr_instr *instr)
{
  if (instr->type != pyr_instr_type_intrinsic)
    return false;
  pyr_intrinsic_op op = pyr_instr_as_intrinsic(instr)->intrinsic;
  return op == pyr_intrinsic_load_deref || op == pyr_intrinsic_store_deref;
}

// The deref a load_deref or store_deref accesses.
pyr_deref_instr *access_deref(pyr_instr *instr)
{
  return pyr_src_as_deref(pyr_instr_as_intrinsic(instr)->src[0]);
}

// Lists the variables that have at least one indirect access. The scratch_candidate flag doubles
// as the mark for being listed already, so it must be clear on all variables beforehand; otherwise
// a variable would be missed.
void collect(pyr_shader *shader, util_dynarray *list)
{
  pyr_foreach_function_impl(impl, shader) {
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        if (!is_load_or_store_deref(instr))
          continue;
        pyr_deref_instr *d = access_deref(instr);
        if (!d || !(d->modes & pyr_var_function_temp) || !pyr_deref_instr_has_indirect(d))
          continue;
        pyr_variable *var = root_variable(d);
        if (var && !var->data.scratch_candidate) {
          var->data.scratch_candidate = 1;
          util_dynarray_append(list, pyr_variable *, var);
        }
      }
    }
  }
}

// Rewrites one access: the byte offset of the deref within its variable plus the variable's place
// in scratch gives the address. The variable must have been placed already, as its location is
// read here.
void lower_access(pyr_builder *b, pyr_intrinsic_instr *intr, pyr_deref_instr *deref, pyr_variable *var,
                  glsl_type_size_align_cb size_align)
{
  b->cursor = pyr_before_instr(&intr->instr);
  pyr_def *offset = pyr_build_deref_offset(b, deref, size_align);
  if (var->data.location)
    offset = pyr_iadd(b, offset, pyr_imm_intN_t(b, uint32_t(var->data.location), offset->bit_size));
  unsigned size, align;
  size_align(deref->type, &size, &align);

  if (intr->intrinsic == pyr_intrinsic_load_deref) {
    // A 1-bit boolean occupies 32 bits in scratch. Stores widen it and loads narrow it again, so
    // the two branches must change together.
    const unsigned bits = intr->def.bit_size == 1 ? 32 : intr->def.bit_size;
    // If the callback reports alignment 0, the component size in bytes is used, for instance 4 for
    // 32-bit values.
    pyr_def *v = _pyr_build_load_scratch(b, intr->def.num_components, bits, offset,
                                         {.align_mul = align ? align : bits / 8});
    if (intr->def.bit_size == 1)
      v = pyr_b2b1(b, v);
    pyr_def_rewrite_uses(&intr->def, v);
  } else {
    pyr_def *value = intr->src[1].def;
    if (value->bit_size == 1)
      value = pyr_b2b32(b, value);
    // A write mask of 0 is taken to mean all components.
    uint32_t mask = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_WRITE_MASK));
    if (!mask)
      mask = pyr_component_mask(value->num_components);
    _pyr_build_store_scratch(b, value, offset,
                             {.align_mul = align ? align : value->bit_size / 8u, .write_mask = mask});
  }
  // The access has to go first, because until then it still uses the deref.
  pyr_instr_remove_v(&intr->instr);
  pyr_deref_instr_remove_if_unused(deref);
}

} // namespace

// Follows child derefs recursively down to the accesses at their ends. Any other kind of user
// makes the answer false, since it would go on needing the deref after the loads and stores have
// been rewritten.
bool only_used_for_load_store(pyr_deref_instr *deref)
{
  pyr_foreach_use_including_if(src, &deref->def) {
    pyr_instr *user = pyr_src_parent_instr(src);
    if (!user)
      continue; // an if condition
    if (is_load_or_store_deref(user)) {
      // A store of the deref's value as data is not an access through it.
      if (src != &pyr_instr_as_intrinsic(user)->src[0])
        return false;
      continue;
    }
    if (user->type == pyr_instr_type_deref && only_used_for_load_store(pyr_instr_as_deref(user)))
      continue;
    return false;
  }
  return true;
}

bool pyr_lower_vars_to_scratch_global(pyr_shader *shader, glsl_type_size_align_cb size_align,
                                      pyr_vars_to_scratch_filter_cb filter, void *filter_data)
{
  // Flags left over from earlier work would make collect skip variables, so all are cleared, for
  // shader-wide variables as well as locals.
  pyr_foreach_shader_variable(var, shader)
    var->data.scratch_candidate = 0;
  pyr_foreach_function_impl(impl, shader) {
    pyr_foreach_variable(var, &impl->locals)
      var->data.scratch_candidate = 0;
  }

  util_dynarray list;
  util_dynarray_init(&list, nullptr);
  collect(shader, &list);
  auto any_marked = [&list] {
    util_dynarray_foreach(&list, pyr_variable *, v)
      if ((*v)->data.scratch_candidate)
        return true;
    return false;
  };
  if (!util_dynarray_num_elements(&list, pyr_variable *)) {
    util_dynarray_fini(&list);
    return false;
  }
  // The filter decides through the flags: variables whose scratch_candidate is still set
  // afterwards go on, and the others keep their ordinary storage.
  filter(&list, filter_data);
  if (!any_marked()) {
    util_dynarray_fini(&list);
    return false;
  }

  // Dead derefs go; a marked variable with another kind of use stays.
  bool progress = false;
  // This check covers the whole shader before any variable is placed, because a single unsuitable
  // use in any function must keep the variable out of scratch. Starting at the variable derefs is
  // enough, as the check descends to their children.
  pyr_foreach_function_impl(impl, shader) {
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr_safe(instr, block) {
        if (instr->type != pyr_instr_type_deref)
          continue;
        pyr_deref_instr *d = pyr_instr_as_deref(instr);
        if (pyr_deref_instr_remove_if_unused(d)) {
          progress = true;
          continue;
        }
        if (d->deref_type == pyr_deref_type_var && d->var->data.scratch_candidate && !only_used_for_load_store(d))
          d->var->data.scratch_candidate = 0;
      }
    }
  }

  util_dynarray_foreach(&list, pyr_variable *, vp) {
    pyr_variable *var = *vp;
    if (!var->data.scratch_candidate)
      continue;
    // The variable leaves its list of declarations, but the object is still needed: derefs point
    // to it, and the rewriting below reads its flag and location.
    pyr_node_remove(&var->node);
    unsigned size, align;
    size_align(var->type, &size, &align);
    align = align ? align : 1;
    // With scratch_size at 10, a variable of size 24 and alignment 8 is placed at 16, and
    // scratch_size becomes 40.
    var->data.location = int32_t((shader->scratch_size + align - 1) / align * align);
    shader->scratch_size = uint32_t(var->data.location) + size;
  }

  // Every load and store of a chosen variable is rewritten here, the directly indexed ones too,
  // since a mix would leave its values split between two storages.
  pyr_foreach_function_impl(impl, shader) {
    pyr_builder b = pyr_builder_create(impl);
    bool impl_progress = false;
    pyr_foreach_block(block, impl) {
      // The safe form of the loop is needed because lower_access removes the instruction being
      // visited.
      pyr_foreach_instr_safe(instr, block) {
        if (!is_load_or_store_deref(instr))
          continue;
        pyr_deref_instr *d = access_deref(instr);
        pyr_variable *var = d ? root_variable(d) : nullptr;
        if (!var || !var->data.scratch_candidate)
          continue;
        lower_access(&b, pyr_instr_as_intrinsic(instr), d, var, size_align);
        impl_progress = true;
      }
    }
    progress |= pyr_progress(impl_progress, impl,
                             pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca);
  }

  // The flag is only scratch state of this pass, so it is reset before the list is released.
  util_dynarray_foreach(&list, pyr_variable *, vp)
    (*vp)->data.scratch_candidate = 0;
  util_dynarray_fini(&list);
  return progress;
}
