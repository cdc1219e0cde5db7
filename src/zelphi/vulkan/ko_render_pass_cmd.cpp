// The render-pass commands and the replay of a recorded pass: the body in
// "draw cs" runs once against memory (direct rendering) or once per tile in
// tile memory (tiled rendering), with the last subpass's stores and resolves
// added by the replay.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "vulkan/runtime/vk_alloc.h"
#include "vulkan/runtime/vk_log.h"
#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_graphics_state.h"
#include "vulkan/runtime/vk_util.h"
#include "util/ralloc.h"
#include "zelphi/vulkan/ko_attachment_ops.h"
#include "zelphi/vulkan/ko_bin_config.h"
#include "zelphi/vulkan/ko_binning.h"
#include "zelphi/vulkan/ko_clear_blit.h"
#include "zelphi/vulkan/ko_concurrent_binning.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_device_memory.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_image.h"
#include "zelphi/vulkan/ko_image_view.h"
#include "zelphi/vulkan/ko_lrz.h"
#include "zelphi/vulkan/ko_physical_device.h"
#include "zelphi/vulkan/ko_pipeline.h"
#include "zelphi/vulkan/ko_render_pass.h"
#include "zelphi/vulkan/ko_render_pass_cmd.h"
#include "zelphi/vulkan/ko_subpass.h"
#include "zelphi/vulkan/ko_tile_select.h"
#include "zelphi/vulkan/ko_tiling.h"
#include "zelphi/vulkan/ko_tracepoints.h"

