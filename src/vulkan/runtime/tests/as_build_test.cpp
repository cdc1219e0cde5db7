// The recorded acceleration-structure build over a device whose dispatch
// table and hooks log every call: the stages in order with their barriers,
// one bind per stage and variant, the push records and dispatch sizes, the
// pipelines' creation records, the meta cache, and the failure paths.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "vulkan/runtime/bvh_spv.h"
#include "vulkan/runtime/radix_sort_vk.h"
#include "vulkan/runtime/tests/device_fixture.h"
#include "vulkan/runtime/vk_acceleration_structure.h"
#include "vulkan/runtime/vk_meta.h"

namespace as_build_test {

namespace {

// What the build asked of the device, one line per call.
std::vector<std::string> events;
// Pipeline handle -> shader name (build shaders by their words, the sort's
// by index) and the records its creation got.
std::map<uint64_t, std::string> pipeline_names;
// One entry per pipeline that the CreateComputePipelines hook makes. spec holds the first four
// 32-bit specialization constants, flags2 the 64-bit create flags from the info's pNext chain.
struct created_pipeline {
  std::string name;
  uint32_t spec[4];
  uint64_t flags2;
  uint32_t subgroup_size;
  VkPipelineShaderStageCreateFlags stage_flags;
};
std::vector<created_pipeline> created;
// Pipeline layout handle to the size of its first push constant range. The push hook looks sizes
// up here, and an unknown layout yields 0, so it shows up as a mismatch.
std::map<uint64_t, uint32_t> layout_push_sizes;
// While set, the pipeline hook returns an out-of-memory error before it writes a handle or a
// record.
bool fail_pipelines;
// The bytes of each push in recording order. Entry i belongs to the i-th "push" event since SetUp;
// the tests clear events but leave this list alone, so indices run across the whole test.
std::vector<std::vector<uint8_t>> pushes;
// The hooks are captureless lambdas stored as function pointers, so they reach the fixture's
// device and the logs through namespace-level variables.
vk_device *the_device;

// Returns a real heap object whose address doubles as the Vulkan handle. Each one must go back
// through destroy(), which turns the handle into the pointer again.
vk_object_base *make(VkObjectType type) {
  auto *o = new vk_object_base;
  vk_object_base_init(the_device, o, type);
  return o;
}
void destroy(uint64_t h) {
  auto *o = reinterpret_cast<vk_object_base *>(uintptr_t(h));
  vk_object_base_finish(o);
  delete o;
}

// Matches on the address of the words, not their content, so it only knows code passed straight
// from bvh_spv_modules. The last four characters of the table's name are dropped; any other
// pointer gives "?".
std::string shader_name(const uint32_t *words) {
  for (const bvh_spv_module &m : bvh_spv_modules)
    if (m.words == words) return std::string(m.name).substr(0, strlen(m.name) - 4);
  return "?";
}

// Lowercase hex without a prefix, so 0x100000 is logged as "100000".
std::string hex(uint64_t v) {
  char b[32];
  snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
  return b;
}

// Stands in for the driver's encoder. The two flags are printed back to back and the leaf counts
// follow in state order: "encode 4 11 4 5 9 0" is four states, first and any_full both set, with
// 4, 5, 9 and 0 leaves.
VkResult encode(VkCommandBuffer, vk_device *, void *, const vk_acceleration_structure_build_args *,
                vk_acceleration_structure_build_state *states, uint32_t count, bool first, bool any_full) {
  std::string e = "encode " + std::to_string(count) + " " + std::to_string(first) + std::to_string(any_full);
  for (uint32_t i = 0; i < count; i++) e += " " + std::to_string(states[i].leaf_node_count);
  events.push_back(e);
  return VK_SUCCESS;
}

void pair_triangles_config(VkDevice, vk_acceleration_structure_build_state *state) { state->pair_triangles = true; }

class AsBuild : public DeviceFixture {
protected:
  void SetUp() override {
    // The base fixture goes first, because everything below patches the device it sets up and
    // allocates from its pool.
    DeviceFixture::SetUp();
    the_device = &device;
    // The logs live outside the fixture and would otherwise carry one test's calls and handles
    // into the next.
    events.clear();
    pipeline_names.clear();
    created.clear();
    layout_push_sizes.clear();
    pushes.clear();
    fail_pipelines = false;
    auto &d = device.dispatch_table;
    d.CreatePipelineLayout = [](VkDevice, const VkPipelineLayoutCreateInfo *info, const VkAllocationCallbacks *,
                                VkPipelineLayout *out) {
      *out = reinterpret_cast<VkPipelineLayout>(make(VK_OBJECT_TYPE_PIPELINE_LAYOUT));
      layout_push_sizes[uint64_t(*out)] = info->pPushConstantRanges[0].size;
      return VK_SUCCESS;
    };
    d.DestroyPipelineLayout = [](VkDevice, VkPipelineLayout h, const VkAllocationCallbacks *) { destroy(uint64_t(h)); };
    d.CreateComputePipelines = [](VkDevice, VkPipelineCache, uint32_t n, const VkComputePipelineCreateInfo *infos,
                                  const VkAllocationCallbacks *, VkPipeline *out) {
      // Failing before the loop leaves out untouched, so there is no object for anyone to destroy.
      if (fail_pipelines) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
      for (uint32_t i = 0; i < n; i++) {
        const VkComputePipelineCreateInfo &ci = infos[i];
        // These casts rely on a fixed chain order and do not look at sType: the stage points to
        // the required subgroup size, that to the shader module info, and the pipeline info itself
        // to the 64-bit flags. Reordering the chain in the build code means changing the casts
        // too.
        const auto *sub = static_cast<const VkPipelineShaderStageRequiredSubgroupSizeCreateInfo *>(ci.stage.pNext);
        const auto *module = static_cast<const VkShaderModuleCreateInfo *>(sub->pNext);
        const auto *f2 = static_cast<const VkPipelineCreateFlags2CreateInfoKHR *>(ci.pNext);
        created_pipeline c = {shader_name(module->pCode), {}, f2->flags, sub->requiredSubgroupSize, ci.stage.flags};
        for (const bvh_spv_module &m : bvh_spv_modules)
          if (m.words == module->pCode) {
            EXPECT_EQ(module->codeSize, m.size);
          }
        // The SPIR-V comes inline through the pNext chain, so the stage must name no module
        // object.
        EXPECT_EQ(ci.stage.module, VK_NULL_HANDLE);
        EXPECT_STREQ(ci.stage.pName, "main");
        // Copies 16 bytes, the size of spec, so the specialization data has to hold at least four
        // 32-bit constants.
        memcpy(c.spec, ci.stage.pSpecializationInfo->pData, 16);
        created.push_back(c);
        out[i] = reinterpret_cast<VkPipeline>(make(VK_OBJECT_TYPE_PIPELINE));
        pipeline_names[uint64_t(out[i])] = c.name;
      }
      return VK_SUCCESS;
    };
    d.DestroyPipeline = [](VkDevice, VkPipeline h, const VkAllocationCallbacks *) { destroy(uint64_t(h)); };
    d.CmdBindPipeline = [](VkCommandBuffer, VkPipelineBindPoint bp, VkPipeline p) {
      EXPECT_EQ(bp, VK_PIPELINE_BIND_POINT_COMPUTE);
      events.push_back("bind " + pipeline_names[uint64_t(p)]);
    };
    d.CmdPushConstants = [](VkCommandBuffer, VkPipelineLayout layout, VkShaderStageFlags stages, uint32_t offset,
                            uint32_t size, const void *data) {
      EXPECT_EQ(stages, VkShaderStageFlags(VK_SHADER_STAGE_COMPUTE_BIT));
      EXPECT_EQ(offset, 0u);
      // operator[] inserts 0 for a layout no hook or SetUp registered, which fails this check for
      // every push that is not empty.
      EXPECT_EQ(layout_push_sizes[uint64_t(layout)], size) << "push record and layout differ";
      pushes.emplace_back(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + size);
      events.push_back("push " + std::to_string(size));
    };
    d.CmdDispatch = [](VkCommandBuffer, uint32_t x, uint32_t y, uint32_t z) {
      events.push_back("dispatch " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(z));
    };
    // Accepts only a single global memory barrier. Stages and access masks are logged as raw hex
    // bits in the form "src>dst srcAccess>dstAccess".
    d.CmdPipelineBarrier = [](VkCommandBuffer, VkPipelineStageFlags src, VkPipelineStageFlags dst,
                              VkDependencyFlags, uint32_t n, const VkMemoryBarrier *b, uint32_t nb,
                              const VkBufferMemoryBarrier *, uint32_t ni, const VkImageMemoryBarrier *) {
      EXPECT_EQ(n, 1u);
      EXPECT_EQ(nb + ni, 0u);
      events.push_back("barrier " + hex(src) + ">" + hex(dst) + " " + hex(b->srcAccessMask) + ">" +
                       hex(b->dstAccessMask));
    };
    // The address alone goes into the log; the content is checked here, byte for byte, against the
    // initial header.
    device.write_buffer_cp = [](VkCommandBuffer, uint64_t address, const void *data, uint32_t size) {
      const vk_ir_header want = vk_ir_header_initial();
      EXPECT_EQ(size, sizeof want);
      EXPECT_EQ(memcmp(data, &want, sizeof want), 0) << "header initial values";
      events.push_back("cp write " + hex(address));
    };
    device.flush_buffer_write_cp = [](VkCommandBuffer) { events.push_back("cp flush"); };
    device.cmd_fill_buffer_addr = [](VkCommandBuffer, uint64_t address, uint64_t size, uint32_t value) {
      events.push_back("fill " + hex(address) + " " + std::to_string(size) + " " + hex(value));
    };
    // Takes a size in invocations, not workgroups, hence its own word in the log. A "dispatch"
    // event counts workgroups.
    device.cmd_dispatch_unaligned = [](VkCommandBuffer, uint32_t x, uint32_t y, uint32_t z) {
      events.push_back("invocations " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(z));
    };
    ops.encode_as = encode;
    // The device keeps a pointer to ops, so a test can still set get_build_config after SetUp and
    // the next build will use it.
    device.as_build_ops = &ops;
    ASSERT_EQ(vk_meta_device_init(&device, &meta), VK_SUCCESS);

    radix_sort_vk_init_config(&sort, {2, 8, {8, 8}, {8, 7, 14}, {8, 7}, {8, 7, 14}, 0});
    // These names and the push sizes below are indexed like sort.pipelines and sort.layouts. The
    // three tables must keep the same order, or the log names the wrong stage and the size check
    // compares the wrong record.
    const char *names[RADIX_SORT_VK_PIPELINE_COUNT] = {"init", "fill", "histogram", "prefix",
                                                        "scatter 0 even", "scatter 0 odd", "scatter 1 even",
                                                        "scatter 1 odd"};
    const uint32_t push[RADIX_SORT_VK_PIPELINE_COUNT] = {24, 24, 24, 8, 40, 40, 40, 40};
    // The sort's pipelines are made directly rather than through the device hook, so they have
    // names and push sizes but never appear in created.
    for (unsigned i = 0; i < RADIX_SORT_VK_PIPELINE_COUNT; i++) {
      sort.pipelines[i] = reinterpret_cast<VkPipeline>(make(VK_OBJECT_TYPE_PIPELINE));
      sort.layouts[i] = reinterpret_cast<VkPipelineLayout>(make(VK_OBJECT_TYPE_PIPELINE_LAYOUT));
      pipeline_names[uint64_t(sort.pipelines[i])] = names[i];
      layout_push_sizes[uint64_t(sort.layouts[i])] = push[i];
    }
    // Shows up again as the required subgroup size and as the first specialization constant of the
    // build pipelines, and sets the H-PLOC workgroup count.
    args.subgroup_size = 128;
    args.radix_sort = &sort;

    VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                      VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    ASSERT_EQ(vk_common_AllocateCommandBuffers(dev, &ai, &cb), VK_SUCCESS);
  }

