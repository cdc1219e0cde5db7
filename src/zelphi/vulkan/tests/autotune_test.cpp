// The autotuner: its configuration texts, the duration estimator, the
// profiled and bandwidth choices fed with measured result words, render-pass
// keys and the reaping of idle histories.
#include <gtest/gtest.h>

#include <xxhash.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ko_cmd_fixture.h"
#include "ko_test_util.h"
#include "util/os_time.h"
#include "zelphi/vulkan/ko_autotune.h"
#include "zelphi/vulkan/ko_image.h"
#include "zelphi/vulkan/ko_image_view.h"
#include "zelphi/vulkan/ko_render_pass.h"

namespace autotune_test {

namespace {

using at = ko_autotune;

// Time for the whole tuner under test, in nanoseconds. It is a global because at::now takes a
// plain function, which cannot carry state; tests advance it by adding to it, and it stands still
// otherwise.
int64_t fake_ns;
int64_t fake_now() { return fake_ns; }
constexpr int64_t SEC = 1000000000;

// Installs the fake clock for one test.
struct FakeClock {
  // The clock starts at 1000 s, not zero. at::now is shared by all tuners, so the destructor has
  // to put the real clock back or later tests would run on frozen time.
  FakeClock() { fake_ns = 1000 * SEC, at::now = fake_now; }
  ~FakeClock() { at::now = os_time_get_nano; }
};

// A null and an empty algorithm name both mean the default and pass silently; only an unknown name
// warns. Flags outside the supported mask are dropped with a warning: 0x8 against the mask 0x6
// leaves no flags, while the mask 0xe lets it through. The metric flags are derived, so
// preempt_optimize brings in TS and TS_TILE even for PREFER_SYSMEM.
TEST(KoAutotuneConfig, SettingsTexts) {
  struct Case {
    const char *algo, *flags;
    uint8_t supported;
    const char *text;
    const char *warning; // null: none
  } cases[] = {
      {nullptr, nullptr, 0x6, "Algorithm: BANDWIDTH, Mod Flags: 0x0 (), Metric Flags: 0x2 (SAMPLES )", nullptr},
      {"", nullptr, 0x6, "Algorithm: BANDWIDTH, Mod Flags: 0x0 (), Metric Flags: 0x2 (SAMPLES )", nullptr},
      {"fast", nullptr, 0x6, "Algorithm: BANDWIDTH, Mod Flags: 0x0 (), Metric Flags: 0x2 (SAMPLES )",
       "Unknown KO_AUTOTUNE_ALGO 'fast', using default"},
      {"profiled_imm", "big_gmem,tune_small", 0x6,
       "Algorithm: PROFILED_IMM, Mod Flags: 0x6 (BIG_GMEM TUNE_SMALL ), Metric Flags: 0x4 (TS )", nullptr},
      {"prefer_gmem", "preempt_optimize", 0x6, "Algorithm: PREFER_GMEM, Mod Flags: 0x0 (), Metric Flags: 0x0 ()",
       "Unsupported KO_AUTOTUNE_FLAGS=0x8, supported flags: 0x6"},
      {"prefer_sysmem", "preempt_optimize", 0xe,
       "Algorithm: PREFER_SYSMEM, Mod Flags: 0x8 (PREEMPT_OPTIMIZE ), Metric Flags: 0xc (TS TS_TILE )", nullptr},
  };
  LogCapture capture;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> log;
    // The capture surrounds only the parse, so that the log holds nothing else, and it ends before
    // log goes out of scope.
    capture.install(&log);
    const at::config_t word = at::parse_config(c.algo, c.flags, c.supported, false);
    capture.remove();
    EXPECT_EQ(word.to_string(), c.text);
    if (c.warning) {
      ASSERT_EQ(log.size(), 1u);
      EXPECT_NE(log[0].find(c.warning), std::string::npos) << log[0];
    } else {
      EXPECT_TRUE(log.empty());
    }
  }
}

// Metric flags follow from the algorithm and the mod flags together. PROFILED needs TS by itself,
// so dropping PREEMPT_OPTIMIZE takes away TS_TILE alone. disable returns whether the flag was set,
// hence false the second time.
TEST(KoAutotuneConfig, DisableRecomputesMetrics) {
  at::config_t c = at::config_t::make(at::PROFILED, at::PREEMPT_OPTIMIZE | at::BIG_GMEM);
  EXPECT_EQ(c.metric_flags(), at::TS | at::TS_TILE);
  EXPECT_TRUE(c.disable(at::PREEMPT_OPTIMIZE));
  EXPECT_EQ(c.mod_flags(), at::BIG_GMEM);
  EXPECT_EQ(c.metric_flags(), at::TS);
  EXPECT_FALSE(c.disable(at::PREEMPT_OPTIMIZE));

  // The same through the tuner, whose config is an atomic word: BANDWIDTH has no use for
  // timestamps, so both timestamp metrics go and SAMPLES stays.
  at tuner;
  tuner.config = at::config_t::make(at::BANDWIDTH, at::PREEMPT_OPTIMIZE).word;
  tuner.disable_preempt_optimize();
  EXPECT_EQ(at::config_t{tuner.config.load()}.to_string(),
            "Algorithm: BANDWIDTH, Mod Flags: 0x0 (), Metric Flags: 0x2 (SAMPLES )");
}

TEST(KoAutotuneEstimator, SlowAndFastAverages) {
  // With no samples the estimate is 0. The first sample sets both averages; after that the slow
  // one moves a tenth of the way to a new sample and the fast one half of it: from 100, a sample
  // of 200 gives 110 and 150.
  at::time_estimator e;
  EXPECT_EQ(e.estimate(), 0u);
  e.add(100);
  EXPECT_EQ(e.estimate(), 100u);
  // slow 110, fast 150: 36% apart, so 30% of the way from slow to fast.
  e.add(200);
  EXPECT_DOUBLE_EQ(e.slow, 110);
  EXPECT_DOUBLE_EQ(e.fast, 150);
  EXPECT_EQ(e.estimate(), 122u);
  // slow 111, fast 135: within 30%, so the fast value.
  e.add(120);
  EXPECT_EQ(e.estimate(), 135u);
  EXPECT_EQ(e.count, 3u);
}

// The result words of the entry a test processes next.
uint64_t results[8];

// An entry whose result words say how long the pass took.
at::rp_entry measured(at &tuner, at::rp_history_handle &&h, bool sysmem, uint64_t ticks) {
  // The time is spread over two start and end pairs, at byte offsets 24/32 and 40/48, whose
  // differences add up to ticks; the second takes the remainder, so an odd count loses nothing.
  // The entry points at the shared results array, so it must be processed before the next call. It
  // also copies the tuner's current configuration, which therefore has to be set first.
  at::rp_entry e;
  e.history = std::move(h);
  e.config = at::config_t{tuner.config.load()};
  e.sysmem = sysmem;
  std::fill(std::begin(results), std::end(results), 0);
  results[24 / 8] = 1000, results[32 / 8] = 1000 + ticks / 2;
  results[40 / 8] = 50, results[48 / 8] = 50 + (ticks - ticks / 2);
  e.map = results;
  return e;
}

class KoAutotuneProfiled : public ::testing::Test {
protected:
  // Looks the history up by key as a real submission would, instead of using hist, so the
  // measurement lands in it only if the tuner still finds it under 7.
  void feed(bool sysmem, uint64_t ticks) { tuner.process(measured(tuner, tuner.find_rp_history(7), sysmem, ticks)); }
  uint32_t prob() { return hist->profiled_algo.sysmem_probability; }

