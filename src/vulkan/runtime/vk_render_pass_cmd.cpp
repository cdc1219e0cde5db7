// Running a common render pass as dynamic renderings: one rendering per
// subpass, layout transitions and dependencies as synchronization2 barriers,
// and each attachment's clear applied once per view.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vulkan/runtime/vk_alloc.h"
#include "vulkan/runtime/vk_command_buffer.h"
#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_device.h"
#include "vulkan/runtime/vk_format.h"
#include "vulkan/runtime/vk_framebuffer.h"
#include "vulkan/runtime/vk_image.h"
#include "vulkan/runtime/vk_render_pass.h"
#include "vulkan/runtime/vk_util.h"

namespace {

constexpr VkStructureType RENDERING_ATTACHMENT_FLAGS_INFO = VkStructureType(1000630002);
constexpr uint32_t RESOLVE_MODE_EXTERNAL_FORMAT_DOWNSAMPLE = 0x10;

struct attachment_flags_info {
  VkStructureType sType;
  const void *pNext;
  uint32_t flags;
};

vk_render_pass_pass_state &ps(vk_command_buffer *cmd) { return cmd->pass_state; }
const vk_device_dispatch_table &disp(vk_command_buffer *cmd) { return cmd->base.device->dispatch_table; }

// Tells which layouts let a shader read the attachment as an input attachment; any other layout
// gets no input-read bits from layout_masks.
bool layout_reads_input(uint32_t l) {
  switch (l) {
  case VK_IMAGE_LAYOUT_GENERAL:
  case VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL:
  case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL:
  case VK_IMAGE_LAYOUT_SHARED_PRESENT_KHR:
  case VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_STENCIL_ATTACHMENT_OPTIMAL:
  case VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_STENCIL_READ_ONLY_OPTIMAL:
  case VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL:
  case VK_IMAGE_LAYOUT_STENCIL_READ_ONLY_OPTIMAL:
  case VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT:
    return true;
  default:
    return false;
  }
}

// Derives the stages and accesses for one side of a barrier from a layout alone.
// transition_attachment calls it with the old layout for the source and the new one for the
// destination, so both sides follow the same rules. Input reads are added first and attachment
// access is ORed on top; a read-only color layout gets no attachment bits.
void layout_masks(uint32_t layout, VkImageAspectFlags aspects, VkPipelineStageFlags2 *stages,
                  VkAccessFlags2 *access) {
  *stages = 0;
  *access = 0;
  if (layout_reads_input(layout)) {
    *stages |= 0x80;
    *access |= 0x10;
  }
  // One writable aspect is enough to make the whole range writable: with depth read-only and
  // stencil writable in one barrier, the write masks are used.
  bool read_only = true;
  for (uint32_t a : {VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_ASPECT_STENCIL_BIT})
    if ((aspects & a) && !vk_image_layout_is_read_only(VkImageLayout(layout), VkImageAspectFlagBits(a)))
      read_only = false;
  if (aspects & (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)) {
    if (!read_only) {
      *stages |= 0x1300;
      *access |= 0x1600;
    } else {
      *stages |= 0x300;
      *access |= 0x200;
    }
  } else if (!read_only) {
    *stages |= 0x1400;
    *access |= 0x1180;
  }
}

uint32_t pass_layers(vk_command_buffer *cmd) {
  return ps(cmd).render_pass->is_multiview ? 1 : ps(cmd).framebuffer->layers;
}

bool is_3d(const vk_image_view *v) { return v->image->image_type == VK_IMAGE_TYPE_3D; }

// Barriers for every view of the mask whose layouts change; the changed views.
uint32_t transition_attachment(vk_command_buffer *cmd, uint32_t index, uint32_t view_mask, uint32_t layout,
                               uint32_t stencil_layout, std::vector<VkImageMemoryBarrier2> &barriers) {
  // The tracked layouts are updated as soon as the barriers are collected, so the caller must
  // record those barriers before any command that relies on the new layouts.
  auto &st = ps(cmd).attachment_states[index];
  const vk_render_pass_attachment &att = ps(cmd).render_pass->attachments[index];
  vk_image_view *view = st.image_view;
  // The state of a 3D image is kept in view 0 alone, and a single range covers the slices.
  if (is_3d(view)) view_mask = 1;
  uint32_t changed = 0;
  for (uint32_t v = 0; v < VK_MAX_PASS_VIEWS_ZUNA; v++)
    if (((view_mask >> v) & 1) && (st.views[v].layout != layout || st.views[v].stencil_layout != stencil_layout))
      changed |= 1u << v;
  for (uint32_t v = 0; v < VK_MAX_PASS_VIEWS_ZUNA; v++) {
    if (!((changed >> v) & 1)) continue;
    auto &vs = st.views[v];
    VkImageSubresourceRange range = {0, view->base_mip_level, 1, 0, 0};
    if (is_3d(view) && view->view_type == VK_IMAGE_VIEW_TYPE_2D &&
        cmd->base.device->enabled_features.maintenance9) {
      range.baseArrayLayer = view->base_array_layer;
      range.layerCount = view->layer_count;
    } else if (is_3d(view)) {
      range.baseArrayLayer = 0;
      range.layerCount = view->extent.depth;
    } else if (ps(cmd).render_pass->is_multiview) {
      // Each view has a layout of its own under multiview, so view v maps to exactly one layer:
      // base layer 4 and view 2 give layer 6.
      range.baseArrayLayer = view->base_array_layer + v;
      range.layerCount = 1;
    } else {
      range.baseArrayLayer = view->base_array_layer;
      range.layerCount = ps(cmd).framebuffer->layers;
    }
    auto add = [&](VkImageAspectFlags aspects, uint32_t old_layout, uint32_t new_layout) {
      if (old_layout == new_layout) return;
      VkImageMemoryBarrier2 b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
      // Null unless the view is depth/stencil on an image created as compatible with sample
      // locations. Several barriers may share the struct, whose own pNext is null.
      b.pNext = vs.sample_locations;
      layout_masks(old_layout, aspects, &b.srcStageMask, &b.srcAccessMask);
      layout_masks(new_layout, aspects, &b.dstStageMask, &b.dstAccessMask);
      b.oldLayout = VkImageLayout(old_layout);
      b.newLayout = VkImageLayout(new_layout);
      b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      b.image = vk_image_to_handle(view->image);
      b.subresourceRange = range;
      b.subresourceRange.aspectMask = aspects;
      barriers.push_back(b);
    };
    const uint32_t ds = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    if ((att.aspects & ds) == ds) {
      // One barrier for both aspects is possible only when they share the old layout and also the
      // new one. If both leave UNDEFINED but stencil goes to a different layout than depth, two
      // barriers follow, one per aspect.
      if (layout == stencil_layout && vs.layout == vs.stencil_layout) {
        add(ds, vs.layout, layout);
      } else {
        add(VK_IMAGE_ASPECT_DEPTH_BIT, vs.layout, layout);
        add(VK_IMAGE_ASPECT_STENCIL_BIT, vs.stencil_layout, stencil_layout);
      }
    } else if (att.aspects == VK_IMAGE_ASPECT_STENCIL_BIT) {
      add(att.aspects, vs.stencil_layout, stencil_layout);
    } else {
      add(att.aspects, vs.layout, layout);
    }
    vs.layout = layout;
    vs.stencil_layout = stencil_layout;
  }
  return changed;
}

// Decides whether a clear at the start of rendering can also do the layout change, and returns the
// layouts the views are in now. Every aspect present must be cleared and the render area must
// cover the view, because content that survived would need a real transition. The outputs are
// written only on success.
bool can_use_initial_layout(vk_command_buffer *cmd, uint32_t index, uint32_t view_mask, uint32_t *layout,
                            uint32_t *stencil_layout) {
  const auto &att = ps(cmd).render_pass->attachments[index];
  const auto &st = ps(cmd).attachment_states[index];
  const vk_image_view *view = st.image_view;
  bool has_stencil = att.aspects & VK_IMAGE_ASPECT_STENCIL_BIT;
  if ((att.aspects & ~VK_IMAGE_ASPECT_STENCIL_BIT) && att.load_op != VK_ATTACHMENT_LOAD_OP_CLEAR) return false;
  if (has_stencil && att.stencil_load_op != VK_ATTACHMENT_LOAD_OP_CLEAR) return false;
  const VkRect2D &area = ps(cmd).render_area;
  if (area.offset.x || area.offset.y || area.extent.width != view->extent.width ||
      area.extent.height != view->extent.height)
    return false;
  if (is_3d(view)) {
    uint32_t layers;
    if (ps(cmd).render_pass->is_multiview) {
      // A run of low bits shares no bit with itself plus 1: 0b0111 & 0b1000 is 0, while 0b0101 &
      // 0b0110 is 0b0100 and fails.
      if (view_mask & (view_mask + 1)) return false; // not contiguous from view 0
      // The highest set bit gives the slice count: for 0b0111 the leading zeros are 29, so layers
      // is 3.
      layers = 32 - __builtin_clz(view_mask);
    } else {
      layers = ps(cmd).framebuffer->layers;
    }
    if (view->base_array_layer != 0 || view->layer_count != layers) return false;
    view_mask = 1;
  }
  // One initial layout is chained for the whole attachment, so views that currently differ rule it
  // out. The lowest set view serves as the reference.
  int first = __builtin_ctz(view_mask);
  for (uint32_t v = 0; v < VK_MAX_PASS_VIEWS_ZUNA; v++)
    if (((view_mask >> v) & 1) && (st.views[v].layout != st.views[first].layout ||
                                   st.views[v].stencil_layout != st.views[first].stencil_layout))
      return false;
  *layout = st.views[first].layout;
  *stencil_layout = st.views[first].stencil_layout;
  return true;
}

// Clears views that the main rendering will not clear itself, using a rendering of its own with no
// draws. That covers attachments the subpass uses only as input, and views left over when others
// were loaded earlier. It runs after the barriers, as the image must already be in the given
// layouts, and outside any other rendering, as these do not nest.
void load_attachment(vk_command_buffer *cmd, uint32_t index, uint32_t view_mask, uint32_t layout,
                     uint32_t stencil_layout) {
  auto &st = ps(cmd).attachment_states[index];
  const auto &att = ps(cmd).render_pass->attachments[index];
  // If views 0 and 1 are wanted and view 0 is already loaded, 0b11 & ~0b01 leaves 0b10, and only
  // view 1 is cleared.
  uint32_t to_load = view_mask & ~st.views_loaded;
  if (!to_load) return;
  // Marked before the clear test, so load ops other than clear, which need no work here, are
  // settled as well.
  st.views_loaded |= view_mask;
  bool has_stencil = att.aspects & VK_IMAGE_ASPECT_STENCIL_BIT;
  bool clear = ((att.aspects & ~VK_IMAGE_ASPECT_STENCIL_BIT) && att.load_op == VK_ATTACHMENT_LOAD_OP_CLEAR) ||
               (has_stencil && att.stencil_load_op == VK_ATTACHMENT_LOAD_OP_CLEAR);
  if (!clear) return;
  attachment_flags_info flags = {RENDERING_ATTACHMENT_FLAGS_INFO, nullptr, att.flags & 0x6u};
  VkImageView view = vk_image_view_to_handle(st.image_view);
  VkRenderingAttachmentInfo color = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO}, depth = color, stencil = color;
  VkRenderingInfo info = {VK_STRUCTURE_TYPE_RENDERING_INFO};
  info.flags = 0x100;
  info.renderArea = ps(cmd).render_area;
  if (ps(cmd).render_pass->is_multiview) {
    info.layerCount = 1;
    info.viewMask = to_load;
  } else {
    info.layerCount = ps(cmd).framebuffer->layers;
  }
  auto fill = [&](VkRenderingAttachmentInfo &a, uint32_t l, uint32_t load_op) {
    a.pNext = &flags;
    a.imageView = view;
    a.imageLayout = VkImageLayout(l);
    a.loadOp = VkAttachmentLoadOp(load_op);
    // The subpass's own rendering follows and must find the cleared values, whatever store op the
    // pass gives.
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    a.clearValue = st.clear_value;
  };
  if (att.aspects & VK_IMAGE_ASPECT_COLOR_BIT) {
    fill(color, layout, att.load_op);
    info.colorAttachmentCount = 1;
    info.pColorAttachments = &color;
  } else {
    if (att.aspects & VK_IMAGE_ASPECT_DEPTH_BIT) {
      fill(depth, layout, att.load_op);
      info.pDepthAttachment = &depth;
    }
    if (has_stencil) {
      fill(stencil, stencil_layout, att.stencil_load_op);
      info.pStencilAttachment = &stencil;
    }
  }
  VkCommandBuffer h = vk_command_buffer_to_handle(cmd);
  disp(cmd).CmdBeginRendering(h, &info);
  disp(cmd).CmdEndRendering(h);
}

