// Moving input loads, with the instructions they need, to the top (or the
// end) of the entry block, so that they are issued before any control flow.
#include "compiler/pyr/pyr_opt.h"

namespace {

// Marks kept in pass_flags while the pass runs. can_move_def stores its verdict as movable or
// not_movable, so an instruction shared by several loads is judged once, and zero means not judged
// yet. The moved bit joins movable once the instruction has its final place.
enum : uint8_t {
  movable = 1,
  not_movable = 2,
  moved = 4,
};

bool is_output_load(pyr_intrinsic_op op)
{
  return op == pyr_intrinsic_load_output || op == pyr_intrinsic_load_per_vertex_output ||
         op == pyr_intrinsic_load_per_primitive_output || op == pyr_intrinsic_load_per_view_output;
}

bool is_smem_load(const pyr_intrinsic_instr *intr)
{
  return intr->intrinsic == pyr_intrinsic_load_global_amd &&
         (pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS) & ACCESS_SMEM_AMD);
}

// An interpolated load is decided by its barycentric source alone and returns early. With a pixel,
// centroid or sample barycentric it falls under the input load option; with an at_offset or
// at_sample one, or a source that is no intrinsic, it needs the option for other interpolated
// inputs.
bool is_eligible(const pyr_intrinsic_instr *intr, int options)
{
  if (intr->intrinsic == pyr_intrinsic_load_interpolated_input) {
    pyr_instr *bary = pyr_def_instr(intr->src[0].def);
    bool plain = false;
    if (bary->type == pyr_instr_type_intrinsic) {
      pyr_intrinsic_op op = pyr_instr_as_intrinsic(bary)->intrinsic;
      plain = op == pyr_intrinsic_load_barycentric_pixel || op == pyr_intrinsic_load_barycentric_centroid ||
              op == pyr_intrinsic_load_barycentric_sample;
    }
    return options & (plain ? pyr_move_to_top_input_loads : pyr_move_to_top_other_interpolated_inputs);
  }
  // Requiring a result keeps out stores, which matters because the caller goes on to use
  // intr->def.
  if ((options & pyr_move_to_top_input_loads) && pyr_intrinsic_infos[intr->intrinsic].has_dest &&
      pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_IO_SEMANTICS) && !is_output_load(intr->intrinsic))
    return true;
  return (options & pyr_move_to_top_load_smem_amd) && is_smem_load(intr);
}

// Intrinsics that may be hoisted when everything they read can be.
bool is_hoistable_intrinsic(const pyr_intrinsic_instr *intr)
{
  switch (intr->intrinsic) {
  case pyr_intrinsic_load_input:
  case pyr_intrinsic_load_interpolated_input:
  case pyr_intrinsic_load_patch_vertices_in:
  case pyr_intrinsic_load_per_primitive_input:
  case pyr_intrinsic_load_scalar_arg_amd:
  case pyr_intrinsic_load_scalar_arg_wg_div_amd:
  case pyr_intrinsic_load_barycentric_at_offset:
  case pyr_intrinsic_load_barycentric_at_sample:
  case pyr_intrinsic_load_barycentric_centroid:
  case pyr_intrinsic_load_barycentric_pixel:
  case pyr_intrinsic_load_barycentric_sample:
    return true;
  default:
    return is_smem_load(intr);
  }
}

struct state {
  pyr_block *entry;
  int options;
  pyr_cursor cursor;
};

bool can_move_def(state &s, pyr_def *def);

bool can_move_src_cb(pyr_src *src, void *data) { return can_move_def(*(state *)data, src->def); }

// Judges the instruction and, through can_move_src_cb, the whole tree of sources under it,
// changing nothing but pass_flags. Phis fall into the default case and are refused before their
// sources are visited, so the recursion cannot run round a loop.
bool can_move_def(state &s, pyr_def *def)
{
  pyr_instr *instr = pyr_def_instr(def);
  if (instr->pass_flags & not_movable)
    return false;
  if (instr->pass_flags & movable)
    return true;
  const bool in_entry = instr->block == s.entry;
  // Code already in the entry block comes before the insertion point at its end, so it counts as
  // moved and its sources need no visit.
  if ((s.options & pyr_move_to_entry_block_only) && in_entry) {
    instr->pass_flags = movable | moved;
    return true;
  }

  bool ok;
  switch (instr->type) {
  case pyr_instr_type_intrinsic: {
    pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
    // Moving to the top carries an entry block instruction past its neighbours there, so it must
    // be reorderable.
    ok = is_hoistable_intrinsic(intr) && !(in_entry && !pyr_intrinsic_can_reorder(intr));
    break;
  }
  case pyr_instr_type_alu:
  case pyr_instr_type_load_const:
  case pyr_instr_type_undef:
    ok = true;
    break;
  default:
    ok = false;
    break;
  }
  // An instruction from a later block would now run even when control flow skips that block, hence
  // the speculation test. The sources are walked only if the instruction itself passes.
  ok = ok && (in_entry || pyr_instr_can_speculate(instr)) && pyr_foreach_src(instr, can_move_src_cb, &s);
  instr->pass_flags = ok ? movable : not_movable;
  return ok;
}

void move_def(state &s, pyr_def *def);

bool move_src_cb(pyr_src *src, void *data)
{
  move_def(*(state *)data, src->def);
  return true;
}

// Sources first, depth first; each instruction moves once.
void move_def(state &s, pyr_def *def)
{
  pyr_instr *instr = pyr_def_instr(def);
  if (instr->pass_flags & moved)
    return;
  // Moving the sources advances s.cursor, so the cursor must be read after this call. For a load
  // using a barycentric and a constant, the order becomes barycentric, constant, load.
  pyr_foreach_src(instr, move_src_cb, &s);
  pyr_instr_move(s.cursor, instr);
  instr->pass_flags |= moved;
  s.cursor = pyr_after_instr(instr);
}

bool move_to_top_impl(pyr_function_impl *impl, int options)
{
  state s;
  s.entry = pyr_start_block(impl);
  s.options = options;
  if (options & pyr_move_to_entry_block_only) {
    // A jump has to stay last in its block, so the loads go in front of it.
    pyr_jump_instr *jump = pyr_block_last_jump(s.entry);
    s.cursor = jump ? pyr_before_instr(&jump->instr) : pyr_after_block(s.entry);
  } else {
    s.cursor = pyr_before_block(s.entry);
  }

  bool progress = false;
  pyr_foreach_block(block, impl) {
    if (block == s.entry && (options & pyr_move_to_entry_block_only))
      continue;
    // The safe iterator is needed because move_def can take the current instruction out of this
    // block.
    pyr_foreach_instr_safe(instr, block) {
      if (instr->type != pyr_instr_type_intrinsic)
        continue;
      pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
      if (!is_eligible(intr, options) || !can_move_def(s, &intr->def))
        continue;
      move_def(s, &intr->def);
      progress = true;
    }
  }
  return pyr_progress(progress, impl, pyr_metadata_none);
}

} // namespace

bool pyr_opt_move_to_top(pyr_shader *shader, int options)
{
  // Leftover bits would be taken for verdicts by can_move_def, so they must be zero before the
  // first function is processed.
  pyr_shader_clear_pass_flags(shader);
  bool progress = false;
  pyr_foreach_function_impl(impl, shader) progress |= move_to_top_impl(impl, options);
  return progress;
}
