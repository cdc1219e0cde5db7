// Shader binaries over a test shader-operations table whose payload is a
// length-prefixed byte string: round trips and every bad header field.
#include <cstring>
#include <vector>

#include "compiler/pyr/pyr.h"
#include "compiler/spirv/tests/spirv_test_kit.h"
#include "runtime_fixture.h"
#include "util/blob.h"
#include "vulkan/runtime/vk_shader.h"

namespace shader_binary_test {

namespace {

// Plugs a minimal shader type into the runtime's shader tables, so that the common binary and
// creation code can run without a real driver. On the way out, the runtime calls serialize for the
// payload; on the way in, it checks the header and then calls deserialize. For SPIR-V it calls
// compile, which only notes the stages and returns shaders with a one-byte payload. The callbacks
// report to the tests through the globals seen_version and compiles, which outlive a single test.
// The casts between vk_shader and test_shader rely on base staying the first member.
struct test_shader {
  vk_shader base;
  std::vector<uint8_t> payload;
};

// Writes a 32-bit length and then the bytes, so the seven-byte payload of the fixture takes 11
// bytes. The result is false as soon as either write fails.
bool serialize(vk_device *, const vk_shader *s, blob *out) {
  auto *t = reinterpret_cast<const test_shader *>(s);
  return blob_write_uint32(out, uint32_t(t->payload.size())) &&
         blob_write_bytes(out, t->payload.data(), t->payload.size());
}
// Pairs with the new in deserialize and compile, and runs the vector's destructor. The allocator
// is ignored, and a shader that was not made with new must not come here.
void destroy(vk_device *, vk_shader *s, const VkAllocationCallbacks *) { delete reinterpret_cast<test_shader *>(s); }
const vk_shader_ops test_ops = {serialize, destroy};

// The version last passed to deserialize, kept for the tests to compare.
uint32_t seen_version;
VkResult deserialize(vk_device *device, blob_reader *r, uint32_t version, const VkAllocationCallbacks *, vk_shader **out) {
  seen_version = version;
  uint32_t n = blob_read_uint32(r);
  const void *bytes = blob_read_bytes(r, n);
  // One check after both reads covers a missing length as well as a length larger than the data.
  // It has to come before bytes is used.
  if (r->overrun) return VK_INCOMPATIBLE_SHADER_BINARY_EXT;
  auto *t = new test_shader{};
  vk_object_base_init(device, &t->base.base, VK_OBJECT_TYPE_SHADER_EXT);
  t->base.ops = &test_ops;
  t->payload.assign(static_cast<const uint8_t *>(bytes), static_cast<const uint8_t *>(bytes) + n);
  *out = &t->base;
  return VK_SUCCESS;
}
std::vector<std::vector<zuna_shader_stage>> compiles; // the stages of each compile call
const pyr_compiler_options *pyr_options(vk_device *, zuna_shader_stage, const vk_pipeline_robustness_state *) {
  return nullptr;
}
// The translate options are built with its address, so it lives at namespace scope rather than
// inside the callback.
Capture ignored;
void spirv_options(vk_device *, zuna_shader_stage, const vk_pipeline_robustness_state *, xlt_translate_options *out) {
  *out = driver_options(&ignored);
}
VkResult compile(vk_device *device, uint32_t count, vk_shader_compile_info *infos, const vk_graphics_pipeline_state *,
                 const vk_features *, const VkAllocationCallbacks *, vk_shader **out) {
  // Adds one entry per call, so the number of entries tells whether stages were compiled together
  // or apart.
  compiles.emplace_back();
  for (uint32_t i = 0; i < count; i++) {
    auto *t = new test_shader{};
    vk_object_base_init(device, &t->base.base, VK_OBJECT_TYPE_SHADER_EXT);
    t->base.ops = &test_ops;
    // The stage is read from the PYR shader, so this must happen before that shader is freed
    // below.
    t->base.stage = zuna_shader_stage(infos[i].pyr->info.stage);
    t->payload = {uint8_t(t->base.stage)};
    compiles.back().push_back(t->base.stage);
    // The compile callback owns the PYR shaders it is given and has to free them.
    ralloc_free(infos[i].pyr);
    // Results keep the order of infos, whatever order the caller chose.
    out[i] = &t->base;
  }
  return VK_SUCCESS;
}
vk_device_shader_ops make_device_ops() {
  vk_device_shader_ops o = {};
  o.get_pyr_options = pyr_options;
  o.get_spirv_options = spirv_options;
  o.compile = compile;
  o.deserialize = deserialize;
  return o;
}
// The device stores only a pointer to this table, so it has to outlive every test.
const vk_device_shader_ops device_ops = make_device_ops();

class ShaderBinary : public RuntimeFixture {
protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    pdev.properties.driverID = VK_DRIVER_ID_MESA_TURNIP;
    // Gives each UUID byte a different value, from 0 up to 15 * 7 = 105.
    for (unsigned i = 0; i < VK_UUID_SIZE; i++) pdev.properties.shaderBinaryUUID[i] = uint8_t(i * 7);
    // The tests move the device to 9 and to 3 to get a binary that is older or newer than the
    // device.
    pdev.properties.shaderBinaryVersion = 4;
    device.shader_ops = &device_ops;
    shader.base.ops = &test_ops;
    shader.payload = {1, 2, 3, 4, 5, 6, 7};
  }
  // Uses the usual two calls: the first, with a null pointer, only asks for the size, and the
  // second fills a buffer of exactly that size.
  std::vector<uint8_t> binary() {
    size_t size = 0;
    VkShaderEXT h = reinterpret_cast<VkShaderEXT>(&shader.base);
    EXPECT_EQ(vk_common_GetShaderBinaryDataEXT(vk_device_to_handle(&device), h, &size, nullptr), VK_SUCCESS);
    std::vector<uint8_t> out(size);
    EXPECT_EQ(vk_common_GetShaderBinaryDataEXT(vk_device_to_handle(&device), h, &size, out.data()), VK_SUCCESS);
    EXPECT_EQ(size, out.size());
    return out;
  }
  // A plain member, not a heap object, so it must never be passed to the destroy entry point.
  test_shader shader;
};

TEST_F(ShaderBinary, RoundTrip) {
  std::vector<uint8_t> bin = binary();
  // 80 bytes of header, 4 of length and 7 of payload make 91.
  ASSERT_EQ(bin.size(), 80u + 4 + 7);
  // Sixteen bytes take in the terminating zero after the 15 letters.
  EXPECT_EQ(memcmp(bin.data(), "ZunaVkShaderBin", 16), 0);
  vk_shader *back = nullptr;
  ASSERT_EQ(vk_shader_deserialize(&device, bin.size(), bin.data(), nullptr, &back), VK_SUCCESS);
  EXPECT_EQ(reinterpret_cast<test_shader *>(back)->payload, shader.payload);
  EXPECT_EQ(seen_version, 4u);
  vk_common_DestroyShaderEXT(vk_device_to_handle(&device), reinterpret_cast<VkShaderEXT>(back), nullptr);
  // An older binary version is still read.
  pdev.properties.shaderBinaryVersion = 9;
  EXPECT_EQ(vk_shader_deserialize(&device, bin.size(), bin.data(), nullptr, &back), VK_SUCCESS);
  // The callback gets the version stored in the binary, 4, and not the device's 9, so it can tell
  // which layout it is reading.
  EXPECT_EQ(seen_version, 4u);
  vk_common_DestroyShaderEXT(vk_device_to_handle(&device), reinterpret_cast<VkShaderEXT>(back), nullptr);
  vk_common_DestroyShaderEXT(vk_device_to_handle(&device), VK_NULL_HANDLE, nullptr);
}

// One byte too few must not give a truncated binary: the call reports a written size of 0 along
// with VK_INCOMPLETE.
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
    // Takes both the binary and the device properties, since a mismatch can come from either side.
    // Lowering the device to version 3 makes the version 4 binary too new, and flipping a bit in
    // the last payload byte leaves the size right but not the digest.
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
    // Undoes the damage of the previous case, so that each case has a single fault.
    pdev.properties = saved;
    c.damage(b, pdev.properties);
    vk_shader *out = nullptr;
    // Cleared for each case, so the check below proves that this very failure was reported.
    messages.clear();
    EXPECT_EQ(vk_shader_deserialize(&device, b.size(), b.data(), nullptr, &out), VK_INCOMPATIBLE_SHADER_BINARY_EXT)
        << c.what;
    EXPECT_EQ(out, nullptr) << c.what;
    EXPECT_FALSE(messages.empty()) << c.what;
  }
  pdev.properties = saved;
}

