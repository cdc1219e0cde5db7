// The back end's IR lowerings of subgroup operations, on shaders made with
// the IR builder: which intrinsics go to the IR's generic lowering, the
// cluster broadcasts of scans and reductions, and uniform shuffles.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
#include <set>

#include "compiler/glsl_types.h"
#include "compiler/pyr/pyr_constant_eval.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_io.h"
#include "compiler/pyr/pyr_ssa_lowering.h"
#include "compiler/pyr/tests/pyr_opt_test_util.h"
#include "compiler/spirv/tests/spirv_test_kit.h"
#include "qsc_backend_test_util.h"
#include "zelphi/qsc/qsc_pyr_lowerings.h"

namespace qsc_pyr_lowerings_test {

namespace {

// count_instrs serves both intrinsics and ALU instructions, so the opcode goes in as a plain int
// and the instruction type says which enum it belongs to.
unsigned intrinsics(pyr_shader *s, pyr_intrinsic_op op) { return count_instrs(s, pyr_instr_type_intrinsic, int(op)); }

unsigned loops(pyr_shader *s) { return count_cf(&pyr_shader_get_entrypoint(s)->body, pyr_cf_node_loop); }

// The cluster sizes of the broadcasts, in order.
std::vector<unsigned> broadcasts(pyr_shader *s)
{
  std::vector<unsigned> r;
  pyr_foreach_block(block, pyr_shader_get_entrypoint(s)) {
    pyr_foreach_instr(instr, block) {
      if (instr->type == pyr_instr_type_intrinsic &&
          pyr_instr_as_intrinsic(instr)->intrinsic == pyr_intrinsic_brcst_active_qsc)
        r.push_back((unsigned)pyr_intrinsic_get(pyr_instr_as_intrinsic(instr), PYR_INTRINSIC_CLUSTER_SIZE));
    }
  }
  return r;
}

// Holds a device and a bare variant filled in by hand, with no compile behind it. Members are
// destroyed after the destructor body runs, so v is freed while dev, whose compiler it points to,
// is still alive.
struct Variant {
  QscDevice dev;
  qsc_shader_variant *v;
  explicit Variant(uint32_t gpu = 740, uint64_t chip = 0x70400ffull) : dev(gpu, chip)
  {
    // rzalloc clears the memory, so whatever a test doesn't set, such as the key flags and the
    // primitive map, starts at zero. With a null parent nothing else owns the block, which is why
    // the destructor has to free it.
    v = rzalloc(nullptr, qsc_shader_variant);
    v->compiler = dev.compiler;
    v->stage = ZUNA_SHADER_COMPUTE;
  }
  ~Variant() { ralloc_free(v); }
};

// Builds one subgroup operation with op as its reduction. The cluster size only reaches a reduce;
// both scans drop it, and any k other than the first two cases builds an exclusive scan.
pyr_def *scan(opt_shader &s, pyr_intrinsic_op k, pyr_op op, pyr_def *x, unsigned cluster = 0)
{
  switch (k) {
  case pyr_intrinsic_reduce:
    return _pyr_build_reduce(&s.b, x, {.reduction_op = (uint32_t)op, .cluster_size = cluster});
  case pyr_intrinsic_inclusive_scan: return _pyr_build_inclusive_scan(&s.b, x, {.reduction_op = (uint32_t)op});
  default: return _pyr_build_exclusive_scan(&s.b, x, {.reduction_op = (uint32_t)op});
  }
}

// Each case checks how far the doubling broadcasts go and what finishes the reduction. Clusters of
// 4 are done after steps 2 and 4, and the last fiber's value is then read in a loop. Clusters of
// 16 stop the broadcasts at 8 and need the cluster form inside a loop, while the whole subgroup
// needs the cluster form but no loop.
TEST(QscPyrSubgroups, ClusteredReducesUseBroadcastsThenTheClusterForm)
{
  Variant var;
  ASSERT_TRUE(var.dev.info.has_getfiberid);
  const unsigned size = 64; // the a740's wave of 64 for a fixed-size compute shader
  struct Case {
    unsigned cluster;
    std::vector<unsigned> steps;
    unsigned getlast, reduce_clusters, loops;
  } cases[] = {
      {4, {2, 4}, 1, 0, 1},
      {16, {2, 4, 8}, 0, 1, 1},
      {size, {2, 4, 8}, 0, 1, 0}, // the whole subgroup: as if unclustered
      {0, {2, 4, 8}, 0, 1, 0},
      {3, {2}, 1, 0, 1}, // a broadcast limit of 3 takes only the first step
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cluster);
    opt_shader s;
    // Storing the result in an output gives the reduce a user, so the lowered chain has somewhere
    // to end.
    s.out(0, scan(s, pyr_intrinsic_reduce, pyr_op_iadd, s.in(0), c.cluster));
    EXPECT_TRUE(run_pass(s.shader(), [&](pyr_shader *sh) { return qsc_pyr_opt_subgroups(sh, var.v); }, nullptr));
    EXPECT_EQ(broadcasts(s.shader()), c.steps);
    EXPECT_EQ(intrinsics(s.shader(), pyr_intrinsic_read_getlast_qsc), c.getlast);
    EXPECT_EQ(intrinsics(s.shader(), pyr_intrinsic_reduce_clusters_qsc), c.reduce_clusters);
    EXPECT_EQ(loops(s.shader()), c.loops);
    // However the work was split, no generic reduce may be left behind.
    EXPECT_EQ(intrinsics(s.shader(), pyr_intrinsic_reduce), 0u);
  }
}

// An inclusive scan can carry one running value, but an exclusive scan must also keep one that
// leaves out the invocation's own input. Having both kinds in one shader lets the totals below
// show the cost of the second chain.
TEST(QscPyrSubgroups, ExclusiveScanKeepsASecondChainFromTheIdentity)
{
  Variant var;
  opt_shader s;
  s.out(0, scan(s, pyr_intrinsic_exclusive_scan, pyr_op_imax, s.in(0)));
  s.out(1, scan(s, pyr_intrinsic_inclusive_scan, pyr_op_imax, s.in(1)));
  EXPECT_TRUE(run_pass(s.shader(), [&](pyr_shader *sh) { return qsc_pyr_opt_subgroups(sh, var.v); }, nullptr));
  EXPECT_EQ(intrinsics(s.shader(), pyr_intrinsic_exclusive_scan_clusters_qsc), 1u);
  EXPECT_EQ(intrinsics(s.shader(), pyr_intrinsic_inclusive_scan_clusters_qsc), 1u);
  // The cluster scan takes both chains: the exclusive one is not the
  // inclusive one and starts from the identity's first fold.
  for (pyr_intrinsic_instr *m : shader_intrinsics(s.shader(), pyr_intrinsic_exclusive_scan_clusters_qsc)) {
    // The assertion comes first because src[1] may only be read when the intrinsic really has a
    // second source.
    ASSERT_EQ(pyr_intrinsic_infos[m->intrinsic].num_srcs, 2u);
    EXPECT_NE(m->src[1].def, m->src[0].def);
    pyr_instr *e = pyr_def_instr(m->src[1].def);
    // The cast to an ALU instruction is only valid for that type, so a mismatch has to end the
    // test here.
    ASSERT_EQ(e->type, pyr_instr_type_alu);
    EXPECT_EQ(pyr_instr_as_alu(e)->op, pyr_op_imax);
  }
  // Three broadcasts each; the exclusive scan folds them into both chains.
  EXPECT_EQ(broadcasts(s.shader()).size(), 6u);
  // The inclusive scan folds 3 broadcasts into one chain and the exclusive scan folds 3 into two,
  // so 3 + 3 * 2 = 9.
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, pyr_op_imax), 9u);
  pyr_foreach_block(block, s.impl()) {
    pyr_foreach_instr(instr, block) {
      if (instr->type != pyr_instr_type_intrinsic ||
          pyr_instr_as_intrinsic(instr)->intrinsic != pyr_intrinsic_brcst_active_qsc)
        continue;
      // The default where no invocation broadcasts is the identity of imax.
      pyr_intrinsic_instr *bc = pyr_instr_as_intrinsic(instr);
      ASSERT_TRUE(pyr_src_is_const(bc->src[0]));
      // max(INT32_MIN, x) is x for every x, so an invocation that receives no broadcast folds in a
      // value that changes nothing. Another reduction operation would need its own identity here.
      EXPECT_EQ(pyr_src_as_const_value(bc->src[0])->i32, INT32_MIN);
    }
  }
}

