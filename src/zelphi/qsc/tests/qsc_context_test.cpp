/* The translation context: creation on real compilers, the value map, the
 * a0.x and predicate caches, arrays, offsets and error reports. */
#include <android/log.h>
#include <stdlib.h>

#include <string>

#include "compiler/glsl_types.h"
#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_print.h"
#include "compiler/pyr/tests/pyr_opt_test_util.h"
#include "qsc_backend_test_util.h"
#include "qsc_test_util.h"
#include "zelphi/qsc/qsc_builders.h"
#include "zelphi/qsc/qsc_const.h"
#include "zelphi/qsc/qsc_compiler_pyr.h"
#include "zelphi/qsc/qsc_context.h"

namespace qsc_context_test {

namespace {

/* A context made by qsc_context_init for a shader filled by `fill`. */
struct InitFixture {
   // Declared first so that the compiler exists before anything made from it and goes away last.
   QscDevice dev;
   qsc_shader *shader = nullptr;
   qsc_shader_variant *v = nullptr;
   qsc_context *ctx = nullptr;
   // Runs the path of a real compile as far as the context: `fill` writes the body, the builder's
   // shader becomes a qsc_shader, and a zeroed variant is tied to it. The defaults describe a
   // generation 7 device.
   template <typename F>
   InitFixture(zuna_shader_stage stage, F fill, uint32_t gpu = 740, uint64_t chip = 0x70400ffull) : dev(gpu, chip)
   {
      pyr_builder b = qsc_test_pyr(dev.compiler, stage);
      fill(b);
      qsc_shader_create_info ci = {};
      shader = qsc_shader_from_pyr(dev.compiler, b.shader, &ci);
      v = (qsc_shader_variant *)rzalloc_size(nullptr, sizeof(qsc_shader_variant));
      v->compiler = dev.compiler;
      v->shader = shader;
      v->stage = stage;
      // A global switch, so it is turned on just around the one call and back off at once; left
      // on, it would change the later tests of the same process.
      qsc_variant_lowering_off = true; /* the context's own passes are under test */
      ctx = qsc_context_init(dev.compiler, shader, v);
      qsc_variant_lowering_off = false;
   }
   // Taken down in reverse order of creation: the context first, then the variant it was made for,
   // then the shader that the variant points to.
   ~InitFixture()
   {
      qsc_context_free(ctx);
      ralloc_free(v);
      qsc_shader_destroy(shader);
   }
};

TEST(QscContext, PrefetchLimitFollowsTheWorkOfTheEntry)
{
   // The pairs sit on both sides of each step: 49 is the last amount of work with limit 2, 50 and
   // 69 bound limit 3, and 70 is the first with 4.
   for (auto [work, limit] : {std::pair{49u, 2u}, {50u, 3u}, {69u, 3u}, {70u, 4u}}) {
      InitFixture f(ZUNA_SHADER_FRAGMENT, [&](pyr_builder &b) {
         // Each undefined scalar counts as one unit of work, so the loop count is the work
         // exactly.
         for (unsigned i = 0; i < work; i++)
            pyr_undef(&b, 1, 32);
      });
      EXPECT_EQ(f.ctx->max_texture_prefetch, limit) << work;
      EXPECT_EQ(f.ctx->funcs, &qsc_a6xx_funcs);
      // The passes run by the context rewrite its IR, so it must not share that of the shader,
      // from which other variants can be made.
      EXPECT_NE(f.ctx->s, f.shader->pyr); /* a clone */
   }
   /* a vec4 ALU result counts four, each undefined value one: 9 * 6 = 54 */
   InitFixture vec(ZUNA_SHADER_FRAGMENT, [](pyr_builder &b) {
      for (unsigned i = 0; i < 9; i++) {
         pyr_def *y = pyr_undef(&b, 4, 32);
         pyr_def *x = pyr_undef(&b, 4, 32);
         pyr_fadd(&b, x, y);
      }
   });
   // 54 lies between 50 and 69, hence 3. Counting a vec4 result as one would give 27 and the limit
   // 2.
   EXPECT_EQ(vec.ctx->max_texture_prefetch, 3u);
   InitFixture vs(ZUNA_SHADER_VERTEX, [](pyr_builder &b) { pyr_undef(&b, 1, 32); });
   // A vertex shader gets no texture prefetch, whatever its work.
   EXPECT_EQ(vs.ctx->max_texture_prefetch, 0u);
}

TEST(QscContext, CreationRunsTheBackEndPassesOnTheClone)
{
   InitFixture f(ZUNA_SHADER_FRAGMENT, [&](pyr_builder &b) {
      // Both coordinates use this one barycentric, and they are components 0 and 1 of the same
      // input, so the fetch below reads at a plain interpolated position.
      pyr_def *ij = pyr_load_barycentric(&b, pyr_intrinsic_load_barycentric_pixel, INTERP_MODE_SMOOTH);
      pyr_def *x = _pyr_build_load_interpolated_input(&b, 1, 32, ij, pyr_imm_int(&b, 0), {.base = 0});
      pyr_def *y = _pyr_build_load_interpolated_input(&b, 1, 32, ij, pyr_imm_int(&b, 0), {.base = 0, .component = 1});
      pyr_tex_builder t = {};
      t.coord = pyr_vec2(&b, x, y);
      t.dim = GLSL_SAMPLER_DIM_2D;
      t.dest_type = pyr_type_float32;
      pyr_def *texel = pyr_build_tex_struct(&b, pyr_texop_tex, t);
      pyr_def *g = pyr_channel(&b, texel, 1);
      pyr_def *r = pyr_channel(&b, texel, 0);
      // An integer multiplication acts as the marker for the back-end passes: the clone must have
      // it split up, with one 16x16 multiplication remaining, while the shader's copy keeps the
      // imul.
      pyr_def *bits = pyr_imul(&b, r, g);
      _pyr_build_store_output(&b, bits, pyr_imm_int(&b, 0), {});
   });
   EXPECT_PYR_VALID(f.ctx->s);
   EXPECT_EQ(count_instrs(f.ctx->s, pyr_instr_type_alu, pyr_op_imul), 0u);
   EXPECT_EQ(count_instrs(f.ctx->s, pyr_instr_type_alu, pyr_op_umul_16x16), 1u);
   EXPECT_EQ(count_instrs(f.shader->pyr, pyr_instr_type_alu, pyr_op_imul), 1u); /* the shader's own IR stays */
   EXPECT_EQ(f.v->prefetch_bary_type, 0u); /* perspective pixel */
}

// A context put together by hand, without qsc_context_init, for tests that call single helpers.
// Only the fields set here are filled; the rest is zero, so the error flag is clear and no arrays
// or pending destination exist.
struct CtxFixture : QscFixture {
   qsc_context *ctx;
   explicit CtxFixture(unsigned gen = 6) : QscFixture(gen)
   {
      // Must agree with the generation, since the half-register fixup of boolean values depends on
      // it.
      compiler.boolean_type = gen >= 5 ? QSC_TYPE_U16 : QSC_TYPE_U32;
      ctx = rzalloc(nullptr, qsc_context);
      ctx->compiler = &compiler;
      ctx->ir = ir;
      ctx->so = variant;
      ctx->block = block;
      // New instructions go to the end of the fixture's block until a test moves the cursor or the
      // block.
      ctx->build = qsc_builder_at(qsc_after_block(block));
      // Both tables are ralloc children of the context, so freeing the context is all the cleanup
      // they need.
      ctx->def_ht = _zuna_pointer_hash_table_create(ctx);
      ctx->predicate_ht = _zuna_pointer_hash_table_create(ctx);
   }
   ~CtxFixture() { ralloc_free(ctx); }
   // Emits an immediate 5 at the cursor as a stand-alone value. The flags are added to those the
   // builder has already set on the destination.
   qsc_instr *val(uint32_t type = QSC_TYPE_U32, unsigned flags = 0)
   {
      qsc_instr *i = create_immed_typed_shared(&ctx->build, 5, type);
      i->dsts[0]->flags |= flags;
      return i;
   }
};

TEST(QscContext, AddressRegisterCachePerAlignment)
{
   CtxFixture f;
   qsc_instr *v = f.val();
   // Asks for the same value with two alignments; each needs its own a0.x, since the scaled index
   // differs.
   qsc_instr *a1 = qsc_get_addr0(f.ctx, v, 1), *a2 = qsc_get_addr0(f.ctx, v, 2);
   EXPECT_NE(a1, a2);
   // A repeated request returns the very same instruction, which shows that the cache keys on both
   // value and alignment.
   EXPECT_EQ(qsc_get_addr0(f.ctx, v, 1), a1);
   EXPECT_EQ(qsc_get_addr0(f.ctx, v, 2), a2);
   for (qsc_instr *a : {a1, a2}) {
      EXPECT_EQ(a->dsts[0]->num, QSC_REGID_A0);
      EXPECT_EQ(a->cat1.to_type, QSC_TYPE_S16);
   }
   /* align 1: the conversion alone; 2: a shift by one; 3: a multiplication by three */
   qsc_instr *cov = qsc_ssa_src_instr(a1->srcs[0]);
   // a0.x holds a signed 16-bit value, so the 32-bit index is narrowed into a half register first
   // and any scaling happens after that.
   EXPECT_EQ(cov->cat1.from_type, QSC_TYPE_U32);
   EXPECT_EQ(cov->cat1.to_type, QSC_TYPE_S16);
   EXPECT_TRUE(cov->dsts[0]->flags & QSC_REG_HALF);
   qsc_instr *shl = qsc_ssa_src_instr(a2->srcs[0]);
   EXPECT_EQ(shl->opc, OPC_SHL_B);
   // The shift amount is itself an SSA value: the source leads to the mov that loads it, and that
   // mov's own source holds the number.
   EXPECT_EQ(qsc_ssa_src_instr(shl->srcs[1])->srcs[0]->uim_val, 1u);
   qsc_instr *mul = qsc_ssa_src_instr(qsc_get_addr0(f.ctx, v, 3)->srcs[0]);
   EXPECT_EQ(mul->opc, OPC_MULL_U);
   EXPECT_EQ(qsc_ssa_src_instr(mul->srcs[1])->srcs[0]->uim_val, 3u);
   // Eight is a power of two and so becomes a shift by 3, where the alignment 3 above needed a
   // multiplication by 3.
   EXPECT_EQ(qsc_ssa_src_instr(qsc_ssa_src_instr(qsc_get_addr0(f.ctx, v, 8)->srcs[0])->srcs[1])->srcs[0]->uim_val, 3u);
   EXPECT_FALSE(f.ctx->error);
   LogCapture log;
   // Alignment 8 still has a cache table and 9 is past the last one. The request returns null and
   // marks the context as failed instead of indexing out of bounds.
   EXPECT_EQ(qsc_get_addr0(f.ctx, v, 9), nullptr);
   EXPECT_TRUE(f.ctx->error);
   EXPECT_NE(qsc_test_log_errors().find("failed assert: idx < ARRAY_SIZE(ctx->addr0_ht)\n"), std::string::npos) << qsc_test_log_errors();
}

TEST(QscContext, PredicatePlacement)
{
   CtxFixture f;
   // Two phis and an ordinary instruction after them, so that the right place for the predicate of
   // p0 is neither directly after p0 nor at the end of the block.
   qsc_instr *p0 = f.instr(OPC_META_PHI, 0, {});
   qsc_instr *p1 = f.instr(OPC_META_PHI, 0, {});
   qsc_instr *after = f.instr(OPC_ADD_U, 0, {});
   qsc_instr *pred = qsc_get_predicate(f.ctx, p0);
   std::vector<qsc_instr *> order = block_instrs(f.block);
   // Two phis, the immediate, the comparison and the addition. The phis have to stay together at
   // the head of the block, so nothing may be put between p0 and p1.
   ASSERT_EQ(order.size(), 5u);
   EXPECT_EQ(order[0], p0);
   EXPECT_EQ(order[1], p1);
   EXPECT_EQ(order[3], pred); /* after the immediate 0 that follows the last phi */
   EXPECT_EQ(order[4], after);
   EXPECT_EQ(pred->opc, OPC_CMPS_S);
   // A predicate is made by comparing the value with zero for inequality.
   EXPECT_EQ(pred->cat2.cond, QSC_COND_NE);
   EXPECT_TRUE(pred->dsts[0]->flags & QSC_REG_PREDICATE);
   // The predicate cache returns the first comparison and emits nothing new.
   EXPECT_EQ(qsc_get_predicate(f.ctx, p0), pred);

   /* after an ordinary condition, and the cursor that stood there follows */
   f.info.has_scalar_predicates = true;
   qsc_instr *cond = f.val(QSC_TYPE_U16, QSC_REG_HALF | QSC_REG_SHARED);
   // Puts the cursor exactly where the predicate will be inserted.
   f.ctx->build = qsc_builder_at(qsc_after_instr(cond));
   qsc_instr *p = qsc_get_predicate(f.ctx, cond);
   // Had the cursor stayed right after cond, later code would be emitted ahead of the predicate
   // that it may want to use.
   EXPECT_EQ(f.ctx->build.cursor.instr, p);
   // The condition is shared but its predicate is not: with scalar predicates the destination is
   // marked uniform instead.
   EXPECT_FALSE(p->dsts[0]->flags & QSC_REG_SHARED);
   EXPECT_TRUE(p->dsts[0]->flags & QSC_REG_UNIFORM);
   // The zero has the same 16-bit type as the half condition, so both sources of the comparison
   // have one size.
   EXPECT_EQ(qsc_ssa_src_instr(p->srcs[1])->cat1.to_type, QSC_TYPE_U16);
}

// Adds a shader IR to the hand-made context, for helpers that take pyr values. The type singleton
// is taken before the builder is set up and released after the shader is freed.
struct IrCtx : CtxFixture {
   pyr_builder b;
   explicit IrCtx(unsigned gen = 6) : CtxFixture(gen)
   {
      glsl_type_singleton_init_or_ref();
      b = pyr_builder_init_simple_shader(ZUNA_SHADER_COMPUTE, nullptr, "c");
      ctx->s = b.shader;
   }
   // The context does not own the shader, so it is freed here; the base destructor then frees the
   // context.
   ~IrCtx()
   {
      ralloc_free(b.shader);
      glsl_type_singleton_decref();
   }
};

TEST(QscContext, ImmediateOffsetSplit)
{
   IrCtx f;
   pyr_def *load = _pyr_build_load_shared(&f.b, 1, 32, pyr_imm_int(&f.b, 300), {.base = 20});
   pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(pyr_def_instr(load));
   qsc_instr *base = nullptr;
   unsigned imm = 0;
   qsc_lower_imm_offset(f.ctx, intr, &intr->src[0], 8, &base, &imm);
   ASSERT_NE(base, nullptr);
   // The total is 300 + 20 = 320. Eight bits of immediate hold up to 255, so 320 splits into 256
   // for the base register and 64 for the immediate.
   EXPECT_EQ(base->srcs[0]->uim_val, 256u);
   EXPECT_EQ(imm, 64u);

   pyr_def *dyn = pyr_undef(&f.b, 1, 32);
   pyr_def *load2 = _pyr_build_load_shared(&f.b, 1, 32, dyn, {.base = 20});
   pyr_intrinsic_instr *intr2 = pyr_instr_as_intrinsic(pyr_def_instr(load2));
   qsc_instr *value = f.val();
   // Maps the undefined value by hand, because no translation has run that would give it an
   // instruction.
   qsc_get_dst_ssa(f.ctx, dyn, 1)[0] = value;
   qsc_lower_imm_offset(f.ctx, intr2, &intr2->src[0], 8, &base, &imm);
   // An unknown offset goes through as it is, with no addition emitted; the intrinsic's own base
   // of 20 fits the immediate.
   EXPECT_EQ(base, value);
   EXPECT_EQ(imm, 20u);
}

/* Values sharing an index, or numbered past the entry point's count when the
 * map was made, each keep their own arrays; a value mapped again reads its
 * latest arrays. */
TEST(QscContext, ValueMapKeepsValuesThatShareAnIndex)
{
   IrCtx f;
   pyr_def *a = pyr_imm_int(&f.b, 1);
   pyr_def *b = pyr_imm_int(&f.b, 2);
   qsc_instr **va = qsc_get_dst_ssa(f.ctx, a, 1);
   // Forces a collision after a has been mapped, so a slot picked by index alone would hand b the
   // array of a.
   b->index = a->index;
   qsc_instr **vb = qsc_get_dst_ssa(f.ctx, b, 1);
   pyr_def *late = pyr_imm_int(&f.b, 3);
   // The first index past the end of the direct slots, which must be kept elsewhere and not
   // written out of range.
   late->index = f.ctx->def_slots_count;
   qsc_instr **vl = qsc_get_dst_ssa(f.ctx, late, 1);
   EXPECT_NE(va, vb);
   EXPECT_EQ(qsc_find_def(f.ctx, a), va);
   EXPECT_EQ(qsc_find_def(f.ctx, b), vb);
   EXPECT_EQ(qsc_find_def(f.ctx, late), vl);
   // Mapping a value again replaces its entry. This must hold for both values that share the
   // index, wherever each one is kept.
   qsc_instr **va2 = qsc_get_dst_ssa(f.ctx, a, 1);
   qsc_instr **vb2 = qsc_get_dst_ssa(f.ctx, b, 1);
   EXPECT_EQ(qsc_find_def(f.ctx, a), va2);
   EXPECT_EQ(qsc_find_def(f.ctx, b), vb2);
   // Looking up a value that was never mapped gives null, and does so without reporting an error.
   EXPECT_EQ(qsc_find_def(f.ctx, pyr_imm_int(&f.b, 4)), nullptr);
}

TEST(QscContext, ValueMapHalfFixupAndErrors)
{
   for (unsigned gen : {4u, 6u}) {
      IrCtx f(gen);
      pyr_def *two = pyr_imm_int(&f.b, 2);
      pyr_def *one = pyr_imm_int(&f.b, 1);
      pyr_def *cond = pyr_ilt(&f.b, one, two);
      // Opens a destination: the caller fills the returned slots and then calls qsc_put_def, which
      // applies the half fixup and clears last_dst. Just one may be open at a time.
      qsc_instr **dst = qsc_get_def(f.ctx, cond, 1);
      EXPECT_EQ(f.ctx->last_dst, dst);
      // Emitted without the half flag, so the flag seen later can only have come from qsc_put_def.
      dst[0] = f.instr(OPC_CMPS_S, 0, {0, 0});
      qsc_put_def(f.ctx, cond);
      EXPECT_EQ(f.ctx->last_dst, nullptr);
      /* 16-bit booleans from generation 5 on */
      EXPECT_EQ((dst[0]->dsts[0]->flags & QSC_REG_HALF) != 0, gen >= 5) << gen;
      EXPECT_EQ(qsc_get_src_maybe_shared(f.ctx, &pyr_instr_as_alu(pyr_def_instr(pyr_b2i32(&f.b, cond)))->src[0].src)[0],
                dst[0]);
   }
   /* A value read before anything defined it: one error line names the
    * refusal, the instruction and the stage; the annotated IR follows only
    * with a dump flag. A second error of the same compile adds no line. */
   for (uint64_t debug : {uint64_t(0), uint64_t(QSC_DBG_DISASM), uint64_t(QSC_DBG_CS), uint64_t(QSC_DBG_FS)}) {
      SCOPED_TRACE(debug);
      IrCtx f;
      // The debug flags, the stage and the internal mark together decide whether the annotated IR
      // is dumped, so all three are set before the error.
      f.compiler.debug = debug;
      f.variant->stage = ZUNA_SHADER_COMPUTE;
      f.b.shader->info.internal = false;
      // The general flag and the flag of the compute stage turn the dump on; the fragment flag
      // does not, because the shader is a compute one.
      const bool dump = debug == QSC_DBG_DISASM || debug == QSC_DBG_CS;
      LogCapture log;
      pyr_def *never = pyr_undef(&f.b, 1, 32);
      pyr_def *user = pyr_iadd(&f.b, never, never);
      f.ctx->cur_instr = pyr_def_instr(user);
      // Printed beforehand to build the expected line, as the report quotes the current
      // instruction.
      const std::string instr = pyr_instr_as_str(f.ctx->cur_instr, f.ctx);
      EXPECT_EQ(qsc_get_src(f.ctx, &pyr_instr_as_alu(pyr_def_instr(user))->src[0].src), nullptr);
      EXPECT_TRUE(f.ctx->error);
      const std::string &l = qsc_test_log_errors();
      const std::string line = "compute shader: refused at \"" + instr + "\": failed assert: entry\n";
      // Only the start is compared: with a dump flag, more text follows the line.
      EXPECT_EQ(l.substr(0, line.size()), line) << l;
      EXPECT_EQ(l.size() > line.size(), dump) << l;
      if (dump) {
         EXPECT_NE(l.find("failed assert: entry\n", line.size()), std::string::npos) << "the annotated IR: " << l;
      }
      // l is a reference to the captured log, so the second message is searched for from the old
      // end onwards.
      const size_t before = l.size();
      qsc_context_error(f.ctx, "second\n");
      EXPECT_EQ(l.find("second", before) != std::string::npos, dump) << l;

      // Clears the failure so that the next error counts as a first one. Without a current
      // instruction the report leaves out the quoted part.
      f.ctx->error = false;
      f.ctx->cur_instr = nullptr;
      qsc_test_log_errors().clear();
      // Left open on purpose: the next qsc_get_def finds last_dst still set and refuses.
      qsc_get_def(f.ctx, user, 1);
      EXPECT_EQ(qsc_get_def(f.ctx, never, 1), nullptr);
      EXPECT_TRUE(f.ctx->error);
      EXPECT_EQ(l.substr(0, l.find('\n') + 1), "compute shader: refused: failed assert: !ctx->last_dst\n") << l;
   }
}

TEST(QscContext, RegisterFileConversion)
{
   IrCtx f;
   pyr_def *def = pyr_undef(&f.b, 2, 32);
   pyr_alu_instr *user = pyr_instr_as_alu(pyr_def_instr(pyr_fadd(&f.b, def, def)));
   // One component is already shared and the other is a plain half value, so each direction of the
   // conversion has one component to move and one to pass through.
   qsc_instr *a = f.val(QSC_TYPE_U32, QSC_REG_SHARED), *h = f.val(QSC_TYPE_U16, QSC_REG_HALF);
   qsc_instr **slots = qsc_get_dst_ssa(f.ctx, def, 2);
   slots[0] = a;
   slots[1] = h;
   qsc_instr *const *shared = qsc_get_src_shared(f.ctx, &user->src[0].src, true);
   EXPECT_EQ(shared[0], a); /* already shared */
   EXPECT_EQ(qsc_ssa_src_instr(shared[1]->srcs[0]), h);
   EXPECT_TRUE(shared[1]->dsts[0]->flags & QSC_REG_SHARED);
   // The move keeps the 16-bit size; only the register file changes.
   EXPECT_EQ(shared[1]->cat1.to_type, QSC_TYPE_U16);
   qsc_instr *const *plain = qsc_get_src(f.ctx, &user->src[0].src);
   EXPECT_FALSE(plain[0]->dsts[0]->flags & QSC_REG_SHARED);
   EXPECT_EQ(plain[1], h);
   // A caller that accepts either file gets the stored array itself, with no moves emitted.
   EXPECT_EQ(qsc_get_src_maybe_shared(f.ctx, &user->src[0].src), slots);
}

TEST(QscContext, ArraysChainWithinABlock)
{
   IrCtx f;
   pyr_def *reg = _pyr_build_decl_reg(&f.b, 16, {.num_components = 2, .num_array_elems = 3, .bit_size = 16});
   qsc_array *arr = qsc_declare_array(f.ctx, pyr_instr_as_intrinsic(pyr_def_instr(reg)));
   ASSERT_NE(arr, nullptr);
   // Two components times three elements make 6 registers, and the 16-bit size makes them half
   // registers.
   EXPECT_EQ(arr->length, 6u);
   EXPECT_EQ(arr->id, 1u);
   EXPECT_TRUE(arr->half);
   EXPECT_EQ(qsc_get_array(f.ctx, reg), arr);

   qsc_instr *v = f.val(QSC_TYPE_U16, QSC_REG_HALF);
   qsc_create_array_store(f.ctx, arr, 1, v, nullptr);
   qsc_reg *first = arr->latest_write;
   qsc_instr *load = qsc_create_array_load(f.ctx, arr, 1, nullptr);
   // The load names the last store as its definition, which keeps the two in order.
   EXPECT_EQ(load->srcs[0]->def, first);
   EXPECT_EQ(load->access_kinds, (uint32_t)QSC_BARRIER_ARRAY_R);
   // An indirect store may hit any element, so it cannot simply replace what was written before.
   qsc_create_array_store(f.ctx, arr, 2, v, qsc_get_addr0(f.ctx, f.val(), 1));
   qsc_instr *second = arr->latest_write->instr;
   EXPECT_EQ(second->num_srcs, 3u); /* value, previous write, a0.x */
   // A store changes one element only; reading the previous write keeps the other elements alive
   // and the stores in sequence.
   EXPECT_EQ(second->srcs[1]->def, first);
   EXPECT_TRUE(arr->latest_write->flags & QSC_REG_RELATIV);

   /* a write in another block is not read as the definition */
   f.ctx->block = f.add_block();
   // The builder has to move along with the block, or the load would still be emitted into the
   // first one.
   f.ctx->build = qsc_builder_at(qsc_after_block(f.ctx->block));
   EXPECT_EQ(qsc_create_array_load(f.ctx, arr, 0, nullptr)->srcs[0]->def, nullptr);

   LogCapture log;
   // An ordinary value, never declared as an array, so the lookup must fail with a message and
   // null.
   pyr_def *other = pyr_undef(&f.b, 1, 32);
   EXPECT_EQ(qsc_get_array(f.ctx, other), nullptr);
   EXPECT_NE(qsc_test_log_errors().find("bogus reg: r"), std::string::npos) << qsc_test_log_errors();
}

} // namespace

namespace {

std::string infos;
// Keeps info messages only, so errors and debug output cannot satisfy the search for the dump.
void capture_info(const __android_logger_data *data, const char *msg)
{
   if (data->priority == ANDROID_LOG_INFO)
      infos += std::string(msg) + "\n";
}

TEST(QscContext, FinalIrDumpWhenAsked)
{
   // Skipped in that case because messages may then bypass the logger installed below.
   if (getenv("ZUNA_LOG"))
      GTEST_SKIP() << "a log sink is chosen by the environment";
   // The logger belongs to the whole process; the last line of the test puts the stderr logger
   // back.
   __android_log_set_logger(capture_info);
   __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
   const struct {
      uint64_t flags;
      bool internal, dump;
   } rows[] = {{0, false, false}, {QSC_DBG_FS, false, true}, {QSC_DBG_VS, false, false},
               {QSC_DBG_DISASM, false, true}, {QSC_DBG_FS, true, false}, {QSC_DBG_INTERNAL, true, true}};
   // A stage flag counts only for its own stage, the general flag for each stage. An internal
   // shader stays silent under the stage flag and is dumped under the internal one.
   for (auto [flags, internal, dump] : rows) {
      infos.clear();
      QscDevice dev(QSC_GEN7);
      dev.compiler->debug = flags;
      pyr_builder b = qsc_test_pyr(dev.compiler, ZUNA_SHADER_FRAGMENT);
      b.shader->info.internal = internal;
      pyr_undef(&b, 1, 32);
      qsc_shader_create_info ci = {};
      qsc_shader *shader = qsc_shader_from_pyr(dev.compiler, b.shader, &ci);
      qsc_shader_variant *v = (qsc_shader_variant *)rzalloc_size(nullptr, sizeof(qsc_shader_variant));
      v->compiler = dev.compiler;
      v->shader = shader;
      v->stage = ZUNA_SHADER_FRAGMENT;
      // The name becomes part of the dump's heading, which is the text searched for.
      v->name = "probe";
      // Creating the context is enough to print the final form, so it is freed at once without
      // translating anything.
      qsc_context_free(qsc_context_init(dev.compiler, shader, v));
      EXPECT_EQ(infos.find("PYR (final form) for FRAG shader probe:") != std::string::npos, dump)
         << flags << ": " << infos;
      ralloc_free(v);
      qsc_shader_destroy(shader);
   }
   __android_log_set_logger(__android_log_stderr_logger);
}

TEST(QscContext, HalfFixupReachesTheSplitValue)
{
   CtxFixture f(6);
   glsl_type_singleton_init_or_ref();
   pyr_builder b = pyr_builder_init_simple_shader(ZUNA_SHADER_COMPUTE, nullptr, "s");
   // A 16-bit value, so qsc_put_def has to turn its destination into a half register.
   pyr_def *h = pyr_u2u16(&b, pyr_undef(&b, 1, 32));
   qsc_instr *whole = f.instr(OPC_ADD_U, 0, {0, 0});
   // A split only picks a component and cannot convert, so its result, its source and the
   // instruction it reads from must all agree on the register size.
   qsc_instr *split = qsc_instr_create_at_end(f.block, OPC_META_SPLIT, 1, 1);
   qsc_ssa_dst(split, 0);
   qsc_ssa_src(split, whole, 0);
   qsc_get_def(f.ctx, h, 1)[0] = split;
   qsc_put_def(f.ctx, h);
   EXPECT_TRUE(split->dsts[0]->flags & QSC_REG_HALF);
   EXPECT_TRUE(split->srcs[0]->flags & QSC_REG_HALF);
   // The fixup goes through the split to the instruction that really writes the value; stopping at
   // the split would leave a half source reading a full register.
   EXPECT_TRUE(whole->dsts[0]->flags & QSC_REG_HALF);
   ralloc_free(b.shader);
   glsl_type_singleton_decref();
}

} // namespace

namespace {

TEST(QscContext, CollectsRebuiltInTheAskedFile)
{
   IrCtx f;
   pyr_def *def = pyr_undef(&f.b, 1, 32);
   pyr_alu_instr *user = pyr_instr_as_alu(pyr_def_instr(pyr_iadd(&f.b, def, def)));
   // One plain part and one shared part, so the rebuilt collect needs a move for the first only.
   qsc_instr *parts[] = {f.val(), f.val(QSC_TYPE_U32, QSC_REG_SHARED)};
   qsc_instr *collect = qsc_create_collect(&f.ctx->build, parts, 2);
   qsc_get_dst_ssa(f.ctx, def, 1)[0] = collect;
   // The collect as a whole is not moved: each part is brought into the shared file on its own and
   // a new collect joins them.
   qsc_instr *rebuilt = qsc_get_src_shared(f.ctx, &user->src[0].src, true)[0];
   ASSERT_NE(rebuilt, collect);
   EXPECT_EQ(rebuilt->opc, OPC_META_COLLECT);
   ASSERT_EQ(rebuilt->num_srcs, 2u);
   qsc_instr *first = qsc_ssa_src_instr(rebuilt->srcs[0]);
   EXPECT_EQ(qsc_ssa_src_instr(first->srcs[0]), parts[0]); /* a move into the shared file */
   EXPECT_TRUE(first->dsts[0]->flags & QSC_REG_SHARED);
   EXPECT_EQ(qsc_ssa_src_instr(rebuilt->srcs[1]), parts[1]); /* already shared */
}

TEST(QscContext, DriverParamReadsItsRegion)
{
   CtxFixture f;
   qsc_const_state *cs = rzalloc(f.variant, qsc_const_state);
   // Region starts count vec4s while register numbers count scalars, so parameter 2 is read from 5
   // * 4 + 2 = 22.
   cs->regions.region[QSC_CONST_DRIVER_PARAMS].start = 5;
   f.variant->const_layout = cs;
   qsc_instr *u = create_driver_param(f.ctx, 2);
   EXPECT_TRUE(u->srcs[0]->flags & QSC_REG_CONST);
   EXPECT_EQ(u->srcs[0]->num, 22);
}

} // namespace

} // namespace qsc_context_test
