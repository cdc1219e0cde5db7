// Render-pass objects, their tile-memory layout, framebuffers with
// multisampled temporaries, and dynamic rendering's internal pass, on devices
// of the simulated GPU.
#include <deque>
#include <random>
#include <vector>

#include "ko_cmd_fixture.h"
#include "vulkan/runtime/vk_format.h"
#include "zelphi/vulkan/ko_device_memory.h"
#include "zelphi/vulkan/ko_render_pass.h"

namespace render_pass_test {

namespace {

constexpr uint32_t UNUSED = VK_ATTACHMENT_UNUSED;
constexpr auto CLEAR = VK_ATTACHMENT_LOAD_OP_CLEAR;
constexpr auto LOAD = VK_ATTACHMENT_LOAD_OP_LOAD;
constexpr auto DONT_CARE = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
constexpr auto STORE = VK_ATTACHMENT_STORE_OP_STORE;
constexpr auto DISCARD = VK_ATTACHMENT_STORE_OP_DONT_CARE;
// NONE does not touch the attachment's memory at store time, while DONT_CARE lets the contents
// become undefined. The depth/stencil cases below depend on that difference to mean "keep what is
// there".
constexpr auto STORE_NONE = VK_ATTACHMENT_STORE_OP_NONE;

// A render-pass create info assembled piece by piece; layouts are GENERAL
// unless given, so no implicit dependency arises by accident.
struct PassBuilder {
  std::vector<VkAttachmentDescription2> atts;
  std::vector<VkSubpassDescription2> subs;
  // A deque does not relocate its existing elements when it grows at the end, so the pointers that
  // list() returns stay valid while further subpasses are added.
  std::deque<std::vector<VkAttachmentReference2>> refs;
  std::deque<VkSubpassDescriptionDepthStencilResolve> ds_resolves;
  std::vector<VkSubpassDependency2> deps;
  // Becomes the pNext of the create info. The builder only borrows it, so the chained struct has
  // to live until the pass has been created.
  const void *chain = nullptr;

  // Appends one attachment and returns its index, which is what sub() and the expectations use to
  // name it. The defaults describe a single-sampled attachment with no interest in stencil.
  uint32_t att(VkFormat f, VkAttachmentLoadOp load, VkAttachmentStoreOp store, uint32_t samples = 1,
               VkAttachmentLoadOp sload = DONT_CARE, VkAttachmentStoreOp sstore = DISCARD,
               VkImageLayout initial = VK_IMAGE_LAYOUT_GENERAL) {
    VkAttachmentDescription2 d = {VK_STRUCTURE_TYPE_ATTACHMENT_DESCRIPTION_2};
    d.format = f;
    d.samples = VkSampleCountFlagBits(samples);
    // For a depth/stencil format loadOp and storeOp govern depth alone, and stencil follows its
    // own pair, so the two aspects can be given conflicting wishes.
    d.loadOp = load, d.storeOp = store, d.stencilLoadOp = sload, d.stencilStoreOp = sstore;
    d.initialLayout = initial, d.finalLayout = VK_IMAGE_LAYOUT_GENERAL;
    atts.push_back(d);
    return uint32_t(atts.size() - 1);
  }
  // Turns attachment indices into a reference array that the builder owns. An index may be UNUSED,
  // which leaves a gap in the colour slots. An empty list gives a null pointer, which Vulkan reads
  // as "no resolves" for pResolveAttachments.
  const VkAttachmentReference2 *list(const std::vector<uint32_t> &a) {
    if (a.empty()) return nullptr;
    auto &v = refs.emplace_back();
    for (uint32_t i : a)
      v.push_back({VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, nullptr, i, VK_IMAGE_LAYOUT_GENERAL,
                   VK_IMAGE_ASPECT_COLOR_BIT});
    return v.data();
  }
  // The returned reference points into a vector and may dangle after the next sub() call, so
  // callers set pNext or viewMask on it in the same statement.
  VkSubpassDescription2 &sub(const std::vector<uint32_t> &colors, uint32_t ds = UNUSED,
                             const std::vector<uint32_t> &inputs = {}, const std::vector<uint32_t> &resolves = {}) {
    VkSubpassDescription2 s = {VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_2};
    s.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    s.colorAttachmentCount = uint32_t(colors.size());
    s.pColorAttachments = list(colors);
    // Vulkan has no separate count for resolves: a non-null array is read for colorAttachmentCount
    // entries, so a non-empty list must be as long as the colour list.
    s.pResolveAttachments = list(resolves);
    s.inputAttachmentCount = uint32_t(inputs.size());
    s.pInputAttachments = list(inputs);
    // Leaving the pointer null is how a subpass says that it has no depth/stencil attachment, so
    // UNUSED is not turned into a reference.
    if (ds != UNUSED) s.pDepthStencilAttachment = list({ds});
    subs.push_back(s);
    return subs.back();
  }
  void ds_resolve(VkSubpassDescription2 &s, uint32_t target) {
    ds_resolves.push_back({VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_DEPTH_STENCIL_RESOLVE, s.pNext,
                           VK_RESOLVE_MODE_SAMPLE_ZERO_BIT, VK_RESOLVE_MODE_SAMPLE_ZERO_BIT, list({target})});
    s.pNext = &ds_resolves.back();
  }
  // Access masks are left at zero; the tests that add a dependency vary the stages and, above all,
  // whether it is by region.
  void dep(uint32_t src, uint32_t dst, VkPipelineStageFlags s, VkPipelineStageFlags d, VkDependencyFlags flags) {
    VkSubpassDependency2 x = {VK_STRUCTURE_TYPE_SUBPASS_DEPENDENCY_2};
    x.srcSubpass = src, x.dstSubpass = dst, x.srcStageMask = s, x.dstStageMask = d, x.dependencyFlags = flags;
    deps.push_back(x);
  }
  // The result borrows the builder's arrays. Call it after the last change: a later att(), sub()
  // or dep() can move an array and leaves the counts stale.
  VkRenderPassCreateInfo2 info() const {
    return {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO_2, chain, 0, uint32_t(atts.size()), atts.data(),
            uint32_t(subs.size()), subs.data(), uint32_t(deps.size()), deps.data(), 0, nullptr};
  }
};

// Fixture that records the handles made through its helpers, so a test can drop them and leave the
// freeing to TearDown. Objects created by calling the driver directly must be destroyed by the
// test or pushed onto the matching list.
class KoRenderPass : public KoCmd {
protected:
  // Cleans up before the base class does, because destroying these objects still needs the device.
  void TearDown() override {
    if (dev) {
      // Users go before what they refer to: framebuffers before passes and views, and views before
      // their images.
      for (VkFramebuffer f : fbs) ko_DestroyFramebuffer(device(), f, nullptr);
      for (VkRenderPass p : passes) ko_DestroyRenderPass(device(), p, nullptr);
      for (VkImageView v : views) ko_DestroyImageView(device(), v, nullptr);
      for (VkImage i : images) ko_DestroyImage(device(), i, nullptr);
    }
    fbs.clear(), passes.clear(), views.clear(), images.clear();
    KoCmd::TearDown();
  }
  VkDevice device() const { return ko_device_to_handle(dev); }

  // Creates the pass, registers it for TearDown and returns the driver's own struct so that tests
  // can inspect its fields. EXPECT is used because a googletest ASSERT cannot return from a
  // function that yields a value.
  ko_render_pass *create(const PassBuilder &b) {
    const VkRenderPassCreateInfo2 info = b.info();
    VkRenderPass h = VK_NULL_HANDLE;
    EXPECT_EQ(ko_CreateRenderPass2(device(), &info, nullptr, &h), VK_SUCCESS);
    passes.push_back(h);
    return ko_render_pass_from_handle(h);
  }

