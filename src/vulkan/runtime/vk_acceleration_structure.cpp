// The common acceleration-structure object, build state, scratch layout,
// build sizes and the recorded build.
#include "vulkan/runtime/vk_acceleration_structure.h"

#include <algorithm>
#include <iterator>

#include "vulkan/runtime/bvh_spv.h"
#include "vulkan/runtime/radix_sort_vk.h"
#include "vulkan/runtime/vk_alloc.h"
#include "vulkan/runtime/vk_command_buffer.h"
#include "vulkan/runtime/vk_device.h"
#include "vulkan/runtime/vk_log.h"
#include "vulkan/runtime/vk_meta.h"

// Sizes and records acceleration-structure builds, and creates the objects that hold them. One
// state initialiser picks the builder and lays out the scratch memory for both the size query and
// the recorded build, so the two must keep using it to agree on offsets. Recording runs leaves,
// Morton codes and the sort, then the chosen hierarchy builder, and leaves the final encoding to
// the driver's hooks. Builds in a batch are grouped by shader variant to save pipeline binds, and
// the stage_done mark in each state carries that grouping. The mark must be clear again whenever a
// stage ends.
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

// The first geometry stands for the whole build, as Vulkan requires one type within a bottom-level
// structure. An empty build reports triangles, which keeps the array from being read.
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

// Clears the low three bits. Callers add slack before dividing, so the effect is eight bytes per
// started block.
static uint32_t round_down8(uint32_t v) { return v & ~7u; }

void vk_acceleration_structure_build_state_init(vk_acceleration_structure_build_state *state, vk_device *device,
                                                uint32_t leaf_count,
                                                const VkAccelerationStructureBuildGeometryInfoKHR *info,
                                                const vk_acceleration_structure_build_args *args) {
  const vk_acceleration_structure_build_ops *ops = device->as_build_ops;
  const VkDevice dev = vk_device_to_handle(device);
  state->build_info = info;
  state->leaf_node_count = leaf_count;
  // At least one internal node is reserved, even for an empty build: 0, 1 and 2 leaves give 1, and
  // 5 leaves give 4.
  state->internal_node_count = std::max(leaf_count, 2u) - 1;

  // A generic-type structure counts as bottom for choosing the builder but not as blas, so it does
  // not become an update or updateable.
  const bool bottom = info->type != VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR;
  const bool blas = info->type == VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR;
  const VkBuildAccelerationStructureFlagsKHR lbvh_flags =
      VK_BUILD_ACCELERATION_STRUCTURE_ALLOW_UPDATE_BIT_KHR | VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_BUILD_BIT_KHR;
  // Tiny builds use LBVH whatever their flags. Larger ones use it only when they are not top-level
  // and ask for updates or a fast build; the rest get PLOC.
  if (leaf_count <= 4 || (bottom && (info->flags & lbvh_flags)))
    state->internal_type = VK_INTERNAL_BUILD_TYPE_LBVH;
  else
    state->internal_type = VK_INTERNAL_BUILD_TYPE_PLOC;
  // Without update support an update request is a full build.
  if (info->mode == VK_BUILD_ACCELERATION_STRUCTURE_MODE_UPDATE_KHR && blas && args->updates_supported)
    state->internal_type = VK_INTERNAL_BUILD_TYPE_UPDATE;
  state->updateable =
      (info->flags & VK_BUILD_ACCELERATION_STRUCTURE_ALLOW_UPDATE_BIT_KHR) && blas && args->updates_supported;

  // The driver adjusts its choices here, and nothing above selects HPLOC, 64-bit keys or paired
  // triangles. It has to run before the key, the sort requirements and the layout, because all
  // three are derived from these fields.
  if (ops && ops->get_build_config) ops->get_build_config(dev, state);

  state->encode_key = uint32_t(state->updateable) * VK_BUILD_FLAG_UPDATEABLE |
                      uint32_t(args->propagate_cull_flags) * VK_BUILD_FLAG_PROPAGATE_CULL_FLAGS |
                      uint32_t(state->use_64bit_keys) * VK_BUILD_FLAG_64BIT_KEYS |
                      uint32_t(state->pair_triangles) * VK_BUILD_FLAG_PAIR_TRIANGLES;

  // Stays zero when the matching sort is absent, so the sort regions then take no space.
  radix_sort_vk_memory_requirements req = {};
  const radix_sort_vk *rs = state->use_64bit_keys ? args->radix_sort_u64 : args->radix_sort;
  if (rs) radix_sort_vk_get_memory_requirements(rs, leaf_count, &req);

  const uint32_t type = state->internal_type;
  // Eight bytes for each started block of 1024 leaves. For 1025 leaves, 2048 / 128 is 16, enough
  // for two blocks; for 1 leaf it is 8. record_ploc dispatches one group per such block, so the
  // two block sizes must change together.
  const uint32_t ploc = type == VK_INTERNAL_BUILD_TYPE_PLOC ? round_down8((leaf_count + 1023) / 128) : 0;
  const uint32_t lbvh =
      type == VK_INTERNAL_BUILD_TYPE_LBVH || type == VK_INTERNAL_BUILD_TYPE_UPDATE
          ? 16 * state->internal_node_count
          : 0;
  // The same scheme with blocks of 256 leaves: 257 leaves give 512 / 32 = 16 bytes.
  const uint32_t pairs = state->pair_triangles ? round_down8((leaf_count + 255) / 32) : 0;
  const uint32_t hploc = type == VK_INTERNAL_BUILD_TYPE_HPLOC ? 4 * state->internal_node_count : 0;

  vk_scratch_layout &l = state->scratch;
  uint32_t offset = 0;
  l.header_offset = offset;
  offset += sizeof(vk_ir_header);
  const uint32_t keyvals = static_cast<uint32_t>(req.keyvals_size);
  // Two buffers of equal size, because each sort pass reads one and writes the other. Which one
  // ends up holding the result is kept in sorted_ids_offset.
  l.sort_buffer_offset[0] = offset;
  offset += keyvals;
  l.sort_buffer_offset[1] = offset;
  offset += keyvals;
  // The sort's internal memory and the hierarchy builders' scratch are
  // never live at once.
  l.sort_internal_offset = offset;
  l.ploc_prefix_sum_partition_offset = offset;
  l.lbvh_node_offset = offset;
  // One region sized for its largest user, since the three offsets above are the same address.
  offset += std::max({static_cast<uint32_t>(req.internal_size), ploc, lbvh, pairs});
  // Kept out of the shared region because the recorded build fills these slots before the sort
  // runs; overlapping them with the sort's internal memory would destroy the fill.
  l.hploc_ranges_offset = offset;
  offset += hploc;
  // The encoder's scratch follows the header over the dead sort regions.
  const uint32_t encode =
      ops && ops->get_encode_scratch_size ? static_cast<uint32_t>(ops->get_encode_scratch_size(dev, state)) : 0;
  // Grows the offset only if the encoder needs more than the regions before it. The leaves and
  // internal nodes start after this point, so encoder scratch does not overwrite the nodes it is
  // encoding.
  offset = std::max(offset, static_cast<uint32_t>(sizeof(vk_ir_header)) + encode);
  l.ir_offset = offset;
  // Leaves come first and the box nodes follow directly. The shaders receive that distance through
  // internal_base.
  offset += leaf_ir_size(state) * leaf_count;
  l.internal_node_offset = offset;
  offset += sizeof(vk_ir_box_node) * state->internal_node_count;

  state->scratch_size = offset;
  // An update needs as much as a full build unless the driver states its own figure.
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
  // Sums the caller's upper limits, so the sizes cover a build with the maximum count in every
  // geometry. Recording later uses the real primitive counts.
  for (uint32_t i = 0; i < info->geometryCount; i++) leaf_count += max_primitive_counts[i];

  vk_acceleration_structure_build_state state = {};
  vk_acceleration_structure_build_state_init(&state, device, leaf_count, info, args);
  const vk_acceleration_structure_build_ops *ops = device->as_build_ops;
  // The final size depends on the driver's encoding; without the hook it is reported as 0.
  sizes->accelerationStructureSize = ops && ops->get_as_size ? ops->get_as_size(_device, &state) : 0;
  sizes->buildScratchSize = state.scratch_size;
  sizes->updateScratchSize = state.update_scratch_size;
}

