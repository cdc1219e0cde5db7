// Ray-tracing pipelines over the common shader objects: every stage is
// compiled alone, the stages a group must link are compiled together again
// for that group, and shader-group handles come from the group's shaders.
#include <algorithm>
#include <cstring>

#include <blake3.h>

#include "util/os_time.h"
#include "vulkan/runtime/vk_alloc.h"
#include "vulkan/runtime/vk_command_buffer.h"
#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_descriptor_set_layout.h"
#include "vulkan/runtime/vk_log.h"
#include "vulkan/runtime/vk_physical_device.h"
#include "vulkan/runtime/vk_pipeline.h"
#include "vulkan/runtime/vk_pipeline_binary.h"
#include "vulkan/runtime/vk_pipeline_layout.h"
#include "vulkan/runtime/vk_shader.h"
#include "vulkan/runtime/vk_util.h"

// The ray-tracing create flags that change what a stage compiles to.
constexpr uint64_t RT_FLAGS_MASK = 0x22101BF000ull;
// Bits 8 to 13 of VkShaderStageFlags, the six ray-tracing stages from raygen (0x100) to callable
// (0x2000). Unbinding clears exactly these and leaves graphics and compute bits as they were.
constexpr uint32_t RT_STAGES = 0x3f00;

namespace {

// A group as the finished pipeline keeps it. Three slots are enough because the largest group, a
// procedural hit group, holds closest-hit, any-hit and intersection. The stage records are clones
// owned by the pipeline.
struct rt_group {
  VkRayTracingShaderGroupTypeKHR type;
  vk_pipeline_stage stages[3];
  uint32_t stage_count;
};

struct compile_group {
  VkRayTracingShaderGroupTypeKHR type;
  // Positions in rt_compile_info::stages, parallel to `stages` below. They are filled for own
  // groups only; library groups leave them zero and nothing reads them there.
  uint32_t indices[3];
  vk_pipeline_stage stages[3];
  uint32_t stage_count;
};

// Own stages first, then the libraries'; likewise the groups. Stage records
// hold references; an own group's unlinked records are borrowed copies.
struct rt_compile_info {
  const VkAllocationCallbacks *alloc;
  uint32_t own_stages, stage_count;
  // Start of the single allocation that also holds the groups, so freeing this pointer frees both
  // arrays.
  vk_pipeline_stage *stages;
  uint32_t own_groups, group_count;
  compile_group *groups;
};

} // namespace

// The base must stay the first member, because rt_from() casts between the two pointer types. The
// groups and stages arrays sit behind the struct in the same allocation and are not freed
// separately.
struct vk_rt_pipeline {
  vk_pipeline base;
  vk_pipeline_layout *layout;
  uint32_t group_count;
  rt_group *groups;
  uint32_t stage_count;
  vk_pipeline_stage *stages;
  // Zero means the stack size is dynamic state, and binding then leaves the command buffer's size
  // alone. A static size is at least 1.
  uint64_t stack_size;
  uint64_t scratch_size;
  uint32_t ray_queries;
  uint8_t dynamic_descriptor_starts[VK_MAX_PIPELINE_LAYOUT_SETS];
};

// Turns a single stage bit into its index: 0x100 (raygen) has eight trailing zeros and gives 8.
// The rest of the code relies on the reverse, 1u << stage, to rebuild the bit. Zero is tested
// first because __builtin_ctz(0) is undefined.
static zuna_shader_stage stage_of(VkShaderStageFlags bit) {
  return static_cast<zuna_shader_stage>(bit ? __builtin_ctz(bit) : -1);
}

static vk_rt_pipeline *rt_from(vk_pipeline *p) { return reinterpret_cast<vk_rt_pipeline *>(p); }
static const vk_rt_pipeline *rt_from(const vk_pipeline *p) { return reinterpret_cast<const vk_rt_pipeline *>(p); }

// The part of a stage's shader key every ray-tracing key starts with.
static void rt_key_start(blake3_hasher *h, zuna_shader_stage stage, uint64_t flags, const vk_pipeline_layout *layout) {
  const uint32_t st = uint32_t(stage), sf = vk_pipeline_to_shader_flags(flags, layout, stage);
  // Flags outside the mask are left out, so two pipelines that differ in those alone can still
  // share cached shaders.
  const uint64_t masked = flags & RT_FLAGS_MASK;
  blake3_hasher_init(h);
  blake3_hasher_update(h, &st, 4);
  blake3_hasher_update(h, &sf, 4);
  blake3_hasher_update(h, &masked, 8);
  // A pipeline without a layout ends its prefix here; no set layout or push-constant data goes
  // into the key.
  if (!layout) return;
  for (uint32_t i = 0; i < layout->set_count; i++)
    if (layout->set_layouts[i]) blake3_hasher_update(h, layout->set_layouts[i]->layout_digest, 32);
  // The range is looked up per stage, so a stage with no push constants adds nothing to its key.
  if (const VkPushConstantRange *pc = vk_pipeline_layout_push_range(layout, stage))
    blake3_hasher_update(h, pc, sizeof(*pc));
}