// Adds two small SPIR-V modules, and create infos that point into vectors owned by the caller,
// which must stay alive and unchanged until the create call.
class CreateShaders : public ShaderBinary {
protected:
  static void SetUpTestSuite() { glsl_type_singleton_init_or_ref(); }
  void SetUp() override {
    ShaderBinary::SetUp();
    // The list is global and would otherwise still hold the calls of an earlier test.
    compiles.clear();
    vs = compile_glsl("#version 450\nvoid main() { gl_Position = vec4(1.0); }", "vert");
    fs = compile_glsl("#version 450\nlayout(location = 0) out vec4 c;\nvoid main() { c = vec4(1.0); }", "frag");
  }
  VkShaderCreateInfoEXT spirv(VkShaderStageFlagBits stage, const std::vector<uint32_t> &w, bool link) {
    // The code size is in bytes, hence four times the number of words.
    return {VK_STRUCTURE_TYPE_SHADER_CREATE_INFO_EXT, nullptr, link ? VkShaderCreateFlagsEXT(VK_SHADER_CREATE_LINK_STAGE_BIT_EXT) : 0u, stage,
            0, VK_SHADER_CODE_TYPE_SPIRV_EXT, w.size() * 4, w.data(), "main", 0, nullptr, 0, nullptr, nullptr};
  }
  VkShaderCreateInfoEXT binary_info(const std::vector<uint8_t> &b, bool link) {
    return {VK_STRUCTURE_TYPE_SHADER_CREATE_INFO_EXT, nullptr, link ? VkShaderCreateFlagsEXT(VK_SHADER_CREATE_LINK_STAGE_BIT_EXT) : 0u,
            VK_SHADER_STAGE_VERTEX_BIT, 0, VK_SHADER_CODE_TYPE_BINARY_EXT, b.size(), b.data(), "main", 0, nullptr,
            0, nullptr, nullptr};
  }
  // Null entries are fine, as the destroy entry point accepts them.
  void destroy_all(const VkShaderEXT *s, size_t n) {
    for (size_t i = 0; i < n; i++) vk_common_DestroyShaderEXT(vk_device_to_handle(&device), s[i], nullptr);
  }
  std::vector<uint32_t> vs, fs;
};