// The bounds start inverted, minimum at the largest integer and maximum at the smallest, so the
// first box merged in replaces both. Starting from zero would pull the origin into every scene's
// bounds.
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

// Serves both creation calls. An object is described either by a buffer with an offset, leaving
// address at 0, or by a plain address with no buffer. The buffer is referenced, not owned, so
// destroying the structure leaves it alone.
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
  // Vulkan allows destroying a null handle.
  if (!as) return;
  vk_object_free(device, alloc, as);
}

VKAPI_ATTR VkDeviceAddress VKAPI_CALL vk_common_GetAccelerationStructureDeviceAddressKHR(
    VkDevice, const VkAccelerationStructureDeviceAddressInfoKHR *info) {
  VK_FROM_HANDLE(vk_acceleration_structure, as, info->accelerationStructure);
  return vk_acceleration_structure_get_va(as);
}

// The build: the stages record through the device's dispatch table and
// hooks; pipelines come from the meta cache, one bind per stage and masked
// key.

namespace {

void memory_barrier(VkCommandBuffer cmd, VkPipelineStageFlags src, VkPipelineStageFlags dst, VkAccessFlags src_access,
                    VkAccessFlags dst_access) {
  const vk_device *device = vk_command_buffer_from_handle(cmd)->base.device;
  const VkMemoryBarrier b = {VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, src_access, dst_access};
  device->dispatch_table.CmdPipelineBarrier(cmd, src, dst, 0, 1, &b, 0, nullptr, 0, nullptr);
}

struct build_stage {
  uint32_t meta_key;
  const uint32_t *spv;
  uint32_t spv_size;
  uint32_t push_size;
  bool invocations; // dispatched by invocation count
  // The bits of encode_key that this stage's shader has variants for. States that differ only in
  // other bits share one pipeline bind.
  uint32_t key_mask;
  uint32_t marker;
};

// Borrowed pointers for one recording call. The states array is shared by the stages, which
// communicate through its fields.
struct build_ctx {
  VkCommandBuffer cmd;
  vk_device *device;
  vk_meta_device *meta;
  const vk_acceleration_structure_build_args *args;
  vk_acceleration_structure_build_state *states;
  uint32_t count;