// Undoes get_compile_info() and drops what pipeline creation has since put into the records. The
// pipeline holds clones of its own, so this runs after success as well as after failure.
static void release_compile_info(vk_device *device, rt_compile_info *info) {
  for (uint32_t i = 0; i < info->stage_count; i++) vk_pipeline_stage_finish(device, &info->stages[i]);
  for (uint32_t g = 0; g < info->group_count; g++)
    for (uint32_t k = 0; k < info->groups[g].stage_count; k++) {
      vk_pipeline_stage &s = info->groups[g].stages[k];
      // An unlinked record of an own group shares its pointers with info->stages, so finishing it
      // here as well would drop the same reference twice.
      if (g >= info->own_groups || (s.flags & VK_PIPELINE_STAGE_LINKED)) vk_pipeline_stage_finish(device, &s);
    }
  vk_free2(&device->alloc, info->alloc, info->stages);
}

static VkResult get_compile_info(vk_device *device, const VkRayTracingPipelineCreateInfoKHR *ci,
                                 const VkAllocationCallbacks *alloc, rt_compile_info *info) {
  *info = {};
  info->alloc = alloc;
  const uint64_t flags = vk_rt_pipeline_create_flags(ci);
  const VkPipelineLibraryCreateInfoKHR *libs = ci->pLibraryInfo;
  info->own_stages = info->stage_count = ci->stageCount;
  info->own_groups = info->group_count = ci->groupCount;
  // The first walk over the libraries only counts, so that one block can be sized. Two later walks
  // copy their stages and then their groups.
  for (uint32_t l = 0; libs && l < libs->libraryCount; l++) {
    const vk_rt_pipeline *lib = rt_from(vk_pipeline_from_handle(libs->pLibraries[l]));
    info->stage_count += lib->stage_count;
    info->group_count += lib->group_count;
  }
  const size_t size = sizeof(vk_pipeline_stage) * info->stage_count + sizeof(compile_group) * info->group_count;
  // The size is at least 1 so that an empty request is not mistaken for running out of memory.
  // Zeroing matters: a group that has not been filled yet has stage_count 0, so an early release
  // passes over it.
  void *block = vk_zalloc2(&device->alloc, alloc, std::max<size_t>(size, 1), 8, VK_SYSTEM_ALLOCATION_SCOPE_COMMAND);
  if (!block) return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
  info->stages = static_cast<vk_pipeline_stage *>(block);
  info->groups = reinterpret_cast<compile_group *>(info->stages + info->stage_count);

  const bool binaries = [&] {
    auto *b = vk_find_in<VkPipelineBinaryInfoKHR>(ci->pNext, VK_STRUCTURE_TYPE_PIPELINE_BINARY_INFO_KHR);
    return b && b->binaryCount;
  }();
  const vk_pipeline_layout *layout = vk_pipeline_layout_from_handle(ci->layout);
  for (uint32_t i = 0; i < ci->stageCount; i++) {
    const VkPipelineShaderStageCreateInfo &sci = ci->pStages[i];
    vk_pipeline_stage &s = info->stages[i];
    // Set even when binaries are used, because the linking mask further down is built from it. The
    // keys are skipped in that case, since shaders are then loaded from the binaries and not
    // looked up.
    s.stage = stage_of(sci.stage);
    if (binaries) continue;
    vk_pipeline_robustness_state rs;
    vk_pipeline_robustness_state_fill(&device->default_robustness, &rs, ci->pNext, sci.pNext);
    // precomp_key covers the stage's own source and robustness state. shader_key adds the
    // ray-tracing prefix from rt_key_start(), so it also depends on the layout and the masked
    // flags.
    vk_pipeline_hash_shader_stage(flags, &sci, &rs, s.precomp_key);
    blake3_hasher h;
    rt_key_start(&h, s.stage, flags, layout);
    blake3_hasher_update(&h, s.precomp_key, 32);
    blake3_hasher_finalize(&h, s.shader_key, 32);
  }
  // Library stages continue the numbering of the own ones. With 2 own stages and a library of 3,
  // the library's stages become 2, 3 and 4, and a group may name them by those indices.
  uint32_t at = ci->stageCount;
  for (uint32_t l = 0; libs && l < libs->libraryCount; l++) {
    const vk_rt_pipeline *lib = rt_from(vk_pipeline_from_handle(libs->pLibraries[l]));
    for (uint32_t i = 0; i < lib->stage_count; i++, at++) {
      info->stages[at] = vk_pipeline_stage_clone(&lib->stages[i]);
      info->stages[at].flags |= VK_PIPELINE_STAGE_IMPORTED;
    }
  }

  const vk_device_shader_ops *ops = device->shader_ops;
  for (uint32_t g = 0; g < ci->groupCount; g++) {
    const VkRayTracingShaderGroupCreateInfoKHR &gi = ci->pGroups[g];
    compile_group &cg = info->groups[g];
    cg.type = gi.type;
    auto add = [&](uint32_t index) {
      // VK_SHADER_UNUSED_KHR is the largest uint32_t, so this one test drops unused slots as well
      // as indices past the end.
      if (index >= info->stage_count) return;
      cg.indices[cg.stage_count] = index;
      // A plain copy without a new reference, taken before any own stage is compiled. Its shader
      // pointer is therefore still null for an own stage, and creation has to go back through
      // `indices` to find the compiled one.
      cg.stages[cg.stage_count++] = info->stages[index]; // borrowed
    };
    switch (gi.type) {
    case VK_RAY_TRACING_SHADER_GROUP_TYPE_GENERAL_KHR: add(gi.generalShader); break;
    case VK_RAY_TRACING_SHADER_GROUP_TYPE_TRIANGLES_HIT_GROUP_KHR:
      // The order of the add() calls is significant. It is the order in which the linked keys are
      // hashed, in which stages are handed to the compiler, and in which the driver receives a
      // group's shaders for its handle.
      add(gi.anyHitShader);
      add(gi.closestHitShader);
      break;
    case VK_RAY_TRACING_SHADER_GROUP_TYPE_PROCEDURAL_HIT_GROUP_KHR:
      // The intersection shader is required: one outside the stages fails.
      if (gi.intersectionShader >= info->stage_count) {
        release_compile_info(device, info);
        return vk_errorf(device, VK_ERROR_UNKNOWN, "Procedural hit group %u has no intersection shader", g);
      }
      add(gi.closestHitShader);
      add(gi.anyHitShader);
      add(gi.intersectionShader);
      break;
    default: break;
    }
    // A driver without this hook links nothing, and its groups simply reuse the shaders that were
    // compiled alone.
    if (!ops->get_rt_group_linking) continue;
    VkShaderStageFlags mask = 0;
    for (uint32_t k = 0; k < cg.stage_count; k++) mask |= 1u << cg.stages[k].stage;
    // The driver sees which stages the group has and answers with those that must be compiled
    // together. Stages outside its answer keep their standalone record.
    const VkShaderStageFlags link = ops->get_rt_group_linking(device, mask);
    for (uint32_t k = 0; k < cg.stage_count; k++) {
      vk_pipeline_stage &s = cg.stages[k];
      if (!(link & (1u << s.stage))) continue;
      s.flags |= VK_PIPELINE_STAGE_LINKED;
      if (binaries) continue;
      blake3_hasher h;
      rt_key_start(&h, s.stage, flags, layout);
      // The key takes in every linked stage of the group, so one any-hit shader paired with two
      // different closest-hit shaders gets two keys and two compiled variants. If the answer names
      // a single stage, the input is the same as for its standalone key, and both lookups use one
      // key.
      for (uint32_t j = 0; j < cg.stage_count; j++)
        if (link & (1u << cg.stages[j].stage)) blake3_hasher_update(&h, cg.stages[j].precomp_key, 32);
      blake3_hasher_finalize(&h, s.shader_key, 32);
    }
  }
  // Library groups come after the own ones and bring the stages they were already linked with.
  // They are cloned as they are, and no linking question is asked again.
  uint32_t gat = ci->groupCount;
  for (uint32_t l = 0; libs && l < libs->libraryCount; l++) {
    const vk_rt_pipeline *lib = rt_from(vk_pipeline_from_handle(libs->pLibraries[l]));
    for (uint32_t g = 0; g < lib->group_count; g++, gat++) {
      compile_group &cg = info->groups[gat];
      cg.type = lib->groups[g].type;
      cg.stage_count = lib->groups[g].stage_count;
      for (uint32_t k = 0; k < cg.stage_count; k++) {
        cg.stages[k] = vk_pipeline_stage_clone(&lib->groups[g].stages[k]);
        cg.stages[k].flags |= VK_PIPELINE_STAGE_IMPORTED;
      }
    }
  }
  return VK_SUCCESS;
}

