// Secondary command buffers and render-pass chains: the per-pass record and
// its merge, moving chain pieces between command buffers, copying trace
// points, and vkCmdExecuteCommands.
#include <atomic>
#include <cstring>

#include "vulkan/runtime/vk_log.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_render_pass.h"
#include "zelphi/vulkan/ko_tiling.h"
#include "zelphi/vulkan/ko_trace.h"

namespace {

// Records secondary command buffers into another command buffer and carries render passes that are
// suspended in one and resumed in another. Execution flushes the caches, then either appends a
// secondary's draws to the open pass or adds its streams outside a pass while stepping a
// suspend/resume state machine. Pieces of a chain gather in the pass recording, and when the chain
// ends they are rendered, or stashed if its beginning lies in an earlier command buffer. Draw
// streams, pass state, trace points and bin patchpoints have to move together, or the pass would
// be rendered with settings that do not match its draws.
constexpr uint32_t COND_RENDER_BACKEND_THREAD = 0x54000000;
constexpr uint32_t COND_BINNING_THREAD = 0x52000000;
constexpr uint32_t CP_WAIT_REG_MEM = 0x3c;
constexpr uint32_t THREAD_BR_SYNC = 0x80000001;

// A failed append is kept as the command buffer's error: the recording is
// incomplete.
void keep(ko_cmd_buffer *cmd, VkResult r) {
  if (r != VK_SUCCESS) ko_cmd_set_error(cmd, vk_error(cmd, r));
}

void append_bytes(ko_cmd_buffer *cmd, util_dynarray *dst, const util_dynarray *src) {
  // Returning early for an empty source means that a null pointer below stands for a failed
  // allocation.
  if (!src->size) return;
  void *p = util_dynarray_grow_bytes(dst, 1, src->size);
  if (!p) return keep(cmd, VK_ERROR_OUT_OF_HOST_MEMORY);
  memcpy(p, src->data, src->size);
}

// Draw and epilogue streams belong to the same pass and travel as a pair. The second is tried even
// if the first fails; keep records either error.
void append_pass_streams(ko_cmd_buffer *cmd, ko_cs *draw, ko_cs *epilogue) {
  keep(cmd, ko_cs_add_entries(&cmd->draw_cs, draw));
  keep(cmd, ko_cs_add_entries(&cmd->draw_epilogue_cs, epilogue));
}

// One counter per chip generation, shared by the whole process. It is atomic because command
// buffers may be recorded on several threads at once.
std::atomic<uint32_t> trace_seq[3];

template <chip CHIP> void clone_trace(ko_cmd_buffer *cmd, ko_cs *cs, u_trace *dst, u_trace *src) {
  ko_clone_trace<CHIP>(cmd, cs, dst, src);
}

// Lets the chain functions, which are not templates, reach the trace copy for the device's chip.
void clone_trace_any(ko_cmd_buffer *cmd, ko_cs *cs, u_trace *dst, u_trace *src) {
  KO_CALL_CHIP(cmd->device, clone_trace, cmd, cs, dst, src);
}

// With merge the secondary's pass state is added to what the chain has gathered so far. Without it
// the secondary opens a new chain and its state replaces the old one.
void post_chain(ko_cmd_buffer *cmd, ko_cmd_buffer *secondary, bool merge) {
  append_pass_streams(cmd, &secondary->draw_cs, &secondary->draw_epilogue_cs);
  // The copy commands go into draw_cs behind the secondary's draws, so the timestamps they read
  // have been written by then.
  clone_trace_any(cmd, &cmd->draw_cs, &cmd->rp_trace, &secondary->rp_trace);
  if (merge)
    ko_render_pass_state_merge(&cmd->state.rp, &secondary->state.rp);
  else
    cmd->state.rp = secondary->state.rp;
  append_bytes(cmd, &cmd->fdm_bin_patchpoints, &secondary->fdm_bin_patchpoints);
}

// Both streams are closed before the gathered pass is rendered or stashed.
void end_pass_streams(ko_cmd_buffer *cmd) {
  ko_cs_end(&cmd->draw_cs);
  ko_cs_end(&cmd->draw_epilogue_cs);
}

} // namespace

