/*
 * Checks how a graphics pipeline's create info becomes state groups, and how those combine with
 * state set on a command buffer. pipeline_desc supplies an editable create info and filled turns
 * it into groups held in its own storage. DynamicState::bind carries the groups on into a dynamic
 * state and applies that to the command buffer, where the vk_common_CmdSet calls write too. Two
 * bit sets are watched there: set_bits for states that have a value, and dirty_bits for those
 * changed since the last clear.
 */
#include <functional>

#include "vulkan/runtime/tests/device_fixture.h"
#include "vulkan/runtime/vk_graphics_state.h"

namespace graphics_state_test {

namespace {

// Adds a primary command buffer to the device fixture, for tests that record state. The base
// set-up must run first, as it provides the device and the pool used for the allocation.
class GraphicsState : public DeviceFixture {
protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                      VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    ASSERT_EQ(vk_common_AllocateCommandBuffers(dev, &ai, &cb), VK_SUCCESS);
    cmd = vk_command_buffer_from_handle(cb);
    // The dynamic state holds vertex input and sample locations by pointer, so the fixture lends
    // it storage. Both must be in place before a setter or a bind writes through them.
    cmd->dynamic_state.vertex_input = &vi_storage;
    cmd->dynamic_state.multisample.sample_locations = &sl_storage;
  }

  VkCommandBuffer cb = VK_NULL_HANDLE;
  vk_command_buffer *cmd = nullptr;
  vk_vertex_input_state vi_storage = {};
  vk_sample_locations_state sl_storage = {};
};

// The pieces of one complete graphics pipeline; tests edit them before use.
struct pipeline_desc {
  VkPipelineShaderStageCreateInfo stages[2] = {
      {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_VERTEX_BIT},
      {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_FRAGMENT_BIT}};
  // Binding 3 with stride 20, and below it attribute 5 reading binding 3 at offset 8. The numbers
  // all differ, so a mixed-up index or field shows in the checks.
  VkVertexInputBindingDescription binding = {3, 20, VK_VERTEX_INPUT_RATE_INSTANCE};
  VkVertexInputAttributeDescription attribute = {5, 3, VK_FORMAT_R32G32_SFLOAT, 8};
  // This and the create infos below point at sibling members, so editing a member after
  // construction is enough. A copied pipeline_desc would still point into the original.
  VkPipelineVertexInputStateCreateInfo vi = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO, nullptr, 0,
                                             1, &binding, 1, &attribute};
  VkPipelineInputAssemblyStateCreateInfo ia = {VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO, nullptr,
                                               0, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP, VK_TRUE};
  VkViewport viewport = {1, 2, 30, 40, 0, 1};
  VkRect2D scissor = {{1, 2}, {30, 40}};
  VkPipelineViewportStateCreateInfo vp = {VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO, nullptr, 0, 1,
                                          &viewport, 1, &scissor};
  VkPipelineRasterizationStateCreateInfo rs = {VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO,
                                               nullptr,
                                               0,
                                               VK_FALSE,
                                               VK_FALSE,
                                               VK_POLYGON_MODE_FILL,
                                               VK_CULL_MODE_BACK_BIT,
                                               VK_FRONT_FACE_CLOCKWISE,
                                               VK_TRUE,
                                               1.5f,
                                               0.0f,
                                               2.5f,
                                               3.0f};
  VkPipelineMultisampleStateCreateInfo ms = {VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO, nullptr, 0,
                                             VK_SAMPLE_COUNT_4_BIT};
  VkPipelineDepthStencilStateCreateInfo ds = {VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO, nullptr, 0,
                                              VK_TRUE, VK_TRUE, VK_COMPARE_OP_LESS};
  VkPipelineColorBlendAttachmentState att = {VK_TRUE,
                                             VK_BLEND_FACTOR_SRC_ALPHA,
                                             VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
                                             VK_BLEND_OP_ADD,
                                             VK_BLEND_FACTOR_ONE,
                                             VK_BLEND_FACTOR_ZERO,
                                             VK_BLEND_OP_ADD,
                                             0xf};
  VkPipelineColorBlendStateCreateInfo cb = {
      VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO, nullptr, 0, VK_FALSE, VK_LOGIC_OP_COPY, 1, &att,
      {0.25f, 0.5f, 0.75f, 1.0f}};
  VkFormat color_format = VK_FORMAT_R8G8B8A8_UNORM;
  VkPipelineRenderingCreateInfo rendering = {VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO, nullptr, 0, 1,
                                             &color_format, VK_FORMAT_D32_SFLOAT, VK_FORMAT_UNDEFINED};
  // Empty by default. Tests fill it before calling get(), which takes the count and the data
  // pointer anew.
  std::vector<VkDynamicState> dynamic;
  VkPipelineDynamicStateCreateInfo dyn = {VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  VkGraphicsPipelineCreateInfo info = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};

