/*
 * Turns compiled shaders, internal cache entries or application-supplied bytes into pipeline
 * binary objects, and answers key and data queries about them. The create command picks one
 * source, walks its stages and hands each to binary_output, whose emit decides whether to count
 * it, drop it or build it. Every route that builds ends in vk_pipeline_binary_create, which copies
 * the key and the bytes, so a binary stays valid after its source is gone. The route that starts
 * from a create info compiles nothing: it finds only what the device's internal pipeline cache
 * holds under the stage keys.
 */
#include "vulkan/runtime/vk_pipeline_binary.h"

#include <cstddef>
#include <cstring>
#include <memory>

#include <blake3.h>

#include "util/zuna_blake3.h"
#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_device.h"
#include "vulkan/runtime/vk_log.h"
#include "vulkan/runtime/vk_graphics_state.h"
#include "vulkan/runtime/vk_physical_device.h"
#include "vulkan/runtime/vk_pipeline.h"
#include "vulkan/runtime/vk_shader.h"

VkResult vk_pipeline_binary_create(vk_device *device, const uint8_t key[32], const void *data, size_t size,
                                   const VkAllocationCallbacks *alloc, vk_pipeline_binary **out) {
  // Header and payload share one allocation: data is a flexible array at the end of the struct, so
  // size is added to sizeof and a single vk_object_free releases both.
  auto *b = static_cast<vk_pipeline_binary *>(
      vk_object_alloc(device, alloc, sizeof(vk_pipeline_binary) + size, VK_OBJECT_TYPE_PIPELINE_BINARY_KHR));
  if (!b) return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
  memcpy(b->key, key, 32);
  b->size = size;
  // An empty payload may come with a null data pointer, which memcpy must not be given even for
  // zero bytes.
  if (size) memcpy(b->data, data, size);
  b->base.client_visible = true;
  *out = b;
  return VK_SUCCESS;
}

VkResult vk_create_pipeline_binary_from_shader(vk_device *device, vk_shader *shader,
                                               const VkAllocationCallbacks *alloc, vk_pipeline_binary **out) {
  blob b;
  blob_init(&b);
  // Both checks are needed: the callback can report success although the blob failed to grow, and
  // then its bytes would be truncated. The blob is finished on either outcome.
  if (!shader->ops->serialize(device, shader, &b) || b.out_of_memory) {
    blob_finish(&b);
    return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
  }
  VkResult r = vk_pipeline_binary_create(device, shader->pipeline_key, b.data, b.size, alloc, out);
  // Freeing the blob here is fine because the create call has already copied its bytes into the
  // binary, or failed without keeping them.
  blob_finish(&b);
  return r;
}

VkResult vk_create_pipeline_binary_from_precomp(vk_device *device, vk_pipeline_precomp_shader *precomp,
                                                const VkAllocationCallbacks *alloc, vk_pipeline_binary **out) {
  blob b;
  blob_init(&b);
  if (!vk_pipeline_precomp_shader_serialize(&precomp->cache_obj, &b)) {
    blob_finish(&b);
    return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
  }
  VkResult r = vk_pipeline_binary_create(device, precomp->cache_key, b.data, b.size, alloc, out);
  blob_finish(&b);
  return r;
}

namespace {
// Hands every binary the source yields its index: counted while below the
// capacity, made only when there is an output array.
struct binary_output {
  vk_device *device;
  const VkAllocationCallbacks *alloc;
  VkPipelineBinaryHandlesInfoKHR *out;
  uint32_t capacity, count = 0, index = 0;
  VkResult first = VK_SUCCESS;

