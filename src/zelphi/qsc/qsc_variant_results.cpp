/*
 * What a finished translation leaves in its variant for the driver and the
 * encoder: registers of inputs and outputs, the clip and cull masks that
 * reach the hardware, renumbered texture slots of the generation-4
 * workarounds, packed input locations of older generations, the fragment
 * prefetch records and flags, the constant length and system-value
 * registers.
 */
#include "compiler/pyr/pyr.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_const.h"
#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/qsc/qsc_translate.h"

/* ------------------------------------------------------ input locations */

static bool is_varying_fetch(const struct qsc_instr *i)
{
   return i->opc == OPC_BARY_F || i->opc == OPC_FLAT_B || i->opc == OPC_LDLV;
}

// Packs the fetched input components tightly. On entry, input j owns locations 4j to 4j+3; the
// first walk records which are read, the loop over the table gives each input its packed start,
// and the last walk rewrites the instructions. Rewriting waits for the table because a start
// depends on the inputs before it. A second run would misread locations that are already packed.
void qsc_pack_inlocs(struct qsc_context *ctx)
{
   struct qsc_shader_variant *v = ctx->so;
   struct qsc_variant_io *in = qsc_variant_input_table(v);
   uint8_t used[QSC_MAX_VARIANT_IO] = {};
   auto mark = [&](unsigned loc) {
      if (loc / 4 >= v->inputs_count) {
         qsc_context_error(ctx, "failed assert: i < so->inputs_count\n");
         return;
      }
      used[loc / 4] |= (uint8_t)(1u << (loc % 4));
   };
   qsc_foreach_block (b, &ctx->ir->blocks) {
      qsc_foreach_instr (i, &b->instr_list) {
         if (is_varying_fetch(i)) {
            if (!(i->srcs[0]->flags & QSC_REG_IMMED)) {
               qsc_context_error(ctx, "failed assert: instr->srcs[0]->flags & QSC_REG_IMMED\n");
               return;
            }
            mark(i->srcs[0]->uim_val);
         } else if (i->opc == OPC_META_TEX_PREFETCH) {
            mark(i->prefetch.input_offset);
            mark(i->prefetch.input_offset + 1);
         }
         // A return inside mark leaves only the lambda, so an error raised there is picked up
         // here.
         if (ctx->error)
            return;
      }
   }

   // Clip and cull distances share two slots: the low four bits stand for the components of
   // CLIP_DIST0 and the next four for those of CLIP_DIST1. For these slots the masks replace what
   // the fetches marked.
   const unsigned clip = (unsigned)(v->clip_mask | v->cull_mask);
   unsigned loc = 0;
   v->bary_input_count = 0;
   for (unsigned j = 0; j < v->inputs_count; j++) {
      in[j].inloc = (uint8_t)loc;
      in[j].bary = false;
      unsigned comps = used[j];
      if (in[j].slot == VARYING_SLOT_CLIP_DIST0 && !in[j].sysval)
         comps = clip & 0xf;
      else if (in[j].slot == VARYING_SLOT_CLIP_DIST1 && !in[j].sysval)
         comps = (clip >> 4) & 0xf;
      if (comps) {
         // Space runs up to the highest component used, gaps included, because relocate keeps a
         // component's offset within its input. With x and z read, comps is 0x5, n is 3 and
         // compmask becomes 0x7. An input with no components takes no space.
         const unsigned n = 32 - (unsigned)__builtin_clz(comps);
         in[j].bary = true;
         in[j].compmask = (uint8_t)((1u << n) - 1);
         loc += n;
         v->bary_input_count++;
      }
   }

   // If input 0 takes three components, input 1 starts at 3, and old location 5, its second
   // component, becomes 1 + 3 = 4.
   auto relocate = [&](unsigned l) { return (l % 4) + in[l / 4].inloc; };
   qsc_foreach_block (b, &ctx->ir->blocks) {
      qsc_foreach_instr (i, &b->instr_list) {
         if (is_varying_fetch(i)) {
            i->srcs[0]->uim_val = relocate(i->srcs[0]->uim_val);
            if (i->opc == OPC_FLAT_B && i->num_srcs > 1)
               i->srcs[1]->uim_val = i->srcs[0]->uim_val;
         } else if (i->opc == OPC_META_TEX_PREFETCH) {
            i->prefetch.input_offset = relocate(i->prefetch.input_offset);
         }
      }
   }
}

/* ------------------------------------------------------------- registers */

