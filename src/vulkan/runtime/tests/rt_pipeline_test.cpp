// Ray-tracing pipelines over the recording shader-operations table: group
// lists, linking, cache hits, stack sizes, handles, binding and binaries.
#include "pipeline_kit.h"
#include "util/zuna_blake3.h"
#include "vulkan/runtime/vk_pipeline_binary.h"

namespace rt_pipeline_test {

namespace {

using kit::PipelineFixture;

// Marks a shader slot that a group leaves empty; any other value is an index into the pipeline's
// stage array.
constexpr uint32_t UNUSED = VK_SHADER_UNUSED_KHR;

// Fixture for ray-tracing pipelines built on the shared pipeline kit, whose recorder r logs
// compiles, binds and stack sizes instead of driving a GPU. A test collects stages and groups in
// vectors, wraps them with info(), passes the result to create() and then compares the recorder
// and the group handles with expected values. Handles are 4 bytes here, which handles() and the
// expected byte lists depend on.
class RtPipelines : public PipelineFixture {
protected:
  void SetUp() override {
    PipelineFixture::SetUp();
    pdev.properties.shaderGroupHandleSize = 4;
    pdev.properties.shaderGroupHandleCaptureReplaySize = 4;
    // The sizes all differ, so a total or a queried value tells which shader it came from.
    r.stack_size[ZUNA_SHADER_RAYGEN] = 100;
    r.stack_size[ZUNA_SHADER_MISS] = 30;
    r.stack_size[ZUNA_SHADER_CLOSEST_HIT] = 50;
    r.stack_size[ZUNA_SHADER_ANY_HIT] = 7;
    r.stack_size[ZUNA_SHADER_INTERSECTION] = 9;
    r.stack_size[ZUNA_SHADER_CALLABLE] = 11;
  }
  static VkRayTracingShaderGroupCreateInfoKHR group(VkRayTracingShaderGroupTypeKHR type, uint32_t general,
                                                    uint32_t chit, uint32_t ahit, uint32_t isect) {
    return {VK_STRUCTURE_TYPE_RAY_TRACING_SHADER_GROUP_CREATE_INFO_KHR, nullptr, type, general, chit, ahit, isect};
  }
  // The result points into the caller's vectors, so they must outlive it and must not be resized
  // before create() has run.
  VkRayTracingPipelineCreateInfoKHR info(const std::vector<VkPipelineShaderStageCreateInfo> &stages,
                                         const std::vector<VkRayTracingShaderGroupCreateInfoKHR> &groups,
                                         uint32_t depth = 1, VkPipelineCreateFlags flags = 0) {
    VkRayTracingPipelineCreateInfoKHR ci = {VK_STRUCTURE_TYPE_RAY_TRACING_PIPELINE_CREATE_INFO_KHR};
    ci.flags = flags;
    ci.stageCount = uint32_t(stages.size());
    ci.pStages = stages.data();
    ci.groupCount = uint32_t(groups.size());
    ci.pGroups = groups.data();
    ci.maxPipelineRayRecursionDepth = depth;
    return ci;
  }
  VkResult create(const VkRayTracingPipelineCreateInfoKHR *ci, uint32_t n, VkPipeline *out) {
    return vk_common_CreateRayTracingPipelinesKHR(dev(), VK_NULL_HANDLE, cache_handle(), n, ci, nullptr, out);
  }
  // Returns 4 bytes per group, in group order, starting at group `first`. The 4 must agree with
  // the handle size set in SetUp().
  std::vector<uint8_t> handles(VkPipeline p, uint32_t first, uint32_t count) {
    std::vector<uint8_t> out(4 * count);
    EXPECT_EQ(vk_common_GetRayTracingShaderGroupHandlesKHR(dev(), p, first, count, out.size(), out.data()), VK_SUCCESS);
    return out;
  }
};

// Handles list each group's shaders: a stage byte each, 0xee after.
TEST_F(RtPipelines, GroupListsAndStackSizes) {
  std::vector<VkPipelineShaderStageCreateInfo> stages = {
      ir_stage(VK_SHADER_STAGE_RAYGEN_BIT_KHR), ir_stage(VK_SHADER_STAGE_MISS_BIT_KHR),
      ir_stage(VK_SHADER_STAGE_CLOSEST_HIT_BIT_KHR), ir_stage(VK_SHADER_STAGE_INTERSECTION_BIT_KHR),
      ir_stage(VK_SHADER_STAGE_ANY_HIT_BIT_KHR)};
  std::vector<VkRayTracingShaderGroupCreateInfoKHR> groups = {
      group(VK_RAY_TRACING_SHADER_GROUP_TYPE_GENERAL_KHR, 0, UNUSED, UNUSED, UNUSED),
      group(VK_RAY_TRACING_SHADER_GROUP_TYPE_TRIANGLES_HIT_GROUP_KHR, UNUSED, 2, UNUSED, UNUSED),
      group(VK_RAY_TRACING_SHADER_GROUP_TYPE_PROCEDURAL_HIT_GROUP_KHR, UNUSED, UNUSED, UNUSED, 3),
      group(VK_RAY_TRACING_SHADER_GROUP_TYPE_PROCEDURAL_HIT_GROUP_KHR, UNUSED, 2, 4, 3),
      group(VK_RAY_TRACING_SHADER_GROUP_TYPE_TRIANGLES_HIT_GROUP_KHR, UNUSED, 2, 4, UNUSED)};
  VkRayTracingPipelineCreateInfoKHR ci = info(stages, groups, 2);
  VkPipeline p;
  ASSERT_EQ(create(&ci, 1, &p), VK_SUCCESS);
  EXPECT_EQ(r.compiles.size(), 5u) << "every stage alone, nothing linked";
  // A stage byte is the bit position of the stage's Vulkan flag: raygen is 0x100, so 8, and
  // closest hit is 0x400, so 10.
  const std::vector<uint8_t> want = {8,  0xee, 0xee, 0xee, // raygen
                                     10, 0xee, 0xee, 0xee, // closest hit alone
                                     12, 0xee, 0xee, 0xee, // intersection alone
                                     10, 9,    12,   0xee, // closest, any, intersection
                                     9,  10,   0xee, 0xee}; // any, then closest
  EXPECT_EQ(handles(p, 0, 5), want);
  // A query that starts at group 3 skips 3 * 4 = 12 bytes of the full list.
  EXPECT_EQ(handles(p, 3, 1), std::vector<uint8_t>(want.begin() + 12, want.begin() + 16));

  struct Case {
    uint32_t group;
    VkShaderGroupShaderKHR which;
    VkDeviceSize size;
  } cases[] = {{0, VK_SHADER_GROUP_SHADER_GENERAL_KHR, 100},     {0, VK_SHADER_GROUP_SHADER_CLOSEST_HIT_KHR, 0},
               {3, VK_SHADER_GROUP_SHADER_INTERSECTION_KHR, 9},  {3, VK_SHADER_GROUP_SHADER_ANY_HIT_KHR, 7},
               {1, VK_SHADER_GROUP_SHADER_ANY_HIT_KHR, 0},       {1, VK_SHADER_GROUP_SHADER_CLOSEST_HIT_KHR, 50},
               {2, VK_SHADER_GROUP_SHADER_GENERAL_KHR, 0}};
  for (const Case &c : cases)
    EXPECT_EQ(vk_common_GetRayTracingShaderGroupStackSizeKHR(dev(), p, c.group, c.which), c.size)
        << c.group << " " << c.which;

  // Depth 2: raygen + max(chit, miss, isect + ahit) + 1 * max(chit, miss).
  VkCommandBuffer cb = reinterpret_cast<VkCommandBuffer>(&cmd);
  vk_common_CmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_RAY_TRACING_KHR, p);
  // Worked through: max(50, 30, 9 + 7) is 50 and the one further recursion level adds max(50, 30),
  // again 50, so the total is 200.
  EXPECT_EQ(r.stack_sizes, std::vector<uint32_t>{100 + 50 + 50});
  EXPECT_EQ(r.rt_binds, 1);
  EXPECT_EQ(cmd.bound_shader_stages, 0x100u | 0x200u | 0x400u | 0x800u | 0x1000u);
  // Binding a null pipeline through the ops table is the unbind path, and it must clear all the
  // stage bits set above.
  vk_pipeline_from_handle(p)->ops->cmd_bind(&cmd, nullptr);
  EXPECT_EQ(cmd.bound_shader_stages, 0u);

