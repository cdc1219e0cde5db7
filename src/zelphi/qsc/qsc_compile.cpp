/*
 * The compile entry of one variant: the translation context, the stage's
 * inputs, the body through the control-flow translation, the end of the
 * program, the back-end passes in their fixed order and what the variant
 * must record of the result. Any failure frees the context and leaves the
 * variant without back-end IR.
 */
#include <string.h>

#include "compiler/pyr/pyr.h"
#include "util/log.h"
#include "util/ralloc.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/qsc/qsc_builders.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_const.h"
#include "zelphi/qsc/qsc_passes.h"
#include "zelphi/qsc/qsc_pyr.h"
#include "zelphi/qsc/qsc_ra.h"
#include "zelphi/qsc/qsc_sched.h"
#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/qsc/qsc_translate.h"

// Turns one shader variant from pyr into scheduled, register-allocated back-end IR.
// qsc_compile_shader_pyr makes the context and runs two halves in order: translate builds the IR
// and attaches it to the variant, and run_passes then rewrites it in place. The entries of
// ctx->sysvals tie distant steps together: setup_stage_sysvals fills them, emit_chmask passes them
// to the next stage and pin_header_regs gives them their registers, the last two choosing by which
// entries are null. Helpers report failure through ctx->error, which is tested between steps and
// turned into a non-zero return; cleanup happens only in qsc_compile_shader_pyr.
#define TAG "ZUNA"

/* ------------------------------------------------------------------ prints */

static bool optmsgs(const struct qsc_compiler *c) { return (c->debug & QSC_DBG_OPTMSGS) != 0; }

struct qsc_ir *qsc_debug_print(struct qsc_ir *ir, const char *msg)
{
   if (optmsgs(ir->compiler)) {
      zuna_log(ZUNA_LOG_INFO, TAG, "%s:", msg);
      qsc_print(ir);
   }
   return ir;
}

/* A pass's AFTER print when it made progress; returns the progress. */
static bool after(struct qsc_ir *ir, bool progress, const char *name)
{
   // A pass that changed nothing leaves no trace in the log. The prefix takes 7 of the 63 usable
   // characters, so a pass name is cut after 56.
   if (progress && optmsgs(ir->compiler)) {
      char msg[64];
      snprintf(msg, sizeof(msg), "AFTER: %s", name);
      qsc_debug_print(ir, msg);
   }
   return progress;
}
// The first argument serves the print alone, so a pass that takes the IR must be given it again
// among its own arguments. The name is turned into text here, which is why passes reached through
// another entry call after() directly.
#define PASS(ir, name, ...) after((ir), name(__VA_ARGS__), #name)

// Null unless someone sets it. run_passes calls it just before register allocation, just after it
// and after legalization.
qsc_pass_observer_fn qsc_pass_observer = nullptr;

/* ------------------------------------------------------------- the helpers */

static unsigned key_tess_mode(const struct qsc_shader_variant *v)
{
   // Callers here only ask whether this is zero, zero meaning that the variant does not feed
   // tessellation.
   return (v->key.flags & QSC_KEY_TESS_MODE_MASK) >> QSC_KEY_TESS_MODE_SHIFT;
}
static bool key_geometry_stage(const struct qsc_shader_variant *v)
{
   return (v->key.flags & QSC_KEY_GEOMETRY_STAGE) != 0;
}

