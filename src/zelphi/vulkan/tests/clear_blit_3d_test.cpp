// The 3D blit path: set-up, runs and teardown as decoded streams on every
// generation, the internal shaders it programs, and the constants and
// descriptors it uploads for sources, destinations and rectangles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "ko_cmd_fixture.h"
#include "zelphi/vulkan/ko_clear_blit.h"
#include "zelphi/vulkan/ko_image_view.h"

namespace clear_blit_3d_test {

namespace {

// Copies the bits through memcpy, so an expected float can be compared with an uploaded word
// exactly: 1.0f gives 0x3f800000.
uint32_t fbits(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}

// per_gen restarts the fixture once for each entry. Tests that branch on gen() need this list to
// reach their A6XX, A7XX and A8XX arms.
constexpr const char *kGpus[] = {"618", "740", "830"};

class R3d : public KoCmd {
protected:
  // An ASSERT inside f leaves just f, not the loop. The check after restart then ends the loop, so
  // a fatal failure on one GPU, or in restart itself, keeps f from running on the next.
  template <typename F> void per_gen(F f) {
    for (const char *gpu : kGpus) {
      SCOPED_TRACE(gpu);
      restart(gpu);
      if (HasFatalFailure()) return;
      f();
    }
  }

  // on_gen hands the lambda a value whose type carries the current generation as a constant, which
  // picks the r3d_ops instance at compile time. The destination is fixed at one sample; the
  // source's count is a parameter because it affects the choice of fragment shader.
  void setup(pipe_format src, pipe_format dst, uint32_t aspect, uint32_t flags, bool clear, bool ubwc = false,
             VkSampleCountFlagBits src_samples = VK_SAMPLE_COUNT_1_BIT) {
    on_gen([&](auto g) {
      r3d_ops<decltype(g)::value>.setup(cmd, &out, src, dst, aspect, flags, clear, ubwc, src_samples,
          VK_SAMPLE_COUNT_1_BIT);
    });
  }
  void teardown() {
    on_gen([&](auto g) { r3d_ops<decltype(g)::value>.teardown(cmd, &out); });
  }
  // Calls r3d_common directly because setup has no parameter for the render-target mask. The type
  // is fixed to a clear.
  void common(uint32_t mask) {
    on_gen([&](auto g) {
      r3d_common<decltype(g)::value>(cmd, &out, R3D_TYPE_CLEAR, mask, false, VK_SAMPLE_COUNT_1_BIT,
          VK_SAMPLE_COUNT_1_BIT);
    });
  }
  // Chooses the ops table at run time, for calls such as dst and dst_buffer that need no
  // generation-typed arguments from the test.
  const blit_path_ops &table() const {
    return gen() == A6XX ? r3d_ops<A6XX> : gen() == A7XX ? r3d_ops<A7XX> : r3d_ops<A8XX>;
  }