void pipeline_barrier(vk_command_buffer *cmd, const std::vector<VkMemoryBarrier2> &mem,
                      const std::vector<VkImageMemoryBarrier2> &img) {
  if (mem.empty() && img.empty()) return;
  VkDependencyInfo dep = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dep.memoryBarrierCount = uint32_t(mem.size());
  dep.pMemoryBarriers = mem.data();
  dep.imageMemoryBarrierCount = uint32_t(img.size());
  dep.pImageMemoryBarriers = img.data();
  disp(cmd).CmdPipelineBarrier2(vk_command_buffer_to_handle(cmd), &dep);
}

// Picks the mode for color resolves. An external-format target overrides the rest; integer formats
// take sample zero because Vulkan does not allow averaging them. Callers without a resolve target
// pass null.
uint32_t resolve_mode_for(const vk_render_pass_attachment *resolve_att, const vk_image_view *view) {
  if (resolve_att && resolve_att->has_external_format) return RESOLVE_MODE_EXTERNAL_FORMAT_DOWNSAMPLE;
  if (util_format_is_pure_integer(vk_format_to_pipe_format(VkFormat(view->view_format))))
    return VK_RESOLVE_MODE_SAMPLE_ZERO_BIT;
  return VK_RESOLVE_MODE_AVERAGE_BIT;
}

