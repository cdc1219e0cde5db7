// Deref optimization: simplifies chains so the alias analysis and the memory
// passes see plain ones; and the demotion of constant memory to temporaries.
#include "compiler/pyr/pyr_census.h"
#include "compiler/pyr/pyr_deref.h"

namespace {

// A multiplier of zero stands for a cast that states no alignment.
bool has_alignment(const pyr_deref_instr *cast) { return cast->cast.align_mul != 0; }

// Accepts null, so callers can pass the result of a failed lookup directly.
bool is_cast_of_undef(const pyr_deref_instr *d)
{
  return d && d->deref_type == pyr_deref_type_cast &&
         pyr_def_instr(d->parent.def)->type == pyr_instr_type_undef;
}

// The caller must not use d afterwards, as it is removed once its uses have moved.
void replace_deref(pyr_deref_instr *d, pyr_def *with)
{
  pyr_def_rewrite_uses(&d->def, with);
  pyr_deref_instr_remove_if_unused(d);
}

// Resizes a vector to n components, repeating component 0 past the end.
pyr_def *resize_vector(pyr_builder *b, pyr_def *v, unsigned n)
{
  if (v->num_components == n)
    return v;
  unsigned swiz[16];
  for (unsigned i = 0; i < n; i++)
    swiz[i] = i < v->num_components ? i : 0;
  return pyr_swizzle(b, v, swiz, n);
}

// Drops modes that the parent already rules out: a deref marked shared or global under a parent
// marked shared becomes shared. A parent with more modes changes nothing. Since parents come first
// in the walk, a narrowing passes down a chain in one go.
bool opt_mode_narrowing(pyr_deref_instr *d)
{
  pyr_deref_instr *parent = pyr_src_as_deref(d->parent);
  if (!parent || parent->modes == d->modes ||
      (parent->modes & (pyr_var_resource_heap | pyr_var_sampler_heap)))
    return false;
  uint32_t modes = d->modes & parent->modes;
  if (modes == d->modes)
    return false;
  d->modes = modes;
  return true;
}

// Any step from an undefined pointer is undefined too, so the deref becomes a direct cast of the
// same undefined value with its own type and modes. Its children then find such a cast as their
// parent and fold in turn, until the load or store at the end can be dropped.
bool opt_undef_pointer(pyr_builder *b, pyr_deref_instr *d)
{
  pyr_deref_instr *parent = pyr_src_as_deref(d->parent);
  if (!is_cast_of_undef(parent))
    return false;
  pyr_deref_instr *cast = pyr_build_deref_cast(b, parent->parent.def, d->modes, d->type, 0);
  replace_deref(d, &cast->def);
  return true;
}

// Folds pointer arithmetic into the deref it starts from. Index zero vanishes; otherwise the index
// is added to that of an array parent, so stepping 2 on from element 3 of an array becomes element
// 5 of it.
bool opt_ptr_as_array(pyr_builder *b, pyr_deref_instr *d)
{
  pyr_deref_instr *parent = pyr_src_as_deref(d->parent);
  if (pyr_src_is_const(d->arr.index) && pyr_src_as_uint(d->arr.index) == 0) {
    pyr_def *with = d->parent.def;
    // With the step gone, a cast that changes nothing can be skipped as well. One with alignment
    // is kept, since the alignment would be lost with it.
    if (parent && parent->deref_type == pyr_deref_type_cast && !has_alignment(parent) &&
        pyr_deref_cast_is_trivial(parent))
      with = parent->parent.def;
    replace_deref(d, with);
    return true;
  }
  if (!parent || (parent->deref_type != pyr_deref_type_array &&
                  parent->deref_type != pyr_deref_type_ptr_as_array))
    return false;
  pyr_def *own = d->arr.index.def;
  pyr_def *theirs = parent->arr.index.def;
  // The conversion is a signed one, so that a step of -1 is still -1 after widening to the
  // parent's index size.
  if (own->bit_size != theirs->bit_size)
    own = pyr_type_convert(b, own, pyr_type_int, pyr_alu_type(pyr_type_int | theirs->bit_size), pyr_rounding_mode_undef);
  pyr_def *index = pyr_iadd(b, theirs, own);
  // The sum is known to be in bounds only if both steps were.
  d->arr.in_bounds = d->arr.in_bounds && parent->arr.in_bounds;
  pyr_src_rewrite(&d->arr.index, index);
  // Taking the parent's kind and the parent's own base makes d stand in the parent's place, with
  // the combined index.
  d->deref_type = parent->deref_type;
  pyr_src_rewrite(&d->parent, parent->parent.def);
  pyr_deref_instr_remove_if_unused(parent);
  return true;
}

// Tells whether the cast steps by the same stride as the array its parent indexes, in which case
// pointer arithmetic works equally well on the parent. The cast must have a deref as its parent.
bool is_trivial_array_cast(pyr_deref_instr *cast)
{
  pyr_deref_instr *parent = pyr_src_as_deref(cast->parent);
  if (parent->deref_type == pyr_deref_type_array) {
    pyr_deref_instr *grand = pyr_deref_instr_parent(parent);
    return grand && cast->cast.ptr_stride == glsl_get_explicit_stride(grand->type);
  }
  if (parent->deref_type == pyr_deref_type_ptr_as_array)
    return cast->cast.ptr_stride == pyr_deref_instr_array_stride(parent);
  return false;
}

// Strips arrays from both types in step, requiring equal lengths, then asks whether the cast
// merely views a combined sampler as its bare sampler part or as the texture with the same
// dimension, arrayness and result type.
bool sampler_cast_matches(const glsl_type *pt, const glsl_type *ct)
{
  while (glsl_type_is_array(pt) || glsl_type_is_array(ct)) {
    if (!glsl_type_is_array(pt) || !glsl_type_is_array(ct) ||
        glsl_get_length(pt) != glsl_get_length(ct))
      return false;
    pt = glsl_get_array_element(pt);
    ct = glsl_get_array_element(ct);
  }
  if (!glsl_type_is_sampler(pt))
    return false;
  const glsl_type *bare = glsl_bare_sampler_type();
  if (ct == bare)
    return true;
  return pt != bare && ct == glsl_texture_type(glsl_get_sampler_dim(pt), glsl_sampler_type_is_array(pt),
                                               glsl_get_sampler_result_type(pt));
}

// Tries several foldings in turn. Those that replace the cast return at once because it may be
// gone; the others edit it in place and fall through, so that a later one can build on the result.
bool opt_cast(pyr_builder *b, pyr_deref_instr *cast)
{
  bool progress = false;
  pyr_deref_instr *parent = pyr_src_as_deref(cast->parent);

  uint32_t pm, po;
  // An alignment is redundant if the parent already guarantees it. With a parent at multiples of
  // 16 plus 4 and a cast claiming multiples of 4 plus 0, 16 is at least 4 and 4 % 4 is 0, so the
  // claim goes. This has to come first, as the foldings below want a cast without alignment.
  if (has_alignment(cast) && parent && pyr_get_explicit_deref_align(parent, false, &pm, &po) &&
      pm >= cast->cast.align_mul && po % cast->cast.align_mul == cast->cast.align_offset) {
    cast->cast.align_mul = 0;
    cast->cast.align_offset = 0;
    progress = true;
  }

  // A pointer to a struct is also a pointer to a first field at offset 0. Turning the cast into a
  // member access keeps the chain visible to alias analysis, provided type and stride agree.
  if (!has_alignment(cast) && parent && glsl_type_is_struct(parent->type) &&
      glsl_get_length(parent->type) >= 1) {
    const glsl_struct_field *f0 = glsl_get_struct_field_data(parent->type, 0);
    if (f0->offset == 0 && cast->type == f0->type &&
        cast->cast.ptr_stride == glsl_get_explicit_stride(f0->type)) {
      pyr_deref_instr *member = pyr_build_deref_struct(b, parent, 0);
      replace_deref(cast, &member->def);
      return true;
    }
  }

  if (parent && sampler_cast_matches(parent->type, cast->type)) {
    pyr_def_rewrite_uses(&cast->def, &parent->def);
    pyr_instr_remove_v(&cast->instr);
    // Children of the cast now hang from a parent of another type, so their types have to be
    // derived again.
    pyr_deref_instr_fixup_child_types(parent);
    return true;
  }

  // In a cast of a cast, the outer one decides type and stride, and the inner one contributes at
  // most its alignment. The alignment is copied before the inner cast is bypassed, or it would be
  // lost.
  if (parent && parent->deref_type == pyr_deref_type_cast) {
    if (!has_alignment(cast)) {
      cast->cast.align_mul = parent->cast.align_mul;
      cast->cast.align_offset = parent->cast.align_offset;
    }
    pyr_src_rewrite(&cast->parent, parent->parent.def);
    pyr_deref_instr_remove_if_unused(parent);
    // The new source may not be a deref at all, so parent can be null from here on.
    parent = pyr_src_as_deref(cast->parent);
    progress = true;
  }

  // A cast that changes nothing gives way to its parent. Pointer-as-array users are the exception:
  // they take their stride from the cast, so they stay on it unless the parent steps by the same
  // stride.
  if (parent && !has_alignment(cast) && pyr_deref_cast_is_trivial(cast)) {
    bool array_cast = is_trivial_array_cast(cast);
    pyr_foreach_use_including_if_safe(use, &cast->def) {
      pyr_instr *user = pyr_src_parent_instr(use);
      if (user && user->type == pyr_instr_type_deref &&
          pyr_instr_as_deref(user)->deref_type == pyr_deref_type_ptr_as_array && !array_cast)
        continue;
      if (pyr_src_is_if(use))
        pyr_if_rewrite_condition(pyr_src_parent_if(use), &parent->def);
      else
        pyr_src_rewrite(use, &parent->def);
      progress = true;
    }
    if (pyr_deref_instr_remove_if_unused(cast))
      progress = true;
  }
  return progress;
}

bool opt_deref(pyr_builder *b, pyr_deref_instr *d)
{
  bool progress = false;
  // A variable deref is the root of a chain and has no parent to simplify against.
  if (d->deref_type == pyr_deref_type_var)
    return false;
  progress |= opt_mode_narrowing(d);
  switch (d->deref_type) {
  case pyr_deref_type_array:
  case pyr_deref_type_ptr_as_array:
  case pyr_deref_type_struct:
  case pyr_deref_type_cast:
    // On success d has been replaced, so nothing below may touch it.
    if (opt_undef_pointer(b, d))
      return true;
    break;
  default:
    break;
  }
  if (d->deref_type == pyr_deref_type_ptr_as_array)
    progress |= opt_ptr_as_array(b, d);
  else if (d->deref_type == pyr_deref_type_cast)
    progress |= opt_cast(b, d);
  return progress;
}

pyr_deref_instr *src_cast(pyr_src src)
{
  pyr_deref_instr *d = pyr_src_as_deref(src);
  return d && d->deref_type == pyr_deref_type_cast ? d : nullptr;
}

// Loads the parent's vector directly and converts the result. If a vector of four 32-bit
// components is read through a cast to two 64-bit ones, the load becomes 4 x 32 and a bitcast
// gives back 2 x 64, so users see the shape they had before.
bool opt_load_deref(pyr_builder *b, pyr_intrinsic_instr *load)
{
  bool progress = false;
  pyr_deref_instr *cast = src_cast(load->src[0]);
  if (cast && is_vector_bitcast_deref(cast, pyr_def_components_read(&load->def), false)) {
    pyr_deref_instr *parent = pyr_src_as_deref(cast->parent);
    unsigned old_comps = load->def.num_components, old_bits = load->def.bit_size;
    pyr_src_rewrite(&load->src[0], &parent->def);
    load->def.num_components = uint8_t(glsl_get_vector_elements(parent->type));
    load->def.bit_size = uint8_t(glsl_get_bit_size(parent->type));
    load->num_components = load->def.num_components;
    b->cursor = pyr_after_instr(&load->instr);
    pyr_def *v = &load->def;
    if (v->bit_size != old_bits)
      v = pyr_bitcast_vector(b, v, old_bits);
    v = resize_vector(b, v, old_comps);
    // Only uses behind the conversion are redirected. The conversion itself reads the load, and
    // redirecting that use would make it depend on its own result.
    if (v != &load->def)
      pyr_def_rewrite_uses_after_instr(&load->def, v, pyr_def_instr(v));
    pyr_deref_instr_remove_if_unused(cast);
    progress = true;
    cast = src_cast(load->src[0]);
  }
  if (is_cast_of_undef(cast)) {
    pyr_undef_instr *u = pyr_undef_instr_create(b->shader, load->def.num_components, load->def.bit_size);
    pyr_builder top = pyr_builder_create(b->impl);
    // The undefined value is placed at the top of the function, where it dominates every use of
    // the load.
    pyr_builder_instr_insert_at_top(&top, &u->instr);
    pyr_def_rewrite_uses(&load->def, &u->def);
    pyr_instr_remove_v(&load->instr);
    pyr_deref_instr_remove_if_unused(cast);
    return true;
  }
  return progress;
}

// The mirror of the load case: the value is converted to the parent's shape before the store. A
// mask of 0b11 on 64-bit components becomes 0b1111 on 32-bit ones.
bool opt_store_deref(pyr_builder *b, pyr_intrinsic_instr *store)
{
  bool progress = false;
  pyr_deref_instr *cast = src_cast(store->src[0]);
  uint32_t mask = uint32_t(pyr_intrinsic_get(store, PYR_INTRINSIC_WRITE_MASK));
  if (cast && is_vector_bitcast_deref(cast, mask, true)) {
    pyr_deref_instr *parent = pyr_src_as_deref(cast->parent);
    unsigned parent_bits = glsl_get_bit_size(parent->type);
    unsigned parent_comps = glsl_get_vector_elements(parent->type);
    pyr_def *value = store->src[1].def;
    unsigned old_bits = value->bit_size;
    // One past the highest written component: 0b0101 gives 32 - 29 = 3. Components above it are
    // cut off before the bitcast, and those resize_vector fills in afterwards are not in the new
    // mask.
    unsigned last = 32 - __builtin_clz(mask);
    pyr_def *v = pyr_trim_vector(b, value, last);
    if (old_bits != parent_bits)
      v = pyr_bitcast_vector(b, v, parent_bits);
    v = resize_vector(b, v, parent_comps);
    pyr_src_rewrite(&store->src[0], &parent->def);
    pyr_src_rewrite(&store->src[1], v);
    store->num_components = uint8_t(parent_comps);
    pyr_intrinsic_set(store, PYR_INTRINSIC_WRITE_MASK,
                      pyr_component_mask_reinterpret(mask, old_bits, parent_bits));
    pyr_deref_instr_remove_if_unused(cast);
    progress = true;
    cast = src_cast(store->src[0]);
  }
  // A store through an undefined pointer has no defined target, so it can simply go.
  if (is_cast_of_undef(cast)) {
    pyr_instr_remove_v(&store->instr);
    pyr_deref_instr_remove_if_unused(cast);
    return true;
  }
  return progress;
}

bool opt_intrinsic(pyr_builder *b, pyr_intrinsic_instr *intr)
{
  switch (intr->intrinsic) {
  case pyr_intrinsic_deref_mode_is: {
    pyr_deref_instr *d = pyr_src_as_deref(intr->src[0]);
    if (!d)
      return false;
    uint32_t modes = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_MEMORY_MODES));
    bool value;
    // The answer is known if all of the pointer's modes are among those asked for, or none is. A
    // pointer that may be shared or global, asked about shared, must wait until run time or a
    // later narrowing.
    if (!(d->modes & ~modes))
      value = true;
    else if (!(d->modes & modes))
      value = false;
    else
      return false;
    pyr_def_rewrite_uses(&intr->def, pyr_imm_bool(b, value));
    pyr_instr_remove_v(&intr->instr);
    pyr_deref_instr_remove_if_unused(d);
    return true;
  }
  case pyr_intrinsic_load_deref:
    return opt_load_deref(b, intr);
  case pyr_intrinsic_store_deref:
    return opt_store_deref(b, intr);
  default:
    return false;
  }
}

