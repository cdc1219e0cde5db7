// Descriptor pools and sets, and the descriptor words that writes, copies,
// update templates and the descriptor-buffer query put into set memory.
#include "zelphi/vulkan/ko_descriptor_set.h"

#include <algorithm>
#include <cstring>

#include "vulkan/runtime/vk_acceleration_structure.h"
#include "vulkan/runtime/vk_format.h"
#include "vulkan/runtime/vk_log.h"
#include "vulkan/runtime/vk_util.h"
#include "zelphi/layout/zpl6_formats.h"
#include "zelphi/layout/zpl6_view.h"
#include "zelphi/vulkan/ko_buffer.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_image.h"
#include "zelphi/vulkan/ko_image_view.h"
#include "zelphi/vulkan/ko_rmv.h"

namespace {

// Length of one descriptor slot in 32-bit words. The slots of a combined image sampler sit this
// far apart: texture, sampler, then the optional subsampled metadata.
constexpr uint32_t WORDS = KO_DESCRIPTOR_SIZE / 4;
constexpr pipe_swizzle IDENTITY[4] = {PIPE_SWIZZLE_X, PIPE_SWIZZLE_Y, PIPE_SWIZZLE_Z, PIPE_SWIZZLE_W};

bool is_dynamic(uint32_t type) {
  return type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC || type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC;
}

// Index into the per-chip function tables below: A6XX gives 0, A7XX 1 and A8XX 2, which relies on
// consecutive enum values. A chip outside that range uses entry 0.
uint32_t chip_index(const ko_device *device) {
  const uint32_t c = device->physical_device->info->chip;
  return c >= A6XX && c <= A8XX ? c - A6XX : 0;
}

// --- Descriptor words -------------------------------------------------------

void write_texture(uint32_t *dst, const VkDescriptorImageInfo *info, bool storage) {
  // A null info or view gives an all-zero slot, so nothing from an earlier write stays behind.
  // Otherwise the view already holds finished words, in one version for storage use and one for
  // the rest.
  const ko_image_view *view = info ? ko_image_view_from_handle(info->imageView) : nullptr;
  if (!view) memset(dst, 0, KO_DESCRIPTOR_SIZE);
  else memcpy(dst, storage ? view->view.storage_descriptor : view->view.descriptor, KO_DESCRIPTOR_SIZE);
}

// The sampler words and the zeros of the rest of their slot.
void write_sampler_slot(uint32_t *dst, const ko_sampler *sampler) {
  memset(dst, 0, KO_DESCRIPTOR_SIZE);
  if (sampler) memcpy(dst, sampler->descriptor, sizeof(sampler->descriptor));
}

// The third slot of a combined image sampler whose sampler is subsampled:
// a uniform-buffer-like descriptor of the view's subsampled metadata.
void write_subsampled_metadata(uint32_t *element, const VkDescriptorImageInfo *info) {
  // Callers pass the start of the whole element, and the third slot is picked here, behind the
  // texture and the sampler.
  uint32_t *dst = element + 2 * WORDS;
  memset(dst, 0, KO_DESCRIPTOR_SIZE);
  const ko_image_view *view = info ? ko_image_view_from_handle(info->imageView) : nullptr;
  if (!view) return;
  const ko_image *image = view->image;
  // Each array layer has its own block of metadata, so a view whose base layer is 2 starts two
  // blocks in. The cast keeps the product from wrapping at 32 bits.
  const uint64_t a = image->iova + image->subsampled_metadata_offset +
                     uint64_t(view->vk.base_array_layer) * KO_SUBSAMPLED_LAYER_SIZE;
  dst[0] = uint32_t(a);
  // Same packing as in write_ubo: address bits 32 to 48 in the low 17 bits and the size from bit
  // 17 up. The size covers only the layers of the view.
  dst[1] = (uint32_t(a >> 32) & 0x1ffff) | (a ? (KO_SUBSAMPLED_LAYER_RECORDS * view->vk.layer_count) << 17 : 0);
}

// The size is stored in 16-byte units, rounded up: a range of 100 bytes gives (100 + 15) / 16 = 7.
// The limit 0x7fff fills the 15 bits above the address, so a range over 524272 bytes is cut to
// that. Address 0 leaves the slot zero.
void write_ubo(uint32_t *dst, uint64_t addr, uint64_t range) {
  memset(dst, 0, KO_DESCRIPTOR_SIZE);
  if (!addr) return;
  const uint64_t units = std::min<uint64_t>((range + 15) / 16, 0x7fff);
  dst[0] = uint32_t(addr);
  dst[1] = (uint32_t(addr >> 32) & 0x1ffff) | uint32_t(units) << 17;
}

// A storage buffer is described by several views of the same range, one slot each, in the order
// 16-bit, 32-bit, 8-bit. Views that the device lacks leave no gap, as the slot number counts only
// views written. With 16-bit and 8-bit storage but no has_isam_v, slots 0, 1 and 2 hold R16, R32
// and R8; with has_isam_v the R32 view drops out and R8 moves to slot 1.
template <chip CHIP> void write_ssbo(const ko_device *device, uint32_t *dst, uint64_t addr, uint64_t range) {
  const zp_dev_info *info = device->physical_device->info;
  // Clears the device's full storage-buffer size and not just one slot, so that a null buffer
  // zeroes each of its views.
  memset(dst, 0, ko_storage_buffer_descriptor_size(info));
  if (!addr) return;
  const auto mode = device->physical_device->compile_options & KO_COMPILE_SSBO_EMULATION ? ZPL_SSBO_EMULATION_RAW
                                                                                        : ZPL_SSBO_EMULATION_NONE;
  // The size is passed on in 32 bits, so a larger range is capped here instead of losing its high
  // bits.
  const uint32_t size = uint32_t(std::min<uint64_t>(range, UINT32_MAX));
  uint32_t view = 0;
  auto put = [&](pipe_format f) { zpl6_buffer_view_init<CHIP>(dst + WORDS * view++, f, IDENTITY, addr, size, 1, mode); };
  if (info->storage_16bit) put(PIPE_FORMAT_R16_UINT);
  if (!(info->storage_16bit && info->has_isam_v)) put(PIPE_FORMAT_R32_UINT);
  if (info->storage_8bit) put(PIPE_FORMAT_R8_UINT);
}

// Address 0 falls back to the device's empty structure, and to a zero slot if the device has none.
template <chip CHIP> void write_accel(const ko_device *device, uint32_t *dst, uint64_t addr) {
  static const pipe_swizzle xxxx[4] = {PIPE_SWIZZLE_X, PIPE_SWIZZLE_X, PIPE_SWIZZLE_X, PIPE_SWIZZLE_X};
  if (!addr) addr = device->empty_accel_struct_va;
  if (!addr) {
    memset(dst, 0, KO_DESCRIPTOR_SIZE);
    return;
  }
  zpl6_buffer_view_init<CHIP>(dst, PIPE_FORMAT_R32_UINT, xxxx, addr,
                              device->physical_device->info->max_texel_buffer_range_elements, 32,
                              ZPL_SSBO_EMULATION_NONE);
}

bool texel_buffer_emulation(const ko_device *device) {
  return device->physical_device->compile_options & KO_COMPILE_TEXEL_BUFFER_EMULATION;
}

// Bytes per block, and at least 1 because the callers divide by it.
uint32_t format_cpp(pipe_format format) { return std::max(util_format_description(format)->block_bits / 8, 1u); }

// Without emulation the view's finished words are copied. With emulation they are built here from
// the buffer's address and an element count: 1000 bytes of a 4-byte format make 250 elements.
template <chip CHIP> void write_texel_buffer(const ko_device *device, uint32_t *dst, VkBufferView handle) {
  const ko_buffer_view *view = ko_buffer_view_from_handle(handle);
  if (!view) {
    memset(dst, 0, KO_DESCRIPTOR_SIZE);
  } else if (texel_buffer_emulation(device)) {
    const pipe_format f = vk_format_to_pipe_format(VkFormat(view->vk.format));
    const auto *buffer = reinterpret_cast<const ko_buffer *>(view->vk.buffer);
    write_emulated_texel_buffer_descriptor_common<CHIP>(dst, f, buffer->iova + view->vk.offset,
                                                        view->vk.range / format_cpp(f));
  } else {
    memcpy(dst, view->descriptor, KO_DESCRIPTOR_SIZE);
  }
}

// Address and range of a buffer info: both 0 for a null or unbound buffer.
void buffer_range(const VkDescriptorBufferInfo *info, uint64_t *addr, uint64_t *range) {
  // The address 0 left for a missing buffer makes write_ubo and write_ssbo write zeros.
  // VK_WHOLE_SIZE is resolved here, so they get a real length: a 4096-byte buffer at offset 256
  // gives 3840.
  const ko_buffer *buffer = info ? ko_buffer_from_handle(info->buffer) : nullptr;
  *addr = *range = 0;
  if (!buffer || !buffer->iova) return;
  *addr = buffer->iova + info->offset;
  *range = info->range == VK_WHOLE_SIZE ? buffer->vk.size - info->offset : info->range;
}

// A null handle reads as the device's null structure.
uint64_t accel_struct_address(VkAccelerationStructureKHR handle) {
  const vk_acceleration_structure *as = vk_acceleration_structure_from_handle(handle);
  return as ? vk_acceleration_structure_get_va(as) : 0;
}

// One element of any type but inline blocks. `src` is the element's image
// info, buffer info, buffer view or acceleration-structure handle.
// `immutable` is the element's immutable sampler, written only with
// `write_immutable`.
template <chip CHIP>
void write_element(const ko_device *device, uint32_t *dst, uint32_t type, const void *src,
                   const ko_sampler *immutable, bool write_immutable) {
  // Meaningful only for the sampler and image types; the other cases cast src again to their own
  // type.
  const auto *image = static_cast<const VkDescriptorImageInfo *>(src);
  switch (type) {
  case VK_DESCRIPTOR_TYPE_SAMPLER:
    // allocate_set has already stored immutable samplers in sets from a pool, so for those the
    // sampler in the write is ignored and the words stay as they are. Push descriptors are not
    // allocated from a pool, so their callers ask for the immutable sampler to be written.
    if (!immutable) write_sampler_slot(dst, ko_sampler_from_handle(image->sampler));
    else if (write_immutable) write_sampler_slot(dst, immutable);
    break;
  case VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER:
    write_texture(dst, image, false);
    if (!immutable) write_sampler_slot(dst + WORDS, ko_sampler_from_handle(image->sampler));
    else if (write_immutable) write_sampler_slot(dst + WORDS, immutable);
    // Written again with each image, because the metadata address depends on the view. A sampler
    // that comes with the write itself does not lead here.
    if (immutable && ko_sampler_is_subsampled(immutable)) write_subsampled_metadata(dst, image);
    break;
  case VK_DESCRIPTOR_TYPE_STORAGE_IMAGE: write_texture(dst, image, true); break;
  case VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE:
  case VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT:
  case VK_DESCRIPTOR_TYPE_SAMPLE_WEIGHT_IMAGE_QCOM:
  case VK_DESCRIPTOR_TYPE_BLOCK_MATCH_IMAGE_QCOM: write_texture(dst, image, false); break;
  case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER:
  case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC: {
    uint64_t addr, range;
    buffer_range(static_cast<const VkDescriptorBufferInfo *>(src), &addr, &range);
    write_ubo(dst, addr, range);
    break;
  }
  case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER:
  case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC: {
    uint64_t addr, range;
    buffer_range(static_cast<const VkDescriptorBufferInfo *>(src), &addr, &range);
    write_ssbo<CHIP>(device, dst, addr, range);
    break;
  }
  case VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER:
  case VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER:
    write_texel_buffer<CHIP>(device, dst, *static_cast<const VkBufferView *>(src));
    break;
  case VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR:
    write_accel<CHIP>(device, dst, accel_struct_address(*static_cast<const VkAccelerationStructureKHR *>(src)));
    break;
  default: break;
  }
}

// --- Set memory ---------------------------------------------------------------

uint32_t *binding_base(const ko_descriptor_set *set, const ko_descriptor_set_binding_layout *b) {
  // Dynamic buffer descriptors live in host memory behind the set object and all others in the
  // pool's memory, so the two kinds of offset must not be mixed. Both are byte offsets, while the
  // pointers count words.
  if (is_dynamic(b->type)) return set->dynamic_descriptors + b->dynamic_offset_offset / 4;
  return set->mapped_ptr + b->offset / 4;
}

// The element's immutable sampler, or null.
const ko_sampler *immutable_sampler(const ko_descriptor_set_layout *layout, const ko_descriptor_set_binding_layout *b,
                                    uint32_t element) {
  // Elements past the binding's own count get null, so a long write does not read beyond the
  // sampler array.
  const ko_sampler *s = ko_immutable_samplers(layout, b);
  return s && element < b->array_size ? s + element : nullptr;
}

// Picks the array that goes with the descriptor type, so that write_element can take one untyped
// pointer. Here j counts from the start of the write, not from the start of the binding.
const void *write_source(const VkWriteDescriptorSet &w, uint32_t j) {
  switch (w.descriptorType) {
  case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER:
  case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC:
  case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER:
  case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC: return w.pBufferInfo + j;
  case VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER:
  case VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER: return w.pTexelBufferView + j;
  case VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR: {
    const auto *a = vk_find_in<VkWriteDescriptorSetAccelerationStructureKHR>(
        w.pNext, VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_ACCELERATION_STRUCTURE_KHR);
    // Static because its address is returned. Without the chained struct, write_element then reads
    // a null handle and not a null pointer.
    static const VkAccelerationStructureKHR none = VK_NULL_HANDLE;
    return a ? a->pAccelerationStructures + j : &none;
  }
  default: return w.pImageInfo + j;
  }
}

// Copies `size` bytes of an inline block starting at byte `start` of
// `binding`, going on into the following bindings.
void write_inline(ko_descriptor_set *set, uint32_t binding, uint32_t start, const uint8_t *data, uint32_t size) {
  // For inline blocks the array element is a byte offset and the count a number of bytes. Writing
  // 40 bytes at byte 8 of a 32-byte block puts 24 bytes there and the other 16 at the start of the
  // next binding. Bytes left after the last binding are dropped.
  const ko_descriptor_set_layout *layout = set->layout;
  for (; size && binding < layout->binding_count; binding++, start = 0) {
    const ko_descriptor_set_binding_layout &b = layout->binding[binding];
    if (start >= b.size) {
      start -= b.size;
      continue;
    }
    const uint32_t n = std::min(size, b.size - start);
    memcpy(reinterpret_cast<uint8_t *>(set->mapped_ptr) + b.offset + start, data, n);
    data += n;
    size -= n;
  }
}

// Finds the binding and byte that `pos` bytes into `binding` lands on, and
// returns the bytes left in that binding (0 past the last one).
uint32_t inline_cursor(const ko_descriptor_set_layout *layout, uint32_t *binding, uint32_t *pos) {
  // With blocks of 16 and 32 bytes, byte 20 of the first becomes byte 4 of the second, and 28 is
  // returned. Both cursor values change in place, so a caller adds what it has used to the
  // position and calls again.
  while (*binding < layout->binding_count && *pos >= layout->binding[*binding].size) {
    *pos -= layout->binding[*binding].size;
    (*binding)++;
  }
  return *binding < layout->binding_count ? layout->binding[*binding].size - *pos : 0;
}

void copy_inline(const VkCopyDescriptorSet &c, ko_descriptor_set *src, ko_descriptor_set *dst) {
  // The array elements and the count are in bytes here. Source and destination each have their own
  // cursor, since their blocks may be split differently.
  uint32_t sb = c.srcBinding, so = c.srcArrayElement, db = c.dstBinding, dof = c.dstArrayElement;
  for (uint32_t left = c.descriptorCount; left;) {
    const uint32_t s_left = inline_cursor(src->layout, &sb, &so);
    const uint32_t d_left = inline_cursor(dst->layout, &db, &dof);
    // The largest piece that crosses no border on either side: with 48 bytes left, 32 in the
    // source block and 16 in the destination block, 16 are copied and the destination moves on to
    // its next binding. A result of 0 means that one side has run out of bindings.
    const uint32_t n = std::min({left, s_left, d_left});
    if (!n) break;
    memcpy(reinterpret_cast<uint8_t *>(dst->mapped_ptr) + dst->layout->binding[db].offset + dof,
           reinterpret_cast<const uint8_t *>(src->mapped_ptr) + src->layout->binding[sb].offset + so, n);
    so += n;
    dof += n;
    left -= n;
  }
}

template <chip CHIP>
void update_descriptor_sets(ko_device *device, ko_descriptor_set *override_set, uint32_t write_count,
                            const VkWriteDescriptorSet *writes, uint32_t copy_count,
                            const VkCopyDescriptorSet *copies) {
  for (uint32_t i = 0; i < write_count; i++) {
    const VkWriteDescriptorSet &w = writes[i];
    // With an override, dstSet is not read and the writes all go to that one set. The copies
    // further down still use their own handles.
    ko_descriptor_set *set = override_set ? override_set : ko_descriptor_set_from_handle(w.dstSet);
    const ko_descriptor_set_layout *layout = set->layout;
    const ko_descriptor_set_binding_layout *b = &layout->binding[w.dstBinding];
    if (w.descriptorType == VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK) {
      const auto *iub = vk_find_in<VkWriteDescriptorSetInlineUniformBlock>(
          w.pNext, VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_INLINE_UNIFORM_BLOCK);
      if (iub) write_inline(set, w.dstBinding, w.dstArrayElement, static_cast<const uint8_t *>(iub->pData),
                            iub->dataSize);
      continue;
    }
    // b->size is the stride of one element in bytes, so the product is turned into words. Passing
    // on whether there is an override set makes write_element store immutable samplers only for
    // such sets.
    uint32_t *dst = binding_base(set, b) + w.dstArrayElement * b->size / 4;
    for (uint32_t j = 0; j < w.descriptorCount; j++, dst += b->size / 4)
      write_element<CHIP>(device, dst, w.descriptorType, write_source(w, j),
                          immutable_sampler(layout, b, w.dstArrayElement + j), override_set != nullptr);
  }
  // Copies run after the writes, which is the order Vulkan sets, so a copy can read what a write
  // in the same call has stored.
  for (uint32_t i = 0; i < copy_count; i++) {
    const VkCopyDescriptorSet &c = copies[i];
    auto *src = ko_descriptor_set_from_handle(c.srcSet);
    auto *dst = ko_descriptor_set_from_handle(c.dstSet);
    const ko_descriptor_set_binding_layout *sb = &src->layout->binding[c.srcBinding];
    const ko_descriptor_set_binding_layout *db = &dst->layout->binding[c.dstBinding];
    if (sb->type == VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK) {
      copy_inline(c, src, dst);
      continue;
    }
    const uint32_t *s = binding_base(src, sb) + c.srcArrayElement * sb->size / 4;
    uint32_t *d = binding_base(dst, db) + c.dstArrayElement * db->size / 4;
    // The strides can differ, for example between two mutable bindings with different type lists.
    // Each side steps by its own stride and only the smaller size is copied, which keeps the copy
    // inside both elements.
    const uint32_t n = std::min(sb->size, db->size);
    for (uint32_t j = 0; j < c.descriptorCount; j++, s += sb->size / 4, d += db->size / 4) memcpy(d, s, n);
  }
}

template <chip CHIP>
void update_with_template(ko_device *device, ko_descriptor_set *set, const ko_descriptor_update_template *t,
                          const void *data) {
  // The entries were resolved against a layout when the template was created and the set's own
  // layout is not looked at here, so the set has to match the template's layout.
  for (uint32_t i = 0; i < t->entry_count; i++) {
    const ko_descriptor_update_template_entry &e = t->entry[i];
    const auto *src = static_cast<const uint8_t *>(data) + e.src_offset;
    if (e.descriptor_type == VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK) {
      // Inline entries hold dst_offset and descriptor_count in bytes, unlike the other entries,
      // whose offset and stride are in words.
      memcpy(reinterpret_cast<uint8_t *>(set->mapped_ptr) + e.dst_offset, src, e.descriptor_count);
      continue;
    }
    // This has to be the same memory that the entry's offset was computed for in
    // ko_CreateDescriptorUpdateTemplate.
    uint32_t *base = is_dynamic(e.descriptor_type) ? set->dynamic_descriptors : set->mapped_ptr;
    for (uint32_t j = 0; j < e.descriptor_count; j++)
      write_element<CHIP>(device, base + e.dst_offset + j * e.dst_stride, e.descriptor_type, src + j * e.src_stride,
                          e.immutable_samplers ? e.immutable_samplers + j : nullptr, e.copy_immutable_samplers);
  }
}

// --- Descriptor buffers ---------------------------------------------------------

template <chip CHIP>
void get_descriptor(ko_device *device, const VkDescriptorGetInfoEXT *info, size_t size, void *out) {
  // The descriptor is built in local words first, as the caller's size may be smaller. Three slots
  // are the most a case needs: texture, sampler and metadata, or three views of a storage buffer.
  // The zeros are also the result for null input.
  uint32_t words[3 * WORDS] = {};
  size_t written = KO_DESCRIPTOR_SIZE;
  const VkDescriptorDataEXT &d = info->data;
  switch (info->type) {
  case VK_DESCRIPTOR_TYPE_SAMPLER:
    write_sampler_slot(words, d.pSampler ? ko_sampler_from_handle(*d.pSampler) : nullptr);
    break;
  case VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER: {
    const VkDescriptorImageInfo *ii = d.pCombinedImageSampler;
    const ko_sampler *s = ii ? ko_sampler_from_handle(ii->sampler) : nullptr;
    write_texture(words, ii, false);
    write_sampler_slot(words + WORDS, s);
    written = 2 * KO_DESCRIPTOR_SIZE;
    // There is no layout to ask here, so the sampler that was passed in decides whether the third
    // slot is filled and counted.
    if (s && ko_sampler_is_subsampled(s)) {
      write_subsampled_metadata(words, ii);
      written = 3 * KO_DESCRIPTOR_SIZE;
    }
    break;
  }
  case VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE: write_texture(words, d.pSampledImage, false); break;
  case VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT: write_texture(words, d.pInputAttachmentImage, false); break;
  case VK_DESCRIPTOR_TYPE_STORAGE_IMAGE: write_texture(words, d.pStorageImage, true); break;
  case VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER:
  case VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER: {
    const VkDescriptorAddressInfoEXT *a =
        info->type == VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER ? d.pUniformTexelBuffer : d.pStorageTexelBuffer;
    // A null address keeps the zero words, and one zero slot is still copied out.
    if (!a || !a->address) break;
    const pipe_format f = vk_format_to_pipe_format(a->format);
    // The query gives a raw address and no buffer view, so there are no finished words to copy as
    // in write_texel_buffer and they are built in both cases.
    if (texel_buffer_emulation(device))
      write_emulated_texel_buffer_descriptor_common<CHIP>(words, f, a->address, a->range / format_cpp(f));
    else
      zpl6_buffer_view_init<CHIP>(words, f, IDENTITY, a->address, uint32_t(std::min<uint64_t>(a->range, UINT32_MAX)),
                                  1, ZPL_SSBO_EMULATION_NONE);
    break;
  }
  case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER:
    if (d.pUniformBuffer) write_ubo(words, d.pUniformBuffer->address, d.pUniformBuffer->range);
    break;
  case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER:
    // A null info is handled by the callee. The number of views depends on the device, so the size
    // copied out has to come from the same device info.
    write_buffer_descriptor_addr<CHIP>(device, words, d.pStorageBuffer);
    written = ko_storage_buffer_descriptor_size(device->physical_device->info);
    break;
  case VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR: write_accel<CHIP>(device, words, d.accelerationStructure); break;
  default: break;
  }
  // Bounded on both sides: no more than the caller's size, and no more than the type's descriptor
  // takes.
  memcpy(out, words, std::min(size, written));
}

using update_fn = void (*)(ko_device *, ko_descriptor_set *, uint32_t, const VkWriteDescriptorSet *, uint32_t,
                           const VkCopyDescriptorSet *);
using template_fn = void (*)(ko_device *, ko_descriptor_set *, const ko_descriptor_update_template *, const void *);
using get_fn = void (*)(ko_device *, const VkDescriptorGetInfoEXT *, size_t, void *);
// chip_index picks the entry, so each of these tables has to keep the order A6XX, A7XX, A8XX.
constexpr update_fn updates[3] = {update_descriptor_sets<A6XX>, update_descriptor_sets<A7XX>,
                                  update_descriptor_sets<A8XX>};
constexpr template_fn template_updates[3] = {update_with_template<A6XX>, update_with_template<A7XX>,
                                             update_with_template<A8XX>};
constexpr get_fn gets[3] = {get_descriptor<A6XX>, get_descriptor<A7XX>, get_descriptor<A8XX>};

} // namespace

