// The driver's command buffer: its recording state, its seven command
// streams and what it owns; the cache-state record and its flush emission;
// the hardware set-up every primary command buffer starts with.
#pragma once

#include <cstdint>

#include "util/u_dynarray.h"
#include "util/u_trace.h"
#include "zelphi/vulkan/ko_autotune.h"
#include "vulkan/runtime/vk_command_buffer.h"
#include "zelphi/vulkan/ko_cs.h"
#include "zelphi/vulkan/ko_suballoc.h"

struct ko_device;
struct ko_dynamic_rendering;

// Cache maintenance, as bits of a cache state.
enum ko_flush_bits : uint32_t {
  KO_FLUSH_CCU_DEPTH_CLEAN = 0x1,
  KO_FLUSH_CCU_COLOR_CLEAN = 0x2,
  KO_FLUSH_CCU_DEPTH_INVALIDATE = 0x4,
  KO_FLUSH_CCU_COLOR_INVALIDATE = 0x8,
  KO_FLUSH_CACHE_CLEAN = 0x10,
  KO_FLUSH_CACHE_INVALIDATE = 0x20,
  KO_FLUSH_CCHE_INVALIDATE = 0x40,
  KO_FLUSH_WAIT_MEM_WRITES = 0x80,
  KO_FLUSH_WAIT_FOR_IDLE = 0x100,
  KO_FLUSH_WAIT_FOR_ME = 0x200,
  KO_FLUSH_BINDLESS_INVALIDATE = 0x400,
  KO_FLUSH_BLIT_CACHE_CLEAN = 0x800,
  KO_FLUSH_RTU_INVALIDATE = 0x1000,
  KO_FLUSH_CB_BARRIER = 0x2000,
  KO_FLUSH_ALL_INVALIDATE = 0x166c,
  KO_FLUSH_ALL_CLEAN = 0x93,
};

// Pending: maintenance earlier writes make necessary; due: what the next
// emission point writes (and clears).
struct ko_cache_state {
  uint32_t pending_bits;
  uint32_t due_bits;
};

enum ko_cmd_ccu_state : uint32_t {
  KO_CCU_SYSMEM = 0,
  KO_CCU_GMEM = 1,
  KO_CCU_UNKNOWN = 2,
};

// The generic GPU events, translated per generation by zp_gpu_events.
enum zp_gpu_event : uint32_t {
  ZP_EVENT_XFB_STATS_WRITE,
  ZP_EVENT_PRIMITIVE_CTRS_START,
  ZP_EVENT_PRIMITIVE_CTRS_STOP,
  ZP_EVENT_FRAGMENT_CTRS_START,
  ZP_EVENT_FRAGMENT_CTRS_STOP,
  ZP_EVENT_COMPUTE_CTRS_START,
  ZP_EVENT_COMPUTE_CTRS_STOP,
  ZP_EVENT_ZPASS_DONE,
  ZP_EVENT_RB_DONE,
  ZP_EVENT_XFB_FLUSH_0,
  ZP_EVENT_XFB_FLUSH_1,
  ZP_EVENT_XFB_FLUSH_2,
  ZP_EVENT_XFB_FLUSH_3,
  ZP_EVENT_CACHE_CLEAN,
  ZP_EVENT_CACHE_INVALIDATE,
  ZP_EVENT_CCU_DEPTH_INVALIDATE,
  ZP_EVENT_CCU_COLOR_INVALIDATE,
  ZP_EVENT_BLIT_CACHE_CLEAN,
  ZP_EVENT_CCU_DEPTH_CLEAN,
  ZP_EVENT_CCU_COLOR_CLEAN,
  ZP_EVENT_LRZ_CLEAR,
  ZP_EVENT_LRZ_INVALIDATE,
  ZP_EVENT_LRZ_FLUSH,
  ZP_EVENT_CMDBUF_START,
  ZP_EVENT_BINNING_START,
  ZP_EVENT_BINNING_END,
  ZP_EVENT_BLIT,
  ZP_EVENT_DUMMY,
  ZP_EVENT_COUNT = 31,
};

struct zp_gpu_event_info {
  uint32_t raw_event;
  bool needs_ts;
};

template <chip CHIP> extern const zp_gpu_event_info zp_gpu_events[ZP_EVENT_COUNT];

// Dirty bits of the recording state that this layer sets.
enum ko_cmd_dirty_bits : uint32_t {
  KO_CMD_DIRTY_DRAW_STATE = 0x100000,
};

