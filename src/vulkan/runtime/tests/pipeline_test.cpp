// Graphics and compute pipelines over the recording shader-operations table:
// partitions, cache hits, compile-required rules, libraries, executables,
// binding and the pre-compiled shader's cache form.
#include <memory>

#include "pipeline_kit.h"
#include "util/zuna_blake3.h"
#include "vulkan/runtime/vk_graphics_state.h"
#include "vulkan/runtime/vk_pipeline_binary.h"
#include "vulkan/runtime/vk_pipeline_layout.h"

namespace pipeline_test {

namespace {

using kit::PipelineFixture;

// Reads no vertex inputs, so it fits the empty vertex input state of gfx_desc.
const char *vs_glsl = "#version 450\nvoid main() { gl_Position = vec4(1.0); }";
const char *fs_glsl = "#version 450\nlayout(location = 0) out vec4 c;\nvoid main() { c = vec4(0.5); }";

// Holds a graphics create info together with everything it points to. The pointers lead into the
// object itself, so a copied gfx_desc would still refer to the source's members, and the object
// has to live until the create call returns.
struct gfx_desc {
  std::vector<VkPipelineShaderStageCreateInfo> stages;
  VkPipelineVertexInputStateCreateInfo vi = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  VkPipelineInputAssemblyStateCreateInfo ia = {VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO, nullptr, 0,
                                               VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST};
  VkPipelineTessellationStateCreateInfo ts = {VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO, nullptr, 0, 3};
  VkViewport viewport = {0, 0, 64, 64, 0, 1};
  VkRect2D scissor = {{0, 0}, {64, 64}};
  VkPipelineViewportStateCreateInfo vp = {VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO, nullptr, 0, 1,
                                          &viewport, 1, &scissor};
  VkPipelineRasterizationStateCreateInfo rs = {VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  VkPipelineMultisampleStateCreateInfo ms = {VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO, nullptr, 0,
                                             VK_SAMPLE_COUNT_1_BIT};
  VkPipelineColorBlendAttachmentState att = {VK_FALSE};
  VkPipelineColorBlendStateCreateInfo cb = {VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO, nullptr, 0,
                                            VK_FALSE, VK_LOGIC_OP_COPY, 1, &att};
  VkFormat color = VK_FORMAT_R8G8B8A8_UNORM;
  // One colour attachment, matching the single blend attachment in cb.
  VkPipelineRenderingCreateInfo rendering = {VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO, nullptr, 0, 1, &color};
  VkGraphicsPipelineLibraryCreateInfoEXT gpl = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_LIBRARY_CREATE_INFO_EXT};
  // Room for eight stages. The entries follow the order of the stages vector, not pipeline order.
  VkPipelineCreationFeedback feedback = {}, stage_feedback[8] = {};
  VkPipelineCreationFeedbackCreateInfo fb = {VK_STRUCTURE_TYPE_PIPELINE_CREATION_FEEDBACK_CREATE_INFO};
  VkGraphicsPipelineCreateInfo info = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};

  // `library`: the library parts this create info makes, 0 for a whole pipeline.
  const VkGraphicsPipelineCreateInfo *get(VkPipelineCreateFlags flags = 0, VkGraphicsPipelineLibraryFlagsEXT library = 0,
                                          const void *next = nullptr) {
    // Builds the chain from its tail: info, then gpl if a library is made, then rendering, fb and
    // next. Each call rewrites the same structs, so copies of *get() have their own flags but
    // share one chain and one feedback block.
    fb.pNext = next;
    fb.pPipelineCreationFeedback = &feedback;
    fb.pipelineStageCreationFeedbackCount = uint32_t(stages.size());
    fb.pPipelineStageCreationFeedbacks = stage_feedback;
    rendering.pNext = &fb;
    gpl.pNext = &rendering;
    gpl.flags = library;
    info.pNext = library ? static_cast<const void *>(&gpl) : &rendering;
    // A nonzero library mask adds the library flag by itself, so callers pass just their extra
    // flags.
    info.flags = flags | (library ? VK_PIPELINE_CREATE_LIBRARY_BIT_KHR : 0);
    // The layout is not among the fields written here, so one that a test stores in info.layout
    // survives later calls.
    info.stageCount = uint32_t(stages.size());
    info.pStages = stages.data();
    info.pVertexInputState = &vi;
    info.pInputAssemblyState = &ia;
    info.pTessellationState = &ts;
    info.pViewportState = &vp;
    info.pRasterizationState = &rs;
    info.pMultisampleState = &ms;
    info.pColorBlendState = &cb;
    return &info;
  }
};

class Pipelines : public PipelineFixture {
protected:
  // With with_cache false the null cache handle is passed, and nothing can be found from an
  // earlier call.
  VkResult create(const VkGraphicsPipelineCreateInfo *infos, uint32_t n, VkPipeline *out, bool with_cache = true) {
    return vk_common_CreateGraphicsPipelines(dev(), with_cache ? cache_handle() : VK_NULL_HANDLE, n, infos, nullptr, out);
  }
  // The pointer is borrowed from the pipeline, which makes it fit for identity checks while the
  // pipeline lives.
  vk_shader *shader_of(VkPipeline p, zuna_shader_stage s) {
    vk_pipeline *pipe = vk_pipeline_from_handle(p);
    return pipe->ops->get_shader(pipe, s);
  }
};

// One partition: the two stages are linked, keyed apart, and a second
// identical create info finds them in the cache.
TEST_F(Pipelines, VertexFragmentOnePartitionAndSecondHits) {
  gfx_desc d;
  // The fragment stage is given first on purpose: the compile is expected in pipeline order,
  // vertex before fragment.
  d.stages = {glsl_stage(fs_glsl, "frag", VK_SHADER_STAGE_FRAGMENT_BIT),
              glsl_stage(vs_glsl, "vert", VK_SHADER_STAGE_VERTEX_BIT)};
  VkGraphicsPipelineCreateInfo infos[2] = {*d.get(), *d.get()};
  VkPipeline p[2];
  // Both pipelines come from one call, so the single recorded compile shows that the first one's
  // shaders were in the cache before the second was looked up.
  ASSERT_EQ(create(infos, 2, p), VK_SUCCESS);
  ASSERT_EQ(r.compiles.size(), 1u);
  const auto &c = r.compiles[0];
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].stage, ZUNA_SHADER_VERTEX);
  EXPECT_EQ(c[1].stage, ZUNA_SHADER_FRAGMENT);
  for (const auto &s : c) EXPECT_TRUE(s.flags & VK_SHADER_CREATE_LINK_STAGE_BIT_EXT);
  EXPECT_EQ(c[0].next, VkShaderStageFlags(VK_SHADER_STAGE_FRAGMENT_BIT));
  // Nothing follows the fragment stage, so its mask of next stages is empty.
  EXPECT_EQ(c[1].next, 0u);

  // Pointer equality, which two equal but separately compiled shaders would not satisfy.
  EXPECT_EQ(shader_of(p[0], ZUNA_SHADER_VERTEX), shader_of(p[1], ZUNA_SHADER_VERTEX));
  EXPECT_NE(memcmp(shader_of(p[0], ZUNA_SHADER_VERTEX)->pipeline_key,
                   shader_of(p[0], ZUNA_SHADER_FRAGMENT)->pipeline_key, 32),
            0);
  EXPECT_EQ(vk_pipeline_from_handle(p[0])->stages, uint32_t(VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT));
  // Feedback is of the last create info: every stage was a hit.
  EXPECT_TRUE(d.feedback.flags & VK_PIPELINE_CREATION_FEEDBACK_APPLICATION_PIPELINE_CACHE_HIT_BIT);
  // Entry 0 is the fragment stage here, since feedback follows the order of pStages.
  EXPECT_TRUE(d.stage_feedback[0].flags & VK_PIPELINE_CREATION_FEEDBACK_APPLICATION_PIPELINE_CACHE_HIT_BIT);
  destroy(p[0]);
  destroy(p[1]);

  // Without a cache both compile again, and nothing is a hit.
  ASSERT_EQ(create(infos, 1, p, false), VK_SUCCESS);
  // The recorder was not cleared, so 2 means one further compile call.
  EXPECT_EQ(r.compiles.size(), 2u);
  // The same feedback struct held the hit flag above, so this also shows that creation overwrites
  // it.
  EXPECT_FALSE(d.feedback.flags & VK_PIPELINE_CREATION_FEEDBACK_APPLICATION_PIPELINE_CACHE_HIT_BIT);
  destroy(p[0]);
}

