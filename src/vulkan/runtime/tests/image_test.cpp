// Values the image, view, buffer and buffer-view bases derive from their
// create infos, and the layout helpers.
#include <gtest/gtest.h>

#include "runtime_fixture.h"
#include "vulkan/runtime/vk_image.h"
#include "vulkan/vk_android_native_buffer.h"

namespace image_test {

namespace {

// Gives the tests images and views on the device from RuntimeFixture. Images are owned by the
// fixture and live until TearDown, while views are handed out as plain copies.
class ImageBase : public RuntimeFixture {
protected:
  VkImageCreateInfo image_info(VkImageType type, VkFormat format, VkExtent3D extent, uint32_t levels = 1,
                               uint32_t layers = 1) {
    // Fields not set below stay zero, which means no chained records, no create flags, optimal
    // tiling and an undefined initial layout. Tests that need a chain or another usage edit the
    // returned struct before passing it to make_image.
    VkImageCreateInfo info = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = type;
    info.format = format;
    info.extent = extent;
    info.mipLevels = levels;
    info.arrayLayers = layers;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    return info;
  }

  vk_image *make_image(const VkImageCreateInfo &info) {
    auto *image = static_cast<vk_image *>(vk_image_create(&device, &info, nullptr, sizeof(vk_image)));
    // Registering the image here makes TearDown destroy it, so a test must not destroy it itself.
    images.push_back(image);
    return image;
  }

  // Returns the derived view state by value. With the default arguments the view covers the
  // remaining levels and layers from the given base, and VK_FORMAT_UNDEFINED leaves the choice of
  // format to vk_image_view_init.
  vk_image_view view(vk_image *image, VkImageViewType type, VkImageAspectFlags aspects, uint32_t base_level = 0,
                     uint32_t base_layer = 0, uint32_t layers = VK_REMAINING_ARRAY_LAYERS,
                     VkFormat format = VK_FORMAT_UNDEFINED, const void *next = nullptr) {
    VkImageViewCreateInfo info = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO, next};
    info.image = vk_image_to_handle(image);
    info.viewType = type;
    info.format = format;
    info.subresourceRange = {aspects, base_level, VK_REMAINING_MIP_LEVELS, base_layer, layers};
    vk_image_view v = {};
    vk_image_view_init(&device, &v, &info);
    // The object base is finished before the copy is returned, so the caller may read the derived
    // fields but must not use the result as a live view object or finish it again.
    vk_object_base_finish(&v.base);
    return v;
  }

  void TearDown() override {
    // Destroying an image needs the device, so this loop has to run before the base class tears
    // its state down.
    for (vk_image *i : images) vk_image_destroy(&device, nullptr, i);
    RuntimeFixture::TearDown();
  }

