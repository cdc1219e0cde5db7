// Concurrent binning: which reason refuses a pass, the tiled and direct
// sequences as packets, and the control list that submission patches by.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "ko_cmd_fixture.h"
#include "zelphi/vulkan/ko_concurrent_binning.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_image.h"
#include "zelphi/vulkan/ko_image_view.h"
#include "zelphi/vulkan/ko_instance.h"
#include "zelphi/vulkan/ko_lrz.h"
#include "zelphi/vulkan/ko_queue.h"

namespace concurrent_binning_test {

namespace {

using Packet = std::pair<uint32_t, std::vector<uint32_t>>;

std::vector<Packet> packets(const std::vector<DecodedPacket> &decoded) {
  std::vector<Packet> out;
  for (const DecodedPacket &p : decoded) out.push_back({p.type == 4 ? 0x10000000 | p.code : p.code, p.payload});
  return out;
}

std::vector<uint32_t> kinds(ko_cmd_buffer *cmd) {
  std::vector<uint32_t> out;
  util_dynarray_foreach (&cmd->cb_control_patchpoints, ko_cb_control_patchpoint, p) out.push_back(p->kind);
  return out;
}

class KoConcurrentBinning : public KoCmd {
protected:
  void TearDown() override {
    if (dev) dev->instance->allow_concurrent_binning = saved_switch;
    KoCmd::TearDown();
  }
  void begin(const char *gpu) {
    start(gpu);
    saved_switch = dev->instance->allow_concurrent_binning;
    image.lrz_layout.lrz_fc_size = image.lrz_layout.lrz_fc_total_size = 512;
    view.image = &image;
  }
  template <typename F> auto on(F f) {
    if (gen() == A7XX) return f(std::integral_constant<chip, A7XX>{});
    return f(std::integral_constant<chip, A8XX>{});
  }
  // What an emitter writes on its own, for splicing into expectations.
  template <typename F> std::vector<Packet> alone(F f) {
    std::vector<uint32_t> buf(1024);
    ko_cs cs;
    ko_cs_init_external(&cs, dev, buf.data(), buf.data() + buf.size(), 0, false);
    ko_cs_reserve_space(&cs, 1024);
    on([&](auto c) { f(decltype(c)::value, &cs); });
    return packets(decode_words(buf.data(), cs.cur - buf.data()));
  }
  bool gmem(bool hw_binning) {
    return on([&](auto c) { return ko7_emit_concurrent_binning_gmem<decltype(c)::value>(cmd, &out, hw_binning); });
  }