  VkPipelineInfoKHR pi = {VK_STRUCTURE_TYPE_PIPELINE_INFO_KHR, nullptr, p};
  uint32_t n = 0;
  EXPECT_EQ(vk_common_GetPipelineExecutablePropertiesKHR(dev(), &pi, &n, nullptr), VK_SUCCESS);
  EXPECT_EQ(n, 5 * kit::EXECUTABLES);
  // The executable index runs through all stages in order, so it selects both the stage and the
  // executable within it.
  VkPipelineExecutableInfoKHR ei = {VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_INFO_KHR, nullptr, p, 2};
  VkPipelineExecutableStatisticKHR st = {};
  uint32_t count = 1;
  ASSERT_EQ(vk_common_GetPipelineExecutableStatisticsKHR(dev(), &ei, &count, &st), VK_SUCCESS);
  EXPECT_EQ(st.value.u64, 10u * 100) << "index 2 is the closest-hit stage, executable 0";
  // An index past the last executable still succeeds, but reports no statistics by setting the
  // count to 0.
  ei.executableIndex = 5;
  EXPECT_EQ(vk_common_GetPipelineExecutableStatisticsKHR(dev(), &ei, &count, &st), VK_SUCCESS);
  EXPECT_EQ(count, 0u);
  destroy(p);
}

// Without hit shaders the miss size alone fills the maximum, and at depth 1 the recursion term is
// multiplied by 0.
TEST_F(RtPipelines, RaygenAndMissStackSizes) {
  std::vector<VkPipelineShaderStageCreateInfo> stages = {ir_stage(VK_SHADER_STAGE_RAYGEN_BIT_KHR),
                                                         ir_stage(VK_SHADER_STAGE_MISS_BIT_KHR)};
  std::vector<VkRayTracingShaderGroupCreateInfoKHR> groups = {
      group(VK_RAY_TRACING_SHADER_GROUP_TYPE_GENERAL_KHR, 0, UNUSED, UNUSED, UNUSED),
      group(VK_RAY_TRACING_SHADER_GROUP_TYPE_GENERAL_KHR, 1, UNUSED, UNUSED, UNUSED)};
  VkRayTracingPipelineCreateInfoKHR ci = info(stages, groups, 1);
  VkPipeline p;
  ASSERT_EQ(create(&ci, 1, &p), VK_SUCCESS);
  VkCommandBuffer cb = reinterpret_cast<VkCommandBuffer>(&cmd);
  vk_common_CmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_RAY_TRACING_KHR, p);
  // 100 for raygen plus 30 for miss. Nothing is added for deeper levels.
  EXPECT_EQ(r.stack_sizes, std::vector<uint32_t>{100 + 30});
  destroy(p);

