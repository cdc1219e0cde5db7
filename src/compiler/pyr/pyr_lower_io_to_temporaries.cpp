// Shader IO through shadow temporaries: inputs are copied in once at entry,
// outputs out once at exit (or before each vertex emission), so indirect
// indexing and partial writes only touch ordinary temporaries.
#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_io.h"
#include "util/hash_table.h"
#include "util/ralloc.h"

namespace {

// Working state for one run. The old lists take the shader's own variable objects, which are
// turned into the temporaries, and the new lists take clones that carry on as the real IO. Because
// the body's derefs already point at the old objects, ordinary loads and stores need no rewriting.
struct temps_state {
  pyr_shader *shader;
  pyr_function_impl *entrypoint;
  pyr_list old_inputs, old_outputs, new_inputs, new_outputs;
  hash_table *input_map; // temporary -> new input variable
};

const char *mode_word(uint32_t mode)
{
  switch (mode) {
  case pyr_var_shader_in: return "in";
  case pyr_var_shader_out: return "out";
  case pyr_var_mem_pixel_local_in: return "pls_in";
  case pyr_var_mem_pixel_local_out: return "pls_out";
  default: return "pls_inout";
  }
}

// Whether `stream` is among the streams of the components d receives.
bool stream_matches(const pyr_variable *d, const pyr_variable *s, unsigned stream)
{
  // Without per-component streams the field holds one plain stream number.
  if (!d->data.stream_per_component)
    return d->data.stream == stream;
  unsigned n = glsl_count_dword_slots(s->type, false);
  // Otherwise each component has two bits, lowest component first. A value of 4 (binary 0100) puts
  // component 0 on stream 0 and component 1 on stream 1; components past the fourth are not looked
  // at.
  for (unsigned c = 0; c < n && c < 4; c++)
    if (((d->data.stream >> (2 * c)) & 3u) == stream)
      return true;
  return false;
}

// Copies src_list into dest_list pairwise at the builder's cursor. Both lists must hold matching
// variables in the same order, which holds because shadow appends one clone per original while
// walking the old list.
void emit_copies(pyr_builder *b, pyr_list *dest_list, pyr_list *src_list, unsigned stream)
{
  pyr_list_node *dn = pyr_list_first(dest_list), *sn = pyr_list_first(src_list);
  for (; dn && sn; dn = pyr_node_next(dn), sn = pyr_node_next(sn)) {
    // The cast from list node to variable depends on the node sitting at the very start of
    // pyr_variable.
    pyr_variable *d = reinterpret_cast<pyr_variable *>(dn);
    pyr_variable *s = reinterpret_cast<pyr_variable *>(sn);
    // Plain outputs start undefined, pixel-local outputs are write-only and
    // pixel-local inputs read-only.
    if ((s->data.mode == pyr_var_shader_out && !s->data.fb_fetch_output) ||
        s->data.mode == pyr_var_mem_pixel_local_out || d->data.mode == pyr_var_mem_pixel_local_in)
      continue;
    // Temporaries have read_only cleared by shadow, so this drops only copies whose real
    // destination may not be written.
    if (d->data.read_only || !stream_matches(d, s, stream))
      continue;
    _pyr_build_copy_deref(b, &pyr_build_deref_var(b, d)->def, &pyr_build_deref_var(b, s)->def);
  }
}

// A jump has to stay the last instruction of its block, so code added at the block's end goes in
// front of it.
pyr_cursor before_closing_jump(pyr_block *block)
{
  return pyr_block_ends_in_jump(block) ? pyr_before_instr(pyr_block_last_instr(block))
                                       : pyr_after_block(block);
}

// Interpolates every leaf under the rest of the path from the input into the
// "-interp" variable; a non-constant index covers every element.
void emit_interp(pyr_builder *b, pyr_deref_instr **path, pyr_deref_instr *dst, pyr_deref_instr *src,
                 pyr_intrinsic_instr *interp)
{
  // The path ends with a null entry, and dst and src step down it in parallel so both name the
  // same element.
  for (; *path; path++) {
    pyr_deref_instr *d = *path;
    if (d->deref_type == pyr_deref_type_struct) {
      dst = pyr_build_deref_struct(b, dst, d->strct.index);
      src = pyr_build_deref_struct(b, src, d->strct.index);
    } else if (pyr_src_is_const(d->arr.index)) {
      int64_t i = int64_t(pyr_src_as_uint(d->arr.index));
      dst = pyr_build_deref_array_imm(b, dst, i);
      src = pyr_build_deref_array_imm(b, src, i);
    } else {
      // The index is known only at run time, so each element gets its own interpolation. For
      // in[i].f with three elements, three leaves are written, and the later load picks element i
      // from the temporary.
      unsigned len = glsl_get_length(src->type);
      for (unsigned i = 0; i < len; i++)
        emit_interp(b, path + 1, pyr_build_deref_array_imm(b, dst, i),
                    pyr_build_deref_array_imm(b, src, i), interp);
      // The recursive calls have already handled the rest of the path, so falling through would
      // emit one more leaf at the wrong level.
      return;
    }
  }
  pyr_intrinsic_instr *leaf = pyr_intrinsic_instr_create(b->shader, interp->intrinsic);
  leaf->num_components = interp->num_components;
  pyr_def_init(&leaf->instr, &leaf->def, interp->def.num_components, interp->def.bit_size);
  leaf->src[0] = pyr_src_for_ssa(&src->def);
  // The centroid form has one source; the other three carry an offset, sample or vertex operand
  // that every leaf shares.
  if (interp->intrinsic != pyr_intrinsic_interp_deref_at_centroid)
    leaf->src[1] = pyr_src_for_ssa(interp->src[1].def);
  pyr_builder_instr_insert(b, &leaf->instr);
  _pyr_build_store_deref(b, &dst->def, &leaf->def,
                         {.write_mask = pyr_component_mask(leaf->def.num_components)});
}

// Redirects one interpolation to the real input. The temporary holds a value that was already read
// at entry and can't be interpolated again, so the whole addressed part of the input is
// interpolated into a fresh local and the original access is replayed on that local.
void lower_interp(temps_state *st, pyr_builder *b, pyr_intrinsic_instr *interp, void *mem_ctx)
{
  pyr_deref_instr *deref = pyr_src_as_deref(interp->src[0]);
  if (!deref)
    return;
  pyr_deref_path path;
  pyr_deref_path_init(&path, deref, mem_ctx);
  pyr_deref_instr *root = path.path[0];
  // The map is keyed by the original variable, which is now the temporary. An access rooted
  // anywhere else is left as it was.
  hash_table_entry *e = root->deref_type == pyr_deref_type_var
                            ? _zuna_hash_table_search(st->input_map, root->var)
                            : nullptr;
  if (!e) {
    pyr_deref_path_finish(&path);
    return;
  }
  pyr_variable *input = static_cast<pyr_variable *>(e->data);
  // Everything is built right before the old instruction, where its operands and any dynamic
  // indices are already defined.
  b->cursor = pyr_before_instr(&interp->instr);
  char *name = ralloc_asprintf(mem_ctx, "%s-interp", input->name ? input->name : "");
  pyr_variable *tmp = pyr_local_variable_create(st->entrypoint, input->type, name);
  // Entry 0 of the path is the variable itself, already covered by the two root derefs, so the
  // walk starts at entry 1.
  emit_interp(b, &path.path[1], pyr_build_deref_var(b, tmp), pyr_build_deref_var(b, input), interp);
  pyr_deref_path_finish(&path);
  // The original chain, dynamic indices included, is repeated with the new local as its root.
  pyr_deref_instr *chain = pyr_clone_deref_instr(b, tmp, deref);
  pyr_def *v = _pyr_build_load_deref(b, glsl_get_vector_elements(chain->type),
                                     glsl_get_bit_size(chain->type), &chain->def);
  pyr_def_rewrite_uses(&interp->def, v);
  pyr_instr_remove_v(&interp->instr);
}

bool is_interp(const pyr_instr *instr)
{
  if (instr->type != pyr_instr_type_intrinsic)
    return false;
  switch (pyr_instr_as_intrinsic(const_cast<pyr_instr *>(instr))->intrinsic) {
  case pyr_intrinsic_interp_deref_at_centroid:
  case pyr_intrinsic_interp_deref_at_offset:
  case pyr_intrinsic_interp_deref_at_sample:
  case pyr_intrinsic_interp_deref_at_vertex: return true;
  default: return false;
  }
}

} // namespace