  // Makes a one-level, one-layer 2D image with a view of the same format covering all its aspects.
  // No memory is bound here. Both handles are recorded, and a usage of 0 selects a default that
  // fits the format.
  VkImageView view(VkFormat f, uint32_t w, uint32_t h, uint32_t samples = 1, VkImageCreateFlags flags = 0,
                   VkImageUsageFlags usage = 0) {
    VkImageCreateInfo i = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    i.flags = flags;
    i.imageType = VK_IMAGE_TYPE_2D;
    i.format = f;
    i.extent = {w, h, 1};
    i.mipLevels = 1, i.arrayLayers = 1;
    i.samples = VkSampleCountFlagBits(samples);
    i.tiling = VK_IMAGE_TILING_OPTIMAL;
    const bool ds = vk_format_aspects(f) & (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT);
    // An explicit usage replaces the default entirely. The density-map views rely on this, since
    // their format would otherwise make them ordinary colour attachments.
    i.usage = usage ? usage
                    : (ds ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) |
                          VK_IMAGE_USAGE_SAMPLED_BIT;
    VkImage image = VK_NULL_HANDLE;
    EXPECT_EQ(ko_CreateImage(device(), &i, nullptr, &image), VK_SUCCESS);
    images.push_back(image);
    // The empty component mapping is the identity swizzle, whose enum value is zero, and the range
    // covers mip level 0 and array layer 0.
    VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO, nullptr, 0, image,
                                VK_IMAGE_VIEW_TYPE_2D, f, {}, {vk_format_aspects(f), 0, 1, 0, 1}};
    VkImageView v = VK_NULL_HANDLE;
    EXPECT_EQ(ko_CreateImageView(device(), &vi, nullptr, &v), VK_SUCCESS);
    views.push_back(v);
    return v;
  }

  std::vector<VkFramebuffer> fbs;
  std::vector<VkRenderPass> passes;
  std::vector<VkImageView> views;
  std::vector<VkImage> images;
};

// A pass of one subpass whose attachments are given directly.
struct HandPass {
  ko_render_pass pass = {};
  ko_subpass sub = {};
  std::vector<ko_render_pass_attachment> atts;
  // Wires up the pointers and counts at call time, since add() may move the attachment array. Call
  // it after the last add(); the pass then points into this object and must not outlive it.
  ko_render_pass *get() {
    pass.attachments = atts.data();
    pass.attachment_count = uint32_t(atts.size());
    pass.subpasses = &sub;
    pass.subpass_count = 1;
    // A zeroed field would name attachment 0 as the depth/stencil attachment, so UNUSED has to be
    // set explicitly.
    sub.depth_stencil_attachment = UNUSED;
    return &pass;
  }
  // cpp is the size of a pixel with all its samples, so callers multiply beforehand: a 16-byte
  // format at 4 samples is added with 64. The range first to last gives the subpasses during which
  // the attachment is live.
  void add(VkFormat f, uint32_t cpp, uint32_t samples = 1, uint32_t first = 0, uint32_t last = 0, bool gmem = true) {
    ko_render_pass_attachment a = {};
    a.format = f, a.cpp = cpp, a.samples = samples, a.first_subpass = first, a.last_subpass = last;
    a.in_tile_memory = gmem;
    atts.push_back(a);
  }
};

// Blocks of align bytes that one slot needs for the given pixels: rounded up to a multiple of m
// and not below m, even for zero pixels. With cpp 32 and shift 3, m is 4; 700 pixels at an align
// of 4096 take 22400 bytes, which is 6 blocks, rounded up to 8. The product is computed in 64
// bits, so large pixel counts do not wrap.
uint64_t blocks_for(uint32_t cpp, uint32_t shift, uint64_t pixels, uint32_t align) {
  const uint64_t m = std::max(1u, cpp >> shift);
  const uint64_t raw = (cpp * pixels + align - 1) / align;
  return std::max(m, (raw + m - 1) / m * m);
}

// Every attachment overlaps every other, so each one has its own slot (and
// D32S8 a second one of `samples` bytes); the budget is the largest pixel
// count whose blocks fit, found here by exhaustive search.
TEST_F(KoRenderPass, TileBudgetsEqualExhaustiveSearch) {
  const VkFormat formats[] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8_UNORM, VK_FORMAT_R16G16B16A16_SFLOAT,
                              VK_FORMAT_D32_SFLOAT_S8_UINT, VK_FORMAT_R32G32B32A32_SFLOAT};
  // Parallel to formats. The entry for D32_SFLOAT_S8_UINT counts depth alone, because its stencil
  // gets a slot of its own below.
  const uint32_t bytes[] = {4, 1, 8, 4, 16};
  for (const char *gpu : {"618", "740", "830"}) {
    SCOPED_TRACE(gpu);
    restart(gpu);
    // The engine is reseeded with a fixed value for each GPU, so the devices see the same sequence
    // of attachment mixes and a failing round can be reproduced.
    std::mt19937 rng(7);
    const zp_dev_info &info = *pdev->info;
    // Bytes in one block. It is computed from the device's own tile width and stays the same even
    // when the loop below doubles align_w.
    const uint32_t align = info.tile_align_w * info.tile_align_h * 8;
    for (int round = 0; round < 24; round++) {
      HandPass h;
      std::vector<uint32_t> slot_cpp;
      // The model of the driver's width rule starts here: shift sets how many blocks a slot must
      // take at least, and align_w is the tile width, widened for one-byte slots.
      uint32_t shift = 3, align_w = info.tile_align_w;
      const uint32_t n = 1 + rng() % 5;
      for (uint32_t i = 0; i < n; i++) {
        const uint32_t f = rng() % 5, samples = 1u << (rng() % 3);
        h.add(formats[f], bytes[f] * samples, samples);
        slot_cpp.push_back(bytes[f] * samples);
        uint32_t last_cpp = bytes[f] * samples;
        // The assignment inside the call matters: for D32S8 the width check on the next line looks
        // at the stencil slot's size instead of the depth slot's.
        if (formats[f] == VK_FORMAT_D32_SFLOAT_S8_UINT) slot_cpp.push_back(last_cpp = samples);
        // A one-byte slot doubles the width until it is a multiple of 64, and each doubling lowers
        // shift by one, halving the least block count of wide slots. From a width of 96, one such
        // slot gives 192 and shift 2, and further ones change nothing.
        if (last_cpp == 1 && align_w % 64) align_w *= 2, shift--;
      }
      ko_render_pass *pass = h.get();
      ko_render_pass_gmem_config(pass, pdev);
      EXPECT_EQ(pass->tile_align_width, align_w);
      // The division drops a remainder smaller than one block, since a slot cannot use part of a
      // block.
      const uint32_t blocks = pdev->gmem_budget[0] / align;
      // The blocks needed do not shrink as p grows, so once a pixel count fails every larger one
      // fails too, and counting upwards finds the true maximum.
      auto fits = [&](uint64_t p) {
        uint64_t used = 0;
        for (uint32_t c : slot_cpp) used += blocks_for(c, shift, p, align);
        return used <= blocks;
      };
      // Stays 0 when the least block counts alone exceed the budget, which is also the value
      // expected of the driver then. The limit of 1 << 24 bounds the loop.
      uint64_t best = 0;
      while (fits(best + 1) && best < (1u << 24)) best++;
      EXPECT_EQ(pass->tile_pixel_budget[0], best) << "round " << round;
      // Layout 1 is compared with the figure worked out from gmem_budget[0], so this holds as long
      // as both layouts give the same result on these devices. The case with a lowered
      // gmem_budget[1] below shows them differing.
      EXPECT_EQ(pass->tile_pixel_budget[1], best);
      // Every attachment's pixels fit between its offset and the next one's.
      uint32_t end = 0;
      // Walks the slots in attachment order, with end as the first byte not yet taken. Offsets
      // must match it exactly, so a gap fails just as an overlap does.
      for (const ko_render_pass_attachment &a : h.atts) {
        EXPECT_EQ(a.tile_offset[0], end);
        end = a.tile_offset[0] + uint32_t(blocks_for(a.cpp, shift, best, align) * align);
        EXPECT_GE(end - a.tile_offset[0], uint64_t(a.cpp) * best);
        if (a.format == VK_FORMAT_D32_SFLOAT_S8_UINT) {
          // Stencil has to follow its depth slot directly, before the next attachment's slot.
          EXPECT_EQ(a.tile_offset_stencil[0], end);
          end += uint32_t(blocks_for(a.samples, shift, best, align) * align);
        }
      }
      EXPECT_LE(end, pdev->gmem_budget[0]);
    }
  }
}

