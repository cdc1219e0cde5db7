/*
 * Checks the writer that dumps submissions to compressed files: which ones are chosen, how the
 * files are named and laid out, and what happens when a file cannot be opened. The settings are
 * process-wide, a global struct plus environment variables, so each test sets them before
 * zp_rd_output_init, and the fixture restores or clears them afterwards. The order of calls is
 * init, then begin, sections and end for each submission, then fini. End is called only where
 * begin returned true.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "zelphi/common/zp_rd_output.h"

// Beside its type, where argument-dependent lookup finds it.
static bool operator==(const zp_rd_dump_range &a, const zp_rd_dump_range &b) {
  return a.first == b.first && a.last == b.last;
}

namespace zp_rd_output_test {

namespace {

// Copies the entries into a vector so that a whole list can be compared in one expectation.
std::vector<zp_rd_dump_range> ranges_of(const util_dynarray *list) {
  std::vector<zp_rd_dump_range> out;
  util_dynarray_foreach (list, zp_rd_dump_range, r) out.push_back(*r);
  return out;
}

// A dump directory of its own, with the process-wide settings pointed at it.
class ZpRdOutput : public ::testing::Test {
protected:
  void SetUp() override {
    // A writable array, not a string literal, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/zp_rd_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    saved = zp_rd_dump_env;
    snprintf(zp_rd_dump_env.path, sizeof(zp_rd_dump_env.path), "%s", dir.c_str());
    // Clears values inherited from the shell, which would otherwise change which submissions are
    // dumped.
    for (const char *v : {"ZP_RD_DUMP_FRAMES", "ZP_RD_DUMP_SUBMITS", "ZP_RD_DUMP_TESTNAME"}) unsetenv(v);
  }
  void TearDown() override {
    zp_rd_dump_env = saved;
    for (const char *v : {"ZP_RD_DUMP_FRAMES", "ZP_RD_DUMP_SUBMITS", "ZP_RD_DUMP_TESTNAME"}) unsetenv(v);
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  std::string path(const std::string &name) const { return dir + "/" + name; }
  bool exists(const std::string &name) const { return access(path(name).c_str(), F_OK) == 0; }
  // Opening with "w" truncates an existing file but keeps the same inode, so a writer that already
  // has the trigger file open sees the new text.
  void write_file(const std::string &name, const char *text) const {
    FILE *f = fopen(path(name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text, f);
    fclose(f);
  }
  // Gives -1 for a missing file, so that it can be told apart from an empty one, which gives 0.
  off_t size_of(const std::string &name) const {
    struct stat st;
    return stat(path(name).c_str(), &st) == 0 ? st.st_size : -1;
  }

  std::string dir;
  zp_rd_dump_env_t saved;
};

} // namespace

TEST_F(ZpRdOutput, RangeSettings) {
  struct Case {
    const char *text;
    std::vector<zp_rd_dump_range> want;
  };
  // Numbers follow C prefixes, so 010 is 8. Malformed text leaves one range holding just
  // 0xffffffff, while a range with its end missing is dropped and the ranges before it are kept.
  const Case cases[] = {
      {"1-3,7", {{1, 3}, {7, 7}}},
      {"0x10", {{16, 16}}},
      {"010", {{8, 8}}},
      {"5,", {{5, 5}}},
      {"1;2", {{0xffffffffu, 0xffffffffu}}},
      {"4-", {}},
      {"1,4-", {{1, 1}}},
      {"", {}},
      {"-3", {{0xffffffffu, 0xffffffffu}}},
      {"2-x", {{0xffffffffu, 0xffffffffu}}},
  };
  util_dynarray list;
  util_dynarray_init(&list, nullptr);
  for (const Case &c : cases) {
    setenv("ZP_RD_DUMP_FRAMES", c.text, 1);
    // The same list serves all cases, so the parser must replace the old contents; appending would
    // fail from the second case on.
    zp_rd_parse_dump_range("ZP_RD_DUMP_FRAMES", &list);
    EXPECT_EQ(ranges_of(&list), c.want) << c.text;
  }
  unsetenv("ZP_RD_DUMP_FRAMES");
  zp_rd_parse_dump_range("ZP_RD_DUMP_FRAMES", &list);
  EXPECT_TRUE(ranges_of(&list).empty());
  util_dynarray_fini(&list);
}

TEST_F(ZpRdOutput, FrameAndSubmissionRanges) {
  zp_rd_dump_env.flags = ZP_RD_DUMP_ENABLE;
  setenv("ZP_RD_DUMP_FRAMES", "1-3", 1);
  setenv("ZP_RD_DUMP_SUBMITS", "100", 1);
  zp_rd_output out;
  zp_rd_output_init(&out, "dev");
  struct Case {
    uint32_t frame, submit;
    bool dumped;
  };
  // A match in either range is enough: 5/100 passes by submission, 2/7 by frame, and 5/99 by
  // neither. Frame 0xffffffff means no frame, and such a file name has no frame part.
  for (const Case &c : {Case{5, 100, true}, Case{5, 99, false}, Case{2, 7, true}, Case{0xffffffffu, 100, true}}) {
    const bool took = zp_rd_output_begin(&out, c.frame, c.submit);
    EXPECT_EQ(took, c.dumped) << c.frame << " " << c.submit;
    if (took) zp_rd_output_end(&out);
  }
  zp_rd_output_fini(&out);
  EXPECT_TRUE(exists("dev_frame00002_submit00007.rd"));
  EXPECT_TRUE(exists("dev_submit00100.rd"));
  EXPECT_FALSE(exists("dev_frame00005_submit00099.rd"));
}

TEST_F(ZpRdOutput, SectionsAndTestName) {
  zp_rd_dump_env.flags = ZP_RD_DUMP_ENABLE;
  setenv("ZP_RD_DUMP_TESTNAME", "my test/x", 1);
  zp_rd_output out;
  zp_rd_output_init(&out, "ko_app.eng_instance0_device0");
  // The test name goes in front, with its space and slash turned into underscores so that it
  // cannot name a subdirectory; the dot in the device name stays.
  EXPECT_STREQ(out.name, "my_test_x_ko_app.eng_instance0_device0");
  ASSERT_TRUE(zp_rd_output_begin(&out, 2, 7));
  const uint64_t chip = 0x43050a01;
  zp_rd_output_write_section(&out, 14, &chip, 8);
  // A section without data may pass null; it still gets its header.
  zp_rd_output_write_section(&out, 12, nullptr, 0);
  zp_rd_output_end(&out);
  zp_rd_output_fini(&out);

  const std::string file = path("my_test_x_ko_app.eng_instance0_device0_frame00002_submit00007.rd");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // gzip-compressed although the name ends in .rd.
  FILE *raw = fopen(file.c_str(), "rb");
  uint8_t magic[2] = {};
  ASSERT_EQ(fread(magic, 1, 2, raw), 2u);
  fclose(raw);
  EXPECT_EQ(magic[0], 0x1f);
  EXPECT_EQ(magic[1], 0x8b);
  gzFile gz = gzopen(file.c_str(), "rb");
  uint32_t words[8] = {};
  // A section is a type word, a size word and the data: 4 + 4 + 8 for the first and 4 + 4 + 0 for
  // the second make 24. The buffer is larger, so extra bytes would show.
  EXPECT_EQ(gzread(gz, words, sizeof(words)), 24);
  gzclose(gz);
  EXPECT_EQ(words[0], 14u);
  EXPECT_EQ(words[1], 8u);
  EXPECT_EQ(words[2] | uint64_t(words[3]) << 32, chip);
  EXPECT_EQ(words[4], 12u);
  EXPECT_EQ(words[5], 0u);
}

TEST_F(ZpRdOutput, TriggerFile) {
  zp_rd_dump_env.flags = ZP_RD_DUMP_ENABLE | ZP_RD_DUMP_TRIGGER;
  setenv("ZP_RD_DUMP_SUBMITS", "0-1,3-100", 1); // submission 2 is refused
  zp_rd_output out;
  zp_rd_output_init(&out, "t");
  ASSERT_GE(out.trigger_fd, 0);
  EXPECT_EQ(size_of("t_trigger"), 0);
  uint32_t submit = 0;
  // The submission number advances on each call, dumped or not, so the calls below run through 0,
  // 1, 2 and so on.
  const auto next = [&] {
    const bool took = zp_rd_output_begin(&out, 0xffffffffu, submit++);
    if (took) zp_rd_output_end(&out);
    return took;
  };
  EXPECT_FALSE(next()); // nothing until the file is written
  write_file("t_trigger", "3\n");
  // 1 and 3 are dumped; the refused 2 still uses up its share.
  EXPECT_TRUE(next());
  // The count has been taken over and the file emptied, so the same request is not read a second
  // time.
  EXPECT_EQ(size_of("t_trigger"), 0);
  EXPECT_FALSE(next());
  EXPECT_TRUE(next());
  EXPECT_FALSE(next());
  write_file("t_trigger", "-1");
  // A value of -1 stays in force without running out. These submissions, like those after them,
  // lie inside 3-100, so the trigger alone decides.
  for (int i = 0; i < 5; i++) EXPECT_TRUE(next());
  for (const char *off : {"0", "word", "-7"}) {
    write_file("t_trigger", off);
    EXPECT_FALSE(next()) << off;
    EXPECT_FALSE(next()) << off;
  }
  zp_rd_output_fini(&out);
  EXPECT_FALSE(exists("t_trigger"));
}

// Files in the dump directory are never reached through a link.
TEST_F(ZpRdOutput, LinksAreNotFollowed) {
  const std::string target = path("victim");
  write_file("victim", "keep");
  ASSERT_EQ(symlink(target.c_str(), path("l_trigger").c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), path("l_combined.rd.gz").c_str()), 0);
  zp_rd_dump_env.flags = ZP_RD_DUMP_ENABLE | ZP_RD_DUMP_TRIGGER | ZP_RD_DUMP_COMBINE;
  zp_rd_output out;
  // Init must refuse both links: following one would truncate or overwrite the file it points to.
  zp_rd_output_init(&out, "l");
  EXPECT_EQ(out.trigger_fd, -1);
  EXPECT_EQ(out.file, nullptr);
  EXPECT_FALSE(zp_rd_output_begin(&out, 0, 0)); // no trigger file: nothing is dumped
  zp_rd_output_fini(&out);
  // Still the four bytes of "keep", so the target was neither emptied nor written.
  EXPECT_EQ(size_of("victim"), 4);
}

TEST_F(ZpRdOutput, FailedWriteEndsTheDump) {
  zp_rd_dump_env.flags = ZP_RD_DUMP_ENABLE;
  // A directory of the same name blocks creation even for root, which a permission bit would not.
  ASSERT_EQ(mkdir(path("taken_submit00000.rd").c_str(), 0700), 0); // the file cannot be created
  zp_rd_output out;
  zp_rd_output_init(&out, "taken");
  // Begin still returns true when the file cannot be opened. The failure is recorded once a
  // section is written, and end must be called as usual.
  ASSERT_TRUE(zp_rd_output_begin(&out, 0xffffffffu, 0));
  EXPECT_EQ(out.file, nullptr);
  const uint32_t v = 1;
  zp_rd_output_write_section(&out, 2, &v, 4);
  EXPECT_TRUE(out.failed);
  zp_rd_output_end(&out);
  // The next submission starts clean.
  ASSERT_TRUE(zp_rd_output_begin(&out, 0xffffffffu, 1));
  EXPECT_FALSE(out.failed);
  zp_rd_output_write_section(&out, 2, &v, 4);
  EXPECT_FALSE(out.failed);
  zp_rd_output_end(&out);
  zp_rd_output_fini(&out);
  EXPECT_GT(size_of("taken_submit00001.rd"), 0);
}

} // namespace zp_rd_output_test
