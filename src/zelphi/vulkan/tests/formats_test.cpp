// Format capabilities on one GPU of each generation: the hardware codes,
// the features of each tiling, the modifier lists and the image limits.
#include <cstring>
#include <string>

#include "ko_gpu_fixture.h"
#include "zelphi/layout/zpl6_formats.h"
#include "zelphi/layout/zpl_layout.h"
#include "zelphi/vulkan/ko_formats.h"

namespace formats_test {

namespace {

class KoFormats : public KoGpu {
protected:
  // Each test that queries a device calls this before using pdev_handle. The messenger is
  // registered once the instance exists, and it gets the address of log, so the driver's messages
  // can later be searched with any_contains.
  void open_gpu(const char *gpu) {
    open_instance(gpu);
    ASSERT_EQ(add_log_messenger(instance, &log), VK_SUCCESS);
  }

  // Drops the instance so that the next open_gpu may pick another GPU.
  void reopen() {
    // The order matters: the old instance goes down first, then the handle and the gathered
    // messages are cleared, and SetUp runs last. Without log.clear() a message from the previous
    // GPU could satisfy a check made on the next one.
    TearDown();
    instance = VK_NULL_HANDLE;
    log.clear();
    SetUp();
  }

  // Chains the 64-bit structure behind the 32-bit one and returns the 64-bit masks. Each call also
  // checks in passing that the two optimal masks agree, so every test using this helper covers the
  // legacy path too.
  VkFormatProperties3 features(VkFormat f) {
    VkFormatProperties3 p3 = {VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_3};
    VkFormatProperties2 p = {VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_2, &p3};
    ko_GetPhysicalDeviceFormatProperties2(pdev_handle, f, &p);
    // The legacy mask can carry only bits 0 to 30. Bits from 31 up, such as the depth comparison
    // bit, exist only in the 64-bit flags, so they are masked off before the comparison.
    EXPECT_EQ(p.formatProperties.optimalTilingFeatures, VkFormatFeatureFlags(p3.optimalTilingFeatures & 0x7fffffff));
    return p3;
  }

  // Limits of a query, filled with 0xff first so that a refusal shows
  // whether it zeroed them.
  VkResult limits(VkPhysicalDeviceImageFormatInfo2 info, VkImageFormatProperties *out, void *chain = nullptr) {
    // chain is hung on the output structure, while inputs such as the modifier or external memory
    // info are chained through info.pNext. info is taken by value, but the structures it points to
    // are shared with the caller.
    VkImageFormatProperties2 p = {VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2, chain};
    memset(&p.imageFormatProperties, 0xff, sizeof(p.imageFormatProperties));
    const VkResult r = ko_GetPhysicalDeviceImageFormatProperties2(pdev_handle, &info, &p);
    *out = p.imageFormatProperties;
    // The limits are copied out on failure as well, so a caller can compare them with zero after a
    // refusal.
    return r;
  }

  // The common starting point of the image queries: 2D, optimal tiling, no create flags. Tests
  // change single fields afterwards. Only the chain pointer is stored, so the chained structure
  // must outlive the query, and later edits to it take effect in the next one.
  static VkPhysicalDeviceImageFormatInfo2 info2d(VkFormat f, VkImageUsageFlags usage, const void *chain = nullptr) {
    return {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2, chain, f, VK_IMAGE_TYPE_2D,
            VK_IMAGE_TILING_OPTIMAL, usage, 0};
  }

