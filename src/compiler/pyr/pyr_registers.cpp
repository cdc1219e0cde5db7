// Registers: values defined by decl_reg and accessed with load_reg /
// store_reg. The block operations take SSA values and phis out of SSA for
// passes that rebuild control flow; the body pass rebuilds SSA values from
// non-array registers with the phi builder.
#include <algorithm>
#include <vector>

#include "compiler/pyr/pyr_ssa_lowering.h"

static uint32_t reg_index(pyr_def *reg, pyr_intrinsic_index_flag k)
{
  // `reg` has to be the handle defined by a decl_reg, since the register's shape is kept in that
  // instruction's indices.
  return uint32_t(pyr_intrinsic_get(pyr_instr_as_intrinsic(pyr_def_instr(reg)), k));
}


// A decl_reg at the top of the body.
static pyr_def *decl_reg(pyr_builder *b, unsigned comps, unsigned bits, unsigned elems, bool divergent)
{
  pyr_intrinsic_instr *decl = pyr_intrinsic_instr_create(b->shader, pyr_intrinsic_decl_reg);
  pyr_intrinsic_set(decl, PYR_INTRINSIC_NUM_COMPONENTS, comps);
  pyr_intrinsic_set(decl, PYR_INTRINSIC_NUM_ARRAY_ELEMS, elems);
  pyr_intrinsic_set(decl, PYR_INTRINSIC_BIT_SIZE, bits);
  pyr_intrinsic_set(decl, PYR_INTRINSIC_DIVERGENT, divergent);
  // The def is only a handle, one 32-bit component whatever the register holds.
  pyr_def_init(&decl->instr, &decl->def, 1, 32);
  // At the top of the body the declaration dominates every load and store, and
  // pyr_lower_reg_intrinsics_to_ssa_impl, which scans only the start block, can find it.
  pyr_builder_instr_insert_at_top(b, &decl->instr);
  return &decl->def;
}

static pyr_def *load_reg(pyr_builder *b, pyr_def *reg)
{
  pyr_def *v = _pyr_build_load_reg(b, reg_index(reg, PYR_INTRINSIC_NUM_COMPONENTS),
                                   reg_index(reg, PYR_INTRINSIC_BIT_SIZE), reg);
  // The new def takes its divergence from the declaration, because the load itself says nothing
  // about it.
  v->divergent = reg_index(reg, PYR_INTRINSIC_DIVERGENT) != 0;
  return v;
}

static void store_reg(pyr_builder *b, pyr_def *value, pyr_def *reg)
{
  _pyr_build_store_reg(b, value, reg, {.write_mask = pyr_component_mask(value->num_components)});
}

// The end of a block, before its jump.
static pyr_cursor before_jump(pyr_block *block)
{
  pyr_instr *last = pyr_block_last_instr(block);
  // A jump has to stay the last instruction of its block. An empty block has no last instruction
  // and takes the end position.
  return last && last->type == pyr_instr_type_jump ? pyr_before_instr(last) : pyr_after_block(block);
}

void pyr_rewrite_uses_to_load_reg(pyr_builder *b, pyr_def *def, pyr_def *reg)
{
  // The safe iterator is needed because each rewrite takes the source off the list being walked.
  pyr_foreach_use_including_if_safe(src, def) {
    pyr_instr *user = pyr_src_parent_instr(src);
    // A phi reads its source on the incoming edge, so the load goes at the end of the predecessor.
    // An if condition has no parent instruction and is likewise read at the end of its block.
    if (!user || user->type == pyr_instr_type_phi)
      b->cursor = before_jump(pyr_src_get_block(src));
    else
      b->cursor = pyr_before_instr(user);

    // Reuses a load of the same register directly before the cursor; with nothing in between, no
    // store can have changed the register. An add that reads `def` twice thus gets one load: the
    // first use inserts it, the second finds it.
    pyr_def *value = nullptr;
    if (b->cursor.option == pyr_cursor_before_instr) {
      pyr_instr *prev = pyr_instr_prev(b->cursor.instr);
      if (prev && prev->type == pyr_instr_type_intrinsic) {
        pyr_intrinsic_instr *l = pyr_instr_as_intrinsic(prev);
        if (l->intrinsic == pyr_intrinsic_load_reg && l->src[0].def == reg &&
            pyr_intrinsic_get(l, PYR_INTRINSIC_BASE) == 0)
          value = &l->def;
      }
    }
    if (!value)
      value = load_reg(b, reg);
    pyr_src_rewrite(src, value);
  }
}