  // Register values as the stream leaves them (the last write wins).
  std::map<uint32_t, uint32_t> regs() const {
    // A type 4 packet writes consecutive registers starting at its code: a packet at 0x8822 with
    // two words sets 0x8822 and 0x8823. The map is built afresh from the current stream, so take a
    // copy before reset_stream if the values are needed later.
    std::map<uint32_t, uint32_t> r;
    for (const DecodedPacket &p : written())
      if (p.type == 4)
        for (size_t i = 0; i < p.payload.size(); i++) r[uint32_t(p.code + i)] = p.payload[i];
    return r;
  }
  // Use this for registers that may be absent, since at() on the map from regs() throws for a
  // missing key. It looks inside each packet's range, so a register in the middle of a longer
  // write is found too.
  bool writes(uint32_t reg) const {
    for (const DecodedPacket &p : written())
      if (p.type == 4 && reg >= p.code && reg < p.code + p.payload.size()) return true;
    return false;
  }
  size_t count(uint32_t opcode) const {
    size_t n = 0;
    for (const DecodedPacket &p : written()) n += p.type == 7 && p.code == opcode;
    return n;
  }
  // Whether any payload word carries the low half of `va`.
  bool mentions(uint64_t va) const {
    // Register writes and opcode packets are both searched, so a caller need not know how an
    // address reaches the hardware. The two halves of an address take separate words, which is why
    // one word is compared.
    for (const DecodedPacket &p : written())
      if (std::find(p.payload.begin(), p.payload.end(), uint32_t(va)) != p.payload.end()) return true;
    return false;
  }
  // The CPU copy of sub-stream memory a load packet points at.
  const uint32_t *memory(uint64_t va) const {
    // The address may lie in either array, so both are searched. The end of each buffer is
    // exclusive, and an address in none of them gives null, which callers turn into a test failure
    // with ASSERT_NE.
    for (const ko_bo_array *a : {&cmd->substream_cs.read_only, &cmd->substream_cs.read_write})
      for (uint32_t i = 0; i < a->bo_count; i++) {
        const ko_bo *bo = a->bos[i];
        if (va >= bo->iova && va < bo->iova + bo->size)
          return reinterpret_cast<const uint32_t *>(static_cast<const char *>(bo->map) + (va - bo->iova));
      }
    return nullptr;
  }
  // The data of the n-th state-load packet of `opcode`.
  const uint32_t *loaded(uint32_t opcode, size_t n = 0, uint32_t *word = nullptr) const {
    // The short-circuit makes n count down on packets of this opcode alone: with n = 1 the first
    // match lowers it to 0 and the second is returned. Payload word 0 is the control word, words 1
    // and 2 the low and high address. With too few matches the result is null and *word keeps its
    // old value.
    for (const DecodedPacket &p : written())
      if (p.type == 7 && p.code == opcode && n-- == 0) {
        if (word) *word = p.payload[0];
        return memory(uint64_t(p.payload[2]) << 32 | p.payload[1]);
      }
    return nullptr;
  }
};

// Set-up and teardown bracket register 0x8891, the predicate and the
// primitive counters; the rectangle draws only in between.
TEST_F(R3d, SetupRunTeardownBrackets) {
  per_gen([&] {
    struct Case {
      bool predicate, prims;
    } const cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    // Each combination of the two flags starts from an empty stream, because the whole filtered
    // sequence is compared.
    for (const Case &c : cases) {
      SCOPED_TRACE(c.predicate * 2 + c.prims);
      reset_stream();
      cmd->state.predication_active = c.predicate;
      cmd->state.prims_generated_query_outside_pass = c.prims;
      setup(PIPE_FORMAT_R8G8B8A8_UNORM, PIPE_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT, 0, true);
      // Two runs between one set-up and one teardown show that a run adds one draw and does not
      // repeat the bracket.
      r3d_run(cmd, &out);
      r3d_run(cmd, &out);
      teardown();
      // The flags are cleared after teardown, which must see the same state as the set-up to emit
      // the matching closing packets.
      cmd->state.predication_active = cmd->state.prims_generated_query_outside_pass = false;

      std::vector<Op> seq;
      // Keeps the bracket packets and the draws and drops all other state, so this test checks
      // their relative order without depending on the rest of the set-up.
      for (const Op &o : ops(written()))
        if (o == rg(0x8891, 1) || o == rg(0x8891, 0) || o.code == 0x38 || o.code == 0x1a || o == ev(0x0b) ||
            o == ev(0x0c))
          seq.push_back(o);
      // With both flags set the sequence is 0x8891 = 1, event 0x0c, 0x1a, two draws, 0x1a, 0x8891
      // = 0, event 0x0b. The closing event follows the register write, so the halves are not
      // mirror images.
      std::vector<Op> want;
      want.push_back(rg(0x8891, 1));
      if (c.prims) want.push_back(ev(0x0c));
      if (c.predicate) want.push_back(op(0x1a));
      want.insert(want.end(), {op(0x38), op(0x38)});
      if (c.predicate) want.push_back(op(0x1a));
      want.push_back(rg(0x8891, 0));
      if (c.prims) want.push_back(ev(0x0b));
      EXPECT_EQ(seq, want);
      // The predicate is taken off for the draws and given back after.
      std::vector<uint32_t> pred;
      for (const DecodedPacket &p : written())
        if (p.type == 7 && p.code == 0x1a) pred.push_back(p.payload[0]);
      EXPECT_EQ(pred, c.predicate ? (std::vector<uint32_t>{0, 1}) : std::vector<uint32_t>{});
      for (const DecodedPacket &p : written())
        if (p.type == 7 && p.code == 0x38) {
          EXPECT_EQ(p.payload, (std::vector<uint32_t>{0x88, 1, 2}));
        }
    }
  });
}

// The registers that differ between generations.
TEST_F(R3d, SetupPerGeneration) {
  // regs holds the final values expected after a plain colour blit; absent holds registers the
  // generation must not touch at all. The same register can be in both roles: 0xab1f is absent on
  // A6XX but has a value on the other two.
  struct Want {
    chip gen;
    std::vector<std::pair<uint32_t, uint32_t>> regs;
    std::vector<uint32_t> absent;
  } const wants[] = {
      {A6XX,
       {{0xbb08, 0x0007ff9f}, {0x80a1, 0x00c00000}, {0x8800, 0x00c00000}, {0x80a0, 2}, {0x8100, 0}, {0x9200, 0},
        {0x9208, 9}, {0x80d0, 0}, {0x80d1, 0x7fff7fff}},
       {0xab1f, 0x8812, 0xa9ac, 0xaa04, 0xa9aa}},
      {A7XX,
       {{0xab1f, 0x01fffe9f}, {0x80a1, 0}, {0x8800, 0x00c00000}, {0x8812, 0x3ff}, {0x80a0, 2}, {0xa9ac, 0},
        {0xa9aa, 0}, {0x80f4, 0}, {0x9109, 0}},
       {0xbb08, 0xaa04, 0x8230}},
      {A8XX,
       {{0xab1f, 0x1f}, {0x8231, 0}, {0x8800, 0}, {0x8812, 0x3ff}, {0x8230, 0}, {0xaa04, 0x780}, {0x8212, 0},
        {0x9240, 0}, {0x9248, 9}, {0x8270, 0}, {0x8271, 0x7fff7fff}, {0x8208, 0}},
       {0xbb08, 0x80a0, 0x80a1, 0x9200}},
  };
  per_gen([&] {
    setup(PIPE_FORMAT_R8G8B8A8_UNORM, PIPE_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT, 0, false);
    const auto r = regs();
    for (const Want &w : wants) {
      if (w.gen != gen()) continue;
      for (auto [reg, value] : w.regs) {
        // Stops here with the register number in hex; without it, at() would throw on a missing
        // register and say less.
        ASSERT_TRUE(r.count(reg)) << std::hex << reg;
        EXPECT_EQ(r.at(reg), value) << std::hex << reg;
      }
      for (uint32_t reg : w.absent) EXPECT_FALSE(writes(reg)) << std::hex << reg;
    }
    EXPECT_EQ(r.at(0x8891), 1u);
    EXPECT_EQ(r.at(0xa996), 0x30u); // R8G8B8A8_UNORM
    // A UBWC self-copy takes the other primitive mode on A6XX only.
    reset_stream();
    setup(PIPE_FORMAT_R8G8B8A8_UNORM, PIPE_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT, R3D_FLAG_SELF_COPY,
          false, true);
    // A8XX is skipped because its set-up does not write 0x80a0, and at() would throw.
    if (gen() != A8XX) {
      EXPECT_EQ(regs().at(0x80a0), gen() == A6XX ? 10u : 2u);
    }
    // A tile-memory destination keeps the bin-control registers alone.
    reset_stream();
    setup(PIPE_FORMAT_R8G8B8A8_UNORM, PIPE_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT, R3D_FLAG_GMEM_DST, false);
    // All three rows above expect 0x8800 to be written by a plain blit, so its absence here comes
    // from the tile-memory flag.
    EXPECT_FALSE(writes(0x8800));
  });
}

// The render-target, blend and depth/stencil state after the program, in
// order, up to the end of the set-up.
TEST_F(R3d, StateAfterTheProgramInOrder) {
  // Keeps the order of the list, which matters because the result becomes part of an exact
  // sequence.
  const auto zeros = [](std::initializer_list<uint32_t> regs) {
    std::vector<Op> v;
    for (uint32_t r : regs) v.push_back(rg(r, 0));
    return v;
  };
  per_gen([&] {
    setup(PIPE_FORMAT_R8G8B8A8_UNORM, PIPE_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT, 0, false);
    const bool a8 = gen() == A8XX;
    // The sequence is built in emission order. Generation-specific writes are inserted at the
    // point where they occur, so moving one of these steps changes what the test demands, not just
    // its layout.
    std::vector<Op> want = {rg(0xa98d, 1), rg(0x880c, 1), rg(0xa989, 0), rg(0x8865, 0xffff0000), rg(0x8870, 0),
                            rg(0x8871, 0)};
    for (const Op &o : a8 ? zeros({0x8086, 0x8089, 0x8880, 0x8087}) : zeros({0x8114, 0x8094, 0x8880, 0x8115}))
      want.push_back(o);
    for (const Op &o : zeros({0x8888, 0x8889, 0x8887})) want.push_back(o);
    want.insert(want.end(), {rg(0xa996, 0x30), rg(0x8820, 0x780)});
    if (a8) want.push_back(rg(0xaa04, 0x780));
    want.insert(want.end(), {rg(0x880f, 0), rg(0xa98a, 0), rg(a8 ? 0x8212 : 0x8100, 0), rg(0x8898, 0)});
    if (gen() == A7XX)
      for (const Op &o : zeros({0x810b, 0x8113, 0x88f4, 0xa9ad, 0x80f4})) want.push_back(o);
    if (a8)
      for (const Op &o : zeros({0x810b, 0x810f, 0x88f4, 0xa9ad, 0x8208})) want.push_back(o);
    want.insert(want.end(), {a8 ? rg(0x8230, 0) : rg(0x80a0, 2), rg(0x8891, 1), rg(0x880e, 0)});
    if (gen() != A6XX) want.push_back(rg(0xa9ac, 0));
    // Kept in a named vector because first is an iterator into it. The comparison runs from the
    // first 0xa98d = 1 to the end of the stream, so an extra or missing register write after the
    // program fails as well as a reordered one.
    const std::vector<Op> all = ops(written());
    const auto first = std::find(all.begin(), all.end(), rg(0xa98d, 1));
    ASSERT_NE(first, all.end());
    EXPECT_EQ(std::vector<Op>(first, all.end()), want);
  });
}

// Depth and stencil of a packed format are written as colour channels, and the mask guards the
// aspect that is not copied. For Z24S8, depth alone gives 0x380 and stencil alone 0x400, and
// together they make 0x780. Z24X8 has no stencil to keep, so its depth copy uses the full mask.
TEST_F(R3d, RenderTargetFormatAndWriteMask) {
  // format_a6 applies to A6XX and format_a7 to both later generations. The two differ in just one
  // row, the tile-memory destination.
  struct Case {
    pipe_format src, dst;
    uint32_t aspect, flags;
    bool ubwc;
    uint32_t format_a6, format_a7, mask;
  } const cases[] = {
      {PIPE_FORMAT_Z24_UNORM_S8_UINT, PIPE_FORMAT_Z24_UNORM_S8_UINT, VK_IMAGE_ASPECT_DEPTH_BIT, 0, false, 0x30, 0x30,
       0x380},
      {PIPE_FORMAT_Z24_UNORM_S8_UINT, PIPE_FORMAT_Z24_UNORM_S8_UINT, VK_IMAGE_ASPECT_STENCIL_BIT, 0, false, 0x30,
       0x30, 0x400},
      {PIPE_FORMAT_Z24_UNORM_S8_UINT, PIPE_FORMAT_Z24_UNORM_S8_UINT,
       VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, 0, true, 0x91, 0x91, 0x780},
      // Tile memory takes the UBWC-compatible format from A7XX on.
      {PIPE_FORMAT_Z24_UNORM_S8_UINT, PIPE_FORMAT_Z24_UNORM_S8_UINT, VK_IMAGE_ASPECT_DEPTH_BIT, R3D_FLAG_GMEM_DST,
       false, 0x30, 0x91, 0x380},
      {PIPE_FORMAT_Z24X8_UNORM, PIPE_FORMAT_Z24X8_UNORM, VK_IMAGE_ASPECT_DEPTH_BIT, 0, false, 0x30, 0x30, 0x780},
      // Stencil of a packed image is written as A8: not integer, not sRGB.
      {PIPE_FORMAT_Z24_UNORM_S8_UINT, PIPE_FORMAT_S8_UINT, VK_IMAGE_ASPECT_STENCIL_BIT, 0, false, 0x02, 0x02, 0x780},
      {PIPE_FORMAT_R8G8B8A8_UNORM, PIPE_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_DEPTH_BIT, 0, false, 0x30, 0x30,
       0x780},
      {PIPE_FORMAT_R32_UINT, PIPE_FORMAT_R32_UINT, VK_IMAGE_ASPECT_COLOR_BIT, 0, false, 0x4a | 0x200, 0x4a | 0x200,
       0x780},
      {PIPE_FORMAT_R8G8B8A8_SINT, PIPE_FORMAT_R8G8B8A8_SINT, VK_IMAGE_ASPECT_COLOR_BIT, 0, false, 0x32 | 0x100,
       0x32 | 0x100, 0x780},
  };
  per_gen([&] {
    for (const Case &c : cases) {
      SCOPED_TRACE(util_format_description(c.dst)->name);
      reset_stream();
      setup(c.src, c.dst, c.aspect, c.flags, false, c.ubwc);
      const auto r = regs();
      const uint32_t want_fmt = gen() == A6XX ? c.format_a6 : c.format_a7;
      // For the integer formats the check covers just the two bits that tell them apart, 0x200 for
      // unsigned and 0x100 for signed. The other rows compare the whole register.
      if (c.dst == PIPE_FORMAT_R32_UINT || c.dst == PIPE_FORMAT_R8G8B8A8_SINT)
        EXPECT_EQ(r.at(0xa996) & 0x300, want_fmt & 0x300);
      else
        EXPECT_EQ(r.at(0xa996), want_fmt);
      EXPECT_EQ(r.at(0x8820), c.mask);
      // A8XX carries the write mask in a second register, and the two have to agree.
      if (gen() == A8XX) {
        EXPECT_EQ(r.at(0xaa04), c.mask);
      }
      EXPECT_EQ(r.at(0x880f), 0u);
    }
    reset_stream();
    // The sRGB state lives in two registers, 0x880f and 0xa98a, and both must be set. The rows
    // above, none of them sRGB, expect 0 in the first.
    setup(PIPE_FORMAT_R8G8B8A8_SRGB, PIPE_FORMAT_R8G8B8A8_SRGB, VK_IMAGE_ASPECT_COLOR_BIT, 0, false);
    EXPECT_EQ(regs().at(0x880f), 1u);
    EXPECT_EQ(regs().at(0xa98a), 1u);
  });
}

// Inside a render pass the set-up leaves the cache unit, the window scissor
// and the stomper alone unless asked to force direct-rendering state.
TEST_F(R3d, InsideAPassOnlyWithForcedSysmemState) {
  per_gen([&] {
    // A one-entry command stream on the stack takes the place of the device's own, so opcode 0x3f
    // can be counted. The saved pointer must go back before the lambda returns, or the device
    // would keep a pointer to dead stack memory.
    ko_bo bo = {};
    bo.iova = 0x123450000;
    ko_cs_entry entry = {&bo, 64, 0x40};
    ko_cs stomp = {};
    stomp.entries = &entry;
    stomp.entry_count = 1;
    ko_cs *saved = dev->rp_stomp_cs;
    dev->rp_stomp_cs = &stomp;
    const uint32_t scissor = gen() == A8XX ? 0x8235 : 0x80f0;
    // Gives state.pass a non-null address; here it matters just whether a pass is set.
    int dummy;
    for (bool in_pass : {false, true})
      for (uint32_t flags : {0u, uint32_t(R3D_FLAG_FORCE_SYSMEM_STATE)}) {
        SCOPED_TRACE(in_pass * 2 + (flags != 0));
        reset_stream();
        cmd->state.pass = in_pass ? &dummy : nullptr;
        // Set back before each round. Otherwise the direct-rendering state left by an earlier
        // round would pass for a switch made by this one.
        cmd->state.ccu_state = KO_CCU_GMEM;
        setup(PIPE_FORMAT_R8G8B8A8_UNORM, PIPE_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT, flags, true);
        const bool sysmem = !in_pass || flags;
        EXPECT_EQ(writes(scissor), sysmem);
        EXPECT_EQ(cmd->state.ccu_state == KO_CCU_SYSMEM, sysmem);
        // This packet depends on the pass alone: it is emitted once outside a pass and not at all
        // inside one, even with the force flag set.
        EXPECT_EQ(count(0x3f), in_pass ? 0u : 1u);
        if (sysmem) {
          // The scissor is opened fully, from 0,0 to 0x3fff in both x and y, so no earlier window
          // clips the blit.
          EXPECT_EQ(regs().at(scissor), 0u);
          EXPECT_EQ(regs().at(scissor + 1), 0x3fff3fffu);
        }
      }
    cmd->state.pass = nullptr;
    dev->rp_stomp_cs = saved;
  });
}

// The fragment output table follows the mask: a value per render target up
// to the highest one, 0 for the unwritten ones.
TEST_F(R3d, OutputTableFollowsTheMask) {
  per_gen([&] {
    const auto &v = dev->internal_shader_variants;
    // The clear shader's outputs are packed while the mask may have gaps. For 0b101 the two-target
    // shader is used: target 0 takes its output 0, target 1 gets 0, and target 2 takes its output
    // 1. A zero mask leaves an empty table.
    struct Case {
      uint32_t mask;
      std::vector<uint32_t> want;
    } const cases[] = {
        {1, {ko_fs_color_output_reg(v[GLOBAL_SHADER_CLEAR_FS0 + 1], 0)}},
        {0b101,
         {ko_fs_color_output_reg(v[GLOBAL_SHADER_CLEAR_FS0 + 2], 0), 0,
          ko_fs_color_output_reg(v[GLOBAL_SHADER_CLEAR_FS0 + 2], 1)}},
        {0, {}},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.mask);
      reset_stream();
      common(c.mask);
      // The fragment stage's own table comes first; the mask's replaces it.
      std::vector<uint32_t> got;
      // Each match overwrites got, so the last table in the stream is the one compared.
      for (const DecodedPacket &p : written())
        if (p.type == 4 && p.code == 0xa98e) got = p.payload;
      EXPECT_EQ(got, c.want);
      // The clear shader for that many render targets is the one programmed.
      EXPECT_TRUE(mentions(dev->internal_shader_addresses[GLOBAL_SHADER_CLEAR_FS0 + std::popcount(c.mask)]));
    }
  });
}

// The blit fragment shader by source: multisampled sources are fetched
// per sample, z-scaled blits sample a 3D texture whatever the sample count;
// a clear uses the clear shaders whatever the flags.
TEST_F(R3d, ShaderChoice) {
  // The rows change one input at a time. The rectangle-list flag swaps the vertex shader and keeps
  // the fragment shader, and the last row sets both flags to show that a clear ignores them.
  per_gen([&] {
    struct Case {
      uint32_t flags;
      bool clear;
      VkSampleCountFlagBits samples;
      global_shader vs, fs;
    } const cases[] = {
        {0, false, VK_SAMPLE_COUNT_4_BIT, GLOBAL_SHADER_BLIT_VS, GLOBAL_SHADER_MS_COPY_FS},
        {R3D_FLAG_ZSCALE, false, VK_SAMPLE_COUNT_4_BIT, GLOBAL_SHADER_BLIT_VS, GLOBAL_SHADER_ZSCALE_BLIT_FS},
        {0, false, VK_SAMPLE_COUNT_1_BIT, GLOBAL_SHADER_BLIT_VS, GLOBAL_SHADER_BLIT_FS},
        {R3D_FLAG_RECT_LIST, false, VK_SAMPLE_COUNT_1_BIT, GLOBAL_SHADER_MULTI_BLIT_VS, GLOBAL_SHADER_BLIT_FS},
        {R3D_FLAG_ZSCALE | R3D_FLAG_RECT_LIST, true, VK_SAMPLE_COUNT_1_BIT, GLOBAL_SHADER_CLEAR_VS,
         global_shader(GLOBAL_SHADER_CLEAR_FS0 + 1)},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.fs);
      reset_stream();
      setup(PIPE_FORMAT_R8G8B8A8_UNORM, PIPE_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT, c.flags, c.clear,
            false, c.samples);
      // Goes over every internal shader, so a stray address of an unwanted shader fails just as a
      // missing one does.
      for (uint32_t s = 0; s < GLOBAL_SHADER_COUNT; s++)
        EXPECT_EQ(mentions(dev->internal_shader_addresses[s]), s == c.vs || s == c.fs) << s;
    }
  });
}

