// Intrinsic peepholes on small shaders run by the interpreter over several
// subgroups (of four invocations): scans, atomics, shuffle selects, quad
// votes, front-face selects, sample-mask tests and inverse ballots.
#include <array>

#include "compiler/pyr/pyr_census.h"
#include "pyr_opt_test_util.h"
#include "util/format/u_format.h"

namespace pyr_opt_intrinsics_test {

namespace {

// A shader whose options switch on every rewrite.
struct intrinsics_shader : opt_shader {
  // Held by value because the shader only stores a pointer to it. A test may therefore flip a flag
  // between construction and the pass, as the ones that clear atomics_to_loads_stores and
  // fold_quad_vote do.
  pyr_compiler_options options = {};
  explicit intrinsics_shader(zuna_shader_stage stage = ZUNA_SHADER_COMPUTE) : opt_shader(stage)
  {
    options.fold_sample_mask_in_test = options.fold_front_face_select = options.fold_quad_vote = true;
    options.atomic_add_neg_to_sub = options.atomics_to_loads_stores = true;
    // The pointer leads into this very object, so a copied or moved fixture would leave its shader
    // reading the options of the source object.
    b.shader->options = &options;
  }
};

// Every rewrite is one the census lets the loop ask for.
bool opt(pyr_shader *s)
{
  // The census has to be taken before the pass runs, since the pass may remove the very
  // instructions it counts.
  const bool may = pyr_opt_intrinsics_may_act(pyr_take_census(s));
  const bool progress = pyr_opt_intrinsics(s);
  // One direction only: the census may announce work that the pass then declines, but progress
  // without an announcement fails the test, because a loop relying on the census would have
  // skipped the pass.
  EXPECT_TRUE(may || !progress);
  return progress;
}

// exclusive_scan(x) combined again with x by its own operation is the
// inclusive scan, unless another use, min/max or exact float math stand in
// the way.
TEST(PyrOptIntrinsics, ExclusiveScanToInclusive)
{
  struct row {
    const char *name;
    pyr_op op;
    // other_use also outputs the scan itself, exact puts the no-contract flag on the combining
    // operation, and swapped builds op(x, scan) instead of op(scan, x).
    bool other_use, exact, swapped;
    bool progress;
  } rows[] = {
      {"iadd", pyr_op_iadd, false, false, false, true},
      {"iadd with x first", pyr_op_iadd, false, false, true, true},
      {"ixor", pyr_op_ixor, false, false, false, true},
      {"fadd", pyr_op_fadd, false, false, false, true},
      {"another use", pyr_op_iadd, true, false, false, false},
      {"fmin", pyr_op_fmin, false, false, false, false},
      {"fadd no-contract", pyr_op_fadd, false, true, false, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    intrinsics_shader s;
    pyr_def *x = s.in(0);
    // Built before the float controls change, so in the exact row only the combining operation
    // below carries the no-contract flag, not the scan.
    pyr_def *scan = _pyr_build_exclusive_scan(&s.b, x, {.reduction_op = r.op});
    if (r.exact)
      s.b.fp_math_ctrl = pyr_fp_no_contract;
    pyr_def *sum = r.swapped ? pyr_build_alu2(&s.b, r.op, x, scan) : pyr_build_alu2(&s.b, r.op, scan, x);
    // The control is builder state that applies to whatever is built next, so it is cleared before
    // the outputs are added.
    s.b.fp_math_ctrl = 0;
    s.out(0, sum);
    // With this output the exclusive result is still needed, so a rewrite would leave two scans
    // where there was one.
    if (r.other_use)
      s.out(1, scan);
    EXPECT_EQ(run_pass(s, opt), r.progress);
    // Exactly one scan exists in either outcome: with progress the exclusive one must be gone, not
    // merely unused.
    EXPECT_EQ(shader_intrinsics(s.shader(), pyr_intrinsic_inclusive_scan).size(), r.progress ? 1u : 0u);
    EXPECT_EQ(shader_intrinsics(s.shader(), pyr_intrinsic_exclusive_scan).size(), r.progress ? 0u : 1u);
  }
}

// Atomics whose operand makes memory's old value irrelevant become
// exchanges, unused exchanges stores and identities loads; an image of
// unknown format keeps its atomic.
TEST(PyrOptIntrinsics, Atomics)
{
  {
    SCOPED_TRACE("ssbo umax of all ones, result unused");
    intrinsics_shader s;
    // umax(old, 0xffffffff) is 0xffffffff for every old value, and the returned value is dropped
    // here, so a plain write of the operand has the same effect.
    _pyr_build_ssbo_atomic(&s.b, 32, s.buffer(1), s.slot_offset(0), s.imm(~0u), {.atomic_op = pyr_atomic_op_umax});
    EXPECT_TRUE(run_pass(s, opt));
    auto stores = shader_intrinsics(s.shader(), pyr_intrinsic_store_ssbo);
    ASSERT_EQ(stores.size(), 1u);
    // The store must keep the atomic's guarantees: without these flags it could be treated as an
    // ordinary write that may be split or delayed.
    EXPECT_EQ(pyr_intrinsic_get(stores[0], PYR_INTRINSIC_ACCESS), uint64_t(ACCESS_COHERENT | ACCESS_ATOMIC));
    EXPECT_EQ(pyr_intrinsic_get(stores[0], PYR_INTRINSIC_WRITE_MASK), 1u);
    EXPECT_EQ(pyr_intrinsic_get(stores[0], PYR_INTRINSIC_ALIGN_MUL), 4u);
    EXPECT_TRUE(shader_intrinsics(s.shader(), pyr_intrinsic_ssbo_atomic).empty());
  }
  {
    SCOPED_TRACE("ssbo umax of all ones, without loads and stores");
    intrinsics_shader s;
    // Turning the atomic into an exchange stays within atomics, so it must happen even with this
    // option off; the old value is output and the exchange still returns it.
    s.options.atomics_to_loads_stores = false;
    pyr_def *old = _pyr_build_ssbo_atomic(&s.b, 32, s.buffer(1), s.slot_offset(0), s.imm(~0u),
                                          {.atomic_op = pyr_atomic_op_umax});
    s.out(1, old);
    EXPECT_TRUE(run_pass(s, opt));
    auto atomics = shader_intrinsics(s.shader(), pyr_intrinsic_ssbo_atomic);
    ASSERT_EQ(atomics.size(), 1u);
    EXPECT_EQ(pyr_intrinsic_get(atomics[0], PYR_INTRINSIC_ATOMIC_OP), uint64_t(pyr_atomic_op_xchg));
  }
  {
    SCOPED_TRACE("shared iadd of 0 and of a negation");
    intrinsics_shader s;
    // 64 bytes hold sixteen 32-bit words, so the offset lid * 4 stays in range for lid values 0 to
    // 15.
    s.shader()->info.shared_size = 64;
    pyr_def *off = pyr_imul_imm(&s.b, s.lid(), 4);
    // Shared memory is written first so that the atomics below return a known old value.
    _pyr_build_store_shared(&s.b, s.in(0), off, {.write_mask = 1, .align_mul = 4});
    pyr_def *old = _pyr_build_shared_atomic(&s.b, 32, off, s.imm(0), {.atomic_op = pyr_atomic_op_iadd});
    s.out(0, old);
    // Adding -v equals subtracting v, so the iadd of this negation should come out as an isub.
    pyr_def *neg = pyr_ineg(&s.b, s.in(1));
    s.out(1, _pyr_build_shared_atomic(&s.b, 32, off, neg, {.atomic_op = pyr_atomic_op_iadd}));
    s.out(2, _pyr_build_load_shared(&s.b, 1, 32, off, {.align_mul = 4}));
    EXPECT_TRUE(run_pass(s, opt));
    auto loads = shader_intrinsics(s.shader(), pyr_intrinsic_load_shared);
    // One load replaces the iadd of 0, the other is the final read-back. The atomic was built
    // without an alignment, so the pass has to supply the 4 bytes of a 32-bit access itself.
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(pyr_intrinsic_get(loads[0], PYR_INTRINSIC_ALIGN_MUL), 4u);
    auto atomics = shader_intrinsics(s.shader(), pyr_intrinsic_shared_atomic);
    ASSERT_EQ(atomics.size(), 1u);
    EXPECT_EQ(pyr_intrinsic_get(atomics[0], PYR_INTRINSIC_ATOMIC_OP), uint64_t(pyr_atomic_op_isub));
  }
  {
    SCOPED_TRACE("image atomics");
    for (uint32_t format : {uint32_t(PIPE_FORMAT_NONE), uint32_t(PIPE_FORMAT_R32_UINT)}) {
      intrinsics_shader s;
      pyr_def *coord = pyr_vec(&s.b, std::array<pyr_def *, 4>{s.lid(), s.imm(0), s.imm(0), s.imm(0)}.data(), 4);
      // The returned value is not read, which is what allows the exchange to shrink further into a
      // store.
      _pyr_build_image_atomic(&s.b, 32, s.imm(0), coord, s.imm(0), s.imm(0),
                              {.image_dim = GLSL_SAMPLER_DIM_2D, .format = format, .atomic_op = pyr_atomic_op_iand});
      bool known = format != PIPE_FORMAT_NONE;
      // Either way the iand of 0 is an exchange; only a known format lets
      // it become a store.
      EXPECT_TRUE(run_pass(s.shader(), opt, nullptr));
      EXPECT_EQ(shader_intrinsics(s.shader(), pyr_intrinsic_image_atomic).size(), known ? 0u : 1u);
      auto stores = shader_intrinsics(s.shader(), pyr_intrinsic_image_store);
      ASSERT_EQ(stores.size(), known ? 1u : 0u);
      if (known) {
        // The store needs a source type, which the atomic was not given here; it follows from the
        // R32_UINT format.
        EXPECT_EQ(pyr_intrinsic_get(stores[0], PYR_INTRINSIC_SRC_TYPE), uint64_t(pyr_type_uint32));
      }
    }
  }
}

// Per operation, the constants that leave memory as it is (the atomic is a
// load) and those that decide the result alone (an exchange).
TEST(PyrOptIntrinsics, AtomicConstants)
{
  enum outcome { load, exchange, kept };
  // The same bits act differently by signedness. 0x80000000 is the smallest signed value, so imin
  // with it yields it whatever memory holds (exchange), while imax with it changes nothing (load);
  // 0x7fffffff is the mirror case. ixor with all ones and imin with 0 still depend on the old
  // value, so they are kept.
  const struct {
    pyr_atomic_op op;
    uint32_t data;
    outcome want;
  } rows[] = {
      {pyr_atomic_op_iadd, 0, load},          {pyr_atomic_op_isub, 0, load},
      {pyr_atomic_op_imin, 0x7fffffff, load}, {pyr_atomic_op_imin, 0x80000000, exchange},
      {pyr_atomic_op_umin, ~0u, load},        {pyr_atomic_op_umin, 0, exchange},
      {pyr_atomic_op_imax, 0x80000000, load}, {pyr_atomic_op_imax, 0x7fffffff, exchange},
      {pyr_atomic_op_umax, 0, load},          {pyr_atomic_op_umax, ~0u, exchange},
      {pyr_atomic_op_iand, ~0u, load},        {pyr_atomic_op_iand, 0, exchange},
      {pyr_atomic_op_ior, 0, load},           {pyr_atomic_op_ior, ~0u, exchange},
      {pyr_atomic_op_ixor, 0, load},          {pyr_atomic_op_ixor, ~0u, kept},
      {pyr_atomic_op_iadd, 1, kept},          {pyr_atomic_op_imin, 0, kept},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(std::string(pyr_atomic_op_name(r.op)) + " " + std::to_string(r.data));
    intrinsics_shader s;
    s.shader()->info.shared_size = 64;
    pyr_def *off = pyr_imul_imm(&s.b, s.lid(), 4);
    _pyr_build_store_shared(&s.b, s.in(0), off, {.write_mask = 1, .align_mul = 4});
    // The old value is output, so an exchange cannot be reduced to a store and must still be
    // counted as an atomic below.
    s.out(0, _pyr_build_shared_atomic(&s.b, 32, off, s.imm(r.data), {.atomic_op = r.op}));
    s.out(1, _pyr_build_load_shared(&s.b, 1, 32, off, {.align_mul = 4}));
    EXPECT_EQ(run_pass(s, opt), r.want != kept);
    auto atomics = shader_intrinsics(s.shader(), pyr_intrinsic_shared_atomic);
    // The read-back above always counts as one load; a second appears only when the atomic itself
    // became a load.
    EXPECT_EQ(shader_intrinsics(s.shader(), pyr_intrinsic_load_shared).size(), r.want == load ? 2u : 1u);
    ASSERT_EQ(atomics.size(), r.want == load ? 0u : 1u);
    if (r.want == exchange) {
      EXPECT_EQ(pyr_intrinsic_get(atomics[0], PYR_INTRINSIC_ATOMIC_OP), uint64_t(pyr_atomic_op_xchg));
    }
  }
}

// bcsel(c, shuffle(x, i), shuffle(x, j)) is one shuffle by the selected
// index, except after a discard in the same block.
TEST(PyrOptIntrinsics, ShuffleSelect)
{
  for (bool demote : {false, true}) {
    SCOPED_TRACE(demote ? "after a demote" : "no discard");
    intrinsics_shader s(ZUNA_SHADER_FRAGMENT);
    pyr_def *x = s.in(0);
    pyr_def *c = pyr_ilt(&s.b, s.in(1), s.imm(0x80000000u));
    if (demote)
      _pyr_build_demote_if(&s.b, pyr_ieq(&s.b, s.in(2), s.imm(7)));
    // Masking with 3 keeps both indices inside a subgroup of four invocations.
    pyr_def *i = pyr_iand_imm(&s.b, s.in(2), 3), *j = pyr_iand_imm(&s.b, s.in(3), 3);
    s.out(0, pyr_bcsel(&s.b, c, _pyr_build_shuffle(&s.b, x, i), _pyr_build_shuffle(&s.b, x, j)));
    EXPECT_EQ(run_pass(s, opt), !demote);
    // Without this the count after a rewrite would be three: the new shuffle and the two dead
    // ones.
    pyr_opt_dce(s.shader()); // the two shuffles are left for it
    // One bcsel remains either way: it picks between two shuffled values before the rewrite and
    // between the indices i and j after it.
    EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, pyr_op_bcsel), 1u);
    EXPECT_EQ(shader_intrinsics(s.shader(), pyr_intrinsic_shuffle).size(), demote ? 2u : 1u);
  }
}

// Trees of quad operations of one boolean, and-ed or or-ed, that read every
// lane of the quad from every lane are quad votes.
TEST(PyrOptIntrinsics, QuadVotes)
{
  // b0 to b3 must stay first and in order, since their values 0 to 3 double as the lane index of
  // the broadcast.
  enum leaf { b0, b1, b2, b3, horizontal, vertical, diagonal, swizzle_e4 };
  struct row {
    const char *name;
    pyr_op op;
    // A vote needs all four lanes read from each lane. The three swaps read the other three lanes,
    // so they lack the lane itself: the identity swizzle supplies it everywhere, but broadcast 0
    // only in lane 0, as lane 1 would read 0, 3, 2 and 0 again. In the last row lane 3 is never
    // read.
    leaf leaves[4];
    unsigned shape; // 0: (a.b).(c.d), 1: ((a.b).c).d, 2: a.(b.(c.d))
    pyr_intrinsic_op vote; // pyr_num_intrinsics: none
  } rows[] = {
      {"broadcasts, iand", pyr_op_iand, {b0, b1, b2, b3}, 0, pyr_intrinsic_quad_vote_all},
      {"broadcasts, ior", pyr_op_ior, {b0, b1, b2, b3}, 1, pyr_intrinsic_quad_vote_any},
      {"broadcasts, right chain", pyr_op_iand, {b3, b1, b0, b2}, 2, pyr_intrinsic_quad_vote_all},
      {"swaps and a broadcast", pyr_op_iand, {horizontal, vertical, diagonal, b0}, 0, pyr_num_intrinsics},
      {"swaps and the identity swizzle", pyr_op_iand, {horizontal, vertical, diagonal, swizzle_e4}, 1,
       pyr_intrinsic_quad_vote_all},
      {"three broadcasts", pyr_op_iand, {b0, b1, b2, b2}, 0, pyr_num_intrinsics},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    intrinsics_shader s;
    pyr_def *x = pyr_ilt(&s.b, s.in(0), s.imm(0x60000000));
    pyr_def *l[4];
    for (unsigned k = 0; k < 4; k++) {
      switch (r.leaves[k]) {
      case horizontal: l[k] = _pyr_build_quad_swap_horizontal(&s.b, x); break;
      case vertical: l[k] = _pyr_build_quad_swap_vertical(&s.b, x); break;
      case diagonal: l[k] = _pyr_build_quad_swap_diagonal(&s.b, x); break;
      // 0xe4 is 11 10 01 00 in binary, two bits per lane, so lanes 0 to 3 each read themselves.
      case swizzle_e4: l[k] = _pyr_build_quad_swizzle_amd(&s.b, x, {.swizzle_mask = 0xe4}); break;
      default: l[k] = _pyr_build_quad_broadcast(&s.b, x, s.imm(r.leaves[k])); break;
      }
    }
    pyr_def *t;
    auto f = [&](pyr_def *a, pyr_def *c) { return pyr_build_alu2(&s.b, r.op, a, c); };
    // The grouping must not matter, because iand and ior are associative; the pass has to gather
    // the leaves from balanced trees and from chains on either side.
    if (r.shape == 0)
      t = f(f(l[0], l[1]), f(l[2], l[3]));
    else if (r.shape == 1)
      t = f(f(f(l[0], l[1]), l[2]), l[3]);
    else
      t = f(l[0], f(l[1], f(l[2], l[3])));
    s.out(0, pyr_b2i32(&s.b, t));
    bool progress = r.vote != pyr_num_intrinsics;
    EXPECT_EQ(run_pass(s, opt), progress);
    if (progress) {
      EXPECT_EQ(shader_intrinsics(s.shader(), r.vote).size(), 1u);
    }
  }
  {
    SCOPED_TRACE("switched off");
    intrinsics_shader s;
    // The tree below matches the first row of the table, so the option alone accounts for the
    // missing rewrite.
    s.options.fold_quad_vote = false;
    pyr_def *x = pyr_ilt(&s.b, s.in(0), s.imm(0x60000000));
    pyr_def *l[4];
    for (unsigned k = 0; k < 4; k++)
      l[k] = _pyr_build_quad_broadcast(&s.b, x, s.imm(k));
    s.out(0, pyr_b2i32(&s.b, pyr_iand(&s.b, pyr_iand(&s.b, l[0], l[1]), pyr_iand(&s.b, l[2], l[3]))));
    EXPECT_FALSE(run_pass(s, opt));
  }
}

// inot(inverse_ballot(constant)) is the inverse ballot of the complement,
// when nothing else reads the inverse ballot.
TEST(PyrOptIntrinsics, InverseBallotComplement)
{
  for (bool twice : {false, true}) {
    SCOPED_TRACE(twice ? "used twice" : "used once");
    intrinsics_shader s;
    // 0x5 is binary 0101, true in lanes 0 and 2; the complement is true in lanes 1 and 3 of a
    // subgroup of four.
    pyr_def *ib = _pyr_build_inverse_ballot(&s.b, s.imm(0x5));
    s.out(0, pyr_b2i32(&s.b, pyr_inot(&s.b, ib)));
    // A second reader still needs the original ballot, so rewriting would add a ballot rather than
    // replace one.
    if (twice)
      s.out(1, pyr_b2i32(&s.b, ib));
    EXPECT_EQ(run_pass(s, opt), !twice);
    // The count is one in both cases: after the rewrite the inot applies to the mask constant
    // instead of to the ballot's boolean result.
    EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, pyr_op_inot), 1u);
  }
}

