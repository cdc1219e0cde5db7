/*
 * Shader inputs and outputs: the variant's input and output tables, the
 * context's per-component input and output values, varying fetches, the
 * fragment coordinate and barycentrics.
 */
#include "compiler/pyr/pyr_io.h"
#include "compiler/pyr/pyr_tables.h"
#include "util/ralloc.h"
#include "zelphi/qsc/qsc_builders.h"
#include "zelphi/qsc/qsc_builders_gen.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_emit.h"
#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/qsc/qsc_translate.h"

#ifndef ARRAY_SIZE
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#endif

/* The bits of m not yet in old. */
static unsigned new_bits(unsigned old, unsigned m) { return (unsigned)__builtin_popcount(m & ~old); }

// Returns the two-component coordinate for one barycentric kind, building it on first use and
// serving later calls from ctx->ij. The kind is added straight to
// SYSTEM_VALUE_BARYCENTRIC_PERSP_PIXEL, so the order of the ij slots has to match the order of
// those system values. Returns null, with nothing cached, if the system value input could not be
// created.
struct qsc_instr *get_barycentric(struct qsc_context *ctx, unsigned kind)
{
   if (ctx->ij[kind])
      return ctx->ij[kind];
   struct qsc_instr *input = create_sysval_input(ctx, SYSTEM_VALUE_BARYCENTRIC_PERSP_PIXEL + kind, 0x3);
   if (!input)
      return nullptr;
   // The split and collect go into the input block rather than at the current build position,
   // because the cached value is handed to later callers that may be building in other blocks.
   struct qsc_instr_builder b = qsc_builder_at(qsc_before_terminator(ctx->in_block));
   struct qsc_instr *xy[2];
   qsc_split_dest(&b, xy, input, 0, 2);
   return ctx->ij[kind] = qsc_create_collect(&b, xy, 2);
}

// Returns an array of four separate component values for the fragment coordinate. The conversion
// is built once and cached as a collect in ctx->frag_coord, while the array is allocated anew on
// ctx for each call. Returns null if the input could not be created.
struct qsc_instr *const *get_frag_coord(struct qsc_context *ctx, pyr_intrinsic_instr *intr)
{
   if (!ctx->frag_coord) {
      struct qsc_instr *input = create_sysval_input(ctx, SYSTEM_VALUE_FRAG_COORD, 0xf);
      if (!input)
         return nullptr;
      // Placed in the main start block so that the cached result is available to reads in later
      // blocks.
      struct qsc_instr_builder b = qsc_builder_at(qsc_before_terminator(qsc_main_start_block(ctx->ir)));
      struct qsc_instr *c[4];
      qsc_split_dest(&b, c, input, 0, 4);
      struct qsc_instr_rpt xy = qsc_instr_create_rpt(c, 2);
      // Only x and y arrive as integers in sixteenths and need converting: a raw 24 becomes 24.0
      // and then 24.0 * 0.0625 = 1.5. The z and w components go into the collect unchanged.
      xy = qsc_COV_rpt(&b, 2, xy, QSC_TYPE_U32, QSC_TYPE_F32);
      struct qsc_instr_rpt k = create_immed_typed_shared_rpt(&b, 2, 0x3d800000 /* 0.0625 */, QSC_TYPE_F32, false);
      xy = qsc_MUL_F_rpt(&b, 2, xy, 0, k, 0);
      struct qsc_instr *const all[] = {xy.instrs[0], xy.instrs[1], c[2], c[3]};
      ctx->frag_coord = qsc_create_collect(&b, all, 4);
   }
   // This stays outside the cached branch because each intrinsic may read different components,
   // and the mask has to gather them all.
   ctx->so->fragcoord_compmask |= (uint8_t)pyr_def_components_read(&intr->def);
   struct qsc_instr **out = ralloc_array(ctx, struct qsc_instr *, 4);
   for (unsigned i = 0; i < 4; i++)
      out[i] = qsc_ssa_src_instr(ctx->frag_coord->srcs[i]);
   return out;
}

/* One value read by every instruction of a repeat group: not a group of
 * its own (linking it with itself would corrupt the group links). */
static struct qsc_instr_rpt same_source(struct qsc_instr *v, unsigned n)
{
   struct qsc_instr_rpt r = {};
   for (unsigned i = 0; i < n; i++)
      r.instrs[i] = v;
   r.n = n;
   return r;
}

