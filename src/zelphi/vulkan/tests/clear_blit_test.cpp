// The 2D blit engine path and the buffer transfers built on it: clear-value
// conversion, format classes, the set-up and rectangle registers, the rows
// of buffer copies and fills as decoded streams on every generation, and
// the bytes they write on the simulated GPU.
#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "ko_cmd_fixture.h"
#include "util/format/u_format_clear.h"
#include "zelphi/vulkan/ko_buffer.h"
#include "zelphi/vulkan/ko_clear_blit.h"
#include "zelphi/vulkan/ko_formats.h"

namespace clear_blit_test {

namespace {

// The float's bits are copied with memcpy, since reading them through a cast pointer would break
// the aliasing rules. 1.0f gives 0x3f800000, for example.
uint32_t fbits(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}

VkClearValue color(float r, float g, float b, float a) {
  VkClearValue v = {};
  v.color.float32[0] = r;
  v.color.float32[1] = g;
  v.color.float32[2] = b;
  v.color.float32[3] = a;
  return v;
}

// The depth and colour members of VkClearValue share storage, so zeroing the whole union first
// leaves the two words that depthStencil does not cover at 0.
VkClearValue depth(float d, uint32_t s = 0) {
  VkClearValue v = {};
  v.depthStencil = {d, s};
  return v;
}

TEST(R2dClearValue, ConversionRules) {
  // 2^-130 lies below the smallest normal float, 2^-126. The z32 row that uses it expects 0, so
  // denormals are flushed and not passed on as raw bits.
  const float denormal = std::ldexp(1.0f, -130);
  // 70000 is above the largest value the shared-exponent format can hold. The expected word comes
  // from the same util helper, so that row checks that the format is packed into one word and the
  // other three are 0, not the packing arithmetic itself.
  const float rgb9e5_in[3] = {1.0f, 0.5f, 70000.0f};
  struct Case {
    const char *name;
    pipe_format format;
    VkClearValue value;
    // For the 24-bit depth formats the words are the depth's 24 bits, the same shifted right by 8,
    // the same shifted by 16, and the stencil. Depth 0.5 scales to 8388607.5 and rounds to
    // 0x800000, which gives 0x800000, 0x8000 and 0x80. The 16-bit normalised formats expect a
    // float of the quantised value instead: 0.5 becomes 32768 / 65535, not 0.5.
    uint32_t want[4];
  } const cases[] = {
      {"z24s8 1.0, stencil 0x80", PIPE_FORMAT_Z24_UNORM_S8_UINT, depth(1.0f, 0x80), {0xffffff, 0xffff, 0xff, 0x80}},
      {"z24s8 0.5", PIPE_FORMAT_Z24_UNORM_S8_UINT, depth(0.5f, 1), {0x800000, 0x8000, 0x80, 1}},
      {"z24x8 NaN", PIPE_FORMAT_Z24X8_UNORM, depth(NAN, 7), {0, 0, 0, 7}},
      {"z16 0.5", PIPE_FORMAT_Z16_UNORM, depth(0.5f), {fbits(float(32768 / 65535.0)), 0, 0, 0}},
      {"z16 above 1", PIPE_FORMAT_Z16_UNORM, depth(2.0f), {fbits(1.0f), 0, 0, 0}},
      {"z32 -0.0", PIPE_FORMAT_Z32_FLOAT, depth(-0.0f), {0, 0, 0, 0}},
      {"z32 denormal", PIPE_FORMAT_Z32_FLOAT, depth(denormal), {0, 0, 0, 0}},
      {"z32 +inf", PIPE_FORMAT_Z32_FLOAT, depth(INFINITY), {0x7f800000, 0, 0, 0}},
      {"z32 0.25", PIPE_FORMAT_Z32_FLOAT, depth(0.25f), {fbits(0.25f), 0, 0, 0}},
      {"s8", PIPE_FORMAT_S8_UINT, depth(0.3f, 0x5a), {0x5a, 0, 0, 0}},
      {"srgb8 encodes rgb, not alpha", PIPE_FORMAT_R8G8B8A8_SRGB, color(1.0f, 0.5f, 0.0f, 0.5f), {255, 188, 0, 128}},
      {"snorm8 limits", PIPE_FORMAT_R8G8B8A8_SNORM, color(-1.0f, 1.0f, 0.0f, -2.0f),
       {uint32_t(-127), 127, 0, uint32_t(-127)}},
      {"unorm8 rounding and NaN", PIPE_FORMAT_R8G8B8A8_UNORM, color(0.5f, NAN, 1.5f, -1.0f), {128, 0, 255, 0}},
      {"r16g16b16a16 unorm 0.5", PIPE_FORMAT_R16G16B16A16_UNORM, color(0.5f, 1.0f, 0.0f, 0.25f),
       {fbits(float(32768 / 65535.0f)), fbits(1.0f), 0, fbits(float(16384 / 65535.0f))}},
      {"r32 unorm: 32-bit channels saturate", PIPE_FORMAT_R32_UNORM, color(1.0f, 0, 0, 0), {fbits(1.0f), 0, 0, 0}},
      {"r16 snorm -1", PIPE_FORMAT_R16_SNORM, color(-1.0f, 0, 0, 0), {fbits(-1.0f), 0, 0, 0}},
      {"float16 toward zero", PIPE_FORMAT_R16G16B16A16_FLOAT, color(1.0f, 65520.0f, -0.1f, 0.0f),
       {0x3c00, 0x7bff, 0xae66, 0}},
      {"rgb9e5", PIPE_FORMAT_R9G9B9E5_FLOAT, color(1.0f, 0.5f, 70000.0f, 0), {float3_to_rgb9e5(rgb9e5_in), 0, 0, 0}},
      {"r32 float raw", PIPE_FORMAT_R32_FLOAT, color(-3.5f, 0, 0, 0), {fbits(-3.5f), 0, 0, 0}},
      {"integers raw, absent channels 0", PIPE_FORMAT_R32G32_UINT, {}, {0, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    // The array starts uninitialised and all four words are compared, so the conversion has to
    // write the words of absent channels too.
    uint32_t got[4];
    r2d_clear_words(c.format, &c.value, got);
    for (int i = 0; i < 4; i++) EXPECT_EQ(got[i], c.want[i]) << c.name << " word " << i;
  }
  // Integer formats pass their bits through unchanged. The third channel is set to 9 although the
  // format has only two, so the expected 0 there shows that surplus input is dropped.
  VkClearValue ints = {};
  ints.color.uint32[0] = 0xdeadbeef;
  ints.color.uint32[1] = 0x12345678;
  ints.color.uint32[2] = 9;
  uint32_t got[4];
  r2d_clear_words(PIPE_FORMAT_R32G32_UINT, &ints, got);
  EXPECT_EQ(std::vector<uint32_t>(got, got + 4), (std::vector<uint32_t>{0xdeadbeef, 0x12345678, 0, 0}));
}

TEST(R2dFormatClass, EveryDescribedFormat) {
  struct Case {
    pipe_format format;
    uint32_t want;
  } const fixed[] = {
      {PIPE_FORMAT_Z24_UNORM_S8_UINT, 0}, {PIPE_FORMAT_Z24X8_UNORM, 0},     {PIPE_FORMAT_S8_UINT, 5},
      {PIPE_FORMAT_Z16_UNORM, 4},         {PIPE_FORMAT_Z32_FLOAT, 4},       {PIPE_FORMAT_A8_UNORM, 0},
      {PIPE_FORMAT_R9G9B9E5_FLOAT, 3},    {PIPE_FORMAT_R8_UNORM, 0},        {PIPE_FORMAT_R8G8B8A8_SRGB, 0},
      {PIPE_FORMAT_R8_UINT, 5},           {PIPE_FORMAT_R10G10B10A2_UNORM, 3}, {PIPE_FORMAT_R10G10B10A2_UINT, 6},
      {PIPE_FORMAT_R11G11B10_FLOAT, 3},   {PIPE_FORMAT_R16_FLOAT, 3},       {PIPE_FORMAT_R16_UNORM, 4},
      {PIPE_FORMAT_R16_SNORM, 4},         {PIPE_FORMAT_R16_UINT, 6},        {PIPE_FORMAT_R32_FLOAT, 4},
      {PIPE_FORMAT_R32_UINT, 7},          {PIPE_FORMAT_R32G32B32A32_SINT, 7}, {PIPE_FORMAT_B5G6R5_UNORM, 0},
  };
  for (const Case &c : fixed) EXPECT_EQ(format_to_ifmt(c.format), c.want) << util_format_description(c.format)->name;
  // Every format: the class follows its first component's channel width
  // and whether it is a pure integer format.
  for (uint32_t f = 1; f < PIPE_FORMAT_COUNT; f++) {
    const auto fmt = pipe_format(f);
    const auto *d = util_format_description(fmt);
    // The loop walks the raw enum values, and those without a named description have nothing to
    // classify.
    if (!d->name) continue;
    const uint32_t k = format_to_ifmt(fmt);
    EXPECT_TRUE(k == 0 || k == 3 || k == 4 || k == 5 || k == 6 || k == 7) << d->name;
    // S8_UINT is left to the table above, which fixes it at class 5.
    if (fmt == PIPE_FORMAT_S8_UINT) continue;
    // Classes 5, 6 and 7 are for pure integer formats, and 0, 3 and 4 for the rest.
    EXPECT_EQ(k >= 5, util_format_is_pure_integer(fmt)) << d->name;
    // 16-bit float shares class 3 with formats such as R10G10B10A2_UNORM, whereas the 16-bit
    // normalised formats need class 4. The channel width alone therefore does not decide the
    // class.
    if (util_format_is_float16(fmt)) {
      EXPECT_EQ(k, 3u) << d->name;
    }
  }
}

class R2d : public KoBlitCmd {
protected:
  // Each case records the common set-up into an emptied stream and checks the register writes by
  // position, so an added, missing or reordered write fails. The expected order is 0x8c01, 0x8c00,
  // the copy at rect(), 0xb2d2 from A7XX on, and the destination format last.
  template <chip CHIP> void setup_cases() {
    struct Case {
      pipe_format src, dst;
      uint32_t aspect;
      bool clear, ubwc;
      // mask is the whole value expected in 0x8c01; it is non-zero only where one aspect of a
      // combined depth-stencil format is written. cntl_fmt is the format code expected in bits 8
      // to 15 of the control word.
      uint32_t mask, cntl_fmt;
      // Of these cases, only the UBWC copy of depth and stencil together expects this bit. The
      // UBWC clear of depth alone uses the same format code, 0x91, but leaves it off.
      bool bit19;
    } const cases[] = {
        {PIPE_FORMAT_Z24_UNORM_S8_UINT, PIPE_FORMAT_Z24_UNORM_S8_UINT, VK_IMAGE_ASPECT_DEPTH_BIT, false, false,
         0x08000041, 0x30, false},
        {PIPE_FORMAT_Z24_UNORM_S8_UINT, PIPE_FORMAT_Z24_UNORM_S8_UINT, VK_IMAGE_ASPECT_STENCIL_BIT, false, false,
         0x00084001, 0x30, false},
        {PIPE_FORMAT_Z24_UNORM_S8_UINT, PIPE_FORMAT_Z24_UNORM_S8_UINT,
         VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, false, true, 0, 0x91, true},
        {PIPE_FORMAT_Z24_UNORM_S8_UINT, PIPE_FORMAT_Z24_UNORM_S8_UINT, VK_IMAGE_ASPECT_DEPTH_BIT, true, true,
         0x08000041, 0x91, false},
        {PIPE_FORMAT_R8G8B8A8_UNORM, PIPE_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT, false, false, 0,
         ko6_format_color(PIPE_FORMAT_R8G8B8A8_UNORM, 0, false).fmt, false},
        {PIPE_FORMAT_Z24_UNORM_S8_UINT, PIPE_FORMAT_S8_UINT, VK_IMAGE_ASPECT_STENCIL_BIT, false, false, 0, 0x02,
         false},
    };
    for (const Case &c : cases) {
      reset_stream();
      r2d_setup_common<CHIP>(cmd, &out, c.src, c.dst, c.aspect, 0, c.clear, c.ubwc, false);
      auto w = reg_writes(written());
      // The destination-format register sits at a different address on A6XX than on the later
      // generations.
      const uint32_t dst_format_reg = CHIP == A6XX ? 0xacc0 : 0xa9bf;
      std::vector<RegWrite> want_order = {{0x8c01, c.mask}};
      // This stops the test before the fixed indices below could read past the end of the vector.
      ASSERT_GE(w.size(), 4u);
      EXPECT_EQ(w[0], want_order[0]);
      const uint32_t cntl = w[1].value;
      EXPECT_EQ(w[1].reg, 0x8c00u);
      // The control word goes out twice, and both registers must receive the identical value.
      EXPECT_EQ(w[2], (RegWrite{rect(), cntl}));
      EXPECT_EQ((cntl >> 8) & 0xff, c.cntl_fmt);
      EXPECT_EQ(bool(cntl & (1u << 19)), c.bit19);
      EXPECT_EQ(bool(cntl & 0x80), c.clear);
      EXPECT_EQ((cntl >> 20) & 0xf, 0xfu);
      // The index of the destination-format write depends on the generation: it is write 3 of 4 on
      // A6XX, and write 4 of 5 where 0xb2d2 comes before it.
      size_t next = 3;
      if (CHIP >= A7XX) {
        EXPECT_EQ(w[next++], (RegWrite{0xb2d2, 0x20000000}));
      }
      ASSERT_EQ(w.size(), next + 1);
      EXPECT_EQ(w[next].reg, dst_format_reg);
      // The format code appears again in bits 3 to 10 here. In these cases it equals the one in
      // the control word; the 10-bit destination further down is where the two differ.
      EXPECT_EQ((w[next].value >> 3) & 0xff, c.cntl_fmt);
    }
    // sRGB destinations take class 1; the 10-bit colour format is given
    // to the destination-format register as the 16-bit float one.
    reset_stream();
    r2d_setup_common<CHIP>(cmd, &out, PIPE_FORMAT_R8G8B8A8_SRGB, PIPE_FORMAT_R8G8B8A8_SRGB,
                           VK_IMAGE_ASPECT_COLOR_BIT, 0, true, false, true);
    auto w = reg_writes(written());
    // The shift is not masked, so this also checks that nothing is set above the class in the
    // control word.
    EXPECT_EQ(w[1].value >> 24, 1u);
    EXPECT_TRUE(w[1].value & (1u << 16)); // scissor
    EXPECT_TRUE(w.back().value & (1u << 11));
    reset_stream();
    r2d_setup_common<CHIP>(cmd, &out, PIPE_FORMAT_R16G16B16A16_FLOAT, PIPE_FORMAT_R10G10B10A2_UNORM,
                           VK_IMAGE_ASPECT_COLOR_BIT, 0, false, false, false);
    w = reg_writes(written());
    EXPECT_EQ((w[1].value >> 8) & 0xff, 0x37u);
    // The sum is 0xf311. The control word above keeps 0x37 while this register holds 0x62, so the
    // substitution must be made in this register alone.
    EXPECT_EQ(w.back().value, 1u | 0x62u << 3 | 0xfu << 12);
    reset_stream();
    r2d_setup_common<CHIP>(cmd, &out, PIPE_FORMAT_R32_SINT, PIPE_FORMAT_R32_SINT, VK_IMAGE_ASPECT_COLOR_BIT, 0,
                           false, false, false);
    // The low three bits tell the number type: 2 for this signed integer format, against 1 for the
    // normalised one above.
    EXPECT_EQ(reg_writes(written()).back().value & 7, 2u);
  }
};

TEST_F(R2d, SetUpRegistersOnEveryGeneration) {
  for (const char *gpu : {"630", "740", "830"}) {
    restart(gpu);
    SCOPED_TRACE(gpu);
    // The chip is a template argument, so the generation known at run time has to pick the
    // instantiation.
    if (gen() == A6XX) setup_cases<A6XX>();
    else if (gen() == A7XX) setup_cases<A7XX>();
    else setup_cases<A8XX>();
  }
}

TEST_F(R2d, CoordsRunAndTable) {
  for (const char *gpu : {"630", "740", "830"}) {
    restart(gpu);
    SCOPED_TRACE(gpu);
    // The calls below go through the table of operations, so a wrong entry for a generation shows
    // up here as well as a wrong packet.
    const blit_path_ops &o = gen() == A6XX ? r2d_ops<A6XX> : gen() == A7XX ? r2d_ops<A7XX> : r2d_ops<A8XX>;
    // No source: one packet of the destination pair.
    o.coords(cmd, &out, {3, 5}, {-1, -1}, {10, 2});
    auto p = written();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].code, rect() + 5);
    // Corners are inclusive, with x in the low and y in the high 16 bits. Start {3, 5} with extent
    // {10, 2} ends at x = 3 + 10 - 1 = 12 and y = 5 + 2 - 1 = 6.
    EXPECT_EQ(p[0].payload, (std::vector<uint32_t>{3 | 5 << 16, 12 | 6 << 16}));
    reset_stream();
    o.coords(cmd, &out, {0, 0}, {0, 0}, {1, 1});
    p = written();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].payload, (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(p[1].code, rect() + 1);
    // A 1x1 rectangle starts and ends on the same pixel, so both corners are 0 and not 1.
    EXPECT_EQ(p[1].payload, (std::vector<uint32_t>{0, 0, 0, 0}));
    reset_stream();
    o.coords(cmd, &out, {0, 0}, {2, 1}, {4, 3});
    // Source corners are in units of 1/256 pixel, one dword each, in the order x0, x1, y0, y1.
    // Start {2, 1} with extent {4, 3} covers x 2 to 5 and y 1 to 3, hence 0x200, 0x500, 0x100,
    // 0x300.
    EXPECT_EQ(written()[1].payload, (std::vector<uint32_t>{0x200, 0x500, 0x100, 0x300}));

    // The blit packet alone unless the GPU switches 0x8e04 or idles first.
    reset_stream();
    o.run(cmd, &out);
    const zp_dev_info *info = pdev->info;
    p = written();
    // GPUs that need the register switch or the wait are not checked here. The next test forces
    // both conditions and checks the full sequence.
    if (info->reg_values[0] == info->reg_values[1] && !info->blit_wfi_quirk) {
      ASSERT_EQ(p.size(), 1u);
      // Two dwords were emitted: the packet header and its single payload word.
      EXPECT_EQ(out.cur - words, 2);
      EXPECT_EQ(p[0].code, 0x2cu);
      EXPECT_EQ(p[0].payload, std::vector<uint32_t>{3});
    }
    reset_stream();
    o.teardown(cmd, &out);
    EXPECT_EQ(out.cur, words);
  }
}

TEST_F(R2d, RunSwitchesTheBlitRegisterWhereTheValuesDiffer) {
  start("740");
  // The test changes a copy of the device info and points the physical device at it, which leaves
  // the original table untouched for other tests.
  zp_dev_info info = *pdev->info;
  const zp_dev_info *saved = pdev->info;
  info.reg_values[0] = 0x4100000;
  info.reg_values[1] = 0x5100000;
  info.blit_wfi_quirk = true;
  pdev->info = &info;
  r2d_run(cmd, &out);
  // The original pointer goes back before anything is compared, because info lives on this stack
  // frame and must not be reachable once the test returns.
  pdev->info = saved;
  // The second register value is in force only around the blit. There is a wait before the switch,
  // one between the switch and the blit, and one between the blit and the return to the first
  // value, so neither write can overtake running work.
  EXPECT_EQ(ops(written()), (std::vector<Op>{op(0x26), rg(0x8e04, 0x5100000), op(0x26), op(0x2c), op(0x26),
                                             rg(0x8e04, 0x4100000)}));
}

// Outside a render pass the set-up switches the cache unit to direct
// rendering and calls the render-pass stomper; inside one it does neither.
TEST_F(R2d, SetUpOutsideAndInsideARenderPass) {
  // The variables must be in place before start(), because the stomper stream exists by the time
  // it returns. They are removed straight afterwards so that later tests in this process do not
  // inherit them.
  setenv("KO_DEBUG_STALE_REGS_RANGE", "8c00,8c01", 1);
  setenv("KO_DEBUG_STALE_REGS_FLAGS", "renderpass", 1);
  start("740");
  unsetenv("KO_DEBUG_STALE_REGS_RANGE");
  unsetenv("KO_DEBUG_STALE_REGS_FLAGS");
  ASSERT_NE(dev->rp_stomp_cs, nullptr);
  const ko_cs *stomp = dev->rp_stomp_cs;
  ASSERT_GT(stomp->entry_count, 0u);
  // Starting from the GMEM state makes the switch visible; from SYSMEM the check below would pass
  // even if the set-up did nothing.
  cmd->state.ccu_state = KO_CCU_GMEM;
  r2d_setup<A7XX>(cmd, &out, PIPE_FORMAT_R32_UINT, PIPE_FORMAT_R32_UINT, VK_IMAGE_ASPECT_COLOR_BIT, 0, false, false,
                  VK_SAMPLE_COUNT_1_BIT, VK_SAMPLE_COUNT_1_BIT);
  EXPECT_EQ(cmd->state.ccu_state, KO_CCU_SYSMEM);
  auto p = written();
  const auto ib =
      std::find_if(p.begin(), p.end(), [](const DecodedPacket &d) { return d.type == 7 && d.code == 0x3f; });
  ASSERT_NE(ib, p.end());
  const ko_cs_entry &e = stomp->entries[0];
  const uint64_t va = e.bo->iova + e.offset;
  // The call packet holds the low and high halves of the address, then the length in dwords, which
  // is why the entry's byte size is divided by 4.
  EXPECT_EQ(ib->payload, (std::vector<uint32_t>{uint32_t(va), uint32_t(va >> 32), e.size / 4}));
  // The stomper takes one call packet per entry, and the first set-up register must follow
  // directly. The other way round, the stomper would overwrite 0x8c01 and 0x8c00, which lie in its
  // configured range.
  EXPECT_EQ(std::next(ib, stomp->entry_count)->code, 0x8c01u);

  reset_stream();
  int pass = 0;
  // A non-null pointer is all this test supplies to be inside a render pass, so the address of a
  // local int will do. It is cleared again after the call, as the local does not outlive the test.
  cmd->state.pass = &pass;
  cmd->state.ccu_state = KO_CCU_GMEM;
  r2d_setup<A7XX>(cmd, &out, PIPE_FORMAT_R32_UINT, PIPE_FORMAT_R32_UINT, VK_IMAGE_ASPECT_COLOR_BIT, 0, false, false,
                  VK_SAMPLE_COUNT_1_BIT, VK_SAMPLE_COUNT_1_BIT);
  cmd->state.pass = nullptr;
  EXPECT_EQ(cmd->state.ccu_state, KO_CCU_GMEM);
  // The complete list holds set-up registers only, which rules out both a stomper call and packets
  // for a cache switch.
  EXPECT_EQ(codes(written()), (std::vector<uint32_t>{0x8c01, 0x8c00, 0x8400, 0xb2d2, 0xa9bf}));
}

// Rows of a copy: (source x, width, destination x, pixel bytes).
struct Row {
  uint32_t src_x, width, dst_x, bpp;
  bool operator==(const Row &) const = default;
};
// GoogleTest uses this operator to print rows in a failure message instead of their raw bytes.
std::ostream &operator<<(std::ostream &os, const Row &r) {
  return os << "{" << r.src_x << ", " << r.width << ", " << r.dst_x << ", " << r.bpp << "}";
}

// Maps the format code in the control word to bytes per block. Any other code gives 0, which
// matches no expected row, so an unexpected format fails the comparison.
uint32_t bpp_of(uint32_t fmt) { return fmt == 0x83 ? 16 : fmt == 0x4b ? 4 : fmt == 3 ? 1 : 0; }

class BufferCmds : public R2d {
protected:
  // The colour-cache preparation: a wait for idle before the 2D set-up.
  static bool prepared(const std::vector<DecodedPacket> &p) {
    // Whichever packet comes first decides. A wait that follows the start of the set-up does not
    // count as preparation.
    for (const DecodedPacket &d : p) {
      if (d.type == 7 && d.code == 0x26) return true;
      if (d.type == 4 && d.code == 0x8c01) return false;
    }
    return false;
  }
  // The declared colour-cache write: its clean is queued.
  bool declared() const {
    // The clean may sit in either set of bits, so both are looked at.
    return (cmd->state.cache.pending_bits | cmd->state.cache.due_bits) & KO_FLUSH_CCU_COLOR_CLEAN;
  }