// Fragment-stage rewrites: a select of a value and its negation on the
// front face, and sample-mask tests against zero.
TEST(PyrOptIntrinsics, FrontFaceAndSampleMask)
{
  intrinsics_shader s(ZUNA_SHADER_FRAGMENT);
  pyr_def *face = _pyr_build_load_front_face(&s.b, 1);
  pyr_def *a = s.in(0);
  // The value is a on front faces and -a on back faces, which is a times a sign of +1 or -1.
  pyr_def *sel = pyr_bcsel(&s.b, face, a, pyr_fneg(&s.b, a));
  // The select is read by a float addition, which makes it eligible for the sign form.
  s.out(0, pyr_fadd(&s.b, sel, s.in(1)));
  // The same select read as an integer stays.
  pyr_def *kept = pyr_bcsel(&s.b, face, s.in(2), pyr_fneg(&s.b, s.in(2)));
  // An integer addition sees the exact bits of the select, so this one must survive; it is the
  // single bcsel counted below.
  s.out(1, pyr_iadd(&s.b, kept, s.in(3)));
  pyr_def *mask = _pyr_build_load_sample_mask_in(&s.b);
  s.out(2, pyr_b2i32(&s.b, pyr_ieq(&s.b, mask, s.imm(0))));
  // The constant comes first here, so the match has to work with the operands in either order.
  s.out(3, pyr_b2i32(&s.b, pyr_ine(&s.b, s.imm(0), mask)));
  // A comparison with 1 asks about a particular sample, not about an empty mask, so it has to
  // stay.
  s.out(4, pyr_b2i32(&s.b, pyr_ieq(&s.b, mask, s.imm(1))));
  EXPECT_TRUE(run_pass(s, opt));
  EXPECT_EQ(shader_intrinsics(s.shader(), pyr_intrinsic_load_front_face_fsign).size(), 1u);
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, pyr_op_bcsel), 1u);
  auto helpers = shader_intrinsics(s.shader(), pyr_intrinsic_load_helper_invocation);
  // The ieq and the ine against zero share one helper-invocation load, the ine using its opposite.
  ASSERT_EQ(helpers.size(), 1u);
  // The head of the start block comes before every other instruction, so a single load there can
  // serve tests anywhere in the function.
  EXPECT_EQ(pyr_block_first_instr(pyr_start_block(s.impl())), &helpers[0]->instr);
  // The remaining ieq is the comparison with 1.
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, pyr_op_ieq), 1u);
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, pyr_op_ine), 0u);
}

} // namespace

} // namespace pyr_opt_intrinsics_test
