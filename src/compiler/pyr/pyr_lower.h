// Lowering passes that rewrite one kind of construct into what later passes,
// the back end or the hardware accept. Each returns whether it changed
// anything and reports the analyses it keeps per body with pyr_progress.
#pragma once

#include "compiler/pyr/pyr_builder.h"

struct hash_table;

// --- System values, subgroups and helper invocations -----------------------

// System-value variables become system-value intrinsics; the variables are
// unlinked from the shader.
bool pyr_lower_system_values(pyr_shader *shader);
// A 1-bit value true in helper invocations, from the input sample mask.
pyr_def *pyr_build_lowered_load_helper_invocation(pyr_builder *b);

struct pyr_lower_compute_system_values_options {
  union {
    struct {
      uint16_t base_global_id_present : 1;
      uint16_t base_workgroup_id_present : 1;
      uint16_t global_size_present : 1;
      uint16_t quad_derivative_id_shuffle : 1;
      uint16_t local_index_from_id : 1;
      uint16_t local_id_from_index : 1;
      uint16_t workgroup_id_from_index : 1;
      uint16_t global_id_32bit : 1;
      uint16_t workgroup_id_1d_shortcut : 1;
    };
    uint16_t flags;
  };
  uint32_t known_num_workgroups[3]; // 0: not known
};
bool pyr_lower_compute_system_values(pyr_shader *shader,
                                     const pyr_lower_compute_system_values_options *options);

enum pyr_lower_subgroups_flag : uint32_t {
  pyr_lower_to_scalar = 1u << 0,
  pyr_lower_vote_to_ballot = 1u << 1,
  pyr_lower_vote_trivial = 1u << 2,
  pyr_lower_vote_feq = 1u << 3,
  pyr_lower_vote_ieq = 1u << 4,
  pyr_lower_vote_bool_eq = 1u << 5,
  pyr_lower_first_invocation_to_ballot = 1u << 6,
  pyr_lower_read_first_invocation = 1u << 7,
  pyr_lower_subgroup_masks = 1u << 8,
  pyr_lower_relative_shuffle = 1u << 9,
  pyr_lower_shuffle_to_32bit = 1u << 10,
  pyr_lower_shuffle_to_swizzle = 1u << 11,
  pyr_lower_shuffle = 1u << 12,
  pyr_lower_quad = 1u << 13,
  pyr_lower_quad_broadcast_dynamic = 1u << 14,
  pyr_lower_quad_broadcast_dynamic_to_const = 1u << 15,
  pyr_lower_quad_vote = 1u << 16,
  pyr_lower_elect = 1u << 17,
  pyr_lower_read_invocation_to_cond = 1u << 18,
  pyr_lower_rotate_to_shuffle = 1u << 19,
  pyr_lower_rotate_clustered_to_shuffle = 1u << 20,
  pyr_lower_ballot_bit_count_to_mbcnt = 1u << 21,
  pyr_lower_inverse_ballot = 1u << 22,
  pyr_lower_reduce = 1u << 23,
  pyr_lower_boolean_reduce = 1u << 24,
  pyr_lower_boolean_shuffle = 1u << 25,
};
struct pyr_lower_subgroups_options {
  bool (*filter)(const pyr_instr *instr, const void *data); // none: every intrinsic
  const void *filter_data;
  uint8_t subgroup_size; // 0: not fixed when compiling
  uint8_t ballot_bit_size;
  uint8_t ballot_components;
  uint32_t flags; // pyr_lower_subgroups_flag
};
bool pyr_lower_subgroups(pyr_shader *shader, const pyr_lower_subgroups_options *options);

