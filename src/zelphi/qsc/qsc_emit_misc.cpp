/*
 * Barriers, the active-lane broadcast, reduction identities, the ray
 * intersection query, explicit conversions and texture/sampler sources.
 */
#include "compiler/pyr/pyr_tables.h"
#include "util/ralloc.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/qsc/qsc_builders.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_emit.h"
#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/qsc/qsc_translate.h"

// Translates several unrelated intrinsics and operand forms into back-end instructions through the
// builder held in the context. Most emitters read the constant indices of the intrinsic, fetch its
// operands, and give up without writing results when an operand has no value. The largest part
// turns a texture and sampler reference, bindless or by index, into a tex_src_info record; its
// flags say whether the indices travel in the instruction, in a1.x or in a register operand. The
// phi reader moves the context's block and builder to a predecessor for a moment, and has to put
// both back.
#define MEM_IMAGE 0x10u
#define MEM_SSBO 0x200u
#define MEM_SHARED 0x1000000u
#define MEM_GLOBAL 0x2000000u
#define SEM_ACQUIRE 1u
#define SEM_RELEASE 2u

// Instructions passed here are wanted for their effect and not for a result, so the keeps list of
// their block holds a reference that no operand would give.
static void emit_misc_keep(struct qsc_instr *i) { qsc_array_append(i->block, i->block->keeps, i); }

// Memory ordering and execution ordering are decided apart, so one intrinsic can yield a fence, a
// bar, both or neither. When both are due the order is fence, then the optional cache
// invalidation, then bar.
void emit_intrinsic_barrier(struct qsc_context *ctx, pyr_intrinsic_instr *intr)
{
   const unsigned gen = ctx->compiler->generation;
   const unsigned modes = (unsigned)pyr_intrinsic_get(intr, PYR_INTRINSIC_MEMORY_MODES);
   const unsigned sem = (unsigned)pyr_intrinsic_get(intr, PYR_INTRINSIC_MEMORY_SEMANTICS);
   const unsigned mscope = (unsigned)pyr_intrinsic_get(intr, PYR_INTRINSIC_MEMORY_SCOPE);
   const unsigned escope = (unsigned)pyr_intrinsic_get(intr, PYR_INTRINSIC_EXECUTION_SCOPE);
   // Both halves must hold: a memory kind from this list and acquire or release semantics. A
   // barrier with semantics but no listed memory kind emits no fence.
   if ((modes & (MEM_IMAGE | MEM_SSBO | MEM_SHARED | MEM_GLOBAL)) && (sem & (SEM_ACQUIRE | SEM_RELEASE))) {
      struct qsc_instr *fence = qsc_build_instr(&ctx->build, OPC_FENCE, 0, 0);
      unsigned s = QSC_SCOPE_R | QSC_SCOPE_W;
      if (modes & (MEM_GLOBAL | MEM_SSBO | MEM_IMAGE))
         s |= QSC_SCOPE_G;
      // Shared memory asks for local scope only before generation 6. A barrier on shared memory
      // alone therefore gets R|W|L on generation 5 and plain R|W on generation 6.
      if (modes & (gen >= 6 ? (MEM_SSBO | MEM_IMAGE) : (MEM_SSBO | MEM_IMAGE | MEM_SHARED)))
         s |= QSC_SCOPE_L;
      // The first mask holds write kinds only, the second the read and write kinds of the same
      // memory. Global and SSBO accesses share the buffer kinds, so a fence for one also covers
      // the other.
      uint32_t cls = 0, conflict = 0;
      if (modes & MEM_SHARED) {
         cls |= QSC_BARRIER_SHARED_W;
         conflict |= QSC_BARRIER_SHARED_R | QSC_BARRIER_SHARED_W;
      }
      if (modes & (MEM_GLOBAL | MEM_SSBO)) {
         cls |= QSC_BARRIER_BUFFER_W;
         conflict |= QSC_BARRIER_BUFFER_R | QSC_BARRIER_BUFFER_W;
      }
      if (modes & MEM_IMAGE) {
         cls |= QSC_BARRIER_IMAGE_W;
         conflict |= QSC_BARRIER_IMAGE_R | QSC_BARRIER_IMAGE_W;
      }
      fence->access_kinds = cls;
      fence->ordered_kinds = conflict;
      emit_misc_keep(fence);
      /* from generation 7 a device-scope acquire invalidates the caches instead */
      if (gen >= 7 && (modes & (MEM_SSBO | MEM_IMAGE)) && mscope >= SCOPE_QUEUE_FAMILY && (sem & SEM_ACQUIRE)) {
         // The invalidation takes over the write and local scopes of the fence. An SSBO acquire at
         // device scope on generation 7 starts as R|W|G|L and leaves the fence with R|G; both
         // instructions carry the same access masks.
         s &= ~(QSC_SCOPE_W | QSC_SCOPE_L);
         struct qsc_instr *ccinv = qsc_build_instr(&ctx->build, OPC_CCINV, 0, 0);
         ccinv->access_kinds = cls;
         ccinv->ordered_kinds = conflict;
         emit_misc_keep(ccinv);
      }
      // The scopes are stored last because the invalidation above may have reduced them.
      fence->cat7.scopes = s;
   }
   // A narrower execution scope needs no bar, and the tessellation control stage gets none at any
   // scope. Dropping the stage test would also set has_barrier for those shaders.
   if (escope >= SCOPE_WORKGROUP && ctx->so->stage != ZUNA_SHADER_TESS_CTRL) {
      struct qsc_instr *bar = qsc_build_instr(&ctx->build, OPC_BAR, 1, 0);
      qsc_dst_create(bar, QSC_REGID_A0, QSC_REG_HALF);
      bar->cat7.scopes = QSC_SCOPE_G | (gen <= 5 ? QSC_SCOPE_L : 0u);
      bar->flags |= QSC_INSTR_SY | QSC_INSTR_SS;
      // The bar counts as every kind of access but names nothing it must itself be ordered
      // against, unlike the fence, which fills both masks.
      bar->access_kinds = QSC_BARRIER_EVERYTHING;
      bar->ordered_kinds = 0;
      emit_misc_keep(bar);
      ctx->so->has_barrier = true;
   }
}

