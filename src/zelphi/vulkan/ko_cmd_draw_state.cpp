// Draw-state groups the command buffer builds outside pipeline binding: the
// disable-all packet, the sample-count registers draws and 3D blits share,
// the dynamic groups rebuilt at draw time and the fragment-shader
// parameters.
#include <algorithm>
#include <cstring>

#include "vulkan/runtime/vk_log.h"
#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/vulkan/ko6_state.h"
#include "zelphi/vulkan/ko_cmd_draw.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_draw_group.h"
#include "zelphi/vulkan/ko_render_pass.h"

// Leaves the CPU copies of the groups alone and only marks the draw state dirty, which records
// that the GPU no longer holds groups set earlier in the stream.
void ko_disable_draw_states(ko_cmd_buffer *cmd, ko_cs *cs) {
  ko_cs_emit_pkt7(cs, KO_CP_SET_DRAW_STATE, 3);
  ko_cs_emit_dword(cs, 0x40000); // disable all groups
  ko_cs_emit_u64(cs, 0);
  cmd->state.dirty |= KO_CMD_DIRTY_DRAW_STATE;
}

template <chip CHIP> void ko6_emit_msaa(ko_cs *cs, uint32_t samples, bool force_off) {
  // Log2 of the sample count. Or-ing in 1 keeps clz off zero, where it is undefined, so 0 and 1
  // both give 0; for 4 samples, 4 | 1 = 5 has 29 leading zeros and l = 2.
  const uint32_t l = 31 - __builtin_clz(samples | 1);
  // Bit 2 is set for single sampling or when forced off, on top of the sample count: 4 samples
  // give 2, 4 samples forced off give 6, and 1 sample gives 4.
  const uint32_t w = l | uint32_t(samples <= 1 || force_off) << 2;
  // Room for the three register pairs below, each written as l then w. The chip only changes the
  // addresses of the middle pair, so the count holds on both branches.
  ko_crb crb = cs->crb(6);
  crb.add(0xb300, l).add(0xb301, w);
  if (CHIP == A8XX)
    crb.add(0x8232, l).add(0x8233, w);
  else
    crb.add(0x80a2, l).add(0x80a3, w);
  crb.add(0x8802, l).add(0x8803, w);
}

template void ko6_emit_msaa<A6XX>(ko_cs *, uint32_t, bool);
template void ko6_emit_msaa<A7XX>(ko_cs *, uint32_t, bool);
template void ko6_emit_msaa<A8XX>(ko_cs *, uint32_t, bool);

