/*
 * Control-flow translation: the IR's structured body (blocks, ifs, loops)
 * becomes back-end blocks in program order, one per IR block, with the
 * successors copied from the IR and a branch, predicate or macro-driven
 * terminator chosen from the form of each if-condition. Loops whose header
 * is reached from several places inside the body get a continue block that
 * gathers the back edges.
 */
#include <string.h>

#include "compiler/pyr/pyr_divergence.h"
#include "util/hash_table.h"
#include "zelphi/qsc/qsc_builders.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/qsc/qsc_translate.h"

/* ------------------------------------------------------------------ blocks */

struct qsc_block *qsc_get_block(struct qsc_context *ctx, pyr_block *pb)
{
   // Blocks are made on first mention, so an edge can name a block that has not been translated
   // yet. Later lookups return the same object, but it joins the program order only when
   // emit_block appends it.
   if (struct hash_table_entry *e = _zuna_hash_table_search(ctx->block_ht, pb))
      return (struct qsc_block *)e->data;
   struct qsc_block *b = qsc_block_create(ctx->ir);
   b->pyr_block = pb;
   _zuna_hash_table_insert(ctx->block_ht, pb, b);
   return b;
}

/* Edges into a loop header with a continue block go to the continue block. */
static struct qsc_block *get_block_or_continue(struct qsc_context *ctx, pyr_block *pb)
{
   // A loop header has an entry here only after emit_loop inserts one, just before the body is
   // emitted. The block ahead of the loop has copied its successors by then and so enters the real
   // header, while edges from the body find the continue block.
   if (struct hash_table_entry *e = _zuna_hash_table_search(ctx->continue_block_ht, pb))
      return (struct qsc_block *)e->data;
   return qsc_get_block(ctx, pb);
}

// Address values are cached for one block only. emit_block calls this on entry, so code in the new
// block cannot pick up an a0 value computed in another block.
static void drop_addr0_tables(struct qsc_context *ctx)
{
   // The loop variable is a reference to the table pointer, so the null stored below lands in the
   // context and the destroyed table cannot be found again.
   for (struct hash_table *&ht : ctx->addr0_ht) {
      if (ht)
         _zuna_hash_table_destroy(ht, nullptr);
      ht = nullptr;
   }
}

// New instructions go ahead of any terminator the block already holds. The then-block of a
// predicated pair relies on this, as emit_if_terminator gives it a terminator before its body is
// translated.
static void set_current(struct qsc_context *ctx, struct qsc_block *b)
{
   ctx->block = b;
   ctx->build = qsc_builder_at(qsc_before_terminator(b));
}

// Translates one IR block and leaves it as the current block, so that an if following it can add
// its terminator there. After an instruction fails it returns early, with the successors unset.
void emit_block(struct qsc_context *ctx, pyr_block *pb)
{
   struct qsc_block *b = qsc_get_block(ctx, pb);
   set_current(ctx, b);
   // Appending here, not at creation, is what gives program order: a block created early by a
   // forward edge still takes its place when it is translated.
   qsc_list_add_tail(&b->node, &ctx->ir->blocks);
   b->loop_depth = ctx->loop_depth;
   drop_addr0_tables(ctx);

   pyr_foreach_instr(instr, pb) {
      ctx->cur_instr = instr;
      emit_instr(ctx, instr);
      ctx->cur_instr = nullptr;
      if (ctx->error)
         return;
   }

   // Successor slots keep the IR's order, 0 and 1; only a target that is a header with a continue
   // block is replaced.
   for (unsigned i = 0; i < 2; i++)
      if (pb->successors[i])
         b->succs[i] = get_block_or_continue(ctx, pb->successors[i]);
   // Only a block with one successor and no terminator gets a jump. With two successors the branch
   // comes afterwards from emit_if_terminator, and a predicated then-block already ends in its
   // second predicate instruction.
   if (b->succs[0] && !b->succs[1] && !qsc_block_get_terminator(b))
      qsc_instr_create_at_end(b, OPC_JUMP, 0, 0);
   qsc_end_block_caches(ctx);
}

/* -------------------------------------------------------------------- ifs */