  // The meta cache is finished while the destroy hooks are still installed, which lets them free
  // the objects made for it. The sort's handles were made by hand in SetUp and are released by
  // hand here, before the base fixture takes the device down.
  void TearDown() override {
    vk_common_FreeCommandBuffers(dev, pool, 1, &cb);
    vk_meta_device_finish(&device, &meta);
    for (unsigned i = 0; i < RADIX_SORT_VK_PIPELINE_COUNT; i++) {
      destroy(uint64_t(sort.pipelines[i]));
      destroy(uint64_t(sort.layouts[i]));
    }
    DeviceFixture::TearDown();
  }

  // The two vectors run in parallel and only the size of infos is passed on, so ranges needs an
  // entry for each build.
  void build(const std::vector<VkAccelerationStructureBuildGeometryInfoKHR> &infos,
             const std::vector<const VkAccelerationStructureBuildRangeInfoKHR *> &ranges) {
    vk_cmd_build_acceleration_structures(cb, &device, &meta, uint32_t(infos.size()), infos.data(), ranges.data(),
                                         &args);
  }

  // The build command returns nothing; a failure is only visible as the error kept in the command
  // buffer.
  VkResult recorded_error() { return vk_command_buffer_from_handle(cb)->recorded_error; }

  vk_acceleration_structure_build_ops ops = {};
  vk_meta_device meta;
  radix_sort_vk sort;
  vk_acceleration_structure_build_args args = {};
  VkCommandBuffer cb = VK_NULL_HANDLE;
};

// Everything but the type and flags is zero, including the geometry union, so callers fill in just
// the addresses and formats their test looks at.
VkAccelerationStructureGeometryKHR geometry(VkGeometryTypeKHR type, VkGeometryFlagsKHR flags = 0) {
  VkAccelerationStructureGeometryKHR g = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR};
  g.geometryType = type;
  g.flags = flags;
  return g;
}

// The scratch address is the base of nearly all addresses the tests expect. The source and
// destination structures stay null.
VkAccelerationStructureBuildGeometryInfoKHR build_info(VkAccelerationStructureTypeKHR type,
                                                       const VkAccelerationStructureGeometryKHR *geoms,
                                                       uint32_t count, uint64_t scratch,
                                                       VkBuildAccelerationStructureFlagsKHR flags = 0) {
  VkAccelerationStructureBuildGeometryInfoKHR i = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR};
  i.type = type;
  i.flags = flags;
  i.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
  i.geometryCount = count;
  i.pGeometries = geoms;
  i.scratchData.deviceAddress = scratch;
  return i;
}

