// Runs one test of this binary in a new process with extra settings, for
// code whose process-wide state is fixed by its first use. Such a test skips
// itself unless it runs there.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "child.h"

inline bool in_fresh_process() { return getenv("OMBREL_TEST_IN_CHILD") != nullptr; }

inline child_result run_in_fresh_process(const char *test,
                                         const std::vector<std::pair<const char *, const char *>> &env) {
  return run_in_child([&] {
    setenv("OMBREL_TEST_IN_CHILD", "1", 1);
    for (const auto &[name, value] : env) setenv(name, value, 1);
    std::string filter = std::string("--gtest_filter=") + test;
    execl("/proc/self/exe", "test", filter.c_str(), (char *)nullptr);
    return 127;
  });
}

#define SKIP_UNLESS_IN_FRESH_PROCESS() \
  if (!in_fresh_process()) GTEST_SKIP() << "runs in a fresh process"
