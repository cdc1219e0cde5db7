// Every input kept beside the SPIR-V fuzz target is replayed through each
// translation the target runs: modules written as text (with whether
// spirv-val accepts them and the failure each specialization must end in)
// and binary inputs that once crashed the front end. A translation that
// succeeds must give IR the validator accepts; one that fails must say why.
#include "fuzz/spirv_fuzz_kit.h"
#include "fuzz/spirv_fuzz_seeds.h"

namespace spirv_fuzz_seeds_test {

namespace {

using namespace spirv_fuzz;

using SpirvFuzzSeeds = GlslTypes;

TEST_F(SpirvFuzzSeeds, EveryKeptInputFailsCleanlyOrTranslatesToValidIr)
{
  const std::vector<Seed> all = seeds();
  unsigned text = 0;
  for (const Seed &s : all) {
    SCOPED_TRACE(s.name);
    ASSERT_FALSE(s.words.empty());
    if (s.text) {
      text++;
      // The module is what its header claims: valid input must not crash
      // either.
      EXPECT_EQ(spirv_val(s.words, "vulkan1.3").empty(), s.valid) << spirv_val(s.words, "vulkan1.3");
      ASSERT_FALSE(s.expects.empty()) << "a text seed names the failure it ends in";
    }
    for (const spirv_fuzz::run &r : spirv_fuzz::runs_of(s.words.data(), s.words.size())) {
      SCOPED_TRACE(std::string(r.library ? "library" : r.entry) + (r.unstructured ? ", goto path" : ""));
      std::vector<Expect> expects = s.expects.empty() ? std::vector<Expect>{Expect{}} : s.expects;
      for (const Expect &e : expects) {
        xlt_specialization *spec = nullptr;
        if (e.specialized) {
          spec = xlt_alloc_specialization(1);
          ASSERT_TRUE(xlt_add_specialization_entry(spec, 0, e.spec_id, 4, &e.spec_value, 0));
        }
        Translated t;
        t.shader = spirv_fuzz::translate(r, s.words.data(), s.words.size(), spec, driver_options(&t.c));
        xlt_free_specialization(spec);
        if (t.shader) {
          EXPECT_PYR_VALID(t.shader);
          EXPECT_EQ(e.text, "") << "translated, but must fail";
        } else {
          EXPECT_NE(t.error(), "") << t.c.all();
          // As a library a shader module may fail earlier, on what only
          // kernels may do there.
          if (!r.library) {
            EXPECT_NE(t.error().find(e.text), std::string::npos) << t.error();
          }
        }
      }
    }
  }
  EXPECT_GE(text, 8u);
}

} // namespace

} // namespace spirv_fuzz_seeds_test
