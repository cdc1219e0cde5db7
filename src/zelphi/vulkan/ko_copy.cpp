// Copy formats and the GPU copies between buffers and images and between
// images.
#include "zelphi/vulkan/ko_copy.h"

#include <bit>

#include "util/log.h"
#include "vulkan/runtime/vk_format.h"
#include "vulkan/runtime/vk_log.h"
#include "zelphi/layout/zpl6_view.h"
#include "zelphi/vulkan/ko_buffer.h"
#include "zelphi/vulkan/ko_clear_blit.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_copy_format_twins.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_formats.h"
#include "zelphi/vulkan/ko_image.h"
#include "zelphi/vulkan/ko_tracepoints.h"

namespace {

// Records the GPU copies between buffers and images and between two images as a series of blits.
// Each region is first reduced to raw-copy formats and block units by copy_format and
// copy_compressed, then run layer by layer through a table of blit operations, r2d_ops or r3d_ops.
// Within a region the order is setup, then source, destination and coordinates, then run, with
// teardown last. Buffer addresses or pitches that are not multiples of 64 bytes can force a blit
// per row, which row_pieces splits up. Image copies whose two formats cannot share one view of the
// memory go through a linear staging image.
bool has_description(pipe_format f) { return f != PIPE_FORMAT_NONE && f < PIPE_FORMAT_COUNT; }

bool is_z24(pipe_format f) { return f == PIPE_FORMAT_Z24_UNORM_S8_UINT || f == PIPE_FORMAT_Z24X8_UNORM; }

// The result is both the on/off test and the mask handed to the trace call; zero means that no
// trace is written.
uint32_t clear_blit_traces(ko_cmd_buffer *cmd) { return ko_transfer_traces(cmd, KO_TRACEPOINT_CLEAR_BLIT); }

// Array layers and depth slices are copied by the same loop, so the larger of the two counts wins:
// 6 layers at depth 1 give 6, and 1 layer at depth 8 gives 8. VK_REMAINING_ARRAY_LAYERS is
// resolved first, against the layers left after baseArrayLayer, since the raw constant would win
// every comparison.
uint32_t layer_count(const ko_image *image, const VkImageSubresourceLayers &sub, uint32_t depth) {
  const uint32_t layers =
      sub.layerCount == VK_REMAINING_ARRAY_LAYERS ? image->vk.array_layers - sub.baseArrayLayer : sub.layerCount;
  return std::max(layers, depth);
}

// Never returns 0, because the pitch is multiplied by it and row_pieces divides by it: formats
// without a description and blocks under 8 bits both count as one byte.
uint32_t block_bytes(pipe_format f) {
  if (!has_description(f)) return 1;
  const uint32_t bits = util_format_description(f)->block_bits;
  return bits < 8 ? 1 : bits / 8;
}

template <chip CHIP>
zpl6_view copy_view(const ko_image *image, pipe_format format, uint32_t aspect, uint32_t level, uint32_t layer) {
  // The view covers a single layer; the copy loops reach later layers or slices by passing their
  // index j along with this same view.
  return ko_transfer_view<CHIP>(image, format, aspect, level, layer, ZPL_VIEW_2D);
}

// What a buffer-image region copies, in blocks.
struct buffer_region {
  // Formats of the image side and the buffer side. They are equal except for the stencil of D24S8,
  // where the buffer side is S8.
  pipe_format img, buf;
  VkOffset3D offset;
  VkExtent3D extent;
  // `count` is the number of layers or slices, and `texel` is the size in bytes of one block on
  // the buffer side.
  uint32_t count, texel;
  uint64_t pitch, layer_size; // 64-bit so that large copies address the right memory
  uint64_t va;                // layer 0
  bool three_d;
};

// Works out the buffer's addressing from the region. A 10x10 region of a BC1 image (4x4 blocks of
// 8 bytes) with zero row length and image height becomes 3x3 blocks, so the pitch is 24 bytes and
// a layer takes 72.
buffer_region buffer_region_of(const ko_image *image, const ko_buffer *buffer, const VkBufferImageCopy2 &r) {
  buffer_region b = {};
  const VkFormat format = VkFormat(image->vk.format);
  const uint32_t aspect = r.imageSubresource.aspectMask;
  // Taken from the region as given; copy_compressed below changes only x, y, width and height, so
  // the slice count is the same before and after it.
  b.count = layer_count(image, r.imageSubresource, r.imageExtent.depth);
  b.img = copy_format(format, aspect);
  // Vulkan packs stencil in a buffer as one byte per texel, while the image keeps it inside the
  // combined 32-bit texel. The pitch below must therefore come from S8, not from the image's
  // format.
  b.buf = format == VK_FORMAT_D24_UNORM_S8_UINT && aspect == VK_IMAGE_ASPECT_STENCIL_BIT ? PIPE_FORMAT_S8_UINT : b.img;
  // Zero means tightly packed in Vulkan, so the region's own width and height stand in. This has
  // to happen while the values are still in texels, before the division into blocks.
  uint32_t row = r.bufferRowLength ? r.bufferRowLength : r.imageExtent.width;
  uint32_t height = r.bufferImageHeight ? r.bufferImageHeight : r.imageExtent.height;
  b.offset = r.imageOffset;
  b.extent = r.imageExtent;
  copy_compressed(format, &b.offset, &b.extent, &row, &height);
  b.texel = block_bytes(b.buf);
  b.pitch = uint64_t(row) * b.texel;
  b.layer_size = b.pitch * height;
  b.va = buffer->iova + r.bufferOffset;
  // The Y8 format is the one case that buffer copies send through the r3d_ops table.
  b.three_d = b.buf == PIPE_FORMAT_Y8_400_UNORM;
  return b;
}

// One blit of a row-fallback row: the buffer side starts at the 64-byte
// line below `addr`, the row at texel x of it, and at most ROW_PIXELS texels
// fit one line-based row.
constexpr uint32_t ROW_PIXELS = 0x4000;

struct row_piece {
  uint64_t base;
  // `buf_x` counts texels from `base`; `img_dx` counts texels from the start of the row on the
  // image side.
  uint32_t buf_x, img_dx, width;
};

// Returns how many entries of `out` are filled, 1 or 2. With 4-byte texels, address 0x1010 and w
// 16384, x is 4 and the row would end at texel 16388, so 4 texels spill over: the first piece has
// base 0x1000, x 4 and width 16380, the second base 0x11000, x 0 and width 4. A w of at most
// ROW_PIXELS never needs a third piece, as the spill is then no larger than x.
uint32_t row_pieces(uint64_t addr, uint32_t texel, uint32_t w, row_piece out[2]) {
  const uint32_t x = uint32_t(addr % 64) / texel;
  const uint32_t over = x + w >= ROW_PIXELS ? x + w - ROW_PIXELS : 0;
  const uint32_t w1 = w - over;
  out[0] = {addr & ~63ull, x, 0, w1};
  if (!over) return 1;
  // Starts at texel 0 because the first piece ends exactly ROW_PIXELS texels after a 64-byte line,
  // which is again a multiple of 64 bytes. This relies on `addr` being a whole number of texels
  // into its line.
  out[1] = {addr + uint64_t(w1) * texel, 0, w1, over};
  return 2;
}

} // namespace

