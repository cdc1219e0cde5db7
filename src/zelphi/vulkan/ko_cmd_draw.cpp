// Draws: the preparation every vkCmdDraw* runs (flushes, rebuilt groups,
// directly written registers, one set-draw-state packet for what changed)
// and the nine draw commands with the vertex shader's draw parameters.
#include <algorithm>

#include "util/log.h"
#include "vulkan/runtime/vk_log.h"
#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/vulkan/ko6_state.h"
#include "zelphi/vulkan/ko_buffer.h"
#include "zelphi/vulkan/ko_cmd_consts.h"
#include "zelphi/vulkan/ko_cmd_draw.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_draw_group.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_tracepoints.h"

namespace {

constexpr uint32_t CP_DRAW_INDX_OFFSET = 0x38;
constexpr uint32_t CP_DRAW_INDIRECT_MULTI = 0x2a;
constexpr uint32_t CP_DRAW_AUTO = 0x24;
constexpr uint32_t CP_SET_SUBDRAW_SIZE = 0x35;
constexpr uint32_t CP_LOAD_STATE_GEOM = 0x32;
// Shifted to bit 18 of the load-state dword that write_vs_params builds.
constexpr uint32_t kBlockVs = 8;

const zp_dev_info &info_of(const ko_cmd_buffer *cmd) { return *cmd->device->physical_device->info; }

// Null both when no shader is bound to the slot and when the bound shader has no variant. Callers
// use that null as their test for an absent stage.
const qsc_shader_variant *variant(const ko_cmd_buffer *cmd, ko_stage_slot stage) {
  const ko_shader *s = cmd->state.shaders[stage];
  return s ? s->variant : nullptr;
}

// Takes two dwords in the stream, a one-register header and the value. Groups with a fixed size
// have to count both.
void reg(ko_cs *cs, uint32_t r, uint32_t v) {
  ko_cs_emit_pkt4(cs, r, 1);
  ko_cs_emit_dword(cs, v);
}

// The tessellation mode of the bound evaluation variant's key: 1, 2 or 3;
// 0 without tessellation.
uint32_t tess_mode(const ko_cmd_buffer *cmd) {
  const qsc_shader_variant *tes = variant(cmd, KO_STAGE_SLOT_TESS_EVAL);
  return tes ? (tes->key.flags & QSC_KEY_TESS_MODE_MASK) >> QSC_KEY_TESS_MODE_SHIFT : 0;
}

// VK_STENCIL_OP_KEEP is zero, so any nonzero operation can change the stencil value. A zero write
// mask rules the face out whatever its operations are.
bool stage_face_writes(const vk_stencil_test_face_state &f) {
  return f.write_mask && (f.op.fail || f.op.pass || f.op.depth_fail);
}

// Whether a fragment that fails the stencil or depth test can still change stencil. With NEVER
// only the fail operation can run, with ALWAYS only depth_fail, and with other compares either
// can. So ALWAYS with fail set to REPLACE and depth_fail set to KEEP gives false, while LESS with
// the same operations gives true.
bool written_on_fail(const vk_stencil_test_face_state &f) {
  const uint8_t c = f.op.compare;
  return (c != VK_COMPARE_OP_NEVER && c != VK_COMPARE_OP_ALWAYS && f.op.fail) ||
         (c == VK_COMPARE_OP_NEVER ? f.op.fail : f.op.depth_fail);
}

// Looks at the operations the compare can reach and ignores the write mask.
// ko6_update_simplified_stencil_state therefore filters faces through stage_face_writes before
// calling it.
bool may_write(const vk_stencil_test_face_state &f) {
  switch (f.op.compare) {
  case VK_COMPARE_OP_NEVER: return f.op.fail;
  case VK_COMPARE_OP_ALWAYS: return f.op.depth_fail || f.op.pass;
  default: return f.op.fail || f.op.pass || f.op.depth_fail;
  }
}

// The vertex stage's driver-parameter offset in vec4s; 0 when it reads none.
uint32_t vs_params_offset(const ko_cmd_buffer *cmd) {
  const auto &st = cmd->state.program.stages[KO_STAGE_SLOT_VERTEX];
  const qsc_const_region &r = st.const_layout.regions.region[QSC_CONST_DRIVER_PARAMS];
  // Zero doubles as "no parameters", so callers use the result as a condition. A region that
  // starts at or past the stage's constant length counts as unread too.
  return r.size && r.start < st.constlen ? r.start : 0;
}

// Walks the slots below KO_STAGE_SLOT_COMPUTE, so it relies on the graphics stages being numbered
// before compute. Empty slots are skipped.
bool program_wants_rt_workaround(const ko_cmd_buffer *cmd) {
  for (uint32_t st = 0; st < KO_STAGE_SLOT_COMPUTE; st++) {
    const qsc_shader_variant *v = variant(cmd, ko_stage_slot(st));
    if (v && (v->io_flags & QSC_IO_RAY_INTERSECTION)) return true;
  }
  return false;
}

void log_perf(const char *text) {
  if (ko_debug(KO_DEBUG_PERF)) zuna_log(ZUNA_LOG_WARNING, "KO", "%s", text);
}

// The smaller of two limits, times the patch's control points. On A6XX with mode 1 and an output
// size of 64, the limits are 8192 / 28 = 292 and 131072 / 256 = 512, so patches of 3 control
// points send 292 * 3 = 876. On A8XX the same input gives min(587, 1024) = 587, halved to 293, and
// sends 879.
template <chip CHIP> void subdraw_size(ko_cmd_buffer *cmd, ko_cs *cs) {
  const qsc_shader_variant *tcs = variant(cmd, KO_STAGE_SLOT_TESS_CTRL);
  if (!tcs) return;
  const uint32_t s = ko6_variant_output_size(tcs), m = tess_mode(cmd);
  uint32_t n = 0;
  // A control shader with no output would divide by zero below; it sends a size of 0 instead.
  if (s) {
    const uint32_t F = CHIP == A8XX ? 16448 : 8192, P = CHIP == A8XX ? 262144 : 131072;
    n = std::min(F / (36 - 8 * m), P / (4 * s));
    if (CHIP == A8XX) n >>= 1;
  }
  ko_cs_emit_pkt7(cs, CP_SET_SUBDRAW_SIZE, 1);
  ko_cs_emit_dword(cs, n * cmd->vk.dynamic_state.tessellation.patch_control_points);
}

// Dynamic states the LRZ group reads.
constexpr vk_gfx_state_set kLrzStates = ko_gfx_states(
    {GFX_STATE_ALPHA_TO_COVERAGE_ENABLE, GFX_STATE_DEPTH_TEST_ENABLE, GFX_STATE_DEPTH_WRITE_ENABLE,
     GFX_STATE_DEPTH_COMPARE_OP, GFX_STATE_DEPTH_BOUNDS_TEST_ENABLE, GFX_STATE_STENCIL_TEST_ENABLE,
     GFX_STATE_STENCIL_OP, GFX_STATE_STENCIL_WRITE_MASK, GFX_STATE_FEEDBACK_LOOP_ENABLE});
// Dynamic states the steps after the early return read.
constexpr vk_gfx_state_set kLateStates = [] {
  vk_gfx_state_set s = ko_gfx_states({GFX_STATE_TESS_DOMAIN_ORIGIN, GFX_STATE_PATCH_CONTROL_POINTS,
                                      GFX_STATE_RASTERIZATION_SAMPLES, GFX_STATE_PRIMITIVE_TOPOLOGY,
                                      GFX_STATE_LINE_MODE});
  // The LRZ group is rebuilt behind the kLateStates test in draw_common, so its states must all be
  // in this set. Merging them here means a state added to kLrzStates cannot be missed by that
  // test.
  for (uint32_t w = 0; w < GFX_STATE_WORDS; w++) s.w[w] |= kLrzStates.w[w];
  return s;
}();

// Command-buffer dirty bits that send an entry of their own.
constexpr uint32_t kEntryDirty = KO_CMD_DIRTY_SHADER_CONSTS | KO_CMD_DIRTY_DESC_SETS | KO_CMD_DIRTY_VERTEX_BUFFERS |
                                 KO_CMD_DIRTY_VS_PARAMS;

// Command-buffer dirty bits the steps after the early return read.
constexpr uint32_t kLateDirty = KO_CMD_DIRTY_TESS_PARAMS | KO_CMD_DIRTY_DRAW_STATE | KO_CMD_DIRTY_TES |
                                KO_CMD_DIRTY_TCS | KO_CMD_DIRTY_LRZ | KO_CMD_DIRTY_QUERY |
                                KO_CMD_DIRTY_SHADER_CONSTS | KO_CMD_DIRTY_DESC_SETS | KO_CMD_DIRTY_FS_PARAMS |
                                KO_CMD_DIRTY_PIPELINE;

// Dynamic states besides the late ones that the draw writes registers for.
constexpr vk_gfx_state_set kPlainBreakers = [] {
  vk_gfx_state_set s = ko_gfx_states(
      {GFX_STATE_PRIMITIVE_RESTART_ENABLE, GFX_STATE_PROVOKING_VERTEX, GFX_STATE_PRIMITIVE_RESTART_INDEX});
  // Containing the late states lets a draw that touches none of this set skip straight to its
  // dynamic entries. A state that draw_common starts to read for a register must be added here or
  // to one of the merged sets, or a change to it alone would be taken for a plain draw.
  for (uint32_t w = 0; w < GFX_STATE_WORDS; w++) s.w[w] |= kLateStates.w[w];
  return s;
}();

// One set-draw-state packet of the rebuilt dynamic groups in `dynamic` (not
// empty), written straight into the stream after one capacity check.
[[gnu::always_inline]] inline void emit_dynamic_entries(ko_cs *cs, const ko_cmd_state &s, uint32_t dynamic,
                                                        bool coherent) {
  uint32_t n = 0;
  // Each step clears the lowest set bit, so a mask of 0b1010 takes two steps and gives n = 2.
  for (uint32_t m = dynamic; m; m &= m - 1) n++;
  // One header and three dwords per entry, so two groups need 7. The writes below go through a raw
  // pointer with no further check, and this reservation has to cover them all.
  ko_cs_ensure_space(cs, 3 * n + 1);
  uint32_t *w = cs->cur;
  // One group is the common case, with a header known at compile time.
  *w++ = n == 1 ? ko_pkt7_hdr(KO_CP_SET_DRAW_STATE, 3) : ko_pkt7_hdr(KO_CP_SET_DRAW_STATE, 3 * n);
  for (uint32_t m = dynamic; m; m &= m - 1, w += 3) {
    // Bit k of the mask stands for group KO_DSG_DYNAMIC + k and for slot k of dynamic_draw_states.
    const uint32_t k = __builtin_ctz(m);
    const ko_draw_state &st = s.dynamic_draw_states[k];
    w[0] = ko_draw_state_control(KO_DSG_DYNAMIC + k, st, coherent);
    w[1] = uint32_t(st.iova);
    w[2] = uint32_t(st.iova >> 32);
  }
  // The stream's position moves once, after the header and all the entries are in place.
  cs->cur = w;
}

// True when the draw makes lines, directly or as patches with tessellation mode 3, and the line
// mode is Bresenham. draw_common uses it to force multisampling off, and must ask again when the
// topology, line mode or evaluation shader changes.
bool lines_without_msaa(const ko_cmd_buffer *cmd) {
  const vk_dynamic_graphics_state &dyn = cmd->vk.dynamic_state;
  const uint8_t t = dyn.input_assembly.primitive_topology;
  const bool lines = t == VK_PRIMITIVE_TOPOLOGY_LINE_LIST || t == VK_PRIMITIVE_TOPOLOGY_LINE_STRIP ||
                     t == VK_PRIMITIVE_TOPOLOGY_LINE_LIST_WITH_ADJACENCY ||
                     t == VK_PRIMITIVE_TOPOLOGY_LINE_STRIP_WITH_ADJACENCY ||
                     (t == VK_PRIMITIVE_TOPOLOGY_PATCH_LIST && tess_mode(cmd) == 3);
  return lines && dyn.rasterization.line.mode == VK_LINE_RASTERIZATION_MODE_BRESENHAM;
}

// Entries in the order the command processor wants them when every group
// is sent: the program groups with 8 before 7.
constexpr uint32_t ALL_GROUP_ORDER[17] = {0, 1, 2, 3, 4, 5, 6, 8, 7, 18, 10, 11, 12, 9, 13, 14, 17};

// Maps a group id to the state kept for it. An id of 9 or more without a case of its own is taken
// as a dynamic group and indexes that array, so a new fixed group needs its own case before it
// enters ALL_GROUP_ORDER.
ko_draw_state group_of(const ko_cmd_state &s, uint32_t id) {
  switch (id) {
  case KO_DSG_VERTEX_BUFFERS: return s.vertex_buffers;
  case KO_DSG_CONSTS: return s.consts;
  case KO_DSG_DESC_SETS: return s.desc_sets;
  case KO_DSG_DESC_SETS_LOAD: return s.load_state;
  case KO_DSG_VS_PARAMS: return s.vs_params;
  case KO_DSG_FS_PARAMS: return s.fs_params;
  case KO_DSG_LRZ_DEPTH_PLANE: return s.lrz_group;
  case KO_DSG_PRIM_MODE_GMEM: return s.prim_order_gmem;
  default: return id < 9 ? s.program.groups[id] : s.dynamic_draw_states[id - KO_DSG_DYNAMIC];
  }
}

} // namespace

