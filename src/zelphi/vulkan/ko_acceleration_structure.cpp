// Acceleration structures of this driver: the sizes and hooks it gives the
// common build, the encode into the hardware BVH, copies, serialization,
// compatibility, the null structure and the debug dump.
#include "zelphi/vulkan/ko_acceleration_structure.h"

#include <cstdio>
#include <cstring>

#include "vulkan/runtime/vk_log.h"
#include "vulkan/runtime/vk_meta.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/vulkan/ko_as_build.h"
#include "zelphi/vulkan/ko_buffer.h"
#include "zelphi/vulkan/ko_bvh.h"
#include "zelphi/vulkan/ko_bvh_spv.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_cmd_consts.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_physical_device.h"

// The two configurations differ only in the second number of the last three groups, 7 here and 6
// below. ko_radix_sort_config picks between them.
const radix_sort_vk_target_config ko_radix_sort_config_128 = {2, 8, {8, 8}, {8, 7, 14}, {8, 7}, {8, 7, 14}, 0};
const radix_sort_vk_target_config ko_radix_sort_config_64 = {2, 8, {8, 8}, {8, 6, 14}, {8, 6}, {8, 6, 14}, 0};

// Everything in front of the nodes: 128 fixed bytes, 128 more per leaf for instance structures,
// and 4 per node, rounded up to 64. Three leaves and two internal nodes give 148, so 192; with
// instances they give 532, so 576. The encode and header shaders receive this offset as a push
// constant, so the value must be the same at sizing and at build.
uint32_t ko_bvh_offset(uint32_t leaf_count, uint32_t internal_count, bool instances) {
  const uint32_t bytes = 128 + (instances ? 128 * leaf_count : 0) + 4 * (leaf_count + internal_count);
  return (bytes + 63) & ~63u;
}

namespace {

bool has_instances(const vk_acceleration_structure_build_state *state) {
  return vk_get_as_geometry_type(state->build_info) == VK_GEOMETRY_TYPE_INSTANCES_KHR;
}

uint32_t state_bvh_offset(const vk_acceleration_structure_build_state *state) {
  return ko_bvh_offset(state->leaf_node_count, state->internal_node_count, has_instances(state));
}

} // namespace

// Adds 64 bytes per node, leaf or internal, to the offset: three leaves and two internal nodes
// take 192 + 320 = 512 bytes. The size hook and ko_encode both use this, so the size in the header
// follows the same formula as the size reported to the application. The product is 64-bit, but l +
// n is summed in 32 bits.
VkDeviceSize get_bvh_size(VkDevice, const vk_acceleration_structure_build_state *state) {
  const uint32_t l = state->leaf_node_count, n = state->internal_node_count;
  return state_bvh_offset(state) + 64ull * (l + n);
}

// The common choices (LBVH or PLOC, 32-bit keys, no pairing) stand: the
// encoder reads unpaired leaves, and no sort of 64-bit keys is made.
void ko_get_build_config(VkDevice, vk_acceleration_structure_build_state *) {}

// The hooks the common build code calls back into: sizing goes to get_bvh_size, and the final
// conversion into the hardware layout goes to ko_encode.
const vk_acceleration_structure_build_ops ko_as_build_ops = {
    .get_build_config = ko_get_build_config,
    .get_as_size = get_bvh_size,
    .encode_as = ko_encode,
};

// Keyed on the same capability as the subgroup size in ko_as_build_args. The two must change
// together, or the sort would be configured for another subgroup size than the one its shaders run
// with.
const radix_sort_vk_target_config &ko_radix_sort_config(const zp_dev_info &info) {
  return info.supports_double_threadsize ? ko_radix_sort_config_128 : ko_radix_sort_config_64;
}

vk_acceleration_structure_build_args ko_as_build_args(const zp_dev_info &info, const radix_sort_vk *sort) {
  vk_acceleration_structure_build_args args = {};
  // Double threadsize doubles the base, so a base of 64 gives 128.
  args.subgroup_size = info.threadsize_base << (info.supports_double_threadsize ? 1 : 0);
  // The pointer is only borrowed, so the sort object has to outlive the returned arguments.
  args.radix_sort = sort;
  return args;
}

