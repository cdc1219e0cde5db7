/* Memory, image, IO, barrier and texture-source translations: the pure
 * helpers against the values the hardware rules give, and small IR shaders
 * translated on generation 5 to 8 compilers, compared as printed IR. */
#include <android/log.h>

#include <functional>
#include <map>
#include <regex>
#include <string>

#include "compiler/glsl_types.h"
#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_io.h"
#include "qsc_backend_test_util.h"
#include "qsc_test_util.h"
#include "qsc_translate_test_util.h"
#include "util/format/u_format.h"
#include "util/hash_table.h"
#include "zelphi/qsc/qsc_builders.h"
#include "zelphi/qsc/qsc_const.h"
#include "zelphi/qsc/qsc_emit.h"

namespace qsc_emit_test {

namespace {

/* A context on one generation with an IR shader to take intrinsics from;
 * IR values are bound to back-end values as the translation would have. */
struct Emit : QscFixture {
   // Allocated with no ralloc parent, so the destructor has to free it. The hash tables and the
   // input and output arrays hang off it and go with it, while the const state hangs off the
   // variant.
   qsc_context *ctx;
   pyr_builder b;
   // Component 100 is c25.x, well clear of the low constants a translation reads by itself, such
   // as the UBO pointers from c2.x up. A value bound by the test therefore can't be confused with
   // one the code under test fetched.
   unsigned next_uniform = 100;
   // Builds by hand the part of the translation state that single emit functions use, so a test
   // can call them directly without running a whole shader translation. The IR shader exists just
   // to take intrinsics from; its blocks are not walked.
   explicit Emit(unsigned gen, zuna_shader_stage stage = ZUNA_SHADER_COMPUTE) : QscFixture(gen)
   {
      glsl_type_singleton_init_or_ref();
      compiler.boolean_type = QSC_TYPE_U16;
      // The zeroed allocation matters: tests read error, max_texture_index and the output slots
      // straight after one emit call and rely on their starting at false, 0 and null.
      ctx = rzalloc(nullptr, qsc_context);
      ctx->compiler = &compiler;
      // Generations 4 and 5 share one function table and 6 onwards the other. Tests that call
      // through ctx->funcs therefore reach a different emitter depending on the gen given to the
      // fixture.
      ctx->funcs = gen >= 6 ? &qsc_a6xx_funcs : &qsc_a4xx_funcs;
      ctx->ir = ir;
      ctx->so = variant;
      variant->stage = stage;
      ctx->block = ctx->in_block = block;
      // The builder appends to the end of the fixture's block, so emission order is print order.
      // Sources bound first get the lowest ssa numbers, and the expected listings depend on that.
      ctx->build = qsc_builder_at(qsc_after_block(block));
      ctx->def_ht = _zuna_pointer_hash_table_create(ctx);
      ctx->predicate_ht = _zuna_pointer_hash_table_create(ctx);
      // Four component slots for each of 40 locations. A slot is location * 4 + component, so
      // component 3 of location 1 is slot 7, and the failure test lowers ninputs to make such an
      // index fall outside.
      ctx->ninputs = ctx->noutputs = 4 * 40;
      ctx->inputs = rzalloc_array(ctx, qsc_instr *, ctx->ninputs);
      ctx->outputs = rzalloc_array(ctx, qsc_instr *, ctx->noutputs);
      qsc_const_state *cs = rzalloc(variant, qsc_const_state);
      // The region start counts vec4 registers. A UBO pointer is 64 bits wide and takes two
      // components, so block 0 sits in c2.x and c2.y and block 1 in c2.z and c2.w, which is what
      // the UBO load listing reads.
      cs->regions.region[QSC_CONST_UBO_PTRS].start = 2;
      variant->const_layout = cs;
      qsc_ibo_mapping_init(&variant->image_mapping, 0);
      // ctx->s must be the shader this builder appends to, because tests change its info through
      // b.shader and the helpers then see the change through the context.
      b = pyr_builder_init_simple_shader(stage, nullptr, "e");
      ctx->s = b.shader;
   }
   // The context and the IR shader are separate ralloc roots and need a free of their own. The
   // type singleton is released last, after the shader that was built while the reference was
   // held.
   ~Emit()
   {
      ralloc_free(ctx);
      ralloc_free(b.shader);
      glsl_type_singleton_decref();
   }
   /* A value read from constant-file component n (prints as cN). */
   qsc_instr *uniform() { return create_uniform(&ctx->build, next_uniform++); }
   /* Binds every source of intr: constants to immediates, others to
    * constant-file reads. */
   void bind(pyr_def *def)
   {
      // Makes binding idempotent. A test may bind some values early to fix their order, and a
      // definition used by two sources of one intrinsic keeps a single back-end value.
      if (qsc_find_def(ctx, def))
         return;
      qsc_instr **v = qsc_get_dst_ssa(ctx, def, def->num_components);
      pyr_instr *p = pyr_def_instr(def);
      for (unsigned i = 0; i < def->num_components; i++) {
         // Undefs and computed values alike take the other branch and become constant-file reads;
         // their defining instruction is not translated. Constants stay immediates so that the
         // emitters can fold them. The cast keeps the low 32 bits of a 64-bit constant.
         if (p->type == pyr_instr_type_load_const)
            v[i] = create_immed_typed_shared(&ctx->build,
                                             (uint32_t)pyr_const_value_as_uint(pyr_instr_as_load_const(p)->value[i],
                                                                               def->bit_size),
                                             QSC_TYPE_U32);
         else
            v[i] = uniform();
      }
   }
   // The definition must have been bound before, by bind or bind_srcs: the lookup result is
   // indexed without a check.
   qsc_instr *val(pyr_def *def, unsigned c = 0)
   {
      return qsc_find_def(ctx, def)[c];
   }
   pyr_intrinsic_instr *take(pyr_def *def) { return pyr_instr_as_intrinsic(pyr_def_instr(def)); }
   // Reaches intrinsics that define no value, such as stores and barriers, which take() can't find
   // through a definition. The intrinsic has to be the last instruction built, so its sources must
   // be created before it.
   pyr_intrinsic_instr *last()
   {
      return pyr_instr_as_intrinsic(pyr_block_last_instr(pyr_impl_last_block(b.impl)));
   }
   // Binds in source order, not in the order the IR values were created. The numbers in the
   // expected listings follow from this: source 0 becomes ssa_1, source 1 ssa_2 and so on when
   // they have one component each.
   void bind_srcs(pyr_intrinsic_instr *intr)
   {
      for (unsigned i = 0; i < pyr_intrinsic_infos[intr->intrinsic].num_srcs; i++)
         bind(intr->src[i].def);
   }
   /* Translates a value-producing intrinsic; the results. */
   template <typename F>
   std::vector<qsc_instr *> run(pyr_intrinsic_instr *intr, F emit)
   {
      // Sources are bound before the destination is opened, so that their instructions come first
      // in the block.
      bind_srcs(intr);
      const unsigned n = intr->def.num_components;
      // The definition stays open across the emit call. The callbacks that wrap setup_input hand
      // it no destination array, so it has to find the definition through the context or the
      // intrinsic while this is in force.
      qsc_instr **dst = qsc_get_def(ctx, &intr->def, n);
      emit(ctx, intr, dst);
      // The pointers are copied out before qsc_put_def closes the definition, so the caller holds
      // the instructions as the emitter left them.
      std::vector<qsc_instr *> out(dst, dst + n);
      qsc_put_def(ctx, &intr->def);
      return out;
   }
   /* The printed instructions after the bound sources. */
   std::string text(unsigned skip_uniforms = 0)
   {
      (void)skip_uniforms;
      return qsc_test_block_lines(block);
   }
};

/* ------------------------------------------------------------ pure helpers */

TEST(QscEmitHelpers, OffsetsAndSlots)
{
   /* global offsets: 13-bit signed immediates, else a register */
   for (auto [c, reg] : {std::pair{4095, false}, {-4096, false}, {4096, true}, {-4097, true}}) {
      // A new fixture for each offset keeps the block and the bound values of one case out of the
      // next. The four values sit on both edges of the signed range: -4096 and 4095 are the last
      // that fit.
      Emit f(7);
      pyr_def *addr = pyr_undef(&f.b, 2, 32);
      pyr_def *v = _pyr_build_load_global_offset(&f.b, 1, 32, addr, pyr_imm_int(&f.b, c), {});
      pyr_intrinsic_instr *intr = f.take(v);
      f.bind_srcs(intr);
      qsc_global_offset o = ldg_stg_offset(f.ctx, intr);
      EXPECT_EQ(o.reg != nullptr, reg) << c;
      EXPECT_EQ(o.imm, reg ? 0 : c) << c;
      if (reg) {
         // When the constant doesn't fit, the whole of it goes to the register and the immediate
         // becomes 0. For 4096 the register is a mov of 4096, not a mov of the excess over 4095.
         EXPECT_EQ(o.reg->srcs[0]->iim_val, c);
      }
   }
   {
      /* scratch: 5000 splits into 8192 and -3192 */
      Emit f(6);
      pyr_def *k = pyr_imm_int(&f.b, 5000);
      f.bind(k);
      pyr_src s = pyr_src_for_ssa(k);
      int32_t imm = 0;
      // The base is a multiple of 8192 and the remainder must fit the signed 13-bit range. 5000 is
      // over 4095, so the base rounds up: 8192 - 3192 = 5000.
      qsc_instr *base = stp_ldp_offset(f.ctx, &s, &imm);
      EXPECT_EQ(base->srcs[0]->uim_val, 8192u);
      EXPECT_EQ(imm, -3192);
   }
   {
      /* image slots follow the SSBOs; no add without SSBOs */
      Emit f(6);
      // With three SSBOs, image 2 is slot 2 + 3 = 5 and is folded into one immediate. An index
      // known at run time needs an add.u with 3 as its second source.
      f.b.shader->info.num_ssbos = 3;
      pyr_def *two = pyr_imm_int(&f.b, 2), *dyn = pyr_undef(&f.b, 1, 32);
      f.bind(two);
      f.bind(dyn);
      EXPECT_EQ(qsc_image_to_ibo(f.ctx, pyr_src_for_ssa(two))->srcs[0]->uim_val, 5u);
      qsc_instr *add = qsc_image_to_ibo(f.ctx, pyr_src_for_ssa(dyn));
      EXPECT_EQ(add->opc, OPC_ADD_U);
      EXPECT_EQ(qsc_ssa_src_instr(add->srcs[1])->srcs[0]->uim_val, 3u);
      f.b.shader->info.num_ssbos = 0;
      // Pointer equality shows that the index value itself comes back, without even an add of 0.
      EXPECT_EQ(qsc_image_to_ibo(f.ctx, pyr_src_for_ssa(dyn)), f.val(dyn));
   }
   qsc_ibo_mapping m;
   // Texture slots for storage are handed out from 3 on, in the order of first request: SSBO 4
   // gets 3, image 4 gets 4, and asking for SSBO 4 again gives 3 rather than a new slot.
   qsc_ibo_mapping_init(&m, 3);
   EXPECT_EQ(qsc_ssbo_to_tex(&m, 4), 3u);
   EXPECT_EQ(qsc_image_to_tex(&m, 4), 4u);
   EXPECT_EQ(qsc_ssbo_to_tex(&m, 4), 3u);
   // The reverse table counts from 0, relative to the first slot. Bit 0x80 tells an SSBO from an
   // image, so SSBO 4 is stored as 0x84 and image 4 as 0x04. 0xff in ssbo_to_tex means that no
   // slot was given, here for SSBO 0.
   EXPECT_EQ(m.tex_to_image[0], 0x84);
   EXPECT_EQ(m.tex_to_image[1], 0x04);
   EXPECT_EQ(m.num_tex, 2);
   EXPECT_EQ(m.ssbo_to_tex[0], 0xff);
}

/* The value a global-offset register chain holds, with the fixture's
 * constant-file reads given by `uniforms`. */
static uint32_t offset_value(qsc_instr *i, const std::map<qsc_instr *, uint32_t> &uniforms)
{
   // The map has to be asked before the opcode is looked at. A bound value is itself a mov from
   // the constant file, and the result of an ishl is bound as an opaque read, so the map is what
   // ends the recursion there.
   if (auto it = uniforms.find(i); it != uniforms.end())
      return it->second;
   if (i->opc == OPC_MOV && (i->srcs[0]->flags & QSC_REG_IMMED))
      return i->srcs[0]->uim_val;
   // Whatever isn't a known value or an immediate is taken as a two-source ALU instruction and
   // evaluated through both sources.
   const uint32_t a = offset_value(qsc_ssa_src_instr(i->srcs[0]), uniforms);
   const uint32_t b = offset_value(qsc_ssa_src_instr(i->srcs[1]), uniforms);
   // The arithmetic is unsigned 32-bit and wraps, so a negative base works: x + 0xffffffff is x -
   // 1. An opcode outside the three fails the test instead of giving a plausible number.
   switch (i->opc) {
   case OPC_ADD_U: return a + b;
   case OPC_SHL_B: return a << b;
   case OPC_SHR_B: return a >> b;
   default: ADD_FAILURE() << "unexpected opcode " << i->opc; return 0;
   }
}

/* Every form of a shifted global offset addresses (offset + base) <<
 * offset_shift bytes: generation 6 scales ((register << shift) + immediate) by
 * the access type, later generations add register and immediate bytes. */
TEST(QscEmitHelpers, ShiftedGlobalOffsets)
{
   // The three shapes of IR offset: a run-time value as it is, a run-time value shifted left by a
   // constant, and a constant. The shift is a kind of its own because generation 6 can fold it
   // into the access.
   enum Kind { REG, SHL, CONST };
   // Worked rows on generation 6 with 32-bit accesses, whose immediates count dwords. SHL 1, base
   // 3, offset_shift 2 is ((x << 1) + 3) << 2 bytes, which the access can encode as it stands. SHL
   // 3, offset_shift 3 would need x << 4, over the limit of 3, so the ishl result is used with
   // shift 1. REG, base 4, offset_shift 2 has an immediate over 3 and needs arithmetic.
   const struct {
      unsigned gen, bits;
      Kind kind;
      uint32_t k; /* ishl amount, or the constant offset */
      int32_t base;
      unsigned offset_shift;
      bool compact; /* register used as it stands, no address arithmetic */
   } rows[] = {
      {6, 32, REG, 0, 1, 2, true},       {6, 32, SHL, 1, 3, 2, true},   {6, 32, SHL, 2, 0, 3, true},
      {6, 32, SHL, 3, 0, 3, true},       {6, 16, REG, 0, 1, 2, true},   {6, 8, REG, 0, 0, 2, true},
      {6, 32, REG, 0, 4, 0, false},      {6, 32, REG, 0, 4, 2, false},  {6, 32, REG, 0, 1, 6, false},
      {6, 32, CONST, 1100, 1, 2, false}, {6, 16, CONST, 3000, 0, 1, false}, {7, 32, REG, 0, 3, 0, true},
      {7, 32, REG, 0, 1, 2, false},      {7, 32, SHL, 2, 1, 2, false},  {7, 32, REG, 0, -1, 0, false},
      {7, 32, REG, 0, 70, 2, false},     {8, 32, CONST, 1100, 3, 2, false}, {8, 16, REG, 0, 5, 1, false},
   };
   for (const auto &row : rows) {
      // Loads and stores go through the same offset helper but carry their sources at different
      // positions, so both are run for each row.
      for (bool store : {false, true}) {
         SCOPED_TRACE(testing::Message() << "gen " << row.gen << " bits " << row.bits << " kind " << row.kind
                                         << " k " << row.k << " base " << row.base << " shift "
                                         << row.offset_shift << (store ? " store" : " load"));
         Emit f(row.gen);
         pyr_def *addr = pyr_undef(&f.b, 2, 32);
         pyr_def *x = pyr_undef(&f.b, 1, 32);
         // For SHL the offset is the result of an ishl on x, and both x and that result may serve
         // as the register of the access.
         pyr_def *off = row.kind == CONST ? pyr_imm_int(&f.b, int32_t(row.k))
                        : row.kind == SHL ? pyr_ishl(&f.b, x, pyr_imm_int(&f.b, int32_t(row.k)))
                                          : x;
         pyr_intrinsic_instr *intr;
         // A store defines nothing, hence last() for it and take() for the load.
         if (store) {
            _pyr_build_store_global_offset(&f.b, pyr_undef(&f.b, 1, row.bits), addr, off,
                                           {.write_mask = 1, .base = row.base,
                                            .offset_shift = row.offset_shift});
            intr = f.last();
         } else {
            intr = f.take(_pyr_build_load_global_offset(&f.b, 1, row.bits, addr, off,
                                                        {.base = row.base,
                                                         .offset_shift = row.offset_shift}));
         }
         // With an ishl, x is a source of the shift and not of the access, so bind_srcs wouldn't
         // reach it. The helper can fold the shift only if x already has a back-end value.
         f.bind(x);
         f.bind_srcs(intr);
         qsc_global_offset o = ldg_stg_offset(f.ctx, intr);
         ASSERT_FALSE(f.ctx->error);
         // On generation 6 register and immediate count units of the access type, so the final
         // scale is 0, 1 or 2 for 8, 16 and 32 bits. From generation 7 they count bytes and the
         // scale is 0.
         const unsigned type_shift = row.gen >= 7 ? 0 : row.bits == 8 ? 0 : row.bits == 16 ? 1 : 2;
         if (row.gen >= 7) {
            EXPECT_EQ(o.shift, 0u);
         }
         EXPECT_LE(o.shift, 3u);
         EXPECT_GE(o.imm, 0);
         // The immediate range of the shifted form: 0 to 255 bytes from generation 7, 0 to 3 units
         // on generation 6. Negative values don't fit, which is why the row with base -1 expects
         // address arithmetic.
         EXPECT_LE(o.imm, row.gen >= 7 ? 255 : 3);
         if (row.kind == CONST) {
            ASSERT_NE(o.reg, nullptr) << "the byte offset is beyond the 13-bit immediate";
         } else {
            ASSERT_NE(o.reg, nullptr);
            // Compact means that the register is one of the bound values itself. A row marked
            // false must produce a new instruction, so a change that loses or wrongly applies the
            // direct form shows up here even when the address is right.
            EXPECT_EQ(o.reg == f.val(x) || o.reg == f.val(off), row.compact);
            // d is the left shift still owed after the scale of the access type. For SHL 2 with
            // offset_shift 3 on 32 bits it is 3 - 2 = 1, and 2 + 1 = 3 still fits the shift field,
            // so x is used and the ishl drops out.
            const int d = int(row.offset_shift) - int(type_shift);
            if (row.gen == 6 && row.kind == SHL && int(row.k) + d <= 3) {
               EXPECT_EQ(o.reg, f.val(x)) << "the shift left folds into the shift immediate";
            }
         }
         /* byte offsets of 32-bit accesses stay 4-aligned */
         for (uint32_t xv : {0u, 4u, 8u, 1000u}) {
            // Multiples of 4 matter where a byte offset must be turned into dwords by a right
            // shift. With base 4 and offset_shift 0, x = 8 is byte 12, or dword 3, and no bits are
            // lost; x = 9 would have no exact form.
            std::map<qsc_instr *, uint32_t> uniforms = {{f.val(x), xv}};
            // The ishl result was bound as a constant-file read with no link to x, so its value
            // has to be given as well, and it must agree with x for the two ways of forming the
            // address to match.
            if (row.kind == SHL)
               uniforms[f.val(off)] = xv << row.k;
            const uint32_t ir_off = row.kind == CONST ? row.k : row.kind == SHL ? xv << row.k : xv;
            const uint32_t want = (ir_off + uint32_t(row.base)) << row.offset_shift;
            // Rebuilds the byte offset the way the access does. For 16 bits, base 1, offset_shift
            // 2 and x = 4 the wanted value is (4 + 1) << 2 = 20; the access holds shift 1 and
            // immediate 2, and ((4 << 1) + 2) << 1 is 20 too.
            const uint32_t got = ((offset_value(o.reg, uniforms) << o.shift) + uint32_t(o.imm)) << type_shift;
            EXPECT_EQ(got, want) << "offset " << xv;
         }
      }
   }
}

TEST(QscEmitHelpers, ReductionIdentities)
{
   // The identity is the value that leaves the other operand unchanged: 1.0 for fmul (0x3f800000,
   // or 0x3c00 in half precision), plus infinity for fmin, the largest integer for imin. The upper
   // bits count as well, since the whole word is compared: the 16-bit imax value is sign-extended
   // to 0xffff8000, the 16-bit iand value stays 0xffff, and the 8-bit umin value is 16 bits wide.
   const struct {
      pyr_op op;
      unsigned bits;
      uint32_t value;
   } rows[] = {
      {pyr_op_iadd, 32, 0},           {pyr_op_imul, 16, 1},           {pyr_op_fmul, 32, 0x3f800000},
      {pyr_op_fmul, 16, 0x3c00},      {pyr_op_fmin, 16, 0x7c00},      {pyr_op_fmin, 32, 0x7f800000},
      {pyr_op_fmax, 32, 0xff800000},  {pyr_op_fmax, 16, 0xfc00},      {pyr_op_imin, 32, 0x7fffffff},
      {pyr_op_imin, 16, 0x7fff},      {pyr_op_imax, 32, 0x80000000},  {pyr_op_imax, 16, 0xffff8000},
      {pyr_op_umin, 32, 0xffffffff},  {pyr_op_umin, 8, 0xffff},       {pyr_op_iand, 32, 0xffffffff},
      {pyr_op_iand, 16, 0xffff},      {pyr_op_iand, 1, 1},            {pyr_op_umax, 16, 0},
   };
   for (auto r : rows)
      EXPECT_EQ(get_reduce_identity(r.op, r.bits), r.value) << pyr_op_infos[r.op].name << " " << r.bits;
}

TEST(QscEmitHelpers, ImageCoordinateFlags)
{
   Emit f(6);
   // A cube is treated like the 2D array: its third coordinate, the face, selects a layer, so it
   // takes the A flag and not the 3D one.
   const struct {
      glsl_sampler_dim dim;
      bool array;
      unsigned n, flags;
   } rows[] = {{GLSL_SAMPLER_DIM_CUBE, false, 3, QSC_INSTR_A},
               {GLSL_SAMPLER_DIM_3D, false, 3, QSC_INSTR_3D},
               {GLSL_SAMPLER_DIM_2D, false, 2, 0},
               {GLSL_SAMPLER_DIM_2D, true, 3, QSC_INSTR_A}};
   for (auto r : rows) {
      pyr_def *lod = pyr_imm_int(&f.b, 0);
      pyr_def *sample = pyr_undef(&f.b, 1, 32);
      pyr_def *coord = pyr_undef(&f.b, 4, 32);
      pyr_def *image = pyr_imm_int(&f.b, 0);
      pyr_def *v = _pyr_build_image_load(&f.b, 4, 32, image, coord, sample, lod,
                                         {.image_dim = r.dim, .image_array = r.array});
      // Starts with all bits set, so the plain 2D row, which expects 0, fails if the helper leaves
      // the flags unwritten.
      unsigned flags = ~0u;
      EXPECT_EQ(qsc_get_image_coords(f.take(v), &flags), r.n) << r.dim;
      EXPECT_EQ(flags, r.flags) << r.dim;
   }
   // With no declared format the helper must assume the full four components, since a smaller
   // count could drop some that the image has.
   EXPECT_EQ(qsc_get_num_components_for_image_format(PIPE_FORMAT_NONE), 4u);
   EXPECT_EQ(qsc_get_num_components_for_image_format(PIPE_FORMAT_R32G32_UINT), 2u);
}

/* Bindless texture and sampler handles from (set, index) pairs; a negative
 * index is dynamic. */
struct Handles {
   // Held by reference, so a Handles object must not outlive the fixture it was made from.
   Emit &f;
   pyr_def *handle(unsigned set, int index)
   {
      pyr_def *i = index < 0 ? pyr_undef(&f.b, 1, 32) : pyr_imm_int(&f.b, index);
      // The index is bound here because the handle intrinsic itself is not translated: the helper
      // under test looks through it to the index value.
      f.bind(i);
      return _pyr_build_bindless_resource_qsc(&f.b, i, {.desc_set = set});
   }
};

TEST(QscEmitHelpers, BindlessSamplerSources)
{
   // Small indices in one set fit the instruction. Texture 20 doesn't, and a1.x takes over one
   // index, shifted left by 3: the sampler from generation 7 (5 << 3 = 40), the texture on
   // generation 6 (20 << 3 = 160). The low bits of a1.x hold the sampler's set when it differs
   // from the texture's, so set 2 with sampler 5 gives 2 | 40 = 42. A dynamic index, or 300, moves
   // the indices to a register pair (S2EN), leaving just the set for a1.x.
   const struct {
      unsigned gen, tset;
      int tidx;
      unsigned sset;
      int sidx;
      uint32_t flags, a1;
      bool samp_tex;
   } rows[] = {
      {7, 0, 3, 0, 5, QSC_INSTR_B, 0, false},
      {7, 0, 20, 0, 5, QSC_INSTR_B | QSC_INSTR_A1EN, 5 << 3, false},
      {6, 0, 20, 0, 5, QSC_INSTR_B | QSC_INSTR_A1EN, 20 << 3, false},
      {7, 1, -1, 2, 5, QSC_INSTR_B | QSC_INSTR_S2EN | QSC_INSTR_A1EN, 2, true},
      {7, 1, 3, 2, 5, QSC_INSTR_B | QSC_INSTR_A1EN, 2 | 5 << 3, false},
      {7, 0, 300, 0, 5, QSC_INSTR_B | QSC_INSTR_S2EN, 0, true},
   };
   for (auto r : rows) {
      Emit f(r.gen);
      Handles h{f};
      pyr_src t = pyr_src_for_ssa(h.handle(r.tset, r.tidx)), s = pyr_src_for_ssa(h.handle(r.sset, r.sidx));
      tex_src_info info = get_bindless_samp_src(f.ctx, &t, &s, nullptr, nullptr);
      EXPECT_EQ(info.flags, r.flags) << r.gen << " " << r.tidx;
      EXPECT_EQ(info.a1_val, r.a1) << r.tidx;
      EXPECT_EQ(info.samp_tex != nullptr, r.samp_tex) << r.tidx;
      // The base in the instruction is the texture's set. A sampler from another set therefore has
      // to name its own through a1.x.
      EXPECT_EQ(info.base, r.tset);
      EXPECT_EQ(f.variant->bindless_mask & 3, 3);
      if (r.samp_tex && r.tidx < 0) {
         // Follows the handle back to its index: the first component of the register pair must be
         // the very value bound for the texture index, not a copy.
         EXPECT_EQ(qsc_ssa_src_instr(info.samp_tex->srcs[0]), f.val(pyr_instr_as_intrinsic(pyr_def_instr(t.def))->src[0].def));
      }
   }
}

TEST(QscEmitHelpers, NonBindlessTextureSources)
{
   Emit f(6);
   pyr_tex_builder t = {};
   t.coord = pyr_undef(&f.b, 2, 32);
   t.dim = GLSL_SAMPLER_DIM_2D;
   t.dest_type = pyr_type_float32;
   // Different numbers for texture and sampler, so that a swap of the two halves of the register
   // pair would be seen.
   t.texture_index = 2;
   t.sampler_index = 7;
   pyr_def *texel = pyr_build_tex_struct(&f.b, pyr_texop_tex, t);
   tex_src_info info = get_tex_samp_tex_src(f.ctx, pyr_instr_as_tex(pyr_def_instr(texel)));
   EXPECT_EQ(info.flags, (uint32_t)QSC_INSTR_S2EN);
   EXPECT_EQ(info.tex_idx, 2u);
   EXPECT_EQ(info.samp_idx, 2u); /* the texture's index, as the prefetch expects */
   ASSERT_NE(info.samp_tex, nullptr);
   // Without bindless handles the slots travel in a pair of 16-bit values, the texture first and
   // the sampler second, even though both are constants.
   EXPECT_EQ(qsc_ssa_src_instr(info.samp_tex->srcs[0])->srcs[0]->uim_val, 2u);
   EXPECT_EQ(qsc_ssa_src_instr(info.samp_tex->srcs[1])->srcs[0]->uim_val, 7u);
   EXPECT_TRUE(info.samp_tex->srcs[1]->flags & QSC_REG_HALF);
   // The highest texture slot used is recorded in the context as a side effect of building the
   // sources.
   EXPECT_EQ(f.ctx->max_texture_index, 2u);
}

/* ------------------------------------------------------------ translations */

TEST(QscEmitUbo, GlobalAddressLoadSplitsTheOffset)
{
   for (unsigned gen : {5u, 6u, 7u, 8u}) {
      Emit f(gen);
      // The four dwords span bytes 1016 to 1031, but the immediate of each ldg must stay below
      // 1024. The excess, 1032 - 1024 = 8, is added to the pointer and the immediates start at
      // 1008, so the last one is 1020.
      pyr_def *offset = pyr_imm_int(&f.b, 1016);
      pyr_def *block = pyr_imm_int(&f.b, 1);
      pyr_def *v = _pyr_build_load_ubo(&f.b, 4, 32, block, offset, {});
      std::vector<qsc_instr *> r = f.run(f.take(v), emit_intrinsic_load_ubo);
      // Nothing is cut off here, so ssa_1 and ssa_2 are the bound block and offset. The 64-bit add
      // is done in halves: cmps.u.lt yields 1 if the low sum wrapped below the old low word, and
      // that carry goes into the high word. The four generations must print the same text.
      EXPECT_EQ(f.text(),
                "mov.u32u32 ssa_1, imm[0.000000,1,0x1]\n"
                "mov.u32u32 ssa_2, imm[0.000000,1016,0x3f8]\n"
                "mov.f32f32 ssa_3, c2.z\n"
                "mov.f32f32 ssa_4, c2.w\n"
                "mov.u32u32 ssa_5, imm[0.000000,8,0x8]\n"
                "add.s ssa_6, ssa_3, ssa_5\n"
                "cmps.u.lt ssa_7, ssa_6, ssa_3\n"
                "add.s ssa_8, ssa_4, ssa_7\n"
                "_meta:collect ssa_9 (wrmask=0x3), ssa_6, ssa_8\n"
                "mov.u32u32 ssa_10, imm[0.000000,1008,0x3f0]\n"
                "mov.u32u32 ssa_11, imm[0.000000,1,0x1]\n"
                "ldg ssa_12, ssa_9 (wrmask=0x3), ssa_10, ssa_11\n"
                "mov.u32u32 ssa_13, imm[0.000000,1012,0x3f4]\n"
                "mov.u32u32 ssa_14, imm[0.000000,1,0x1]\n"
                "ldg ssa_15, ssa_9 (wrmask=0x3), ssa_13, ssa_14\n"
                "mov.u32u32 ssa_16, imm[0.000000,1016,0x3f8]\n"
                "mov.u32u32 ssa_17, imm[0.000000,1,0x1]\n"
                "ldg ssa_18, ssa_9 (wrmask=0x3), ssa_16, ssa_17\n"
                "mov.u32u32 ssa_19, imm[0.000000,1020,0x3fc]\n"
                "mov.u32u32 ssa_20, imm[0.000000,1,0x1]\n"
                "ldg ssa_21, ssa_9 (wrmask=0x3), ssa_19, ssa_20\n")
         << gen;
      EXPECT_EQ(r[3]->cat6.type, (uint32_t)QSC_TYPE_U32);
   }
}

TEST(QscEmitUbo, ConstantFileCopies)
{
   // 255 is the last destination that fits the instruction. At 256 the register number goes
   // through a1.x, and the immediate source is then 0 so that the destination isn't counted twice.
   for (auto [dst, a1] : {std::pair{255u, false}, {256u, true}}) {
      Emit f(7);
      pyr_def *dst_base = pyr_imm_int(&f.b, (int)dst);
      pyr_def *addr = pyr_undef(&f.b, 2, 32);
      _pyr_build_copy_global_to_uniform_qsc(&f.b, addr, dst_base,
                                            {.base = 16, .range = 4});
      pyr_intrinsic_instr *intr = f.last();
      f.bind_srcs(intr);
      emit_intrinsic_copy_global_to_uniform(f.ctx, intr);
      // The copy defines no value that another instruction could use, so being in the block's
      // keeps is what holds it in the program.
      ASSERT_EQ(f.block->keeps_count, 1u);
      qsc_instr *ldg = f.block->keeps[0];
      EXPECT_EQ(ldg->opc, OPC_LDG_K);
      EXPECT_EQ(qsc_ssa_src_instr(ldg->srcs[0])->srcs[0]->uim_val, a1 ? 0u : 255u);
      EXPECT_EQ((ldg->flags & QSC_INSTR_A1EN) != 0, a1);
      EXPECT_EQ(ldg->address != nullptr, a1);
      // The constant-file write has to be visible as such to ordering, or a later read of those
      // constants could be moved ahead of the copy.
      EXPECT_EQ(ldg->access_kinds, (uint32_t)QSC_BARRIER_CONST_W);
      // The second source must sit in a shared register, so the test looks at the destination
      // flags of the instruction that makes it.
      EXPECT_TRUE(qsc_ssa_src_instr(ldg->srcs[1])->dsts[0]->flags & QSC_REG_SHARED);
   }
}

TEST(QscEmitBarrier, FencesAndBarPerGeneration)
{
   // The same request differs by generation. Shared memory needs the L scope on 5 but not on 6. A
   // device-scope acquire on 7 is a fence with the read and global scopes followed by ccinv, while
   // 6 has no ccinv and takes the full set of scopes. A release (semantics 2) keeps the write
   // scope and emits no ccinv.
   const struct {
      unsigned gen;
      zuna_shader_stage stage;
      unsigned exec, mscope, sem, modes;
      unsigned fence; /* scopes, 0 when none */
      bool ccinv, bar;
   } rows[] = {
      /* workgroup barrier on shared memory */
      {5, ZUNA_SHADER_COMPUTE, SCOPE_WORKGROUP, SCOPE_WORKGROUP, 3, 0x1000000,
       QSC_SCOPE_R | QSC_SCOPE_W | QSC_SCOPE_L, false, true},
      {6, ZUNA_SHADER_COMPUTE, SCOPE_WORKGROUP, SCOPE_WORKGROUP, 3, 0x1000000, QSC_SCOPE_R | QSC_SCOPE_W, false, true},
      /* device-scope acquire on storage buffers */
      {7, ZUNA_SHADER_COMPUTE, SCOPE_NONE, SCOPE_DEVICE, 1, 0x200, QSC_SCOPE_R | QSC_SCOPE_G, true, false},
      {6, ZUNA_SHADER_COMPUTE, SCOPE_NONE, SCOPE_DEVICE, 1, 0x200,
       QSC_SCOPE_R | QSC_SCOPE_W | QSC_SCOPE_G | QSC_SCOPE_L, false, false},
      {8, ZUNA_SHADER_COMPUTE, SCOPE_NONE, SCOPE_DEVICE, 2, 0x200,
       QSC_SCOPE_R | QSC_SCOPE_W | QSC_SCOPE_G | QSC_SCOPE_L, false, false},
      /* no bar in a tessellation-control shader */
      {7, ZUNA_SHADER_TESS_CTRL, SCOPE_WORKGROUP, SCOPE_NONE, 0, 0, 0, false, false},
   };
   for (auto r : rows) {
      Emit f(r.gen, r.stage);
      _pyr_build_barrier(&f.b, {.execution_scope = r.exec, .memory_scope = r.mscope, .memory_semantics = r.sem,
                                .memory_modes = r.modes});
      emit_intrinsic_barrier(f.ctx, f.last());
      std::vector<qsc_instr *> all = block_instrs(f.block);
      // i counts the instructions matched so far and so fixes the order fence, ccinv, bar. The
      // size check at the end then proves that nothing else was emitted.
      unsigned i = 0;
      if (r.fence) {
         ASSERT_GT(all.size(), i);
         EXPECT_EQ(all[i]->opc, OPC_FENCE);
         EXPECT_EQ(all[i]->cat7.scopes, r.fence) << r.gen << " " << r.modes;
         i++;
      }
      if (r.ccinv) {
         ASSERT_GT(all.size(), i);
         EXPECT_EQ(all[i]->opc, OPC_CCINV);
         EXPECT_EQ(all[i]->access_kinds, (uint32_t)QSC_BARRIER_BUFFER_W);
         i++;
      }
      if (r.bar) {
         ASSERT_GT(all.size(), i);
         EXPECT_EQ(all[i]->opc, OPC_BAR);
         EXPECT_EQ(all[i]->access_kinds, (uint32_t)QSC_BARRIER_EVERYTHING);
         // The bar must wait for outstanding work with both sync flags; without them earlier
         // accesses could still be in flight when the invocation reaches the barrier.
         EXPECT_EQ(all[i]->flags & (QSC_INSTR_SY | QSC_INSTR_SS), QSC_INSTR_SY | QSC_INSTR_SS);
         i++;
      }
      EXPECT_EQ(all.size(), i) << r.gen;
      // None of these instructions has a result that is used, so the keeps must hold as many as
      // were emitted.
      EXPECT_EQ(f.block->keeps_count, i);
      EXPECT_EQ(f.variant->has_barrier, r.bar);
   }
}

TEST(QscEmitIo, FragmentInputsByGeneration)
{
   for (unsigned gen : {5u, 6u, 7u}) {
      Emit f(gen, ZUNA_SHADER_FRAGMENT);
      // Location 5 starts at input component 5 * 4 = 20, and the read begins at its component 2,
      // so the two bary.f take 22 and 23 as their input numbers.
      pyr_def *ij = pyr_load_barycentric(&f.b, pyr_intrinsic_load_barycentric_pixel, INTERP_MODE_SMOOTH);
      pyr_def *v = _pyr_build_load_interpolated_input(&f.b, 2, 32, ij, pyr_imm_int(&f.b, 0),
                                                      {.base = 5, .component = 2, .io_semantics = 40});
      std::vector<qsc_instr *> r = f.run(f.take(v), [](qsc_context *c, pyr_intrinsic_instr *i, qsc_instr **) {
         setup_input(c, i);
      });
      ASSERT_FALSE(f.ctx->error);
      const qsc_variant_io &in = f.variant->input_regs[5];
      // Two components are read but the entry covers the whole vec4, so total_in is 4.
      // inputs_count is the location plus one, 6, although the five entries below it are not used
      // by this shader.
      EXPECT_EQ(in.compmask, 0xf);
      EXPECT_EQ(in.inloc, 20);
      EXPECT_EQ(in.slot, 40);
      EXPECT_TRUE(in.bary);
      EXPECT_FALSE(in.flat);
      EXPECT_EQ(f.variant->inputs_count, 6u);
      EXPECT_EQ(f.variant->total_in, 4u);
      ASSERT_EQ(r.size(), 2u);
      for (unsigned c = 0; c < 2; c++) {
         EXPECT_EQ(r[c]->opc, OPC_BARY_F);
         EXPECT_EQ(qsc_ssa_src_instr(r[c]->srcs[0])->srcs[0]->uim_val, 22u + c);
      }

      /* an unqualified colour with the key's flat-shading bit: flat.b from
       * generation 6, ldlv before */
      Emit g(gen, ZUNA_SHADER_FRAGMENT);
      // The bit must be set before the translation reads the key. It affects colours with no
      // interpolation qualifier, which is why the barycentric below is made with INTERP_MODE_NONE.
      g.variant->key.flags |= QSC_KEY_COLOR_INPUTS_FLAT;
      pyr_def *none = pyr_load_barycentric(&g.b, pyr_intrinsic_load_barycentric_pixel, INTERP_MODE_NONE);
      pyr_def *col = _pyr_build_load_interpolated_input(&g.b, 1, 32, none, pyr_imm_int(&g.b, 0),
                                                        {.base = 0, .io_semantics = VARYING_SLOT_COL0});
      std::vector<qsc_instr *> cr = g.run(g.take(col), [](qsc_context *c, pyr_intrinsic_instr *i, qsc_instr **) {
         setup_input(c, i);
      });
      EXPECT_EQ(cr[0]->opc, gen >= 6 ? OPC_FLAT_B : OPC_LDLV) << gen;
      EXPECT_TRUE(g.variant->input_regs[0].flat);
      EXPECT_TRUE(g.variant->input_regs[0].rasterflat);
   }
}

TEST(QscEmitIo, VertexInputsMergeAndOutputsFillHoles)
{
   Emit f(6, ZUNA_SHADER_VERTEX);
   auto input = [](qsc_context *c, pyr_intrinsic_instr *i, qsc_instr **) { setup_input(c, i); };
   // The two halves of attribute 1 are separate IR loads. The second has to widen the input made
   // by the first to mask 0xf instead of adding another, as the single entry in ir->inputs shows.
   pyr_def *lo = _pyr_build_load_input(&f.b, 2, 32, pyr_imm_int(&f.b, 0), {.base = 1, .io_semantics = 16});
   pyr_def *hi =
      _pyr_build_load_input(&f.b, 2, 32, pyr_imm_int(&f.b, 0), {.base = 1, .component = 2, .io_semantics = 16});
   f.run(f.take(lo), input);
   std::vector<qsc_instr *> h = f.run(f.take(hi), input);
   ASSERT_EQ(f.ir->inputs_count, 1u);
   EXPECT_EQ(f.ir->inputs[0]->dsts[0]->wrmask, 0xf);
   EXPECT_EQ(f.variant->input_regs[1].compmask, 0xf);
   EXPECT_EQ(f.variant->generic_attribs, 2u);
   // Component 3 of attribute 1 is slot 1 * 4 + 3. The result of the load and the entry in the
   // input table must be the same instruction.
   EXPECT_EQ(h[1], f.ctx->inputs[4 + 3]);

   /* only component 2 written: 0 and 1 become 0.0, 3 stays absent */
   pyr_def *x = pyr_undef(&f.b, 1, 32);
   // Location 3 starts at slot 12, so the value lands in slot 14. Slots 12 and 13 below it are
   // filled with zeros, while slot 15 above it is left null, so later code has to cope with a null
   // in the table.
   _pyr_build_store_output(&f.b, x, pyr_imm_int(&f.b, 0),
                           {.base = 3, .component = 2, .io_semantics = VARYING_SLOT_VAR0 + 1});
   pyr_intrinsic_instr *st = f.last();
   f.bind_srcs(st);
   setup_output(f.ctx, st);
   ASSERT_FALSE(f.ctx->error);
   for (unsigned c : {0u, 1u}) {
      ASSERT_NE(f.ctx->outputs[12 + c], nullptr);
      EXPECT_TRUE(f.ctx->outputs[12 + c]->srcs[0]->flags & QSC_REG_IMMED);
      EXPECT_EQ(f.ctx->outputs[12 + c]->srcs[0]->uim_val, 0u);
   }
   EXPECT_EQ(f.ctx->outputs[14], f.val(x));
   EXPECT_EQ(f.ctx->outputs[15], nullptr);
   EXPECT_EQ(f.variant->outputs_count, 4u);
   EXPECT_EQ(f.variant->output_regs[3].slot, VARYING_SLOT_VAR0 + 1);
}

TEST(QscEmitIo, FragCoordMadeOnce)
{
   Emit f(6, ZUNA_SHADER_FRAGMENT);
   // The block already ends in a jump when the coordinate is asked for, so what get_frag_coord
   // makes must go in front of it. The last check of the test compares the terminator with this
   // instruction.
   qsc_instr *end = qsc_instr_create_at_end(f.block, OPC_JUMP, 0, 0);
   (void)end;
   pyr_def *a = _pyr_build_load_frag_coord(&f.b);
   pyr_def *b2 = _pyr_build_load_frag_coord(&f.b);
   // The channel reads are what give the loads their users: components 0 and 3 are read, so
   // fragcoord_compmask is 0x9, while the input itself covers the four components.
   pyr_channel(&f.b, a, 0);
   pyr_channel(&f.b, b2, 3);
   qsc_instr *const *x = get_frag_coord(f.ctx, f.take(a));
   qsc_instr *const *y = get_frag_coord(f.ctx, f.take(b2));
   // Two loads, one set of instructions: the second call returns what the first one made.
   EXPECT_EQ(x[0], y[0]);
   EXPECT_EQ(f.variant->inputs_count, 1u);
   EXPECT_EQ(f.variant->input_regs[0].slot, SYSTEM_VALUE_FRAG_COORD);
   EXPECT_EQ(f.variant->input_regs[0].compmask, 0xf);
   EXPECT_EQ(f.variant->fragcoord_compmask, 0x9);
   EXPECT_EQ(x[0]->opc, OPC_MUL_F);
   // x and y arrive as fixed-point integers with four fractional bits. They are converted to float
   // and multiplied by 1/16 = 0.0625.
   EXPECT_EQ(qsc_ssa_src_instr(x[0]->srcs[1])->srcs[0]->fim_val, 0.0625f);
   unsigned muls = 0;
   qsc_foreach_instr (i, &f.block->instr_list)
      muls += i->opc == OPC_MUL_F;
   // One multiplication for x and one for y. A second copy of the coordinate would make it four.
   EXPECT_EQ(muls, 2u);
   EXPECT_EQ(qsc_block_get_terminator(f.block), end);
}

/* Each fails the compile with its message, before any table entry. */
TEST(QscEmitFailures, ReportedThroughTheContext)
{
   // Has to exist before the first failing case, as it collects the messages that check()
   // searches.
   LogCapture log;
   auto check = [](Emit &f, const char *msg) {
      EXPECT_TRUE(f.ctx->error) << msg;
      EXPECT_NE(qsc_test_log_errors().find(msg), std::string::npos) << qsc_test_log_errors();
      // The captured text is cleared after a match, so a message from an earlier case can't
      // satisfy the search of a later one.
      qsc_test_log_errors().clear();
   };
   auto input = [](qsc_context *c, pyr_intrinsic_instr *i, qsc_instr **) { setup_input(c, i); };
   {
      Emit f(6, ZUNA_SHADER_VERTEX);
      // The undef offset is bound as a constant-file read, so the input location isn't known at
      // compile time and the load can't be assigned a slot.
      pyr_def *v = _pyr_build_load_input(&f.b, 1, 32, pyr_undef(&f.b, 1, 32), {.io_semantics = 16});
      f.run(f.take(v), input);
      check(f, "failed assert: pyr_src_is_const(intr->src[coord ? 1 : 0])\n");
      EXPECT_EQ(f.variant->inputs_count, 0u);
   }
   {
      Emit f(6, ZUNA_SHADER_FRAGMENT);
      pyr_def *ij = pyr_load_barycentric(&f.b, pyr_intrinsic_load_barycentric_pixel, INTERP_MODE_SMOOTH);
      // The fragment position isn't an ordinary varying: it is read as a system value through the
      // frag-coord load. Asking for its slot as an interpolated input must stop before total_in
      // grows.
      pyr_def *v = _pyr_build_load_interpolated_input(&f.b, 1, 32, ij, pyr_imm_int(&f.b, 0),
                                                      {.io_semantics = VARYING_SLOT_POS});
      f.run(f.take(v), input);
      check(f, "failed assert: slot != VARYING_SLOT_POS\n");
      EXPECT_EQ(f.variant->inputs_count, 0u);
      EXPECT_EQ(f.variant->total_in, 0u);
   }
   {
      /* an attribute past the context's input slots: nothing recorded */
      Emit f(6, ZUNA_SHADER_VERTEX);
      // Component 2 of location 1 is slot 6, the first index that isn't below a limit of 6. The
      // check has to come before the input is created, or the input lists would keep a half-made
      // entry.
      f.ctx->ninputs = 6;
      pyr_def *v =
         _pyr_build_load_input(&f.b, 2, 32, pyr_imm_int(&f.b, 0), {.base = 1, .component = 2, .io_semantics = 16});
      f.run(f.take(v), input);
      check(f, "failed assert: idx < ctx->ninputs\n");
      EXPECT_EQ(f.variant->inputs_count, 0u);
      EXPECT_EQ(f.ir->inputs_count, 0u);
   }
   {
      Emit f(6, ZUNA_SHADER_VERTEX);
      pyr_def *offset = pyr_imm_int(&f.b, 0);
      pyr_def *value = pyr_undef(&f.b, 1, 32);
      // An output at location n needs a count of n + 1, as location 3 gave 4 in the vertex test.
      // Location 34 would need 35, which is over the size of the outputs array, and the stored
      // count must still be 0 afterwards.
      _pyr_build_store_output(&f.b, value, offset,
                              {.base = 34, .io_semantics = VARYING_SLOT_VAR0});
      pyr_intrinsic_instr *st = f.last();
      f.bind_srcs(st);
      setup_output(f.ctx, st);
      check(f, "failed assert: so->outputs_count <= ARRAY_SIZE(so->outputs)\n");
      EXPECT_EQ(f.variant->outputs_count, 0u);
      EXPECT_EQ(f.variant->output_regs[34].slot, 0u);
   }
   {
      Emit f(6, ZUNA_SHADER_VERTEX);
      pyr_def *offset = pyr_imm_int(&f.b, 0);
      pyr_def *value = pyr_undef(&f.b, 4, 32);
      // Clip vertex has no place among the outputs of this back end. The message names the stage
      // and the slot, so a failing shader can be identified from the log alone.
      _pyr_build_store_output(&f.b, value, offset,
                              {.io_semantics = VARYING_SLOT_CLIP_VERTEX});
      pyr_intrinsic_instr *st = f.last();
      f.bind_srcs(st);
      setup_output(f.ctx, st);
      check(f, "unknown VERT shader output name: VARYING_SLOT_CLIP_VERTEX\n");
   }
   {
      Emit f(7);
      pyr_def *lod = pyr_imm_int(&f.b, 0);
      pyr_def *image = pyr_imm_int(&f.b, 0);
      // A size has at most three components. The fourth asked for here must be rejected instead of
      // leaving a result with no value.
      pyr_def *v = _pyr_build_image_size(&f.b, 4, image, lod, {});
      f.run(f.take(v), [](qsc_context *c, pyr_intrinsic_instr *i, qsc_instr **d) {
         c->funcs->emit_intrinsic_image_size(c, i, d);
      });
      check(f, "failed assert: intr->num_components <= 3\n");
   }
   {
      Emit f(6);
      // A 64-bit integer target has no matching conversion type, so the emitter reports it instead
      // of choosing a narrower one.
      pyr_def *v = _pyr_build_convert_alu_types(&f.b, 64, pyr_undef(&f.b, 1, 32),
                                                {.src_type = pyr_type_uint32, .dest_type = pyr_type_uint64});
      f.run(f.take(v), emit_intrinsic_convert_alu_types);
      check(f, "Unhandled convert_alu_types type\n");
   }
   {
      Emit f(5);
      pyr_def *data = pyr_undef(&f.b, 1, 32);
      pyr_def *addr = pyr_undef(&f.b, 2, 32);
      // Generation 5 uses the older function table, where the global atomic has no encoding. The
      // failure must leave the keeps empty, so no partial instruction stays in the block.
      pyr_def *v = _pyr_build_global_atomic(&f.b, 32, addr, data,
                                            {.atomic_op = pyr_atomic_op_iadd});
      f.run(f.take(v), [](qsc_context *c, pyr_intrinsic_instr *i, qsc_instr **d) {
         d[0] = c->funcs->emit_intrinsic_atomic_global(c, i);
      });
      check(f, "global_atomic has no form on generation 5\n");
      EXPECT_EQ(f.block->keeps_count, 0u);
   }
}


/* One memory family per row (a kept store or atomic prints again under the
 * block's keeps): the IR access made by `make`, translated on
 * `gen`, printed. */
struct MemRow {
   const char *name;
   unsigned gen;
   // Must build the access last, since the loop picks up the final instruction of the shader. The
   // order in which it creates the sources doesn't affect the numbering, which comes from
   // bind_srcs. The returned definition is not used.
   pyr_def *(*make)(pyr_builder *b);
   // d is null for accesses without a result, so the store rows don't touch it.
   void (*emit)(qsc_context *c, pyr_intrinsic_instr *i, qsc_instr **d);
   // Starts after the bound sources: with three of them the first number in the text is ssa_4.
   const char *expect;
};

TEST(QscEmitMemory, FamiliesPrintAsExpected)
{
   static const MemRow rows[] = {
      {"ssbo load, 7-bit immediate", 6,
       [](pyr_builder *b) {
          // The instruction's immediate reaches 127, so 200 is split: 128 goes into the register
          // operand and 72 stays as the immediate, and 128 + 72 = 200. A fitting offset wouldn't
          // need the register part.
          pyr_def *imm_off = pyr_imm_int(b, 200);
          pyr_def *off = pyr_undef(b, 1, 32);
          pyr_def *res = pyr_imm_int(b, 1);
          return _pyr_build_load_ssbo_qsc(b, 2, 32, res, off, imm_off, {});
       },
       [](qsc_context *c, pyr_intrinsic_instr *i, qsc_instr **d) { emit_intrinsic_load_ssbo(c, i, d); },
       "mov.u32u32 ssa_4, imm[0.000000,128,0x80]\n"
       "mov.u32u32 ssa_5, imm[0.000000,72,0x48]\n"
       "ldib ssa_6 (wrmask=0x3), ssa_1, ssa_4, ssa_5\n"
       "_meta:split ssa_7, ssa_6 (wrmask=0x3), off=0\n"
       "_meta:split ssa_8, ssa_6 (wrmask=0x3), off=1\n"},
      {"ssbo store, 8-bit", 7,
       [](pyr_builder *b) {
          pyr_def *off2 = pyr_undef(b, 1, 32);
          pyr_def *off = pyr_undef(b, 1, 32);
          pyr_def *res = pyr_imm_int(b, 0);
          // The u2u8 isn't translated: bind gives it a constant-file read like the rest. The and
          // with 0xff in the listing is therefore the store's own narrowing of the value to eight
          // bits.
          pyr_def *value = pyr_u2u8(b, pyr_undef(b, 1, 32));
          return _pyr_build_store_ssbo_qsc(b, value, res, off, off2, {.write_mask = 1});
       },
       [](qsc_context *c, pyr_intrinsic_instr *i, qsc_instr **) { c->funcs->emit_intrinsic_store_ssbo(c, i); },
       /* the typed store reads four components, all of them its source */
       "mov.u8u8 ssa_5, imm[0.000000,255,0xff]\n"
       "and.b hssa_6, ssa_1, ssa_5\n"
       "mov.u8u8 ssa_7, imm[0.000000,0,0x0]\n"
       "mov.u8u8 ssa_8, imm[0.000000,0,0x0]\n"
       "mov.u8u8 ssa_9, imm[0.000000,0,0x0]\n"
       "_meta:collect hssa_10 (wrmask=0xf), hssa_6, hssa_7, hssa_8, hssa_9\n"
       "mov.u32u32 ssa_11, imm[0.000000,0,0x0]\n"
       "stib ssa_2, ssa_4, ssa_11, hssa_10 (wrmask=0xf)\n"
       "stib ssa_2, ssa_4, ssa_11, hssa_10 (wrmask=0xf)\n"},
      {"ssbo compare-exchange, 64-bit", 8,
       [](pyr_builder *b) {
          pyr_def *off2 = pyr_undef(b, 1, 32);
          // Sources bind in the order resource, offset, data, compare, second offset, so data is
          // ssa_3 and compare ssa_4. The hardware wants them the other way round, after two filler
          // components. The destination is tied to this vector, and the old value comes back in
          // its first two components, which the splits take out.
          pyr_def *cmp = pyr_undef(b, 1, 64);
          pyr_def *data = pyr_undef(b, 1, 64);
          pyr_def *off = pyr_undef(b, 1, 32);
          pyr_def *res = pyr_imm_int(b, 0);
          return _pyr_build_ssbo_atomic_swap_qsc(b, 64, res, off, data, cmp, off2,
                                                 {.atomic_op = pyr_atomic_op_cmpxchg});
       },
       [](qsc_context *c, pyr_intrinsic_instr *i, qsc_instr **d) { d[0] = c->funcs->emit_intrinsic_atomic_ssbo(c, i); },

       "mov.u32u32 ssa_6, imm[0.000000,0,0x0]\n"
       "mov.u32u32 ssa_7, imm[0.000000,0,0x0]\n"
       "_meta:collect ssa_8 (wrmask=0x3), ssa_6, ssa_7\n"
       "_meta:collect ssa_9 (wrmask=0xf), ssa_6, ssa_7, ssa_4, ssa_3\n"
       "atomic.b.cmpxchg (tied)ssa_10 (wrmask=0xf), ssa_1, ssa_5, (tied)ssa_9 (wrmask=0xf)\n"
       "_meta:split ssa_11, ssa_10 (wrmask=0xf), off=0\n"
       "_meta:split ssa_12, ssa_10 (wrmask=0xf), off=1\n"
       "_meta:collect ssa_13 (wrmask=0x3), ssa_11, ssa_12\n"
       "atomic.b.cmpxchg (tied)ssa_10 (wrmask=0xf), ssa_1, ssa_5, (tied)ssa_9 (wrmask=0xf)\n"},
      {"ssbo load, generation 5", 5,
       [](pyr_builder *b) {
          // Generation 5 uses ldgb with two forms of the offset: the byte offset as a pair with a
          // zero high half, and the second offset source as it stands.
          pyr_def *off2 = pyr_undef(b, 1, 32);
          pyr_def *off = pyr_undef(b, 1, 32);
          pyr_def *res = pyr_imm_int(b, 1);
          return _pyr_build_load_ssbo_qsc(b, 1, 32, res, off, off2, {});
       },
       [](qsc_context *c, pyr_intrinsic_instr *i, qsc_instr **d) { emit_intrinsic_load_ssbo(c, i, d); },
       "mov.u32u32 ssa_4, imm[0.000000,0,0x0]\n"
       "_meta:collect ssa_5 (wrmask=0x3), ssa_2, ssa_4\n"
       "ldgb ssa_6, ssa_1, ssa_5 (wrmask=0x3), ssa_3\n"},
      {"global load, offset 4096", 7,
       [](pyr_builder *b) {
          // 4096 is one past the signed immediate, so the ldg.a form with a register is used, with
          // zero for its shift and its immediate and a count of 1.
          pyr_def *off = pyr_imm_int(b, 4096);
          pyr_def *addr = pyr_undef(b, 2, 32);
          return _pyr_build_load_global_offset(b, 1, 32, addr, off, {});
       },
       [](qsc_context *c, pyr_intrinsic_instr *i, qsc_instr **d) { c->funcs->emit_intrinsic_load_global(c, i, d); },

       "_meta:collect ssa_4 (wrmask=0x3), ssa_1, ssa_2\n"
       "mov.u32u32 ssa_5, imm[0.000000,4096,0x1000]\n"
       "mov.u32u32 ssa_6, imm[0.000000,0,0x0]\n"
       "mov.u32u32 ssa_7, imm[0.000000,0,0x0]\n"
       "mov.u32u32 ssa_8, imm[0.000000,1,0x1]\n"
       "ldg.a ssa_9, ssa_4 (wrmask=0x3), ssa_5, ssa_6, ssa_7, ssa_8\n"},
      {"shared load", 6,
       [](pyr_builder *b) { return _pyr_build_load_shared(b, 2, 16, pyr_undef(b, 1, 32), {.base = 8}); },
       emit_intrinsic_load_shared,
       "mov.u32u32 ssa_2, imm[0.000000,8,0x8]\n"
       "mov.u32u32 ssa_3, imm[0.000000,2,0x2]\n"
       "ldl hssa_4 (wrmask=0x3), ssa_1, ssa_2, ssa_3\n"
       "_meta:split hssa_5, hssa_4 (wrmask=0x3), off=0\n"
       "_meta:split hssa_6, hssa_4 (wrmask=0x3), off=1\n"},
      {"scratch store at 5000", 6,
       [](pyr_builder *b) {
          // The listing shows the 8192 base but not the immediate of -3192 that brings it back to
          // 5000; the scratch case of the helper tests covers that half.
          pyr_def *off = pyr_imm_int(b, 5000);
          pyr_def *value = pyr_undef(b, 2, 32);
          return _pyr_build_store_scratch(b, value, off, {.write_mask = 3});
       },
       [](qsc_context *c, pyr_intrinsic_instr *i, qsc_instr **) { emit_intrinsic_store_scratch(c, i); },
       "mov.u32u32 ssa_4, imm[0.000000,8192,0x2000]\n"
       "_meta:collect ssa_5 (wrmask=0x3), ssa_1, ssa_2\n"
       "mov.u32u32 ssa_6, imm[0.000000,2,0x2]\n"
       "stp ssa_4, ssa_5 (wrmask=0x3), ssa_6\n"
       "stp ssa_4, ssa_5 (wrmask=0x3), ssa_6\n"},
      {"sparse image load", 7,
       [](pyr_builder *b) {
          pyr_def *lod = pyr_imm_int(b, 0);
          pyr_def *sample = pyr_undef(b, 1, 32);
          pyr_def *coord = pyr_undef(b, 4, 32);
          pyr_def *image = pyr_imm_int(b, 1);
          // Five components are asked for: four texel values from ldib and, as the fifth, the
          // residency result from a separate ldib.rck with the same operands. Image 1 becomes slot
          // 3 because the loop declares two SSBOs.
          return _pyr_build_image_sparse_load(b, 5, 32, image, coord, sample, lod,
                                              {.image_dim = GLSL_SAMPLER_DIM_2D, .dest_type = pyr_type_float32});
       },
       [](qsc_context *c, pyr_intrinsic_instr *i, qsc_instr **d) { c->funcs->emit_intrinsic_load_image(c, i, d); },

       "mov.u32u32 ssa_8, imm[0.000000,3,0x3]\n"
       "_meta:collect ssa_9 (wrmask=0x3), ssa_2, ssa_3\n"
       "mov.u32u32 ssa_10, imm[0.000000,0,0x0]\n"
       "ldib ssa_11 (wrmask=0xf), ssa_8, ssa_9 (wrmask=0x3), ssa_10\n"
       "_meta:split ssa_12, ssa_11 (wrmask=0xf), off=0\n"
       "_meta:split ssa_13, ssa_11 (wrmask=0xf), off=1\n"
       "_meta:split ssa_14, ssa_11 (wrmask=0xf), off=2\n"
       "_meta:split ssa_15, ssa_11 (wrmask=0xf), off=3\n"
       "ldib.rck ssa_16, ssa_8, ssa_9 (wrmask=0x3), ssa_10\n"},
   };
   for (const MemRow &r : rows) {
      Emit f(r.gen);
      // Both settings must be in place before the access is translated: one lets SSBO offsets be
      // folded into the instruction, the other moves the image slots up by 2.
      f.info.has_ssbo_imm_offsets = true;
      f.b.shader->info.num_ssbos = 2;
      pyr_def *v = r.make(&f.b);
      pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(pyr_block_last_instr(pyr_impl_last_block(f.b.impl)));
      (void)v;
      f.bind_srcs(intr);
      // Taken between binding and translation, so it counts just the instructions made for the
      // sources. Each prints as one line, and the loop below drops that many lines from the front.
      const unsigned skip = (unsigned)block_instrs(f.block).size();
      // Accesses without a result must not open a definition, so stores get a null destination
      // array.
      if (pyr_intrinsic_infos[intr->intrinsic].has_dest) {
         qsc_instr **dst = qsc_get_def(f.ctx, &intr->def, intr->def.num_components);
         r.emit(f.ctx, intr, dst);
         qsc_put_def(f.ctx, &intr->def);
      } else {
         r.emit(f.ctx, intr, nullptr);
      }
      EXPECT_FALSE(f.ctx->error) << r.name;
      std::string t = f.text();
      for (unsigned i = 0; i < skip; i++)
         t = t.substr(t.find('\n') + 1);
      EXPECT_EQ(t, r.expect) << r.name;
   }
}


TEST(QscEmitPhi, BackEndBlocksGetTheirOwnPhi)
{
   Emit f(6);
   pyr_def *cond = pyr_undef(&f.b, 1, 1);
   pyr_if *nif = pyr_push_if(&f.b, cond);
   pyr_def *a = pyr_undef(&f.b, 1, 32);
   pyr_block *then_block = pyr_impl_last_block(f.b.impl);
   (void)then_block;
   pyr_push_else(&f.b, nif);
   pyr_def *b2 = pyr_undef(&f.b, 1, 32);
   pyr_pop_if(&f.b, nif);
   pyr_def *merged = pyr_if_phi(&f.b, pyr_iadd(&f.b, a, a), b2);
   pyr_phi_instr *pphi = pyr_instr_as_phi(pyr_def_instr(merged));
   pyr_phi_src *then_src = nullptr;
   // The order of the phi sources isn't relied on. The wanted one is recognised by its value,
   // since the other side is an undef.
   pyr_foreach_phi_src (s, pphi)
      if (pyr_def_instr(s->src.def)->type != pyr_instr_type_undef)
         then_src = s;
   ASSERT_NE(then_src, nullptr);
   // Bound by hand because the IR blocks are not translated here; read_phi_src then finds the
   // value as if its block had been emitted.
   f.bind(then_src->src.def);

   /* the IR's then block, then a block the back end put between it and the merge */
   qsc_block *from_ir = f.block;
   // Setting pyr_block marks the back-end block as the translation of the IR predecessor. The
   // inserted block has no such link, which is what sends read_phi_src to its predecessors.
   from_ir->pyr_block = then_src->pred;
   qsc_block *inserted = f.add_block();
   qsc_block_add_predecessor(inserted, from_ir);
   qsc_instr *phi = qsc_instr_create_at_end(f.add_block(), OPC_META_PHI, 1, 2);
   qsc_ssa_dst(phi, 0);
   // The lookup needs the IR phi and the component number from this instruction. The block it sits
   // in is not connected to the others.
   phi->phi.pyr_phi = pphi;
   phi->phi.comp = 0;

   qsc_instr *nphi = read_phi_src(f.ctx, inserted, phi, pphi);
   ASSERT_NE(nphi, nullptr);
   EXPECT_EQ(nphi->opc, OPC_META_PHI);
   EXPECT_EQ(nphi->block, inserted);
   // One source per predecessor of the inserted block, and it has one, although the original phi
   // has two.
   ASSERT_EQ(nphi->num_srcs, 1u);
   EXPECT_EQ(qsc_ssa_src_instr(nphi->srcs[0]), f.val(then_src->src.def));
   /* the undefined else value gives no source */
   pyr_foreach_phi_src (s, pphi)
      if (s != then_src) {
         // The same back-end block is now presented as the other IR predecessor. The caller has to
         // handle the null that an undefined value gives.
         from_ir->pyr_block = s->pred;
         EXPECT_EQ(read_phi_src(f.ctx, from_ir, phi, pphi), nullptr);
      }
}


TEST(QscEmitMisc, ConversionsAndBroadcast)
{
   // The first number is the IR rounding mode, the second the field in the instruction: 2 and 3
   // carry over unchanged, 4 becomes 0.
   for (auto [round, expect] : {std::pair{2u, 2u}, {3u, 3u}, {4u, 0u}}) {
      Emit f(7);
      pyr_def *v = _pyr_build_convert_alu_types(
         &f.b, 16, pyr_undef(&f.b, 2, 32),
         {.src_type = pyr_type_uint32, .dest_type = pyr_type_float16, .rounding_mode = round, .saturate = 1});
      std::vector<qsc_instr *> r = f.run(f.take(v), emit_intrinsic_convert_alu_types);
      ASSERT_EQ(r.size(), 2u);
      // A vector conversion is split into one mov-type instruction per component, and the rounding
      // and saturate settings must be on both of them.
      for (qsc_instr *c : r) {
         EXPECT_EQ(c->cat1.from_type, (uint32_t)QSC_TYPE_U32);
         EXPECT_EQ(c->cat1.to_type, (uint32_t)QSC_TYPE_F16);
         EXPECT_EQ(c->cat1.rounding, expect) << round;
         EXPECT_TRUE(c->flags & QSC_INSTR_SAT);
      }
   }
   Emit f(7);
   pyr_def *mask = pyr_undef(&f.b, 1, 32);
   pyr_def *id = pyr_undef(&f.b, 1, 32);
   pyr_def *value = pyr_undef(&f.b, 1, 32);
   pyr_def *v = _pyr_build_brcst_active_qsc(&f.b, value, id, mask, {.cluster_size = 4});
   pyr_intrinsic_instr *intr = f.take(v);
   f.bind_srcs(intr);
   qsc_instr *b = emit_intrinsic_brcst_active(f.ctx, intr);
   EXPECT_EQ(b->cat5.cluster, 4u);
   // The operands change places: IR source 1 comes first in the instruction and IR source 0
   // second, where it can be tied to the destination.
   EXPECT_EQ(qsc_ssa_src_instr(b->srcs[0]), f.val(intr->src[1].def));
   EXPECT_EQ(qsc_ssa_src_instr(b->srcs[1]), f.val(intr->src[0].def));
   EXPECT_EQ(b->dsts[0]->tied, b->srcs[1]); /* the default comes back where no lane broadcasts */
}

} // namespace

/* --------------------------------------------- fixtures through the harness */

namespace {

// Expands to two values, separated by a comma, so that it works both inside a braced initialiser
// and as constructor arguments. The #undef at the end keeps it out of files compiled in the same
// batch.
#define QSC_GEN5 530, 0x50300ffull

// gpu and chip choose the compiler that QscTranslate creates. gen is for failure messages and for
// the places where a test itself depends on the generation.
struct Gen {
   uint32_t gpu;
   uint64_t chip;
   unsigned gen;
};
const Gen kGen4 = {430, 0x40300ffull, 4}, kGen5 = {QSC_GEN5, 5}, kGen6 = {QSC_GEN6, 6}, kGen7 = {QSC_GEN7, 7}, kGen8 = {QSC_GEN8, 8};

/* One IR fixture translated on one generation and printed from its mark. */
struct Fixture {
   const char *name;
   Gen gen;
   zuna_shader_stage stage;
   // Builds the IR. It may call mark() again after its own setup, which moves the start of the
   // listing past values that are of no interest.
   std::function<void(QscTranslate &)> build;
   // The printed text from the last mark on. The ssa numbers go on from the setup, so adding a
   // value to the setup shifts the numbers here.
   const char *golden;
   /* what the listing does not show */
   std::function<void(QscTranslate &)> check = nullptr;
};

// The order is fixed: mark, build the IR, translate, print, then run the extra check, which needs
// the finished context. The expectations don't abort, so one bad row doesn't hide the result of
// the rows after it.
void run_fixtures(const std::vector<Fixture> &rows)
{
   for (const Fixture &r : rows) {
      QscTranslate t(r.gen.gpu, r.gen.chip, r.stage);
      // A default for fixtures that place no mark themselves, such as the frag-coord one: their
      // listing begins with the first instruction of the translation.
      t.mark();
      r.build(t);
      EXPECT_TRUE(t.translate()) << r.name;
      EXPECT_EQ(t.text(), r.golden) << r.name << " gen" << r.gen.gen;
      // The text compares names alone. This also checks that the instructions form valid SSA.
      EXPECT_QSC_SSA_VALID(t.ctx->ir);
      if (r.check)
         r.check(t);
   }
}

/* The scopes of the block's fence (the listing does not show them). */
std::function<void(QscTranslate &)> fence_scopes(unsigned scopes)
{
   // Captured by value, as the returned function runs long after this call has ended. A block
   // without a fence would pass the loop unnoticed, so the listing of the row has to show that
   // there is one.
   return [scopes](QscTranslate &t) {
      qsc_foreach_instr (i, &t.block->instr_list)
         if (i->opc == OPC_FENCE) {
            EXPECT_EQ(i->cat7.scopes, scopes);
         }
   };
}

void barrier(QscTranslate &t, unsigned exec, unsigned mscope, unsigned sem, unsigned modes)
{
   // Marks before building, so the listing holds what the barrier itself produced.
   t.mark();
   _pyr_build_barrier(&t.b, {.execution_scope = exec, .memory_scope = mscope, .memory_semantics = sem,
                             .memory_modes = modes});
}

TEST(QscEmitFixtures, Barriers)
{
   // Generations 5, 6 and 8 print the same text for this barrier and differ in the scopes alone,
   // hence the separate check on each row. The lines appear twice because the instructions print
   // again under the block's keeps.
   auto wg_shared = [](QscTranslate &t) { barrier(t, SCOPE_WORKGROUP, SCOPE_WORKGROUP, 3, 0x1000000); };
   auto dev_ssbo = [](QscTranslate &t) { barrier(t, SCOPE_NONE, SCOPE_DEVICE, 1, 0x200); };
   run_fixtures({
      {"workgroup shared", kGen5, ZUNA_SHADER_COMPUTE, wg_shared,
         "fence\n"
         "(sy)(ss)bar hr61.x\n"
         "fence\n"
         "(sy)(ss)bar hr61.x\n",
       fence_scopes(QSC_SCOPE_R | QSC_SCOPE_W | QSC_SCOPE_L)},
      {"workgroup shared", kGen6, ZUNA_SHADER_COMPUTE, wg_shared,
         "fence\n"
         "(sy)(ss)bar hr61.x\n"
         "fence\n"
         "(sy)(ss)bar hr61.x\n", fence_scopes(QSC_SCOPE_R | QSC_SCOPE_W)},
      {"workgroup shared", kGen8, ZUNA_SHADER_COMPUTE, wg_shared,
         "fence\n"
         "(sy)(ss)bar hr61.x\n"
         "fence\n"
         "(sy)(ss)bar hr61.x\n", fence_scopes(QSC_SCOPE_R | QSC_SCOPE_W)},
      {"device ssbo acquire", kGen6, ZUNA_SHADER_COMPUTE, dev_ssbo,
         "fence\n"
         "fence\n",
       fence_scopes(QSC_SCOPE_R | QSC_SCOPE_W | QSC_SCOPE_G | QSC_SCOPE_L)},
      {"device ssbo acquire", kGen7, ZUNA_SHADER_COMPUTE, dev_ssbo,
         "fence\n"
         "ccinv\n"
         "fence\n"
         "ccinv\n", fence_scopes(QSC_SCOPE_R | QSC_SCOPE_G)},
      /* a release on a device-scope image keeps W and L: no ccinv */
      {"image and global release", kGen7, ZUNA_SHADER_COMPUTE,
       [](QscTranslate &t) { barrier(t, SCOPE_NONE, SCOPE_DEVICE, 2, 0x2000010); },
          "fence\n"
          "fence\n",
       fence_scopes(QSC_SCOPE_R | QSC_SCOPE_W | QSC_SCOPE_G | QSC_SCOPE_L)},
      {"tess-control control barrier", kGen7, ZUNA_SHADER_TESS_CTRL,
       [](QscTranslate &t) { barrier(t, SCOPE_WORKGROUP, SCOPE_WORKGROUP, 3, 0x1000000); },
          "fence\n"
          "fence\n",
       [](QscTranslate &t) { EXPECT_FALSE(t.v->has_barrier); }},
   });
}

TEST(QscEmitFixtures, Io)
{
   /* an unqualified colour read with the key's flat-shading bit */
   auto flat_colour = [](QscTranslate &t) {
      t.key.flags |= QSC_KEY_COLOR_INPUTS_FLAT;
      // Set by hand, as the IR comes straight from the builder and not through passes that count
      // inputs. It must be at least the highest location plus one: 1 here, 6 for location 5 below.
      t.b.shader->num_inputs = 1;
      pyr_def *ij = pyr_load_barycentric(&t.b, pyr_intrinsic_load_barycentric_pixel, INTERP_MODE_NONE);
      // Placed after the barycentric, so the listing starts with the constant offset of the load,
      // ssa_5.
      t.mark();
      _pyr_build_load_interpolated_input(&t.b, 2, 32, ij, pyr_imm_int(&t.b, 0), {.io_semantics = VARYING_SLOT_COL0});
   };
   run_fixtures({
      {"fragment components 2-3 of location 5", kGen6, ZUNA_SHADER_FRAGMENT,
       [](QscTranslate &t) {
          // Location 5 component 2 is input number 5 * 4 + 2 = 22, so the two movs hold 22 and 23.
          // They and the two bary.f are linked as repeat groups, which the rpt notes show.
          t.b.shader->num_inputs = 6;
          pyr_def *ij = pyr_load_barycentric(&t.b, pyr_intrinsic_load_barycentric_pixel, INTERP_MODE_SMOOTH);
          t.mark();
          _pyr_build_load_interpolated_input(&t.b, 2, 32, ij, pyr_imm_int(&t.b, 0),
                                             {.base = 5, .component = 2, .io_semantics = 40});
       },
       "mov.u32u32 ssa_5, imm[0.000000,0,0x0]\n"
       "_meta:collect ssa_6 (wrmask=0x3), ssa_2, ssa_3\n"
       "mov.u32u32 ssa_7, imm[0.000000,22,0x16], rpt: first\n"
       "mov.u32u32 ssa_8, imm[0.000000,23,0x17], rpt: 7\n"
       "bary.f ssa_9, ssa_7, ssa_6 (wrmask=0x3), rpt: first\n"
       "bary.f ssa_10, ssa_8, ssa_6 (wrmask=0x3), rpt: 9\n"},
      {"flat colour", kGen6, ZUNA_SHADER_FRAGMENT,
       flat_colour,
          "mov.u32u32 ssa_5, imm[0.000000,0,0x0]\n"
          "mov.u32u32 ssa_6, imm[0.000000,0,0x0], rpt: first\n"
          "mov.u32u32 ssa_7, imm[0.000000,1,0x1], rpt: 6\n"
          "flat.b ssa_8, ssa_6, ssa_6, rpt: first\n"
          "flat.b ssa_9, ssa_7, ssa_7, rpt: 8\n"},
      {"flat colour", kGen5, ZUNA_SHADER_FRAGMENT,
       flat_colour,
          "mov.u32u32 ssa_5, imm[0.000000,0,0x0]\n"
          "mov.u32u32 ssa_6, imm[0.000000,0,0x0], rpt: first\n"
          "mov.u32u32 ssa_7, imm[0.000000,1,0x1], rpt: 6\n"
          "mov.u32u32 ssa_8, imm[0.000000,1,0x1]\n"
          "ldlv ssa_9, ssa_6, ssa_8\n"
          "mov.u32u32 ssa_10, imm[0.000000,1,0x1]\n"
          "ldlv ssa_11, ssa_7, ssa_10\n"},
      {"frag coord twice", kGen7, ZUNA_SHADER_FRAGMENT,
       [](QscTranslate &t) {
          // Both loads share one input and one set of conversions, so the second adds nothing to
          // the listing. x and y are scaled by 0.0625, z and w go into the collect straight from
          // the splits.
          pyr_def *a = _pyr_build_load_frag_coord(&t.b);
          pyr_def *c = _pyr_build_load_frag_coord(&t.b);
          // y is taken before x, so its mov is printed first (ssa_12 from ssa_10), while the add
          // still has x as its first operand.
          pyr_def *y = pyr_channel(&t.b, c, 1);
          pyr_def *x = pyr_channel(&t.b, a, 0);
          pyr_fadd(&t.b, x, y);
       },
       "_meta:in ssa_1 (wrmask=0xf)\n"
       "_meta:split ssa_2, ssa_1 (wrmask=0xf), off=0, rpt: first\n"
       "_meta:split ssa_3, ssa_1 (wrmask=0xf), off=1, rpt: 2\n"
       "_meta:split ssa_4, ssa_1 (wrmask=0xf), off=2\n"
       "_meta:split ssa_5, ssa_1 (wrmask=0xf), off=3\n"
       "cov.u32f32 ssa_6, ssa_2, rpt: first\n"
       "cov.u32f32 ssa_7, ssa_3, rpt: 6\n"
       "mov.f32f32 ssa_8, imm[0.062500,1031798784,0x3d800000]\n"
       "mul.f ssa_9, ssa_6, ssa_8, rpt: first\n"
       "mul.f ssa_10, ssa_7, ssa_8, rpt: 9\n"
       "_meta:collect ssa_11 (wrmask=0xf), ssa_9, ssa_10, ssa_4, ssa_5\n"
       "mov.u32u32 ssa_12, ssa_10\n"
       "mov.u32u32 ssa_13, ssa_9\n"
       "add.f ssa_14, ssa_13, ssa_12\n"},
      {"vertex attribute halves, then output component 2", kGen6, ZUNA_SHADER_VERTEX,
       [](QscTranslate &t) {
          t.b.shader->num_inputs = 2;
          t.b.shader->num_outputs = 4;
          // The two loads end up on one input with mask 0xf. The splits of the second load are
          // placed directly behind the input, ahead of those of the first, so ssa_6 and ssa_7
          // print before ssa_3.
          pyr_def *lo = _pyr_build_load_input(&t.b, 2, 32, pyr_imm_int(&t.b, 0), {.base = 1, .io_semantics = 16});
          pyr_def *hi = _pyr_build_load_input(&t.b, 2, 32, pyr_imm_int(&t.b, 0),
                                              {.base = 1, .component = 2, .io_semantics = 16});
          pyr_def *offset = pyr_imm_int(&t.b, 0);
          pyr_def *y = pyr_channel(&t.b, hi, 1);
          pyr_def *x = pyr_channel(&t.b, lo, 0);
          pyr_def *sum = pyr_fadd(&t.b, x, y);
          // Slot 3 * 4 + 2 = 14 gets the sum. The two zero movs at the end of the listing fill
          // slots 12 and 13, and the check confirms that slot 15 stays null.
          _pyr_build_store_output(&t.b, sum, offset,
                                  {.base = 3, .component = 2, .io_semantics = VARYING_SLOT_VAR0 + 1});
       },
       "mov.u32u32 ssa_1, imm[0.000000,0,0x0]\n"
       "_meta:in ssa_2 (wrmask=0xf)\n"
       "_meta:split ssa_6, ssa_2 (wrmask=0xf), off=2\n"
       "_meta:split ssa_7, ssa_2 (wrmask=0xf), off=3\n"
       "_meta:split ssa_3, ssa_2 (wrmask=0xf), off=0\n"
       "_meta:split ssa_4, ssa_2 (wrmask=0xf), off=1\n"
       "mov.u32u32 ssa_5, imm[0.000000,0,0x0]\n"
       "mov.u32u32 ssa_8, imm[0.000000,0,0x0]\n"
       "mov.u32u32 ssa_9, ssa_7\n"
       "mov.u32u32 ssa_10, ssa_3\n"
       "add.f ssa_11, ssa_10, ssa_9\n"
       "mov.f32f32 ssa_12, imm[0.000000,0,0x0]\n"
       "mov.f32f32 ssa_13, imm[0.000000,0,0x0]\n",
       [](QscTranslate &t) {
          EXPECT_EQ(t.ctx->outputs[12]->opc, OPC_MOV);
          EXPECT_EQ(t.ctx->outputs[14]->opc, OPC_ADD_F);
          EXPECT_EQ(t.ctx->outputs[15], nullptr);
          EXPECT_EQ(t.v->outputs_count, 4u);
          EXPECT_EQ(t.v->input_regs[1].compmask, 0xf);
          EXPECT_EQ(t.v->generic_attribs, 2u);
       }},
   });
}

/* A 2D sample whose texture and sampler (and, for image-processing forms,
 * second texture) come from bindless handles (set, index value). */
struct Handle {
   // The index is a definition rather than a number, so the calling row decides whether it is
   // constant and in which order the values are created, which in turn fixes their ssa numbers.
   unsigned set;
   pyr_def *index;
};
pyr_def *sample(QscTranslate &t, Handle tex, Handle samp, const Handle *tex2 = nullptr, bool nonuniform = false)
{
   // The coordinate and the handles are made ahead of the mark, so the listing begins at the
   // texture instruction. The two coordinate components are collected there, because the sample
   // wants them as one vector.
   pyr_def *coord = t.uniform(2);
   auto h = [&](Handle x) { return _pyr_build_bindless_resource_qsc(&t.b, x.index, {.desc_set = x.set}); };
   pyr_def *th = h(tex), *sh = h(samp), *t2 = tex2 ? h(*tex2) : nullptr;
   t.mark();
   // Created with no sources; each is appended afterwards, so the optional second texture needs no
   // separate count.
   pyr_tex_instr *tx = pyr_tex_instr_create(t.b.shader, 0);
   tx->op = pyr_texop_tex;
   tx->sampler_dim = GLSL_SAMPLER_DIM_2D;
   tx->dest_type = pyr_type_float32;
   tx->coord_components = 2;
   // Flags the texture handle alone. The listing doesn't print the resulting instruction flag, so
   // the row that passes true looks for it separately.
   tx->texture_non_uniform = nonuniform;
   pyr_tex_instr_add_src(tx, pyr_tex_src_coord, coord);
   pyr_tex_instr_add_src(tx, pyr_tex_src_texture_handle, th);
   pyr_tex_instr_add_src(tx, pyr_tex_src_sampler_handle, sh);
   if (t2)
      pyr_tex_instr_add_src(tx, pyr_tex_src_texture_2_handle, t2);
   // The result has to be initialised as a 32-bit vec4 before the instruction is inserted and its
   // definition handed to the caller.
   pyr_def_init(&tx->instr, &tx->def, 4, 32);
   pyr_builder_instr_insert(&t.b, &tx->instr);
   return &tx->def;
}

/* A 2D sample of texture 2 with sampler 7, the texture index offset by a
 * value when one is given. */
void sample_slots(QscTranslate &t, pyr_def *texture_offset)
{
   pyr_def *coord = t.uniform(2);
   t.mark();
   pyr_tex_instr *tx = pyr_tex_instr_create(t.b.shader, 0);
   tx->op = pyr_texop_tex;
   tx->sampler_dim = GLSL_SAMPLER_DIM_2D;
   tx->dest_type = pyr_type_float32;
   tx->coord_components = 2;
   tx->texture_index = 2;
   tx->sampler_index = 7;
   pyr_tex_instr_add_src(tx, pyr_tex_src_coord, coord);
   // Without an offset the texture slot is a constant and counts towards max_texture_index. With
   // one, the texture half of the register pair is the run-time value narrowed to 16 bits, and the
   // row expects max_texture_index to stay 0.
   if (texture_offset)
      pyr_tex_instr_add_src(tx, pyr_tex_src_texture_offset, texture_offset);
   pyr_def_init(&tx->instr, &tx->def, 4, 32);
   pyr_builder_instr_insert(&t.b, &tx->instr);
}

TEST(QscEmitFixtures, TextureSources)
{
   auto k = [](QscTranslate &t, int v) { return pyr_imm_int(&t.b, v); };
   run_fixtures({
      {"texture 2, sampler 7", kGen6, ZUNA_SHADER_FRAGMENT, [](QscTranslate &t) { sample_slots(t, nullptr); },
         "_meta:collect ssa_4 (wrmask=0x3), ssa_2, ssa_3\n"
         "mov.u16u16 hssa_5, himm[0.000000,2,0x2]\n"
         "mov.u16u16 hssa_6, himm[0.000000,7,0x7]\n"
         "_meta:collect hssa_7 (wrmask=0x3), hssa_5, hssa_6\n"
         "sam.s2en (f32)(xyzw)ssa_8 (wrmask=0xf), hssa_7 (wrmask=0x3), ssa_4 (wrmask=0x3)\n"
         "_meta:split ssa_9, ssa_8 (wrmask=0xf), off=0\n"
         "_meta:split ssa_10, ssa_8 (wrmask=0xf), off=1\n"
         "_meta:split ssa_11, ssa_8 (wrmask=0xf), off=2\n"
         "_meta:split ssa_12, ssa_8 (wrmask=0xf), off=3\n",
       [](QscTranslate &t) { EXPECT_EQ(t.ctx->max_texture_index, 2u); }},
      {"texture offset by a value", kGen7, ZUNA_SHADER_FRAGMENT,
       [](QscTranslate &t) {
          pyr_def *off = t.varying(0);
          sample_slots(t, off);
       },
       "_meta:collect ssa_9 (wrmask=0x3), ssa_7, ssa_8\n"
       "cov.u32u16 hssa_10, ssa_5\n"
       "mov.u16u16 hssa_11, himm[0.000000,7,0x7]\n"
       "_meta:collect hssa_12 (wrmask=0x3), hssa_10, hssa_11\n"
       "sam.s2en (f32)(xyzw)ssa_13 (wrmask=0xf), hssa_12 (wrmask=0x3), ssa_9 (wrmask=0x3)\n"
       "_meta:split ssa_14, ssa_13 (wrmask=0xf), off=0\n"
       "_meta:split ssa_15, ssa_13 (wrmask=0xf), off=1\n"
       "_meta:split ssa_16, ssa_13 (wrmask=0xf), off=2\n"
       "_meta:split ssa_17, ssa_13 (wrmask=0xf), off=3\n", [](QscTranslate &t) { EXPECT_EQ(t.ctx->max_texture_index, 0u); }},
      {"indices 3 and 5 in the instruction", kGen7, ZUNA_SHADER_FRAGMENT,
       [&](QscTranslate &t) {
          // Sampler first, then texture, so their ssa numbers run in that order. Both indices fit,
          // so the instruction names them itself as s#5 and t#3 and no register pair or a1.x is
          // needed.
          pyr_def *samp = k(t, 5), *tex = k(t, 3);
          sample(t, {0, tex}, {0, samp});
       },
          "_meta:collect ssa_6 (wrmask=0x3), ssa_4, ssa_5\n"
          "sam.base0 (f32)(xyzw)ssa_7 (wrmask=0xf), ssa_6 (wrmask=0x3), s#5, t#3\n"
          "_meta:split ssa_8, ssa_7 (wrmask=0xf), off=0\n"
          "_meta:split ssa_9, ssa_7 (wrmask=0xf), off=1\n"
          "_meta:split ssa_10, ssa_7 (wrmask=0xf), off=2\n"
          "_meta:split ssa_11, ssa_7 (wrmask=0xf), off=3\n"},
      /* a1.x holds the sampler from generation 7: the instruction holds
       * only the texture */
      {"index 20 through a1.x", kGen7, ZUNA_SHADER_FRAGMENT,
       [&](QscTranslate &t) {
          // a1.x holds 5 << 3 = 40 for the sampler, and its low bits are 0 because both handles
          // come from set 0. Texture 20 stays in the instruction.
          pyr_def *samp = k(t, 5), *tex = k(t, 20);
          sample(t, {0, tex}, {0, samp});
       },
          "_meta:collect ssa_6 (wrmask=0x3), ssa_4, ssa_5\n"
          "mov.u16u16 hssa_7, himm[0.000000,40,0x28]\n"
          "mov.u16u16 hssa_8(r61.y), hssa_7\n"
          "sam.a1en.base0 (f32)(xyzw)ssa_9 (wrmask=0xf), ssa_6 (wrmask=0x3), hssa_8(r61.y), t#20\n"
          "_meta:split ssa_10, ssa_9 (wrmask=0xf), off=0\n"
          "_meta:split ssa_11, ssa_9 (wrmask=0xf), off=1\n"
          "_meta:split ssa_12, ssa_9 (wrmask=0xf), off=2\n"
          "_meta:split ssa_13, ssa_9 (wrmask=0xf), off=3\n"},
      {"index 20 through a1.x", kGen6, ZUNA_SHADER_FRAGMENT,
       [&](QscTranslate &t) {
          // The same shader with the roles exchanged: a1.x holds the texture, 20 << 3 = 160, and
          // the sampler stays in the instruction as s#5.
          pyr_def *samp = k(t, 5), *tex = k(t, 20);
          sample(t, {0, tex}, {0, samp});
       },
          "_meta:collect ssa_6 (wrmask=0x3), ssa_4, ssa_5\n"
          "mov.u16u16 hssa_7, himm[0.000000,160,0xa0]\n"
          "mov.u16u16 hssa_8(r61.y), hssa_7\n"
          "sam.a1en.base0 (f32)(xyzw)ssa_9 (wrmask=0xf), ssa_6 (wrmask=0x3), hssa_8(r61.y), s#5\n"
          "_meta:split ssa_10, ssa_9 (wrmask=0xf), off=0\n"
          "_meta:split ssa_11, ssa_9 (wrmask=0xf), off=1\n"
          "_meta:split ssa_12, ssa_9 (wrmask=0xf), off=2\n"
          "_meta:split ssa_13, ssa_9 (wrmask=0xf), off=3\n"},
      {"dynamic non-uniform texture, sampler in another set", kGen7, ZUNA_SHADER_FRAGMENT,
       [&](QscTranslate &t) {
          // The run-time texture index forces the register pair. The instruction's base names set
          // 1 for the texture, so the sampler's set 2 goes into a1.x; the sampler index is already
          // in the pair and isn't repeated there.
          pyr_def *samp = k(t, 5), *tex = t.varying(0);
          sample(t, {1, tex}, {2, samp}, nullptr, true);
       },
          "_meta:collect ssa_10 (wrmask=0x3), ssa_8, ssa_9\n"
          "_meta:collect ssa_11 (wrmask=0x3), ssa_6, ssa_1\n"
          "mov.u16u16 hssa_12, himm[0.000000,2,0x2]\n"
          "mov.u16u16 hssa_13(r61.y), hssa_12\n"
          "sam.a1en.base1.s2en (f32)(xyzw)ssa_14 (wrmask=0xf), ssa_11 (wrmask=0x3), ssa_10 (wrmask=0x3), hssa_13(r61.y)\n"
          "_meta:split ssa_15, ssa_14 (wrmask=0xf), off=0\n"
          "_meta:split ssa_16, ssa_14 (wrmask=0xf), off=1\n"
          "_meta:split ssa_17, ssa_14 (wrmask=0xf), off=2\n"
          "_meta:split ssa_18, ssa_14 (wrmask=0xf), off=3\n",
       [](QscTranslate &t) {
          qsc_foreach_instr (i, &t.block->instr_list)
             if (i->opc == OPC_SAM) {
                EXPECT_TRUE(i->flags & QSC_INSTR_NONUNIF);
             }
       }},
      {"image-processing pair, constant", kGen7, ZUNA_SHADER_FRAGMENT,
       [&](QscTranslate &t) {
          // a1.x packs the sampler and the second texture: sampler set 2, sampler index 5 << 3,
          // second index 9 << 7 and second set 3 << 13. The sum 2 + 40 + 1152 + 24576 is 25770.
          // The first texture stays in the instruction as t#4.
          const Handle t2{3, k(t, 9)};
          pyr_def *samp = k(t, 5), *tex = k(t, 4);
          sample(t, {1, tex}, {2, samp}, &t2);
       },
       "_meta:collect ssa_7 (wrmask=0x3), ssa_5, ssa_6\n"
       "mov.u16u16 hssa_8, himm[0.000000,25770,0x64aa]\n"
       "mov.u16u16 hssa_9(r61.y), hssa_8\n"
       "sam.a1en.base1 (f32)(xyzw)ssa_10 (wrmask=0xf), ssa_7 (wrmask=0x3), hssa_9(r61.y), t#4\n"
       "_meta:split ssa_11, ssa_10 (wrmask=0xf), off=0\n"
       "_meta:split ssa_12, ssa_10 (wrmask=0xf), off=1\n"
       "_meta:split ssa_13, ssa_10 (wrmask=0xf), off=2\n"
       "_meta:split ssa_14, ssa_10 (wrmask=0xf), off=3\n"},
      {"image-processing pair, second index 64", kGen7, ZUNA_SHADER_FRAGMENT,
       [&](QscTranslate &t) {
          // The second index has the six bits from 7 to 12 in a1.x, so 63 is the last that fits.
          // 64 moves the three indices into one register vector, in the order texture, sampler,
          // second texture, and a1.x isn't needed since the sets are equal.
          const Handle t2{0, k(t, 64)};
          pyr_def *samp = k(t, 5), *tex = k(t, 4);
          sample(t, {0, tex}, {0, samp}, &t2);
       },
       "_meta:collect ssa_7 (wrmask=0x3), ssa_5, ssa_6\n"
       "_meta:collect ssa_8 (wrmask=0x7), ssa_3, ssa_2, ssa_1\n"
       "sam.base0.s2en (f32)(xyzw)ssa_9 (wrmask=0xf), ssa_8 (wrmask=0x7), ssa_7 (wrmask=0x3)\n"
       "_meta:split ssa_10, ssa_9 (wrmask=0xf), off=0\n"
       "_meta:split ssa_11, ssa_9 (wrmask=0xf), off=1\n"
       "_meta:split ssa_12, ssa_9 (wrmask=0xf), off=2\n"
       "_meta:split ssa_13, ssa_9 (wrmask=0xf), off=3\n"},
   });
}

/* A non-uniform bindless storage load carries the flag. */
TEST(QscEmitFixtures, NonUniformStorageAccess)
{
   run_fixtures({
      {"non-uniform ldib", kGen7, ZUNA_SHADER_COMPUTE,
       [](QscTranslate &t) {
          // The run-time index makes the handle non-constant, and set 2 shows up as .base2 on the
          // instruction. The handle is made ahead of the mark and isn't listed.
          pyr_def *res = _pyr_build_bindless_resource_qsc(&t.b, t.varying(0), {.desc_set = 2});
          pyr_def *off = t.varying(1);
          t.mark();
          _pyr_build_load_ssbo_qsc(&t.b, 1, 32, res, pyr_imm_int(&t.b, 0), off, {.access = ACCESS_NON_UNIFORM});
       },
       "mov.u32u32 ssa_10, imm[0.000000,0,0x0]\n"
       "mov.u32u32 ssa_11, imm[0.000000,0,0x0]\n"
       "ldib.base2 ssa_12, ssa_5, ssa_9, ssa_11\n",
       [](QscTranslate &t) {
          // The flag isn't part of the printed text, so dropping it would pass the listing.
          // Without it the hardware could take one invocation's handle for the whole group.
          qsc_foreach_instr (i, &t.block->instr_list)
             if (i->opc == OPC_LDIB) {
                EXPECT_TRUE(i->flags & QSC_INSTR_NONUNIF);
             }
       }},
   });
}

/* Generation 4 and 5 images: texel offsets from the per-image constants
 * (base address, pitches and bytes per pixel on 4, the image-dimension
 * region on 5). */
TEST(QscEmitFixtures, Generation4And5Images)
{
   /* image 1 of a 2D R32G32 load, and of a 2D atomic add */
   auto load2d = [](QscTranslate &t) {
      // The coordinate is made ahead of the mark, yet its four reads are in the listing, since the
      // loads from the constant file are emitted while the block is translated.
      pyr_def *c = t.uniform(4);
      t.mark();
      pyr_def *lod = pyr_imm_int(&t.b, 0);
      pyr_def *sample = pyr_undef(&t.b, 1, 32);
      pyr_def *image = pyr_imm_int(&t.b, 1);
      _pyr_build_image_load(&t.b, 4, 32, image, c, sample, lod,
                            {.image_dim = GLSL_SAMPLER_DIM_2D, .format = PIPE_FORMAT_R32G32_UINT,
                             .dest_type = pyr_type_uint32});
   };
   // Generation 5 ends the offset calculation with a right shift by 2, from bytes to dwords, since
   // the atomic counts dwords. Generation 4 has no shift but adds the base address from c451.x.
   auto atomic2d = [](QscTranslate &t) {
      pyr_def *c = t.uniform(4), *v = t.uniform(1);
      t.mark();
      pyr_def *sample = pyr_undef(&t.b, 1, 32);
      pyr_def *image = pyr_imm_int(&t.b, 1);
      _pyr_build_image_atomic(&t.b, 32, image, c, sample, v,
                              {.image_dim = GLSL_SAMPLER_DIM_2D, .format = PIPE_FORMAT_R32_UINT,
                               .atomic_op = pyr_atomic_op_iadd});
   };
   const struct {
      const char *name;
      Gen gen;
      std::function<void(QscTranslate &)> build;
      const char *golden;
   } rows[] = {
      {"2D load", kGen5,
       load2d,
       "mov.f32f32 ssa_3, c4.x, rpt: first\n"
       "mov.f32f32 ssa_4, c4.y, rpt: 3\n"
       "mov.f32f32 ssa_5, c4.z, rpt: 4\n"
       "mov.f32f32 ssa_6, c4.w, rpt: 5\n"
       "mov.u32u32 ssa_7, imm[0.000000,0,0x0]\n"
       "mov.u32u32 ssa_8, imm[0.000000,1,0x1]\n"
       "mov.u32u32 ssa_9, imm[0.000000,1,0x1]\n"
       "mov.f32f32 ssa_10, c11.x\n"
       "mov.f32f32 ssa_11, c11.y\n"
       "mov.f32f32 ssa_12, c11.z\n"
       "mul.s24 ssa_13, ssa_3, ssa_10\n"
       "mad.s24 ssa_14, ssa_11, ssa_4, ssa_13\n"
       "mov.u32u32 ssa_15, imm[0.000000,0,0x0]\n"
       "_meta:collect ssa_16 (wrmask=0x3), ssa_14, ssa_15\n"
       "_meta:collect ssa_17 (wrmask=0x3), ssa_3, ssa_4\n"
       "ldib ssa_18 (wrmask=0xf), ssa_9, ssa_16 (wrmask=0x3), ssa_17 (wrmask=0x3)\n"
       "_meta:split ssa_19, ssa_18 (wrmask=0xf), off=0\n"
       "_meta:split ssa_20, ssa_18 (wrmask=0xf), off=1\n"
       "_meta:split ssa_21, ssa_18 (wrmask=0xf), off=2\n"
       "_meta:split ssa_22, ssa_18 (wrmask=0xf), off=3\n"},
      {"3D store", kGen5,
       [](QscTranslate &t) {
          // The third dimension adds one more mad with c11.z: the offset is x * c11.x + y * c11.y
          // + z * c11.z. The 2D rows load c11.z too but leave it unused.
          pyr_def *c = t.uniform(4), *v = t.uniform(4);
          t.mark();
          pyr_def *lod = pyr_imm_int(&t.b, 0);
          pyr_def *sample = pyr_undef(&t.b, 1, 32);
          pyr_def *image = pyr_imm_int(&t.b, 1);
          _pyr_build_image_store(&t.b, image, c, sample, v, lod,
                                 {.image_dim = GLSL_SAMPLER_DIM_3D, .format = PIPE_FORMAT_R32_FLOAT,
                                  .src_type = pyr_type_float32});
       },
       "mov.f32f32 ssa_8, c5.x, rpt: first\n"
       "mov.f32f32 ssa_9, c5.y, rpt: 8\n"
       "mov.f32f32 ssa_10, c5.z, rpt: 9\n"
       "mov.f32f32 ssa_11, c5.w, rpt: 10\n"
       "mov.u32u32 ssa_12, imm[0.000000,0,0x0]\n"
       "mov.u32u32 ssa_13, imm[0.000000,1,0x1]\n"
       "mov.u32u32 ssa_14, imm[0.000000,1,0x1]\n"
       "_meta:collect ssa_15 (wrmask=0x7), ssa_3, ssa_4, ssa_5\n"
       "mov.f32f32 ssa_16, c11.x\n"
       "mov.f32f32 ssa_17, c11.y\n"
       "mov.f32f32 ssa_18, c11.z\n"
       "mul.s24 ssa_19, ssa_3, ssa_16\n"
       "mad.s24 ssa_20, ssa_17, ssa_4, ssa_19\n"
       "mad.s24 ssa_21, ssa_18, ssa_5, ssa_20\n"
       "mov.u32u32 ssa_22, imm[0.000000,0,0x0]\n"
       "_meta:collect ssa_23 (wrmask=0x3), ssa_21, ssa_22\n"
       "stib ssa_14, ssa_8, ssa_15 (wrmask=0x7), ssa_23 (wrmask=0x3)\n"
       "stib ssa_14, ssa_8, ssa_15 (wrmask=0x7), ssa_23 (wrmask=0x3)\n"},
      {"2D atomic add", kGen5,
       atomic2d,
       "mov.f32f32 ssa_8, c5.x\n"
       "mov.u32u32 ssa_9, imm[0.000000,1,0x1]\n"
       "mov.u32u32 ssa_10, imm[0.000000,1,0x1]\n"
       "_meta:collect ssa_11 (wrmask=0x3), ssa_3, ssa_4\n"
       "mov.f32f32 ssa_12, c11.x\n"
       "mov.f32f32 ssa_13, c11.y\n"
       "mov.f32f32 ssa_14, c11.z\n"
       "mul.s24 ssa_15, ssa_3, ssa_12\n"
       "mad.s24 ssa_16, ssa_13, ssa_4, ssa_15\n"
       "mov.u32u32 ssa_17, imm[0.000000,2,0x2]\n"
       "shr.b ssa_18, ssa_16, ssa_17\n"
       "mov.u32u32 ssa_19, imm[0.000000,0,0x0]\n"
       "_meta:collect ssa_20 (wrmask=0x3), ssa_18, ssa_19\n"
       "atomic.s.add ssa_21, ssa_10, ssa_8, ssa_11 (wrmask=0x3), ssa_20 (wrmask=0x3)\n"
       "atomic.s.add ssa_21, ssa_10, ssa_8, ssa_11 (wrmask=0x3), ssa_20 (wrmask=0x3)\n"},
      {"2D load", kGen4,
       load2d,
       "mov.f32f32 ssa_3, c4.x, rpt: first\n"
       "mov.f32f32 ssa_4, c4.y, rpt: 3\n"
       "mov.f32f32 ssa_5, c4.z, rpt: 4\n"
       "mov.f32f32 ssa_6, c4.w, rpt: 5\n"
       "mov.u32u32 ssa_7, imm[0.000000,0,0x0]\n"
       "mov.u32u32 ssa_8, imm[0.000000,1,0x1]\n"
       "mov.u32u32 ssa_9, imm[0.000000,3,0x3]\n"
       "mov.f32f32 ssa_10, c451.x\n"
       "mov.f32f32 ssa_11, c451.y\n"
       "mov.f32f32 ssa_12, c451.z\n"
       "mov.f32f32 ssa_13, c451.w\n"
       "mul.s24 ssa_14, ssa_3, ssa_13\n"
       "mad.s24 ssa_15, ssa_11, ssa_4, ssa_14\n"
       "add.u ssa_16, ssa_15, ssa_10\n"
       "_meta:collect ssa_17 (wrmask=0x3), ssa_3, ssa_4\n"
       "ldgb ssa_18 (wrmask=0xf), ssa_9, ssa_16, ssa_17 (wrmask=0x3)\n"
       "_meta:split ssa_19, ssa_18 (wrmask=0xf), off=0\n"
       "_meta:split ssa_20, ssa_18 (wrmask=0xf), off=1\n"
       "_meta:split ssa_21, ssa_18 (wrmask=0xf), off=2\n"
       "_meta:split ssa_22, ssa_18 (wrmask=0xf), off=3\n"},
      {"2D atomic add", kGen4,
       atomic2d,
       "mov.f32f32 ssa_8, c5.x\n"
       "mov.u32u32 ssa_9, imm[0.000000,1,0x1]\n"
       "mov.u32u32 ssa_10, imm[0.000000,3,0x3]\n"
       "_meta:collect ssa_11 (wrmask=0x3), ssa_3, ssa_4\n"
       "mov.f32f32 ssa_12, c451.x\n"
       "mov.f32f32 ssa_13, c451.y\n"
       "mov.f32f32 ssa_14, c451.z\n"
       "mov.f32f32 ssa_15, c451.w\n"
       "mul.s24 ssa_16, ssa_3, ssa_15\n"
       "mad.s24 ssa_17, ssa_13, ssa_4, ssa_16\n"
       "add.u ssa_18, ssa_17, ssa_12\n"
       "atomic.s.add ssa_19, ssa_10, ssa_8, ssa_11 (wrmask=0x3), ssa_18\n"
       "atomic.s.add ssa_19, ssa_10, ssa_8, ssa_11 (wrmask=0x3), ssa_18\n"},
   };
   for (const auto &r : rows) {
      QscTranslate t(r.gen.gpu, r.gen.chip);
      // Clears the device options, so the translations here depend on the generation alone and not
      // on optional features.
      t.info = {};
      t.mark();
      /* generation 4 places an image's constants after those of the SSBOs */
      if (r.gen.gen == 4)
         t.b.shader->info.num_ssbos = 2;
      r.build(t);
      // Gives image 1 its constants for generation 5. The region starts at vec4 10 and the image's
      // offset is 4 components, one vec4, so the values are read from c11.x on. Generation 4
      // doesn't use this and reads c451, and its image slot is 1 + 2 = 3 because of the two SSBOs.
      EXPECT_TRUE(t.translate([&](pyr_shader *) {
         auto *cs = (qsc_const_state *)t.v->const_layout;
         cs->regions.region[QSC_CONST_IMAGE_DIMS].start = 10;
         cs->image_table.image_offsets[1] = 4;
      })) << r.name;
      EXPECT_EQ(t.text(), r.golden) << r.name << " gen" << r.gen.gen;
      EXPECT_QSC_SSA_VALID(t.ctx->ir);
   }
}

/* A phi source read from an IR predecessor is the value translated for it;
 * a block only the back end made in between gets a phi of its own over its
 * predecessors, in their order. */
TEST(QscEmitFixtures, PhiSourcesThroughIrBlocks)
{
   // Here the shader is a real one, translated before the phi is looked at, so the values come
   // from emitted blocks and not from hand-made bindings.
   QscTranslate t(QSC_GEN6);
   pyr_def *x = t.varying(0), *seven = pyr_imm_int(&t.b, 7);
   // The then side computes x + x and the else side is empty, bringing the constant 7 into the
   // phi. The two sources thus differ in opcode, and the checks can tell them apart.
   pyr_if *nif = pyr_push_if(&t.b, pyr_ieq(&t.b, x, pyr_imm_int(&t.b, 0)));
   pyr_def *a = pyr_iadd(&t.b, x, x);
   pyr_push_else(&t.b, nif);
   pyr_pop_if(&t.b, nif);
   pyr_if_phi(&t.b, a, seven);
   ASSERT_TRUE(t.translate());

   pyr_function_impl *impl = pyr_shader_get_entrypoint(t.ctx->s);
   pyr_phi_instr *phi = nullptr;
   // Leaves the last phi found. The shader has one, made by pyr_if_phi.
   pyr_foreach_block (pb, impl)
      pyr_foreach_phi (p, pb)
         phi = p;
   ASSERT_NE(phi, nullptr);
   pyr_phi_src *then_src = nullptr, *else_src = nullptr;
   // Sorts the sources by what defines them, a constant or not, so the test doesn't depend on the
   // order in which the phi lists its predecessors.
   pyr_foreach_phi_src (s, phi)
      (pyr_def_instr(s->src.def)->type == pyr_instr_type_load_const ? else_src : then_src) = s;
   ASSERT_TRUE(then_src && else_src);
   // Both predecessors are emitted before the phi is read, as read_phi_src returns the value that
   // belongs to an already translated block.
   qsc_block *then_b = t.emit_block(then_src->pred);
   qsc_block *else_b = t.emit_block(else_src->pred);
   qsc_block *merge = qsc_block_create(t.ctx->ir);
   qsc_list_add_tail(&merge->node, &t.ctx->ir->blocks);
   // A phi with room for two sources, filled with just the IR phi and the component, which is what
   // read_phi_src takes from it. It is made by hand so that the sources can be asked for one at a
   // time.
   qsc_instr *bphi = qsc_instr_create_at_end(merge, OPC_META_PHI, 1, 2);
   qsc_ssa_dst(bphi, 0);
   bphi->phi.pyr_phi = phi;
   bphi->phi.comp = 0;

   qsc_instr *from_then = read_phi_src(t.ctx, then_b, bphi, phi);
   ASSERT_NE(from_then, nullptr);
   EXPECT_EQ(from_then->opc, OPC_ADD_U);
   // The value must come from the block passed in; an add in another block would mean that the
   // wrong predecessor was read.
   EXPECT_EQ(from_then->block, then_b);
   qsc_instr *from_else = read_phi_src(t.ctx, else_b, bphi, phi);
   ASSERT_NE(from_else, nullptr);
   EXPECT_EQ(from_else->opc, OPC_MOV);
   EXPECT_EQ(from_else->srcs[0]->uim_val, 7u);

   /* a block the back end put after the else block */
   qsc_block *extra = qsc_block_create(t.ctx->ir);
   qsc_list_add_tail(&extra->node, &t.ctx->ir->blocks);
   // The else block is added first on purpose, the reverse of the order in the if. The sources of
   // the new phi must follow this list, so the constant's mov is source 0 and the add is source 1.
   qsc_block_add_predecessor(extra, else_b);
   qsc_block_add_predecessor(extra, then_b);
   qsc_instr *nphi = read_phi_src(t.ctx, extra, bphi, phi);
   ASSERT_NE(nphi, nullptr);
   EXPECT_EQ(nphi->block, extra);
   ASSERT_EQ(nphi->num_srcs, 2u);
   // The add is the same instruction as was returned for the then block before: reading it again
   // through the extra block must not create a second one.
   EXPECT_EQ(qsc_ssa_src_instr(nphi->srcs[1]), from_then);
   EXPECT_EQ(qsc_ssa_src_instr(nphi->srcs[0])->opc, OPC_MOV);
}

} // namespace

} // namespace qsc_emit_test

// Test programs compile in batches of files: this file's macros end here.
#undef QSC_GEN5