// Four builds in one batch: a 4-instance and a 5-instance TLAS (LBVH and
// PLOC), a triangle BLAS of 9 leaves in three geometries, the middle one
// empty (PLOC), and an empty BLAS (LBVH, nothing to sort).
struct MixedBatch {
  // infos and ranges point into the object's own members, so a copy would still refer to the
  // original. Use it in place and keep it alive during the build.
  VkAccelerationStructureGeometryKHR inst4 = geometry(VK_GEOMETRY_TYPE_INSTANCES_KHR);
  VkAccelerationStructureGeometryKHR inst5 = geometry(VK_GEOMETRY_TYPE_INSTANCES_KHR);
  VkAccelerationStructureGeometryKHR tris[3] = {geometry(VK_GEOMETRY_TYPE_TRIANGLES_KHR, VK_GEOMETRY_OPAQUE_BIT_KHR),
                                                geometry(VK_GEOMETRY_TYPE_TRIANGLES_KHR),
                                                geometry(VK_GEOMETRY_TYPE_TRIANGLES_KHR, VK_GEOMETRY_OPAQUE_BIT_KHR)};
  VkAccelerationStructureGeometryKHR none = geometry(VK_GEOMETRY_TYPE_TRIANGLES_KHR);
  // The fields are primitive count, primitive offset in bytes, first vertex and transform offset.
  // The 4-instance build therefore starts 64 bytes into its instance data.
  VkAccelerationStructureBuildRangeInfoKHR r4 = {4, 64, 0, 0}, r5 = {5, 0, 0, 0};
  // 3 + 0 + 6 primitives make the 9 leaves. The third range has a nonzero value in every field, so
  // that each offset can be traced to its own address in the push record.
  VkAccelerationStructureBuildRangeInfoKHR rt[3] = {{3, 0, 0, 0}, {0, 0, 0, 0}, {6, 12, 2, 48}};
  VkAccelerationStructureBuildRangeInfoKHR r0 = {0, 0, 0, 0};
  std::vector<VkAccelerationStructureBuildGeometryInfoKHR> infos;
  std::vector<const VkAccelerationStructureBuildRangeInfoKHR *> ranges = {&r4, &r5, rt, &r0};

