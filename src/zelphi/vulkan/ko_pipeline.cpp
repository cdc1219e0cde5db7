// Pipeline creation and destruction: the create loop both creation commands
// share, compute pipelines, the keys that find their shaders in the
// pipeline cache, and the release of what a pipeline holds.
#include <cstring>

#include "compiler/pyr/pyr.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/pyr/pyr_print.h"
#include "compiler/pyr/pyr_serialize.h"
#include "util/blob.h"
#include "util/os_time.h"
#include "util/ralloc.h"
#include "util/zuna_blake3.h"
#include "vulkan/runtime/vk_pipeline.h"
#include "util/log.h"
#include "vulkan/runtime/vk_alloc.h"
#include "vulkan/runtime/vk_descriptor_set_layout.h"
#include "vulkan/runtime/vk_util.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/vulkan/ko_compile.h"
#include "zelphi/vulkan/ko_descriptor_set.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_instance.h"
#include "zelphi/vulkan/ko_physical_device.h"
#include "zelphi/vulkan/ko_pipeline_create.h"

namespace {

void set_feedback(const VkPipelineCreationFeedbackCreateInfo *fb, uint64_t duration,
                  VkPipelineCreationFeedbackFlags flags) {
  // A compute pipeline has a single stage, so its entry repeats the values of the whole pipeline.
  // With a stage count of 0 the array is not touched.
  fb->pPipelineCreationFeedback->flags = flags;
  fb->pPipelineCreationFeedback->duration = duration;
  if (fb->pipelineStageCreationFeedbackCount) fb->pPipelineStageCreationFeedbacks[0] = {flags, duration};
}

// Zero-filled but for the graphics stages' constant layouts, two thirds of
// the object: nothing reads them in a compute pipeline, and clearing them
// was a large part of creating one from the cache.
ko_compute_pipeline *alloc_compute_pipeline(ko_device *dev, const VkAllocationCallbacks *alloc) {
  // The skipped range runs from slot 0 up to the compute slot. Were compute not the last slot, any
  // slot after it would be cleared as well and the two memsets would no longer match the split.
  static_assert(KO_STAGE_SLOT_COMPUTE == KO_STAGE_SLOT_COUNT - 1);
  auto *p = static_cast<ko_compute_pipeline *>(
      vk_alloc2(&dev->vk.alloc, alloc, sizeof(ko_compute_pipeline), 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT));
  if (!p) return nullptr;
  char *const start = reinterpret_cast<char *>(p);
  char *const graphics = reinterpret_cast<char *>(&p->base.program.stages[0]);
  char *const compute = reinterpret_cast<char *>(&p->base.program.stages[KO_STAGE_SLOT_COMPUTE]);
  memset(start, 0, size_t(graphics - start));
  memset(compute, 0, size_t(start + sizeof(*p) - compute));
  // Has to follow the clearing, which would otherwise wipe the object header.
  vk_object_base_init(&dev->vk, &p->base.base, VK_OBJECT_TYPE_PIPELINE);
  return p;
}

// Looks the shader up by hash, compiles it on a miss, then builds the pipeline's state around it.
// Failures after the allocation go through fail, where ko_pipeline_finish can handle a half-built
// pipeline because the fields it reads were zeroed.
VkResult create_compute(ko_device *dev, vk_pipeline_cache *cache, const VkComputePipelineCreateInfo *info,
                        uint64_t flags, const VkAllocationCallbacks *alloc, VkPipeline *out) {
  const auto *fb = static_cast<const VkPipelineCreationFeedbackCreateInfo *>(
      vk_find_struct_const(info->pNext, VK_STRUCTURE_TYPE_PIPELINE_CREATION_FEEDBACK_CREATE_INFO));
  // Only the feedback reads the time.
  const int64_t start = fb ? os_time_get_nano() : 0;
  VK_FROM_HANDLE(ko_pipeline_layout, layout, info->layout);
  auto *p = alloc_compute_pipeline(dev, alloc);
  if (!p) return VK_ERROR_OUT_OF_HOST_MEMORY;
  ko_pipeline *pl = &p->base;
  pl->kind = KO_PIPELINE_COMPUTE;
  pl->active_stages = VK_SHADER_STAGE_COMPUTE_BIT;

  ko_shader_key key;
  // The key has to be complete before hashing, as its bytes are part of the hash.
  ko_fill_stage_key(&key, dev, &info->stage, info->pNext, flags,
                    dev->physical_device->instance->options.override_compute_shader_version);
  uint8_t hash[32];
  ko_hash_compute(hash, flags, &info->stage, layout, &key);

  ko_shader *shader = nullptr;
  const char *pyr_text = nullptr;
  VkPipelineCreationFeedbackFlags fb_flags = VK_PIPELINE_CREATION_FEEDBACK_VALID_BIT;
  // Captured text comes from the intermediate shader, which a cached one does not bring along, so
  // capturing skips the lookup and always compiles.
  if (!(flags & VK_PIPELINE_CREATE_CAPTURE_INTERNAL_REPRESENTATIONS_BIT_KHR)) {
    bool hit = false;
    shader = reinterpret_cast<ko_shader *>(vk_pipeline_cache_lookup_object(cache, hash, 32, &ko_shader_ops, &hit));
    // mem_cache stands in when the application passes no cache, so a hit there is not reported as
    // one in the application's cache.
    if (shader && hit && cache != dev->mem_cache)
      fb_flags |= VK_PIPELINE_CREATION_FEEDBACK_APPLICATION_PIPELINE_CACHE_HIT_BIT;
  }

  VkResult result = VK_SUCCESS;
  if (!shader) {
    // The caller asked not to wait for a compile, so a miss ends here before any translation work.
    if (flags & VK_PIPELINE_CREATE_FAIL_ON_PIPELINE_COMPILE_REQUIRED_BIT) {
      result = VK_PIPELINE_COMPILE_REQUIRED;
      goto fail;
    }
    void *ctx = ralloc_context(nullptr);
    pyr_shader *pyr = ko_spirv_to_pyr(dev, ctx, flags, &info->stage, &key, ZUNA_SHADER_COMPUTE);
    if (!pyr) {
      ralloc_free(ctx);
      zuna_loge("compute pipeline: the SPIR-V module could not be translated");
      result = VK_ERROR_OUT_OF_HOST_MEMORY;
      goto fail;
    }
    if (flags & VK_PIPELINE_CREATE_CAPTURE_INTERNAL_REPRESENTATIONS_BIT_KHR)
      pyr_text = pyr_shader_as_str(pyr, ko_pipeline_executables_ctx(pl));
    qsc_shader_key bkey = {};
    ko_shader_info sinfo = {};
    ko_lower_pyr(dev, pyr, &key, &bkey, &sinfo);
    pyr_recompute_io_bases(pyr, pyr_var_shader_in | pyr_var_shader_out);
    // Detaches the shader from ctx, since freeing ctx would otherwise free it before
    // ko_shader_create uses it.
    ralloc_steal(nullptr, pyr);
    ralloc_free(ctx);
    result = ko_shader_create(dev, &shader, pyr, &key, &sinfo, &bkey, hash, 32, layout,
                              flags & VK_PIPELINE_CREATE_CAPTURE_INTERNAL_REPRESENTATIONS_BIT_KHR);
    if (result != VK_SUCCESS) goto fail;
    // Continue with the object the cache returns, not the one passed in: another thread may have
    // added an equal shader first.
    shader = reinterpret_cast<ko_shader *>(vk_pipeline_cache_add_object(cache, &shader->base));
  }
  // The duration spans key, lookup and any compile, but not the command stream built below.
  if (fb) set_feedback(fb, uint64_t(os_time_get_nano() - start), fb_flags);

  // From here the pipeline owns the shader reference, and ko_pipeline_finish drops it.
  pl->shaders[KO_STAGE_SLOT_COMPUTE] = shader;
  {
    ko_program_state &prog = pl->program;
    if (shader->variant) {
      prog.stages[KO_STAGE_SLOT_COMPUTE].const_layout = *shader->variant->const_layout;
      prog.stages[KO_STAGE_SLOT_COMPUTE].constlen = shader->variant->constlen;
    }
    prog.stages[KO_STAGE_SLOT_COMPUTE].consts = shader->const_state;
    ko_program_fill_dynamic_offsets(&prog, pl->shaders);
    pl->active_desc_sets = shader->active_desc_sets;

    result = ko_pipeline_allocate_cs(dev, pl, layout, nullptr);
    if (result != VK_SUCCESS) goto fail;
    if (shader->variant)
      for (uint32_t i = 0; i < 3; i++) p->local_size[i] = shader->variant->workgroup_size[i];
    if (dev->physical_device->info->chip == 6) ko6_emit_load_state(dev, pl, layout);
    // Errors met while emitting are kept in the stream, so they are collected once here.
    result = pl->cs.error;
    if (result != VK_SUCCESS) goto fail;
    // Without captured text the executables are read from the shader when asked.
    if (flags & VK_PIPELINE_CREATE_CAPTURE_INTERNAL_REPRESENTATIONS_BIT_KHR)
      ko_pipeline_add_shader_executables(pl, shader, pyr_text);
  }
  *out = reinterpret_cast<VkPipeline>(pl);
  return VK_SUCCESS;

fail:
  // Covers a shader not yet handed to the pipeline. Once it sits in the slot, ko_pipeline_finish
  // releases it, and a second unref here would drop one reference too many.
  if (shader && !pl->shaders[KO_STAGE_SLOT_COMPUTE]) ko_shader_unref(dev, shader);
  ko_pipeline_finish(pl, dev, alloc);
  vk_object_free(&dev->vk, alloc, p);
  return result;
}

} // namespace

