// Draws per generation as decoded streams: what each draw sends after what
// changed, the packet of every draw command, the vertex and fragment
// parameters, the derived values (z-test mode, fragment-stage switch-off),
// a failed sub-stream, and the streams run on the simulated GPU.
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <kgsl/kgsl_abi.h>
#include <ombrel/kgsl_sim.h>

#include "ko_cmd_fixture.h"
#include "ko_hand_pipeline.h"
#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_format.h"
#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/vulkan/ko_cmd_draw.h"
#include "zelphi/vulkan/ko_tracepoints.h"

namespace draw_test {

namespace {

using Entry = DrawStateEntry;
std::vector<Entry> entries(const DecodedPacket &p) { return draw_state_entries(p); }

// The ids keep the packet's order, which the tests compare as well.
std::vector<uint32_t> ids(const DecodedPacket &p) {
  std::vector<uint32_t> out;
  for (const Entry &e : entries(p)) out.push_back(e.id());
  return out;
}

std::vector<const DecodedPacket *> with_code(const std::vector<DecodedPacket> &packets, uint32_t type, uint32_t code) {
  std::vector<const DecodedPacket *> out;
  for (const auto &p : packets)
    if (p.type == type && p.code == code) out.push_back(&p);
  return out;
}

// The pointers point into the packets: keep them alive.
std::vector<const DecodedPacket *> with_code(std::vector<DecodedPacket> &&, uint32_t, uint32_t) = delete;

// The bits of a float as the registers hold them: 1.0f gives 0x3f800000. memcpy avoids reading the
// float through a pointer of another type.
uint32_t fbits(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}

// One GPU for each generation: A6XX, A7XX and A8XX.
constexpr const char *kGpus[] = {"630", "740", "830"};

// A graphics pipeline of hand-made program groups and shaders with
// variants, bound to a recording command buffer.
class KoDraw : public KoPipelineCmd {
protected:
  // A pipeline with every program group, a vertex and a fragment shader
  // that end at once and no prebuilt dynamic group; `vs_params_at` places the vertex
  // stage's driver parameters (0: it reads none).
  void setup(const char *gpu, uint32_t vs_params_at = 0) {
    restart(gpu);
    // The largest group (10 dwords) sets a program that ends at once.
    const uint64_t code = stream(2, hand_end_program).iova;
    // The builder asks for a piece of memory per program group and passes its size. The 10-dword
    // group is told apart by that size and sets the program address; the other sizes get plain
    // streams.
    ko_pipeline &p = hand.build(
        [&](uint32_t dwords) { return dwords == 10 ? stream(dwords, hand_program_group(code)) : stream(dwords); });
    if (vs_params_at) {
      // Just the placement is changed, to one vec4 at vs_params_at. It has to happen before bind()
      // to be part of the bound pipeline.
      auto &r = p.program.stages[KO_STAGE_SLOT_VERTEX].const_layout.regions.region[QSC_CONST_DRIVER_PARAMS];
      r.start = vs_params_at;
      r.size = 1;
    }
    // Written straight into the dynamic state, without the entry points, so a test starts from
    // triangles and one sample.
    cmd->vk.dynamic_state.input_assembly.primitive_topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    cmd->vk.dynamic_state.multisample.rasterization_samples = 1;
  }

  void bind() { ko_CmdBindPipeline(cb(), VK_PIPELINE_BIND_POINT_GRAPHICS, ko_pipeline_to_handle(&g->base)); }

  VkCommandBuffer cb() const { return ko_cmd_buffer_to_handle(cmd); }

  // The draw stream's write position with room for what a test records
  // next, so that the words stay in one buffer.
  const uint32_t *mark() {
    // The reserve comes before cur is read, because it may move the stream to another buffer. A
    // test may record up to 2048 dwords between mark() and since().
    EXPECT_EQ(ko_cs_reserve_space(&cmd->draw_cs, 2048), VK_SUCCESS);
    return cmd->draw_cs.cur;
  }
  std::vector<DecodedPacket> since(const uint32_t *from) const {
    return decode_words(from, cmd->draw_cs.cur - from);
  }

  // The packets of a group, from the sub-stream pool.
  std::vector<DecodedPacket> group(const ko_draw_state &st) const {
    // An empty state, or an address outside the pool such as a group of the pipeline itself, gives
    // no packets.
    const uint32_t *w = st.size ? pool_words(&cmd->substream_cs, st.iova) : nullptr;
    return w ? decode_words(w, st.size) : std::vector<DecodedPacket>{};
  }
  std::vector<DecodedPacket> group(const Entry &e) const {
    return group(ko_draw_state{e.iova, uint16_t(e.size()), false});
  }

  // Calls the emission for the current generation. Bit i of the result says that
  // dynamic_draw_states[i] was rebuilt.
  uint32_t emit_draw_state() {
    uint32_t mask = 0;
    on_gen([&](auto c) { mask = ko_emit_draw_state<decltype(c)::value>(cmd); });
    return mask;
  }
  uint32_t ztest() {
    // The stencil summary is refreshed first, so that the mode is chosen from the stencil state
    // the test has just set.
    ko6_update_simplified_stencil_state(cmd);
    uint32_t z = 0;
    on_gen([&](auto c) { z = ko6_ztest_mode<decltype(c)::value>(cmd); });
    return z;
  }

  vk_dynamic_graphics_state &dyn() { return cmd->vk.dynamic_state; }

