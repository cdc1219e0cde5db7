/*
 * Conversion folding: a producer writes its result at the precision that the
 * moves converting it ask for, and the moves become plain copies.
 */
#include <vector>

#include "zelphi/common/zp_dev_info.h"
#include "zelphi/qsc/qsc.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_passes.h"
#include "zelphi/qsc/qsc_shader.h"

namespace {

constexpr uint32_t NONE = QSC_NO_CONVERSION_BASE;

} // namespace

uint32_t qsc_output_conversion_base(const struct qsc_instr *p)
{
   switch (p->opc) {
   case OPC_ADD_F: case OPC_MUL_F: case OPC_BARY_F: case OPC_MAD_F16: case OPC_MAD_F32: case OPC_WMM:
   case OPC_WMM_ACCU:
      return QSC_TYPE_F32;
   case OPC_CMPS_F: case OPC_CMPV_F: case OPC_ADD_U: case OPC_SUB_U: case OPC_CMPS_U: case OPC_CMPS_S:
   case OPC_MIN_U: case OPC_MAX_U: case OPC_AND_B: case OPC_OR_B: case OPC_NOT_B: case OPC_XOR_B:
   case OPC_MUL_U24: case OPC_MULL_U: case OPC_SHL_B: case OPC_SHR_B: case OPC_ASHR_B: case OPC_MAD_U24:
   case OPC_SHRM: case OPC_SHLM: case OPC_SHRG: case OPC_SHLG: case OPC_ANDG:
      return QSC_TYPE_U32;
   case OPC_ADD_S: case OPC_SUB_S: case OPC_MIN_S: case OPC_MAX_S: case OPC_ABSNEG_S: case OPC_MUL_S24:
   case OPC_MAD_S24:
      return QSC_TYPE_S32;
   case OPC_MOVS:
      return qsc_full_type(p->cat1.from_type);
   default:
      return QSC_NO_CONVERSION_BASE;
   }
}

void qsc_clear_uses(struct qsc_ir *ir)
{
   qsc_foreach_block (b, &ir->blocks)
      qsc_foreach_instr (i, &b->instr_list)
         i->uses = nullptr;
}

