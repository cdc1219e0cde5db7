// Render-pass objects and framebuffers in the form tiled and direct rendering
// read them: attachments with their load/store/clear decisions, subpasses with
// resolve and unresolve lists, tile-memory places per layout, bandwidth
// estimates, and the framebuffer's multisampled temporaries. Dynamic
// rendering builds the same records into the command buffer.
#pragma once

#include <cstdint>

#include "util/simple_mtx.h"
#include "vulkan/runtime/vk_object.h"
#include "zelphi/layout/zpl_layout.h"
#include "zelphi/vulkan/ko_barrier.h"
#include "zelphi/vulkan/ko_image.h"
#include "zelphi/vulkan/ko_image_view.h"
#include "zelphi/vulkan/ko_tiling.h"

struct ko_cmd_buffer;
struct ko_device;
struct ko_device_memory;

constexpr uint32_t KO_GMEM_LAYOUT_COUNT = 2;
// Every tile may hold this many pixels when nothing lives in tile memory.
constexpr uint32_t KO_GMEM_UNLIMITED_PIXELS = 0x100000;

struct ko_render_pass_attachment {
  VkFormat format;
  uint32_t samples;
  uint32_t cpp; // over all samples; the separate stencil of D32S8 is not counted
  uint32_t clear_mask; // 1 colour (or the one aspect), 2 depth, 4 stencil
  uint32_t clear_views;
  uint32_t resolve_views;
  uint32_t clear_redirect; // the attachment that performs this one's clear
  uint32_t msrtss_source;  // added attachments: the attachment they stand for
  bool load;
  bool store;
  bool in_tile_memory;
  uint32_t tile_offset[KO_GMEM_LAYOUT_COUNT];
  bool is_resolve_source;
  bool load_stencil;
  bool store_stencil;
  bool cond_load_ok;
  bool cond_store_ok;
  uint32_t tile_offset_stencil[KO_GMEM_LAYOUT_COUNT];
  uint32_t first_subpass;
  uint32_t last_subpass;
};

struct ko_subpass_attachment {
  uint32_t attachment;
  bool patch_input_gmem; // inputs: read from tile memory
};

struct ko_subpass {
  uint32_t input_count;
  uint32_t color_count;
  uint32_t resolve_count;
  uint32_t unresolve_count;
  bool resolve_depth_stencil; // the last resolve entry resolves depth/stencil
  bool legacy_dither;
  bool feedback_color;
  bool feedback_depth;
  bool invalidate_for_input;
  bool raster_order_access;
  ko_subpass_attachment *input_refs;
  ko_subpass_attachment *color_refs;
  ko_subpass_attachment *resolve_refs;
  ko_subpass_attachment *unresolve_refs;
  uint32_t depth_stencil_attachment;
  uint32_t shading_rate_attachment;
  VkExtent2D shading_rate_texel_size;
  bool depth_used;
  bool stencil_used;
  bool custom_resolve;
  uint32_t samples;
  uint32_t srgb_mask;
  uint32_t view_mask;
  struct ko_subpass_barrier start_barrier;
};

struct ko_render_pass {
  vk_object_base base;
  uint32_t attachment_count; // with the added multisampled attachments
  uint32_t user_attachment_count;
  uint32_t subpass_count;
  uint32_t tile_pixel_budget[KO_GMEM_LAYOUT_COUNT]; // 0: that layout cannot tile
  uint32_t tile_align_width;
  uint32_t min_slot_cpp;
  uint32_t tiled_bandwidth_per_pixel;
  uint32_t direct_bandwidth_per_pixel;
  uint32_t view_count;
  uint32_t density_map_attachment;
  ko_subpass_attachment *attachment_refs; // every subpass's reference arrays
  ko_render_pass_attachment *attachments;
  bool cond_load_store_any;
  bool uses_density_map;
  bool stores_at_end;
  bool per_layer_density;
  bool has_msrtss_attachments;
  bool density_map_refused;
  struct ko_subpass_barrier end_barrier;
  ko_subpass *subpasses;
};

VK_DEFINE_NONDISP_HANDLE_CASTS(ko_render_pass, base, VkRenderPass, VK_OBJECT_TYPE_RENDER_PASS)

