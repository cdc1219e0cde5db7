// The binning pass and the visibility streams of tiled rendering, and the
// device's bin preambles.
#include "zelphi/vulkan/ko_binning.h"

#include <algorithm>

#include "util/u_trace.h"
#include "vulkan/runtime/vk_log.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_clear_blit.h"
#include "zelphi/vulkan/ko_cs.h"
#include "zelphi/vulkan/ko_cs_lists.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_fdm.h"
#include "zelphi/vulkan/ko_physical_device.h"
#include "zelphi/vulkan/ko_render_pass.h"
#include "zelphi/vulkan/ko_tile_select.h"
#include "zelphi/vulkan/ko_tiling.h"
#include "zelphi/vulkan/ko_trace.h"

namespace {

// Lays out the visibility streams, records the binning pass that fills them, and builds the
// command sequences run at the start of bins. ko_init_vsc_layout must come first, as it fixes the
// command buffer's stream pitches; the buffer layout, the stream addresses, the binning registers
// and the overflow test all derive from them. The control loop spans command buffers: a binning
// pass that runs out of room makes the GPU store its pitch in a device-wide word, and a later
// ko_init_vsc_layout reads that word and enlarges the pitch.
constexpr uint32_t CP_COND_WRITE5 = 0x45;
constexpr uint32_t CP_SET_BIN_DATA5_OFFSET = 0x56;
// Bytes at the end of each pipe's stream that stay outside the limit. Growing a pitch to 2 * pitch
// - 64 exactly doubles the usable part: 4096 becomes 8128, and 4032 usable bytes become 8064.
constexpr uint32_t VSC_SLACK = 64;
constexpr uint32_t BIN_PREAMBLE_DWORDS = 256;

uint32_t pipe_count(const ko_device *device) {
  // Bounds the device's count by the size of the driver's per-pipe arrays.
  return std::min(device->physical_device->info->num_vsc_pipes, KO_MAX_VSC_PIPES);
}

// The views density-map patchpoints are applied for.
uint32_t fdm_views(const ko_cmd_buffer *cmd) {
  const auto *pass = static_cast<const ko_render_pass *>(cmd->state.pass);
  const auto *fb = static_cast<const ko_framebuffer *>(cmd->state.framebuffer);
  uint32_t v = pass ? pass->view_count : 0;
  // The same rule as in the bin configuration: layers count as views only for per-layer density,
  // and the result is at least one.
  if (!v) v = pass && pass->per_layer_density && fb ? fb->layers : 1;
  return std::clamp(v, 1u, KO_MAX_VIEWS);
}

} // namespace

ko_vsc_layout ko_vsc_layout_of(const ko_cmd_buffer *cmd) {
  // The buffer holds all large streams, then all small ones, then two arrays of four bytes per
  // pipe. With two pipes, s = 100 and l = 200, the bases are 0, 400, 600 and 608, and the copy
  // size is 616. The 64-bit count keeps the products from wrapping before they are narrowed.
  const uint64_t n = pipe_count(cmd->device);
  const uint32_t s = cmd->vsc_draw_strm_pitch, l = cmd->vsc_prim_strm_pitch;
  ko_vsc_layout v = {};
  v.small_pitch = s, v.large_pitch = l;
  v.large_base = 0;
  v.small_base = uint32_t(n * l);
  v.sizes_base = uint32_t(n * (s + l));
  v.state_base = uint32_t(n * (s + l) + 4 * n);
  v.copy_size = n * (s + l) + 8 * n;
  return v;
}