// Climbs through straight-line predecessors as far as possible without
// passing a branch or the definition, and writes the register there.
static void place_phi_read(pyr_builder *b, pyr_def *reg, pyr_def *def, pyr_block *block,
                           std::vector<pyr_block *> &visited)
{
  // `visited` starts with the defining block, so the climb stops where the value is still
  // available. It also ends the recursion when a loop leads back to a block already climbed
  // through.
  bool seen = std::find(visited.begin(), visited.end(), block) != visited.end();
  bool branching_pred = false;
  // A predecessor with two successors also leads elsewhere, and a store there would run on paths
  // that never reach the phi.
  pyr_block_foreach_pred(pred, block) branching_pred |= pred->successors[1] != nullptr;
  if (!seen && !branching_pred && pyr_block_num_preds(block)) {
    visited.push_back(block);
    pyr_block_foreach_pred(pred, block) place_phi_read(b, reg, def, pred, visited);
    return;
  }
  // Reached at a definition, below a branch, or in a block without predecessors. If a predecessor
  // merges two straight-line blocks, the recursion stores once in each of them instead.
  b->cursor = before_jump(block);
  store_reg(b, def, reg);
}

bool pyr_lower_phis_to_regs_block(pyr_block *block, bool in_predecessors)
{
  // Collected first, because the loop below inserts loads among the phis and removes the phis
  // themselves.
  std::vector<pyr_phi_instr *> phis;
  pyr_foreach_phi(phi, block) phis.push_back(phi);
  pyr_builder b = pyr_builder_create(block->impl);
  for (pyr_phi_instr *phi : phis) {
    pyr_def *reg = decl_reg(&b, phi->def.num_components, phi->def.bit_size, 0, phi->def.divergent);
    b.cursor = pyr_after_instr(&phi->instr);
    pyr_def *value = load_reg(&b, reg);
    // Uses move to a load at the head of the block, which reads the register before any store at
    // the block's end. Two phis that swap values around a loop therefore store the loaded values,
    // not registers the other has already overwritten.
    pyr_def_rewrite_uses(&phi->def, value);
    pyr_foreach_phi_src(src, phi) {
      if (in_predecessors) {
        b.cursor = before_jump(src->pred);
        store_reg(&b, src->src.def, reg);
      } else {
        std::vector<pyr_block *> visited = {pyr_def_instr(src->src.def)->block};
        place_phi_read(&b, reg, src->src.def, src->pred, visited);
      }
    }
    pyr_instr_remove_v(&phi->instr);
  }
  return !phis.empty();
}

static bool used_outside_block(pyr_def *def, pyr_block *block)
{
  pyr_foreach_use_including_if(src, def) {
    pyr_instr *user = pyr_src_parent_instr(src);
    // A phi counts as outside even in this very block, since it reads the value at the end of a
    // predecessor; so does an if condition.
    if (!user || user->type == pyr_instr_type_phi || user->block != block)
      return true;
  }
  return false;
}