  // Declared before hand, which takes the pointer in its initializer: members are built in the
  // order of their declaration. The references below point into hand for the same reason.
  std::unique_ptr<ko_graphics_pipeline> g{new ko_graphics_pipeline{}};
  HandPipeline hand{g.get()};
  qsc_shader_variant &vsv = hand.vsv, &fsv = hand.fsv;
  ko_shader &vs = hand.vs, &fs = hand.fs;
};

// The order of a draw that sends the groups anew: 30 groups, without 15 and 16, with 8 ahead of 7
// and 18 ahead of 10. A partial update is ordered differently; there group 13 comes last, as
// ChangedGroupsInPacketOrder shows.
constexpr uint32_t kAllOrder[30] = {0,  1,  2,  3,  4,  5,  6,  8,  7,  18, 10, 11, 12, 9,  13,
                                    14, 17, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

TEST_F(KoDraw, UnchangedDrawSendsNothingAndDisabledGroupsComeBackWhole) {
  for (const char *gpu : kGpus) {
    SCOPED_TRACE(gpu);
    setup(gpu);
    const bool a6 = gen() == A6XX, a8 = gen() == A8XX;
    const std::vector<uint32_t> prim_regs = a6 ? std::vector<uint32_t>{0x9b00}
                                            : a8 ? std::vector<uint32_t>{0x9b01, 0x930f}
                                                 : std::vector<uint32_t>{0x9b00, 0x9109};
    dyn().input_assembly.primitive_restart_enable = true;
    dyn().input_assembly.primitive_restart_index = 0xffff;
    // The enable is written directly into the state, so its dirty bit has to be raised by hand.
    vk_gfx_set(dyn().dirty_bits, GFX_STATE_PRIMITIVE_RESTART_ENABLE);
    bind();
    const uint32_t *from = mark();
    ko_CmdDraw(cb(), 3, 1, 0, 0);
    auto first = since(from);
    ASSERT_FALSE(with_code(first, 7, KO_CP_SET_DRAW_STATE).empty());
    // Restart is enabled, but this draw has no indices, so the bit stays 0 until the indexed draw
    // below.
    for (uint32_t r : prim_regs) EXPECT_EQ(with_code(first, 4, r).at(0)->payload[0], 0u) << std::hex << r;

    // Nothing changed: the draw packet alone, and no sub-stream.
    const uint32_t *pool_at = cmd->substream_cs.cur;
    from = mark();
    ko_CmdDraw(cb(), 3, 1, 0, 0);
    EXPECT_EQ(codes(since(from)), std::vector<uint32_t>{0x38});
    EXPECT_EQ(cmd->substream_cs.cur, pool_at);

    // After this the command processor holds no group, so the next draw has to name the unchanged
    // ones as well.
    ko_disable_draw_states(cmd, &cmd->draw_cs);
    from = mark();
    ko_CmdDrawIndexed(cb(), 6, 1, 0, 0, 0);
    auto packets = since(from);
    auto sets = with_code(packets, 7, KO_CP_SET_DRAW_STATE);
    ASSERT_EQ(sets.size(), 1u);
    // 30 entries of three words each make 90, in a single packet.
    EXPECT_EQ(sets[0]->header, ko_pkt7_hdr(0x43, 90));
    EXPECT_EQ(ids(*sets[0]), std::vector<uint32_t>(std::begin(kAllOrder), std::end(kAllOrder)));
    // Restart now applies: bit 0 of the primitive-control register.
    for (uint32_t r : prim_regs) EXPECT_EQ(with_code(packets, 4, r).at(0)->payload[0], 1u) << std::hex << r;
    EXPECT_EQ(with_code(packets, 4, a8 ? 0x9b15 : 0x9803).at(0)->payload[0], 0xffffu);
    EXPECT_EQ(packets.back().code, 0x38u);
    EXPECT_EQ(cmd->state.dirty, 0u);
    // Three draws so far: two plain and one indexed.
    EXPECT_EQ(cmd->state.rp.draw_count, 3u);
  }
}

// One draw of each command, with the vertex stage's driver parameters at
// vec4 5 and three control points per patch.
TEST_F(KoDraw, PacketOfEachCommand) {
  for (const char *gpu : kGpus) {
    SCOPED_TRACE(gpu);
    setup(gpu, 5);
    bind();
    ko_buffer ind = {}, cnt = {}, idx = {};
    // The addresses need no memory behind them, since this test decodes the stream and does not
    // run it.
    ind.iova = 0x100000;
    cnt.iova = 0x200000;
    idx.iova = 0x300000;
    idx.vk.size = 0x1000;
    VkBuffer hi = ko_buffer_to_handle(&ind), hc = ko_buffer_to_handle(&cnt);
    // The offset 0x10 moves the start to 0x300010 and shortens the range: (0x1000 - 0x10) / 2 =
    // 2040 indices of 16 bits.
    ko_CmdBindIndexBuffer2(cb(), ko_buffer_to_handle(&idx), 0x10, VK_WHOLE_SIZE, VK_INDEX_TYPE_UINT16);
    dyn().input_assembly.primitive_topology = VK_PRIMITIVE_TOPOLOGY_PATCH_LIST;
    dyn().tessellation.patch_control_points = 3;
    // The indirect packets carry the vec4 of the vertex parameters from bit 8 on, so that the GPU
    // can put the draw's values there: 5 << 8.
    const uint32_t off = 5 << 8, isz = 1 << 10;
    // Field 6 names the index source: 2 for a draw that counts its vertices, 0 for one with an
    // index buffer, and 3 in the byte-count row below.
    const uint32_t auto_init = 34 | 2 << 6 | 1 << 8 | isz, indexed_init = 34 | 1 << 8 | isz;
    const uint32_t index_lo = 0x300010, max_index = (0x1000 - 0x10) / 2;
    // The byte-count draw's stride of 16 bytes is sent as it is on A6XX and in dwords, 16 / 4 = 4,
    // on the later generations.
    const uint32_t stride16 = gen() == A6XX ? 16 : 4;
    struct Case {
      const char *name;
      std::function<void()> record;
      uint32_t opcode;
      std::vector<uint32_t> payload;
    } cases[] = {
        {"draw", [&] { ko_CmdDraw(cb(), 7, 2, 1, 0); }, 0x38, {auto_init, 2, 7}},
        {"indexed", [&] { ko_CmdDrawIndexed(cb(), 9, 2, 4, 0, 0); }, 0x38,
         {indexed_init, 2, 9, 4, index_lo, 0, max_index}},
        {"indirect", [&] { ko_CmdDrawIndirect(cb(), hi, 8, 3, 20); }, 0x2a,
         {auto_init, 2 | off, 3, 0x100008, 0, 20}},
        {"indexed indirect", [&] { ko_CmdDrawIndexedIndirect(cb(), hi, 8, 3, 20); }, 0x2a,
         {indexed_init, 4 | off, 3, index_lo, 0, max_index, 0x100008, 0, 20}},
        {"indirect count", [&] { ko_CmdDrawIndirectCount(cb(), hi, 8, hc, 4, 5, 20); }, 0x2a,
         {auto_init, 6 | off, 5, 0x100008, 0, 0x200004, 0, 20}},
        {"indexed indirect count", [&] { ko_CmdDrawIndexedIndirectCount(cb(), hi, 8, hc, 4, 5, 20); }, 0x2a,
         {indexed_init, 7 | off, 5, index_lo, 0, max_index, 0x100008, 0, 0x200004, 0, 20}},
        {"byte count", [&] { ko_CmdDrawIndirectByteCountEXT(cb(), 2, 0, hc, 0x40, 12, 16); }, 0x24,
         {34 | 3 << 6 | 1 << 8 | isz, 2, 0x200040, 0, 12, stride16}},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      const uint32_t *from = mark();
      c.record();
      const auto packets = since(from);
      ASSERT_FALSE(packets.empty());
      // State packets come before the draw, so the last packet is the draw's own. That holds for
      // the first row, which sends the whole state, as for the later ones.
      EXPECT_EQ(packets.back().code, c.opcode);
      EXPECT_EQ(packets.back().payload, c.payload);
    }
    // The multi-draw forms write one vkCmdDraw / vkCmdDrawIndexed packet per draw.
    const VkMultiDrawInfoEXT draws[2] = {{0, 3}, {3, 6}};
    const VkMultiDrawIndexedInfoEXT indexed[2] = {{0, 3, 0}, {3, 6, 0}};
    // Marked again, so the packets gathered below come from the two multi-draw calls alone.
    const uint32_t *from = mark();
    ko_CmdDrawMultiEXT(cb(), 2, draws, 1, 0, sizeof(VkMultiDrawInfoEXT));
    ko_CmdDrawMultiIndexedEXT(cb(), 2, indexed, 1, 0, sizeof(VkMultiDrawIndexedInfoEXT), nullptr);
    std::vector<std::vector<uint32_t>> got;
    const auto multi = since(from);
    // State packets between the draws are skipped; the four draw packets must follow in call
    // order, the indexed ones with their first index 0 and 3.
    for (const auto *p : with_code(multi, 7, 0x38)) got.push_back(p->payload);
    EXPECT_EQ(got, (std::vector<std::vector<uint32_t>>{{auto_init, 1, 3},
                                                       {auto_init, 1, 6},
                                                       {indexed_init, 1, 3, 0, index_lo, 0, max_index},
                                                       {indexed_init, 1, 6, 3, index_lo, 0, max_index}}));
  }
}

TEST_F(KoDraw, InitiatorFollowsTessellationAndGeometry) {
  setup("740");
  qsc_shader_variant tesv = {}, gsv = {};
  ko_shader tes = {}, gsh = {};
  tes.variant = &tesv;
  gsh.variant = &gsv;
  // The stages are put into the command state directly, without a pipeline, which is enough for
  // the initiator to be derived.
  cmd->state.shaders[KO_STAGE_SLOT_GEOMETRY] = &gsh;
  for (uint32_t mode : {1u, 2u, 3u}) {
    SCOPED_TRACE(mode);
    // The tessellation mode is read from the evaluation shader's key.
    tesv.key.flags = mode << QSC_KEY_TESS_MODE_SHIFT;
    cmd->state.shaders[KO_STAGE_SLOT_TESS_EVAL] = &tes;
    const uint32_t *from = mark();
    ko_CmdDraw(cb(), 3, 1, 0, 0);
    // Modes 1 to 3 come out as 0 to 2 at bit 12. Bits 16 and 17 are both set because a geometry
    // and an evaluation stage are present.
    EXPECT_EQ(since(from).back().payload[0],
              4u | 2 << 6 | 1 << 8 | (cmd->state.index_size & 3) << 10 | (mode - 1) << 12 | 1 << 16 | 1 << 17);
  }
}

// The vertex parameters: one-entry group-13 packets between the draws of a
// multi-draw when the shader reads the draw index, each with its own data.
TEST_F(KoDraw, MultiDrawSendsVertexParametersPerDraw) {
  for (const char *gpu : kGpus) {
    SCOPED_TRACE(gpu);
    setup(gpu, 6);
    bind();
    // This draw sends the full state, so that what follows contains nothing but the changes
    // between draws.
    ko_CmdDraw(cb(), 3, 1, 0, 0);
    const uint32_t *from = mark();
    const uint32_t *pool_at = cmd->substream_cs.cur;
    // A multi-draw of zero draws must touch neither stream, and its null array must not be read.
    ko_CmdDrawMultiEXT(cb(), 0, nullptr, 1, 0, 0);
    EXPECT_EQ(cmd->draw_cs.cur, from);
    EXPECT_EQ(cmd->substream_cs.cur, pool_at);

    struct {
      VkMultiDrawInfoEXT info;
      // The padding makes the elements 12 bytes apart where VkMultiDrawInfoEXT takes 8, so the
      // walk over the draws has to use the stride it is given.
      uint32_t pad;
    } draws[3] = {{{10, 3}, 0}, {{10, 3}, 0}, {{20, 6}, 0}};
    // The first two draws are the same, yet the second gets its own parameters because its draw
    // index is 1.
    ko_CmdDrawMultiEXT(cb(), 3, &draws[0].info, 1, 7, sizeof(draws[0]));
    const auto packets = since(from);
    std::vector<uint32_t> seq;
    std::vector<Entry> vs_params;
    for (const auto &p : packets) {
      if (p.type == 7 && (p.code == 0x38 || p.code == 0x43)) seq.push_back(p.code);
      if (p.type == 7 && p.code == 0x43)
        for (const Entry &e : entries(p))
          if (e.id() == KO_DSG_VS_PARAMS) vs_params.push_back(e);
    }
    // State, draw, state, draw: a parameter packet must stand right before the draw it belongs to,
    // or that draw would run with the values of another.
    EXPECT_EQ(seq, (std::vector<uint32_t>{0x43, 0x38, 0x43, 0x38, 0x43, 0x38}));
    ASSERT_EQ(vs_params.size(), 3u);
    // The draw index and the first vertex of each draw; the first instance is 7 throughout.
    const uint32_t want[3][2] = {{0, 10}, {1, 10}, {2, 20}};
    for (uint32_t i = 0; i < 3; i++) {
      SCOPED_TRACE(i);
      const auto g13 = group(vs_params[i]);
      // The first vertex and first instance go to two registers as well as into the shader's
      // constants.
      EXPECT_EQ(reg_writes(g13), (std::vector<RegWrite>{{0xa00e, want[i][1]}, {0xa00f, 7}}));
      const auto loads = state_loads(g13);
      ASSERT_EQ(loads.size(), 1u);
      EXPECT_EQ(loads[0].opcode, 0x32u);
      // vec4 6 is where setup() placed the driver parameters.
      EXPECT_EQ(loads[0].offset, 6u);
      EXPECT_EQ(loads[0].block, 8u);
      EXPECT_EQ(loads[0].source, 2u);
      const uint32_t *data = pool_words(&cmd->substream_cs, loads[0].address);
      ASSERT_NE(data, nullptr);
      // One vec4 of data: draw index, first vertex, first instance and 0. Each draw has its own
      // address, so a later draw cannot overwrite what an earlier one still reads.
      EXPECT_EQ(std::vector<uint32_t>(data, data + 4), (std::vector<uint32_t>{want[i][0], want[i][1], 7, 0}));
    }
  }
}

TEST_F(KoDraw, VertexParametersRebuiltOnlyWhenTheyChange) {
  for (const char *gpu : kGpus) {
    SCOPED_TRACE(gpu);
    setup(gpu);
    bind();
    ko_buffer ind = {};
    ind.iova = 0x100000;
    Entry found;
    // Records one draw and returns its group-13 entry, or null when it sent none. The result
    // points to found, which the next call overwrites, so it must be used before that.
    auto group13 = [&](std::function<void()> record) -> const Entry * {
      const uint32_t *from = mark();
      record();
      const auto packets = since(from);
      for (const auto *p : with_code(packets, 7, 0x43))
        for (const Entry &e : entries(*p))
          if (e.id() == KO_DSG_VS_PARAMS) return &(found = e);
      return nullptr;
    };
    EXPECT_NE(group13([&] { ko_CmdDraw(cb(), 3, 1, 4, 0); }), nullptr);
    // Same first vertex and instance, so the group sent before still holds.
    EXPECT_EQ(group13([&] { ko_CmdDraw(cb(), 3, 1, 4, 0); }), nullptr);
    // An indirect draw switches to the empty state once.
    const Entry *e = group13([&] { ko_CmdDrawIndirect(cb(), ko_buffer_to_handle(&ind), 0, 1, 16); });
    ASSERT_NE(e, nullptr);
    // The empty state has two forms: a short group that writes one register where constants load
    // through the preamble, and a disabled entry elsewhere.
    if (pdev->info->load_shader_consts_via_preamble) {
      EXPECT_EQ(reg_writes(group(*e)), (std::vector<RegWrite>{{0xab1f, 1}}));
    } else {
      EXPECT_TRUE(e->disabled());
    }
    EXPECT_EQ(group13([&] { ko_CmdDrawIndirect(cb(), ko_buffer_to_handle(&ind), 0, 1, 16); }), nullptr);
    // The values equal those of the first draw, but the indirect draws have replaced the group, so
    // it is sent again.
    EXPECT_NE(group13([&] { ko_CmdDraw(cb(), 3, 1, 4, 0); }), nullptr);
  }
}

// Pending writes reach indirect arguments only through a wait: the count
// and byte-count draws always wait, the plain indirect ones on GPUs that
// need it.
TEST_F(KoDraw, IndirectDrawsWaitForPendingWrites) {
  for (const char *gpu : kGpus) {
    SCOPED_TRACE(gpu);
    setup(gpu);
    bind();
    ko_buffer ind = {};
    ind.iova = 0x100000;
    VkBuffer h = ko_buffer_to_handle(&ind);
    const bool quirk = pdev->info->indirect_draw_wfm_quirk;
    struct Case {
      std::function<void()> record;
      bool waits;
    } cases[] = {
        {[&] { ko_CmdDrawIndirect(cb(), h, 0, 1, 16); }, quirk},
        {[&] { ko_CmdDrawIndirectCount(cb(), h, 0, h, 64, 1, 16); }, true},
        {[&] { ko_CmdDrawIndirectByteCountEXT(cb(), 1, 0, h, 0, 0, 16); }, true},
        {[&] { ko_CmdDraw(cb(), 3, 1, 0, 0); }, false},
    };
    for (const Case &c : cases) {
      // Set again for each row, because a draw that waits clears it.
      cmd->state.renderpass_cache.pending_bits = KO_FLUSH_WAIT_FOR_ME;
      const uint32_t *from = mark();
      c.record();
      const auto packets = since(from);
      // A draw that waits sends one packet and clears the pending bit; one that does not leaves
      // the bit for a later command.
      EXPECT_EQ(with_code(packets, 7, KO_CP_WAIT_FOR_ME).size(), c.waits ? 1u : 0u);
      EXPECT_EQ(cmd->state.renderpass_cache.pending_bits, c.waits ? 0u : uint32_t(KO_FLUSH_WAIT_FOR_ME));
    }
  }
}

TEST_F(KoDraw, ZTestMode) {
  // Bits that switch on one property of a row each. A bit that is not given switches its property
  // off, so no row depends on the one before.
  enum : uint32_t { KILL = 1, WRITE = 2, EARLY = 4, OCCLUSION = 8, LATE_Z = 16, STENCIL = 32, FS_OFF = 64,
                    ALWAYS = 128, FAIL_WRITES = 256 };
  struct Case {
    const char *name;
    uint32_t flags;
    VkFormat format;
    // The modes expected: 0 tests early, 1 tests late, and 2 tests early against LRZ but late for
    // depth.
    uint32_t a6, a7; // A8XX as A7XX
  } cases[] = {
      {"discard into D32S8", KILL | WRITE, VK_FORMAT_D32_SFLOAT_S8_UINT, 1, 2},
      {"discard into D24S8", KILL | WRITE, VK_FORMAT_D24_UNORM_S8_UINT, 2, 2},
      {"early fragment tests", KILL | WRITE | EARLY | LATE_Z, VK_FORMAT_D32_SFLOAT_S8_UINT, 0, 0},
      {"plain depth writes", WRITE, VK_FORMAT_D32_SFLOAT, 0, 0},
      {"discard without writes", KILL, VK_FORMAT_D32_SFLOAT, 0, 0},
      {"discard under an occlusion query", KILL | OCCLUSION, VK_FORMAT_D32_SFLOAT, 2, 2},
      {"same, compare always", KILL | OCCLUSION | ALWAYS, VK_FORMAT_D32_SFLOAT, 1, 1},
      {"forced late z", WRITE | LATE_Z, VK_FORMAT_D32_SFLOAT, 1, 1},
      {"stencil-only attachment", WRITE | STENCIL, VK_FORMAT_S8_UINT, 1, 1},
      {"stencil written on fail", KILL | STENCIL | FAIL_WRITES, VK_FORMAT_D24_UNORM_S8_UINT, 1, 1},
      {"fragment stage off", KILL | WRITE | FS_OFF, VK_FORMAT_D32_SFLOAT, 0, 0},
  };
  for (const char *gpu : kGpus) {
    setup(gpu);
    bind();
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(gpu) + ": " + c.name);
      auto &ds = dyn().depth_stencil;
      // Cleared first, so that stencil state of an earlier row is gone.
      ds = {};
      ds.depth.test_enable = true;
      ds.depth.write_enable = c.flags & WRITE;
      ds.depth.compare_op = c.flags & ALWAYS ? VK_COMPARE_OP_ALWAYS : VK_COMPARE_OP_LESS;
      if (c.flags & STENCIL) {
        ds.stencil.test_enable = true;
        // Both faces get the same state. Without FAIL_WRITES the fail operation stays at keep, and
        // stencil changes on a pass alone.
        for (auto *f : {&ds.stencil.front, &ds.stencil.back}) {
          f->write_mask = 0xff;
          f->op.compare = VK_COMPARE_OP_LESS;
          f->op.pass = VK_STENCIL_OP_INCREMENT_AND_CLAMP;
          if (c.flags & FAIL_WRITES) f->op.fail = VK_STENCIL_OP_ZERO;
        }
      }
      fsv.has_discard = c.flags & KILL;
      fsv.early_fragment_tests = c.flags & EARLY;
      // A shader that asks for early fragment tests does not force late z; the row with both bits
      // therefore expects 0.
      fs.fs.force_late_z = c.flags & LATE_Z && !(c.flags & EARLY);
      cmd->state.occlusion_query_may_be_running = c.flags & OCCLUSION;
      cmd->state.fs_skip = c.flags & FS_OFF;
      // A stencil-only format leaves the depth attachment undefined, although the depth test stays
      // enabled in the state.
      const bool depth = c.format != VK_FORMAT_S8_UINT;
      cmd->state.vk_rp.depth_attachment_format = depth ? c.format : VK_FORMAT_UNDEFINED;
      // A combined format serves as both attachments; a depth-only one leaves stencil undefined.
      cmd->state.vk_rp.stencil_attachment_format = vk_format_aspects(c.format) & VK_IMAGE_ASPECT_STENCIL_BIT
                                                       ? c.format
                                                       : VK_FORMAT_UNDEFINED;
      // The generations differ in one row: a discard into D32S8 gives 1 on A6XX and 2 on the
      // others, while D24S8 gives 2 on all of them.
      EXPECT_EQ(ztest(), gen() == A6XX ? c.a6 : c.a7);
    }
  }
}

// An occlusion query begun around a draw whose fragment shader discards
// keeps the fragment stage on and rebuilds the LRZ group with the early LRZ
// test, and its end rebuilds the group again.
TEST_F(KoDraw, OcclusionQueryAroundADiscardingDraw) {
  for (const char *gpu : kGpus) {
    SCOPED_TRACE(gpu);
    setup(gpu);
    fsv.has_discard = true;
    // 0x100 marks the depth attachment, and there is no colour attachment, so the draw has no
    // visible output until the query counts its samples.
    cmd->state.vk_rp.attachments = 0x100;
    cmd->state.vk_rp.depth_attachment_format = VK_FORMAT_D16_UNORM;
    auto &ds = dyn().depth_stencil;
    ds.depth.test_enable = true;
    ds.depth.compare_op = VK_COMPARE_OP_LESS;
    bind();
    ko_CmdDraw(cb(), 3, 1, 0, 0);
    const VkQueryPoolCreateInfo qi = {VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO, nullptr, 0, VK_QUERY_TYPE_OCCLUSION, 1};
    VkQueryPool q;
    ASSERT_EQ(ko_CreateQueryPool(ko_device_to_handle(dev), &qi, nullptr, &q), VK_SUCCESS);
    const uint32_t mode_reg = gen() == A8XX ? 0x8089 : 0x8094;
    // Draws once and returns the mode written in the LRZ group of that draw, or -1 when the draw
    // did not send the group.
    auto lrz_mode = [&]() -> int {
      const uint32_t *from = mark();
      ko_CmdDraw(cb(), 3, 1, 0, 0);
      const auto packets = since(from);
      for (const auto *set : with_code(packets, 7, 0x43))
        for (const Entry &e : entries(*set))
          if (e.id() == KO_DSG_LRZ_DEPTH_PLANE)
            for (const RegWrite &w : reg_writes(group(e)))
              if (w.reg == mode_reg) return int(w.value);
      return -1;
    };
    ko_CmdResetQueryPool(cb(), q, 0, 1);
    ko_CmdBeginQueryIndexedEXT(cb(), q, 0, 0, 0);
    // The query makes the samples count, so a shader that discards has to run: early against LRZ,
    // late for depth.
    EXPECT_EQ(lrz_mode(), 2);
    EXPECT_FALSE(cmd->state.fs_skip);
    // Nothing changed since the last draw, so the group is not sent again.
    EXPECT_EQ(lrz_mode(), -1);
    ko_CmdEndQueryIndexedEXT(cb(), q, 0, 0);
    // With the query over, the mode goes back to 0, and the group has to be rebuilt although no
    // state was set in between.
    EXPECT_EQ(lrz_mode(), 0);
    ko_DestroyQueryPool(ko_device_to_handle(dev), q, nullptr);
  }
}

// The z-test mode lands in both registers of the LRZ group, after the LRZ
// registers, and fills the group exactly.
TEST_F(KoDraw, LrzGroupHoldsTheZTestMode) {
  for (const char *gpu : kGpus) {
    SCOPED_TRACE(gpu);
    setup(gpu);
    bind();
    auto &ds = dyn().depth_stencil;
    ds.depth.test_enable = ds.depth.write_enable = true;
    ds.depth.compare_op = VK_COMPARE_OP_LESS;
    fsv.has_discard = true;
    // D24S8 with a discard gives mode 2 on each generation, so a single expected value serves the
    // loop.
    cmd->state.vk_rp.depth_attachment_format = VK_FORMAT_D24_UNORM_S8_UINT;
    cmd->state.vk_rp.attachments = 0x100;
    ko_CmdDraw(cb(), 3, 1, 0, 0);
    const ko_draw_state lrz = cmd->state.lrz_group;
    // A6XX takes 8 dwords and the later ones 10, with 2 more where the tracking quirk applies. The
    // exact size matters, as the group is allocated before it is filled.
    EXPECT_EQ(lrz.size, (gen() == A6XX ? 8 : 10) + (pdev->info->lrz_track_quirk ? 2 : 0));
    const auto writes = reg_writes(group(lrz));
    ASSERT_GE(writes.size(), 2u);
    const uint32_t mode_reg = gen() == A8XX ? 0x8089 : 0x8094;
    // The last two writes carry the mode, one to the register that moved on A8XX and one to
    // 0x8870.
    EXPECT_EQ(std::vector<RegWrite>(writes.end() - 2, writes.end()),
              (std::vector<RegWrite>{{mode_reg, 2}, {0x8870, 2}}));
    // The bound i + 2 < size leaves out those two. The writes before them are 0, because the LRZ
    // test is off here.
    for (size_t i = 0; i + 2 < writes.size(); i++) EXPECT_EQ(writes[i].value, 0u);
    EXPECT_FALSE(cmd->state.lrz.flags & KO_LRZ_TEST_ENABLED);
  }
}

TEST_F(KoDraw, SimplifiedStencilState) {
  setup("740");
  struct Case {
    uint8_t write_mask, compare, fail, pass, depth_fail;
    // face_write looks at the write mask and the operations; the other two also weigh the compare
    // operation, which can make an operation unreachable.
    bool face_write, on_fail, may_write;
  } cases[] = {
      {0, VK_COMPARE_OP_LESS, 1, 1, 1, false, false, false},
      {0xff, VK_COMPARE_OP_LESS, 0, 0, 0, false, false, false},
      {0xff, VK_COMPARE_OP_LESS, 0, 2, 0, true, false, true},
      {0xff, VK_COMPARE_OP_LESS, 1, 0, 0, true, true, true},
      {0xff, VK_COMPARE_OP_ALWAYS, 1, 0, 0, true, false, false},
      {0xff, VK_COMPARE_OP_ALWAYS, 0, 0, 3, true, true, true},
      {0xff, VK_COMPARE_OP_NEVER, 0, 2, 0, true, false, false},
      {0xff, VK_COMPARE_OP_NEVER, 1, 0, 0, true, true, true},
  };
  // The operations are VkStencilOp values, 0 being keep. With ALWAYS the fail operation cannot
  // happen, so fail = 1 counts for the face but not as a write, whereas a depth_fail operation can
  // still happen. With NEVER a pass operation is unreachable and a fail operation happens.
  for (const Case &c : cases) {
    SCOPED_TRACE(&c - cases);
    auto &st = dyn().depth_stencil.stencil;
    st = {};
    st.test_enable = true;
    st.back.write_mask = c.write_mask;
    // The initializer's order is fail, pass, depth fail, compare, not the order of the table.
    st.back.op = {c.fail, c.pass, c.depth_fail, c.compare};
    ko6_update_simplified_stencil_state(cmd);
    const ko_cmd_state &s = cmd->state;
    // The front face was cleared above and has write mask 0, so it writes nothing in any row.
    EXPECT_FALSE(s.stencil_front_write);
    EXPECT_EQ(s.stencil_back_write, c.face_write);
    EXPECT_EQ(s.stencil_written_on_fail, c.on_fail);
    EXPECT_EQ(s.stencil_may_write, c.may_write);
    // Disabling the test must clear the results of the update before; s is a reference and sees
    // the new values.
    st.test_enable = false;
    ko6_update_simplified_stencil_state(cmd);
    EXPECT_FALSE(s.stencil_back_write || s.stencil_written_on_fail || s.stencil_may_write);
  }
}

TEST_F(KoDraw, FragmentStageSwitchOff) {
  enum : uint32_t { WRITES_COLOR = 1, DEPTH_ATT = 2, KILL = 4, MEM = 8, QUERY = 16, A2C = 32, EMPTY = 64, NO_FS = 128 };
  struct Case {
    const char *name;
    uint32_t flags;
    bool off;
  } cases[] = {
      {"colour write-disabled, no depth", 0, true},
      {"colour written", WRITES_COLOR, false},
      {"colour written by an empty shader", WRITES_COLOR | EMPTY, true},
      {"depth attachment, shader kills", DEPTH_ATT | KILL, false},
      {"depth attachment, nothing seen", DEPTH_ATT, true},
      {"shader writes memory", MEM, false},
      {"discard under an occlusion query", KILL | QUERY, false},
      {"alpha to coverage", A2C, false},
      {"no fragment shader", NO_FS | DEPTH_ATT, true},
  };
  for (const char *gpu : kGpus) {
    setup(gpu);
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(gpu) + ": " + c.name);
      ko_cmd_state &s = cmd->state;
      // A null shader is a valid case: with nothing to run, the stage is off.
      s.shaders[KO_STAGE_SLOT_FRAGMENT] = c.flags & NO_FS ? nullptr : &fs;
      auto &cb = dyn().color_blend;
      cb.attachment_count = 1;
      // The attachment's own write mask stays 0xf, so it is the per-attachment enable that decides
      // whether colour is written.
      cb.color_write_enables = c.flags & WRITES_COLOR ? 1 : 0;
      cb.attachments[0].write_mask = 0xf;
      s.vk_rp.color_attachment_formats[0] = VK_FORMAT_R8G8B8A8_UNORM;
      // Bit 0 is the colour attachment, 0x100 the depth attachment.
      s.vk_rp.attachments = 1 | (c.flags & DEPTH_ATT ? 0x100 : 0);
      fsv.has_discard = c.flags & KILL;
      fsv.no_mem_writes = !(c.flags & MEM);
      fsv.is_empty_fs = c.flags & EMPTY;
      s.occlusion_query_may_be_running = c.flags & QUERY;
      dyn().multisample.alpha_to_coverage_enable = c.flags & A2C;
      // Starts from the opposite of the expected result, so that the emission has to change it and
      // the dirty bits below must appear.
      s.fs_skip = !c.off;
      // A dirty fragment shader alone is enough to have the decision made again.
      s.dirty = KO_CMD_DIRTY_FS;
      emit_draw_state();
      EXPECT_EQ(s.fs_skip, c.off);
      // Both bits are needed: the z-test mode in the LRZ group depends on whether the fragment
      // stage runs, and so do the groups behind the other bit.
      EXPECT_EQ(s.dirty & (KO_CMD_DIRTY_LRZ | KO_CMD_DIRTY_FS_SKIP), uint32_t(KO_CMD_DIRTY_LRZ | KO_CMD_DIRTY_FS_SKIP));
      // Once only: the same state again changes nothing.
      s.dirty = KO_CMD_DIRTY_FS;
      emit_draw_state();
      EXPECT_EQ(s.dirty & (KO_CMD_DIRTY_LRZ | KO_CMD_DIRTY_FS_SKIP), 0u);
    }
  }
}

