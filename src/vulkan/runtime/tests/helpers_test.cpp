// Enum names, the format map and its YCbCr tables, swizzles, the driver
// version and the default allocator.
#include <gtest/gtest.h>

#include "vulkan/runtime/vk_alloc.h"
#include "vulkan/runtime/vk_enum_to_str.h"
#include "vulkan/runtime/vk_format.h"
#include "vulkan/runtime/vk_util.h"

namespace helpers_test {

namespace {

// Each row feeds one integer to all three converters, since the same number means different things
// in each enum. 36 is a structure type but neither a result nor an object type, and -1 is only a
// result. A value without a name must give the fixed "Unknown ..." string, not null.
TEST(EnumNames, RegistryNamesAndFallbacks) {
  struct {
    int32_t value;
    const char *result, *object, *stype;
  } const cases[] = {
      {0, "VK_SUCCESS", "VK_OBJECT_TYPE_UNKNOWN", "VK_STRUCTURE_TYPE_APPLICATION_INFO"},
      {-1, "VK_ERROR_OUT_OF_HOST_MEMORY", "Unknown VkObjectType value.", "Unknown VkStructureType value."},
      {36, "Unknown VkResult value.", "Unknown VkObjectType value.", "VK_STRUCTURE_TYPE_COPY_DESCRIPTOR_SET"},
      {0x7FFFFFFF, "VK_RESULT_MAX_ENUM", "VK_OBJECT_TYPE_MAX_ENUM", "VK_STRUCTURE_TYPE_MAX_ENUM"},
  };
  for (const auto &c : cases) {
    EXPECT_STREQ(vk_Result_to_str(static_cast<VkResult>(c.value)), c.result) << c.value;
    EXPECT_STREQ(vk_ObjectType_to_str(static_cast<VkObjectType>(c.value)), c.object) << c.value;
    EXPECT_STREQ(vk_StructureType_to_str(static_cast<VkStructureType>(c.value)), c.stype) << c.value;
  }
  // One name per value where the registry has several.
  struct {
    // The name kept is not always the core one, so a regenerated table can break this list.
    // -1000257000 gives the EXT alias rather than VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS, while
    // -1000069000 gives the core name rather than its KHR alias.
    int32_t value;
    const char *name;
  } const results[] = {
      {-1000257000, "VK_ERROR_INVALID_DEVICE_ADDRESS_EXT"}, {-1000011001, "VK_ERROR_VALIDATION_FAILED"},
      {-1000174001, "VK_ERROR_NOT_PERMITTED"},             {1000297000, "VK_PIPELINE_COMPILE_REQUIRED"},
      {-1000069000, "VK_ERROR_OUT_OF_POOL_MEMORY"},        {1000482000, "VK_INCOMPATIBLE_SHADER_BINARY_EXT"},
      {-1000483000, "VK_ERROR_NOT_ENOUGH_SPACE_KHR"},      {1000001003, "VK_SUBOPTIMAL_KHR"},
  };
  for (const auto &c : results) EXPECT_STREQ(vk_Result_to_str(static_cast<VkResult>(c.value)), c.name);
  // These values also have KHR aliases in the registry, and the converters must return the
  // spelling without the suffix.
  EXPECT_STREQ(vk_ObjectType_to_str(VK_OBJECT_TYPE_DESCRIPTOR_UPDATE_TEMPLATE), "VK_OBJECT_TYPE_DESCRIPTOR_UPDATE_TEMPLATE");
  EXPECT_STREQ(vk_ObjectType_to_str(VK_OBJECT_TYPE_SAMPLER_YCBCR_CONVERSION), "VK_OBJECT_TYPE_SAMPLER_YCBCR_CONVERSION");
  EXPECT_STREQ(vk_StructureType_to_str(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2),
               "VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2");
  EXPECT_STREQ(vk_StructureType_to_str(VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT),
               "VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT");
  EXPECT_STREQ(vk_StructureType_to_str(static_cast<VkStructureType>(1000483008)),
               "VK_STRUCTURE_TYPE_DEVICE_PIPELINE_BINARY_INTERNAL_CACHE_CONTROL_KHR");
}

// Vulkan names the components of a packed format from the highest bit down, while the pipe names
// start at the lowest bit. So the order flips for packed formats, as when R4G4B4A4_UNORM_PACK16
// becomes A4B4G4R4_UNORM. Byte-array formats such as B8G8R8A8_SRGB keep their order. Formats with
// no equivalent, and numbers outside the enum such as 0xFFFFFFFF, must give PIPE_FORMAT_NONE.
TEST(Format, PipeFormats) {
  struct {
    uint32_t vk;
    enum pipe_format pipe;
  } const cases[] = {
      {VK_FORMAT_UNDEFINED, PIPE_FORMAT_NONE},
      {VK_FORMAT_R4G4_UNORM_PACK8, PIPE_FORMAT_NONE},
      {VK_FORMAT_R4G4B4A4_UNORM_PACK16, PIPE_FORMAT_A4B4G4R4_UNORM},
      {VK_FORMAT_B5G6R5_UNORM_PACK16, PIPE_FORMAT_R5G6B5_UNORM},
      {VK_FORMAT_A1R5G5B5_UNORM_PACK16, PIPE_FORMAT_B5G5R5A1_UNORM},
      {VK_FORMAT_R8_UNORM, PIPE_FORMAT_R8_UNORM},
      {VK_FORMAT_B8G8R8A8_SRGB, PIPE_FORMAT_B8G8R8A8_SRGB},
      {VK_FORMAT_A8B8G8R8_SNORM_PACK32, PIPE_FORMAT_R8G8B8A8_SNORM},
      {VK_FORMAT_A2R10G10B10_UINT_PACK32, PIPE_FORMAT_B10G10R10A2_UINT},
      {VK_FORMAT_A2B10G10R10_SSCALED_PACK32, PIPE_FORMAT_R10G10B10A2_SSCALED},
      {VK_FORMAT_R16G16B16_SFLOAT, PIPE_FORMAT_R16G16B16_FLOAT},
      {VK_FORMAT_R64G64B64A64_SFLOAT, PIPE_FORMAT_R64G64B64A64_FLOAT},
      {VK_FORMAT_B10G11R11_UFLOAT_PACK32, PIPE_FORMAT_R11G11B10_FLOAT},
      {VK_FORMAT_X8_D24_UNORM_PACK32, PIPE_FORMAT_Z24X8_UNORM},
      {VK_FORMAT_D32_SFLOAT_S8_UINT, PIPE_FORMAT_Z32_FLOAT_S8X24_UINT},
      {VK_FORMAT_BC1_RGB_SRGB_BLOCK, PIPE_FORMAT_DXT1_SRGB},
      {VK_FORMAT_BC6H_SFLOAT_BLOCK, PIPE_FORMAT_BPTC_RGB_FLOAT},
      {VK_FORMAT_EAC_R11G11_SNORM_BLOCK, PIPE_FORMAT_ETC2_RG11_SNORM},
      {VK_FORMAT_ASTC_4x4_UNORM_BLOCK, PIPE_FORMAT_ASTC_4x4},
      {VK_FORMAT_ASTC_12x12_SRGB_BLOCK, PIPE_FORMAT_ASTC_12x12_SRGB},
      {VK_FORMAT_ASTC_10x6_SFLOAT_BLOCK, PIPE_FORMAT_ASTC_10x6_FLOAT},
      {VK_FORMAT_G8B8G8R8_422_UNORM, PIPE_FORMAT_G8B8_G8R8_422_UNORM},
      {VK_FORMAT_G8_B8_R8_3PLANE_422_UNORM, PIPE_FORMAT_Y8_U8_V8_422_UNORM},
      {VK_FORMAT_G10X6B10X6G10X6R10X6_422_UNORM_4PACK16, PIPE_FORMAT_NONE},
      {VK_FORMAT_G16_B16_R16_3PLANE_444_UNORM, PIPE_FORMAT_Y16_U16_V16_444_UNORM},
      {VK_FORMAT_G12X4_B12X4R12X4_2PLANE_444_UNORM_3PACK16, PIPE_FORMAT_X4G12_X4B12X4R12_444_UNORM},
      {VK_FORMAT_A4R4G4B4_UNORM_PACK16, PIPE_FORMAT_B4G4R4A4_UNORM},
      {VK_FORMAT_A1B5G5R5_UNORM_PACK16, PIPE_FORMAT_R5G5B5A1_UNORM},
      {VK_FORMAT_A8_UNORM, PIPE_FORMAT_A8_UNORM},
      {VK_FORMAT_R16G16_SFIXED5_NV, PIPE_FORMAT_NONE},
      {0xFFFFFFFFu, PIPE_FORMAT_NONE},
  };
  for (const auto &c : cases) EXPECT_EQ(vk_format_to_pipe_format(static_cast<VkFormat>(c.vk)), c.pipe) << c.vk;
  // Of the 34 YCbCr block values, 19 have an equivalent.
  int none = 0;
  // Both ends are included, so the loop visits 34 values and 15 of them must come back as
  // PIPE_FORMAT_NONE. Adding a mapping for one of these formats means changing the 19 below.
  for (uint32_t f = 1000156000; f <= 1000156033; f++)
    none += vk_format_to_pipe_format(static_cast<VkFormat>(f)) == PIPE_FORMAT_NONE;
  EXPECT_EQ(none, 34 - 19);
}

TEST(Format, AspectsPlanesAndYcbcr) {
  EXPECT_EQ(vk_format_aspects(VK_FORMAT_UNDEFINED), 0u);
  // 0x30 is the PLANE_0 and PLANE_1 bits together, and 0x70 adds PLANE_2. Multi-planar formats
  // report plane bits in place of COLOR, while packed 4:2:2 formats have one plane and so report
  // COLOR.
  EXPECT_EQ(vk_format_aspects(VK_FORMAT_G8_B8R8_2PLANE_420_UNORM), 0x30u);
  EXPECT_EQ(vk_format_aspects(VK_FORMAT_G8_B8R8_2PLANE_444_UNORM), 0x30u);
  EXPECT_EQ(vk_format_aspects(VK_FORMAT_G16_B16_R16_3PLANE_420_UNORM), 0x70u);
  EXPECT_EQ(vk_format_aspects(VK_FORMAT_B8G8R8G8_422_UNORM), VK_IMAGE_ASPECT_COLOR_BIT);
  EXPECT_EQ(vk_format_aspects(VK_FORMAT_X8_D24_UNORM_PACK32), VK_IMAGE_ASPECT_DEPTH_BIT);
  EXPECT_EQ(vk_format_aspects(VK_FORMAT_S8_UINT), VK_IMAGE_ASPECT_STENCIL_BIT);
  EXPECT_EQ(vk_format_aspects(VK_FORMAT_D16_UNORM_S8_UINT), VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT);
  int three = 0, two = 0;
  // Four bit depths (8, 10, 12 and 16) times three chroma layouts (420, 422 and 444) give 12
  // three-plane formats. The two-plane ones also come to 12: eight in the first block for 420 and
  // 422, and four 444 formats in the second. Both ranges run past the last defined value, and
  // those extra numbers must not report planes.
  for (uint32_t f : {1000156000u, 1000330000u})
    for (uint32_t i = 0; i < 40; i++) {
      VkImageAspectFlags a = vk_format_aspects(static_cast<VkFormat>(f + i));
      three += a == 0x70;
      two += a == 0x30;
    }
  EXPECT_EQ(three, 12);
  EXPECT_EQ(two, 12);

  // A plane index past the last plane gives VK_FORMAT_UNDEFINED, but only for multi-planar
  // formats. A format with a single plane comes back unchanged even when plane 1 is asked for, as
  // the RGBA8 and packed 4:2:2 cases show.
  EXPECT_EQ(vk_format_get_plane_format(VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, 1), VK_FORMAT_R8G8_UNORM);
  EXPECT_EQ(vk_format_get_plane_format(VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, 2), VK_FORMAT_UNDEFINED);
  EXPECT_EQ(vk_format_get_plane_format(VK_FORMAT_R8G8B8A8_UNORM, 1), VK_FORMAT_R8G8B8A8_UNORM);
  EXPECT_EQ(vk_format_get_plane_format(VK_FORMAT_G12X4_B12X4_R12X4_3PLANE_422_UNORM_3PACK16, 2),
            VK_FORMAT_R12X4_UNORM_PACK16);
  EXPECT_EQ(vk_format_get_plane_format(VK_FORMAT_G16B16G16R16_422_UNORM, 1), VK_FORMAT_G16B16G16R16_422_UNORM);

  // Lying inside the YCbCr number range is not enough to have a description: R10X6_UNORM_PACK16 is
  // in it and still gives null. 1000156034 is the first number past the block.
  EXPECT_EQ(vk_format_get_ycbcr_info(VK_FORMAT_R10X6_UNORM_PACK16), nullptr);
  EXPECT_EQ(vk_format_get_ycbcr_info(VK_FORMAT_R8G8B8A8_UNORM), nullptr);
  EXPECT_EQ(vk_format_get_ycbcr_info(static_cast<VkFormat>(1000156034)), nullptr);
  const vk_ycbcr_format_description *single = vk_format_get_ycbcr_info(VK_FORMAT_G8B8G8R8_422_UNORM);
  ASSERT_NE(single, nullptr);
  EXPECT_EQ(single->n_planes, 1);
  EXPECT_EQ(single->planes[0].format, VK_FORMAT_G8B8G8R8_422_UNORM);
  // A packed 4:2:2 format is described as one plane in its own format with has_chroma clear,
  // although its texels do carry chroma. Callers can't use this field alone to tell whether a
  // format is subsampled.
  EXPECT_EQ(single->planes[0].has_chroma, 0);
  EXPECT_EQ(single->planes[0].ycbcr_swizzle[0], VK_COMPONENT_SWIZZLE_R);
  const vk_ycbcr_format_description *b16 = vk_format_get_ycbcr_info(VK_FORMAT_B16G16R16G16_422_UNORM);
  ASSERT_NE(b16, nullptr);
  EXPECT_EQ(b16->planes[0].ycbcr_swizzle[0], VK_COMPONENT_SWIZZLE_B);
  const vk_ycbcr_format_description *nv12 = vk_format_get_ycbcr_info(VK_FORMAT_G10X6_B10X6R10X6_2PLANE_422_UNORM_3PACK16);
  ASSERT_NE(nv12, nullptr);
  EXPECT_EQ(nv12->n_planes, 2);
  EXPECT_EQ(nv12->planes[0].format, VK_FORMAT_R10X6_UNORM_PACK16);
  EXPECT_EQ(nv12->planes[0].ycbcr_swizzle[0], VK_COMPONENT_SWIZZLE_G);
  EXPECT_EQ(nv12->planes[1].format, VK_FORMAT_R10X6G10X6_UNORM_2PACK16);
  EXPECT_EQ(nv12->planes[1].has_chroma, 1);
  // The scales are divisors for width and height. In 4:2:2 the chroma plane has half the width and
  // the full height, so a 64x32 image has a 32x32 plane 1.
  EXPECT_EQ(nv12->planes[1].denominator_scales[0], 2);
  EXPECT_EQ(nv12->planes[1].denominator_scales[1], 1);
  // The chroma plane is a two-channel format whose first channel feeds B and whose second feeds R.
  EXPECT_EQ(nv12->planes[1].ycbcr_swizzle[0], VK_COMPONENT_SWIZZLE_B);
  EXPECT_EQ(nv12->planes[1].ycbcr_swizzle[1], VK_COMPONENT_SWIZZLE_R);
  // Entries from n_planes onward stay zero, which reads as VK_FORMAT_UNDEFINED.
  EXPECT_EQ(nv12->planes[2].format, 0u);
}

TEST(Format, Swizzles) {
  uint8_t s[4];
  vk_component_mapping_to_pipe_swizzle({VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                                        VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY},
                                       s);
  // IDENTITY depends on its position, so four of them give 0, 1, 2, 3. The constants follow the
  // channels in the output numbering, with 4 for zero and 5 for one.
  EXPECT_EQ(std::vector<int>(s, s + 4), (std::vector<int>{0, 1, 2, 3}));
  vk_component_mapping_to_pipe_swizzle(
      {VK_COMPONENT_SWIZZLE_ONE, VK_COMPONENT_SWIZZLE_ZERO, VK_COMPONENT_SWIZZLE_A, VK_COMPONENT_SWIZZLE_R}, s);
  EXPECT_EQ(std::vector<int>(s, s + 4), (std::vector<int>{5, 4, 3, 0}));
  vk_component_mapping_to_pipe_swizzle({static_cast<VkComponentSwizzle>(7), VK_COMPONENT_SWIZZLE_B,
                                        static_cast<VkComponentSwizzle>(8 + 1), VK_COMPONENT_SWIZZLE_G},
                                       s);
  // Only the low three bits count: 7 reads as R, 9 as ZERO.
  EXPECT_EQ(std::vector<int>(s, s + 4), (std::vector<int>{0, 2, 4, 1}));
}

// The reported version is one patch below the one in the string, with or without a "-devel"
// suffix. A zero patch borrows from the minor number and leaves 99 behind, and a zero minor
// borrows from the major in the same way: 7.0.0 becomes 6.99.99.
TEST(Version, DriverVersionIsJustBelowTheRelease) {
  EXPECT_EQ(vk_driver_version_from_string("7.1.3-devel"), VK_MAKE_VERSION(7, 1, 2));
  EXPECT_EQ(vk_driver_version_from_string("7.1.0-devel"), VK_MAKE_VERSION(7, 0, 99));
  EXPECT_EQ(vk_driver_version_from_string("7.0.0-devel"), VK_MAKE_VERSION(6, 99, 99));
  EXPECT_EQ(vk_driver_version_from_string("25.2.10"), VK_MAKE_VERSION(25, 2, 9));
  EXPECT_NE(vk_get_driver_version(), 0u);
}

TEST(Alloc, DefaultAllocator) {
  const VkAllocationCallbacks *a = vk_default_allocator();
  // Repeated calls must return the same pointer, so callers share one callback table and must not
  // modify it.
  ASSERT_EQ(a, vk_default_allocator());
  EXPECT_EQ(a->pUserData, nullptr);
  EXPECT_EQ(a->pfnInternalAllocation, nullptr);
  EXPECT_EQ(a->pfnInternalFree, nullptr);
  auto *p = static_cast<char *>(vk_zalloc(a, 100, 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[99], 0);
  p = static_cast<char *>(a->pfnReallocation(nullptr, p, 1000, 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT));
  ASSERT_NE(p, nullptr);
  // Reallocation keeps the first 100 bytes, so byte 50 is still zero from vk_zalloc. The bytes
  // from 100 on have no defined content and are left unchecked. The old pointer is dead after the
  // call, which is why p is overwritten.
  EXPECT_EQ(p[50], 0);
  vk_free(a, p);
  char *copy = vk_strdup(a, "name", VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
  EXPECT_STREQ(copy, "name");
  vk_free(a, copy);
  // A null string duplicates to null, so optional names can be passed along without a check, but a
  // null result then doesn't always mean that allocation failed.
  EXPECT_EQ(vk_strdup(a, nullptr, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT), nullptr);
}

} // namespace

} // namespace helpers_test