// The intrinsic lists the default first and the value second, while the instruction takes them the
// other way round. Returns nullptr when either operand has no value.
struct qsc_instr *emit_intrinsic_brcst_active(struct qsc_context *ctx, pyr_intrinsic_instr *intr)
{
   struct qsc_instr *const *dflt = qsc_get_src(ctx, &intr->src[0]);
   struct qsc_instr *const *value = qsc_get_src(ctx, &intr->src[1]);
   if (!dflt || !value)
      return nullptr;
   struct qsc_instr *const s[] = {value[0], dflt[0]};
   struct qsc_instr *b = qsc_build_one(&ctx->build, OPC_BRCST_ACTIVE, 1, 2, s, nullptr, QSC_SHARED_NEVER);
   b->cat5.cluster = (uint32_t)pyr_intrinsic_get(intr, PYR_INTRINSIC_CLUSTER_SIZE) & 0xf;
   b->cat5.type = QSC_TYPE_U32;
   // The result and the default operand must share a register, so that the default is already in
   // place where the instruction writes nothing. The tie is recorded on both ends and must stay
   // symmetric.
   b->dsts[0]->tied = b->srcs[1];
   b->srcs[1]->tied = b->dsts[0];
   return b;
}

// Gives the value x for which op(x, y) is y, as raw bits. Sizes other than 32 use 16-bit patterns,
// apart from the 1-bit case of iand. The float minimum starts at plus infinity and the float
// maximum at minus infinity, so any ordinary number replaces them. An operation not listed gets 0.
uint32_t get_reduce_identity(pyr_op op, unsigned bit_size)
{
   const bool w = bit_size == 32, h = !w;
   switch (op) {
   case pyr_op_iadd:
   case pyr_op_ior:
   case pyr_op_ixor:
   case pyr_op_umax:
   case pyr_op_fadd: return 0;
   case pyr_op_imul: return 1;
   case pyr_op_fmul: return w ? 0x3f800000 : 0x3c00;
   case pyr_op_fmin: return w ? 0x7f800000 : 0x7c00;
   case pyr_op_fmax: return w ? 0xff800000 : 0xfc00;
   case pyr_op_imin: return w ? 0x7fffffff : 0x7fff;
   // The narrow value is -32768 sign-extended to 32 bits, so it is still the smallest 16-bit
   // integer when read as a full word.
   case pyr_op_imax: return w ? 0x80000000 : 0xffff8000;
   case pyr_op_umin: return w ? 0xffffffff : 0xffff;
   case pyr_op_iand: return w ? 0xffffffff : bit_size == 16 ? 0xffff : 1;
   default: (void)h; return 0;
   }
}

