#version 460
// Hierarchical PLOC: every invocation starts at one sorted active leaf and
// climbs the implied radix tree bottom up. At each split the first of the
// two children to arrive publishes its range end in the split's slot of
// `ranges` and stops; the second takes over the joined range, gathers both
// children's clusters and merges nearest-neighbour pairs until at most
// MAX_CLUSTERS are left (one at the root). A range keeps its clusters'
// node ids in the id fields of its first sorted records, ended by an
// invalid id when the range has room left.
#extension GL_GOOGLE_include_directive : require
#include "build_interface.glsl"

layout(local_size_x_id = 0) in;

layout(push_constant) uniform hploc_args {
  uint64_t header;
  uint64_t bvh;
  uint64_t ids;
  uint64_t ranges;
  uint internal_node_base;
};

#define BUILD_FLAG_64BIT_KEYS 4u
// Clusters a range hands to its parent; two children gather at most twice
// as many.
#define MAX_CLUSTERS 8u
#define MAX_GATHERED (2u * MAX_CLUSTERS)
// The widest subgroup the build runs with.
#define MAX_INVOCATIONS 128u

// Nearest neighbours of the clusters an invocation is merging.
shared uint s_nearest[MAX_INVOCATIONS * MAX_GATHERED];

uint record_words() { return (BUILD_FLAGS & BUILD_FLAG_64BIT_KEYS) != 0u ? 3u : 2u; }

uint cluster(uint k) { return u32_array(ids).v[record_words() * k]; }
void set_cluster(uint k, uint id) { u32_array(ids).v[record_words() * k] = id; }

// Whether the keys of records k and k + 1 share a longer prefix than those
// of m and m + 1: their xor is smaller, equal keys ordered by position.
bool closer(uint k, uint m) {
  u32_array r = u32_array(ids);
  const uint w = record_words();
  uvec3 a = uvec3(0u, r.v[w * k + 1u] ^ r.v[w * (k + 1u) + 1u], k ^ (k + 1u));
  uvec3 b = uvec3(0u, r.v[w * m + 1u] ^ r.v[w * (m + 1u) + 1u], m ^ (m + 1u));
  if (w == 3u) {
    a.x = r.v[w * k + 2u] ^ r.v[w * (k + 1u) + 2u];
    b.x = r.v[w * m + 2u] ^ r.v[w * (m + 1u) + 2u];
  }
  if (a.x != b.x) return a.x < b.x;
  if (a.y != b.y) return a.y < b.y;
  return a.z < b.z;
}

float half_area(vk_aabb b) {
  const vec3 d = b.hi - b.lo;
  return d.x * d.y + d.y * d.z + d.z * d.x;
}

vk_aabb cluster_box(uint k) { return load_box(node_address(bvh, cluster(k))); }

// Merges the c clusters at records first.. until at most `target` are left
// and returns their count. Each round pairs mutual nearest neighbours (the
// cheapest union, ties to the lowest index), so the cheapest pair always
// merges and every round makes progress.
uint merge(uint first, uint c, uint target) {
  const uint slot = gl_LocalInvocationIndex * MAX_GATHERED;
  ir_header h = ir_header(header);
  while (c > target) {
    for (uint i = 0u; i < c; i++) {
      const vk_aabb bi = cluster_box(first + i);
      float best = uintBitsToFloat(0x7f800000u);
      uint nearest = i == 0u ? 1u : 0u;
      for (uint j = 0u; j < c; j++) {
        if (j == i) continue;
        const float cost = half_area(box_union(bi, cluster_box(first + j)));
        if (cost < best) {
          best = cost;
          nearest = j;
        }
      }
      s_nearest[slot + i] = nearest;
    }
    uint kept = 0u;
    for (uint i = 0u; i < c; i++) {
      const uint j = s_nearest[slot + i];
      const uint id = cluster(first + i);
      if (s_nearest[slot + j] == i && j < i) continue; // merged into j
      uint kept_id = id;
      if (s_nearest[slot + j] == i) {
        const uint other = cluster(first + j);
        const vk_aabb box = box_union(load_box(node_address(bvh, id)), load_box(node_address(bvh, other)));
        const uint index = atomicAdd(h.ir_internal_node_count, 1u);
        store_internal_node(bvh, internal_node_base + IR_BOX_NODE_SIZE * index, box, id, other);
        kept_id = ir_internal_id(internal_node_base, index);
      }
      // Records before i are final; j > i is read from its own record later.
      set_cluster(first + kept, kept_id);
      kept++;
    }
    c = kept;
  }
  return c;
}

// The clusters a finished range [lo, hi] left at its start.
uint count_clusters(uint lo, uint hi) {
  uint c = 0u;
  while (lo + c <= hi && c < MAX_CLUSTERS && cluster(lo + c) != INVALID_NODE) c++;
  return c;
}

void main() {
  ir_header h = ir_header(header);
  const uint n = h.active_leaf_count;
  const uint i = gl_GlobalInvocationID.x;
  if (n <= 2u) {
    if (i != 0u) return;
    const uint c0 = n > 0u ? cluster(0u) : INVALID_NODE, c1 = n > 1u ? cluster(1u) : INVALID_NODE;
    vk_aabb box = empty_box();
    if (c0 != INVALID_NODE) box = box_union(box, load_box(node_address(bvh, c0)));
    if (c1 != INVALID_NODE) box = box_union(box, load_box(node_address(bvh, c1)));
    const uint index = atomicAdd(h.ir_internal_node_count, 1u);
    store_internal_node(bvh, internal_node_base + IR_BOX_NODE_SIZE * index, box, c0, c1);
    return;
  }
  if (i >= n) return;

  u32_array slots = u32_array(ranges);
  uint lo = i, hi = i, c = 1u;
  for (;;) {
    const bool root = lo == 0u && hi == n - 1u;
    if (!root) {
      // The parent splits at the boundary whose keys are closer.
      const bool left_child = lo == 0u || (hi != n - 1u && closer(hi, lo - 1u));
      const uint split = left_child ? hi : lo - 1u;
      memoryBarrierBuffer();
      const uint other = atomicExchange(slots.v[split], left_child ? lo : hi);
      if (other == INVALID_NODE) return;
      memoryBarrierBuffer();
      if (left_child)
        hi = other;
      else
        lo = other;
      // Both children's clusters side by side at the start of the range.
      const uint left = count_clusters(lo, split), right = count_clusters(split + 1u, hi);
      for (uint k = 0u; k < right; k++) set_cluster(lo + left + k, cluster(split + 1u + k));
      c = left + right;
    }
    c = merge(lo, c, root ? 1u : MAX_CLUSTERS);
    if (root) return;
    if (lo + c <= hi) set_cluster(lo + c, INVALID_NODE);
  }
}
