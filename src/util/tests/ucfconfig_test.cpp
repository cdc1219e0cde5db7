// Configuration options: value parsing, settings of an option's own name and
// the built-in per-application tables.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "fresh_process.h"
#include "util/ucfconf.h"
#include "util/ucfconfig.h"

namespace ucfconfig_test {

namespace {

// Builds a description whose text is just its name. Bounds left at zero mean no range at all:
// t_int below accepts -2000000000.
ucfOptionDesc opt(const char *name, ucfOptionType type, ucfOptionValue def,
                  ucfOptionValue lo = {.u64 = 0}, ucfOptionValue hi = {.u64 = 0}) {
  ucfOptionDesc d{};
  d.desc = name;
  d.name = name;
  d.type = type;
  d.range_min = lo;
  d.range_max = hi;
  d.def = def;
  return d;
}

// Options of the driver that the tables set, a few more to parse values
// with, and a section header that must be skipped.
std::vector<ucfOptionDesc> descriptions() {
  // A section has no name and holds no value; it comes first in the list so that a parser which
  // failed to skip it would disturb the options after it.
  ucfOptionDesc section{};
  section.desc = "Debugging";
  section.type = UCF_SECTION;
  return {
      section,
      opt("t_bool", UCF_BOOL, {.b = false}),
      opt("t_int", UCF_INT, {.i = 5}),
      opt("force_vk_vendor", UCF_INT, {.i = 0}, {.i = -1}, {.i = INT_MAX}),
      opt("heap_memory_percent", UCF_FLOAT, {.f = 1.0f}, {.f = 0.0f}, {.f = 1.0f}),
      opt("t_u64", UCF_UINT64, {.u64 = 7}, {.u64 = 2}, {.u64 = UINT64_MAX}),
      opt("t_str", UCF_STRING, {.str = "def"}),
      opt("ko_allow_oob_indirect_ubo_loads", UCF_BOOL, {.b = false}),
      opt("ko_enable_fast_border_color_for_undefined_formats", UCF_BOOL, {.b = false}),
      opt("ko_use_tex_coord_round_nearest_even_mode", UCF_BOOL, {.b = false}),
      opt("ko_emulate_alpha_to_coverage", UCF_BOOL, {.b = false}),
      opt("ko_autotune_algorithm", UCF_STRING, {.str = ""}),
      opt("ko_enable_softfloat32", UCF_BOOL, {.b = false}),
      opt("ko_enable_ssbo_emulation", UCF_BOOL, {.b = false}),
      opt("ko_enable_texel_buffer_emulation", UCF_BOOL, {.b = false}),
      opt("ko_emulate_second_queue", UCF_BOOL, {.b = false}),
      opt("vk_x11_strict_image_count", UCF_BOOL, {.b = false}),
      opt("vk_x11_override_min_image_count", UCF_INT, {.i = 0}, {.i = 0}, {.i = 999}),
  };
}

// Settings that would leak into the tests from the caller's environment, or from one test into the
// next. A test that sets another variable should add it here, since SetUp and TearDown clear just
// these.
const char *const setting_names[] = {"t_bool", "t_int", "force_vk_vendor", "heap_memory_percent",
                                     "t_u64", "t_str", "ko_allow_oob_indirect_ubo_loads",
                                     "ZUNA_DEBUG", "LIBGL_DEBUG", "vk_x11_override_min_image_count"};

// Holds the two tables the tests work on: declare fills info from the descriptions and the
// environment, then apply derives cache from info and the built-in tables. The order is fixed, and
// a test that applies again destroys the old cache first.
class Options : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char *n : setting_names) unsetenv(n);
  }
  void TearDown() override {
    for (const char *n : setting_names) unsetenv(n);
    // Several tests destroy the cache or info themselves, so these checks depend on the destroy
    // calls leaving the pointers null.
    if (cache.values) ucfDestroyOptionCache(&cache);
    if (info.info) ucfDestroyOptionInfo(&info);
  }

  // Declares the options; returns what went to stderr.
  std::string declare() {
    // The descriptions are gone when this returns while info lives on. The names in them are
    // string literals and stay valid.
    auto d = descriptions();
    testing::internal::CaptureStderr();
    ucfParseOptionInfo(&info, d.data(), unsigned(d.size()));
    return testing::internal::GetCapturedStderr();
  }

  // Runs the table lookup for one combination of engine, application and driver and returns what
  // went to stderr. A driver other than "kovra" leaves out the kovra section, but the any-driver
  // section still applies.
  std::string apply(const char *engine, uint32_t engine_version, const char *app = nullptr,
                    const char *driver = "kovra") {
    ucfConfigQuery q{};
    q.driver_name = driver;
    q.application_name = app;
    q.engine_name = engine;
    q.engine_version = engine_version;
    testing::internal::CaptureStderr();
    ucfParseConfigFiles(&cache, &info, &q);
    return testing::internal::GetCapturedStderr();
  }

  // Finds an option's place by searching all 128 slots. Free slots have a null name, which must be
  // tested before strcmp. An undeclared name is recorded as a failure and gives 0, so the caller
  // still indexes inside the table.
  uint32_t slot(const char *name) const {
    for (uint32_t i = 0; i < 128; i++)
      if (info.info[i].name && !strcmp(info.info[i].name, name)) return i;
    ADD_FAILURE() << name << " not declared";
    return 0;
  }

  ucfOptionCache info{}, cache{};
};