static pyr_alu_instr *alu_of(pyr_def *def, pyr_op op)
{
   pyr_instr *i = pyr_def_instr(def);
   if (i->type != pyr_instr_type_alu)
      return nullptr;
   pyr_alu_instr *alu = pyr_instr_as_alu(i);
   return alu->op == op ? alu : nullptr;
}

/* The predicate of component k of s, looking through inot (each one flips
 * the inversion). */
static struct qsc_instr *get_branch_condition(struct qsc_context *ctx, pyr_src *s, unsigned k, bool *inv)
{
   // The component is mapped through the swizzle of the inot's source before going on. For
   // inot(inot(x)) the innermost call sets inv to false and the two returns flip it to true and
   // back to false, so x is used directly.
   if (pyr_alu_instr *n = alu_of(s->def, pyr_op_inot)) {
      struct qsc_instr *p = get_branch_condition(ctx, &n->src[0].src, n->src[0].swizzle[k], inv);
      *inv = !*inv;
      return p;
   }
   *inv = false;
   struct qsc_instr *const *v = qsc_get_src_maybe_shared(ctx, s);
   return v ? qsc_get_predicate(ctx, v[k]) : nullptr;
}

/* Intrinsics whose result or effect depends on which fibers run: a block
 * holding one must really be branched around. */
static const pyr_intrinsic_op unpredicable_intrinsics[] = {
   pyr_intrinsic_demote,
   pyr_intrinsic_demote_if,
   pyr_intrinsic_terminate,
   pyr_intrinsic_terminate_if,
   pyr_intrinsic_elect,
   pyr_intrinsic_elect_any_qsc,
   pyr_intrinsic_ballot,
   pyr_intrinsic_vote_any,
   pyr_intrinsic_vote_all,
   pyr_intrinsic_read_getlast_qsc,
   pyr_intrinsic_read_invocation_cond_qsc,
   pyr_intrinsic_brcst_active_qsc,
   pyr_intrinsic_reduce,
   pyr_intrinsic_reduce_clusters_qsc,
   pyr_intrinsic_inclusive_scan,
   pyr_intrinsic_inclusive_scan_clusters_qsc,
   pyr_intrinsic_exclusive_scan,
   pyr_intrinsic_exclusive_scan_clusters_qsc,
};

// The limit counts IR instructions, not back-end ones: a block of 32 still passes and the 33rd
// instruction rejects it.
#define QSC_MAX_PREDICATED_INSTRS 32

// Says whether a block may run under a predicate instead of being jumped over. emit_if_terminator
// asks this of both sides of the if, and one refusal sends it to an ordinary branch.
bool block_can_be_predicated(pyr_block *pb)
{
   unsigned count = 0;
   pyr_foreach_instr(instr, pb) {
      if (++count > QSC_MAX_PREDICATED_INSTRS)
         return false;
      switch (instr->type) {
      case pyr_instr_type_call:
      case pyr_instr_type_jump:
      case pyr_instr_type_cmat_call:
         return false;
      case pyr_instr_type_intrinsic: {
         const pyr_intrinsic_op op = pyr_instr_as_intrinsic(instr)->intrinsic;
         for (pyr_intrinsic_op bad : unpredicable_intrinsics)
            if (op == bad)
               return false;
         break;
      }
      default: break;
      }
   }
   return true;
}

/* The list's only node when it is a single block, else null. */
static pyr_block *single_block(pyr_list *list)
{
   // An empty list, a list of several nodes and a lone if or loop all give null.
   pyr_cf_node *first = (pyr_cf_node *)pyr_list_first(list);
   if (!first || first != (pyr_cf_node *)pyr_list_last(list) || first->type != pyr_cf_node_block)
      return nullptr;
   return pyr_cf_node_as_block(first);
}

// True when the value is read by if-conditions alone. Then the and/or may be folded into the
// branch, since no ordinary instruction needs its result.
static bool only_if_uses(pyr_def *def)
{
   pyr_foreach_use_including_if(use, def)
      if (!pyr_src_is_if(use))
         return false;
   return true;
}

// Places a flow instruction without destinations at the builder's position in the current block.
static struct qsc_instr *build_flow(struct qsc_context *ctx, uint32_t opc, unsigned nsrc)
{
   return qsc_build_instr(&ctx->build, opc, 0, nsrc);
}

