// Loop analysis: the simple exits of every loop, its basic induction
// variables, trip counts (exact, as a maximum, or guessed from the sizes of
// the arrays it indexes), the cost of one iteration and whether indirect
// array accesses force unrolling.
#include "compiler/pyr/pyr.h"
#include "compiler/pyr/pyr_constant_eval.h"
#include "compiler/pyr/pyr_instr_set.h"
#include "compiler/pyr/pyr_range_analysis.h"

namespace {

// The pass-flag byte: bits 0-1 memoize is_only_uniform_src, bit 2 marks
// values that are constant once the loop is unrolled.
constexpr uint8_t UNIFORM_MASK = 0x3, UNIFORM_YES = 1, UNIFORM_NO = 2, UNIFORM_PENDING = 3;
// The uniform memo lasts for the whole pass, but this bit depends on the loop being analyzed, so
// compute_cost clears it and works it out again for each loop.
constexpr uint8_t CONST_ONCE_UNROLLED = 0x4;

// Replaces a null shader->options, so the code below can read options without a test.
const pyr_compiler_options no_options = {};

// Each loop works on its own copy of the base state. range_ht is a pointer in that copy, so the
// range results it caches are shared by all loops of the function.
struct loop_state {
  pyr_loop *loop;
  pyr_loop_info *info;
  uint32_t indirect_mask;
  bool force_unroll_sampler_indirect;
  hash_table *range_ht;
  pyr_shader *shader;
  const pyr_compiler_options *options;
  unsigned execution_mode;
};

bool is_break(pyr_instr *instr)
{
  return instr && instr->type == pyr_instr_type_jump &&
         pyr_instr_as_jump(instr)->type == pyr_jump_break;
}

// Relies on a control-flow list ending in a block; the last node is cast without a check.
pyr_block *cf_list_last_block(pyr_list *list) { return (pyr_block *)pyr_list_last(list); }

// Whether the node holds a jump other than `allowed`; a loop's jumps are its
// own.
bool contains_other_jump(pyr_cf_node *node, pyr_instr *allowed)
{
  switch (node->type) {
  case pyr_cf_node_block: {
    pyr_instr *last = pyr_block_last_instr(pyr_cf_node_as_block(node));
    return last && last->type == pyr_instr_type_jump && last != allowed;
  }
  case pyr_cf_node_if: {
    struct pyr_if *nif = pyr_cf_node_as_if(node);
    pyr_list_foreach(pyr_cf_node, n, &nif->then_list) if (contains_other_jump(n, allowed)) return true;
    pyr_list_foreach(pyr_cf_node, n, &nif->else_list) if (contains_other_jump(n, allowed)) return true;
    return false;
  }
  default: return false;
  }
}

// Collects the exits; false when the loop has jumps they do not describe.
bool find_loop_terminators(loop_state *state)
{
  pyr_loop_info *info = state->info;
  // Only ifs directly in the body can become exits. A break nested deeper is found by
  // contains_other_jump and makes the whole loop complex.
  pyr_list_foreach(pyr_cf_node, node, &state->loop->body) {
    if (node->type != pyr_cf_node_if)
      continue;
    struct pyr_if *nif = pyr_cf_node_as_if(node);
    pyr_block *then_b = cf_list_last_block(&nif->then_list);
    pyr_block *else_b = cf_list_last_block(&nif->else_list);
    pyr_block *break_b, *continue_b;
    if (is_break(pyr_block_last_instr(then_b))) {
      break_b = then_b;
      continue_b = else_b;
    } else if (is_break(pyr_block_last_instr(else_b))) {
      break_b = else_b;
      continue_b = then_b;
    } else {
      if (contains_other_jump(node, nullptr))
        return false;
      continue;
    }
    pyr_instr *cond = pyr_def_instr(nif->condition.def);
    // The if may hold no jump besides the recorded break. A continue in the other branch, or a
    // second break when both branches leave, ends the analysis, as does a condition that comes
    // straight from a phi.
    if (contains_other_jump(node, pyr_block_last_instr(break_b)) || cond->type == pyr_instr_type_phi)
      return false;
    // Allocated under info, so the exits go away together with the loop's information.
    pyr_loop_exit *t = rzalloc(info, pyr_loop_exit);
    t->nif = nif;
    t->conditional_instr = cond;
    t->break_block = break_b;
    t->continue_from_block = continue_b;
    // True when the break is in the else branch, so the loop goes on while the condition holds.
    // compute_trip_counts starts its invert flag from this.
    t->continue_from_then = break_b == else_b;
    pyr_list_push_tail(&info->loop_terminator_list, &t->loop_terminator_link);
  }
  return true;
}

// Uniform across the loop: built from constants and UBO loads only. Walks
// the expression on an explicit stack; the answer of every instruction
// reached is memoized in its pass flags. An alu whose inputs are being
// walked is pending; meeting it again as an input means a cycle (only in
// broken IR), which is not uniform.
bool is_only_uniform_src(pyr_src *src)
{
  pyr_instr *root = pyr_def_instr(src->def);
  util_dynarray stack;
  pyr_instr *storage[32];
  util_dynarray_init_from_stack(&stack, storage, sizeof(storage));
  util_dynarray_append(&stack, pyr_instr *, root);
  while (util_dynarray_contains(&stack, pyr_instr *)) {
    // Only peeks: an alu stays on the stack below its inputs and is looked at again once they have
    // answers.
    pyr_instr *instr = util_dynarray_top(&stack, pyr_instr *);
    const uint8_t state = instr->pass_flags & UNIFORM_MASK;
    // An instruction reached through two users can be stacked twice; the second copy finds the
    // stored answer and is dropped.
    if (state == UNIFORM_YES || state == UNIFORM_NO) {
      (void)util_dynarray_pop(&stack, pyr_instr *);
      continue;
    }
    uint8_t answer = UNIFORM_NO;
    if (instr->type == pyr_instr_type_load_const) {
      answer = UNIFORM_YES;
    } else if (instr->type == pyr_instr_type_intrinsic) {
      answer = pyr_instr_as_intrinsic(instr)->intrinsic == pyr_intrinsic_load_ubo ? UNIFORM_YES
                                                                                 : UNIFORM_NO;
    } else if (instr->type == pyr_instr_type_alu) {
      pyr_alu_instr *alu = pyr_instr_as_alu(instr);
      bool pending = false;
      answer = UNIFORM_YES;
      for (unsigned i = 0; i < pyr_op_infos[alu->op].num_inputs; i++) {
        pyr_instr *in = pyr_def_instr(alu->src[i].src.def);
        const uint8_t known = in->pass_flags & UNIFORM_MASK;
        // Back at a pending alu every input has been walked.
        if (known == UNIFORM_NO || known == UNIFORM_PENDING || (!known && state)) {
          answer = UNIFORM_NO;
          pending = false;
          break;
        }
        if (!known) {
          util_dynarray_append(&stack, pyr_instr *, in);
          pending = true;
        }
      }
      if (pending) {
        // UNIFORM_PENDING has both memo bits set, so OR-ing it in is enough. The final answer must
        // clear the two bits first, as the assignment below does.
        instr->pass_flags |= UNIFORM_PENDING;
        continue;
      }
    }
    instr->pass_flags = uint8_t((instr->pass_flags & ~UNIFORM_MASK) | answer);
    (void)util_dynarray_pop(&stack, pyr_instr *);
  }
  util_dynarray_fini(&stack);
  return (root->pass_flags & UNIFORM_MASK) == UNIFORM_YES;
}

// Requires the identity swizzle, so that component c of the update depends on component c of the
// phi. The trip count code relies on this when it follows a single component through initial
// value, step and update.
bool reads_phi_in_order(const pyr_alu_instr *alu, unsigned src, const pyr_phi_instr *phi)
{
  if (alu->src[src].src.def != &phi->def)
    return false;
  for (unsigned i = 0; i < alu->def.num_components; i++)
    if (alu->src[src].swizzle[i] != i)
      return false;
  return true;
}

unsigned find_induction_variables(loop_state *state)
{
  pyr_loop *loop = state->loop;
  pyr_block *header = pyr_loop_first_block(loop);
  // Tells the phi source that enters the loop from those that come around it.
  pyr_block *before = pyr_block_cf_tree_prev(header);
  unsigned found = 0;
  pyr_foreach_phi(phi, header) {
    pyr_phi_src *init = nullptr;
    pyr_alu_src *step = nullptr;
    pyr_alu_instr *update = nullptr;
    bool ok = true;
    pyr_foreach_phi_src(src, phi) {
      if (src->pred == before) {
        init = src;
        continue;
      }
      pyr_instr *vi = pyr_def_instr(src->src.def);
      // The update must sit directly in the loop body. Inside a nested if or loop it might run not
      // at all, or several times, per iteration.
      if (!vi->block || vi->block->cf_node.parent != &loop->cf_node) {
        ok = false;
        break;
      }
      if (vi->type == pyr_instr_type_phi) {
        // A merge of equal updates computed in both branches of an if.
        pyr_instr *first = nullptr;
        pyr_foreach_phi_src(s2, pyr_instr_as_phi(vi)) {
          pyr_instr *i2 = pyr_def_instr(s2->src.def);
          if (i2->type != pyr_instr_type_alu || (first && !pyr_instrs_equal(first, i2))) {
            ok = false;
            break;
          }
          if (!first)
            first = i2;
        }
        if (!ok || !first) {
          ok = false;
          break;
        }
        // From here on the first of the equal alus stands for the merge, so iv->update is that
        // alu's def and not the merging phi's.
        vi = first;
      } else if (vi->type != pyr_instr_type_alu) {
        ok = false;
        break;
      }
      // A second source from inside the loop, as with an extra continue edge, is refused; the
      // record has room for one update only.
      if (step) {
        ok = false;
        break;
      }
      pyr_alu_instr *alu = pyr_instr_as_alu(vi);
      switch (alu->op) {
      case pyr_op_fadd:
      case pyr_op_fmul:
      case pyr_op_iadd:
      case pyr_op_imul:
      case pyr_op_ishl:
      case pyr_op_ishr:
      case pyr_op_ushr: break;
      default: ok = false; break;
      }
      if (!ok)
        break;
      // One operand must be the phi itself and the other the same in every iteration; that other
      // operand becomes the step. For i + 4 the step is the source holding 4.
      if (reads_phi_in_order(alu, 1, phi) && is_only_uniform_src(&alu->src[0].src))
        step = &alu->src[0];
      else if (reads_phi_in_order(alu, 0, phi) && is_only_uniform_src(&alu->src[1].src))
        step = &alu->src[1];
      else {
        ok = false;
        break;
      }
      update = alu;
    }
    if (!ok || !init || !step)
      continue;
    auto *iv = ralloc(state->info->induction_vars, pyr_induction_variable);
    iv->def = &phi->def;
    iv->update = &update->def;
    iv->init_src = &init->src;
    iv->update_src = step;
    // Both the phi and its updated value lead to the same record, so an exit test on either i or i
    // + 1 is recognized. Code that cares which one was tested compares against iv->update.
    _zuna_hash_table_insert(state->info->induction_vars, iv->update, iv);
    _zuna_hash_table_insert(state->info->induction_vars, iv->def, iv);
    found++;
  }
  return found;
}

pyr_induction_variable *get_iv(const loop_state *state, const pyr_def *def)
{
  hash_table_entry *e = _zuna_hash_table_search(state->info->induction_vars, def);
  return e ? (pyr_induction_variable *)e->data : nullptr;
}

// Constant evaluation of one alu component with two values substituted.
struct substitution {
  const pyr_def *def;
  unsigned comp;
  pyr_const_value value;
};

// Long or wide expressions are not worth a trip count: evaluation gives up
// beyond these.
constexpr unsigned EVAL_MAX_DEPTH = 64;
constexpr unsigned EVAL_MAX_NODES = 4096;

bool eval_alu(pyr_const_value *out, pyr_scalar s, const substitution *subs, unsigned mode,
              unsigned depth, unsigned *budget)
{
  pyr_instr *instr = pyr_def_instr(s.def);
  if (instr->type != pyr_instr_type_alu || depth > EVAL_MAX_DEPTH || *budget == 0)
    return false;
  // The budget is shared by the whole recursion. Subexpressions are not cached, so a value reached
  // along many paths is evaluated each time, and depth alone would not bound the work.
  --*budget;
  const pyr_alu_instr *alu = pyr_instr_as_alu(instr);
  const pyr_op_info &info = pyr_op_infos[alu->op];
  // Only ops that work per component can be evaluated for a single component, so a fixed result
  // size is refused, as are vector inputs below.
  if (info.output_size != 0)
    return false;
  // An op with a fixed result size, such as a comparison, has to be evaluated at the size of its
  // operands. For a comparison of 64-bit integers this picks 64 and not the size of the boolean.
  unsigned bit_size = alu->def.bit_size;
  if (pyr_alu_type_get_type_size(info.output_type)) {
    bit_size = 32;
    for (unsigned i = 0; i < info.num_inputs; i++)
      if (!pyr_alu_type_get_type_size(info.input_types[i]))
        bit_size = alu->src[i].src.def->bit_size;
  }
  pyr_const_value vals[16];
  pyr_const_value *srcs[16];
  for (unsigned i = 0; i < info.num_inputs; i++) {
    if (info.input_sizes[i] > 1)
      return false;
    const pyr_def *d = alu->src[i].src.def;
    // An input of fixed size 1 reads its first swizzle entry; a per-component input reads the
    // entry of the component being evaluated.
    const unsigned c = alu->src[i].swizzle[info.input_sizes[i] ? 0 : s.comp];
    srcs[i] = &vals[i];
    // The substitutions come before the constant and recursive cases, so a phi or a non-constant
    // limit can take an assumed value and the walk stops there.
    if (d == subs[0].def && c == subs[0].comp)
      vals[i] = subs[0].value;
    else if (d == subs[1].def && c == subs[1].comp)
      vals[i] = subs[1].value;
    else if (pyr_def_instr(d)->type == pyr_instr_type_load_const)
      vals[i] = pyr_instr_as_load_const(pyr_def_instr(d))->value[c];
    else if (!eval_alu(&vals[i], {const_cast<pyr_def *>(d), c}, subs, mode, depth + 1, budget))
      return false;
  }
  *out = pyr_const_value{};
  pyr_eval_const_opcode(alu->op, out, 1, bit_size, srcs, mode);
  return true;
}

bool try_eval_const_alu(pyr_const_value *out, pyr_scalar s, substitution a, substitution b,
                        unsigned mode)
{
  const substitution subs[2] = {a, b};
  // Every call starts with a full budget, so earlier iterations of a simulated loop do not starve
  // later ones.
  unsigned budget = EVAL_MAX_NODES;
  return eval_alu(out, s, subs, mode, 0, &budget);
}

pyr_const_value eval1(pyr_op op, pyr_const_value a, unsigned bit_size, unsigned mode)
{
  pyr_const_value r = {};
  pyr_const_value *srcs[1] = {&a};
  pyr_eval_const_opcode(op, &r, 1, bit_size, srcs, mode);
  return r;
}

pyr_const_value eval2(pyr_op op, pyr_const_value a, pyr_const_value b, unsigned bit_size,
                      unsigned mode)
{
  pyr_const_value r = {};
  pyr_const_value *srcs[2] = {&a, &b};
  pyr_eval_const_opcode(op, &r, 1, bit_size, srcs, mode);
  return r;
}

bool is_true(pyr_const_value v, unsigned bit_size) { return pyr_const_value_as_uint(v, bit_size) != 0; }

pyr_op inverse_comparison(pyr_op op)
{
  switch (op) {
  case pyr_op_feq: return pyr_op_fneu;
  case pyr_op_fneu: return pyr_op_feq;
  case pyr_op_flt: return pyr_op_fge;
  case pyr_op_fge: return pyr_op_flt;
  case pyr_op_ieq: return pyr_op_ine;
  case pyr_op_ine: return pyr_op_ieq;
  case pyr_op_ilt: return pyr_op_ige;
  case pyr_op_ige: return pyr_op_ilt;
  case pyr_op_ult: return pyr_op_uge;
  case pyr_op_uge: return pyr_op_ult;
  // An op that is no comparison yields an invalid opcode, which falls into the default case of
  // get_iteration and matches none of the ops tested elsewhere.
  default: return pyr_op(pyr_num_opcodes);
  }
}

pyr_op effective_op(pyr_op op, bool invert) { return invert ? inverse_comparison(op) : op; }

// Iterations until the exit test changes for an additive update, -1 when
// unknown.
int get_iteration(pyr_op op, pyr_const_value initial, pyr_const_value step,
                  pyr_const_value limit, bool invert, unsigned bit_size, unsigned mode)
{
  pyr_const_value count;
  unsigned width = bit_size;
  switch (effective_op(op, invert)) {
  // The loop leaves once the values differ. They are equal at the start, so any nonzero step does
  // it after one iteration, and a zero step never does.
  case pyr_op_ine: return pyr_const_value_as_uint(step, bit_size) ? 1 : -1;
  case pyr_op_fneu: {
    // A nonzero step can still vanish in rounding: in 32-bit floats 1e10 + 1 is 1e10 again. So the
    // sum is compared with the start value, not the step with 0.
    pyr_const_value next = eval2(pyr_op_fadd, initial, step, bit_size, mode);
    return is_true(eval2(pyr_op_feq, initial, next, bit_size, mode), 1) ? -1 : 1;
  }
  case pyr_op_ieq:
  case pyr_op_ige:
  case pyr_op_ilt:
    // Gives an estimate, since the division truncates: from 0 to 10 in steps of 3 it yields 3. The
    // caller then tests the neighbouring counts.
    count = eval2(pyr_op_idiv, eval2(pyr_op_isub, limit, initial, bit_size, mode), step, bit_size,
                  mode);
    break;
  case pyr_op_uge:
  case pyr_op_ult:
    count = eval2(pyr_op_udiv, eval2(pyr_op_isub, limit, initial, bit_size, mode), step, bit_size,
                  mode);
    break;
  case pyr_op_feq:
  case pyr_op_fge:
  case pyr_op_flt:
    count = eval1(pyr_op_f2i64,
                  eval2(pyr_op_fdiv, eval2(pyr_op_fsub, limit, initial, bit_size, mode), step,
                        bit_size, mode),
                  bit_size, mode);
    // The quotient was converted to a 64-bit integer, so it is read back at that width whatever
    // the size of the variable.
    width = 64;
    break;
  default: return -1;
  }
  // Read as unsigned, a negative quotient exceeds the largest signed value and is refused.
  // Counting from 10 to 0 with step 1 gives -10, at 32 bits 0xfffffff6, hence -1. The second test
  // keeps the result within an int.
  const uint64_t u = pyr_const_value_as_uint(count, width);
  const uint64_t max = width >= 64 ? uint64_t(INT64_MAX) : (uint64_t(1) << (width - 1)) - 1;
  return u > max || u > uint64_t(INT32_MAX) ? -1 : int(u);
}

bool is_two_input_comparison(const pyr_alu_instr *alu)
{
  return pyr_op_is_comparison(alu->op) && pyr_op_infos[alu->op].num_inputs == 2;
}

pyr_alu_instr *def_alu(const pyr_def *def)
{
  pyr_instr *i = pyr_def_instr(def);
  return i->type == pyr_instr_type_alu ? pyr_instr_as_alu(i) : nullptr;
}

// A comparison of an induction variable with a limit.
struct iv_comparison {
  pyr_alu_instr *cmp;
  pyr_induction_variable *iv;
  unsigned iv_comp;
  pyr_scalar limit;
  bool limit_rhs;
};

// Accepts the phi or its update on either side and treats the other operand as the limit. If both
// sides are induction variables, the left one is taken as the variable. Only component 0 of the
// comparison is considered.
bool get_iv_comparison(const loop_state *state, pyr_alu_instr *cmp, iv_comparison *out)
{
  if (!cmp || !is_two_input_comparison(cmp))
    return false;
  unsigned ivs;
  if ((out->iv = get_iv(state, cmp->src[0].src.def)))
    ivs = 0;
  else if ((out->iv = get_iv(state, cmp->src[1].src.def)))
    ivs = 1;
  else
    return false;
  out->cmp = cmp;
  out->limit_rhs = ivs == 0;
  out->iv_comp = cmp->src[ivs].swizzle[0];
  out->limit = {cmp->src[1 - ivs].src.def, cmp->src[1 - ivs].swizzle[0]};
  return true;
}

// Length of the array (matrix, vector) indexed by the first array deref up
// the chain whose index is an induction variable; 0 when there is none.
uint32_t indexed_array_length(const loop_state *state, const pyr_def *def,
                              pyr_induction_variable **iv)
{
  pyr_instr *instr = pyr_def_instr(def);
  while (instr->type == pyr_instr_type_deref) {
    pyr_deref_instr *d = pyr_instr_as_deref(instr);
    if (d->deref_type == pyr_deref_type_var)
      return 0;
    pyr_instr *parent = pyr_def_instr(d->parent.def);
    // For a[i].b[j] with only i an induction variable, the walk passes j and the member, then
    // returns the length of a. *iv is also written, with null, at levels that do not match, so it
    // is meaningful only with a nonzero length.
    if (d->deref_type == pyr_deref_type_array && (*iv = get_iv(state, d->arr.index.def))) {
      if (parent->type != pyr_instr_type_deref)
        return 0;
      const glsl_type *t = pyr_instr_as_deref(parent)->type;
      return glsl_type_is_array_or_matrix(t) || glsl_type_is_vector(t) ? glsl_get_length(t) : 0;
    }
    instr = parent;
  }
  return 0;
}

template <typename F> void foreach_loop_block(pyr_loop *loop, F f)
{
  // The last block is fetched first and ends the walk, so nested ifs and loops are covered but
  // nothing after the loop is.
  pyr_block *last = pyr_cf_node_cf_tree_last(&loop->cf_node);
  for (pyr_block *b = pyr_loop_first_block(loop); b; b = b == last ? nullptr : pyr_block_cf_tree_next(b))
    f(b);
}

// The smallest array size indexed by an induction variable in the loop.
bool guess_loop_limit(const loop_state *state, uint32_t *limit, pyr_induction_variable **iv)
{
  uint32_t best = ~0u;
  pyr_induction_variable *best_iv = nullptr;
  auto offer = [&](uint32_t candidate, pyr_induction_variable *from) {
    // The smallest bound wins, because running further would index past the end of that array. On
    // a tie the first variable found stays.
    if (candidate < best) {
      best = candidate;
      best_iv = from;
    }
  };
  foreach_loop_block(state->loop, [&](pyr_block *block) {
    pyr_foreach_instr(instr, block) {
      if (instr->type == pyr_instr_type_tex) {
        pyr_tex_instr *tex = pyr_instr_as_tex(instr);
        int idx = pyr_tex_instr_src_index(tex, pyr_tex_src_ms_index);
        if (idx >= 0)
          if (pyr_induction_variable *v = get_iv(state, tex->src[idx].src.def))
            offer(state->options->multisample_index_bound, v);
        continue;
      }
      if (instr->type != pyr_instr_type_intrinsic)
        continue;
      pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
      if (intr->intrinsic != pyr_intrinsic_load_deref && intr->intrinsic != pyr_intrinsic_store_deref &&
          intr->intrinsic != pyr_intrinsic_copy_deref)
        continue;
      pyr_induction_variable *v0 = nullptr, *v1 = nullptr;
      const uint32_t len0 = indexed_array_length(state, intr->src[0].def, &v0);
      if (len0 && v0)
        offer(len0, v0);
      if (intr->intrinsic == pyr_intrinsic_copy_deref) {
        const uint32_t len1 = indexed_array_length(state, intr->src[1].def, &v1);
        if (len1 && v1)
          offer(len1, v1);
        else if (len0 && v0)
          offer(0, v0);
      }
    }
  });
  // ~0u means that no access offered a size; a size of 0 gives no usable guess either.
  if (best == 0 || best == ~0u)
    return false;
  *limit = best;
  *iv = best_iv;
  return true;
}

void compute_trip_counts(loop_state *state)
{
  pyr_loop_info *info = state->info;
  const unsigned mode = state->execution_mode;
  // Starts out true, and each exit that is not fully understood clears it: an exact count needs
  // every exit to be exact. max_count still collects the smallest count that is certain to bound
  // the loop.
  bool trip_count_known = true;
  int max_count = -1;
  pyr_loop_exit *limiting = nullptr;

  pyr_list_foreach(pyr_loop_exit, t, &info->loop_terminator_list) {
    auto fail = [&]() {
      t->exact_trip_count_unknown = true;
      trip_count_known = false;
    };
    pyr_alu_instr *cond = def_alu(t->nif->condition.def);
    if (!cond) {
      fail();
      continue;
    }
    bool invert = t->continue_from_then;

    // A logical and/or of comparisons: take one that has a constant limit
    // when there is one.
    iv_comparison ic = {};
    bool found = false;
    pyr_alu_instr *logical = nullptr;
    pyr_op want = pyr_op_iand;
    // Comparing a boolean with constant 0 is another way to write a negation, so it is unwrapped
    // like inot. A nonzero constant is no negation and leaves logical null.
    if (cond->op == pyr_op_ieq) {
      for (unsigned j = 0; j < 2; j++) {
        pyr_scalar k = pyr_alu_src_scalar(cond, j, 0);
        pyr_alu_instr *other = def_alu(cond->src[1 - j].src.def);
        if (pyr_scalar_is_const(k) && other) {
          logical = pyr_scalar_as_uint(k) == 0 ? other : nullptr;
          break;
        }
      }
    } else if (cond->op == pyr_op_inot) {
      logical = def_alu(cond->src[0].src.def);
    } else if (cond->op == pyr_op_ior) {
      logical = cond;
      want = pyr_op_ior;
    }
    if (logical && logical->op == want) {
      for (unsigned j = 0; j < 2; j++) {
        iv_comparison c;
        if (!get_iv_comparison(state, def_alu(logical->src[j].src.def), &c))
          continue;
        // A comparison with a constant limit ends the search. Otherwise the last usable operand
        // stays selected.
        ic = c;
        found = true;
        if (pyr_scalar_is_const(c.limit))
          break;
      }
    }
    if (found) {
      t->conditional_instr = &ic.cmp->instr;
      // The operand that was not chosen can end the loop earlier, so the count is at best a
      // maximum.
      t->exact_trip_count_unknown = true;
      trip_count_known = false;
      // In the and form the comparison was found below a negation, so its sense is flipped. The or
      // form has no negation to account for.
      if (cond->op != pyr_op_ior)
        invert = !invert;
    } else {
      pyr_alu_instr *cmp = cond;
      if (!is_two_input_comparison(cond)) {
        pyr_alu_instr *inner = cond->op == pyr_op_inot ? def_alu(cond->src[0].src.def) : nullptr;
        if (!inner || !is_two_input_comparison(inner)) {
          fail();
          continue;
        }
        cmp = inner;
        // Taking off the inot reverses the meaning of the test.
        invert = !invert;
      }
      if (!get_iv_comparison(state, cmp, &ic)) {
        fail();
        continue;
      }
    }
    t->induction_rhs = !ic.limit_rhs;
    pyr_alu_instr *cmp = ic.cmp;
    // Size of the compared operands; the comparison's own result has a different size.
    const unsigned cmp_bits = cmp->src[0].src.def->bit_size;

    // The limit.
    pyr_const_value limit = {};
    bool have_limit = false, guessed = false;
    pyr_induction_variable *iv = ic.iv;
    unsigned iv_comp = ic.iv_comp;
    // The comparison that holds when the loop leaves, with its operands still in their original
    // order.
    const pyr_op eff = effective_op(cmp->op, invert);
    pyr_instr *limit_instr = pyr_def_instr(ic.limit.def);
    if (limit_instr->type == pyr_instr_type_load_const) {
      limit = pyr_instr_as_load_const(limit_instr)->value[ic.limit.comp];
      have_limit = true;
    } else if (limit_instr->type == pyr_instr_type_alu) {
      pyr_alu_instr *m = pyr_instr_as_alu(limit_instr);
      const bool is_min = m->op == pyr_op_fmin || m->op == pyr_op_imin || m->op == pyr_op_umin;
      const bool is_max = m->op == pyr_op_fmax || m->op == pyr_op_imax || m->op == pyr_op_umax;
      const bool leaves_below = eff == pyr_op_flt || eff == pyr_op_ilt || eff == pyr_op_ult;
      const bool leaves_above = eff == pyr_op_fge || eff == pyr_op_ige || eff == pyr_op_uge;
      // Accepts a min or max only when its constant operand alone is enough to leave. For an exit
      // on i >= min(x, 16), reaching 16 suffices whatever x is, so 16 bounds the count. With
      // max(x, 16) it would not. The input types must match so that both ops order values the same
      // way.
      if ((is_min || is_max) &&
          pyr_op_infos[m->op].input_types[0] == pyr_op_infos[cmp->op].input_types[0] &&
          ((leaves_below && (ic.limit_rhs ? is_max : is_min)) ||
           (leaves_above && (ic.limit_rhs ? is_min : is_max)))) {
        for (unsigned j = 0; j < 2 && !have_limit; j++) {
          pyr_scalar k = pyr_alu_src_scalar(m, j, ic.limit.comp);
          if (pyr_scalar_is_const(k)) {
            limit = pyr_instr_as_load_const(pyr_def_instr(k.def))->value[k.comp];
            have_limit = true;
          }
        }
        if (have_limit) {
          // The other operand of the min or max may end the loop sooner.
          t->exact_trip_count_unknown = true;
          trip_count_known = false;
        }
      }
    } else if ((eff == pyr_op_ult || eff == pyr_op_ilt) && !ic.limit_rhs &&
               ic.limit.def->bit_size <= 32) {
      // The loop leaves once the variable exceeds the limit, so the
      // limit's upper bound bounds the trip count. With the limit on the
      // right it would bound the count from below.
      const unsigned bs = ic.limit.def->bit_size;
      const uint32_t bound = pyr_unsigned_upper_bound(state->shader, state->range_ht, ic.limit);
      // ~0u says nothing about the limit. For a signed test, a bound with the sign bit set would
      // read as a negative limit, so it is not used.
      if (bound != ~0u && !(eff == pyr_op_ilt && (bound >> (bs - 1)) & 1)) {
        limit = pyr_const_value_for_uint(bound, bs);
        have_limit = true;
        t->exact_trip_count_unknown = true;
        trip_count_known = false;
      }
    }
    if (!have_limit) {
      // The last resort: assume the loop stays inside the arrays it indexes. This may replace iv
      // by a variable other than the one the exit tests.
      uint32_t size;
      if (!guess_loop_limit(state, &size, &iv)) {
        fail();
        continue;
      }
      // iv_comp came from the swizzle of the comparison and means nothing for another variable.
      if (iv != ic.iv)
        iv_comp = 0;
      limit = pyr_const_value_for_uint(size, iv->def->bit_size);
      guessed = true;
      trip_count_known = false;
    }

    // Initial value and step.
    t->induction_initial_src = iv->init_src;
    const pyr_scalar init_s = {iv->init_src->def, iv_comp};
    // The update may swizzle its step operand, so the component is looked up through that swizzle.
    const pyr_scalar step_s = {iv->update_src->src.def, iv->update_src->swizzle[iv_comp]};
    const bool step_const = pyr_scalar_is_const(step_s);
    pyr_const_value initial = {}, step = {};
    if (step_const)
      step = pyr_instr_as_load_const(pyr_def_instr(step_s.def))->value[step_s.comp];
    pyr_alu_instr *update = pyr_instr_as_alu(pyr_def_instr(iv->update));
    bool no_wrap = false;
    // For an exit on i >= limit or limit < i, unsigned, a count can be bounded without knowing the
    // start, provided that no step jumps over the limit and wraps around.
    if (update->op == pyr_op_iadd && !invert &&
        ((cmp->op == pyr_op_uge && ic.limit_rhs) || (cmp->op == pyr_op_ult && !ic.limit_rhs))) {
      if (!step_const) {
        fail();
        continue;
      }
      const unsigned bs = step_s.def->bit_size;
      // The 128-bit type keeps 1 << bs valid for 64-bit steps. With limit 100, step 4 and i >=
      // limit at 32 bits, 2^32 - 100 >= 4 holds, so the last step from 99 or below cannot wrap. A
      // negative step reads as a huge unsigned one and normally fails.
      const unsigned __int128 top =
          (((unsigned __int128)1 << bs) - 1) + (cmp->op == pyr_op_uge ? 1 : 0);
      no_wrap = top - pyr_const_value_as_uint(limit, ic.limit.def->bit_size) >=
                pyr_const_value_as_uint(step, bs);
    }
    if (pyr_scalar_is_const(init_s)) {
      initial = pyr_instr_as_load_const(pyr_def_instr(init_s.def))->value[init_s.comp];
    } else if (no_wrap) {
      // initial keeps the value 0, the smallest unsigned start and so the longest run; the result
      // is a maximum.
      t->exact_trip_count_unknown = true;
      trip_count_known = false;
    } else {
      fail();
      continue;
    }
    if (!step_const) {
      fail();
      continue;
    }

    const unsigned iv_bits = iv->def->bit_size;
    int count = -1;
    if (guessed && iv != ic.iv) {
      // The array is indexed by another variable than the exit tests.
      if (update->op != pyr_op_iadd || iv_bits == 1 ||
          pyr_const_value_as_int(step, iv_bits) <= 0 || pyr_const_value_as_int(initial, iv_bits) < 0) {
        fail();
        continue;
      }
      count = get_iteration(pyr_op_ilt, initial, step, limit, false, iv_bits, mode);
    } else {
      const substitution phi_sub = {iv->def, iv_comp, initial};
      const substitution limit_sub = {ic.limit.def, ic.limit.comp, limit};
      // 1 when the test reads the already updated value, which is one step ahead of the phi in the
      // same iteration.
      const unsigned trip_offset =
          cmp->src[0].src.def == iv->update || cmp->src[1].src.def == iv->update;
      pyr_const_value r;
      // Evaluates the exit test as the first iteration sees it. If the test reads the update, the
      // evaluation gets there from the phi's initial value.
      if (!try_eval_const_alu(&r, {&cmp->def, 0}, phi_sub, limit_sub, mode)) {
        fail();
        continue;
      }
      const bool first = is_true(r, cmp->def.bit_size);
      // The loop leaves on true when invert is false and on false when it is true, so a mismatch
      // means the very first test leaves.
      if (first != invert) {
        count = 0;
      } else if (update->op == pyr_op_imul || update->op == pyr_op_ishl ||
                 update->op == pyr_op_ishr || update->op == pyr_op_ushr) {
        pyr_const_value cur = initial;
        // Multiplications and shifts have no closed form here, so the loop is simulated up to the
        // unroll limit. Starting at 1, doubling, and leaving at i >= 16, the test sees 1, 2, 4, 8,
        // 16 and flips at n = 4.
        for (unsigned n = 0;; n++) {
          if (n > state->options->unroll_iteration_limit ||
              !try_eval_const_alu(&r, {&cmp->def, 0}, {iv->def, iv_comp, cur}, limit_sub, mode))
            break;
          if (is_true(r, cmp->def.bit_size) != first) {
            count = int(n);
            break;
          }
          // The substitution holds a copy of cur, so cur can be input and output of the same call.
          if (!try_eval_const_alu(&cur, {iv->update, iv_comp}, {iv->def, iv_comp, cur},
                                  limit_sub, mode))
            break;
        }
      } else if (update->op == pyr_op_fadd || update->op == pyr_op_iadd) {
        count = get_iteration(cmp->op, initial, step, limit, invert,
                              update->src[0].src.def->bit_size, mode);
        // The estimate can be off by one either way, so its neighbours are tried for the first
        // count that flips the test. From 0 in steps of 3 with exit i >= 10 the estimate is 3; 2
        // and 3 steps give 6 and 9, while 4 give 12, so the count is 4. If the test reads i + 3
        // instead, trip_offset lowers it to 3. The two not-equal ops are left out, as
        // get_iteration answers them without dividing.
        if (count >= 0 && eff != pyr_op_ine && eff != pyr_op_fneu) {
          const bool is_float = pyr_alu_type_get_base_type(pyr_op_infos[update->op].output_type) ==
                                pyr_type_float;
          const int base = count;
          count = -1;
          for (int number = base - 1; number <= base + 1; number++) {
            if (number < 1)
              continue;
            pyr_const_value value =
                is_float ? eval2(pyr_op_fadd, initial,
                                 eval2(pyr_op_fmul, step, pyr_const_value_for_float(number, iv_bits),
                                       iv_bits, mode),
                                 iv_bits, mode)
                         : eval2(pyr_op_iadd, initial,
                                 eval2(pyr_op_imul, step, pyr_const_value_for_uint(number, iv_bits),
                                       iv_bits, mode),
                                 iv_bits, mode);
            // The stepped value goes on the side where the variable stood, because the ordered
            // comparisons are not symmetric.
            pyr_const_value res = ic.limit_rhs ? eval2(cmp->op, value, limit, cmp_bits, mode)
                                               : eval2(cmp->op, limit, value, cmp_bits, mode);
            if (is_true(res, cmp->def.bit_size) != first) {
              count = number - int(trip_offset);
              break;
            }
          }
        }
      }
    }
    if (count < 0) {
      fail();
      continue;
    }
    // A guess is stored apart and never becomes max_trip_count, since array sizes do not prove how
    // long the loop runs. 0 means no guess so far.
    if (guessed) {
      t->exact_trip_count_unknown = true;
      if (info->guessed_trip_count == 0 || info->guessed_trip_count > uint32_t(count))
        info->guessed_trip_count = count;
    } else if (max_count == -1 || count < max_count) {
      max_count = count;
      limiting = t;
    }
  }

  info->exact_trip_count_known = trip_count_known;
  if (max_count >= 0)
    info->max_trip_count = max_count;
  info->limiting_terminator = limiting;
  // Only a starting value: compute_cost clears it if a branch in the loop would keep an unknown
  // condition.
  info->branches_fold_when_unrolled = trip_count_known;
}

// Follows the uses through negations and absolute values until each one ends in an fadd. Uses as
// an if condition are ignored. instr_cost then counts the multiply as free, since it can merge
// into a multiply-add.
bool is_only_used_by_fadd(const pyr_alu_instr *alu)
{
  util_dynarray work;
  const pyr_def *storage[16];
  util_dynarray_init_from_stack(&work, storage, sizeof(storage));
  util_dynarray_append(&work, const pyr_def *, &alu->def);
  bool ok = true;
  while (ok && util_dynarray_contains(&work, const pyr_def *)) {
    const pyr_def *def = util_dynarray_pop(&work, const pyr_def *);
    pyr_foreach_use_including_if(src, def) {
      if (pyr_src_is_if(src))
        continue;
      pyr_instr *user = pyr_src_parent_instr(src);
      if (user->type != pyr_instr_type_alu) {
        ok = false;
        break;
      }
      pyr_alu_instr *u = pyr_instr_as_alu(user);
      if (u->op == pyr_op_fneg || u->op == pyr_op_fabs)
        util_dynarray_append(&work, const pyr_def *, &u->def);
      else if (u->op != pyr_op_fadd) {
        ok = false;
        break;
      }
    }
  }
  util_dynarray_fini(&work);
  return ok;
}

bool is_marked_in_loop(const pyr_instr *instr, uint32_t first_index)
{
  // Blocks ahead of this loop can still carry the bit from a loop analyzed earlier, so a mark
  // counts only from the loop's first block onwards.
  return (instr->pass_flags & CONST_ONCE_UNROLLED) && instr->block->index >= first_index;
}

uint32_t instr_cost(loop_state *state, pyr_instr *instr, pyr_block *first_block)
{
  const uint32_t first_index = first_block->index;
  switch (instr->type) {
  case pyr_instr_type_phi: {
    pyr_induction_variable *iv = get_iv(state, &pyr_instr_as_phi(instr)->def);
    // A header phi with constant start and step has a known value in each unrolled copy. Constants
    // that depend on it spread from this mark.
    if (instr->block == first_block && iv && iv->def == &pyr_instr_as_phi(instr)->def &&
        pyr_def_instr(iv->init_src->def)->type == pyr_instr_type_load_const &&
        pyr_def_instr(iv->update_src->src.def)->type == pyr_instr_type_load_const)
      instr->pass_flags |= CONST_ONCE_UNROLLED;
    return 0;
  }
  case pyr_instr_type_tex:
  case pyr_instr_type_intrinsic: return 1;
  case pyr_instr_type_alu: break;
  default: return 0;
  }
  pyr_alu_instr *alu = pyr_instr_as_alu(instr);
  const pyr_op_info &oi = pyr_op_infos[alu->op];
  bool all_fixed = true;
  for (unsigned i = 0; i < oi.num_inputs && all_fixed; i++) {
    const pyr_instr *in = pyr_def_instr(alu->src[i].src.def);
    all_fixed = in->type == pyr_instr_type_load_const || is_marked_in_loop(in, first_index);
  }
  // The mark is passed on to users, which come later in the block walk. With i marked, i * 4 + 1
  // costs nothing in either op.
  if (all_fixed) {
    instr->pass_flags |= CONST_ONCE_UNROLLED;
    return 0;
  }
  if (oi.algebraic_properties & PYR_OP_IS_SELECTION) {
    const pyr_instr *c = pyr_def_instr(alu->src[0].src.def);
    // With a known condition the select collapses to one of its sources. It is free but not
    // marked, because the chosen source may still vary.
    if (is_marked_in_loop(c, first_index))
      return 0;
  }
  if (alu->op == pyr_op_mov || pyr_op_is_vec(alu->op))
    return 0;

  const pyr_compiler_options *o = state->options;
  uint32_t t = 1;
  if (alu->op == pyr_op_flrp) {
    const unsigned bs = alu->def.bit_size;
    if ((bs == 16 && o->lower_flrp16) || (bs == 32 && o->lower_flrp32) ||
        (bs == 64 && o->lower_flrp64))
      t = 3;
  } else if (alu->op == pyr_op_fmul || alu->op == pyr_op_fmulz) {
    t = is_only_used_by_fadd(alu) ? 0 : 1;
  }
  const bool result64 = alu->def.bit_size == 64;
  // An op counts as 64-bit through its result or its first source, so conversions and comparisons
  // from 64-bit values are covered too.
  if (!result64 && !(oi.num_inputs && alu->src[0].src.def->bit_size == 64))
    return t;
  bool is_float = result64 && pyr_alu_type_get_base_type(oi.output_type) == pyr_type_float;
  for (unsigned i = 0; i < oi.num_inputs; i++)
    is_float |= alu->src[i].src.def->bit_size == 64 &&
                pyr_alu_type_get_base_type(oi.input_types[i]) == pyr_type_float;
  if (is_float) {
    // A lowered double op weighs 20 times as much, and full software emulation multiplies that by
    // 100, so such an op with t = 1 costs 2000. A multiply that was free above stays at 0.
    uint32_t cost = o->doubles_lowering_mask & pyr_lower_doubles_op_to_options_mask(alu->op) ? 20 * t : t;
    if (o->doubles_lowering_mask & pyr_lower_fp64_full_software) {
      cost *= 100;
      state->info->has_soft_fp64 = true;
    }
    return cost;
  }
  // Integer ops that will be lowered are weighted too; division and remainder far more than the
  // rest.
  if (o->int64_lowering_mask & pyr_lower_int64_op_to_options_mask(alu->op)) {
    switch (alu->op) {
    case pyr_op_idiv:
    case pyr_op_imod:
    case pyr_op_irem:
    case pyr_op_udiv:
    case pyr_op_umod: return 100 * t;
    default: return 5 * t;
    }
  }
  return t;
}

// Whether an access through `deref` to an array indexed by an induction
// variable makes unrolling worth it whatever the loop's size.
bool force_unroll_array_access(const loop_state *state, pyr_deref_instr *deref, bool sampler)
{
  if (!deref)
    return false;
  pyr_induction_variable *iv = nullptr;
  const uint32_t len = indexed_array_length(state, &deref->def, &iv);
  if (!len)
    return false;
  // A deref can carry several modes, and both tests below require all of them to be in the
  // accepted set.
  const uint32_t io_temp = pyr_var_shader_in | pyr_var_shader_out | pyr_var_shader_temp |
                           pyr_var_function_temp;
  // The array must cover the whole run of the loop. max_trip_count is 0 when no exit gave a count,
  // and then any length passes.
  if (len >= state->info->max_trip_count && !(deref->modes & ~io_temp))
    return true;
  if (!(deref->modes & ~state->indirect_mask))
    return true;
  return sampler && state->force_unroll_sampler_indirect;
}

// Null when the source is no deref; force_unroll_array_access accepts that and answers false.
pyr_deref_instr *src_deref(const pyr_src &src)
{
  pyr_instr *i = pyr_def_instr(src.def);
  return i->type == pyr_instr_type_deref ? pyr_instr_as_deref(i) : nullptr;
}

bool block_forces_unroll(const loop_state *state, pyr_block *block)
{
  pyr_foreach_instr(instr, block) {
    if (instr->type == pyr_instr_type_tex) {
      pyr_tex_instr *tex = pyr_instr_as_tex(instr);
      int idx = pyr_tex_instr_src_index(tex, pyr_tex_src_sampler_deref);
      if (idx >= 0 && force_unroll_array_access(state, src_deref(tex->src[idx].src), true))
        return true;
    } else if (instr->type == pyr_instr_type_intrinsic) {
      pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
      if (intr->intrinsic != pyr_intrinsic_load_deref && intr->intrinsic != pyr_intrinsic_store_deref &&
          intr->intrinsic != pyr_intrinsic_copy_deref)
        continue;
      if (force_unroll_array_access(state, src_deref(intr->src[0]), false))
        return true;
      if (intr->intrinsic == pyr_intrinsic_copy_deref &&
          force_unroll_array_access(state, src_deref(intr->src[1]), false))
        return true;
    }
  }
  return false;
}

// Walks the blocks in order so that sources are marked before their users are priced. It needs
// max_trip_count and branches_fold_when_unrolled from compute_trip_counts.
void compute_cost(loop_state *state)
{
  pyr_loop_info *info = state->info;
  pyr_block *first = pyr_loop_first_block(state->loop);
  foreach_loop_block(state->loop, [&](pyr_block *block) {
    pyr_foreach_instr(instr, block) {
      // Inner loops are analyzed first and may have marked the same instructions with respect to
      // their own variables.
      instr->pass_flags &= ~CONST_ONCE_UNROLLED;
      info->instr_cost += instr_cost(state, instr, first);
    }
    if (struct pyr_if *nif = pyr_block_get_following_if(block)) {
      const pyr_instr *c = pyr_def_instr(nif->condition.def);
      // One branch on a value that stays unknown is enough to clear this for the loop, nested ifs
      // included.
      info->branches_fold_when_unrolled &= is_marked_in_loop(c, first->index);
    }
    if (!info->force_unroll)
      info->force_unroll = block_forces_unroll(state, block);
  });
}

void analyze_loop(loop_state *state)
{
  pyr_loop *loop = state->loop;
  // Drops the result of an earlier run. The exits and the induction variable table hang off info,
  // so a new run starts empty.
  ralloc_free(loop->info);
  pyr_loop_info *info = rzalloc(loop, pyr_loop_info);
  pyr_list_init(&info->loop_terminator_list);
  info->induction_vars = _zuna_pointer_hash_table_create(info);
  loop->info = info;
  state->info = info;

  // The exits collected before the failure are removed, so a complex loop shows an empty list and
  // not a partial one.
  if (!find_loop_terminators(state)) {
    info->complex_loop = true;
    while (pyr_list_node *n = pyr_list_pop_head(&info->loop_terminator_list))
      ralloc_free(n);
    return;
  }
  if (pyr_list_is_empty(&info->loop_terminator_list))
    return;
  // On this and the previous early return, counts and cost keep their zero values; a cost of 0
  // there means not computed.
  if (!find_induction_variables(state))
    return;
  compute_trip_counts(state);
  compute_cost(state);
}

void process_loops(pyr_cf_node *node, loop_state *base)
{
  switch (node->type) {
  case pyr_cf_node_if: {
    struct pyr_if *nif = pyr_cf_node_as_if(node);
    pyr_list_foreach(pyr_cf_node, n, &nif->then_list) process_loops(n, base);
    pyr_list_foreach(pyr_cf_node, n, &nif->else_list) process_loops(n, base);
    return;
  }
  case pyr_cf_node_loop: {
    pyr_loop *loop = pyr_cf_node_as_loop(node);
    // Inner loops come before the loop that holds them, and each gets its own copy of the state.
    pyr_list_foreach(pyr_cf_node, n, &loop->body) process_loops(n, base);
    // Loops in a continue construct get their information too.
    pyr_list_foreach(pyr_cf_node, n, &loop->continue_list) process_loops(n, base);
    loop_state state = *base;
    state.loop = loop;
    analyze_loop(&state);
    return;
  }
  default: return;
  }
}

} // namespace