  // Rebuilds the links on each call, since a changed vector may have moved its data. The result
  // points at a member, so it lives as long as the desc and a later get() changes it. Without
  // with_dynamic the pipeline has no dynamic-state info at all, which is not the same as an empty
  // list: an empty list can still make advanced blending dynamic.
  const VkGraphicsPipelineCreateInfo *get(bool with_dynamic = true) {
    dyn.dynamicStateCount = uint32_t(dynamic.size());
    dyn.pDynamicStates = dynamic.data();
    info.pNext = &rendering;
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &vi;
    info.pInputAssemblyState = &ia;
    info.pViewportState = &vp;
    info.pRasterizationState = &rs;
    info.pMultisampleState = &ms;
    info.pDepthStencilState = &ds;
    info.pColorBlendState = &cb;
    info.pDynamicState = with_dynamic ? &dyn : nullptr;
    return &info;
  }
};

// A pipeline state together with the storage its group pointers refer to. The object must stay in
// place and outlive whatever reads those pointers.
struct filled {
  vk_graphics_pipeline_state state = {};
  vk_graphics_pipeline_state_storage storage = {};
  VkResult fill(const vk_device *device, const VkGraphicsPipelineCreateInfo *info) {
    // Storage is passed in, so no memory block is allocated and the last argument can be null.
    return vk_graphics_pipeline_state_fill(device, &state, info, nullptr, nullptr, 0, &storage, nullptr,
                                           VK_SYSTEM_ALLOCATION_SCOPE_OBJECT, nullptr);
  }
};

TEST_F(GraphicsState, CompletePipelineFillsEveryGroupFromItsCreateInfo) {
  pipeline_desc d;
  filled f;
  ASSERT_EQ(f.fill(&device, d.get(false)), VK_SUCCESS);
  const auto &s = f.state;
  EXPECT_EQ(s.shader_stages, VkShaderStageFlags(VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT));
  EXPECT_TRUE(vk_gfx_is_empty(s.dynamic)) << "no pDynamicState: nothing dynamic, not even advanced blending";
  // Groups with no struct in the create info, such as discard rectangles and shading rate, are
  // expected too, filled with defaults.
  ASSERT_TRUE(s.vi && s.ia && s.vp && s.dr && s.rs && s.fsr && s.ms && s.ds && s.cb && s.ial && s.cal && s.mv && s.rp);
  EXPECT_EQ(s.ts, nullptr) << "no tessellation stage";
  // The valid masks hold one bit per index, so binding 3 alone gives 8 and attribute 5 alone gives
  // 32.
  EXPECT_EQ(s.vi->bindings_valid, 1u << 3);
  EXPECT_EQ(s.vi->bindings[3].stride, 20);
  // No divisor struct is chained, so an instance-rate binding advances by one.
  EXPECT_EQ(s.vi->bindings[3].divisor, 1u);
  EXPECT_EQ(s.vi->attributes_valid, 1u << 5);
  EXPECT_EQ(s.vi->attributes[5].offset, 8u);
  EXPECT_EQ(s.ia->primitive_topology, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP);
  EXPECT_EQ(s.vp->viewport_count, 1);
  EXPECT_EQ(s.vp->viewports[0].width, 30.0f);
  // No depth-clip struct is chained, so clipping follows from depth clamping being off.
  EXPECT_EQ(s.rs->depth_clip_enable, VK_DEPTH_CLIP_ENABLE_TRUE);
  EXPECT_EQ(s.rs->depth_bias.constant_factor, 1.5f);
  EXPECT_EQ(s.rs->line.width, 3.0f);
  EXPECT_EQ(s.fsr->fragment_size.width, 1u);
  // The create info has no sample mask, which means that all samples are covered.
  EXPECT_EQ(s.ms->sample_mask, 0xffff);
  ASSERT_NE(s.ms->sample_locations, nullptr) << "standard locations for 4 samples";
  EXPECT_EQ(s.ms->sample_locations->per_pixel, uint32_t(VK_SAMPLE_COUNT_4_BIT));
  EXPECT_TRUE(s.ds->depth.test_enable);
  EXPECT_TRUE(s.ds->stencil.write_enable);
  EXPECT_EQ(s.cb->attachment_count, 1);
  EXPECT_TRUE(s.cb->attachments[0].src_premultiplied);
  EXPECT_EQ(s.cb->blend_constants[2], 0.75f);
  // Bit 0 stands for the single colour attachment, joined by the depth bit; the stencil format is
  // undefined, so it adds nothing.
  EXPECT_EQ(s.rp->attachments, 0x1u | VK_RP_ATTACHMENT_DEPTH_BIT_ZUNA);
  EXPECT_EQ(s.rp->depth_attachment_format, uint32_t(VK_FORMAT_D32_SFLOAT));

  // The set of states this pipeline fixes. Patch control points are missing from it because there
  // is no tessellation stage to give them a value.
  vk_gfx_state_set fixed;
  vk_graphics_pipeline_get_state(&s, &fixed);
  EXPECT_TRUE(vk_gfx_test(fixed, GFX_STATE_VIEWPORTS));
  EXPECT_FALSE(vk_gfx_test(fixed, GFX_STATE_PATCH_CONTROL_POINTS));
}

