// LRZ: the pass decisions taken at render-pass begin and for secondaries,
// the per-draw registers and state bits, and the clears of LRZ buffers.
#include <cmath>
#include <cstring>

#include "ko_image_fixture.h"
#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/vulkan/ko_cmd_draw.h"
#include "zelphi/vulkan/ko_instance.h"
#include "zelphi/vulkan/ko_lrz.h"
#include "zelphi/vulkan/ko_pipeline.h"
#include "zelphi/vulkan/ko_render_pass.h"
#include "zelphi/vulkan/ko_shader.h"

namespace lrz_test {

namespace {

// 630: A6XX without direction tracking or fast clear; 650: A6XX with both
// and the register-write quirk; 740 and 830 track and fast-clear.
const char *const kGpus[] = {"630", "650", "740", "830"};

// Builds a render pass directly in the command buffer's state, so that the LRZ functions can be
// called without going through the API. The tests restart on a GPU, call pass_with, adjust the
// attachments or subpasses if the case needs it, then call begin_pass and look at the flags, the
// reasons and the emitted packets.
class Lrz : public KoImageCmd {
protected:
  // A pass of `subpasses` subpasses whose depth attachments are given;
  // every attachment is a depth image of its own.
  void pass_with(std::vector<uint32_t> depth_of_subpass, uint32_t attachments, uint32_t clear_mask = 2,
                 bool load = false) {
    // The vectors are resized and filled before their data pointers go into rp and cmd->state
    // below, because assign may move the storage. Calling pass_with again replaces the whole pass
    // and stores the pointers anew. The default clear_mask of 2 counts as a depth clear; 0 without
    // load gives a pass that does neither.
    atts.assign(attachments, {});
    subs.assign(depth_of_subpass.size(), {});
    att_views.assign(attachments, nullptr);
    clears.assign(attachments, {});
    for (uint32_t a = 0; a < attachments; a++) {
      atts[a].format = VK_FORMAT_D24_UNORM_S8_UINT;
      atts[a].clear_mask = clear_mask;
      atts[a].load = load;
      atts[a].store = true;
      ko_image *img = image({VK_FORMAT_D24_UNORM_S8_UINT, 256, 256}, 0x300000000ull + a * 0x1000000ull);
      att_views[a] = view(img, VK_IMAGE_ASPECT_DEPTH_BIT, 1);
      clears[a].depthStencil.depth = 1.0f;
    }
    // Each entry of depth_of_subpass is an index into the attachments: {0, 1} makes two subpasses
    // with different depth images, {0} a single one.
    for (size_t i = 0; i < subs.size(); i++) subs[i].depth_stencil_attachment = depth_of_subpass[i];
    rp = {};
    rp.attachment_count = attachments;
    rp.subpass_count = uint32_t(subs.size());
    rp.attachments = atts.data();
    rp.subpasses = subs.data();
    cmd->state.pass = &rp;
    cmd->state.subpass = subs.data();
    cmd->state.attachments = att_views.data();
    cmd->state.clear_values = clears.data();
  }

  void begin_pass() {
    // on_gen hands the lambda an object whose call is a constant expression, so that the
    // generation of the current GPU can be a template argument.
    on_gen([&](auto c) { ko_lrz_begin_renderpass<c()>(cmd); });
  }

  std::vector<DecodedPacket> cs_packets() {
    // The stream is ended before it is decoded, so call this after the last function that emits
    // into it.
    ko_cs_end(&cmd->cs);
    return decode_stream(&cmd->cs);
  }
  std::vector<DecodedPacket> draw_cs_packets() {
    ko_cs_end(&cmd->draw_cs);
    return decode_stream(&cmd->draw_cs);
  }

  uint16_t flags() const { return cmd->state.lrz.flags; }
  const char *reason() const { return cmd->state.rp.lrz_disable_reason; }
  const char *write_reason() const { return cmd->state.rp.lrz_write_disable_reason; }