// Picks a format that carries the bits through a blit unchanged, so that source and destination
// can use it without a conversion. The aspect matters only for images with several planes, where
// it selects the plane whose format is returned.
pipe_format copy_format(VkFormat format, uint32_t aspect_mask) {
  const pipe_format f = vk_format_to_pipe_format(format);
  if (has_description(f)) {
    const auto *d = util_format_description(f);
    // One compressed block is copied as one texel of an unsigned integer format of the same size.
    // An 8-byte BC1 block has countr_zero(8) = 3 and becomes R32G32_UINT; a 16-byte BC7 block has
    // index 4 and becomes R32G32B32A32_UINT. Callers must then count in blocks, which
    // copy_compressed arranges.
    if (d->block_width >= 2) {
      static constexpr pipe_format by_size[5] = {PIPE_FORMAT_R8_UINT, PIPE_FORMAT_R16_UINT, PIPE_FORMAT_R32_UINT,
                                                 PIPE_FORMAT_R32G32_UINT, PIPE_FORMAT_R32G32B32A32_UINT};
      const uint32_t bytes = d->block_bits < 8 ? 1 : d->block_bits / 8;
      const uint32_t i = uint32_t(std::countr_zero(bytes));
      return by_size[i < 5 ? i : 4];
    }
  }
  // SNORM has two encodings of -1.0 (0x80 and 0x81 in 8 bits), so passing values through it need
  // not preserve the bits; UNORM has one encoding per value.
  const pipe_format twin = ko_snorm_to_unorm(f);
  switch (format) {
  // Shared-exponent values can have several encodings, so the 32 bits are moved as an integer
  // rather than decoded and packed again.
  case VK_FORMAT_E5B9G9R9_UFLOAT_PACK32: return PIPE_FORMAT_R32_UINT;
  case VK_FORMAT_D32_SFLOAT_S8_UINT: return ko6_plane_format(format, ko6_plane_index(format, aspect_mask));
  case VK_FORMAT_R64_UINT:
  // A 64-bit texel travels as two 32-bit channels.
  case VK_FORMAT_R64_SINT: return PIPE_FORMAT_R32G32_UINT;
  default: break;
  }
  // Multi-planar images are copied a plane at a time, each in its own plane's format.
  if (vk_format_get_ycbcr_info(format)) return ko6_plane_format(format, ko6_plane_index(format, aspect_mask));
  return twin;
}