TEST_F(KoDraw, DynamicGroupsAndTheirContents) {
  for (const char *gpu : kGpus) {
    SCOPED_TRACE(gpu);
    setup(gpu);
    bind();
    ko_cmd_state &s = cmd->state;
    auto &d = dyn();
    const uint32_t all_dynamic = (1u << KO_DYNAMIC_GROUP_COUNT) - 1;

    // A group the pipeline supplies gets no sub-stream, whatever is dirty.
    s.pipeline_draw_states = all_dynamic;
    // With every state bit dirty, nothing but the mask above can keep the groups from being
    // rebuilt.
    for (uint32_t w = 0; w < GFX_STATE_WORDS; w++) d.dirty_bits.w[w] = ~0u;
    s.dirty = ~uint32_t(KO_CMD_DIRTY_COMPUTE_DESC_SETS);
    const uint32_t *pool_at = cmd->substream_cs.cur;
    EXPECT_EQ(emit_draw_state(), 0u);
    EXPECT_EQ(cmd->substream_cs.cur, pool_at);
    s.pipeline_draw_states = 0;
    s.dirty = 0;

    // Strides for bindings 0 to 2 when 0 and 2 are valid; none at all
    // without a valid binding.
    vk_gfx_zero(d.dirty_bits);
    s.dirty = 0;
    vk_gfx_set(d.dirty_bits, GFX_STATE_VERTEX_BINDINGS_VALID);
    // The highest valid binding sets the length, so binding 1 is written although it is not valid.
    // The stride registers are four apart, from 0xa013.
    d.vertex_bindings_valid = 0b101;
    d.vertex_binding_strides[0] = 12, d.vertex_binding_strides[1] = 99, d.vertex_binding_strides[2] = 0x8000;
    EXPECT_EQ(emit_draw_state(), 1u << 8);
    EXPECT_EQ(reg_writes(group(s.dynamic_draw_states[8])),
              (std::vector<RegWrite>{{0xa013, 12}, {0xa017, 99}, {0xa01b, 0x8000}}));
    // The binding bit is not raised again; it is still set from the first emission. Without a
    // valid binding the slot is rebuilt as an empty state.
    d.vertex_bindings_valid = 0;
    s.dirty = 0;
    EXPECT_EQ(emit_draw_state(), 1u << 8);
    EXPECT_EQ(s.dynamic_draw_states[8].size, 0u);

    // Alpha to coverage without attachments: blend state for one target.
    vk_gfx_zero(d.dirty_bits);
    s.dirty = 0;
    vk_gfx_set(d.dirty_bits, GFX_STATE_ALPHA_TO_COVERAGE_ENABLE);
    d.color_blend.attachment_count = 0;
    d.multisample.alpha_to_coverage_enable = true;
    // Maps each colour attachment to itself: an element's distance from the start of the array is
    // its index.
    for (uint8_t &l : d.color_attachment_map.color_map) l = uint8_t(&l - d.color_attachment_map.color_map);
    // Other groups may depend on the same bit, so just slot 9 is looked at.
    EXPECT_EQ(emit_draw_state() & (1u << 9), 1u << 9);
    const ko_draw_state blend = s.dynamic_draw_states[9];
    EXPECT_LE(blend.size, 13u);
    uint32_t targets = 0;
    // One write of 0x8820 is one target's blend state. Alpha to coverage takes its alpha from
    // target 0, so a target is needed even with no attachment.
    for (const RegWrite &r : reg_writes(group(blend))) targets += r.reg == 0x8820;
    EXPECT_EQ(targets, 1u);
    // Put back, so that the checks below do not run with it.
    d.multisample.alpha_to_coverage_enable = false;

    // Depth bias and blend constants as raw floats.
    vk_gfx_zero(d.dirty_bits);
    s.dirty = 0;
    vk_gfx_set(d.dirty_bits, GFX_STATE_DEPTH_BIAS_FACTORS);
    vk_gfx_set(d.dirty_bits, GFX_STATE_BLEND_CONSTANTS);
    // The three floats do not keep their order: the registers take the last one (-2.0) first, then
    // 1.5 and 0.25.
    d.rasterization.depth_bias = {true, 1.5f, 0.25f, -2.0f, 0, false};
    for (uint32_t i = 0; i < 4; i++) d.color_blend.blend_constants[i] = 0.125f * float(i + 1);
    // Slot 3 is the depth bias, slot 4 the blend constants, and nothing else may be rebuilt.
    EXPECT_EQ(emit_draw_state(), 1u << 3 | 1u << 4);
    const uint32_t bias = gen() == A8XX ? 0x808a : 0x8095;
    EXPECT_EQ(reg_writes(group(s.dynamic_draw_states[3])),
              (std::vector<RegWrite>{{bias, fbits(-2.0f)}, {bias + 1, fbits(1.5f)}, {bias + 2, fbits(0.25f)}}));
    EXPECT_EQ(reg_writes(group(s.dynamic_draw_states[4])),
              (std::vector<RegWrite>{{0x8860, fbits(0.125f)}, {0x8861, fbits(0.25f)}, {0x8862, fbits(0.375f)},
                                     {0x8863, fbits(0.5f)}}));

    // Slot 12: the direct-rendering primitive mode where the flag caches
    // are not coherent, the shading rate where they are.
    vk_gfx_zero(d.dirty_bits);
    s.dirty = 0;
    vk_gfx_set(d.dirty_bits, GFX_STATE_FEEDBACK_LOOP_ENABLE);
    d.feedback_loops = VK_IMAGE_ASPECT_COLOR_BIT;
    // Cleared so that the check below proves the emission set it.
    s.rp.sysmem_single_prim_mode = false;
    const uint32_t mask = emit_draw_state();
    if (!pdev->info->has_coherent_ubwc_flag_caches) {
      EXPECT_EQ(mask, 1u << 12);
      EXPECT_EQ(reg_writes(group(s.dynamic_draw_states[12])), (std::vector<RegWrite>{{0x80a0, 10}}));
      // The render pass remembers that a draw needed the mode.
      EXPECT_TRUE(s.rp.sysmem_single_prim_mode);
    } else {
      EXPECT_EQ(mask, 0u);
      // With coherent flag caches the feedback loop needs no such mode; slot 12 is then rebuilt
      // for the shading rate alone.
      EXPECT_FALSE(s.rp.sysmem_single_prim_mode);
      vk_gfx_set(d.dirty_bits, GFX_STATE_FRAGMENT_SHADING_RATE);
      s.dirty = 0;
      EXPECT_EQ(emit_draw_state(), 1u << 12);
      EXPECT_EQ(group(s.dynamic_draw_states[12]).size(), 3u);
    }
  }
}