  template <typename Make> void emit(Make make) {
    const uint32_t i = index++;
    if (i >= capacity) return;
    count++;
    if (!out->pPipelineBinaries) return;
    // The slot is cleared before building, so a failed entry leaves a null handle rather than
    // whatever the application's array held.
    out->pPipelineBinaries[i] = VK_NULL_HANDLE;
    vk_pipeline_binary *b = nullptr;
    VkResult r = make(&b);
    if (r != VK_SUCCESS) {
      // Only the first non-success result is remembered, and the remaining binaries are still
      // attempted.
      if (first == VK_SUCCESS) first = r;
      return;
    }
    out->pPipelineBinaries[i] = vk_pipeline_binary_to_handle(b);
  }
  void shader(vk_shader *s) {
    emit([&](vk_pipeline_binary **b) { return vk_create_pipeline_binary_from_shader(device, s, alloc, b); });
  }
  void precomp(vk_pipeline_precomp_shader *p) {
    emit([&](vk_pipeline_binary **b) { return vk_create_pipeline_binary_from_precomp(device, p, alloc, b); });
  }
  // From the internal cache by key; a missing object is reported, not an error.
  void cached(const uint8_t key[32], const vk_pipeline_cache_object_ops *ops) {
    emit([&](vk_pipeline_binary **b) {
      // The lookup returns a reference that this function owns. It is dropped below once the bytes
      // are copied into the binary.
      vk_pipeline_cache_object *o = vk_pipeline_cache_lookup_object(device->internal_pipeline_cache, key, 32, ops, nullptr);
      if (!o) return VK_PIPELINE_BINARY_MISSING_KHR;
      // The ops pointer tells which type encloses the cache object. A vk_shader embeds it as its
      // pipeline member, so the offset is subtracted to reach the shader, while a precomp shader
      // is cast directly.
      VkResult r = ops == &vk_pipeline_shader_cache_ops
                       ? vk_create_pipeline_binary_from_shader(device, reinterpret_cast<vk_shader *>(
                                                                           reinterpret_cast<char *>(o) - offsetof(vk_shader, pipeline)),
                                                               alloc, b)
                       : vk_create_pipeline_binary_from_precomp(device, reinterpret_cast<vk_pipeline_precomp_shader *>(o),
                                                                alloc, b);
      vk_pipeline_cache_object_unref(device, o);
      return r;
    });
  }
  VkResult result() const {
    // A recorded failure or missing object takes precedence over VK_INCOMPLETE.
    if (first != VK_SUCCESS) return first;
    return index > count ? VK_INCOMPLETE : VK_SUCCESS;
  }
};

// Adapts a capturing lambda to the C-style callback and data pointer of the ray tracing stage
// walkers. v stores this, so the object must not be copied or moved after construction. Returning
// it from make_visitor is fine because the braced return builds it directly in the caller's
// variable.
template <typename F> struct visitor_of {
  F f;
  vk_rt_stage_list_visitor v = {this, [](void *d, const vk_pipeline_stage *s) { static_cast<visitor_of *>(d)->f(s); }};
};
template <typename F> visitor_of<F> make_visitor(F f) { return {f}; }

// Keeps the state, its storage and the compile info in one heap block, so they live equally long
// and the unique_ptr frees them on each return path. make_unique value-initialises the struct, so
// info starts zeroed although it has no initialiser.
struct graphics_info {
  vk_graphics_pipeline_state state = {};
  vk_graphics_pipeline_state_storage storage = {};
  vk_graphics_pipeline_compile_info info;
};
} // namespace

// Derives the stage keys from a pipeline create info and looks each one up in the internal cache.
// ci must not be null, since its sType selects the branch, and any type other than compute or ray
// tracing is read as graphics.
static VkResult binaries_from_create_info(vk_device *device, const void *ci, binary_output &o) {
  const auto type = static_cast<const VkBaseInStructure *>(ci)->sType;
  if (type == VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO) {
    vk_pipeline_stage s;
    vk_get_compute_pipeline_compile_info(&s, device, static_cast<const VkComputePipelineCreateInfo *>(ci));
    o.cached(s.shader_key, &vk_pipeline_shader_cache_ops);
    return VK_SUCCESS;
  }
  if (type == VK_STRUCTURE_TYPE_RAY_TRACING_PIPELINE_CREATE_INFO_KHR) {
    auto v = make_visitor([&](const vk_pipeline_stage *s) {
      // Imported stages are skipped here and in the other stage walks that produce binaries, so a
      // pipeline yields binaries only for the stages it does not import.
      if (!(s->flags & VK_PIPELINE_STAGE_IMPORTED)) o.cached(s->shader_key, &vk_pipeline_shader_cache_ops);
    });
    return vk_rt_create_info_visit_stages(device, static_cast<const VkRayTracingPipelineCreateInfoKHR *>(ci), &v.v);
  }
  auto g = std::make_unique<graphics_info>();
  VkResult r = vk_get_graphics_pipeline_compile_info(&g->info, device, &g->state, &g->storage,
                                                     static_cast<const VkGraphicsPipelineCreateInfo *>(ci));
  if (r != VK_SUCCESS) return r;
  for (uint32_t i = 0; i < g->info.stage_count; i++) {
    const vk_pipeline_stage &s = g->info.stages[i];
    if (s.flags & VK_PIPELINE_STAGE_IMPORTED) continue;
    // The precomp binary comes directly before the shader binary of the same stage, the order
    // binaries_from_pipeline also uses. Two stages with retained precomps thus give four binaries:
    // precomp, shader, precomp, shader.
    if (g->info.retain_precomp) o.cached(s.precomp_key, &vk_pipeline_precomp_shader_cache_ops);
    o.cached(s.shader_key, &vk_pipeline_shader_cache_ops);
  }
  // Released only after the loop, because the loop reads the keys out of info's stages.
  vk_release_graphics_pipeline_compile_info(&g->info, device);
  return VK_SUCCESS;
}

