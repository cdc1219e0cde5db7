/*
 * The per-instruction dispatch (constants, undefined values, phis and jumps
 * are translated here) and texture instructions: opcode choice, the two
 * source vectors, the sampler and texture fields and the results.
 */
#include <string.h>

#include <algorithm>

#include "compiler/glsl_types.h"
#include "compiler/pyr/pyr_tables.h"
#include "util/half_float.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/qsc/qsc_builders.h"
#include "zelphi/qsc/qsc_builders_gen.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_pyr.h"
#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/qsc/qsc_translate.h"

// Turns front-end instructions into back-end ones: emit_instr picks a handler by type, and the
// texture handler does most of the work. It sorts the texture operands, chooses an opcode, packs
// coordinates and parameters into two source vectors, resolves the texture and sampler, and then
// emits one or two samples whose results are split into the destination. Helpers report failure
// through ctx->error or a missing value, and handlers return early on either. Generation 4 has its
// own steps for gathers and sRGB, which rely on per-texture tables in the context.
#define F32_HALF 0x3f000000u
#define F16_HALF 0x3800u
#define F32_ONE 0x3f800000u
#define F16_ONE 0x3c00u

static struct qsc_instr *build2(struct qsc_instr_builder *b, uint32_t opc, struct qsc_instr *x, struct qsc_instr *y)
{
   struct qsc_instr *const srcs[] = {x, y};
   return qsc_build_one(b, opc, 1, 2, srcs, nullptr, QSC_SHARED_NEVER);
}

/* =========================================================== sam builders */

struct qsc_instr *qsc_SAM(struct qsc_instr_builder *b, uint32_t opc, uint32_t type, unsigned wrmask, unsigned flags,
                          struct qsc_instr *samp_tex, struct qsc_instr *src0, struct qsc_instr *src1)
{
   struct qsc_instr *sam = qsc_build_instr(b, opc, 1, 3);
   sam->flags |= flags;
   qsc_ssa_dst(sam, 0)->wrmask = (uint16_t)wrmask;
   // A bindless pair is full width, an indexed pair is made of half registers. The flags must
   // agree with how samp_tex was collected.
   if (flags & QSC_INSTR_S2EN)
      qsc_ssa_src(sam, samp_tex, (flags & QSC_INSTR_B) ? 0u : (unsigned)QSC_REG_HALF);
   if (src0)
      qsc_ssa_src(sam, src0, src0->dsts[0]->flags & (QSC_REG_HALF | QSC_REG_SHARED));
   else if (opc == OPC_SAM)
      qsc_src_create(sam, QSC_REGID_SHARED_FIRST, QSC_REG_SHARED | QSC_REG_DUMMY);
   if (src1)
      qsc_ssa_src(sam, src1, src1->dsts[0]->flags & (QSC_REG_HALF | QSC_REG_SHARED));
   sam->cat5.type = type;
   return sam;
}

static void set_slots(struct qsc_instr *sam, const struct tex_src_info &info, unsigned generation)
{
   /* with s2en the register pair names both; the record's constant indices
    * are for prefetches only */
   const bool indirect = info.flags & QSC_INSTR_S2EN;
   sam->cat5.tex = indirect ? 0 : info.tex_idx;
   sam->cat5.samp = indirect ? 0 : info.samp_idx;
   /* the bindless a1.x form has one number in the instruction: the sampler
    * on generation 6, the texture later; a1.x carries the other */
   if (!indirect && (info.flags & QSC_INSTR_B) && (info.flags & QSC_INSTR_A1EN)) {
      if (generation == 6)
         sam->cat5.tex = 0;
      else
         sam->cat5.samp = 0;
   }
   if (info.flags & QSC_INSTR_B)
      sam->cat5.desc_base = info.base & 7;
}

// The common path for sampling and queries. All instruction flags come from info.flags, so callers
// merge their dimension, offset and similar flags into the record before the call.
struct qsc_instr *emit_sam(struct qsc_context *ctx, uint32_t opc, struct tex_src_info info, uint32_t type,
                           unsigned wrmask, struct qsc_instr *src0, struct qsc_instr *src1)
{
   // The address value is built first because the sample reads it and has to follow it in the
   // block.
   struct qsc_instr *a1 = (info.flags & QSC_INSTR_A1EN) ? qsc_create_addr1(&ctx->build, info.a1_val) : nullptr;
   struct qsc_instr *sam = qsc_SAM(&ctx->build, opc, type, wrmask, info.flags, info.samp_tex, src0, src1);
   if (a1)
      qsc_instr_set_address(sam, a1);
   set_slots(sam, info, ctx->compiler->generation);
   return sam;
}

static struct qsc_instr *half_immed(struct qsc_context *ctx, uint32_t v)
{
   return create_immed_typed(&ctx->build, v, QSC_TYPE_U16);
}