// The pass must report no progress and leave the reduce alone when the device lacks fiber ids. The
// expectation depends on the device table, so the test skips itself if the chosen GPU does have
// them.
TEST(QscPyrSubgroups, NothingWithoutFiberIds)
{
  Variant var(702, 0x70002ffull);
  if (var.dev.info.has_getfiberid)
    GTEST_SKIP() << "the a702 row has fiber ids";
  opt_shader s;
  s.out(0, scan(s, pyr_intrinsic_reduce, pyr_op_iadd, s.in(0)));
  EXPECT_FALSE(qsc_pyr_opt_subgroups(s.shader(), var.v));
}

// Asks the filter about one instruction at a time without running a lowering. True hands the
// operation to the generic lowering, false leaves it to the back end.
TEST(QscPyrSubgroups, FilterSendsOnlyWhatTheGpuLacks)
{
  Variant var;
  opt_shader s;
  pyr_def *x = s.in(0);
  pyr_def *x64 = pyr_u2u64(&s.b, x);
  pyr_def *v2 = s.in(1, 2);
  // The list pairs neighbours that differ in one property. A 64-bit iadd scan stays while a 64-bit
  // imin scan is expanded, and clusters of 4 stay while clusters of 1 are expanded. Only
  // read_invocation has an answer that depends on the device, through has_movs.
  struct Case {
    const char *name;
    pyr_def *def;
    bool expand;
  } cases[] = {
      {"64-bit imin scan", scan(s, pyr_intrinsic_inclusive_scan, pyr_op_imin, x64), true},
      {"64-bit iadd scan", scan(s, pyr_intrinsic_inclusive_scan, pyr_op_iadd, x64), false},
      {"64-bit umax reduce", scan(s, pyr_intrinsic_reduce, pyr_op_umax, x64), true},
      {"64-bit fadd reduce", scan(s, pyr_intrinsic_reduce, pyr_op_fadd, pyr_u2f64(&s.b, x)), true},
      {"64-bit fmin exclusive scan", scan(s, pyr_intrinsic_exclusive_scan, pyr_op_fmin, pyr_u2f64(&s.b, x)), true},
      {"32-bit fmax scan", scan(s, pyr_intrinsic_inclusive_scan, pyr_op_fmax, pyr_u2f32(&s.b, x)), false},
      {"vector reduce", scan(s, pyr_intrinsic_reduce, pyr_op_iadd, v2), true},
      {"reduce of clusters of 1", scan(s, pyr_intrinsic_reduce, pyr_op_iadd, x, 1), true},
      {"reduce of clusters of 4", scan(s, pyr_intrinsic_reduce, pyr_op_iadd, x, 4), false},
      {"read_invocation", _pyr_build_read_invocation(&s.b, x, s.imm(3)), !var.dev.info.has_movs},
      {"vote_any", _pyr_build_vote_any(&s.b, pyr_ieq(&s.b, x, s.imm(0))), true},
  };
  // The filter takes instructions, so each case's result is traced back to the instruction that
  // defines it.
  for (const Case &c : cases)
    EXPECT_EQ(qsc_pyr_lower_subgroups_filter(pyr_def_instr(c.def), var.dev.compiler), c.expand) << c.name;
}