/* Step 6: the headers and ids the stage receives in fixed registers. */
static void setup_stage_sysvals(struct qsc_context *ctx)
{
   // Tessellation wins over geometry for a vertex shader whose key has both. No case adds more
   // than three entries, which is the size of list; a longer case must enlarge it.
   struct qsc_shader_variant *v = ctx->so;
   unsigned list[3], n = 0;
   switch (v->stage) {
   case ZUNA_SHADER_VERTEX:
      if (key_tess_mode(v)) {
         list[n++] = SYSTEM_VALUE_TCS_HEADER_QSC;
         list[n++] = SYSTEM_VALUE_REL_PATCH_ID_QSC;
         list[n++] = SYSTEM_VALUE_PRIMITIVE_ID;
      } else if (key_geometry_stage(v)) {
         list[n++] = SYSTEM_VALUE_GS_HEADER_QSC;
         list[n++] = SYSTEM_VALUE_PRIMITIVE_ID;
         list[n++] = SYSTEM_VALUE_VIEW_INDEX;
      }
      break;
   case ZUNA_SHADER_TESS_CTRL:
      list[n++] = SYSTEM_VALUE_TCS_HEADER_QSC;
      list[n++] = SYSTEM_VALUE_REL_PATCH_ID_QSC;
      break;
   case ZUNA_SHADER_TESS_EVAL:
      if (key_geometry_stage(v)) {
         list[n++] = SYSTEM_VALUE_GS_HEADER_QSC;
         list[n++] = SYSTEM_VALUE_PRIMITIVE_ID;
      }
      list[n++] = SYSTEM_VALUE_REL_PATCH_ID_QSC;
      break;
   case ZUNA_SHADER_GEOMETRY: list[n++] = SYSTEM_VALUE_GS_HEADER_QSC; break;
   default: break;
   }
   // Creation stops at the first error, and translate tests ctx->error right after this call.
   for (unsigned i = 0; i < n && !ctx->error; i++)
      ctx->sysvals[list[i]] = create_sysval_input(ctx, list[i], 1);
}

/* Step 14, chmask form: the values the next stage reads in registers. */
static void emit_chmask(struct qsc_context *ctx)
{
   struct qsc_shader_variant *v = ctx->so;
   const bool vs = v->stage == ZUNA_SHADER_VERTEX;
   // Five is the most a vertex shader could add: primitive id, view index, patch id and the two
   // headers. The reg member is the register number the chmask source is fixed to.
   struct {
      struct qsc_instr *value;
      unsigned slot, reg;
   } outs[5];
   unsigned n = 0;
   struct qsc_instr *rel = ctx->sysvals[SYSTEM_VALUE_REL_PATCH_ID_QSC];
   // These numbers must agree with pin_header_regs. With a patch id in a vertex shader the order
   // is header 0, patch id 1, primitive id 2; otherwise it is header 0, primitive id 1, view index
   // 2. A tessellation evaluation shader also has a patch id but feeds geometry, so its primitive
   // id stays at 1.
   if (struct qsc_instr *p = ctx->sysvals[SYSTEM_VALUE_PRIMITIVE_ID])
      outs[n++] = {p, VARYING_SLOT_PRIMITIVE_ID, vs && rel ? 2u : 1u};
   if (vs) {
      if (struct qsc_instr *vi = ctx->sysvals[SYSTEM_VALUE_VIEW_INDEX])
         outs[n++] = {vi, VARYING_SLOT_VIEW_INDEX, 2};
      if (rel)
         outs[n++] = {rel, (unsigned)VARYING_SLOT_PATCH0 + 1, 1};
   }
   if (struct qsc_instr *gs = ctx->sysvals[SYSTEM_VALUE_GS_HEADER_QSC])
      outs[n++] = {gs, VARYING_SLOT_BOUNDING_BOX0, 0};
   if (struct qsc_instr *tcs = ctx->sysvals[SYSTEM_VALUE_TCS_HEADER_QSC])
      outs[n++] = {tcs, VARYING_SLOT_PATCH0, 0};

   // Checked for the whole batch before the first entry is written, so the table is never left
   // partly extended.
   if (v->outputs_count + n > QSC_MAX_IO_TABLE) {
      qsc_context_error(ctx, "failed assert: so->outputs_count <= ARRAY_SIZE(so->outputs)\n");
      return;
   }
   struct qsc_instr *cols[5];
   // Taken from the IR's arena because the chmask keeps the pointer after the context is freed.
   uint32_t *index = (uint32_t *)linear_alloc_child(ctx->ir->instr_arena, sizeof(uint32_t) * (n ? n : 1));
   struct qsc_variant_io *table = qsc_variant_output_table(v);
   // New entries go behind those already in the table, and index maps each chmask source to its
   // entry: with 3 outputs present and 2 added, index becomes 3, 4.
   for (unsigned i = 0; i < n; i++) {
      const unsigned e = v->outputs_count++;
      table[e] = {};
      table[e].slot = (uint16_t)outs[i].slot;
      table[e].regid = QSC_REGID_NONE;
      cols[i] = qsc_create_collect(&ctx->build, &outs[i].value, 1);
      index[i] = e;
   }
   struct qsc_instr *chmask = qsc_build_instr(&ctx->build, OPC_CHMASK, 0, n);
   for (unsigned i = 0; i < n; i++)
      qsc_ssa_src(chmask, cols[i], 0)->num = (uint16_t)outs[i].reg;
   chmask->end.output_index = index;
   // Being a barrier for everything keeps other accesses from being reordered across it. It has no
   // destination that could be read, so it is listed in the block's keeps.
   chmask->access_kinds = chmask->ordered_kinds = QSC_BARRIER_EVERYTHING;
   qsc_array_append(ctx->block, ctx->block->keeps, chmask);
   struct qsc_instr *chsh = qsc_build_instr(&ctx->build, OPC_CHSH, 0, 0);
   chsh->access_kinds = chsh->ordered_kinds = QSC_BARRIER_EVERYTHING;
}