TEST_F(R3d, CoordsAndClearValues) {
  start("740");
  // The arguments are destination, source and extent. The destination corners come out as 16,8 and
  // 16+32, 8+4 = 48,12. With a source x of -1 the source corners are 0,0 and 32,4, so the source y
  // of 5 has no effect.
  r3d_coords(cmd, &out, {16, 8}, {-1, 5}, {32, 4});
  uint32_t word = 0;
  const uint32_t *c = loaded(0x32, 0, &word);
  ASSERT_NE(c, nullptr);
  // The field from bit 22 counts groups of four words: 2 for these eight floats, against 1 for the
  // single clear value further down.
  EXPECT_EQ(word, 0u | 1u << 14 | 2u << 16 | 8u << 18 | 2u << 22);
  const uint32_t want[8] = {fbits(16), fbits(8), 0, 0, fbits(48), fbits(12), fbits(32), fbits(4)};
  EXPECT_EQ(std::vector<uint32_t>(c, c + 8), std::vector<uint32_t>(want, want + 8));

  const auto depth = [](float d, uint32_t s = 0) {
    VkClearValue v = {};
    v.depthStencil = {d, s};
    return v;
  };
  // Packed depth is split into byte-sized channels. For Z24S8, 0.5 rounds to 0x800000, whose bytes
  // from the lowest are 0, 0 and 128, and stencil 0x1ff is cut to 0xff, hence 1.0. Z16 rounds
  // 32767.5 up to 32768. Float depth turns negatives and NaN into 0 but lets 2.0 through.
  // Stencil-only 0x1a5 is cut to 0xa5 and stays an integer.
  struct Case {
    const char *name;
    pipe_format format;
    VkClearValue value;
    uint32_t want[4];
  } const cases[] = {
      {"z24s8 0.5, stencil 0x1ff", PIPE_FORMAT_Z24_UNORM_S8_UINT, depth(0.5f, 0x1ff),
       {0, 0, fbits(128 / 255.0f), fbits(1.0f)}},
      {"z24x8 1.0", PIPE_FORMAT_Z24X8_UNORM, depth(1.0f), {fbits(1.0f), fbits(1.0f), fbits(1.0f), 0}},
      {"z16 0.5", PIPE_FORMAT_Z16_UNORM, depth(0.5f), {fbits(32768 / 65535.0f), 0, 0, 0}},
      {"z32 -0.25", PIPE_FORMAT_Z32_FLOAT, depth(-0.25f), {0, 0, 0, 0}},
      {"z32 NaN", PIPE_FORMAT_Z32_FLOAT, depth(NAN), {0, 0, 0, 0}},
      {"z32 2.0", PIPE_FORMAT_Z32_FLOAT, depth(2.0f), {fbits(2.0f), 0, 0, 0}},
      {"s8 as an integer", PIPE_FORMAT_S8_UINT, depth(0.5f, 0x1a5), {0xa5, 0, 0, 0}},
  };
  for (const Case &k : cases) {
    uint32_t got[4];
    r3d_clear_words(k.format, &k.value, got);
    EXPECT_EQ(std::vector<uint32_t>(got, got + 4), std::vector<uint32_t>(k.want, k.want + 4)) << k.name;
  }
  // An integer colour must arrive bit for bit. A value like 0xdeadbeef would not survive a
  // conversion to float and back.
  VkClearValue color = {};
  color.color.uint32[0] = 0xdeadbeef;
  color.color.uint32[3] = 7;
  // Empties the stream so that index 0 below means the clear value's own load packet.
  reset_stream();
  r3d_clear_value(cmd, &out, PIPE_FORMAT_R32G32B32A32_UINT, &color);
  c = loaded(0x34, 0, &word);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(word, 1u << 14 | 2u << 16 | 0xcu << 18 | 1u << 22);
  EXPECT_EQ(std::vector<uint32_t>(c, c + 4), (std::vector<uint32_t>{0xdeadbeef, 0, 0, 7}));
}

