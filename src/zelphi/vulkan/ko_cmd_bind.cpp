// Binding commands: vertex and index buffers, descriptor sets with dynamic
// offsets, descriptor buffers, embedded samplers, push descriptors and push
// constants. Only vertex buffers write packets here (a small draw state);
// the rest is recording state that draws and dispatches turn into packets.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "util/log.h"
#include "vulkan/runtime/vk_alloc.h"
#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_log.h"
#include "zelphi/vulkan/ko_buffer.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_entrypoints.h"

namespace {

// Keeps track of what the application binds so that later draws and dispatches can pick it up.
// Descriptor state is held per bind point, 0 for graphics and 1 for compute; a bind stores set
// addresses there and raises dirty bits. Dynamic descriptors are patched in a host copy and then
// uploaded whole, while push descriptors are assembled in a host-side set, uploaded, and sent back
// through the ordinary bind path. Uploads take new memory from substream_cs each time, so draws
// already recorded keep the data they were recorded with. Failures are stored on the command
// buffer, as these commands return nothing.
constexpr uint32_t VFD_FETCH_BASE = 0xa010;
constexpr VkShaderStageFlags COMPUTE_STAGE = VK_SHADER_STAGE_COMPUTE_BIT;
constexpr VkShaderStageFlags GRAPHICS_STAGES = 0x1f;

uint32_t desc_dirty_bit(uint32_t bind_point) {
  // Only 1 means compute, matching the numbers for_each_bind_point hands out and the values of
  // VkPipelineBindPoint.
  return bind_point == 1 ? KO_CMD_DIRTY_COMPUTE_DESC_SETS : KO_CMD_DIRTY_DESC_SETS;
}

// Compute first, then graphics.
template <typename F> void for_each_bind_point(VkShaderStageFlags stages, F f) {
  // Both tests can hold in one call, so f may run twice and must not assume a single bind point.
  // Stage bits outside both masks cause no call.
  if (stages & COMPUTE_STAGE) f(1u);
  if (stages & GRAPHICS_STAGES) f(0u);
}

void record_failure(ko_cmd_buffer *cmd, VkResult r) {
  ko_cmd_set_error(cmd, vk_error(cmd, r));
}

// API misuse the driver catches: reported, and the recording fails.
void misuse(ko_cmd_buffer *cmd, const char *what) {
  ko_cmd_set_error(cmd, vk_errorf(cmd, VK_ERROR_UNKNOWN, "%s", what));
}

uint64_t range_size(const ko_buffer *buffer, VkDeviceSize offset, const VkDeviceSize *sizes, uint32_t k) {
  // A null array and VK_WHOLE_SIZE both mean the rest of the buffer: 1000 bytes bound at offset
  // 200 give 800.
  if (sizes && sizes[k] != VK_WHOLE_SIZE) return sizes[k];
  return buffer->vk.size - offset;
}

template <chip CHIP> void patch_storage_descriptor(uint32_t *d, uint64_t offset, bool ssbo_emulation) {
  if constexpr (CHIP == A8XX) {
    // The address spans 49 bits, 32 in d[0] and 17 in the low part of d[1]. Joining them first
    // lets a carry through: a low word of 0xfffffff0 plus 0x20 becomes 0x10 and the high part
    // rises by one. The other bits of d[1] are kept.
    const uint64_t a = (d[0] | uint64_t(d[1] & 0x1ffff) << 32) + offset;
    d[0] = uint32_t(a);
    d[1] = (d[1] & ~0x1ffffu) | (uint32_t(a >> 32) & 0x1ffff);
  } else {
    // The 8-bit field at bit 22 decides the unit of the start offset in d[2]: two values mean
    // steps of 2 or 4 bytes, anything else single bytes.
    const uint32_t f = (d[0] >> 22) & 0xff;
    const uint32_t shift = f == 0x18 ? 1 : f == 0x4b ? 2 : 0;
    // The current address is the base in d[4] and d[5] plus the start offset scaled to bytes, so
    // an offset already in the descriptor is carried over and not lost.
    const uint64_t old = (d[4] & 0xffffffe0u) + (uint64_t(d[5] & 0x1ffff) << 32) +
                         (uint64_t((d[2] >> 16) & 0x3f) << shift);
    const uint64_t a = old + offset;
    // The base is stored as a multiple of 64 and the remainder goes to d[2]. With a base of
    // 0x1000, a start field of 4, a shift of 2 and an offset of 0x50, the sum is 0x1060: the base
    // becomes 0x1040 and the field 0x20 >> 2 = 8.
    d[4] = (uint32_t(a) & 0xffffffc0u) | (d[4] & 0x1f);
    d[5] = (d[5] & ~0x1ffffu) | (uint32_t(a >> 32) & 0x1ffff);
    d[2] = (d[2] & ~(0x3fu << 16)) | (uint32_t((a & 0x3f) >> shift) << 16);
    // With emulation on, the full byte address is also kept in two further words, without the
    // split or the scaling.
    if (ssbo_emulation) {
      d[11] = uint32_t(a);
      d[12] = uint32_t(a >> 32);
    }
  }
}

bool is_dynamic(uint32_t type) {
  return type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC || type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC;
}

uint32_t dynamic_size_of(const ko_pipeline_layout *layout, uint32_t slot) {
  // Slots past the layout and slots with no set layout count as 0, so callers can add up sizes
  // without checking first.
  const ko_descriptor_set_layout *l = slot < layout->num_sets ? ko_pipeline_layout_set(layout, slot) : nullptr;
  return l ? l->dynamic_offset_size : 0;
}

bool ssbo_emulation(const ko_device *device) {
  return device->physical_device->compile_options & KO_COMPILE_SSBO_EMULATION;
}

} // namespace