TEST_F(GraphicsState, DynamicStatesAndWhatTheyLeaveOut) {
  pipeline_desc d;
  d.dynamic = {VK_DYNAMIC_STATE_VERTEX_INPUT_EXT, VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_COLOR_BLEND_ENABLE_EXT,
               VK_DYNAMIC_STATE_COLOR_WRITE_MASK_EXT};
  filled f;
  ASSERT_EQ(f.fill(&device, d.get()), VK_SUCCESS);
  // A reference to the first fill. The checks at the end of this test still read it after g has
  // been filled from the longer list.
  const auto &s = f.state;
  EXPECT_EQ(s.vi, nullptr) << "vertex input wholly dynamic";
  EXPECT_TRUE(vk_gfx_test(s.dynamic, GFX_STATE_BLEND_ADVANCED)) << "no coherent advanced blending";
  EXPECT_FALSE(vk_gfx_test(s.dynamic, GFX_STATE_BLEND_ATTACHMENT_COUNT)) << "blend equations stay fixed";
  ASSERT_NE(s.cb, nullptr);
  // Blend enable and write mask are dynamic here, yet their static values are present: the fixed
  // equations force the attachment array to be read, and whole entries are taken.
  EXPECT_TRUE(s.cb->attachments[0].blend_enable);
  EXPECT_EQ(s.cb->attachments[0].src_color_blend_factor, VK_BLEND_FACTOR_SRC_ALPHA);
  EXPECT_EQ(s.cb->attachments[0].write_mask, 0xf);

  // With the equations dynamic too, every per-attachment value is dynamic:
  // the attachment array is not read and the count becomes dynamic.
  d.dynamic.push_back(VK_DYNAMIC_STATE_COLOR_BLEND_EQUATION_EXT);
  filled g;
  ASSERT_EQ(g.fill(&device, d.get()), VK_SUCCESS);
  EXPECT_TRUE(vk_gfx_test(g.state.dynamic, GFX_STATE_BLEND_ATTACHMENT_COUNT));
  // The create info says 0xf, so 0 shows that the array was skipped.
  EXPECT_EQ(g.state.cb->attachments[0].write_mask, 0);
  ASSERT_NE(s.vp, nullptr);
  EXPECT_EQ(s.vp->viewports[0].width, 0.0f) << "dynamic viewports are not read";
  // Only the viewport was listed as dynamic, so the scissor in the same group still comes from the
  // create info.
  EXPECT_EQ(s.vp->scissors[0].extent.width, 30u);
}

TEST_F(GraphicsState, CoherentAdvancedBlendingKeepsItsStateStatic) {
  pipeline_desc d;
  // Some dynamic state is needed for the check to mean anything, since a pipeline without
  // dynamic-state info has nothing dynamic either way.
  d.dynamic = {VK_DYNAMIC_STATE_VIEWPORT};
  device.enabled_features.advancedBlendCoherentOperations = true;
  filled f;
  ASSERT_EQ(f.fill(&device, d.get()), VK_SUCCESS);
  EXPECT_FALSE(vk_gfx_test(f.state.dynamic, GFX_STATE_BLEND_ADVANCED));
  // Put back so that the device is left as the test found it.
  device.enabled_features.advancedBlendCoherentOperations = false;
}

TEST_F(GraphicsState, RasterizerDiscardDropsFragmentParts) {
  pipeline_desc d;
  d.rs.rasterizerDiscardEnable = VK_TRUE;
  filled a;
  ASSERT_EQ(a.fill(&device, d.get()), VK_SUCCESS);
  // With discard fixed on, no fragment is produced, so the viewport, depth-stencil and blend
  // groups are left null. The rasterization group stays, since it carries the discard flag itself.
  EXPECT_EQ(a.state.vp, nullptr);
  EXPECT_EQ(a.state.ds, nullptr);
  EXPECT_EQ(a.state.cb, nullptr);
  EXPECT_NE(a.state.rs, nullptr);

  // The create info still says discard, but the command buffer may now turn it off, so the groups
  // dropped above must be filled.
  d.dynamic = {VK_DYNAMIC_STATE_RASTERIZER_DISCARD_ENABLE};
  filled b;
  ASSERT_EQ(b.fill(&device, d.get()), VK_SUCCESS);
  EXPECT_NE(b.state.vp, nullptr);
  EXPECT_NE(b.state.ds, nullptr);
  EXPECT_NE(b.state.cb, nullptr);
}

