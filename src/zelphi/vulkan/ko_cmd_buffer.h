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
#include "zelphi/vulkan/ko_descriptor_set.h"
#include "zelphi/vulkan/ko_pipeline.h"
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

// What draws and dispatches must rebuild: bits of the recording state's
// dirty word. Draws clear all but the compute descriptor sets, dispatches
// that one.
enum ko_cmd_dirty_bits : uint32_t {
  KO_CMD_DIRTY_VERTEX_BUFFERS = 0x1,
  KO_CMD_DIRTY_DESC_SETS = 0x2,
  KO_CMD_DIRTY_COMPUTE_DESC_SETS = 0x4,
  KO_CMD_DIRTY_SHADER_CONSTS = 0x8,
  KO_CMD_DIRTY_LRZ = 0x10,
  KO_CMD_DIRTY_VS_PARAMS = 0x20,
  KO_CMD_DIRTY_TESS_PARAMS = 0x40,
  KO_CMD_DIRTY_SUBPASS_CONTINUATION = 0x80,
  KO_CMD_DIRTY_FS_PARAMS = 0x100,
  KO_CMD_DIRTY_PROGRAM_PAIR = 0x200,
  KO_CMD_DIRTY_TES = 0x400,
  KO_CMD_DIRTY_PIPELINE = 0x800,
  KO_CMD_DIRTY_PER_VIEW = 0x1000,
  KO_CMD_DIRTY_PROGRAM_WORD = 0x2000,
  KO_CMD_DIRTY_FS = 0x4000,
  KO_CMD_DIRTY_PROGRAM_PAIR2 = 0x8000,
  KO_CMD_DIRTY_QUERY = 0x10000, // an occlusion query began or ended
  KO_CMD_DIRTY_TCS = 0x20000,
  KO_CMD_DIRTY_VS = 0x40000,
  KO_CMD_DIRTY_FS_SKIP = 0x80000,
  KO_CMD_DIRTY_DRAW_STATE = 0x100000,
  KO_CMD_DIRTY_ALL = 0xffffffff,
};

constexpr uint32_t KO_MAX_SETS = 8;
constexpr uint32_t KO_MAX_VBS = 32;
constexpr uint32_t KO_MAX_DYNAMIC_DESCRIPTOR_BYTES = 2048;
constexpr uint32_t KO_MAX_PUSH_CONSTANTS_SIZE = 256;
constexpr uint32_t KO_MAX_SO_BUFFERS = 4;

// The descriptors a bind point's draws or dispatches use.
struct ko_descriptor_state {
  ko_descriptor_set *sets[KO_MAX_SETS]; // null for unbound and descriptor-buffer slots
  // Its layout is referenced and its host copy owned by the command buffer.
  ko_descriptor_set push_set;
  uint32_t push_set_host_size; // bytes of push_set.mapped_ptr
  // The dynamic buffer descriptors of all bound sets with their offsets
  // applied, set after set.
  uint32_t dynamic_descriptors[KO_MAX_DYNAMIC_DESCRIPTOR_BYTES / 4];
  uint64_t set_iova[KO_MAX_SETS]; // | 3; 0 for a null set
  uint32_t max_sets_bound;
  uint32_t max_dynamic_offset_size;
};