TEST(QscPyrSubgroups, UniformShuffleXorIsOneInstructionAShuffleAlwaysLoops)
{
  Variant var;
  ASSERT_TRUE(var.dev.compiler->hw_shuffle);
  opt_shader s;
  pyr_def *x = s.in(0);
  // The workgroup id is the same for all invocations of a subgroup. Adding 1 and picking a channel
  // keeps it so, which means uniformity has to be followed through arithmetic and not just
  // recognised on the load.
  pyr_def *uniform = pyr_iadd_imm(&s.b, _pyr_build_load_workgroup_id(&s.b, 32), 1);
  pyr_def *mask = pyr_channel(&s.b, uniform, 0);
  s.out(0, _pyr_build_shuffle_xor(&s.b, x, mask));
  s.out(1, _pyr_build_shuffle(&s.b, x, mask));
  // The shift amount here is not the uniform mask, so this shuffle needs a loop even though the
  // instruction inside it is the uniform form.
  s.out(2, _pyr_build_shuffle_down(&s.b, x, s.lid()));
  EXPECT_TRUE(run_pass(s.shader(), [&](pyr_shader *sh) { return qsc_pyr_lower_shuffle(sh, var.dev.compiler); },
                       nullptr));
  EXPECT_EQ(intrinsics(s.shader(), pyr_intrinsic_shuffle_xor_uniform_qsc), 1u);
  EXPECT_EQ(intrinsics(s.shader(), pyr_intrinsic_rotate), 1u); // inside the shuffle's loop
  EXPECT_EQ(intrinsics(s.shader(), pyr_intrinsic_shuffle_down_uniform_qsc), 1u);
  // The shuffle and the shuffle-down account for one conditional read and one loop each. The xor
  // adds neither, since its mask is uniform.
  EXPECT_EQ(intrinsics(s.shader(), pyr_intrinsic_read_invocation_cond_qsc), 2u);
  EXPECT_EQ(loops(s.shader()), 2u);
  EXPECT_EQ(intrinsics(s.shader(), pyr_intrinsic_shuffle) + intrinsics(s.shader(), pyr_intrinsic_shuffle_xor) +
                intrinsics(s.shader(), pyr_intrinsic_shuffle_down),
            0u);
}

TEST(QscPyrSubgroups, ShufflesStayWithoutHardwareShuffles)
{
  QscDevice dev(QSC_GEN7);
  dev.compiler->hw_shuffle = false; // as before generation 6
  opt_shader s;
  // A constant mask is uniform and would otherwise qualify for the single-instruction form, so
  // only the cleared flag can keep the pass from acting.
  s.out(0, _pyr_build_shuffle_xor(&s.b, s.in(0), s.imm(1)));
  EXPECT_FALSE(qsc_pyr_lower_shuffle(s.shader(), dev.compiler));
}

/* ---------------------------------------- interpolation, rates, trigonometry */

// The constant a store ends up with after the usual clean-up, or nullopt.
std::optional<pyr_const_value> folded(opt_shader &s, pyr_intrinsic_instr *store)
{
  // The passes rewrite sources in place and the store itself stays, so the caller's pointer
  // remains usable and its source shows the result. The clean-up covers the whole shader, so other
  // stores are simplified by the same call.
  pyr_lower_vars_to_ssa(s.shader());
  // Folding exposes copies, and removing copies exposes more to fold, hence the repeated rounds.
  // The number is fixed, so a chain that needs more rounds ends as nullopt.
  for (int i = 0; i < 3; i++) {
    pyr_opt_constant_folding(s.shader());
    pyr_opt_copy_prop(s.shader());
    pyr_opt_dce(s.shader());
  }
  if (!pyr_src_is_const(store->src[0]))
    return std::nullopt;
  return *pyr_src_as_const_value(store->src[0]);
}

TEST(QscPyrInterp, ShadingRateTablesSwapTheTwoFields)
{
  // A code holds two fields of two bits, and the tables exchange them: 1 (0b0001) becomes 4
  // (0b0100), and 6 (0b0110) becomes 9 (0b1001). The listed codes with a field of 3, such as 3, 7,
  // 12 and 15, all give 11.
  const std::pair<unsigned, unsigned> codes[] = {{0, 0}, {1, 4}, {4, 1}, {5, 5}, {2, 8}, {6, 9}, {10, 10}, {3, 11},
                                                 {7, 11}, {11, 11}, {12, 11}, {15, 11}};
  // Exchanging two fields undoes itself, so the same pairs hold for both directions.
  for (const uint32_t *lut : {hw_to_vk_shading_rate_lut, vk_to_hw_shading_rate_lut}) {
    for (auto [code, want] : codes) {
      opt_shader s;
      pyr_deref_instr *t = create_lut(&s.b, lut, "lut");
      // The constant index lets the load fold to a single table element, so the test compares a
      // number and doesn't need to run a shader.
      pyr_def *v = _pyr_build_load_deref(&s.b, 1, 32, &pyr_build_deref_array(&s.b, t, s.imm(code))->def);
      pyr_intrinsic_instr *store = s.out(0, v);
      EXPECT_PYR_VALID(s.shader());
      auto c = folded(s, store);
      ASSERT_TRUE(c.has_value()) << code;
      EXPECT_EQ(c->u32, want) << code;
    }
  }
}

TEST(QscPyrInterp, ShadingRateLoadsAndStoresGoThroughTheTables)
{
  opt_shader fs(ZUNA_SHADER_FRAGMENT);
  pyr_def *rate = _pyr_build_load_frag_shading_rate(&fs.b);
  // The add exists to be a user of the rate. Its first source shows afterwards what the pass put
  // in place of the raw code.
  pyr_def *use = pyr_iadd_imm(&fs.b, rate, 1);
  EXPECT_TRUE(run_pass(fs.shader(), qsc_pyr_lower_frag_shading_rate, nullptr));
  // The use reads the table element indexed by the hardware code.
  pyr_instr *load = pyr_def_instr(pyr_instr_as_alu(pyr_def_instr(use))->src[0].src.def);
  ASSERT_EQ(load->type, pyr_instr_type_intrinsic);
  EXPECT_EQ(pyr_instr_as_intrinsic(load)->intrinsic, pyr_intrinsic_load_deref);
  pyr_deref_instr *elem = pyr_src_as_deref(pyr_instr_as_intrinsic(load)->src[0]);
  // The original load has to stay as the table index. If the pass redirected every use of it, the
  // index would end up depending on the lookup's own result.
  EXPECT_EQ(elem->arr.index.def, rate);
  EXPECT_STREQ(pyr_deref_instr_get_variable(elem)->name, "hw_to_vk_shading_rate_lut");

  opt_shader vs(ZUNA_SHADER_VERTEX);
  pyr_io_semantics sem = {};
  sem.location = VARYING_SLOT_PRIMITIVE_SHADING_RATE;
  sem.num_slots = 1;
  // Rate 4 (0b0100) has its fields exchanged on the way out, so the store should end up writing 1
  // (0b0001).
  _pyr_build_store_output(&vs.b, vs.imm(4), vs.imm(0),
                          {.write_mask = 1, .src_type = pyr_type_uint32, .io_semantics = pyr_io_semantics_pack(sem)});
  // The store was the last instruction built. It has to be picked up before the pass runs, as the
  // lookup adds instructions of its own.
  pyr_intrinsic_instr *store = pyr_instr_as_intrinsic(vs.last());
  EXPECT_TRUE(run_pass(vs.shader(), qsc_pyr_lower_primitive_shading_rate, nullptr));
  auto c = folded(vs, store);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->u32, 1u);
}