  // cmd->state points into these members, so they must live as long as the pass is in use, and a
  // test may change elements in place but must not resize the vectors.
  ko_render_pass rp = {};
  std::vector<ko_render_pass_attachment> atts;
  std::vector<ko_subpass> subs;
  std::vector<const ko_image_view *> att_views;
  std::vector<VkClearValue> clears;
};

// ---- Register helpers ----

TEST_F(Lrz, BufferRegistersPerGeneration) {
  for (const char *gpu : kGpus) {
    SCOPED_TRACE(gpu);
    restart(gpu);
    ko_image *img = image({VK_FORMAT_D32_SFLOAT, 512, 256, 1, 2});
    const zpl_lrz_layout &l = img->lrz_layout;
    ASSERT_TRUE(l.lrz_total_size);
    const uint64_t base = img->iova + l.lrz_offset;
    const uint64_t fc = l.lrz_fc_offset ? img->iova + l.lrz_fc_offset : 0;
    // The pitch goes in units of 32 in the low bits and the layer size in units of 256 from bit
    // 10. A pitch of 64 and a layer size of 0x2000 give 2 | 0x20 << 10, which is 0x8002.
    const uint32_t pitch = ((l.lrz_pitch >> 5) & 0x3ffffff) | ((l.lrz_layer_size >> 8) << 10);
    std::vector<RegWrite> want;
    // The lists are compared as whole vectors, so the order of the writes counts as well as their
    // values. A8XX moves the base and the pitch to other registers, but keeps the bitmap address
    // at 0x8106 and 0x8107.
    switch (gen()) {
    case A6XX:
      want = {{0x8103, uint32_t(base)}, {0x8104, uint32_t(base >> 32)}, {0x8105, pitch},
              {0x8106, uint32_t(fc)},   {0x8107, uint32_t(fc >> 32)}};
      break;
    case A7XX:
      want = {{0x8103, uint32_t(base)}, {0x8104, uint32_t(base >> 32)}, {0x8105, pitch},
              {0x8106, uint32_t(fc)},   {0x8107, uint32_t(fc >> 32)},   {0x8113, 4},
              {0x8007, l.lrz_size & ~0xffu}};
      break;
    case A8XX:
      want = {{0x8104, uint32_t(base)}, {0x8105, uint32_t(base >> 32)}, {0x8108, pitch},
              {0x8106, uint32_t(fc)},   {0x8107, uint32_t(fc >> 32)},   {0x810f, 4},
              {0x8101, l.lrz_size & ~0xffu}, {0x8110, l.lrz_plane_size & ~0xffu}};
      break;
    }
    on_gen([&](auto c) { ko6_emit_lrz_buffer<c()>(&out, img); });
    EXPECT_EQ(reg_writes(written()), want);
    // The layout has a bitmap if the GPU has either feature, as direction tracking needs it even
    // where fast clear is off.
    EXPECT_EQ(fc != 0, pdev->info->enable_lrz_fast_clear || pdev->info->has_lrz_dir_tracking);
    reset_stream();
    on_gen([&](auto c) { ko6_emit_lrz_buffer<c()>(&out, nullptr); });
    // Without an image the same registers are written in the same order, all as zero, including
    // the ones that otherwise hold a constant 4. No address of an earlier depth image is left
    // behind.
    for (RegWrite &w : want) w.value = 0;
    EXPECT_EQ(reg_writes(written()), want);
  }
}

TEST_F(Lrz, RegisterWriteForms) {
  for (const char *gpu : {"650", "740"}) {
    SCOPED_TRACE(gpu);
    restart(gpu);
    // The value has bits set above the low 32 and the last field is false, so only 0x77 may reach
    // the stream. With the quirk the write is a type 7 packet that carries the register number in
    // its payload; otherwise it is a plain type 4 register write.
    ko6_write_lrz_reg(cmd, &out, {0x810a, 0x1234500000077ull, false});
    const auto p = written();
    ASSERT_EQ(p.size(), 1u);
    if (pdev->info->lrz_track_quirk) {
      EXPECT_EQ(p[0].type, 7u);
      EXPECT_EQ(p[0].code, 0x6du);
      EXPECT_EQ(p[0].payload, (std::vector<uint32_t>{8, 0x810a, 0x77}));
    } else {
      EXPECT_EQ(p[0].type, 4u);
      EXPECT_EQ(p[0].payload, (std::vector<uint32_t>{0x77}));
    }
  }
}

// ---- Render-pass begin ----

TEST_F(Lrz, BeginClearedPassPerGeneration) {
  for (const char *gpu : kGpus) {
    SCOPED_TRACE(gpu);
    restart(gpu);
    const bool tracking = pdev->info->has_lrz_dir_tracking, fc = pdev->info->enable_lrz_fast_clear;
    // A6XX fast-clears only to 0 or 1: a clear to 0.5 keeps LRZ but not the
    // fast clear there.
    for (float depth : {1.0f, 0.5f}) {
      SCOPED_TRACE(depth);
      pass_with({0}, 1);
      clears[0].depthStencil.depth = depth;
      // Cleared so that the dirty bit checked below can only come from this begin.
      cmd->state.dirty = 0;
      begin_pass();
      EXPECT_EQ(cmd->state.lrz.image_view, att_views[0]);
      EXPECT_EQ(cmd->state.lrz.depth_clear_value.depthStencil.depth, depth);
      // On the 650 a depth of 1.0 gives the fast clear and 0.5 does not, while the 740 and 830
      // fast-clear both. The flags are compared for equality, so an extra flag fails too; the
      // depth-stored one comes from the store that pass_with sets.
      const bool fast = fc && (gen() != A6XX || depth == 1.0f);
      EXPECT_EQ(flags(), KO_LRZ_VALID | KO_LRZ_ENABLED | KO_LRZ_DEPTH_STORED | (fast ? KO_LRZ_FAST_CLEAR : 0) |
                             (tracking ? KO_LRZ_GPU_DIR_TRACKING : 0));
      EXPECT_TRUE(cmd->state.dirty & KO_CMD_DIRTY_LRZ);
      EXPECT_EQ(reason(), nullptr);
    }
  }
}

// LRZ can be off in two ways here: with no view and no flags at all, or with the view kept, a
// reason recorded and lrz_disabled set. The cases check which one each kind of pass gets.
TEST_F(Lrz, BeginDecisions) {
  // A depth load keeps the buffer only where the GPU tracks its validity.
  for (const char *gpu : {"630", "740"}) {
    SCOPED_TRACE(gpu);
    restart(gpu);
    pass_with({0}, 1, 0, true);
    begin_pass();
    if (pdev->info->has_lrz_dir_tracking) {
      EXPECT_TRUE(flags() & KO_LRZ_KEEPS_CONTENTS);
      EXPECT_TRUE(flags() & KO_LRZ_VALID);
    } else {
      EXPECT_EQ(flags(), 0u);
      EXPECT_EQ(cmd->state.lrz.image_view, nullptr);
      // Without LRZ the begin writes the registers off.
      const auto w = reg_writes(cs_packets());
      EXPECT_NE(std::find(w.begin(), w.end(), RegWrite{0x8100, 0}), w.end());
    }
  }

  restart("740");
  // Neither cleared nor loaded: disabled with the view kept.
  pass_with({0}, 1, 0, false);
  begin_pass();
  EXPECT_STREQ(reason(), "Depth attachment isn't loaded or cleared");
  EXPECT_EQ(cmd->state.lrz.image_view, att_views[0]);
  EXPECT_FALSE(flags() & KO_LRZ_VALID);
  EXPECT_TRUE(cmd->state.rp.lrz_disabled);

  // An image without an LRZ buffer gives no view.
  pass_with({0}, 1);
  // The layout is emptied on the image after its view was made, so the begin has to look at the
  // image's layout and not only at whether there is a depth view.
  const_cast<ko_image *>(att_views[0]->image)->lrz_layout = {};
  begin_pass();
  EXPECT_EQ(cmd->state.lrz.image_view, nullptr);
  EXPECT_EQ(flags(), 0u);

  // nolrz only acts on passes that begin after it is set; the dirty bit
  // is still set.
  pass_with({0}, 1);
  begin_pass();
  EXPECT_TRUE(flags() & KO_LRZ_VALID);
  // This case stays last, because a pass that begins after the bit is set gets no flags. The check
  // right after it shows that the pass already begun keeps its own.
  ko_env.debug.store(ko_env.debug.load() | KO_DEBUG_NOLRZ);
  EXPECT_TRUE(flags() & KO_LRZ_VALID);
  cmd->state.dirty = 0;
  begin_pass();
  EXPECT_EQ(flags(), 0u);
  EXPECT_TRUE(cmd->state.dirty & KO_CMD_DIRTY_LRZ);
}

TEST_F(Lrz, SeveralDepthAttachmentsInvalidateEveryImage) {
  for (const char *gpu : {"630", "740"}) {
    SCOPED_TRACE(gpu);
    restart(gpu);
    pass_with({0, 1}, 2);
    begin_pass();
    const auto w = reg_writes(cs_packets());
    // Where the GPU tracks the direction, one write of the invalid view is expected for each of
    // the two images, since either could be taken as valid by a later pass that loads it. Without
    // tracking there is nothing on the GPU to mark.
    const size_t invalid =
        std::count(w.begin(), w.end(), RegWrite{KO_LRZ_DEPTH_VIEW, KO_LRZ_INVALID_VIEW});
    if (pdev->info->has_lrz_dir_tracking) {
      EXPECT_STREQ(reason(), "Several subpasses with different depth attachments");
      EXPECT_EQ(invalid, 2u);
      EXPECT_EQ(flags(), 0u);
      EXPECT_EQ(cmd->state.lrz.image_view, nullptr);
    } else {
      // The first attachment is used; the subpass change disables later.
      EXPECT_EQ(reason(), nullptr);
      EXPECT_EQ(invalid, 0u);
      EXPECT_EQ(cmd->state.lrz.image_view, att_views[0]);
    }
  }
}

TEST_F(Lrz, MultisampledRenderToSingleSampledLoadDisables) {
  restart("740");
  pass_with({0}, 1);
  // The unresolve reference is what makes this pass count as a multisampled load: the attachment
  // itself is cleared, which would otherwise leave LRZ valid. The array is local, so it has to
  // outlive begin_pass, which reads it through the subpass.
  ko_subpass_attachment refs[1] = {{0, false}};
  subs[0].unresolve_count = 1;
  subs[0].unresolve_refs = refs;
  begin_pass();
  EXPECT_STREQ(reason(), "multisampled_render_to_single_sample with LOAD_OP_LOAD");
  EXPECT_FALSE(flags() & KO_LRZ_VALID);
  EXPECT_EQ(cmd->state.lrz.image_view, att_views[0]);
}

TEST_F(Lrz, DisableReasonsAndDrawNumbers) {
  restart("740");
  pass_with({0}, 1);
  begin_pass();
  // Each disable records the draw count at the time of the call. The second write disable at draw
  // 5 must change neither the reason nor the draw number 3 of the first. Disabling LRZ altogether
  // has a reason and a number of its own, so that one does record 5.
  cmd->state.rp.draw_count = 3;
  ko_lrz_disable_write_for_rp(cmd, "first");
  cmd->state.rp.draw_count = 5;
  ko_lrz_disable_write_for_rp(cmd, "second");
  EXPECT_STREQ(write_reason(), "first");
  EXPECT_EQ(cmd->state.rp.lrz_write_disabled_at_draw, 3u);
  cmd->state.dirty = 0;
  ko_lrz_disable_during_renderpass<A7XX>(cmd, "CmdClearAttachments");
  EXPECT_STREQ(reason(), "CmdClearAttachments");
  EXPECT_EQ(cmd->state.rp.lrz_disabled_at_draw, 5u);
  EXPECT_TRUE(cmd->state.dirty & KO_CMD_DIRTY_LRZ);
  EXPECT_FALSE(flags() & KO_LRZ_VALID);
}

// ---- Per draw ----

class LrzDraw : public Lrz {
protected:
  // Begins a cleared pass and leaves the state that the draws vary at its plainest: a fragment
  // shader without side effects, no stencil, the blend status at 0 and the depth test on. Each
  // scenario starts here, since a disabled pass stays disabled for the draws that follow.
  void setup(const char *gpu) {
    restart(gpu);
    pass_with({0}, 1);
    begin_pass();
    fsv = {};
    fs = {};
    fs.variant = &fsv;
    cmd->state.shaders[KO_STAGE_SLOT_FRAGMENT] = &fs;
    cmd->state.lrz_blend_status = 0;
    auto &ds = cmd->vk.dynamic_state.depth_stencil;
    ds = {};
    ds.depth.test_enable = true;
  }