/* Step 14, end form: one collect per output location with a first value. */
static void emit_end(struct qsc_context *ctx)
{
   struct qsc_shader_variant *v = ctx->so;
   struct qsc_block *at = ctx->block;
   // With a single predecessor the collects are built there, ahead of its terminator, while the
   // end itself stays in ctx->block. This reads preds, so fill_preds_and_phis must have run
   // before.
   if (at->preds_count == 1)
      at = at->preds[0];
   struct qsc_instr_builder b = qsc_builder_at(qsc_before_terminator(at));
   const unsigned groups = ctx->noutputs / 4;
   struct qsc_instr **cols = ralloc_array(ctx, struct qsc_instr *, groups ? groups : 1);
   // Unlike cols, which is scratch on the context, this array stays referenced by the end
   // instruction and so belongs to the IR.
   uint32_t *index = (uint32_t *)linear_alloc_child(ctx->ir->instr_arena, sizeof(uint32_t) * (groups ? groups : 1));
   unsigned n = 0;
   for (unsigned g = 0; g < groups; g++) {
      // A null slot means that the component was never written, which relies on the zeroed
      // allocation in translate.
      if (!ctx->outputs[4 * g])
         continue;
      // The collect covers the unbroken run from the first component: x, y and w written without z
      // gives 2 components.
      unsigned comps = 1;
      while (comps < 4 && ctx->outputs[4 * g + comps])
         comps++;
      cols[n] = qsc_create_collect(&b, &ctx->outputs[4 * g], comps);
      // Source numbers and locations part ways once a location is skipped: with only locations 0
      // and 2 written, the sources 0 and 1 carry index 0, 2.
      index[n++] = g;
   }
   /* the binning twin keeps the inputs its main variant reads */
   if (v->is_binning && v->stage == ZUNA_SHADER_VERTEX && ctx->compiler->generation >= 6 && v->main_variant) {
      const struct qsc_shader_variant *m = v->main_variant;
      const struct qsc_variant_io *mt = m->inputs ? m->inputs : m->input_regs;
      // The second bound is needed because the main variant's input count need not match this
      // variant's own input array, which holds four components per location.
      for (unsigned i = 0; i < m->inputs_count && 4 * i < ctx->ninputs; i++) {
         if (mt[i].sysval)
            continue;
         for (unsigned c = 0; c < 4; c++)
            if ((mt[i].compmask & (1u << c)) && ctx->inputs[4 * i + c]) {
               // An input is kept in the block that defines it, which need not be the block of the
               // end instruction.
               struct qsc_instr *in = ctx->inputs[4 * i + c];
               qsc_array_append(in->block, in->block->keeps, in);
            }
      }
   }
   struct qsc_instr *end = qsc_build_instr(&ctx->build, OPC_END, 0, n);
   /* a 16-bit output is read from its half registers (the output state
    * takes its precision from the source) */
   for (unsigned i = 0; i < n; i++)
      qsc_ssa_src(end, cols[i], cols[i]->dsts[0]->flags & QSC_REG_HALF);
   end->end.output_index = index;
   qsc_array_append(ctx->block, ctx->block->keeps, end);
}

