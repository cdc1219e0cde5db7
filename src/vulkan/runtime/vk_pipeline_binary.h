// Pipeline binaries: an opaque copy of one compiled shader under its
// 32-byte key.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

#include "vulkan/runtime/vk_object.h"

struct vk_pipeline_binary {
  vk_object_base base;
  uint8_t key[VK_MAX_PIPELINE_BINARY_KEY_SIZE_KHR];
  uint64_t size;
  uint8_t data[];
};

VK_DEFINE_NONDISP_HANDLE_CASTS(vk_pipeline_binary, base, VkPipelineBinaryKHR, VK_OBJECT_TYPE_PIPELINE_BINARY_KHR)

// A visible binary holding a copy of the bytes; the key is 32 bytes.
VkResult vk_pipeline_binary_create(vk_device *device, const uint8_t key[32], const void *data, size_t size,
                                   const VkAllocationCallbacks *alloc, vk_pipeline_binary **out);

struct vk_shader;
struct vk_pipeline_precomp_shader;
// A binary of the shader's own serialized form under its shader key.
VkResult vk_create_pipeline_binary_from_shader(vk_device *device, vk_shader *shader,
                                               const VkAllocationCallbacks *alloc, vk_pipeline_binary **out);
// A binary of the pre-compiled shader's serialized form under its pre-compile key.
VkResult vk_create_pipeline_binary_from_precomp(vk_device *device, vk_pipeline_precomp_shader *precomp,
                                                const VkAllocationCallbacks *alloc, vk_pipeline_binary **out);
