// Access masks and stage translation, pipeline and subpass barriers, and the
// GPU write of an event's state word.
#include "zelphi/vulkan/ko_barrier.h"

#include "vulkan/runtime/vk_format.h"
#include "vulkan/runtime/vk_image.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_event.h"

namespace {

// The translation rules. A rule applies when the access mask and the stage
// mask both meet its sets; its result depends on where attachment accesses
// go (`gmem`), sparse aliasing and whether the resource is an image, in that
// order of precedence. A zero variant means "as `plain`".
struct access_rule {
  VkAccessFlags2 access;
  VkPipelineStageFlags2 stages;
  // The result when none of the special variants applies.
  uint32_t plain;
  // Outside a render pass with the CCU in its GMEM state, attachment accesses count as direct
  // memory accesses. A color attachment write at the color output stage then gives SYSMEM_WRITE
  // instead of CCU_COLOR_INCOHERENT_WRITE.
  uint32_t gmem;
  uint32_t aliased;
  // Only the transfer-write rule sets this. Such a write is CCU_COLOR_WRITE for an image but the
  // incoherent kind for a buffer, and aliasing takes precedence even for images.
  uint32_t image;
};

constexpr VkPipelineStageFlags2 SHADER_STAGES = 0x40000188f8;
// Reads through UCHE also name CCHE, which makes ko_flush_for_access() invalidate CCHE for each
// such reader.
constexpr uint32_t UCHE = KO_ACCESS_UCHE_READ | KO_ACCESS_CCHE_READ;
constexpr uint32_t UCHE_ALIASED = KO_ACCESS_UCHE_INCOHERENT_READ | KO_ACCESS_CCHE_READ;

// The order of the rows does not matter: all matching rows are combined, so a broad mask such as a
// generic memory read picks up the results of several.
constexpr access_rule access_rules[] = {
    {0x410a001, 0x105c002, KO_ACCESS_SYSMEM_READ, 0, 0, 0},
    {0x8010000, 0x1018000, KO_ACCESS_CP_WRITE, 0, 0, 0},
    {0x14000, 0x1c000, KO_ACCESS_SYSMEM_WRITE, 0, 0, 0},
    {0x1030020803e, 0x70120188fc, UCHE, 0, UCHE_ALIASED, 0},
    {0x208000, SHADER_STAGES, KO_ACCESS_UCHE_READ | KO_ACCESS_CCHE_READ | KO_ACCESS_RTU_READ, 0, 0, 0},
    {0x208000, 0x12018000, KO_ACCESS_UCHE_READ | KO_ACCESS_CCHE_READ | KO_ACCESS_SYSMEM_READ, 0, 0, 0},
    {0x8010, SHADER_STAGES, KO_ACCESS_BLIT_READ, 0, KO_ACCESS_BLIT_READ | KO_ACCESS_UCHE_INCOHERENT_READ, 0},
    {0x20000008000, SHADER_STAGES, KO_ACCESS_BINDLESS_DESCRIPTOR_READ | UCHE, 0,
     KO_ACCESS_BINDLESS_DESCRIPTOR_READ | UCHE_ALIASED, 0},
    {0x402010040, SHADER_STAGES | VK_PIPELINE_STAGE_2_TRANSFORM_FEEDBACK_BIT_EXT, KO_ACCESS_UCHE_WRITE, 0,
     KO_ACCESS_UCHE_INCOHERENT_WRITE, 0},
    {0x410000, 0x2018000, KO_ACCESS_UCHE_WRITE | KO_ACCESS_CP_WRITE, 0, 0, 0},
    {0x88080, 0x18400, KO_ACCESS_CCU_COLOR_INCOHERENT_READ, KO_ACCESS_SYSMEM_READ, 0, 0},
    {0x8200, 0x18300, KO_ACCESS_CCU_DEPTH_INCOHERENT_READ, KO_ACCESS_SYSMEM_READ, 0, 0},
    {0x10100, 0x18400, KO_ACCESS_CCU_COLOR_INCOHERENT_WRITE, KO_ACCESS_SYSMEM_WRITE, 0, 0},
    {0x10400, 0x18300, KO_ACCESS_CCU_DEPTH_INCOHERENT_WRITE, KO_ACCESS_SYSMEM_WRITE, 0, 0},
    {0x11000, 0xf00011000, KO_ACCESS_CCU_COLOR_INCOHERENT_WRITE, KO_ACCESS_SYSMEM_WRITE,
     KO_ACCESS_CCU_COLOR_INCOHERENT_WRITE, KO_ACCESS_CCU_COLOR_WRITE},
    {0x8800, 0x700011000, UCHE, 0, UCHE_ALIASED, 0},
};

// The broad graphics and all-commands masks belong here because they include the reading of
// indirect parameters, which the command processor does ahead of the draws.
constexpr VkPipelineStageFlags2 CP_STAGES = VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT |
                                            VK_PIPELINE_STAGE_2_ALL_GRAPHICS_BIT |
                                            VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT |
                                            VK_PIPELINE_STAGE_2_CONDITIONAL_RENDERING_BIT_EXT |
                                            VK_PIPELINE_STAGE_2_FRAGMENT_DENSITY_PROCESS_BIT_EXT;
// Used only from A7XX on, where waiting for the geometry part is told apart from waiting for the
// whole GPU.
constexpr VkPipelineStageFlags2 GEOMETRY_STAGES =
    VK_PIPELINE_STAGE_2_VERTEX_INPUT_BIT | VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT |
    VK_PIPELINE_STAGE_2_TESSELLATION_CONTROL_SHADER_BIT | VK_PIPELINE_STAGE_2_TESSELLATION_EVALUATION_SHADER_BIT |
    VK_PIPELINE_STAGE_2_GEOMETRY_SHADER_BIT | VK_PIPELINE_STAGE_2_TRANSFORM_FEEDBACK_BIT_EXT |
    VK_PIPELINE_STAGE_2_INDEX_INPUT_BIT | VK_PIPELINE_STAGE_2_VERTEX_ATTRIBUTE_INPUT_BIT |
    VK_PIPELINE_STAGE_2_PRE_RASTERIZATION_SHADERS_BIT;
// Source stages whose work the command processor itself finishes.
constexpr VkPipelineStageFlags2 CP_SRC_STAGES =
    VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT | VK_PIPELINE_STAGE_2_HOST_BIT |
    VK_PIPELINE_STAGE_2_CONDITIONAL_RENDERING_BIT_EXT | VK_PIPELINE_STAGE_2_FRAGMENT_DENSITY_PROCESS_BIT_EXT;
// Stages that stay inside one tile of framebuffer space.
constexpr VkPipelineStageFlags2 FRAMEBUFFER_STAGES = 0x780;
// Shader stages whose writes the UBWC coherency quirk must clean at once.
constexpr VkPipelineStageFlags2 UBWC_QUIRK_STAGES = 0x188f8;

// Vulkan gives the sparse-aliased bit the same value in buffer and image create flags, so one
// constant serves both.
constexpr uint32_t SPARSE_ALIASED = 0x4;
constexpr uint32_t ALL_INV = KO_FLUSH_ALL_INVALIDATE;
constexpr uint32_t ALL_CLEAN = KO_FLUSH_ALL_CLEAN;

// As a source, bottom of pipe means that all earlier work must be done, so it widens to all
// commands. Top of pipe waits for nothing and is dropped; alone it leaves 0, which
// vk2ko_src_stage() turns into the CP stage.
VkPipelineStageFlags2 sanitize_src(VkPipelineStageFlags2 s) {
  if (s & VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT) return VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  return s & ~(VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT | VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT);
}

// The opposite of the source side: top of pipe as a destination blocks everything after it, while
// bottom of pipe blocks nothing. Bottom alone leaves 0, which becomes KO_STAGE_BOTTOM.
VkPipelineStageFlags2 sanitize_dst(VkPipelineStageFlags2 s) {
  if (s & VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT) return VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  return s & ~(VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT | VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT);
}

// The accesses and stages of a whole dependency, as the cache rules see them.
struct barrier_sum {
  // All barriers of a dependency are merged into one union. This can synchronize more than each
  // barrier asks for on its own, but never less.
  VkPipelineStageFlags2 src_stages = 0, dst_stages = 0;
  uint32_t src = 0, dst = 0;

