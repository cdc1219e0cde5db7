// Draws: the dynamic groups and fragment-shader parameters rebuilt at draw
// time, the preparation every draw runs, and the vkCmdDraw* commands.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_fdm.h"

// A set of dynamic states built at compile time, and whether any of them
// is dirty: every draw tests a few dozen such sets.
constexpr vk_gfx_state_set ko_gfx_states(std::initializer_list<vk_gfx_state> states) {
  vk_gfx_state_set s = {};
  for (vk_gfx_state st : states) s.w[st / 32] |= 1u << (st % 32);
  return s;
}
inline bool ko_gfx_any(const vk_gfx_state_set &dirty, const vk_gfx_state_set &states) {
  return (dirty.w[0] & states.w[0]) | (dirty.w[1] & states.w[1]) | (dirty.w[2] & states.w[2]);
}

// Rebuilds the dynamic groups (19 + k) whose state changed and the values
// derived from the blend and fragment state; bit k of the result names a
// rewritten slot of dynamic_draw_states. Groups the bound pipeline supplies
// are left alone. A slot whose sub-stream cannot be made is left empty.
template <chip CHIP> uint32_t ko_emit_draw_state(ko_cmd_buffer *cmd);

// Group 14: what the fragment shader reads of the draw (invocation count,
// alpha to coverage and, per view, the density-map bin parameters). Empty
// when the shader reads none; on a failed allocation the previous group.
ko_draw_state ko_emit_fs_params(ko_cmd_buffer *cmd);
void fdm_apply_fs_params(ko_cmd_buffer *cmd, ko_cs *cs, void *payload, VkOffset2D bin_origin,
                         const VkOffset2D *view_hw_offsets, uint32_t views, const ko_tile_config *tile,
                         const VkRect2D *view_bins, bool binning);

// The payload of the fragment-parameter patchpoint.
struct fdm_fs_params_payload {
  uint32_t vec4s; // per-view vec4s of the block
  bool custom_resolve;
};
static_assert(sizeof(fdm_fs_params_payload) == 8);

// Recomputes the four stencil flags of the command buffer from the dynamic
// depth/stencil state.
void ko6_update_simplified_stencil_state(ko_cmd_buffer *cmd);

// The z-test mode of the current draw: 0 early depth test, 1 late, 2 early
// LRZ test with late depth test.
template <chip CHIP> uint32_t ko6_ztest_mode(ko_cmd_buffer *cmd);

// Writes the LRZ state of the draw into the LRZ group's stream: every LRZ
// register written off, leaving the last 4 dwords of the group for the
// z-test mode. Stands in for the LRZ state machine, so lrz_flags stays 0.
template <chip CHIP> void ko6_emit_lrz(ko_cmd_buffer *cmd, ko_cs *cs);
// Dwords of the LRZ group: the LRZ registers and the two z-test writes.
template <chip CHIP> uint32_t ko6_lrz_group_size(const ko_device *device);

// Brings the GPU state up to date for one draw into `cs` (the draw stream):
// flushes, changed groups, the directly written registers and one
// set-draw-state packet; `count` only feeds the trace point.
template <chip CHIP> void ko6_draw_common(ko_cmd_buffer *cmd, ko_cs *cs, bool indexed, uint32_t count);

// Group 13: the vertex shader's draw parameters, and the state of indirect
// draws, whose parameters the command processor writes.
template <chip CHIP>
void ko6_emit_vs_params(ko_cmd_buffer *cmd, uint32_t draw_id, uint32_t vertex_offset, uint32_t first_instance);
template <chip CHIP> void ko6_emit_empty_vs_params(ko_cmd_buffer *cmd);

template <chip CHIP>
void ko_CmdDraw(VkCommandBuffer commandBuffer, uint32_t vertexCount, uint32_t instanceCount, uint32_t firstVertex,
                uint32_t firstInstance);
template <chip CHIP>
void ko_CmdDrawMultiEXT(VkCommandBuffer commandBuffer, uint32_t drawCount, const VkMultiDrawInfoEXT *pVertexInfo,
                        uint32_t instanceCount, uint32_t firstInstance, uint32_t stride);
template <chip CHIP>
void ko_CmdDrawIndexed(VkCommandBuffer commandBuffer, uint32_t indexCount, uint32_t instanceCount,
                       uint32_t firstIndex, int32_t vertexOffset, uint32_t firstInstance);
template <chip CHIP>
void ko_CmdDrawMultiIndexedEXT(VkCommandBuffer commandBuffer, uint32_t drawCount,
                               const VkMultiDrawIndexedInfoEXT *pIndexInfo, uint32_t instanceCount,
                               uint32_t firstInstance, uint32_t stride, const int32_t *pVertexOffset);
template <chip CHIP>
void ko_CmdDrawIndirect(VkCommandBuffer commandBuffer, VkBuffer buffer, VkDeviceSize offset, uint32_t drawCount,
                        uint32_t stride);
template <chip CHIP>
void ko_CmdDrawIndexedIndirect(VkCommandBuffer commandBuffer, VkBuffer buffer, VkDeviceSize offset,
                               uint32_t drawCount, uint32_t stride);
template <chip CHIP>
void ko_CmdDrawIndirectCount(VkCommandBuffer commandBuffer, VkBuffer buffer, VkDeviceSize offset,
                             VkBuffer countBuffer, VkDeviceSize countBufferOffset, uint32_t maxDrawCount,
                             uint32_t stride);
template <chip CHIP>
void ko_CmdDrawIndexedIndirectCount(VkCommandBuffer commandBuffer, VkBuffer buffer, VkDeviceSize offset,
                                    VkBuffer countBuffer, VkDeviceSize countBufferOffset, uint32_t maxDrawCount,
                                    uint32_t stride);
template <chip CHIP>
void ko_CmdDrawIndirectByteCountEXT(VkCommandBuffer commandBuffer, uint32_t instanceCount, uint32_t firstInstance,
                                    VkBuffer counterBuffer, VkDeviceSize counterBufferOffset, uint32_t counterOffset,
                                    uint32_t vertexStride);