  // The order of these members matters: the tuner is built on the fake clock, and hist gives up
  // its reference before the tuner is destroyed.
  FakeClock clock;
  at tuner;
  at::rp_history_handle hist = tuner.find_or_create_rp_history(7);
};

// Follows one history from its first sample to the lock. A probability of 80 favours direct
// rendering and 20 favours GMEM.
TEST_F(KoAutotuneProfiled, WarmUpStepsAndLock) {
  tuner.config = at::config_t::make(at::PROFILED, 0).word;
  // Warm-up measures mostly the mode with fewer samples.
  for (int i = 0; i < 4; i++) {
    // Only GMEM has samples so far, so direct rendering is the mode to try.
    feed(false, 40000);
    EXPECT_EQ(prob(), 80u);
  }
  for (int i = 0; i < 3; i++) {
    feed(true, 20000);
    EXPECT_EQ(prob(), 80u);
  }
  // This makes four samples each; the tie goes to GMEM, and so does the next round with five
  // against four.
  feed(true, 20000);
  EXPECT_EQ(prob(), 20u);
  feed(true, 20000);
  EXPECT_EQ(prob(), 20u);
  EXPECT_TRUE(hist->profiled_algo.warmup);
  // Both have 5: restart from 50 and step towards the faster direct mode.
  feed(false, 40000);
  EXPECT_EQ(prob(), 55u);
  EXPECT_FALSE(hist->profiled_algo.warmup);
  // From 55 the probability climbs by 5 up to 95, then by 1, and stays at 99, so that the slower
  // mode is still tried now and then until the lock.
  std::vector<uint32_t> seen;
  for (int i = 0; i < 24; i++) {
    feed(i % 2, i % 2 ? 20000 : 40000);
    seen.push_back(prob());
  }
  const std::vector<uint32_t> expect = {60, 65, 70, 75, 80, 85, 90, 95, 96, 97, 98, 99, 99, 99, 99, 99,
                                        99, 99, 99, 99, 99, 99, 99, 99};
  EXPECT_EQ(seen, expect);
  // Five samples from the warm-up and twelve from the loop make 17 for each mode.
  EXPECT_GE(hist->sysmem_time.count, 15u);
  EXPECT_GE(hist->gmem_time.count, 15u);
  // The same winner for under 30 s does not lock; 30 s does.
  fake_ns += 29 * SEC;
  feed(true, 20000);
  EXPECT_FALSE(hist->profiled_algo.locked);
  fake_ns += SEC;
  feed(true, 20000);
  EXPECT_TRUE(hist->profiled_algo.locked);
  EXPECT_EQ(prob(), 100u);
  // A locked history ignores new times; unlocked, these samples would soon make GMEM the faster
  // mode.
  for (int i = 0; i < 10; i++) feed(true, 900000);
  EXPECT_EQ(prob(), 100u);
}

TEST_F(KoAutotuneProfiled, GmemFasterRestartsDown) {
  tuner.config = at::config_t::make(at::PROFILED, 0).word;
  // The fifth pair ends the warm-up: restart from 50, one step of 5 down, 45.
  for (int i = 0; i < 5; i++) feed(true, 40000), feed(false, 20000);
  EXPECT_EQ(prob(), 45u);
}

// Steps are 5 wide between 5 and 95 and 1 wide outside. A wide step stops at the border instead of
// crossing it, so 6 goes to 5 and 94 to 95, and the value stays within 1 to 99.
TEST_F(KoAutotuneProfiled, StepBounds) {
  struct Case {
    uint32_t from;
    bool gmem_faster;
    uint32_t to;
  } cases[] = {{95, true, 90}, {96, true, 95}, {6, true, 5}, {5, true, 4}, {1, true, 1},
               {94, false, 95}, {95, false, 96}, {4, false, 5}, {5, false, 10}, {99, false, 99}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << (c.gmem_faster ? " gmem" : " direct"));
    at::rp_history h(1, 0);
    // The samples go straight into the estimators, so the first update already finds five of each.
    // The warm-up and its restart from 50 do not come in, and the step starts from the case's own
    // value.
    for (int i = 0; i < 5; i++)
      h.sysmem_time.add(c.gmem_faster ? 40000 : 20000), h.gmem_time.add(c.gmem_faster ? 20000 : 40000);
    h.profiled_algo.sysmem_probability = c.from;
    h.update_profiled(false);
    EXPECT_EQ(h.profiled_algo.sysmem_probability, c.to);
    EXPECT_FALSE(h.profiled_algo.locked);
  }
}