void qsc_collect_io_regs(struct qsc_context *ctx)
{
   struct qsc_shader_variant *v = ctx->so;
   struct qsc_variant_io *in = qsc_variant_input_table(v), *out = qsc_variant_output_table(v);
   // Registers are cleared first so that an entry no instruction supplies stays QSC_REGID_NONE,
   // which the clip and cull test below relies on.
   for (unsigned i = 0; i < v->inputs_count; i++)
      in[i].regid = QSC_REGID_NONE;
   for (unsigned i = 0; i < v->outputs_count; i++)
      out[i].regid = QSC_REGID_NONE;

   if (struct qsc_instr *end = qsc_find_end(ctx->ir)) {
      // output_index runs parallel to the sources of the end instruction: source k carries output
      // output_index[k], and an index beyond the table is passed over.
      for (unsigned k = 0; k < end->num_srcs && end->end.output_index; k++) {
         const unsigned e = end->end.output_index[k];
         if (e < v->outputs_count) {
            out[e].regid = (uint8_t)end->srcs[k]->num;
            out[e].half = (end->srcs[k]->flags & QSC_REG_HALF) != 0;
         }
      }
   }
   for (unsigned i = 0; i < ctx->ir->inputs_count; i++) {
      const struct qsc_instr *inp = ctx->ir->inputs[i];
      if (!inp) /* removed as unused */
         continue;
      const int idx = inp->input.input_index;
      if (idx >= 0 && (unsigned)idx < v->inputs_count) {
         in[idx].regid = (uint8_t)inp->dsts[0]->num;
         in[idx].half = (inp->dsts[0]->flags & QSC_REG_HALF) != 0;
      }
   }

   // This needs the output registers gathered above. A group of four distances whose output has no
   // register loses its bits: a clip_mask of 0x3f without CLIP_DIST0 becomes 0x30.
   const unsigned before = (unsigned)(v->clip_mask | v->cull_mask);
   if (before) {
      if (qsc_find_output_regid(v, VARYING_SLOT_CLIP_DIST0) == QSC_REGID_NONE) {
         v->clip_mask &= 0xf0;
         v->cull_mask &= 0xf0;
      }
      if (before > 0xf && qsc_find_output_regid(v, VARYING_SLOT_CLIP_DIST1) == QSC_REGID_NONE) {
         v->clip_mask &= 0x0f;
         v->cull_mask &= 0x0f;
      }
   }
}

/* ------------------------------------------------ alternate texture slots */

/* Gives every distinct texture of the samples the next slot from base. */
static bool renumber(struct qsc_context *ctx, struct qsc_instr *const *samples, unsigned count, uint8_t base,
                     uint8_t *orig, uint8_t *n)
{
   // Indexed by original texture and -1 until that texture is first met, so samples of one texture
   // share a slot. With base 5 and textures 2, 7, 2 the samples become 5, 6, 5 and orig holds 2,
   // 7.
   int8_t slot_of[16];
   for (int8_t &s : slot_of)
      s = -1;
   for (unsigned i = 0; i < count; i++) {
      struct qsc_instr *sam = samples[i];
      const unsigned t = sam->cat5.tex;
      if (t >= 16) {
         qsc_context_error(ctx, "failed assert: sam->cat5.tex < ARRAY_SIZE(alt_tex_state)\n");
         return false;
      }
      if (slot_of[t] < 0) {
         slot_of[t] = (int8_t)(base + *n);
         orig[(*n)++] = (uint8_t)t;
      }
      sam->cat5.tex = (uint32_t)slot_of[t];
   }
   return true;
}

void qsc_fixup_alt_tex(struct qsc_context *ctx)
{
   struct qsc_shader_variant *v = ctx->so;
   struct qsc_ir *ir = ctx->ir;
   if (ctx->astc_srgb) {
      v->srgb_alt_base = (uint8_t)(ctx->max_texture_index + 1);
      v->srgb_alt_count = 0;
      if (!renumber(ctx, ir->srgb_samples, ir->srgb_samples_count, v->srgb_alt_base, v->srgb_alt_orig,
                    &v->srgb_alt_count))
         return;
   }
   if (ctx->compiler->generation == 4 && ctx->s->info.uses_texture_gather) {
      // Gather slots follow the sRGB ones, so the sRGB count must be final by now. With
      // max_texture_index 3 and two sRGB slots, the bases are 4 and 6.
      v->tg4_alt_base = (uint8_t)(ctx->max_texture_index + 1 + v->srgb_alt_count);
      v->tg4_alt_count = 0;
      renumber(ctx, ir->tg4_samples, ir->tg4_samples_count, v->tg4_alt_base, v->tg4_alt_orig, &v->tg4_alt_count);
   }
}

/* ---------------------------------------------------------------- results */