VKAPI_ATTR void VKAPI_CALL ko_CmdBindVertexBuffers2(VkCommandBuffer commandBuffer, uint32_t first, uint32_t count,
                                                    const VkBuffer *buffers, const VkDeviceSize *offsets,
                                                    const VkDeviceSize *sizes, const VkDeviceSize *strides) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  ko_cmd_state &s = cmd->state;
  if (first + count > KO_MAX_VBS) {
    misuse(cmd, "vertex-buffer binding past the last one");
    return;
  }
  // A high-water mark that later binds never lower; it returns to 0 on reset or begin.
  s.max_vbs_bound = std::max(s.max_vbs_bound, first + count);
  if (strides) vk_cmd_set_vertex_binding_strides(&cmd->vk, first, count, strides);
  // Each binding takes four dwords, a packet header, a 64-bit address and a size. Binding 0 and 1
  // and later 4 and 5 makes the mark 6 and the state 24 dwords.
  s.vertex_buffers.size = uint16_t(4 * s.max_vbs_bound);
  ko_cs_memory mem;
  ko_cs cs = {};
  if (ko_cs_alloc(&cmd->substream_cs, 4 * s.max_vbs_bound, 1, &mem) == VK_SUCCESS) {
    ko_cs_init_external(&cs, cmd->device, mem.map, mem.map + 4 * s.max_vbs_bound, mem.iova, false);
    s.vertex_buffers.iova = mem.iova;
  } else {
    // The registers go to the sink; draws see no vertex buffers.
    record_failure(cmd, cmd->substream_cs.error != VK_SUCCESS ? cmd->substream_cs.error
                                                             : VK_ERROR_OUT_OF_DEVICE_MEMORY);
    cs.error = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    s.vertex_buffers.iova = 0;
  }
  for (uint32_t k = 0; k < count; k++) {
    ko_vertex_buffer &vb = s.vb[first + k];
    const ko_buffer *buffer = buffers ? ko_buffer_from_handle(buffers[k]) : nullptr;
    if (buffer) {
      vb.base = buffer->iova + offsets[k];
      vb.size = uint32_t(range_size(buffer, offsets[k], sizes, k));
    } else {
      // A null buffer is stored as address 0 and size 0, so its slot is still written and cannot
      // show an older binding.
      vb = {0, 0};
    }
  }
  // The new memory replaces the earlier draw state entirely, so every slot up to the mark is
  // written again, including those this call left alone.
  for (uint32_t i = 0; i < s.max_vbs_bound; i++) {
    ko_cs_emit_pkt4(&cs, VFD_FETCH_BASE + 4 * i, 3);
    ko_cs_emit_u64(&cs, s.vb[i].base);
    ko_cs_emit_dword(&cs, s.vb[i].size);
  }
  s.dirty |= KO_CMD_DIRTY_VERTEX_BUFFERS;
}