namespace {

// Sets up cmd->state when a pass begins, lets the subpasses record into draw_cs and
// draw_epilogue_cs, and emits the pass into the main stream only when it ends. ko_cmd_render then
// asks the autotuner for direct or tiled rendering. The tiled path also builds a store stream,
// sets up bin visibility and walks the bins in serpentine order, calling the same recorded streams
// for each bin it renders. Cache bits raised inside the pass are kept apart and merged back at the
// end, and the per-pass arrays are freed only after the replay has read them.
const ko_render_pass *pass_of(const ko_cmd_buffer *cmd) { return static_cast<const ko_render_pass *>(cmd->state.pass); }
const ko_framebuffer *fb_of(const ko_cmd_buffer *cmd) {
  return static_cast<const ko_framebuffer *>(cmd->state.framebuffer);
}
const ko_subpass *subpass_of(const ko_cmd_buffer *cmd) {
  return static_cast<const ko_subpass *>(cmd->state.subpass);
}
// The views stored at begin win over the framebuffer's own, because an imageless framebuffer does
// not know which views the application bound for this pass.
const ko_image_view *view_of(const ko_cmd_buffer *cmd, uint32_t a) {
  if (cmd->state.attachments) return static_cast<const ko_image_view *const *>(cmd->state.attachments)[a];
  const ko_framebuffer *fb = fb_of(cmd);
  return fb && a < fb->attachment_count ? fb->attachments[a] : nullptr;
}

// The header's count is taken from the payload itself, so the two cannot disagree. Packets that
// need a helper to write an address are emitted by hand instead.
void pkt7(ko_cs *cs, uint32_t op, std::initializer_list<uint32_t> payload) {
  ko_cs_emit_pkt7(cs, op, uint32_t(payload.size()));
  for (uint32_t v : payload) ko_cs_emit_dword(cs, v);
}

// Gives every lazily allocated attachment its memory before the pass runs;
// `needed` picks the attachments the replay touches.
template <typename F> bool allocate_lazy(ko_cmd_buffer *cmd, F needed) {
  const ko_framebuffer *fb = fb_of(cmd);
  for (uint32_t i = 0; fb && i < fb->attachment_count; i++) {
    const ko_image_view *v = view_of(cmd, i);
    // Sparse images are skipped, since their memory is bound piecewise and not through one memory
    // object.
    if (!v || (v->image->vk.create_flags & VK_IMAGE_CREATE_SPARSE_BINDING_BIT) || !needed(i)) continue;
    ko_device_memory *mem = v->image->mem;
    if (!mem || mem->bo) continue;
    const VkResult r = ko_allocate_lazy_memory(cmd->device, mem);
    // The error is recorded here, and the false result makes either renderer return before it
    // emits any of its own commands.
    if (r != VK_SUCCESS) {
      ko_cmd_set_error(cmd, vk_error(cmd, r));
      return false;
    }
  }
  return true;
}

void call_entries(ko_cs *cs, const ko_cs *body) { ko_cs_call_stream(cs, body); }

// Emits nothing on A6XX or on devices without hardware bin scaling. Elsewhere both render paths
// zero the two registers before the recorded draws run; the first one has a chip-dependent
// address.
template <chip CHIP> void clear_bin_scaling(ko_cmd_buffer *cmd, ko_cs *cs) {
  if (CHIP == A6XX || !cmd->device->physical_device->info->has_hw_bin_scaling) return;
  ko_cs_emit_pkt4(cs, CHIP == A7XX ? 0x8008 : 0x8206, 1);
  ko_cs_emit_dword(cs, 0);
  ko_cs_emit_pkt4(cs, 0x88f5, 1);
  ko_cs_emit_dword(cs, 0);
}

void end_of_pass(ko_cmd_buffer *cmd, ko_cs *cs) {
  pkt7(cs, 0x43, {0x00040000, 0, 0});
  cmd->state.dirty |= 0x100000;
}

// The trace points recorded inside the pass, copied into the command
// buffer's trace where the pass runs.
template <chip CHIP> void clone_pass_trace(ko_cmd_buffer *cmd, ko_cs *cs) {
  // Direct rendering copies the range once and tiled rendering once for each bin it renders, so
  // the recorded events must stay in rp_trace until the whole replay is emitted.
  ko_clone_trace_range<CHIP>(cmd, cs, &cmd->trace, cmd->rp_trace_start, u_trace_end_iterator(&cmd->rp_trace));
}

uint32_t replay_traces(const ko_cmd_buffer *cmd, uint32_t group) { return ko_transfer_traces(cmd, group); }

// Replays the pass once over the full framebuffer: state for unbinned rendering first, then the
// recorded draws, the last subpass's resolves and the epilogue. The streams it calls must already
// be closed.
template <chip CHIP> void render_sysmem(ko_cmd_buffer *cmd, ko_autotune::rp_entry *entry) {
  ko_cs *cs = &cmd->cs;
  const ko_framebuffer *fb = fb_of(cmd);
  const zp_dev_info *info = cmd->device->physical_device->info;
  // Draws go straight to memory here, so the attachments are backed without the load and store
  // filter that the tiled path applies.
  if (!allocate_lazy(cmd, [](uint32_t) { return true; })) return;
  ko_trace_start_render_pass(cmd);
  if constexpr (CHIP == A6XX)
    ko_lrz_sysmem_begin<CHIP>(cmd, cs);
  else
    ko7_emit_concurrent_binning_sysmem<CHIP>(cmd, cs);
  // Chains joined without their pass (no framebuffer) keep the window.
  if (fb) ko6_emit_window_scissor<CHIP>(cs, 0, 0, fb->width - 1, fb->height - 1);
  {
    // Five is the upper bound of the registers written in this block: two shared ones plus three
    // on the newer chips. A6XX writes four.
    ko_crb crb = cs->crb(5);
    crb.add(0x8890, 0).add(0x88d4, 0);
    if (CHIP == A6XX) crb.add(0xb4d1, 0).add(0xb307, 0);
    else crb.add(CHIP == A7XX ? 0xab21 : 0xab07, 0).add(0xb307, 0).add(0xb2d1, 0);
  }
  const bool feedback = info->has_lrz_feedback;
  // A bin size of zero by zero goes with rendering without tiles. Without LRZ feedback, LRZ writes
  // are turned off and the feedback mask is 0; with it, writes stay on and the mask is 3.
  ko6_emit_bin_size<CHIP>(cs, 0, 0,
                          {.mode = 0, .lrz_write_off = !feedback, .buffers_location = 3,
                           .lrz_feedback_mask = feedback ? 3u : 0u, .last = false});
  if (CHIP >= A7XX) ko7_emit_sysmem_render_begin_regs<CHIP>(cmd, cs);
  pkt7(cs, 0x65, {1});
  pkt7(cs, 0x1d, {0});
  ko_emit_cache_flush_ccu<CHIP>(cmd, cs, KO_CCU_SYSMEM);
  pkt7(cs, 0x64, {1});
  pkt7(cs, 0x63, {0});
  clear_bin_scaling<CHIP>(cmd, cs);
  ko_autotune *tuner = cmd->device->autotune;
  // The true marks a direct pass, which has no tiles to count, hence the 0. The tiled path passes
  // false and the size of its tile grid.
  tuner->init_renderpass(entry, true, 0);
  tuner->begin_renderpass(cmd, cs, entry);
  // One value decides both the start and the end event, so a start is never emitted without its
  // end.
  const uint32_t ib_traces = replay_traces(cmd, KO_TRACEPOINT_DRAW_IB_SYSMEM);
  if (ib_traces) __trace_start_draw_ib_sysmem(&cmd->trace, ib_traces, cs, cmd);
  call_entries(cs, &cmd->draw_cs);
  if (ib_traces) __trace_end_draw_ib_sysmem(&cmd->trace, ib_traces, cs);
  // Subpasses left through the next-subpass command had their stores recorded at that point. Only
  // the current one, which is the last by now, still needs its resolves.
  if (subpass_of(cmd)) ko6_emit_sysmem_resolves<CHIP>(cmd, cs, subpass_of(cmd));
  call_entries(cs, &cmd->draw_epilogue_cs);
  pkt7(cs, 0x1d, {0});
  // Null bins limit this call to the metadata of subsampled attachments; the apron blits need
  // per-bin records, which direct rendering does not have.
  ko_replay_subsampled<CHIP>(cmd, cs, nullptr, nullptr, nullptr, nullptr);
  ko_lrz_sysmem_end<CHIP>(cmd, cs);
  if (CHIP >= A7XX) pkt7(cs, 0x46, {0x09040001, 5, 0, 0});
  tuner->end_renderpass(cmd, cs, entry);
  end_of_pass(cmd, cs);
  clone_pass_trace<CHIP>(cmd, cs);
  ko_trace_end_render_pass<CHIP>(cmd, false);
}

} // namespace