// Images and storage buffers have no sampler of their own, so one index serves as both texture and
// sampler. Failure shows in ctx->error or in a record without samp_tex, since there is no status
// result.
struct tex_src_info get_image_ssbo_samp_tex_src(struct qsc_context *ctx, pyr_src *src, bool image)
{
   struct tex_src_info info = {};
   if (pyr_intrinsic_instr *res = qsc_bindless_resource(*src)) {
      ctx->so->bindless_mask |= 0x1;
      info.tex_base = info.samp_base = info.base = (uint32_t)pyr_intrinsic_get(res, PYR_INTRINSIC_DESC_SET);
      info.flags = QSC_INSTR_B;
      pyr_src index = res->src[0];
      // A non-constant index becomes the largest 64-bit number, so the single test k < 256 sends
      // it down the register path together with large constants.
      const uint64_t k = pyr_src_is_const(index)
                            ? pyr_const_value_as_uint(*pyr_src_as_const_value(index), index.def->bit_size)
                            : ~0ull;
      if (k < 256) {
         info.tex_idx = info.samp_idx = (uint32_t)k;
         if (k >= 16) {
            info.flags |= QSC_INSTR_A1EN;
            // Index 20 gives 20 * 8 = 160 on generation 6, where a1.x carries the texture. Later
            // generations keep the texture in the instruction, and the sampler part is 0.
            info.a1_val = ctx->compiler->generation == 6 ? (uint32_t)k * 8 : 0;
         }
      } else {
         struct qsc_instr *const *v = qsc_get_src(ctx, &index);
         if (!v)
            return info;
         info.flags |= QSC_INSTR_S2EN;
         struct qsc_instr *const parts[] = {v[0], create_immed(&ctx->build, 0)};
         info.samp_tex = qsc_create_collect(&ctx->build, parts, 2);
      }
      return info;
   }
   if (!pyr_src_is_const(*src)) {
      qsc_context_error(ctx, "failed assert: the %s index is a constant\n", image ? "image" : "storage buffer");
      return info;
   }
   const unsigned idx = (unsigned)pyr_const_value_as_uint(*pyr_src_as_const_value(*src), src->def->bit_size);
   const unsigned h = image ? qsc_image_to_tex(&ctx->so->image_mapping, idx)
                            : qsc_ssbo_to_tex(&ctx->so->image_mapping, idx);
   // Slot h must lie within the sampler count: slot 4 raises a count of 3 to 5, while a higher
   // count stays as it is.
   ctx->so->num_samplers = (uint8_t)std::max<unsigned>(ctx->so->num_samplers, h + 1);
   info.flags = QSC_INSTR_S2EN;
   struct qsc_instr *const parts[] = {half_immed(ctx, h), half_immed(ctx, h)};
   info.samp_tex = qsc_create_collect(&ctx->build, parts, 2);
   return info;
}

// Asks for all four components at level 0 and copies as many as both the image and the result
// have. Results beyond the coordinate count are not written.
void emit_intrinsic_image_size_tex(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr **dst)
{
   struct tex_src_info info = get_image_ssbo_samp_tex_src(ctx, &intr->src[0], true);
   if (ctx->error)
      return;
   unsigned flags = 0;
   const unsigned ncoords = qsc_get_image_coords(intr, &flags);
   info.flags |= flags;
   const uint32_t type = intr->def.bit_size == 16 ? QSC_TYPE_U16 : QSC_TYPE_U32;
   struct qsc_instr *sam = emit_sam(ctx, OPC_GETSIZE, info, type, 0xf, create_immed(&ctx->build, 0), nullptr);
   struct qsc_instr *tmp[4];
   qsc_split_dest(&ctx->build, tmp, sam, 0, 4);
   for (unsigned i = 0; i < ncoords && i < intr->def.num_components; i++)
      dst[i] = tmp[i];
   if (pyr_intrinsic_get(intr, PYR_INTRINSIC_IMAGE_ARRAY) && ncoords >= 1) {
      // The layer count always arrives in the fourth component, while the result wants it last.
      // For three coordinates, tmp[3] replaces the value already copied to dst[2].
      struct qsc_instr *layers = tmp[3];
      if (ctx->compiler->query_levels_add_one)
         dst[ncoords - 1] = build2(&ctx->build, OPC_ADD_U, layers, create_immed(&ctx->build, 1));
      else
         dst[ncoords - 1] = qsc_MOV(&ctx->build, layers, QSC_TYPE_U32);
   }
}

/* ============================================================ texture info */

static uint32_t tex_result_type(const pyr_tex_instr *tex)
{
   const pyr_alu_type t = (pyr_alu_type)tex->dest_type;
   const unsigned bits = pyr_alu_type_get_type_size(t);
   switch (pyr_alu_type_get_base_type(t)) {
   case pyr_type_int: return bits == 16 ? QSC_TYPE_S16 : QSC_TYPE_S32;
   case pyr_type_uint: return bits == 16 ? QSC_TYPE_U16 : QSC_TYPE_U32;
   case pyr_type_float: return bits == 16 ? QSC_TYPE_F16 : bits == 32 ? QSC_TYPE_F32 : QSC_TYPE_U32;
   default: return QSC_TYPE_U32;
   }
}

// Reads one component of the info query. The write mask and the split use the same idx: 2 for the
// level count gives mask 0x4, 3 for the sample count gives 0x8.
void emit_tex_info(struct qsc_context *ctx, pyr_tex_instr *tex, unsigned idx)
{
   struct qsc_instr **dst = qsc_get_def(ctx, &tex->def, 1);
   if (!dst)
      return;
   struct tex_src_info info = get_tex_samp_tex_src(ctx, tex);
   if (ctx->error)
      return;
   struct qsc_instr *sam = emit_sam(ctx, OPC_GETINFO, info, tex_result_type(tex), 1u << idx, nullptr, nullptr);
   qsc_split_dest(&ctx->build, dst, sam, idx, 1);
   if (tex->op == pyr_texop_query_levels && ctx->compiler->query_levels_add_one)
      dst[0] = build2(&ctx->build, OPC_ADD_U, dst[0], create_immed(&ctx->build, 1));
   qsc_put_def(ctx, &tex->def);
}

static unsigned coord_count(const pyr_tex_instr *tex)
{
   return glsl_get_sampler_dim_coordinate_components((glsl_sampler_dim)tex->sampler_dim);
}

/* The sampling flags of the dimension, shadow and array forms. */
static unsigned dim_flags(const pyr_tex_instr *tex, unsigned n)
{
   // Three coordinates mean a volume or a cube, and both need this flag. The array layer is not
   // part of n, so a 2D array does not get it.
   unsigned flags = n == 3 ? (unsigned)QSC_INSTR_3D : 0u;
   // A level-of-detail query neither compares nor selects a layer, and emit_tex leaves those
   // operands out for it as well. Flags and operands must agree.
   if (tex->op != pyr_texop_lod) {
      if (tex->is_shadow)
         flags |= QSC_INSTR_S;
      if (tex->is_array)
         flags |= QSC_INSTR_A;
   }
   return flags;
}