  std::vector<Row> rows(const std::vector<DecodedPacket> &p) {
    std::vector<Row> out;
    for (Regs &r : blits(p)) {
      // The destination corners are inclusive, hence the + 1 in the width below. The source start
      // is in 1/256 pixel and is divided back to whole blocks.
      const uint32_t x0 = r[rect() + 5] & 0xffff, x1 = r[rect() + 6] & 0xffff;
      out.push_back({r[rect() + 1] / 256, x1 - x0 + 1, x0, bpp_of((r[0x8c00] >> 8) & 0xff)});
    }
    return out;
  }

  template <chip CHIP> void copies() {
    // Both base addresses are multiples of 64, so the alignment in each case comes from the
    // region's offsets alone.
    ko_buffer a, b;
    VkBuffer src = fake_buffer(a, 0x100000000ull, 1 << 20), dst = fake_buffer(b, 0x200000000ull, 1 << 20);
    auto copy = [&](std::vector<VkBufferCopy2> regions) {
      VkCopyBufferInfo2 info = {VK_STRUCTURE_TYPE_COPY_BUFFER_INFO_2, nullptr, src, dst, uint32_t(regions.size()),
                                regions.data()};
      // Taking a mark before each call and decoding from there keeps the packets of one copy apart
      // from those of the earlier ones.
      const size_t m = mark();
      ko_CmdCopyBuffer2<CHIP>(cb(), &info);
      return since(m);
    };
    const auto region = [](uint64_t s, uint64_t d, uint64_t n) {
      return VkBufferCopy2{VK_STRUCTURE_TYPE_BUFFER_COPY_2, nullptr, s, d, n};
    };
    // 100001 bytes between aligned addresses: 1-byte blocks in 7 rows; the
    // size leaves a partial line, so the preparation comes first.
    auto p = copy({region(0, 0, 100001)});
    // A row holds at most 16384 blocks: 6 * 16384 = 98304, and 100001 - 98304 = 1697 are left for
    // the seventh.
    std::vector<Row> want(6, Row{0, 16384, 0, 1});
    want.push_back({0, 1697, 0, 1});
    EXPECT_EQ(rows(p), want);
    EXPECT_TRUE(prepared(p));
    // An aligned region and an odd one: both go with 1-byte blocks.
    p = copy({region(0, 0, 16), region(3, 64, 16)});
    // The block size is chosen once for the whole call. The first region alone could use 16-byte
    // blocks, but the second starts at byte 3 and forces 1-byte blocks on both.
    EXPECT_EQ(rows(p), (std::vector<Row>{{0, 16, 0, 1}, {3, 16, 0, 1}}));
    // Source at offset 48 with 16-byte blocks starts at pixel 3.
    p = copy({region(48, 0, 16 * 20000)});
    auto r = rows(p);
    ASSERT_EQ(r.size(), 2u);
    // The start offset counts towards the row limit, so 16384 - 3 = 16381 blocks fit.
    EXPECT_EQ(r[0], (Row{3, 16381, 0, 16}));
    // The first row moved 16381 * 16 = 262096 bytes. The source is then at 48 + 262096 = 262144, a
    // multiple of 64, so it starts at pixel 0. The destination is 16 bytes past such a multiple
    // and starts at pixel 1. The remaining width is 3619.
    EXPECT_EQ(r[1], (Row{0, 20000 - 16381, 16381 * 16 % 64 / 16, 16}));
    // The row is limited by the larger start offset of the two sides.
    r = rows(copy({region(16, 48, 16 * 16384)}));
    // The source starts at pixel 1 and the destination at pixel 3, so the width is 16384 - 3.
    EXPECT_EQ(r[0], (Row{1, 16381, 3, 16}));
    // Aligned in every way: no preparation, no wait for idle.
    p = copy({region(64, 128, 4096)});
    EXPECT_EQ(rows(p), (std::vector<Row>{{0, 256, 0, 16}}));
    EXPECT_FALSE(prepared(p));
    // No regions: nothing but the (no-op) trace points.
    EXPECT_TRUE(copy({}).empty());
  }