  std::vector<vk_image *> images;
};

// Dimensions that the image type lacks are forced to 1, whatever the create info says. {9, 5, 7}
// becomes 9x1x1 for 1D and 9x5x1 for 2D, and only 3D keeps the depth of 7.
TEST_F(ImageBase, ExtentFollowsImageType) {
  vk_image *i1 = make_image(image_info(VK_IMAGE_TYPE_1D, VK_FORMAT_R8G8B8A8_UNORM, {9, 5, 7}));
  EXPECT_EQ(i1->extent.width, 9u);
  EXPECT_EQ(i1->extent.height, 1u);
  EXPECT_EQ(i1->extent.depth, 1u);
  vk_image *i2 = make_image(image_info(VK_IMAGE_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, {9, 5, 7}));
  EXPECT_EQ(i2->extent.height, 5u);
  EXPECT_EQ(i2->extent.depth, 1u);
  vk_image *i3 = make_image(image_info(VK_IMAGE_TYPE_3D, VK_FORMAT_R8G8B8A8_UNORM, {9, 5, 7}));
  EXPECT_EQ(i3->extent.depth, 7u);
  EXPECT_EQ(i3->base.type, VK_OBJECT_TYPE_IMAGE);
  // With no chained record to supply a modifier, this is the value the field starts with.
  EXPECT_EQ(i3->drm_format_modifier, 0x00FFFFFFFFFFFFFFull);
  EXPECT_EQ(i3->aspects, (uint32_t)VK_IMAGE_ASPECT_COLOR_BIT);
  // A colour format has no stencil aspect, so stencil_usage stays zero instead of copying the
  // general usage.
  EXPECT_EQ(i3->stencil_usage, 0u);
  EXPECT_EQ(i3->ahb_format, 1u); // R8G8B8A8_UNORM
}

// The chain is built from its tail: ext points to flags2, which points to stencil, and the create
// info points to ext. Each record must take effect wherever it sits in the chain.
TEST_F(ImageBase, ChainedRecordsOverrideTheCreateInfo) {
  VkImageCreateInfo info = image_info(VK_IMAGE_TYPE_2D, VK_FORMAT_D24_UNORM_S8_UINT, {64, 64, 1});
  info.usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  VkImageStencilUsageCreateInfo stencil = {VK_STRUCTURE_TYPE_IMAGE_STENCIL_USAGE_CREATE_INFO, nullptr,
                                           VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT};
  // This flag is bit 32, which the 32-bit flags field of VkImageCreateInfo can't hold. Storing
  // create_flags in anything narrower than 64 bits would turn it into zero.
  VkImageCreateFlags2CreateInfoKHR flags2 = {VK_STRUCTURE_TYPE_IMAGE_CREATE_FLAGS_2_CREATE_INFO_KHR, &stencil,
                                             0x100000000ull};
  VkExternalMemoryImageCreateInfo ext = {VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO, &flags2,
                                         VK_EXTERNAL_MEMORY_HANDLE_TYPE_ANDROID_HARDWARE_BUFFER_BIT_ANDROID};
  info.pNext = &ext;
  vk_image *image = make_image(info);
  EXPECT_EQ(image->create_flags, 0x100000000ull);
  EXPECT_EQ(image->aspects, (uint32_t)(VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT));
  EXPECT_EQ(image->stencil_usage, (uint64_t)VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
  EXPECT_EQ(image->android_buffer_type, (uint32_t)VK_ANDROID_BUFFER_HARDWARE);

  // Views: stencil alone takes the stencil usage, both aspects the intersection.
  vk_image_view s = view(image, VK_IMAGE_VIEW_TYPE_2D, VK_IMAGE_ASPECT_STENCIL_BIT);
  EXPECT_EQ(s.view_format, (uint32_t)VK_FORMAT_S8_UINT);
  EXPECT_EQ(s.usage, (uint64_t)VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
  vk_image_view d = view(image, VK_IMAGE_VIEW_TYPE_2D, VK_IMAGE_ASPECT_DEPTH_BIT);
  EXPECT_EQ(d.view_format, (uint32_t)VK_FORMAT_X8_D24_UNORM_PACK32);
  EXPECT_EQ(d.usage, info.usage);
  vk_image_view ds = view(image, VK_IMAGE_VIEW_TYPE_2D, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT);
  EXPECT_EQ(ds.view_format, (uint32_t)VK_FORMAT_D24_UNORM_S8_UINT);
  // The image usage is attachment plus sampled and the stencil usage is attachment only. A view of
  // both aspects may do only what both allow, so the sampled bit drops out.
  EXPECT_EQ(ds.usage, (uint64_t)VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);

  // Later Android records win: a native buffer over the hardware-buffer bit.
  VkNativeBufferANDROID anb = {VK_STRUCTURE_TYPE_NATIVE_BUFFER_ANDROID, &ext};
  // The native-buffer record is now at the head of the chain, with the external-memory record
  // behind it. It must still win, so the result doesn't follow from which record comes last in the
  // chain.
  info.pNext = &anb;
  EXPECT_EQ(make_image(info)->android_buffer_type, (uint32_t)VK_ANDROID_BUFFER_NATIVE);
}

// The create info leaves the format undefined, and the external format number is taken as the
// VkFormat. Aspects must be computed after that replacement, otherwise they would be those of
// VK_FORMAT_UNDEFINED, which are zero.
TEST_F(ImageBase, ExternalFormatReplacesTheFormat) {
  VkImageCreateInfo info = image_info(VK_IMAGE_TYPE_2D, VK_FORMAT_UNDEFINED, {16, 16, 1});
  VkExternalFormatANDROID ext = {VK_STRUCTURE_TYPE_EXTERNAL_FORMAT_ANDROID, nullptr,
                                 VK_FORMAT_G8_B8R8_2PLANE_420_UNORM};
  info.pNext = &ext;
  vk_image *image = make_image(info);
  EXPECT_EQ(image->format, (uint32_t)VK_FORMAT_G8_B8R8_2PLANE_420_UNORM);
  EXPECT_EQ(image->aspects, (uint32_t)(VK_IMAGE_ASPECT_PLANE_0_BIT | VK_IMAGE_ASPECT_PLANE_1_BIT));
  EXPECT_EQ(image->ahb_format, 0u);
  // A colour view of a two-plane image covers both planes.
  EXPECT_EQ(view(image, VK_IMAGE_VIEW_TYPE_2D, VK_IMAGE_ASPECT_COLOR_BIT).aspects, image->aspects);
}

TEST_F(ImageBase, ViewExtentsLevelsAndSlices) {
  vk_image *img = make_image(image_info(VK_IMAGE_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, {100, 60, 1}, 7, 4));
  vk_image_view v = view(img, VK_IMAGE_VIEW_TYPE_2D_ARRAY, VK_IMAGE_ASPECT_COLOR_BIT, 3, 1);
  // Level 3 shifts each side right by three and rounds down: 100 becomes 12 and 60 becomes 7. The
  // remaining counts resolve to 7 - 3 = 4 levels and 4 - 1 = 3 layers.
  EXPECT_EQ(v.extent.width, 12u);
  EXPECT_EQ(v.extent.height, 7u);
  EXPECT_EQ(v.extent.depth, 1u);
  EXPECT_EQ(v.level_count, 4u);
  EXPECT_EQ(v.layer_count, 3u);
  EXPECT_EQ(v.format, (uint32_t)VK_FORMAT_R8G8B8A8_UNORM);
  // The component mapping was left at zero, which is IDENTITY, and the view stores it resolved to
  // the actual channel for each position.
  EXPECT_EQ(v.swizzle[0], VK_COMPONENT_SWIZZLE_R);
  EXPECT_EQ(v.swizzle[3], VK_COMPONENT_SWIZZLE_A);

  vk_image *small = make_image(image_info(VK_IMAGE_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, {4, 4, 1}, 4));
  vk_image_view sv = view(small, VK_IMAGE_VIEW_TYPE_2D, VK_IMAGE_ASPECT_COLOR_BIT, 3);
  // Shifting 4 right by three gives 0, so this covers the clamp that keeps each side at 1 or more.
  EXPECT_EQ(sv.extent.width, 1u);
  EXPECT_EQ(sv.extent.height, 1u);

  // An uncompressed view of a 4x4-block image counts blocks.
  vk_image *bc = make_image(image_info(VK_IMAGE_TYPE_2D, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, {10, 10, 1}));
  vk_image_view bv = view(bc, VK_IMAGE_VIEW_TYPE_2D, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1, VK_FORMAT_R32G32_UINT);
  // Each texel of the R32G32_UINT view stands for one 8-byte BC1 block. Partial blocks count, so
  // 10 texels over 4 round up to 3.
  EXPECT_EQ(bv.extent.width, 3u);
  EXPECT_EQ(bv.extent.height, 3u);
  EXPECT_EQ(bv.extent.depth, 1u);

  // A 2D-array view of a 3D image sees the base level's slices as layers.
  vk_image *vol = make_image(image_info(VK_IMAGE_TYPE_3D, VK_FORMAT_R8G8B8A8_UNORM, {32, 32, 16}, 2));
  vk_image_view av = view(vol, VK_IMAGE_VIEW_TYPE_2D_ARRAY, VK_IMAGE_ASPECT_COLOR_BIT, 1, 2);
  // Level 1 of a volume 16 deep has 8 slices, and starting at slice 2 leaves 6. The base layer
  // therefore also becomes the storage slice offset.
  EXPECT_EQ(av.layer_count, 6u);
  EXPECT_EQ(av.storage_slice_offset, 2u);
  EXPECT_EQ(av.storage_slice_count, 6u);
  // A 3D view with a sliced record.
  VkImageViewSlicedCreateInfoEXT sliced = {VK_STRUCTURE_TYPE_IMAGE_VIEW_SLICED_CREATE_INFO_EXT, nullptr, 3,
                                           VK_REMAINING_3D_SLICES_EXT};
  vk_image_view tv =
      view(vol, VK_IMAGE_VIEW_TYPE_3D, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1, VK_FORMAT_UNDEFINED, &sliced);
  EXPECT_EQ(tv.storage_slice_offset, 3u);
  // At level 0 there are 16 slices, so "remaining" from offset 3 resolves to 13.
  EXPECT_EQ(tv.storage_slice_count, 13u);
  vk_image_view plain = view(vol, VK_IMAGE_VIEW_TYPE_3D, VK_IMAGE_ASPECT_COLOR_BIT, 1, 0, 1);
  EXPECT_EQ(plain.storage_slice_offset, 0u);
  // Without a sliced record a 3D view covers the whole depth of its base level, here 16 >> 1 = 8.
  EXPECT_EQ(plain.storage_slice_count, 8u);
}

TEST_F(ImageBase, DriverInternalViewKeepsItsAspectsAndFormat) {
  vk_image *image = make_image(image_info(VK_IMAGE_TYPE_2D, VK_FORMAT_D24_UNORM_S8_UINT, {8, 8, 1}));
  VkImageViewCreateInfo info = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  // With this flag the requested format and aspect are kept as given. Without it, a depth view of
  // this image format is expected to report X8_D24_UNORM_PACK32, as in the chained-records test.
  // The view helper sets no flags, so this view is built by hand and has to finish its own base.
  info.flags = VK_IMAGE_VIEW_CREATE_DRIVER_INTERNAL_BIT_ZUNA;
  info.image = vk_image_to_handle(image);
  info.viewType = VK_IMAGE_VIEW_TYPE_2D;
  info.format = VK_FORMAT_R32_UINT;
  info.subresourceRange = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
  vk_image_view v = {};
  vk_image_view_init(&device, &v, &info);
  EXPECT_EQ(v.view_format, (uint32_t)VK_FORMAT_R32_UINT);
  EXPECT_EQ(v.aspects, (uint32_t)VK_IMAGE_ASPECT_DEPTH_BIT);
  vk_object_base_finish(&v.base);
}

TEST_F(ImageBase, BufferAndBufferView) {
  VkBufferCreateInfo info = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, 1024,
                             VK_BUFFER_USAGE_STORAGE_BUFFER_BIT};
  auto *buffer = static_cast<vk_buffer *>(vk_buffer_create(&device, &info, nullptr, sizeof(vk_buffer)));
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->address_flags, 0x6u);
  EXPECT_EQ(buffer->memory_flags, 0u);

  VkBufferViewCreateInfo vi = {VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO, nullptr, 0, vk_buffer_to_handle(buffer),
                               VK_FORMAT_R8G8B8A8_UNORM, 256, VK_WHOLE_SIZE};
  auto *view = static_cast<vk_buffer_view *>(vk_buffer_view_create(&device, &vi, nullptr, sizeof(vk_buffer_view)));
  ASSERT_NE(view, nullptr);
  // VK_WHOLE_SIZE resolves to what is left after the offset, 1024 - 256 = 768 bytes. At 4 bytes
  // per R8G8B8A8 texel that makes 192 elements.
  EXPECT_EQ(view->range, 768u);
  EXPECT_EQ(view->elements, 192u);
  vk_buffer_view_destroy(&device, nullptr, view);
  // Formats without a description count bytes.
  vi.format = VK_FORMAT_UNDEFINED;
  // The offset of 256 is still set from the first view. With an explicit range the offset does not
  // reduce the count, so 100 bytes give 100 elements.
  vi.range = 100;
  view = static_cast<vk_buffer_view *>(vk_buffer_view_create(&device, &vi, nullptr, sizeof(vk_buffer_view)));
  EXPECT_EQ(view->elements, 100u);
  vk_buffer_view_destroy(&device, nullptr, view);
  vk_buffer_destroy(&device, nullptr, buffer);

  // Both flag words are derived from the create flags and the usage taken together, so each row
  // changes the two at once. The buffer size carries over from the info above.
  struct {
    VkBufferCreateFlags flags;
    VkBufferUsageFlags usage;
    uint32_t address, memory;
  } const cases[] = {
      {VK_BUFFER_CREATE_SPARSE_BINDING_BIT, VK_BUFFER_USAGE_TRANSFORM_FEEDBACK_BUFFER_BIT_EXT, 0x10, 0x2},
      {VK_BUFFER_CREATE_PROTECTED_BIT, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, 0x3, 0x4},
  };
  for (const auto &c : cases) {
    info.flags = c.flags;
    info.usage = c.usage;
    buffer = static_cast<vk_buffer *>(vk_buffer_create(&device, &info, nullptr, sizeof(vk_buffer)));
    EXPECT_EQ(buffer->address_flags, c.address) << c.flags;
    EXPECT_EQ(buffer->memory_flags, c.memory) << c.flags;
    vk_buffer_destroy(&device, nullptr, buffer);
  }
}

TEST(ImageLayouts, ReadOnlyAndAspectSplits) {
  EXPECT_TRUE(vk_image_layout_is_read_only(VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_IMAGE_ASPECT_COLOR_BIT));
  EXPECT_FALSE(vk_image_layout_is_read_only(VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_ASPECT_COLOR_BIT));
  // A mixed layout can be read-only for one aspect and writable for the other, so the answer
  // depends on the aspect passed in and not on the layout alone.
  EXPECT_TRUE(vk_image_layout_is_read_only(VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_STENCIL_ATTACHMENT_OPTIMAL,
                                           VK_IMAGE_ASPECT_DEPTH_BIT));
  EXPECT_FALSE(vk_image_layout_is_read_only(VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_STENCIL_ATTACHMENT_OPTIMAL,
                                            VK_IMAGE_ASPECT_STENCIL_BIT));
  EXPECT_TRUE(vk_image_layout_is_read_only(VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_STENCIL_READ_ONLY_OPTIMAL,
                                           VK_IMAGE_ASPECT_STENCIL_BIT));
  EXPECT_EQ(vk_image_layout_depth_only(VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_STENCIL_READ_ONLY_OPTIMAL),
            VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL);
  EXPECT_EQ(vk_image_layout_stencil_only(VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_STENCIL_READ_ONLY_OPTIMAL),
            VK_IMAGE_LAYOUT_STENCIL_READ_ONLY_OPTIMAL);
  // GENERAL has no separate depth and stencil halves, so splitting it returns it unchanged.
  EXPECT_EQ(vk_image_layout_stencil_only(VK_IMAGE_LAYOUT_GENERAL), VK_IMAGE_LAYOUT_GENERAL);

  // The first attachment has no stencil aspect and the second one does. The lookups below read the
  // format to tell them apart.
  VkAttachmentDescription2 atts[2] = {};
  atts[0].format = VK_FORMAT_D32_SFLOAT;
  atts[1].format = VK_FORMAT_D32_SFLOAT_S8_UINT;
  atts[1].initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  atts[1].finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL;
  VkAttachmentReference2 ref = {VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, nullptr, 0,
                                VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
  // Attachment 0 is depth only, so its stencil layout is undefined even though the reference names
  // a combined depth-stencil layout.
  EXPECT_EQ(vk_att_ref_stencil_layout(&ref, atts), VK_IMAGE_LAYOUT_UNDEFINED);
  ref.attachment = 1;
  // With stencil present and no chained record, the reference's own layout is returned as it
  // stands, without being split into a stencil-only layout.
  EXPECT_EQ(vk_att_ref_stencil_layout(&ref, atts), VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
  VkAttachmentReferenceStencilLayout sl = {VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_STENCIL_LAYOUT, nullptr,
                                           VK_IMAGE_LAYOUT_STENCIL_READ_ONLY_OPTIMAL};
  ref.pNext = &sl;
  EXPECT_EQ(vk_att_ref_stencil_layout(&ref, atts), VK_IMAGE_LAYOUT_STENCIL_READ_ONLY_OPTIMAL);
  // The unused marker must be tested before atts is indexed, because its value is far outside the
  // array. It also takes precedence over the stencil record still chained to the reference.
  ref.attachment = VK_ATTACHMENT_UNUSED;
  EXPECT_EQ(vk_att_ref_stencil_layout(&ref, atts), VK_IMAGE_LAYOUT_UNDEFINED);
  // The second argument selects the final layout when true and the initial one when false. Until a
  // stencil record is chained, the description's combined layout is returned whole.
  EXPECT_EQ(vk_att_desc_stencil_layout(&atts[1], true), VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL);
  VkAttachmentDescriptionStencilLayout dsl = {VK_STRUCTURE_TYPE_ATTACHMENT_DESCRIPTION_STENCIL_LAYOUT, nullptr,
                                              VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_STENCIL_ATTACHMENT_OPTIMAL};
  atts[1].pNext = &dsl;
  EXPECT_EQ(vk_att_desc_stencil_layout(&atts[1], false), VK_IMAGE_LAYOUT_GENERAL);
  EXPECT_EQ(vk_att_desc_stencil_layout(&atts[1], true), VK_IMAGE_LAYOUT_STENCIL_ATTACHMENT_OPTIMAL);
  EXPECT_EQ(vk_att_desc_stencil_layout(&atts[0], true), VK_IMAGE_LAYOUT_UNDEFINED);
}

} // namespace

} // namespace image_test
