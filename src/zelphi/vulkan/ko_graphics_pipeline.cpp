// Graphics pipelines and pipeline libraries: the builder that gathers a
// create info's parts, imported libraries and layout, the stage lookups in
// the pipeline cache and the compilation of the misses, and the retained IR
// that link-time optimization recompiles from.
#include <algorithm>
#include <cstring>

#include "compiler/pyr/pyr.h"
#include "compiler/pyr/pyr_serialize.h"
#include "util/blob.h"
#include "util/log.h"
#include "util/os_time.h"
#include "util/ralloc.h"
#include "vulkan/runtime/vk_alloc.h"
#include "vulkan/runtime/vk_pipeline.h"
#include "vulkan/runtime/vk_util.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/vulkan/ko_compile.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_descriptor_set.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_instance.h"
#include "zelphi/vulkan/ko_physical_device.h"
#include "zelphi/vulkan/ko_pipeline_create.h"
#include "zelphi/vulkan/ko_render_pass.h"

// ---- Retained IR ----

namespace {

// The key is stored directly behind the object in the same allocation, so the cache's key pointer
// lives exactly as long as the object. The zeroed shader slots let the object be destroyed at any
// point before it is filled.
ko_pyr_shaders *pyr_shaders_alloc(ko_device *dev, const void *key, size_t key_size) {
  auto *o = static_cast<ko_pyr_shaders *>(
      vk_zalloc(&dev->vk.alloc, sizeof(ko_pyr_shaders) + key_size, 8, VK_SYSTEM_ALLOCATION_SCOPE_DEVICE));
  if (!o) return nullptr;
  memcpy(o + 1, key, key_size);
  vk_pipeline_cache_object_init(&o->base, &ko_pyr_shaders_ops, o + 1, uint32_t(key_size));
  return o;
}

} // namespace

// Writes a presence byte for each slot, followed by the shader if there is one. The reader walks
// the slots in the same order, so the two must change together.
bool ko_pyr_shaders_serialize(vk_pipeline_cache_object *object, blob *b) {
  auto *o = reinterpret_cast<ko_pyr_shaders *>(object);
  for (pyr_shader *s : o->pyr) {
    blob_write_uint8(b, s ? 1 : 0);
    if (s) pyr_serialize(b, s, true);
  }
  return true;
}

vk_pipeline_cache_object *ko_pyr_shaders_deserialize(vk_pipeline_cache *cache, const void *key, size_t key_size,
                                                     blob_reader *r) {
  ko_device *dev = reinterpret_cast<ko_device *>(cache->base.device);
  ko_pyr_shaders *o = pyr_shaders_alloc(dev, key, key_size);
  if (!o) return nullptr;
  // Truncated or corrupt data is a miss.
  if (!ko_pyr_shaders_read(o->pyr, r, qsc_get_compiler_options(dev->compiler))) {
    // Destroying the object also frees the shaders that were read before the data ran out; the
    // remaining slots are still null.
    ko_pyr_shaders_destroy(&dev->vk, &o->base);
    return nullptr;
  }
  return &o->base;
}

void ko_pyr_shaders_destroy(vk_device *device, vk_pipeline_cache_object *object) {
  auto *o = reinterpret_cast<ko_pyr_shaders *>(object);
  // The object owns its shaders, so anything that uses them past its lifetime must clone them.
  // Freeing an empty slot is harmless, since ralloc_free accepts null.
  for (pyr_shader *s : o->pyr) ralloc_free(s);
  vk_free(&device->alloc, o);
}

const vk_pipeline_cache_object_ops ko_pyr_shaders_ops = {ko_pyr_shaders_serialize, ko_pyr_shaders_deserialize,
                                                         ko_pyr_shaders_destroy};

// ---- Builder ----

namespace {

constexpr uint32_t kPreRaster = VK_GRAPHICS_PIPELINE_LIBRARY_PRE_RASTERIZATION_SHADERS_BIT_EXT;
constexpr uint32_t kFragment = VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_SHADER_BIT_EXT;
// The four library part bits: vertex input is 1, pre-rasterization 2, fragment shader 4 and
// fragment output 8.
constexpr uint32_t kAllParts = 0xf;

bool has_dynamic(const VkGraphicsPipelineCreateInfo *info, VkDynamicState s) {
  if (!info->pDynamicState) return false;
  for (uint32_t i = 0; i < info->pDynamicState->dynamicStateCount; i++)
    if (info->pDynamicState->pDynamicStates[i] == s) return true;
  return false;
}

// Turns a single stage bit into an array index by its position: vertex (0x1) gives 0, geometry
// (0x8) gives 3 and fragment (0x10) gives 4. The argument must have exactly one bit set, as
// counting trailing zeros of 0 is undefined.
uint32_t stage_slot(VkShaderStageFlagBits bit) { return uint32_t(__builtin_ctz(uint32_t(bit))); }

} // namespace

