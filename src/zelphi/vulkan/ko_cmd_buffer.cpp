// Command-buffer lifecycle: the pool hooks that create, reset and destroy a
// command buffer with its seven streams, vkBeginCommandBuffer and
// vkEndCommandBuffer, GPU-side status tracking, and the command-processor
// data writes the common runtime uses.
#include "zelphi/vulkan/ko_cmd_buffer.h"

#include <array>
#include <cstring>
#include <new>

#include "util/log.h"
#include "vulkan/runtime/vk_alloc.h"
#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_log.h"
#include "vulkan/runtime/vk_util.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_device_memory.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_render_pass.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/vulkan/ko_trace.h"

namespace {

// Manages a command buffer from allocation to reuse and release, and frames each recording.
// Creation sets up streams, traces and arrays once; begin zeroes the recording state, opens the
// streams and emits the start of the recording, and end emits the final flushes, closes the
// streams and reports the first stream error. Reset empties what a recording collected but keeps
// the containers, while destroy frees both. With status tracking on, the GPU itself writes running
// and idle marks into a small mapped buffer, which reset and destroy read back to detect a command
// buffer still in use.
constexpr uint32_t INDEX_SIZE_UNKNOWN = 0xff;
constexpr uint32_t GMEM_LAYOUT_NONE = 2;
// The most data dwords one memory-write packet carries.
constexpr uint32_t MEM_WRITE_MAX_DWORDS = 0x7fff - 2;

bool tracks_status() { return ko_env.startup & KO_DEBUG_CHECK_CMD_BUFFER_STATUS; }

// The cast relies on the common command buffer being the first member of ko_cmd_buffer.
ko_cmd_buffer *to_ko(vk_command_buffer *cmd) { return reinterpret_cast<ko_cmd_buffer *>(cmd); }

void init_streams(ko_cmd_buffer *cmd) {
  ko_device *dev = cmd->device;
  ko_cs_init(&cmd->cs, dev, KO_CS_MODE_GROW, 4096, "cmd cs");
  ko_cs_init(&cmd->draw_cs, dev, KO_CS_MODE_GROW, 4096, "draw cs");
  ko_cs_init(&cmd->tile_store_cs, dev, KO_CS_MODE_GROW, 2048, "tile store cs");
  ko_cs_init(&cmd->draw_epilogue_cs, dev, KO_CS_MODE_GROW, 4096, "draw epilogue cs");
  ko_cs_init(&cmd->substream_cs, dev, KO_CS_MODE_SUB_STREAM, 2048, "draw sub cs");
  ko_cs_init(&cmd->pre_chain.draw_cs, dev, KO_CS_MODE_GROW, 4096, "prechain draw cs");
  ko_cs_init(&cmd->pre_chain.draw_epilogue_cs, dev, KO_CS_MODE_GROW, 4096, "prechain draw epiligoue cs");
}

template <typename F> void for_each_stream(ko_cmd_buffer *cmd, F f) {
  // The list must name the same streams init_streams creates: reset and destroy go through it, and
  // one left out would keep its memory.
  for (ko_cs *cs : {&cmd->cs, &cmd->draw_cs, &cmd->tile_store_cs, &cmd->draw_epilogue_cs, &cmd->substream_cs,
                    &cmd->pre_chain.draw_cs, &cmd->pre_chain.draw_epilogue_cs})
    f(cs);
}

void init_traces(ko_cmd_buffer *cmd) {
  u_trace_context *ctx = &cmd->device->trace_context;
  u_trace_init(&cmd->trace, ctx);
  u_trace_init(&cmd->rp_trace, ctx);
  u_trace_init(&cmd->pre_chain.trace, ctx);
  // The iterator points into rp_trace, so it is taken again each time the trace is initialised;
  // reset relies on this.
  cmd->rp_trace_start = u_trace_begin_iterator(&cmd->rp_trace);
}

void finish_traces(ko_cmd_buffer *cmd) {
  u_trace_fini(&cmd->trace);
  u_trace_fini(&cmd->rp_trace);
  u_trace_fini(&cmd->pre_chain.trace);
}

void destroy_msrtss(ko_cmd_buffer *cmd) {
  for (util_dynarray *list : {&cmd->msrtss_color_memories, &cmd->msrtss_depth_memories}) {
    // The arrays hold pointers to memory the command buffer owns, so each object is destroyed
    // before the list is cleared. Clearing keeps the array itself for the next recording.
    util_dynarray_foreach (list, ko_device_memory *, mem) ko_destroy_memory(cmd->device, *mem);
    util_dynarray_clear(list);
  }
}

void release_vis_streams(ko_cmd_buffer *cmd) {
  util_dynarray_foreach (&cmd->vis_stream_bos, ko_bo *, bo) ko_bo_finish(cmd->device, *bo);
  util_dynarray_clear(&cmd->vis_stream_bos);
  ko_suballocator *sa = &cmd->device->vis_stream_suballoc;
  // The suballocator belongs to the device and is shared by its command buffers, so its lock is
  // held while pieces are returned. The whole buffers freed above do not come from it.
  mtx_lock(&sa->lock);
  util_dynarray_foreach (&cmd->vis_stream_suballocs, ko_vis_stream_suballoc, pair) {
    ko_suballoc_bo_free(sa, &pair->cs);
    ko_suballoc_bo_free(sa, &pair->fence);
  }
  mtx_unlock(&sa->lock);
  util_dynarray_clear(&cmd->vis_stream_suballocs);
}

// Every growable array the command buffer owns.
std::array<util_dynarray *, 8> owned_arrays(ko_cmd_buffer *cmd) {
  // Creation initialises this list and destroy finalises it, so a new array belongs here. Reset
  // does not use it: four arrays hold owned objects, which destroy_msrtss and release_vis_streams
  // free before clearing.
  return {&cmd->fdm_bin_patchpoints,   &cmd->pre_chain.fdm_bin_patchpoints,
          &cmd->vis_stream_patchpoints, &cmd->cb_control_patchpoints,
          &cmd->vis_stream_bos,         &cmd->vis_stream_suballocs,
          &cmd->msrtss_color_memories,  &cmd->msrtss_depth_memories};
}

template <chip CHIP> void emit_end_flushes(ko_cmd_buffer *cmd) {
  ko_cmd_state &s = cmd->state;
  // pass is still set at the end of a secondary that continues a render pass. Its commands are in
  // draw_cs, so pending cleans are turned into due ones and emitted there.
  if (s.pass) {
    ko_cache_state &c = s.renderpass_cache;
    c.due_bits |= c.pending_bits & KO_FLUSH_ALL_CLEAN;
    c.pending_bits &= ~uint32_t(KO_FLUSH_ALL_CLEAN);
    if (c.due_bits || ko_debug_get()) {
      if (c.due_bits & KO_FLUSH_BLIT_CACHE_CLEAN) s.blit_cache_cleaned = true;
      ko6_emit_flushes<CHIP>(cmd, &cmd->draw_cs, &c);
    }
    return;
  }
  ko_cache_state &c = s.cache;
  // Outside a pass both CCU cleans are added whether or not they were pending, so rendered data
  // does not stay behind in those caches after the command buffer ends.
  c.due_bits |= (c.pending_bits & (KO_FLUSH_CACHE_CLEAN | KO_FLUSH_WAIT_MEM_WRITES)) | KO_FLUSH_CCU_DEPTH_CLEAN |
                KO_FLUSH_CCU_COLOR_CLEAN;
  // The cleans are now due, so they leave the pending set; otherwise a later flush would emit them
  // again.
  c.pending_bits &= ~uint32_t(KO_FLUSH_ALL_CLEAN);
  ko_emit_cache_flush<CHIP>(cmd);
}

} // namespace