// Calls visit once for each tile of the grid, pipe by pipe. An empty tile or pipe grid produces no
// calls at all.
void ko_for_each_bin(const ko_vsc_config *vsc, const ko_bin_visitor &visit) {
  const VkExtent2D G = vsc->tile_grid, S = vsc->pipe_size, P = vsc->pipe_grid;
  if (!G.width || !G.height || !P.width || !P.height) return;
  for (uint32_t py = 0; py < P.height; py++)
    for (uint32_t k = 0; k < P.width; k++) {
      // Odd pipe rows run backwards. With three pipes per row, row 0 goes 0, 1, 2 and row 1 goes
      // 2, 1, 0, so the step to the next row lands on the pipe directly below.
      const uint32_t px = py % 2 == 0 ? k : P.width - 1 - k;
      const uint32_t x1 = px * S.width, y1 = py * S.height;
      // Pipes at the right and bottom edges are clipped to the grid. With 5 columns and pipes 2
      // wide, the third pipe spans 4 to 5 and holds one column; a fourth would start at 6 and is
      // skipped as empty.
      const uint32_t x2 = std::min(x1 + S.width, G.width), y2 = std::min(y1 + S.height, G.height);
      if (x1 >= x2 || y1 >= y2) continue;
      const uint32_t pipe = px + py * P.width;
      for (uint32_t y = y1; y < y2; y++)
        for (uint32_t l = 0; l < x2 - x1; l++) {
          // Only the visiting order is reversed on odd rows; the slot stays row-major within the
          // clipped pipe. For a 2-wide pipe starting at column 2 and row 0, the first visit on row
          // 1 has u = 1, which gives column 3 and slot 1 * 2 + 1 = 3.
          const uint32_t u = y % 2 == 0 ? l : x2 - x1 - 1 - l;
          visit(x1 + u, y, pipe, (y - y1) * (x2 - x1) + u);
        }
    }
}