// Creates three pipelines in one call on an empty cache. The first two refuse to compile and the
// third may; whether it is reached depends on the early-return flag of the second.
TEST_F(Pipelines, FailOnCompileRequired) {
  gfx_desc d;
  d.stages = {ir_stage(VK_SHADER_STAGE_VERTEX_BIT), ir_stage(VK_SHADER_STAGE_FRAGMENT_BIT)};
  const VkPipelineCreateFlags fail = VK_PIPELINE_CREATE_FAIL_ON_PIPELINE_COMPILE_REQUIRED_BIT;
  // One case per behaviour: without early return the third pipeline is made by one compile, with
  // it the call stops at the second and compiles nothing.
  struct Case {
    VkPipelineCreateFlags second;
    bool third_made;
  } cases[] = {{fail, true}, {fail | VK_PIPELINE_CREATE_EARLY_RETURN_ON_FAILURE_BIT, false}};
  for (const Case &k : cases) {
    // A new cache per case, as the shaders compiled in the first case would turn the flagged
    // create infos of the second into hits.
    vk_pipeline_cache_destroy(cache, nullptr);
    cache = new_cache();
    r.compiles.clear();
    // Each result is copied at once because the next get() overwrites the flags in the shared
    // struct.
    VkGraphicsPipelineCreateInfo infos[3] = {*d.get(fail), *d.get(k.second), *d.get()};
    // A non-null start value shows that creation writes null itself, even for an entry it never
    // reaches.
    VkPipeline p[3] = {reinterpret_cast<VkPipeline>(1), reinterpret_cast<VkPipeline>(1), reinterpret_cast<VkPipeline>(1)};
    // The call reports the failure although the third pipeline exists in the first case.
    EXPECT_EQ(create(infos, 3, p), VK_PIPELINE_COMPILE_REQUIRED);
    EXPECT_EQ(p[0], VK_NULL_HANDLE);
    EXPECT_EQ(p[1], VK_NULL_HANDLE);
    EXPECT_EQ(p[2] != VK_NULL_HANDLE, k.third_made);
    EXPECT_EQ(r.compiles.size(), k.third_made ? 1u : 0u);
    // May be null here, which Vulkan's destroy commands accept.
    destroy(p[2]);
  }
  // Once the cache holds everything, the flag no longer fails.
  VkPipeline p;
  // The last case compiled nothing, so this creation is the one that fills the cache.
  ASSERT_EQ(create(d.get(), 1, &p), VK_SUCCESS);
  r.compiles.clear();
  VkPipeline again;
  EXPECT_EQ(create(d.get(fail), 1, &again), VK_SUCCESS);
  EXPECT_TRUE(r.compiles.empty());
  destroy(p);
  destroy(again);
}

// A pre-rasterization library and a fragment library: linked without
// link-time optimization nothing compiles and the libraries' shaders are
// kept; with it (and retained IR) both stages compile together.
TEST_F(Pipelines, LibrariesWithAndWithoutLinkTimeOptimization) {
  // Both libraries keep their IR, which the optimized link further down needs to compile the
  // stages again.
  const VkPipelineCreateFlags retain = VK_PIPELINE_CREATE_RETAIN_LINK_TIME_OPTIMIZATION_INFO_BIT_EXT;
  gfx_desc pre, frag;
  pre.stages = {ir_stage(VK_SHADER_STAGE_VERTEX_BIT)};
  frag.stages = {ir_stage(VK_SHADER_STAGE_FRAGMENT_BIT)};
  VkPipeline libs[2];
  ASSERT_EQ(create(pre.get(retain, VK_GRAPHICS_PIPELINE_LIBRARY_PRE_RASTERIZATION_SHADERS_BIT_EXT |
                                       VK_GRAPHICS_PIPELINE_LIBRARY_VERTEX_INPUT_INTERFACE_BIT_EXT),
                   1, &libs[0]),
            VK_SUCCESS);
  ASSERT_EQ(create(frag.get(retain, VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_SHADER_BIT_EXT |
                                        VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_OUTPUT_INTERFACE_BIT_EXT),
                   1, &libs[1]),
            VK_SUCCESS);
  ASSERT_EQ(r.compiles.size(), 2u);
  // A library with one shader stage is compiled alone, so it lacks the link flag that the vertex
  // and fragment pair gets in a whole pipeline.
  EXPECT_FALSE(r.compiles[0][0].flags & VK_SHADER_CREATE_LINK_STAGE_BIT_EXT);
  r.compiles.clear();

  VkPipelineLibraryCreateInfoKHR li = {VK_STRUCTURE_TYPE_PIPELINE_LIBRARY_CREATE_INFO_KHR, nullptr, 2, libs};
  // Has no stages or state of its own; the two libraries supply everything.
  VkGraphicsPipelineCreateInfo link = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO, &li};
  VkPipeline fast;
  ASSERT_EQ(create(&link, 1, &fast), VK_SUCCESS);
  EXPECT_TRUE(r.compiles.empty());
  // The same objects, not recompiled equivalents.
  EXPECT_EQ(shader_of(fast, ZUNA_SHADER_VERTEX), shader_of(libs[0], ZUNA_SHADER_VERTEX));
  EXPECT_EQ(shader_of(fast, ZUNA_SHADER_FRAGMENT), shader_of(libs[1], ZUNA_SHADER_FRAGMENT));

  link.flags = VK_PIPELINE_CREATE_LINK_TIME_OPTIMIZATION_BIT_EXT;
  VkPipeline optimized;
  ASSERT_EQ(create(&link, 1, &optimized), VK_SUCCESS);
  // One call with two stages: the vertex and fragment shaders now form one partition, although
  // they came from separate libraries.
  ASSERT_EQ(r.compiles.size(), 1u);
  EXPECT_EQ(r.compiles[0].size(), 2u);
  EXPECT_NE(shader_of(optimized, ZUNA_SHADER_VERTEX), shader_of(libs[0], ZUNA_SHADER_VERTEX));

  // Destroying the libraries first leaves the linked pipelines whole.
  destroy(libs[0]);
  destroy(libs[1]);
  // Read through the linked pipeline after its libraries are gone, so the pipeline has to hold the
  // shader on its own account.
  EXPECT_EQ(shader_of(fast, ZUNA_SHADER_VERTEX)->stage, ZUNA_SHADER_VERTEX);
  destroy(fast);
  destroy(optimized);
}

