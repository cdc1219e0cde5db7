// Acceleration structures of this driver: the BVH size, the build hooks,
// the radix-sort configurations and the arguments of the common build.
#pragma once

#include "vulkan/runtime/radix_sort_vk.h"
#include "vulkan/runtime/vk_acceleration_structure.h"

struct zp_dev_info;

extern const radix_sort_vk_target_config ko_radix_sort_config_128;
extern const radix_sort_vk_target_config ko_radix_sort_config_64;
extern const vk_acceleration_structure_build_ops ko_as_build_ops;

// Bytes of the structure a build state writes: header, instance
// descriptors, parent links, then 64-byte nodes.
uint32_t ko_bvh_offset(uint32_t leaf_count, uint32_t internal_count, bool instances);
VkDeviceSize get_bvh_size(VkDevice device, const vk_acceleration_structure_build_state *state);
void ko_get_build_config(VkDevice device, vk_acceleration_structure_build_state *state);

// The sort configuration for the GPU's wave sizes.
const radix_sort_vk_target_config &ko_radix_sort_config(const zp_dev_info &info);
vk_acceleration_structure_build_args ko_as_build_args(const zp_dev_info &info, const radix_sort_vk *sort);