// Boils both stencil faces down to four flags on the command state. ko6_ztest_mode reads three of
// them, so this has to run first whenever stencil state has changed, as it does in the LRZ rebuild
// of draw_common.
void ko6_update_simplified_stencil_state(ko_cmd_buffer *cmd) {
  ko_cmd_state &s = cmd->state;
  const auto &st = cmd->vk.dynamic_state.depth_stencil.stencil;
  // Cleared before the early return, so that turning the stencil test off does not leave the flags
  // of an earlier draw behind.
  s.stencil_front_write = s.stencil_back_write = s.stencil_written_on_fail = s.stencil_may_write = false;
  if (!st.test_enable) return;
  s.stencil_front_write = stage_face_writes(st.front);
  s.stencil_back_write = stage_face_writes(st.back);
  for (const auto *f : {&st.front, &st.back}) {
    // A face that cannot write must not contribute: its operations may be set while its write mask
    // is zero.
    if (!stage_face_writes(*f)) continue;
    s.stencil_written_on_fail |= written_on_fail(*f);
    s.stencil_may_write |= may_write(*f);
  }
}

// Picks the depth test mode 0, 1 or 2. It starts at 0, the first rules raise it to 2, the middle
// block settles between 2 and 1, and later rules override earlier ones, so their order matters.
// For example, a discarding shader with depth writes and compare LESS on a D24 depth format, with
// no query or stencil writes, gets 2. On A6XX with D32_SFLOAT_S8_UINT it drops to 1, and with
// early fragment tests it ends at 0.
template <chip CHIP> uint32_t ko6_ztest_mode(ko_cmd_buffer *cmd) {
  const ko_cmd_state &s = cmd->state;
  const vk_dynamic_graphics_state &dyn = cmd->vk.dynamic_state;
  const vk_depth_stencil_state &ds = dyn.depth_stencil;
  const ko_shader *fs = s.shaders[KO_STAGE_SLOT_FRAGMENT];
  const qsc_shader_variant *v = fs ? fs->variant : nullptr;
  // A depth compare of NEVER passes no fragment, so it counts as no depth write even with writes
  // enabled.
  const bool dw = ds.depth.test_enable && ds.depth.write_enable && ds.depth.compare_op != VK_COMPARE_OP_NEVER;
  const bool sw = s.stencil_front_write || s.stencil_back_write;
  // Discards, a shader-written sample mask and alpha to coverage can all remove samples after the
  // shader has started, so they are treated alike.
  const bool kill = (v && (v->has_discard || v->writes_sample_mask)) || dyn.multisample.alpha_to_coverage_enable;
  const uint32_t depth_format = s.vk_rp.depth_attachment_format;
  const uint32_t format = depth_format ? depth_format : s.vk_rp.stencil_attachment_format;
  const bool tested = ds.depth.test_enable || ds.stencil.test_enable;
  const bool occlusion = s.occlusion_query_may_be_running;
  const uint16_t reads = fs ? fs->fs.dynamic_input_attachments_used : 0;

  uint32_t z = 0;
  // This branch is taken for every kill case, even one that writes neither depth nor stencil. The
  // feedback loop and input attachment checks are then skipped, and z stays 0 unless a later rule
  // raises it.
  if (kill) {
    if (dw || sw) z = 2;
  } else if ((s.pipeline_feedback_loops | dyn.feedback_loops) & VK_IMAGE_ASPECT_DEPTH_BIT) {
    if (dw || sw) z = 2;
  } else if (const uint8_t att = dyn.input_attachment_map.depth_att; att != 0xff && (dw || sw)) {
    // Bit 0 of the shader's mask stands for the attachment without an index, and index n sits at
    // bit n + 1, so index 2 tests bit 3. The bound of 16 keeps the shift inside the 16-bit mask. A
    // mapping of 0xff skips the check altogether.
    const uint32_t bit = att == VK_ATTACHMENT_NO_INDEX_ZUNA ? 0 : att + 1u;
    if (bit < 16 && ((reads >> bit) & 1)) z = 2;
  }
  if ((s.lrz.flags & KO_LRZ_TEST_ENABLED) && z == 0 && v && v->writes_depth) z = 2;
  // Even without depth or stencil writes, samples removed by the shader must not be counted by a
  // running occlusion query.
  if (z == 0 && kill && occlusion) z = 2;
  if (z == 2) {
    // From here 2 is a candidate. It falls to 1 for an occlusion query without depth writes under
    // a trivial compare, for stencil written on failure and for per-sample shading. It also falls
    // to 1 when neither test is enabled or the pass has no depth format, as with a stencil-only
    // attachment.
    const bool trivial = ds.depth.compare_op == VK_COMPARE_OP_NEVER || ds.depth.compare_op == VK_COMPARE_OP_ALWAYS;
    if (!dw && occlusion && trivial)
      z = 1;
    else if (s.stencil_written_on_fail || (fs && fs->fs.per_samp))
      z = 1;
    else
      z = tested && depth_format ? 2 : 1;
  }
  // The early LRZ test cannot follow discards into a 32-bit float depth
  // plane with stencil on this generation.
  if (CHIP == A6XX && format == VK_FORMAT_D32_SFLOAT_S8_UINT && z == 2 && kill) z = 1;
  // These two rules also lift a mode of 0 to 1, unlike the block above, which starts from 2.
  if (ds.stencil.test_enable && format == VK_FORMAT_S8_UINT)
    z = 1;
  else if (tested && ((fs && fs->fs.force_late_z) || (s.lrz.flags & KO_LRZ_FS_WRITES_DEPTH)))
    z = 1;
  // Comes last because it beats every rule above: a skipped fragment shader, or one that declares
  // early fragment tests, gets mode 0 even if it discards.
  if (s.fs_skip || (v && v->early_fragment_tests)) z = 0;
  return z;
}