/* Step 10: predecessors from the successors, then the phis' sources. */
static void fill_preds_and_phis(struct qsc_context *ctx)
{
   // The predecessor lists must be complete for all blocks before any phi is filled, since a phi
   // gets one source per predecessor in list order.
   qsc_foreach_block (b, &ctx->ir->blocks)
      for (unsigned i = 0; i < 2; i++)
         if (b->succs[i])
            qsc_block_add_predecessor(b->succs[i], b);
   qsc_foreach_block (b, &ctx->ir->blocks) {
      qsc_foreach_instr (phi, &b->instr_list) {
         if (phi->opc != OPC_META_PHI)
            break;
         /* phis the back end made for its own blocks come filled */
         if (!phi->phi.pyr_phi || phi->num_srcs)
            continue;
         // Used only for an undefined source, which has no value to take its half and shared flags
         // from and so follows the destination. Such a placeholder is still added, so that source
         // p keeps matching predecessor p.
         const unsigned flags = phi->dsts[0]->flags & (QSC_REG_HALF | QSC_REG_SHARED);
         for (unsigned p = 0; p < b->preds_count; p++) {
            if (struct qsc_instr *val = read_phi_src(ctx, b->preds[p], phi, phi->phi.pyr_phi))
               qsc_ssa_src(phi, val, val->dsts[0]->flags & (QSC_REG_HALF | QSC_REG_SHARED));
            else
               qsc_src_create(phi, QSC_REGID_INVALID, QSC_REG_SSA | flags);
         }
      }
   }
}

/* Step 11: the control shader's barrier ahead of the body. */
static void add_tess_barrier(struct qsc_context *ctx)
{
   struct qsc_block *b = qsc_main_start_block(ctx->ir);
   struct qsc_instr *first = nullptr;
   // Inputs, prefetches and phis must stay at the head of the block, so the barrier goes before
   // the first instruction that is none of these.
   qsc_foreach_instr (i, &b->instr_list)
      if (i->opc != OPC_META_INPUT && i->opc != OPC_META_TEX_PREFETCH && i->opc != OPC_META_PHI) {
         first = i;
         break;
      }
   // A block holding nothing else gets the barrier at its end.
   struct qsc_instr *bar =
      qsc_instr_create_at(first ? qsc_before_instr(first) : qsc_after_block(b), OPC_BAR, 1, 0);
   qsc_dst_create(bar, QSC_REGID_A0, QSC_REG_HALF);
   bar->access_kinds = QSC_BARRIER_EVERYTHING;
   bar->flags |= QSC_INSTR_SS | QSC_INSTR_SY;
   qsc_array_append(b, b->keeps, bar);
   ctx->so->uses_wg_barrier = true;
}

/* Step 20: the header inputs arrive in fixed registers. */
static void pin_header_regs(struct qsc_context *ctx)
{
   // Runs after scheduling and before qsc_ra, so the allocator sees these numbers as given.
   // Entries a stage did not create are null and skipped.
   struct qsc_instr **sv = ctx->sysvals;
   auto pin = [](struct qsc_instr *in, unsigned reg) {
      if (in)
         in->dsts[0]->num = (uint16_t)reg;
   };
   if (sv[SYSTEM_VALUE_TCS_HEADER_QSC]) {
      pin(sv[SYSTEM_VALUE_TCS_HEADER_QSC], 0);
      pin(sv[SYSTEM_VALUE_REL_PATCH_ID_QSC], 1);
      pin(sv[SYSTEM_VALUE_PRIMITIVE_ID], 2);
   } else if (sv[SYSTEM_VALUE_GS_HEADER_QSC]) {
      // A tessellation evaluation shader comes here too; its patch id is left for the allocator to
      // place.
      pin(sv[SYSTEM_VALUE_GS_HEADER_QSC], 0);
      pin(sv[SYSTEM_VALUE_PRIMITIVE_ID], 1);
      pin(sv[SYSTEM_VALUE_VIEW_INDEX], 2);
   } else if (ctx->so->prefetch_count) {
      // The prefetch type is an offset from the first barycentric system value. Inputs carrying
      // that value get registers 0, 1 and so on in the order of the input list.
      const unsigned bary = SYSTEM_VALUE_BARYCENTRIC_PERSP_PIXEL + ctx->so->prefetch_bary_type;
      unsigned next = 0;
      for (unsigned i = 0; i < ctx->ir->inputs_count; i++)
         if (ctx->ir->inputs[i] && ctx->ir->inputs[i]->input.sysval == bary)
            pin(ctx->ir->inputs[i], next++);
   }
}

