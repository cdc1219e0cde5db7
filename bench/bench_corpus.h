// The corpus as the build compiled it (file, stage and entry point in the
// first three columns of corpus.tsv), less the modules the spirv-opt
// command line does not get through with -O (its folder crashes on a few),
// so that benchmarks against spirv-opt run the same modules on both sides.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct bench_corpus_module {
  std::string file, stage, entry; // stage as the manifest names it ("vert", "comp", ...)
  std::vector<uint32_t> words;
};

inline const std::vector<bench_corpus_module> &bench_corpus_for_spirv_opt() {
  static const std::vector<bench_corpus_module> modules = [] {
    std::vector<bench_corpus_module> m;
    const std::string dir = std::string(OMBREL_BUILD_DIR) + "/spirv_corpus/";
    std::ifstream list(dir + "corpus.tsv");
    std::string line;
    while (std::getline(list, line)) {
      std::stringstream ss(line);
      std::string file, stage, entry;
      std::getline(ss, file, '\t');
      std::getline(ss, stage, '\t');
      std::getline(ss, entry, '\t');
      const std::string cmd = "spirv-opt -O --target-env=vulkan1.3 '" + dir + file + "' -o /dev/null 2>/dev/null";
      if (file.find('\'') != std::string::npos || system(cmd.c_str()) != 0) continue;
      std::ifstream f(dir + file, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      bench_corpus_module mod{file, stage, entry, std::vector<uint32_t>(bytes.size() / 4)};
      memcpy(mod.words.data(), bytes.data(), mod.words.size() * 4);
      m.push_back(std::move(mod));
    }
    return m;
  }();
  return modules;
}