// Covers the current sample's position and the position of a given sample. Adding them together
// gives both loads a user whose sources can be inspected after the pass.
TEST(QscPyrInterp, SamplePositionsAreReadFromTheCorner)
{
  opt_shader s(ZUNA_SHADER_FRAGMENT);
  pyr_def *pos = _pyr_build_load_sample_pos(&s.b);
  pyr_def *from_id = _pyr_build_load_sample_pos_from_id(&s.b, s.imm(2));
  pyr_def *sum = pyr_fadd(&s.b, pos, from_id);
  EXPECT_TRUE(run_pass(s.shader(), qsc_pyr_lower_load_sample_pos, nullptr));
  EXPECT_EQ(intrinsics(s.shader(), pyr_intrinsic_load_sample_pos), 0u);
  // One is the original load with an explicit id, the other replaces load_sample_pos.
  EXPECT_EQ(intrinsics(s.shader(), pyr_intrinsic_load_sample_pos_from_id), 2u);
  // Both operands of the sum are now position + 0.5, each added once.
  pyr_alu_instr *add = pyr_instr_as_alu(pyr_def_instr(sum));
  for (unsigned i = 0; i < 2; i++) {
    pyr_instr *src = pyr_def_instr(add->src[i].src.def);
    ASSERT_EQ(src->type, pyr_instr_type_alu) << i;
    pyr_alu_instr *half = pyr_instr_as_alu(src);
    EXPECT_EQ(half->op, pyr_op_fadd);
    ASSERT_TRUE(pyr_src_is_const(half->src[1].src));
    EXPECT_EQ(pyr_src_as_const_value(half->src[1].src)->f32, 0.5f);
    // The operand under the addition must be the load itself. Another ALU instruction here would
    // mean 0.5 had been added a second time, for example by lowering the replacement load again.
    EXPECT_EQ(pyr_def_instr(half->src[0].src.def)->type, pyr_instr_type_intrinsic);
  }
  // (-0.25, 0.25) from the hardware reads back as (0.25, 0.75).
  opt_shader c;
  // This part doesn't run the pass. It folds the same addition on constants to check the
  // arithmetic alone.
  pyr_def *hw = pyr_vec(&c.b, std::array<pyr_def *, 2>{pyr_imm_float(&c.b, -0.25f), pyr_imm_float(&c.b, 0.25f)}.data(), 2);
  pyr_def *halfv = pyr_fadd(&c.b, hw, pyr_imm_float(&c.b, 0.5f));
  pyr_intrinsic_instr *st = c.out(0, pyr_channel(&c.b, halfv, 0));
  pyr_intrinsic_instr *st1 = c.out(1, pyr_channel(&c.b, halfv, 1));
  // One call cleans up the whole shader, so the second store's source is constant as well and can
  // be read directly.
  folded(c, st);
  EXPECT_EQ(pyr_src_as_const_value(st->src[0])->f32, 0.25f);
  EXPECT_EQ(pyr_src_as_const_value(st1->src[0])->f32, 0.75f);
}

// Moves the barycentrics from the pixel centre by the offset times the screen-space derivatives.
// Perspective values aren't linear across the screen, but i/w, j/w and 1/w are, so the smooth mode
// works on those three.
TEST(QscPyrInterp, BarycentricAtOffsetPerMode)
{
  for (unsigned mode : {(unsigned)INTERP_MODE_SMOOTH, (unsigned)INTERP_MODE_NOPERSPECTIVE}) {
    SCOPED_TRACE(mode);
    opt_shader s(ZUNA_SHADER_FRAGMENT);
    pyr_compiler_options o = {};
    // Derivatives are then taken one component at a time, which is what makes the counts of 2 and
    // 3 below meaningful.
    o.scalarize_derivatives = true;
    s.shader()->options = &o;
    pyr_def *off = pyr_vec(&s.b, std::array<pyr_def *, 2>{s.in(0), s.in(1)}.data(), 2);
    s.out(0, _pyr_build_load_barycentric_at_offset(&s.b, off, {.interp_mode = mode}));
    EXPECT_TRUE(run_pass(s.shader(), qsc_pyr_lower_load_barycentric_at_offset, nullptr));
    EXPECT_EQ(intrinsics(s.shader(), pyr_intrinsic_load_barycentric_at_offset), 0u);
    EXPECT_EQ(intrinsics(s.shader(), pyr_intrinsic_load_barycentric_pixel), 1u);
    const bool persp = mode == INTERP_MODE_SMOOTH;
    // Only the perspective mode has to bring in 1/w; the linear mode works on i and j as they are.
    EXPECT_EQ(intrinsics(s.shader(), pyr_intrinsic_load_persp_center_rhw_qsc), persp ? 1u : 0u);
    // One derivative per component of (i, j) or (i/w, j/w, 1/w).
    EXPECT_EQ(intrinsics(s.shader(), pyr_intrinsic_ddx), persp ? 3u : 2u);
    EXPECT_EQ(intrinsics(s.shader(), pyr_intrinsic_ddy), persp ? 3u : 2u);
    // Derivatives compare neighbouring pixels, so the shader must ask for helper invocations once
    // the lowering has added them.
    EXPECT_TRUE(s.shader()->info.fs.needs_coarse_quad_helper_invocations);
    // The options are a local of this iteration, declared after the shader and so destroyed before
    // it. Clearing the pointer keeps the shader from holding a dangling one during its own
    // destruction.
    s.shader()->options = nullptr;
  }
}

