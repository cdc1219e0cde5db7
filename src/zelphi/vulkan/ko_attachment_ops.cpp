// Loads, stores and clears of render-pass attachments, and the tile-memory
// layout choice at render-pass begin.
#include "zelphi/vulkan/ko_attachment_ops.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "vulkan/runtime/vk_format.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_fdm.h"
#include "zelphi/vulkan/ko_formats.h"
#include "zelphi/vulkan/ko_tiling.h"
#include "zelphi/vulkan/ko_image.h"
#include "zelphi/vulkan/ko_image_view.h"
#include "zelphi/vulkan/ko_physical_device.h"
#include "zelphi/vulkan/ko_pipeline.h"
#include "zelphi/vulkan/ko_render_pass.h"
#include "zelphi/vulkan/ko_tracepoints.h"
#include "zelphi/vulkan/ko_cs_lists.h"

namespace {

// Records the packets that move render-pass attachments between images and tile memory, and those
// that clear them in either place. ko_choose_gmem_layout has to come first, since the layout index
// and tiling it stores decide where each attachment lies in tile memory. Loads and stores use the
// blit event where they can; loads otherwise draw a rectangle, and stores use the 2D engine or a
// draw. Under a density map the coordinates differ per bin, so space is reserved in the stream and
// the fdm_apply callbacks write the registers once the bin is known. Pass, framebuffer, views and
// clear values all come from the command buffer's state.
constexpr uint32_t CP_WAIT_FOR_IDLE = 0x26;
constexpr uint32_t CP_DRAW_INDX_OFFSET = 0x38;
constexpr uint32_t CP_REG_TO_SCRATCH = 0x4a;
constexpr uint32_t CP_SCRATCH_TO_REG = 0x4d;
constexpr uint32_t CP_MEM_TO_MEM = 0x73;
constexpr uint32_t CP_LOAD_STATE6_GEOM = 0x32;
constexpr uint32_t SB6_VS_SHADER = 8;
constexpr uint32_t ACCESS_BLIT_WRITE_GMEM = 0x4000;
constexpr uint32_t CREATE_SUBSAMPLED = 0x4000; // VK_IMAGE_CREATE_SUBSAMPLED_BIT_EXT

constexpr auto attachment_ops_regs = ko_cs_emit_regs;

constexpr auto pkt = ko_cs_emit_pkt;

const ko_render_pass *pass_of(const ko_cmd_buffer *cmd) { return static_cast<const ko_render_pass *>(cmd->state.pass); }
const ko_framebuffer *fb_of(const ko_cmd_buffer *cmd) {
  return static_cast<const ko_framebuffer *>(cmd->state.framebuffer);
}
// Null when no views are bound. ko_choose_gmem_layout tests for that and skips the attachment,
// while the load, store and clear paths need a view to be there.
const ko_image_view *view_of(const ko_cmd_buffer *cmd, uint32_t a) {
  const auto *views = static_cast<const ko_image_view *const *>(cmd->state.attachments);
  return views ? views[a] : nullptr;
}
const zp_dev_info *info_of(const ko_cmd_buffer *cmd) { return cmd->device->physical_device->info; }

// The hardware view of one plane: D32_SFLOAT_S8_UINT images have a view per
// plane, every other image one.
const zpl6_view *plane_view(const ko_image_view *iv, bool separate_stencil) {
  if (iv->image->vk.format == VK_FORMAT_D32_SFLOAT_S8_UINT) return separate_stencil ? iv->stencil_view : iv->depth_view;
  return &iv->view;
}

bool is_subsampled(const ko_image_view *iv) { return iv->image->vk.create_flags & CREATE_SUBSAMPLED; }

// Tile-memory place of one layer of one plane: layers follow each other,
// one tile each; the separate stencil plane keeps one byte per sample.
uint32_t gmem_offset(const ko_cmd_buffer *cmd, const ko_render_pass_attachment *att, bool stencil, uint32_t layer) {
  const uint32_t l = cmd->state.gmem_layout;
  const ko_tiling_config *t = cmd->state.tiling;
  // With a 256x128 tile, 4 samples and a cpp of 16, layer 2 starts 2 * 32768 * 16 = 1048576 bytes
  // after layer 0, and its separate stencil 2 * 32768 * 4 = 262144 bytes after the first stencil
  // layer. The main plane isn't multiplied by the sample count, so cpp has to cover all samples of
  // a pixel.
  const uint32_t tile = t->tile_size.width * t->tile_size.height;
  return stencil ? att->tile_offset_stencil[l] + layer * tile * att->samples
                 : att->tile_offset[l] + layer * tile * att->cpp;
}

void count_in_global(ko_cmd_buffer *cmd, ko_cs *cs, uint32_t offset) {
  // The GPU does the counting when it reaches the packet, so a packet inside a conditional block
  // counts just the runs of that block. The counter is both target and first source, and the
  // all-ones global serves as minus one: taking it away turns 5 into 6.
  const uint64_t base = cmd->device->global_bo->iova;
  const uint64_t counter = base + offset, minus_one = base + KO_GLOBAL_ALL_ONES;
  pkt(cs, CP_MEM_TO_MEM,
      {2, uint32_t(counter), uint32_t(counter >> 32), uint32_t(counter), uint32_t(counter >> 32), uint32_t(minus_one),
       uint32_t(minus_one >> 32)});
}

VkRect2D area_of(const ko_cmd_buffer *cmd, bool per_view, uint32_t i) {
  // Without per-view areas all layers share entry 0, whatever index is passed.
  return cmd->state.render_areas[per_view ? i : 0];
}

VkExtent2D frag_area_if_scaled(const ko_tile_config *tile, uint32_t v) {
  // A view whose bit is clear in scaled_views is laid out at full resolution, so its coordinates
  // are divided by 1x1 even if frag_area holds something larger.
  return (tile->scaled_views & (1u << v)) ? tile->frag_area[v] : VkExtent2D{1, 1};
}

bool bin_empty(const VkRect2D &b) { return !b.extent.width && !b.extent.height; }

// Works for alignments that aren't powers of two as well: round_up(50, 48) is 97 / 48 * 48 = 96.
// The alignment must not be zero.
uint32_t round_up(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

bool has_ds_aspect(VkFormat f) {
  return vk_format_aspects(f) & (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT);
}

bool is_z24(pipe_format f) { return f == PIPE_FORMAT_Z24_UNORM_S8_UINT || f == PIPE_FORMAT_Z24X8_UNORM; }

pipe_format without_x24(pipe_format f) {
  // Stores treat depth and stencil as separate planes, so the combined 64-bit format is narrowed
  // to its depth part; stencil is passed as S8 by the callers.
  return f == PIPE_FORMAT_Z32_FLOAT_S8X24_UINT ? PIPE_FORMAT_Z32_FLOAT : f;
}

// A linear image viewed above its last level keeps its bottom edge aligned.
bool need_y2_align(const ko_image_view *iv) {
  return iv->image->layout[0].tile_mode == 0 && iv->vk.base_mip_level != iv->image->vk.mip_levels - 1;
}

} // namespace

bool ko_blit_event_can_resolve(VkFormat format) {
  const pipe_format p = vk_format_to_pipe_format(format);
  if (util_format_is_snorm(p)) return false;
  // Just the first channel is measured. A 16-bit colour format is refused, a 10-bit one passes,
  // and D32 passes too because its aspect isn't colour.
  if (util_format_description(p)->channel[0].size >= 11 && vk_format_aspects(format) == VK_IMAGE_ASPECT_COLOR_BIT)
    return false;
  switch (format) {
  case VK_FORMAT_R8G8_UNORM:
  case VK_FORMAT_R8G8_UINT:
  case VK_FORMAT_R8G8_SINT:
  case VK_FORMAT_R8G8_SRGB: return false;
  default: return true;
  }
}

bool ko_attachment_store_unaligned(const ko_cmd_buffer *cmd, uint32_t a) {
  // True sends the store to the fallback path and the pass to layout 1. Both decisions call this
  // function, so they agree as long as the render areas and views don't change between them.
  if (ko_debug(KO_DEBUG_UNALIGNED_STORE)) return true;
  const ko_image_view *iv = view_of(cmd, a);
  // A subsampled image is stored at the place given by the tile's storage rectangle, not by the
  // render area, so the area's alignment says nothing about it.
  if (is_subsampled(iv)) return false;
  const zp_dev_info *info = info_of(cmd);
  const uint32_t aw = info->gmem_align_w, ah = info->gmem_align_h;
  const uint32_t W = iv->view.width, H = iv->view.height;
  const bool y2 = need_y2_align(iv);
  const uint32_t n = cmd->state.per_view_render_areas ? std::min(pass_of(cmd)->view_count, KO_MAX_RENDER_AREAS) : 1;
  for (uint32_t i = 0; i < n; i++) {
    const VkRect2D &r = cmd->state.render_areas[i];
    const uint32_t x = uint32_t(r.offset.x), y = uint32_t(r.offset.y);
    const uint32_t x2 = x + r.extent.width, y2e = y + r.extent.height;
    // The blit event works on aligned blocks, so an edge inside a block would touch pixels outside
    // the render area. At the view's right edge there are none: with an alignment of 16 and a view
    // 100 wide, an area ending at 100 passes though 100 % 16 is 4, while one ending at 90 fails.
    // The bottom edge gets the same exemption unless y2 demands alignment. One bad area is enough.
    if (x % aw || (x2 % aw && x2 != W) || y % ah || (y2e % ah && (y2e != H || y2))) return true;
  }
  return false;
}

void ko_choose_gmem_layout(ko_cmd_buffer *cmd) {
  const ko_render_pass *pass = pass_of(cmd);
  // Starts at 0 unless there is a density map. After that a single reason raises it to 1 and
  // nothing lowers it again, so the order of the checks doesn't matter.
  uint32_t layout = pass->uses_density_map ? 1 : 0;
  for (uint32_t i = 0; i < pass->attachment_count; i++) {
    if (!view_of(cmd, i)) continue;
    const ko_render_pass_attachment &att = pass->attachments[i];
    if ((att.store || att.store_stencil) && ko_attachment_store_unaligned(cmd, i)) layout = 1;
    if (att.store && att.format == VK_FORMAT_S8_UINT) layout = 1;
    // This repeats a condition of ko_store_gmem_attachment: a resolve the blit event can't do ends
    // in the fallback there, so the layout has to expect it.
    if (att.is_resolve_source && !ko_blit_event_can_resolve(att.format)) layout = 1;
  }
  for (uint32_t s = 0; s < pass->subpass_count; s++) {
    const ko_subpass &sp = pass->subpasses[s];
    if (sp.custom_resolve) layout = 1;
    for (uint32_t j = 0; j < sp.resolve_count; j++) {
      const uint32_t r = sp.resolve_refs[j].attachment;
      // VK_ATTACHMENT_UNUSED is all ones and would index far outside the view array, so it must be
      // caught before view_of is called, for the target here and the source below.
      if (r == VK_ATTACHMENT_UNUSED) continue;
      const uint32_t src = ko_subpass_get_attachment_to_resolve(&sp, j);
      if (src == VK_ATTACHMENT_UNUSED || r == src) continue;
      const ko_image_view *rv = view_of(cmd, r), *sv = view_of(cmd, src);
      // The same mismatch test takes the store off its fast path, so a change to one has to be
      // made in the other.
      if (rv && sv && rv->view.is_mutable != sv->view.is_mutable) layout = 1;
    }
  }
  cmd->state.gmem_layout = layout;
  ko_autotune *tuner = cmd->device->autotune;
  // Without an autotuner the tiles keep their full size, which is a divisor of 1.
  const uint32_t divisor = tuner ? tuner->get_tile_size_divisor(cmd) : 1;
  cmd->state.gmem_layout_divisor = divisor;
  // Has to be last, since the tiling depends on the final layout and divisor. gmem_offset later
  // combines this tile size with the same layout index.
  cmd->state.tiling = ko_framebuffer_get_tiling_config(fb_of(cmd), cmd->device, pass, layout, divisor);
}

// ---- Loads ----

void ko_begin_load_store_cond_exec(ko_cmd_buffer *cmd, ko_cs *cs, bool load) {
  ko_cs_cond_begin(cs, KO_COND_LOAD_STORE);
  // Counted inside the block, so it rises when the block really runs. The total is counted after
  // the block is closed: 10 in total and 7 executed means 3 were skipped.
  if (ko_debug(KO_DEBUG_LOG_SKIP_GMEM_OPS))
    count_in_global(cmd, cs, load ? KO_GLOBAL_GMEM_LOADS_EXECUTED : KO_GLOBAL_GMEM_STORES_EXECUTED);
}

void ko_end_load_store_cond_exec(ko_cmd_buffer *cmd, ko_cs *cs, bool load) {
  ko_cs_cond_end(cs);
  // Placed after the end of the block on purpose, since inside it a skipped operation would be
  // missing from the total as well.
  if (ko_debug(KO_DEBUG_LOG_SKIP_GMEM_OPS))
    count_in_global(cmd, cs, load ? KO_GLOBAL_GMEM_LOADS_TOTAL : KO_GLOBAL_GMEM_STORES_TOTAL);
}

// Moves one plane with the blit event, one event per layer. The format, buffer and clear registers
// are set once before the loop, and each turn adds just the scissor and the run. A clear value
// matters for stores alone, where it can turn the event into one that also clears tile memory.
template <chip CHIP>
void ko_emit_blit(ko_cmd_buffer *cmd, ko_cs *cs, ko_resolve_group *group, const ko_image_view *iview,
                  const ko_render_pass_attachment *att, const VkClearValue *clear, a6xx_blit_event_type kind,
                  bool per_view, bool separate_stencil) {
  const zp_dev_info *info = info_of(cmd);
  uint32_t clear_mask = 0;
  const ko_image *img = iview->image;
  const pipe_format image_format = vk_format_to_pipe_format(VkFormat(img->vk.format));
  // Matches images of two bytes per pixel with exactly two channels, so R8G8 is caught but R16 and
  // R5G6B5 aren't. On GPUs with the quirk these keep the plain store.
  const bool r8g8_quirk = info->r8g8_faulty_fast_clear_quirk && img->layout[0].cpp == 2 &&
                          util_format_description(image_format)->channel_count == 2;
  if (clear && kind == BLIT_EVENT_STORE && att->clear_mask && info->has_generic_clear && !r8g8_quirk) {
    pipe_format f = vk_format_to_pipe_format(att->format);
    if (f == PIPE_FORMAT_Z32_FLOAT_S8X24_UINT) f = separate_stencil ? PIPE_FORMAT_S8_UINT : PIPE_FORMAT_Z32_FLOAT;
    // A packed depth and stencil word is cleared by aspect, 1 for depth and 2 for stencil. Other
    // formats, including the planes split just above, take the full mask 0xf.
    clear_mask = f == PIPE_FORMAT_Z24_UNORM_S8_UINT ? (separate_stencil ? 2 : 1) : 0xf;
    uint32_t words[4] = {};
    pack_blit_event_clear_value(clear, f, words);
    attachment_ops_regs(cs, 0x88df, {words[0], words[1], words[2], words[3]});
    kind = BLIT_EVENT_STORE_AND_CLEAR;
  }
  VkFormat plane = att->format;
  // Depth and stencil of this format are separate surfaces with their own buffer ids, so the id is
  // looked up by the plane's format and not by the attachment's.
  if (plane == VK_FORMAT_D32_SFLOAT_S8_UINT) plane = separate_stencil ? VK_FORMAT_S8_UINT : VK_FORMAT_D32_SFLOAT;
  const uint32_t id = ko_event_blit_buffer_id<CHIP>(group, plane);
  event_blit_setup(cs, id, att, kind, clear_mask);
  const zpl6_view *view = plane_view(iview, separate_stencil);
  const bool fdm = pass_of(cmd)->uses_density_map && is_subsampled(iview);
  ko_for_each_layer(att->clear_views, fb_of(cmd)->layers, [&](uint32_t i) {
    // The five reserved dwords are what fdm_apply_blit_scissor writes: a header and two values for
    // the scissor, then a header and one value for the window offset. Without a patchpoint or
    // per-view areas, the scissor already set in the stream stays in force.
    if (fdm)
      ko_create_fdm_bin_patchpoint(cmd, cs, 5, KO_PATCH_NOT_IN_BINNING, fdm_apply_blit_scissor,
                                   ko_layer_area_payload{i, area_of(cmd, per_view, i)});
    else if (per_view)
      ko6_emit_blit_scissor<CHIP>(cmd, cs, i, true);
    event_blit_run<CHIP>(cmd, cs, att, view, i, separate_stencil);
  });
  ko_flush_for_access(&cmd->state.cache, ACCESS_BLIT_WRITE_GMEM, 0);
}

// Loads one plane by drawing: the image is bound as a texture, the attachment's region of tile
// memory becomes render target 0, and one rectangle is drawn per layer. Unlike the blit event,
// this can shrink the image into a scaled bin.
template <chip CHIP>
void load_3d_blit(ko_cmd_buffer *cmd, ko_cs *cs, const ko_image_view *iview, const ko_render_pass_attachment *att,
                  bool separate_stencil) {
  const bool ds = has_ds_aspect(att->format);
  if (CHIP >= A7XX && ds) ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_BLIT_CACHE_CLEAN);
  const zpl6_view *view = plane_view(iview, separate_stencil);
  const bool fdm = pass_of(cmd)->uses_density_map;
  r3d_setup<CHIP>(cmd, cs, view->format, view->format, VK_IMAGE_ASPECT_COLOR_BIT, R3D_FLAG_GMEM_DST, false,
                  view->ubwc_enabled, VkSampleCountFlagBits(iview->image->vk.samples),
                  VkSampleCountFlagBits(att->samples));
  // The constants are two corners, each as a target pair followed by a source pair. Without a
  // density map both cover the whole framebuffer, so one texel lands on one pixel. With one,
  // fdm_apply_load_coords supplies them per bin and layer in the loop.
  if (!fdm) {
    const float W = float(fb_of(cmd)->width), H = float(fb_of(cmd)->height);
    const float c[8] = {0, 0, 0, 0, W, H, W, H};
    ko6_emit_blit_consts_load(cmd, cs, CP_LOAD_STATE6_GEOM, SB6_VS_SHADER, 0, c, 2);
  }
  ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_CACHE_INVALIDATE);
  pkt(cs, CP_WAIT_FOR_IDLE, {});
  // Just D32_SFLOAT_S8_UINT has a stencil region of its own. The stencil of a packed format sits
  // in the main word, so asking for it must not move the offset.
  const bool stencil_plane = separate_stencil && att->format == VK_FORMAT_D32_SFLOAT_S8_UINT;
  ko_for_each_layer(att->clear_views, fb_of(cmd)->layers, [&](uint32_t i) {
    if (fdm)
      ko_create_fdm_bin_patchpoint(cmd, cs, 4, KO_PATCH_NOT_IN_BINNING, fdm_apply_load_coords, ko_layer_payload{i});
    const uint32_t offset = gmem_offset(cmd, att, stencil_plane, i);
    uint32_t buf = view->rt_info;
    // The low byte of buf is the format code, which the next register repeats, so it has to be
    // replaced before either is written.
    if (CHIP >= A7XX && att->format == VK_FORMAT_D24_UNORM_S8_UINT) buf = (buf & ~0xffu) | 0x91;
    // Render target 0 is the tile-memory region itself.
    attachment_ops_regs(cs, 0x8822, {buf, 0, 0, 0, 0, offset});
    attachment_ops_regs(cs, CHIP == A8XX ? 0x8103 : 0x8102, {buf & 0xff});
    attachment_ops_regs(cs, 0x8801, {0});
    if (CHIP == A7XX) attachment_ops_regs(cs, 0x8116, {0});
    if (CHIP == A8XX) attachment_ops_regs(cs, 0x8088, {0});

    uint32_t desc[16];
    // The edits below suit this draw alone, so they go into a copy and the view's own descriptor
    // stays as it is for other users.
    memcpy(desc, view->descriptor, sizeof desc);
    const pipe_format vf = view->format;
    const bool z24 = is_z24(vf) || vf == PIPE_FORMAT_X24S8_UINT;
    const uint32_t z24_fmt = view->ubwc_enabled ? 0x91 : 0x30;
    // The identity swizzle, but the view's component swap stays: tile
    // memory takes the render target's channels in the format's order, so
    // a linear image with a swapped order (B8G8R8A8) must be read through
    // its swap, as the blit event's load reads it.
    if (CHIP == A8XX) {
      if (z24) desc[3] = (desc[3] & ~0xffu) | z24_fmt;
      static constexpr uint8_t identity[4] = {0, 1, 2, 3};
      ko_desc_set_swiz(desc, identity);
    } else {
      if (z24) desc[0] = (desc[0] & ~(0xffu << 22)) | z24_fmt << 22;
      // 0x688 is the identity swizzle in three-bit fields from the lowest up: 0 + 1 * 8 + 2 * 64 +
      // 3 * 512 = 1672. The mask clears just bits 4 to 15, so the format placed at bit 22 and the
      // component swap survive.
      desc[0] = (desc[0] & 0xffff000f) | 0x688 << 4;
    }
    // The layer index is widened before the multiplication, since a stride times a layer could
    // pass 32 bits.
    r3d_src_common<CHIP>(cmd, cs, desc, uint64_t(i) * view->layer_stride, uint64_t(i) * view->ubwc_layer_stride,
                         VK_FILTER_NEAREST);
    pkt(cs, CP_DRAW_INDX_OFFSET, {0x88, 1, 2});
  });
  r3d_teardown<CHIP>(cmd, cs);
  if (ds) pkt(cs, CP_WAIT_FOR_IDLE, {});
}