// A null info becomes address 0, which write_ssbo turns into zeroed slots.
template <chip CHIP>
void write_buffer_descriptor_addr(const ko_device *device, uint32_t *dst, const VkDescriptorAddressInfoEXT *info) {
  write_ssbo<CHIP>(device, dst, info ? info->address : 0, info ? info->range : 0);
}

// Describes a linear buffer as a texture, for devices that emulate texel buffers: rows of up to
// 16384 elements, then up to 16384 rows, then further layers.
template <chip CHIP>
void write_emulated_texel_buffer_descriptor_common(uint32_t *dst, pipe_format format, uint64_t address,
                                                   uint64_t elements) {
  const auto *desc = util_format_description(format);
  const uint64_t cpp = format_cpp(format);
  // The base address is aligned down to 64 bytes in dst[4], and o counts the elements this adds in
  // front. Address 0x1010 with 4-byte elements gives base 0x1000 and o = 4.
  const uint64_t o = (address % 64) / cpp;
  const uint64_t e = elements + o;
  // Going on with 100000 elements, e is 100004, w is 16384, h is 7 and d is 1. For an empty range
  // at an aligned address, e is 0, w is 1 and h is 0: the lower limit on w keeps the division for
  // h valid, and the test of h does the same for d.
  const uint64_t w = std::max<uint64_t>(std::min<uint64_t>(e, 16384), 1);
  const uint64_t h = std::min<uint64_t>((e + w - 1) / w, 16384);
  // More than 16384 * 16384 elements need a further layer: 300000000 elements at an aligned
  // address give d = 2.
  const uint64_t d = h ? (e + w * h - 1) / (w * h) : 1;
  const uint64_t n = std::min<uint64_t>(elements, (1u << 29) - 1);
  memset(dst, 0, KO_DESCRIPTOR_SIZE);
  dst[0] = (zp6_texture_format(format, TILE6_LINEAR, false) & 0xff) << 22 |
           zp6_texture_swap(format, TILE6_LINEAR, false) << 30 |
           uint32_t(desc->colorspace == UTIL_FORMAT_COLORSPACE_SRGB) << 2;
  if constexpr (CHIP != A8XX) dst[0] |= 0x6880; // identity swizzle
  // A width of 16384 needs 15 bits, so it just fits below the height, which starts at bit 15.
  dst[1] = uint32_t(w | h << 15);
  dst[2] = uint32_t((cpp * w) % (1u << 22)) << 7 | 0x60000000u;
  // Distance between layers in units of 4096 bytes. It stays 0 with a single layer, where there is
  // nothing to step to.
  const uint32_t layer = d > 1 ? uint32_t((cpp * w * h) >> 12) : 0;
  dst[3] = CHIP == A8XX ? 0x358c00u | (layer & 0x3ff) : layer;
  dst[4] = uint32_t(address) & ~0x3fu;
  dst[5] = (uint32_t(address >> 32) & 0x1ffff) | uint32_t(d % 8192) << 17;
  dst[7] = uint32_t(n % (1u << 21)) << 6;
  dst[8] = uint32_t(o) << 10 | uint32_t(n >> 20);
}

