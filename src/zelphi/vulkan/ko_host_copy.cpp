// Host image copies: the CPU reads and writes images through their mapping,
// tiled levels through the layout library's tiled-copy routines.
#include <algorithm>
#include <cstring>
#include <vector>

#include "vulkan/runtime/vk_format.h"
#include "zelphi/layout/zpl6_tile.h"
#include "zelphi/vulkan/ko_copy.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_device_memory.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_image.h"

namespace {

// One side of a host copy: one plane, level and run of layers of an image.
struct host_side {
  // Both pointers are borrowed. layout points into image->layout, so a side must not outlive its
  // image or be kept across a new layout of it.
  ko_image *image;
  const zpl_layout *layout;
  uint32_t level;
  uint32_t cpp;
  uint64_t stride;      // between layers (depth slices of 3D images)
  uint64_t layer_bytes; // what one layer holds
  uint64_t first;       // the first layer's offset from the image's start
  bool linear;
  uint32_t row_pitch; // linear levels

  // image->map already includes the image's offset in its memory, since bind_one adds it, so
  // mem_offset must not be added again here. bind_one fills map for images with host transfer or
  // fragment density map usage.
  uint8_t *layer(uint32_t j) const { return static_cast<uint8_t *>(image->map) + first + j * stride; }
  void sync(ko_device *device, uint32_t j, ko_mem_sync_op op) const {
    // Cache maintenance is skipped when there is no buffer object or its memory is not cached
    // non-coherent. The range is counted from the start of the buffer object, not from the
    // mapping, which is why mem_offset appears here and not in layer().
    ko_bo *bo = image->mem ? image->mem->bo : nullptr;
    if (bo && bo->cached_non_coherent)
      ko_bo_sync_cache(device, bo, image->mem_offset + first + j * stride, layer_bytes, op);
  }
};

host_side side_of(ko_image *image, const VkImageSubresourceLayers &sub, int32_t offset_z) {
  host_side s = {};
  s.image = image;
  s.layout = &image->layout[ko6_plane_index(VkFormat(image->vk.format), sub.aspectMask)];
  const zpl_layout &l = *s.layout;
  s.level = sub.mipLevel;
  s.cpp = l.cpp;
  const bool is_3d = image->vk.image_type == VK_IMAGE_TYPE_3D;
  // A 3D image is addressed by depth slice and an array image by layer. From here on both are
  // plain steps of stride, so the copy loops need no 3D case.
  const uint64_t start = is_3d ? uint32_t(offset_z) : sub.baseArrayLayer;
  s.layer_bytes = l.levels[s.level].slice_size;
  // In a layer-major layout a whole mip chain lies between two layers, so the step is
  // layer_stride. Otherwise the slices of one level follow each other and the step is the size of
  // one slice.
  s.stride = l.layer_major ? l.layer_stride : l.levels[s.level].slice_size;
  s.first = l.levels[s.level].offset + start * s.stride;
  // The tile mode is asked for the level and not for the image, because a small level of a tiled
  // image can be linear.
  s.linear = zpl_level_tile_mode(&l, s.level) == TILE6_LINEAR;
  s.row_pitch = zpl_level_pitch(&l, s.level);
  return s;
}

uint32_t layer_count(const ko_image *image, const VkImageSubresourceLayers &sub, uint32_t depth) {
  const uint32_t layers =
      sub.layerCount == VK_REMAINING_ARRAY_LAYERS ? image->vk.array_layers - sub.baseArrayLayer : sub.layerCount;
  // Array copies have depth 1 and 3D copies have one layer, so the larger number is the count of
  // steps. Six layers at depth 1 give 6, and one layer at depth 8 gives 8.
  return std::max(layers, depth);
}

// The tiled-copy routines need the device's bank swizzle settings to compute the same addresses as
// the GPU. A configuration that differs from the hardware's would scatter the texels.
zpl_ubwc_config ubwc_config(const ko_device *device) {
  const ko_physical_device *pdev = device->physical_device;
  return {pdev->ubwc_highest_bank_bit, uint32_t(pdev->ubwc_bank_swizzle_levels),
          zpl_macrotile_mode(pdev->ubwc_macrotile_mode)};
}

// The host-memory side of one region, in blocks.
struct host_region {
  VkOffset3D offset;
  VkExtent3D extent;
  uint64_t row_pitch, layer_size;
};

host_region host_region_of(const ko_image *image, const host_side &s, VkOffset3D offset, VkExtent3D extent,
                           uint32_t row_length, uint32_t image_height, bool memcpy_layers, uint32_t host_cpp) {
  host_region r = {offset, extent, 0, 0};
  // Zero means tightly packed in Vulkan, so the region's own size takes the place of a missing row
  // length or image height. This has to happen before the conversion to blocks below, which scales
  // these values too.
  uint32_t rl = row_length ? row_length : extent.width;
  uint32_t ih = image_height ? image_height : extent.height;
  copy_compressed(VkFormat(image->vk.format), &r.offset, &r.extent, &rl, &ih);
  // rl and ih count blocks by now. For a format with 4x4 blocks of 8 bytes, a 64x32 region with no
  // row length has rl 16 and ih 8, so a row takes 128 bytes and a layer 1024.
  r.row_pitch = uint64_t(rl) * host_cpp;
  r.layer_size = memcpy_layers ? s.layer_bytes : r.row_pitch * ih;
  return r;
}

} // namespace