static unsigned normalize_half_units(unsigned num)
{
   // Makes the number relative to the start of its range, because the caller doubles full
   // registers into half units and the doubling is only meaningful from zero.
   if (num >= QSC_REGID_P0)
      num -= QSC_REGID_P0;
   else if (num >= QSC_REGID_SHARED_FIRST)
      num -= QSC_REGID_SHARED_FIRST;
   return num;
}

/* Step 21: moves that write the very half register they read. */
static bool remove_noop_subreg_moves(struct qsc_ir *ir)
{
   // Valid only after register allocation and where half and full registers overlap, which is why
   // run_passes tests shared_half_full_regs first.
   bool progress = false;
   qsc_foreach_block (b, &ir->blocks) {
      qsc_foreach_instr_safe (i, &b->instr_list) {
         const unsigned sub = qsc_is_subreg_move(i);
         if (!sub)
            continue;
         const struct qsc_reg *d = i->dsts[0], *s = i->srcs[0];
         unsigned dn = normalize_half_units(d->num), sn = normalize_half_units(s->num);
         if (!(d->flags & QSC_REG_HALF))
            dn *= 2;
         if (!(s->flags & QSC_REG_HALF))
            sn *= 2;
         // Full register r covers the half units 2r and 2r + 1. Reading the upper half of full
         // register 5 means unit 11, so the move does nothing if its destination is half register
         // 11; for the lower half (sub of 1) it would be 10.
         if (dn == sn + (sub != 1 ? 1u : 0u)) {
            qsc_instr_remove(i);
            progress = true;
         }
      }
   }
   return progress;
}

/* The cleanup passes skip a pass while it is idle; dead code elimination
 * runs to its own fixed point. Copy propagation also counts as idle when
 * its last run left a program that another run would not change and no
 * pass changed what it reads since: common-subexpression elimination only
 * gives a source an identical producer, and dead code elimination only
 * removes what no kept instruction reads unless it trims a collect. */
struct cleanup_rounds {
   // The pass numbers 0 to 5 used in run_passes index idle_since, so another pass needs a number
   // of its own and a larger count here.
   static constexpr unsigned passes = 6;
   uint32_t idle_since[passes] = {};
   uint32_t changes = 0;
   // Counts only changes that can give copy propagation new work, unlike changes, which is shared
   // by all passes.
   uint32_t cp_changes = 0;
   // All ones stands for not settled, a value the change count does not reach in practice.
   uint32_t cp_settled_at = ~0u;

   template <typename F> bool run(unsigned pass, bool settles, F &&f)
   {
      return qsc_run_unless_idle(idle_since[pass], changes, settles, f);
   }
   bool cp_would_idle() const { return cp_settled_at == cp_changes; }
   bool cp_relevant(bool progress)
   {
      cp_changes += progress;
      return progress;
   }
};

/* The back-end passes from translation to register allocation; a non-zero
 * result ends the compilation. */
