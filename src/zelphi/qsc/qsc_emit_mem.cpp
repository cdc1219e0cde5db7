/*
 * Memory access: uniform-buffer loads and constant-file copies, storage
 * buffers, global, shared and scratch memory, images and their binding
 * slots, and the per-generation operations tables.
 */
#include <string.h>

#include <algorithm>

#include "compiler/glsl_types.h"
#include "compiler/pyr/pyr_tables.h"
#include "util/format/u_format.h"
#include "util/ralloc.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/qsc/qsc_builders.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_const.h"
#include "zelphi/qsc/qsc_emit.h"
#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/qsc/qsc_encode.h"
#include "zelphi/qsc/qsc_translate.h"

/* Bits of the variant's bindless_mask. */
#define BINDLESS_TEX 0x1
#define BINDLESS_SAMP 0x2
#define BINDLESS_IBO 0x4
#define BINDLESS_UBO 0x8

// Signed values are passed in cast to uint32_t and keep their two's complement bits. The type
// defaults to U32; the 8-bit storage path asks for U8 so that its mask and padding match the value
// they are combined with.
static struct qsc_instr *imm(struct qsc_context *ctx, uint32_t v, uint32_t type = QSC_TYPE_U32)
{
   return create_immed_typed_shared(&ctx->build, v, type);
}

// Gives back null when the source has no translated value. A caller may put that null straight
// into a source array, because mem() turns it into a compile error, but it has to test the result
// before dereferencing it.
static struct qsc_instr *emit_mem_src0(struct qsc_context *ctx, pyr_src *src, unsigned c = 0)
{
   struct qsc_instr *const *v = qsc_get_src(ctx, src);
   return v ? v[c] : nullptr;
}

// Gathers the first n components of a source into one value that an instruction can take as a
// single operand. A request for more components than the source has fails the compile and yields
// null, which callers let mem() catch or test themselves.
static struct qsc_instr *collect_src(struct qsc_context *ctx, pyr_src *src, unsigned n)
{
   /* reading past the source's components would take stray values */
   if (src->def->num_components < n) {
      qsc_context_error(ctx, "%u components read of a source of %u\n", n, (unsigned)src->def->num_components);
      return nullptr;
   }
   struct qsc_instr *const *v = qsc_get_src(ctx, src);
   if (!v)
      return nullptr;
   // A single component is passed on as it is, since a collect of one part would add an
   // instruction without changing the value.
   return n == 1 ? v[0] : qsc_create_collect(&ctx->build, v, n);
}

/* A memory instruction of nsrc sources (a null one fails the compile, named
 * unless what left it null said why). */
static struct qsc_instr *mem(struct qsc_context *ctx, uint32_t opc, bool dst, unsigned nsrc,
                             struct qsc_instr *const *srcs)
{
   // Every source is checked before anything is built, so a failed access leaves no partly filled
   // instruction in the block. This is what lets callers nest source lookups inside the array they
   // pass and test one result at the end.
   for (unsigned i = 0; i < nsrc; i++)
      if (!srcs[i]) {
         const char *name = qsc_isa_opcode_name(opc);
         qsc_context_error(ctx, "%s: source %u has no value\n", name ? name : "memory access", i);
         return nullptr;
      }
   // The instruction gets one destination or none. It is built with QSC_SHARED_NEVER, so a caller
   // that wants a shared destination sets the flags itself afterwards, as
   // emit_intrinsic_load_ubo_ldc does.
   return qsc_build_one(&ctx->build, opc, dst ? 1 : 0, nsrc, srcs, nullptr, QSC_SHARED_NEVER);
}

// The first mask says what the instruction itself touches, the second which kinds of access it
// must stay in order with. Loads here pass a read kind and the matching write kind, so two loads
// may swap places but a load may not cross a store; stores and atomics are ordered against both
// reads and writes.
static void barriers(struct qsc_instr *i, uint32_t access, uint32_t ordered)
{
   i->access_kinds = access;
   i->ordered_kinds = ordered;
}

// Adds the instruction to its block's keeps list. A store has no destination, and the result of an
// atomic may go unread, so no use of a value would show that the instruction is needed; the list
// records that it is.
static void emit_mem_keep(struct qsc_context *ctx, struct qsc_instr *i)
{
   struct qsc_block *b = i->block;
   qsc_array_append(b, b->keeps, i);
   (void)ctx;
}

// Marks the first n components of the destination as written: n = 3 gives (1 << 3) - 1 = 7. The
// instruction must already have a destination, and the mask holds 16 bits.
static void wrmask(struct qsc_instr *i, unsigned n) { i->dsts[0]->wrmask = (uint16_t)((1u << n) - 1); }

static void split_results(struct qsc_context *ctx, struct qsc_instr **dst, struct qsc_instr *i, unsigned n)
{
   qsc_split_dest(&ctx->build, dst, i, 0, n);
}

/* The bindless flag and set of a descriptor source, and the non-uniform bit
 * of the access. */
static void descriptor_flags(struct qsc_context *ctx, pyr_intrinsic_instr *intr, pyr_src src, struct qsc_instr *i,
                             unsigned mark)
{
   if (qsc_handle_bindless_cat6(i, src))
      ctx->so->bindless_mask |= (uint8_t)mark;
   qsc_handle_nonuniform(i, intr);
}

/* An index the intrinsic may lack (0 then). */
static uint64_t index_or_0(const pyr_intrinsic_instr *intr, pyr_intrinsic_index_flag kind)
{
   // An index_map entry of 0 means the intrinsic does not carry that index. Asking
   // pyr_intrinsic_get for it regardless would read a slot that belongs to something else, hence
   // the test first.
   return pyr_intrinsic_infos[intr->intrinsic].index_map[kind] ? pyr_intrinsic_get(intr, kind) : 0;
}

// Reads a constant first component as an unsigned number of the source's own bit size. When the
// source is not constant, *v is left untouched, so callers that ignore the result set it to 0
// beforehand. Callers that need a signed value have to extend the sign themselves, as
// ldg_stg_offset does.
static bool emit_mem_const_src(pyr_src src, uint64_t *v)
{
   if (!pyr_src_is_const(src))
      return false;
   *v = pyr_const_value_as_uint(*pyr_src_as_const_value(src), src.def->bit_size);
   return true;
}

/* ================================================================ UBO loads */

/* A same-type move of an immediate: the UBO index is known. */
static bool immediate_move(const struct qsc_instr *i, uint32_t *value)
{
   if (!i || i->num_srcs != 1 || !(i->srcs[0]->flags & QSC_REG_IMMED))
      return false;
   // Only a move that keeps the type is accepted, since a converting move could change the bits of
   // the value.
   const bool mov = i->opc == OPC_MOV && i->cat1.from_type == i->cat1.to_type;
   const bool absneg = (i->opc == OPC_ABSNEG_F || i->opc == OPC_ABSNEG_S) && !(i->flags & QSC_INSTR_SAT);
   const struct qsc_reg *d = i->dsts[0];
   // Destinations that are predicates, relative, arrays or the address register are refused
   // because they are not plain values. The xor of the half flags refuses a move whose two sides
   // differ in register size.
   if (!(mov || absneg) || (d->flags & (QSC_REG_PREDICATE | QSC_REG_RELATIV | QSC_REG_ARRAY)) ||
       d->num == QSC_REGID_A0 || ((d->flags ^ i->srcs[0]->flags) & QSC_REG_HALF))
      return false;
   *value = i->srcs[0]->uim_val;
   return true;
}

// A binning variant with a main variant uses the constant layout of that main variant, so both
// find the buffer pointers and image dimensions at the same places in the constant file.
static const struct qsc_const_state *emit_mem_layout(struct qsc_context *ctx)
{
   return qsc_variant_const_state(ctx->so->is_binning && ctx->so->main_variant ? ctx->so->main_variant : ctx->so);
}

// Reads the buffer's address from the constant file and loads each component from global memory.
// From generation 5 on a pointer takes two constants (low and high half), before that one; ptrsz
// carries this through the index scaling, the carry and the final collect.
void emit_intrinsic_load_ubo(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr **dst)
{
   struct qsc_instr_builder *b = &ctx->build;
   const unsigned ptrsz = ctx->compiler->generation >= 5 ? 2 : 1;
   // Regions are placed in units of four constants, so the start is multiplied by 4 to get a
   // scalar constant number.
   const unsigned ubo = 4 * emit_mem_layout(ctx)->regions.region[QSC_CONST_UBO_PTRS].start;
   struct qsc_instr *index = emit_mem_src0(ctx, &intr->src[0]);
   if (!index)
      return;
   struct qsc_instr *base_lo, *base_hi;
   uint32_t k;
   if (immediate_move(index, &k)) {
      // With two constants per pointer, k << 1 steps over whole pairs: buffer 3 is read from ubo +
      // 6 and ubo + 7. With one constant per pointer the shift is 0 and buffer 3 sits at ubo + 3;
      // base_hi then goes unused, as it is read only when ptrsz is 2.
      base_lo = create_uniform(b, ubo + (k << (ptrsz - 1)));
      base_hi = create_uniform(b, ubo + (k << (ptrsz - 1)) + 1);
   } else {
      // The index is known only at run time, so both halves are read relative to a0, which is
      // scaled by ptrsz. The array offset picks the half: ubo for the low one and ubo + 1 for the
      // high one.
      struct qsc_instr *a0 = qsc_get_addr0(ctx, index, ptrsz);
      struct qsc_instr *halves[2];
      for (unsigned h = 0; h < 2; h++) {
         struct qsc_instr *mov = qsc_build_instr(b, OPC_MOV, 1, 2);
         mov->cat1.from_type = mov->cat1.to_type = QSC_TYPE_U32;
         qsc_ssa_dst(mov, 0);
         struct qsc_reg *r = qsc_src_create(mov, 0, QSC_REG_CONST | QSC_REG_RELATIV);
         r->array.offset = (int16_t)(ubo + h);
         qsc_instr_set_address(mov, a0);
         halves[h] = mov;
      }
      base_lo = halves[0];
      base_hi = halves[1];
   }
   struct qsc_instr *addr = base_lo;
   const unsigned n = intr->num_components;
   int32_t off = 0;
   uint64_t c;
   if (emit_mem_const_src(intr->src[1], &c)) {
      off = (int32_t)c;
      // The immediate offsets of the loads have to stay below 1024, so the part beyond moves into
      // the address. For an offset of 1020 and 4 components the end is 1036: 12 is added to the
      // address, the offset becomes 1008, and the last component is read at 1008 + 12 = 1020.
      if (off + 4 * (int32_t)n > 1024) {
         const int32_t excess = off + 4 * (int32_t)n - 1024;
         struct qsc_instr *const s[] = {addr, imm(ctx, (uint32_t)excess)};
         addr = mem(ctx, OPC_ADD_S, true, 2, s);
         off -= excess;
      }
   } else {
      struct qsc_instr *const s[] = {addr, emit_mem_src0(ctx, &intr->src[1])};
      if (!(addr = mem(ctx, OPC_ADD_S, true, 2, s)))
         return;
   }
   if (ptrsz == 2) {
      struct qsc_instr *const cs[] = {addr, base_lo};
      // Carry of the 32-bit addition above: if the sum wrapped around, it is smaller than the base
      // it started from, and the comparison gives 1 to add to the high half. If nothing was added,
      // the two are equal and the carry is 0.
      struct qsc_instr *carry = mem(ctx, OPC_CMPS_U, true, 2, cs);
      carry->cat2.cond = QSC_COND_LT;
      struct qsc_instr *const hs[] = {base_hi, carry};
      base_hi = mem(ctx, OPC_ADD_S, true, 2, hs);
      struct qsc_instr *const parts[] = {addr, base_hi};
      addr = qsc_create_collect(b, parts, 2);
   }
   // One load of a single dword per component, 4 bytes apart. All of them share the address, and
   // the immediate tells them apart, so no further additions are needed.
   for (unsigned i = 0; i < n; i++) {
      struct qsc_instr *const s[] = {addr, imm(ctx, (uint32_t)(off + 4 * (int32_t)i)), imm(ctx, 1)};
      struct qsc_instr *ld = mem(ctx, OPC_LDG, true, 3, s);
      ld->cat6.type = QSC_TYPE_U32;
      dst[i] = ld;
   }
}