// Writes five values to dst, which must have room for them. On an error or a missing operand dst
// is left untouched.
void emit_ray_intersection(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr **dst)
{
   /* the four-source form (BVH address, node, ray data, flags) */
   if (pyr_intrinsic_infos[intr->intrinsic].num_srcs < 4) {
      qsc_context_error(ctx, "%s: expected four sources\n", pyr_intrinsic_infos[intr->intrinsic].name);
      return;
   }
   ctx->so->io_flags |= QSC_IO_RAY_INTERSECTION;
   struct qsc_instr *const *bvh = qsc_get_src(ctx, &intr->src[0]);
   struct qsc_instr *const *node = qsc_get_src(ctx, &intr->src[1]);
   struct qsc_instr *const *ray = qsc_get_src(ctx, &intr->src[2]);
   struct qsc_instr *const *flags = qsc_get_src(ctx, &intr->src[3]);
   if (!bvh || !node || !ray || !flags)
      return;
   struct qsc_instr_builder *b = &ctx->build;
   // Only the fourth of the five starting values is defined, as zero. The nullptr entries become
   // sources with an invalid register, which keeps the positions right without spending an
   // instruction on them.
   struct qsc_instr *init_parts[5] = {nullptr, nullptr, nullptr, create_immed_typed_shared(b, 0, QSC_TYPE_U32),
                                      nullptr};
   struct qsc_instr *init = qsc_build_instr(b, OPC_META_COLLECT, 1, 5);
   qsc_ssa_dst(init, 0)->wrmask = 0x1f;
   for (unsigned i = 0; i < 5; i++) {
      if (init_parts[i])
         qsc_ssa_src(init, init_parts[i], 0);
      else
         qsc_src_create(init, QSC_REGID_INVALID, QSC_REG_SSA);
   }
   // The BVH address is gathered from two values and the ray from eight; node and flags are single
   // values. The fifth operand is the starting vector that the result is tied to.
   struct qsc_instr *const s[] = {qsc_create_collect(b, bvh, 2), node[0], qsc_create_collect(b, ray, 8), flags[0],
                                  init};
   struct qsc_instr *r = qsc_build_one(b, OPC_RAY_INTERSECTION, 1, 5, s, nullptr, QSC_SHARED_NEVER);
   r->dsts[0]->wrmask = 0x1f;
   // The instruction updates its five-component vector in place, so the last source and the
   // destination need the same registers. Both have the mask 0x1f, and a change to one width must
   // be made to the other.
   r->dsts[0]->tied = r->srcs[4];
   r->srcs[4]->tied = r->dsts[0];
   qsc_split_dest(b, dst, r, 0, 5);
}

// Accepts only 16-bit and 32-bit types with an explicit size. For anything else out stays unset,
// so callers must test the result before using it.
static bool convert_type(unsigned t, uint32_t *out)
{
   switch (t) {
   case pyr_type_int16: *out = QSC_TYPE_S16; return true;
   case pyr_type_uint16: *out = QSC_TYPE_U16; return true;
   case pyr_type_int32: *out = QSC_TYPE_S32; return true;
   case pyr_type_uint32: *out = QSC_TYPE_U32; return true;
   case pyr_type_float16: *out = QSC_TYPE_F16; return true;
   case pyr_type_float32: *out = QSC_TYPE_F32; return true;
   default: return false;
   }
}