  const vk_device_dispatch_table &d() const { return device->dispatch_table; }
  const vk_acceleration_structure_build_ops *ops() const { return device->as_build_ops; }
  void begin_marker(uint32_t code) const {
    // Needs both the caller's request and the driver's hook. end_marker tests the same way, so a
    // driver should provide the two hooks together.
    if (!args->emit_markers || !ops() || !ops()->begin_debug_marker) return;
    const uint32_t marker[4] = {code, 0, 0, 0};
    ops()->begin_debug_marker(cmd, marker);
  }
  void end_marker() const {
    if (args->emit_markers && ops() && ops()->end_debug_marker) ops()->end_debug_marker(cmd);
  }
  void push(VkPipelineLayout layout, const void *data, uint32_t size) const {
    d().CmdPushConstants(cmd, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, size, data);
  }
};

// Finds the size by the address of the words, not their content, so it works for the built-in
// modules only; a pointer not in the table gives 0.
uint32_t module_bytes(const uint32_t *words) {
  for (const bvh_spv_module &m : bvh_spv_modules)
    if (m.words == words) return uint32_t(m.size);
  return 0;
}

bool is_update(const vk_acceleration_structure_build_state &s) { return s.internal_type == VK_INTERNAL_BUILD_TYPE_UPDATE; }

uint64_t scratch_va(const vk_acceleration_structure_build_state &s, uint32_t offset) {
  return s.build_info->scratchData.deviceAddress + offset;
}

// Walks the states once per distinct masked key among those `eligible`
// accepts: binds that variant, then records every state with the key. The
// stage-done marks skip the later states already recorded.
template <typename Eligible, typename Record>
VkResult for_each_variant(const build_ctx &c, const build_stage &stage, Eligible eligible, Record record) {
  bool marked = false;
  for (uint32_t i = 0; i < c.count; i++) {
    vk_acceleration_structure_build_state &first = c.states[i];
    // Clearing the mark while passing leaves the array ready for the next stage. With keys A, B,
    // A, the first step records states 0 and 2 and marks 2, the second records 1, and the third
    // only clears the mark.
    if (first.stage_done) {
      first.stage_done = false;
      continue;
    }
    if (is_update(first) || !eligible(first)) continue;
    const uint32_t key = first.encode_key & stage.key_mask;
    // The marker opens at the first state that qualifies, so a stage with no work leaves none in
    // the command stream.
    if (!marked) c.begin_marker(stage.marker);
    marked = true;
    VkPipeline pipeline;
    VkPipelineLayout layout;
    // The masked key is part of the cache key, so this compiles only on first use of a variant and
    // is a lookup afterwards.
    VkResult r = vk_get_bvh_build_pipeline_spv(c.device, c.meta, stage.meta_key, stage.spv, stage.spv_size,
                                               stage.push_size, c.args, key, &pipeline, &layout, stage.invocations);
    if (r != VK_SUCCESS) {
      // Marks before i were cleared on the way here, so clearing from i onward removes what is
      // left. A leftover mark would make a later walk skip that state.
      for (uint32_t j = i; j < c.count; j++) c.states[j].stage_done = false;
      return r;
    }
    c.d().CmdBindPipeline(c.cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    for (uint32_t j = i; j < c.count; j++) {
      vk_acceleration_structure_build_state &s = c.states[j];
      if (is_update(s) || !eligible(s) || (s.encode_key & stage.key_mask) != key) continue;
      // The state at i is not marked, because the outer loop has already passed it and nothing
      // would clear the mark again.
      if (j > i) s.stage_done = true;
      record(s, layout);
    }
  }
  if (marked) c.end_marker();
  return VK_SUCCESS;
}

const VkAccelerationStructureGeometryKHR &geometry(const VkAccelerationStructureBuildGeometryInfoKHR *info, uint32_t i) {
  return info->pGeometries ? info->pGeometries[i] : *info->ppGeometries[i];
}

vk_bvh_geometry_data geometry_data(const VkAccelerationStructureGeometryKHR &g,
                                   const VkAccelerationStructureBuildRangeInfoKHR &range, uint32_t index,
                                   uint32_t first_id) {
  vk_bvh_geometry_data data = {};
  switch (g.geometryType) {
  case VK_GEOMETRY_TYPE_TRIANGLES_KHR: {
    const VkAccelerationStructureGeometryTrianglesDataKHR &t = g.geometry.triangles;
    const bool indexed = t.indexType != VK_INDEX_TYPE_NONE_KHR;
    // Without indices the primitive offset applies to the vertex data; with them it applies to the
    // index buffer on the next line. For stride 12, firstVertex 10 and primitiveOffset 36,
    // non-indexed data starts 120 + 36 = 156 bytes in.
    data.data = t.vertexData.deviceAddress + t.vertexStride * range.firstVertex + (indexed ? 0 : range.primitiveOffset);
    data.indices = indexed ? t.indexData.deviceAddress + range.primitiveOffset : 0;
    // A null transform must stay 0; adding the offset would turn it into an address that looks
    // valid.
    data.transform = t.transformData.deviceAddress ? t.transformData.deviceAddress + range.transformOffset : 0;
    data.stride = uint32_t(t.vertexStride);
    data.vertex_format = uint32_t(t.vertexFormat);
    data.index_format = uint32_t(t.indexType);
    break;
  }
  case VK_GEOMETRY_TYPE_AABBS_KHR:
    data.data = g.geometry.aabbs.data.deviceAddress + range.primitiveOffset;
    data.stride = uint32_t(g.geometry.aabbs.stride);
    break;
  default:
    data.data = g.geometry.instances.data.deviceAddress + range.primitiveOffset;
    // Either an array of 8-byte device addresses or the 64-byte instance records themselves.
    data.stride = g.geometry.instances.arrayOfPointers ? 8 : 64;
    break;
  }
  // The opaque flag is bit 0 and moves to bit 31, above the index. Geometry 2 marked opaque
  // becomes 0x80000002.
  data.geometry_id = index | (g.flags & VK_GEOMETRY_OPAQUE_BIT_KHR) << 31;
  data.geometry_type = uint32_t(g.geometryType);
  data.first_id = first_id;
  return data;
}

VkResult record_leaves(const build_ctx &c) {
  const vk_acceleration_structure_build_ops *ops = c.ops();
  const bool override = ops && ops->leaf_spirv_override;
  // A driver may supply its own leaf shader. Its size then comes from the hook table, because
  // module_bytes knows only the built-in modules.
  const build_stage stage = {VK_META_KEY_LEAF,
                             override ? ops->leaf_spirv_override : leaf_spv,
                             override ? uint32_t(ops->leaf_spirv_override_size) : module_bytes(leaf_spv),
                             sizeof(leaf_args),
                             true,
                             0xf,
                             VK_BVH_STAGE_LEAVES};
  return for_each_variant(
      c, stage, [](const vk_acceleration_structure_build_state &) { return true; },
      [&](vk_acceleration_structure_build_state &s, VkPipelineLayout layout) {
        // leaf_node_count serves as the running first id here and must be 0 on entry, which the
        // build's header loop ensures. Ranges of 10, 0 and 5 primitives get dispatches with first
        // ids 0 and 10 and leave the count at 15 for the stages that follow.
        const VkAccelerationStructureBuildGeometryInfoKHR *info = s.build_info;
        for (uint32_t i = 0; i < info->geometryCount; i++) {
          const VkAccelerationStructureBuildRangeInfoKHR &range = s.build_range_infos[i];
          // An empty range is skipped, but the index still advances, so later geometries keep
          // their own ids.
          if (!range.primitiveCount) continue;
          const leaf_args a = {scratch_va(s, s.scratch.ir_offset), scratch_va(s, s.scratch.header_offset),
                               scratch_va(s, s.scratch.sort_buffer_offset[0]),
                               geometry_data(geometry(info, i), range, i, s.leaf_node_count)};
          c.push(layout, &a, sizeof a);
          c.device->cmd_dispatch_unaligned(c.cmd, range.primitiveCount, 1, 1);
          s.leaf_node_count += range.primitiveCount;
        }
      });
}

VkResult record_morton(const build_ctx &c) {
  const build_stage stage = {VK_META_KEY_MORTON, morton_spv, module_bytes(morton_spv), sizeof(morton_args),
                             true, VK_BUILD_FLAG_64BIT_KEYS, VK_BVH_STAGE_MORTON};
  return for_each_variant(
      c, stage, [](const vk_acceleration_structure_build_state &) { return true; },
      [&](vk_acceleration_structure_build_state &s, VkPipelineLayout layout) {
        const morton_args a = {scratch_va(s, s.scratch.ir_offset), scratch_va(s, s.scratch.header_offset),
                               scratch_va(s, s.scratch.sort_buffer_offset[0])};
        c.push(layout, &a, sizeof a);
        // One invocation per leaf, using the count that record_leaves built up, so this stage
        // cannot be recorded before it.
        c.device->cmd_dispatch_unaligned(c.cmd, s.leaf_node_count, 1, 1);
      });
}

// Adapts the sort's fill callback to the device's own fill function; the context pointer must be
// the vk_device.
void fill_through_device(void *ctx, VkCommandBuffer cmd, uint64_t address, uint64_t size, uint32_t value) {
  static_cast<vk_device *>(ctx)->cmd_fill_buffer_addr(cmd, address, size, value);
}

// The sort of each variant's states side by side, through the radix sort's
// own pipelines; only the top three bytes of the 32-bit keys are sorted.
void record_sort(const build_ctx &c) {
  // An odd number of passes leaves the result in the second buffer. The parity test that sets
  // sorted_ids_offset follows this value.
  const uint32_t passes = 3;
  bool marked = false;
  for (uint32_t i = 0; i < c.count; i++) {
    vk_acceleration_structure_build_state &first = c.states[i];
    // The same walk as for_each_variant, written out because the sort binds its own pipelines and
    // takes its work as job lists.
    if (first.stage_done) {
      first.stage_done = false;
      continue;
    }
    if (is_update(first)) continue;
    const uint32_t key = first.encode_key & VK_BUILD_FLAG_64BIT_KEYS;
    if (!marked) c.begin_marker(VK_BVH_STAGE_SORT);
    marked = true;
    // A fixed batch avoids an allocation. With 150 nonempty states of one variant, the lists go
    // out as 64, 64 and 22.
    radix_sort_vk_job jobs[64];
    uint32_t n = 0;
    auto flush = [&] {
      radix_sort_vk_cmd_sort(vk_device_to_handle(c.device), c.args->radix_sort, c.cmd, jobs, n, fill_through_device,
                             c.device);
      n = 0;
    };
    for (uint32_t j = i; j < c.count; j++) {
      vk_acceleration_structure_build_state &s = c.states[j];
      if (is_update(s) || (s.encode_key & VK_BUILD_FLAG_64BIT_KEYS) != key) continue;
      if (j > i) s.stage_done = true;
      // Set before empty states are skipped, since the hierarchy builders still read it for them.
      // No pass runs on an empty state, so it points at the first buffer; three passes otherwise
      // leave the data in the second.
      s.sorted_ids_offset = s.scratch.sort_buffer_offset[s.leaf_node_count ? passes & 1 : 0];
      if (!s.leaf_node_count) continue;
      // Flushing before the append keeps the index inside the array when a 65th job arrives.
      if (n == std::size(jobs)) flush();
      jobs[n++] = {s.leaf_node_count, passes, scratch_va(s, s.scratch.sort_buffer_offset[0]),
                   scratch_va(s, s.scratch.sort_buffer_offset[1]), scratch_va(s, s.scratch.sort_internal_offset)};
    }
    if (n) flush();
  }
  if (marked) c.end_marker();
}

bool is_lbvh(const vk_acceleration_structure_build_state &s) { return s.internal_type == VK_INTERNAL_BUILD_TYPE_LBVH; }
bool is_ploc(const vk_acceleration_structure_build_state &s) { return s.internal_type == VK_INTERNAL_BUILD_TYPE_PLOC; }

// The byte distance from the first leaf to the first internal node. It comes from the layout
// offsets, so it does not change while leaf_node_count is being recounted.
uint32_t internal_base(const vk_acceleration_structure_build_state &s) {
  return s.scratch.internal_node_offset - s.scratch.ir_offset;
}

VkResult record_lbvh_main(const build_ctx &c) {
  const build_stage stage = {VK_META_KEY_LBVH_MAIN, lbvh_main_spv, module_bytes(lbvh_main_spv),
                             sizeof(lbvh_main_args), true, VK_BUILD_FLAG_64BIT_KEYS, VK_BVH_STAGE_LBVH_MAIN};
  return for_each_variant(c, stage, is_lbvh, [&](vk_acceleration_structure_build_state &s, VkPipelineLayout layout) {
    const lbvh_main_args a = {scratch_va(s, s.scratch.ir_offset), scratch_va(s, s.sorted_ids_offset),
                              scratch_va(s, s.scratch.lbvh_node_offset), scratch_va(s, s.scratch.header_offset),
                              internal_base(s), 0};
    c.push(layout, &a, sizeof a);
    // This count still comes from initialisation and is at least 1, so an empty build gets a
    // dispatch too.
    c.device->cmd_dispatch_unaligned(c.cmd, s.internal_node_count, 1, 1);
  });
}

VkResult record_ploc(const build_ctx &c) {
  const build_stage stage = {VK_META_KEY_PLOC, ploc_spv, module_bytes(ploc_spv), sizeof(ploc_args),
                             false,            VK_BUILD_FLAG_PROPAGATE_CULL_FLAGS | VK_BUILD_FLAG_64BIT_KEYS,
                             VK_BVH_STAGE_PLOC};
  return for_each_variant(c, stage, is_ploc, [&](vk_acceleration_structure_build_state &s, VkPipelineLayout layout) {
    // PLOC needs a second id buffer to work in. The sort has finished by now, so the buffer that
    // does not hold its result is free for that.
    const uint32_t other = s.sorted_ids_offset == s.scratch.sort_buffer_offset[0] ? s.scratch.sort_buffer_offset[1]
                                                                                   : s.scratch.sort_buffer_offset[0];
    const ploc_args a = {scratch_va(s, s.scratch.ir_offset),
                         scratch_va(s, s.scratch.ploc_prefix_sum_partition_offset),
                         scratch_va(s, s.scratch.header_offset),
                         scratch_va(s, s.sorted_ids_offset),
                         scratch_va(s, other),
                         internal_base(s),
                         0};
    c.push(layout, &a, sizeof a);
    // Counted in workgroups, not invocations, with 1024 leaves to a group: 2500 leaves give 3523 /
    // 1024 = 3 groups. An empty build still runs one.
    c.d().CmdDispatch(c.cmd, std::max(1u, (s.leaf_node_count + 1023) / 1024), 1, 1);
  });
}

bool is_hploc(const vk_acceleration_structure_build_state &s) { return s.internal_type == VK_INTERNAL_BUILD_TYPE_HPLOC; }

// Choices the build shaders do not cover: paired triangles and 64-bit keys.
bool unsupported(const vk_acceleration_structure_build_state &s) { return s.pair_triangles || s.use_64bit_keys; }

} // namespace

void vk_barrier_compute_w_to_compute_r(VkCommandBuffer cmd) {
  memory_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                 VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);
}

