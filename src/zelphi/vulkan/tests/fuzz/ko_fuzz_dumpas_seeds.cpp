// Writes seed inputs for the structure-dump fuzz target: the driver's null
// structure, and finished structures of triangles, of boxes and of
// instances laid out as the driver sizes them, their internal nodes encoded
// as the encode shader encodes them. Each file is the target's two control
// bytes (no address folding, the structure at the mapping's start) and the
// mapping.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../ko_bvh_reference.h"
#include "zelphi/vulkan/ko_acceleration_structure.h"
#include "zelphi/vulkan/ko_bvh.h"

namespace {

// Headers store absolute addresses built from this, so it has to equal `gpu` in the target; with
// folding off, nothing there rewrites bvh_ptr.
constexpr uint64_t kGpu = 0x100000000ull; // the target's mapping address

struct Leaf {
  bvh_ref::Box box;
  ko_leaf_node node;
};

// The inverted infinite box that build() starts from leaves the other operand unchanged here.
bvh_ref::Box unite(const bvh_ref::Box &a, const bvh_ref::Box &b) {
  bvh_ref::Box u;
  for (int k = 0; k < 3; k++) {
    u.lo[k] = std::min(a.lo[k], b.lo[k]);
    u.hi[k] = std::max(a.hi[k], b.hi[k]);
  }
  return u;
}

// A tree over leaves: up to eight children a node, leaves split along x.
struct Tree {
  struct Node {
    bvh_ref::Box box;
    int leaf = -1; // index into the leaves, or -1 for an internal node
    std::vector<int> children;
  };
  std::vector<Node> nodes;

