// Set-draw-state entries, the disable-all packet and the sample-count
// registers.
#include <gtest/gtest.h>

#include <memory>

#include "ko6_fake_gpu.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"

namespace draw_state_test {

namespace {

// The three words of one entry.
std::vector<uint32_t> entry(FakeGpu &gpu, uint32_t id, ko_draw_state st) {
  uint32_t w[3] = {};
  ko_cs cs{};
  // The stream writes straight into the three local words and has no room for a fourth.
  ko_cs_init_external(&cs, gpu.dev(), w, w + 3, 0x100000, false);
  ko_cs_emit_draw_state(&cs, gpu.dev(), id, st);
  // The cursor at the end proves that exactly three words were written.
  EXPECT_EQ(cs.cur, w + 3);
  return {w[0], w[1], w[2]};
}

// One row: the group and its properties, and the first word they must give.
struct EntryCase {
  uint32_t id;
  bool writeable, empty, coherent;
  uint32_t dword0;
};

TEST(DrawStateEntry, DwordZeroByGroupWriteableEmptyAndCacheCoherence) {
  // The first word has the group in its top byte, then the pass mask (1 binning, 2 GMEM, 4
  // sysmem), then dirty (1) and disable (2), and the size in the low half. 0x02110010 is group 2,
  // binning, dirty, 0x10 dwords.
  const EntryCase cases[] = {
      // Vertex groups always re-read; binning-only and GMEM/sysmem masks.
      {1, false, false, false, 0x01610010},
      {2, false, false, false, 0x02110010},
      {6, false, true, false, 0x06130000},
      // Varyings: dirty only when writeable; fragment: always dirty.
      {7, false, false, false, 0x07600010},
      {7, true, false, false, 0x07610010},
      {8, false, false, false, 0x08610010},
      {8, false, true, false, 0x08630000},
      {12, false, false, true, 0x0c610010},
      {15, false, false, false, 0x0f200010},
      {16, true, false, false, 0x10410010},
      // Primitive mode: GMEM only unless the flag caches are coherent.
      {18, false, false, false, 0x12200010},
      {18, false, false, true, 0x12700010},
      // Shading rate: sysmem and binning, never GMEM, without coherence.
      {31, false, false, false, 0x1f500010},
      {31, false, false, true, 0x1f700010},
      {33, false, false, false, 0x21700010},
      {33, true, true, false, 0x21730000},
      {10, false, true, true, 0x0a720000},
  };
  for (const EntryCase &c : cases) {
    // A new device for each row, so the coherence flag of one row cannot reach the next.
    FakeGpu gpu(A7XX);
    gpu.info.has_coherent_ubwc_flag_caches = c.coherent;
    // The empty state keeps an address and has size 0. The other one has an address above 32 bits,
    // so the two address words differ: 0x34567800 and 0x12.
    const ko_draw_state st = c.empty ? ko_draw_state{0x123400, 0, c.writeable}
                                     : ko_draw_state{0x1234567800ull, 0x10, c.writeable};
    SCOPED_TRACE(testing::Message() << "group " << c.id << " writeable " << c.writeable << " empty " << c.empty
                                    << " coherent " << c.coherent);
    EXPECT_EQ(entry(gpu, c.id, st), (std::vector<uint32_t>{c.dword0, uint32_t(st.iova), uint32_t(st.iova >> 32)}));
  }
  // A zero address disables the group even with a size.
  FakeGpu gpu(A6XX);
  // The disable bit is set while the size 8 stays in the word.
  EXPECT_EQ(entry(gpu, 9, {0, 8, false})[0], 0x09720008u);
}

TEST(DrawStateEntry, DisableAllMarksEveryGroupDirty) {
  FakeGpu gpu(A6XX);
  // Zeroed bytes stand in for a command buffer that is not constructed; the test looks at nothing
  // in it but the dirty bits.
  auto mem = std::make_unique<unsigned char[]>(sizeof(ko_cmd_buffer));
  std::memset(mem.get(), 0, sizeof(ko_cmd_buffer));
  auto *cmd = reinterpret_cast<ko_cmd_buffer *>(mem.get());
  // Set beforehand to show that the call adds its bit to the mask and does not replace it.
  cmd->state.dirty = KO_CMD_DIRTY_DESC_SETS;
  gpu.run([&](ko_cs *cs) { ko_disable_draw_states(cmd, cs); });
  ASSERT_EQ(gpu.packets.size(), 1u);
  EXPECT_EQ(gpu.packets[0].code, 0x43u);
  // A single entry with one flag and no address is enough to disable the groups.
  EXPECT_EQ(gpu.packets[0].payload, (std::vector<uint32_t>{0x40000, 0, 0}));
  EXPECT_EQ(cmd->state.dirty, KO_CMD_DIRTY_DESC_SETS | 0x100000u);
}

TEST(DrawStateMsaa, SampleCountRegistersPerGeneration) {
  struct Case {
    uint32_t samples;
    bool off;
    uint32_t l, w;
  };
  // l is the base-2 logarithm of the sample count, with 0 samples treated as 1. w repeats it and
  // adds 4 when multisampling is off, which a single sample implies: 4 samples switched off give 2
  // and 2 | 4 = 6.
  const Case cases[] = {{0, false, 0, 4}, {1, false, 0, 4}, {2, false, 1, 1}, {4, true, 2, 6}, {8, false, 3, 3}};
  for_each_chip([&](auto c) {
    constexpr chip C = decltype(c)::value;
    const uint32_t rast = C == A8XX ? 0x8232 : 0x80a2;
    for (const Case &k : cases) {
      FakeGpu gpu(C);
      const auto w = gpu.run([&](ko_cs *cs) { ko6_emit_msaa<C>(cs, k.samples, k.off); });
      ASSERT_EQ(gpu.packets.size(), 1u);
      EXPECT_EQ(gpu.packets[0].code, 0x5cu);
      // Three register pairs get the same two values. Just the middle pair moves with the
      // generation.
      EXPECT_EQ(w, (std::vector<RegWrite>{{0xb300, k.l},
                                          {0xb301, k.w},
                                          {rast, k.l},
                                          {rast + 1, k.w},
                                          {0x8802, k.l},
                                          {0x8803, k.w}}))
          << "chip " << int(C) << " samples " << k.samples;
    }
  });
}

} // namespace

} // namespace draw_state_test