  MixedBatch() {
    inst4.geometry.instances = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_INSTANCES_DATA_KHR, nullptr,
                                VK_FALSE, {0x4000}};
    // VK_TRUE makes this an array of pointers to instances, which the leaf record must show as a
    // stride of 8 instead of 64.
    inst5.geometry.instances = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_INSTANCES_DATA_KHR, nullptr,
                                VK_TRUE, {0x5000}};
    for (auto &t : tris) {
      t.geometry.triangles.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_TRIANGLES_DATA_KHR;
      t.geometry.triangles.vertexFormat = VK_FORMAT_R32G32B32_SFLOAT;
      t.geometry.triangles.vertexData.deviceAddress = 0x7000;
      t.geometry.triangles.vertexStride = 16;
      t.geometry.triangles.indexType = VK_INDEX_TYPE_NONE_KHR;
    }
    tris[2].geometry.triangles.indexType = VK_INDEX_TYPE_UINT16;
    tris[2].geometry.triangles.indexData.deviceAddress = 0x9000;
    tris[2].geometry.triangles.transformData.deviceAddress = 0xa000;
    // The scratch bases lie 0x100000 apart, so the leading digit of a logged address tells which
    // build it belongs to.
    infos = {build_info(VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR, &inst4, 1, 0x100000),
             build_info(VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR, &inst5, 1, 0x200000),
             build_info(VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR, tris, 3, 0x300000),
             build_info(VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR, &none, 1, 0x400000)};
  }
};

// Reads push i back as the record type T. at() throws on a missing push, and the size check
// catches a T that is not the record pushed there.
template <typename T> T push_as(size_t i) {
  T t;
  EXPECT_EQ(pushes.at(i).size(), sizeof t);
  memcpy(&t, pushes.at(i).data(), sizeof t);
  return t;
}