  // Builds the subtree over order[lo, hi) and returns its index in `nodes`. `top` keeps the root
  // internal even over a single leaf, so one leaf gives two nodes.
  int build(std::vector<int> &order, size_t lo, size_t hi, const std::vector<Leaf> &leaves, bool top) {
    if (hi - lo == 1 && !top) {
      nodes.push_back({leaves[order[lo]].box, order[lo], {}});
      return int(nodes.size() - 1);
    }
    // The slot is taken before the children are built, which puts the root at index 0. It is kept
    // as an index because the recursion grows `nodes` and may move its elements.
    const int self = int(nodes.size());
    nodes.push_back({{{INFINITY, INFINITY, INFINITY}, {-INFINITY, -INFINITY, -INFINITY}}, -1, {}});
    const size_t n = hi - lo, parts = std::min<size_t>(n, 8);
    std::vector<int> children;
    for (size_t p = 0; p < parts; p++) {
      // parts never exceeds n, so no part is empty, and two or more leaves give at least two
      // parts, which ends the recursion. Nine leaves split at 0, 1, ..., 7, 9: seven single leaves
      // and a last part of two that becomes an internal node, 11 nodes in all.
      const size_t a = lo + n * p / parts, b = lo + n * (p + 1) / parts;
      children.push_back(build(order, a, b, leaves, false));
    }
    for (int c : children) nodes[self].box = unite(nodes[self].box, nodes[c].box);
    nodes[self].children = children;
    return self;
  }
};

// The structure's bytes at kGpu + at inside `map`, which grows to hold it.
// Returns its node count.
uint64_t write_structure(std::vector<uint8_t> &map, uint64_t at, std::vector<Leaf> leaves, bool instances,
                         const std::vector<ko_instance_descriptor> &descriptors, uint32_t flags) {
  std::vector<int> order(leaves.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = int(i);
  // lo + hi is twice the box's centre on x, which sorts the same as the centre.
  std::sort(order.begin(), order.end(), [&](int a, int b) {
    return leaves[a].box.lo[0] + leaves[a].box.hi[0] < leaves[b].box.lo[0] + leaves[b].box.hi[0];
  });
  Tree t;
  const int root = t.build(order, 0, order.size(), leaves, true);
  // Hardware order: breadth first, each node's children consecutive.
  std::vector<int> bfs = {root}, parent = {-1};
  std::vector<uint32_t> first(t.nodes.size(), 0);
  for (size_t i = 0; i < bfs.size(); i++) {
    // The children are about to be appended, so the current size is the position of the first one.
    // With nine leaves the root gets 1, and the internal node at position 8 gets 9. Leaves get a
    // value too, but it is not read.
    first[bfs[i]] = uint32_t(bfs.size());
    for (int c : t.nodes[bfs[i]].children) {
      bfs.push_back(c);
      parent.push_back(int(i));
    }
  }
  const uint32_t leaf_count = uint32_t(leaves.size()), internal_count = uint32_t(bfs.size()) - leaf_count;
  // The space before this offset has to hold the header, the descriptors and one 4-byte parent
  // link per node.
  const uint64_t bvh = ko_bvh_offset(leaf_count, internal_count, instances);
  const uint64_t size = bvh + 64ull * bfs.size();
  // Never shrinks the mapping, so a structure already placed higher up survives. The pointer below
  // is taken afterwards because growing may move the bytes.
  map.resize(std::max<uint64_t>(map.size(), at + size), 0);
  uint8_t *s = map.data() + at;

  ko_accel_struct_header h = {};
  // Six floats, lo then hi; main reads them back as aabb[k] and aabb[3 + k].
  memcpy(h.aabb, &t.nodes[root].box, 24);
  h.bvh_ptr = kGpu + at + bvh;
  h.instance_flags = flags;
  // The size in 128-byte units, rounded up: 129 bytes give 2.
  h.copy_dispatch_size[0] = uint32_t((size + 127) / 128);
  h.copy_dispatch_size[1] = h.copy_dispatch_size[2] = 1;
  h.compacted_size = h.size = size;
  h.serialization_size = sizeof(vk_accel_struct_serialization_header) + 8 * descriptors.size() + size;
  h.instance_count = descriptors.size();
  h.self_ptr = kGpu + at;
  memcpy(s, &h, sizeof h);
  memcpy(s + sizeof h, descriptors.data(), descriptors.size() * sizeof(ko_instance_descriptor));
  const uint16_t internal_flags = instances ? KO_INTERNAL_INSTANCES : 0;
  for (size_t i = 0; i < bfs.size(); i++) {
    const Tree::Node &n = t.nodes[bfs[i]];
    const uint32_t link = parent[i] < 0 ? KO_BVH_NO_PARENT : uint32_t(parent[i]);
    // Parent links run downwards from the first node: node 0's is at bvh - 4, node 1's at bvh - 8.
    memcpy(s + bvh - 4 * (i + 1), &link, 4);
    if (n.leaf >= 0) {
      memcpy(s + bvh + 64 * i, &leaves[n.leaf].node, 64);
      continue;
    }
    std::vector<bvh_ref::Box> boxes;
    // Same order as the breadth-first walk appended them, so box j describes the node at first +
    // j.
    for (int c : n.children) boxes.push_back(t.nodes[c].box);
    const ko_internal_node in =
        bvh_ref::encode_internal(boxes.data(), unsigned(boxes.size()), first[bfs[i]], internal_flags);
    memcpy(s + bvh + 64 * i, &in, 64);
  }
  return bfs.size();
}

std::vector<Leaf> triangles(uint32_t count, std::mt19937 &rng) {
  std::uniform_real_distribution<float> pos(-50.0f, 50.0f), d(-2.0f, 2.0f);
  std::vector<Leaf> out;
  for (uint32_t i = 0; i < count; i++) {
    Leaf l = {};
    const float c[3] = {pos(rng), pos(rng), pos(rng)};
    for (auto &v : l.node.coords)
      for (int k = 0; k < 3; k++) v[k] = c[k] + d(rng);
    l.box = {{INFINITY, INFINITY, INFINITY}, {-INFINITY, -INFINITY, -INFINITY}};
    for (auto &v : l.node.coords)
      for (int k = 0; k < 3; k++) {
        l.box.lo[k] = std::min(l.box.lo[k], v[k]);
        l.box.hi[k] = std::max(l.box.hi[k], v[k]);
      }
    l.node.id = i;
    l.node.geometry_id = i % 3;
    // Triangles 4, 9, 14 and so on are marked not opaque, so the larger seeds mix both kinds.
    l.node.type_flags = KO_NODE_LEAF | (i % 5 == 4 ? KO_NODE_NOT_OPAQUE : 0);
    out.push_back(l);
  }
  return out;
}

// A box leaf keeps its two corners in coords[0] and coords[1]; coords[2] stays zero. The extent is
// not negative, so lo never exceeds hi.
std::vector<Leaf> boxes(uint32_t count, std::mt19937 &rng) {
  std::uniform_real_distribution<float> pos(-10.0f, 10.0f), extent(0.0f, 3.0f);
  std::vector<Leaf> out;
  for (uint32_t i = 0; i < count; i++) {
    Leaf l = {};
    for (int k = 0; k < 3; k++) {
      l.box.lo[k] = pos(rng);
      l.box.hi[k] = l.box.lo[k] + extent(rng);
      l.node.coords[0][k] = l.box.lo[k];
      l.node.coords[1][k] = l.box.hi[k];
    }
    l.node.id = i;
    l.node.type_flags = KO_NODE_LEAF | KO_NODE_BOX;
    out.push_back(l);
  }
  return out;
}

// Writes the file, then dumps the same bytes and returns false if either the writing or the node
// check fails. `nodes` is the exact count expected in the dump.
bool write_seed(const std::string &path, const std::vector<uint8_t> &map, uint64_t nodes) {
  const uint8_t control[2] = {0, 0x80};
  FILE *f = fopen(path.c_str(), "wb");
  bool ok = f && fwrite(control, 1, 2, f) == 2 && fwrite(map.data(), 1, map.size(), f) == map.size();
  // Buffered bytes may reach the file only on closing, so a failed close counts as a failed write.
  if (f) ok &= fclose(f) == 0;
  // The dump of every seed reaches each of its nodes, and no more.
  const std::string text = ko_dump_as_text(map.data(), kGpu, map.size(), kGpu);
  // Nodes are numbered from 0. The newline before and the space after the number keep node 1 from
  // matching node 11.
  return ok && text.find("\nnode " + std::to_string(nodes - 1) + " parent ") != std::string::npos &&
         text.find("\nnode " + std::to_string(nodes) + " ") == std::string::npos;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  // A fixed seed shared by the calls below: adding or reordering one changes the shapes of the
  // later seeds.
  std::mt19937 rng(7);
  bool ok = true;

  std::vector<uint8_t> null(KO_NULL_ACCEL_STRUCT_SIZE);
  ko_null_accel_struct_image(kGpu, null.data());
  ok &= write_seed(dir + "/null", null, 1);

  // One leaf under a root, a root exactly full, the first count that needs a second internal node,
  // and a deeper tree: 2, 9, 11 and 85 nodes.
  for (uint32_t count : {1u, 8u, 9u, 70u}) {
    std::vector<uint8_t> map;
    const uint64_t nodes = write_structure(map, 0, triangles(count, rng), false, {}, KO_AS_ALL_OPAQUE);
    ok &= write_seed(dir + "/triangles" + std::to_string(count), map, nodes);
  }
  {
    std::vector<uint8_t> map;
    const uint64_t nodes = write_structure(map, 0, boxes(20, rng), false, {}, KO_AS_BOXES | KO_AS_NONE_OPAQUE);
    ok &= write_seed(dir + "/boxes20", map, nodes);
  }
  // Instances of a bottom-level structure that shares the mapping, placed
  // after the top-level one.
  {
    const uint32_t n = 5;
    // The top-level structure is written at 0 later and has to end before this offset, or it would
    // overwrite the bottom-level one.
    const uint64_t blas_at = 4096;
    std::vector<uint8_t> map;
    // Written first because the descriptors and instance boxes below need its node address and
    // bounds.
    write_structure(map, blas_at, triangles(12, rng), false, {}, KO_AS_ALL_OPAQUE);
    ko_accel_struct_header blas;
    memcpy(&blas, map.data() + blas_at, sizeof blas);
    std::vector<ko_instance_descriptor> descriptors(n);
    std::vector<Leaf> leaves(n);
    for (uint32_t i = 0; i < n; i++) {
      ko_instance_descriptor &d = descriptors[i];
      d = {};
      d.bvh_ptr = blas.bvh_ptr;
      d.custom_instance_index = i;
      // The index goes into both the top eight bits and the low bits: i = 3 gives 0x03000003.
      d.sbt_offset_and_flags = i << 24 | i;
      d.bvh_offset = uint32_t(blas.bvh_ptr - blas.self_ptr);
      // Triangle centres lie within 50 of the origin and corners within 2 of those, so a copy is
      // at most 104 wide and copies 120 apart do not overlap.
      const float shift = 120.0f * float(i);
      for (int r = 0; r < 3; r++) d.wto_matrix[r][r] = d.otw_matrix[r][r] = 1.0f;
      // The two matrices must stay inverses of each other: identity rotation with opposite
      // translations.
      d.wto_matrix[0][3] = -shift;
      d.otw_matrix[0][3] = shift;
      Leaf &l = leaves[i];
      l = {};
      for (int k = 0; k < 3; k++) {
        // The instance is only translated along x, so shifting the bottom-level bounds gives its
        // exact world box.
        l.box.lo[k] = blas.aabb[k] + (k == 0 ? shift : 0);
        l.box.hi[k] = blas.aabb[3 + k] + (k == 0 ? shift : 0);
        l.node.coords[0][k] = l.box.lo[k];
        l.node.coords[1][k] = l.box.hi[k];
      }
      // Indexes `descriptors`; it stays right wherever sorting puts the leaf, since the
      // descriptors keep their order.
      l.node.id = i;
      l.node.type_flags = KO_NODE_LEAF | KO_NODE_INSTANCE;
    }
    const uint64_t nodes = write_structure(map, 0, leaves, true, descriptors, KO_AS_ALL_OPAQUE);
    ok &= write_seed(dir + "/instances5", map, nodes);
  }
  return ok ? 0 : 1;
}