void emit_intrinsic_convert_alu_types(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr **dst)
{
   uint32_t from, to;
   if (!convert_type((unsigned)pyr_intrinsic_get(intr, PYR_INTRINSIC_SRC_TYPE), &from) ||
       !convert_type((unsigned)pyr_intrinsic_get(intr, PYR_INTRINSIC_DEST_TYPE), &to)) {
      qsc_context_error(ctx, "Unhandled convert_alu_types type\n");
      return;
   }
   // A uniform result may live in a shared register only if the device has a scalar ALU. The same
   // flag is passed on when the source is fetched, so that the operand comes in the matching
   // register file.
   const bool shared = !intr->def.divergent && ctx->compiler->device_info && ctx->compiler->device_info->has_scalar_alu;
   struct qsc_instr *const *src = qsc_get_src_shared(ctx, &intr->src[0], shared);
   if (!src)
      return;
   const unsigned round = (unsigned)pyr_intrinsic_get(intr, PYR_INTRINSIC_ROUNDING_MODE);
   const bool sat = pyr_intrinsic_get(intr, PYR_INTRINSIC_SATURATE) != 0;
   for (unsigned i = 0; i < intr->num_components; i++) {
      struct qsc_instr *cov = qsc_COV(&ctx->build, src[i], from, to);
      // Rounding modes 1 to 3 are passed through as they are; any other value becomes 0.
      cov->cat1.rounding = round >= 1 && round <= 3 ? round : 0;
      if (sat)
         cov->flags |= QSC_INSTR_SAT;
      dst[i] = cov;
   }
}

/* =========================================================== texture sources */

struct handle {
   unsigned set;
   uint32_t index;
   bool dynamic;
   struct qsc_instr *value;
};

// An absent source, or one that is no bindless resource, gives the all-zero handle with dynamic
// false, so callers can treat it as constant index 0 in set 0.
static struct handle read_handle(struct qsc_context *ctx, pyr_src *src)
{
   struct handle h = {0, 0, false, nullptr};
   if (!src)
      return h;
   pyr_intrinsic_instr *res = qsc_bindless_resource(*src);
   if (!res)
      return h;
   h.set = (unsigned)pyr_intrinsic_get(res, PYR_INTRINSIC_DESC_SET);
   // The value is fetched even for a constant index, because a dynamic partner forces both halves
   // of the pair into registers.
   struct qsc_instr *const *v = qsc_get_src(ctx, &res->src[0]);
   h.value = v ? v[0] : nullptr;
   if (pyr_src_is_const(res->src[0]))
      h.index = (uint32_t)pyr_const_value_as_uint(*pyr_src_as_const_value(res->src[0]), res->src[0].def->bit_size);
   else
      h.dynamic = true;
   return h;
}

static struct qsc_instr *value_or_zero(struct qsc_context *ctx, struct qsc_instr *v)
{
   return v ? v : create_immed_typed_shared(&ctx->build, 0, QSC_TYPE_U32);
}