// Decides which parts this create info itself defines and gathers their state. The builder keeps
// pointers to the create info and the cache, so both must outlive it, and its memory context is
// left for the caller to free.
VkResult ko_pipeline_builder_init_graphics(ko_pipeline_builder *b, ko_device *dev, vk_pipeline_cache *cache,
                                           const VkGraphicsPipelineCreateInfo *info, uint64_t flags,
                                           const VkAllocationCallbacks *alloc) {
  *b = {};
  b->device = dev;
  b->mem_ctx = ralloc_context(nullptr);
  b->cache = cache;
  b->alloc = alloc;
  b->info = info;
  b->flags = flags;

  const auto *lib_info = static_cast<const VkGraphicsPipelineLibraryCreateInfoEXT *>(
      vk_find_struct_const(info->pNext, VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_LIBRARY_CREATE_INFO_EXT));
  const auto *libs = static_cast<const VkPipelineLibraryCreateInfoKHR *>(
      vk_find_struct_const(info->pNext, VK_STRUCTURE_TYPE_PIPELINE_LIBRARY_CREATE_INFO_KHR));
  // An explicit part list is taken as it is. A library without one, or a pipeline that links
  // libraries, defines no parts of its own and takes them from the imports. Any other pipeline is
  // complete and defines all four.
  if (lib_info)
    b->parts = lib_info->flags;
  else if ((flags & VK_PIPELINE_CREATE_LIBRARY_BIT_KHR) || (libs && libs->libraryCount))
    b->parts = 0;
  else
    b->parts = kAllParts;

  // Discard counts only when it is fixed at creation. If it is dynamic, it may be turned off when
  // drawing, so the pipeline must not be built on the assumption that nothing is rasterized.
  b->rasterizer_discard = (b->parts & kPreRaster) &&
                          !has_dynamic(info, VK_DYNAMIC_STATE_RASTERIZER_DISCARD_ENABLE) &&
                          info->pRasterizationState && info->pRasterizationState->rasterizerDiscardEnable;

  const vk_render_pass_state *rp = nullptr;
  const vk_multiview_state *mv = nullptr;
  uint64_t rp_flags = 0;
  VK_FROM_HANDLE(ko_render_pass, pass, info->renderPass);
  // The mask 0xe leaves out a library with vertex input alone, which doesn't depend on the render
  // pass. With dynamic rendering the pass is null, and the state is filled from the create info's
  // own chain.
  if (!ko_debug(KO_DEBUG_DYNAMIC) && (b->parts & 0xe) && pass) {
    const ko_subpass *sub = &pass->subpasses[info->subpass];
    ko_fill_render_pass_state(&b->rp, &b->mv, pass, sub);
    if (sub->feedback_depth)
      rp_flags |= VK_PIPELINE_CREATE_DEPTH_STENCIL_ATTACHMENT_FEEDBACK_LOOP_BIT_EXT |
                  (sub->feedback_color ? VK_PIPELINE_CREATE_COLOR_ATTACHMENT_FEEDBACK_LOOP_BIT_EXT : 0);
    else if (sub->feedback_color)
      rp_flags |= VK_PIPELINE_CREATE_COLOR_ATTACHMENT_FEEDBACK_LOOP_BIT_EXT;
    if (pass->density_map_attachment != VK_ATTACHMENT_UNUSED)
      rp_flags |= VK_PIPELINE_CREATE_RENDERING_FRAGMENT_DENSITY_MAP_ATTACHMENT_BIT_EXT;
    if (sub->shading_rate_attachment != VK_ATTACHMENT_UNUSED)
      rp_flags |= VK_PIPELINE_CREATE_RENDERING_FRAGMENT_SHADING_RATE_ATTACHMENT_BIT_KHR;
    if (pass->per_layer_density) rp_flags |= KO_PIPELINE_PER_LAYER_FDM;
    // One bit for each input attachment that is read from tile memory, so inputs 0 and 2 give 0x5.
    // The mask is a byte, hence the limit of 8.
    for (uint32_t i = 0; i < sub->input_count && i < 8; i++)
      if (sub->input_refs[i].attachment != VK_ATTACHMENT_UNUSED && sub->input_refs[i].patch_input_gmem)
        b->unscaled_input_fragcoord |= uint8_t(1u << i);
    rp = &b->rp;
    // The view mask is passed on only when this create info defines a shader part.
    if (b->parts & (kPreRaster | kFragment)) mv = &b->mv;
  }
  const VkResult r = vk_graphics_pipeline_state_fill(&dev->vk, &b->state, info, mv, rp, rp_flags, &b->storage,
                                                     nullptr, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT, nullptr);
  // The flags tested below come from the filled state, because it combines those derived from the
  // subpass with those the application set. Without render pass state the density map fields stay
  // off.
  if (b->state.rp) {
    b->fdm = (b->state.pipeline_flags & VK_PIPELINE_CREATE_RENDERING_FRAGMENT_DENSITY_MAP_ATTACHMENT_BIT_EXT) ||
             ko_debug(KO_DEBUG_FDM);
    b->fdm_per_layer = b->state.pipeline_flags & KO_PIPELINE_PER_LAYER_FDM;
    const auto *layered = static_cast<const VkPipelineFragmentDensityMapLayeredCreateInfoVALVE *>(vk_find_struct_const(
        info->pNext, VK_STRUCTURE_TYPE_PIPELINE_FRAGMENT_DENSITY_MAP_LAYERED_CREATE_INFO_VALVE));
    // The count is kept in a byte; more layers than that cannot be bound.
    if (b->fdm_per_layer && layered)
      b->max_fdm_layers = uint8_t(std::min<uint32_t>(layered->maxFragmentDensityMapLayers, UINT8_MAX));
  }
  return r;
}

