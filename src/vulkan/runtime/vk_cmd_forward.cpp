// Older command forms rebuilt as their "2" or device-address forms and sent
// through the device dispatch table, so the driver implements one form.
#include <cstdlib>
#include <cstring>

#include "vulkan/runtime/vk_command_buffer.h"
#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_device.h"
#include "vulkan/runtime/vk_image.h"

namespace {

// Up to 8 elements on the stack, more from the heap.
template <typename T> struct temp_array {
  // The eight inline elements start without set values for plain C structures, while the heap
  // block from calloc starts zeroed. Callers therefore fill each element up to their count before
  // handing the array on, and must not rely on zeros.
  T inline_storage[8];
  T *data;
  // A count of 0 to 8 points data at the inline storage, so only larger counts can fail to
  // allocate. With n = 8 nothing is allocated; with n = 9 calloc is asked for nine elements, and a
  // failure leaves data null. A zero count still gives a non-null pointer, which some callers
  // replace with null themselves.
  explicit temp_array(uint32_t n) : data(n <= 8 ? inline_storage : static_cast<T *>(calloc(n, sizeof(T)))) {}
  ~temp_array() {
    // Only a heap block may be freed. After a failed calloc, data is null and free does nothing
    // with it.
    if (data != inline_storage) free(data);
  }
  // A copied object would keep a data pointer into the inline storage of its source, or free the
  // same heap block a second time, so copying is ruled out.
  temp_array(const temp_array &) = delete;
  temp_array &operator=(const temp_array &) = delete;
  // False only when the heap allocation failed, since the inline storage is never null. Callers
  // test this before the first write and return without forwarding the command.
  explicit operator bool() const { return data != nullptr; }
  T &operator[](uint32_t i) { return data[i]; }
};

// Every forwarder needs the driver's object behind the handle only to reach its device; the handle
// itself is passed on unchanged.
inline vk_command_buffer *cmd_of(VkCommandBuffer h) { return vk_command_buffer_from_handle(h); }
// The table is returned by reference, so no copy of it is made per command. Calling through it,
// instead of calling the vk_common function directly, lets an entry supplied by the driver take
// over at any step of a chain.
inline const vk_device_dispatch_table &disp(VkCommandBuffer h) { return cmd_of(h)->base.device->dispatch_table; }

// Turns a bind point into a stage mask, because the "2" forms of the descriptor commands take
// stage flags where the older ones take a bind point. Graphics and the compute fallback do not
// overlap: 0xdf has the 0x20 bit clear.
VkShaderStageFlags stages_of(VkPipelineBindPoint bp) {
  if (bp == VK_PIPELINE_BIND_POINT_GRAPHICS) return 0xdf;
  // This equality test has to come before the range test below. 1000134000 is also greater than
  // 1000133999, so with the two lines swapped it would return 0x3f00 instead of 0x40000020.
  if (uint32_t(bp) == 1000134000u) return 0x40000020;
  // Catches the remaining bind points with large extension values. Small values other than
  // graphics, such as VK_PIPELINE_BIND_POINT_COMPUTE, fall through to 0x20.
  if (uint32_t(bp) > 1000133999u) return 0x3f00;
  return 0x20;
}

// A resolved piece of a buffer: where it starts on the device, how many bytes it has, and the
// address flags stored on the buffer. The flags travel along because the address forms have no
// buffer handle from which a driver could look them up.
struct address_range {
  VkDeviceAddress address;
  VkDeviceSize size;
  VkAddressCommandFlagsKHR flags;
};

// The range of (buffer, offset, size); VK_WHOLE_SIZE runs to the end.
address_range range_of(VkBuffer handle, VkDeviceSize offset, VkDeviceSize size = VK_WHOLE_SIZE) {
  // Example: for a buffer of 1024 bytes at address A, offset 256 with VK_WHOLE_SIZE gives address
  // A + 256 and size 768, while an explicit size of 64 is passed on as 64. The offset must not be
  // larger than the buffer, since the subtraction is unsigned and would wrap to a huge size.
  vk_buffer *b = vk_buffer_from_handle(handle);
  // No buffer means address, size and flags are all zero, and the offset is ignored. Binding
  // commands depend on this for empty slots, where a bare offset would otherwise look like a real
  // address.
  if (!b) return {0, 0, 0};
  // An explicit size is not compared with the end of the buffer; it is taken as the caller gave
  // it.
  return {b->device_address + offset, size == VK_WHOLE_SIZE ? b->size - offset : size, b->address_flags};
}

// Drops the flags, which the address forms take as a separate field or argument. Callers must pass
// r.flags next to the range, or the driver loses what the buffer recorded.
VkDeviceAddressRangeKHR plain(const address_range &r) { return {r.address, r.size}; }
// The same range with a stride added, for commands that step through records. The size remains the
// byte size of the whole range, not of one record.
VkStridedDeviceAddressRangeKHR strided(const address_range &r, VkDeviceSize stride) {
  return {r.address, r.size, stride};
}

} // namespace

extern "C" {

// Copies, blits and resolves.

VKAPI_ATTR void VKAPI_CALL vk_common_CmdCopyBuffer(VkCommandBuffer commandBuffer, VkBuffer srcBuffer,
                                                   VkBuffer dstBuffer, uint32_t regionCount,
                                                   const VkBufferCopy *pRegions) {
  // First step of a two-step path. The regions are widened to VkBufferCopy2 here, and if the table
  // holds the common CmdCopyBuffer2 further down, that one turns them into address pairs for
  // CmdCopyMemoryKHR.
  temp_array<VkBufferCopy2> r(regionCount);
  // Nothing has been recorded at this point, so returning leaves the command buffer as it was.
  if (!r) return;
  // The regions gain only a structure type and a null pNext. Offsets and sizes are not resolved
  // yet, since the "2" form still names the buffers.
  for (uint32_t i = 0; i < regionCount; i++)
    r[i] = {VK_STRUCTURE_TYPE_BUFFER_COPY_2, nullptr, pRegions[i].srcOffset, pRegions[i].dstOffset, pRegions[i].size};
  // The info points into the temporary array, which ends with this function, so the target has to
  // read the regions during the call and must not keep the pointer.
  VkCopyBufferInfo2 info = {VK_STRUCTURE_TYPE_COPY_BUFFER_INFO_2, nullptr, srcBuffer, dstBuffer, regionCount, r.data};
  disp(commandBuffer).CmdCopyBuffer2(commandBuffer, &info);
}

} // extern "C"