// The draw sends the rebuilt dynamic groups in increasing id between the
// constants and the vertex parameters.
TEST_F(KoDraw, ChangedGroupsInPacketOrder) {
  for (const char *gpu : kGpus) {
    SCOPED_TRACE(gpu);
    setup(gpu);
    bind();
    ko_CmdDraw(cb(), 3, 1, 0, 0);
    // The state is set in the order blend constants, depth bias, viewport, while the packet has to
    // list it by id. Dynamic slot i is group 19 + i, so these are 23, 22 and 19.
    vk_common_CmdSetBlendConstants(cb(), std::array<float, 4>{1, 0, 0, 1}.data());
    vk_common_CmdSetDepthBias(cb(), 1.0f, 0.0f, 2.0f);
    const VkViewport vp = {0, 0, 64, 64, 0, 1};
    vk_common_CmdSetViewportWithCount(cb(), 1, &vp);
    // The two flags bring in groups 10 and 9, which go ahead of the dynamic ones.
    cmd->state.dirty |= KO_CMD_DIRTY_SHADER_CONSTS | KO_CMD_DIRTY_VERTEX_BUFFERS;
    const uint32_t *from = mark();
    // The first vertex changes from 0 to 1, so group 13 is rebuilt too and closes the packet.
    ko_CmdDraw(cb(), 3, 1, 1, 0);
    const auto packets = since(from);
    const auto sets = with_code(packets, 7, 0x43);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(ids(*sets[0]), (std::vector<uint32_t>{10, 9, 19, 22, 23, 13}));
  }
}