// The device info pointer may be null, in which case the scalar ALU is taken to be absent.
static bool emit_mem_scalar_alu(struct qsc_context *ctx)
{
   return ctx->compiler->device_info && ctx->compiler->device_info->has_scalar_alu;
}

// Loads through the descriptor instead of a pointer, so no address arithmetic is needed and one
// instruction fetches all components.
void emit_intrinsic_load_ubo_ldc(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr **dst)
{
   // A shared register holds one value for all invocations, so it may be used only when the result
   // is not divergent. The same choice is passed to the source lookups, and the flags set further
   // down must agree with it.
   const bool shared = !intr->def.divergent && emit_mem_scalar_alu(ctx);
   const unsigned n = intr->num_components;
   struct qsc_instr *const *idx = qsc_get_src_shared(ctx, &intr->src[0], shared);
   struct qsc_instr *const *off = qsc_get_src_shared(ctx, &intr->src[1], shared);
   if (!idx || !off)
      return;
   struct qsc_instr *const s[] = {idx[0], off[0]};
   struct qsc_instr *ldc = mem(ctx, OPC_LDC, true, 2, s);
   if (!ldc)
      return;
   wrmask(ldc, n);
   ldc->cat6.immed = (int32_t)n;
   ldc->cat6.comp_offset = (uint32_t)pyr_intrinsic_get(intr, PYR_INTRINSIC_COMPONENT) & 7;
   const unsigned bits = intr->def.bit_size;
   ldc->cat6.type = bits == 8 ? QSC_TYPE_U8 : bits == 16 ? QSC_TYPE_U16 : QSC_TYPE_U32;
   descriptor_flags(ctx, intr, intr->src[0], ldc, BINDLESS_UBO);
   if (shared) {
      // The instruction flag and the register flag go together: one selects the uniform form of
      // the load, the other the kind of register that receives its result.
      ldc->flags |= QSC_INSTR_U;
      ldc->dsts[0]->flags |= QSC_REG_SHARED;
   }
   split_results(ctx, dst, ldc, n);
}

// Copies a range of a uniform buffer straight into the constant file. The instruction has no
// destination register; it reaches its target through a1, which is set to the base constant, and
// goes on the keeps list because no value leads to it.
void emit_intrinsic_copy_ubo_to_uniform(struct qsc_context *ctx, pyr_intrinsic_instr *intr)
{
   const unsigned base = (unsigned)pyr_intrinsic_get(intr, PYR_INTRINSIC_BASE);
   const unsigned range = (unsigned)pyr_intrinsic_get(intr, PYR_INTRINSIC_RANGE);
   struct qsc_instr *a1 = qsc_create_addr1(&ctx->build, base);
   const bool shared = emit_mem_scalar_alu(ctx);
   struct qsc_instr *const *idx = qsc_get_src_shared(ctx, &intr->src[0], shared);
   struct qsc_instr *const *off = qsc_get_src_shared(ctx, &intr->src[1], shared);
   if (!idx || !off)
      return;
   struct qsc_instr *const s[] = {idx[0], off[0]};
   struct qsc_instr *ldc = mem(ctx, OPC_LDC_K, false, 2, s);
   ldc->cat6.dst_offset = (int32_t)base;
   ldc->cat6.immed = (int32_t)range;
   // The copy counts as a constant write and is ordered against other constant writes, so copies
   // to overlapping ranges land in program order.
   barriers(ldc, QSC_BARRIER_CONST_W, QSC_BARRIER_CONST_W);
   descriptor_flags(ctx, intr, intr->src[0], ldc, BINDLESS_UBO);
   qsc_instr_set_address(ldc, a1);
   emit_mem_keep(ctx, ldc);
}

// Copies from a global address into the constant file. The first source holds the address as two
// 32-bit halves, and the base index is the offset added on the memory side.
void emit_intrinsic_copy_global_to_uniform(struct qsc_context *ctx, pyr_intrinsic_instr *intr)
{
   const unsigned offset = (unsigned)pyr_intrinsic_get(intr, PYR_INTRINSIC_BASE);
   /* the IR's form names the destination by a constant second source */
   uint64_t k = 0;
   // Intrinsics that have a range base name the destination constant there; for the others it is
   // the constant second source.
   unsigned dst = pyr_intrinsic_infos[intr->intrinsic].index_map[PYR_INTRINSIC_RANGE_BASE]
                     ? (unsigned)pyr_intrinsic_get(intr, PYR_INTRINSIC_RANGE_BASE)
                     : (emit_mem_const_src(intr->src[1], &k), (unsigned)k);
   const unsigned range = (unsigned)pyr_intrinsic_get(intr, PYR_INTRINSIC_RANGE);
   struct qsc_instr *a1 = nullptr;
   // The immediate form reaches constants 0 to 255. A higher destination goes through a1 and
   // leaves 0 in the immediate: for 300, a1 holds 300. QSC_INSTR_A1EN, set below, has to accompany
   // it so that a1 is used at all.
   if (dst >= 256) {
      a1 = qsc_create_addr1(&ctx->build, dst);
      dst = 0;
   }
   struct qsc_instr *const *addr = qsc_get_src_shared(ctx, &intr->src[0], true);
   if (!addr)
      return;
   struct qsc_instr *parts[] = {addr[0], addr[1]};
   struct qsc_instr *const s[] = {imm(ctx, dst), qsc_create_collect(&ctx->build, parts, 2), imm(ctx, offset),
                                  imm(ctx, range)};
   struct qsc_instr *ldg = mem(ctx, OPC_LDG_K, false, 4, s);
   ldg->cat6.type = QSC_TYPE_U32;
   barriers(ldg, QSC_BARRIER_CONST_W, QSC_BARRIER_CONST_W);
   if (a1) {
      qsc_instr_set_address(ldg, a1);
      ldg->flags |= QSC_INSTR_A1EN;
   }
   emit_mem_keep(ctx, ldg);
}

/* ============================================================ binding slots */

void qsc_ibo_mapping_init(struct qsc_ibo_mapping *m, unsigned num_textures)
{
   // The slots are single bytes, so filling with 0xff makes each entry read as 0xff, the value
   // map_tex tests for "not mapped yet".
   memset(m->ssbo_to_tex, 0xff, sizeof(m->ssbo_to_tex));
   memset(m->image_to_tex, 0xff, sizeof(m->image_to_tex));
   memset(m->tex_to_image, 0xff, sizeof(m->tex_to_image));
   m->num_tex = 0;
   // Storage buffers and images read through the texture unit get slots behind the shader's own
   // textures, so this needs the final texture count.
   m->first_tex = (uint8_t)num_textures;
}

// Hands out texture slots on first use and gives the same slot again later. With 5 textures,
// storage buffer 2 asked for first gets t = 0, is recorded as 0x82 and returns 5; image 0 next
// gets t = 1, is recorded as 0x00 and returns 6; asking for buffer 2 again returns 5.
static unsigned map_tex(struct qsc_ibo_mapping *m, uint8_t *slots, unsigned index, uint8_t mark)
{
   if (slots[index] == 0xff) {
      const unsigned t = m->num_tex++;
      slots[index] = (uint8_t)t;
      m->tex_to_image[t] = (uint8_t)(index | mark);
   }
   return m->first_tex + slots[index];
}

// The 0x80 mark tells buffers from images in tex_to_image, so the index proper has to fit into the
// lower seven bits. Both kinds draw from the same counter and cannot collide.
unsigned qsc_ssbo_to_tex(struct qsc_ibo_mapping *m, unsigned ssbo) { return map_tex(m, m->ssbo_to_tex, ssbo, 0x80); }
unsigned qsc_image_to_tex(struct qsc_ibo_mapping *m, unsigned image) { return map_tex(m, m->image_to_tex, image, 0); }

// Besides returning the descriptor value, this records bindless use in the variant.
// emit_readonly_load_uav calls it for that effect and does not use the value.
struct qsc_instr *qsc_ssbo_to_ibo(struct qsc_context *ctx, pyr_src src)
{
   if (qsc_bindless_resource(src))
      ctx->so->bindless_mask |= BINDLESS_IBO;
   return emit_mem_src0(ctx, &src);
}