// Command-processor opcodes of the set-up, flush and submission streams.
enum ko_cp_op : uint32_t {
  KO_CP_WAIT_MEM_WRITES = 0x12,
  KO_CP_SET_MARKER = 0x14,
  KO_CP_THREAD_CONTROL = 0x17,
  KO_CP_SET_VISIBILITY_OVERRIDE = 0x1b,
  KO_CP_SET_CTXSWITCH_IB = 0x1c,
  KO_CP_WAIT_FOR_IDLE = 0x26,
  KO_CP_DISPATCH = 0x33,
  KO_CP_SET_PSEUDO_REG = 0x39,
  KO_CP_CCHE_INVALIDATE = 0x3a,
  KO_CP_WAIT_TIMED = 0x3c,
  KO_CP_MEM_WRITE = 0x3d,
  KO_CP_SET_DRAW_STATE = 0x43,
  KO_CP_EVENT_WRITE = 0x46,
  KO_CP_SET_AMBLE = 0x55,
  KO_CP_RESOURCE_LIST = 0x65,
  KO_CP_MEMCPY = 0x75,
};

// A concurrent-binning control patchpoint (24 bytes).
enum ko_cb_control_kind : uint32_t {
  KO_CB_PATCH_SITE = 0,
  KO_CB_STOP_MARKER = 1,
  KO_CB_START_MARKER = 2,
};

struct ko_cb_control_patchpoint {
  uint32_t kind;
  uint32_t *patch; // the stream word; sites only
  uint32_t value_start; // when a start marker follows
  uint32_t value_other;
};
static_assert(sizeof(ko_cb_control_patchpoint) == 24);

// A visibility-stream patchpoint (32 bytes).
struct ko_vis_stream_patchpoint {
  uint32_t vsc; // slot index within the command buffer
  uint32_t kind;
  uint64_t *data;
  uint64_t iova;
  uint64_t value; // byte offset inside the slot
};
static_assert(sizeof(ko_vis_stream_patchpoint) == 32);

// A patch stream of a simultaneous-use command buffer and the word the GPU
// sets to 1 once it has run.
struct ko_vis_stream_suballoc {
  ko_suballoc_bo cs;
  ko_suballoc_bo fence;
};
static_assert(sizeof(ko_vis_stream_suballoc) == 48);

// Per-pass facts that render-pass chains merge.
struct ko_render_pass_state {
  bool xfb_used;
  bool has_tess;
  bool has_prim_generated_query;
  bool has_prim_counter_query;
  bool has_sample_count_write;
  bool disable_gmem;
  bool sysmem_single_prim_mode;
  bool lrz_disabled;
  bool shared_viewport;
  bool has_fdm;
  uint32_t draw_count;
  uint32_t bandwidth_per_sample_sum;
  const char *lrz_disable_reason;
  uint32_t lrz_disabled_at_draw;
  const char *lrz_write_disable_reason;
  uint32_t lrz_write_disabled_at_draw;
  const char *tiling_disable_reason;
  const char *concurrent_binning_disable_reason;
};
static_assert(sizeof(ko_render_pass_state) == 72);

// The recording state, cleared at every begin. Its first member is the
// dirty-bit set; the binding, pipeline and render-pass layers add theirs.
struct ko_cmd_state {
  uint32_t dirty;
  ko_render_pass_state rp;
  const void *pass; // the current render pass, null outside one
  ko_cache_state cache;      // outside render passes, emitted into cs
  ko_cache_state renderpass_cache; // inside the current pass, into draw_cs
  ko_cmd_ccu_state ccu_state;
  bool blit_cache_cleaned;
  bool cb_disabled_for_pass; // the pass switched concurrent binning off
  uint32_t gmem_layout;
  uint32_t index_size;
  bool predication_active;
  bool occlusion_query_may_be_running;
  uint32_t renderpass_count;
  uint32_t dispatch_count;
  uint32_t vis_stream_count;
  // The word submission sets to the device's visibility-stream slot count.
  uint32_t *vis_stream_count_patch;
  uint64_t vis_stream_count_patch_iova;
  // What the common dynamic graphics state points to.
  vk_vertex_input_state vi;
  vk_sample_locations_state sl;
};

// A render-pass chain begun before this command buffer.
struct ko_cmd_pre_chain {
  ko_cs draw_cs;
  ko_cs draw_epilogue_cs;
  u_trace trace;
  ko_render_pass_state state;
  util_dynarray fdm_bin_patchpoints;
  void *patchpoints_ctx;
};

enum ko_cmd_buffer_status : uint32_t {
  KO_CMD_BUFFER_STATUS_IDLE = 0,
  KO_CMD_BUFFER_STATUS_RUNNING = 1,
};