TEST_F(KoDraw, SampleCountRegisters) {
  for (const char *gpu : kGpus) {
    SCOPED_TRACE(gpu);
    setup(gpu);
    bind();
    ko_CmdDraw(cb(), 3, 1, 0, 0);
    // The second register of the rasterizer pair, which carries the switch-off bit as well as the
    // count.
    const uint32_t rast = gen() == A8XX ? 0x8233 : 0x80a3;
    auto second_words = [&](const std::vector<DecodedPacket> &p) {
      std::vector<uint32_t> out;
      for (const RegWrite &r : reg_writes(p))
        if (r.reg == rast) out.push_back(r.value);
      return out;
    };
    // Bresenham lines with 4 samples: MSAA off, then the count (both forced off).
    vk_common_CmdSetRasterizationSamplesEXT(cb(), VK_SAMPLE_COUNT_4_BIT);
    vk_common_CmdSetPrimitiveTopology(cb(), VK_PRIMITIVE_TOPOLOGY_LINE_STRIP);
    vk_common_CmdSetLineRasterizationModeEXT(cb(), VK_LINE_RASTERIZATION_MODE_BRESENHAM);
    const uint32_t *from = mark();
    ko_CmdDraw(cb(), 2, 1, 0, 0);
    // 4 samples have the logarithm 2, and the off bit adds 4, so both writes read 6.
    EXPECT_EQ(second_words(since(from)), (std::vector<uint32_t>{6, 6}));
    EXPECT_TRUE(cmd->state.msaa_forced_off);
    // Back to triangles: MSAA on again with 4 samples.
    vk_common_CmdSetPrimitiveTopology(cb(), VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
    from = mark();
    ko_CmdDraw(cb(), 3, 1, 0, 0);
    // One write is enough on the way back: the count 2 without the off bit.
    EXPECT_EQ(second_words(since(from)), (std::vector<uint32_t>{2}));
  }
}

TEST_F(KoDraw, SubdrawSize) {
  struct Case {
    const char *gpu;
    uint32_t mode, output;
    // Worked out: no output gives 0. For 830, min(822, 4096) = 822, halved to 411, times 4 is
    // 1644. For 740, min(292, 2048) * 4 = 1168. For 630 the large output is the limit: min(682,
    // 32) * 4 = 128.
    uint32_t want; // per control point times 4 control points
  } cases[] = {
      {"830", 2, 0, 0},
      {"830", 2, 16, 4 * (std::min(16448u / 20, 262144u / 64) >> 1)},
      {"740", 1, 16, 4 * std::min(8192u / 28, 131072u / 64)},
      {"630", 3, 1000, 4 * std::min(8192u / 12, 131072u / 4000)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.gpu) + " mode " + std::to_string(c.mode));
    setup(c.gpu);
    qsc_shader_variant tcsv = {}, tesv = {};
    ko_shader tcs = {}, tes = {};
    // The control stage's output size in dwords; the byte limits in the table divide by four times
    // this value.
    tcsv.primitive_map_stride = c.output;
    tesv.key.flags = c.mode << QSC_KEY_TESS_MODE_SHIFT;
    tcs.variant = &tcsv;
    tes.variant = &tesv;
    cmd->state.shaders[KO_STAGE_SLOT_TESS_CTRL] = &tcs;
    cmd->state.shaders[KO_STAGE_SLOT_TESS_EVAL] = &tes;
    vk_common_CmdSetPatchControlPointsEXT(cb(), 4);
    const uint32_t *from = mark();
    ko_CmdDraw(cb(), 3, 1, 0, 0);
    const auto packets = since(from);
    const auto sizes = with_code(packets, 7, 0x35);
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(sizes[0]->payload, std::vector<uint32_t>{c.want});
    // The shaders are locals of this turn, so the command state must not keep pointers to them.
    cmd->state.shaders[KO_STAGE_SLOT_TESS_CTRL] = cmd->state.shaders[KO_STAGE_SLOT_TESS_EVAL] = nullptr;
  }
}