TEST_F(GraphicsState, LibrariesMergeIntoOnePipeline) {
  pipeline_desc d;
  // Splits the four library parts over three pipelines, with the two shader parts together in the
  // middle one. The render pass attachments are only known to the last.
  const VkGraphicsPipelineLibraryFlagsEXT parts[] = {
      VK_GRAPHICS_PIPELINE_LIBRARY_VERTEX_INPUT_INTERFACE_BIT_EXT,
      VK_GRAPHICS_PIPELINE_LIBRARY_PRE_RASTERIZATION_SHADERS_BIT_EXT | VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_SHADER_BIT_EXT,
      VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_OUTPUT_INTERFACE_BIT_EXT};
  filled libs[3];
  for (int i = 0; i < 3; i++) {
    // Chained in front of the rendering info, so the pNext replaced below still leads to both
    // structs.
    VkGraphicsPipelineLibraryCreateInfoEXT gpl = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_LIBRARY_CREATE_INFO_EXT,
                                                  &d.rendering, parts[i]};
    // A copy, so that the library flag and the chain don't leak back into the desc.
    VkGraphicsPipelineCreateInfo info = *d.get();
    info.pNext = &gpl;
    info.flags = VK_PIPELINE_CREATE_LIBRARY_BIT_KHR;
    ASSERT_EQ(libs[i].fill(&device, &info), VK_SUCCESS);
  }
  EXPECT_NE(libs[0].state.vi, nullptr);
  EXPECT_EQ(libs[0].state.rp, nullptr) << "the vertex-input part needs no render pass";
  EXPECT_EQ(libs[0].state.mv, nullptr);
  EXPECT_EQ(libs[0].state.pipeline_flags, 0u);
  // The middle library knows that it has a render pass but not its attachments, which the marker
  // records until the merge.
  EXPECT_EQ(libs[1].state.rp->attachments, VK_RP_ATTACHMENT_INFO_INVALID_ZUNA) << "fragment output not known yet";
  EXPECT_EQ(libs[1].state.cb, nullptr);
  EXPECT_EQ(libs[2].state.rp->attachments, 0x1u | VK_RP_ATTACHMENT_DEPTH_BIT_ZUNA);
  EXPECT_EQ(libs[1].state.shader_stages, VkShaderStageFlags(VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT));

  // The linked pipeline: libraries merged in order, then a fill that adds nothing.
  vk_graphics_pipeline_state linked = {};
  // Merging takes over group pointers rather than contents, so the libraries must outlive linked.
  for (auto &l : libs) vk_graphics_pipeline_state_merge(&linked, &l.state);
  EXPECT_EQ(linked.rp, libs[2].state.rp) << "known attachments supersede the undetermined ones";
  // Null handles are enough, as the libraries' state has already been merged by hand above.
  VkPipeline handles[3] = {};
  VkPipelineLibraryCreateInfoKHR li = {VK_STRUCTURE_TYPE_PIPELINE_LIBRARY_CREATE_INFO_KHR, nullptr, 3, handles};
  VkGraphicsPipelineCreateInfo link = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO, &li};
  // A snapshot for the byte comparison after the fill. It covers the group pointers as well, so
  // even replacing a group with an equal one would be noticed.
  vk_graphics_pipeline_state before = linked;
  // Neither storage nor a block pointer is given: with every group already present, there is
  // nothing to place anywhere.
  ASSERT_EQ(vk_graphics_pipeline_state_fill(&device, &linked, &link, nullptr, nullptr, 0, nullptr, nullptr,
                                            VK_SYSTEM_ALLOCATION_SCOPE_OBJECT, nullptr),
            VK_SUCCESS);
  EXPECT_EQ(memcmp(&before, &linked, sizeof(linked)), 0);

  // The pipeline keeps a deep copy.
  vk_graphics_pipeline_state copy = {};
  void *block = nullptr;
  // Places the copied groups in one block, returned through the last argument, so the copy no
  // longer depends on the libraries.
  ASSERT_EQ(vk_graphics_pipeline_state_copy(&device, &copy, &linked, nullptr, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT,
                                            &block),
            VK_SUCCESS);
  ASSERT_NE(block, nullptr);
  ASSERT_TRUE(copy.vi && copy.rs && copy.cb && copy.rp && copy.ms);
  EXPECT_NE(copy.vi, linked.vi);
  EXPECT_EQ(memcmp(copy.vi, linked.vi, sizeof(*copy.vi)), 0);
  EXPECT_EQ(copy.rp->attachments, linked.rp->attachments);
  // The sample locations hang off the multisample group by a second pointer, which a copy of the
  // group's bytes alone would leave shared.
  EXPECT_NE(copy.ms->sample_locations, linked.ms->sample_locations);
  EXPECT_EQ(copy.ms->sample_locations->locations[0].x, linked.ms->sample_locations->locations[0].x);
  // Frees all the copied groups at once, so copy must not be read after this.
  vk_free(&device.alloc, block);
}

TEST_F(GraphicsState, FillWithoutStorageAllocatesOneBlock) {
  pipeline_desc d;
  vk_graphics_pipeline_state s = {};
  void *block = nullptr;
  ASSERT_EQ(vk_graphics_pipeline_state_fill(&device, &s, d.get(), nullptr, nullptr, 0, nullptr, nullptr,
                                            VK_SYSTEM_ALLOCATION_SCOPE_OBJECT, &block),
            VK_SUCCESS);
  ASSERT_NE(block, nullptr);
  // The groups lie inside the returned block, so no group is freed by itself.
  EXPECT_GE(reinterpret_cast<const char *>(s.cb), static_cast<char *>(block));
  vk_free(&device.alloc, block);
}

