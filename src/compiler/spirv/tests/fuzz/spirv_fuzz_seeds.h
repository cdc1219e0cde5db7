// The inputs kept beside the SPIR-V fuzz target, as the tests read them:
// text modules assembled by spirv-as with what their header says, and
// binary modules as they are.
#pragma once

#include <dirent.h>

#include <algorithm>

#include "compiler/spirv/tests/spirv_test_kit.h"

namespace spirv_fuzz {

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

inline const std::string seed_dir = std::string(OMBREL_SOURCE_DIR) + "/src/compiler/spirv/tests/fuzz/seeds/";

// Header lines of a text seed: "; valid", "; expect: TEXT" and
// "; expect spec ID=VALUE: TEXT".
inline Seed read_text_seed(const std::string &name)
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

inline std::vector<Seed> seeds()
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

} // namespace spirv_fuzz
