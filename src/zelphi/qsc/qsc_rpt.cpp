/*
 * Repeat groups: which IR operations may be vectorized (and so translated
 * into groups), the split of groups no repeated encoding could express
 * before register allocation, and the fold of allocated, consecutive members
 * into the first one's repeat count after the post-allocation scheduler.
 */
#include "zelphi/qsc/qsc.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_passes.h"
#include "zelphi/qsc/qsc_pyr.h"

// Decides which operations may become vectors of up to four components, and later handles the
// repeat groups, which are instructions chained through rpt_next and rpt_prev. Before register
// allocation, qsc_cleanup_rpt cuts a chain wherever a member differs from its head in a way a
// repeat cannot express. After allocation and scheduling, qsc_merge_rpt folds members that sit
// next to each other, in both code and registers, into the head's repeat count and dissolves the
// chains. A return of 0 from the filter keeps an operation scalar.
uint8_t qsc_pyr_vectorize_filter(const pyr_instr *instr, const void *data)
{
   (void)data;
   if (instr->type == pyr_instr_type_phi)
      return 4;
   if (instr->type != pyr_instr_type_alu)
      return 0;
   const pyr_alu_instr *alu = pyr_instr_as_alu(instr);
   if (alu->def.bit_size == 64)
      return 0;
   switch (alu->op) {
   case pyr_op_b2b1:
   case pyr_op_frcp:
   case pyr_op_sdot_4x8_iadd:
   case pyr_op_sdot_4x8_iadd_sat:
   case pyr_op_sudot_4x8_iadd:
   case pyr_op_sudot_4x8_iadd_sat:
   case pyr_op_udot_4x8_uadd:
   case pyr_op_udot_4x8_uadd_sat:
      return 0;
   default:
      return 4;
   }
}

// The immediate source of these opcodes may step by one with each repetition; for other opcodes it
// has to stay the same.
static bool advances_immediate(uint32_t opc) { return opc == OPC_BARY_F || opc == OPC_FLAT_B; }

/* Cuts the group before f: f may head the rest. */
static void cut_before(struct qsc_instr *f)
{
   // The rpt_next of f is left alone, so the members after it stay chained to it.
   if (f->rpt_prev)
      f->rpt_prev->rpt_next = NULL;
   f->rpt_prev = NULL;
}

// Here l is the head and k the distance of f from it. Register numbers are not compared, as that
// is left to try_merge once they are allocated.
static bool can_join(const struct qsc_compiler *compiler, const struct qsc_instr *l,
                     const struct qsc_instr *f, unsigned k)
{
   if (f->opc != l->opc || !qsc_supports_rpt(compiler, l->opc) ||
       ((f->flags ^ l->flags) & QSC_INSTR_SAT) || f->num_srcs != l->num_srcs ||
       f->num_dsts != l->num_dsts)
      return false;
   const uint32_t dst_flags = QSC_REG_SSA | QSC_REG_SHARED | QSC_REG_HALF;
   if (l->num_dsts && ((l->dsts[0]->flags ^ f->dsts[0]->flags) & dst_flags))
      return false;
   const uint32_t same = QSC_REG_CONST | QSC_REG_IMMED | QSC_REG_HALF | QSC_REG_SHARED | QSC_REG_SSA |
                         QSC_REG_FNEG | QSC_REG_FABS | QSC_REG_SNEG | QSC_REG_SABS | QSC_REG_BNOT;
   for (unsigned i = 0; i < l->num_srcs; i++) {
      const struct qsc_reg *s = l->srcs[i], *t = f->srcs[i];
      if (!s)
         continue;
      if (!t || ((s->flags | t->flags) & (QSC_REG_RELATIV | QSC_REG_ARRAY)) || ((s->flags ^ t->flags) & same))
         return false;
      // With a head immediate of 4, the member at k = 2 may hold 4, or 6 if the opcode advances
      // it.
      if ((s->flags & QSC_REG_IMMED) && t->uim_val != s->uim_val &&
          !(advances_immediate(l->opc) && t->uim_val == s->uim_val + k))
         return false;
   }
   return true;
}