static void take_prefetches(struct qsc_shader_variant *v, struct qsc_ir *ir)
{
   v->num_sampler_prefetch = 0;
   qsc_foreach_block (b, &ir->blocks) {
      // The safe walk is needed because each prefetch is unlinked from its block during the visit.
      qsc_foreach_instr_safe (i, &b->instr_list) {
         if (i->opc != OPC_META_TEX_PREFETCH)
            continue;
         if (v->num_sampler_prefetch < QSC_MAX_PREFETCH) {
            struct qsc_sampler_prefetch &p = v->sampler_prefetch[v->num_sampler_prefetch++];
            p = {};
            p.src = (uint8_t)i->prefetch.input_offset;
            p.bindless = (i->flags & QSC_INSTR_B) != 0;
            /* by name, as the driver programs them */
            if (p.bindless) {
               p.tex_id = (uint8_t)i->prefetch.tex_base;
               p.samp_id = (uint8_t)i->prefetch.samp_base;
               p.tex_bindless_id = (uint16_t)i->prefetch.tex;
               p.samp_bindless_id = (uint16_t)i->prefetch.samp;
            } else {
               p.tex_id = (uint8_t)i->prefetch.tex;
               p.samp_id = (uint8_t)i->prefetch.samp;
            }
            p.dst = (uint8_t)i->dsts[0]->num;
            p.wrmask = (uint8_t)i->dsts[0]->wrmask;
            p.half_precision = (i->dsts[0]->flags & QSC_REG_HALF) != 0;
            p.opc = OPC_SAM;
         }
         // A prefetch reads two neighbouring input components, so total_in must reach past both:
         // offset 4 needs at least 6.
         if (v->total_in < i->prefetch.input_offset + 2)
            v->total_in = i->prefetch.input_offset + 2;
         qsc_list_del(&i->node);
      }
   }
}

static bool first_instr_is_end(struct qsc_ir *ir)
{
   // Empty blocks are skipped, and the first instruction found settles the answer.
   qsc_foreach_block (b, &ir->blocks)
      if (!qsc_list_is_empty(&b->instr_list))
         return qsc_container_of(b->instr_list.next, struct qsc_instr, node)->opc == OPC_END;
   return false;
}

// Run this after qsc_pack_inlocs, because the prefetch records copy the packed offsets and their
// instructions are then removed, and after qsc_collect_io_regs, because the system-value registers
// are looked up in the table it fills.
void qsc_record_results(struct qsc_context *ctx)
{
   struct qsc_shader_variant *v = ctx->so;
   struct qsc_compiler *c = ctx->compiler;
   const pyr_shader_info &info = ctx->s->info;
   const uint32_t align = c->private_mem_align ? c->private_mem_align : 1;
   // Rounds up to a multiple of the alignment, so 100 at 64 becomes 128. An alignment of zero was
   // turned into 1 to keep the division defined.
   v->private_mem_size = (v->private_mem_size + align - 1) / align * align;

   if (v->stage == ZUNA_SHADER_FRAGMENT) {
      // Prefetches must leave the instruction lists before first_instr_is_end looks at what
      // remains.
      take_prefetches(v, ctx->ir);
      if (!info.fs.early_fragment_tests)
         v->late_z_required |= info.writes_memory;
      v->post_depth_coverage = info.fs.post_depth_coverage;
      v->depth_layout_kind = (uint8_t)info.fs.depth_layout;
      v->per_samp = info.fs.uses_sample_shading;
      v->is_empty_fs = first_instr_is_end(ctx->ir) && v->outputs_count == 0 && v->prefetch_count == 0;
      v->no_mem_writes = !info.writes_memory;
      v->fs_no_kill_or_z_write = !(v->has_discard || v->writes_depth || v->writes_sample_mask || v->writes_stencil);
   }

   // A binning variant with a main variant takes its constant layout from there, not from itself.
   const struct qsc_shader_variant *layout_owner = v->is_binning && v->main_variant ? v->main_variant : v;
   const struct qsc_const_state *cs = qsc_variant_const_state(layout_owner);
   // Immediates are counted four to a unit and rounded up: with regions_end 10 and imm_used 5 the
   // length is 10 + 2 = 12. The minimums below only ever raise it.
   v->constlen = (cs ? cs->regions.regions_end : 0) + (v->imm_used + 3) / 4;
   const struct zp_dev_info *dev = c->device_info;
   if (v->stage == ZUNA_SHADER_VERTEX && c->generation >= 6 && v->constlen < 8)
      v->constlen = 8;
   if (v->stage == ZUNA_SHADER_FRAGMENT && dev && dev->fs_must_have_non_zero_constlen_quirk && v->constlen < 4)
      v->constlen = 4;

   // All three are reset first, so those the stage's branch does not look up stay QSC_REGID_NONE.
   v->local_id_reg = v->workgroup_id_reg = v->vertex_id_reg = (uint8_t)QSC_REGID_NONE;
   if (v->stage == ZUNA_SHADER_COMPUTE || v->stage == ZUNA_SHADER_KERNEL) {
      v->local_id_reg = (uint8_t)qsc_find_sysval_regid(v, SYSTEM_VALUE_LOCAL_INVOCATION_ID);
      v->workgroup_id_reg = (uint8_t)qsc_find_sysval_regid(v, SYSTEM_VALUE_WORKGROUP_ID);
   } else {
      v->vertex_id_reg = (uint8_t)qsc_find_sysval_regid(v, SYSTEM_VALUE_VERTEX_ID_ZERO_BASE);
   }
}
