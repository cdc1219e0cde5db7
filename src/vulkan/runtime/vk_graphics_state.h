// Normalized graphics pipeline state, built from a create info and its
// libraries, and the dynamic state a command buffer carries between draws.
// Both are indexed by one enumeration of individually settable states.
#pragma once

#include <cstdint>
#include <cstring>

#include <vulkan/vulkan_core.h>

#include "vulkan/runtime/vk_sampler.h"

// Keeps graphics state in two shapes that share the vk_gfx_state numbering.
// vk_graphics_pipeline_state points at one sub-state struct per group and marks its dynamic states
// in a bit set, while vk_dynamic_graphics_state holds nearly everything by value, with set and
// dirty bits beside it. A pipeline state is filled from a create info, can be merged with or
// copied from another, and is then turned into dynamic values by vk_dynamic_graphics_state_fill.
// The vk_cmd_set functions take a command buffer and single states or a whole dynamic state.
struct vk_device;
struct vk_command_buffer;

// Each value is a bit number in vk_gfx_state_set, so values must stay dense and start at 0. There
// are 65 states, 0 to 64, and GFX_STATE_COUNT must stay last to keep the count right.
enum vk_gfx_state : uint32_t {
  GFX_STATE_VERTEX_INPUT,
  GFX_STATE_VERTEX_BINDINGS_VALID,
  GFX_STATE_VERTEX_BINDING_STRIDES,
  GFX_STATE_PRIMITIVE_TOPOLOGY,
  GFX_STATE_PRIMITIVE_RESTART_ENABLE,
  GFX_STATE_PRIMITIVE_RESTART_INDEX,
  GFX_STATE_PATCH_CONTROL_POINTS,
  GFX_STATE_TESS_DOMAIN_ORIGIN,
  GFX_STATE_VIEWPORT_COUNT,
  GFX_STATE_VIEWPORTS,
  GFX_STATE_SCISSOR_COUNT,
  GFX_STATE_SCISSORS,
  GFX_STATE_DEPTH_CLIP_NEGATIVE_ONE_TO_ONE,
  GFX_STATE_DEPTH_CLAMP_RANGE,
  GFX_STATE_DISCARD_RECTANGLES,
  GFX_STATE_DISCARD_RECTANGLE_MODE,
  GFX_STATE_DISCARD_RECTANGLE_ENABLE,
  GFX_STATE_RASTERIZER_DISCARD_ENABLE,
  GFX_STATE_DEPTH_CLAMP_ENABLE,
  GFX_STATE_DEPTH_CLIP_ENABLE,
  GFX_STATE_POLYGON_MODE,
  GFX_STATE_CULL_MODE,
  GFX_STATE_FRONT_FACE,
  GFX_STATE_CONSERVATIVE_MODE,
  GFX_STATE_EXTRA_OVERESTIMATION_SIZE,
  GFX_STATE_RASTERIZATION_ORDER,
  GFX_STATE_PROVOKING_VERTEX,
  GFX_STATE_RASTERIZATION_STREAM,
  GFX_STATE_DEPTH_BIAS_ENABLE,
  GFX_STATE_DEPTH_BIAS_FACTORS,
  GFX_STATE_LINE_WIDTH,
  GFX_STATE_LINE_MODE,
  GFX_STATE_LINE_STIPPLE_ENABLE,
  GFX_STATE_LINE_STIPPLE,
  GFX_STATE_FRAGMENT_SHADING_RATE,
  GFX_STATE_RASTERIZATION_SAMPLES,
  GFX_STATE_SAMPLE_MASK,
  GFX_STATE_ALPHA_TO_COVERAGE_ENABLE,
  GFX_STATE_ALPHA_TO_ONE_ENABLE,
  GFX_STATE_SAMPLE_LOCATIONS_ENABLE,
  GFX_STATE_SAMPLE_LOCATIONS,
  GFX_STATE_DEPTH_TEST_ENABLE,
  GFX_STATE_DEPTH_WRITE_ENABLE,
  GFX_STATE_DEPTH_COMPARE_OP,
  GFX_STATE_DEPTH_BOUNDS_TEST_ENABLE,
  GFX_STATE_DEPTH_BOUNDS,
  GFX_STATE_STENCIL_TEST_ENABLE,
  GFX_STATE_STENCIL_OP,
  GFX_STATE_STENCIL_COMPARE_MASK,
  GFX_STATE_STENCIL_WRITE_MASK,
  GFX_STATE_STENCIL_REFERENCE,
  GFX_STATE_LOGIC_OP_ENABLE,
  GFX_STATE_LOGIC_OP,
  GFX_STATE_BLEND_ATTACHMENT_COUNT,
  GFX_STATE_COLOR_WRITE_ENABLES,
  GFX_STATE_BLEND_ENABLES,
  GFX_STATE_BLEND_EQUATIONS,
  GFX_STATE_COLOR_WRITE_MASKS,
  GFX_STATE_BLEND_CONSTANTS,
  GFX_STATE_VIEW_MASK,
  GFX_STATE_RP_ATTACHMENTS,
  GFX_STATE_FEEDBACK_LOOP_ENABLE,
  GFX_STATE_COLOR_ATTACHMENT_MAP,
  GFX_STATE_INPUT_ATTACHMENT_MAP,
  GFX_STATE_BLEND_ADVANCED,
  GFX_STATE_COUNT,
};

