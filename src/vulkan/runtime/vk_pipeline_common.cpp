// Graphics and compute pipelines over the common shader objects: each stage
// is pre-compiled to serialized IR under its stage hash, then compiled to a
// shader object under a key over everything its code depends on; both are
// shared through pipeline caches.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <blake3.h>

#include "compiler/pyr/pyr.h"
#include "compiler/pyr/pyr_serialize.h"
#include "compiler/spirv/spirv_to_pyr.h"
#include "util/os_time.h"
#include "util/ralloc.h"
#include "vulkan/runtime/vk_command_buffer.h"
#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_descriptor_set_layout.h"
#include "vulkan/runtime/vk_graphics_state.h"
#include "vulkan/runtime/vk_log.h"
#include "vulkan/runtime/vk_physical_device.h"
#include "vulkan/runtime/vk_pipeline.h"
#include "vulkan/runtime/vk_pipeline_binary.h"
#include "vulkan/runtime/vk_pipeline_cache.h"
#include "vulkan/runtime/vk_pipeline_layout.h"
#include "vulkan/runtime/vk_shader.h"
#include "vulkan/runtime/vk_util.h"

// Creates, binds, queries and destroys graphics and compute pipelines. Creation gathers the stages
// and derives their keys from create info, layouts and, for graphics, linked libraries; it then
// fetches or makes the IR of new stages, looks up finished shaders by key, and compiles the groups
// that missed. Supplied pipeline binaries replace those lookups and compiles. Results travel in
// vk_pipeline_stage records whose precomp and shader pointers are counted references, so
// duplicates go through vk_pipeline_stage_clone and ends through vk_pipeline_stage_finish. Calls
// on a finished pipeline go through the ops table stored in it, which selects the graphics or
// compute functions.
constexpr uint64_t FAIL_ON_COMPILE_REQUIRED = VK_PIPELINE_CREATE_2_FAIL_ON_PIPELINE_COMPILE_REQUIRED_BIT;
constexpr uint64_t EARLY_RETURN_ON_FAILURE = VK_PIPELINE_CREATE_2_EARLY_RETURN_ON_FAILURE_BIT;
// With this flag a graphics pipeline keeps the IR of its stages, which a later optimized link
// reads. Without it create_graphics_pipeline drops the IR references once the shaders exist.
constexpr uint64_t RETAIN_LTO_INFO = VK_PIPELINE_CREATE_2_RETAIN_LINK_TIME_OPTIMIZATION_INFO_BIT_EXT;
// Bits 0 to 4, 6 and 7: the classic graphics stages plus task and mesh. Bit 5, compute, is left
// out because it is bound and unbound separately.
constexpr VkShaderStageFlags GRAPHICS_STAGES = 0xdf;

// Steps back from an embedded cache-object head to the object that contains it, by subtracting the
// member's offset. The head need not be the first member. Null stays null, so a cache miss can be
// passed straight through without a check at the call site.
template <typename T> static T *container(vk_pipeline_cache_object *o, vk_pipeline_cache_object T::*member) {
  if (!o) return nullptr;
  return reinterpret_cast<T *>(reinterpret_cast<char *>(o) - reinterpret_cast<size_t>(&(static_cast<T *>(nullptr)->*member)));
}

// Turns a single Vulkan stage bit into the IR stage number, which is the bit's position: the
// fragment bit 0x10 gives 4, the vertex bit 0x1 gives 0. The inverse, 1u << stage, is used
// throughout for stage masks. Zero is handled apart because __builtin_ctz(0) is undefined; it
// yields -1, which must not be used as an array index.
static zuna_shader_stage stage_of(VkShaderStageFlags bit) {
  return static_cast<zuna_shader_stage>(bit ? __builtin_ctz(bit) : -1);
}

// --- References ----------------------------------------------------------------

vk_pipeline_precomp_shader *vk_pipeline_precomp_shader_ref(vk_pipeline_precomp_shader *s) {
  vk_pipeline_cache_object_ref(&s->cache_obj);
  return s;
}

// Gives up one reference through the shared cache-object head. The matching free is
// vk_pipeline_precomp_shader_destroy, reached through the ops table stored in that head.
void vk_pipeline_precomp_shader_unref(vk_device *device, vk_pipeline_precomp_shader *s) {
  vk_pipeline_cache_object_unref(device, &s->cache_obj);
}

vk_shader *vk_shader_ref(vk_shader *s) {
  vk_pipeline_cache_object_ref(&s->pipeline);
  return s;
}

void vk_shader_unref(vk_device *device, vk_shader *s) { vk_pipeline_cache_object_unref(device, &s->pipeline); }

// Makes a freshly created shader a cache object with one reference. The key is copied into the
// shader first because the head stores a pointer to it, not the bytes; pointing at the caller's
// buffer would leave the cache with a dangling key. Call it before the shader is added to a cache
// or reference-counted, since it resets the count to 1.
void vk_shader_init_cache_obj(vk_shader *shader, const uint8_t key[32]) {
  memcpy(shader->pipeline_key, key, 32);
  vk_pipeline_cache_object_init(&shader->pipeline, &vk_pipeline_shader_cache_ops, shader->pipeline_key, 32);
}

// The plain copy duplicates keys, flags and pointers, then one reference is taken for each pointer
// that is set. Both records must later be passed to vk_pipeline_stage_finish. A stage may hold IR,
// a shader, both or neither.
vk_pipeline_stage vk_pipeline_stage_clone(const vk_pipeline_stage *in) {
  vk_pipeline_stage out = *in;
  if (out.precomp) vk_pipeline_precomp_shader_ref(out.precomp);
  if (out.shader) vk_shader_ref(out.shader);
  return out;
}

// Clearing the pointers makes a second call harmless. Creation relies on this, because compile
// infos are released as a whole array, including slots that were never filled or were emptied by a
// move.
void vk_pipeline_stage_finish(vk_device *device, vk_pipeline_stage *stage) {
  if (stage->precomp) vk_pipeline_precomp_shader_unref(device, stage->precomp);
  if (stage->shader) vk_shader_unref(device, stage->shader);
  stage->precomp = nullptr;
  stage->shader = nullptr;
}

// qsort callback: orders stages by pipeline position as vk_shader_cmp_graphics_stages defines it.
// Stage numbers alone would not do, since task (6) and mesh (7) number after fragment (4) but run
// before it.
int cmp_vk_pipeline_stages(const void *a, const void *b) {
  return vk_shader_cmp_graphics_stages(static_cast<const vk_pipeline_stage *>(a)->stage,
                                       static_cast<const vk_pipeline_stage *>(b)->stage);
}

// --- The two cache-object kinds ----------------------------------------------

bool vk_pipeline_precomp_shader_serialize(vk_pipeline_cache_object *object, blob *out) {
  // The order and widths written here are the format that vk_pipeline_precomp_shader_deserialize
  // reads, so the two must change together. The form is: stage, robustness, tessellation word,
  // sampler count, sampler records, IR size, IR bytes.
  auto *s = container(object, &vk_pipeline_precomp_shader::cache_obj);
  const uint32_t stage = uint32_t(s->stage);
  // Widened to a fixed 64 bits so the stored form does not depend on the width of size_t.
  const uint64_t size = s->pyr_blob.size;
  // Written byte-wise: the form has no padding.
  blob_write_bytes(out, &stage, 4);
  blob_write_bytes(out, &s->rs, sizeof(s->rs));
  blob_write_bytes(out, &s->tess, 4);
  // The count goes ahead of the records so that the reader can check their total size before it
  // touches them.
  blob_write_bytes(out, &s->embedded_sampler_count, 4);
  blob_write_bytes(out, s->embedded_samplers, size_t(s->embedded_sampler_count) * VK_EMBEDDED_SAMPLER_RECORD_SIZE);
  blob_write_bytes(out, &size, 8);
  blob_write_bytes(out, s->pyr_blob.data, s->pyr_blob.size);
  // A single check at the end is enough, because the blob remembers an earlier failed allocation
  // in out_of_memory.
  return !out->out_of_memory;
}

// Allocates a pre-compiled shader and its sampler records in one zeroed block, with the records
// directly behind the struct. One vk_free therefore releases both, while the IR blob grows
// separately and needs blob_finish. The result has one reference and an empty blob; the caller
// fills in stage, robustness, tessellation word, samplers and IR. Returns null when out of memory.
static vk_pipeline_precomp_shader *precomp_alloc(vk_device *device, const void *key, uint32_t sampler_count) {
  const size_t size = sizeof(vk_pipeline_precomp_shader) + size_t(sampler_count) * VK_EMBEDDED_SAMPLER_RECORD_SIZE;
  auto *s = static_cast<vk_pipeline_precomp_shader *>(vk_zalloc(&device->alloc, size, 8, VK_SYSTEM_ALLOCATION_SCOPE_DEVICE));
  if (!s) return nullptr;
  memcpy(s->cache_key, key, 32);
  vk_pipeline_cache_object_init(&s->cache_obj, &vk_pipeline_precomp_shader_cache_ops, s->cache_key, 32);
  s->embedded_sampler_count = sampler_count;
  // s + 1 is the first byte after the struct. With a count of 0 this points at the end of the
  // block and must not be read.
  s->embedded_samplers = reinterpret_cast<const uint8_t *>(s + 1);
  blob_init(&s->pyr_blob);
  return s;
}