struct ko_cmd_buffer {
  vk_command_buffer vk;
  ko_device *device;
  u_trace_iterator rp_trace_start;
  u_trace trace;
  u_trace rp_trace;
  ko_autotune::cmd_buf_ctx autotune_ctx;
  void *fdm_patchpoints_ctx;
  util_dynarray fdm_bin_patchpoints;
  util_dynarray vis_stream_patchpoints; // ko_vis_stream_patchpoint
  util_dynarray vis_stream_bos;         // ko_bo *
  util_dynarray vis_stream_suballocs;   // ko_vis_stream_suballoc
  util_dynarray cb_control_patchpoints; // ko_cb_control_patchpoint
  uint32_t usage_flags;
  uint32_t inherited_pipeline_statistics;
  ko_cmd_state state;
  ko_bo *status_bo;
  ko_cs cs;
  ko_cs draw_cs;
  ko_cs tile_store_cs;
  ko_cs draw_epilogue_cs;
  ko_cs substream_cs;
  ko_cmd_pre_chain pre_chain;
  util_dynarray msrtss_color_memories; // ko_device_memory *
  util_dynarray msrtss_depth_memories;
  ko_dynamic_rendering *dynamic_rendering; // made by the first dynamic pass
  uint32_t vsc_draw_strm_pitch;
  uint32_t vsc_prim_strm_pitch;
  uint32_t vsc_prim_strm_count;
  uint64_t vsc_size; // the largest visibility stream a binning pass needs
};

VK_DEFINE_HANDLE_CASTS(ko_cmd_buffer, vk.base, VkCommandBuffer, VK_OBJECT_TYPE_COMMAND_BUFFER)

extern const vk_command_buffer_ops ko_cmd_buffer_ops;

VkResult ko_create_cmd_buffer(vk_command_pool *pool, VkCommandBufferLevel level, vk_command_buffer **out);
void ko_reset_cmd_buffer(vk_command_buffer *vk_cmd, VkCommandBufferResetFlags flags);
void ko_cmd_buffer_destroy(vk_command_buffer *vk_cmd);
void ko_cmd_buffer_begin(ko_cmd_buffer *cmd, const VkCommandBufferBeginInfo *info);
template <chip CHIP> VkResult ko_EndCommandBuffer(VkCommandBuffer commandBuffer);

ko_bo *ko_cmd_buffer_setup_status_tracking(ko_device *device);
VkResult ko_cmd_buffer_status_check_idle(ko_cmd_buffer *cmd);
void ko_cmd_buffer_status_gpu_write(ko_cmd_buffer *cmd, ko_cmd_buffer_status status);

// Small data writes through the command processor, for the common runtime.
void ko_write_buffer_cp(VkCommandBuffer commandBuffer, uint64_t iova, const void *data, uint32_t size);
void ko_flush_buffer_write_cp(VkCommandBuffer commandBuffer);

// Stores the first error of a recording.
inline VkResult ko_cmd_set_error(ko_cmd_buffer *cmd, VkResult error) {
  return vk_command_buffer_set_error(&cmd->vk, error);
}

// Cache maintenance.
template <chip CHIP> void ko6_emit_flushes(ko_cmd_buffer *cmd, ko_cs *cs, ko_cache_state *state);
template <chip CHIP> void ko_emit_cache_flush(ko_cmd_buffer *cmd);
template <chip CHIP> void ko_emit_cache_flush_renderpass(ko_cmd_buffer *cmd);
template <chip CHIP> void ko_emit_cache_flush_ccu(ko_cmd_buffer *cmd, ko_cs *cs, ko_cmd_ccu_state mode);
template <chip CHIP> void emit_rb_ccu_cntl(ko_cs *cs, ko_device *device, bool gmem);
template <chip CHIP> void emit_vpc_attr_buf(ko_cs *cs, ko_device *device, bool gmem);
template <chip CHIP> void ko_emit_event_write(ko_cmd_buffer *cmd, ko_cs *cs, zp_gpu_event event);
template <chip CHIP>
void ko_emit_raw_event_write(ko_cmd_buffer *cmd, ko_cs *cs, uint32_t event, bool needs_ts);
void ko7_set_thread_br_patchpoint(ko_cmd_buffer *cmd, ko_cs *cs, bool no_patch_site);
void ko7_set_thread_both_patchpoint(ko_cmd_buffer *cmd, ko_cs *cs);
// Whether concurrent binning may be used at all.
bool ko_concurrent_binning_allowed(const ko_device *device);
void ko_cs_emit_thread_control(ko_cs *cs, uint32_t value);

// Hardware context set-up.
template <chip CHIP> void ko_init_hw(ko_cmd_buffer *cmd, ko_cs *cs);
template <chip CHIP> void ko6_init_static_regs(ko_device *device, ko_cs *cs);
template <chip CHIP> void ko_init_hw_rp(ko_cs *cs);
template <chip CHIP> void ko7_emit_tile_render_begin_regs(ko_cs *cs);
VkResult ko_init_cmdbuf_start_a725_quirk(ko_device *device);

// Calls `fn` with the device's generation as a template argument.
#define KO_CALL_CHIP(device, fn, ...)                                                                             \
  do {                                                                                                             \
    switch ((device)->physical_device->info->chip) {                                                               \
    case A8XX: fn<A8XX>(__VA_ARGS__); break;                                                                       \
    case A7XX: fn<A7XX>(__VA_ARGS__); break;                                                                       \
    default: fn<A6XX>(__VA_ARGS__); break;                                                                         \
    }                                                                                                              \
  } while (0)