// A failed upload is the recording's error and loads nothing.
TEST_F(R3d, UploadFailureIsRecorded) {
  start("740");
  // Presetting the sub-stream's error makes the uploads fail without having to exhaust memory. It
  // is cleared at the end so that the fixture's own teardown does not meet it.
  cmd->substream_cs.error = VK_ERROR_OUT_OF_DEVICE_MEMORY;
  r3d_coords(cmd, &out, {0, 0}, {0, 0}, {1, 1});
  uint32_t desc[16] = {};
  r3d_src_common<A7XX>(cmd, &out, desc, 0, 0, VK_FILTER_NEAREST);
  // No load packet may be emitted, since there is no uploaded memory for it to point at.
  EXPECT_TRUE(written().empty());
  EXPECT_EQ(cmd->vk.recorded_error, VK_ERROR_OUT_OF_DEVICE_MEMORY);
  cmd->substream_cs.error = VK_SUCCESS;
}

// Each channel takes three bits from bit 10 up. Inputs 0 to 3 become codes 3 to 6, 4 becomes 1, 5
// becomes 2 and 6 becomes 0. The word starts with old bits set inside and outside the fields, to
// show that the fields are replaced and their neighbours kept.
TEST(R3dSwizzle, CodesInWordThree) {
  uint32_t desc[16] = {};
  desc[3] = 0xff0003ffu | 0x3ff000u; // fields full, other bits set
  const uint8_t swiz[4] = {2, 1, 0, 5};
  ko_desc_set_swiz(desc, swiz);
  EXPECT_EQ(desc[3], 0xff0003ffu | 5u << 10 | 4u << 13 | 3u << 16 | 2u << 19);
  const uint8_t none[4] = {6, 4, 0, 3};
  ko_desc_set_swiz(desc, none);
  EXPECT_EQ((desc[3] >> 10) & 0xfff, 0u | 1u << 3 | 3u << 6 | 6u << 9);
}

