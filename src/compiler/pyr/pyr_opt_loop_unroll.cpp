// Loop unrolling: loops whose trip count loop analysis bounds become
// straight-line copies of their body (exact counts), nested ifs (counts
// bounded by one of two exits, or by an inexact only exit), lose the loop
// when they always leave in their first iteration, or run a guessed number
// of iterations in front of the remaining loop. Exits that can never fire
// are dropped first. Values crossing copies go through registers; the body
// is rebuilt into SSA at the end.
#include <vector>

#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/pyr/pyr_ssa_lowering.h"

namespace {

// A loop runs at most this many times its iteration limit in instructions.
constexpr uint32_t size_budget_factor = 26;

const pyr_compiler_options no_options = {};

pyr_block *opt_loop_unroll_block_after(pyr_cf_node *node) { return pyr_cf_node_as_block(pyr_cf_node_next(node)); }

pyr_list *staying_list(pyr_loop_exit *t)
{
  // The flag names the side that stays in the loop, and every helper picks its branch through it.
  // The if may break from either side.
  return t->continue_from_then ? &t->nif->then_list : &t->nif->else_list;
}
pyr_list *breaking_list(pyr_loop_exit *t)
{
  return t->continue_from_then ? &t->nif->else_list : &t->nif->then_list;
}

// The breaking branch must still end in its break. This may run once per exit, since a second call
// would delete an ordinary instruction or find none.
void remove_break(pyr_loop_exit *t)
{
  pyr_block *brk = (pyr_block *)pyr_list_last(breaking_list(t));
  pyr_instr_remove_v(pyr_block_last_instr(brk));
}

void remove_cf_node(pyr_cf_node *node)
{
  pyr_cf_list list;
  pyr_cf_extract(&list, pyr_before_cf_node(node), pyr_after_cf_node(node));
  pyr_cf_delete(&list);
}

// Everything from after the if to the end of `tail` moves to the end of the
// staying branch.
void move_rest_into_staying(pyr_loop_exit *t, pyr_cursor end)
{
  pyr_cf_list rest;
  pyr_cf_extract(&rest, pyr_after_cf_node(&t->nif->cf_node), end);
  pyr_cf_reinsert(&rest, pyr_after_cf_list(staying_list(t)));
}

// Flattens the staying branch into the code behind the if. That keeps the meaning if the breaking
// side leaves the loop, or if the exit is known not to fire and its if is about to be deleted.
void move_staying_after_if(pyr_loop_exit *t)
{
  pyr_cf_list stay;
  pyr_list *list = staying_list(t);
  pyr_cf_extract(&stay, pyr_before_cf_list(list), pyr_after_cf_list(list));
  pyr_cf_reinsert(&stay, pyr_after_cf_node(&t->nif->cf_node));
}

// The latest copy of an exit's if: blocks are remapped, ifs are not.
pyr_cf_node *cloned_if(hash_table *remap, pyr_loop_exit *t)
{
  // The original block must belong to a piece cloned with this table. The parent of its copy is
  // the copied if.
  hash_table_entry *e = _zuna_hash_table_search(remap, pyr_list_first(staying_list(t)));
  return ((pyr_block *)e->data)->cf_node.parent;
}

// The piece itself stays intact and can be cloned again. Callers pass one table for all pieces, so
// it leads from an original block to its newest copy.
void insert_copy(pyr_cf_list *piece, pyr_cursor at, hash_table *remap)
{
  pyr_cf_list copy;
  pyr_cf_list_clone(&copy, piece, pyr_cursor_current_block(at)->cf_node.parent, remap);
  pyr_cf_reinsert(&copy, at);
}

void loop_prepare_for_unroll(pyr_loop *loop)
{
  // Derefs are rebuilt in the blocks that use them, so none has to cross from one copied piece
  // into another.
  pyr_rematerialize_derefs_in_use_blocks_impl(pyr_loop_first_block(loop)->impl);
  pyr_convert_loop_to_lcssa(loop);
  // Loop-carried values and the results of top-level ifs go into registers, so one copy can hand
  // them to the next without phis. Phis nested deeper are not touched here.
  pyr_list_foreach(pyr_cf_node, node, &loop->body) {
    if (node->type == pyr_cf_node_block)
      pyr_lower_phis_to_regs_block(pyr_cf_node_as_block(node), true);
  }
  // After the LCSSA step, values used behind the loop pass through these phis. Lowering them lets
  // any copy that leaves supply the values by register writes.
  pyr_lower_phis_to_regs_block(opt_loop_unroll_block_after(&loop->cf_node), true);
  // The end of one copy has to fall into whatever follows it, so a trailing continue or break is
  // removed.
  if (pyr_jump_instr *jump = pyr_block_last_jump(pyr_loop_last_block(loop)))
    pyr_instr_remove_v(&jump->instr);
}

bool has_nonconst_array_step(pyr_deref_instr *deref)
{
  // Climbs from the access towards its variable and stops at a cast or at a parent that is not a
  // deref. For buf.a[i].b it passes the member step, then finds the index i and returns true.
  for (pyr_deref_instr *d = deref; d && d->deref_type != pyr_deref_type_var;) {
    if ((d->deref_type == pyr_deref_type_array || d->deref_type == pyr_deref_type_ptr_as_array) &&
        !pyr_src_is_const(d->arr.index))
      return true;
    if (d->deref_type == pyr_deref_type_cast)
      break;
    pyr_instr *parent = pyr_def_instr(d->parent.def);
    d = parent->type == pyr_instr_type_deref ? pyr_instr_as_deref(parent) : nullptr;
  }
  return false;
}

bool is_indirect_memory_access(pyr_instr *instr)
{
  if (instr->type == pyr_instr_type_tex) {
    pyr_tex_instr *tex = pyr_instr_as_tex(instr);
    // One source that is not constant is enough for a texture access to count.
    for (unsigned i = 0; i < tex->num_srcs; i++)
      if (!pyr_src_is_const(tex->src[i].src))
        return true;
    return false;
  }
  if (instr->type != pyr_instr_type_intrinsic)
    return false;
  pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
  switch (intr->intrinsic) {
  case pyr_intrinsic_load_deref:
  case pyr_intrinsic_store_deref: {
    pyr_instr *d = pyr_def_instr(intr->src[0].def);
    if (d->type != pyr_instr_type_deref)
      return false;
    pyr_deref_instr *deref = pyr_instr_as_deref(d);
    // Derefs of other modes, such as local variables, do not count even with a variable index.
    return (deref->modes & (pyr_var_mem_ubo | pyr_var_mem_ssbo | pyr_var_mem_global)) &&
           has_nonconst_array_step(deref);
  }
  case pyr_intrinsic_load_deref_transpose_amd:
  case pyr_intrinsic_load_global:
  case pyr_intrinsic_load_global_transpose_amd:
    return true;
  case pyr_intrinsic_load_ssbo:
  case pyr_intrinsic_load_ubo:
    return !pyr_src_is_const(intr->src[1]);
  default:
    return false;
  }
}

// Whether the body holds only blocks and the limiting exit, with an access
// through a non-constant address.
bool body_has_indirect_access(pyr_loop *loop)
{
  bool found = false;
  pyr_list_foreach(pyr_cf_node, node, &loop->body) {
    // The limiting exit's if is skipped without looking into its branches. Any other if or an
    // inner loop makes the answer false, even when an access was already found.
    if (node->type == pyr_cf_node_if && loop->info->limiting_terminator &&
        pyr_cf_node_as_if(node) == loop->info->limiting_terminator->nif)
      continue;
    if (node->type != pyr_cf_node_block)
      return false;
    pyr_foreach_instr(instr, pyr_cf_node_as_block(node)) found |= is_indirect_memory_access(instr);
  }
  return found;
}

bool check_unrolling_restrictions(const pyr_compiler_options *o, pyr_loop *loop)
{
  // An explicit request on the loop overrides every limit below, in both directions.
  if (loop->control == pyr_loop_control_unroll)
    return true;
  if (loop->control == pyr_loop_control_dont_unroll)
    return false;
  pyr_loop_info *info = loop->info;
  uint32_t limit = o->unroll_iteration_limit;
  // Later assignments win: branches that fold select the aggressive limit, otherwise soft fp64
  // selects its own limit if one is set, even over the aggressive limit chosen for indirect
  // accesses.
  if (o->unroll_iteration_limit_aggressive) {
    if (info->exact_trip_count_known && body_has_indirect_access(loop))
      limit = o->unroll_iteration_limit_aggressive;
    if (info->branches_fold_when_unrolled)
      limit = o->unroll_iteration_limit_aggressive;
    else if (o->unroll_iteration_limit_fp64 && info->has_soft_fp64)
      limit = o->unroll_iteration_limit_fp64;
  } else if (o->unroll_iteration_limit_fp64 && info->has_soft_fp64) {
    limit = o->unroll_iteration_limit_fp64;
  }
  // A bound of zero falls back to the guess, which is zero as well when there is none.
  const uint64_t trip_count = info->max_trip_count ? info->max_trip_count : info->guessed_trip_count;
  // Forced unrolling skips the size check but not the iteration limit, and it does not apply to
  // guessed counts.
  if (info->force_unroll && !info->guessed_trip_count && trip_count <= limit)
    return true;
  // The products are 64-bit so that large costs cannot wrap. With a limit of 32 the budget is 26 *
  // 32 = 832: a body of cost 80 fits with 10 trips (800) but not with 11 (880).
  return trip_count <= limit && uint64_t(info->instr_cost) * trip_count <= uint64_t(size_budget_factor) * limit;
}

void simple_unroll(pyr_loop *loop)
{
  pyr_loop_info *info = loop->info;
  pyr_loop_exit *lim = info->limiting_terminator;
  loop_prepare_for_unroll(loop);
  // The limiting exit ends the loop before these can fire. Their staying code is saved behind the
  // if, then the if goes together with its breaking branch.
  pyr_list_foreach(pyr_loop_exit, t, &info->loop_terminator_list) {
    if (t == lim)
      continue;
    move_staying_after_if(t);
    remove_cf_node(&t->nif->cf_node);
  }
  pyr_cf_list before, after, brk;
  // Three pieces are cut: the code up to the limiting test, the code that runs when the loop
  // stays, and the code run on leaving. The staying branch is moved out first so that it becomes
  // the start of the second piece.
  pyr_cf_extract(&before, pyr_before_cf_list(&loop->body), pyr_before_cf_node(&lim->nif->cf_node));
  move_staying_after_if(lim);
  pyr_cf_extract(&after, pyr_after_cf_node(&lim->nif->cf_node), pyr_after_cf_list(&loop->body));
  // The copied leaving code has to fall through into what follows the loop, so it loses its break
  // before it is cut out.
  remove_break(lim);
  pyr_cf_extract(&brk, pyr_before_cf_list(breaking_list(lim)), pyr_after_cf_list(breaking_list(lim)));

  hash_table *remap = _zuna_pointer_hash_table_create(nullptr);
  const pyr_cursor at = pyr_before_cf_node(&loop->cf_node);
  insert_copy(&before, at, remap);
  // For 3 trips the result is before, after, before, after, before, after, before, brk. The code
  // in front of the test runs once more than the rest; with 0 trips just before and brk remain.
  // The cursor is made afresh each time, since an insertion can change the blocks around it.
  for (uint32_t i = 0; i < info->max_trip_count; i++) {
    insert_copy(&after, pyr_before_cf_node(&loop->cf_node), remap);
    insert_copy(&before, pyr_before_cf_node(&loop->cf_node), remap);
  }
  insert_copy(&brk, pyr_before_cf_node(&loop->cf_node), remap);
  _zuna_hash_table_destroy(remap, nullptr);
  // The pieces were cloned rather than moved, so the emptied loop and the originals are all
  // deleted.
  remove_cf_node(&loop->cf_node);
  pyr_cf_delete(&before);
  pyr_cf_delete(&after);
  pyr_cf_delete(&brk);
}

// Clones P and the body n times, each copy inside the staying branch of the
// previous copy of t's if; returns the last copy of that if (or the loop).
pyr_cf_node *complex_unroll_loop_body(pyr_loop *loop, pyr_loop_exit *t, pyr_cf_list *prefix, pyr_cf_list *body,
                                      hash_table *remap, unsigned n)
{
  // The caller has already cut out the prefix. With the rest of the body inside the staying branch
  // and the break gone, a copy that leaves skips everything nested deeper and falls out behind the
  // nest.
  move_rest_into_staying(t, pyr_after_cf_list(&loop->body));
  remove_break(t);
  pyr_cf_extract(body, pyr_before_cf_list(&loop->body), pyr_after_cf_list(&loop->body));
  // The loop node stands for "no copy yet": the first copy goes in front of the loop. It is also
  // the result when n is 0, which callers have to check for.
  pyr_cf_node *last = &loop->cf_node;
  // For n = 2, with P as prefix and R as the rest, this builds "P; if (stay) { R; P; if (stay) { R
  // } else { X } } else { X }", where X is the breaking branch.
  for (unsigned i = 0; i < n; i++) {
    pyr_cursor at;
    if (last == &loop->cf_node) {
      at = pyr_before_cf_node(&loop->cf_node);
    } else {
      struct pyr_if *nif = pyr_cf_node_as_if(last);
      at = pyr_after_cf_list(t->continue_from_then ? &nif->then_list : &nif->else_list);
    }
    insert_copy(prefix, at, remap);
    // The prefix ends where the body copy starts.
    if (last == &loop->cf_node)
      at = pyr_before_cf_node(&loop->cf_node);
    else
      at = pyr_after_cf_list(t->continue_from_then ? &pyr_cf_node_as_if(last)->then_list
                                                   : &pyr_cf_node_as_if(last)->else_list);
    insert_copy(body, at, remap);
    // The next copy goes into the if just cloned, so this lookup must follow the clone of the
    // body, the piece that contains t.
    last = cloned_if(remap, t);
  }
  return last;
}

pyr_list *copy_staying_list(pyr_loop_exit *t, pyr_cf_node *copy)
{
  struct pyr_if *nif = pyr_cf_node_as_if(copy);
  return t->continue_from_then ? &nif->then_list : &nif->else_list;
}
pyr_list *copy_breaking_list(pyr_loop_exit *t, pyr_cf_node *copy)
{
  struct pyr_if *nif = pyr_cf_node_as_if(copy);
  return t->continue_from_then ? &nif->else_list : &nif->then_list;
}

void complex_unroll(pyr_loop *loop, pyr_loop_exit *other, bool limiting_second)
{
  pyr_loop_info *info = loop->info;
  pyr_loop_exit *lim = info->limiting_terminator;
  loop_prepare_for_unroll(loop);
  pyr_cf_list prefix, body, brk;
  unsigned n;
  // The other exit is tested first here. Its if will form the nest, while the limiting if stays in
  // each copy with its own rest tucked into its staying branch.
  if (limiting_second) {
    pyr_cf_extract(&prefix, pyr_before_cf_list(&loop->body), pyr_before_cf_node(&other->nif->cf_node));
    move_rest_into_staying(lim, pyr_after_cf_list(&loop->body));
    remove_break(lim);
    // The other exit is tested once more than the loop completes iterations: 3 trips need 4
    // copies. In the last one the limiting if takes its breaking side and falls to the end of the
    // nest.
    n = info->max_trip_count + 1;
  } else {
    // The limiting exit comes first and its count is exact, so its if can go. Its leaving code is
    // cut out and its staying code moved behind it before the if is deleted, or both would be
    // lost.
    pyr_cf_extract(&prefix, pyr_before_cf_list(&loop->body), pyr_before_cf_node(&lim->nif->cf_node));
    remove_break(lim);
    pyr_cf_extract(&brk, pyr_before_cf_list(breaking_list(lim)), pyr_after_cf_list(breaking_list(lim)));
    move_staying_after_if(lim);
    remove_cf_node(&lim->nif->cf_node);
    n = info->max_trip_count;
  }
  hash_table *remap = _zuna_pointer_hash_table_create(nullptr);
  pyr_cf_node *last = complex_unroll_loop_body(loop, other, &prefix, &body, remap, n);
  // With 3 trips, three copies are nested; then the code before the limiting test runs a fourth
  // time and its leaving code follows, all inside the innermost staying branch.
  if (!limiting_second) {
    pyr_cursor at = last == &loop->cf_node ? pyr_before_cf_node(&loop->cf_node)
                                           : pyr_after_cf_list(copy_staying_list(other, last));
    insert_copy(&prefix, at, remap);
    // Inserting the prefix moved the end of the branch, so the position is computed again.
    at = last == &loop->cf_node ? pyr_before_cf_node(&loop->cf_node)
                                : pyr_after_cf_list(copy_staying_list(other, last));
    insert_copy(&brk, at, remap);
    pyr_cf_delete(&brk);
  }
  _zuna_hash_table_destroy(remap, nullptr);
  remove_cf_node(&loop->cf_node);
  pyr_cf_delete(&prefix);
  pyr_cf_delete(&body);
}

void single_terminator_unroll(pyr_loop *loop)
{
  pyr_loop_exit *t = loop->info->limiting_terminator;
  loop_prepare_for_unroll(loop);
  pyr_cf_list prefix, body;
  pyr_cf_extract(&prefix, pyr_before_cf_list(&loop->body), pyr_before_cf_node(&t->nif->cf_node));
  hash_table *remap = _zuna_pointer_hash_table_create(nullptr);
  // The count is an upper bound, so each copy keeps its test. The extra copy holds the test that
  // follows the last full iteration: a bound of 3 gives 4 copies.
  pyr_cf_node *last = complex_unroll_loop_body(loop, t, &prefix, &body, remap, loop->info->max_trip_count + 1);
  if (last != &loop->cf_node) {
    // Past the bound the loop has to be over, so the last staying branch also ends with the
    // leaving code. Registers written by that code are then set on either side of the last test.
    pyr_list *from = copy_breaking_list(t, last);
    pyr_cf_list piece;
    pyr_cf_extract(&piece, pyr_before_cf_list(from), pyr_after_cf_list(from));
    insert_copy(&piece, pyr_after_cf_list(copy_staying_list(t, last)), nullptr);
    // The branch was cut out just to be cloned as a list; the original goes back in place.
    pyr_cf_reinsert(&piece, pyr_after_cf_list(from));
  }
  _zuna_hash_table_destroy(remap, nullptr);
  remove_cf_node(&loop->cf_node);
  pyr_cf_delete(&prefix);
  pyr_cf_delete(&body);
}

// The array index of the induction side of the exit's comparison.
pyr_def *induction_operand(pyr_loop_exit *t)
{
  // The exit must be a two-input comparison. Otherwise there is no induction operand, and
  // clean_remaining_body leaves the loop as it is.
  if (t->conditional_instr->type != pyr_instr_type_alu)
    return nullptr;
  pyr_alu_instr *cmp = pyr_instr_as_alu(t->conditional_instr);
  if (pyr_op_infos[cmp->op].num_inputs != 2)
    return nullptr;
  return cmp->src[t->induction_rhs ? 1 : 0].src.def;
}

// Whether the access through `deref` stays in bounds for the remaining
// iterations.
// The induction variable's constant initial value, read before the loop's
// phis are lowered.
struct initial_value {
  // When this is false, access_stays compares the guessed count alone with the length, as if the
  // start were 0.
  bool known;
  uint64_t value;
};

bool access_stays(pyr_deref_instr *deref, pyr_def *iv, initial_value init, uint32_t guessed)
{
  for (pyr_deref_instr *d = deref; d && d->deref_type != pyr_deref_type_var;) {
    if (d->deref_type == pyr_deref_type_cast)
      break;
    pyr_instr *pi = pyr_def_instr(d->parent.def);
    pyr_deref_instr *parent = pi->type == pyr_instr_type_deref ? pyr_instr_as_deref(pi) : nullptr;
    // The index has to be the very value used in the exit's comparison. An index such as i + 1
    // does not match, and the access is kept.
    if (d->deref_type == pyr_deref_type_array && d->arr.index.def == iv && parent) {
      const glsl_type *pt = parent->type;
      unsigned len = glsl_type_is_vector(pt) ? glsl_get_vector_elements(pt) : glsl_get_length(pt);
      // With start 0 and a length of 8, a guess of 8 gives 8 < 8, so the access goes; a guess of 4
      // keeps it. The first matching step on the way to the variable decides.
      return init.known ? init.value + guessed < len : guessed < len;
    }
    d = parent;
  }
  return true;
}

// Null means that the source is not a deref; callers then keep the access.
pyr_deref_instr *src_deref(pyr_src src)
{
  pyr_instr *instr = pyr_def_instr(src.def);
  return instr->type == pyr_instr_type_deref ? pyr_instr_as_deref(instr) : nullptr;
}

// Matches a two-input operation with a boolean result that takes the value directly, such as a
// comparison of a loaded element with a constant.
bool reads_value(pyr_def *def, pyr_def *value)
{
  pyr_alu_instr *alu = pyr_def_instr(def)->type == pyr_instr_type_alu ? pyr_instr_as_alu(pyr_def_instr(def)) : nullptr;
  return alu && pyr_op_infos[alu->op].num_inputs == 2 &&
         (alu->src[0].src.def == value || alu->src[1].src.def == value) &&
         pyr_alu_type_get_base_type(pyr_op_infos[alu->op].output_type) == pyr_type_bool;
}

// Accesses the remaining iterations can no longer make in bounds.
void clean_remaining_body(pyr_loop *loop, pyr_loop_exit *t, initial_value init, uint32_t guessed)
{
  pyr_def *iv = induction_operand(t);
  if (!iv)
    return;
  pyr_shader *shader = pyr_impl_shader(pyr_loop_first_block(loop)->impl);
  pyr_block *last = pyr_cf_node_cf_tree_last(&loop->cf_node);
  for (pyr_block *block = pyr_cf_node_cf_tree_first(&loop->cf_node);; block = pyr_block_cf_tree_next(block)) {
    pyr_foreach_instr_safe(instr, block) {
      if (instr->type != pyr_instr_type_intrinsic)
        continue;
      pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
      bool stays = true;
      if (intr->intrinsic == pyr_intrinsic_load_deref || intr->intrinsic == pyr_intrinsic_store_deref) {
        pyr_deref_instr *d = src_deref(intr->src[0]);
        stays = !d || access_stays(d, iv, init, guessed);
      } else if (intr->intrinsic == pyr_intrinsic_copy_deref) {
        pyr_deref_instr *d0 = src_deref(intr->src[0]), *d1 = src_deref(intr->src[1]);
        // A copy is kept just when both its destination and its source stay in bounds.
        stays = (!d0 || access_stays(d0, iv, init, guessed)) && (!d1 || access_stays(d1, iv, init, guessed));
      } else {
        continue;
      }
      if (stays)
        continue;
      // Stores and copies produce no value and can simply go. A load needs something in its place
      // for its users.
      if (intr->intrinsic != pyr_intrinsic_load_deref) {
        pyr_instr_remove_v(instr);
        continue;
      }
      pyr_alu_instr *cond = pyr_def_instr(t->nif->condition.def)->type == pyr_instr_type_alu
                                ? pyr_instr_as_alu(pyr_def_instr(t->nif->condition.def))
                                : nullptr;
      bool replaced = false;
      // For an exit like "i >= n or a[i] == x" that breaks on true, the comparison fed by the load
      // becomes true, so the remaining loop leaves at this test. With the break on the other side,
      // true would mean staying, so that case is excluded.
      if (cond && cond->op == pyr_op_ior && !t->continue_from_then) {
        for (unsigned i = 0; i < 2; i++) {
          if (reads_value(cond->src[i].src.def, &intr->def)) {
            pyr_builder b = pyr_builder_at(pyr_before_instr(&cond->instr));
            pyr_src_rewrite(&cond->src[i].src, pyr_imm_true(&b));
            replaced = true;
          }
        }
      }
      if (!replaced) {
        pyr_undef_instr *u = pyr_undef_instr_create(shader, intr->def.num_components, intr->def.bit_size);
        // The undefined value goes to the very start of the function, where it dominates every use
        // of the load.
        pyr_instr_insert(pyr_before_cf_list(&pyr_loop_first_block(loop)->impl->body), &u->instr);
        pyr_def_rewrite_uses(&intr->def, &u->def);
      }
    }
    if (block == last)
      break;
  }
}

void partial_unroll(pyr_loop *loop, uint32_t guessed)
{
  // The caller has checked that the loop has a single exit, so the first entry is the one to use.
  pyr_loop_exit *t = (pyr_loop_exit *)pyr_list_first(&loop->info->loop_terminator_list);
  initial_value init = {};
  if (pyr_src *src = t->induction_initial_src; src && pyr_src_is_const(*src))
    init = {true, pyr_const_value_as_uint(*pyr_src_as_const_value(*src), src->def->bit_size)};
  loop_prepare_for_unroll(loop);
  pyr_cf_list prefix, body;
  pyr_cf_extract(&prefix, pyr_before_cf_list(&loop->body), pyr_before_cf_node(&t->nif->cf_node));
  hash_table *remap = _zuna_pointer_hash_table_create(nullptr);
  // For a guess of 4, four nested copies run first, each with its own test; the remaining loop is
  // then placed in the innermost staying branch.
  pyr_cf_node *last = complex_unroll_loop_body(loop, t, &prefix, &body, remap, guessed);
  _zuna_hash_table_destroy(remap, nullptr);

  // The remaining iterations, cleaned of accesses now out of bounds.
  pyr_cf_reinsert(&prefix, pyr_after_cf_list(&loop->body));
  // Cloning left the originals intact, so they go back into the emptied loop, prefix first.
  // Cleaning happens after the copies were made, so the unrolled iterations keep their accesses.
  pyr_cf_reinsert(&body, pyr_after_cf_list(&loop->body));
  clean_remaining_body(loop, t, init, guessed);

  pyr_function_impl *impl = pyr_loop_first_block(loop)->impl;
  pyr_loop *rest = pyr_loop_create(impl);
  // process_loop checks this flag, which stops the remaining loop from being partially unrolled
  // again on a later run.
  rest->partially_unrolled = true;
  pyr_cursor at = last == &loop->cf_node ? pyr_before_cf_node(&loop->cf_node)
                                         : pyr_after_cf_list(copy_staying_list(t, last));
  pyr_cf_node_insert(at, &rest->cf_node);
  pyr_cf_list all;
  pyr_cf_extract(&all, pyr_before_cf_list(&loop->body), pyr_after_cf_list(&loop->body));
  remap = _zuna_pointer_hash_table_create(nullptr);
  insert_copy(&all, pyr_after_cf_list(&rest->body), remap);
  // A fresh table is used for this clone, so the lookup finds the if inside the new loop and not
  // one of the unrolled copies.
  struct pyr_if *copy_if = pyr_cf_node_as_if(cloned_if(remap, t));
  _zuna_hash_table_destroy(remap, nullptr);
  pyr_list *brk = t->continue_from_then ? &copy_if->else_list : &copy_if->then_list;
  // Building the copies took the break out of this exit. It has to be put back, or the remaining
  // loop would have no way out.
  pyr_instr_insert(pyr_after_cf_list(brk), &pyr_jump_instr_create(pyr_impl_shader(impl), pyr_jump_break)->instr);
  pyr_cf_delete(&all);
  remove_cf_node(&loop->cf_node);
}

// A loop that always leaves in its first iteration loses the loop.
void unroll_run_once(pyr_loop *loop)
{
  loop_prepare_for_unroll(loop);
  // This is read after the preparation has removed the break at the end of the body.
  pyr_block *tail = pyr_loop_last_block(loop);
  // Relies on the exits being listed in body order. "if (a) break; X; if (b) break; Y" becomes "if
  // (a) {} else { X; if (b) {} else { Y } }". After each step the end of the body lies in that
  // staying branch, so `tail` follows it there.
  pyr_list_foreach(pyr_loop_exit, t, &loop->info->loop_terminator_list) {
    remove_break(t);
    move_rest_into_staying(t, pyr_after_block(tail));
    tail = (pyr_block *)pyr_list_last(staying_list(t));
  }
  pyr_cf_list all;
  pyr_cf_extract(&all, pyr_before_cf_list(&loop->body), pyr_after_cf_list(&loop->body));
  pyr_cf_reinsert(&all, pyr_after_cf_node(&loop->cf_node));
  remove_cf_node(&loop->cf_node);
}

unsigned list_length(pyr_list *list)
{
  unsigned n = 0;
  pyr_list_foreach(pyr_list_node, node, list) n++;
  return n;
}

// Declared early because the two functions call each other: lists lead to loops and loops to their
// bodies. *has_nested tells the enclosing loop that its body contains another loop.
bool process_loops_in_list(const pyr_compiler_options *o, pyr_list *list, bool *has_nested);

// Returns whether the walk of the enclosing list stops; sets *progress.
bool process_loop(const pyr_compiler_options *o, pyr_loop *loop, bool *has_nested, bool *changed)
{
  *has_nested = true;
  bool nested = false;
  // An inner loop changed: this one waits for the next run.
  if (process_loops_in_list(o, &loop->body, &nested)) {
    *changed = true;
    // The walk of the enclosing list can go on, since this loop's own node is still in place.
    return false;
  }
  bool &progress = *changed;
  if (loop->control == pyr_loop_control_dont_unroll || pyr_loop_has_continue_construct(loop) || !loop->info)
    return false;
  pyr_loop_info *info = loop->info;
  pyr_loop_exit *lim = info->limiting_terminator;

  if (lim) {
    // An exit with an exact count that is not the limiting one cannot fire before the limiting one
    // does.
    pyr_list_foreach_safe(pyr_loop_exit, t, &info->loop_terminator_list) {
      if (t == lim || t->exact_trip_count_unknown)
        continue;
      pyr_list *stay = staying_list(t);
      pyr_cf_node *first = (pyr_cf_node *)pyr_list_first(stay);
      // Deleting the if would also delete code in its staying branch, so that branch has to be
      // empty.
      if (!pyr_cf_node_is_last(first) || !pyr_list_is_empty(&pyr_cf_node_as_block(first)->instr_list))
        continue;
      remove_cf_node(&t->nif->cf_node);
      // Unlinking the exit keeps the counts and the first and last lookups below in step with the
      // body.
      pyr_node_remove(&t->loop_terminator_link);
      progress = true;
    }
  }

  if (!lim && !info->complex_loop) {
    pyr_jump_instr *jump = pyr_block_last_jump(pyr_loop_last_block(loop));
    // The body ends in a break, so the back edge is not taken from there and the first pass is
    // also the last one.
    if (jump && jump->type == pyr_jump_break) {
      // Each exit adds a nesting level, so bodies with more than three are left alone.
      if (list_length(&info->loop_terminator_list) > 3)
        return progress;
      unroll_run_once(loop);
      progress = true;
      return true;
    }
    if (!nested && list_length(&info->loop_terminator_list) == 1 && !loop->partially_unrolled &&
        info->guessed_trip_count && check_unrolling_restrictions(o, loop)) {
      partial_unroll(loop, info->guessed_trip_count);
      progress = true;
      return true;
    }
  }

  const uint32_t trips = info->max_trip_count;
  // A loop that contains another one is unrolled just for one trip or for an exact zero, where the
  // inner loop is not multiplied.
  if (lim && (!nested || trips == 1 || (trips == 0 && info->exact_trip_count_known)) &&
      check_unrolling_restrictions(o, loop)) {
    const unsigned count = list_length(&info->loop_terminator_list);
    if (info->exact_trip_count_known) {
      simple_unroll(loop);
      progress = true;
      return true;
    }
    if (count == 2 && !lim->exact_trip_count_unknown) {
      bool lim_first = (pyr_loop_exit *)pyr_list_first(&info->loop_terminator_list) == lim;
      // With zero trips and the limiting test in front, the loop leaves before the other exit is
      // reached, so the plain form is enough.
      if (lim_first && trips == 0) {
        simple_unroll(loop);
      } else {
        // With two exits, the other one sits at the opposite end of the list.
        pyr_loop_exit *other = (pyr_loop_exit *)(lim_first ? pyr_list_last(&info->loop_terminator_list)
                                                           : pyr_list_first(&info->loop_terminator_list));
        complex_unroll(loop, other, !lim_first);
      }
      progress = true;
      return true;
    }
    if (count == 1) {
      single_terminator_unroll(loop);
      progress = true;
      return true;
    }
  }
  // Dropping an exit without unrolling also stops the walk of the enclosing list.
  return progress;
}

bool process_loops_in_list(const pyr_compiler_options *o, pyr_list *list, bool *has_nested)
{
  bool progress = false;
  pyr_list_foreach(pyr_cf_node, node, list) {
    if (node->type == pyr_cf_node_if) {
      struct pyr_if *nif = pyr_cf_node_as_if(node);
      progress |= process_loops_in_list(o, &nif->then_list, has_nested);
      progress |= process_loops_in_list(o, &nif->else_list, has_nested);
    } else if (node->type == pyr_cf_node_loop) {
      bool changed = false;
      bool stop = process_loop(o, pyr_cf_node_as_loop(node), has_nested, &changed);
      progress |= changed;
      // The loop's node may be gone, so the iteration must not step from it. Just this list's walk
      // ends: a caller working on an enclosing if goes on, and an enclosing loop sees the change
      // and waits.
      if (stop)
        return progress;
    }
  }
  return progress;
}

} // namespace

bool pyr_opt_loop_unroll(pyr_shader *shader)
{
  const pyr_compiler_options *o = shader->options ? shader->options : &no_options;
  bool any = false;
  pyr_foreach_function_impl(impl, shader) {
    if (!impl->structured) // goto form: no ifs and loops to work on
      continue;
    // The analysis supplies the trip counts and the exit list that process_loop reads, so it has
    // to be in place before the walk.
    pyr_metadata_require(impl, pyr_metadata_loop_analysis, uint32_t(o->force_indirect_unrolling),
                         int(o->indirect_unroll_sampler));
    pyr_metadata_require(impl, pyr_metadata_block_index);
    bool nested = false;
    bool progress = process_loops_in_list(o, &impl->body, &nested);
    pyr_progress(progress, impl, pyr_metadata_none);
    // Every unrolling path goes through loop_prepare_for_unroll and reports progress, so the
    // registers it introduced are turned back into SSA here.
    if (progress)
      pyr_lower_reg_intrinsics_to_ssa_impl(impl);
    any |= progress;
  }
  return any;
}