  // A dynamic stack size: none by default, and binding sets none.
  VkDynamicState ds = VK_DYNAMIC_STATE_RAY_TRACING_PIPELINE_STACK_SIZE_KHR;
  VkPipelineDynamicStateCreateInfo dyn = {VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO, nullptr, 0, 1, &ds};
  ci.pDynamicState = &dyn;
  ASSERT_EQ(create(&ci, 1, &p), VK_SUCCESS);
  // Drops the 130 recorded by the first pipeline, so that the next check sees only what this bind
  // does.
  r.stack_sizes.clear();
  vk_common_CmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_RAY_TRACING_KHR, p);
  EXPECT_TRUE(r.stack_sizes.empty());
  // With the dynamic state the size comes from the command buffer alone and is passed on
  // unchanged.
  vk_common_CmdSetRayTracingPipelineStackSizeKHR(cb, 77);
  EXPECT_EQ(r.stack_sizes, std::vector<uint32_t>{77});
  destroy(p);
}

// A procedural group must name an intersection shader among the stages.
TEST_F(RtPipelines, ProceduralGroupWithoutIntersectionFails) {
  std::vector<VkPipelineShaderStageCreateInfo> stages = {ir_stage(VK_SHADER_STAGE_CLOSEST_HIT_BIT_KHR)};
  // Three ways of lacking the shader: the slot is empty, the index is the first one past the
  // single stage, and the index is far out of range.
  for (uint32_t isect : {UNUSED, 1u, 1000u}) {
    std::vector<VkRayTracingShaderGroupCreateInfoKHR> groups = {
        group(VK_RAY_TRACING_SHADER_GROUP_TYPE_PROCEDURAL_HIT_GROUP_KHR, UNUSED, 0, UNUSED, isect)};
    VkRayTracingPipelineCreateInfoKHR ci = info(stages, groups);
    // Starts out non-null, so the null check below proves that the failing call wrote the output.
    VkPipeline p = reinterpret_cast<VkPipeline>(1);
    EXPECT_EQ(create(&ci, 1, &p), VK_ERROR_UNKNOWN) << isect;
    EXPECT_EQ(p, VK_NULL_HANDLE);
  }
}