// Pins the size and order of the tables: the any-driver section, marked by a null driver, comes
// first and the kovra one second. Adding or removing rows means updating these counts and the last
// name.
TEST(UcfTables, ShapeOfTheBuiltInTables) {
  ASSERT_EQ(ucfconf_device_count, 2u);
  const ucfconf_device &any = ucfconf_devices[0], &kovra = ucfconf_devices[1];
  EXPECT_EQ(any.driver, nullptr);
  EXPECT_EQ(any.device, nullptr);
  EXPECT_EQ(any.engine_count, 1u);
  EXPECT_EQ(any.application_count, 165u);
  EXPECT_STREQ(any.applications[0].name, "Akka Arrh");
  EXPECT_STREQ(any.applications[164].name, "\xe9\xb9\x85\xe7\x9b\xb4\xe6\x92\xad");
  EXPECT_STREQ(kovra.driver, "kovra");
  EXPECT_EQ(kovra.device, nullptr);
  EXPECT_EQ(kovra.engine_count, 7u);
  EXPECT_EQ(kovra.application_count, 9u);
  // Exactly three rows of the any-driver section match other than by executable.
  int others = 0;
  for (uint64_t i = 0; i < any.application_count; i++) {
    const ucfconf_application &a = any.applications[i];
    EXPECT_EQ(a.blake3, nullptr);
    EXPECT_EQ(a.application_versions, nullptr);
    // A row counts here if it has an executable pattern or matches by application name.
    if (a.executable_regexp || a.application_name_match) others++;
  }
  EXPECT_EQ(others, 3);
}

// One setting and its outcome: legal selects the message expected on stderr, and want holds the
// value afterwards, which is the option's default when the text is rejected.
struct SettingCase {
  const char *name, *text;
  bool legal;
  ucfOptionValue want; // compared by type
};