const vk_command_buffer_ops ko_cmd_buffer_ops = {ko_create_cmd_buffer, ko_reset_cmd_buffer, ko_cmd_buffer_destroy};

ko_bo *ko_cmd_buffer_setup_status_tracking(ko_device *device) {
  // The GPU writes this word and the CPU reads it, so it has to be host-visible and coherent.
  // Cached memory is added where the device has it in coherent form.
  const VkMemoryPropertyFlags props =
      VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
      VK_MEMORY_PROPERTY_HOST_COHERENT_BIT |
      (device->physical_device->has_cached_coherent_memory ? VK_MEMORY_PROPERTY_HOST_CACHED_BIT : 0);
  ko_bo *bo = nullptr;
  if (ko_bo_init_new_explicit_iova(device, nullptr, &bo, 4, 0, props, KO_BO_ALLOC_INTERNAL_RESOURCE, nullptr,
                                   "cmd_buffer_status") != VK_SUCCESS)
    return nullptr;
  // The status is useless without a mapping, so a failed map gives the buffer back and the caller
  // sees null, as for a failed allocation.
  if (ko_bo_map(device, bo, nullptr) != VK_SUCCESS) {
    ko_bo_finish(device, bo);
    return nullptr;
  }
  return bo;
}

VkResult ko_cmd_buffer_status_check_idle(ko_cmd_buffer *cmd) {
  // No buffer means this command buffer is not tracked, which counts as idle.
  if (!cmd->status_bo) return VK_SUCCESS;
  // The GPU changes this word behind the compiler's back, so volatile forces a real read.
  const uint32_t status = *static_cast<volatile uint32_t *>(cmd->status_bo->map);
  if (status == KO_CMD_BUFFER_STATUS_IDLE) return VK_SUCCESS;
  if (status == KO_CMD_BUFFER_STATUS_RUNNING) {
    zuna_log(ZUNA_LOG_ERROR, "KO", "Trying to reset or destroy cmd_buffer %p while in use", (void *)cmd);
    return vk_errorf(cmd, VK_ERROR_UNKNOWN, "Trying to reset or destroy while being used");
  }
  zuna_log(ZUNA_LOG_ERROR, "KO", "Something went wrong with cmd_buffer status tracking");
  return vk_error(cmd, VK_ERROR_UNKNOWN);
}