static void emit_txs(struct qsc_context *ctx, pyr_tex_instr *tex)
{
   const unsigned ncomp = tex->def.num_components;
   struct qsc_instr **dst = qsc_get_def(ctx, &tex->def, ncomp);
   if (!dst)
      return;
   struct tex_src_info info = get_tex_samp_tex_src(ctx, tex);
   if (ctx->error)
      return;
   const unsigned n = coord_count(tex);
   const int lod_idx = pyr_tex_instr_src_index(tex, pyr_tex_src_lod);
   // The level operand is required even for buffers, although the buffer query below does not read
   // it.
   if (lod_idx < 0) {
      qsc_context_error(ctx, "failed assert: lod_idx >= 0\n");
      return;
   }
   info.flags |= dim_flags(tex, n);
   struct qsc_instr *sam;
   if (tex->sampler_dim == GLSL_SAMPLER_DIM_BUF) {
      sam = emit_sam(ctx, OPC_GETBUF, info, tex_result_type(tex), 0xf, nullptr, nullptr);
   } else {
      struct qsc_instr *const *lod = qsc_get_src(ctx, &tex->src[lod_idx].src);
      if (!lod)
         return;
      sam = emit_sam(ctx, OPC_GETSIZE, info, tex_result_type(tex), 0xf, lod[0], nullptr);
   }
   struct qsc_instr *tmp[4];
   qsc_split_dest(&ctx->build, tmp, sam, 0, 4);
   for (unsigned i = 0; i < ncomp && i < 4; i++)
      dst[i] = tmp[i];
   if (tex->is_array) {
      struct qsc_instr *layers = tmp[3];
      if (ctx->compiler->query_levels_add_one)
         layers = build2(&ctx->build, OPC_ADD_U, layers, create_immed(&ctx->build, 1));
      // A cube has three coordinates but only two sizes, so its layer count belongs at index 2.
      // For other shapes it follows the sizes: index 1 for a 1D array and 2 for a 2D array.
      const unsigned at = tex->sampler_dim == GLSL_SAMPLER_DIM_CUBE ? 2 : n;
      if (at < ncomp)
         dst[at] = layers;
   }
   qsc_put_def(ctx, &tex->def);
}

/* ========================================================= texture sampling */

struct tex_sources {
   pyr_src *coord, *proj, *compare, *offset, *bias, *lod, *min_lod, *ms_index, *ddx, *ddy, *ref_coord, *block_size,
      *box_size;
   bool lod_zero;
};

// Starts from an empty record, so a null pointer means the operand is absent. An unknown operand
// type stops the translation instead of being dropped.
static bool collect_sources(struct qsc_context *ctx, pyr_tex_instr *tex, tex_sources *s)
{
   *s = {};
   for (unsigned i = 0; i < tex->num_srcs; i++) {
      pyr_src *src = &tex->src[i].src;
      switch (tex->src[i].src_type) {
      case pyr_tex_src_coord: s->coord = src; break;
      case pyr_tex_src_projector: s->proj = src; break;
      case pyr_tex_src_comparator: s->compare = src; break;
      case pyr_tex_src_offset: s->offset = src; break;
      case pyr_tex_src_bias: s->bias = src; break;
      case pyr_tex_src_lod:
         s->lod = src;
         // The test looks at the raw bits, so it holds for integer 0 and for +0.0 but not for
         // -0.0.
         s->lod_zero = pyr_src_is_const(*src) &&
                       pyr_const_value_as_uint(*pyr_src_as_const_value(*src), src->def->bit_size) == 0;
         break;
      case pyr_tex_src_min_lod: s->min_lod = src; break;
      case pyr_tex_src_ms_index: s->ms_index = src; break;
      case pyr_tex_src_ddx: s->ddx = src; break;
      case pyr_tex_src_ddy: s->ddy = src; break;
      case pyr_tex_src_ref_coord: s->ref_coord = src; break;
      case pyr_tex_src_block_size: s->block_size = src; break;
      case pyr_tex_src_box_size: s->box_size = src; break;
      // These are accepted without being stored, because the texture and sampler lookup finds them
      // again by type.
      case pyr_tex_src_texture_offset:
      case pyr_tex_src_sampler_offset:
      case pyr_tex_src_texture_handle:
      case pyr_tex_src_sampler_handle:
      case pyr_tex_src_texture_2_handle:
      case pyr_tex_src_ref_sampler_handle: break;
      default: qsc_context_error(ctx, "Unhandled PYR tex src type: %d\n", (int)tex->src[i].src_type); return false;
      }
   }
   return true;
}

/* A growing list of scalar values for one source vector. */
struct vec_builder {
   struct qsc_instr *v[16];
   unsigned n = 0;
   // Values past the sixteenth are dropped without a report, so a new operand combination has to
   // be checked against this size.
   void push(struct qsc_instr *i)
   {
      if (n < 16)
         v[n++] = i;
   }
};

// Appends count components starting at first. A false result means that the operand has no value,
// and the caller must abandon the instruction.
static bool push_src(struct qsc_context *ctx, vec_builder &vb, pyr_src *src, unsigned first, unsigned count)
{
   struct qsc_instr *const *v = qsc_get_src(ctx, src);
   if (!v)
      return false;
   for (unsigned i = 0; i < count; i++)
      vb.push(v[first + i]);
   return true;
}