// Image copies and resolves share their region layout.
template <typename Info, typename Region2, typename Region>
static void image_to_image(VkCommandBuffer cb, VkStructureType info_type, VkStructureType region_type,
                           VkImage src, VkImageLayout src_layout, VkImage dst, VkImageLayout dst_layout, uint32_t n,
                           const Region *regions, void(VKAPI_PTR *target)(VkCommandBuffer, const Info *)) {
  // The C linkage block is closed before this template and opened again after it, because C++ does
  // not allow a template to have C linkage.
  temp_array<Region2> r(n);
  if (!r) return;
  for (uint32_t i = 0; i < n; i++) {
    const auto &g = regions[i];
    // The initialiser is positional, so one line can fill both VkImageCopy2 and VkImageResolve2
    // only because their fields come in the same order. A region type with another order, such as
    // a blit with its pairs of offsets, cannot go through here.
    r[i] = {region_type, nullptr, g.srcSubresource, g.srcOffset, g.dstSubresource, g.dstOffset, g.extent};
  }
  // The info types are filled by position as well, which is why the blit info with its trailing
  // filter is built on its own.
  Info info = {info_type, nullptr, src, src_layout, dst, dst_layout, n, r.data};
  // The target is a table entry picked by the caller, so the copy and resolve paths differ only in
  // types, structure tags and this pointer.
  target(cb, &info);
}