// A bound pipeline's values, then dynamic state, as the driver sees them.
class DynamicState : public GraphicsState {
protected:
  // Does what a driver does at a pipeline bind: fills the state from the create info, turns it
  // into a dynamic state, then applies that to the command buffer. Call it after editing the desc,
  // since nothing is remembered from an earlier bind.
  void bind(const VkGraphicsPipelineCreateInfo *info) {
    // Earlier pipelines are kept alive, and each sits in its own allocation, so growing the vector
    // doesn't move storage that group pointers refer to.
    pipes.emplace_back(new filled);
    ASSERT_EQ(pipes.back()->fill(&device, info), VK_SUCCESS);
    auto &p = *pipes.back();
    vk_dynamic_graphics_state_init(&p_dyn);
    // These pointers go in after the init and before the fill, which writes vertex input and
    // sample locations through them.
    p_dyn.vertex_input = &p_vi;
    p_dyn.multisample.sample_locations = &p_sl;
    vk_dynamic_graphics_state_fill(&p_dyn, &p.state);
    vk_cmd_set_dynamic_graphics_state(cmd, &p_dyn);
  }
  vk_dynamic_graphics_state &dyn() { return cmd->dynamic_state; }
  // Clears only the record of changes. Values and set_bits stay, so a later call can still be
  // compared with what is current.
  void clear_dirty() { vk_gfx_zero(dyn().dirty_bits); }

  std::vector<std::unique_ptr<filled>> pipes;
  // The last bound pipeline's own dynamic state and its storage. They have no meaning before the
  // first bind().
  vk_dynamic_graphics_state p_dyn;
  vk_vertex_input_state p_vi;
  vk_sample_locations_state p_sl;
};

TEST_F(DynamicState, RebindingTheSameStateMarksNothingDirty) {
  pipeline_desc d;
  bind(d.get(false));
  EXPECT_TRUE(vk_gfx_test(dyn().dirty_bits, GFX_STATE_VIEWPORTS));
  EXPECT_EQ(dyn().viewport.viewports[0].width, 30.0f);
  EXPECT_EQ(dyn().vertex_binding_strides[3], 20);
  EXPECT_EQ(vi_storage.attributes[5].format, uint32_t(VK_FORMAT_R32G32_SFLOAT));
  clear_dirty();
  // The state is filled again into new storage, so a clean result shows that values are compared,
  // not pointers.
  bind(d.get(false));
  EXPECT_TRUE(vk_gfx_is_empty(dyn().dirty_bits));

  // A setter in between: only that state is dirty after the rebind.
  vk_common_CmdSetLineWidth(cb, 7.0f);
  clear_dirty();
  bind(d.get(false));
  // Built with a single bit and compared as a whole, so any extra dirty state fails the check, not
  // just a missing one.
  vk_gfx_state_set only = {};
  vk_gfx_set(only, GFX_STATE_LINE_WIDTH);
  EXPECT_EQ(memcmp(&dyn().dirty_bits, &only, sizeof(only)), 0);
  // The pipeline fixes the width at 3, so its bind replaces the 7 set in between.
  EXPECT_EQ(dyn().rasterization.line.width, 3.0f);
}

TEST_F(DynamicState, SettingTheCurrentValueMarksNothing) {
  vk_common_CmdSetLineWidth(cb, 1.0f);
  EXPECT_TRUE(vk_gfx_test(dyn().dirty_bits, GFX_STATE_LINE_WIDTH)) << "a never-set state is marked even at its default";
  clear_dirty();
  vk_common_CmdSetLineWidth(cb, 1.0f);
  float k[4] = {0, 0, 0, 0};
  vk_common_CmdSetBlendConstants(cb, k);
  clear_dirty();
  vk_common_CmdSetBlendConstants(cb, k);
  EXPECT_TRUE(vk_gfx_is_empty(dyn().dirty_bits));
  // Negative zero equals zero as a float but differs in its sign bit.
  k[0] = -0.0f;
  vk_common_CmdSetBlendConstants(cb, k);
  EXPECT_TRUE(vk_gfx_test(dyn().dirty_bits, GFX_STATE_BLEND_CONSTANTS)) << "blend constants compare bitwise";
}

// Each entry sets one state to a value no pipeline below uses and checks it.
struct setter_case {
  const char *name;
  // The states a pipeline must list as dynamic to leave this value to the command buffer.
  std::vector<VkDynamicState> dynamic;
  std::function<void(VkCommandBuffer)> set;
  // Tells whether the command buffer's state holds the value that set wrote.
  std::function<bool(const vk_dynamic_graphics_state &)> holds;
};