  bool saved_switch = false;
  ko_image image = {};
  ko_image_view view = {};
};

// The first reason that applies is the one recorded; a refused pass writes
// the thread back to BR and marks the control list.
TEST_F(KoConcurrentBinning, RefusalReasons) {
  begin("740");
  struct Case {
    const char *what;
    bool on, hw_binning;
    void (*setup)(ko_cmd_buffer *, const ko_image_view *);
    const char *reason; // null: allowed
  } cases[] = {
      {"prim-gen query in the pass wins over no hw binning", true, false,
       [](ko_cmd_buffer *c, const ko_image_view *) { c->state.rp.has_prim_generated_query = true; },
       "xfb/prim-gen/prim-counters/vtx-stats query is running"},
      {"primitive counters still running", true, true,
       [](ko_cmd_buffer *c, const ko_image_view *) { c->state.prim_counters_running = 1; },
       "xfb/prim-gen/prim-counters/vtx-stats query is running"},
      {"transform-feedback query from before the pass", true, true,
       [](ko_cmd_buffer *c, const ko_image_view *) { c->state.xfb_query_running_before_rp = true; },
       "xfb/prim-gen/prim-counters/vtx-stats query is running"},
      {"no hw binning", true, false, nullptr, "hw binning disabled"},
      {"LRZ without fast clear, switch on", true, true,
       [](ko_cmd_buffer *c, const ko_image_view *v) { c->state.lrz.image_view = v; }, "LRZ fast clear disabled"},
      {"fast clear over part of the LRZ buffer", true, true,
       [](ko_cmd_buffer *c, const ko_image_view *v) {
         c->state.lrz.image_view = v, c->state.lrz.flags = KO_LRZ_FAST_CLEAR;
         v->image->lrz_layout.lrz_fc_size = 256;
       },
       "partial LRZ fast clear"},
      {"switch off", false, true, nullptr, "globally disabled"},
      {"full fast clear, switch on", true, true,
       [](ko_cmd_buffer *c, const ko_image_view *v) {
         c->state.lrz.image_view = v, c->state.lrz.flags = KO_LRZ_FAST_CLEAR;
       },
       nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    reset_stream();
    cmd->state.rp = {};
    cmd->state.lrz = {};
    cmd->state.prim_counters_running = 0;
    cmd->state.xfb_query_running_before_rp = false;
    cmd->state.cb_disabled_for_pass = false;
    image.lrz_layout.lrz_fc_size = 512;
    util_dynarray_clear(&cmd->cb_control_patchpoints);
    dev->instance->allow_concurrent_binning = c.on;
    if (c.setup) c.setup(cmd, &view);
    EXPECT_EQ(gmem(c.hw_binning), c.reason == nullptr);
    const char *got = cmd->state.rp.concurrent_binning_disable_reason;
    if (c.reason) {
      EXPECT_STREQ(got, c.reason);
      EXPECT_TRUE(cmd->state.cb_disabled_for_pass);
      EXPECT_EQ(packets(written()),
                (std::vector<Packet>{{0x17, {0x08000001}}, {0x39, {0x82000000, 4, 0}}}));
      EXPECT_EQ(kinds(cmd), std::vector<uint32_t>{KO_CB_STOP_MARKER});
    } else {
      EXPECT_EQ(got, nullptr);
      EXPECT_EQ(kinds(cmd), std::vector<uint32_t>{KO_CB_START_MARKER});
    }
  }
  // Only the first reason of a pass is kept; the caller's refusal names
  // itself.
  reset_stream();
  cmd->state.rp = {};
  on([&](auto c) { return ko7_emit_concurrent_binning_start<decltype(c)::value>(cmd, &out, true); });
  dev->instance->allow_concurrent_binning = false;
  gmem(true);
  EXPECT_STREQ(cmd->state.rp.concurrent_binning_disable_reason, "disable_cb");
}

// The tiled sequence on both generations; `forcecb` drops the on-chip
// timestamp synchronisation but keeps the start, the marker and the no-op.
TEST_F(KoConcurrentBinning, TiledSequence) {
  const std::vector<Packet> start = {{0x17, {3}},
                                     {0x1c, {0x20000001}},
                                     {0x39, {0x82000000, 4, 4}},
                                     {0x17, {2}},
                                     {0x3c, {0x33, 5, 0, 0, 0xffffffff, 0}}};
  const std::vector<Packet> sync = {
      {0x46, {0x09200001, 1}},          {0x14, {0x12, 1, 0}},      {0x17, {1}},
      {0x46, {0x09200001, 0}},          {0x14, {0x12, 0, 0}},      {0x17, {2}},
      {0x47, {0x21000000, 0x01000001, 0xb}}, {0x46, {0x09200001, 3}}, {0x14, {0x12, 3, 0}},
      {0x39, {0x82000000, 4, 0}},       {0x46, {0x09200001, 2}},   {0x17, {1}},
      {0x14, {0x12, 2, 0}},             {0x47, {0x21000000, 0x01000003, 4}}, {0x39, {0x82000000, 4, 0}}};
  const std::vector<Packet> tail = {
      {0x17, {3}}, {0x47, {0x10880000, 5}}, {0x17, {2}}, {0x1b, {4}}, {0x10, {0x70970001, 0x08000001}}};
  for (const char *gpu : {"740", "830"}) {
    for (bool force : {false, true}) {
      SCOPED_TRACE(testing::Message() << gpu << (force ? " forcecb" : ""));
      restart(gpu);
      saved_switch = dev->instance->allow_concurrent_binning;
      dev->instance->allow_concurrent_binning = true;
      if (force) ko_env.debug.store(saved_debug | KO_DEBUG_FORCECB);
      // A site from before: a concurrent pass keeps it.
      uint32_t site = 0x08000001;
      util_dynarray_append(&cmd->cb_control_patchpoints, ko_cb_control_patchpoint,
                           (ko_cb_control_patchpoint{KO_CB_PATCH_SITE, &site, 1, 0x08000001}));
      const auto cb_begin = alone([&](chip, ko_cs *cs) { ko_lrz_cb_begin(cmd, cs); });
      ASSERT_TRUE(gmem(true));
      std::vector<Packet> want = start;
      want.insert(want.end(), cb_begin.begin(), cb_begin.end());
      if (!force) want.insert(want.end(), sync.begin(), sync.end());
      want.insert(want.end(), tail.begin(), tail.end());
      EXPECT_EQ(packets(written()), want);
      EXPECT_EQ(kinds(cmd), (std::vector<uint32_t>{KO_CB_PATCH_SITE, KO_CB_START_MARKER}));
      ko_env.debug.store(saved_debug);
    }
    // A secondary wraps the first test in a condition of its own.
    reset_stream();
    cmd->vk.level = VK_COMMAND_BUFFER_LEVEL_SECONDARY;
    ASSERT_TRUE(gmem(true));
    cmd->vk.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    const auto got = packets(written());
    const Packet test = {0x47, {0x21000000, 0x01000001, 0xb}};
    auto it = std::find(got.begin(), got.end(), test);
    ASSERT_NE(it, got.end());
    ASSERT_NE(it, got.begin());
    EXPECT_EQ(*(it - 1), (Packet{0x47, {0x100c0000, 4}}));
  }
}

// A refused pass drops the sites recorded since the last concurrent pass,
// so their packets keep the default 0x08000001 at submission.
TEST_F(KoConcurrentBinning, RefusalDropsSitesSinceLastConcurrentPass) {
  begin("740");
  dev->instance->allow_concurrent_binning = true;
  uint32_t words[3] = {0x08000001, 0x08000001, 0x08000001};
  auto site = [&](int i) {
    util_dynarray_append(&cmd->cb_control_patchpoints, ko_cb_control_patchpoint,
                         (ko_cb_control_patchpoint{KO_CB_PATCH_SITE, &words[i], 1, 0x08000001}));
  };
  site(0);
  ASSERT_TRUE(gmem(true));
  site(1);
  site(2);
  ASSERT_FALSE(gmem(false));
  EXPECT_EQ(kinds(cmd), (std::vector<uint32_t>{KO_CB_PATCH_SITE, KO_CB_START_MARKER, KO_CB_STOP_MARKER}));
  resolve_cb_control_patchpoints(&cmd, 1);
  EXPECT_EQ(words[0], 1u);
  EXPECT_EQ(words[1], 0x08000001u);
  EXPECT_EQ(words[2], 0x08000001u);
}

// A direct pass that may bin concurrently writes both blocks; submission
// keeps the concurrent one only when a concurrent pass follows.
TEST_F(KoConcurrentBinning, DirectBlocks) {
  begin("830");
  dev->instance->allow_concurrent_binning = true;
  auto hook = [&](void (*const *fns)(ko_cmd_buffer *, ko_cs *)) {
    return alone([&](chip c, ko_cs *cs) { fns[c - A7XX](cmd, cs); });
  };
  static void (*const lrz_begin[])(ko_cmd_buffer *, ko_cs *) = {ko_lrz_sysmem_begin<A7XX>, ko_lrz_sysmem_begin<A8XX>};
  static void (*const after_bv[])(ko_cmd_buffer *, ko_cs *) = {ko_lrz_after_bv<A7XX>, ko_lrz_after_bv<A8XX>};
  static void (*const before_br[])(ko_cmd_buffer *, ko_cs *) = {ko_lrz_before_sysmem_br<A7XX>,
                                                               ko_lrz_before_sysmem_br<A8XX>};
  static void (*const cb_begin[])(ko_cmd_buffer *, ko_cs *) = {ko_lrz_cb_begin, ko_lrz_cb_begin};
  auto cat = [](std::initializer_list<std::vector<Packet>> parts) {
    std::vector<Packet> all;
    for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const std::vector<Packet> concurrent =
      cat({{{0x17, {3}},
            {0x1c, {0x20000001}},
            {0x39, {0x82000000, 4, 4}},
            {0x17, {2}},
            {0x3c, {0x33, 5, 0, 0, 0xffffffff, 0}}},
           hook(cb_begin),
           {{0x65, {2}}},
           hook(lrz_begin),
           hook(after_bv),
           {{0x46, {0x09200001, 1}}, {0x65, {0xf}}, {0x17, {1}}, {0x14, {0x12, 1, 0}}},
           hook(before_br)});
  const std::vector<Packet> plain = cat({{{0x17, {0x08000001}}, {0x39, {0x82000000, 4, 0}}}, hook(lrz_begin)});
  on([&](auto c) { ko7_emit_concurrent_binning_sysmem<decltype(c)::value>(cmd, &out); });
  // The command processor skips a no-op's payload: decode the way it reads.
  auto runs = [&] {
    std::vector<Packet> out;
    for (const Packet &p : packets(written()))
      if (p.first != 0x10) out.push_back(p);
    return out;
  };
  EXPECT_EQ(runs(), plain);
  ASSERT_EQ(kinds(cmd), (std::vector<uint32_t>{KO_CB_PATCH_SITE, KO_CB_PATCH_SITE}));
  ko_cb_control_add(cmd, {KO_CB_START_MARKER, nullptr, 0, 0});
  resolve_cb_control_patchpoints(&cmd, 1);
  EXPECT_EQ(runs(), concurrent);
  util_dynarray_clear(&cmd->cb_control_patchpoints);

  // Refused, the pass writes the refusal and the plain LRZ begin only.
  reset_stream();
  dev->instance->allow_concurrent_binning = false;
  on([&](auto c) { ko7_emit_concurrent_binning_sysmem<decltype(c)::value>(cmd, &out); });
  EXPECT_EQ(packets(written()), plain);
  EXPECT_EQ(kinds(cmd), std::vector<uint32_t>{KO_CB_STOP_MARKER});
}

// Submitted together on the simulated GPU, command buffers get their
// thread-control sites patched from the last to the first: 0x1 before a
// pass that bins concurrently, 0x08000001 otherwise; a one-time command
// buffer is written only for 0x1, a simultaneous-use one never, and it
// stops the concurrent pass from reaching the ones before it.
TEST_F(KoConcurrentBinning, SubmissionPatchesSitesBackwards) {
  begin("740");
  dev->instance->allow_concurrent_binning = true;
  const vk_device_dispatch_table &d = dev->vk.dispatch_table;
  const VkDevice h = ko_device_to_handle(dev);
  VkQueue queue;
  d.GetDeviceQueue(h, 0, 0, &queue);
  constexpr uint32_t ONE = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT,
                     SIM = VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT, POISON = 3;
  struct Cmd {
    uint32_t usage;
    bool concurrent_pass;
    uint32_t site; // the start site's word after submission
  };
  const std::vector<std::vector<Cmd>> cases = {
      {{0, false, 1}, {0, true, 1}},
      {{0, false, 0x08000001}, {0, false, 0x08000001}},
      {{ONE, false, 1}, {ONE, true, 1}},
      {{ONE, false, POISON}, {0, false, 0x08000001}},
      {{0, false, 0x08000001}, {SIM, true, POISON}},
  };
  for (const auto &c : cases) {
    std::vector<VkCommandBuffer> cbs;
    std::vector<VkCommandBufferSubmitInfo> infos;
    std::vector<uint32_t *> sites;
    for (const Cmd &m : c) {
      VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                        VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
      VkCommandBuffer cb;
      ASSERT_EQ(d.AllocateCommandBuffers(h, &ai, &cb), VK_SUCCESS);
      VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, m.usage};
      ASSERT_EQ(d.BeginCommandBuffer(cb, &bi), VK_SUCCESS);
      ko_cmd_buffer *k = ko_cmd_buffer_from_handle(cb);
      ASSERT_FALSE(kinds(k).empty());
      // The site the hardware set-up leaves; poisoned to see whether it is
      // written, with a thread control (both threads) that neither patch
      // value is, so that the simulated GPU still runs it.
      uint32_t *site = util_dynarray_element(&k->cb_control_patchpoints, ko_cb_control_patchpoint, 0)->patch;
      *site = POISON;
      if (m.concurrent_pass) {
        ASSERT_TRUE(on([&](auto g) { return ko7_emit_concurrent_binning_gmem<decltype(g)::value>(k, &k->cs, true); }));
      }
      ASSERT_EQ(d.EndCommandBuffer(cb), VK_SUCCESS);
      cbs.push_back(cb);
      sites.push_back(site);
      infos.push_back({VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, nullptr, cb, 0});
    }
    VkSubmitInfo2 info = {VK_STRUCTURE_TYPE_SUBMIT_INFO_2, nullptr, 0, 0, nullptr, uint32_t(infos.size()), infos.data()};
    ASSERT_EQ(d.QueueSubmit2(queue, 1, &info, VK_NULL_HANDLE), VK_SUCCESS);
    ASSERT_EQ(d.QueueWaitIdle(queue), VK_SUCCESS);
    for (size_t i = 0; i < c.size(); i++) EXPECT_EQ(*sites[i], c[i].site) << i;
    d.FreeCommandBuffers(h, pool, uint32_t(cbs.size()), cbs.data());
  }
}

} // namespace

} // namespace concurrent_binning_test
