// The structure shaders and commands: the embedded modules are what
// glslangValidator makes of the sources and pass spirv-val; the encode
// shader (run by the IR interpreter) turns an IR the test writes into the
// nodes and parent links the host reference gives, and the recorded encode
// writes the header; copies, serialization and deserialization round trip
// on the simulated GPU; the sizes, compatibility and null-structure
// commands.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>

// The fixture first: it declares the common entry points before the
// acceleration-structure header does.
#include "ko_gpu_fixture.h"
#include "compiler/spirv/tests/spirv_test_kit.h"
#include "zelphi/vulkan/ko_acceleration_structure.h"
#include "zelphi/vulkan/ko_bvh_spv.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_physical_device.h"
#include "ko_bvh_gpu_fixture.h"

namespace bvh_gpu_test {

namespace {

// Each module is rebuilt from its source for the same target environment and compared word for
// word, so a shader edited without regenerating the header fails here.
TEST(BvhShaders, EmbeddedWordsAreCurrentAndValid) {
  for (const ko_bvh_spv_module &m : ko_bvh_spv_modules) {
    SCOPED_TRACE(m.name);
    // The process id in the name keeps test processes running at the same time from overwriting
    // each other's output.
    const std::string out = std::string("/tmp/ko_bvh_") + m.name + "_" + std::to_string(getpid()) + ".spv";
    const std::string err = run_tool(std::string("glslangValidator -V --target-env ") + ko_bvh_spv_target_env +
                                     " -o " + out + " " + OMBREL_KO_BVH_SRC_DIR + "/" + m.source);
    // Without compiler output there is nothing to compare, so an error text ends the test before
    // the file is read.
    ASSERT_EQ(err, "");
    const std::vector<uint32_t> words = read_words(out);
    unlink(out.c_str());
    // `m.size` counts bytes while `m.words` points at 32-bit words, hence the division by 4.
    EXPECT_EQ(words, std::vector<uint32_t>(m.words, m.words + m.size / 4)) << "stale embedded module";
    EXPECT_EQ(spirv_val(words, ko_bvh_spv_target_env), "");
  }
}

using bvh_ref::Box;

// One build to check. For instances the header is expected to count all `leaves`, whatever
// `inactive` is, and `compaction` decides whether the expected size is that of the used slots or
// of the whole allocation.
struct Case {
  VkGeometryTypeKHR type;
  uint32_t leaves, inactive;
  bool compaction;
};

// The parameter is the GPU name handed to the fixture's start, so each test body runs once per GPU
// named at the instantiation below.
class BvhEncode : public BvhGpu, public ::testing::WithParamInterface<const char *> {
protected:
  void SetUp() override { BvhGpu::start(GetParam()); }

  // Walks the GPU's nodes from `slot` beside the reference from IR node
  // `id`; counts the slots the reference allocates.
  void compare(const Built &b, uint32_t id, uint32_t slot, uint32_t parent, uint32_t *slots, int depth = 0) {
    // Bounds the recursion should the IR links form a loop. A fatal assertion returns only from
    // the call it is in, so the callers carry on with their other children.
    ASSERT_LT(depth, 64);
    const uint8_t *node = b.node(slot);
    EXPECT_EQ(b.parent(slot), parent) << "slot " << slot;
    // The low two bits of an IR id give the node kind: 1 is internal, 2 an instance, 3 a box, and
    // what remains, 0, a triangle.
    if ((id & 3) != 1) {
      compare_leaf(b, id, node);
      return;
    }
    const std::vector<uint32_t> children = bvh_ref::gather(b.ir, id, nullptr);
    // A lone child is encoded in place of its parent, so slot and parent link pass down unchanged
    // and no slot is counted.
    if (children.size() == 1) {
      compare(b, children[0], slot, parent, slots, depth + 1); // the child takes the slot
      return;
    }
    std::vector<Box> boxes;
    for (uint32_t c : children) boxes.push_back(b.ir.box(c));
    ko_internal_node got;
    memcpy(&got, node, 64);
    // The first child's slot depends on the order in which the shader allocated, so it is taken
    // from the GPU's node instead of predicted. Everything else in the 64 bytes must match the
    // reference, and the recursion below then proves that the slot leads to the right children.
    const ko_internal_node want = bvh_ref::encode_internal(
        boxes.data(), unsigned(children.size()), got.id, b.type == VK_GEOMETRY_TYPE_INSTANCES_KHR ? 0x100 : 0);
    // Fatal, because the recursion follows `got.id` and should not do so from a node that is
    // already wrong.
    ASSERT_EQ(memcmp(&got, &want, 64), 0) << "internal node at slot " << slot;
    *slots += uint32_t(children.size());
    // Children sit in consecutive slots from `got.id` in the gathered order, and each must name
    // this slot as its parent.
    for (size_t i = 0; i < children.size(); i++) compare(b, children[i], got.id + uint32_t(i), slot, slots, depth + 1);
  }