// This algorithm needs one sample of each mode. After the first it sends the next pass to the
// unmeasured mode with certainty: 100 after a GMEM sample, 0 after a direct one.
TEST_F(KoAutotuneProfiled, ImmediateDecidesOnBothModes) {
  tuner.config = at::config_t::make(at::PROFILED_IMM, 0).word;
  feed(false, 40000);
  EXPECT_EQ(prob(), 100u);
  at::rp_history_handle other = tuner.find_or_create_rp_history(8);
  tuner.process(measured(tuner, tuner.find_rp_history(8), true, 20000));
  EXPECT_EQ(other->profiled_algo.sysmem_probability, 0u);
  // With both measured the faster mode locks in.
  feed(true, 90000);
  EXPECT_TRUE(hist->profiled_algo.locked);
  EXPECT_EQ(prob(), 0u);
  feed(true, 10);
  EXPECT_EQ(prob(), 0u);
}

// Long tiles (over 1.5 ms of 19.2 MHz ticks) shrink them a level at a time;
// short ones grow them back, and the mode ends only at level 1 once its 30 s
// hold has passed.
TEST(KoAutotunePreempt, DivisorFollowsTileTimes) {
  FakeClock clock;
  // The limit of 1.5 ms is 28800 ticks, so 30000 ticks are just too long and 1000 ticks, about
  // 0.05 ms, are short.
  constexpr int64_t MS = SEC / 1000;
  at::rp_history h(1, 0);
  auto &m = h.preempt_mode;
  // Feeds n tile times at one instant; time passes only where the test moves fake_ns.
  auto feed = [&](uint64_t ticks, int n) {
    for (int i = 0; i < n; i++) h.update_gmem_tile(ticks);
  };
  feed(30000, 5);
  EXPECT_FALSE(m.active); // five samples are too few
  feed(30000, 1);
  EXPECT_TRUE(m.active);
  EXPECT_EQ(m.divisor_level, 1u);
  feed(30000, 1);
  EXPECT_EQ(m.divisor_level, 1u); // not before the next evaluation
  fake_ns += 100 * MS;
  feed(30000, 1);
  EXPECT_EQ(m.divisor_level, 2u);
  // A new level means another tile size, so the old times no longer apply and six new ones are
  // needed before the next change.
  EXPECT_EQ(m.tile_time.count, 0u);
  fake_ns += 500 * MS;
  feed(1000, 6);
  EXPECT_EQ(m.divisor_level, 2u); // decreases held for 10 s
  fake_ns += 10 * SEC;
  // One sample is enough here, because the level did not change and the six before it still count.
  feed(1000, 1);
  EXPECT_EQ(m.divisor_level, 1u);
  // Level 1 is reached with short tiles, but only 11.1 s have passed since the mode became active.
  fake_ns += 500 * MS;
  feed(1000, 6);
  EXPECT_TRUE(m.active); // deactivation held for 30 s
  fake_ns += 30 * SEC;
  feed(1000, 1);
  EXPECT_FALSE(m.active);
}

