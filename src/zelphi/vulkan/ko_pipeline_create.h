// Pipeline creation: the kind-specific pipeline objects, the keys that find
// a pipeline's shaders in the pipeline cache, and the release of what a
// pipeline holds.
#pragma once

#include <cstdint>

#include "zelphi/vulkan/ko_shader.h"

#include <blake3.h>

struct pyr_shader;
struct ko_pipeline_layout;

struct ko_compute_pipeline {
  ko_pipeline base;
  uint32_t local_size[3];
};

// BLAKE3 over the layout digest (when given), the stage hash, the key and
// the code-changing back-end debug flags.
void ko_hash_compute(uint8_t out[32], uint64_t flags, const VkPipelineShaderStageCreateInfo *stage,
                     const ko_pipeline_layout *layout, const ko_shader_key *key);
// Appends one stage: its stripped IR when given, else its stage hash; then
// the key.
void ko_hash_stage(blake3_hasher *h, uint64_t flags, const VkPipelineShaderStageCreateInfo *stage,
                   const pyr_shader *pyr, const ko_shader_key *key);

// Everything but the object memory.
void ko_pipeline_finish(ko_pipeline *pipeline, ko_device *dev, const VkAllocationCallbacks *alloc);
