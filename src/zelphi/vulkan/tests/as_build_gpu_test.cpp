// Acceleration-structure builds through vkCmdBuildAccelerationStructuresKHR
// on the simulated GPU, read back from the build scratch: the intermediate
// hierarchy reaches every active primitive once, each box holds its
// children, leaves hold their primitives, rays through the hardware tree
// hit what a brute force over its leaves hits; the embedded build shaders are
// current and valid; the application's compute state survives a build.
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <tuple>

// The fixture first: it declares the common entry points before the
// acceleration-structure header does.
#include "ko_gpu_memory_fixture.h"
#include "zelphi/vulkan/ko_bvh.h"
#include "compiler/spirv/tests/spirv_test_kit.h"
#include "ko_cmd_decode.h"
#include "ko_ray_query_kit.h"
#include "vulkan/runtime/bvh_spv.h"
#include "vulkan/runtime/vk_meta.h"
#include "zelphi/vulkan/ko_acceleration_structure.h"
#include "zelphi/vulkan/ko_as_build.h"
#include "zelphi/vulkan/ko_pipeline.h"

namespace as_build_gpu_test {

namespace {

TEST(BvhBuildModules, EmbeddedWordsAreCurrentAndValid) {
  // Every embedded module is rebuilt from its GLSL source with the same target environment and
  // compared word for word. Editing a shader without regenerating its embedded words therefore
  // fails here.
  for (const bvh_spv_module &m : bvh_spv_modules) {
    SCOPED_TRACE(m.name);
    // The process id keeps test processes that run at the same time from overwriting each other's
    // output.
    const std::string out = std::string("/tmp/bvh_") + m.name + "_" + std::to_string(getpid()) + ".spv";
    const std::string err = run_tool(std::string("glslangValidator -V --target-env ") + bvh_spv_target_env +
                                     " -o " + out + " " + OMBREL_BVH_SRC_DIR + "/" + m.source);
    ASSERT_EQ(err, "");
    const std::vector<uint32_t> words = read_words(out);
    // Removed as soon as the words are in memory, ahead of the comparisons, so a mismatch leaves
    // no file behind.
    unlink(out.c_str());
    // The module's size is in bytes and the vectors hold 32-bit words, hence the division by 4.
    EXPECT_EQ(words, std::vector<uint32_t>(m.words, m.words + m.size / 4)) << "stale embedded module";
    EXPECT_EQ(spirv_val(words, bvh_spv_target_env), "");
    EXPECT_EQ(words[1], 0x00010500u) << "SPIR-V 1.5";
  }
}

// Six floats with nothing between them, lower corner first. The tests copy node memory straight
// into this struct, so its layout must not change.
struct Box {
  float lo[3], hi[3];
  bool contains(const Box &o) const {
    // Written as a negated conjunction on purpose: any comparison with NaN is false, so a box with
    // a NaN corner counts as not contained. Testing for the opposite inequality would let NaN
    // through.
    for (int c = 0; c < 3; c++)
      if (!(lo[c] <= o.lo[c] && o.hi[c] <= hi[c])) return false;
    return true;
  }
};

struct Case {
  const char *name;
  VkGeometryTypeKHR type;
  VkAccelerationStructureTypeKHR level;
  VkBuildAccelerationStructureFlagsKHR flags;
  uint32_t count;
  // The builder the case must end up with. For H-PLOC it is also the request, since the test
  // installs the H-PLOC hook when it sees this value; for the others it checks the driver's own
  // choice.
  uint32_t internal_type;
};

class AsBuildGpu : public KoGpuMemory {
protected:
  // The build shaders run with the simulator's hazard checks on: an issue
  // hazard faults the submission.
  void open(const char *gpu) {
    // Checked before the device is opened, because without the hazard checks a build shader with
    // an issue hazard could pass unnoticed.
    ASSERT_TRUE(kgsl_hazard_checks_on()) << "hazard checks are off";
    open_gpu(gpu);
  }

  // Inputs at the start of the buffer, scratch after them.
  static constexpr uint64_t kInput = 0, kAux = 0x10000, kScratch = 0x20000;

