// The optimization passes on the real shaders of the corpus: every pass that
// works on deref chains or SSA values, the post-translation sequences of the
// runtime and the driver, and the test optimization loop, each on every
// module that translates. The result must stay valid and, for shaders the
// interpreter runs, compute what the shader computed before.
#include <set>

#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/spirv/tests/spirv_test_kit.h"
#include "pyr_interp.h"
#include "pyr_test_optimize_loop.h"

namespace spirv_corpus_opt_test {

namespace {

struct CorpusOpt : GlslTypes {};

bool driver_sequence(pyr_shader *s)
{
  bool p = pyr_opt_find_array_copies(s);
  p |= pyr_opt_copy_prop_vars(s);
  p |= pyr_opt_dce(s);
  p |= pyr_split_var_copies(s);
  p |= pyr_opt_copy_prop_vars(s);
  p |= pyr_opt_combine_stores(s, pyr_var_all);
  p |= pyr_remove_dead_variables(s, pyr_var_function_temp, nullptr);
  return p;
}

bool runtime_sequence(pyr_shader *s)
{
  bool p = pyr_split_var_copies(s);
  p |= pyr_split_per_member_structs(s);
  return p;
}

// The variable passes of the back end's loop and variant lowering, on the
// shapes the driver's sequence leaves.
template <bool (*pass)(pyr_shader *)>
bool after_driver_sequence(pyr_shader *s)
{
  driver_sequence(s);
  return pass(s);
}
bool split_struct_locals(pyr_shader *s) { return pyr_split_struct_vars(s, pyr_var_function_temp); }
bool shrink_all_stores(pyr_shader *s) { return pyr_opt_shrink_stores(s, true); }
bool shrink_vec_arrays(pyr_shader *s)
{
  return pyr_shrink_vec_array_vars(s, pyr_var_function_temp | pyr_var_mem_shared);
}
bool all_large_constants(pyr_shader *s) { return pyr_opt_large_constants(s, nullptr, 0); }

// A compared pass runs after per-member blocks are split and is compared
// with the translation split the same way (the interpreter lays a block out
// by the block's location, not by its members'); the others are checked for
// validity only.
struct checked_pass {
  const char *name;
  pyr_interp_pass run;
  bool compared = true;
};

const checked_pass passes[] = {
    {"copy_prop", pyr_opt_copy_prop},
    {"dce", pyr_opt_dce},
    {"cse", pyr_opt_cse},
    {"remove_phis", pyr_opt_remove_phis},
    {"deref", pyr_opt_deref},
    {"find_array_copies", pyr_opt_find_array_copies},
    {"copy_prop_vars", pyr_opt_copy_prop_vars},
    {"dead_write_vars", pyr_opt_dead_write_vars},
    {"combine_stores", [](pyr_shader *s) { return pyr_opt_combine_stores(s, pyr_var_all); }},
    {"split_var_copies", pyr_split_var_copies},
    {"split_per_member_structs", pyr_split_per_member_structs, false},
    {"runtime sequence", runtime_sequence},
    {"driver sequence", driver_sequence},
    {"split_struct_vars", after_driver_sequence<split_struct_locals>},
    {"shrink_stores", after_driver_sequence<shrink_all_stores>},
    {"shrink_vec_array_vars", after_driver_sequence<shrink_vec_arrays>},
    {"large_constants", after_driver_sequence<all_large_constants>},
    // As the runtime runs it, right after translation.
    {"propagate_invariant", [](pyr_shader *s) { return pyr_propagate_invariant(s, false); }},
    {"ray_queries", pyr_opt_ray_queries},
    {"ray_query_ranges", pyr_opt_ray_query_ranges},
    {"peephole_select",
     [](pyr_shader *s) {
       const pyr_opt_peephole_select_options o = {16, true, true, false};
       return pyr_opt_peephole_select(s, &o);
     }},
    {"gcm", [](pyr_shader *s) { return pyr_opt_gcm(s, true, true); }},
    // The loop's ALU lowerings regroup float arithmetic, which rounds
    // differently; its variable passes are checked one by one above.
    {"optimization loop", [](pyr_shader *s) { return pyr_test_optimize_loop(s) > 1; }, false},
};

pyr_interp_check_options check_options(pyr_shader *shader)
{
  pyr_interp_check_options o;
  // Small and short runs keep the whole corpus quick; a run past its budget
  // counts as not checked.
  o.num_sets = 1;
  o.config.num_invocations = 4;
  o.config.workgroup_size[0] = 4;
  o.config.workgroup_size[1] = o.config.workgroup_size[2] = 1;
  o.config.subgroup_size = 4;
  o.config.step_budget = 1u << 14;
  pyr_foreach_shader_variable(var, shader)
    if (var->data.mode == pyr_var_shader_in && var->data.location >= 0)
      for (unsigned k = 0; k < glsl_count_vec4_slots(var->type, false, false); k++)
        o.input_locations.push_back(uint32_t(var->data.location) + k);
  return o;
}

// Each pass runs on a fresh translation of the module, which must stay valid and, where the interpreter runs
// the shader, compute what the first translation computes. Returns the
// number of passes whose results were compared.
unsigned check_module(const std::vector<uint32_t> &words, zuna_shader_stage stage, const char *entry,
                      const std::string &what, bool *translated)
{
  Translated t, split;
  translate(t, words, stage, entry);
  *translated = t.shader != nullptr;
  if (!t.shader)
    return 0;
  translate(split, words, stage, entry);
  pyr_split_per_member_structs(split.shader);
  const pyr_interp_check_options o = check_options(t.shader);
  unsigned checked = 0;
  for (const checked_pass &p : passes) {
    Translated u;
    translate(u, words, stage, entry);
    if (!u.shader)
      return checked;
    if (p.compared)
      pyr_split_per_member_structs(u.shader);
    p.run(u.shader);
    EXPECT_PYR_VALID(u.shader) << what << ", " << p.name;
    if (!p.compared)
      continue;
    pyr_interp_check_result r = pyr_interp_compare(split.shader, u.shader, o);
    EXPECT_NE(r.verdict, pyr_interp_verdict::failed) << what << ", " << p.name << ": " << r.report;
    checked += r.verdict == pyr_interp_verdict::passed;
  }
  // The loop settles on the translated shader itself.
  EXPECT_LT(pyr_test_optimize_loop(t.shader), 100u) << what;
  return checked;
}

TEST_F(CorpusOpt, PassesKeepShadersValidAndTheirResults)
{
  REQUIRE_CORPUS();
  unsigned translated = 0, checked = 0;
  for (const CorpusModule &m : corpus()) {
    bool ok;
    checked += check_module(m.words, stage_of(m.stage), m.entry.c_str(), m.path, &ok);
    translated += ok;
  }
  EXPECT_GE(translated, 449u);
  EXPECT_GT(checked, 6 * translated);
}

// The loop settles on every corpus shader after the runtime's and the
// driver's sequences, with and without global code motion: valid after every
// round, a further round changes nothing, and the interpreter sees the
// translation's results (float words within a wide ulp bound: sums are
// regrouped).
TEST_F(CorpusOpt, OptimizationLoopReachesAFixedPoint)
{
  REQUIRE_CORPUS();
  // Scalarizing turns their dot products into multiply-add chains in another
  // order than the interpreter's fused dot, so an overflowing product meets an
  // infinity of the other sign and gives NaN where the dot gave an infinity.
  // They ask for no float controls, so regrouping is allowed.
  const std::set<std::string> regrouped_dots = {"shaders/glsl/particlesystem/normalmap.vert",
                                                "shaders/glsl/tessellation/pntriangles.tesc"};
  // Every invocation stores to the same block members and loads them back:
  // forwarding an invocation's own store is one allowed outcome of the race,
  // the interpreter's lock-step run (each load sees the last lane's store)
  // another. One invocation has no race.
  const std::set<std::string> racing_invocations = {"Test/spv.shaderBallotAMD.comp"};
  unsigned settled = 0, compared = 0;
  for (const CorpusModule &m : corpus()) {
    const zuna_shader_stage stage = stage_of(m.stage);
    Translated before;
    translate(before, m.words, stage, m.entry.c_str());
    if (!before.shader)
      continue;
    runtime_sequence(before.shader);
    driver_sequence(before.shader);
    pyr_interp_check_options o = check_options(before.shader);
    o.ulp = 1u << 20;
    if (racing_invocations.count(m.path))
      o.config.num_invocations = o.config.workgroup_size[0] = 1;
    for (int gcm : {0, 1, 2}) {
      SCOPED_TRACE(testing::Message() << m.path << ", GCM " << gcm);
      Translated t;
      translate(t, m.words, stage, m.entry.c_str());
      if (!t.shader)
        break;
      runtime_sequence(t.shader);
      driver_sequence(t.shader);
      const unsigned rounds =
          pyr_test_optimize_loop(t.shader, gcm, [](pyr_shader *s) { EXPECT_PYR_VALID(s); });
      EXPECT_LT(rounds, 100u);
      char *text = pyr_shader_as_str(t.shader, nullptr);
      EXPECT_EQ(pyr_test_optimize_loop(t.shader, gcm), 1u);
      char *again = pyr_shader_as_str(t.shader, nullptr);
      EXPECT_STREQ(text, again);
      ralloc_free(text);
      ralloc_free(again);
      settled += rounds < 100;
      if (!regrouped_dots.count(m.path)) {
        pyr_interp_check_result r = pyr_interp_compare(before.shader, t.shader, o);
        EXPECT_NE(r.verdict, pyr_interp_verdict::failed) << r.report;
        compared += r.verdict == pyr_interp_verdict::passed;
      }
      if (::testing::Test::HasFailure())
        return;
    }
  }
  EXPECT_GE(settled, 3 * 449u);
  EXPECT_GT(compared, 3 * 400u);
}

// Local arrays, structs and vectors written in branches and loops, copied
// whole and element by element.
TEST_F(CorpusOpt, LocalAggregatesInControlFlow)
{
  const char *const shaders[] = {
      R"(#version 450
layout(local_size_x = 4) in;
layout(set = 0, binding = 0) readonly buffer In { uint v[]; } src;
layout(set = 0, binding = 1) buffer Out { uint v[]; } dst;
void main() {
  uint i = gl_LocalInvocationIndex;
  uint a[4], b[4];
  for (int k = 0; k < 4; k++) b[k] = src.v[i * 4 + k];
  a[0] = b[0]; a[1] = b[1]; a[2] = b[2]; a[3] = b[3];
  if ((src.v[i] & 1u) != 0u) b = a; else b[1] = 7u;
  uint c[4] = b;
  for (int k = 0; k < 4; k++) dst.v[i * 4 + k] = c[k] + a[3 - k];
}
)",
      R"(#version 450
layout(local_size_x = 4) in;
struct S { uvec4 v; uint a[3]; };
layout(set = 0, binding = 0) readonly buffer In { uint v[]; } src;
layout(set = 0, binding = 1) buffer Out { uint v[]; } dst;
void main() {
  uint i = gl_LocalInvocationIndex;
  S s, t;
  s.v = uvec4(src.v[i], src.v[i + 1], 3u, 4u);
  s.a[0] = 1u; s.a[1] = src.v[i + 2]; s.a[2] = 5u;
  t = s;
  for (uint k = 0u; k < (src.v[i] & 3u); k++) {
    t.v.y += k;
    if (k == 1u) t = s; else t.a[k % 3u] = t.v.x;
  }
  s.v.z = t.a[1];
  s.v.w = t.v.y;
  dst.v[i * 4 + 0] = s.v.x + t.a[0];
  dst.v[i * 4 + 1] = s.v.y + t.a[2];
  dst.v[i * 4 + 2] = s.v.z;
  dst.v[i * 4 + 3] = s.v.w;
}
)",
      R"(#version 450
layout(local_size_x = 4) in;
layout(set = 0, binding = 0) readonly buffer In { uint v[]; } src;
layout(set = 0, binding = 1) buffer Out { uvec4 v[]; } dst;
shared uint sh[4];
void main() {
  uint i = gl_LocalInvocationIndex;
  uvec4 x = uvec4(0u);
  x.x = src.v[i]; x.y = src.v[i + 1]; x.z = x.x + x.y;
  if (x.z > 100u) x.w = 1u; else x.yw = uvec2(2u, 3u);
  sh[i] = x.z;
  barrier();
  x.x = sh[(i + 1u) & 3u];
  sh[i] = 0u;
  dst.v[i] = x;
}
)",
  };
  for (const char *glsl : shaders) {
    std::vector<uint32_t> words = compile_glsl(glsl, "comp");
    bool ok;
    unsigned checked = check_module(words, ZUNA_SHADER_COMPUTE, "main", glsl, &ok);
    EXPECT_TRUE(ok) << glsl;
    EXPECT_EQ(checked, 21u) << glsl;
  }
}

} // namespace

} // namespace spirv_corpus_opt_test