// Rebuilds a pre-compiled shader from its serialized form, or returns null for a wrong key size,
// truncated data, a stage out of range or a failed allocation. Sizes are checked against the bytes
// left before they are used, and the object is allocated after the whole input has been read, so
// the early returns have nothing to free.
vk_pipeline_cache_object *vk_pipeline_precomp_shader_deserialize(vk_device *device, const void *key,
                                                                 size_t key_size, blob_reader *in) {
  if (key_size != 32) return nullptr;
  uint32_t stage = 0, tess = 0, count = 0;
  vk_pipeline_robustness_state rs;
  blob_copy_bytes(in, &stage, 4);
  blob_copy_bytes(in, &rs, sizeof(rs));
  blob_copy_bytes(in, &tess, 4);
  blob_copy_bytes(in, &count, 4);
  // The product is formed in 64 bits because a large 32-bit count could wrap around and pass the
  // comparison. Testing overrun first matters too: after a short read the count and stage do not
  // hold stored values.
  if (in->overrun || stage >= ZUNA_SHADER_STAGES ||
      uint64_t(count) * VK_EMBEDDED_SAMPLER_RECORD_SIZE > size_t(in->end - in->current))
    return nullptr;
  const void *samplers = blob_read_bytes(in, size_t(count) * VK_EMBEDDED_SAMPLER_RECORD_SIZE);
  uint64_t size = 0;
  blob_copy_bytes(in, &size, 8);
  if (in->overrun || size > size_t(in->end - in->current)) return nullptr;
  // This points into the reader's buffer and owns nothing. The bytes are copied into the object's
  // own blob below, so the input may go away after the call.
  const void *ir = blob_read_bytes(in, size_t(size));
  if (in->overrun) return nullptr;

  vk_pipeline_precomp_shader *s = precomp_alloc(device, key, count);
  if (!s) return nullptr;
  s->stage = static_cast<zuna_shader_stage>(int32_t(stage));
  s->rs = rs;
  s->tess = tess;
  // The member is const for readers of a finished object; the storage is the writable tail of the
  // block made by precomp_alloc, and this is the one moment it is filled.
  if (count) memcpy(const_cast<uint8_t *>(s->embedded_samplers), samplers, size_t(count) * VK_EMBEDDED_SAMPLER_RECORD_SIZE);
  if (!blob_write_bytes(&s->pyr_blob, ir, size_t(size))) {
    // Destroyed directly instead of unreferenced: the object has not been handed to anybody yet,
    // so its single reference is held here.
    vk_pipeline_precomp_shader_destroy(device, &s->cache_obj);
    return nullptr;
  }
  return &s->cache_obj;
}

vk_pipeline_cache_object *vk_pipeline_precomp_shader_deserialize_cb(vk_pipeline_cache *cache, const void *key,
                                                                    size_t key_size, blob_reader *in) {
  return vk_pipeline_precomp_shader_deserialize(cache->base.device, key, key_size, in);
}

// The blob must be finished first, since it lives inside the block that vk_free releases.
void vk_pipeline_precomp_shader_destroy(vk_device *device, vk_pipeline_cache_object *object) {
  auto *s = container(object, &vk_pipeline_precomp_shader::cache_obj);
  blob_finish(&s->pyr_blob);
  vk_free(&device->alloc, s);
}

const vk_pipeline_cache_object_ops vk_pipeline_precomp_shader_cache_ops = {
    vk_pipeline_precomp_shader_serialize, vk_pipeline_precomp_shader_deserialize_cb,
    vk_pipeline_precomp_shader_destroy};

// Forwards to the driver's serializer for this shader. The driver chooses the byte format, which
// is read back by deserialize_shader through the device's shader_ops.
bool vk_pipeline_shader_serialize(vk_pipeline_cache_object *object, blob *out) {
  vk_shader *s = container(object, &vk_shader::pipeline);
  return s->ops->serialize(s->base.device, s, out);
}

// Lets the driver rebuild a shader from its own bytes, passing the device's shaderBinaryVersion
// along, then attaches the cache key. The key is not part of the driver's bytes here, so it must
// come from the caller and be 32 bytes long. A result other than VK_SUCCESS becomes null, which
// callers treat as no object.
static vk_shader *deserialize_shader(vk_device *device, const void *key, const void *data, size_t size) {
  blob_reader r;
  blob_reader_init(&r, data, size);
  vk_shader *s = nullptr;
  if (device->shader_ops->deserialize(device, &r, device->physical->properties.shaderBinaryVersion, &device->alloc,
                                      &s) != VK_SUCCESS)
    return nullptr;
  vk_shader_init_cache_obj(s, static_cast<const uint8_t *>(key));
  return s;
}

vk_pipeline_cache_object *vk_pipeline_shader_deserialize_cb(vk_pipeline_cache *cache, const void *key,
                                                            size_t key_size, blob_reader *in) {
  if (key_size != 32) return nullptr;
  // The whole remainder of the input is taken as the shader's data and read through a separate
  // reader, so the driver's progress does not show in this one.
  vk_shader *s = deserialize_shader(cache->base.device, key, in->current, size_t(in->end - in->current));
  // Marks the input as used up, since the outer reader was not advanced by the call above.
  in->current = in->end;
  return s ? &s->pipeline : nullptr;
}

void vk_pipeline_shader_destroy(vk_device *device, vk_pipeline_cache_object *object) {
  vk_shader *s = container(object, &vk_shader::pipeline);
  s->ops->destroy(device, s, &device->alloc);
}

const vk_pipeline_cache_object_ops vk_pipeline_shader_cache_ops = {
    vk_pipeline_shader_serialize, vk_pipeline_shader_deserialize_cb, vk_pipeline_shader_destroy};

// Finds IR by stage hash and returns it with a reference for the caller, or null on a miss.
// Passing the IR ops table makes the cache hand out this kind of object and no other.
static vk_pipeline_precomp_shader *lookup_precomp(vk_pipeline_cache *cache, const uint8_t key[32]) {
  return container(vk_pipeline_cache_lookup_object(cache, key, 32, &vk_pipeline_precomp_shader_cache_ops, nullptr),
                   &vk_pipeline_precomp_shader::cache_obj);
}

vk_shader *vk_pipeline_cache_lookup_shader(vk_pipeline_cache *cache, const uint8_t key[32], bool *hit) {
  return container(vk_pipeline_cache_lookup_object(cache, key, 32, &vk_pipeline_shader_cache_ops, hit),
                   &vk_shader::pipeline);
}

// --- Flags, layouts, keys ------------------------------------------------------

static uint64_t chain_flags(const void *chain, uint64_t flags) {
  if (auto *f2 = vk_find_in<VkPipelineCreateFlags2CreateInfoKHR>(chain, VK_STRUCTURE_TYPE_PIPELINE_CREATE_FLAGS_2_CREATE_INFO_KHR))
    return f2->flags;
  return flags;
}

uint64_t vk_graphics_pipeline_create_flags(const VkGraphicsPipelineCreateInfo *info) {
  return chain_flags(info->pNext, info->flags);
}
uint64_t vk_compute_pipeline_create_flags(const VkComputePipelineCreateInfo *info) {
  return chain_flags(info->pNext, info->flags);
}
uint64_t vk_rt_pipeline_create_flags(const VkRayTracingPipelineCreateInfoKHR *info) {
  return chain_flags(info->pNext, info->flags);
}

// Derives the shader-object flags that match the pipeline flags, the layout and the stage. The
// same function feeds both the shader keys and the compile records, so a flag added here changes
// the key as well as the code made. The layout may be null.
VkShaderCreateFlagsEXT vk_pipeline_to_shader_flags(uint64_t pf, const vk_pipeline_layout *layout,
                                                   zuna_shader_stage stage) {
  VkShaderCreateFlagsEXT f = 0;
  if (pf & VK_PIPELINE_CREATE_2_CAPTURE_INTERNAL_REPRESENTATIONS_BIT_KHR) f |= 0x80000;
  if (pf & (1ull << 38)) f |= VK_SHADER_CREATE_INDIRECT_BINDABLE_BIT_EXT;
  if (stage == ZUNA_SHADER_FRAGMENT) {
    if (pf & (1ull << 21)) f |= VK_SHADER_CREATE_FRAGMENT_SHADING_RATE_ATTACHMENT_BIT_EXT;
    if (pf & (1ull << 22)) f |= VK_SHADER_CREATE_FRAGMENT_DENSITY_MAP_ATTACHMENT_BIT_EXT;
  }
  if (stage == ZUNA_SHADER_COMPUTE) {
    if (pf & VK_PIPELINE_CREATE_2_DISPATCH_BASE_BIT_KHR) f |= VK_SHADER_CREATE_DISPATCH_BASE_BIT_EXT;
    if (pf & (1ull << 41)) f |= 0x100000;
  }
  // One source decides the choice made here: an explicit pipeline flag wins, tested in this order,
  // and the layout is consulted when neither is set.
  if (pf & (1ull << 36)) {
    f |= 0x400;
  } else if (pf & (1ull << 29)) {
    f |= 0x200000;
  } else if (layout) {
    for (uint32_t i = 0; i < layout->set_count; i++) {
      // The first set layout that is not null decides for the pipeline, hence the break after it.
      // Null entries are possible, for instance in layouts that describe part of a pipeline.
      if (!layout->set_layouts[i]) continue;
      f |= (layout->set_layouts[i]->create_flags & 0x10) ? 0x200000 : 0x400000;
      break;
    }
  }
  if (stage != ZUNA_SHADER_COMPUTE && layout && (layout->create_flags & 0x2)) f |= 0x40000;
  return f;
}

// Returns the push constant range that names this stage, or null if there is no layout or no
// match. With several matches the last one is returned. The pointer goes into the layout, so it is
// usable as long as the layout lives.
const VkPushConstantRange *vk_pipeline_layout_push_range(const vk_pipeline_layout *layout, zuna_shader_stage stage) {
  if (!layout) return nullptr;
  const VkPushConstantRange *found = nullptr;
  for (uint32_t i = 0; i < layout->push_range_count; i++)
    if (layout->push_ranges[i].stageFlags & (1u << stage)) found = &layout->push_ranges[i];
  return found;
}