TEST_F(AsBuild, MixedBatchRecordsEachStageOncePerVariant) {
  MixedBatch b;
  build(b.infos, b.ranges);
  EXPECT_EQ(recorded_error(), VK_SUCCESS);

  // The scratch layouts the states use.
  vk_acceleration_structure_build_state st[4] = {};
  const uint32_t leaves[4] = {4, 5, 9, 0};
  // Initialising fresh states with the same inputs gives the same scratch offsets as the build
  // used, so the expected addresses need not be written out as numbers.
  for (int i = 0; i < 4; i++) vk_acceleration_structure_build_state_init(&st[i], &device, leaves[i], &b.infos[i], &args);
  ASSERT_EQ(st[0].internal_type, VK_INTERNAL_BUILD_TYPE_LBVH);
  ASSERT_EQ(st[1].internal_type, VK_INTERNAL_BUILD_TYPE_PLOC);
  ASSERT_EQ(st[2].internal_type, VK_INTERNAL_BUILD_TYPE_PLOC);
  ASSERT_EQ(st[3].internal_type, VK_INTERNAL_BUILD_TYPE_LBVH);
  auto at = [&](int i, uint32_t offset) { return hex(b.infos[i].scratchData.deviceAddress + offset); };
  // cc makes compute shader writes (40) visible to compute shader reads (20); tc does the same for
  // transfer writes (1000), which here come from the fills. Stage 800 is compute and 1000 is
  // transfer.
  const std::string cc = "barrier 800>800 40>20", tc = "barrier 1000>800 1000>20";

  // The headers are written at the very start of each scratch area. They are flushed and followed
  // by a barrier into compute before the first shader is bound.
  std::vector<std::string> want = {"cp write 100000", "cp write 200000", "cp write 300000", "cp write 400000",
                                   "cp flush", "barrier 1>800 0>20",
                                   // Leaves: one push and dispatch per geometry with primitives.
                                   "bind leaf", "push 72", "invocations 4 1 1", "push 72", "invocations 5 1 1",
                                   "push 72", "invocations 3 1 1", "push 72", "invocations 6 1 1", cc,
                                   // Morton keys per state.
                                   "bind morton", "push 24", "invocations 4 1 1", "push 24", "invocations 5 1 1",
                                   "push 24", "invocations 9 1 1", "push 24", "invocations 0 1 1", cc};
  // The sort: all-ones padding up to 3584 keys and the zeroed histograms,
  // partitions and counters of the three sorted bytes; the empty BLAS none.
  for (int i = 0; i < 3; i++) {
    // Each key record is 8 bytes. With 4 leaves the fill starts 32 bytes into buffer 0 and covers
    // 8 * 3580 = 28640 bytes; all-ones records sort behind the real keys.
    want.push_back("fill " + at(i, st[i].scratch.sort_buffer_offset[0] + 8 * leaves[i]) + " " +
                   std::to_string(8 * (3584 - leaves[i])) + " ffffffff");
    // A histogram takes 1024 bytes, one slot per byte of the 8-byte record, and the sorted bytes
    // use slots 5 to 7. The fill starts at 5120, its first 3072 bytes reach 8192, where the
    // partitions begin, and 32 bytes follow.
    want.push_back("fill " + at(i, st[i].scratch.sort_internal_offset + 5 * 1024) + " " +
                   std::to_string((2 + 1) * 1024 + 32) + " 0");
  }
  want.push_back(tc);
  // Each stage is bound once for the three sorted builds. The prefix stage gets three workgroups
  // per build, one for each sorted byte.
  for (const char *stage : {"histogram", "prefix"}) {
    want.push_back(std::string("bind ") + stage);
    for (int i = 0; i < 3; i++) {
      want.push_back(stage == std::string("histogram") ? "push 24" : "push 8");
      want.push_back(stage == std::string("histogram") ? "dispatch 1 1 1" : "dispatch 3 1 1");
    }
    want.push_back(cc);
  }
  // Even passes read buffer 0 and write buffer 1, odd passes go back. With three passes the last
  // one is even, which is why the later stages take their ids from buffer 1.
  for (const char *scatter : {"scatter 1 even", "scatter 1 odd", "scatter 1 even"}) {
    want.push_back(std::string("bind ") + scatter);
    for (int i = 0; i < 3; i++) {
      want.push_back("push 40");
      want.push_back("dispatch 1 1 1");
    }
    want.push_back(cc);
  }
  // LBVH for the 4-leaf TLAS and the empty BLAS, PLOC for the others.
  for (const char *stage : {"lbvh_main", "lbvh_generate_ir"}) {
    want.insert(want.end(), {std::string("bind ") + stage, stage == std::string("lbvh_main") ? "push 40" : "push 32",
                             "invocations 3 1 1", stage == std::string("lbvh_main") ? "push 40" : "push 32",
                             "invocations 1 1 1"});
    if (stage == std::string("lbvh_main")) want.push_back(cc);
  }
  // The last barrier adds the indirect stage (2) and indirect command reads (1) to the compute
  // ones, so the encoder may read the results either way.
  want.insert(want.end(), {"bind ploc", "push 48", "dispatch 1 1 1", "push 48", "dispatch 1 1 1", cc,
                           "barrier 800>802 40>21", "encode 4 11 4 5 9 0"});
  EXPECT_EQ(events, want);

  // Push records: the leaves of the triangle geometries (the empty one
  // skipped, the third keeping its index and starting after the first's).
  const auto tri0 = push_as<leaf_args>(2), tri2 = push_as<leaf_args>(3);
  EXPECT_EQ(tri0.bvh, 0x300000u + st[2].scratch.ir_offset);
  EXPECT_EQ(tri0.header, 0x300000u + st[2].scratch.header_offset);
  EXPECT_EQ(tri0.ids, 0x300000u + st[2].scratch.sort_buffer_offset[0]);
  // The low bits are the geometry's index within its build, 0 here and 2 below. Both of these
  // geometries are opaque and have the top bit set.
  EXPECT_EQ(tri0.geom_data.geometry_id, 0x80000000u);
  EXPECT_EQ(tri0.geom_data.first_id, 0u);
  EXPECT_EQ(tri0.geom_data.indices, 0u);
  EXPECT_EQ(tri0.geom_data.transform, 0u);
  EXPECT_EQ(tri2.geom_data.geometry_id, 0x80000002u);
  EXPECT_EQ(tri2.geom_data.first_id, 3u);
  EXPECT_EQ(tri2.geom_data.data, 0x7000u + 16 * 2); // first vertex; indexed, so no primitive offset
  // For indexed triangles the range's primitive offset moves the index address: 0x9000 + 12 =
  // 0x900c.
  EXPECT_EQ(tri2.geom_data.indices, 0x9000u + 12);
  EXPECT_EQ(tri2.geom_data.transform, 0xa000u + 48);
  EXPECT_EQ(tri2.geom_data.stride, 16u);
  EXPECT_EQ(tri2.geom_data.vertex_format, uint32_t(VK_FORMAT_R32G32B32_SFLOAT));
  EXPECT_EQ(tri2.geom_data.index_format, uint32_t(VK_INDEX_TYPE_UINT16));
  const auto i4 = push_as<leaf_args>(0), i5 = push_as<leaf_args>(1);
  EXPECT_EQ(i4.geom_data.data, 0x4000u + 64);
  EXPECT_EQ(i4.geom_data.stride, 64u);
  EXPECT_EQ(i5.geom_data.stride, 8u); // array of pointers
  EXPECT_EQ(i5.geom_data.geometry_type, uint32_t(VK_GEOMETRY_TYPE_INSTANCES_KHR));

  // The sort's records: histogram over buffer 0, scatter even reads buffer 0,
  // the histogram slot advancing per byte; the result lands in buffer 1.
  const size_t histo = 8, scatter0 = 8 + 6, scatter1 = 8 + 6 + 3;
  // Mirrors the 24-byte histogram push: two addresses, the pass count and four bytes that are not
  // checked.
  struct {
    uint64_t histograms, keyvals;
    uint32_t passes, pad;
  } h;
  memcpy(&h, pushes[histo].data(), 24);
  EXPECT_EQ(h.histograms, 0x100000u + st[0].scratch.sort_internal_offset);
  EXPECT_EQ(h.keyvals, 0x100000u + st[0].scratch.sort_buffer_offset[0]);
  EXPECT_EQ(h.passes, 3u);
  const auto s0 = push_as<rs_push_scatter>(scatter0), s1 = push_as<rs_push_scatter>(scatter1);
  EXPECT_EQ(s0.devaddr_keyvals_even, 0x100000u + st[0].scratch.sort_buffer_offset[0]);
  EXPECT_EQ(s0.devaddr_keyvals_odd, 0x100000u + st[0].scratch.sort_buffer_offset[1]);
  EXPECT_EQ(s0.devaddr_partitions, 0x100000u + st[0].scratch.sort_internal_offset + 8192);
  // Slot 5 goes with bit offset 8: byte 5 starts at bit 40 of the record, which is bit 8 of its
  // second 32-bit word. The next pass moves to slot 6 and offset 16.
  EXPECT_EQ(s0.devaddr_histograms, 0x100000u + st[0].scratch.sort_internal_offset + 5 * 1024);
  EXPECT_EQ(s0.pass_offset, 8u);
  EXPECT_EQ(s1.devaddr_histograms, 0x100000u + st[0].scratch.sort_internal_offset + 6 * 1024);
  EXPECT_EQ(s1.pass_offset, 16u);

  // The hierarchy builders read the sorted ids from buffer 1 (the empty
  // BLAS from buffer 0) and write internal nodes after the leaves.
  const size_t lbvh = 8 + 6 + 9;
  const auto m0 = push_as<lbvh_main_args>(lbvh), m3 = push_as<lbvh_main_args>(lbvh + 1);
  EXPECT_EQ(m0.src_ids, 0x100000u + st[0].scratch.sort_buffer_offset[1]);
  EXPECT_EQ(m0.node_info, 0x100000u + st[0].scratch.lbvh_node_offset);
  // An offset from the start of the IR, not from the scratch base.
  EXPECT_EQ(m0.internal_node_base, st[0].scratch.internal_node_offset - st[0].scratch.ir_offset);
  EXPECT_EQ(m3.src_ids, 0x400000u + st[3].scratch.sort_buffer_offset[0]);
  const auto g0 = push_as<lbvh_generate_ir_args>(lbvh + 2);
  EXPECT_EQ(g0.node_info, m0.node_info);
  EXPECT_EQ(g0.internal_node_base, m0.internal_node_base);
  const auto p1 = push_as<ploc_args>(lbvh + 4);
  // The sorted ids come first; the other sort buffer is passed as the second id array.
  EXPECT_EQ(p1.ids_0, 0x200000u + st[1].scratch.sort_buffer_offset[1]);
  EXPECT_EQ(p1.ids_1, 0x200000u + st[1].scratch.sort_buffer_offset[0]);
  EXPECT_EQ(p1.prefix_scan_partitions, 0x200000u + st[1].scratch.ploc_prefix_sum_partition_offset);
  EXPECT_EQ(p1.internal_node_offset, st[1].scratch.internal_node_offset - st[1].scratch.ir_offset);

  // Each pipeline was made once with the interface's records: invocation
  // dispatch (flag bit 41) for all but PLOC, full subgroups of the given
  // size, the specialization constants with the masked key.
  std::vector<std::string> names;
  for (const created_pipeline &p : created) {
    names.push_back(p.name);
    EXPECT_EQ(p.flags2, p.name == "ploc" ? 0ull : 1ull << 41) << p.name;
    EXPECT_EQ(p.subgroup_size, 128u);
    EXPECT_EQ(p.stage_flags, VkPipelineShaderStageCreateFlags(VK_PIPELINE_SHADER_STAGE_CREATE_REQUIRE_FULL_SUBGROUPS_BIT));
    EXPECT_EQ(p.spec[0], 128u);
    EXPECT_EQ(p.spec[2], 0u);
  }
  // Pipelines are made when a stage first needs them, so this is the order of the stages. The
  // sort's are absent because SetUp supplied them.
  EXPECT_EQ(names, (std::vector<std::string>{"leaf", "morton", "lbvh_main", "lbvh_generate_ir", "ploc"}));

  // A second build finds everything in the meta cache.
  created.clear();
  events.clear();
  build(b.infos, b.ranges);
  EXPECT_TRUE(created.empty());
  EXPECT_EQ(events, want);
}