  void add(VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access, VkPipelineStageFlags2 dst_stage,
           VkAccessFlags2 dst_access, bool image, bool gmem, bool aliased) {
    // The stages are widened before the accesses are translated. Otherwise accesses paired with a
    // top or bottom of pipe stage would match no rule and their flushes would be lost.
    src_stage = sanitize_src(src_stage);
    dst_stage = sanitize_dst(dst_stage);
    src |= vk2ko_access(src_access, src_stage, image, gmem, aliased);
    dst |= vk2ko_access(dst_access, dst_stage, image, gmem, aliased);
    src_stages |= src_stage;
    dst_stages |= dst_stage;
  }
};

void flush_for_stage(const ko_device *device, ko_cache_state *cache, VkPipelineStageFlags2 src,
                     VkPipelineStageFlags2 dst) {
  // Chip generation 6 is entry 0 of the table, so the order of its entries has to follow the
  // generations.
  ko_flush_for_stage_table[device->physical_device->info->chip - 6](cache, vk2ko_src_stage(src),
                                                                    vk2ko_dst_stage(device, dst));
}

} // namespace

ko_cmd_access_mask vk2ko_access(VkAccessFlags2 access, VkPipelineStageFlags2 stages, bool image, bool gmem,
                                bool aliased) {
  uint32_t out = 0;
  for (const access_rule &r : access_rules) {
    // An access that none of the given stages can perform adds nothing.
    if (!(access & r.access) || !(stages & r.stages)) continue;
    if (gmem && r.gmem)
      out |= r.gmem;
    else if (aliased && r.aliased)
      out |= r.aliased;
    else if (image && r.image)
      out |= r.image;
    else
      out |= r.plain;
  }
  return ko_cmd_access_mask(out);
}