// Drops the references in both record arrays and on the layout before the object goes. The arrays
// need no free of their own, since they share the object's allocation.
static void rt_pipeline_destroy(vk_device *device, vk_pipeline *pipeline, const VkAllocationCallbacks *alloc) {
  vk_rt_pipeline *p = rt_from(pipeline);
  for (uint32_t g = 0; g < p->group_count; g++)
    for (uint32_t k = 0; k < p->groups[g].stage_count; k++) vk_pipeline_stage_finish(device, &p->groups[g].stages[k]);
  for (uint32_t i = 0; i < p->stage_count; i++) vk_pipeline_stage_finish(device, &p->stages[i]);
  if (p->layout) vk_pipeline_layout_unref(device, p->layout);
  vk_object_free(device, alloc, p);
}

// Builds one compile record per stage and passes them on in a single call, which is what makes the
// stages compile together. Callers pass n = 1 for a lone stage and at most 3 for a group, the size
// of `records`.
static VkResult compile_records(vk_device *device, vk_pipeline_cache *cache, uint64_t flags,
                                const vk_pipeline_layout *layout, vk_pipeline_stage *const *stages, uint32_t n) {
  vk_shader_compile_info records[3] = {};
  for (uint32_t i = 0; i < n; i++) {
    vk_shader_compile_info &c = records[i];
    c.stage = stages[i]->stage;
    c.flags = vk_pipeline_to_shader_flags(flags, layout, c.stage);
    c.rt_flags = flags & RT_FLAGS_MASK;
    // Without a layout the set count stays 0 and the pointer null from the initialiser.
    if (layout) {
      c.set_layout_count = layout->set_count;
      c.set_layouts = layout->set_layouts;
    }
    c.push_constant_range = vk_pipeline_layout_push_range(layout, c.stage);
    c.push_constant_range_count = c.push_constant_range ? 1 : 0;
  }
  return vk_pipeline_compile_stages(device, cache, stages, records, n, nullptr);
}