// 65 states need three 32-bit words, which leaves room up to 96. Past that this must grow, and
// vk_gfx_is_empty must change with it because it names the words one by one.
#define GFX_STATE_WORDS 3

// A set of graphics states: bit i of word i / 32.
struct vk_gfx_state_set {
  uint32_t w[GFX_STATE_WORDS];
};

// State 37 is bit 5 of word 1, and state 64 is bit 0 of word 2. The index is not checked, so it
// must be below 96.
static inline bool vk_gfx_test(const vk_gfx_state_set &s, uint32_t i) { return (s.w[i / 32] >> (i % 32)) & 1; }
// The shifted one is unsigned, which keeps bit 31 well defined.
static inline void vk_gfx_set(vk_gfx_state_set &s, uint32_t i) { s.w[i / 32] |= 1u << (i % 32); }
static inline void vk_gfx_clear(vk_gfx_state_set &s, uint32_t i) { s.w[i / 32] &= ~(1u << (i % 32)); }
static inline void vk_gfx_zero(vk_gfx_state_set &s) { memset(&s, 0, sizeof(s)); }
static inline bool vk_gfx_is_empty(const vk_gfx_state_set &s) { return !(s.w[0] | s.w[1] | s.w[2]); }

// State groups: the sub-state that stores each state.
enum vk_gfx_group : uint32_t {
  // Each group is a bit of its own, so groups can be ORed into the mask that
  // get_dynamic_state_groups takes.
  VK_GFX_GROUP_VERTEX_INPUT = 0x1,
  VK_GFX_GROUP_INPUT_ASSEMBLY = 0x2,
  VK_GFX_GROUP_TESSELLATION = 0x4,
  VK_GFX_GROUP_VIEWPORT = 0x8,
  VK_GFX_GROUP_DISCARD_RECTANGLES = 0x10,
  VK_GFX_GROUP_RASTERIZATION = 0x20,
  VK_GFX_GROUP_FRAGMENT_SHADING_RATE = 0x40,
  VK_GFX_GROUP_MULTISAMPLE = 0x80,
  VK_GFX_GROUP_DEPTH_STENCIL = 0x100,
  VK_GFX_GROUP_COLOR_BLEND = 0x200,
  VK_GFX_GROUP_INPUT_ATTACHMENT_MAP = 0x400,
  VK_GFX_GROUP_COLOR_ATTACHMENT_MAP = 0x800,
  VK_GFX_GROUP_RENDER_PASS = 0x1000,
  VK_GFX_GROUP_MULTIVIEW = 0x2000,
};

void get_dynamic_state_groups(vk_gfx_state_set *states, uint32_t groups);