// Layer offsets move the descriptor's base (without its low bits) and, with
// UBWC, its flag address; both in 64 bits.
TEST_F(R3d, SourceLayerAddresses) {
  per_gen([&] {
    const bool a8 = gen() == A8XX;
    // Word positions of the base address and the flag address, low and high halves; A8XX lays its
    // descriptor out differently from the other two.
    const uint32_t lo = a8 ? 0 : 4, hi = a8 ? 1 : 5, flo = a8 ? 4 : 7, fhi = a8 ? 5 : 8;
    // Rebuilds an address from two descriptor words: the lower 17 bits of the high word, and the
    // low word without the bits that do not belong to the address.
    const auto base = [&](const uint32_t *d, uint32_t l, uint32_t h, uint32_t bits) {
      return (uint64_t(d[h] & 0x1ffff) << 32) | (d[l] & ~((1u << bits) - 1));
    };
    const uint32_t drop = a8 ? 6 : 5;
    // Layer 3 at 0x10010 gives an offset of 0x30030, which loses six low bits on A8XX (0x30000)
    // and five elsewhere (0x30020). Layer 5 at 0x40000000 gives 0x140000000, which a 32-bit
    // product would cut to 0x40000000. Without UBWC the flag address stays put although the view
    // has a flag stride.
    struct Case {
      uint32_t layer, layer_size;
      bool ubwc;
      uint64_t want_base, want_flags;
    } const cases[] = {
        {3, 0x10010, true, 0x100000000ull + (a8 ? 0x30000 : 0x30020), 0x200000000ull + 0x300},
        {5, 0x40000000, false, 0x100000000ull + 0x140000000ull, 0x200000000ull},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.layer);
      reset_stream();
      zpl6_view view = {};
      view.format = PIPE_FORMAT_R8G8B8A8_UNORM;
      view.layer_stride = c.layer_size;
      view.ubwc_layer_stride = 0x100;
      uint32_t *d = view.descriptor;
      d[lo] = a8 ? 0x3f : 0x1f; // bits below the address field stay
      // The bits above the address are set so that a carry or a careless overwrite of the high
      // word would show.
      d[hi] = 0x1u | 0xfffe0000u;
      d[flo] = a8 ? 0 : 0;
      d[fhi] = 0x2;
      // On A8XX the UBWC bit shares word 4 with the low flag address, and base() masks it off when
      // that address is compared.
      if (a8) d[4] |= c.ubwc ? 0x4 : 0;
      else d[3] |= c.ubwc ? 1u << 28 : 0;
      on_gen([&](auto g) { r3d_src<decltype(g)::value>(cmd, &out, &view, c.layer, VK_FILTER_LINEAR, view.format); });
      // The sampler's load packet comes first in the stream and the descriptor's second, hence
      // index 1 here and 0 for the sampler. Both point into one upload.
      const uint32_t *got = loaded(0x34, 1);
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(base(got, lo, hi, drop), c.want_base);
      EXPECT_EQ(got[lo] & ((1u << drop) - 1), a8 ? 0x3fu : 0x1fu);
      EXPECT_EQ(got[hi] & 0xfffe0000u, 0xfffe0000u);
      EXPECT_EQ(base(got, flo, fhi, drop), c.want_flags);
      // The sampler (linear) sits 16 words on.
      const uint32_t *sampler = loaded(0x34, 0);
      EXPECT_EQ(sampler, got + 16);
      EXPECT_EQ(sampler[0], a8 ? 0x1242u | 1u << 2 | 1u << 4 : 0x60920u | 1u << 1 | 1u << 3);
      EXPECT_EQ(regs().at(0xa9a7), 1u);
    }
  });
}