void ko_init_vsc_layout(ko_cmd_buffer *cmd) {
  // Later calls return here until the flag is reset, so the pitches stay the same for everything
  // already recorded with them.
  if (cmd->state.vsc_initialized) return;
  ko_device *device = cmd->device;
  // The GPU writes the overflow words whenever a binning pass overflows;
  // what it has not written yet a later command buffer sees.
  const auto *global = static_cast<const volatile uint8_t *>(device->global_bo->map);
  // The pitches belong to the device and are shared by all its command buffers, so testing,
  // growing and copying them happens under one lock.
  mtx_lock(&device->device_mutex);
  const uint32_t small = *reinterpret_cast<const volatile uint32_t *>(global + KO_GLOBAL_VSC_SMALL_OVERFLOW);
  const uint32_t large = *reinterpret_cast<const volatile uint32_t *>(global + KO_GLOBAL_VSC_LARGE_OVERFLOW);
  // The overflow word holds the pitch that was too small. Once the pitch has grown beyond it, the
  // old word no longer triggers: 4096 grows a pitch of 4096 to 8128, and the next reader finds
  // 4096 below 8128.
  if (small >= device->vsc_draw_strm_pitch) device->vsc_draw_strm_pitch = 2 * device->vsc_draw_strm_pitch - VSC_SLACK;
  if (large >= device->vsc_prim_strm_pitch) device->vsc_prim_strm_pitch = 2 * device->vsc_prim_strm_pitch - VSC_SLACK;
  cmd->vsc_draw_strm_pitch = device->vsc_draw_strm_pitch;
  cmd->vsc_prim_strm_pitch = device->vsc_prim_strm_pitch;
  mtx_unlock(&device->device_mutex);
  // Only ever raised here, so the size covers the largest layout this command buffer has used.
  cmd->vsc_size = std::max(cmd->vsc_size, ko_vsc_layout_of(cmd).copy_size);
  cmd->state.vsc_initialized = true;
}

void ko_emit_vsc_address(ko_cmd_buffer *cmd, ko_cs *cs, uint32_t offset) {
  // The packet header reserved the room, so the place stays put.
  if (cs->error == VK_SUCCESS) {
    // Remembers where the address sits, for both CPU and GPU, along with its offset and the
    // current stream count, so that the final address can be filled in later.
    const ko_vis_stream_patchpoint p = {cmd->state.vis_stream_count, 0, reinterpret_cast<uint64_t *>(cs->cur),
                                        ko_cs_get_cur_iova(cs), offset};
    if (auto *slot = util_dynarray_grow(&cmd->vis_stream_patchpoints, ko_vis_stream_patchpoint, 1))
      *slot = p;
    else
      ko_cmd_set_error(cmd, vk_error(cmd, VK_ERROR_OUT_OF_HOST_MEMORY));
  }
  // Written even when the patchpoint could not be stored, so the packet keeps the length its
  // header announced. Until it is patched the value is just the offset.
  ko_cs_emit_u64(cs, offset);
}

template <chip CHIP> void ko_emit_vsc(ko_cmd_buffer *cmd, ko_cs *cs) {
  const ko_vsc_layout v = ko_vsc_layout_of(cmd);
  // A6XX takes each address through its own register write. Later chips take one packet of three
  // index and address pairs, 3 * (1 + 2) = 9 dwords. Either way three patchpoints are recorded.
  if constexpr (CHIP == A6XX) {
    ko_cs_emit_pkt4(cs, 0xc03, 2);
    ko_emit_vsc_address(cmd, cs, v.sizes_base);
    ko_cs_emit_pkt4(cs, 0xc30, 2);
    ko_emit_vsc_address(cmd, cs, v.large_base);
    ko_cs_emit_pkt4(cs, 0xc34, 2);
    ko_emit_vsc_address(cmd, cs, v.small_base);
  } else {
    ko_cs_emit_pkt7(cs, CP_SET_BIN_DATA5_OFFSET, 9);
    ko_cs_emit_dword(cs, 8);
    ko_emit_vsc_address(cmd, cs, v.small_base);
    ko_cs_emit_dword(cs, 9);
    ko_emit_vsc_address(cmd, cs, v.sizes_base);
    ko_cs_emit_dword(cs, 10);
    ko_emit_vsc_address(cmd, cs, v.large_base);
  }
}

bool ko_prim_counters_before_pass(const ko_cmd_state &s) {
  return s.prims_generated_query_outside_pass || s.prim_counters_running > 0;
}

bool ko_pass_needs_binning(const ko_cmd_state &s) {
  // Any of these makes the pass count as binned even if the chosen pipe layout does not ask for
  // it.
  return s.rp.xfb_used || s.rp.has_prim_generated_query || s.rp.has_prim_counter_query ||
         ko_prim_counters_before_pass(s);
}