VKAPI_ATTR void VKAPI_CALL ko_CmdBindIndexBuffer2(VkCommandBuffer commandBuffer, VkBuffer _buffer,
                                                  VkDeviceSize offset, VkDeviceSize size, VkIndexType type) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  VK_FROM_HANDLE(ko_buffer, buffer, _buffer);
  ko_cmd_state &s = cmd->state;
  // This is the log2 of the index width in bytes, so it can serve as a shift: 0 for one byte, 1
  // for two, 2 for four.
  const uint32_t index_size = type == VK_INDEX_TYPE_UINT8 ? 0 : type == VK_INDEX_TYPE_UINT16 ? 1 : 2;
  vk_cmd_set_index_buffer_type(&cmd->vk, type);
  // With no buffer the index count is 0, and returning here keeps the size computation below from
  // dereferencing null.
  if (!buffer) {
    s.index_va = 0;
    s.max_index_count = 0;
    s.index_size = 0;
    return;
  }
  if (size == VK_WHOLE_SIZE) size = buffer->vk.size - offset;
  s.index_va = buffer->iova + offset;
  // Rounds down to whole indices: 101 bytes of 16-bit indices give 50.
  s.max_index_count = uint32_t(size >> index_size);
  s.index_size = index_size;
}

template <chip CHIP>
void ko_bind_descriptor_sets(ko_cmd_buffer *cmd, const VkBindDescriptorSetsInfo *info, uint32_t bind_point) {
  VK_FROM_HANDLE(ko_pipeline_layout, layout, info->layout);
  ko_device *device = cmd->device;
  ko_descriptor_state &d = cmd->state.descriptors[bind_point];
  const bool emulation = ssbo_emulation(device);
  if (!layout || info->firstSet + info->descriptorSetCount > KO_MAX_SETS) {
    misuse(cmd, "descriptor sets bound without a layout or past the last set");
    return;
  }
  d.max_sets_bound = std::max(d.max_sets_bound, info->firstSet + info->descriptorSetCount);
  uint32_t dyn = 0;
  // Dynamic descriptors of all sets lie one after another in set order, so this set's area starts
  // after those of the lower slots, whether or not they are bound in this call.
  for (uint32_t s = 0; s < info->firstSet; s++) dyn += dynamic_size_of(layout, s);
  uint32_t next_offset = 0;
  auto *dst_bytes = reinterpret_cast<uint8_t *>(d.dynamic_descriptors);
  for (uint32_t k = 0; k < info->descriptorSetCount; k++) {
    const uint32_t slot = info->firstSet + k;
    ko_descriptor_set *set = ko_descriptor_set_from_handle(info->pDescriptorSets[k]);
    d.sets[slot] = set;
    // An address of 0 marks the slot as having no set.
    d.set_iova[slot] = set ? set->va | 3 : 0;
    // Inline uniforms, and storage buffers under emulation, also reach shaders through constants,
    // so a new set makes the constants stale as well.
    if (emulation || (set && set->layout->has_inline_uniforms)) cmd->state.dirty |= KO_CMD_DIRTY_SHADER_CONSTS;
    if (set && set->layout->dynamic_offset_size) {
      const ko_descriptor_set_layout *sl = set->layout;
      uint32_t written = 0;
      for (uint32_t b = 0; b < sl->binding_count; b++) {
        const ko_descriptor_set_binding_layout &bl = sl->binding[b];
        if (!is_dynamic(bl.type)) continue;
        // Copies move whole dwords, so the size is rounded down to a multiple of 4.
        const uint32_t step = bl.size & ~3u;
        for (uint32_t e = 0; e < bl.array_size; e++) {
          // Offsets are consumed in binding order and then array order, running on across the sets
          // of the call. If the list is too short, the remaining descriptors get 0.
          const uint32_t offset = next_offset < info->dynamicOffsetCount ? info->pDynamicOffsets[next_offset] : 0;
          next_offset++;
          const uint32_t pos = (dyn & ~3u) + written;
          // Dynamic areas are bounded by the layout limits; stop rather than
          // write past the copy.
          if (pos + step > KO_MAX_DYNAMIC_DESCRIPTOR_BYTES) break;
          uint32_t *dst = reinterpret_cast<uint32_t *>(dst_bytes + pos);
          // The source is the set's unpatched copy, taken afresh on each bind. Patching the set
          // itself would add one bind's offset on top of the last.
          memcpy(dst, reinterpret_cast<const uint8_t *>(set->dynamic_descriptors) + bl.dynamic_offset_offset +
                          e * bl.size,
                 step);
          if (bl.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC) {
            uint64_t va;
            // A uniform descriptor has its address in the first 8 bytes. It goes through memcpy
            // because dst is only known to be dword-aligned.
            memcpy(&va, dst, 8);
            va += offset;
            memcpy(dst, &va, 8);
          } else if (bl.size >= KO_DESCRIPTOR_SIZE) {
            // An element may consist of several descriptors, and each full one needs the offset. i
            // counts bytes while dst counts dwords, hence i / 4.
            for (uint32_t i = 0; i + KO_DESCRIPTOR_SIZE <= step; i += KO_DESCRIPTOR_SIZE)
              patch_storage_descriptor<CHIP>(dst + i / 4, offset, emulation);
          }
          written += step;
        }
      }
    }
    // Advances by the size in the pipeline layout, not by what was written, so a null set still
    // takes up its room and later sets land where the layout puts them.
    dyn += dynamic_size_of(layout, slot);
  }
  if (dyn) {
    const int32_t reserved = device->physical_device->reserved_set_idx;
    if (reserved < 0) {
      // Without a reserved slot the dynamic descriptors cannot reach the
      // shaders; such devices do not offer dynamic buffers.
      static std::atomic<bool> warned;
      // exchange returns the previous value, so only the first caller logs, even with several
      // threads recording.
      if (!warned.exchange(true))
        zuna_log(ZUNA_LOG_WARNING, "KO", "dynamic descriptors bound without a reserved descriptor set");
    } else {
      // The uploaded size never shrinks while recording, so rebinding set 0 alone does not cut off
      // the descriptors of a higher set bound earlier.
      d.max_dynamic_offset_size = std::min(std::max(d.max_dynamic_offset_size, dyn), KO_MAX_DYNAMIC_DESCRIPTOR_BYTES);
      ko_cs_memory mem;
      // The request is in blocks of 16 dwords, rounded up: 100 bytes take (100 + 63) / 64 = 2
      // blocks.
      const VkResult r = ko_cs_alloc(&cmd->substream_cs, (d.max_dynamic_offset_size + 63) / 64, 16, &mem);
      if (r != VK_SUCCESS) {
        record_failure(cmd, r);
        return;
      }
      // The whole host copy is uploaded, not just the part changed here, because the reserved slot
      // points at a single block holding the dynamic descriptors of all sets.
      memcpy(mem.map, d.dynamic_descriptors, d.max_dynamic_offset_size);
      d.set_iova[reserved] = mem.iova | 3;
    }
  }
  cmd->state.dirty |= desc_dirty_bit(bind_point);
}