// The pass recording starts over once a pass or chain was rendered or
// stashed.
void ko_reset_pass_recording(ko_cmd_buffer *cmd) {
  ko_cmd_state &s = cmd->state;
  // Only the entries go: the streams that called them still point into
  // their buffers, which live until the command buffer is reset, and an
  // error of the pass stays for vkEndCommandBuffer.
  for (ko_cs *cs : {&cmd->draw_cs, &cmd->draw_epilogue_cs}) {
    // Ended first, so that the open entry is closed before the count drops to zero.
    ko_cs_end(cs);
    cs->entry_count = 0;
  }
  ko_cs_begin(&cmd->draw_cs);
  ko_cs_begin(&cmd->draw_epilogue_cs);
  s.gmem_layout = 2;
  s.gmem_layout_divisor = 0;
  s.concurrent_binning_active = false;
  s.cb_disabled_for_pass = false;
  s.pass_flags[0] = s.pass_flags[1] = 0;
  s.pass = s.subpass = s.framebuffer = s.attachments = nullptr;
  s.clear_values = nullptr;
  util_dynarray_clear(&cmd->fdm_bin_patchpoints);
  // ko_render_pass_state_merge accumulates flags and counts, so anything left here would stick to
  // the next pass.
  memset(&s.rp, 0, sizeof(s.rp));
  s.lrz.flags &= ~KO_LRZ_VALID;
  // After ko_stash_pre_chain this pointer is null, because the stash took over the context;
  // otherwise it is freed here.
  if (cmd->fdm_patchpoints_ctx) ralloc_free(cmd->fdm_patchpoints_ctx);
  cmd->fdm_patchpoints_ctx = nullptr;
  const u_trace_iterator end = u_trace_end_iterator(&cmd->rp_trace);
  // The events of the finished pass are disabled in place, and the start then moves to the end, so
  // the next reset covers newer events and nothing before them.
  u_trace_disable_event_range(cmd->rp_trace_start, end);
  cmd->rp_trace_start = end;
}

// Stashes what the command buffer recorded of a chain that began before it.
void ko_stash_pre_chain(ko_cmd_buffer *cmd) {
  ko_cmd_pre_chain &pc = cmd->pre_chain;
  keep(cmd, ko_cs_add_entries(&pc.draw_cs, &cmd->draw_cs));
  keep(cmd, ko_cs_add_entries(&pc.draw_epilogue_cs, &cmd->draw_epilogue_cs));
  u_trace_move(&pc.trace, &cmd->rp_trace);
  // Replaced rather than merged. execute_standalone stashes at most once per command buffer: its
  // state then becomes KO_SR_AFTER_PRE_CHAIN, and no later step leads back to the two states that
  // stash.
  pc.state = cmd->state.rp;
  append_bytes(cmd, &pc.fdm_bin_patchpoints, &cmd->fdm_bin_patchpoints);
  if (pc.patchpoints_ctx) ralloc_free(pc.patchpoints_ctx);
  // Ownership of the context moves to the stash. Clearing the command buffer's pointer on the next
  // line keeps ko_reset_pass_recording from freeing it.
  pc.patchpoints_ctx = cmd->fdm_patchpoints_ctx;
  cmd->fdm_patchpoints_ctx = nullptr;
}