// A pipeline with a mesh stage but no task stage marks its whole partition, the fragment stage
// included; adding a task stage removes the mark from all of them.
TEST_F(Pipelines, MeshWithoutTaskHasNoTaskShaderFlag) {
  gfx_desc d;
  d.stages = {ir_stage(VK_SHADER_STAGE_MESH_BIT_EXT), ir_stage(VK_SHADER_STAGE_FRAGMENT_BIT)};
  VkPipeline p;
  ASSERT_EQ(create(d.get(), 1, &p), VK_SUCCESS);
  ASSERT_EQ(r.compiles.size(), 1u);
  for (const auto &c : r.compiles[0]) EXPECT_TRUE(c.flags & VK_SHADER_CREATE_NO_TASK_SHADER_BIT_EXT) << c.stage;
  destroy(p);

  gfx_desc t;
  t.stages = {ir_stage(VK_SHADER_STAGE_TASK_BIT_EXT), ir_stage(VK_SHADER_STAGE_MESH_BIT_EXT),
              ir_stage(VK_SHADER_STAGE_FRAGMENT_BIT)};
  ASSERT_EQ(create(t.get(), 1, &p), VK_SUCCESS);
  // The first pipeline's compile is still recorded, so back() picks the one with the task stage.
  for (const auto &c : r.compiles.back()) EXPECT_FALSE(c.flags & VK_SHADER_CREATE_NO_TASK_SHADER_BIT_EXT) << c.stage;
  // Entry 0 is the task stage, and it names the mesh stage as its successor.
  EXPECT_EQ(r.compiles.back()[0].next, VkShaderStageFlags(VK_SHADER_STAGE_MESH_BIT_EXT));
  destroy(p);
}

// The two tessellation stages compile with their words merged.
TEST_F(Pipelines, TessellationWordsMerge) {
  gfx_desc d;
  // Just the control stage is given a vertex count; the evaluation shader is built with 0, so a 3
  // found there has to come from the merge.
  d.stages = {ir_stage(VK_SHADER_STAGE_VERTEX_BIT), ir_stage(VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT, 0, 3),
              ir_stage(VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT), ir_stage(VK_SHADER_STAGE_FRAGMENT_BIT)};
  VkPipeline p;
  ASSERT_EQ(create(d.get(), 1, &p), VK_SUCCESS);
  ASSERT_EQ(r.compiles.size(), 1u);
  ASSERT_EQ(r.compiles[0].size(), 4u);
  EXPECT_EQ(r.compiles[0][1].tess_vertices, 3u);
  EXPECT_EQ(r.compiles[0][2].tess_vertices, 3u) << "evaluation stage takes the control stage's vertex count";
  // The vertex stage is outside the merge and keeps its 0.
  EXPECT_EQ(r.compiles[0][0].tess_vertices, 0u);
  destroy(p);
}

// Executables are numbered across the whole pipeline in pipeline order: 0 and 1 belong to the
// vertex shader, 2 and 3 to the fragment shader, even though the fragment stage is given first.
TEST_F(Pipelines, Executables) {
  gfx_desc d;
  d.stages = {ir_stage(VK_SHADER_STAGE_FRAGMENT_BIT), ir_stage(VK_SHADER_STAGE_VERTEX_BIT)};
  VkPipeline p;
  ASSERT_EQ(create(d.get(), 1, &p), VK_SUCCESS);
  VkPipelineInfoKHR pi = {VK_STRUCTURE_TYPE_PIPELINE_INFO_KHR, nullptr, p};
  uint32_t n = 0;
  ASSERT_EQ(vk_common_GetPipelineExecutablePropertiesKHR(dev(), &pi, &n, nullptr), VK_SUCCESS);
  // Two shaders with two executables each.
  EXPECT_EQ(n, 4u);
  VkPipelineExecutablePropertiesKHR props[4] = {};
  // Room for three: both vertex entries fit, then the fragment shader gets a capacity of 1 and
  // reports VK_INCOMPLETE.
  n = 3;
  EXPECT_EQ(vk_common_GetPipelineExecutablePropertiesKHR(dev(), &pi, &n, props), VK_INCOMPLETE);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(props[0].stages, VkShaderStageFlags(VK_SHADER_STAGE_VERTEX_BIT)) << "pipeline order";
  EXPECT_EQ(props[2].stages, VkShaderStageFlags(VK_SHADER_STAGE_FRAGMENT_BIT));

  // Global index 3 is local index 1 of the fragment shader, stage 4, hence 401. Indices 4 and 99
  // lie past the end and are expected to succeed with a count of 0.
  struct Case {
    uint32_t index, count;
    uint64_t value;
  } cases[] = {{0, 1, 0 * 100 + 0}, {1, 1, 0 * 100 + 1}, {3, 1, 4 * 100 + 1}, {4, 0, 0}, {99, 0, 0}};
  for (const Case &c : cases) {
    VkPipelineExecutableInfoKHR ei = {VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_INFO_KHR, nullptr, p, c.index};
    VkPipelineExecutableStatisticKHR st = {};
    uint32_t count = 1;
    EXPECT_EQ(vk_common_GetPipelineExecutableStatisticsKHR(dev(), &ei, &count, &st), VK_SUCCESS) << c.index;
    EXPECT_EQ(count, c.count) << c.index;
    // With a count of 0 there is no statistic to compare.
    if (c.count) {
      EXPECT_EQ(st.value.u64, c.value) << c.index;
    }
    // A start value that no case expects, so the check fails if the count is left unwritten.
    count = 5;
    EXPECT_EQ(vk_common_GetPipelineExecutableInternalRepresentationsKHR(dev(), &ei, &count, nullptr), VK_SUCCESS);
    EXPECT_EQ(count, c.count) << c.index;
  }
  destroy(p);
}