// Copies into the pipeline what each library has already built, in the order they are listed, and
// merges their graphics state into the builder's. It takes references on the shaders and buffers
// it adopts, so the application may destroy the libraries afterwards.
void ko_pipeline_builder_parse_libraries(ko_pipeline_builder *b, ko_pipeline *pipeline) {
  const auto *libs = static_cast<const VkPipelineLibraryCreateInfoKHR *>(
      vk_find_struct_const(b->info->pNext, VK_STRUCTURE_TYPE_PIPELINE_LIBRARY_CREATE_INFO_KHR));
  // A library's parts start as its own, imported or not.
  auto *self = pipeline->kind == KO_PIPELINE_GRAPHICS_LIB ? reinterpret_cast<ko_library_pipeline *>(pipeline)
                                                           : nullptr;
  if (self) self->parts = b->parts;
  if (!libs) return;
  for (uint32_t i = 0; i < libs->libraryCount; i++) {
    auto *lib = reinterpret_cast<ko_library_pipeline *>(ko_pipeline_from_handle(libs->pLibraries[i]));
    if (!lib) continue;
    b->libraries.push_back(lib);
    if (self) self->parts |= lib->parts;
    const ko_pipeline &lp = lib->base;
    if (lib->parts & VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_OUTPUT_INTERFACE_BIT_EXT) {
      pipeline->raster_order_color = lp.raster_order_color;
      pipeline->lrz_blend_status = lp.lrz_blend_status;
      pipeline->lrz_blend_valid |= lp.lrz_blend_valid;
      // Primitive order is adopted only from a library that holds the fragment shader and the
      // output interface together.
      if (lib->parts & kFragment) pipeline->prim_order = lp.prim_order;
    }
    // The valid bit keeps a library that knows nothing about these values from overwriting those
    // of an earlier one. If several are valid, the last one listed wins.
    if (lp.bandwidth_valid) {
      pipeline->bandwidth = lp.bandwidth;
      pipeline->bandwidth_valid = true;
    }
    if (lp.fs_skip_valid) {
      pipeline->fs_skip = lp.fs_skip;
      pipeline->fs_skip_valid = true;
    }
    pipeline->set_state_mask |= lp.set_state_mask;
    // Visits the set bits from the lowest up, as m &= m - 1 clears the lowest: a mask of 0b1010
    // copies states 1 and 3. Slots the library didn't emit keep what they had.
    for (uint32_t m = lp.set_state_mask; m; m &= m - 1) {
      const uint32_t k = __builtin_ctz(m);
      pipeline->dynamic_state[k] = lp.dynamic_state[k];
    }
    // A library with both shader parts has a finished program, so its streams can be used as they
    // are. create_graphics sees the vertex shader and its program group afterwards and skips
    // compilation.
    if ((lib->parts & (kPreRaster | kFragment)) == (kPreRaster | kFragment)) {
      pipeline->program = lp.program;
      pipeline->load_state = lp.load_state;
      for (uint32_t s = 0; s < KO_STAGE_SLOT_COUNT; s++)
        if (lp.shaders[s] && !pipeline->shaders[s]) {
          // The pipeline needs its own reference, because the library drops its one when
          // destroyed. A slot that an earlier library filled is left alone, so no reference is
          // lost.
          ko_shader_ref(lp.shaders[s]);
          pipeline->shaders[s] = lp.shaders[s];
        }
    }
    for (uint32_t w = 0; w < GFX_STATE_WORDS; w++) pipeline->static_state_mask.w[w] |= lp.static_state_mask.w[w];
    vk_graphics_pipeline_state_merge(&b->state, &lib->state);
    // The streams copied from the library stay in its suballocation: hold
    // that memory for as long as this pipeline lives.
    if (lp.bo.bo) {
      lp.bo.bo->refcnt.fetch_add(1, std::memory_order_acq_rel);
      b->library_bos.push_back(lp.bo.bo);
    }
    // The library may itself have been linked from others, and its copied streams then lie in
    // their memory. Its held buffers are therefore passed on, each with a further reference.
    for (uint32_t k = 0; k < lib->base.library_bo_count; k++) {
      ko_bo *bo = lib->base.library_bos[k];
      bo->refcnt.fetch_add(1, std::memory_order_acq_rel);
      b->library_bos.push_back(bo);
    }
  }
}

