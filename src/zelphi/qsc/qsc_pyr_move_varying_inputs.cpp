// Fragment input loads move into the first block, where the varying fetches
// are issued before anything else, unless one depends on work that cannot
// move there.
#include <vector>

#include "compiler/pyr/pyr_builder.h"
#include "zelphi/qsc/qsc_pyr.h"

namespace {

bool is_input_load(const pyr_instr *instr)
{
  if (instr->type != pyr_instr_type_intrinsic)
    return false;
  const pyr_intrinsic_op op = pyr_instr_as_intrinsic(instr)->intrinsic;
  return op == pyr_intrinsic_load_interpolated_input || op == pyr_intrinsic_load_input;
}

struct walk {
  pyr_block *start;
};

bool check_precondition_instr(walk *w, pyr_instr *instr);

bool check_src(pyr_src *src, void *data)
{
  walk *w = (walk *)data;
  pyr_instr *def = pyr_def_instr(src->def);
  // A source already in the start block needs no further look; anything else must be movable
  // itself, down through its own sources.
  return def->block == w->start || check_precondition_instr(w, def);
}

bool check_precondition_instr(walk *w, pyr_instr *instr)
{
  // Phis, texture operations and other types in the default case block the move, while an input
  // load among the sources counts as movable.
  switch (instr->type) {
  case pyr_instr_type_alu:
  case pyr_instr_type_deref:
  case pyr_instr_type_load_const:
  case pyr_instr_type_undef: break;
  case pyr_instr_type_intrinsic:
    if (!is_input_load(instr) && !pyr_intrinsic_can_reorder(pyr_instr_as_intrinsic(instr)))
      return false;
    break;
  default: return false;
  }
  return pyr_foreach_src(instr, check_src, w);
}

bool move_src(pyr_src *src, void *data);

void move_instruction_to_start_block(walk *w, pyr_instr *instr)
{
  if (instr->block == w->start)
    return;
  // Sources go first and each instruction is appended at the end of the start block, so a
  // definition lands ahead of its users. A source shared by several loads moves once, since the
  // test above then finds it in place.
  pyr_foreach_src(instr, move_src, w);
  pyr_instr_move(pyr_after_block(w->start), instr);
}

bool move_src(pyr_src *src, void *data)
{
  move_instruction_to_start_block((walk *)data, pyr_def_instr(src->def));
  return true;
}

} // namespace

bool qsc_pyr_move_varying_inputs(pyr_shader *shader)
{
  pyr_foreach_function_impl(impl, shader) {
    walk w = {pyr_start_block(impl)};
    std::vector<pyr_instr *> loads;
    bool ok = true;
    pyr_foreach_block(block, impl) {
      if (block == w.start)
        continue;
      pyr_foreach_instr(instr, block) {
        if (!is_input_load(instr))
          continue;
        // One load that cannot move clears ok for the whole function, and none of its loads move.
        // They are only collected here because moving one now would alter the instruction list
        // being walked.
        ok &= check_precondition_instr(&w, instr);
        loads.push_back(instr);
      }
    }
    if (!ok || loads.empty()) {
      pyr_progress(false, impl, pyr_metadata_all);
      continue;
    }
    for (pyr_instr *load : loads)
      move_instruction_to_start_block(&w, load);
    // Blocks and edges stay as they were, so block numbers and dominance still hold.
    pyr_progress(true, impl, pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca);
  }
  return false;
}