TEST(KoAutotuneHistories, ReapDropsLeastRecentlyUsedIdle) {
  FakeClock clock;
  at tuner;
  std::vector<at::rp_history_handle> held;
  // Each history is created 1 µs after the one before, so the keys are also the order of last use.
  // From key 30 on the handle is released at the end of the round, which leaves the history idle.
  for (uint64_t k = 0; k < 1100; k++) {
    fake_ns += 1000;
    at::rp_history_handle h = tuner.find_or_create_rp_history(k);
    // The oldest 30 stay referenced: they must survive.
    if (k < 30) held.push_back(std::move(h));
  }
  // A submission of no command buffers is enough to run the reaping. Nothing goes yet, since the
  // histories are about a millisecond old at most.
  tuner.on_submit(nullptr, 0);
  EXPECT_EQ(tuner.history_count(), 1100u);
  fake_ns += 10 * SEC;
  tuner.on_submit(nullptr, 0);
  // Reaping stops at 1024 and so drops 76 histories. The oldest 30 are held and passed over, which
  // makes the victims keys 30 to 105.
  EXPECT_EQ(tuner.history_count(), 1024u);
  for (uint64_t k = 0; k < 30; k++) EXPECT_TRUE(tuner.find_rp_history(k)) << k;
  for (uint64_t k = 30; k < 106; k++) EXPECT_FALSE(tuner.find_rp_history(k)) << k;
  EXPECT_TRUE(tuner.find_rp_history(106));
  // The same history comes back for the same key.
  EXPECT_EQ(tuner.find_or_create_rp_history(500).get(), tuner.find_rp_history(500).get());
}