static VkResult create_rt_pipeline(vk_device *device, vk_pipeline_cache *cache,
                                   const VkRayTracingPipelineCreateInfoKHR *ci, const VkAllocationCallbacks *alloc,
                                   VkPipeline *out) {
  // Own stages are built first, each alone; then own groups, which may need a linked variant; then
  // library records are copied in, and the stack size is worked out last from all the shaders. The
  // order matters because groups take their intermediate code and unlinked shaders from the
  // finished stages.
  const int64_t start = os_time_get_nano();
  const uint64_t flags = vk_rt_pipeline_create_flags(ci);
  const bool fail_on_compile = flags & VK_PIPELINE_CREATE_2_FAIL_ON_PIPELINE_COMPILE_REQUIRED_BIT;
  rt_compile_info info;
  VkResult r = get_compile_info(device, ci, alloc, &info);
  if (r != VK_SUCCESS) return r;

  const size_t size =
      sizeof(vk_rt_pipeline) + sizeof(rt_group) * info.group_count + sizeof(vk_pipeline_stage) * info.stage_count;
  auto *p = reinterpret_cast<vk_rt_pipeline *>(
      vk_pipeline_zalloc(device, &vk_rt_pipeline_ops, VK_PIPELINE_BIND_POINT_RAY_TRACING_KHR, flags, alloc, size));
  if (!p) {
    release_compile_info(device, &info);
    return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
  }
  // Carves the two trailing arrays out of the zeroed allocation, in the order the size was summed:
  // struct, groups, stages.
  p->groups = reinterpret_cast<rt_group *>(p + 1);
  p->stages = reinterpret_cast<vk_pipeline_stage *>(p->groups + info.group_count);
  vk_pipeline_layout *layout = vk_pipeline_layout_from_handle(ci->layout);
  if (layout) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < layout->set_count && i < VK_MAX_PIPELINE_LAYOUT_SETS; i++) {
      // Each set's start is the running total of dynamic descriptors in the sets before it. With
      // counts 2, none (null layout) and 3, the starts are 0, 2 and 2. The null set still gets an
      // entry, so set numbers index the array directly.
      p->dynamic_descriptor_starts[i] = uint8_t(sum);
      if (layout->set_layouts[i]) sum += layout->set_layouts[i]->dynamic_descriptor_count;
    }
  }

  auto *fb = vk_find_in<VkPipelineCreationFeedbackCreateInfo>(ci->pNext, VK_STRUCTURE_TYPE_PIPELINE_CREATION_FEEDBACK_CREATE_INFO);
  auto *binaries = vk_find_in<VkPipelineBinaryInfoKHR>(ci->pNext, VK_STRUCTURE_TYPE_PIPELINE_BINARY_INFO_KHR);
  const bool from_binaries = binaries && binaries->binaryCount;
  // Shared by both loops below: one binary is consumed for each own stage, then one for each
  // linked record of the own groups. The visitors at the end of the file walk these records in the
  // same relative order, and the two must stay in step.
  uint32_t next_binary = 0;
  auto next = [&]() -> const vk_pipeline_binary * {
    return next_binary < binaries->binaryCount ? vk_pipeline_binary_from_handle(binaries->pPipelineBinaries[next_binary++])
                                               : nullptr;
  };
  auto load = [&](vk_pipeline_stage *s) {
    // Running out of binaries is an error; there is no falling back to compilation.
    const vk_pipeline_binary *b = next();
    return b ? vk_pipeline_load_shader_from_binary(device, s, b) : vk_error(device, VK_ERROR_UNKNOWN);
  };
  // A pipeline built purely from libraries has no own stage to look up, so it starts out as not a
  // hit. Loading from binaries clears the value as well.
  bool all_hit = info.own_stages > 0;

  for (uint32_t i = 0; i < info.own_stages; i++) {
    vk_pipeline_stage *s = &info.stages[i];
    const int64_t t0 = os_time_get_nano();
    VkPipelineCreationFeedbackFlags sf = VK_PIPELINE_CREATION_FEEDBACK_VALID_BIT;
    if (from_binaries) {
      if ((r = load(s)) != VK_SUCCESS) goto fail;
      all_hit = false;
    } else {
      // This runs before the cache lookup, so a stage whose shader is cached has still been
      // through it. A group that links the stage takes a reference to s->precomp later.
      if ((r = vk_pipeline_precompile_shader(device, cache, flags, ci->pNext, &ci->pStages[i], s)) != VK_SUCCESS)
        goto fail;
      bool hit = false;
      if (cache) s->shader = vk_pipeline_cache_lookup_shader(cache, s->shader_key, &hit);
      if (hit) sf |= VK_PIPELINE_CREATION_FEEDBACK_APPLICATION_PIPELINE_CACHE_HIT_BIT;
      all_hit &= hit;
      if (!hit && fail_on_compile) {
        r = VK_PIPELINE_COMPILE_REQUIRED;
        goto fail;
      }
      if (!s->shader && (r = compile_records(device, cache, flags, layout, &s, 1)) != VK_SUCCESS) goto fail;
    }
    // The clone belongs to the pipeline. The record in `info` keeps its own reference, because the
    // group loop below still reads its precomp and shader.
    p->stages[i] = vk_pipeline_stage_clone(s);
    // The application may supply fewer feedback entries than stages, including none.
    if (fb && i < fb->pipelineStageCreationFeedbackCount)
      fb->pPipelineStageCreationFeedbacks[i] = {sf, uint64_t(os_time_get_nano() - t0)};
  }

  for (uint32_t g = 0; g < info.own_groups; g++) {
    compile_group &cg = info.groups[g];
    vk_pipeline_stage *linked[3];
    uint32_t n = 0;
    bool missing = false;
    for (uint32_t k = 0; k < cg.stage_count; k++) {
      vk_pipeline_stage &s = cg.stages[k];
      if (!(s.flags & VK_PIPELINE_STAGE_LINKED)) continue;
      linked[n++] = &s;
      // The pointers came with the borrowed copy and stand for the standalone shader. They are
      // cleared without being released; from here on the record holds what this loop puts into it.
      s.precomp = nullptr;
      s.shader = nullptr;
      if (from_binaries) {
        if ((r = load(&s)) != VK_SUCCESS) goto fail;
        continue;
      }
      // Fetched through the index because the group's copy was made before the stage was
      // precompiled. The extra reference is dropped with the linked record.
      if (vk_pipeline_precomp_shader *pc = info.stages[cg.indices[k]].precomp) s.precomp = vk_pipeline_precomp_shader_ref(pc);
      if (cache) s.shader = vk_pipeline_cache_lookup_shader(cache, s.shader_key, nullptr);
      // One miss is enough to send the whole linked set to the compiler, since its members have to
      // be compiled with knowledge of each other.
      missing |= !s.shader;
    }
    if (missing) {
      if (fail_on_compile) {
        r = VK_PIPELINE_COMPILE_REQUIRED;
        goto fail;
      }
      if ((r = compile_records(device, cache, flags, layout, linked, n)) != VK_SUCCESS) goto fail;
    }
    rt_group &pg = p->groups[g];
    pg.type = cg.type;
    pg.stage_count = cg.stage_count;
    vk_shader *shaders[3];
    for (uint32_t k = 0; k < cg.stage_count; k++) {
      // A linked stage uses the group's own variant. An unlinked one must come from info.stages,
      // as the group's copy predates compilation.
      const vk_pipeline_stage &src =
          (cg.stages[k].flags & VK_PIPELINE_STAGE_LINKED) ? cg.stages[k] : info.stages[cg.indices[k]];
      pg.stages[k] = vk_pipeline_stage_clone(&src);
      // The flags are taken from the group's record because that is where the LINKED mark was set,
      // and vk_rt_pipeline_visit_stages() tests it.
      pg.stages[k].flags = cg.stages[k].flags;
      shaders[k] = pg.stages[k].shader;
    }
    if ((flags & VK_PIPELINE_CREATE_2_RAY_TRACING_SHADER_GROUP_HANDLE_CAPTURE_REPLAY_BIT_KHR) &&
        device->shader_ops->replay_rt_shader_group)
      device->shader_ops->replay_rt_shader_group(device, cg.type, pg.stage_count, shaders,
                                                 ci->pGroups[g].pShaderGroupCaptureReplayHandle);
  }

  // Library stages and groups go behind the own ones, at the positions they had in `info`. The
  // group indices the application passes to the handle queries follow this order.
  for (uint32_t i = info.own_stages; i < info.stage_count; i++) p->stages[i] = vk_pipeline_stage_clone(&info.stages[i]);
  for (uint32_t g = info.own_groups; g < info.group_count; g++) {
    p->groups[g].type = info.groups[g].type;
    p->groups[g].stage_count = info.groups[g].stage_count;
    for (uint32_t k = 0; k < info.groups[g].stage_count; k++)
      p->groups[g].stages[k] = vk_pipeline_stage_clone(&info.groups[g].stages[k]);
  }
  p->stage_count = info.stage_count;
  p->group_count = info.group_count;

  {
    uint64_t largest[ZUNA_SHADER_STAGES] = {}, max_stack = 0;
    // Run over stage records and group records alike, because a linked variant can need more stack
    // or scratch than the same stage compiled alone. Records without a shader are passed over.
    auto scan = [&](const vk_pipeline_stage &s) {
      if (!s.shader) return;
      p->base.stages |= 1u << s.shader->stage;
      p->scratch_size = std::max(p->scratch_size, s.shader->scratch_size);
      p->ray_queries = std::max(p->ray_queries, s.shader->ray_queries);
      largest[s.shader->stage] = std::max(largest[s.shader->stage], s.shader->stack_size);
      max_stack = std::max(max_stack, s.shader->stack_size);
    };
    for (uint32_t i = 0; i < p->stage_count; i++) scan(p->stages[i]);
    for (uint32_t g = 0; g < p->group_count; g++)
      for (uint32_t k = 0; k < p->groups[g].stage_count; k++) scan(p->groups[g].stages[k]);

    bool dynamic_stack = false;
    for (uint32_t i = 0; ci->pDynamicState && i < ci->pDynamicState->dynamicStateCount; i++)
      dynamic_stack |= ci->pDynamicState->pDynamicStates[i] == VK_DYNAMIC_STATE_RAY_TRACING_PIPELINE_STACK_SIZE_KHR;
    if (!dynamic_stack) {
      const uint64_t depth = ci->maxPipelineRayRecursionDepth;
      const uint64_t chit = largest[ZUNA_SHADER_CLOSEST_HIT], miss = largest[ZUNA_SHADER_MISS];
      // The first ray may end in closest-hit, miss, or an intersection shader that calls any-hit,
      // hence the one sum among the candidates.
      const uint64_t hit = std::max({chit, miss, largest[ZUNA_SHADER_INTERSECTION] + largest[ZUNA_SHADER_ANY_HIT]});
      // With raygen 100, closest-hit 60, miss 40, intersection 50, any-hit 30, callable 20 and
      // depth 2, hit is max(60, 40, 80) = 80 and the sum is 100 + 80 + 60 + 40 = 280. At depth 0
      // both ray terms vanish, leaving 140. The guard on depth - 1 avoids unsigned wrap-around at
      // 0.
      const uint64_t sum = largest[ZUNA_SHADER_RAYGEN] + std::min<uint64_t>(1, depth) * hit +
                           (depth > 1 ? depth - 1 : 0) * std::max(chit, miss) + 2 * largest[ZUNA_SHADER_CALLABLE];
      // max_stack covers the case where the sum leaves out a large shader, such as a hit shader at
      // depth 0. The floor of 1 keeps a static size distinct from 0, which means dynamic at bind
      // time.
      p->stack_size = std::max<uint64_t>({sum, max_stack, 1});
    }
  }

  // The pipeline keeps its own reference because binding passes the layout to the driver, possibly
  // after the application has destroyed its handle.
  if (layout) p->layout = vk_pipeline_layout_ref(layout);
  release_compile_info(device, &info);
  if (fb && fb->pPipelineCreationFeedback) {
    // When the application passes no cache, `cache` is the device's internal one, and a hit there
    // is not reported as an application cache hit for the pipeline.
    const bool hit = all_hit && cache != device->internal_pipeline_cache;
    *fb->pPipelineCreationFeedback = {
        VK_PIPELINE_CREATION_FEEDBACK_VALID_BIT | (hit ? uint32_t(VK_PIPELINE_CREATION_FEEDBACK_APPLICATION_PIPELINE_CACHE_HIT_BIT) : 0u),
        uint64_t(os_time_get_nano() - start)};
  }
  p->base.base.client_visible = true;
  *out = vk_pipeline_to_handle(&p->base);
  return VK_SUCCESS;

