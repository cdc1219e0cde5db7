/*
 * Subgroup macros into real control flow, after register allocation: each
 * macro splits its block, and the pieces in between test, elect or loop
 * over the fibers with branches and moves on the allocated registers. The
 * logical and physical edges and the reconvergence marks of the new blocks
 * are kept up to date.
 */
#include <initializer_list>

#include "zelphi/qsc/qsc.h"
#include "zelphi/qsc/qsc_sched.h"

namespace {

// The kept flags are listed one by one, so SSA, predicate and other marks of `from` are dropped
// unless passed in `extra`, and `def` is not carried over. The copy names an allocated register,
// constant or immediate, not a value in SSA form.
struct qsc_reg *copy_reg(struct qsc_reg *r, const struct qsc_reg *from, unsigned extra = 0)
{
   r->flags = (from->flags & (QSC_REG_HALF | QSC_REG_SHARED | QSC_REG_IMMED | QSC_REG_CONST)) | extra;
   r->num = from->num;
   r->wrmask = from->wrmask;
   r->uim_val = from->uim_val;
   return r;
}

// Index of the highest set bit, used to turn a write mask into a repeat count: 0xf shifts through
// 7, 3 and 1 and gives 3, a first component plus three repeats. Masks 0 and 1 both give 0.
unsigned highest_bit(unsigned mask)
{
   unsigned n = 0;
   for (unsigned m = mask >> 1; m; m >>= 1)
      n++;
   return n;
}

uint32_t move_type(const struct qsc_reg *r) { return (r->flags & QSC_REG_HALF) ? QSC_TYPE_U16 : QSC_TYPE_U32; }

/* A move of `src` into `dst` at the end of the block. */
struct qsc_instr *mov(struct qsc_block *block, const struct qsc_reg *dst, const struct qsc_reg *src)
{
   // Inserting before the terminator lets a block be given its branch first and its moves later;
   // successive calls keep their order.
   struct qsc_instr *m = qsc_instr_create_at(qsc_before_terminator(block), OPC_MOV, 1, 1);
   copy_reg(qsc_dst_create(m, 0, 0), dst);
   copy_reg(qsc_src_create(m, 0, 0), src);
   m->repeat = (uint8_t)highest_bit(dst->wrmask);
   m->cat1.from_type = move_type(src);
   m->cat1.to_type = move_type(dst);
   return m;
}

/* A move of an immediate into `dst`, at the precision of `dst`. */
struct qsc_instr *mov_imm(struct qsc_block *block, const struct qsc_reg *dst, uint32_t value)
{
   // This register lives only on the stack: mov copies its fields into the new instruction. Its
   // mask stays 1 because the repeat comes from the mask of `dst`, so one immediate fills every
   // component up to the highest.
   struct qsc_reg imm = {};
   imm.flags = QSC_REG_IMMED | (dst->flags & QSC_REG_HALF);
   imm.wrmask = 1;
   imm.uim_val = value;
   return mov(block, dst, &imm);
}

// The destination sets the precision: each source is forced to the half flag of `d`, whatever its
// own flag says, so callers must pass sources that really have that size.
struct qsc_instr *alu(struct qsc_block *block, uint32_t opc, const struct qsc_reg *d,
                      std::initializer_list<const struct qsc_reg *> srcs)
{
   struct qsc_instr *i = qsc_instr_create_at(qsc_before_terminator(block), opc, 1, (unsigned)srcs.size());
   const unsigned half = d->flags & QSC_REG_HALF;
   struct qsc_reg *dr = copy_reg(qsc_dst_create(i, 0, 0), d);
   dr->flags = (dr->flags & ~QSC_REG_HALF) | half;
   for (const struct qsc_reg *s : srcs) {
      struct qsc_reg *sr = copy_reg(qsc_src_create(i, 0, 0), s);
      sr->flags = (sr->flags & ~QSC_REG_HALF) | half;
   }
   i->repeat = (uint8_t)highest_bit(d->wrmask);
   return i;
}

void triop(struct qsc_block *block, const struct qsc_reg *d, const struct qsc_reg *a,
           const struct qsc_reg *b, const struct qsc_reg *c)
{
   alu(block, OPC_MADSH_M16, d, {a, b, c});
}

// Writes a op b into `d`. For the 32-bit multiply `d` must not overlap `a` or `b`, as it is
// written by the first of three instructions and the other two still read both operands.
void do_reduce(struct qsc_block *block, uint32_t reduce_op, const struct qsc_reg *d,
               const struct qsc_reg *a, const struct qsc_reg *b)
{
   // Indexed directly by the reduce operation, so the order must follow the numbering of those
   // operations.
   static const uint32_t opcodes[] = {
      OPC_ADD_U, OPC_ADD_F, 0 /* integer multiply */, OPC_MUL_F, OPC_MIN_U, OPC_MIN_S, OPC_MIN_F,
      OPC_MAX_U, OPC_MAX_S, OPC_MAX_F, OPC_AND_B, OPC_OR_B,  OPC_XOR_B,
   };
   if (reduce_op >= sizeof(opcodes) / sizeof(opcodes[0]))
      return;
   if (reduce_op != QSC_REDUCE_OP_MUL_U) {
      alu(block, opcodes[reduce_op], d, {a, b});
   } else if (d->flags & QSC_REG_HALF) {
      alu(block, OPC_MUL_S24, d, {a, b});
   } else {
      /* The low halves' product, then the two cross products of the high
       * halves shifted in. */
      alu(block, OPC_MULL_U, d, {a, b});
      // With a = 0x10002 and b = 3, the low product is 6, this step adds (1 * 3) << 16 to make
      // 0x30006, and the next adds nothing because the high half of b is 0.
      triop(block, d, a, b, d);
      triop(block, d, b, a, d);
   }
}

// The new block goes directly behind `at`, so a second call on the same block lands in front of
// the first one's result.
struct qsc_block *block_after(struct qsc_block *at)
{
   struct qsc_block *b = qsc_block_create(at->ir);
   qsc_list_add_after(&b->node, &at->node);
   return b;
}

// Records a logical edge together with its physical one. Slot 0 is where fibers passing the branch
// test go, slot 1 where the others go.
void edge(struct qsc_block *from, unsigned slot, struct qsc_block *to)
{
   from->succs[slot] = to;
   qsc_block_add_predecessor(to, from);
   qsc_block_link_physical(from, to);
}

struct qsc_instr *terminate(struct qsc_block *block, uint32_t opc, unsigned nsrc = 0)
{
   return qsc_instr_create_at_end(block, opc, 0, nsrc);
}

// Entries are exchanged in place, so each predecessor keeps its index, which phi sources are
// matched by.
void replace(struct qsc_block **list, unsigned n, struct qsc_block *from, struct qsc_block *to)
{
   for (unsigned k = 0; k < n; k++)
      if (list[k] == from)
         list[k] = to;
}

/* S keeps what comes before `m`; the continuation A takes `m`, what follows
 * it and every outgoing edge of S. */
struct qsc_block *split_at(struct qsc_block *s, struct qsc_instr *m)
{
   struct qsc_block *a = block_after(s);
   for (struct qsc_list *n = &m->node; n != &s->instr_list;) {
      // Read before the node is relinked, since its next pointer then belongs to the other list.
      struct qsc_list *next = n->next;
      struct qsc_instr *i = qsc_container_of(n, struct qsc_instr, node);
      qsc_list_del(n);
      qsc_list_add_tail(n, &a->instr_list);
      i->block = a;
      n = next;
   }
   for (unsigned k = 0; k < 2; k++) {
      a->succs[k] = s->succs[k];
      s->succs[k] = NULL;
      if (a->succs[k])
         replace(a->succs[k]->preds, a->succs[k]->preds_count, s, a);
   }
   for (unsigned k = 0; k < s->physical_succs_count; k++) {
      struct qsc_block *succ = s->physical_succs[k];
      replace(succ->physical_preds, succ->physical_preds_count, s, a);
      qsc_array_append(a, a->physical_succs, succ);
   }
   s->physical_succs_count = 0;
   // The mark describes the terminator, which has just moved to the continuation. The
   // reconvergence mark stays on S, which is still where control enters.
   a->divergent_branch = s->divergent_branch;
   s->divergent_branch = false;
   return a;
}

/* The branch condition: the first destination of what defines m's first
 * source. */
void branch_condition(struct qsc_instr *br, struct qsc_instr *m)
{
   struct qsc_reg *def = m->num_srcs ? m->srcs[0]->def : NULL;
   struct qsc_reg *cond = qsc_src_create(br, 0, 0);
   if (def && def->instr && def->instr->num_dsts) {
      struct qsc_reg *d = def->instr->dsts[0];
      cond->num = d->num;
      // All flags are taken here, including the predicate one; the fallback below has to add that
      // flag by hand because copy_reg drops it.
      cond->flags = d->flags;
      cond->def = d;
   } else if (m->num_srcs) {
      copy_reg(cond, m->srcs[0]);
      cond->flags |= m->srcs[0]->flags & QSC_REG_PREDICATE;
   }
   cond->wrmask = 1;
}

// Builds the shape S -> T -> A with a bypass S -> A: T runs only for the fibers that pass the
// branch, and writes the result there. For ballot, any, all and elect, S first writes 0, which is
// what remains when T is skipped. That write precedes the branch, so the destination must not
// share a register with the condition.
void expand_simple(struct qsc_block *s, struct qsc_block *a, struct qsc_instr *m)
{
   const struct qsc_reg *d = m->dsts[0];
   const uint32_t opc = m->opc;
   const bool uniform = opc == OPC_ANY_MACRO || opc == OPC_ALL_MACRO;
   const bool sets_one = uniform || opc == OPC_ELECT_MACRO;
   if (opc == OPC_BALLOT_MACRO)
      mov_imm(s, d, 0);
   if (sets_one)
      mov_imm(s, d, 0);
   // Lands between S and A, since A was already placed after S.
   struct qsc_block *t = block_after(s);

   uint32_t branch = OPC_BR;
   if (opc == OPC_ANY_MACRO)
      branch = OPC_BANY;
   else if (opc == OPC_ALL_MACRO)
      branch = OPC_BALL;
   else if (opc == OPC_ELECT_MACRO)
      branch = OPC_GETONE;
   else if (opc == OPC_READ_GETLAST_MACRO)
      branch = OPC_GETLAST;
   const bool reads_cond = branch == OPC_BR || branch == OPC_BANY || branch == OPC_BALL;
   struct qsc_instr *br = terminate(s, branch, reads_cond ? 1 : 0);
   if (reads_cond)
      branch_condition(br, m);
   else
      br->flags |= m->flags & QSC_INSTR_NEEDS_HELPERS;

   edge(s, 0, t);
   edge(s, 1, a);
   // Any and all send the whole subgroup the same way, so only the other macros split the fibers
   // and need A as a meeting point.
   if (!uniform) {
      s->divergent_branch = true;
      a->reconverges = true;
   }
   terminate(t, OPC_JUMP);
   edge(t, 0, a);

   struct qsc_instr *last = NULL;
   switch (opc) {
   case OPC_BALLOT_MACRO: {
      // Only fibers whose condition held are active in T, so the mask of active fibers is the
      // ballot itself.
      struct qsc_instr *mm = qsc_instr_create_at(qsc_before_terminator(t), OPC_MOVMSK, 1, 0);
      copy_reg(qsc_dst_create(mm, 0, 0), d);
      mm->repeat = (uint8_t)highest_bit(d->wrmask);
      break;
   }
   case OPC_READ_COND_MACRO:
      last = mov(t, d, m->srcs[1]);
      break;
   case OPC_READ_GETLAST_MACRO:
      last = mov(t, d, m->srcs[0]);
      break;
   default:
      mov_imm(t, d, 1);
      break;
   }
   if (last)
      last->flags |= QSC_INSTR_NEEDS_HELPERS;
}

// A loop that serves one fiber per pass: H elects it, B does its work and leaves to A, and the
// rest wait in L and return to H. `acc` must hold the starting value on entry. Adding 3 then 5
// from 0, the first fiber gets e = 0, i = 3 and the second e = 3, i = 8.
void expand_scan(struct qsc_block *s, struct qsc_block *a, struct qsc_instr *m)
{
   const struct qsc_reg *e = m->dsts[0], *i = m->dsts[1], *acc = m->dsts[2], *v = m->srcs[0];
   struct qsc_block *h = block_after(s), *b = block_after(h), *l = block_after(b);
   l->reconverges = true;
   a->reconverges = true;
   terminate(s, OPC_JUMP);
   edge(s, 0, h);
   terminate(h, OPC_GETONE)->flags |= QSC_INSTR_NEEDS_HELPERS;
   edge(h, 0, b);
   edge(h, 1, l);
   h->divergent_branch = true;
   terminate(b, OPC_JUMP);
   edge(b, 0, a);
   // No fiber goes from B to L, but execution can continue at L with those still waiting once B is
   // done, so the edge is physical only.
   qsc_block_link_physical(b, l);
   terminate(l, OPC_JUMP);
   edge(l, 0, h);

   // `e` has to take the old total before the last move replaces it in `acc`.
   mov(b, e, acc);
   do_reduce(b, m->cat1.scan_op, i, v, e);
   mov(b, acc, i);
}

// H computes results from the running total `e`, which must hold the starting value on entry.
// Fibers failing the getlast test leave with them; the others go to B, store the new total, and
// all but one elected fiber return to H, where their results are computed again.
void expand_scan_clusters(struct qsc_block *s, struct qsc_block *a, struct qsc_instr *m)
{
   const struct qsc_reg *e = m->dsts[0], *i = m->dsts[1], *last = m->dsts[m->num_dsts - 1];
   struct qsc_block *h = block_after(s), *b = block_after(h);
   a->reconverges = true;
   terminate(s, OPC_JUMP);
   edge(s, 0, h);
   terminate(h, OPC_GETLAST);
   edge(h, 0, b);
   edge(h, 1, a);
   h->divergent_branch = true;
   terminate(b, OPC_GETONE)->flags |= QSC_INSTR_NEEDS_HELPERS;
   edge(b, 0, a);
   edge(b, 1, h);
   b->divergent_branch = true;

   mov(h, last, e);
   do_reduce(h, m->cat1.scan_op, i, m->srcs[1], last);
   if (m->num_srcs == 3)
      do_reduce(h, m->cat1.scan_op, m->dsts[2], m->srcs[2], last);
   // Placed ahead of the getone, so the total is updated before the next pass reads it: with an
   // add, e = 4 and a source of 3 give i = 7, and the next pass starts from 7.
   mov(b, e, i);
}

// Checks that the operands the expansions index exist. A macro that fails is left in its block
// untouched.
bool expandable(const struct qsc_instr *i)
{
   switch (i->opc) {
   case OPC_BALLOT_MACRO:
   case OPC_ANY_MACRO:
   case OPC_ALL_MACRO:
   case OPC_ELECT_MACRO:
   case OPC_READ_COND_MACRO:
   case OPC_READ_GETLAST_MACRO:
      return i->num_dsts >= 1 && (i->opc != OPC_READ_COND_MACRO || i->num_srcs >= 2) &&
             (i->opc != OPC_READ_GETLAST_MACRO || i->num_srcs >= 1);
   case OPC_SCAN_MACRO:
      return i->num_dsts >= 3 && i->num_srcs >= 1;
   case OPC_SCAN_CLUSTERS_MACRO:
      return i->num_dsts >= 2 && i->num_srcs >= 2 && (i->num_srcs < 3 || i->num_dsts >= 3);
   default:
      return false;
   }
}

} // namespace

