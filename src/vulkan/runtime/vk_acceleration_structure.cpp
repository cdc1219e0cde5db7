// The common acceleration-structure object, build state, scratch layout and
// build sizes.
#include "vulkan/runtime/vk_acceleration_structure.h"

#include <algorithm>

#include "vulkan/runtime/radix_sort_vk.h"
#include "vulkan/runtime/vk_device.h"
#include "vulkan/runtime/vk_log.h"

bool vk_acceleration_struct_vtx_format_supported(VkFormat format) {
  switch (format) {
  case VK_FORMAT_R8G8_UNORM:
  case VK_FORMAT_R8G8_SNORM:
  case VK_FORMAT_R8G8B8A8_UNORM:
  case VK_FORMAT_R8G8B8A8_SNORM:
  case VK_FORMAT_A2B10G10R10_UNORM_PACK32:
  case VK_FORMAT_R16G16_UNORM:
  case VK_FORMAT_R16G16_SNORM:
  case VK_FORMAT_R16G16_SFLOAT:
  case VK_FORMAT_R16G16B16_SFLOAT:
  case VK_FORMAT_R16G16B16A16_UNORM:
  case VK_FORMAT_R16G16B16A16_SNORM:
  case VK_FORMAT_R16G16B16A16_SFLOAT:
  case VK_FORMAT_R32G32_SFLOAT:
  case VK_FORMAT_R32G32B32_SFLOAT:
  case VK_FORMAT_R32G32B32A32_SFLOAT: return true;
  default: return false;
  }
}

VkGeometryTypeKHR vk_get_as_geometry_type(const VkAccelerationStructureBuildGeometryInfoKHR *info) {
  if (!info->geometryCount) return VK_GEOMETRY_TYPE_TRIANGLES_KHR;
  return info->pGeometries ? info->pGeometries[0].geometryType : info->ppGeometries[0]->geometryType;
}

static uint32_t leaf_ir_size(const vk_acceleration_structure_build_state *state) {
  switch (vk_get_as_geometry_type(state->build_info)) {
  case VK_GEOMETRY_TYPE_AABBS_KHR: return sizeof(vk_ir_aabb_node);
  case VK_GEOMETRY_TYPE_INSTANCES_KHR: return sizeof(vk_ir_instance_node);
  default:
    return sizeof(vk_ir_triangle_node) + (state->pair_triangles ? sizeof(vk_ir_triangle_node_quad) : 0);
  }
}

static uint32_t round_down8(uint32_t v) { return v & ~7u; }

void vk_acceleration_structure_build_state_init(vk_acceleration_structure_build_state *state, vk_device *device,
                                                uint32_t leaf_count,
                                                const VkAccelerationStructureBuildGeometryInfoKHR *info,
                                                const vk_acceleration_structure_build_args *args) {
  const vk_acceleration_structure_build_ops *ops = device->as_build_ops;
  const VkDevice dev = vk_device_to_handle(device);
  state->build_info = info;
  state->leaf_node_count = leaf_count;
  state->internal_node_count = std::max(leaf_count, 2u) - 1;

  const bool bottom = info->type != VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR;
  const bool blas = info->type == VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR;
  const VkBuildAccelerationStructureFlagsKHR lbvh_flags =
      VK_BUILD_ACCELERATION_STRUCTURE_ALLOW_UPDATE_BIT_KHR | VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_BUILD_BIT_KHR;
  if (leaf_count <= 4 || (bottom && (info->flags & lbvh_flags)))
    state->internal_type = VK_INTERNAL_BUILD_TYPE_LBVH;
  else
    state->internal_type = VK_INTERNAL_BUILD_TYPE_PLOC;
  // Without update support an update request is a full build.
  if (info->mode == VK_BUILD_ACCELERATION_STRUCTURE_MODE_UPDATE_KHR && blas && args->updates_supported)
    state->internal_type = VK_INTERNAL_BUILD_TYPE_UPDATE;
  state->updateable =
      (info->flags & VK_BUILD_ACCELERATION_STRUCTURE_ALLOW_UPDATE_BIT_KHR) && blas && args->updates_supported;

  if (ops && ops->get_build_config) ops->get_build_config(dev, state);

  state->encode_key = uint32_t(state->updateable) * VK_BUILD_FLAG_UPDATEABLE |
                      uint32_t(args->propagate_cull_flags) * VK_BUILD_FLAG_PROPAGATE_CULL_FLAGS |
                      uint32_t(state->use_64bit_keys) * VK_BUILD_FLAG_64BIT_KEYS |
                      uint32_t(state->pair_triangles) * VK_BUILD_FLAG_PAIR_TRIANGLES;

  radix_sort_vk_memory_requirements req = {};
  const radix_sort_vk *rs = state->use_64bit_keys ? args->radix_sort_u64 : args->radix_sort;
  if (rs) radix_sort_vk_get_memory_requirements(rs, leaf_count, &req);

  const uint32_t type = state->internal_type;
  const uint32_t ploc = type == VK_INTERNAL_BUILD_TYPE_PLOC ? round_down8((leaf_count + 1023) / 128) : 0;
  const uint32_t lbvh =
      type == VK_INTERNAL_BUILD_TYPE_LBVH || type == VK_INTERNAL_BUILD_TYPE_UPDATE
          ? 16 * state->internal_node_count
          : 0;
  const uint32_t pairs = state->pair_triangles ? round_down8((leaf_count + 255) / 32) : 0;
  const uint32_t hploc = type == VK_INTERNAL_BUILD_TYPE_HPLOC ? 4 * state->internal_node_count : 0;

  vk_scratch_layout &l = state->scratch;
  uint32_t offset = 0;
  l.header_offset = offset;
  offset += sizeof(vk_ir_header);
  const uint32_t keyvals = static_cast<uint32_t>(req.keyvals_size);
  l.sort_buffer_offset[0] = offset;
  offset += keyvals;
  l.sort_buffer_offset[1] = offset;
  offset += keyvals;
  // The sort's internal memory and the hierarchy builders' scratch are
  // never live at once.
  l.sort_internal_offset = offset;
  l.ploc_prefix_sum_partition_offset = offset;
  l.lbvh_node_offset = offset;
  offset += std::max({static_cast<uint32_t>(req.internal_size), ploc, lbvh, pairs});
  l.hploc_ranges_offset = offset;
  offset += hploc;
  // The encoder's scratch follows the header over the dead sort regions.
  const uint32_t encode =
      ops && ops->get_encode_scratch_size ? static_cast<uint32_t>(ops->get_encode_scratch_size(dev, state)) : 0;
  offset = std::max(offset, static_cast<uint32_t>(sizeof(vk_ir_header)) + encode);
  l.ir_offset = offset;
  offset += leaf_ir_size(state) * leaf_count;
  l.internal_node_offset = offset;
  offset += sizeof(vk_ir_box_node) * state->internal_node_count;

  state->scratch_size = offset;
  state->update_scratch_size = offset;
  if (blas && args->updates_supported && ops && ops->get_update_scratch_size)
    state->update_scratch_size = static_cast<uint32_t>(ops->get_update_scratch_size(device, state));
}