// The evaluation stage's output words follow the domain origin.
TEST_F(KoDraw, TessellationDomainRegister) {
  for (const char *gpu : kGpus) {
    SCOPED_TRACE(gpu);
    setup(gpu);
    const uint32_t reg = gen() == A8XX ? 0x9b12 : 0x9802;
    const uint32_t words[3] = {1, 2, 3};
    // The third word gives the low bits and is common to both origins. Upper left adds the first
    // word at bit 2, 3 | 1 << 2 = 7, and lower left the second, 3 | 2 << 2 = 11.
    memcpy(cmd->state.tess_params, words, sizeof(words));
    for (auto [origin, want] : {std::pair{VK_TESSELLATION_DOMAIN_ORIGIN_UPPER_LEFT, 3u | 1u << 2},
                                std::pair{VK_TESSELLATION_DOMAIN_ORIGIN_LOWER_LEFT, 3u | 2u << 2}}) {
      vk_common_CmdSetTessellationDomainOriginEXT(cb(), origin);
      // The words were put in place by hand, so the bit is raised by hand as well.
      cmd->state.dirty |= KO_CMD_DIRTY_TESS_PARAMS;
      const uint32_t *from = mark();
      ko_CmdDraw(cb(), 3, 1, 0, 0);
      const auto packets = since(from);
      const auto writes = with_code(packets, 4, reg);
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_EQ(writes[0]->payload[0], want);
    }
  }
}

// Fragment parameters, in the constant form (A6XX, A7XX here) and the UBO
// form of GPUs that load constants through the preamble.
TEST_F(KoDraw, FragmentParameters) {
  for (const char *gpu : kGpus) {
    SCOPED_TRACE(gpu);
    setup(gpu);
    const bool ubo = pdev->info->load_shader_consts_via_preamble;
    auto &fsl = g->base.program.stages[KO_STAGE_SLOT_FRAGMENT];
    // Sets how many dwords of fragment parameters the shader reads, 0 meaning none. bind() has to
    // follow, so that the command buffer picks up the changed layout.
    auto set_params = [&](uint32_t dwords) {
      if (ubo) {
        fs.const_state.fdm_ubo = {dwords ? 3 : -1, dwords};
      } else {
        // The first 4 driver parameters are not part of this block, so the count is 4 higher, and
        // the region at vec4 7 puts the block at vec4 8.
        fsl.const_layout.num_driver_params = dwords ? dwords + 4 : 4;
        fsl.const_layout.regions.region[QSC_CONST_DRIVER_PARAMS] = {7, 4, 0, 0};
      }
    };
    // The block's words: from the state load (constant form) or its UBO.
    auto block = [&](const ko_draw_state &st) -> std::vector<uint32_t> {
      // Anything but exactly one load returns an empty block, which then fails the comparison in
      // the caller.
      const auto loads = state_loads(group(st));
      if (loads.size() != 1) return {};
      const StateLoad &l = loads[0];
      EXPECT_EQ(l.opcode, 0x34u);
      EXPECT_EQ(l.block, 12u);
      if (!ubo) {
        EXPECT_EQ(l.offset, 8u);
        EXPECT_EQ(l.kind, 1u);
        return l.payload;
      }
      EXPECT_EQ(l.offset, 3u);
      EXPECT_EQ(l.kind, 2u);
      // The same packing as for compute: 17 bits of address above the low word, then the size in
      // vec4s.
      const uint64_t a = l.payload[0] | uint64_t(l.payload[1] & 0x1ffff) << 32;
      const uint32_t units = l.payload[1] >> 17;
      const uint32_t *w = pool_words(&cmd->substream_cs, a);
      return w ? std::vector<uint32_t>(w, w + 4 * units) : std::vector<uint32_t>{};
    };

    set_params(0);
    bind();
    // No parameters read means no group at all, not an empty load.
    EXPECT_EQ(ko_emit_fs_params(cmd).size, 0u);

    set_params(16);
    fs.fs.per_samp = true;
    dyn().multisample.rasterization_samples = 4;
    dyn().multisample.alpha_to_coverage_enable = true;
    bind();
    // The first word is the sample count, 4, as the shader runs per sample. The third vec4 holds
    // the 1x1 area as floats and the last one repeats it as integers with a zero offset.
    const std::vector<uint32_t> defaults = {4, 1, 0, 0, 1, 1, 0, 0, fbits(1.0f), fbits(1.0f), 0, 0, 1, 1, 0, 0};
    EXPECT_EQ(block(ko_emit_fs_params(cmd)), defaults);

    fs.fs.per_samp = false;
    std::vector<uint32_t> one = defaults;
    // Without per-sample shading the first word falls to 1 although the attachment still has 4
    // samples; the other words stay.
    one[0] = 1;
    EXPECT_EQ(block(ko_emit_fs_params(cmd)), one);

    // A density-map shader: one per-view vec4 patched per bin, written
    // first for a 1x1 area at the origin.
    set_params(8);
    bind();
    fs.fs.has_fdm = true;
    // Earlier emissions may have left patch points, so the new one is found by the count from
    // before.
    const uint32_t patches = cmd->fdm_bin_patchpoints.size / sizeof(ko_fdm_bin_patchpoint);
    const ko_draw_state st = ko_emit_fs_params(cmd);
    ASSERT_EQ(cmd->fdm_bin_patchpoints.size / sizeof(ko_fdm_bin_patchpoint), patches + 1u);
    // Taken after the emission, since adding an element may move the array.
    const auto &pp = static_cast<const ko_fdm_bin_patchpoint *>(cmd->fdm_bin_patchpoints.data)[patches];
    EXPECT_EQ(pp.size, 4u);
    EXPECT_EQ(pp.flags, uint32_t(KO_PATCH_NOT_IN_BINNING));
    EXPECT_EQ(pp.apply, fdm_apply_fs_params);
    // Two vec4s, the fixed one and the one for the view. The second is what gets patched for each
    // bin, and until then it describes a 1x1 area at offset 0.
    EXPECT_EQ(block(st), (std::vector<uint32_t>{1, 1, 0, 0, 1, 1, 0, 0}));
    fs.fs.has_fdm = false;
  }
}

TEST_F(KoDraw, DensityMapParametersPerBin) {
  setup("740");
  ko_tile_config tile = {};
  tile.frag_area[0] = {2, 4};
  tile.frag_area[1] = {1, 2};
  // Where view 1 is stored when subsampled; view 0 keeps a zero offset.
  tile.storage[1] = {{40, 8}, {32, 32}};
  // View 0 alone is scaled, which matters with a custom resolve: the unscaled view 1 reports the
  // area 1x1.
  tile.scaled_views = 0b01;
  // One bin per view. An offset divided by the view's area is what the expected words subtract: 64
  // / 2 = 32 and 32 / 4 = 8 for view 0, 128 / 1 and 0 / 2 for view 1.
  const VkRect2D bins[2] = {{{64, 32}, {64, 64}}, {{128, 0}, {64, 64}}};
  struct Case {
    const char *name;
    fdm_fs_params_payload payload;
    bool subsampled;
    std::vector<uint32_t> want;
  } cases[] = {
      {"one vec4", {1, false}, false, {2, 4, fbits(16 - 32), fbits(8 - 8)}},
      {"two views", {3, false}, false,
       {2, 4, fbits(-16), fbits(0), fbits(1.0f), fbits(1.0f), fbits(0), fbits(0), 1, 2, fbits(16 - 128), fbits(8)}},
      {"custom resolve", {2, true}, false,
       {1, 1, fbits(0), fbits(0), fbits(0.5f), fbits(0.25f), fbits(16 - 32), fbits(8 - 8)}},
      {"custom resolve, subsampled, unscaled view", {4, true}, true,
       {2, 4, fbits(0 - 32), fbits(0 - 8), fbits(1.0f), fbits(1.0f), fbits(16), fbits(8), 1, 1,
        fbits(40 - 128), fbits(8), fbits(1.0f), fbits(0.5f), fbits(16 - 40), fbits(8 - 4)}},
  };
  // In the first row the offset is the common bin's minus the scaled bin's: 16 - 32 and 8 - 8. A
  // custom resolve adds the inverse of the area, 1 / 2 and 1 / 4, and moves the offset behind it.
  // Subsampled, the stored position comes first, 40 - 128, and the second offset is 16 - 40 / 1
  // and 8 - 8 / 2.
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    tile.subsampled = c.subsampled;
    // Rewinds the output, so the comparison from words to the cursor covers this row alone.
    reset_stream();
    fdm_apply_fs_params(cmd, &out, &c.payload, {16, 8}, nullptr, 2, &tile, bins, false);
    EXPECT_EQ(std::vector<uint32_t>(words, out.cur), c.want);
  }
}