// Converts texel units to block units in place; null pointers are skipped, and formats with a
// block width of 1 leave everything as it is. Depth and z are not touched. Applying it twice to
// the same values would divide twice.
void copy_compressed(VkFormat format, VkOffset3D *offset, VkExtent3D *extent, uint32_t *row_length,
                     uint32_t *image_height) {
  const pipe_format f = vk_format_to_pipe_format(format);
  if (!has_description(f)) return;
  const auto *d = util_format_description(f);
  if (d->block_width <= 1) return;
  const uint32_t bw = d->block_width, bh = d->block_height ? d->block_height : 1;
  // Sizes round up because a partial block at the image's edge is still stored whole: a width of
  // 10 with 4-wide blocks gives (10 + 3) / 4 = 3. Offsets are divided plainly, as Vulkan requires
  // them to lie on block boundaries.
  auto up = [](uint32_t v, uint32_t b) { return (v + b - 1) / b; };
  if (offset) {
    offset->x = int32_t(uint32_t(offset->x) / bw);
    offset->y = int32_t(uint32_t(offset->y) / bh);
  }
  if (extent) {
    extent->width = up(extent->width, bw);
    extent->height = up(extent->height, bh);
  }
  if (row_length) *row_length = up(*row_length, bw);
  if (image_height) *image_height = up(*image_height, bh);
}

template <chip CHIP>
zpl6_view ko_plane_view(const zpl_layout *layout, uint64_t iova, pipe_format format, uint32_t level, uint32_t layer,
                        uint32_t layer_count, uint32_t type) {
  // Only the first plane slot is filled: the caller passes the layout of the plane it wants, and
  // the view treats that as a single-plane image.
  const zpl_layout *layouts[3] = {layout, nullptr, nullptr};
  zpl_view_args args = {};
  args.iova = iova;
  args.base_level = level;
  args.level_count = 1;
  args.base_layer = layer;
  args.layer_count = layer_count;
  // Identity swizzle, so channels reach the destination in the order they were read.
  for (uint32_t i = 0; i < 4; i++) args.swizzle[i] = pipe_swizzle(i);
  args.format = format;
  args.type = type;
  zpl6_view view;
  zpl6_view_init<CHIP>(&view, layouts, &args, false);
  return view;
}

template <chip CHIP>
zpl6_view ko_transfer_view(const ko_image *image, pipe_format format, uint32_t aspect, uint32_t level, uint32_t layer,
                           uint32_t type) {
  // Z24 formats hold depth and stencil in one texel, so the view covers the whole texel as color
  // whichever aspect was asked for. Limiting a write to one aspect is left to the aspect given to
  // the blit setup.
  const uint32_t a = is_z24(format) ? uint32_t(VK_IMAGE_ASPECT_COLOR_BIT) : aspect;
  return ko_plane_view<CHIP>(&image->layout[ko6_plane_index(VkFormat(image->vk.format), a)], image->iova,
                             ko_format_for_aspect(format, a), level, layer, 1, type);
}

// TODO: invalidate the LRZ buffer once the render-pass LRZ state lands.
void ko_disable_lrz(ko_cmd_buffer *, ko_cs *, ko_image *) {}

