// Cache bookkeeping of barriers: the internal access kinds and pipeline
// positions, the translation of Vulkan access and stage masks into them, the
// two rules that move maintenance from pending to due, and the barrier
// commands that drive them. Nothing here emits flushes: due bits become
// packets at the next emission point.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

#include "zelphi/vulkan/ko_cmd_buffer.h"

struct ko_device;
struct ko_event;

enum ko_cmd_access_mask : uint32_t {
  KO_ACCESS_NONE = 0,
  KO_ACCESS_UCHE_READ = 0x1,
  KO_ACCESS_UCHE_WRITE = 0x2,
  KO_ACCESS_CCU_COLOR_READ = 0x4,
  KO_ACCESS_CCU_COLOR_WRITE = 0x8,
  KO_ACCESS_CCU_DEPTH_READ = 0x10,
  KO_ACCESS_CCU_DEPTH_WRITE = 0x20,
  KO_ACCESS_CCU_COLOR_INCOHERENT_READ = 0x40,
  KO_ACCESS_CCU_COLOR_INCOHERENT_WRITE = 0x80,
  KO_ACCESS_CCU_DEPTH_INCOHERENT_READ = 0x100,
  KO_ACCESS_CCU_DEPTH_INCOHERENT_WRITE = 0x200,
  KO_ACCESS_SYSMEM_READ = 0x400,
  KO_ACCESS_SYSMEM_WRITE = 0x800,
  KO_ACCESS_CP_WRITE = 0x1000,
  KO_ACCESS_BINDLESS_DESCRIPTOR_READ = 0x2000,
  KO_ACCESS_BLIT_WRITE = 0x4000,
  KO_ACCESS_BLIT_READ = 0x8000,
  KO_ACCESS_CCHE_READ = 0x10000,
  KO_ACCESS_RTU_READ = 0x20000,
  KO_ACCESS_UCHE_INCOHERENT_READ = 0x40000,
  KO_ACCESS_UCHE_INCOHERENT_WRITE = 0x80000,
};

// Positions in the pipeline, in order: a barrier waits when its source
// position is at or after its destination position.
enum ko_stage : uint32_t {
  KO_STAGE_CP = 0,       // the command processor (indirect parameters, predicates)
  KO_STAGE_GEOMETRY = 1, // vertex-side work, A7XX and later
  KO_STAGE_GPU = 2,
  KO_STAGE_BOTTOM = 3, // nothing on the GPU waits
};

ko_cmd_access_mask vk2ko_access(VkAccessFlags2 access, VkPipelineStageFlags2 stages, bool image, bool gmem,
                                bool aliased);
// The earliest position that must wait for the work before a barrier.
ko_stage vk2ko_dst_stage(const ko_device *device, VkPipelineStageFlags2 stages);
// The latest position the work before a barrier reaches.
ko_stage vk2ko_src_stage(VkPipelineStageFlags2 stages);

void ko_flush_for_access(ko_cache_state *cache, uint32_t src, uint32_t dst);
template <chip CHIP> void ko_flush_for_stage(ko_cache_state *cache, ko_stage src, ko_stage dst);
using ko_flush_for_stage_fn = void (*)(ko_cache_state *, ko_stage, ko_stage);
// Indexed by chip - 6.
extern const ko_flush_for_stage_fn ko_flush_for_stage_table[3];

// One dependency of a render-pass object, filled by render-pass creation:
// one for the start of each subpass and one for the end of the pass.
struct ko_subpass_barrier {
  VkPipelineStageFlags2 src_stage_mask;
  VkPipelineStageFlags2 dst_stage_mask;
  VkAccessFlags2 src_access_mask;
  uint64_t src_access_mask2; // extended access flags, not read by the barrier
  VkAccessFlags2 dst_access_mask;
  uint64_t dst_access_mask2;
  bool incoherent_ccu_color; // colour attachments were written through the CCU
  bool incoherent_ccu_depth;
};

// The core of pipeline barriers and event dependencies; `caches_only`
// accounts the cache maintenance without an execution wait.
void ko_barrier(ko_cmd_buffer *cmd, uint32_t count, const VkDependencyInfo *infos, bool caches_only);
// `external`: the dependency at the start of a pass, accounted outside it.
template <chip CHIP> void ko_subpass_barrier(ko_cmd_buffer *cmd, const struct ko_subpass_barrier *b, bool external);
// The GPU write of an event's state word once `stages` are done.
template <chip CHIP> void ko_write_event(ko_cmd_buffer *cmd, ko_event *event, VkPipelineStageFlags2 stages, uint32_t value);

// Packets of the event, predicate and marker commands.
enum ko_cp_sync_op : uint32_t {
  KO_CP_DRAW_PRED_ENABLE_GLOBAL = 0x19,
  KO_CP_MEM_TO_MEM = 0x73,
  KO_CP_DRAW_PRED_SET = 0x4e,
};

// The event word of a GPU write of a value once rendering is done.
template <chip CHIP> constexpr uint32_t ko_rb_done_value_event() { return CHIP >= A7XX ? 0x08000016u : 0x16u; }