// Each scope below sets up one layout situation by hand or through the builder. Cases that alter
// device values put them back, because the later scopes use the same pdev.
TEST_F(KoRenderPass, TileMemoryCases) {
  start("740");
  {
    // Two colour attachments of subpasses 0 and 1 only share one slot.
    PassBuilder b;
    const uint32_t a0 = b.att(VK_FORMAT_R8G8B8A8_UNORM, CLEAR, STORE);
    const uint32_t a1 = b.att(VK_FORMAT_R8G8B8A8_UNORM, CLEAR, STORE);
    b.sub({a0});
    b.sub({a1});
    // The by-region flag is needed for a useful result: a dependency without it makes the tile
    // budget zero, as CreationEdgeCases checks, and there would be no layout to compare.
    b.dep(0, 1, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
          VK_DEPENDENCY_BY_REGION_BIT);
    ko_render_pass *pass = create(b);
    EXPECT_EQ(pass->attachments[0].tile_offset[0], 0u);
    EXPECT_EQ(pass->attachments[1].tile_offset[0], 0u);
    // Reference value: a pass with a single four-byte attachment. Equal budgets show that the
    // second attachment cost no tile memory, whereas two separate slots would have to split the
    // blocks.
    HandPass one;
    one.add(VK_FORMAT_R8G8B8A8_UNORM, 4);
    ko_render_pass_gmem_config(one.get(), pdev);
    EXPECT_EQ(pass->tile_pixel_budget[0], one.pass.tile_pixel_budget[0]);
  }
  {
    // A cpp-8 attachment takes the free cpp-16 slot when no cpp-8 one is free.
    HandPass h;
    // The lifetimes decide this case. The 16-byte attachment ends with subpass 0, the 4-byte one
    // stays live through subpass 1, and the 8-byte one begins in subpass 1, so the only slot free
    // by then is the 16-byte one.
    h.add(VK_FORMAT_R32G32B32A32_SFLOAT, 16, 1, 0, 0);
    h.add(VK_FORMAT_R8G8B8A8_UNORM, 4, 1, 0, 1);
    h.add(VK_FORMAT_R16G16B16A16_SFLOAT, 8, 1, 1, 1);
    ko_render_pass_gmem_config(h.get(), pdev);
    EXPECT_EQ(h.atts[2].tile_offset[0], h.atts[0].tile_offset[0]);
    EXPECT_NE(h.atts[1].tile_offset[0], h.atts[0].tile_offset[0]);
  }
  {
    // Nothing in tile memory: the whole budget.
    HandPass h;
    h.add(VK_FORMAT_R8G8B8A8_UNORM, 4, 1, 0, 0, false);
    ko_render_pass_gmem_config(h.get(), pdev);
    EXPECT_EQ(h.pass.tile_pixel_budget[0], 1048576u);
    EXPECT_EQ(h.pass.tile_pixel_budget[1], 1048576u);
    // No slot was made, so there is no smallest one, and the field holds the largest uint32_t
    // value.
    EXPECT_EQ(h.pass.min_slot_cpp, 0xffffffffu);
  }
  {
    // The minimum blocks fit layout 0 but not layout 1.
    const uint32_t saved = pdev->gmem_budget[1];
    const zp_dev_info &info = *pdev->info;
    const uint32_t align = info.tile_align_w * info.tile_align_h * 8;
    HandPass h;
    h.add(VK_FORMAT_R32G32B32A32_SFLOAT, 64, 4); // 8 blocks at least
    // The slot needs at least 64 >> 3 = 8 blocks whatever the pixel count, so a budget of 7 blocks
    // cannot hold it and layout 1 must report zero pixels.
    pdev->gmem_budget[1] = 7 * align;
    ko_render_pass_gmem_config(h.get(), pdev);
    // Restored before the checks, so the remaining cases run with the device's real budget
    // whatever the expectations yield.
    pdev->gmem_budget[1] = saved;
    EXPECT_GT(h.pass.tile_pixel_budget[0], 0u);
    EXPECT_EQ(h.pass.tile_pixel_budget[1], 0u);
  }
  {
    // A tile width of 16 with two one-byte attachments doubles twice.
    zp_dev_info *info = &pdev->dev_info;
    // The change below works only if the driver reads its limits from this very struct. If info
    // pointed elsewhere the edit would have no effect, so the test stops here.
    ASSERT_EQ(pdev->info, info);
    const uint32_t saved = info->tile_align_w;
    // The first one-byte slot takes the width from 16 to 32 and the second from 32 to 64, where
    // the doubling ends.
    info->tile_align_w = 16;
    HandPass h;
    h.add(VK_FORMAT_R8_UNORM, 1);
    h.add(VK_FORMAT_R8_UNORM, 1);
    ko_render_pass_gmem_config(h.get(), pdev);
    info->tile_align_w = saved;
    EXPECT_EQ(h.pass.tile_align_width, 64u);
    // shift 1: one block per two bytes of cpp, still at least one.
    EXPECT_GT(h.pass.tile_pixel_budget[0], 0u);
  }
}