template <chip CHIP>
void ko_CmdCopyBufferToImage2(VkCommandBuffer commandBuffer, const VkCopyBufferToImageInfo2 *info) {
  ko_cmd_buffer *cmd = ko_cmd_buffer_from_handle(commandBuffer);
  const ko_buffer *buffer = ko_buffer_from_handle(info->srcBuffer);
  ko_image *image = ko_image_from_handle(info->dstImage);
  ko_cs *cs = &cmd->cs;
  if (const uint32_t t = clear_blit_traces(cmd))
    __trace_start_copy_buffer_to_image(&cmd->trace, t, cs, cmd, VkFormat(image->vk.format));
  const VkSampleCountFlagBits samples = VkSampleCountFlagBits(image->layout[0].samples);
  for (uint32_t i = 0; i < info->regionCount; i++) {
    const VkBufferImageCopy2 &r = info->pRegions[i];
    // Formats, path and setup are worked out anew for each region, since the aspect can select
    // another plane with another format.
    const buffer_region b = buffer_region_of(image, buffer, r);
    const blit_path_ops &ops = b.three_d ? r3d_ops<CHIP> : r2d_ops<CHIP>;
    const uint32_t aspect = r.imageSubresource.aspectMask;
    ops.setup(cmd, cs, b.buf, b.img, aspect, b.three_d ? 4 : 0, false, image->layout[0].ubwc, samples, samples);
    // Slices of a 3D image are addressed like layers, so the z offset is added to the base layer;
    // for array images z is 0.
    const zpl6_view view = copy_view<CHIP>(image, b.img, aspect, r.imageSubresource.mipLevel,
                                           r.imageSubresource.baseArrayLayer + uint32_t(b.offset.z));
    const VkOffset2D dst = {b.offset.x, b.offset.y};
    const uint32_t w = b.extent.width, h = b.extent.height;
    for (uint32_t j = 0; j < b.count; j++) {
      const uint64_t va = b.va + j * b.layer_size;
      ops.dst(cs, &view, j, b.buf);
      if (CHIP != A6XX && !b.three_d) {
        // The 2D engine of these generations reads an unaligned source row
        // itself: one blit whatever the alignment.
        const uint32_t x = uint32_t(va % 64) / b.texel;
        // On A7XX the address is rounded down to 64 bytes and the remainder goes into this
        // register in texels. With 4-byte texels, address 0x1050 gives base 0x1040 and x = 16 / 4
        // = 4, so the register is 0xa0040000. A8XX leaves x out and passes the full address
        // instead. The two choices belong together: changing one without the other shifts the
        // image sideways.
        ko_cs_emit_pkt4(cs, 0xb2d2, 1);
        ko_cs_emit_dword(cs, CHIP == A7XX ? 0xa0000000u | x << 16 : 0xa0000000u);
        r2d_src_buffer<CHIP>(cmd, cs, b.buf, CHIP == A7XX ? va & ~63ull : va, uint32_t(b.pitch), w, h, b.img);
        ops.coords(cmd, cs, dst, {0, 0}, {w, h});
        ops.run(cmd, cs);
      } else if (!((va | b.pitch) & 63)) {
        // Reached on A6XX, and on every generation for the r3d path. One blit can cover the whole
        // layer only when both address and pitch are multiples of 64, since an unaligned pitch
        // would misalign the second row even if the first is aligned.
        ops.src_buffer(cmd, cs, b.buf, va, uint32_t(b.pitch), w, h, b.img);
        ops.coords(cmd, cs, dst, {0, 0}, {w, h});
        ops.run(cmd, cs);
      } else {
        // Row by row, each row rounds its own address down to 64 bytes and makes up the difference
        // in the source x coordinate.
        for (uint32_t y = 0; y < h; y++) {
          row_piece p[2];
          const uint32_t n = row_pieces(va + y * b.pitch, b.texel, w, p);
          for (uint32_t k = 0; k < n; k++) {
            // The source width counts from the rounded-down base, so it includes the texels
            // skipped before the row: buf_x 4 and width 100 need a source 104 texels wide.
            ops.src_buffer(cmd, cs, b.buf, p[k].base, uint32_t(b.pitch), p[k].buf_x + p[k].width, 1, b.img);
            ops.coords(cmd, cs, {dst.x + int32_t(p[k].img_dx), dst.y + int32_t(y)}, {int32_t(p[k].buf_x), 0},
                       {p[k].width, 1});
            ops.run(cmd, cs);
          }
        }
      }
    }
    ops.teardown(cmd, cs);
  }
  if (image->lrz_layout.lrz_height) ko_disable_lrz(cmd, cs, image);
  if (const uint32_t t = clear_blit_traces(cmd)) __trace_end_copy_buffer_to_image(&cmd->trace, t, cs);
}