  template <chip CHIP> void fills() {
    ko_buffer a;
    VkBuffer buf = fake_buffer(a, 0x100000000ull, 74);
    // 12 bytes: preparation with its wait, then the fill; afterwards a
    // colour-cache write is declared.
    cmd->state.cache = {};
    size_t m = mark();
    ko_CmdFillBuffer<CHIP>(cb(), buf, 4, 12, 0xabcd);
    auto p = since(m);
    auto c = codes(p);
    const auto wfi = std::find(c.begin(), c.end(), 0x26u), blit = std::find(c.begin(), c.end(), 0x2cu);
    EXPECT_TRUE(wfi < blit);
    EXPECT_TRUE(prepared(p));
    auto b = blits(p);
    ASSERT_EQ(b.size(), 1u);
    // Offset 4 and size 12 cover dwords 1 to 3 of the first 64-byte line. The value is the entire
    // register, so y must be 0 too.
    EXPECT_EQ(b[0][rect() + 5], 1u);
    EXPECT_EQ(b[0][rect() + 6], 3u);
    EXPECT_EQ(b[0][0x8c2c], 0xabcdu);
    EXPECT_TRUE(b[0][0x8c00] & 0x80);
    // count() asks whether the register was written at all; reading its value could not tell a
    // written 0 from no write.
    EXPECT_EQ(b[0].count(rect() + 1), 0u); // no source rectangle
    EXPECT_TRUE(declared());
    // An aligned fill skips the preparation.
    cmd->state.cache = {};
    m = mark();
    ko_CmdFillBuffer<CHIP>(cb(), buf, 0, 64, 1);
    EXPECT_FALSE(prepared(since(m)));
    EXPECT_FALSE(declared());
    // VK_WHOLE_SIZE with 10 bytes left fills 8.
    m = mark();
    // The buffer has 74 bytes, so 10 remain from offset 64, and rounding down to whole dwords
    // leaves two of them, pixels 0 and 1.
    ko_CmdFillBuffer<CHIP>(cb(), buf, 64, VK_WHOLE_SIZE, 1);
    b = blits(since(m));
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0][rect() + 5], 0u);
    EXPECT_EQ(b[0][rect() + 6], 1u);
    EXPECT_EQ(b[0][0x8c18], uint32_t(a.iova + 64));
  }