// Serialises the shaders the pipeline's stages already point to, with no cache lookup, so it does
// not depend on what the internal cache still holds.
static void binaries_from_pipeline(vk_pipeline *p, binary_output &o) {
  if (p->bind_point == VK_PIPELINE_BIND_POINT_COMPUTE) {
    o.shader(vk_compute_pipeline_stage(p)->shader);
  } else if (p->bind_point == VK_PIPELINE_BIND_POINT_RAY_TRACING_KHR) {
    auto v = make_visitor([&](const vk_pipeline_stage *s) {
      if (!(s->flags & VK_PIPELINE_STAGE_IMPORTED)) o.shader(s->shader);
    });
    vk_rt_pipeline_visit_stages(p, &v.v);
  } else {
    const vk_pipeline_stage_list l = vk_graphics_pipeline_stages(p);
    for (uint32_t i = 0; i < l.count; i++) {
      const vk_pipeline_stage &s = l.stages[i];
      if (s.flags & VK_PIPELINE_STAGE_IMPORTED) continue;
      if (s.precomp) o.precomp(s.precomp);
      o.shader(s.shader);
    }
  }
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_CreatePipelineBinariesKHR(VkDevice _device,
                                                                  const VkPipelineBinaryCreateInfoKHR *pCreateInfo,
                                                                  const VkAllocationCallbacks *pAllocator,
                                                                  VkPipelineBinaryHandlesInfoKHR *pBinaries) {
  vk_device *device = vk_device_from_handle(_device);
  // Without an output array this is a count query, so the incoming count is ignored and the
  // capacity is made unlimited.
  binary_output o = {device, pAllocator, pBinaries,
                     pBinaries->pPipelineBinaries ? pBinaries->pipelineBinaryCount : UINT32_MAX};
  // The cache route needs a create info, the device property and an existing internal cache. If
  // one is absent, the pipeline and then the key and data list are tried.
  if (pCreateInfo->pPipelineCreateInfo && device->physical->properties.pipelineBinaryInternalCache &&
      device->internal_pipeline_cache) {
    VkResult r = binaries_from_create_info(device, pCreateInfo->pPipelineCreateInfo->pNext, o);
    if (r != VK_SUCCESS) return r;
  } else if (pCreateInfo->pipeline != VK_NULL_HANDLE) {
    binaries_from_pipeline(vk_pipeline_from_handle(pCreateInfo->pipeline), o);
  } else if (const VkPipelineBinaryKeysAndDataKHR *kd = pCreateInfo->pKeysAndDataInfo) {
    for (uint32_t i = 0; i < kd->binaryCount; i++) {
      // emit calls the lambda at once or not at all, so capturing i by reference is fine, and a
      // count query never reads the keys or data.
      o.emit([&](vk_pipeline_binary **b) {
        const VkPipelineBinaryKeyKHR &k = kd->pPipelineBinaryKeys[i];
        // Never copied past the key field.
        if (k.keySize > VK_MAX_PIPELINE_BINARY_KEY_SIZE_KHR) return vk_error(device, VK_ERROR_INITIALIZATION_FAILED);
        // Zero-filled so that a shorter key has defined trailing bytes: a 20-byte key is stored
        // followed by 12 zeros.
        uint8_t key[32] = {};
        memcpy(key, k.key, k.keySize);
        const VkPipelineBinaryDataKHR &d = kd->pPipelineBinaryData[i];
        return vk_pipeline_binary_create(device, key, d.pData, d.dataSize, pAllocator, b);
      });
    }
  } else {
    return vk_error(device, VK_ERROR_INITIALIZATION_FAILED);
  }
  // The count includes entries that failed within the capacity. Their slots hold null handles, so
  // array positions still match the order of the source.
  pBinaries->pipelineBinaryCount = o.count;
  return o.result();
}

VKAPI_ATTR void VKAPI_CALL vk_common_DestroyPipelineBinaryKHR(VkDevice _device, VkPipelineBinaryKHR pipelineBinary,
                                                             const VkAllocationCallbacks *pAllocator) {
  vk_pipeline_binary *b = vk_pipeline_binary_from_handle(pipelineBinary);
  if (b) vk_object_free(vk_device_from_handle(_device), pAllocator, b);
}

// Hashes the 32-byte shader keys of the stages in stage order, so the same shaders in another
// order give another key. Nothing is compiled or looked up. Unlike the walks that create binaries,
// this one includes imported stages, because they too determine the pipeline.
VKAPI_ATTR VkResult VKAPI_CALL vk_common_GetPipelineKeyKHR(VkDevice _device,
                                                          const VkPipelineCreateInfoKHR *pPipelineCreateInfo,
                                                          VkPipelineBinaryKeyKHR *pPipelineKey) {
  vk_device *device = vk_device_from_handle(_device);
  pPipelineKey->keySize = 32;
  if (!pPipelineCreateInfo) {
    // One global key per device: BLAKE3 of the shader-binary UUID.
    _zuna_blake3_compute(device->physical->properties.shaderBinaryUUID, VK_UUID_SIZE, pPipelineKey->key);
    return VK_SUCCESS;
  }
  const void *ci = pPipelineCreateInfo->pNext;
  blake3_hasher h;
  blake3_hasher_init(&h);
  const auto type = static_cast<const VkBaseInStructure *>(ci)->sType;
  if (type == VK_STRUCTURE_TYPE_RAY_TRACING_PIPELINE_CREATE_INFO_KHR) {
    auto v = make_visitor([&](const vk_pipeline_stage *s) { blake3_hasher_update(&h, s->shader_key, 32); });
    VkResult r = vk_rt_create_info_visit_stages(device, static_cast<const VkRayTracingPipelineCreateInfoKHR *>(ci), &v.v);
    if (r != VK_SUCCESS) return r;
  } else if (type == VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO) {
    vk_pipeline_stage s;
    vk_get_compute_pipeline_compile_info(&s, device, static_cast<const VkComputePipelineCreateInfo *>(ci));
    blake3_hasher_update(&h, s.shader_key, 32);
  } else {
    auto g = std::make_unique<graphics_info>();
    VkResult r = vk_get_graphics_pipeline_compile_info(&g->info, device, &g->state, &g->storage,
                                                       static_cast<const VkGraphicsPipelineCreateInfo *>(ci));
    if (r != VK_SUCCESS) return r;
    for (uint32_t i = 0; i < g->info.stage_count; i++) blake3_hasher_update(&h, g->info.stages[i].shader_key, 32);
    vk_release_graphics_pipeline_compile_info(&g->info, device);
  }
  blake3_hasher_finalize(&h, pPipelineKey->key, 32);
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_GetPipelineBinaryDataKHR(VkDevice, const VkPipelineBinaryDataInfoKHR *pInfo,
                                                                 VkPipelineBinaryKeyKHR *pPipelineBinaryKey,
                                                                 size_t *pPipelineBinaryDataSize,
                                                                 void *pPipelineBinaryData) {
  const vk_pipeline_binary *b = vk_pipeline_binary_from_handle(pInfo->pipelineBinary);
  memcpy(pPipelineBinaryKey->key, b->key, 32);
  pPipelineBinaryKey->keySize = 32;
  // The caller's capacity is saved before the field is overwritten with the real size. A 64-byte
  // buffer for a 100-byte binary therefore gets VK_ERROR_NOT_ENOUGH_SPACE_KHR with the size set to
  // 100, and no payload bytes are written.
  const size_t given = *pPipelineBinaryDataSize;
  *pPipelineBinaryDataSize = b->size;
  if (!pPipelineBinaryData) return VK_SUCCESS;
  if (given < b->size) return VK_ERROR_NOT_ENOUGH_SPACE_KHR;
  memcpy(pPipelineBinaryData, b->data, b->size);
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_ReleaseCapturedPipelineDataKHR(VkDevice, const VkReleaseCapturedPipelineDataInfoKHR *,
                                                                       const VkAllocationCallbacks *) {
  // There is nothing to give back: binaries_from_pipeline reads the shaders from the pipeline's
  // own stages instead of from separately captured data.
  return VK_SUCCESS;
}
