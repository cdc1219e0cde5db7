// The debug flags are read once per process, so each scenario runs in a
// fresh child process (the threadsafe death-test style re-executes the test).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "zelphi/vulkan/ko_debug.h"

namespace ko_debug_test {

namespace {

// Checks how debug flags travel from the KO_DEBUG setting, and from the file that KO_DEBUG_FILE
// names, into the effective flags. Every scenario is the statement of an EXPECT_EXIT: it prepares
// the environment and the file, calls ko_env_init(), and then, where a file is used, rewrites it
// and polls until the new flags show. Only the exit code and the stderr text come back to the
// parent, so within a scenario each check has an exit code of its own that tells which step
// failed.
void write_file(const std::string &path, const char *text) { std::ofstream(path, std::ios::trunc) << text; }

// Waits up to two seconds for the effective flags to satisfy `pred`.
template <typename P> bool eventually(P pred) {
  // A rewritten file need not show in the flags at once, so they are polled: 200 rounds with 10 ms
  // of sleep make up the two seconds, and a match ends the wait early.
  for (int i = 0; i < 200; i++) {
    if (pred(ko_debug_get())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A gtest assertion in the child would not reach the parent as an exit code, so a failed check
// prints its condition and leaves the process with `code`, which ExitedWithCode(0) then rejects.
#define CHECK_OR_EXIT(cond, code)                                                                                      \
  do {                                                                                                                 \
    if (!(cond)) {                                                                                                     \
      fprintf(stderr, "failed: %s\n", #cond);                                                                          \
      exit(code);                                                                                                      \
    }                                                                                                                  \
  } while (0)

class KoDebug : public ::testing::Test {
protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Process id and test name keep concurrent runs and the tests of one run apart. The
    // re-executed child runs SetUp too, so it works on a path made from its own id.
    path = testing::TempDir() + "/ko_debug_file_" + std::to_string(getpid()) + "_" +
           testing::UnitTest::GetInstance()->current_test_info()->name();
    unlink(path.c_str());
  }
  void TearDown() override { unlink(path.c_str()); }
  std::string path;
};

// `sysmem` comes from the setting and must outlast every change of the file, while `gmem` and
// `nobin` come and go with it. Emptying the file and deleting it both have to drop the file's
// flags.
TEST_F(KoDebug, FileAddsRunTimeFlagsOnTopOfTheSetting) {
  EXPECT_EXIT(
      {
        setenv("KO_DEBUG", "sysmem", 1);
        setenv("KO_DEBUG_FILE", path.c_str(), 1);
        write_file(path, "gmem");
        ko_env_init();
        CHECK_OR_EXIT(ko_debug(KO_DEBUG_SYSMEM) && ko_debug(KO_DEBUG_GMEM), 2);
        write_file(path, "");
        CHECK_OR_EXIT(eventually([](uint64_t f) { return !(f & KO_DEBUG_GMEM); }), 3);
        CHECK_OR_EXIT(ko_debug(KO_DEBUG_SYSMEM), 4);
        write_file(path, "nobin,gmem");
        CHECK_OR_EXIT(eventually([](uint64_t f) { return (f & KO_DEBUG_NOBIN) && (f & KO_DEBUG_GMEM); }), 5);
        unlink(path.c_str());
        CHECK_OR_EXIT(eventually([](uint64_t f) { return !(f & (KO_DEBUG_NOBIN | KO_DEBUG_GMEM)); }), 6);
        CHECK_OR_EXIT(ko_debug(KO_DEBUG_SYSMEM), 7);
        exit(0);
      },
      ::testing::ExitedWithCode(0), "KO_DEBUG_FILE is set .*0x8\\)");
}

// The second write names a start-up flag and a run-time flag together: once `gmem` shows, that
// write has surely been read, so the missing `noconform` is a refusal and not a delay.
TEST_F(KoDebug, StartupOnlyFlagsComeFromTheFirstReadAlone) {
  EXPECT_EXIT(
      {
        unsetenv("KO_DEBUG");
        setenv("KO_DEBUG_FILE", path.c_str(), 1);
        write_file(path, "noubwc");
        ko_env_init();
        CHECK_OR_EXIT(ko_debug(KO_DEBUG_NOUBWC), 2);
        write_file(path, "noconform,gmem");
        CHECK_OR_EXIT(eventually([](uint64_t f) { return f & KO_DEBUG_GMEM; }), 3);
        CHECK_OR_EXIT(!ko_debug(KO_DEBUG_NOCONFORM), 4); // not a run-time flag: ignored now
        write_file(path, "");
        CHECK_OR_EXIT(eventually([](uint64_t f) { return !(f & KO_DEBUG_GMEM); }), 5);
        CHECK_OR_EXIT(ko_debug(KO_DEBUG_NOUBWC), 6);     // stays for the whole process
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The bit set through ko_env_set_flags() is in neither the setting nor the file, so a reread that
// rebuilt the flags from those two alone would lose it.
TEST_F(KoDebug, DeviceCreationBitSurvivesFileChanges) {
  EXPECT_EXIT(
      {
        unsetenv("KO_DEBUG");
        setenv("KO_DEBUG_FILE", path.c_str(), 1);
        write_file(path, "gmem");
        ko_env_init();
        ko_env_set_flags(KO_DEBUG_NOCB);
        write_file(path, "sysmem");
        CHECK_OR_EXIT(eventually([](uint64_t f) { return (f & KO_DEBUG_SYSMEM) && !(f & KO_DEBUG_GMEM); }), 2);
        CHECK_OR_EXIT(ko_debug(KO_DEBUG_NOCB), 3);
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Commas, blanks and newlines all separate names; the unknown name and the empty one add nothing.
// Comparing the whole flag word shows that no other bit got in.
TEST_F(KoDebug, NamesAndAllInTheSetting) {
  EXPECT_EXIT(
      {
        setenv("KO_DEBUG", "nolrz, perf\nbogus,,hiprio", 1);
        unsetenv("KO_DEBUG_FILE");
        ko_env_init();
        CHECK_OR_EXIT(ko_debug_get() == (KO_DEBUG_NOLRZ | KO_DEBUG_PERF | KO_DEBUG_HIPRIO), 2);
        CHECK_OR_EXIT(std::string(ko_env_debug_as_string()) == "nolrz|perf|hiprio", 3);
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // The expected value is every bit up to and including KO_DEBUG_DECK_EMU: for a flag of 0x8 the
  // sum would be 0x10 - 1 = 0xf. It relies on that flag being the highest one.
  EXPECT_EXIT(
      {
        setenv("KO_DEBUG", "all", 1);
        unsetenv("KO_DEBUG_FILE");
        ko_env_init();
        CHECK_OR_EXIT(ko_debug_get() == (KO_DEBUG_DECK_EMU << 1) - 1, 2);
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace

} // namespace ko_debug_test

// Test programs compile in batches of files: this file's macros end here.
#undef CHECK_OR_EXIT