template <chip CHIP> uint32_t ko6_lrz_group_size(const ko_device *device) {
  // The quirk's 0x6d form takes two more dwords per control or tracking write.
  const uint32_t quirk = device->physical_device->info->lrz_track_quirk ? (CHIP == A6XX ? 2 : 4) : 0;
  // In dwords. It includes the four that draw_common adds after ko6_emit_lrz for the two depth
  // mode registers. With the quirk, A6XX reserves 8 + 2 = 10 and the later generations 10 + 4 =
  // 14. A further register write in the group needs two more here.
  return (CHIP == A6XX ? 8 : 10) + quirk;
}

namespace {

// The pass's draw count and the bandwidth estimate of one more draw.
[[gnu::always_inline]] inline void count_draw(ko_cmd_state &s, const vk_dynamic_graphics_state &dyn) {
  // Runs once for each call of ko6_draw_common, either on its short path or in draw_common, so a
  // multi-draw counts as one.
  const ko_bandwidth &bw = s.bandwidth;
  const vk_depth_stencil_state &ds = dyn.depth_stencil;
  s.rp.draw_count++;
  // Depth counts once for the test and once for the write, stencil twice whenever its test is on.
  // With 4 bytes of colour, 4 of depth and 1 of stencil, everything enabled adds 4 + 4 + 4 + 2 =
  // 14.
  s.rp.bandwidth_per_sample_sum += bw.color_bandwidth_per_sample +
                                   (ds.depth.write_enable ? bw.depth_cpp_per_sample : 0) +
                                   (ds.depth.test_enable ? bw.depth_cpp_per_sample : 0) +
                                   (ds.stencil.test_enable ? 2 * bw.stencil_cpp_per_sample : 0);
}

// Declared ahead because ko6_draw_common, defined first, falls through to it. Kept out of line so
// that the inlined test stays small in every draw command.
template <chip CHIP> [[gnu::noinline]] void draw_common(ko_cmd_buffer *cmd, ko_cs *cs, bool indexed, uint32_t count);

} // namespace

// In line in the draw commands: the test below settles most draws.
template <chip CHIP>
[[gnu::always_inline]] inline void ko6_draw_common(ko_cmd_buffer *cmd, ko_cs *cs, bool indexed, uint32_t count) {
  ko_cmd_state &s = cmd->state;
  const vk_dynamic_graphics_state &dyn = cmd->vk.dynamic_state;
  // Nothing changed since the last draw, the most common draw, and nothing
  // is traced, flushed or added per draw: only the pass's counts move.
  if (!(s.dirty & ~uint32_t(KO_CMD_DIRTY_COMPUTE_DESC_SETS)) && vk_gfx_is_empty(dyn.dirty_bits) &&
      indexed == s.last_draw_indexed && !s.renderpass_cache.due_bits) {
    // Three things need work on every draw even when no state has changed: the draw tracepoint,
    // the ray tracing workaround packet and the debug flags that force flushes. Anything new that
    // must be sent per draw has to be tested here too, or repeated draws will skip it.
    const ko_device *dev = cmd->device;
    if (!ko_tracepoint_on(dev->trace_context.enabled_traces, KO_TRACEPOINT_DRAW) &&
        !dev->physical_device->info->has_rt_workaround && !ko_debug(KO_DEBUG_FLUSHALL | KO_DEBUG_SYNCDRAW)) {
      count_draw(s, dyn);
      return;
    }
  }
  draw_common<CHIP>(cmd, cs, indexed, count);
}

