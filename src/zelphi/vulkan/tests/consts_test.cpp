// Constants and descriptor sets of draws and dispatches, over layouts built
// by hand: the group holds exactly what the size function counted, and each
// load lands where the layout says.
#include <gtest/gtest.h>

#include <functional>
#include <numeric>

#include "ko6_fake_gpu.h"
#include "ko_compute_fixture.h"

namespace consts_test {

namespace {

// Each set gets an address in a different 4 GiB range and with a different low half, so a swapped
// set or a lost upper word shows up. Set 1, for example, is at 0x200001040. The result is a
// multiple of 64, which leaves the low bits free for the 3 that is put there later.
uint64_t set_va(uint32_t i) { return 0x100000000ull * (i + 1) + 0x40 * i + 0x1000; }

// A packet costs one header dword plus its payload, so the sum can be compared with a group's
// size.
uint32_t dwords_of(const std::vector<DecodedPacket> &p) {
  uint32_t n = 0;
  for (const auto &d : p) n += 1 + uint32_t(d.payload.size());
  return n;
}

// Fixture whose emit() runs the size function and the emitter on the same state and compares them,
// so each test only has to check the decoded packets.
class Consts : public KoCompute {
protected:
  // Call this before filling in a case. Push dword i holds 0x1000 + i, so a payload value tells
  // which dword it was read from. The set addresses of both bind points carry 3 in their low bits,
  // as the register tests expect to read back.
  void begin(const char *gpu) {
    KoCompute::begin(gpu);
    auto *push = reinterpret_cast<uint32_t *>(cmd->push_constants);
    for (uint32_t i = 0; i < 64; i++) push[i] = 0x1000 + i;
    for (auto &d : cmd->state.descriptors)
      for (uint32_t i = 0; i < KO_MAX_SETS; i++) d.set_iova[i] = set_va(i) | 3;
  }

  // Emits and checks the size; the group's packets.
  template <chip C> std::vector<DecodedPacket> emit(bool compute) {
    // Dispatches take their range from the hand-built shader, draws from the bound program.
    const ko_push_constant_range range =
        compute ? hand.consts().push_consts : cmd->state.program.shared_consts;
    const uint32_t size = ko6_const_size(cmd, range, compute);
    const ko_draw_state g = ko_emit_consts<C>(cmd, compute);
    EXPECT_EQ(g.size, size);
    // A size of zero must also come with a null address, and there is nothing to decode.
    if (!size) {
      EXPECT_EQ(g.iova, 0u);
      return {};
    }
    auto p = group(g);
    for (const auto &d : p) EXPECT_NE(d.type, 0u);
    EXPECT_EQ(dwords_of(p), size);
    return p;
  }
};

// First dword of a state load: offset from bit 0, kind from 14, source from 16, block from 18,
// units from 22. word(2, 2, 0, 13, 1) is 0x748002. The fields are not masked, so a value too wide
// would spill into the next one.
uint32_t word(uint32_t offset, uint32_t kind, uint32_t source, uint32_t block, uint32_t units) {
  return offset | kind << 14 | source << 16 | block << 18 | units << 22;
}

TEST_F(Consts, NothingToLoadGivesAnEmptyGroupAndNoSubStream) {
  begin("740");
  // An unchanged buffer count after both calls shows that the empty groups added no buffer to the
  // sub-stream.
  const uint32_t used = cmd->substream_cs.read_only.bo_count;
  EXPECT_TRUE(emit<A7XX>(false).empty());
  EXPECT_TRUE(emit<A7XX>(true).empty());
  EXPECT_EQ(cmd->substream_cs.read_only.bo_count, used);
}

TEST_F(Consts, SharedRangeLoadsBlock14ForDrawsAndDispatches) {
  begin("740");
  // Start dword, dword count and kind of range; 2 selects the shared block. The payload runs from
  // 0x1008 to 0x1017, and offset and units count dwords here, not vec4s.
  cmd->state.program.shared_consts = {8, 16, 2};
  hand.consts().push_consts = {8, 16, 2};
  for (bool compute : {false, true}) {
    auto p = emit<A7XX>(compute);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].code, compute ? 0x34u : 0x36u);
    auto l = state_loads(p);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].offset, 8u);
    EXPECT_EQ(l[0].block, 14u);
    EXPECT_EQ(l[0].units, 16u);
    EXPECT_EQ(l[0].kind, compute ? 2u : 1u);
    ASSERT_EQ(l[0].payload.size(), 16u);
    EXPECT_EQ(l[0].payload[0], 0x1008u);
    EXPECT_EQ(l[0].payload[15], 0x1017u);
  }
}