// Each scope creates one small pass whose load, store, clear or dependency setup makes the driver
// depart from what the attachment descriptions literally ask for.
TEST_F(KoRenderPass, CreationEdgeCases) {
  start("740");
  {
    // Cleared but only read as an input: neither cleared nor loaded.
    PassBuilder b;
    const uint32_t in = b.att(VK_FORMAT_R8G8B8A8_UNORM, CLEAR, DISCARD);
    const uint32_t out = b.att(VK_FORMAT_R8G8B8A8_UNORM, DONT_CARE, STORE);
    b.sub({out}, UNUSED, {in});
    ko_render_pass *pass = create(b);
    EXPECT_EQ(pass->attachments[in].clear_mask, 0u);
    EXPECT_FALSE(pass->attachments[in].load);
    EXPECT_FALSE(pass->attachments[in].in_tile_memory);
  }
  {
    // A dependency that is not by region forces direct rendering.
    PassBuilder b;
    const uint32_t a = b.att(VK_FORMAT_R8G8B8A8_UNORM, CLEAR, STORE);
    b.sub({a});
    b.sub({a});
    // The zero at the end is the point of the case: without the by-region flag, subpass 1 may
    // depend on pixels outside its own tile, so subpass 0 must finish for the whole area first.
    b.dep(0, 1, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0);
    ko_render_pass *pass = create(b);
    // A budget of zero in both layouts is how a pass says that it cannot be rendered in tiles.
    EXPECT_EQ(pass->tile_pixel_budget[0], 0u);
    EXPECT_EQ(pass->tile_pixel_budget[1], 0u);
    // The dependency is stored as a barrier at the start of its destination subpass, with the
    // stage expressed as a synchronization2 flag.
    EXPECT_EQ(pass->subpasses[1].start_barrier.src_stage_mask, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT);
  }
  {
    // One plane holds both aspects: storing depth alone keeps stencil.
    PassBuilder b;
    const uint32_t ds = b.att(VK_FORMAT_D24_UNORM_S8_UINT, DONT_CARE, STORE, 1, DONT_CARE, STORE_NONE);
    b.sub({}, ds);
    ko_render_pass *pass = create(b);
    // Neither load op asks for a load, yet one is needed: writing the shared plane back also
    // writes stencil, and without loading it first the store would replace the kept stencil values
    // with whatever the tile held.
    EXPECT_TRUE(pass->attachments[ds].load);
    EXPECT_TRUE(pass->attachments[ds].store);
  }
  {
    // Initial layout UNDEFINED, first used in subpass 2: subpass 0 treats the
    // colour cache as stale.
    PassBuilder b;
    const uint32_t a0 = b.att(VK_FORMAT_R8G8B8A8_UNORM, CLEAR, STORE);
    const uint32_t a2 = b.att(VK_FORMAT_R8G8B8A8_UNORM, CLEAR, STORE, 1, DONT_CARE, DISCARD, VK_IMAGE_LAYOUT_UNDEFINED);
    b.sub({a0});
    b.sub({a0});
    b.sub({a2});
    ko_render_pass *pass = create(b);
    EXPECT_TRUE(pass->subpasses[0].start_barrier.incoherent_ccu_color);
    EXPECT_FALSE(pass->subpasses[0].start_barrier.incoherent_ccu_depth);
    // The layout change is an implicit dependency into subpass 2.
    EXPECT_EQ(pass->subpasses[2].start_barrier.dst_access_mask, 0x790u);
    // Subpass 0 uses an attachment whose layout stays GENERAL, and no dependency was declared, so
    // nothing adds an access to its barrier.
    EXPECT_EQ(pass->subpasses[0].start_barrier.dst_access_mask, 0u);
  }
  {
    // Multisampled rendering into a single-sampled attachment that is
    // cleared and stored: no unresolve, the added attachment clears, the
    // resolve stays.
    PassBuilder b;
    const uint32_t a = b.att(VK_FORMAT_R8G8B8A8_UNORM, CLEAR, STORE);
    VkMultisampledRenderToSingleSampledInfoEXT ms = {VK_STRUCTURE_TYPE_MULTISAMPLED_RENDER_TO_SINGLE_SAMPLED_INFO_EXT,
                                                     nullptr, VK_TRUE, VK_SAMPLE_COUNT_4_BIT};
    // The struct is chained through the returned reference before another sub() could move the
    // array, and ms stays in scope until create() has read it.
    b.sub({a}).pNext = &ms;
    ko_render_pass *pass = create(b);
    ASSERT_EQ(pass->attachment_count, 2u);
    EXPECT_EQ(pass->user_attachment_count, 1u);
    const ko_subpass &s = pass->subpasses[0];
    const ko_render_pass_attachment &added = pass->attachments[1];
    // The subpass now draws into the added attachment 1, and msrtss_source leads from there back
    // to the application's attachment 0.
    EXPECT_EQ(s.color_refs[0].attachment, 1u);
    EXPECT_EQ(added.samples, 4u);
    EXPECT_EQ(added.msrtss_source, 0u);
    EXPECT_EQ(added.clear_mask, 1u);
    EXPECT_TRUE(added.in_tile_memory);
    // The count covers the colour slot even though nothing is unresolved. The entry holds UNUSED,
    // which keeps the list indexed by colour slot.
    EXPECT_EQ(s.unresolve_count, 1u);
    EXPECT_EQ(s.unresolve_refs[0].attachment, UNUSED);
    EXPECT_EQ(s.resolve_refs[0].attachment, 0u);
    EXPECT_TRUE(added.is_resolve_source);
    // The clear has moved: attachment 0 no longer clears, and clear_redirect names the attachment
    // that does so in its place.
    EXPECT_EQ(pass->attachments[0].clear_mask, 0u);
    EXPECT_EQ(pass->attachments[0].clear_redirect, 1u);
    EXPECT_TRUE(pass->has_msrtss_attachments);
  }
  {
    // The same loaded: the added attachment (not loaded itself without the
    // don't-care option) keeps its unresolve from the attachment, or a
    // tiled pass would resolve samples nothing wrote.
    PassBuilder b;
    const uint32_t a = b.att(VK_FORMAT_R8G8B8A8_UNORM, LOAD, STORE);
    VkMultisampledRenderToSingleSampledInfoEXT ms = {VK_STRUCTURE_TYPE_MULTISAMPLED_RENDER_TO_SINGLE_SAMPLED_INFO_EXT,
                                                     nullptr, VK_TRUE, VK_SAMPLE_COUNT_4_BIT};
    b.sub({a}).pNext = &ms;
    ko_render_pass *pass = create(b);
    ASSERT_EQ(pass->attachment_count, 2u);
    const ko_subpass &s = pass->subpasses[0];
    EXPECT_FALSE(pass->attachments[1].load);
    EXPECT_EQ(pass->attachments[1].clear_mask, 0u);
    EXPECT_EQ(s.unresolve_refs[0].attachment, 0u);
    // The two ends of the copy: unresolve_refs gives the source, attachment 0, and this helper
    // gives the destination, the added attachment 1 that the subpass draws into. At the end the
    // resolve goes the opposite way, back into 0.
    EXPECT_EQ(ko_subpass_get_attachment_to_unresolve(&s, 0), 1u);
    EXPECT_EQ(s.resolve_refs[0].attachment, 0u);
  }
}

// Two subpasses cover the ways an input attachment can be backed: by tile memory when the pass
// renders to it, or by ordinary memory when the pass only reads it.
TEST_F(KoRenderPass, InputAttachmentsAndFeedback) {
  start("740");
  PassBuilder b;
  const uint32_t color = b.att(VK_FORMAT_R8G8B8A8_UNORM, CLEAR, STORE);
  const uint32_t depth = b.att(VK_FORMAT_D32_SFLOAT, CLEAR, DISCARD);
  const uint32_t outside = b.att(VK_FORMAT_R8G8B8A8_UNORM, LOAD, DISCARD);
  b.sub({color}, depth);
  // Subpass 1 reads what subpass 0 wrote, an attachment from memory, and
  // its own colour attachment (a feedback loop).
  const uint32_t out = b.att(VK_FORMAT_R8G8B8A8_UNORM, DONT_CARE, STORE);
  // The order of the inputs matters, since input_refs below is indexed by position in this list
  // and not by attachment number.
  b.sub({out}, depth, {color, outside, out, depth});
  b.dep(0, 1, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
        VK_DEPENDENCY_BY_REGION_BIT);
  ko_render_pass *pass = create(b);
  const ko_subpass &s = pass->subpasses[1];
  EXPECT_TRUE(s.input_refs[0].patch_input_gmem);  // written in subpass 0
  EXPECT_FALSE(s.input_refs[1].patch_input_gmem); // read from memory
  EXPECT_TRUE(s.input_refs[2].patch_input_gmem);  // written by this subpass
  EXPECT_TRUE(s.input_refs[3].patch_input_gmem);
  EXPECT_TRUE(s.invalidate_for_input);
  EXPECT_FALSE(pass->subpasses[0].invalidate_for_input);
  // Subpass 1 has both out and depth as render targets and as inputs, so both feedback flags are
  // set. Subpass 0 has no inputs and therefore no loop.
  EXPECT_TRUE(s.feedback_color);
  EXPECT_TRUE(s.feedback_depth);
  EXPECT_FALSE(pass->subpasses[0].feedback_color);
  EXPECT_EQ(pass->attachments[color].first_subpass, 0u);
  // Being read as an input in subpass 1 prolongs the attachment's life, so its tile memory cannot
  // be handed to an attachment that starts there.
  EXPECT_EQ(pass->attachments[color].last_subpass, 1u);
  EXPECT_FALSE(pass->attachments[outside].in_tile_memory);
  EXPECT_FALSE(pass->attachments[outside].load); // not in tile memory
  EXPECT_GT(pass->tile_pixel_budget[0], 0u);
  // Bandwidth: colour loads nothing and stores 4; the resolve-less pass
  // clears colour and depth in direct mode.
  EXPECT_EQ(pass->tiled_bandwidth_per_pixel, 4u + 4u);
  EXPECT_EQ(pass->direct_bandwidth_per_pixel, 4u + 4u);
}

