/*
 * Conversion folding: a producer writes its result at the precision that the
 * moves converting it ask for, and the moves become plain copies.
 */
#include "util/ralloc.h"
#include "util/set.h"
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

/* The uses of the producers moves could fold into, the only use sets the
 * walk reads; a set per instruction costs more than the pass itself. False
 * when there is no such producer: then no move folds. */
bool find_producer_uses(struct qsc_ir *ir, void *ctx)
{
   qsc_clear_uses(ir);
   bool any = false;
   qsc_foreach_block (b, &ir->blocks)
      qsc_foreach_instr (i, &b->instr_list)
         if (struct qsc_instr *p = fold_producer(i); p && !p->uses) {
            p->uses = _zuna_pointer_set_create(ctx);
            any = true;
         }
   if (any)
      qsc_fill_made_uses(ir);
   return any;
}

bool try_fold(struct qsc_instr *c, const struct zp_dev_info *info)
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
   if (!p->uses)
      return false;

   if (p->opc == OPC_MOVS) {
      if (c->cat1.from_type == QSC_TYPE_U8 || (qsc_type_is_half(c->cat1.to_type) && info && info->mov_half_shared_quirk))
         return false;
      set_foreach(p->uses, e) {
         const struct qsc_instr *u = static_cast<const struct qsc_instr *>(e->key);
         if (u->opc != OPC_MOV || u->cat1.from_type != c->cat1.from_type || u->cat1.to_type != c->cat1.to_type)
            return false;
      }
      p->cat1.from_type = c->cat1.from_type;
      p->cat1.to_type = c->cat1.to_type;
   } else {
      uint32_t op = p->opc;
      bool first = true;
      set_foreach(p->uses, e) {
         const struct qsc_instr *u = static_cast<const struct qsc_instr *>(e->key);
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
      }
      p->opc = op;
   }

   /* by the register, not the type: an 8-bit value sits in a half register */
   qsc_set_dst_type(p, cf_is_half(c->dsts[0]));
   set_foreach(p->uses, e) {
      struct qsc_instr *u = static_cast<struct qsc_instr *>(const_cast<void *>(e->key));
      for (unsigned s = 0; s < u->num_srcs; s++)
         if (qsc_ssa_src_instr(u->srcs[s]) == p)
            u->srcs[s]->flags = (u->srcs[s]->flags & ~QSC_REG_HALF) | (p->dsts[0]->flags & QSC_REG_HALF);
      u->cat1.from_type = c->cat1.to_type;
   }
   return true;
}

} // namespace

bool qsc_cf(struct qsc_ir *ir, struct qsc_shader_variant *v)
{
   void *ctx = ralloc_context(nullptr);
   const struct zp_dev_info *info = v ? v->compiler->device_info : nullptr;
   bool progress = false;
   if (find_producer_uses(ir, ctx)) {
      qsc_foreach_block (b, &ir->blocks)
         qsc_foreach_instr (i, &b->instr_list)
            progress |= try_fold(i, info);
   }
   qsc_clear_uses(ir);
   ralloc_free(ctx);
   return progress;
}