TEST_F(Consts, RegisterRangeWritesTheGenerationsRegisters) {
  for (auto [gpu, reg] : {std::pair{"740", 0xab44u}, std::pair{"830", 0xab34u}}) {
    begin(gpu);
    // Kind 3 goes out as one register write of type 4, with no state load: 8 dwords from dword 4
    // on.
    cmd->state.program.shared_consts = {4, 8, 3};
    std::vector<DecodedPacket> p = gen() == A8XX ? emit<A8XX>(false) : emit<A7XX>(false);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].type, 4u);
    EXPECT_EQ(p[0].code, reg) << gpu;
    EXPECT_EQ(p[0].payload, (std::vector<uint32_t>{0x1004, 0x1005, 0x1006, 0x1007, 0x1008, 0x1009, 0x100a, 0x100b}));
    reopen();
  }
}

// Here the range says where to read in the push constants and the region's start says where to
// write in the stage's constants. Stage 0 reads 8 dwords from dword 0 and writes them at vec4 3 as
// 2 units; stage 4 reads 4 dwords from dword 4 and writes them at vec4 6.
TEST_F(Consts, PerStageRangesLoadEachStagesPushRegion) {
  begin("630");
  auto &st = cmd->state.program.stages;
  st[0].consts.push_consts = {0, 8, 1};
  st[0].const_layout.regions.region[QSC_CONST_PUSH_CONSTS].start = 3;
  st[4].consts.push_consts = {4, 4, 1};
  st[4].const_layout.regions.region[QSC_CONST_PUSH_CONSTS].start = 6;
  auto l = state_loads(emit<A6XX>(false));
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].opcode, 0x32u);
  EXPECT_EQ(l[0].offset, 3u);
  EXPECT_EQ(l[0].block, 8u);
  EXPECT_EQ(l[0].units, 2u);
  EXPECT_EQ(l[0].payload.size(), 8u);
  EXPECT_EQ(l[1].opcode, 0x34u);
  EXPECT_EQ(l[1].block, 12u);
  EXPECT_EQ(l[1].offset, 6u);
  EXPECT_EQ(l[1].payload, (std::vector<uint32_t>{0x1004, 0x1005, 0x1006, 0x1007}));
}

TEST_F(Consts, SetBasesInBothPreambleForms) {
  begin("740");
  hand.consts().bindless_base = {3, 0};
  hand.layout.regions.region[QSC_CONST_BINDLESS_BASE].start = 5;
  // In the constant file: 6 address words and 2 zeros as 2 vec4s.
  auto l = state_loads(emit<A7XX>(true));
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].offset, 5u);
  EXPECT_EQ(l[0].block, 13u);
  EXPECT_EQ(l[0].units, 2u);
  // The low bits that begin() sets in each address must not appear in these words.
  const std::vector<uint32_t> bases = {uint32_t(set_va(0)), uint32_t(set_va(0) >> 32), uint32_t(set_va(1)),
                                       uint32_t(set_va(1) >> 32), uint32_t(set_va(2)), uint32_t(set_va(2) >> 32)};
  std::vector<uint32_t> padded = bases;
  padded.insert(padded.end(), {0, 0});
  EXPECT_EQ(l[0].payload, padded);

  // Read by the preamble: a table behind one UBO descriptor, or nothing
  // without a table.
  info.load_shader_consts_via_preamble = true;
  // The three bases are still asked for, but with no descriptor slot to reach a table nothing is
  // emitted.
  EXPECT_TRUE(emit<A7XX>(true).empty());
  hand.consts().ssbo_base_ubo = {2, 6};
  auto p = emit<A7XX>(true);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].code, 0x10u);
  l = state_loads(p);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].payload.size(), 2u);
  EXPECT_EQ(p[1].payload[0], word(2, 2, 0, 13, 1));
  // The descriptor holds a 49-bit address, 32 bits in the first word and 17 in the second. Above
  // them is the size in vec4s: 6 dwords round up to 2.
  const uint64_t table = l[0].payload[0] | uint64_t(l[0].payload[1] & 0x1ffff) << 32;
  EXPECT_EQ(l[0].payload[1] >> 17, 2u);
  EXPECT_EQ(table % 16, 0u);
  const uint32_t *w = pool_words(&cmd->substream_cs, table);
  ASSERT_TRUE(w);
  EXPECT_EQ(std::vector<uint32_t>(w, w + 6), bases);
}