static bool is_color_slot(unsigned slot)
{
   return slot == VARYING_SLOT_COL0 || slot == VARYING_SLOT_COL1 || slot == VARYING_SLOT_BFC0 ||
          slot == VARYING_SLOT_BFC1;
}

// Emits the varying fetch for a fragment input and leaves one result per component in
// ctx->last_dst. A coordinate selects BARY_F. Without one, generation 3 still uses BARY_F with
// barycentric kind 0, other generations up to 5 use one LDLV per component, and later ones use a
// FLAT_B repeat group.
static void setup_fs_input(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr *coord, unsigned n,
                           unsigned slot, unsigned frac, unsigned ncomp)
{
   struct qsc_shader_variant *so = ctx->so;
   struct qsc_instr_builder *b = &ctx->build;
   struct qsc_variant_io *in = &qsc_variant_input_table(so)[n];
   in->bary = true;
   // Each table entry owns four consecutive scalar locations whether or not all are read: entry 3
   // starts at 12 and raises varying_in to at least 16.
   in->inloc = (uint8_t)(4 * n);
   if (so->varying_in < 4 * n + 4)
      so->varying_in = (uint8_t)(4 * n + 4);
   if (slot == VARYING_SLOT_PRIMITIVE_ID)
      so->io_flags |= QSC_IO_READS_PRIMID;
   struct qsc_instr *loc[4];
   // Each component gets its own scalar location: entry 2 with frac 1 and two components reads
   // locations 9 and 10.
   for (unsigned i = 0; i < ncomp; i++)
      loc[i] = create_immed_typed_shared(b, 4 * n + frac + i, QSC_TYPE_U32);
   struct qsc_instr_rpt locs = qsc_instr_create_rpt(loc, ncomp);
   struct qsc_instr_rpt r;
   if (coord || ctx->compiler->generation == 3) {
      r = qsc_BARY_F_rpt(b, ncomp, locs, 0, same_source(coord ? coord : get_barycentric(ctx, 0), ncomp), 0);
   } else if (ctx->compiler->generation <= 5) {
      for (unsigned i = 0; i < ncomp; i++) {
         struct qsc_instr *const s[] = {loc[i], create_immed_typed_shared(b, 1, QSC_TYPE_U32)};
         struct qsc_instr *ld = qsc_build_one(b, OPC_LDLV, 1, 2, s, nullptr, QSC_SHARED_NEVER);
         ld->cat6.type = QSC_TYPE_U32;
         ld->cat6.immed = 1;
         r.instrs[i] = ld;
      }
      r.n = ncomp;
   } else {
      // FLAT_B takes two sources, and both are given the same location.
      const struct qsc_instr_rpt s[] = {locs, locs};
      r = qsc_build_rpt(b, OPC_FLAT_B, ncomp, 2, s, nullptr, QSC_SHARED_NEVER);
   }
   for (unsigned i = 0; i < ncomp; i++)
      ctx->last_dst[i] = r.instrs[i];
}