// One block holding the begin info's sample locations with every array.
VkRenderPassSampleLocationsBeginInfoEXT *copy_sample_locations(const VkRenderPassSampleLocationsBeginInfoEXT *in) {
  // The block holds the struct, then the attachment array, the subpass array and last all
  // locations. The structs with pointers come first so that 8-byte alignment carries through; the
  // locations, plain floats, need less.
  size_t size = sizeof(*in) + in->attachmentInitialSampleLocationsCount * sizeof(VkAttachmentSampleLocationsEXT) +
                in->postSubpassSampleLocationsCount * sizeof(VkSubpassSampleLocationsEXT);
  for (uint32_t i = 0; i < in->attachmentInitialSampleLocationsCount; i++)
    size += in->pAttachmentInitialSampleLocations[i].sampleLocationsInfo.sampleLocationsCount *
            sizeof(VkSampleLocationEXT);
  for (uint32_t i = 0; i < in->postSubpassSampleLocationsCount; i++)
    size += in->pPostSubpassSampleLocations[i].sampleLocationsInfo.sampleLocationsCount * sizeof(VkSampleLocationEXT);
  char *mem = static_cast<char *>(vk_alloc(vk_default_allocator(), size, 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT));
  if (!mem) return nullptr;
  auto *out = reinterpret_cast<VkRenderPassSampleLocationsBeginInfoEXT *>(mem);
  *out = *in;
  out->pNext = nullptr;
  auto *atts = reinterpret_cast<VkAttachmentSampleLocationsEXT *>(out + 1);
  auto *subs = reinterpret_cast<VkSubpassSampleLocationsEXT *>(atts + in->attachmentInitialSampleLocationsCount);
  auto *locs = reinterpret_cast<VkSampleLocationEXT *>(subs + in->postSubpassSampleLocationsCount);
  // Copies one info and takes its share of the location area, moving locs on. With 4 locations in
  // the first info and 2 in the second, they start at 0 and 4 and the cursor ends at 6, the total
  // counted above.
  auto copy_info = [&](VkSampleLocationsInfoEXT &dst, const VkSampleLocationsInfoEXT &src) {
    dst = src;
    // These infos are later chained straight into image barriers, so the type must be right and no
    // application pointer may remain in pNext.
    dst.sType = VK_STRUCTURE_TYPE_SAMPLE_LOCATIONS_INFO_EXT;
    dst.pNext = nullptr;
    memcpy(locs, src.pSampleLocations, src.sampleLocationsCount * sizeof(VkSampleLocationEXT));
    dst.pSampleLocations = locs;
    locs += src.sampleLocationsCount;
  };
  for (uint32_t i = 0; i < in->attachmentInitialSampleLocationsCount; i++) {
    atts[i].attachmentIndex = in->pAttachmentInitialSampleLocations[i].attachmentIndex;
    copy_info(atts[i].sampleLocationsInfo, in->pAttachmentInitialSampleLocations[i].sampleLocationsInfo);
  }
  for (uint32_t i = 0; i < in->postSubpassSampleLocationsCount; i++) {
    subs[i].subpassIndex = in->pPostSubpassSampleLocations[i].subpassIndex;
    copy_info(subs[i].sampleLocationsInfo, in->pPostSubpassSampleLocations[i].sampleLocationsInfo);
  }
  out->pAttachmentInitialSampleLocations = atts;
  out->pPostSubpassSampleLocations = subs;
  return out;
}