TEST_F(R3d, BufferSourceIsALinearTexture) {
  per_gen([&] {
    reset_stream();
    const uint64_t va = 0x1234567c0ull;
    on_gen([&](auto g) {
      // Reading S8 on behalf of a packed depth/stencil format selects the A8 format code, 0x02,
      // the same one the stencil destination uses.
      r3d_src_buffer<decltype(g)::value>(cmd, &out, PIPE_FORMAT_S8_UINT, va, 256, 64, 8,
          PIPE_FORMAT_Z24_UNORM_S8_UINT);
    });
    const uint32_t *d = loaded(0x34, 1);
    ASSERT_NE(d, nullptr);
    if (gen() == A8XX) {
      EXPECT_EQ(d[0], 0x234567c0u);
      EXPECT_EQ(d[1], 0x1u | 1u << 17);
      EXPECT_EQ(d[2], 64u | 8u << 15);
      EXPECT_EQ(d[3] & 0xff, 0x02u); // A8
      // Taken in threes from bit 10, this holds the codes 3, 4, 5 and 6, which is the identity
      // swizzle in the encoding that the swizzle test above checks.
      EXPECT_EQ(d[3] & 0x3ffc00, 0x00358c00u);
      EXPECT_EQ(d[4], 0u);
      EXPECT_EQ(d[6], 256u << 3); // where a view's descriptor keeps its pitch
    } else {
      EXPECT_EQ((d[0] >> 22) & 0xff, 0x02u);
      // The older layout has its swizzle from bit 4 with codes 0, 1, 2 and 3 for identity. The
      // mask leaves bits 0, 1 and 3 unchecked.
      EXPECT_EQ(d[0] & 0xfff4, 0x6880u); // identity swizzle, no sRGB
      EXPECT_EQ(d[1], 64u | 8u << 15);
      EXPECT_EQ(d[2], 0x20000000u | 256u << 7);
      EXPECT_EQ(d[4], 0x234567c0u);
      EXPECT_EQ(d[5], 0x1u);
    }
  });
}