// Combines the device default with robustness structs chained to the pipeline and to the stage. It
// is called once for hashing and again for the compile; both must see the same chains, or IR would
// be stored under a key that does not describe it.
static vk_pipeline_robustness_state stage_robustness(vk_device *device, const void *pipeline_chain,
                                                     const VkPipelineShaderStageCreateInfo *info) {
  vk_pipeline_robustness_state rs;
  vk_pipeline_robustness_state_fill(&device->default_robustness, &rs, pipeline_chain, info->pNext);
  return rs;
}

// An info struct with a count of zero counts as no binaries, so normal compilation follows.
static bool has_binaries(const void *chain) {
  auto *b = vk_find_in<VkPipelineBinaryInfoKHR>(chain, VK_STRUCTURE_TYPE_PIPELINE_BINARY_INFO_KHR);
  return b && b->binaryCount;
}

// Asks the driver which parts of the state affect the code of these stages. The output is zeroed
// first because the hook is optional: without it the digest is still a fixed value, and not
// leftover stack bytes that would make equal pipelines get different keys. Compute passes a null
// state.
static void hash_state(vk_device *device, const vk_graphics_pipeline_state *state, VkShaderStageFlags stages,
                       uint8_t out[32]) {
  memset(out, 0, 32);
  if (device->shader_ops->hash_state) device->shader_ops->hash_state(device, state, &device->enabled_features, stages, out);
}

// --- Pre-compilation ---------------------------------------------------------

VkResult vk_pipeline_precompile_shader(vk_device *device, vk_pipeline_cache *cache, uint64_t pipeline_flags,
                                       const void *pipeline_chain, const VkPipelineShaderStageCreateInfo *info,
                                       vk_pipeline_stage *stage) {
  if (cache) {
    if ((stage->precomp = lookup_precomp(cache, stage->precomp_key))) return VK_SUCCESS;
  }
  if (pipeline_flags & FAIL_ON_COMPILE_REQUIRED) return VK_PIPELINE_COMPILE_REQUIRED;

  const vk_pipeline_robustness_state rs = stage_robustness(device, pipeline_chain, info);
  const zuna_shader_stage st = stage_of(info->stage);
  const vk_device_shader_ops *ops = device->shader_ops;
  const pyr_compiler_options *options = ops->get_pyr_options(device, st, &rs);
  xlt_translate_options spirv = {};
  ops->get_spirv_options(device, st, &rs, &spirv);
  pyr_shader *pyr = nullptr;
  VkResult r = vk_pipeline_shader_stage_to_pyr(device, pipeline_flags, info, &spirv, options, nullptr, &pyr);
  if (r != VK_SUCCESS) return r;
  // The optional driver pass runs before serialization, so its effect is stored with the IR and is
  // not repeated on a cache hit.
  if (ops->preprocess_pyr) ops->preprocess_pyr(device, pyr, &rs);

  // Zero sampler records: shaders made on this path carry none, while ones read from serialized
  // data may.
  vk_pipeline_precomp_shader *s = precomp_alloc(device, stage->precomp_key, 0);
  if (!s) {
    ralloc_free(pyr);
    return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
  }
  pyr_serialize(&s->pyr_blob, pyr, false);
  s->stage = zuna_shader_stage(pyr->info.stage);
  s->rs = rs;
  const auto &t = pyr->info.tess;
  // Packs the tessellation facts into one word: bits 0-7 output vertices, 8-9 primitive mode,
  // 10-11 spacing, 12 winding, 13 point mode. Three vertices, mode 1, spacing 2, ccw set and no
  // point mode give 0x3 + 0x100 + 0x800 + 0x1000 = 0x1903. create_graphics_pipeline unpacks it
  // with the same shifts.
  s->tess = uint32_t(t.tcs_vertices_out) | uint32_t(t.primitive_mode & 3) << 8 | uint32_t(t.spacing & 3) << 10 |
            uint32_t(t.ccw) << 12 | uint32_t(t.point_mode) << 13;
  // The IR tree is released before the memory check, so both outcomes below are rid of it. Its
  // info fields must be read above this point.
  ralloc_free(pyr);
  if (s->pyr_blob.out_of_memory) {
    vk_pipeline_precomp_shader_destroy(device, &s->cache_obj);
    return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
  }
  // Adding gives our reference to the cache and returns one to the object it now holds. That may
  // be an equal object another thread added first, so s must not be used after this.
  stage->precomp = cache ? container(vk_pipeline_cache_add_object(cache, &s->cache_obj),
                                     &vk_pipeline_precomp_shader::cache_obj)
                         : s;
  return VK_SUCCESS;
}

// Makes a fresh, modifiable IR tree from the stored bytes; the shared pre-compiled shader stays
// unchanged. The compiler options are fetched with the robustness saved in it, matching those used
// when it was translated. The caller owns the tree, under mem_ctx if that is given.
pyr_shader *vk_pipeline_precomp_shader_get_pyr(vk_device *device, const vk_pipeline_precomp_shader *precomp,
                                               void *mem_ctx) {
  blob_reader r;
  blob_reader_init(&r, precomp->pyr_blob.data, precomp->pyr_blob.size);
  return pyr_deserialize(mem_ctx, device->shader_ops->get_pyr_options(device, precomp->stage, &precomp->rs), &r);
}

// Gives the stage a finished shader from a pipeline binary, under the binary's own key. With an
// internal cache the object is shared there; without one it belongs to this stage. In both cases
// the stage gets one reference.
VkResult vk_pipeline_load_shader_from_binary(vk_device *device, vk_pipeline_stage *stage,
                                             const vk_pipeline_binary *binary) {
  vk_shader *s;
  if (device->internal_pipeline_cache)
    s = container(vk_pipeline_cache_create_and_insert_object(device->internal_pipeline_cache, binary->key, 32,
                                                             binary->data, binary->size, &vk_pipeline_shader_cache_ops),
                  &vk_shader::pipeline);
  else
    s = deserialize_shader(device, binary->key, binary->data, binary->size);
  if (!s) return vk_error(device, VK_ERROR_UNKNOWN);
  stage->shader = s;
  // Replaces the key in the stage, which is not a real one when creation used binaries, because no
  // stage hash was computed for it.
  memcpy(stage->shader_key, binary->key, 32);
  return VK_SUCCESS;
}

// The IR counterpart of vk_pipeline_load_shader_from_binary, needed when the pipeline must retain
// IR for later links. The binary's key becomes the stage's precomp_key, which pipelines linked
// from this library hash into their shader keys.
static VkResult load_precomp_from_binary(vk_device *device, vk_pipeline_stage *stage, const vk_pipeline_binary *binary) {
  vk_pipeline_cache_object *o;
  if (device->internal_pipeline_cache) {
    o = vk_pipeline_cache_create_and_insert_object(device->internal_pipeline_cache, binary->key, 32, binary->data,
                                                   binary->size, &vk_pipeline_precomp_shader_cache_ops);
  } else {
    blob_reader r;
    blob_reader_init(&r, binary->data, binary->size);
    o = vk_pipeline_precomp_shader_deserialize(device, binary->key, 32, &r);
  }
  if (!o) return vk_error(device, VK_ERROR_UNKNOWN);
  stage->precomp = container(o, &vk_pipeline_precomp_shader::cache_obj);
  memcpy(stage->precomp_key, binary->key, 32);
  return VK_SUCCESS;
}

// --- Compile infos -------------------------------------------------------------

struct vk_graphics_pipeline {
  // Must stay first: code converts between vk_pipeline and this struct with reinterpret_cast, and
  // the allocation is made as a vk_pipeline of the larger size.
  vk_pipeline base;
  // A library keeps its state for the pipelines linked from it.
  vk_graphics_pipeline_state_storage lib_storage;
  // Filled for libraries and left zero for other pipelines, whose state is a local of the creating
  // function.
  vk_graphics_pipeline_state lib_state;
  // Filled for complete pipelines and handed to the driver at bind time. Libraries leave it zero.
  vk_dynamic_graphics_state dynamic;
  uint32_t set_layout_count;
  // Each entry that is not null holds a reference, taken at the end of creation and dropped in
  // graphics_pipeline_destroy.
  vk_descriptor_set_layout *set_layouts[VK_MAX_PIPELINE_LAYOUT_SETS];
  uint32_t stage_count;
  // Packed from index 0 in pipeline order, not indexed by stage number. The first stage_count
  // entries own their references.
  vk_pipeline_stage stages[8];
};

// As with graphics, the base must be the first member for the casts to hold. The single stage
// keeps its IR reference, when it has one, until the pipeline is destroyed.
struct vk_compute_pipeline {
  vk_pipeline base;
  vk_pipeline_stage stage;
};

static void hash_layouts(blake3_hasher *h, vk_descriptor_set_layout *const *layouts, uint32_t count) {
  for (uint32_t i = 0; i < count; i++)
    if (layouts[i]) blake3_hasher_update(h, layouts[i]->layout_digest, 32);
}