template <chip CHIP>
void ko_CmdBindDescriptorSets2KHR(VkCommandBuffer commandBuffer, const VkBindDescriptorSetsInfo *info) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  // Graphics and compute keep separate state, so a call naming both repeats the entire bind for
  // each, dynamic offsets included.
  for_each_bind_point(info->stageFlags, [&](uint32_t bp) { ko_bind_descriptor_sets<CHIP>(cmd, info, bp); });
}

VKAPI_ATTR void VKAPI_CALL ko_CmdBindDescriptorSets2(VkCommandBuffer commandBuffer,
                                                     const VkBindDescriptorSetsInfo *info) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  KO_CALL_CHIP(cmd->device, ko_CmdBindDescriptorSets2KHR, commandBuffer, info);
}

VKAPI_ATTR void VKAPI_CALL ko_CmdBindDescriptorBuffersEXT(VkCommandBuffer commandBuffer, uint32_t count,
                                                          const VkDescriptorBufferBindingInfoEXT *infos) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  // Bindings past KO_MAX_SETS are dropped. The addresses are only stored here and take effect
  // through ko_CmdSetDescriptorBufferOffsets2EXT.
  for (uint32_t k = 0; k < count && k < KO_MAX_SETS; k++) cmd->state.descriptor_buffer_iova[k] = infos[k].address;
}