TEST_F(KoRenderPass, DensityMapAndDebugFlags) {
  start("740");
  PassBuilder b;
  const uint32_t ms = b.att(VK_FORMAT_R8G8B8A8_UNORM, CLEAR, STORE, 4);
  const uint32_t fdm = b.att(VK_FORMAT_R8G8_UNORM, LOAD, DISCARD);
  b.sub({ms});
  VkRenderPassFragmentDensityMapCreateInfoEXT fi = {
      VK_STRUCTURE_TYPE_RENDER_PASS_FRAGMENT_DENSITY_MAP_CREATE_INFO_EXT, nullptr,
      {fdm, VK_IMAGE_LAYOUT_FRAGMENT_DENSITY_MAP_OPTIMAL_EXT}};
  b.chain = &fi;
  // The flag is added to the saved debug bits so that other settings stay in force. The refusal
  // message is expected in the log while PERF is set.
  ko_env.debug.store(saved_debug | KO_DEBUG_PERF);
  std::vector<std::string> lines;
  LogCapture log;
  // The capture is removed right after the one creation, so lines holds messages from that pass
  // alone.
  log.install(&lines);
  ko_render_pass *refused = create(b);
  log.remove();
  EXPECT_TRUE(refused->density_map_refused);
  EXPECT_FALSE(refused->uses_density_map);
  EXPECT_EQ(refused->density_map_attachment, UNUSED);
  EXPECT_TRUE(any_contains(lines, "Disabling fragment density map due to store of multisample attachment"));
  // Same builder, one change: with a single sample the cause of the refusal is gone. create()
  // calls info() again and so picks up the new value.
  b.atts[ms].samples = VK_SAMPLE_COUNT_1_BIT;
  ko_render_pass *used = create(b);
  EXPECT_TRUE(used->uses_density_map);
  EXPECT_EQ(used->density_map_attachment, fdm);
  // NOFDM wins over the map that is still chained here; further down, FDM turns the feature on for
  // a pass that chains no map at all.
  ko_env.debug.store(saved_debug | KO_DEBUG_NOFDM);
  EXPECT_FALSE(create(b)->uses_density_map);
  b.chain = nullptr;
  ko_env.debug.store(saved_debug | KO_DEBUG_FDM);
  EXPECT_TRUE(create(b)->uses_density_map);
  // With "dynamic" the common emulation makes and frees passes and
  // framebuffers.
  ko_env.debug.store(saved_debug | KO_DEBUG_DYNAMIC);
  const VkRenderPassCreateInfo2 info = b.info();
  VkRenderPass emulated = VK_NULL_HANDLE;
  // Created without the fixture's create(), which would treat the handle as the driver's own pass
  // type. The emulated objects are also destroyed before the debug flags are reset, so the same
  // path that made them frees them.
  ASSERT_EQ(ko_CreateRenderPass2(device(), &info, nullptr, &emulated), VK_SUCCESS);
  VkImageView v = view(VK_FORMAT_R8G8B8A8_UNORM, 16, 16, 4);
  VkImageView views2[2] = {v, view(VK_FORMAT_R8G8_UNORM, 16, 16, 1, 0, VK_IMAGE_USAGE_FRAGMENT_DENSITY_MAP_BIT_EXT)};
  VkFramebufferCreateInfo fbi = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, emulated, 2, views2, 16, 16, 1};
  VkFramebuffer fb = VK_NULL_HANDLE;
  ASSERT_EQ(ko_CreateFramebuffer(device(), &fbi, nullptr, &fb), VK_SUCCESS);
  ko_DestroyFramebuffer(device(), fb, nullptr);
  ko_DestroyRenderPass(device(), emulated, nullptr);
  ko_env.debug.store(saved_debug);
  VkExtent2D g;
  // There is no pass to consult, so the granularity must come from the device limits alone.
  ko_GetRenderAreaGranularity(device(), VK_NULL_HANDLE, &g);
  EXPECT_EQ(g.width, pdev->info->gmem_align_w);
  EXPECT_EQ(g.height, pdev->info->gmem_align_h);
}

