// Build sizes, the internal-type choice, the scratch layout, the radix
// sort's memory and the common acceleration-structure object.
#include <gtest/gtest.h>

#include <vector>

#include "vulkan/runtime/vk_device.h"
#include "zelphi/vulkan/ko_acceleration_structure.h"

namespace as_sizes_test {

namespace {

// Zeroed device, sort configuration and build arguments shared by the tests, kept as members
// because the arguments and build infos hold pointers to them. info() describes a request, sizes()
// sends it through the size query an application would use, and state() initialises the internal
// build state directly, so a test can compare the sums with the parts behind them.
struct Sizes : ::testing::Test {
  vk_device device = {};
  radix_sort_vk sort = {};
  vk_acceleration_structure_build_args args = {};
  VkAccelerationStructureGeometryKHR geometry = {};

  // The device's build operations and the sort the arguments point at have to be in place before a
  // test asks for sizes or a build state.
  void SetUp() override {
    device.as_build_ops = &ko_as_build_ops;
    radix_sort_vk_init_config(&sort, ko_radix_sort_config_128);
    args.radix_sort = &sort;
  }

  // The returned info points at the shared geometry member. A second call rewrites the geometry
  // type seen by the first info too, so finish with one info before asking for the next.
  VkAccelerationStructureBuildGeometryInfoKHR info(VkAccelerationStructureTypeKHR type, VkGeometryTypeKHR geom,
                                                   VkBuildAccelerationStructureFlagsKHR flags = 0,
                                                   VkBuildAccelerationStructureModeKHR mode =
                                                       VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR) {
    geometry.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR;
    geometry.geometryType = geom;
    VkAccelerationStructureBuildGeometryInfoKHR i = {};
    i.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR;
    i.type = type;
    i.flags = flags;
    i.mode = mode;
    i.geometryCount = 1;
    i.pGeometries = &geometry;
    return i;
  }

  // Passes one count because info() sets geometryCount to 1; the count array needs as many entries
  // as there are geometries.
  VkAccelerationStructureBuildSizesInfoKHR sizes(const VkAccelerationStructureBuildGeometryInfoKHR &i,
                                                 uint32_t count) {
    VkAccelerationStructureBuildSizesInfoKHR s = {};
    vk_get_as_build_sizes(vk_device_to_handle(&device), VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR, &i, &count,
                          &s, &args);
    return s;
  }