template <chip CHIP>
void ko_CmdCopyImageToBuffer2(VkCommandBuffer commandBuffer, const VkCopyImageToBufferInfo2 *info) {
  ko_cmd_buffer *cmd = ko_cmd_buffer_from_handle(commandBuffer);
  const ko_buffer *buffer = ko_buffer_from_handle(info->dstBuffer);
  ko_image *image = ko_image_from_handle(info->srcImage);
  ko_cs *cs = &cmd->cs;
  if (const uint32_t t = clear_blit_traces(cmd))
    __trace_start_copy_image_to_buffer(&cmd->trace, t, cs, cmd, VkFormat(image->vk.format));
  bool unaligned = false;
  for (uint32_t i = 0; i < info->regionCount; i++) {
    const VkBufferImageCopy2 &r = info->pRegions[i];
    const buffer_region b = buffer_region_of(image, buffer, r);
    // Tests the region's start and its total size, so it also catches a copy that begins on a
    // 64-byte line but ends inside one: a tightly packed 10x10 copy of one-byte texels covers 100
    // bytes. The preparation is recorded at most once per command, ahead of the first region that
    // needs it, and the matching declaration follows after the last region.
    if (!unaligned && ((b.va | (b.layer_size * b.count)) & 63)) {
      prepare_unaligned_store<CHIP>(cmd);
      unaligned = true;
    }
    const blit_path_ops &ops = b.three_d ? r3d_ops<CHIP> : r2d_ops<CHIP>;
    // The destination is linear buffer memory, so the setup gets the color aspect, no UBWC and one
    // sample whatever the image is. The region's aspect acts through the formats and the view
    // instead.
    ops.setup(cmd, cs, b.img, b.buf, VK_IMAGE_ASPECT_COLOR_BIT, b.three_d ? 4 : 0, false, false,
              VK_SAMPLE_COUNT_1_BIT, VK_SAMPLE_COUNT_1_BIT);
    const zpl6_view view = copy_view<CHIP>(image, b.img, r.imageSubresource.aspectMask, r.imageSubresource.mipLevel,
                                           r.imageSubresource.baseArrayLayer + uint32_t(b.offset.z));
    const VkOffset2D src = {b.offset.x, b.offset.y};
    const uint32_t w = b.extent.width, h = b.extent.height;
    for (uint32_t j = 0; j < b.count; j++) {
      const uint64_t va = b.va + j * b.layer_size;
      ops.src(cmd, cs, &view, j, VK_FILTER_NEAREST, b.buf);
      // Unlike the upload, this direction has no branch by generation: unaligned addresses or
      // pitches take the row path on all of them.
      if (!((va | b.pitch) & 63)) {
        ops.dst_buffer(cs, b.buf, va, uint32_t(b.pitch), b.img);
        ops.coords(cmd, cs, {0, 0}, src, {w, h});
        ops.run(cmd, cs);
        continue;
      }
      for (uint32_t y = 0; y < h; y++) {
        row_piece p[2];
        const uint32_t n = row_pieces(va + y * b.pitch, b.texel, w, p);
        for (uint32_t k = 0; k < n; k++) {
          // Each blit writes a single row, so the pitch is 0. Bytes between the rounded-down base
          // and the row belong to other data; the destination x of buf_x keeps the blit off them.
          ops.dst_buffer(cs, b.buf, p[k].base, 0, b.img);
          ops.coords(cmd, cs, {int32_t(p[k].buf_x), 0}, {src.x + int32_t(p[k].img_dx), src.y + int32_t(y)},
                     {p[k].width, 1});
          ops.run(cmd, cs);
        }
      }
    }
    ops.teardown(cmd, cs);
  }
  if (unaligned) declare_unaligned_store(cmd);
  if (const uint32_t t = clear_blit_traces(cmd)) __trace_end_copy_image_to_buffer(&cmd->trace, t, cs);
}

namespace {

// The layout library lays 2-byte two-channel images out unlike other 2-byte
// images.
bool two_channel_two_byte(const ko_image *image) {
  const pipe_format f = vk_format_to_pipe_format(VkFormat(image->vk.format));
  // R8G8 matches; R16 has the same size but one channel, and R5G6B5 has three.
  return image->layout[0].cpp == 2 && has_description(f) && util_format_description(f)->channel_count == 2;
}

// Tiled memory in `f` is laid out unlike linear memory in it.
bool swapped_format(pipe_format f, bool is_mutable) {
  // Asks for the native format twice, once linear and once tiled, and compares the answers. A
  // difference means that the same bytes would be read in another way after a change of tiling.
  const ko_native_format lin = ko6_format_texture(f, TILE6_LINEAR, is_mutable);
  const ko_native_format til = ko6_format_texture(f, TILE6_3, is_mutable);
  // For Z24 only the component swap counts; a different native format alone is not treated as a
  // difference.
  if (is_z24(f)) return lin.swap != til.swap;
  return lin.fmt != til.fmt || lin.swap != til.swap;
}

uint32_t bits_per_block(pipe_format f) { return has_description(f) ? util_format_description(f)->block_bits : 0; }

} // namespace