// These limits size the arrays below. The 32-bit valid masks have just enough bits for 32 bindings
// and 32 attributes, so a larger limit needs wider masks too.
#define VK_MAX_VERTEX_BINDINGS_ZUNA 32
#define VK_MAX_VERTEX_ATTRIBUTES_ZUNA 32
#define VK_MAX_VIEWPORTS_ZUNA 16
#define VK_MAX_DISCARD_RECTANGLES_ZUNA 8
// Eight also matches the 8-bit color_write_enables and the 0xff color mask below. Raising it would
// run into the depth bit at 0x100.
#define VK_MAX_COLOR_ATTACHMENTS_ZUNA 8

// Depth and stencil sit directly above the eight color bits. Color attachments 0 and 2 with depth
// give 0x1 | 0x4 | 0x100 = 0x105.
#define VK_RP_ATTACHMENT_DEPTH_BIT_ZUNA 0x100u
#define VK_RP_ATTACHMENT_STENCIL_BIT_ZUNA 0x200u
#define VK_RP_ATTACHMENT_ALL_COLOR_BITS_ZUNA 0xffu
// Attachments not known yet (a library without the fragment-output part).
#define VK_RP_ATTACHMENT_INFO_INVALID_ZUNA 0xffffu
// Fits the uint8_t attachment maps and stays distinct from VK_ATTACHMENT_UNUSED, which becomes
// 0xff when stored in eight bits.
#define VK_ATTACHMENT_NO_INDEX_ZUNA 0xfeu

struct vk_vertex_input_state {
  uint32_t bindings_valid;
  struct {
    // Holds at most 65535, though Vulkan passes strides in wider types.
    uint16_t stride;
    uint16_t input_rate;
    uint32_t divisor;
  } bindings[VK_MAX_VERTEX_BINDINGS_ZUNA];
  uint32_t attributes_valid;
  struct {
    uint32_t binding;
    uint32_t format;
    uint32_t offset;
  } attributes[VK_MAX_VERTEX_ATTRIBUTES_ZUNA];
};

struct vk_input_assembly_state {
  uint8_t primitive_topology;
  bool primitive_restart_enable;
  // Has its own state, apart from the enable, because Vulkan derives it from the type of the bound
  // index buffer and not from the pipeline.
  uint32_t primitive_restart_index;
};

struct vk_tessellation_state {
  uint8_t patch_control_points;
  uint8_t domain_origin;
};

struct vk_viewport_state {
  bool depth_clip_negative_one_to_one;
  uint32_t depth_clamp_mode;
  // Vulkan reads this range only when the clamp mode is the user-defined one.
  VkDepthClampRangeEXT depth_clamp_range;
  // The counts are states separate from the arrays, so either can be dynamic while the other is
  // static. Neither count may exceed 16.
  uint8_t viewport_count;
  uint8_t scissor_count;
  VkViewport viewports[VK_MAX_VIEWPORTS_ZUNA];
  VkRect2D scissors[VK_MAX_VIEWPORTS_ZUNA];
};

struct vk_discard_rectangle_state {
  uint32_t mode;
  uint32_t rectangle_count;
  VkRect2D rectangles[VK_MAX_DISCARD_RECTANGLES_ZUNA];
};

// Vulkan clips exactly when depth clamping is off unless the clip enable is given explicitly. The
// third value keeps that dependence open, since depth_clamp_enable may itself be dynamic and
// unknown when the pipeline is built.
enum vk_depth_clip_enable_mode : uint8_t {
  VK_DEPTH_CLIP_ENABLE_FALSE = 0,
  VK_DEPTH_CLIP_ENABLE_TRUE = 1,
  VK_DEPTH_CLIP_ENABLE_NOT_CLAMP = 2,
};