uint64_t ko_pipeline_create_flags(const void *chain, VkPipelineCreateFlags flags) {
  // The 64-bit flags in the chain replace the 32-bit ones entirely; the two are not merged.
  const auto *f2 = static_cast<const VkPipelineCreateFlags2CreateInfoKHR *>(
      vk_find_struct_const(chain, VK_STRUCTURE_TYPE_PIPELINE_CREATE_FLAGS_2_CREATE_INFO_KHR));
  return f2 ? f2->flags : flags;
}

vk_pipeline_cache *ko_pipeline_cache_or_device(ko_device *dev, VkPipelineCache cache) {
  vk_pipeline_cache *c = vk_pipeline_cache_from_handle(cache);
  return c ? c : dev->mem_cache;
}

// The key starts out zeroed because it is hashed as raw bytes: a field left unset would make equal
// stages hash differently.
void ko_fill_stage_key(ko_shader_key *key, const ko_device *dev, const VkPipelineShaderStageCreateInfo *stage,
                       const void *pipeline_chain, uint64_t flags, int32_t version_override) {
  *key = {};
  key->version_override = uint8_t(version_override);
  const auto *size_info = static_cast<const VkPipelineShaderStageRequiredSubgroupSizeCreateInfo *>(
      stage ? vk_find_struct_const(stage->pNext,
                                   VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_REQUIRED_SUBGROUP_SIZE_CREATE_INFO)
            : nullptr);
  // Without a stage the subgroup size counts as free to vary, and the robustness and flag steps
  // below are skipped.
  const uint32_t f = stage ? stage->flags : uint32_t(VK_PIPELINE_SHADER_STAGE_CREATE_ALLOW_VARYING_SUBGROUP_SIZE_BIT);
  ko_shader_key_subgroup_size(key, f & VK_PIPELINE_SHADER_STAGE_CREATE_ALLOW_VARYING_SUBGROUP_SIZE_BIT,
                              f & VK_PIPELINE_SHADER_STAGE_CREATE_REQUIRE_FULL_SUBGROUPS_BIT, size_info, dev);
  if (!stage) return;
  vk_pipeline_robustness_state rs;
  vk_pipeline_robustness_state_fill(&dev->vk.default_robustness, &rs, pipeline_chain, stage->pNext);
  ko_shader_key_robustness(key, &rs);
  if (flags & VK_PIPELINE_CREATE_VIEW_INDEX_FROM_DEVICE_INDEX_BIT) key->flags |= KO_KEY_VIEW_INDEX_AS_DEVICE_INDEX;
}

