// The fixed-function state emitters draws and graphics pipeline creation
// share: viewports and scissors (with their density-map forms), vertex
// input, rasterizer, depth and stencil, blend, sample locations, shading
// rate and the tessellation constants. Each writes exactly the dwords its
// size function (or the fixed size given here) says.
#pragma once

#include <atomic>
#include <cstdint>

#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "vulkan/runtime/vk_graphics_state.h"
#include "zelphi/vulkan/ko_fdm.h"

struct ko_device;

// Viewports: transforms, a scissor around each, depth clamp ranges and the
// guard band, in one register bunch.
template <chip CHIP>
uint32_t ko6_viewport_size(ko_device *dev, const vk_viewport_state *vp, const vk_rasterization_state *rs);
template <chip CHIP> uint32_t ko6_scissor_size(ko_device *dev, const vk_viewport_state *vp);
template <chip CHIP> void ko6_emit_viewport(ko_cs *cs, const vk_viewport_state *vp, const vk_rasterization_state *rs);
template <chip CHIP> void ko6_emit_scissor(ko_cs *cs, const vk_viewport_state *vp);

// Indexed by chip - 6, for code that is not a template over the generation.
using ko6_viewport_size_fn = uint32_t (*)(ko_device *, const vk_viewport_state *, const vk_rasterization_state *);
using ko6_scissor_size_fn = uint32_t (*)(ko_device *, const vk_viewport_state *);
using ko6_emit_viewport_fn = void (*)(ko_cs *, const vk_viewport_state *, const vk_rasterization_state *);
using ko6_emit_scissor_fn = void (*)(ko_cs *, const vk_viewport_state *);
extern const ko6_viewport_size_fn ko6_viewport_size_table[3];
extern const ko6_scissor_size_fn ko6_scissor_size_table[3];
extern const ko6_emit_viewport_fn ko6_emit_viewport_table[3];
extern const ko6_emit_scissor_fn ko6_emit_scissor_table[3];

// The payload of the viewport and scissor patchpoints.
struct fdm_viewport_payload {
  vk_viewport_state vp;
  vk_rasterization_state rs; // zero for scissors
  bool share_scale;          // every entry uses view 0's bin parameters
  bool replicate_viewport_0; // every entry derives from entry 0
  bool custom_resolve;       // recorded in a custom-resolve subpass
};

// Density-map forms: make cs a sub-stream of the pool of the right size and
// record a patchpoint in it. The caller has put the pool into writeable mode.
void ko6_emit_viewport_fdm(ko_cs *cs, ko_cmd_buffer *cmd, const vk_viewport_state *vp,
                           const vk_rasterization_state *rs);
void ko6_emit_scissor_fdm(ko_cs *cs, ko_cmd_buffer *cmd, const vk_viewport_state *vp);
void fdm_apply_viewports(ko_cmd_buffer *cmd, ko_cs *cs, void *payload, VkOffset2D bin_origin,
                         const VkOffset2D *view_hw_offsets, uint32_t views, const ko_tile_config *tile,
                         const VkRect2D *view_bins, bool binning);
void fdm_apply_scissors(ko_cmd_buffer *cmd, ko_cs *cs, void *payload, VkOffset2D bin_origin,
                        const VkOffset2D *view_hw_offsets, uint32_t views, const ko_tile_config *tile,
                        const VkRect2D *view_bins, bool binning);

// Vertex fetch decode for the vertex shader's `inputs` slots: 2 x inputs + 1
// dwords, none when it has no inputs.
template <chip CHIP> void ko6_emit_vertex_input(ko_cs *cs, const vk_vertex_input_state *vi, uint32_t inputs);

// Rasterizer group, at most 30 dwords (A6XX 15, 17 on the 702, 23 with the
// legacy shading-rate registers).
constexpr uint32_t KO6_RAST_MAX_SIZE = 30;
template <chip CHIP>
void ko6_emit_rast(ko_cs *cs, const vk_rasterization_state *rs, const vk_viewport_state *vp, bool multiview,
                   bool per_view_viewport, bool fs_disabled);

