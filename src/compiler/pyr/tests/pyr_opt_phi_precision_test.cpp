// Phi precision and barycentric simplification on built shaders. Phi
// precision runs are checked by the interpreter harness; the interpreter has
// no barycentrics, so those runs are checked by the validator and the
// printed text.
#include "pyr_opt_test_util.h"

namespace pyr_opt_phi_precision_test {

namespace {

// The cast does not test the type itself. is_alu below tests it first, and the && keeps the cast
// from running on a phi or a load.
pyr_alu_instr *alu_of(pyr_def *def) { return pyr_instr_as_alu(pyr_def_instr(def)); }
bool is_alu(pyr_def *def, pyr_op op)
{
  return pyr_def_instr(def)->type == pyr_instr_type_alu && alu_of(def)->op == op;
}

// if (in0 < in1) t = then_value else e = else_value; the phi of t and e.
pyr_phi_instr *if_phi(opt_shader &s, const std::function<pyr_def *()> &then_value,
                      const std::function<pyr_def *()> &else_value)
{
  // Each callback runs while the builder's cursor is inside its own branch, so what it builds
  // lands there. The comparison is unsigned: in0 = 1 and in1 = 0xffffffff take the then branch.
  struct pyr_if *nif = pyr_push_if(&s.b, pyr_ult(&s.b, s.in(0), s.in(1)));
  pyr_def *t = then_value();
  pyr_push_else(&s.b, nif);
  pyr_def *e = else_value();
  pyr_pop_if(&s.b, nif);
  return pyr_instr_as_phi(pyr_def_instr(pyr_if_phi(&s.b, t, e)));
}

// The phi that now stands where `old` stood.
pyr_phi_instr *next_phi(pyr_phi_instr *old)
{
  // A successful run leaves the old phi in its block without readers and puts the new one right
  // behind it. A null result means that nothing was added, provided that `old` was the last phi of
  // its block.
  pyr_instr *n = pyr_instr_next(&old->instr);
  return n && n->type == pyr_instr_type_phi ? pyr_instr_as_phi(n) : nullptr;
}

// The phi narrows only if one 16-bit phi can serve every reader. i2imp accepts the result of
// i2i16, but f2f16 and f2i16 need two different values, and an fadd needs the full 32 bits.
TEST(PyrOptPhiPrecision, ReadersThatAllNarrowMoveTheirConversionUp)
{
  struct reader_case {
    const char *name;
    std::vector<pyr_op> readers;
    pyr_op narrowed_by; // mov: not narrowed
  };
  const reader_case cases[] = {
      {"i2imp and i2i16", {pyr_op_i2imp, pyr_op_i2i16}, pyr_op_i2i16},
      {"f2fmp and f2f16", {pyr_op_f2fmp, pyr_op_f2f16}, pyr_op_f2f16},
      {"f2f16_rtz alone", {pyr_op_f2f16_rtz}, pyr_op_f2f16_rtz},
      {"f2f16 and f2i16", {pyr_op_f2f16, pyr_op_f2i16}, pyr_op_mov},
      {"f2f16 and an fadd", {pyr_op_f2f16, pyr_op_fadd}, pyr_op_mov},
  };
  for (const reader_case &c : cases) {
    SCOPED_TRACE(c.name);
    opt_shader s;
    pyr_phi_instr *phi = if_phi(s, [&] { return s.in(2); }, [&] { return s.in(3); });
    std::vector<pyr_def *> readers;
    for (pyr_op op : c.readers) {
      // The fadd reads the unconverted phi on both sources. The conversions have a single source,
      // so the remaining ones are null.
      pyr_def *r = op == pyr_op_fadd ? pyr_fadd(&s.b, &phi->def, &phi->def)
                                     : pyr_build_alu(&s.b, op, &phi->def, nullptr, nullptr, nullptr);
      // The slot is the reader count before the push, so the first reader goes to output 0 and the
      // second to output 1.
      s.out(unsigned(readers.size()), r);
      readers.push_back(r);
    }
    bool narrowed = c.narrowed_by != pyr_op_mov;
    EXPECT_EQ(run_pass(s, pyr_opt_phi_precision), narrowed);
    if (!narrowed) {
      EXPECT_FALSE(next_phi(phi));
      continue;
    }
    pyr_phi_instr *np = next_phi(phi);
    ASSERT_TRUE(np);
    EXPECT_EQ(np->def.bit_size, 16u);
    EXPECT_TRUE(pyr_def_is_unused(&phi->def));
    // The conversion now sits on the sources: for i2imp with i2i16, the new phi takes i2i16 of in2
    // and i2i16 of in3.
    pyr_foreach_phi_src(ps, np) EXPECT_TRUE(is_alu(ps->src.def, c.narrowed_by));
    // The old readers are rewritten in place as moves of the new phi, which is why the pointers
    // collected before the run can still be used here.
    for (pyr_def *r : readers) {
      EXPECT_TRUE(is_alu(r, pyr_op_mov));
      EXPECT_EQ(alu_of(r)->src[0].src.def, &np->def);
    }
  }
}

// A loop-carried 32-bit value read only by two 16-bit conversions.
TEST(PyrOptPhiPrecision, LoopPhiReadByNarrowingConversions)
{
  opt_shader s;
  // Phi sources are added per predecessor, so the block in front of the loop has to be noted
  // before the loop is pushed.
  pyr_block *pre = s.block();
  // The mask keeps n between 0 and 3, so the loop ends for any input after at most three full
  // iterations.
  pyr_def *init = s.in(0), *n = pyr_iand_imm(&s.b, s.in(1), 3), *zero = s.imm(0);
  pyr_loop *loop = pyr_push_loop(&s.b);
  // Both phis start without sources, because the values from the back edge do not exist until the
  // body is built. The add_src calls after the loop complete them.
  pyr_phi_instr *i = s.header_phi(loop), *p = s.header_phi(loop);
  s.b.cursor = pyr_after_phis(pyr_loop_first_block(loop));
  pyr_def *a = pyr_i2imp(&s.b, &p->def), *b = pyr_i2i16(&s.b, &p->def);
  s.out(0, pyr_iadd(&s.b, a, b));
  // With n = 2 the store above runs for i = 0, 1 and 2, where p is in0, in2 * 1 and in2 * 2, and
  // then the loop breaks.
  struct pyr_if *nif = pyr_push_if(&s.b, pyr_uge(&s.b, &i->def, n));
  pyr_jump(&s.b, pyr_jump_break);
  pyr_pop_if(&s.b, nif);
  pyr_def *i2 = pyr_iadd_imm(&s.b, &i->def, 1);
  pyr_def *next = pyr_imul(&s.b, s.in(2), i2);
  // The cursor is in the last block of the body, the one that jumps back to the header. Popping
  // the loop moves the cursor out, so the block is taken first.
  pyr_block *latch = s.block();
  pyr_pop_loop(&s.b, loop);
  opt_shader::add_src(i, pre, zero);
  opt_shader::add_src(p, pre, init);
  opt_shader::add_src(i, latch, i2);
  opt_shader::add_src(p, latch, next);

  EXPECT_TRUE(run_pass(s, pyr_opt_phi_precision));
  pyr_phi_instr *np = next_phi(p);
  ASSERT_TRUE(np);
  EXPECT_EQ(np->def.bit_size, 16u);
  EXPECT_TRUE(is_alu(a, pyr_op_mov));
  EXPECT_TRUE(is_alu(b, pyr_op_mov));
  // Each predecessor has to keep its own value, converted: init from in front of the loop and next
  // from the back edge. Swapped sources would still have the right size and op, so the pairing is
  // checked too.
  pyr_foreach_phi_src(ps, np) {
    ASSERT_TRUE(is_alu(ps->src.def, pyr_op_i2i16));
    EXPECT_EQ(alu_of(ps->src.def)->src[0].src.def, ps->pred == pre ? init : next);
  }
}

// Here the sources are widened values. A constant may join them only if the narrow type holds it
// exactly: -7 fits in 16 bits, 70000 is above 32767, 0.5 is exact as a half float and 0.1 is not.
// Next to an 8-bit value even the constant 3 prevents the change.
TEST(PyrOptPhiPrecision, WidenedSourcesAndExactConstants)
{
  struct source_case {
    const char *name;
    bool is_float;
    unsigned narrow_bits;
    double constant; // the then-value; NaN: a second widened value
    bool narrowed;
  };
  // NaN is unequal even to itself, so the code below recognises this marker with std::isnan and
  // not with ==.
  const double widened = std::nan("");
  const source_case cases[] = {
      {"i2i32 and constant 3", false, 16, 3, true},
      {"i2i32 and constant -7", false, 16, -7, true},
      {"i2i32 and constant 70000", false, 16, 70000, false},
      {"i2i32 of 8 bits and constant 3", false, 8, 3, false},
      {"i2i32 of 8 bits twice", false, 8, widened, true},
      {"f2f32 twice", true, 16, widened, true},
      {"f2f32 and constant 0.5", true, 16, 0.5, true},
      {"f2f32 and constant 0.1", true, 16, 0.1, false},
  };
  for (const source_case &c : cases) {
    SCOPED_TRACE(c.name);
    opt_shader s;
    pyr_op widen = c.is_float ? pyr_op_f2f32 : pyr_op_i2i32;
    auto narrow_value = [&](unsigned slot) {
      pyr_def *v = s.in(slot);
      return c.is_float ? pyr_f2f16(&s.b, v) : c.narrow_bits == 8 ? pyr_i2i8(&s.b, v) : pyr_i2i16(&s.b, v);
    };
    // The else callback sets this while if_phi runs. It is the value before widening, which the
    // new phi should take without a further conversion.
    pyr_def *x = nullptr;
    pyr_phi_instr *phi = if_phi(
        s,
        [&] {
          if (std::isnan(c.constant))
            return pyr_build_alu(&s.b, widen, narrow_value(2), nullptr, nullptr, nullptr);
          // The step through int32_t matters for -7: converting a negative double directly to
          // uint32_t is undefined, while this gives 0xfffffff9.
          return c.is_float ? pyr_imm_float(&s.b, float(c.constant)) : s.imm(uint32_t(int32_t(c.constant)));
        },
        [&] {
          x = narrow_value(3);
          return pyr_build_alu(&s.b, widen, x, nullptr, nullptr, nullptr);
        });
    pyr_intrinsic_instr *st = s.out(0, &phi->def);
    EXPECT_EQ(run_pass(s, pyr_opt_phi_precision), c.narrowed);
    if (!c.narrowed) {
      EXPECT_EQ(st->src[0].def, &phi->def);
      continue;
    }
    pyr_phi_instr *np = next_phi(phi);
    ASSERT_TRUE(np);
    EXPECT_EQ(np->def.bit_size, c.narrow_bits);
    // The widening now happens once, behind the phi, and the store reads its result.
    ASSERT_TRUE(is_alu(st->src[0].def, widen));
    EXPECT_EQ(alu_of(st->src[0].def)->src[0].src.def, &np->def);
    // x is taken over as it is. A constant arrives through a narrowing conversion and is not
    // folded by this pass, so the expected op depends on whether the row is float or integer.
    pyr_foreach_phi_src(ps, np) {
      if (ps->src.def == x)
        continue;
      if (std::isnan(c.constant))
        EXPECT_EQ(pyr_def_instr(ps->src.def)->type, pyr_instr_type_alu); // the other narrow value
      else
        EXPECT_TRUE(is_alu(ps->src.def, c.is_float ? pyr_op_f2f16 : pyr_op_i2i16));
    }
  }
}

TEST(PyrOptPhiPrecision, ShadersOfOnly32BitValuesAreSkipped)
{
  for (uint8_t sizes : {uint8_t(0x20), uint8_t(0x30), uint8_t(0)}) {
    SCOPED_TRACE(int(sizes));
    opt_shader s;
    // The pass goes by these fields and not by the instructions: the shader contains an i2i16 in
    // every round, yet 0x20 alone stops the pass. Each size is its own bit, so 0x30 means 16 and
    // 32. An empty mask does not count as 32-bit only.
    s.shader()->info.bit_sizes_int = sizes;
    s.shader()->info.bit_sizes_float = sizes & 0x20;
    pyr_phi_instr *phi = if_phi(s, [&] { return s.in(2); }, [&] { return s.in(3); });
    s.out(0, pyr_i2i16(&s.b, &phi->def));
    EXPECT_EQ(run_pass(s, pyr_opt_phi_precision), sizes != 0x20);
  }
}

struct bary_shader : opt_shader {
  bary_shader() : opt_shader(ZUNA_SHADER_FRAGMENT) {}
  pyr_def *at_offset(pyr_def *offset)
  {
    // The barycentrics built for these tests use interp_mode 2, so a replacement that drops the
    // mode is caught by the check after the run.
    return _pyr_build_load_barycentric_at_offset(&b, offset, {.interp_mode = 2});
  }
  // Stores the barycentric through an interpolated input load.
  pyr_intrinsic_instr *use(pyr_def *bary)
  {
    // The store gives the load a reader. The load is returned, not the barycentric, because its
    // first source shows what the pass put there.
    pyr_def *v = _pyr_build_load_interpolated_input(&b, 4, 32, bary, imm(0),
                                                     {.io_semantics = VARYING_SLOT_VAR0 | (1u << 7)});
    _pyr_build_store_output(&b, v, imm(0), {.write_mask = 0xf, .io_semantics = FRAG_RESULT_DATA0 | (1u << 7)});
    return pyr_instr_as_intrinsic(pyr_def_instr(v));
  }
  bool run(bool lower_at_sample)
  {
    return run_pass(shader(), [=](pyr_shader *sh) { return pyr_opt_barycentric(sh, lower_at_sample); }, nullptr);
  }
};

pyr_intrinsic_instr *bary_of(pyr_intrinsic_instr *load)
{
  // Goes through the load, since the barycentric built at the start may have been replaced by the
  // time this is called.
  return pyr_instr_as_intrinsic(pyr_def_instr(load->src[0].def));
}

TEST(PyrOptBarycentric, OffsetsAndSamplesBecomeCheaperLoads)
{
  struct bary_case {
    const char *name;
    std::function<pyr_def *(bary_shader &)> build;
    bool lower_at_sample;
    pyr_intrinsic_op want;
  };
  // Builds the sample position minus 0.5 in two spellings: x subtracts 0.5, y adds -0.5 with the
  // constant first. Both must be recognised. When swapped, x uses component 1 and y component 0,
  // which is another point, so that load has to stay as it is.
  auto sample_offset = [](bary_shader &s, bool swapped) {
    pyr_def *pos = _pyr_build_load_sample_pos(&s.b);
    pyr_def *x = pyr_fsub(&s.b, pyr_channel(&s.b, pos, swapped ? 1 : 0), pyr_imm_float(&s.b, 0.5f));
    pyr_def *y = pyr_fadd(&s.b, pyr_imm_float(&s.b, -0.5f), pyr_channel(&s.b, pos, swapped ? 0 : 1));
    pyr_def *comps[] = {x, y};
    return s.at_offset(pyr_vec(&s.b, comps, 2));
  };
  const bary_case cases[] = {
      {"zero offset", [](bary_shader &s) { return s.at_offset(pyr_imm_zero(&s.b, 2, 32)); }, false,
       pyr_intrinsic_load_barycentric_pixel},
      {"sample position - 0.5", [&](bary_shader &s) { return sample_offset(s, false); }, false,
       pyr_intrinsic_load_barycentric_sample},
      {"swapped components", [&](bary_shader &s) { return sample_offset(s, true); }, false,
       pyr_intrinsic_load_barycentric_at_offset},
      {"at the current sample",
       [](bary_shader &s) {
         // The id is that of the sample being shaded, so the plain per-sample load gives the same
         // result and no lowering is needed.
         return _pyr_build_load_barycentric_at_sample(&s.b, _pyr_build_load_sample_id(&s.b), {.interp_mode = 2});
       },
       false, pyr_intrinsic_load_barycentric_sample},
      {"at another sample, not lowered",
       [](bary_shader &s) { return _pyr_build_load_barycentric_at_sample(&s.b, s.imm(1), {.interp_mode = 2}); },
       false, pyr_intrinsic_load_barycentric_at_sample},
      {"at another sample, lowered",
       [](bary_shader &s) { return _pyr_build_load_barycentric_at_sample(&s.b, s.imm(1), {.interp_mode = 2}); },
       true, pyr_intrinsic_load_barycentric_at_offset},
  };
  for (const bary_case &c : cases) {
    SCOPED_TRACE(c.name);
    bary_shader s;
    pyr_def *bary = c.build(s);
    // Read before the run, because the pass may replace this instruction. Rows that expect the
    // same op afterwards must also report no progress.
    pyr_intrinsic_op before = pyr_instr_as_intrinsic(pyr_def_instr(bary))->intrinsic;
    pyr_intrinsic_instr *load = s.use(bary);
    EXPECT_EQ(s.run(c.lower_at_sample), c.want != before);
    pyr_intrinsic_instr *now = bary_of(load);
    EXPECT_EQ(now->intrinsic, c.want);
    EXPECT_EQ(pyr_intrinsic_get(now, PYR_INTRINSIC_INTERP_MODE), 2u);
    EXPECT_EQ(now->def.num_components, 2u);
    // The subtraction moves the origin from the pixel's corner to its centre: a sample position of
    // 0.75 becomes an offset of 0.25.
    if (c.lower_at_sample) {
      // offset = load_sample_pos_from_id(1) + -0.5
      pyr_alu_instr *add = alu_of(now->src[0].def);
      // Fatal on a mismatch, because the lines below rely on the position being source 0 and the
      // constant being source 1.
      ASSERT_EQ(add->op, pyr_op_fadd);
      pyr_intrinsic_instr *pos = pyr_instr_as_intrinsic(pyr_def_instr(add->src[0].src.def));
      EXPECT_EQ(pos->intrinsic, pyr_intrinsic_load_sample_pos_from_id);
      EXPECT_EQ(pos->def.num_components, 2u);
      EXPECT_EQ(pyr_const_value_as_float(*pyr_src_as_const_value(add->src[1].src), 32), -0.5);
    }
  }
}

} // namespace

} // namespace pyr_opt_phi_precision_test