TEST_F(Options, SettingsOfTheOptionsName) {
  // Longer than a string option can hold; it must outlive the table below, which keeps a pointer
  // into it.
  std::string long_text(2000, 'x');
  // Leading blanks are skipped for all types. Trailing blanks are accepted after a number but not
  // after a boolean, and a string keeps them. Integers follow C prefixes: 0x1F is 31 and 017 is
  // 15, while 08 fails because 8 is no octal digit. Bounds are inclusive, so force_vk_vendor takes
  // -1 and refuses -2.
  const SettingCase cases[] = {
      {"t_bool", "true ", false, {.b = false}},
      {"t_bool", " true", true, {.b = true}},
      {"t_bool", "yes", false, {.b = false}},
      {"t_int", "0x1F", true, {.i = 31}},
      {"t_int", "0Xa", true, {.i = 10}},
      {"t_int", "017", true, {.i = 15}},
      {"t_int", "-8", true, {.i = -8}},
      {"t_int", "+7\t\n", true, {.i = 7}},
      {"t_int", "0", true, {.i = 0}},
      {"t_int", "08", false, {.i = 5}},
      {"t_int", "12abc", false, {.i = 5}},
      {"t_int", "", false, {.i = 5}},
      {"t_int", "-", false, {.i = 5}},
      {"t_int", "-2000000000", true, {.i = -2000000000}}, // unbounded
      {"force_vk_vendor", "-2", false, {.i = 0}},
      {"force_vk_vendor", "-1", true, {.i = -1}},
      {"force_vk_vendor", "2147483647", true, {.i = INT_MAX}},
      {"heap_memory_percent", "0.5", true, {.f = 0.5f}},
      {"heap_memory_percent", "5e-1", true, {.f = 0.5f}},
      {"heap_memory_percent", ".25", true, {.f = 0.25f}},
      {"heap_memory_percent", "1.5", false, {.f = 1.0f}},
      {"heap_memory_percent", "1e", false, {.f = 1.0f}},
      {"heap_memory_percent", "-0.1", false, {.f = 1.0f}},
      {"t_u64", "0xffffffffffffffff", true, {.u64 = UINT64_MAX}},
      {"t_u64", "1", false, {.u64 = 7}}, // below the range
      {"t_u64", "-3", false, {.u64 = 7}},
      {"t_str", "  spaced out ", true, {.str = "spaced out "}},
      {"t_str", long_text.c_str(), true, {.str = nullptr}},
  };
  for (const SettingCase &c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=\"" + c.text + "\"");
    setenv(c.name, c.text, 1);
    std::string err = declare();
    // The environment is read while the options are declared, so the variable can go before apply
    // and the value must still reach the cache.
    unsetenv(c.name);
    // The driver "none" with no engine and no application keeps the kovra, engine and application
    // name rows out of the result.
    apply(nullptr, 0, nullptr, "none");
    std::string attention = std::string("ATTENTION: default value of option ") + c.name +
                            " overridden by environment.\n";
    std::string illegal =
        std::string("illegal environment value for ") + c.name + ": \"" + c.text + "\".  Ignoring.\n";
    EXPECT_EQ(err, c.legal ? attention : illegal);
    switch (info.info[slot(c.name)].type) {
    case UCF_BOOL:
      EXPECT_EQ(ucfQueryOptionb(&cache, c.name), c.want.b);
      break;
    case UCF_INT:
      EXPECT_EQ(ucfQueryOptioni(&cache, c.name), c.want.i);
      break;
    case UCF_FLOAT:
      EXPECT_EQ(ucfQueryOptionf(&cache, c.name), c.want.f);
      break;
    case UCF_UINT64: // no typed query of its own
      EXPECT_EQ(cache.values[slot(c.name)].u64, c.want.u64);
      break;
    default:
      // The std::string makes this a comparison of text and not of pointers. A null want stands
      // for the first 1024 characters of long_text, where the value is cut.
      EXPECT_EQ(ucfQueryOptionstr(&cache, c.name),
                std::string(c.want.str ? c.want.str : long_text.substr(0, 1024).c_str()));
    }
    // The next case declares everything afresh, so both tables are released in each round.
    ucfDestroyOptionCache(&cache);
    ucfDestroyOptionInfo(&info);
  }
}

TEST_F(Options, DefaultsSilenceAndUndeclaredNames) {
  // The debug setting is a comma-separated list, and "silent" counts in second place too. It hides
  // the message but not the effect: t_int still becomes 9.
  setenv("ZUNA_DEBUG", "x,silent", 1);
  setenv("t_int", "9", 1);
  EXPECT_EQ(declare(), "");
  apply(nullptr, 0, nullptr, "none");
  EXPECT_EQ(ucfQueryOptioni(&cache, "t_int"), 9);
  EXPECT_STREQ(ucfQueryOptionstr(&cache, "t_str"), "def");
  // The cache owns its own copy of string values.
  EXPECT_NE(ucfQueryOptionstr(&cache, "t_str"), ucfQueryOptionstr(&info, "t_str"));
  // Asking for an undeclared name is no error: it gives false, 0, 0.0 or null, depending on the
  // type.
  EXPECT_FALSE(ucfQueryOptionb(&cache, "never_declared"));
  EXPECT_EQ(ucfQueryOptioni(&cache, "never_declared"), 0);
  EXPECT_EQ(ucfQueryOptionf(&cache, "never_declared"), 0.0f);
  EXPECT_EQ(ucfQueryOptionstr(&cache, "never_declared"), nullptr);
}