// Sets prefetch only when the request fits the budget. The result 0 goes together with ctx->error,
// which the caller tests.
static uint32_t tex_opcode(struct qsc_context *ctx, pyr_tex_instr *tex, const tex_sources &s, bool *prefetch)
{
   *prefetch = false;
   switch (tex->op) {
   // A plain sample that carries an explicit level has to use the opcode that reads one.
   case pyr_texop_tex: return s.lod ? OPC_SAML : OPC_SAM;
   case pyr_texop_txb: return OPC_SAMB;
   case pyr_texop_txl: return OPC_SAML;
   case pyr_texop_txd: return OPC_SAMGQ;
   // A constant level 0 permits the opcode without a level operand. emit_tex uses the same
   // lod_zero test to leave the level out of the second vector.
   case pyr_texop_txf: return s.lod_zero ? OPC_ISAM : OPC_ISAML;
   case pyr_texop_txf_ms:
   case pyr_texop_txf_ms_fb: return OPC_ISAMM;
   case pyr_texop_lod: return OPC_GETLOD;
   // Relies on the four gather opcodes being consecutive in channel order, so component 2 selects
   // the third one.
   case pyr_texop_tg4: return OPC_GATHER4R + tex->component;
   case pyr_texop_tex_prefetch:
      if (ctx->so->prefetch_count < ctx->max_texture_prefetch) {
         *prefetch = true;
         return OPC_META_TEX_PREFETCH;
      }
      // Once prefetch_count reaches the limit, the request becomes an ordinary sample in place.
      return s.lod ? OPC_SAML : OPC_SAM;
   case pyr_texop_sample_weighted_qcom: return OPC_IMG_BINDLESS_HOF;
   case pyr_texop_box_filter_qcom: return OPC_IMG_BINDLESS_PCMN;
   case pyr_texop_block_match_sad_qcom:
   // Both block-matching forms share this opcode; emit_tex sets matchmode afterwards to tell them
   // apart.
   case pyr_texop_block_match_ssd_qcom: return OPC_IMG_BINDLESS;
   default: qsc_context_error(ctx, "Unhandled PYR tex type: %d\n", (int)tex->op); return 0;
   }
}

// A prefetch has no place for extra operands or for register offsets, so each one is an error. The
// test comes before the budget is looked at, and therefore also applies to a request that ends up
// as an ordinary sample.
static bool check_prefetch(struct qsc_context *ctx, pyr_tex_instr *tex, const tex_sources &s)
{
   const bool has_bias = s.bias, has_lod = s.lod, compare = s.compare, has_proj = s.proj, has_off = s.offset;
   const bool ddx = s.ddx, ddy = s.ddy;
   qsc_compile_assert(ctx, !has_bias, false);
   qsc_compile_assert(ctx, !has_lod, false);
   qsc_compile_assert(ctx, !compare, false);
   qsc_compile_assert(ctx, !has_proj, false);
   qsc_compile_assert(ctx, !has_off, false);
   qsc_compile_assert(ctx, !ddx, false);
   qsc_compile_assert(ctx, !ddy, false);
   qsc_compile_assert(ctx, pyr_tex_instr_src_index(tex, pyr_tex_src_texture_offset) < 0, false);
   qsc_compile_assert(ctx, pyr_tex_instr_src_index(tex, pyr_tex_src_sampler_offset) < 0, false);
   return true;
}

/* The framebuffer-fetch texture: a slot after the shader's own, or a bindless
 * descriptor of the framebuffer-fetch set. */
static struct tex_src_info fb_fetch_src(struct qsc_context *ctx, pyr_tex_instr *tex)
{
   struct tex_src_info info = {};
   const struct qsc_compiler_create_info &ci = ctx->compiler->create_info;
   struct qsc_instr_builder *b = &ctx->build;
   if (ci.fb_fetch_set < 0) {
      // The current sampler count is the first free slot. With 3 samplers the fetch takes slot 3,
      // and the increment at the end makes the count 4.
      const unsigned slot = ctx->so->num_samplers;
      struct qsc_instr *const parts[] = {half_immed(ctx, slot), half_immed(ctx, slot)};
      info.samp_tex = qsc_create_collect(b, parts, 2);
      info.flags = QSC_INSTR_S2EN;
      info.tex_idx = info.samp_idx = slot;
   } else {
      ctx->so->bindless_mask |= 0x1;
      const int h = pyr_tex_instr_src_index(tex, pyr_tex_src_texture_handle);
      struct qsc_instr *slot;
      if (h < 0) {
         // The handle is relative to the configured binding. It is absent for the first
         // attachment, folded into one immediate when constant, and added at run time otherwise.
         slot = create_immed(b, (uint32_t)ci.fb_fetch_binding);
      } else if (pyr_src_is_const(tex->src[h].src)) {
         pyr_src &hs = tex->src[h].src;
         slot = create_immed(b, (uint32_t)ci.fb_fetch_binding +
                                   (uint32_t)pyr_const_value_as_uint(*pyr_src_as_const_value(hs), hs.def->bit_size));
      } else {
         struct qsc_instr *const *v = qsc_get_src(ctx, &tex->src[h].src);
         if (!v)
            return info;
         slot = build2(b, OPC_ADD_U, v[0], create_immed(b, (uint32_t)ci.fb_fetch_binding));
      }
      struct qsc_instr *const parts[] = {slot, create_immed(b, 0)};
      info.samp_tex = qsc_create_collect(b, parts, 2);
      info.flags = QSC_INSTR_B | QSC_INSTR_S2EN | (tex->texture_non_uniform ? (unsigned)QSC_INSTR_NONUNIF : 0u);
      info.tex_base = info.samp_base = info.base = (uint32_t)ci.fb_fetch_set;
   }
   ctx->so->num_samplers++;
   return info;
}

static bool is_int_type(uint32_t t)
{
   return t == QSC_TYPE_U16 || t == QSC_TYPE_U32 || t == QSC_TYPE_S16 || t == QSC_TYPE_S32;
}

/* The gather of a generation-4 texture whose swizzle is not the identity:
 * a constant channel fills the result; otherwise the channel it reads. */