// Vulkan accepts sample locations on a barrier only for images created with this flag, and they
// matter for depth/stencil alone. Both tests have to hold before a view's sample_locations is set.
bool sample_locations_compatible(const vk_image_view *v) {
  return (v->image->create_flags & VK_IMAGE_CREATE_SAMPLE_LOCATIONS_COMPATIBLE_DEPTH_BIT_EXT) &&
         (vk_format_aspects(VkFormat(v->view_format)) & (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT));
}

// Storage that lives until the subpass's rendering begins.
struct subpass_infos {
  std::vector<VkRenderingAttachmentInfo> colors;
  std::vector<attachment_flags_info> flags;
  std::vector<VkRenderingAttachmentInitialLayoutInfoZUNA> initial;
  VkRenderingAttachmentInfo depth, stencil;
};

// Starts the rendering of the current subpass in a fixed order: build the attachment infos, which
// may absorb a layout change into a clear; record dependencies and the remaining transitions;
// clear leftover views; then begin rendering. The infos come first because building them updates
// the tracked layouts and views_loaded, which the later steps read to decide what is left to do.
void begin_subpass(vk_command_buffer *cmd) {
  vk_render_pass *pass = ps(cmd).render_pass;
  const uint32_t index = ps(cmd).subpass_index;
  const vk_subpass *sp = &pass->subpasses[index];
  auto *states = ps(cmd).attachment_states;
  subpass_infos si;
  si.colors.resize(sp->color_count);
  // Reserved up front: attachment infos point into these.
  si.flags.reserve(sp->color_count + 2);
  // Each color adds at most one record, and depth and stencil one each, hence the extra 2. Growing
  // past the reserve would leave pNext pointers dangling.
  si.initial.reserve(sp->color_count + 2);

  // The attachment's pNext must already point at its flags record, since the cast relies on it.
  // The chain becomes attachment, flags, initial layout.
  auto chain_initial = [&](VkRenderingAttachmentInfo &a, uint32_t layout) {
    si.initial.push_back({VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INITIAL_LAYOUT_INFO_ZUNA, nullptr,
                          VkImageLayout(layout)});
    // Appended after the flags record.
    auto *flags = const_cast<attachment_flags_info *>(static_cast<const attachment_flags_info *>(a.pNext));
    flags->pNext = &si.initial.back();
  };
  // Records layouts reached through a chained initial layout, so that transition_attachment sees
  // no difference and emits no barrier for the same change. UINT32_MAX leaves that layout as it
  // was.
  auto mark_views = [&](vk_attachment_state &st, uint32_t layout, uint32_t stencil_layout) {
    for (uint32_t v = 0; v < VK_MAX_PASS_VIEWS_ZUNA; v++)
      if ((sp->view_mask >> v) & 1) {
        if (layout != UINT32_MAX) st.views[v].layout = layout;
        if (stencil_layout != UINT32_MAX) st.views[v].stencil_layout = stencil_layout;
      }
  };

  for (uint32_t c = 0; c < sp->color_count; c++) {
    VkRenderingAttachmentInfo &a = si.colors[c];
    a = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    const vk_subpass_attachment *rec = &sp->colors[c];
    // The slot keeps a null image view, so the color slots after it stay at their indices.
    if (rec->attachment == VK_ATTACHMENT_UNUSED) continue;
    const auto &att = pass->attachments[rec->attachment];
    auto &st = states[rec->attachment];
    si.flags.push_back({RENDERING_ATTACHMENT_FLAGS_INFO, nullptr, 0});
    a.pNext = &si.flags.back();
    a.imageView = vk_image_view_to_handle(st.image_view);
    a.imageLayout = VkImageLayout(rec->layout);
    a.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    // The load op can go on the main rendering only if none of its views was loaded before. With
    // view mask 0b11 and view 0 loaded, the op stays LOAD and load_attachment clears view 1 ahead
    // of the rendering.
    if (!(sp->view_mask & st.views_loaded)) {
      a.loadOp = VkAttachmentLoadOp(att.load_op);
      a.clearValue = st.clear_value;
      st.views_loaded |= sp->view_mask;
      uint32_t cur, cur_s;
      if (can_use_initial_layout(cmd, rec->attachment, sp->view_mask, &cur, &cur_s) && rec->layout != cur) {
        chain_initial(a, cur);
        mark_views(st, rec->layout, UINT32_MAX);
      }
    }
    // The pass's store op may discard, so it applies only when every view of this subpass is at
    // its last use. Mask 0b11 with last uses 0b01 stores, keeping view 1 for a later subpass.
    a.storeOp = (rec->last_use_views & sp->view_mask) == sp->view_mask ? VkAttachmentStoreOp(att.store_op)
                                                                       : VK_ATTACHMENT_STORE_OP_STORE;
    if (rec->resolve) {
      auto &rst = states[rec->resolve->attachment];
      const auto &ratt = pass->attachments[rec->resolve->attachment];
      // Counted as loaded so that load_attachment does not clear the target before the resolve
      // writes it.
      rst.views_loaded |= sp->view_mask;
      a.resolveMode = VkResolveModeFlagBits(resolve_mode_for(&ratt, st.image_view));
      a.resolveImageView = vk_image_view_to_handle(rst.image_view);
      a.resolveImageLayout = VkImageLayout(rec->resolve->layout);
      si.flags.back().flags = ratt.flags & 0x6u;
    } else if (sp->msrtss_info.multisampledRenderToSingleSampledEnable && att.samples == VK_SAMPLE_COUNT_1_BIT) {
      a.resolveMode = VkResolveModeFlagBits(resolve_mode_for(nullptr, st.image_view));
    }
  }

  const VkSampleLocationsInfoEXT *post_locations = nullptr;
  if (const auto *sl = ps(cmd).sample_locations)
    for (uint32_t i = 0; i < sl->postSubpassSampleLocationsCount; i++)
      if (sl->pPostSubpassSampleLocations[i].subpassIndex == index)
        post_locations = &sl->pPostSubpassSampleLocations[i].sampleLocationsInfo;

  VkRenderingAttachmentInfo *depth_info = nullptr, *stencil_info = nullptr;
  if (const vk_subpass_attachment *rec = sp->depth_stencil) {
    const auto &att = pass->attachments[rec->attachment];
    auto &st = states[rec->attachment];
    // Read before views_loaded is updated below; both aspects take their load op from it.
    bool first = !(sp->view_mask & st.views_loaded);
    uint32_t cur = 0, cur_s = 0;
    bool shortcut = first && can_use_initial_layout(cmd, rec->attachment, sp->view_mask, &cur, &cur_s);
    if (first) st.views_loaded |= sp->view_mask;
    bool last = (rec->last_use_views & sp->view_mask) == sp->view_mask;
    auto fill = [&](VkRenderingAttachmentInfo &a, uint32_t layout, uint32_t load_op, uint32_t store_op) {
      a = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
      si.flags.push_back({RENDERING_ATTACHMENT_FLAGS_INFO, nullptr, att.flags & 0x6u});
      a.pNext = &si.flags.back();
      a.imageView = vk_image_view_to_handle(st.image_view);
      a.imageLayout = VkImageLayout(layout);
      a.loadOp = first ? VkAttachmentLoadOp(load_op) : VK_ATTACHMENT_LOAD_OP_LOAD;
      if (first) a.clearValue = st.clear_value;
      a.storeOp = last ? VkAttachmentStoreOp(store_op) : VK_ATTACHMENT_STORE_OP_STORE;
    };
    bool msrtss_single = sp->msrtss_info.multisampledRenderToSingleSampledEnable && att.samples == 1;
    const vk_subpass_attachment *res = rec->resolve;
    // Depth and stencil each get an info of their own, with their own layouts.
    auto aspect_info = [&](VkRenderingAttachmentInfo &a, VkImageAspectFlagBits aspect, uint32_t layout,
                           uint32_t current, uint32_t load_op, uint32_t store_op, uint32_t resolve_mode,
                           uint32_t resolve_layout) -> VkRenderingAttachmentInfo * {
      if (!(att.aspects & aspect)) return nullptr;
      fill(a, layout, load_op, store_op);
      if (shortcut && layout != current) chain_initial(a, current);
      // A resolve target may lack an aspect: resolving depth/stencil into a depth-only image sets
      // a mode for depth and leaves the one for stencil at zero.
      if ((res && (pass->attachments[res->attachment].aspects & aspect)) || msrtss_single) {
        a.resolveMode = VkResolveModeFlagBits(resolve_mode);
        if (res) {
          a.resolveImageView = vk_image_view_to_handle(states[res->attachment].image_view);
          a.resolveImageLayout = VkImageLayout(resolve_layout);
        }
      }
      return &a;
    };
    depth_info = aspect_info(si.depth, VK_IMAGE_ASPECT_DEPTH_BIT, rec->layout, cur, att.load_op, att.store_op,
                             sp->depth_resolve_mode, res ? res->layout : 0);
    stencil_info = aspect_info(si.stencil, VK_IMAGE_ASPECT_STENCIL_BIT, rec->stencil_layout, cur_s,
                               att.stencil_load_op, att.stencil_store_op, sp->stencil_resolve_mode,
                               res ? res->stencil_layout : 0);
    // Repeats the layout test of aspect_info, so that the transition step leaves out the barriers
    // the clear has replaced.
    if (shortcut)
      mark_views(st, rec->layout != cur ? rec->layout : UINT32_MAX,
                 rec->stencil_layout != cur_s ? rec->stencil_layout : UINT32_MAX);
    // When the aspects differ the target is not marked: the resolve may leave one of its aspects
    // unwritten, and load_attachment still has to apply that aspect's clear.
    if (res && pass->attachments[res->attachment].aspects == att.aspects)
      states[res->attachment].views_loaded |= sp->view_mask;
    // Barriers built from here on chain this subpass's locations for these views, or none if it
    // has no entry.
    if (sample_locations_compatible(st.image_view))
      for (uint32_t v = 0; v < VK_MAX_PASS_VIEWS_ZUNA; v++)
        if ((sp->view_mask >> v) & 1) st.views[v].sample_locations = post_locations;
  }

  // Dependencies into this subpass.
  std::vector<VkMemoryBarrier2> mem;
  std::vector<VkImageMemoryBarrier2> img;
  bool from_external = false;
  for (uint32_t i = 0; i < pass->dependency_count; i++) {
    const vk_subpass_dependency &d = pass->dependencies[i];
    if (d.dst_subpass != index) continue;
    // A view-local dependency counts only if a source view it needs was rendered. Destination mask
    // 0b0010 becomes 0b0100 with offset 1 and 0b0001 with offset -1; no overlap with the source
    // mask drops it. An external source has no subpass entry to index, so it skips the test.
    if ((d.flags & VK_DEPENDENCY_VIEW_LOCAL_BIT) && d.src_subpass != VK_SUBPASS_EXTERNAL) {
      uint32_t dst = sp->view_mask;
      uint32_t shifted = d.view_offset >= 0 ? dst << d.view_offset : dst >> -d.view_offset;
      if (!(pass->subpasses[d.src_subpass].view_mask & shifted)) continue;
    }
    if (d.src_subpass == VK_SUBPASS_EXTERNAL) from_external = true;
    VkMemoryBarrier2 b = {VK_STRUCTURE_TYPE_MEMORY_BARRIER_2, nullptr, d.src_stage_mask, d.src_access_mask,
                          d.dst_stage_mask, d.dst_access_mask};
    mem.push_back(b);
  }
  bool first_use_changed = false;
  for (uint32_t j = 0; j < sp->attachment_count; j++) {
    const vk_subpass_attachment *rec = &sp->attachments[j];
    if (rec->attachment == VK_ATTACHMENT_UNUSED) continue;
    uint32_t changed = transition_attachment(cmd, rec->attachment, sp->view_mask, rec->layout, rec->stencil_layout, img);
    if (changed & rec->first_use_views) first_use_changed = true;
  }
  if (pass->fragment_density_map.attachment != VK_ATTACHMENT_UNUSED)
    transition_attachment(cmd, pass->fragment_density_map.attachment, sp->view_mask, pass->fragment_density_map.layout,
                          VK_IMAGE_LAYOUT_UNDEFINED, img);
  // Vulkan defines an implicit dependency from outside the pass when a first use changes layout
  // and the application gave none. Its source scope is empty.
  if (first_use_changed && !from_external)
    mem.push_back({VK_STRUCTURE_TYPE_MEMORY_BARRIER_2, nullptr, 0, 0, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0x790});
  // One call carries all memory and image barriers. It must precede the renderings below, as
  // layout changes cannot be recorded inside one.
  pipeline_barrier(cmd, mem, img);

  for (uint32_t j = 0; j < sp->attachment_count; j++) {
    const vk_subpass_attachment *rec = &sp->attachments[j];
    if (rec->attachment != VK_ATTACHMENT_UNUSED)
      load_attachment(cmd, rec->attachment, sp->view_mask, rec->layout, rec->stencil_layout);
  }

  VkRenderingInfo info = {VK_STRUCTURE_TYPE_RENDERING_INFO};
  info.flags = 0x100 | (sp->legacy_dithering ? 0x8 : 0);
  info.renderArea = ps(cmd).render_area;
  if (pass->is_multiview) {
    info.layerCount = 1;
    info.viewMask = sp->view_mask;
  } else {
    info.layerCount = pass_layers(cmd);
  }
  info.colorAttachmentCount = sp->color_count;
  info.pColorAttachments = si.colors.data();
  info.pDepthAttachment = depth_info;
  info.pStencilAttachment = stencil_info;
  // Points at the last pNext of the chain, so each optional struct is appended without knowing
  // which came before. The structs sit at function scope since the chain must stay valid through
  // CmdBeginRendering.
  const void **tail = &info.pNext;
  VkRenderingFragmentShadingRateAttachmentInfoKHR fsr = {
      VK_STRUCTURE_TYPE_RENDERING_FRAGMENT_SHADING_RATE_ATTACHMENT_INFO_KHR};
  if (const vk_subpass_attachment *rec = sp->fragment_shading_rate) {
    // Returns at once if the loop above already covered this attachment, because its views are
    // then marked loaded.
    load_attachment(cmd, rec->attachment, sp->view_mask, rec->layout, rec->stencil_layout);
    fsr.imageView = vk_image_view_to_handle(states[rec->attachment].image_view);
    fsr.imageLayout = VkImageLayout(rec->layout);
    fsr.shadingRateAttachmentTexelSize = sp->shading_rate_texel_size;
    *tail = &fsr;
    tail = &fsr.pNext;
  }
  VkRenderingFragmentDensityMapAttachmentInfoEXT fdm = {
      VK_STRUCTURE_TYPE_RENDERING_FRAGMENT_DENSITY_MAP_ATTACHMENT_INFO_EXT};
  if (pass->fragment_density_map.attachment != VK_ATTACHMENT_UNUSED) {
    fdm.imageView = vk_image_view_to_handle(states[pass->fragment_density_map.attachment].image_view);
    fdm.imageLayout = VkImageLayout(pass->fragment_density_map.layout);
    *tail = &fdm;
    tail = &fdm.pNext;
  }
  VkSampleLocationsInfoEXT locations;
  if (post_locations) {
    // Copied because appending to the chain writes pNext, while the pass-wide struct is also
    // chained to barriers and must keep its null pNext.
    locations = *post_locations;
    *tail = &locations;
    tail = &locations.pNext;
  }
  VkMultisampledRenderToSingleSampledInfoEXT msrtss = sp->msrtss_info;
  if (msrtss.multisampledRenderToSingleSampledEnable) {
    msrtss.pNext = nullptr;
    *tail = &msrtss;
    tail = &msrtss.pNext;
  }
  VkCommandBuffer h = vk_command_buffer_to_handle(cmd);
  disp(cmd).CmdBeginRendering(h, &info);
  // The entry point is optional in the dispatch table. The command is valid only inside a
  // rendering, so it has to follow the begin.
  if (disp(cmd).CmdSetRenderingInputAttachmentIndices)
    disp(cmd).CmdSetRenderingInputAttachmentIndices(h, &sp->input_attachment_index_info);
}