TEST_F(DynamicState, EveryStateSetAfterAPipelineBindWins) {
  // Static, so the lambdas below can use these without capturing them.
  static const VkViewport vp = {5, 6, 7, 8, 0.25f, 0.5f};
  static const VkRect2D sc = {{9, 10}, {11, 12}};
  static const VkColorBlendEquationEXT eq = {VK_BLEND_FACTOR_DST_COLOR, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_SUBTRACT,
                                             VK_BLEND_FACTOR_DST_ALPHA, VK_BLEND_FACTOR_ONE, VK_BLEND_OP_MAX};
  const std::vector<setter_case> cases = {
      {"topology", {VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY},
       [](VkCommandBuffer c) { vk_common_CmdSetPrimitiveTopology(c, VK_PRIMITIVE_TOPOLOGY_LINE_LIST); },
       [](auto &d) { return d.input_assembly.primitive_topology == VK_PRIMITIVE_TOPOLOGY_LINE_LIST; }},
      {"restart", {VK_DYNAMIC_STATE_PRIMITIVE_RESTART_ENABLE},
       [](VkCommandBuffer c) { vk_common_CmdSetPrimitiveRestartEnable(c, VK_FALSE); },
       [](auto &d) { return !d.input_assembly.primitive_restart_enable; }},
      {"viewport", {VK_DYNAMIC_STATE_VIEWPORT}, [](VkCommandBuffer c) { vk_common_CmdSetViewport(c, 0, 1, &vp); },
       [](auto &d) { return d.viewport.viewports[0].x == 5.0f && d.viewport.viewport_count == 1; }},
      {"viewport with count", {VK_DYNAMIC_STATE_VIEWPORT_WITH_COUNT},
       [](VkCommandBuffer c) { vk_common_CmdSetViewportWithCount(c, 1, &vp); },
       [](auto &d) { return d.viewport.viewports[0].maxDepth == 0.5f; }},
      {"scissor", {VK_DYNAMIC_STATE_SCISSOR}, [](VkCommandBuffer c) { vk_common_CmdSetScissor(c, 0, 1, &sc); },
       [](auto &d) { return d.viewport.scissors[0].offset.x == 9; }},
      {"cull", {VK_DYNAMIC_STATE_CULL_MODE}, [](VkCommandBuffer c) { vk_common_CmdSetCullMode(c, VK_CULL_MODE_NONE); },
       [](auto &d) { return d.rasterization.cull_mode == VK_CULL_MODE_NONE; }},
      {"front face", {VK_DYNAMIC_STATE_FRONT_FACE},
       [](VkCommandBuffer c) { vk_common_CmdSetFrontFace(c, VK_FRONT_FACE_COUNTER_CLOCKWISE); },
       [](auto &d) { return d.rasterization.front_face == VK_FRONT_FACE_COUNTER_CLOCKWISE; }},
      {"line width", {VK_DYNAMIC_STATE_LINE_WIDTH}, [](VkCommandBuffer c) { vk_common_CmdSetLineWidth(c, 9.0f); },
       [](auto &d) { return d.rasterization.line.width == 9.0f; }},
      {"depth bias", {VK_DYNAMIC_STATE_DEPTH_BIAS},
       [](VkCommandBuffer c) {
         // In field order these are the constant factor, the clamp and the slope factor, so the
         // check for 6 reads the last one.
         VkDepthBiasInfoEXT i = {VK_STRUCTURE_TYPE_DEPTH_BIAS_INFO_EXT, nullptr, 4, 5, 6};
         vk_common_CmdSetDepthBias2EXT(c, &i);
       },
       [](auto &d) { return d.rasterization.depth_bias.slope_factor == 6.0f; }},
      {"depth bias enable", {VK_DYNAMIC_STATE_DEPTH_BIAS_ENABLE},
       [](VkCommandBuffer c) { vk_common_CmdSetDepthBiasEnable(c, VK_FALSE); },
       [](auto &d) { return !d.rasterization.depth_bias.enable; }},
      {"depth test", {VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE},
       [](VkCommandBuffer c) { vk_common_CmdSetDepthTestEnable(c, VK_FALSE); },
       [](auto &d) { return !d.depth_stencil.depth.test_enable; }},
      {"depth compare", {VK_DYNAMIC_STATE_DEPTH_COMPARE_OP},
       [](VkCommandBuffer c) { vk_common_CmdSetDepthCompareOp(c, VK_COMPARE_OP_GREATER); },
       [](auto &d) { return d.depth_stencil.depth.compare_op == VK_COMPARE_OP_GREATER; }},
      {"depth bounds", {VK_DYNAMIC_STATE_DEPTH_BOUNDS},
       [](VkCommandBuffer c) { vk_common_CmdSetDepthBounds(c, 0.25f, 0.5f); },
       [](auto &d) { return d.depth_stencil.depth.bounds_test.max == 0.5f; }},
      {"stencil op", {VK_DYNAMIC_STATE_STENCIL_OP},
       [](VkCommandBuffer c) {
         // Only the back face is set, and the check also wants the front face still at 0, so a
         // setter that ignored the face mask would fail.
         vk_common_CmdSetStencilOp(c, VK_STENCIL_FACE_BACK_BIT, VK_STENCIL_OP_INVERT, VK_STENCIL_OP_ZERO,
                                   VK_STENCIL_OP_REPLACE, VK_COMPARE_OP_EQUAL);
       },
       [](auto &d) {
         // The front value of 0 is the keep operation, which is also what the desc's zeroed
         // stencil state gives.
         return d.depth_stencil.stencil.back.op.fail == VK_STENCIL_OP_INVERT && d.depth_stencil.stencil.front.op.fail == 0;
       }},
      {"stencil reference", {VK_DYNAMIC_STATE_STENCIL_REFERENCE},
       [](VkCommandBuffer c) { vk_common_CmdSetStencilReference(c, VK_STENCIL_FACE_FRONT_AND_BACK, 0x1ab); },
       [](auto &d) { return d.depth_stencil.stencil.front.reference == 0xab && d.depth_stencil.stencil.back.reference == 0xab; }},
      {"stencil write mask", {VK_DYNAMIC_STATE_STENCIL_WRITE_MASK},
       [](VkCommandBuffer c) { vk_common_CmdSetStencilWriteMask(c, VK_STENCIL_FACE_FRONT_BIT, 0x0f); },
       [](auto &d) { return d.depth_stencil.stencil.front.write_mask == 0x0f; }},
      {"blend constants", {VK_DYNAMIC_STATE_BLEND_CONSTANTS},
       [](VkCommandBuffer c) {
         const float k[4] = {4, 3, 2, 1};
         vk_common_CmdSetBlendConstants(c, k);
       },
       [](auto &d) { return d.color_blend.blend_constants[0] == 4.0f; }},
      {"blend equation", {VK_DYNAMIC_STATE_COLOR_BLEND_EQUATION_EXT},
       [](VkCommandBuffer c) { vk_common_CmdSetColorBlendEquationEXT(c, 0, 1, &eq); },
       [](auto &d) { return d.color_blend.attachments[0].alpha_blend_op == VK_BLEND_OP_MAX; }},
      {"write mask", {VK_DYNAMIC_STATE_COLOR_WRITE_MASK_EXT},
       [](VkCommandBuffer c) {
         VkColorComponentFlags m = VK_COLOR_COMPONENT_R_BIT;
         vk_common_CmdSetColorWriteMaskEXT(c, 0, 1, &m);
       },
       [](auto &d) { return d.color_blend.attachments[0].write_mask == VK_COLOR_COMPONENT_R_BIT; }},
      {"samples", {VK_DYNAMIC_STATE_RASTERIZATION_SAMPLES_EXT},
       [](VkCommandBuffer c) { vk_common_CmdSetRasterizationSamplesEXT(c, VK_SAMPLE_COUNT_2_BIT); },
       [](auto &d) { return d.multisample.rasterization_samples == VK_SAMPLE_COUNT_2_BIT; }},
      {"vertex input", {VK_DYNAMIC_STATE_VERTEX_INPUT_EXT},
       [](VkCommandBuffer c) {
         // Binding 1 gives a valid mask of 2. The pipeline's own binding is 3, with mask 8, so the
         // check fails if either the old mask survives or the two are joined.
         VkVertexInputBindingDescription2EXT b = {VK_STRUCTURE_TYPE_VERTEX_INPUT_BINDING_DESCRIPTION_2_EXT, nullptr, 1,
                                                  64, VK_VERTEX_INPUT_RATE_VERTEX, 1};
         vk_common_CmdSetVertexInputEXT(c, 1, &b, 0, nullptr);
       },
       [](auto &d) { return d.vertex_bindings_valid == 2u && d.vertex_binding_strides[1] == 64; }},
  };
  pipeline_desc d;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from a state with nothing set, so a value left by the previous case can't
    // satisfy the check.
    vk_dynamic_graphics_state_clear(&dyn());
    // A pipeline that fixes the state: the setter after the bind wins.
    bind(d.get());
    c.set(cb);
    EXPECT_TRUE(c.holds(dyn()));
    // A pipeline that leaves it dynamic: a value set before the bind survives.
    d.dynamic = c.dynamic;
    vk_dynamic_graphics_state_clear(&dyn());
    // Set before the bind this time. The pipeline now lists the state as dynamic, so the bind must
    // leave the value alone.
    c.set(cb);
    bind(d.get());
    EXPECT_TRUE(c.holds(dyn()));
    clear_dirty();
    // Rebinds with clean dirty bits and sets the same value again, to show that the repeated set
    // leaves it in place.
    bind(d.get());
    c.set(cb);
    EXPECT_TRUE(c.holds(dyn()));
    // Empties the list so that the next case begins with a pipeline that fixes everything it can.
    d.dynamic.clear();
  }
}

