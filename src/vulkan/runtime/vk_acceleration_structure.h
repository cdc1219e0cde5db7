// The common side of acceleration structures: the object, the arguments and
// per-build state of the shared build, its scratch layout and the
// intermediate hierarchy the build shaders write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <vulkan/vulkan.h>

// Whether the format may be the vertex format of triangle geometry.
bool vk_acceleration_struct_vtx_format_supported(VkFormat format);

#include "vulkan/runtime/vk_image.h"
#include "vulkan/runtime/vk_object.h"

// An acceleration structure: a range of a buffer, or an explicit device
// address when it has none.
struct vk_acceleration_structure {
  vk_object_base base;
  vk_buffer *buffer; // may be null
  uint64_t address;  // used without a buffer
  uint64_t offset;
  uint64_t size;
};
VK_DEFINE_NONDISP_HANDLE_CASTS(vk_acceleration_structure, base, VkAccelerationStructureKHR,
                               VK_OBJECT_TYPE_ACCELERATION_STRUCTURE_KHR)

inline uint64_t vk_acceleration_structure_get_va(const vk_acceleration_structure *as) {
  return as->buffer ? as->buffer->device_address + as->offset : as->address;
}

struct radix_sort_vk;
struct vk_device;

// What the driver passes to every build and size query.
struct vk_acceleration_structure_build_args {
  uint32_t subgroup_size;
  uint32_t bvh_bounds_offset;
  uint32_t root_flags_offset;
  bool propagate_cull_flags;
  bool emit_markers;
  bool updates_supported;
  const radix_sort_vk *radix_sort;
  const radix_sort_vk *radix_sort_u64; // used only with 64-bit keys
};

enum vk_internal_build_type : uint32_t {
  VK_INTERNAL_BUILD_TYPE_LBVH = 0,
  VK_INTERNAL_BUILD_TYPE_PLOC = 1,
  VK_INTERNAL_BUILD_TYPE_HPLOC = 2,
  VK_INTERNAL_BUILD_TYPE_UPDATE = 3,
};

enum vk_build_encode_key_bits : uint32_t {
  VK_BUILD_FLAG_UPDATEABLE = 1u << 0,
  VK_BUILD_FLAG_PROPAGATE_CULL_FLAGS = 1u << 1,
  VK_BUILD_FLAG_64BIT_KEYS = 1u << 2,
  VK_BUILD_FLAG_PAIR_TRIANGLES = 1u << 3,
};

// Byte offsets into the build scratch.
struct vk_scratch_layout {
  uint32_t header_offset;
  uint32_t sort_buffer_offset[2];
  uint32_t sort_internal_offset;
  uint32_t ploc_prefix_sum_partition_offset;
  uint32_t lbvh_node_offset;
  uint32_t hploc_ranges_offset;
  uint32_t ir_offset;
  uint32_t internal_node_offset;
};

// The scatter push record of the sort, kept per build.
struct rs_push_scatter {
  uint64_t devaddr_keyvals_even;
  uint64_t devaddr_keyvals_odd;
  uint64_t devaddr_partitions;
  uint64_t devaddr_histograms;
  uint32_t pass_offset;
};
static_assert(sizeof(rs_push_scatter) == 40);

struct vk_acceleration_structure_build_state {
  const VkAccelerationStructureBuildGeometryInfoKHR *build_info;
  const VkAccelerationStructureBuildRangeInfoKHR *build_range_infos;
  uint32_t leaf_node_count;
  uint32_t internal_node_count;
  uint32_t scratch_size;
  uint32_t update_scratch_size;
  vk_scratch_layout scratch;
  uint32_t internal_type; // vk_internal_build_type
  bool updateable;
  bool use_64bit_keys;
  bool pair_triangles;
  uint32_t encode_key;
  uint32_t sorted_ids_offset;
  bool stage_done;
  struct {
    uint32_t scatter_blocks;
    uint32_t count_ru_scatter;
    uint32_t histo_blocks;
    uint32_t count_ru_histo;
    rs_push_scatter push_scatter;
  } rs;
};