  std::vector<std::string> log;
};

// These are plain table lookups that need no device, so the test never calls open_gpu.
TEST_F(KoFormats, HardwareCodesAndSwaps) {
  // For one and the same format the swap depends on the tile mode and on the last argument: linear
  // gives 1, TILE6_3 gives 0, and TILE6_3 with the last argument true gives 1 again.
  const ko_native_format linear = ko6_format_color(PIPE_FORMAT_B8G8R8A8_UNORM, TILE6_LINEAR, false);
  EXPECT_EQ(linear.fmt, 48);
  EXPECT_EQ(linear.swap, 1);
  EXPECT_EQ(ko6_format_color(PIPE_FORMAT_B8G8R8A8_UNORM, TILE6_3, false).swap, 0);
  EXPECT_EQ(ko6_format_color(PIPE_FORMAT_B8G8R8A8_UNORM, TILE6_3, true).swap, 1);
  EXPECT_EQ(ko6_format_texture(PIPE_FORMAT_X24S8_UINT, TILE6_3, false).swap, 3);
  // Here the format code itself, not just the swap, changes with the tile mode: 12 when linear and
  // 10 when tiled. A caller must therefore pass the tile mode the image really has.
  EXPECT_EQ(ko6_format_texture(PIPE_FORMAT_A1R5G5B5_UNORM, TILE6_LINEAR, false).fmt, 12);
  EXPECT_EQ(ko6_format_texture(PIPE_FORMAT_A1R5G5B5_UNORM, TILE6_3, false).fmt, 10);
  EXPECT_EQ(ko6_format_vtx(PIPE_FORMAT_R64_UINT).fmt, 255);
  EXPECT_EQ(ko6_format_vtx(PIPE_FORMAT_R32G32B32_FLOAT).fmt, 116);
  int supported = 0;
  // Sums the supported flags over the whole table. The fixed total catches an entry dropped or
  // added by accident, so a deliberate change to the table has to change this number as well.
  for (uint32_t f = 0; f < PIPE_FORMAT_COUNT; f++) supported += zpl6_format_table[f].supported;
  EXPECT_EQ(supported, 289);
}

TEST_F(KoFormats, UbwcClassesAndFormatLists) {
  // Zeroed, so ubwc_unorm_snorm_int_compatible starts out false. The first two checks depend on
  // that, and the same list is asked about again once the flag is on.
  zp_dev_info info = {};
  const VkFormat unorm_srgb[] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SRGB};
  const VkFormat unorm_uint[] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UINT};
  VkImageFormatListCreateInfo list = {VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO, nullptr, 2, unorm_srgb};
  EXPECT_TRUE(ko6_mutable_format_list_ubwc_compatible(&info, &list));
  // The list keeps a pointer to the array, so swapping the pointer is enough to test the other
  // pair. UNORM with SRGB passes without the flag, while UNORM with UINT needs it.
  list.pViewFormats = unorm_uint;
  EXPECT_FALSE(ko6_mutable_format_list_ubwc_compatible(&info, &list));
  info.ubwc_unorm_snorm_int_compatible = true;
  EXPECT_TRUE(ko6_mutable_format_list_ubwc_compatible(&info, &list));
  list.viewFormatCount = 1;
  EXPECT_TRUE(ko6_mutable_format_list_ubwc_compatible(&info, &list));
  // Vulkan treats a list with viewFormatCount 0 as if no list were given, so it has to give the
  // same answer as the null pointer below: false, even though the flag is still on.
  list.viewFormatCount = 0;
  EXPECT_FALSE(ko6_mutable_format_list_ubwc_compatible(&info, &list));
  EXPECT_FALSE(ko6_mutable_format_list_ubwc_compatible(&info, nullptr));
}