template <chip CHIP>
void ko_load_gmem_attachment(ko_cmd_buffer *cmd, ko_cs *cs, ko_resolve_group *group, uint32_t view_index,
                             uint32_t a, bool per_view, bool cond_allowed, bool force_load) {
  const ko_image_view *iview = view_of(cmd, view_index);
  const ko_render_pass *pass = pass_of(cmd);
  const ko_render_pass_attachment *att = &pass->attachments[a];
  // Three cases follow. A stencil load without main loads stencil alone, a forced load of
  // D32_SFLOAT_S8_UINT brings in both planes, and when neither applies the function leaves before
  // a trace or conditional block is opened, so those pairs stay balanced.
  const bool main = att->load || force_load;
  bool stencil;
  if (att->load_stencil)
    stencil = true;
  else if (!main)
    return;
  else
    stencil = force_load && att->format == VK_FORMAT_D32_SFLOAT_S8_UINT;

  const uint32_t traces = ko_transfer_traces(cmd, KO_TRACEPOINT_GMEM_LOAD);
  if (traces) __trace_start_gmem_load(&cmd->rp_trace, traces, cs, cmd, att->format, force_load);
  const bool cond = cond_allowed && att->cond_load_ok;
  if (cond) ko_begin_load_store_cond_exec(cmd, cs, true);
  // The draw is needed when the contents come from a view other than the attachment's own, or when
  // a density map scales the bins. Otherwise the blit event copies straight into tile memory.
  if (ko_debug(KO_DEBUG_3D_LOAD) || view_index != a || pass->uses_density_map) {
    // The load's draw brings its own shaders and state, so the draw states already set must not be
    // applied to it.
    ko_disable_draw_states(cmd, cs);
    if (main) load_3d_blit<CHIP>(cmd, cs, iview, att, false);
    if (stencil) load_3d_blit<CHIP>(cmd, cs, iview, att, true);
  } else {
    if (main) ko_emit_blit<CHIP>(cmd, cs, group, iview, att, nullptr, BLIT_EVENT_LOAD, per_view, false);
    if (stencil) ko_emit_blit<CHIP>(cmd, cs, group, iview, att, nullptr, BLIT_EVENT_LOAD, per_view, true);
  }
  if (cond) ko_end_load_store_cond_exec(cmd, cs, true);
  if (traces) __trace_end_gmem_load(&cmd->rp_trace, traces, cs);
}

