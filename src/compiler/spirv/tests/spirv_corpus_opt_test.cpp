// The optimization passes on the real shaders of the corpus: every pass that
// works on deref chains or SSA values, the post-translation sequences of the
// runtime and the driver, and the test optimization loop, each on every
// module that translates. The result must stay valid and, for shaders the
// interpreter runs, compute what the shader computed before.
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/spirv/tests/spirv_test_kit.h"
#include "pyr_interp.h"
#include "pyr_test_optimize_loop.h"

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

const std::pair<const char *, pyr_interp_pass> passes[] = {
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
    {"split_per_member_structs", pyr_split_per_member_structs},
    {"runtime sequence", runtime_sequence},
    {"driver sequence", driver_sequence},
    {"optimization loop", [](pyr_shader *s) { return pyr_test_optimize_loop(s) > 1; }},
};

pyr_interp_check_options check_options(pyr_shader *shader)
{
  pyr_interp_check_options o;
  o.num_sets = 2;
  o.config.num_invocations = 4;
  pyr_foreach_shader_variable(var, shader)
    if (var->data.mode == pyr_var_shader_in && var->data.location >= 0)
      for (unsigned k = 0; k < glsl_count_vec4_slots(var->type, false, false); k++)
        o.input_locations.push_back(uint32_t(var->data.location) + k);
  return o;
}

bool structured(pyr_shader *s)
{
  pyr_foreach_function_impl(impl, s)
    if (!impl->structured)
      return false;
  return true;
}

// Goto-form bodies cannot be cloned for the interpreter (nor run by it):
// there each pass runs on the shader itself, one after the other, and the
// result must stay valid.
TEST_F(CorpusOpt, PassesKeepShadersValidAndTheirResults)
{
  REQUIRE_CORPUS();
  unsigned translated = 0, checked = 0, goto_form = 0;
  for (const CorpusModule &m : corpus()) {
    Translated t;
    translate(t, m.words, stage_of(m.stage), m.entry.c_str());
    if (!t.shader)
      continue;
    translated++;
    if (!structured(t.shader)) {
      goto_form++;
      for (const auto &[name, pass] : passes) {
        pass(t.shader);
        EXPECT_PYR_VALID(t.shader) << m.path << ", " << name;
      }
      continue;
    }
    const pyr_interp_check_options o = check_options(t.shader);
    for (const auto &[name, pass] : passes) {
      pyr_interp_check_result r = pyr_interp_check_pass(t.shader, pass, o);
      EXPECT_NE(r.verdict, pyr_interp_verdict::failed) << m.path << ", " << name << ": " << r.report;
      checked += r.verdict == pyr_interp_verdict::passed;
    }
    // The loop settles on the translated shader itself.
    EXPECT_LT(pyr_test_optimize_loop(t.shader), 100u) << m.path;
    EXPECT_PYR_VALID(t.shader) << m.path;
  }
  EXPECT_GE(translated, 449u);
  if (goto_form < translated)
    EXPECT_GT(checked, translated - goto_form);
}

} // namespace