// Binding a pipeline binds every supported graphics stage; binding shader
// objects of its stages unbinds it first.
TEST_F(Pipelines, BindingAndShaderObjectsUnbind) {
  gfx_desc d;
  d.stages = {ir_stage(VK_SHADER_STAGE_VERTEX_BIT), ir_stage(VK_SHADER_STAGE_FRAGMENT_BIT)};
  // Takes geometry out of the supported stages, so the bind below must not mention it.
  pdev.supported_features.geometryShader = false;
  VkPipeline p;
  ASSERT_EQ(create(d.get(), 1, &p), VK_SUCCESS);
  // A dispatchable handle is a pointer to its object, so the fixture's bare command buffer can be
  // passed directly.
  VkCommandBuffer cb = reinterpret_cast<VkCommandBuffer>(&cmd);
  vk_common_CmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
  ASSERT_EQ(r.binds.size(), 1u);
  // Supported stages that the pipeline lacks are listed too, with a null shader, so that leftovers
  // of an earlier bind are replaced.
  EXPECT_EQ(r.binds[0].stages, (std::vector<zuna_shader_stage>{ZUNA_SHADER_VERTEX, ZUNA_SHADER_TESS_CTRL,
                                                                ZUNA_SHADER_TESS_EVAL, ZUNA_SHADER_TASK,
                                                                ZUNA_SHADER_MESH, ZUNA_SHADER_FRAGMENT}));
  EXPECT_EQ(r.binds[0].shaders[0], shader_of(p, ZUNA_SHADER_VERTEX));
  EXPECT_EQ(r.binds[0].shaders[1], nullptr);
  EXPECT_EQ(r.dynamic_sets, 1);
  // The mask comes to 0xd7: vertex 0x1, the tessellation stages 0x2 and 0x4, fragment 0x10, task
  // 0x40 and mesh 0x80, the same six stages as in the list above. The compute bit is already
  // absent from 0xdf.
  EXPECT_EQ(cmd.bound_shader_stages, 0xdfu & ~uint32_t(VK_SHADER_STAGE_GEOMETRY_BIT | VK_SHADER_STAGE_COMPUTE_BIT));

  // A compute shader object leaves the graphics pipeline bound.
  vk_shader *cs = kit::make(&device, ZUNA_SHADER_COMPUTE);
  VkShaderStageFlagBits compute = VK_SHADER_STAGE_COMPUTE_BIT;
  VkShaderEXT h = vk_shader_to_handle(cs);
  vk_common_CmdBindShadersEXT(cb, 1, &compute, &h);
  // One new record, the compute shader itself; an unbinding would have added another.
  ASSERT_EQ(r.binds.size(), 2u);
  EXPECT_NE(cmd.bound_shader_stages, 0u);

  // A fragment shader object unbinds the pipeline, then binds itself.
  VkShaderStageFlagBits fragment = VK_SHADER_STAGE_FRAGMENT_BIT;
  // A null shader array unbinds the listed stages, and even that first removes the whole pipeline.
  // This gives two records: the pipeline's unbinding, then the fragment stage.
  vk_common_CmdBindShadersEXT(cb, 1, &fragment, nullptr);
  ASSERT_EQ(r.binds.size(), 4u);
  EXPECT_EQ(r.binds[2].shaders[0], nullptr);
  EXPECT_EQ(r.binds[3].stages, std::vector<zuna_shader_stage>{ZUNA_SHADER_FRAGMENT});
  EXPECT_EQ(cmd.bound_shader_stages, 0u);
  // Unbinding a graphics pipeline leaves the attachment mask at 0x3ff, where the compute test
  // expects 0 after the same step.
  EXPECT_EQ(cmd.dynamic_state.render_pass.attachments, 0x3ffu);
  kit::destroy(&device, cs, nullptr);
  destroy(p);
}