  // Checks a leaf against its IR node, whose layout depends on the kind. All kinds start with a
  // 24-byte box; an instance goes on with the bottom-level address at 24, two packed words at 32
  // and 36, the matrix at 40 and the index at 88.
  void compare_leaf(const Built &b, uint32_t id, const uint8_t *node) {
    ko_leaf_node got;
    memcpy(&got, node, 64);
    const uint8_t *ir = b.ir.node(id);
    if ((id & 3) == 2) {
      const uint32_t index = b.ir.word(id, 88);
      EXPECT_EQ(got.id, index);
      EXPECT_EQ(memcmp(got.coords, ir, 24), 0);
      const uint32_t custom = b.ir.word(id, 32), sbt = b.ir.word(id, 36);
      uint64_t blas;
      memcpy(&blas, ir + 24, 8);
      uint32_t flags = blas_flags.at(blas);
      // If the instance sets either of bits 2 and 3 in its top byte, its pair replaces both bits
      // of the bottom-level flags; otherwise those stay. With flags 0x48 and an instance value of
      // 4 the result is 0x44: 0x40 survives, 8 is dropped.
      if ((sbt >> 24) & 0xc) flags = (flags & ~0xcu) | ((sbt >> 24) & 0xc);
      uint32_t cull;
      // The word after the six box floats holds integer bits in a float array, so it is copied out
      // as bytes and not converted.
      memcpy(&cull, &got.coords[2][0], 4);
      // The instance's 8-bit mask, the top byte of `custom`, lands in bits 8 to 15 above the
      // flags. For `custom` 0xff000005 that adds 0xff00, and the low 24 bits give the descriptor
      // the index 5.
      EXPECT_EQ(cull, flags | (custom >> 24) << 8);
      EXPECT_EQ(got.geometry_id, 0u);
      EXPECT_EQ(got.type_flags, KO_NODE_INSTANCE | KO_NODE_LEAF);
      ko_instance_descriptor d;
      // Descriptors follow the 128-byte header, 128 bytes each, in order of the instance index and
      // not of the node slot: index 2 is at 128 + 256 = 384.
      memcpy(&d, b.at(128 + 128 * index), 128);
      // The IR holds the address of the bottom-level structure, while the descriptor points at its
      // nodes, 192 bytes further on.
      EXPECT_EQ(d.bvh_ptr, blas + 192);
      EXPECT_EQ(d.bvh_offset, 192u);
      EXPECT_EQ(d.custom_instance_index, custom & 0xffffff);
      EXPECT_EQ(d.sbt_offset_and_flags, sbt);
      EXPECT_EQ(memcmp(d.otw_matrix, ir + 40, 48), 0);
      // World to object undoes object to world.
      for (int r = 0; r < 3; r++)
        for (int c = 0; c < 4; c++) {
          // Multiplies the two 3x4 matrices as if each had a last row of 0 0 0 1. The translation
          // column therefore starts from the inverse's own translation, and the product must be
          // the identity within rounding.
          double v = c == 3 ? d.wto_matrix[r][3] : 0;
          for (int k = 0; k < 3; k++) v += double(d.wto_matrix[r][k]) * (c == 3 ? d.otw_matrix[k][3] : d.otw_matrix[k][c]);
          EXPECT_NEAR(v, r == c ? 1.0 : 0.0, 1e-4) << r << c;
        }
      return;
    }
    // A box leaf has its id and geometry word right after the box, at 24 and 28. A triangle has 36
    // bytes of vertices first, which moves them to 60 and 64.
    const bool box = (id & 3) == 3;
    const uint32_t gid = b.ir.word(id, box ? 28 : 64);
    EXPECT_EQ(got.id, b.ir.word(id, box ? 24 : 60));
    EXPECT_EQ(memcmp(got.coords, box ? ir : ir + 24, box ? 24 : 36), 0);
    EXPECT_EQ(got.geometry_id, gid & 0xffffff);
    // Bit 31 of the geometry word means opaque, but the node stores the opposite, so the flag is
    // set when the bit is clear.
    EXPECT_EQ(got.type_flags, KO_NODE_LEAF | (box ? KO_NODE_BOX : 0) | (gid >> 31 ? 0 : KO_NODE_NOT_OPAQUE));
  }

