// Settings lookup, process identity, files and clocks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <thread>

#include <ombrel/properties.h>

#include "child.h"
#include "util/os_file.h"
#include "util/os_misc.h"
#include "util/os_time.h"
#include "util/u_process.h"

namespace os_misc_test {

namespace {

// Properties, environment variables and the id override are shared by the whole process, so each
// test has to leave them clean for the next. Cached lookups are the exception, as they cannot be
// undone.
class Settings : public ::testing::Test {
protected:
  void SetUp() override { ombrel_property_clear(); }
  void TearDown() override {
    ombrel_property_clear();
    for (const char *n : {"KO_DEBUG", "ZUNA_TEST_SETTING", "ZUNA_SHADER_CACHE_DIR", "OMBREL_CACHED_TEST"})
      unsetenv(n);
    // Null ends the override, so that later tests see the real ids again.
    os_process_ids_override(nullptr);
  }
};

TEST_F(Settings, PropertyScopesInOrderAndEnvironmentWins) {
  unsetenv("KO_DEBUG");
  EXPECT_EQ(os_get_option("KO_DEBUG"), nullptr);

  // The scopes are filled from weakest to strongest, and the weaker values stay set. Each check
  // therefore shows one scope overriding those before it: "zuna.", then "vendor.zuna.", then
  // "debug.zuna.".
  ombrel_property_set("zuna.ko.debug", "plain");
  EXPECT_STREQ(os_get_option("KO_DEBUG"), "plain");
  ombrel_property_set("vendor.zuna.ko.debug", "vendor");
  EXPECT_STREQ(os_get_option("KO_DEBUG"), "vendor");
  ombrel_property_set("debug.zuna.ko.debug", "debug");
  EXPECT_STREQ(os_get_option("KO_DEBUG"), "debug");

  setenv("KO_DEBUG", "env", 1);
  EXPECT_STREQ(os_get_option("KO_DEBUG"), "env");
  // An empty environment value is a value.
  setenv("KO_DEBUG", "", 1);
  EXPECT_STREQ(os_get_option("KO_DEBUG"), "");
}

TEST_F(Settings, PropertyNameMapping) {
  // ZUNA_ names are not prefixed again; case and underscores are mapped.
  ombrel_property_set("vendor.zuna.shader.cache.dir", "/c");
  // ZUNA_SHADER_CACHE_DIR becomes "zuna.shader.cache.dir" and the scope adds only "vendor.",
  // whereas KO_DEBUG above needed "zuna." put in front.
  EXPECT_STREQ(os_get_option("ZUNA_SHADER_CACHE_DIR"), "/c");
  ombrel_property_set("zuna.zuna.shader.cache.dir", "wrong");
  ombrel_property_set("debug.zuna.shader.cache.dir", "/d");
  EXPECT_STREQ(os_get_option("ZUNA_SHADER_CACHE_DIR"), "/d");

  // An empty property counts as unset: the next scope is used.
  ombrel_property_set("debug.zuna.ko.debug", "");
  // The debug scope is empty and the vendor scope is unset, so the search goes on to the plain
  // one. This differs from the environment, where an empty value ends the search.
  ombrel_property_set("zuna.ko.debug", "x");
  EXPECT_STREQ(os_get_option("KO_DEBUG"), "x");

  // A name too long for a property key is simply not found.
  std::string longname(200, 'A');
  EXPECT_EQ(os_get_option(longname.c_str()), nullptr);
}

// The property itself is shared by all threads, but the text returned by a lookup belongs to the
// calling thread. A lookup elsewhere must not change what `mine` points to.
TEST_F(Settings, PropertyValuesArePerThread) {
  ombrel_property_set("zuna.ko.debug", "main");
  const char *mine = os_get_option("KO_DEBUG");
  std::string other;
  std::thread t([&] {
    ombrel_property_set("zuna.ko.debug", "other");
    // Copied into a string inside the thread, since the returned pointer may not remain valid
    // after the thread ends.
    other = os_get_option("KO_DEBUG");
  });
  t.join();
  EXPECT_STREQ(mine, "main");
  EXPECT_EQ(other, "other");
}

TEST_F(Settings, CachedValueIsFixedByTheFirstLookup) {
  unsetenv("OMBREL_CACHED_TEST");
  // Finding nothing is remembered too, so setting the variable afterwards has no effect.
  EXPECT_EQ(os_get_option_cached("OMBREL_CACHED_TEST"), nullptr);
  setenv("OMBREL_CACHED_TEST", "later", 1);
  EXPECT_EQ(os_get_option_cached("OMBREL_CACHED_TEST"), nullptr);

  setenv("ZUNA_TEST_SETTING", "one", 1);
  const char *first = os_get_option_cached("ZUNA_TEST_SETTING");
  ASSERT_STREQ(first, "one");
  setenv("ZUNA_TEST_SETTING", "two", 1);
  // Compares pointers, not text: callers may keep the first result. Both names stay cached until
  // the process ends, so another test that needs a cached lookup should use a name of its own.
  EXPECT_EQ(os_get_option_cached("ZUNA_TEST_SETTING"), first);
  EXPECT_STREQ(first, "one");
}

TEST_F(Settings, SecureLookupRefusesMismatchedIds) {
  setenv("ZUNA_TEST_SETTING", "/path", 1);
  EXPECT_TRUE(os_process_ids_match());
  EXPECT_STREQ(os_get_option_secure("ZUNA_TEST_SETTING"), "/path");

  // The ids are compared as two pairs, the first two and the last two. Each row breaks one pair,
  // in one direction or the other, and any single mismatch must be enough to refuse.
  const os_process_ids cases[] = {{0, 1, 0, 0}, {1, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 1, 0}};
  for (const os_process_ids &ids : cases) {
    os_process_ids_override(&ids);
    EXPECT_FALSE(os_process_ids_match());
    EXPECT_EQ(os_get_option_secure("ZUNA_TEST_SETTING"), nullptr);
    // The plain lookup is unaffected.
    EXPECT_STREQ(os_get_option("ZUNA_TEST_SETTING"), "/path");
  }
  // Only equality within a pair matters: 7 and 9 may differ from each other.
  const os_process_ids same = {7, 7, 9, 9};
  os_process_ids_override(&same);
  EXPECT_STREQ(os_get_option_secure("ZUNA_TEST_SETTING"), "/path");
}

TEST_F(Settings, SecureLookupRefusesAfterDroppingEffectiveIds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change the effective ids";
  setenv("ZUNA_TEST_SETTING", "/path", 1);
  // The id change is made in a child so that the test process keeps its own ids. The exit status
  // tells the failures apart: 2 for the change itself, 1 for a secure lookup that answered, 3 for
  // a plain lookup that did not.
  child_result r = run_in_child([] {
    // The group must change first, because once the effective user is no longer root the process
    // may not set its group ids freely. The real ids stay 0 while the effective ones become 65534,
    // which makes the mismatch.
    if (setresgid(0, 65534, 0) != 0 || setresuid(0, 65534, 0) != 0) return 2;
    if (os_get_option_secure("ZUNA_TEST_SETTING")) return 1;
    return os_get_option("ZUNA_TEST_SETTING") ? 0 : 3;
  });
  EXPECT_EQ(r.status, 0);
}

TEST(OsTime, AbsoluteTimeout) {
  // A negative timeout means no limit. So does one so large that adding the current time would
  // overflow, as with INT64_MAX - 1.
  EXPECT_EQ(os_time_get_absolute_timeout(-5), OS_TIMEOUT_INFINITE);
  EXPECT_EQ(os_time_get_absolute_timeout(INT64_MAX - 1), OS_TIMEOUT_INFINITE);
  // The clock moves between calls, so the result is bracketed: no earlier than the reading before
  // plus 1000000 ns, no later than the reading after plus the same.
  int64_t before = os_time_get_nano();
  int64_t t = os_time_get_absolute_timeout(1000000);
  EXPECT_GE(t, before + 1000000);
  EXPECT_LE(t, os_time_get_nano() + 1000000);
}

class TempDir : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ombrel_util_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // Removes the directory with whatever the test put in it. The single quotes suffice because
    // `dir` comes from the fixed template and holds no quote itself.
    std::string cmd = "rm -rf '" + dir + "'";
    (void)system(cmd.c_str());
  }
  // Binary mode and an explicit length keep NUL bytes in the data. The path is returned so that
  // the call can be nested inside the read under test.
  std::string write(const char *name, const std::string &data) {
    std::string path = dir + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    return path;
  }
  std::string dir;
};