VKAPI_ATTR void VKAPI_CALL ko_CmdSetDescriptorBufferOffsets2EXT(VkCommandBuffer commandBuffer,
                                                               const VkSetDescriptorBufferOffsetsInfoEXT *info) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  VK_FROM_HANDLE(ko_pipeline_layout, layout, info->layout);
  const bool emulation = ssbo_emulation(cmd->device);
  if (!layout || info->firstSet + info->setCount > KO_MAX_SETS)
    return misuse(cmd, "descriptor-buffer offsets without a layout or past the last set");
  for_each_bind_point(info->stageFlags, [&](uint32_t bp) {
    ko_descriptor_state &d = cmd->state.descriptors[bp];
    d.max_sets_bound = std::max(d.max_sets_bound, info->firstSet + info->setCount);
    for (uint32_t k = 0; k < info->setCount; k++) {
      const uint32_t slot = info->firstSet + k;
      // Indices past the end of the address array are clamped to its last entry, so the lookup
      // below stays in bounds.
      const uint32_t buffer = std::min(info->pBufferIndices[k], KO_MAX_SETS - 1);
      // The sum is formed now, so the buffers have to be bound beforehand; binding others later
      // leaves this slot's address as it is.
      d.set_iova[slot] = (info->pOffsets[k] + cmd->state.descriptor_buffer_iova[buffer]) | 3;
      const ko_descriptor_set_layout *sl = slot < layout->num_sets ? ko_pipeline_layout_set(layout, slot) : nullptr;
      if (emulation || (sl && sl->has_inline_uniforms)) cmd->state.dirty |= KO_CMD_DIRTY_SHADER_CONSTS;
    }
    cmd->state.dirty |= desc_dirty_bit(bp);
  });
}

VKAPI_ATTR void VKAPI_CALL
ko_CmdBindDescriptorBufferEmbeddedSamplers2EXT(VkCommandBuffer commandBuffer,
                                               const VkBindDescriptorBufferEmbeddedSamplersInfoEXT *info) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  VK_FROM_HANDLE(ko_pipeline_layout, layout, info->layout);
  if (!layout) return misuse(cmd, "embedded samplers bound without a layout");
  const ko_descriptor_set_layout *sl =
      info->set < layout->num_sets ? ko_pipeline_layout_set(layout, info->set) : nullptr;
  // The slot lookup gives null for a set outside the layout, so this one test covers a bad index,
  // a missing layout and a layout without embedded samplers.
  if (info->set >= KO_MAX_SETS || !sl || !sl->embedded_samplers)
    return misuse(cmd, "embedded samplers bound for a set layout without them");
  for_each_bind_point(info->stageFlags, [&](uint32_t bp) {
    ko_descriptor_state &d = cmd->state.descriptors[bp];
    d.max_sets_bound = std::max(d.max_sets_bound, info->set + 1);
    // The samplers live in memory owned by the set layout, so nothing is copied and the layout has
    // to outlive the use.
    d.set_iova[info->set] = sl->embedded_samplers->iova | 3;
    cmd->state.dirty |= desc_dirty_bit(bp);
  });
}

