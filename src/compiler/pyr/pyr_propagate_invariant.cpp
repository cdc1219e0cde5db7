// Invariance propagation: every computation feeding an invariant output or
// variable is made exact (no contraction, reassociation or transforms),
// walking each body backwards until the invariant set stops growing.
#include <cstring>
#include <unordered_set>

#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/pyr/pyr_tables.h"

namespace {

// Mode-state flags.
constexpr uint8_t state_unknown_var = 1, state_may_alias = 2, state_invariant = 4;
// Slot i stands for mode bit 1 << i. A mode bit at position 26 or above would be skipped silently
// by add_flags and get_flags.
constexpr unsigned num_modes = 26;

// The set mixes addresses of SSA values and of variables. Set and flags only grow while a body is
// walked, and both are bounded, so the repeated walks come to an end.
struct invariant_state {
  std::unordered_set<const void *> set;
  uint8_t modes[num_modes];
  // Raised on real growth only; propagate_impl clears it before each walk and stops once a walk
  // leaves it false.
  bool changed;
};

// SSBO and global memory share one state.
unsigned mode_slot(unsigned bit)
{
  return (1u << bit) == pyr_var_mem_global ? unsigned(__builtin_ctz(pyr_var_mem_ssbo)) : bit;
}

void add_flags(invariant_state *st, uint32_t modes, uint8_t flags)
{
  for (unsigned bit = 0; bit < num_modes; bit++) {
    if (!(modes & (1u << bit)))
      continue;
    uint8_t &s = st->modes[mode_slot(bit)];
    // With s = 4, adding 6 stores 6 and reports a change; adding 6 again does nothing. Reporting
    // the second case too would keep propagate_impl looping forever.
    if ((s | flags) != s) {
      s |= flags;
      st->changed = true;
    }
  }
}

uint8_t get_flags(const invariant_state *st, uint32_t modes)
{
  uint8_t r = 0;
  for (unsigned bit = 0; bit < num_modes; bit++) {
    if (modes & (1u << bit))
      r |= st->modes[mode_slot(bit)];
  }
  return r;
}

void add(invariant_state *st, const void *p)
{
  if (st->set.insert(p).second)
    st->changed = true;
}
bool in_set(const invariant_state *st, const void *p)
{
  return st->set.count(p) != 0;
}

void add_sources(invariant_state *st, pyr_instr *instr)
{
  pyr_foreach_src(
      instr,
      [](pyr_src *src, void *data) {
        add(static_cast<invariant_state *>(data), src->def);
        return true;
      },
      st);
}

bool is_ssbo_like(const pyr_variable *var)
{
  return var->data.mode == pyr_var_mem_ssbo || var->data.mode == pyr_var_mem_global;
}

// Records that an invariant value depends on the memory behind d, so that needs_invariance later
// picks out the stores feeding it. When the variable can't be found, every mode the deref may
// point to is marked instead.
void mark_read(invariant_state *st, pyr_deref_instr *d)
{
  pyr_variable *var = pyr_deref_instr_get_variable(d);
  if (!var) {
    add_flags(st, d->modes, state_unknown_var | state_may_alias | state_invariant);
    return;
  }
  // The shader can't write through this variable, so there is no store to make exact.
  if (var->data.access & ACCESS_NON_WRITEABLE)
    return;
  add(st, var);
  // Another variable may name the same memory here, so the mode itself must carry the alias flag
  // for stores made through that other variable.
  const bool aliases = (var->data.mode == pyr_var_mem_shared && var->data.aliased_shared_block) ||
                       (is_ssbo_like(var) && !(var->data.access & ACCESS_RESTRICT));
  add_flags(st, uint32_t(var->data.mode), aliases ? state_may_alias | state_invariant : state_invariant);
}

bool needs_invariance(const invariant_state *st, pyr_deref_instr *d)
{
  const uint8_t flags = get_flags(st, d->modes);
  // A read without a known variable was marked in this mode, so a store to the mode may be what it
  // saw.
  if (flags & state_unknown_var)
    return true;
  pyr_variable *var = pyr_deref_instr_get_variable(d);
  // The target of this store is unknown, so one invariant variable or read in its modes is enough
  // to need it.
  if (!var)
    return flags & state_invariant;
  if (var->data.invariant)
    return true;
  // Both ends must be able to alias: a restrict SSBO skips this test and depends on its own entry
  // in the set.
  if ((flags & state_may_alias) && ((var->data.mode == pyr_var_mem_shared && var->data.aliased_shared_block) ||
                                    (is_ssbo_like(var) && !(var->data.access & ACCESS_RESTRICT))))
    return true;
  return in_set(st, var);
}

// Atomics answer true for either value of load, because they read and write the image.
bool is_image(pyr_intrinsic_op op, bool load)
{
  switch (op) {
  case pyr_intrinsic_image_atomic:
  case pyr_intrinsic_image_atomic_swap:
  case pyr_intrinsic_image_deref_atomic:
  case pyr_intrinsic_image_deref_atomic_swap:
  case pyr_intrinsic_bindless_image_atomic:
  case pyr_intrinsic_bindless_image_atomic_swap:
  case pyr_intrinsic_image_heap_atomic:
  case pyr_intrinsic_image_heap_atomic_swap:
    return true;
  case pyr_intrinsic_image_load:
  case pyr_intrinsic_image_sparse_load:
  case pyr_intrinsic_image_samples_identical:
  case pyr_intrinsic_image_deref_load:
  case pyr_intrinsic_image_deref_sparse_load:
  case pyr_intrinsic_image_deref_samples_identical:
  case pyr_intrinsic_bindless_image_load:
  case pyr_intrinsic_bindless_image_sparse_load:
  case pyr_intrinsic_bindless_image_samples_identical:
  case pyr_intrinsic_image_heap_load:
  case pyr_intrinsic_image_heap_sparse_load:
  case pyr_intrinsic_image_heap_samples_identical:
    return load;
  case pyr_intrinsic_image_store:
  case pyr_intrinsic_image_deref_store:
  case pyr_intrinsic_bindless_image_store:
  case pyr_intrinsic_image_heap_store:
    return !load;
  default:
    return false;
  }
}

bool is_buffer_image(pyr_intrinsic_instr *intr)
{
  return pyr_intrinsic_has_index(intr->intrinsic, PYR_INTRINSIC_IMAGE_DIM) &&
         pyr_intrinsic_get(intr, PYR_INTRINSIC_IMAGE_DIM) == GLSL_SAMPLER_DIM_BUF;
}

void visit_intrinsic(invariant_state *st, pyr_intrinsic_instr *intr)
{
  switch (intr->intrinsic) {
  case pyr_intrinsic_load_deref:
  case pyr_intrinsic_load_deref_transpose_amd:
    if (in_set(st, &intr->def))
      if (pyr_deref_instr *d = pyr_src_as_deref(intr->src[0]))
        mark_read(st, d);
    break;
  case pyr_intrinsic_store_deref:
    if (pyr_deref_instr *d = pyr_src_as_deref(intr->src[0]); d && needs_invariance(st, d))
      add(st, intr->src[1].def);
    break;
  case pyr_intrinsic_copy_deref: {
    pyr_deref_instr *dst = pyr_src_as_deref(intr->src[0]), *src = pyr_src_as_deref(intr->src[1]);
    // A copy has no result to look up, so the need passes straight from the destination's memory
    // to the source's.
    if (dst && src && needs_invariance(st, dst))
      mark_read(st, src);
    break;
  }
  default:
    break;
  }
  if (is_image(intr->intrinsic, false)) {
    const bool buffer = is_buffer_image(intr);
    // Buffer images share the SSBO flags and ask for aliasing, not mere invariance: a restrict
    // SSBO read alone doesn't pull their stores in.
    const bool needed = buffer ? (get_flags(st, pyr_var_mem_ssbo) & (state_unknown_var | state_may_alias)) != 0
                               : (get_flags(st, pyr_var_image) & state_invariant) != 0;
    const unsigned num_srcs = pyr_intrinsic_infos[intr->intrinsic].num_srcs;
    if (needed) {
      // Source 3 holds the written data; source 4 exists only for ops with more than four sources,
      // hence the count check.
      add(st, intr->src[3].def);
      if (num_srcs > 4)
        add(st, intr->src[4].def);
    }
  }
  // Applies to loads already handled above as well: taking in their sources makes the address and
  // index computations exact too.
  if (pyr_intrinsic_infos[intr->intrinsic].has_dest && in_set(st, &intr->def)) {
    if (pyr_intrinsic_has_index(intr->intrinsic, PYR_INTRINSIC_FP_MATH_CTRL))
      pyr_intrinsic_set(intr, PYR_INTRINSIC_FP_MATH_CTRL,
                        pyr_intrinsic_get(intr, PYR_INTRINSIC_FP_MATH_CTRL) | pyr_fp_exact);
    add_sources(st, &intr->instr);
    if (is_image(intr->intrinsic, true)) {
      if (is_buffer_image(intr))
        add_flags(st, pyr_var_mem_ssbo, state_may_alias | state_invariant);
      else
        add_flags(st, pyr_var_image, state_unknown_var | state_may_alias | state_invariant);
    }
  }
}

void visit_instr(invariant_state *st, pyr_instr *instr)
{
  switch (instr->type) {
  case pyr_instr_type_alu: {
    pyr_alu_instr *alu = pyr_instr_as_alu(instr);
    if (!in_set(st, &alu->def))
      return;
    // The mask keeps the exact bits off ops whose table row doesn't accept them.
    alu->fp_math_ctrl |= pyr_fp_exact & pyr_op_infos[alu->op].valid_fp_math_ctrl;
    add_sources(st, instr);
    return;
  }
  case pyr_instr_type_deref:
  case pyr_instr_type_tex:
    if (in_set(st, pyr_instr_def(instr)))
      add_sources(st, instr);
    return;
  case pyr_instr_type_intrinsic:
    visit_intrinsic(st, pyr_instr_as_intrinsic(instr));
    return;
  case pyr_instr_type_phi: {
    pyr_phi_instr *phi = pyr_instr_as_phi(instr);
    if (!in_set(st, &phi->def))
      return;
    // A phi's value also depends on which predecessor ran. So besides each incoming value, the
    // condition of every if around that predecessor, up to the function itself, must be invariant.
    pyr_foreach_phi_src(src, phi)
    {
      add(st, src->src.def);
      for (pyr_cf_node *n = src->pred->cf_node.parent; n; n = n->parent) {
        if (n->type == pyr_cf_node_if)
          add(st, pyr_cf_node_as_if(n)->condition.def);
      }
    }
    return;
  }
  default:
    return;
  }
}

bool propagate_impl(invariant_state *st, pyr_shader *shader, pyr_function_impl *impl)
{
  // Flags are rebuilt for each body from its variables, while the set is kept, so a shader
  // variable marked in an earlier body still counts here.
  memset(st->modes, 0, sizeof(st->modes));
  pyr_foreach_shader_variable(var, shader)
  {
    if (var->data.invariant || st->set.count(var))
      add_flags(st, uint32_t(var->data.mode), state_invariant);
  }
  pyr_foreach_variable(var, &impl->locals)
  {
    if (var->data.invariant)
      add_flags(st, uint32_t(var->data.mode), state_invariant);
  }
  bool repeated = false;
  for (;;) {
    st->changed = false;
    // Going backwards meets uses before definitions, so a straight chain settles in one walk.
    // Values carried around a loop, or a store visited before the read that needs it, take
    // another.
    pyr_foreach_block_reverse(block, impl)
    {
      pyr_foreach_instr_reverse(instr, block) visit_instr(st, instr);
    }
    if (!st->changed)
      break;
    repeated = true;
  }
  return pyr_progress(repeated, impl, 0x87);
}

} // namespace

bool pyr_propagate_invariant(pyr_shader *shader, bool invariant_prim)
{
  invariant_state st;
  if (invariant_prim && shader->info.stage != ZUNA_SHADER_FRAGMENT) {
    pyr_foreach_shader_variable(var, shader)
    {
      if (var->data.mode != pyr_var_shader_out || var->data.invariant)
        continue;
      switch (var->data.location) {
      case VARYING_SLOT_POS:
      case VARYING_SLOT_PSIZ:
      case VARYING_SLOT_CLIP_DIST0:
      case VARYING_SLOT_CLIP_DIST1:
      case VARYING_SLOT_CULL_DIST0:
      case VARYING_SLOT_CULL_DIST1:
      case VARYING_SLOT_TESS_LEVEL_OUTER:
      case VARYING_SLOT_TESS_LEVEL_INNER:
        // Inserted directly: modes and changed hold no values yet, as propagate_impl sets them
        // before use. Outputs declared invariant need no entry, since needs_invariance tests their
        // own flag.
        st.set.insert(var);
        break;
      default:
        break;
      }
    }
  }
  bool progress = false;
  pyr_foreach_function_impl(impl, shader) progress |= propagate_impl(&st, shader, impl);
  return progress;
}
