// Parsing and printing of boolean, number, flag-list and enable-list settings.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <thread>

#include "util/u_debug.h"

namespace u_debug_test {

namespace {

// Feeds text settings through the parsers and bit masks through the printers, comparing each
// result with a table. The parsers take a null string as an unset setting, and those with a
// default then return it. The control table serves the debug-string, enable-string and
// control-string tests, while the flags table serves the option, help and dump tests. The two
// table kinds have separate matching and formatting rules, so a result for one does not carry over
// to the other.
TEST(DebugParse, Bool) {
  struct {
    const char *text;
    bool dfault, expected;
  } cases[] = {
      {"YES", false, true}, {"y", false, true},   {"1", false, true},    {"True", false, true},
      {"t", false, true},   {"0", true, false},   {"No", true, false},   {"FALSE", true, false},
      {"f", true, false},   {"n", true, false},   {"On", false, false},  {"On", true, true},
      {"", true, true},     {nullptr, true, true}, {"yes ", false, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(debug_parse_bool_option(c.text, c.dfault), c.expected) << (c.text ? c.text : "(null)");
}

// The prefix selects the base, so 010 is octal 8. Trailing text is ignored once digits were read,
// but text without leading digits gives the default of -7.
TEST(DebugParse, Num) {
  struct {
    const char *text;
    int64_t expected;
  } cases[] = {
      {"0x10", 16}, {"010", 8}, {"12abc", 12}, {"abc", -7}, {"", -7}, {nullptr, -7}, {"-3", -3}, {"0", 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(debug_parse_num_option(c.text, -7), c.expected) << (c.text ? c.text : "(null)");

  setenv("OMBREL_NUM_TEST", "0x20", 1);
  EXPECT_EQ(debug_get_num_option("OMBREL_NUM_TEST", 1), 32);
  // The lookup after removal must see the change, so the value read before may not be remembered.
  unsetenv("OMBREL_NUM_TEST");
  EXPECT_EQ(debug_get_num_option("OMBREL_NUM_TEST", 1), 1);
  EXPECT_STREQ(debug_get_option("OMBREL_NUM_TEST", "d"), "d");
}

// bar covers two bits, which lets the tests tell a partial match from a full one. The null name
// ends the table.
const debug_control control[] = {
    {"sysmem", 0x1}, {"gmem", 0x2}, {"foo", 0x4}, {"bar", 0x18}, {nullptr, 0},
};

// Commas, spaces and newlines separate names, and empty pieces are skipped. A shortened "all" such
// as "a" still selects every table bit (0x1 | 0x2 | 0x4 | 0x18 = 0x1f), whereas "gme" does not
// match gmem.
TEST(DebugParse, DebugString) {
  struct {
    const char *text;
    uint64_t expected;
  } cases[] = {
      {"sysmem,gmem", 0x3}, {"gmem sysmem\nfoo", 0x7}, {",,gmem,,", 0x2}, {"a", 0x1f}, {"al", 0x1f},
      {"all", 0x1f},        {"alls", 0},               {"gme", 0},         {"", 0},     {nullptr, 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(parse_debug_string(c.text, control), c.expected) << (c.text ? c.text : "(null)");
}

// Items apply from left to right on top of the default: "-bar,gmem" takes 0x1f to 0x07, and gmem
// is already set there. A name without a sign enables. In "- sysmem" the space splits off the lone
// minus, so sysmem is enabled. Here "all" means all 64 bits, not just those in the table.
TEST(DebugParse, EnableString) {
  struct {
    const char *text;
    uint64_t dfault, expected;
  } cases[] = {
      {"-all,+foo", 0xff, 0x4}, {"-all,+foo", 0, 0x4}, {"+bar", 0x1, 0x19}, {"+baz", 0x5, 0x5},
      {"foo,+", 0, 0x4},        {"-gmem", 0x3, 0x1},   {"all", 0, ~0ull},   {nullptr, 0x9, 0x9},
      {"- sysmem", 0, 0x1},   {"-bar,gmem", 0x1f, 0x7},
  };
  for (const auto &c : cases)
    EXPECT_EQ(parse_enable_string(c.text, c.dfault, control), c.expected) << (c.text ? c.text : "(null)");
}

const debug_flag_desc flags[] = {
    {"foo", 0x1, "the foo"},
    {"bar", 0x2, nullptr},
    {"long_name", 0x4, "wide"},
    DEBUG_NAMED_VALUE_END,
};

// An empty string means no flags, while null means the default 0x40. Names must match whole and in
// case.
TEST(DebugParse, FlagsOption) {
  struct {
    const char *text;
    uint64_t expected;
  } cases[] = {
      {"foo bar", 0x3}, {"foo|long_name", 0x5}, {"foobar", 0}, {"all", 0x7}, {"", 0}, {nullptr, 0x40},
      {"FOO", 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(debug_parse_flags_option("T", c.text, flags, 0x40), c.expected) << (c.text ? c.text : "(null)");

  const debug_flag_desc empty[] = {DEBUG_NAMED_VALUE_END};
  // With an empty table the result is 0, not the default.
  EXPECT_EQ(debug_parse_flags_option("T", "foo", empty, 0x40), 0u);
}

TEST(DebugParse, FlagsHelpListsTheTableAndKeepsTheDefault) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(debug_parse_flags_option("MY_SETTING", "help", flags, 0x40), 0x40u);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("debug_parse_flags_option: help for MY_SETTING:\n"), std::string::npos) << out;
  // Names are right-aligned to the longest, long_name with 9 characters, so foo gets 6 spaces of
  // padding after the separator.
  EXPECT_NE(out.find("|       foo [0x0000000000000001] the foo\n"), std::string::npos) << out;
  EXPECT_NE(out.find("|       bar [0x0000000000000002]\n"), std::string::npos) << out;
  EXPECT_NE(out.find("| long_name [0x0000000000000004] wide\n"), std::string::npos) << out;
}

TEST(DebugDump, Flags) {
  EXPECT_STREQ(debug_dump_flags(flags, 0), "0");
  EXPECT_STREQ(debug_dump_flags(flags, 0x5), "foo|long_name");
  // Bits without a name are gathered into one trailing hex number, padded to at least 8 digits as
  // the next check shows.
  EXPECT_STREQ(debug_dump_flags(flags, 0x1 | (1ull << 40)), "foo|0x10000000000");
  EXPECT_STREQ(debug_dump_flags(flags, 0x100), "0x00000100");

  const debug_flag_desc with_zero[] = {{"none", 0, nullptr}, {"foo", 1, nullptr}, DEBUG_NAMED_VALUE_END};
  // An entry of value 0 is listed for a nonzero value too, since masking with 0 always compares
  // equal to it.
  EXPECT_STREQ(debug_dump_flags(with_zero, 1), "none|foo");

  // Each thread has its own result buffer.
  const char *mine = debug_dump_flags(flags, 0x2);
  std::string theirs;
  // The text is copied into a string inside the thread, because that thread's buffer does not
  // outlive it.
  std::thread([&] { theirs = debug_dump_flags(flags, 0x1); }).join();
  EXPECT_STREQ(mine, "bar");
  EXPECT_EQ(theirs, "foo");
}

TEST(DebugDump, ControlString) {
  char buf[64];
  dump_debug_control_string(buf, sizeof(buf), control, 0x3);
  EXPECT_STREQ(buf, "sysmem|gmem");
  // 0x8 is only half of bar's 0x18, yet the name is printed: one shared bit is enough. The rest,
  // 0x100, follows unpadded.
  dump_debug_control_string(buf, sizeof(buf), control, 0x8 | 0x100);
  EXPECT_STREQ(buf, "bar|0x100");
  dump_debug_control_string(buf, sizeof(buf), control, 0x200);
  EXPECT_STREQ(buf, "0x200");
  dump_debug_control_string(buf, sizeof(buf), control, 0);
  EXPECT_STREQ(buf, "");

  char small[8];
  dump_debug_control_string(small, sizeof(small), control, 0x3);
  // The full text needs 11 characters. With 8 bytes, 5 are kept, then two dots mark the cut and
  // the terminator takes the last byte.
  EXPECT_STREQ(small, "sysme..");
  EXPECT_EQ(std::string(small).size(), 7u);
}

} // namespace

} // namespace u_debug_test