namespace {

// Steps 1, 2 and 4 of a push around `write`, which fills the host copy.
template <typename W>
void push_descriptor_set(ko_cmd_buffer *cmd, VkPipelineLayout _layout, uint32_t slot, uint32_t bind_point, W write) {
  VK_FROM_HANDLE(ko_pipeline_layout, layout, _layout);
  ko_device *device = cmd->device;
  if (!layout) return misuse(cmd, "push descriptors without a layout");
  ko_descriptor_set_layout *sl = slot < layout->num_sets ? ko_pipeline_layout_set(layout, slot) : nullptr;
  if (!sl) return misuse(cmd, "push descriptors for a set the layout does not have");
  ko_descriptor_state &d = cmd->state.descriptors[bind_point];
  ko_descriptor_set &set = d.push_set;
  ko_cs_memory mem;
  // Allocated before anything else changes, so a failure here leaves the push set and its host
  // copy as they were.
  VkResult r = ko_cs_alloc(&cmd->substream_cs, (sl->size + 63) / 64, 16, &mem);
  if (r != VK_SUCCESS) return record_failure(cmd, r);
  // The push set holds a reference on its layout, swapped only when the layout differs.
  // ko_cmd_release_push_sets drops the last one.
  if (set.layout != sl) {
    if (set.layout) vk_descriptor_set_layout_unref(&device->vk, &set.layout->vk);
    vk_descriptor_set_layout_ref(&sl->vk);
    set.layout = sl;
  }
  // Checked on every push: a failed growth must not let a later push with
  // the same layout write past the old buffer.
  if (d.push_set_host_size < sl->size) {
    void *grown = vk_alloc(&device->vk.alloc, sl->size, 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    if (!grown) return record_failure(cmd, VK_ERROR_OUT_OF_HOST_MEMORY);
    // Old contents move over because pushes add up: one that writes only binding 1 must still
    // upload the binding 0 of an earlier push.
    if (set.mapped_ptr) memcpy(grown, set.mapped_ptr, d.push_set_host_size);
    vk_free(&device->vk.alloc, set.mapped_ptr);
    set.mapped_ptr = static_cast<uint32_t *>(grown);
    d.push_set_host_size = sl->size;
  }
  set.size = sl->size;
  write(&set);
  // The callback fills host memory only, and the finished set is then copied in full. Writing in
  // place of the last upload would change descriptors that recorded draws still use.
  memcpy(mem.map, set.mapped_ptr, sl->size);
  set.va = mem.iova;
  const VkDescriptorSet handle = ko_descriptor_set_to_handle(&set);
  // Going through the regular bind gives the pushed set the same slot, address and dirty handling
  // as any other. va has to be set by then, since the bind reads it.
  vk_common_CmdBindDescriptorSets(ko_cmd_buffer_to_handle(cmd), VkPipelineBindPoint(bind_point), _layout, slot, 1,
                                  &handle, 0, nullptr);
}

} // namespace

template <chip CHIP>
void ko_push_descriptor_set(ko_cmd_buffer *cmd, const VkPushDescriptorSetInfo *info, uint32_t bind_point) {
  push_descriptor_set(cmd, info->layout, info->set, bind_point, [&](ko_descriptor_set *set) {
    ko_update_descriptor_sets(cmd->device, set, info->descriptorWriteCount, info->pDescriptorWrites, 0, nullptr);
  });
}

template <chip CHIP>
void ko_CmdPushDescriptorSet2KHR(VkCommandBuffer commandBuffer, const VkPushDescriptorSetInfo *info) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  // Each bind point owns a push set, so a push for both is written and uploaded twice.
  for_each_bind_point(info->stageFlags, [&](uint32_t bp) { ko_push_descriptor_set<CHIP>(cmd, info, bp); });
}