// Gives the builder one layout to compile against: the create info's if there is one, otherwise
// the union of the libraries'. It must run after the libraries are parsed and before compilation,
// which hashes the layout's digest into the cache key.
void ko_pipeline_builder_settle_layout(ko_pipeline_builder *b, ko_pipeline *pipeline) {
  VK_FROM_HANDLE(ko_pipeline_layout, layout, b->info->layout);
  if (layout) {
    b->layout = *layout;
  } else {
    b->layout = {};
    for (const ko_library_pipeline *lib : b->libraries) {
      // A library with 2 sets and another with 3 give 3 sets. A library can leave a set empty, so
      // a missing layout never overwrites one that is already known.
      b->layout.num_sets = std::max(b->layout.num_sets, lib->num_sets);
      for (uint32_t s = 0; s < lib->num_sets; s++)
        if (lib->set_layouts[s]) b->layout.vk.set_layouts[s] = lib->set_layouts[s];
      // Ranges of different libraries may differ: the largest covers them.
      b->layout.push_constant_size = std::max(b->layout.push_constant_size, lib->push_constant_size);
    }
    b->layout.vk.set_count = b->layout.num_sets;
    // Comes last, once the sets and the push constant size are final.
    ko_pipeline_layout_init(&b->layout);
  }
  if (pipeline->kind == KO_PIPELINE_GRAPHICS_LIB) {
    auto *self = reinterpret_cast<ko_library_pipeline *>(pipeline);
    // A library records the layout it was built with, so that a later link without a layout can
    // rebuild the union. It references the set layouts because the application may destroy its own
    // handles before that link.
    self->num_sets = b->layout.num_sets;
    for (uint32_t s = 0; s < self->num_sets; s++) {
      self->set_layouts[s] = b->layout.vk.set_layouts[s];
      if (self->set_layouts[s]) vk_descriptor_set_layout_ref(self->set_layouts[s]);
    }
    self->push_constant_size = b->layout.push_constant_size;
  }
}

// ---- Stage lookups and compilation ----

