// Acceleration structures of this driver: the BVH size, the build hooks,
// the radix-sort configurations and the arguments of the common build, the
// internal pipelines and the null structure.
#pragma once

#include "vulkan/runtime/radix_sort_vk.h"
#include "vulkan/runtime/vk_acceleration_structure.h"

struct zp_dev_info;
struct ko_device;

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

// Internal pipelines by name: the layout has one compute push range and no
// sets, both are cached in the meta-object cache under the name's bytes.
VkResult get_pipeline_spv(ko_device *device, const char *name, const uint32_t *spv, uint32_t spv_size,
                          uint32_t push_size, VkPipeline *pipeline_out, VkPipelineLayout *layout_out);

// The encode hook: the build's IR into the hardware BVH, then the header.
VkResult ko_encode(VkCommandBuffer cmd, vk_device *device, void *meta, const vk_acceleration_structure_build_args *args,
                   vk_acceleration_structure_build_state *states, uint32_t count, bool flag0, bool flag1);

// The null structure: a header and an internal node without children, so
// that a walk of it finds nothing.
inline constexpr uint32_t KO_NULL_ACCEL_STRUCT_SIZE = 192;
void ko_null_accel_struct_image(uint64_t address, uint8_t out[KO_NULL_ACCEL_STRUCT_SIZE]);
VkResult ko_init_null_accel_struct(ko_device *device);
void ko_finish_null_accel_struct(ko_device *device);