// The driver's hooks into the common build; empty slots are null.
struct vk_acceleration_structure_build_ops {
  void (*begin_debug_marker)(VkCommandBuffer cmd, const uint32_t marker[4]);
  void (*end_debug_marker)(VkCommandBuffer cmd);
  void (*get_build_config)(VkDevice device, vk_acceleration_structure_build_state *state);
  VkDeviceSize (*get_as_size)(VkDevice device, const vk_acceleration_structure_build_state *state);
  VkDeviceSize (*get_encode_scratch_size)(VkDevice device, const vk_acceleration_structure_build_state *state);
  VkDeviceSize (*get_update_scratch_size)(vk_device *device, const vk_acceleration_structure_build_state *state);
  void (*init_update_scratch)(VkCommandBuffer cmd, const vk_acceleration_structure_build_state *states,
                              uint32_t count);
  VkResult (*encode_as)(VkCommandBuffer cmd, vk_device *device, void *meta, const vk_acceleration_structure_build_args *args,
                        vk_acceleration_structure_build_state *states, uint32_t count, bool flag0, bool flag1);
  const uint32_t *leaf_spirv_override;
  size_t leaf_spirv_override_size;
  const uint32_t *pair_spirv_override;
  size_t pair_spirv_override_size;
};

// Geometry type of a build: that of geometry 0, triangles without geometry.
VkGeometryTypeKHR vk_get_as_geometry_type(const VkAccelerationStructureBuildGeometryInfoKHR *info);

void vk_acceleration_structure_build_state_init(vk_acceleration_structure_build_state *state, vk_device *device,
                                                uint32_t leaf_count,
                                                const VkAccelerationStructureBuildGeometryInfoKHR *info,
                                                const vk_acceleration_structure_build_args *args);

void vk_get_as_build_sizes(VkDevice device, VkAccelerationStructureBuildTypeKHR type,
                           const VkAccelerationStructureBuildGeometryInfoKHR *info, const uint32_t *max_primitive_counts,
                           VkAccelerationStructureBuildSizesInfoKHR *sizes,
                           const vk_acceleration_structure_build_args *args);

// C linkage, as the generated entry-point tables declare them.
extern "C" {
VKAPI_ATTR VkResult VKAPI_CALL vk_common_CreateAccelerationStructureKHR(VkDevice device,
                                                                       const VkAccelerationStructureCreateInfoKHR *info,
                                                                       const VkAllocationCallbacks *alloc,
                                                                       VkAccelerationStructureKHR *out);
// The same from an address range instead of a buffer range.
VKAPI_ATTR VkResult VKAPI_CALL vk_common_CreateAccelerationStructure2KHR(
    VkDevice device, const VkAccelerationStructureCreateInfo2KHR *info, const VkAllocationCallbacks *alloc,
    VkAccelerationStructureKHR *out);
VKAPI_ATTR void VKAPI_CALL vk_common_DestroyAccelerationStructureKHR(VkDevice device,
                                                                    VkAccelerationStructureKHR structure,
                                                                    const VkAllocationCallbacks *alloc);
VKAPI_ATTR VkDeviceAddress VKAPI_CALL
vk_common_GetAccelerationStructureDeviceAddressKHR(VkDevice device, const VkAccelerationStructureDeviceAddressInfoKHR *info);
} // extern "C"

struct vk_meta_device;

// Records the builds of `count` infos into the command buffer: leaves,
// Morton keys, the radix sort, the LBVH, PLOC or H-PLOC hierarchy in scratch, then
// the driver's encode hook. Failures are stored as the command buffer's
// error. The caller's compute pipeline and push constants are not restored.
void vk_cmd_build_acceleration_structures(VkCommandBuffer cmd, vk_device *device, vk_meta_device *meta,
                                          uint32_t count, const VkAccelerationStructureBuildGeometryInfoKHR *infos,
                                          const VkAccelerationStructureBuildRangeInfoKHR *const *range_infos,
                                          const vk_acceleration_structure_build_args *args);

// A build pipeline from the meta cache (keyed by meta key and build flags)
// with its layout (keyed by push size); created on first use.
VkResult vk_get_bvh_build_pipeline_spv(vk_device *device, vk_meta_device *meta, uint32_t meta_key,
                                       const uint32_t *spv, uint32_t spv_size, uint32_t push_size,
                                       const vk_acceleration_structure_build_args *args, uint32_t build_flags,
                                       VkPipeline *pipeline, VkPipelineLayout *layout, bool invocation_dispatch);