namespace {

uint32_t at_precision(uint32_t base, bool half) { return half ? qsc_half_type(base) : base; }

bool cf_is_half(const struct qsc_reg *r) { return r->flags & QSC_REG_HALF; }

bool cf_is_float_type(uint32_t t) { return t == QSC_TYPE_F16 || t == QSC_TYPE_F32; }

bool is_comparison(uint32_t opc)
{
   return opc == OPC_CMPS_F || opc == OPC_CMPV_F || opc == OPC_CMPS_U || opc == OPC_CMPS_S;
}

uint32_t other_signedness(uint32_t opc)
{
   switch (opc) {
   case OPC_ADD_U: return OPC_ADD_S;
   case OPC_ADD_S: return OPC_ADD_U;
   case OPC_SUB_U: return OPC_SUB_S;
   case OPC_SUB_S: return OPC_SUB_U;
   case OPC_MUL_U24: return OPC_MUL_S24;
   case OPC_MUL_S24: return OPC_MUL_U24;
   default: return NONE;
   }
}

/* The producer a move could fold into, or null. Folding changes neither
 * what this asks of the move and the producer nor the producer's opcode
 * class, so every producer the walk ever folds is one of these. */
struct qsc_instr *fold_producer(const struct qsc_instr *c)
{
   if (c->opc != OPC_MOV || c->num_srcs < 1 || !c->num_dsts)
      return nullptr;
   const struct qsc_reg *src = c->srcs[0];
   if (!qsc_reg_is_ssa_src(src) || (src->flags & QSC_REG_SHARED) != (c->dsts[0]->flags & QSC_REG_SHARED))
      return nullptr;
   struct qsc_instr *p = qsc_ssa_src_instr(src);
   if (!p || !p->num_dsts || qsc_output_conversion_base(p) == NONE)
      return nullptr;
   return p;
}

/* The readers of the producers moves could fold into, the only uses the
 * walk reads, as a chain per producer by serial: what try_fold asks of them
 * and does to them is the same in any order and for a reader met twice. A
 * set per producer cost more than the pass itself. */
struct producer_uses {
   static constexpr int32_t unwanted = -2, none = -1;
   std::vector<int32_t> head; /* by serial: the latest link, or one of the above */
   struct link {
      struct qsc_instr *user;
      int32_t next;
   };
   std::vector<link> links;
   template <typename F> bool foreach_user(const struct qsc_instr *p, F f) const
   {
      for (int32_t k = head[p->serial]; k >= 0; k = links[k].next)
         if (!f(links[k].user))
            return false;
      return true;
   }
};

/* False when there is no such producer: then no move folds. The first walk
 * also clears the use sets, which the pass leaves cleared as every pass does
 * (it reads none of them). */
bool find_producer_uses(struct qsc_ir *ir, producer_uses &uses)
{
   uses.head.assign(ir->serial_counter + 1, producer_uses::unwanted);
   bool any = false;
   qsc_foreach_block (b, &ir->blocks)
      qsc_foreach_instr (i, &b->instr_list) {
         i->uses = nullptr;
         if (struct qsc_instr *p = fold_producer(i)) {
            uses.head[p->serial] = producer_uses::none;
            any = true;
         }
      }
   if (!any)
      return false;
   qsc_foreach_block (b, &ir->blocks)
      qsc_foreach_instr (u, &b->instr_list)
         for (unsigned n = 0; n < u->num_srcs; n++) {
            const struct qsc_instr *def = qsc_ssa_src_instr(u->srcs[n]);
            if (def && uses.head[def->serial] != producer_uses::unwanted) {
               uses.links.push_back({u, uses.head[def->serial]});
               uses.head[def->serial] = (int32_t)uses.links.size() - 1;
            }
         }
   return true;
}

bool try_fold(struct qsc_instr *c, const struct zp_dev_info *info, const producer_uses &uses)
{
   struct qsc_instr *p = fold_producer(c);
   if (!p)
      return false;
   const uint32_t base = qsc_output_conversion_base(p);

   const bool dst_half = cf_is_half(p->dsts[0]);
   uint32_t st;
   if (is_comparison(p->opc))
      st = at_precision(base, dst_half);
   else if (p->opc == OPC_BARY_F)
      st = QSC_TYPE_F32;
   else if (p->opc == OPC_MOVS)
      st = p->cat1.from_type;
   else
      st = at_precision(base, p->num_srcs && cf_is_half(p->srcs[0]));
   const uint32_t dt = p->opc == OPC_MOVS ? p->cat1.to_type : at_precision(base, dst_half);
   if (st != dt)
      return false; /* already converts on the way out */
   if (uses.head[p->serial] == producer_uses::unwanted)
      return false;

   if (p->opc == OPC_MOVS) {
      if (c->cat1.from_type == QSC_TYPE_U8 || (qsc_type_is_half(c->cat1.to_type) && info && info->mov_half_shared_quirk))
         return false;
      if (!uses.foreach_user(p, [&](const struct qsc_instr *u) {
             return u->opc == OPC_MOV && u->cat1.from_type == c->cat1.from_type &&
                    u->cat1.to_type == c->cat1.to_type;
          }))
         return false;
      p->cat1.from_type = c->cat1.from_type;
      p->cat1.to_type = c->cat1.to_type;
   } else {
      uint32_t op = p->opc;
      bool first = true;
      if (!uses.foreach_user(p, [&](const struct qsc_instr *u) {
         if (u->opc != OPC_MOV)
            return false;
         const uint32_t us = u->cat1.from_type, ud = u->cat1.to_type;
         if (qsc_type_size(us) == qsc_type_size(ud) || qsc_full_type(us) != qsc_full_type(ud))
            return false;
         if ((op == OPC_MUL_U24 || op == OPC_MUL_S24) && qsc_type_size(us) == 16)
            return false;
         if (op == OPC_MAD_U24 || op == OPC_MAD_S24)
            return false;
         if (u->cat1.rounding != 0)
            return false;
         if ((u->dsts[0]->flags | u->srcs[0]->flags) & (QSC_REG_RELATIV | QSC_REG_ARRAY))
            return false;
         /* What this user asks of the producer's own opcode; every user
          * must ask the same, whatever order the uses come in. */
         uint32_t want = p->opc;
         if (us != st) {
            if (cf_is_float_type(us) != cf_is_float_type(st) || qsc_type_size(us) != qsc_type_size(st))
               return false;
            if (qsc_type_size(ud) > qsc_type_size(us)) {
               if (p->flags & QSC_INSTR_SAT)
                  return false;
               want = other_signedness(p->opc);
               if (want == NONE)
                  return false;
            }
         }
         if (!first && want != op)
            return false;
         op = want;
         first = false;
         return true;
      }))
         return false;
      p->opc = op;
   }

   /* by the register, not the type: an 8-bit value sits in a half register */
   qsc_set_dst_type(p, cf_is_half(c->dsts[0]));
   uses.foreach_user(p, [&](struct qsc_instr *u) {
      for (unsigned s = 0; s < u->num_srcs; s++)
         if (qsc_ssa_src_instr(u->srcs[s]) == p)
            u->srcs[s]->flags = (u->srcs[s]->flags & ~QSC_REG_HALF) | (p->dsts[0]->flags & QSC_REG_HALF);
      u->cat1.from_type = c->cat1.to_type;
      return true;
   });
   return true;
}

} // namespace

bool qsc_cf(struct qsc_ir *ir, struct qsc_shader_variant *v)
{
   const struct zp_dev_info *info = v ? v->compiler->device_info : nullptr;
   bool progress = false;
   producer_uses uses;
   if (find_producer_uses(ir, uses)) {
      qsc_foreach_block (b, &ir->blocks)
         qsc_foreach_instr (i, &b->instr_list)
            progress |= try_fold(i, info, uses);
   }
   return progress;
}