TEST_F(Pipelines, ComputeCompilesOnceAndBinds) {
  VkPipelineCreationFeedback feedback = {}, stage_feedback = {};
  // Both creations below write into this one block, so each has to be checked before the next
  // call.
  VkPipelineCreationFeedbackCreateInfo fb = {VK_STRUCTURE_TYPE_PIPELINE_CREATION_FEEDBACK_CREATE_INFO, nullptr,
                                             &feedback, 1, &stage_feedback};
  // The dispatch-base flag is given on the pipeline and expected back as a flag of the shader.
  VkComputePipelineCreateInfo ci = {VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO, &fb,
                                    VK_PIPELINE_CREATE_DISPATCH_BASE_BIT,
                                    glsl_stage("#version 450\nlayout(local_size_x = 4) in;\nvoid main() {}", "comp",
                                               VK_SHADER_STAGE_COMPUTE_BIT)};
  VkPipeline p[2];
  ASSERT_EQ(vk_common_CreateComputePipelines(dev(), cache_handle(), 1, &ci, nullptr, &p[0]), VK_SUCCESS);
  EXPECT_FALSE(feedback.flags & VK_PIPELINE_CREATION_FEEDBACK_APPLICATION_PIPELINE_CACHE_HIT_BIT);
  ASSERT_EQ(vk_common_CreateComputePipelines(dev(), cache_handle(), 1, &ci, nullptr, &p[1]), VK_SUCCESS);
  EXPECT_TRUE(feedback.flags & VK_PIPELINE_CREATION_FEEDBACK_APPLICATION_PIPELINE_CACHE_HIT_BIT);
  EXPECT_TRUE(stage_feedback.flags & VK_PIPELINE_CREATION_FEEDBACK_APPLICATION_PIPELINE_CACHE_HIT_BIT);
  // One compile for two creations; the hit flag alone would not prove that.
  ASSERT_EQ(r.compiles.size(), 1u);
  EXPECT_TRUE(r.compiles[0][0].flags & VK_SHADER_CREATE_DISPATCH_BASE_BIT_EXT);
  EXPECT_EQ(r.compiles[0][0].next, 0u);

  VkPipelineInfoKHR pi = {VK_STRUCTURE_TYPE_PIPELINE_INFO_KHR, nullptr, p[0]};
  uint32_t n = 0;
  EXPECT_EQ(vk_common_GetPipelineExecutablePropertiesKHR(dev(), &pi, &n, nullptr), VK_SUCCESS);
  // A compute pipeline has a single shader, so the count is that shader's own.
  EXPECT_EQ(n, kit::EXECUTABLES);

  VkCommandBuffer cb = reinterpret_cast<VkCommandBuffer>(&cmd);
  vk_common_CmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, p[0]);
  EXPECT_EQ(cmd.bound_shader_stages, uint32_t(VK_SHADER_STAGE_COMPUTE_BIT));
  VkShaderStageFlagBits compute = VK_SHADER_STAGE_COMPUTE_BIT;
  // With the compute pipeline bound, a null array for the compute stage unbinds the pipeline first
  // and then the stage.
  vk_common_CmdBindShadersEXT(cb, 1, &compute, nullptr);
  ASSERT_EQ(r.binds.size(), 3u) << "pipeline, its unbinding, the shader object";
  EXPECT_EQ(r.binds[1].shaders[0], nullptr);
  EXPECT_EQ(cmd.bound_shader_stages, 0u);
  EXPECT_EQ(cmd.dynamic_state.render_pass.attachments, 0u) << "compute touches no attachment";

  // Compile required with an empty cache.
  vk_pipeline_cache_destroy(cache, nullptr);
  // The two pipelines are still alive and hold their shader, but the new cache does not know it,
  // so a compile would be required.
  cache = new_cache();
  ci.flags = VK_PIPELINE_CREATE_FAIL_ON_PIPELINE_COMPILE_REQUIRED_BIT;
  VkPipeline none = reinterpret_cast<VkPipeline>(1);
  EXPECT_EQ(vk_common_CreateComputePipelines(dev(), cache_handle(), 1, &ci, nullptr, &none),
            VK_PIPELINE_COMPILE_REQUIRED);
  EXPECT_EQ(none, VK_NULL_HANDLE);
  destroy(p[0]);
  destroy(p[1]);
}

// Set-layout digests and push ranges key the shaders; the pipeline holds
// its set layouts until it goes.
TEST_F(Pipelines, LayoutsKeyAndAreReferenced) {
  // Static so that the destroy callback, a lambda without captures, can reach it.
  static int destroyed = 0;
  vk_descriptor_set_layout sl = {};
  vk_object_base_init(&device, &sl.base, VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT);
  // This count is the test's own reference. It keeps the stack object from reaching its destroy
  // callback until the test drops it.
  sl.ref_count = 1;
  sl.create_flags = 0x10; // descriptor buffers
  sl.destroy = [](vk_device *, vk_descriptor_set_layout *) { destroyed++; };
  vk_pipeline_layout pl = {};
  vk_object_base_init(&device, &pl.base, VK_OBJECT_TYPE_PIPELINE_LAYOUT);
  pl.ref_count = 1;
  pl.create_flags = VK_PIPELINE_LAYOUT_CREATE_INDEPENDENT_SETS_BIT_EXT;
  pl.set_count = 2;
  // Slot 0 stays null, so creation has to skip an empty slot while still reporting two sets.
  pl.set_layouts[1] = &sl;
  pl.push_range_count = 2;
  // The vertex stage matches both ranges and the fragment stage just this one, hence the expected
  // offsets 16 and 0.
  pl.push_ranges[0] = {VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, 16};
  pl.push_ranges[1] = {VK_SHADER_STAGE_VERTEX_BIT, 16, 16};

  gfx_desc d;
  d.stages = {ir_stage(VK_SHADER_STAGE_VERTEX_BIT), ir_stage(VK_SHADER_STAGE_FRAGMENT_BIT)};
  // Stored once in the info, which get() leaves in place for the three creations below.
  d.info.layout = vk_pipeline_layout_to_handle(&pl);
  VkPipeline p;
  ASSERT_EQ(create(d.get(), 1, &p), VK_SUCCESS);
  ASSERT_EQ(r.compiles.size(), 1u);
  for (const auto &c : r.compiles[0]) {
    // With the link flag masked out, 0x200000 comes from the set layout's descriptor-buffer flag
    // and 0x40000 from the independent-sets flag of the pipeline layout.
    EXPECT_EQ(c.flags & ~VK_SHADER_CREATE_LINK_STAGE_BIT_EXT, 0x200000u | 0x40000u) << c.stage;
    EXPECT_EQ(c.set_layouts, 2u);
  }
  EXPECT_EQ(r.compiles[0][0].push_offset, 16) << "the last range of the stage";
  EXPECT_EQ(r.compiles[0][1].push_offset, 0);
  // The test's reference plus one for the pipeline, not one per stage.
  EXPECT_EQ(sl.ref_count, 2u);

  // The same layout hits; another digest compiles again.
  VkPipeline same, other;
  ASSERT_EQ(create(d.get(), 1, &same), VK_SUCCESS);
  EXPECT_EQ(r.compiles.size(), 1u);
  // The object and its address stay the same and one digest byte changes, so the new compile shows
  // that shaders are keyed by the digest.
  sl.layout_digest[5] = 1;
  ASSERT_EQ(create(d.get(), 1, &other), VK_SUCCESS);
  EXPECT_EQ(r.compiles.size(), 2u);
  for (VkPipeline x : {p, same, other}) destroy(x);
  // Each pipeline gave its reference back, leaving the test's own, so the callback has not run
  // yet.
  EXPECT_EQ(sl.ref_count, 1u);
  EXPECT_EQ(destroyed, 0);
  // Drops the last reference, which is what runs the callback.
  vk_descriptor_set_layout_unref(&device, &sl);
  EXPECT_EQ(destroyed, 1);
  vk_object_base_finish(&sl.base);
  vk_object_base_finish(&pl.base);
}