bool pyr_lower_ssa_defs_to_regs_block(pyr_block *block)
{
  pyr_function_impl *impl = block->impl;
  // Registers declared below get indices from here up, which tells their loads apart from those
  // that were there before.
  const uint32_t first_new = impl->ssa_alloc;
  pyr_builder b = pyr_builder_create(impl);
  bool progress = false;
  pyr_foreach_instr_safe(instr, block) {
    pyr_def *def = pyr_instr_def(instr);
    if (!def)
      continue;
    if (instr->type == pyr_instr_type_intrinsic) {
      pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
      // Handles stay SSA values.
      if (intr->intrinsic == pyr_intrinsic_decl_reg)
        continue;
      // A load this function inserted at the block's end may feed a phi elsewhere and so look used
      // outside; without the test it would be given a register of its own.
      if (intr->intrinsic == pyr_intrinsic_load_reg && intr->src[0].def->index >= first_new)
        continue;
    }
    // Constants and undefs get a register for any use, even one inside the block.
    if (instr->type == pyr_instr_type_undef || instr->type == pyr_instr_type_load_const) {
      if (pyr_def_is_unused(def))
        continue;
      pyr_def *reg = decl_reg(&b, def->num_components, def->bit_size, 0, true);
      pyr_rewrite_uses_to_load_reg(&b, def, reg);
      // An undef needs no store: its register is simply never written.
      if (instr->type == pyr_instr_type_load_const) {
        b.cursor = pyr_after_instr(instr);
        store_reg(&b, def, reg);
      }
      continue;
    }
    if (!used_outside_block(def, block))
      continue;
    pyr_def *reg = decl_reg(&b, def->num_components, def->bit_size, 0, true);
    // Uses are rewritten before the store is added. In the other order the store's own source
    // would become a load of the register it is meant to fill.
    pyr_rewrite_uses_to_load_reg(&b, def, reg);
    if (instr->type == pyr_instr_type_phi) {
      // Phis must stay together at the head of the block, so the store goes after the last one
      // rather than directly after this phi.
      pyr_instr *last_phi = instr;
      while (pyr_instr_next(last_phi) && pyr_instr_next(last_phi)->type == pyr_instr_type_phi)
        last_phi = pyr_instr_next(last_phi);
      b.cursor = pyr_after_instr(last_phi);
    } else {
      b.cursor = pyr_after_instr(instr);
    }
    store_reg(&b, def, reg);
    progress = true;
  }
  return progress;
}

static bool is_reg_store_of(const pyr_src *src)
{
  pyr_instr *user = pyr_src_parent_instr(src);
  if (!user || user->type != pyr_instr_type_intrinsic)
    return false;
  pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(user);
  // Source 1 of a store is the register and source 0 the value; comparing the address of the
  // source tells which role this use has.
  return (intr->intrinsic == pyr_intrinsic_store_reg || intr->intrinsic == pyr_intrinsic_store_reg_indirect) &&
         src == &intr->src[1];
}

static void remove_decl_if_unused(pyr_def *reg)
{
  if (pyr_def_is_unused(reg))
    pyr_instr_remove_v(pyr_def_instr(reg));
}

