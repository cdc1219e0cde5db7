// The scalar peephole passes (division by constants, intrinsic peepholes,
// undefined values, uniform subgroup operations) over every corpus shader
// the front end translates: each keeps the IR valid, and the interpreter
// finds the same outputs before and after on random inputs.
#include "compiler/pyr/pyr_lower.h"
#include "compiler/pyr/pyr_constant_eval.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/pyr/pyr_ssa_lowering.h"
#include "compiler/spirv/tests/spirv_test_kit.h"

namespace spirv_corpus_scalar_passes_test {

namespace {

struct CorpusScalarPasses : GlslTypes {};

// Every rewrite switched on.
const pyr_compiler_options all_rewrites = [] {
  pyr_compiler_options o = {};
  o.fold_sample_mask_in_test = o.fold_front_face_select = o.fold_quad_vote = true;
  o.atomic_add_neg_to_sub = o.atomics_to_loads_stores = true;
  return o;
}();

const pyr_lower_subgroups_options subgroup_options = [] {
  pyr_lower_subgroups_options o = {};
  o.ballot_bit_size = 32;
  o.ballot_components = 1;
  return o;
}();

TEST_F(CorpusScalarPasses, ValidAndSameOutputs)
{
  REQUIRE_CORPUS();
  const std::pair<const char *, pyr_interp_pass> passes[] = {
      {"idiv_const", [](pyr_shader *s) { return pyr_opt_idiv_const(s, 8); }},
      {"intrinsics", pyr_opt_intrinsics},
      {"undef", pyr_opt_undef},
      {"uniform_subgroup", [](pyr_shader *s) { return pyr_opt_uniform_subgroup(s, &subgroup_options); }},
  };
  unsigned progress[std::size(passes)] = {}, checked = 0;
  for (const CorpusModule &m : corpus()) {
    Translated t;
    translate(t, m.words, stage_of(m.stage), m.entry.c_str());
    if (!t.shader)
      continue;
    SCOPED_TRACE(m.path);
    prepare_for_passes(t.shader, &all_rewrites);
    pyr_interp_check_options o;
    o.num_sets = 4;
    o.config.subgroup_size = 4;
    o.config.step_budget = 1u << 20;
    add_input_locations(o, t.shader);
    run_passes_in_turn(t, passes, std::size(passes), o, progress, &checked);
  }
  EXPECT_GT(checked, 0u);
  // Every pass finds work in real shaders.
  for (size_t p = 0; p < std::size(passes); p++)
    EXPECT_GT(progress[p], 0u) << passes[p].first;
}

} // namespace

} // namespace spirv_corpus_scalar_passes_test