// Collects what a graphics pipeline is built from: state, set layouts, stages in pipeline order,
// the groups compiled together, and a shader key per stage. Stages own references afterwards, so
// vk_release_graphics_pipeline_compile_info must follow a success; on failure it has already been
// done here. Set layouts are borrowed from the libraries and the pipeline layout. The steps depend
// on one another: libraries first, then own state, then stages, then partitions, then keys.
VkResult vk_get_graphics_pipeline_compile_info(vk_graphics_pipeline_compile_info *info, vk_device *device,
                                               vk_graphics_pipeline_state *state,
                                               vk_graphics_pipeline_state_storage *storage,
                                               const VkGraphicsPipelineCreateInfo *ci) {
  *info = {};
  info->state = state;
  const uint64_t flags = vk_graphics_pipeline_create_flags(ci);
  // retain_precomp tells the creator whether the IR must outlive creation.
  info->retain_precomp = flags & RETAIN_LTO_INFO;
  uint32_t present = 0;

  auto *libs = vk_find_in<VkPipelineLibraryCreateInfoKHR>(ci->pNext, VK_STRUCTURE_TYPE_PIPELINE_LIBRARY_CREATE_INFO_KHR);
  for (uint32_t l = 0; libs && l < libs->libraryCount; l++) {
    auto *lib = reinterpret_cast<vk_graphics_pipeline *>(vk_pipeline_from_handle(libs->pLibraries[l]));
    vk_graphics_pipeline_state_merge(state, &lib->lib_state);
    info->set_layout_count = std::max(info->set_layout_count, lib->set_layout_count);
    // The first library to supply a set wins; later ones, and the pipeline's own layout below,
    // fill the gaps. The count becomes the largest seen, so entries below it may still be null.
    for (uint32_t i = 0; i < lib->set_layout_count; i++)
      if (!info->set_layouts[i]) info->set_layouts[i] = lib->set_layouts[i];
    for (uint32_t i = 0; i < lib->stage_count; i++) {
      vk_pipeline_stage &slot = info->stages[lib->stages[i].stage];
      // At this point the array is indexed by stage number, not packed. A stage already imported
      // from an earlier library is kept.
      if (slot.precomp || slot.shader) continue;
      slot = vk_pipeline_stage_clone(&lib->stages[i]);
      // Marks the stage as a library's: it is not translated again, takes no binary and no
      // create-info entry may replace it.
      slot.flags |= VK_PIPELINE_STAGE_IMPORTED;
      present |= 1u << slot.stage;
    }
  }

  const vk_pipeline_layout *layout = vk_pipeline_layout_from_handle(ci->layout);
  if (layout) {
    info->set_layout_count = std::max(info->set_layout_count, layout->set_count);
    for (uint32_t i = 0; i < layout->set_count; i++)
      if (!info->set_layouts[i]) info->set_layouts[i] = layout->set_layouts[i];
  }

  // Runs after the library merges, so the create info completes what the libraries brought. It
  // also settles shader_stages, which the stage loop below filters by.
  VkResult r = vk_graphics_pipeline_state_fill(device, state, ci, nullptr, nullptr, 0, storage, nullptr,
                                               VK_SYSTEM_ALLOCATION_SCOPE_OBJECT, nullptr);
  if (r != VK_SUCCESS) {
    vk_release_graphics_pipeline_compile_info(info, device);
    return r;
  }

  const bool binaries = has_binaries(ci->pNext);
  for (uint32_t i = 0; i < ci->stageCount; i++) {
    const VkPipelineShaderStageCreateInfo &sci = ci->pStages[i];
    // Stages that the state does not include are ignored, for example ones in pStages that belong
    // to a part this library does not define.
    if (!(state->shader_stages & sci.stage)) continue;
    const zuna_shader_stage st = stage_of(sci.stage);
    vk_pipeline_stage &slot = info->stages[st];
    if (slot.flags & VK_PIPELINE_STAGE_IMPORTED) continue;
    // Releases and clears what an earlier entry for the same stage may have left in the slot, so
    // that nothing leaks if a stage is listed twice.
    vk_pipeline_stage_finish(device, &slot);
    slot = {};
    slot.stage = st;
    present |= 1u << st;
    // With binaries the precomp_key stays zero: the shader module may be absent, and the loaders
    // take keys from the binaries.
    if (!binaries) {
      const vk_pipeline_robustness_state rs = stage_robustness(device, ci->pNext, &sci);
      vk_pipeline_hash_shader_stage(flags, &sci, &rs, slot.precomp_key);
    }
  }

  uint32_t n = 0;
  for (uint32_t st = 0; st < 8; st++) {
    if (!(present & (1u << st))) continue;
    // Packs the used slots to the front. With vertex (0) and fragment (4), slot 4 moves to slot 1.
    // It is a move, not a clone: the source is cleared so that each reference keeps one owner. The
    // walk goes upward and n never passes st, so no unread slot is overwritten.
    if (n != st) {
      info->stages[n] = info->stages[st];
      info->stages[st] = {};
    }
    n++;
  }
  info->stage_count = n;
  qsort(info->stages, n, sizeof(vk_pipeline_stage), cmp_vk_pipeline_stages);
  // Built after the sort because sorting changes the positions. UINT32_MAX means the stage is
  // absent.
  for (uint32_t i = 0; i < 8; i++) info->stage_to_index[i] = UINT32_MAX;
  for (uint32_t i = 0; i < n; i++) info->stage_to_index[info->stages[i].stage] = i;

  // Stages are compiled together when the pipeline has no library info or asks for link-time
  // optimization. A device can turn linking off altogether.
  info->optimize = !device->disable_pipeline_linking &&
                   ((flags & VK_PIPELINE_CREATE_2_LINK_TIME_OPTIMIZATION_BIT_EXT) || !libs);
  // One group suffices when linking, when there are no stages, or when the stages lie all on one
  // side of the fragment boundary. Otherwise the fragment stage, sorted last, gets its own group:
  // for vertex and fragment the bounds are 0, 1, 2, giving groups [0,1) and [1,2). Those groups
  // match what separate libraries would have compiled, so their shaders can be reused.
  if (info->optimize || n == 0 || info->stages[0].stage == ZUNA_SHADER_FRAGMENT ||
      info->stages[n - 1].stage != ZUNA_SHADER_FRAGMENT) {
    info->partition_count = 1;
    info->partition[0] = 0;
    info->partition[1] = n;
  } else {
    info->partition_count = 2;
    info->partition[0] = 0;
    info->partition[1] = n - 1;
    info->partition[2] = n;
  }
  for (uint32_t p = 0; p < info->partition_count; p++)
    for (uint32_t i = info->partition[p]; i < info->partition[p + 1]; i++)
      info->partition_stages[p] |= 1u << info->stages[i].stage;

  blake3_hasher h;
  blake3_hasher_init(&h);
  // Hashed once and mixed into the key of each group, since generated code depends on descriptor
  // and push constant placement.
  hash_layouts(&h, info->set_layouts, info->set_layout_count);
  if (layout) blake3_hasher_update(&h, layout->push_ranges, sizeof(VkPushConstantRange) * layout->push_range_count);
  blake3_hasher_finalize(&h, info->layout_digest, 32);

  for (uint32_t p = 0; p < info->partition_count; p++) {
    // In an unlinked pipeline a group whose first stage came with a shader keeps that shader and
    // its key. When optimizing, new keys are made even for imported stages, because linked code
    // differs from the library's.
    if (!info->optimize && info->stages[info->partition[p]].shader) continue;
    blake3_hasher_init(&h);
    // One digest covers the whole group: IR keys, shader flags, state and layout. Linked stages
    // are compiled with knowledge of each other, so a change in one must give new keys to the
    // others in its group.
    for (uint32_t i = info->partition[p]; i < info->partition[p + 1]; i++) {
      const uint32_t sf = vk_pipeline_to_shader_flags(flags, layout, info->stages[i].stage);
      blake3_hasher_update(&h, info->stages[i].precomp_key, 32);
      blake3_hasher_update(&h, &sf, 4);
    }
    uint8_t state_hash[32], digest[32];
    hash_state(device, state, info->partition_stages[p], state_hash);
    blake3_hasher_update(&h, state_hash, 32);
    blake3_hasher_update(&h, info->layout_digest, 32);
    blake3_hasher_finalize(&h, digest, 32);
    for (uint32_t i = info->partition[p]; i < info->partition[p + 1]; i++) {
      // The stage number separates the keys within a group, which otherwise share one digest and
      // would collide in the cache.
      const uint32_t st = uint32_t(info->stages[i].stage);
      blake3_hasher_init(&h);
      blake3_hasher_update(&h, &st, 4);
      blake3_hasher_update(&h, digest, 32);
      blake3_hasher_finalize(&h, info->stages[i].shader_key, 32);
    }
  }
  return VK_SUCCESS;
}

// Walks the full array, not just stage_count entries, so it also works when the fill failed before
// packing. Unused slots hold null pointers.
void vk_release_graphics_pipeline_compile_info(vk_graphics_pipeline_compile_info *info, vk_device *device) {
  for (vk_pipeline_stage &s : info->stages) vk_pipeline_stage_finish(device, &s);
}

// The compute form: one stage, no state and no partitions. With binaries it leaves both keys zero
// and reads nothing else, since the keys come with the binary. It takes no references, so it needs
// no matching release.
void vk_get_compute_pipeline_compile_info(vk_pipeline_stage *stage, vk_device *device,
                                          const VkComputePipelineCreateInfo *ci) {
  *stage = {};
  stage->stage = ZUNA_SHADER_COMPUTE;
  if (has_binaries(ci->pNext)) return;
  const uint64_t flags = vk_compute_pipeline_create_flags(ci);
  const vk_pipeline_robustness_state rs = stage_robustness(device, ci->pNext, &ci->stage);
  vk_pipeline_hash_shader_stage(flags, &ci->stage, &rs, stage->precomp_key);

  const vk_pipeline_layout *layout = vk_pipeline_layout_from_handle(ci->layout);
  const uint32_t st = ZUNA_SHADER_COMPUTE, sf = vk_pipeline_to_shader_flags(flags, layout, ZUNA_SHADER_COMPUTE);
  uint8_t state_hash[32];
  // The driver gets a null state here and must accept it.
  hash_state(device, nullptr, VK_SHADER_STAGE_COMPUTE_BIT, state_hash);
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, &st, 4);
  blake3_hasher_update(&h, stage->precomp_key, 32);
  blake3_hasher_update(&h, &sf, 4);
  blake3_hasher_update(&h, state_hash, 32);
  if (layout) {
    hash_layouts(&h, layout->set_layouts, layout->set_count);
    // The range that compute uses is hashed, and not the ones for other stages, so layouts that
    // differ in those alone can share compute code.
    if (const VkPushConstantRange *pc = vk_pipeline_layout_push_range(layout, ZUNA_SHADER_COMPUTE))
      blake3_hasher_update(&h, pc, sizeof(*pc));
  }
  blake3_hasher_finalize(&h, stage->shader_key, 32);
}