void fdm_apply_load_coords(ko_cmd_buffer *cmd, ko_cs *cs, void *payload, VkOffset2D bin_origin,
                           const VkOffset2D *view_hw_offsets, uint32_t views, const ko_tile_config *tile,
                           const VkRect2D *view_bins, bool) {
  // Maps the bin's full-size rectangle in the image to its scaled place in tile memory. A 512x256
  // bin at (512, 0) with 2x2 fragments, whose origin equals the first hardware offset, reads (512,
  // 0) to (1024, 256) and fills (0, 0) to (256, 128).
  const auto *p = static_cast<const ko_layer_payload *>(payload);
  // Layers past the last view share that view's bin, so with a single view each layer uses entry
  // 0. The count must be at least 1, or the subtraction wraps.
  const uint32_t v = std::min(p->layer, views - 1);
  const VkExtent2D f = tile->frag_area[v];
  const VkRect2D &b = view_bins[v];
  const int32_t d1x = bin_origin.x - view_hw_offsets[0].x, d1y = bin_origin.y - view_hw_offsets[0].y;
  const int32_t s1x = b.offset.x, s1y = b.offset.y;
  const uint32_t d2x = uint32_t(d1x) + b.extent.width / f.width, d2y = uint32_t(d1y) + b.extent.height / f.height;
  const uint32_t s2x = uint32_t(s1x) + b.extent.width, s2y = uint32_t(s1y) + b.extent.height;
  const float c[8] = {float(d1x), float(d1y), float(s1x), float(s1y),
                      float(d2x), float(d2y), float(s2x), float(s2y)};
  ko6_emit_blit_consts_load(cmd, cs, CP_LOAD_STATE6_GEOM, SB6_VS_SHADER, 0, c, 2);
}