namespace {

// Brings the stream up to date for one draw: rebuild groups, flush, write registers directly, then
// send one packet of group entries and clear the dirty bits. The vertex parameters must be
// prepared before the call, because their group is sent from here. The count argument goes nowhere
// but to the tracepoint.
template <chip CHIP> void draw_common(ko_cmd_buffer *cmd, ko_cs *cs, bool indexed, uint32_t count) {
  ko_device *dev = cmd->device;
  const zp_dev_info &info = *dev->physical_device->info;
  ko_cmd_state &s = cmd->state;
  vk_dynamic_graphics_state &dyn = cmd->vk.dynamic_state;
  vk_gfx_state_set &d = dyn.dirty_bits;

  const uint32_t traces = dev->trace_context.enabled_traces;
  if (ko_tracepoint_on(traces, KO_TRACEPOINT_DRAW)) {
    const auto &id = s.program.variant_ids;
    // Inside a render pass the event goes to the pass's own trace. end_draw makes the same choice,
    // so that start and end land in the same one.
    __trace_start_draw(s.pass ? &cmd->rp_trace : &cmd->trace, traces, cs, cmd, count, id[KO_STAGE_SLOT_VERTEX],
                       id[KO_STAGE_SLOT_TESS_CTRL], id[KO_STAGE_SLOT_TESS_EVAL], id[KO_STAGE_SLOT_GEOMETRY],
                       id[KO_STAGE_SLOT_FRAGMENT]);
  }

  // The compute descriptor bit does not concern draws. It is masked out of the tests here and kept
  // when the other bits are cleared at the end.
  const uint32_t draw_dirty = s.dirty & ~uint32_t(KO_CMD_DIRTY_COMPUTE_DESC_SETS);
  const uint32_t dynamic = !vk_gfx_is_empty(d) || draw_dirty ? ko_emit_draw_state<CHIP>(cmd) : 0;

  // The primitive restart register also depends on whether the draw is indexed, so switching
  // between the two kinds marks it dirty by hand. The mark also keeps the draw from counting as
  // plain below.
  if (indexed != s.last_draw_indexed) {
    s.last_draw_indexed = indexed;
    vk_gfx_set(d, GFX_STATE_PRIMITIVE_RESTART_ENABLE);
  }

  count_draw(s, dyn);

  ko_cache_state &cache = s.renderpass_cache;
  const ko_shader *fs = s.shaders[KO_STAGE_SLOT_FRAGMENT];
  // A newly bound fragment shader that reads dynamic input attachments asks for a blit cache
  // clean, a wait and an invalidate. Once blit_cache_cleaned is set, binding another such shader
  // does not ask again.
  if ((s.dirty & KO_CMD_DIRTY_FS) && fs && fs->fs.dynamic_input_attachments_used && !s.blit_cache_cleaned)
    cache.due_bits |= KO_FLUSH_BLIT_CACHE_CLEAN | KO_FLUSH_WAIT_FOR_IDLE | KO_FLUSH_CACHE_INVALIDATE;
  // Of the debug flags only these two add flushes: with no flush due any
  // other flag would make the call write nothing.
  if (cache.due_bits || ko_debug(KO_DEBUG_FLUSHALL | KO_DEBUG_SYNCDRAW)) {
    // Tested before the call, which is handed the cache state by pointer and may change the bits.
    if (cache.due_bits & KO_FLUSH_BLIT_CACHE_CLEAN) s.blit_cache_cleaned = true;
    ko6_emit_flushes<CHIP>(cmd, cs, &cache);
  }

  // No driver bit and no state read below but the rebuilt dynamic groups:
  // the usual draw, which sends at most their entries.
  const bool plain = !(s.dirty & ~uint32_t(KO_CMD_DIRTY_COMPUTE_DESC_SETS)) && !ko_gfx_any(d, kPlainBreakers);
  // This bit asks for everything: the registers below are written whatever the dynamic dirty bits
  // say, and every group entry is sent again.
  const bool all = s.dirty & KO_CMD_DIRTY_DRAW_STATE;
  if (!plain) {
    if (all || vk_gfx_test(d, GFX_STATE_PRIMITIVE_RESTART_ENABLE) || vk_gfx_test(d, GFX_STATE_PROVOKING_VERTEX)) {
      // Bit 1 selects the last vertex as provoking, bit 0 primitive restart. With both enabled an
      // indexed draw writes 3 and a non-indexed one 2, since restart has no meaning without
      // indices.
      const uint32_t v = (dyn.rasterization.provoking_vertex == VK_PROVOKING_VERTEX_MODE_LAST_VERTEX_EXT ? 2 : 0) |
                         uint32_t(dyn.input_assembly.primitive_restart_enable && indexed);
      reg(cs, CHIP == A8XX ? 0x9b01 : 0x9b00, v);
      // A7XX and A8XX hold the same value in a second register, and the two have to stay equal.
      if (CHIP != A6XX) reg(cs, CHIP == A8XX ? 0x930f : 0x9109, v);
    }
    if (all || vk_gfx_test(d, GFX_STATE_PRIMITIVE_RESTART_INDEX))
      reg(cs, CHIP == A8XX ? 0x9b15 : 0x9803, dyn.input_assembly.primitive_restart_index);
  }

  // Depends on no dirty bit, so the packet goes out on every draw of such a program. That is why
  // the short path in ko6_draw_common excludes devices with this workaround.
  if (info.has_rt_workaround && program_wants_rt_workaround(cmd)) {
    ko_cs_emit_pkt7(cs, KO_CP_RESOURCE_LIST, 1);
    ko_cs_emit_dword(cs, CHIP == A8XX ? 0 : 0x200);
  }

  const bool coherent = info.has_coherent_ubwc_flag_caches;
  if (plain) {
    if (!dynamic) return;
    emit_dynamic_entries(cs, s, dynamic, coherent);
    // The driver bits need no clearing here: in a plain draw at most the compute descriptor bit is
    // set, and that one must survive.
    vk_gfx_zero(d);
    return;
  }

  // Nothing else to do unless a group was rebuilt, a driver bit is set or
  // a state read below changed: without that last test a new sample count
  // or topology alone would never reach the registers.
  if (!dynamic && !draw_dirty && !ko_gfx_any(d, kLateStates)) return;

  // The registers and groups below follow only these; a draw that changed
  // none of them (a viewport, a blend constant) goes straight to the packet.
  bool lrz_rebuilt = false, fs_params_rebuilt = false;
  ko_render_pass_state &rp = s.rp;
  if ((s.dirty & kLateDirty) || ko_gfx_any(d, kLateStates)) {
    if ((s.dirty & (KO_CMD_DIRTY_TESS_PARAMS | KO_CMD_DIRTY_DRAW_STATE)) ||
        vk_gfx_test(d, GFX_STATE_TESS_DOMAIN_ORIGIN)) {
      // t[2] fills the low bits, and the value for the current domain origin goes above it at bit
      // 2. With t = {2, 3, 1}, an upper-left origin writes 1 | 2 << 2 = 9 and the other origin 1 |
      // 3 << 2 = 13. Both values are kept because the origin can change without a new pipeline.
      const uint32_t *t = s.tess_params;
      const bool upper_left = dyn.tessellation.domain_origin == VK_TESSELLATION_DOMAIN_ORIGIN_UPPER_LEFT;
      reg(cs, CHIP == A8XX ? 0x9b12 : 0x9802, t[2] | (upper_left ? t[0] : t[1]) << 2);
    }

    if ((s.dirty & (KO_CMD_DIRTY_TES | KO_CMD_DIRTY_TCS)) || vk_gfx_test(d, GFX_STATE_PATCH_CONTROL_POINTS))
      subdraw_size<CHIP>(cmd, cs);

    if ((s.dirty & (KO_CMD_DIRTY_LRZ | KO_CMD_DIRTY_QUERY)) || ko_gfx_any(d, kLrzStates)) {
      ko_cs group;
      // The size is fixed before anything is written, so ko6_lrz_group_size has to cover what
      // ko6_emit_lrz and the two writes after it put into the group.
      s.lrz_group = ko_cs_draw_state_begin(&cmd->substream_cs, &group, ko6_lrz_group_size<CHIP>(dev));
      // Has to come before ko6_ztest_mode, which reads the stencil flags set here.
      ko6_update_simplified_stencil_state(cmd);
      ko6_emit_lrz<CHIP>(cmd, &group);
      const uint32_t z = ko6_ztest_mode<CHIP>(cmd);
      // Both registers take the same mode, and both sit in the LRZ group, so that a change to the
      // mode travels with the LRZ state it was derived from.
      reg(&group, CHIP == A8XX ? 0x8089 : 0x8094, z);
      reg(&group, 0x8870, z);
      lrz_rebuilt = true;
    }

    // Applies to the whole pass, since disable_gmem is not reset by later draws here. The check on
    // it keeps the first reason and logs once.
    if (vk_gfx_test(d, GFX_STATE_FEEDBACK_LOOP_ENABLE) && dyn.feedback_loops && !rp.disable_gmem) {
      log_perf("Disabling gmem due to VK_EXT_attachment_feedback_loop_layout");
      rp.disable_gmem = true;
      rp.tiling_disable_reason = "ZUNA_VK_DYNAMIC_ATTACHMENT_FEEDBACK_LOOP_ENABLE";
    }

    // These calls rebuild the groups; nothing reaches the command processor until the packet below
    // sends their entries.
    if (s.dirty & KO_CMD_DIRTY_SHADER_CONSTS) s.consts = ko_emit_consts<CHIP>(cmd, false);
    if (s.dirty & KO_CMD_DIRTY_DESC_SETS) ko6_emit_descriptor_sets<CHIP>(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS);

    // A sample count of 0 is raised to 1, so ko6_emit_msaa gets at least one sample.
    const uint32_t samples = std::max(dyn.multisample.rasterization_samples, 1u);
    const bool samples_dirty = vk_gfx_test(d, GFX_STATE_RASTERIZATION_SAMPLES);
    if (samples_dirty || all || (s.dirty & KO_CMD_DIRTY_TES) || vk_gfx_test(d, GFX_STATE_PRIMITIVE_TOPOLOGY) ||
        vk_gfx_test(d, GFX_STATE_LINE_MODE)) {
      const bool off = lines_without_msaa(cmd);
      // Written only when the decision flips, so changing between two triangle topologies sends
      // nothing.
      if (off != s.msaa_forced_off) {
        s.msaa_forced_off = off;
        ko6_emit_msaa<CHIP>(cs, samples, off);
      }
    }
    // Follows the block above so that msaa_forced_off already matches this draw's topology and
    // line mode.
    if (samples_dirty || all) ko6_emit_msaa<CHIP>(cs, samples, s.msaa_forced_off);

    if (samples_dirty || vk_gfx_test(d, GFX_STATE_ALPHA_TO_COVERAGE_ENABLE) ||
        (s.dirty & (KO_CMD_DIRTY_FS_PARAMS | KO_CMD_DIRTY_PIPELINE))) {
      // No bit of kEntryDirty stands for this group. The flag set next is what gets its entry
      // sent, as lrz_rebuilt does for the LRZ group.
      s.fs_params = ko_emit_fs_params(cmd);
      fs_params_rebuilt = true;
    }
  }

  if (all) {
    // These pass settings are raised here and not lowered, so one pipeline that needs them decides
    // for the rest of the pass.
    if (s.pipeline_feedback_loop_textures && !rp.disable_gmem) {
      log_perf("Disabling gmem due to VK_EXT_attachment_feedback_loop_layout");
      rp.disable_gmem = true;
      rp.tiling_disable_reason = "VK_EXT_attachment_feedback_loop_layout may involve textures";
    }
    if (s.pipeline_sysmem_single_prim_mode && !rp.sysmem_single_prim_mode) {
      log_perf("single_prim_mode due to pipeline settings");
      rp.sysmem_single_prim_mode = true;
    }
    if (s.pipeline_has_tess) rp.has_tess = true;
    // The 17 must equal the length of ALL_GROUP_ORDER. The packet's length is declared up front,
    // so a wrong count would make the command processor read entries as packets or packets as
    // entries.
    ko_cs_emit_pkt7(cs, KO_CP_SET_DRAW_STATE, 3 * (17 + KO_DYNAMIC_GROUP_COUNT));
    for (uint32_t id : ALL_GROUP_ORDER) ko_cs_emit_draw_entry(cs, coherent, id, group_of(s, id));
    for (uint32_t k = 0; k < KO_DYNAMIC_GROUP_COUNT; k++)
      ko_cs_emit_draw_entry(cs, coherent, KO_DSG_DYNAMIC + k, s.dynamic_draw_states[k]);
  } else {
    const bool consts = s.dirty & KO_CMD_DIRTY_SHADER_CONSTS, sets = s.dirty & KO_CMD_DIRTY_DESC_SETS;
    const bool vbs = s.dirty & KO_CMD_DIRTY_VERTEX_BUFFERS, vs = s.dirty & KO_CMD_DIRTY_VS_PARAMS;
    // A draw rebuilds few groups: counting them bit by bit beats the library
    // call the builds without a population-count instruction make.
    uint32_t rebuilt = 0;
    for (uint32_t m = dynamic; m; m &= m - 1) rebuilt++;
    // With only dynamic groups to send, the compact writer does the job with a single capacity
    // check.
    if (!(s.dirty & kEntryDirty) && !fs_params_rebuilt && !lrz_rebuilt) {
      if (rebuilt) emit_dynamic_entries(cs, s, dynamic, coherent);
    } else if (const uint32_t n = consts + sets + vbs + rebuilt + vs + fs_params_rebuilt + lrz_rebuilt) {
      // n must match the entries written below. Changed constants, changed vertex buffers and two
      // dynamic groups make n = 4 and a payload of 12 dwords. A new kind of entry has to be added
      // both to the sum and to the list.
      ko_cs_emit_pkt7(cs, KO_CP_SET_DRAW_STATE, 3 * n);
      if (consts) ko_cs_emit_draw_entry(cs, coherent, KO_DSG_CONSTS, s.consts);
      if (sets) ko_cs_emit_draw_entry(cs, coherent, KO_DSG_DESC_SETS_LOAD, s.load_state);
      if (vbs) ko_cs_emit_draw_entry(cs, coherent, KO_DSG_VERTEX_BUFFERS, s.vertex_buffers);
      for (uint32_t m = dynamic; m; m &= m - 1) {
        const uint32_t k = __builtin_ctz(m);
        ko_cs_emit_draw_entry(cs, coherent, KO_DSG_DYNAMIC + k, s.dynamic_draw_states[k]);
      }
      if (vs) ko_cs_emit_draw_entry(cs, coherent, KO_DSG_VS_PARAMS, s.vs_params);
      if (fs_params_rebuilt) ko_cs_emit_draw_entry(cs, coherent, KO_DSG_FS_PARAMS, s.fs_params);
      if (lrz_rebuilt) ko_cs_emit_draw_entry(cs, coherent, KO_DSG_LRZ_DEPTH_PLANE, s.lrz_group);
    }
  }

  vk_gfx_zero(d);
  // Keeps the compute descriptor bit for the next dispatch and drops the rest, which this draw has
  // dealt with.
  s.dirty &= KO_CMD_DIRTY_COMPUTE_DESC_SETS;
}

} // namespace