// The third tessellation coordinate from the first two.
bool pyr_lower_tess_coord_z(pyr_shader *shader, bool triangles);
// View-index variables read the device index.
bool pyr_lower_view_index_to_device_index(pyr_shader *shader);
// Fragment system values the hardware delivers as interpolated inputs.
enum pyr_lower_sysvals_to_varyings_flag : uint8_t {
  pyr_sysval_varying_frag_coord = 1,
  pyr_sysval_varying_front_face = 2,
  pyr_sysval_varying_point_coord = 4,
  pyr_sysval_varying_layer_id = 8,
  pyr_sysval_varying_view_index = 16,
  pyr_sysval_varying_primitive_id = 32,
};
struct pyr_lower_sysvals_to_varyings_options {
  uint8_t flags; // pyr_lower_sysvals_to_varyings_flag
};
bool pyr_lower_sysvals_to_varyings(pyr_shader *shader,
                                   const pyr_lower_sysvals_to_varyings_options *options);

// is_helper_invocation answered from a local that demotes set.
bool pyr_lower_is_helper_invocation(pyr_shader *shader);

// --- end of system values, subgroups and helper invocations ----------------

// --- Textures, images and framebuffer reads -------------------------------

// How a lookup's result is packed (texture lowering's packing callback).
enum pyr_tex_packing : uint32_t {
  pyr_tex_packing_none = 0,
  pyr_tex_packing_16 = 1, // 16-bit channels two to a 32-bit word
  pyr_tex_packing_8 = 2,  // four 8-bit unorm channels in one word
};

struct pyr_lower_tex_options {
  uint32_t project_dims; // bit per sampler dimension
  bool project_arrays;
  bool offset_txf;
  bool offset_rect;
  pyr_instr_filter_cb offset_filter;
  bool rect_to_2d;
  bool one_d_to_2d;
  bool one_d_shadow_to_2d;
  // YUV plane layouts, by texture binding.
  uint32_t planes_y_uv, planes_y_vu, planes_y_u_v, planes_y_xuxv, planes_y_xvxu, planes_xy_uxvx,
      planes_xy_vxux, plane_vuya, plane_vuyx, plane_yuvx, plane_vyux, plane_vuyx_alt, plane_uyva;
  uint32_t yuv_10bit, yuv_12bit, yuv_bt709, yuv_bt2020, yuv_full_range;
  uint32_t clamp_s, clamp_t, clamp_r; // by sampler index
  uint32_t result_swizzle_mask;
  uint8_t result_swizzles[32][4]; // by texture index; 4 zero, 5 and up one
  float plane_scale[32];          // by texture index; 0: none
  uint32_t srgb_decode_mask;
  bool txd_cube, txd_3d, txd_array, txd_shadow, txd_all, txd_min_lod;
  bool txb_shadow_min_lod;
  pyr_instr_filter_cb txd_filter;
  const void *txd_filter_data;
  bool txs_lod;
  bool txs_cube_array;
  bool tg4_swizzle_fixup;
  bool tg4_offsets;
  bool fragment_fetch;
  uint32_t (*packing_filter)(const pyr_tex_instr *tex, const void *data); // pyr_tex_packing
  const void *packing_data;
  bool lod_zero_width;
  bool sampler_lod_bias;
  bool invalid_implicit_lod;
  bool index_to_offset;
  bool txd_to_implicit;
  bool tg4_shadow_16bit;
  const void *callback_data; // of offset_filter
};
// Drops every analysis but block index and dominance even without change:
// keep it out of loops that run until nothing changes.
bool pyr_lower_tex(pyr_shader *shader, const pyr_lower_tex_options *options);
// One derivative intrinsic (ddx, ddy and their fine and coarse forms) of a
// value, per component when the compiler options ask.
pyr_def *pyr_build_deriv(pyr_builder *b, pyr_def *v, pyr_intrinsic_op op);
// The derivative intrinsics behind each gradient component of a txd, when
// they are the coordinate's own coarse derivatives.
struct pyr_tex_txd_coord_pair {
  pyr_intrinsic_instr *ddx, *ddy;
};
unsigned pyr_tex_parse_txd_coords(const pyr_shader *shader, pyr_tex_instr *tex, pyr_tex_txd_coord_pair *pairs);