ko_stage vk2ko_dst_stage(const ko_device *device, VkPipelineStageFlags2 stages) {
  // The earliest consumer decides, so the checks go from the front of the pipeline to the back. A
  // mask of vertex and fragment stages gives GEOMETRY on A7XX and GPU on A6XX.
  if (stages & CP_STAGES) return KO_STAGE_CP;
  const VkPipelineStageFlags2 gpu = stages & ~VK_PIPELINE_STAGE_2_HOST_BIT;
  // The host does not run in the GPU pipeline, so a mask with only the host bit, or an empty one,
  // has nothing on the GPU to hold back.
  if (!gpu) return KO_STAGE_BOTTOM;
  if (device->physical_device->info->chip >= A7XX && (gpu & GEOMETRY_STAGES)) return KO_STAGE_GEOMETRY;
  return KO_STAGE_GPU;
}

ko_stage vk2ko_src_stage(VkPipelineStageFlags2 stages) {
  // The latest producer decides here: one stage outside the CP set is enough for GPU. An empty
  // mask gives CP.
  return stages & ~CP_SRC_STAGES ? KO_STAGE_GPU : KO_STAGE_CP;
}

// Turns a dependency into cache operations in two steps. Writes add what some later reader might
// need to the pending bits, then the destination accesses pick what they need now and move it to
// the due bits. For a UCHE write followed by a CCU color read, the UCHE clean and the color
// invalidate become due, while the depth invalidate stays pending for a later reader.
void ko_flush_for_access(ko_cache_state *cache, uint32_t src, uint32_t dst) {
  uint32_t p = cache->pending_bits, now = 0, blit = 0;
  // Memory changed without passing through the caches, so each of them may hold old data.
  if (src & KO_ACCESS_SYSMEM_WRITE) p |= ALL_INV;
  if (src & KO_ACCESS_CP_WRITE) p |= ALL_INV | KO_FLUSH_WAIT_MEM_WRITES;
  // A write through a cache needs that cache cleaned and every other one
  // invalidated; an incoherent write needs its clean at once.
  struct write_rule {
    uint32_t kind, clean;
    uint32_t invalidate;
    bool incoherent;
  };
  static constexpr write_rule writes[] = {
      {KO_ACCESS_UCHE_WRITE, KO_FLUSH_CACHE_CLEAN, KO_FLUSH_CACHE_INVALIDATE, false},
      {KO_ACCESS_CCU_COLOR_WRITE, KO_FLUSH_CCU_COLOR_CLEAN, KO_FLUSH_CCU_COLOR_INVALIDATE, false},
      {KO_ACCESS_CCU_DEPTH_WRITE, KO_FLUSH_CCU_DEPTH_CLEAN, KO_FLUSH_CCU_DEPTH_INVALIDATE, false},
      {KO_ACCESS_CCU_COLOR_INCOHERENT_WRITE, KO_FLUSH_CCU_COLOR_CLEAN, KO_FLUSH_CCU_COLOR_INVALIDATE, true},
      {KO_ACCESS_CCU_DEPTH_INCOHERENT_WRITE, KO_FLUSH_CCU_DEPTH_CLEAN, KO_FLUSH_CCU_DEPTH_INVALIDATE, true},
      {KO_ACCESS_UCHE_INCOHERENT_WRITE, KO_FLUSH_CACHE_CLEAN, KO_FLUSH_CACHE_INVALIDATE, true},
  };
  for (const write_rule &w : writes) {
    if (!(src & w.kind)) continue;
    (w.incoherent ? now : p) |= w.clean;
    // The writer's own cache already has the new data, so no invalidate is added for it. One that
    // was pending from earlier stays pending.
    p |= ALL_INV & ~w.invalidate;
  }
  if (src & KO_ACCESS_BLIT_WRITE) blit = KO_FLUSH_BLIT_CACHE_CLEAN;

  // A read through a cache needs the other caches cleaned and its own
  // invalidated if anything wrote around it; an incoherent read always
  // invalidates.
  struct read_rule {
    // Write accesses are listed along with the reads. A write through a cache is also affected by
    // dirty data elsewhere, which could be written back over it later.
    uint32_t kinds, clean, invalidate;
    bool incoherent;
  };
  static constexpr read_rule reads[] = {
      {KO_ACCESS_UCHE_READ | KO_ACCESS_UCHE_WRITE, KO_FLUSH_CACHE_CLEAN, KO_FLUSH_CACHE_INVALIDATE, false},
      {KO_ACCESS_CCU_COLOR_READ | KO_ACCESS_CCU_COLOR_WRITE, KO_FLUSH_CCU_COLOR_CLEAN, KO_FLUSH_CCU_COLOR_INVALIDATE,
       false},
      {KO_ACCESS_CCU_DEPTH_READ | KO_ACCESS_CCU_DEPTH_WRITE, KO_FLUSH_CCU_DEPTH_CLEAN, KO_FLUSH_CCU_DEPTH_INVALIDATE,
       false},
      {KO_ACCESS_CCU_COLOR_INCOHERENT_READ | KO_ACCESS_CCU_COLOR_INCOHERENT_WRITE, KO_FLUSH_CCU_COLOR_CLEAN,
       KO_FLUSH_CCU_COLOR_INVALIDATE, true},
      {KO_ACCESS_CCU_DEPTH_INCOHERENT_READ | KO_ACCESS_CCU_DEPTH_INCOHERENT_WRITE, KO_FLUSH_CCU_DEPTH_CLEAN,
       KO_FLUSH_CCU_DEPTH_INVALIDATE, true},
      {KO_ACCESS_UCHE_INCOHERENT_READ | KO_ACCESS_UCHE_INCOHERENT_WRITE, KO_FLUSH_CACHE_CLEAN,
       KO_FLUSH_CACHE_INVALIDATE, true},
  };
  // Cleans for incoherent writes are due whatever the destination accesses are, even if there are
  // none.
  uint32_t f = now;
  // An access that goes straight to memory needs all pending cleans. Writes are included so that
  // dirty lines don't overwrite them afterwards.
  if (dst & (KO_ACCESS_SYSMEM_READ | KO_ACCESS_SYSMEM_WRITE)) f |= p & ALL_CLEAN;
  for (const read_rule &r : reads) {
    if (!(dst & r.kinds)) continue;
    // The reader's own clean is left out because it sees its cache's dirty data directly. A UCHE
    // write followed by a plain UCHE read therefore needs no clean, and no invalidate unless one
    // was already pending.
    const uint32_t others = p & (ALL_CLEAN & ~r.clean);
    f |= r.incoherent ? r.invalidate | others : (p & r.invalidate) | others;
  }
  // This invalidate, like those for CCHE and RTU below, does not depend on pending bits: it is
  // requested on every such read.
  if (dst & KO_ACCESS_BINDLESS_DESCRIPTOR_READ) f |= KO_FLUSH_BINDLESS_INVALIDATE;
  if (dst & KO_ACCESS_BLIT_READ) f |= (p | blit) & KO_FLUSH_BLIT_CACHE_CLEAN;
  if (dst & KO_ACCESS_CCHE_READ) f |= KO_FLUSH_CCHE_INVALIDATE;
  if (dst & KO_ACCESS_RTU_READ) f |= KO_FLUSH_RTU_INVALIDATE;

  // What is now due leaves the pending set, so the next reader doesn't ask for it again. Due bits
  // only accumulate here.
  cache->pending_bits = (p | blit) & ~f;
  cache->due_bits |= f;
}

