// Transform feedback: stream-out buffer bindings, and begin and end with
// their write positions loaded from and stored to counter buffers. All of
// it runs in the binning pass and in direct rendering only, never per tile.
#include "vulkan/runtime/vk_log.h"
#include "zelphi/vulkan/ko_buffer.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_entrypoints.h"

namespace {

// Binning pass and direct rendering.
constexpr uint32_t COND_BINNING_OR_SYSMEM = 0x3a000000;

constexpr uint32_t CP_MEM_TO_REG = 0x42;
constexpr uint32_t CP_REG_RMW = 0x21;
constexpr uint32_t CP_REG_TO_MEM = 0x3e;

// Register numbers for each stream-out buffer, seven registers apart. On A7XX buffer 1 has its
// base at 0x9221, its position at 0x9225 and its flush address at 0x9226. The low digits of
// mem_to_scratch repeat the scratch register's number, so the two must change together.
template <chip CHIP> struct so_regs {
  static constexpr uint32_t first = CHIP == A8XX ? 0x9184 : 0x921a;
  static constexpr uint32_t base(uint32_t i) { return first + 7 * i; }
  static constexpr uint32_t size(uint32_t i) { return first + 2 + 7 * i; }
  static constexpr uint32_t position(uint32_t i) { return first + 4 + 7 * i; }
  static constexpr uint32_t flush(uint32_t i) { return first + 5 + 7 * i; }
  static constexpr uint32_t control = CHIP == A8XX ? 0x9305 : 0x9306;
  static constexpr uint32_t scratch = CHIP == A8XX ? 0x82a : 0x883;
  static constexpr uint32_t mem_to_scratch = CHIP == A6XX ? 0xc00c0883 : CHIP == A7XX ? 0x800c0883 : 0x800c082a;
};

void emit_reg(ko_cs *cs, uint32_t reg, uint32_t value) {
  ko_cs_emit_pkt4(cs, reg, 1);
  ko_cs_emit_dword(cs, value);
}

// The packet header announces three payload dwords, so exactly three must follow.
void emit3(ko_cs *cs, uint32_t opcode, uint32_t a, uint32_t b, uint32_t c) {
  ko_cs_emit_pkt7(cs, opcode, 3);
  ko_cs_emit_dword(cs, a);
  ko_cs_emit_dword(cs, b);
  ko_cs_emit_dword(cs, c);
}

// Calls f(buffer index, counter address) for each given counter buffer; a
// null entry is skipped but still takes its buffer index.
template <typename F>
void for_each_counter(uint32_t first, uint32_t count, const VkBuffer *counters, const VkDeviceSize *offsets, F f) {
  // No counter array means no calls at all, and missing offsets count as zero. With first = 1 and
  // counters {null, X}, f runs once, for buffer 2.
  for (uint32_t k = 0; counters && k < count && first + k < KO_MAX_SO_BUFFERS; k++)
    if (counters[k]) f(first + k, ko_buffer_from_handle(counters[k])->iova + (offsets ? offsets[k] : 0));
}

} // namespace

// Programs base and size for each binding and keeps the address's low five bits in
// so_offset_low_bits. Begin and end read those bits while recording, so the bindings must be
// recorded before them.
template <chip CHIP>
void ko_CmdBindTransformFeedbackBuffersEXT(VkCommandBuffer commandBuffer, uint32_t first, uint32_t count,
                                           const VkBuffer *buffers, const VkDeviceSize *offsets,
                                           const VkDeviceSize *sizes) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  ko_cs *cs = &cmd->draw_cs;
  ko_cs_cond_begin(cs, COND_BINNING_OR_SYSMEM);
  for (uint32_t k = 0; k < count && first + k < KO_MAX_SO_BUFFERS; k++) {
    const uint32_t i = first + k;
    const ko_buffer *buffer = ko_buffer_from_handle(buffers[k]);
    if (!buffer) {
      ko_cmd_set_error(cmd, vk_errorf(cmd, VK_ERROR_UNKNOWN, "transform-feedback binding %u without a buffer", i));
      continue;
    }
    const uint64_t va = buffer->iova + offsets[k];
    // Without a sizes array, or with VK_WHOLE_SIZE, the binding runs from its offset to the end of
    // the buffer.
    const uint64_t size = sizes && sizes[k] != VK_WHOLE_SIZE ? sizes[k] : buffer->vk.size - offsets[k];
    ko_cs_emit_pkt4(cs, so_regs<CHIP>::base(i), 3);
    ko_cs_emit_dword(cs, uint32_t(va) & 0xffffffe0u);
    ko_cs_emit_dword(cs, uint32_t(va >> 32));
    // The base is rounded down to 32 bytes, so the size grows by the remainder to keep the same
    // end. Address 0x1010 with size 0x100 gives base 0x1000, size 0x110 and low bits 0x10.
    ko_cs_emit_dword(cs, uint32_t(size + (va & 0x1f)));
    cmd->state.so_offset_low_bits[i] = va & 0x1f;
  }
  ko_cs_cond_end(cs);
}