TEST_F(R3d, Destinations) {
  per_gen([&] {
    // Pitch and layer stride are programmed in units of 64 bytes: 0x400 becomes 0x10 and
    // 0x40000000 becomes 0x1000000. Layer 5 lands at 0x240000000, past 32 bits, so the high
    // address register must change as well.
    zpl6_view view = {};
    view.format = PIPE_FORMAT_R8G8B8A8_UNORM;
    view.base_address = 0x100000000ull;
    view.layer_stride = 0x40000000;
    view.pitch = 0x400;
    view.rt_info = 0x12300 | 0x30;
    view.ubwc_enabled = true;
    reset_stream();
    table().dst(&out, &view, 5, view.format);
    auto r = regs();
    EXPECT_EQ(r.at(0x8822), 0x12330u);
    EXPECT_EQ(r.at(0x8823), 0x10u);
    EXPECT_EQ(r.at(0x8824), 0x1000000u);
    EXPECT_EQ(uint64_t(r.at(0x8826)) << 32 | r.at(0x8825), 0x100000000ull + 0x140000000ull);
    EXPECT_EQ(r.at(0x8801), gen() == A6XX ? 1u << 16 : 0u);
    // The low byte of the format is repeated in a second register, whose number differs on A8XX.
    EXPECT_EQ(r.at(gen() == A8XX ? 0x8103 : 0x8102), 0x30u);
    EXPECT_TRUE(writes(0x8903));
    // Stencil written from a packed source goes through A8.
    reset_stream();
    view.format = PIPE_FORMAT_S8_UINT;
    table().dst(&out, &view, 0, PIPE_FORMAT_Z24_UNORM_S8_UINT);
    EXPECT_EQ(regs().at(0x8822) & 0xff, 0x02u);

    reset_stream();
    // A buffer has no layers and no UBWC, so the layer stride is 0 and the flag registers must
    // stay unwritten. The pitch of 0x200 becomes 8, and the address splits into 0x1000 and 0x20.
    table().dst_buffer(&out, PIPE_FORMAT_Z24_UNORM_S8_UINT, 0x2000001000ull, 0x200, PIPE_FORMAT_Z24_UNORM_S8_UINT);
    r = regs();
    EXPECT_EQ(r.at(0x8822) & 0xff, 0x30u);
    EXPECT_EQ(r.at(0x8823), 0x8u);
    EXPECT_EQ(r.at(0x8824), 0u);
    EXPECT_EQ(r.at(0x8825), 0x1000u);
    EXPECT_EQ(r.at(0x8826), 0x20u);
    EXPECT_EQ(r.at(0x8801), 0u);
    EXPECT_FALSE(writes(0x8903));
    EXPECT_FALSE(writes(0x8102));
  });
}