struct pyr_lower_image_options {
  bool cube_size;          // cube sizes from a 2D-array query
  bool fragment_mask_load; // multisample loads through the fragment mask
  bool samples_to_one;     // sample counts are 1
};
bool pyr_lower_image(pyr_shader *shader, const pyr_lower_image_options *options);
// The sample index a multisample fetch reads, remapped through the fragment
// mask: bits 4s..4s+2 of the mask, at the sample index's bit size.
pyr_def *pyr_build_fmask_sample_index(pyr_builder *b, pyr_def *mask, pyr_def *sample);

struct pyr_input_attachment_options {
  bool coord_from_intrinsic;
  bool layer_from_view_index;
  bool gmem_coord_default;  // attachments without an index read the tile coordinate
  uint32_t gmem_coord_mask; // by input-attachment index
};
bool pyr_lower_input_attachments(pyr_shader *shader, const pyr_input_attachment_options *options);
// Reads of colour outputs become multisample fetches of the attachment.
bool pyr_lower_fb_read(pyr_shader *shader);

struct pyr_tex_src_16bit_rule {
  uint32_t dims;      // bit per sampler dimension
  uint32_t src_kinds; // bit per texture source kind
};
struct pyr_opt_16bit_tex_image_options {
  uint32_t fp16_rounding; // rounding-mode code the hardware narrows with
  uint8_t tex_result_types;   // type kinds (float 0x80, int 2, uint 4)
  uint8_t image_result_types;
  bool int_results_saturate;
  bool image_store_data;
  bool image_coords;
  uint32_t tex_src_rule_count;
  const pyr_tex_src_16bit_rule *tex_src_rules;
};
bool pyr_opt_16bit_tex_image(pyr_shader *shader, const pyr_opt_16bit_tex_image_options *options);
// Whether the pass looks at intrinsics of the kind (it looks at every
// texture instruction): a shader with none of them is left as it is under
// any options.
bool pyr_opt_16bit_tex_image_visits(pyr_intrinsic_op op);

// --- end of textures, images and framebuffer reads -------------------------

// --- One function per shader and software floats ---------------------------

// Continue constructs of loops moved to the end of their bodies.
bool pyr_lower_continue_constructs(pyr_shader *shader);
// Goto-form bodies become structured ifs and loops steered by boolean path
// variables, then continue constructs are lowered; structured bodies are left
// alone. Always reports progress. A body whose jumps break the routing
// invariants (it cannot come from valid input) sets *malformed when given and
// leaves the shader unusable.
bool pyr_lower_goto_ifs(pyr_shader *shader, bool *malformed = nullptr);
// Loops whose jumps of one kind inside ifs become a flag register and
// predicated code, so that every such path reaches the end of the body.
void pyr_simplify_loop(pyr_loop *loop, pyr_jump_type type);

// Return jumps out of every body (code after them predicated on a "return"
// flag), unreachable code deleted.
bool pyr_lower_returns(pyr_shader *shader);

// A copy of `impl` at the cursor, load_param values from `params`; the value
// a bindgen_return gave, or null. With `var_map`, variables that are not
// function temporaries are redirected to copies in the builder's shader.
pyr_def *pyr_inline_function_impl(pyr_builder *b, const pyr_function_impl *impl, pyr_def **params,
                                  hash_table *var_map);
// Every call of a function with a body inlined, callees first.
bool pyr_inline_functions(pyr_shader *shader);

// Constant and pointer initializers of variables of `modes` into stores at
// the start of the bodies.
bool pyr_lower_variable_initializers(pyr_shader *shader, uint32_t modes);
// Zeros over `shared_size` bytes of shared memory in chunks of `chunk_size`
// (a positive multiple of 4) by the whole workgroup, then a barrier.
bool pyr_zero_initialize_shared_memory(pyr_shader *shader, unsigned shared_size, unsigned chunk_size);