fail:
  release_compile_info(device, &info);
  rt_pipeline_destroy(device, &p->base, alloc);
  return r;
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_CreateRayTracingPipelinesKHR(
    VkDevice _device, VkDeferredOperationKHR, VkPipelineCache pipelineCache, uint32_t createInfoCount,
    const VkRayTracingPipelineCreateInfoKHR *pCreateInfos, const VkAllocationCallbacks *pAllocator,
    VkPipeline *pPipelines) {
  vk_device *device = vk_device_from_handle(_device);
  if (!device->shader_ops) return vk_pipelines_unsupported(device, createInfoCount, pPipelines);
  vk_pipeline_cache *cache = pipelineCache ? vk_pipeline_cache_from_handle(pipelineCache) : device->internal_pipeline_cache;
  // Cleared up front so that entries which fail, or are not reached after an early return, read as
  // null handles.
  for (uint32_t i = 0; i < createInfoCount; i++) pPipelines[i] = VK_NULL_HANDLE;
  VkResult result = VK_SUCCESS;
  for (uint32_t i = 0; i < createInfoCount; i++) {
    VkResult r = create_rt_pipeline(device, cache, &pCreateInfos[i], pAllocator, &pPipelines[i]);
    if (r == VK_SUCCESS) continue;
    // Any other error ends the batch at once. VK_PIPELINE_COMPILE_REQUIRED lets it go on unless
    // that create info asks for an early return: if the second of three needs a compile, the third
    // is still attempted and the call reports the code at the end.
    if (r != VK_PIPELINE_COMPILE_REQUIRED) return r;
    if (result == VK_SUCCESS) result = r;
    if (vk_rt_pipeline_create_flags(&pCreateInfos[i]) & VK_PIPELINE_CREATE_2_EARLY_RETURN_ON_FAILURE_BIT) return result;
  }
  return result;
}


