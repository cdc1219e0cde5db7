// The hardware BVH: what the encode shader writes and the ray-intersection
// instruction, the ray-query walk and the property queries read. A
// structure is a 128-byte header, for top-level structures one 128-byte
// descriptor per instance, the parent links (one u32 per node, growing
// down from the node array) and 64-byte nodes; all little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct ko_accel_struct_header {
  float aabb[6]; // min xyz, max xyz
  uint64_t bvh_ptr; // the node array
  uint32_t instance_flags;
  uint32_t copy_dispatch_size[3];
  uint64_t compacted_size;
  uint64_t serialization_size;
  uint64_t size;
  uint64_t instance_count;
  uint64_t self_ptr; // the structure's own address once built
  uint32_t padding[10];
};
static_assert(sizeof(ko_accel_struct_header) == 128 && offsetof(ko_accel_struct_header, bvh_ptr) == 24 &&
              offsetof(ko_accel_struct_header, compacted_size) == 48 &&
              offsetof(ko_accel_struct_header, self_ptr) == 80);

// Header instance flags: no leaf is non-opaque, no leaf is opaque, boxes.
inline constexpr uint32_t KO_AS_ALL_OPAQUE = 1u << 2;
inline constexpr uint32_t KO_AS_NONE_OPAQUE = 1u << 3;
inline constexpr uint32_t KO_AS_BOXES = 1u << 6;

// Eight child boxes compressed against a per-axis base and exponent; the
// children are the consecutive nodes from `id`.
struct ko_internal_node {
  uint32_t id;
  uint16_t bases[3];          // high halves of the float bases
  uint8_t mantissas[8][2][3]; // per child: min xyz, max xyz
  uint8_t exponents[3];
  uint8_t child_count;
  uint16_t type_flags; // KO_INTERNAL_INSTANCES for a top-level structure
};
static_assert(sizeof(ko_internal_node) == 64 && offsetof(ko_internal_node, mantissas) == 10 &&
              offsetof(ko_internal_node, exponents) == 58 && offsetof(ko_internal_node, type_flags) == 62);
inline constexpr uint16_t KO_INTERNAL_INSTANCES = 0x100;

struct ko_leaf_node {
  uint32_t id; // triangle, box primitive or instance index
  float coords[3][3];
  uint32_t geometry_id;
  uint32_t padding[4];
  uint32_t type_flags;
};
static_assert(sizeof(ko_leaf_node) == 64 && offsetof(ko_leaf_node, geometry_id) == 40);

// Leaf type flags (the word at 60 of any node).
inline constexpr uint32_t KO_NODE_INSTANCE = 1u << 24;
inline constexpr uint32_t KO_NODE_LEAF = 1u << 25;
inline constexpr uint32_t KO_NODE_NOT_OPAQUE = 1u << 26;
inline constexpr uint32_t KO_NODE_BOX = 1u << 27;

struct ko_instance_descriptor {
  uint64_t bvh_ptr; // the referenced structure's node array
  uint32_t custom_instance_index;
  uint32_t sbt_offset_and_flags;
  float wto_matrix[3][4];
  uint32_t bvh_offset; // node array minus the referenced structure's address
  uint32_t reserved[3];
  float otw_matrix[3][4];
};
static_assert(sizeof(ko_instance_descriptor) == 128 && offsetof(ko_instance_descriptor, bvh_offset) == 64 &&
              offsetof(ko_instance_descriptor, otw_matrix) == 80);

// The serialized form starts with this, then one u64 base address per
// instance, then the structure's compacted bytes.
struct vk_accel_struct_serialization_header {
  uint8_t driver_uuid[16];
  uint8_t accel_struct_compat[16];
  uint64_t serialization_size;
  uint64_t deserialization_size;
  uint64_t instance_count;
};
static_assert(sizeof(vk_accel_struct_serialization_header) == 56);

inline constexpr uint32_t KO_BVH_NO_PARENT = 0xffffffffu;

// Child i of an internal node decoded, as the ray test sees it: a box that
// contains the child's original bounds.
void ko_internal_node_child_box(const ko_internal_node &node, unsigned child, float min[3], float max[3]);

// The text the `dumpas` debug flag prints for a finished structure at
// `address`, reading only inside the mapped range [map, map + size) that
// starts at GPU address `map_address`. Indices and addresses that lead out
// of the range end the dump with a note instead of being followed.
std::string ko_dump_as_text(const uint8_t *map, uint64_t map_address, uint64_t size, uint64_t address);