// An entry gives set, byte offset, whether to load the address instead of the data, first vec4 and
// vec4 count. With a length of 16, the block at 12 is cut from 8 vec4s to 4 and the one at 16 is
// dropped, which leaves three loads.
TEST_F(Consts, InlineBlocksAreCutToTheConstantLength) {
  begin("740");
  cmd->state.program.stages[1].constlen = 16;
  ko_const_state &k = cmd->state.program.stages[1].consts;
  k.num_inline_ubos = 4;
  k.ubos[0] = {1, 0x40, false, 4, 8};  // fits
  k.ubos[1] = {2, 0x80, false, 12, 8}; // straddles the end: 4 vec4s
  k.ubos[2] = {0, 0, false, 16, 4};    // beyond: skipped
  k.ubos[3] = {3, 0x10, true, 2, 4};   // its address, in one vec4
  auto p = emit<A7XX>(false);
  auto l = state_loads(p);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].opcode, 0x32u);
  EXPECT_EQ(l[0].block, 9u);
  // Source 2 fetches the data from the address in the packet; source 0 below carries its payload
  // inline.
  EXPECT_EQ(l[0].source, 2u);
  EXPECT_EQ(l[0].units, 8u);
  EXPECT_EQ(l[0].address, set_va(1) + 0x40);
  EXPECT_EQ(l[1].units, 4u);
  EXPECT_EQ(l[1].offset, 12u);
  EXPECT_EQ(l[1].address, set_va(2) + 0x80);
  EXPECT_EQ(l[2].offset, 2u);
  EXPECT_EQ(l[2].source, 0u);
  EXPECT_EQ(l[2].units, 1u);
  const uint64_t a = set_va(3) + 0x10;
  EXPECT_EQ(l[2].payload, (std::vector<uint32_t>{uint32_t(a), uint32_t(a >> 32), 0, 0}));

  // Read by the preamble: one table of the four addresses.
  info.load_inline_uniforms_via_preamble_ldgk = true;
  k.inline_addrs_ubo = {3, 8};
  p = emit<A7XX>(false);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1].payload[0], word(3, 2, 0, 9, 1));
  // Four addresses are 8 dwords, so the size above bit 17 is 2 vec4s.
  EXPECT_EQ(p[1].payload[4] >> 17, 2u);
  // A slot of -1 means no table, so the group is empty although four blocks are still listed.
  k.inline_addrs_ubo = {-1, 0};
  EXPECT_TRUE(emit<A7XX>(false).empty());
}

// The expected size is a header and two dwords per set for each run of bases, plus 2 for the
// invalidate. A630 writes the bases twice: 3 sets give 7 + 7 + 2 = 16. A dynamic set adds its own
// run: 3 on A740, 3 + 3 on A630.
struct SetsCase {
  const char *gpu;
  uint32_t sets;
  bool dynamic;
  uint32_t dwords;
};