// A sub-stream the kernel refuses: the draw is still recorded, its groups
// are sent empty, and the end of recording reports the failure.
TEST_F(KoDraw, FailedSubStreamLeavesEmptyGroups) {
  for (const char *gpu : kGpus) {
    SCOPED_TRACE(gpu);
    setup(gpu, 4);
    bind();
    // mark() reserves the draw stream's space before the failures start, so that the draw packet
    // can still be written.
    const uint32_t *from = mark();
    // Both allocation requests are made to fail, since the pool may use either. 100 is more than
    // one draw asks for.
    ombrel_kgsl_fail_request(KGSL_ABI_IOCTL_GPUMEM_ALLOC_ID, ENOMEM, 100);
    ombrel_kgsl_fail_request(KGSL_ABI_IOCTL_GPUOBJ_ALLOC, ENOMEM, 100);
    vk_common_CmdSetBlendConstants(cb(), std::array<float, 4>{1, 1, 1, 1}.data());
    ko_CmdDraw(cb(), 3, 1, 0, 0);
    // Switched off again before the checks, so that nothing later in the test or in another one
    // fails for it.
    ombrel_kgsl_fail_request(KGSL_ABI_IOCTL_GPUMEM_ALLOC_ID, 0, 0);
    ombrel_kgsl_fail_request(KGSL_ABI_IOCTL_GPUOBJ_ALLOC, 0, 0);
    const auto packets = since(from);
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets.back().code, 0x38u);
    uint32_t dynamic = 0;
    for (const auto *set : with_code(packets, 7, 0x43))
      for (const Entry &e : entries(*set)) {
        // Groups below the vertex buffers belong to the pipeline and were built earlier; those
        // from there on come from the failed pool and must be disabled.
        EXPECT_TRUE(e.id() < KO_DSG_VERTEX_BUFFERS || e.disabled()) << e.id();
        dynamic += e.id() >= KO_DSG_DYNAMIC;
      }
    // Makes sure that the loop above met at least one dynamic group, or its checks would have
    // proved nothing.
    EXPECT_GT(dynamic, 0u);
    EXPECT_EQ(ko_EndCommandBuffer(cb()), VK_ERROR_OUT_OF_DEVICE_MEMORY);
  }
}

// A sequence of draws with state changes between them gives the same words
// as it always has: the draw stream, and the words of every group it names,
// folded into one hash per generation. Recording must not change a word when
// it is made faster; a change that is meant to alter the streams updates the
// table with the new values it prints.
TEST_F(KoDraw, DrawSequenceWordsArePinned) {
  struct Pinned {
    const char *gpu;
    uint64_t hash;
    uint32_t words;
  } const pinned[] = {
      {"618", 0xd9b6ac70ffb42efbull, 799},
      {"630", 0xd9b6ac70ffb42efbull, 799},
      {"740", 0x6c9c20a93d65f8daull, 867},
      {"830", 0x1348256bb78612c4ull, 919},
  };
  for (const Pinned &pin : pinned) {
    SCOPED_TRACE(pin.gpu);
    setup(pin.gpu, 5);
    bind();
    ko_buffer ind = {}, idx = {};
    ind.iova = 0x100000;
    idx.iova = 0x300000;
    idx.vk.size = 0x1000;
    ko_CmdBindIndexBuffer2(cb(), ko_buffer_to_handle(&idx), 0x10, VK_WHOLE_SIZE, VK_INDEX_TYPE_UINT16);
    // mark() reserves too little for this sequence. The reserve keeps the stream in one buffer, so
    // that from to cur is one run of words; from must be read after it.
    ASSERT_EQ(ko_cs_reserve_space(&cmd->draw_cs, 8192), VK_SUCCESS);
    const uint32_t *from = cmd->draw_cs.cur;
    const VkCommandBuffer c = cb();
    // The second viewport has fractions and a negative height, and the second scissor has no
    // height, so the hash also covers the rounding and the empty rectangle.
    const VkViewport vps[2] = {{0, 0, 64, 64, 0, 1}, {8.5f, 4, 100.25f, -50, 0.25f, 0.75f}};
    const VkRect2D scissors[2] = {{{0, 0}, {64, 64}}, {{4, 2}, {30, 0}}};
    const VkMultiDrawInfoEXT multi[2] = {{0, 3}, {3, 6}};
    ko_CmdDraw(c, 3, 1, 0, 0);
    ko_CmdDraw(c, 3, 1, 0, 0);
    // Same draw with a wider viewport each time: 64, 65 and 66.
    for (int i = 0; i < 3; i++) {
      const VkViewport vp = {0, 0, float(64 + i), 64, 0, 1};
      vk_common_CmdSetViewport(c, 0, 1, &vp);
      ko_CmdDraw(c, 3, 1, 0, 0);
    }
    vk_common_CmdSetScissor(c, 0, 1, &scissors[1]);
    ko_CmdDraw(c, 3, 2, 1, 0);
    vk_common_CmdSetDepthBias(c, 1.0f, 0.5f, 2.0f);
    vk_common_CmdSetBlendConstants(c, std::array<float, 4>{1, 0.5f, 0, 1}.data());
    ko_CmdDraw(c, 3, 1, 1, 1);
    vk_common_CmdSetDepthTestEnable(c, VK_TRUE);
    vk_common_CmdSetDepthWriteEnable(c, VK_TRUE);
    vk_common_CmdSetDepthCompareOp(c, VK_COMPARE_OP_LESS);
    ko_CmdDraw(c, 3, 1, 0, 0);
    vk_common_CmdSetStencilTestEnable(c, VK_TRUE);
    vk_common_CmdSetStencilOp(c, VK_STENCIL_FACE_FRONT_AND_BACK, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_REPLACE,
                              VK_STENCIL_OP_KEEP, VK_COMPARE_OP_ALWAYS);
    vk_common_CmdSetStencilWriteMask(c, VK_STENCIL_FACE_FRONT_AND_BACK, 0xff);
    vk_common_CmdSetStencilReference(c, VK_STENCIL_FACE_FRONT_BIT, 7);
    ko_CmdDraw(c, 3, 1, 0, 0);
    vk_common_CmdSetRasterizationSamplesEXT(c, VK_SAMPLE_COUNT_4_BIT);
    ko_CmdDraw(c, 3, 1, 0, 0);
    vk_common_CmdSetPrimitiveTopology(c, VK_PRIMITIVE_TOPOLOGY_LINE_LIST);
    vk_common_CmdSetLineRasterizationModeEXT(c, VK_LINE_RASTERIZATION_MODE_BRESENHAM);
    vk_common_CmdSetLineWidth(c, 2.0f);
    ko_CmdDraw(c, 4, 1, 0, 0);
    vk_common_CmdSetPrimitiveTopology(c, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP);
    vk_common_CmdSetPrimitiveRestartEnable(c, VK_TRUE);
    ko_CmdDrawIndexed(c, 6, 1, 0, 0, 0);
    vk_common_CmdSetCullMode(c, VK_CULL_MODE_BACK_BIT);
    vk_common_CmdSetFrontFace(c, VK_FRONT_FACE_CLOCKWISE);
    ko_CmdDrawIndexed(c, 6, 1, 3, 2, 0);
    vk_common_CmdSetAlphaToCoverageEnableEXT(c, VK_TRUE);
    ko_CmdDraw(c, 3, 1, 0, 0);
    ko_CmdDrawMultiEXT(c, 2, multi, 1, 0, sizeof(multi[0]));
    ko_CmdDrawIndirect(c, ko_buffer_to_handle(&ind), 8, 2, 16);
    ko_CmdDraw(c, 3, 1, 0, 0);
    vk_common_CmdSetViewportWithCount(c, 2, vps);
    vk_common_CmdSetScissorWithCount(c, 2, scissors);
    ko_CmdDraw(c, 3, 1, 0, 0);
    // The draw after this sends the full set again, and the last one, unchanged, just its draw
    // packet.
    ko_disable_draw_states(cmd, &cmd->draw_cs);
    ko_CmdDraw(c, 3, 1, 0, 0);
    ko_CmdDraw(c, 3, 1, 0, 0);
    ASSERT_EQ(cmd->draw_cs.error, VK_SUCCESS);
    ASSERT_EQ(cmd->substream_cs.error, VK_SUCCESS);

    // The stream's words, each named group's words after its entry.
    const auto packets = since(from);
    // The cast gives both iterators the same type, as the vector's range constructor requires.
    std::vector<uint32_t> folded(from, static_cast<const uint32_t *>(cmd->draw_cs.cur));
    uint32_t groups = 0;
    for (const DecodedPacket *p : with_code(packets, 7, KO_CP_SET_DRAW_STATE))
      for (const Entry &e : entries(*p)) {
        const uint32_t *w = e.size() ? pool_words(&cmd->substream_cs, e.iova) : nullptr;
        // Disabled groups have no words, and groups of the pipeline lie outside the pool; their
        // entries are in the hash, their contents are not.
        if (!w) continue;
        folded.insert(folded.end(), w, w + e.size());
        groups++;
      }
    EXPECT_GT(groups, 30u);
    // Where the device places its buffers varies from run to run: each
    // address of the pool's buffers or of the pipeline's pieces becomes
    // the buffer's number and the offset in it.
    struct Range {
      uint64_t iova, size;
    };
    std::vector<Range> ranges;
    // The position in this list becomes the buffer's number, so the order of the lists and of the
    // pieces is part of the hash.
    for (const ko_bo_array *list : {&cmd->substream_cs.read_only, &cmd->substream_cs.read_write})
      for (uint32_t i = 0; i < list->bo_count; i++) ranges.push_back({list->bos[i]->iova, list->bos[i]->size});
    for (const ko_suballoc_bo &piece : pieces) ranges.push_back({piece.iova, piece.size});
    uint32_t addresses = 0;
    // An address takes two neighbouring words, so pairs are tested. The bound i + 1 < size keeps
    // the second word inside the vector.
    for (size_t i = 0; i + 1 < folded.size(); i++) {
      const uint64_t a = folded[i] | uint64_t(folded[i + 1]) << 32;
      for (size_t r = 0; r < ranges.size(); r++)
        if (a >= ranges[r].iova && a < ranges[r].iova + ranges[r].size) {
          folded[i] = uint32_t(a - ranges[r].iova);
          // An address 0x40 into range 2 becomes 0x40 and 0xad000002. The extra i++ skips the
          // second word, which would otherwise be tried as the low half of another address.
          folded[i + 1] = 0xad000000u | uint32_t(r);
          addresses++;
          i++;
          break;
        }
    }
    // Each group counted above has its own address in the stream, and buffers named inside groups
    // add more; a lower number would mean that addresses went into the hash as they were.
    EXPECT_GT(addresses, groups);
    uint64_t h = 0xcbf29ce484222325ull;
    // FNV-1a over the bytes of the words, low byte first, so the byte order of the host has no
    // effect.
    for (uint32_t w : folded)
      for (int b = 0; b < 4; b++) h = (h ^ ((w >> (8 * b)) & 0xff)) * 0x100000001b3ull;
    EXPECT_EQ(h, pin.hash) << std::hex << "0x" << h << std::dec << ", " << folded.size();
    // The length tells a stream that grew or shrank from one whose values changed.
    EXPECT_EQ(folded.size(), pin.words);
  }
}

