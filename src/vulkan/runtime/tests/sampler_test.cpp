// Sampler summaries, border colours, YCbCr conversions and the standard
// sample locations.
#include <gtest/gtest.h>

#include <cmath>

#include "runtime_fixture.h"
#include "vulkan/runtime/vk_sampler.h"

namespace sampler_test {

namespace {

// Checks what the runtime stores for a sampler: border colours, the state drawn from a create info
// and its chain, and YCbCr conversions, followed by the standard sample position tables. The
// border colour, state and location tests call plain functions and need no device, while
// conversions and whole samplers are device objects and run on the runtime fixture. This helper
// supplies the create info that the sampler tests start from; they then switch on features or
// attach chained records and initialise again.
VkSamplerCreateInfo sampler_info(VkBorderColor border = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK) {
  VkSamplerCreateInfo info = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  info.magFilter = VK_FILTER_LINEAR;
  info.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
  // The anisotropy and compare values are set while their enable flags stay false, so a test can
  // see that they are ignored until enabled.
  info.maxAnisotropy = 16.0f;
  info.compareOp = VK_COMPARE_OP_LESS;
  info.maxLod = 8.0f;
  info.borderColor = border;
  return info;
}

TEST(BorderColors, StandardValues) {
  struct {
    VkBorderColor color;
    bool is_int;
    // Only the array that matches is_int is compared; the other one stays zero.
    float f[4];
    uint32_t u[4];
  } const cases[] = {
      {VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK, false, {0, 0, 0, 0}, {}},
      {VK_BORDER_COLOR_INT_TRANSPARENT_BLACK, true, {}, {0, 0, 0, 0}},
      {VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK, false, {0, 0, 0, 1}, {}},
      {VK_BORDER_COLOR_INT_OPAQUE_BLACK, true, {}, {0, 0, 0, 1}},
      {VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE, false, {1, 1, 1, 1}, {}},
      {VK_BORDER_COLOR_INT_OPAQUE_WHITE, true, {}, {1, 1, 1, 1}},
  };
  for (const auto &c : cases) {
    VkClearColorValue v = vk_border_color_value(c.color);
    EXPECT_EQ(vk_border_color_is_int(c.color), c.is_int) << c.color;
    for (int i = 0; i < 4; i++) {
      // The colour is a union, so the member read must match the type: an opaque integer alpha is
      // the integer 1, whose bits differ from those of 1.0f.
      if (c.is_int) EXPECT_EQ(v.uint32[i], c.u[i]) << c.color;
      else EXPECT_EQ(v.float32[i], c.f[i]) << c.color;
    }
  }
  // Custom colours have no fixed value to compare, so only their type is checked.
  EXPECT_FALSE(vk_border_color_is_int(VK_BORDER_COLOR_FLOAT_CUSTOM_EXT));
  EXPECT_TRUE(vk_border_color_is_int(VK_BORDER_COLOR_INT_CUSTOM_EXT));
}

TEST(SamplerState, DisabledFeaturesAndChainedRecords) {
  VkSamplerCreateInfo info = sampler_info(VK_BORDER_COLOR_INT_OPAQUE_WHITE);
  vk_sampler_state s;
  vk_sampler_state_init(&s, &info);
  // Without anisotropyEnable the requested 16 becomes 1, and without compareEnable the compare op
  // becomes 0 instead of LESS.
  EXPECT_EQ(s.max_anisotropy, 1.0f);
  EXPECT_EQ(s.compare_op, 0u);
  EXPECT_EQ(s.border_color_value.uint32[0], 1u);
  // -1 means that no index record was chained; 0 could not say that, being a possible index.
  EXPECT_EQ(s.border_color_index, -1);
  EXPECT_EQ(s.format, (uint32_t)VK_FORMAT_UNDEFINED);

  info.anisotropyEnable = VK_TRUE;
  info.compareEnable = VK_TRUE;
  VkSamplerReductionModeCreateInfo reduction = {VK_STRUCTURE_TYPE_SAMPLER_REDUCTION_MODE_CREATE_INFO, nullptr,
                                                VK_SAMPLER_REDUCTION_MODE_MAX};
  // The records form a chain from mapping to index to reduction, so the init has to walk past the
  // first record to find the other two.
  VkSamplerCustomBorderColorIndexCreateInfoEXT index = {
      VK_STRUCTURE_TYPE_SAMPLER_CUSTOM_BORDER_COLOR_INDEX_CREATE_INFO_EXT, &reduction, 5};
  VkSamplerBorderColorComponentMappingCreateInfoEXT mapping = {
      VK_STRUCTURE_TYPE_SAMPLER_BORDER_COLOR_COMPONENT_MAPPING_CREATE_INFO_EXT, &index,
      {VK_COMPONENT_SWIZZLE_B, VK_COMPONENT_SWIZZLE_G, VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_ONE}, VK_TRUE};
  info.pNext = &mapping;
  // Initialises the same state a second time, so the values of the first pass must be overwritten.
  vk_sampler_state_init(&s, &info);
  EXPECT_EQ(s.max_anisotropy, 16.0f);
  EXPECT_EQ(s.compare_op, (uint32_t)VK_COMPARE_OP_LESS);
  EXPECT_EQ(s.reduction_mode, (uint32_t)VK_SAMPLER_REDUCTION_MODE_MAX);
  EXPECT_EQ(s.border_color_index, 5);
  EXPECT_EQ(s.border_color_component_mapping[0], VK_COMPONENT_SWIZZLE_B);
  EXPECT_TRUE(s.border_color_srgb);
}

// Runs three passes over one create info whose pNext keeps pointing at custom, so editing that
// record in place is enough to change the next pass.
TEST(SamplerState, CustomBorderColours) {
  VkSamplerCustomBorderColorCreateInfoEXT custom = {VK_STRUCTURE_TYPE_SAMPLER_CUSTOM_BORDER_COLOR_CREATE_INFO_EXT};
  custom.customBorderColor.float32[0] = 0.25f;
  custom.format = VK_FORMAT_UNDEFINED;
  VkSamplerCreateInfo info = sampler_info(VK_BORDER_COLOR_FLOAT_CUSTOM_EXT);
  info.pNext = &custom;
  vk_sampler_state s;
  vk_sampler_state_init(&s, &info);
  // An undefined format is passed on as it is, and the colour is taken all the same.
  EXPECT_EQ(s.format, (uint32_t)VK_FORMAT_UNDEFINED);
  EXPECT_EQ(s.border_color_value.float32[0], 0.25f);
  custom.format = VK_FORMAT_R8G8B8A8_UNORM;
  vk_sampler_state_init(&s, &info);
  EXPECT_EQ(s.format, (uint32_t)VK_FORMAT_R8G8B8A8_UNORM);
  // A standard border colour ignores the custom record.
  info.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK;
  vk_sampler_state_init(&s, &info);
  EXPECT_EQ(s.format, (uint32_t)VK_FORMAT_UNDEFINED);
  // Red falls from the custom 0.25 to 0 and alpha rises from 0 to 1, so the value comes from the
  // standard colour alone.
  EXPECT_EQ(s.border_color_value.float32[0], 0.0f);
  EXPECT_EQ(s.border_color_value.float32[3], 1.0f);
}

// Remembers each conversion it makes, so tests need not destroy them.
class Ycbcr : public RuntimeFixture {
protected:
  VkSamplerYcbcrConversion make(VkFormat format, VkChromaLocation x, VkChromaLocation y, const void *next = nullptr) {
    VkSamplerYcbcrConversionCreateInfo info = {VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_CREATE_INFO, next};
    info.format = format;
    info.ycbcrModel = VK_SAMPLER_YCBCR_MODEL_CONVERSION_YCBCR_709;
    info.ycbcrRange = VK_SAMPLER_YCBCR_RANGE_ITU_NARROW;
    // Swizzling B into the first slot differs from identity, which lets a test tell whether the
    // mapping was kept or dropped.
    info.components = {VK_COMPONENT_SWIZZLE_B, VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                       VK_COMPONENT_SWIZZLE_IDENTITY};
    info.xChromaOffset = x;
    info.yChromaOffset = y;
    info.chromaFilter = VK_FILTER_LINEAR;
    VkSamplerYcbcrConversion conv = VK_NULL_HANDLE;
    // Fatal gtest assertions need a void function, so a failure here is recorded and the null
    // handle is still returned.
    EXPECT_EQ(vk_common_CreateSamplerYcbcrConversion(vk_device_to_handle(&device), &info, nullptr, &conv),
              VK_SUCCESS);
    made.push_back(conv);
    return conv;
  }
  void TearDown() override {
    for (VkSamplerYcbcrConversion c : made)
      vk_common_DestroySamplerYcbcrConversion(vk_device_to_handle(&device), c, nullptr);
    // Destroying a null handle must do nothing; each test of this fixture checks that on its way
    // out.
    vk_common_DestroySamplerYcbcrConversion(vk_device_to_handle(&device), VK_NULL_HANDLE, nullptr);
    // Must come last: the base takes the device apart and then looks for leaked blocks.
    RuntimeFixture::TearDown();
  }
  std::vector<VkSamplerYcbcrConversion> made;
};

// The flag needs both a subsampled format and a cosited location. For the 4:2:0 format one cosited
// axis is enough, as the first case shows with only y. The 4:4:4 format has chroma at full
// resolution and the RGBA format has no chroma planes, so both give false even with two cosited
// axes.
TEST_F(Ycbcr, CositedChromaNeedsSubsampling) {
  struct {
    VkFormat format;
    VkChromaLocation x, y;
    bool cosited;
  } const cases[] = {
      {VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, VK_CHROMA_LOCATION_MIDPOINT, VK_CHROMA_LOCATION_COSITED_EVEN, true},
      {VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, VK_CHROMA_LOCATION_MIDPOINT, VK_CHROMA_LOCATION_MIDPOINT, false},
      {VK_FORMAT_G8_B8_R8_3PLANE_444_UNORM, VK_CHROMA_LOCATION_COSITED_EVEN, VK_CHROMA_LOCATION_COSITED_EVEN, false},
      {VK_FORMAT_R8G8B8A8_UNORM, VK_CHROMA_LOCATION_COSITED_EVEN, VK_CHROMA_LOCATION_COSITED_EVEN, false},
  };
  for (const auto &c : cases) {
    vk_ycbcr_conversion *conv = vk_ycbcr_conversion_from_handle(make(c.format, c.x, c.y));
    EXPECT_EQ(conv->state.cosited_chroma_samples, c.cosited) << c.format;
    // The application holds the handle, so the object must be marked as visible to it.
    EXPECT_TRUE(conv->base.client_visible);
    EXPECT_EQ(conv->state.mapping[0], VK_COMPONENT_SWIZZLE_B);
  }
}

TEST_F(Ycbcr, ExternalFormatKeepsIdentityAndSamplerTakesTheConversion) {
  // The external format number is simply a VkFormat here, while the create info itself says
  // UNDEFINED.
  VkExternalFormatANDROID ext = {VK_STRUCTURE_TYPE_EXTERNAL_FORMAT_ANDROID, nullptr,
                                 VK_FORMAT_G8_B8_R8_3PLANE_420_UNORM};
  VkSamplerYcbcrConversion handle =
      make(VK_FORMAT_UNDEFINED, VK_CHROMA_LOCATION_MIDPOINT, VK_CHROMA_LOCATION_MIDPOINT, &ext);
  vk_ycbcr_conversion *conv = vk_ycbcr_conversion_from_handle(handle);
  EXPECT_EQ(conv->state.format, (uint32_t)VK_FORMAT_G8_B8_R8_3PLANE_420_UNORM);
  // The helper asked for B in this slot, so identity shows that the requested components are not
  // applied to external formats.
  EXPECT_EQ(conv->state.mapping[0], VK_COMPONENT_SWIZZLE_IDENTITY);

  VkSamplerYcbcrConversionInfo ci = {VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_INFO, nullptr, handle};
  VkSamplerCreateInfo info = sampler_info();
  info.pNext = &ci;
  // The size argument lets a caller allocate a larger structure that begins with vk_sampler; here
  // the plain one is enough.
  auto *sampler = static_cast<vk_sampler *>(vk_sampler_create(&device, &info, nullptr, sizeof(vk_sampler)));
  ASSERT_NE(sampler, nullptr);
  EXPECT_EQ(sampler->base.type, VK_OBJECT_TYPE_SAMPLER);
  // The sampler's own create info names no format, so this one can only come from the conversion.
  EXPECT_EQ(sampler->format, (uint32_t)VK_FORMAT_G8_B8_R8_3PLANE_420_UNORM);
  EXPECT_EQ(sampler->ycbcr_conversion, handle);
  EXPECT_EQ(sampler->address_mode_u, (uint32_t)VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER);
  // The fixture tracks conversions but not samplers, so the test destroys each sampler itself.
  vk_sampler_destroy(&device, nullptr, sampler);

  // A conversion of a format without YCbCr planes is not one.
  ci.conversion = make(VK_FORMAT_R8G8B8A8_UNORM, VK_CHROMA_LOCATION_MIDPOINT, VK_CHROMA_LOCATION_MIDPOINT);
  sampler = static_cast<vk_sampler *>(vk_sampler_create(&device, &info, nullptr, sizeof(vk_sampler)));
  EXPECT_EQ(sampler->ycbcr_conversion, VK_NULL_HANDLE);
  EXPECT_EQ(sampler->format, (uint32_t)VK_FORMAT_UNDEFINED);
  vk_sampler_destroy(&device, nullptr, sampler);
}

TEST(SampleLocations, StandardPatterns) {
  // The standard patterns as offsets from the pixel centre in sixteenths.
  struct {
    VkSampleCountFlagBits samples;
    std::vector<std::pair<int, int>> offsets;
  } const cases[] = {
      {VK_SAMPLE_COUNT_1_BIT, {{0, 0}}},
      {VK_SAMPLE_COUNT_2_BIT, {{4, 4}, {-4, -4}}},
      {VK_SAMPLE_COUNT_4_BIT, {{-2, -6}, {6, -2}, {-6, 2}, {2, 6}}},
      {VK_SAMPLE_COUNT_8_BIT, {{1, -3}, {-1, 3}, {5, 1}, {-3, -5}, {-5, 5}, {-7, -1}, {3, 7}, {7, -7}}},
      {VK_SAMPLE_COUNT_16_BIT,
       {{1, 1}, {-1, -3}, {-3, 2}, {4, -1}, {-5, -2}, {2, 5}, {5, 3}, {3, -5}, {-2, 6}, {0, -7}, {-4, -6},
        {-6, 4}, {-8, 0}, {7, -4}, {6, 7}, {-7, -8}}},
  };
  for (const auto &c : cases) {
    const vk_sample_locations_state *s = vk_standard_sample_locations_state(c.samples);
    // Fatal, because the pointer is dereferenced next.
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->per_pixel, (uint32_t)c.samples);
    EXPECT_EQ(s->grid_size.width, 1u);
    EXPECT_EQ(s->grid_size.height, 1u);
    for (size_t i = 0; i < c.offsets.size(); i++) {
      // Positions run from 0 to 1 across the pixel, so offset -8 lands on 0 and 7 on 0.9375.
      // Sixteenths are exact in binary floating point, which is why plain equality works.
      EXPECT_EQ(s->locations[i].x, 0.5f + c.offsets[i].first / 16.0f) << c.samples << " sample " << i;
      EXPECT_EQ(s->locations[i].y, 0.5f + c.offsets[i].second / 16.0f) << c.samples << " sample " << i;
    }
  }
  const vk_sample_locations_state *four = vk_standard_sample_locations_state(VK_SAMPLE_COUNT_4_BIT);
  // Spells out one result as literals, independent of the formula above: offsets -2 and -6 give
  // 0.5 - 2/16 = 0.375 and 0.5 - 6/16 = 0.125.
  EXPECT_EQ(four->locations[0].x, 0.375f);
  EXPECT_EQ(four->locations[0].y, 0.125f);
  // There is no table for 32 samples, so callers must be ready for null.
  EXPECT_EQ(vk_standard_sample_locations_state(VK_SAMPLE_COUNT_32_BIT), nullptr);
}

} // namespace

} // namespace sampler_test