bool qsc_cleanup_rpt(struct qsc_ir *ir)
{
   qsc_count_instructions(ir);
   bool progress = false;
   qsc_foreach_block(block, &ir->blocks) {
      qsc_foreach_instr(instr, &block->instr_list) {
         if (!qsc_instr_is_first_rpt(instr))
            continue;
         struct qsc_instr *l = instr;
         unsigned k = 1;
         for (struct qsc_instr *f = l->rpt_next; f;) {
            // The cap of four splits a matching chain of ten into 4, 4 and 2. At a cut, f becomes
            // the head that later members are compared with.
            if (k < 4 && can_join(ir->compiler, l, f, k)) {
               k++;
               f = f->rpt_next;
               continue;
            }
            cut_before(f);
            progress = true;
            l = f;
            k = 1;
            f = f->rpt_next;
         }
      }
   }
   return progress;
}

/* Whether r, n instructions and registers after i, can become i's next
 * repetition; on success i's sources and destination take it in. */
static bool try_merge(struct qsc_instr *i, struct qsc_instr *r, unsigned n)
{
   if (r->ip != i->ip + n || !i->num_dsts || !r->num_dsts || r->dsts[0]->num != i->dsts[0]->num + n ||
       r->num_srcs != i->num_srcs)
      return false;
   // Collected first and applied after the last check, so a failed merge leaves i unchanged.
   bool advancing[8] = {};
   if (i->num_srcs > 8)
      return false;
   const unsigned next = i->repeat + 1u;
   for (unsigned s = 0; s < i->num_srcs; s++) {
      const struct qsc_reg *a = i->srcs[s], *b = r->srcs[s];
      if (!a)
         continue;
      if (!b || ((a->flags ^ b->flags) & QSC_REG_SHARED))
         return false;
      if (a->flags & QSC_REG_IMMED) {
         if (advances_immediate(i->opc) && b->uim_val == a->uim_val + next)
            advancing[s] = true;
         else if (b->uim_val != a->uim_val)
            return false;
         continue;
      }
      // The first merge settles whether a source advances, and later ones must follow. If r4 and
      // r8 are followed by r5 and r8, the first source gets QSC_REG_R and the third member must
      // read r6 and r8.
      if (b->num == a->num + next && ((a->flags & QSC_REG_R) || i->repeat == 0))
         advancing[s] = true;
      else if (b->num != a->num || (a->flags & QSC_REG_R))
         return false;
   }
   for (unsigned s = 0; s < i->num_srcs; s++) {
      if (!advancing[s])
         continue;
      i->srcs[s]->flags |= QSC_REG_R;
      i->srcs[s]->wrmask = uint16_t(i->srcs[s]->wrmask * 2 + 1);
   }
   // Adds one more consecutive register to the mask: 0x1 becomes 0x3, then 0x7.
   i->dsts[0]->wrmask = uint16_t(i->dsts[0]->wrmask * 2 + 1);
   return true;
}

bool qsc_merge_rpt(struct qsc_ir *ir, struct qsc_shader_variant *v)
{
   (void)v;
   qsc_clear_mark(ir);
   // Numbered once up front. Removals below do not renumber, so the ip distances try_merge relies
   // on stay valid.
   qsc_count_instructions(ir);
   bool progress = false;
   qsc_foreach_block(block, &ir->blocks) {
      qsc_foreach_instr_safe(instr, &block->instr_list) {
         // Merged members are removed only when the walk reaches them, since deleting one earlier
         // could free the walk's saved next node from the list.
         if (instr->flags & QSC_INSTR_MARK) {
            qsc_instr_remove(instr);
            continue;
         }
         if (!qsc_instr_is_rpt(instr))
            continue;
         struct qsc_instr *r = instr->rpt_next;
         for (unsigned n = 1; r && try_merge(instr, r, n); n++) {
            instr->repeat++;
            // The survivor inherits what the merged member depended on, except itself, which would
            // make a cycle.
            for (uint32_t d = 0; d < r->deps_count; d++)
               if (r->deps[d] != instr)
                  qsc_instr_add_dep(instr, r->deps[d]);
            r->flags |= QSC_INSTR_MARK;
            progress = true;
            r = r->rpt_next;
         }
         // The rest becomes a chain of its own and is tried again from its head. If the third of
         // four is not adjacent, the first takes the second, and the third may still take the
         // fourth.
         if (r)
            cut_before(r);
         if (instr->rpt_prev)
            instr->rpt_prev->rpt_next = NULL;
         if (instr->rpt_next)
            instr->rpt_next->rpt_prev = NULL;
         // Unlinks the finished instruction so it keeps no pointer to members about to be removed.
         instr->rpt_prev = instr->rpt_next = NULL;
      }
   }
   return progress;
}