TEST(QscPyrTrig, ArgumentsReducedOnceAt32BitsOnly)
{
  opt_shader s;
  pyr_def *x = s.in(0);
  pyr_intrinsic_instr *sin = s.out(0, pyr_fsin(&s.b, x));
  s.out(1, pyr_fcos(&s.b, x));
  // The 16-bit sine is there to show that the pass leaves that size alone; it is widened again
  // only for the output.
  s.out(2, pyr_f2f32(&s.b, pyr_fsin(&s.b, pyr_f2f16(&s.b, x))));
  EXPECT_TRUE(run_pass(s.shader(), qsc_pyr_apply_trig_workarounds, nullptr));
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, pyr_op_fsin), 2u); // the reduced one and the 16-bit one
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, pyr_op_fcos), 1u);
  // One for the 32-bit sine and one for the cosine. A third would mean the 16-bit sine was reduced
  // too, and more than that would mean a replacement was reduced again.
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, pyr_op_ffract), 2u);
  // The store's source now leads to the replacement sine, whose argument is the reduced one.
  pyr_alu_instr *red = pyr_instr_as_alu(pyr_def_instr(sin->src[0].def));
  ASSERT_EQ(red->op, pyr_op_fsin);
  pyr_alu_instr *fmad = pyr_instr_as_alu(pyr_def_instr(red->src[0].src.def));
  EXPECT_EQ(fmad->op, pyr_op_fmad);
  EXPECT_EQ(fmad->fp_math_ctrl & 0x38, 0x38); // exact: later algebra leaves it alone
}

TEST(QscPyrTrig, ReducedArgumentKeepsTheValue)
{
  // The values lie within one period, beyond it on both sides, and far out, so the reduction has
  // to remove whole turns from positive and negative arguments.
  for (float x : {0.5f, 3.0f, -4.0f, 100.0f, -1000.25f}) {
    SCOPED_TRACE(x);
    opt_shader s;
    pyr_intrinsic_instr *sin = s.out(0, pyr_fsin(&s.b, pyr_imm_float(&s.b, x)));
    pyr_intrinsic_instr *cos = s.out(1, pyr_fcos(&s.b, pyr_imm_float(&s.b, x)));
    qsc_pyr_apply_trig_workarounds(s.shader());
    ASSERT_TRUE(folded(s, sin).has_value());
    // Single-precision error in the reduction grows with the size of the argument, so the
    // tolerance does too: 1e-4 at 0.5, 0.01 at 100 and about 0.1 at -1000.25.
    const double tol = 1e-4 * std::max(1.0f, std::fabs(x));
    EXPECT_NEAR(pyr_src_as_const_value(sin->src[0])->f32, std::sin(x), tol);
    // The cosine's source is constant already, because folding for the sine cleaned up the whole
    // shader.
    EXPECT_NEAR(pyr_src_as_const_value(cos->src[0])->f32, std::cos(x), tol);
  }
}

/* ------------------------------------------------- tessellation interfaces */

pyr_io_semantics slot_sem(unsigned slot)
{
  pyr_io_semantics sem = {};
  sem.location = slot;
  sem.num_slots = 1;
  return sem;
}

// Stores one 32-bit float to component comp of a slot. The write mask is 1, so value has to be a
// scalar; without an offset the slot is addressed directly.
void store_out(opt_shader &s, unsigned slot, pyr_def *value, unsigned comp = 0, pyr_def *offset = nullptr)
{
  _pyr_build_store_output(&s.b, value, offset ? offset : s.imm(0),
                          {.write_mask = 1, .component = comp, .src_type = (uint32_t)pyr_type_float32,
                           .io_semantics = pyr_io_semantics_pack(slot_sem(slot))});
}

// Puts the tessellation mode and the geometry flag into the key. Some lowerings also take the mode
// as an argument, and the tests pass the same number in both places.
struct TessVariant : Variant {
  explicit TessVariant(zuna_shader_stage stage, unsigned mode = 0, bool gs = false) : Variant()
  {
    v->stage = stage;
    v->key.flags = (mode << QSC_KEY_TESS_MODE_SHIFT) | (gs ? QSC_KEY_GEOMETRY_STAGE : 0);
  }
};

// The last generic varyings have the highest compact indices (up to 44):
// their map entries are kept like the others'.
TEST(QscPyrTess, LastGenericVaryingsHaveMapEntries)
{
  TessVariant var(ZUNA_SHADER_TESS_CTRL, 2);
  opt_shader s(ZUNA_SHADER_TESS_CTRL);
  // With one output vertex a slot takes 4 words, and there are no patch outputs in front, so the
  // three slots land at 0, 4 and 8.
  s.shader()->info.tess.tcs_vertices_out = 1;
  const unsigned slots[] = {VARYING_SLOT_POS, VARYING_SLOT_VAR0 + 30, VARYING_SLOT_VAR0 + 31};
  for (unsigned slot : slots)
    s.shader()->info.outputs_written |= 1ull << slot;
  _pyr_build_store_per_vertex_output(&s.b, pyr_imm_float(&s.b, 1.0f), s.imm(0), s.imm(0),
                                     {.write_mask = 1, .src_type = (uint32_t)pyr_type_float32,
                                      .io_semantics = pyr_io_semantics_pack(slot_sem(VARYING_SLOT_VAR0 + 31))});
  EXPECT_TRUE(run_pass(s.shader(), [&](pyr_shader *sh) { return qsc_pyr_lower_tess_ctrl(sh, var.v, 2); }, nullptr));
  // The map is indexed by this number, so it needs at least 45 entries for the last generic
  // varying.
  EXPECT_EQ(shader_io_get_unique_index(VARYING_SLOT_VAR0 + 31), 44u);
  const unsigned want[] = {0, 4, 8};
  for (unsigned i = 0; i < 3; i++)
    EXPECT_EQ(var.v->primitive_map_locations[shader_io_get_unique_index(slots[i])], want[i]) << slots[i];
}