void ko_cmd_buffer_status_gpu_write(ko_cmd_buffer *cmd, ko_cmd_buffer_status status) {
  if (!cmd->status_bo) return;
  // Three dwords follow the header, two for the address and one for the value. The write is
  // recorded now but happens only when the GPU reaches it.
  ko_cs_emit_pkt7(&cmd->cs, KO_CP_MEM_WRITE, 3);
  ko_cs_emit_u64(&cmd->cs, cmd->status_bo->iova);
  ko_cs_emit_dword(&cmd->cs, status);
}

VkResult ko_create_cmd_buffer(vk_command_pool *pool, VkCommandBufferLevel level, vk_command_buffer **out) {
  ko_device *device = reinterpret_cast<ko_device *>(pool->base.device);
  // Zeroed memory matters here: the pass arrays, patchpoint contexts and status buffer are tested
  // against null on release and may never be set.
  auto *cmd = static_cast<ko_cmd_buffer *>(
      vk_zalloc(&pool->alloc, sizeof(ko_cmd_buffer), 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT));
  if (!cmd) return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
  VkResult result = vk_command_buffer_init(pool, &cmd->vk, &ko_cmd_buffer_ops, level);
  if (result != VK_SUCCESS) {
    vk_free(&pool->alloc, cmd);
    return result;
  }
  cmd->device = device;
  init_traces(cmd);
  // The memory comes from a plain allocator, so this C++ member is constructed in place, and
  // ko_cmd_buffer_destroy calls its destructor by hand.
  new (&cmd->autotune_ctx) ko_autotune::cmd_buf_ctx(device->autotune);
  for (util_dynarray *a : owned_arrays(cmd)) util_dynarray_init(a, nullptr);
  if (tracks_status()) {
    cmd->status_bo = ko_cmd_buffer_setup_status_tracking(device);
    // Tracking is only a debugging aid, so failing to get the buffer is logged and creation goes
    // on.
    if (!cmd->status_bo)
      zuna_log(ZUNA_LOG_WARNING, "KO", "Failed creating cmd_buffer status_bo. Won't track status for this cmd_buffer.");
  }
  init_streams(cmd);
  for (ko_descriptor_state &d : cmd->state.descriptors) d.push_set.base.type = VK_OBJECT_TYPE_DESCRIPTOR_SET;
  *out = &cmd->vk;
  return VK_SUCCESS;
}