namespace {

// A rectangle of one layer of a side to or from a linear buffer of `pitch`
// bytes a row.
void move_rect(const host_side &s, const zpl_ubwc_config &cfg, uint8_t *layer, uint32_t x, uint32_t y, uint32_t w,
               uint32_t rows, uint8_t *linear, uint32_t pitch, bool to_image) {
  // x, y, w and rows are in blocks. Only the linear path adds the position to the pointer itself;
  // the tiled routines get the start of the layer and work out the position from x and y, as tiled
  // texels do not lie in rows.
  if (s.linear) {
    for (uint32_t k = 0; k < rows; k++) {
      uint8_t *t = layer + uint64_t(y + k) * s.row_pitch + uint64_t(x) * s.cpp;
      to_image ? memcpy(t, linear + size_t(k) * pitch, size_t(w) * s.cpp)
               : memcpy(linear + size_t(k) * pitch, t, size_t(w) * s.cpp);
    }
  } else if (to_image) {
    zpl6_memcpy_linear_to_tiled(x, y, w, rows, layer, linear, s.layout, s.level, pitch, &cfg);
  } else {
    zpl6_memcpy_tiled_to_linear(x, y, w, rows, layer, linear, s.layout, s.level, pitch, &cfg);
  }
}

// The bytes of one aspect within a D24_UNORM_S8_UINT texel: depth in the low
// three, stencil in the top one.
struct packed_bytes {
  uint32_t first, bytes;
};
// The offsets rely on little-endian texels: the stencil is the most significant byte of the 32-bit
// value, hence byte 3.
packed_bytes packed_aspect_bytes(bool stencil) { return stencil ? packed_bytes{3, 1} : packed_bytes{0, 3}; }

// One aspect of a rectangle of 4-byte packed depth/stencil texels, through
// whole texels staged linearly.
template <bool to_image>
void packed_aspect(const host_side &s, const zpl_ubwc_config &cfg, uint8_t *layer, uint8_t *host, uint32_t x,
                   uint32_t y, const host_region &h, bool stencil) {
  const uint32_t w = h.extent.width, rows = h.extent.height;
  std::vector<uint8_t> texels(size_t(w) * rows * 4);
  // The whole texels are fetched in both directions. For a write this supplies the bytes of the
  // other aspect, which would otherwise be overwritten with zeros from the fresh vector.
  move_rect(s, cfg, layer, x, y, w, rows, texels.data(), w * 4, false);
  const packed_bytes a = packed_aspect_bytes(stencil);
  // In host memory stencil is packed at one byte a texel, while depth takes four bytes of which
  // the low three count.
  const uint32_t host_cpp = stencil ? 1 : 4;
  for (uint32_t k = 0; k < rows; k++)
    for (uint32_t i = 0; i < w; i++) {
      uint8_t *t = &texels[(size_t(k) * w + i) * 4];
      uint8_t *m = host + k * h.row_pitch + uint64_t(i) * host_cpp;
      // A depth write takes three of the four host bytes, so the stencil in byte 3 stays. A depth
      // read hands out all four, so the top byte of the host value is whatever the texel holds
      // there.
      if (to_image)
        memcpy(t + a.first, m, a.bytes);
      else
        memcpy(m, t + a.first, stencil ? 1 : 4);
    }
  if (to_image) move_rect(s, cfg, layer, x, y, w, rows, texels.data(), w * 4, true);
}

// Host memory to an image (`to_image`) or back, one region after another.
template <bool to_image, typename Region>
void host_copy(ko_device *device, ko_image *image, VkHostImageCopyFlags flags, const Region *regions,
               uint32_t count_regions) {
  const zpl_ubwc_config cfg = ubwc_config(device);
  const bool whole = flags & VK_HOST_IMAGE_COPY_MEMCPY_BIT;
  for (uint32_t i = 0; i < count_regions; i++) {
    const Region &rg = regions[i];
    const host_side s = side_of(image, rg.imageSubresource, rg.imageOffset.z);
    // One aspect of a packed depth/stencil texel: the stencil byte alone, or
    // the depth bytes without overwriting the stencil.
    const VkImageAspectFlags aspect = rg.imageSubresource.aspectMask;
    // A memcpy copy moves raw layer bytes and never splits the aspects, so it stays out of this
    // path. The separate planes of D32_SFLOAT_S8_UINT do not need it either, as side_of picks the
    // plane.
    const bool packed = !whole && image->vk.format == VK_FORMAT_D24_UNORM_S8_UINT &&
                        (aspect == VK_IMAGE_ASPECT_DEPTH_BIT || aspect == VK_IMAGE_ASPECT_STENCIL_BIT);
    const uint32_t host_cpp = packed && aspect == VK_IMAGE_ASPECT_STENCIL_BIT ? 1 : s.cpp;
    const host_region h = host_region_of(image, s, rg.imageOffset, rg.imageExtent, rg.memoryRowLength,
                                         rg.memoryImageHeight, whole, host_cpp);
    const uint32_t count = layer_count(image, rg.imageSubresource, rg.imageExtent.depth);
    const uint32_t x = uint32_t(h.offset.x), y = uint32_t(h.offset.y);
    for (uint32_t j = 0; j < count; j++) {
      // The host layers are layer_size apart, the image layers stride apart. The two differ when
      // rows are padded or when other levels lie between the image's layers.
      auto *host = (uint8_t *)(rg.pHostPointer) + j * h.layer_size;
      uint8_t *layer = s.layer(j);
      if (!to_image) s.sync(device, j, KO_MEM_SYNC_CACHE_FROM_GPU);
      if (packed) {
        packed_aspect<to_image>(s, cfg, layer, host, x, y, h, aspect == VK_IMAGE_ASPECT_STENCIL_BIT);
      } else if (whole) {
        // The memcpy mode ignores the x and y offsets and the extent's width and height and copies
        // the slice as it is stored, in the tiled order if the level is tiled. Such data fits only
        // an image with the same layout.
        to_image ? memcpy(layer, host, s.layer_bytes) : memcpy(host, layer, s.layer_bytes);
      } else {
        move_rect(s, cfg, layer, x, y, h.extent.width, h.extent.height, host, uint32_t(h.row_pitch), to_image);
      }
      // The write-back has to follow the last CPU write to the layer, or the GPU could read stale
      // memory where the mapping is cached and not coherent.
      if (to_image) s.sync(device, j, KO_MEM_SYNC_CACHE_TO_GPU);
    }
  }
}

} // namespace

