// The module record and HAL device as the Android loader sees them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include <ombrel/hal_loader.h>

namespace hal_module_test {

namespace {

// Offsets are in bytes. Going through memcpy lets the tests read raw record bytes without forming
// a typed pointer into them, so neither alignment nor aliasing rules come into play.
uint32_t u32_at(const void *p, size_t off) {
  uint32_t v;
  memcpy(&v, static_cast<const char *>(p) + off, 4);
  return v;
}

const void *ptr_at(const void *p, size_t off) {
  const void *v;
  memcpy(&v, static_cast<const char *>(p) + off, sizeof(v));
  return v;
}

class HalModule : public ::testing::Test {
protected:
  void SetUp() override {
    char err[256] = {};
    // A failed assertion here skips the test body, yet gtest still runs TearDown, so
    // ombrel_hal_close then gets whatever the failed open left in the zero-initialised hal.
    ASSERT_EQ(ombrel_hal_open(OMBREL_DRIVER_PATH, &hal, err, sizeof(err)), 0) << err;
  }
  void TearDown() override { ombrel_hal_close(&hal); }
  ombrel_hal hal{};
};

TEST_F(HalModule, ModuleRecordBytes) {
  const void *m = hal.module;
  EXPECT_EQ(u32_at(m, 0), 0x48574D54u);
  uint16_t versions[2];
  memcpy(versions, static_cast<const char *>(m) + 4, 4);
  EXPECT_EQ(versions[0], 0x0001);
  EXPECT_EQ(versions[1], 0x0100);
  EXPECT_STREQ(static_cast<const char *>(ptr_at(m, 8)), "vulkan");
  EXPECT_STREQ(static_cast<const char *>(ptr_at(m, 16)), "Zuna 3D Vulkan HAL");
  EXPECT_STREQ(static_cast<const char *>(ptr_at(m, 24)), "Zuna 3D");
  EXPECT_EQ(ptr_at(m, 40), nullptr);
  // The reserved area runs from 48 up to 248, which is 25 words of 8 bytes, and each must be null.
  // The offsets in these tests assume 8-byte pointers.
  for (size_t off = 48; off < 248; off += 8) EXPECT_EQ(ptr_at(m, off), nullptr) << "reserved word at " << off;
  // The methods table's only entry is the open hook the loader called.
  EXPECT_NE(ptr_at(ptr_at(m, 32), 0), nullptr);
}

TEST_F(HalModule, DeviceRecordBytes) {
  const void *d = hal.device;
  EXPECT_EQ(u32_at(d, 0), 0x48574454u);
  EXPECT_EQ(u32_at(d, 4), 0x00010000u);
  EXPECT_EQ(ptr_at(d, 8), static_cast<const void *>(hal.module));
  for (size_t off = 16; off < 112; off += 8) EXPECT_EQ(ptr_at(d, off), nullptr) << "reserved word at " << off;
  EXPECT_NE(ptr_at(d, 112), nullptr);

  // The three entry points, in order, are what the lookup gives for their names.
  PFN_vkGetInstanceProcAddr gipa = hal.device->GetInstanceProcAddr;
  ASSERT_NE(gipa, nullptr);
  EXPECT_EQ(ptr_at(d, 120), reinterpret_cast<const void *>(gipa(VK_NULL_HANDLE, "vkEnumerateInstanceExtensionProperties")));
  EXPECT_EQ(ptr_at(d, 128), reinterpret_cast<const void *>(gipa(VK_NULL_HANDLE, "vkCreateInstance")));
  EXPECT_EQ(ptr_at(d, 136), reinterpret_cast<const void *>(gipa(VK_NULL_HANDLE, "vkGetInstanceProcAddr")));
  // The typed field and the raw bytes at offset 136 must name the same function, which ties the
  // struct declaration to the layout checked above.
  EXPECT_EQ(reinterpret_cast<const void *>(gipa), ptr_at(d, 136));
}

TEST_F(HalModule, OpensAreIndependentAndIgnoreTheId) {
  const hw_module_t *m = &hal.module->common;
  hw_device_t *a = nullptr, *b = nullptr;
  ASSERT_EQ(m->methods->open(m, "not-vulkan", &a), 0);
  ASSERT_EQ(m->methods->open(m, "", &b), 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_NE(a, &hal.device->common);
  // The records must match byte for byte, so nothing that varies per open, such as the id string,
  // may be stored in them. The comparison spans the whole hwvulkan_device_t, not just the
  // hw_device_t at its start.
  EXPECT_EQ(memcmp(a, b, sizeof(hwvulkan_device_t)), 0);
  EXPECT_EQ(a->close(a), 0);
  // Closing one record leaves the other usable.
  EXPECT_EQ(reinterpret_cast<hwvulkan_device_t *>(b)->GetInstanceProcAddr(VK_NULL_HANDLE, "vkCreateInstance"),
            hal.device->GetInstanceProcAddr(VK_NULL_HANDLE, "vkCreateInstance"));
  EXPECT_EQ(b->close(b), 0);
}

} // namespace

} // namespace hal_module_test