struct ko_vertex_buffer {
  uint64_t base;
  uint32_t size;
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
  bool lrz_disabled; // LRZ was disabled in the pass or at a boundary
  bool shared_viewport;
  bool has_fdm;
  // A raw performance query began in the pass on a GPU without the
  // predicate bit: tiled replays test the counter pass per bin.
  bool raw_perf_query_in_pass;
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

// Where a command buffer stands in a chain of render passes suspended and
// resumed across command buffers.
enum ko_suspend_resume_state : uint32_t {
  KO_SR_NONE = 0,
  KO_SR_IN_PRE_CHAIN = 1,       // resumed at its start, suspended since
  KO_SR_AFTER_PRE_CHAIN = 2,    // a chain from before ended here
  KO_SR_IN_CHAIN = 3,           // a chain began here and is open
  KO_SR_IN_CHAIN_AFTER_PRE_CHAIN = 4,
};

// The command buffer's LRZ state: the depth view whose LRZ buffer the pass
// uses, its clear value, one 16-bit word of flags and the depth direction.
enum ko_lrz_flag : uint16_t {
  KO_LRZ_VALID = 0x1,
  KO_LRZ_ENABLED = 0x2,
  KO_LRZ_DISABLE_WRITE_FOR_RP = 0x4,
  KO_LRZ_TEST_ENABLED = 0x8,
  KO_LRZ_FAST_CLEAR = 0x10,
  KO_LRZ_GPU_DIR_TRACKING = 0x20,
  KO_LRZ_FS_WRITES_DEPTH = 0x40,
  KO_LRZ_KEEPS_CONTENTS = 0x80,
  KO_LRZ_DIR_WRITTEN = 0x100,
  KO_LRZ_COLOR_WRITTEN = 0x200,
  KO_LRZ_DEPTH_WRITE_NO_COLOR = 0x400,
  KO_LRZ_DEPTH_STORED = 0x800,
};
// The direction the depth-writing draws of a pass compare in.
enum ko_lrz_direction : uint32_t {
  KO_LRZ_DIR_UNKNOWN = 0,
  KO_LRZ_DIR_LESS = 1,
  KO_LRZ_DIR_GREATER = 2,
};
struct ko_image_view;
struct ko_lrz_state {
  const ko_image_view *image_view; // null: no LRZ buffer in this pass
  VkClearValue depth_clear_value;
  uint16_t flags;
  uint32_t direction; // ko_lrz_direction
};
static_assert(sizeof(ko_lrz_state) == 32);

constexpr uint32_t KO_MAX_RENDER_AREAS = 6;

// What rendering a suspended chain needs, taken when its first pass suspends.
struct ko_suspended_pass {
  const void *pass;
  const void *subpass;
  const void *framebuffer;
  VkRect2D render_areas[KO_MAX_RENDER_AREAS];
  bool per_view_render_areas;
  uint8_t pass_flags[2];
  uint32_t gmem_layout;
  uint32_t gmem_layout_divisor;
  const void *attachments;
  const VkClearValue *clear_values;
  ko_lrz_state lrz;
};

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
  // A primitives-generated query begun outside a render pass is running.
  bool prims_generated_query_outside_pass;
  // A transform-feedback query begun outside a render pass is running.
  bool xfb_query_running_before_rp;
  // Between an occlusion begin and end (or inherited as running).
  bool occlusion_query_may_be_running;
  // Running vertex-stage statistics and primitives-generated queries; the
  // primitive counters stop when the last one ends.
  int32_t prim_counters_running;
  uint32_t renderpass_count;
  uint32_t dispatch_count;
  uint32_t vis_stream_count;
  // The visibility-stream pitches are fixed for the rest of the recording.
  bool vsc_initialized;
  // The word submission sets to the device's visibility-stream slot count.
  uint32_t *vis_stream_count_patch;
  uint64_t vis_stream_count_patch_iova;
  // What the common dynamic graphics state points to.
  vk_vertex_input_state vi;
  vk_sample_locations_state sl;

  // The current pass as render-pass execution records it, and chains.
  const void *subpass;
  const void *framebuffer;
  const void *attachments;
  const VkClearValue *clear_values;
  VkRect2D render_areas[KO_MAX_RENDER_AREAS];
  bool per_view_render_areas;
  uint8_t pass_flags[2]; // dynamic rendering: [0] suspending, [1] resuming
  uint32_t gmem_layout_divisor;
  const struct ko_tiling_config *tiling;
  bool concurrent_binning_active;
  ko_lrz_state lrz;
  uint32_t suspend_resume; // ko_suspend_resume_state
  ko_suspended_pass suspended_pass;

  // Bound buffers and descriptors.
  ko_vertex_buffer vb[KO_MAX_VBS];
  uint32_t max_vbs_bound;
  ko_draw_state vertex_buffers; // draw-state group 9
  uint64_t index_va;
  uint32_t max_index_count;
  ko_descriptor_state descriptors[2]; // graphics, compute
  uint64_t descriptor_buffer_iova[KO_MAX_SETS];
  // Low five bits of each stream-out buffer's address: the registers take
  // a 32-byte aligned base, the rest is the first write position.
  uint8_t so_offset_low_bits[KO_MAX_SO_BUFFERS];

  // The bound pipelines: shaders, program and what binding compares.
  ko_shader *shaders[KO_STAGE_SLOT_COUNT];
  ko_program_state program;
  ko_draw_state load_state;
  ko_draw_state compute_load_state;
  ko_draw_state prim_order_gmem;
  ko_draw_state consts;    // group 10
  ko_draw_state desc_sets; // group 11
  uint32_t tess_params[3];
  bool tess_params_valid;
  bool pipeline_feedback_loop_textures;
  bool pipeline_sysmem_single_prim_mode;
  bool pipeline_has_tess;
  uint32_t lrz_blend_status;
  bool lrz_blend_fixed;
  bool fs_skip;
  bool fs_skip_fixed;
  // The registers of a subpass without shading-rate attachment went out last.
  bool fsr_none_emitted;
  // The tessellation buffer address went out in a direct pass since the
  // last tiled one.
  bool tess_buffer_written;
  ko_bandwidth bandwidth;
  bool bandwidth_fixed;
  uint8_t fs_per_samp, fs_has_fdm;
  // What the density-map viewports read of the bound program.
  bool replicate_viewport_0;
  uint8_t fdm_layer_count;
  ko_program_flags program_flags_seen;
  uint32_t program_lrz_word_seen;
  uint32_t per_view;
  bool per_view_valid;
  uint32_t pipeline_draw_states; // prebuilt dynamic groups still in use
  ko_draw_state dynamic_draw_states[KO_DYNAMIC_GROUP_COUNT];
  // The common render-pass and multiview state of the current subpass.
  vk_render_pass_state vk_rp;
  vk_multiview_state vk_mv;