// A stage run once per distinct masked key; it records the states with that key.
using vk_build_stage_fn = VkResult (*)(VkCommandBuffer cmd, vk_device *device, vk_meta_device *meta,
                                       const vk_acceleration_structure_build_args *args,
                                       vk_acceleration_structure_build_state *states, uint32_t count,
                                       uint32_t masked_key);
VkResult vk_build_stage(vk_build_stage_fn fn, VkCommandBuffer cmd, vk_device *device, vk_meta_device *meta,
                        const vk_acceleration_structure_build_args *args,
                        vk_acceleration_structure_build_state *states, uint32_t count, uint32_t key_mask,
                        bool update);
VkResult lbvh_generate_ir(VkCommandBuffer cmd, vk_device *device, vk_meta_device *meta,
                          const vk_acceleration_structure_build_args *args,
                          vk_acceleration_structure_build_state *states, uint32_t count, uint32_t masked_key);
VkResult hploc_build_internal(VkCommandBuffer cmd, vk_device *device, vk_meta_device *meta,
                              const vk_acceleration_structure_build_args *args,
                              vk_acceleration_structure_build_state *states, uint32_t count, uint32_t masked_key);

// One memory barrier each between the passes of a build.
void vk_barrier_compute_w_to_compute_r(VkCommandBuffer cmd);
void vk_barrier_transfer_w_to_compute_r(VkCommandBuffer cmd);
void vk_barrier_compute_w_to_indirect_compute_r(VkCommandBuffer cmd);

// Meta keys of the build pipelines; the layouts are keyed {10, push size}.
enum vk_bvh_meta_key : uint32_t {
  VK_META_KEY_BVH_LAYOUT = 10,
  VK_META_KEY_LEAF = 11,
  VK_META_KEY_MORTON = 12,
  VK_META_KEY_PAIR_TRIANGLES = 13,
  VK_META_KEY_ID_PREFIX_SUM = 14,
  VK_META_KEY_LBVH_MAIN = 15,
  VK_META_KEY_LBVH_GENERATE_IR = 16,
  VK_META_KEY_PLOC = 17,
  VK_META_KEY_HPLOC = 18,
};

// The stage codes of the marker hooks.
enum vk_bvh_stage_code : uint32_t {
  VK_BVH_STAGE_BUILD = 0,
  VK_BVH_STAGE_LEAVES = 1,
  VK_BVH_STAGE_MORTON = 2,
  VK_BVH_STAGE_SORT = 3,
  VK_BVH_STAGE_PAIR_TRIANGLES = 4,
  VK_BVH_STAGE_ID_PREFIX_SUM = 5,
  VK_BVH_STAGE_LBVH_MAIN = 6,
  VK_BVH_STAGE_LBVH_GENERATE_IR = 7,
  VK_BVH_STAGE_PLOC = 8,
  VK_BVH_STAGE_HPLOC = 9,
};

// The build shaders' push records.
struct vk_bvh_geometry_data {
  uint64_t data;
  uint64_t indices;
  uint64_t transform;
  uint32_t geometry_id;
  uint32_t geometry_type;
  uint32_t first_id;
  uint32_t stride;
  uint32_t vertex_format;
  uint32_t index_format;
};
struct leaf_args {
  uint64_t bvh, header, ids;
  vk_bvh_geometry_data geom_data;
};
struct morton_args {
  uint64_t bvh, header, ids;
};
struct lbvh_main_args {
  uint64_t bvh, src_ids, node_info, header;
  uint32_t internal_node_base;
  uint32_t pad;
};
struct lbvh_generate_ir_args {
  uint64_t bvh, node_info, header;
  uint32_t internal_node_base;
  uint32_t pad;
};
struct ploc_args {
  uint64_t bvh, prefix_scan_partitions, header, ids_0, ids_1;
  uint32_t internal_node_offset;
  uint32_t pad;
};
struct hploc_args {
  uint64_t header, bvh, ids, ranges;
  uint32_t internal_node_base;
  uint32_t pad;
};
static_assert(sizeof(vk_bvh_geometry_data) == 48 && sizeof(leaf_args) == 72 && sizeof(morton_args) == 24 &&
              sizeof(lbvh_main_args) == 40 && sizeof(lbvh_generate_ir_args) == 32 && sizeof(ploc_args) == 48 &&
              sizeof(hploc_args) == 40);