TEST_F(KoFormats, FeatureEdgeCases) {
  // Every check in the loop body is an EXPECT, so one failing feature does not keep the loop from
  // reaching reopen() and trying the remaining GPUs. SCOPED_TRACE names the GPU in each failure.
  for (const char *gpu : {"618", "740", "830"}) {
    SCOPED_TRACE(gpu);
    open_gpu(gpu);
    // 24-bit blocks: fetchable, never an image.
    VkFormatProperties3 p = features(VK_FORMAT_R8G8B8_UNORM);
    EXPECT_EQ(p.linearTilingFeatures, 0u);
    EXPECT_EQ(p.optimalTilingFeatures, 0u);
    // Compared for equality, not as a subset: a further buffer feature on this format would fail
    // the test.
    EXPECT_EQ(p.bufferFeatures, VK_FORMAT_FEATURE_2_VERTEX_BUFFER_BIT | VK_FORMAT_FEATURE_2_UNIFORM_TEXEL_BUFFER_BIT);

    p = features(VK_FORMAT_R8G8B8A8_UNORM);
    // Only a subset is demanded here. The check masks p with want, so further optimal features may
    // appear without breaking it.
    const VkFormatFeatureFlags2 want = VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_2_COLOR_ATTACHMENT_BIT |
                                       VK_FORMAT_FEATURE_2_STORAGE_IMAGE_BIT | VK_FORMAT_FEATURE_2_BLIT_SRC_BIT |
                                       VK_FORMAT_FEATURE_2_HOST_IMAGE_TRANSFER_BIT;
    EXPECT_EQ(p.optimalTilingFeatures & want, want);
    EXPECT_TRUE(p.bufferFeatures & VK_FORMAT_FEATURE_2_ACCELERATION_STRUCTURE_VERTEX_BUFFER_BIT_KHR);

    // Shared-exponent colour renders from A7XX on.
    p = features(VK_FORMAT_E5B9G9R9_UFLOAT_PACK32);
    // strcmp gives 0 only for "618", so the attachment bit must be absent there and present on
    // both 740 and 830.
    EXPECT_EQ(bool(p.optimalTilingFeatures & VK_FORMAT_FEATURE_2_COLOR_ATTACHMENT_BIT), strcmp(gpu, "618") != 0);

    p = features(VK_FORMAT_D24_UNORM_S8_UINT);
    EXPECT_TRUE(p.optimalTilingFeatures & VK_FORMAT_FEATURE_2_DEPTH_STENCIL_ATTACHMENT_BIT);
    // This bit lies above bit 31, so it can only be seen through the 64-bit structure that
    // features() returns.
    EXPECT_TRUE(p.optimalTilingFeatures & VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_DEPTH_COMPARISON_BIT);
    EXPECT_FALSE(p.linearTilingFeatures & VK_FORMAT_FEATURE_2_DEPTH_STENCIL_ATTACHMENT_BIT);
    EXPECT_FALSE(p.optimalTilingFeatures & VK_FORMAT_FEATURE_2_STORAGE_IMAGE_BIT);
    EXPECT_EQ(p.bufferFeatures, 0u);
    // Stricter than the check on D24S8 above: for this format the whole linear mask must be empty,
    // not just the attachment bit.
    EXPECT_EQ(features(VK_FORMAT_D32_SFLOAT_S8_UINT).linearTilingFeatures, 0u);

    // 16-bit blocks with three or four channels: no storage, buffers only
    // as uniform texel buffers.
    p = features(VK_FORMAT_R5G6B5_UNORM_PACK16);
    EXPECT_FALSE(p.optimalTilingFeatures & VK_FORMAT_FEATURE_2_STORAGE_IMAGE_BIT);
    // The allowed bit is masked out before comparing with zero, so the test passes whether or not
    // the uniform texel buffer feature is reported, and fails on any other buffer feature.
    EXPECT_EQ(p.bufferFeatures & ~VK_FORMAT_FEATURE_2_UNIFORM_TEXEL_BUFFER_BIT, 0u);

    // A 4:2:0 two-plane format samples with YCbCr conversion, no buffers.
    p = features(VK_FORMAT_G8_B8R8_2PLANE_420_UNORM);
    EXPECT_TRUE(p.optimalTilingFeatures & VK_FORMAT_FEATURE_2_COSITED_CHROMA_SAMPLES_BIT);
    EXPECT_EQ(p.bufferFeatures, 0u);
    EXPECT_TRUE(features(VK_FORMAT_R8_UINT).optimalTilingFeatures &
                VK_FORMAT_FEATURE_2_FRAGMENT_SHADING_RATE_ATTACHMENT_BIT_KHR);
    // VK_FORMAT_UNDEFINED has to yield an empty mask, so the query must cope with a format that
    // has no hardware code.
    EXPECT_EQ(features(VK_FORMAT_UNDEFINED).optimalTilingFeatures, 0u);
    reopen();
  }
}