TEST_F(CreateShaders, LinkedStagesCompileTogetherInStageOrder) {
  // Fragment is deliberately listed before vertex, so the expected compile order can only come
  // from sorting.
  VkShaderCreateInfoEXT infos[] = {spirv(VK_SHADER_STAGE_FRAGMENT_BIT, fs, true),
                                   spirv(VK_SHADER_STAGE_VERTEX_BIT, vs, true)};
  VkShaderEXT out[2];
  ASSERT_EQ(vk_common_CreateShadersEXT(vk_device_to_handle(&device), 2, infos, nullptr, out), VK_SUCCESS);
  ASSERT_EQ(compiles.size(), 1u);
  EXPECT_EQ(compiles[0], (std::vector<zuna_shader_stage>{ZUNA_SHADER_VERTEX, ZUNA_SHADER_FRAGMENT}));
  // Sorting must not leak into the results: each output still matches the create info at its own
  // index.
  EXPECT_EQ(vk_shader_from_handle(out[0])->stage, ZUNA_SHADER_FRAGMENT);
  EXPECT_EQ(vk_shader_from_handle(out[1])->stage, ZUNA_SHADER_VERTEX);
  EXPECT_TRUE(vk_shader_from_handle(out[0])->base.client_visible);
  destroy_all(out, 2);
}

