// Non-constant array indexing of variable accesses to balanced if-trees on
// the index whose leaves access constant elements (loads merged by phis).
// Indices below 0 reach element 0, indices past the end the last element.
#include <algorithm>
#include <cstdint>

#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_deref.h"
#include "util/ralloc.h"
#include "util/set.h"

namespace {

// Walks the deref path and calls emit_indirect_load_store_deref at a variable index. That function
// calls back here at its leaves with the rest of the path, so a[i][j] grows a tree for j inside
// each leaf of the tree for i. dest is null for a store and src is null for a load.
void emit_load_store_deref(pyr_builder *b, pyr_intrinsic_instr *orig, pyr_deref_instr *parent,
                           pyr_deref_instr **path, pyr_def **dest, pyr_def *src);

// Halves the range [start, end) until one element is left. With length 4 and index 3 the tests are
// 3 < 2 and 3 < 3, both false, which ends at element 3. Index -5 passes its tests and ends at 0,
// index 9 fails them and ends at 3. The range must not be empty, since it would never shrink to
// one element.
void emit_indirect_load_store_deref(pyr_builder *b, pyr_intrinsic_instr *orig, pyr_deref_instr *parent,
                                    pyr_deref_instr **path, int64_t start, int64_t end, pyr_def **dest,
                                    pyr_def *src)
{
  if (end == start + 1) {
    pyr_deref_instr *d = pyr_build_deref_array_imm(b, parent, start);
    emit_load_store_deref(b, orig, d, path + 1, dest, src);
    return;
  }
  const int64_t mid = start + (end - start) / 2;
  // path still points at the array deref being split and moves on only at a leaf, so the whole
  // tree tests the same index value.
  pyr_def *index = (*path)->arr.index.def;
  pyr_def *then_def = nullptr, *else_def = nullptr;
  // The signed comparison is what sends negative indices towards element 0. The constant takes the
  // index's bit size because both operands must match.
  struct pyr_if *nif = pyr_push_if(b, pyr_ilt(b, index, pyr_imm_intN_t(b, uint64_t(int64_t(mid)), index->bit_size)));
  emit_indirect_load_store_deref(b, orig, parent, path, start, mid, dest ? &then_def : nullptr, src);
  pyr_push_else(b, nif);
  emit_indirect_load_store_deref(b, orig, parent, path, mid, end, dest ? &else_def : nullptr, src);
  pyr_pop_if(b, nif);
  // The phi belongs after pyr_pop_if, where the two branches meet. A store yields no value, so it
  // passes a null dest down and needs no phi.
  if (dest)
    *dest = pyr_if_phi(b, then_def, else_def);
}

void emit_load_store_deref(pyr_builder *b, pyr_intrinsic_instr *orig, pyr_deref_instr *parent,
                           pyr_deref_instr **path, pyr_def **dest, pyr_def *src)
{
  for (; *path; path++) {
    pyr_deref_instr *d = *path;
    // The leaves of the tree finish the access with the rest of the path, hence the return instead
    // of another loop step.
    if (d->deref_type == pyr_deref_type_array && !pyr_src_is_const(d->arr.index)) {
      emit_indirect_load_store_deref(b, orig, parent, path, 0, int64_t(glsl_get_length(parent->type)), dest, src);
      return;
    }
    // An existing deref is reused while it still hangs off the current parent. Once a leaf has put
    // in a constant element, parent differs from the original chain and the remaining links are
    // rebuilt on top of it.
    if (pyr_deref_instr_parent(d) == parent) {
      parent = d;
      continue;
    }
    switch (d->deref_type) {
    case pyr_deref_type_array: parent = pyr_build_deref_array(b, parent, d->arr.index.def); break;
    case pyr_deref_type_ptr_as_array: parent = pyr_build_deref_ptr_as_array(b, parent, d->arr.index.def); break;
    case pyr_deref_type_struct: parent = pyr_build_deref_struct(b, parent, d->strct.index); break;
    case pyr_deref_type_array_wildcard: parent = pyr_build_deref_array_wildcard(b, parent); break;
    case pyr_deref_type_cast:
      parent = pyr_build_deref_cast_with_alignment(b, parent, parent->modes, d->type, d->cast.ptr_stride,
                                                   d->cast.align_mul, d->cast.align_offset);
      break;
    default: break;
    }
  }
  if (orig->intrinsic == pyr_intrinsic_store_deref) {
    uint32_t wm = uint32_t(pyr_intrinsic_get(orig, PYR_INTRINSIC_WRITE_MASK)) &
                  pyr_component_mask(src->num_components);
    if (!wm)
      wm = pyr_component_mask(src->num_components);
    _pyr_build_store_deref(b, &parent->def, src, {.write_mask = wm});
    return;
  }
  // Loads and the interpolation intrinsics share this code: the opcode is copied, source 0 becomes
  // the new deref, and further sources such as a sample or an offset are passed on as they were.
  pyr_intrinsic_instr *load = pyr_intrinsic_instr_create(b->shader, orig->intrinsic);
  load->num_components = orig->num_components;
  pyr_def_init(&load->instr, &load->def, orig->def.num_components, orig->def.bit_size);
  load->src[0] = pyr_src_for_ssa(&parent->def);
  for (unsigned i = 1; i < pyr_intrinsic_infos[orig->intrinsic].num_srcs; i++)
    load->src[i] = pyr_src_for_ssa(orig->src[i].def);
  pyr_builder_instr_insert(b, &load->instr);
  *dest = &load->def;
}

bool handled(const pyr_intrinsic_instr *intr)
{
  switch (intr->intrinsic) {
  case pyr_intrinsic_load_deref:
  case pyr_intrinsic_store_deref:
  case pyr_intrinsic_interp_deref_at_centroid:
  case pyr_intrinsic_interp_deref_at_offset:
  case pyr_intrinsic_interp_deref_at_sample:
  case pyr_intrinsic_interp_deref_at_vertex: return true;
  default: return false;
  }
}

bool lower_indirects_impl(pyr_function_impl *impl, uint32_t modes, const set *vars, uint32_t max_length)
{
  pyr_shader *shader = pyr_impl_shader(impl);
  pyr_builder b = pyr_builder_create(impl);
  void *mem_ctx = ralloc_context(nullptr);
  bool progress = false;
  pyr_foreach_block_safe(block, impl) {
    pyr_foreach_instr_safe(instr, block) {
      if (instr->type != pyr_instr_type_intrinsic)
        continue;
      pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
      if (!handled(intr))
        continue;
      pyr_deref_instr *deref = pyr_src_as_deref(intr->src[0]);
      if (!deref)
        continue;
      // The number of leaves. A runtime-sized array (length 0) has no tree,
      // and a product past 32 bits is refused rather than wrapped.
      uint64_t length = 1;
      bool indirect = false, rooted = true;
      pyr_deref_instr *d = deref;
      // Lengths are multiplied only at variable indices: a[i][2][j] with lengths 4, 3 and 8 gives
      // 32 leaves. A chain that ends without reaching a variable is left alone.
      while (d->deref_type != pyr_deref_type_var) {
        pyr_deref_instr *parent = pyr_deref_instr_parent(d);
        if (!parent) {
          rooted = false;
          break;
        }
        if (d->deref_type == pyr_deref_type_array && !pyr_src_is_const(d->arr.index)) {
          // length is at most 2^32 before the multiplication, so its product with a 32-bit array
          // length fits in 64 bits. The cap keeps that true for the next level.
          length = std::min<uint64_t>(length * glsl_get_length(parent->type), uint64_t(UINT32_MAX) + 1);
          indirect = true;
        }
        d = parent;
      }
      if (!rooted || !indirect || length == 0 || length > UINT32_MAX || length > max_length ||
          glsl_type_is_cmat(d->type))
        continue;
      const pyr_variable *var = d->var;
      // Compact variables are lowered whatever modes says, except for inputs or outputs whose
      // stage bit marks indirect access as supported.
      if (var->data.compact) {
        const pyr_compiler_options *o = shader->options;
        const unsigned bit = 1u << shader->info.stage;
        if (var->data.mode == pyr_var_shader_in && o && (o->support_indirect_inputs & bit))
          continue;
        if (var->data.mode == pyr_var_shader_out && o && (o->support_indirect_outputs & bit))
          continue;
      } else if (!(var->data.mode & modes)) {
        continue;
      }
      if (vars && !_zuna_set_search(vars, var))
        continue;

      // The insertion point comes from the previous instruction because instr is unlinked before
      // the new code is built. Without a previous instruction the code goes to the front of the
      // block.
      pyr_instr *prev = pyr_instr_prev(instr);
      b.cursor = prev ? pyr_after_instr(prev) : pyr_before_block(block);
      pyr_def *stored = intr->intrinsic == pyr_intrinsic_store_deref ? intr->src[1].def : nullptr;
      pyr_instr_remove_v(instr);
      pyr_deref_path path;
      pyr_deref_path_init(&path, deref, mem_ctx);
      pyr_def *result = nullptr;
      emit_load_store_deref(&b, intr, path.path[0], &path.path[1], stored ? nullptr : &result, stored);
      pyr_deref_path_finish(&path);
      if (result)
        pyr_def_rewrite_uses(&intr->def, result);
      progress = true;
    }
  }
  ralloc_free(mem_ctx);
  // The new ifs change the control flow, so no analysis is declared as kept.
  pyr_progress(progress, impl, pyr_metadata_none);
  return progress;
}

} // namespace

bool pyr_lower_indirect_derefs_to_if_else_trees(pyr_shader *shader, uint32_t modes, uint32_t max_length)
{
  bool progress = false;
  pyr_foreach_function_impl(impl, shader)
    progress |= lower_indirects_impl(impl, modes, nullptr, max_length);
  return progress;
}
