// The back end's IR lowerings of subgroup operations, on shaders made with
// the IR builder: which intrinsics go to the IR's generic lowering, the
// cluster broadcasts of scans and reductions, and uniform shuffles.
#include <gtest/gtest.h>

#include "compiler/glsl_types.h"
#include "compiler/pyr/tests/pyr_opt_test_util.h"
#include "qsc_backend_test_util.h"
#include "zelphi/qsc/qsc_pyr_lowerings.h"

namespace {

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

struct Variant {
  QscDevice dev;
  qsc_shader_variant *v;
  explicit Variant(uint32_t gpu = 740, uint64_t chip = 0x70400ffull) : dev(gpu, chip)
  {
    v = rzalloc(nullptr, qsc_shader_variant);
    v->compiler = dev.compiler;
    v->stage = ZUNA_SHADER_COMPUTE;
  }
  ~Variant() { ralloc_free(v); }
};

pyr_def *scan(opt_shader &s, pyr_intrinsic_op k, pyr_op op, pyr_def *x, unsigned cluster = 0)
{
  switch (k) {
  case pyr_intrinsic_reduce:
    return _pyr_build_reduce(&s.b, x, {.reduction_op = (uint32_t)op, .cluster_size = cluster});
  case pyr_intrinsic_inclusive_scan: return _pyr_build_inclusive_scan(&s.b, x, {.reduction_op = (uint32_t)op});
  default: return _pyr_build_exclusive_scan(&s.b, x, {.reduction_op = (uint32_t)op});
  }
}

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
    s.out(0, scan(s, pyr_intrinsic_reduce, pyr_op_iadd, s.in(0), c.cluster));
    EXPECT_TRUE(run_pass(s.shader(), [&](pyr_shader *sh) { return qsc_pyr_opt_subgroups(sh, var.v); }, nullptr));
    EXPECT_EQ(broadcasts(s.shader()), c.steps);
    EXPECT_EQ(intrinsics(s.shader(), pyr_intrinsic_read_getlast_qsc), c.getlast);
    EXPECT_EQ(intrinsics(s.shader(), pyr_intrinsic_reduce_clusters_qsc), c.reduce_clusters);
    EXPECT_EQ(loops(s.shader()), c.loops);
    EXPECT_EQ(intrinsics(s.shader(), pyr_intrinsic_reduce), 0u);
  }
}

TEST(QscPyrSubgroups, ExclusiveScanKeepsASecondChainFromTheIdentity)
{
  Variant var;
  opt_shader s;
  s.out(0, scan(s, pyr_intrinsic_exclusive_scan, pyr_op_imax, s.in(0)));
  s.out(1, scan(s, pyr_intrinsic_inclusive_scan, pyr_op_imax, s.in(1)));
  EXPECT_TRUE(run_pass(s.shader(), [&](pyr_shader *sh) { return qsc_pyr_opt_subgroups(sh, var.v); }, nullptr));
  EXPECT_EQ(intrinsics(s.shader(), pyr_intrinsic_exclusive_scan_clusters_qsc), 1u);
  EXPECT_EQ(intrinsics(s.shader(), pyr_intrinsic_inclusive_scan_clusters_qsc), 1u);
  // Three broadcasts each; the exclusive scan folds them into both chains.
  EXPECT_EQ(broadcasts(s.shader()).size(), 6u);
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, pyr_op_imax), 9u);
  pyr_foreach_block(block, s.impl()) {
    pyr_foreach_instr(instr, block) {
      if (instr->type != pyr_instr_type_intrinsic ||
          pyr_instr_as_intrinsic(instr)->intrinsic != pyr_intrinsic_brcst_active_qsc)
        continue;
      // The default where no invocation broadcasts is the identity of imax.
      pyr_intrinsic_instr *bc = pyr_instr_as_intrinsic(instr);
      ASSERT_TRUE(pyr_src_is_const(bc->src[0]));
      EXPECT_EQ(pyr_src_as_const_value(bc->src[0])->i32, INT32_MIN);
    }
  }
}

TEST(QscPyrSubgroups, NothingWithoutFiberIds)
{
  Variant var(702, 0x70002ffull);
  if (var.dev.info.has_getfiberid)
    GTEST_SKIP() << "the a702 row has fiber ids";
  opt_shader s;
  s.out(0, scan(s, pyr_intrinsic_reduce, pyr_op_iadd, s.in(0)));
  EXPECT_FALSE(qsc_pyr_opt_subgroups(s.shader(), var.v));
}

TEST(QscPyrSubgroups, FilterSendsOnlyWhatTheGpuLacks)
{
  Variant var;
  opt_shader s;
  pyr_def *x = s.in(0);
  pyr_def *x64 = pyr_u2u64(&s.b, x);
  pyr_def *v2 = s.in(1, 2);
  struct Case {
    const char *name;
    pyr_def *def;
    bool expand;
  } cases[] = {
      {"64-bit imin scan", scan(s, pyr_intrinsic_inclusive_scan, pyr_op_imin, x64), true},
      {"64-bit iadd scan", scan(s, pyr_intrinsic_inclusive_scan, pyr_op_iadd, x64), false},
      {"64-bit umax reduce", scan(s, pyr_intrinsic_reduce, pyr_op_umax, x64), true},
      {"vector reduce", scan(s, pyr_intrinsic_reduce, pyr_op_iadd, v2), true},
      {"reduce of clusters of 1", scan(s, pyr_intrinsic_reduce, pyr_op_iadd, x, 1), true},
      {"reduce of clusters of 4", scan(s, pyr_intrinsic_reduce, pyr_op_iadd, x, 4), false},
      {"read_invocation", _pyr_build_read_invocation(&s.b, x, s.imm(3)), !var.dev.info.has_movs},
      {"vote_any", _pyr_build_vote_any(&s.b, pyr_ieq(&s.b, x, s.imm(0))), true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(qsc_pyr_lower_subgroups_filter(pyr_def_instr(c.def), var.dev.compiler), c.expand) << c.name;
}

TEST(QscPyrSubgroups, UniformShuffleXorIsOneInstructionAShuffleAlwaysLoops)
{
  Variant var;
  ASSERT_TRUE(var.dev.compiler->hw_shuffle);
  opt_shader s;
  pyr_def *x = s.in(0);
  pyr_def *uniform = pyr_iadd_imm(&s.b, _pyr_build_load_workgroup_id(&s.b, 32), 1);
  pyr_def *mask = pyr_channel(&s.b, uniform, 0);
  s.out(0, _pyr_build_shuffle_xor(&s.b, x, mask));
  s.out(1, _pyr_build_shuffle(&s.b, x, mask));
  s.out(2, _pyr_build_shuffle_down(&s.b, x, s.lid()));
  EXPECT_TRUE(run_pass(s.shader(), [&](pyr_shader *sh) { return qsc_pyr_lower_shuffle(sh, var.dev.compiler); },
                       nullptr));
  EXPECT_EQ(intrinsics(s.shader(), pyr_intrinsic_shuffle_xor_uniform_qsc), 1u);
  EXPECT_EQ(intrinsics(s.shader(), pyr_intrinsic_rotate), 1u); // inside the shuffle's loop
  EXPECT_EQ(intrinsics(s.shader(), pyr_intrinsic_shuffle_down_uniform_qsc), 1u);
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
  s.out(0, _pyr_build_shuffle_xor(&s.b, s.in(0), s.imm(1)));
  EXPECT_FALSE(qsc_pyr_lower_shuffle(s.shader(), dev.compiler));
}

} // namespace