namespace {

// Binning decides per pass: transform feedback and the queries that count
// primitives need it, otherwise the pipe layout asks for it.
bool with_binning(const ko_cmd_buffer *cmd, const ko_vsc_config *vsc) {
  return ko_pass_needs_binning(cmd->state) || (vsc->binning_allowed && vsc->use_binning);
}

// The binning pass, or the visibility of every bin set to all-visible
// without one, and the saved visibility state the bins restore.
template <chip CHIP>
void binning(ko_cmd_buffer *cmd, ko_cs *cs, const ko_vsc_config *vsc, bool binned, const VkOffset2D *offsets,
             ko_autotune::rp_entry *entry, bool concurrent) {
  const zp_dev_info *info = cmd->device->physical_device->info;
  const ko_tiling_config *tiling = cmd->state.tiling;
  // Only command buffers recorded for simultaneous use wrap the visibility address packets in
  // writeable sections; for others the lambda does nothing. Each section that is opened must be
  // closed again before unrelated packets follow.
  const bool simultaneous = cmd->usage_flags & VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT;
  auto writeable = [&](bool on) {
    if (simultaneous) ko_cs_set_writeable(cs, on);
  };
  if (binned) {
    writeable(true);
    ko_emit_vsc<CHIP>(cmd, cs);
    writeable(false);
    const bool feedback = info->has_lrz_feedback;
    ko6_emit_bin_size<CHIP>(cs, tiling->tile_size.width, tiling->tile_size.height,
                            {.mode = 1, .lrz_write_off = false, .buffers_location = 0,
                             .lrz_feedback_mask = feedback ? 2u : 0u, .last = false});
    if (CHIP == A6XX && info->has_cp_reg_write) pkt7(cs, 0x6d, {2, 0x8801, 0x90});
    ko6_emit_binning_pass<CHIP>(cmd, cs, offsets, concurrent, entry);
    if (pass_of(cmd)->stores_at_end) {
      pkt7(cs, 0x1d, {1});
      pkt7(cs, 0x23, {1});
    }
  } else if (vsc->binning_allowed && vsc->pipe_grid.width && vsc->pipe_grid.height) {
    // Without a binning pass, each pipe's visibility word is set to all ones, so a test of any
    // slot bit finds its bin visible. A pipe grid of 4 by 2 writes 8 words; the count is capped at
    // the number of pipes the hardware registers cover.
    const uint32_t n = std::min(vsc->pipe_grid.width * vsc->pipe_grid.height, KO_MAX_VSC_PIPES);
    ko_cs_emit_pkt4(cs, 0x0c38, n);
    for (uint32_t i = 0; i < n; i++) ko_cs_emit_dword(cs, 0xffffffff);
  }
  // With binning ruled out there is no visibility state to save. Newer chips still need the patch
  // point, and if that fails the error shows up in recorded_error, which render_gmem checks right
  // after this call.
  if (!vsc->binning_allowed) {
    if (CHIP != A6XX) ko7_set_thread_br_patchpoint(cmd, cs, false);
    return;
  }
  // A6XX saves the state at a fixed place in the global buffer. Newer chips use an address
  // relative to the visibility layout, which goes through ko_emit_vsc_address.
  if (CHIP == A6XX) {
    const uint64_t va = cmd->device->global_bo->iova + KO_GLOBAL_VSC_STATE;
    pkt7(cs, 0x3e, {0x00800c38, uint32_t(va), uint32_t(va >> 32)});
    return;
  }
  const uint32_t state = ko_vsc_layout_of(cmd).state_base;
  writeable(true);
  ko_cs_emit_pkt7(cs, 0x3e, 3);
  ko_cs_emit_dword(cs, 0x00800c38);
  ko_emit_vsc_address(cmd, cs, state);
  ko_cs_emit_pkt7(cs, 0x12, 0);
  ko_cs_emit_pkt7(cs, 0x13, 0);
  if (binned) {
    ko_cs_emit_thread_control(cs, 2);
    ko_lrz_after_bv<CHIP>(cmd, cs);
    pkt7(cs, 0x46, {0x00010001});
    pkt7(cs, 0x65, {0xf});
    ko_cs_emit_thread_control(cs, 1);
    pkt7(cs, 0x1b, {3});
    ko_emit_vsc<CHIP>(cmd, cs);
  } else {
    ko_cs_emit_thread_control(cs, 1);
  }
  // Uses the same state address as the 0x3e packet above, so both must be built from the same
  // state_base.
  ko_cs_emit_pkt7(cs, 0x49, 4);
  ko_cs_emit_dword(cs, info->num_vsc_pipes);
  ko_cs_emit_dword(cs, 0);
  ko_emit_vsc_address(cmd, cs, state);
  writeable(false);
}

// Replays the pass bin by bin. Whatever can fail early, such as lazy memory and the per-bin
// records, comes before the first packet in the main stream. The records in bins are owned here,
// so each exit after they exist has to free them.
template <chip CHIP> void render_gmem(ko_cmd_buffer *cmd, const VkOffset2D *offsets, ko_autotune::rp_entry *entry) {
  ko_cs *cs = &cmd->cs;
  const ko_render_pass *pass = pass_of(cmd);
  const ko_framebuffer *fb = fb_of(cmd);
  const ko_tiling_config *tiling = cmd->state.tiling;
  const ko_vsc_config *vsc = ko_select_vsc_config(cmd, tiling);
  cmd->state.tess_buffer_written = false;
  const ko_image_view *lrz_view = cmd->state.lrz.image_view;
  // An attachment that is neither loaded nor stored lives only in tile memory and needs no
  // backing. The view LRZ works with counts as touched even when the pass does not load or store
  // it.
  auto touched = [&](uint32_t i) {
    if (i < pass->attachment_count) {
      const ko_render_pass_attachment &a = pass->attachments[i];
      if (a.load || a.load_stencil || a.store || a.store_stencil) return true;
    }
    return lrz_view && view_of(cmd, i) == lrz_view;
  };
  if (!allocate_lazy(cmd, touched)) return;
  // A recording that failed is never run: its replay stops where it finds
  // the failure.
  ko_tile_config *bins = ko_replay_tile_configs(cmd, vsc, offsets);
  if (!bins && cmd->vk.recorded_error != VK_SUCCESS) return;
  // The offsets only matter together with per-bin density records. Dropping them here lets the
  // later calls treat null as the plain case.
  if (!bins) offsets = nullptr;

  // The last subpass's stores, called once per tile.
  ko_cs *ts = &cmd->tile_store_cs;
  ko_cs_begin(ts);
  // A density map makes the store commands differ from bin to bin, so the stream they share is
  // recorded as writeable.
  if (cmd->state.rp.has_fdm) ko_cs_set_writeable(ts, true);
  pkt7(ts, 0x65, {CHIP == A8XX ? 0x86u : 0x16u});
  // The stores add their resolves to this group, and it has to be emitted before the stream is
  // closed.
  ko_resolve_group group = {};
  ko6_emit_gmem_stores<CHIP>(cmd, ts, &group, subpass_of(cmd));
  ko_emit_resolve_group<CHIP>(cmd, ts, &group);
  if (cmd->state.rp.has_fdm) ko_cs_set_writeable(ts, false);
  ko_cs_end(ts);

  ko_autotune *tuner = cmd->device->autotune;
  tuner->init_renderpass(entry, false, vsc->tile_grid.width * vsc->tile_grid.height);
  const bool binned = with_binning(cmd, vsc);
  ko_emit_cache_flush_ccu<CHIP>(cmd, cs, KO_CCU_GMEM);
  // Stays false on A6XX, which has no concurrent binning path here.
  bool cb = false;
  if constexpr (CHIP >= A7XX) {
    ko7_emit_tile_render_begin_regs<CHIP>(cs);
    cb = ko7_emit_concurrent_binning_gmem<CHIP>(cmd, cs, binned);
  }
  // With concurrent binning the start event is held back until the binning commands are out,
  // further down. The two calls exclude each other, so a pass gets no second start event.
  if (!cb) ko_trace_start_render_pass(cmd);
  ko_lrz_tiling_begin<CHIP>(cmd, cs);
  ko_emit_cache_flush_ccu<CHIP>(cmd, cs, KO_CCU_GMEM);
  pkt7(cs, 0x1d, {0});
  clear_bin_scaling<CHIP>(cmd, cs);
  // Has to precede binning, which reads the layout's state_base to place the saved visibility
  // state.
  ko_init_vsc_layout(cmd);

  binning<CHIP>(cmd, cs, vsc, binned, offsets, entry, cb);
  // An unlisted patch site leaves the stream unusable: the replay ends
  // with the recording's error, as a failed lazy allocation does.
  if (CHIP >= A7XX && !vsc->binning_allowed && cmd->vk.recorded_error != VK_SUCCESS) {
    cmd->tile_store_cs.entry_count = 0;
    free(bins);
    return;
  }
  ko_lrz_before_tiles<CHIP>(cmd, cs, cb);
  if (cb) ko_trace_start_render_pass(cmd);
  tuner->begin_renderpass(cmd, cs, entry);

  const uint32_t cols = vsc->tile_grid.width;
  // One view per multiview view, else one per framebuffer layer when density varies by layer, else
  // a single one. A pass without multiview but with per-layer density on 4 layers gets 4.
  const uint32_t views = pass->view_count ? pass->view_count : pass->per_layer_density && fb ? fb->layers : 1;
  // The per-bin visibility test for stores is used only when a raw performance query is in the
  // pass, visibility state exists and some attachment has conditional loads or stores.
  const bool per_bin_test = cmd->state.rp.raw_perf_query_in_pass && vsc->binning_allowed && pass->cond_load_store_any;
  const uint32_t ib_traces = replay_traces(cmd, KO_TRACEPOINT_DRAW_IB_GMEM);
  ko_for_each_bin(vsc, [&](uint32_t x, uint32_t y, uint32_t pipe, uint32_t slot) {
    ko_tile_config local = {};
    const ko_tile_config *tile = &local;
    if (bins) {
      // Records are stored row by row over the whole tile grid, whatever order the bins are
      // visited in.
      tile = &bins[x + y * cols];
      // Merged bins are rendered by the bin that absorbed them.
      if (tile->merged_into != KO_TILE_NOT_MERGED || !tile->visible_views) return;
    } else {
      // Without a density map, a record for one unscaled, unmerged tile is built on the spot. The
      // slot becomes a single bit, so slot 5 gives pipe_slots = 32.
      local.column = x, local.row = y;
      local.width = local.height = 1;
      local.gmem_span = {1, 1};
      local.pipe_index = pipe;
      local.pipe_slots = 1u << slot;
      local.merged_into = KO_TILE_NOT_MERGED;
      ko_calc_bin_visibility(cmd, &local, offsets);
      for (uint32_t v = 0; v < std::min(views, KO_MAX_VIEWS); v++) local.frag_area[v] = {1, 1};
    }
    ko6_emit_tile_select<CHIP>(cmd, cs, tile, offsets);
    ko_lrz_before_tile<CHIP>(cmd, cs);
    if (ib_traces) __trace_start_draw_ib_gmem(&cmd->trace, ib_traces, cs, cmd);
    // When primitive counters were already running before the pass, each bin's draws are bracketed
    // by a pair of events, which must stay on either side of the call.
    const bool counters_before = ko_prim_counters_before_pass(cmd->state);
    if (counters_before) pkt7(cs, 0x46, {0xc});
    // Row-major like the records and below the tile count given to init_renderpass. With 4
    // columns, column 1 of row 2 is tile 9.
    const uint32_t tile_index = y * vsc->tile_grid.width + x;
    tuner->begin_tile(cmd, cs, entry, tile_index);
    call_entries(cs, &cmd->draw_cs);
    tuner->end_tile(cmd, cs, entry, tile_index);
    if (counters_before) pkt7(cs, 0x46, {0xb});
    if (binned) pkt7(cs, 0x65, {CHIP == A8XX ? 0x85u : 0x15u});
    // The packet has room for one bit number, so a merged bin covering several slots goes
    // untested. For pipe 3 and slot 5, bit is 5 and 5 << 20 is 0x500000, which gives 0x500c3b on
    // A6XX and 0x02540003 on newer chips.
    if (per_bin_test && std::popcount(tile->pipe_slots) == 1) {
      const uint32_t bit = uint32_t(std::countr_zero(tile->pipe_slots));
      const uint32_t word = CHIP == A6XX ? ((0x0c38 + tile->pipe_index) & 0x3ffff) | bit << 20
                                         : (tile->pipe_index & 0x3ffff) | bit << 20 | 0x02040000;
      pkt7(cs, 0x39, {word});
    }
    if (pass->stores_at_end) pkt7(cs, 0x1d, {0});
    // The stores follow the visibility test, as they are the commands it is set up for.
    call_entries(cs, ts);
    clone_pass_trace<CHIP>(cmd, cs);
    ko_cs_emit_pkt7(cs, 0x26, 0);
    pkt7(cs, 0x65, {7});
    if (ib_traces) __trace_end_draw_ib_gmem(&cmd->trace, ib_traces, cs);
  });

  call_entries(cs, &cmd->draw_epilogue_cs);
  ko_lrz_tiling_end<CHIP>(cmd, cs);
  if (binned) cmd->state.vis_stream_count++;
  const uint64_t va = cmd->device->global_bo->iova + KO_GLOBAL_EVENT_TIMESTAMP;
  if (CHIP == A6XX) {
    pkt7(cs, 0x46, {0x1a, uint32_t(va), uint32_t(va >> 32), 0});
  } else {
    pkt7(cs, 0x46, {binned ? 0x09060001u : 0x09040001u, 5, 0, 0});
    pkt7(cs, 0x46, {0x1a});
  }
  tuner->end_renderpass(cmd, cs, entry);
  end_of_pass(cmd, cs);
  // Without the apron rectangles the replay ends as a failed lazy
  // allocation does: the recorded error keeps the command buffer from use.
  if (ko_replay_subsampled<CHIP>(cmd, cs, bins, tiling, vsc, offsets)) {
    ko_trace_end_render_pass<CHIP>(cmd, true);
    if (cmd->fdm_bin_patchpoints.size) cmd->state.dirty |= 0x100;
  }
  // The store stream and the records belong to this one replay. The early exit after binning does
  // the same cleanup.
  cmd->tile_store_cs.entry_count = 0;
  free(bins);
}

} // namespace