  template <chip CHIP> void updates() {
    ko_buffer a;
    VkBuffer buf = fake_buffer(a, 0x100000000ull, 4096);
    const uint32_t data = 0x01020304;
    const size_t m = mark();
    ko_CmdUpdateBuffer<CHIP>(cb(), buf, 8, 4, &data);
    auto p = since(m);
    // Offset 8 is pixel 2 of 4-byte blocks in the destination, while the staging source starts at
    // pixel 0.
    EXPECT_EQ(rows(p), (std::vector<Row>{{0, 1, 2, 4}}));
    EXPECT_TRUE(prepared(p));
    // The staging copy is 64-byte aligned and holds the data.
    auto b = blits(p);
    // The source address is split over two registers, low half first.
    const uint64_t staging = b[0][src_surface() + 2] | uint64_t(b[0][src_surface() + 3]) << 32;
    EXPECT_EQ(staging % 64, 0u);
  }
};

TEST_F(BufferCmds, DecodedOnEveryGeneration) {
  for (const char *gpu : {"630", "740", "830"}) {
    restart(gpu);
    SCOPED_TRACE(gpu);
    if (gen() == A6XX) {
      copies<A6XX>();
      fills<A6XX>();
      updates<A6XX>();
    } else if (gen() == A7XX) {
      copies<A7XX>();
      fills<A7XX>();
      updates<A7XX>();
    } else {
      copies<A8XX>();
      fills<A8XX>();
      updates<A8XX>();
    }
  }
}