void fdm_apply_blit_scissor(ko_cmd_buffer *cmd, ko_cs *cs, void *payload, VkOffset2D bin_origin, const VkOffset2D *,
                            uint32_t views, const ko_tile_config *tile, const VkRect2D *view_bins, bool) {
  // Converts the render area from framebuffer pixels to the bin's scaled pixels and writes it as
  // the blit scissor with the matching window offset. Must write exactly five dwords in both the
  // empty and the normal case, to fill what ko_emit_blit reserved.
  const auto *p = static_cast<const ko_layer_area_payload *>(payload);
  const uint32_t v = std::min(p->layer, views - 1);
  const VkExtent2D f = frag_area_if_scaled(tile, v);
  const VkRect2D &b = view_bins[v];
  const VkRect2D &r = tile->storage[v];
  const VkRect2D &area = p->area;
  // The start rounds down and the end rounds up, so partly covered fragments are included. With
  // fragments 2 wide, an area from 3 to 9 becomes 1 to (9 + 1) / 2 = 5.
  const uint32_t x1 = uint32_t(area.offset.x) / f.width, y1 = uint32_t(area.offset.y) / f.height;
  const uint32_t x2 = (uint32_t(area.offset.x) + area.extent.width + f.width - 1) / f.width;
  const uint32_t y2 = (uint32_t(area.offset.y) + area.extent.height + f.height - 1) / f.height;
  int32_t X1 = int32_t(x1), Y1 = int32_t(y1);
  uint32_t X2 = x2, Y2 = y2;
  VkOffset2D window = bin_origin;
  // In a subsampled layout the bin is stored away from its scaled position, so the area is shifted
  // by the difference. A bin at x 512 with fragments 2 wide would start at 256; if its storage
  // starts at 64, dx is -192. Clamping to the storage rectangle keeps the store out of the space
  // of other bins.
  if (tile->subsampled_layout) {
    const int32_t dx = r.offset.x - int32_t(uint32_t(b.offset.x) / f.width);
    const int32_t dy = r.offset.y - int32_t(uint32_t(b.offset.y) / f.height);
    X1 = std::max(int32_t(x1) + dx, r.offset.x);
    Y1 = std::max(int32_t(y1) + dy, r.offset.y);
    X2 = std::min(uint32_t(int32_t(x2) + dx), uint32_t(r.offset.x) + r.extent.width);
    Y2 = std::min(uint32_t(int32_t(y2) + dy), uint32_t(r.offset.y) + r.extent.height);
    window = r.offset;
  }
  // The first corner becomes (1, 1) and the last (0, 0), which covers no pixel. The registers are
  // still written, because the previous bin's scissor would otherwise stay in place.
  if (bin_empty(b)) {
    attachment_ops_regs(cs, 0x88d1, {0x00010001, 0});
    window = {0, 0};
  } else {
    const zp_dev_info *info = info_of(cmd);
    const uint32_t aw = info->gmem_align_w, ah = info->gmem_align_h;
    // Widened outward to the hardware's blocks, with an inclusive end: at an alignment of 16, 20
    // to 50 becomes 16 to 63. The start is rounded by masking with the negated alignment, which is
    // right for powers of two alone.
    attachment_ops_regs(cs, 0x88d1, {(uint32_t(X1) & -aw) | (uint32_t(Y1) & -ah) << 16,
                      (round_up(X2, aw) - 1) | (round_up(Y2, ah) - 1) << 16});
  }
  attachment_ops_regs(cs, 0x88d4, {uint32_t(window.x) | uint32_t(window.y) << 16});
}

// The template bodies live in this source file, so other files can link against them just for the
// chips instantiated here. A new chip or a changed signature has to be added to these lists too.
#define KO_INSTANTIATE(CHIP)                                                                                       \
  template void ko_emit_blit<CHIP>(ko_cmd_buffer *, ko_cs *, ko_resolve_group *, const ko_image_view *,            \
                                   const ko_render_pass_attachment *, const VkClearValue *, a6xx_blit_event_type,  \
                                   bool, bool);                                                                    \
  template void load_3d_blit<CHIP>(ko_cmd_buffer *, ko_cs *, const ko_image_view *,                                \
                                   const ko_render_pass_attachment *, bool);                                       \
  template void ko_load_gmem_attachment<CHIP>(ko_cmd_buffer *, ko_cs *, ko_resolve_group *, uint32_t, uint32_t,    \
                                              bool, bool, bool);
KO_INSTANTIATE(A6XX)
KO_INSTANTIATE(A7XX)
KO_INSTANTIATE(A8XX)
#undef KO_INSTANTIATE

// ---- Stores ----

namespace {

// The hardware format a store reads tile memory in; an S8 source into a
// packed depth/stencil destination is read as alpha.
template <chip CHIP> uint32_t store_src_format(pipe_format src, pipe_format dst, const ko_native_format &tex) {
  if (is_z24(src)) return CHIP == A6XX ? 0x30 : 0x91;
  // store_cp_blit tests the result for this same 2 to switch its source format to alpha, so the
  // two places have to change together.
  if (src == PIPE_FORMAT_S8_UINT &&
      (dst == PIPE_FORMAT_Z24_UNORM_S8_UINT_AS_R8G8B8A8 || dst == PIPE_FORMAT_Z24_UNORM_S8_UINT))
    return 2;
  return tex.fmt;
}

uint64_t gmem_address(const ko_cmd_buffer *cmd, chip c, uint32_t offset) {
  // A8XX addresses tile memory by the bare offset, while the older chips see it at gmem_base in
  // the GPU's address space.
  return c == A8XX ? offset : cmd->device->physical_device->gmem_base + offset;
}

VkExtent2D store_src_size(const ko_cmd_buffer *cmd, const ko_image_view *dst) {
  VkExtent2D e = {dst->vk.extent.width, dst->vk.extent.height};
  // With bin offsets a bin can reach up to one tile past the view, so the source is declared
  // larger by that much in both directions.
  if (ko_enable_fdm_offset(cmd)) e.width += cmd->state.tiling->tile_size.width, e.height += cmd->state.tiling->tile_size.height;
  return e;
}

template <chip CHIP> void window_regs(ko_cs *cs, const VkRect2D &r) {
  const uint32_t x1 = uint32_t(r.offset.x), y1 = uint32_t(r.offset.y);
  // The second corner is inclusive: offset 0 and extent 64 give 63. An extent of zero at offset 0
  // would wrap to the largest value, so the rectangle must not be empty.
  attachment_ops_regs(cs, CHIP == A8XX ? 0x8507 : 0x840a,
       {x1 | y1 << 16, (x1 + r.extent.width - 1) | ((y1 + r.extent.height - 1) & 0xffff) << 16});
}

// The destination rectangle of a 2D store: nothing for a subsampled
// destination under a density map (a patchpoint writes it per bin).
template <chip CHIP> void store_2d_rect(ko_cmd_buffer *cmd, ko_cs *cs, const VkRect2D &r, bool fdm, bool subsampled) {
  if (fdm && subsampled) return;
  // Under a density map just the window is set here. The source and target rectangles differ per
  // bin and come from fdm_apply_store_coords.
  if (fdm)
    window_regs<CHIP>(cs, r);
  else
    r2d_coords<CHIP>(cmd, cs, r.offset, r.offset, r.extent);
}

} // namespace

// Copies one layer of one plane out of tile memory with the 2D engine, resolving on the way if the
// source has several samples. The caller sets the rectangles beforehand. The source view gives
// just its is_mutable flag; the pixels are found through gmem_offset.
template <chip CHIP>
void store_cp_blit(ko_cmd_buffer *cmd, ko_cs *cs, const ko_image_view *src, const ko_image_view *dst,
                   uint32_t samples, bool separate_stencil, pipe_format src_format, pipe_format dst_format,
                   uint32_t layer, uint32_t gmem_offset, uint32_t bpp) {
  const zpl6_view *dv = plane_view(dst, separate_stencil);
  const zpl6_view *sv = plane_view(src, separate_stencil);
  r2d_setup_common<CHIP>(cmd, cs, src_format, dst_format, VK_IMAGE_ASPECT_COLOR_BIT, 0, false, dv->ubwc_enabled, true);
  r2d_dst<CHIP>(cs, dv, layer, src_format);

  const ko_native_format tex = ko6_format_texture(src_format, 2, sv->is_mutable);
  const uint32_t f = store_src_format<CHIP>(src_format, dst_format, tex);
  if (f == 2) src_format = PIPE_FORMAT_A8_UNORM;
  const util_format_description_record *dd = util_format_description(dst_format);
  const bool ds = dd->colorspace == UTIL_FORMAT_COLORSPACE_ZS;
  const bool float_dst = !util_format_is_pure_integer(dst_format) &&
                         (!ds || (dd->swizzle[0] == PIPE_SWIZZLE_NONE && dd->swizzle[1] == PIPE_SWIZZLE_NONE));
  const bool srgb = util_format_description(src_format)->colorspace == UTIL_FORMAT_COLORSPACE_SRGB;
  // The sample count goes in as its logarithm, so 1 becomes 0 and 4 becomes 2. It must be a
  // non-zero power of two.
  const uint32_t info = f | 0x200 | uint32_t(tex.swap) << 10 | uint32_t(srgb) << 13 |
                        uint32_t(std::countr_zero(samples)) << 14 | uint32_t(float_dst) << 18 | 0x500000 |
                        uint32_t(sv->is_mutable) << 29;
  const VkExtent2D size = store_src_size(cmd, dst);
  const uint64_t addr = gmem_address(cmd, CHIP, gmem_offset);
  // The value is the byte pitch times 8: 4 bytes per pixel and a tile 256 wide give 1024 bytes,
  // written as 8192. On A6XX the low nine bits are cleared, which holds the pitch to multiples of
  // 64 bytes.
  uint32_t pitch = bpp * cmd->state.tiling->tile_size.width * 8;
  if (CHIP == A6XX) pitch &= ~0x1ffu;
  attachment_ops_regs(cs, CHIP == A6XX ? 0xb4c0 : 0xb2c0,
       {info, size.width | size.height << 15, uint32_t(addr), uint32_t(addr >> 32), pitch});

  // Stale cache contents must go and earlier work must finish before the engine reads tile memory.
  // The colour clean after the run then pushes the result out to the image.
  ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_CACHE_INVALIDATE);
  if (CHIP >= A7XX) ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_BLIT_CACHE_CLEAN);
  pkt(cs, CP_WAIT_FOR_IDLE, {});
  r2d_run(cmd, cs);
  ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_CCU_COLOR_CLEAN);
}