VkResult ko_pipeline_builder_compile_shaders(ko_pipeline_builder *b, ko_pipeline *pipeline) {
  // Runs in stages: collect the shader stages and their keys, hash them into a cache key, look up
  // each stage, and compile all of them if anything is missing. The gaps are then filled with
  // empty shaders and library shaders, and the result replaces what the pipeline held.
  ko_device *dev = b->device;
  VkPipelineCreationFeedback stage_fb[KO_STAGE_SLOT_COUNT] = {};
  const auto *fb = static_cast<const VkPipelineCreationFeedbackCreateInfo *>(
      vk_find_struct_const(b->info->pNext, VK_STRUCTURE_TYPE_PIPELINE_CREATION_FEEDBACK_CREATE_INFO));
  // Only the feedback reads the time.
  const int64_t start = fb ? os_time_get_nano() : 0;

  const VkPipelineShaderStageCreateInfo *infos[KO_STAGE_SLOT_COUNT] = {};
  bool must_compile = false;
  for (uint32_t i = 0; i < b->info->stageCount; i++) {
    const VkPipelineShaderStageCreateInfo *st = &b->info->pStages[i];
    // A stage outside the parts this create info defines is ignored, even if the application
    // passed it.
    if (!(st->stage & b->active_stages)) continue;
    infos[stage_slot(st->stage)] = st;
    must_compile = true;
  }

  ko_shader_key keys[KO_STAGE_SLOT_COUNT];
  for (uint32_t s = 0; s < KO_STAGE_SLOT_COUNT; s++)
    ko_fill_stage_key(&keys[s], dev, infos[s], b->info->pNext, b->flags,
                      dev->physical_device->instance->options.override_graphics_shader_version);
  if (b->parts & kFragment) {
    ko_shader_key &k = keys[KO_STAGE_SLOT_FRAGMENT];
    // Only dynamic rendering needs this: with a render pass object the subpass already tells which
    // input attachments are also written.
    if (b->state.ial && b->info->renderPass == VK_NULL_HANDLE) {
      k.flags |= KO_KEY_DYNAMIC_RENDERPASS;
      uint32_t mask = 0;
      const vk_input_attachment_index_state *ial = b->state.ial;
      // A count of 0xff means the identity map of every attachment: bound by
      // the map's size, never by the count. Indices past the key's 16 bits
      // have no bit to set.
      const uint32_t colors = std::min<uint32_t>(ial->color_attachment_count, VK_MAX_COLOR_ATTACHMENTS_ZUNA);
      // Bit 0 of the mask is for an attachment without an index, and bit n + 1 for input index n.
      // Colours mapped to 0 and 1 with a depth index of 254 give 0b111, so the inverted 16-bit
      // value is 0xfff8. The inversion leaves exactly the inputs that aren't attachments being
      // written.
      for (uint32_t i = 0; i < colors; i++)
        if (ial->color_map[i] < 15) mask |= 1u << (ial->color_map[i] + 1);
      for (uint8_t e : {ial->depth_att, ial->stencil_att}) {
        if (e == 254) mask |= 1;
        else if (e < 15) mask |= 1u << (e + 1);
      }
      k.read_only_input_attachments = uint16_t(~mask);
    }
    if (dev->physical_device->instance->options.emulate_alpha_to_coverage) {
      k.flags |= KO_KEY_CUSTOM_A2C;
      // The emulation is dropped only when alpha to coverage is known to be off. If it is dynamic,
      // or the multisample state isn't part of this create info, the shader must be ready for it.
      if (b->state.ms && !vk_gfx_test(b->state.dynamic, GFX_STATE_ALPHA_TO_COVERAGE_ENABLE) &&
          !b->state.ms->alpha_to_coverage_enable)
        k.flags &= ~KO_KEY_CUSTOM_A2C;
    }
  }

  pyr_shader *pyr[KO_STAGE_SLOT_COUNT] = {};
  if (b->flags & VK_PIPELINE_CREATE_LINK_TIME_OPTIMIZATION_BIT_EXT) {
    for (const ko_library_pipeline *lib : b->libraries)
      for (uint32_t s = 0; s <= KO_STAGE_SLOT_FRAGMENT; s++)
        if (lib->retained_pyr[s] && !pyr[s]) {
          // Cloning keeps the library's copy intact for other links, since this one is handed to
          // the compiler. The clone lives in the builder's memory context. The stage has no create
          // info here, so the key kept with the IR replaces the blank one filled above.
          pyr[s] = pyr_shader_clone(b->mem_ctx, lib->retained_pyr[s]);
          keys[s] = lib->retained_keys[s];
          must_compile = true;
        }
  }

  ko_shader *shaders[KO_STAGE_SLOT_COUNT] = {};
  ko_pyr_shaders *retained = nullptr;
  bool app_hit = false;
  if (must_compile) {
    if (b->parts & kPreRaster) {
      // Finds the last stage in use before rasterization: vertex and geometry give 3, vertex alone
      // gives 0. If no stage is found it stays at -1 and no key is touched.
      int last = -1;
      for (uint32_t s = 0; s <= KO_STAGE_SLOT_GEOMETRY; s++)
        if (infos[s] || pyr[s]) {
          keys[s].multiview_mask = b->state.mv ? b->state.mv->view_mask : 0;
          last = int(s);
        }
      // A per-layer density map needs the last stage before rasterization
      // to send each layer to its own viewport, the one its bins scale;
      // multiview picks them by view instead.
      if (last >= 0) {
        keys[last].flags &= ~KO_KEY_FDM_PER_LAYER;
        if (b->fdm_per_layer && !keys[last].multiview_mask) keys[last].flags |= KO_KEY_FDM_PER_LAYER;
      }
    }
    if (b->parts & kFragment) {
      ko_shader_key &k = keys[KO_STAGE_SLOT_FRAGMENT];
      k.multiview_mask = b->state.mv ? b->state.mv->view_mask : 0;
      k.max_fdm_layers = b->max_fdm_layers;
      k.unscaled_input_fragcoord = b->unscaled_input_fragcoord;
      if (b->fdm) k.flags |= KO_KEY_FDM;
      if (b->fdm_per_layer) k.flags |= KO_KEY_FDM_PER_LAYER;
      // Sample shading asks for minSampleShading x samples distinct shadings
      // of a pixel: with more than one, the fragment stage runs per sample.
      const vk_multisample_state *ms = b->state.ms;
      // With 4 samples, a minimum of 0.5 asks for 2 shadings and runs per sample, while 0.25 asks
      // for exactly 1 and doesn't. An unknown sample count is taken as 16, so the choice leans
      // towards per-sample shading.
      const float shadings =
          ms && ms->sample_shading_enable
              ? ms->min_sample_shading * float(ms->rasterization_samples ? ms->rasterization_samples : 16)
              : 0.0f;
      if (shadings > 1.0f) k.flags |= KO_KEY_FORCE_SAMPLE_INTERP;
      else k.flags &= ~KO_KEY_FORCE_SAMPLE_INTERP;
    }

    // The first 32 bytes are a hash and the last one tells apart the objects stored under it: the
    // slot number for a shader, 'N' for the retained IR. As slots are small numbers, the two can't
    // collide.
    uint8_t key[33];
    {
      // One hash covers all stages together, because they are compiled together and a change in
      // one can alter the code of another. Anything new that influences the generated code must be
      // added here, or a lookup would return shaders built for different settings.
      zuna_blake3_message h;
      h.add(b->layout.digest, 32);
      for (uint32_t s = 0; s < KO_STAGE_SLOT_COUNT; s++)
        if (infos[s] || pyr[s]) ko_hash_stage(&h, b->flags, infos[s], pyr[s], &keys[s]);
      h.add_u32(b->parts);
      h.add_u32(uint32_t(qsc_shader_debug) & KO_CODE_DEBUG_MASK);
      h.finish(key);
    }

    // Captured text is produced only while compiling, so a capture request skips the cache and
    // always compiles.
    bool hit = !(b->flags & VK_PIPELINE_CREATE_CAPTURE_INTERNAL_REPRESENTATIONS_BIT_KHR);
    // Stops at the first miss, since the stages are compiled as a group and a partial set of hits
    // is of no use.
    for (uint32_t s = 0; hit && s < KO_STAGE_SLOT_COUNT; s++) {
      if (!infos[s] && !pyr[s]) continue;
      key[32] = uint8_t(s);
      bool in_memory = false;
      shaders[s] = reinterpret_cast<ko_shader *>(
          vk_pipeline_cache_lookup_object(b->cache, key, 33, &ko_shader_ops, &in_memory));
      hit = shaders[s] != nullptr;
      // The device's own memory cache is used when the application gives none, so a hit there
      // isn't reported as one in the application's cache.
      app_hit = hit && in_memory && b->cache != dev->mem_cache;
    }
    const bool retain = b->flags & VK_PIPELINE_CREATE_RETAIN_LINK_TIME_OPTIMIZATION_INFO_BIT_EXT;
    // If the IR has to be retained, finding only the shaders isn't enough: without the IR the
    // lookup counts as a miss and everything is compiled again.
    if (hit && retain) {
      key[32] = 'N';
      retained = reinterpret_cast<ko_pyr_shaders *>(
          vk_pipeline_cache_lookup_object(b->cache, key, 33, &ko_pyr_shaders_ops, nullptr));
      hit = retained != nullptr;
    }
    if (!hit) {
      app_hit = false;
      // The lookups that did succeed hold references, which are dropped before the array is filled
      // again by the compiler.
      for (ko_shader *&s : shaders) {
        if (s) ko_shader_unref(dev, s);
        s = nullptr;
      }
      // Must come before any compilation: the application asked to be told that work is needed
      // instead of waiting for it.
      if (b->flags & VK_PIPELINE_CREATE_FAIL_ON_PIPELINE_COMPILE_REQUIRED_BIT) return VK_PIPELINE_COMPILE_REQUIRED;
      pyr_shader *post_link[KO_STAGE_SLOT_COUNT] = {};
      const bool capture = b->flags & VK_PIPELINE_CREATE_CAPTURE_INTERNAL_REPRESENTATIONS_BIT_KHR;
      VkResult r = ko_compile_shaders(dev, b->flags, infos, pyr, keys, &b->layout, key, shaders,
                                      capture ? b->initial_text : nullptr,
                                      capture ? ko_pipeline_executables_ctx(pipeline) : nullptr,
                                      retain ? post_link : nullptr, stage_fb);
      if (r != VK_SUCCESS) return r;
      if (retain) {
        key[32] = 'N';
        retained = pyr_shaders_alloc(dev, key, 33);
        if (!retained) {
          // The IR has no owner yet and the new shaders aren't in the cache, so both are released
          // here before giving up.
          for (pyr_shader *p : post_link) ralloc_free(p);
          for (ko_shader *&s : shaders) {
            if (s) ko_shader_unref(dev, s);
            s = nullptr;
          }
          return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
        // Ownership of the IR moves into the object here, and its destroy function frees it from
        // now on.
        memcpy(retained->pyr, post_link, sizeof(post_link));
        retained = reinterpret_cast<ko_pyr_shaders *>(vk_pipeline_cache_add_object(b->cache, &retained->base));
      }
      // The cache may hand back an equal object that another thread added first, so the returned
      // pointer must replace the local one.
      for (ko_shader *&s : shaders)
        if (s) s = reinterpret_cast<ko_shader *>(vk_pipeline_cache_add_object(b->cache, &s->base));
    }
  }

  // Stages this part set lacks run the device's empty shaders.
  if (b->parts & kPreRaster) {
    // Indexed by slot minus 1, because the vertex stage comes first and has no empty substitute. A
    // null entry leaves the slot without a shader.
    ko_shader *const empties[3] = {dev->empty_tcs, dev->empty_tes, dev->empty_gs};
    for (uint32_t s = KO_STAGE_SLOT_TESS_CTRL; s <= KO_STAGE_SLOT_GEOMETRY; s++)
      if (!shaders[s] && empties[s - 1]) {
        ko_shader_ref(empties[s - 1]);
        shaders[s] = empties[s - 1];
      }
  }
  if ((b->parts & kFragment) && !shaders[KO_STAGE_SLOT_FRAGMENT]) {
    // With a density map, the empty fragment shader has to be the variant made for it.
    ko_shader *e = b->fdm ? dev->empty_fs_fdm : dev->empty_fs;
    if (e) {
      ko_shader_ref(e);
      shaders[KO_STAGE_SLOT_FRAGMENT] = e;
    }
  }

  ko_pyr_shaders *const kept = retained;
  pyr_shader *retained_pyr[KO_STAGE_SLOT_COUNT] = {};
  ko_shader_key retained_keys[KO_STAGE_SLOT_COUNT] = {};
  // The IR compiled or found here takes precedence, and the loop over the libraries below only
  // fills the slots that are still empty. Each key is kept beside its IR, as a later link needs
  // both to compile the stage again.
  for (uint32_t s = 0; s <= KO_STAGE_SLOT_FRAGMENT; s++)
    if (retained && retained->pyr[s]) {
      retained_pyr[s] = retained->pyr[s];
      retained_keys[s] = keys[s];
    }
  for (const ko_library_pipeline *lib : b->libraries) {
    for (uint32_t s = 0; s <= KO_STAGE_SLOT_FRAGMENT; s++) {
      if (!retained_pyr[s] && lib->retained_pyr[s]) {
        retained_pyr[s] = lib->retained_pyr[s];
        retained_keys[s] = lib->retained_keys[s];
      }
      // A stage from a library is used only where neither this compilation nor the empty shaders
      // supplied one.
      if (!shaders[s] && lib->base.shaders[s]) {
        ko_shader_ref(lib->base.shaders[s]);
        shaders[s] = lib->base.shaders[s];
      }
    }
  }
  // Only a library with one of the two shader parts can be linked with another one later, so only
  // that keeps the IR. In every other case the reference is given up, and the cache alone decides
  // how long the object lives.
  if (pipeline->kind == KO_PIPELINE_GRAPHICS_LIB && (b->parts & (kPreRaster | kFragment)) != (kPreRaster | kFragment)) {
    auto *self = reinterpret_cast<ko_library_pipeline *>(pipeline);
    self->retained = kept;
    memcpy(self->retained_pyr, retained_pyr, sizeof(retained_pyr));
    memcpy(self->retained_keys, retained_keys, sizeof(retained_keys));
  } else if (kept) {
    vk_pipeline_cache_object_unref(&dev->vk, &kept->base);
  }

  // The references held in the local array pass to the pipeline. A shader adopted earlier from a
  // library is released first, so a link-time optimized shader replaces it without a leak.
  for (uint32_t s = 0; s < KO_STAGE_SLOT_COUNT; s++) {
    if (!shaders[s]) continue;
    if (pipeline->shaders[s]) ko_shader_unref(dev, pipeline->shaders[s]);
    pipeline->shaders[s] = shaders[s];
    pipeline->active_desc_sets |= shaders[s]->active_desc_sets;
  }

  if (fb) {
    VkPipelineCreationFeedbackFlags f = VK_PIPELINE_CREATION_FEEDBACK_VALID_BIT;
    if (app_hit) f |= VK_PIPELINE_CREATION_FEEDBACK_APPLICATION_PIPELINE_CACHE_HIT_BIT;
    *fb->pPipelineCreationFeedback = {f, uint64_t(os_time_get_nano() - start)};
    // The feedback entries follow the order of pStages, while the times were gathered by slot, so
    // each stage is mapped through its bit. The loop stops at the shorter of the two arrays.
    for (uint32_t i = 0; i < fb->pipelineStageCreationFeedbackCount && i < b->info->stageCount; i++)
      fb->pPipelineStageCreationFeedbacks[i] = stage_fb[stage_slot(b->info->pStages[i].stage)];
  }
  return VK_SUCCESS;
}

// ---- Creation ----

namespace {

// Runs the builder from start to end for one create info: imports, layout, shaders, command
// streams, then the retained state. After the allocation, errors are carried in r and each later
// step checks it, so that all paths meet at the common cleanup.
VkResult create_graphics(ko_device *dev, vk_pipeline_cache *cache, const VkGraphicsPipelineCreateInfo *info,
                         uint64_t flags, const VkAllocationCallbacks *alloc, VkPipeline *out) {
  ko_pipeline_builder b;
  ko_pipeline_builder_init_graphics(&b, dev, cache, info, flags, alloc);
  const bool library = flags & VK_PIPELINE_CREATE_LIBRARY_BIT_KHR;
  auto *pl = static_cast<ko_pipeline *>(vk_object_zalloc(
      &dev->vk, alloc, library ? sizeof(ko_library_pipeline) : sizeof(ko_graphics_pipeline), VK_OBJECT_TYPE_PIPELINE));
  if (!pl) {
    ralloc_free(b.mem_ctx);
    return VK_ERROR_OUT_OF_HOST_MEMORY;
  }
  // The kind must be set before the libraries are parsed, because the helpers use it to decide
  // whether they may treat the object as a library pipeline.
  pl->kind = library ? KO_PIPELINE_GRAPHICS_LIB : KO_PIPELINE_GRAPHICS;
  ko_pipeline_builder_parse_libraries(&b, pl);
  if (!b.library_bos.empty()) {
    pl->library_bos = static_cast<ko_bo **>(
        vk_alloc2(&dev->vk.alloc, alloc, b.library_bos.size() * sizeof(ko_bo *), 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT));
    if (pl->library_bos) {
      // The buffer references move from the builder's list to the pipeline, which holds them until
      // it is finished.
      memcpy(pl->library_bos, b.library_bos.data(), b.library_bos.size() * sizeof(ko_bo *));
      pl->library_bo_count = uint32_t(b.library_bos.size());
    } else {
      for (ko_bo *bo : b.library_bos) ko_bo_finish(dev, bo);
    }
  }

  // Fragment stages belong to the fragment part and all others to the pre-rasterization part. A
  // vertex shader passed to a library that defines only the fragment part is therefore left out.
  for (uint32_t i = 0; i < info->stageCount; i++) {
    const bool fs = info->pStages[i].stage == VK_SHADER_STAGE_FRAGMENT_BIT;
    if (fs ? (b.parts & kFragment) : (b.parts & kPreRaster)) b.active_stages |= info->pStages[i].stage;
  }
  pl->active_stages = b.active_stages;
  for (const ko_library_pipeline *lib : b.libraries) pl->active_stages |= lib->base.active_stages;

  VkResult r = VK_SUCCESS;
  // A vertex shader together with its program group means that one library supplied the complete
  // program, and there is nothing left to compile. If either is missing, as when two libraries
  // each bring one shader part, the program must be built here.
  if (!pl->shaders[KO_STAGE_SLOT_VERTEX] || !pl->program.groups[KO_DSG_VERTEX].size) {
    ko_pipeline_builder_settle_layout(&b, pl);
    r = ko_pipeline_builder_compile_shaders(&b, pl);
  }
  // The allocation needs the final shaders and layout, and it must precede the emission below,
  // which writes into the streams.
  if (r == VK_SUCCESS) r = ko_pipeline_allocate_cs(dev, pl, &b.layout, &b);
  // The program can be emitted only when both shader parts are present. One imported complete from
  // a library already has its streams, which are used as they are.
  if (r == VK_SUCCESS && !ko_pipeline_lacks_shader_part(pl) && !ko_builder_imports_program(&b))
    r = ko_pipeline_emit_program(&b, pl);
  if (r == VK_SUCCESS) ko_pipeline_emit_static_states(&b, pl);
  // Binding it makes the pass render directly and give the GPU the
  // tessellation buffer.
  const ko_shader *tcs = pl->shaders[KO_STAGE_SLOT_TESS_CTRL];
  if (tcs && tcs != dev->empty_tcs && tcs->variant) pl->tess_flags |= 0x2;
  // A stream that ran out of room fails the creation.
  if (r == VK_SUCCESS) r = pl->cs.error;
  // Without captured text the executables are read from the shaders when asked.
  if (r == VK_SUCCESS && (b.flags & VK_PIPELINE_CREATE_CAPTURE_INTERNAL_REPRESENTATIONS_BIT_KHR)) {
    for (uint32_t s = 0; s < KO_STAGE_SLOT_COUNT; s++)
      ko_pipeline_add_shader_executables(pl, pl->shaders[s], b.initial_text[s]);
  }
  if (r == VK_SUCCESS && library) {
    auto *self = reinterpret_cast<ko_library_pipeline *>(pl);
    // A library needs its own copy, because the builder's state refers to storage in the builder
    // and to the create info, and neither outlives this call.
    r = vk_graphics_pipeline_state_copy(&dev->vk, &self->state, &b.state, alloc, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT,
                                        &self->state_data);
  } else if (r == VK_SUCCESS) {
    auto *g = reinterpret_cast<ko_graphics_pipeline *>(pl);
    // Has to be set before the fill, which writes the sample locations through this pointer.
    g->dynamic_state.multisample.sample_locations = &g->sample_locations;
    vk_dynamic_graphics_state_fill(&g->dynamic_state, &b.state);
    // The colour feedback loop flag is bit 25 and the depth/stencil one bit 26, so the result has
    // colour in bit 0 and depth in bit 1: depth alone gives 2.
    g->feedback_loops = uint32_t(b.state.pipeline_flags >> 25) & 3;
    g->feedback_loop_may_involve_textures = b.state.api_feedback_loop;
  }
  // Freed on success and on failure alike. This ends the life of the cloned IR, so nothing the
  // pipeline keeps may point into this context.
  ralloc_free(b.mem_ctx);
  if (r != VK_SUCCESS) {
    // Finishing first releases what the pipeline had collected up to the failing step, such as
    // shader and buffer references; the object itself is freed after that.
    ko_pipeline_finish(pl, dev, alloc);
    vk_object_free(&dev->vk, alloc, pl);
    return r;
  }
  *out = reinterpret_cast<VkPipeline>(pl);
  return VK_SUCCESS;
}

} // namespace

VKAPI_ATTR VkResult VKAPI_CALL ko_CreateGraphicsPipelines(VkDevice device, VkPipelineCache pipelineCache,
                                                          uint32_t count, const VkGraphicsPipelineCreateInfo *infos,
                                                          const VkAllocationCallbacks *alloc, VkPipeline *out) {
  // The shared loop walks the create infos and calls back with the resolved device, cache and
  // flags. The allocator isn't among the arguments, so the lambda captures it.
  return ko_pipeline_create_loop(device, pipelineCache, count, infos, out,
                                 [alloc](ko_device *dev, vk_pipeline_cache *cache,
                                         const VkGraphicsPipelineCreateInfo *info, uint64_t flags, VkPipeline *p) {
                                   return create_graphics(dev, cache, info, flags, alloc, p);
                                 });
}