static bool gen4_gather_swizzle(struct qsc_context *ctx, pyr_tex_instr *tex, uint32_t *opc, uint32_t type,
                                struct qsc_instr **dst, bool *listed)
{
   *listed = false;
   const uint16_t swz = ctx->sampler_swizzles[tex->texture_index & 15];
   // Each table entry packs four 3-bit channel selectors below a 4-bit kind. 0x688 selects 0, 1,
   // 2, 3 in that order, so the opcode chosen from the component is already right.
   if ((swz & 0xfff) == 0x688)
      return false;
   const unsigned ch = (swz >> (3 * tex->component)) & 7;
   // Selectors 4 and 5 stand for constant zero and one. The texture need not be read then, and the
   // true result tells the caller that dst is complete.
   if (ch == 4 || ch == 5) {
      const bool one = ch == 5;
      const bool is_float = type == QSC_TYPE_F32 || type == QSC_TYPE_F16;
      // One has to match the result type: 1.0 in the right float width, or the integer 1.
      const uint32_t v = !one ? 0 : is_float ? (type == QSC_TYPE_F16 ? F16_ONE : F32_ONE) : 1;
      const bool half = type == QSC_TYPE_F16 || type == QSC_TYPE_U16 || type == QSC_TYPE_S16;
      for (unsigned i = 0; i < tex->def.num_components; i++)
         dst[i] = create_immed_typed(&ctx->build, v, half ? QSC_TYPE_U16 : QSC_TYPE_U32);
      return true;
   }
   *opc = OPC_GATHER4R + (ch & 3);
   *listed = true;
   return false;
}

/* Integer gathers of generation 4 read normalized values: scale them back. */
static void gen4_gather_int(struct qsc_context *ctx, pyr_tex_instr *tex, uint32_t type, uint32_t opc,
                            struct qsc_instr **dst)
{
   const uint16_t swz = ctx->sampler_swizzles[tex->texture_index & 15];
   const unsigned kind = swz >> 12;
   // Kinds 0 and 3 need no scaling. emit_tex makes the same test to decide whether the sample is
   // typed as F32, and the two must be changed together.
   if (!is_int_type(type) || kind == 0 || kind == 3)
      return;
   // Width of the channel in bits. Kind 4 has a 2-bit alpha and three 10-bit channels, so this
   // needs the opcode after the swizzle was applied and not the component originally asked for.
   const unsigned w = kind == 1 ? 8 : kind == 2 ? 16 : kind == 4 ? (opc == OPC_GATHER4A ? 2 : 10) : 0;
   struct qsc_instr_builder *b = &ctx->build;
   const float scale = (float)((1ull << w) - 1);
   uint32_t scale_bits;
   memcpy(&scale_bits, &scale, 4);
   for (unsigned i = 0; i < 4; i++) {
      // Computes value * (2^w - 1) + 0.5, so that dropping the fraction gives the nearest integer.
      // For 8 bits, a stored 200 reads as about 0.7843 and comes back as 200.5, then 200.
      struct qsc_instr *const m[] = {dst[i], create_immed_typed(b, scale_bits, QSC_TYPE_F32),
                                     create_immed_typed(b, F32_HALF, QSC_TYPE_F32)};
      struct qsc_instr *v = qsc_build_one(b, OPC_MAD_F32, 1, 3, m, nullptr, QSC_SHARED_NEVER);
      v = qsc_COV(b, v, QSC_TYPE_F32, QSC_TYPE_U32);
      if (type == QSC_TYPE_S32) {
         // Moves the sign bit of the narrow channel to bit 31 and back with an arithmetic shift.
         // With 8 bits, 0xfb becomes 0xfb000000 and then 0xfffffffb, which is -5.
         v = build2(b, OPC_SHL_B, v, create_immed(b, 32 - w));
         v = build2(b, OPC_ASHR_B, v, create_immed(b, 32 - w));
      }
      dst[i] = v;
   }
}