  // Takes the leaf count directly and skips the size query, which exposes the chosen type, the
  // node count and the scratch offsets.
  vk_acceleration_structure_build_state state(const VkAccelerationStructureBuildGeometryInfoKHR &i, uint32_t count) {
    vk_acceleration_structure_build_state s = {};
    vk_acceleration_structure_build_state_init(&s, &device, count, &i, &args);
    return s;
  }
};

// One leaf still gets one internal node, so 320 - 192 = 128 bytes hold 2 nodes. Three instances
// get two internal nodes, and 896 - 576 = 320 bytes hold 5. Both come to 64 bytes a node.
TEST_F(Sizes, StructureSizesFollowTheNodeLayout) {
  auto tri = info(VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR, VK_GEOMETRY_TYPE_TRIANGLES_KHR);
  EXPECT_EQ(ko_bvh_offset(1, 1, false), 192u);
  EXPECT_EQ(sizes(tri, 1).accelerationStructureSize, 320u);

  auto tlas = info(VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR, VK_GEOMETRY_TYPE_INSTANCES_KHR);
  EXPECT_EQ(ko_bvh_offset(3, 2, true), 576u);
  const uint64_t s = sizes(tlas, 3).accelerationStructureSize;
  EXPECT_EQ(s, 896u);
  // The serialized form adds its 56-byte header and one address per instance.
  EXPECT_EQ(s + 56 + 8 * 3, 976u);
}

// Key buffers grow in blocks of 3584 keys of 8 bytes: 3584 keys take 28672 bytes, and one key more
// doubles that. The internal memory is 8192 + 32 bytes for one block and 1024 more for the second.
TEST_F(Sizes, RadixSortMemory) {
  struct {
    uint32_t keys;
    uint64_t keyvals, internal;
  } const cases[] = {{3584, 28672, 8224}, {3585, 57344, 9248}, {0, 0, 0}, {1, 28672, 8224}};
  // The two configurations must agree on the sizes and differ in the alignment alone.
  for (const auto *config : {&ko_radix_sort_config_128, &ko_radix_sort_config_64}) {
    radix_sort_vk rs;
    radix_sort_vk_init_config(&rs, *config);
    EXPECT_EQ(rs.internal_offsets.partitions, 8192u);
    for (const auto &c : cases) {
      radix_sort_vk_memory_requirements req = {};
      radix_sort_vk_get_memory_requirements(&rs, c.keys, &req);
      EXPECT_EQ(req.keyvals_size, c.keyvals) << c.keys;
      EXPECT_EQ(req.internal_size, c.internal) << c.keys;
      // The size of one key and the alignment hold even for zero keys, while the indirect buffer
      // drops to nothing.
      EXPECT_EQ(req.keyval_size, 8u);
      EXPECT_EQ(req.internal_alignment, config == &ko_radix_sort_config_128 ? 512u : 256u);
      EXPECT_EQ(req.indirect_size, c.keys ? 96u : 0u);
    }
  }
}

// PLOC needs more than four leaves. A bottom level leaves it for LBVH when fast builds or updates
// are asked for, but a top level ignores the fast-build flag. Internal nodes are leaves - 1 with a
// minimum of one, so 5 leaves give 4, and both 1 and 0 give 1.
TEST_F(Sizes, InternalTypeChoice) {
  const auto blas = VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR, tlas = VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR;
  const auto fast = VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_BUILD_BIT_KHR;
  const auto update = VK_BUILD_ACCELERATION_STRUCTURE_ALLOW_UPDATE_BIT_KHR;
  struct {
    VkAccelerationStructureTypeKHR type;
    VkBuildAccelerationStructureFlagsKHR flags;
    VkBuildAccelerationStructureModeKHR mode;
    uint32_t leaves, internal_type, internal_nodes;
  } const cases[] = {
      {tlas, 0, VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR, 5, VK_INTERNAL_BUILD_TYPE_PLOC, 4},
      {tlas, fast, VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR, 5, VK_INTERNAL_BUILD_TYPE_PLOC, 4},
      {blas, 0, VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR, 5, VK_INTERNAL_BUILD_TYPE_PLOC, 4},
      {blas, fast, VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR, 5, VK_INTERNAL_BUILD_TYPE_LBVH, 4},
      {blas, update, VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR, 5, VK_INTERNAL_BUILD_TYPE_LBVH, 4},
      // Updates are not supported: an update request is a full build.
      {blas, update, VK_BUILD_ACCELERATION_STRUCTURE_MODE_UPDATE_KHR, 5, VK_INTERNAL_BUILD_TYPE_LBVH, 4},
      {blas, 0, VK_BUILD_ACCELERATION_STRUCTURE_MODE_UPDATE_KHR, 9, VK_INTERNAL_BUILD_TYPE_PLOC, 8},
      {tlas, 0, VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR, 4, VK_INTERNAL_BUILD_TYPE_LBVH, 3},
      {tlas, 0, VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR, 2, VK_INTERNAL_BUILD_TYPE_LBVH, 1},
      {blas, 0, VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR, 1, VK_INTERNAL_BUILD_TYPE_LBVH, 1},
      {blas, 0, VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR, 0, VK_INTERNAL_BUILD_TYPE_LBVH, 1},
  };
  // The arguments start zeroed, so update support is off in this loop: the update flag may change
  // the type but must not reach updateable or the encode key.
  for (const auto &c : cases) {
    auto i = info(c.type, VK_GEOMETRY_TYPE_TRIANGLES_KHR, c.flags, c.mode);
    const auto s = state(i, c.leaves);
    EXPECT_EQ(s.internal_type, c.internal_type) << c.leaves << " " << c.flags << " " << c.mode;
    EXPECT_EQ(s.internal_node_count, c.internal_nodes) << c.leaves;
    EXPECT_FALSE(s.updateable);
    EXPECT_EQ(s.encode_key, 0u);
    const auto z = sizes(i, c.leaves);
    // An update that runs as a full build needs the full build's scratch memory.
    EXPECT_EQ(z.updateScratchSize, z.buildScratchSize);
  }
  // With update support the permission makes the structure updateable and
  // an update request an update.
  args.updates_supported = true;
  // The same request gave LBVH in the table above; the support flag in the arguments is the one
  // difference.
  auto i = info(blas, VK_GEOMETRY_TYPE_TRIANGLES_KHR, update, VK_BUILD_ACCELERATION_STRUCTURE_MODE_UPDATE_KHR);
  const auto s = state(i, 5);
  EXPECT_EQ(s.internal_type, VK_INTERNAL_BUILD_TYPE_UPDATE);
  EXPECT_TRUE(s.updateable);
  EXPECT_EQ(s.encode_key, VK_BUILD_FLAG_UPDATEABLE);
}

TEST_F(Sizes, ScratchLayout) {
  // 5000 PLOC triangles: two scatter blocks of sort buffers, the sort's
  // internal memory overlapping the PLOC partitions, then the IR.
  auto i = info(VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR, VK_GEOMETRY_TYPE_TRIANGLES_KHR);
  auto s = state(i, 5000);
  ASSERT_EQ(s.internal_type, VK_INTERNAL_BUILD_TYPE_PLOC);
  // 5000 keys round up to two blocks, 2 * 3584 = 7168, so each sort buffer takes 57344 bytes. The
  // sort's internal memory is 8192 + 1024 + 32 = 9248 bytes.
  const uint32_t k = 8 * 7168, internal = 1024 * (8 + 1) + 32;
  EXPECT_EQ(s.scratch.header_offset, 0u);
  EXPECT_EQ(s.scratch.sort_buffer_offset[0], 108u);
  EXPECT_EQ(s.scratch.sort_buffer_offset[1], 108u + k);
  // Three users share this offset: the sort's internal memory, the PLOC partitions and the LBVH
  // node info. The region has to fit the largest, here the sort's 9248 bytes.
  EXPECT_EQ(s.scratch.sort_internal_offset, 108u + 2 * k);
  EXPECT_EQ(s.scratch.ploc_prefix_sum_partition_offset, 108u + 2 * k);
  EXPECT_EQ(s.scratch.lbvh_node_offset, 108u + 2 * k);
  // The range storage takes no space in this build, so its offset equals that of the IR.
  EXPECT_EQ(s.scratch.hploc_ranges_offset, 108u + 2 * k + internal);
  EXPECT_EQ(s.scratch.ir_offset, 108u + 2 * k + internal);
  // Leaves come first at 68 bytes each for triangles, then 4999 internal nodes at 40 bytes each.
  // That puts the internal nodes at 464044 and the end at 664004.
  EXPECT_EQ(s.scratch.internal_node_offset, s.scratch.ir_offset + 68 * 5000);
  EXPECT_EQ(s.scratch_size, s.scratch.internal_node_offset + 40 * 4999);

  // Leaf IR sizes by geometry; no geometry counts as triangles; LBVH node
  // info outgrows the sort's internal memory for a small build.
  struct {
    VkGeometryTypeKHR geom;
    uint32_t count, leaf;
  } const leaves[] = {{VK_GEOMETRY_TYPE_AABBS_KHR, 1, 32}, {VK_GEOMETRY_TYPE_INSTANCES_KHR, 1, 96},
                      {VK_GEOMETRY_TYPE_TRIANGLES_KHR, 1, 68}, {VK_GEOMETRY_TYPE_TRIANGLES_KHR, 0, 68}};
  for (const auto &c : leaves) {
    auto j = info(VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR, c.geom);
    // Overrides the count of 1 that info() fills in; the last row needs zero geometries.
    j.geometryCount = c.count;
    const auto t = state(j, 3);
    EXPECT_EQ(t.internal_type, VK_INTERNAL_BUILD_TYPE_LBVH);
    // Three keys still reserve a whole block per sort buffer, so the shared region starts at 108 +
    // 57344 = 57452.
    const uint32_t base = 108 + 2 * 28672;
    EXPECT_EQ(t.scratch.ir_offset, base + 8224u);
    EXPECT_EQ(t.scratch.internal_node_offset - t.scratch.ir_offset, 3 * c.leaf) << c.geom;
    // Three leaves have two internal nodes of 40 bytes.
    EXPECT_EQ(t.scratch_size, t.scratch.internal_node_offset + 80);
  }
  // Without keys the sort needs nothing; the LBVH node info sets the gap.
  auto e = info(VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR, VK_GEOMETRY_TYPE_AABBS_KHR);
  // With no leaves both sort buffers are empty, and 16 bytes of node info remain for the minimum
  // of one internal node. Its 40 bytes of IR bring the total to 164.
  const auto t = state(e, 0);
  EXPECT_EQ(t.scratch.ir_offset, 108u + 16);
  EXPECT_EQ(t.scratch_size, 108u + 16 + 40);
}

TEST_F(Sizes, IntermediateHeaderAndOrderedBounds) {
  const vk_ir_header h = vk_ir_header_initial();
  // Read as raw words because shaders share this layout: 27 words are the 108 bytes kept in front
  // of the sort buffers.
  const auto *w = reinterpret_cast<const uint32_t *>(&h);
  // The first six words are the largest and smallest signed integers, so the first box merged in
  // replaces both bounds. Entries past the listed ones are zero.
  const uint32_t expect[27] = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x80000000, 0x80000000, 0x80000000, 0, 0, 0, 1, 1,
                               0xffffffff, 0xffffffff, 0,          0,          0,          0xffffffff};
  for (int i = 0; i < 27; i++) EXPECT_EQ(w[i], expect[i]) << i;
  // Integer order of the encoding is float order.
  const float values[] = {-1e30f, -2.5f, -1.0f, -0.0f, 0.0f, 1e-30f, 1.0f, 3.0f, 1e30f};
  // Less-or-equal leaves it open whether -0.0 and 0.0 encode to the same integer.
  for (size_t i = 1; i < std::size(values); i++)
    EXPECT_LE(vk_float_to_ordered_int(values[i - 1]), vk_float_to_ordered_int(values[i])) << values[i];
  // The strict comparison rules out an encoding that maps everything to one value.
  EXPECT_LT(vk_float_to_ordered_int(-1.0f), vk_float_to_ordered_int(0.5f));
}

// Covers both ways to create the object: from a buffer and offset, giving 0x10000 + 256 = 0x10100,
// and from a bare address range, which is returned unchanged.
TEST_F(Sizes, ObjectCommands) {
  vk_buffer buffer = {};
  buffer.device_address = 0x10000;
  VkAccelerationStructureCreateInfoKHR ci = {};
  ci.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_CREATE_INFO_KHR;
  ci.buffer = vk_buffer_to_handle(&buffer);
  ci.offset = 256;
  ci.size = 1024;
  ci.deviceAddress = 0x10000 + 256;
  const VkDevice dev = vk_device_to_handle(&device);
  // The calls below pass no allocator, so the device's own must be set before the first create.
  device.alloc = *vk_default_allocator();
  VkAccelerationStructureKHR as = VK_NULL_HANDLE;
  ASSERT_EQ(vk_common_CreateAccelerationStructureKHR(dev, &ci, nullptr, &as), VK_SUCCESS);
  VkAccelerationStructureDeviceAddressInfoKHR ai = {};
  ai.accelerationStructure = as;
  EXPECT_EQ(vk_common_GetAccelerationStructureDeviceAddressKHR(dev, &ai), 0x10100u);
  vk_common_DestroyAccelerationStructureKHR(dev, as, nullptr);

  // A requested address has to equal the buffer address plus the offset. Here the 256 bytes of
  // offset are left out, so creation is refused.
  ci.deviceAddress = 0x10000;
  EXPECT_EQ(vk_common_CreateAccelerationStructureKHR(dev, &ci, nullptr, &as),
            VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS_KHR);

  VkAccelerationStructureCreateInfo2KHR c2 = {};
  c2.addressRange = {0x40000, 512};
  ASSERT_EQ(vk_common_CreateAccelerationStructure2KHR(dev, &c2, nullptr, &as), VK_SUCCESS);
  ai.accelerationStructure = as;
  EXPECT_EQ(vk_common_GetAccelerationStructureDeviceAddressKHR(dev, &ai), 0x40000u);
  vk_common_DestroyAccelerationStructureKHR(dev, as, nullptr);
  // Vulkan allows destroying a null handle, so this must return without touching anything.
  vk_common_DestroyAccelerationStructureKHR(dev, VK_NULL_HANDLE, nullptr);
}

} // namespace

} // namespace as_sizes_test
