// What each subpass records into the render-pass body: the start (loads,
// unresolves, clears, target registers, input attachments) and the end
// (tile-memory stores and resolves), each under the condition of the render
// mode it serves so that one body replays either way.
#pragma once

#include "zelphi/common/zp_dev_info.h"
#include "zelphi/vulkan/ko_cs.h"

struct ko_cmd_buffer;
struct ko_resolve_group;
struct ko_subpass;

template <chip CHIP> void ko_emit_subpass_begin(ko_cmd_buffer *cmd);
void ko7_emit_subpass_clear(ko_cmd_buffer *cmd, ko_resolve_group *group);
template <chip CHIP> void ko6_emit_mrt(ko_cmd_buffer *cmd, const ko_subpass *subpass, ko_cs *cs);
template <chip CHIP> void ko6_emit_render_cntl(ko_cmd_buffer *cmd, const ko_subpass *subpass, ko_cs *cs);
template <chip CHIP> void ko_set_input_attachments(ko_cmd_buffer *cmd, const ko_subpass *subpass);
template <chip CHIP> ko_draw_state ko_emit_input_attachments(ko_cmd_buffer *cmd, const ko_subpass *subpass, bool gmem);
// Rewrites the swizzle fields of word 3 of an A8XX texture descriptor.
void ko_desc_set_swiz_a8xx(uint32_t *desc, const uint8_t swizzle[4]);
void ko_emit_rendering_attachment_locations_a6xx(ko_cmd_buffer *cmd);

template <chip CHIP> void ko_emit_subpass_stores(ko_cmd_buffer *cmd, const ko_subpass *subpass);
template <chip CHIP>
void ko6_emit_gmem_stores(ko_cmd_buffer *cmd, ko_cs *cs, ko_resolve_group *group, const ko_subpass *subpass);
template <chip CHIP> void ko6_emit_sysmem_resolves(ko_cmd_buffer *cmd, ko_cs *cs, const ko_subpass *subpass);