namespace {

// Copies the bits instead of casting the pointer, which would break the aliasing rules; 1.0f gives
// 0x3f800000.
uint32_t fbits(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}

// Closes a sub-stream and describes it as a draw state, turning the byte size into dwords held in
// 16 bits. The writeable flag is taken from the pool at this moment, so call this before switching
// the pool back to ordinary memory. A sub-stream without a buffer gives an empty group.
ko_draw_state end_group(ko_cs *pool, ko_cs *sub) {
  const ko_cs_entry e = ko_cs_end_sub_stream(pool, sub);
  if (!e.bo) return {0, 0, false};
  return {e.bo->iova + e.offset, uint16_t(e.size / 4), pool->writeable};
}

// One group of at most `size` dwords written straight into the pool; empty
// when the pool cannot give them (the emitter then writes into the sink).
template <typename Emit> ko_draw_state build_group(ko_cmd_buffer *cmd, uint32_t size, Emit &&emit) {
  ko_cs *pool = &cmd->substream_cs;
  ko_cs_begin_group(pool, size);
  emit(pool);
  return ko_cs_end_group(pool);
}

// The density-map forms open their own sub-stream in writeable memory: the
// command processor rewrites their dwords per bin.
template <typename Emit> ko_draw_state build_fdm_group(ko_cmd_buffer *cmd, Emit &&emit) {
  // `sub` is handed over unopened: the emitter has to begin it from the pool, and end_group closes
  // it here. The pool stays writeable across both, as the allocation and the flag in the returned
  // state depend on it.
  ko_cs *pool = &cmd->substream_cs;
  ko_cs sub;
  ko_cs_set_writeable(pool, true);
  emit(&sub);
  const ko_draw_state st = end_group(pool, &sub);
  ko_cs_set_writeable(pool, false);
  return st;
}

const qsc_shader_variant *variant_of(const ko_shader *s) { return s ? s->variant : nullptr; }

// Whether the fragment stage can be switched off: nothing it does is seen.
bool fs_can_be_disabled(const ko_cmd_buffer *cmd) {
  const ko_cmd_state &s = cmd->state;
  const vk_dynamic_graphics_state &dyn = cmd->vk.dynamic_state;
  // Coverage comes from the shader's alpha output here, so the shader has to run even if no colour
  // is kept.
  if (dyn.multisample.alpha_to_coverage_enable) return false;
  const qsc_shader_variant *v = variant_of(s.shaders[KO_STAGE_SLOT_FRAGMENT]);
  if (v && !v->no_mem_writes) return false;
  // Discard and sample-mask writes change how many samples an occlusion query counts, so they are
  // visible even with no attachment written.
  if (v && s.occlusion_query_may_be_running && (v->has_discard || v->writes_sample_mask)) return false;
  if (!v) return true;
  const vk_color_blend_state &cb = dyn.color_blend;
  // An attachment counts as written only if it has a format, its write-enable bit is set and its
  // component mask is not zero; failing one of these leaves the colour output unseen.
  bool written = false;
  for (uint32_t i = 0; i < std::min<uint32_t>(cb.attachment_count, VK_MAX_COLOR_ATTACHMENTS_ZUNA); i++)
    written |= s.vk_rp.color_attachment_formats[i] != VK_FORMAT_UNDEFINED && ((cb.color_write_enables >> i) & 1) &&
               cb.attachments[i].write_mask;
  if (written) return v->is_empty_fs;
  // From here no colour is written. Without depth or stencil there is nothing left to affect; with
  // either, the shader still matters if it discards or writes depth, stencil or the sample mask,
  // since that decides what the tests store.
  if (!(s.vk_rp.attachments & (VK_RP_ATTACHMENT_DEPTH_BIT_ZUNA | VK_RP_ATTACHMENT_STENCIL_BIT_ZUNA))) return true;
  if (v->is_empty_fs) return true;
  return !(v->has_discard || v->writes_depth || v->writes_sample_mask || v->writes_stencil);
}

// The dynamic states each group or derived value follows.
constexpr vk_gfx_state_set kStrideStates =
    ko_gfx_states({GFX_STATE_VERTEX_BINDINGS_VALID, GFX_STATE_VERTEX_BINDING_STRIDES});
constexpr vk_gfx_state_set kViewportStates =
    ko_gfx_states({GFX_STATE_VIEWPORT_COUNT, GFX_STATE_VIEWPORTS, GFX_STATE_DEPTH_CLIP_NEGATIVE_ONE_TO_ONE,
                   GFX_STATE_DEPTH_CLAMP_RANGE, GFX_STATE_DEPTH_CLAMP_ENABLE});
constexpr vk_gfx_state_set kScissorStates = ko_gfx_states({GFX_STATE_SCISSOR_COUNT, GFX_STATE_SCISSORS});
constexpr vk_gfx_state_set kSampleLocationStates =
    ko_gfx_states({GFX_STATE_SAMPLE_LOCATIONS_ENABLE, GFX_STATE_SAMPLE_LOCATIONS});
constexpr vk_gfx_state_set kBlendStates = ko_gfx_states(
    {GFX_STATE_SAMPLE_MASK, GFX_STATE_ALPHA_TO_COVERAGE_ENABLE, GFX_STATE_ALPHA_TO_ONE_ENABLE,
     GFX_STATE_LOGIC_OP_ENABLE, GFX_STATE_LOGIC_OP, GFX_STATE_BLEND_ATTACHMENT_COUNT, GFX_STATE_COLOR_WRITE_ENABLES,
     GFX_STATE_BLEND_ENABLES, GFX_STATE_BLEND_EQUATIONS, GFX_STATE_COLOR_WRITE_MASKS, GFX_STATE_COLOR_ATTACHMENT_MAP});
// A subset of the blend states: equations, sample mask, alpha to coverage, alpha to one and the
// attachment map are left out. Changing only a blend equation therefore rebuilds slot 9 without
// recomputing the LRZ class or the bandwidth.
constexpr vk_gfx_state_set kBlendClassStates =
    ko_gfx_states({GFX_STATE_LOGIC_OP_ENABLE, GFX_STATE_LOGIC_OP, GFX_STATE_BLEND_ATTACHMENT_COUNT,
                   GFX_STATE_COLOR_WRITE_ENABLES, GFX_STATE_BLEND_ENABLES, GFX_STATE_COLOR_WRITE_MASKS});
// The dynamic states fs_can_be_disabled reads. Its other inputs, such as the shader, the running
// query and the attachments, are covered by the dirty bits in this step's trigger row, so a new
// input there needs a matching state or bit.
constexpr vk_gfx_state_set kFsOffStates =
    ko_gfx_states({GFX_STATE_ALPHA_TO_COVERAGE_ENABLE, GFX_STATE_BLEND_ATTACHMENT_COUNT, GFX_STATE_COLOR_WRITE_ENABLES,
                   GFX_STATE_COLOR_WRITE_MASKS});
constexpr vk_gfx_state_set kRastStates = ko_gfx_states(
    {GFX_STATE_DEPTH_CLIP_NEGATIVE_ONE_TO_ONE, GFX_STATE_RASTERIZER_DISCARD_ENABLE, GFX_STATE_DEPTH_CLAMP_ENABLE,
     GFX_STATE_DEPTH_CLIP_ENABLE, GFX_STATE_POLYGON_MODE, GFX_STATE_CULL_MODE, GFX_STATE_FRONT_FACE,
     GFX_STATE_CONSERVATIVE_MODE, GFX_STATE_EXTRA_OVERESTIMATION_SIZE, GFX_STATE_RASTERIZATION_STREAM,
     GFX_STATE_DEPTH_BIAS_ENABLE, GFX_STATE_LINE_WIDTH, GFX_STATE_LINE_MODE});
constexpr vk_gfx_state_set kStencilStates =
    ko_gfx_states({GFX_STATE_STENCIL_TEST_ENABLE, GFX_STATE_STENCIL_OP, GFX_STATE_STENCIL_COMPARE_MASK,
                   GFX_STATE_STENCIL_WRITE_MASK, GFX_STATE_STENCIL_REFERENCE});
// The depth clamp enable is also in the viewport and rasterizer sets, so toggling it alone starts
// three steps.
constexpr vk_gfx_state_set kDepthStates =
    ko_gfx_states({GFX_STATE_DEPTH_CLAMP_ENABLE, GFX_STATE_DEPTH_TEST_ENABLE, GFX_STATE_DEPTH_WRITE_ENABLE,
                   GFX_STATE_DEPTH_COMPARE_OP, GFX_STATE_DEPTH_BOUNDS_TEST_ENABLE, GFX_STATE_DEPTH_BOUNDS});

// Dwords to reserve for the rasterizer group. On A6XX the is_a702 test comes first and wins over
// the shading-rate test.
template <chip CHIP> uint32_t rast_size(const zp_dev_info &info) {
  if (CHIP != A6XX) return 30;
  return info.is_a702 ? 17 : info.has_legacy_pipeline_shading_rate ? 23 : 15;
}

// The steps of the dynamic-group rebuild, in the order they run (the order
// the groups are carved from the pool), each with the dynamic states and
// the command-buffer dirty bits it follows.
enum draw_state_step : uint32_t {
  STEP_VERTEX_INPUT,
  STEP_STRIDES,
  STEP_VIEWPORT,
  STEP_SCISSOR,
  STEP_SAMPLE_LOCATIONS,
  STEP_DEPTH_BIAS,
  STEP_BLEND,
  STEP_BLEND_CLASS,
  // Has to stay ahead of STEP_RAST: it decides fs_skip, which the rasterizer group takes as input,
  // and it may make that step due while the loop is running.
  STEP_FS_OFF,
  STEP_BLEND_CONSTANTS,
  STEP_SHADING_RATE,
  STEP_RAST,
  STEP_STENCIL,
  STEP_DEPTH,
  STEP_PATCH_CONTROL_POINTS,
  STEP_PRIM_MODE,
  STEP_COUNT,
};

// A step is due when one of its dynamic states or one of its command-buffer dirty bits is set;
// either is enough.
struct step_trigger {
  vk_gfx_state_set states;
  uint32_t dirty;
};

// Indexed by draw_state_step, so the rows must keep the order of the enum. A row left out at the
// end would be zero-filled and its step would never become due.
constexpr step_trigger kStepTriggers[STEP_COUNT] = {
    {ko_gfx_states({GFX_STATE_VERTEX_INPUT}), KO_CMD_DIRTY_VS},
    {kStrideStates, 0},
    {kViewportStates, KO_CMD_DIRTY_FS_PARAMS | KO_CMD_DIRTY_PROGRAM_PAIR},
    {kScissorStates, KO_CMD_DIRTY_FS_PARAMS | KO_CMD_DIRTY_PROGRAM_PAIR},
    {kSampleLocationStates, 0},
    {ko_gfx_states({GFX_STATE_DEPTH_BIAS_FACTORS}), 0},
    {kBlendStates, KO_CMD_DIRTY_SUBPASS_CONTINUATION},
    {kBlendClassStates, KO_CMD_DIRTY_SUBPASS_CONTINUATION},
    {kFsOffStates, KO_CMD_DIRTY_SUBPASS_CONTINUATION | KO_CMD_DIRTY_FS | KO_CMD_DIRTY_QUERY},
    {ko_gfx_states({GFX_STATE_BLEND_CONSTANTS}), 0},
    {ko_gfx_states({GFX_STATE_FRAGMENT_SHADING_RATE}), KO_CMD_DIRTY_SUBPASS_CONTINUATION | KO_CMD_DIRTY_PROGRAM_PAIR2},
    {kRastStates, KO_CMD_DIRTY_SUBPASS_CONTINUATION | KO_CMD_DIRTY_PROGRAM_PAIR | KO_CMD_DIRTY_FS_SKIP},
    {kStencilStates, KO_CMD_DIRTY_SUBPASS_CONTINUATION},
    {kDepthStates, KO_CMD_DIRTY_SUBPASS_CONTINUATION},
    {ko_gfx_states({GFX_STATE_PATCH_CONTROL_POINTS}), KO_CMD_DIRTY_PIPELINE},
    {ko_gfx_states({GFX_STATE_FEEDBACK_LOOP_ENABLE}),
     KO_CMD_DIRTY_PER_VIEW | KO_CMD_DIRTY_PROGRAM_WORD | KO_CMD_DIRTY_FS},
};
// The tables hold sets of steps in 16 bits, and the current steps use all of them; one more needs
// wider table entries.
static_assert(STEP_COUNT <= 16);

// The steps each byte value of the dirty words and of the command buffer's
// dirty bits starts: a draw looks up the bytes of the words that are not
// zero instead of testing every step's sets.
struct step_tables {
  uint16_t state[GFX_STATE_WORDS * 4][256];
  uint16_t dirty[4][256];
  uint16_t one_state[GFX_STATE_WORDS * 32]; // by state index
};

// Sets a step's bit in each entry whose byte value shares a bit with that step's trigger. Entry 0
// of each row stays empty, so a clean byte adds no steps.
constexpr step_tables make_step_tables() {
  step_tables t = {};
  for (uint32_t step = 0; step < STEP_COUNT; step++) {
    const step_trigger &tr = kStepTriggers[step];
    // Walks the state bytes first and the four dirty bytes last. With three state words, dirty bit
    // 9 falls in byte 13: `mine` is 2 and the row is dirty[1], where the values 2, 3, 6, 7 and so
    // on get the step.
    for (uint32_t byte = 0; byte < 4 * (GFX_STATE_WORDS + 1); byte++) {
      const uint32_t word = byte < 4 * GFX_STATE_WORDS ? tr.states.w[byte / 4] : tr.dirty;
      const uint32_t mine = (word >> (8 * (byte % 4))) & 0xff;
      uint16_t *row = byte < 4 * GFX_STATE_WORDS ? t.state[byte] : t.dirty[byte % 4];
      for (uint32_t v = 0; v < 256; v++)
        if (v & mine) row[v] |= uint16_t(1u << step);
    }
    for (uint32_t i = 0; i < 32 * GFX_STATE_WORDS; i++)
      if ((tr.states.w[i / 32] >> (i % 32)) & 1) t.one_state[i] |= uint16_t(1u << step);
  }
  return t;
}
constexpr step_tables kStepTables = make_step_tables();

// `t` points at four consecutive rows, lowest byte first. For m = 0x0201 it joins entry 1 of the
// first row and entry 2 of the second, with the empty entry 0 of the other two.
uint32_t steps_of(const uint16_t (*t)[256], uint32_t m) {
  return t[0][m & 0xff] | t[1][(m >> 8) & 0xff] | t[2][(m >> 16) & 0xff] | t[3][m >> 24];
}

// The steps of dirty word `w`, not zero: one changed state, the usual
// case, takes one lookup instead of four.
uint32_t state_steps(uint32_t w, uint32_t m) {
  // m & (m - 1) clears the lowest set bit, so zero means a single change: w = 1 and m = 0x20 read
  // entry 32 + 5 = 37. A zero m would reach ctz, which is undefined there; due_steps tests each
  // word first.
  if (!(m & (m - 1))) return kStepTables.one_state[32 * w + __builtin_ctz(m)];
  return steps_of(&kStepTables.state[4 * w], m);
}

[[gnu::always_inline]] inline uint32_t due_steps(const vk_gfx_state_set &d, uint32_t dirty) {
  // The words are tested one by one below, so a fourth word would need its own line; otherwise its
  // states would start no step.
  static_assert(GFX_STATE_WORDS == 3);
  uint32_t due = dirty ? steps_of(kStepTables.dirty, dirty) : 0;
  if (d.w[0]) due |= state_steps(0, d.w[0]);
  if (d.w[1]) due |= state_steps(1, d.w[1]);
  if (d.w[2]) due |= state_steps(2, d.w[2]);
  return due;
}

constexpr uint32_t step(draw_state_step st) { return 1u << st; }

} // namespace