  // Builds one case and checks the header around the tree walk: `compare` yields the number of
  // slots in use, from which the compacted size and the values derived from it are worked out.
  void check(const Case &c) {
    SCOPED_TRACE(testing::Message() << c.type << " " << c.leaves << " leaves, " << c.inactive << " inactive"
                                    << (c.compaction ? ", compaction" : ""));
    const Built b = build(c.type, c.leaves, c.inactive, c.compaction);
    ko_accel_struct_header h;
    memcpy(&h, b.at(0), sizeof h);
    const bvh_ref::Box root = b.ir.box(b.ir.root());
    EXPECT_EQ(memcmp(h.aabb, &root, 24), 0);
    EXPECT_EQ(h.bvh_ptr, b.address + b.bvh_offset);
    // Starts with both opacity bits set and lets each active leaf clear one: an opaque leaf clears
    // 8, any other clears 4. All opaque gives 4, none opaque gives 8, a mix gives 0, and an empty
    // tree keeps 0xc. Instances skip the loop and keep 0xc too.
    uint32_t flags = 0xc | (c.type == VK_GEOMETRY_TYPE_AABBS_KHR ? 0x40 : 0);
    if (c.type != VK_GEOMETRY_TYPE_INSTANCES_KHR)
      for (uint32_t leaf : b.active) flags &= b.ir.word(leaf, c.type == VK_GEOMETRY_TYPE_AABBS_KHR ? 28 : 64) >> 31 ? ~8u : ~4u;
    EXPECT_EQ(h.instance_flags, flags);

    // The root has slot 0 and no parent to count it, so the count starts at 1.
    uint32_t slots = 1;
    compare(b, b.ir.root(), 0, KO_BVH_NO_PARENT, &slots);
    // The upper limit is one slot per leaf plus the internal nodes of a binary tree, with at least
    // one internal node for the root: 3 leaves allow 3 + 3 - 1 = 5.
    EXPECT_LE(slots, b.leaves + std::max(b.leaves, 2u) - 1);

    const uint32_t n = c.type == VK_GEOMETRY_TYPE_INSTANCES_KHR ? c.leaves : 0;
    // Only top-level structures carry instances, so `n` is 0 for the others. With compaction the
    // size ends after the last used 64-byte slot.
    const uint64_t size = c.compaction ? b.bvh_offset + 64ull * slots : b.size;
    // Opened internal nodes and inactive leaves take no slot.
    if (c.compaction && c.leaves > 8) {
      // Small trees are left out since they can fill their space: a root with two leaves uses 3
      // slots, and 2 + 2 - 1 is also 3.
      EXPECT_LT(size, b.size);
    }
    // One workgroup per started 2048 bytes: 4096 bytes need 2, 4097 need 3.
    EXPECT_EQ(h.copy_dispatch_size[0], (size + 2047) / 2048);
    EXPECT_EQ(h.copy_dispatch_size[1], 1u);
    EXPECT_EQ(h.copy_dispatch_size[2], 1u);
    EXPECT_EQ(h.compacted_size, size);
    // The serialized form puts a 56-byte header and one 8-byte handle per instance ahead of the
    // structure's bytes.
    EXPECT_EQ(h.serialization_size, size + 56 + 8 * n);
    EXPECT_EQ(h.size, size);
    EXPECT_EQ(h.instance_count, n);
    EXPECT_EQ(h.self_ptr, b.address);
    for (uint32_t w : h.padding) EXPECT_EQ(w, 0u);
  }
};

// Shapes the build gives: no leaf, one, two, deep trees that open internal
// children, and leaves the build found inactive (not in the tree).
TEST_P(BvhEncode, NodesAndHeaderMatchTheReference) {
  const Case cases[] = {
      {VK_GEOMETRY_TYPE_TRIANGLES_KHR, 0, 0, false},   {VK_GEOMETRY_TYPE_TRIANGLES_KHR, 1, 0, false},
      {VK_GEOMETRY_TYPE_TRIANGLES_KHR, 2, 0, true},    {VK_GEOMETRY_TYPE_TRIANGLES_KHR, 300, 20, false},
      {VK_GEOMETRY_TYPE_TRIANGLES_KHR, 300, 20, true}, {VK_GEOMETRY_TYPE_AABBS_KHR, 77, 3, false},
      {VK_GEOMETRY_TYPE_INSTANCES_KHR, 40, 2, true},
  };
  for (const Case &c : cases) check(c);
}

// The same on the simulated GPU, with its hazard checks on.
TEST_P(BvhEncode, OnTheSimulatedGpu) {
  // Without the hazard checks the test could pass while a missing barrier went unnoticed, so it
  // refuses to run.
  ASSERT_TRUE(kgsl_hazard_checks_on()) << "hazard checks are off";
  // Must be set before `check`, which does the build. The fixture object is new for each test, so
  // the setting does not reach the others.
  encode_on_gpu = true;
  for (const Case &c : {Case{VK_GEOMETRY_TYPE_TRIANGLES_KHR, 300, 20, true}, Case{VK_GEOMETRY_TYPE_AABBS_KHR, 40, 0, false},
                        Case{VK_GEOMETRY_TYPE_INSTANCES_KHR, 40, 2, false}}) {
    check(c);
    ASSERT_EQ(gpu_fault, "");
  }
}

// The sizes of a three-instance top-level structure.
TEST_P(BvhEncode, ThreeInstanceHeader) {
  const Built b = build(VK_GEOMETRY_TYPE_INSTANCES_KHR, 3, 0, false);
  ko_accel_struct_header h;
  memcpy(&h, b.at(0), sizeof h);
  // Header 128, three descriptors 384 and 64 more bytes put the nodes at 576. Five slots of 64
  // bytes bring the size to 896, and serializing adds 56 + 3 * 8 for 976.
  EXPECT_EQ(b.bvh_offset, 576u);
  EXPECT_EQ(h.size, 896u);
  EXPECT_EQ(h.instance_count, 3u);
  EXPECT_EQ(h.serialization_size, 976u);
}

// Copy, serialize, deserialize: the bytes come back with the header pointing
// at the new structure's own nodes and the descriptors at the same
// bottom-level nodes; the serialized header carries the device's ids.
TEST_P(BvhEncode, CopySerializeDeserializeRoundTrip) {
  const Built b = build(VK_GEOMETRY_TYPE_INSTANCES_KHR, 24, 0, true);
  ko_accel_struct_header h;
  memcpy(&h, b.at(0), sizeof h);
  const uint64_t compacted = h.compacted_size, n = h.instance_count;
  const uint64_t copy_at = alloc(compacted), ser_at = alloc(h.serialization_size), de_at = alloc(compacted);
  // The fill makes bytes that the copy or the deserialization fails to write show up in the
  // comparison below.
  memset(map + copy_at, 0xcd, compacted);
  memset(map + de_at, 0xcd, compacted);
  const VkAccelerationStructureKHR copy = structure(copy_at, compacted), de = structure(de_at, compacted);

  record([&](VkCommandBuffer cb) {
    const VkCopyAccelerationStructureInfoKHR ci = {VK_STRUCTURE_TYPE_COPY_ACCELERATION_STRUCTURE_INFO_KHR, nullptr,
                                                   b.handle, copy, VK_COPY_ACCELERATION_STRUCTURE_MODE_COMPACT_KHR};
    ko_CmdCopyAccelerationStructureKHR(cb, &ci);
    VkCopyAccelerationStructureToMemoryInfoKHR si = {VK_STRUCTURE_TYPE_COPY_ACCELERATION_STRUCTURE_TO_MEMORY_INFO_KHR};
    si.src = b.handle;
    si.dst.deviceAddress = base + ser_at;
    si.mode = VK_COPY_ACCELERATION_STRUCTURE_MODE_SERIALIZE_KHR;
    ko_CmdCopyAccelerationStructureToMemoryKHR(cb, &si);
  });
  // Deserializing reads the memory the serialization writes, so it gets a recording of its own
  // after the first.
  record([&](VkCommandBuffer cb) {
    VkCopyMemoryToAccelerationStructureInfoKHR di = {VK_STRUCTURE_TYPE_COPY_MEMORY_TO_ACCELERATION_STRUCTURE_INFO_KHR};
    di.src.deviceAddress = base + ser_at;
    di.dst = de;
    di.mode = VK_COPY_ACCELERATION_STRUCTURE_MODE_DESERIALIZE_KHR;
    ko_CmdCopyMemoryToAccelerationStructureKHR(cb, &di);
  });

  vk_accel_struct_serialization_header sh;
  memcpy(&sh, map + ser_at, sizeof sh);
  EXPECT_EQ(memcmp(sh.driver_uuid, pdev->driver_uuid, 16), 0);
  EXPECT_EQ(memcmp(sh.accel_struct_compat, pdev->cache_uuid, 16), 0);
  EXPECT_EQ(sh.serialization_size, h.serialization_size);
  EXPECT_EQ(sh.deserialization_size, compacted);
  EXPECT_EQ(sh.instance_count, n);
  for (uint32_t k = 0; k < n; k++) {
    uint64_t blas, want;
    // The handle is the address of the bottom-level structure. The descriptor's first field points
    // at that structure's nodes, 192 bytes higher.
    memcpy(&blas, map + ser_at + 56 + 8 * k, 8);
    memcpy(&want, b.at(128 + 128 * k), 8);
    EXPECT_EQ(blas + 192, want) << k;
  }
  // After the handles come the structure's bytes unchanged, still with the source's own addresses
  // in the header; these are replaced only on deserialization.
  EXPECT_EQ(memcmp(map + ser_at + 56 + 8 * n, b.at(0), compacted), 0);

  for (const uint64_t at : {copy_at, de_at}) {
    SCOPED_TRACE(at == copy_at ? "copy" : "deserialized");
    std::vector<uint8_t> want(b.at(0), b.at(0) + compacted);
    const uint64_t bvh = base + at + b.bvh_offset, self = base + at;
    // Only two header fields may differ from the source: the node pointer at byte 24, after the
    // bounding box, and the structure's own address at byte 80. Descriptors stay as they are
    // because the bottom-level structures have not moved.
    memcpy(want.data() + 24, &bvh, 8);
    memcpy(want.data() + 80, &self, 8);
    EXPECT_EQ(std::vector<uint8_t>(map + at, map + at + compacted), want);
  }
  // What the properties query reads sits in the copies too.
  ko_accel_struct_header dh;
  memcpy(&dh, map + de_at, sizeof dh);
  EXPECT_EQ(dh.compacted_size, compacted);
}

INSTANTIATE_TEST_SUITE_P(Gens, BvhEncode, ::testing::Values("630", "740", "830"));

class BvhCommands : public BvhGpu {
protected:
  void SetUp() override { BvhGpu::start("740"); }
};

TEST_F(BvhCommands, CompatibilityComparesBothIds) {
  uint8_t data[32];
  // The version data is the driver id followed by the cache id, 16 bytes each, as at the start of
  // a serialized structure.
  memcpy(data, pdev->driver_uuid, 16);
  memcpy(data + 16, pdev->cache_uuid, 16);
  const VkAccelerationStructureVersionInfoKHR info = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_VERSION_INFO_KHR,
                                                      nullptr, data};
  VkAccelerationStructureCompatibilityKHR c;
  ko_GetDeviceAccelerationStructureCompatibilityKHR(device(), &info, &c);
  EXPECT_EQ(c, VK_ACCELERATION_STRUCTURE_COMPATIBILITY_COMPATIBLE_KHR);
  // The first and last byte of each id. One bit is flipped and then restored, so each mismatch is
  // tested alone and a comparison cut short at either end is caught.
  for (int at : {0, 15, 16, 31}) {
    data[at] ^= 1;
    ko_GetDeviceAccelerationStructureCompatibilityKHR(device(), &info, &c);
    EXPECT_EQ(c, VK_ACCELERATION_STRUCTURE_COMPATIBILITY_INCOMPATIBLE_KHR) << at;
    data[at] ^= 1;
  }
}

TEST_F(BvhCommands, BuildSizes) {
  VkAccelerationStructureGeometryKHR g = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR};
  VkAccelerationStructureBuildGeometryInfoKHR info = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR};
  info.geometryCount = 1;
  info.pGeometries = &g;
  // The expected sizes follow from the layout: one triangle needs 192 bytes ahead of the nodes and
  // 1 + 2 - 1 = 2 slots, 320 in all, and three instances need the 896 of the header test above.
  struct {
    VkAccelerationStructureTypeKHR type;
    VkGeometryTypeKHR geometry;
    uint32_t count;
    uint64_t size;
  } const cases[] = {{VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR, VK_GEOMETRY_TYPE_TRIANGLES_KHR, 1, 320},
                     {VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR, VK_GEOMETRY_TYPE_INSTANCES_KHR, 3, 896}};
  for (const auto &c : cases) {
    info.type = c.type;
    g.geometryType = c.geometry;
    VkAccelerationStructureBuildSizesInfoKHR s = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR};
    ko_GetAccelerationStructureBuildSizesKHR(device(), VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR, &info,
                                             &c.count, &s);
    EXPECT_EQ(s.accelerationStructureSize, c.size);
    // The sort exists now, and its key-values are in the scratch.
    EXPECT_GT(s.buildScratchSize, 2 * 28672u);
    EXPECT_EQ(s.updateScratchSize, s.buildScratchSize);
  }
  EXPECT_NE(dev->radix_sort.load(), nullptr);
}