template <chip CHIP>
void ko_CmdPushDescriptorSetWithTemplate2KHR(VkCommandBuffer commandBuffer,
                                             const VkPushDescriptorSetWithTemplateInfo *info) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  VK_FROM_HANDLE(ko_descriptor_update_template, templ, info->descriptorUpdateTemplate);
  // The bind point comes from the template here, as the info structure carries no stage flags, so
  // a single push is enough.
  push_descriptor_set(cmd, info->layout, info->set, templ->bind_point, [&](ko_descriptor_set *set) {
    ko_update_descriptor_set_with_template(cmd->device, set, templ, info->pData);
  });
}

VKAPI_ATTR void VKAPI_CALL ko_CmdPushDescriptorSet2(VkCommandBuffer commandBuffer,
                                                    const VkPushDescriptorSetInfo *info) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  KO_CALL_CHIP(cmd->device, ko_CmdPushDescriptorSet2KHR, commandBuffer, info);
}

VKAPI_ATTR void VKAPI_CALL ko_CmdPushDescriptorSetWithTemplate2(VkCommandBuffer commandBuffer,
                                                                const VkPushDescriptorSetWithTemplateInfo *info) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  KO_CALL_CHIP(cmd->device, ko_CmdPushDescriptorSetWithTemplate2KHR, commandBuffer, info);
}

VKAPI_ATTR void VKAPI_CALL ko_CmdPushConstants2(VkCommandBuffer commandBuffer, const VkPushConstantsInfo *info) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  // Testing the offset first keeps the subtraction from wrapping. With a limit of 256, offset 200
  // leaves room for 56 bytes, so a size of 60 is refused.
  if (info->offset > KO_MAX_PUSH_CONSTANTS_SIZE || info->size > KO_MAX_PUSH_CONSTANTS_SIZE - info->offset)
    return misuse(cmd, "push constants past the push-constant area");
  // Only the given range changes; constants pushed earlier at other offsets stay in place.
  memcpy(cmd->push_constants + info->offset, info->pValues, info->size);
  cmd->state.dirty |= KO_CMD_DIRTY_SHADER_CONSTS;
}

void ko_cmd_release_push_sets(ko_cmd_buffer *cmd) {
  // Reset and destroy both come here. It has to run before ko_cmd_buffer_begin zeroes the state,
  // which would lose the layout reference and the host allocation.
  for (ko_descriptor_state &d : cmd->state.descriptors) {
    ko_descriptor_set &set = d.push_set;
    if (set.layout) vk_descriptor_set_layout_unref(&cmd->device->vk, &set.layout->vk);
    vk_free(&cmd->device->vk.alloc, set.mapped_ptr);
    memset(&set, 0, sizeof(set));
    // The memset also wipes the object type, which an embedded set never gets from a normal object
    // constructor, so it is put back by hand.
    set.base.type = VK_OBJECT_TYPE_DESCRIPTOR_SET;
    // A pushed set is recorded in this table as a pointer into the command buffer itself, so the
    // entries are cleared along with it.
    memset(d.sets, 0, sizeof(d.sets));
    d.push_set_host_size = 0;
    d.max_sets_bound = 0;
    d.max_dynamic_offset_size = 0;
  }
  cmd->state.max_vbs_bound = 0;
}

#define KO_BIND_INSTANTIATE(CHIP)                                                                                 \
  template void ko_bind_descriptor_sets<CHIP>(ko_cmd_buffer *, const VkBindDescriptorSetsInfo *, uint32_t);        \
  template void ko_push_descriptor_set<CHIP>(ko_cmd_buffer *, const VkPushDescriptorSetInfo *, uint32_t);
KO_BIND_INSTANTIATE(A6XX)
KO_BIND_INSTANTIATE(A7XX)
KO_BIND_INSTANTIATE(A8XX)