template <chip CHIP>
void ko_CmdBeginTransformFeedbackEXT(VkCommandBuffer commandBuffer, uint32_t first, uint32_t count,
                                     const VkBuffer *counters, const VkDeviceSize *offsets) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  using R = so_regs<CHIP>;
  ko_cs *cs = &cmd->draw_cs;
  const uint8_t *low = cmd->state.so_offset_low_bits;
  ko_cs_cond_begin(cs, COND_BINNING_OR_SYSMEM);
  emit_reg(cs, R::control, 0);
  // Positions count from the rounded-down base, so a fresh start is the remainder, not zero.
  // Buffers with a counter have this value replaced below.
  for (uint32_t j = 0; j < KO_MAX_SO_BUFFERS; j++) emit_reg(cs, R::position(j), low[j]);
  for_each_counter(first, count, counters, offsets, [&](uint32_t i, uint64_t va) {
    emit3(cs, CP_MEM_TO_REG, 0x80080000u | R::position(i), uint32_t(va), uint32_t(va >> 32));
    // Counters are stored without the remainder, so it is added after the load. The all-ones mask
    // keeps the loaded value: a counter of 0x40 with low bits 0x10 gives position 0x50.
    if (low[i]) emit3(cs, CP_REG_RMW, 0x20000000u | R::position(i), 0xffffffffu, low[i]);
  });
  ko_cs_cond_end(cs);
}

// Write positions reach the counter buffers in steps: each buffer is flushed to a slot in the
// global buffer, the slot is loaded into a scratch register, the remainder is taken off, and the
// result is stored.
template <chip CHIP>
void ko_CmdEndTransformFeedbackEXT(VkCommandBuffer commandBuffer, uint32_t first, uint32_t count,
                                   const VkBuffer *counters, const VkDeviceSize *offsets) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  using R = so_regs<CHIP>;
  ko_cs *cs = &cmd->draw_cs;
  const uint8_t *low = cmd->state.so_offset_low_bits;
  const uint64_t slots = cmd->device->global_bo->iova + KO_GLOBAL_FLUSH_SLOTS;
  ko_cs_cond_begin(cs, COND_BINNING_OR_SYSMEM);
  emit_reg(cs, R::control, 1);
  for (uint32_t j = 0; j < KO_MAX_SO_BUFFERS; j++) {
    // The flush address must be in place before the event that uses it. Slots are 32 bytes apart,
    // so buffer 2 writes at slots + 64.
    ko_cs_emit_pkt4(cs, R::flush(j), 2);
    ko_cs_emit_u64(cs, slots + 32 * j);
    ko_emit_event_write<CHIP>(cmd, cs, zp_gpu_event(ZP_EVENT_XFB_FLUSH_0 + j));
  }
  for_each_counter(first, count, counters, offsets, [&](uint32_t i, uint64_t va) {
    const uint64_t slot = slots + 32 * i;
    emit3(cs, CP_MEM_TO_REG, R::mem_to_scratch, uint32_t(slot), uint32_t(slot >> 32));
    // Takes off what begin adds, so the counter is relative to the offset the application bound:
    // 0x50 with low bits 0x10 is stored as 0x40, and a later begin restores 0x50.
    if (low[i]) emit3(cs, CP_REG_RMW, 0x20000000u | R::scratch, 0xffffffffu, uint32_t(-int32_t(low[i])));
    emit3(cs, CP_REG_TO_MEM, 0x00040000u | R::scratch, uint32_t(va), uint32_t(va >> 32));
  });
  ko_cs_cond_end(cs);
  cmd->state.rp.xfb_used = true;
}

VKAPI_ATTR void VKAPI_CALL ko_CmdBindTransformFeedbackBuffersEXT(VkCommandBuffer commandBuffer, uint32_t first,
                                                                 uint32_t count, const VkBuffer *buffers,
                                                                 const VkDeviceSize *offsets,
                                                                 const VkDeviceSize *sizes) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  // The device is needed to choose the template instantiation for its chip; the arguments pass
  // through unchanged.
  KO_CALL_CHIP(cmd->device, ko_CmdBindTransformFeedbackBuffersEXT, commandBuffer, first, count, buffers, offsets,
               sizes);
}

VKAPI_ATTR void VKAPI_CALL ko_CmdBeginTransformFeedbackEXT(VkCommandBuffer commandBuffer, uint32_t first,
                                                           uint32_t count, const VkBuffer *counters,
                                                           const VkDeviceSize *offsets) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  KO_CALL_CHIP(cmd->device, ko_CmdBeginTransformFeedbackEXT, commandBuffer, first, count, counters, offsets);
}

VKAPI_ATTR void VKAPI_CALL ko_CmdEndTransformFeedbackEXT(VkCommandBuffer commandBuffer, uint32_t first,
                                                         uint32_t count, const VkBuffer *counters,
                                                         const VkDeviceSize *offsets) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  KO_CALL_CHIP(cmd->device, ko_CmdEndTransformFeedbackEXT, commandBuffer, first, count, counters, offsets);
}