// An ALU instruction sees just the address, which a cast does not change, so it can read the
// cast's source directly.
bool opt_alu(pyr_alu_instr *alu)
{
  bool progress = false;
  for (unsigned i = 0; i < pyr_op_infos[alu->op].num_inputs; i++) {
    if (pyr_deref_instr *cast = src_cast(alu->src[i].src)) {
      pyr_src_rewrite(&alu->src[i].src, cast->parent.def);
      pyr_deref_instr_remove_if_unused(cast);
      progress = true;
    }
  }
  return progress;
}

} // namespace

bool is_vector_bitcast_deref(pyr_deref_instr *cast, uint32_t mask, bool is_write)
{
  // An empty mask is refused here because the bit count below is undefined for zero.
  if (cast->deref_type != pyr_deref_type_cast || has_alignment(cast) || !mask)
    return false;
  pyr_deref_instr *parent = pyr_src_as_deref(cast->parent);
  if (!parent || !glsl_type_is_vector_or_scalar(parent->type) ||
      !glsl_type_is_vector_or_scalar(cast->type))
    return false;
  unsigned cast_bits = glsl_get_bit_size(cast->type);
  unsigned parent_bits = glsl_get_bit_size(parent->type);
  // One-bit booleans have no fixed layout in memory, and an explicit stride can leave gaps between
  // components, so neither can be reinterpreted as a plain run of bits.
  if (cast_bits == 1 || parent_bits == 1 || glsl_get_explicit_stride(cast->type) ||
      glsl_get_explicit_stride(parent->type))
    return false;
  unsigned last = 32 - __builtin_clz(mask);
  // The accessed part has to fit in the parent: a mask of 0b111 on 32-bit components needs 12
  // bytes, more than the 8 of a two-component parent. Unused components at the end do not count.
  if (last * cast_bits / 8 > glsl_get_vector_elements(parent->type) * parent_bits / 8)
    return false;
  return !is_write || pyr_component_mask_can_reinterpret(mask, cast_bits, parent_bits);
}