// Stores a multisampled plane by drawing it, with tile memory described as a texture. The same
// sample count is used for source and target, so samples are copied and not resolved.
template <chip CHIP>
void store_3d_blit(ko_cmd_buffer *cmd, ko_cs *cs, const ko_image_view *src, const ko_image_view *dst,
                   uint32_t samples, bool separate_stencil, pipe_format src_format, pipe_format dst_format,
                   VkRect2D area, uint32_t layer, uint32_t gmem_offset, uint32_t bpp) {
  const zpl6_view *dv = plane_view(dst, separate_stencil);
  const zpl6_view *sv = plane_view(src, separate_stencil);
  // The 3D set-up overwrites state the bin needs afterwards.
  pkt(cs, CP_REG_TO_SCRATCH, {0x8800});
  if (CHIP >= A7XX) pkt(cs, CP_REG_TO_SCRATCH, {0x108812});

  const VkSampleCountFlagBits s = VkSampleCountFlagBits(samples);
  r3d_setup<CHIP>(cmd, cs, src_format, dst_format, VK_IMAGE_ASPECT_COLOR_BIT, 0, false, dv->ubwc_enabled, s, s);
  // Two corners again, each as a target pair followed by a source pair. An area at its ordinary
  // offset has equal pairs, so pixels keep their position.
  const float x = float(area.offset.x), y = float(area.offset.y);
  const float sx = area.offset.x == -1 ? 0.0f : x, sy = area.offset.x == -1 ? 0.0f : y;
  const float w = float(area.extent.width), h = float(area.extent.height);
  const float c[8] = {x, y, sx, sy, x + w, y + h, sx + w, sy + h};
  ko6_emit_blit_consts_load(cmd, cs, CP_LOAD_STATE6_GEOM, SB6_VS_SHADER, 0, c, 2);
  r3d_dst<CHIP>(cs, dv, layer, src_format);

  const ko_native_format tex = ko6_format_texture(src_format, 2, sv->is_mutable);
  const uint32_t f = store_src_format<CHIP>(src_format, dst_format, tex);
  const uint64_t addr = gmem_address(cmd, CHIP, gmem_offset);
  const uint32_t pitch = bpp * cmd->state.tiling->tile_size.width;
  uint32_t d[16];
  memcpy(d, sv->descriptor, sizeof d);
  if (ko_enable_fdm_offset(cmd)) {
    // Offset bins reach one tile past the view: the texture covers them.
    uint32_t &size = d[CHIP == A8XX ? 2 : 1];
    const VkExtent2D tile = cmd->state.tiling->tile_size;
    // Width and height are neighbouring 15-bit fields. Both sums are masked, so a width that grows
    // too large can't carry into the height, nor the height into the top two bits, which are kept.
    const uint32_t w = (size & 0x7fff) + tile.width, h = ((size >> 15) & 0x7fff) + tile.height;
    size = (size & 0xc0000000u) | (w & 0x7fff) | (h & 0x7fff) << 15;
  }
  if (CHIP == A8XX) {
    // The low six bits of this word hold other fields, so the offset replaces just the bits above
    // them and has to be a multiple of 64 to be kept whole.
    d[0] = (d[0] & 0x3f) | (gmem_offset & ~0x3fu);
    d[1] = (d[1] & 0xe0000) | 0x100000;
    d[1] = (d[1] & ~(7u << 17)) | 1u << 17;
    d[3] = (d[3] & ~0xffu) | f;
    if (!sv->is_mutable) d[3] &= ~0x300u;
    d[4] = (d[4] & ~0x17u) | 2;
    // The pitch field of a view's descriptor: bytes from bit 3.
    d[6] = (d[6] & 0xf0000000) | (pitch & 0x1fffff) << 3;
    d[7] &= 0xff800000;
    static constexpr uint8_t identity[4] = {0, 1, 2, 3};
    ko_desc_set_swiz(d, identity);
  } else {
    d[0] |= 2;
    if (!sv->is_mutable) d[0] &= ~0xc0000000u;
    // 0x6880 is the identity swizzle 0x688 moved to bit 4, as in load_3d_blit, and f fills the
    // format bits from 22. The mask keeps the bit set two lines above, and the top two bits as the
    // mutable test left them.
    d[0] = (d[0] & 0xc03f000e) | f << 22 | 0x6880;
    d[2] = (d[2] & 0x70) | (pitch & 0x3fffff) << 7 | 0x20000000;
    d[3] &= 0xe7800000;
    // The address is split over two words: the lower one keeps its own low five bits, so the
    // address must be a multiple of 32, and the upper one takes 17 bits.
    d[4] = (uint32_t(addr) & ~0x1fu) | (d[4] & 0x1f);
    d[5] = (d[5] & 0xc0000000) | (uint32_t(addr >> 32) & 0x1ffff) | 0x20000;
  }
  // Both layer offsets are zero because gmem_offset already points at the layer being stored.
  r3d_src_common<CHIP>(cmd, cs, d, 0, 0, VK_FILTER_NEAREST);
  ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_CACHE_INVALIDATE);
  pkt(cs, CP_WAIT_FOR_IDLE, {});
  pkt(cs, CP_DRAW_INDX_OFFSET, {0x88, 1, 2});
  r3d_teardown<CHIP>(cmd, cs);
  ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_CCU_COLOR_CLEAN);

  // Slot 0 also restores the bin control, which A8XX keeps elsewhere.
  pkt(cs, CP_SCRATCH_TO_REG, {0x8800});
  pkt(cs, CP_SCRATCH_TO_REG, {CHIP == A8XX ? 0x8231u : 0x80a1u});
  if (CHIP >= A7XX) pkt(cs, CP_SCRATCH_TO_REG, {0x108812});
}

