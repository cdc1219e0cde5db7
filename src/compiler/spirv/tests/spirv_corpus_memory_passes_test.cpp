// The memory-access passes (load/store vectorization accepting or refusing
// every proposal, offset folding, barrier combination, access qualifiers)
// over every corpus shader the front end translates, after the driver's
// explicit memory lowering: each keeps the IR valid, and the interpreter
// finds the same outputs before and after on random inputs.
#include "compiler/pyr/pyr_constant_eval.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_lower.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/pyr/pyr_ssa_lowering.h"
#include "compiler/spirv/tests/spirv_test_kit.h"
#include "pyr_lowering_test.h"

namespace spirv_corpus_memory_passes_test {

namespace {

struct CorpusMemoryPasses : GlslTypes {};

bool accept_all(uint32_t, uint32_t, uint32_t, uint32_t, int64_t, pyr_intrinsic_instr *, pyr_intrinsic_instr *, void *)
{
  return true;
}
bool refuse_all(uint32_t, uint32_t, uint32_t, uint32_t, int64_t, pyr_intrinsic_instr *, pyr_intrinsic_instr *, void *)
{
  return false;
}

bool vectorize(pyr_shader *s, pyr_load_store_vectorize_cb cb, bool shared2)
{
  pyr_load_store_vectorize_options o = {};
  o.callback = cb;
  o.modes = pyr_var_uniform | pyr_var_mem_ubo | pyr_var_mem_ssbo | pyr_var_mem_shared | pyr_var_mem_global |
            pyr_var_mem_push_const;
  o.use_shared2 = shared2;
  return pyr_opt_load_store_vectorize(s, &o);
}

const pyr_opt_offsets_options back_end_limits = {.max_uniform_offset = 511, .max_shared_offset = 4095};

// Variables in SSA form, then the driver's explicit memory lowering and the
// clean-up that merges equal descriptor loads.
void prepare(pyr_shader *s)
{
  pyr_lower_global_vars_to_local(s);
  pyr_lower_vars_to_ssa(s);
  pyr_opt_copy_prop(s);
  pyr_opt_dce(s);
  pyr_test_driver_explicit_io(s);
  pyr_opt_copy_prop(s);
  pyr_opt_cse(s);
  pyr_opt_dce(s);
}

// Two pipelines per shader, each checked once: the vectorizer refusing or
// accepting every proposal, then offset folding and barrier combination.
TEST_F(CorpusMemoryPasses, ValidAndSameOutputs)
{
  REQUIRE_CORPUS();
  unsigned progress[2] = {}, checked = 0;
  for (const CorpusModule &m : corpus()) {
    if (m.stage != "comp" && m.stage != "frag")
      continue;
    Translated t;
    translate(t, m.words, stage_of(m.stage), m.entry.c_str());
    if (!t.shader)
      continue;
    SCOPED_TRACE(m.path);
    // Access qualifiers are inferred on the deref form, before lowering.
    {
      pyr_shader *copy = pyr_shader_clone(nullptr, t.shader);
      const pyr_opt_access_options ao = {true};
      pyr_opt_access(copy, &ao);
      EXPECT_PYR_VALID(copy);
      ralloc_free(copy);
    }
    prepare(t.shader);
    EXPECT_PYR_VALID(t.shader);
    pyr_interp_check_options o;
    o.num_sets = 2;
    o.config.subgroup_size = 4;
    o.config.step_budget = 1u << 15;
    add_input_locations(o, t.shader);
    for (unsigned accept = 0; accept < 2; accept++) {
      SCOPED_TRACE(accept ? "accepting" : "refusing");
      pyr_shader *after = pyr_shader_clone(nullptr, t.shader);
      const unsigned before = pyr_shader_instr_count(after);
      vectorize(after, accept ? accept_all : refuse_all, false);
      EXPECT_PYR_VALID(after);
      // Refusing everything may only improve alignment.
      const bool combined = pyr_shader_instr_count(after) != before;
      EXPECT_TRUE(accept || !combined);
      bool p = combined;
      p |= pyr_opt_offsets(after, &back_end_limits);
      EXPECT_PYR_VALID(after);
      p |= pyr_opt_combine_barriers(after, nullptr, nullptr);
      EXPECT_PYR_VALID(after);
      // The interpreter runs where instructions changed.
      if (p) {
        progress[accept]++;
        pyr_interp_check_result r = pyr_interp_compare(t.shader, after, o);
        EXPECT_NE(r.verdict, pyr_interp_verdict::failed) << r.report;
        checked += r.verdict == pyr_interp_verdict::passed;
      }
      ralloc_free(after);
    }
  }
  if (getenv("CORPUS_TRACE"))
    fprintf(stderr, "changed: %u refusing, %u accepting; %u checked\n", progress[0], progress[1], checked);
  EXPECT_GT(checked, 0u);
  EXPECT_GT(progress[1], 0u) << "no corpus shader had accesses to combine";
}

} // namespace

} // namespace spirv_corpus_memory_passes_test