namespace {

template <chip CHIP> void flush_before_execute(ko_cmd_buffer *cmd) {
  ko_cmd_state &s = cmd->state;
  // Inside a pass the flushes are tracked and emitted apart from those outside one.
  ko_cache_state &c = s.pass ? s.renderpass_cache : s.cache;
  // Cleans that were merely pending become due, so they are emitted before the secondary runs
  // rather than being lost when execute_commands overwrites the cache state afterwards.
  c.due_bits |= c.pending_bits & KO_FLUSH_ALL_CLEAN;
  c.pending_bits &= ~uint32_t(KO_FLUSH_ALL_CLEAN);
  if (s.pass)
    ko_emit_cache_flush_renderpass<CHIP>(cmd);
  else
    ko_emit_cache_flush<CHIP>(cmd);
}

// Appends a secondary that continues the open pass. It returns false if its streams could not be
// added, and the caller then stops executing further ones.
template <chip CHIP> bool execute_continuation(ko_cmd_buffer *cmd, ko_cmd_buffer *sec) {
  ko_cmd_state &p = cmd->state;
  // Streams run in the order of their entries, so this has to be emitted ahead of the secondary's
  // draws.
  ko_lrz_flush_valid_at_secondary_rp_boundary<CHIP>(cmd, &sec->state.lrz, &cmd->draw_cs);
  VkResult r = ko_cs_add_entries(&cmd->draw_cs, &sec->draw_cs);
  if (r == VK_SUCCESS) r = ko_cs_add_entries(&cmd->draw_epilogue_cs, &sec->draw_epilogue_cs);
  if (r != VK_SUCCESS) {
    keep(cmd, r);
    return false;
  }
  const uint16_t sf = sec->state.lrz.flags;
  // Depth information stays valid if both sides kept it valid, whereas the disable and written
  // flags stick once either side has set them. The first direction that was set wins.
  if (!(sf & KO_LRZ_VALID)) p.lrz.flags &= ~KO_LRZ_VALID;
  p.lrz.flags |= sf & (KO_LRZ_DISABLE_WRITE_FOR_RP | KO_LRZ_DIR_WRITTEN | KO_LRZ_COLOR_WRITTEN);
  if (!p.lrz.direction) p.lrz.direction = sec->state.lrz.direction;
  ko_clone_trace<CHIP>(cmd, &cmd->draw_cs, &cmd->rp_trace, &sec->rp_trace);
  ko_render_pass_state_merge(&p.rp, &sec->state.rp);
  append_bytes(cmd, &cmd->fdm_bin_patchpoints, &sec->fdm_bin_patchpoints);
  return true;
}

// Runs a secondary recorded outside a pass: first its visibility-stream patchpoints are
// renumbered, then its streams are added as the chain state demands.
template <chip CHIP> void execute_standalone(ko_cmd_buffer *cmd, ko_cmd_buffer *sec) {
  ko_cmd_state &p = cmd->state;
  const bool primary_simultaneous = cmd->usage_flags & VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT;
  const bool sec_simultaneous = sec->usage_flags & VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT;
  // Writeable mode surrounds just the packets whose payloads are patched later, and is switched
  // off again after them.
  if (primary_simultaneous) ko_cs_set_writeable(&cmd->cs, true);
  // The secondary counts its visibility streams from 0, so they are shifted behind those already
  // used. With 2 in use, its stream 1 becomes 3. The count is raised after the loop, once the old
  // value is no longer needed.
  const uint32_t base = p.vis_stream_count;
  util_dynarray_foreach (&sec->vis_stream_patchpoints, ko_vis_stream_patchpoint, pp) {
    ko_vis_stream_patchpoint rec = *pp;
    rec.vsc += base;
    // A simultaneous-use secondary may be pending elsewhere, so its stream is patched on the GPU
    // timeline instead of by the CPU.
    if (sec_simultaneous) {
      // The GPU copies the patched value into the secondary's stream.
      ko_cs_emit_pkt7(&cmd->cs, KO_CP_MEM_WRITE, 4);
      ko_cs_emit_u64(&cmd->cs, pp->iova);
      // Address and pointer are taken before the zero is emitted, so both refer to the payload of
      // this packet, which now receives the patch in place of the secondary's stream.
      rec.iova = ko_cs_get_cur_iova(&cmd->cs);
      rec.data = reinterpret_cast<uint64_t *>(cmd->cs.cur);
      ko_cs_emit_u64(&cmd->cs, 0);
    }
    if (auto *slot = util_dynarray_grow(&cmd->vis_stream_patchpoints, ko_vis_stream_patchpoint, 1))
      *slot = rec;
    else
      keep(cmd, VK_ERROR_OUT_OF_HOST_MEMORY);
  }
  if (sec_simultaneous) {
    // The writes above must have landed before the command processor fetches the secondary's
    // patched stream.
    ko_cs_emit_pkt7(&cmd->cs, KO_CP_WAIT_MEM_WRITES, 0);
    ko_cs_emit_pkt7(&cmd->cs, KO_CP_WAIT_FOR_ME, 0);
    if (CHIP >= A7XX) ko_cs_emit_thread_control(&cmd->cs, THREAD_BR_SYNC);
  }
  if (primary_simultaneous) ko_cs_set_writeable(&cmd->cs, false);
  p.vis_stream_count += sec->state.vis_stream_count;
  // The largest need of the secondaries counts, not their sum.
  cmd->vsc_size = std::max(cmd->vsc_size, sec->vsc_size);

  uint32_t &P = p.suspend_resume;
  const uint32_t S = sec->state.suspend_resume;
  // S tells how the secondary sits in a chain, and P what this command buffer has open; P is a
  // reference, so assignments update the state. For example, with P at KO_SR_IN_CHAIN and S at
  // KO_SR_AFTER_PRE_CHAIN, the secondary's first part completes the open pass, the pass is
  // rendered, P returns to KO_SR_NONE, and the secondary's remaining commands follow.
  switch (S) {
  case KO_SR_NONE:
    keep(cmd, ko_cs_add_entries(&cmd->cs, &sec->cs));
    ko_clone_trace<CHIP>(cmd, &cmd->cs, &cmd->trace, &sec->trace);
    break;
  // The whole secondary lies inside a chain, so it contributes draws to the gathered pass and its
  // main stream is not added.
  case KO_SR_IN_PRE_CHAIN:
    if (P == KO_SR_NONE) P = KO_SR_IN_PRE_CHAIN;
    ko_append_pre_post_chain(cmd, sec);
    break;
  case KO_SR_AFTER_PRE_CHAIN:
  case KO_SR_IN_CHAIN_AFTER_PRE_CHAIN:
    // The part before the end of the chain is appended first, since it completes the pass that is
    // rendered or stashed below.
    ko_append_pre_chain(cmd, sec);
    end_pass_streams(cmd);
    // The chain began in this command buffer, so it is complete and can be rendered now.
    if (P == KO_SR_IN_CHAIN || P == KO_SR_IN_CHAIN_AFTER_PRE_CHAIN) {
      // Source and target are the same command buffer: the saved pass is put back into the live
      // state before rendering.
      ko_restore_suspended_pass(cmd, cmd);
      ko_cmd_render<CHIP>(cmd, cmd->pre_chain.fdm_offset ? cmd->pre_chain.fdm_offsets : nullptr);
      // What remains is whether a stashed part from an earlier chain still waits at the front.
      P = P == KO_SR_IN_CHAIN ? KO_SR_NONE : KO_SR_AFTER_PRE_CHAIN;
    } else if (P == KO_SR_NONE || P == KO_SR_IN_PRE_CHAIN) {
      // The chain began before this command buffer, so its pieces are kept for whoever joins them
      // later.
      ko_stash_pre_chain(cmd);
      P = KO_SR_AFTER_PRE_CHAIN;
    }
    // Rendered or stashed, the pieces must not show up again in a chain that the rest of this
    // secondary may open.
    ko_reset_pass_recording(cmd);
    [[fallthrough]];
  case KO_SR_IN_CHAIN:
    keep(cmd, ko_cs_add_entries(&cmd->cs, &sec->cs));
    // KO_SR_AFTER_PRE_CHAIN arrives here through the fallthrough too, but leaves no chain open and
    // needs nothing more.
    if (S == KO_SR_IN_CHAIN || S == KO_SR_IN_CHAIN_AFTER_PRE_CHAIN) {
      ko_append_post_chain(cmd, sec);
      // Kept so that ko_restore_suspended_pass can bring the pass back when a later secondary ends
      // the chain.
      p.suspended_pass = sec->state.suspended_pass;
      P = P != KO_SR_NONE ? KO_SR_IN_CHAIN_AFTER_PRE_CHAIN : KO_SR_IN_CHAIN;
    }
    break;
  default: break;
  }
  p.renderpass_count += sec->state.renderpass_count;
  p.dispatch_count += sec->state.dispatch_count;
}

template <chip CHIP> void execute_commands(ko_cmd_buffer *cmd, uint32_t count, const VkCommandBuffer *secondaries) {
  ko_cmd_state &p = cmd->state;
  flush_before_execute<CHIP>(cmd);
  for (uint32_t i = 0; i < count; i++) {
    ko_cmd_buffer *sec = ko_cmd_buffer_from_handle(secondaries[i]);
    if (!sec || sec->vk.level != VK_COMMAND_BUFFER_LEVEL_SECONDARY) {
      ko_cmd_set_error(cmd, vk_errorf(cmd, VK_ERROR_UNKNOWN, "vkCmdExecuteCommands of no secondary command buffer"));
      break;
    }
    if (sec->usage_flags & VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT) {
      if (!execute_continuation<CHIP>(cmd, sec)) break;
    } else {
      execute_standalone<CHIP>(cmd, sec);
    }
    p.index_size = sec->state.index_size;
  }
  // The secondaries have changed the GPU's state behind the primary's tracking, so everything is
  // emitted again before the next draw.
  p.dirty = KO_CMD_DIRTY_ALL;
  // Without direction tracking on the GPU, the primary cannot rely on the depth state that the
  // secondaries left.
  if (p.pass && !(p.lrz.flags & KO_LRZ_GPU_DIR_TRACKING)) p.lrz.flags &= ~KO_LRZ_VALID;
  if (p.pass) {
    // Overwriting the cache state would drop a pending blit-cache clean, so that bit is carried
    // over.
    const uint32_t blit = p.renderpass_cache.pending_bits & KO_FLUSH_BLIT_CACHE_CLEAN;
    p.renderpass_cache = {KO_FLUSH_ALL_INVALIDATE | blit, 0};
  } else {
    p.cache = {KO_FLUSH_ALL_INVALIDATE, 0};
  }
}

} // namespace