void ko_cmd_free_pass_arrays(ko_cmd_buffer *cmd) {
  if (cmd->pass_arrays) vk_free(&cmd->vk.pool->alloc, cmd->pass_arrays);
  // Set to null so that a later begin, reset or destroy does not free the arrays twice.
  cmd->pass_arrays = nullptr;
}

void ko_reset_cmd_buffer(vk_command_buffer *vk_cmd, VkCommandBufferResetFlags) {
  ko_cmd_buffer *cmd = to_ko(vk_cmd);
  // The status is read before anything is torn down, but the error is stored only after the common
  // reset, which starts the recording result afresh.
  const VkResult status = tracks_status() ? ko_cmd_buffer_status_check_idle(cmd) : VK_SUCCESS;
  vk_command_buffer_reset(&cmd->vk);
  if (status != VK_SUCCESS) ko_cmd_set_error(cmd, status);
  for_each_stream(cmd, ko_cs_reset);
  cmd->autotune_ctx.reset(cmd->device->autotune);
  ko_cmd_release_push_sets(cmd);
  destroy_msrtss(cmd);
  ko_cmd_free_pass_arrays(cmd);
  finish_traces(cmd);
  // Traces are finished and started again, not just emptied, which also renews the iterator into
  // rp_trace.
  init_traces(cmd);
  if (cmd->fdm_patchpoints_ctx) ralloc_free(cmd->fdm_patchpoints_ctx);
  if (cmd->pre_chain.patchpoints_ctx) ralloc_free(cmd->pre_chain.patchpoints_ctx);
  cmd->fdm_patchpoints_ctx = cmd->pre_chain.patchpoints_ctx = nullptr;
  for (util_dynarray *a : {&cmd->fdm_bin_patchpoints, &cmd->pre_chain.fdm_bin_patchpoints,
                           &cmd->vis_stream_patchpoints, &cmd->cb_control_patchpoints})
    util_dynarray_clear(a);
  release_vis_streams(cmd);
}

void ko_cmd_buffer_destroy(vk_command_buffer *vk_cmd) {
  ko_cmd_buffer *cmd = to_ko(vk_cmd);
  ko_device *device = cmd->device;
  for_each_stream(cmd, ko_cs_finish);
  if (tracks_status()) (void)ko_cmd_buffer_status_check_idle(cmd);
  if (cmd->status_bo) {
    // The mapping made in ko_cmd_buffer_setup_status_tracking is undone before the buffer goes,
    // and only after the status has been read through it.
    ko_bo_unmap(device, cmd->status_bo, false);
    ko_bo_finish(device, cmd->status_bo);
  }
  finish_traces(cmd);
  cmd->autotune_ctx.~cmd_buf_ctx();
  ko_cmd_release_push_sets(cmd);
  destroy_msrtss(cmd);
  if (cmd->fdm_patchpoints_ctx) ralloc_free(cmd->fdm_patchpoints_ctx);
  if (cmd->pre_chain.patchpoints_ctx) ralloc_free(cmd->pre_chain.patchpoints_ctx);
  release_vis_streams(cmd);
  vk_free(&cmd->vk.pool->alloc, cmd->dynamic_rendering);
  ko_cmd_free_pass_arrays(cmd);
  // Comes after destroy_msrtss and release_vis_streams, which still walk these arrays to free what
  // they point to.
  for (util_dynarray *a : owned_arrays(cmd)) util_dynarray_fini(a);
  vk_command_buffer_finish(&cmd->vk);
  vk_free(&cmd->vk.pool->alloc, cmd);
}

