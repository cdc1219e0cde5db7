// Shared by the build shaders: the four specialization constants, the IR
// header and node layouts as word offsets, and typed views of device
// addresses. Addresses are 64-bit; node ids are byte offsets from the IR
// start with the node type in the low two bits.
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require

layout(constant_id = 0) const uint SUBGROUP_SIZE = 64;
layout(constant_id = 1) const uint BVH_BOUNDS_OFFSET = 0;
layout(constant_id = 2) const uint BUILD_FLAGS = 0;
layout(constant_id = 3) const uint ROOT_FLAGS_OFFSET = 0;

#define BUILD_FLAG_UPDATEABLE 1u
#define BUILD_FLAG_PROPAGATE_CULL_FLAGS 2u

#define INVALID_NODE 0xffffffffu
#define NODE_TRIANGLE 0u
#define NODE_INTERNAL 1u
#define NODE_INSTANCE 2u
#define NODE_AABB 3u

#define GEOMETRY_TRIANGLES 0u
#define GEOMETRY_AABBS 1u
#define GEOMETRY_INSTANCES 2u

// Node sizes in bytes.
#define IR_BOX_NODE_SIZE 40u
#define IR_TRIANGLE_NODE_SIZE 68u
#define IR_AABB_NODE_SIZE 32u
#define IR_INSTANCE_NODE_SIZE 96u

layout(buffer_reference, std430, buffer_reference_align = 4) coherent buffer u32_array { uint v[]; };
layout(buffer_reference, std430, buffer_reference_align = 4) coherent buffer f32_array { float v[]; };

struct vk_aabb {
  vec3 lo;
  vec3 hi;
};

layout(buffer_reference, std430, buffer_reference_align = 4) coherent buffer ir_header {
  int min_bounds[3];
  int max_bounds[3];
  uint active_leaf_count;
  uint tmp_active_leaf_count;
  uint ir_internal_node_count;
  uint dispatch_size_y;
  uint dispatch_size_z;
  uint task_counts[2];
  uint task_started_counter;
  uint task_done_counter;
  uint current_phase_start_counter;
  uint current_phase_end_counter;
  uint phase_index;
  uint next_phase_exit_flag;
  uint dst_node_offset;
  uint dst_leaf_node_offset;
  uint driver_internal[6];
};

// LBVH node info: path_count, children[2], parent.
layout(buffer_reference, std430, buffer_reference_align = 4) coherent buffer lbvh_node_info { uvec4 v[]; };

// Floats as integers whose signed order is the floats' order.
int to_ordered(float f) {
  uint b = floatBitsToUint(f);
  return (b & 0x80000000u) != 0u ? int(0x80000000u - b) : int(b);
}
float from_ordered(int i) {
  return i >= 0 ? uintBitsToFloat(uint(i)) : uintBitsToFloat(0x80000000u - uint(i));
}

vk_aabb empty_box() {
  return vk_aabb(vec3(uintBitsToFloat(0x7f800000u)), vec3(uintBitsToFloat(0xff800000u)));
}
vk_aabb box_union(vk_aabb a, vk_aabb b) { return vk_aabb(min(a.lo, b.lo), max(a.hi, b.hi)); }

// Every IR node starts with its box.
vk_aabb load_box(uint64_t address) {
  f32_array f = f32_array(address);
  return vk_aabb(vec3(f.v[0], f.v[1], f.v[2]), vec3(f.v[3], f.v[4], f.v[5]));
}
void store_box(uint64_t address, vk_aabb b) {
  f32_array f = f32_array(address);
  f.v[0] = b.lo.x;
  f.v[1] = b.lo.y;
  f.v[2] = b.lo.z;
  f.v[3] = b.hi.x;
  f.v[4] = b.hi.y;
  f.v[5] = b.hi.z;
}
uint64_t node_address(uint64_t bvh, uint id) { return bvh + uint64_t(id & ~3u); }

// The cull flags a node passes to its parent: 1 opaque, 2 not opaque, an
// instance its root flags, an internal node its AND of its children's.
uint node_flags(uint64_t bvh, uint id) {
  u32_array w = u32_array(node_address(bvh, id));
  switch (id & 3u) {
  case NODE_TRIANGLE: return (w.v[16] & 0x80000000u) != 0u ? 1u : 2u;
  case NODE_AABB: return (w.v[7] & 0x80000000u) != 0u ? 1u : 2u;
  case NODE_INSTANCE: return w.v[23];
  default: return w.v[9];
  }
}

// Writes an IR internal node: box, children, an unpublished output slot and,
// with flag propagation, the flags.
void store_internal_node(uint64_t bvh, uint offset, vk_aabb box, uint c0, uint c1) {
  uint64_t at = bvh + uint64_t(offset);
  store_box(at, box);
  u32_array w = u32_array(at);
  w.v[6] = c0;
  w.v[7] = c1;
  w.v[8] = INVALID_NODE;
  if ((BUILD_FLAGS & BUILD_FLAG_PROPAGATE_CULL_FLAGS) != 0u) {
    uint flags = 3u;
    if (c0 != INVALID_NODE) flags &= node_flags(bvh, c0);
    if (c1 != INVALID_NODE) flags &= node_flags(bvh, c1);
    w.v[9] = flags;
  }
}

uint ir_internal_id(uint base, uint index) { return (base + IR_BOX_NODE_SIZE * index) | NODE_INTERNAL; }
