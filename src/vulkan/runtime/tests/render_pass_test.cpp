/*
 * Checks how render passes are turned into dynamic rendering calls and barriers. The fixture puts
 * recorders into the device's dispatch table, and these append to one shared list, calls, which is
 * emptied before each test. A test creates a pass, begins it on a command buffer with a
 * framebuffer built by hand, and then reads the list for the order of calls, the layouts, the load
 * and store operations and the masks. Two tests look at runtime structures instead: the attachment
 * state kept in the command buffer, and the flattened pass together with the pipeline state
 * derived from it.
 */
#include <cstdlib>
#include <optional>
#include <string>

#include "vulkan/runtime/tests/device_fixture.h"
#include "vulkan/runtime/vk_framebuffer.h"
#include "vulkan/runtime/vk_graphics_state.h"
#include "vulkan/runtime/vk_image.h"
#include "vulkan/runtime/vk_render_pass.h"

namespace render_pass_test {

namespace {

// What the pass sent through the dispatch table, in order.
struct call {
  // The command name without its prefix; the tests tell entries apart by it.
  std::string name;
  // A shallow copy, left zeroed for other commands. Its pointers lead into memory of the caller,
  // so after the call they are only compared with null and never followed.
  VkRenderingInfo rendering;
  // Copied by value so they outlast the call, though each pNext inside still points at the
  // caller's chain.
  std::vector<VkRenderingAttachmentInfo> colors;
  std::vector<VkMemoryBarrier2> memory;
  std::vector<VkImageMemoryBarrier2> images;
  // A copy: the runtime frees the chain it points into after the call.
  std::optional<VkRenderingAttachmentInitialLayoutInfoZUNA> initial;
};
// At namespace scope because the recorders are stored as plain function pointers, so their lambdas
// cannot capture anything.
std::vector<call> calls;

// Walks the pNext chain and returns the first match, or null if there is none. The result points
// into the caller's chain, so it has to be copied before the recorded call returns.
const VkRenderingAttachmentInitialLayoutInfoZUNA *initial_layout_of(const VkRenderingAttachmentInfo &a) {
  for (auto *s = static_cast<const VkBaseInStructure *>(a.pNext); s; s = s->pNext)
    if (s->sType == VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INITIAL_LAYOUT_INFO_ZUNA)
      return reinterpret_cast<const VkRenderingAttachmentInitialLayoutInfoZUNA *>(s);
  return nullptr;
}

// Supplies one image, two views of it, a framebuffer holding both views, and a primary command
// buffer. Passes put into the list are destroyed at teardown.
class RenderPass : public DeviceFixture {
protected:
  void SetUp() override {
    // The base comes first, since the dispatch table changed below belongs to the device it
    // prepares.
    DeviceFixture::SetUp();
    calls.clear();
    auto &d = device.dispatch_table;
    // The tests create passes with the first-version call, which is carried on to the
    // second-version one through this entry.
    d.CreateRenderPass2 = vk_common_CreateRenderPass2;
    d.CmdBeginRendering = [](VkCommandBuffer, const VkRenderingInfo *info) {
      call c{"BeginRendering", *info};
      // Without colour attachments this copies an empty range, so depth-only passes leave colors
      // empty and the check below skips them.
      c.colors.assign(info->pColorAttachments, info->pColorAttachments + info->colorAttachmentCount);
      // Only the first colour attachment is searched for the initial layout; a test with more
      // would have to widen this.
      if (!c.colors.empty())
        if (auto *initial = initial_layout_of(c.colors[0])) c.initial = *initial;
      calls.push_back(c);
    };
    d.CmdEndRendering = [](VkCommandBuffer) { calls.push_back({"EndRendering"}); };
    d.CmdPipelineBarrier2 = [](VkCommandBuffer, const VkDependencyInfo *dep) {
      EXPECT_EQ(dep->sType, VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
      call c{"PipelineBarrier2"};
      // A barrier call may carry memory barriers, image barriers or both. A null array with a zero
      // count gives an empty vector.
      c.memory.assign(dep->pMemoryBarriers, dep->pMemoryBarriers + dep->memoryBarrierCount);
      c.images.assign(dep->pImageMemoryBarriers, dep->pImageMemoryBarriers + dep->imageMemoryBarrierCount);
      calls.push_back(c);
    };
    // The image and views are filled in directly rather than created, and are passed as handles by
    // casting their addresses.
    image.base.type = VK_OBJECT_TYPE_IMAGE;
    image.image_type = VK_IMAGE_TYPE_2D;
    image.extent = {64, 32, 1};
    view.base.type = VK_OBJECT_TYPE_IMAGE_VIEW;
    view.image = &image;
    view.view_type = VK_IMAGE_VIEW_TYPE_2D;
    view.format = view.view_format = VK_FORMAT_R8G8B8A8_UNORM;
    view.aspects = VK_IMAGE_ASPECT_COLOR_BIT;
    view.level_count = view.layer_count = 1;
    view.extent = {64, 32, 1};
    // A copy taken after every field is set, so it names the same image. Tests that later change
    // view leave view2 as it is here.
    view2 = view;
    // The attachment array sits at the end of the struct, so room for two handles is added to its
    // size. The memory comes from calloc and has to go back through free, as TearDown does.
    fb = static_cast<vk_framebuffer *>(calloc(1, sizeof(vk_framebuffer) + 2 * sizeof(VkImageView)));
    fb->width = 64;
    fb->height = 32;
    fb->layers = 1;
    fb->attachment_count = 2;
    fb->attachments[0] = reinterpret_cast<VkImageView>(&view);
    fb->attachments[1] = reinterpret_cast<VkImageView>(&view2);
    VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                      VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    ASSERT_EQ(vk_common_AllocateCommandBuffers(dev, &ai, &cb), VK_SUCCESS);
  }
  void TearDown() override {
    // Passes go while the device still exists, so this comes before the base teardown.
    for (VkRenderPass p : passes) vk_common_DestroyRenderPass(dev, p, nullptr);
    free(fb);
    DeviceFixture::TearDown();
  }

  // One colour attachment cleared from UNDEFINED, rendered, then presented.
  VkRenderPass one_subpass_clear() {
    VkAttachmentDescription att = {0,
                                   VK_FORMAT_R8G8B8A8_UNORM,
                                   VK_SAMPLE_COUNT_1_BIT,
                                   VK_ATTACHMENT_LOAD_OP_CLEAR,
                                   VK_ATTACHMENT_STORE_OP_STORE,
                                   VK_ATTACHMENT_LOAD_OP_DONT_CARE,
                                   VK_ATTACHMENT_STORE_OP_DONT_CARE,
                                   VK_IMAGE_LAYOUT_UNDEFINED,
                                   VK_IMAGE_LAYOUT_PRESENT_SRC_KHR};
    VkAttachmentReference ref = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription sub = {0, VK_PIPELINE_BIND_POINT_GRAPHICS, 0, nullptr, 1, &ref};
    // No dependencies are listed, so the implicit external ones apply at both ends. They are the
    // source of the memory barriers the tests find.
    VkRenderPassCreateInfo info = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO, nullptr, 0, 1, &att, 1, &sub};
    VkRenderPass rp = VK_NULL_HANDLE;
    EXPECT_EQ(vk_common_CreateRenderPass(dev, &info, nullptr, &rp), VK_SUCCESS);
    // Stored even if creation failed; destroying a null handle does nothing.
    passes.push_back(rp);
    return rp;
  }

