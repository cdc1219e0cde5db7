// Common render-pass objects: a flat model of attachments, subpasses and
// dependencies with everything running the pass as dynamic rendering needs,
// and the per-command-buffer state of a pass being recorded.
#pragma once

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "vulkan/runtime/vk_object.h"

struct vk_command_buffer;
struct vk_framebuffer;
struct vk_image_view;

#define VK_MAX_SUBPASS_COLOR_ATTACHMENTS_ZUNA 8
// View masks are uint32_t with one bit per view, so this cannot exceed 32 without widening each
// mask.
#define VK_MAX_PASS_VIEWS_ZUNA 32

// Chained to a rendering attachment whose clear also moves the image from
// this layout; no barrier is issued for it.
#define VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INITIAL_LAYOUT_INFO_ZUNA ((VkStructureType)1000044901)
struct VkRenderingAttachmentInitialLayoutInfoZUNA {
  VkStructureType sType;
  const void *pNext;
  VkImageLayout initialLayout;
};

enum vk_subpass_attachment_usage : uint32_t {
  VK_SUBPASS_ATTACHMENT_USAGE_RESOLVE = 0x2,
  VK_SUBPASS_ATTACHMENT_USAGE_COLOR = 0x10,
  VK_SUBPASS_ATTACHMENT_USAGE_DEPTH_STENCIL = 0x20,
  VK_SUBPASS_ATTACHMENT_USAGE_INPUT = 0x80,
  VK_SUBPASS_ATTACHMENT_USAGE_FRAGMENT_SHADING_RATE = 0x100,
};

struct vk_render_pass_attachment {
  uint32_t format;
  uint32_t flags;
  uint32_t aspects;
  uint32_t samples;
  uint32_t load_op;
  uint32_t store_op;
  uint32_t stencil_load_op;
  uint32_t stencil_store_op;
  uint32_t initial_layout;
  uint32_t final_layout;
  uint32_t initial_stencil_layout;
  uint32_t final_stencil_layout;
  uint32_t view_mask; // scratch while creating
  // Set on a resolve target, it makes the color resolve use the external-format mode instead of
  // averaging or sample zero.
  bool has_external_format;
};

struct vk_subpass_attachment {
  uint32_t attachment;
  uint32_t aspects;
  uint32_t usage;
  uint32_t layout;
  uint32_t stencil_layout;
  // Views whose first use in the pass is this subpass; a layout change on one of them can call for
  // the implicit external dependency in begin_subpass.
  uint32_t first_use_views;
  // The attachment's own store op applies only when these cover the subpass's whole view mask;
  // until then the contents are stored.
  uint32_t last_use_views;
  vk_subpass_attachment *resolve;
};

struct vk_subpass {
  uint32_t attachment_count;
  vk_subpass_attachment *attachments;
  uint32_t input_count;
  vk_subpass_attachment *inputs;
  uint32_t color_count;
  vk_subpass_attachment *colors;
  uint32_t color_resolve_count;
  vk_subpass_attachment *color_resolves;
  vk_subpass_attachment *depth_stencil;
  vk_subpass_attachment *depth_stencil_resolve;
  vk_subpass_attachment *fragment_shading_rate;
  // Must be nonzero even without multiview, since can_use_initial_layout passes it to
  // __builtin_ctz, which is undefined for zero.
  uint32_t view_mask;
  uint32_t depth_resolve_mode;
  uint32_t stencil_resolve_mode;
  VkExtent2D shading_rate_texel_size;
  uint64_t pipeline_flags;
  VkAttachmentSampleCountInfoAMD sample_count_info;
  VkRenderingInputAttachmentIndexInfo input_attachment_index_info;
  uint32_t color_input_indices[VK_MAX_SUBPASS_COLOR_ATTACHMENTS_ZUNA];
  uint32_t depth_input_index;
  uint32_t stencil_input_index;
  VkPipelineRenderingCreateInfo pipeline_rendering_info;
  VkCommandBufferInheritanceRenderingInfo inheritance_rendering_info;
  VkMultisampledRenderToSingleSampledInfoEXT msrtss_info;
  bool legacy_dithering;
};

struct vk_subpass_dependency {
  uint32_t flags;
  uint32_t src_subpass;
  uint32_t dst_subpass;
  uint64_t src_stage_mask;
  uint64_t dst_stage_mask;
  uint64_t src_access_mask;
  uint64_t dst_access_mask;
  // Added to a destination view to get the source view it depends on: offset 1 makes view 1 wait
  // for view 2 of the source subpass.
  int32_t view_offset;
};

struct vk_render_pass {
  vk_object_base base;
  bool is_multiview;
  uint32_t view_mask;
  uint32_t attachment_count;
  vk_render_pass_attachment *attachments;
  uint32_t subpass_count;
  vk_subpass *subpasses;
  uint32_t dependency_count;
  struct {
    // VK_ATTACHMENT_UNUSED here means the pass has no density map.
    uint32_t attachment;
    uint32_t layout;
  } fragment_density_map;
  vk_subpass_dependency *dependencies;
};
VK_DEFINE_NONDISP_HANDLE_CASTS(vk_render_pass, base, VkRenderPass, VK_OBJECT_TYPE_RENDER_PASS)

// State of the pass a command buffer is recording.
struct vk_attachment_view_state {
  uint32_t layout;
  uint32_t stencil_layout;
  const VkSampleLocationsInfoEXT *sample_locations;
};

struct vk_attachment_state {
  vk_image_view *image_view;
  // One bit per view whose load op has been dealt with, so a clear happens once per view; zero
  // when the pass begins.
  uint32_t views_loaded;
  // The layouts each view is in as commands are recorded; barriers for a 3D image use entry 0
  // alone.
  vk_attachment_view_state views[VK_MAX_PASS_VIEWS_ZUNA];
  VkClearValue clear_value;
};

struct vk_render_pass_pass_state {
  vk_render_pass *render_pass;
  uint32_t subpass_index;
  vk_framebuffer *framebuffer;
  VkRect2D render_area;
  // Points at the inline array for up to 8 attachments, else at a calloc block that the reset
  // function frees.
  vk_attachment_state *attachment_states;
  vk_attachment_state inline_attachment_states[8];
  // Owned copy; view states point into it, so it must outlive the last barrier of the pass.
  VkRenderPassSampleLocationsBeginInfoEXT *sample_locations;
};

void vk_command_buffer_reset_render_pass(vk_command_buffer *cmd);

const VkCommandBufferInheritanceRenderingInfo *
vk_get_command_buffer_inheritance_rendering_info(VkCommandBufferLevel level, const VkCommandBufferBeginInfo *info);