// Ends the rendering and records the dependencies that leave the pass. Those into another subpass
// are left to begin_subpass of their destination. Final layout transitions are not done here;
// vk_common_CmdEndRenderPass2 does them after the last subpass.
void end_subpass(vk_command_buffer *cmd) {
  vk_render_pass *pass = ps(cmd).render_pass;
  const uint32_t index = ps(cmd).subpass_index;
  const vk_subpass *sp = &pass->subpasses[index];
  disp(cmd).CmdEndRendering(vk_command_buffer_to_handle(cmd));
  std::vector<VkMemoryBarrier2> mem;
  for (uint32_t i = 0; i < pass->dependency_count; i++) {
    const vk_subpass_dependency &d = pass->dependencies[i];
    if (d.src_subpass == index && d.dst_subpass == VK_SUBPASS_EXTERNAL)
      mem.push_back({VK_STRUCTURE_TYPE_MEMORY_BARRIER_2, nullptr, d.src_stage_mask, d.src_access_mask,
                     d.dst_stage_mask, d.dst_access_mask});
  }
  // Without an explicit dependency to the outside, an implicit one is needed if an attachment last
  // used here still has to change to its final layout. The check reads the tracked layouts, so it
  // must run before the final transitions.
  if (mem.empty()) {
    bool needs = false;
    for (uint32_t j = 0; j < sp->attachment_count && !needs; j++) {
      const vk_subpass_attachment *rec = &sp->attachments[j];
      if (rec->attachment == VK_ATTACHMENT_UNUSED) continue;
      const auto &att = pass->attachments[rec->attachment];
      const auto &st = ps(cmd).attachment_states[rec->attachment];
      // transition_attachment keeps only entry 0 up to date for a 3D image, so the other views are
      // masked off.
      uint32_t views = is_3d(st.image_view) ? (rec->last_use_views & 1) : rec->last_use_views;
      for (uint32_t v = 0; v < VK_MAX_PASS_VIEWS_ZUNA; v++)
        if (((views >> v) & 1) &&
            (st.views[v].layout != att.final_layout || st.views[v].stencil_layout != att.final_stencil_layout))
          needs = true;
    }
    if (needs) mem.push_back({VK_STRUCTURE_TYPE_MEMORY_BARRIER_2, nullptr, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0x500, 0, 0});
  }
  pipeline_barrier(cmd, mem, {});
}

} // namespace