// Copies one region, either directly or in two passes through staging. The formats decide: if both
// images can be viewed in one common format, a single pass moves the raw bits; otherwise the first
// pass writes staging in the source's format and the second reads the same bytes in the
// destination's format.
template <chip CHIP>
void ko_copy_image_to_image(ko_cmd_buffer *cmd, ko_image *src, ko_image *dst, const VkImageCopy2 *region) {
  ko_cs *cs = &cmd->cs;
  const VkFormat src_vk = VkFormat(src->vk.format), dst_vk = VkFormat(dst->vk.format);
  // Depth takes part in the count so that copies between array layers and 3D slices work too: a 3D
  // source has one layer but as many slices as the extent is deep.
  const uint32_t count = layer_count(src, region->srcSubresource, region->extent.depth);
  VkOffset3D so = region->srcOffset, dof = region->dstOffset;
  VkExtent3D ext = region->extent;
  // The extent is given in source texels, so only the source's block size divides it; the
  // destination's block size applies to its offset alone. Copying 16x16 texels of BC1 to
  // R32G32_UINT thus gives 4x4 blocks, which are 4x4 destination texels.
  copy_compressed(src_vk, &so, &ext, nullptr, nullptr);
  copy_compressed(dst_vk, &dof, nullptr, nullptr, nullptr);
  const pipe_format f_dst = copy_format(dst_vk, region->dstSubresource.aspectMask);
  const pipe_format f_src = copy_format(src_vk, region->srcSubresource.aspectMask);
  const zpl_layout &sl = src->layout[0], &dl = dst->layout[0];
  const bool y8 = f_src == PIPE_FORMAT_Y8_400_UNORM || f_dst == PIPE_FORMAT_Y8_400_UNORM;
  const bool three_d = dl.samples > 1 || y8;
  const blit_path_ops &ops = three_d ? r3d_ops<CHIP> : r2d_ops<CHIP>;
  const uint32_t param = y8 ? 4 : 0;
  const VkSampleCountFlagBits samples = VkSampleCountFlagBits(dl.samples);

  // View formats of source and destination. The starting value, the destination's format on both
  // sides, stands when no branch below applies: both images tiled, no layout difference, and a
  // source that is mutable or has no UBWC.
  pipe_format fs = f_dst, fd = f_dst;
  bool staging = false;
  if (f_src == f_dst) {
    fs = fd = f_src;
  } else if (f_src == PIPE_FORMAT_Z24_UNORM_S8_UINT && bits_per_block(f_dst) < 16) {
    // A combined depth-stencil texel against a format of under 16 bits transfers stencil only, so
    // the sides keep different view formats here and in the mirrored case below.
    fs = PIPE_FORMAT_Z24_UNORM_S8_UINT, fd = PIPE_FORMAT_S8_UINT;
  } else if (f_dst == PIPE_FORMAT_Z24_UNORM_S8_UINT && bits_per_block(f_src) < 16) {
    fs = PIPE_FORMAT_S8_UINT, fd = PIPE_FORMAT_Z24_UNORM_S8_UINT;
  } else if (sl.tile_mode == TILE6_LINEAR) {
    // Linear memory has the same layout for formats of equal size, so the linear side takes on the
    // tiled side's format, here and in the next branch.
    fs = fd = f_dst;
  } else if (dl.tile_mode == TILE6_LINEAR) {
    fs = fd = f_src;
  } else if (two_channel_two_byte(src) != two_channel_two_byte(dst) || swapped_format(f_src, sl.is_mutable) ||
             swapped_format(f_dst, sl.is_mutable)) {
    // Both images are tiled and their layouts depend on the format, so neither can be viewed in
    // the other's format.
    staging = true;
  } else if (sl.ubwc && !sl.is_mutable) {
    // A UBWC source that is not mutable is read in its own format. A destination without UBWC can
    // be viewed in that format as well; when both have UBWC, the copy goes through staging.
    if (dl.ubwc) {
      staging = true;
      if (ko_debug(KO_DEBUG_PERF))
        zuna_log(ZUNA_LOG_WARNING, "KO", "TODO: Do in-place UBWC decompression for UBWC->UBWC blits");
    } else {
      fs = fd = f_src;
    }
  }

  const VkOffset2D src_xy = {so.x, so.y}, dst_xy = {dof.x, dof.y};
  const VkExtent2D extent = {ext.width, ext.height};
  if (!staging) {
    const zpl6_view dv = copy_view<CHIP>(dst, fd, region->dstSubresource.aspectMask, region->dstSubresource.mipLevel,
                                         region->dstSubresource.baseArrayLayer + uint32_t(dof.z));
    const zpl6_view sv = copy_view<CHIP>(src, fs, region->srcSubresource.aspectMask, region->srcSubresource.mipLevel,
                                         region->srcSubresource.baseArrayLayer + uint32_t(so.z));
    ops.setup(cmd, cs, fs, fd, region->dstSubresource.aspectMask, param, false, dl.ubwc, samples, samples);
    // Set once for all layers, as only the source and destination views move on in the loop.
    ops.coords(cmd, cs, dst_xy, src_xy, extent);
    for (uint32_t j = 0; j < count; j++) {
      ops.src(cmd, cs, &sv, j, VK_FILTER_NEAREST, fd);
      ops.dst(cs, &dv, j, fs);
      ops.run(cmd, cs);
    }
    ops.teardown(cmd, cs);
    return;
  }

  // Through a linear image in memory the command buffer owns, so that no
  // other queue's use of shared scratch memory can meet it.
  const uint32_t layers = count;
  // The staging image is sized to the copied area alone, in blocks, since the extent was already
  // divided and f_src stands for one block per texel. Its origin is 0,0, so both passes use zero
  // offsets on the staging side.
  zpl_image_params params = {};
  params.format = f_src;
  params.samples = sl.samples;
  params.width = ext.width, params.height = ext.height, params.depth = ext.depth;
  params.level_count = 1;
  // Slices and layers exclude each other: a deep region becomes a 3D image with one layer, any
  // other an array of `layers` layers.
  params.array_size = region->extent.depth > 1 ? 1 : layers;
  params.tile_mode = TILE6_LINEAR;
  params.is_3d = region->extent.depth > 1;
  params.plane = ko6_plane_index(src_vk, region->srcSubresource.aspectMask);
  zpl_layout staging_layout;
  ko_cs_memory mem = {};
  // Preset so that a failed layout, an overflow and an oversized image all report the same error
  // as a failed allocation would.
  VkResult result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
  if (zpl6_layout_image(&staging_layout, cmd->device->physical_device->info, &params, nullptr) &&
      !staging_layout.overflow && staging_layout.size <= (uint64_t(UINT32_MAX) >> 2))
    result = ko_cs_alloc(&cmd->substream_cs, uint32_t((staging_layout.size + 4095) / 4096), 1024, &mem);
  // Nothing of the copy has been recorded at this point; the error is kept on the command buffer
  // and the region is dropped.
  if (result != VK_SUCCESS) {
    ko_cmd_set_error(cmd, __vk_errorf(cmd, result, "ko_copy", __LINE__, "staging image for an image copy"));
    return;
  }
  auto staging_view = [&](pipe_format f) {
    // Called with f_src for writing and f_dst for reading over the same memory. This change of
    // view is where the bits are reinterpreted, and it works because the image is linear and the
    // two formats have equal block sizes.
    return ko_plane_view<CHIP>(&staging_layout, mem.iova, ko_format_for_aspect(f, VK_IMAGE_ASPECT_COLOR_BIT), 0, 0,
                               layers, ZPL_VIEW_2D);
  };

  const zpl6_view sv = copy_view<CHIP>(src, f_src, region->srcSubresource.aspectMask,
                                       region->srcSubresource.mipLevel,
                                       region->srcSubresource.baseArrayLayer + uint32_t(so.z));
  const zpl6_view to_staging = staging_view(f_src);
  // The staging side is linear, so UBWC is off and the whole texel is copied as color; the
  // destination's aspect and UBWC apply only in the second setup.
  ops.setup(cmd, cs, f_src, f_src, VK_IMAGE_ASPECT_COLOR_BIT, param, false, false, samples, samples);
  ops.coords(cmd, cs, {0, 0}, src_xy, extent);
  for (uint32_t j = 0; j < count; j++) {
    ops.src(cmd, cs, &sv, j, VK_FILTER_NEAREST, f_src);
    ops.dst(cs, &to_staging, j, f_src);
    ops.run(cmd, cs);
  }
  // The staging writes must land before the second blit reads them.
  ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_CCU_COLOR_CLEAN);
  // Must follow the clean: invalidating first could drop staging data that had not yet reached
  // memory.
  ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_CCU_COLOR_INVALIDATE);
  ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_CACHE_INVALIDATE);
  ko_cs_emit_pkt7(cs, 0x26, 0);

  const zpl6_view from_staging = staging_view(f_dst);
  const zpl6_view dv = copy_view<CHIP>(dst, f_dst, region->dstSubresource.aspectMask, region->dstSubresource.mipLevel,
                                       region->dstSubresource.baseArrayLayer + uint32_t(dof.z));
  // The second setup replaces the first directly; the single teardown after the loop ends both
  // passes.
  ops.setup(cmd, cs, f_dst, f_dst, region->dstSubresource.aspectMask, param, false, dl.ubwc, samples, samples);
  ops.coords(cmd, cs, dst_xy, {0, 0}, extent);
  for (uint32_t j = 0; j < count; j++) {
    ops.src(cmd, cs, &from_staging, j, VK_FILTER_NEAREST, f_dst);
    ops.dst(cs, &dv, j, f_dst);
    ops.run(cmd, cs);
  }
  ops.teardown(cmd, cs);
}

