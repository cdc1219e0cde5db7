// copy_deref into one load/store pair per vector or scalar leaf; array
// wildcards are enumerated element by element, the outer level first.
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_ssa_lowering.h"

// Turns both sides of a copy into null-terminated deref paths and walks them together from their
// roots. Each walk rebuilds steps until it meets a wildcard; the recursion then picks the same
// element on both sides and resumes behind that wildcard. Once neither side has a wildcard left, a
// load and a store are emitted. The pass then removes the copy, and after it the derefs that lost
// their last use.
static unsigned leaf_bit_size(const glsl_type *t)
{
  return glsl_type_is_boolean(t) ? 1 : glsl_get_bit_size(t);
}

// Array derefs are built with an index as wide as the parent deref's value. The conversion is
// signed, so a negative index keeps its value when widened.
static pyr_def *index_to_bit_size(pyr_builder *b, pyr_def *index, unsigned bit_size)
{
  if (index->bit_size == bit_size)
    return index;
  return pyr_type_convert(b, index, pyr_type_int, pyr_alu_type(pyr_type_int | bit_size),
                          pyr_rounding_mode_undef);
}

// Rebuilds the remaining steps on `parent` up to the next wildcard, which
// then heads *rest; with no wildcard left *rest becomes null.
static pyr_deref_instr *build_deref_to_next_wildcard(pyr_builder *b, pyr_deref_instr *parent,
                                                     pyr_deref_instr ***rest)
{
  for (; **rest; (*rest)++) {
    pyr_deref_instr *step = **rest;
    if (step->deref_type == pyr_deref_type_array_wildcard)
      return parent;
    // Before the first wildcard the original chain is still intact, so its steps are reused. Once
    // an element has replaced a wildcard, the parents differ and every later step is built anew.
    if (pyr_deref_instr_parent(step) == parent) {
      parent = step;
      continue;
    }
    switch (step->deref_type) {
    case pyr_deref_type_struct:
      parent = pyr_build_deref_struct(b, parent, step->strct.index);
      break;
    case pyr_deref_type_array:
      parent = pyr_build_deref_array(b, parent,
                                     index_to_bit_size(b, step->arr.index.def, parent->def.bit_size));
      break;
    case pyr_deref_type_ptr_as_array:
      parent = pyr_build_deref_ptr_as_array(
          b, parent, index_to_bit_size(b, step->arr.index.def, parent->def.bit_size));
      break;
    case pyr_deref_type_cast:
      parent = pyr_build_deref_cast_with_alignment(b, parent, step->modes, step->type,
                                                   step->cast.ptr_stride, step->cast.align_mul,
                                                   step->cast.align_offset);
      break;
    default:
      return parent;
    }
  }
  *rest = nullptr;
  return parent;
}

static void emit_deref_copy_load_store(pyr_builder *b, pyr_deref_instr *dst,
                                       pyr_deref_instr **dst_rest, pyr_deref_instr *src,
                                       pyr_deref_instr **src_rest, uint32_t access)
{
  // A path that is used up counts the same as no path at all.
  if (dst_rest && !*dst_rest)
    dst_rest = nullptr;
  if (src_rest && !*src_rest)
    src_rest = nullptr;
  if (dst_rest || src_rest) {
    if (dst_rest)
      dst = build_deref_to_next_wildcard(b, dst, &dst_rest);
    if (src_rest)
      src = build_deref_to_next_wildcard(b, src, &src_rest);
  }

  if (dst_rest || src_rest) {
    // A side without a remaining wildcard is indexed by i as well, so a whole array can stand
    // opposite a wildcard. Wildcards over lengths 2 and 3 give six pairs: [0][0], [0][1], [0][2],
    // then [1][0] to [1][2].
    unsigned length = glsl_get_length(src->type);
    for (unsigned i = 0; i < length; i++) {
      emit_deref_copy_load_store(b, pyr_build_deref_array_imm(b, dst, i),
                                 dst_rest ? dst_rest + 1 : nullptr,
                                 pyr_build_deref_array_imm(b, src, i),
                                 src_rest ? src_rest + 1 : nullptr, access);
    }
    return;
  }

  unsigned n = glsl_get_vector_elements(src->type);
  pyr_def *value = _pyr_build_load_deref(b, n, leaf_bit_size(src->type), &src->def, {.access = access});
  _pyr_build_store_deref(b, &dst->def, value,
                         {.write_mask = pyr_component_mask(n), .access = access});
}

// Emits the replacement ahead of the copy but leaves the copy itself in place; removing it is up
// to the caller.
void pyr_lower_deref_copy_instr(pyr_builder *b, pyr_intrinsic_instr *copy)
{
  pyr_deref_path dst_path, src_path;
  pyr_deref_path_init(&dst_path, pyr_src_as_deref(copy->src[0]), nullptr);
  pyr_deref_path_init(&src_path, pyr_src_as_deref(copy->src[1]), nullptr);
  b->cursor = pyr_before_instr(&copy->instr);
  uint32_t access = uint32_t(pyr_intrinsic_get(copy, PYR_INTRINSIC_SRC_ACCESS));
  emit_deref_copy_load_store(b, dst_path.path[0], &dst_path.path[1], src_path.path[0],
                             &src_path.path[1], access);
  pyr_deref_path_finish(&dst_path);
  pyr_deref_path_finish(&src_path);
}

bool pyr_lower_var_copies(pyr_shader *shader)
{
  // Set even when the shader holds no copy at all.
  shader->info.copies_expanded = 1;
  bool any = false;
  pyr_foreach_function_impl(impl, shader) {
    bool progress = false;
    pyr_builder b = pyr_builder_create(impl);
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr_safe(instr, block) {
        pyr_intrinsic_instr *copy = pyr_instr_as_copy_deref(instr);
        if (!copy)
          continue;
        pyr_lower_deref_copy_instr(&b, copy);
        pyr_deref_instr *dst = pyr_src_as_deref(copy->src[0]);
        pyr_deref_instr *src = pyr_src_as_deref(copy->src[1]);
        // The copy must be unlinked first, since its own uses would keep both derefs alive. Its
        // memory is freed last.
        pyr_instr_remove_v(&copy->instr);
        pyr_deref_instr_remove_if_unused(dst);
        pyr_deref_instr_remove_if_unused(src);
        pyr_instr_free(&copy->instr);
        progress = true;
      }
    }
    pyr_progress(progress, impl,
                 pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca);
    any |= progress;
  }
  return any;
}