// Reads the dirty bits without clearing them, and may add the LRZ and fragment-skip bits to the
// command buffer's own. Clearing is left to the caller, who also needs the returned mask to know
// which slots to send again.
template <chip CHIP> uint32_t ko_emit_draw_state(ko_cmd_buffer *cmd) {
  ko_cmd_state &s = cmd->state;
  vk_dynamic_graphics_state &dyn = cmd->vk.dynamic_state;
  // Both sets of dirty bits are sampled once, here. A bit raised by a step below does not start
  // other steps by itself.
  uint32_t due = due_steps(dyn.dirty_bits, s.dirty);
  if (!due) return 0;
  ko_device *dev = cmd->device;
  const uint32_t fixed = s.pipeline_draw_states;
  uint32_t mask = 0;
  // Records the slot even when the new group is empty, so the mask also reports a group that went
  // from filled to empty.
  auto slot = [&](uint32_t k, ko_draw_state st) {
    s.dynamic_draw_states[k] = st;
    mask |= 1u << k;
  };
  // A set bit k means the bound pipeline supplies group k, and the dynamic slot must not be
  // rebuilt over it.
  auto free_slot = [&](uint32_t k) { return !((fixed >> k) & 1); };
  // Read by the steps that need them, not ahead of the loop: most draws run
  // one step.
  auto info = [&]() -> const zp_dev_info & { return *dev->physical_device->info; };
  const vk_color_blend_state &cb = dyn.color_blend;

  // Only the due steps are visited, lowest first: a draw usually has one or
  // two, and a step may add a later one.
  for (; due; due &= due - 1) {
    switch (draw_state_step(__builtin_ctz(due))) {
    case STEP_VERTEX_INPUT:
      if (free_slot(10)) {
        const qsc_shader_variant *v = variant_of(s.shaders[KO_STAGE_SLOT_VERTEX]);
        // With no vertex shader the count is 0, and the group still gets room for one dword.
        const uint32_t inputs = v ? std::min<uint32_t>(v->inputs_count, VK_MAX_VERTEX_ATTRIBUTES_ZUNA) : 0;
        slot(10, build_group(cmd, 2 * inputs + 1,
                             [&](ko_cs *cs) { ko6_emit_vertex_input<CHIP>(cs, dyn.vertex_input, inputs); }));
      }
      break;

    case STEP_STRIDES:
      if (free_slot(8)) {
        const uint32_t valid = dyn.vertex_bindings_valid;
        // One more than the highest valid binding. For valid = 0b101 this is 32 - 29 = 3: bindings
        // 0 to 2 go to 0xa013, 0xa017 and 0xa01b, in 7 dwords at most. With no valid binding, clz
        // is avoided, room for one is reserved and nothing is written.
        const uint32_t n = valid ? 32 - __builtin_clz(valid) : 1;
        slot(8, build_group(cmd, 2 * n + 1, [&](ko_cs *cs) {
               if (!valid) return;
               // Bindings below the highest valid one are written too: one
               // run of registers costs less than skipping.
               ko_crb crb = cs->crb(n);
               for (uint32_t i = 0; i < n; i++) crb.add(0xa013 + 4 * i, dyn.vertex_binding_strides[i]);
             }));
      }
      break;

    case STEP_VIEWPORT:
      if (free_slot(0)) {
        // Bin-dependent viewports go into a writeable group that can be patched for each bin;
        // otherwise a plain group of known size is enough. The scissor step uses the same test, so
        // keep the two alike.
        if (s.fs_has_fdm || s.program_flags_seen.layer_viewport)
          slot(0, build_fdm_group(
                      cmd, [&](ko_cs *cs) { ko6_emit_viewport_fdm(cs, cmd, &dyn.viewport, &dyn.rasterization); }));
        else
          slot(0, build_group(cmd, ko6_viewport_size<CHIP>(dev, &dyn.viewport, &dyn.rasterization),
                              [&](ko_cs *cs) { ko6_emit_viewport<CHIP>(cs, &dyn.viewport, &dyn.rasterization); }));
      }
      break;

    case STEP_SCISSOR:
      if (free_slot(1)) {
        if (s.fs_has_fdm || s.program_flags_seen.layer_viewport)
          slot(1, build_fdm_group(cmd, [&](ko_cs *cs) { ko6_emit_scissor_fdm(cs, cmd, &dyn.viewport); }));
        else
          slot(1, build_group(cmd, ko6_scissor_size<CHIP>(dev, &dyn.viewport),
                              [&](ko_cs *cs) { ko6_emit_scissor<CHIP>(cs, &dyn.viewport); }));
      }
      break;

    case STEP_SAMPLE_LOCATIONS:
      if (free_slot(7)) {
        const bool enable = dyn.multisample.sample_locations_enable;
        slot(7, build_group(cmd, enable ? 15 : 6, [&](ko_cs *cs) {
               ko6_emit_sample_locations<CHIP>(cs, enable, dyn.multisample.sample_locations);
             }));
      }
      break;

    case STEP_DEPTH_BIAS:
      if (free_slot(3)) {
        const auto &b = dyn.rasterization.depth_bias;
        slot(3, build_group(cmd, 4, [&](ko_cs *cs) {
               // One header and three values fill the 4 reserved dwords. The registers take slope,
               // constant, clamp, which is not the argument order of vkCmdSetDepthBias.
               ko_cs_emit_pkt4(cs, CHIP == A8XX ? 0x808a : 0x8095, 3);
               ko_cs_emit_dword(cs, fbits(b.slope_factor));
               ko_cs_emit_dword(cs, fbits(b.constant_factor));
               ko_cs_emit_dword(cs, fbits(b.clamp));
             }));
      }
      break;

    case STEP_BLEND:
      if (free_slot(9)) {
        const bool a2c = dyn.multisample.alpha_to_coverage_enable;
        // Alpha to coverage keeps room for one attachment even when the subpass has none: 0
        // attachments with it on give m = 1 and 13 dwords, while 8 attachments give 48.
        const uint32_t m = std::max<uint32_t>(
            std::min<uint32_t>(cb.attachment_count, VK_MAX_COLOR_ATTACHMENTS_ZUNA), a2c ? 1 : 0);
        slot(9, build_group(cmd, 5 * m + 8, [&](ko_cs *cs) {
               ko6_emit_blend<CHIP>(cs, &cb, &dyn.color_attachment_map, &s.vk_rp, a2c,
                                    dyn.multisample.alpha_to_one_enable, dyn.multisample.sample_mask);
             }));
      }
      break;

    case STEP_BLEND_CLASS:
      if (!s.lrz_blend_fixed) {
        const uint32_t c = ko6_calc_blend_lrz(&cb, &s.vk_rp);
        // The LRZ state is marked dirty only when the class really changes, so blend changes that
        // keep the class do not cause an LRZ rebuild.
        if (c != s.lrz_blend_status) s.dirty |= KO_CMD_DIRTY_LRZ;
        s.lrz_blend_status = c;
      }
      if (!s.bandwidth_fixed) ko_calc_bandwidth(&s.bandwidth, &cb, &s.vk_rp);
      break;

    case STEP_FS_OFF:
      if (!s.fs_skip_fixed) {
        const bool off = fs_can_be_disabled(cmd);
        if (off != s.fs_skip) {
          s.fs_skip = off;
          s.dirty |= KO_CMD_DIRTY_LRZ | KO_CMD_DIRTY_FS_SKIP;
          // The FS_SKIP bit just raised comes too late for the sampled dirty bits, so the
          // rasterizer step is added by hand. With only this step due, 0x100 becomes 0x900, and
          // the loop then clears the lowest bit and goes on with 0x800. This works only for a
          // later step: an earlier one would be the bit cleared, and this step would run again.
          due |= step(STEP_RAST);
        }
      }
      break;

    case STEP_BLEND_CONSTANTS:
      if (free_slot(4)) {
        slot(4, build_group(cmd, 5, [&](ko_cs *cs) {
               ko_cs_emit_pkt4(cs, 0x8860, 4);
               for (float c : cb.blend_constants) ko_cs_emit_dword(cs, fbits(c));
             }));
      }
      break;

    case STEP_SHADING_RATE:
      if (info().has_attachment_shading_rate && free_slot(12)) {
        const auto *sp = static_cast<const ko_subpass *>(s.subpass);
        // There may be no subpass; the rate then counts as having no attachment source.
        const bool att = sp && sp->shading_rate_attachment != VK_ATTACHMENT_UNUSED;
        slot(12, build_group(cmd, KO6_SHADING_RATE_SIZE, [&](ko_cs *cs) {
               ko6_emit_fragment_shading_rate<CHIP>(cs, &dyn.shading_rate, att,
                                                    s.program_flags_seen.writes_shading_rate,
                                                    s.program_flags_seen.reads_shading_rate);
             }));
      }
      break;

    case STEP_RAST:
      if (free_slot(2)) {
        // Takes fs_skip as settled by STEP_FS_OFF in the same pass, so the group never holds the
        // value from before this draw's changes.
        slot(2, build_group(cmd, rast_size<CHIP>(info()), [&](ko_cs *cs) {
               ko6_emit_rast<CHIP>(cs, &dyn.rasterization, &dyn.viewport, s.vk_mv.view_mask != 0,
                                   s.program_flags_seen.per_view_viewport, s.fs_skip);
             }));
      }
      break;

    case STEP_STENCIL:
      if (free_slot(5)) {
        slot(5, build_group(cmd, KO6_DS_SIZE,
                            [&](ko_cs *cs) { ko6_emit_depth_stencil<CHIP>(cs, &dyn.depth_stencil, &s.vk_rp); }));
      }
      break;

    case STEP_DEPTH:
      if (free_slot(6)) {
        slot(6, build_group(cmd, KO6_RB_DEPTH_CNTL_SIZE, [&](ko_cs *cs) {
               ko6_emit_rb_depth_cntl<CHIP>(cs, &dyn.depth_stencil, &s.vk_rp, &dyn.rasterization);
             }));
      }
      break;

    case STEP_PATCH_CONTROL_POINTS:
      if (free_slot(11)) {
        const uint32_t size = info().load_shader_consts_via_preamble ? KO6_PATCH_CONTROL_POINTS_PREAMBLE_SIZE
                                                                   : KO6_PATCH_CONTROL_POINTS_SIZE;
        slot(11, build_group(cmd, size, [&](ko_cs *cs) {
               ko6_emit_patch_control_points<CHIP>(cs, cmd, s.shaders[KO_STAGE_SLOT_VERTEX],
                                                   s.shaders[KO_STAGE_SLOT_TESS_CTRL],
                                                   s.shaders[KO_STAGE_SLOT_TESS_EVAL], &s.program,
                                                   dyn.tessellation.patch_control_points);
             }));
      }
      break;

    case STEP_PRIM_MODE:
      if (!info().has_coherent_ubwc_flag_caches && free_slot(12)) {
        const ko_shader *fs = s.shaders[KO_STAGE_SLOT_FRAGMENT];
        // Feedback loops count whether they come from dynamic state or from the pipeline;
        // raster-order access, input attachments read by the shader and the debug flag have the
        // same effect.
        const bool single = dyn.feedback_loops || s.pipeline_feedback_loops || ko_debug(KO_DEBUG_RAST_ORDER) ||
                            dyn.raster_order_access || (fs && fs->fs.dynamic_input_attachments_used);
        // Only ever raised here: one draw that needs the mode marks the render pass, and later
        // draws that do not need it must not take the mark away.
        if (single) s.rp.sysmem_single_prim_mode = true;
        slot(12, build_group(cmd, 2, [&](ko_cs *cs) {
               ko_cs_emit_pkt4(cs, CHIP == A8XX ? 0x8230 : 0x80a0, 1);
               // The choice toggles the bit worth 8; chips other than A8XX keep the bit worth 2
               // set either way, hence 10 or 2.
               ko_cs_emit_dword(cs, CHIP == A8XX ? (single ? 8 : 0) : (single ? 10 : 2));
             }));
      }
      break;

    // Not reached, as the tables hold only bits below STEP_COUNT; it keeps the switch complete
    // over the enum.
    case STEP_COUNT: break;
    }
  }
  return mask;
}