void ko6_emit_bin_size_gmem(ko_cmd_buffer *cmd, ko_cs *cs, VkExtent2D span, uint32_t location, bool) {
  const zp_dev_info *info = cmd->device->physical_device->info;
  const ko_cmd_state &s = cmd->state;
  const ko_tiling_config *tiling = s.tiling;
  const ko_vsc_config *vsc = ko_select_vsc_config(cmd, tiling);
  // Affects only the feedback mask: 3 with binning and 2 without it, or 0 on GPUs that lack the
  // feedback.
  const bool binning = ko_pass_needs_binning(s) || (vsc->binning_allowed && vsc->use_binning);
  // Any location other than zero is given a size of zero; for location zero the tile is multiplied
  // by the merged bin's span, so a 256-wide tile with span 2 gives 512.
  const uint32_t w = location ? 0 : tiling->tile_size.width * span.width;
  const uint32_t h = location ? 0 : tiling->tile_size.height * span.height;
  ko6_emit_bin_size<A6XX>(cs, w, h,
                          {.mode = 0, .lrz_write_off = !info->has_lrz_feedback, .buffers_location = location,
                           .lrz_feedback_mask = !info->has_lrz_feedback ? 0u : binning ? 3u : 2u, .last = false});
}

template <chip CHIP> void emit_vsc_overflow_test(ko_cmd_buffer *cmd, ko_cs *cs) {
  const ko_vsc_config *vsc = ko_select_vsc_config(cmd, cmd->state.tiling);
  const uint64_t global = cmd->device->global_bo->iova;
  // Only the pipes the grid uses are tested.
  const uint32_t pipes = std::min(vsc->pipe_grid.width * vsc->pipe_grid.height, KO_MAX_VSC_PIPES);
  struct Stream {
    uint32_t size_reg, pitch;
    uint64_t word;
  };
  // Both entries have one size register per pipe, at consecutive numbers. All pipes of a stream
  // share one overflow word and store the same pitch, so it does not matter how many overflow or
  // in what order.
  const Stream streams[2] = {{0xc78, cmd->vsc_draw_strm_pitch, global + KO_GLOBAL_VSC_SMALL_OVERFLOW},
                             {0xc58, cmd->vsc_prim_strm_pitch, global + KO_GLOBAL_VSC_LARGE_OVERFLOW}};
  for (uint32_t i = 0; i < pipes; i++) {
    // When the pipe's stream size reached the pitch less its slack, the
    // pitch goes into the overflow word.
    for (const Stream &st : streams)
      ko_cs_emit_pkt(cs, CP_COND_WRITE5,
                     {0x105, st.size_reg + i, 0, st.pitch - VSC_SLACK, 0xffffffff, uint32_t(st.word),
                      uint32_t(st.word >> 32), st.pitch});
  }
  ko_cs_emit_pkt(cs, 0x12, {});
}