// --- Shared creation steps -----------------------------------------------------

// The compile of one partition and its results under their keys.
static VkResult compile_stages(vk_device *device, vk_pipeline_cache *cache, vk_pipeline_stage *const *stages,
                               vk_shader_compile_info *records, uint32_t count,
                               const vk_graphics_pipeline_state *state) {
  // Eight is the stage capacity used throughout; count must not exceed it.
  vk_shader *out[8] = {};
  VkResult r = vk_compile_shaders(device, count, records, state, &device->enabled_features, &device->alloc, out);
  if (r != VK_SUCCESS) return r;
  for (uint32_t i = 0; i < count; i++) {
    // The key must be attached before the object goes to the cache, which files it by that key.
    vk_shader_init_cache_obj(out[i], stages[i]->shader_key);
    vk_shader *s = cache ? container(vk_pipeline_cache_add_object(cache, &out[i]->pipeline), &vk_shader::pipeline)
                         : out[i];
    // A stage may already have its shader from a partial cache hit: when one of a group misses,
    // the whole group is compiled again. The earlier shader stays and the new reference is
    // dropped.
    if (stages[i]->shader)
      vk_shader_unref(device, s);
    else
      stages[i]->shader = s;
  }
  return VK_SUCCESS;
}

// IR, robustness and samplers of every record from its pre-compiled shader;
// on failure no IR is left made.
static VkResult deserialize_records(vk_device *device, vk_pipeline_stage *const *stages,
                                    vk_shader_compile_info *records, uint32_t count) {
  // Checked for the whole group before IR is made, so this error has nothing to free. It occurs
  // when an optimized link meets a library stage built without RETAIN_LINK_TIME_OPTIMIZATION_INFO.
  for (uint32_t i = 0; i < count; i++)
    if (!stages[i]->precomp) return vk_errorf(device, VK_ERROR_UNKNOWN, "Library stage kept no IR to link");
  for (uint32_t i = 0; i < count; i++) {
    const vk_pipeline_precomp_shader *pc = stages[i]->precomp;
    // The record borrows robustness and samplers from the pre-compiled shader. The stage's
    // reference keeps them alive, so it must be held until the compile is over.
    records[i].robustness = &pc->rs;
    records[i].embedded_sampler_count = pc->embedded_sampler_count;
    records[i].embedded_samplers = pc->embedded_samplers;
    records[i].pyr = vk_pipeline_precomp_shader_get_pyr(device, stages[i]->precomp, nullptr);
    if (records[i].pyr) continue;
    // Frees the trees of the earlier records; record i itself has none.
    for (uint32_t j = 0; j < i; j++) ralloc_free(records[j].pyr);
    return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
  }
  return VK_SUCCESS;
}

// Both steps in one call, for callers with no changes to make to the IR in between. Graphics calls
// the steps separately because it merges tessellation facts there. The caller fills stage, flags,
// layouts and push constants of each record beforehand.
VkResult vk_pipeline_compile_stages(vk_device *device, vk_pipeline_cache *cache, vk_pipeline_stage *const *stages,
                                    vk_shader_compile_info *records, uint32_t count,
                                    const vk_graphics_pipeline_state *state) {
  VkResult r = deserialize_records(device, stages, records, count);
  return r == VK_SUCCESS ? compile_stages(device, cache, stages, records, count, state) : r;
}

// Does nothing without a feedback struct in the chain. Results are written in pStages order, as
// the API expects, while per_stage is indexed by stage number. The loop stops at the shorter of
// the two counts.
static void write_feedback(const void *chain, VkPipelineCreationFeedbackFlags flags, int64_t duration,
                           uint32_t stage_count, const VkPipelineShaderStageCreateInfo *stages,
                           const VkPipelineCreationFeedback *per_stage /* by IR stage */) {
  auto *fb = vk_find_in<VkPipelineCreationFeedbackCreateInfo>(chain, VK_STRUCTURE_TYPE_PIPELINE_CREATION_FEEDBACK_CREATE_INFO);
  if (!fb) return;
  if (fb->pPipelineCreationFeedback) *fb->pPipelineCreationFeedback = {flags, uint64_t(duration)};
  for (uint32_t i = 0; i < fb->pipelineStageCreationFeedbackCount && i < stage_count; i++)
    fb->pPipelineStageCreationFeedbacks[i] = per_stage[stage_of(stages[i].stage)];
}

// --- Graphics pipelines --------------------------------------------------------

vk_pipeline *vk_pipeline_zalloc(vk_device *device, const vk_pipeline_ops *ops, VkPipelineBindPoint bind_point,
                                uint64_t flags, const VkAllocationCallbacks *alloc, size_t size) {
  auto *p = static_cast<vk_pipeline *>(vk_object_zalloc(device, alloc, size, VK_OBJECT_TYPE_PIPELINE));
  if (!p) return nullptr;
  p->ops = ops;
  p->bind_point = bind_point;
  p->flags = flags;
  return p;
}

// Also runs for a pipeline whose creation failed. Its counts are still zero then, so just the
// object is freed.
static void graphics_pipeline_destroy(vk_device *device, vk_pipeline *pipeline, const VkAllocationCallbacks *alloc) {
  auto *p = reinterpret_cast<vk_graphics_pipeline *>(pipeline);
  for (uint32_t i = 0; i < p->stage_count; i++) vk_pipeline_stage_finish(device, &p->stages[i]);
  for (uint32_t i = 0; i < p->set_layout_count; i++)
    if (p->set_layouts[i]) vk_descriptor_set_layout_unref(device, p->set_layouts[i]);
  vk_object_free(device, alloc, p);
}