void vk_barrier_transfer_w_to_compute_r(VkCommandBuffer cmd) {
  memory_barrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                 VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);
}

// Vulkan reads indirect dispatch sizes in the draw-indirect stage, so that stage and its access
// bit are needed besides the shader read.
void vk_barrier_compute_w_to_indirect_compute_r(VkCommandBuffer cmd) {
  memory_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                 VK_PIPELINE_STAGE_DRAW_INDIRECT_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                 VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_INDIRECT_COMMAND_READ_BIT);
}

// Returns a cached pipeline or creates one. The layout is fetched first in both cases, because the
// caller needs it for push constants even when the pipeline is already there.
VkResult vk_get_bvh_build_pipeline_spv(vk_device *device, vk_meta_device *meta, uint32_t meta_key,
                                       const uint32_t *spv, uint32_t spv_size, uint32_t push_size,
                                       const vk_acceleration_structure_build_args *args, uint32_t build_flags,
                                       VkPipeline *pipeline, VkPipelineLayout *layout, bool invocation_dispatch) {
  // Keyed by push-constant size alone, so stages with equally large argument blocks share a
  // layout.
  const uint32_t layout_key[2] = {VK_META_KEY_BVH_LAYOUT, push_size};
  const VkPushConstantRange range = {VK_SHADER_STAGE_COMPUTE_BIT, 0, push_size};
  VkResult r = vk_meta_get_pipeline_layout(device, meta, nullptr, &range, layout_key, sizeof layout_key, layout);
  if (r != VK_SUCCESS) return r;

  // The subgroup size and header offsets from args are compiled into the pipeline but are not in
  // this key. They must therefore stay the same for every build that uses one meta device.
  const uint32_t key[2] = {meta_key, build_flags};
  if (uint64_t cached = vk_meta_lookup_object(meta, VK_OBJECT_TYPE_PIPELINE, key, sizeof key)) {
    *pipeline = reinterpret_cast<VkPipeline>(cached);
    return VK_SUCCESS;
  }
  // Chained into the shader stage in place of a module object, so the stage's module handle is
  // null and there is nothing to destroy afterwards.
  const VkShaderModuleCreateInfo module = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, spv_size, spv};
  const VkPipelineShaderStageRequiredSubgroupSizeCreateInfo subgroup = {
      VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_REQUIRED_SUBGROUP_SIZE_CREATE_INFO, &module, args->subgroup_size};
  const uint32_t spec[4] = {args->subgroup_size, args->bvh_bounds_offset, build_flags, args->root_flags_offset};
  VkSpecializationMapEntry entries[4];
  // Each entry holds an id, a byte offset and a size, so constant 2 reads bytes 8 to 11, the build
  // flags. The order of spec is the shaders' constant numbering and must not be shuffled.
  for (uint32_t i = 0; i < 4; i++) entries[i] = {i, 4 * i, 4};
  const VkSpecializationInfo spec_info = {4, entries, sizeof spec, spec};
  // Bit 41 keeps the invocation-dispatched variants apart in the caches.
  const VkPipelineCreateFlags2CreateInfoKHR flags2 = {VK_STRUCTURE_TYPE_PIPELINE_CREATE_FLAGS_2_CREATE_INFO_KHR,
                                                      nullptr, invocation_dispatch ? 1ull << 41 : 0};
  const VkComputePipelineCreateInfo info = {
      VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO,
      &flags2,
      0,
      {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, &subgroup,
       VK_PIPELINE_SHADER_STAGE_CREATE_REQUIRE_FULL_SUBGROUPS_BIT, VK_SHADER_STAGE_COMPUTE_BIT, VK_NULL_HANDLE, "main",
       &spec_info},
      *layout,
      VK_NULL_HANDLE,
      -1};
  return vk_meta_create_compute_pipeline(device, meta, &info, key, sizeof key, pipeline);
}

