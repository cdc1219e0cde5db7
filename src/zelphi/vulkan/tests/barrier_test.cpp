// Access-mask translation, the pending/due rules, stage waits and the
// barrier commands, checked against the values the hardware's cache rules
// give and against the packets the next emission point writes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ko_cmd_fixture.h"
#include "vulkan/runtime/vk_image.h"
#include "zelphi/vulkan/ko_barrier.h"

namespace barrier_test {

namespace {

// Pins down, with literal bit masks, how a Vulkan barrier turns into cache maintenance and waits.
// The first tests call the translation and accounting functions directly, table by table. The
// later ones use a command buffer fixture, record a barrier and compare the masks left in
// cmd->state. Pending bits are work owed if a later access needs it, and due bits are work the
// next emission point carries out. Two such accounts exist, one for inside a render pass and one
// for outside, so a test picks the chip first, then empties both, then records.
constexpr VkPipelineStageFlags2 TOP = VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT;
constexpr VkPipelineStageFlags2 BOTTOM = VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT;
constexpr VkPipelineStageFlags2 ALL = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
constexpr VkPipelineStageFlags2 FRAG = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
constexpr VkPipelineStageFlags2 COMPUTE = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
constexpr VkPipelineStageFlags2 COLOR_OUT = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;

// Access bits only count together with a stage that can perform them: the last row pairs a shader
// write with the colour output stage and must give zero.
TEST(KoAccess, Translation) {
  struct Case {
    VkAccessFlags2 access;
    VkPipelineStageFlags2 stages;
    // The transfer write rows show how these flags interact. An image write is coherent, while a
    // buffer write or a write to an aliased image is incoherent. When gmem is set it overrides
    // that choice and the write becomes a plain system memory write.
    bool image, gmem, aliased;
    uint32_t expect;
  };
  const VkAccessFlags2 TW = VK_ACCESS_2_TRANSFER_WRITE_BIT;
  const VkPipelineStageFlags2 COPY = VK_PIPELINE_STAGE_2_COPY_BIT;
  // Where a row has a bare number, several bits are expected at once. An aliased input attachment
  // read gives the 0x50000 of a shader read plus 0x8000 of its own.
  const Case cases[] = {
      {VK_ACCESS_2_MEMORY_READ_BIT, ALL, false, false, false, 0x3a541},
      {TW, COPY, true, false, false, KO_ACCESS_CCU_COLOR_WRITE},
      {TW, COPY, false, false, false, KO_ACCESS_CCU_COLOR_INCOHERENT_WRITE},
      {TW, COPY, true, false, true, KO_ACCESS_CCU_COLOR_INCOHERENT_WRITE},
      {TW, COPY, true, true, false, KO_ACCESS_SYSMEM_WRITE},
      {TW, COPY, false, true, false, KO_ACCESS_SYSMEM_WRITE},
      {VK_ACCESS_2_SHADER_WRITE_BIT, COMPUTE, false, false, false, KO_ACCESS_UCHE_WRITE},
      {VK_ACCESS_2_SHADER_WRITE_BIT, COMPUTE, false, false, true, KO_ACCESS_UCHE_INCOHERENT_WRITE},
      {VK_ACCESS_2_SHADER_READ_BIT, FRAG, false, false, true, 0x50000},
      {VK_ACCESS_2_INPUT_ATTACHMENT_READ_BIT, FRAG, false, false, true, 0x58000},
      {VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT, COLOR_OUT, false, true, false, KO_ACCESS_SYSMEM_READ},
      {VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT, false, false,
       false, KO_ACCESS_CCU_DEPTH_INCOHERENT_WRITE},
      {VK_ACCESS_2_INDIRECT_COMMAND_READ_BIT, VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT, false, false, false,
       KO_ACCESS_SYSMEM_READ},
      {VK_ACCESS_2_HOST_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT, false, false, false, KO_ACCESS_SYSMEM_WRITE},
      // Stages with no cache behind them produce nothing.
      {VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT, TOP | BOTTOM, false, false, false, 0},
      {VK_ACCESS_2_SHADER_WRITE_BIT, COLOR_OUT, false, false, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "access 0x" << c.access << " stages 0x" << c.stages);
    // The comparison is for equality, so an extra access bit fails a row just as a missing one
    // does.
    EXPECT_EQ(uint32_t(vk2ko_access(c.access, c.stages, c.image, c.gmem, c.aliased)), c.expect);
  }
}

// A coherent write only adds pending bits, and a later read moves the ones it needs to due. An
// incoherent write makes its clean due at once: the colour write leaves 0x1666 pending, while its
// incoherent form splits the same bits into 0x1664 pending and 0x2 due.
TEST(KoAccess, FlushForAccess) {
  struct Case {
    ko_cache_state before;
    uint32_t src, dst;
    ko_cache_state after;
  };
  // Bits move, they are not copied. A system memory read on 0x8b3 pending makes 0x93 due and
  // leaves 0x820. In the last row only 0x200 was pending, so the 0x146c that becomes due comes
  // purely from the reads that invalidate whatever is pending.
  const Case cases[] = {
      {{0x1234, 0x5}, 0, 0, {0x1234, 0x5}},
      {{}, KO_ACCESS_UCHE_WRITE, 0, {0x165c, 0}},
      {{}, KO_ACCESS_CCU_COLOR_WRITE, 0, {0x1666, 0}},
      {{}, KO_ACCESS_CCU_DEPTH_WRITE, 0, {0x1669, 0}},
      {{}, KO_ACCESS_SYSMEM_WRITE, 0, {0x166c, 0}},
      {{}, KO_ACCESS_CP_WRITE, 0, {0x16ec, 0}},
      {{}, KO_ACCESS_BLIT_WRITE, 0, {0x800, 0}},
      {{}, KO_ACCESS_CCU_COLOR_INCOHERENT_WRITE, 0, {0x1664, 0x2}},
      {{}, KO_ACCESS_CCU_DEPTH_INCOHERENT_WRITE, 0, {0x1668, 0x1}},
      {{}, KO_ACCESS_UCHE_INCOHERENT_WRITE, 0, {0x164c, 0x10}},
      // Incoherent reads and the descriptor, CCHE and RTU reads always
      // invalidate.
      {{}, 0, KO_ACCESS_CCU_COLOR_INCOHERENT_READ, {0, KO_FLUSH_CCU_COLOR_INVALIDATE}},
      {{}, 0, KO_ACCESS_BINDLESS_DESCRIPTOR_READ, {0, KO_FLUSH_BINDLESS_INVALIDATE}},
      {{}, 0, KO_ACCESS_CCHE_READ, {0, KO_FLUSH_CCHE_INVALIDATE}},
      {{}, 0, KO_ACCESS_RTU_READ, {0, KO_FLUSH_RTU_INVALIDATE}},
      {{}, 0, KO_ACCESS_UCHE_READ, {0, 0}},
      {{0x8b3, 0}, 0, KO_ACCESS_SYSMEM_READ, {0x820, 0x93}},
      // One call behaves as the write followed by the read.
      {{}, KO_ACCESS_CCU_COLOR_WRITE, KO_ACCESS_UCHE_READ, {0x1644, 0x22}},
      {{}, KO_ACCESS_BLIT_WRITE, KO_ACCESS_BLIT_READ, {0, 0x800}},
      // A pending wait for the micro-engine is never made due here.
      {{0x200, 0}, 0, 0xfffff, {0x200, 0x146c}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "src 0x" << c.src << " dst 0x" << c.dst);
    ko_cache_state s = c.before;
    // The state is a copy of the row's starting value, changed in place. A zero source or
    // destination stands for no access on that side, which lets a row test one half of the rule
    // alone.
    ko_flush_for_access(&s, c.src, c.dst);
    EXPECT_EQ(s.pending_bits, c.after.pending_bits);
    EXPECT_EQ(s.due_bits, c.after.due_bits);
  }
}

// Generations differ in the wait before the command processor. On 6 and 7 the 0x200 bit is left
// pending beside 0x2100 due, while on 8 it is due at once, giving 0x2300.
TEST(KoAccess, FlushForStage) {
  struct Case {
    int gen;
    ko_cache_state before;
    ko_stage src, dst;
    ko_cache_state after;
  };
  const Case cases[] = {
      {6, {}, KO_STAGE_GPU, KO_STAGE_BOTTOM, {0, 0}},
      {6, {}, KO_STAGE_CP, KO_STAGE_GPU, {0, 0}},
      // A due invalidate makes an early source count as the whole GPU.
      {6, {0, 0x8}, KO_STAGE_CP, KO_STAGE_GPU, {0, 0x108}},
      {6, {}, KO_STAGE_GPU, KO_STAGE_GPU, {0, 0x100}},
      {7, {}, KO_STAGE_GPU, KO_STAGE_GEOMETRY, {0, 0x2100}},
      {6, {}, KO_STAGE_GPU, KO_STAGE_CP, {0x200, 0x2100}},
      {7, {}, KO_STAGE_GPU, KO_STAGE_CP, {0x200, 0x2100}},
      {8, {}, KO_STAGE_GPU, KO_STAGE_CP, {0, 0x2300}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "A" << c.gen << "XX " << c.src << " -> " << c.dst);
    ko_cache_state s = c.before;
    // The table starts at generation 6, so that generation uses entry 0. A new row may only name a
    // generation the table has an entry for.
    ko_flush_for_stage_table[c.gen - 6](&s, c.src, c.dst);
    EXPECT_EQ(s.pending_bits, c.after.pending_bits);
    EXPECT_EQ(s.due_bits, c.after.due_bits);
  }
}

// The latest stage in the mask decides. Host and indirect draw stages, or an empty mask, stay at
// the command processor, and adding one shader stage raises the whole mask to the GPU.
TEST(KoAccess, SourceStage) {
  EXPECT_EQ(vk2ko_src_stage(0), KO_STAGE_CP);
  EXPECT_EQ(vk2ko_src_stage(VK_PIPELINE_STAGE_2_HOST_BIT | VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT), KO_STAGE_CP);
  EXPECT_EQ(vk2ko_src_stage(VK_PIPELINE_STAGE_2_HOST_BIT | FRAG), KO_STAGE_GPU);
}

// Gives the tests a short way to record one global memory barrier and to choose which of the two
// cache accounts it lands in. Entering a pass only sets a pointer, so a test that does so has to
// reset it before checking behaviour outside a pass.
class KoBarrier : public KoCmd {
protected:
  // A barrier of one memory, buffer or image record.
  void barrier(VkPipelineStageFlags2 src, VkAccessFlags2 src_access, VkPipelineStageFlags2 dst,
               VkAccessFlags2 dst_access, bool caches_only = false) {
    VkMemoryBarrier2 m = {VK_STRUCTURE_TYPE_MEMORY_BARRIER_2, nullptr, src, src_access, dst, dst_access};
    VkDependencyInfo info = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    info.memoryBarrierCount = 1;
    info.pMemoryBarriers = &m;
    // The barrier record and the dependency info are locals, so they are valid only for the length
    // of this call.
    ko_barrier(cmd, 1, &info, caches_only);
  }