// Picks the cheapest encoding that holds the indices: instruction fields, then a1.x, then
// registers. Missing handles count as index 0 in set 0, and bindless_mask records whether textures
// or samplers are used this way.
struct tex_src_info get_bindless_samp_src(struct qsc_context *ctx, pyr_src *tex, pyr_src *samp, pyr_src *tex2,
                                          pyr_src *ref_samp)
{
   struct tex_src_info info = {};
   const struct handle t = read_handle(ctx, tex), s = read_handle(ctx, samp);
   if (tex)
      ctx->so->bindless_mask |= 0x1;
   if (samp)
      ctx->so->bindless_mask |= 0x2;
   info.tex_base = info.base = t.set;
   info.samp_base = s.set;
   info.flags = QSC_INSTR_B;
   if (!tex2 && !ref_samp) {
      // Indices above 255 go to registers even when constant. The sets are compared only if both
      // handles exist, as a missing one reports set 0 and would look like a mismatch.
      if (t.dynamic || s.dynamic || t.index > 255 || s.index > 255) {
         struct qsc_instr *const parts[] = {value_or_zero(ctx, t.value), value_or_zero(ctx, s.value)};
         info.samp_tex = qsc_create_collect(&ctx->build, parts, 2);
         info.flags |= QSC_INSTR_S2EN;
         if (tex && samp && t.set != s.set) {
            info.flags |= QSC_INSTR_A1EN;
            info.a1_val = s.set;
         }
      } else if (t.index > 15 || s.index > 15 || (tex && samp && t.set != s.set)) {
         info.flags |= QSC_INSTR_A1EN;
         // The low three bits hold the sampler set and the bits above them one index. With texture
         // 20 in set 1 and sampler 3 in set 2, generation 6 gives 2 | 20 << 3 = 162, later ones 2
         // | 3 << 3 = 26.
         info.a1_val = s.set | ((ctx->compiler->generation == 6 ? t.index : s.index) << 3);
      }
      info.tex_idx = t.index;
      info.samp_idx = s.index;
      return info;
   }
   /* image-processing pairs: a second texture, or a reference sampler */
   const struct handle t2 = read_handle(ctx, tex2);
   // Layout of a1.x here: sampler set from bit 0, sampler index from bit 3, second texture from
   // bit 7, its set from bit 13. Set 1, sampler 2, second texture 5 in set 1 give 1 + 16 + 640 +
   // 8192 = 8849. The limits of 15 and 63 below keep the fields from overlapping.
   uint32_t a1 = s.set | (t2.set << 13);
   if (t.index < 16 && s.index <= 15 && t2.index <= 63 && !t.dynamic && !s.dynamic && !t2.dynamic) {
      info.tex_idx = t.index;
      a1 |= (t2.index << 7) | (s.index << 3);
   } else {
      // In the register form the three positions are fixed as texture, sampler, second texture, so
      // a missing one still needs a placeholder. The a1.x value then holds the two sets alone.
      struct qsc_instr *collect = qsc_build_instr(&ctx->build, OPC_META_COLLECT, 1, 3);
      qsc_ssa_dst(collect, 0)->wrmask = 0x7;
      for (struct qsc_instr *v : {t.value, s.value, t2.value}) {
         if (v)
            qsc_ssa_src(collect, v, 0);
         else
            qsc_src_create(collect, QSC_REGID_INVALID, QSC_REG_SSA);
      }
      info.samp_tex = collect;
      info.flags |= QSC_INSTR_S2EN;
   }
   if (a1)
      info.flags |= QSC_INSTR_A1EN;
   info.a1_val = a1;
   return info;
}

static pyr_src *tex_src(pyr_tex_instr *tex, pyr_tex_src_type type)
{
   const int i = pyr_tex_instr_src_index(tex, type);
   return i >= 0 ? &tex->src[i].src : nullptr;
}

/* A texture or sampler offset as a half register. */
static struct qsc_instr *index_register(struct qsc_context *ctx, pyr_src *offset, uint32_t constant)
{
   if (offset) {
      struct qsc_instr *const *v = qsc_get_src_maybe_shared(ctx, offset);
      if (!v)
         return nullptr;
      // The index is narrowed to 16 bits, and a shared input gives a shared result so that the
      // conversion stays in one register file.
      struct qsc_instr *cov = qsc_COV(&ctx->build, v[0], QSC_TYPE_U32, QSC_TYPE_U16);
      cov->dsts[0]->flags |= QSC_REG_HALF | (v[0]->dsts[0]->flags & QSC_REG_SHARED);
      return cov;
   }
   struct qsc_instr *k = create_immed_typed_shared(&ctx->build, constant, QSC_TYPE_U16);
   k->dsts[0]->flags |= QSC_REG_HALF;
   return k;
}