struct ko_framebuffer {
  vk_object_base base;
  uint32_t width;
  uint32_t height;
  uint32_t layers;
  ko_device_memory *msrtss_depth_memory; // one reference each
  ko_device_memory *msrtss_color_memory;
  // Also the largest tile extent the attachments allow (-1: no limit).
  zpl_lrz_fdm_extra_size lrz_fdm_extra; // both -1: not computed
  // By tile-size divisor - 1 and tile-memory layout. Divisors above 1 are
  // derived on first request, under the lock; tiling_divisors, the highest
  // one derived, is published with release and read with acquire.
  ko_tiling_config tiling[KO_TILING_DIVISORS][KO_GMEM_LAYOUT_COUNT];
  uint32_t tiling_divisors;
  simple_mtx_t tiling_lock;
  uint32_t attachment_count;
  const ko_image_view **attachments;
  // The added attachments' images and views, owned by the framebuffer.
  uint32_t msrtss_count;
  ko_image *msrtss_images;
  ko_image_view *msrtss_views;
};

VK_DEFINE_NONDISP_HANDLE_CASTS(ko_framebuffer, base, VkFramebuffer, VK_OBJECT_TYPE_FRAMEBUFFER)

// Tile-memory places of every attachment and the pixel budgets of both layouts.
void ko_render_pass_gmem_config(ko_render_pass *pass, const ko_physical_device *pdev);

// The attachment the i-th resolve (unresolve) entry reads from (writes to).
uint32_t ko_subpass_get_attachment_to_resolve(const ko_subpass *subpass, uint32_t i);
uint32_t ko_subpass_get_attachment_to_unresolve(const ko_subpass *subpass, uint32_t i);

// Dynamic rendering: the command buffer's internal pass, framebuffer and
// multisampled temporaries.
constexpr uint32_t KO_MAX_RT = 8;
// Colour targets and their resolves, depth/stencil and its resolve, density
// map, shading rate, and one added attachment per colour and depth target.
constexpr uint32_t KO_MAX_DYNAMIC_ATTACHMENTS = 2 * KO_MAX_RT + 2 + 2 + KO_MAX_RT + 1;
constexpr uint32_t KO_MAX_DYNAMIC_REFS = 2 * (KO_MAX_RT + 1) * 4;

struct ko_dynamic_rendering {
  ko_render_pass pass;
  ko_subpass subpasses[2];
  ko_render_pass_attachment attachments[KO_MAX_DYNAMIC_ATTACHMENTS];
  ko_subpass_attachment refs[KO_MAX_DYNAMIC_REFS];
  ko_framebuffer framebuffer;
  const ko_image_view *views[KO_MAX_DYNAMIC_ATTACHMENTS];
  VkClearValue clear_values[KO_MAX_DYNAMIC_ATTACHMENTS];
  ko_image msrtss_images[KO_MAX_RT + 1];
  ko_image_view msrtss_views[KO_MAX_RT + 1];
  bool per_layer_density;
};

// The internal records, made on first use and freed with the command buffer.
ko_dynamic_rendering *ko_cmd_dynamic_rendering(ko_cmd_buffer *cmd);
void ko_setup_dynamic_render_pass(ko_cmd_buffer *cmd, const VkRenderingInfo *info);
void ko_setup_dynamic_inheritance(ko_cmd_buffer *cmd, const VkCommandBufferInheritanceRenderingInfo *info);
void ko_setup_dynamic_framebuffer(ko_cmd_buffer *cmd, const VkRenderingInfo *info);
VkResult ko_setup_dynamic_msrtss(ko_cmd_buffer *cmd);

// Creates the images and views of the pass's added attachments in temporary
// memory of the device; either memory pointer stays null when not needed.
// `image_infos` (imageless) or `views` describe the application attachments.
VkResult ko_init_msrtss_attachments(ko_device *device, const ko_render_pass *pass, const ko_framebuffer *fb,
                                    const VkFramebufferAttachmentImageInfo *image_infos,
                                    const ko_image_view *const *views, ko_image *images, ko_image_view *out_views,
                                    ko_device_memory **depth_memory, ko_device_memory **color_memory);
// A reference to device memory of at least `size` bytes shared with other
// users of the same kind.
VkResult ko_get_msrtss_temporary(ko_device *device, ko_device_memory **out, uint64_t size, bool is_depth);
// Drops the device's two cached temporaries (device teardown).
void ko_finish_msrtss_temporaries(ko_device *device);