// Emits the pass described by cmd->state into the main stream. Pass, framebuffer, views and
// recorded streams must still be in place, so callers may reset them only afterwards.
template <chip CHIP> void ko_cmd_render(ko_cmd_buffer *cmd, const VkOffset2D *offsets) {
  ko_cs_end(&cmd->draw_cs);
  ko_cs_end(&cmd->draw_epilogue_cs);
  ko_cs *cs = &cmd->cs;
  const ko_render_pass_state &rp = cmd->state.rp;
  // The tessellation buffer address is written once and then skipped while the flag holds.
  // render_gmem clears the flag, so the next pass with tessellation after a tiled one writes the
  // address again.
  if (rp.has_tess && !cmd->state.tess_buffer_written && cmd->device->tess_bo.load()) {
    cmd->state.tess_buffer_written = true;
    const uint64_t va = cmd->device->tess_bo.load()->iova;
    ko_cs_emit_pkt4(cs, CHIP == A6XX ? 0x9e08 : CHIP == A7XX ? 0x9810 : 0x9816, 2);
    ko_cs_emit_u64(cs, va);
    if (CHIP == A6XX) cmd->state.cache.due_bits |= 0x100;
  }
  uint64_t key;
  const bool keyed = cmd->device->autotune->emit_preempt_latency_tracking_rp_hash(cmd, &key);
  ko_autotune::rp_entry *entry = nullptr;
  // The key is handed over only when the call above reported it filled; otherwise it is
  // uninitialized. The entry set here follows the pass into whichever renderer runs.
  if (use_sysmem_rendering(cmd, &entry, keyed ? &key : nullptr))
    render_sysmem<CHIP>(cmd, entry);
  else
    render_gmem<CHIP>(cmd, offsets, entry);
}