// Handles take precedence over plain indices. Without them the texture and sampler always go into
// a pair of half registers; the constant indices are recorded beside it for a prefetch.
struct tex_src_info get_tex_samp_tex_src(struct qsc_context *ctx, pyr_tex_instr *tex)
{
   pyr_src *th = tex_src(tex, pyr_tex_src_texture_handle), *sh = tex_src(tex, pyr_tex_src_sampler_handle);
   if (th || sh) {
      struct tex_src_info info = get_bindless_samp_src(ctx, th, sh, tex_src(tex, pyr_tex_src_texture_2_handle),
                                                       tex_src(tex, pyr_tex_src_ref_sampler_handle));
      if (tex->texture_non_uniform || tex->sampler_non_uniform)
         info.flags |= QSC_INSTR_NONUNIF;
      return info;
   }
   struct tex_src_info info = {};
   /* a texture still named by a deref has no index yet: translating it with
    * the index field would silently read another binding */
   for (pyr_tex_src_type t : {pyr_tex_src_texture_deref, pyr_tex_src_sampler_deref})
      if (tex_src(tex, t)) {
         qsc_context_error(ctx, "Unhandled PYR tex src type: %d\n", (int)t);
         return info;
      }
   info.flags = QSC_INSTR_S2EN;
   pyr_src *toff = tex_src(tex, pyr_tex_src_texture_offset), *soff = tex_src(tex, pyr_tex_src_sampler_offset);
   struct qsc_instr *t = index_register(ctx, toff, tex->texture_index);
   if (!toff) {
      // Only a constant index can raise the known maximum; with an offset source the final index
      // is not known here.
      if (ctx->max_texture_index < tex->texture_index)
         ctx->max_texture_index = tex->texture_index;
      info.tex_idx = tex->texture_index;
   }
   struct qsc_instr *s = index_register(ctx, soff, tex->sampler_index);
   if (!soff)
      info.samp_idx = tex->texture_index; /* the prefetch names the sampler by the texture's index */
   if (t && s) {
      struct qsc_instr *const parts[] = {t, s};
      info.samp_tex = qsc_create_collect(&ctx->build, parts, 2);
   }
   return info;
}

/* ================================================================ phi sources */

struct qsc_instr *read_phi_src(struct qsc_context *ctx, struct qsc_block *block, struct qsc_instr *phi,
                               pyr_phi_instr *pyr_phi)
{
   const unsigned flags = phi->dsts[0]->flags & (QSC_REG_HALF | QSC_REG_SHARED);
   if (block->pyr_block) {
      pyr_phi_src *found = nullptr;
      pyr_foreach_phi_src (src, pyr_phi)
         if (src->pred == block->pyr_block)
            found = src;
      if (!found || pyr_def_instr(found->src.def)->type == pyr_instr_type_undef)
         return nullptr;
      struct qsc_block *saved_block = ctx->block;
      const struct qsc_instr_builder saved_build = ctx->build;
      // Fetching the value may emit instructions, and these must sit in the predecessor ahead of
      // its terminator. Emitting them at the current position would compute the value after the
      // edge was taken.
      ctx->block = block;
      ctx->build = qsc_builder_at(qsc_before_terminator(block));
      struct qsc_instr *const *v = qsc_get_src_shared(ctx, &found->src, (flags & QSC_REG_SHARED) != 0);
      ctx->block = saved_block;
      ctx->build = saved_build;
      return v ? v[phi->phi.comp] : nullptr;
   }
   /* a block only the back end made: its own phi over its predecessors */
   struct qsc_instr *nphi = qsc_instr_create_at(qsc_before_terminator(block), OPC_META_PHI, 1, block->preds_count);
   qsc_ssa_dst(nphi, flags);
   nphi->phi = phi->phi;
   for (unsigned i = 0; i < block->preds_count; i++) {
      if (struct qsc_instr *v = read_phi_src(ctx, block->preds[i], phi, pyr_phi))
         qsc_ssa_src(nphi, v, flags);
      else
         qsc_src_create(nphi, QSC_REGID_INVALID, QSC_REG_SSA | flags);
   }
   return nphi;
}