bool pyr_opt_deref_impl(pyr_function_impl *impl)
{
  bool progress = false;
  pyr_builder b = pyr_builder_create(impl);
  // An alu reads a cast only after the walk has met it, a value coming
  // before its uses in structured order; the goto form is not so ordered.
  bool casts_met = !impl->structured;
  pyr_foreach_block(block, impl) {
    pyr_foreach_instr_safe(instr, block) {
      b.cursor = pyr_before_instr(instr);
      switch (instr->type) {
      case pyr_instr_type_deref:
        casts_met |= pyr_instr_as_deref(instr)->deref_type == pyr_deref_type_cast;
        if (opt_deref(&b, pyr_instr_as_deref(instr)))
          progress = casts_met = true;
        break;
      case pyr_instr_type_intrinsic:
        if (opt_intrinsic(&b, pyr_instr_as_intrinsic(instr)))
          progress = casts_met = true;
        break;
      case pyr_instr_type_alu:
        if (casts_met)
          progress |= opt_alu(pyr_instr_as_alu(instr));
        break;
      default:
        break;
      }
    }
  }
  return pyr_progress(progress, impl, 0x83);
}

bool pyr_opt_deref(pyr_shader *shader)
{
  bool progress = false;
  pyr_foreach_function_impl(impl, shader)
      progress |= pyr_opt_deref_impl(impl);
  return progress;
}

// Every rewrite starts from a mode test, a pointer-as-array, a deref whose
// modes differ from its parent's, or a cast: the cast of a deref or of an
// undefined value, or one an ALU reads (a load or store through a cast is
// rewritten only for those two parents).
bool pyr_opt_deref_may_act(const pyr_census &c)
{
  return c.deref_rewrite || c.has(pyr_intrinsic_deref_mode_is);
}

bool pyr_lower_constant_to_temp(pyr_shader *shader)
{
  bool progress = false;
  pyr_foreach_shader_variable(var, shader) {
    if (var->data.mode & pyr_var_mem_constant) {
      var->data.mode = pyr_var_shader_temp;
      progress = true;
    }
  }
  // The derefs still have the old mode after the variables change, so they are brought into line
  // before the variables are lowered to locals.
  pyr_fixup_deref_modes(shader);
  progress |= pyr_lower_global_vars_to_local(shader);
  return progress;
}
