// Conditional rendering (the command processor's draw predicate reads a copy
// of the application's value in the device's global buffer object; on A7XX
// and later each command-processor thread has its own copy) and buffer
// markers.
#include "vulkan/runtime/vk_log.h"
#include "zelphi/vulkan/ko_barrier.h"
#include "zelphi/vulkan/ko_buffer.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_entrypoints.h"

namespace {

// Condition flags of the two command-processor threads' blocks.
constexpr uint32_t COND_BR = 0x54000000;
constexpr uint32_t COND_BV = 0x52000000;
// Chosen by begin_conditional for the plain case: draws go ahead when the predicate word is
// nonzero. The INVERTED flag selects the other mode.
constexpr uint32_t PRED_DRAW_NONZERO = 0x50;
constexpr uint32_t PRED_DRAW_ZERO = 0x150;
// Top-of-pipe markers: only these stages named, or none.
constexpr VkPipelineStageFlags2 TOP_STAGES = VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT | VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT;

ko_cs *stream(ko_cmd_buffer *cmd) { return cmd->state.pass ? &cmd->draw_cs : &cmd->cs; }

// Picks the flush by the same test stream() uses, because owed cache work is tracked separately
// inside and outside a render pass.
template <chip CHIP> void flush_caches(ko_cmd_buffer *cmd) {
  if (cmd->state.pass)
    ko_emit_cache_flush_renderpass<CHIP>(cmd);
  else
    ko_emit_cache_flush<CHIP>(cmd);
}

// The packet header promises five dwords: one zero control word, then two for the destination and
// two for the source. The destination comes first.
void copy32(ko_cs *cs, uint64_t dst, uint64_t src) {
  ko_cs_emit_pkt7(cs, KO_CP_MEM_TO_MEM, 5);
  ko_cs_emit_dword(cs, 0);
  ko_cs_emit_u64(cs, dst);
  ko_cs_emit_u64(cs, src);
}

void predicate_set(ko_cs *cs, uint32_t mode, uint64_t predicate) {
  ko_cs_emit_pkt7(cs, KO_CP_DRAW_PRED_SET, 3);
  ko_cs_emit_dword(cs, mode);
  ko_cs_emit_u64(cs, predicate);
}

void predicate_enable(ko_cs *cs, bool on) {
  ko_cs_emit_pkt7(cs, KO_CP_DRAW_PRED_ENABLE_GLOBAL, 1);
  ko_cs_emit_dword(cs, on);
}

// `emit` once in each command-processor thread's block, with that thread's
// predicate word.
template <typename F> void per_thread(ko_cs *cs, uint64_t pred, uint64_t pred2, F emit) {
  // emit is called twice while recording, so anything it does besides writing packets would happen
  // twice. The first block must be closed before the second opens.
  ko_cs_cond_begin(cs, COND_BR);
  emit(pred);
  ko_cs_cond_end(cs);
  ko_cs_cond_begin(cs, COND_BV);
  emit(pred2);
  ko_cs_cond_end(cs);
}

template <chip CHIP> void begin_conditional(ko_cmd_buffer *cmd, const VkConditionalRenderingBeginInfoEXT *info) {
  cmd->state.predication_active = true;
  // Owed cache work goes in ahead of the copy, which reads memory the application may just have
  // written on the GPU.
  flush_caches<CHIP>(cmd);
  ko_cs *cs = stream(cmd);
  const uint64_t src = ko_buffer_from_handle(info->buffer)->iova + info->offset;
  const uint64_t global = cmd->device->global_bo->iova;
  const uint64_t pred = global + KO_GLOBAL_PREDICATE, pred2 = global + KO_GLOBAL_PREDICATE2;
  const uint32_t mode = info->flags & VK_CONDITIONAL_RENDERING_INVERTED_BIT_EXT ? PRED_DRAW_ZERO : PRED_DRAW_NONZERO;
  // The copy must land before the predicate reads it.
  if (CHIP == A6XX) {
    // One predicate word serves here, so no per-thread blocks are needed.
    copy32(cs, pred, src);
    ko_cs_emit_pkt7(cs, KO_CP_WAIT_MEM_WRITES, 0);
    ko_cs_emit_pkt7(cs, KO_CP_WAIT_FOR_ME, 0);
    predicate_enable(cs, true);
    predicate_set(cs, mode, pred);
    return;
  }
  // Outside a render pass the thread selection is changed around the per-thread blocks, and the
  // patchpoint call after the last packet ends that change. Inside a pass the selection is left
  // alone.
  const bool outside = !cmd->state.pass;
  if (outside) ko_cs_emit_thread_control(cs, 0x00000003);
  per_thread(cs, pred, pred2, [&](uint64_t p) { copy32(cs, p, src); });
  // These waits sit between the two groups of blocks, so both copies precede them and neither
  // predicate is set before them.
  ko_cs_emit_pkt7(cs, KO_CP_WAIT_MEM_WRITES, 0);
  ko_cs_emit_pkt7(cs, KO_CP_WAIT_FOR_ME, 0);
  predicate_enable(cs, true);
  per_thread(cs, pred, pred2, [&](uint64_t p) { predicate_set(cs, mode, p); });
  if (outside) ko7_set_thread_br_patchpoint(cmd, cs, false);
}

template <chip CHIP> void end_conditional(ko_cmd_buffer *cmd) {
  cmd->state.predication_active = false;
  ko_cs *cs = stream(cmd);
  // Follows the same thread switching as begin_conditional. Only the global enable is turned off;
  // the predicate words keep their last values.
  const bool threads = CHIP >= A7XX && !cmd->state.pass;
  if (threads) ko_cs_emit_thread_control(cs, 0x00000003);
  predicate_enable(cs, false);
  if (threads) ko7_set_thread_br_patchpoint(cmd, cs, false);
}

template <chip CHIP>
void write_marker(ko_cmd_buffer *cmd, VkPipelineStageFlags2 stages, VkBuffer buffer, VkDeviceSize offset,
                  uint32_t marker) {
  ko_cache_state *cache = cmd->state.pass ? &cmd->state.renderpass_cache : &cmd->state.cache;
  // Writes still in caches land before the marker says they are done.
  cache->due_bits |= cache->pending_bits & KO_FLUSH_ALL_CLEAN;
  // The bits are moved, not copied: left in pending_bits, the same cleans would be owed again
  // later.
  cache->pending_bits &= ~uint32_t(KO_FLUSH_ALL_CLEAN);
  const bool top = !(stages & ~TOP_STAGES);
  // The top-of-pipe write below does not wait for earlier work by itself, so a due flush needs an
  // explicit idle wait or the marker could land ahead of it. With nothing due, no wait is added.
  if (top && cache->due_bits) cache->due_bits |= KO_FLUSH_WAIT_FOR_IDLE;
  flush_caches<CHIP>(cmd);
  ko_cs *cs = stream(cmd);
  const uint64_t address = ko_buffer_from_handle(buffer)->iova + offset;
  if (top) {
    ko_cs_emit_pkt7(cs, KO_CP_MEM_WRITE, 3);
  } else {
    // The event writes the value once earlier work has finished, so this path needs no idle wait.
    ko_cs_emit_pkt7(cs, KO_CP_EVENT_WRITE, 4);
    ko_cs_emit_dword(cs, ko_rb_done_value_event<CHIP>());
  }
  // Both packets end with this address and value, three dwords in total. That is the whole payload
  // of the memory write, and the event packet's four include its event word.
  ko_cs_emit_u64(cs, address);
  ko_cs_emit_dword(cs, marker);
  // Later readers must see the marker.
  cache->pending_bits |= KO_FLUSH_ALL_INVALIDATE | KO_FLUSH_WAIT_MEM_WRITES;
}

} // namespace

VKAPI_ATTR void VKAPI_CALL ko_CmdBeginConditionalRenderingEXT(VkCommandBuffer commandBuffer,
                                                              const VkConditionalRenderingBeginInfoEXT *info) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  KO_CALL_CHIP(cmd->device, begin_conditional, cmd, info);
}

VKAPI_ATTR void VKAPI_CALL ko_CmdEndConditionalRenderingEXT(VkCommandBuffer commandBuffer) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  KO_CALL_CHIP(cmd->device, end_conditional, cmd);
}

VKAPI_ATTR void VKAPI_CALL ko_CmdWriteBufferMarker2AMD(VkCommandBuffer commandBuffer, VkPipelineStageFlags2 stage,
                                                       VkBuffer buffer, VkDeviceSize offset, uint32_t marker) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  KO_CALL_CHIP(cmd->device, write_marker, cmd, stage, buffer, offset, marker);
}