// vkCmdBeginRendering's internal pass holds the same attachments as the
// render pass an application would create for it.
TEST_F(KoRenderPass, DynamicRenderingMatchesCreatedPass) {
  start("740");
  VkImageView color = view(VK_FORMAT_R8G8B8A8_UNORM, 64, 64, 4);
  VkImageView resolve = view(VK_FORMAT_R8G8B8A8_UNORM, 64, 64);
  VkImageView depth = view(VK_FORMAT_D24_UNORM_S8_UINT, 64, 64, 4);
  VkImageView fdm = view(VK_FORMAT_R8G8_UNORM, 16, 16, 1, 0, VK_IMAGE_USAGE_FRAGMENT_DENSITY_MAP_BIT_EXT);
  VkImageView single = view(VK_FORMAT_R8G8B8A8_UNORM, 64, 64);
  VkImageView single_depth = view(VK_FORMAT_D16_UNORM, 64, 64);

  struct Case {
    const char *name;
    bool msrtss;
  };
  // Both cases describe one rendering setup twice, once as VkRenderingInfo and once through the
  // builder, and then compare the two resulting passes field by field.
  for (const Case c : {Case{"resolve, depth/stencil, density map", false}, Case{"msrtss", true}}) {
    SCOPED_TRACE(c.name);
    PassBuilder b;
    VkRenderingAttachmentInfo ca[1] = {{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO}};
    VkRenderingAttachmentInfo da = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    VkRenderingInfo ri = {VK_STRUCTURE_TYPE_RENDERING_INFO};
    VkRenderingFragmentDensityMapAttachmentInfoEXT rf = {
        VK_STRUCTURE_TYPE_RENDERING_FRAGMENT_DENSITY_MAP_ATTACHMENT_INFO_EXT, nullptr, fdm,
        VK_IMAGE_LAYOUT_FRAGMENT_DENSITY_MAP_OPTIMAL_EXT};
    VkMultisampledRenderToSingleSampledInfoEXT ms = {VK_STRUCTURE_TYPE_MULTISAMPLED_RENDER_TO_SINGLE_SAMPLED_INFO_EXT,
                                                     nullptr, VK_TRUE, VK_SAMPLE_COUNT_4_BIT};
    ri.renderArea = {{0, 0}, {64, 64}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = ca;
    ca[0].loadOp = CLEAR, ca[0].storeOp = STORE;
    if (!c.msrtss) {
      ca[0].imageView = color;
      ca[0].resolveMode = VK_RESOLVE_MODE_AVERAGE_BIT;
      ca[0].resolveImageView = resolve;
      da.imageView = depth;
      da.loadOp = LOAD, da.storeOp = STORE;
      ri.pDepthAttachment = &da;
      ri.pNext = &rf;
      // The passes are compared index by index, so the builder must add attachments in the order
      // the dynamic pass uses: colour, its resolve, depth/stencil, density map.
      const uint32_t a0 = b.att(VK_FORMAT_R8G8B8A8_UNORM, CLEAR, STORE, 4);
      const uint32_t r0 = b.att(VK_FORMAT_R8G8B8A8_UNORM, DONT_CARE, STORE);
      // The rendering info gives no stencil attachment although the image has a stencil aspect.
      // The equivalent for a created pass is NONE for both stencil operations, since DONT_CARE
      // would allow the contents to be lost.
      const uint32_t d = b.att(VK_FORMAT_D24_UNORM_S8_UINT, LOAD, STORE, 4, VK_ATTACHMENT_LOAD_OP_NONE, STORE_NONE);
      const uint32_t f = b.att(VK_FORMAT_R8G8_UNORM, LOAD, DISCARD);
      b.sub({a0}, d, {}, {r0});
      // The density-map pass keeps no multisampled load or store, so the
      // map is refused in both alike.
      static VkRenderPassFragmentDensityMapCreateInfoEXT fi;
      // The struct is static because create() reads b.chain after this branch has closed, when an
      // ordinary local would already be gone.
      fi = {VK_STRUCTURE_TYPE_RENDER_PASS_FRAGMENT_DENSITY_MAP_CREATE_INFO_EXT, nullptr,
            {f, VK_IMAGE_LAYOUT_FRAGMENT_DENSITY_MAP_OPTIMAL_EXT}};
      b.chain = &fi;
    } else {
      ca[0].imageView = single;
      da.imageView = single_depth;
      da.loadOp = CLEAR, da.storeOp = STORE;
      ri.pDepthAttachment = &da;
      ri.pNext = &ms;
      const uint32_t a0 = b.att(VK_FORMAT_R8G8B8A8_UNORM, CLEAR, STORE);
      const uint32_t d = b.att(VK_FORMAT_D16_UNORM, CLEAR, STORE, 1, VK_ATTACHMENT_LOAD_OP_NONE, STORE_NONE);
      // The same struct is chained to the rendering info and to this subpass, so both sides ask
      // for 4 samples in exactly the same way.
      b.sub({a0}, d).pNext = &ms;
    }
    ko_render_pass *created = create(b);
    // The setup order is the pass first, then the framebuffer, then the multisampled temporaries;
    // the later steps take no pass argument and work from what is stored in the command buffer.
    ko_setup_dynamic_render_pass(cmd, &ri);
    ASSERT_NE(cmd->dynamic_rendering, nullptr);
    const ko_render_pass &dyn = cmd->dynamic_rendering->pass;
    // An assertion and not an expectation, because the loop below indexes both arrays with this
    // count.
    ASSERT_EQ(dyn.attachment_count, created->attachment_count);
    EXPECT_EQ(dyn.user_attachment_count, created->user_attachment_count);
    EXPECT_EQ(dyn.uses_density_map, created->uses_density_map);
    EXPECT_EQ(dyn.has_msrtss_attachments, created->has_msrtss_attachments);
    EXPECT_EQ(dyn.tile_pixel_budget[0], created->tile_pixel_budget[0]);
    EXPECT_EQ(dyn.tiled_bandwidth_per_pixel, created->tiled_bandwidth_per_pixel);
    EXPECT_EQ(dyn.direct_bandwidth_per_pixel, created->direct_bandwidth_per_pixel);
    for (uint32_t i = 0; i < dyn.attachment_count; i++) {
      SCOPED_TRACE(i);
      const ko_render_pass_attachment &x = dyn.attachments[i], &y = created->attachments[i];
      EXPECT_EQ(x.format, y.format);
      EXPECT_EQ(x.samples, y.samples);
      EXPECT_EQ(x.cpp, y.cpp);
      EXPECT_EQ(x.clear_mask, y.clear_mask);
      EXPECT_EQ(x.load, y.load);
      EXPECT_EQ(x.store, y.store);
      EXPECT_EQ(x.in_tile_memory, y.in_tile_memory);
      EXPECT_EQ(x.is_resolve_source, y.is_resolve_source);
      EXPECT_EQ(x.msrtss_source, y.msrtss_source);
      EXPECT_EQ(x.tile_offset[0], y.tile_offset[0]);
    }
    const ko_subpass &ds = dyn.subpasses[0], &cs = created->subpasses[0];
    EXPECT_EQ(ds.color_refs[0].attachment, cs.color_refs[0].attachment);
    EXPECT_EQ(ds.depth_stencil_attachment, cs.depth_stencil_attachment);
    EXPECT_EQ(ds.resolve_count, cs.resolve_count);
    for (uint32_t i = 0; i < ds.resolve_count; i++)
      EXPECT_EQ(ds.resolve_refs[i].attachment, cs.resolve_refs[i].attachment);
    EXPECT_EQ(ds.samples, cs.samples);
    // Local reads: the depth/stencil attachment, then every colour target.
    EXPECT_EQ(ds.input_count, (ds.depth_stencil_attachment != UNUSED ? 1u : 0u) + 1u);
    for (uint32_t i = 0; i < ds.input_count; i++) EXPECT_TRUE(ds.input_refs[i].patch_input_gmem);
    ko_setup_dynamic_framebuffer(cmd, &ri);
    EXPECT_EQ(cmd->dynamic_rendering->framebuffer.width, 64u);
    EXPECT_EQ(cmd->dynamic_rendering->framebuffer.layers, 1u);
    EXPECT_EQ(ko_setup_dynamic_msrtss(cmd), VK_SUCCESS);
    // Temporaries are recorded on the command buffer just for the msrtss case; the resolve case
    // brings its own multisampled images.
    EXPECT_EQ(cmd->msrtss_color_memories.size != 0, c.msrtss);
    EXPECT_EQ(cmd->msrtss_depth_memories.size != 0, c.msrtss);
    if (c.msrtss) {
      // The added attachments' views follow the application's.
      const ko_dynamic_rendering *dr = cmd->dynamic_rendering;
      // Indices 0 and 1 are the application's colour and depth views, so the added colour and
      // depth views land at 2 and 3.
      EXPECT_EQ(dr->views[2], &dr->msrtss_views[0]);
      EXPECT_EQ(dr->views[3], &dr->msrtss_views[1]);
      EXPECT_EQ(dr->msrtss_images[1].vk.samples, 4u);
    }
  }
}

// Counterpart to the refused map: with a single-sampled colour target the map is kept. The second
// half reuses the command buffer for inherited rendering state.
TEST_F(KoRenderPass, DensityMapAcceptedForDynamicRendering) {
  start("740");
  VkImageView color = view(VK_FORMAT_R8G8B8A8_UNORM, 64, 64);
  VkImageView fdm = view(VK_FORMAT_R8G8_UNORM, 16, 16, 1, 0, VK_IMAGE_USAGE_FRAGMENT_DENSITY_MAP_BIT_EXT);
  VkRenderingAttachmentInfo ca = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO, nullptr, color};
  ca.loadOp = CLEAR, ca.storeOp = STORE;
  VkRenderingFragmentDensityMapAttachmentInfoEXT rf = {
      VK_STRUCTURE_TYPE_RENDERING_FRAGMENT_DENSITY_MAP_ATTACHMENT_INFO_EXT, nullptr, fdm,
      VK_IMAGE_LAYOUT_FRAGMENT_DENSITY_MAP_OPTIMAL_EXT};
  VkRenderingInfo ri = {VK_STRUCTURE_TYPE_RENDERING_INFO, &rf, VK_RENDERING_PER_LAYER_FRAGMENT_DENSITY_BIT_VALVE,
                        {{0, 0}, {64, 64}}, 1, 0, 1, &ca};
  ko_setup_dynamic_render_pass(cmd, &ri);
  const ko_render_pass &pass = cmd->dynamic_rendering->pass;
  EXPECT_TRUE(pass.uses_density_map);
  EXPECT_TRUE(pass.per_layer_density);
  // The map is numbered after the one colour attachment. It is read from memory and not rendered
  // to, so it takes no tile memory and is not stored.
  ASSERT_EQ(pass.density_map_attachment, 1u);
  EXPECT_FALSE(pass.attachments[1].in_tile_memory);
  EXPECT_FALSE(pass.attachments[1].store);
  // Inherited rendering: one subpass, every colour attachment may skip tiles.
  const VkFormat formats[] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_UNDEFINED, VK_FORMAT_R8G8B8A8_SRGB};
  VkCommandBufferInheritanceRenderingInfo inh = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_RENDERING_INFO,
                                                 nullptr, 0, 0b11, 3, formats, VK_FORMAT_D16_UNORM,
                                                 VK_FORMAT_UNDEFINED, VK_SAMPLE_COUNT_2_BIT};
  // Rebuilds the pass in the same dynamic-rendering state, so the reference taken above now shows
  // the inherited pass and the checks below read through it.
  ko_setup_dynamic_inheritance(cmd, &inh);
  // The undefined format takes up a colour slot but gets no attachment, which leaves two colour
  // attachments and one for depth.
  EXPECT_EQ(pass.attachment_count, 3u);
  EXPECT_EQ(pass.view_count, 2u);
  EXPECT_TRUE(pass.attachments[0].cond_load_ok && pass.attachments[0].cond_store_ok);
  EXPECT_EQ(pass.subpasses[0].color_refs[1].attachment, UNUSED);
  // The mask counts colour slots, not attachments: the sRGB format sits in slot 2 and sets bit 2,
  // although its attachment index is 1.
  EXPECT_EQ(pass.subpasses[0].srgb_mask, 0b100u);
  EXPECT_EQ(pass.subpasses[0].depth_stencil_attachment, 2u);
  EXPECT_EQ(pass.attachments[2].samples, 2u);
}

