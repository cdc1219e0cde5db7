// Pipeline binaries from application keys and data: counting, capacity,
// data queries, the global key and the key-size limit.
#include <cstring>
#include <vector>

#include "runtime_fixture.h"
#include "util/zuna_blake3.h"
#include "vulkan/runtime/vk_pipeline_binary.h"

namespace pipeline_binary_test {

namespace {

// Shared helpers for creating binaries from caller-supplied keys and data, reading them back and
// destroying them through the device handle. Tests compare what comes back with the bytes that
// went in.
class PipelineBinary : public RuntimeFixture {
protected:
  VkDevice dev() { return vk_device_to_handle(&device); }
  VkPipelineBinaryKeyKHR key(uint32_t size, uint8_t fill) {
    VkPipelineBinaryKeyKHR k = {VK_STRUCTURE_TYPE_PIPELINE_BINARY_KEY_KHR, nullptr, size, {}};
    // Fills the whole key array whatever the size says, so bytes beyond keySize hold the fill
    // value and would show up if they were taken as part of the key.
    memset(k.key, fill, sizeof(k.key));
    return k;
  }
};

TEST_F(PipelineBinary, FromKeysAndData) {
  const char a[] = "first", b[] = "second binary";
  VkPipelineBinaryKeyKHR keys[] = {key(32, 1), key(5, 2)};
  // The sizes include the terminators, which lets the data read back be compared as a string.
  VkPipelineBinaryDataKHR data[] = {{sizeof(a), const_cast<char *>(a)}, {sizeof(b), const_cast<char *>(b)}};
  VkPipelineBinaryKeysAndDataKHR kd = {2, keys, data};
  VkPipelineBinaryCreateInfoKHR ci = {VK_STRUCTURE_TYPE_PIPELINE_BINARY_CREATE_INFO_KHR, nullptr, &kd, VK_NULL_HANDLE,
                                      nullptr};
  VkPipelineBinaryHandlesInfoKHR handles = {VK_STRUCTURE_TYPE_PIPELINE_BINARY_HANDLES_INFO_KHR, nullptr, 0, nullptr};
  // With a null handle array the call creates nothing and reports how many binaries the input
  // would give.
  ASSERT_EQ(vk_common_CreatePipelineBinariesKHR(dev(), &ci, nullptr, &handles), VK_SUCCESS);
  EXPECT_EQ(handles.pipelineBinaryCount, 2u);

  // A capacity of one fills one handle.
  VkPipelineBinaryKHR out[2] = {};
  handles.pipelineBinaryCount = 1;
  handles.pPipelineBinaries = out;
  EXPECT_EQ(vk_common_CreatePipelineBinariesKHR(dev(), &ci, nullptr, &handles), VK_INCOMPLETE);
  EXPECT_EQ(handles.pipelineBinaryCount, 1u);
  ASSERT_NE(out[0], VK_NULL_HANDLE);
  EXPECT_EQ(out[1], VK_NULL_HANDLE);
  // Released before the next creation overwrites out[0], which would otherwise lose the handle.
  vk_common_DestroyPipelineBinaryKHR(dev(), out[0], nullptr);

  handles.pipelineBinaryCount = 2;
  ASSERT_EQ(vk_common_CreatePipelineBinariesKHR(dev(), &ci, nullptr, &handles), VK_SUCCESS);
  VkPipelineBinaryDataInfoKHR info = {VK_STRUCTURE_TYPE_PIPELINE_BINARY_DATA_INFO_KHR, nullptr, out[1]};
  VkPipelineBinaryKeyKHR got = key(0, 0);
  size_t size = 0;
  // A null data pointer asks for the size, and the key is returned by the same call.
  ASSERT_EQ(vk_common_GetPipelineBinaryDataKHR(dev(), &info, &got, &size, nullptr), VK_SUCCESS);
  EXPECT_EQ(size, sizeof(b));
  EXPECT_EQ(got.keySize, 32u);
  // The second key was given with 5 bytes but its array held 2 in all 32 places. The stored key
  // keeps the five and pads with zeros up to the full 32.
  uint8_t want_key[32] = {2, 2, 2, 2, 2}; // the five given bytes, then zeros
  EXPECT_EQ(memcmp(got.key, want_key, 32), 0);
  std::vector<char> buf(size);
  // One byte too few is an error, not a truncated copy, and the size is set back to what is needed
  // so the caller can retry.
  size_t small = size - 1;
  EXPECT_EQ(vk_common_GetPipelineBinaryDataKHR(dev(), &info, &got, &small, buf.data()), VK_ERROR_NOT_ENOUGH_SPACE_KHR);
  EXPECT_EQ(small, sizeof(b));
  ASSERT_EQ(vk_common_GetPipelineBinaryDataKHR(dev(), &info, &got, &size, buf.data()), VK_SUCCESS);
  EXPECT_STREQ(buf.data(), b);
  for (VkPipelineBinaryKHR h : out) vk_common_DestroyPipelineBinaryKHR(dev(), h, nullptr);
  vk_common_DestroyPipelineBinaryKHR(dev(), VK_NULL_HANDLE, nullptr);
}

// A key longer than the key field is refused; the other entries are made.
TEST_F(PipelineBinary, OverlongKeyIsRefused) {
  const char a[] = "x";
  VkPipelineBinaryKeyKHR keys[] = {key(32, 1), key(32, 3)};
  // One more than the 32 bytes that the key array holds, so copying this many would run past its
  // end.
  keys[0].keySize = 33;
  VkPipelineBinaryDataKHR data[] = {{1, const_cast<char *>(a)}, {1, const_cast<char *>(a)}};
  VkPipelineBinaryKeysAndDataKHR kd = {2, keys, data};
  VkPipelineBinaryCreateInfoKHR ci = {VK_STRUCTURE_TYPE_PIPELINE_BINARY_CREATE_INFO_KHR, nullptr, &kd, VK_NULL_HANDLE,
                                      nullptr};
  VkPipelineBinaryKHR out[2] = {};
  VkPipelineBinaryHandlesInfoKHR handles = {VK_STRUCTURE_TYPE_PIPELINE_BINARY_HANDLES_INFO_KHR, nullptr, 2, out};
  EXPECT_NE(vk_common_CreatePipelineBinariesKHR(dev(), &ci, nullptr, &handles), VK_SUCCESS);
  EXPECT_EQ(out[0], VK_NULL_HANDLE);
  // The call fails as a whole but still leaves a live second binary, so the caller must look at
  // each handle and destroy those that are not null.
  EXPECT_NE(out[1], VK_NULL_HANDLE);
  vk_common_DestroyPipelineBinaryKHR(dev(), out[1], nullptr);
}

// With no pipeline create info the key depends on the device alone: it is the hash of
// shaderBinaryUUID, here the bytes 0 to 15.
TEST_F(PipelineBinary, GlobalKeyIsBlake3OfTheBinaryUuid) {
  for (unsigned i = 0; i < VK_UUID_SIZE; i++) pdev.properties.shaderBinaryUUID[i] = uint8_t(i);
  // The two keys start with opposite fill patterns, so equal results afterwards show that all 32
  // bytes were written and nothing of the earlier content remained.
  VkPipelineBinaryKeyKHR k1 = key(0, 0xff), k2 = key(0, 0);
  ASSERT_EQ(vk_common_GetPipelineKeyKHR(dev(), nullptr, &k1), VK_SUCCESS);
  ASSERT_EQ(vk_common_GetPipelineKeyKHR(dev(), nullptr, &k2), VK_SUCCESS);
  uint8_t want[32];
  _zuna_blake3_compute(pdev.properties.shaderBinaryUUID, 16, want);
  EXPECT_EQ(k1.keySize, 32u);
  EXPECT_EQ(memcmp(k1.key, want, 32), 0);
  EXPECT_EQ(memcmp(k1.key, k2.key, 32), 0);
}

} // namespace

} // namespace pipeline_binary_test