// The intermediate hierarchy in the build scratch (little-endian, as the
// build shaders read and write it).
struct vk_aabb {
  float min[3];
  float max[3];
};

struct vk_global_sync_data {
  uint32_t task_counts[2];
  uint32_t task_started_counter;
  uint32_t task_done_counter;
  uint32_t current_phase_start_counter;
  uint32_t current_phase_end_counter;
  uint32_t phase_index;
  uint32_t next_phase_exit_flag;
};

struct vk_ir_header {
  int32_t min_bounds[3];
  int32_t max_bounds[3];
  uint32_t active_leaf_count;
  uint32_t tmp_active_leaf_count;
  uint32_t ir_internal_node_count;
  uint32_t dispatch_size_y;
  uint32_t dispatch_size_z;
  vk_global_sync_data sync_data;
  uint32_t dst_node_offset;
  uint32_t dst_leaf_node_offset;
  uint32_t driver_internal[6];
};
static_assert(sizeof(vk_ir_header) == 108 && offsetof(vk_ir_header, sync_data) == 44 &&
              offsetof(vk_ir_header, dst_node_offset) == 76);

// The header a build starts from.
vk_ir_header vk_ir_header_initial();

// Floats as integers whose signed order is the floats' order, so that atomic
// integer min and max compute float bounds.
inline int32_t vk_float_to_ordered_int(float f) {
  uint32_t bits;
  memcpy(&bits, &f, 4);
  return bits & 0x80000000u ? static_cast<int32_t>(0x80000000u - bits) : static_cast<int32_t>(bits);
}

struct vk_ir_box_node {
  vk_aabb base;
  uint32_t children[2];
  uint32_t bvh_offset;
  uint32_t flags;
};
struct vk_ir_triangle_node {
  vk_aabb base;
  float coords[3][3];
  uint32_t triangle_id;
  uint32_t geometry_id_and_flags;
};
struct vk_ir_triangle_node_quad {
  uint32_t triangle_id;
  float coords[3];
};
struct vk_ir_aabb_node {
  vk_aabb base;
  uint32_t primitive_id;
  uint32_t geometry_id_and_flags;
};
#pragma pack(push, 4)
struct vk_ir_instance_node {
  vk_aabb base;
  uint64_t base_ptr;
  uint32_t custom_instance_and_mask;
  uint32_t sbt_offset_and_flags;
  float otw_matrix[3][4];
  uint32_t instance_id;
  uint32_t root_flags;
};
#pragma pack(pop)
static_assert(sizeof(vk_ir_box_node) == 40 && sizeof(vk_ir_triangle_node) == 68 &&
              sizeof(vk_ir_triangle_node_quad) == 16 && sizeof(vk_ir_aabb_node) == 32 &&
              sizeof(vk_ir_instance_node) == 96 && offsetof(vk_ir_instance_node, otw_matrix) == 40);

// IR node ids: byte offset from the IR start, type in the low two bits.
enum vk_ir_node_type : uint32_t {
  vk_ir_node_triangle = 0,
  vk_ir_node_internal = 1,
  vk_ir_node_instance = 2,
  vk_ir_node_aabb = 3,
};
inline constexpr uint32_t VK_BVH_INVALID_NODE = 0xffffffffu;
inline constexpr uint32_t VK_GEOMETRY_OPAQUE = 1u << 31;

struct key32_id_pair {
  uint32_t id;
  uint32_t key;
};
struct key64_id_pair {
  uint32_t id;
  uint32_t key_lo;
  uint32_t key_hi;
};
struct lbvh_node_info {
  uint32_t path_count;
  uint32_t children[2];
  uint32_t parent;
};
struct vk_prefix_scan_partition {
  uint32_t aggregate;
  uint32_t inclusive_sum;
};