// Builds one graphics pipeline or library. Everything is gathered in info, which owns its
// references, and is copied to the pipeline once nothing more can fail. The fail path can thus
// release info and destroy a still empty pipeline, whatever step was reached. *out is written on
// success alone.
static VkResult create_graphics_pipeline(vk_device *device, vk_pipeline_cache *cache,
                                         const VkGraphicsPipelineCreateInfo *ci, const VkAllocationCallbacks *alloc,
                                         VkPipeline *out) {
  const int64_t start = os_time_get_nano();
  const uint64_t flags = vk_graphics_pipeline_create_flags(ci);
  auto *p = reinterpret_cast<vk_graphics_pipeline *>(vk_pipeline_zalloc(device, &vk_graphics_pipeline_ops,
                                                                   VK_PIPELINE_BIND_POINT_GRAPHICS, flags, alloc,
                                                                   sizeof(vk_graphics_pipeline)));
  if (!p) return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);

  const bool library = flags & VK_PIPELINE_CREATE_2_LIBRARY_BIT_KHR;
  vk_graphics_pipeline_state local_state = {};
  auto local_storage = library ? nullptr : std::make_unique<vk_graphics_pipeline_state_storage>();
  // A library builds its state inside itself, because pipelines linked from it merge that state
  // later. Otherwise the state is needed during creation and lives in locals, with its storage on
  // the heap.
  vk_graphics_pipeline_state *state = library ? &p->lib_state : &local_state;
  vk_graphics_pipeline_state_storage *storage = library ? &p->lib_storage : local_storage.get();
  const vk_pipeline_layout *layout = vk_pipeline_layout_from_handle(ci->layout);

  vk_graphics_pipeline_compile_info info;
  VkResult r = vk_get_graphics_pipeline_compile_info(&info, device, state, storage, ci);
  if (r != VK_SUCCESS) {
    // No jump to fail here: info has already released its stages, and the pipeline holds nothing
    // yet.
    vk_object_free(device, alloc, p);
    return r;
  }
  if (!library) {
    vk_dynamic_graphics_state_init(&p->dynamic);
    vk_dynamic_graphics_state_fill(&p->dynamic, state);
  }

  VkPipelineCreationFeedback feedback[8] = {};
  uint32_t ci_index[8];
  // Maps a stage number back to its place in pStages, since info.stages is sorted differently.
  // Entries for absent or imported stages are not set and must not be read; the loops below skip
  // imported stages first.
  for (uint32_t i = 0; i < ci->stageCount; i++) ci_index[stage_of(ci->pStages[i].stage) & 7] = i;

  auto *binaries = vk_find_in<VkPipelineBinaryInfoKHR>(ci->pNext, VK_STRUCTURE_TYPE_PIPELINE_BINARY_INFO_KHR);
  if (binaries && binaries->binaryCount) {
    // A stage takes one binary, or two when IR is retained: three stages with retained IR need
    // six. Checked ahead so that the running index below stays inside the array.
    if (binaries->binaryCount < ci->stageCount * (info.retain_precomp ? 2 : 1)) {
      r = vk_error(device, VK_ERROR_UNKNOWN);
      goto fail;
    }
    // Binaries are consumed in the sorted stage order, not the order of pStages, with the IR of a
    // stage ahead of its shader. The supplier of the array has to follow that order.
    uint32_t next = 0;
    for (uint32_t i = 0; i < info.stage_count; i++) {
      vk_pipeline_stage &s = info.stages[i];
      if (s.flags & VK_PIPELINE_STAGE_IMPORTED) continue;
      const int64_t t0 = os_time_get_nano();
      if (info.retain_precomp &&
          (r = load_precomp_from_binary(device, &s, vk_pipeline_binary_from_handle(binaries->pPipelineBinaries[next++]))) !=
              VK_SUCCESS)
        goto fail;
      r = vk_pipeline_load_shader_from_binary(device, &s, vk_pipeline_binary_from_handle(binaries->pPipelineBinaries[next++]));
      if (r != VK_SUCCESS) goto fail;
      feedback[s.stage] = {VK_PIPELINE_CREATION_FEEDBACK_VALID_BIT, uint64_t(os_time_get_nano() - t0)};
    }
  } else {
    // IR is made for new stages even if their final shaders turn out to be cached. Imported ones
    // bring IR along if their library retained it.
    for (uint32_t i = 0; i < info.stage_count; i++) {
      vk_pipeline_stage &s = info.stages[i];
      if (s.flags & VK_PIPELINE_STAGE_IMPORTED) continue;
      const int64_t t0 = os_time_get_nano();
      r = vk_pipeline_precompile_shader(device, cache, flags, ci->pNext, &ci->pStages[ci_index[s.stage]], &s);
      if (r != VK_SUCCESS) goto fail;
      feedback[s.stage] = {VK_PIPELINE_CREATION_FEEDBACK_VALID_BIT, uint64_t(os_time_get_nano() - t0)};
    }
    if (info.optimize) {
      for (uint32_t i = 0; i < info.stage_count; i++) {
        vk_pipeline_stage &s = info.stages[i];
        // Library shaders were compiled apart and do not fit a linked pipeline, whose keys differ.
        // Dropping them forces the lookup or compile below; the IR reference stays for that.
        if (!(s.flags & VK_PIPELINE_STAGE_IMPORTED) || !s.shader) continue;
        vk_shader_unref(device, s.shader);
        s.shader = nullptr;
      }
    }
    uint32_t tess = 0;
    const uint32_t tcs = info.stage_to_index[ZUNA_SHADER_TESS_CTRL], tes = info.stage_to_index[ZUNA_SHADER_TESS_EVAL];
    // Tessellation facts may be declared in either stage, so the two words are joined by OR: a
    // field left zero in one takes the other's value. Output vertices 3 in control (0x003) and
    // mode 1 in evaluation (0x100) give 0x103.
    if (tcs != UINT32_MAX && tes != UINT32_MAX && info.stages[tcs].precomp && info.stages[tes].precomp) tess = info.stages[tcs].precomp->tess | info.stages[tes].precomp->tess;
    const bool has_task = info.stage_to_index[ZUNA_SHADER_TASK] != UINT32_MAX;

    for (uint32_t part = 0; part < info.partition_count; part++) {
      const uint32_t first = info.partition[part], end = info.partition[part + 1], n = end - first;
      // An unlinked group that came with its shader from a library is finished already.
      if (n == 0 || (!info.optimize && info.stages[first].shader)) continue;
      vk_pipeline_stage *stages[8];
      for (uint32_t i = 0; i < n; i++) stages[i] = &info.stages[first + i];
      if (cache) {
        bool missed = false, all = true;
        for (uint32_t i = 0; i < n; i++) {
          vk_pipeline_stage *s = stages[i];
          // A shader whose key differs from the wanted one is exchanged for a cache lookup, so
          // stale code cannot stay in the stage.
          if (!s->shader || memcmp(s->shader->pipeline_key, s->shader_key, 32)) {
            if (s->shader) vk_shader_unref(device, s->shader);
            s->shader = vk_pipeline_cache_lookup_shader(cache, s->shader_key, nullptr);
            missed |= !s->shader;
          }
          // missed records that a lookup failed, all that the group is complete. One miss sends
          // the whole group to the compiler, because linked stages are made together.
          all &= s->shader != nullptr;
        }
        // The hit flag is meant for the application's own cache; hits in the device's internal
        // cache are not reported.
        if (!missed && cache != device->internal_pipeline_cache)
          for (uint32_t i = 0; i < n; i++)
            feedback[stages[i]->stage].flags |= VK_PIPELINE_CREATION_FEEDBACK_APPLICATION_PIPELINE_CACHE_HIT_BIT;
        if (all) continue;
      }
      // Reached when the group still needs a compile. This is the second such check: the one in
      // vk_pipeline_precompile_shader covers IR, this one final code.
      if (flags & FAIL_ON_COMPILE_REQUIRED) {
        r = VK_PIPELINE_COMPILE_REQUIRED;
        goto fail;
      }
      const bool mesh = info.partition_stages[part] & VK_SHADER_STAGE_MESH_BIT_EXT;
      vk_shader_compile_info records[8] = {};
      for (uint32_t i = 0; i < n; i++) {
        vk_pipeline_stage *s = stages[i];
        vk_shader_compile_info &c = records[i];
        const uint32_t at = first + i;
        c.stage = s->stage;
        // The link flag is set when the group has more than one stage. A mesh stage is told that
        // no task shader precedes it, which is looked up over the whole pipeline.
        c.flags = vk_pipeline_to_shader_flags(flags, layout, s->stage) | (n > 1 ? VK_SHADER_CREATE_LINK_STAGE_BIT_EXT : 0) |
                  (mesh && !has_task ? VK_SHADER_CREATE_NO_TASK_SHADER_BIT_EXT : 0);
        // Looks past the end of the group, so a vertex stage compiled apart from fragment still
        // names fragment as next. If the last stage is not fragment, fragment is assumed, as for a
        // library whose fragment part comes later.
        c.next_stage_mask = s->stage == ZUNA_SHADER_FRAGMENT ? 0
                            : at + 1 < info.stage_count ? 1u << info.stages[at + 1].stage
                                                        : uint32_t(VK_SHADER_STAGE_FRAGMENT_BIT);
        c.set_layout_count = info.set_layout_count;
        c.set_layouts = info.set_layouts;
        c.push_constant_range = vk_pipeline_layout_push_range(layout, s->stage);
        c.push_constant_range_count = c.push_constant_range ? 1 : 0;
      }
      // From here the records own IR trees. The edits below touch these copies and leave the
      // shared IR as it was.
      if ((r = deserialize_records(device, stages, records, n)) != VK_SUCCESS) goto fail;
      for (uint32_t i = 0; i < n; i++) {
        if (records[i].stage != ZUNA_SHADER_TESS_CTRL && records[i].stage != ZUNA_SHADER_TESS_EVAL) continue;
        auto &t = records[i].pyr->info.tess;
        // Writes the merged facts into both tessellation stages, so that they agree before
        // compilation. For 0x1903: vertices 3, mode 0x19 & 3 = 1, spacing 6 & 3 = 2, ccw 1, point
        // mode 0.
        t.tcs_vertices_out = uint8_t(tess & 0xff);
        t.primitive_mode = uint8_t(tess >> 8 & 3);
        t.spacing = uint8_t(tess >> 10 & 3);
        t.ccw = tess >> 12 & 1;
        t.point_mode = tess >> 13 & 1;
      }
      if ((r = compile_stages(device, cache, stages, records, n, state)) != VK_SUCCESS) goto fail;
    }
  }

  p->set_layout_count = info.set_layout_count;
  // The layouts were borrowed until now. The pipeline takes its own references because the
  // application may destroy the layout objects, or the libraries, before it.
  for (uint32_t i = 0; i < info.set_layout_count; i++)
    if (info.set_layouts[i]) p->set_layouts[i] = vk_descriptor_set_layout_ref(info.set_layouts[i]);
  p->stage_count = info.stage_count;
  for (uint32_t i = 0; i < info.stage_count; i++) {
    // Cloned rather than moved, since the release of info below drops its references as usual.
    p->stages[i] = vk_pipeline_stage_clone(&info.stages[i]);
    p->base.stages |= 1u << info.stages[i].stage;
    // IR is needed again just for later links, so a pipeline that does not retain it lets go of it
    // here.
    if (!info.retain_precomp && p->stages[i].precomp) {
      vk_pipeline_precomp_shader_unref(device, p->stages[i].precomp);
      p->stages[i].precomp = nullptr;
    }
  }
  {
    // The enclosing braces are needed: goto fail may not jump over an initialized variable that is
    // still in scope at the label.
    bool all_hit = info.stage_count > 0;
    // The pipeline counts as a hit when each of its stages does. Stages taken from libraries or
    // binaries carry no hit flag, and a pipeline with no stages reports none.
    for (uint32_t i = 0; i < info.stage_count; i++)
      all_hit &= (feedback[info.stages[i].stage].flags & VK_PIPELINE_CREATION_FEEDBACK_APPLICATION_PIPELINE_CACHE_HIT_BIT) != 0;
    write_feedback(ci->pNext,
                   VK_PIPELINE_CREATION_FEEDBACK_VALID_BIT |
                       (all_hit ? VK_PIPELINE_CREATION_FEEDBACK_APPLICATION_PIPELINE_CACHE_HIT_BIT : 0),
                   os_time_get_nano() - start, ci->stageCount, ci->pStages, feedback);
  }
  vk_release_graphics_pipeline_compile_info(&info, device);
  p->base.base.client_visible = true;
  *out = vk_pipeline_to_handle(&p->base);
  return VK_SUCCESS;

fail:
  // Shared by all later failures. Shaders and IR fetched so far hang on info.stages and are
  // dropped here; objects already added to a cache stay there for the next attempt.
  vk_release_graphics_pipeline_compile_info(&info, device);
  graphics_pipeline_destroy(device, &p->base, alloc);
  return r;
}