// A command buffer in a render pass that no fixed rule decides.
class KoAutotuneChoice : public KoCmd {
protected:
  void SetUp() override {
    KoCmd::SetUp();
    start("740");
    images[0].id = 11, images[1].id = 12;
    for (int i = 0; i < 2; i++) views[i].image = &images[i], view_ptrs[i] = &views[i];
    atts[0].load = atts[0].store = true;
    atts[1].store_stencil = true;
    pass.attachment_count = 2;
    pass.attachments = atts;
    pass.view_count = 0;
    pass.density_map_attachment = VK_ATTACHMENT_UNUSED;
    // At these rates the bandwidth estimate favours direct rendering; tests lower the tiled rate
    // to 2 to turn it round.
    pass.tiled_bandwidth_per_pixel = 8, pass.direct_bandwidth_per_pixel = 4;
    fb.width = 1000, fb.height = 1000, fb.layers = 1;
    fb.attachment_count = 2;
    fb.attachments = view_ptrs;
    cmd->state.pass = &pass;
    cmd->state.framebuffer = &fb;
    // Without views from the begin command, the framebuffer's views supply the images for the key.
    cmd->state.attachments = nullptr;
    cmd->state.per_view_render_areas = false;
    cmd->state.render_areas[0] = {{0, 0}, {1000, 1000}};
    cmd->state.rp = {};
    // Five draws are enough to escape the few-draws rule, which takes four, and too few for
    // BIG_GMEM, which acts from ten.
    cmd->state.rp.draw_count = 5;
  }
  void TearDown() override {
    // The context's entries hold references to histories of the device's tuner, so they go back
    // before the base class tears the device down.
    if (cmd) cmd->autotune_ctx.reset(dev->autotune);
    KoCmd::TearDown();
  }
  at &tuner() { return *dev->autotune; }
  // Returns 0 for direct rendering and 1 for GMEM. *e becomes the entry that will measure the
  // pass, or null when a fixed rule decided and there is nothing to learn.
  uint32_t choose(at::rp_entry **e) { return tuner().get_optimal_mode(cmd, e, 0); }

  ko_image images[2] = {};
  ko_image_view views[2] = {};
  const ko_image_view *view_ptrs[2];
  ko_render_pass_attachment atts[2] = {};
  ko_render_pass pass = {};
  ko_framebuffer fb = {};
};

// What a case may change, passed as an argument because setup is a plain function pointer and its
// lambdas cannot capture.
struct Choice {
  KoAutotuneChoice *t;
  ko_cmd_buffer *cmd;
  ko_render_pass *pass;
};

