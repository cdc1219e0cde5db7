/*
 * Checks that properties set through the ombrel calls read back through the system property call,
 * that overlong values are refused, and that a file can supply initial values. The in-process
 * tests clear the store first, so neither depends on what ran before.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <ombrel/properties.h>
#include <sys/system_properties.h>

namespace properties_test {

namespace {

// Also checks that the reported length matches the string; an unset property must give 0 and "".
std::string get(const char *name) {
  char v[PROP_VALUE_MAX];
  int n = __system_property_get(name, v);
  EXPECT_EQ(n, (int)strlen(v));
  return v;
}

TEST(Properties, SetGetRemove) {
  ombrel_property_clear();
  EXPECT_EQ(get("debug.zuna.ko.debug"), "");
  ASSERT_EQ(ombrel_property_set("debug.zuna.ko.debug", "sysmem"), 0);
  EXPECT_EQ(get("debug.zuna.ko.debug"), "sysmem");
  ASSERT_EQ(ombrel_property_set("debug.zuna.ko.debug", nullptr), 0);
  EXPECT_EQ(get("debug.zuna.ko.debug"), "");
}

TEST(Properties, ValueLimit) {
  ombrel_property_clear();
  std::string longest(PROP_VALUE_MAX - 1, 'x');
  EXPECT_EQ(ombrel_property_set("a", longest.c_str()), 0);
  EXPECT_EQ(get("a"), longest);
  // One character more leaves no room for the terminating NUL; the refused set must keep the old
  // value.
  EXPECT_EQ(ombrel_property_set("a", (longest + "y").c_str()), -1);
  EXPECT_EQ(get("a"), longest);
}

// The file is read once, on first use, in a fresh process.
TEST(PropertiesDeathTest, ReadsTheFileNamedByTheEnvironment) {
  // This style re-executes the test binary for the child, so properties already loaded in the
  // parent don't carry over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string path = ::testing::TempDir() + "/props.txt";
  std::ofstream(path) << "# comment\n vendor.zuna.x = 1 \nzuna.y=two words\nbroken line\n";
  EXPECT_EXIT(
      {
        setenv("OMBREL_PROPERTIES_FILE", path.c_str(), 1);
        char v[PROP_VALUE_MAX];
        __system_property_get("vendor.zuna.x", v);
        bool ok = std::string(v) == "1";
        __system_property_get("zuna.y", v);
        ok = ok && std::string(v) == "two words";
        __system_property_get("broken line", v);
        ok = ok && v[0] == 0;
        exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace

} // namespace properties_test