// Bound images and storage buffers share one index space with the buffers first, so the image
// index is moved up by the number of buffers: image 2 of a shader with 3 buffers is slot 5.
// Bindless handles name their descriptor directly and must not be shifted.
struct qsc_instr *qsc_image_to_ibo(struct qsc_context *ctx, pyr_src src)
{
   const unsigned ssbos = ctx->s->info.num_ssbos;
   uint64_t k;
   if (emit_mem_const_src(src, &k))
      return imm(ctx, (uint32_t)k + ssbos);
   if (qsc_bindless_resource(src)) {
      ctx->so->bindless_mask |= BINDLESS_IBO;
      return emit_mem_src0(ctx, &src);
   }
   struct qsc_instr *v = emit_mem_src0(ctx, &src);
   // Without storage buffers the shift would add 0, so the index is used unchanged.
   if (!v || !ssbos)
      return v;
   struct qsc_instr *const s[] = {v, imm(ctx, ssbos)};
   return mem(ctx, OPC_ADD_U, true, 2, s);
}

// Counts the coordinates an image access takes, the array layer included: 2 for a 2D image, 3 for
// a 2D array. The flags pointer may be null when the caller has no use for the texture flags.
unsigned qsc_get_image_coords(const pyr_intrinsic_instr *intr, unsigned *flags)
{
   const unsigned dim = (unsigned)pyr_intrinsic_get(intr, PYR_INTRINSIC_IMAGE_DIM);
   const bool array = pyr_intrinsic_get(intr, PYR_INTRINSIC_IMAGE_ARRAY) != 0;
   unsigned n = glsl_get_sampler_dim_coordinate_components((glsl_sampler_dim)dim) + (array ? 1 : 0);
   // A cube is addressed as x, y and face. This overrides the count above, so a cube array also
   // takes 3 coordinates instead of 4.
   if (dim == GLSL_SAMPLER_DIM_CUBE)
      n = 3;
   if (flags)
      *flags = (dim == GLSL_SAMPLER_DIM_CUBE || array) ? (unsigned)QSC_INSTR_A
               : dim == GLSL_SAMPLER_DIM_3D            ? (unsigned)QSC_INSTR_3D
                                                       : 0u;
   return n;
}

// Picks the access type from the operation and the bit size. Atomics take their signedness or
// float type from the atomic operation, plain loads and stores from the type index of the
// intrinsic.
uint32_t qsc_get_type_for_image_intrinsic(const pyr_intrinsic_instr *intr)
{
   // A store has no result, so its width comes from the data in source 3.
   const unsigned bits = pyr_intrinsic_infos[intr->intrinsic].has_dest ? intr->def.bit_size : intr->src[3].def->bit_size;
   const pyr_intrinsic_op op = intr->intrinsic;
   if (op == pyr_intrinsic_image_atomic || op == pyr_intrinsic_image_atomic_swap ||
       op == pyr_intrinsic_bindless_image_atomic || op == pyr_intrinsic_bindless_image_atomic_swap) {
      switch ((pyr_atomic_op)pyr_intrinsic_get(intr, PYR_INTRINSIC_ATOMIC_OP)) {
      case pyr_atomic_op_fadd:
      case pyr_atomic_op_fmin:
      case pyr_atomic_op_fmax:
      case pyr_atomic_op_fcmpxchg: return bits == 16 ? QSC_TYPE_F16 : QSC_TYPE_F32;
      case pyr_atomic_op_imin:
      case pyr_atomic_op_imax: return bits == 16 ? QSC_TYPE_S16 : QSC_TYPE_S32;
      default: return bits == 16 ? QSC_TYPE_U16 : bits == 32 ? QSC_TYPE_U32 : QSC_TYPE_U8;
      }
   }
   // Stores describe the type of what they write and loads the type of what they return, in two
   // different indices; asking for the wrong one would read an index the intrinsic lacks.
   const bool store = op == pyr_intrinsic_image_store || op == pyr_intrinsic_bindless_image_store;
   const pyr_alu_type t = (pyr_alu_type)pyr_intrinsic_get(intr, store ? PYR_INTRINSIC_SRC_TYPE : PYR_INTRINSIC_DEST_TYPE);
   switch (pyr_alu_type_get_base_type(t)) {
   case pyr_type_int: return bits == 16 ? QSC_TYPE_S16 : QSC_TYPE_S32;
   case pyr_type_float: return bits == 16 ? QSC_TYPE_F16 : QSC_TYPE_F32;
   default: return bits == 16 ? QSC_TYPE_U16 : bits == 32 ? QSC_TYPE_U32 : QSC_TYPE_U8;
   }
}

unsigned qsc_get_num_components_for_image_format(unsigned format)
{
   // With no format known, four components are assumed, so that a store passes along everything a
   // texel could hold. Values outside the format enum are treated the same way, which keeps them
   // away from the description lookup.
   if (format == PIPE_FORMAT_NONE)
      return 4;
   if (format >= PIPE_FORMAT_COUNT)
      return 4;
   return util_format_description((enum pipe_format)format)->channel_count;
}

/* ================================================================== helpers */

uint32_t qsc_uint_type(unsigned bit_size, bool local)
{
   if (local)
      return bit_size == 8 ? QSC_TYPE_U8 : bit_size == 32 ? QSC_TYPE_U32 : QSC_TYPE_U16;
   return bit_size == 8 ? QSC_TYPE_U8 : bit_size <= 16 ? QSC_TYPE_U16 : QSC_TYPE_U32;
}

// Family 0 is local memory, 1 the .b form, 2 the .s form and 3 the .g form; family is used as a
// row index and must be below 4. Signed and unsigned min share an opcode and differ in the type
// alone, and so do the two max operations.
bool qsc_atomic_opc(unsigned op, unsigned family, uint32_t *opc, uint32_t *type)
{
   /* opcodes of add, min, max, and, or, xor, xchg, cmpxchg per family */
   static const uint32_t opcs[4][8] = {
      {OPC_ATOMIC_ADD, OPC_ATOMIC_MIN, OPC_ATOMIC_MAX, OPC_ATOMIC_AND, OPC_ATOMIC_OR, OPC_ATOMIC_XOR, OPC_ATOMIC_XCHG,
       OPC_ATOMIC_CMPXCHG},
      {OPC_ATOMIC_B_ADD, OPC_ATOMIC_B_MIN, OPC_ATOMIC_B_MAX, OPC_ATOMIC_B_AND, OPC_ATOMIC_B_OR, OPC_ATOMIC_B_XOR,
       OPC_ATOMIC_B_XCHG, OPC_ATOMIC_B_CMPXCHG},
      {OPC_ATOMIC_S_ADD, OPC_ATOMIC_S_MIN, OPC_ATOMIC_S_MAX, OPC_ATOMIC_S_AND, OPC_ATOMIC_S_OR, OPC_ATOMIC_S_XOR,
       OPC_ATOMIC_S_XCHG, OPC_ATOMIC_S_CMPXCHG},
      {OPC_ATOMIC_G_ADD, OPC_ATOMIC_G_MIN, OPC_ATOMIC_G_MAX, OPC_ATOMIC_G_AND, OPC_ATOMIC_G_OR, OPC_ATOMIC_G_XOR,
       OPC_ATOMIC_G_XCHG, OPC_ATOMIC_G_CMPXCHG},
   };
   unsigned k;
   uint32_t t = QSC_TYPE_U32;
   switch ((pyr_atomic_op)op) {
   case pyr_atomic_op_iadd: k = 0; break;
   case pyr_atomic_op_imin: k = 1, t = QSC_TYPE_S32; break;
   case pyr_atomic_op_umin: k = 1; break;
   case pyr_atomic_op_imax: k = 2, t = QSC_TYPE_S32; break;
   case pyr_atomic_op_umax: k = 2; break;
   case pyr_atomic_op_iand: k = 3; break;
   case pyr_atomic_op_ior: k = 4; break;
   case pyr_atomic_op_ixor: k = 5; break;
   case pyr_atomic_op_xchg: k = 6; break;
   case pyr_atomic_op_cmpxchg: k = 7; break;
   // Float atomics end up here as well. The outputs stay unset on this path, so the caller may
   // read them only after a true result.
   default: return false;
   }
   *opc = opcs[family][k];
   *type = t;
   return true;
}

// Common part of all atomics: chooses the opcode, builds the instruction through mem() and fills
// in defaults. Callers add barriers, descriptor flags and the keeps entry, and the image forms
// overwrite the type and component fields afterwards.
static struct qsc_instr *atomic_instr(struct qsc_context *ctx, pyr_intrinsic_instr *intr, unsigned family,
                                      unsigned nsrc, struct qsc_instr *const *s)
{
   uint32_t opc, type;
   if (!qsc_atomic_opc((unsigned)pyr_intrinsic_get(intr, PYR_INTRINSIC_ATOMIC_OP), family, &opc, &type)) {
      qsc_context_error(ctx, "unhandled atomic op in %s\n", pyr_intrinsic_infos[intr->intrinsic].name);
      return nullptr;
   }
   struct qsc_instr *a = mem(ctx, opc, true, nsrc, s);
   if (!a)
      return nullptr;
   a->cat6.type = intr->def.bit_size == 64 && family != 0 ? (uint32_t)QSC_TYPE_U8 /* u64 */ : type;
   a->cat6.immed = 1;
   a->cat6.comp_offset = 1;
   return a;
}

// Number of components up to the highest one written: a mask of 0b0101 has 29 leading zeros and
// gives 3, so the unwritten middle component is passed along too. The mask 0 is handled apart
// because __builtin_clz is undefined for it.
static unsigned highest_written(pyr_intrinsic_instr *intr)
{
   const unsigned m = (unsigned)pyr_intrinsic_get(intr, PYR_INTRINSIC_WRITE_MASK);
   return m ? 32 - (unsigned)__builtin_clz(m) : 0;
}

// The flag tells the instruction that its immediate offset is in use, so it is left off when the
// offset is 0.
static void imm_offset_flag(struct qsc_instr *i, unsigned imm_off)
{
   if (imm_off)
      i->flags |= QSC_INSTR_IMM_OFFSET;
}