// Framebuffers of passes with added multisampled attachments.
class KoFramebuffer : public KoRenderPass {
protected:
  // A pass rendering 4 samples into one single-sampled colour attachment
  // (and a depth attachment when asked).
  ko_render_pass *msrtss_pass(bool with_depth) {
    static VkMultisampledRenderToSingleSampledInfoEXT ms = {
        VK_STRUCTURE_TYPE_MULTISAMPLED_RENDER_TO_SINGLE_SAMPLED_INFO_EXT, nullptr, VK_TRUE, VK_SAMPLE_COUNT_4_BIT};
    PassBuilder b;
    const uint32_t c = b.att(VK_FORMAT_R8G8B8A8_UNORM, LOAD, STORE);
    const uint32_t d = with_depth ? b.att(VK_FORMAT_D16_UNORM, CLEAR, STORE) : UNUSED;
    b.sub({c}, d).pNext = &ms;
    return create(b);
  }
  // Creates a one-layer framebuffer and registers it for TearDown. The number of views passed is
  // the attachment count the driver sees, so it must cover the application's attachments and leave
  // out the added ones.
  ko_framebuffer *framebuffer(ko_render_pass *pass, uint32_t w, uint32_t h, const std::vector<VkImageView> &atts,
                              const void *chain = nullptr, VkFramebufferCreateFlags flags = 0) {
    VkFramebufferCreateInfo fi = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, chain, flags,
                                  ko_render_pass_to_handle(pass), uint32_t(atts.size()), atts.data(), w, h, 1};
    VkFramebuffer f = VK_NULL_HANDLE;
    EXPECT_EQ(ko_CreateFramebuffer(device(), &fi, nullptr, &f), VK_SUCCESS);
    fbs.push_back(f);
    return ko_framebuffer_from_handle(f);
  }
  // Destroys a framebuffer in mid-test so that reference counts can be checked. Dropping the
  // handle from fbs keeps TearDown from destroying it a second time.
  void destroy(ko_framebuffer *fb) {
    VkFramebuffer h = ko_framebuffer_to_handle(fb);
    ko_DestroyFramebuffer(device(), h, nullptr);
    std::erase(fbs, h);
  }
};

TEST_F(KoFramebuffer, TemporariesAreSharedAndReplaced) {
  start("740");
  // Taken before any framebuffer exists, so the last check can show that the temporaries gave back
  // everything they were charged.
  const uint64_t heap_before = pdev->heap.used.load();
  ko_render_pass *pass = msrtss_pass(true);
  // 4 samples of 4 bytes: 256x256 needs 1 MiB, 256x128 half of it.
  ko_framebuffer *a = framebuffer(pass, 256, 256, {view(VK_FORMAT_R8G8B8A8_UNORM, 256, 256),
                                                   view(VK_FORMAT_D16_UNORM, 256, 256)});
  ko_framebuffer *b = framebuffer(pass, 256, 128, {view(VK_FORMAT_R8G8B8A8_UNORM, 256, 128),
                                                   view(VK_FORMAT_D16_UNORM, 256, 128)});
  ASSERT_NE(a->msrtss_color_memory, nullptr);
  EXPECT_GE(a->msrtss_color_memory->size, 1u << 20);
  // The smaller framebuffer fits in the memory allocated for a, so it shares it and no second
  // allocation is made.
  EXPECT_EQ(b->msrtss_color_memory, a->msrtss_color_memory);
  EXPECT_EQ(b->msrtss_depth_memory, a->msrtss_depth_memory);
  // Three holders: the device, which keeps the current temporary for reuse, and the framebuffers a
  // and b.
  EXPECT_EQ(a->msrtss_color_memory->refcnt.load(), 3);
  EXPECT_GT(pdev->heap.used.load(), heap_before); // the depth temporary is charged
  ko_device_memory *first = a->msrtss_color_memory;
  ko_framebuffer *c = framebuffer(pass, 512, 256, {view(VK_FORMAT_R8G8B8A8_UNORM, 512, 256),
                                                   view(VK_FORMAT_D16_UNORM, 512, 256)});
  // 512x256 at 16 bytes per pixel needs 2 MiB, more than the existing temporary provides, so a
  // larger one takes its place.
  EXPECT_NE(c->msrtss_color_memory, first);
  EXPECT_EQ(dev->msrtss_color_temporary, c->msrtss_color_memory);
  // The device has moved its reference to the new memory, taking the count from 3 to 2. The older
  // framebuffers stay bound to the old memory, which must live as long as they do.
  EXPECT_EQ(first->refcnt.load(), 2); // a and b keep it
  EXPECT_EQ(a->msrtss_color_memory, first);
  // The added views sit after the application's, bound in the temporaries.
  ASSERT_EQ(a->attachment_count, 4u);
  EXPECT_EQ(a->attachments[2], &a->msrtss_views[0]);
  EXPECT_EQ(a->msrtss_images[0].iova, first->iova);
  EXPECT_EQ(a->msrtss_images[0].vk.samples, 4u);
  destroy(a);
  destroy(b);
  destroy(c);
  // With the framebuffers gone the device's own reference remains, so the temporary outlives its
  // users until it is released explicitly.
  EXPECT_EQ(dev->msrtss_color_temporary->refcnt.load(), 1);
  // Drops the device's references. The heap can return to its starting figure only after this,
  // since the temporaries are still charged until then.
  ko_finish_msrtss_temporaries(dev);
  EXPECT_EQ(pdev->heap.used.load(), heap_before);
}