// The template body is visible only in this translation unit, so callers elsewhere link against
// these instances.
#define KO_INSTANTIATE(CHIP) template void ko_cmd_render<CHIP>(ko_cmd_buffer *, const VkOffset2D *);
KO_INSTANTIATE(A6XX)
KO_INSTANTIATE(A7XX)
KO_INSTANTIATE(A8XX)
#undef KO_INSTANTIATE

// ---- Begin, next subpass and end ----

void ko_renderpass_begin(ko_cmd_buffer *cmd) {
  const ko_render_pass *pass = pass_of(cmd);
  if (pass->density_map_refused)
    if (const uint32_t t = replay_traces(cmd, KO_TRACEPOINT_PERF_WARNINGS))
      __trace_warning_fdm_force_disabled(&cmd->trace, t, &cmd->cs, cmd);
  if (pass->uses_density_map) cmd->state.dirty |= 0x100;
  // Assigned on each begin, also to false, so a density map in an earlier pass does not leak into
  // this one. render_gmem reads it when it records the store stream.
  cmd->state.rp.has_fdm = pass->uses_density_map;
  vk_gfx_set(cmd->vk.dynamic_state.dirty_bits, 4);
  vk_gfx_set(cmd->vk.dynamic_state.dirty_bits, 5);
  vk_gfx_set(cmd->vk.dynamic_state.dirty_bits, 35);
}

void ko_copy_render_areas(ko_cmd_buffer *cmd, const void *chain, const VkRect2D &area, const ko_render_pass *pass) {
  const auto *pv = vk_find_in<VkMultiviewPerViewRenderAreasRenderPassBeginInfoQCOM>(
      chain, VK_STRUCTURE_TYPE_MULTIVIEW_PER_VIEW_RENDER_AREAS_RENDER_PASS_BEGIN_INFO_QCOM);
  // A chained structure with a count of zero is treated as if it were absent.
  if (pv && pv->perViewRenderAreaCount > 0) {
    // Never more areas than views the device offers.
    const uint32_t n = std::min(pv->perViewRenderAreaCount, KO_MAX_RENDER_AREAS);
    memcpy(cmd->state.render_areas, pv->pPerViewRenderAreas, n * sizeof(VkRect2D));
    // The per-view areas take effect only in a multiview pass, so the flag follows the pass and
    // not just the chain.
    cmd->state.per_view_render_areas = pass->view_count != 0;
  } else {
    cmd->state.render_areas[0] = area;
    cmd->state.per_view_render_areas = false;
  }
}

void ko_call_rp_stomp(ko_cmd_buffer *cmd) {
  const ko_cs *stomp = cmd->device->rp_stomp_cs;
  // The device has this stream only when stomping is enabled. Since the stream changes registers
  // behind the tracked state, a dirty bit is raised after the call.
  if (!stomp) return;
  ko_cs_call_stream(&cmd->cs, stomp);
  cmd->state.dirty |= 0x4;
}