// Every draw command recorded after a full reset of the groups, then the
// draw stream and every group it names run on the simulated GPU.
TEST_F(KoDraw, DrawStreamsRunOnTheSimulatedGpu) {
  for (const char *gpu : kGpus) {
    SCOPED_TRACE(gpu);
    setup(gpu, 5);
    // Fragment parameters in either form, so that group 14 runs too.
    fs.const_state.fdm_ubo = {2, 8};
    auto &fsl = g->base.program.stages[KO_STAGE_SLOT_FRAGMENT].const_layout;
    // 8 dwords of fragment parameters after the first 4, the constant form of the 8 given to the
    // UBO above.
    fsl.num_driver_params = 12;
    fsl.regions.region[QSC_CONST_DRIVER_PARAMS] = {7, 4, 0, 0};
    bind();
    // The indirect draws read zeros: no draws, no vertices.
    ko_buffer ind = {}, idx = {};
    // Real zeroed memory on the device, since this stream is run: an address without memory would
    // fault.
    ind.iova = stream(64, std::vector<uint32_t>(64, 0)).iova;
    idx.iova = dev->global_bo->iova;
    idx.vk.size = 0x100;
    VkBuffer hi = ko_buffer_to_handle(&ind);
    ko_CmdBindIndexBuffer2(cb(), ko_buffer_to_handle(&idx), 0, VK_WHOLE_SIZE, VK_INDEX_TYPE_UINT32);
    // Makes the first draw send the whole set of groups.
    ko_disable_draw_states(cmd, &cmd->draw_cs);
    const VkViewport vp = {0, 0, 64, 64, 0, 1};
    vk_common_CmdSetViewportWithCount(cb(), 1, &vp);
    const VkMultiDrawInfoEXT draws[2] = {{0, 3}, {3, 3}};
    ko_CmdDraw(cb(), 3, 1, 0, 0);
    ko_CmdDrawMultiEXT(cb(), 2, draws, 1, 0, sizeof(draws[0]));
    ko_CmdDrawIndexed(cb(), 3, 1, 0, 0, 0);
    // The last five draws read their arguments or counts from the zeroed stream, so they are
    // processed but draw nothing.
    ko_CmdDrawIndirect(cb(), hi, 0, 1, 16);
    ko_CmdDrawIndexedIndirect(cb(), hi, 0, 1, 20);
    ko_CmdDrawIndirectCount(cb(), hi, 0, hi, 0, 1, 16);
    ko_CmdDrawIndexedIndirectCount(cb(), hi, 0, hi, 0, 1, 20);
    ko_CmdDrawIndirectByteCountEXT(cb(), 1, 0, hi, 0, 0, 16);
    ASSERT_EQ(ko_EndCommandBuffer(cb()), VK_SUCCESS);

    // The groups run at every draw, those enabled for direct rendering,
    // which a marker selects as the replay would.
    uint32_t groups = 0;
    for (const DecodedPacket &p : decode_stream(&cmd->draw_cs)) {
      if (p.type != 7 || p.code != 0x43) continue;
      // Counts the entries that have something to run, so that a stream of disabled groups cannot
      // pass.
      for (const Entry &e : entries(p)) groups += !e.disabled();
    }
    EXPECT_GT(groups, 10u);
    ko_cs calls;
    // A stream of its own for the marker. Its entries have to go ahead of the draw stream's, as
    // the marker must be in force when the first group runs.
    ko_cs_init(&calls, dev, KO_CS_MODE_GROW, 1024, "direct marker");
    ko_cs_begin(&calls);
    ko_cs_emit_pkt7(&calls, 0x65, 1);
    ko_cs_emit_dword(&calls, 1);
    ko_cs_end(&calls);
    std::vector<ko_cs_entry> run_entries(calls.entries, calls.entries + calls.entry_count);
    run_entries.insert(run_entries.end(), cmd->draw_cs.entries, cmd->draw_cs.entries + cmd->draw_cs.entry_count);
    ombrel_kgsl_submission *s = run(run_entries);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->faulted) << s->fault;
    uint32_t draw_packets = 0;
    for (uint32_t i = 0; i < s->packet_count; i++)
      draw_packets += s->packets[i].type == 7 && (s->packets[i].code == 0x38 || s->packets[i].code == 0x2a ||
                                                  s->packets[i].code == 0x24);
    // One plain draw, two from the multi-draw, one indexed and five indirect ones make nine
    // packets of the three draw opcodes.
    EXPECT_EQ(draw_packets, 9u);
    ombrel_kgsl_submission_free(s);
    // Released after the run, because the entries submitted refer to its buffers.
    ko_cs_finish(&calls);
  }
}

} // namespace

namespace {

// The device's table reaches the draws, and each draw command is bracketed
// by its trace points, in the render pass's recorder inside a pass.
TEST_F(KoDraw, EntryPointsAndTracePoints) {
  setup("740");
  const vk_device_dispatch_table &t = dev->vk.dispatch_table;
  // The entries are compared as plain pointers, as the functions have different types.
  for (const void *fn : {(void *)t.CmdDraw, (void *)t.CmdDrawMultiEXT, (void *)t.CmdDrawIndexed,
                         (void *)t.CmdDrawMultiIndexedEXT, (void *)t.CmdDrawIndirect, (void *)t.CmdDrawIndexedIndirect,
                         (void *)t.CmdDrawIndirectCount, (void *)t.CmdDrawIndexedIndirectCount,
                         (void *)t.CmdDrawIndirectByteCountEXT})
    EXPECT_NE(fn, nullptr);
  bind();
  dev->trace_context.enabled_traces = U_TRACE_TYPE_RANGES;
  // ko_gpu_tracepoint is global to the process, so its value is kept here and put back at the end
  // for the other tests.
  const auto groups = ko_gpu_tracepoint;
  ko_gpu_tracepoint |= KO_TRACEPOINT_DRAW;
  // The names of the events from index from on, so that earlier events of the same recorder are
  // left out.
  auto names = [](u_trace &ut, uint32_t from) {
    std::vector<std::string> out;
    for (uint32_t i = from; i < u_trace_num_events(&ut); i++)
      out.push_back((*util_dynarray_element(&ut.events, u_trace_event *, i))->tp->name);
    return out;
  };
  const uint32_t before = u_trace_num_events(&cmd->trace);
  const uint32_t *from = mark();
  const VkMultiDrawInfoEXT draws[2] = {{0, 3}, {3, 3}};
  t.CmdDrawMultiEXT(cb(), 2, draws, 1, 0, sizeof(draws[0]));
  // A multi-draw counts as one command: one pair of events around two draw packets.
  EXPECT_EQ(names(cmd->trace, before), (std::vector<std::string>{"start_draw", "end_draw"}));
  const auto packets = since(from);
  EXPECT_EQ(with_code(packets, 7, 0x38).size(), 2u);

  int pass = 0;
  // A non-null pointer is what marks the command buffer as inside a pass, so the address of an int
  // will do. It is reset below, before the local goes away.
  cmd->state.pass = &pass;
  const uint32_t rp_before = u_trace_num_events(&cmd->rp_trace);
  t.CmdDraw(cb(), 3, 1, 0, 0);
  // Inside a pass the events go to rp_trace, the recorder of the pass, and not to trace.
  EXPECT_EQ(names(cmd->rp_trace, rp_before), (std::vector<std::string>{"start_draw", "end_draw"}));
  cmd->state.pass = nullptr;
  dev->trace_context.enabled_traces = 0;
  ko_gpu_tracepoint = groups;
}

} // namespace

} // namespace draw_test