  void enter_pass() { cmd->state.pass = &pass_marker; }

  // Both accounts are emptied, so the masks checked afterwards can be compared as absolute values
  // rather than as differences.
  void clear_caches() { cmd->state.cache = cmd->state.renderpass_cache = {}; }

  // Only its address is used, to make the pass pointer non-null. There is no pass data behind it,
  // so code reached from these tests must not read pass fields through that pointer.
  int pass_marker = 0;
};

TEST_F(KoBarrier, StageSanitisingAndWaits) {
  struct Case {
    const char *gpu;
    VkPipelineStageFlags2 src, dst;
    ko_cache_state after;
  };
  // A vertex shader destination needs only 0x100 on the 618 but 0x2100 on the 740, and a host
  // destination adds no wait at all.
  const Case cases[] = {
      // No stage on either side waits for nothing.
      {"618", 0, 0, {0, 0}},
      // BOTTOM_OF_PIPE as source is all commands.
      {"618", BOTTOM, FRAG, {0, 0x100}},
      // TOP_OF_PIPE alone as source is no stage.
      {"618", TOP, COMPUTE, {0, 0}},
      // TOP_OF_PIPE as destination is all commands, so the command processor.
      {"618", COMPUTE, TOP, {0x200, 0x2100}},
      {"740", COMPUTE, TOP, {0x200, 0x2100}},
      {"830", COMPUTE, TOP, {0, 0x2300}},
      {"618", COMPUTE, VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT, {0, 0x100}},
      {"740", COMPUTE, VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT, {0, 0x2100}},
      {"740", COMPUTE, VK_PIPELINE_STAGE_2_HOST_BIT, {0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.gpu << std::hex << " 0x" << c.src << " -> 0x" << c.dst);
    restart(c.gpu);
    clear_caches();
    // Both access masks are zero, so everything expected in the table comes from the stages alone.
    barrier(c.src, 0, c.dst, 0);
    // The A830's coherency quirk adds a clean for shader sources.
    const uint32_t quirk = pdev->info->ubwc_coherency_quirk && (c.src & 0x188f8) ? uint32_t(KO_FLUSH_CACHE_CLEAN) : 0u;
    EXPECT_EQ(cmd->state.cache.pending_bits, c.after.pending_bits);
    EXPECT_EQ(cmd->state.cache.due_bits, c.after.due_bits | quirk);
  }
}

// Inside a pass, a barrier towards compute cannot be kept within the framebuffer's own pixels, so
// tiling is given up. The same write followed by an input attachment read in the fragment shader
// keeps tiling, and outside a pass the question does not arise.
TEST_F(KoBarrier, RenderPassAndDestinationDecisions) {
  struct Case {
    bool in_pass;
    VkPipelineStageFlags2 src;
    VkAccessFlags2 src_access;
    VkPipelineStageFlags2 dst;
    VkAccessFlags2 dst_access;
    bool disables_gmem;
  };
  const Case cases[] = {
      {true, COLOR_OUT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, FRAG, VK_ACCESS_2_INPUT_ATTACHMENT_READ_BIT, false},
      {true, COLOR_OUT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, COMPUTE, VK_ACCESS_2_SHADER_READ_BIT, true},
      {false, COLOR_OUT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, COMPUTE, VK_ACCESS_2_SHADER_READ_BIT, false},
  };
  start("740");
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "in pass " << c.in_pass << std::hex << " dst 0x" << c.dst);
    // The second row sets disable_gmem and the third expects it clear, so without this reset one
    // row's decision would carry into the next.
    memset(&cmd->state.rp, 0, sizeof(cmd->state.rp));
    cmd->state.pass = nullptr;
    clear_caches();
    if (c.in_pass) enter_pass();
    barrier(c.src, c.src_access, c.dst, c.dst_access);
    EXPECT_EQ(cmd->state.rp.disable_gmem, c.disables_gmem);
    if (c.disables_gmem) {
      EXPECT_STREQ(cmd->state.rp.tiling_disable_reason, "Non-framebuffer-space barrier");
    }
    // The accounting lands in the cache of where the barrier is recorded.
    const ko_cache_state &used = c.in_pass ? cmd->state.renderpass_cache : cmd->state.cache;
    const ko_cache_state &other = c.in_pass ? cmd->state.cache : cmd->state.renderpass_cache;
    EXPECT_NE(used.due_bits & KO_FLUSH_CCU_COLOR_CLEAN, 0u);
    // Bits in the wrong account would be acted on at the wrong emission point, so the other one
    // must stay completely empty.
    EXPECT_EQ(other.due_bits | other.pending_bits, 0u);
  }
  // The checks below read the account used outside a pass, so the pass has to be left first.
  cmd->state.pass = nullptr;