namespace {

// Group 13 anew, `off` the vertex stage's driver-parameter offset.
template <chip CHIP>
[[gnu::noinline]] void write_vs_params(ko_cmd_buffer *cmd, uint32_t draw_id, uint32_t vertex_offset,
                                       uint32_t first_instance, uint32_t off) {
  ko_cmd_state &s = cmd->state;
  ko_cs *pool = &cmd->substream_cs;
  ko_cs_memory data = {};
  // The parameter block and the group come from the same pool, so the block is allocated before
  // the group is opened. If either step fails, the error is recorded on the command buffer and the
  // previous group and parameters stay in place.
  if (off) {
    const VkResult r = ko_cs_alloc(pool, 1, 4, &data);
    if (r != VK_SUCCESS) {
      ko_cmd_set_error(cmd, vk_error(cmd, r));
      return;
    }
    data.map[0] = draw_id;
    data.map[1] = vertex_offset;
    data.map[2] = first_instance;
    data.map[3] = 0;
  }
  // In dwords: a header and two registers make 3, and the constant load adds a header and three
  // more, which makes 7.
  const VkResult r = ko_cs_begin_group(pool, off ? 7 : 3);
  if (r != VK_SUCCESS) {
    ko_cmd_set_error(cmd, vk_error(cmd, r));
    return;
  }
  ko_cs_emit_pkt4(pool, 0xa00e, 2);
  ko_cs_emit_dword(pool, vertex_offset);
  ko_cs_emit_dword(pool, first_instance);
  if (off) {
    ko_cs_emit_pkt7(pool, CP_LOAD_STATE_GEOM, 3);
    // The offset takes the low 14 bits, and the fixed fields sit above it. An offset of 10 gives
    // 0x62400a.
    ko_cs_emit_dword(pool, (off & 0x3fff) | 1u << 14 | 2u << 16 | kBlockVs << 18 | 1u << 22);
    ko_cs_emit_u64(pool, data.iova);
  }
  const ko_draw_state group = ko_cs_end_group(pool);
  // Remembered so that ko6_emit_vs_params can recognise a repeat. They are stored after the group
  // was built, so a failed attempt is not mistaken for a match.
  s.last_draw_index = draw_id;
  s.last_vertex_offset = vertex_offset;
  s.last_first_instance = first_instance;
  s.vs_params_empty = false;
  s.vs_params = {group.iova, group.size, false};
  // Gets the entry sent, by the next draw_common or, between the draws of a multi-draw, by
  // resend_vs_params.
  s.dirty |= KO_CMD_DIRTY_VS_PARAMS;
}

} // namespace

