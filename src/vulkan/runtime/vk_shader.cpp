#include "vulkan/runtime/vk_shader.h"

#include <cstring>
#include <vector>

#include "util/blob.h"
#include "util/zuna_blake3.h"
#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_device.h"
#include "vulkan/runtime/vk_log.h"
#include "vulkan/runtime/vk_physical_device.h"

static const char shader_bin_magic[16] = "ZunaVkShaderBin";

namespace {
struct header {
  char magic[16];
  uint32_t driver_id;
  uint8_t uuid[VK_UUID_SIZE];
  uint32_t version;
  uint64_t size;
  uint8_t blake3[32];
};
static_assert(sizeof(header) == VK_SHADER_BINARY_HEADER_SIZE);
} // namespace

// The digest covers the header with its digest field zero, then the payload.
static void binary_digest(const uint8_t *data, size_t size, uint8_t out[32]) {
  std::vector<uint8_t> copy(data, data + size);
  memset(copy.data() + offsetof(header, blake3), 0, 32);
  _zuna_blake3_compute(copy.data(), copy.size(), out);
}

VkResult vk_shader_serialize(vk_device *device, const vk_shader *shader, blob *out) {
  const size_t start = out->size;
  intptr_t at = blob_reserve_bytes(out, sizeof(header));
  if (at < 0 || !shader->ops->serialize(device, shader, out) || out->out_of_memory) return VK_INCOMPLETE;

  const vk_properties &p = device->physical->properties;
  header h = {};
  memcpy(h.magic, shader_bin_magic, 16);
  h.driver_id = p.driverID;
  memcpy(h.uuid, p.shaderBinaryUUID, VK_UUID_SIZE);
  h.version = p.shaderBinaryVersion;
  h.size = out->size - start;
  // A counting writer has no bytes to digest.
  if (out->data) {
    blob_overwrite_bytes(out, at, &h, sizeof(h));
    binary_digest(out->data + start, h.size, h.blake3);
  }
  blob_overwrite_bytes(out, at, &h, sizeof(h));
  return VK_SUCCESS;
}

VkResult vk_shader_binary_check(const vk_properties *props, const void *data, size_t size, uint32_t *version) {
  if (size < sizeof(header)) return VK_INCOMPATIBLE_SHADER_BINARY_EXT;
  header h;
  memcpy(&h, data, sizeof(h));
  if (memcmp(h.magic, shader_bin_magic, 16) || h.driver_id != uint32_t(props->driverID) ||
      memcmp(h.uuid, props->shaderBinaryUUID, VK_UUID_SIZE) || h.version > props->shaderBinaryVersion ||
      h.size != size)
    return VK_INCOMPATIBLE_SHADER_BINARY_EXT;
  uint8_t digest[32];
  binary_digest(static_cast<const uint8_t *>(data), size, digest);
  if (memcmp(digest, h.blake3, 32)) return VK_INCOMPATIBLE_SHADER_BINARY_EXT;
  *version = h.version;
  return VK_SUCCESS;
}

VkResult vk_shader_deserialize(vk_device *device, size_t size, const void *data, const VkAllocationCallbacks *alloc,
                               vk_shader **out) {
  uint32_t version = 0;
  if (vk_shader_binary_check(&device->physical->properties, data, size, &version) != VK_SUCCESS)
    return vk_error(device, VK_INCOMPATIBLE_SHADER_BINARY_EXT);
  blob_reader r;
  blob_reader_init(&r, static_cast<const uint8_t *>(data) + sizeof(header), size - sizeof(header));
  return device->shader_ops->deserialize(device, &r, version, alloc, out);
}

int vk_shader_cmp_graphics_stages(zuna_shader_stage a, zuna_shader_stage b) {
  auto rank = [](zuna_shader_stage s) {
    switch (s) {
    case ZUNA_SHADER_COMPUTE: return 0;
    case ZUNA_SHADER_VERTEX: return 1;
    case ZUNA_SHADER_TESS_CTRL: return 2;
    case ZUNA_SHADER_TESS_EVAL: return 3;
    case ZUNA_SHADER_GEOMETRY: return 4;
    case ZUNA_SHADER_TASK: return 5;
    case ZUNA_SHADER_MESH: return 6;
    case ZUNA_SHADER_FRAGMENT: return 7;
    default: return 8;
    }
  };
  return rank(a) - rank(b);
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_GetShaderBinaryDataEXT(VkDevice _device, VkShaderEXT _shader,
                                                               size_t *pDataSize, void *pData) {
  vk_device *device = vk_device_from_handle(_device);
  vk_shader *shader = vk_shader_from_handle(_shader);
  blob counter;
  blob_init_fixed(&counter, nullptr, SIZE_MAX);
  VkResult result = vk_shader_serialize(device, shader, &counter);
  if (result != VK_SUCCESS) return result;
  if (!pData) {
    *pDataSize = counter.size;
    return VK_SUCCESS;
  }
  if (*pDataSize < counter.size) {
    *pDataSize = 0;
    return VK_INCOMPLETE;
  }
  blob b;
  blob_init_fixed(&b, pData, *pDataSize);
  result = vk_shader_serialize(device, shader, &b);
  *pDataSize = result == VK_SUCCESS ? b.size : 0;
  return result;
}

VKAPI_ATTR void VKAPI_CALL vk_common_DestroyShaderEXT(VkDevice _device, VkShaderEXT _shader,
                                                     const VkAllocationCallbacks *pAllocator) {
  vk_shader *shader = vk_shader_from_handle(_shader);
  if (!shader) return;
  shader->ops->destroy(vk_device_from_handle(_device), shader, pAllocator);
}