// Appends src to dst as if its draws followed those of dst. Flags are ORed, and the first recorded
// reason for a disable is kept.
void ko_render_pass_state_merge(ko_render_pass_state *dst, const ko_render_pass_state *src) {
  dst->xfb_used |= src->xfb_used;
  dst->has_tess |= src->has_tess;
  dst->has_prim_generated_query |= src->has_prim_generated_query;
  dst->has_prim_counter_query |= src->has_prim_counter_query;
  dst->has_sample_count_write |= src->has_sample_count_write;
  dst->raw_perf_query_in_pass |= src->raw_perf_query_in_pass;
  dst->disable_gmem |= src->disable_gmem;
  dst->sysmem_single_prim_mode |= src->sysmem_single_prim_mode;
  dst->lrz_disabled |= src->lrz_disabled;
  dst->shared_viewport |= src->shared_viewport;
  dst->has_fdm |= src->has_fdm;
  dst->bandwidth_per_sample_sum += src->bandwidth_per_sample_sum;
  if (!dst->lrz_disable_reason && src->lrz_disable_reason) {
    dst->lrz_disable_reason = src->lrz_disable_reason;
    // The index counts from the start of src and is shifted by the draws before it: with 10 draws
    // in dst, draw 3 of src becomes 13. For this reason draw_count is added last.
    dst->lrz_disabled_at_draw = dst->draw_count + src->lrz_disabled_at_draw;
  }
  if (!dst->lrz_write_disable_reason && src->lrz_write_disable_reason) {
    dst->lrz_write_disable_reason = src->lrz_write_disable_reason;
    dst->lrz_write_disabled_at_draw = dst->draw_count + src->lrz_write_disabled_at_draw;
  }
  if (!dst->tiling_disable_reason) dst->tiling_disable_reason = src->tiling_disable_reason;
  dst->draw_count += src->draw_count;
}