// Builds of different variants bind each variant once, the later states of
// a variant marked done and skipped by the walk.
TEST_F(AsBuild, VariantsBindApartAndMarksClear) {
  // Logs the key it is called with and leaves the states alone, so the marks checked below are
  // entirely the work of vk_build_stage.
  auto stage = [](VkCommandBuffer, vk_device *, vk_meta_device *, const vk_acceleration_structure_build_args *,
                  vk_acceleration_structure_build_state *, uint32_t, uint32_t key) -> VkResult {
    events.push_back("stage " + std::to_string(key));
    return VK_SUCCESS;
  };
  vk_acceleration_structure_build_state states[5] = {};
  const uint32_t keys[5] = {0, 2, 0, 3, 2};
  for (int i = 0; i < 5; i++) states[i].encode_key = keys[i];
  states[4].internal_type = VK_INTERNAL_BUILD_TYPE_UPDATE;
  // The mask 2 keeps only bit 1 of each key: 0, 2, 0, 3 become 0, 2, 0, 2, so key 3 shares the
  // variant of key 2 and two calls remain. With false, the update state at index 4 is left out.
  ASSERT_EQ(vk_build_stage(stage, cb, &device, &meta, &args, states, 5, 2, false), VK_SUCCESS);
  EXPECT_EQ(events, (std::vector<std::string>{"stage 0", "stage 2"}));
  // A mark left behind would make the next stage skip that state, including the second walk below.
  for (const auto &s : states) EXPECT_FALSE(s.stage_done);
  events.clear();
  // With true, only the update state takes part, and its key 2 gives a single call.
  ASSERT_EQ(vk_build_stage(stage, cb, &device, &meta, &args, states, 5, 2, true), VK_SUCCESS);
  EXPECT_EQ(events, (std::vector<std::string>{"stage 2"}));
}