// The compressed families against the features that announce them, over
// every format of each family: a family whose feature is on offers every
// format with what the Vulkan rules require of it, a family whose feature
// is off reports no features and no image of it.
TEST_F(KoFormats, CompressedFamiliesAgreeWithTheirFeatures) {
  for (const char *gpu : {"630", "702", "740", "830"}) {
    SCOPED_TRACE(gpu);
    open_gpu(gpu);
    // A reference into the device of the current instance. It is valid only until reopen() at the
    // end of the iteration, and the next round binds a new one.
    const vk_features &f = pdev->vk.supported_features;
    const struct {
      const char *family;
      bool on;
      // Both ends are inclusive. The loop below walks the raw enum values, which works because
      // Vulkan numbers each of these families without gaps: 16 BC, 10 ETC2 and EAC, 28 ASTC LDR
      // and 14 ASTC HDR formats.
      uint32_t first, last;
    } families[] = {
        {"BC", f.textureCompressionBC, VK_FORMAT_BC1_RGB_UNORM_BLOCK, VK_FORMAT_BC7_SRGB_BLOCK},
        {"ETC2", f.textureCompressionETC2, VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK, VK_FORMAT_EAC_R11G11_SNORM_BLOCK},
        {"ASTC LDR", f.textureCompressionASTC_LDR, VK_FORMAT_ASTC_4x4_UNORM_BLOCK, VK_FORMAT_ASTC_12x12_SRGB_BLOCK},
        {"ASTC HDR", f.textureCompressionASTC_HDR, VK_FORMAT_ASTC_4x4_SFLOAT_BLOCK,
         VK_FORMAT_ASTC_12x12_SFLOAT_BLOCK},
    };
    // All of these bits must be present at once, which is why the check masks p and compares with
    // the full set. A plain test for non-zero would pass with just one of them.
    const VkFormatFeatureFlags2 required = VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_2_BLIT_SRC_BIT |
                                           VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_FILTER_LINEAR_BIT |
                                           VK_FORMAT_FEATURE_2_TRANSFER_SRC_BIT | VK_FORMAT_FEATURE_2_TRANSFER_DST_BIT;
    for (const auto &fam : families)
      for (uint32_t v = fam.first; v <= fam.last; v++) {
        const VkFormat format = VkFormat(v);
        SCOPED_TRACE(std::string(fam.family) + " " + std::to_string(v));
        const VkFormatProperties3 p = features(format);
        VkImageFormatProperties limit;
        // The image query runs for each format along with the feature query, so the two entry
        // points cannot disagree about whether a family is supported.
        const VkResult r = limits(info2d(format, VK_IMAGE_USAGE_SAMPLED_BIT), &limit);
        if (fam.on) {
          EXPECT_EQ(p.optimalTilingFeatures & required, required);
          EXPECT_EQ(r, VK_SUCCESS);
        } else {
          // The OR of the three masks is zero only if each of them is zero.
          EXPECT_EQ(p.linearTilingFeatures | p.optimalTilingFeatures | p.bufferFeatures, 0u);
          EXPECT_EQ(r, VK_ERROR_FORMAT_NOT_SUPPORTED);
        }
      }
    reopen();
  }
}