template <chip CHIP>
void ko6_emit_binning_pass(ko_cmd_buffer *cmd, ko_cs *cs, const VkOffset2D *offsets, bool concurrent,
                           ko_autotune::rp_entry *entry) {
  const ko_cmd_state &s = cmd->state;
  // Paired with end_binning at the end; everything recorded in between is accounted to this entry.
  cmd->device->autotune->begin_binning(cs, entry);
  const auto *fb = static_cast<const ko_framebuffer *>(s.framebuffer);
  const ko_tiling_config *tiling = s.tiling;
  const ko_vsc_config *vsc = ko_select_vsc_config(cmd, tiling);
  const uint32_t tw = tiling->tile_size.width, th = tiling->tile_size.height;
  const uint32_t fw = fb ? fb->width : 0, fh = fb ? fb->height : 0;

  // The patched words of a one-time command buffer still hold what was
  // recorded with them, which is what binning without offsets needs.
  const bool one_time = cmd->usage_flags & VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  // Rewriting is needed with offsets, or when the commands may run again, since the words may then
  // still hold the values of the last bin drawn.
  if (cmd->fdm_bin_patchpoints.size && (offsets || !one_time)) {
    const uint32_t views = fdm_views(cmd);
    VkRect2D rects[KO_MAX_VIEWS] = {};
    VkOffset2D hw_offsets[KO_MAX_VIEWS] = {};
    ko_tile_config tile = {};
    for (uint32_t v = 0; v < views; v++) {
      tile.frag_area[v] = {1, 1};
      int32_t ax = 0, ay = 0;
      if (offsets && !s.rp.shared_viewport)
        ax = ko_fdm_grid_shift(offsets[v].x, int32_t(tw)), ay = ko_fdm_grid_shift(offsets[v].y, int32_t(th));
      // The rectangle starts before the origin by the grid shift and grows by the same amount, so
      // its far edge stays at the framebuffer's: width 100 and shift 27 give -27 to 100.
      rects[v] = {{-ax, -ay}, {fw + uint32_t(ax), fh + uint32_t(ay)}};
    }
    util_dynarray_foreach (&cmd->fdm_bin_patchpoints, ko_fdm_bin_patchpoint, pp) {
      if (pp->flags & KO_PATCH_NOT_IN_BINNING) continue;
      // Two dwords of address plus the patched words, so apply has to write exactly pp->size
      // dwords.
      ko_cs_emit_pkt7(cs, KO_CP_MEM_WRITE, pp->size + 2);
      ko_cs_emit_u64(cs, pp->iova);
      pp->apply(cmd, cs, pp->data, {0, 0}, hw_offsets, views, &tile, rects, true);
    }
    ko_cs_emit_pkt(cs, 0x12, {});
    ko_cs_emit_pkt(cs, 0x13, {});
  }

  // A shifted grid can reach up to one tile further, so the scissor grows by a whole tile. Its
  // corners are inclusive: width 1920 with tiles of 256 ends at 2175.
  const uint32_t grow_w = offsets ? tw : 0, grow_h = offsets ? th : 0;
  ko6_emit_window_scissor<CHIP>(cs, 0, 0, fw + grow_w - 1, fh + grow_h - 1);

  ko_cs_emit_pkt(cs, 0x65, {2});
  // This packet and the next are sent again with 0 after the overflow test, so both settings hold
  // only for the binning pass.
  ko_cs_emit_pkt(cs, 0x64, {1});
  ko_cs_emit_pkt(cs, 0x63, {1});
  ko_cs_emit_pkt(cs, 0x26, {});
  ko_cs_emit_regs(cs, 0xa007, {1});

  // Width goes in units of 32 and height in units of 16 from bit 8 up; the mask drops height bits
  // that would run into the width. A 256 x 128 tile gives 0x808.
  ko_cs_emit_regs(cs, 0xc02, {((th << 4) & ~0xffu) | (tw >> 5)});
  // Grid size in bins, with the width from bit 1 and the height from bit 11: 4 x 3 gives 0x1808.
  ko_cs_emit_regs(cs, 0xc06, {vsc->tile_grid.width << 1 | vsc->tile_grid.height << 11});
  const uint32_t pipes = pipe_count(cmd->device);
  // Covers all pipes of the device, not just those of this grid, so none keeps a rectangle from an
  // earlier pass.
  ko_cs_emit_pkt4(cs, 0xc10, pipes);
  for (uint32_t i = 0; i < pipes; i++) ko_cs_emit_dword(cs, vsc->pipe_rect[i]);

  const uint32_t l = cmd->vsc_prim_strm_pitch, sp = cmd->vsc_draw_strm_pitch;
  // Each pitch is followed by its limit, which is the same bound the overflow test compares
  // against.
  ko_cs_emit_regs(cs, 0xc32, {l, l - VSC_SLACK});
  ko_cs_emit_regs(cs, 0xc36, {sp, sp - VSC_SLACK});
  if (CHIP != A6XX) ko_cs_emit_regs(cs, 0xd08, {0});

  ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_BINNING_START);
  ko_cs_emit_regs(cs, 0x8890, {0});
  ko_cs_emit_regs(cs, 0xb307, {0});

  const uint32_t traces = cmd->device->trace_context.enabled_traces;
  const uint64_t group = concurrent ? KO_TRACEPOINT_CONCURRENT_BINNING_IB : KO_TRACEPOINT_BINNING_IB;
  // Evaluated once so that the start and end trace points are emitted as a pair.
  const bool traced = ko_tracepoint_on(traces, group);
  if (traced) {
    if (concurrent) __trace_start_concurrent_binning_ib(&cmd->trace, traces, cs, cmd);
    else __trace_start_binning_ib(&cmd->trace, traces, cs, cmd);
  }
  // Runs the same draw stream that the bins use, here to produce visibility.
  ko_cs_call_stream(cs, &cmd->draw_cs);
  // The draws execute here as well as in the bins, so the trace points recorded with them are
  // copied for this run.
  ko_clone_trace_range<CHIP>(cmd, cs, &cmd->trace, cmd->rp_trace_start, u_trace_end_iterator(&cmd->rp_trace));
  if (traced) {
    if (concurrent) __trace_end_concurrent_binning_ib(&cmd->trace, traces, cs);
    else __trace_end_binning_ib(&cmd->trace, traces, cs);
  }

  ko_cs_emit_pkt(cs, KO_CP_SET_DRAW_STATE, {0x0a020000, 0, 0});
  ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_BINNING_END);
  ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_CACHE_CLEAN);
  ko_cs_emit_pkt(cs, 0x26, {});
  ko_cs_emit_pkt(cs, 0x13, {});

  // Follows the draws and the end event because it compares the stream sizes they produced.
  emit_vsc_overflow_test<CHIP>(cmd, cs);

  ko_cs_emit_pkt(cs, 0x64, {0});
  ko_cs_emit_pkt(cs, 0x63, {0});
  cmd->device->autotune->end_binning(cs, entry);
}

