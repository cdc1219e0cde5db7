// Draw- and dispatch-time constants and descriptors: push constants, inline
// uniform block addresses and descriptor-set bases loaded into the constant
// files, the bindless base registers of a bind point, and compute dispatch.
#pragma once

#include <cstdint>

#include "zelphi/vulkan/ko_cmd_buffer.h"

// The constants group (graphics) or the stream a dispatch calls (compute);
// empty when nothing is needed.
template <chip CHIP> ko_draw_state ko_emit_consts(ko_cmd_buffer *cmd, bool compute);
// Exactly the dwords ko_emit_consts writes for the shared range.
uint32_t ko6_const_size(ko_cmd_buffer *cmd, const ko_push_constant_range &range, bool compute);

void ko6_emit_shared_consts(ko_cs *cs, const ko_push_constant_range &range, const uint32_t *push, bool compute);
void ko6_emit_per_stage_push_consts(ko_cs *cs, const ko_const_state &consts, const qsc_const_state &layout,
                                    uint32_t stage, const uint32_t *push);
void ko_emit_inline_ubo(ko_cs *cs, const ko_const_state &consts, uint32_t constlen, uint32_t stage,
                        const ko_descriptor_state &descriptors);
void ko_emit_bindless_base_addresses(ko_cs *cs, const ko_const_state &consts, const qsc_const_state &layout,
                                     uint32_t stage, const ko_descriptor_state &descriptors);

// The set base registers and descriptor-cache invalidate of a bind point:
// group 11 for graphics, the primary stream for compute.
template <chip CHIP> void ko6_emit_descriptor_sets(ko_cmd_buffer *cmd, VkPipelineBindPoint bind_point);

// One dispatch: workgroup counts (invocation counts when unaligned), the
// base workgroup, and the GPU address of the counts of an indirect one.
struct ko_dispatch_info {
  uint32_t blocks[3];
  uint32_t offsets[3];
  bool unaligned;
  uint64_t indirect;
};

template <chip CHIP> void ko_dispatch(ko_cmd_buffer *cmd, const ko_dispatch_info *info);
template <chip CHIP>
void ko_CmdDispatchBase(VkCommandBuffer commandBuffer, uint32_t base_x, uint32_t base_y, uint32_t base_z,
                        uint32_t x, uint32_t y, uint32_t z);
template <chip CHIP> void ko_CmdDispatchIndirect(VkCommandBuffer commandBuffer, VkBuffer buffer, VkDeviceSize offset);
// The device's unaligned-dispatch hook and its indirect form, which reads
// only the x count at the address.
void ko_dispatch_unaligned(VkCommandBuffer commandBuffer, uint32_t x, uint32_t y, uint32_t z);
void ko_dispatch_unaligned_indirect(VkCommandBuffer commandBuffer, uint64_t address);
// Workgroup counts read from a GPU address.
void ko_dispatch_indirect(VkCommandBuffer commandBuffer, uint64_t address);