static int run_passes(struct qsc_context *ctx, bool speculatable)
{
   struct qsc_ir *ir = ctx->ir;
   struct qsc_shader_variant *v = ctx->so;
   struct qsc_compiler *c = ctx->compiler;

   qsc_debug_print(ir, "AFTER: pyr->qsc");
   PASS(ir, qsc_remove_unreachable, ir);
   PASS(ir, qsc_array_to_ssa, ir);
   qsc_calc_reconvergence(v);
   PASS(ir, qsc_lower_shared_phis, ir);

   struct cleanup_rounds rounds;
   bool progress;
   // Repeats until a whole round passes in which no pass reports progress.
   do {
      progress = false;
      if (c->generation != 4)
         progress |= rounds.run(0, false, [&] { return rounds.cp_relevant(PASS(ir, qsc_cf, ir, v)); });
      progress |= rounds.run(1, false, [&] {
         if (rounds.cp_would_idle()) {
            /* what the run would leave */
            qsc_cp_count_uses(ir);
            return false;
         }
         bool settled;
         const bool p = after(ir, qsc_cp_settling(ir, v, true, &settled), "qsc_cp");
         // Suppose cp_changes is 3 when copy propagation settles. Common-subexpression elimination
         // may then change the program and the count stays 3, so the next round only recounts
         // uses. If dead code elimination trims a collect, the count becomes 4 and copy
         // propagation runs again.
         rounds.cp_settled_at = settled ? rounds.cp_changes : ~0u;
         return p;
      });
      progress |= rounds.run(2, false, [&] { return PASS(ir, qsc_cse, ir); });
      progress |= rounds.run(3, true, [&] {
         bool collects;
         const bool p = after(ir, qsc_dce_collects(ir, v, &collects), "qsc_dce");
         // Only trimmed collects count for copy propagation, while the returned progress still
         // keeps the loop going for any removal.
         rounds.cp_relevant(collects);
         return p;
      });
      progress |= rounds.run(4, false, [&] { return rounds.cp_relevant(PASS(ir, qsc_opt_predicates, ir)); });
      progress |= rounds.run(5, false, [&] { return rounds.cp_relevant(PASS(ir, qsc_shared_fold, ir)); });
   } while (progress);

   // The three results are stored first because every one of these passes must run; joining the
   // calls with a logical or would skip the later ones after a success.
   const bool tex_alias = after(ir, qsc_create_alias_tex_regs(ir), "qsc_create_alias_tex_regs");
   const bool rt_alias = after(ir, qsc_create_alias_rt(ir, v), "qsc_create_alias_rt");
   const bool imm = PASS(ir, qsc_imm_const_to_preamble, ir, v);
   // Only the move of immediates is followed by another round of copy propagation and
   // common-subexpression elimination; alias changes need just the dead code removal below.
   if (imm) {
      PASS(ir, qsc_cp, ir, v, false);
      PASS(ir, qsc_cse, ir);
   }
   if (imm || tex_alias || rt_alias)
      PASS(ir, qsc_dce, ir, v);

   PASS(ir, qsc_sched_add_deps, ir);
   if (int r = qsc_sched(ir)) {
      qsc_variant_refuse(v, nullptr, "qsc_sched() failed: no instruction is ready to schedule");
      return r;
   }
   qsc_debug_print(ir, "AFTER: qsc_sched");
   pin_header_regs(ctx);
   PASS(ir, qsc_cleanup_rpt, ir);

   if (qsc_pass_observer)
      qsc_pass_observer("before qsc_ra", ir, c);
   if (int r = qsc_ra(v)) {
      /* the allocator's own refusal names the cause where it knows one */
      if (!qsc_refused(v))
         qsc_variant_refuse(v, nullptr, "qsc_ra() failed!");
      return r;
   }
   if (qsc_pass_observer)
      qsc_pass_observer("qsc_ra", ir, c);
   if (c->shared_half_full_regs && remove_noop_subreg_moves(ir))
      qsc_debug_print(ir, "AFTER: qsc_remove_noop_subreg_moves");
   PASS(ir, qsc_postsched, ir, v);
   PASS(ir, qsc_merge_rpt, ir, v);
   PASS(ir, qsc_legalize_relative, ir);
   after(ir, qsc_lower_subgroups(ir), "qsc_lower_subgroups");

   if (v->stage == ZUNA_SHADER_FRAGMENT && c->generation < 6)
      qsc_pack_inlocs(ctx);
   if (ctx->error)
      return -1;
   // Reads registers, so it has to follow qsc_ra and the passes above that still rewrite
   // instructions.
   qsc_collect_io_regs(ctx);
   qsc_fixup_alt_tex(ctx);
   if (ctx->error)
      return -1;

   // Starts at -1 so that a fragment shader for which no input is found gets a total_in of 0; a
   // highest index of 7 gives 8.
   int max_bary = -1;
   PASS(ir, qsc_legalize, ir, v, &max_bary, speculatable);
   if (qsc_pass_observer)
      qsc_pass_observer("qsc_legalize", ir, c);
   if (v->stage == ZUNA_SHADER_FRAGMENT)
      v->total_in = (uint32_t)(max_bary + 1);
   qsc_record_results(ctx);
   // Recording the results may itself raise an error, so the flag is tested once more.
   return ctx->error ? -1 : 0;
}

