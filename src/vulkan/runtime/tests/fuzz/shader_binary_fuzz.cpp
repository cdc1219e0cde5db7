// libFuzzer target over shader binaries: any bytes are accepted only when
// every header field holds, and a header mended to match is always accepted,
// so the checks after the digest are reached too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/blob.h"
#include "util/zuna_blake3.h"
#include "vulkan/runtime/vk_physical_device.h"
#include "vulkan/runtime/vk_shader.h"

static vk_properties fuzz_props() {
  vk_properties p = {};
  p.driverID = VK_DRIVER_ID_MESA_TURNIP;
  memset(p.shaderBinaryUUID, 0x5a, VK_UUID_SIZE);
  p.shaderBinaryVersion = 2;
  return p;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const vk_properties props = fuzz_props();
  uint32_t version = 0;
  if (vk_shader_binary_check(&props, data, size, &version) == VK_SUCCESS) {
    uint64_t declared;
    memcpy(&declared, data + 40, 8);
    if (size < VK_SHADER_BINARY_HEADER_SIZE || declared != size || version > props.shaderBinaryVersion) abort();
  }
  if (size < VK_SHADER_BINARY_HEADER_SIZE) return 0;

  std::vector<uint8_t> b(data, data + size);
  memcpy(b.data(), "ZunaVkShaderBin", 16);
  uint32_t id = props.driverID, v = b[36] % 3;
  memcpy(b.data() + 16, &id, 4);
  memcpy(b.data() + 20, props.shaderBinaryUUID, VK_UUID_SIZE);
  memcpy(b.data() + 36, &v, 4);
  uint64_t total = size;
  memcpy(b.data() + 40, &total, 8);
  memset(b.data() + 48, 0, 32);
  uint8_t digest[32];
  _zuna_blake3_compute(b.data(), b.size(), digest);
  memcpy(b.data() + 48, digest, 32);
  if (vk_shader_binary_check(&props, b.data(), b.size(), &version) != VK_SUCCESS || version != v) abort();
  return 0;
}
