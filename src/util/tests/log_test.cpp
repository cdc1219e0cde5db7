// Logging sinks, levels and prefixes. The settings are read once per process,
// so each case runs in a child with its own environment.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <android/log.h>

#include "child.h"
#include "util/log.h"
#include "util/os_misc.h"
#include "util/ralloc.h"
#include "util/u_process.h"

namespace log_test {

namespace {

// Android log records go to standard output as "A|priority|tag|text\n".
void capture_android(const __android_logger_data *data, const char *msg) {
  // The logger replaces Android's own writer in the child. Its output lands in
  // `child_result::out`, so the tests can check the numeric priority (3 debug, 4 info, 5 warning,
  // 6 error), the tag and the text. The newline ending each record is added here, not by the
  // logger under test.
  printf("A|%d|%s|%s\n", data->priority, data->tag, msg);
}

// The pairs hold bare pointers, so a string passed in, such as `path.c_str()`, must outlive the
// call. It does, because the child has finished when this returns its status and both captured
// streams.
template <class F> child_result log_in_child(std::vector<std::pair<const char *, const char *>> env, F fn) {
  return run_in_child([&] {
    // Drops logging settings inherited from the developer's shell, so that a case's list is the
    // whole configuration.
    for (const char *n : {"ZUNA_LOG", "ZUNA_LOG_LEVEL", "ZUNA_LOG_FILE", "ZUNA_LOG_FILE_AUTO", "ZUNA_LOG_PREFIX"})
      unsetenv(n);
    // This must come after the clearing above and before `fn`, since the first log call fixes the
    // settings for the rest of the child's life.
    for (auto &[name, value] : env) setenv(name, value, 1);
    __android_log_set_logger(capture_android);
    // Opens the platform's own threshold fully, so that a missing record can be put down to
    // ZUNA_LOG_LEVEL.
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    fn();
    return 0;
  });
}

// Each row is one environment and the exact text expected on both streams. The rows pin the
// fallbacks too: an unknown sink name acts like the default Android sink, and an empty prefix
// setting means no prefixes, which differs from leaving it unset.
TEST(Log, SinksAndPrefixes) {
  struct {
    std::vector<std::pair<const char *, const char *>> env;
    // `out` receives the records printed by capture_android. `err` receives the file sink, which
    // writes to standard error when no file is named.
    const char *out, *err;
  } cases[] = {
      {{}, "A|5|ZUNA|x\n", ""},
      {{{"ZUNA_LOG", "file"}}, "", "ZUNA: warning: x\n"},
      {{{"ZUNA_LOG", "file"}, {"ZUNA_LOG_PREFIX", "level"}}, "", "warning: x\n"},
      {{{"ZUNA_LOG", "file"}, {"ZUNA_LOG_PREFIX", "tag"}}, "", "ZUNA: x\n"},
      {{{"ZUNA_LOG", "file"}, {"ZUNA_LOG_PREFIX", ""}}, "", "x\n"},
      {{{"ZUNA_LOG", "file,android"}}, "A|5|ZUNA|x\n", "ZUNA: warning: x\n"},
      {{{"ZUNA_LOG", "null"}}, "", ""},
      {{{"ZUNA_LOG", "windbg"}}, "", ""},
      {{{"ZUNA_LOG", "wait"}}, "A|5|ZUNA|x\n", ""},
      {{{"ZUNA_LOG", "bogus"}}, "A|5|ZUNA|x\n", ""},
  };
  for (const auto &c : cases) {
    child_result r = log_in_child(c.env, [] { zuna_log(ZUNA_LOG_WARNING, "ZUNA", "%s", "x"); });
    std::string what = c.env.empty() ? "defaults" : std::string(c.env[0].second);
    EXPECT_EQ(r.status, 0) << what;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
  }
}

TEST(Log, LevelsAndAndroidPriorities) {
  // At level debug all four messages pass, which shows the mapping from each level to its Android
  // priority. The last one also checks formatting: "d%d" with 1 gives "d1".
  child_result r = log_in_child({{"ZUNA_LOG_LEVEL", "debug"}}, [] {
    zuna_log(ZUNA_LOG_ERROR, "KO", "e");
    zuna_log(ZUNA_LOG_WARNING, "KO", "w");
    zuna_log(ZUNA_LOG_INFO, "KO", "i");
    zuna_log(ZUNA_LOG_DEBUG, "KO", "d%d", 1);
  });
  EXPECT_EQ(r.out, "A|6|KO|e\nA|5|KO|w\nA|4|KO|i\nA|3|KO|d1\n");

  // The default level is info.
  r = log_in_child({}, [] {
    // These short forms take no tag; their records carry the tag ZUNA.
    zuna_logd("dropped");
    zuna_logi("kept");
  });
  EXPECT_EQ(r.out, "A|4|ZUNA|kept\n");

  // Error is the strictest level used here: even a warning is dropped.
  r = log_in_child({{"ZUNA_LOG_LEVEL", "error"}}, [] {
    zuna_logw("dropped");
    zuna_loge("kept");
  });
  EXPECT_EQ(r.out, "A|6|ZUNA|kept\n");
}

TEST(Log, InvalidLevelWarnsOnceAndFallsBackToInfo) {
  // The bad value is reported through the log itself, as a warning tagged ZUNA, ahead of the
  // message that caused the settings to be read. The second info message brings no new warning,
  // and the dropped debug message shows that info is the level in force.
  child_result r = log_in_child({{"ZUNA_LOG_LEVEL", "verbose"}}, [] {
    zuna_log(ZUNA_LOG_INFO, "KO", "first");
    zuna_log(ZUNA_LOG_DEBUG, "KO", "dropped");
    zuna_log(ZUNA_LOG_INFO, "KO", "second");
  });
  EXPECT_EQ(r.out, "A|5|ZUNA|Invalid log level: \"verbose\"\nA|4|KO|first\nA|4|KO|second\n");
}

TEST(Log, FileLinesAndLongMessages) {
  // The text has 5003 characters. The marker at its tail shows up any cut in the middle of a long
  // message.
  std::string long_text(5000, 'y');
  long_text += "end";
  child_result r = log_in_child({{"ZUNA_LOG", "file"}}, [&] {
    // A message that already ends in a newline gets no second one, while an empty message still
    // yields a line with its prefixes.
    zuna_log(ZUNA_LOG_ERROR, "KO", "has newline\n");
    zuna_log(ZUNA_LOG_ERROR, "KO", "%s", "");
    zuna_log(ZUNA_LOG_ERROR, "KO", "%s", long_text.c_str());
  });
  EXPECT_EQ(r.err, "KO: error: has newline\nKO: error: \nKO: error: " + long_text + "\n");

  // A message that exactly fills the stack buffer with its prefixes and the
  // added newline, and one character more.
  for (size_t len : {size_t(1023 - 16), size_t(1024 - 16), size_t(1025 - 16)}) {
    std::string text(len, 'z');
    r = log_in_child({{"ZUNA_LOG", "file"}}, [&] { zuna_log(ZUNA_LOG_ERROR, "KO", "%s", text.c_str()); });
    EXPECT_EQ(r.err, "KO: error: " + text + "\n") << len;
  }

  // The Android sink must pass a long message whole as well. It gets no level or tag prefix in the
  // text, because the record has fields for both.
  r = log_in_child({}, [&] { zuna_log(ZUNA_LOG_ERROR, "KO", "%s", long_text.c_str()); });
  EXPECT_EQ(r.out, "A|6|KO|" + long_text + "\n");
}

TEST(Log, Multiline) {
  // The text is split at newlines into one record each, and the empty line gives an empty record.
  // The "%d" comes out unchanged because the text is not a format string. Only lines ended by a
  // newline are logged, so "c" does not appear.
  child_result r = log_in_child({}, [] { _zuna_log_multiline(ZUNA_LOG_INFO, "KO", "a\n\nb %d\nc"); });
  EXPECT_EQ(r.out, "A|4|KO|a\nA|4|KO|\nA|4|KO|b %d\n");
}

class LogFile : public ::testing::Test {
protected:
  // Makes a fresh directory for each test but not the file, so its presence later shows that the
  // logger created it. mkdtemp writes the final name into `tmpl`, which therefore has to be a
  // writable array.
  void SetUp() override {
    char tmpl[] = "/tmp/ombrel_log_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/out.log";
  }
  void TearDown() override {
    // The file goes first because rmdir only removes an empty directory. If the file was never
    // made, unlink just fails and the result is ignored.
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
  // The "<missing>" marker tells a file that was never opened from one that was opened and left
  // empty.
  std::string contents() {
    FILE *f = fopen(path.c_str(), "r");
    return f ? read_all(f) : "<missing>";
  }
  std::string dir, path;
};

TEST_F(LogFile, NamedFileIsTruncatedAndAddsTheFileSink) {
  // The old text would still stand before the new line if the logger appended instead of
  // truncating.
  FILE *f = fopen(path.c_str(), "w");
  fputs("old contents\n", f);
  fclose(f);
  child_result r = log_in_child({{"ZUNA_LOG_FILE", path.c_str()}}, [] { zuna_logw("x"); });
  EXPECT_EQ(contents(), "ZUNA: warning: x\n");
  // The default Android sink stays: the file only adds a sink.
  EXPECT_EQ(r.out, "A|5|ZUNA|x\n");
  // With a named file the file sink writes there instead of to standard error.
  EXPECT_EQ(r.err, "");
}

TEST_F(LogFile, NotOpenedWhenIdsDiffer) {
  child_result r = log_in_child({{"ZUNA_LOG_FILE", path.c_str()}, {"ZUNA_LOG", "file"}}, [] {
    // The first two ids differ, which counts as a mismatch. The override has to be set before the
    // first log call, because that call decides whether to open the file.
    const os_process_ids ids = {0, 1, 0, 0};
    os_process_ids_override(&ids);
    zuna_logw("x");
  });
  EXPECT_EQ(contents(), "<missing>");
  // The message is not lost: the file sink falls back to standard error.
  EXPECT_EQ(r.err, "ZUNA: warning: x\n");
}

TEST(LogFileAuto, NameIsOneComponentInTmp) {
  child_result r = run_in_child([] {
    unsetenv("ZUNA_LOG");
    setenv("ZUNA_LOG_FILE_AUTO", "1", 1);
    // Characters that could leave /tmp become underscores: the six in "../../" and the slash
    // before "evil" give "______etc_evil".
    setenv("ZUNA_PROCESS_NAME", "../../etc/evil", 1);
    __android_log_set_logger(capture_android);
    // The name is fixed once per process; this one may have fixed it already.
    if (strcmp(util_get_process_name(), "../../etc/evil") != 0) return 77;
    zuna_logw("x");
    // The file name holds the child's process id, which the parent can only learn from this
    // output.
    printf("pid=%d\n", (int)getpid());
    return 0;
  });
  // The child can only pass back a status, so the skip has to be raised here in the parent.
  if (r.status == 77) GTEST_SKIP() << "process name already fixed";
  int pid = 0;
  // The search steps over the Android record that the child printed before its id.
  ASSERT_EQ(sscanf(r.out.c_str() + r.out.find("pid="), "pid=%d", &pid), 1) << r.out;
  std::string prefix = "zuna_______etc_evil_" + std::to_string(pid) + "_";
  DIR *d = opendir("/tmp");
  ASSERT_NE(d, nullptr);
  std::string found;
  while (dirent *e = readdir(d)) {
    std::string name = e->d_name;
    // After the prefix come ten characters, the last four being ".log", so six are left to vary
    // between files. Matching at position 0 and checking the length keeps out longer names that
    // merely share the start.
    if (name.rfind(prefix, 0) == 0 && name.size() == prefix.size() + 10 && name.substr(name.size() - 4) == ".log")
      found = "/tmp/" + name;
  }
  closedir(d);
  ASSERT_FALSE(found.empty()) << prefix;
  FILE *f = fopen(found.c_str(), "r");
  EXPECT_EQ(read_all(f), "ZUNA: warning: x\n");
  unlink(found.c_str());
}

} // namespace

namespace {

TEST(LogStream, LogsCompletedLinesAndKeepsTheRest) {
  child_result r = log_in_child({}, [] {
    // "a" has no newline and is held; "b\nc" completes "ab" and leaves "c"; "5\n\nd\ne" then
    // completes "c5", an empty line and "d", and leaves "e".
    zuna_log_stream *s = _zuna_log_stream_create(ZUNA_LOG_WARNING, "KO");
    zuna_log_stream_printf(s, "a");
    zuna_log_stream_printf(s, "b\nc");
    // The pending text goes to the same stream as the captured records, so the expected string
    // also proves the order: finished lines are logged during the printf call, not later.
    printf("pending=%s\n", s->msg);
    zuna_log_stream_printf(s, "%d\n\nd\ne", 5);
    printf("pending=%s\n", s->msg);
    ralloc_free(s); // "e" is dropped
    zuna_log_stream *i = zuna_log_streami();
    zuna_log_stream_printf(i, "%s\n", "info");
    ralloc_free(i);
  });
  EXPECT_EQ(r.out, "A|5|KO|ab\npending=c\nA|5|KO|c5\nA|5|KO|\nA|5|KO|d\npending=e\nA|4|ZUNA|info\n");
}

} // namespace

} // namespace log_test