/* ------------------------------------------------------------- the driver */

static int translate(struct qsc_context *ctx, bool *speculatable)
{
   struct qsc_shader_variant *v = ctx->so;
   struct qsc_compiler *c = ctx->compiler;
   pyr_shader *s = ctx->s;
   *speculatable = qsc_pyr_is_preamble_speculatable(s);

   pyr_function_impl *impl = nullptr;
   // There is no early exit, so with several matching functions the last one is used.
   pyr_foreach_function(f, s)
      if (f->is_entrypoint && f->impl)
         impl = f->impl;
   if (!impl) {
      qsc_context_error(ctx, "no entry point\n");
      return -1;
   }

   const bool vs = v->stage == ZUNA_SHADER_VERTEX, fs = v->stage == ZUNA_SHADER_FRAGMENT;
   if (vs || fs) {
      if (s->num_inputs >= QSC_MAX_IO_TABLE) {
         qsc_context_error(ctx, "failed assert: ctx->so->inputs_count < ARRAY_SIZE(ctx->so->inputs)\n");
         return -1;
      }
      v->inputs_count = s->num_inputs;
      // Slots are addressed as 4 * location + component, here and for the outputs.
      ctx->ninputs = 4 * s->num_inputs;
   } else {
      v->inputs_count = 0;
      ctx->ninputs = 0;
   }
   bool outputs;
   // Variants that hand over through emit_chmask get no output slots, and neither do control and
   // compute shaders, whose end instruction then has no sources.
   switch (v->stage) {
   case ZUNA_SHADER_GEOMETRY:
   case ZUNA_SHADER_FRAGMENT: outputs = true; break;
   case ZUNA_SHADER_TESS_EVAL: outputs = !key_geometry_stage(v); break;
   case ZUNA_SHADER_TESS_CTRL:
   case ZUNA_SHADER_COMPUTE:
   case ZUNA_SHADER_KERNEL: outputs = false; break;
   default: outputs = key_tess_mode(v) == 0 && !key_geometry_stage(v); break;
   }
   ctx->noutputs = outputs ? 4 * s->num_outputs : 0;
   // Must be zeroed, as null marks a component without a value. The minimum of one element avoids
   // an empty allocation.
   ctx->inputs = rzalloc_array(ctx, struct qsc_instr *, ctx->ninputs ? ctx->ninputs : 1);
   ctx->outputs = rzalloc_array(ctx, struct qsc_instr *, ctx->noutputs ? ctx->noutputs : 1);
   qsc_variant_input_table(v);
   qsc_variant_output_table(v);

   // Until translate sets backend_ir further down, only the context refers to this IR, and the
   // failure path has to handle that case separately.
   ctx->ir = qsc_create(c, v);
   struct qsc_block *first = qsc_get_block(ctx, pyr_start_block(impl));
   ctx->block = ctx->in_block = first;
   ctx->build = qsc_builder_at(qsc_before_terminator(first));

   if (fs) {
      struct qsc_instr *ij = create_sysval_input(ctx, SYSTEM_VALUE_BARYCENTRIC_PERSP_PIXEL, 3);
      ctx->ij[0] = ij;
   }
   setup_stage_sysvals(ctx);
   if (ctx->error)
      return -1;

   // Cull distances follow the clip distances in one mask: 3 clip and 2 cull distances give a clip
   // mask of binary 111, plus the planes from the key, and a cull mask of binary 11000.
   v->clip_mask = (uint8_t)((v->key.flags & QSC_KEY_CLIP_PLANE_MASK) |
                            ((1u << s->info.clip_distance_array_size) - 1));
   v->cull_mask = (uint8_t)(((1u << s->info.cull_distance_array_size) - 1) << s->info.clip_distance_array_size);
   v->private_mem_size = s->scratch_size;
   v->shared_mem_size = s->info.shared_size;

   // Register arrays are declared before the body is emitted, so that accesses in any block find
   // them. Only the start block is searched for declarations.
   pyr_foreach_instr(instr, pyr_start_block(impl)) {
      if (instr->type == pyr_instr_type_intrinsic &&
          pyr_instr_as_intrinsic(instr)->intrinsic == pyr_intrinsic_decl_reg)
         qsc_declare_array(ctx, pyr_instr_as_intrinsic(instr));
   }
   pyr_metadata_require(impl, pyr_metadata_block_index);
   emit_cf_list(ctx, &impl->body);
   emit_block(ctx, impl->end_block);
   if (ctx->error)
      return -1;
   // The end or chmask is added to this block next and expects to find nothing in it.
   if (!qsc_list_is_empty(&ctx->block->instr_list)) {
      qsc_context_error(ctx, "failed assert: list_is_empty(&ctx->block->instr_list)\n");
      return -1;
   }

   if (c->generation < 5 && v->shader->stream_out.output_count && !v->is_binning) {
      /* NOT YET: stream output written by the shader itself (generation 4). */
      qsc_context_error(ctx, "stream output from the shader is not supported on generation %u\n",
                        (unsigned)c->generation);
      return -1;
   }

   fill_preds_and_phis(ctx);
   const struct zp_dev_info *info = c->device_info;
   if (v->stage == ZUNA_SHADER_TESS_CTRL && info && info->tess_use_shared)
      add_tess_barrier(ctx);
   if (ctx->error)
      return -1;
   v->backend_ir = ctx->ir;

   if (fs && v->uses_shading_rate_in && !v->uses_sample_mask_in && info &&
       info->reading_shading_rate_requires_smask_quirk)
      ctx->sysvals[SYSTEM_VALUE_SAMPLE_MASK_IN] = create_sysval_input(ctx, SYSTEM_VALUE_SAMPLE_MASK_IN, 1);

   // This condition picks exactly the vertex and evaluation variants for which the switch above
   // turned outputs off.
   if ((vs && (key_tess_mode(v) || key_geometry_stage(v))) ||
       (v->stage == ZUNA_SHADER_TESS_EVAL && key_geometry_stage(v)))
      emit_chmask(ctx);
   else
      emit_end(ctx);
   if (ctx->error)
      return -1;

   // Merged with or, so a need already noted on the variant is not lost.
   if (fs) {
      v->need_coarse_quad |= s->info.fs.needs_coarse_quad_helper_invocations;
      v->need_full_quad |= s->info.fs.needs_full_quad_helper_invocations;
   }
   // Asks for as much immediate space as the main variant has, unless the device loads shader
   // constants through the preamble.
   if (v->is_binning && v->main_variant && !(info && info->load_shader_consts_via_preamble) &&
       v->main_variant->imm_capacity)
      qsc_const_ensure_imm_size(v, v->main_variant->imm_capacity);
   return 0;
}