template <chip CHIP> void ko_flush_for_stage(ko_cache_state *cache, ko_stage src, ko_stage dst) {
  // Invalidates still due must finish before an early consumer runs.
  if (src <= KO_STAGE_GEOMETRY && (cache->due_bits & 0xffff & ALL_INV)) src = KO_STAGE_GPU;
  // A producer in an earlier stage than its consumer needs no wait. The test relies on the stage
  // enum running from the front of the pipeline to the back. Equal stages do wait, so GPU to GPU
  // work gets a wait for idle.
  if (src < dst) return;
  cache->due_bits |= KO_FLUSH_WAIT_FOR_IDLE;
  if (dst <= KO_STAGE_GEOMETRY) cache->due_bits |= KO_FLUSH_CB_BARRIER;
  // On A8XX the wait is due at once, while the other chips only note it as pending.
  if (dst == KO_STAGE_CP) (CHIP == A8XX ? cache->due_bits : cache->pending_bits) |= KO_FLUSH_WAIT_FOR_ME;
}

// Indexed by chip generation minus 6. A new generation needs an entry here and an INSTANTIATE line
// below.
const ko_flush_for_stage_fn ko_flush_for_stage_table[3] = {ko_flush_for_stage<A6XX>, ko_flush_for_stage<A7XX>,
                                                           ko_flush_for_stage<A8XX>};

