// Per-stage program state, compared as decoded register writes and state
// loads on fake GPU records of each generation.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <type_traits>

#include "compiler/shader_enums.h"
#include "ko6_fake_gpu.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_const.h"
#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/vulkan/ko6_shader.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_physical_device.h"

namespace ko6_xs_test {

namespace {

// A variant with its own constant layout.
struct Variant {
  // The member initializer clears v before this body runs, but cst has no initializer, hence the
  // memset. Zero would be a usable binding, so -1 marks both buffers as absent, and -1 as highest
  // register gives a footprint of 0, because the footprint is the index plus one. v points at this
  // object's own cst, so a Variant must not be copied or moved.
  Variant() {
    std::memset(&cst, 0, sizeof(cst));
    cst.large_consts_ubo.binding = -1;
    cst.driver_param_ubo.binding = -1;
    v.const_layout = &cst;
    v.stats.top_half_reg = -1;
    v.stats.top_full_reg = -1;
  }
  qsc_shader_variant v{};
  qsc_const_state cst;
};

// One variant sets the flags of several stages at once, so each expected word also proves which
// flags a stage ignores: stages 1 and 3 keep just the footprints and bit 20.
TEST(Ko6Xs, ControlWordsPerStage) {
  Variant s;
  s.v.stats.top_half_reg = 2;  // footprint 3
  s.v.stats.top_full_reg = 9;  // footprint 10
  s.v.shared_half_full_regs = true;
  s.v.early_preamble = true;
  s.v.stats.wide_waves = 1;
  s.v.varying_in = 4;
  s.v.need_full_quad = true;
  s.v.need_coarse_quad = true;
  s.v.cs_compute_flag = true;
  const uint32_t fp = 3u << 1 | 10u << 7; // null compiler: branch stack 0
  struct Case {
    uint32_t stage, reg, ctrl;
  } const cases[] = {
      {0, 0xa800, fp | 1u << 20 | 1u << 21},
      {1, 0xa830, fp | 1u << 20},
      {3, 0xa870, fp | 1u << 20},
      {4, 0xa980, fp | 1u << 20 | 1u << 22 | 1u << 23 | 1u << 24 | 1u << 26 | 1u << 28 | 1u << 31},
      // No double-threadsize support: bit 20 forced.
      {5, 0xa9b0, fp | 1u << 20 | 1u << 22 | 1u << 23 | 1u << 31},
  };
  // The argument carries the generation in its type, which makes C a constant that can serve as a
  // template argument.
  for_each_chip([&](auto c) {
    constexpr chip C = decltype(c)::value;
    for (const Case &k : cases) {
      FakeGpu gpu(C);
      const ko_pvtmem_config pvt = {0x1234500000, 1024, 0x8000, false};
      auto w = gpu.run([&](ko_cs *cs) {
        ko_crb crb = cs->crb(12);
        ko6_emit_xs<C>(crb, gpu.dev(), k.stage, &s.v, pvt, 0xabc00080);
      });
      SCOPED_TRACE(int(C) * 10 + int(k.stage));
      // Guards w[0] below. A failure returns from this lambda alone, ending the cases of one
      // generation while the test goes on.
      ASSERT_FALSE(w.empty());
      EXPECT_EQ(w[0], (RegWrite{k.reg, k.ctrl}));
      // The total catches extra or missing writes that the check of the first pair would not
      // notice.
      const size_t pairs = C == A6XX ? 10 : C == A8XX && k.stage == 4 ? 12 : 11;
      EXPECT_EQ(w.size(), pairs);
    }
  });
  // Null variant: nothing.
  FakeGpu gpu(A7XX);
  auto w = gpu.run([&](ko_cs *cs) {
    ko_crb crb = cs->crb(12);
    ko6_emit_xs<A7XX>(crb, gpu.dev(), 0, nullptr, {}, 0);
    ko6_emit_xs_constants(cs, 0, nullptr, 0);
  });
  // Checks packets rather than w, which holds register writes alone, so a stray state load or an
  // empty packet left by the reserved crb would fail too.
  EXPECT_TRUE(gpu.packets.empty());
}

TEST(Ko6Xs, ProgramRegistersAndConfig) {
  FakeGpu gpu(A6XX);
  Variant s;
  s.v.instrlen = 7;
  s.v.private_mem_per_wave = true;
  s.v.constlen = 32;
  s.v.bindless_mask = 0x5;
  s.v.num_samplers = 0x23;
  s.v.num_ibos = 3;
  const ko_pvtmem_config pvt = {0x1234500000, 1024, 0x8000, true};
  auto w = gpu.run([&](ko_cs *cs) {
    ko_crb crb = cs->crb(30);
    ko6_emit_xs<A6XX>(crb, gpu.dev(), 2, &s.v, pvt, 0xab00000080);
    ko_shader_stages st{};
    st.v[0] = &s.v;
    ko6_emit_xs_config<A6XX>(crb, st);
  });
  // Order matters, as whole vectors are compared. Addresses are split low word first; 1024 becomes
  // 2 (units of 512), 0x8000 becomes 8 (units of 4096) and constlen 32 becomes 8 (units of 4). In
  // 0xa823 the sampler count 0x23 appears whole at bit 9 but as 3 at bit 17, its low five bits.
  // Stages left null in st account for the zero configuration words.
  const std::vector<RegWrite> want = {
      {0xa840, 0},        {0xa864, 7},      {0xa85b, 0},          {0xa85c, 0x80}, {0xa85d, 0xab},
      {0xa85e, 2},        {0xa85f, 0x34500000}, {0xa860, 0x12},  {0xa861, 8u | 1u << 31}, {0xa865, 16},
      {0xb800, 8 | 0x100}, {0xb801, 0},     {0xb802, 0},          {0xb803, 0},    {0xbb10, 0},
      {0xa823, 0x5u | 1u << 8 | 0x23u << 9 | 0x3u << 17 | 3u << 22},
      {0xa83b, 0},        {0xa863, 0},      {0xa894, 0},          {0xab04, 0},
  };
  EXPECT_EQ(w, want);
}

TEST(Ko6Xs, Constants) {
  for_each_chip([](auto c) {
    constexpr chip C = decltype(c)::value;
    SCOPED_TRACE(int(C));
    FakeGpu gpu(C);
    Variant s;
    // On A6XX the preload is expected to stop at 64 units.
    s.v.instrlen = 100; // beyond the instruction cache
    // With the regions ending at 60, one unit of four dwords is left, so only the first four of
    // the eight immediates are loaded.
    s.v.constlen = 61;
    s.cst.regions.regions_end = 60;
    uint32_t imms[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    s.v.imms = imms;
    s.v.imm_used = 8;
    s.cst.large_consts_ubo.binding = 3;
    s.v.large_consts_size = 20;
    s.v.stats.large_consts_offset = 0x200;
    gpu.run([&](ko_cs *cs) { ko6_emit_xs_constants(cs, 1, &s.v, 0x10000); });
    auto loads = state_loads(gpu.packets);
    size_t i = 0;
    if (C == A6XX) {
      ASSERT_GE(loads.size(), 1u);
      EXPECT_EQ(loads[0].opcode, 0x32u);
      EXPECT_EQ(loads[0].kind, 0u);
      EXPECT_EQ(loads[0].source, 2u);
      EXPECT_EQ(loads[0].block, 9u);
      EXPECT_EQ(loads[0].units, 64u);
      EXPECT_EQ(loads[0].address, 0x10000u);
      // Skips the instruction preload, which only A6XX emits, so the checks below index the same
      // two loads on each generation.
      i = 1;
    }
    ASSERT_EQ(loads.size(), i + 2);
    EXPECT_EQ(loads[i].kind, 1u);
    EXPECT_EQ(loads[i].offset, 60u);
    EXPECT_EQ(loads[i].units, 1u);
    EXPECT_EQ(loads[i].payload, (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(loads[i + 1].kind, 2u);
    EXPECT_EQ(loads[i + 1].offset, 3u);
    // The address is 0x10000 + 0x200. The 20 bytes round up to two 16-byte units, stored from bit
    // 17 of the high word.
    EXPECT_EQ(loads[i + 1].payload, (std::vector<uint32_t>{0x10200, 2u << 17}));
  });
}

TEST(Ko6Xs, ComputeDispatch) {
  // A shared size of 3000 gives (3000 - 1) / 1024 = 2 in the low bits, and size 0 still gives 1.
  // Constant lengths 100, 150, 200 and 300 give 0 to 3 at bit 5. The tile value follows the power
  // of two dividing y: 8 gives 3, 4 gives 5, 6 gives 9 and odd 3 gives 17.
  struct Case {
    uint32_t shared, constlen, y, mem_ctrl, tile;
  } const cases[] = {
      {4096, 200, 6, 3 | 2 << 5, 9}, {2048, 100, 8, 1, 3}, {0, 300, 3, 1 | 3 << 5, 17}, {3000, 150, 4, 2 | 1 << 5, 5}};
  for_each_chip([&](auto c) {
    constexpr chip C = decltype(c)::value;
    for (const Case &k : cases) {
      SCOPED_TRACE(int(C) * 10000 + k.shared);
      FakeGpu gpu(C);
      gpu.info.supports_double_threadsize = true;
      Variant s;
      s.v.shared_mem_size = k.shared;
      s.v.constlen = k.constlen;
      s.v.workgroup_size[1] = uint16_t(k.y);
      auto w = gpu.run([&](ko_cs *cs) { ko6_emit_variant<C>(cs, 5, &s.v, {}, 0, 0x1000); });
      EXPECT_EQ(value_of(w, 0xa9b1), k.mem_ctrl);
      EXPECT_EQ(value_of(w, 0xab00), 5u);
      // An empty optional means the register was not written; A6XX takes the same word in 0xb997
      // instead.
      EXPECT_EQ(value_of(w, 0xa9c2), C == A6XX ? std::nullopt : std::optional<uint32_t>(0xfcfcfcfc));
      if (C == A6XX) {
        EXPECT_EQ(value_of(w, 0xb997), 0xfcfcfcfcu);
        EXPECT_EQ(value_of(w, 0xb998), 0xfcu);
      } else {
        EXPECT_EQ(value_of(w, 0xa9db), k.tile << 26 | 0x4008fc);
        EXPECT_EQ(value_of(w, 0xa9c3), 1u << 15 | 0xfc);
        EXPECT_EQ(value_of(w, 0xab1f), C == A7XX ? 0x60u : 0x20u);
      }
    }
  });
}

TEST(Ko6Xs, EmptyFragmentStage) {
  // A null fragment variant writes only the stage registers of an all-zero
  // record: no program registers, no constants.
  for_each_chip([](auto c) {
    constexpr chip C = decltype(c)::value;
    FakeGpu gpu(C);
    auto w = gpu.run([&](ko_cs *cs) { ko6_emit_variant<C>(cs, 4, nullptr, {}, 0, 0); });
    EXPECT_FALSE(value_of(w, 0xa980).has_value());
    EXPECT_TRUE(state_loads(gpu.packets).empty());
    EXPECT_EQ(value_of(w, 0xa98c), 0xfcfcfc00u);
    // The table is indexed by generation number less 6, so its order must follow the chip enum;
    // comparing addresses proves that each slot holds the matching instantiation.
    EXPECT_EQ(ko6_emit_variant_table[C - 6], &ko6_emit_variant<C>);
  });
}

} // namespace

} // namespace ko6_xs_test