// Handles queries first, then builds both source vectors before resolving the texture. The operand
// order within each vector is fixed by the opcode and its flags, so a push cannot be moved without
// changing what the hardware reads. Results become visible only at the final qsc_put_def; early
// returns follow an error or a missing operand.
void emit_tex(struct qsc_context *ctx, pyr_tex_instr *tex)
{
   switch (tex->op) {
   case pyr_texop_texture_samples: emit_tex_info(ctx, tex, 3); return;
   case pyr_texop_query_levels: emit_tex_info(ctx, tex, 2); return;
   case pyr_texop_txs: emit_txs(ctx, tex); return;
   default: break;
   }
   tex_sources s;
   if (!collect_sources(ctx, tex, &s))
      return;
   if (tex->op == pyr_texop_tex_prefetch && !check_prefetch(ctx, tex, s))
      return;
   bool prefetch;
   uint32_t opc = tex_opcode(ctx, tex, s, &prefetch);
   if (ctx->error)
      return;

   const unsigned ncomp = tex->def.num_components;
   struct qsc_instr **dst = qsc_get_def(ctx, &tex->def, ncomp);
   if (!dst)
      return;
   struct qsc_instr_builder *b = &ctx->build;
   const unsigned gen = ctx->compiler->generation;
   const unsigned n = coord_count(tex);
   // The level query delivers fixed-point integers whatever type the shader wants; the end of this
   // function converts them.
   uint32_t type = tex->op == pyr_texop_lod ? QSC_TYPE_S32 : tex_result_type(tex);

   unsigned flags = dim_flags(tex, n);
   if (s.proj)
      flags |= QSC_INSTR_P;
   if (s.offset)
      flags |= QSC_INSTR_O;
   if (s.min_lod)
      flags |= QSC_INSTR_CLP;

   /* source 0: the coordinates and what goes with them */
   vec_builder v0, v1;
   struct qsc_instr *const *coord = s.coord ? qsc_get_src(ctx, s.coord) : nullptr;
   if (s.coord && !coord)
      return;
   // Padding has to be as wide as the real coordinates, since all of them end up in one vector.
   const bool half_coord = s.coord && s.coord->def->bit_size == 16;
   const uint32_t pad_type = half_coord ? QSC_TYPE_U16 : QSC_TYPE_U32;
   auto zero = [&]() { return create_immed_typed(b, 0, pad_type); };
   const bool int_fetch = opc == OPC_ISAM || opc == OPC_ISAML || opc == OPC_ISAMM;
   /* isamm takes no level: a multisample image has only its first (the
    * isaml that stands in for it before generation 4 keeps it) */
   const bool no_lod = (tex->op == pyr_texop_txf && s.lod_zero) || (opc == OPC_ISAMM && !ctx->compiler->isamm_sample_fixup);
   // The level is fetched only if it will be used, so a null lod later means both that there is
   // none and that it is to be left out.
   struct qsc_instr *const *lod = s.lod && !no_lod ? qsc_get_src(ctx, s.lod) : nullptr;
   const unsigned have = s.coord ? s.coord->def->num_components : 0;
   if (tex->op == pyr_texop_tex_prefetch && !s.coord) {
      qsc_context_error(ctx, "failed assert: a prefetch has a coordinate\n");
      return;
   }
   // An array needs one component more than the dimension. A 2D array has n = 2 and so requires
   // three, the last being the layer read from coord[n].
   if (have < n + (tex->is_array && tex->op != pyr_texop_lod ? 1u : 0u) && s.coord) {
      qsc_context_error(ctx, "failed assert: the coordinate has %u components\n", have);
      return;
   }
   for (unsigned i = 0; coord && i < n; i++) {
      struct qsc_instr *c = coord[i];
      if (ctx->compiler->isaml_coord_fixup && opc == OPC_ISAML && lod)
         c = build2(b, OPC_SHL_B, c, lod[0]);
      v0.push(c);
   }
   if (n == 1)
      v0.push(int_fetch ? zero() : create_immed_typed(b, half_coord ? F16_HALF : F32_HALF, pad_type));
   // Order after the coordinates: comparator, layer, projector. A 2D shadow array thus gives x, y,
   // reference, layer.
   if (tex->is_shadow && tex->op != pyr_texop_lod && s.compare && !push_src(ctx, v0, s.compare, 0, 1))
      return;
   if (tex->is_array && tex->op != pyr_texop_lod && coord)
      v0.push(coord[n]);
   if (s.proj && !push_src(ctx, v0, s.proj, 0, 1))
      return;
   if (tex->op == pyr_texop_txd) {
      // Gradients start at the fifth position, so shorter coordinates are filled up first. Each 1D
      // gradient is widened to two values as well: x, 0.5, 0, 0, dx, 0, dy, 0.
      while (v0.n < 4)
         v0.push(zero());
      for (pyr_src *d : {s.ddx, s.ddy}) {
         if (d && !push_src(ctx, v0, d, 0, n))
            return;
         if (n == 1)
            v0.push(zero());
      }
   }
   if (opc == OPC_ISAMM && s.ms_index) {
      struct qsc_instr *const *ms = qsc_get_src(ctx, s.ms_index);
      if (!ms)
         return;
      if (ctx->compiler->isamm_sample_fixup && v0.n) {
         // The context packs two bits for each texture with the log2 of its sample count, so
         // texture 3 is found by shifting right by 6.
         const uint32_t samples = ctx->samples >> (2 * (tex->texture_index & 15));
         struct qsc_instr *x = build2(b, OPC_SHL_B, v0.v[0], create_immed(b, samples & 3));
         // The samples of a pixel lie side by side in x. With four samples the shift is 2, and
         // sample 3 of pixel 7 is read at 7 * 4 + 3 = 31. The opcode then changes to the plain
         // fetch with a level.
         v0.v[0] = build2(b, OPC_ADD_U, x, ms[0]);
         opc = OPC_ISAML;
      } else {
         v0.push(ms[0]);
      }
   }

   /* source 1: the parameters */
   if (s.offset) {
      // Offsets of a cube apply within a face, so they have one component fewer than the
      // direction. A single offset is padded to two, like the coordinate.
      const unsigned no = tex->sampler_dim == GLSL_SAMPLER_DIM_CUBE ? n - 1 : n;
      if (!push_src(ctx, v1, s.offset, 0, no))
         return;
      if (no == 1)
         v1.push(zero());
   }
   // The rest of this vector keeps the order bias, level, minimum level, box size, and for block
   // matching the reference coordinate followed by the block size.
   if (s.bias && !push_src(ctx, v1, s.bias, 0, 1))
      return;
   if (lod)
      v1.push(lod[0]);
   if (s.min_lod && !push_src(ctx, v1, s.min_lod, 0, 1))
      return;
   if (s.box_size && !push_src(ctx, v1, s.box_size, 0, 2))
      return;
   if (opc == OPC_IMG_BINDLESS) {
      if (s.ref_coord && !push_src(ctx, v1, s.ref_coord, 0, s.ref_coord->def->num_components))
         return;
      if (s.block_size && !push_src(ctx, v1, s.block_size, 0, s.block_size->def->num_components))
         return;
   }
   struct qsc_instr *src0 = qsc_create_collect(b, v0.v, v0.n);
   struct qsc_instr *src1 = qsc_create_collect(b, v1.v, v1.n);

   /* the sampler and texture */
   struct tex_src_info info;
   // The framebuffer texture is not named by the instruction in the usual way, so it bypasses the
   // normal lookup. It exists only in fragment shaders.
   if (tex->op == pyr_texop_txf_ms_fb) {
      if (ctx->so->stage != ZUNA_SHADER_FRAGMENT) {
         qsc_context_error(ctx, "failed assert: ctx->so->type == ZUNA_SHADER_FRAGMENT\n");
         return;
      }
      info = fb_fetch_src(ctx, tex);
   } else {
      info = get_tex_samp_tex_src(ctx, tex);
   }
   if (ctx->error)
      return;
   flags |= info.flags;

   bool gather_listed = false;
   // A gather of a constant channel ends here, with no sample emitted. Otherwise opc may have
   // changed, which is why this comes before the sample is built.
   if (gen == 4 && tex->op == pyr_texop_tg4 && gen4_gather_swizzle(ctx, tex, &opc, type, dst, &gather_listed)) {
      qsc_put_def(ctx, &tex->def);
      return;
   }
   const bool gen4_int_gather = gen == 4 && tex->op == pyr_texop_tg4 && is_int_type(type) &&
                                ((ctx->sampler_swizzles[tex->texture_index & 15] >> 12) != 0 &&
                                 (ctx->sampler_swizzles[tex->texture_index & 15] >> 12) != 3);
   // The scaling for integer gathers needs the normalized float value, so the sample must not be
   // typed as integer.
   const uint32_t sam_type = gen4_int_gather ? QSC_TYPE_F32 : type;

   // The last component of a sparse result is the residency code, which comes from a second
   // instruction. Five components give four texels and the mask (1 << 4) - 1 = 0xf.
   const unsigned nres = tex->is_sparse ? ncomp - 1 : ncomp;
   const unsigned wrmask = (1u << nres) - 1;
   struct qsc_instr *sam;
   if (prefetch) {
      struct qsc_instr *ij = get_barycentric(ctx, 0);
      // The prefetch belongs in the input block ahead of its terminator, not at the current
      // position.
      struct qsc_instr_builder ib = qsc_builder_at(qsc_before_terminator(ctx->in_block));
      sam = qsc_build_instr(&ib, OPC_META_TEX_PREFETCH, 1, 1);
      qsc_ssa_dst(sam, 0)->wrmask = (uint16_t)wrmask;
      if (ij)
         qsc_ssa_src(sam, ij, 0);
      unsigned sysval;
      // Instead of a coordinate value the prefetch records which input the coordinate comes from.
      // The earlier check for a missing coordinate protects this dereference.
      sam->prefetch.input_offset = (uint32_t)qsc_pyr_coord_offset(s.coord->def, &sysval);
      sam->prefetch.tex = info.tex_idx;
      sam->prefetch.samp = info.samp_idx;
      sam->prefetch.tex_base = info.tex_base;
      sam->prefetch.samp_base = info.samp_base;
      // A prefetch names texture and sampler through its own constant fields, so the flags for
      // register and a1.x operands are removed.
      sam->flags |= (info.flags & QSC_INSTR_B) | (flags & ~(unsigned)(QSC_INSTR_S2EN | QSC_INSTR_A1EN));
      ctx->so->prefetch_count++;
   } else {
      struct tex_src_info with = info;
      with.flags = flags;
      sam = emit_sam(ctx, opc, with, sam_type, wrmask, src0, src1);
      if (opc == OPC_IMG_BINDLESS && tex->op == pyr_texop_block_match_ssd_qcom)
         sam->cat5.matchmode = 1;
   }
   // Keeps the rewritten gathers reachable from the shader as a whole, separately from their
   // block.
   if (gather_listed)
      qsc_array_append(ctx->ir, ctx->ir->tg4_samples, sam);

   const bool srgb = gen == 4 && ((ctx->astc_srgb >> (tex->texture_index & 15)) & 1) && tex->op != pyr_texop_tg4 &&
                     tex->op != pyr_texop_lod && !prefetch;
   // All generation 4 gathers take this path; the integer step returns at once for those that need
   // no scaling.
   if (gen4_int_gather || (gen == 4 && tex->op == pyr_texop_tg4)) {
      qsc_split_dest(b, dst, sam, 0, 4);
      gen4_gather_int(ctx, tex, type, opc, dst);
   } else if (srgb && nres == 4) {
      // sRGB encoding applies to colour and not to alpha. The first sample is cut down to three
      // components, and a second one with mask 0x8 reads alpha and is listed in srgb_samples.
      // Results with fewer than four components keep a single sample.
      sam->dsts[0]->wrmask = 0x7;
      qsc_split_dest(b, dst, sam, 0, 3);
      struct tex_src_info with = info;
      with.flags = flags;
      struct qsc_instr *alpha = emit_sam(ctx, opc, with, sam_type, 0x8, src0, src1);
      // The split starts at component 3 because the mask 0x8 leaves the value in the fourth
      // position.
      qsc_split_dest(b, dst + 3, alpha, 3, 1);
      qsc_array_append(ctx->ir, ctx->ir->srgb_samples, alpha);
   } else {
      qsc_split_dest(b, dst, sam, 0, nres);
   }
   if (tex->is_sparse && !prefetch) {
      struct tex_src_info with = info;
      // Repeats the same access with the residency flag. It has to use the same sources and
      // opcode, or the code would describe a different access from the texels above.
      with.flags = flags | QSC_INSTR_RCK;
      dst[nres] = emit_sam(ctx, opc, with, QSC_TYPE_U32, 0x1, src0, src1);
   }
   if (tex->op == pyr_texop_lod) {
      const bool half = tex->def.bit_size == 16;
      // The factor is 1/256 in either width, as the query returns levels with eight fraction bits.
      // A raw 640 becomes 640 / 256 = 2.5.
      struct qsc_instr *scale = create_immed_typed(b, half ? 0x1c00u : 0x3b800000u, half ? QSC_TYPE_F16 : QSC_TYPE_F32);
      for (unsigned i = 0; i < 2 && i < ncomp; i++) {
         struct qsc_instr *f = qsc_COV(b, dst[i], QSC_TYPE_S32, half ? QSC_TYPE_F16 : QSC_TYPE_F32);
         dst[i] = build2(b, OPC_MUL_F, f, scale);
      }
   }
   qsc_put_def(ctx, &tex->def);
}