  // Writes the primitives of a case, every seventh inactive (a NaN vertex or
  // coordinate, a zero mask or structure reference), and returns the boxes
  // a leaf of each primitive must hold (NaN for the inactive).
  std::vector<Box> write_inputs(const Case &c, VkAccelerationStructureGeometryKHR *g) {
    // Seeded with the primitive count, so a case gets the same geometry on every run and every
    // GPU.
    std::mt19937 rng(c.count);
    std::uniform_real_distribution<float> u(-50.0f, 50.0f);
    std::vector<Box> want(c.count);
    const float nan = std::nanf("");
    *g = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR};
    g->geometryType = c.type;
    g->flags = VK_GEOMETRY_OPAQUE_BIT_KHR;
    // All inputs must fit below kAux, at 0x10000 = 65536 bytes. The largest case is 1500 boxes of
    // 32 bytes, 48000 in all; a bigger count would run into the transform or the structure's box.
    float *f = reinterpret_cast<float *>(map + kInput);
    for (uint32_t p = 0; p < c.count; p++) {
      // Marks primitives 3, 10, 17 and so on. Cases with one or two primitives have no inactive
      // one, and of four instances the last is inactive.
      const bool inactive = p % 7 == 3;
      Box &b = want[p];
      if (c.type == VK_GEOMETRY_TYPE_TRIANGLES_KHR) {
        // Stride 16; the vertices through a transform that doubles x and
        // moves z by 1.
        const float cx = u(rng), cy = u(rng), cz = u(rng);
        for (int k = 0; k < 3; k++) {
          float *v = f + 4 * (3 * p + k);
          v[0] = cx + u(rng) * 0.05f;
          v[1] = cy + u(rng) * 0.05f;
          v[2] = cz + u(rng) * 0.05f;
          if (inactive && k == 1) v[1] = nan;
          // The expected box is computed after the transform, because that is the space in which
          // leaves store their bounds. These three terms must agree with the matrix written to
          // kAux below.
          const float t[3] = {2 * v[0], v[1], v[2] + 1};
          for (int a = 0; a < 3; a++) {
            // The first vertex starts the box and the other two widen it, so no infinite starting
            // values are needed.
            b.lo[a] = k ? std::min(b.lo[a], t[a]) : t[a];
            b.hi[a] = k ? std::max(b.hi[a], t[a]) : t[a];
          }
        }
      } else if (c.type == VK_GEOMETRY_TYPE_AABBS_KHR) {
        // Stride 32.
        float *v = f + 8 * p;
        for (int a = 0; a < 3; a++) {
          // A centre and a half extent that cannot be negative, so lower never exceeds upper. The
          // six floats are stored minimum first, as Vulkan lays out an AABB.
          const float m = u(rng), e = std::fabs(u(rng)) * 0.1f;
          v[a] = b.lo[a] = m - e;
          v[3 + a] = b.hi[a] = m + e;
        }
        // Spoils the upper y coordinate in the input after it was copied, so the expected box is
        // marked separately at the end of the loop.
        if (inactive) v[4] = nan;
      } else {
        // Instances of one structure whose box is [-1, 1]^3: scaled by 2 and
        // moved.
        auto *inst = reinterpret_cast<VkAccelerationStructureInstanceKHR *>(map + kInput) + p;
        memset(inst, 0, sizeof *inst);
        const float t[3] = {u(rng), u(rng), u(rng)};
        for (int r = 0; r < 3; r++) {
          // The diagonal scales by 2 and the fourth column moves, so the structure's [-1, 1] box
          // becomes t - 2 to t + 2 on each axis.
          inst->transform.matrix[r][r] = 2.0f;
          inst->transform.matrix[r][3] = t[r];
          b.lo[r] = t[r] - 2;
          b.hi[r] = t[r] + 2;
        }
        // The inactive instances alternate between two causes: 3, 17 and 31 have a zero mask,
        // while 10, 24 and 38 have a null structure reference. Both must be dropped.
        inst->mask = p % 14 == 3 ? 0 : 0xff;
        inst->instanceCustomIndex = p;
        inst->accelerationStructureReference = p % 14 == 10 ? 0 : base + kAux;
      }
      // NaN in lo[0] is the marker the tests look for, whichever way the primitive was made
      // inactive.
      if (inactive) b.lo[0] = nan;
    }
    if (c.type == VK_GEOMETRY_TYPE_TRIANGLES_KHR) {
      const float m[3][4] = {{2, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 1}};
      memcpy(map + kAux, m, sizeof m);
      auto &t = g->geometry.triangles;
      t.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_TRIANGLES_DATA_KHR;
      t.vertexFormat = VK_FORMAT_R32G32B32_SFLOAT;
      t.vertexData.deviceAddress = base + kInput;
      t.vertexStride = 16;
      // The highest vertex index, not a count: 200 triangles give 599.
      t.maxVertex = 3 * c.count - 1;
      t.indexType = VK_INDEX_TYPE_NONE_KHR;
      t.transformData.deviceAddress = base + kAux;
    } else if (c.type == VK_GEOMETRY_TYPE_AABBS_KHR) {
      g->geometry.aabbs = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_AABBS_DATA_KHR, nullptr,
                           {base + kInput}, 32};
    } else {
      // No real bottom-level structure is built. The instances refer to this address, and the six
      // floats here are its box.
      const float blas_box[6] = {-1, -1, -1, 1, 1, 1};
      memcpy(map + kAux, blas_box, sizeof blas_box);
      g->geometry.instances = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_INSTANCES_DATA_KHR, nullptr,
                               VK_FALSE, {base + kInput}};
    }
    return want;
  }
};