// Stores attachment b from tile memory into the image of attachment a. With a equal to b this is a
// plain store, otherwise a resolve. The blit event is preferred, with the 2D engine or a draw as
// the fallback.
template <chip CHIP>
void ko_store_gmem_attachment(ko_cmd_buffer *cmd, ko_cs *cs, ko_resolve_group *group, uint32_t a, uint32_t b,
                              uint32_t layers, uint32_t layer_mask, bool per_view, bool cond_allowed) {
  const ko_render_pass *pass = pass_of(cmd);
  const ko_render_pass_attachment *dst = &pass->attachments[a], *src = &pass->attachments[b];
  const ko_image_view *dv = view_of(cmd, a), *sv = view_of(cmd, b);
  // Offered just when an attachment is stored into its own image, which lets ko_emit_blit merge
  // the clear into the store. A resolve gets null and stays a plain store.
  const VkClearValue *clear = a == b && cmd->state.clear_values ? &cmd->state.clear_values[b] : nullptr;
  if (!dst->store && !dst->store_stencil) return;

  const bool unaligned = ko_attachment_store_unaligned(cmd, a);
  const bool mismatch = a != b && dv->view.is_mutable != sv->view.is_mutable;
  const bool d24s8_to_s8 = src->format == VK_FORMAT_D24_UNORM_S8_UINT && dst->format == VK_FORMAT_S8_UINT;
  const bool d32s8_to_s8 = src->format == VK_FORMAT_D32_SFLOAT_S8_UINT && dst->format == VK_FORMAT_S8_UINT;
  const bool fdm = pass->uses_density_map;
  // Each condition alone forces the fallback. The format test applies to resolves alone: R8G8
  // stored to its own image can still use the event, but R8G8 resolved into another can't.
  const bool fast = !unaligned && !mismatch && !d24s8_to_s8 && (a == b || ko_blit_event_can_resolve(dst->format)) &&
                    !(CHIP == A6XX && fdm);
  const uint32_t traces = ko_transfer_traces(cmd, KO_TRACEPOINT_GMEM_STORE);
  if (traces) __trace_start_gmem_store(&cmd->rp_trace, traces, cs, cmd, dst->format, fast, unaligned);
  // An S8 target takes the stencil plane of a D32_SFLOAT_S8_UINT source, so the depth part is
  // switched off and the stencil part on, whatever the store flags say.
  const bool main = dst->store && !d32s8_to_s8;
  const bool stencil = dst->store_stencil || d32s8_to_s8;
  const bool cond = cond_allowed && src->cond_store_ok;
  if (cond) ko_begin_load_store_cond_exec(cmd, cs, false);

  const bool dst_subsampled = is_subsampled(dv);
  bool fallback = !fast;
  if (fast) {
    // From A7XX on, a pass with a density map records both ways of storing, each in its own
    // conditional block, and the choice falls when the stream runs. The fallback block opened here
    // stays open until after the fallback code.
    const bool split = CHIP >= A7XX && fdm;
    if (split) ko_cs_cond_begin(cs, dst_subsampled ? KO_COND_FDM_SUBSAMPLED_BLIT : KO_COND_FDM_BLIT);
    // The target's view goes with the source's attachment: the view tells where to write in
    // memory, the attachment where to read in tile memory.
    if (main) ko_emit_blit<CHIP>(cmd, cs, group, dv, src, clear, BLIT_EVENT_STORE, per_view, false);
    if (stencil) ko_emit_blit<CHIP>(cmd, cs, group, dv, src, clear, BLIT_EVENT_STORE, per_view, true);
    if (split) {
      ko_cs_cond_end(cs);
      ko_cs_cond_begin(cs, dst_subsampled ? KO_COND_FDM_SUBSAMPLED_FALLBACK : KO_COND_FDM_FALLBACK);
      fallback = true;
    }
  }

  if (fallback) {
    const pipe_format sf = without_x24(vk_format_to_pipe_format(src->format));
    const pipe_format df = without_x24(vk_format_to_pipe_format(dst->format));
    const ko_tiling_config *t = cmd->state.tiling;
    const uint32_t tile = t->tile_size.width * t->tile_size.height;
    auto main_offset = [&](uint32_t i) { return src->tile_offset[cmd->state.gmem_layout] + i * tile * src->cpp; };
    auto stencil_offset = [&](uint32_t i) {
      return src->tile_offset_stencil[cmd->state.gmem_layout] + i * tile * src->samples;
    };
    // The target's count decides. A multisampled target needs each sample copied, which the draw
    // does, while a resolve from 4 samples to 1 takes the 2D engine below.
    if (dst->samples >= 2) {
      if (main || stencil) ko_disable_draw_states(cmd, cs);
      ko_for_each_layer(layer_mask, layers, [&](uint32_t i) {
        const VkRect2D area = area_of(cmd, per_view, i);
        if (main)
          store_3d_blit<CHIP>(cmd, cs, sv, dv, dst->samples, false, sf, df, area, i, main_offset(i), src->cpp);
        if (stencil)
          store_3d_blit<CHIP>(cmd, cs, sv, dv, dst->samples, true, PIPE_FORMAT_S8_UINT, PIPE_FORMAT_S8_UINT, area, i,
                              stencil_offset(i), src->samples);
      });
    } else {
      // One shared rectangle is set once before the loop. Per-view rectangles differ by layer and
      // are set again in each turn, before that layer's blit.
      if (!per_view) store_2d_rect<CHIP>(cmd, cs, cmd->state.render_areas[0], fdm, dst_subsampled);
      ko_for_each_layer(layer_mask, layers, [&](uint32_t i) {
        if (per_view) store_2d_rect<CHIP>(cmd, cs, cmd->state.render_areas[i], fdm, dst_subsampled);
        if (fdm) {
          // The reservations match what the callbacks write: 3 dwords for one header and two
          // values, and 8 for a header with two values plus a header with four. Both must stand
          // before the layer's blits, which use these registers.
          if (dst_subsampled)
            ko_create_fdm_bin_patchpoint(cmd, cs, 3, KO_PATCH_NOT_IN_BINNING, fdm_apply_render_area<CHIP>,
                                         ko_layer_area_payload{i, area_of(cmd, per_view, i)});
          ko_create_fdm_bin_patchpoint(cmd, cs, 8, KO_PATCH_NOT_IN_BINNING, fdm_apply_store_coords<CHIP>,
                                       ko_store_coords_payload{i, dst_subsampled});
        }
        if (main) store_cp_blit<CHIP>(cmd, cs, sv, dv, src->samples, false, sf, df, i, main_offset(i), src->cpp);
        if (stencil)
          store_cp_blit<CHIP>(cmd, cs, sv, dv, src->samples, true, PIPE_FORMAT_S8_UINT, PIPE_FORMAT_S8_UINT, i,
                              stencil_offset(i), src->samples);
      });
    }
  }
  // Closes the fallback block. The condition must stay equal to that of split above, or the stream
  // would have a block left open or closed twice.
  if (fast && CHIP >= A7XX && fdm) ko_cs_cond_end(cs);
  if (cond) ko_end_load_store_cond_exec(cmd, cs, false);
  if (traces) __trace_end_gmem_store(&cmd->rp_trace, traces, cs);
}

template <chip CHIP>
void fdm_apply_render_area(ko_cmd_buffer *, ko_cs *cs, void *payload, VkOffset2D, const VkOffset2D *, uint32_t views,
                           const ko_tile_config *tile, const VkRect2D *view_bins, bool) {
  // Writes the 2D engine's window for a subsampled target, in scaled pixels, moved to where the
  // bin is stored. The arithmetic is unsigned, so a negative shift works by wrapping: 256 with a
  // dx of -192 gives 64. The ends are rounded up and then made inclusive.
  const auto *p = static_cast<const ko_layer_area_payload *>(payload);
  const uint32_t v = std::min(p->layer, views - 1);
  const VkExtent2D f = frag_area_if_scaled(tile, v);
  int32_t dx = 0, dy = 0;
  if (tile->subsampled_layout) {
    dx = tile->storage[v].offset.x - int32_t(uint32_t(view_bins[v].offset.x) / f.width);
    dy = tile->storage[v].offset.y - int32_t(uint32_t(view_bins[v].offset.y) / f.height);
  }
  const VkRect2D &r = p->area;
  const uint32_t x1 = uint32_t(r.offset.x) / f.width + dx, y1 = uint32_t(r.offset.y) / f.height + dy;
  const uint32_t x2 = (uint32_t(r.offset.x) + r.extent.width + f.width - 1) / f.width + dx - 1;
  const uint32_t y2 = (uint32_t(r.offset.y) + r.extent.height + f.height - 1) / f.height + dy - 1;
  attachment_ops_regs(cs, CHIP == A8XX ? 0x8507 : 0x840a, {x1 | (y1 & 0xffff) << 16, x2 | (y2 & 0xffff) << 16});
}

template <chip CHIP>
void fdm_apply_store_coords(ko_cmd_buffer *, ko_cs *cs, void *payload, VkOffset2D bin_origin, const VkOffset2D *,
                            uint32_t views, const ko_tile_config *tile, const VkRect2D *view_bins, bool) {
  // Gives the 2D store its rectangles for one bin. A 512x256 bin at (512, 0) with 2x2 fragments is
  // read as 256x128 pixels from tile memory. An ordinary image receives it stretched over (512, 0)
  // to (1023, 255); a subsampled one with the view's scaled bit set receives 256x128.
  const auto *p = static_cast<const ko_store_coords_payload *>(payload);
  const uint32_t v = std::min(p->layer, views - 1);
  const VkRect2D &b = view_bins[v];
  const uint32_t dst_reg = CHIP == A8XX ? 0x8505 : 0x8405, src_reg = CHIP == A8XX ? 0x8501 : 0x8401;
  // Both rectangles get a first corner beyond the last, so nothing is copied. The two writes fill
  // the same 8 dwords as the normal case, as the reservation demands.
  if (bin_empty(b)) {
    attachment_ops_regs(cs, dst_reg, {0x00010001, 0});
    attachment_ops_regs(cs, src_reg, {0x100, 0, 0x100, 0});
    return;
  }
  const VkExtent2D f = tile->frag_area[v];
  const uint32_t sw = b.extent.width / f.width, sh = b.extent.height / f.height;
  VkOffset2D d = b.offset;
  VkExtent2D ds = b.extent;
  if (p->subsampled) {
    if (tile->subsampled_layout) d = tile->storage[v].offset;
    if (tile->scaled_views & (1u << v)) ds = {sw, sh};
  }
  const uint32_t x = uint32_t(d.x), y = uint32_t(d.y);
  attachment_ops_regs(cs, dst_reg, {x | y << 16, (x + ds.width - 1) | (y + ds.height - 1) << 16});
  const uint32_t ox = uint32_t(bin_origin.x), oy = uint32_t(bin_origin.y);
  // Source coordinates are in 1/256 of a pixel, with inclusive ends: 256 pixels from 0 run to 255
  // * 256 = 65280.
  attachment_ops_regs(cs, src_reg, {ox * 256, (ox + sw - 1) * 256, oy * 256, (oy + sh - 1) * 256});
}

#define KO_INSTANTIATE(CHIP)                                                                                       \
  template void store_cp_blit<CHIP>(ko_cmd_buffer *, ko_cs *, const ko_image_view *, const ko_image_view *,        \
                                    uint32_t, bool, pipe_format, pipe_format, uint32_t, uint32_t, uint32_t);       \
  template void store_3d_blit<CHIP>(ko_cmd_buffer *, ko_cs *, const ko_image_view *, const ko_image_view *,        \
                                    uint32_t, bool, pipe_format, pipe_format, VkRect2D, uint32_t, uint32_t,        \
                                    uint32_t);                                                                     \
  template void ko_store_gmem_attachment<CHIP>(ko_cmd_buffer *, ko_cs *, ko_resolve_group *, uint32_t, uint32_t,   \
                                               uint32_t, uint32_t, bool, bool);                                    \
  template void fdm_apply_render_area<CHIP>(ko_cmd_buffer *, ko_cs *, void *, VkOffset2D, const VkOffset2D *,      \
                                            uint32_t, const ko_tile_config *, const VkRect2D *, bool);             \
  template void fdm_apply_store_coords<CHIP>(ko_cmd_buffer *, ko_cs *, void *, VkOffset2D, const VkOffset2D *,     \
                                             uint32_t, const ko_tile_config *, const VkRect2D *, bool);
KO_INSTANTIATE(A6XX)
KO_INSTANTIATE(A7XX)
KO_INSTANTIATE(A8XX)
#undef KO_INSTANTIATE