// Each case sets the algorithm or the rates against the expected rule, so that the mode shows
// which one decided. With four draws, for example, the tiled rate of 2 would make BANDWIDTH choose
// GMEM, yet the result is direct. The cases that force GMEM do so against both PREFER_SYSMEM and a
// single draw.
TEST_F(KoAutotuneChoice, Rules) {
  struct Case {
    const char *what;
    at::algorithm algo;
    uint8_t mods;
    uint32_t draws;
    void (*setup)(const Choice &);
    uint32_t mode;
    bool entry;
  } cases[] = {
      {"few draws render directly", at::BANDWIDTH, 0, 4, [](const Choice &c) { c.pass->tiled_bandwidth_per_pixel = 2; },
       0, false},
      {"few draws tuned with tune_small", at::BANDWIDTH, at::TUNE_SMALL, 4,
       [](const Choice &c) { c.pass->tiled_bandwidth_per_pixel = 2; }, 1, true},
      {"big_gmem above 9 draws", at::BANDWIDTH, at::BIG_GMEM, 10, nullptr, 1, true},
      {"big_gmem at 9 draws asks the algorithm", at::BANDWIDTH, at::BIG_GMEM, 9, nullptr, 0, true},
      // P = 1e6, G = 8, S = 4: 8.8e6 against 4e6.
      {"bandwidth: direct is cheaper", at::BANDWIDTH, 0, 5, nullptr, 0, true},
      // G = 2: 2.2e6 against 4e6.
      {"bandwidth: gmem is cheaper", at::BANDWIDTH, 0, 5, [](const Choice &c) { c.pass->tiled_bandwidth_per_pixel = 2; },
       1, true},
      {"simultaneous use", at::PREFER_GMEM, 0, 5,
       [](const Choice &c) { c.cmd->usage_flags = VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT; }, 0, false},
      {"single-primitive mode", at::PREFER_SYSMEM, 0, 1,
       [](const Choice &c) { c.cmd->state.rp.sysmem_single_prim_mode = true; }, 1, false},
      {"density map", at::PREFER_SYSMEM, 0, 1, [](const Choice &c) { c.pass->uses_density_map = true; }, 1, false},
      {"multisampled into single-sampled", at::PREFER_SYSMEM, 0, 1,
       [](const Choice &c) { c.pass->has_msrtss_attachments = true; }, 1, false},
      {"prefer gmem", at::PREFER_GMEM, 0, 5, nullptr, 1, true},
      {"prefer direct", at::PREFER_SYSMEM, 0, 5, [](const Choice &c) { c.pass->tiled_bandwidth_per_pixel = 2; }, 0,
       true},
  };
  const ko_render_pass saved = pass;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A setup edits the shared pass and command buffer, so every case starts again from the saved
    // state.
    pass = saved;
    cmd->usage_flags = 0;
    cmd->state.rp = {};
    cmd->state.rp.draw_count = c.draws;
    if (c.setup) c.setup({this, cmd, &pass});
    tuner().config = at::config_t::make(c.algo, c.mods).word;
    // Starts as a non-null dummy, so that a null afterwards must have been written by the call.
    at::rp_entry *e = reinterpret_cast<at::rp_entry *>(1);
    EXPECT_EQ(choose(&e), c.mode);
    if (!c.entry) {
      EXPECT_EQ(e, nullptr);
      continue;
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->sysmem, c.mode == 0);
    EXPECT_EQ(e->draw_count, c.draws);
    // The context is not reset between cases, so a pass that comes again gets a seeded key and a
    // history of its own, referenced by this entry alone.
    EXPECT_EQ(e->history->refs.load(), 1u);
  }
  EXPECT_EQ(tuner().get_tile_size_divisor(cmd), 1u);
}

TEST_F(KoAutotuneChoice, MeasuredSamplesTipTheBandwidth) {
  tuner().config = at::config_t::make(at::BANDWIDTH, 0).word;
  // With 5 draws this averages 6000 per sample. It has no effect on the first choice, as no
  // samples have been measured yet: 8.8e6 against 4e6 is direct. Afterwards it is 9.4e6 against
  // 10e6, and GMEM wins.
  cmd->state.rp.bandwidth_per_sample_sum = 30000;
  at::rp_entry *e = nullptr;
  EXPECT_EQ(choose(&e), 0u);
  ASSERT_NE(e, nullptr);
  // 1000 samples per pass: D = 1000 * 30000 / 5 = 6e6, and GMEM's
  // (6e6 + 88e6) / 10 undercuts 6e6 + 4e6.
  std::fill(std::begin(results), std::end(results), 0);
  results[16 / 8] = 1000;
  e->map = results;
  tuner().process(*e);
  // The words belong to the test, not to the entry, so they are detached before the context takes
  // the entry back.
  e->map = nullptr;
  // Without the reset the second choice would count as a repetition in the same command buffer,
  // with another key and a history that has no samples.
  cmd->autotune_ctx.reset(dev->autotune);
  EXPECT_EQ(choose(&e), 1u);
}