TEST_F(BufferCmds, UpdateWithoutStagingRecordsOnlyTheError) {
  start("740");
  ko_buffer a;
  VkBuffer buf = fake_buffer(a, 0x100000000ull, 4096);
  const size_t m = mark();
  const uint32_t data[16] = {};
  // Putting an error on the sub-stream beforehand makes the update fail before it has data to copy
  // from. It must then emit no packet at all and pass the error on to the command buffer.
  cmd->substream_cs.error = VK_ERROR_OUT_OF_DEVICE_MEMORY;
  ko_CmdUpdateBuffer<A7XX>(cb(), buf, 0, 64, data);
  EXPECT_TRUE(since(m).empty());
  EXPECT_EQ(cmd->vk.recorded_error, VK_ERROR_OUT_OF_DEVICE_MEMORY);
}

// End to end: the transfers run on the simulated GPU, which carries out the
// 2D blits; a byte pattern shows every byte written and every one left.
class BufferTransfersOnGpu : public BufferCmds {
protected:
  void TearDown() override {
    // The buffer and its memory must go before the base class takes the device down. Nulling the
    // handles lets this run again later without destroying them twice.
    if (dev) {
      if (buffer) dev->vk.dispatch_table.DestroyBuffer(ko_device_to_handle(dev), buffer, nullptr);
      if (memory) dev->vk.dispatch_table.FreeMemory(ko_device_to_handle(dev), memory, nullptr);
    }
    buffer = VK_NULL_HANDLE;
    memory = VK_NULL_HANDLE;
    BufferCmds::TearDown();
  }