TEST_F(Consts, DescriptorSetGroupsPerGeneration) {
  const SetsCase cases[] = {{"630", 0, false, 2}, {"630", 3, false, 16}, {"630", 2, true, 18},
                            {"740", 0, false, 2}, {"740", 3, false, 9},  {"740", 3, true, 12},
                            {"830", 2, false, 7}};
  for (const SetsCase &c : cases) {
    SCOPED_TRACE(testing::Message() << c.gpu << " sets " << c.sets << " dynamic " << c.dynamic);
    begin(c.gpu);
    ko_descriptor_state &d = cmd->state.descriptors[0];
    d.max_sets_bound = c.sets;
    d.max_dynamic_offset_size = c.dynamic ? 64 : 0;
    for (uint32_t i = 0; i < KO_MAX_SETS; i++) d.set_iova[i] = set_va(i) | 3;
    KO_CALL_CHIP(dev, ko6_emit_descriptor_sets, cmd, VK_PIPELINE_BIND_POINT_GRAPHICS);
    const ko_draw_state g = cmd->state.desc_sets;
    ASSERT_EQ(g.size, c.dwords);
    const auto w = reg_writes(group(g));
    EXPECT_EQ(dwords_of(group(g)), c.dwords);
    const chip ch = gen();
    const uint32_t base = ch == A6XX ? 0xab10 : 0xab0a;
    for (uint32_t i = 0; i < c.sets; i++) {
      EXPECT_EQ(value_of(w, base + 2 * i), uint32_t(set_va(i) | 3));
      if (ch == A6XX) {
        EXPECT_EQ(value_of(w, 0xbb20 + 2 * i + 1), uint32_t(set_va(i) >> 32));
      }
    }
    // The set with the dynamic descriptors sits in the reserved slot and is written on top of the
    // bound ones.
    const int32_t r = pdev->reserved_set_idx;
    if (c.dynamic) {
      EXPECT_EQ(value_of(w, base + 2 * r), uint32_t(set_va(r) | 3));
    }
    const uint32_t inv = ch == A6XX ? 0xbb08 : 0xab1f;
    // Five bits from bit 14 on A6XX, eight from bit 17 on A7XX; A8XX still writes the register,
    // with zero.
    EXPECT_EQ(value_of(w, inv), ch == A6XX ? 0x7c000u : ch == A7XX ? 0x1fe0000u : 0u);
    // One entry for group 11 in the draw stream, unless every group is
    // about to be re-sent.
    ko_cs_end(&cmd->draw_cs);
    auto draw = decode_stream(&cmd->draw_cs);
    ASSERT_FALSE(draw.empty());
    EXPECT_EQ(draw.back().code, 0x43u);
    // The top byte is the group number, 11, and the low bits are its size in dwords.
    EXPECT_EQ(draw.back().payload[0], 0x0b700000u | c.dwords);
    const auto run = expanded({draw.back()});
    ASSERT_GT(run.size(), 1u);
    // The invalidate has to be the last write, after the new bases.
    EXPECT_EQ(run.back().code, inv);
    reopen();
  }
}

// Compute has its own descriptor state, index 1, and its own registers. Only packets recorded
// after the count was taken are decoded, and the draw group's address must stay as it was.
TEST_F(Consts, ComputeSetsGoToThePrimaryStreamAndLeaveGroup11) {
  for (const char *gpu : {"630", "740", "830"}) {
    begin(gpu);
    ko_descriptor_state &d = cmd->state.descriptors[1];
    d.max_sets_bound = 2;
    const ko_draw_state before = cmd->state.desc_sets;
    const size_t n = primary_count();
    KO_CALL_CHIP(dev, ko6_emit_descriptor_sets, cmd, VK_PIPELINE_BIND_POINT_COMPUTE);
    EXPECT_EQ(cmd->state.desc_sets.iova, before.iova);
    const auto w = reg_writes(primary_since(n));
    EXPECT_EQ(value_of(w, 0xa9e8), uint32_t(set_va(0) | 3));
    EXPECT_EQ(value_of(w, 0xa9eb), uint32_t(set_va(1) >> 32));
    if (gen() == A6XX) {
      EXPECT_EQ(value_of(w, 0xb9c2), uint32_t(set_va(1) | 3));
    }
    // These masks lie directly below the graphics ones: bits 9 to 13 on A6XX, 9 to 16 on A7XX.
    EXPECT_EQ(value_of(w, gen() == A6XX ? 0xbb08 : 0xab1f), gen() == A6XX ? 0x3e00u : gen() == A7XX ? 0x1fe00u : 0u);
    reopen();
  }
}

} // namespace

} // namespace consts_test
