/*
 * The small builders of the translation: immediates, input meta-instructions
 * and their input-table entries, register lookups of inputs and outputs, and
 * the non-uniform and bindless marks of memory instructions.
 */
#include "compiler/pyr/pyr_tables.h"
#include "zelphi/qsc/qsc_assert.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/qsc/qsc_translate.h"

// Builds the small instructions translation often needs and keeps the variant's input table in
// step with them. The immediate builders all end in the four-argument create_immed_typed_shared,
// which takes the half-register mark from the type. create_input appends a bare input to the IR,
// and create_sysval_input ties one to a new table entry whose register stays QSC_REGID_NONE until
// registers are collected; the find functions read the table afterwards. The last functions carry
// non-uniform and bindless facts over to instruction flags.
unsigned qsc_type_flags(uint32_t type)
{
   qsc_assert(type < QSC_TYPE_COUNT && "type_size");
   switch (type) {
   case QSC_TYPE_F16:
   case QSC_TYPE_U16:
   case QSC_TYPE_S16:
   case QSC_TYPE_U8: return QSC_REG_HALF;
   default: return 0;
   }
}

uint32_t type_uint_size(unsigned bit_size)
{
   // One-bit values share the 16-bit type, and 64-bit sizes map to the 32-bit type, the widest one
   // returned.
   switch (bit_size) {
   case 1:
   case 16: return QSC_TYPE_U16;
   case 8: return QSC_TYPE_U8;
   case 32:
   case 64: return QSC_TYPE_U32;
   default: qsc_assert(!"type_uint_size"); return QSC_TYPE_U32;
   }
}

struct qsc_instr *create_immed_typed_shared(struct qsc_instr_builder *b, uint32_t value, uint32_t type, bool shared)
{
   struct qsc_instr *mov = create_immed_typed_shared(b, value, type);
   const unsigned f = qsc_type_flags(type);
   // Source and destination both get the half mark so that their sizes agree, while the shared
   // mark goes on the destination alone.
   mov->dsts[0]->flags |= f | (shared ? (unsigned)QSC_REG_SHARED : 0u);
   mov->srcs[0]->flags |= f;
   return mov;
}

struct qsc_instr *create_immed(struct qsc_instr_builder *b, uint32_t value)
{
   return create_immed_typed_shared(b, value, QSC_TYPE_U32, false);
}

struct qsc_instr *create_immed_typed(struct qsc_instr_builder *b, uint32_t value, uint32_t type)
{
   return create_immed_typed_shared(b, value, type, false);
}

struct qsc_instr *create_immed_shared(struct qsc_instr_builder *b, uint32_t value, bool shared)
{
   return create_immed_typed_shared(b, value, QSC_TYPE_U32, shared);
}

struct qsc_instr *create_input(struct qsc_context *ctx, unsigned compmask)
{
   struct qsc_instr_builder b = qsc_builder_at(qsc_before_terminator(ctx->in_block));
   struct qsc_instr *in = qsc_build_instr(&b, OPC_META_INPUT, 1, 0);
   qsc_ssa_dst(in, 0)->wrmask = (uint16_t)compmask;
   // An index of -1 ties the input to no table entry, and qsc_collect_io_regs passes over it;
   // create_sysval_input replaces it with a real one.
   in->input.input_index = -1;
   in->input.sysval = QSC_SYSVAL_NONE;
   qsc_array_append(ctx->ir, ctx->ir->inputs, in);
   return in;
}

struct qsc_instr *create_sysval_input(struct qsc_context *ctx, unsigned sysval, unsigned compmask)
{
   struct qsc_shader_variant *so = ctx->so;
   /* system values added after the IR's own inputs can fill the table */
   if (so->inputs_count >= QSC_MAX_IO_TABLE) {
      qsc_context_error(ctx, "no room for system value %u: the %u-entry input table is full\n", sysval,
                        (unsigned)QSC_MAX_IO_TABLE);
      return nullptr;
   }
   struct qsc_instr *in = create_input(ctx, compmask);
   const unsigned n = so->inputs_count++;
   so->inputs = so->input_regs;
   struct qsc_variant_io *e = &so->input_regs[n];
   e->slot = (uint16_t)sysval;
   e->compmask = (uint8_t)compmask;
   e->sysval = true;
   e->regid = QSC_REGID_NONE;
   in->input.input_index = (int32_t)n;
   in->input.sysval = sysval;
   so->total_in++;
   // Counts up to the highest component set, gaps included, so compmask 0x5 adds 3. Zero is tested
   // first because __builtin_clz is undefined for it.
   so->sysval_in = (uint8_t)(so->sysval_in + (compmask ? 32 - __builtin_clz(compmask) : 0));
   return in;
}

static const struct qsc_variant_io *table(const struct qsc_variant_io *p, const struct qsc_variant_io *own)
{
   return p ? p : own;
}

unsigned qsc_find_output_regid(const struct qsc_shader_variant *so, unsigned slot)
{
   const struct qsc_variant_io *out = table(so->outputs, so->output_regs);
   // The first entry with the slot wins. Bit 0x100 marks a half register, so register 6 comes back
   // as 0x106 when half.
   for (unsigned i = 0; i < so->outputs_count; i++)
      if (out[i].slot == slot)
         return out[i].regid | (out[i].half ? 0x100u : 0u);
   return QSC_REGID_NONE;
}

unsigned qsc_find_sysval_regid(const struct qsc_shader_variant *so, unsigned sysval)
{
   if (!so)
      return QSC_REGID_NONE;
   const struct qsc_variant_io *in = table(so->inputs, so->input_regs);
   // The sysval flag is tested along with the slot, since ordinary inputs keep their own slot
   // numbers in the same field.
   for (unsigned i = 0; i < so->inputs_count; i++)
      if (in[i].sysval && in[i].slot == sysval)
         return in[i].regid;
   return QSC_REGID_NONE;
}

void qsc_handle_nonuniform(struct qsc_instr *instr, const pyr_intrinsic_instr *intr)
{
   // A zero index_map entry means the intrinsic has no access index, so that is tested before the
   // index is read.
   if (pyr_intrinsic_infos[intr->intrinsic].index_map[PYR_INTRINSIC_ACCESS] &&
       (pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS) & ACCESS_NON_UNIFORM))
      instr->flags |= QSC_INSTR_NONUNIF;
}

pyr_intrinsic_instr *qsc_bindless_resource(pyr_src src)
{
   pyr_instr *p = pyr_def_instr(src.def);
   if (p->type != pyr_instr_type_intrinsic)
      return nullptr;
   pyr_intrinsic_instr *res = pyr_instr_as_intrinsic(p);
   return res->intrinsic == pyr_intrinsic_bindless_resource_qsc ? res : nullptr;
}

bool qsc_handle_bindless_cat6(struct qsc_instr *instr, pyr_src src)
{
   pyr_intrinsic_instr *res = qsc_bindless_resource(src);
   if (!res)
      return false;
   instr->flags |= QSC_INSTR_B;
   // The set number wraps modulo 8: set 9 gives base 1.
   instr->cat6.base = (uint32_t)pyr_intrinsic_get(res, PYR_INTRINSIC_DESC_SET) % 8;
   return true;
}