extern "C" {

// Image copies have no address form to go on to, as both sides stay images. The path ends at
// CmdCopyImage2.
VKAPI_ATTR void VKAPI_CALL vk_common_CmdCopyImage(VkCommandBuffer commandBuffer, VkImage srcImage,
                                                  VkImageLayout srcImageLayout, VkImage dstImage,
                                                  VkImageLayout dstImageLayout, uint32_t regionCount,
                                                  const VkImageCopy *pRegions) {
  // Region2 appears in no function parameter and cannot be deduced, so it is named along with
  // Info. The old region type is deduced from pRegions. The two structure tags must match the two
  // named types, which the compiler does not check.
  image_to_image<VkCopyImageInfo2, VkImageCopy2>(commandBuffer, VK_STRUCTURE_TYPE_COPY_IMAGE_INFO_2,
                                                 VK_STRUCTURE_TYPE_IMAGE_COPY_2, srcImage, srcImageLayout, dstImage,
                                                 dstImageLayout, regionCount, pRegions,
                                                 disp(commandBuffer).CmdCopyImage2);
}

// Serves both directions, since a VkBufferImageCopy only pairs a place in the buffer with a place
// in the image and does not say which is the source. The caller must have checked that the array
// was allocated and has room for n elements.
static void buffer_image_regions(temp_array<VkBufferImageCopy2> &r, uint32_t n, const VkBufferImageCopy *g) {
  for (uint32_t i = 0; i < n; i++)
    r[i] = {VK_STRUCTURE_TYPE_BUFFER_IMAGE_COPY_2, nullptr, g[i].bufferOffset, g[i].bufferRowLength,
            g[i].bufferImageHeight, g[i].imageSubresource, g[i].imageOffset, g[i].imageExtent};
}

// The image layout sits in the info here, not in the regions. The common CmdCopyBufferToImage2
// later moves it into each region, where the address form expects it.
VKAPI_ATTR void VKAPI_CALL vk_common_CmdCopyBufferToImage(VkCommandBuffer commandBuffer, VkBuffer srcBuffer,
                                                          VkImage dstImage, VkImageLayout dstImageLayout,
                                                          uint32_t regionCount, const VkBufferImageCopy *pRegions) {
  // This array holds the "2" regions only. If the call goes on to the common
  // CmdCopyBufferToImage2, that function builds a second array for the address regions while this
  // one is still alive.
  temp_array<VkBufferImageCopy2> r(regionCount);
  if (!r) return;
  buffer_image_regions(r, regionCount, pRegions);
  // Source buffer first, then destination image and its layout. The opposite direction has a
  // different field order, so the two initialisers cannot be swapped or shared.
  VkCopyBufferToImageInfo2 info = {VK_STRUCTURE_TYPE_COPY_BUFFER_TO_IMAGE_INFO_2, nullptr, srcBuffer, dstImage,
                                   dstImageLayout, regionCount, r.data};
  disp(commandBuffer).CmdCopyBufferToImage2(commandBuffer, &info);
}

// Mirror of the buffer-to-image copy: the regions are converted by the same helper, and only the
// info and the table entry carry the direction.
VKAPI_ATTR void VKAPI_CALL vk_common_CmdCopyImageToBuffer(VkCommandBuffer commandBuffer, VkImage srcImage,
                                                          VkImageLayout srcImageLayout, VkBuffer dstBuffer,
                                                          uint32_t regionCount, const VkBufferImageCopy *pRegions) {
  temp_array<VkBufferImageCopy2> r(regionCount);
  if (!r) return;
  buffer_image_regions(r, regionCount, pRegions);
  // Here the layout belongs to the source image and therefore comes before the buffer.
  VkCopyImageToBufferInfo2 info = {VK_STRUCTURE_TYPE_COPY_IMAGE_TO_BUFFER_INFO_2, nullptr, srcImage, srcImageLayout,
                                   dstBuffer, regionCount, r.data};
  disp(commandBuffer).CmdCopyImageToBuffer2(commandBuffer, &info);
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdBlitImage(VkCommandBuffer commandBuffer, VkImage srcImage,
                                                  VkImageLayout srcImageLayout, VkImage dstImage,
                                                  VkImageLayout dstImageLayout, uint32_t regionCount,
                                                  const VkImageBlit *pRegions, VkFilter filter) {
  // Blits do not use image_to_image because a blit region has two corners for each side and no
  // extent, and its info carries a filter as well.
  temp_array<VkImageBlit2> r(regionCount);
  if (!r) return;
  for (uint32_t i = 0; i < regionCount; i++) {
    const auto &g = pRegions[i];
    // C++ cannot initialise an array member from another array, so the two corners of each side
    // are listed one by one. Their order matters: swapping the corners on one side would mirror
    // the result.
    r[i] = {VK_STRUCTURE_TYPE_IMAGE_BLIT_2, nullptr, g.srcSubresource, {g.srcOffsets[0], g.srcOffsets[1]},
            g.dstSubresource, {g.dstOffsets[0], g.dstOffsets[1]}};
  }
  // The filter applies to the whole blit, so it goes into the info once and not into the regions.
  VkBlitImageInfo2 info = {VK_STRUCTURE_TYPE_BLIT_IMAGE_INFO_2, nullptr, srcImage, srcImageLayout, dstImage,
                           dstImageLayout, regionCount, r.data, filter};
  disp(commandBuffer).CmdBlitImage2(commandBuffer, &info);
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdResolveImage(VkCommandBuffer commandBuffer, VkImage srcImage,
                                                     VkImageLayout srcImageLayout, VkImage dstImage,
                                                     VkImageLayout dstImageLayout, uint32_t regionCount,
                                                     const VkImageResolve *pRegions) {
  // Takes the same path as CmdCopyImage, with resolve types and tags. The entry passed at the end
  // must take a VkResolveImageInfo2, and the template checks that against the named Info type.
  image_to_image<VkResolveImageInfo2, VkImageResolve2>(commandBuffer, VK_STRUCTURE_TYPE_RESOLVE_IMAGE_INFO_2,
                                                       VK_STRUCTURE_TYPE_IMAGE_RESOLVE_2, srcImage, srcImageLayout,
                                                       dstImage, dstImageLayout, regionCount, pRegions,
                                                       disp(commandBuffer).CmdResolveImage2);
}

// Binding, dispatch, queries, descriptors and render passes.

VKAPI_ATTR void VKAPI_CALL vk_common_CmdBindVertexBuffers(VkCommandBuffer commandBuffer, uint32_t firstBinding,
                                                          uint32_t bindingCount, const VkBuffer *pBuffers,
                                                          const VkDeviceSize *pOffsets) {
  // The two null pointers stand for sizes and strides. In the common CmdBindVertexBuffers2, null
  // sizes make each binding run from its offset to the end of its buffer, and null strides leave
  // the set-stride field false, so the pipeline's strides are not replaced.
  disp(commandBuffer).CmdBindVertexBuffers2(commandBuffer, firstBinding, bindingCount, pBuffers, pOffsets, nullptr,
                                            nullptr);
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdBindIndexBuffer(VkCommandBuffer commandBuffer, VkBuffer buffer,
                                                        VkDeviceSize offset, VkIndexType indexType) {
  // The old form has no size, so VK_WHOLE_SIZE is passed. The common CmdBindIndexBuffer2 resolves
  // it through range_of to the bytes after the offset.
  disp(commandBuffer).CmdBindIndexBuffer2(commandBuffer, buffer, offset, VK_WHOLE_SIZE, indexType);
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdDispatch(VkCommandBuffer commandBuffer, uint32_t groupCountX,
                                                 uint32_t groupCountY, uint32_t groupCountZ) {
  // A plain dispatch is one whose base group is zero in all three directions. The base comes
  // before the counts in the argument list.
  disp(commandBuffer).CmdDispatchBase(commandBuffer, 0, 0, 0, groupCountX, groupCountY, groupCountZ);
}

// One physical device per logical device: nothing to select.
VKAPI_ATTR void VKAPI_CALL vk_common_CmdSetDeviceMask(VkCommandBuffer, uint32_t) {}

// An ordinary query equals the indexed form with index 0. Begin and end have to use the same
// index, so this zero and the one in CmdEndQuery must change together.
VKAPI_ATTR void VKAPI_CALL vk_common_CmdBeginQuery(VkCommandBuffer commandBuffer, VkQueryPool queryPool,
                                                   uint32_t query, VkQueryControlFlags flags) {
  disp(commandBuffer).CmdBeginQueryIndexedEXT(commandBuffer, queryPool, query, flags, 0);
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdEndQuery(VkCommandBuffer commandBuffer, VkQueryPool queryPool,
                                                 uint32_t query) {
  // Here the index directly follows the query, as an end takes no control flags.
  disp(commandBuffer).CmdEndQueryIndexedEXT(commandBuffer, queryPool, query, 0);
}

// The sets and dynamic offsets are passed on by pointer without copying, so the caller's arrays
// only need to live as long as this call.
VKAPI_ATTR void VKAPI_CALL vk_common_CmdBindDescriptorSets(VkCommandBuffer commandBuffer,
                                                           VkPipelineBindPoint pipelineBindPoint,
                                                           VkPipelineLayout layout, uint32_t firstSet,
                                                           uint32_t descriptorSetCount,
                                                           const VkDescriptorSet *pDescriptorSets,
                                                           uint32_t dynamicOffsetCount,
                                                           const uint32_t *pDynamicOffsets) {
  // The bind point is replaced by its stage mask. A compute bind, for example, arrives as 0x20,
  // and the target has to work out from the mask which binding state to change.
  VkBindDescriptorSetsInfo info = {VK_STRUCTURE_TYPE_BIND_DESCRIPTOR_SETS_INFO,
                                   nullptr,
                                   stages_of(pipelineBindPoint),
                                   layout,
                                   firstSet,
                                   descriptorSetCount,
                                   pDescriptorSets,
                                   dynamicOffsetCount,
                                   pDynamicOffsets};
  disp(commandBuffer).CmdBindDescriptorSets2(commandBuffer, &info);
}

// The stage flags are already in the form that the info needs, so unlike the descriptor commands
// nothing is converted. The value pointer still refers to the caller's memory.
VKAPI_ATTR void VKAPI_CALL vk_common_CmdPushConstants(VkCommandBuffer commandBuffer, VkPipelineLayout layout,
                                                      VkShaderStageFlags stageFlags, uint32_t offset, uint32_t size,
                                                      const void *pValues) {
  VkPushConstantsInfo info = {VK_STRUCTURE_TYPE_PUSH_CONSTANTS_INFO, nullptr, layout, stageFlags, offset, size,
                              pValues};
  disp(commandBuffer).CmdPushConstants2(commandBuffer, &info);
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdPushDescriptorSet(VkCommandBuffer commandBuffer,
                                                          VkPipelineBindPoint pipelineBindPoint,
                                                          VkPipelineLayout layout, uint32_t set,
                                                          uint32_t descriptorWriteCount,
                                                          const VkWriteDescriptorSet *pDescriptorWrites) {
  // Uses the same stage mask as CmdBindDescriptorSets, so pushed and bound sets for one bind point
  // reach the driver with equal stages.
  VkPushDescriptorSetInfo info = {VK_STRUCTURE_TYPE_PUSH_DESCRIPTOR_SET_INFO, nullptr, stages_of(pipelineBindPoint),
                                  layout, set, descriptorWriteCount, pDescriptorWrites};
  disp(commandBuffer).CmdPushDescriptorSet2(commandBuffer, &info);
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdPushDescriptorSetWithTemplate(
    VkCommandBuffer commandBuffer, VkDescriptorUpdateTemplate descriptorUpdateTemplate, VkPipelineLayout layout,
    uint32_t set, const void *pData) {
  // No stage mask is built here, because the old command has no bind point argument either; a
  // descriptor update template for push descriptors is created with one.
  VkPushDescriptorSetWithTemplateInfo info = {VK_STRUCTURE_TYPE_PUSH_DESCRIPTOR_SET_WITH_TEMPLATE_INFO, nullptr,
                                              descriptorUpdateTemplate, layout, set, pData};
  disp(commandBuffer).CmdPushDescriptorSetWithTemplate2(commandBuffer, &info);
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdSetDescriptorBufferOffsetsEXT(
    VkCommandBuffer commandBuffer, VkPipelineBindPoint pipelineBindPoint, VkPipelineLayout layout, uint32_t firstSet,
    uint32_t setCount, const uint32_t *pBufferIndices, const VkDeviceSize *pOffsets) {
  // The buffer index and offset arrays run in parallel, with setCount elements each, and are
  // handed over as they are. Only the bind point is translated.
  VkSetDescriptorBufferOffsetsInfoEXT info = {VK_STRUCTURE_TYPE_SET_DESCRIPTOR_BUFFER_OFFSETS_INFO_EXT,
                                              nullptr,
                                              stages_of(pipelineBindPoint),
                                              layout,
                                              firstSet,
                                              setCount,
                                              pBufferIndices,
                                              pOffsets};
  disp(commandBuffer).CmdSetDescriptorBufferOffsets2EXT(commandBuffer, &info);
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdBindDescriptorBufferEmbeddedSamplersEXT(VkCommandBuffer commandBuffer,
                                                                               VkPipelineBindPoint pipelineBindPoint,
                                                                               VkPipelineLayout layout, uint32_t set) {
  // Only the set number and the layout identify the embedded samplers, so there is no array and no
  // count to convert.
  VkBindDescriptorBufferEmbeddedSamplersInfoEXT info = {
      VK_STRUCTURE_TYPE_BIND_DESCRIPTOR_BUFFER_EMBEDDED_SAMPLERS_INFO_EXT, nullptr, stages_of(pipelineBindPoint),
      layout, set};
  disp(commandBuffer).CmdBindDescriptorBufferEmbeddedSamplers2EXT(commandBuffer, &info);
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdBeginRenderPass(VkCommandBuffer commandBuffer,
                                                        const VkRenderPassBeginInfo *pRenderPassBegin,
                                                        VkSubpassContents contents) {
  // The contents value is the only argument that the old form adds. The VkRenderPassBeginInfo has
  // the same type in both forms, so it passes through together with its own pNext chain.
  VkSubpassBeginInfo begin = {VK_STRUCTURE_TYPE_SUBPASS_BEGIN_INFO, nullptr, contents};
  disp(commandBuffer).CmdBeginRenderPass2(commandBuffer, pRenderPassBegin, &begin);
}

// Moving to the next subpass ends one and begins another, so the "2" form takes both structures.
VKAPI_ATTR void VKAPI_CALL vk_common_CmdNextSubpass(VkCommandBuffer commandBuffer, VkSubpassContents contents) {
  VkSubpassBeginInfo begin = {VK_STRUCTURE_TYPE_SUBPASS_BEGIN_INFO, nullptr, contents};
  // The end structure has no payload. It is still passed, because the "2" form takes a pointer to
  // it.
  VkSubpassEndInfo end = {VK_STRUCTURE_TYPE_SUBPASS_END_INFO, nullptr};
  disp(commandBuffer).CmdNextSubpass2(commandBuffer, &begin, &end);
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdEndRenderPass(VkCommandBuffer commandBuffer) {
  // Carries only its type and an empty pNext chain, since the old command has no arguments to
  // translate.
  VkSubpassEndInfo end = {VK_STRUCTURE_TYPE_SUBPASS_END_INFO, nullptr};
  disp(commandBuffer).CmdEndRenderPass2(commandBuffer, &end);
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdEndRendering(VkCommandBuffer commandBuffer) {
  // As with CmdEndRenderPass, the info is empty and exists to satisfy the newer signature.
  VkRenderingEndInfoKHR end = {VK_STRUCTURE_TYPE_RENDERING_END_INFO_KHR, nullptr};
  disp(commandBuffer).CmdEndRendering2KHR(commandBuffer, &end);
}

} // extern "C"

// Buffer and image queries.

extern "C" {

// Start of a two-step query: this wraps the handle, and the common GetBufferMemoryRequirements2
// then describes the buffer by its create info for GetDeviceBufferMemoryRequirements.
VKAPI_ATTR void VKAPI_CALL vk_common_GetBufferMemoryRequirements(VkDevice _device, VkBuffer buffer,
                                                                 VkMemoryRequirements *pMemoryRequirements) {
  vk_device *device = vk_device_from_handle(_device);
  VkBufferMemoryRequirementsInfo2 info = {VK_STRUCTURE_TYPE_BUFFER_MEMORY_REQUIREMENTS_INFO_2, nullptr, buffer};
  // The pNext is null, so the driver is asked only for size, alignment and memory type bits. Those
  // core values are all that the old output structure can hold.
  VkMemoryRequirements2 reqs = {VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2, nullptr, {}};
  device->dispatch_table.GetBufferMemoryRequirements2(_device, &info, &reqs);
  *pMemoryRequirements = reqs.memoryRequirements;
}

// Answers for an existing buffer by rebuilding the create info from its stored fields, so the
// driver needs only the query that works from a create info. The buffer handle must be valid, as
// it is dereferenced without the null check found in range_of.
VKAPI_ATTR void VKAPI_CALL vk_common_GetBufferMemoryRequirements2(VkDevice _device,
                                                                  const VkBufferMemoryRequirementsInfo2 *pInfo,
                                                                  VkMemoryRequirements2 *pMemoryRequirements) {
  vk_device *device = vk_device_from_handle(_device);
  vk_buffer *b = vk_buffer_from_handle(pInfo->buffer);
  // The full usage goes into this chained structure. The usage field of the create info below gets
  // the value cast to the narrower flag type, which would lose any higher bits, and Vulkan lets
  // the chained flags take the place of that field.
  VkBufferUsageFlags2CreateInfo usage2 = {VK_STRUCTURE_TYPE_BUFFER_USAGE_FLAGS_2_CREATE_INFO, nullptr, b->usage};
  // Sharing is given as exclusive with no queue families. Both this structure and usage2 are
  // locals, so the target must finish with them before it returns.
  VkBufferCreateInfo create = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                               &usage2,
                               b->create_flags,
                               b->size,
                               VkBufferUsageFlags(b->usage),
                               VK_SHARING_MODE_EXCLUSIVE,
                               0,
                               nullptr};
  VkDeviceBufferMemoryRequirements info = {VK_STRUCTURE_TYPE_DEVICE_BUFFER_MEMORY_REQUIREMENTS, nullptr, &create};
  // The caller's output structure is passed directly, so any structures chained to it reach the
  // driver, unlike in the older form above.
  device->dispatch_table.GetDeviceBufferMemoryRequirements(_device, &info, pMemoryRequirements);
}

// One binding becomes an array of length one. The result of BindBufferMemory2 is then the result
// for this buffer and can be returned as it is.
VKAPI_ATTR VkResult VKAPI_CALL vk_common_BindBufferMemory(VkDevice _device, VkBuffer buffer, VkDeviceMemory memory,
                                                          VkDeviceSize memoryOffset) {
  vk_device *device = vk_device_from_handle(_device);
  VkBindBufferMemoryInfo bind = {VK_STRUCTURE_TYPE_BIND_BUFFER_MEMORY_INFO, nullptr, buffer, memory, memoryOffset};
  return device->dispatch_table.BindBufferMemory2(_device, 1, &bind);
}

// Returns the same field that range_of adds offsets to, so addresses seen by the application agree
// with those in the forwarded commands. The buffer must not be null here.
VKAPI_ATTR VkDeviceAddress VKAPI_CALL vk_common_GetBufferDeviceAddress(VkDevice, const VkBufferDeviceAddressInfo *pInfo) {
  return vk_buffer_from_handle(pInfo->buffer)->device_address;
}

VKAPI_ATTR void VKAPI_CALL vk_common_GetImageSubresourceLayout(VkDevice _device, VkImage image,
                                                               const VkImageSubresource *pSubresource,
                                                               VkSubresourceLayout *pLayout) {
  vk_device *device = vk_device_from_handle(_device);
  // The subresource is copied by value into the wrapper, so the caller's structure is never handed
  // to the driver.
  VkImageSubresource2 sub = {VK_STRUCTURE_TYPE_IMAGE_SUBRESOURCE_2, nullptr, *pSubresource};
  VkSubresourceLayout2 layout = {VK_STRUCTURE_TYPE_SUBRESOURCE_LAYOUT_2, nullptr, {}};
  // The layout comes back in a local structure and only its core part is copied out, because the
  // old output type has no pNext.
  device->dispatch_table.GetImageSubresourceLayout2(_device, image, &sub, &layout);
  *pLayout = layout.subresourceLayout;
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_GetImageDrmFormatModifierPropertiesEXT(
    VkDevice, VkImage image, VkImageDrmFormatModifierPropertiesEXT *pProperties) {
  // Only the modifier is written. The type and pNext set by the caller remain untouched.
  pProperties->drmFormatModifier = vk_image_from_handle(image)->drm_format_modifier;
  return VK_SUCCESS;
}

// Capture and replay of descriptor data needs nothing saved.
VKAPI_ATTR VkResult VKAPI_CALL vk_common_GetBufferOpaqueCaptureDescriptorDataEXT(
    VkDevice, const VkBufferCaptureDescriptorDataInfoEXT *, void *) {
  // Reports success without writing through the data pointer, and the same holds for the four
  // functions below.
  return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL vk_common_GetImageOpaqueCaptureDescriptorDataEXT(
    VkDevice, const VkImageCaptureDescriptorDataInfoEXT *, void *) {
  return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL vk_common_GetImageViewOpaqueCaptureDescriptorDataEXT(
    VkDevice, const VkImageViewCaptureDescriptorDataInfoEXT *, void *) {
  return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL vk_common_GetSamplerOpaqueCaptureDescriptorDataEXT(
    VkDevice, const VkSamplerCaptureDescriptorDataInfoEXT *, void *) {
  return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL vk_common_GetAccelerationStructureOpaqueCaptureDescriptorDataEXT(
    VkDevice, const VkAccelerationStructureCaptureDescriptorDataInfoEXT *, void *) {
  return VK_SUCCESS;
}

// Buffer and offset forms to device-address forms.

VKAPI_ATTR void VKAPI_CALL vk_common_CmdBindIndexBuffer2(VkCommandBuffer commandBuffer, VkBuffer buffer,
                                                         VkDeviceSize offset, VkDeviceSize size,
                                                         VkIndexType indexType) {
  // Both index buffer forms meet here. For a null buffer the range and flags are zero, and the
  // index type is still passed on. For a real buffer VK_WHOLE_SIZE is already turned into bytes,
  // so the driver gets no special size value from this path.
  address_range r = range_of(buffer, offset, size);
  VkBindIndexBuffer3InfoKHR info = {VK_STRUCTURE_TYPE_BIND_INDEX_BUFFER_3_INFO_KHR, nullptr, plain(r), r.flags,
                                    indexType};
  disp(commandBuffer).CmdBindIndexBuffer3KHR(commandBuffer, &info);
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdBindVertexBuffers2(VkCommandBuffer commandBuffer, uint32_t firstBinding,
                                                           uint32_t bindingCount, const VkBuffer *pBuffers,
                                                           const VkDeviceSize *pOffsets, const VkDeviceSize *pSizes,
                                                           const VkDeviceSize *pStrides) {
  // One element for each binding, whether or not its slot has a buffer, so element i keeps
  // belonging to binding firstBinding + i.
  temp_array<VkBindVertexBuffer3InfoKHR> b(bindingCount);
  if (!b) return;
  for (uint32_t i = 0; i < bindingCount; i++) {
    // A null size array means the rest of the buffer for each binding, as does a VK_WHOLE_SIZE
    // entry within the array. The offsets have no such default and must be given whenever there
    // are bindings.
    address_range r = range_of(pBuffers[i], pOffsets[i], pSizes ? pSizes[i] : VK_WHOLE_SIZE);
    // A slot without a buffer gets stride 0 whatever pStrides holds, to go with its zero range.
    VkDeviceSize stride = pStrides && pBuffers[i] ? pStrides[i] : 0;
    // The set-stride field follows the array pointer and not the value, so a given stride of 0 is
    // still passed on as a stride to set, while a null array says to leave strides alone.
    b[i] = {VK_STRUCTURE_TYPE_BIND_VERTEX_BUFFER_3_INFO_KHR, nullptr, pStrides != nullptr, strided(r, stride),
            r.flags};
  }
  // With no bindings, b.data would point at unfilled inline storage, so null is passed instead.
  disp(commandBuffer).CmdBindVertexBuffers3KHR(commandBuffer, firstBinding, bindingCount,
                                               bindingCount ? b.data : nullptr);
}

// Shared by the plain, indexed and mesh indirect draws, which differ only in the table entry they
// call. The range runs from the offset to the end of the buffer and is not cut to the draws. For a
// 4096-byte buffer, offset 1024, 10 draws and stride 20, the size is 3072 and not 200.
static VkDrawIndirect2InfoKHR indirect_info(VkBuffer buffer, VkDeviceSize offset, uint32_t count, uint32_t stride) {
  address_range r = range_of(buffer, offset);
  return {VK_STRUCTURE_TYPE_DRAW_INDIRECT_2_INFO_KHR, nullptr, strided(r, stride), r.flags, count};
}

// Used when the draw count is itself read from a buffer. max_count is the upper limit given by the
// caller, not the count.
static VkDrawIndirectCount2InfoKHR indirect_count_info(VkBuffer buffer, VkDeviceSize offset, VkBuffer count_buffer,
                                                       VkDeviceSize count_offset, uint32_t max_count,
                                                       uint32_t stride) {
  // The two buffers may differ, so each range is resolved on its own and keeps its own flags. The
  // draw range needs a stride, while the count is a single value and goes as a plain range.
  address_range r = range_of(buffer, offset), c = range_of(count_buffer, count_offset);
  return {VK_STRUCTURE_TYPE_DRAW_INDIRECT_COUNT_2_INFO_KHR, nullptr, strided(r, stride), r.flags, plain(c), c.flags,
          max_count};
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdDrawIndirect(VkCommandBuffer commandBuffer, VkBuffer buffer,
                                                     VkDeviceSize offset, uint32_t drawCount, uint32_t stride) {
  // The structure lives on the stack and is passed by address, so the entry must record what it
  // needs before returning.
  VkDrawIndirect2InfoKHR info = indirect_info(buffer, offset, drawCount, stride);
  disp(commandBuffer).CmdDrawIndirect2KHR(commandBuffer, &info);
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdDrawIndexedIndirect(VkCommandBuffer commandBuffer, VkBuffer buffer,
                                                            VkDeviceSize offset, uint32_t drawCount, uint32_t stride) {
  VkDrawIndirect2InfoKHR info = indirect_info(buffer, offset, drawCount, stride);
  // The index buffer is not part of the info. It is the one bound earlier through
  // CmdBindIndexBuffer or its newer forms.
  disp(commandBuffer).CmdDrawIndexedIndirect2KHR(commandBuffer, &info);
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdDrawMeshTasksIndirectEXT(VkCommandBuffer commandBuffer, VkBuffer buffer,
                                                                 VkDeviceSize offset, uint32_t drawCount,
                                                                 uint32_t stride) {
  VkDrawIndirect2InfoKHR info = indirect_info(buffer, offset, drawCount, stride);
  disp(commandBuffer).CmdDrawMeshTasksIndirect2EXT(commandBuffer, &info);
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdDrawIndirectCount(VkCommandBuffer commandBuffer, VkBuffer buffer,
                                                          VkDeviceSize offset, VkBuffer countBuffer,
                                                          VkDeviceSize countBufferOffset, uint32_t maxDrawCount,
                                                          uint32_t stride) {
  // Argument order matters in this call: the draw buffer and its offset come first, then the count
  // buffer and its offset. Both pairs have the same types, so the compiler would accept them
  // swapped.
  VkDrawIndirectCount2InfoKHR info =
      indirect_count_info(buffer, offset, countBuffer, countBufferOffset, maxDrawCount, stride);
  disp(commandBuffer).CmdDrawIndirectCount2KHR(commandBuffer, &info);
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdDrawIndexedIndirectCount(VkCommandBuffer commandBuffer, VkBuffer buffer,
                                                                 VkDeviceSize offset, VkBuffer countBuffer,
                                                                 VkDeviceSize countBufferOffset,
                                                                 uint32_t maxDrawCount, uint32_t stride) {
  VkDrawIndirectCount2InfoKHR info =
      indirect_count_info(buffer, offset, countBuffer, countBufferOffset, maxDrawCount, stride);
  disp(commandBuffer).CmdDrawIndexedIndirectCount2KHR(commandBuffer, &info);
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdDrawMeshTasksIndirectCountEXT(VkCommandBuffer commandBuffer, VkBuffer buffer,
                                                                      VkDeviceSize offset, VkBuffer countBuffer,
                                                                      VkDeviceSize countBufferOffset,
                                                                      uint32_t maxDrawCount, uint32_t stride) {
  VkDrawIndirectCount2InfoKHR info =
      indirect_count_info(buffer, offset, countBuffer, countBufferOffset, maxDrawCount, stride);
  disp(commandBuffer).CmdDrawMeshTasksIndirectCount2EXT(commandBuffer, &info);
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdDispatchIndirect(VkCommandBuffer commandBuffer, VkBuffer buffer,
                                                         VkDeviceSize offset) {
  // An indirect dispatch reads one record, so there is no stride or count. The range still reaches
  // to the end of the buffer and may be longer than that record.
  address_range r = range_of(buffer, offset);
  VkDispatchIndirect2InfoKHR info = {VK_STRUCTURE_TYPE_DISPATCH_INDIRECT_2_INFO_KHR, nullptr, plain(r), r.flags};
  disp(commandBuffer).CmdDispatchIndirect2KHR(commandBuffer, &info);
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdBeginConditionalRenderingEXT(
    VkCommandBuffer commandBuffer, const VkConditionalRenderingBeginInfoEXT *pConditionalRenderingBegin) {
  // The old structure gives only a buffer and an offset, so the range is open to the end of the
  // buffer.
  address_range r = range_of(pConditionalRenderingBegin->buffer, pConditionalRenderingBegin->offset);
  // Two sets of flags are stored: r.flags describes the buffer's address, and the last field holds
  // the conditional rendering flags from the caller. They must stay in this order.
  VkConditionalRenderingBeginInfo2EXT info = {VK_STRUCTURE_TYPE_CONDITIONAL_RENDERING_BEGIN_INFO_2_EXT, nullptr,
                                              plain(r), r.flags, pConditionalRenderingBegin->flags};
  disp(commandBuffer).CmdBeginConditionalRendering2EXT(commandBuffer, &info);
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdBindTransformFeedbackBuffersEXT(VkCommandBuffer commandBuffer,
                                                                        uint32_t firstBinding, uint32_t bindingCount,
                                                                        const VkBuffer *pBuffers,
                                                                        const VkDeviceSize *pOffsets,
                                                                        const VkDeviceSize *pSizes) {
  temp_array<VkBindTransformFeedbackBuffer2InfoEXT> b(bindingCount);
  if (!b) return;
  for (uint32_t i = 0; i < bindingCount; i++) {
    // Offsets and sizes are both optional here. Without offsets a binding starts at 0, and without
    // sizes it takes what is left: for a 512-byte buffer at offset 128, that is 384 bytes.
    address_range r = range_of(pBuffers[i], pOffsets ? pOffsets[i] : 0, pSizes ? pSizes[i] : VK_WHOLE_SIZE);
    b[i] = {VK_STRUCTURE_TYPE_BIND_TRANSFORM_FEEDBACK_BUFFER_2_INFO_EXT, nullptr, plain(r), r.flags};
  }
  // As with vertex buffers, an empty list is passed as null and not as a pointer to unfilled
  // storage.
  disp(commandBuffer).CmdBindTransformFeedbackBuffers2EXT(commandBuffer, firstBinding, bindingCount,
                                                          bindingCount ? b.data : nullptr);
}

// Counter buffers of transform feedback; a null array stays null.
static void counter_ranges(temp_array<VkBindTransformFeedbackBuffer2InfoEXT> &b, uint32_t n, const VkBuffer *buffers,
                           const VkDeviceSize *offsets) {
  // The buffers array itself must not be null, which both callers check. A null entry inside it is
  // allowed and gives a zero range, so later counters keep their position.
  for (uint32_t i = 0; i < n; i++) {
    address_range r = range_of(buffers[i], offsets ? offsets[i] : 0);
    b[i] = {VK_STRUCTURE_TYPE_BIND_TRANSFORM_FEEDBACK_BUFFER_2_INFO_EXT, nullptr, plain(r), r.flags};
  }
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdBeginTransformFeedbackEXT(VkCommandBuffer commandBuffer,
                                                                  uint32_t firstCounterBuffer,
                                                                  uint32_t counterBufferCount,
                                                                  const VkBuffer *pCounterBuffers,
                                                                  const VkDeviceSize *pCounterBufferOffsets) {
  // The count matters only when there is an array. With a null pCounterBuffers and a count of 20,
  // the temporary array has size 0 and no heap memory is requested.
  temp_array<VkBindTransformFeedbackBuffer2InfoEXT> b(pCounterBuffers ? counterBufferCount : 0);
  if (!b) return;
  if (pCounterBuffers) counter_ranges(b, counterBufferCount, pCounterBuffers, pCounterBufferOffsets);
  // The count is forwarded even when the array is null, so the target must check the pointer
  // before reading elements.
  disp(commandBuffer).CmdBeginTransformFeedback2EXT(commandBuffer, firstCounterBuffer, counterBufferCount,
                                                    pCounterBuffers ? b.data : nullptr);
}

// Takes the same steps as the begin command, down to the null handling. The counters are resolved
// afresh from the arguments, as nothing is kept between begin and end.
VKAPI_ATTR void VKAPI_CALL vk_common_CmdEndTransformFeedbackEXT(VkCommandBuffer commandBuffer,
                                                                uint32_t firstCounterBuffer,
                                                                uint32_t counterBufferCount,
                                                                const VkBuffer *pCounterBuffers,
                                                                const VkDeviceSize *pCounterBufferOffsets) {
  temp_array<VkBindTransformFeedbackBuffer2InfoEXT> b(pCounterBuffers ? counterBufferCount : 0);
  if (!b) return;
  if (pCounterBuffers) counter_ranges(b, counterBufferCount, pCounterBuffers, pCounterBufferOffsets);
  disp(commandBuffer).CmdEndTransformFeedback2EXT(commandBuffer, firstCounterBuffer, counterBufferCount,
                                                  pCounterBuffers ? b.data : nullptr);
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdDrawIndirectByteCountEXT(VkCommandBuffer commandBuffer,
                                                                 uint32_t instanceCount, uint32_t firstInstance,
                                                                 VkBuffer counterBuffer,
                                                                 VkDeviceSize counterBufferOffset,
                                                                 uint32_t counterOffset, uint32_t vertexStride) {
  address_range r = range_of(counterBuffer, counterBufferOffset);
  // The single counter buffer uses the same structure as a transform feedback binding, passed by
  // address and not as an array.
  VkBindTransformFeedbackBuffer2InfoEXT info = {VK_STRUCTURE_TYPE_BIND_TRANSFORM_FEEDBACK_BUFFER_2_INFO_EXT, nullptr,
                                                plain(r), r.flags};
  // counterOffset and vertexStride are separate from the buffer offset, which is already part of
  // the address. Adding counterOffset to the range as well would apply it twice.
  disp(commandBuffer).CmdDrawIndirectByteCount2EXT(commandBuffer, instanceCount, firstInstance, &info, counterOffset,
                                                   vertexStride);
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdWriteBufferMarker2AMD(VkCommandBuffer commandBuffer,
                                                              VkPipelineStageFlags2 stage, VkBuffer dstBuffer,
                                                              VkDeviceSize dstOffset, uint32_t marker) {
  address_range r = range_of(dstBuffer, dstOffset);
  // The stage already has the wide flag type, so only the destination is converted. The range
  // extends to the end of the buffer although a marker is a single 32-bit value.
  VkMemoryMarkerInfoAMD info = {VK_STRUCTURE_TYPE_MEMORY_MARKER_INFO_AMD, nullptr, stage, plain(r), r.flags, marker};
  disp(commandBuffer).CmdWriteMarkerToMemoryAMD(commandBuffer, &info);
}

// Second step of buffer copies, reached directly or through CmdCopyBuffer. The address form names
// no buffers in its info, so both addresses are worked out for each region.
VKAPI_ATTR void VKAPI_CALL vk_common_CmdCopyBuffer2(VkCommandBuffer commandBuffer,
                                                    const VkCopyBufferInfo2 *pCopyBufferInfo) {
  uint32_t n = pCopyBufferInfo->regionCount;
  temp_array<VkDeviceMemoryCopyKHR> r(n);
  if (!r) return;
  for (uint32_t i = 0; i < n; i++) {
    const auto &g = pCopyBufferInfo->pRegions[i];
    // The region size is used for both sides, so source and destination ranges have equal length.
    // A region with source offset 0, destination offset 512 and size 256 becomes two 256-byte
    // ranges, the second starting 512 bytes into its buffer.
    address_range s = range_of(pCopyBufferInfo->srcBuffer, g.srcOffset, g.size);
    address_range d = range_of(pCopyBufferInfo->dstBuffer, g.dstOffset, g.size);
    // The flags are repeated in each region and kept apart for source and destination, because the
    // two buffers may have different ones.
    r[i] = {VK_STRUCTURE_TYPE_DEVICE_MEMORY_COPY_KHR, nullptr, plain(s), s.flags, plain(d), d.flags};
  }
  VkCopyDeviceMemoryInfoKHR info = {VK_STRUCTURE_TYPE_COPY_DEVICE_MEMORY_INFO_KHR, nullptr, n, r.data};
  disp(commandBuffer).CmdCopyMemoryKHR(commandBuffer, &info);
}

// Builds the address regions for both copy directions. The layout comes from the info of the "2"
// form and is repeated in each region, because the address form keeps it there.
static void memory_image_regions(temp_array<VkDeviceMemoryImageCopyKHR> &r, VkBuffer buffer, VkImageLayout layout,
                                 uint32_t n, const VkBufferImageCopy2 *g) {
  for (uint32_t i = 0; i < n; i++) {
    // The number of bytes used depends on format, row length, image height and extent. It is not
    // worked out here; the range simply runs to the end of the buffer.
    address_range a = range_of(buffer, g[i].bufferOffset);
    // Row length and image height are passed on unchanged, including zero, which in Vulkan means
    // tightly packed according to the image extent.
    r[i] = {VK_STRUCTURE_TYPE_DEVICE_MEMORY_IMAGE_COPY_KHR,
            nullptr,
            plain(a),
            a.flags,
            g[i].bufferRowLength,
            g[i].bufferImageHeight,
            g[i].imageSubresource,
            layout,
            g[i].imageOffset,
            g[i].imageExtent};
  }
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdCopyBufferToImage2(VkCommandBuffer commandBuffer,
                                                           const VkCopyBufferToImageInfo2 *pInfo) {
  temp_array<VkDeviceMemoryImageCopyKHR> r(pInfo->regionCount);
  if (!r) return;
  // The buffer is the source here, so the layout passed along is the destination image's.
  memory_image_regions(r, pInfo->srcBuffer, pInfo->dstImageLayout, pInfo->regionCount, pInfo->pRegions);
  // Only the image is left in the info, since the buffer now lives in the regions as addresses.
  // The same structure type serves both directions, so the direction is set only by the entry
  // called next.
  VkCopyDeviceMemoryImageInfoKHR info = {VK_STRUCTURE_TYPE_COPY_DEVICE_MEMORY_IMAGE_INFO_KHR, nullptr, pInfo->dstImage,
                                         pInfo->regionCount, r.data};
  disp(commandBuffer).CmdCopyMemoryToImageKHR(commandBuffer, &info);
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdCopyImageToBuffer2(VkCommandBuffer commandBuffer,
                                                           const VkCopyImageToBufferInfo2 *pInfo) {
  temp_array<VkDeviceMemoryImageCopyKHR> r(pInfo->regionCount);
  if (!r) return;
  // Buffer and image change roles compared with the function above: the destination buffer
  // supplies the addresses and the source image supplies the layout.
  memory_image_regions(r, pInfo->dstBuffer, pInfo->srcImageLayout, pInfo->regionCount, pInfo->pRegions);
  VkCopyDeviceMemoryImageInfoKHR info = {VK_STRUCTURE_TYPE_COPY_DEVICE_MEMORY_IMAGE_INFO_KHR, nullptr, pInfo->srcImage,
                                         pInfo->regionCount, r.data};
  disp(commandBuffer).CmdCopyImageToMemoryKHR(commandBuffer, &info);
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdUpdateBuffer(VkCommandBuffer commandBuffer, VkBuffer dstBuffer,
                                                     VkDeviceSize dstOffset, VkDeviceSize dataSize,
                                                     const void *pData) {
  // The data size doubles as the range size, so the destination range covers exactly the bytes
  // that are written.
  address_range r = range_of(dstBuffer, dstOffset, dataSize);
  VkDeviceAddressRangeKHR range = plain(r);
  // The range is passed by pointer, which is why it needs a named local. The size is given again
  // as an argument because it also measures the data behind pData.
  disp(commandBuffer).CmdUpdateMemoryKHR(commandBuffer, &range, r.flags, dataSize, pData);
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdFillBuffer(VkCommandBuffer commandBuffer, VkBuffer dstBuffer,
                                                   VkDeviceSize dstOffset, VkDeviceSize size, uint32_t data) {
  // VK_WHOLE_SIZE is allowed by the old command and is resolved here. Filling a 1024-byte buffer
  // from offset 16 reaches the driver as a range of 1008 bytes.
  address_range r = range_of(dstBuffer, dstOffset, size);
  VkDeviceAddressRangeKHR range = plain(r);
  disp(commandBuffer).CmdFillMemoryKHR(commandBuffer, &range, r.flags, data);
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdCopyQueryPoolResults(VkCommandBuffer commandBuffer, VkQueryPool queryPool,
                                                             uint32_t firstQuery, uint32_t queryCount,
                                                             VkBuffer dstBuffer, VkDeviceSize dstOffset,
                                                             VkDeviceSize stride, VkQueryResultFlags flags) {
  // The old command gives no size for the results, so the range ends where the buffer ends. The
  // caller has to make sure that queryCount results at the given stride fit in it.
  address_range r = range_of(dstBuffer, dstOffset);
  VkStridedDeviceAddressRangeKHR range = strided(r, stride);
  // The address flags come before the query result flags. Both are plain flag integers, so the
  // compiler would not notice if they were swapped.
  disp(commandBuffer).CmdCopyQueryPoolResultsToMemoryKHR(commandBuffer, queryPool, firstQuery, queryCount, &range,
                                                         r.flags, flags);
}

} // extern "C"