static struct qsc_reg *pred_src(struct qsc_instr *i, struct qsc_instr *p)
{
   return qsc_ssa_src(i, p, QSC_REG_PREDICATE);
}

/* The terminator of the current block for the if (and, for a predicated
 * pair, the then-block's). */
static void emit_if_terminator(struct qsc_context *ctx, struct pyr_if *nif)
{
   pyr_src *c = &nif->condition;
   struct qsc_instr *const *cv = qsc_get_src_maybe_shared(ctx, c);
   if (!cv)
      return;
   struct qsc_instr *v = cv[0];

   // A macro can become the terminator itself only if it was built in the block that now ends.
   // From an earlier block its result is treated as an ordinary condition below.
   if (v->block == ctx->block) {
      switch (v->opc) {
      case OPC_ANY_MACRO:
      case OPC_ALL_MACRO: {
         struct qsc_instr *br = build_flow(ctx, v->opc == OPC_ANY_MACRO ? OPC_BANY : OPC_BALL, 1);
         // The branch takes the predicate the macro was reading, not the macro's result.
         pred_src(br, v->srcs[0]->def->instr);
         return;
      }
      case OPC_ELECT_MACRO: {
         struct qsc_instr *g = build_flow(ctx, OPC_GETONE, 0);
         // The elect's helper flag, set in emit_intrinsic, must move to the terminator that stands
         // in for it.
         g->flags |= v->flags & QSC_INSTR_NEEDS_HELPERS;
         return;
      }
      case OPC_SHPS_MACRO: build_flow(ctx, OPC_SHPS, 0); return;
      default: break;
      }
   }

   // A condition such as ior(inot(a), b) becomes one two-predicate branch: OPC_BRAO on a and b,
   // with invert_first true and invert_second false, so neither the inot nor the ior is read by
   // it.
   if (ctx->compiler->branch_on_and_or) {
      pyr_alu_instr *alu = alu_of(c->def, pyr_op_ior);
      if (!alu)
         alu = alu_of(c->def, pyr_op_iand);
      if (alu && only_if_uses(c->def)) {
         bool inv[2];
         struct qsc_instr *p[2];
         for (unsigned i = 0; i < 2; i++)
            p[i] = get_branch_condition(ctx, &alu->src[i].src, alu->src[i].swizzle[0], &inv[i]);
         if (!p[0] || !p[1])
            return;
         struct qsc_instr *br = build_flow(ctx, alu->op == pyr_op_ior ? OPC_BRAO : OPC_BRAA, 2);
         pred_src(br, p[0]);
         pred_src(br, p[1]);
         br->cat0.invert_first = inv[0];
         br->cat0.invert_second = inv[1];
         return;
      }
   }

   bool inv = false;
   // Predication replaces the branch only when each side is a single acceptable block and the
   // condition is divergent at the block before the if.
   pyr_block *then_b = single_block(&nif->then_list), *else_b = single_block(&nif->else_list);
   if (ctx->compiler->predication_ok && then_b && else_b &&
       pyr_def_is_divergent_at_use_block(c->def, pyr_cf_node_as_block(pyr_cf_node_prev(&nif->cf_node))) &&
       block_can_be_predicated(then_b) && block_can_be_predicated(else_b)) {
      struct qsc_instr *p = get_branch_condition(ctx, c, 0, &inv);
      if (!p)
         return;
      // The then-block is fetched ahead of its translation because its closing predicate
      // instruction has to be placed now, while the predicate is at hand.
      struct qsc_block *tb = qsc_get_block(ctx, then_b);
      qsc_get_block(ctx, else_b);
      // The two instructions are opposites. For a plain condition the if starts with PREDT and the
      // then-block ends with PREDF; for inot(x) the predicate is x, inv is true and the order is
      // PREDF, then PREDT.
      struct qsc_instr *first = build_flow(ctx, inv ? OPC_PREDF : OPC_PREDT, 1);
      // Both predicate sources are fixed to p0, so the pair tests the same register.
      pred_src(first, p)->num = QSC_REGID_P0;
      struct qsc_instr *second = qsc_instr_create_at_end(tb, inv ? OPC_PREDT : OPC_PREDF, 0, 1);
      pred_src(second, p)->num = QSC_REGID_P0;
      return;
   }

   struct qsc_instr *p = get_branch_condition(ctx, c, 0, &inv);
   if (!p)
      return;
   struct qsc_instr *br = build_flow(ctx, OPC_BR, 1);
   pred_src(br, p);
   // The inot is absorbed by the branch: its inner value is the predicate and the inversion
   // travels as a flag.
   br->cat0.invert_first = inv;
}