// The translation depends on nothing but the flags, the layout and the stage, so the test needs no
// device and calls the function directly.
TEST(PipelineShaderFlags, Rules) {
  vk_descriptor_set_layout plain = {}, buffers = {};
  buffers.create_flags = 0x10;
  vk_pipeline_layout l = {};
  // Slot 0 is null, slot 1 has no flags and slot 2 is a descriptor-buffer layout. Without pipeline
  // flags the answer is 0x400000, so slot 1, the first one present, settles it.
  l.set_count = 3;
  l.set_layouts[1] = &plain;
  l.set_layouts[2] = &buffers;
  // Shares the set layouts and adds the independent-sets bit, which is expected to add 0x40000 for
  // the fragment stage but not for compute.
  vk_pipeline_layout independent = l;
  independent.create_flags = 0x2;
  // Flags are 64 bits wide because some cases use bits above 31. Bit 29 overrides the set layouts
  // and bit 36 in turn overrides bit 29. Bits 21 and 22 count for the fragment stage but not the
  // vertex stage, and bits 4 and 41 for compute but not mesh.
  struct Case {
    uint64_t flags;
    const vk_pipeline_layout *layout;
    zuna_shader_stage stage;
    VkShaderCreateFlagsEXT want;
  } cases[] = {
      {0, nullptr, ZUNA_SHADER_VERTEX, 0},
      {0, &l, ZUNA_SHADER_VERTEX, 0x400000},        // the first set layout decides
      {1ull << 29, &l, ZUNA_SHADER_VERTEX, 0x200000}, // descriptor-buffer pipeline
      {1ull << 36 | 1ull << 29, &l, ZUNA_SHADER_VERTEX, 0x400},
      {0, &independent, ZUNA_SHADER_FRAGMENT, 0x400000 | 0x40000},
      {0, &independent, ZUNA_SHADER_COMPUTE, 0x400000},
      {1ull << 21 | 1ull << 22, nullptr, ZUNA_SHADER_FRAGMENT, 0x20 | 0x40},
      {1ull << 21 | 1ull << 22, nullptr, ZUNA_SHADER_VERTEX, 0},
      {1ull << 4 | 1ull << 41, nullptr, ZUNA_SHADER_COMPUTE, 0x10 | 0x100000},
      {1ull << 4 | 1ull << 41, nullptr, ZUNA_SHADER_MESH, 0},
      {1ull << 7 | 1ull << 38, nullptr, ZUNA_SHADER_RAYGEN, 0x80000 | 0x80},
  };
  for (const Case &c : cases)
    EXPECT_EQ(vk_pipeline_to_shader_flags(c.flags, c.layout, c.stage), c.want) << std::hex << c.flags << " " << c.stage;
}

// Real shaders: each corpus vertex, fragment and compute module makes a
// pipeline of its own whose compile gets valid IR back from the
// pre-compiled form, and a second pipeline compiles nothing.
TEST_F(Pipelines, CorpusStages) {
  REQUIRE_CORPUS();
  unsigned made = 0;
  for (const CorpusModule &m : corpus()) {
    const zuna_shader_stage st = stage_of(m.stage);
    if (st != ZUNA_SHADER_VERTEX && st != ZUNA_SHADER_FRAGMENT && st != ZUNA_SHADER_COMPUTE) continue;
    // Borrows the corpus words; codeSize is in bytes, hence the factor of 4.
    VkShaderModuleCreateInfo mci = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, m.words.size() * 4,
                                    m.words.data()};
    VkPipelineShaderStageCreateInfo s = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, &mci, 0,
                                         VkShaderStageFlagBits(1u << st), VK_NULL_HANDLE, m.entry.c_str()};
    // A cache of its own: the corpus holds the same module more than once.
    vk_pipeline_cache_destroy(cache, nullptr);
    cache = new_cache();
    r.compiles.clear();
    // Zeroed so that both entries can be destroyed whatever the creations return.
    VkPipeline p[2] = {};
    VkResult res[2];
    // The first round compiles and the second has to find the shader in the cache.
    for (int i = 0; i < 2; i++) {
      if (st == ZUNA_SHADER_COMPUTE) {
        VkComputePipelineCreateInfo ci = {VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO, nullptr, 0, s};
        res[i] = vk_common_CreateComputePipelines(dev(), cache_handle(), 1, &ci, nullptr, &p[i]);
      } else {
        // Gone before the pipeline is used again, so the pipeline cannot rely on the create info
        // after the call.
        gfx_desc d;
        d.stages = {s};
        res[i] = create(d.get(), 1, &p[i]);
      }
    }
    // A module that cannot form a pipeline has to fail the same way both times, and is then left
    // out of the count.
    EXPECT_EQ(res[0], res[1]) << m.path;
    if (res[0] == VK_SUCCESS) {
      made++;
      EXPECT_EQ(r.compiles.size(), 1u) << m.path;
      EXPECT_EQ(vk_pipeline_from_handle(p[0])->ops->get_shader(vk_pipeline_from_handle(p[0]), st),
                vk_pipeline_from_handle(p[1])->ops->get_shader(vk_pipeline_from_handle(p[1]), st))
          << m.path;
    }
    destroy(p[0]);
    destroy(p[1]);
  }
  // Unlike compiles, this list is not cleared per module, so it covers the whole corpus. The
  // message is evaluated only on failure, when front() exists.
  EXPECT_TRUE(r.invalid.empty()) << r.invalid.front();
  // A floor that keeps the test from passing when most modules fail to build.
  EXPECT_GE(made, 60u);
}

// This driver installs no shader operations: the common creation fails cleanly.
TEST_F(Pipelines, NoShaderOperationsFails) {
  // Cleared after SetUp installed the table. Each of the three creation entry points below then
  // has to return the error and write null over the preset handle.
  device.shader_ops = nullptr;
  gfx_desc d;
  d.stages = {ir_stage(VK_SHADER_STAGE_VERTEX_BIT)};
  VkPipeline p = reinterpret_cast<VkPipeline>(1);
  EXPECT_EQ(create(d.get(), 1, &p), VK_ERROR_UNKNOWN);
  EXPECT_EQ(p, VK_NULL_HANDLE);
  VkComputePipelineCreateInfo ci = {VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO, nullptr, 0,
                                    ir_stage(VK_SHADER_STAGE_COMPUTE_BIT)};
  p = reinterpret_cast<VkPipeline>(1);
  EXPECT_EQ(vk_common_CreateComputePipelines(dev(), VK_NULL_HANDLE, 1, &ci, nullptr, &p), VK_ERROR_UNKNOWN);
  EXPECT_EQ(p, VK_NULL_HANDLE);
  // Names no stages or groups, and the error is still the one for missing operations.
  VkRayTracingPipelineCreateInfoKHR rt = {VK_STRUCTURE_TYPE_RAY_TRACING_PIPELINE_CREATE_INFO_KHR};
  p = reinterpret_cast<VkPipeline>(1);
  EXPECT_EQ(vk_common_CreateRayTracingPipelinesKHR(dev(), VK_NULL_HANDLE, VK_NULL_HANDLE, 1, &rt, nullptr, &p),
            VK_ERROR_UNKNOWN);
  EXPECT_EQ(p, VK_NULL_HANDLE);
  EXPECT_TRUE(r.compiles.empty());
}