// Takes a pointer to a bool member, so one helper can test different device features. Without
// device info every feature counts as absent.
static bool has(struct qsc_context *ctx, bool zp_dev_info::*field)
{
   return ctx->compiler->device_info && ctx->compiler->device_info->*field;
}

/* ========================================================== storage buffers */

static void emit_readonly_load_uav(struct qsc_context *ctx, pyr_intrinsic_instr *intr, pyr_src desc,
                                   struct qsc_instr *coord, unsigned imm_off, bool uav, struct qsc_instr **dst)
{
   // The vector form of the fetch takes a plain one-dimensional index and an immediate offset. A
   // load that comes with a two-component coordinate keeps the older form, even on hardware that
   // has the vector one.
   const bool isam_v = has(ctx, &zp_dev_info::has_isam_v) && !uav;
   struct qsc_instr *ibo = qsc_ssbo_to_ibo(ctx, desc);
   (void)ibo;
   struct qsc_instr *srcs[2] = {coord, nullptr};
   unsigned nsrc = 1;
   if (isam_v && imm_off) {
      srcs[1] = imm(ctx, imm_off);
      nsrc = 2;
   }
   /* A bindless index beyond the instruction's 4-bit fields goes through
    * a1.x: it holds the texture on generation 6, the sampler later (0 here,
    * a buffer takes none); the instruction holds the other. */
   pyr_intrinsic_instr *res = qsc_bindless_resource(desc);
   uint64_t k = 0;
   const bool bindless_k = res && emit_mem_const_src(res->src[0], &k);
   // Indices 0 to 15 fit the instruction's own fields, and 16 to 255 need a1. For index 20,
   // generation 6 puts 20 << 3 = 160 into a1 and 20 into the sampler field; later generations put
   // 0 into a1 and 20 into the texture field.
   const bool wide = bindless_k && k >= 16 && k < 256;
   const bool gen6 = ctx->compiler->generation == 6;
   struct qsc_instr *a1 = wide ? qsc_create_addr1(&ctx->build, gen6 ? (uint32_t)k << 3 : 0) : nullptr;
   struct qsc_instr *sam = mem(ctx, OPC_ISAM, true, nsrc, srcs);
   if (!sam)
      return;
   const unsigned n = intr->num_components, bits = intr->def.bit_size;
   sam->cat5.type = bits == 8 ? QSC_TYPE_U8 : bits == 32 ? QSC_TYPE_U32 : QSC_TYPE_U16;
   wrmask(sam, n);
   if (res) {
      sam->flags |= QSC_INSTR_B;
      sam->cat5.desc_base = (uint32_t)pyr_intrinsic_get(res, PYR_INTRINSIC_DESC_SET) & 7;
      if (a1) {
         sam->flags |= QSC_INSTR_A1EN;
         qsc_instr_set_address(sam, a1);
         sam->cat5.tex = gen6 ? 0 : (uint32_t)k;
         sam->cat5.samp = gen6 ? (uint32_t)k : 0;
      } else if (bindless_k && k < 16) {
         sam->cat5.tex = sam->cat5.samp = (uint32_t)k;
      } else if (bindless_k) {
         qsc_context_error(ctx, "a storage buffer of bindless index %u: beyond the 255 the instruction reaches\n",
                           (unsigned)k);
         return;
      }
      ctx->so->bindless_mask |= BINDLESS_IBO;
   } else {
      uint64_t k = 0;
      emit_mem_const_src(desc, &k);
      // A bound buffer is read through a texture slot, reserved here on first use and recorded in
      // the variant's image mapping. Texture and sampler use the same number.
      sam->cat5.tex = sam->cat5.samp = qsc_ssbo_to_tex(&ctx->so->image_mapping, (unsigned)k);
   }
   if (pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS) & ACCESS_NON_UNIFORM)
      sam->flags |= QSC_INSTR_NONUNIF;
   // The fetch goes through the texture unit but still reads buffer memory, so it has to be
   // ordered against buffer writes.
   barriers(sam, QSC_BARRIER_BUFFER_R, QSC_BARRIER_BUFFER_W);
   if (isam_v) {
      sam->flags |= QSC_INSTR_V | QSC_INSTR_INV_1D;
      imm_offset_flag(sam, imm_off);
   }
   split_results(ctx, dst, sam, n);
}

void emit_intrinsic_load_ssbo(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr **dst)
{
   const bool reorder = pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS) & ACCESS_CAN_REORDER;
   const bool isam_v = has(ctx, &zp_dev_info::has_isam_v);
   // The texture path is taken for loads that may be reordered, from generation 6 on. Without the
   // vector fetch it handles a single component, and 8-bit loads stay away from it where the
   // device has 8-bit storage. All other loads go to the generation's own function.
   if (reorder && (intr->num_components == 1 || isam_v) &&
       !(intr->def.bit_size == 8 && has(ctx, &zp_dev_info::storage_8bit)) && ctx->compiler->generation >= 6) {
      struct qsc_instr *coord;
      unsigned off = 0;
      if (isam_v) {
         qsc_lower_imm_offset(ctx, intr, &intr->src[2], 8, &coord, &off);
      } else {
         // The older fetch wants a two-component coordinate, so the element index becomes x and y
         // is 0.
         struct qsc_instr *const parts[] = {emit_mem_src0(ctx, &intr->src[2]), imm(ctx, 0)};
         coord = parts[0] ? qsc_create_collect(&ctx->build, parts, 2) : nullptr;
      }
      if (coord)
         emit_readonly_load_uav(ctx, intr, intr->src[0], coord, off, false, dst);
      return;
   }
   ctx->funcs->emit_intrinsic_load_ssbo(ctx, intr, dst);
}

// Same choice as in emit_intrinsic_load_ssbo, but the coordinate already comes as two components
// and there is no immediate offset to split off.
void emit_intrinsic_load_uav(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr **dst)
{
   const bool reorder = pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS) & ACCESS_CAN_REORDER;
   if (reorder && intr->num_components == 1 && ctx->compiler->generation >= 6) {
      if (struct qsc_instr *coord = collect_src(ctx, &intr->src[1], 2))
         emit_readonly_load_uav(ctx, intr, intr->src[0], coord, 0, true, dst);
      return;
   }
   if (!ctx->funcs->emit_intrinsic_load_uav) {
      qsc_context_error(ctx, "%s has no form on generation %u\n", pyr_intrinsic_infos[intr->intrinsic].name,
                        (unsigned)ctx->compiler->generation);
      return;
   }
   ctx->funcs->emit_intrinsic_load_uav(ctx, intr, dst);
}

// Asks the descriptor for its size. Generation 6 and later return it whole in the first component,
// while earlier ones split it over two.
void emit_intrinsic_ssbo_size(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr **dst)
{
   struct qsc_instr *const s[] = {qsc_ssbo_to_ibo(ctx, intr->src[0])};
   struct qsc_instr *r = mem(ctx, OPC_RESINFO, true, 1, s);
   if (!r)
      return;
   const bool a6 = ctx->compiler->generation >= 6;
   r->cat6.immed = 1;
   r->cat6.type = QSC_TYPE_U32;
   r->cat6.comp_offset = a6 ? 1 : 2;
   wrmask(r, 3);
   descriptor_flags(ctx, intr, intr->src[0], r, BINDLESS_IBO);
   struct qsc_instr *c[3];
   split_results(ctx, c, r, 3);
   if (a6) {
      dst[0] = c[0];
      return;
   }
   // The second component holds the bits from 16 up: with c[0] = 0x10 and c[1] = 2 the size is (2
   // << 16) + 0x10 = 0x20010.
   struct qsc_instr *const sh[] = {c[1], imm(ctx, 16)};
   struct qsc_instr *const add[] = {c[0], mem(ctx, OPC_SHL_B, true, 2, sh)};
   dst[0] = mem(ctx, OPC_ADD_U, true, 2, add);
}

/* ---------------------------------------------------- generation 6 and later */

static void a6_load_uav(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr **dst, bool uav)
{
   struct qsc_instr *ibo = qsc_ssbo_to_ibo(ctx, intr->src[0]);
   struct qsc_instr *off;
   unsigned imm_off = 0, d;
   if (uav) {
      off = collect_src(ctx, &intr->src[1], 2);
      d = 2;
   } else if (has(ctx, &zp_dev_info::has_ssbo_imm_offsets)) {
      // The constant part of the offset is split off into the immediate where the hardware takes
      // one; otherwise the whole offset stays in the register and imm_off remains 0.
      qsc_lower_imm_offset(ctx, intr, &intr->src[2], 7, &off, &imm_off);
      d = intr->src[2].def->num_components;
   } else {
      off = emit_mem_src0(ctx, &intr->src[2]);
      d = intr->src[2].def->num_components;
   }
   struct qsc_instr *const s[] = {ibo, off, imm(ctx, imm_off)};
   struct qsc_instr *ld = mem(ctx, OPC_LDIB, true, 3, s);
   if (!ld)
      return;
   const unsigned n = intr->num_components, bits = intr->def.bit_size;
   wrmask(ld, n);
   ld->cat6.immed = (int32_t)n;
   ld->cat6.comp_offset = d & 7;
   // An 8-bit access uses the 16-bit type together with the typed flag, so the two lines belong
   // together; a6_store_ssbo does the same.
   ld->cat6.type = bits == 32 ? QSC_TYPE_U32 : QSC_TYPE_U16;
   ld->cat6.typed = bits == 8;
   barriers(ld, QSC_BARRIER_BUFFER_R, QSC_BARRIER_BUFFER_W);
   imm_offset_flag(ld, imm_off);
   descriptor_flags(ctx, intr, intr->src[0], ld, BINDLESS_IBO);
   split_results(ctx, dst, ld, n);
}

static void a6_load_ssbo(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr **dst)
{
   a6_load_uav(ctx, intr, dst, false);
}

static void a6_load_uav_slot(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr **dst)
{
   a6_load_uav(ctx, intr, dst, true);
}