TEST_F(Options, FullTableKeepsEveryOption) {
  // All names are stored before a pointer to one is taken. Growing the vector later would move the
  // strings and could leave the descriptions with dangling pointers.
  std::vector<std::string> names;
  for (int i = 0; i < 129; i++) names.push_back("opt" + std::to_string(i * 7919));
  std::vector<ucfOptionDesc> d;
  // The default equals the position, so a lookup that ended in the wrong slot would show a wrong
  // number. With 129 options for 128 slots the last one is turned away.
  for (int i = 0; i < 129; i++) d.push_back(opt(names[i].c_str(), UCF_INT, {.i = i}));
  testing::internal::CaptureStderr();
  ucfParseOptionInfo(&info, d.data(), unsigned(d.size()));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "too many options: " + names[128] + " not declared.\n");
  for (int i = 0; i < 128; i++) EXPECT_EQ(ucfQueryOptioni(&info, names[i].c_str()), i);
  // A full table finds no slot for other names rather than a wrong one.
  EXPECT_EQ(ucfQueryOptioni(&info, names[128].c_str()), 0);
  EXPECT_EQ(ucfQueryOptioni(&info, "another"), 0);
}

TEST_F(Options, EngineRowsAndVersionBoundaries) {
  declare();
  // Version limits are inclusive: DXVK keeps the oob option up to 8400896 and loses it at 8400897,
  // and the Unreal row holds up to 23 but not 24. The other DXVK options have no such limit. The
  // Unreal row belongs to any driver, as the "other" case shows.
  struct {
    const char *engine;
    uint32_t version;
    const char *driver;
    bool oob, dxvk_or_vkd3d, softfloat, unreal;
  } cases[] = {
      {"DXVK", 8400896, "kovra", true, true, false, false},
      {"DXVK", 8400897, "kovra", false, true, false, false},
      {"DXVK", 0, "kovra", true, true, false, false},
      {"vkd3d-proton", 1, "kovra", false, true, true, false}, // unanchored search
      {"DXVK", 1, "freedom", false, false, false, false},     // another driver
      {"UnrealEngine4.27", 23, "kovra", false, false, false, true},
      {"UnrealEngine4.27", 24, "kovra", false, false, false, false},
      {"UnrealEngine4", 0, "other", false, false, false, true},
      {nullptr, 0, "kovra", false, false, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.engine ? c.engine : "(none)") + " " + std::to_string(c.version) +
                 " " + c.driver);
    // None of these options was set through the environment, so applying the tables stays silent.
    EXPECT_EQ(apply(c.engine, c.version, nullptr, c.driver), "");
    EXPECT_EQ(ucfQueryOptionb(&cache, "ko_allow_oob_indirect_ubo_loads"), c.oob);
    // This flag stands for a group of options that the DXVK and vkd3d rows set together: three
    // booleans and the autotune string.
    EXPECT_EQ(ucfQueryOptionb(&cache, "ko_enable_fast_border_color_for_undefined_formats"),
              c.dxvk_or_vkd3d);
    EXPECT_EQ(ucfQueryOptionb(&cache, "ko_use_tex_coord_round_nearest_even_mode"), c.dxvk_or_vkd3d);
    EXPECT_EQ(ucfQueryOptionb(&cache, "ko_emulate_alpha_to_coverage"), c.dxvk_or_vkd3d);
    EXPECT_STREQ(ucfQueryOptionstr(&cache, "ko_autotune_algorithm"),
                 c.dxvk_or_vkd3d ? "prefer_sysmem" : "");
    EXPECT_EQ(ucfQueryOptionb(&cache, "ko_enable_softfloat32"), c.softfloat);
    EXPECT_EQ(ucfQueryOptionb(&cache, "vk_x11_strict_image_count"), c.unreal);
    ucfDestroyOptionCache(&cache);
  }
}

TEST_F(Options, ApplicationNameRows) {
  declare();
  // The name has text before and after the matching part, so the pattern is searched for inside
  // the name and not compared with the whole.
  apply("", 0, "myDOOMEternal_launcher");
  EXPECT_TRUE(ucfQueryOptionb(&cache, "ko_enable_ssbo_emulation"));
  EXPECT_FALSE(ucfQueryOptionb(&cache, "ko_enable_texel_buffer_emulation"));
  ucfDestroyOptionCache(&cache);

  // This application gets both emulation options, while the one above gets the first alone. The
  // cache is destroyed in between so that nothing carries over.
  apply("", 0, "RiftApart.exe");
  EXPECT_TRUE(ucfQueryOptionb(&cache, "ko_enable_ssbo_emulation"));
  EXPECT_TRUE(ucfQueryOptionb(&cache, "ko_enable_texel_buffer_emulation"));
  ucfDestroyOptionCache(&cache);

  // The any-driver rows match an application name for every driver.
  apply("", 0, "metroexodus", "other");
  EXPECT_TRUE(ucfQueryOptionb(&cache, "vk_x11_strict_image_count"));
  EXPECT_FALSE(ucfQueryOptionb(&cache, "ko_enable_ssbo_emulation"));
}