void ko_barrier(ko_cmd_buffer *cmd, uint32_t count, const VkDependencyInfo *infos, bool caches_only) {
  ko_device *device = cmd->device;
  ko_cmd_state &state = cmd->state;
  // Inside a render pass the plain attachment variants apply, whatever state the CCU is in.
  const bool gmem = state.ccu_state == KO_CCU_GMEM && !state.pass;
  // A global memory barrier names no resource, so it has to assume aliasing as soon as the feature
  // is enabled. Buffer and image barriers can look at the create flags of their resource.
  const bool sparse_aliased = device->vk.enabled_features.sparseResidencyAliased;
  barrier_sum sum;
  for (uint32_t i = 0; i < count; i++) {
    const VkDependencyInfo &info = infos[i];
    for (uint32_t j = 0; j < info.memoryBarrierCount; j++) {
      const VkMemoryBarrier2 &b = info.pMemoryBarriers[j];
      sum.add(b.srcStageMask, b.srcAccessMask, b.dstStageMask, b.dstAccessMask, false, gmem, sparse_aliased);
    }
    for (uint32_t j = 0; j < info.bufferMemoryBarrierCount; j++) {
      const VkBufferMemoryBarrier2 &b = info.pBufferMemoryBarriers[j];
      const bool aliased = vk_buffer_from_handle(b.buffer)->create_flags & SPARSE_ALIASED;
      sum.add(b.srcStageMask, b.srcAccessMask, b.dstStageMask, b.dstAccessMask, false, gmem, aliased);
    }
    for (uint32_t j = 0; j < info.imageMemoryBarrierCount; j++) {
      const VkImageMemoryBarrier2 &b = info.pImageMemoryBarriers[j];
      const vk_image *image = vk_image_from_handle(b.image);
      // Contents of no value may still sit in the CCU and be written back
      // over the new ones.
      if (b.oldLayout == VK_IMAGE_LAYOUT_UNDEFINED || b.oldLayout == VK_IMAGE_LAYOUT_ZERO_INITIALIZED_EXT)
        sum.src |= vk_format_aspects(VkFormat(image->format)) &
                           (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)
                       ? KO_ACCESS_CCU_DEPTH_INCOHERENT_WRITE
                       : KO_ACCESS_CCU_COLOR_INCOHERENT_WRITE;
      sum.add(b.srcStageMask, b.srcAccessMask, b.dstStageMask, b.dstAccessMask, true, gmem,
              image->create_flags & SPARSE_ALIASED);
    }
  }

  ko_cache_state *cache = &state.cache;
  if (state.pass) {
    // When rendering in tiles, one tile runs all its draws before the next tile starts. A
    // dependency such as fragment to vertex would need the results of all tiles in the middle of
    // the pass, so the pass has to give up GMEM rendering.
    if ((sum.src_stages | sum.dst_stages) & ~FRAMEBUFFER_STAGES) {
      state.rp.disable_gmem = true;
      state.rp.tiling_disable_reason = "Non-framebuffer-space barrier";
    }
    // Inside a pass the bits are collected apart from those of the surrounding commands.
    cache = &state.renderpass_cache;
  }
  // Only the stages are tested, so a barrier without any access masks triggers this as well.
  if (device->physical_device->info->ubwc_coherency_quirk && (sum.src_stages & UBWC_QUIRK_STAGES)) {
    cache->due_bits |= KO_FLUSH_CACHE_CLEAN;
    cache->pending_bits &= ~uint32_t(KO_FLUSH_CACHE_CLEAN);
  }
  // The cache step must come before the stage step, because ko_flush_for_stage() looks at the
  // invalidates that are due and may strengthen the wait.
  ko_flush_for_access(cache, sum.src, sum.dst);
  // The caller asked only for cache work, so no wait is derived from the stages.
  if (caches_only) return;
  flush_for_stage(device, cache, sum.src_stages, sum.dst_stages);
}