// Fills the state that both recording and replay depend on, then opens the first subpass. The
// pass, its views and its clear values have to be set before the layout, LRZ and subpass calls,
// which work from cmd->state.
template <chip CHIP>
void ko_CmdBeginRenderPass2(VkCommandBuffer commandBuffer, const VkRenderPassBeginInfo *info,
                            const VkSubpassBeginInfo *sub) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  // Begin, next and end each take this branch under the same debug flag. They must agree, because
  // the common versions do not set up the state used below.
  if (ko_debug(KO_DEBUG_DYNAMIC)) {
    vk_common_CmdBeginRenderPass2(commandBuffer, info, sub);
    return;
  }
  ko_render_pass *pass = ko_render_pass_from_handle(info->renderPass);
  ko_framebuffer *fb = ko_framebuffer_from_handle(info->framebuffer);
  cmd->state.pass = pass;
  cmd->state.subpass = pass->subpasses;
  cmd->state.framebuffer = fb;
  ko_copy_render_areas(cmd, info->pNext, info->renderArea, pass);
  cmd->state.attachments = nullptr;
  cmd->state.clear_values = nullptr;
  if (pass->attachment_count) {
    // One block holds both arrays: 8 bytes per view pointer and 16 per clear value. For 3
    // attachments that is 72 bytes, with the clear values starting at byte 24.
    void *mem = vk_alloc(&cmd->vk.pool->alloc, pass->attachment_count * 24, 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    if (!mem) {
      ko_cmd_set_error(cmd, vk_error(cmd, VK_ERROR_OUT_OF_HOST_MEMORY));
      return;
    }
    // Zeroing gives attachments without a supplied clear value a defined one.
    memset(mem, 0, pass->attachment_count * 24);
    auto **views = static_cast<const ko_image_view **>(mem);
    auto *clears = reinterpret_cast<VkClearValue *>(views + pass->attachment_count);
    cmd->state.attachments = views;
    cmd->state.clear_values = clears;
    cmd->pass_arrays = mem;
    ko_call_rp_stomp(cmd);
    const auto *ab = vk_find_in<VkRenderPassAttachmentBeginInfo>(info->pNext,
                                                                  VK_STRUCTURE_TYPE_RENDER_PASS_ATTACHMENT_BEGIN_INFO);
    for (uint32_t i = 0; i < pass->attachment_count; i++) {
      // With views supplied at begin, the application's attachments come from that list and the
      // driver's extra ones from the framebuffer, counted from zero. With 3 user attachments,
      // attachment 4 is framebuffer entry 1. Indices beyond either list give null.
      if (ab && i < pass->user_attachment_count)
        views[i] = i < ab->attachmentCount ? ko_image_view_from_handle(ab->pAttachments[i]) : nullptr;
      else if (ab)
        views[i] = i - pass->user_attachment_count < fb->attachment_count
                       ? fb->attachments[i - pass->user_attachment_count]
                       : nullptr;
      else
        views[i] = i < fb->attachment_count ? fb->attachments[i] : nullptr;
    }
    // The application may pass more or fewer clear values than there are attachments. If
    // attachment 1 redirects its clear to 4, its value is stored in slot 4 and slot 1 stays zero.
    const uint32_t n = std::min(info->clearValueCount, pass->user_attachment_count);
    for (uint32_t j = 0; j < n; j++) {
      const uint32_t r = pass->attachments[j].clear_redirect;
      clears[r == VK_ATTACHMENT_UNUSED ? j : r] = info->pClearValues[j];
    }
  } else {
    ko_call_rp_stomp(cmd);
  }
  ko_choose_gmem_layout(cmd);
  ko_subpass_barrier<CHIP>(cmd, &pass->subpasses[0].start_barrier, true);
  // Inside the pass, cache state is tracked separately. It starts from what is pending after the
  // start barrier, so the copy must come after that barrier; the end of the pass merges it back.
  cmd->state.renderpass_cache.pending_bits = cmd->state.cache.pending_bits;
  cmd->state.renderpass_cache.due_bits = pass->subpasses[0].invalidate_for_input ? 0x920 : 0;
  ko_lrz_begin_renderpass<CHIP>(cmd);
  ko_fill_render_pass_state(&cmd->state.vk_rp, &cmd->state.vk_mv, pass, pass->subpasses);
  ko_renderpass_begin(cmd);
  ko_emit_subpass_begin<CHIP>(cmd);
  // Created on first use and then kept for later passes of the command buffer.
  if (!cmd->fdm_patchpoints_ctx) cmd->fdm_patchpoints_ctx = ralloc_context(nullptr);
}

// LRZ data describes one depth buffer, so it is disabled for the pass when the depth attachment
// changes or a custom resolve writes depth. A custom resolve without depth only raises a dirty
// bit.
template <chip CHIP> void ko_lrz_subpass_change(ko_cmd_buffer *cmd, const ko_subpass *prev, const ko_subpass *sp) {
  if (sp->custom_resolve) {
    if (sp->depth_stencil_attachment == VK_ATTACHMENT_UNUSED) cmd->state.dirty |= 0x10;
    else ko_lrz_disable_during_renderpass<CHIP>(cmd, "Custom resolve writes depth");
  } else if (sp->depth_stencil_attachment != prev->depth_stencil_attachment) {
    ko_lrz_disable_during_renderpass<CHIP>(cmd, "Depth/stencil attachment changed between subpasses");
  }
}

