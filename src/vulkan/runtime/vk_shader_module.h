// Shader modules: a private copy of the application's SPIR-V and its BLAKE3
// digest, which is also the module's identifier.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

#include "vulkan/runtime/vk_object.h"

struct pyr_shader;

struct vk_shader_module {
  vk_object_base base;
  // Always null for modules made by vkCreateShaderModule.
  pyr_shader *pyr;
  uint8_t hash[32];
  uint32_t size;
  // The code, inline after the head.
  char data[];
};

VK_DEFINE_NONDISP_HANDLE_CASTS(vk_shader_module, base, VkShaderModule, VK_OBJECT_TYPE_SHADER_MODULE)

// "ZUNA-BLAKE3" and five zero bytes: names the identifier algorithm.
extern const uint8_t vk_shaderModuleIdentifierAlgorithmUUID[VK_UUID_SIZE];

// BLAKE3 of the create info's code, for stages that give their code inline.
void vk_shader_module_hash(const VkShaderModuleCreateInfo *info, uint8_t out[32]);