// ---- Clears in tile memory ----

template <chip CHIP>
void clear_gmem_attachment(ko_cmd_buffer *cmd, ko_cs *cs, uint32_t buffer_id, pipe_format format, uint8_t mask,
                           uint32_t gmem_offset, const VkClearValue *value) {
  // Clears one layer's region of tile memory with a blit event. The event takes its format, mask,
  // offset and value from the registers, so it has to be the last thing written.
  const uint32_t code = is_z24(format) ? (CHIP == A6XX ? 0x30 : 0x91) : ko6_format_color(format, 0, false).fmt;
  attachment_ops_regs(cs, 0x88d7, {code << 7});
  attachment_ops_regs(cs, 0x88e3, {BLIT_EVENT_CLEAR | uint32_t(mask) << 4 | (CHIP >= A7XX ? buffer_id << 12 : 0)});
  attachment_ops_regs(cs, 0x88d6, {gmem_offset});
  attachment_ops_regs(cs, 0x88d0, {0});
  // Starts as zeros, so words that a narrow format doesn't fill are still defined when all four
  // are written.
  uint32_t words[4] = {};
  pack_blit_event_clear_value(value, format, words);
  attachment_ops_regs(cs, 0x88df, {words[0], words[1], words[2], words[3]});
  ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_BLIT);
}

// Clears chosen layers of one attachment in tile memory. base_layer is added to each index the
// loop yields, so a caller can clear a single layer. The rectangle comes from a patchpoint, from
// the per-view scissor or, with neither, from what the stream has already set.
template <chip CHIP>
void ko_emit_clear_gmem_attachment(ko_cmd_buffer *cmd, ko_cs *cs, ko_resolve_group *group, uint32_t a,
                                   uint32_t base_layer, uint32_t layers, uint32_t view_mask, bool per_view_scissor,
                                   uint32_t aspects, const VkClearValue *value, const VkRect2D *fdm_rect) {
  const ko_render_pass_attachment *att = &pass_of(cmd)->attachments[a];
  const uint32_t traces = ko_transfer_traces(cmd, KO_TRACEPOINT_GMEM_CLEAR);
  if (traces) __trace_start_gmem_clear(&cmd->rp_trace, traces, cs, cmd, att->format, uint8_t(att->samples));
  // The logarithm of the sample count goes to bit 3: 4 samples give 2 << 3 = 16.
  attachment_ops_regs(cs, 0x88d5, {uint32_t(std::countr_zero(att->samples)) << 3});
  const pipe_format format = vk_format_to_pipe_format(att->format);
  uint8_t mask = 0xf;
  // The mask has one bit per byte of the packed word: three for depth make 0x7 and the top one for
  // stencil 0x8. When both aspects are asked for, neither test matches and 0xf stays.
  if (format == PIPE_FORMAT_Z24_UNORM_S8_UINT) {
    if (aspects == VK_IMAGE_ASPECT_DEPTH_BIT) mask = 0x7;
    if (aspects == VK_IMAGE_ASPECT_STENCIL_BIT) mask = 0x8;
  }
  ko_for_each_layer(view_mask, layers, [&](uint32_t i) {
    const uint32_t layer = base_layer + i;
    if (fdm_rect)
      ko_create_fdm_bin_patchpoint(cmd, cs, 3, KO_PATCH_NOT_IN_BINNING, fdm_apply_gmem_clear_coords,
                                   ko_gmem_clear_coords_payload{layer, *fdm_rect, false});
    if (per_view_scissor) ko6_emit_blit_scissor<CHIP>(cmd, cs, layer, false);
    // The two planes lie in different regions, so each asked-for aspect is a whole clear of its
    // own with the full mask, not a masked clear of one word.
    if (att->format == VK_FORMAT_D32_SFLOAT_S8_UINT) {
      if (aspects & VK_IMAGE_ASPECT_DEPTH_BIT)
        clear_gmem_attachment<CHIP>(cmd, cs, ko_event_blit_buffer_id<CHIP>(group, VK_FORMAT_D32_SFLOAT),
                                    PIPE_FORMAT_Z32_FLOAT, 0xf, gmem_offset(cmd, att, false, layer), value);
      if (aspects & VK_IMAGE_ASPECT_STENCIL_BIT)
        clear_gmem_attachment<CHIP>(cmd, cs, ko_event_blit_buffer_id<CHIP>(group, VK_FORMAT_S8_UINT),
                                    PIPE_FORMAT_S8_UINT, 0xf, gmem_offset(cmd, att, true, layer), value);
    } else {
      clear_gmem_attachment<CHIP>(cmd, cs, ko_event_blit_buffer_id<CHIP>(group, att->format), format, mask,
                                  gmem_offset(cmd, att, false, layer), value);
    }
  });
  ko_flush_for_access(&cmd->state.renderpass_cache, ACCESS_BLIT_WRITE_GMEM, 0);
  if (traces) __trace_end_gmem_clear(&cmd->rp_trace, traces, cs);
}

template <chip CHIP>
void ko_clear_gmem_attachment(ko_cmd_buffer *cmd, ko_cs *cs, ko_resolve_group *group, bool per_view, uint32_t a) {
  const ko_render_pass_attachment *att = &pass_of(cmd)->attachments[a];
  if (!att->clear_mask) return;
  if (!pass_of(cmd)->uses_density_map) {
    ko_emit_clear_gmem_attachment<CHIP>(cmd, cs, group, a, 0, fb_of(cmd)->layers, att->clear_views, per_view,
                                        att->clear_mask, &cmd->state.clear_values[a], nullptr);
    return;
  }
  // Each bin of a density map has its own place and scale in tile memory
  // (and offsets move the bins): the render area as it stands would clear
  // the wrong part of a scaled or moved bin.
  ko_for_each_layer(att->clear_views, fb_of(cmd)->layers, [&](uint32_t i) {
    const VkRect2D area = area_of(cmd, per_view, i);
    // The layer goes in as the base with a count of 1 and no view mask, so the inner loop handles
    // just this layer with its own area.
    ko_emit_clear_gmem_attachment<CHIP>(cmd, cs, group, a, i, 1, 0, false, att->clear_mask,
                                        &cmd->state.clear_values[a], &area);
  });
}

void ko7_generic_layer_clear(ko_cmd_buffer *cmd, ko_cs *cs, uint32_t buffer_id, pipe_format format, uint8_t mask,
                             bool separate_stencil, uint32_t layer, const VkClearValue *value, uint32_t a) {
  // Clears one layer of one plane through the blit event, like clear_gmem_attachment, but hands it
  // the image view as well as the attachment. The clear value must be in its registers before the
  // event runs.
  const zpl6_view *view = plane_view(view_of(cmd, a), separate_stencil);
  uint32_t words[4] = {};
  pack_blit_event_clear_value(value, format, words);
  attachment_ops_regs(cs, 0x88df, {words[0], words[1], words[2], words[3]});
  const ko_render_pass_attachment *att = &pass_of(cmd)->attachments[a];
  event_blit_setup(cs, buffer_id, att, BLIT_EVENT_CLEAR, mask);
  event_blit_run<A7XX>(cmd, cs, att, view, layer, separate_stencil);
}

void ko7_generic_clear_attachment(ko_cmd_buffer *cmd, ko_cs *cs, ko_resolve_group *group, bool per_view, uint32_t a) {
  const ko_render_pass_attachment *att = &pass_of(cmd)->attachments[a];
  const uint32_t traces = ko_transfer_traces(cmd, KO_TRACEPOINT_GENERIC_CLEAR);
  if (traces)
    __trace_start_generic_clear(&cmd->rp_trace, traces, cs, cmd, att->format,
                                plane_view(view_of(cmd, a), false)->ubwc_enabled, uint8_t(att->samples));
  const pipe_format format = vk_format_to_pipe_format(att->format);
  const uint8_t mask = ko_generic_clear_mask(format, att->clear_mask);
  const VkClearValue *value = &cmd->state.clear_values[a];
  const ko_subpass *sp = static_cast<const ko_subpass *>(cmd->state.subpass);
  // During a custom resolve the bin's scale and offset must not be applied, which the flag tells
  // fdm_apply_gmem_clear_coords.
  const bool unscaled = sp && sp->custom_resolve;
  ko_for_each_layer(att->clear_views, fb_of(cmd)->layers, [&](uint32_t i) {
    if (pass_of(cmd)->uses_density_map)
      ko_create_fdm_bin_patchpoint(cmd, cs, 3, KO_PATCH_NOT_IN_BINNING, fdm_apply_gmem_clear_coords,
                                   ko_gmem_clear_coords_payload{i, area_of(cmd, per_view, i), unscaled});
    else if (per_view)
      ko6_emit_blit_scissor<A7XX>(cmd, cs, i, false);
    if (att->format != VK_FORMAT_D32_SFLOAT_S8_UINT) {
      ko7_generic_layer_clear(cmd, cs, ko_event_blit_buffer_id<A7XX>(group, att->format), format, mask, false, i,
                              value, a);
      // Returns from the lambda alone, so the loop goes on with the next layer.
      return;
    }
    if (att->clear_mask & VK_IMAGE_ASPECT_DEPTH_BIT)
      ko7_generic_layer_clear(cmd, cs, ko_event_blit_buffer_id<A7XX>(group, VK_FORMAT_D32_SFLOAT),
                              PIPE_FORMAT_Z32_FLOAT, mask, false, i, value, a);
    if (att->clear_mask & VK_IMAGE_ASPECT_STENCIL_BIT)
      ko7_generic_layer_clear(cmd, cs, ko_event_blit_buffer_id<A7XX>(group, VK_FORMAT_S8_UINT), PIPE_FORMAT_S8_UINT,
                              mask, true, i, value, a);
  });
  ko_flush_for_access(&cmd->state.renderpass_cache, ACCESS_BLIT_WRITE_GMEM, 0);
  if (traces) __trace_end_generic_clear(&cmd->rp_trace, traces, cs);
}