// Returns true for a program with at least one block, whether or not it held a macro.
bool qsc_lower_subgroups(struct qsc_ir *ir)
{
   if (qsc_list_is_empty(&ir->blocks))
      return false;
   /* Blocks made here are visited too: a continuation may hold more macros. */
   qsc_foreach_block (block, &ir->blocks) {
      qsc_foreach_instr_safe (i, &block->instr_list) {
         // Needs no branch, so it becomes a plain move in place and the walk of this block goes
         // on.
         if (i->opc == OPC_READ_FIRST_MACRO && i->num_dsts && i->num_srcs) {
            i->opc = OPC_MOV;
            i->cat1.from_type = move_type(i->srcs[0]);
            i->cat1.to_type = move_type(i->dsts[0]);
            continue;
         }
         if (!expandable(i))
            continue;
         struct qsc_block *a = split_at(block, i);
         if (i->opc == OPC_SCAN_MACRO)
            expand_scan(block, a, i);
         else if (i->opc == OPC_SCAN_CLUSTERS_MACRO)
            expand_scan_clusters(block, a, i);
         else
            expand_simple(block, a, i);
         // The macro was moved to the head of A and its operands are read during the expansion, so
         // it can be unlinked only now.
         qsc_list_del(&i->node);
         break; /* the rest of the block moved to a, visited later */
      }
   }
   return true;
}