// Makes the components of vertex input n available through ctx->inputs and copies the requested
// ones to ctx->last_dst. Loads of the same input share one OPC_META_INPUT instruction, whose write
// mask grows as further components are asked for.
static void setup_vs_input(struct qsc_context *ctx, unsigned n, unsigned slot, unsigned frac, unsigned ncomp,
                           unsigned compmask)
{
   struct qsc_instr *input = nullptr;
   for (unsigned i = 0; i < ctx->ir->inputs_count; i++) {
      struct qsc_instr *in = ctx->ir->inputs[i];
      // System value inputs sit in the same list, so the index alone is not enough to identify a
      // match.
      if (in->input.input_index == (int32_t)n && in->input.sysval == QSC_SYSVAL_NONE)
         input = in;
   }
   if (input) {
      input->dsts[0]->wrmask |= (uint16_t)compmask;
   } else {
      struct qsc_instr_builder b = qsc_builder_at(qsc_before_terminator(ctx->in_block));
      input = qsc_build_instr(&b, OPC_META_INPUT, 1, 0);
      qsc_ssa_dst(input, 0)->wrmask = (uint16_t)compmask;
      input->input.input_index = (int32_t)n;
      input->input.sysval = QSC_SYSVAL_NONE;
      qsc_array_append(ctx->ir, ctx->ir->inputs, input);
   }
   // New splits go directly after the input instruction, not at the load, so that later loads can
   // reuse them from ctx->inputs.
   struct qsc_instr_builder b = qsc_builder_at(qsc_after_instr(input));
   // Starts at component 0, so components below frac are split out too. Entries that already exist
   // keep their split and only have the source mask brought in line with the destination. The
   // vertex mask always runs from bit 0, so whenever it widens this range covers every entry made
   // earlier for the input.
   for (unsigned i = 0; i < frac + ncomp; i++) {
      struct qsc_instr *&entry = ctx->inputs[4 * n + i];
      if (entry && qsc_ssa_src_instr(entry->srcs[0]) != input) {
         entry->srcs[0]->wrmask = input->dsts[0]->wrmask;
      } else if (entry) {
         entry->srcs[0]->wrmask = input->dsts[0]->wrmask;
      } else {
         struct qsc_instr *c[4];
         qsc_split_dest(&b, c, input, i, 1);
         entry = c[0];
      }
   }
   for (unsigned i = 0; i < ncomp; i++)
      ctx->last_dst[i] = ctx->inputs[4 * n + frac + i];
   // Tracks the highest slot seen, not the number of slots loaded: slot 17 on its own gives 3.
   if (slot >= 15 && ctx->so->generic_attribs < slot - 14)
      ctx->so->generic_attribs = (uint8_t)(slot - 14);
}

// Handles an input load for vertex and fragment shaders: it resolves the table index and slot,
// checks them, updates the variant's input table and then hands over to the stage's own helper,
// which puts the results in ctx->last_dst. A failed check reports through the context and returns
// early.
void setup_input(struct qsc_context *ctx, pyr_intrinsic_instr *intr)
{
   struct qsc_shader_variant *so = ctx->so;
   const bool interp = intr->intrinsic == pyr_intrinsic_load_interpolated_input;
   // An interpolated load carries its barycentric coordinate in source 0, which moves the offset
   // to source 1.
   pyr_src *offset = &intr->src[interp ? 1 : 0];
   if (!pyr_src_is_const(*offset)) {
      qsc_context_error(ctx, "failed assert: pyr_src_is_const(intr->src[coord ? 1 : 0])\n");
      return;
   }
   if (so->stage != ZUNA_SHADER_FRAGMENT && so->stage != ZUNA_SHADER_VERTEX) {
      qsc_context_error(ctx,
                        "failed assert: ctx->so->type == ZUNA_SHADER_FRAGMENT || ctx->so->type == ZUNA_SHADER_VERTEX\n");
      return;
   }
   const unsigned off = (unsigned)pyr_const_value_as_uint(*pyr_src_as_const_value(*offset), offset->def->bit_size);
   // The constant offset moves the table index and the slot together, so each element of an
   // indexed input has its own entry.
   const unsigned n = (unsigned)pyr_intrinsic_get(intr, PYR_INTRINSIC_BASE) + off;
   const unsigned slot = pyr_io_semantics_unpack(pyr_intrinsic_get(intr, PYR_INTRINSIC_IO_SEMANTICS)).location + off;
   const unsigned frac = (unsigned)pyr_intrinsic_get(intr, PYR_INTRINSIC_COMPONENT);
   const unsigned ncomp = intr->def.num_components;
   // The mask includes the components below frac: frac 1 with two components gives (1 << 3) - 1 =
   // 7.
   unsigned compmask = (1u << (frac + ncomp)) - 1;
   const bool fs = so->stage == ZUNA_SHADER_FRAGMENT;
   // For clip distances the mask comes from the enabled clip and cull planes instead of the load.
   // With clip_mask 0x03 and cull_mask 0x30, each of the two slots gets 0x3.
   if (fs && slot == VARYING_SLOT_CLIP_DIST0)
      compmask = (so->clip_mask | so->cull_mask) & 0xf;
   else if (fs && slot == VARYING_SLOT_CLIP_DIST1)
      compmask = ((so->clip_mask >> 4) | (so->cull_mask >> 4)) & 0xf;
   bool rasterflat = false, coord_dropped = false;
   // A colour whose barycentric has no explicit interpolation mode is marked rasterflat, but its
   // coordinate is dropped only when the variant key asks for flat colours.
   if (fs && interp && is_color_slot(slot)) {
      pyr_instr *bary = pyr_def_instr(intr->src[0].def);
      if (bary->type == pyr_instr_type_intrinsic &&
          pyr_intrinsic_get(pyr_instr_as_intrinsic(bary), PYR_INTRINSIC_INTERP_MODE) == INTERP_MODE_NONE) {
         rasterflat = true;
         coord_dropped = (so->key.flags & QSC_KEY_COLOR_INPUTS_FLAT) != 0;
      }
   }
   /* a flat-shaded colour never reads its coordinate */
   struct qsc_instr *coord = nullptr;
   if (interp && !coord_dropped) {
      struct qsc_instr *const *ij = qsc_get_src(ctx, &intr->src[0]);
      if (!ij)
         return;
      coord = qsc_create_collect(&ctx->build, ij, 2);
   }
   /* every check comes before the table is written */
   if (n >= QSC_MAX_IO_TABLE) {
      qsc_context_error(ctx, "failed assert: so->inputs_count < ARRAY_SIZE(so->inputs)\n");
      return;
   }
   if (fs) {
      qsc_compile_assert(ctx, slot != VARYING_SLOT_POS);
   } else {
      for (unsigned i = 0; i < frac + ncomp; i++) {
         const unsigned idx = 4 * n + i;
         qsc_compile_assert(ctx, idx < ctx->ninputs);
      }
   }
   struct qsc_variant_io *in = &qsc_variant_input_table(so)[n];
   in->slot = (uint16_t)slot;
   if (so->inputs_count < n + 1)
      so->inputs_count = n + 1;
   // Must run before compmask is updated, so that repeated loads are not counted twice: going from
   // 0x3 to 0x7 adds one.
   so->total_in += new_bits(in->compmask, compmask);
   in->compmask = (uint8_t)(in->compmask | compmask);
   in->regid = QSC_REGID_NONE;
   // Once a load sets rasterflat it stays set, whereas flat follows the latest load of the entry.
   in->rasterflat = in->rasterflat || rasterflat;
   in->flat = !coord;
   if (fs)
      setup_fs_input(ctx, intr, coord, n, slot, frac, ncomp);
   else
      setup_vs_input(ctx, n, slot, frac, ncomp, compmask);
}