// Leaves top-level builds at the type already chosen for them, so one batch can hold both H-PLOC
// and PLOC.
void hploc_config(VkDevice, vk_acceleration_structure_build_state *state) {
  if (state->build_info->type == VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR)
    state->internal_type = VK_INTERNAL_BUILD_TYPE_HPLOC;
}

// A bottom-level build the configuration turns to H-PLOC beside a PLOC one:
// its split slots are filled unclaimed before the Morton codes, and after
// PLOC it gets one workgroup of the subgroup size per started leaf, with the
// sorted ids and its regions of scratch.
TEST_F(AsBuild, HplocClaimsItsSlotsAndRunsAfterTheSort) {
  ops.get_build_config = hploc_config;
  VkAccelerationStructureGeometryKHR boxes = geometry(VK_GEOMETRY_TYPE_AABBS_KHR);
  VkAccelerationStructureGeometryKHR inst = geometry(VK_GEOMETRY_TYPE_INSTANCES_KHR);
  const VkAccelerationStructureBuildRangeInfoKHR r300 = {300, 0, 0, 0}, r5 = {5, 0, 0, 0};
  const std::vector<VkAccelerationStructureBuildGeometryInfoKHR> infos = {
      build_info(VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR, &inst, 1, 0x100000),
      build_info(VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR, &boxes, 1, 0x200000)};
  build(infos, {&r5, &r300});
  EXPECT_EQ(recorded_error(), VK_SUCCESS);
  vk_acceleration_structure_build_state st = {};
  // The configuration hook is applied inside this call, so the fresh state has the H-PLOC scratch
  // layout that the build used.
  vk_acceleration_structure_build_state_init(&st, &device, 300, &infos[1], &args);
  ASSERT_EQ(st.internal_type, VK_INTERNAL_BUILD_TYPE_HPLOC);
  // The slots follow the sort's internal memory, the IR follows them.
  radix_sort_vk_memory_requirements req = {};
  radix_sort_vk_get_memory_requirements(&sort, 300, &req);
  EXPECT_EQ(st.scratch.hploc_ranges_offset, st.scratch.sort_internal_offset + req.internal_size);
  // One 4-byte slot per internal node: 300 leaves give 299 nodes and 1196 bytes.
  EXPECT_EQ(st.scratch.ir_offset, st.scratch.hploc_ranges_offset + 4 * st.internal_node_count);
  const std::string cc = "barrier 800>800 40>20", tc = "barrier 1000>800 1000>20";

  const auto morton = std::find(events.begin(), events.end(), "bind morton");
  ASSERT_NE(morton, events.end());
  // Keeps morton - 4 below from stepping in front of the first event.
  ASSERT_GE(morton - events.begin(), 4);
  // The box leaves are the last dispatch of the leaf stage. The slot fill comes next with its
  // transfer barrier, and then the compute barrier that the leaf writes need.
  EXPECT_EQ(std::vector<std::string>(morton - 4, morton),
            (std::vector<std::string>{"invocations 300 1 1",
                                      "fill " + hex(0x200000 + st.scratch.hploc_ranges_offset) + " " +
                                          std::to_string(4 * 299) + " ffffffff",
                                      tc, cc}));
  const auto ploc = std::find(events.begin(), events.end(), "bind ploc");
  ASSERT_NE(ploc, events.end());
  // 300 leaves at 128 per workgroup round up to 3. No barrier separates PLOC from H-PLOC, since
  // they work on different builds; one after both is enough.
  EXPECT_EQ(std::vector<std::string>(ploc, events.end()),
            (std::vector<std::string>{"bind ploc", "push 48", "dispatch 1 1 1", "bind hploc", "push 40",
                                      "dispatch 3 1 1", cc, "barrier 800>802 40>21", "encode 2 11 5 300"}));
  // H-PLOC is the last stage to push anything, because the encode hook only logs.
  const auto a = push_as<hploc_args>(pushes.size() - 1);
  EXPECT_EQ(a.header, 0x200000u + st.scratch.header_offset);
  EXPECT_EQ(a.bvh, 0x200000u + st.scratch.ir_offset);
  EXPECT_EQ(a.ids, 0x200000u + st.scratch.sort_buffer_offset[1]);
  EXPECT_EQ(a.ranges, 0x200000u + st.scratch.hploc_ranges_offset);
  EXPECT_EQ(a.internal_node_base, st.scratch.internal_node_offset - st.scratch.ir_offset);
  // Dispatched by workgroups, keyed by the propagation and key-size bits.
  ASSERT_FALSE(created.empty());
  EXPECT_EQ(created.back().name, "hploc");
  EXPECT_EQ(created.back().flags2, 0ull);
  EXPECT_EQ(created.back().spec[2], 0u);
}

// A pipeline that cannot be made stops the build with its error recorded,
// the passes before it kept and the states freed; a configuration the
// build shaders do not cover (paired triangles) fails before anything is
// recorded.
TEST_F(AsBuild, FailuresAreRecorded) {
  MixedBatch b;
  fail_pipelines = true;
  // The leaf pipeline is the first one needed, so the build ends right after the header writes and
  // their barrier, without a single bind.
  build(b.infos, b.ranges);
  EXPECT_EQ(recorded_error(), VK_ERROR_OUT_OF_DEVICE_MEMORY);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "barrier 1>800 0>20");

  // Cleared so that the next check sees only the second build's error.
  vk_command_buffer_from_handle(cb)->recorded_error = VK_SUCCESS;
  fail_pipelines = false;
  events.clear();
  ops.get_build_config = pair_triangles_config;
  build(b.infos, b.ranges);
  EXPECT_EQ(recorded_error(), VK_ERROR_FEATURE_NOT_PRESENT);
  // Not even the header writes may appear, so the configuration has to be rejected before the
  // first command.
  EXPECT_TRUE(events.empty());
}

} // namespace

} // namespace as_build_test