bool pyr_lower_reg_intrinsics_to_ssa_impl(pyr_function_impl *impl)
{
  bool any = false;
  // Looks for one non-array register, so that bodies without any skip the indexing and the phi
  // builder.
  pyr_foreach_instr(instr, pyr_start_block(impl)) {
    if (instr->type == pyr_instr_type_intrinsic &&
        pyr_instr_as_intrinsic(instr)->intrinsic == pyr_intrinsic_decl_reg &&
        pyr_intrinsic_get(pyr_instr_as_intrinsic(instr), PYR_INTRINSIC_NUM_ARRAY_ELEMS) == 0) {
      any = true;
      break;
    }
  }
  if (!any) {
    pyr_progress(false, impl, 0);
    return false;
  }

  pyr_metadata_require(impl, pyr_metadata_block_index | pyr_metadata_dominance);
  // `values` is indexed by def index and sized by ssa_alloc, so the indices have to be settled
  // before it is created.
  pyr_index_ssa_defs(impl);
  std::vector<uint32_t> defs(pyr_block_set_words(impl->num_blocks));
  pyr_phi_builder *pb = pyr_phi_builder_create(impl);
  std::vector<pyr_phi_builder_value *> values(impl->ssa_alloc, nullptr);
  auto value_of = [&](pyr_def *reg) {
    // Null for array registers, whose loads and stores are then left as they are. Defs created
    // during the walk may lie past the end of the table.
    return reg->index < values.size() ? values[reg->index] : nullptr;
  };

  // The walk starts at the start block, so a register's entry in `values` exists before its loads
  // and stores are reached.
  for (pyr_block *block = pyr_unstructured_start_block(impl); block;
       block = pyr_block_unstructured_next(block)) {
    pyr_foreach_instr_safe(instr, block) {
      if (instr->type != pyr_instr_type_intrinsic)
        continue;
      pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
      switch (intr->intrinsic) {
      case pyr_intrinsic_decl_reg: {
        if (pyr_def_is_unused(&intr->def)) {
          pyr_instr_remove_v(instr);
          break;
        }
        if (pyr_intrinsic_get(intr, PYR_INTRINSIC_NUM_ARRAY_ELEMS) != 0)
          break;
        // One bitset serves all registers in turn; blocks left over from the previous one would
        // count as stores of this one.
        std::fill(defs.begin(), defs.end(), 0);
        pyr_foreach_use_including_if(src, &intr->def) {
          if (is_reg_store_of(src))
            pyr_block_set_add(defs.data(), pyr_src_parent_instr(src)->block->index);
        }
        values[intr->def.index] = pyr_phi_builder_add_value(
            pb, unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_NUM_COMPONENTS)),
            unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_BIT_SIZE)), defs.data());
        break;
      }
      case pyr_intrinsic_store_reg: {
        pyr_def *reg = intr->src[1].def;
        pyr_phi_builder_value *val = value_of(reg);
        if (!val)
          break;
        unsigned n = reg_index(reg, PYR_INTRINSIC_NUM_COMPONENTS);
        uint32_t mask = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_WRITE_MASK));
        pyr_def *stored = intr->src[0].def;
        pyr_builder b = pyr_builder_at(pyr_before_instr(instr));
        pyr_def *value;
        // Mask bits above the register's width are ignored. A full write needs no earlier value,
        // and a wider source is trimmed to fit.
        if ((mask & pyr_component_mask(n)) == pyr_component_mask(n)) {
          value = stored->num_components == n ? stored : pyr_trim_vector(&b, stored, n);
        } else {
          // A partial write merges with the value current at this point. For four components and
          // mask 0b0101, components 0 and 2 come from the stored value, 1 and 3 from the old one.
          pyr_def *old = pyr_phi_builder_value_get_block_def(val, block);
          pyr_def *comps[16];
          for (unsigned c = 0; c < n; c++) {
            pyr_def *from = (mask >> c) & 1 ? stored : old;
            comps[c] = from->num_components == 1 ? from : pyr_channel(&b, from, c);
          }
          value = pyr_vec(&b, comps, n);
        }
        // Later loads in this block now see the new value, so instructions must be handled in
        // program order.
        pyr_phi_builder_value_set_block_def(val, block, value);
        pyr_instr_remove_v(instr);
        remove_decl_if_unused(reg);
        break;
      }
      case pyr_intrinsic_load_reg: {
        pyr_def *reg = intr->src[0].def;
        pyr_phi_builder_value *val = value_of(reg);
        if (!val)
          break;
        // The value current at this point: the last store above in the block, or else what reaches
        // the block from before.
        pyr_def_rewrite_uses(&intr->def, pyr_phi_builder_value_get_block_def(val, block));
        pyr_instr_remove_v(instr);
        remove_decl_if_unused(reg);
        break;
      }
      default:
        break;
      }
    }
  }

  // Must follow the whole walk, as a phi at a loop header needs the value its back edge carries,
  // known only once the later blocks are done.
  pyr_phi_builder_finish(pb);
  // Only instructions inside blocks have changed, so block indices and dominance still hold.
  pyr_progress(true, impl, pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca);
  return true;
}
