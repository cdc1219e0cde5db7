// Medium-precision variables over every corpus shader right after
// translation, and multiview over every vertex shader: the IR stays valid,
// and a single-view lowering computes what the shader computed.
#include "compiler/pyr/pyr_lower.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/spirv/tests/spirv_test_kit.h"

namespace spirv_corpus_stage_features_test {

namespace {

// Runs two lowerings over the corpus modules, one test for each, and skips a module whose
// translation yields no shader. The precision test validates the IR after its pass, while the
// multiview test also has the interpreter compare results. Counters summed over the whole corpus
// make a test fail when its pass found nothing to work on.
struct CorpusStageFeatures : GlslTypes {};

const pyr_compiler_options no_options = {};

TEST_F(CorpusStageFeatures, MediumPrecisionVariablesStayValid)
{
  REQUIRE_CORPUS();
  unsigned progress = 0;
  for (const CorpusModule &m : corpus()) {
    Translated t;
    translate(t, m.words, stage_of(m.stage), m.entry.c_str());
    if (!t.shader)
      continue;
    SCOPED_TRACE(m.path);
    progress += pyr_lower_mediump_vars(t.shader, pyr_var_shader_temp | pyr_var_function_temp | pyr_var_mem_shared);
    EXPECT_PYR_VALID(t.shader);
  }
  EXPECT_GT(progress, 0u);
}

TEST_F(CorpusStageFeatures, MultiviewOfOneViewKeepsTheOutputs)
{
  REQUIRE_CORPUS();
  unsigned lowered = 0, checked = 0;
  for (const CorpusModule &m : corpus()) {
    if (stage_of(m.stage) != ZUNA_SHADER_VERTEX)
      continue;
    Translated t;
    translate(t, m.words, ZUNA_SHADER_VERTEX, m.entry.c_str());
    if (!t.shader)
      continue;
    SCOPED_TRACE(m.path);
    prepare_for_passes(t.shader, &no_options);
    // The query is asked with position's bit alone, while the pass below runs with every bit of
    // that mask set; both name the one view 0b1. A shader that the query declines counts in
    // neither lowered nor checked.
    if (!pyr_can_lower_multiview(t.shader, {0b1, 1ull << VARYING_SLOT_POS}))
      continue;
    pyr_interp_check_options o;
    o.num_sets = 2;
    o.config.step_budget = 1u << 20;
    add_input_locations(o, t.shader);
    pyr_interp_check_result r = pyr_interp_check_pass(
        t.shader, [](pyr_shader *s) { return pyr_lower_multiview(s, {0b1, ~0ull}); }, o);
    EXPECT_NE(r.verdict, pyr_interp_verdict::failed) << r.report;
    lowered++;
    checked += r.verdict == pyr_interp_verdict::passed;
  }
  EXPECT_GT(lowered, 0u);
  EXPECT_GT(checked, 0u);
}

} // namespace

} // namespace spirv_corpus_stage_features_test