struct vk_rasterization_state {
  bool rasterizer_discard_enable;
  bool depth_clamp_enable;
  // Holds a vk_depth_clip_enable_mode. Do not read it as a bool, because NOT_CLAMP is 2 and would
  // count as true whatever the clamp setting is.
  uint8_t depth_clip_enable;
  uint32_t polygon_mode;
  uint32_t cull_mode;
  uint32_t front_face;
  uint32_t conservative_mode;
  float extra_primitive_overestimation_size;
  uint32_t rasterization_order;
  uint32_t provoking_vertex;
  uint32_t rasterization_stream;
  // The enable and the factors are two different states, so one can change without the other.
  struct {
    bool enable;
    float constant_factor;
    float clamp;
    float slope_factor;
    uint32_t representation;
    bool exact;
  } depth_bias;
  struct {
    float width;
    uint32_t mode;
    struct {
      bool enable;
      uint32_t factor;
      uint16_t pattern;
    } stipple;
  } line;
};

struct vk_fragment_shading_rate_state {
  VkExtent2D fragment_size;
  // In Vulkan, entry 0 combines the pipeline rate with the primitive rate, and entry 1 combines
  // that result with the attachment rate.
  uint32_t combiner_ops[2];
};

struct vk_multisample_state {
  uint32_t rasterization_samples;
  bool sample_shading_enable;
  float min_sample_shading;
  // One bit per sample, enough for 16 samples, where Vulkan passes the mask in 32-bit words.
  uint16_t sample_mask;
  bool alpha_to_coverage_enable;
  bool alpha_to_one_enable;
  bool sample_locations_enable;
  // A pointer, so assigning this struct copies the address and not the locations. The target must
  // live as long as the state.
  const vk_sample_locations_state *sample_locations;
};

struct vk_stencil_test_face_state {
  struct {
    uint8_t fail;
    uint8_t pass;
    uint8_t depth_fail;
    uint8_t compare;
  } op;
  // Eight bits are enough for the masks and the reference because Vulkan's stencil formats have at
  // most eight stencil bits.
  uint8_t compare_mask;
  uint8_t write_mask;
  uint8_t reference;
};

struct vk_depth_stencil_state {
  struct {
    bool test_enable;
    bool write_enable;
    uint32_t compare_op;
    struct {
      bool enable;
      float min;
      float max;
    } bounds_test;
  } depth;
  struct {
    bool test_enable;
    // Has no field in VkPipelineDepthStencilStateCreateInfo and no vk_gfx_state of its own, unlike
    // the depth write enable.
    bool write_enable;
    vk_stencil_test_face_state front;
    vk_stencil_test_face_state back;
  } stencil;
};

struct vk_color_blend_attachment_state {
  bool blend_enable;
  uint8_t src_color_blend_factor;
  uint8_t dst_color_blend_factor;
  uint8_t src_alpha_blend_factor;
  uint8_t dst_alpha_blend_factor;
  uint8_t write_mask;
  // The blend ops need 32 bits, since the advanced ones start at 1000148000. The factors and the
  // write mask fit in eight.
  uint32_t color_blend_op;
  uint32_t alpha_blend_op;
  // From here to clamp_results are the parameters of advanced blending, tracked as
  // GFX_STATE_BLEND_ADVANCED apart from the ordinary equation.
  bool src_premultiplied;
  bool dst_premultiplied;
  uint32_t blend_overlap;
  bool clamp_results;
};

struct vk_color_blend_state {
  bool logic_op_enable;
  uint8_t logic_op;
  uint8_t attachment_count;
  // One bit per color attachment, separate from each attachment's write_mask, which selects
  // components.
  uint8_t color_write_enables;
  vk_color_blend_attachment_state attachments[VK_MAX_COLOR_ATTACHMENTS_ZUNA];
  float blend_constants[4];
};

struct vk_input_attachment_index_state {
  uint8_t color_map[VK_MAX_COLOR_ATTACHMENTS_ZUNA];
  uint8_t color_attachment_count;
  uint8_t depth_att;
  uint8_t stencil_att;
};

struct vk_color_attachment_location_state {
  uint8_t color_map[VK_MAX_COLOR_ATTACHMENTS_ZUNA];
};