// Walks through Vulkan's two-call pattern: a null array returns the count, then an array with its
// capacity returns the entries and the number written. One list structure is reused, so its count
// must be set again before each call.
TEST_F(KoFormats, ModifierListOrderAndCapacity) {
  open_gpu("740");
  VkDrmFormatModifierProperties2EXT mods[3] = {};
  VkDrmFormatModifierPropertiesList2EXT list = {VK_STRUCTURE_TYPE_DRM_FORMAT_MODIFIER_PROPERTIES_LIST_2_EXT};
  VkFormatProperties2 p = {VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_2, &list};
  ko_GetPhysicalDeviceFormatProperties2(pdev_handle, VK_FORMAT_R8G8B8A8_UNORM, &p);
  ASSERT_EQ(list.drmFormatModifierCount, 2u);
  list.pDrmFormatModifierProperties = mods;
  // The capacity is deliberately one more than the two entries on offer. Reading 2 afterwards
  // shows that the call writes back the number of entries filled rather than leaving the capacity
  // in place.
  list.drmFormatModifierCount = 3;
  ko_GetPhysicalDeviceFormatProperties2(pdev_handle, VK_FORMAT_R8G8B8A8_UNORM, &p);
  ASSERT_EQ(list.drmFormatModifierCount, 2u);
  EXPECT_EQ(mods[0].drmFormatModifier, KO_DRM_FORMAT_MOD_LINEAR);
  // The order is part of the check: linear comes first, compressed second. The truncated call
  // further down relies on the compressed entry being the one left out.
  EXPECT_EQ(mods[1].drmFormatModifier, KO_DRM_FORMAT_MOD_QCOM_COMPRESSED);
  EXPECT_EQ(mods[1].drmFormatModifierPlaneCount, 1u);
  EXPECT_NE(mods[1].drmFormatModifierTilingFeatures, 0u);
  list.drmFormatModifierCount = 1;
  // Clears the second slot left over from the previous call. With a capacity of 1, a compressed
  // modifier turning up there would mean a write past the given capacity.
  mods[1] = {};
  ko_GetPhysicalDeviceFormatProperties2(pdev_handle, VK_FORMAT_R8G8B8A8_UNORM, &p);
  EXPECT_EQ(list.drmFormatModifierCount, 1u);
  EXPECT_EQ(mods[1].drmFormatModifier, 0u);

  // The 32-bit list carries only the legacy feature bits; 8-bit formats
  // without 8-bit UBWC offer no compressed modifier.
  VkDrmFormatModifierPropertiesEXT legacy[2] = {};
  // The older list is a different structure with its own entry type, so it needs its own array. It
  // replaces list in the chain of p, with room for two entries although only one is expected.
  VkDrmFormatModifierPropertiesListEXT list1 = {VK_STRUCTURE_TYPE_DRM_FORMAT_MODIFIER_PROPERTIES_LIST_EXT, nullptr, 2,
                                                legacy};
  p.pNext = &list1;
  ko_GetPhysicalDeviceFormatProperties2(pdev_handle, VK_FORMAT_S8_UINT, &p);
  EXPECT_EQ(list1.drmFormatModifierCount, 1u);
  EXPECT_EQ(legacy[0].drmFormatModifier, KO_DRM_FORMAT_MOD_LINEAR);
}