// The choice is drawn at random for each pass, but 100 and 0 leave no room for chance, so twenty
// draws must all agree.
TEST_F(KoAutotuneChoice, ProbabilityDrivesProfiledChoice) {
  tuner().config = at::config_t::make(at::PROFILED, 0).word;
  const uint64_t key = cmd->autotune_ctx.generate_rp_key(&pass, &fb, cmd, false);
  at::rp_history_handle h = tuner().find_or_create_rp_history(key);
  for (uint32_t prob : {100u, 0u}) {
    h->profiled_algo.sysmem_probability = prob;
    for (int i = 0; i < 20; i++) {
      // Brings the pass back to its unseeded key, the one under which h was created.
      cmd->autotune_ctx.reset(dev->autotune);
      at::rp_entry *e = nullptr;
      EXPECT_EQ(choose(&e), prob ? 0u : 1u);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->history.get(), h.get());
    }
  }
}

// Within one command buffer the first occurrence has the plain key h, and the n-th repetition is
// the hash of h's 8 bytes with seed n. A call with true returns the key of the preceding call with
// false, but only once: a second one in a row counts as a new repetition, here with seed 2.
TEST_F(KoAutotuneChoice, RepeatedPassesGetSeededKeys) {
  at::cmd_buf_ctx &ctx = cmd->autotune_ctx;
  const uint64_t h = ctx.generate_rp_key(&pass, &fb, cmd, false);
  EXPECT_EQ(ctx.generate_rp_key(&pass, &fb, cmd, true), h);
  const uint64_t next = ctx.generate_rp_key(&pass, &fb, cmd, false);
  EXPECT_EQ(next, XXH3_64bits_withSeed(&h, 8, 1));
  EXPECT_EQ(ctx.generate_rp_key(&pass, &fb, cmd, true), next);
  EXPECT_EQ(ctx.generate_rp_key(&pass, &fb, cmd, true), XXH3_64bits_withSeed(&h, 8, 2));
  // A reset forgets the repetitions, so a command buffer recorded again finds the same histories.
  ctx.reset(dev->autotune);
  EXPECT_EQ(ctx.generate_rp_key(&pass, &fb, cmd, false), h);

  // Anything the key covers makes another pass.
  std::vector<uint64_t> keys = {h};
  // Each change is undone before the next one, so these keys differ from h's pass in one respect
  // at a time.
  fb.width = 999;
  keys.push_back(ctx.generate_rp_key(&pass, &fb, cmd, false));
  fb.width = 1000, atts[1].store_stencil = false;
  keys.push_back(ctx.generate_rp_key(&pass, &fb, cmd, false));
  atts[1].store_stencil = true, images[0].id = 99;
  keys.push_back(ctx.generate_rp_key(&pass, &fb, cmd, false));
  images[0].id = 11;
  cmd->state.attachments = view_ptrs + 1; // the begin command's views, one place on
  // Starting one place on, only one view is left in view_ptrs, so the count must drop to 1 as
  // well.
  pass.attachment_count = 1;
  keys.push_back(ctx.generate_rp_key(&pass, &fb, cmd, false));
  // More attachments than the stack buffer holds.
  ko_render_pass_attachment many_atts[7] = {};
  const ko_image_view *many_views[7];
  for (auto &v : many_views) v = &views[0];
  cmd->state.attachments = many_views;
  pass.attachments = many_atts, pass.attachment_count = 7;
  keys.push_back(ctx.generate_rp_key(&pass, &fb, cmd, false));
  // Changes only the last of the seven attachments.
  many_atts[6].load = true;
  keys.push_back(ctx.generate_rp_key(&pass, &fb, cmd, false));
  // std::unique drops only neighbouring duplicates, hence the sort; it returns the end when all
  // keys differ.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(std::unique(keys.begin(), keys.end()), keys.end());
  // The state must not keep pointing at this test's local arrays when TearDown runs.
  cmd->state.attachments = nullptr;
  pass.attachments = atts, pass.attachment_count = 2;
}

} // namespace

} // namespace autotune_test