// Calls fn once per distinct masked key among either the updates or the full builds, as chosen by
// update. The whole array is passed each time, so fn must pick out its own states by key and must
// not look at stage_done, which is already set on the later ones of the group.
VkResult vk_build_stage(vk_build_stage_fn fn, VkCommandBuffer cmd, vk_device *device, vk_meta_device *meta,
                        const vk_acceleration_structure_build_args *args,
                        vk_acceleration_structure_build_state *states, uint32_t count, uint32_t key_mask,
                        bool update) {
  for (uint32_t i = 0; i < count; i++) {
    vk_acceleration_structure_build_state &first = states[i];
    if (first.stage_done) {
      first.stage_done = false;
      continue;
    }
    // States of the other kind are left unmarked, so a second call with update flipped can handle
    // them.
    if (is_update(first) != update) continue;
    const uint32_t key = first.encode_key & key_mask;
    for (uint32_t j = i + 1; j < count; j++)
      if (is_update(states[j]) == update && (states[j].encode_key & key_mask) == key) states[j].stage_done = true;
    VkResult r = fn(cmd, device, meta, args, states, count, key);
    if (r != VK_SUCCESS) {
      // As in for_each_variant, marks must not outlive a failed stage.
      for (uint32_t j = i; j < count; j++) states[j].stage_done = false;
      return r;
    }
  }
  return VK_SUCCESS;
}

