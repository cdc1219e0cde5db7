// The scalar optimization passes over the real shaders of the corpus: each
// translated module is brought to SSA form, then every pass must keep it
// valid and, where the IR interpreter can run it, keep its results.
#include "compiler/pyr/pyr_alu_lowering.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/pyr/pyr_ssa_lowering.h"
#include "compiler/spirv/tests/spirv_test_kit.h"
#include "pyr_interp.h"

namespace spirv_opt_corpus_test {

namespace {

struct OptCorpus : GlslTypes {};

uint8_t width_2(const pyr_instr *, const void *) { return 2; }

const std::pair<const char *, std::function<bool(pyr_shader *)>> passes[] = {
    {"vectorize", [](pyr_shader *s) { return pyr_opt_vectorize(s, nullptr, nullptr); }},
    {"vectorize width 2", [](pyr_shader *s) { return pyr_opt_vectorize(s, width_2, nullptr); }},
    {"shrink_vectors from the start", [](pyr_shader *s) { return pyr_opt_shrink_vectors(s, true); }},
    {"phi_precision", pyr_opt_phi_precision},
    {"uub", [](pyr_shader *s) {
       const pyr_opt_uub_options o = {true};
       return pyr_opt_uub(s, &o);
     }},
    {"barycentric", [](pyr_shader *s) { return pyr_opt_barycentric(s, true); }},
};

// A module translated and brought to SSA form; null when it does not translate.
void prepare(Translated &t, const CorpusModule &m)
{
  translate(t, m.words, stage_of(m.stage), m.entry.c_str());
  if (!t.shader)
    return;
  pyr_lower_vars_to_ssa(t.shader);
  pyr_lower_alu_to_scalar(t.shader, nullptr, nullptr);
  pyr_opt_copy_prop(t.shader);
  pyr_opt_dce(t.shader);
}

// Each pass runs on its own translation of the module, which the
// interpreter compares with an untouched one.
TEST_F(OptCorpus, PassesKeepShadersValidAndTheirResults)
{
  REQUIRE_CORPUS();
  unsigned progress[std::size(passes)] = {}, checked[std::size(passes)] = {};
  for (const CorpusModule &m : corpus()) {
    Translated before;
    prepare(before, m);
    if (!before.shader)
      continue;
    ASSERT_PYR_VALID(before.shader) << m.path;
    for (size_t p = 0; p < std::size(passes); p++) {
      SCOPED_TRACE(std::string(m.path) + ": " + passes[p].first);
      Translated after;
      prepare(after, m);
      if (!passes[p].second(after.shader))
        continue;
      progress[p]++;
      EXPECT_PYR_VALID(after.shader);
      pyr_interp_check_options o;
      o.num_sets = 2;
      o.config.step_budget = 1u << 13; // loops over random bounds: not checked
      pyr_interp_check_result r = pyr_interp_compare(before.shader, after.shader, o);
      EXPECT_NE(r.verdict, pyr_interp_verdict::failed) << r.report;
      checked[p] += r.verdict == pyr_interp_verdict::passed;
      if (::testing::Test::HasFailure())
        return;
    }
  }
  // Every pass but the barycentric one (no corpus shader interpolates at an
  // offset or sample) found work the interpreter could check; phi precision
  // works on the corpus's 16-bit shaders.
  for (size_t p = 0; p + 1 < std::size(passes); p++) {
    EXPECT_GT(progress[p], 0u) << passes[p].first;
    EXPECT_GT(checked[p], 0u) << passes[p].first;
  }
}

} // namespace

} // namespace spirv_opt_corpus_test