struct vk_render_pass_state {
  // A mask of the VK_RP_ATTACHMENT bits, or the invalid value 0xffff, which must be tested for
  // before single bits are read.
  uint32_t attachments;
  uint8_t color_attachment_count;
  uint32_t color_attachment_formats[VK_MAX_COLOR_ATTACHMENTS_ZUNA];
  uint32_t depth_attachment_format;
  uint32_t stencil_attachment_format;
  uint8_t color_attachment_samples[VK_MAX_COLOR_ATTACHMENTS_ZUNA];
  uint8_t depth_stencil_attachment_samples;
  bool custom_resolve;
};

struct vk_multiview_state {
  // One bit per view. In Vulkan, zero means multiview is off.
  uint32_t view_mask;
};

struct vk_graphics_pipeline_state {
  // States whose bit is set come from the command buffer, so their values in the sub-states below
  // must not be relied on.
  vk_gfx_state_set dynamic;
  VkShaderStageFlags shader_stages;
  uint64_t pipeline_flags;
  bool api_feedback_loop;
  uint32_t raster_order_access;

  // The sub-states are const and only pointed to. Their memory is the storage block or an
  // allocation handed out through alloc_ptr_out, and it must outlive this struct.
  const vk_vertex_input_state *vi;
  const vk_input_assembly_state *ia;
  const vk_tessellation_state *ts;
  const vk_viewport_state *vp;
  const vk_discard_rectangle_state *dr;
  const vk_rasterization_state *rs;
  const vk_fragment_shading_rate_state *fsr;
  const vk_multisample_state *ms;
  const vk_depth_stencil_state *ds;
  const vk_color_blend_state *cb;
  const vk_input_attachment_index_state *ial;
  const vk_color_attachment_location_state *cal;
  const vk_multiview_state *mv;
  const vk_render_pass_state *rp;
};

// Has one member for each sub-state pointer above, plus the sample locations that
// vk_multisample_state only points to. A caller that keeps this block avoids separate allocations
// but must keep it alive as long as the state.
struct vk_graphics_pipeline_state_storage {
  vk_vertex_input_state vi;
  vk_input_assembly_state ia;
  vk_tessellation_state ts;
  vk_viewport_state vp;
  vk_discard_rectangle_state dr;
  vk_rasterization_state rs;
  vk_fragment_shading_rate_state fsr;
  vk_multisample_state ms;
  vk_sample_locations_state ms_sample_locations;
  vk_depth_stencil_state ds;
  vk_color_blend_state cb;
  vk_input_attachment_index_state ial;
  vk_color_attachment_location_state cal;
  vk_multiview_state mv;
  vk_render_pass_state rp;
};

void vk_get_dynamic_graphics_states(vk_gfx_state_set *dynamic, const VkPipelineDynamicStateCreateInfo *info,
                                    const vk_device *device);

// Sub-states can live in the caller's storage or in memory returned through alloc_ptr_out, which
// the caller then has to free with a matching allocator.
VkResult vk_graphics_pipeline_state_fill(const vk_device *device, vk_graphics_pipeline_state *state,
                                         const VkGraphicsPipelineCreateInfo *info,
                                         const vk_multiview_state *driver_mv, const vk_render_pass_state *driver_rp,
                                         uint64_t driver_rp_flags, vk_graphics_pipeline_state_storage *storage,
                                         const VkAllocationCallbacks *alloc, VkSystemAllocationScope scope,
                                         void **alloc_ptr_out);

vk_graphics_pipeline_state *vk_graphics_pipeline_state_merge(vk_graphics_pipeline_state *dst,
                                                             const vk_graphics_pipeline_state *src);

VkResult vk_graphics_pipeline_state_copy(const vk_device *device, vk_graphics_pipeline_state *dst,
                                         const vk_graphics_pipeline_state *src, const VkAllocationCallbacks *alloc,
                                         VkSystemAllocationScope scope, void **alloc_ptr_out);

void vk_graphics_pipeline_get_state(const vk_graphics_pipeline_state *state, vk_gfx_state_set *set_state_out);

