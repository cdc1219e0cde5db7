// The hardware node encoding on the host: compressed child boxes decode to
// boxes that contain the originals, the null structure's bytes, and the
// debug dump of a structure, which stays inside the mapping it is given.
#include <gtest/gtest.h>

#include <random>

#include "zelphi/vulkan/ko_acceleration_structure.h"
#include "ko_bvh_reference.h"

namespace bvh_layout_test {

namespace {

using bvh_ref::Box;

bool contains(const ko_internal_node &n, unsigned i, const Box &b) {
  float lo[3], hi[3];
  ko_internal_node_child_box(n, i, lo, hi);
  for (int k = 0; k < 3; k++)
    if (!(lo[k] <= b.lo[k] && b.hi[k] <= hi[k])) return false;
  return true;
}

// Boxes at every scale and sign, flat and point-sized ones among them, each
// node a random number of children.
TEST(BvhEncoding, DecodedChildBoxesContainTheirOriginals) {
  std::mt19937 rng(102);
  auto real = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
  unsigned tight = 0, total = 0;
  for (int round = 0; round < 20000; round++) {
    const float scale = std::ldexp(1.0f, int(rng() % 60) - 30), centre = real(-1000, 1000) * scale;
    const unsigned count = 1 + rng() % 8;
    Box boxes[8];
    for (unsigned i = 0; i < count; i++)
      for (int k = 0; k < 3; k++) {
        const float a = centre + real(-scale, scale);
        const int shape = int(rng() % 4);
        const float b = shape == 0 ? a : shape == 1 ? std::nextafter(a, INFINITY) : a + real(0, scale);
        boxes[i].lo[k] = a;
        boxes[i].hi[k] = b;
      }
    const ko_internal_node n = bvh_ref::encode_internal(boxes, count, 7, 0);
    EXPECT_EQ(n.child_count, count);
    for (unsigned i = 0; i < count; i++) {
      ASSERT_TRUE(contains(n, i, boxes[i])) << "round " << round << " child " << i;
      // The compression should not be loose: the decoded box is within a
      // few units of 1/128 of the node's extent on each axis.
      float lo[3], hi[3];
      ko_internal_node_child_box(n, i, lo, hi);
      bool ok = true;
      for (int k = 0; k < 3; k++) {
        const float unit = std::ldexp(1.0f, int(n.exponents[k]) - 134);
        ok &= boxes[i].lo[k] - lo[k] <= 2 * unit && hi[k] - boxes[i].hi[k] <= 2 * unit;
      }
      tight += ok;
      total++;
    }
    // Unused slots are empty boxes.
    for (unsigned i = count; i < 8; i++) {
      float lo[3], hi[3];
      ko_internal_node_child_box(n, i, lo, hi);
      for (int k = 0; k < 3; k++) EXPECT_GT(lo[k], hi[k]);
    }
  }
  EXPECT_EQ(tight, total);
}

TEST(BvhEncoding, NullStructureIsAHeaderAndAnEmptyRoot) {
  uint8_t bytes[KO_NULL_ACCEL_STRUCT_SIZE];
  const uint64_t address = 0x123400000ull;
  ko_null_accel_struct_image(address, bytes);
  uint8_t want[KO_NULL_ACCEL_STRUCT_SIZE] = {};
  for (int i = 0; i < 8; i++) {
    want[24 + i] = uint8_t((address + 128) >> (8 * i)); // bvh_ptr
    want[80 + i] = uint8_t(address >> (8 * i));         // self_ptr
  }
  for (int slot = 0; slot < 8; slot++) memset(want + 128 + 10 + 6 * slot, 255, 3); // minimum mantissas
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + sizeof bytes), std::vector<uint8_t>(want, want + sizeof want));
}

// A two-level structure in a mapping: the dump follows the header to the
// node array and every child, and refuses what points out of the mapping.
TEST(BvhDump, FollowsTheTreeAndStaysInsideTheMapping) {
  const uint64_t gpu = 0x40000;
  std::vector<uint8_t> map(1024, 0);
  const uint32_t bvh_offset = 192;
  ko_accel_struct_header h = {};
  h.bvh_ptr = gpu + bvh_offset;
  h.self_ptr = gpu;
  memcpy(map.data(), &h, sizeof h);
  const Box boxes[2] = {{{0, 0, 0}, {1, 1, 1}}, {{2, 0, 0}, {3, 1, 1}}};
  const ko_internal_node root = bvh_ref::encode_internal(boxes, 2, 1, 0);
  memcpy(map.data() + bvh_offset, &root, 64);
  for (uint32_t i = 0; i < 2; i++) {
    ko_leaf_node leaf = {};
    leaf.id = 10 + i;
    leaf.geometry_id = 3;
    leaf.type_flags = KO_NODE_LEAF;
    leaf.coords[2][0] = float(i);
    memcpy(map.data() + bvh_offset + 64 * (1 + i), &leaf, 64);
  }
  const uint32_t parents[3] = {0, 0, KO_BVH_NO_PARENT}; // nodes 2, 1, 0
  memcpy(map.data() + bvh_offset - 12, parents, 12);

  const std::string text = ko_dump_as_text(map.data(), gpu, map.size(), gpu);
  EXPECT_EQ(text.rfind("dumping AS at 40000\n000000  ", 0), 0u) << text;
  EXPECT_NE(text.find("*\n000050  "), std::string::npos) << text; // zero rows collapse, the last stays
  EXPECT_NE(text.find("dumping nodes at 400c0\n"), std::string::npos);
  EXPECT_NE(text.find("node 0 parent -1\n"), std::string::npos);
  EXPECT_NE(text.find("\tchild 1\n\t\t(1.984375, 0.000000, 0.000000)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("node 2 parent 0\n"), std::string::npos);
  EXPECT_NE(text.find("\tID: 11\n\tgeometry ID: 3\n"), std::string::npos);
  EXPECT_NE(text.find("\t(1.000000, 0.000000, 0.000000)\n"), std::string::npos);
  EXPECT_EQ(text.find("node 3"), std::string::npos);

  // Children past the mapping, a node array outside it, a header cut short.
  ko_internal_node far = root;
  far.id = 100;
  memcpy(map.data() + bvh_offset, &far, 64);
  EXPECT_NE(ko_dump_as_text(map.data(), gpu, map.size(), gpu).find("node 13 outside the buffer"), std::string::npos);
  h.bvh_ptr = gpu + 4096;
  memcpy(map.data(), &h, sizeof h);
  EXPECT_NE(ko_dump_as_text(map.data(), gpu, map.size(), gpu).find("node 0 outside the buffer"), std::string::npos);
  h.bvh_ptr = 0;
  memcpy(map.data(), &h, sizeof h);
  EXPECT_NE(ko_dump_as_text(map.data(), gpu, map.size(), gpu).find("node 0 outside the buffer"), std::string::npos);
  EXPECT_EQ(ko_dump_as_text(map.data(), gpu, map.size(), gpu + 1000), "acceleration structure outside its buffer\n");
}

} // namespace

} // namespace bvh_layout_test