template uint32_t ko_emit_draw_state<A6XX>(ko_cmd_buffer *);
template uint32_t ko_emit_draw_state<A7XX>(ko_cmd_buffer *);
template uint32_t ko_emit_draw_state<A8XX>(ko_cmd_buffer *);

namespace {

constexpr uint32_t kBlockFs = 12;
constexpr uint32_t kLoadFs = 0x34;

void emit_vec4(ko_cs *cs, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  ko_cs_emit_dword(cs, a);
  ko_cs_emit_dword(cs, b);
  ko_cs_emit_dword(cs, c);
  ko_cs_emit_dword(cs, d);
}

// vec4 0 and the per-view vec4s: the bin's values through a patchpoint with
// a density map, else those of a 1x1 fragment area at the origin.
void emit_fs_block(ko_cmd_buffer *cmd, ko_cs *cs, uint32_t u, bool fdm) {
  const ko_cmd_state &s = cmd->state;
  const vk_dynamic_graphics_state &dyn = cmd->vk.dynamic_state;
  const ko_shader *fs = s.shaders[KO_STAGE_SLOT_FRAGMENT];
  // The sample count matters only to a shader run per sample, and an unset count of 0 is raised to
  // 1. `fs` must not be null here; ko_emit_fs_params returns early in that case.
  const uint32_t invocations = fs->fs.per_samp ? std::max(dyn.multisample.rasterization_samples, 1u) : 1;
  emit_vec4(cs, invocations, dyn.multisample.alpha_to_coverage_enable, 0, 0);
  // `u` includes the vec4 just written, so below 2 there is no per-view part and no patchpoint is
  // needed.
  if (u < 2) return;
  if (fdm) {
    const fdm_fs_params_payload p = {u - 1, s.vk_rp.custom_resolve};
    // The dwords reserved must equal what fdm_apply_fs_params writes for p.vec4s: u = 5 gives 4
    // vec4s and 16 dwords.
    ko_create_fdm_bin_patchpoint(cmd, cs, (u - 1) * 4, KO_PATCH_NOT_IN_BINNING, fdm_apply_fs_params, p);
    return;
  }
  // The same pairs as the patched form: odd vec4s hold an integer area and a float offset, even
  // ones the inverse area and an offset, all floats. Zero offsets have the same bits in either
  // type.
  for (uint32_t i = 1; i < u; i++) {
    if (i & 1)
      emit_vec4(cs, 1, 1, 0, 0);
    else
      emit_vec4(cs, fbits(1.0f), fbits(1.0f), 0, 0);
  }
}

ko_draw_state fs_params_failed(ko_cmd_buffer *cmd, ko_cs *pool, VkResult r) {
  // Runs for every failure, with or without a density map, so an early return cannot leave the
  // pool writeable for the groups built next.
  ko_cs_set_writeable(pool, false);
  ko_cmd_set_error(cmd, vk_error(cmd, r));
  return cmd->state.fs_params;
}

} // namespace