static void emit_if(struct qsc_context *ctx, struct pyr_if *nif)
{
   // The terminator must come first, while ctx->block is still the block before the if; emitting
   // the lists below moves it on.
   emit_if_terminator(ctx, nif);
   if (ctx->error)
      return;
   pyr_block *before = pyr_cf_node_as_block(pyr_cf_node_prev(&nif->cf_node));
   ctx->block->divergent_branch = pyr_def_is_divergent_at_use_block(nif->condition.def, before);
   emit_cf_list(ctx, &nif->then_list);
   emit_cf_list(ctx, &nif->else_list);
}

/* ------------------------------------------------------------------ loops */

static bool loop_needs_continue_block(pyr_loop *loop)
{
   // Three predecessors mean the entry edge and at least two back edges. With fewer, the search
   // below still catches a lone back edge that starts in the middle of the body.
   pyr_block *header = pyr_loop_first_block(loop);
   if (pyr_block_num_preds(header) >= 3)
      return true;
   pyr_block *before = pyr_cf_node_as_block(pyr_cf_node_prev(&loop->cf_node));
   pyr_block *last = pyr_loop_has_continue_construct(loop) ? pyr_loop_last_continue_block(loop)
                                                           : pyr_loop_last_block(loop);
   pyr_block_foreach_pred(pred, header)
      if (pred != before && pred != last)
         return true;
   return false;
}

/* The body, then a continue construct the preparation left in place. */
static void emit_loop_lists(struct qsc_context *ctx, pyr_loop *loop)
{
   emit_cf_list(ctx, &loop->body);
   emit_cf_list(ctx, &loop->continue_list);
}

static void emit_loop(struct qsc_context *ctx, pyr_loop *loop)
{
   // Raised before the body so that each block in it records the deeper level; a nested loop adds
   // one more. It is lowered only after the continue block has taken the same depth.
   ctx->loop_depth++;
   pyr_block *header = pyr_loop_first_block(loop);
   if (loop_needs_continue_block(loop)) {
      struct qsc_block *cont = qsc_block_create(ctx->ir);
      // The entry has to exist before the body is emitted, because emit_block resolves its
      // successors as it goes.
      _zuna_hash_table_insert(ctx->continue_block_ht, header, cont);
      emit_loop_lists(ctx, loop);
      qsc_instr_create_at_end(cont, OPC_JUMP, 0, 0);
      // This uses qsc_get_block rather than get_block_or_continue, which would find the entry just
      // made and point the continue block at itself.
      cont->succs[0] = qsc_get_block(ctx, header);
      cont->loop_depth = ctx->loop_depth;
      // Appended after the lists, the continue block follows the whole body in program order, and
      // its jump goes back to the header.
      qsc_list_add_tail(&cont->node, &ctx->ir->blocks);
   } else {
      emit_loop_lists(ctx, loop);
   }
   ctx->so->loops++;
   ctx->loop_depth--;
}

/* -------------------------------------------------------------------- lists */

void emit_cf_list(struct qsc_context *ctx, pyr_list *list)
{
   pyr_list_foreach(pyr_cf_node, node, list) {
      switch (node->type) {
      case pyr_cf_node_block:
         emit_block(ctx, pyr_cf_node_as_block(node));
         /* a failed block ends its list; enclosing lists go on */
         if (ctx->error)
            return;
         break;
      case pyr_cf_node_if: emit_if(ctx, pyr_cf_node_as_if(node)); break;
      case pyr_cf_node_loop: emit_loop(ctx, pyr_cf_node_as_loop(node)); break;
      default: qsc_context_error(ctx, "TODO\n"); break;
      }
   }
}
