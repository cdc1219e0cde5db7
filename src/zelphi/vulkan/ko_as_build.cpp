// vkCmdBuildAccelerationStructuresKHR: the common build with this driver's
// arguments, between a save and a restore of the application's compute state.
#include "zelphi/vulkan/ko_as_build.h"

#include <cstring>

#include "vulkan/runtime/radix_sort_vk.h"
#include "vulkan/runtime/vk_log.h"
#include "zelphi/vulkan/ko_acceleration_structure.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_physical_device.h"

// Records acceleration-structure builds by handing them to the runtime's common build, with the
// application's compute shader, its load state and its push constants copied aside before and put
// back after. The build needs a radix sort that belongs to the device: the first build that asks
// creates it under a mutex, and later ones read the atomic pointer without the lock. A failed
// creation leaves the pointer null, so that build records an error on its command buffer and a
// later one tries again.
radix_sort_vk *ko_device_radix_sort(ko_device *device) {
  radix_sort_vk *rs = device->radix_sort.load(std::memory_order_acquire);
  if (rs) return rs;
  mtx_lock(&device->radix_sort_mutex);
  // Another thread may have created the sort between the first load and the lock. Relaxed order is
  // enough here because the mutex already orders the two threads.
  rs = device->radix_sort.load(std::memory_order_relaxed);
  if (!rs) {
    rs = vk_create_radix_sort_u64(ko_device_to_handle(device), &device->vk.alloc, VK_NULL_HANDLE,
                                  ko_radix_sort_config(*device->physical_device->info));
    device->radix_sort.store(rs, std::memory_order_release);
  }
  mtx_unlock(&device->radix_sort_mutex);
  return rs;
}

void ko_device_destroy_radix_sort(ko_device *device) {
  // The exchange leaves null behind, so the freed pointer can't be handed out again by
  // ko_device_radix_sort.
  radix_sort_vk_destroy(device->radix_sort.exchange(nullptr), ko_device_to_handle(device), &device->vk.alloc);
}

void ko_save_compute_state(const ko_cmd_buffer *cmd, ko_saved_compute_state *saved) {
  saved->shader = cmd->state.shaders[KO_STAGE_SLOT_COMPUTE];
  saved->load_state = cmd->state.compute_load_state;
  memcpy(saved->push_constants, cmd->push_constants, sizeof saved->push_constants);
}

void ko_restore_compute_state(ko_cmd_buffer *cmd, const ko_saved_compute_state *saved) {
  ko_cmd_state &s = cmd->state;
  s.shaders[KO_STAGE_SLOT_COMPUTE] = saved->shader;
  s.compute_load_state = saved->load_state;
  memcpy(cmd->push_constants, saved->push_constants, sizeof cmd->push_constants);
  // Putting the pointer back changes the CPU's record alone. The GPU still has the internal
  // program, so the saved one's state is run again as an indirect buffer, whose three dwords are
  // two of address and one of size.
  if (saved->shader && saved->shader->state.size) {
    ko_cs_emit_pkt7(&cmd->cs, KO_CP_INDIRECT_BUFFER, 3);
    ko_cs_emit_u64(&cmd->cs, saved->shader->state.iova);
    ko_cs_emit_dword(&cmd->cs, saved->shader->state.size);
  }
  s.dirty |= KO_CMD_DIRTY_SHADER_CONSTS;
}

VKAPI_ATTR void VKAPI_CALL ko_CmdBuildAccelerationStructuresKHR(
    VkCommandBuffer commandBuffer, uint32_t infoCount, const VkAccelerationStructureBuildGeometryInfoKHR *pInfos,
    const VkAccelerationStructureBuildRangeInfoKHR *const *ppBuildRangeInfos) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  ko_device *device = cmd->device;
  radix_sort_vk *rs = ko_device_radix_sort(device);
  // The command returns void, so the failure is kept on the command buffer. Nothing has been saved
  // yet, so there is nothing to restore.
  if (!rs) {
    ko_cmd_set_error(cmd, vk_error(cmd, VK_ERROR_OUT_OF_HOST_MEMORY));
    return;
  }
  const vk_acceleration_structure_build_args args = ko_as_build_args(*device->physical_device->info, rs);
  ko_saved_compute_state saved;
  ko_save_compute_state(cmd, &saved);
  vk_cmd_build_acceleration_structures(commandBuffer, &device->vk, &device->meta, infoCount, pInfos,
                                       ppBuildRangeInfos, &args);
  ko_restore_compute_state(cmd, &saved);
}