ko_draw_state ko_emit_fs_params(ko_cmd_buffer *cmd) {
  const ko_cmd_state &s = cmd->state;
  const ko_shader *fs = s.shaders[KO_STAGE_SLOT_FRAGMENT];
  if (!fs) return {0, 0, false};
  const bool fdm = fs->fs.has_fdm;
  ko_cs *pool = &cmd->substream_cs;
  ko_cs sub;

  if (cmd->device->physical_device->info->load_shader_consts_via_preamble) {
    // The shader reads the block through a UBO descriptor.
    const qsc_driver_ubo &ubo = fs->const_state.fdm_ubo;
    if (ubo.binding < 0) return {0, 0, false};
    // Rounds up to whole vec4s and keeps at least one for the invocation count: 18 dwords give 21
    // / 4 = 5.
    const uint32_t u = std::max((ubo.dwords + 3) / 4, 1u);
    if (fdm) ko_cs_set_writeable(pool, true);
    VkResult r = ko_cs_begin_sub_stream_aligned(pool, u, 4, &sub);
    if (r != VK_SUCCESS) return fs_params_failed(cmd, pool, r);
    emit_fs_block(cmd, &sub, u, fdm);
    const ko_draw_state data = end_group(pool, &sub);
    // Only the data block is patched per bin, so the pool goes back to ordinary memory before the
    // packet that points to it is built.
    if (fdm) ko_cs_set_writeable(pool, false);
    r = ko_cs_begin_sub_stream_aligned(pool, 6, 1, &sub);
    if (r != VK_SUCCESS) return fs_params_failed(cmd, pool, r);
    ko_cs_emit_pkt7(&sub, kLoadFs, 5);
    ko_cs_emit_dword(&sub, (uint32_t(ubo.binding) & 0x3fff) | 2u << 14 | kBlockFs << 18 | 1u << 22);
    ko_cs_emit_u64(&sub, 0);
    ko_cs_emit_dword(&sub, uint32_t(data.iova));
    // The size in vec4s shares this dword with the high half of the address, starting at bit 17.
    ko_cs_emit_dword(&sub, uint32_t(data.iova >> 32) | u << 17);
    return end_group(pool, &sub);
  }

  // The block is loaded as constants behind the first driver-parameter vec4.
  const auto &stage = s.program.stages[KO_STAGE_SLOT_FRAGMENT];
  const uint32_t n = stage.const_layout.num_driver_params;
  const uint32_t region = stage.const_layout.regions.region[QSC_CONST_DRIVER_PARAMS].start;
  // At least one dword must lie beyond the first vec4. The test for ~0u has to precede region + 1,
  // which would wrap to 0 and pass the length check; a region outside the shader's constants is
  // not loaded.
  if (n < 5 || region == ~0u || region + 1 >= stage.constlen) return {0, 0, false};
  // Skips the first vec4 and rounds the rest up: n = 5 to 8 gives u = 1, n = 9 gives 2 and n = 20
  // gives 4.
  const uint32_t o = region + 1, u = (n - 1) / 4;
  if (fdm) ko_cs_set_writeable(pool, true);
  // One header, three dwords of packet fields and the values themselves. The values sit inside the
  // packet, so with a density map the whole group has to be writeable.
  const VkResult r = ko_cs_begin_sub_stream_aligned(pool, 4 * u + 4, 1, &sub);
  if (r != VK_SUCCESS) return fs_params_failed(cmd, pool, r);
  ko_cs_emit_pkt7(&sub, kLoadFs, 4 * u + 3);
  ko_cs_emit_dword(&sub, (o & 0x3fff) | 1u << 14 | kBlockFs << 18 | u << 22);
  ko_cs_emit_u64(&sub, 0);
  emit_fs_block(cmd, &sub, u, fdm);
  const ko_draw_state group = end_group(pool, &sub);
  if (fdm) ko_cs_set_writeable(pool, false);
  return group;
}