// A copy between the application's pipeline bind and dispatch leaves its
// pipeline bound (its program state runs again) and its push constants.
TEST_F(BvhCommands, CopyKeepsTheApplicationsComputeState) {
  const Built b = build(VK_GEOMETRY_TYPE_TRIANGLES_KHR, 4, 0, false);
  const uint64_t at = alloc(b.size);
  const VkAccelerationStructureKHR copy = structure(at, b.size);
  VkPipeline app;
  VkPipelineLayout layout;
  const ko_bvh_spv_module &s = ko_bvh_spv_modules[1];
  // Any compute shader would do as the application's, since it is only bound and never dispatched.
  // The 24 is its push constant size in bytes.
  ASSERT_EQ(get_pipeline_spv(dev, "app", s.words, uint32_t(s.size), 24, &app, &layout), VK_SUCCESS);
  record([&](VkCommandBuffer handle) {
    ko_cmd_buffer *c = ko_cmd_buffer_from_handle(handle);
    d().CmdBindPipeline(handle, VK_PIPELINE_BIND_POINT_COMPUTE, app);
    uint8_t pushed[24];
    for (int i = 0; i < 24; i++) pushed[i] = uint8_t(0xa0 + i);
    d().CmdPushConstants(handle, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 24, pushed);
    const ko_shader *bound = c->state.shaders[KO_STAGE_SLOT_COMPUTE];
    // Cleared after the bind and push, so that a dirty bit seen below must come from the copy.
    c->state.dirty = 0;
    const VkCopyAccelerationStructureInfoKHR ci = {VK_STRUCTURE_TYPE_COPY_ACCELERATION_STRUCTURE_INFO_KHR, nullptr,
                                                   b.handle, copy, VK_COPY_ACCELERATION_STRUCTURE_MODE_CLONE_KHR};
    ko_CmdCopyAccelerationStructureKHR(handle, &ci);
    EXPECT_EQ(c->state.shaders[KO_STAGE_SLOT_COMPUTE], bound);
    EXPECT_EQ(memcmp(c->push_constants, pushed, 24), 0);
    EXPECT_TRUE(c->state.dirty & KO_CMD_DIRTY_SHADER_CONSTS);
    // The last packet runs the application's program state.
    const uint32_t *end = c->cs.cur;
    // Read backwards from the write position: a packet header announcing three words, then the low
    // and high halves of the state's address and its size. Anything emitted after this packet
    // would shift the words and fail.
    EXPECT_EQ(end[-4], ko_pkt7_hdr(0x3f, 3));
    EXPECT_EQ(uint64_t(end[-3]) | uint64_t(end[-2]) << 32, bound->state.iova);
    EXPECT_EQ(end[-1], bound->state.size);
  });
  // The 128-byte header is left out because its addresses differ between source and copy.
  EXPECT_EQ(memcmp(map + at + 128, b.at(128), b.size - 128), 0);
}