// With no flag the driver is expected to pick PLOC for the larger inputs but LBVH for four
// instances or one box, and the fast-build flag gives LBVH at larger counts too.
// ApplicationComputeStateRestored picks its case by position, so the order of the rows matters.
const Case kCases[] = {
    {"triangles LBVH", VK_GEOMETRY_TYPE_TRIANGLES_KHR, VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR,
     VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_BUILD_BIT_KHR, 200, VK_INTERNAL_BUILD_TYPE_LBVH},
    {"triangles PLOC", VK_GEOMETRY_TYPE_TRIANGLES_KHR, VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR, 0, 300,
     VK_INTERNAL_BUILD_TYPE_PLOC},
    {"boxes LBVH", VK_GEOMETRY_TYPE_AABBS_KHR, VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR,
     VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_BUILD_BIT_KHR, 77, VK_INTERNAL_BUILD_TYPE_LBVH},
    {"boxes PLOC, two tasks", VK_GEOMETRY_TYPE_AABBS_KHR, VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR, 0, 1500,
     VK_INTERNAL_BUILD_TYPE_PLOC},
    {"instances PLOC", VK_GEOMETRY_TYPE_INSTANCES_KHR, VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR, 0, 40,
     VK_INTERNAL_BUILD_TYPE_PLOC},
    {"four instances LBVH", VK_GEOMETRY_TYPE_INSTANCES_KHR, VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR, 0, 4,
     VK_INTERNAL_BUILD_TYPE_LBVH},
    {"one box", VK_GEOMETRY_TYPE_AABBS_KHR, VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR, 0, 1,
     VK_INTERNAL_BUILD_TYPE_LBVH},
    // H-PLOC is the configuration hook's choice alone; these builds ask for it.
    {"triangles H-PLOC", VK_GEOMETRY_TYPE_TRIANGLES_KHR, VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR, 0, 300,
     VK_INTERNAL_BUILD_TYPE_HPLOC},
    {"boxes H-PLOC, many workgroups", VK_GEOMETRY_TYPE_AABBS_KHR, VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR, 0,
     1500, VK_INTERNAL_BUILD_TYPE_HPLOC},
    {"instances H-PLOC", VK_GEOMETRY_TYPE_INSTANCES_KHR, VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR, 0, 40,
     VK_INTERNAL_BUILD_TYPE_HPLOC},
    {"two boxes H-PLOC", VK_GEOMETRY_TYPE_AABBS_KHR, VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR, 0, 2,
     VK_INTERNAL_BUILD_TYPE_HPLOC},
};

// The driver's hooks with a configuration that asks for H-PLOC.
void hploc_config(VkDevice, vk_acceleration_structure_build_state *state) {
  state->internal_type = VK_INTERNAL_BUILD_TYPE_HPLOC;
}
// A copy of the driver's hooks with the configuration hook alone replaced, so sizes and encoding
// stay the driver's own.
const vk_acceleration_structure_build_ops kHplocOps = [] {
  vk_acceleration_structure_build_ops ops = ko_as_build_ops;
  ops.get_build_config = hploc_config;
  return ops;
}();

// Closest hit of a ray among the triangles or boxes of a leaf: t, or
// infinity.
float leaf_hit(const ko_leaf_node &leaf, const rq_kit::Ray &r) {
  // Used by both the tree walk and the brute force, so the two sides can differ in which leaves
  // they test but not in how a leaf is hit.
  float t = INFINITY;
  if (leaf.type_flags & KO_NODE_BOX) {
    float te;
    if (rq_kit::slab(leaf.coords[0], leaf.coords[1], r, &te)) t = te;
    return t;
  }
  // For triangles the three coordinate rows are vertices; for boxes, handled above, the first two
  // rows are the lower and upper corner.
  const rq_kit::vec3f v[3] = {{leaf.coords[0][0], leaf.coords[0][1], leaf.coords[0][2]},
                              {leaf.coords[1][0], leaf.coords[1][1], leaf.coords[1][2]},
                              {leaf.coords[2][0], leaf.coords[2][1], leaf.coords[2][2]}};
  float u, w;
  bool back;
  if (rq_kit::hit_tri(v, r, &t, &u, &w, &back)) return t;
  return INFINITY;
}