/* ================================================================ dispatch */

static uint32_t emit_tex_bool_type(const struct qsc_context *ctx)
{
   return qsc_type_size(ctx->compiler->boolean_type) <= 16 ? QSC_TYPE_U16 : QSC_TYPE_U32;
}

static void emit_load_const(struct qsc_context *ctx, pyr_load_const_instr *lc)
{
   const unsigned n = lc->def.num_components, bits = lc->def.bit_size;
   struct qsc_instr **dst = qsc_get_dst_ssa(ctx, &lc->def, n);
   struct qsc_instr_builder *b = &ctx->build;
   for (unsigned i = 0; i < n; i++) {
      const uint64_t v = pyr_const_value_as_uint(lc->value[i], bits);
      if (bits == 64) {
         // A 64-bit constant is a pair with the low word first: 0x100000002 becomes the words 2
         // and 1.
         struct qsc_instr *const parts[] = {create_immed(b, (uint32_t)v), create_immed(b, (uint32_t)(v >> 32))};
         dst[i] = qsc_create_collect(b, parts, 2);
      } else {
         const uint32_t type = bits == 1 ? emit_tex_bool_type(ctx) : bits <= 8 ? QSC_TYPE_U8 : type_uint_size(bits);
         dst[i] = create_immed_typed(b, (uint32_t)v, type);
      }
   }
}