  // Draw time: the groups draws build and what the last draw sent.
  ko_draw_state vs_params; // group 13
  ko_draw_state fs_params; // group 14
  ko_draw_state lrz_group; // group 17
  uint32_t last_draw_index, last_vertex_offset, last_first_instance;
  bool vs_params_empty; // group 13 holds the state of indirect draws
  bool last_draw_indexed;
  bool msaa_forced_off;
  uint32_t pipeline_feedback_loops; // aspects of the bound pipeline
  // What the stencil state can do to the stencil buffer.
  bool stencil_front_write, stencil_back_write, stencil_written_on_fail, stencil_may_write;
};

// A render-pass chain begun before this command buffer.
struct ko_cmd_pre_chain {
  ko_cs draw_cs;
  ko_cs draw_epilogue_cs;
  bool fdm_offset; // the offsets below were given when the chain ended
  VkOffset2D fdm_offsets[KO_MAX_RENDER_AREAS];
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
  // The begin command's view and clear-value arrays (from the pool); freed
  // at the end of the pass, or at reset, begin or destruction inside one.
  void *pass_arrays;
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
  uint8_t push_constants[KO_MAX_PUSH_CONSTANTS_SIZE];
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

// Binding: the cores of the descriptor commands, and the release of the push
// sets at reset and destroy.
template <chip CHIP>
void ko_bind_descriptor_sets(ko_cmd_buffer *cmd, const VkBindDescriptorSetsInfo *info, uint32_t bind_point);
template <chip CHIP>
void ko_push_descriptor_set(ko_cmd_buffer *cmd, const VkPushDescriptorSetInfo *info, uint32_t bind_point);
void ko_cmd_release_push_sets(ko_cmd_buffer *cmd);

// Render-pass chains and secondaries.
void ko_render_pass_state_merge(ko_render_pass_state *dst, const ko_render_pass_state *src);
void ko_restore_suspended_pass(ko_cmd_buffer *cmd, ko_cmd_buffer *suspended);
void ko_append_pre_chain(ko_cmd_buffer *cmd, ko_cmd_buffer *secondary);
void ko_append_post_chain(ko_cmd_buffer *cmd, ko_cmd_buffer *secondary);
void ko_append_pre_post_chain(ko_cmd_buffer *cmd, ko_cmd_buffer *secondary);
// Moves the pass streams, trace, summary and density-map patchpoints into
// the pre-chain record: the piece of a chain begun before this command
// buffer, rendered when the chain is joined.
void ko_stash_pre_chain(ko_cmd_buffer *cmd);
template <chip CHIP> void ko_clone_trace(ko_cmd_buffer *cmd, ko_cs *cs, u_trace *dst, u_trace *src);
template <chip CHIP>
void ko_clone_trace_range(ko_cmd_buffer *cmd, ko_cs *cs, u_trace *dst, u_trace_iterator begin, u_trace_iterator end);
void ko_wait_for_rb_done(ko_cs *cs, uint32_t slot, uint32_t value);
// Empties the pass streams and clears the per-pass state after a replay.
void ko_reset_pass_recording(ko_cmd_buffer *cmd);
void ko_cmd_free_pass_arrays(ko_cmd_buffer *cmd);
// Replays the current render pass (every piece of a chain) into cs.
template <chip CHIP> void ko_cmd_render(ko_cmd_buffer *cmd, const VkOffset2D *fdm_offsets);
// LRZ hooks of continuing secondaries.
void ko_lrz_begin_secondary_cmdbuf(ko_cmd_buffer *cmd);
template <chip CHIP>
void ko_lrz_flush_valid_at_secondary_rp_boundary(ko_cmd_buffer *cmd, const ko_lrz_state *lrz, ko_cs *cs);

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
// Appends a control patchpoint; a failed growth is the recording's error.
bool ko_cb_control_add(ko_cmd_buffer *cmd, const ko_cb_control_patchpoint &p);
// Drops the sites recorded since the last pass that binned concurrently and
// marks a pass that does not.
bool ko_cb_control_stop(ko_cmd_buffer *cmd);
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