// The pre-compiled shader's cache form reads back whole; a cut one gives null.
TEST_F(Pipelines, PrecompiledShaderRoundTrip) {
  VkPipelineShaderStageCreateInfo s = ir_stage(VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT, 0, 4);
  vk_pipeline_stage st = {};
  st.stage = ZUNA_SHADER_TESS_CTRL;
  // A made-up key, given again to the deserializer below.
  memset(st.precomp_key, 7, 32);
  ASSERT_EQ(vk_pipeline_precompile_shader(&device, nullptr, 0, nullptr, &s, &st), VK_SUCCESS);
  ASSERT_NE(st.precomp, nullptr);
  // The low byte of the merged tessellation word holds the control stage's vertex count.
  EXPECT_EQ(st.precomp->tess & 0xff, 4u);
  blob b;
  blob_init(&b);
  ASSERT_TRUE(vk_pipeline_precomp_shader_serialize(&st.precomp->cache_obj, &b));
  // The fixed fields take 40 bytes, 20 of them the rs block compared below, and the IR blob
  // follows.
  EXPECT_EQ(b.size, 4 + 20 + 4 + 4 + 8 + st.precomp->pyr_blob.size);
  // The full size, one byte short of the end, a cut at 30 inside the 40 bytes of fixed fields, and
  // an empty input. Just the first may give an object.
  for (size_t cut : {b.size, b.size - 1, size_t(30), size_t(0)}) {
    blob_reader rd;
    blob_reader_init(&rd, b.data, cut);
    vk_pipeline_cache_object *o = vk_pipeline_precomp_shader_deserialize(&device, st.precomp_key, 32, &rd);
    EXPECT_EQ(o != nullptr, cut == b.size) << cut;
    if (!o) continue;
    auto *back = reinterpret_cast<vk_pipeline_precomp_shader *>(o);
    EXPECT_EQ(back->stage, ZUNA_SHADER_TESS_CTRL);
    EXPECT_EQ(back->tess, st.precomp->tess);
    EXPECT_EQ(memcmp(&back->rs, &st.precomp->rs, 20), 0);
    // Builds a new IR shader from the stored form, which the caller has to free.
    pyr_shader *ir = vk_pipeline_precomp_shader_get_pyr(&device, back, nullptr);
    ASSERT_NE(ir, nullptr);
    EXPECT_EQ(ir->info.tess.tcs_vertices_out, 4);
    ralloc_free(ir);
    // Releases the object read back; the original is still held by st and goes with
    // vk_pipeline_stage_finish().
    vk_pipeline_cache_object_unref(&device, o);
  }
  blob_finish(&b);
  vk_pipeline_stage_finish(&device, &st);
}

// Binaries of a pipeline, and a pipeline made back from them.
class PipelineBinaries : public Pipelines {
protected:
  // Asks for the count with a null array, then fetches at most capacity binaries. A pipeline with
  // two binaries and a capacity of 1 is expected to give VK_INCOMPLETE and one handle. The caller
  // releases the result with free_all().
  std::vector<VkPipelineBinaryKHR> binaries_of(VkPipeline p, VkResult want = VK_SUCCESS, uint32_t capacity = ~0u) {
    VkPipelineBinaryCreateInfoKHR ci = {VK_STRUCTURE_TYPE_PIPELINE_BINARY_CREATE_INFO_KHR, nullptr, nullptr, p};
    VkPipelineBinaryHandlesInfoKHR h = {VK_STRUCTURE_TYPE_PIPELINE_BINARY_HANDLES_INFO_KHR};
    EXPECT_EQ(vk_common_CreatePipelineBinariesKHR(dev(), &ci, nullptr, &h), VK_SUCCESS);
    std::vector<VkPipelineBinaryKHR> out(std::min(h.pipelineBinaryCount, capacity));
    h.pipelineBinaryCount = uint32_t(out.size());
    h.pPipelineBinaries = out.data();
    EXPECT_EQ(vk_common_CreatePipelineBinariesKHR(dev(), &ci, nullptr, &h), want);
    EXPECT_EQ(h.pipelineBinaryCount, out.size());
    return out;
  }
  void free_all(const std::vector<VkPipelineBinaryKHR> &b) {
    for (VkPipelineBinaryKHR h : b) vk_common_DestroyPipelineBinaryKHR(dev(), h, nullptr);
  }
  // A null create_info asks for the key that belongs to no particular pipeline. The cast is needed
  // because pNext of this struct is not const.
  VkPipelineBinaryKeyKHR key_of(const void *create_info) {
    VkPipelineCreateInfoKHR pci = {VK_STRUCTURE_TYPE_PIPELINE_CREATE_INFO_KHR, const_cast<void *>(create_info)};
    VkPipelineBinaryKeyKHR k = {VK_STRUCTURE_TYPE_PIPELINE_BINARY_KEY_KHR};
    EXPECT_EQ(vk_common_GetPipelineKeyKHR(dev(), create_info ? &pci : nullptr, &k), VK_SUCCESS);
    EXPECT_EQ(k.keySize, 32u);
    return k;
  }
};