TEST_F(KoFramebuffer, PlainAndImagelessFramebuffers) {
  start("740");
  PassBuilder b;
  const uint32_t c = b.att(VK_FORMAT_R8G8B8A8_UNORM, CLEAR, STORE);
  b.sub({c});
  ko_framebuffer *plain = framebuffer(create(b), 64, 64, {view(VK_FORMAT_R8G8B8A8_UNORM, 64, 64)});
  EXPECT_EQ(plain->msrtss_color_memory, nullptr);
  EXPECT_EQ(plain->msrtss_depth_memory, nullptr);
  // Checked before the multisampled pass below is used, while nothing has yet asked the device for
  // a temporary.
  EXPECT_EQ(dev->msrtss_color_temporary, nullptr);
  EXPECT_EQ(plain->lrz_fdm_extra.width, -1);

  ko_render_pass *pass = msrtss_pass(false);
  const VkFormat f = VK_FORMAT_R8G8B8A8_UNORM;
  VkFramebufferAttachmentImageInfo ii = {VK_STRUCTURE_TYPE_FRAMEBUFFER_ATTACHMENT_IMAGE_INFO, nullptr, 0,
                                         VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, 64, 64, 1, 1, &f};
  VkFramebufferAttachmentsCreateInfo ai = {VK_STRUCTURE_TYPE_FRAMEBUFFER_ATTACHMENTS_CREATE_INFO, nullptr, 1, &ii};
  // Imageless creation gives a count of 1 but no view array; the chained image description
  // supplies what the views would have told the driver. The framebuffer() helper derives both
  // count and pointer from a vector, so the call is made directly.
  VkFramebufferCreateInfo fi = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, &ai, VK_FRAMEBUFFER_CREATE_IMAGELESS_BIT,
                                ko_render_pass_to_handle(pass), 1, nullptr, 64, 64, 1};
  VkFramebuffer h = VK_NULL_HANDLE;
  ASSERT_EQ(ko_CreateFramebuffer(device(), &fi, nullptr, &h), VK_SUCCESS);
  fbs.push_back(h);
  ko_framebuffer *imageless = ko_framebuffer_from_handle(h);
  // An imageless framebuffer holds no application views, so the added view comes first, unlike the
  // ordinary framebuffers above, where it follows them.
  EXPECT_EQ(imageless->attachments[0], &imageless->msrtss_views[0]);
  EXPECT_EQ(imageless->msrtss_count, 1u);
  EXPECT_NE(imageless->msrtss_color_memory, nullptr);
  // Too few attachments for the pass is refused, not read past.
  VkFramebufferCreateInfo bad = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0,
                                 ko_render_pass_to_handle(pass), 0, nullptr, 64, 64, 1};
  VkFramebuffer none = VK_NULL_HANDLE;
  EXPECT_NE(ko_CreateFramebuffer(device(), &bad, nullptr, &none), VK_SUCCESS);
  EXPECT_EQ(none, VK_NULL_HANDLE);
  // So is an imageless one whose attachment descriptions run short.
  ai.attachmentImageInfoCount = 0;
  EXPECT_NE(ko_CreateFramebuffer(device(), &fi, nullptr, &none), VK_SUCCESS);
  EXPECT_EQ(none, VK_NULL_HANDLE);
}

} // namespace

namespace {

// A secondary continuing a render pass takes the inherited pass and subpass
// (or builds its own from inherited rendering info) before it records.
TEST_F(KoRenderPass, ContinuingSecondaryTakesItsPass) {
  start("740");
  PassBuilder b;
  const uint32_t c = b.att(VK_FORMAT_R8G8B8A8_SRGB, CLEAR, STORE);
  const uint32_t d = b.att(VK_FORMAT_D24_UNORM_S8_UINT, CLEAR, STORE);
  b.sub({c});
  // Colour slot 0 is left unused so that slot and attachment numbers differ: attachment 0 sits in
  // slot 1, and the inherited state below has to follow the slot.
  b.sub({UNUSED, c}, d).viewMask = 0b101;
  ko_render_pass *pass = create(b);
  VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                    VK_COMMAND_BUFFER_LEVEL_SECONDARY, 1};
  VkCommandBuffer h;
  ASSERT_EQ(dev->vk.dispatch_table.AllocateCommandBuffers(device(), &ai, &h), VK_SUCCESS);
  // Subpass 1 is the interesting one to inherit, as it has the gap, the depth/stencil attachment
  // and the view mask.
  VkCommandBufferInheritanceInfo inh = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO, nullptr,
                                        ko_render_pass_to_handle(pass), 1};
  VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                 VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT, &inh};
  ASSERT_EQ(ko_BeginCommandBuffer(h, &bi), VK_SUCCESS);
  ko_cmd_buffer *sec = ko_cmd_buffer_from_handle(h);
  EXPECT_EQ(sec->state.pass, pass);
  EXPECT_EQ(sec->state.subpass, &pass->subpasses[1]);
  // The low bits mark colour slots, so slot 1 gives 0b10 and the empty slot 0 gives nothing. The
  // format here has both depth and stencil and sets both high bits, while the stencil-only case
  // below sets just 0x200.
  EXPECT_EQ(sec->state.vk_rp.attachments, 0b10u | 0x100 | 0x200);
  EXPECT_EQ(sec->state.vk_rp.color_attachment_formats[1], uint32_t(VK_FORMAT_R8G8B8A8_SRGB));
  EXPECT_EQ(sec->state.vk_rp.depth_attachment_format, uint32_t(VK_FORMAT_D24_UNORM_S8_UINT));
  EXPECT_EQ(sec->state.vk_mv.view_mask, 0b101u);
  EXPECT_TRUE(sec->state.dirty & KO_CMD_DIRTY_SUBPASS_CONTINUATION);
  EXPECT_NE(sec->fdm_patchpoints_ctx, nullptr);
  // Secondaries continue passes through render-pass state, and end there.
  EXPECT_EQ(ko_EndCommandBuffer(h), VK_SUCCESS);

  // An inherited subpass that does not exist is an error, not a read past
  // the pass.
  inh.subpass = 2;
  EXPECT_NE(ko_BeginCommandBuffer(h, &bi), VK_SUCCESS);
  // Inherited rendering info: the command buffer's own pass.
  const VkFormat f = VK_FORMAT_R16G16B16A16_SFLOAT;
  VkCommandBufferInheritanceRenderingInfo ri = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_RENDERING_INFO, nullptr,
                                                0, 0, 1, &f, VK_FORMAT_UNDEFINED, VK_FORMAT_S8_UINT,
                                                VK_SAMPLE_COUNT_4_BIT};
  // Reassigning the whole struct also clears the render pass and subpass, so the chained rendering
  // info is the sole source for the state.
  inh = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO, &ri};
  ASSERT_EQ(ko_BeginCommandBuffer(h, &bi), VK_SUCCESS);
  // The pass lives in the command buffer's own dynamic-rendering state, and the previously
  // inherited one must no longer be referenced.
  EXPECT_EQ(sec->state.pass, &sec->dynamic_rendering->pass);
  EXPECT_EQ(sec->state.vk_rp.attachments, 0b1u | 0x200);
  EXPECT_EQ(sec->state.vk_rp.color_attachment_samples[0], 4u);
  // Eight bytes per sample times 4 samples: cpp counts the whole pixel.
  EXPECT_EQ(sec->dynamic_rendering->pass.attachments[0].cpp, 32u);
}

} // namespace

} // namespace render_pass_test