void vk_get_as_build_sizes(VkDevice _device, VkAccelerationStructureBuildTypeKHR,
                           const VkAccelerationStructureBuildGeometryInfoKHR *info, const uint32_t *max_primitive_counts,
                           VkAccelerationStructureBuildSizesInfoKHR *sizes,
                           const vk_acceleration_structure_build_args *args) {
  VK_FROM_HANDLE(vk_device, device, _device);
  uint32_t leaf_count = 0;
  for (uint32_t i = 0; i < info->geometryCount; i++) leaf_count += max_primitive_counts[i];

  vk_acceleration_structure_build_state state = {};
  vk_acceleration_structure_build_state_init(&state, device, leaf_count, info, args);
  const vk_acceleration_structure_build_ops *ops = device->as_build_ops;
  sizes->accelerationStructureSize = ops && ops->get_as_size ? ops->get_as_size(_device, &state) : 0;
  sizes->buildScratchSize = state.scratch_size;
  sizes->updateScratchSize = state.update_scratch_size;
}

vk_ir_header vk_ir_header_initial() {
  vk_ir_header h = {};
  for (int i = 0; i < 3; i++) {
    h.min_bounds[i] = 0x7fffffff;
    h.max_bounds[i] = static_cast<int32_t>(0x80000000u);
  }
  h.dispatch_size_y = 1;
  h.dispatch_size_z = 1;
  h.sync_data.task_counts[0] = h.sync_data.task_counts[1] = 0xffffffffu;
  h.sync_data.current_phase_end_counter = 0xffffffffu;
  return h;
}

static VkResult create_as(vk_device *device, const VkAllocationCallbacks *alloc, vk_buffer *buffer, uint64_t address,
                          uint64_t offset, uint64_t size, VkAccelerationStructureKHR *out) {
  auto *as = static_cast<vk_acceleration_structure *>(
      vk_object_zalloc(device, alloc, sizeof(vk_acceleration_structure), VK_OBJECT_TYPE_ACCELERATION_STRUCTURE_KHR));
  if (!as) return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
  as->buffer = buffer;
  as->address = address;
  as->offset = offset;
  as->size = size;
  *out = vk_acceleration_structure_to_handle(as);
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_CreateAccelerationStructureKHR(VkDevice _device,
                                                                       const VkAccelerationStructureCreateInfoKHR *info,
                                                                       const VkAllocationCallbacks *alloc,
                                                                       VkAccelerationStructureKHR *out) {
  VK_FROM_HANDLE(vk_device, device, _device);
  VK_FROM_HANDLE(vk_buffer, buffer, info->buffer);
  // A captured address must be where the structure lands again.
  if (info->deviceAddress && info->deviceAddress != buffer->device_address + info->offset)
    return vk_error(device, VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS_KHR);
  return create_as(device, alloc, buffer, 0, info->offset, info->size, out);
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_CreateAccelerationStructure2KHR(
    VkDevice _device, const VkAccelerationStructureCreateInfo2KHR *info, const VkAllocationCallbacks *alloc,
    VkAccelerationStructureKHR *out) {
  VK_FROM_HANDLE(vk_device, device, _device);
  return create_as(device, alloc, nullptr, info->addressRange.address, 0, info->addressRange.size, out);
}

VKAPI_ATTR void VKAPI_CALL vk_common_DestroyAccelerationStructureKHR(VkDevice _device,
                                                                    VkAccelerationStructureKHR structure,
                                                                    const VkAllocationCallbacks *alloc) {
  VK_FROM_HANDLE(vk_device, device, _device);
  VK_FROM_HANDLE(vk_acceleration_structure, as, structure);
  if (!as) return;
  vk_object_free(device, alloc, as);
}

VKAPI_ATTR VkDeviceAddress VKAPI_CALL vk_common_GetAccelerationStructureDeviceAddressKHR(
    VkDevice, const VkAccelerationStructureDeviceAddressInfoKHR *info) {
  VK_FROM_HANDLE(vk_acceleration_structure, as, info->accelerationStructure);
  return vk_acceleration_structure_get_va(as);
}
