// Pipelines and compiled shaders as command buffers bind them: the per-stage
// shaders with their register streams, the program state, the draw-state
// groups a pipeline prebuilds, and the values binding compares.
#pragma once

#include <cstdint>

#include "vulkan/runtime/vk_command_buffer.h"
#include "vulkan/runtime/vk_object.h"
#include "vulkan/runtime/vk_pipeline_cache.h"
#include "util/u_dynarray.h"
#include "zelphi/qsc/qsc_const.h"
#include "zelphi/qsc/qsc_info.h"
#include "zelphi/vulkan/ko_cs.h"
#include "zelphi/vulkan/ko_suballoc.h"

struct qsc_shader_variant;
struct ko_render_pass;
struct ko_subpass;

// Shader stage slots of a pipeline.
enum ko_stage_slot : uint32_t {
  KO_STAGE_SLOT_VERTEX,
  KO_STAGE_SLOT_TESS_CTRL,
  KO_STAGE_SLOT_TESS_EVAL,
  KO_STAGE_SLOT_GEOMETRY,
  KO_STAGE_SLOT_FRAGMENT,
  KO_STAGE_SLOT_COMPUTE,
  KO_STAGE_SLOT_COUNT,
};

// Draw-state group ids (bits 24-29 of a set-draw-state entry).
enum ko_draw_state_group : uint32_t {
  KO_DSG_PROGRAM_CONFIG = 0,
  KO_DSG_VERTEX = 1,
  KO_DSG_VERTEX_BINNING = 2,
  KO_DSG_TESS_CTRL = 3,
  KO_DSG_TESS_EVAL = 4,
  KO_DSG_GEOM = 5,
  KO_DSG_GEOM_BINNING = 6,
  KO_DSG_VARYINGS = 7,
  KO_DSG_FRAGMENT = 8,
  KO_DSG_VERTEX_BUFFERS = 9,
  KO_DSG_CONSTS = 10,
  KO_DSG_DESC_SETS = 11,
  KO_DSG_DESC_SETS_LOAD = 12,
  KO_DSG_VS_PARAMS = 13,
  KO_DSG_FS_PARAMS = 14,
  KO_DSG_INPUT_ATTACHMENTS_GMEM = 15,
  KO_DSG_INPUT_ATTACHMENTS_SYSMEM = 16,
  KO_DSG_LRZ_DEPTH_PLANE = 17,
  KO_DSG_PRIM_MODE_GMEM = 18,
  KO_DSG_DYNAMIC = 19, // dynamic group k is 19 + k
  KO_DSG_RP_HASH = 33,
};

// Dynamic groups a pipeline may prebuild, as bits of its static mask.
constexpr uint32_t KO_DYNAMIC_GROUP_COUNT = 13;
constexpr uint32_t KO_DYNAMIC_GROUP_DEPTH_STENCIL = 5;
constexpr uint32_t KO_DYNAMIC_GROUP_DEPTH_CONTROL = 6;

// Render modes a group runs in.
enum : uint32_t {
  KO_DS_BINNING = 0x100000,
  KO_DS_GMEM = 0x200000,
  KO_DS_SYSMEM = 0x400000,
  KO_DS_ALL = 0x700000,
};

// One three-dword entry of a set-draw-state packet; the caller wrote the
// header and reserved the words.
void ko_cs_emit_draw_state(ko_cs *cs, const ko_device *device, uint32_t id, ko_draw_state state);

struct ko_cmd_buffer;
// A set-draw-state packet that disables every group; the next draw re-sends
// them all.
void ko_disable_draw_states(ko_cmd_buffer *cmd, ko_cs *cs);
// The sample-count registers of the rasterizer, the render backend and the
// resolve path; `force_off` disables MSAA whatever the count.
template <chip CHIP> void ko6_emit_msaa(ko_cs *cs, uint32_t samples, bool force_off);

struct ko_push_constant_range {
  uint32_t lo_dwords;
  uint32_t dwords;
  uint32_t type;
};

struct ko_inline_ubo {
  uint32_t set;
  uint32_t offset;
  bool push_address;
  uint32_t const_offset_vec4;
  uint32_t size_vec4;
};
static_assert(sizeof(ko_inline_ubo) == 20);

struct ko_const_state {
  ko_push_constant_range push_consts;
  uint32_t dynamic_offset_loc;
  uint32_t num_inline_ubos;
  ko_inline_ubo ubos[4];
  struct {
    uint32_t count;
    uint32_t offset_vec4;
  } bindless_base;
  qsc_driver_ubo fdm_ubo, dynamic_offsets_ubo, inline_addrs_ubo, ssbo_base_ubo;
};
static_assert(sizeof(ko_const_state) == 140);

// One compiled stage; a pipeline-cache object shared by reference.
struct ko_shader {
  vk_pipeline_cache_object base;
  qsc_shader_variant *variant;
  qsc_shader_variant *safe_const_variant;
  ko_suballoc_bo bo;
  ko_cs cs;
  ko_bo *pvtmem_bo;
  ko_draw_state state; // the program draw state of the stage
  ko_draw_state safe_const_state;
  ko_draw_state binning_state;
  ko_draw_state safe_const_binning_state;
  ko_const_state const_state;
  uint32_t view_mask;
  uint8_t active_desc_sets;
  int32_t dynamic_descriptor_sizes[8];
  uint8_t layer_viewport;
  union {
    struct {
      uint32_t reserved;
      uint32_t tess_output_upper_left;
      uint32_t tess_output_lower_left;
      uint32_t tess_spacing;
    } tes;
    struct {
      uint8_t per_samp;
      uint8_t has_fdm;
      uint16_t dynamic_input_attachments_used;
      uint32_t lrz_status;
      uint8_t force_late_z;
      uint32_t max_fdm_layers;
    } fs;
  };
};
static_assert(sizeof(ko_shader::tes) == 16 && sizeof(ko_shader::fs) == 16);