VkResult lbvh_generate_ir(VkCommandBuffer cmd, vk_device *device, vk_meta_device *meta,
                          const vk_acceleration_structure_build_args *args,
                          vk_acceleration_structure_build_state *states, uint32_t count, uint32_t masked_key) {
  auto matches = [&](const vk_acceleration_structure_build_state &s) {
    // The mask must equal the one the caller gives vk_build_stage; otherwise the keys compared
    // here would not correspond and states would be left out.
    return is_lbvh(s) && (s.encode_key & VK_BUILD_FLAG_PROPAGATE_CULL_FLAGS) == masked_key;
  };
  // vk_build_stage groups by key without looking at the builder, so a key may belong to PLOC or
  // HPLOC states alone. Leaving here avoids creating a pipeline and a marker for nothing.
  if (std::none_of(states, states + count, matches)) return VK_SUCCESS;
  const build_ctx c = {cmd, device, meta, args, states, count};
  c.begin_marker(VK_BVH_STAGE_LBVH_GENERATE_IR);
  VkPipeline pipeline;
  VkPipelineLayout layout;
  VkResult r = vk_get_bvh_build_pipeline_spv(device, meta, VK_META_KEY_LBVH_GENERATE_IR, lbvh_generate_ir_spv,
                                             module_bytes(lbvh_generate_ir_spv), sizeof(lbvh_generate_ir_args), args,
                                             masked_key, &pipeline, &layout, true);
  if (r != VK_SUCCESS) return r;
  c.d().CmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  for (uint32_t i = 0; i < count; i++) {
    const vk_acceleration_structure_build_state &s = states[i];
    if (!matches(s)) continue;
    const lbvh_generate_ir_args a = {scratch_va(s, s.scratch.ir_offset), scratch_va(s, s.scratch.lbvh_node_offset),
                                     scratch_va(s, s.scratch.header_offset), internal_base(s), 0};
    c.push(layout, &a, sizeof a);
    // One invocation per internal node, the same count as record_lbvh_main, whose node array this
    // pass reads.
    device->cmd_dispatch_unaligned(cmd, s.internal_node_count, 1, 1);
  }
  c.end_marker();
  return VK_SUCCESS;
}

