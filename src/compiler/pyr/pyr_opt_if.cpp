// If optimizations. A safe pass that keeps the blocks: what an if's
// condition proves inside its branches (the condition itself, the operands
// of an and/or, values equal to a uniform one), phi sources a following if
// on the same condition never reads, and loop-header arithmetic on phis
// split into the two predecessors. A main pass that edits control flow:
// selects of boolean header phis become phis, adjacent ifs on one condition
// merge, a trivial then branch is swapped away, phis rebuilding the
// condition go. A register pass peels a header if that only runs on entry.
#include <vector>

#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/pyr/pyr_ssa_lowering.h"

namespace {

// Simplifies structured ifs and loops in three walks over the control flow tree, run in order for
// each function and visiting nested code before its parent. The first walk rewrites values and
// relies on block indexes and dominance, which stay valid because it leaves the blocks alone. The
// second moves, merges and deletes control flow, so it works from tree links instead. The last
// passes values through registers to move code across a loop boundary, and pyr_opt_if then returns
// to SSA form. A restriction says in which branch of an if a value is known.
enum restriction { both, then_only, else_only };

pyr_block *block_before(pyr_cf_node *node) { return pyr_cf_node_as_block(pyr_cf_node_prev(node)); }
pyr_block *block_after(pyr_cf_node *node) { return pyr_cf_node_as_block(pyr_cf_node_next(node)); }

// A jump must stay the last instruction of its block, so code meant for the block's end goes in
// front of it.
pyr_cursor before_jump(pyr_block *block)
{
  pyr_instr *last = pyr_block_last_instr(block);
  return last && last->type == pyr_instr_type_jump ? pyr_before_instr(last) : pyr_after_block(block);
}

// Where a value for a use is built: before the using instruction, at the
// end of a phi source's predecessor, or at the end of the block before the
// if whose condition it is.
pyr_cursor cursor_before_use(pyr_src *src)
{
  if (pyr_src_is_if(src))
    return pyr_after_block(block_before(&pyr_src_parent_if(src)->cf_node));
  pyr_instr *user = pyr_src_parent_instr(src);
  if (user->type == pyr_instr_type_phi)
    return before_jump(pyr_src_get_block(src));
  return pyr_before_instr(user);
}

void rewrite_src(pyr_src *src, pyr_def *def)
{
  if (pyr_src_is_if(src))
    pyr_if_rewrite_condition(pyr_src_parent_if(src), def);
  else
    pyr_src_rewrite(src, def);
}

// 1 true, 0 false, -1 unknown.
int known_value(struct pyr_if *nif, pyr_block *block, bool invert, restriction r)
{
  // A block dominated by the first block of a branch runs only if that branch was taken. That can
  // include code behind the if when the other branch jumps away.
  if (r != else_only && pyr_block_dominates(pyr_if_first_then_block(nif), block))
    return !invert;
  if (r != then_only && pyr_block_dominates(pyr_if_first_else_block(nif), block))
    return invert;
  return -1;
}

bool opt_if_const_truth(pyr_def *def)
{
  return pyr_const_value_as_uint(pyr_instr_as_load_const(pyr_def_instr(def))->value[0], def->bit_size) != 0;
}

pyr_alu_instr *def_alu(pyr_def *def)
{
  pyr_instr *instr = pyr_def_instr(def);
  return instr->type == pyr_instr_type_alu ? pyr_instr_as_alu(instr) : nullptr;
}

// The one-component value x when def is inot(x).
pyr_def *inot_operand(pyr_def *def)
{
  pyr_alu_instr *alu = def_alu(def);
  if (!alu || alu->op != pyr_op_inot || alu->src[0].src.def->num_components != 1)
    return nullptr;
  return alu->src[0].src.def;
}

// A copy of an alu instruction: op, size, swizzles and fp-math bits, wraps
// clear; sources from `srcs`.
pyr_alu_instr *copy_alu(pyr_shader *shader, pyr_alu_instr *alu, pyr_def *const *srcs)
{
  pyr_alu_instr *n = pyr_alu_instr_create(shader, alu->op);
  pyr_def_init(&n->instr, &n->def, alu->def.num_components, alu->def.bit_size);
  n->fp_math_ctrl = alu->fp_math_ctrl;
  for (unsigned i = 0; i < pyr_op_infos[alu->op].num_inputs; i++) {
    n->src[i].src = pyr_src_for_ssa(srcs[i]);
    memcpy(n->src[i].swizzle, alu->src[i].swizzle, sizeof(n->src[i].swizzle));
  }
  return n;
}

// Copies the use list, because rewriting a use takes it off the list being walked.
std::vector<pyr_src *> uses_of(pyr_def *def)
{
  std::vector<pyr_src *> uses;
  pyr_foreach_use_including_if(src, def) uses.push_back(src);
  return uses;
}

// ---------------------------------------------------------------------------
// Safe pass

bool evaluate_use(pyr_shader *shader, struct pyr_if *nif, pyr_src *use, bool invert, restriction r)
{
  // A constant operand (of an and/or condition) is known already; a new
  // constant for it would only be merged back by value numbering.
  if (pyr_src_is_const(*use))
    return false;
  bool progress = false;
  // For a phi source this is the end of the predecessor, so a condition fed to the phi behind the
  // if from the then branch becomes true.
  pyr_cursor at = cursor_before_use(use);
  int known = known_value(nif, pyr_cursor_current_block(at), invert, r);
  if (known >= 0) {
    pyr_builder b = pyr_builder_at(at);
    rewrite_src(use, pyr_imm_bool(&b, known));
    return true;
  }
  pyr_instr *user = pyr_src_parent_instr(use);
  if (!user || user->type != pyr_instr_type_alu)
    return false;
  pyr_alu_instr *alu = pyr_instr_as_alu(user);
  const bool select_cond = alu->op == pyr_op_bcsel && use == &alu->src[0].src && r == both;
  if (alu->op != pyr_op_iand && alu->op != pyr_op_ior && alu->op != pyr_op_inot &&
      alu->op != pyr_op_b2i32 && !select_cond)
    return false;
  // The use itself lies where the value is unknown, but the result of this boolean operation may
  // be read inside a branch. Such a reader gets its own copy with the constant in place: for x =
  // iand(c, y) ahead of an if on c, a use of x in the then branch reads iand(true, y), and one in
  // the else branch iand(false, y).
  pyr_def *value = use->def;
  for (pyr_src *w : uses_of(&alu->def)) {
    pyr_cursor wat = cursor_before_use(w);
    int wknown = known_value(nif, pyr_cursor_current_block(wat), invert, r);
    if (wknown < 0)
      continue;
    pyr_builder b = pyr_builder_at(wat);
    pyr_def *c = pyr_imm_bool(&b, wknown);
    pyr_def *srcs[16];
    for (unsigned i = 0; i < pyr_op_infos[alu->op].num_inputs; i++)
      srcs[i] = alu->src[i].src.def == value ? c : alu->src[i].src.def;
    pyr_alu_instr *n = copy_alu(shader, alu, srcs);
    pyr_builder_instr_insert(&b, &n->instr);
    rewrite_src(w, &n->def);
    progress = true;
  }
  return progress;
}

// The except argument is the if or instruction whose own use of def is left as it is, such as the
// inot that forms the condition from def.
bool evaluate_uses(pyr_shader *shader, struct pyr_if *nif, pyr_def *def, const void *except,
                   bool invert, restriction r)
{
  bool progress = false;
  for (pyr_src *use : uses_of(def)) {
    if (pyr_src_is_if(use) ? (const void *)pyr_src_parent_if(use) == except
                           : (const void *)pyr_src_parent_instr(use) == except)
      continue;
    progress |= evaluate_use(shader, nif, use, invert, r);
  }
  return progress;
}

// A1
bool opt_if_condition_uses(pyr_shader *shader, struct pyr_if *nif)
{
  pyr_def *cond = nif->condition.def;
  bool progress = evaluate_uses(shader, nif, cond, nif, false, both);
  // For a condition inot(x), x has the opposite value in both branches.
  pyr_def *x = inot_operand(cond);
  if (x)
    progress |= evaluate_uses(shader, nif, x, pyr_def_instr(cond), true, both);

  bool w = x != nullptr;
  pyr_alu_instr *s = def_alu(x ? x : cond);
  if (!s || (s->op != pyr_op_iand && s->op != pyr_op_ior))
    return progress;
  // A true iand proves both operands true and a false ior proves both false; the other outcome
  // does not tell which operand decided. An inot around it swaps the branches: for inot(ior(a,
  // b)), w is true, r is then_only, and a and b are false in the then branch.
  restriction r = (s->op == pyr_op_iand) != w ? then_only : else_only;
  for (unsigned i = 0; i < 2; i++) {
    pyr_def *operand = s->src[i].src.def;
    if (operand->num_components != 1)
      continue;
    progress |= evaluate_uses(shader, nif, operand, nullptr, w, r);
    // An operand inot(y) fixes y at the opposite value in the same branch.
    if (pyr_def *y = inot_operand(operand))
      progress |= evaluate_uses(shader, nif, y, pyr_def_instr(operand), !w, r);
  }
  return progress;
}

// Exactly this one component must be read; a use that reads more keeps the old value.
bool reads_only(pyr_src *src, unsigned comp)
{
  return pyr_src_components_read(src) == (1u << comp);
}

// Points the uses of `old` inside one branch at `with`.
bool rewrite_scalar_in_branch(pyr_builder *b, struct pyr_if *nif, pyr_scalar old, pyr_scalar with, bool else_branch)
{
  pyr_list *list = else_branch ? &nif->else_list : &nif->then_list;
  // The blocks of a branch have consecutive indexes, so a range check tells whether a use lies
  // inside. This needs current block indexes, which the safe pass does not disturb.
  const uint32_t first = ((pyr_block *)pyr_list_first(list))->index;
  const uint32_t last = ((pyr_block *)pyr_list_last(list))->index;
  pyr_def *replacement = nullptr;
  bool progress = false;
  for (pyr_src *use : uses_of(old.def)) {
    if (pyr_src_is_if(use) || !reads_only(use, old.comp))
      continue;
    uint32_t index = pyr_src_get_block(use)->index;
    if (index < first || index > last)
      continue;
    // Built at most once, ahead of the if, where it dominates both branches; with no use to
    // rewrite nothing is added.
    if (!replacement) {
      b->cursor = pyr_after_block(block_before(&nif->cf_node));
      pyr_def *scalar = with.def->num_components == 1 && with.comp == 0 ? with.def : pyr_channel(b, with.def, with.comp);
      replacement = scalar;
      // Users keep their swizzles, so a vector is rebuilt with the scalar in its old position and
      // undef elsewhere. That is enough because these uses read that component alone.
      if (old.def->num_components > 1) {
        pyr_def *u = pyr_undef(b, 1, old.def->bit_size);
        pyr_def *comps[16];
        for (unsigned c = 0; c < old.def->num_components; c++)
          comps[c] = c == old.comp ? scalar : u;
        replacement = pyr_vec(b, comps, old.def->num_components);
      }
    }
    pyr_src_rewrite(use, replacement);
    progress = true;
  }
  return progress;
}

bool is_uniform_source_intrinsic(pyr_def *def)
{
  pyr_instr *instr = pyr_def_instr(def);
  if (instr->type != pyr_instr_type_intrinsic)
    return false;
  pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
  return intr->intrinsic == pyr_intrinsic_read_first_invocation ||
         intr->intrinsic == pyr_intrinsic_read_invocation ||
         (intr->intrinsic == pyr_intrinsic_reduce && pyr_intrinsic_get(intr, PYR_INTRINSIC_CLUSTER_SIZE) == 0);
}

// A2
bool opt_if_uniform_uses(pyr_builder *b, struct pyr_if *nif, pyr_scalar s, unsigned depth)
{
  // Where the condition proves two scalars equal, uses of one inside the proven branch read the
  // other, a constant or uniform value: ieq(x, 5) makes x read as 5 in the then branch, ine(x, 5)
  // in the else branch.
  pyr_alu_instr *alu = def_alu(s.def);
  if (!alu)
    return false;
  if (alu->op == pyr_op_iand) {
    // A true iand proves both sides, so both are searched, down through ten nested levels.
    if (depth >= 10)
      return false;
    bool progress = false;
    for (unsigned i = 0; i < 2; i++)
      progress |= opt_if_uniform_uses(b, nif, pyr_scalar_chase_movs({alu->src[i].src.def, alu->src[i].swizzle[s.comp]}), depth + 1);
    return progress;
  }
  // An ine counts only as the whole condition. Below an iand the else branch would not prove it
  // false.
  const bool is_ine = alu->op == pyr_op_ine;
  if (alu->op != pyr_op_ieq && !(is_ine && depth == 0))
    return false;
  for (unsigned order = 0; order < 2; order++) {
    pyr_scalar uni = {alu->src[order].src.def, alu->src[order].swizzle[s.comp]};
    pyr_scalar other = {alu->src[1 - order].src.def, alu->src[1 - order].swizzle[s.comp]};
    if (pyr_src_is_const(pyr_src_for_ssa(other.def))) {
      if (order == 1)
        return false;
      continue;
    }
    if (pyr_src_is_const(pyr_src_for_ssa(uni.def)))
      return rewrite_scalar_in_branch(b, nif, other, uni, is_ine);
    if (is_uniform_source_intrinsic(uni.def)) {
      pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(pyr_def_instr(uni.def));
      pyr_scalar raw = {intr->src[0].def, uni.comp};
      pyr_scalar followed = pyr_scalar_chase_movs(raw);
      // The comparison is x against the uniform value taken from x itself, so equality makes x
      // uniform. When movs hide x on the intrinsic's side, uses of the mov's result are rewritten
      // as well.
      if (followed.def == other.def && followed.comp == other.comp) {
        bool progress = rewrite_scalar_in_branch(b, nif, other, uni, is_ine);
        if (raw.def != followed.def || raw.comp != followed.comp)
          progress |= rewrite_scalar_in_branch(b, nif, raw, uni, is_ine);
        return progress;
      }
    }
  }
  return false;
}

// A3
bool opt_if_unused_phi_sources(pyr_builder *b, struct pyr_if *nif)
{
  // Looks at phis between two ifs on the same condition. A phi read only in the second then branch
  // is not read after the first else branch ran, so the source from there can be undef.
  pyr_block *after = block_after(&nif->cf_node);
  pyr_cf_node *next = pyr_cf_node_next(&after->cf_node);
  if (!next || next->type != pyr_cf_node_if)
    return false;
  struct pyr_if *second = pyr_cf_node_as_if(next);
  if (second->condition.def != nif->condition.def)
    return false;
  bool progress = false;
  pyr_foreach_phi(phi, after) {
    bool has_undef = false;
    pyr_foreach_phi_src(src, phi) has_undef |= pyr_def_instr(src->src.def)->type == pyr_instr_type_undef;
    // A phi that already has an undef source is left alone; replacing undef by undef would report
    // progress again on later runs.
    if (has_undef)
      continue;
    bool in_then = false, in_else = false, elsewhere = false;
    pyr_foreach_use_including_if(use, &phi->def) {
      pyr_block *ub = pyr_src_get_block(use);
      if (pyr_block_dominates(pyr_if_first_then_block(second), ub))
        in_then = true;
      else if (pyr_block_dominates(pyr_if_first_else_block(second), ub))
        in_else = true;
      else
        elsewhere = true;
    }
    if (elsewhere || (in_then && in_else))
      continue;
    pyr_block *unused_pred = in_then ? pyr_if_last_else_block(nif) : pyr_if_last_then_block(nif);
    pyr_phi_src *src = pyr_phi_get_src_from_block(phi, unused_pred);
    if (!src)
      continue;
    pyr_src_rewrite(&src->src, pyr_undef(b, phi->def.num_components, phi->def.bit_size));
    progress = true;
  }
  return progress;
}

// The loop's header when it has exactly two predecessors, with the
// preheader and the continue block.
bool loop_edges(pyr_loop *loop, pyr_block **header, pyr_block **pre, pyr_block **cont)
{
  // After a false return the outputs may be partly set and must not be used.
  if (pyr_loop_has_continue_construct(loop))
    return false;
  *header = pyr_loop_first_block(loop);
  *pre = block_before(&loop->cf_node);
  if (pyr_block_num_preds(*header) != 2)
    return false;
  pyr_block **preds = pyr_block_preds_begin(*header);
  if (preds[0] != *pre && preds[1] != *pre)
    return false;
  *cont = preds[0] == *pre ? preds[1] : preds[0];
  return true;
}

bool is_comparison(pyr_op op)
{
  const pyr_op_info &info = pyr_op_infos[op];
  return op == pyr_op_inot ||
         (pyr_alu_type_get_base_type(info.output_type) == pyr_type_bool && !info.is_conversion);
}

bool is_phi_in(pyr_def *def, pyr_block *block)
{
  pyr_instr *instr = pyr_def_instr(def);
  return instr->type == pyr_instr_type_phi && instr->block == block;
}

bool phi_srcs_all_const(pyr_phi_instr *phi)
{
  pyr_foreach_phi_src(src, phi) if (!pyr_src_is_const(src->src)) return false;
  return true;
}

// A select qualifies when its condition is a phi of constants in its own block, so that the choice
// is known for each incoming edge. Its operands must be unswizzled and defined in that block; with
// allow_non_phi one of the two values may be something other than a phi.
bool is_trivial_select(pyr_instr *instr, bool allow_non_phi)
{
  if (instr->type != pyr_instr_type_alu)
    return false;
  pyr_alu_instr *sel = pyr_instr_as_alu(instr);
  if (!(pyr_op_infos[sel->op].algebraic_properties & PYR_OP_IS_SELECTION))
    return false;
  for (unsigned i = 0; i < 3; i++) {
    if (!pyr_alu_has_trivial_src(sel, i) || pyr_def_instr(sel->src[i].src.def)->block != instr->block)
      return false;
  }
  if (!is_phi_in(sel->src[0].src.def, instr->block) ||
      !phi_srcs_all_const(pyr_instr_as_phi(pyr_def_instr(sel->src[0].src.def))))
    return false;
  unsigned non_phi = !is_phi_in(sel->src[1].src.def, instr->block) + !is_phi_in(sel->src[2].src.def, instr->block);
  return non_phi == 0 || (allow_non_phi && non_phi == 1);
}

// A header phi of the two values, after the other phis, takes over the
// uses of the alu instruction, which goes.
void replace_by_header_phi(pyr_alu_instr *alu, pyr_block *header, pyr_block *pre, pyr_def *pre_value,
                           pyr_block *cont, pyr_def *cont_value)
{
  pyr_phi_instr *phi = pyr_phi_instr_create(pyr_impl_shader(header->impl));
  pyr_def_init(&phi->instr, &phi->def, alu->def.num_components, alu->def.bit_size);
  pyr_phi_instr_add_src(phi, pre, pre_value);
  pyr_phi_instr_add_src(phi, cont, cont_value);
  pyr_instr_insert(pyr_after_phis(header), &phi->instr);
  // The phi is complete before the uses move, so a cont_value computed from the alu instruction
  // itself ends up reading the phi.
  pyr_def_rewrite_uses(&alu->def, &phi->def);
  pyr_instr_remove_v(&alu->instr);
}

// A4
bool opt_if_split_alu_of_phi(pyr_builder *b, pyr_loop *loop, uint32_t options)
{
  // Turns an operation on header phis into a phi of two copies, one computed in the preheader and
  // one in the continue block. With i = phi(0, a) and a = i + 1 in the header, a becomes phi(0 +
  // 1, a + 1), and the header no longer computes it.
  pyr_block *header, *pre, *cont;
  // In a one-block loop the second copy would land in the header again.
  if (!loop_edges(loop, &header, &pre, &cont) || cont == header || !pyr_block_contains_work(cont))
    return false;
  bool progress = false;
  pyr_foreach_instr_safe(instr, header) {
    if (instr->type != pyr_instr_type_alu)
      continue;
    pyr_alu_instr *alu = pyr_instr_as_alu(instr);
    const pyr_op_info &info = pyr_op_infos[alu->op];
    if (alu->op == pyr_op_mov || pyr_op_is_vec(alu->op) || is_comparison(alu->op) || info.num_inputs == 0 ||
        (info.num_inputs == 1 && info.input_types[0] != info.output_type) ||
        (alu->def.bit_size == 64 && (options & pyr_opt_if_no_64bit_split)))
      continue;
    pyr_def *pre_srcs[16], *cont_srcs[16];
    bool ok = true, any_phi = false, all_const = true, all_undef = true;
    for (unsigned i = 0; i < info.num_inputs && ok; i++) {
      pyr_def *src = alu->src[i].src.def;
      if (is_phi_in(src, header)) {
        pyr_phi_instr *phi = pyr_instr_as_phi(pyr_def_instr(src));
        pyr_phi_src *ps = pyr_phi_get_src_from_block(phi, pre), *cs = pyr_phi_get_src_from_block(phi, cont);
        if (!ps || !cs) {
          ok = false;
          break;
        }
        pre_srcs[i] = ps->src.def;
        cont_srcs[i] = cs->src.def;
        any_phi = true;
        pyr_instr_type t = pyr_def_instr(ps->src.def)->type;
        all_const &= t == pyr_instr_type_load_const;
        all_undef &= t == pyr_instr_type_undef;
      } else {
        // A source that is no header phi must be defined ahead of the loop, since the preheader
        // copy reads it too.
        ok = pyr_block_dominates(pyr_def_instr(src)->block, pre);
        pre_srcs[i] = cont_srcs[i] = src;
      }
    }
    if (!ok || !any_phi)
      continue;
    // Duplicating is accepted when the preheader values of the phis are all constants or all
    // undef. Otherwise the only user must be a trivial select, which can take the form
    // opt_if_select_of_phi needs once this operand is a phi.
    if (!all_const && !all_undef) {
      if (!pyr_def_has_single_use(&alu->def))
        continue;
      pyr_src *use = pyr_src_from_use_link(alu->def.uses.next);
      if (pyr_src_is_if(use) || !is_trivial_select(pyr_src_parent_instr(use), true))
        continue;
    }
    pyr_alu_instr *in_pre = copy_alu(b->shader, alu, pre_srcs);
    pyr_instr_insert(before_jump(pre), &in_pre->instr);
    pyr_alu_instr *in_cont = copy_alu(b->shader, alu, cont_srcs);
    pyr_instr_insert(before_jump(cont), &in_cont->instr);
    // Later instructions of the header now see a phi here, so a chain of operations can be split
    // in one walk.
    replace_by_header_phi(alu, header, pre, &in_pre->def, cont, &in_cont->def);
    progress = true;
  }
  return progress;
}

bool opt_if_safe_list(pyr_builder *b, pyr_list *list, uint32_t options)
{
  bool progress = false;
  pyr_list_foreach(pyr_cf_node, node, list) {
    if (node->type == pyr_cf_node_if) {
      struct pyr_if *nif = pyr_cf_node_as_if(node);
      progress |= opt_if_safe_list(b, &nif->then_list, options);
      progress |= opt_if_safe_list(b, &nif->else_list, options);
      progress |= opt_if_condition_uses(b->shader, nif);
      progress |= opt_if_uniform_uses(b, nif, pyr_scalar_chase_movs({nif->condition.def, 0}), 0);
      progress |= opt_if_unused_phi_sources(b, nif);
    } else if (node->type == pyr_cf_node_loop) {
      pyr_loop *loop = pyr_cf_node_as_loop(node);
      progress |= opt_if_safe_list(b, &loop->body, options);
      progress |= opt_if_split_alu_of_phi(b, loop, options);
    }
  }
  return progress;
}

// ---------------------------------------------------------------------------
// Main pass

// B1
bool opt_if_select_of_phi(pyr_builder *b, pyr_loop *loop)
{
  // On entry and on later iterations the select picks a known operand, so a phi can take the
  // picked values directly. With a condition phi(true, false), preheader first, and operands
  // phi(a, b) and phi(c, d), the result is phi(a, d).
  pyr_block *header, *pre, *cont;
  if (!loop_edges(loop, &header, &pre, &cont))
    return false;
  bool progress = false;
  pyr_foreach_instr_safe(instr, header) {
    if (!is_trivial_select(instr, false))
      continue;
    pyr_alu_instr *sel = pyr_instr_as_alu(instr);
    pyr_phi_instr *cond = pyr_instr_as_phi(pyr_def_instr(sel->src[0].src.def));
    pyr_phi_src *pc = pyr_phi_get_src_from_block(cond, pre), *cc = pyr_phi_get_src_from_block(cond, cont);
    if (!pc || !cc)
      continue;
    bool pre_truth = opt_if_const_truth(pc->src.def), cont_truth = opt_if_const_truth(cc->src.def);
    if (pre_truth == cont_truth)
      continue;
    pyr_phi_instr *pre_op = pyr_instr_as_phi(pyr_def_instr(sel->src[pre_truth ? 1 : 2].src.def));
    pyr_phi_instr *cont_op = pyr_instr_as_phi(pyr_def_instr(sel->src[cont_truth ? 1 : 2].src.def));
    pyr_phi_src *ps = pyr_phi_get_src_from_block(pre_op, pre), *cs = pyr_phi_get_src_from_block(cont_op, cont);
    if (!ps || !cs)
      continue;
    replace_by_header_phi(sel, header, pre, ps->src.def, cont, cs->src.def);
    progress = true;
  }
  return progress;
}

// Searches nested ifs and loops as well, so a break that stays inside an inner loop also counts.
bool list_has_jump(pyr_list *list)
{
  pyr_list_foreach(pyr_cf_node, node, list) {
    switch (node->type) {
    case pyr_cf_node_block:
      if (pyr_block_ends_in_jump(pyr_cf_node_as_block(node)))
        return true;
      break;
    case pyr_cf_node_if:
      if (list_has_jump(&pyr_cf_node_as_if(node)->then_list) || list_has_jump(&pyr_cf_node_as_if(node)->else_list))
        return true;
      break;
    case pyr_cf_node_loop:
      if (list_has_jump(&pyr_cf_node_as_loop(node)->body))
        return true;
      break;
    default:
      break;
    }
  }
  return false;
}

bool block_only_phis(pyr_block *block)
{
  pyr_foreach_instr(instr, block) if (instr->type != pyr_instr_type_phi) return false;
  return true;
}

// The last block of the target list must not end in a jump, or the moved code would follow it.
void move_list_to_end(pyr_list *from, pyr_list *to)
{
  pyr_cf_list moved;
  pyr_cf_extract(&moved, pyr_before_cf_list(from), pyr_after_cf_list(from));
  pyr_cf_reinsert(&moved, pyr_after_cf_list(to));
}

// B2
bool opt_if_merge(struct pyr_if *nif)
{
  // Joins two ifs on the same or opposite condition: if (c) A else B followed by if (!c) C else D
  // becomes if (c) A D else B C. The block between them may hold nothing but phis.
  pyr_block *m = block_after(&nif->cf_node);
  pyr_cf_node *next = pyr_cf_node_next(&m->cf_node);
  if (!next || next->type != pyr_cf_node_if)
    return false;
  struct pyr_if *second = pyr_cf_node_as_if(next);
  pyr_def *c1 = nif->condition.def, *c2 = second->condition.def;
  bool inverted;
  if (c1 == c2)
    inverted = false;
  else if (inot_operand(c2) == c1 || inot_operand(c1) == c2)
    inverted = true;
  else
    return false;
  for (pyr_block *last : {pyr_if_last_then_block(nif), pyr_if_last_else_block(nif),
                          pyr_if_last_then_block(second), pyr_if_last_else_block(second)})
    if (pyr_block_ends_in_jump(last))
      return false;
  // Phis in m end up behind the moved code, so a jump out of the second if could reach a later use
  // of them without passing their definition.
  if (!pyr_list_is_empty(&m->instr_list) &&
      (!block_only_phis(m) || list_has_jump(&second->then_list) || list_has_jump(&second->else_list)))
    return false;

  // Uses of the phis between the ifs inside the second if read the branch's
  // own value.
  pyr_block *t = pyr_if_last_then_block(nif), *e = pyr_if_last_else_block(nif);
  pyr_foreach_phi(phi, m) {
    pyr_phi_src *ts = pyr_phi_get_src_from_block(phi, t), *es = pyr_phi_get_src_from_block(phi, e);
    for (pyr_src *use : uses_of(&phi->def)) {
      pyr_block *ub = pyr_src_get_block(use);
      pyr_cf_node *child = &ub->cf_node, *n = ub->cf_node.parent;
      // Climbs to the second if and keeps its direct child on the way, which tells the branch.
      // Reaching the parent of the ifs first means the use lies elsewhere.
      while (n && n != &second->cf_node && n != nif->cf_node.parent) {
        child = n;
        n = n->parent;
      }
      if (n != &second->cf_node)
        continue;
      bool in_then = false;
      pyr_list_foreach(pyr_cf_node, c, &second->then_list) in_then |= c == child;
      // When the conditions are opposite, the second then branch runs after the first else branch,
      // so it reads that branch's value.
      pyr_phi_src *with = in_then != inverted ? ts : es;
      if (with)
        rewrite_src(use, with->src.def);
    }
  }

  move_list_to_end(inverted ? &second->else_list : &second->then_list, &nif->then_list);
  move_list_to_end(inverted ? &second->then_list : &second->else_list, &nif->else_list);
  pyr_block *old_t = pyr_if_last_then_block(second), *old_e = pyr_if_last_else_block(second);
  pyr_block *new_t = pyr_if_last_then_block(nif), *new_e = pyr_if_last_else_block(nif);
  pyr_block *n_after = block_after(&second->cf_node);
  // The phis behind the second if now join the branch ends of the first, so they move to the block
  // after it with their predecessors renamed. Sources that were phis of m have been replaced
  // above, as a phi source counts as used in its predecessor.
  pyr_foreach_phi_safe(phi, n_after) {
    pyr_foreach_phi_src(src, phi) {
      if (src->pred == old_t)
        src->pred = inverted ? new_e : new_t;
      else if (src->pred == old_e)
        src->pred = inverted ? new_t : new_e;
    }
    pyr_instr_move(pyr_after_block(m), &phi->instr);
  }
  pyr_cf_list dead;
  pyr_cf_extract(&dead, pyr_before_cf_node(&second->cf_node), pyr_after_cf_node(&second->cf_node));
  pyr_cf_delete(&dead);
  return true;
}

bool is_trivial_block_list(pyr_list *list)
{
  pyr_cf_node *first = (pyr_cf_node *)pyr_list_first(list);
  if (!pyr_cf_node_is_last(first))
    return false;
  pyr_foreach_instr(instr, pyr_cf_node_as_block(first)) {
    if (instr->type != pyr_instr_type_load_const && instr->type != pyr_instr_type_undef)
      return false;
  }
  return true;
}

// B3
bool opt_if_trivial_then(pyr_builder *b, struct pyr_if *nif)
{
  // Turns if (c) {} else B into if (!c) B else {}. When both branches are trivial nothing is done,
  // as the swap would repeat on later runs.
  if (!is_trivial_block_list(&nif->then_list) || is_trivial_block_list(&nif->else_list))
    return false;
  b->cursor = pyr_after_block(block_before(&nif->cf_node));
  pyr_if_rewrite_condition(nif, pyr_inot(b, nif->condition.def));
  pyr_block *after = block_after(&nif->cf_node);
  pyr_block *t = pyr_if_last_then_block(nif), *e = pyr_if_last_else_block(nif);
  // Behind a jumping else branch the phis have a single source, the one from the then branch; they
  // are resolved before the predecessors are exchanged.
  if (pyr_block_ends_in_jump(e))
    pyr_remove_single_src_phis_block(after);
  pyr_foreach_phi(phi, after) {
    pyr_foreach_phi_src(src, phi) {
      if (src->pred == t)
        src->pred = e;
      else if (src->pred == e)
        src->pred = t;
    }
  }
  // The phis now receive these constants over the other branch, so the definitions move ahead of
  // the if, where they dominate both.
  pyr_foreach_instr_safe(instr, t) pyr_instr_move(pyr_before_cf_node(&nif->cf_node), instr);
  pyr_cf_list moved;
  pyr_cf_extract(&moved, pyr_before_cf_list(&nif->else_list), pyr_after_cf_list(&nif->else_list));
  pyr_cf_reinsert(&moved, pyr_before_cf_list(&nif->then_list));
  return true;
}

// -1 when the scalar is not a boolean constant, else its truth.
int bool_const(pyr_def *def)
{
  pyr_scalar s = pyr_scalar_chase_movs({def, 0});
  pyr_instr *instr = pyr_def_instr(s.def);
  if (instr->type != pyr_instr_type_load_const)
    return -1;
  uint64_t v = pyr_const_value_as_uint(pyr_instr_as_load_const(instr)->value[s.comp], s.def->bit_size);
  if (v == 0)
    return 0;
  // True has all bits set: at 32 bits that is 0xffffffff, and 1 is not a boolean; at 1 bit it is
  // 1.
  return v == (s.def->bit_size >= 64 ? ~0ull : (1ull << s.def->bit_size) - 1) ? 1 : -1;
}

// B4
bool opt_if_phi_to_condition(pyr_builder *b, struct pyr_if *nif)
{
  // A phi that is true from the then branch and false from elsewhere equals the condition; the
  // reverse equals its negation, built ahead of the if so that it dominates the phi.
  pyr_def *cond = nif->condition.def;
  pyr_block *after = block_after(&nif->cf_node), *t = pyr_if_last_then_block(nif);
  bool progress = false;
  pyr_foreach_phi_safe(phi, after) {
    if (phi->def.num_components != 1 || phi->def.bit_size != cond->bit_size)
      continue;
    int then_value = -1;
    bool others_true = true, others_false = true, ok = true;
    pyr_foreach_phi_src(src, phi) {
      int v = bool_const(src->src.def);
      if (v < 0) {
        ok = false;
        break;
      }
      if (src->pred == t)
        then_value = v;
      else {
        others_true &= v == 1;
        others_false &= v == 0;
      }
    }
    // The value stays -1 when the then branch does not reach the phi. If only the then branch
    // does, both flags for the others stay true, and the rewrite still holds because the condition
    // is true whenever this block is reached from the if.
    if (!ok || then_value < 0)
      continue;
    pyr_def *with;
    if (then_value == 1 && others_false) {
      with = cond;
    } else if (then_value == 0 && others_true) {
      b->cursor = pyr_after_block(block_before(&nif->cf_node));
      with = pyr_inot(b, cond);
    } else {
      continue;
    }
    pyr_def_rewrite_uses(&phi->def, with);
    pyr_instr_remove_v(&phi->instr);
    progress = true;
  }
  return progress;
}

bool opt_if_main_list(pyr_builder *b, pyr_list *list, uint32_t options)
{
  bool progress = false;
  pyr_list_foreach(pyr_cf_node, node, list) {
    if (node->type == pyr_cf_node_if) {
      struct pyr_if *nif = pyr_cf_node_as_if(node);
      progress |= opt_if_main_list(b, &nif->then_list, options);
      progress |= opt_if_main_list(b, &nif->else_list, options);
      // Merging looks one if ahead, so three in a row on one condition need another run of the
      // pass to become one.
      progress |= opt_if_merge(nif);
      progress |= opt_if_trivial_then(b, nif);
      if (options & pyr_opt_if_phi_to_condition)
        progress |= opt_if_phi_to_condition(b, nif);
    } else if (node->type == pyr_cf_node_loop) {
      pyr_loop *loop = pyr_cf_node_as_loop(node);
      progress |= opt_if_main_list(b, &loop->body, options);
      progress |= opt_if_select_of_phi(b, loop);
    }
  }
  return progress;
}

// ---------------------------------------------------------------------------
// Register pass

bool node_contains(pyr_cf_node *outer, pyr_block *block)
{
  for (pyr_cf_node *n = &block->cf_node; n; n = n->parent)
    if (n == outer)
      return true;
  return false;
}

// C1
bool opt_if_peel_initial_if(pyr_loop *loop)
{
  // Handles a loop that starts with an if taken one way on entry and the other way on later
  // iterations. A loop { H; if (first) A else B; R } becomes H; A; loop { R; H; B }, which keeps
  // the sequence H A R H B R.
  pyr_block *header, *pre, *cont;
  if (!loop_edges(loop, &header, &pre, &cont) || cont == header)
    return false;
  pyr_cf_node *next = pyr_cf_node_next(&header->cf_node);
  if (!next || next->type != pyr_cf_node_if || !pyr_cf_node_next(next))
    return false;
  struct pyr_if *nif = pyr_cf_node_as_if(next);
  pyr_def *cond = nif->condition.def;
  if (!is_phi_in(cond, header) || !phi_srcs_all_const(pyr_instr_as_phi(pyr_def_instr(cond))))
    return false;
  pyr_phi_instr *phi = pyr_instr_as_phi(pyr_def_instr(cond));
  pyr_phi_src *pc = pyr_phi_get_src_from_block(phi, pre), *cc = pyr_phi_get_src_from_block(phi, cont);
  if (!pc || !cc || opt_if_const_truth(pc->src.def) == opt_if_const_truth(cc->src.def))
    return false;
  // Read before the lowering below, which turns the condition phi into register accesses.
  const bool entry_then = opt_if_const_truth(pc->src.def);
  pyr_list *entry = entry_then ? &nif->then_list : &nif->else_list;
  pyr_list *other = entry_then ? &nif->else_list : &nif->then_list;
  // The entry code leaves the loop, so a jump in it would lose its target, and a continue block
  // inside the if would go away with the if.
  if (list_has_jump(entry) || node_contains(next, cont))
    return false;

  pyr_function_impl *impl = header->impl;
  pyr_rematerialize_derefs_in_use_blocks_impl(impl);
  pyr_convert_loop_to_lcssa(loop);
  // The header's code will run at the end of an iteration instead of its start, so its definitions
  // may no longer dominate their users. Passing values through registers lifts that requirement
  // until the SSA lowering in pyr_opt_if.
  pyr_lower_phis_to_regs_block(header, true);
  pyr_lower_phis_to_regs_block(block_after(next), true);
  pyr_lower_ssa_defs_to_regs_block(header);
  for (pyr_block *block = pyr_cf_node_cf_tree_first(next);; block = pyr_block_cf_tree_next(block)) {
    pyr_lower_ssa_defs_to_regs_block(block);
    if (block == pyr_cf_node_cf_tree_last(next))
      break;
  }

  pyr_cf_list header_instrs, copy, entry_code, other_code;
  // The clone serves the first iteration ahead of the loop, and the original instructions go to
  // the end of the continue block to prepare the next one.
  pyr_cf_extract(&header_instrs, pyr_before_block(header), pyr_after_block(header));
  hash_table *remap = _zuna_pointer_hash_table_create(nullptr);
  pyr_cf_list_clone(&copy, &header_instrs, loop->cf_node.parent, remap);
  _zuna_hash_table_destroy(remap, nullptr);
  pyr_cf_reinsert(&copy, pyr_before_cf_node(&loop->cf_node));
  pyr_cf_extract(&entry_code, pyr_before_cf_list(entry), pyr_after_cf_list(entry));
  pyr_cf_reinsert(&entry_code, pyr_before_cf_node(&loop->cf_node));
  pyr_cf_reinsert(&header_instrs, before_jump(cont));

  // Must be read before the list is emptied. If the other branch ends in a jump, that jump takes
  // the place of the one in cont, since a block can hold just one.
  const bool other_jumps = pyr_block_ends_in_jump((pyr_block *)pyr_list_last(other));
  pyr_cf_extract(&other_code, pyr_before_cf_list(other), pyr_after_cf_list(other));
  if (other_jumps && pyr_block_ends_in_jump(cont))
    pyr_instr_remove_v(pyr_block_last_instr(cont));
  pyr_cf_reinsert(&other_code, before_jump(cont));

  pyr_cf_list dead;
  pyr_cf_extract(&dead, pyr_before_cf_node(next), pyr_after_cf_node(next));
  pyr_cf_delete(&dead);
  return true;
}

bool opt_if_regs_list(pyr_list *list)
{
  bool progress = false;
  pyr_list_foreach(pyr_cf_node, node, list) {
    if (node->type == pyr_cf_node_if) {
      struct pyr_if *nif = pyr_cf_node_as_if(node);
      progress |= opt_if_regs_list(&nif->then_list);
      progress |= opt_if_regs_list(&nif->else_list);
    } else if (node->type == pyr_cf_node_loop) {
      pyr_loop *loop = pyr_cf_node_as_loop(node);
      progress |= opt_if_regs_list(&loop->body);
      progress |= opt_if_peel_initial_if(loop);
    }
  }
  return progress;
}

} // namespace

bool pyr_opt_if(pyr_shader *shader, uint32_t options)
{
  bool any = false;
  pyr_foreach_function_impl(impl, shader) {
    if (!impl->structured) // goto form: no ifs and loops to work on
      continue;
    pyr_builder b = pyr_builder_create(impl);
    pyr_metadata_require(impl, pyr_metadata_block_index | pyr_metadata_dominance);
    bool safe = opt_if_safe_list(&b, &impl->body, options);
    pyr_progress(safe, impl, pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca);
    // From here on blocks can change, so after these two walks none of the metadata is kept.
    bool main = opt_if_main_list(&b, &impl->body, options);
    bool regs = opt_if_regs_list(&impl->body);
    pyr_progress(main || regs, impl, pyr_metadata_none);
    // The registers made by peeling are needed only up to this point.
    if (regs)
      pyr_lower_reg_intrinsics_to_ssa_impl(impl);
    any |= safe || main || regs;
  }
  return any;
}
