// Shader objects: the binary format that vkGetShaderBinaryDataEXT writes and
// vkCreateShadersEXT reads back, over the driver's shader operations.
#pragma once

#include <cstddef>
#include <cstdint>

#include <vulkan/vulkan.h>

#include "compiler/shader_enums.h"
#include "vulkan/runtime/vk_object.h"

struct blob;
struct blob_reader;
struct vk_device;
struct vk_properties;
struct vk_shader;

struct vk_shader_ops {
  // False when the payload cannot be written.
  bool (*serialize)(vk_device *device, const vk_shader *shader, blob *out);
  void (*destroy)(vk_device *device, vk_shader *shader, const VkAllocationCallbacks *alloc);
};

struct pyr_shader;
struct pyr_compiler_options;
struct xlt_translate_options;

// What a driver offering VK_EXT_shader_object supplies.
struct vk_device_shader_ops {
  const pyr_compiler_options *(*get_pyr_options)(vk_device *device, zuna_shader_stage stage);
  void (*get_spirv_options)(vk_device *device, zuna_shader_stage stage, xlt_translate_options *out);
  // Takes the IR shaders, freed whatever the result; linked stages come
  // together, in the stage order below.
  VkResult (*compile)(vk_device *device, uint32_t count, pyr_shader **pyr, const VkShaderCreateInfoEXT *const *infos,
                      const VkAllocationCallbacks *alloc, vk_shader **out);
  VkResult (*deserialize)(vk_device *device, blob_reader *payload, uint32_t binary_version,
                          const VkAllocationCallbacks *alloc, vk_shader **out);
};

struct vk_shader {
  vk_object_base base;
  const vk_shader_ops *ops;
  zuna_shader_stage stage;
};

VK_DEFINE_NONDISP_HANDLE_CASTS(vk_shader, base, VkShaderEXT, VK_OBJECT_TYPE_SHADER_EXT)

constexpr size_t VK_SHADER_BINARY_HEADER_SIZE = 80;

// The 80-byte header, the payload, then the size and digest filled in.
// VK_INCOMPLETE when the payload cannot be written or does not fit.
VkResult vk_shader_serialize(vk_device *device, const vk_shader *shader, blob *out);

// VK_SUCCESS when the bytes are a whole binary of this device, its version
// stored in *version; VK_INCOMPATIBLE_SHADER_BINARY_EXT otherwise.
VkResult vk_shader_binary_check(const vk_properties *props, const void *data, size_t size, uint32_t *version);

// The check, reported through the device, then the driver's deserialize.
VkResult vk_shader_deserialize(vk_device *device, size_t size, const void *data, const VkAllocationCallbacks *alloc,
                               vk_shader **out);

// The driver's compile; with ZUNA_VK_VALIDATE_SHADER_BINARIES each result
// is replaced by its own serialized and deserialized copy.
VkResult vk_compile_shaders(vk_device *device, uint32_t count, pyr_shader **pyr,
                            const VkShaderCreateInfoEXT *const *infos, const VkAllocationCallbacks *alloc,
                            vk_shader **out);

// Orders linked stages: compute, vertex, tessellation control and
// evaluation, geometry, task, mesh, fragment.
int vk_shader_cmp_graphics_stages(zuna_shader_stage a, zuna_shader_stage b);