TEST_F(Options, SettingOfTheNameWinsOverTheTable) {
  // Even a rejected setting keeps the table's value away.
  setenv("ko_allow_oob_indirect_ubo_loads", "maybe", 1);
  // The rejected text leaves the default false, yet the option still counts as set by the user.
  EXPECT_EQ(declare(),
            "illegal environment value for ko_allow_oob_indirect_ubo_loads: \"maybe\".  Ignoring.\n");
  // The DXVK row would turn the option on for version 1. It is reported as ignored and stays off,
  // while ko_emulate_alpha_to_coverage, which has no setting, takes the table's value.
  EXPECT_EQ(apply("DXVK", 1),
            "ATTENTION: option value of option ko_allow_oob_indirect_ubo_loads ignored.\n");
  EXPECT_FALSE(ucfQueryOptionb(&cache, "ko_allow_oob_indirect_ubo_loads"));
  EXPECT_TRUE(ucfQueryOptionb(&cache, "ko_emulate_alpha_to_coverage"));
  ucfDestroyOptionCache(&cache);

  // Set after the options were declared and still obeyed, so the flag is looked up when the
  // message is due. The table value stays ignored, just without a word.
  setenv("ZUNA_DEBUG", "silent", 1);
  EXPECT_EQ(apply("DXVK", 1), "");
  EXPECT_FALSE(ucfQueryOptionb(&cache, "ko_allow_oob_indirect_ubo_loads"));
}

TEST_F(Options, IllegalTableValuesWarnOnlyWithLibglDebug) {
  // Declared with a type the table's texts do not fit.
  std::vector<ucfOptionDesc> d = {opt("vk_x11_strict_image_count", UCF_INT, {.i = 4})};
  ucfParseOptionInfo(&info, d.data(), 1);
  const std::string warning =
      "libGL: Warning in (null) line -1, column -1: illegal option value: true.\n";
  // The unset case has to come first, because a variable set in one round stays until TearDown.
  // "verbose,quiet" shows that "quiet" anywhere in the text suppresses the warning.
  for (const char *debug : {(const char *)nullptr, "1", "verbose,quiet"}) {
    SCOPED_TRACE(debug ? debug : "(unset)");
    if (debug) setenv("LIBGL_DEBUG", debug, 1);
    EXPECT_EQ(apply("", 0, "DetroitBecomeHuman"), debug && !strstr(debug, "quiet") ? warning : "");
    EXPECT_EQ(ucfQueryOptioni(&cache, "vk_x11_strict_image_count"), 4);
    ucfDestroyOptionCache(&cache);
  }
}

TEST(UcfExecutable, MatchesTheProcessNameOrItsOverride) {
  // The executable name is fixed once per process.
  for (const char *override_name : {(const char *)nullptr, "Hades.exe"}) {
    std::vector<std::pair<const char *, const char *>> env;
    if (override_name) env.emplace_back("ZUNA_UCFCONF_EXECUTABLE_OVERRIDE", override_name);
    child_result r = run_in_fresh_process("UcfExecutable.Checker", env);
    SCOPED_TRACE(r.out + r.err);
    EXPECT_EQ(r.status, 0);
    // A zero exit status is not enough, since a child that skipped the test or found none by that
    // name would also exit with 0.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos);
  }
}

// The child's half of the test above, skipped in an ordinary run. The query names no application
// or engine, so the executable name alone decides: as Hades.exe the image count becomes 3 and the
// strict option is on, otherwise both keep their defaults, 0 and false.
TEST(UcfExecutable, Checker) {
  SKIP_UNLESS_IN_FRESH_PROCESS();
  bool hades = getenv("ZUNA_UCFCONF_EXECUTABLE_OVERRIDE") != nullptr;
  auto d = descriptions();
  ucfOptionCache info{}, cache{};
  ucfParseOptionInfo(&info, d.data(), unsigned(d.size()));
  ucfConfigQuery q{};
  q.driver_name = "kovra";
  ucfParseConfigFiles(&cache, &info, &q);
  EXPECT_EQ(ucfQueryOptioni(&cache, "vk_x11_override_min_image_count"), hades ? 3 : 0);
  EXPECT_EQ(ucfQueryOptionb(&cache, "vk_x11_strict_image_count"), hades);
  ucfDestroyOptionCache(&cache);
  ucfDestroyOptionInfo(&info);
}

} // namespace

} // namespace ucfconfig_test