// Must run before ko6_draw_common, which sends the group. A new pipeline or a full resend forces a
// rebuild even with equal numbers, because the place where the stage expects its parameters may
// have moved.
template <chip CHIP>
[[gnu::always_inline]] inline void ko6_emit_vs_params(ko_cmd_buffer *cmd, uint32_t draw_id, uint32_t vertex_offset,
                                                      uint32_t first_instance) {
  const ko_cmd_state &s = cmd->state;
  // Most draws repeat the last parameters: that is settled before the
  // stage's constant layout is read.
  const bool same = !(s.dirty & (KO_CMD_DIRTY_VS_PARAMS | KO_CMD_DIRTY_PIPELINE | KO_CMD_DIRTY_DRAW_STATE)) &&
                    !s.vs_params_empty && vertex_offset == s.last_vertex_offset &&
                    first_instance == s.last_first_instance;
  if (same && draw_id == s.last_draw_index) return;
  const uint32_t off = vs_params_offset(cmd);
  // Only the draw index differs and the stage reads no driver parameters. The registers in the
  // group hold just the vertex offset and first instance, so the old group still fits.
  if (same && !off) return;
  write_vs_params<CHIP>(cmd, draw_id, vertex_offset, first_instance, off);
}

template <chip CHIP> void ko6_emit_empty_vs_params(ko_cmd_buffer *cmd) {
  ko_cmd_state &s = cmd->state;
  // A run of indirect draws does this once. The next group built by write_vs_params clears the
  // flag.
  if (s.vs_params_empty) return;
  // An empty group takes the place of the last direct draw's parameters, so that they cannot be
  // applied over those the command processor writes for an indirect draw.
  s.vs_params = {0, 0, false};
  if (info_of(cmd).load_shader_consts_via_preamble) {
    // Indirect draws write their parameters behind the constant cache's
    // back: the preamble must reload them.
    ko_cs_memory m;
    const VkResult r = ko_cs_alloc(&cmd->substream_cs, 2, 1, &m);
    if (r == VK_SUCCESS) {
      m.map[0] = ko_pkt4_hdr(CHIP == A6XX ? 0xbb08 : 0xab1f, 1);
      m.map[1] = 1;
      s.vs_params = {m.iova, 2, m.writeable};
    } else {
      ko_cmd_set_error(cmd, vk_error(cmd, r));
    }
  }
  // Set even when the allocation failed: the group is then left empty and the command buffer
  // carries the error.
  s.vs_params_empty = true;
  s.dirty |= KO_CMD_DIRTY_VS_PARAMS;
}

namespace {

// Indexed by VkPrimitiveTopology. draw_initiator handles patch lists, the last entry, before it
// looks here.
constexpr uint8_t kPrimType[11] = {9, 2, 3, 4, 6, 5, 10, 11, 12, 13, 31};

enum index_source : uint32_t { SRC_INDEX_BUFFER = 0, SRC_AUTO = 2, SRC_XFB_COUNT = 3 };

// Packs the first dword of the draw packets. An indexed triangle list has primitive type 4 and
// source 0, so with an index_size of 1 and neither tessellation nor geometry shader it gives 4 |
// 0x100 | 0x400 = 0x504.
uint32_t draw_initiator(const ko_cmd_buffer *cmd, index_source src) {
  const vk_dynamic_graphics_state &dyn = cmd->vk.dynamic_state;
  const uint8_t t = dyn.input_assembly.primitive_topology;
  // Patches are coded as 31 plus their control points, so 3 points give 34, and 32 points give 63,
  // the largest value the six bits hold.
  const uint32_t prim = t == VK_PRIMITIVE_TOPOLOGY_PATCH_LIST ? 31 + dyn.tessellation.patch_control_points
                        : t < 11                              ? kPrimType[t]
                                                              : 0;
  uint32_t w = (prim & 0x3f) | src << 6 | 1u << 8 | (cmd->state.index_size & 3) << 10;
  const uint32_t mode = tess_mode(cmd);
  // The field counts from zero while tess_mode counts from one, so mode 2 adds 1 << 12 and the
  // enable bit 17.
  if (mode >= 1 && mode <= 3) w |= (mode - 1) << 12 | 1u << 17;
  if (variant(cmd, KO_STAGE_SLOT_GEOMETRY)) w |= 1u << 16;
  return w;
}

// Reads the buffer object, so the handle must be valid. The indirect forms without a count buffer
// pass an address of 0 instead of calling this.
uint64_t buffer_address(VkBuffer buffer, VkDeviceSize offset) {
  return ko_buffer_from_handle(buffer)->iova + offset;
}

void emit_address(ko_cs *cs, uint64_t a) { ko_cs_emit_u64(cs, a); }

// Indirect and count draws read their arguments with the command
// processor, which must first see earlier writes land.
void wait_for_pending_writes(ko_cmd_buffer *cmd) {
  // Moves the wait from pending to due, where draw_common looks for flushes to emit. It therefore
  // has to run before ko6_draw_common; called later, the wait would come after the draw that
  // needed it.
  ko_cache_state &c = cmd->state.renderpass_cache;
  if (!(c.pending_bits & KO_FLUSH_WAIT_FOR_ME)) return;
  c.pending_bits &= ~uint32_t(KO_FLUSH_WAIT_FOR_ME);
  c.due_bits |= KO_FLUSH_WAIT_FOR_ME;
}

// Closes the event draw_common opened. A multi-draw calls it once, after its last draw.
void end_draw(ko_cmd_buffer *cmd) {
  const uint32_t traces = cmd->device->trace_context.enabled_traces;
  if (ko_tracepoint_on(traces, KO_TRACEPOINT_DRAW))
    __trace_end_draw(cmd->state.pass ? &cmd->rp_trace : &cmd->trace, traces, &cmd->draw_cs);
}

// The packet has no room for the first vertex or first instance. Those reach the hardware through
// the vertex parameter group, which must already have been sent.
void emit_direct(ko_cmd_buffer *cmd, uint32_t instances, uint32_t vertices) {
  ko_cs *cs = &cmd->draw_cs;
  ko_cs_emit_pkt7(cs, CP_DRAW_INDX_OFFSET, 3);
  ko_cs_emit_dword(cs, draw_initiator(cmd, SRC_AUTO));
  ko_cs_emit_dword(cs, instances);
  ko_cs_emit_dword(cs, vertices);
}

// Seven dwords, two of them the index buffer address. The vertex offset travels in the vertex
// parameter group, while first_index is part of the packet.
void emit_indexed(ko_cmd_buffer *cmd, uint32_t instances, uint32_t indices, uint32_t first_index) {
  ko_cs *cs = &cmd->draw_cs;
  ko_cs_emit_pkt7(cs, CP_DRAW_INDX_OFFSET, 7);
  ko_cs_emit_dword(cs, draw_initiator(cmd, SRC_INDEX_BUFFER));
  ko_cs_emit_dword(cs, instances);
  ko_cs_emit_dword(cs, indices);
  ko_cs_emit_dword(cs, first_index);
  emit_address(cs, cmd->state.index_va);
  ko_cs_emit_dword(cs, cmd->state.max_index_count);
}

// The vertex stage's driver-parameter offset as indirect packets carry it.
uint32_t indirect_off(const ko_cmd_buffer *cmd) { return (vs_params_offset(cmd) & 0x3fff) << 8; }

// Group 13 again between the draws of a multi-draw when the parameters moved.
void resend_vs_params(ko_cmd_buffer *cmd) {
  // ko6_draw_common has cleared the bit, so it is set here only if ko6_emit_vs_params built a new
  // group since. A draw with unchanged parameters sends nothing.
  if (!(cmd->state.dirty & KO_CMD_DIRTY_VS_PARAMS)) return;
  ko_cs_emit_pkt7(&cmd->draw_cs, KO_CP_SET_DRAW_STATE, 3);
  ko_cs_emit_draw_state(&cmd->draw_cs, cmd->device, KO_DSG_VS_PARAMS, cmd->state.vs_params);
  // The entry is out, so the bit must not make the next draw send it again.
  cmd->state.dirty &= ~uint32_t(KO_CMD_DIRTY_VS_PARAMS);
}

// The application chooses the stride, which may be larger than T, so ordinary array indexing would
// land in the wrong place. With a stride of 16, element 2 is at byte 32. The product is taken in
// size_t so that a large index does not wrap at 32 bits.
template <typename T> const T &nth(const T *first, uint32_t i, uint32_t stride) {
  return *reinterpret_cast<const T *>(reinterpret_cast<const uint8_t *>(first) + size_t(i) * stride);
}

// The four indirect forms: the command processor reads the draws (and their
// count) from memory and writes the vertex parameters itself.
struct indirect_draw {
  // With count set, the number of draws is read at count_address and draws is its upper limit.
  // Without it, count_address is ignored and draws is the exact number.
  bool indexed, count;
  uint64_t args, count_address;
  uint32_t draws, stride;
};

template <chip CHIP> void draw_indirect(ko_cmd_buffer *cmd, const indirect_draw &d) {
  // The order of these three calls matters: the emptied parameter group and the wait have to be
  // marked before ko6_draw_common, which is what sends them.
  ko6_emit_empty_vs_params<CHIP>(cmd);
  if (d.count || info_of(cmd).indirect_draw_wfm_quirk) wait_for_pending_writes(cmd);
  ko6_draw_common<CHIP>(cmd, &cmd->draw_cs, d.indexed, 0);
  ko_cs *cs = &cmd->draw_cs;
  const uint32_t kind = d.indexed ? (d.count ? 7 : 4) : (d.count ? 6 : 2);
  // The base of 6 is three control dwords, a two-dword argument address and the stride. The index
  // buffer adds 3 and the count address 2, so an indexed draw with a count has 11.
  ko_cs_emit_pkt7(cs, CP_DRAW_INDIRECT_MULTI, 6 + 3 * d.indexed + 2 * d.count);
  ko_cs_emit_dword(cs, draw_initiator(cmd, d.indexed ? SRC_INDEX_BUFFER : SRC_AUTO));
  // The form goes in the low bits and the parameter offset starts at bit 8, so form 7 with an
  // offset of 10 gives 0xa07. An offset of 0 means the stage reads no parameters.
  ko_cs_emit_dword(cs, kind | indirect_off(cmd));
  ko_cs_emit_dword(cs, d.draws);
  if (d.indexed) {
    emit_address(cs, cmd->state.index_va);
    ko_cs_emit_dword(cs, cmd->state.max_index_count);
  }
  emit_address(cs, d.args);
  if (d.count) emit_address(cs, d.count_address);
  ko_cs_emit_dword(cs, d.stride);
  end_draw(cmd);
}

} // namespace