// Each group's shaders, in the group's order, go to `write`, one handle of
// `stride` bytes after another.
template <typename Write>
static void write_handles(VkPipeline pipeline, uint32_t first, uint32_t count, uint32_t stride, void *data,
                          Write write) {
  const vk_rt_pipeline *p = rt_from(vk_pipeline_from_handle(pipeline));
  auto *at = static_cast<uint8_t *>(data);
  // Groups past the pipeline's last are not written, and their part of the buffer stays untouched.
  // For first 2, count 2 and a stride of 32, group 2 lands at offset 0 and group 3 at offset 32.
  for (uint32_t g = first; g < first + count && g < p->group_count; g++, at += stride) {
    vk_shader *shaders[3];
    for (uint32_t k = 0; k < p->groups[g].stage_count; k++) shaders[k] = p->groups[g].stages[k].shader;
    write(p->groups[g], shaders, at);
  }
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_GetRayTracingShaderGroupHandlesKHR(VkDevice _device, VkPipeline pipeline,
                                                                           uint32_t firstGroup, uint32_t groupCount,
                                                                           size_t, void *pData) {
  vk_device *device = vk_device_from_handle(_device);
  write_handles(pipeline, firstGroup, groupCount, device->physical->properties.shaderGroupHandleSize, pData,
                [&](const rt_group &g, vk_shader *const *shaders, void *out) {
                  device->shader_ops->write_rt_shader_group(device, g.type, shaders, g.stage_count, out);
                });
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_GetRayTracingCaptureReplayShaderGroupHandlesKHR(
    VkDevice _device, VkPipeline pipeline, uint32_t firstGroup, uint32_t groupCount, size_t, void *pData) {
  vk_device *device = vk_device_from_handle(_device);
  // Replay handles have a size of their own, so the stride differs from the one for ordinary
  // handles.
  write_handles(pipeline, firstGroup, groupCount, device->physical->properties.shaderGroupHandleCaptureReplaySize,
                pData, [&](const rt_group &g, vk_shader *const *shaders, void *out) {
                  device->shader_ops->write_rt_shader_group_replay_handle(device, shaders, g.stage_count, out);
                });
  return VK_SUCCESS;
}

VKAPI_ATTR VkDeviceSize VKAPI_CALL vk_common_GetRayTracingShaderGroupStackSizeKHR(VkDevice, VkPipeline pipeline,
                                                                                 uint32_t group,
                                                                                 VkShaderGroupShaderKHR groupShader) {
  const vk_rt_pipeline *p = rt_from(vk_pipeline_from_handle(pipeline));
  // Answers from the group's records and not the stage list, so a linked stage reports the stack
  // of its linked variant. The result is 0 for a group out of range or one without the requested
  // shader.
  if (group >= p->group_count) return 0;
  for (uint32_t k = 0; k < p->groups[group].stage_count; k++) {
    const vk_shader *s = p->groups[group].stages[k].shader;
    if (!s) continue;
    bool match = false;
    switch (groupShader) {
    case VK_SHADER_GROUP_SHADER_GENERAL_KHR:
      // A general group holds one shader, which may be any of these three kinds.
      match = s->stage == ZUNA_SHADER_RAYGEN || s->stage == ZUNA_SHADER_MISS || s->stage == ZUNA_SHADER_CALLABLE;
      break;
    case VK_SHADER_GROUP_SHADER_CLOSEST_HIT_KHR: match = s->stage == ZUNA_SHADER_CLOSEST_HIT; break;
    case VK_SHADER_GROUP_SHADER_ANY_HIT_KHR: match = s->stage == ZUNA_SHADER_ANY_HIT; break;
    case VK_SHADER_GROUP_SHADER_INTERSECTION_KHR: match = s->stage == ZUNA_SHADER_INTERSECTION; break;
    default: break;
    }
    if (match) return s->stack_size;
  }
  return 0;
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdSetRayTracingPipelineStackSizeKHR(VkCommandBuffer commandBuffer,
                                                                         uint32_t pipelineStackSize) {
  vk_command_buffer *cmd = vk_command_buffer_from_handle(commandBuffer);
  // Uses the same driver hook as binding, so a pipeline with a static stack size replaces this
  // value when it is bound afterwards.
  cmd->base.device->shader_ops->cmd_set_rt_stack_size(cmd, pipelineStackSize);
}

static void rt_pipeline_cmd_bind(vk_command_buffer *cmd, vk_pipeline *pipeline) {
  if (!pipeline) {
    // Binding null unbinds ray tracing by clearing its stage bits; the driver is not called.
    cmd->bound_shader_stages &= ~RT_STAGES;
    return;
  }
  const vk_device_shader_ops *ops = cmd->base.device->shader_ops;
  vk_rt_pipeline *p = rt_from(pipeline);
  ops->cmd_bind_rt_pipeline(cmd, p->layout, p->scratch_size, p->ray_queries, p->dynamic_descriptor_starts);
  // Skipped for a dynamic stack size, which leaves whatever the command buffer has set.
  if (p->stack_size) ops->cmd_set_rt_stack_size(cmd, uint32_t(p->stack_size));
  cmd->bound_shader_stages |= p->base.stages;
}

static VkResult rt_executable_properties(vk_device *device, vk_pipeline *pipeline, uint32_t *count,
                                         VkPipelineExecutablePropertiesKHR *props) {
  const vk_rt_pipeline *p = rt_from(pipeline);
  // Built from the stage records alone, library stages included; linked variants held by groups
  // are not listed.
  return vk_pipeline_stages_executable_properties(device, p->stages, p->stage_count, count, props);
}

// The executable index names a stage record; its shader's first executable.
static vk_shader *rt_executable(vk_pipeline *pipeline, uint32_t index) {
  const vk_rt_pipeline *p = rt_from(pipeline);
  return index < p->stage_count ? p->stages[index].shader : nullptr;
}

static VkResult rt_executable_statistics(vk_device *device, vk_pipeline *pipeline, uint32_t index, uint32_t *count,
                                         VkPipelineExecutableStatisticKHR *stats) {
  vk_shader *s = rt_executable(pipeline, index);
  // An index out of range or a record without a shader gives an empty list and success.
  if (!s) {
    *count = 0;
    return VK_SUCCESS;
  }
  return s->ops->get_executable_statistics(device, s, 0, count, stats);
}

static VkResult rt_internal_representations(vk_device *device, vk_pipeline *pipeline, uint32_t index,
                                            uint32_t *count, VkPipelineExecutableInternalRepresentationKHR *irs) {
  vk_shader *s = rt_executable(pipeline, index);
  if (!s) {
    *count = 0;
    return VK_SUCCESS;
  }
  return s->ops->get_executable_internal_representations(device, s, 0, count, irs);
}

// Nothing asks a ray-tracing pipeline for one stage's shader.
static vk_shader *rt_get_shader(vk_pipeline *, zuna_shader_stage) { return nullptr; }

// The initialiser is positional, so the entries must follow the member order of vk_pipeline_ops.
const vk_pipeline_ops vk_rt_pipeline_ops = {rt_pipeline_destroy,         rt_executable_properties,
                                            rt_executable_statistics,    rt_internal_representations,
                                            rt_pipeline_cmd_bind,        rt_get_shader};

void vk_rt_pipeline_visit_stages(const vk_pipeline *pipeline, const vk_rt_stage_list_visitor *v) {
  const vk_rt_pipeline *p = rt_from(pipeline);
  for (uint32_t i = 0; i < p->stage_count; i++) v->visit(v->data, &p->stages[i]);
  // Unlinked group records are passed over, because their shader was already visited through the
  // stage list.
  for (uint32_t g = 0; g < p->group_count; g++)
    for (uint32_t k = 0; k < p->groups[g].stage_count; k++)
      if (p->groups[g].stages[k].flags & VK_PIPELINE_STAGE_LINKED) v->visit(v->data, &p->groups[g].stages[k]);
}

VkResult vk_rt_create_info_visit_stages(vk_device *device, const VkRayTracingPipelineCreateInfoKHR *ci,
                                        const vk_rt_stage_list_visitor *v) {
  rt_compile_info info;
  // Gives the same stages-then-linked-records walk before any pipeline exists, so own records
  // carry keys but no shader. With no allocator passed, the block comes from the device's. The
  // records are released after the walk, so a visitor must not keep pointers to them.
  VkResult r = get_compile_info(device, ci, nullptr, &info);
  if (r != VK_SUCCESS) return r;
  for (uint32_t i = 0; i < info.stage_count; i++) v->visit(v->data, &info.stages[i]);
  for (uint32_t g = 0; g < info.group_count; g++)
    for (uint32_t k = 0; k < info.groups[g].stage_count; k++)
      if (info.groups[g].stages[k].flags & VK_PIPELINE_STAGE_LINKED) v->visit(v->data, &info.groups[g].stages[k]);
  release_compile_info(device, &info);
  return VK_SUCCESS;
}