// Stores components 0 up to the highest one in the write mask. The sources are, in order,
// descriptor, offset, immediate offset and value.
static void a6_store_ssbo(struct qsc_context *ctx, pyr_intrinsic_instr *intr)
{
   const unsigned n = highest_written(intr), bits = intr->src[0].def->bit_size;
   struct qsc_instr *value = collect_src(ctx, &intr->src[0], n);
   if (!value)
      return;
   if (bits == 8) {
      // The value is cut down to its low 8 bits and the result marked as half, because the typed
      // store converts it from a 16-bit register.
      struct qsc_instr *const s[] = {value, imm(ctx, 255, QSC_TYPE_U8)};
      value = mem(ctx, OPC_AND_B, true, 2, s);
      qsc_set_dst_type(value, true);
      /* the typed store reads four components: all four are the store's
       * source, so that allocation and legalization see what it reads */
      if (value) {
         struct qsc_instr *const parts[] = {value, imm(ctx, 0, QSC_TYPE_U8), imm(ctx, 0, QSC_TYPE_U8),
                                            imm(ctx, 0, QSC_TYPE_U8)};
         value = qsc_create_collect(&ctx->build, parts, 4);
      }
   }
   struct qsc_instr *off;
   unsigned imm_off = 0;
   if (has(ctx, &zp_dev_info::has_ssbo_imm_offsets))
      qsc_lower_imm_offset(ctx, intr, &intr->src[3], 7, &off, &imm_off);
   else
      off = emit_mem_src0(ctx, &intr->src[3]);
   struct qsc_instr *const s[] = {qsc_ssbo_to_ibo(ctx, intr->src[1]), off, imm(ctx, imm_off), value};
   struct qsc_instr *st = mem(ctx, OPC_STIB, false, 4, s);
   if (!st)
      return;
   // The component count must agree with the collect built above: 4 for the padded 8-bit case,
   // otherwise the number of components gathered.
   st->cat6.immed = (int32_t)(bits == 8 ? 4 : n);
   st->cat6.comp_offset = 1;
   st->cat6.type = bits == 32 ? QSC_TYPE_U32 : QSC_TYPE_U16;
   st->cat6.typed = bits == 8;
   barriers(st, QSC_BARRIER_BUFFER_W, QSC_BARRIER_BUFFER_R | QSC_BARRIER_BUFFER_W);
   imm_offset_flag(st, imm_off);
   descriptor_flags(ctx, intr, intr->src[1], st, BINDLESS_IBO);
   emit_mem_keep(ctx, st);
}

/* The (old value placeholder, data...) collect of a .b atomic. */
static struct qsc_instr *atomic_value(struct qsc_context *ctx, bool wide, struct qsc_instr *a, struct qsc_instr *b)
{
   struct qsc_instr *zero = imm(ctx, 0);
   if (wide) {
      struct qsc_instr *const zz[] = {zero, imm(ctx, 0)};
      zero = qsc_create_collect(&ctx->build, zz, 2);
   }
   struct qsc_instr *const parts[] = {zero, a, b};
   return qsc_create_collect(&ctx->build, parts, b ? 3 : 2);
}

// Ties the destination to a source, so that both are given the same registers. The write masks are
// made equal first, because the two have to cover the same span; the old value then arrives in the
// place the placeholder held.
static void tie(struct qsc_instr *a, struct qsc_instr *value, unsigned src)
{
   a->dsts[0]->wrmask = value->dsts[0]->wrmask;
   a->dsts[0]->tied = a->srcs[src];
   a->srcs[src]->tied = a->dsts[0];
}

// For a swap, source 3 goes before source 2 in the data, and the offset moves from source 3 to
// source 4 because of the extra operand.
static struct qsc_instr *a6_atomic_ssbo(struct qsc_context *ctx, pyr_intrinsic_instr *intr)
{
   const bool swap = intr->intrinsic == pyr_intrinsic_ssbo_atomic_swap || intr->intrinsic == pyr_intrinsic_ssbo_atomic_swap_qsc;
   const bool wide = intr->def.bit_size == 64;
   struct qsc_instr *ibo = qsc_ssbo_to_ibo(ctx, intr->src[0]);
   struct qsc_instr *data = emit_mem_src0(ctx, &intr->src[2]);
   struct qsc_instr *value = swap ? atomic_value(ctx, wide, emit_mem_src0(ctx, &intr->src[3]), data)
                                  : atomic_value(ctx, wide, data, nullptr);
   struct qsc_instr *const s[] = {ibo, emit_mem_src0(ctx, &intr->src[swap ? 4 : 3]), value};
   struct qsc_instr *a = atomic_instr(ctx, intr, 1, 3, s);
   if (!a)
      return nullptr;
   barriers(a, QSC_BARRIER_BUFFER_W, QSC_BARRIER_BUFFER_R | QSC_BARRIER_BUFFER_W);
   descriptor_flags(ctx, intr, intr->src[0], a, BINDLESS_IBO);
   // The tie needs the finished instruction and has to come before the result is split off, as it
   // widens the destination to the whole collect. The split then takes out the first part, which
   // is the old value.
   tie(a, value, 2);
   emit_mem_keep(ctx, a);
   return qsc_split_off_scalar(&ctx->build, a, intr->def.bit_size);
}

/* The offset of load/store_global_offset addresses (offset + base) << offset_shift
 * bytes. Generation 6 takes ((register << shift) + immediate) in units of the
 * access type (shift below 4, immediate below 4); later generations take
 * register + immediate in bytes (immediate below 256). */
struct qsc_global_offset ldg_stg_offset(struct qsc_context *ctx, pyr_intrinsic_instr *intr)
{
   struct qsc_global_offset r = {nullptr, 0, 0};
   const pyr_intrinsic_op op = intr->intrinsic;
   // These forms carry no offset. With a null register and an immediate of 0, the callers pick the
   // plain load or store instruction.
   if (op == pyr_intrinsic_load_global || op == pyr_intrinsic_load_global_constant || op == pyr_intrinsic_store_global)
      return r;
   const bool store = op == pyr_intrinsic_store_global_offset;
   pyr_src *off = &intr->src[store ? 2 : 1];
   const int32_t base = (int32_t)index_or_0(intr, PYR_INTRINSIC_BASE);
   const unsigned shift = (unsigned)index_or_0(intr, PYR_INTRINSIC_OFFSET_SHIFT);
   const unsigned gen = ctx->compiler->generation;
   const unsigned bits = store ? intr->src[0].def->bit_size : intr->def.bit_size;
   const unsigned type_shift = gen >= 7 ? 0 : bits == 8 ? 0 : bits <= 16 ? 1 : 2;
   const unsigned max_shift = gen >= 7 ? 0 : 3;
   const int64_t max_imm = gen >= 7 ? 255 : 3;
   uint64_t c;
   if (emit_mem_const_src(*off, &c)) {
      const unsigned obits = off->def->bit_size;
      // The constant was read as unsigned, so its sign is restored from its own width: 0xfffffffc
      // of 32 bits becomes -4. The sum with the base is computed in 64 bits, so it does not wrap
      // at 32.
      const int64_t sc = obits >= 64 ? (int64_t)c : (int64_t)(c << (64 - obits)) >> (64 - obits);
      const int64_t e = (int64_t)((uint64_t)((int64_t)base + sc) << shift);
      // A constant that fits a signed 13-bit immediate needs no register. With base 4, offset 2
      // and shift 2 the result is (4 + 2) << 2 = 24 bytes, held in imm. Here imm counts bytes,
      // unlike in the register form on generation 6.
      if (e >= -4096 && e <= 4095) {
         r.imm = (int32_t)e;
         return r;
      }
      // Too large for the immediate, so the offset goes into a register in the hardware's unit:
      // 8192 bytes of a 32-bit access become 2048 on generation 6 and stay 8192 on generation 7.
      r.reg = imm(ctx, (uint32_t)(e >> type_shift));
      return r;
   }
   /* the hardware's unit is 2^type_shift bytes; d more bits of shift remain */
   const int d = (int)shift - (int)type_shift;
   // The base has to be scaled the same way as the register before it can be an immediate. When d
   // is negative, -1 stands for "does not fit", and the base is added to the register before the
   // shift instead. On generation 7, base 3 with shift 2 gives 12, which fits.
   const int64_t scaled_base = d >= 0 ? (int64_t)base << d : -1;
   const bool imm_fits = scaled_base >= 0 && scaled_base <= max_imm;
   if (imm_fits) {
      r.imm = (int32_t)scaled_base;
      pyr_instr *p = pyr_def_instr(off->def);
      if (gen == 6 && p->type == pyr_instr_type_alu && pyr_instr_as_alu(p)->op == pyr_op_ishl) {
         pyr_alu_instr *shl = pyr_instr_as_alu(p);
         uint64_t k;
         // Folds a shift that the shader already applies to the offset into the instruction's own.
         // With k = 1 and d = 2 the unshifted value is used with a shift of 3; a sum above 3
         // cannot be encoded and takes the general path.
         if (emit_mem_const_src(shl->src[1].src, &k) && k + (unsigned)d <= max_shift) {
            r.reg = emit_mem_src0(ctx, &shl->src[0].src, shl->src[0].swizzle[0]);
            r.shift = (unsigned)k + (unsigned)d;
            return r;
         }
      }
   }
   r.reg = emit_mem_src0(ctx, off);
   // The base is added before any shift is applied, since the address is defined as (offset +
   // base) << shift.
   if (!imm_fits && base) {
      struct qsc_instr *const s[] = {r.reg, imm(ctx, (uint32_t)base)};
      r.reg = mem(ctx, OPC_ADD_U, true, 2, s);
   }
   if (d > 0) {
      // The instruction takes as much of the shift as it can and the rest is done in a register
      // beforehand. On generation 7 max_shift is 0, so the full shift becomes a separate
      // instruction.
      r.shift = std::min((unsigned)d, max_shift);
      if ((unsigned)d > r.shift) {
         struct qsc_instr *const s[] = {r.reg, imm(ctx, (unsigned)d - r.shift)};
         r.reg = mem(ctx, OPC_SHL_B, true, 2, s);
      }
   } else if (d < 0) {
      /* an offset finer than the access type: aligned accesses lose no bits */
      struct qsc_instr *const s[] = {r.reg, imm(ctx, (unsigned)-d)};
      r.reg = mem(ctx, OPC_SHR_B, true, 2, s);
   }
   return r;
}