TEST(QscPyrTess, ControlStageMapStartsAfterThePatchOutputs)
{
  TessVariant var(ZUNA_SHADER_TESS_CTRL, 2);
  opt_shader s(ZUNA_SHADER_TESS_CTRL);
  s.shader()->info.tess.tcs_vertices_out = 3;
  // The patch area runs up to the highest slot used, so the gap at PATCH1 counts: 3 slots of 4
  // words put the first per-vertex output at 12.
  s.shader()->info.patch_outputs_written = 0b101; // PATCH0, PATCH2
  const unsigned slots[] = {VARYING_SLOT_POS, VARYING_SLOT_PSIZ, VARYING_SLOT_VAR0, VARYING_SLOT_VAR0 + 1, VARYING_SLOT_VAR0 + 3};
  for (unsigned slot : slots)
    s.shader()->info.outputs_written |= 1ull << slot;
  s.shader()->info.outputs_written |= 1ull << VARYING_SLOT_TESS_LEVEL_OUTER; // never in the map
  _pyr_build_store_per_vertex_output(&s.b, pyr_imm_float(&s.b, 1.0f), s.imm(1), s.imm(0),
                                     {.write_mask = 1, .src_type = (uint32_t)pyr_type_float32,
                                      .io_semantics = pyr_io_semantics_pack(slot_sem(VARYING_SLOT_VAR0 + 1))});
  store_out(s, VARYING_SLOT_PATCH0 + 2, pyr_imm_float(&s.b, 2.0f), 1);
  EXPECT_TRUE(run_pass(s.shader(), [&](pyr_shader *sh) { return qsc_pyr_lower_tess_ctrl(sh, var.v, 2); }, nullptr));
  // Each output keeps its 3 vertices together, 3 * 4 = 12 words per slot. Five slots after the
  // first 12 words end at 72.
  const unsigned want[] = {12, 24, 36, 48, 60};
  for (unsigned i = 0; i < 5; i++)
    EXPECT_EQ(var.v->primitive_map_locations[shader_io_get_unique_index(slots[i])], want[i]) << slots[i];
  EXPECT_EQ(var.v->primitive_map_stride, 80u); // 72 rounded up to 16 words
  // One store for the per-vertex output and one for the patch output, each with its own load of
  // the buffer's base.
  EXPECT_EQ(intrinsics(s.shader(), pyr_intrinsic_store_global_offset), 2u);
  EXPECT_EQ(intrinsics(s.shader(), pyr_intrinsic_load_tess_param_base_qsc), 2u);
  // The body runs inside the invocation-id guard.
  EXPECT_EQ(count_cf(&s.impl()->body, pyr_cf_node_if), 1u);
  // Folding and copy propagation bring the stored constants into the stores' own sources, where
  // the search below can see them.
  pyr_opt_constant_folding(s.shader());
  pyr_opt_copy_prop(s.shader());
  bool found = false;
  pyr_foreach_block(block, s.impl()) {
    pyr_foreach_instr(instr, block) {
      if (instr->type != pyr_instr_type_intrinsic ||
          pyr_instr_as_intrinsic(instr)->intrinsic != pyr_intrinsic_store_global_offset)
        continue;
      pyr_intrinsic_instr *st = pyr_instr_as_intrinsic(instr);
      // The value tells the two stores apart: 2.0 was written to the patch output and 1.0 to the
      // per-vertex one.
      if (!pyr_src_is_const(st->src[0]) || pyr_src_as_const_value(st->src[0])->f32 != 2.0f)
        continue;
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST(QscPyrTess, ProducerFeedingGeometryMapsSixteenBytesPerSlot)
{
  TessVariant var(ZUNA_SHADER_VERTEX, 0, true);
  opt_shader s(ZUNA_SHADER_VERTEX);
  s.shader()->info.outputs_written = (1ull << VARYING_SLOT_POS) | (1ull << VARYING_SLOT_VAR0);
  store_out(s, VARYING_SLOT_POS, pyr_imm_float(&s.b, 1.0f));
  store_out(s, VARYING_SLOT_VAR0, pyr_imm_float(&s.b, 2.0f), 2);
  EXPECT_TRUE(run_pass(s.shader(), [&](pyr_shader *sh) { return qsc_pyr_lower_to_explicit_output(sh, var.v, 0); },
                       nullptr));
  EXPECT_EQ(var.v->primitive_map_locations[0], 0u);
  EXPECT_EQ(var.v->primitive_map_locations[13], 16u);
  // Locations are in bytes here but the stride is in words: 2 slots * 16 bytes = 32 bytes = 8
  // words.
  EXPECT_EQ(var.v->primitive_map_stride, 8u);
  EXPECT_EQ(var.v->primitive_map_views, 1u);
  EXPECT_EQ(intrinsics(s.shader(), pyr_intrinsic_store_shared_qsc), 2u);
  // Both stores share a single load of the header.
  EXPECT_EQ(intrinsics(s.shader(), pyr_intrinsic_load_gs_header_qsc), 1u);
  EXPECT_EQ(intrinsics(s.shader(), pyr_intrinsic_store_output), 0u);
}

TEST(QscPyrTess, PlainStoresOfAMultiviewProducerReachEveryView)
{
  TessVariant var(ZUNA_SHADER_VERTEX, 1);
  opt_shader s(ZUNA_SHADER_VERTEX);
  // Three views are enabled, with a gap at view 2. Stores and views are counted by set bits,
  // giving 3, not by the highest view number, which would give 4.
  s.shader()->info.view_mask = 0b1011;
  s.shader()->info.outputs_written = 1ull << VARYING_SLOT_POS;
  store_out(s, VARYING_SLOT_POS, pyr_imm_float(&s.b, 1.0f));
  EXPECT_TRUE(run_pass(s.shader(), [&](pyr_shader *sh) { return qsc_pyr_lower_to_explicit_output(sh, var.v, 1); },
                       nullptr));
  EXPECT_EQ(intrinsics(s.shader(), pyr_intrinsic_store_shared_qsc), 3u);
  EXPECT_EQ(intrinsics(s.shader(), pyr_intrinsic_load_tcs_header_qsc), 1u);
  EXPECT_EQ(var.v->primitive_map_views, 3u);
}

// A shader may write level components that its mode doesn't have. The lowering wraps the store in
// a comparison with the mode's level count, and with a constant component that comparison folds
// away.
TEST(QscPyrTess, LevelStoresAreGuardedByTheModesLevelCount)
{
  struct Case {
    unsigned mode, slot, comp;
    unsigned stores; // after the guard folds
  } cases[] = {
      {2, VARYING_SLOT_TESS_LEVEL_OUTER, 3, 0}, // triangles have three outer levels
      {2, VARYING_SLOT_TESS_LEVEL_OUTER, 2, 1},
      {3, VARYING_SLOT_TESS_LEVEL_INNER, 0, 0}, // isolines have no inner level
      {1, VARYING_SLOT_TESS_LEVEL_INNER, 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode * 100 + c.comp);
    TessVariant var(ZUNA_SHADER_TESS_CTRL, c.mode);
    opt_shader s(ZUNA_SHADER_TESS_CTRL);
    s.shader()->info.tess.tcs_vertices_out = 4;
    store_out(s, c.slot, pyr_imm_float(&s.b, 1.0f), c.comp);
    EXPECT_TRUE(run_pass(s.shader(), [&](pyr_shader *sh) { return qsc_pyr_lower_tess_ctrl(sh, var.v, c.mode); },
                         nullptr));
    // One branch is the invocation-id guard round the body, the other is the level check.
    EXPECT_EQ(count_cf(&s.impl()->body, pyr_cf_node_if), 2u);
    EXPECT_EQ(intrinsics(s.shader(), pyr_intrinsic_load_tess_factor_base_qsc), 1u);
    // Folding settles the level check and dead control flow removal then drops the branch not
    // taken, so the remaining stores show which way it went.
    pyr_opt_constant_folding(s.shader());
    pyr_opt_dead_cf(s.shader());
    EXPECT_EQ(intrinsics(s.shader(), pyr_intrinsic_store_global_offset), c.stores);
  }
}

TEST(QscPyrTess, ConsumersRankTheViewAmongTheEnabledOnes)
{
  // Data is stored for enabled views only, so a view's place is the number of enabled views below
  // it. With 0b0110, view 2 has one below it (0b0010) and ranks 1. With 0b0011 the index already
  // equals the rank and no bit count is needed.
  for (uint32_t mask : {0b0110u, 0b0011u}) {
    SCOPED_TRACE(mask);
    TessVariant var(ZUNA_SHADER_GEOMETRY, 0, true);
    opt_shader s(ZUNA_SHADER_GEOMETRY);
    s.shader()->info.view_mask = mask;
    s.shader()->info.inputs_read = (1ull << VARYING_SLOT_POS) | (1ull << (VARYING_SLOT_VAR0 + 2));
    s.out(0, _pyr_build_load_per_vertex_input(&s.b, 1, 32, s.imm(1), s.imm(0),
                                              {.io_semantics = pyr_io_semantics_pack(slot_sem(VARYING_SLOT_VAR0 + 2))}));
    // The geometry stage's invocation id must be replaced by the lowering as well, hence an output
    // that uses it.
    s.out(1, _pyr_build_load_invocation_id(&s.b));
    EXPECT_TRUE(
        run_pass(s.shader(), [&](pyr_shader *sh) { return qsc_pyr_lower_to_explicit_input(sh, var.v); }, nullptr));
    EXPECT_EQ(intrinsics(s.shader(), pyr_intrinsic_load_shared_qsc), 1u);
    EXPECT_EQ(intrinsics(s.shader(), pyr_intrinsic_load_view_index), 1u);
    EXPECT_EQ(intrinsics(s.shader(), pyr_intrinsic_load_invocation_id), 0u);
    EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, pyr_op_bit_count), mask == 0b0110u ? 1u : 0u);
    // The count is the highest index read plus one, 15 + 1, although only two slots are read.
    EXPECT_EQ(var.v->consumed_slot_count, 16u); // generic 2 is index 15
  }
}

// The result is -1 when every slot in the mask is acceptable, otherwise the number of a slot that
// has no place in the map.
TEST(QscPyrTess, SlotsOutsideTheMapAreFound)
{
  EXPECT_EQ(qsc_pyr_tess_unmapped_slot((1ull << VARYING_SLOT_POS) | (1ull << VARYING_SLOT_VAR31)), -1);
  // Tessellation levels and the primitive id don't go through the map, so they aren't reported.
  EXPECT_EQ(qsc_pyr_tess_unmapped_slot((1ull << VARYING_SLOT_TESS_LEVEL_INNER) | (1ull << VARYING_SLOT_PRIMITIVE_ID)), -1);
  EXPECT_EQ(qsc_pyr_tess_unmapped_slot((1ull << VARYING_SLOT_POS) | (1ull << VARYING_SLOT_TEX0)), (int)VARYING_SLOT_TEX0);
  EXPECT_EQ(qsc_pyr_tess_unmapped_slot(1ull << VARYING_SLOT_CULL_DIST0), (int)VARYING_SLOT_CULL_DIST0);
  // The face slot sits directly before the generic varyings, which take 13 to 44.
  EXPECT_EQ(shader_io_get_unique_index(VARYING_SLOT_FACE), 12u);
  EXPECT_EQ(shader_io_get_unique_index(VARYING_SLOT_VAR0 + 31), 44u);
}

TEST(QscPyrTess, EvaluationStageReadsTheBuffers)
{
  TessVariant var(ZUNA_SHADER_TESS_EVAL, 1);
  opt_shader s(ZUNA_SHADER_TESS_EVAL);
  s.shader()->info.inputs_read = 1ull << VARYING_SLOT_VAR0;
  s.out(0, _pyr_build_load_input(&s.b, 1, 32, s.imm(0),
                                 {.component = 1, .io_semantics = pyr_io_semantics_pack(slot_sem(VARYING_SLOT_TESS_LEVEL_OUTER))}));
  s.out(1, _pyr_build_load_per_vertex_input(&s.b, 1, 32, s.imm(2), s.imm(0),
                                            {.io_semantics = pyr_io_semantics_pack(slot_sem(VARYING_SLOT_VAR0))}));
  EXPECT_TRUE(run_pass(s.shader(), [&](pyr_shader *sh) { return qsc_pyr_lower_tess_eval(sh, var.v, 1); }, nullptr));
  // The tessellation level and the per-vertex input become one load each. Only the level uses the
  // factor buffer's base, so that is loaded once.
  EXPECT_EQ(intrinsics(s.shader(), pyr_intrinsic_load_global_offset), 2u);
  EXPECT_EQ(intrinsics(s.shader(), pyr_intrinsic_load_tess_factor_base_qsc), 1u);
  EXPECT_EQ(intrinsics(s.shader(), pyr_intrinsic_load_patch_vertices_in), 1u);
  // The first generic varying has index 13, and the count is one more than the highest index read.
  EXPECT_EQ(var.v->consumed_slot_count, 14u);
}

/* ----------------------------------------------------------- geometry stage */

struct Geometry : GlslTypes {
  Translated t;
  // Wraps body and decls into a complete geometry shader that takes points, compiles it and leaves
  // the result in t. It returns void because gtest's ASSERT macros can only be used in such
  // functions.
  void make(const char *body, const char *decls = "layout(triangle_strip, max_vertices = 4) out;\n"
                                                   "layout(location = 0) out vec4 color;\n")
  {
    std::string src = std::string("#version 450\nlayout(points) in;\n") + decls + "void main() {\n" + body + "}\n";
    translate(t, compile_glsl(src, "geom"), ZUNA_SHADER_GEOMETRY);
    ASSERT_NE(t.shader, nullptr) << t.c.all();
  }
  // Counts stores by the name of the variable behind the dereference, so outputs and their shadow
  // copies, which differ in name, can be counted apart. Stores with no known variable or name are
  // passed over.
  unsigned stores_to(const char *name)
  {
    unsigned n = 0;
    pyr_foreach_block(block, pyr_shader_get_entrypoint(t.shader)) {
      pyr_foreach_instr(instr, block) {
        if (instr->type != pyr_instr_type_intrinsic ||
            pyr_instr_as_intrinsic(instr)->intrinsic != pyr_intrinsic_store_deref)
          continue;
        pyr_variable *v = pyr_deref_instr_get_variable(pyr_src_as_deref(pyr_instr_as_intrinsic(instr)->src[0]));
        n += v && v->name && !strcmp(v->name, name);
      }
    }
    return n;
  }
};

TEST_F(Geometry, LoweredOnceWithFlagsAndShadowOutputs)
{
  // Two emits with an EndPrimitive between them exercise the vertex count, the flags and the
  // copying of outputs at each emit.
  make("color = vec4(1.0); EmitVertex(); EndPrimitive(); color = vec4(2.0); EmitVertex();\n");
  EXPECT_TRUE(run_pass(t.shader, qsc_pyr_lower_gs, nullptr));
  // The second run must recognise a shader that is already lowered; lowering twice would wrap the
  // shadows in another set.
  EXPECT_FALSE(run_pass(t.shader, qsc_pyr_lower_gs, nullptr));
  pyr_variable *flags = t.var("vertex_flags");
  ASSERT_NE(flags, nullptr);
  EXPECT_EQ(flags->data.location, (int)VARYING_SLOT_GS_VERTEX_FLAGS_QSC);
  EXPECT_TRUE(flags->data.mode & pyr_var_shader_out);
  ASSERT_NE(t.var("color"), nullptr);
  EXPECT_TRUE(t.var("color")->data.mode & pyr_var_shader_out);
  // The shadows became locals of the entry point.
  std::set<std::string> locals;
  // Variables without a name go in as an empty string, since a std::string can't be built from a
  // null pointer.
  pyr_foreach_variable(v, &pyr_shader_get_entrypoint(t.shader)->locals) locals.insert(v->name ? v->name : "");
  EXPECT_TRUE(locals.count("color@gs-temp") && locals.count("color@emit-temp") && locals.count("vertex_flags@gs-temp") &&
              locals.count("vertex_count") && locals.count("emitted_vertex"));
  EXPECT_EQ(intrinsics(t.shader, pyr_intrinsic_emit_vertex) + intrinsics(t.shader, pyr_intrinsic_end_primitive), 0u);
  EXPECT_EQ(intrinsics(t.shader, pyr_intrinsic_terminate_if), 1u);
  EXPECT_EQ(intrinsics(t.shader, pyr_intrinsic_load_gs_header_qsc), 1u);
  // The real outputs are written once, at the end.
  EXPECT_EQ(stores_to("color"), 1u);
  EXPECT_EQ(stores_to("vertex_flags"), 1u);
}

TEST_F(Geometry, AShaderThatNeverEmitsDiscardsEveryInvocation)
{
  make("color = vec4(1.0);\n");
  EXPECT_TRUE(run_pass(t.shader, qsc_pyr_lower_gs, nullptr));
  // The clean-up has to come first: only then do the terminate condition and the flags show up as
  // constants.
  prepare_for_passes(t.shader, nullptr);
  pyr_opt_dead_cf(t.shader);
  unsigned terminates = 0;
  pyr_foreach_block(block, pyr_shader_get_entrypoint(t.shader)) {
    pyr_foreach_instr(instr, block) {
      if (instr->type != pyr_instr_type_intrinsic)
        continue;
      pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
      // The clean-up may leave the conditional form with a constant condition or turn it into a
      // plain terminate. Both count, but the conditional form must be constant true.
      if (intr->intrinsic == pyr_intrinsic_terminate_if) {
        ASSERT_TRUE(pyr_src_is_const(intr->src[0]));
        EXPECT_TRUE(pyr_src_as_const_value(intr->src[0])->b);
      }
      terminates += intr->intrinsic == pyr_intrinsic_terminate_if || intr->intrinsic == pyr_intrinsic_terminate;
      if (intr->intrinsic == pyr_intrinsic_store_deref &&
          !strcmp(pyr_deref_instr_get_variable(pyr_src_as_deref(intr->src[0]))->name, "vertex_flags")) {
        ASSERT_TRUE(pyr_src_is_const(intr->src[1]));
        EXPECT_EQ(pyr_src_as_const_value(intr->src[1])->u32, 4u);
      }
    }
  }
  EXPECT_EQ(terminates, 1u);
}

// With points, all streams can share one pass through the body. With any other primitive the body
// is repeated for each stream used, here 0 and 2.
TEST_F(Geometry, StreamsSplitTheBodyUnlessPointsAreEmitted)
{
  const char *decls = "layout(points, max_vertices = 4) out;\n"
                      "layout(location = 0, stream = 0) out vec4 color;\n"
                      "layout(location = 1, stream = 2) out vec4 other;\n";
  const char *body = "color = vec4(1.0); EmitStreamVertex(0); other = vec4(2.0); EmitStreamVertex(2);\n";
  for (bool points : {true, false}) {
    SCOPED_TRACE(points);
    make(body, decls);
    // GLSL allows several vertex streams only with point output, so the strip can't be written in
    // the source and is set on the translated shader.
    if (!points)
      t.shader->info.gs.output_primitive = 5; // a strip: the streams need their own counts
    EXPECT_TRUE(run_pass(t.shader, qsc_pyr_lower_gs, nullptr));
    // Each copy of the body keeps every store but only its own stream's emit.
    EXPECT_EQ(stores_to("other@gs-temp"), points ? 1u : 2u);
    // Splitting adds no branches, because each copy drops the other stream's emit; the total is
    // the same in both rounds.
    EXPECT_EQ(count_cf(&pyr_shader_get_entrypoint(t.shader)->body, pyr_cf_node_if), 3u);
    // The next round translates into the same t, so this shader is released first and the pointer
    // cleared, leaving nothing that refers to freed memory.
    ralloc_free(t.shader);
    t.shader = nullptr;
  }
}

} // namespace

} // namespace qsc_pyr_lowerings_test