  // The memory is two bytes longer than the buffer, so a write past the buffer's end lands in
  // mapped bytes that are still compared.
  static constexpr uint64_t SIZE = 1024 * 1024; // the buffer leaves out the last 2 bytes

  // Creates the buffer, backs it with host-visible memory and maps it. The checks are EXPECT and
  // not ASSERT because ASSERT needs a function that returns void.
  uint8_t *host_buffer() {
    VkDevice h = ko_device_to_handle(dev);
    const auto &d = dev->vk.dispatch_table;
    VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = SIZE - 2;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    EXPECT_EQ(d.CreateBuffer(h, &bi, nullptr, &buffer), VK_SUCCESS);
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, SIZE, 0};
    VkPhysicalDeviceMemoryProperties2 mp2 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2};
    ko_GetPhysicalDeviceMemoryProperties2(pdev_handle, &mp2);
    // The first host-visible type is taken.
    for (uint32_t i = 0; i < mp2.memoryProperties.memoryTypeCount; i++)
      if (mp2.memoryProperties.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) {
        ai.memoryTypeIndex = i;
        break;
      }
    EXPECT_EQ(d.AllocateMemory(h, &ai, nullptr, &memory), VK_SUCCESS);
    VkBindBufferMemoryInfo bind = {VK_STRUCTURE_TYPE_BIND_BUFFER_MEMORY_INFO, nullptr, buffer, memory, 0};
    EXPECT_EQ(ko_BindBufferMemory2(h, 1, &bind), VK_SUCCESS);
    void *map = nullptr;
    EXPECT_EQ(d.MapMemory(h, memory, 0, SIZE, 0, &map), VK_SUCCESS);
    return static_cast<uint8_t *>(map);
  }

  void pattern() {
    // The first term repeats every 256 bytes, so the second shifts each block of 256 by 13. Byte 0
    // is 1 and byte 256 is 14, which makes a copy that lands one block off visible.
    for (uint64_t i = 0; i < SIZE; i++) mem[i] = uint8_t(i * 7 + (i >> 8) * 13 + 1);
    expect.assign(mem, mem + SIZE);
  }

  // Runs the stream recorded since the last run and compares every byte.
  void run_and_check(const char *what) {
    // Closing the current entry puts the packets recorded so far into the entry list, which is
    // what gets submitted.
    ko_cs_end(&cmd->cs);
    // Only entries added since the last run are submitted, because running earlier transfers again
    // would overwrite later results.
    std::vector<ko_cs_entry> entries(cmd->cs.entries + done, cmd->cs.entries + cmd->cs.entry_count);
    done = cmd->cs.entry_count;
    ombrel_kgsl_submission *s = run(entries);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->faulted) << what << ": " << s->fault;
    ombrel_kgsl_submission_free(s);
    size_t bad = 0;
    // Everything is compared, not just the target range, and the contents carry over from run to
    // run. expect must therefore be updated for each transfer before this is called. The loop
    // gives up after four bad bytes to keep the log readable.
    for (uint64_t i = 0; i < SIZE && bad < 4; i++)
      if (mem[i] != expect[i]) {
        ADD_FAILURE() << what << ": byte " << i << " is " << int(mem[i]) << ", not " << int(expect[i]);
        bad++;
      }
  }

  uint8_t *mem = nullptr;
  std::vector<uint8_t> expect;
  // Number of entries already run. It has to return to 0 whenever a new command buffer is started.
  uint32_t done = 0;
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
};