TEST_F(DynamicState, SetterEdgeCases) {
  VkViewport v[2] = {{0, 0, 1, 1, 0, 1}, {0, 0, 2, 2, 0, 1}};
  vk_common_CmdSetViewportWithCount(cb, 2, v);
  EXPECT_EQ(dyn().viewport.viewport_count, 2);
  // Writes slot 1 from v[0], so its width drops from 2 to 1.
  vk_common_CmdSetViewport(cb, 1, 1, &v[0]);
  EXPECT_EQ(dyn().viewport.viewport_count, 2) << "the plain form keeps the count";
  EXPECT_EQ(dyn().viewport.viewports[1].width, 1.0f);

  VkRect2D r[3] = {};
  vk_common_CmdSetDiscardRectangleEXT(cb, 2, 3, r);
  // The count is the number passed, 3, and the first index of 2 is not added to it.
  EXPECT_EQ(dyn().discard.rectangle_count, 3u);

  VkColorBlendEquationEXT eq = {};
  vk_common_CmdSetColorBlendEquationEXT(cb, 0, 1, &eq);
  // The equation set above would otherwise leave its own bit behind and spoil the check that
  // advanced blending doesn't mark equations.
  clear_dirty();
  VkColorBlendAdvancedEXT adv = {VK_BLEND_OP_MULTIPLY_EXT, VK_TRUE, VK_FALSE, VK_BLEND_OVERLAP_DISJOINT_EXT, VK_TRUE};
  vk_common_CmdSetColorBlendAdvancedEXT(cb, 0, 1, &adv);
  // An advanced operation covers colour and alpha together, so the one value lands in both fields.
  EXPECT_EQ(dyn().color_blend.attachments[0].color_blend_op, uint32_t(VK_BLEND_OP_MULTIPLY_EXT));
  EXPECT_EQ(dyn().color_blend.attachments[0].alpha_blend_op, uint32_t(VK_BLEND_OP_MULTIPLY_EXT));
  EXPECT_TRUE(vk_gfx_test(dyn().dirty_bits, GFX_STATE_BLEND_ADVANCED));
  EXPECT_FALSE(vk_gfx_test(dyn().dirty_bits, GFX_STATE_BLEND_EQUATIONS));

  vk_common_CmdSetVertexInputEXT(cb, 0, nullptr, 0, nullptr);
  clear_dirty();
  // Repeats an identical empty call. Vertex input and strides are marked without a comparison,
  // while the mask of valid bindings is compared and stays clean at 0.
  vk_common_CmdSetVertexInputEXT(cb, 0, nullptr, 0, nullptr);
  EXPECT_TRUE(vk_gfx_test(dyn().dirty_bits, GFX_STATE_VERTEX_INPUT)) << "always marked";
  EXPECT_TRUE(vk_gfx_test(dyn().dirty_bits, GFX_STATE_VERTEX_BINDING_STRIDES));
  EXPECT_FALSE(vk_gfx_test(dyn().dirty_bits, GFX_STATE_VERTEX_BINDINGS_VALID));

  vk_cmd_set_index_buffer_type(cmd, VK_INDEX_TYPE_UINT8);
  // The restart index is the largest value of the index type, so 8-bit indices give 0xff.
  EXPECT_EQ(dyn().input_assembly.primitive_restart_index, 0xffu);
  VkSampleMask mask = 0x12345;
  vk_common_CmdSetSampleMaskEXT(cb, VK_SAMPLE_COUNT_4_BIT, &mask);
  // The mask is kept in 16 bits, so 0x12345 loses its top digit.
  EXPECT_EQ(dyn().multisample.sample_mask, 0x2345);
}