void ko_cmd_buffer_begin(ko_cmd_buffer *cmd, const VkCommandBufferBeginInfo *info) {
  vk_command_buffer_begin(&cmd->vk, info);
  ko_cmd_free_pass_arrays(cmd);
  // Zero is the right start for most of the state. The lines below put back what must not be zero:
  // object types, pointers into the state itself, and a few markers.
  memset(&cmd->state, 0, sizeof(cmd->state));
  for (ko_descriptor_state &d : cmd->state.descriptors) d.push_set.base.type = VK_OBJECT_TYPE_DESCRIPTOR_SET;
  vk_dynamic_graphics_state_init(&cmd->vk.dynamic_state);
  // The dynamic state refers to storage inside cmd->state, so these pointers are set after its
  // initialisation, which would otherwise overwrite them.
  cmd->vk.dynamic_state.vertex_input = &cmd->state.vi;
  cmd->vk.dynamic_state.multisample.sample_locations = &cmd->state.sl;
  // Differs from the 0, 1 and 2 that ko_CmdBindIndexBuffer2 stores, so it cannot be mistaken for a
  // bound index size.
  cmd->state.index_size = INDEX_SIZE_UNKNOWN;
  cmd->state.gmem_layout = GMEM_LAYOUT_NONE;
  // Nothing is known about what earlier work left in the caches, so both states begin with all
  // invalidates recorded.
  cmd->state.cache = {KO_FLUSH_ALL_INVALIDATE, 0};
  cmd->state.renderpass_cache = {KO_FLUSH_ALL_INVALIDATE, 0};
  cmd->usage_flags = info->flags;
  cmd->vsc_size = 0;
  // These three are the streams ko_EndCommandBuffer closes again.
  ko_cs_begin(&cmd->cs);
  ko_cs_begin(&cmd->draw_cs);
  ko_cs_begin(&cmd->draw_epilogue_cs);
  const uint32_t traces = cmd->device->trace_context.enabled_traces;
  if (cmd->vk.level == VK_COMMAND_BUFFER_LEVEL_PRIMARY && ko_tracepoint_on(traces, KO_TRACEPOINT_CMD_BUFFER))
    __trace_start_cmd_buffer(&cmd->trace, traces, &cmd->cs, cmd, ko_env_debug_as_string(), qsc_shader_debug_as_string());
  // Does nothing without a status buffer. Otherwise the mark precedes the hardware setup and all
  // later commands in cs.
  ko_cmd_buffer_status_gpu_write(cmd, KO_CMD_BUFFER_STATUS_RUNNING);
}