VkResult hploc_build_internal(VkCommandBuffer cmd, vk_device *device, vk_meta_device *meta,
                              const vk_acceleration_structure_build_args *args,
                              vk_acceleration_structure_build_state *states, uint32_t count, uint32_t masked_key) {
  // Has to match the mask used in the vk_build_stage call for this function.
  constexpr uint32_t mask = VK_BUILD_FLAG_PROPAGATE_CULL_FLAGS | VK_BUILD_FLAG_64BIT_KEYS;
  auto matches = [&](const vk_acceleration_structure_build_state &s) {
    return is_hploc(s) && (s.encode_key & mask) == masked_key;
  };
  if (std::none_of(states, states + count, matches)) return VK_SUCCESS;
  const build_ctx c = {cmd, device, meta, args, states, count};
  c.begin_marker(VK_BVH_STAGE_HPLOC);
  VkPipeline pipeline;
  VkPipelineLayout layout;
  VkResult r = vk_get_bvh_build_pipeline_spv(device, meta, VK_META_KEY_HPLOC, hploc_spv, module_bytes(hploc_spv),
                                             sizeof(hploc_args), args, masked_key, &pipeline, &layout, false);
  if (r != VK_SUCCESS) return r;
  c.d().CmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  // One workgroup handles a subgroup's worth of leaves. With width 32, 100 leaves give 131 / 32 =
  // 4 groups. The lower bound of 1 keeps an unset subgroup size from dividing by zero.
  const uint32_t width = std::max(1u, args->subgroup_size);
  for (uint32_t i = 0; i < count; i++) {
    const vk_acceleration_structure_build_state &s = states[i];
    if (!matches(s)) continue;
    const hploc_args a = {scratch_va(s, s.scratch.header_offset), scratch_va(s, s.scratch.ir_offset),
                          scratch_va(s, s.sorted_ids_offset), scratch_va(s, s.scratch.hploc_ranges_offset),
                          internal_base(s), 0};
    c.push(layout, &a, sizeof a);
    c.d().CmdDispatch(cmd, std::max(1u, (s.leaf_node_count + width - 1) / width), 1, 1);
  }
  c.end_marker();
  return VK_SUCCESS;
}