// With dumpas, destroying a built structure dumps it from its buffer's
// mapping; an unbuilt one and a null handle print nothing.
TEST_F(BvhCommands, DumpOnDestroy) {
  const Built b = build(VK_GEOMETRY_TYPE_TRIANGLES_KHR, 5, 0, false);
  const uint64_t unbuilt_at = alloc(b.size);
  // Gives the unbuilt structure's memory a fixed content that is no valid header.
  memset(map + unbuilt_at, 0xcd, b.size);
  const VkAccelerationStructureKHR unbuilt = structure(unbuilt_at, b.size);
  structures.clear(); // destroyed here
  ko_env_set_flags(ko_debug_get() | KO_DEBUG_DUMPAS);
  testing::internal::CaptureStderr();
  ko_DestroyAccelerationStructureKHR(device(), unbuilt, nullptr);
  ko_DestroyAccelerationStructureKHR(device(), VK_NULL_HANDLE, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  ko_DestroyAccelerationStructureKHR(device(), b.handle, nullptr);
  const std::string text = testing::internal::GetCapturedStderr();
  // The debug flags outlive this test, so the bit is cleared again before the results are checked.
  ko_env_set_flags(ko_debug_get() & ~KO_DEBUG_DUMPAS);
  EXPECT_EQ(text, ko_dump_as_text(map, base, kMemory, b.address));
  char head[64];
  snprintf(head, sizeof head, "dumping AS at %lx\n", (unsigned long)b.address);
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(text.rfind(head, 0), 0u);
  EXPECT_NE(text.find("\tID: "), std::string::npos); // reached the leaves
}

// With acceleration structures and null descriptors the device holds the
// null structure, and a null handle's descriptor points at it.
TEST_F(BvhCommands, NullStructure) {
  EXPECT_EQ(dev->null_accel_struct_bo, nullptr); // not asked for
  // The fixture's device was opened without these features, so it is closed and a new one created
  // with both feature structures chained.
  close_device();
  VkPhysicalDeviceAccelerationStructureFeaturesKHR as = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR};
  as.accelerationStructure = VK_TRUE;
  VkPhysicalDeviceRobustness2FeaturesEXT r2 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_FEATURES_EXT, &as};
  r2.nullDescriptor = VK_TRUE;
  const char *exts[] = {"VK_KHR_acceleration_structure", "VK_KHR_deferred_host_operations", "VK_EXT_robustness2"};
  ASSERT_EQ(create_device(&r2, 3, exts), VK_SUCCESS);
  ko_bo *bo = dev->null_accel_struct_bo;
  ASSERT_NE(bo, nullptr);
  uint8_t want[KO_NULL_ACCEL_STRUCT_SIZE];
  ko_null_accel_struct_image(bo->iova, want);
  EXPECT_EQ(memcmp(bo->map, want, sizeof want), 0);
  EXPECT_EQ(dev->empty_accel_struct_va, bo->iova);
  // A null structure's descriptor is that of the null structure's address.
  auto descriptor = [&](VkDeviceAddress a) {
    VkDescriptorGetInfoEXT gi = {VK_STRUCTURE_TYPE_DESCRIPTOR_GET_INFO_EXT};
    gi.type = VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR;
    gi.data.accelerationStructure = a;
    // Both sides of a comparison start from the same fill, so bytes the call leaves alone cannot
    // make two descriptors differ.
    std::vector<uint8_t> out(64, 0x11);
    ko_GetDescriptorEXT(device(), &gi, out.size(), out.data());
    return out;
  };
  EXPECT_EQ(descriptor(0), descriptor(bo->iova));
  // Shows that the descriptor depends on the address; otherwise the equality above would prove
  // nothing.
  EXPECT_NE(descriptor(0), descriptor(bo->iova + 0x10000));
}

} // namespace

} // namespace bvh_gpu_test