template <chip CHIP> void ko_CmdCopyImage2(VkCommandBuffer commandBuffer, const VkCopyImageInfo2 *info) {
  ko_cmd_buffer *cmd = ko_cmd_buffer_from_handle(commandBuffer);
  ko_image *src = ko_image_from_handle(info->srcImage);
  ko_image *dst = ko_image_from_handle(info->dstImage);
  if (const uint32_t t = clear_blit_traces(cmd))
    __trace_start_copy_image(&cmd->trace, t, &cmd->cs, cmd, VkFormat(src->vk.format), VkFormat(dst->vk.format));
  // Only when both images are D32S8 is a region split by aspect. D24S8 keeps both aspects in one
  // texel and goes through as one copy, and mixed pairs keep the separate aspect masks given for
  // each side.
  const bool planes = src->vk.format == VK_FORMAT_D32_SFLOAT_S8_UINT && dst->vk.format == VK_FORMAT_D32_SFLOAT_S8_UINT;
  for (uint32_t i = 0; i < info->regionCount; i++) {
    const VkImageCopy2 &r = info->pRegions[i];
    if (!planes) {
      ko_copy_image_to_image<CHIP>(cmd, src, dst, &r);
      continue;
    }
    // Depth and stencil are separate planes: one copy each, depth first.
    for (uint32_t m = r.dstSubresource.aspectMask; m; m &= m - 1) {
      // The region belongs to the caller and is const, so the aspect is changed on a copy. The
      // expression m & -m isolates the lowest bit and the loop step clears it: a mask of 6 gives 2
      // (depth), then 4 (stencil).
      VkImageCopy2 one = r;
      one.srcSubresource.aspectMask = one.dstSubresource.aspectMask = m & -m;
      ko_copy_image_to_image<CHIP>(cmd, src, dst, &one);
    }
  }
  if (dst->lrz_layout.lrz_height) ko_disable_lrz(cmd, &cmd->cs, dst);
  if (const uint32_t t = clear_blit_traces(cmd)) __trace_end_copy_image(&cmd->trace, t, &cmd->cs);
}