TEST_F(R3d, Scissors) {
  per_gen([&] {
    reset_stream();
    on_gen([&](auto g) { ko6_emit_window_scissor<decltype(g)::value>(&out, 1, 2, 3, 4); });
    const uint32_t a = gen() == A8XX ? 0x8235 : 0x80f0, b = gen() == A8XX ? 0x8507 : 0x840a;
    // Each corner packs x in the low half and y in the high half, so 1,2 is 0x20001. The same
    // scissor goes to two places, and the second word of each pair is checked through regs().
    EXPECT_EQ(ops(written()), (std::vector<Op>{rg(a, 0x20001), rg(b, 0x20001)}));
    EXPECT_EQ(regs().at(a + 1), 0x40003u);
    EXPECT_EQ(regs().at(b + 1), 0x40003u);

    const auto blit = [&](uint32_t view, bool align) {
      reset_stream();
      on_gen([&](auto g) { ko6_emit_blit_scissor<decltype(g)::value>(cmd, &out, view, align); });
      return written();
    };
    cmd->state.render_areas[0] = {{5, 7}, {10, 10}};
    // A render area of zero width must emit nothing: its inclusive right edge, 5 + 0 - 1 = 4,
    // would lie left of its start.
    cmd->state.render_areas[1] = {{5, 7}, {0, 10}};
    EXPECT_TRUE(blit(1, true).empty());
    auto w = blit(0, false);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].code, 0x88d1u);
    // The far corner is inclusive: 5 + 10 - 1 = 14 and 7 + 10 - 1 = 16.
    EXPECT_EQ(w[0].payload, (std::vector<uint32_t>{5 | 7 << 16, 14 | 16 << 16}));
    const uint32_t aw = pdev->info->gmem_align_w, ah = pdev->info->gmem_align_h;
    w = blit(0, true);
    ASSERT_EQ(w.size(), 1u);
    // The exclusive edge is rounded up first and made inclusive after; the other order would give
    // a wrong edge. With an alignment of 16 by 4, for example, x would run from 0 to 15 and y from
    // 4 to 19.
    const uint32_t x2 = (15 + aw - 1) / aw * aw - 1, y2 = (17 + ah - 1) / ah * ah - 1;
    EXPECT_EQ(w[0].payload, (std::vector<uint32_t>{5 / aw * aw | (7 / ah * ah) << 16, x2 | y2 << 16}));
  });
}

} // namespace

} // namespace clear_blit_3d_test