template <chip CHIP> void ko_emit_bin_preamble(ko_device *device, ko_cs *cs, bool binning_thread) {
  ko6_init_static_regs<CHIP>(device, cs);
  // binning_thread makes no difference on A6XX. On later chips it leaves out the CCU setup and the
  // tile render registers and keeps the static registers and the attribute buffer setup.
  if constexpr (CHIP == A6XX) {
    emit_rb_ccu_cntl<CHIP>(cs, device, true);
    // The per-pipe visibility state saved after binning comes back for
    // every bin.
    ko_cs_emit_pkt7(cs, 0x42, 3);
    ko_cs_emit_dword(cs, 0x01000c38);
    ko_cs_emit_u64(cs, device->global_bo->iova + KO_GLOBAL_VSC_STATE);
  } else {
    if (!binning_thread) emit_rb_ccu_cntl<CHIP>(cs, device, true);
    emit_vpc_attr_buf<CHIP>(cs, device, true);
    if (!binning_thread) ko7_emit_tile_render_begin_regs<CHIP>(cs);
  }
}

namespace {

template <typename Fill>
VkResult build_amble(ko_device *device, uint32_t dwords, const char *what, ko_cs_entry *out, Fill fill) {
  ko_cs sub;
  // Reserves the dwords up front, so fill must stay within them.
  VkResult result = ko_cs_begin_sub_stream_aligned(&device->sub_cs, dwords, 1, &sub);
  if (result != VK_SUCCESS) return vk_startup_errorf(device->instance, result, "%s", what);
  fill(&sub);
  *out = ko_cs_end_sub_stream(&device->sub_cs, &sub);
  // An error while filling shows up only here, as an entry without a buffer. The stream's own
  // error is reported if it has one, otherwise device memory is taken to be exhausted.
  if (!out->bo) {
    result = device->sub_cs.error != VK_SUCCESS ? device->sub_cs.error : VK_ERROR_OUT_OF_DEVICE_MEMORY;
    return vk_startup_errorf(device->instance, result, "%s", what);
  }
  return VK_SUCCESS;
}

} // namespace

VkResult ko_init_bin_preamble(ko_device *device) {
  const uint32_t chip = device->physical_device->info->chip;
  // Binds the thread choice and returns the function that build_amble calls with the new stream.
  auto preamble = [device](bool bv) {
    return [device, bv](ko_cs *cs) { KO_CALL_CHIP(device, ko_emit_bin_preamble, device, cs, bv); };
  };
  VkResult result = build_amble(device, BIN_PREAMBLE_DWORDS, "bin restore", &device->bin_preamble_entry, preamble(false));
  // The second variant, for the binning thread, is built from A7XX on, and only if the first one
  // succeeded.
  if (result == VK_SUCCESS && chip >= A7XX)
    result = build_amble(device, BIN_PREAMBLE_DWORDS, "bin restore", &device->bin_preamble_bv_entry, preamble(true));
  return result;
}

// The templates are defined in a source file, so callers elsewhere can link only against the chips
// instantiated here. A new chip needs its own line below.
#define INSTANTIATE(CHIP)                                                                                            \
  template void ko_emit_vsc<CHIP>(ko_cmd_buffer *, ko_cs *);                                                         \
  template void emit_vsc_overflow_test<CHIP>(ko_cmd_buffer *, ko_cs *);                                              \
  template void ko6_emit_binning_pass<CHIP>(ko_cmd_buffer *, ko_cs *, const VkOffset2D *, bool,                      \
                                            ko_autotune::rp_entry *);                                                \
  template void ko_emit_bin_preamble<CHIP>(ko_device *, ko_cs *, bool);
INSTANTIATE(A6XX)
INSTANTIATE(A7XX)
INSTANTIATE(A8XX)
#undef INSTANTIATE