// The templates are defined in this source file, so code elsewhere can link only to the chips
// instantiated here. A new chip needs a line below as well as an entry in each table above.
#define KO_DESCRIPTOR_INSTANCE(C)                                                                                      \
  template void write_buffer_descriptor_addr<C>(const ko_device *, uint32_t *, const VkDescriptorAddressInfoEXT *);   \
  template void write_emulated_texel_buffer_descriptor_common<C>(uint32_t *, pipe_format, uint64_t, uint64_t);
KO_DESCRIPTOR_INSTANCE(A6XX)
KO_DESCRIPTOR_INSTANCE(A7XX)
KO_DESCRIPTOR_INSTANCE(A8XX)

void ko_update_descriptor_sets(ko_device *device, ko_descriptor_set *dst_set_override, uint32_t write_count,
                               const VkWriteDescriptorSet *writes, uint32_t copy_count,
                               const VkCopyDescriptorSet *copies) {
  updates[chip_index(device)](device, dst_set_override, write_count, writes, copy_count, copies);
}

void ko_update_descriptor_set_with_template(ko_device *device, ko_descriptor_set *set,
                                            const ko_descriptor_update_template *templ, const void *data) {
  template_updates[chip_index(device)](device, set, templ, data);
}

VKAPI_ATTR void VKAPI_CALL ko_UpdateDescriptorSets(VkDevice _device, uint32_t write_count,
                                                   const VkWriteDescriptorSet *writes, uint32_t copy_count,
                                                   const VkCopyDescriptorSet *copies) {
  ko_update_descriptor_sets(ko_device_from_handle(_device), nullptr, write_count, writes, copy_count, copies);
}