void fdm_apply_gmem_clear_coords(ko_cmd_buffer *, ko_cs *cs, void *payload, VkOffset2D bin_origin,
                                 const VkOffset2D *, uint32_t views, const ko_tile_config *tile,
                                 const VkRect2D *view_bins, bool) {
  // Turns the clear area into the bin's own coordinates: divided by the fragment size, then moved
  // by the bin's offset. With fragments 2 wide and no offset, 101 pixels from x 100 give 50 to
  // (100 + 101 + 1) / 2 - 1 = 100, so the half-covered last fragment is cleared too.
  const auto *p = static_cast<const ko_gmem_clear_coords_payload *>(payload);
  const uint32_t v = std::min(p->layer, views - 1);
  VkExtent2D f = tile->frag_area[v];
  const VkRect2D &b = view_bins[v];
  VkOffset2D off = ko_fdm_per_bin_offset(f, b, bin_origin);
  // Has to come after the offset was computed from the real fragment size, and drops both, so the
  // area is used in plain pixels.
  if (p->unscaled) f = {1, 1}, off = {0, 0};
  if (bin_empty(b)) {
    // The reversed corners clear nothing, and the write still fills the three reserved dwords.
    attachment_ops_regs(cs, 0x88d1, {0x00010001, 0});
    return;
  }
  const VkRect2D &r = p->rect;
  const uint32_t x = uint32_t(r.offset.x), y = uint32_t(r.offset.y);
  const uint32_t left = x / f.width + off.x, top = y / f.height + off.y;
  const uint32_t right = (x + r.extent.width + f.width - 1) / f.width + off.x - 1;
  const uint32_t bottom = (y + r.extent.height + f.height - 1) / f.height + off.y - 1;
  // Each coordinate is cut to 14 bits, so a value that wrapped below zero can't spill into the one
  // beside it.
  attachment_ops_regs(cs, 0x88d1, {(left & 0x3fff) | (top & 0x3fff) << 16, (right & 0x3fff) | (bottom & 0x3fff) << 16});
}

// ---- Clears in memory (direct rendering) ----

template <chip CHIP>
void clear_sysmem_attachment(ko_cmd_buffer *cmd, ko_cs *cs, VkFormat format, VkImageAspectFlags mask, uint32_t a,
                             bool separate_stencil) {
  // Clears one plane directly in the image, with the 2D engine for single-sampled attachments and
  // a draw for multisampled ones. Both sit behind the same table of operations, called in a fixed
  // order: setup, coordinates, value, then target and run per layer, and teardown.
  const ko_render_pass_attachment *att = &pass_of(cmd)->attachments[a];
  const pipe_format p = vk_format_to_pipe_format(format);
  const VkSampleCountFlagBits samples = VkSampleCountFlagBits(att->samples);
  const blit_path_ops &ops = samples < 2 ? r2d_ops<CHIP> : r3d_ops<CHIP>;
  // The 2D engine clears the shared-exponent format as its packed word.
  const bool e5 = format == VK_FORMAT_E5B9G9R9_UFLOAT_PACK32 && samples < 2;
  const ko_image_view *iv = view_of(cmd, a);
  const zpl6_view *view = &iv->view;
  if (iv->image->vk.format == VK_FORMAT_D32_SFLOAT_S8_UINT)
    view = format == VK_FORMAT_S8_UINT && separate_stencil ? iv->stencil_view : iv->depth_view;
  const uint32_t traces = ko_transfer_traces(cmd, KO_TRACEPOINT_SYSMEM_CLEAR);
  if (traces) __trace_start_sysmem_clear(&cmd->rp_trace, traces, cs, cmd, format, samples > 1, uint8_t(samples));
  const pipe_format f = e5 ? PIPE_FORMAT_R32_UINT : p;
  ops.setup(cmd, cs, f, f, mask, 0, true, view->ubwc_enabled, samples, samples);
  const bool per_view = cmd->state.per_view_render_areas;
  // Shared coordinates are set once here; per-view ones are set in the loop, before each layer's
  // run.
  if (!per_view) ops.coords(cmd, cs, cmd->state.render_areas[0].offset, {0, 0}, cmd->state.render_areas[0].extent);
  const VkClearValue *value = &cmd->state.clear_values[a];
  if (e5)
    r2d_clear_value(cmd, cs, PIPE_FORMAT_R9G9B9E5_FLOAT, value);
  else
    ops.clear_value(cmd, cs, p, value);
  ko_for_each_layer(att->clear_views, fb_of(cmd)->layers, [&](uint32_t i) {
    if (per_view) ops.coords(cmd, cs, cmd->state.render_areas[i].offset, {0, 0}, cmd->state.render_areas[i].extent);
    if (e5) {
      // The setup was told R32_UINT, so the target has to carry a matching format. Its format byte
      // is changed in a copy, which leaves the shared view with its real format.
      zpl6_view copy = *view;
      copy.dst_2d_info = (copy.dst_2d_info & ~0xffu) | 0x4b;
      r2d_dst<CHIP>(cs, &copy, i, PIPE_FORMAT_R32_UINT);
    } else {
      ops.dst(cs, view, i, p);
    }
    ops.run(cmd, cs);
  });
  ops.teardown(cmd, cs);
  if (traces) __trace_end_sysmem_clear(&cmd->rp_trace, traces, cs);
}

// Clears an attachment for direct rendering. D32_SFLOAT_S8_UINT is split into two clears, each
// treating its plane as a plain colour surface, while other formats are cleared once with their
// own aspects as the mask.
template <chip CHIP> void ko_clear_sysmem_attachment(ko_cmd_buffer *cmd, ko_cs *cs, uint32_t a) {
  const ko_render_pass_attachment *att = &pass_of(cmd)->attachments[a];
  if (!att->clear_mask) return;
  if (att->format == VK_FORMAT_D32_SFLOAT_S8_UINT) {
    if (att->clear_mask & VK_IMAGE_ASPECT_DEPTH_BIT)
      clear_sysmem_attachment<CHIP>(cmd, cs, VK_FORMAT_D32_SFLOAT, VK_IMAGE_ASPECT_COLOR_BIT, a, true);
    if (att->clear_mask & VK_IMAGE_ASPECT_STENCIL_BIT)
      clear_sysmem_attachment<CHIP>(cmd, cs, VK_FORMAT_S8_UINT, VK_IMAGE_ASPECT_COLOR_BIT, a, true);
  } else {
    clear_sysmem_attachment<CHIP>(cmd, cs, att->format, att->clear_mask, a, false);
  }
  // The draws that follow read the cleared memory through the caches.
  ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_CCU_COLOR_CLEAN);
  // The clear writes through the colour path even for depth, so the colour clean above is needed
  // in both cases. A depth attachment also has its depth cache cleaned and then dropped, or old
  // lines there could hide the cleared values.
  if (has_ds_aspect(att->format)) {
    ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_CCU_DEPTH_CLEAN);
    ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_CCU_DEPTH_INVALIDATE);
  } else {
    ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_CCU_COLOR_INVALIDATE);
  }
  // Comes after the cache events, so the draws that follow can't start before the clear has
  // finished.
  pkt(cs, CP_WAIT_FOR_IDLE, {});
}

#define KO_INSTANTIATE(CHIP)                                                                                       \
  template void clear_gmem_attachment<CHIP>(ko_cmd_buffer *, ko_cs *, uint32_t, pipe_format, uint8_t, uint32_t,    \
                                            const VkClearValue *);                                                 \
  template void ko_emit_clear_gmem_attachment<CHIP>(ko_cmd_buffer *, ko_cs *, ko_resolve_group *, uint32_t,        \
                                                    uint32_t, uint32_t, uint32_t, bool, uint32_t,                  \
                                                    const VkClearValue *, const VkRect2D *);                       \
  template void ko_clear_gmem_attachment<CHIP>(ko_cmd_buffer *, ko_cs *, ko_resolve_group *, bool, uint32_t);      \
  template void clear_sysmem_attachment<CHIP>(ko_cmd_buffer *, ko_cs *, VkFormat, VkImageAspectFlags, uint32_t,    \
                                              bool);                                                               \
  template void ko_clear_sysmem_attachment<CHIP>(ko_cmd_buffer *, ko_cs *, uint32_t);
KO_INSTANTIATE(A6XX)
KO_INSTANTIATE(A7XX)
KO_INSTANTIATE(A8XX)
#undef KO_INSTANTIATE