VKAPI_ATTR VkResult VKAPI_CALL ko_BeginCommandBuffer(VkCommandBuffer commandBuffer,
                                                     const VkCommandBufferBeginInfo *info) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  ko_cmd_buffer_begin(cmd, info);
  if (cmd->vk.level == VK_COMMAND_BUFFER_LEVEL_PRIMARY) {
    KO_CALL_CHIP(cmd->device, ko_init_hw, cmd, &cmd->cs);
    if (cmd->cs.error != VK_SUCCESS) {
      ko_cmd_set_error(cmd, cmd->cs.error);
      return vk_error(cmd, cmd->cs.error);
    }
    return VK_SUCCESS;
  }
  const uint32_t traces = cmd->device->trace_context.enabled_traces;
  if (ko_tracepoint_on(traces, KO_TRACEPOINT_SECONDARY_CMD_BUFFER)) {
    // Commands inside a pass are recorded in draw_cs and others in cs, so the trace point has to
    // go to the matching trace and stream.
    const bool in_pass = info->flags & VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT;
    __trace_start_secondary_cmd_buffer(in_pass ? &cmd->rp_trace : &cmd->trace, traces,
                                       in_pass ? &cmd->draw_cs : &cmd->cs, cmd);
  }
  const VkCommandBufferInheritanceInfo *inherit = info->pInheritanceInfo;
  if (inherit) {
    cmd->inherited_pipeline_statistics = inherit->pipelineStatistics;
    cmd->state.occlusion_query_may_be_running = inherit->occlusionQueryEnable != VK_FALSE;
    // The walk starts at the inheritance structure itself, which begins with sType and pNext like
    // any extension structure, so no separate first step is needed.
    for (auto *s = reinterpret_cast<const VkBaseInStructure *>(inherit); s; s = s->pNext)
      if (s->sType == VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_CONDITIONAL_RENDERING_INFO_EXT)
        cmd->state.predication_active =
            reinterpret_cast<const VkCommandBufferInheritanceConditionalRenderingInfoEXT *>(s)
                ->conditionalRenderingEnable != VK_FALSE;
  }
  if (!(info->flags & VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT)) {
    // A secondary recorded outside a pass cannot tell what state the caller leaves the CCU in, so
    // no particular one is assumed.
    cmd->state.ccu_state = KO_CCU_UNKNOWN;
    return VK_SUCCESS;
  }
  if (!inherit) return vk_errorf(cmd, VK_ERROR_UNKNOWN, "render-pass continuation without inheritance info");
  const VkCommandBufferInheritanceRenderingInfo *rendering =
      ko_debug(KO_DEBUG_DYNAMIC)
          ? vk_get_command_buffer_inheritance_rendering_info(cmd->vk.level, info)
          : vk_find_in<VkCommandBufferInheritanceRenderingInfo>(
                inherit->pNext, VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_RENDERING_INFO);
  ko_render_pass *pass;
  const ko_subpass *subpass;
  if (rendering) {
    ko_setup_dynamic_inheritance(cmd, rendering);
    ko_dynamic_rendering *dr = cmd->dynamic_rendering;
    // The setup call returns nothing, so a null pointer here is how a failed allocation shows.
    if (!dr) return vk_error(cmd, VK_ERROR_OUT_OF_HOST_MEMORY);
    pass = &dr->pass;
    subpass = &dr->subpasses[0];
    if (auto *loc = vk_find_in<VkRenderingAttachmentLocationInfo>(
            inherit->pNext, VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_LOCATION_INFO))
      vk_common_CmdSetRenderingAttachmentLocationsKHR(commandBuffer, loc);
    // Set whenever the feature is enabled, even if the pass turns out to have no density map.
    pass->uses_density_map = cmd->device->vk.enabled_features.fragmentDensityMap || ko_debug(KO_DEBUG_FDM);
  } else {
    pass = ko_render_pass_from_handle(inherit->renderPass);
    // The index is checked before it is used on the subpass array; with 2 subpasses, 0 and 1 pass
    // and 2 is refused.
    if (!pass || inherit->subpass >= pass->subpass_count)
      return vk_errorf(cmd, VK_ERROR_UNKNOWN, "render-pass continuation of no valid subpass");
    subpass = &pass->subpasses[inherit->subpass];
  }
  // A non-null pass also steers the end of recording: emit_end_flushes and the closing trace point
  // both use it to choose draw_cs.
  cmd->state.pass = pass;
  cmd->state.subpass = subpass;
  ko_fill_render_pass_state(&cmd->state.vk_rp, &cmd->state.vk_mv, pass, subpass);
  vk_cmd_set_cb_attachment_count(&cmd->vk, subpass->color_count);
  cmd->state.dirty |= KO_CMD_DIRTY_SUBPASS_CONTINUATION;
  cmd->fdm_patchpoints_ctx = ralloc_context(nullptr);
  ko_lrz_begin_secondary_cmdbuf(cmd);
  return VK_SUCCESS;
}