// Tells whether a vertex, tessellation evaluation or geometry shader may write the slot. Position,
// point size, viewport and shading rate also set a bit in flags; the other accepted slots leave
// flags alone.
static bool vertex_output_known(unsigned slot, uint8_t *flags)
{
   switch (slot) {
   case VARYING_SLOT_POS: *flags |= QSC_IO_WRITES_POS; return true;
   case VARYING_SLOT_PSIZ: *flags |= QSC_IO_WRITES_PSIZE; return true;
   case VARYING_SLOT_VIEWPORT: *flags |= QSC_IO_WRITES_VIEWPORT; return true;
   case VARYING_SLOT_PRIMITIVE_SHADING_RATE: *flags |= QSC_IO_WRITES_SHADING_RATE; return true;
   case VARYING_SLOT_COL0:
   case VARYING_SLOT_COL1:
   case VARYING_SLOT_FOGC:
   case VARYING_SLOT_BFC0:
   case VARYING_SLOT_BFC1:
   case VARYING_SLOT_CLIP_DIST0:
   case VARYING_SLOT_CLIP_DIST1:
   case VARYING_SLOT_PRIMITIVE_ID:
   case VARYING_SLOT_LAYER:
   case VARYING_SLOT_GS_VERTEX_FLAGS_QSC: return true;
   default: return (slot >= VARYING_SLOT_TEX0 && slot <= VARYING_SLOT_TEX7) || slot >= VARYING_SLOT_VAR0;
   }
}