VKAPI_ATTR void VKAPI_CALL ko_UpdateDescriptorSetWithTemplate(VkDevice _device, VkDescriptorSet set,
                                                              VkDescriptorUpdateTemplate templ, const void *data) {
  ko_update_descriptor_set_with_template(ko_device_from_handle(_device), ko_descriptor_set_from_handle(set),
                                         ko_descriptor_update_template_from_handle(templ), data);
}

VKAPI_ATTR void VKAPI_CALL ko_GetDescriptorEXT(VkDevice _device, const VkDescriptorGetInfoEXT *info, size_t size,
                                               void *out) {
  auto *device = ko_device_from_handle(_device);
  gets[chip_index(device)](device, info, size, out);
}

// --- Update templates -------------------------------------------------------------

VKAPI_ATTR VkResult VKAPI_CALL ko_CreateDescriptorUpdateTemplate(VkDevice _device,
                                                                 const VkDescriptorUpdateTemplateCreateInfo *info,
                                                                 const VkAllocationCallbacks *alloc,
                                                                 VkDescriptorUpdateTemplate *out) {
  auto *device = ko_device_from_handle(_device);
  // For push descriptors the layout is found through the pipeline layout and the set number;
  // Vulkan ignores descriptorSetLayout in that case.
  const bool push = info->templateType == VK_DESCRIPTOR_UPDATE_TEMPLATE_TYPE_PUSH_DESCRIPTORS;
  ko_descriptor_set_layout *layout =
      push ? ko_pipeline_layout_set(ko_pipeline_layout_from_handle(info->pipelineLayout), info->set)
           : ko_descriptor_set_layout_from_handle(info->descriptorSetLayout);

  // Inline blocks that run past their binding take one entry per binding.
  auto for_each_inline_part = [&](const VkDescriptorUpdateTemplateEntry &u, auto &&fn) {
    // Calls fn once for each binding that the block touches, with the destination byte offset, the
    // length and the source offset. 40 bytes at byte 8 of a 32-byte block give two calls, with 24
    // and then 16 bytes. The source offset simply runs on, since the caller's data is contiguous.
    uint32_t binding = u.dstBinding, pos = u.dstArrayElement, left = u.descriptorCount;
    size_t src = u.offset;
    while (left) {
      const uint32_t room = inline_cursor(layout, &binding, &pos);
      const uint32_t n = std::min(left, room);
      if (!n) break;
      fn(layout->binding[binding].offset + pos, n, src);
      src += n;
      left -= n;
      pos += n;
    }
  };
  // This first pass only counts. The entries share one allocation with the template, so the count
  // has to equal the number the second pass stores; both passes split inline blocks with the same
  // helper.
  uint32_t count = 0;
  for (uint32_t i = 0; i < info->descriptorUpdateEntryCount; i++) {
    const VkDescriptorUpdateTemplateEntry &u = info->pDescriptorUpdateEntries[i];
    if (u.descriptorType == VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK)
      for_each_inline_part(u, [&](uint32_t, uint32_t, size_t) { count++; });
    else
      count++;
  }

  auto *t = static_cast<ko_descriptor_update_template *>(
      vk_object_zalloc(&device->vk, alloc, sizeof(ko_descriptor_update_template) + count * sizeof(ko_descriptor_update_template_entry),
                       VK_OBJECT_TYPE_DESCRIPTOR_UPDATE_TEMPLATE));
  if (!t) return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
  // Entries may hold pointers to immutable samplers obtained from the layout, so the template
  // keeps a reference until it is destroyed.
  t->layout = reinterpret_cast<ko_descriptor_set_layout *>(vk_descriptor_set_layout_ref(&layout->vk));
  t->entry_count = count;
  t->bind_point = push ? info->pipelineBindPoint : 0;
  uint32_t n = 0;
  for (uint32_t i = 0; i < info->descriptorUpdateEntryCount; i++) {
    const VkDescriptorUpdateTemplateEntry &u = info->pDescriptorUpdateEntries[i];
    if (u.descriptorType == VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK) {
      for_each_inline_part(u, [&](uint32_t dst, uint32_t bytes, size_t src) {
        // The length in bytes takes the place of the descriptor count and dst is a byte offset, as
        // update_with_template expects for inline entries.
        t->entry[n++] = {VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK, bytes, dst, 0, nullptr, src, 0, false};
      });
      continue;
    }
    const ko_descriptor_set_binding_layout &b = layout->binding[u.dstBinding];
    // Dynamic bindings use their offset in the dynamic area, to match the base that
    // update_with_template chooses from the entry's type.
    const uint32_t start = is_dynamic(b.type) ? b.dynamic_offset_offset : b.offset;
    const ko_sampler *samplers = ko_immutable_samplers(layout, &b);
    ko_descriptor_update_template_entry &e = t->entry[n++];
    e.descriptor_type = u.descriptorType;
    e.descriptor_count = u.descriptorCount;
    // In words, not bytes: element 3 of a binding at byte 128 with 64 bytes per element gives 48 +
    // 32 = 80.
    e.dst_offset = u.dstArrayElement * b.size / 4 + start / 4;
    e.dst_stride = b.size / 4;
    // Points at the first element that the entry covers, so update_with_template can index it from
    // 0.
    e.immutable_samplers = samplers && u.dstArrayElement < b.array_size ? samplers + u.dstArrayElement : nullptr;
    e.src_offset = u.offset;
    e.src_stride = u.stride;
    // Only push templates store immutable samplers; sets from a pool already got theirs in
    // allocate_set.
    e.copy_immutable_samplers = push && e.immutable_samplers;
  }
  *out = ko_descriptor_update_template_to_handle(t);
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL ko_DestroyDescriptorUpdateTemplate(VkDevice _device, VkDescriptorUpdateTemplate _t,
                                                              const VkAllocationCallbacks *alloc) {
  auto *device = ko_device_from_handle(_device);
  auto *t = ko_descriptor_update_template_from_handle(_t);
  if (!t) return;
  // Has to come before the free, since it reads t->layout.
  vk_descriptor_set_layout_unref(&device->vk, &t->layout->vk);
  vk_object_free(&device->vk, alloc, t);
}

// --- Pools and sets ------------------------------------------------------------------

namespace {

// Worst-case bytes for one descriptor of a type. The pool is sized without knowing the layouts of
// the sets that will come from it.
uint32_t pool_size_bytes(const ko_device *device, VkDescriptorType type, const VkMutableDescriptorTypeListEXT *list) {
  switch (type) {
  case VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER:
    // With fragment density maps enabled, a combined image sampler may need a third slot for
    // subsampled metadata, so each one is counted with it.
    return (device->vk.enabled_features.fragmentDensityMap ? 3 : 2) * KO_DESCRIPTOR_SIZE;
  case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER:
  case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC: return ko_storage_buffer_descriptor_size(device->physical_device->info);
  // For inline blocks descriptorCount is already a number of bytes.
  case VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK: return 1;
  case VK_DESCRIPTOR_TYPE_MUTABLE_EXT: {
    // Without a type list two slots are assumed. With one, the largest listed type decides:
    // uniform buffer and combined image sampler together give two slots. Combined image samplers
    // count as two here even with density maps, because Vulkan allows no immutable samplers in
    // mutable bindings and only those lead to a third slot in write_element.
    if (!list || !list->descriptorTypeCount) return 2 * KO_DESCRIPTOR_SIZE;
    uint32_t size = 0;
    for (uint32_t i = 0; i < list->descriptorTypeCount; i++)
      size = std::max(size, list->pDescriptorTypes[i] == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER
                                ? 2 * KO_DESCRIPTOR_SIZE
                                : pool_size_bytes(device, list->pDescriptorTypes[i], nullptr));
    return size;
  }
  default: return KO_DESCRIPTOR_SIZE;
  }
}

// The base pointer doubles as the mark of the pool's kind: null means that sets can be freed one
// by one.
bool pool_is_freeable(const ko_descriptor_pool *pool) { return pool->host_memory_base == nullptr; }

// Host-only pools have no buffer object and keep their descriptors in host_bo.
uint8_t *pool_memory(const ko_descriptor_pool *pool) {
  return pool->bo ? static_cast<uint8_t *>(pool->bo->map) : pool->host_bo;
}

// Drops the set's layout reference and unlinks it; freeable pools get its
// range back and free the object.
void release_set(ko_device *device, ko_descriptor_pool *pool, ko_descriptor_set *set) {
  // Unlinking and dropping the reference read fields of the set, so both come before the object is
  // freed.
  list_del(&set->pool_link);
  vk_descriptor_set_layout_unref(&device->vk, &set->layout->vk);
  if (pool_is_freeable(pool)) {
    // The heap's addresses start at 32, so that is added back to the stored offset. A set without
    // descriptor memory has no range to return.
    if (set->size) util_vma_heap_free(&pool->bo_heap, uint64_t(set->offset) + 32, set->size);
    pool->entry_count--;
    vk_object_free(&device->vk, nullptr, set);
  } else {
    // The object lies inside the pool's own allocation, so it is only closed here; its space can
    // be used again after the pool is reset.
    vk_object_base_finish(&set->base);
  }
}

VkResult allocate_set(ko_device *device, ko_descriptor_pool *pool, ko_descriptor_set_layout *layout,
                      uint32_t variable_count, ko_descriptor_set **out) {
  // The dynamic descriptors sit directly behind the set object, in the same piece of host memory.
  const size_t object_size = sizeof(ko_descriptor_set) + layout->dynamic_offset_size;
  ko_descriptor_set *set;
  if (!pool_is_freeable(pool)) {
    if (object_size > size_t(pool->host_memory_end - pool->host_memory_ptr)) return VK_ERROR_OUT_OF_POOL_MEMORY;
    set = reinterpret_cast<ko_descriptor_set *>(pool->host_memory_ptr);
    pool->host_memory_ptr += object_size;
    // After a reset this memory still holds older sets, so it has to be cleared by hand.
    // vk_object_zalloc does the same for the other branch.
    memset(static_cast<void *>(set), 0, object_size);
    vk_object_base_init(&device->vk, &set->base, VK_OBJECT_TYPE_DESCRIPTOR_SET);
  } else {
    set = static_cast<ko_descriptor_set *>(
        vk_object_zalloc(&device->vk, nullptr, object_size, VK_OBJECT_TYPE_DESCRIPTOR_SET));
    if (!set) return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
  }
  set->layout = layout;
  set->pool = pool;
  if (layout->dynamic_offset_size) set->dynamic_descriptors = set->dynamic_area;

  uint32_t size = layout->size;
  uint32_t last_count = UINT32_MAX; // elements of the variable-count binding
  // Vulkan allows a variable count only on the last binding, so the set can simply end earlier.
  // With that binding at byte 128, 64 bytes per element and a count of 10, the size is 128 + 640 =
  // 768.
  if (layout->has_variable_descriptors && layout->binding_count) {
    const ko_descriptor_set_binding_layout &b = layout->binding[layout->binding_count - 1];
    if (b.type == VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK) {
      // The count of an inline block is in bytes and is rounded up to 64, so 100 takes 128.
      // last_count stays at its maximum, as inline blocks have no samplers to limit.
      size = b.offset + ((variable_count + 63) & ~63u);
    } else {
      size = b.offset + variable_count * b.size;
      last_count = variable_count;
    }
  }

  if (size) {
    uint64_t offset;
    if (!pool_is_freeable(pool)) {
      // current_offset never passes the pool size, so the subtraction cannot wrap, whereas adding
      // the size to it first might.
      if (size > pool->size - pool->current_offset) return VK_ERROR_OUT_OF_POOL_MEMORY;
      offset = pool->current_offset;
      pool->current_offset += size;
    } else {
      VkResult r = VK_SUCCESS;
      // The set limit is checked before the heap. The heap returns 0 on failure, which cannot be a
      // real address because its range starts at 32. The pool is reported as fragmented only when
      // enough bytes are free in total but not in one piece.
      if (pool->entry_count >= pool->max_entry_count) r = VK_ERROR_OUT_OF_POOL_MEMORY;
      else if (!(offset = util_vma_heap_alloc(&pool->bo_heap, size, 1)))
        r = size > pool->bo_heap.free_size ? VK_ERROR_OUT_OF_POOL_MEMORY : VK_ERROR_FRAGMENTED_POOL;
      if (r != VK_SUCCESS) {
        // The set is not linked yet and holds no layout reference, so freeing the object undoes
        // everything.
        vk_object_free(&device->vk, nullptr, set);
        return r;
      }
      // Turns the heap address into an offset: address 32 is byte 0 of the pool's memory.
      offset -= 32;
    }
    set->offset = uint32_t(offset);
    set->size = size;
    // Sets of a host-only pool have no device address.
    set->va = pool->bo ? pool->bo->iova + offset : 0;
    set->mapped_ptr = reinterpret_cast<uint32_t *>(pool_memory(pool) + offset);

    // Immutable samplers are stored at allocation, because later writes to a pool's sets leave
    // these words alone.
    for (uint32_t i = 0; i < layout->binding_count; i++) {
      const ko_descriptor_set_binding_layout &b = layout->binding[i];
      const ko_sampler *samplers = ko_immutable_samplers(layout, &b);
      if (!samplers) continue;
      // A shortened last binding has room only for its variable count: with an array size of 100
      // and a count of 10, ten samplers are stored. More would run past the set's memory.
      const uint32_t count = i == layout->binding_count - 1 ? std::min(b.array_size, last_count) : b.array_size;
      // In a combined image sampler the texture comes first, so the sampler words start one slot
      // in.
      const uint32_t at = b.type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER ? WORDS : 0;
      for (uint32_t e = 0; e < count; e++)
        memcpy(set->mapped_ptr + (b.offset + e * b.size) / 4 + at, samplers[e].descriptor,
               sizeof(samplers[e].descriptor));
    }
  }

  // The reference is taken only after the steps that can fail, so the error returns above have no
  // reference to drop.
  vk_descriptor_set_layout_ref(&layout->vk);
  list_add(&set->pool_link, &pool->desc_sets);
  if (pool_is_freeable(pool)) pool->entry_count++;
  *out = set;
  return VK_SUCCESS;
}

void reset_pool(ko_device *device, ko_descriptor_pool *pool) {
  // The walk has to be the safe kind, because sets of a freeable pool are freed while it runs.
  list_for_each_entry_safe(ko_descriptor_set, set, &pool->desc_sets, pool_link) {
    vk_descriptor_set_layout_unref(&device->vk, &set->layout->vk);
    if (pool_is_freeable(pool)) vk_object_free(&device->vk, nullptr, set);
    else vk_object_base_finish(&set->base);
  }
  list_inithead(&pool->desc_sets);
  if (pool_is_freeable(pool) && pool->size) {
    // Starting the heap anew gives back all ranges at once, so they are not freed set by set.
    // Pools of size 0 never had a heap, hence the test of the size.
    util_vma_heap_finish(&pool->bo_heap);
    util_vma_heap_init(&pool->bo_heap, 32, pool->size);
  }
  pool->entry_count = 0;
  pool->current_offset = 0;
  pool->host_memory_ptr = pool->host_memory_base;
}

void destroy_pool(ko_device *device, ko_descriptor_pool *pool, const VkAllocationCallbacks *alloc) {
  // The reset frees the sets and drops their layout references, but it leaves a fresh heap behind,
  // which still has to be finished.
  reset_pool(device, pool);
  if (pool_is_freeable(pool) && pool->size) util_vma_heap_finish(&pool->bo_heap);
  if (pool->host_bo) vk_free2(&device->vk.alloc, alloc, pool->host_bo);
  if (pool->bo) {
    // Logged before the buffer object goes away.
    if (ko_rmv_enabled(device)) ko_rmv_log_resource_destroy(device, &pool->base);
    ko_bo_finish(device, pool->bo);
  }
  vk_object_free(&device->vk, alloc, pool);
}

} // namespace

VKAPI_ATTR VkResult VKAPI_CALL ko_CreateDescriptorPool(VkDevice _device, const VkDescriptorPoolCreateInfo *info,
                                                       const VkAllocationCallbacks *alloc, VkDescriptorPool *out) {
  auto *device = ko_device_from_handle(_device);
  const auto *mutable_info = vk_find_in<VkMutableDescriptorTypeCreateInfoEXT>(
      info->pNext, VK_STRUCTURE_TYPE_MUTABLE_DESCRIPTOR_TYPE_CREATE_INFO_EXT);
  const auto *inline_info = vk_find_in<VkDescriptorPoolInlineUniformBlockCreateInfo>(
      info->pNext, VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_INLINE_UNIFORM_BLOCK_CREATE_INFO);

  // Each inline block may lose up to 60 bytes to the 64-byte rounding.
  uint64_t bo_size = inline_info ? 60ull * inline_info->maxInlineUniformBlockBindings : 0;
  uint64_t dynamic_size = 0;
  for (uint32_t i = 0; i < info->poolSizeCount; i++) {
    const VkDescriptorPoolSize &s = info->pPoolSizes[i];
    const VkMutableDescriptorTypeListEXT *list =
        mutable_info && i < mutable_info->mutableDescriptorTypeListCount ? &mutable_info->pMutableDescriptorTypeLists[i]
                                                                         : nullptr;
    // Multiplied in 64 bits, as a count times a size can pass 32 bits. Dynamic descriptors are
    // summed apart because they are stored behind the set objects and not in the pool's descriptor
    // memory.
    const uint64_t bytes = uint64_t(s.descriptorCount) * pool_size_bytes(device, s.type, list);
    if (is_dynamic(s.type)) dynamic_size += bytes;
    else bo_size += bytes;
  }

  const bool freeable = info->flags & VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  // A linear pool reserves room for maxSets objects and the dynamic descriptors in advance. A
  // freeable pool allocates each set object separately and needs none.
  const uint64_t host_size = freeable ? 0 : uint64_t(info->maxSets) * sizeof(ko_descriptor_set) + dynamic_size;
  auto *pool = static_cast<ko_descriptor_pool *>(vk_object_zalloc(
      &device->vk, alloc, sizeof(ko_descriptor_pool) + host_size, VK_OBJECT_TYPE_DESCRIPTOR_POOL));
  if (!pool) return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
  list_inithead(&pool->desc_sets);
  if (!freeable) {
    // Linear pools carve set objects from the area right after the pool; a
    // pool with no room still marks itself linear by a non-null base.
    pool->host_memory_base = reinterpret_cast<uint8_t *>(pool + 1);
    pool->host_memory_ptr = pool->host_memory_base;
    pool->host_memory_end = pool->host_memory_base + host_size;
  }
  pool->size = bo_size;
  pool->max_entry_count = info->maxSets;

  if (bo_size) {
    // Vulkan does not let host-only sets be bound, so ordinary host memory is enough for them.
    if (info->flags & VK_DESCRIPTOR_POOL_CREATE_HOST_ONLY_BIT_EXT) {
      pool->host_bo = static_cast<uint8_t *>(
          vk_alloc2(&device->vk.alloc, alloc, bo_size, 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT));
      if (!pool->host_bo) {
        vk_object_free(&device->vk, alloc, pool);
        return VK_ERROR_OUT_OF_HOST_MEMORY;
      }
    } else {
      // The memory is mapped for the pool's whole life, since descriptor writes go straight
      // through the mapping. It is host-coherent, so they need no flush.
      VkResult r = ko_bo_init_new_explicit_iova(
          device, &pool->base, &pool->bo, bo_size, 0,
          VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
              VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
          KO_BO_ALLOC_ALLOW_DUMP, nullptr, "descriptor pool");
      if (r == VK_SUCCESS) r = ko_bo_map(device, pool->bo, nullptr);
      if (r != VK_SUCCESS) {
        // The buffer object exists already if only the mapping failed.
        if (pool->bo) ko_bo_finish(device, pool->bo);
        vk_object_free(&device->vk, alloc, pool);
        return r;
      }
    }
    // Starting at 32 instead of 0 keeps 0 free as the heap's sign of failure, which allocate_set
    // tests for.
    if (freeable) util_vma_heap_init(&pool->bo_heap, 32, bo_size);
  }
  if (ko_rmv_enabled(device)) ko_rmv_log_descriptor_pool_create(device, info, pool);
  *out = ko_descriptor_pool_to_handle(pool);
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL ko_DestroyDescriptorPool(VkDevice _device, VkDescriptorPool _pool,
                                                    const VkAllocationCallbacks *alloc) {
  // Destroying a null pool does nothing, as Vulkan requires.
  if (auto *pool = ko_descriptor_pool_from_handle(_pool)) destroy_pool(ko_device_from_handle(_device), pool, alloc);
}

VKAPI_ATTR VkResult VKAPI_CALL ko_ResetDescriptorPool(VkDevice _device, VkDescriptorPool _pool,
                                                      VkDescriptorPoolResetFlags) {
  reset_pool(ko_device_from_handle(_device), ko_descriptor_pool_from_handle(_pool));
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL ko_AllocateDescriptorSets(VkDevice _device, const VkDescriptorSetAllocateInfo *info,
                                                         VkDescriptorSet *sets) {
  auto *device = ko_device_from_handle(_device);
  auto *pool = ko_descriptor_pool_from_handle(info->descriptorPool);
  const auto *variable = vk_find_in<VkDescriptorSetVariableDescriptorCountAllocateInfo>(
      info->pNext, VK_STRUCTURE_TYPE_DESCRIPTOR_SET_VARIABLE_DESCRIPTOR_COUNT_ALLOCATE_INFO);
  VkResult result = VK_SUCCESS;
  uint32_t i = 0;
  for (; i < info->descriptorSetCount; i++) {
    // Without given counts, the variable-count binding of a layout gets 0 elements.
    const uint32_t v = variable && variable->descriptorSetCount ? variable->pDescriptorCounts[i] : 0;
    ko_descriptor_set *set = nullptr;
    result = allocate_set(device, pool, ko_descriptor_set_layout_from_handle(info->pSetLayouts[i]), v, &set);
    if (result != VK_SUCCESS) break;
    sets[i] = ko_descriptor_set_to_handle(set);
  }
  if (result == VK_SUCCESS) return VK_SUCCESS;
  // The call returns all sets or none, so the i sets made before the failure are released. Their
  // handles are read here and may be cleared only afterwards.
  for (uint32_t j = 0; j < i; j++) release_set(device, pool, ko_descriptor_set_from_handle(sets[j]));
  // Vulkan wants each output entry to be null after a failure, including those that were not
  // reached.
  for (uint32_t j = 0; j < info->descriptorSetCount; j++) sets[j] = VK_NULL_HANDLE;
  return result;
}

VKAPI_ATTR VkResult VKAPI_CALL ko_FreeDescriptorSets(VkDevice _device, VkDescriptorPool _pool, uint32_t count,
                                                     const VkDescriptorSet *sets) {
  auto *device = ko_device_from_handle(_device);
  auto *pool = ko_descriptor_pool_from_handle(_pool);
  // Null handles are skipped, since Vulkan allows them in the array.
  for (uint32_t i = 0; i < count; i++)
    if (auto *set = ko_descriptor_set_from_handle(sets[i])) release_set(device, pool, set);
  return VK_SUCCESS;
}