/* A 64-bit address is either two 32-bit halves or one 64-bit value, which
 * the translation already holds as the collect of its halves. */
static struct qsc_instr *address64(struct qsc_context *ctx, pyr_src *src)
{
   return collect_src(ctx, src, src->def->bit_size == 64 ? 1 : 2);
}

// An offset with a register needs the .a form, which carries the register, its shift and the
// immediate as separate sources; otherwise the plain form takes the immediate alone. In both, the
// last source is the component count.
static void a6_load_global(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr **dst)
{
   const unsigned n = intr->num_components;
   struct qsc_instr *addr = address64(ctx, &intr->src[0]);
   struct qsc_global_offset o = ldg_stg_offset(ctx, intr);
   struct qsc_instr *ld;
   if (!o.reg) {
      struct qsc_instr *const s[] = {addr, imm(ctx, (uint32_t)o.imm), imm(ctx, n)};
      ld = mem(ctx, OPC_LDG, true, 3, s);
   } else {
      struct qsc_instr *const s[] = {addr, o.reg, imm(ctx, o.shift), imm(ctx, (uint32_t)o.imm), imm(ctx, n)};
      ld = mem(ctx, OPC_LDG_A, true, 5, s);
   }
   if (!ld)
      return;
   ld->cat6.type = qsc_uint_type(intr->def.bit_size, false);
   wrmask(ld, n);
   barriers(ld, QSC_BARRIER_BUFFER_R, QSC_BARRIER_BUFFER_W);
   split_results(ctx, dst, ld, n);
}

static void a6_store_global(struct qsc_context *ctx, pyr_intrinsic_instr *intr)
{
   // All components of the value are stored; the write mask is not consulted here.
   const unsigned n = intr->src[0].def->num_components;
   struct qsc_instr *value = collect_src(ctx, &intr->src[0], n);
   struct qsc_instr *addr = address64(ctx, &intr->src[1]);
   struct qsc_global_offset o = ldg_stg_offset(ctx, intr);
   struct qsc_instr *st;
   if (!o.reg) {
      struct qsc_instr *const s[] = {addr, imm(ctx, (uint32_t)o.imm), value, imm(ctx, n)};
      st = mem(ctx, OPC_STG, false, 4, s);
   } else {
      struct qsc_instr *const s[] = {addr, o.reg, imm(ctx, o.shift), imm(ctx, (uint32_t)o.imm), value, imm(ctx, n)};
      st = mem(ctx, OPC_STG_A, false, 6, s);
   }
   if (!st)
      return;
   st->cat6.type = qsc_uint_type(intr->src[0].def->bit_size, false);
   st->cat6.immed = 1;
   barriers(st, QSC_BARRIER_BUFFER_W, QSC_BARRIER_BUFFER_R | QSC_BARRIER_BUFFER_W);
   emit_mem_keep(ctx, st);
}

// The .g form returns the old value in a destination of its own, so unlike the .b atomics it needs
// neither a placeholder nor a tie. For a swap, source 2 goes before source 1 in the data.
static struct qsc_instr *a6_atomic_global(struct qsc_context *ctx, pyr_intrinsic_instr *intr)
{
   const bool swap = intr->intrinsic == pyr_intrinsic_global_atomic_swap;
   struct qsc_instr *addr = address64(ctx, &intr->src[0]);
   struct qsc_instr *data = emit_mem_src0(ctx, &intr->src[1]);
   if (swap) {
      struct qsc_instr *const parts[] = {emit_mem_src0(ctx, &intr->src[2]), data};
      data = parts[0] && data ? qsc_create_collect(&ctx->build, parts, 2) : nullptr;
   }
   struct qsc_instr *const s[] = {addr, data};
   struct qsc_instr *a = atomic_instr(ctx, intr, 3, 2, s);
   if (!a)
      return nullptr;
   barriers(a, QSC_BARRIER_BUFFER_W, QSC_BARRIER_BUFFER_R | QSC_BARRIER_BUFFER_W);
   // A 64-bit result takes two registers, and the split below puts them together according to the
   // bit size.
   wrmask(a, intr->def.bit_size == 64 ? 2 : 1);
   emit_mem_keep(ctx, a);
   return qsc_split_off_scalar(&ctx->build, a, intr->def.bit_size);
}

/* ------------------------------------------------------------- images */

static void image_common(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr *i, unsigned ncoord)
{
   i->cat6.comp_offset = ncoord & 7;
   i->cat6.type = qsc_get_type_for_image_intrinsic(intr);
   i->cat6.typed = 1;
   descriptor_flags(ctx, intr, intr->src[0], i, BINDLESS_IBO);
}

static void a6_load_image(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr **dst)
{
   const bool sparse = intr->intrinsic == pyr_intrinsic_image_sparse_load ||
                       intr->intrinsic == pyr_intrinsic_bindless_image_sparse_load;
   const unsigned ncoord = qsc_get_image_coords(intr, nullptr);
   struct qsc_instr *ibo = qsc_image_to_ibo(ctx, intr->src[0]);
   struct qsc_instr *coord = collect_src(ctx, &intr->src[1], ncoord);
   struct qsc_instr *const s[] = {ibo, coord, imm(ctx, 0)};
   struct qsc_instr *ld = mem(ctx, OPC_LDIB, true, 3, s);
   if (!ld)
      return;
   // The last component of a sparse load is the residency result, which does not come from the
   // texel load. With num_components = 5, four are loaded here and dst[4] is filled below.
   const unsigned n = intr->num_components - (sparse ? 1 : 0);
   wrmask(ld, n);
   ld->cat6.immed = (int32_t)n;
   image_common(ctx, intr, ld, ncoord);
   barriers(ld, QSC_BARRIER_IMAGE_R, QSC_BARRIER_IMAGE_W);
   split_results(ctx, dst, ld, n);
   if (sparse) {
      // The residency result takes a second instruction with the same sources and the RCK flag.
      // Its type is set to U32 after image_common, which would otherwise leave the texel's type in
      // place.
      struct qsc_instr *rck = mem(ctx, OPC_LDIB, true, 3, s);
      wrmask(rck, 1);
      rck->cat6.immed = 1;
      image_common(ctx, intr, rck, ncoord);
      rck->cat6.type = QSC_TYPE_U32;
      rck->flags |= QSC_INSTR_RCK;
      barriers(rck, QSC_BARRIER_IMAGE_R, QSC_BARRIER_IMAGE_W);
      dst[n] = rck;
   }
}

// The number of components stored follows the image format rather than the write mask, and source
// 3 has to supply that many.
static void a6_store_image(struct qsc_context *ctx, pyr_intrinsic_instr *intr)
{
   const unsigned ncoord = qsc_get_image_coords(intr, nullptr);
   const unsigned ncomp =
      qsc_get_num_components_for_image_format((unsigned)pyr_intrinsic_get(intr, PYR_INTRINSIC_FORMAT));
   struct qsc_instr *const s[] = {qsc_image_to_ibo(ctx, intr->src[0]), collect_src(ctx, &intr->src[1], ncoord),
                                  imm(ctx, 0), collect_src(ctx, &intr->src[3], ncomp)};
   struct qsc_instr *st = mem(ctx, OPC_STIB, false, 4, s);
   if (!st)
      return;
   st->cat6.immed = (int32_t)ncomp;
   image_common(ctx, intr, st, ncoord);
   barriers(st, QSC_BARRIER_IMAGE_W, QSC_BARRIER_IMAGE_R | QSC_BARRIER_IMAGE_W);
   emit_mem_keep(ctx, st);
}

static struct qsc_instr *a6_atomic_image(struct qsc_context *ctx, pyr_intrinsic_instr *intr)
{
   const bool swap = intr->intrinsic == pyr_intrinsic_image_atomic_swap ||
                     intr->intrinsic == pyr_intrinsic_bindless_image_atomic_swap;
   const bool wide = intr->def.bit_size == 64;
   const unsigned ncoord = qsc_get_image_coords(intr, nullptr);
   struct qsc_instr *ibo = qsc_image_to_ibo(ctx, intr->src[0]);
   struct qsc_instr *coord = collect_src(ctx, &intr->src[1], ncoord);
   struct qsc_instr *data = emit_mem_src0(ctx, &intr->src[3]);
   struct qsc_instr *value = swap ? atomic_value(ctx, wide, emit_mem_src0(ctx, &intr->src[4]), data)
                                  : atomic_value(ctx, wide, data, nullptr);
   struct qsc_instr *const s[] = {ibo, coord, value};
   struct qsc_instr *a = atomic_instr(ctx, intr, 1, 3, s);
   if (!a)
      return nullptr;
   // atomic_instr sets a count of 1, and a 64-bit atomic needs 2. image_common then replaces the
   // type and component fields, so both have to come after the instruction is built.
   a->cat6.immed = wide ? 2 : 1;
   image_common(ctx, intr, a, ncoord);
   barriers(a, QSC_BARRIER_IMAGE_W, QSC_BARRIER_IMAGE_R | QSC_BARRIER_IMAGE_W);
   tie(a, value, 2);
   emit_mem_keep(ctx, a);
   return qsc_split_off_scalar(&ctx->build, a, intr->def.bit_size);
}

static void a6_image_size(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr **dst)
{
   qsc_compile_assert(ctx, intr->num_components <= 3);
   struct qsc_instr *const s[] = {qsc_image_to_ibo(ctx, intr->src[0])};
   struct qsc_instr *r = mem(ctx, OPC_RESINFO, true, 1, s);
   if (!r)
      return;
   r->cat6.immed = 1;
   r->cat6.type = QSC_TYPE_U32;
   r->cat6.comp_offset = intr->num_components & 7;
   // The query writes three components whatever the intrinsic asks for, so the mask covers all
   // three, while the split hands out just those requested.
   wrmask(r, 3);
   descriptor_flags(ctx, intr, intr->src[0], r, BINDLESS_IBO);
   split_results(ctx, dst, r, intr->num_components);
}

/* ------------------------------------------------------ generations 4 and 5 */