template <chip CHIP> VkResult ko_EndCommandBuffer(VkCommandBuffer commandBuffer) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  // The flushes go first, so they fall inside the traced span and come before the idle mark.
  emit_end_flushes<CHIP>(cmd);
  const uint32_t traces = cmd->device->trace_context.enabled_traces;
  if (cmd->vk.level == VK_COMMAND_BUFFER_LEVEL_PRIMARY) {
    if (ko_tracepoint_on(traces, KO_TRACEPOINT_CMD_BUFFER)) {
      const uint64_t global = cmd->device->global_bo->iova;
      __trace_end_cmd_buffer(&cmd->trace, traces, &cmd->cs, cmd, global + 0x41d0, global + 0x41d8);
    }
    cmd->autotune_ctx.snapshot_preempt_data(&cmd->cs);
  } else if (ko_tracepoint_on(traces, KO_TRACEPOINT_SECONDARY_CMD_BUFFER)) {
    const bool in_pass = cmd->state.pass != nullptr;
    __trace_end_secondary_cmd_buffer(in_pass ? &cmd->rp_trace : &cmd->trace, traces, in_pass ? &cmd->draw_cs : &cmd->cs);
  }
  // This has to be recorded before ko_cs_end closes the stream, and after the other commands in
  // cs, so that idle means they have been reached.
  if (tracks_status()) ko_cmd_buffer_status_gpu_write(cmd, KO_CMD_BUFFER_STATUS_IDLE);
  ko_cs_end(&cmd->cs);
  ko_cs_end(&cmd->draw_cs);
  ko_cs_end(&cmd->draw_epilogue_cs);
  // Streams remember a failed allocation instead of reporting it at each write. The first one
  // found becomes the command buffer's error and is returned through vk_command_buffer_end.
  for (const ko_cs *cs : {&cmd->cs, &cmd->draw_cs, &cmd->draw_epilogue_cs, &cmd->tile_store_cs, &cmd->substream_cs}) {
    if (cs->error == VK_SUCCESS) continue;
    ko_cmd_set_error(cmd, vk_error(cmd, cs->error));
    break;
  }
  return vk_command_buffer_end(&cmd->vk);
}
template VkResult ko_EndCommandBuffer<A6XX>(VkCommandBuffer);
template VkResult ko_EndCommandBuffer<A7XX>(VkCommandBuffer);
template VkResult ko_EndCommandBuffer<A8XX>(VkCommandBuffer);

VKAPI_ATTR VkResult VKAPI_CALL ko_EndCommandBuffer(VkCommandBuffer commandBuffer) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  switch (cmd->device->physical_device->info->chip) {
  case A8XX: return ko_EndCommandBuffer<A8XX>(commandBuffer);
  case A7XX: return ko_EndCommandBuffer<A7XX>(commandBuffer);
  // Any chip value other than the two above takes the A6XX version.
  default: return ko_EndCommandBuffer<A6XX>(commandBuffer);
  }
}

void ko_write_buffer_cp(VkCommandBuffer commandBuffer, uint64_t iova, const void *data, uint32_t size) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  // Flushes already due are emitted first, so the writes below come after them in the stream.
  KO_CALL_CHIP(cmd->device, ko_emit_cache_flush, cmd);
  const auto *words = static_cast<const uint8_t *>(data);
  // Counts whole dwords, so the size should be a multiple of 4; leftover bytes are not written.
  uint32_t n = size / 4;
  // Longer writes are split: a count past 15 bits would spill into the
  // opcode.
  do {
    // The limit leaves two dwords of the count for the address. A write of 200000 bytes is 50000
    // dwords, sent as 32765 and then 17235, with the address moved on by 131060 bytes in between.
    const uint32_t chunk = n < MEM_WRITE_MAX_DWORDS ? n : MEM_WRITE_MAX_DWORDS;
    ko_cs_emit_pkt7(&cmd->cs, KO_CP_MEM_WRITE, chunk + 2);
    ko_cs_emit_u64(&cmd->cs, iova);
    for (uint32_t i = 0; i < chunk; i++) {
      uint32_t w;
      // The source has no alignment guarantee, so each dword is copied out instead of being read
      // through a cast pointer.
      memcpy(&w, words + 4 * i, 4);
      ko_cs_emit_dword(&cmd->cs, w);
    }
    words += 4 * chunk;
    iova += 4 * chunk;
    n -= chunk;
  } while (n);
}

void ko_flush_buffer_write_cp(VkCommandBuffer commandBuffer) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  // Nothing is emitted here: the bits stay pending until a later flush needs them. If none does,
  // emit_end_flushes makes the wait for memory writes due at the end of a recording outside a
  // pass.
  cmd->state.cache.pending_bits |= KO_FLUSH_ALL_INVALIDATE | KO_FLUSH_WAIT_MEM_WRITES;
}