// Flags of a program, compared at bind time.
struct ko_program_flags {
  bool per_view_viewport;
  bool layer_viewport;
  bool viewport_follows_layer;
  // The density-map rule made the viewports per view: every view's viewport
  // and scissor are derived from entry 0, the only one the pipeline gives.
  bool replicate_viewport_0;
  bool writes_shading_rate;
  bool reads_shading_rate;
};

// The combined program of a pipeline, copied whole into a command buffer at
// bind: the nine program groups (0-8 in group order) and what draw-time code
// reads of the stages.
struct ko_program_state {
  ko_draw_state groups[9];
  uint32_t dynamic_descriptor_offsets[8];
  char variant_ids[KO_STAGE_SLOT_COUNT][65];
  ko_program_flags flags;
  uint32_t lrz_word; // what the stages force on LRZ
  uint8_t per_view[2]; // multiview kind: [1] bit 0 forces the per-view form
  // What constant emission reads: the shared push-constant range and, per
  // stage, the variant's constant layout and length and the shader's
  // constant state.
  ko_push_constant_range shared_consts;
  struct {
    qsc_const_state const_layout;
    uint32_t constlen; // vec4s
    ko_const_state consts;
  } stages[KO_STAGE_SLOT_COUNT];
};

struct ko_bandwidth {
  uint32_t color_bandwidth_per_sample;
  uint32_t depth_cpp_per_sample;
  uint32_t stencil_cpp_per_sample;
  bool valid;
};
static_assert(sizeof(ko_bandwidth) == 16);

// One executable of a pipeline as the executable queries report it: a
// compiled variant (the binning variant of a vertex stage is one of its own)
// with copies of its statistics and, when captured, its texts.
struct ko_pipeline_executable {
  uint32_t stage; // zuna_shader_stage
  qsc_variant_info stats;
  uint32_t constlen; // vec4s
  bool binning;
  const char *pyr_from_spirv; // the IR right after translation
  const char *pyr_final;      // the IR the back end was given
  const char *disasm;
};

enum ko_pipeline_kind : uint32_t {
  KO_PIPELINE_GRAPHICS = 0,
  KO_PIPELINE_GRAPHICS_LIB = 1,
  KO_PIPELINE_COMPUTE = 2,
};

struct ko_pipeline {
  vk_object_base base;
  ko_pipeline_kind kind;
  ko_cs cs;
  ko_suballoc_bo bo;
  uint32_t active_stages;
  uint32_t active_desc_sets;
  // Dynamic groups the pipeline prebuilt (bit k: group 19 + k) and their
  // streams.
  uint32_t set_state_mask;
  ko_draw_state dynamic_state[KO_DYNAMIC_GROUP_COUNT];
  // Dynamic states the prebuilt groups fix.
  vk_gfx_state_set static_state_mask;
  bool raster_order_color;
  bool raster_order_depth;
  struct {
    bool sysmem_single_prim_mode;
    ko_draw_state state_gmem; // group 18
  } prim_order;
  ko_draw_state load_state; // descriptor prefetch
  ko_shader *shaders[KO_STAGE_SLOT_COUNT];
  ko_program_state program;
  uint8_t tess_flags; // bit 1: the pipeline tessellates
  uint32_t lrz_blend_status;
  bool lrz_blend_valid;
  ko_bandwidth bandwidth;
  bool bandwidth_valid;
  bool fs_skip; // the fragment stage may be skipped
  bool fs_skip_valid;
  // Suballocations of imported libraries whose streams this pipeline
  // addresses, one reference each.
  ko_bo **library_bos;
  uint32_t library_bo_count;
  // The executables in creation order and the allocation context of their
  // records and texts, recorded by creations that capture text (the others
  // read their shaders' variants when asked).
  void *executables_ctx;
  util_dynarray executables;
};

VK_DEFINE_NONDISP_HANDLE_CASTS(ko_pipeline, base, VkPipeline, VK_OBJECT_TYPE_PIPELINE)

struct ko_graphics_pipeline {
  ko_pipeline base;
  vk_dynamic_graphics_state dynamic_state;
  vk_sample_locations_state sample_locations;
  uint32_t feedback_loops;
  bool feedback_loop_may_involve_textures;
};

// Dynamic-descriptor offsets of the program into the stage's constants (or
// its driver UBO); nothing without a variant.
void ko6_emit_dynamic_offset(ko_cs *cs, const qsc_shader_variant *v, const ko_shader *shader,
                             const ko_program_state *program);

// The common render-pass and multiview state of a pass's subpass: colour
// formats and the attachment mask (colours 0-7, depth 0x100, stencil 0x200).
void ko_fill_render_pass_state(vk_render_pass_state *rp, vk_multiview_state *mv, const ko_render_pass *pass,
                               const ko_subpass *subpass);