// Set when a software-float routine was missing from its library shader: the
// instruction stays and the caller must fail the compile.
struct pyr_softfloat_status {
  bool missing_function;
};
// A call of the library function `func` built for `instr`'s sources: one
// one-component "param" temporary per source and a "return_tmp" of
// `return_type` passed first, the body inlined at the cursor; the loaded
// result.
pyr_def *pyr_lower_softfloat_func(pyr_builder *b, pyr_alu_instr *instr, const pyr_function *func,
                                  const glsl_type *return_type);
// 64-bit float operations: with pyr_lower_fp64_full_software, calls into the
// 64-bit soft-float library (`softfp64`); with the other bits of `options`
// (pyr_lower_doubles_options), sequences on 32-bit halves.
bool pyr_lower_doubles(pyr_shader *shader, const pyr_shader *softfp64, uint32_t options,
                       pyr_softfloat_status *status = nullptr);
// 32-bit float arithmetic and comparisons as calls into the 32-bit
// soft-float library.
bool pyr_lower_floats(pyr_shader *shader, const pyr_shader *softfp32, pyr_softfloat_status *status = nullptr);

// --- end of one function per shader and software floats --------------------

// --- Precision and pipeline features ----------------------------------------

// The body of the last function marked as entry point, or null.
static inline pyr_function_impl *pyr_shader_last_entrypoint(pyr_shader *shader)
{
  pyr_function_impl *last = nullptr;
  pyr_foreach_function(f, shader) if (f->is_entrypoint) last = f->impl;
  return last;
}

// Medium-precision loads and stores of `modes` at the IO intrinsics become
// 16-bit; a varying below location 64 only when its bit is in
// `varying_mask`. With `use_16bit_slots` generic varyings move to the
// 16-bit slots, two to a slot, and the IO bases are renumbered.
bool pyr_lower_mediump_io(pyr_shader *shader, uint32_t modes, uint64_t varying_mask, bool use_16bit_slots);
// Relaxed-precision variables of `modes` become 16-bit, their loads and
// stores convert. Variables reached by atomics, casts or pointer-as-array
// derefs keep their 32-bit types.
bool pyr_lower_mediump_vars(pyr_shader *shader, uint32_t modes);

// Enabled user clip planes (bit per plane) to clip-distance outputs at the
// end of the entry function, from the clip vertex or else the position.
// Plane equations come from the state tokens (eight lists of four) when
// given, else from load_user_clip_plane.
bool pyr_lower_clip_vs(pyr_shader *shader, unsigned ucp_enables, bool use_vars, bool use_clipdist_array,
                       const int16_t (*clipplane_state_tokens)[4]);
// The fragment kills itself when an enabled clip distance is negative.
// Reports progress whenever the mask is not 0.
bool pyr_lower_clip_fs(pyr_shader *shader, unsigned ucp_enables, bool use_clipdist_array, bool use_load_interp);

// The first colour output's alpha becomes a coverage mask (from the
// alpha_to_coverage intrinsic, or a computed dither) and the samples outside
// it are demoted; with `enable`, a false condition keeps every sample.
bool pyr_lower_alpha_to_coverage(pyr_shader *shader, bool has_intrinsic, pyr_def *enable);

struct pyr_lower_multiview_options {
  uint32_t view_mask;
  uint64_t allowed_per_view_outputs; // bit per output location
};
// Whether the vertex shader can run every view in one invocation: no side
// effects the view loop would repeat, and the view index reaches only the
// allowed per-view outputs.
bool pyr_can_lower_multiview(pyr_shader *shader, pyr_lower_multiview_options options);
// Wraps the entry body in a loop over the enabled views; allowed outputs
// become per-view arrays. Always reports progress: keep it out of loops that
// run until nothing changes.
bool pyr_lower_multiview(pyr_shader *shader, pyr_lower_multiview_options options);

// --- end of precision and pipeline features ---------------------------------