  struct Regs {
    uint32_t cntl, tracking, test;
  };
  // One draw with the given compare op and depth write; the three words.
  Regs draw(VkCompareOp op, bool write) {
    // Draws within one pass build on each other: the direction and the valid and write-disable
    // flags stay in cmd->state between calls, so the order of calls in a test is part of the case.
    auto &ds = cmd->vk.dynamic_state.depth_stencil;
    ds.depth.compare_op = op;
    ds.depth.write_enable = write;
    // Tests change the stencil state directly, so the state derived from it has to be brought up
    // to date before the LRZ state is emitted; otherwise the draw would be judged by the stencil
    // of the previous one.
    ko6_update_simplified_stencil_state(cmd);
    reset_stream();
    on_gen([&](auto c) { ko6_emit_lrz<c()>(cmd, &out); });
    // All ones stand for a register that was not written, which tells a missing write from a write
    // of zero. That is how the check below shows that A6XX does not write the tracking register.
    Regs r = {~0u, ~0u, ~0u};
    for (const RegWrite &w : reg_writes(written())) {
      // A7XX has the control register at the A6XX address, so comparing with two addresses covers
      // the three generations.
      if (w.reg == KO_LRZ_CNTL<A6XX> || w.reg == KO_LRZ_CNTL<A8XX>) r.cntl = w.value;
      if (w.reg == KO_LRZ_TRACKING) r.tracking = w.value;
      if (w.reg == KO_LRZ_TEST_ENABLE) r.test = w.value;
    }
    if (gen() == A6XX) {
      EXPECT_EQ(r.tracking, ~0u);
    }
    return r;
  }
  bool on(const Regs &r) const { return r.test == 1 && (r.cntl & 1); }
  // Off means that the registers were written as zero: the all-ones marker of a missing write
  // fails here. A draw that merely emitted nothing would inherit the state of the draw before it.
  bool off(const Regs &r) const { return r.test == 0 && r.cntl == 0 && (gen() == A6XX || r.tracking == 0); }
  bool writes(const Regs &r) const { return r.cntl & 2; }