TEST_F(KoFormats, ImageLimitsAndSampleCounts) {
  // counts is a mask in which each bit stands for the sample count of its own value: 0x7 is 1, 2
  // and 4 samples, and 0xf adds 8. On the 740 the 128-bit float format stops at 4, while the
  // 32-bit colour format reaches 8.
  const struct {
    const char *gpu;
    VkFormat f;
    VkSampleCountFlags counts;
  } rows[] = {
      {"618", VK_FORMAT_R8G8B8A8_UNORM, 0x7},
      {"740", VK_FORMAT_R8G8B8A8_UNORM, 0xf},
      {"740", VK_FORMAT_R32G32B32A32_SFLOAT, 0x7},
      {"830", VK_FORMAT_D24_UNORM_S8_UINT, 0xf},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.gpu);
    open_gpu(r.gpu);
    VkImageFormatProperties p;
    ASSERT_EQ(limits(info2d(r.f, VK_IMAGE_USAGE_SAMPLED_BIT), &p), VK_SUCCESS);
    EXPECT_EQ(p.sampleCounts, r.counts);
    EXPECT_EQ(p.maxExtent.width, 16384u);
    EXPECT_EQ(p.maxArrayLayers, 2048u);
    // The limit is 4294967295 bytes, one below 4 GiB. The cast keeps the comparison in 64 bits,
    // the width of the field.
    EXPECT_EQ(p.maxResourceSize, uint64_t(UINT32_MAX));
    // Storage images are single-sampled.
    if (r.f == VK_FORMAT_R8G8B8A8_UNORM) {
      ASSERT_EQ(limits(info2d(r.f, VK_IMAGE_USAGE_STORAGE_BIT), &p), VK_SUCCESS);
      EXPECT_EQ(p.sampleCounts, VK_SAMPLE_COUNT_1_BIT);
    }
    reopen();
  }

  open_gpu("740");
  VkImageFormatProperties p;
  auto info = info2d(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT);
  // Only the type changes from the 2D query. A 3D image trades layers for depth: one layer, up to
  // 2048 slices, and no multisampling.
  info.type = VK_IMAGE_TYPE_3D;
  ASSERT_EQ(limits(info, &p), VK_SUCCESS);
  EXPECT_EQ(p.maxArrayLayers, 1u);
  EXPECT_EQ(p.maxExtent.depth, 2048u);
  EXPECT_EQ(p.sampleCounts, VK_SAMPLE_COUNT_1_BIT);

  // Refusals zero the limits: a 3D depth image, a usage without its
  // feature, a linear depth attachment.
  VkImageFormatProperties zero = {};
  // info still has the 3D type from the query above, so changing the format alone makes this the
  // 3D depth image.
  info.format = VK_FORMAT_D16_UNORM;
  EXPECT_EQ(limits(info, &p), VK_ERROR_FORMAT_NOT_SUPPORTED);
  // limits() fills the structure with 0xff first, so zeros here must have been written by the
  // refused query. Comparing the raw bytes works because the structure has no padding: 24 bytes of
  // 32-bit fields, then one 64-bit field.
  EXPECT_EQ(memcmp(&p, &zero, sizeof(p)), 0);
  EXPECT_EQ(limits(info2d(VK_FORMAT_R8G8B8A8_UINT, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT), &p),
            VK_ERROR_FORMAT_NOT_SUPPORTED);
  EXPECT_EQ(memcmp(&p, &zero, sizeof(p)), 0);
  info = info2d(VK_FORMAT_D16_UNORM, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
  // The usage suits this depth format, so the linear tiling is what gets the query refused. It
  // matches the missing linear attachment feature checked in FeatureEdgeCases.
  info.tiling = VK_IMAGE_TILING_LINEAR;
  EXPECT_EQ(limits(info, &p), VK_ERROR_FORMAT_NOT_SUPPORTED);
  // Extended usage skips the usage checks.
  info = info2d(VK_FORMAT_R8G8B8A8_UINT, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
  // The same format and usage were refused a few checks earlier. Only this flag differs, because
  // with extended usage the usage may belong to a view of another format.
  info.flags = VK_IMAGE_CREATE_EXTENDED_USAGE_BIT;
  EXPECT_EQ(limits(info, &p), VK_SUCCESS);
}

TEST_F(KoFormats, DrmModifierTilingAndCompressionOutputs) {
  open_gpu("740");
  VkImageFormatProperties p;
  VkPhysicalDeviceImageDrmFormatModifierInfoEXT mod = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_DRM_FORMAT_MODIFIER_INFO_EXT, nullptr, KO_DRM_FORMAT_MOD_QCOM_COMPRESSED};
  auto info = info2d(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT, &mod);
  // The tiling has to say that a modifier applies. info points at mod, so the edits to mod below
  // change the following queries without rebuilding info.
  info.tiling = VK_IMAGE_TILING_DRM_FORMAT_MODIFIER_EXT;
  EXPECT_EQ(limits(info, &p), VK_SUCCESS);
  // Compression disabled, host transfer, or an unknown modifier: refused.
  VkImageCompressionControlEXT cc = {VK_STRUCTURE_TYPE_IMAGE_COMPRESSION_CONTROL_EXT, nullptr,
                                     VK_IMAGE_COMPRESSION_DISABLED_EXT};
  // The chain is now info, then mod, then cc. It is cut again after the check, so that the next
  // refusal can only come from the host transfer usage.
  mod.pNext = &cc;
  EXPECT_EQ(limits(info, &p), VK_ERROR_FORMAT_NOT_SUPPORTED);
  mod.pNext = nullptr;
  info.usage |= VK_IMAGE_USAGE_HOST_TRANSFER_BIT;
  EXPECT_EQ(limits(info, &p), VK_ERROR_FORMAT_NOT_SUPPORTED);
  // Usage goes back to the combination that succeeded at the start, which leaves the unlisted
  // modifier as the only reason for a refusal.
  info.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
  mod.drmFormatModifier = 7;
  EXPECT_EQ(limits(info, &p), VK_ERROR_FORMAT_NOT_SUPPORTED);

  // Chained outputs of an ordinary optimal query.
  VkImageCompressionPropertiesEXT comp = {VK_STRUCTURE_TYPE_IMAGE_COMPRESSION_PROPERTIES_EXT};
  // host points on to comp, so a single query fills both outputs.
  VkHostImageCopyDevicePerformanceQuery host = {VK_STRUCTURE_TYPE_HOST_IMAGE_COPY_DEVICE_PERFORMANCE_QUERY, &comp};
  info = info2d(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_HOST_TRANSFER_BIT);
  ASSERT_EQ(limits(info, &p, &host), VK_SUCCESS);
  EXPECT_EQ(comp.imageCompressionFlags, VkImageCompressionFlagsEXT(VK_IMAGE_COMPRESSION_DISABLED_EXT));
  // Without host transfer the image would be compressed: not identical.
  EXPECT_FALSE(host.identicalMemoryLayout);
  // A linear image has the same layout with or without host transfer, so the flag turns true.
  // Starting from the false of the previous query also shows that the field is written again.
  info.tiling = VK_IMAGE_TILING_LINEAR;
  ASSERT_EQ(limits(info, &p, &host), VK_SUCCESS);
  EXPECT_TRUE(host.identicalMemoryLayout);
  info = info2d(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT);
  // Without host transfer usage compression stays at its default, the counterpart to the DISABLED
  // result above. Only comp is chained this time.
  ASSERT_EQ(limits(info, &p, &comp), VK_SUCCESS);
  EXPECT_EQ(comp.imageCompressionFlags, VkImageCompressionFlagsEXT(VK_IMAGE_COMPRESSION_DEFAULT_EXT));
}