VKAPI_ATTR void VKAPI_CALL ko_CmdPipelineBarrier2(VkCommandBuffer commandBuffer, const VkDependencyInfo *info) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  // Nothing is written to the command stream here. The barrier only updates the cache state.
  ko_barrier(cmd, 1, info, false);
}

template <chip CHIP> void ko_subpass_barrier(ko_cmd_buffer *cmd, const struct ko_subpass_barrier *b, bool external) {
  barrier_sum sum;
  sum.add(b->src_stage_mask, b->src_access_mask, b->dst_stage_mask, b->dst_access_mask, false, false,
          cmd->device->vk.enabled_features.sparseResidencyAliased);
  // Added after the translation because these writes are flagged by the subpass and may not appear
  // in its access masks. The incoherent kind makes the matching CCU clean due at once.
  if (b->incoherent_ccu_color) sum.src |= KO_ACCESS_CCU_COLOR_INCOHERENT_WRITE;
  if (b->incoherent_ccu_depth) sum.src |= KO_ACCESS_CCU_DEPTH_INCOHERENT_WRITE;
  // An external dependency is tracked with the commands around the pass, the others with those
  // inside it.
  ko_cache_state *cache = external ? &cmd->state.cache : &cmd->state.renderpass_cache;
  ko_flush_for_access(cache, sum.src, sum.dst);
  ko_flush_for_stage<CHIP>(cache, vk2ko_src_stage(sum.src_stages), vk2ko_dst_stage(cmd->device, sum.dst_stages));
}

template <chip CHIP>
void ko_write_event(ko_cmd_buffer *cmd, ko_event *event, VkPipelineStageFlags2 stages, uint32_t value) {
  // Flushes from earlier barriers go first, so nobody can see the new event value before they have
  // been issued.
  ko_emit_cache_flush<CHIP>(cmd);
  ko_cs *cs = &cmd->cs;
  // Work beyond the top of the pipe and indirect parameters must finish
  // first: the render-backend event writes once rendering is done.
  if (stages & ~uint64_t(VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT | VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT)) {
    // Four payload dwords: the event, then the address and value shared with the other branch
    // below. The plain memory write has no event dword, hence its three.
    ko_cs_emit_pkt7(cs, KO_CP_EVENT_WRITE, 4);
    ko_cs_emit_dword(cs, ko_rb_done_value_event<CHIP>());
  } else {
    ko_cs_emit_pkt7(cs, KO_CP_MEM_WRITE, 3);
  }
  ko_cs_emit_u64(cs, event->bo.iova);
  ko_cs_emit_dword(cs, value);
}

// The templates are defined in this source file, so each chip's versions must be instantiated here
// for other files to link against them.
#define INSTANTIATE(CHIP)                                                                                          \
  template void ko_subpass_barrier<CHIP>(ko_cmd_buffer *, const struct ko_subpass_barrier *, bool);                \
  template void ko_write_event<CHIP>(ko_cmd_buffer *, ko_event *, VkPipelineStageFlags2, uint32_t);
INSTANTIATE(A6XX)
INSTANTIATE(A7XX)
INSTANTIATE(A8XX)
#undef INSTANTIATE