// VK_PIPELINE_COMPILE_REQUIRED leaves its handle null and goes on unless the
// create info asks to return early; any other error ends the call.
template <typename Info, typename Create>
static VkResult create_pipelines(uint32_t count, const Info *infos, VkPipeline *out, uint64_t (*flags_of)(const Info *),
                                 Create create) {
  // Handles are cleared up front, so entries not reached after an early return are null as well.
  for (uint32_t i = 0; i < count; i++) out[i] = VK_NULL_HANDLE;
  VkResult result = VK_SUCCESS;
  for (uint32_t i = 0; i < count; i++) {
    VkResult r = create(&infos[i], &out[i]);
    if (r == VK_SUCCESS) continue;
    if (r != VK_PIPELINE_COMPILE_REQUIRED) return r;
    // The first such result is remembered and returned at the end, even when later pipelines
    // succeed.
    if (result == VK_SUCCESS) result = r;
    if (flags_of(&infos[i]) & EARLY_RETURN_ON_FAILURE) return result;
  }
  return result;
}

// A device without shader operations has no way to compile: every handle
// stays null and the call fails instead of calling through null slots.
VkResult vk_pipelines_unsupported(vk_device *device, uint32_t count, VkPipeline *out) {
  for (uint32_t i = 0; i < count; i++) out[i] = VK_NULL_HANDLE;
  return vk_errorf(device, VK_ERROR_UNKNOWN, "This device has no shader operations for common pipelines");
}