static void no_form(struct qsc_context *ctx, pyr_intrinsic_instr *intr)
{
   qsc_context_error(ctx, "%s has no form on generation %u\n", pyr_intrinsic_infos[intr->intrinsic].name,
                     (unsigned)ctx->compiler->generation);
}

static void a4_no_load(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr **dst)
{
   (void)dst;
   no_form(ctx, intr);
}
static void a4_no_store(struct qsc_context *ctx, pyr_intrinsic_instr *intr) { no_form(ctx, intr); }
static struct qsc_instr *a4_no_atomic(struct qsc_context *ctx, pyr_intrinsic_instr *intr)
{
   no_form(ctx, intr);
   return nullptr;
}

// Generation 4 needs the full address, so the buffer's base is read from the constant file, four
// constants per buffer from 1792 on, and added: buffer 3 has its base at 1804. Generation 5 takes
// the offset from the descriptor's start as a 64-bit pair, with 0 as the high half.
static struct qsc_instr *byte_offset_to_address(struct qsc_context *ctx, pyr_src *ssbo, struct qsc_instr *offset)
{
   struct qsc_instr *addr = offset;
   if (ctx->compiler->generation == 4) {
      uint64_t k = 0;
      emit_mem_const_src(*ssbo, &k);
      struct qsc_instr *const s[] = {create_uniform(&ctx->build, 1792 + 4 * (unsigned)k), offset};
      addr = mem(ctx, OPC_ADD_U, true, 2, s);
   }
   if (addr && ctx->compiler->generation >= 5) {
      struct qsc_instr *const parts[] = {addr, imm(ctx, 0)};
      addr = qsc_create_collect(&ctx->build, parts, 2);
   }
   return addr;
}

// These generations take the position twice: source 1 goes through byte_offset_to_address, and
// source 2 is passed on as it is. Both have to describe the same location.
static void a4_load_ssbo(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr **dst)
{
   const unsigned n = intr->num_components;
   struct qsc_instr *const s[] = {qsc_ssbo_to_ibo(ctx, intr->src[0]),
                                  byte_offset_to_address(ctx, &intr->src[0], emit_mem_src0(ctx, &intr->src[1])),
                                  emit_mem_src0(ctx, &intr->src[2])};
   struct qsc_instr *ld = mem(ctx, OPC_LDGB, true, 3, s);
   if (!ld)
      return;
   ld->cat6.type = QSC_TYPE_U32;
   wrmask(ld, n);
   ld->cat6.immed = (int32_t)n;
   ld->cat6.comp_offset = 4;
   barriers(ld, QSC_BARRIER_BUFFER_R, QSC_BARRIER_BUFFER_W);
   split_results(ctx, dst, ld, n);
}

// Operands come in the order descriptor, value, source 3, address, which differs from the load,
// where the address precedes the plain offset.
static void a4_store_ssbo(struct qsc_context *ctx, pyr_intrinsic_instr *intr)
{
   const unsigned n = highest_written(intr);
   struct qsc_instr *const s[] = {qsc_ssbo_to_ibo(ctx, intr->src[1]), collect_src(ctx, &intr->src[0], n),
                                  emit_mem_src0(ctx, &intr->src[3]),
                                  byte_offset_to_address(ctx, &intr->src[1], emit_mem_src0(ctx, &intr->src[2]))};
   struct qsc_instr *st = mem(ctx, OPC_STGB, false, 4, s);
   if (!st)
      return;
   st->cat6.immed = (int32_t)n;
   st->cat6.type = QSC_TYPE_U32;
   st->cat6.comp_offset = 4;
   barriers(st, QSC_BARRIER_BUFFER_W, QSC_BARRIER_BUFFER_R | QSC_BARRIER_BUFFER_W);
   emit_mem_keep(ctx, st);
}

static struct qsc_instr *a4_atomic_ssbo(struct qsc_context *ctx, pyr_intrinsic_instr *intr)
{
   const bool swap = intr->intrinsic == pyr_intrinsic_ssbo_atomic_swap || intr->intrinsic == pyr_intrinsic_ssbo_atomic_swap_qsc;
   struct qsc_instr *data = emit_mem_src0(ctx, &intr->src[2]);
   if (swap) {
      struct qsc_instr *const parts[] = {emit_mem_src0(ctx, &intr->src[3]), data};
      data = qsc_create_collect(&ctx->build, parts, 2);
   }
   // The .s form takes the data as a separate source and is not tied, so no placeholder for the
   // old value is needed and the instruction itself is the result.
   struct qsc_instr *const s[] = {qsc_ssbo_to_ibo(ctx, intr->src[0]), data, emit_mem_src0(ctx, &intr->src[swap ? 4 : 3]),
                                  byte_offset_to_address(ctx, &intr->src[0], emit_mem_src0(ctx, &intr->src[1]))};
   struct qsc_instr *a = atomic_instr(ctx, intr, 2, 4, s);
   if (!a)
      return nullptr;
   a->cat6.comp_offset = 4;
   barriers(a, QSC_BARRIER_BUFFER_W, QSC_BARRIER_BUFFER_R | QSC_BARRIER_BUFFER_W);
   emit_mem_keep(ctx, a);
   return a;
}

/* The generation-4/5 image forms address texels through get_image_offset. */
static struct qsc_instr *get_image_offset(struct qsc_context *ctx, pyr_intrinsic_instr *intr,
                                          struct qsc_instr *const *coords, unsigned ncoords, bool byteoff)
{
   uint64_t image = 0;
   // The image index picks constants at compile time, so it has to be constant; otherwise the
   // compile fails and null is returned.
   qsc_compile_assert(ctx, emit_mem_const_src(intr->src[0], &image), nullptr);
   struct qsc_instr_builder *b = &ctx->build;
   struct qsc_instr *bpp, *row, *layer, *base = nullptr;
   if (ctx->compiler->generation == 4) {
      // Images follow the storage buffers in this table, four constants each: image 1 of a shader
      // with 2 buffers starts at 1792 + 4 * 3 = 1804 and holds base, row, layer and bpp in that
      // order. Generation 5 has no base entry and starts with bpp.
      const unsigned c = 1792 + 4 * ((unsigned)image + ctx->s->info.num_ssbos);
      base = create_uniform(b, c);
      row = create_uniform(b, c + 1);
      layer = create_uniform(b, c + 2);
      bpp = create_uniform(b, c + 3);
   } else {
      const struct qsc_const_state *cs = emit_mem_layout(ctx);
      const unsigned c =
         cs->image_table.image_offsets[image] + 4 * cs->regions.region[QSC_CONST_IMAGE_DIMS].start;
      bpp = create_uniform(b, c);
      row = create_uniform(b, c + 1);
      layer = create_uniform(b, c + 2);
   }
   // The offset is x * bpp + y * row + z * layer, with as many terms as there are coordinates. For
   // bpp 4 and row 256, the texel (3, 2) is at 12 + 512 = 524.
   struct qsc_instr *const m[] = {coords[0], bpp};
   struct qsc_instr *off = mem(ctx, OPC_MUL_S24, true, 2, m);
   if (ncoords >= 2) {
      struct qsc_instr *const s[] = {row, coords[1], off};
      off = mem(ctx, OPC_MAD_S24, true, 3, s);
   }
   if (ncoords >= 3) {
      struct qsc_instr *const s[] = {layer, coords[2], off};
      off = mem(ctx, OPC_MAD_S24, true, 3, s);
   }
   if (base) {
      struct qsc_instr *const s[] = {off, base};
      off = mem(ctx, OPC_ADD_U, true, 2, s);
   }
   // Callers that need dwords instead of bytes get the sum divided by 4: 524 becomes 131. The base
   // has to be added before this step, as it is in bytes too.
   if (!byteoff) {
      struct qsc_instr *const s[] = {off, imm(ctx, 2)};
      off = mem(ctx, OPC_SHR_B, true, 2, s);
   }
   if (ctx->compiler->generation >= 5) {
      struct qsc_instr *const parts[] = {off, imm(ctx, 0)};
      off = qsc_create_collect(b, parts, 2);
   }
   return off;
}

static void a4_load_image(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr **dst)
{
   const unsigned ncoord = qsc_get_image_coords(intr, nullptr);
   struct qsc_instr *const *coords = qsc_get_src(ctx, &intr->src[1]);
   if (!coords)
      return;
   const unsigned ncomp =
      qsc_get_num_components_for_image_format((unsigned)pyr_intrinsic_get(intr, PYR_INTRINSIC_FORMAT));
   struct qsc_instr *const s[] = {qsc_image_to_ibo(ctx, intr->src[0]),
                                  get_image_offset(ctx, intr, coords, ncoord, true),
                                  qsc_create_collect(&ctx->build, coords, ncoord)};
   // Generation 4 loads images with the buffer opcode and generation 5 with the image one; the
   // sources are laid out the same way for both.
   struct qsc_instr *ld = mem(ctx, ctx->compiler->generation == 4 ? OPC_LDGB : OPC_LDIB, true, 3, s);
   if (!ld)
      return;
   wrmask(ld, intr->num_components);
   ld->cat6.immed = (int32_t)ncomp;
   ld->cat6.comp_offset = ncoord & 7;
   ld->cat6.type = qsc_get_type_for_image_intrinsic(intr);
   ld->cat6.typed = 1;
   barriers(ld, QSC_BARRIER_IMAGE_R, QSC_BARRIER_IMAGE_W);
   split_results(ctx, dst, ld, intr->num_components);
}

static void a4_store_image(struct qsc_context *ctx, pyr_intrinsic_instr *intr)
{
   const unsigned ncoord = qsc_get_image_coords(intr, nullptr);
   struct qsc_instr *const *coords = qsc_get_src(ctx, &intr->src[1]);
   if (!coords)
      return;
   const unsigned ncomp =
      qsc_get_num_components_for_image_format((unsigned)pyr_intrinsic_get(intr, PYR_INTRINSIC_FORMAT));
   struct qsc_instr *const s[] = {qsc_image_to_ibo(ctx, intr->src[0]), collect_src(ctx, &intr->src[3], ncomp),
                                  qsc_create_collect(&ctx->build, coords, ncoord),
                                  get_image_offset(ctx, intr, coords, ncoord, true)};
   struct qsc_instr *st = mem(ctx, OPC_STIB, false, 4, s);
   if (!st)
      return;
   st->cat6.immed = (int32_t)ncomp;
   st->cat6.comp_offset = ncoord & 7;
   st->cat6.type = qsc_get_type_for_image_intrinsic(intr);
   st->cat6.typed = 1;
   barriers(st, QSC_BARRIER_IMAGE_W, QSC_BARRIER_IMAGE_R | QSC_BARRIER_IMAGE_W);
   emit_mem_keep(ctx, st);
}

