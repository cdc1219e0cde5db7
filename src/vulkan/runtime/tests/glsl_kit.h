// GLSL through glslangValidator, checked by spirv-val, for runtime tests.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/spirv/tests/spirv_test_kit.h"

namespace {

// Runs command-line tools through the shell and turns GLSL source into SPIR-V words for tests. A
// command's error output is merged into its text, which is returned only on a non-zero exit;
// glsl() takes an empty string as success.
inline std::string run(const std::string &cmd, std::string *out = nullptr) {
  std::string text;
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return "popen failed";
  char buf[512];
  while (fgets(buf, sizeof(buf), p)) text += buf;
  int rc = pclose(p);
  if (out) *out = text;
  return rc == 0 ? std::string() : text;
}

// The stage doubles as the file extension, from which glslangValidator picks the shader stage.
inline std::vector<uint32_t> glsl(const std::string &src, const char *stage) {
  char dir[] = "/tmp/vk_pyr_XXXXXX";
  if (!mkdtemp(dir)) return {};
  std::string in = std::string(dir) + "/s." + stage, out = std::string(dir) + "/s.spv";
  std::ofstream(in) << src;
  std::string err = run("glslangValidator -V --target-env vulkan1.2 -o " + out + " " + in);
  // Validation runs only on a module that compiled, so err keeps the first failure.
  if (err.empty()) err = run("spirv-val --target-env vulkan1.2 " + out);
  std::vector<uint32_t> words = err.empty() ? read_words(out) : std::vector<uint32_t>{};
  unlink(in.c_str());
  unlink(out.c_str());
  rmdir(dir);
  EXPECT_EQ(err, "") << src;
  return words;
}

} // namespace