  // With the CCU in its tiled layout outside a pass, attachment writes went
  // to tile memory: a transfer write is a memory write, nothing to clean.
  clear_caches();
  cmd->state.ccu_state = KO_CCU_GMEM;
  barrier(VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
          VK_ACCESS_2_HOST_READ_BIT);
  EXPECT_EQ(cmd->state.cache.due_bits, 0u);
  // The host read moves nothing to due, so the full set of invalidates stays owed to whichever GPU
  // read comes later.
  EXPECT_EQ(cmd->state.cache.pending_bits, uint32_t(KO_FLUSH_ALL_INVALIDATE));

  // Caches only: the maintenance without the wait.
  clear_caches();
  cmd->state.ccu_state = KO_CCU_SYSMEM;
  barrier(COMPUTE, VK_ACCESS_2_SHADER_WRITE_BIT, COMPUTE, VK_ACCESS_2_SHADER_READ_BIT, true);
  EXPECT_EQ(cmd->state.cache.due_bits & KO_FLUSH_WAIT_FOR_IDLE, 0u);
}

// A layout transition from UNDEFINED cleans what the CCU may hold of the
// old contents, by the image's aspect, even with no source access.
TEST_F(KoBarrier, UndefinedLayoutTransitions) {
  start("740");
  // A zeroed image with just a format is enough here. The barrier's aspect mask stays zero as
  // well, so the aspect can only be found from the format.
  vk_image image = {};
  // The stencil-only format belongs with depth: its old contents are cleaned by the depth flush,
  // not the colour one.
  for (auto [format, clean] : {std::pair{VK_FORMAT_D32_SFLOAT, KO_FLUSH_CCU_DEPTH_CLEAN},
                               std::pair{VK_FORMAT_S8_UINT, KO_FLUSH_CCU_DEPTH_CLEAN},
                               std::pair{VK_FORMAT_R8G8B8A8_UNORM, KO_FLUSH_CCU_COLOR_CLEAN}}) {
    SCOPED_TRACE(format);
    image.format = format;
    clear_caches();
    VkImageMemoryBarrier2 b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    b.srcStageMask = TOP;
    b.dstStageMask = COMPUTE;
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.image = vk_image_to_handle(&image);
    VkDependencyInfo info = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    info.imageMemoryBarrierCount = 1;
    info.pImageMemoryBarriers = &b;
    // Goes through the device's dispatch table instead of calling ko_barrier, so the API entry
    // point is covered too.
    dev->vk.dispatch_table.CmdPipelineBarrier2(ko_cmd_buffer_to_handle(cmd), &info);
    // Exact equality also proves that no wait was added, since TOP_OF_PIPE alone as source counts
    // as no stage.
    EXPECT_EQ(cmd->state.cache.due_bits, uint32_t(clean));
  }
}

// The packets a barrier from colour output to a fragment-shader read makes
// at the next emission point.
TEST_F(KoBarrier, EmittedAtTheNextFlush) {
  struct Case {
    const char *gpu;
    std::vector<Op> expect;
  };
  const Case cases[] = {
      {"618", {ev(0x1d, true), ev(0x31), op(0x26)}},
      {"740", {ev(0x21), ev(0x33), op(0x26)}},
      {"830", {ev(0x21), ev(0x33), op(0x26)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.gpu);
    restart(c.gpu);
    clear_caches();
    barrier(COLOR_OUT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, FRAG, VK_ACCESS_2_SHADER_READ_BIT);
    // The stream has to be closed before it is decoded, both here and again after the flush.
    ko_cs_end(&cmd->cs);
    // Counted after the barrier is recorded, so only packets written by the flush are compared.
    // The count is later used as an index into the result of ops, which therefore has to keep one
    // entry per decoded packet.
    const size_t before = decode_stream(&cmd->cs).size();
    KO_CALL_CHIP(dev, ko_emit_cache_flush, cmd);
    ko_cs_end(&cmd->cs);
    auto all = ops(decode_stream(&cmd->cs));
    EXPECT_EQ(std::vector<Op>(all.begin() + before, all.end()), c.expect);
  }
}

TEST_F(KoBarrier, SubpassDependencies) {
  struct Case {
    const char *gpu;
    bool external;
    struct ko_subpass_barrier b;
    ko_cache_state after;
  };
  // In the first row all the access masks are zero and the two trailing flags do the work. The
  // incoherent colour and depth writes leave 0x1664 | 0x1668 = 0x166c pending and 0x2 | 0x1 due,
  // and the stage wait adds 0x100, which makes 0x103.
  const Case cases[] = {
      // Incoherent attachment writes before the dependency are cleaned.
      {"740", true, {COLOR_OUT, FRAG, 0, 0, 0, 0, true, true}, {0x166c, 0x103}},
      {"740", false, {COLOR_OUT, FRAG, 0, 0, VK_ACCESS_2_SHADER_READ_BIT, 0, false, false}, {0, 0x140}},
      {"618", true, {COMPUTE, VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT, 0, 0, 0, 0, false, false}, {0x200, 0x2100}},
      {"830", true, {COMPUTE, VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT, 0, 0, 0, 0, false, false}, {0, 0x2300}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.gpu << " external " << c.external);
    restart(c.gpu);
    clear_caches();
    KO_CALL_CHIP(dev, ko_subpass_barrier, cmd, &c.b, c.external);
    // An external dependency is accounted outside the pass and any other inside it, so the flag
    // alone selects the account.
    const ko_cache_state &used = c.external ? cmd->state.cache : cmd->state.renderpass_cache;
    const ko_cache_state &other = c.external ? cmd->state.renderpass_cache : cmd->state.cache;
    EXPECT_EQ(used.pending_bits, c.after.pending_bits);
    EXPECT_EQ(used.due_bits, c.after.due_bits);
    EXPECT_EQ(other.due_bits | other.pending_bits, 0u);
    // A dependency never decides tiling.
    EXPECT_FALSE(cmd->state.rp.disable_gmem);
  }
}

} // namespace

} // namespace barrier_test