// Dynamic state of a command buffer (or the static values of a pipeline).
struct vk_dynamic_graphics_state {
  // This and multisample.sample_locations are pointers, while the rest is held by value. A plain
  // struct assignment would make two states share both targets, which is why
  // vk_dynamic_graphics_state_copy exists.
  vk_vertex_input_state *vertex_input;
  uint32_t vertex_bindings_valid;
  // Kept apart from vertex_input because strides can be set without replacing the whole vertex
  // layout.
  uint16_t vertex_binding_strides[VK_MAX_VERTEX_BINDINGS_ZUNA];
  vk_input_assembly_state input_assembly;
  vk_tessellation_state tessellation;
  vk_viewport_state viewport;
  struct {
    bool enable;
    uint32_t mode;
    VkRect2D rectangles[VK_MAX_DISCARD_RECTANGLES_ZUNA];
    uint32_t rectangle_count;
  } discard;
  vk_rasterization_state rasterization;
  vk_fragment_shading_rate_state shading_rate;
  // Leaves out the sample shading fields of vk_multisample_state, as no vk_gfx_state covers them.
  struct {
    uint32_t rasterization_samples;
    uint16_t sample_mask;
    bool alpha_to_coverage_enable;
    bool alpha_to_one_enable;
    bool sample_locations_enable;
    vk_sample_locations_state *sample_locations;
  } multisample;
  vk_depth_stencil_state depth_stencil;
  vk_color_blend_state color_blend;
  // Only the attachment mask is kept here. Formats and sample counts stay with the pipeline's
  // vk_render_pass_state.
  struct {
    uint32_t attachments;
  } render_pass;
  uint32_t view_mask;
  uint32_t feedback_loops;
  uint32_t raster_order_access;
  vk_input_attachment_index_state input_attachment_map;
  vk_color_attachment_location_state color_attachment_map;
  // Both sets use vk_gfx_state bit numbers. They are separate so that a state can remain set after
  // its dirty bit has been cleared.
  vk_gfx_state_set set_bits;
  vk_gfx_state_set dirty_bits;
};

extern const vk_dynamic_graphics_state vk_default_dynamic_graphics_state;

void vk_dynamic_graphics_state_init(vk_dynamic_graphics_state *dyn);
void vk_dynamic_graphics_state_clear(vk_dynamic_graphics_state *dyn);
void vk_dynamic_graphics_state_fill(vk_dynamic_graphics_state *dyn, const vk_graphics_pipeline_state *p);
void vk_dynamic_graphics_state_copy(vk_dynamic_graphics_state *dst, const vk_dynamic_graphics_state *src);

void vk_cmd_set_dynamic_graphics_state(vk_command_buffer *cmd, const vk_dynamic_graphics_state *state);
// The strides arrive as 64-bit values but are stored in 16 bits, and first_binding + binding_count
// must not exceed 32.
void vk_cmd_set_vertex_binding_strides(vk_command_buffer *cmd, uint32_t first_binding, uint32_t binding_count,
                                       const VkDeviceSize *strides);
// In Vulkan the restart index is the largest value of the index type, 0xffff for 16-bit and
// 0xffffffff for 32-bit indices, so the type determines GFX_STATE_PRIMITIVE_RESTART_INDEX.
void vk_cmd_set_index_buffer_type(vk_command_buffer *cmd, VkIndexType type);
void vk_cmd_set_cb_attachment_count(vk_command_buffer *cmd, uint32_t attachment_count);
void vk_cmd_set_rp_attachments(vk_command_buffer *cmd, uint32_t attachments);
void vk_cmd_set_rendering_attachment_locations(vk_command_buffer *cmd, const VkRenderingAttachmentLocationInfo *info);

// Dynamic-rendering description of a pipeline create info.
const VkPipelineRenderingCreateInfo *vk_get_pipeline_rendering_create_info(const VkGraphicsPipelineCreateInfo *info);
const VkRenderingInputAttachmentIndexInfo *
vk_get_pipeline_rendering_ial_info(const VkGraphicsPipelineCreateInfo *info);
uint64_t vk_get_pipeline_rendering_flags(const VkGraphicsPipelineCreateInfo *info);
const VkAttachmentSampleCountInfoAMD *vk_get_pipeline_sample_count_info_amd(const VkGraphicsPipelineCreateInfo *info);
