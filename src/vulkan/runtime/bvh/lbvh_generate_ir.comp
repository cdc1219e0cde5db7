#version 460
// Emits the IR internal nodes of the linear BVH bottom up: the last arrival
// at a node (its own invocation or a child's emission) writes it, links it
// into its parent and climbs on.
#extension GL_GOOGLE_include_directive : require
#include "build_interface.glsl"

layout(local_size_x_id = 0) in;

layout(push_constant) uniform lbvh_generate_ir_args {
  uint64_t bvh;
  uint64_t node_info;
  uint64_t header;
  uint internal_node_base;
};

void main() {
  ir_header h = ir_header(header);
  lbvh_node_info info = lbvh_node_info(node_info);
  const uint n = h.active_leaf_count;
  uint node = gl_GlobalInvocationID.x;
  if (node >= max(n, 2u) - 1u) return;

  uint prev_id = INVALID_NODE;
  vk_aabb prev_box = empty_box();
  for (;;) {
    memoryBarrierBuffer();
    if (atomicAdd(info.v[node].x, 1u) != 2u) return;
    memoryBarrierBuffer();
    const uint index = atomicAdd(h.ir_internal_node_count, 1u);
    const uint id = ir_internal_id(internal_node_base, index);
    const uvec4 entry = info.v[node];
    vk_aabb box = empty_box();
    for (uint c = 0u; c < 2u; c++) {
      const uint child = entry[1u + c];
      if (child == INVALID_NODE) continue;
      box = box_union(box, child == prev_id ? prev_box : load_box(node_address(bvh, child)));
    }
    store_internal_node(bvh, internal_node_base + IR_BOX_NODE_SIZE * index, box, entry.y, entry.z);
    const uint parent = entry.w;
    if (parent == INVALID_NODE) return;
    const uint up = parent & 0xdfffffffu;
    if ((parent & 0x20000000u) != 0u)
      info.v[up].z = id;
    else
      info.v[up].y = id;
    prev_id = id;
    prev_box = box;
    node = up;
  }
}