template <chip CHIP>
void ko_CmdDraw(VkCommandBuffer commandBuffer, uint32_t vertexCount, uint32_t instanceCount, uint32_t firstVertex,
                uint32_t firstInstance) {
  ko_cmd_buffer *cmd = ko_cmd_buffer_from_handle(commandBuffer);
  // The direct draws all follow this order: parameters, preparation, draw packet, end of trace.
  // The draw index of a single draw is 0.
  ko6_emit_vs_params<CHIP>(cmd, 0, firstVertex, firstInstance);
  ko6_draw_common<CHIP>(cmd, &cmd->draw_cs, false, vertexCount);
  emit_direct(cmd, instanceCount, vertexCount);
  end_draw(cmd);
}

template <chip CHIP>
void ko_CmdDrawMultiEXT(VkCommandBuffer commandBuffer, uint32_t drawCount, const VkMultiDrawInfoEXT *pVertexInfo,
                        uint32_t instanceCount, uint32_t firstInstance, uint32_t stride) {
  // Returns before pVertexInfo is read, since the first element is used unconditionally below.
  if (!drawCount) return;
  ko_cmd_buffer *cmd = ko_cmd_buffer_from_handle(commandBuffer);
  uint32_t count = 0;
  // The largest vertex count of the list, worked out only with a tessellation control shader;
  // otherwise 0 is passed on.
  if (variant(cmd, KO_STAGE_SLOT_TESS_CTRL))
    for (uint32_t i = 0; i < drawCount; i++) count = std::max(count, nth(pVertexInfo, i, stride).vertexCount);
  ko6_emit_vs_params<CHIP>(cmd, 0, pVertexInfo->firstVertex, firstInstance);
  ko6_draw_common<CHIP>(cmd, &cmd->draw_cs, false, count);
  for (uint32_t i = 0; i < drawCount; i++) {
    const VkMultiDrawInfoEXT &draw = nth(pVertexInfo, i, stride);
    // The first draw's parameters went out with the preparation above. Later draws share all other
    // state, so they resend just the parameter group, with i as the draw index.
    if (i) {
      ko6_emit_vs_params<CHIP>(cmd, i, draw.firstVertex, firstInstance);
      resend_vs_params(cmd);
    }
    emit_direct(cmd, instanceCount, draw.vertexCount);
  }
  end_draw(cmd);
}

template <chip CHIP>
void ko_CmdDrawIndexed(VkCommandBuffer commandBuffer, uint32_t indexCount, uint32_t instanceCount,
                       uint32_t firstIndex, int32_t vertexOffset, uint32_t firstInstance) {
  ko_cmd_buffer *cmd = ko_cmd_buffer_from_handle(commandBuffer);
  // The signed offset is passed as its 32-bit pattern: -1 becomes 0xffffffff, which subtracts one
  // when added modulo 2^32.
  ko6_emit_vs_params<CHIP>(cmd, 0, uint32_t(vertexOffset), firstInstance);
  ko6_draw_common<CHIP>(cmd, &cmd->draw_cs, true, indexCount);
  emit_indexed(cmd, instanceCount, indexCount, firstIndex);
  end_draw(cmd);
}

template <chip CHIP>
void ko_CmdDrawMultiIndexedEXT(VkCommandBuffer commandBuffer, uint32_t drawCount,
                               const VkMultiDrawIndexedInfoEXT *pIndexInfo, uint32_t instanceCount,
                               uint32_t firstInstance, uint32_t stride, const int32_t *pVertexOffset) {
  if (!drawCount) return;
  ko_cmd_buffer *cmd = ko_cmd_buffer_from_handle(commandBuffer);
  uint32_t count = 0;
  if (variant(cmd, KO_STAGE_SLOT_TESS_CTRL))
    for (uint32_t i = 0; i < drawCount; i++) count = std::max(count, nth(pIndexInfo, i, stride).indexCount);
  // A non-null pVertexOffset replaces the offsets of all the draws; otherwise each draw uses its
  // own.
  auto offset_of = [&](uint32_t i) {
    return uint32_t(pVertexOffset ? *pVertexOffset : nth(pIndexInfo, i, stride).vertexOffset);
  };
  ko6_emit_vs_params<CHIP>(cmd, 0, offset_of(0), firstInstance);
  ko6_draw_common<CHIP>(cmd, &cmd->draw_cs, true, count);
  for (uint32_t i = 0; i < drawCount; i++) {
    const VkMultiDrawIndexedInfoEXT &draw = nth(pIndexInfo, i, stride);
    if (i) {
      ko6_emit_vs_params<CHIP>(cmd, i, offset_of(i), firstInstance);
      resend_vs_params(cmd);
    }
    emit_indexed(cmd, instanceCount, draw.indexCount, draw.firstIndex);
  }
  end_draw(cmd);
}

template <chip CHIP>
void ko_CmdDrawIndirect(VkCommandBuffer commandBuffer, VkBuffer buffer, VkDeviceSize offset, uint32_t drawCount,
                        uint32_t stride) {
  draw_indirect<CHIP>(ko_cmd_buffer_from_handle(commandBuffer),
                      {false, false, buffer_address(buffer, offset), 0, drawCount, stride});
}

template <chip CHIP>
void ko_CmdDrawIndexedIndirect(VkCommandBuffer commandBuffer, VkBuffer buffer, VkDeviceSize offset,
                               uint32_t drawCount, uint32_t stride) {
  draw_indirect<CHIP>(ko_cmd_buffer_from_handle(commandBuffer),
                      {true, false, buffer_address(buffer, offset), 0, drawCount, stride});
}