TEST_F(KoFormats, ExternalMemoryAndMessages) {
  open_gpu("740");
  VkImageFormatProperties p;
  VkPhysicalDeviceExternalImageFormatInfo ext = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_IMAGE_FORMAT_INFO, nullptr,
                                                 VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT};
  VkExternalImageFormatProperties out = {VK_STRUCTURE_TYPE_EXTERNAL_IMAGE_FORMAT_PROPERTIES};
  // ext travels with the input and out with the output. info keeps the pointer to ext, so changing
  // handleType is enough to ask about another handle type.
  auto info = info2d(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT, &ext);
  ASSERT_EQ(limits(info, &p, &out), VK_SUCCESS);
  EXPECT_EQ(out.externalMemoryProperties.externalMemoryFeatures,
            VK_EXTERNAL_MEMORY_FEATURE_DEDICATED_ONLY_BIT | VK_EXTERNAL_MEMORY_FEATURE_EXPORTABLE_BIT |
                VK_EXTERNAL_MEMORY_FEATURE_IMPORTABLE_BIT);
  EXPECT_EQ(out.externalMemoryProperties.compatibleHandleTypes,
            VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT | VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT);
  // Host memory can only be brought in, so the exportable and dedicated bits reported for the
  // dma-buf must be gone from the reused out structure.
  ext.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
  ASSERT_EQ(limits(info, &p, &out), VK_SUCCESS);
  EXPECT_EQ(out.externalMemoryProperties.externalMemoryFeatures, VK_EXTERNAL_MEMORY_FEATURE_IMPORTABLE_BIT);

  VkImageFormatProperties zero = {};
  ext.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
  // An opaque fd on a 3D image must be refused, and this refusal zeroes the limits too. It leaves
  // the first of the messages searched for at the end.
  info.type = VK_IMAGE_TYPE_3D;
  EXPECT_EQ(limits(info, &p, &out), VK_ERROR_FORMAT_NOT_SUPPORTED);
  EXPECT_EQ(memcmp(&p, &zero, sizeof(p)), 0);
  // Back to 2D, so that the handle type alone causes the next refusal.
  info.type = VK_IMAGE_TYPE_2D;
  ext.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_D3D11_TEXTURE_BIT;
  EXPECT_EQ(limits(info, &p, &out), VK_ERROR_FORMAT_NOT_SUPPORTED);
  ext.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_ANDROID_HARDWARE_BUFFER_BIT_ANDROID;
  info.format = VK_FORMAT_S8_UINT;
  info.usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
  EXPECT_EQ(limits(info, &p, &out), VK_ERROR_FORMAT_NOT_SUPPORTED);
  // The messages pile up in log during the refusals above and are searched together here. 0x1 is
  // the opaque fd bit, 0x8 the D3D11 texture bit, and image type 2 is 3D.
  EXPECT_TRUE(any_contains(log, "VkExternalMemoryTypeFlagBits(0x1) unsupported for VkImageType(2)"));
  EXPECT_TRUE(any_contains(log, "VkExternalMemoryTypeFlagBits(0x8) unsupported"));
  EXPECT_TRUE(any_contains(log, "VK_FORMAT_S8_UINT AHB import is not supported"));
}

