/* assemble_words for tests: a program that does not assemble fails the test. */
#pragma once

#include <gtest/gtest.h>

#include "assemble.h"

inline std::vector<uint64_t> assemble(unsigned gen, const std::string &text) {
  std::string error;
  std::vector<uint64_t> words = assemble_words(gen, text, &error);
  EXPECT_TRUE(error.empty()) << error << "\n" << text;
  return words;
}
