// The fixed-function state emitters on every generation: decoded register
// writes against the values the hardware expects, and the sizes callers
// reserve.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "ko6_fake_gpu.h"
#include "zelphi/vulkan/ko6_state.h"
#include "zelphi/vulkan/ko_formats.h"
#include "zelphi/vulkan/ko_instance.h"

namespace fixed_state_test {

namespace {

// Copies the bits with memcpy because a cast would convert the value and a pointer cast would
// break aliasing rules. Comparing bit patterns makes the float checks exact: a register holding
// -0.0 does not match one expected to hold 0.0.
uint32_t fb(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}

// The rest of the state stays zero, so the scissor count is 0 and the depth is not
// negative-one-to-one unless a test sets it afterwards.
vk_viewport_state one_viewport(VkViewport v) {
  vk_viewport_state vp{};
  vp.viewport_count = 1;
  vp.viewports[0] = v;
  return vp;
}

// A device description with an instance behind it, for the emitters that
// read instance options.
struct Gpu : FakeGpu {
  // No ko_instance constructor runs. The memory is zeroed instead, so the options start as zero
  // bytes until a test sets one through inst(). The device keeps a pointer into this object, so a
  // copied Gpu would still point at the original's memory.
  explicit Gpu(chip c) : FakeGpu(c) {
    memset(inst_mem, 0, sizeof(inst_mem));
    pd()->instance = inst();
  }
  ko_instance *inst() { return reinterpret_cast<ko_instance *>(inst_mem); }
  // The words written, checked against `size` (exact) or `max` (bound).
  template <typename F> std::vector<RegWrite> sized(uint32_t size, F &&emit) {
    // The size is checked after the run because dwords() counts the packets that run() recorded.
    // Those belong to the latest run alone, which is why callers can also read dwords() and
    // packets after sized() returns.
    auto w = run(emit);
    EXPECT_EQ(dwords(), size);
    return w;
  }
  // Each packet costs one header dword plus its payload. A lone register in a bunch is 3 dwords:
  // the header, the register address and the value.
  uint32_t dwords() const {
    uint32_t n = 0;
    for (const auto &p : packets) n += 1 + uint32_t(p.payload.size());
    return n;
  }
  alignas(ko_instance) unsigned char inst_mem[sizeof(ko_instance)];
};

// Both ends of the range are included. Write order and repeated writes are kept, so a comparison
// with a list also pins the order.
std::vector<uint32_t> regs_from(const std::vector<RegWrite> &w, uint32_t lo, uint32_t hi) {
  std::vector<uint32_t> out;
  for (const auto &r : w)
    if (r.reg >= lo && r.reg <= hi) out.push_back(r.reg);
  return out;
}

TEST(ViewportState, GuardBandScissorsAndSizeOnEveryGeneration) {
  // The callback receives an object whose type carries the chip as a compile-time value, which is
  // what lets C be a template argument of the emitters below.
  for_each_chip([](auto c) {
    constexpr chip C = decltype(c)::value;
    SCOPED_TRACE(int(C));
    Gpu gpu(C);
    const uint32_t gb = C == A8XX ? 0x8205 : 0x8006;
    const uint32_t sc = C == A8XX ? 0x8270 : 0x80d0;
    const uint32_t tf = C == A8XX ? 0x82d0 : 0x8010;
    vk_rasterization_state rs{};
    // A guard of 0 means the band is not checked for that case. Corners hold x in the low half and
    // y in the high half, and the bottom right one is inclusive: width 1920 from 0 ends at 1919.
    // For {10, 100, 50, -60} the y range runs from 40 up to 100, giving corners (10, 40) and (59,
    // 99).
    struct Case {
      VkViewport v;
      uint32_t guard, tl, br;
    } cases[] = {
        {{0, 0, 1920, 1080, 0, 1}, 0x5dd42, 0, 1919 | 1079u << 16},
        {{0, 0, 256, 1080, 0, 1}, 0x1ff | 0x177u << 10, 0, 255 | 1079u << 16},
        // Negative height flips the scissor; zero width still covers a column.
        {{10, 100, 50, -60, 0, 1}, 0, 10 | 40u << 16, 59 | 99u << 16},
        {{5, 7, 0, 3, 0, 1}, 0, 5 | 7u << 16, 5 | 9u << 16},
        // Corners below zero clamp to zero.
        {{-10.5f, -3, 20, 20, 0, 1}, 0, 0, 9 | 16u << 16},
    };
    for (const Case &k : cases) {
      const vk_viewport_state vp = one_viewport(k.v);
      auto w = gpu.sized(ko6_viewport_size<C>(nullptr, &vp, &rs), [&](ko_cs *cs) { ko6_emit_viewport<C>(cs, &vp, &rs); });
      // One bunch header and 13 register and value pairs: the guard band, two scissor corners, six
      // transform values and four depth range writes, so 1 + 2 * 13 = 27.
      EXPECT_EQ(gpu.dwords(), 27u);
      if (k.guard) {
        EXPECT_EQ(value_of(w, gb), k.guard);
      }
      EXPECT_EQ(value_of(w, sc), k.tl);
      EXPECT_EQ(value_of(w, sc + 1), k.br);
      EXPECT_EQ(value_of(w, tf), fb(k.v.x + k.v.width * 0.5f));
      // The sign of the height survives into the scale, so a height of -60 gives -30. Only the
      // scissor rectangle is put in ascending order.
      EXPECT_EQ(value_of(w, tf + 3), fb(k.v.height * 0.5f));
      // An ASSERT leaves just this lambda call, so it protects the packets[0] access below while
      // the remaining chips still run.
      ASSERT_EQ(gpu.packets.size(), 1u); // one register bunch
      EXPECT_EQ(gpu.packets[0].code, uint32_t(KO_CP_CONTEXT_REG_BUNCH));
    }
    // No viewport: the guard band alone, and the size says so.
    vk_viewport_state none{};
    // With nothing to narrow it, each axis keeps the maximum 0x1ff, and 0x1ff | 0x1ff << 10 is
    // 0x7fdff.
    auto w = gpu.sized(ko6_viewport_size<C>(nullptr, &none, &rs), [&](ko_cs *cs) { ko6_emit_viewport<C>(cs, &none, &rs); });
    EXPECT_EQ(w, (std::vector<RegWrite>{{gb, 0x7fdff}}));
    EXPECT_EQ(gpu.dwords(), 3u);

    // Negative-one-to-one depth halves the z transform.
    vk_viewport_state vp = one_viewport({0, 0, 8, 8, 0.2f, 0.6f});
    vp.depth_clip_negative_one_to_one = true;
    w = gpu.run([&](ko_cs *cs) { ko6_emit_viewport<C>(cs, &vp, &rs); });
    // The range 0.2 to 0.6 is centred on 0.4 with a half extent of 0.2. These are the offset and
    // scale that map -1 to 0.2 and 1 to 0.6.
    EXPECT_EQ(value_of(w, tf + 4), fb((0.2f + 0.6f) * 0.5f));
    EXPECT_EQ(value_of(w, tf + 5), fb((0.6f - 0.2f) * 0.5f));
  });
}

// The guard band from its definition: frexp of the smaller of the two
// distances to the coordinate range's edges, in half-sizes, per axis, the
// narrowest over the viewports; 0x1ff where the distance is below 1, not a
// number, infinite or 256 and more.
uint32_t guard_axis_reference(float offset, float scale) {
  // The scale may be negative for a flipped height, hence fabs. An offset outside the range makes
  // one distance negative, and fmin picks it. A zero scale gives infinity, or NaN for 0/0, in
  // which case fmin returns the other operand.
  const float m = std::fmin((offset + 32768.0f) / std::fabs(scale), (32767.0f - offset) / std::fabs(scale));
  // The comparison is negated so that NaN fails it together with the distances below 1.
  if (!(m >= 1.0f) || !std::isfinite(m)) return 0x1ff;
  int e;
  // frexp returns f in [0.5, 1) with m = f * 2^e. Since m is at least 1 here, e is at least 1 and
  // e - 1 below cannot go negative. An e above 8 means m is 256 or more, too large for the three
  // exponent bits.
  const float f = std::frexp(m, &e);
  if (e > 8) return 0x1ff;
  // Three exponent bits sit above six mantissa bits, and the mantissa is truncated. For a 1920
  // wide viewport at 0, m = (32767 - 960) / 960 = 33.13, so e = 6 and f = 0.5177, giving 5 << 6 |
  // 2 = 0x142.
  return uint32_t(e - 1) << 6 | uint32_t((2.0f * f - 1.0f) * 64.0f);
}

uint32_t guard_band_reference(const vk_viewport_state &vp) {
  // 0x1ff is the largest value of the field, so a viewport whose distance is out of range never
  // narrows the result. The axes are minimised separately, so h and v may come from different
  // viewports.
  uint32_t h = 0x1ff, v = 0x1ff;
  for (uint32_t i = 0; i < vp.viewport_count; i++) {
    const VkViewport &p = vp.viewports[i];
    h = std::min(h, guard_axis_reference(p.x + p.width * 0.5f, p.width * 0.5f));
    v = std::min(v, guard_axis_reference(p.y + p.height * 0.5f, p.height * 0.5f));
  }
  return h | v << 10;
}

TEST(ViewportState, GuardBandFollowsItsDefinitionAtTheEdges) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // Sizes and offsets around the field's limits: distances of exactly 1 and
  // 256 half-sizes and just inside them, zero and infinite sizes, offsets on
  // and past the range's edges, NaN anywhere, flipped heights.
  const VkViewport edges[] = {
      {-32768, 0, 2, 2, 0, 1},          {32766, 0, 2, 2, 0, 1},          {-32767, 0, 2, 2, 0, 1},
      {-128, -128, 256, 256, 0, 1},     {-127.5f, 0, 255, 255, 0, 1},    {-128.25f, 0, 256.5f, 1, 0, 1},
      {0, 0, 0, 0, 0, 1},               {-32768, -32768, 0, 0, 0, 1},    {0, 0, inf, inf, 0, 1},
      {inf, -inf, 4, 4, 0, 1},          {nan, 0, 4, 4, 0, 1},            {0, 0, nan, 4, 0, 1},
      {40000, -40000, 8, 8, 0, 1},      {0, 64, 64, -64, 0, 1},          {1e-30f, 0, 1e-30f, 1e-30f, 0, 1},
      {-1e30f, 0, 2e30f, 1, 0, 1},      {0, 0, 65535, 65535, 0, 1},      {-65536, 0, 131072, 3, 0, 1},
  };
  // The fixed seed repeats the same sequence on each run, so a failure can be reproduced. The
  // generator is shared by the chips, which therefore see different random viewports.
  std::mt19937 rng(122);
  auto fl = [&](float lo, float hi) { return lo + (hi - lo) * float(rng() % 100000) / 100000.0f; };
  for_each_chip([&](auto c) {
    constexpr chip C = decltype(c)::value;
    SCOPED_TRACE(int(C));
    Gpu gpu(C);
    vk_rasterization_state rs{};
    const uint32_t gb = C == A8XX ? 0x8205 : 0x8006;
    // Checks one state both ways: the emitter must write what the reference computes, and the
    // reserved size must match for any viewport count used here.
    auto check = [&](const vk_viewport_state &vp) {
      auto w = gpu.sized(ko6_viewport_size<C>(nullptr, &vp, &rs), [&](ko_cs *cs) { ko6_emit_viewport<C>(cs, &vp, &rs); });
      EXPECT_EQ(value_of(w, gb), guard_band_reference(vp));
    };
    // Some traced cases: x -32768 with width 2 is exactly 1 half-size from the edge and encodes as
    // 0. x 32766 with the same width has distance 0 and encodes as 0x1ff. Width 255 centred on 0
    // gives 32767 / 127.5 = 257, past the limit, so 0x1ff again.
    for (const VkViewport &e : edges) {
      SCOPED_TRACE(testing::Message() << e.x << " " << e.y << " " << e.width << " " << e.height);
      check(one_viewport(e));
      // Beside an ordinary viewport the narrower band wins.
      vk_viewport_state two = one_viewport({0, 0, 1920, 1080, 0, 1});
      two.viewports[1] = e;
      two.viewport_count = 2;
      check(two);
    }
    for (int i = 0; i < 300; i++) {
      vk_viewport_state vp{};
      vp.viewport_count = uint8_t(1 + rng() % 3);
      // Sizes are drawn as powers of two from 1/16 to 131072, which spreads them evenly over
      // magnitudes and reaches distances both below 1 and above 256. Only the height changes sign,
      // as Vulkan allows negative heights but not widths. A braced list is evaluated left to
      // right, so the draws keep a fixed order.
      for (uint32_t k = 0; k < vp.viewport_count; k++)
        vp.viewports[k] = {fl(-40000, 40000), fl(-40000, 40000), std::exp2(fl(-4, 17)), std::exp2(fl(-4, 17)) * (rng() % 2 ? 1 : -1),
                           0, 1};
      check(vp);
    }
  });
}

TEST(ViewportState, DepthClampRangesPerGenerationAndInGivenOrder) {
  for_each_chip([](auto c) {
    constexpr chip C = decltype(c)::value;
    SCOPED_TRACE(int(C));
    Gpu gpu(C);
    vk_viewport_state vp{};
    vp.viewport_count = 2;
    // The first viewport has its depths reversed, 0.8 to 0.2. The checks below expect the clamp
    // range sorted, 0.2 in the first register and 0.8 in the next. This differs from a user range,
    // which is not sorted.
    vp.viewports[0] = {0, 0, 8, 8, 0.8f, 0.2f};
    vp.viewports[1] = {0, 0, 8, 8, 0.3f, 0.4f};
    vk_rasterization_state rs{};
    // From lo0 on, each viewport has a pair of registers, minimum then maximum, so lo0 + 3 is the
    // maximum of the second viewport.
    const uint32_t lo0 = C == A8XX ? 0x80c0 : 0x8070;
    for (bool clamp : {false, true}) {
      rs.depth_clamp_enable = clamp;
      auto w = gpu.sized(ko6_viewport_size<C>(nullptr, &vp, &rs), [&](ko_cs *cs) { ko6_emit_viewport<C>(cs, &vp, &rs); });
      // A6XX has no disabled case: always the viewport's own range.
      const bool unit = C != A6XX && !clamp;
      EXPECT_EQ(value_of(w, lo0), fb(unit ? 0.0f : 0.2f));
      EXPECT_EQ(value_of(w, lo0 + 1), fb(unit ? 1.0f : 0.8f));
      EXPECT_EQ(value_of(w, lo0 + 3), fb(unit ? 1.0f : 0.4f));
      // 0x88c0 holds viewport 0's maximum on A8XX but its minimum on the earlier generations,
      // which is why the expected values swap.
      EXPECT_EQ(value_of(w, 0x88c0), fb(unit ? (C == A8XX ? 1.0f : 0.0f) : (C == A8XX ? 0.8f : 0.2f)));
    }
    // The user range, min and max as given even when min > max.
    vp.depth_clamp_mode = VK_DEPTH_CLAMP_MODE_USER_DEFINED_RANGE_EXT;
    vp.depth_clamp_range = {0.9f, 0.1f};
    // Clamping is switched off here on purpose: the user range must be written on every generation
    // regardless, not the 0 to 1 range that A7XX and A8XX use in the loop above.
    rs.depth_clamp_enable = false;
    auto w = gpu.run([&](ko_cs *cs) { ko6_emit_viewport<C>(cs, &vp, &rs); });
    EXPECT_EQ(value_of(w, lo0), fb(0.9f));
    EXPECT_EQ(value_of(w, lo0 + 1), fb(0.1f));
    EXPECT_EQ(value_of(w, lo0 + 2), fb(0.9f));
    // A8XX writes four registers for each viewport. The earlier generations write the 0x88c0 pair
    // once, after viewport 0, and give viewport 1 only its own pair.
    const std::vector<uint32_t> order =
        C == A8XX ? std::vector<uint32_t>{0x80c0, 0x80c1, 0x88b0, 0x88c0, 0x80c2, 0x80c3, 0x88b1, 0x88c1}
                  : std::vector<uint32_t>{0x8070, 0x8071, 0x88c0, 0x88c1, 0x8072, 0x8073};
    std::vector<uint32_t> got;
    for (const auto &r : w)
      if ((r.reg >= lo0 && r.reg < lo0 + 4) || (r.reg >= 0x88b0 && r.reg <= 0x88c1)) got.push_back(r.reg);
    EXPECT_EQ(got, order);
  });
}

TEST(ScissorState, ClampsEmptyScissorsAndExactSize) {
  for_each_chip([](auto c) {
    constexpr chip C = decltype(c)::value;
    Gpu gpu(C);
    vk_viewport_state vp{};
    vp.scissor_count = 3;
    // The three cases are an offset past the limit, an empty extent and an end past the limit.
    // 40000 clamps to 0x7fff at both corners. 30000 + 5000 - 1 = 34999 clamps at the bottom right
    // only, while y 100 with height 1 gives 100 at both corners.
    vp.scissors[0] = {{40000, 5}, {10, 10}};
    vp.scissors[1] = {{3, 4}, {0, 10}};
    vp.scissors[2] = {{30000, 100}, {5000, 1}};
    auto w = gpu.sized(ko6_scissor_size<C>(nullptr, &vp), [&](ko_cs *cs) { ko6_emit_scissor<C>(cs, &vp); });
    // A8XX moved the screen scissors (where the 3D blit path opens them).
    const uint32_t sc = C == A8XX ? 0x8240 : 0x80b0;
    // Because the bottom right corner is inclusive, equal corners would still cover one pixel. The
    // empty scissor is therefore written as (1, 1) to (0, 0), with its start beyond its end.
    EXPECT_EQ(w, (std::vector<RegWrite>{{sc, 0x7fff | 5u << 16},
                                         {sc + 1, 0x7fff | 14u << 16},
                                         {sc + 2, 0x00010001},
                                         {sc + 3, 0},
                                         {sc + 4, 30000 | 100u << 16},
                                         {sc + 5, 0x7fff | 100u << 16}}));
    // Without scissors the single dword is a packet of its own.
    vk_viewport_state none{};
    gpu.sized(ko6_scissor_size<C>(nullptr, &none), [&](ko_cs *cs) { ko6_emit_scissor<C>(cs, &none); });
  });
}

// A plain starting point for the rasterizer tests: no culling, no depth bias, clamping off and
// conservative mode disabled all follow from the zero initialisation. Tests that change a field
// start again from here so that settings don't leak between cases.
vk_rasterization_state base_rast() {
  vk_rasterization_state rs{};
  rs.depth_clip_enable = VK_DEPTH_CLIP_ENABLE_TRUE;
  rs.line.width = 1.0f;
  rs.line.mode = VK_LINE_RASTERIZATION_MODE_BRESENHAM;
  return rs;
}

TEST(RasterizerState, FieldsAndRegisterOrderPerGeneration) {
  for_each_chip([](auto c) {
    constexpr chip C = decltype(c)::value;
    SCOPED_TRACE(int(C));
    Gpu gpu(C);
    vk_viewport_state vp{};
    const uint32_t cull = C == A8XX ? 0x8209 : 0x8090, clip = C == A8XX ? 0x8200 : 0x8000;
    const uint32_t fill = C == A8XX ? 0x930e : 0x9108;

    vk_rasterization_state rs = base_rast();
    rs.line.width = 2.5f;
    rs.cull_mode = VK_CULL_MODE_BACK_BIT;
    rs.front_face = VK_FRONT_FACE_CLOCKWISE;
    rs.polygon_mode = VK_POLYGON_MODE_POINT;
    rs.depth_bias.enable = true;
    rs.line.mode = VK_LINE_RASTERIZATION_MODE_RECTANGULAR;
    auto w = gpu.run([&](ko_cs *cs) { ko6_emit_rast<C>(cs, &rs, &vp, true, false, false); });
    // The first flag alone sets bits 17 and 18 before A8XX, and just bit 17 on A8XX.
    const uint32_t mv = C == A8XX ? 1u << 17 : 3u << 17;
    // Back face culling is 2 and clockwise front faces add 4. The line width 2.5 is stored as 5
    // from bit 3, two units per pixel of width. Bit 11 is the depth bias and bit 13 the
    // rectangular line mode.
    EXPECT_EQ(value_of(w, cull), 2u | 4u | 5u << 3 | 1u << 11 | 1u << 13 | mv);
    EXPECT_EQ(value_of(w, fill), 1u);
    if (C == A8XX) {
      EXPECT_EQ(value_of(w, 0x820c), 1u);
    }

    // Depth clip "unless clamped": off only with clamping on.
    for (bool clamp : {false, true}) {
      rs = base_rast();
      rs.depth_clip_enable = VK_DEPTH_CLIP_ENABLE_NOT_CLAMP;
      rs.depth_clamp_enable = clamp;
      w = gpu.run([&](ko_cs *cs) { ko6_emit_rast<C>(cs, &rs, &vp, false, false, false); });
      EXPECT_EQ(*value_of(w, clip) & 6, clamp ? 6u : 0u);
      // Bit 5 drops out only on A6XX with clamping off. The later generations keep it set, which
      // goes with the 0 to 1 range that the viewport emitter writes for them in that state.
      EXPECT_EQ(*value_of(w, clip) & 0xe0, (C == A6XX && !clamp ? 0u : 0x20u) | 0xc0u);
    }

    // The register lists and the exact sizes reserved for them.
    rs = base_rast();
    w = gpu.run([&](ko_cs *cs) { ko6_emit_rast<C>(cs, &rs, &vp, false, false, false); });
    std::vector<uint32_t> order;
    for (const auto &r : w) order.push_back(r.reg);
    // The vectors are compared whole, so a register that is added, dropped or moved fails the test
    // for its generation.
    const std::vector<uint32_t> expect =
        C == A6XX   ? std::vector<uint32_t>{0x8090, 0x8000, 0x9108, 0x9981, 0x9107, 0x9980, 0x8091, 0x8092}
        : C == A7XX ? std::vector<uint32_t>{0x8090, 0x8000, 0x9108, 0x9809, 0x9307, 0x9107, 0x9317, 0x8801,
                                            0x8116, 0xa9aa, 0x980a, 0x8099, 0x8091, 0x8092}
                    : std::vector<uint32_t>{0x8209, 0x820c, 0x8200, 0x930e, 0x9812, 0x8211, 0x9306, 0x930d,
                                            0x8801, 0x8088, 0xa9aa, 0x9b08, 0x820d, 0x820a, 0x820b};
    EXPECT_EQ(order, expect);
    EXPECT_EQ(value_of(w, C == A8XX ? 0x820a : 0x8091), 0xffc00001u);
    EXPECT_EQ(value_of(w, C == A8XX ? 0x820b : 0x8092), 0x10u);
    // Each register is its own two-dword packet except the last two, which are adjacent and share
    // a header. That gives 2n - 1 dwords: 15 for 8 registers, 27 for 14 and 29 for 15.
    EXPECT_EQ(gpu.dwords(), C == A6XX ? 15u : C == A7XX ? 27u : 29u);
  });
}

TEST(RasterizerState, ConservativeFsDisabledAndA6xxVariants) {
  Gpu a7(A7XX);
  vk_viewport_state vp{};
  // Only overestimation turns the feature on; the extra size then chooses 5 over 3.
  // Underestimation is expected to write the same 0 as the disabled mode.
  struct {
    uint32_t mode;
    float extra;
    uint32_t cntl;
  } cases[] = {{VK_CONSERVATIVE_RASTERIZATION_MODE_OVERESTIMATE_EXT, 0.5f, 5},
               {VK_CONSERVATIVE_RASTERIZATION_MODE_OVERESTIMATE_EXT, 0.0f, 3},
               {VK_CONSERVATIVE_RASTERIZATION_MODE_UNDERESTIMATE_EXT, 0.5f, 0},
               {VK_CONSERVATIVE_RASTERIZATION_MODE_DISABLED_EXT, 0.0f, 0}};
  for (const auto &k : cases) {
    vk_rasterization_state rs = base_rast();
    rs.conservative_mode = k.mode;
    rs.extra_primitive_overestimation_size = k.extra;
    auto w = a7.run([&](ko_cs *cs) { ko6_emit_rast<A7XX>(cs, &rs, &vp, false, false, false); });
    EXPECT_EQ(value_of(w, 0x8099), k.cntl);
    // Bit 11 of 0x8801 has to agree with 0x8099: set whenever the control value is non-zero.
    EXPECT_EQ(*value_of(w, 0x8801) >> 11 & 1, k.cntl ? 1u : 0u);
  }
  vk_rasterization_state rs = base_rast();
  // All three flags are on while conservative mode is off, so 0x8801 holds 0x80 alone, without bit
  // 11. The field at bit 17 of 0x8090 reaches 7 here, one bit more than the first flag gives by
  // itself.
  auto w = a7.run([&](ko_cs *cs) { ko6_emit_rast<A7XX>(cs, &rs, &vp, true, true, true); });
  EXPECT_EQ(value_of(w, 0x8801), 0x80u);
  EXPECT_EQ(value_of(w, 0x8116), 0x80u);
  EXPECT_EQ(value_of(w, 0xa9aa), 1u);
  EXPECT_EQ(*value_of(w, 0x8090) >> 17 & 7, 7u);

  Gpu a6(A6XX);
  const auto plain = a6.run([&](ko_cs *cs) { ko6_emit_rast<A6XX>(cs, &rs, &vp, false, false, false); });
  // The last flag must make no difference on A6XX, whose register list contains none of 0x8801,
  // 0x8116 and 0xa9aa.
  EXPECT_EQ(a6.run([&](ko_cs *cs) { ko6_emit_rast<A6XX>(cs, &rs, &vp, false, false, true); }), plain);
  a6.info.is_a702 = true;
  a6.run([&](ko_cs *cs) { ko6_emit_rast<A6XX>(cs, &rs, &vp, false, false, false); });
  // One more single-register packet than the usual 15 dwords.
  EXPECT_EQ(a6.dwords(), 17u);
  // The emitter reads the device info on each run, so this flag is cleared to measure the next one
  // by itself. The four shading rate registers are not adjacent and take a header each: 15 + 4 * 2
  // = 23.
  a6.info.is_a702 = false;
  a6.info.has_legacy_pipeline_shading_rate = true;
  w = a6.run([&](ko_cs *cs) { ko6_emit_rast<A6XX>(cs, &rs, &vp, false, false, false); });
  EXPECT_EQ(a6.dwords(), 23u);
  EXPECT_EQ(regs_from(w, 0x8a00, 0x8a30), (std::vector<uint32_t>{0x8a00, 0x8a10, 0x8a20, 0x8a30}));
}

TEST(DepthStencilState, StencilNeedsAnAttachmentOpsAlwaysWritten) {
  for_each_chip([](auto c) {
    constexpr chip C = decltype(c)::value;
    Gpu gpu(C);
    vk_depth_stencil_state ds{};
    ds.stencil.test_enable = true;
    ds.stencil.front = {{1, 2, 3, 4}, 0x11, 0x22, 0x33};
    ds.stencil.back = {{5, 6, 7, 3}, 0x44, 0x55, 0x66};
    vk_render_pass_state rp{};
    // The initialisers above give three operations and then the comparison, but the register
    // starts with the comparison at bit 8, followed by the operations in order, three bits each.
    // The back face repeats the layout 12 bits higher.
    const uint32_t ops = 4u << 8 | 1u << 11 | 2u << 14 | 3u << 17 | 3u << 20 | 5u << 23 | 6u << 26 | 7u << 29;
    const uint32_t mirror = C == A8XX ? 0x8087 : 0x8115;
    // Bit 0x200 marks the stencil attachment. Without it the three enable bits drop to 0 although
    // the test is enabled in the state, while the operations, masks and references are still
    // written.
    for (uint32_t att : {0u, 0x200u}) {
      rp.attachments = att;
      auto w = gpu.sized(KO6_DS_SIZE, [&](ko_cs *cs) { ko6_emit_depth_stencil<C>(cs, &ds, &rp); });
      const uint32_t en = att ? 7 : 0;
      // In the mask and reference registers the front face takes the low byte and the back face
      // the next, so 0x11 and 0x44 become 0x4411.
      EXPECT_EQ(w, (std::vector<RegWrite>{{0x8880, ops | en}, {mirror, en & 1}, {0x8888, 0x4411},
                                           {0x8889, 0x5522}, {0x8887, 0x6633}}));
    }
  });
}

TEST(DepthStencilState, DepthControlTestReadBoundsAndQuirk) {
  for_each_chip([](auto c) {
    constexpr chip C = decltype(c)::value;
    SCOPED_TRACE(int(C));
    Gpu gpu(C);
    vk_render_pass_state rp{};
    rp.attachments = 0x100;
    vk_rasterization_state rs{};
    const uint32_t fixed = 1u << 5 | (C == A8XX ? 1u << 8 : 0);
    const uint32_t mirror = C == A8XX ? 0x8086 : 0x8114;
    // In cntl, bit 0 is the test, bit 1 the write, bits 2 to 4 the comparison, bit 6 the depth
    // read and bit 7 the bounds test. ALWAYS needs no read. Writes are dropped when the test is
    // off. With the quirk, a bounds test alone forces the depth test on with ALWAYS, so it rejects
    // nothing itself, and the write stays off. Without a bounds test the quirk changes nothing.
    struct Case {
      bool test, write, bounds, quirk;
      uint32_t op, cntl;
    } cases[] = {
        {true, true, false, false, VK_COMPARE_OP_LESS, 1 | 2 | 1 << 2 | 1 << 6},
        {true, false, false, false, VK_COMPARE_OP_ALWAYS, 1 | 7 << 2},
        {false, true, true, true, VK_COMPARE_OP_LESS, 1 | 7 << 2 | 1 << 6 | 1 << 7},
        {false, true, true, false, VK_COMPARE_OP_LESS, 1 << 2 | 1 << 6 | 1 << 7},
        {false, true, false, true, VK_COMPARE_OP_GREATER, 4 << 2},
    };
    for (const Case &k : cases) {
      gpu.info.depth_bounds_require_depth_test_quirk = k.quirk;
      vk_depth_stencil_state ds{};
      ds.depth = {k.test, k.write, k.op, {k.bounds, 0.25f, 0.75f}};
      // Clamping is turned on for A6XX so that bit 5 of the expected value holds on every
      // generation; the others set it with clamping off.
      rs.depth_clamp_enable = C == A6XX;
      auto w = gpu.sized(KO6_RB_DEPTH_CNTL_SIZE, [&](ko_cs *cs) { ko6_emit_rb_depth_cntl<C>(cs, &ds, &rp, &rs); });
      EXPECT_EQ(value_of(w, 0x8871), k.cntl | fixed);
      EXPECT_EQ(value_of(w, mirror), k.cntl & 1);
      EXPECT_EQ(value_of(w, 0x8878), fb(0.25f));
      EXPECT_EQ(value_of(w, 0x8879), fb(0.75f));
    }
    // No depth attachment: everything zero whatever the state enables.
    rp.attachments = 0;
    vk_depth_stencil_state ds{};
    ds.depth = {true, true, VK_COMPARE_OP_LESS, {true, 0.25f, 0.75f}};
    auto w = gpu.sized(KO6_RB_DEPTH_CNTL_SIZE, [&](ko_cs *cs) { ko6_emit_rb_depth_cntl<C>(cs, &ds, &rp, &rs); });
    // Even the bits that were constant in the cases above disappear, and the bounds are written as
    // 0 instead of 0.25 and 0.75.
    EXPECT_EQ(w, (std::vector<RegWrite>{{0x8871, 0}, {mirror, 0}, {0x8878, 0}, {0x8879, 0}}));
  });
}

// Maps each attachment to its own location. A zeroed map would instead send all of them to
// location 0.
vk_color_attachment_location_state identity() {
  vk_color_attachment_location_state cal{};
  for (uint32_t i = 0; i < VK_MAX_COLOR_ATTACHMENTS_ZUNA; i++) cal.color_map[i] = uint8_t(i);
  return cal;
}

// Builds n attachments that write all four channels with blending off. The destination factors
// stay 0, which is VK_BLEND_FACTOR_ZERO, so turning blending on without further changes still
// means a plain overwrite.
vk_color_blend_state opaque(uint32_t n) {
  vk_color_blend_state cb{};
  cb.attachment_count = uint8_t(n);
  cb.color_write_enables = 0xff;
  for (uint32_t i = 0; i < n; i++) {
    cb.attachments[i].write_mask = 0xf;
    cb.attachments[i].src_color_blend_factor = cb.attachments[i].src_alpha_blend_factor = VK_BLEND_FACTOR_ONE;
  }
  return cb;
}

TEST(BlendState, RegistersPerAttachmentLocationAndFlags) {
  for_each_chip([](auto c) {
    constexpr chip C = decltype(c)::value;
    SCOPED_TRACE(int(C));
    Gpu gpu(C);
    vk_render_pass_state rp{};
    rp.color_attachment_formats[0] = VK_FORMAT_R8G8B8A8_UNORM;
    rp.color_attachment_formats[1] = VK_FORMAT_R16G16B16A16_SFLOAT;
    rp.color_attachment_formats[2] = VK_FORMAT_R8G8B8A8_UNORM;
    vk_color_blend_state cb = opaque(3);
    auto &a = cb.attachments[0];
    a.blend_enable = true;
    a.src_color_blend_factor = VK_BLEND_FACTOR_SRC_ALPHA;
    a.dst_color_blend_factor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    a.color_blend_op = VK_BLEND_OP_REVERSE_SUBTRACT;
    a.src_alpha_blend_factor = VK_BLEND_FACTOR_ONE;
    a.dst_alpha_blend_factor = VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA; // dual source through alpha only
    a.alpha_blend_op = VK_BLEND_OP_MAX;
    a.write_mask = 0x7;
    vk_color_attachment_location_state cal = identity();
    // Attachment 1 is sent to location 5, so its registers must appear in block 5 and not in block
    // 1. Blocks are 8 registers apart.
    cal.color_map[1] = 5;
    cal.color_map[2] = 255; // not written: no registers, no location
    const uint32_t mrt_blocks = C == A8XX ? 5 : 3;
    // The fixed part is four single-register packets, 8 dwords. Each attachment that is written
    // adds a header and two registers, and on A8XX a further two-dword packet. Only two of the
    // three attachments have a location.
    auto w = gpu.sized(8 + 2 * mrt_blocks, [&](ko_cs *cs) {
      ko6_emit_blend<C>(cs, &cb, &cal, &rp, true, true, 0xabcd);
    });
    const uint32_t ctl0 = 3 | 7u << 7; // logic op CLEAR: rop 0
    EXPECT_EQ(value_of(w, 0x8820), ctl0);
    // The colour equation fills the low half and the alpha equation the high half, each as source
    // factor, operation and destination factor at bits 0, 5 and 8 of its half.
    EXPECT_EQ(value_of(w, 0x8821), 0x6u | 2u << 5 | 0x7u << 8 | 0x1u << 16 | 4u << 21 | 0x17u << 24);
    EXPECT_EQ(value_of(w, 0x8820 + 8 * 5), 0xfu << 7);
    EXPECT_FALSE(value_of(w, 0x8820 + 8 * 2).has_value());
    // Bit 0 marks attachment 0 as blending. Bit 9 must be set even though the second source
    // appears only in an alpha factor, and bit 10 is alpha to coverage.
    const uint32_t flags = 1 | 0x100 | 1u << 9 | 1u << 10;
    EXPECT_EQ(value_of(w, 0xa989), flags | (C == A8XX ? 1u << 11 : 0));
    EXPECT_EQ(value_of(w, 0x8865), flags | 1u << 11 | 0xabcdu << 16);
    // The count is the highest written location plus one, not the number of attachments: location
    // 5 gives 6 even though only two locations are in use.
    EXPECT_EQ(value_of(w, 0xa98d), 6u);
    EXPECT_EQ(value_of(w, 0x880c), 6u);
    if (C == A8XX) {
      EXPECT_EQ(value_of(w, 0xaa04), 3u | 7u << 7);
      EXPECT_EQ(value_of(w, 0xaa09), 0xfu << 7);
    }

    // Emulated alpha to coverage leaves the hardware bit clear; with no
    // attachments it still needs one slot.
    gpu.inst()->options.emulate_alpha_to_coverage = true;
    vk_color_blend_state none{};
    w = gpu.run([&](ko_cs *cs) { ko6_emit_blend<C>(cs, &none, &cal, &rp, true, false, 0xffff); });
    EXPECT_EQ(*value_of(w, 0xa989) & 0x400, 0u);
    EXPECT_EQ(value_of(w, 0xa98d), 0u);
    gpu.inst()->options.emulate_alpha_to_coverage = false;
    w = gpu.run([&](ko_cs *cs) { ko6_emit_blend<C>(cs, &none, &cal, &rp, true, false, 0xffff); });
    // The same call without the emulation sets the hardware bit and counts one slot. That slot's
    // control is written as 0, so it has no blending and no write mask.
    EXPECT_EQ(*value_of(w, 0xa989) & 0x400, 0x400u);
    EXPECT_EQ(value_of(w, 0x8820), 0u);
    EXPECT_EQ(value_of(w, 0xa98d), 1u);
  });
}

TEST(BlendState, LogicOpsApplyOnlyToFixedPointFormats) {
  Gpu gpu(A7XX);
  vk_render_pass_state rp{};
  // The formats are normalised, float, sRGB and undefined. The logic op is enabled for the first
  // and the last only; an undefined format counts as eligible.
  rp.color_attachment_formats[0] = VK_FORMAT_R8G8B8A8_UNORM;
  rp.color_attachment_formats[1] = VK_FORMAT_R32_SFLOAT;
  rp.color_attachment_formats[2] = VK_FORMAT_R8G8B8A8_SRGB;
  rp.color_attachment_formats[3] = VK_FORMAT_UNDEFINED;
  vk_color_blend_state cb = opaque(4);
  cb.logic_op_enable = true;
  cb.logic_op = VK_LOGIC_OP_XOR;
  cb.attachments[0].blend_enable = true; // blending is off under a logic op
  const auto cal = identity();
  auto w = gpu.run([&](ko_cs *cs) { ko6_emit_blend<A7XX>(cs, &cb, &cal, &rp, false, false, 0); });
  // The low bits mark the attachments that read the destination. XOR does, so the two eligible
  // attachments, 0 and 3, give 0x9.
  EXPECT_EQ(*value_of(w, 0xa989) & 0xff, 0x9u);
  // The logic op code sits at bit 3 and the write mask at bit 7 for all four attachments. Bit 2,
  // which enables the op, is what differs between them. Attachment 0 has no blend bits despite its
  // blend_enable.
  const uint32_t rop = 0x6u << 3 | 0xfu << 7;
  EXPECT_EQ(value_of(w, 0x8820), rop | 4u);
  EXPECT_EQ(value_of(w, 0x8828), rop);
  EXPECT_EQ(value_of(w, 0x8830), rop);
  EXPECT_EQ(value_of(w, 0x8838), rop | 4u);
  // COPY does not read the destination, so nothing is read.
  cb.logic_op = VK_LOGIC_OP_COPY;
  w = gpu.run([&](ko_cs *cs) { ko6_emit_blend<A7XX>(cs, &cb, &cal, &rp, false, false, 0); });
  EXPECT_EQ(*value_of(w, 0xa989) & 0xff, 0u);
  // The hardware code is the Vulkan logic op with its four bits reversed: COPY, 3, becomes 12,
  // AND, 1, becomes 8, and XOR, 6, stays 6.
  for (uint32_t i = 0; i < 16; i++)
    EXPECT_EQ(ko6_rop::lookup[i], ((i & 1) << 3 | (i & 2) << 1 | (i & 4) >> 1 | (i & 8) >> 3)) << i;
}

TEST(BlendState, LrzClassAndBandwidth) {
  // Class 0 is expected for a complete overwrite and 2 when nothing is written. Class 1 covers a
  // partial write, a destination read, or a second attachment without a format. The byte count
  // doubles when the destination is read: RGB of RGBA8 blended is 3 written plus 3 read, 6. For
  // R32 the red channel alone is a complete write.
  struct Case {
    const char *name;
    uint32_t n;
    uint32_t formats[2];
    uint8_t cwe, mask0;
    bool blend, logic_xor;
    uint32_t cls, bytes;
  } cases[] = {
      {"xor without attachments", 0, {}, 0xff, 0xf, false, true, 1, 0},
      {"two attachments, one present and written", 2, {VK_FORMAT_R8G8B8A8_UNORM, 0}, 0xff, 0xf, false, false, 1, 4},
      {"no writes", 1, {VK_FORMAT_R8G8B8A8_UNORM}, 0, 0xf, false, false, 2, 0},
      {"rgb of rgba8 blended", 1, {VK_FORMAT_R8G8B8A8_UNORM}, 0xff, 0x7, true, false, 1, 6},
      {"opaque full write", 1, {VK_FORMAT_R8G8B8A8_UNORM}, 0xff, 0xf, false, false, 0, 4},
      {"r32 written through red", 1, {VK_FORMAT_R32_SFLOAT}, 0xff, 0x1, false, false, 0, 4},
      {"xor reads the destination", 1, {VK_FORMAT_R8G8B8A8_UNORM}, 0xff, 0xf, false, true, 1, 8},
      {"no formats", 1, {0}, 0xff, 0xf, false, false, 0, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    vk_render_pass_state rp{};
    rp.color_attachment_formats[0] = k.formats[0];
    rp.color_attachment_formats[1] = k.formats[1];
    vk_color_blend_state cb = opaque(k.n);
    cb.color_write_enables = k.cwe;
    cb.attachments[0].write_mask = k.mask0;
    cb.attachments[0].blend_enable = k.blend;
    cb.logic_op_enable = k.logic_xor;
    cb.logic_op = VK_LOGIC_OP_XOR;
    EXPECT_EQ(ko6_calc_blend_lrz(&cb, &rp), k.cls);
    ko_bandwidth bw{};
    ko_calc_bandwidth(&bw, &cb, &rp);
    EXPECT_EQ(bw.color_bandwidth_per_sample, k.bytes);
    EXPECT_TRUE(bw.valid);
  }
  // Depth and stencil sizes come from their own channels; absent ones stay.
  vk_render_pass_state rp{};
  rp.attachments = 0x300;
  rp.depth_attachment_format = rp.stencil_attachment_format = VK_FORMAT_D24_UNORM_S8_UINT;
  vk_color_blend_state cb{};
  // The 77s are markers that show which fields the call overwrites, and valid starts out false.
  ko_bandwidth bw{0, 77, 77, false};
  ko_calc_bandwidth(&bw, &cb, &rp);
  // Depth and stencil are counted in bits, 24 and 8, whereas the colour figure in the table above
  // is in bytes.
  EXPECT_EQ(bw.depth_cpp_per_sample, 24u);
  EXPECT_EQ(bw.stencil_cpp_per_sample, 8u);
  rp.attachments = 0x100;
  rp.depth_attachment_format = VK_FORMAT_D32_SFLOAT;
  bw.stencil_cpp_per_sample = 77;
  ko_calc_bandwidth(&bw, &cb, &rp);
  EXPECT_EQ(bw.depth_cpp_per_sample, 32u);
  // Only the depth bit is set in this second call, so the stencil field must still hold the
  // marker.
  EXPECT_EQ(bw.stencil_cpp_per_sample, 77u);
}

TEST(SampleLocations, PackingClampingAndDisabledGroup) {
  for_each_chip([](auto c) {
    constexpr chip C = decltype(c)::value;
    Gpu gpu(C);
    vk_sample_locations_state sl{};
    auto w = gpu.run([&](ko_cs *cs) { ko6_emit_sample_locations<C>(cs, false, &sl); });
    // The disabled group still writes its registers, all zero: three single-register packets, or
    // two on A8XX, which has no 0xb305 write.
    EXPECT_EQ(gpu.dwords(), C == A8XX ? 4u : 6u);
    for (const auto &r : w) EXPECT_EQ(r.value, 0u);

    sl.per_pixel = 4;
    for (uint32_t i = 0; i < 4; i++) sl.locations[i] = {0.5f, 0.5f};
    w = gpu.run([&](ko_cs *cs) { ko6_emit_sample_locations<C>(cs, true, &sl); });
    EXPECT_EQ(value_of(w, 0x8804), 2u);
    // Coordinates are stored in sixteenths, x in the low four bits of a byte and y in the high
    // four. 0.5 becomes 8, so a sample is 0x88 and four samples fill this register. 0x8806 belongs
    // to samples 4 to 7 and stays 0.
    EXPECT_EQ(value_of(w, 0x8805), 0x88888888u);
    EXPECT_EQ(value_of(w, 0x8806), 0u);
    EXPECT_EQ(value_of(w, C == A8XX ? 0x8238 : 0x80a5), 0x88888888u);
    if (C != A8XX) {
      EXPECT_EQ(value_of(w, 0xb305), 0x88888888u);
    }
    EXPECT_LE(gpu.dwords(), KO6_SAMPLE_LOCATIONS_MAX_SIZE);

    sl.per_pixel = 8;
    sl.locations[0] = {1.0f, -0.25f};
    sl.locations[1] = {NAN, 0.0625f};
    sl.locations[7] = {0.25f, 0.75f};
    w = gpu.run([&](ko_cs *cs) { ko6_emit_sample_locations<C>(cs, true, &sl); });
    // Sample 0 clamps x from 16 to 15 and y from -4 to 0, giving 0x0f. Sample 1 turns NaN into 0
    // and 0.0625 into 1, giving 0x10. Sample 7, at (0.25, 0.75), is the byte 0xc4 at the top of
    // the second register.
    EXPECT_EQ(*value_of(w, 0x8805) & 0xffff, 0x100fu);
    EXPECT_EQ(*value_of(w, 0x8806) >> 24, 0xc4u);
  });
}

TEST(FragmentShadingRate, RateCombinersAndDefault) {
  // The chip is a run-time value in this loop, so the helper below has to choose between two
  // instantiations. A6XX is left out here and in the random test.
  for (chip C : {A7XX, A8XX}) {
    SCOPED_TRACE(int(C));
    Gpu gpu(C);
    const uint32_t rate_reg = C == A8XX ? 0x8208 : 0x80f4;
    const uint32_t a8 = C == A8XX ? 1u << 12 : 0;
    auto emit = [&](const vk_fragment_shading_rate_state *f, bool att, bool prim, bool forced) {
      return gpu.sized(KO6_SHADING_RATE_SIZE, [&](ko_cs *cs) {
        if (C == A8XX)
          ko6_emit_fragment_shading_rate<A8XX>(cs, f, att, prim, forced);
        else
          ko6_emit_fragment_shading_rate<A7XX>(cs, f, att, prim, forced);
      });
    };
    vk_fragment_shading_rate_state fsr{{2, 2}, {0, 0}};
    auto w = emit(&fsr, false, false, false);
    // The log2 of the width sits at bit 1 and that of the height at bit 3, with bit 0 for an
    // active pipeline rate: 2x2 is 1 | 1 << 1 | 1 << 3 = 0x0b.
    EXPECT_EQ(w, (std::vector<RegWrite>{{0x88f4, 0x14}, {0xa9ad, 1}, {rate_reg, 0x0b | a8}}));
    fsr = {{1, 1}, {VK_FRAGMENT_SHADING_RATE_COMBINER_OP_KEEP_KHR, VK_FRAGMENT_SHADING_RATE_COMBINER_OP_REPLACE_KHR}};
    w = emit(&fsr, true, true, false);
    EXPECT_EQ(value_of(w, 0x88f4), 0x24u);
    EXPECT_EQ(value_of(w, 0xa9ad), 2u);
    // The first combiner keeps the pipeline rate, so bit 5 stays clear although a primitive rate
    // is passed as enabled.
    EXPECT_EQ(value_of(w, rate_reg), 1u << 8 | 1u << 13 | a8);
    fsr = {{1, 1}, {0, 0}};
    EXPECT_EQ(emit(&fsr, false, false, false), (std::vector<RegWrite>{{0x88f4, 0}, {0xa9ad, 0}, {rate_reg, 0}}));
    // A missing state turns everything off, even with all three flags set. The registers are still
    // written, so the size does not change.
    EXPECT_EQ(emit(nullptr, true, true, true), (std::vector<RegWrite>{{0x88f4, 0}, {0xa9ad, 0}, {rate_reg, 0}}));
    w = emit(&fsr, false, false, true);
    EXPECT_EQ(value_of(w, 0x88f4), 0x14u);
    // A per-primitive rate that replaces the pipeline's.
    fsr = {{4, 1}, {VK_FRAGMENT_SHADING_RATE_COMBINER_OP_REPLACE_KHR, 0}};
    w = emit(&fsr, false, true, false);
    EXPECT_EQ(value_of(w, 0x88f4), 4u | 1u << 18);
    // Width 4 gives 2 at bit 1. Bit 5 is set for the primitive rate, and bit 0 is clear because
    // the pipeline's rate is replaced.
    EXPECT_EQ(value_of(w, rate_reg), 2u << 1 | 1u << 5 | 1u << 20 | a8);
  }
}

TEST(VertexInput, SlotsFormatsRatesAndTrailingZeros) {
  for_each_chip([](auto c) {
    constexpr chip C = decltype(c)::value;
    Gpu gpu(C);
    vk_vertex_input_state vi{};
    vi.bindings_valid = 0x3;
    vi.bindings[0] = {16, VK_VERTEX_INPUT_RATE_VERTEX, 1};
    vi.bindings[1] = {8, VK_VERTEX_INPUT_RATE_INSTANCE, 0};
    // Attributes 0 and 2 are valid, leaving a hole at slot 1 that must be written as zeros.
    vi.attributes_valid = 0x5;
    vi.attributes[0] = {0, VK_FORMAT_R32G32B32A32_SFLOAT, 12};
    vi.attributes[2] = {1, VK_FORMAT_R32_UINT, 4};
    EXPECT_TRUE(gpu.run([&](ko_cs *cs) { ko6_emit_vertex_input<C>(cs, &vi, 0); }).empty());
    // One header covers five consecutive slots of two registers each. With a count of 0, as in the
    // line above, there is no write at all.
    auto w = gpu.sized(2 * 5 + 1, [&](ko_cs *cs) { ko6_emit_vertex_input<C>(cs, &vi, 5); });
    ASSERT_EQ(w.size(), 10u);
    // The expected format and swap come from the same lookup the driver uses, so this test pins
    // where the fields are placed, not what the table contains.
    const ko_native_format f0 = ko6_format_vtx(PIPE_FORMAT_R32G32B32A32_FLOAT);
    const ko_native_format f2 = ko6_format_vtx(PIPE_FORMAT_R32_UINT);
    EXPECT_EQ(w[0].value, 12u << 5 | uint32_t(f0.fmt) << 20 | uint32_t(f0.swap) << 28 | 1u << 30 | 1u << 31);
    EXPECT_EQ(w[1].value, 1u);
    EXPECT_EQ(w[2].value, 0u);
    // Slot 2 reads binding 1 at offset 4, and bit 17 marks it as per instance. Bit 31, set for the
    // float format above, is clear for R32_UINT. The divisor of 0 is passed on as 0 in the next
    // register.
    EXPECT_EQ(w[4].value, 1u | 4u << 5 | 1u << 17 | uint32_t(f2.fmt) << 20 | uint32_t(f2.swap) << 28 | 1u << 30);
    EXPECT_EQ(w[5].value, 0u);
    for (uint32_t i = 6; i < 10; i++) EXPECT_EQ(w[i].value, 0u);
    EXPECT_EQ(w[9].reg, 0xa099u);
  });
}

// Random states: every emitter stays within (or exactly at) what callers
// reserve.
TEST(FixedStateSizes, RandomStatesStayWithinTheirSizes) {
  // A fixed seed again, so the sequence of states repeats from run to run.
  std::mt19937 rng(90);
  auto u = [&](uint32_t n) { return uint32_t(rng() % n); };
  auto fl = [&](float lo, float hi) { return lo + (hi - lo) * float(rng() % 10000) / 10000.0f; };
  for_each_chip([&](auto c) {
    constexpr chip C = decltype(c)::value;
    Gpu gpu(C);
    for (int iter = 0; iter < 200; iter++) {
      // These flags change how many registers some emitters write, so they are drawn again for
      // each state instead of keeping the value from the last one.
      gpu.info.is_a702 = u(2);
      gpu.info.has_legacy_pipeline_shading_rate = u(2);
      gpu.info.depth_bounds_require_depth_test_quirk = u(2);
      vk_viewport_state vp{};
      // Counts run from 0 to 16, so both the empty case and the full arrays are covered. All 16
      // entries are filled regardless of the count.
      vp.viewport_count = uint8_t(u(17));
      vp.scissor_count = uint8_t(u(17));
      vp.depth_clamp_mode = u(2);
      vp.depth_clip_negative_one_to_one = u(2);
      for (uint32_t i = 0; i < 16; i++) {
        vp.viewports[i] = {fl(-40000, 40000), fl(-40000, 40000), fl(-9000, 9000), fl(-9000, 9000), fl(0, 1), fl(0, 1)};
        // Offsets and extents go well past the 0x7fff clamp, and about a third of the extents are
        // zero to produce empty scissors.
        vp.scissors[i] = {{int32_t(u(70000)), int32_t(u(70000))}, {u(3) ? u(70000) : 0, u(3) ? u(70000) : 0}};
      }
      vk_rasterization_state rs{};
      rs.depth_clamp_enable = u(2);
      rs.depth_clip_enable = uint8_t(u(3));
      rs.polygon_mode = u(3);
      rs.cull_mode = u(4);
      rs.conservative_mode = u(3);
      rs.line.width = fl(0, 64);
      rs.rasterizer_discard_enable = u(2);
      rs.rasterization_stream = u(4);
      gpu.sized(ko6_viewport_size<C>(nullptr, &vp, &rs), [&](ko_cs *cs) { ko6_emit_viewport<C>(cs, &vp, &rs); });
      gpu.sized(ko6_scissor_size<C>(nullptr, &vp), [&](ko_cs *cs) { ko6_emit_scissor<C>(cs, &vp); });
      gpu.run([&](ko_cs *cs) { ko6_emit_rast<C>(cs, &rs, &vp, u(2), u(2), u(2)); });
      // An upper bound, not an equality, because the rasterizer's size varies with the chip flags
      // drawn above.
      EXPECT_LE(gpu.dwords(), KO6_RAST_MAX_SIZE);

      vk_depth_stencil_state ds{};
      ds.depth = {bool(u(2)), bool(u(2)), u(8), {bool(u(2)), fl(0, 1), fl(0, 1)}};
      ds.stencil.test_enable = u(2);
      vk_render_pass_state rp{};
      // Yields no attachment, depth only, stencil only or both. The two depth and stencil emitters
      // must have the same size in all four cases.
      rp.attachments = u(4) << 8;
      const VkFormat fmts[] = {VK_FORMAT_UNDEFINED, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R32_SFLOAT,
                               VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_R16G16_UINT};
      for (auto &f : rp.color_attachment_formats) f = fmts[u(5)];
      gpu.sized(KO6_DS_SIZE, [&](ko_cs *cs) { ko6_emit_depth_stencil<C>(cs, &ds, &rp); });
      gpu.sized(KO6_RB_DEPTH_CNTL_SIZE, [&](ko_cs *cs) { ko6_emit_rb_depth_cntl<C>(cs, &ds, &rp, &rs); });

      vk_color_blend_state cb{};
      cb.attachment_count = uint8_t(u(9));
      cb.logic_op_enable = u(2);
      cb.logic_op = uint8_t(u(16));
      cb.color_write_enables = uint8_t(u(256));
      for (auto &a : cb.attachments) {
        a.blend_enable = u(2);
        a.write_mask = uint8_t(u(16));
        // The range covers all 19 blend factors, including those that read a second source.
        a.src_color_blend_factor = uint8_t(u(19));
        a.dst_alpha_blend_factor = uint8_t(u(19));
      }
      vk_color_attachment_location_state cal{};
      // About a quarter of the attachments get no location. The others may share one, since
      // locations are drawn independently.
      for (auto &l : cal.color_map) l = u(4) ? uint8_t(u(8)) : 255;
      gpu.run([&](ko_cs *cs) { ko6_emit_blend<C>(cs, &cb, &cal, &rp, u(2), u(2), u(0x10000)); });
      EXPECT_LE(gpu.dwords(), KO6_BLEND_MAX_SIZE);
      EXPECT_LE(ko6_calc_blend_lrz(&cb, &rp), 2u);

      vk_sample_locations_state sl{};
      sl.per_pixel = 1u << u(5);
      // Reaching from -1 to 2 exercises the clamp at both ends. The sample count above is a power
      // of two from 1 to 16.
      for (auto &l : sl.locations) l = {fl(-1, 2), fl(-1, 2)};
      gpu.run([&](ko_cs *cs) { ko6_emit_sample_locations<C>(cs, u(2), &sl); });
      EXPECT_LE(gpu.dwords(), KO6_SAMPLE_LOCATIONS_MAX_SIZE);
      // This is an ordinary if, so the call inside is still compiled for A6XX even though it never
      // runs there.
      if (C != A6XX) {
        vk_fragment_shading_rate_state fsr{{1u << u(3), 1u << u(3)}, {u(5), u(5)}};
        // The size must hold with and without a state, hence the null pointer in about a quarter
        // of the iterations.
        gpu.sized(KO6_SHADING_RATE_SIZE,
                  [&](ko_cs *cs) { ko6_emit_fragment_shading_rate<C>(cs, u(4) ? &fsr : nullptr, u(2), u(2), u(2)); });
      }
    }
  });
}

} // namespace

} // namespace fixed_state_test