// Combines whatever can change the generated code: layout digest, stage, key and debug bits. The
// 32-byte result is the key for both the cache lookup and the new shader, so an input that affects
// code but is left out would return the wrong shader.
void ko_hash_compute(uint8_t out[32], uint64_t flags, const VkPipelineShaderStageCreateInfo *stage,
                     const ko_pipeline_layout *layout, const ko_shader_key *key) {
  zuna_blake3_message h;
  if (layout) h.add(layout->digest, 32);
  uint8_t stage_hash[32];
  vk_pipeline_hash_shader_stage(flags, stage, nullptr, stage_hash);
  h.add(stage_hash, 32);
  h.add(key, sizeof(*key));
  // Only the debug bits in the mask count, so other debug settings do not cause cache misses.
  h.add_u32(uint32_t(qsc_shader_debug) & KO_CODE_DEBUG_MASK);
  h.finish(out);
}

// Adds one stage to a hash the caller has begun and will finish. When an intermediate shader is
// given its serialized form is hashed and stage is not read; otherwise the stage description is.
void ko_hash_stage(zuna_blake3_message *h, uint64_t flags, const VkPipelineShaderStageCreateInfo *stage,
                   const pyr_shader *pyr, const ko_shader_key *key) {
  if (pyr) {
    blob b;
    blob_init(&b);
    pyr_serialize(&b, pyr, true);
    h->add(b.data, b.size);
    blob_finish(&b);
  } else {
    uint8_t stage_hash[32];
    vk_pipeline_hash_shader_stage(flags, stage, nullptr, stage_hash);
    h->add(stage_hash, 32);
  }
  h->add(key, sizeof(*key));
}