// The suspended pass may come from another command buffer or from cmd itself.
void ko_restore_suspended_pass(ko_cmd_buffer *cmd, ko_cmd_buffer *suspended) {
  const ko_suspended_pass &sp = suspended->state.suspended_pass;
  ko_cmd_state &s = cmd->state;
  s.pass = sp.pass;
  s.subpass = sp.subpass;
  s.framebuffer = sp.framebuffer;
  s.attachments = sp.attachments;
  s.clear_values = sp.clear_values;
  memcpy(s.render_areas, sp.render_areas, sizeof(s.render_areas));
  s.per_view_render_areas = sp.per_view_render_areas;
  memcpy(s.pass_flags, sp.pass_flags, sizeof(s.pass_flags));
  s.gmem_layout = sp.gmem_layout;
  s.gmem_layout_divisor = sp.gmem_layout_divisor;
  // The tiling configuration is looked up again for the restored layout and divisor, and is null
  // without a framebuffer.
  s.tiling = sp.framebuffer
                 ? ko_framebuffer_get_tiling_config(static_cast<const ko_framebuffer *>(sp.framebuffer), cmd->device,
                                                    static_cast<const ko_render_pass *>(sp.pass), sp.gmem_layout,
                                                    sp.gmem_layout_divisor)
                 : nullptr;
  s.lrz = sp.lrz;
}

void ko_append_pre_chain(ko_cmd_buffer *cmd, ko_cmd_buffer *secondary) {
  ko_cmd_pre_chain &pc = secondary->pre_chain;
  append_pass_streams(cmd, &pc.draw_cs, &pc.draw_epilogue_cs);
  ko_render_pass_state_merge(&cmd->state.rp, &pc.state);
  clone_trace_any(cmd, &cmd->draw_cs, &cmd->rp_trace, &pc.trace);
  append_bytes(cmd, &cmd->fdm_bin_patchpoints, &pc.fdm_bin_patchpoints);
  // Passed on so that the render that closes the chain uses the offsets of the secondary's part.
  cmd->pre_chain.fdm_offset = pc.fdm_offset;
  if (pc.fdm_offset) memcpy(cmd->pre_chain.fdm_offsets, pc.fdm_offsets, sizeof(pc.fdm_offsets));
}

