// Shader binaries over a test shader-operations table whose payload is a
// length-prefixed byte string: round trips and every bad header field.
#include <cstring>
#include <vector>

#include "runtime_fixture.h"
#include "util/blob.h"
#include "vulkan/runtime/vk_shader.h"

namespace {

struct test_shader {
  vk_shader base;
  std::vector<uint8_t> payload;
};

bool serialize(vk_device *, const vk_shader *s, blob *out) {
  auto *t = reinterpret_cast<const test_shader *>(s);
  return blob_write_uint32(out, uint32_t(t->payload.size())) &&
         blob_write_bytes(out, t->payload.data(), t->payload.size());
}
void destroy(vk_device *, vk_shader *s, const VkAllocationCallbacks *) { delete reinterpret_cast<test_shader *>(s); }
const vk_shader_ops test_ops = {serialize, destroy};

uint32_t seen_version;
VkResult deserialize(vk_device *device, blob_reader *r, uint32_t version, const VkAllocationCallbacks *, vk_shader **out) {
  seen_version = version;
  uint32_t n = blob_read_uint32(r);
  const void *bytes = blob_read_bytes(r, n);
  if (r->overrun) return VK_INCOMPATIBLE_SHADER_BINARY_EXT;
  auto *t = new test_shader{};
  vk_object_base_init(device, &t->base.base, VK_OBJECT_TYPE_SHADER_EXT);
  t->base.ops = &test_ops;
  t->payload.assign(static_cast<const uint8_t *>(bytes), static_cast<const uint8_t *>(bytes) + n);
  *out = &t->base;
  return VK_SUCCESS;
}
const vk_device_shader_ops device_ops = {deserialize};

class ShaderBinary : public RuntimeFixture {
protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    pdev.properties.driverID = VK_DRIVER_ID_MESA_TURNIP;
    for (int i = 0; i < VK_UUID_SIZE; i++) pdev.properties.shaderBinaryUUID[i] = uint8_t(i * 7);
    pdev.properties.shaderBinaryVersion = 4;
    device.shader_ops = &device_ops;
    shader.base.ops = &test_ops;
    shader.payload = {1, 2, 3, 4, 5, 6, 7};
  }
  std::vector<uint8_t> binary() {
    size_t size = 0;
    VkShaderEXT h = reinterpret_cast<VkShaderEXT>(&shader.base);
    EXPECT_EQ(vk_common_GetShaderBinaryDataEXT(vk_device_to_handle(&device), h, &size, nullptr), VK_SUCCESS);
    std::vector<uint8_t> out(size);
    EXPECT_EQ(vk_common_GetShaderBinaryDataEXT(vk_device_to_handle(&device), h, &size, out.data()), VK_SUCCESS);
    EXPECT_EQ(size, out.size());
    return out;
  }
  test_shader shader;
};

TEST_F(ShaderBinary, RoundTrip) {
  std::vector<uint8_t> bin = binary();
  ASSERT_EQ(bin.size(), 80u + 4 + 7);
  EXPECT_EQ(memcmp(bin.data(), "ZunaVkShaderBin", 16), 0);
  vk_shader *back = nullptr;
  ASSERT_EQ(vk_shader_deserialize(&device, bin.size(), bin.data(), nullptr, &back), VK_SUCCESS);
  EXPECT_EQ(reinterpret_cast<test_shader *>(back)->payload, shader.payload);
  EXPECT_EQ(seen_version, 4u);
  // An older binary version is still read.
  pdev.properties.shaderBinaryVersion = 9;
  EXPECT_EQ(vk_shader_deserialize(&device, bin.size(), bin.data(), nullptr, &back), VK_SUCCESS);
  EXPECT_EQ(seen_version, 4u);
  vk_common_DestroyShaderEXT(vk_device_to_handle(&device), reinterpret_cast<VkShaderEXT>(back), nullptr);
  vk_common_DestroyShaderEXT(vk_device_to_handle(&device), VK_NULL_HANDLE, nullptr);
}

TEST_F(ShaderBinary, SmallBufferIsIncomplete) {
  std::vector<uint8_t> bin = binary();
  std::vector<uint8_t> small(bin.size() - 1);
  size_t size = small.size();
  EXPECT_EQ(vk_common_GetShaderBinaryDataEXT(vk_device_to_handle(&device), reinterpret_cast<VkShaderEXT>(&shader.base),
                                             &size, small.data()),
            VK_INCOMPLETE);
  EXPECT_EQ(size, 0u);
}

TEST_F(ShaderBinary, EachBadFieldIsIncompatible) {
  const std::vector<uint8_t> good = binary();
  struct Case {
    const char *what;
    void (*damage)(std::vector<uint8_t> &, vk_properties &);
  } cases[] = {
      {"short", [](std::vector<uint8_t> &b, vk_properties &) { b.resize(79); }},
      {"magic", [](std::vector<uint8_t> &b, vk_properties &) { b[3] ^= 1; }},
      {"driver ID", [](std::vector<uint8_t> &, vk_properties &p) { p.driverID = VK_DRIVER_ID_MESA_RADV; }},
      {"UUID", [](std::vector<uint8_t> &, vk_properties &p) { p.shaderBinaryUUID[15] ^= 1; }},
      {"newer version", [](std::vector<uint8_t> &, vk_properties &p) { p.shaderBinaryVersion = 3; }},
      {"size", [](std::vector<uint8_t> &b, vk_properties &) { b.push_back(0); }},
      {"digest", [](std::vector<uint8_t> &b, vk_properties &) { b.back() ^= 0x80; }},
  };
  const vk_properties saved = pdev.properties;
  for (const Case &c : cases) {
    std::vector<uint8_t> b = good;
    pdev.properties = saved;
    c.damage(b, pdev.properties);
    vk_shader *out = nullptr;
    messages.clear();
    EXPECT_EQ(vk_shader_deserialize(&device, b.size(), b.data(), nullptr, &out), VK_INCOMPATIBLE_SHADER_BINARY_EXT)
        << c.what;
    EXPECT_EQ(out, nullptr) << c.what;
    EXPECT_FALSE(messages.empty()) << c.what;
  }
  pdev.properties = saved;
}

TEST(ShaderStageOrder, Linked) {
  const zuna_shader_stage order[] = {ZUNA_SHADER_COMPUTE,  ZUNA_SHADER_VERTEX, ZUNA_SHADER_TESS_CTRL,
                                     ZUNA_SHADER_TESS_EVAL, ZUNA_SHADER_GEOMETRY, ZUNA_SHADER_TASK,
                                     ZUNA_SHADER_MESH,      ZUNA_SHADER_FRAGMENT};
  for (size_t i = 0; i + 1 < std::size(order); i++) {
    EXPECT_LT(vk_shader_cmp_graphics_stages(order[i], order[i + 1]), 0) << i;
    EXPECT_GT(vk_shader_cmp_graphics_stages(order[i + 1], order[i]), 0) << i;
  }
  EXPECT_EQ(vk_shader_cmp_graphics_stages(ZUNA_SHADER_MESH, ZUNA_SHADER_MESH), 0);
}

} // namespace