template <chip CHIP>
void ko_CmdNextSubpass2(VkCommandBuffer commandBuffer, const VkSubpassBeginInfo *b, const VkSubpassEndInfo *e) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  if (ko_debug(KO_DEBUG_DYNAMIC)) {
    vk_common_CmdNextSubpass2(commandBuffer, b, e);
    return;
  }
  const ko_render_pass *pass = pass_of(cmd);
  const ko_subpass *prev = subpass_of(cmd);
  // Subpasses lie next to each other in the pass's array, and Vulkan forbids this command in the
  // last subpass, so the increment stays in range.
  const ko_subpass *sp = prev + 1;
  cmd->state.subpass = sp;
  ko_lrz_subpass_change<CHIP>(cmd, prev, sp);
  // The state already points at the new subpass, so the one being left is passed explicitly. Its
  // stores come before the new subpass's barrier, which can then order them.
  ko_emit_subpass_stores<CHIP>(cmd, prev);
  ko_subpass_barrier<CHIP>(cmd, &sp->start_barrier, false);
  if (sp->invalidate_for_input) cmd->state.renderpass_cache.due_bits |= 0x920;
  ko_fill_render_pass_state(&cmd->state.vk_rp, &cmd->state.vk_mv, pass, sp);
  ko_emit_subpass_begin<CHIP>(cmd);
}

// Does nothing unless the current subpass is a custom resolve. Its events go into draw_cs, so it
// has to run before that stream is closed.
template <chip CHIP> void ko_emit_custom_resolve_end(ko_cmd_buffer *cmd) {
  const ko_subpass *sp = subpass_of(cmd);
  if (!sp || !sp->custom_resolve) return;
  if (sp->color_count) ko_emit_event_write<CHIP>(cmd, &cmd->draw_cs, ZP_EVENT_CCU_COLOR_CLEAN);
  if (sp->depth_stencil_attachment != VK_ATTACHMENT_UNUSED)
    ko_emit_event_write<CHIP>(cmd, &cmd->draw_cs, ZP_EVENT_CCU_DEPTH_CLEAN);
  // Recorded in rp_trace and not in the main trace, so that the replay copies the event along with
  // the draws.
  const uint32_t traces = cmd->device->trace_context.enabled_traces;
  if (ko_tracepoint_on(traces, KO_TRACEPOINT_CUSTOM_RESOLVE))
    __trace_end_custom_resolve(&cmd->rp_trace, traces, &cmd->draw_cs);
}

template <chip CHIP> void end_render_pass(ko_cmd_buffer *cmd, const VkSubpassEndInfo *e) {
  const ko_render_pass *pass = pass_of(cmd);
  // The returned pointer may refer to this array, so the array has to live until the replay below
  // is finished.
  VkOffset2D offsets[KO_MAX_RENDER_AREAS];
  const VkOffset2D *given = ko_fdm_offsets_at_end(cmd, e ? e->pNext : nullptr, offsets);
  ko_emit_custom_resolve_end<CHIP>(cmd);
  ko_cs_end(&cmd->draw_cs);
  ko_cs_end(&cmd->draw_epilogue_cs);
  ko_cmd_render<CHIP>(cmd, given);
  cmd->state.cache.pending_bits |= cmd->state.renderpass_cache.pending_bits;
  ko_subpass_barrier<CHIP>(cmd, &pass->end_barrier, true);
  // The replay and the barrier come first, because view_of still reads the array that is freed
  // here.
  ko_cmd_free_pass_arrays(cmd);
  ko_reset_pass_recording(cmd);
  cmd->state.dirty |= 0x10;
  cmd->state.renderpass_count++;
}

VKAPI_ATTR void VKAPI_CALL ko_CmdBeginRenderPass2(VkCommandBuffer commandBuffer, const VkRenderPassBeginInfo *info,
                                                  const VkSubpassBeginInfo *sub) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  KO_CALL_CHIP(cmd->device, ko_CmdBeginRenderPass2, commandBuffer, info, sub);
}

VKAPI_ATTR void VKAPI_CALL ko_CmdNextSubpass2(VkCommandBuffer commandBuffer, const VkSubpassBeginInfo *b,
                                              const VkSubpassEndInfo *e) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  KO_CALL_CHIP(cmd->device, ko_CmdNextSubpass2, commandBuffer, b, e);
}

// The debug branch sits here and not in the chip-specific function, which takes the command buffer
// directly instead of the Vulkan handle.
VKAPI_ATTR void VKAPI_CALL ko_CmdEndRenderPass2(VkCommandBuffer commandBuffer, const VkSubpassEndInfo *e) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  if (ko_debug(KO_DEBUG_DYNAMIC)) {
    vk_common_CmdEndRenderPass2(commandBuffer, e);
    return;
  }
  KO_CALL_CHIP(cmd->device, end_render_pass, cmd, e);
}

// The header declares some of these templates without their bodies, so the instances have to be
// created here for other files to link.
#define KO_INSTANTIATE_CMDS(CHIP)                                                                                  \
  template void ko_emit_custom_resolve_end<CHIP>(ko_cmd_buffer *);                                                 \
  template void ko_lrz_subpass_change<CHIP>(ko_cmd_buffer *, const ko_subpass *, const ko_subpass *);              \
  template void ko_CmdBeginRenderPass2<CHIP>(VkCommandBuffer, const VkRenderPassBeginInfo *,                      \
                                             const VkSubpassBeginInfo *);                                          \
  template void ko_CmdNextSubpass2<CHIP>(VkCommandBuffer, const VkSubpassBeginInfo *, const VkSubpassEndInfo *);
KO_INSTANTIATE_CMDS(A6XX)
KO_INSTANTIATE_CMDS(A7XX)
KO_INSTANTIATE_CMDS(A8XX)
#undef KO_INSTANTIATE_CMDS