// Records an output store instead of emitting one: the values are kept per component in
// ctx->outputs and the slot is described in the variant's output table. Stage-specific flags are
// set first, since the fragment case can also change the slot.
void setup_output(struct qsc_context *ctx, pyr_intrinsic_instr *intr)
{
   struct qsc_shader_variant *so = ctx->so;
   const bool per_view = intr->intrinsic == pyr_intrinsic_store_per_view_output;
   // A per-view store has the view index in source 1, which pushes the offset to source 2.
   pyr_src *offset_src = &intr->src[per_view ? 2 : 1];
   qsc_compile_assert(ctx, pyr_src_is_const(*offset_src));
   const unsigned off =
      (unsigned)pyr_const_value_as_uint(*pyr_src_as_const_value(*offset_src), offset_src->def->bit_size);
   const pyr_io_semantics io = pyr_io_semantics_unpack(pyr_intrinsic_get(intr, PYR_INTRINSIC_IO_SEMANTICS));
   unsigned slot = io.location + off;
   const unsigned dual = io.dual_source_blend_index;
   const unsigned frac = (unsigned)pyr_intrinsic_get(intr, PYR_INTRINSIC_COMPONENT);
   const unsigned ncomp = intr->src[0].def->num_components;
   unsigned view = 0;
   if (per_view) {
      qsc_compile_assert(ctx, pyr_src_is_const(intr->src[1]));
      view = (unsigned)pyr_const_value_as_uint(*pyr_src_as_const_value(intr->src[1]), intr->src[1].def->bit_size);
   }
   switch (so->stage) {
   case ZUNA_SHADER_VERTEX:
   case ZUNA_SHADER_TESS_EVAL:
   case ZUNA_SHADER_GEOMETRY:
      if (!vertex_output_known(slot, &so->io_flags)) {
         qsc_context_error(ctx, "unknown %s shader output name: %s\n", qsc_variant_stage_name(so),
                           gl_varying_slot_name_for_stage(slot, (zuna_shader_stage)so->stage));
         return;
      }
      break;
   case ZUNA_SHADER_FRAGMENT:
      if (slot == FRAG_RESULT_DEPTH) {
         so->writes_depth = true;
      } else if (slot == FRAG_RESULT_STENCIL) {
         so->writes_stencil = true;
      } else if (slot == FRAG_RESULT_SAMPLE_MASK) {
         so->writes_sample_mask = true;
      } else if (slot == FRAG_RESULT_COLOR) {
         if (ctx->s->info.fs.color_is_dual_source) {
            // With dual-source blending the generic colour result becomes a numbered one, so blend
            // index 1 lands on FRAG_RESULT_DATA0 + 1.
            slot = FRAG_RESULT_DATA0 + dual;
            so->dual_src_blend |= dual == 1;
         } else {
            so->color0_mrt = true;
         }
      } else if (slot >= FRAG_RESULT_DATA0) {
         slot += dual;
         so->dual_src_blend |= dual == 1 || (slot == FRAG_RESULT_DATA0 + 1 && (so->key.flags & QSC_KEY_DUAL_BLEND));
      }
      break;
   default: qsc_context_error(ctx, "unknown shader type: %d\n", (int)so->stage); return;
   }
   // The view advances the table index but not the slot: base 2 with view 1 uses entry 3, and that
   // entry's view field tells it apart from entry 2.
   const unsigned n = off + view + (unsigned)pyr_intrinsic_get(intr, PYR_INTRINSIC_BASE);
   /* every check comes before the table or the values are written */
   if (n + 1 > QSC_MAX_IO_TABLE) {
      qsc_context_error(ctx, "failed assert: so->outputs_count <= ARRAY_SIZE(so->outputs)\n");
      return;
   }
   for (unsigned i = 0; i < frac + ncomp; i++)
      qsc_compile_assert(ctx, 4 * n + i < ctx->noutputs);
   struct qsc_instr *const *value = qsc_get_src(ctx, &intr->src[0]);
   if (!value)
      return;
   if (so->outputs_count < n + 1)
      so->outputs_count = n + 1;
   struct qsc_variant_io *out = &qsc_variant_output_table(so)[n];
   out->slot = (uint16_t)slot;
   out->view = (uint8_t)view;
   out->regid = QSC_REGID_NONE;
   if (view)
      so->io_flags |= QSC_IO_PER_VIEW_OUTPUTS;
   /* a location has no holes below the written components */
   for (unsigned i = 0; i < frac; i++)
      if (!ctx->outputs[4 * n + i])
         ctx->outputs[4 * n + i] = create_immed_typed_shared(&ctx->build, 0, QSC_TYPE_F32);
   // A later store to the same component replaces the earlier value, including a zero put in as
   // filler. Storing y first leaves 0 in x until x is stored.
   for (unsigned i = 0; i < ncomp; i++)
      ctx->outputs[4 * n + frac + i] = value[i];
}