void ko_append_post_chain(ko_cmd_buffer *cmd, ko_cmd_buffer *secondary) { post_chain(cmd, secondary, false); }

void ko_append_pre_post_chain(ko_cmd_buffer *cmd, ko_cmd_buffer *secondary) { post_chain(cmd, secondary, true); }

// The event and the wait name the same slot and value. A value already sitting in the slot could
// satisfy the wait too early, which is why ko_clone_trace_range passes a new number each time.
void ko_wait_for_rb_done(ko_cs *cs, uint32_t slot, uint32_t value) {
  ko_cs_emit_pkt7(cs, KO_CP_EVENT_WRITE, 4);
  ko_cs_emit_dword(cs, 0x09000016);
  ko_cs_emit_dword(cs, slot);
  ko_cs_emit_dword(cs, 0);
  ko_cs_emit_dword(cs, value);
  ko_cs_emit_pkt7(cs, CP_WAIT_REG_MEM, 6);
  ko_cs_emit_dword(cs, 0x33);
  ko_cs_emit_dword(cs, slot);
  ko_cs_emit_dword(cs, 0);
  ko_cs_emit_dword(cs, value);
  ko_cs_emit_dword(cs, 0xffffffff);
  ko_cs_emit_dword(cs, 2);
}

template <chip CHIP> void ko_clone_trace(ko_cmd_buffer *cmd, ko_cs *cs, u_trace *dst, u_trace *src) {
  ko_clone_trace_range<CHIP>(cmd, cs, dst, u_trace_begin_iterator(src), u_trace_end_iterator(src));
}

template <chip CHIP>
void ko_clone_trace_range(ko_cmd_buffer *, ko_cs *cs, u_trace *dst, u_trace_iterator begin, u_trace_iterator end) {
  // An empty range needs no copies, so the costly waits are skipped as well.
  if (begin.ut == end.ut && begin.event_idx == end.event_idx) return;
  if (CHIP >= A7XX) {
    // Relaxed order is enough, as the number must merely be distinct. Adding 1 below makes the
    // first one 1 rather than 0.
    const uint32_t seq = trace_seq[CHIP - 6].fetch_add(1, std::memory_order_relaxed);
    // The two threads run the same stream, so each wait is made conditional on its thread and has
    // its own slot; with a shared slot one thread could overwrite the value the other waits for.
    ko_cs_cond_begin(cs, COND_RENDER_BACKEND_THREAD);
    ko_wait_for_rb_done(cs, 6, seq + 1);
    ko_cs_cond_end(cs);
    ko_cs_cond_begin(cs, COND_BINNING_THREAD);
    ko_wait_for_rb_done(cs, 7, seq + 1);
    ko_cs_cond_end(cs);
  }
  // The source timestamps have to be complete before the copies read them.
  ko_cs_emit_pkt7(cs, KO_CP_WAIT_FOR_IDLE, 0);
  ko_cs_emit_pkt7(cs, KO_CP_WAIT_FOR_ME, 0);
  u_trace_clone_append(begin, end, dst, cs, ko_copy_buffer);
}

VKAPI_ATTR void VKAPI_CALL ko_CmdExecuteCommands(VkCommandBuffer commandBuffer, uint32_t count,
                                                 const VkCommandBuffer *secondaries) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  KO_CALL_CHIP(cmd->device, execute_commands, cmd, count, secondaries);
}

// The template bodies live here, so each chip is instantiated explicitly for callers in other
// source files.
#define KO_CHAIN_INSTANTIATE(CHIP)                                                                                \
  template void ko_clone_trace<CHIP>(ko_cmd_buffer *, ko_cs *, u_trace *, u_trace *);                              \
  template void ko_clone_trace_range<CHIP>(ko_cmd_buffer *, ko_cs *, u_trace *, u_trace_iterator, u_trace_iterator);
KO_CHAIN_INSTANTIATE(A6XX)
KO_CHAIN_INSTANTIATE(A7XX)
KO_CHAIN_INSTANTIATE(A8XX)