TEST_F(BufferTransfersOnGpu, CopiesUpdatesAndFillsLandExactly) {
  for (const char *gpu : {"630", "740", "830"}) {
    restart(gpu);
    SCOPED_TRACE(gpu);
    done = 0;
    mem = host_buffer();
    pattern();
    VkCommandBuffer h = cb();
    const auto &d = dev->vk.dispatch_table;
    // Copies: size, source offset, destination offset (the destination
    // half starts at 512 KiB).
    struct Copy {
      // The longest copy is 16 * 16385 = 262160 bytes, below 512 KiB, so source and destination
      // ranges never overlap. It is one block longer than a row can be and needs a second one.
      uint64_t size, src, dst;
    } const copies[] = {{1, 0, 0},       {1, 63, 5},    {3, 1, 2},     {16, 0, 0},        {17, 63, 0},
                        {64, 48, 16},    {4096, 16, 48}, {65536, 4, 60}, {100001, 0, 0}, {100001, 13, 50},
                        {16 * 16385, 0, 32}};
    for (const Copy &c : copies) {
      const uint64_t dst = 512 * 1024 + c.dst;
      VkBufferCopy2 region = {VK_STRUCTURE_TYPE_BUFFER_COPY_2, nullptr, c.src, dst, c.size};
      VkCopyBufferInfo2 info = {VK_STRUCTURE_TYPE_COPY_BUFFER_INFO_2, nullptr, buffer, buffer, 1, &region};
      d.CmdCopyBuffer2(h, &info);
      memmove(&expect[dst], &expect[c.src], c.size);
      run_and_check(("copy of " + std::to_string(c.size) + " at " + std::to_string(c.src) + " to " +
                     std::to_string(c.dst)).c_str());
    }
    // Updates of 4 to 65536 bytes.
    for (uint64_t size : {4ull, 12ull, 64ull, 100ull, 65536ull}) {
      std::vector<uint8_t> data(size);
      for (uint64_t i = 0; i < size; i++) data[i] = uint8_t(0xa0 ^ i ^ (i >> 8));
      // The offset varies with the size but stays a multiple of 4, as Vulkan requires for updates:
      // size 100 gives 4 * 9 + 1024 = 1060, and size 65536 gives 1036.
      const uint64_t off = 4 * (size % 13) + 1024;
      d.CmdUpdateBuffer(h, buffer, off, size, data.data());
      memcpy(&expect[off], data.data(), size);
      run_and_check(("update of " + std::to_string(size)).c_str());
    }
    // Fills, including a cut-off tail and rows past 16384 dwords.
    struct Fill {
      uint64_t off, size;
      uint32_t value;
    } const fills[] = {{4, 12, 0xdeadbeef}, {0, 64, 0}, {60, 4, 0xffffffff}, {128, 70, 0x11223344},
                       {8, 4 * 16384 + 8, 0x5a5a5a5a}};
    for (const Fill &f : fills) {
      d.CmdFillBuffer(h, buffer, f.off, f.size, f.value);
      // The division drops a partial dword. The fill of 70 bytes writes 17 dwords, or 68 bytes,
      // and the last two must keep their old contents.
      for (uint64_t i = 0; i < f.size / 4; i++) memcpy(&expect[f.off + 4 * i], &f.value, 4);
      run_and_check(("fill of " + std::to_string(f.size) + " at " + std::to_string(f.off)).c_str());
    }
    // 10 bytes left: 8 are filled.
    d.CmdFillBuffer(h, buffer, SIZE - 12, VK_WHOLE_SIZE, 0x01010101);
    // The buffer ends at SIZE - 2, so the fill covers SIZE - 12 to SIZE - 5. The two bytes left in
    // the buffer and the two beyond it must stay as they were.
    memset(&expect[SIZE - 12], 1, 8);
    run_and_check("whole-size fill");
    // The device's fill hook.
    dev->vk.cmd_fill_buffer_addr(h, ko_buffer_from_handle(buffer)->iova + 200, 8, 0);
    memset(&expect[200], 0, 8);
    run_and_check("fill hook");
  }
}