// Takes both the coordinates and the computed offset. The offset is in bytes on generation 4 and
// in dwords on generation 5, and the typed flag follows the same split.
static struct qsc_instr *a4_atomic_image(struct qsc_context *ctx, pyr_intrinsic_instr *intr)
{
   const bool swap = intr->intrinsic == pyr_intrinsic_image_atomic_swap;
   const unsigned ncoord = qsc_get_image_coords(intr, nullptr);
   struct qsc_instr *const *coords = qsc_get_src(ctx, &intr->src[1]);
   if (!coords)
      return nullptr;
   struct qsc_instr *data = emit_mem_src0(ctx, &intr->src[3]);
   if (swap) {
      struct qsc_instr *const parts[] = {emit_mem_src0(ctx, &intr->src[4]), data};
      data = qsc_create_collect(&ctx->build, parts, 2);
   }
   const bool gen4 = ctx->compiler->generation == 4;
   struct qsc_instr *const s[] = {qsc_image_to_ibo(ctx, intr->src[0]), data,
                                  qsc_create_collect(&ctx->build, coords, ncoord),
                                  get_image_offset(ctx, intr, coords, ncoord, gen4)};
   struct qsc_instr *a = atomic_instr(ctx, intr, 2, 4, s);
   if (!a)
      return nullptr;
   a->cat6.comp_offset = ncoord & 7;
   // Replaces the type atomic_instr derived from the operation alone by one that also takes the
   // bit size into account.
   a->cat6.type = qsc_get_type_for_image_intrinsic(intr);
   a->cat6.typed = !gen4;
   barriers(a, QSC_BARRIER_IMAGE_W, QSC_BARRIER_IMAGE_R | QSC_BARRIER_IMAGE_W);
   emit_mem_keep(ctx, a);
   return a;
}

// The entries are matched to the fields of qsc_context_funcs by position, so a new field there
// needs an entry at the same place in both tables.
const struct qsc_context_funcs qsc_a6xx_funcs = {
   "a6xx",         a6_load_ssbo,    a6_load_uav_slot, a6_store_ssbo,  a6_atomic_ssbo,  a6_load_image,
   a6_store_image, a6_atomic_image, a6_image_size,    a6_load_global, a6_store_global, a6_atomic_global,
};

/* The image size of generations 4 and 5 goes through the texture unit. */
const struct qsc_context_funcs qsc_a4xx_funcs = {
   "a4xx",         a4_load_ssbo,    a4_no_load,                    a4_store_ssbo, a4_atomic_ssbo, a4_load_image,
   a4_store_image, a4_atomic_image, emit_intrinsic_image_size_tex, a4_no_load,    a4_no_store,    a4_no_atomic,
};

/* ================================================================== shared */

/* ldl/ldlw/ldp: (address, immediate offset, immediate count). */
static void load_local(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr **dst, uint32_t opc,
                       struct qsc_instr *addr, int32_t offset, uint32_t access, uint32_t ordered)
{
   const unsigned n = intr->num_components;
   // The count is passed as an immediate source and also sets the write mask below; the two have
   // to agree, or the load would write registers the destination does not cover.
   struct qsc_instr *const s[] = {addr, imm(ctx, (uint32_t)offset), imm(ctx, n)};
   struct qsc_instr *ld = mem(ctx, opc, true, 3, s);
   if (!ld)
      return;
   ld->cat6.type = qsc_uint_type(intr->def.bit_size, true);
   wrmask(ld, n);
   barriers(ld, access, ordered);
   split_results(ctx, dst, ld, n);
}

static void load_shared(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr **dst, uint32_t opc)
{
   load_local(ctx, intr, dst, opc, emit_mem_src0(ctx, &intr->src[0]), (int32_t)pyr_intrinsic_get(intr, PYR_INTRINSIC_BASE),
              QSC_BARRIER_SHARED_R, QSC_BARRIER_SHARED_W);
}

// Here the immediate offset goes into dst_offset instead of a source, unlike in load_local. The
// caller chooses n, since some intrinsics have a write mask and others store the whole value.
static void store_local(struct qsc_context *ctx, pyr_intrinsic_instr *intr, uint32_t opc, unsigned n)
{
   struct qsc_instr *const s[] = {emit_mem_src0(ctx, &intr->src[1]), collect_src(ctx, &intr->src[0], n), imm(ctx, n)};
   struct qsc_instr *st = mem(ctx, opc, false, 3, s);
   if (!st)
      return;
   st->cat6.dst_offset = (int32_t)pyr_intrinsic_get(intr, PYR_INTRINSIC_BASE);
   st->cat6.type = qsc_uint_type(intr->src[0].def->bit_size, true);
   barriers(st, QSC_BARRIER_SHARED_W, QSC_BARRIER_SHARED_R | QSC_BARRIER_SHARED_W);
   emit_mem_keep(ctx, st);
}

void emit_intrinsic_load_shared(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr **dst)
{
   load_shared(ctx, intr, dst, OPC_LDL);
}

void emit_intrinsic_store_shared(struct qsc_context *ctx, pyr_intrinsic_instr *intr)
{
   store_local(ctx, intr, OPC_STL, highest_written(intr));
}

// Local atomics use family 0, whose instruction returns the old value directly, so there is no tie
// or split. A swap collects source 2 before source 1; if either is missing, the null is left for
// mem() to report.
struct qsc_instr *emit_intrinsic_atomic_shared(struct qsc_context *ctx, pyr_intrinsic_instr *intr)
{
   struct qsc_instr *data = emit_mem_src0(ctx, &intr->src[1]);
   if (intr->intrinsic == pyr_intrinsic_shared_atomic_swap) {
      struct qsc_instr *const parts[] = {emit_mem_src0(ctx, &intr->src[2]), data};
      data = parts[0] && data ? qsc_create_collect(&ctx->build, parts, 2) : nullptr;
   }
   struct qsc_instr *const s[] = {emit_mem_src0(ctx, &intr->src[0]), data};
   struct qsc_instr *a = atomic_instr(ctx, intr, 0, 2, s);
   if (!a)
      return nullptr;
   barriers(a, QSC_BARRIER_SHARED_W, QSC_BARRIER_SHARED_R | QSC_BARRIER_SHARED_W);
   emit_mem_keep(ctx, a);
   return a;
}

void emit_intrinsic_load_shared_qsc(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr **dst)
{
   // Tessellation control reads what the vertex shader wrote. Where the device passes this through
   // shared memory, both sides have to use the shared opcodes, so this test and the one in
   // emit_intrinsic_store_shared_qsc must be changed together.
   const bool ldl = ctx->so->stage == ZUNA_SHADER_TESS_CTRL && has(ctx, &zp_dev_info::tess_use_shared);
   load_shared(ctx, intr, dst, ldl ? OPC_LDL : OPC_LDLW);
}

void emit_intrinsic_store_shared_qsc(struct qsc_context *ctx, pyr_intrinsic_instr *intr)
{
   // A vertex shader has to know from its key that tessellation follows; without it the data goes
   // to the other memory through STLW.
   const bool stl = ctx->so->stage == ZUNA_SHADER_VERTEX && (ctx->so->key.flags & QSC_KEY_TESS_MODE_MASK) &&
                    has(ctx, &zp_dev_info::tess_use_shared);
   store_local(ctx, intr, stl ? OPC_STL : OPC_STLW, intr->src[0].def->num_components);
}

/* ================================================================= scratch */

struct qsc_instr *stp_ldp_offset(struct qsc_context *ctx, pyr_src *offset, int32_t *imm_off)
{
   uint64_t c;
   if (emit_mem_const_src(*offset, &c)) {
      const uint32_t v = (uint32_t)c;
      // Sign-extends the low 13 bits as the immediate and leaves the rest to the register, so that
      // the two add up to v. For 100 the parts are 100 and 0; for 5000, where bit 12 is set, they
      // are -3192 and 8192. Nearby offsets thus share the same register value.
      const int32_t low = (int32_t)(v << 19) >> 19;
      *imm_off = low;
      return imm(ctx, v - (uint32_t)low);
   }
   *imm_off = 0;
   return emit_mem_src0(ctx, offset);
}

void emit_intrinsic_load_scratch(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr **dst)
{
   int32_t off;
   // The split offset goes into load_local as register and immediate. Scratch has barrier kinds of
   // its own, so these loads are not held back by buffer or shared stores.
   struct qsc_instr *base = stp_ldp_offset(ctx, &intr->src[0], &off);
   load_local(ctx, intr, dst, OPC_LDP, base, off, QSC_BARRIER_PRIVATE_R, QSC_BARRIER_PRIVATE_W);
}

void emit_intrinsic_store_scratch(struct qsc_context *ctx, pyr_intrinsic_instr *intr)
{
   const unsigned n = highest_written(intr);
   int32_t off;
   struct qsc_instr *base = stp_ldp_offset(ctx, &intr->src[1], &off);
   struct qsc_instr *const s[] = {base, collect_src(ctx, &intr->src[0], n), imm(ctx, n)};
   struct qsc_instr *st = mem(ctx, OPC_STP, false, 3, s);
   if (!st)
      return;
   // The immediate part of the offset belongs to the base computed above; leaving out either one
   // would move the store to a different address.
   st->cat6.dst_offset = off;
   st->cat6.type = qsc_uint_type(intr->src[0].def->bit_size, true);
   barriers(st, QSC_BARRIER_PRIVATE_W, QSC_BARRIER_PRIVATE_R | QSC_BARRIER_PRIVATE_W);
   emit_mem_keep(ctx, st);
}