TEST_F(DynamicState, PipelineWithoutColourAttachmentsFixesACountOfZero) {
  pipeline_desc d;
  // The blend info still lists one attachment, so the 0 below must come from the rendering info.
  d.rendering.colorAttachmentCount = 0;
  bind(d.get(false));
  EXPECT_EQ(dyn().color_blend.attachment_count, 0);
  // A count of 0 has to be recorded as set; otherwise it would look like a count nobody has given.
  EXPECT_TRUE(vk_gfx_test(dyn().set_bits, GFX_STATE_BLEND_ATTACHMENT_COUNT));
  // Read from the pipeline's own dynamic state, where feedback loops are fixed at none rather than
  // left unset.
  EXPECT_TRUE(vk_gfx_test(p_dyn.set_bits, GFX_STATE_FEEDBACK_LOOP_ENABLE));
  EXPECT_EQ(p_dyn.feedback_loops, 0u);
}

TEST_F(DynamicState, ResetRestoresDefaultsAndKeepsStorage) {
  vk_common_CmdSetLineWidth(cb, 4.0f);
  // Written straight into the storage, so the reset can only clear it by following the pointer.
  vi_storage.bindings_valid = 7;
  vk_command_buffer_reset(cmd);
  EXPECT_EQ(dyn().rasterization.line.width, 1.0f);
  EXPECT_TRUE(vk_gfx_is_empty(dyn().set_bits));
  // The reset must keep the lent storage attached, or the next vertex input call would have
  // nowhere to write.
  EXPECT_EQ(dyn().vertex_input, &vi_storage);
  EXPECT_EQ(vi_storage.bindings_valid, 0u);
  // Some defaults are not zero, so zeroing the state would not be enough for a reset.
  EXPECT_EQ(dyn().depth_stencil.stencil.front.compare_mask, 0xff);
  EXPECT_EQ(dyn().input_attachment_map.depth_att, VK_ATTACHMENT_NO_INDEX_ZUNA);
}

} // namespace

} // namespace graphics_state_test