template <chip CHIP>
void ko_CmdDrawIndirectCount(VkCommandBuffer commandBuffer, VkBuffer buffer, VkDeviceSize offset,
                             VkBuffer countBuffer, VkDeviceSize countBufferOffset, uint32_t maxDrawCount,
                             uint32_t stride) {
  draw_indirect<CHIP>(ko_cmd_buffer_from_handle(commandBuffer),
                      {false, true, buffer_address(buffer, offset), buffer_address(countBuffer, countBufferOffset),
                       maxDrawCount, stride});
}

template <chip CHIP>
void ko_CmdDrawIndexedIndirectCount(VkCommandBuffer commandBuffer, VkBuffer buffer, VkDeviceSize offset,
                                    VkBuffer countBuffer, VkDeviceSize countBufferOffset, uint32_t maxDrawCount,
                                    uint32_t stride) {
  draw_indirect<CHIP>(ko_cmd_buffer_from_handle(commandBuffer),
                      {true, true, buffer_address(buffer, offset), buffer_address(countBuffer, countBufferOffset),
                       maxDrawCount, stride});
}

template <chip CHIP>
void ko_CmdDrawIndirectByteCountEXT(VkCommandBuffer commandBuffer, uint32_t instanceCount, uint32_t firstInstance,
                                    VkBuffer counterBuffer, VkDeviceSize counterBufferOffset, uint32_t counterOffset,
                                    uint32_t vertexStride) {
  ko_cmd_buffer *cmd = ko_cmd_buffer_from_handle(commandBuffer);
  // There is no first vertex in this command, so the vertex offset is 0.
  ko6_emit_vs_params<CHIP>(cmd, 0, 0, firstInstance);
  // The command processor reads the counter from memory, where an earlier transform feedback may
  // have just written it, so the wait is requested whatever the device's quirks.
  wait_for_pending_writes(cmd);
  ko6_draw_common<CHIP>(cmd, &cmd->draw_cs, false, 0);
  ko_cs *cs = &cmd->draw_cs;
  ko_cs_emit_pkt7(cs, CP_DRAW_AUTO, 6);
  ko_cs_emit_dword(cs, draw_initiator(cmd, SRC_XFB_COUNT));
  ko_cs_emit_dword(cs, instanceCount);
  // The vertex count comes from the counter at execution time: its value less counterOffset,
  // divided by the stride. A counter of 480 with offset 0 and stride 16 draws 30 vertices.
  emit_address(cs, buffer_address(counterBuffer, counterBufferOffset));
  ko_cs_emit_dword(cs, counterOffset);
  // Later generations take the stride in dwords.
  ko_cs_emit_dword(cs, CHIP == A6XX ? vertexStride : vertexStride >> 2);
  end_draw(cmd);
}

// The template bodies are in this source file, so other files can link only to the instances named
// here. A template that they call needs a line in this list, and a new generation needs a use of
// the macro below.
#define KO_INSTANTIATE(C)                                                                                          \
  template uint32_t ko6_ztest_mode<C>(ko_cmd_buffer *);                                                            \
  template uint32_t ko6_lrz_group_size<C>(const ko_device *);                                                      \
  template void ko6_draw_common<C>(ko_cmd_buffer *, ko_cs *, bool, uint32_t);                                      \
  template void ko6_emit_vs_params<C>(ko_cmd_buffer *, uint32_t, uint32_t, uint32_t);                              \
  template void ko6_emit_empty_vs_params<C>(ko_cmd_buffer *);                                                      \
  template void ko_CmdDraw<C>(VkCommandBuffer, uint32_t, uint32_t, uint32_t, uint32_t);                            \
  template void ko_CmdDrawMultiEXT<C>(VkCommandBuffer, uint32_t, const VkMultiDrawInfoEXT *, uint32_t, uint32_t,   \
                                      uint32_t);                                                                   \
  template void ko_CmdDrawIndexed<C>(VkCommandBuffer, uint32_t, uint32_t, uint32_t, int32_t, uint32_t);            \
  template void ko_CmdDrawMultiIndexedEXT<C>(VkCommandBuffer, uint32_t, const VkMultiDrawIndexedInfoEXT *,         \
                                             uint32_t, uint32_t, uint32_t, const int32_t *);                       \
  template void ko_CmdDrawIndirect<C>(VkCommandBuffer, VkBuffer, VkDeviceSize, uint32_t, uint32_t);                \
  template void ko_CmdDrawIndexedIndirect<C>(VkCommandBuffer, VkBuffer, VkDeviceSize, uint32_t, uint32_t);         \
  template void ko_CmdDrawIndirectCount<C>(VkCommandBuffer, VkBuffer, VkDeviceSize, VkBuffer, VkDeviceSize,        \
                                           uint32_t, uint32_t);                                                    \
  template void ko_CmdDrawIndexedIndirectCount<C>(VkCommandBuffer, VkBuffer, VkDeviceSize, VkBuffer,               \
                                                  VkDeviceSize, uint32_t, uint32_t);                               \
  template void ko_CmdDrawIndirectByteCountEXT<C>(VkCommandBuffer, uint32_t, uint32_t, VkBuffer, VkDeviceSize,     \
                                                  uint32_t, uint32_t);
KO_INSTANTIATE(A6XX)
KO_INSTANTIATE(A7XX)
KO_INSTANTIATE(A8XX)
#undef KO_INSTANTIATE

// Entry points: the generation's instance, chosen per device.
#define KO_CMD(name, params, ...)                                                                                 \
  VKAPI_ATTR void VKAPI_CALL ko_##name params {                                                                  \
    KO_CALL_CHIP(ko_cmd_buffer_from_handle(commandBuffer)->device, ko_##name, commandBuffer, __VA_ARGS__);       \
  }
KO_CMD(CmdDraw, (VkCommandBuffer commandBuffer, uint32_t v, uint32_t i, uint32_t fv, uint32_t fi), v, i, fv, fi)
KO_CMD(CmdDrawMultiEXT,
       (VkCommandBuffer commandBuffer, uint32_t n, const VkMultiDrawInfoEXT *info, uint32_t i, uint32_t fi,
        uint32_t stride),
       n, info, i, fi, stride)
KO_CMD(CmdDrawIndexed,
       (VkCommandBuffer commandBuffer, uint32_t c, uint32_t i, uint32_t first, int32_t vo, uint32_t fi), c, i,
       first, vo, fi)
KO_CMD(CmdDrawMultiIndexedEXT,
       (VkCommandBuffer commandBuffer, uint32_t n, const VkMultiDrawIndexedInfoEXT *info, uint32_t i, uint32_t fi,
        uint32_t stride, const int32_t *vo),
       n, info, i, fi, stride, vo)
KO_CMD(CmdDrawIndirect,
       (VkCommandBuffer commandBuffer, VkBuffer b, VkDeviceSize o, uint32_t n, uint32_t stride), b, o, n, stride)
KO_CMD(CmdDrawIndexedIndirect,
       (VkCommandBuffer commandBuffer, VkBuffer b, VkDeviceSize o, uint32_t n, uint32_t stride), b, o, n, stride)
KO_CMD(CmdDrawIndirectCount,
       (VkCommandBuffer commandBuffer, VkBuffer b, VkDeviceSize o, VkBuffer cb, VkDeviceSize co, uint32_t n,
        uint32_t stride),
       b, o, cb, co, n, stride)
KO_CMD(CmdDrawIndexedIndirectCount,
       (VkCommandBuffer commandBuffer, VkBuffer b, VkDeviceSize o, VkBuffer cb, VkDeviceSize co, uint32_t n,
        uint32_t stride),
       b, o, cb, co, n, stride)
KO_CMD(CmdDrawIndirectByteCountEXT,
       (VkCommandBuffer commandBuffer, uint32_t i, uint32_t fi, VkBuffer b, VkDeviceSize bo, uint32_t co,
        uint32_t stride),
       i, fi, b, bo, co, stride)
#undef KO_CMD
