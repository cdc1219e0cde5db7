// The back end's IR preparation: the option words by their switches, the
// callbacks of the generic passes, the optimization loop's setting, the
// scratch step, and each step checked by the IR interpreter on corpus compute
// and fragment shaders.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>
#include <string>

#include "compiler/pyr/pyr_explicit_io.h"
#include "compiler/pyr/pyr_io.h"
#include "compiler/pyr/pyr_lower.h"
#include "compiler/pyr/tests/pyr_opt_test_util.h"
#include "compiler/spirv/tests/spirv_test_kit.h"
#include "qsc_backend_test_util.h"
#include "qsc_prep_test_util.h"
#include "zelphi/qsc/qsc_compiler_pyr.h"

namespace qsc_compiler_pyr_test {

namespace {

TEST(QscPrepOptions, WordsSetExactlyTheirSwitches)
{
  // The subgroup word 0xd40139, and what a GPU without shuffles or fiber ids adds.
  EXPECT_EQ(qsc_subgroup_lowering_flags, 0xd40139u);
  EXPECT_EQ(qsc_subgroup_no_hw_shuffle_flags, (1u << 9) | (1u << 12) | (1u << 19));
  EXPECT_EQ(qsc_subgroup_no_fiber_id_flags, 1u << 2);
  EXPECT_EQ(qsc_subgroup_lowering_flags & (qsc_subgroup_no_hw_shuffle_flags | qsc_subgroup_no_fiber_id_flags), 0u);
  EXPECT_EQ(qsc_io_lowering_flags, 5u);
  EXPECT_EQ(qsc_move_to_top_flags, 6);
  // Named: scalar operations, equality votes, masks, conditional reads,
  // clustered rotates, inverse ballots and reductions.
  for (uint32_t f : {(uint32_t)pyr_lower_to_scalar, (uint32_t)pyr_lower_vote_feq, (uint32_t)pyr_lower_vote_ieq,
                     (uint32_t)pyr_lower_subgroup_masks, (uint32_t)pyr_lower_read_invocation_to_cond,
                     (uint32_t)pyr_lower_rotate_clustered_to_shuffle, (uint32_t)pyr_lower_inverse_ballot,
                     (uint32_t)pyr_lower_reduce})
    EXPECT_TRUE(qsc_subgroup_lowering_flags & f) << f;
  EXPECT_FALSE(qsc_subgroup_lowering_flags & pyr_lower_shuffle);
}

TEST(QscPrepCallbacks, BitSizes)
{
  opt_shader s;
  pyr_def *x8 = pyr_u2u8(&s.b, s.in(0)), *y8 = pyr_u2u8(&s.b, s.in(1));
  pyr_def *x16 = pyr_u2u16(&s.b, s.in(2));
  struct Case {
    const char *name;
    pyr_def *def;
    unsigned want;
  } cases[] = {
      {"8-bit imax", pyr_imax(&s.b, x8, y8), 16},
      {"8-bit iadd", pyr_iadd(&s.b, x8, y8), 0},
      {"8-bit ult (by its source)", pyr_ult(&s.b, x8, y8), 16},
      {"16-bit ishl", pyr_ishl(&s.b, x16, s.imm(1)), 0},
      {"16-bit bitfield_reverse", pyr_bitfield_reverse(&s.b, x16), 32},
      {"8-bit bitfield_insert", pyr_bitfield_insert(&s.b, x8, y8, s.imm(2), s.imm(3)), 32},
      {"16-bit bitfield_insert", pyr_bitfield_insert(&s.b, x16, x16, s.imm(4), s.imm(9)), 32},
      {"32-bit bitfield_insert", pyr_bitfield_insert(&s.b, s.in(3), s.in(4), s.imm(4), s.imm(9)), 0},
      {"8-bit reduce", _pyr_build_reduce(&s.b, x8, {.reduction_op = pyr_op_iadd}), 16},
      {"32-bit imin", pyr_imin(&s.b, s.in(3), s.in(4)), 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(qsc_lower_bit_size(pyr_def_instr(c.def), nullptr), c.want) << c.name;
}

/* A narrow bit-field insert widened to 32 bits keeps its value: the field
 * lies within the narrow width. */
TEST(QscPrepCallbacks, WidenedBitfieldInsertKeepsItsValue)
{
  struct Case {
    unsigned bits;
    uint32_t base, insert, offset, count;
  } cases[] = {{16, 0xbeef, 0x1234, 4, 9}, {16, 0xffff, 0, 0, 16}, {8, 0x5a, 0xff, 7, 1}, {8, 0x81, 0x3c, 2, 5}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bits);
    opt_shader s;
    pyr_def *base = pyr_u2uN(&s.b, s.imm(c.base), c.bits), *insert = pyr_u2uN(&s.b, s.imm(c.insert), c.bits);
    pyr_def *r = pyr_bitfield_insert(&s.b, base, insert, s.imm(c.offset), s.imm(c.count));
    pyr_intrinsic_instr *store = s.out(0, pyr_u2u32(&s.b, r));
    EXPECT_TRUE(pyr_lower_bit_size(s.shader(), qsc_lower_bit_size, nullptr));
    unsigned narrow = 0, wide = 0;
    pyr_foreach_block(block, pyr_shader_get_entrypoint(s.shader())) {
      pyr_foreach_instr(instr, block) {
        if (instr->type == pyr_instr_type_alu && pyr_instr_as_alu(instr)->op == pyr_op_bitfield_insert)
          (pyr_instr_as_alu(instr)->def.bit_size == 32 ? wide : narrow)++;
      }
    }
    EXPECT_EQ(narrow, 0u);
    EXPECT_EQ(wide, 1u);
    for (int i = 0; i < 3; i++) {
      pyr_opt_constant_folding(s.shader());
      pyr_opt_copy_prop(s.shader());
      pyr_opt_dce(s.shader());
    }
    const uint32_t mask = (c.count == 32 ? ~0u : (1u << c.count) - 1) << c.offset;
    const uint32_t want = ((c.base & ~mask) | ((c.insert << c.offset) & mask)) & ((1u << c.bits) - 1);
    ASSERT_TRUE(pyr_src_is_const(store->src[0]));
    EXPECT_EQ(pyr_src_as_const_value(store->src[0])->u32, want);
  }
}

TEST(QscPrepCallbacks, AccessSizes)
{
  struct Case {
    uint32_t op, bytes, bits, align_mul, align_offset;
    unsigned comps, chunk_bits;
  } cases[] = {
      {pyr_intrinsic_load_ssbo, 6, 32, 4, 0, 3, 16},   // 6 bytes: bit 1 set, 16-bit chunks
      {pyr_intrinsic_load_ssbo, 16, 32, 16, 0, 4, 32},
      {pyr_intrinsic_load_ssbo, 3, 8, 4, 0, 3, 8},     // odd
      {pyr_intrinsic_store_ssbo, 8, 32, 4, 2, 4, 16},  // offset 2: two-byte alignment
      {pyr_intrinsic_load_shared, 32, 32, 16, 0, 4, 32},
      {pyr_intrinsic_load_ubo, 8, 16, 4, 0, 2, 32},    // UBO loads read words
      {pyr_intrinsic_load_ssbo, 1, 32, 4, 0, 1, 8},
  };
  for (const Case &c : cases) {
    pyr_mem_access_request r = qsc_mem_access_size_align(c.op, c.bytes, c.bits, c.align_mul, c.align_offset, false, 0,
                                                         nullptr);
    EXPECT_EQ(r.num_components, c.comps) << c.bytes << "@" << c.align_offset;
    EXPECT_EQ(r.bit_size, c.chunk_bits) << c.bytes << "@" << c.align_offset;
    EXPECT_EQ(r.align, c.chunk_bits / 8) << c.bytes;
  }
}

TEST(QscPrepCallbacks, VectorizingStaysInsideAVec4)
{
  QscDevice dev(QSC_GEN7);
  opt_shader s;
  pyr_def *ubo = _pyr_build_load_ubo(&s.b, 1, 32, s.imm(0), s.imm(0), {.align_mul = 4});
  pyr_intrinsic_instr *u = pyr_instr_as_intrinsic(pyr_def_instr(ubo));
  pyr_def *ssbo = s.in(0);
  pyr_intrinsic_instr *l = pyr_instr_as_intrinsic(pyr_def_instr(ssbo));
  // align_mul 16, offset 8, 3 x 32 bits: would cross into the next vec4.
  EXPECT_FALSE(qsc_pyr_should_vectorize_mem(16, 8, 32, 3, 0, u, u, dev.compiler));
  EXPECT_TRUE(qsc_pyr_should_vectorize_mem(16, 0, 32, 2, 0, u, u, dev.compiler)); // offsets 0 and 4
  EXPECT_FALSE(qsc_pyr_should_vectorize_mem(16, 0, 32, 2, 4, u, u, dev.compiler)); // a gap
  EXPECT_FALSE(qsc_pyr_should_vectorize_mem(16, 0, 16, 6, 0, l, l, dev.compiler)); // no 6-wide access
  EXPECT_TRUE(qsc_pyr_should_vectorize_mem(4, 0, 32, 4, 0, l, l, dev.compiler));
  EXPECT_FALSE(qsc_pyr_should_vectorize_mem(4, 2, 32, 2, 0, l, l, dev.compiler)); // misaligned words
  EXPECT_FALSE(qsc_pyr_should_vectorize_mem(8, 0, 64, 2, 0, l, l, dev.compiler));
}

TEST(QscPrepLoop, GcmSettingIsReadOncePerProcess)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe"); // a fresh process: nothing cached yet
  EXPECT_EXIT(
      {
        setenv("GCM", "1", 1);
        const unsigned first = qsc_gcm_setting();
        setenv("GCM", "2", 1);
        if (first != 1 || qsc_gcm_setting() != 1)
          exit(1);
        // Every round runs global code motion with value numbering.
        QscDevice dev(QSC_GEN7);
        opt_shader s;
        pyr_loop *loop = pyr_push_loop(&s.b);
        s.out(0, pyr_iadd(&s.b, s.in(0), s.in(1)));
        pyr_jump(&s.b, pyr_jump_break);
        pyr_pop_loop(&s.b, loop);
        const pyr_opt_uub_options uub = {};
        qsc_optimize_loop(dev.compiler, &uub, s.shader());
        exit(pyr_validate_shader(s.shader()).empty() ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

// Corpus compute and fragment shaders give the same buffers and outputs
// before and after each step of the preparation.
struct QscPrepCorpus : GlslTypes {};

// The snapshots of a shader through the preparation: as translated (returns
// lowered, functions inlined), after the driver's steps, after the
// once-per-shader step and after the lowering of the default variant.
struct Stages {
  void *mem = ralloc_context(nullptr);
  std::vector<pyr_shader *> snaps;
  ~Stages() { ralloc_free(mem); }
  Stages(qsc_compiler *compiler, const CorpusModule &m, zuna_shader_stage stage)
  {
    Translated t;
    translate(t, m.words, stage, m.entry.c_str());
    if (!t.shader)
      return;
    t.shader->options = &compiler->pyr_options;
    pyr_lower_returns(t.shader);
    pyr_inline_functions(t.shader);
    pyr_remove_non_cmat_call_entrypoints(t.shader);
    snaps.push_back(pyr_shader_clone(mem, t.shader));
    pyr_shader *s = pyr_shader_clone(mem, t.shader);
    qsc_test_driver_steps(compiler, s);
    EXPECT_PYR_VALID(s);
    snaps.push_back(pyr_shader_clone(mem, s));
    qsc_test_post_finalize(compiler, s);
    EXPECT_PYR_VALID(s);
    snaps.push_back(pyr_shader_clone(mem, s));
    qsc_shader_create_info info = {};
    qsc_shader *shader = qsc_shader_from_pyr(compiler, s, &info);
    shader->prepared = true;
    LogCapture quiet;
    qsc_test_lowered(shader, {}, false, [&](qsc_shader_variant *, pyr_shader *lowered) {
      EXPECT_PYR_VALID(lowered);
      snaps.push_back(pyr_shader_clone(mem, lowered));
    });
    qsc_shader_destroy(shader);
  }

  // Compares snapshot k with the next one; whether the interpreter could.
  bool check(unsigned k, const pyr_interp_check_options &o, const std::string &path) const
  {
    static const char *const names[] = {"driver steps", "once per shader", "variant lowering"};
    pyr_interp_check_result r = pyr_interp_compare(snaps[k], snaps[k + 1], o);
    if (getenv("QSC_CORPUS_DUMP"))
      fprintf(stderr, "%s %s: %d %s\n", path.c_str(), names[k], (int)r.verdict, r.report.c_str());
    if (r.verdict == pyr_interp_verdict::not_checked)
      return false;
    EXPECT_EQ(r.verdict, pyr_interp_verdict::passed) << names[k] << ": " << r.report;
    return true;
  }
};

// Small non-negative floats in buffers and inputs: random words are often
// NaNs, whose sign bits the float operations need not keep.
void small_floats(std::mt19937_64 &rng, pyr_interp_memory &mem)
{
  auto fill = [&rng](uint32_t *w) {
    const float f = float(rng() % 1024) / 256.0f;
    memcpy(w, &f, 4);
  };
  for (pyr_interp_buffer &b : mem.buffers)
    for (size_t i = 0; i + 4 <= b.data.size(); i += 4)
      fill(reinterpret_cast<uint32_t *>(&b.data[i]));
  for (auto &inv : mem.inputs)
    for (pyr_interp_input &in : inv)
      fill(&in.value);
}

bool samples_arrays_or_cubes(pyr_shader *s)
{
  pyr_foreach_function_impl(impl, s) pyr_foreach_block(block, impl) pyr_foreach_instr(instr, block)
  {
    if (instr->type != pyr_instr_type_tex)
      continue;
    const pyr_tex_instr *tex = pyr_instr_as_tex(instr);
    if (tex->is_array || tex->sampler_dim == GLSL_SAMPLER_DIM_CUBE)
      return true;
  }
  return false;
}

// IO intrinsics and texture instructions with a 16-bit value or operand.
unsigned narrow_io_or_texture(pyr_shader *s)
{
  unsigned n = 0;
  pyr_foreach_function_impl(impl, s) pyr_foreach_block(block, impl) pyr_foreach_instr(instr, block)
  {
    if (instr->type == pyr_instr_type_tex) {
      const pyr_tex_instr *tex = pyr_instr_as_tex(instr);
      bool narrow = tex->def.bit_size == 16;
      for (unsigned i = 0; i < tex->num_srcs; i++)
        narrow |= tex->src[i].src.def->bit_size == 16;
      n += narrow;
    } else if (instr->type == pyr_instr_type_intrinsic) {
      const pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
      const pyr_intrinsic_op op = intr->intrinsic;
      if (op == pyr_intrinsic_load_input || op == pyr_intrinsic_load_interpolated_input)
        n += intr->def.bit_size == 16;
      else if (op == pyr_intrinsic_store_output)
        n += intr->src[0].def->bit_size == 16;
    }
  }
  return n;
}

// Whether a value is read straight from inputs or constants (through
// vector building and moves).
bool plain_value(const pyr_def *def, unsigned depth = 0)
{
  const pyr_instr *instr = pyr_def_instr(def);
  if (instr->type == pyr_instr_type_load_const)
    return true;
  if (instr->type == pyr_instr_type_intrinsic) {
    const pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
    if (intr->intrinsic == pyr_intrinsic_load_deref) {
      const pyr_deref_instr *d = pyr_src_as_deref(intr->src[0]);
      return d && (d->modes & pyr_var_shader_in);
    }
    return intr->intrinsic == pyr_intrinsic_load_input || intr->intrinsic == pyr_intrinsic_load_interpolated_input;
  }
  if (instr->type != pyr_instr_type_alu || depth > 3)
    return false;
  const pyr_alu_instr *alu = pyr_instr_as_alu(instr);
  if (alu->op != pyr_op_mov && alu->op != pyr_op_vec2 && alu->op != pyr_op_vec3 && alu->op != pyr_op_vec4)
    return false;
  for (unsigned i = 0; i < pyr_op_infos[alu->op].num_inputs; i++)
    if (!plain_value(alu->src[i].src.def, depth + 1))
      return false;
  return true;
}

bool samples_at_computed_coordinates(pyr_shader *s)
{
  pyr_foreach_function_impl(impl, s) pyr_foreach_block(block, impl) pyr_foreach_instr(instr, block)
  {
    if (instr->type != pyr_instr_type_tex)
      continue;
    const pyr_tex_instr *tex = pyr_instr_as_tex(instr);
    for (unsigned i = 0; i < tex->num_srcs; i++) {
      const pyr_tex_src_type t = tex->src[i].src_type;
      if ((t == pyr_tex_src_coord || t == pyr_tex_src_lod || t == pyr_tex_src_bias || t == pyr_tex_src_comparator ||
           t == pyr_tex_src_ddx || t == pyr_tex_src_ddy) &&
          !plain_value(tex->src[i].src.def))
        return true;
    }
  }
  return false;
}

bool uses_trigonometry(pyr_shader *s)
{
  pyr_foreach_function_impl(impl, s) pyr_foreach_block(block, impl) pyr_foreach_instr(instr, block)
  {
    if (instr->type == pyr_instr_type_alu &&
        (pyr_instr_as_alu(instr)->op == pyr_op_fsin || pyr_instr_as_alu(instr)->op == pyr_op_fcos))
      return true;
  }
  return false;
}

// Slots read by input intrinsics.
uint64_t input_slots(pyr_shader *s)
{
  uint64_t slots = 0;
  pyr_foreach_function_impl(impl, s) pyr_foreach_block(block, impl) pyr_foreach_instr(instr, block)
  {
    if (instr->type != pyr_instr_type_intrinsic)
      continue;
    const pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
    if (intr->intrinsic == pyr_intrinsic_load_input || intr->intrinsic == pyr_intrinsic_load_interpolated_input)
      slots |= 1ull << (pyr_io_semantics_unpack(pyr_intrinsic_get(intr, PYR_INTRINSIC_IO_SEMANTICS)).location & 63);
  }
  return slots;
}

TEST_F(QscPrepCorpus, ComputeShadersKeepTheirResults)
{
  REQUIRE_CORPUS();
  QscDevice dev(QSC_GEN7);
  const char *names[] = {"driver steps", "once per shader", "variant lowering"};
  unsigned checked[3] = {};
  for (const CorpusModule &m : corpus()) {
    if (stage_of(m.stage) != ZUNA_SHADER_COMPUTE || checked[0] >= 24)
      continue;
    SCOPED_TRACE(m.path);
    Stages st(dev.compiler, m, ZUNA_SHADER_COMPUTE);
    if (st.snaps.size() < 4)
      continue;
    // Image stores compare bit for bit, without the float tolerance.
    if (count_instrs(st.snaps[0], pyr_instr_type_intrinsic, pyr_intrinsic_image_deref_store))
      continue;
    pyr_interp_check_options o;
    o.num_sets = 2;
    o.ulp = 64; // reassociated float arithmetic rounds differently
    o.config.workgroup_count[0] = 1;
    o.config.step_budget = 1u << 16; // loops bounded by random buffer words run out: not checked
    o.shape_inputs = small_floats;
    for (unsigned k = 0; k < 3; k++)
      checked[k] += st.check(k, o, m.path);
  }
  for (unsigned k = 0; k < 3; k++)
    EXPECT_GT(checked[k], 4u) << names[k];
}

// A loop that keeps a memo starts from what the last one knew: each kind of
// change a step reports must give back to the passes it can give work.
struct memo_shader : opt_shader {
  QscDevice dev{QSC_GEN7};
  qsc_loop_memo memo = {};

  memo_shader()
  {
    shader()->options = &dev.compiler->pyr_options;
    out(0, in(0));
  }
  bool loop(bool narrow_imul = false)
  {
    const pyr_opt_uub_options uub = {.allow_narrow_imul = narrow_imul};
    return qsc_optimize_loop(dev.compiler, &uub, shader(), &memo);
  }
  // x + 0, which only the algebraic pass removes; unreported.
  void add_zero()
  {
    b.cursor = pyr_after_impl(impl());
    out(1, pyr_iadd(&b, in(1), imm(0)));
  }
  // A local stored and read back, which only the deref passes remove;
  // unreported.
  void add_local()
  {
    b.cursor = pyr_after_impl(impl());
    pyr_variable *v = pyr_local_variable_create(impl(), glsl_uvec_type(1), "t");
    pyr_store_var(&b, v, in(2), 1);
    out(2, pyr_load_var(&b, v));
  }
  unsigned zero_adds()
  {
    unsigned n = 0;
    pyr_foreach_block(block, impl()) {
      pyr_foreach_instr(instr, block) {
        if (instr->type != pyr_instr_type_alu)
          continue;
        const pyr_alu_instr *alu = pyr_instr_as_alu(instr);
        n += alu->op == pyr_op_iadd && pyr_src_is_const(alu->src[1].src) && pyr_src_as_uint(alu->src[1].src) == 0;
      }
    }
    return n;
  }
  unsigned count(pyr_instr_type type)
  {
    unsigned n = 0;
    pyr_foreach_block(block, impl()) {
      pyr_foreach_instr(instr, block)
        n += instr->type == type;
    }
    return n;
  }
};

TEST(QscPrepLoopMemo, ReportedChangeReopensEveryPass)
{
  memo_shader s;
  s.loop();
  EXPECT_FALSE(s.loop()); // nothing changed: nothing to find
  s.add_zero();
  qsc_loop_memo_changed(&s.memo);
  EXPECT_TRUE(s.loop());
  EXPECT_FALSE(s.loop());
  EXPECT_EQ(s.zero_adds(), 0u);
}

TEST(QscPrepLoopMemo, VariableChangeReopensTheDerefPasses)
{
  memo_shader s;
  s.loop();
  s.add_local();
  qsc_loop_memo_variables_changed(&s.memo);
  EXPECT_TRUE(s.loop());
  EXPECT_EQ(s.count(pyr_instr_type_deref), 0u);
}

TEST(QscPrepLoopMemo, OtherBoundsOptionsStartAfresh)
{
  memo_shader s;
  s.loop(false);
  s.add_zero();
  EXPECT_TRUE(s.loop(true)); // the memo was made under other options
  EXPECT_EQ(s.zero_adds(), 0u);
}

// The loop leaves out the passes its census shows nothing for: on shaders
// with work for each (which the loop with every pass run does) and on one
// with none, it ends as with every pass run.
TEST(QscPrepLoopGates, SkippedPassesFindNothing)
{
  QscDevice dev(QSC_GEN7);
  auto count = [](pyr_shader *s, auto &&pred) {
    unsigned n = 0;
    pyr_foreach_function_impl(impl, s) pyr_foreach_block(block, impl) pyr_foreach_instr(instr, block) n += pred(instr);
    return n;
  };
  auto alu_of = [](pyr_instr *instr, pyr_op op, unsigned bits) {
    return instr->type == pyr_instr_type_alu && pyr_instr_as_alu(instr)->op == op &&
           pyr_instr_as_alu(instr)->def.bit_size == bits;
  };
  struct Case {
    const char *name;
    std::function<void(opt_shader &)> build;
    std::function<bool(pyr_shader *)> done; // the gated pass's work, by the full loop
  };
  const Case cases[] = {
      {"8-bit maximum",
       [](opt_shader &s) {
         s.out(0, pyr_u2u32(&s.b, pyr_umax(&s.b, pyr_u2u8(&s.b, s.in(0)), pyr_u2u8(&s.b, s.in(1)))));
       },
       [&](pyr_shader *s) { return !count(s, [&](pyr_instr *i) { return alu_of(i, pyr_op_umax, 8); }); }},
      {"16-bit reversal",
       [](opt_shader &s) { s.out(0, pyr_u2u32(&s.b, pyr_bitfield_reverse(&s.b, pyr_u2u16(&s.b, s.in(0))))); },
       [&](pyr_shader *s) { return !count(s, [&](pyr_instr *i) { return alu_of(i, pyr_op_bitfield_reverse, 16); }); }},
      {"if on a constant",
       [](opt_shader &s) {
         pyr_if *nif = pyr_push_if(&s.b, pyr_imm_true(&s.b));
         s.out(1, s.in(1));
         pyr_pop_if(&s.b, nif);
       },
       [](pyr_shader *s) {
         pyr_function_impl *impl = pyr_shader_get_entrypoint(s);
         return pyr_list_first(&impl->body) == pyr_list_last(&impl->body);
       }},
      {"trailing return",
       [](opt_shader &s) { pyr_jump(&s.b, pyr_jump_return); },
       [&](pyr_shader *s) { return !count(s, [](pyr_instr *i) { return i->type == pyr_instr_type_jump; }); }},
      {"none", [](opt_shader &s) { s.out(1, pyr_iadd(&s.b, s.in(1), s.in(2))); }, nullptr},
  };
  const pyr_opt_uub_options uub = {};
  for (const Case &c : cases) {
    std::string text[2];
    for (int all = 0; all < 2; all++) {
      opt_shader s;
      s.shader()->options = &dev.compiler->pyr_options;
      s.out(0, s.in(0));
      c.build(s);
      qsc_lowering_scan_off = all;
      qsc_optimize_loop(dev.compiler, &uub, s.shader());
      qsc_lowering_scan_off = false;
      if (all && c.done) {
        EXPECT_TRUE(c.done(s.shader())) << c.name;
      }
      char *str = pyr_shader_as_str(s.shader(), nullptr);
      text[all] = str;
      ralloc_free(str);
    }
    EXPECT_EQ(text[0], text[1]) << c.name;
  }
}

// The loop does not run dead-code removal and merging of equal values again
// after their own progress where no body has a loop: there one walk of each
// leaves nothing for a second, with a loop phi it may not. Two values stored
// alike in a branch, or in a loop body, whose phis are equal once they merge.
TEST(QscPrepLoopGates, EqualValuesMergeInOneWalkOnlyWithoutLoops)
{
  QscDevice dev(QSC_GEN7);
  for (bool in_loop : {false, true}) {
    opt_shader s;
    s.shader()->options = &dev.compiler->pyr_options;
    pyr_variable *a = pyr_local_variable_create(s.impl(), glsl_uvec_type(1), "a");
    pyr_variable *c = pyr_local_variable_create(s.impl(), glsl_uvec_type(1), "c");
    pyr_def *init = s.in(0);
    pyr_store_var(&s.b, a, init, 1);
    pyr_store_var(&s.b, c, init, 1);
    pyr_loop *loop = in_loop ? pyr_push_loop(&s.b) : nullptr;
    pyr_if *nif = pyr_push_if(&s.b, pyr_ieq(&s.b, s.in(1), pyr_load_var(&s.b, a)));
    if (in_loop) {
      pyr_jump(&s.b, pyr_jump_break);
      pyr_pop_if(&s.b, nif);
    }
    pyr_def *x = s.in(2);
    pyr_store_var(&s.b, a, pyr_iadd(&s.b, x, s.imm(1)), 1);
    pyr_store_var(&s.b, c, pyr_iadd(&s.b, x, s.imm(1)), 1);
    if (in_loop)
      pyr_pop_loop(&s.b, loop);
    else
      pyr_pop_if(&s.b, nif);
    s.out(0, pyr_load_var(&s.b, a));
    s.out(1, pyr_load_var(&s.b, c));
    ASSERT_TRUE(pyr_lower_vars_to_ssa(s.shader()));
    EXPECT_TRUE(pyr_opt_cse(s.shader())) << in_loop;
    EXPECT_EQ(pyr_opt_cse(s.shader()), in_loop);
    // what the loop leaves, either way, has nothing left to merge
    const pyr_opt_uub_options uub = {};
    qsc_optimize_loop(dev.compiler, &uub, s.shader());
    EXPECT_FALSE(pyr_opt_cse(s.shader())) << in_loop;
    EXPECT_FALSE(pyr_opt_dce(s.shader())) << in_loop;
  }
}

// The bounds pass keeps a term of a sum under a mask while another reader of
// the sum than masks remains. The algebraic pass leaves that reader dead
// after the round's removal of dead values: the removal in the next round
// gives the bounds pass its work, and the loop runs it (under the check, a
// pass left idle through that removal would find it and count a miss).
TEST(QscPrepLoopGates, RemovalReopensTheBoundsPassWhereItsRefusalReadUses)
{
  QscDevice dev(QSC_GEN7);
  opt_shader s;
  s.shader()->options = &dev.compiler->pyr_options;
  pyr_def *buffer = s.buffer(0);
  auto in = [&](unsigned k) { return _pyr_build_load_ssbo(&s.b, 1, 32, buffer, s.imm(16 * k), {.align_mul = 16}); };
  pyr_def *shifted = pyr_ishl_imm(&s.b, in(1), 8);
  pyr_def *sum = pyr_iadd(&s.b, pyr_iadd(&s.b, in(0), shifted), in(2));
  pyr_def *outputs = s.buffer(1);
  auto out = [&](unsigned k, pyr_def *v) {
    _pyr_build_store_ssbo(&s.b, v, outputs, s.imm(16 * k), {.write_mask = 1, .align_mul = 16});
  };
  out(0, pyr_iand_imm(&s.b, sum, 0xff));
  out(1, pyr_imul(&s.b, pyr_imul(&s.b, sum, in(3)), s.imm(0)));
  const pyr_opt_uub_options uub = {};
  qsc_loop_check_removals = true;
  qsc_loop_removal_misses = 0;
  qsc_optimize_loop(dev.compiler, &uub, s.shader());
  qsc_loop_check_removals = false;
  EXPECT_EQ(qsc_loop_removal_misses, 0u);
  // the mask reads the sum of the other two terms
  unsigned masks = 0;
  pyr_foreach_function_impl(impl, s.shader()) pyr_foreach_block(block, impl) pyr_foreach_instr(instr, block)
  {
    if (instr->type != pyr_instr_type_alu || pyr_instr_as_alu(instr)->op != pyr_op_iand)
      continue;
    const pyr_instr *sum = pyr_def_instr(pyr_instr_as_alu(instr)->src[0].src.def);
    ASSERT_EQ(sum->type, pyr_instr_type_alu);
    const pyr_alu_instr *add = pyr_instr_as_alu(const_cast<pyr_instr *>(sum));
    EXPECT_EQ(add->op, pyr_op_iadd);
    for (unsigned i = 0; i < 2; i++)
      EXPECT_EQ(pyr_def_instr(add->src[i].src.def)->type, pyr_instr_type_intrinsic);
    masks++;
  }
  EXPECT_EQ(masks, 1u);
}

// The loop stops where every pass has nothing left to do: run again on its
// result, its first round finds nothing (a pass skipped while it still had
// work would find it then).
TEST_F(QscPrepCorpus, OptimizationLoopSettles)
{
  REQUIRE_CORPUS();
  QscDevice dev(QSC_GEN7);
  const pyr_opt_uub_options uub = {};
  unsigned changed = 0;
  for (const CorpusModule &m : corpus()) {
    Translated t;
    translate(t, m.words, stage_of(m.stage), m.entry.c_str());
    if (!t.shader)
      continue;
    SCOPED_TRACE(m.path);
    t.shader->options = &dev.compiler->pyr_options;
    pyr_lower_returns(t.shader);
    pyr_inline_functions(t.shader);
    pyr_remove_non_cmat_call_entrypoints(t.shader);
    changed += qsc_optimize_loop(dev.compiler, &uub, t.shader);
    EXPECT_FALSE(qsc_optimize_loop(dev.compiler, &uub, t.shader));
  }
  EXPECT_GT(changed, 400u);
}

// A copy of the shader through the driver's steps, the once-per-shader steps
// and a variant's lowering, as text.
static std::string lowered_text(QscDevice &dev, const pyr_shader *shader)
{
  pyr_shader *s = pyr_shader_clone(nullptr, shader);
  qsc_test_driver_steps(dev.compiler, s);
  qsc_test_post_finalize(dev.compiler, s);
  qsc_shader_create_info info = {};
  qsc_shader *q = qsc_shader_from_pyr(dev.compiler, s, &info);
  q->prepared = true;
  std::string text;
  qsc_test_lowered(q, {}, false, [&](qsc_shader_variant *, pyr_shader *lowered) {
    char *str = pyr_shader_as_str(lowered, nullptr);
    text = str;
    ralloc_free(str);
  });
  qsc_shader_destroy(q);
  return text;
}

// The preparation leaves out the lowerings a scan finds nothing for, and the
// variant's last cleanup after a loop that settled: corpus shaders, with and
// without values wider than 32 bits, scans, textures and divisions, come out
// of the driver's steps, the once-per-shader step and the variant lowering
// as with every lowering run.
TEST_F(QscPrepCorpus, LoweringsTheScanLeavesOutFindNothing)
{
  REQUIRE_CORPUS();
  QscDevice dev(QSC_GEN7);
  unsigned compared = 0, wide = 0, scans = 0, textures = 0, divisions = 0;
  for (const CorpusModule &m : corpus()) {
    Translated t;
    translate(t, m.words, stage_of(m.stage), m.entry.c_str());
    if (!t.shader)
      continue;
    SCOPED_TRACE(m.path);
    t.shader->options = &dev.compiler->pyr_options;
    pyr_foreach_function_impl(impl, t.shader) pyr_foreach_block(block, impl) pyr_foreach_instr(instr, block)
    {
      const pyr_def *def = pyr_instr_def(instr);
      wide += def && def->bit_size == 64;
      textures += instr->type == pyr_instr_type_tex;
      if (instr->type == pyr_instr_type_alu) {
        const pyr_op op = pyr_instr_as_alu(instr)->op;
        divisions += op == pyr_op_idiv || op == pyr_op_udiv || op == pyr_op_umod || op == pyr_op_imod;
      } else if (instr->type == pyr_instr_type_intrinsic) {
        const pyr_intrinsic_op op = pyr_instr_as_intrinsic(instr)->intrinsic;
        scans += op == pyr_intrinsic_reduce || op == pyr_intrinsic_inclusive_scan || op == pyr_intrinsic_exclusive_scan;
      }
    }
    std::string text[2];
    LogCapture quiet;
    for (int all = 0; all < 2; all++) {
      qsc_lowering_scan_off = all;
      text[all] = lowered_text(dev, t.shader);
    }
    qsc_lowering_scan_off = false;
    EXPECT_EQ(text[0], text[1]);
    compared += !text[0].empty();
  }
  EXPECT_GT(compared, 400u);
  // instructions of each kind in the translated shaders
  EXPECT_GT(wide, 100u);
  EXPECT_GT(scans, 10u);
  EXPECT_GT(textures, 100u);
  EXPECT_GT(divisions, 10u);
}

// A variant made from a shader the last loop left unchanged skips the bounds
// pass that loop found nothing for: corpus shaders lower as when the memo
// knows nothing (every pass run).
TEST_F(QscPrepCorpus, VariantSkipsTheBoundsPassTheLastLoopFoundNothingFor)
{
  REQUIRE_CORPUS();
  QscDevice dev(QSC_GEN7);
  unsigned compared = 0, idle = 0;
  for (const CorpusModule &m : corpus()) {
    Translated t;
    translate(t, m.words, stage_of(m.stage), m.entry.c_str());
    if (!t.shader)
      continue;
    SCOPED_TRACE(m.path);
    t.shader->options = &dev.compiler->pyr_options;
    LogCapture quiet;
    qsc_test_driver_steps(dev.compiler, t.shader);
    qsc_shader_create_info info = {};
    qsc_shader *shader = qsc_shader_from_pyr(dev.compiler, t.shader, &info);
    t.shader = nullptr;
    qsc_pyr_post_finalize(shader);
    shader->prepared = true;
    idle += qsc_loop_memo_uub_idle(&shader->loop_memo);
    std::string text[2];
    for (int forget = 0; forget < 2; forget++) {
      if (forget)
        shader->loop_memo = {};
      qsc_test_lowered(shader, {}, false, [&](qsc_shader_variant *, pyr_shader *lowered) {
        char *str = pyr_shader_as_str(lowered, nullptr);
        text[forget] = str;
        ralloc_free(str);
      });
    }
    qsc_shader_destroy(shader);
    EXPECT_EQ(text[0], text[1]);
    compared += !text[0].empty();
  }
  EXPECT_GT(compared, 400u);
  EXPECT_GT(idle, 300u);
}

// The loop leaves a pass idle through the progress of dead-code removal and
// merging where the pass said those could give it nothing (the bounds pass:
// no cycle through a phi, no refusal that read uses). Under the check each
// such pass runs all the same: none finds anything, and the corpus shaders
// come out of the driver's steps, the once-per-shader step and the variant
// lowering as without it.
TEST_F(QscPrepCorpus, PassesLeftIdleThroughRemovalsFindNothing)
{
  REQUIRE_CORPUS();
  QscDevice dev(QSC_GEN7);
  qsc_loop_removal_checks = 0;
  qsc_loop_removal_misses = 0;
  unsigned compared = 0;
  for (const CorpusModule &m : corpus()) {
    Translated t;
    translate(t, m.words, stage_of(m.stage), m.entry.c_str());
    if (!t.shader)
      continue;
    SCOPED_TRACE(m.path);
    t.shader->options = &dev.compiler->pyr_options;
    std::string text[2];
    LogCapture quiet;
    for (int check = 0; check < 2; check++) {
      qsc_loop_check_removals = check;
      text[check] = lowered_text(dev, t.shader);
    }
    qsc_loop_check_removals = false;
    EXPECT_EQ(text[0], text[1]);
    compared += !text[0].empty();
  }
  EXPECT_GT(compared, 400u);
  EXPECT_GT(qsc_loop_removal_checks, 150u);
  EXPECT_EQ(qsc_loop_removal_misses, 0u);
}

// An indirectly indexed local array beyond the register file goes to scratch
// memory; a small one stays in registers; the buffers come out the same.
TEST_F(QscPrepCorpus, LargeLocalArraysGoToScratch)
{
  const std::vector<uint32_t> words = compile_glsl(R"(#version 450
layout(local_size_x = 4) in;
layout(std430, binding = 0) readonly buffer In { uint data[16]; } src;
layout(push_constant) uniform P { uint n; } pc;
layout(std430, binding = 1) writeonly buffer Out { uint r[4]; } dst;
void main() {
  uint big[300];
  uint small[4];
  for (uint i = 0u; i < 300u; i++)
    big[i] = src.data[i % 16u] + i;
  for (uint i = 0u; i < 4u; i++)
    small[i] = src.data[i] * 3u;
  uint k = pc.n + gl_LocalInvocationID.x;
  dst.r[gl_LocalInvocationID.x] = big[k % 300u] + small[(k >> 2) % 4u];
}
)",
                                                   "comp");
  for (const bool private_mem : {true, false}) {
    SCOPED_TRACE(private_mem);
    QscPrepared p(QSC_GEN7, words, ZUNA_SHADER_COMPUTE);
    ASSERT_NE(p.shader, nullptr);
    p.dev.compiler->private_mem_ok = private_mem;
    void *mem = ralloc_context(nullptr);
    pyr_shader *after = nullptr;
    ASSERT_TRUE(qsc_test_lowered(p.shader, {}, false,
                                 [&](qsc_shader_variant *, pyr_shader *s) { after = pyr_shader_clone(mem, s); }));
    EXPECT_PYR_VALID(after);
    // 300 words of the large array only: the small one is not there.
    EXPECT_EQ(after->scratch_size, private_mem ? 1200u : 0u);
    EXPECT_EQ(count_instrs(after, pyr_instr_type_intrinsic, pyr_intrinsic_store_scratch) > 0, private_mem);
    EXPECT_EQ(count_instrs(after, pyr_instr_type_intrinsic, pyr_intrinsic_load_scratch) > 0, private_mem);
    EXPECT_GT(count_instrs(after, pyr_instr_type_intrinsic, pyr_intrinsic_decl_reg), 0u);

    Translated t;
    translate(t, words, ZUNA_SHADER_COMPUTE);
    pyr_interp_check_options o;
    o.num_sets = 3;
    o.buffers = {{0, 0, 0, 64}, {0, 1, 0, 16}};
    o.push_constant_size = 4;
    o.config.workgroup_count[0] = 1;
    pyr_interp_check_result r = pyr_interp_compare(t.shader, after, o);
    EXPECT_EQ(r.verdict, pyr_interp_verdict::passed) << r.report;
    ralloc_free(mem);
  }
}

// Corpus fragment shaders give the same outputs before and after each step
// of the preparation (floats within a tolerance: arithmetic is regrouped and
// sines and cosines are range-reduced).
TEST_F(QscPrepCorpus, FragmentShadersKeepTheirOutputs)
{
  REQUIRE_CORPUS();
  QscDevice dev(QSC_GEN7);
  const char *names[] = {"driver steps", "once per shader", "variant lowering"};
  unsigned checked[3] = {}, modules = 0;
  for (const CorpusModule &m : corpus()) {
    if (stage_of(m.stage) != ZUNA_SHADER_FRAGMENT)
      continue;
    SCOPED_TRACE(m.path);
    Stages st(dev.compiler, m, ZUNA_SHADER_FRAGMENT);
    // Texels are hashes of the coordinate bits: coordinates computed in
    // floats, which regrouping rounds differently, pick other texels.
    if (st.snaps.size() < 4 || samples_at_computed_coordinates(st.snaps[0]))
      continue;
    modules++;
    pyr_interp_check_options o;
    o.num_sets = 2;
    // Regrouped arithmetic (amplified by pow(x, 32) in lighting), and sines
    // and cosines of range-reduced arguments.
    o.ulp = uses_trigonometry(st.snaps[0]) ? 16384 : 512;
    o.config.num_invocations = 4;
    o.config.step_budget = 1u << 16;
    const pyr_shader *io = st.snaps[1];
    for (unsigned slot = 0; slot < 64; slot++)
      if (io->info.inputs_read & (1ull << slot))
        o.input_locations.push_back(slot);
    o.shape_inputs = small_floats;
    for (unsigned k = 0; k < 3; k++) {
      // The driver's steps move the layer of array lookups to the texel
      // centre and rewrite cube coordinates: the texture model hashes other
      // texels then.
      if (k == 0 && samples_arrays_or_cubes(st.snaps[0]))
        continue;
      // Medium-precision inputs, outputs and texture operands narrow to 16
      // bits: the model reads and hashes other words then.
      if (narrow_io_or_texture(st.snaps[k + 1]) > narrow_io_or_texture(st.snaps[k]))
        continue;
      // A new input (the layer read as a varying) is not in the input sets.
      if (k > 0 && (input_slots(st.snaps[k + 1]) & ~input_slots(st.snaps[k])))
        continue;
      checked[k] += st.check(k, o, m.path);
    }
  }
  printf("fragment shaders: %u prepared; checked %u after the driver's steps, %u after the once-per-shader step, %u "
         "after the variant lowering\n",
         modules, checked[0], checked[1], checked[2]);
  for (unsigned k = 0; k < 3; k++)
    EXPECT_GT(checked[k], 4u) << names[k];
}

} // namespace

namespace {

/* The compute system values the back end's preparation lowers itself: the
 * local index (left by a caller, or made by the subgroup-id lowering) and
 * the global id become what the translation reads, and the base workgroup id
 * of vkCmdDispatchBase stays for the translation to read rather than
 * becoming 0. */
TEST(QscPrepComputeSysvals, LocalIndexLoweredAndBaseWorkgroupKept)
{
  for (bool subgroup_id : {false, true}) {
    SCOPED_TRACE(subgroup_id);
    QscDevice dev(QSC_GEN7);
    pyr_builder b = qsc_test_pyr(dev.compiler, ZUNA_SHADER_COMPUTE);
    b.shader->info.workgroup_size[0] = 64;
    b.shader->info.workgroup_size[1] = b.shader->info.workgroup_size[2] = 1;
    pyr_def *v = pyr_iadd(&b, pyr_channel(&b, _pyr_build_load_global_invocation_id(&b, 32), 0),
                          _pyr_build_load_local_invocation_index(&b));
    if (subgroup_id)
      v = pyr_iadd(&b, v, _pyr_build_load_subgroup_id(&b));
    _pyr_build_store_global(&b, v, pyr_imm_intN_t(&b, 0x1000, 64), {.write_mask = 1, .align_mul = 4});
    const uint32_t robust = 0;
    qsc_finalize_pyr(dev.compiler, &robust, b.shader);
    pyr_shader_gather_info(b.shader, pyr_shader_get_entrypoint(b.shader));
    qsc_shader_create_info ci = {};
    qsc_shader *shader = qsc_shader_from_pyr(dev.compiler, b.shader, &ci);
    ASSERT_TRUE(shader);
    qsc_shader_key key = {};
    qsc_shader_variant *var = qsc_shader_create_variant(shader, &key, false);
    EXPECT_TRUE(var);
    unsigned base = 0, index = 0, global = 0;
    pyr_foreach_block(block, pyr_shader_get_entrypoint(shader->pyr)) {
      pyr_foreach_instr(instr, block) {
        if (instr->type != pyr_instr_type_intrinsic)
          continue;
        const pyr_intrinsic_op op = pyr_instr_as_intrinsic(instr)->intrinsic;
        base += op == pyr_intrinsic_load_base_workgroup_id;
        index += op == pyr_intrinsic_load_local_invocation_index;
        global += op == pyr_intrinsic_load_global_invocation_id;
      }
    }
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(global, 0u);
    EXPECT_EQ(base, 1u);
    ralloc_free(var);
    qsc_shader_destroy(shader);
  }
}

} // namespace

} // namespace qsc_compiler_pyr_test