int qsc_compile_shader_pyr(struct qsc_compiler *compiler, struct qsc_shader *shader,
                           struct qsc_shader_variant *v)
{
   qsc_shader_bisect_dump_id(v);
   // run_passes asks qsc_refused after a failed allocation, and a refusal left from an earlier
   // compile would suppress its message.
   qsc_refusal_reset();
   // When set, this hook replaces both translation and passes, and no context is created.
   if (qsc_translation_stand_in) {
      int r = qsc_translation_stand_in(shader, v);
      if (r) {
         ralloc_free(v->backend_ir);
         v->backend_ir = nullptr;
      }
      return r;
   }
   struct qsc_context *ctx = qsc_context_init(compiler, shader, v);
   if (!ctx)
      return -1;
   bool speculatable = false;
   int r = translate(ctx, &speculatable);
   if (r == 0)
      r = run_passes(ctx, speculatable);
   // An IR that was never attached is destroyed through the context. Once attached, both pointers
   // are equal, and the comparison prevents destroying it twice.
   if (r != 0) {
      /* the IR may exist without being attached yet */
      if (ctx->ir && ctx->ir != v->backend_ir)
         qsc_destroy(ctx->ir);
      if (v->backend_ir)
         qsc_destroy(v->backend_ir);
      v->backend_ir = nullptr;
   }
   // The context goes on success too, so whatever the IR or the variant still needs must not be
   // allocated from it.
   qsc_context_free(ctx);
   return r;
}
