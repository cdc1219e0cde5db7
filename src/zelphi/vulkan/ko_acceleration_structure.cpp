// Acceleration-structure sizes and the hooks this driver gives the common
// build.
#include "zelphi/vulkan/ko_acceleration_structure.h"

#include "zelphi/common/zp_dev_info.h"

const radix_sort_vk_target_config ko_radix_sort_config_128 = {2, 8, {8, 8}, {8, 7, 14}, {8, 7}, {8, 7, 14}, 0};
const radix_sort_vk_target_config ko_radix_sort_config_64 = {2, 8, {8, 8}, {8, 6, 14}, {8, 6}, {8, 6, 14}, 0};

uint32_t ko_bvh_offset(uint32_t leaf_count, uint32_t internal_count, bool instances) {
  const uint32_t bytes = 128 + (instances ? 128 * leaf_count : 0) + 4 * (leaf_count + internal_count);
  return (bytes + 63) & ~63u;
}

VkDeviceSize get_bvh_size(VkDevice, const vk_acceleration_structure_build_state *state) {
  const bool instances = vk_get_as_geometry_type(state->build_info) == VK_GEOMETRY_TYPE_INSTANCES_KHR;
  const uint32_t l = state->leaf_node_count, n = state->internal_node_count;
  return ko_bvh_offset(l, n, instances) + 64ull * (l + n);
}

// The common choices (LBVH or PLOC, 32-bit keys, no pairing) stand.
void ko_get_build_config(VkDevice, vk_acceleration_structure_build_state *) {}

const vk_acceleration_structure_build_ops ko_as_build_ops = {
    .get_build_config = ko_get_build_config,
    .get_as_size = get_bvh_size,
};

const radix_sort_vk_target_config &ko_radix_sort_config(const zp_dev_info &info) {
  return info.supports_double_threadsize ? ko_radix_sort_config_128 : ko_radix_sort_config_64;
}

vk_acceleration_structure_build_args ko_as_build_args(const zp_dev_info &info, const radix_sort_vk *sort) {
  vk_acceleration_structure_build_args args = {};
  args.subgroup_size = info.threadsize_base << (info.supports_double_threadsize ? 1 : 0);
  args.radix_sort = sort;
  return args;
}