TEST_F(PipelineBinaries, GraphicsCountsRoundTripAndKey) {
  gfx_desc d;
  d.stages = {ir_stage(VK_SHADER_STAGE_VERTEX_BIT), ir_stage(VK_SHADER_STAGE_FRAGMENT_BIT)};
  const VkPipelineCreateFlags retain = VK_PIPELINE_CREATE_RETAIN_LINK_TIME_OPTIMIZATION_INFO_BIT_EXT;
  VkPipeline kept, plain;
  ASSERT_EQ(create(d.get(retain), 1, &kept), VK_SUCCESS);
  ASSERT_EQ(create(d.get(), 1, &plain), VK_SUCCESS);
  // Retained IR doubles the count: pre-compiled shader, then shader object.
  std::vector<VkPipelineBinaryKHR> b = binaries_of(kept);
  // Two per stage, in pipeline order: entries 0 and 1 are for the vertex stage, 2 and 3 for the
  // fragment stage.
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(memcmp(vk_pipeline_binary_from_handle(b[1])->key, shader_of(kept, ZUNA_SHADER_VERTEX)->pipeline_key, 32), 0);
  EXPECT_EQ(vk_pipeline_binary_from_handle(b[1])->size, 1u) << "the shader's own serialized form";
  std::vector<VkPipelineBinaryKHR> two = binaries_of(plain);
  EXPECT_EQ(two.size(), 2u);
  std::vector<VkPipelineBinaryKHR> one = binaries_of(plain, VK_INCOMPLETE, 1);
  EXPECT_NE(one[0], VK_NULL_HANDLE);

  // The pipeline key is BLAKE3 over the stage keys in pipeline order.
  VkPipelineBinaryKeyKHR k = key_of(d.get());
  // Two 32-byte stage keys end to end, vertex first; swapping them would give a different hash.
  uint8_t keys[64], want[32];
  memcpy(keys, shader_of(plain, ZUNA_SHADER_VERTEX)->pipeline_key, 32);
  memcpy(keys + 32, shader_of(plain, ZUNA_SHADER_FRAGMENT)->pipeline_key, 32);
  _zuna_blake3_compute(keys, 64, want);
  EXPECT_EQ(memcmp(k.key, want, 32), 0);
  // The key without a create info is the same on each call and differs from a pipeline's key.
  EXPECT_EQ(memcmp(key_of(nullptr).key, key_of(nullptr).key, 32), 0);
  EXPECT_NE(memcmp(key_of(nullptr).key, k.key, 32), 0);

  // Back from binaries: nothing compiles; too few binaries fail.
  r.compiles.clear();
  // Reaches the end of the pNext chain through the third parameter of get().
  VkPipelineBinaryInfoKHR bi = {VK_STRUCTURE_TYPE_PIPELINE_BINARY_INFO_KHR, nullptr, uint32_t(b.size()), b.data()};
  VkPipeline back;
  ASSERT_EQ(create(d.get(retain, 0, &bi), 1, &back), VK_SUCCESS);
  EXPECT_TRUE(r.compiles.empty());
  EXPECT_EQ(shader_of(back, ZUNA_SHADER_FRAGMENT)->stage, ZUNA_SHADER_FRAGMENT);
  // The key travels with the binary, so the rebuilt shader is known under the same key as the
  // original.
  EXPECT_EQ(memcmp(shader_of(back, ZUNA_SHADER_FRAGMENT)->pipeline_key,
                   shader_of(kept, ZUNA_SHADER_FRAGMENT)->pipeline_key, 32),
            0);
  // With the retain flag two stages need four binaries, so three are one short.
  bi.binaryCount = 3;
  VkPipeline none;
  EXPECT_EQ(create(d.get(retain, 0, &bi), 1, &none), VK_ERROR_UNKNOWN);
  EXPECT_EQ(none, VK_NULL_HANDLE);

  for (auto *v : {&b, &two, &one}) free_all(*v);
  destroy(kept);
  destroy(plain);
  destroy(back);
}

// With an internal cache, binaries come from a create info; what the cache
// lacks is reported missing.
TEST_F(PipelineBinaries, FromCreateInfoThroughTheInternalCache) {
  pdev.properties.pipelineBinaryInternalCache = VK_TRUE;
  // Borrows the fixture's cache. It is cleared at the end of the test so that the device does not
  // point at it when TearDown destroys it.
  device.internal_pipeline_cache = cache;
  VkComputePipelineCreateInfo ci = {VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO, nullptr, 0,
                                    ir_stage(VK_SHADER_STAGE_COMPUTE_BIT)};
  VkPipelineCreateInfoKHR pci = {VK_STRUCTURE_TYPE_PIPELINE_CREATE_INFO_KHR, &ci};
  // Names a create info instead of a pipeline, so the binaries can come only from the internal
  // cache.
  VkPipelineBinaryCreateInfoKHR bci = {VK_STRUCTURE_TYPE_PIPELINE_BINARY_CREATE_INFO_KHR, nullptr, nullptr, VK_NULL_HANDLE, &pci};
  VkPipelineBinaryKHR out = VK_NULL_HANDLE;
  VkPipelineBinaryHandlesInfoKHR h = {VK_STRUCTURE_TYPE_PIPELINE_BINARY_HANDLES_INFO_KHR, nullptr, 1, &out};
  // Nothing has been compiled yet, so the cache has no shader for this create info.
  EXPECT_EQ(vk_common_CreatePipelineBinariesKHR(dev(), &bci, nullptr, &h), VK_PIPELINE_BINARY_MISSING_KHR);
  EXPECT_EQ(out, VK_NULL_HANDLE);

  VkPipeline p;
  // No cache is passed, so the shader lands in the internal one, and the same request then
  // succeeds.
  ASSERT_EQ(vk_common_CreateComputePipelines(dev(), VK_NULL_HANDLE, 1, &ci, nullptr, &p), VK_SUCCESS);
  ASSERT_EQ(vk_common_CreatePipelineBinariesKHR(dev(), &bci, nullptr, &h), VK_SUCCESS);
  ASSERT_NE(out, VK_NULL_HANDLE);
  const VkPipelineBinaryKeyKHR k = key_of(&ci);
  uint8_t want[32];
  _zuna_blake3_compute(vk_pipeline_binary_from_handle(out)->key, 32, want);
  EXPECT_EQ(memcmp(k.key, want, 32), 0) << "the compute key is BLAKE3 of its shader key";

  // A compute pipeline from the binary takes the internal cache's object.
  r.compiles.clear();
  VkPipelineBinaryInfoKHR bi = {VK_STRUCTURE_TYPE_PIPELINE_BINARY_INFO_KHR, nullptr, 1, &out};
  // A copy, so that ci keeps its chain without the binary info.
  VkComputePipelineCreateInfo from = ci;
  from.pNext = &bi;
  VkPipeline q;
  ASSERT_EQ(vk_common_CreateComputePipelines(dev(), VK_NULL_HANDLE, 1, &from, nullptr, &q), VK_SUCCESS);
  EXPECT_TRUE(r.compiles.empty());
  // The same object as in the first pipeline, not a second shader deserialized from the binary's
  // data.
  EXPECT_EQ(vk_compute_pipeline_stage(vk_pipeline_from_handle(q))->shader,
            vk_compute_pipeline_stage(vk_pipeline_from_handle(p))->shader);
  vk_common_DestroyPipelineBinaryKHR(dev(), out, nullptr);
  destroy(p);
  destroy(q);
  device.internal_pipeline_cache = nullptr;
}

} // namespace

} // namespace pipeline_test
