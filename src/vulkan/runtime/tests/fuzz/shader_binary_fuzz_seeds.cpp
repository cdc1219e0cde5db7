// Writes seed inputs for the shader-binary fuzz target: binaries read out
// through vkGetShaderBinaryDataEXT on a device of the target's properties,
// at each binary version it accepts, whose payloads are real serialized IR
// shaders (the IR's own fixtures and random shaders).
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "compiler/pyr/pyr_serialize.h"
#include "pyr_random_ir.h"
#include "pyr_serialize_fixture.h"
#include "util/blob.h"
#include "util/ralloc.h"
#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_device.h"
#include "vulkan/runtime/vk_physical_device.h"
#include "vulkan/runtime/vk_shader.h"

namespace {

// The properties the fuzz target checks against.
void fuzz_props(vk_properties *p) {
  p->driverID = VK_DRIVER_ID_MESA_TURNIP;
  memset(p->shaderBinaryUUID, 0x5a, VK_UUID_SIZE);
}

// A shader whose driver payload is the serialized IR.
struct seed_shader {
  vk_shader base;
  std::vector<uint8_t> ir;
};

bool serialize(vk_device *, const vk_shader *s, blob *out) {
  const auto *t = reinterpret_cast<const seed_shader *>(s);
  return blob_write_uint32(out, uint32_t(t->ir.size())) && blob_write_bytes(out, t->ir.data(), t->ir.size());
}
void destroy(vk_device *, vk_shader *, const VkAllocationCallbacks *) {}
const vk_shader_ops seed_ops = {serialize, destroy};

bool write_seed(vk_device *device, const std::string &path, const pyr_shader *shader, bool strip) {
  blob ir;
  blob_init(&ir);
  pyr_serialize(&ir, shader, strip);
  seed_shader s = {};
  s.base.ops = &seed_ops;
  s.base.stage = zuna_shader_stage(shader->info.stage);
  s.ir.assign(ir.data, ir.data + ir.size);
  const bool oom = ir.out_of_memory;
  blob_finish(&ir);
  if (oom) return false;
  VkShaderEXT h = reinterpret_cast<VkShaderEXT>(&s.base);
  size_t size = 0;
  if (vk_common_GetShaderBinaryDataEXT(vk_device_to_handle(device), h, &size, nullptr) != VK_SUCCESS) return false;
  std::vector<uint8_t> bin(size);
  if (vk_common_GetShaderBinaryDataEXT(vk_device_to_handle(device), h, &size, bin.data()) != VK_SUCCESS) return false;
  // What was written must be what the reader takes.
  uint32_t version = ~0u;
  if (vk_shader_binary_check(&device->physical->properties, bin.data(), bin.size(), &version) != VK_SUCCESS ||
      version != device->physical->properties.shaderBinaryVersion)
    return false;
  FILE *f = fopen(path.c_str(), "wb");
  bool ok = f && fwrite(bin.data(), 1, bin.size(), f) == bin.size();
  if (f) ok &= fclose(f) == 0;
  return ok;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  auto pdev = std::make_unique<vk_physical_device>();
  auto dev = std::make_unique<vk_device>();
  memset(static_cast<void *>(pdev.get()), 0, sizeof(vk_physical_device));
  memset(static_cast<void *>(dev.get()), 0, sizeof(vk_device));
  fuzz_props(&pdev->properties);
  dev->physical = pdev.get();
  bool ok = true;
  // Each version the target accepts (its mended headers take 0 to 2).
  for (uint32_t version = 0; version < 3; version++) {
    pdev->properties.shaderBinaryVersion = version;
    for (bool debug : {false, true}) {
      // With debug information kept, and without any.
      pyr_shader *s = pyr_make_fixture_shader(debug);
      ok &= write_seed(dev.get(), dir + "/fixture" + std::to_string(version) + (debug ? "d" : ""), s, !debug);
      ralloc_free(s);
    }
    std::mt19937 rng(version);
    pyr_random_shader r = pyr_make_random_shader(rng, 3);
    ok &= write_seed(dev.get(), dir + "/random" + std::to_string(version), r.shader, version & 1);
    ralloc_free(r.shader);
  }
  return ok ? 0 : 1;
}