TEST_F(KoFormats, SparseImageFormatProperties) {
  open_gpu("740");
  VkPhysicalDeviceSparseImageFormatInfo2 info = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SPARSE_IMAGE_FORMAT_INFO_2, nullptr,
                                                  VK_FORMAT_D32_SFLOAT_S8_UINT, VK_IMAGE_TYPE_2D, VK_SAMPLE_COUNT_1_BIT,
                                                  VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_TILING_OPTIMAL};
  uint32_t n = 0;
  // The null array asks for the count alone. Depth and stencil are separate aspects of this
  // format, so two entries are expected.
  ko_GetPhysicalDeviceSparseImageFormatProperties2(pdev_handle, &info, &n, nullptr);
  // Checked before the count, so that a device without sparse support is reported as such instead
  // of as a wrong number of entries.
  ASSERT_TRUE(pdev->has_sparse); // the simulated kernel offers virtual buffer objects
  ASSERT_EQ(n, 2u);
  VkSparseImageFormatProperties2 props[2] = {{VK_STRUCTURE_TYPE_SPARSE_IMAGE_FORMAT_PROPERTIES_2},
                                             {VK_STRUCTURE_TYPE_SPARSE_IMAGE_FORMAT_PROPERTIES_2}};
  ko_GetPhysicalDeviceSparseImageFormatProperties2(pdev_handle, &info, &n, props);
  EXPECT_EQ(props[0].properties.aspectMask, VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT));
  // Vulkan's standard sparse block holds 64 KiB. Depth at 4 bytes gives 128 x 128 texels (16384 x
  // 4 = 65536), and stencil at 1 byte gives 256 x 256, hence the two widths.
  EXPECT_EQ(props[0].properties.imageGranularity.width, 128u);
  EXPECT_EQ(props[1].properties.aspectMask, VkImageAspectFlags(VK_IMAGE_ASPECT_STENCIL_BIT));
  EXPECT_EQ(props[1].properties.imageGranularity.width, 256u);
  info.format = VK_FORMAT_BC1_RGBA_UNORM_BLOCK;
  // n is the capacity on input. A colour format has a single aspect, so one slot is enough.
  n = 1;
  ko_GetPhysicalDeviceSparseImageFormatProperties2(pdev_handle, &info, &n, props);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(props[0].properties.imageGranularity.width, 512u); // 128 blocks of 4 texels
  // n still holds 1 from the previous call, so reading 0 shows that the query wrote the count for
  // a multisampled image and did not just return early.
  info.samples = VK_SAMPLE_COUNT_2_BIT;
  ko_GetPhysicalDeviceSparseImageFormatProperties2(pdev_handle, &info, &n, props);
  EXPECT_EQ(n, 0u);
}

} // namespace

} // namespace formats_test