class AsBuildCase : public AsBuildGpu, public ::testing::WithParamInterface<std::tuple<const char *, Case>> {};

TEST_P(AsBuildCase, IntermediateHierarchyReachesEveryActiveLeaf) {
  open(std::get<0>(GetParam()));
  {
    const Case &c = std::get<1>(GetParam());
    // Fills the first megabyte with a nonzero pattern, so a shader that counts on zeroed scratch
    // goes wrong visibly. It must come before write_inputs, whose data lies in the same range.
    memset(map, 0x5a, 1 << 20);
    VkAccelerationStructureGeometryKHR g;
    const std::vector<Box> want = write_inputs(c, &g);
    VkAccelerationStructureBuildGeometryInfoKHR info = {
        VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR};
    info.type = c.level;
    info.flags = c.flags;
    info.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
    info.geometryCount = 1;
    info.pGeometries = &g;
    info.scratchData.deviceAddress = base + kScratch;
    const VkAccelerationStructureBuildRangeInfoKHR range = {c.count, 0, 0, 0};
    const VkAccelerationStructureBuildRangeInfoKHR *ranges = &range;

    // Installed before the state is initialised, because that step consults the configuration
    // hook; the build recorded below must see the same hook to arrive at the same layout.
    if (c.internal_type == VK_INTERNAL_BUILD_TYPE_HPLOC) dev->vk.as_build_ops = &kHplocOps;
    vk_acceleration_structure_build_state st = {};
    const vk_acceleration_structure_build_args args =
        ko_as_build_args(*pdev->info, ko_device_radix_sort(dev));
    // Repeats the driver's own planning with the same inputs. The offsets in `st` are what later
    // locates the header, leaves and internal nodes in the scratch, so the arguments must match
    // those of the real build.
    vk_acceleration_structure_build_state_init(&st, &dev->vk, c.count, &info, &args);
    ASSERT_EQ(st.internal_type, c.internal_type);
    ASSERT_LE(kScratch + st.scratch_size, kMemory);

    // The destination, after the scratch.
    const uint64_t dst_at = (kScratch + st.scratch_size + 255) & ~255ull;
    const uint64_t dst_size = get_bvh_size(device(), &st);
    ASSERT_LE(dst_at + dst_size, kMemory);
    VkAccelerationStructureCreateInfoKHR ci = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_CREATE_INFO_KHR};
    ci.buffer = buffer;
    // dst_at was rounded up to a multiple of 256, as Vulkan requires of a structure's offset. A
    // scratch end of 0x20001 would give 0x20100.
    ci.offset = dst_at;
    ci.size = dst_size;
    ASSERT_EQ(vk_common_CreateAccelerationStructureKHR(device(), &ci, nullptr, &info.dstAccelerationStructure),
              VK_SUCCESS);

    begin();
    ko_CmdBuildAccelerationStructuresKHR(cb, 1, &info, &ranges);
    // The driver's hooks go back as soon as recording is over. The submission runs commands that
    // are already written and needs no hook.
    dev->vk.as_build_ops = &ko_as_build_ops;
    submit();
    if (c.internal_type == VK_INTERNAL_BUILD_TYPE_HPLOC) {
      // The H-PLOC pipeline must be in the device's cache after the build. This shows that the
      // pass really was recorded, not just that the state named it.
      const uint32_t key[2] = {VK_META_KEY_HPLOC, 0};
      ASSERT_NE(vk_meta_lookup_object(&dev->meta, VK_OBJECT_TYPE_PIPELINE, key, sizeof key), 0u) << "no H-PLOC pass";
    }
    // Only the handle goes away. The bytes belong to the fixture's buffer, so the hierarchy can
    // still be read from `map`.
    vk_common_DestroyAccelerationStructureKHR(device(), info.dstAccelerationStructure, nullptr);

    const uint8_t *scratch = map + kScratch;
    vk_ir_header h;
    memcpy(&h, scratch + st.scratch.header_offset, sizeof h);
    uint32_t active = 0;
    for (const Box &b : want) active += !std::isnan(b.lo[0]);
    ASSERT_EQ(h.active_leaf_count, active);
    // A binary tree over n leaves has n - 1 internal nodes, but at least one is written. 200
    // triangles have 29 inactive, so 171 leaves and 170 nodes; a single box still gets one node.
    ASSERT_EQ(h.ir_internal_node_count, std::max(active, 2u) - 1);

    // Walk from the root, the last internal node written.
    const uint8_t *ir = scratch + st.scratch.ir_offset;
    const uint32_t internal_base = st.scratch.internal_node_offset - st.scratch.ir_offset;
    // A node id is a byte offset from ir_offset with the node type in its low two bits. Internal
    // nodes are 40 bytes each and follow the leaves, so the last one begins at internal_base + 40
    // * (count - 1).
    const uint32_t root = (internal_base + 40 * (h.ir_internal_node_count - 1)) | vk_ir_node_internal;
    std::set<uint32_t> seen_leaves, seen_nodes;
    std::vector<uint32_t> todo = {root};
    const uint32_t leaf_size = c.type == VK_GEOMETRY_TYPE_TRIANGLES_KHR ? 68 : c.type == VK_GEOMETRY_TYPE_AABBS_KHR ? 32 : 96;
    while (!todo.empty()) {
      const uint32_t id = todo.back();
      todo.pop_back();
      Box box;
      // Leaves and internal nodes both begin with their box, so one copy serves before the type is
      // known. The type bits are masked off to get the offset.
      memcpy(&box, ir + (id & ~3u), sizeof box);
      if ((id & 3) == vk_ir_node_internal) {
        // A second visit would mean a shared node or a cycle. Stopping here also guarantees that
        // the walk ends on a damaged tree.
        ASSERT_TRUE(seen_nodes.insert(id).second) << "node reached twice";
        const uint32_t index = ((id & ~3u) - internal_base) / 40;
        ASSERT_LT(index, h.ir_internal_node_count);
        vk_ir_box_node node;
        memcpy(&node, ir + (id & ~3u), sizeof node);
        // The encoder gave every node below the root a slot or opened it.
        if (id != root) {
          EXPECT_NE(node.bvh_offset, 0xffffffffu);
        }
        for (uint32_t child : node.children) {
          // A node may lack a child, as the sole node over a single box does.
          if (child == VK_BVH_INVALID_NODE) continue;
          Box child_box;
          memcpy(&child_box, ir + (child & ~3u), sizeof child_box);
          EXPECT_TRUE(box.contains(child_box)) << "a child box outside its parent";
          todo.push_back(child);
        }
        continue;
      }
      // Leaves keep the order of the primitives, with room for inactive ones too, so the offset
      // alone gives the primitive: 136 in a triangle build is 136 / 68 = 2.
      const uint32_t index = (id & ~3u) / leaf_size;
      ASSERT_EQ((id & ~3u) % leaf_size, 0u);
      ASSERT_LT(index, c.count);
      ASSERT_TRUE(seen_leaves.insert(index).second) << "leaf reached twice";
      const Box &w = want[index];
      ASSERT_FALSE(std::isnan(w.lo[0])) << "inactive leaf " << index << " reached";
      for (int a = 0; a < 3; a++) {
        EXPECT_FLOAT_EQ(box.lo[a], w.lo[a]) << index;
        EXPECT_FLOAT_EQ(box.hi[a], w.hi[a]) << index;
      }
      // Room for 96 bytes, the largest of the three leaf kinds.
      uint32_t words[24];
      memcpy(words, ir + (id & ~3u), leaf_size);
      if (c.type == VK_GEOMETRY_TYPE_TRIANGLES_KHR) {
        EXPECT_EQ(words[15], index);
      }
      if (c.type == VK_GEOMETRY_TYPE_AABBS_KHR) {
        EXPECT_EQ(words[6], index);
      }
      if (c.type == VK_GEOMETRY_TYPE_INSTANCES_KHR) {
        EXPECT_EQ(words[22], index);
        EXPECT_EQ(words[6] | uint64_t(words[7]) << 32, base + kAux);
        // The custom index fills the low 24 bits and the mask 0xff the top byte, packed as in the
        // instance itself.
        EXPECT_EQ(words[8], index | 0xff000000u);
      } else {
        EXPECT_EQ(words[c.type == VK_GEOMETRY_TYPE_TRIANGLES_KHR ? 16 : 7], 0x80000000u) << "geometry 0, opaque";
      }
    }
    EXPECT_EQ(seen_leaves.size(), active);
    // Since no node was visited twice, equal counts mean that each node written hangs on the tree
    // and none was left over.
    EXPECT_EQ(seen_nodes.size(), h.ir_internal_node_count) << "internal nodes off the tree";

    // The hardware BVH reaches the same leaves, each inside the decoded
    // boxes of all its ancestors.
    const uint8_t *as = map + dst_at;
    uint64_t bvh_ptr;
    // The structure's header holds the tree's address at byte 24. It is a GPU address, so `base`
    // is subtracted below before it is used to index the CPU mapping.
    memcpy(&bvh_ptr, as + 24, 8);
    ASSERT_EQ(bvh_ptr, base + dst_at + ko_bvh_offset(c.count, st.internal_node_count,
                                                     c.type == VK_GEOMETRY_TYPE_INSTANCES_KHR));
    const uint8_t *nodes = map + (bvh_ptr - base);
    std::set<uint32_t> hw_leaves;
    // Each entry carries the boxes of all its ancestors, so a leaf is checked against the whole
    // path and not just its parent. The root is slot 0 and has no box to check.
    std::vector<std::pair<uint32_t, std::vector<Box>>> walk = {{0, {}}};
    // The tree is an array of 64-byte slots running to the end of the destination. This bounds
    // every slot number the walk meets.
    const uint64_t slots = (dst_size - (bvh_ptr - base - dst_at)) / 64;
    while (active && !walk.empty()) {
      auto [slot, boxes] = walk.back();
      walk.pop_back();
      ASSERT_LT(slot, slots);
      uint32_t type;
      memcpy(&type, nodes + 64 * slot + 60, 4);
      if (type & KO_NODE_LEAF) {
        ko_leaf_node leaf;
        memcpy(&leaf, nodes + 64 * slot, 64);
        ASSERT_TRUE(hw_leaves.insert(leaf.id).second) << "leaf reached twice";
        ASSERT_LT(leaf.id, c.count);
        for (const Box &b : boxes) EXPECT_TRUE(b.contains(want[leaf.id])) << "leaf " << leaf.id << " outside";
        continue;
      }
      ko_internal_node n;
      memcpy(&n, nodes + 64 * slot, 64);
      for (uint32_t i = 0; i < n.child_count; i++) {
        Box b;
        ko_internal_node_child_box(n, i, b.lo, b.hi);
        // Copied per child, so siblings do not see each other's boxes. The children lie in
        // consecutive slots starting at n.id.
        std::vector<Box> next = boxes;
        next.push_back(b);
        walk.push_back({n.id + i, next});
      }
    }
    EXPECT_EQ(hw_leaves, seen_leaves);

    // Rays through the hardware tree find the closest hit a brute force over
    // every active leaf finds.
    if (c.type == VK_GEOMETRY_TYPE_INSTANCES_KHR || !active) return;
    std::vector<ko_leaf_node> leaves;
    std::vector<uint32_t> stack = {0};
    // Skips a subtree only when the ray misses its decoded box. It does not stop early at a nearer
    // hit, so a wrong answer points to a child box that is too small.
    auto walk_tree = [&](const rq_kit::Ray &r) {
      float best = INFINITY;
      stack.assign(1, 0);
      while (!stack.empty()) {
        const uint32_t slot = stack.back();
        stack.pop_back();
        uint32_t type;
        memcpy(&type, nodes + 64 * slot + 60, 4);
        if (type & KO_NODE_LEAF) {
          ko_leaf_node leaf;
          memcpy(&leaf, nodes + 64 * slot, 64);
          best = std::min(best, leaf_hit(leaf, r));
          continue;
        }
        ko_internal_node n;
        memcpy(&n, nodes + 64 * slot, 64);
        for (uint32_t i = 0; i < n.child_count; i++) {
          Box b;
          float te;
          ko_internal_node_child_box(n, i, b.lo, b.hi);
          if (rq_kit::slab(b.lo, b.hi, r, &te)) stack.push_back(n.id + i);
        }
      }
      return best;
    };
    for (uint32_t slot = 0; slot < slots; slot++) {
      uint32_t type;
      memcpy(&type, nodes + 64 * slot + 60, 4);
      ko_leaf_node leaf;
      memcpy(&leaf, nodes + 64 * slot, 64);
      // Slots are scanned in order without following the tree. An unused slot can hold any bits,
      // so a leaf flag counts only together with an id the walk has reached.
      if ((type & KO_NODE_LEAF) && hw_leaves.count(leaf.id)) leaves.push_back(leaf);
    }
    ASSERT_EQ(leaves.size(), hw_leaves.size()) << "a leaf in two slots";
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-60.0f, 60.0f);
    uint32_t hits = 0;
    for (uint32_t k = 0; k < 64; k++) {
      // Aimed at a leaf's centre, so that most rays hit something.
      const Box &aim = want[*std::next(seen_leaves.begin(), long(k % seen_leaves.size()))];
      const rq_kit::vec3f o = {u(rng), u(rng), u(rng)};
      const rq_kit::vec3f to = {(aim.lo[0] + aim.hi[0]) / 2, (aim.lo[1] + aim.hi[1]) / 2, (aim.lo[2] + aim.hi[2]) / 2};
      // The direction is the whole vector to the target and is not normalised, so t = 1 is the
      // target's centre. The far limit leaves room for hits beyond it.
      const rq_kit::Ray r = {o, rq_kit::sub(to, o), 0.0f, 1e30f};
      float brute = INFINITY;
      for (const ko_leaf_node &leaf : leaves) brute = std::min(brute, leaf_hit(leaf, r));
      // Exact equality is right here: both sides run the same arithmetic on the same leaves, so
      // any difference comes from the boxes that were used to skip.
      EXPECT_EQ(walk_tree(r), brute) << "ray " << k;
      hits += brute < INFINITY;
    }
    // More than half of the 64 rays must hit, or the comparison would mostly be between misses.
    // Not all have to: a triangle need not cover the centre of its own box.
    EXPECT_GT(hits, 32u);
  }
}