void pyr_loop_analyze_impl(pyr_function_impl *impl, uint32_t indirect_mask,
                           bool force_unroll_sampler_indirect)
{
  pyr_shader *shader = pyr_impl_shader(impl);
  loop_state base = {};
  base.indirect_mask = indirect_mask;
  base.force_unroll_sampler_indirect = force_unroll_sampler_indirect;
  // Created without a parent, so it has to be destroyed by hand at the end.
  base.range_ht = _zuna_pointer_hash_table_create(nullptr);
  base.shader = shader;
  base.options = shader->options ? shader->options : &no_options;
  base.execution_mode = shader->info.float_controls_execution_mode;

  // is_marked_in_loop compares block indices, so they must be up to date.
  pyr_metadata_require(impl, pyr_metadata_block_index);
  // Flags left by another pass would be taken for memoized answers. Clearing once is enough, as
  // the uniform answers hold for every loop.
  pyr_shader_clear_pass_flags(shader);
  pyr_list_foreach(pyr_cf_node, node, &impl->body) process_loops(node, &base);
  // Keeps the parameters next to the results that depend on them, force_unroll above all.
  impl->loop_analysis_indirect_mask = indirect_mask;
  impl->loop_analysis_force_unroll_sampler_indirect = force_unroll_sampler_indirect;
  _zuna_hash_table_destroy(base.range_ht, nullptr);
}