TEST_F(CreateShaders, MixingLinkedBinaryAndSpirvFails) {
  std::vector<uint8_t> bin = binary();
  VkShaderCreateInfoEXT infos[] = {binary_info(bin, true), spirv(VK_SHADER_STAGE_FRAGMENT_BIT, fs, true)};
  // Starts from non-null values, so the checks below show that the failing call cleared both.
  VkShaderEXT out[2] = {reinterpret_cast<VkShaderEXT>(1), reinterpret_cast<VkShaderEXT>(1)};
  EXPECT_EQ(vk_common_CreateShadersEXT(vk_device_to_handle(&device), 2, infos, nullptr, out),
            VK_INCOMPATIBLE_SHADER_BINARY_EXT);
  EXPECT_EQ(out[0], VK_NULL_HANDLE);
  EXPECT_EQ(out[1], VK_NULL_HANDLE);
  // The mix is refused before anything is compiled.
  EXPECT_TRUE(compiles.empty());
  ASSERT_FALSE(messages.empty());
  EXPECT_NE(messages.back().text.find("Cannot mix linked binary and SPIR-V"), std::string::npos);
}

// The first failure is the result; the other shaders are still made.
TEST_F(CreateShaders, FailureLeavesTheOthersCreated) {
  std::vector<uint8_t> bin = binary();
  // Words that the SPIR-V translation is expected to reject, placed first so that the failure
  // comes before the two good shaders.
  std::vector<uint32_t> junk = {0x07230203, 0x10000, 0, 5, 0, 1};
  VkShaderCreateInfoEXT infos[] = {spirv(VK_SHADER_STAGE_VERTEX_BIT, junk, false), binary_info(bin, false),
                                   spirv(VK_SHADER_STAGE_FRAGMENT_BIT, fs, false)};
  VkShaderEXT out[3];
  EXPECT_EQ(vk_common_CreateShadersEXT(vk_device_to_handle(&device), 3, infos, nullptr, out), VK_ERROR_UNKNOWN);
  EXPECT_EQ(out[0], VK_NULL_HANDLE);
  // Fatal, because the next line reads through this handle.
  ASSERT_NE(out[1], VK_NULL_HANDLE);
  EXPECT_EQ(reinterpret_cast<test_shader *>(vk_shader_from_handle(out[1]))->payload, shader.payload);
  EXPECT_NE(out[2], VK_NULL_HANDLE);
  bool found = false;
  // Other messages may arrive too, so any one with this text will do.
  for (const received_message &m : messages) found |= m.text.find("Failed to compile shader to PYR") != std::string::npos;
  EXPECT_TRUE(found);
  destroy_all(out, 3);
}

// Compares each neighbouring pair in both directions, since a sort needs the sign to flip when the
// arguments swap. Task and mesh come after geometry and before fragment.
TEST(ShaderStageOrder, Linked) {
  const zuna_shader_stage order[] = {ZUNA_SHADER_COMPUTE,  ZUNA_SHADER_VERTEX, ZUNA_SHADER_TESS_CTRL,
                                     ZUNA_SHADER_TESS_EVAL, ZUNA_SHADER_GEOMETRY, ZUNA_SHADER_TASK,
                                     ZUNA_SHADER_MESH,      ZUNA_SHADER_FRAGMENT};
  for (size_t i = 0; i + 1 < std::size(order); i++) {
    EXPECT_LT(vk_shader_cmp_graphics_stages(order[i], order[i + 1]), 0) << i;
    EXPECT_GT(vk_shader_cmp_graphics_stages(order[i + 1], order[i]), 0) << i;
  }
  // A stage compared with itself must give 0, or the order would not be consistent.
  EXPECT_EQ(vk_shader_cmp_graphics_stages(ZUNA_SHADER_MESH, ZUNA_SHADER_MESH), 0);
}

} // namespace

} // namespace shader_binary_test