// An undefined value becomes zero, typed like a constant of the same size, so that later users
// find an ordinary instruction for each component.
static void emit_undef(struct qsc_context *ctx, pyr_undef_instr *undef)
{
   const unsigned n = undef->def.num_components, bits = undef->def.bit_size;
   struct qsc_instr **dst = qsc_get_dst_ssa(ctx, &undef->def, n);
   const uint32_t type = bits == 1 ? emit_tex_bool_type(ctx) : bits <= 8 ? QSC_TYPE_U8 : type_uint_size(bits);
   for (unsigned i = 0; i < n; i++)
      dst[i] = create_immed_typed(&ctx->build, 0, type);
}

static void emit_phi(struct qsc_context *ctx, pyr_phi_instr *phi)
{
   const unsigned n = phi->def.num_components;
   unsigned nsrc = 0;
   pyr_phi_src *only = nullptr;
   pyr_foreach_phi_src (src, phi) {
      nsrc++;
      only = src;
   }
   // A phi with one source can pass its values straight through, but only if both sides are
   // equally divergent. Otherwise a uniform value would be handed on as a divergent one, or the
   // reverse, and a real phi stays in between.
   if (nsrc == 1 && only->src.def->divergent == phi->def.divergent) {
      struct qsc_instr *const *v = qsc_get_src_maybe_shared(ctx, &only->src);
      if (!v)
         return;
      struct qsc_instr **dst = qsc_get_dst_ssa(ctx, &phi->def, n);
      for (unsigned i = 0; i < n; i++)
         dst[i] = v[i];
      return;
   }
   const struct zp_dev_info *info = ctx->compiler->device_info;
   const bool half = phi->def.bit_size == 1 ? emit_tex_bool_type(ctx) == QSC_TYPE_U16 : phi->def.bit_size <= 16;
   // These flags are more than a register choice: read_phi_src takes them from the destination and
   // applies them to the sources.
   const unsigned flags = (half ? (unsigned)QSC_REG_HALF : 0u) |
                          (info && info->has_scalar_alu && !phi->def.divergent ? (unsigned)QSC_REG_SHARED : 0u);
   struct qsc_instr **dst = qsc_get_dst_ssa(ctx, &phi->def, n);
   for (unsigned i = 0; i < n; i++) {
      // Room for one source per predecessor is reserved, but none is added here, because the value
      // of a loop's back edge may not be translated yet.
      struct qsc_instr *p = qsc_build_instr(&ctx->build, OPC_META_PHI, 1, nsrc);
      qsc_ssa_dst(p, flags);
      // The link back and the component number are what read_phi_src needs later to pick the right
      // element of the incoming vector.
      p->phi.pyr_phi = phi;
      p->phi.comp = i;
      dst[i] = p;
   }
}

// Errors are recorded in the context and not returned, so the caller has to look at ctx->error
// afterwards.
void emit_instr(struct qsc_context *ctx, pyr_instr *instr)
{
   switch (instr->type) {
   case pyr_instr_type_alu: emit_alu(ctx, pyr_instr_as_alu(instr)); break;
   // A deref produces no instruction here; it matters only to the instructions that use it.
   case pyr_instr_type_deref: break;
   case pyr_instr_type_tex: emit_tex(ctx, pyr_instr_as_tex(instr)); break;
   case pyr_instr_type_intrinsic: emit_intrinsic(ctx, pyr_instr_as_intrinsic(instr)); break;
   case pyr_instr_type_load_const: emit_load_const(ctx, pyr_instr_as_load_const(instr)); break;
   case pyr_instr_type_undef: emit_undef(ctx, pyr_instr_as_undef(instr)); break;
   case pyr_instr_type_phi: emit_phi(ctx, pyr_instr_as_phi(instr)); break;
   case pyr_instr_type_jump: {
      const pyr_jump_type t = pyr_instr_as_jump(instr)->type;
      // Return, break and continue emit nothing at this point. Any other kind of jump is reported
      // as an error.
      if (t != pyr_jump_return && t != pyr_jump_break && t != pyr_jump_continue)
         qsc_context_error(ctx, "Unhandled PYR jump type: %d\n", (int)t);
      break;
   }
   default: qsc_context_error(ctx, "Unhandled PYR instruction type: %d\n", (int)instr->type); break;
   }
}