TEST_F(BufferTransfersOnGpu, UnmodelledBlitsFaultTheContext) {
  struct Case {
    const char *name;
    pipe_format format;
    // width is the width of the source surface. The rectangle drawn below is always 4 pixels wide,
    // so a width of 2 makes it read past the source.
    uint32_t blit_param, width;
    // 64 keeps the destination base aligned, so those cases fault for their own reason; 68 is the
    // misaligned one.
    uint64_t dst_offset;
    const char *fault;
  } const cases[] = {
      {"a source narrower than the rectangle", PIPE_FORMAT_R8G8B8A8_UNORM, 0, 2, 64, "outside the source surface"},
      {"a rotation", PIPE_FORMAT_R32_UINT, 1, 4, 64, "rotation"},
      {"an unaligned destination base", PIPE_FORMAT_R32_UINT, 0, 4, 68, "destination base"},
  };
  start("740");
  mem = host_buffer();
  const uint64_t va = ko_buffer_from_handle(buffer)->iova;
  for (const Case &c : cases) {
    // Closing the open entry before noting the count makes the entries from first onwards belong
    // to this case alone.
    ko_cs_end(&cmd->cs);
    const uint32_t first = cmd->cs.entry_count;
    // The steps are called one by one in the order a real blit uses: set-up, source, destination,
    // coordinates, run. This lets each case pass values that the transfer commands above would not
    // produce.
    r2d_setup<A7XX>(cmd, &cmd->cs, c.format, c.format, VK_IMAGE_ASPECT_COLOR_BIT, c.blit_param, false, false,
                    VK_SAMPLE_COUNT_1_BIT, VK_SAMPLE_COUNT_1_BIT);
    r2d_src_buffer<A7XX>(cmd, &cmd->cs, c.format, va, 0, c.width, 1, c.format);
    r2d_dst_buffer(&cmd->cs, c.format, va + c.dst_offset, 0, c.format);
    r2d_coords<A7XX>(cmd, &cmd->cs, {0, 0}, {0, 0}, {4, 1});
    r2d_run(cmd, &cmd->cs);
    ko_cs_end(&cmd->cs);
    ombrel_kgsl_submission *s =
        run(std::vector<ko_cs_entry>(cmd->cs.entries + first, cmd->cs.entries + cmd->cs.entry_count));
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->faulted) << c.name;
    // The fault text is matched as well, so a case cannot pass by faulting for some other reason.
    EXPECT_NE(strstr(s->fault, c.fault), nullptr) << c.name << ": " << s->fault;
    EXPECT_NE(strstr(s->fault, "not modelled"), nullptr) << c.name << ": " << s->fault;
    ombrel_kgsl_submission_free(s);
  }
}

} // namespace

} // namespace clear_blit_test
