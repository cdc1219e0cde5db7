// The compilation road of pipeline creation: SPIR-V stages to the IR, the
// driver's preparation of each stage, linking, and compiled shader objects.
#pragma once

#include <cstdint>

#include "compiler/shader_enums.h"
#include "zelphi/vulkan/ko_shader.h"

struct pyr_shader;
struct qsc_shader_key;
struct spirv_capability_set;
struct vk_physical_device;

// The SPIR-V capabilities a module may declare on this device: those the
// registry allows, less FragmentFullyCoveredEXT while the device reports
// fullyCoveredFragmentShaderInputVariable false (its only use, the
// FullyCoveredEXT built-in, is not offered then).
spirv_capability_set ko_spirv_capabilities(const vk_physical_device *pdev);

// Null when the module cannot be translated (logged).
pyr_shader *ko_spirv_to_pyr(ko_device *dev, void *mem_ctx, uint64_t flags, const VkPipelineShaderStageCreateInfo *info,
                            const ko_shader_key *key, zuna_shader_stage stage);
bool ko_lower_pyr(ko_device *dev, pyr_shader *pyr, const ko_shader_key *key, qsc_shader_key *backend_key,
                  ko_shader_info *info);
bool ko_pyr_lower_ray_queries(pyr_shader *shader);
// The varying optimizer's callback after each change: the back end's
// optimization loop (`compiler` is the qsc_compiler).
void link_opts(pyr_shader *shader, void *compiler);

// Per-stage arrays are indexed by stage slot. Stages with an IR shader in
// `pyr` are taken as they are, the others translated from `infos`; slots of
// `shaders` that already hold an object are kept. On failure every object
// in `shaders` loses one reference and the slots are cleared.
VkResult ko_compile_shaders(ko_device *dev, uint64_t flags, const VkPipelineShaderStageCreateInfo *const *infos,
                            pyr_shader **pyr, const ko_shader_key *keys, const ko_pipeline_layout *layout,
                            const uint8_t digest[32], ko_shader **shaders, char **pyr_text, void *text_ctx,
                            pyr_shader **retained, VkPipelineCreationFeedback *feedback);