// gtest accepts letters, digits and underscores in a test name, so everything else is replaced:
// "740" with "triangles H-PLOC" becomes 740_triangles_H_PLOC. Case names must still differ after
// that.
std::string case_name(const ::testing::TestParamInfo<std::tuple<const char *, Case>> &info) {
  std::string n = std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
  for (char &ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
}
// Four GPUs times the eleven cases, 44 tests in all.
INSTANTIATE_TEST_SUITE_P(Gens, AsBuildCase, ::testing::Combine(::testing::Values("618", "630", "740", "830"), ::testing::ValuesIn(kCases)),
                         case_name);

class AsBuildGen : public AsBuildGpu, public ::testing::WithParamInterface<const char *> {
protected:
  void SetUp() override {
    AsBuildGpu::SetUp();
    open(GetParam());
  }
};

// The application's compute pipeline and push constants are back after a
// build: the program is bound again and the constants will be sent again.
TEST_P(AsBuildGen, ApplicationComputeStateRestored) {
  const std::vector<uint32_t> spv = compile_glsl(
      "#version 450\nlayout(local_size_x = 64) in;\nlayout(push_constant) uniform P { uint v[4]; } p;\n"
      "layout(std430, set = 0, binding = 0) buffer B { uint o[]; } b;\nvoid main() { b.o[0] = p.v[0]; }\n",
      "comp");
  ASSERT_FALSE(spv.empty());
  // The SPIR-V is not made into a module object. This struct is chained to the stage below, whose
  // module handle stays null.
  VkShaderModuleCreateInfo mi = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, spv.size() * 4, spv.data()};
  const VkDescriptorSetLayoutBinding binding = {0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT,
                                                nullptr};
  VkDescriptorSetLayoutCreateInfo si = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 1, &binding};
  VkDescriptorSetLayout set_layout;
  ASSERT_EQ(d().CreateDescriptorSetLayout(device(), &si, nullptr, &set_layout), VK_SUCCESS);
  const VkPushConstantRange range = {VK_SHADER_STAGE_COMPUTE_BIT, 0, 16};
  VkPipelineLayoutCreateInfo li = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 1, &set_layout, 1, &range};
  VkPipelineLayout layout;
  ASSERT_EQ(d().CreatePipelineLayout(device(), &li, nullptr, &layout), VK_SUCCESS);
  VkComputePipelineCreateInfo ci = {VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO, nullptr, 0,
                                    {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, &mi, 0,
                                     VK_SHADER_STAGE_COMPUTE_BIT, VK_NULL_HANDLE, "main", nullptr},
                                    layout, VK_NULL_HANDLE, -1};
  VkPipeline pipeline;
  ASSERT_EQ(d().CreateComputePipelines(device(), VK_NULL_HANDLE, 1, &ci, nullptr, &pipeline), VK_SUCCESS);

  // Takes the LBVH box case with nine primitives, one of them inactive. The expected boxes that
  // write_inputs returns are not needed, because this test looks at the command buffer.
  Case c = kCases[2];
  c.count = 9;
  VkAccelerationStructureGeometryKHR g;
  write_inputs(c, &g);
  VkAccelerationStructureBuildGeometryInfoKHR info = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR};
  info.type = c.level;
  info.flags = c.flags;
  info.geometryCount = 1;
  info.pGeometries = &g;
  info.scratchData.deviceAddress = base + kScratch;
  const VkAccelerationStructureBuildRangeInfoKHR r = {c.count, 0, 0, 0};
  const VkAccelerationStructureBuildRangeInfoKHR *ranges = &r;
  VkAccelerationStructureCreateInfoKHR asi = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_CREATE_INFO_KHR};
  asi.buffer = buffer;
  // The destination is the last 64 KiB of the buffer, well away from the inputs and the start of
  // the scratch.
  asi.offset = kMemory - 0x10000;
  asi.size = 0x10000;
  ASSERT_EQ(vk_common_CreateAccelerationStructureKHR(device(), &asi, nullptr, &info.dstAccelerationStructure),
            VK_SUCCESS);

  begin();
  d().CmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  const uint32_t values[4] = {11, 22, 33, 44};
  d().CmdPushConstants(cb, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 16, values);
  ko_cmd_buffer *cmd = ko_cmd_buffer_from_handle(cb);
  // Noted after the application's bind and before the build, which binds its own compute programs.
  // The load state is copied by value, so the build cannot change what it is compared with.
  const ko_shader *app = cmd->state.shaders[KO_STAGE_SLOT_COMPUTE];
  const ko_draw_state app_load = cmd->state.compute_load_state;
  ko_CmdBuildAccelerationStructuresKHR(cb, 1, &info, &ranges);
  EXPECT_EQ(cmd->state.shaders[KO_STAGE_SLOT_COMPUTE], app);
  EXPECT_EQ(cmd->state.compute_load_state.iova, app_load.iova);
  EXPECT_EQ(memcmp(cmd->push_constants, values, sizeof values), 0);
  // The constants are intact in the command buffer's copy, but the build has sent its own to the
  // GPU. The dirty bit is what makes the next dispatch send the application's again.
  EXPECT_TRUE(cmd->state.dirty & KO_CMD_DIRTY_SHADER_CONSTS);
  // The stream ends with the call of the application's program state.
  const std::vector<DecodedPacket> packets = decode_words(cmd->cs.start, size_t(cmd->cs.cur - cmd->cs.start));
  ASSERT_FALSE(packets.empty());
  const DecodedPacket &last = packets.back();
  // A program with an empty state would leave no call to find, so this has to hold before the
  // packet is examined.
  ASSERT_TRUE(app->state.size);
  EXPECT_EQ(last.type, 7u);
  EXPECT_EQ(last.code, uint32_t(KO_CP_INDIRECT_BUFFER));
  // The call's payload is the low half of the address, the high half and the size, which ties the
  // last packet to this very program.
  EXPECT_EQ(last.payload, (std::vector<uint32_t>{uint32_t(app->state.iova), uint32_t(app->state.iova >> 32),
                                                 app->state.size}));
  // Submitted after the stream was inspected. The test records no dispatch of the application's
  // pipeline, so its storage buffer never needs a descriptor.
  submit();

  vk_common_DestroyAccelerationStructureKHR(device(), info.dstAccelerationStructure, nullptr);
  d().DestroyPipeline(device(), pipeline, nullptr);
  d().DestroyPipelineLayout(device(), layout, nullptr);
  d().DestroyDescriptorSetLayout(device(), set_layout, nullptr);
}

// The device's sort is made once and kept.
TEST_P(AsBuildGen, DeviceSortMadeOnce) {
  radix_sort_vk *rs = ko_device_radix_sort(dev);
  ASSERT_NE(rs, nullptr);
  // The second call must return the same object and not an equal one, since a build asks for the
  // sort each time.
  EXPECT_EQ(ko_device_radix_sort(dev), rs);
  // The exponent is base two: 7 stands for subgroups of 128 where the GPU can double its thread
  // size, 6 for 64 elsewhere.
  EXPECT_EQ(rs->config.histogram.subgroup_size_log2, pdev->info->supports_double_threadsize ? 7u : 6u);
}

INSTANTIATE_TEST_SUITE_P(Gens, AsBuildGen, ::testing::Values("630", "740"));

} // namespace

} // namespace as_build_gpu_test