// Records a whole batch stage by stage rather than build by build, so one barrier between stages
// serves every structure. Full builds pass through the common stages, while updates skip to the
// driver's encoder. The recording itself returns nothing, so errors are stored in the command
// buffer.
void vk_cmd_build_acceleration_structures(VkCommandBuffer cmd, vk_device *device, vk_meta_device *meta,
                                          uint32_t count, const VkAccelerationStructureBuildGeometryInfoKHR *infos,
                                          const VkAccelerationStructureBuildRangeInfoKHR *const *range_infos,
                                          const vk_acceleration_structure_build_args *args) {
  vk_command_buffer *command_buffer = vk_command_buffer_from_handle(cmd);
  auto fail = [&](VkResult r) { vk_command_buffer_set_error(command_buffer, vk_error(command_buffer, r)); };
  if (!count) return;
  // Zeroing is required: initialisation does not touch stage_done, and it reads the key and
  // pairing choices that only the driver hook may have set.
  auto *states = static_cast<vk_acceleration_structure_build_state *>(
      vk_zalloc(&device->alloc, sizeof(vk_acceleration_structure_build_state) * count, 8,
                VK_SYSTEM_ALLOCATION_SCOPE_COMMAND));
  if (!states) return fail(VK_ERROR_OUT_OF_HOST_MEMORY);
  const build_ctx c = {cmd, device, meta, args, states, count};
  const vk_acceleration_structure_build_ops *ops = device->as_build_ops;

  bool any_lbvh = false, any_ploc = false, any_hploc = false, any_update = false, any_full = false;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t leaves = 0;
    for (uint32_t g = 0; g < infos[i].geometryCount; g++) leaves += range_infos[i][g].primitiveCount;
    vk_acceleration_structure_build_state &s = states[i];
    vk_acceleration_structure_build_state_init(&s, device, leaves, &infos[i], args);
    s.build_range_infos = range_infos[i];
    // Checked for the whole batch before the first command is recorded, so a rejected batch leaves
    // no partial work behind. One unsupported build rejects them all.
    if (unsupported(s) || !args->radix_sort) {
      vk_free(&device->alloc, states);
      return fail(VK_ERROR_FEATURE_NOT_PRESENT);
    }
    any_lbvh |= is_lbvh(s);
    any_ploc |= is_ploc(s);
    any_hploc |= is_hploc(s);
    any_update |= is_update(s);
    any_full |= !is_update(s);
  }
  uint32_t blas = 0, tlas = 0;
  // Any type other than top-level, including generic, is counted as bottom-level in the marker.
  for (uint32_t i = 0; i < count; i++) (infos[i].type == VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR ? tlas : blas)++;
  if (args->emit_markers && ops && ops->begin_debug_marker) {
    const uint32_t marker[4] = {VK_BVH_STAGE_BUILD, blas, tlas, 0};
    ops->begin_debug_marker(cmd, marker);
  }

  const vk_ir_header header = vk_ir_header_initial();
  for (uint32_t i = 0; i < count; i++) {
    vk_acceleration_structure_build_state &s = states[i];
    if (is_update(s)) continue;
    // record_leaves counts the leaves up again from here. The offsets and internal_node_count were
    // fixed from the full total and are not affected.
    s.leaf_node_count = 0;
    device->write_buffer_cp(cmd, scratch_va(s, s.scratch.header_offset), &header, sizeof header);
  }
  // Placed ahead of the flush and barrier below, so both come after the driver's update setup as
  // well as the header writes.
  if (any_update && ops && ops->init_update_scratch) ops->init_update_scratch(cmd, states, count);
  // The headers must be flushed before the first dispatch reads them; the barrier that follows
  // names no source access and would not cover those writes.
  device->flush_buffer_write_cp(cmd);
  memory_barrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0,
                 VK_ACCESS_SHADER_READ_BIT);

  if (any_lbvh || any_ploc || any_hploc) {
    VkResult r = record_leaves(c);
    if (r == VK_SUCCESS) {
      // The split slots start unclaimed.
      if (any_hploc) {
        // Four bytes for each internal node, the same size initialisation reserved. The fill goes
        // through the transfer stage and so needs its own barrier before compute reads it.
        for (uint32_t i = 0; i < count; i++) {
          const vk_acceleration_structure_build_state &s = states[i];
          if (is_hploc(s))
            device->cmd_fill_buffer_addr(cmd, scratch_va(s, s.scratch.hploc_ranges_offset),
                                         4ull * s.internal_node_count, 0xffffffffu);
        }
        vk_barrier_transfer_w_to_compute_r(cmd);
      }
      // The Morton pass reads the leaves and the header that the leaf dispatches have just
      // written.
      vk_barrier_compute_w_to_compute_r(cmd);
      r = record_morton(c);
    }
    if (r == VK_SUCCESS) {
      // The sort consumes the key buffer written by the Morton pass.
      vk_barrier_compute_w_to_compute_r(cmd);
      record_sort(c);
      if (any_lbvh) {
        r = record_lbvh_main(c);
        if (r == VK_SUCCESS) {
          // The second LBVH pass reads the node array that the first one wrote.
          vk_barrier_compute_w_to_compute_r(cmd);
          r = vk_build_stage(lbvh_generate_ir, cmd, device, meta, args, states, count,
                             VK_BUILD_FLAG_PROPAGATE_CULL_FLAGS, false);
        }
      }
    }
    // No barrier is placed between the builders here: each state has exactly one internal type, so
    // they work on different states' scratch memory.
    if (r == VK_SUCCESS && any_ploc) r = record_ploc(c);
    if (r == VK_SUCCESS && any_hploc)
      r = vk_build_stage(hploc_build_internal, cmd, device, meta, args, states, count,
                         VK_BUILD_FLAG_PROPAGATE_CULL_FLAGS | VK_BUILD_FLAG_64BIT_KEYS, false);
    // Commands recorded so far stay in the command buffer, but the stored error marks the
    // recording as failed. The encoder is not called, since its input would be incomplete.
    if (r != VK_SUCCESS) {
      vk_free(&device->alloc, states);
      return fail(r);
    }
    vk_barrier_compute_w_to_compute_r(cmd);
    // The encoder may take its dispatch size from the header the build shaders wrote, so indirect
    // reads are covered besides plain shader reads.
    vk_barrier_compute_w_to_indirect_compute_r(cmd);
  }

  if (ops && ops->encode_as) {
    // The final flag is false when the batch holds only updates. A failure is stored without
    // returning, so the closing marker and the free below still happen.
    VkResult r = ops->encode_as(cmd, device, meta, args, states, count, true, any_full);
    if (r != VK_SUCCESS) fail(r);
  }
  if (args->emit_markers && ops && ops->end_debug_marker) ops->end_debug_marker(cmd);
  // The states can go once recording ends, because push constants are copied into the command
  // buffer when recorded.
  vk_free(&device->alloc, states);
}