  qsc_shader_variant fsv = {};
  ko_shader fs = {};
};

// The decoded words of one LESS draw with depth write, from the field
// table of each generation.
TEST_F(LrzDraw, ControlWordPerGeneration) {
  for (const char *gpu : kGpus) {
    SCOPED_TRACE(gpu);
    setup(gpu);
    const Regs r = draw(VK_COMPARE_OP_LESS, true);
    // Bit 0 is the enable and bit 1 the LRZ write, as on() and writes() read them, so the low
    // digit 3 of 0x53 and 0x953 is both together. Direction tracking adds 0x308 to the A6XX word,
    // giving 0x35b.
    const uint32_t want = gen() == A6XX ? (pdev->info->has_lrz_dir_tracking ? 0x35bu : 0x53u) : 0x953u;
    EXPECT_EQ(r.cntl, want);
    EXPECT_EQ(r.test, 1u);
    if (gen() != A6XX) {
      EXPECT_EQ(r.tracking, 3u);
    }
    EXPECT_TRUE(flags() & KO_LRZ_TEST_ENABLED);
    EXPECT_TRUE(flags() & KO_LRZ_DIR_WRITTEN);
    EXPECT_EQ(cmd->state.lrz.direction, uint32_t(KO_LRZ_DIR_LESS));
    // GREATER_OR_EQUAL without write on a fresh pass: greater bit, op 6,
    // direction 2, no write bits.
    setup(gpu);
    const Regs g = draw(VK_COMPARE_OP_GREATER_OR_EQUAL, false);
    // 0x3085 is 1 | 4 | 2 << 6 | 6 << 11: the enable, the greater bit, direction 2 and op 6. The
    // A6XX word 0x85 is the same without the op.
    const uint32_t want_g = gen() == A6XX ? (pdev->info->has_lrz_dir_tracking ? 0x28du : 0x85u) : 0x3085u;
    EXPECT_EQ(g.cntl, want_g);
    // The draw tests but does not write depth, so it leaves the direction open, and a later draw
    // may still settle it either way.
    EXPECT_EQ(cmd->state.lrz.direction, uint32_t(KO_LRZ_DIR_UNKNOWN));
  }
}

TEST_F(LrzDraw, CompareOpSequences) {
  for (const char *gpu : kGpus) {
    SCOPED_TRACE(gpu);
    // LESS then GREATER, both writing: LRZ off for the rest of the pass.
    setup(gpu);
    EXPECT_TRUE(on(draw(VK_COMPARE_OP_LESS, true)));
    // Counts the first draw, so that the disable caused by the second is recorded at draw 1. What
    // LRZ holds is a bound for one direction; once a draw writes depth the other way, the bound is
    // wrong for the rest of the pass.
    cmd->state.rp.draw_count = 1;
    EXPECT_TRUE(off(draw(VK_COMPARE_OP_GREATER, true)));
    EXPECT_STREQ(reason(), "Depth write + compare-op direction change");
    EXPECT_EQ(cmd->state.rp.lrz_disabled_at_draw, 1u);
    EXPECT_EQ(cmd->state.lrz.direction, uint32_t(KO_LRZ_DIR_GREATER));
    EXPECT_TRUE(off(draw(VK_COMPARE_OP_GREATER, true)));
    EXPECT_FALSE(flags() & KO_LRZ_TEST_ENABLED);

    // GREATER without write only skips; the next LESS uses LRZ again.
    setup(gpu);
    EXPECT_TRUE(on(draw(VK_COMPARE_OP_LESS, true)));
    // A draw in the other direction that doesn't write depth can't make the bound wrong. It just
    // can't use it, so LRZ is off for this draw alone.
    EXPECT_TRUE(off(draw(VK_COMPARE_OP_GREATER, false)));
    EXPECT_TRUE(flags() & KO_LRZ_VALID);
    EXPECT_TRUE(on(draw(VK_COMPARE_OP_LESS_OR_EQUAL, false)));
    EXPECT_FALSE(writes(draw(VK_COMPARE_OP_LESS_OR_EQUAL, false)));
    EXPECT_EQ(reason(), nullptr);

    // EQUAL and NEVER never test; the pass stays valid.
    setup(gpu);
    for (VkCompareOp op : {VK_COMPARE_OP_EQUAL, VK_COMPARE_OP_NEVER})
      for (bool w : {false, true}) EXPECT_TRUE(off(draw(op, w)));
    EXPECT_TRUE(flags() & KO_LRZ_VALID);

    // ALWAYS without write skips, with write disables.
    setup(gpu);
    EXPECT_TRUE(off(draw(VK_COMPARE_OP_ALWAYS, false)));
    EXPECT_TRUE(flags() & KO_LRZ_VALID);
    // Depth written under NOT_EQUAL can move either way, so no bound holds any more, and the LESS
    // draw that follows has to stay off too.
    EXPECT_TRUE(off(draw(VK_COMPARE_OP_NOT_EQUAL, true)));
    EXPECT_STREQ(reason(), "Depth write + ALWAYS/NOT_EQUAL");
    EXPECT_TRUE(off(draw(VK_COMPARE_OP_LESS, true)));

    // Depth test off: zeros, the last draw's test bit left alone.
    setup(gpu);
    draw(VK_COMPARE_OP_LESS, true);
    cmd->vk.dynamic_state.depth_stencil.depth.test_enable = false;
    // Set to show that the shader's depth write is recorded in the flags even when the depth test
    // is off and LRZ is skipped.
    fsv.writes_depth = true;
    EXPECT_TRUE(off(draw(VK_COMPARE_OP_LESS, true)));
    EXPECT_TRUE(flags() & KO_LRZ_TEST_ENABLED);
    EXPECT_TRUE(flags() & KO_LRZ_FS_WRITES_DEPTH);
  }
}

TEST_F(LrzDraw, FragmentDepthLayout) {
  for (const char *gpu : {"630", "740"}) {
    SCOPED_TRACE(gpu);
    const bool tracking = std::string(gpu) == "740";
    // Declared "less" fits GREATER: LRZ stays on.
    setup(gpu);
    fsv.writes_depth = true;
    // Kind 3 lets the shader only lower the depth. With GREATER, a fragment at 0.4 against a
    // stored 0.6 already fails, and anything the shader may put in its place is lower and fails as
    // well, so rejecting it early is right.
    fsv.depth_layout_kind = 3;
    EXPECT_TRUE(on(draw(VK_COMPARE_OP_GREATER, true)));
    EXPECT_TRUE(flags() & KO_LRZ_FS_WRITES_DEPTH);
    // The same draw under ko_ignore_frag_depth_direction: with a known
    // direction it skips.
    pdev->instance->options.ignore_frag_depth_direction = true;
    // The draw before this one in the same pass wrote depth and so settled the direction, which is
    // why this one is only skipped. The next case runs the same draw first in a pass, with the
    // direction still unknown.
    EXPECT_TRUE(off(draw(VK_COMPARE_OP_GREATER, true)));
    EXPECT_TRUE(flags() & KO_LRZ_VALID);
    // Unknown direction: skips without tracking, disables with it.
    setup(gpu);
    pdev->instance->options.ignore_frag_depth_direction = true;
    fsv.writes_depth = true;
    fsv.depth_layout_kind = 3;
    EXPECT_TRUE(off(draw(VK_COMPARE_OP_GREATER, true)));
    EXPECT_EQ(bool(flags() & KO_LRZ_VALID), !tracking);
    if (tracking) {
      EXPECT_STREQ(reason(), "FS writes depth or has side-effects (TODO: fix for gpu-direction-tracking case)");
    }
    // Early fragment tests make the depth write harmless.
    setup(gpu);
    // With early fragment tests the depth test runs before the shader, and the depth the shader
    // writes is ignored. The draw therefore doesn't count as writing depth from the shader, and
    // the flag stays clear.
    fsv.writes_depth = fsv.early_fragment_tests = true;
    EXPECT_TRUE(on(draw(VK_COMPARE_OP_GREATER, true)));
    EXPECT_FALSE(flags() & KO_LRZ_FS_WRITES_DEPTH);
  }
}

TEST_F(LrzDraw, StencilAndBlendTurnWritesOff) {
  for (const char *gpu : kGpus) {
    SCOPED_TRACE(gpu);
    setup(gpu);
    auto &st = cmd->vk.dynamic_state.depth_stencil.stencil;
    st.test_enable = true;
    st.front.op.compare = st.back.op.compare = VK_COMPARE_OP_ALWAYS;
    EXPECT_TRUE(writes(draw(VK_COMPARE_OP_LESS, true)));
    // Changing one face is enough, since a triangle may face either way. A fragment that the
    // stencil kills leaves the depth buffer alone, so LRZ must not record its depth; testing
    // against LRZ is still right, so that stays on.
    st.back.op.compare = VK_COMPARE_OP_EQUAL;
    const Regs r = draw(VK_COMPARE_OP_LESS, true);
    EXPECT_TRUE(on(r));
    EXPECT_FALSE(writes(r));
    EXPECT_STREQ(write_reason(), "Stencil may kill fragments");
    st.test_enable = false;
    // The write disable lasts for the pass: turning the stencil test off again doesn't bring LRZ
    // writes back.
    EXPECT_FALSE(writes(draw(VK_COMPARE_OP_LESS, true)));

    // A stencil that writes on depth results.
    setup(gpu);
    auto &st2 = cmd->vk.dynamic_state.depth_stencil.stencil;
    st2.test_enable = true;
    st2.front.op.compare = st2.back.op.compare = VK_COMPARE_OP_ALWAYS;
    st2.front.write_mask = 0xff;
    // With ALWAYS the stencil can't kill a fragment, so only the write on depth pass, with a
    // nonzero mask, can be what turns the LRZ writes off here.
    st2.front.op.pass = VK_STENCIL_OP_REPLACE;
    EXPECT_FALSE(writes(draw(VK_COMPARE_OP_LESS, true)));
    EXPECT_STREQ(write_reason(), "stencil write based on depth test");

    // Blending with a depth write.
    for (bool conservative_off : {false, true}) {
      setup(gpu);
      pdev->instance->options.disable_conservative_lrz = conservative_off;
      cmd->state.lrz_blend_status = 1;
      EXPECT_EQ(writes(draw(VK_COMPARE_OP_LESS, true)), conservative_off);
      // The second draw no longer blends, yet it gets the same result as the first: by default the
      // blended draw stopped the writes for the whole pass, and with the option set it stopped
      // nothing.
      cmd->state.lrz_blend_status = 0;
      EXPECT_EQ(writes(draw(VK_COMPARE_OP_LESS, true)), conservative_off);
      EXPECT_TRUE(flags() & KO_LRZ_COLOR_WRITTEN);
      pdev->instance->options.disable_conservative_lrz = false;
    }
    // Depth without colour after colour was written.
    setup(gpu);
    // The first draw, with the blend status at 0, writes colour. It has to come first, because a
    // depth-only draw is a problem only after colour has been written in the pass.
    draw(VK_COMPARE_OP_LESS, true);
    cmd->state.lrz_blend_status = 2;
    EXPECT_FALSE(writes(draw(VK_COMPARE_OP_LESS, true)));
    EXPECT_STREQ(write_reason(), "Depth write + no color writes");
    EXPECT_TRUE(flags() & KO_LRZ_DEPTH_WRITE_NO_COLOR);
  }
}

TEST_F(LrzDraw, QuirkFormFillsTheGroup) {
  for (const char *gpu : {"650", "740"}) {
    SCOPED_TRACE(gpu);
    setup(gpu);
    draw(VK_COMPARE_OP_LESS, true);
    const auto p = written();
    const size_t quirk = std::count_if(p.begin(), p.end(), [](const DecodedPacket &d) { return d.code == 0x6d; });
    // Under the quirk each of the affected registers takes a packet of its own: the control
    // register on A6XX, and the tracking register as well on the later generations.
    EXPECT_EQ(quirk, pdev->info->lrz_track_quirk ? (gen() == A6XX ? 1u : 2u) : 0u);
    // The group leaves exactly 4 dwords for the z-test mode.
    const size_t dwords = size_t(out.cur - words);
    // The size must match exactly, with and without the quirk, so a register added to ko6_emit_lrz
    // needs the same change in ko6_lrz_group_size.
    on_gen([&](auto c) { EXPECT_EQ(dwords + 4, ko6_lrz_group_size<c()>(dev)); });
  }
}

// ---- Secondaries and boundaries ----

TEST_F(Lrz, SecondaryBegin) {
  for (const char *gpu : {"630", "740"}) {
    SCOPED_TRACE(gpu);
    restart(gpu);
    pass_with({0}, 1);
    ko_lrz_begin_secondary_cmdbuf(cmd);
    // A secondary doesn't know the primary's depth view, so it can keep LRZ on only where the GPU
    // itself tracks direction and validity. On the 630 it starts with no flags, which turns LRZ
    // off for its draws.
    EXPECT_EQ(flags(), pdev->info->has_lrz_dir_tracking
                           ? KO_LRZ_VALID | KO_LRZ_ENABLED | KO_LRZ_FAST_CLEAR | KO_LRZ_GPU_DIR_TRACKING
                           : 0);
    EXPECT_EQ(cmd->state.lrz.image_view, nullptr);
    // Custom resolve: without depth the primary is left alone, with depth
    // executing the secondary invalidates it.
    subs[0].custom_resolve = true;
    ko_lrz_begin_secondary_cmdbuf(cmd);
    EXPECT_EQ(flags(), 0u);
    subs[0].depth_stencil_attachment = VK_ATTACHMENT_UNUSED;
    ko_lrz_begin_secondary_cmdbuf(cmd);
    // The flags left here decide what happens when the secondary is executed: SecondaryBoundary
    // shows that valid alone emits nothing, while 0 makes the boundary invalidate the primary's
    // LRZ.
    EXPECT_EQ(flags(), KO_LRZ_VALID);
  }
}

TEST_F(Lrz, SecondaryBoundary) {
  struct Case {
    uint16_t primary, secondary;
    const char *write_reason; // null: none
    int kind;                 // 0 nothing, 1 write-disable block, 2 invalidate
  };
  // A write disable on either side emits the block, but a reason is recorded only if the secondary
  // brings it in. A secondary with depth-only writes matters only if the primary has written
  // colour. If either side is not valid, the result is an invalidation, whatever the other flags
  // say.
  const Case cases[] = {
      {KO_LRZ_VALID, KO_LRZ_VALID, nullptr, 0},
      {KO_LRZ_VALID | KO_LRZ_DISABLE_WRITE_FOR_RP, KO_LRZ_VALID, nullptr, 1},
      {KO_LRZ_VALID, KO_LRZ_VALID | KO_LRZ_DISABLE_WRITE_FOR_RP, "Disabled LRZ write in secondary cmdbuf", 1},
      {KO_LRZ_VALID | KO_LRZ_COLOR_WRITTEN, KO_LRZ_VALID | KO_LRZ_DEPTH_WRITE_NO_COLOR,
       "Depth write + no color writes with secondary cmdbuf", 1},
      {KO_LRZ_VALID, KO_LRZ_VALID | KO_LRZ_DEPTH_WRITE_NO_COLOR, nullptr, 0},
      {KO_LRZ_VALID, 0, nullptr, 2},
      {KO_LRZ_DISABLE_WRITE_FOR_RP, KO_LRZ_VALID, nullptr, 2},
  };
  for (const char *gpu : {"650", "740", "830"}) {
    SCOPED_TRACE(gpu);
    for (const Case &c : cases) {
      SCOPED_TRACE(&c - cases);
      // Restarted for each case because the reasons and lrz_disabled stay set once recorded, and
      // would carry over into the next row.
      restart(gpu);
      cmd->state.lrz.flags = c.primary;
      ko_lrz_state sec = {};
      sec.flags = c.secondary;
      on_gen([&](auto g) { ko_lrz_flush_valid_at_secondary_rp_boundary<g()>(cmd, &sec, &cmd->draw_cs); });
      const auto p = draw_cs_packets();
      std::vector<std::vector<uint32_t>> rmw;
      for (const DecodedPacket &d : p)
        if (d.type == 7 && d.code == 0x21) rmw.push_back(d.payload);
      EXPECT_STREQ(write_reason(), c.write_reason);
      EXPECT_EQ(cmd->state.rp.lrz_disabled, c.kind == 2);
      if (c.kind == 0) {
        EXPECT_TRUE(p.empty());
      }
      if (c.kind == 1) {
        ASSERT_FALSE(p.empty());
        EXPECT_EQ(p[0].code, 0x47u);
        EXPECT_EQ(p[0].payload[0], 0x32000000u);
        // The 8 is the length in dwords of what the condition covers: the two read-modify-write
        // packets after it, each a header and three payload dwords. It has to change if the block
        // grows.
        EXPECT_EQ(p[0].payload[1], 8u);
        const uint32_t bit = gen() == A8XX ? 0x80000000u : 0x00200000u;
        // The mask of all ones keeps the register's value and the last word sets one bit on top,
        // so the other fields of the control registers survive. The first register differs on
        // A8XX; the second is 0x8800 on each of them.
        EXPECT_EQ(rmw, (std::vector<std::vector<uint32_t>>{{gen() == A8XX ? 0x8231u : 0x80a1u, 0xffffffff, bit},
                                                           {0x8800, 0xffffffff, bit}}));
      }
      if (c.kind == 2) {
        if (gen() == A6XX) {
          // A6XX marks the buffer invalid by writing the invalid depth view, where A7XX and A8XX
          // set a bit in the control register that the write disable also uses.
          EXPECT_EQ(reg_writes(p), (std::vector<RegWrite>{{KO_LRZ_DEPTH_VIEW, KO_LRZ_INVALID_VIEW}}));
        } else if (gen() == A7XX) {
          EXPECT_EQ(rmw, (std::vector<std::vector<uint32_t>>{{0x80a1, 0xffffffff, 0x08000000}}));
        } else {
          EXPECT_EQ(rmw, (std::vector<std::vector<uint32_t>>{{0x8231, 0xffffffff, 0x00008000}}));
        }
      }
    }
  }
}

TEST_F(Lrz, SuspendingBoundary) {
  restart("740");
  // The counts follow from the forms in SecondaryBoundary: three packets are the condition and its
  // two register updates, one packet is the single update that invalidates.
  const std::pair<uint16_t, size_t> cases[] = {
      {KO_LRZ_VALID, 0}, {KO_LRZ_VALID | KO_LRZ_DISABLE_WRITE_FOR_RP, 3}, {0, 1}};
  for (auto [f, packets] : cases) {
    restart("740");
    cmd->state.lrz.flags = f;
    ko_lrz_flush_valid_at_suspending_rp_boundary<A7XX>(cmd, &cmd->draw_cs);
    EXPECT_EQ(draw_cs_packets().size(), packets);
    EXPECT_EQ(cmd->state.rp.lrz_disabled, f == 0);
  }
}

TEST_F(Lrz, ImageInvalidation) {
  for (const char *gpu : {"630", "650", "740"}) {
    SCOPED_TRACE(gpu);
    restart(gpu);
    ko_image *img = image({VK_FORMAT_D16_UNORM, 64, 64});
    on_gen([&](auto c) { ko_disable_lrz<c()>(cmd, &cmd->cs, img); });
    const auto p = cs_packets();
    // Without direction tracking the GPU keeps no validity of its own for an image, so there is
    // nothing to invalidate and the stream must stay empty.
    if (!pdev->info->has_lrz_dir_tracking) {
      EXPECT_TRUE(p.empty());
      continue;
    }
    const auto w = reg_writes(p);
    EXPECT_NE(std::find(w.begin(), w.end(), RegWrite{KO_LRZ_DEPTH_VIEW, KO_LRZ_INVALID_VIEW}), w.end());
    EXPECT_NE(std::find(w.begin(), w.end(), RegWrite{0x8100, gen() == A6XX ? 0x201u : 1u}), w.end());
    // The LRZ clear (0x25) and flush (0x26) events, in that order.
    const auto e = events(p);
    const std::vector<uint32_t> clear_flush = {0x25, 0x26};
    // The search wants the two events next to each other, so another event between the clear and
    // the flush fails as well.
    EXPECT_NE(std::search(e.begin(), e.end(), clear_flush.begin(), clear_flush.end()), e.end());
    EXPECT_EQ(count_op(p, KO_CP_THREAD_CONTROL) > 0, gen() != A6XX);
  }
}

// ---- Clears ----

TEST(LrzClearValue, QuantisedTo16Bits) {
  EXPECT_EQ(ko_lrz_slow_clear_value(0.3f), float(std::floor(double(0.3f) * 65535 + 0.5 + 1.0 / 65536) / 65535));
  // 0.3f * 65535 is just above 19660.5, so it rounds up to 19661. Values outside 0 to 1 are
  // clamped, and NaN becomes 0.
  EXPECT_EQ(ko_lrz_slow_clear_value(0.3f), float(19661.0 / 65535));
  EXPECT_EQ(ko_lrz_slow_clear_value(1.5f), 1.0f);
  EXPECT_EQ(ko_lrz_slow_clear_value(-2.0f), 0.0f);
  EXPECT_EQ(ko_lrz_slow_clear_value(NAN), 0.0f);
}

TEST_F(Lrz, FastClearWithoutBlit) {
  for (const char *gpu : {"650", "740", "830"}) {
    SCOPED_TRACE(gpu);
    restart(gpu);
    ko_image *img = image({VK_FORMAT_D32_SFLOAT, 256, 256});
    // The bitmap has to cover every layer; if it didn't, the rest would need blits as in
    // PartialClearOfManyLayers, and the check for none would fail.
    ASSERT_GE(img->lrz_layout.lrz_fc_size, img->lrz_layout.lrz_fc_total_size);
    VkClearValue v = {};
    v.depthStencil.depth = 0.25f;
    on_gen([&](auto c) { ko_lrz_clear<c()>(cmd, &cmd->cs, img, &v, true); });
    const auto p = cs_packets();
    EXPECT_TRUE(blits(p).empty());
    if (gen() != A6XX) {
      uint32_t bits;
      memcpy(&bits, &v.depthStencil.depth, 4);
      const auto w = reg_writes(p);
      EXPECT_NE(std::find(w.begin(), w.end(), RegWrite{KO_LRZ_TRACKING, 3}), w.end());
      // The clear register takes the float's own bits, 0x3e800000 for 0.25, and not the value
      // rounded to 16 bits that the slow clear writes.
      EXPECT_NE(std::find(w.begin(), w.end(), RegWrite{gen() == A8XX ? 0x810du : 0x8111u, bits}), w.end());
    }
  }
}

// With direction tracking but fast clear off, the clear event resets what
// the GPU tracks and the values are still written: both buffers and their
// bitmaps on A7XX, the one buffer and bitmap on A6XX.
TEST_F(Lrz, ClearWithTrackingButNoFastClearBlits) {
  for (const char *gpu : {"650", "740"}) {
    SCOPED_TRACE(gpu);
    restart(gpu);
    ko_image *img = image({VK_FORMAT_D32_SFLOAT, 256, 256});
    ASSERT_TRUE(pdev->info->has_lrz_dir_tracking);
    VkClearValue v = {};
    v.depthStencil.depth = 0.5f;
    on_gen([&](auto c) { ko_lrz_clear<c()>(cmd, &cmd->cs, img, &v, false); });
    const auto p = cs_packets();
    const uint32_t buffers = gen() == A6XX ? 1 : 2;
    const auto b = blits(p);
    // Each buffer takes one blit for its values and one for its bitmap: two blits on the 650 and
    // four on the 740. The value blits come first, which the loop below relies on. 0.5 is written
    // as 32768 / 65535, slightly above one half.
    ASSERT_EQ(b.size(), 2 * buffers);
    const float want = ko_lrz_slow_clear_value(0.5f);
    uint32_t want_bits;
    memcpy(&want_bits, &want, 4);
    for (uint32_t i = 0; i < buffers; i++) EXPECT_EQ(b[i].at(0x8c2c), want_bits);
  }
}

// Layers past what the bitmap covers are blitted, exactly the uncovered
// bytes, at most 32 MiB a blit, in both buffers on A7XX.
TEST_F(Lrz, PartialClearOfManyLayers) {
  restart("740");
  ko_image *img = image({VK_FORMAT_D16_UNORM, 64, 64, 1, 2});
  // A made-up layout of 64 MiB layers whose bitmap covers 1 MiB of layer 0.
  zpl_lrz_layout &l = img->lrz_layout;
  l.lrz_layer_size = 64u << 20;
  l.lrz_size = 2 * l.lrz_layer_size;
  // 65536 bitmap bytes describe a layer of 64 MiB, so one byte stands for 1024 bytes of LRZ. The
  // 1024 bytes given here then cover 1 MiB, far less than the 2 * 65536 that both layers need.
  l.lrz_fc_size = 1024;
  l.lrz_fc_layer_size = 65536;
  l.lrz_fc_total_size = 2 * 65536;
  VkClearValue v = {};
  ko6_clear_lrz_partial<A7XX>(cmd, &cmd->cs, img, &v);
  const auto b = blits(cs_packets());
  struct Want {
    uint64_t va;
    uint32_t rows;
  };
  std::vector<Want> want;
  const uint64_t base = img->iova + l.lrz_offset;
  for (uint64_t buf = 0; buf < 2; buf++) {
    // The second buffer starts lrz_size bytes after the first and needs the same four blits.
    const uint64_t b0 = base + buf * l.lrz_size;
    want.push_back({b0 + (1u << 20), 0x4000});
    // Layer 0 has 63 MiB left: a blit of 32 MiB, which is 0x4000 rows of 2048 bytes, and one of 31
    // MiB, which is 0x3e00 rows. Layer 1 isn't covered at all and takes two full blits from its
    // start.
    want.push_back({b0 + (1u << 20) + (32u << 20), uint32_t(((63u << 20) - (32u << 20)) / 2048)});
    want.push_back({b0 + l.lrz_layer_size, 0x4000});
    want.push_back({b0 + l.lrz_layer_size + (32u << 20), 0x4000});
  }
  ASSERT_EQ(b.size(), want.size());
  for (size_t i = 0; i < b.size(); i++) {
    SCOPED_TRACE(i);
    const uint64_t va = b[i].at(0x8c18) | uint64_t(b[i].at(0x8c19)) << 32;
    EXPECT_EQ(va, want[i].va);
    EXPECT_EQ(b[i].at(0x8c1a), 32u);
    // The corner is inclusive, hence the rows less one; 1023 is the last of the 1024 two-byte
    // pixels that make up a row of 2048 bytes.
    EXPECT_EQ(b[i].at(0x8406), (want[i].rows - 1) << 16 | 1023);
  }
}

TEST_F(Lrz, SlowClearCoversBothBuffersAndBitmaps) {
  for (const char *gpu : {"630", "740"}) {
    SCOPED_TRACE(gpu);
    restart(gpu);
    ko_image *img = image({VK_FORMAT_D16_UNORM, 256, 128, 1, 3});
    const zpl_lrz_layout &l = img->lrz_layout;
    VkClearValue v = {};
    v.depthStencil.depth = 0.3f;
    on_gen([&](auto c) {
      ko6_clear_lrz<c()>(cmd, &cmd->cs, img, &v);
      // Checked between the two calls, so that the pending cache bits can only come from the clear
      // itself and not from the bitmap write after it.
      EXPECT_EQ(cmd->state.cache.due_bits & 0x122u, 0x122u);
      if (l.lrz_fc_size) ko6_dirty_lrz_fc<c()>(cmd, &cmd->cs, img);
    });
    const auto b = blits(cs_packets());
    const uint32_t buffers = gen() == A6XX ? 1 : 2;
    const uint32_t bitmaps = l.lrz_fc_size ? buffers : 0;
    ASSERT_EQ(b.size(), buffers + bitmaps);
    const float want = ko_lrz_slow_clear_value(0.3f);
    uint32_t want_bits;
    memcpy(&want_bits, &want, 4);
    const uint32_t rect = gen() == A8XX ? 0x8506 : 0x8406;
    for (uint32_t i = 0; i < buffers; i++) {
      EXPECT_EQ(b[i].at(0x8c2c), want_bits);
      // The three layers lie one after another and are cleared by a single rectangle, as wide as
      // the pitch and three times the layer height. The bitmaps below are one row of 512 pixels
      // each, so their corner is 511 with a row of 0.
      EXPECT_EQ(b[i].at(rect), (l.lrz_pitch - 1) | (l.lrz_height * 3 - 1) << 16);
    }
    for (uint32_t i = 0; i < bitmaps; i++) EXPECT_EQ(b[buffers + i].at(rect), 511u);
  }
}

TEST_F(Lrz, ClearDepthStencilImageUsesTheFirstDepthRange) {
  for (const char *gpu : {"630", "740", "830"}) {
    SCOPED_TRACE(gpu);
    restart(gpu);
    ko_image *img = image({VK_FORMAT_D24_UNORM_S8_UINT, 128, 128, 1, 8});
    // The stencil-only range is passed over and the second one is used. Its remaining layers are 8
    // - 2 = 6, so the view is base layer 2 with a count of 6 in the upper half. The depth range
    // after it must not add another write.
    const VkImageSubresourceRange ranges[] = {
        {VK_IMAGE_ASPECT_STENCIL_BIT, 0, 1, 1, 1},
        {VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, 0, 1, 2, VK_REMAINING_ARRAY_LAYERS},
        {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 5, 1},
    };
    const VkClearDepthStencilValue value = {0.5f, 0};
    // Marks the place in the stream, so that only what this one command writes is looked at.
    const size_t m = mark();
    dev->vk.dispatch_table.CmdClearDepthStencilImage(cb(), ko_image_to_handle(img), VK_IMAGE_LAYOUT_GENERAL, &value,
                                                     3, ranges);
    const auto views = writes_of(since(m), KO_LRZ_DEPTH_VIEW);
    if (!pdev->info->has_lrz_dir_tracking) {
      EXPECT_TRUE(views.empty());
      continue;
    }
    EXPECT_EQ(views, (std::vector<uint32_t>{2u | 6u << 16}));
  }
}

} // namespace

} // namespace lrz_test