// The templates are defined in this source file, so other files can link only to the instances
// listed here. A new generation needs its own line below, and a new shared template an entry in
// this list.
#define KO_INSTANTIATE(CHIP)                                                                                       \
  template zpl6_view ko_plane_view<CHIP>(const zpl_layout *, uint64_t, pipe_format, uint32_t, uint32_t, uint32_t,   \
                                         uint32_t);                                                                \
  template zpl6_view ko_transfer_view<CHIP>(const ko_image *, pipe_format, uint32_t, uint32_t, uint32_t, uint32_t);  \
  template void ko_CmdCopyBufferToImage2<CHIP>(VkCommandBuffer, const VkCopyBufferToImageInfo2 *);                 \
  template void ko_CmdCopyImageToBuffer2<CHIP>(VkCommandBuffer, const VkCopyImageToBufferInfo2 *);                 \
  template void ko_CmdCopyImage2<CHIP>(VkCommandBuffer, const VkCopyImageInfo2 *);                                 \
  template void ko_copy_image_to_image<CHIP>(ko_cmd_buffer *, ko_image *, ko_image *, const VkImageCopy2 *);
KO_INSTANTIATE(A6XX)
KO_INSTANTIATE(A7XX)
KO_INSTANTIATE(A8XX)
#undef KO_INSTANTIATE

VKAPI_ATTR void VKAPI_CALL ko_CmdCopyBufferToImage2(VkCommandBuffer commandBuffer,
                                                    const VkCopyBufferToImageInfo2 *info) {
  // The entry point has the same name as the template and only forwards to the instance for the
  // device's generation.
  KO_CALL_CHIP(ko_cmd_buffer_from_handle(commandBuffer)->device, ko_CmdCopyBufferToImage2, commandBuffer, info);
}

VKAPI_ATTR void VKAPI_CALL ko_CmdCopyImageToBuffer2(VkCommandBuffer commandBuffer,
                                                    const VkCopyImageToBufferInfo2 *info) {
  KO_CALL_CHIP(ko_cmd_buffer_from_handle(commandBuffer)->device, ko_CmdCopyImageToBuffer2, commandBuffer, info);
}

VKAPI_ATTR void VKAPI_CALL ko_CmdCopyImage2(VkCommandBuffer commandBuffer, const VkCopyImageInfo2 *info) {
  KO_CALL_CHIP(ko_cmd_buffer_from_handle(commandBuffer)->device, ko_CmdCopyImage2, commandBuffer, info);
}