bool pyr_lower_io_vars_to_temporaries(pyr_shader *shader, pyr_function_impl *entrypoint, uint32_t modes)
{
  // Tessellation control outputs can be read by other invocations of the patch, so a private copy
  // would not do; stages after fragment are left alone too.
  const unsigned stage = shader->info.stage;
  if (stage == ZUNA_SHADER_TESS_CTRL || stage > ZUNA_SHADER_FRAGMENT) {
    pyr_progress(false, entrypoint, 0);
    return false;
  }
  // Owns the map, the scratch names, the deref paths and the predecessor array, so the single free
  // at the end releases them all.
  void *mem_ctx = ralloc_context(nullptr);
  temps_state st = {};
  st.shader = shader;
  st.entrypoint = entrypoint;
  pyr_list_init(&st.old_inputs);
  pyr_list_init(&st.old_outputs);
  pyr_list_init(&st.new_inputs);
  pyr_list_init(&st.new_outputs);
  st.input_map = _zuna_pointer_hash_table_create(mem_ctx);

  static const uint32_t order[] = {pyr_var_shader_in, pyr_var_shader_out, pyr_var_mem_pixel_local_in,
                                   pyr_var_mem_pixel_local_out, pyr_var_mem_pixel_local};
  // Modes are gathered one after another, so each list is grouped by mode. Everything but shader
  // inputs goes to the output lists.
  for (uint32_t mode : order) {
    if (!(modes & mode))
      continue;
    // The safe form is needed because the loop unlinks the variable it stands on.
    pyr_foreach_variable_safe(var, &shader->variables) {
      if (var->data.mode != mode)
        continue;
      pyr_node_remove(&var->node);
      pyr_list_push_tail(mode == pyr_var_shader_in ? &st.old_inputs : &st.old_outputs, &var->node);
    }
  }
  auto shadow = [&](pyr_list *old_list, pyr_list *new_list, bool inputs) {
    pyr_foreach_variable(var, old_list) {
      // The clone must be taken before any field below changes, since it has to keep the original
      // mode, name and flags.
      pyr_variable *nvar = pyr_variable_clone(var, shader);
      nvar->data.cannot_coalesce = 1;
      pyr_list_push_tail(new_list, &nvar->node);
      if (inputs)
        _zuna_hash_table_insert(st.input_map, var, nvar);
      // The name is copied first because the next call replaces the very string it formats from.
      // An output called color becomes out@color-temp, and the prefix needs the mode before it is
      // overwritten.
      char *old_name = ralloc_strdup(mem_ctx, var->name ? var->name : "");
      pyr_variable_set_namef(shader, var, "%s@%s-temp", mode_word(uint32_t(var->data.mode)), old_name);
      var->data.mode = pyr_var_shader_temp;
      // Inputs may be marked read-only, and emit_copies skips such destinations, so the entry copy
      // would never fill the temporary if this stayed set.
      var->data.read_only = 0;
      var->data.compact = 0;
      var->data.fb_fetch_output = 0;
    }
  };
  shadow(&st.old_outputs, &st.new_outputs, false);
  shadow(&st.old_inputs, &st.new_inputs, true);

  const bool outputs = modes & (pyr_var_shader_out | pyr_var_mem_pixel_local_out | pyr_var_mem_pixel_local);
  pyr_foreach_function_impl(impl, shader) {
    pyr_builder b = pyr_builder_create(impl);
    if ((modes & pyr_var_shader_in) && impl == entrypoint) {
      b.cursor = pyr_before_cf_list(&impl->body);
      emit_copies(&b, &st.old_inputs, &st.new_inputs, 0);
      if (stage == ZUNA_SHADER_FRAGMENT) {
        // Runs after the entry copies are in place and only in the entry point; the safe walk is
        // needed because lower_interp removes the current instruction.
        pyr_foreach_block(block, impl) {
          pyr_foreach_instr_safe(instr, block) {
            if (is_interp(instr))
              lower_interp(&st, &b, pyr_instr_as_intrinsic(instr), mem_ctx);
          }
        }
      }
    }
    // Emission hands over the current output values, so geometry shaders copy before each emit in
    // any function, not at exit. Only outputs on the emitted stream are copied.
    if (outputs && stage == ZUNA_SHADER_GEOMETRY) {
      pyr_foreach_block(block, impl) {
        pyr_foreach_instr_safe(instr, block) {
          if (instr->type != pyr_instr_type_intrinsic)
            continue;
          pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
          if (intr->intrinsic != pyr_intrinsic_emit_vertex &&
              intr->intrinsic != pyr_intrinsic_emit_vertex_with_counter)
            continue;
          b.cursor = pyr_before_instr(instr);
          emit_copies(&b, &st.new_outputs, &st.old_outputs,
                      unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_STREAM_ID)));
        }
      }
    } else if (outputs && impl == entrypoint) {
      b.cursor = pyr_before_cf_list(&impl->body);
      // Fills only temporaries whose old contents can be read, such as framebuffer-fetch outputs;
      // emit_copies skips the rest.
      emit_copies(&b, &st.old_outputs, &st.new_outputs, 0);
      // Each predecessor of the end block is one way out of the shader, early returns included,
      // and each needs its own copy. Sorting keeps the emitted order stable.
      pyr_block **preds = pyr_block_get_predecessors_sorted(impl->end_block, mem_ctx);
      for (unsigned i = 0; i < pyr_block_num_preds(impl->end_block); i++) {
        b.cursor = before_closing_jump(preds[i]);
        emit_copies(&b, &st.new_outputs, &st.old_outputs, 0);
      }
    }
    // Instructions were added but no blocks, so block indices and dominance still hold.
    pyr_progress(true, impl, pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca);
  }

  // The collected variables were unlinked above, so both the temporaries and the new IO variables
  // have to go back into the shader's list.
  pyr_list_append(&shader->variables, &st.old_inputs);
  pyr_list_append(&shader->variables, &st.old_outputs);
  pyr_list_append(&shader->variables, &st.new_inputs);
  pyr_list_append(&shader->variables, &st.new_outputs);
  // Derefs made before the pass still carry the IO modes of variables that are now temporaries.
  pyr_fixup_deref_modes(shader);
  ralloc_free(mem_ctx);
  return true;
}