VKAPI_ATTR VkResult VKAPI_CALL ko_CopyMemoryToImage(VkDevice _device, const VkCopyMemoryToImageInfo *info) {
  host_copy<true>(ko_device_from_handle(_device), ko_image_from_handle(info->dstImage), info->flags, info->pRegions,
                  info->regionCount);
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL ko_CopyImageToMemory(VkDevice _device, const VkCopyImageToMemoryInfo *info) {
  host_copy<false>(ko_device_from_handle(_device), ko_image_from_handle(info->srcImage), info->flags, info->pRegions,
                   info->regionCount);
  return VK_SUCCESS;
}

void ko_copy_image_to_image_cpu(ko_device *device, ko_image *src, ko_image *dst, const VkImageCopy2 *region,
                                bool memcpy_layers) {
  const host_side s = side_of(src, region->srcSubresource, region->srcOffset.z);
  const host_side d = side_of(dst, region->dstSubresource, region->dstOffset.z);
  const uint32_t count = layer_count(src, region->srcSubresource, region->extent.depth);
  VkOffset3D so = region->srcOffset, dof = region->dstOffset;
  VkExtent3D ext = region->extent;
  // Sizes are converted with the source's format and the destination offset with its own. A 64x32
  // region of 4x4 blocks thus becomes 16x8 elements, and can land on 16x8 texels of an
  // uncompressed image whose texels are as large as a block.
  copy_compressed(VkFormat(src->vk.format), &so, &ext, nullptr, nullptr);
  copy_compressed(VkFormat(dst->vk.format), &dof, nullptr, nullptr, nullptr);
  const uint32_t sx = uint32_t(so.x), sy = uint32_t(so.y), dx = uint32_t(dof.x), dy = uint32_t(dof.y);
  const uint32_t w = ext.width, h = ext.height;
  const zpl_ubwc_config cfg = ubwc_config(device);
  uint32_t bw = 1, bh = 1;
  if (!s.linear && !d.linear) zpl6_get_ubwc_blockwidth(s.layout, &bw, &bh);
  if (!bw || !bh) bw = bh = 1; // no UBWC block for this plane: one element at a time
  // One source UBWC block at a time, through a buffer sized from the block
  // so that no format or sample count overflows it; on the stack when small.
  uint8_t stack_bounce[1024];
  std::vector<uint8_t> heap_bounce;
  const uint64_t block_bytes = uint64_t(bw) * bh * s.cpp;
  // A block of 16x4 elements of 4 bytes needs 256 bytes and stays on the stack; at 32 bytes an
  // element it needs 2048 and goes to the heap.
  if (block_bytes > sizeof(stack_bounce)) heap_bounce.resize(block_bytes);
  uint8_t *bounce = heap_bounce.empty() ? stack_bounce : heap_bounce.data();
  // One aspect of packed depth/stencil texels: the other aspect's bytes of
  // the destination stay.
  const VkImageAspectFlags aspect = region->srcSubresource.aspectMask;
  const bool packed = !memcpy_layers && src->vk.format == VK_FORMAT_D24_UNORM_S8_UINT &&
                      (aspect == VK_IMAGE_ASPECT_DEPTH_BIT || aspect == VK_IMAGE_ASPECT_STENCIL_BIT);
  std::vector<uint8_t> from, to;
  if (packed) from.resize(size_t(w) * h * 4), to.resize(size_t(w) * h * 4);
  for (uint32_t j = 0; j < count; j++) {
    uint8_t *S = s.layer(j);
    uint8_t *D = d.layer(j);
    s.sync(device, j, KO_MEM_SYNC_CACHE_FROM_GPU);
    if (packed) {
      // Both images are read into linear texels, the chosen aspect's bytes are merged into the
      // destination's copy, and the result is written back whole.
      move_rect(s, cfg, S, sx, sy, w, h, from.data(), w * 4, false);
      move_rect(d, cfg, D, dx, dy, w, h, to.data(), w * 4, false);
      const packed_bytes a = packed_aspect_bytes(aspect == VK_IMAGE_ASPECT_STENCIL_BIT);
      for (size_t t = 0; t < size_t(w) * h; t++) memcpy(&to[t * 4 + a.first], &from[t * 4 + a.first], a.bytes);
      move_rect(d, cfg, D, dx, dy, w, h, to.data(), w * 4, true);
    } else if (memcpy_layers) {
      memcpy(D, S, s.layer_bytes);
    } else if (s.linear && d.linear) {
      for (uint32_t k = 0; k < h; k++)
        memcpy(D + uint64_t(dy + k) * d.row_pitch + uint64_t(dx) * d.cpp,
               S + uint64_t(sy + k) * s.row_pitch + uint64_t(sx) * s.cpp, uint64_t(w) * s.cpp);
    } else if (s.linear) {
      // With one side linear no bounce buffer is needed: the linear image serves as the buffer,
      // entered at its first texel and stepped by its own row pitch.
      zpl6_memcpy_linear_to_tiled(dx, dy, w, h, D, S + uint64_t(sy) * s.row_pitch + uint64_t(sx) * s.cpp, d.layout,
                                  d.level, s.row_pitch, &cfg);
    } else if (d.linear) {
      zpl6_memcpy_tiled_to_linear(sx, sy, w, h, S, D + uint64_t(dy) * d.row_pitch + uint64_t(dx) * d.cpp, s.layout,
                                  s.level, d.row_pitch, &cfg);
    } else {
      const uint32_t pitch = bw * s.cpp;
      // The loops visit the source blocks that the rectangle touches and clip each to it. With bw
      // 16, sx 10 and w 30 the columns cover 10 to 16, 16 to 32 and 32 to 40, so partial blocks at
      // the edges work without a special case.
      for (uint32_t r = sy / bh; r * bh < sy + h; r++) {
        const uint32_t ys = std::max(sy, r * bh), ye = std::min((r + 1) * bh, sy + h);
        for (uint32_t c = sx / bw; c * bw < sx + w; c++) {
          const uint32_t xs = std::max(sx, c * bw), xe = std::min((c + 1) * bw, sx + w);
          zpl6_memcpy_tiled_to_linear(xs, ys, xe - xs, ye - ys, S, bounce, s.layout, s.level, pitch, &cfg);
          // The destination position keeps the distance from the region's corner. The blocks
          // follow the source's grid, so a piece may straddle several blocks of the destination.
          zpl6_memcpy_linear_to_tiled(xs + dx - sx, ys + dy - sy, xe - xs, ye - ys, D, bounce, d.layout, d.level,
                                      pitch, &cfg);
        }
      }
    }
    d.sync(device, j, KO_MEM_SYNC_CACHE_TO_GPU);
  }
}

VKAPI_ATTR VkResult VKAPI_CALL ko_CopyImageToImage(VkDevice _device, const VkCopyImageToImageInfo *info) {
  ko_device *device = ko_device_from_handle(_device);
  ko_image *src = ko_image_from_handle(info->srcImage);
  ko_image *dst = ko_image_from_handle(info->dstImage);
  const bool whole = info->flags & VK_HOST_IMAGE_COPY_MEMCPY_BIT;
  for (uint32_t i = 0; i < info->regionCount; i++) {
    const VkImageCopy2 &rg = info->pRegions[i];
    if (src->vk.format != VK_FORMAT_D32_SFLOAT_S8_UINT) {
      ko_copy_image_to_image_cpu(device, src, dst, &rg, whole);
      continue;
    }
    // Depth and stencil live in separate planes: one copy per aspect.
    for (uint32_t m = rg.dstSubresource.aspectMask; m; m &= m - 1) {
      VkImageCopy2 one = rg;
      one.srcSubresource.aspectMask = one.dstSubresource.aspectMask = m & -m;
      ko_copy_image_to_image_cpu(device, src, dst, &one, whole);
    }
  }
  return VK_SUCCESS;
}

// Nothing is done to the image, and the copies above do not look at the image layouts they are
// given.
VKAPI_ATTR VkResult VKAPI_CALL ko_TransitionImageLayout(VkDevice, uint32_t, const VkHostImageLayoutTransitionInfo *) {
  return VK_SUCCESS;
}