using OsFile = TempDir;

TEST_F(OsFile, ReadFile) {
  // Starts at a value that is not the answer, so the 0 expected below proves that the size was
  // written even for an empty file.
  size_t size = 99;
  char *empty = os_read_file(write("empty", "").c_str(), &size);
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  EXPECT_EQ(size, 0u);
  // The buffer belongs to the caller and is released with free.
  free(empty);

  // Larger than the first buffer guess would be without fstat, with a NUL
  // inside: the size is the byte count, not the string length.
  std::string big(100000, 'x');
  big[10] = '\0';
  char *data = os_read_file(write("big", big).c_str(), &size);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(size, big.size());
  // Building the string from pointer and size compares the bytes beyond the NUL at index 10, where
  // a plain string comparison would stop.
  EXPECT_EQ(std::string(data, size), big);
  // The terminator lies just past the counted bytes, so text files can be used as C strings.
  EXPECT_EQ(data[size], '\0');
  free(data);

  // A file whose size fstat cannot tell: read until the end.
  char *proc = os_read_file("/proc/self/status", &size);
  ASSERT_NE(proc, nullptr);
  EXPECT_GT(size, 64u);
  EXPECT_EQ(strlen(proc), size);
  free(proc);

  // Cleared first, so that ENOENT must come from this call. The size pointer may be null.
  errno = 0;
  EXPECT_EQ(os_read_file((dir + "/missing").c_str(), nullptr), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST(OsMisc, DupfdCloexecAndQueries) {
  int fd = os_dupfd_cloexec(0);
  // The copy must stay clear of descriptors 0 to 2, even if one of them is free, so that it cannot
  // be taken for a standard stream.
  ASSERT_GE(fd, 3);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  close(fd);
  EXPECT_EQ(os_dupfd_cloexec(-1), -1);

  uint64_t total = 0, avail = 0, page = 0;
  ASSERT_TRUE(os_get_total_physical_memory(&total));
  ASSERT_TRUE(os_get_available_system_memory(&avail));
  ASSERT_TRUE(os_get_page_size(&page));
  EXPECT_GT(avail, 0u);
  EXPECT_LE(avail, total);
  // Only a power of two has no bit in common with the number below it: 4096 & 4095 is 0.
  EXPECT_EQ(page & (page - 1), 0u);
}

TEST(Process, NameFromSettingAndExecPath) {
  // The test binary runs as com.example.game.
  child_result r = run_in_child([] {
    // The first call fixes the name, so the variable set next must not change the text or the
    // returned pointer.
    const char *name = util_get_process_name();
    setenv("ZUNA_PROCESS_NAME", "other", 1);
    // Made once per process.
    return name && strcmp(name, "com.example.game") == 0 && util_get_process_name() == name ? 0 : 1;
  });
  EXPECT_EQ(r.status, 0);

  char path[4096];
  size_t len = util_get_process_exec_path(path, sizeof(path));
  ASSERT_GT(len, 0u);
  EXPECT_EQ(strlen(path), len);
  EXPECT_NE(strstr(path, "ombrel_util_tests"), nullptr);
  // A path that would fill the buffer is refused rather than cut.
  EXPECT_EQ(util_get_process_exec_path(path, len), 0u);
  // The terminator needs a byte too: a path of `len` characters fits in `len + 1` bytes, while a
  // buffer of `len` is one short and gives 0.
  EXPECT_EQ(util_get_process_exec_path(path, len + 1), len);
}

} // namespace

} // namespace os_misc_test