void fdm_apply_fs_params(ko_cmd_buffer *, ko_cs *cs, void *payload, VkOffset2D bin_origin, const VkOffset2D *,
                         uint32_t views, const ko_tile_config *tile, const VkRect2D *view_bins, bool) {
  const auto &p = *static_cast<const fdm_fs_params_payload *>(payload);
  const uint32_t c = p.vec4s;
  const VkExtent2D one = {1, 1};
  // Each pass writes a pair of vec4s for one view, rounded up: 3 vec4s take two passes, the second
  // writing only its first half.
  for (uint32_t i = 0; i < (c + 1) / 2; i++) {
    // The shader may expect more views than are rendered; the last view is then repeated. Pass 3
    // with 2 views reads view 1, and 0 views are treated as one.
    const uint32_t v = std::min(i, std::max(views, 1u) - 1);
    const VkRect2D rect = view_bins[v];
    const VkExtent2D fa = tile->frag_area[v];
    // For ordinary draws the first vec4 carries the fragment area and the second is the identity
    // scale, both relative to the bin origin.
    VkExtent2D d = fa, f = one;
    VkOffset2D e = bin_origin;
    // A custom resolve swaps the two: the first vec4 gets a 1x1 area and the second the real one,
    // measured from the view's own rectangle.
    if (p.custom_resolve && !tile->subsampled) {
      d = one;
      f = fa;
      e = rect.offset;
    } else if (p.custom_resolve) {
      // With subsampled storage only views that are not already scaled are swapped, but the origin
      // is the view's place in storage either way.
      if (!((tile->scaled_views >> v) & 1)) {
        d = one;
        f = fa;
      }
      e = tile->storage[v].offset;
    }
    const VkOffset2D o1 = ko_fdm_per_bin_offset(d, rect, e);
    const VkOffset2D o2 = ko_fdm_per_bin_offset(f, {e, rect.extent}, bin_origin);
    // The area stays an integer while the offsets are floats. For a 2x4 area in a swapped view,
    // this vec4 starts with 1, 1 and the next one with 0.5, 0.25.
    emit_vec4(cs, d.width, d.height, fbits(float(o1.x)), fbits(float(o1.y)));
    // With an odd count the last pair has no second half; writing it would run past the dwords
    // reserved at the patchpoint.
    if (2 * i + 1 < c)
      emit_vec4(cs, fbits(float(1.0 / f.width)), fbits(float(1.0 / f.height)), fbits(float(o2.x)),
                fbits(float(o2.y)));
  }
}