// Falls back to the device's own cache when the application passes none. That one can be null too,
// so the creation code checks the cache before using it.
static vk_pipeline_cache *cache_or_internal(vk_device *device, VkPipelineCache cache) {
  return cache ? vk_pipeline_cache_from_handle(cache) : device->internal_pipeline_cache;
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_CreateGraphicsPipelines(VkDevice _device, VkPipelineCache pipelineCache,
                                                                 uint32_t createInfoCount,
                                                                 const VkGraphicsPipelineCreateInfo *pCreateInfos,
                                                                 const VkAllocationCallbacks *pAllocator,
                                                                 VkPipeline *pPipelines) {
  vk_device *device = vk_device_from_handle(_device);
  if (!device->shader_ops) return vk_pipelines_unsupported(device, createInfoCount, pPipelines);
  vk_pipeline_cache *cache = cache_or_internal(device, pipelineCache);
  return create_pipelines(createInfoCount, pCreateInfos, pPipelines, vk_graphics_pipeline_create_flags,
                          [&](const VkGraphicsPipelineCreateInfo *ci, VkPipeline *out) {
                            return create_graphics_pipeline(device, cache, ci, pAllocator, out);
                          });
}

// Linear search, as the stages are packed rather than indexed. Returns a borrowed pointer, or null
// if the pipeline lacks the stage.
static vk_shader *graphics_pipeline_get_shader(vk_pipeline *pipeline, zuna_shader_stage stage) {
  auto *p = reinterpret_cast<vk_graphics_pipeline *>(pipeline);
  for (uint32_t i = 0; i < p->stage_count; i++)
    if (p->stages[i].stage == stage) return p->stages[i].shader;
  return nullptr;
}

// Binds a pipeline's shaders, or unbinds graphics when pipeline is null. The list names each
// graphics stage the device supports, with null for those the pipeline lacks; otherwise a geometry
// shader from an earlier pipeline, for example, would stay bound.
static void graphics_pipeline_cmd_bind(vk_command_buffer *cmd, vk_pipeline *pipeline) {
  vk_device *device = cmd->base.device;
  const vk_features &f = device->physical->supported_features;
  zuna_shader_stage stages[8];
  vk_shader *shaders[8];
  uint32_t n = 0, mask = 0;
  auto add = [&](zuna_shader_stage s) {
    stages[n] = s;
    shaders[n++] = pipeline ? graphics_pipeline_get_shader(pipeline, s) : nullptr;
    mask |= 1u << s;
  };
  add(ZUNA_SHADER_VERTEX);
  // Optional stages are named only if the physical device supports them. At most seven are added,
  // which fits the arrays.
  if (f.tessellationShader) add(ZUNA_SHADER_TESS_CTRL), add(ZUNA_SHADER_TESS_EVAL);
  if (f.geometryShader) add(ZUNA_SHADER_GEOMETRY);
  if (f.taskShader) add(ZUNA_SHADER_TASK);
  if (f.meshShader) add(ZUNA_SHADER_MESH);
  add(ZUNA_SHADER_FRAGMENT);
  device->shader_ops->cmd_bind_shaders(cmd, n, stages, shaders);
  if (pipeline) {
    // The mask covers the stages named above, including those bound to null, so a later unbind
    // clears the same set.
    cmd->bound_shader_stages |= mask;
    if (device->shader_ops->cmd_set_dynamic_graphics_state)
      device->shader_ops->cmd_set_dynamic_graphics_state(cmd, &reinterpret_cast<vk_graphics_pipeline *>(pipeline)->dynamic);
  } else {
    cmd->bound_shader_stages &= ~mask;
  }
}

// Every shader's executables in pipeline order.
VkResult vk_pipeline_stages_executable_properties(vk_device *device, const vk_pipeline_stage *stages, uint32_t n,
                                                  uint32_t *count, VkPipelineExecutablePropertiesKHR *props) {
  const uint32_t capacity = *count;
  uint32_t total = 0;
  for (uint32_t i = 0; i < n; i++) {
    vk_shader *s = stages[i].shader;
    if (!s) continue;
    uint32_t c = props ? capacity - total : 0;
    VkResult r = s->ops->get_executable_properties(device, s, &c, props ? props + total : nullptr);
    total += c;
    // An error or VK_INCOMPLETE ends the walk, and the count still covers what was reported so
    // far.
    if (r != VK_SUCCESS) {
      *count = total;
      return r;
    }
  }
  *count = total;
  return VK_SUCCESS;
}

// Finds the shader that owns a pipeline-wide executable index and rewrites *index to be relative
// to it. With shaders of 1 and 2 executables, index 2 becomes index 1 of the second. Stages are
// walked in the same order as in vk_pipeline_stages_executable_properties, which the numbering
// depends on. Null if the index is too large.
static vk_shader *stage_list_executable(vk_device *device, const vk_pipeline_stage *stages, uint32_t n,
                                        uint32_t *index) {
  for (uint32_t i = 0; i < n; i++) {
    vk_shader *s = stages[i].shader;
    if (!s) continue;
    uint32_t c = 0;
    s->ops->get_executable_properties(device, s, &c, nullptr);
    if (*index < c) return s;
    *index -= c;
  }
  return nullptr;
}

static VkResult graphics_executable_properties(vk_device *device, vk_pipeline *pipeline, uint32_t *count,
                                               VkPipelineExecutablePropertiesKHR *props) {
  auto *p = reinterpret_cast<vk_graphics_pipeline *>(pipeline);
  return vk_pipeline_stages_executable_properties(device, p->stages, p->stage_count, count, props);
}

static VkResult graphics_executable_statistics(vk_device *device, vk_pipeline *pipeline, uint32_t index,
                                               uint32_t *count, VkPipelineExecutableStatisticKHR *stats) {
  auto *p = reinterpret_cast<vk_graphics_pipeline *>(pipeline);
  // index is changed by this call to the shader's own numbering, which the driver call below
  // expects.
  vk_shader *s = stage_list_executable(device, p->stages, p->stage_count, &index);
  if (!s) {
    *count = 0;
    return VK_SUCCESS;
  }
  return s->ops->get_executable_statistics(device, s, index, count, stats);
}

static VkResult graphics_internal_representations(vk_device *device, vk_pipeline *pipeline, uint32_t index,
                                                  uint32_t *count, VkPipelineExecutableInternalRepresentationKHR *irs) {
  auto *p = reinterpret_cast<vk_graphics_pipeline *>(pipeline);
  vk_shader *s = stage_list_executable(device, p->stages, p->stage_count, &index);
  if (!s) {
    *count = 0;
    return VK_SUCCESS;
  }
  return s->ops->get_executable_internal_representations(device, s, index, count, irs);
}

const vk_pipeline_ops vk_graphics_pipeline_ops = {
    graphics_pipeline_destroy,         graphics_executable_properties, graphics_executable_statistics,
    graphics_internal_representations, graphics_pipeline_cmd_bind,     graphics_pipeline_get_shader};

bool vk_graphics_pipeline_retains_precomp(const vk_pipeline *pipeline) {
  return pipeline->flags & RETAIN_LTO_INFO;
}

// A view into the pipeline: no references are taken, and the pointer is usable as long as the
// pipeline exists. Must be called on a graphics pipeline, because of the cast.
vk_pipeline_stage_list vk_graphics_pipeline_stages(const vk_pipeline *pipeline) {
  auto *p = reinterpret_cast<const vk_graphics_pipeline *>(pipeline);
  return {p->stage_count, p->stages};
}

// --- Compute pipelines ---------------------------------------------------------

static void compute_pipeline_destroy(vk_device *device, vk_pipeline *pipeline, const VkAllocationCallbacks *alloc) {
  vk_pipeline_stage_finish(device, &reinterpret_cast<vk_compute_pipeline *>(pipeline)->stage);
  vk_object_free(device, alloc, pipeline);
}

// Builds one compute pipeline directly in its final struct, so there is no separate compile info
// to release. The path is keys, IR, shader lookup, compile; a later step runs only if the earlier
// ones succeeded and the shader is still wanting.
static VkResult create_compute_pipeline(vk_device *device, vk_pipeline_cache *cache,
                                        const VkComputePipelineCreateInfo *ci, const VkAllocationCallbacks *alloc,
                                        VkPipeline *out) {
  const int64_t start = os_time_get_nano();
  const uint64_t flags = vk_compute_pipeline_create_flags(ci);
  auto *p = reinterpret_cast<vk_compute_pipeline *>(vk_pipeline_zalloc(device, &vk_compute_pipeline_ops,
                                                                  VK_PIPELINE_BIND_POINT_COMPUTE, flags, alloc,
                                                                  sizeof(vk_compute_pipeline)));
  if (!p) return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
  p->base.stages = VK_SHADER_STAGE_COMPUTE_BIT;

  vk_pipeline_stage &s = p->stage;
  vk_get_compute_pipeline_compile_info(&s, device, ci);
  VkPipelineCreationFeedbackFlags fb = VK_PIPELINE_CREATION_FEEDBACK_VALID_BIT;
  VkResult r = VK_SUCCESS;
  auto *binaries = vk_find_in<VkPipelineBinaryInfoKHR>(ci->pNext, VK_STRUCTURE_TYPE_PIPELINE_BINARY_INFO_KHR);
  if (binaries && binaries->binaryCount) {
    // A compute pipeline has one shader, so just the first binary is read.
    r = vk_pipeline_load_shader_from_binary(device, &s, vk_pipeline_binary_from_handle(binaries->pPipelineBinaries[0]));
  } else {
    r = vk_pipeline_precompile_shader(device, cache, flags, ci->pNext, &ci->stage, &s);
    bool hit = false;
    if (r == VK_SUCCESS && cache) s.shader = vk_pipeline_cache_lookup_shader(cache, s.shader_key, &hit);
    // As for graphics, hits in the internal cache are not shown to the application.
    if (hit && cache != device->internal_pipeline_cache) fb |= VK_PIPELINE_CREATION_FEEDBACK_APPLICATION_PIPELINE_CACHE_HIT_BIT;
    if (r == VK_SUCCESS && !s.shader) {
      if (flags & FAIL_ON_COMPILE_REQUIRED) {
        r = VK_PIPELINE_COMPILE_REQUIRED;
      } else {
        const vk_pipeline_layout *layout = vk_pipeline_layout_from_handle(ci->layout);
        vk_shader_compile_info c = {};
        c.stage = ZUNA_SHADER_COMPUTE;
        c.flags = vk_pipeline_to_shader_flags(flags, layout, ZUNA_SHADER_COMPUTE);
        if (layout) {
          c.set_layout_count = layout->set_count;
          c.set_layouts = layout->set_layouts;
        }
        c.push_constant_range = vk_pipeline_layout_push_range(layout, ZUNA_SHADER_COMPUTE);
        c.push_constant_range_count = c.push_constant_range ? 1 : 0;
        // The shared compile path takes an array of stage pointers; the result is stored in
        // s.shader through this one. The state is null, as for the key.
        vk_pipeline_stage *stages[1] = {&s};
        r = vk_pipeline_compile_stages(device, cache, stages, &c, 1, nullptr);
      }
    }
  }
  if (r != VK_SUCCESS) {
    // The stage may hold IR by now; the destroy function drops what is set and frees the object.
    compute_pipeline_destroy(device, &p->base, alloc);
    return r;
  }
  const VkPipelineCreationFeedback per_stage = {fb, uint64_t(os_time_get_nano() - start)};
  // write_feedback indexes by stage number, so the one result is placed at the compute slot.
  VkPipelineCreationFeedback by_stage[8] = {};
  by_stage[ZUNA_SHADER_COMPUTE] = per_stage;
  write_feedback(ci->pNext, fb, int64_t(per_stage.duration), 1, &ci->stage, by_stage);
  p->base.base.client_visible = true;
  *out = vk_pipeline_to_handle(&p->base);
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_CreateComputePipelines(VkDevice _device, VkPipelineCache pipelineCache,
                                                                uint32_t createInfoCount,
                                                                const VkComputePipelineCreateInfo *pCreateInfos,
                                                                const VkAllocationCallbacks *pAllocator,
                                                                VkPipeline *pPipelines) {
  vk_device *device = vk_device_from_handle(_device);
  if (!device->shader_ops) return vk_pipelines_unsupported(device, createInfoCount, pPipelines);
  vk_pipeline_cache *cache = cache_or_internal(device, pipelineCache);
  return create_pipelines(createInfoCount, pCreateInfos, pPipelines, vk_compute_pipeline_create_flags,
                          [&](const VkComputePipelineCreateInfo *ci, VkPipeline *out) {
                            return create_compute_pipeline(device, cache, ci, pAllocator, out);
                          });
}

// The stage argument is ignored, since there is one shader to return.
static vk_shader *compute_pipeline_get_shader(vk_pipeline *pipeline, zuna_shader_stage) {
  return reinterpret_cast<vk_compute_pipeline *>(pipeline)->stage.shader;
}

// Compute has its own bit in bound_shader_stages, so binding or unbinding it leaves the graphics
// stages alone. A null pipeline binds a null shader, which is the unbind.
static void compute_pipeline_cmd_bind(vk_command_buffer *cmd, vk_pipeline *pipeline) {
  const zuna_shader_stage stage = ZUNA_SHADER_COMPUTE;
  vk_shader *shader = pipeline ? compute_pipeline_get_shader(pipeline, stage) : nullptr;
  cmd->base.device->shader_ops->cmd_bind_shaders(cmd, 1, &stage, &shader);
  if (pipeline)
    cmd->bound_shader_stages |= VK_SHADER_STAGE_COMPUTE_BIT;
  else
    cmd->bound_shader_stages &= ~VK_SHADER_STAGE_COMPUTE_BIT;
}

static VkResult compute_executable_properties(vk_device *device, vk_pipeline *pipeline, uint32_t *count,
                                              VkPipelineExecutablePropertiesKHR *props) {
  // Not checked for null, because creation succeeds only with a shader in place. Indices need no
  // translation either, with a single shader.
  vk_shader *s = compute_pipeline_get_shader(pipeline, ZUNA_SHADER_COMPUTE);
  return s->ops->get_executable_properties(device, s, count, props);
}

static VkResult compute_executable_statistics(vk_device *device, vk_pipeline *pipeline, uint32_t index,
                                              uint32_t *count, VkPipelineExecutableStatisticKHR *stats) {
  vk_shader *s = compute_pipeline_get_shader(pipeline, ZUNA_SHADER_COMPUTE);
  return s->ops->get_executable_statistics(device, s, index, count, stats);
}

static VkResult compute_internal_representations(vk_device *device, vk_pipeline *pipeline, uint32_t index,
                                                 uint32_t *count, VkPipelineExecutableInternalRepresentationKHR *irs) {
  vk_shader *s = compute_pipeline_get_shader(pipeline, ZUNA_SHADER_COMPUTE);
  return s->ops->get_executable_internal_representations(device, s, index, count, irs);
}

const vk_pipeline_ops vk_compute_pipeline_ops = {
    compute_pipeline_destroy,         compute_executable_properties, compute_executable_statistics,
    compute_internal_representations, compute_pipeline_cmd_bind,     compute_pipeline_get_shader};

const vk_pipeline_stage *vk_compute_pipeline_stage(const vk_pipeline *pipeline) {
  return &reinterpret_cast<const vk_compute_pipeline *>(pipeline)->stage;
}

// --- Commands ------------------------------------------------------------------

void vk_cmd_unbind_pipelines_for_stages(vk_command_buffer *cmd, VkShaderStageFlags stages) {
  if (stages & GRAPHICS_STAGES & ~VK_SHADER_STAGE_COMPUTE_BIT & cmd->bound_shader_stages)
    graphics_pipeline_cmd_bind(cmd, nullptr);
  if (stages & cmd->bound_shader_stages & VK_SHADER_STAGE_COMPUTE_BIT) compute_pipeline_cmd_bind(cmd, nullptr);
}

VKAPI_ATTR void VKAPI_CALL vk_common_DestroyPipeline(VkDevice _device, VkPipeline _pipeline,
                                                     const VkAllocationCallbacks *pAllocator) {
  vk_pipeline *p = vk_pipeline_from_handle(_pipeline);
  // Destroying a null handle is allowed in Vulkan and does nothing.
  if (p) p->ops->destroy(vk_device_from_handle(_device), p, pAllocator);
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdBindPipeline(VkCommandBuffer commandBuffer, VkPipelineBindPoint,
                                                     VkPipeline _pipeline) {
  vk_pipeline *p = vk_pipeline_from_handle(_pipeline);
  // The bind point argument is unused: the ops table chosen at creation already tells graphics
  // from compute.
  p->ops->cmd_bind(vk_command_buffer_from_handle(commandBuffer), p);
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_GetPipelineExecutablePropertiesKHR(
    VkDevice _device, const VkPipelineInfoKHR *pPipelineInfo, uint32_t *pExecutableCount,
    VkPipelineExecutablePropertiesKHR *pProperties) {
  vk_pipeline *p = vk_pipeline_from_handle(pPipelineInfo->pipeline);
  return p->ops->get_executable_properties(vk_device_from_handle(_device), p, pExecutableCount, pProperties);
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_GetPipelineExecutableStatisticsKHR(
    VkDevice _device, const VkPipelineExecutableInfoKHR *pExecutableInfo, uint32_t *pStatisticCount,
    VkPipelineExecutableStatisticKHR *pStatistics) {
  vk_pipeline *p = vk_pipeline_from_handle(pExecutableInfo->pipeline);
  return p->ops->get_executable_statistics(vk_device_from_handle(_device), p, pExecutableInfo->executableIndex,
                                           pStatisticCount, pStatistics);
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_GetPipelineExecutableInternalRepresentationsKHR(
    VkDevice _device, const VkPipelineExecutableInfoKHR *pExecutableInfo, uint32_t *pInternalRepresentationCount,
    VkPipelineExecutableInternalRepresentationKHR *pInternalRepresentations) {
  vk_pipeline *p = vk_pipeline_from_handle(pExecutableInfo->pipeline);
  return p->ops->get_internal_representations(vk_device_from_handle(_device), p, pExecutableInfo->executableIndex,
                                              pInternalRepresentationCount, pInternalRepresentations);
}
