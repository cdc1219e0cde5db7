// The application's specialization information as a front-end record.
#include <gtest/gtest.h>

#include <string.h>

#include "compiler/spirv/spirv_to_pyr.h"
#include "vulkan/runtime/vk_spirv_specialization.h"

namespace spirv_specialization_test {

TEST(SpirvSpecialization, FromVulkanInfo)
{
  EXPECT_EQ(vk_spec_info_to_pyr_spirv(nullptr), nullptr);
  VkSpecializationInfo none = {};
  EXPECT_EQ(vk_spec_info_to_pyr_spirv(&none), nullptr);

  const uint8_t blob[] = {1, 2, 3, 4, 5, 6, 7, 8};
  const VkSpecializationMapEntry entries[] = {
      {7, 4, 4},               // bytes 4..7
      {2, 0, 0},               // no bytes
      {9, 6, 4},               // runs past the blob: kept without data
      {3, 0, 0x100000001ull},  // the low 32 bits of the size: 1 byte
  };
  VkSpecializationInfo info = {4, entries, sizeof(blob), blob};
  xlt_specialization *spec = vk_spec_info_to_pyr_spirv(&info);
  ASSERT_NE(spec, nullptr);
  ASSERT_EQ(spec->num_entries, 4u);
  EXPECT_EQ(spec->entries[0].id, 7u);
  ASSERT_EQ(spec->entries[0].size, 4u);
  EXPECT_EQ(memcmp(spec->entries[0].data, blob + 4, 4), 0);
  EXPECT_NE(spec->entries[0].data, blob + 4);
  EXPECT_EQ(spec->entries[0].flag, 0);
  ASSERT_EQ(spec->entries[3].size, 1u);
  EXPECT_EQ(*static_cast<uint8_t *>(spec->entries[3].data), 1);
  for (unsigned i = 1; i < 3; i++) {
    EXPECT_EQ(spec->entries[i].size, 0u) << i;
    EXPECT_EQ(spec->entries[i].data, nullptr) << i;
  }
  xlt_free_specialization(spec);
}

} // namespace spirv_specialization_test
