/*
 * Checks how driver options resolve from the option table, the application and engine names, the
 * engine version and the environment. Most tests build a Resolved, which runs the driver's parser
 * once in its constructor, and then compare the resulting fields. The environment belongs to the
 * whole process, so the tests of defaults and engine entries count on the variables set in the
 * last test being unset.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "zelphi/vulkan/ko_options.h"

namespace ko_options_test {

namespace {

// The caches live as long as `opts` and are released together with it. A temporary lasts to the
// end of its full expression, long enough to read one field from it.
struct Resolved {
  ucfOptionCache info{}, cache{};
  ko_options opts{};
  Resolved(const char *app, const char *engine, uint32_t engine_version = 0) {
    ucfConfigQuery q{};
    q.driver_name = "kovra";
    q.application_name = app;
    q.engine_name = engine;
    q.engine_version = engine_version;
    kovra_parse_ucf_options(&cache, &info, &q, &opts);
  }
  ~Resolved() {
    ucfDestroyOptionCache(&cache);
    ucfDestroyOptionInfo(&info);
  }
};

// Section headings take up entries too: with headings at 0, 8 and 26, entries 1 to 7 belong to the
// first. Adding an option shifts the indexes after it, and these must follow.
TEST(KoOptions, TableShape) {
  int sections = 0;
  for (const ucfOptionDesc &d : ko_ucf_options) sections += d.type == UCF_SECTION;
  EXPECT_EQ(sections, 3);
  EXPECT_STREQ(ko_ucf_options[0].desc, "Debugging");
  EXPECT_STREQ(ko_ucf_options[8].desc, "Miscellaneous");
  EXPECT_STREQ(ko_ucf_options[26].desc, "Performance");
  EXPECT_STREQ(ko_ucf_options[33].name, "vk_google_display_timing");
}

TEST(KoOptions, DefaultsWithoutAMatch) {
  Resolved r("some app", "some engine");
  EXPECT_FALSE(r.opts.dont_care_as_load);
  EXPECT_EQ(r.opts.force_vk_vendor, 0);
  EXPECT_STREQ(r.opts.force_vk_devicename, "");
  EXPECT_FALSE(r.opts.enable_softfloat32);
  EXPECT_EQ(r.opts.heap_memory_percent, 0.0f);
  EXPECT_FALSE(r.opts.allow_concurrent_binning);
  EXPECT_STREQ(r.opts.autotune_algorithm, "");
  EXPECT_TRUE(ucfQueryOptionb(&r.cache, "adaptive_sync"));
}

TEST(KoOptions, EngineTables) {
  Resolved vkd3d("game", "vkd3d");
  EXPECT_TRUE(vkd3d.opts.enable_softfloat32);
  EXPECT_TRUE(vkd3d.opts.emulate_alpha_to_coverage);
  EXPECT_STREQ(vkd3d.opts.autotune_algorithm, "prefer_sysmem");
  EXPECT_FALSE(vkd3d.opts.allow_oob_indirect_ubo_loads);

  // DXVK up to 2.3.0 (Vulkan-encoded 8400896) also allows out-of-bounds UBO loads.
  EXPECT_TRUE(Resolved("game", "DXVK", 8400896).opts.allow_oob_indirect_ubo_loads);
  // One patch level higher, 2.3.1, already falls outside the range.
  EXPECT_FALSE(Resolved("game", "DXVK", 8400897).opts.allow_oob_indirect_ubo_loads);
  EXPECT_TRUE(Resolved("x", "android framework").opts.emulate_second_queue);
}

// The vkd3d entry alone would give softfloat32 on and "prefer_sysmem", so the values expected here
// can only come from the environment. The variables must be set before a Resolved is built.
TEST(KoOptions, SettingsWin) {
  setenv("force_vk_vendor", "-1", 1);
  setenv("ko_enable_softfloat32", "false", 1);
  setenv("ko_autotune_algorithm", "prefer_gmem", 1);
  {
    Resolved r("game", "vkd3d");
    EXPECT_EQ(r.opts.force_vk_vendor, -1);
    EXPECT_FALSE(r.opts.enable_softfloat32);
    EXPECT_STREQ(r.opts.autotune_algorithm, "prefer_gmem");
  }
  // A changed variable shows up in the next Resolved, so the first value is not remembered across
  // parses.
  setenv("force_vk_vendor", "0", 1);
  EXPECT_EQ(Resolved("game", "e").opts.force_vk_vendor, 0);
  unsetenv("force_vk_vendor");
  unsetenv("ko_enable_softfloat32");
  unsetenv("ko_autotune_algorithm");
}

} // namespace

} // namespace ko_options_test
