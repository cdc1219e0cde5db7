#version 460
// One invocation per internal node of a linear BVH over the sorted active
// leaves: the node's key range, its split and its two children, with the
// children's parent links (bit 29 marks a second child).
#extension GL_GOOGLE_include_directive : require
#include "build_interface.glsl"

layout(local_size_x_id = 0) in;

layout(push_constant) uniform lbvh_main_args {
  uint64_t bvh;
  uint64_t src_ids;
  uint64_t node_info;
  uint64_t header;
  uint internal_node_base;
};

uint leaf_count;

uint key_of(int i) { return u32_array(src_ids).v[2 * i + 1]; }
uint id_of(int i) { return u32_array(src_ids).v[2 * i]; }

// Equal leading bits of the keys at i and j; equal keys compare the indices.
int delta(int i, int j) {
  if (j < 0 || j >= int(leaf_count)) return -1;
  const uint x = key_of(i) ^ key_of(j);
  if (x == 0u) return 32 + 31 - findMSB(uint(i ^ j));
  return 31 - findMSB(x);
}

void main() {
  ir_header h = ir_header(header);
  leaf_count = h.active_leaf_count;
  lbvh_node_info info = lbvh_node_info(node_info);
  const int i = int(gl_GlobalInvocationID.x);
  if (i >= int(max(leaf_count, 2u) - 1u)) return;
  if (leaf_count <= 1u) {
    info.v[0] = uvec4(2u, leaf_count == 1u ? id_of(0) : INVALID_NODE, INVALID_NODE, INVALID_NODE);
    return;
  }

  const int dr = delta(i, i + 1), dl = delta(i, i - 1);
  const int d = dr > dl ? 1 : -1;
  const int dmin = min(dr, dl);
  int lmax = 128;
  while (delta(i, i + d * lmax) > dmin) lmax *= 2;
  int l = 0;
  for (int t = lmax / 2; t >= 1; t /= 2)
    if (delta(i, i + (l + t) * d) > dmin) l += t;
  const int j = i + l * d;
  const int dnode = delta(i, j);
  int s = 0;
  for (int q = 2; q < 2 * l; q *= 2) {
    const int t = (l + q - 1) / q;
    if (delta(i, i + (s + t) * d) > dnode) s += t;
  }
  const int gamma = i + s * d + min(d, 0);

  const bool left_leaf = min(i, j) == gamma, right_leaf = max(i, j) == gamma + 1;
  if (!left_leaf) info.v[gamma].w = uint(i);
  if (!right_leaf) info.v[gamma + 1].w = uint(i) | 0x20000000u;
  info.v[i].xyz = uvec3(uint(left_leaf) + uint(right_leaf), id_of(gamma), id_of(gamma + 1));
  if (i == 0) info.v[0].w = INVALID_NODE;
}
