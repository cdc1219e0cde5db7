// Vector phis split into narrower phis, so that copy propagation and dead-code
// removal can work per component on the values the phi merges.
#include "compiler/pyr/pyr_alu_lowering.h"

namespace {

// A predecessor closes a loop when it ends in a continue, or when it has no jump and is the last
// node of the loop body, so that control falls off the end back to the header. A block ending in
// some other jump, such as a break, gives false.
bool is_back_edge(const pyr_block *pred)
{
  const pyr_jump_instr *jump = pyr_block_last_jump(const_cast<pyr_block *>(pred));
  if (jump)
    return jump->type == pyr_jump_continue;
  return pred->cf_node.parent && pred->cf_node.parent->type == pyr_cf_node_loop &&
         pyr_cf_node_is_last(&pred->cf_node);
}

// Judges a source by the instruction that produces it. Kinds not listed, undefs among them, give
// no reason to split.
bool is_phi_src_scalarizable(const pyr_phi_src *src)
{
  pyr_instr *instr = pyr_def_instr(src->src.def);
  switch (instr->type) {
  case pyr_instr_type_alu: {
    pyr_op op = pyr_instr_as_alu(instr)->op;
    return op == pyr_op_mov || pyr_op_infos[op].output_size == 0 || pyr_op_is_vec(op);
  }
  case pyr_instr_type_load_const: return true;
  case pyr_instr_type_intrinsic: {
    pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
    switch (intr->intrinsic) {
    case pyr_intrinsic_interp_deref_at_centroid:
    case pyr_intrinsic_interp_deref_at_offset:
    case pyr_intrinsic_interp_deref_at_sample:
    case pyr_intrinsic_interp_deref_at_vertex:
    case pyr_intrinsic_load_global:
    case pyr_intrinsic_load_global_constant:
    case pyr_intrinsic_load_input:
    case pyr_intrinsic_load_per_primitive_input:
    case pyr_intrinsic_load_ssbo:
    case pyr_intrinsic_load_ubo:
    case pyr_intrinsic_load_uniform: return true;
    case pyr_intrinsic_load_deref: {
      pyr_deref_instr *deref = pyr_instr_as_deref(pyr_def_instr(intr->src[0].def));
      // A single temporary mode among those the deref may have is enough to reject the load.
      return !(deref->modes & (pyr_var_shader_temp | pyr_var_function_temp));
    }
    default: return false;
    }
  }
  case pyr_instr_type_phi: return is_back_edge(src->pred);
  default: return false;
  }
}

// The result is a piece width and not a flag: 1 asks for single components, 0 leaves the phi
// whole. One splittable source is enough, because the others just get a swizzle in their
// predecessor.
uint8_t should_lower_phi(const pyr_phi_instr *phi, const void *)
{
  pyr_foreach_phi_src(src, const_cast<pyr_phi_instr *>(phi)) {
    if (is_phi_src_scalarizable(src))
      return 1;
  }
  return 0;
}

// Splits one phi; `after_phis` is where the recombining vec goes.
void split_phi(pyr_builder *b, pyr_phi_instr *phi, unsigned width, pyr_cursor after_phis)
{
  unsigned n = phi->def.num_components, bits = phi->def.bit_size;
  pyr_scalar comps[16];
  // The last piece takes what is left: 5 components at width 2 give pieces of 2, 2 and 1, starting
  // at 0, 2 and 4.
  for (unsigned s = 0; s < n; s += width) {
    unsigned k = n - s < width ? n - s : width;
    pyr_phi_instr *part = pyr_phi_instr_create(b->shader);
    pyr_def_init(&part->instr, &part->def, k, bits);
    pyr_foreach_phi_src(src, phi) {
      // A phi reads its source on the incoming edge, so the swizzle has to sit in the predecessor,
      // ahead of the jump that ends it.
      b->cursor = pyr_before_block_end_jump(src->pred);
      pyr_def *v = src->src.def, *nv;
      if (pyr_def_instr(v)->type == pyr_instr_type_undef) {
        nv = pyr_undef(b, k, bits);
      } else {
        unsigned swz[16];
        for (unsigned i = 0; i < k; i++)
          swz[i] = s + i;
        nv = s == 0 && k == v->num_components ? v : pyr_swizzle(b, v, swz, k);
      }
      pyr_phi_instr_add_src(part, src->pred, nv);
    }
    pyr_instr_insert(pyr_before_instr(&phi->instr), &part->instr);
    for (unsigned i = 0; i < k; i++)
      comps[s + i] = {&part->def, i};
  }
  b->cursor = after_phis;
  pyr_def *vec = pyr_vec_scalars(b, comps, n);
  // Rewriting comes after the pieces are built: if the phi feeds itself round a loop, the swizzles
  // just made from its old result are redirected to the vec before the phi is removed.
  pyr_def_rewrite_uses(&phi->def, vec);
  pyr_instr_remove_v(&phi->instr);
}

} // namespace

bool pyr_lower_phis_to_scalar(pyr_shader *shader, pyr_phi_width_cb filter, const void *filter_data)
{
  if (!filter)
    filter = should_lower_phi;
  bool progress = false;
  pyr_foreach_function_impl(impl, shader) {
    pyr_builder b = pyr_builder_create(impl);
    bool split = false;
    pyr_foreach_block(block, impl) {
      pyr_instr *last_phi = nullptr;
      pyr_foreach_phi(phi, block) last_phi = &phi->instr;
      if (!last_phi)
        continue;
      // Taken before any split, as the fixed point in front of which the vecs collect. It is null
      // when the block holds nothing but phis, and the vecs then go at the block's end.
      pyr_instr *first_other = pyr_instr_next(last_phi);
      for (pyr_instr *instr = pyr_block_first_instr(block), *next; instr; instr = next) {
        // Read before the split removes the phi. Pieces are inserted ahead of the old phi and vecs
        // behind the last one, so this walk meets neither.
        next = instr == last_phi ? nullptr : pyr_instr_next(instr);
        pyr_phi_instr *phi = pyr_instr_as_phi(instr);
        unsigned n = phi->def.num_components;
        if (n == 1)
          continue;
        unsigned w = filter(phi, filter_data);
        if (!w || w >= n)
          continue;
        split_phi(&b, phi, w, first_other ? pyr_before_instr(first_other) : pyr_after_block(block));
        split = true;
      }
    }
    progress |= pyr_progress(split, impl,
                             pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca);
  }
  return progress;
}