  // Records a whole single-subpass pass over the given area, using the first-version entry points.
  // One clear value is passed, with red at 0.5, so that a test can recognise it in the attachment.
  void run(VkRenderPass rp, VkRect2D area) {
    VkClearValue clear = {};
    clear.color.float32[0] = 0.5f;
    VkRenderPassBeginInfo begin = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, rp,
                                   reinterpret_cast<VkFramebuffer>(fb), area, 1, &clear};
    vk_common_CmdBeginRenderPass(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    // Marks where the begin stops in the list: entries below this index come from the begin, the
    // rest from the end of the pass.
    begin_calls = calls.size();
    device.dispatch_table.CmdEndRenderPass2 = vk_common_CmdEndRenderPass2;
    vk_common_CmdEndRenderPass(cb);
  }

  vk_image image = {};
  vk_image_view view = {}, view2 = {};
  vk_framebuffer *fb = nullptr;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  std::vector<VkRenderPass> passes;
  // Set by run; tests that drive the pass themselves leave it at zero.
  size_t begin_calls = 0;
};

// The area equals the 64 by 32 framebuffer, so the clear overwrites every pixel. The move out of
// UNDEFINED can then ride on the attachment, and the begin makes a single call.
TEST_F(RenderPass, FullAreaClearNeedsNoBarrierAtBegin) {
  device.dispatch_table.CmdBeginRenderPass2 = vk_common_CmdBeginRenderPass2;
  run(one_subpass_clear(), {{0, 0}, {64, 32}});
  ASSERT_EQ(begin_calls, 1u);
  const call &r = calls[0];
  ASSERT_EQ(r.name, "BeginRendering");
  EXPECT_EQ(r.rendering.flags, 0x100u);
  EXPECT_EQ(r.rendering.layerCount, 1u);
  EXPECT_EQ(r.rendering.viewMask, 0u);
  ASSERT_EQ(r.colors.size(), 1u);
  EXPECT_EQ(r.colors[0].loadOp, VK_ATTACHMENT_LOAD_OP_CLEAR);
  EXPECT_EQ(r.colors[0].storeOp, VK_ATTACHMENT_STORE_OP_STORE);
  EXPECT_EQ(r.colors[0].imageLayout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  // The value set in run, carried over unchanged.
  EXPECT_EQ(r.colors[0].clearValue.color.float32[0], 0.5f);
  ASSERT_TRUE(r.initial) << "the clear carries the transition";
  EXPECT_EQ(r.initial->initialLayout, VK_IMAGE_LAYOUT_UNDEFINED);

  // End: the implicit write barrier, then the move to the final layout.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].name, "EndRendering");
  ASSERT_EQ(calls[2].memory.size(), 1u);
  EXPECT_EQ(calls[2].memory[0].srcStageMask, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
  EXPECT_EQ(calls[2].memory[0].srcAccessMask, 0x500u);
  // A zero destination stage: the implicit barrier makes no later stage wait.
  EXPECT_EQ(calls[2].memory[0].dstStageMask, 0u);
  ASSERT_EQ(calls[3].images.size(), 1u);
  EXPECT_EQ(calls[3].images[0].oldLayout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  EXPECT_EQ(calls[3].images[0].newLayout, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
  // Ending the pass must clear the command buffer's pass state, so that nothing points at a pass
  // that may be destroyed.
  EXPECT_EQ(vk_command_buffer_from_handle(cb)->pass_state.render_pass, nullptr);
}

// A 16 by 16 area starting at x = 8 leaves pixels the clear does not touch. The transition
// therefore becomes a barrier of its own before rendering, and the begin makes two calls instead
// of one.
TEST_F(RenderPass, PartialAreaTransitionsWithTheImplicitExternalBarrier) {
  device.dispatch_table.CmdBeginRenderPass2 = vk_common_CmdBeginRenderPass2;
  run(one_subpass_clear(), {{8, 0}, {16, 16}});
  ASSERT_EQ(begin_calls, 2u);
  const call &b = calls[0];
  ASSERT_EQ(b.name, "PipelineBarrier2");
  ASSERT_EQ(b.images.size(), 1u);
  const auto &ib = b.images[0];
  EXPECT_EQ(ib.oldLayout, VK_IMAGE_LAYOUT_UNDEFINED);
  EXPECT_EQ(ib.newLayout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  // Leaving UNDEFINED keeps no old contents, and the implicit dependency has no earlier stage to
  // wait for, so both source masks are zero.
  EXPECT_EQ(ib.srcStageMask, 0u);
  EXPECT_EQ(ib.srcAccessMask, 0u);
  EXPECT_EQ(ib.dstStageMask, 0x1400u);
  EXPECT_EQ(ib.dstAccessMask, 0x1180u);
  EXPECT_EQ(ib.image, reinterpret_cast<VkImage>(&image));
  EXPECT_EQ(ib.subresourceRange.aspectMask, VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT));
  EXPECT_EQ(ib.subresourceRange.layerCount, 1u);
  // The external memory barrier shares the call with the image barrier instead of needing a second
  // one.
  ASSERT_EQ(b.memory.size(), 1u);
  EXPECT_EQ(b.memory[0].srcStageMask, 0u);
  EXPECT_EQ(b.memory[0].dstStageMask, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
  EXPECT_EQ(b.memory[0].dstAccessMask, 0x790u);
  ASSERT_EQ(calls[1].name, "BeginRendering");
  EXPECT_EQ(calls[1].colors[0].loadOp, VK_ATTACHMENT_LOAD_OP_CLEAR);
  // The barrier has already done the transition, so the attachment must not announce it again; the
  // clear itself is still left to the load operation.
  EXPECT_FALSE(calls[1].initial);
  EXPECT_EQ(calls[1].rendering.renderArea.offset.x, 8);
}

TEST_F(RenderPass, TwoSubpassesStoreUntilTheLastUseAndClearInputsApart) {
  // Attachment 0: colour in both subpasses, stored only after its last use.
  // Attachment 1: only an input of subpass 1, yet its load op clears it.
  VkAttachmentDescription atts[2];
  // Both start in UNDEFINED, ask for a clear and do not need their contents after the pass, so any
  // STORE seen below was added by the runtime.
  for (auto &a : atts)
    a = {0, VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_CLEAR,
         VK_ATTACHMENT_STORE_OP_DONT_CARE, VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_DONT_CARE,
         VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  VkAttachmentReference color = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkAttachmentReference input = {1, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  VkSubpassDescription subs[2] = {{0, VK_PIPELINE_BIND_POINT_GRAPHICS, 0, nullptr, 1, &color},
                                  {0, VK_PIPELINE_BIND_POINT_GRAPHICS, 1, &input, 1, &color}};
  VkRenderPassCreateInfo info = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO, nullptr, 0, 2, atts, 2, subs};
  VkRenderPass rp;
  ASSERT_EQ(vk_common_CreateRenderPass(dev, &info, nullptr, &rp), VK_SUCCESS);
  passes.push_back(rp);
  VkClearValue clears[2] = {};
  VkRenderPassBeginInfo begin = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, rp,
                                 reinterpret_cast<VkFramebuffer>(fb), {{0, 0}, {64, 32}}, 2, clears};
  // The second-version functions are called directly, and the pass stays open while the calls of
  // both subpasses are examined.
  vk_common_CmdBeginRenderPass2(cb, &begin, nullptr);
  vk_common_CmdNextSubpass2(cb, nullptr, nullptr);
  // Barriers are filtered out so that indices count renderings only.
  std::vector<call> renderings;
  for (auto &c : calls)
    if (c.name == "BeginRendering") renderings.push_back(c);
  // Two subpasses give three renderings: subpass 0, a separate one that clears the input, then
  // subpass 1. An attachment that is only an input never appears as a colour attachment, so no
  // subpass rendering could apply its clear.
  ASSERT_EQ(renderings.size(), 3u);
  // The description says DONT_CARE, but dropping the contents here would leave subpass 1 with
  // nothing to load. The declared operation applies only at the last use, in the third rendering.
  EXPECT_EQ(renderings[0].colors[0].storeOp, VK_ATTACHMENT_STORE_OP_STORE) << "subpass 1 still uses it";
  EXPECT_EQ(renderings[1].colors[0].imageView, reinterpret_cast<VkImageView>(&view2));
  EXPECT_EQ(renderings[1].colors[0].loadOp, VK_ATTACHMENT_LOAD_OP_CLEAR);
  // The clear runs in the layout the subpass will read the input in, so no further transition is
  // needed between the two.
  EXPECT_EQ(renderings[1].colors[0].imageLayout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  // Its clear was spent in subpass 0; clearing again would lose what was drawn there.
  EXPECT_EQ(renderings[2].colors[0].loadOp, VK_ATTACHMENT_LOAD_OP_LOAD);
  EXPECT_EQ(renderings[2].colors[0].storeOp, VK_ATTACHMENT_STORE_OP_DONT_CARE) << "its last use";
  // The input's move out of UNDEFINED comes before its clear.
  bool transitioned = false;
  // Stops at the clear of view2, so only earlier barriers count. Both views share one image, so
  // the barrier is recognised by its new layout, which attachment 0 takes only at the end of the
  // pass.
  for (auto &c : calls) {
    if (c.name == "BeginRendering" && c.colors[0].imageView == reinterpret_cast<VkImageView>(&view2)) break;
    for (auto &b : c.images) transitioned |= b.newLayout == VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  }
  EXPECT_TRUE(transitioned);
  // Ends the pass before teardown destroys it and frees the framebuffer.
  vk_common_CmdEndRenderPass2(cb, nullptr);
}

// The layout makes depth writable and stencil read-only. As the two aspects end up in different
// layouts with different accesses, one barrier cannot describe both.
TEST_F(RenderPass, DepthAndStencilMovingApartGetOneBarrierEach) {
  view.format = view.view_format = VK_FORMAT_D24_UNORM_S8_UINT;
  // Both aspects have to be set on the view; view2 stays a colour view and is not used by this
  // pass.
  view.aspects = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
  VkAttachmentDescription att = {0,
                                 VK_FORMAT_D24_UNORM_S8_UINT,
                                 VK_SAMPLE_COUNT_1_BIT,
                                 VK_ATTACHMENT_LOAD_OP_LOAD,
                                 VK_ATTACHMENT_STORE_OP_STORE,
                                 VK_ATTACHMENT_LOAD_OP_LOAD,
                                 VK_ATTACHMENT_STORE_OP_STORE,
                                 VK_IMAGE_LAYOUT_UNDEFINED,
                                 VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_STENCIL_READ_ONLY_OPTIMAL};
  VkAttachmentReference ref = {0, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_STENCIL_READ_ONLY_OPTIMAL};
  // The two trailing members are the resolve list, left null, and the depth/stencil reference.
  VkSubpassDescription sub = {0, VK_PIPELINE_BIND_POINT_GRAPHICS, 0, nullptr, 0, nullptr, nullptr, &ref};
  VkRenderPassCreateInfo info = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO, nullptr, 0, 1, &att, 1, &sub};
  VkRenderPass rp;
  ASSERT_EQ(vk_common_CreateRenderPass(dev, &info, nullptr, &rp), VK_SUCCESS);
  passes.push_back(rp);
  run(rp, {{0, 0}, {64, 32}});
  ASSERT_EQ(calls[0].name, "PipelineBarrier2");
  // Both barriers are in one call, depth first and stencil second; the lines below rely on that
  // order.
  ASSERT_EQ(calls[0].images.size(), 2u);
  const auto &d = calls[0].images[0], &st = calls[0].images[1];
  EXPECT_EQ(d.subresourceRange.aspectMask, VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT));
  // The combined layout is split into its depth half here and its stencil half below.
  EXPECT_EQ(d.newLayout, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL);
  EXPECT_EQ(d.dstStageMask, 0x1300u);
  EXPECT_EQ(d.dstAccessMask, 0x1600u);
  EXPECT_EQ(st.subresourceRange.aspectMask, VkImageAspectFlags(VK_IMAGE_ASPECT_STENCIL_BIT));
  EXPECT_EQ(st.newLayout, VK_IMAGE_LAYOUT_STENCIL_READ_ONLY_OPTIMAL);
  EXPECT_EQ(st.dstStageMask, 0x380u) << "read-only: tests and input reads";
  EXPECT_EQ(st.dstAccessMask, 0x210u);
  const call &r = calls[1];
  ASSERT_EQ(r.name, "BeginRendering");
  // Depth and stencil attachments are not copied by the recorder, so only their presence can be
  // checked here.
  ASSERT_NE(r.rendering.pDepthAttachment, nullptr);
  ASSERT_NE(r.rendering.pStencilAttachment, nullptr);
  // Already in the final layouts at the end: no image barrier then.
  for (size_t i = 2; i < calls.size(); i++) EXPECT_TRUE(calls[i].images.empty());
}

// Layouts are tracked for each view. Mask 0x3 holds views 0 and 1, which render to array layers 0
// and 1, so the begin emits one barrier per layer.
TEST_F(RenderPass, MultiviewTracksEachViewsLayout) {
  // Two layers, one for each view in the mask.
  view.layer_count = 2;
  VkAttachmentDescription att = {0, VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_CLEAR,
                                 VK_ATTACHMENT_STORE_OP_STORE, VK_ATTACHMENT_LOAD_OP_DONT_CARE,
                                 VK_ATTACHMENT_STORE_OP_DONT_CARE, VK_IMAGE_LAYOUT_UNDEFINED,
                                 VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkAttachmentReference ref = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription sub = {0, VK_PIPELINE_BIND_POINT_GRAPHICS, 0, nullptr, 1, &ref};
  uint32_t mask = 0x3;
  // One mask per subpass, and this pass has one. It reaches the first-version create call through
  // the pNext chain.
  VkRenderPassMultiviewCreateInfo mv = {VK_STRUCTURE_TYPE_RENDER_PASS_MULTIVIEW_CREATE_INFO, nullptr, 1, &mask};
  VkRenderPassCreateInfo info = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO, &mv, 0, 1, &att, 1, &sub};
  VkRenderPass rp;
  ASSERT_EQ(vk_common_CreateRenderPass(dev, &info, nullptr, &rp), VK_SUCCESS);
  passes.push_back(rp);
  EXPECT_TRUE(vk_render_pass_from_handle(rp)->is_multiview);
  // An 8 by 8 area does not cover the framebuffer, so the transitions show up as barriers rather
  // than inside the clear.
  run(rp, {{0, 0}, {8, 8}});
  ASSERT_EQ(calls[0].name, "PipelineBarrier2");
  ASSERT_EQ(calls[0].images.size(), 2u);
  for (uint32_t v = 0; v < 2; v++) {
    EXPECT_EQ(calls[0].images[v].subresourceRange.baseArrayLayer, v);
    EXPECT_EQ(calls[0].images[v].subresourceRange.layerCount, 1u);
  }
  EXPECT_EQ(calls[1].rendering.viewMask, 0x3u);
  // With a view mask the views select the layers, so the layer count stays at 1 although two
  // layers are drawn.
  EXPECT_EQ(calls[1].rendering.layerCount, 1u);
}

// Nine attachments are more than the array inside the command buffer holds, so their state goes
// into a separate allocation that a reset has to release.
TEST_F(RenderPass, ManyAttachmentsKeepTheirStateOnTheHeap) {
  // The attachments stay in GENERAL and are loaded; only the first is used by the subpass, yet
  // each one needs a state.
  std::vector<VkAttachmentDescription> atts(9, {0, VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT,
                                                VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE,
                                                VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_DONT_CARE,
                                                VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL});
  VkAttachmentReference ref = {0, VK_IMAGE_LAYOUT_GENERAL};
  VkSubpassDescription sub = {0, VK_PIPELINE_BIND_POINT_GRAPHICS, 0, nullptr, 1, &ref};
  VkRenderPassCreateInfo info = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO, nullptr, 0, 9, atts.data(), 1, &sub};
  VkRenderPass rp;
  ASSERT_EQ(vk_common_CreateRenderPass(dev, &info, nullptr, &rp), VK_SUCCESS);
  passes.push_back(rp);
  // The framebuffer has room for just two handles, so the nine views are passed in the begin
  // info's chain instead. Repeating one view is enough, as only the number matters.
  std::vector<VkImageView> views(9, reinterpret_cast<VkImageView>(&view));
  VkRenderPassAttachmentBeginInfo ab = {VK_STRUCTURE_TYPE_RENDER_PASS_ATTACHMENT_BEGIN_INFO, nullptr, 9, views.data()};
  VkRenderPassBeginInfo begin = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, &ab, rp,
                                 reinterpret_cast<VkFramebuffer>(fb), {{0, 0}, {64, 32}}, 0, nullptr};
  vk_command_buffer *cmd = vk_command_buffer_from_handle(cb);
  vk_common_CmdBeginRenderPass2(cb, &begin, nullptr);
  EXPECT_NE(cmd->pass_state.attachment_states, cmd->pass_state.inline_attachment_states);
  // Index 8 is the last of the nine, so this reads the far end of the allocated array.
  EXPECT_EQ(cmd->pass_state.attachment_states[8].image_view, &view);
  // A reset in the middle of the pass drops (and frees) the state.
  vk_command_buffer_reset(cmd);
  EXPECT_EQ(cmd->pass_state.attachment_states, nullptr);
  // The pass was never ended, so the reset alone has to clear this pointer.
  EXPECT_EQ(cmd->pass_state.render_pass, nullptr);
}

// Records no commands. It checks what creating the pass worked out for three subpasses, then that
// a pipeline built against the pass picks up the same facts.
TEST_F(RenderPass, FlatModelFromAFirstVersionPass) {
  // Attachment 0 colour in subpasses 0 and 2, attachment 1 depth/stencil, an
  // input read of attachment 0 in subpass 1 that also writes it.
  VkAttachmentDescription atts[2] = {
      {0, VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_4_BIT, VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE,
       VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_DONT_CARE, VK_IMAGE_LAYOUT_GENERAL,
       VK_IMAGE_LAYOUT_GENERAL},
      {0, VK_FORMAT_D24_UNORM_S8_UINT, VK_SAMPLE_COUNT_4_BIT, VK_ATTACHMENT_LOAD_OP_CLEAR,
       VK_ATTACHMENT_STORE_OP_STORE, VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_STORE,
       VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL}};
  VkAttachmentReference color = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkAttachmentReference input = {0, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  VkAttachmentReference depth = {1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
  // Attachment 1 read as an input by subpass 2, after subpass 0 used it for depth and stencil.
  VkAttachmentReference other = {1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL};
  VkSubpassDescription subs[3] = {
      {0, VK_PIPELINE_BIND_POINT_GRAPHICS, 0, nullptr, 1, &color, nullptr, &depth},
      {0, VK_PIPELINE_BIND_POINT_GRAPHICS, 1, &input, 1, &color},
      {0, VK_PIPELINE_BIND_POINT_GRAPHICS, 1, &other, 1, &color}};
  // Subpass 2, input 0, stencil only: this narrows an input whose format has both depth and
  // stencil.
  VkInputAttachmentAspectReference aspect = {2, 0, VK_IMAGE_ASPECT_STENCIL_BIT};
  VkRenderPassInputAttachmentAspectCreateInfo ai = {VK_STRUCTURE_TYPE_RENDER_PASS_INPUT_ATTACHMENT_ASPECT_CREATE_INFO,
                                                    nullptr, 1, &aspect};
  VkRenderPassCreateInfo info = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO, &ai, 0, 2, atts, 3, subs};
  VkRenderPass rp;
  ASSERT_EQ(vk_common_CreateRenderPass(dev, &info, nullptr, &rp), VK_SUCCESS);
  passes.push_back(rp);
  vk_render_pass *pass = vk_render_pass_from_handle(rp);
  EXPECT_FALSE(pass->is_multiview);
  // Without multiview the pass counts as having one view, so the view masks below are either 1 or
  // 0.
  EXPECT_EQ(pass->view_mask, 1u);
  // The combined depth/stencil layout is stored as one layout per aspect.
  EXPECT_EQ(pass->attachments[1].initial_layout, uint32_t(VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL));
  EXPECT_EQ(pass->attachments[1].initial_stencil_layout, uint32_t(VK_IMAGE_LAYOUT_STENCIL_ATTACHMENT_OPTIMAL));
  const vk_subpass *s = pass->subpasses;
  // Bit 0 stands for the single view. Attachment 0 is colour in all three subpasses, so its first
  // use is in subpass 0 and its last in subpass 2; these bits decide where load and store
  // operations apply.
  EXPECT_EQ(s[0].colors[0].first_use_views, 1u);
  EXPECT_EQ(s[0].colors[0].last_use_views, 0u);
  EXPECT_EQ(s[2].colors[0].first_use_views, 0u);
  EXPECT_EQ(s[2].colors[0].last_use_views, 1u);
  // Subpass 1 both writes and reads attachment 0, under two different layouts in the references.
  // An image can be in only one layout at a time, so both uses are replaced by the feedback loop
  // layout.
  EXPECT_EQ(s[1].colors[0].layout, uint32_t(VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT));
  EXPECT_EQ(s[1].inputs[0].layout, uint32_t(VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT));
  EXPECT_TRUE(s[1].pipeline_flags & 0x2000000u);
  // Maps a colour attachment to the input that reads it: colour 0 is input 0.
  EXPECT_EQ(s[1].color_input_indices[0], 0u);
  EXPECT_EQ(s[2].inputs[0].aspects, uint32_t(VK_IMAGE_ASPECT_STENCIL_BIT)) << "the aspect record wins";
  // The aspect record names subpass 2 only, so this input gets its aspect from the colour format.
  EXPECT_EQ(s[1].inputs[0].aspects, uint32_t(VK_IMAGE_ASPECT_COLOR_BIT));
  EXPECT_EQ(s[0].pipeline_rendering_info.depthAttachmentFormat, VK_FORMAT_D24_UNORM_S8_UINT);
  EXPECT_EQ(s[0].pipeline_rendering_info.pColorAttachmentFormats[0], VK_FORMAT_R8G8B8A8_UNORM);
  // The sample count comes from the attachments, as a pass description has no separate value for
  // it.
  EXPECT_EQ(s[0].inheritance_rendering_info.rasterizationSamples, VK_SAMPLE_COUNT_4_BIT);
  EXPECT_EQ(s[0].sample_count_info.depthStencilAttachmentSamples, VK_SAMPLE_COUNT_4_BIT);

  // A pipeline for subpass 0 reads its rendering description from the pass.
  VkGraphicsPipelineCreateInfo pci = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  pci.renderPass = rp;
  // Subpass 1 is the one with the feedback loop, so the results are compared with s[1].
  pci.subpass = 1;
  // Compares addresses: the function returns the pass's own struct, not a copy, so the pass has to
  // outlive any use of the result.
  EXPECT_EQ(vk_get_pipeline_rendering_create_info(&pci), &s[1].pipeline_rendering_info);
  EXPECT_EQ(vk_get_pipeline_rendering_flags(&pci), s[1].pipeline_flags);

  // Its pipeline state takes attachments and the feedback loop from the pass.
  VkPipelineShaderStageCreateInfo stages[2] = {
      {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_VERTEX_BIT},
      {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_FRAGMENT_BIT}};
  // Only the rasterization state and two shader stages are supplied; the attachment formats and
  // samples are left for the pass to provide.
  VkPipelineRasterizationStateCreateInfo rs = {VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  pci.stageCount = 2;
  pci.pStages = stages;
  pci.pRasterizationState = &rs;
  vk_graphics_pipeline_state state = {};
  // Backs the groups that state points to, so it is kept in the same scope while state is read.
  vk_graphics_pipeline_state_storage storage = {};
  ASSERT_EQ(vk_graphics_pipeline_state_fill(&device, &state, &pci, nullptr, nullptr, 0, &storage, nullptr,
                                            VK_SYSTEM_ALLOCATION_SCOPE_OBJECT, nullptr),
            VK_SUCCESS);
  ASSERT_NE(state.rp, nullptr);
  // A single bit, as subpass 1 has one colour attachment and no depth/stencil.
  EXPECT_EQ(state.rp->attachments, 0x1u);
  EXPECT_EQ(state.rp->color_attachment_samples[0], VK_SAMPLE_COUNT_4_BIT);
  // The same bit as in the subpass flags above, now carried into the pipeline although the create
  // info never sets it.
  EXPECT_TRUE(state.pipeline_flags & 0x2000000u);
  EXPECT_TRUE(state.api_feedback_loop);
  // The mapping follows from the subpass, since no input attachment information is chained to the
  // create info.
  EXPECT_EQ(state.ial->color_map[0], 0) << "colour 0 is read as input 0";
  EXPECT_EQ(state.ial->color_attachment_count, 1);
}

} // namespace

} // namespace render_pass_test