// Stages the driver links are compiled together once per group; a second
// pipeline finds everything in the cache; compile-required rules hold.
TEST_F(RtPipelines, LinkedGroupsAndCacheHits) {
  // Only these two stages are linked, so the raygen group needs no linked compile while the
  // procedural group needs one.
  r.rt_linking = VK_SHADER_STAGE_INTERSECTION_BIT_KHR | VK_SHADER_STAGE_ANY_HIT_BIT_KHR;
  std::vector<VkPipelineShaderStageCreateInfo> stages = {ir_stage(VK_SHADER_STAGE_RAYGEN_BIT_KHR),
                                                         ir_stage(VK_SHADER_STAGE_INTERSECTION_BIT_KHR),
                                                         ir_stage(VK_SHADER_STAGE_ANY_HIT_BIT_KHR)};
  std::vector<VkRayTracingShaderGroupCreateInfoKHR> groups = {
      group(VK_RAY_TRACING_SHADER_GROUP_TYPE_GENERAL_KHR, 0, UNUSED, UNUSED, UNUSED),
      group(VK_RAY_TRACING_SHADER_GROUP_TYPE_PROCEDURAL_HIT_GROUP_KHR, UNUSED, UNUSED, 2, 1)};
  VkPipelineCreationFeedback feedback = {}, stage_feedback[3] = {};
  VkPipelineCreationFeedbackCreateInfo fb = {VK_STRUCTURE_TYPE_PIPELINE_CREATION_FEEDBACK_CREATE_INFO, nullptr,
                                             &feedback, 3, stage_feedback};
  const VkPipelineCreateFlags fail = VK_PIPELINE_CREATE_FAIL_ON_PIPELINE_COMPILE_REQUIRED_BIT;
  // The order matters. The first pipeline meets an empty cache and may not compile, the second
  // compiles and fills the cache, and the third is served from it and reports that through its
  // feedback.
  VkRayTracingPipelineCreateInfoKHR infos[3] = {info(stages, groups, 1, fail), info(stages, groups),
                                                info(stages, groups)};
  infos[2].pNext = &fb;
  VkPipeline p[3];
  // The first failure becomes the result of the whole call, yet the later pipelines are still
  // created.
  EXPECT_EQ(create(infos, 3, p), VK_PIPELINE_COMPILE_REQUIRED);
  EXPECT_EQ(p[0], VK_NULL_HANDLE);
  ASSERT_NE(p[1], VK_NULL_HANDLE);
  ASSERT_NE(p[2], VK_NULL_HANDLE);
  ASSERT_EQ(r.compiles.size(), 4u) << "three stages alone, then the group's two together";
  ASSERT_EQ(r.compiles[3].size(), 2u);
  // The linked shaders are passed in stage order, any hit before intersection, although the stage
  // array holds them the other way round.
  EXPECT_EQ(r.compiles[3][0].stage, ZUNA_SHADER_ANY_HIT);
  EXPECT_EQ(r.compiles[3][1].stage, ZUNA_SHADER_INTERSECTION);
  // The feedback belongs to the third pipeline, which added nothing to the four compiles counted
  // above.
  EXPECT_TRUE(feedback.flags & VK_PIPELINE_CREATION_FEEDBACK_APPLICATION_PIPELINE_CACHE_HIT_BIT);
  for (const auto &s : stage_feedback)
    EXPECT_TRUE(s.flags & VK_PIPELINE_CREATION_FEEDBACK_APPLICATION_PIPELINE_CACHE_HIT_BIT);

  VkPipelineInfoKHR pi = {VK_STRUCTURE_TYPE_PIPELINE_INFO_KHR, nullptr, p[1]};
  uint32_t n = 0;
  EXPECT_EQ(vk_common_GetPipelineExecutablePropertiesKHR(dev(), &pi, &n, nullptr), VK_SUCCESS);
  EXPECT_EQ(n, 3 * kit::EXECUTABLES) << "stage records only, not the groups' linked ones";

  // Binaries: own stages, then the linked ones; the key covers the same.
  VkPipelineBinaryCreateInfoKHR bci = {VK_STRUCTURE_TYPE_PIPELINE_BINARY_CREATE_INFO_KHR, nullptr, nullptr, p[1]};
  VkPipelineBinaryHandlesInfoKHR h = {VK_STRUCTURE_TYPE_PIPELINE_BINARY_HANDLES_INFO_KHR};
  ASSERT_EQ(vk_common_CreatePipelineBinariesKHR(dev(), &bci, nullptr, &h), VK_SUCCESS);
  // Three stages compiled alone plus the two linked shaders of the procedural group. This first
  // call has no output array and only asks for the count.
  EXPECT_EQ(h.pipelineBinaryCount, 5u);
  std::vector<VkPipelineBinaryKHR> b(5);
  h.pPipelineBinaries = b.data();
  ASSERT_EQ(vk_common_CreatePipelineBinariesKHR(dev(), &bci, nullptr, &h), VK_SUCCESS);
  uint8_t keys[5 * 32], want[32];
  // The pipeline key is the BLAKE3 hash of the binaries' 32-byte keys joined in the order they
  // were returned, 160 bytes here, so reordering the binaries would change it.
  for (int i = 0; i < 5; i++) memcpy(keys + 32 * i, vk_pipeline_binary_from_handle(b[i])->key, 32);
  _zuna_blake3_compute(keys, sizeof(keys), want);
  VkPipelineCreateInfoKHR pci = {VK_STRUCTURE_TYPE_PIPELINE_CREATE_INFO_KHR, &infos[1]};
  VkPipelineBinaryKeyKHR k = {VK_STRUCTURE_TYPE_PIPELINE_BINARY_KEY_KHR};
  ASSERT_EQ(vk_common_GetPipelineKeyKHR(dev(), &pci, &k), VK_SUCCESS);
  EXPECT_EQ(memcmp(k.key, want, 32), 0);

  // From those binaries nothing compiles and the handles are the same.
  r.compiles.clear();
  VkPipelineBinaryInfoKHR bi = {VK_STRUCTURE_TYPE_PIPELINE_BINARY_INFO_KHR, nullptr, 5, b.data()};
  VkRayTracingPipelineCreateInfoKHR from = info(stages, groups);
  // Stages and groups are still given, because they define the group layout; the binaries replace
  // only the compiling.
  from.pNext = &bi;
  VkPipeline q;
  ASSERT_EQ(create(&from, 1, &q), VK_SUCCESS);
  EXPECT_TRUE(r.compiles.empty());
  // Equal handles mean that a pipeline rebuilt from binaries can use shader binding tables filled
  // from the original one.
  EXPECT_EQ(handles(q, 0, 2), handles(p[1], 0, 2));
  for (VkPipelineBinaryKHR x : b) vk_common_DestroyPipelineBinaryKHR(dev(), x, nullptr);
  destroy(q);
  // p[0] is left out because its creation failed and it is null.
  destroy(p[1]);
  destroy(p[2]);
}