// Releases what the pipeline holds but not the object itself, which the caller frees afterwards.
// alloc must be the allocator the arrays were made with.
void ko_pipeline_finish(ko_pipeline *pipeline, ko_device *dev, const VkAllocationCallbacks *alloc) {
  ko_cs_finish(&pipeline->cs);
  if (pipeline->bo.bo) {
    // The suballocator belongs to the device and is shared by its pipelines, so freeing takes its
    // lock.
    mtx_lock(&dev->pipeline_suballoc.lock);
    ko_suballoc_bo_free(&dev->pipeline_suballoc, &pipeline->bo);
    mtx_unlock(&dev->pipeline_suballoc.lock);
  }
  // Only this kind has the larger library struct behind the pointer, so the cast must stay inside
  // the check.
  if (pipeline->kind == KO_PIPELINE_GRAPHICS_LIB) {
    auto *lib = reinterpret_cast<ko_library_pipeline *>(pipeline);
    if (lib->retained) vk_pipeline_cache_object_unref(&dev->vk, &lib->retained->base);
    lib->retained = nullptr;
    for (uint32_t s = 0; s < lib->num_sets; s++)
      if (lib->set_layouts[s]) vk_descriptor_set_layout_unref(&dev->vk, lib->set_layouts[s]);
    lib->num_sets = 0;
    vk_free2(&dev->vk.alloc, alloc, lib->state_data);
    lib->state_data = nullptr;
  }
  for (ko_shader *&s : pipeline->shaders) {
    // Drops just this pipeline's reference; a shader also held by a cache or another pipeline
    // lives on.
    if (s) vk_pipeline_cache_object_unref(&dev->vk, &s->base);
    s = nullptr;
  }
  ralloc_free(pipeline->executables_ctx);
  pipeline->executables_ctx = nullptr;
  pipeline->executables = {};
  // The buffers go before the array that lists them.
  for (uint32_t i = 0; i < pipeline->library_bo_count; i++) ko_bo_finish(dev, pipeline->library_bos[i]);
  vk_free2(&dev->vk.alloc, alloc, pipeline->library_bos);
  pipeline->library_bos = nullptr;
  pipeline->library_bo_count = 0;
}

VKAPI_ATTR void VKAPI_CALL ko_DestroyPipeline(VkDevice _device, VkPipeline _pipeline,
                                              const VkAllocationCallbacks *alloc) {
  VK_FROM_HANDLE(ko_device, dev, _device);
  VK_FROM_HANDLE(ko_pipeline, pipeline, _pipeline);
  // Destroying a null handle is allowed by Vulkan and does nothing.
  if (!pipeline) return;
  ko_pipeline_finish(pipeline, dev, alloc);
  vk_object_free(&dev->vk, alloc, pipeline);
}

VKAPI_ATTR VkResult VKAPI_CALL ko_CreateComputePipelines(VkDevice device, VkPipelineCache pipelineCache,
                                                         uint32_t count, const VkComputePipelineCreateInfo *infos,
                                                         const VkAllocationCallbacks *alloc, VkPipeline *out) {
  // The shared loop supplies the device, cache and 64-bit flags for each entry; the lambda only
  // adds the allocator.
  return ko_pipeline_create_loop(device, pipelineCache, count, infos, out,
                     [alloc](ko_device *dev, vk_pipeline_cache *cache, const VkComputePipelineCreateInfo *info,
                             uint64_t flags, VkPipeline *p) {
                       return create_compute(dev, cache, info, flags, alloc, p);
                     });
}