// Frees what vk_common_CmdBeginRenderPass2 allocated. The attachment array came from calloc and
// the sample locations from vk_alloc, so each goes back its own way; the inline array must not be
// freed. The pointers are nulled, so a second call frees nothing.
void vk_command_buffer_reset_render_pass(vk_command_buffer *cmd) {
  auto &p = ps(cmd);
  p.render_pass = nullptr;
  p.subpass_index = 0;
  p.framebuffer = nullptr;
  if (p.attachment_states && p.attachment_states != p.inline_attachment_states) free(p.attachment_states);
  p.attachment_states = nullptr;
  if (p.sample_locations) vk_free(vk_default_allocator(), p.sample_locations);
  p.sample_locations = nullptr;
}

extern "C" {

// Fills the pass state from the begin info, then starts subpass 0. The previous pass has to be
// ended or reset first, because the owned pointers are simply overwritten. If the attachment array
// cannot be allocated, render_pass goes back to null, and the next-subpass and end calls then
// return without recording.
VKAPI_ATTR void VKAPI_CALL vk_common_CmdBeginRenderPass2(VkCommandBuffer commandBuffer,
                                                         const VkRenderPassBeginInfo *pRenderPassBegin,
                                                         const VkSubpassBeginInfo *) {
  vk_command_buffer *cmd = vk_command_buffer_from_handle(commandBuffer);
  auto &p = ps(cmd);
  vk_render_pass *pass = vk_render_pass_from_handle(pRenderPassBegin->renderPass);
  p.render_pass = pass;
  p.framebuffer = vk_framebuffer_from_handle(pRenderPassBegin->framebuffer);
  p.render_area = pRenderPassBegin->renderArea;
  p.subpass_index = 0;
  // The limit has to match the length of inline_attachment_states.
  if (pass->attachment_count <= 8) {
    p.attachment_states = p.inline_attachment_states;
  } else {
    p.attachment_states = static_cast<vk_attachment_state *>(calloc(pass->attachment_count, sizeof(vk_attachment_state)));
    if (!p.attachment_states) {
      vk_command_buffer_set_error(cmd, VK_ERROR_OUT_OF_HOST_MEMORY);
      p.render_pass = nullptr;
      return;
    }
  }
  auto *ab = static_cast<const VkRenderPassAttachmentBeginInfo *>(
      vk_find_struct_const(pRenderPassBegin->pNext, VK_STRUCTURE_TYPE_RENDER_PASS_ATTACHMENT_BEGIN_INFO));
  // An imageless framebuffer gets its views at begin time, so a nonempty list there takes
  // precedence. The chosen list is indexed by pass attachment and must have attachment_count
  // entries.
  const VkImageView *views = ab && ab->attachmentCount ? ab->pAttachments : p.framebuffer->attachments;
  for (uint32_t i = 0; i < pass->attachment_count; i++) {
    auto &st = p.attachment_states[i];
    const auto &att = pass->attachments[i];
    st.image_view = vk_image_view_from_handle(views[i]);
    st.views_loaded = 0;
    // All entries start in the initial layouts, whatever the pass's view mask. The whole state is
    // rewritten, so inline entries keep nothing from an earlier pass.
    for (auto &v : st.views) v = {att.initial_layout, att.initial_stencil_layout, nullptr};
    // The application may pass fewer clear values than attachments; the rest get zeros.
    st.clear_value = i < pRenderPassBegin->clearValueCount ? pRenderPassBegin->pClearValues[i] : VkClearValue{};
  }
  // Without a copy no sample locations are chained anywhere.
  if (auto *sl = static_cast<const VkRenderPassSampleLocationsBeginInfoEXT *>(vk_find_struct_const(
          pRenderPassBegin->pNext, VK_STRUCTURE_TYPE_RENDER_PASS_SAMPLE_LOCATIONS_BEGIN_INFO_EXT))) {
    p.sample_locations = copy_sample_locations(sl);
    for (uint32_t i = 0; p.sample_locations && i < p.sample_locations->attachmentInitialSampleLocationsCount; i++) {
      const auto &e = p.sample_locations->pAttachmentInitialSampleLocations[i];
      if (e.attachmentIndex >= pass->attachment_count) continue;
      auto &st = p.attachment_states[e.attachmentIndex];
      if (!sample_locations_compatible(st.image_view)) continue;
      // Points into the copied block, not the application's memory, which may be gone once this
      // call returns.
      for (auto &v : st.views) v.sample_locations = &e.sampleLocationsInfo;
    }
  }
  begin_subpass(cmd);
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdNextSubpass2(VkCommandBuffer commandBuffer, const VkSubpassBeginInfo *,
                                                     const VkSubpassEndInfo *) {
  vk_command_buffer *cmd = vk_command_buffer_from_handle(commandBuffer);
  if (!ps(cmd).render_pass) return;
  end_subpass(cmd);
  // end_subpass needs the old index and begin_subpass the new one, so the increment sits between
  // them.
  ps(cmd).subpass_index++;
  begin_subpass(cmd);
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdEndRenderPass2(VkCommandBuffer commandBuffer, const VkSubpassEndInfo *) {
  vk_command_buffer *cmd = vk_command_buffer_from_handle(commandBuffer);
  vk_render_pass *pass = ps(cmd).render_pass;
  if (!pass) return;
  end_subpass(cmd);
  std::vector<VkImageMemoryBarrier2> img;
  // Takes every attachment to its final layout over the pass's full view mask, including those no
  // subpass used. Views already there produce no barrier.
  for (uint32_t i = 0; i < pass->attachment_count; i++)
    transition_attachment(cmd, i, pass->view_mask, pass->attachments[i].final_layout,
                          pass->attachments[i].final_stencil_layout, img);
  pipeline_barrier(cmd, {}, img);
  // Comes last: the barriers above chain sample locations from the block this frees, and building
  // them reads the framebuffer and render pass.
  vk_command_buffer_reset_render_pass(cmd);
}

} // extern "C"