// A library's stages and groups are carried into the pipeline.
TEST_F(RtPipelines, Libraries) {
  std::vector<VkPipelineShaderStageCreateInfo> lib_stages = {ir_stage(VK_SHADER_STAGE_MISS_BIT_KHR)};
  std::vector<VkRayTracingShaderGroupCreateInfoKHR> lib_groups = {
      group(VK_RAY_TRACING_SHADER_GROUP_TYPE_GENERAL_KHR, 0, UNUSED, UNUSED, UNUSED)};
  VkRayTracingPipelineCreateInfoKHR lci = info(lib_stages, lib_groups, 1, VK_PIPELINE_CREATE_LIBRARY_BIT_KHR);
  VkPipeline lib;
  ASSERT_EQ(create(&lci, 1, &lib), VK_SUCCESS);

  std::vector<VkPipelineShaderStageCreateInfo> stages = {ir_stage(VK_SHADER_STAGE_RAYGEN_BIT_KHR)};
  std::vector<VkRayTracingShaderGroupCreateInfoKHR> groups = {
      group(VK_RAY_TRACING_SHADER_GROUP_TYPE_GENERAL_KHR, 0, UNUSED, UNUSED, UNUSED)};
  VkPipelineLibraryCreateInfoKHR li = {VK_STRUCTURE_TYPE_PIPELINE_LIBRARY_CREATE_INFO_KHR, nullptr, 1, &lib};
  VkRayTracingPipelineCreateInfoKHR ci = info(stages, groups);
  ci.pLibraryInfo = &li;
  VkPipeline p;
  ASSERT_EQ(create(&ci, 1, &p), VK_SUCCESS);
  // Destroyed before the pipeline is inspected, so the checks below show that the pipeline does
  // not need the library handle to stay alive.
  destroy(lib);
  // The pipeline's own group comes first (8, raygen) and the library's group follows (11, miss).
  EXPECT_EQ(handles(p, 0, 2), (std::vector<uint8_t>{8, 0xee, 0xee, 0xee, 11, 0xee, 0xee, 0xee}));
  // The stage mask joins the pipeline's raygen bit, 0x100, with the library's miss bit, 0x800.
  EXPECT_EQ(vk_pipeline_from_handle(p)->stages, 0x100u | 0x800u);
  // Binaries of the pipeline leave the library's stage out.
  VkPipelineBinaryCreateInfoKHR bci = {VK_STRUCTURE_TYPE_PIPELINE_BINARY_CREATE_INFO_KHR, nullptr, nullptr, p};
  VkPipelineBinaryHandlesInfoKHR h = {VK_STRUCTURE_TYPE_PIPELINE_BINARY_HANDLES_INFO_KHR};
  ASSERT_EQ(vk_common_CreatePipelineBinariesKHR(dev(), &bci, nullptr, &h), VK_SUCCESS);
  // Only the raygen stage is counted, although the pipeline has two stages.
  EXPECT_EQ(h.pipelineBinaryCount, 1u);
  destroy(p);
}

} // namespace

} // namespace rt_pipeline_test
