// Every input kept beside the SPIR-V fuzz target is replayed through each
// translation the target runs: modules written as text (with whether
// spirv-val accepts them and the failure each specialization must end in)
// and binary inputs that once crashed the front end. A translation that
// succeeds must give IR the validator accepts; one that fails must say why.
#include <dirent.h>

#include <algorithm>

#include "fuzz/spirv_fuzz_kit.h"
#include "spirv_test_kit.h"

namespace {

struct Expect {
  bool specialized = false;
  uint32_t spec_id = 0, spec_value = 0;
  std::string text; // a part of the failure message
};

struct Seed {
  std::string name;
  std::vector<uint32_t> words;
  bool text = false, valid = false;
  std::vector<Expect> expects;
};

const std::string seed_dir = std::string(OMBREL_SOURCE_DIR) + "/src/compiler/spirv/tests/fuzz/seeds/";

// Header lines of a text seed: "; valid", "; expect: TEXT" and
// "; expect spec ID=VALUE: TEXT".
Seed read_text_seed(const std::string &name)
{
  Seed s{name};
  s.text = true;
  std::ifstream f(seed_dir + name);
  std::stringstream all;
  all << f.rdbuf();
  std::string line;
  std::istringstream lines(all.str());
  while (std::getline(lines, line) && line.rfind(";", 0) == 0) {
    if (line == "; valid")
      s.valid = true;
    if (line.rfind("; expect", 0) != 0)
      continue;
    Expect e;
    const size_t colon = line.find(": ");
    e.text = line.substr(colon + 2);
    unsigned long id, value;
    if (sscanf(line.c_str(), "; expect spec %lu=%lu:", &id, &value) == 2) {
      e.specialized = true;
      e.spec_id = uint32_t(id);
      e.spec_value = uint32_t(value);
    }
    s.expects.push_back(e);
  }
  s.words = assemble(all.str(), "vulkan1.3");
  return s;
}

std::vector<Seed> seeds()
{
  std::vector<std::string> names;
  if (DIR *d = opendir(seed_dir.c_str())) {
    while (dirent *e = readdir(d))
      names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::vector<Seed> out;
  for (const std::string &n : names) {
    if (n.size() > 7 && n.compare(n.size() - 7, 7, ".spvasm") == 0)
      out.push_back(read_text_seed(n));
    else if (n.size() > 4 && n.compare(n.size() - 4, 4, ".spv") == 0)
      out.push_back({n, read_words(seed_dir + n)});
  }
  return out;
}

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
          if (!r.library)
            EXPECT_NE(t.error().find(e.text), std::string::npos) << t.error();
        }
      }
    }
  }
  EXPECT_GE(text, 8u);
}

} // namespace