// Returns a compute pipeline and its layout from the device's meta cache, creating them on first
// use. The name is the key for both, so a name must stay tied to one shader and one push constant
// size; a second shader under the same name would get the first one's pipeline. spv_size is in
// bytes.
VkResult get_pipeline_spv(ko_device *device, const char *name, const uint32_t *spv, uint32_t spv_size,
                          uint32_t push_size, VkPipeline *pipeline_out, VkPipelineLayout *layout_out) {
  vk_meta_device *meta = &device->meta;
  const size_t key_size = strlen(name);
  const VkPushConstantRange push = {VK_SHADER_STAGE_COMPUTE_BIT, 0, push_size};
  VkResult r = vk_meta_get_pipeline_layout(&device->vk, meta, nullptr, &push, name, key_size, layout_out);
  if (r != VK_SUCCESS) return r;
  // The layout is fetched before this lookup because the caller needs it to push constants on a
  // cache hit too.
  if (uint64_t cached = vk_meta_lookup_object(meta, VK_OBJECT_TYPE_PIPELINE, name, key_size)) {
    *pipeline_out = reinterpret_cast<VkPipeline>(cached);
    return VK_SUCCESS;
  }
  VkShaderModuleCreateInfo module = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  module.codeSize = spv_size;
  module.pCode = spv;
  VkComputePipelineCreateInfo info = {VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  // The SPIR-V is chained into the stage instead of being made into a shader module object, so
  // there is no module to destroy afterwards.
  info.stage.pNext = &module;
  info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  info.stage.pName = "main";
  info.layout = *layout_out;
  // Passes the same key as the lookup above, so that later calls can find this pipeline.
  return vk_meta_create_compute_pipeline(&device->vk, meta, &info, name, key_size, pipeline_out);
}

namespace {

// Linear search by exact name. A name that matches nothing yields the first module and no error,
// so a new key needs a module called the key plus "_spv".
const ko_bvh_spv_module &shader_named(const char *name) {
  for (const ko_bvh_spv_module &s : ko_bvh_spv_modules)
    if (!strcmp(s.name, name)) return s;
  return ko_bvh_spv_modules[0];
}

// An internal pipeline by key ("encode", "header", "copy") and its shader.
VkResult internal_pipeline(ko_cmd_buffer *cmd, const char *key, uint32_t push_size, VkPipeline *pipeline,
                           VkPipelineLayout *layout) {
  // The joined name is a temporary that lives until the end of this statement. That is long
  // enough, because the returned reference points into the static table and not into the name.
  const ko_bvh_spv_module &s = shader_named((std::string(key) + "_spv").c_str());
  const VkResult r =
      get_pipeline_spv(cmd->device, key, s.words, uint32_t(s.size), push_size, pipeline, layout);
  // The error is recorded on the command buffer as well as returned, so a caller without a result
  // of its own, such as record_copy, can simply stop.
  if (r != VK_SUCCESS) ko_cmd_set_error(cmd, vk_error(cmd, r));
  return r;
}

const vk_device_dispatch_table &disp(const ko_cmd_buffer *cmd) { return cmd->device->vk.dispatch_table; }

// Makes the writes of earlier compute dispatches visible to reads in later ones. It covers neither
// indirect arguments nor transfers.
void compute_barrier(ko_cmd_buffer *cmd) {
  VkMemoryBarrier b = {VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_SHADER_WRITE_BIT,
                       VK_ACCESS_SHADER_READ_BIT};
  disp(cmd).CmdPipelineBarrier(ko_cmd_buffer_to_handle(cmd), VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                               VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &b, 0, nullptr, 0, nullptr);
}

// The header of a finished build as the command processor writes it.
ko_accel_struct_header header_image(uint64_t address, uint64_t size, uint32_t instance_count) {
  ko_accel_struct_header h = {};
  // One workgroup per started 2048 bytes: a size of 5000 gives 7047 >> 11 = 3. Copies later
  // dispatch indirectly from these three words, so Y and Z have to be 1 and not 0.
  h.copy_dispatch_size[0] = uint32_t((size + 2047) >> 11);
  h.copy_dispatch_size[1] = h.copy_dispatch_size[2] = 1;
  // Starts out as the full size, which stands for builds that do not allow compaction.
  h.compacted_size = size;
  // Serialized data needs 8 extra bytes per instance plus the serialization header.
  h.serialization_size = size + 8ull * instance_count + sizeof(vk_accel_struct_serialization_header);
  h.size = size;
  h.instance_count = instance_count;
  h.self_ptr = address;
  return h;
}

// Writes the header from byte offset from to its end and leaves the bytes before it alone.
// ko_encode uses this to keep fields that belong to a shader.
void write_header_bytes(ko_cmd_buffer *cmd, uint64_t address, const ko_accel_struct_header &h, uint32_t from) {
  ko_write_buffer_cp(ko_cmd_buffer_to_handle(cmd), address + from, reinterpret_cast<const uint8_t *>(&h) + from,
                     sizeof(h) - from);
}

// Push constants of the encode shader. Order and widths have to match its declaration: three
// 64-bit addresses and four 32-bit words make 40 bytes, with pad filling the last word.
struct encode_args {
  uint64_t intermediate_bvh, output_bvh, header;
  uint32_t output_bvh_offset, leaf_node_count, geometry_type, pad;
};
static_assert(sizeof(encode_args) == 40);

// Push constants of the header shader: src is the build's header in scratch memory and dst is the
// finished structure.
struct header_args {
  uint64_t src, dst;
  uint32_t bvh_offset, instance_count;
};
static_assert(sizeof(header_args) == 24);

// Push constants of the copy shader. Which of the two addresses is a structure and which is plain
// memory depends on mode.
struct copy_args {
  uint64_t src_addr, dst_addr;
  uint32_t mode, pad;
};
static_assert(sizeof(copy_args) == 24);

// The values are pushed to the copy shader as they are, so the numbering has to match what it
// expects.
enum copy_mode : uint32_t { COPY_MODE_COPY = 0, COPY_MODE_SERIALIZE = 1, COPY_MODE_DESERIALIZE = 2 };

uint64_t as_address(VkAccelerationStructureKHR handle) {
  return vk_acceleration_structure_get_va(vk_acceleration_structure_from_handle(handle));
}

} // namespace

// Records the last step of a batch of builds in two passes. The first dispatches the encode shader
// for each build; the second fills in each header, partly by shader where compaction is allowed.
// Keeping the passes apart lets one barrier and one pipeline switch serve the whole batch. On
// failure it returns early, with the error already set on the command buffer.
VkResult ko_encode(VkCommandBuffer commandBuffer, vk_device *, void *, const vk_acceleration_structure_build_args *,
                   vk_acceleration_structure_build_state *states, uint32_t count, bool, bool) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  const vk_device_dispatch_table &d = disp(cmd);
  VkPipeline pipeline;
  VkPipelineLayout layout;
  VkResult r = internal_pipeline(cmd, "encode", sizeof(encode_args), &pipeline, &layout);
  if (r != VK_SUCCESS) return r;
  d.CmdBindPipeline(commandBuffer, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  bool compaction = false;
  for (uint32_t i = 0; i < count; i++) {
    const vk_acceleration_structure_build_state &s = states[i];
    const uint64_t scratch = s.build_info->scratchData.deviceAddress;
    const uint32_t bvh_offset = state_bvh_offset(&s);
    const uint64_t a = as_address(s.build_info->dstAccelerationStructure);
    // Inputs come from scratch memory, the intermediate tree and its header, while the output goes
    // behind the offset inside the destination. A build without geometry pushes type 0.
    const encode_args push = {scratch + s.scratch.ir_offset,
                              a + bvh_offset,
                              scratch + s.scratch.header_offset,
                              bvh_offset,
                              s.leaf_node_count,
                              s.build_info->geometryCount ? uint32_t(vk_get_as_geometry_type(s.build_info)) : 0u,
                              0};
    d.CmdPushConstants(commandBuffer, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(push), &push);
    // One invocation per IR internal node, counted by the hierarchy build.
    ko_dispatch_unaligned_indirect(commandBuffer, scratch + s.scratch.header_offset + offsetof(vk_ir_header, ir_internal_node_count));
    // One build that allows compaction is enough to need the header pipeline below.
    compaction |= (s.build_info->flags & VK_BUILD_ACCELERATION_STRUCTURE_ALLOW_COMPACTION_BIT_KHR) != 0;
  }

  if (compaction) {
    r = internal_pipeline(cmd, "header", sizeof(header_args), &pipeline, &layout);
    if (r != VK_SUCCESS) return r;
    // The header shader works on results of the encode dispatches, so their writes must be visible
    // first. All encodes are already recorded, so a single barrier covers them.
    compute_barrier(cmd);
    d.CmdBindPipeline(commandBuffer, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  }
  for (uint32_t i = 0; i < count; i++) {
    const vk_acceleration_structure_build_state &s = states[i];
    const uint32_t bvh_offset = state_bvh_offset(&s);
    const uint64_t a = as_address(s.build_info->dstAccelerationStructure);
    // Only instance structures count their leaves as instances; for the others the count is 0,
    // which keeps the serialized size free of the per-instance bytes.
    const uint32_t n = has_instances(&s) ? s.leaf_node_count : 0;
    // get_bvh_size ignores its device argument, so a null handle will do.
    const uint64_t size = get_bvh_size(VK_NULL_HANDLE, &s);
    const ko_accel_struct_header h = header_image(a, size, n);
    // With compaction allowed, the header shader runs and the command processor write starts at
    // instance_count, leaving the fields before it to the shader. Starting any earlier would put
    // the full-size values over its results.
    if (s.build_info->flags & VK_BUILD_ACCELERATION_STRUCTURE_ALLOW_COMPACTION_BIT_KHR) {
      const header_args push = {s.build_info->scratchData.deviceAddress + s.scratch.header_offset, a, bvh_offset, n};
      d.CmdPushConstants(commandBuffer, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(push), &push);
      d.CmdDispatch(commandBuffer, 1, 1, 1);
      write_header_bytes(cmd, a, h, offsetof(ko_accel_struct_header, instance_count));
    } else {
      // No shader runs for this build, so the write starts further forward and supplies the
      // dispatch size and the sizes from the CPU-side image.
      write_header_bytes(cmd, a, h, offsetof(ko_accel_struct_header, copy_dispatch_size));
    }
  }
  return VK_SUCCESS;
}

namespace {

// Records one run of the copy shader with the caller's compute state kept.
void record_copy(ko_cmd_buffer *cmd, uint64_t src, uint64_t dst, copy_mode mode) {
  const VkCommandBuffer handle = ko_cmd_buffer_to_handle(cmd);
  VkPipeline pipeline;
  VkPipelineLayout layout;
  // Fetched before any state is saved, so a failure can return with nothing to restore.
  if (internal_pipeline(cmd, "copy", sizeof(copy_args), &pipeline, &layout) != VK_SUCCESS) return;
  ko_saved_compute_state saved;
  ko_save_compute_state(cmd, &saved);
  const vk_device_dispatch_table &d = disp(cmd);
  d.CmdBindPipeline(handle, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  const copy_args push = {src, dst, mode, 0};
  d.CmdPushConstants(handle, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(push), &push);
  // Copy and serialize read a structure, whose header holds the workgroup count, so that header
  // must be complete on the GPU before this command runs. Deserialize reads serialized data, which
  // begins with the identifiers written below, and uses a fixed count instead.
  if (mode == COPY_MODE_DESERIALIZE)
    d.CmdDispatch(handle, 256, 1, 1); // the size is only in GPU memory
  else
    ko_dispatch_indirect(handle, src + offsetof(ko_accel_struct_header, copy_dispatch_size));
  // Serialized data starts with the driver UUID followed by the cache UUID, 32 bytes in all.
  // ko_GetDeviceAccelerationStructureCompatibilityKHR compares them in this order, so both places
  // must change together.
  if (mode == COPY_MODE_SERIALIZE) {
    const ko_physical_device *pdev = cmd->device->physical_device;
    uint8_t ids[2 * VK_UUID_SIZE];
    memcpy(ids, pdev->driver_uuid, VK_UUID_SIZE);
    memcpy(ids + VK_UUID_SIZE, pdev->cache_uuid, VK_UUID_SIZE);
    ko_write_buffer_cp(handle, dst, ids, sizeof(ids));
  }
  // The application's own compute bindings must survive the copy, because its next dispatch may
  // rely on them.
  ko_restore_compute_state(cmd, &saved);
}

} // namespace

VKAPI_ATTR void VKAPI_CALL ko_CmdCopyAccelerationStructureKHR(VkCommandBuffer commandBuffer,
                                                              const VkCopyAccelerationStructureInfoKHR *info) {
  // Clones and compactions alike copy the compacted size.
  record_copy(ko_cmd_buffer_from_handle(commandBuffer), as_address(info->src), as_address(info->dst),
              COPY_MODE_COPY);
}

// The destination is a plain device address, so it goes to the shader without a handle lookup.
VKAPI_ATTR void VKAPI_CALL ko_CmdCopyAccelerationStructureToMemoryKHR(
    VkCommandBuffer commandBuffer, const VkCopyAccelerationStructureToMemoryInfoKHR *info) {
  record_copy(ko_cmd_buffer_from_handle(commandBuffer), as_address(info->src), info->dst.deviceAddress,
              COPY_MODE_SERIALIZE);
}

VKAPI_ATTR void VKAPI_CALL ko_CmdCopyMemoryToAccelerationStructureKHR(
    VkCommandBuffer commandBuffer, const VkCopyMemoryToAccelerationStructureInfoKHR *info) {
  record_copy(ko_cmd_buffer_from_handle(commandBuffer), info->src.deviceAddress, as_address(info->dst),
              COPY_MODE_DESERIALIZE);
}

VKAPI_ATTR void VKAPI_CALL ko_GetAccelerationStructureBuildSizesKHR(
    VkDevice _device, VkAccelerationStructureBuildTypeKHR type, const VkAccelerationStructureBuildGeometryInfoKHR *info,
    const uint32_t *max_primitive_counts, VkAccelerationStructureBuildSizesInfoKHR *sizes) {
  VK_FROM_HANDLE(ko_device, device, _device);
  // Without a sort the sort regions size as empty; the structure size does
  // not depend on them.
  const vk_acceleration_structure_build_args args =
      ko_as_build_args(*device->physical_device->info, ko_device_radix_sort(device));
  vk_get_as_build_sizes(_device, type, info, max_primitive_counts, sizes, &args);
}

// Data counts as compatible only when both UUIDs match, so a change in either one rejects
// structures serialized before it.
VKAPI_ATTR void VKAPI_CALL ko_GetDeviceAccelerationStructureCompatibilityKHR(
    VkDevice _device, const VkAccelerationStructureVersionInfoKHR *version,
    VkAccelerationStructureCompatibilityKHR *compatibility) {
  VK_FROM_HANDLE(ko_device, device, _device);
  const ko_physical_device *pdev = device->physical_device;
  const bool same = !memcmp(version->pVersionData, pdev->driver_uuid, VK_UUID_SIZE) &&
                    !memcmp(version->pVersionData + VK_UUID_SIZE, pdev->cache_uuid, VK_UUID_SIZE);
  *compatibility = same ? VK_ACCELERATION_STRUCTURE_COMPATIBILITY_COMPATIBLE_KHR
                        : VK_ACCELERATION_STRUCTURE_COMPATIBILITY_INCOMPATIBLE_KHR;
}

// Builds the structure in CPU memory: zeroes, then a header, then a single root node right behind
// it. The header holds absolute GPU addresses, so the image is valid only at the address passed
// in.
void ko_null_accel_struct_image(uint64_t address, uint8_t out[KO_NULL_ACCEL_STRUCT_SIZE]) {
  memset(out, 0, KO_NULL_ACCEL_STRUCT_SIZE);
  ko_accel_struct_header h = {};
  h.bvh_ptr = address + sizeof(h);
  h.self_ptr = address;
  memcpy(out, &h, sizeof(h));
  // A root without children: every slot an empty box.
  ko_internal_node root = {};
  // Three bytes of each child go to 255 while the remaining ones stay 0. That turns the box inside
  // out, so it encloses nothing and traversal finds no child to enter.
  for (auto &child : root.mantissas) memset(child[0], 255, 3);
  memcpy(out + sizeof(h), &root, sizeof(root));
}

// Creates the buffer behind the null structure and fills it through a CPU mapping; host-coherent
// memory makes an explicit flush unnecessary. The device fields are set only after everything has
// succeeded, and the device then owns the buffer until ko_finish_null_accel_struct.
VkResult ko_init_null_accel_struct(ko_device *device) {
  ko_bo *bo = nullptr;
  VkResult r = ko_bo_init_new_explicit_iova(
      device, nullptr, &bo, KO_NULL_ACCEL_STRUCT_SIZE, 0,
      VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
      KO_BO_ALLOC_NO_FLAGS, nullptr, "null AS");
  if (r != VK_SUCCESS) return r;
  r = ko_bo_map(device, bo, nullptr);
  if (r != VK_SUCCESS) {
    // The buffer is not yet stored in the device, so it has to be released here or nothing else
    // would do it.
    ko_bo_finish(device, bo);
    return r;
  }
  // Has to follow the allocation, since the image embeds the address the buffer was given.
  ko_null_accel_struct_image(bo->iova, static_cast<uint8_t *>(bo->map));
  device->null_accel_struct_bo = bo;
  device->empty_accel_struct_va = bo->iova;
  return VK_SUCCESS;
}

// Clearing both fields makes a second call harmless, and a device whose buffer pointer is null is
// skipped.
void ko_finish_null_accel_struct(ko_device *device) {
  if (device->null_accel_struct_bo) ko_bo_finish(device, device->null_accel_struct_bo);
  device->null_accel_struct_bo = nullptr;
  device->empty_accel_struct_va = 0;
}

VKAPI_ATTR void VKAPI_CALL ko_DestroyAccelerationStructureKHR(VkDevice _device, VkAccelerationStructureKHR structure,
                                                              const VkAllocationCallbacks *alloc) {
  VK_FROM_HANDLE(ko_device, device, _device);
  VK_FROM_HANDLE(vk_acceleration_structure, as, structure);
  // Destroying a null handle is valid in Vulkan and does nothing. The check also has to come
  // before as is read below.
  if (!as) return;
  // The dump runs before the common destroy, while the object and its buffer can still be read. It
  // never stops the destroy: a missing buffer, a failed mapping or an unfinished header only skips
  // the output.
  if (ko_debug_get() & KO_DEBUG_DUMPAS) {
    const ko_buffer *buffer = reinterpret_cast<const ko_buffer *>(as->buffer);
    ko_bo *bo = buffer ? buffer->bo : nullptr;
    // Maps the memory on demand if it has no mapping yet, and leaves it mapped afterwards.
    if (bo && (bo->map || ko_bo_map(device, bo, nullptr) == VK_SUCCESS)) {
      const uint64_t address = vk_acceleration_structure_get_va(as);
      const uint8_t *map = static_cast<const uint8_t *>(bo->map);
      uint64_t self = 0;
      // Only finished structures: a build has pointed the header at itself.
      if (address >= bo->iova && address - bo->iova + sizeof(ko_accel_struct_header) <= bo->size) {
        // The range check above puts the whole header inside the buffer, and its first comparison
        // keeps the subtraction from wrapping. Copying the bytes avoids any alignment demand on
        // the mapped address.
        memcpy(&self, map + (address - bo->iova) + offsetof(ko_accel_struct_header, self_ptr), 8);
        if (self == address) fputs(ko_dump_as_text(map, bo->iova, bo->size, address).c_str(), stderr);
      }
    }
  }
  vk_common_DestroyAccelerationStructureKHR(_device, structure, alloc);
}

// The host commands and the indirect build belong to features the device
// never offers (every build runs on the GPU): calling them is invalid
// usage, refused where the caller can see it.
namespace {

// Logs the refusal with the command's name and hands back the error code, so each host entry point
// can return it directly.
VkResult refuse_host_command(ko_device *device, const char *command) {
  return vk_errorf(device, VK_ERROR_VALIDATION_FAILED,
                   "%s needs accelerationStructureHostCommands, which is not offered", command);
}

} // namespace

// The parameters stay unnamed because none is read: no structure is built and the deferred
// operation is not touched.
VKAPI_ATTR VkResult VKAPI_CALL
ko_BuildAccelerationStructuresKHR(VkDevice _device, VkDeferredOperationKHR, uint32_t,
                                  const VkAccelerationStructureBuildGeometryInfoKHR *,
                                  const VkAccelerationStructureBuildRangeInfoKHR *const *) {
  return refuse_host_command(ko_device_from_handle(_device), "vkBuildAccelerationStructuresKHR");
}

VKAPI_ATTR VkResult VKAPI_CALL ko_CopyAccelerationStructureKHR(VkDevice _device, VkDeferredOperationKHR,
                                                               const VkCopyAccelerationStructureInfoKHR *) {
  return refuse_host_command(ko_device_from_handle(_device), "vkCopyAccelerationStructureKHR");
}

VKAPI_ATTR VkResult VKAPI_CALL ko_CopyAccelerationStructureToMemoryKHR(
    VkDevice _device, VkDeferredOperationKHR, const VkCopyAccelerationStructureToMemoryInfoKHR *) {
  return refuse_host_command(ko_device_from_handle(_device), "vkCopyAccelerationStructureToMemoryKHR");
}

VKAPI_ATTR VkResult VKAPI_CALL ko_CopyMemoryToAccelerationStructureKHR(
    VkDevice _device, VkDeferredOperationKHR, const VkCopyMemoryToAccelerationStructureInfoKHR *) {
  return refuse_host_command(ko_device_from_handle(_device), "vkCopyMemoryToAccelerationStructureKHR");
}

// The caller's output memory is left unwritten, so its contents mean nothing after the error.
VKAPI_ATTR VkResult VKAPI_CALL ko_WriteAccelerationStructuresPropertiesKHR(VkDevice _device, uint32_t,
                                                                           const VkAccelerationStructureKHR *,
                                                                           VkQueryType, size_t, void *, size_t) {
  return refuse_host_command(ko_device_from_handle(_device), "vkWriteAccelerationStructuresPropertiesKHR");
}

VKAPI_ATTR void VKAPI_CALL ko_CmdBuildAccelerationStructuresIndirectKHR(
    VkCommandBuffer commandBuffer, uint32_t, const VkAccelerationStructureBuildGeometryInfoKHR *,
    const VkDeviceAddress *, const uint32_t *, const uint32_t *const *) {
  ko_cmd_buffer *cmd = ko_cmd_buffer_from_handle(commandBuffer);
  // The command returns void, so the error is stored on the command buffer instead of being
  // returned. Nothing is recorded for the build.
  ko_cmd_set_error(cmd, vk_errorf(cmd, VK_ERROR_VALIDATION_FAILED,
                                  "vkCmdBuildAccelerationStructuresIndirectKHR needs "
                                  "accelerationStructureIndirectBuild, which is not offered"));
}