// Stencil group (10 dwords) and depth group (7 dwords). The stencil
// emitter is named apart from the tessellation-evaluation stage's ko6_emit_ds.
constexpr uint32_t KO6_DS_SIZE = 10;
constexpr uint32_t KO6_RB_DEPTH_CNTL_SIZE = 7;
template <chip CHIP>
void ko6_emit_depth_stencil(ko_cs *cs, const vk_depth_stencil_state *ds, const vk_render_pass_state *rp);
template <chip CHIP>
void ko6_emit_rb_depth_cntl(ko_cs *cs, const vk_depth_stencil_state *ds, const vk_render_pass_state *rp,
                            const vk_rasterization_state *rs);

// Blend group: 8 + 3 x locations dwords (A8XX 8 + 5 x locations).
constexpr uint32_t KO6_BLEND_MAX_SIZE = 8 + 5 * 8;
template <chip CHIP>
void ko6_emit_blend(ko_cs *cs, const vk_color_blend_state *cb,
                    const vk_color_attachment_location_state *cal, const vk_render_pass_state *rp,
                    bool alpha_to_coverage, bool alpha_to_one, uint32_t sample_mask);
// 0: the colour output overwrites every attachment whole; 1: it reads or
// keeps part of them; 2: nothing is written.
uint32_t ko6_calc_blend_lrz(const vk_color_blend_state *cb, const vk_render_pass_state *rp);
void ko_calc_bandwidth(ko_bandwidth *bw, const vk_color_blend_state *cb, const vk_render_pass_state *rp);

struct ko6_rop {
  static const uint8_t lookup[16];
};
struct ko6_blend_factor {
  static const uint8_t lookup[19];
};

// Sample locations (at most 15 dwords; disabled 6, A8XX 4) and the shading
// rate (A7XX, A8XX; 6 dwords).
constexpr uint32_t KO6_SAMPLE_LOCATIONS_MAX_SIZE = 15;
constexpr uint32_t KO6_SHADING_RATE_SIZE = 6;
template <chip CHIP>
void ko6_emit_sample_locations(ko_cs *cs, bool enable, const vk_sample_locations_state *sl);
template <chip CHIP>
void ko6_emit_fragment_shading_rate(ko_cs *cs, const vk_fragment_shading_rate_state *fsr, bool att, bool prim,
                                    bool forced);

// Tessellation: the primitive parameters of the vertex and
// tessellation-control stages, the patch size and its limit. Sets the
// recording error and writes nothing when the device's "tess" buffer
// cannot be made.
constexpr uint32_t KO6_PATCH_CONTROL_POINTS_SIZE = 24;
constexpr uint32_t KO6_PATCH_CONTROL_POINTS_PREAMBLE_SIZE = 36;
enum ko_geom_consts_type : uint32_t {
  KO_GEOM_CONSTS_PRIMITIVE_MAP = 0,
  KO_GEOM_CONSTS_PRIMITIVE_PARAM = 1,
};
template <chip CHIP>
void ko6_emit_patch_control_points(ko_cs *cs, ko_cmd_buffer *cmd, const ko_shader *vs, const ko_shader *tcs,
                                   const ko_shader *tes, const ko_program_state *program, uint32_t patch_control_points);
// The same for pipeline creation: false, with nothing written, when the
// "tess" buffer cannot be made.
template <chip CHIP>
bool ko6_emit_patch_control_points(ko_cs *cs, ko_device *dev, const ko_shader *vs, const ko_shader *tcs,
                                   const ko_shader *tes, const ko_program_state *program, uint32_t patch_control_points);
void ko6_emit_const(ko_cs *cs, ko_geom_consts_type type, const qsc_const_state *layout,
                    uint32_t constlen, uint32_t state_block, uint32_t dwords, const uint32_t *data);
// The device's "tess" buffer, made on first use; null when that fails.
template <chip CHIP> ko_bo *ko_get_tess_bo(ko_device *dev);
// The per-vertex output size of a vertex or tessellation-control variant.
uint32_t ko6_variant_output_size(const qsc_shader_variant *v);
