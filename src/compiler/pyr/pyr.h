// The IR: shaders, functions, structured control flow of blocks, ifs and
// loops, SSA instructions with use lists, and variables.
//
// Ownership: the shader owns a garbage-collected context from which
// variables, instructions, phi sources and texture source arrays come;
// functions and bodies are ralloc children of the shader, blocks, ifs and
// loops ralloc children of their body.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <initializer_list>

#include "compiler/glsl_types.h"
#include "compiler/pyr/pyr_list.h"
#include "compiler/pyr/pyr_tables.h"
#include "compiler/shader_enums.h"
#include "util/hash_table.h"
#include "util/ralloc.h"
#include "util/rb_tree.h"
#include "util/set.h"
#include "util/u_dynarray.h"
#include "util/u_vector.h"

struct pyr_shader;
struct pyr_function;
struct pyr_function_impl;
struct pyr_block;
struct pyr_instr;
struct pyr_intrinsic_instr;
struct pyr_def;
struct pyr_variable;
struct pyr_loop_info;

// ---------------------------------------------------------------------------
// Options and shader information

// The back end's options record every shader points to; shared, never owned.
struct pyr_compiler_options {
  // Divergence-analysis options word.
  uint32_t divergence_analysis_options;
  // Fragment coordinate: split into xy/z/w loads; xy from the integer pixel
  // coordinate; w through its reciprocal.
  bool has_fragcoord_split;
  bool has_pixel_coord;
  bool has_frag_coord_w_rcp;
  // Bit 0: a multiply by a power of two stays a multiply.
  uint8_t prefer_imul;
  // Address multiplies by a constant stay amul.
  uint8_t has_amul;
  uint32_t int64_lowering_mask;
  uint32_t doubles_lowering_mask;
  // Clip and cull distances and tessellation levels are compact arrays of
  // scalars, four to a slot.
  bool compact_arrays;
  // Unqualified barycentrics name no perspective system value.
  bool barycentric_none_not_perspective;
  // x * c1 + c2 with two constants stays a multiply and an add.
  bool avoid_ternary_with_two_constants;
  // copysign by comparison instead of sign-bit arithmetic.
  bool float_only_copysign;
  // flrp of each size is lowered (loop costs count it as three operations).
  bool lower_flrp16;
  // Small constant tables of 16-bit floats may be decoded as scaled integers.
  bool large_constants_fp16_scaled;
  bool lower_flrp32;
  bool lower_flrp64;
  // Trip counts found by simulating a loop stop after this many iterations.
  uint32_t unroll_iteration_limit;
  // Unrolling: a raised limit for loops whose exits fold once unrolled or
  // that index memory indirectly, and a limit for loops with software fp64
  // work; 0 means none. The sampler flag is handed to loop analysis with
  // force_indirect_unrolling.
  uint32_t unroll_iteration_limit_aggressive;
  uint32_t unroll_iteration_limit_fp64;
  bool indirect_unroll_sampler;
  // Loops indexing with a multisample index are guessed to run this often.
  uint8_t multisample_index_bound;
  // Limits of the value-range analysis; 0 means unknown.
  uint32_t max_workgroup_invocations;
  uint32_t max_workgroup_count[3];
  uint8_t max_samples;
  // Switches a back end sets for the front end and the lowering passes.
  bool has_sad;                          // sum of absolute differences
  uint32_t force_indirect_unrolling;     // variable modes whose indirect indexing unrolls loops
  bool instance_id_includes_base_index;
  bool lower_device_index_to_zero;
  bool vertex_id_zero_based;
  bool lower_base_vertex;
  bool support_16bit_alu;
  bool has_udot_4x8, has_udot_4x8_sat;   // unsigned 4x8-bit dot products
  bool has_sudot_4x8, has_sudot_4x8_sat; // mixed-sign
  bool has_dot_4x8, has_dot_4x8_sat;     // signed
  uint8_t support_indirect_inputs;       // stage masks
  uint8_t support_indirect_outputs;
  // Switches of the algebraic passes' condition flags, in the order the
  // passes read them (lower_flrp*, has_amul, the lowering masks and the
  // 4x8 dot-product switches stand above). fma_support*: 0x1 ffma exists,
  // 0x2 fmad exists, 0x4 fmad preferred, 0x8 ffma_weak kept, 0x10 the late
  // pass fuses multiply-adds.
  bool lower_fdiv;
  uint32_t fma_support16, fma_support32, fma_support64;
  bool lower_fpow, lower_fsat, lower_fsqrt, lower_sincos;
  bool lower_fmod, lower_bitfield_extract8, lower_bitfield_extract16, lower_bitfield_extract;
  bool lower_bitfield_insert, lower_bitfield_reverse, lower_ifind_msb, lower_ufind_msb;
  bool lower_find_lsb, lower_uadd_carry, lower_usub_borrow, lower_mul_high16;
  bool lower_fneg, lower_ineg, lower_fisnormal, lower_scmp;
  bool lower_bitops, lower_isign, lower_fsign, lower_iabs;
  bool lower_umax, lower_umin, lower_fdph, has_fdot_replicated;
  bool lower_ffloor, lower_ffract, lower_fceil, lower_ftrunc;
  bool lower_fround_even, lower_pack_unorm_2x16, lower_pack_snorm_2x16, lower_pack_unorm_4x8;
  bool lower_pack_snorm_4x8, lower_pack_64_4x16, lower_pack_64_2x32_split, lower_pack_32_2x16_split;
  bool lower_unpack_unorm_2x16, lower_unpack_snorm_2x16, lower_unpack_unorm_4x8, lower_unpack_snorm_4x8;
  bool lower_unpack_64_2x32_split, lower_unpack_32_2x16_split, lower_pack_split, lower_extract_byte;
  bool lower_extract_word, lower_insert_byte, lower_insert_word, lower_hadd;
  bool lower_hadd64, lower_uadd_sat, lower_usub_sat, lower_iadd_sat;
  bool lower_mul_32x16, lower_bf16_conversions, has_f2u_sat, has_f2i_sat;
  bool has_vec2_16bit, lower_mul_2x32_64, has_ldexp, has_rotate8;
  bool has_rotate16, has_rotate32, has_shfr, has_iadd3;
  bool has_imul24, has_umul24, has_mul24_relaxed, has_imad;
  bool has_umad24, has_fcsel_cmp_zero, has_icsel_eqz64, has_icsel_eqz32;
  bool has_icsel_eqz16, has_unordered_compares, has_ford_funord, has_fsub;
  bool has_isub, has_pack_32_4x8, has_dot_2x16, has_fmulz_no_denorm;
  bool has_fmulz, has_ffmaz, has_fcanonicalize, has_find_msb_rev;
  bool has_pack_half_2x16_rtz, has_bit_test, has_bfe, has_bfm;
  bool has_bfi, has_bitfield_select, has_uclz, has_msad;
  bool has_f2e4m3fn_satfn, has_f2i32_rtne, avoid_nested_ffma, avoid_const_bitfield_ops;
  bool avoid_fabs_fma_fusion, has_cmp8, has_cmp16, lower_icsel;
  bool lower_mulz, keep_mediump_conversions, lower_fquantize2f16, prefer_f2f16_rtz;
  // Whether a conversion intrinsic with a rounding mode or saturation is
  // lowered to plain IR; null: always.
  bool (*lower_convert_alu_types)(const struct pyr_intrinsic_instr *intr);
  // Discards are translated as demotes.
  bool discard_is_demote;
  // Multiply-add capability words per float bit size: fused forms need bit
  // 0 set and bit 2 clear.
  uint32_t fused_mul_add_16;
  uint32_t fused_mul_add_32;
  uint32_t fused_mul_add_64;
  // Bit 0: a 24-bit multiply exists.
  uint8_t has_24bit_multiply;
  uint8_t emulate_bitfield_reverse;
  uint8_t emulate_bit_count;
  uint8_t emulate_mul_high;
  uint8_t emulate_signed_zero_fminmax;
  uint8_t has_load_global_bounded;
  // Bit 0: global accesses take a constant offset.
  uint8_t has_global_offset;
  // Stage lowerings.
  uint8_t helper_invocation_from_sample_mask;
  uint8_t layer_input_to_sysval;
  uint8_t local_index_from_local_id;
  uint8_t local_id_from_local_index;
  uint8_t has_global_invocation_id;
  // Textures: the target scales rectangle-texture coordinates itself
  // (load_texture_scale); derivatives are built one component at a time;
  // plain ddx/ddy may stand for their coarse forms.
  uint8_t has_texture_scaling;
  uint8_t scalarize_derivatives;
  uint8_t plain_derivatives_are_coarse;
  // IO and explicit memory lowering.
  bool lower_interpolate_at;  // interp_deref_at_* become IO intrinsics too
  bool compact_view_index;    // per-view array indices stay as they are
  // Bit 3: medium-precision IO stays 32-bit; bit 12: a dual-source blend
  // output gets its own location (FRAG_RESULT_DUAL_SRC_BLEND).
  uint32_t io_options;
  // How many low bits of an access's byte offset the hardware drops; null:
  // none. Arguments: the deref access, offset_shift_data, its address, the
  // address format, the element's byte offset, align_mul, align_offset.
  unsigned (*get_offset_shift)(pyr_intrinsic_instr *intr, const void *data, pyr_def *address,
                               unsigned format, unsigned offset, unsigned align_mul,
                               unsigned align_offset);
  const void *offset_shift_data;
  // Packing and width lowerings (lower_pack_64_4x16, lower_extract_byte and
  // has_pack_32_4x8 stand above).
  uint8_t lower_pack_half_2x16;
  uint8_t lower_pack_64_2x32;
  uint8_t lower_pack_32_2x16;
  uint8_t lower_unpack_half_2x16;
  uint8_t has_bfdot2_bfadd;
  uint8_t unfuse_ffma_with_two_constants;
  // Bit i: row i of the pack lowering (pack_64_2x32, unpack_64_2x32,
  // pack_64_4x16, unpack_64_4x16, pack_32_2x16, unpack_32_2x16, pack_32_4x8,
  // unpack_32_4x8) stays.
  uint32_t skip_lower_packing_ops;
  // Narrow multiplies the upper-bound pass may put in place of a 32-bit imul;
  // the relaxed flag selects the relaxed 24-bit forms and enables both.
  bool imul24_supported;
  bool umul24_supported;
  bool mul24_relaxed_supported;
  bool umul_16x16_supported;
  // Kernels inline only calls of flagged, small or barrier-holding callees
  // and calls that end their block.
  uint8_t inline_kernel_calls_selectively;
  // Intrinsic peepholes: sample-mask tests against zero become helper
  // invocation tests; front-face selects of a value and its negation a
  // multiply by the face's sign; quad-operation trees quad votes; atomic adds
  // of a negation subtracts; exchanges nobody reads stores and atomics that
  // leave memory alone loads.
  bool fold_sample_mask_in_test;
  bool fold_front_face_select;
  bool fold_quad_vote;
  bool atomic_add_neg_to_sub;
  bool atomics_to_loads_stores;
  // Offset folding may move constants out of additions not proven free of
  // unsigned wrap.
  bool offset_folding_ignores_wrap;
  // Link-time varying optimization: the largest cost of an expression moved
  // between stages (the callback, when set, decides per pair) and the cost
  // of one instruction (null: the built-in estimate).
  uint32_t varying_cost_limit;
  uint32_t (*varying_cost_limit_cb)(struct pyr_shader *producer, struct pyr_shader *consumer);
  uint32_t (*varying_estimate_instr_cost)(struct pyr_instr *instr);
};

struct pyr_shader_info {
  const char *name;  // owned by the shader, or null
  const char *label; // or null
  bool internal;
  uint8_t stage;      // zuna_shader_stage
  uint8_t prev_stage; // 0xff: none
  uint8_t next_stage; // 0xff: none
  uint16_t workgroup_size[3];
  bool workgroup_size_variable;
  uint8_t api_subgroup_size; // 0: not fixed by the API
  uint8_t max_subgroup_size;
  uint8_t min_subgroup_size;
  uint8_t derivative_group : 2; // 0 none, 1 quads, 2 linear
  bool use_vulkan_memory_model;
  uint32_t float_controls_execution_mode;
  struct {
    uint8_t ptr_size; // pointer size in bits of kernel shaders, 0 for 32
    bool has_variable_shared_mem; // a kernel argument points to workgroup memory
    bool dxil_quirk; // marked by the DXIL translator; copied into every compiled variant
  } cs;
  bool uses_printf;
  // Written by the SPIR-V front end.
  uint8_t source_blake3[32]; // of the module's words, or the DXIL/DXBC hash
  uint8_t source_hash_kind : 2; // 0 BLAKE3, 1 DXIL, 2 DXBC
  uint16_t workgroup_size_hint[3];
  uint8_t subgroups_per_workgroup;
  uint32_t shader_index;
  uint32_t static_workgroup_count[3];
  bool maximally_reconverges;
  bool has_split_barriers; // arrive and wait barriers
  bool uses_cooperative_matrix; // a cooperative-matrix type is declared
  const char *spec_text; // the specialization constants given, or null
  // Gathered from the IR by pyr_shader_gather_info; current only until the
  // next pass that moves IO or memory accesses.
  uint8_t num_textures;
  uint8_t num_images;
  uint8_t num_ubos;
  uint8_t num_ssbos;
  uint64_t inputs_read;
  uint64_t dual_slot_inputs;
  uint64_t outputs_written;
  uint64_t outputs_read;
  uint32_t system_values_read[4]; // one bit per SYSTEM_VALUE_*
  uint64_t perspective_varyings;
  uint64_t linear_varyings;
  uint64_t per_primitive_inputs;
  uint64_t per_primitive_outputs;
  uint64_t per_view_outputs;
  uint16_t inputs_read_16bit;
  uint16_t outputs_written_16bit;
  uint16_t outputs_read_16bit;
  uint16_t inputs_read_indirectly_16bit;
  uint16_t outputs_read_indirectly_16bit;
  uint16_t outputs_written_indirectly_16bit;
  uint32_t patch_inputs_read;
  uint32_t patch_outputs_written;
  uint32_t patch_outputs_read;
  uint64_t inputs_read_indirectly;
  uint64_t outputs_read_indirectly;
  uint64_t outputs_written_indirectly;
  uint32_t patch_inputs_read_indirectly;
  uint32_t patch_outputs_read_indirectly;
  uint32_t patch_outputs_written_indirectly;
  uint32_t textures_used[4]; // texture slots read, by slot (the driver's input attachments)
  uint32_t ray_query_count;
  bool uses_wide_subgroup_intrinsics;
  uint8_t xfb_stride[4]; // per buffer, in 32-bit words
  uint16_t num_inlinable_uniforms : 4;
  uint16_t clip_distance_array_size : 4;
  uint16_t cull_distance_array_size : 4;
  uint16_t uses_texture_gather : 1;
  uint16_t uses_resource_info_query : 1;
  uint16_t has_abort : 1;
  uint8_t bit_sizes_float;
  uint8_t bit_sizes_int;
  uint16_t first_ubo_is_default_ubo : 1;
  uint16_t separate_shader : 1;
  uint16_t known_interpolation_qualifiers : 1;
  uint16_t has_transform_feedback_varyings : 1;
  uint16_t flrp_lowered : 1;
  uint16_t copies_expanded : 1; // no copy_deref is left
  uint16_t : 1;
  uint16_t io_lowered : 1;
  uint16_t : 2;
  uint16_t writes_memory : 1;
  uint16_t : 1;
  uint16_t has_execution_barrier : 1;
  uint16_t has_memory_barrier : 1;
  uint16_t uses_bindless_resources : 1;
  uint16_t has_nonuniform_texture_offsets : 1;
  uint16_t uses_embedded_samplers : 1;
  union {
    struct {
      uint64_t double_inputs;
    } vs;
    struct {
      uint64_t tcs_same_invocation_inputs_read;
      uint64_t tcs_cross_invocation_inputs_read;
      uint64_t tcs_cross_invocation_outputs_read;
      uint64_t tcs_cross_invocation_outputs_written;
      uint64_t tcs_varying_outputs;
      uint32_t tcs_varying_patch_outputs;
      uint16_t tcs_varying_outputs_16bit;
      uint8_t primitive_mode;
      uint8_t tcs_vertices_out;
      uint8_t spacing;
      bool ccw;
      bool point_mode;
    } tess;
    struct {
      uint8_t vertices_in : 3;
      uint8_t uses_end_primitive : 1;
      uint8_t active_stream_mask : 4;
      uint8_t invocations;
      uint8_t input_primitive;  // primitive numbering of the IR
      uint8_t output_primitive;
      uint16_t vertices_out;
    } gs;
    struct {
      uint32_t uses_discard : 1;
      uint32_t uses_fbfetch_output : 1;
      uint32_t fbfetch_is_coherent : 1;
      uint32_t color_is_dual_source : 1;
      uint32_t require_full_quads : 1;
      uint32_t pixel_center_integer : 1;
      uint32_t needs_coarse_quad_helper_invocations : 1;
      uint32_t needs_full_quad_helper_invocations : 1;
      uint32_t uses_sample_qualifier : 1;
      uint32_t : 11;
      uint32_t uses_pixel_local_storage : 1;
      uint32_t origin_upper_left : 1;
      uint32_t early_fragment_tests : 1;
      uint32_t post_depth_coverage : 1;
      uint32_t early_and_late_fragment_tests : 1;
      uint32_t pixel_interlock_ordered : 1;
      uint32_t pixel_interlock_unordered : 1;
      uint32_t sample_interlock_ordered : 1;
      uint32_t sample_interlock_unordered : 1;
      uint32_t quad_derivatives : 1;
      uint32_t uses_sample_shading : 1;
      // 0 none, 1 any, 2 greater, 3 less, 4 unchanged
      uint32_t depth_layout : 3;
      uint32_t stencil_front_layout : 3;
      uint32_t stencil_back_layout : 3;
    } fs;
    struct {
      uint64_t ms_cross_invocation_output_access;
      uint32_t mesh_dispatch_dimensions[3];
      uint16_t max_vertices_out;
      uint16_t max_primitives_out;
      uint8_t primitive_type;
      bool nv; // NV mesh shading
    } mesh;
  };
  // Constant folding may not move a constant IO offset into `base` and the
  // location for input loads, resp. output accesses (a back end that places
  // IO by the offset source sets these). In mesh shaders the primitive-index
  // slot is folded only when allowed.
  // Explicit memory sizes in bytes (shared, task payload, node payloads),
  // the explicit-layout flag of shared memory, and the views of per-view
  // outputs.
  uint32_t shared_size;
  uint32_t task_payload_size;
  uint32_t node_payloads_size;
  bool explicit_shared_layout;
  bool zero_initialize_shared_memory; // a Workgroup variable asked for zeroed memory
  uint32_t view_mask;
  bool disable_input_offset_src_folding;
  bool disable_output_offset_src_folding;
  bool allow_primitive_indices_offset_src_folding;
  // Undefined values become 0 rather than NaN (set by no pass).
  uint8_t force_zero_undef;
};

// Transform-feedback record: a 24-byte head and 12 bytes per output; the
// serialized form is these bytes.
struct pyr_xfb_output_info {
  uint8_t buffer;
  uint8_t pad0;
  uint16_t offset; // bytes, of the first captured component
  uint8_t location;
  uint8_t is_16bit;
  uint8_t high_16bits;
  uint8_t mediump;
  uint8_t data_type; // pyr_alu_type base kind, without the bit size
  uint8_t comp_mask;
  uint8_t first_component;
  uint8_t pad1;
};
static_assert(sizeof(pyr_xfb_output_info) == 12);
struct pyr_xfb_buffer_info {
  uint16_t stride; // bytes
  uint16_t captured_varyings;
};
struct pyr_xfb_info {
  uint8_t written_buffer_mask;
  uint8_t written_stream_mask;
  pyr_xfb_buffer_info buffer_info[4];
  uint8_t stream_of_buffer[4];
  uint16_t num_outputs;
  pyr_xfb_output_info outputs[];
};
static_assert(sizeof(pyr_xfb_info) == 24 && offsetof(pyr_xfb_info, num_outputs) == 22);
static inline size_t pyr_xfb_info_size(unsigned outputs) { return 24 + 12 * size_t(outputs); }

struct pyr_printf_info {
  uint32_t num_args;
  uint32_t *arg_sizes;
  uint32_t string_size;
  char *strings;
};

// ---------------------------------------------------------------------------
// Metadata bits of a function body

enum pyr_metadata : uint32_t {
  pyr_metadata_none = 0,
  pyr_metadata_block_index = 0x1,
  pyr_metadata_dominance = 0x2,
  pyr_metadata_live_defs = 0x4,
  pyr_metadata_not_properly_reset = 0x8,
  pyr_metadata_loop_analysis = 0x10,
  pyr_metadata_instr_index = 0x20,
  pyr_metadata_divergence = 0x40,
  pyr_metadata_dominance_lca = 0x80,
  pyr_metadata_all = ~0x8u,
};

// ---------------------------------------------------------------------------
// Analysis storage

// Range-minimum table: row 0 is the queried sequence; row k holds at j the
// minimum of the 2^k row-0 values starting at j.
struct range_minimum_query_table {
  uint32_t *table;
  uint32_t width;
  uint32_t height;
};

// A sparse bit set of 1024-bit chunks kept in a red-black tree by start.
struct u_chunked_bitset {
  void *ctx;
  rb_tree tree;
};

// ---------------------------------------------------------------------------
// Control flow

enum pyr_cf_node_type : uint32_t {
  pyr_cf_node_block = 0,
  pyr_cf_node_if = 1,
  pyr_cf_node_loop = 2,
  pyr_cf_node_function = 3,
};

struct pyr_cf_node {
  pyr_list_node node;
  pyr_cf_node_type type;
  pyr_cf_node *parent;
};

// Circular use-list link; an empty list's head points to itself.
struct pyr_use_link {
  pyr_use_link *prev;
  pyr_use_link *next;
};

// A use of a value. The parent is an instruction, or an if marked by bit 0.
struct pyr_src {
  uintptr_t parent;
  pyr_use_link use_link; // both null while not registered
  pyr_def *def;
};

struct pyr_def {
  pyr_use_link uses;
  uint32_t index; // 0xffffffff until the instruction is numbered
  uint8_t num_components;
  uint8_t bit_size;
  bool divergent;
  bool loop_invariant;
};

enum pyr_instr_type : uint8_t {
  pyr_instr_type_alu = 0,
  pyr_instr_type_deref = 1,
  pyr_instr_type_call = 2,
  pyr_instr_type_tex = 3,
  pyr_instr_type_intrinsic = 4,
  pyr_instr_type_load_const = 5,
  pyr_instr_type_jump = 6,
  pyr_instr_type_undef = 7,
  pyr_instr_type_phi = 8,
  pyr_instr_type_cmat_call = 9,
};

struct pyr_instr {
  pyr_list_node node;
  pyr_block *block; // null until inserted; kept after removal
  pyr_instr_type type;
  uint8_t pass_flags;
  bool has_debug_info;
  uint32_t index;
};
static_assert(sizeof(pyr_instr) == 32);

// Sits right before an instruction that was allocated with debug information.
struct pyr_instr_debug_info {
  char *filename;
  uint32_t line;
  uint32_t column;
  uint32_t spirv_offset;
  uint32_t text_offset;
  char *variable_name;
};
static_assert(sizeof(pyr_instr_debug_info) % 8 == 0);

static inline pyr_instr_debug_info *pyr_instr_get_debug_info(pyr_instr *instr)
{
  return instr->has_debug_info ? (pyr_instr_debug_info *)instr - 1 : nullptr;
}

// Predecessor array of a block with inline room for two.
struct pyr_block_preds {
  util_dynarray array;
  pyr_block *inline_storage[2];
};

struct pyr_block {
  pyr_cf_node cf_node;
  pyr_list instr_list;
  pyr_function_impl *impl;
  uint32_t index;
  bool divergent;
  pyr_block *successors[2];
  pyr_block_preds predecessors;
  pyr_block *imm_dom;
  uint32_t num_dom_children;
  pyr_block **dom_children;
  pyr_block *dom_children_inline[3];
  set dom_frontier;
  uint32_t dom_pre_index;
  uint32_t dom_post_index;
  uint32_t start_ip;
  uint32_t end_ip;
  // Live-value sets, valid with pyr_metadata_live_defs.
  u_chunked_bitset live_in;
  u_chunked_bitset live_out;
};

static inline unsigned pyr_block_num_preds(const pyr_block *b)
{
  return util_dynarray_num_elements(&b->predecessors.array, pyr_block *);
}
static inline pyr_block **pyr_block_preds_begin(const pyr_block *b)
{
  return (pyr_block **)b->predecessors.array.data;
}
#define pyr_block_foreach_pred(pred, block)                                            \
  for (pyr_block **pred##_it = pyr_block_preds_begin(block),                            \
                 **pred##_end = pred##_it + pyr_block_num_preds(block), *pred = nullptr; \
       pred##_it != pred##_end && ((pred = *pred##_it), true); ++pred##_it)

enum pyr_selection_control : uint32_t {
  pyr_selection_control_none = 0,
  pyr_selection_control_flatten = 1,
  pyr_selection_control_dont_flatten = 2,
  pyr_selection_control_divergent_always_taken = 3,
};

struct pyr_if {
  pyr_cf_node cf_node;
  pyr_src condition;
  pyr_selection_control control;
  pyr_list then_list;
  pyr_list else_list;
};

enum pyr_loop_control : uint32_t {
  pyr_loop_control_none = 0,
  pyr_loop_control_unroll = 1,
  pyr_loop_control_dont_unroll = 2,
};

struct pyr_loop {
  pyr_cf_node cf_node;
  pyr_list body;
  pyr_list continue_list;
  pyr_loop_info *info;
  pyr_loop_control control;
  bool partially_unrolled;
  bool disable_first_break_peel;
  bool divergent_continue;
  bool divergent_break;
};

struct pyr_function_impl {
  pyr_cf_node cf_node;
  pyr_function *function;
  pyr_function *preamble;
  pyr_list body;
  pyr_block *end_block;
  pyr_list locals;
  uint32_t ssa_alloc;
  uint32_t num_blocks;
  // Dominance common-ancestor table over an Euler tour of the dominance
  // tree, and the blocks by index it answers with.
  range_minimum_query_table dom_lca_info;
  pyr_block **dom_lca_blocks;
  uint32_t structured;
  uint32_t valid_metadata;
  uint32_t loop_analysis_indirect_mask;
  bool loop_analysis_force_unroll_sampler_indirect;
};

struct pyr_parameter {
  uint8_t num_components;
  uint8_t bit_size;
  uint8_t flags; // bit 0: carries the return value
  bool is_uniform;
  uint32_t mode;
  const glsl_type *type;
  const char *name;
};

struct pyr_function {
  pyr_list_node node;
  const char *name;
  pyr_shader *shader;
  uint32_t num_params;
  pyr_parameter *params;
  pyr_function_impl *impl;
  bool is_entrypoint;
  bool is_preamble;
  bool is_cmat_call;
  bool is_exported;
  bool should_inline;
  bool dont_inline;
  uint32_t workgroup_size[3];
};

// ---------------------------------------------------------------------------
// Variables

enum pyr_variable_mode : uint32_t {
  pyr_var_system_value = 0x1,
  pyr_var_uniform = 0x2,
  pyr_var_shader_in = 0x4,
  pyr_var_shader_out = 0x8,
  pyr_var_image = 0x10,
  pyr_var_shader_call_data = 0x20,
  pyr_var_ray_hit_attrib = 0x40,
  pyr_var_mem_ubo = 0x80,
  pyr_var_mem_push_const = 0x100,
  pyr_var_mem_ssbo = 0x200,
  pyr_var_mem_constant = 0x400,
  pyr_var_mem_task_payload = 0x800,
  pyr_var_mem_node_payload = 0x1000,
  pyr_var_mem_node_payload_in = 0x2000,
  pyr_var_mem_pixel_local_in = 0x4000,
  pyr_var_mem_pixel_local_out = 0x8000,
  pyr_var_mem_pixel_local = 0x10000,
  pyr_var_resource_heap = 0x100000,
  pyr_var_sampler_heap = 0x200000,
  pyr_var_shader_temp = 0x400000,
  pyr_var_function_temp = 0x800000,
  pyr_var_mem_shared = 0x1000000,
  pyr_var_mem_global = 0x2000000,
  pyr_var_mem_generic = pyr_var_shader_temp | pyr_var_function_temp | pyr_var_mem_shared |
                        pyr_var_mem_global,
  pyr_var_all = 0x3ffffff,
};

struct pyr_variable_data {
  // First word.
  uint64_t mode : 26;
  uint64_t scratch_candidate : 1;
  uint64_t read_only : 1;
  uint64_t centroid : 1;
  uint64_t sample : 1;
  uint64_t patch : 1;
  uint64_t invariant : 1;
  uint64_t cannot_coalesce : 1;
  uint64_t ray_query : 1;
  uint64_t precision : 2;
  uint64_t explicit_location : 1;
  uint64_t explicit_index : 1;
  uint64_t explicit_binding : 1;
  uint64_t interpolation : 3;
  uint64_t location_frac : 2;
  uint64_t compact : 1;
  uint64_t fb_fetch_output : 1;
  uint64_t bindless : 1;
  uint64_t explicit_offset : 1;
  uint64_t aliased_shared_block : 1;
  uint64_t unused0 : 15;
  // Second word: bits 13-14 are cleared at creation.
  uint32_t assigned : 13;
  uint32_t view_bits : 2;
  uint32_t per_view : 1;
  uint32_t per_primitive : 1;
  uint32_t per_vertex : 1;
  uint32_t access : 9;
  uint32_t how_declared : 2;
  uint32_t explicit_xfb_buffer : 1;
  uint32_t explicit_xfb_offset : 1;
  uint32_t xfb_buffer : 2;
  uint32_t stream : 8;
  uint32_t stream_per_component : 1;
  uint32_t unused1 : 21;
  uint32_t resource_type;
  uint32_t descriptor_set;
  uint32_t binding;
  int32_t location;
  uint32_t driver_location;
  union {
    uint32_t image_format; // pipe_format of images
    uint32_t sampler_state;
  };
  uint32_t index; // dual-source blend index
  uint32_t offset;
  uint16_t xfb_stride;
  uint16_t pad;
  uint32_t xfb_offset;
  uint32_t alignment;
  int32_t input_attachment_index;
};

struct pyr_constant {
  pyr_const_value values[16];
  bool is_null_constant;
  uint32_t num_elements;
  pyr_constant **elements;
};

struct pyr_state_slot {
  int16_t tokens[4];
};

struct pyr_variable {
  pyr_list_node node;
  const glsl_type *type;
  char *name;
  pyr_variable_data data;
  uint32_t index;
  uint16_t num_members;
  uint32_t *max_ifc_array_access;
  uint16_t num_state_slots;
  pyr_state_slot *state_slots;
  pyr_constant *constant_initializer;
  pyr_variable *pointer_initializer;
  const glsl_type *interface_type;
  pyr_variable_data *members;
  char name_storage[16];
};

// ---------------------------------------------------------------------------
// Instructions

struct pyr_alu_src {
  pyr_src src;
  uint8_t swizzle[16];
};

struct pyr_alu_instr {
  pyr_instr instr;
  pyr_def def;
  pyr_op op;
  bool no_signed_wrap : 1;
  bool no_unsigned_wrap : 1;
  uint8_t fp_math_ctrl : 6;
  pyr_alu_src src[];
};

enum pyr_deref_type : uint32_t {
  pyr_deref_type_var = 0,
  pyr_deref_type_array = 1,
  pyr_deref_type_array_wildcard = 2,
  pyr_deref_type_ptr_as_array = 3,
  pyr_deref_type_struct = 4,
  pyr_deref_type_cast = 5,
};

struct pyr_deref_instr {
  pyr_instr instr;
  pyr_def def;
  pyr_deref_type deref_type;
  uint32_t modes;
  const glsl_type *type;
  union {
    pyr_variable *var;
    pyr_src parent;
  };
  union {
    struct {
      pyr_src index;
      bool in_bounds;
    } arr;
    struct {
      uint32_t index;
    } strct;
    struct {
      uint32_t ptr_stride;
      uint32_t align_mul;
      uint32_t align_offset;
    } cast;
  };
};

struct pyr_call_instr {
  pyr_instr instr;
  pyr_function *callee;
  pyr_src indirect_callee;
  uint32_t num_params;
  pyr_src params[];
};

enum pyr_texop : uint32_t {
  pyr_texop_tex = 0,
  pyr_texop_txb,
  pyr_texop_txl,
  pyr_texop_txd,
  pyr_texop_txf,
  pyr_texop_txf_ms,
  pyr_texop_txf_ms_fb,
  pyr_texop_txf_ms_mcs_intel,
  pyr_texop_txs,
  pyr_texop_lod,
  pyr_texop_tg4,
  pyr_texop_query_levels,
  pyr_texop_texture_samples,
  pyr_texop_samples_identical,
  pyr_texop_tex_prefetch,
  pyr_texop_lod_bias,
  pyr_texop_fragment_fetch_amd,
  pyr_texop_fragment_mask_fetch_amd,
  pyr_texop_descriptor_amd,
  pyr_texop_sampler_descriptor_amd,
  pyr_texop_image_min_lod_agx,
  pyr_texop_has_custom_border_color_agx,
  pyr_texop_custom_border_color_agx,
  pyr_texop_hdr_dim_nv,
  pyr_texop_tex_type_nv,
  pyr_texop_sample_pos_nv,
  pyr_texop_gradient_tlo,
  pyr_texop_sample_weighted_qcom,
  pyr_texop_box_filter_qcom,
  pyr_texop_block_match_sad_qcom,
  pyr_texop_block_match_ssd_qcom,
  pyr_texop_resinfo_intel,
  pyr_texop_sparse_residency_intel,
  pyr_texop_sparse_residency_txf_intel,
};

enum pyr_tex_src_type : uint32_t {
  pyr_tex_src_coord = 0,
  pyr_tex_src_projector,
  pyr_tex_src_comparator,
  pyr_tex_src_offset,
  pyr_tex_src_bias,
  pyr_tex_src_lod,
  pyr_tex_src_min_lod,
  pyr_tex_src_max_lod_xq,
  pyr_tex_src_lod_bias_min_agx,
  pyr_tex_src_ms_index,
  pyr_tex_src_ms_mcs_intel,
  pyr_tex_src_ddx,
  pyr_tex_src_ddy,
  pyr_tex_src_texture_deref,
  pyr_tex_src_sampler_deref,
  pyr_tex_src_texture_offset,
  pyr_tex_src_sampler_offset,
  pyr_tex_src_texture_handle,
  pyr_tex_src_sampler_handle,
  pyr_tex_src_texture_heap_offset,
  pyr_tex_src_sampler_heap_offset,
  pyr_tex_src_sampler_deref_intrinsic,
  pyr_tex_src_texture_deref_intrinsic,
  pyr_tex_src_plane,
  pyr_tex_src_backend1,
  pyr_tex_src_backend2,
  pyr_tex_src_ref_coord,
  pyr_tex_src_texture_2_deref,
  pyr_tex_src_sampler_2_deref,
  pyr_tex_src_texture_2_handle,
  pyr_tex_src_ref_sampler_handle,
  pyr_tex_src_block_size,
  pyr_tex_src_box_size,
  pyr_num_tex_src_types,
};

struct pyr_tex_src {
  pyr_src src;
  pyr_tex_src_type src_type;
};

struct pyr_tex_instr {
  pyr_instr instr;
  pyr_def def;
  uint32_t sampler_dim; // glsl_sampler_dim
  uint8_t dest_type;    // pyr_alu_type
  pyr_texop op;
  pyr_tex_src *src;
  uint32_t num_srcs;
  uint8_t coord_components;
  bool is_array;
  bool is_shadow;
  bool is_new_style_shadow;
  bool is_sparse;
  uint8_t component : 2;
  uint8_t array_is_lowered_cube : 1;
  uint8_t is_gather_implicit_lod : 1;
  uint8_t skip_helpers : 1;
  uint8_t embedded_sampler : 1; // sampler_index names an embedded sampler
  int8_t tg4_offsets[4][2];
  bool texture_non_uniform;
  bool sampler_non_uniform;
  bool offset_non_uniform;
  bool offset_divergent;
  bool can_speculate;
  uint32_t texture_index;
  uint32_t sampler_index;
  uint32_t backend_flags;
};

struct pyr_intrinsic_instr {
  pyr_instr instr;
  pyr_def def;
  pyr_intrinsic_op intrinsic;
  uint8_t num_components;
  uint32_t const_index[PYR_INTRINSIC_MAX_CONST_INDEX];
  const char *name;
  pyr_src src[];
};

struct pyr_load_const_instr {
  pyr_instr instr;
  pyr_def def;
  pyr_const_value value[];
};

enum pyr_jump_type : uint32_t {
  pyr_jump_return = 0,
  pyr_jump_halt = 1,
  pyr_jump_abort = 2,
  pyr_jump_break = 3,
  pyr_jump_continue = 4,
  pyr_jump_goto = 5,
  pyr_jump_goto_if = 6,
};

struct pyr_jump_instr {
  pyr_instr instr;
  pyr_jump_type type;
  pyr_src condition;
  pyr_block *target;
  pyr_block *else_target;
};

struct pyr_undef_instr {
  pyr_instr instr;
  pyr_def def;
};

struct pyr_phi_src {
  pyr_list_node node;
  pyr_block *pred;
  pyr_src src;
};

struct pyr_phi_instr {
  pyr_instr instr;
  pyr_def def;
  pyr_list srcs;
};

struct pyr_cmat_call_instr {
  pyr_instr instr;
  uint32_t kind;
  pyr_function *callee;
  uint32_t const_index[5];
  uint32_t num_params;
  pyr_src params[];
};

static_assert(offsetof(pyr_alu_instr, def) == sizeof(pyr_instr));
static_assert(offsetof(pyr_tex_instr, def) == sizeof(pyr_instr));
static_assert(offsetof(pyr_phi_instr, def) == sizeof(pyr_instr));

// Down-casts.
#define PYR_DEFINE_CAST(name, T, type_enum)                                            \
  static inline T *name(pyr_instr *instr) { return (T *)instr; }                      \
  static inline const T *name(const pyr_instr *instr) { return (const T *)instr; }
PYR_DEFINE_CAST(pyr_instr_as_alu, pyr_alu_instr, alu)
PYR_DEFINE_CAST(pyr_instr_as_deref, pyr_deref_instr, deref)
PYR_DEFINE_CAST(pyr_instr_as_call, pyr_call_instr, call)
PYR_DEFINE_CAST(pyr_instr_as_tex, pyr_tex_instr, tex)
PYR_DEFINE_CAST(pyr_instr_as_intrinsic, pyr_intrinsic_instr, intrinsic)
PYR_DEFINE_CAST(pyr_instr_as_load_const, pyr_load_const_instr, load_const)
PYR_DEFINE_CAST(pyr_instr_as_jump, pyr_jump_instr, jump)
PYR_DEFINE_CAST(pyr_instr_as_undef, pyr_undef_instr, undef)
PYR_DEFINE_CAST(pyr_instr_as_phi, pyr_phi_instr, phi)
PYR_DEFINE_CAST(pyr_instr_as_cmat_call, pyr_cmat_call_instr, cmat_call)
#undef PYR_DEFINE_CAST

static inline pyr_block *pyr_cf_node_as_block(pyr_cf_node *n) { return (pyr_block *)n; }
static inline struct pyr_if *pyr_cf_node_as_if(pyr_cf_node *n) { return (struct pyr_if *)n; }
static inline pyr_loop *pyr_cf_node_as_loop(pyr_cf_node *n) { return (pyr_loop *)n; }
static inline pyr_function_impl *pyr_cf_node_as_function(pyr_cf_node *n)
{
  return (pyr_function_impl *)n;
}

// The instruction that defines a value sits right before it.
static inline pyr_instr *pyr_def_instr(const pyr_def *def)
{
  return (pyr_instr *)((char *)def - sizeof(pyr_instr));
}

// ---------------------------------------------------------------------------
// Sources and use lists

static inline bool pyr_src_is_if(const pyr_src *src) { return src->parent & 1; }
static inline pyr_instr *pyr_src_parent_instr(const pyr_src *src)
{
  return pyr_src_is_if(src) ? nullptr : (pyr_instr *)src->parent;
}
static inline struct pyr_if *pyr_src_parent_if(const pyr_src *src)
{
  return pyr_src_is_if(src) ? (struct pyr_if *)(src->parent & ~uintptr_t(1)) : nullptr;
}
static inline void pyr_src_set_parent_instr(pyr_src *src, pyr_instr *instr)
{
  src->parent = (uintptr_t)instr;
}
static inline void pyr_src_set_parent_if(pyr_src *src, struct pyr_if *nif)
{
  src->parent = (uintptr_t)nif | 1;
}
static inline pyr_src pyr_src_for_ssa(pyr_def *def)
{
  pyr_src s = {};
  s.def = def;
  return s;
}
static inline pyr_src *pyr_src_from_use_link(pyr_use_link *l)
{
  return (pyr_src *)((char *)l - offsetof(pyr_src, use_link));
}
static inline bool pyr_src_is_registered(const pyr_src *s) { return s->use_link.next != nullptr; }

// Registers a source at the tail of its value's use list, and unregisters it.
static inline void pyr_src_register(pyr_src *src)
{
  pyr_use_link *head = &src->def->uses;
  src->use_link.prev = head->prev;
  src->use_link.next = head;
  head->prev->next = &src->use_link;
  head->prev = &src->use_link;
}
static inline void pyr_src_unregister(pyr_src *src)
{
  if (!src->use_link.next)
    return;
  src->use_link.prev->next = src->use_link.next;
  src->use_link.next->prev = src->use_link.prev;
  src->use_link.next = src->use_link.prev = nullptr;
}
static inline bool pyr_def_is_unused(const pyr_def *def) { return def->uses.next == &def->uses; }
static inline bool pyr_def_has_single_use(const pyr_def *def)
{
  return !pyr_def_is_unused(def) && def->uses.next->next == &def->uses;
}

// Walk over every use (instruction sources and if conditions).
#define pyr_foreach_use_including_if(src, def)                                         \
  for (pyr_use_link *src##_l = (def)->uses.next; src##_l != &(def)->uses;             \
       src##_l = src##_l->next)                                                        \
    if (pyr_src *src = pyr_src_from_use_link(src##_l); true)
#define pyr_foreach_use_including_if_safe(src, def)                                    \
  for (pyr_use_link *src##_l = (def)->uses.next, *src##_n = src##_l->next;            \
       src##_l != &(def)->uses; src##_l = src##_n, src##_n = src##_l->next)             \
    if (pyr_src *src = pyr_src_from_use_link(src##_l); true)

// Points a source at a new value, keeping its registration state.
void pyr_src_rewrite(pyr_src *src, pyr_def *new_def);
void pyr_if_rewrite_condition(struct pyr_if *nif, pyr_def *def);

// ---------------------------------------------------------------------------
// Cursors

enum pyr_cursor_option : uint32_t {
  pyr_cursor_before_block = 0,
  pyr_cursor_after_block = 1,
  pyr_cursor_before_instr = 2,
  pyr_cursor_after_instr = 3,
};

struct pyr_cursor {
  pyr_cursor_option option;
  union {
    pyr_block *block;
    pyr_instr *instr;
  };
};

static inline pyr_cursor pyr_cursor_make(pyr_cursor_option option, void *at)
{
  pyr_cursor c;
  c.option = option;
  c.block = (pyr_block *)at;
  return c;
}
static inline pyr_cursor pyr_before_block(pyr_block *b) { return pyr_cursor_make(pyr_cursor_before_block, b); }
static inline pyr_cursor pyr_after_block(pyr_block *b) { return pyr_cursor_make(pyr_cursor_after_block, b); }
static inline pyr_cursor pyr_before_instr(pyr_instr *i) { return pyr_cursor_make(pyr_cursor_before_instr, i); }
static inline pyr_cursor pyr_after_instr(pyr_instr *i) { return pyr_cursor_make(pyr_cursor_after_instr, i); }
static inline pyr_block *pyr_cursor_current_block(pyr_cursor c)
{
  return c.option <= pyr_cursor_after_block ? c.block : c.instr->block;
}
pyr_cursor pyr_before_cf_node(pyr_cf_node *node);
pyr_cursor pyr_after_cf_node(pyr_cf_node *node);
pyr_cursor pyr_before_cf_list(pyr_list *list);
pyr_cursor pyr_after_cf_list(pyr_list *list);
pyr_cursor pyr_after_impl(pyr_function_impl *impl);
// After the phis of a block.
pyr_cursor pyr_after_phis(pyr_block *block);
bool pyr_cursors_equal(pyr_cursor a, pyr_cursor b);

// ---------------------------------------------------------------------------
// The shader

struct pyr_shader {
  gc_ctx *gctx;
  pyr_list variables;
  const pyr_compiler_options *options;
  pyr_shader_info info;
  pyr_list functions;
  uint32_t num_inputs;
  uint32_t num_uniforms;
  uint32_t num_outputs;
  uint32_t global_mem_size;
  uint32_t scratch_size;
  void *constant_data;
  uint32_t constant_data_size;
  pyr_xfb_info *xfb_info;
  uint32_t printf_info_count;
  pyr_printf_info *printf_info;
  bool has_debug_info;
};

// ---------------------------------------------------------------------------
// Loop analysis results, valid with pyr_metadata_loop_analysis

// A simple exit: an if at the top of the loop body one of whose branches
// ends in a break.
struct pyr_loop_exit {
  pyr_list_node loop_terminator_link;
  struct pyr_if *nif;
  // What decides the exit: the if condition's instruction, or the comparison
  // chosen inside a logical and/or.
  pyr_instr *conditional_instr;
  // Initial-value source of the induction variable the trip count came from.
  pyr_src *induction_initial_src;
  pyr_block *break_block;         // last block of the branch that breaks
  pyr_block *continue_from_block; // last block of the other branch
  bool continue_from_then;        // the break is in the else branch
  bool induction_rhs;             // the induction variable is operand 1
  bool exact_trip_count_unknown;
};

// A basic induction variable: a header phi advanced by one alu per iteration.
struct pyr_induction_variable {
  pyr_def *def;           // the header phi
  pyr_def *update;        // the alu computing the next value
  pyr_src *init_src;      // the phi source from the block before the loop
  pyr_alu_src *update_src; // the update's operand that is not the phi
};

struct pyr_loop_info {
  uint32_t instr_cost; // estimated cost of one iteration
  bool has_soft_fp64;  // the cost met 64-bit float work done in software
  uint32_t guessed_trip_count; // from the sizes of indexed arrays, 0 none
  uint32_t max_trip_count;     // smallest derived trip count, 0 none
  bool exact_trip_count_known;
  bool force_unroll;
  // Every exit condition is fixed once the loop is unrolled: unrolling may
  // use its raised limit.
  bool branches_fold_when_unrolled;
  // Exits the analysis cannot describe; nothing else is then computed.
  bool complex_loop;
  pyr_loop_exit *limiting_terminator;
  pyr_list loop_terminator_list; // of pyr_loop_exit in body order
  // Value -> pyr_induction_variable, under the phi and the update values.
  hash_table *induction_vars;
};

// Block, instruction and list helpers.
static inline pyr_block *pyr_start_block(pyr_function_impl *impl)
{
  return (pyr_block *)pyr_list_first(&impl->body);
}
static inline pyr_block *pyr_impl_last_block(pyr_function_impl *impl)
{
  return (pyr_block *)pyr_list_last(&impl->body);
}
static inline pyr_instr *pyr_block_first_instr(pyr_block *b)
{
  return (pyr_instr *)pyr_list_first(&b->instr_list);
}
static inline pyr_instr *pyr_block_last_instr(pyr_block *b)
{
  return (pyr_instr *)pyr_list_last(&b->instr_list);
}
static inline pyr_instr *pyr_instr_next(pyr_instr *i) { return (pyr_instr *)pyr_node_next(&i->node); }
static inline pyr_instr *pyr_instr_prev(pyr_instr *i) { return (pyr_instr *)pyr_node_prev(&i->node); }
static inline bool pyr_block_ends_in_jump(pyr_block *b)
{
  pyr_instr *last = pyr_block_last_instr(b);
  return last && last->type == pyr_instr_type_jump;
}
static inline pyr_jump_instr *pyr_block_last_jump(pyr_block *b)
{
  return pyr_block_ends_in_jump(b) ? pyr_instr_as_jump(pyr_block_last_instr(b)) : nullptr;
}
static inline pyr_cf_node *pyr_cf_node_next(pyr_cf_node *n) { return (pyr_cf_node *)pyr_node_next(&n->node); }
static inline pyr_cf_node *pyr_cf_node_prev(pyr_cf_node *n) { return (pyr_cf_node *)pyr_node_prev(&n->node); }
static inline bool pyr_cf_node_is_first(const pyr_cf_node *n) { return pyr_node_is_first(&n->node); }
static inline bool pyr_cf_node_is_last(const pyr_cf_node *n) { return pyr_node_is_last(&n->node); }
static inline pyr_block *pyr_if_first_then_block(struct pyr_if *i) { return (pyr_block *)pyr_list_first(&i->then_list); }
static inline pyr_block *pyr_if_last_then_block(struct pyr_if *i) { return (pyr_block *)pyr_list_last(&i->then_list); }
static inline pyr_block *pyr_if_first_else_block(struct pyr_if *i) { return (pyr_block *)pyr_list_first(&i->else_list); }
static inline pyr_block *pyr_if_last_else_block(struct pyr_if *i) { return (pyr_block *)pyr_list_last(&i->else_list); }
static inline pyr_block *pyr_loop_first_block(pyr_loop *l) { return (pyr_block *)pyr_list_first(&l->body); }
static inline pyr_block *pyr_loop_last_block(pyr_loop *l) { return (pyr_block *)pyr_list_last(&l->body); }
static inline bool pyr_loop_has_continue_construct(const pyr_loop *l) { return !pyr_list_is_empty(&l->continue_list); }
static inline pyr_block *pyr_loop_first_continue_block(pyr_loop *l) { return (pyr_block *)pyr_list_first(&l->continue_list); }
static inline pyr_block *pyr_loop_last_continue_block(pyr_loop *l) { return (pyr_block *)pyr_list_last(&l->continue_list); }
static inline pyr_block *pyr_loop_continue_target(pyr_loop *l)
{
  return pyr_loop_has_continue_construct(l) ? pyr_loop_first_continue_block(l) : pyr_loop_first_block(l);
}
// The shader of a body: bodies are ralloc children of their shader.
static inline pyr_shader *pyr_impl_shader(pyr_function_impl *impl)
{
  return (pyr_shader *)ralloc_parent(impl);
}
static inline pyr_function_impl *pyr_shader_get_entrypoint(pyr_shader *s)
{
  pyr_list_foreach(pyr_function, f, &s->functions) if (f->is_entrypoint) return f->impl;
  return nullptr;
}

#define pyr_foreach_instr(instr, block) pyr_list_foreach(pyr_instr, instr, &(block)->instr_list)
#define pyr_foreach_instr_safe(instr, block) pyr_list_foreach_safe(pyr_instr, instr, &(block)->instr_list)
#define pyr_foreach_instr_reverse(instr, block) pyr_list_foreach_reverse(pyr_instr, instr, &(block)->instr_list)
#define pyr_foreach_phi_src(src, phi) pyr_list_foreach(pyr_phi_src, src, &(phi)->srcs)
#define pyr_foreach_phi_src_safe(src, phi) pyr_list_foreach_safe(pyr_phi_src, src, &(phi)->srcs)
#define pyr_foreach_function(func, shader) pyr_list_foreach(pyr_function, func, &(shader)->functions)
#define pyr_foreach_function_impl(impl, shader)                                        \
  pyr_foreach_function(impl##_func, shader)                                            \
    if (pyr_function_impl *impl = impl##_func->impl; impl)
#define pyr_foreach_variable(var, list) pyr_list_foreach(pyr_variable, var, list)
#define pyr_foreach_variable_safe(var, list) pyr_list_foreach_safe(pyr_variable, var, list)
#define pyr_foreach_shader_variable(var, shader) pyr_foreach_variable(var, &(shader)->variables)
// Blocks in structured order; the _safe form takes the next block first.
#define pyr_foreach_block(block, impl)                                                 \
  for (pyr_block *block = pyr_start_block(impl); block; block = pyr_block_cf_tree_next(block))
#define pyr_foreach_block_safe(block, impl)                                            \
  for (pyr_block *block = pyr_start_block(impl), *block##_next = pyr_block_cf_tree_next(block); \
       block; block = block##_next, block##_next = pyr_block_cf_tree_next(block))
#define pyr_foreach_block_reverse(block, impl)                                         \
  for (pyr_block *block = pyr_impl_last_block(impl); block; block = pyr_block_cf_tree_prev(block))
#define pyr_foreach_phi(phi, block)                                                    \
  for (pyr_instr *phi##_i = pyr_block_first_instr(block);                              \
       phi##_i && phi##_i->type == pyr_instr_type_phi; phi##_i = pyr_instr_next(phi##_i)) \
    if (pyr_phi_instr *phi = pyr_instr_as_phi(phi##_i); true)
#define pyr_foreach_phi_safe(phi, block)                                               \
  for (pyr_instr *phi##_i = pyr_block_first_instr(block),                              \
                 *phi##_n = phi##_i ? pyr_instr_next(phi##_i) : nullptr;               \
       phi##_i && phi##_i->type == pyr_instr_type_phi;                                 \
       phi##_i = phi##_n, phi##_n = phi##_i ? pyr_instr_next(phi##_i) : nullptr)       \
    if (pyr_phi_instr *phi = pyr_instr_as_phi(phi##_i); true)

// ---------------------------------------------------------------------------
// Creation

pyr_shader *pyr_shader_create(void *mem_ctx, zuna_shader_stage stage,
                              const pyr_compiler_options *options);
void pyr_shader_add_variable(pyr_shader *shader, pyr_variable *var);
pyr_variable *pyr_variable_create_zeroed(pyr_shader *shader);
void pyr_variable_set_name(pyr_shader *shader, pyr_variable *var, const char *name);
int pyr_variable_set_namef(pyr_shader *shader, pyr_variable *var, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void pyr_variable_steal_name(pyr_shader *shader, pyr_variable *to, pyr_variable *from);
pyr_variable *pyr_variable_create(pyr_shader *shader, pyr_variable_mode mode,
                                  const glsl_type *type, const char *name);
pyr_variable *pyr_local_variable_create(pyr_function_impl *impl, const glsl_type *type,
                                        const char *name);
pyr_variable *pyr_state_variable_create(pyr_shader *shader, const glsl_type *type,
                                        const char *name, const int16_t tokens[4]);
pyr_variable *pyr_create_variable_with_location(pyr_shader *shader, pyr_variable_mode mode,
                                                int location, const glsl_type *type);
pyr_variable *pyr_find_variable_with_location(pyr_shader *shader, uint32_t modes,
                                              int location);
pyr_variable *pyr_get_variable_with_location(pyr_shader *shader, uint32_t modes,
                                             int location, const glsl_type *type);

pyr_function *pyr_function_create(pyr_shader *shader, const char *name);
pyr_function_impl *pyr_function_impl_create_bare(pyr_shader *shader);
pyr_function_impl *pyr_function_impl_create(pyr_function *function);

pyr_block *pyr_block_create(pyr_function_impl *impl);
struct pyr_if *pyr_if_create(pyr_function_impl *impl);
pyr_loop *pyr_loop_create(pyr_function_impl *impl);
void pyr_block_destructor(void *block);

pyr_alu_instr *pyr_alu_instr_create(pyr_shader *shader, pyr_op op);
pyr_deref_instr *pyr_deref_instr_create(pyr_shader *shader, pyr_deref_type deref_type);
pyr_jump_instr *pyr_jump_instr_create(pyr_shader *shader, pyr_jump_type type);
pyr_load_const_instr *pyr_load_const_instr_create(pyr_shader *shader, unsigned num_components,
                                                  unsigned bit_size);
pyr_intrinsic_instr *pyr_intrinsic_instr_create(pyr_shader *shader, pyr_intrinsic_op op);
pyr_call_instr *pyr_call_instr_create(pyr_shader *shader, pyr_function *callee);
pyr_cmat_call_instr *pyr_cmat_call_instr_create(pyr_shader *shader, uint32_t kind,
                                                pyr_function *callee);
pyr_tex_instr *pyr_tex_instr_create(pyr_shader *shader, unsigned num_srcs);
pyr_phi_instr *pyr_phi_instr_create(pyr_shader *shader);
pyr_phi_src *pyr_phi_instr_add_src(pyr_phi_instr *phi, pyr_block *pred, pyr_def *def);
pyr_undef_instr *pyr_undef_instr_create(pyr_shader *shader, unsigned num_components,
                                        unsigned bit_size);
void pyr_def_init(pyr_instr *instr, pyr_def *def, unsigned num_components, unsigned bit_size);
void pyr_def_init_for_type(pyr_instr *instr, pyr_def *def, const glsl_type *type);
void pyr_tex_instr_add_src(pyr_tex_instr *tex, pyr_tex_src_type src_type, pyr_def *def);
void pyr_tex_instr_remove_src(pyr_tex_instr *tex, unsigned index);
void pyr_instr_clear_src(pyr_instr *instr, pyr_src *src);
bool pyr_tex_instr_has_explicit_tg4_offsets(const pyr_tex_instr *tex);
pyr_phi_src *pyr_phi_get_src_from_block(pyr_phi_instr *phi, pyr_block *pred);


// ---------------------------------------------------------------------------
// Instruction and value operations

void pyr_instr_insert(pyr_cursor cursor, pyr_instr *instr);
bool pyr_instr_move(pyr_cursor cursor, pyr_instr *instr);
void pyr_instr_remove_v(pyr_instr *instr);
void pyr_instr_free(pyr_instr *instr);
void pyr_instr_free_list(pyr_list *list);
pyr_cursor pyr_instr_free_and_dce(pyr_instr *instr);
void pyr_instr_dce_add_dead_ssa_srcs(u_vector *worklist, pyr_instr *instr);
// In line: most walks ask it of every instruction.
inline pyr_def *pyr_instr_def(pyr_instr *instr)
{
  switch (instr->type) {
  case pyr_instr_type_call:
  case pyr_instr_type_jump:
  case pyr_instr_type_cmat_call:
    return nullptr;
  case pyr_instr_type_intrinsic: {
    pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
    return pyr_intrinsic_infos[intr->intrinsic].has_dest ? &intr->def : nullptr;
  }
  default:
    return (pyr_def *)((char *)instr + sizeof(pyr_instr));
  }
}
// The last steps of an insertion, its sources already registered: numbers
// an unnumbered value and links the instruction in at the cursor.
inline void pyr_instr_link_at(pyr_cursor cursor, pyr_block *block, pyr_instr *instr)
{
  pyr_function_impl *impl = block->impl;
  pyr_def *def = pyr_instr_def(instr);
  if (def && def->index == 0xffffffffu) {
    def->index = impl->ssa_alloc++;
    impl->valid_metadata &= ~pyr_metadata_live_defs;
  }
  switch (cursor.option) {
  case pyr_cursor_before_block:
    pyr_list_push_head(&block->instr_list, &instr->node);
    break;
  case pyr_cursor_after_block:
    pyr_list_push_tail(&block->instr_list, &instr->node);
    break;
  case pyr_cursor_before_instr:
    pyr_node_insert_before(&cursor.instr->node, &instr->node);
    break;
  case pyr_cursor_after_instr:
    pyr_node_insert_after(&cursor.instr->node, &instr->node);
    break;
  }
}
pyr_function_impl *pyr_cf_node_get_function(pyr_cf_node *node);
// Calls `cb` on every source of an instruction (if conditions are not
// instruction sources); stops early when it returns false.
typedef bool (*pyr_foreach_src_cb)(pyr_src *src, void *state);
bool pyr_foreach_src(pyr_instr *instr, pyr_foreach_src_cb cb, void *state);
// The same walk with the visitor in line, for callers on every insertion and
// removal, where a call per source would cost more than the visit.
template <typename F> bool pyr_visit_srcs(pyr_instr *instr, F &&visit)
{
  switch (instr->type) {
  case pyr_instr_type_alu: {
    pyr_alu_instr *alu = pyr_instr_as_alu(instr);
    const unsigned n = pyr_op_infos[alu->op].num_inputs;
    for (unsigned i = 0; i < n; i++)
      if (!visit(&alu->src[i].src))
        return false;
    return true;
  }
  case pyr_instr_type_deref: {
    pyr_deref_instr *d = pyr_instr_as_deref(instr);
    if (d->deref_type != pyr_deref_type_var && !visit(&d->parent))
      return false;
    if ((d->deref_type == pyr_deref_type_array || d->deref_type == pyr_deref_type_ptr_as_array) &&
        !visit(&d->arr.index))
      return false;
    return true;
  }
  case pyr_instr_type_call: {
    pyr_call_instr *call = pyr_instr_as_call(instr);
    if (call->indirect_callee.def && !visit(&call->indirect_callee))
      return false;
    for (unsigned i = 0; i < call->num_params; i++)
      if (!visit(&call->params[i]))
        return false;
    return true;
  }
  case pyr_instr_type_tex: {
    pyr_tex_instr *tex = pyr_instr_as_tex(instr);
    for (unsigned i = 0; i < tex->num_srcs; i++)
      if (!visit(&tex->src[i].src))
        return false;
    return true;
  }
  case pyr_instr_type_intrinsic: {
    pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
    const unsigned n = pyr_intrinsic_infos[intr->intrinsic].num_srcs;
    for (unsigned i = 0; i < n; i++)
      if (!visit(&intr->src[i]))
        return false;
    return true;
  }
  case pyr_instr_type_jump: {
    pyr_jump_instr *j = pyr_instr_as_jump(instr);
    return j->type != pyr_jump_goto_if || visit(&j->condition);
  }
  case pyr_instr_type_phi:
    pyr_foreach_phi_src(src, pyr_instr_as_phi(instr)) {
      if (!visit(&src->src))
        return false;
    }
    return true;
  case pyr_instr_type_cmat_call: {
    pyr_cmat_call_instr *call = pyr_instr_as_cmat_call(instr);
    for (unsigned i = 0; i < call->num_params; i++)
      if (!visit(&call->params[i]))
        return false;
    return true;
  }
  case pyr_instr_type_load_const:
  case pyr_instr_type_undef:
    return true;
  }
  return true;
}

// The first step of an insertion: the sources, parented to instr, join
// their values' uses in order.
inline void pyr_instr_register_srcs(pyr_instr *instr)
{
  pyr_visit_srcs(instr, [instr](pyr_src *src) {
    pyr_src_set_parent_instr(src, instr);
    if (src->def)
      pyr_src_register(src);
    return true;
  });
}

void pyr_def_rewrite_uses(pyr_def *def, pyr_def *new_def);
void pyr_def_rewrite_uses_after_instr(pyr_def *def, pyr_def *new_def, pyr_instr *after);
uint32_t pyr_src_components_read(const pyr_src *src);
uint32_t pyr_alu_instr_src_read_mask(const pyr_alu_instr *alu, unsigned src);
uint32_t pyr_def_components_read(const pyr_def *def);
const pyr_const_value *pyr_src_as_const_value(pyr_src src);
pyr_const_value pyr_const_value_for_float(double x, unsigned bit_size);
double pyr_const_value_as_float(pyr_const_value v, unsigned bit_size);
bool pyr_src_is_always_uniform(pyr_src src);
pyr_block *pyr_src_get_block(const pyr_src *src);
// The value of a constant source cut to its bit size (1-bit values are 0 or 1).
uint64_t pyr_const_value_as_uint(pyr_const_value v, unsigned bit_size);
int64_t pyr_const_value_as_int(pyr_const_value v, unsigned bit_size);
pyr_const_value pyr_const_value_for_uint(uint64_t x, unsigned bit_size);
static inline bool pyr_src_is_const(pyr_src src)
{
  return pyr_def_instr(src.def)->type == pyr_instr_type_load_const;
}

struct pyr_scalar {
  pyr_def *def;
  unsigned comp;
};
pyr_scalar pyr_scalar_chase_movs(pyr_scalar s);
bool pyr_component_mask_can_reinterpret(uint32_t mask, unsigned old_bit_size,
                                        unsigned new_bit_size);
uint32_t pyr_component_mask_reinterpret(uint32_t mask, unsigned old_bit_size,
                                        unsigned new_bit_size);
void pyr_alu_src_copy(pyr_alu_src *dst, const pyr_alu_src *src);
bool pyr_alu_src_is_trivial_ssa(const pyr_alu_src *src, unsigned n);
unsigned pyr_ssa_alu_instr_src_components(const pyr_alu_instr *alu, unsigned src);
bool pyr_alu_has_trivial_src(const pyr_alu_instr *alu, unsigned src);
static inline unsigned pyr_component_mask(unsigned n) { return n >= 32 ? ~0u : (1u << n) - 1; }

pyr_block *pyr_block_cf_tree_next(pyr_block *block);
pyr_block *pyr_block_cf_tree_prev(pyr_block *block);
pyr_block *pyr_cf_node_cf_tree_first(pyr_cf_node *node);
pyr_block *pyr_cf_node_cf_tree_last(pyr_cf_node *node);
pyr_block *pyr_cf_node_cf_tree_next(pyr_cf_node *node);
pyr_block *pyr_cf_node_cf_tree_prev(pyr_cf_node *node);
struct pyr_if *pyr_block_get_following_if(pyr_block *block);
pyr_loop *pyr_block_get_following_loop(pyr_block *block);
pyr_block *pyr_unstructured_start_block(pyr_function_impl *impl);
pyr_block *pyr_block_unstructured_next(pyr_block *block);
pyr_block **pyr_block_get_predecessors_sorted(const pyr_block *block, void *mem_ctx);
void pyr_index_blocks(pyr_function_impl *impl);
void pyr_index_ssa_defs(pyr_function_impl *impl);
unsigned pyr_index_instrs(pyr_function_impl *impl);
// Instructions in every function body, for telling whether a pass removed any.
unsigned pyr_shader_instr_count(const pyr_shader *shader);
void pyr_shader_clear_pass_flags(pyr_shader *shader);
unsigned pyr_shader_index_vars(pyr_shader *shader, uint32_t modes);
unsigned pyr_function_impl_index_vars(pyr_function_impl *impl);

// ---------------------------------------------------------------------------
// Control-flow editing

struct pyr_cf_list {
  pyr_function_impl *impl;
  pyr_list list;
};

void pyr_cf_node_insert(pyr_cursor cursor, pyr_cf_node *node);
static inline void pyr_cf_node_insert_end(pyr_list *list, pyr_cf_node *node)
{
  pyr_cf_node_insert(pyr_after_cf_list(list), node);
}
void pyr_cf_extract(pyr_cf_list *extracted, pyr_cursor begin, pyr_cursor end);
void pyr_cf_reinsert(pyr_cf_list *extracted, pyr_cursor cursor);
void pyr_cf_delete(pyr_cf_list *extracted);
void pyr_remove_after_cf_node(pyr_cf_node *node);
void pyr_handle_add_jump(pyr_block *block);
void pyr_handle_remove_jump(pyr_block *block, pyr_jump_type type);
void pyr_insert_phi_undef(pyr_block *block, pyr_block *pred);
void pyr_loop_add_continue_construct(pyr_loop *loop);
void pyr_loop_remove_continue_construct(pyr_loop *loop);

// ---------------------------------------------------------------------------
// Dominance

void pyr_calc_dominance_impl(pyr_function_impl *impl);
bool pyr_block_dominates(const pyr_block *parent, const pyr_block *child);
bool pyr_block_is_unreachable(const pyr_block *block);

// ---------------------------------------------------------------------------
// Analysis bookkeeping

// With pyr_metadata_loop_analysis in `required`, two more arguments follow:
// the u32 mode set whose indirect accesses count and an int flag (0 or 1).
void pyr_metadata_require(pyr_function_impl *impl, uint32_t required, ...);
bool pyr_progress(bool progress, pyr_function_impl *impl, uint32_t preserved);
void pyr_shader_preserve_all_metadata(pyr_shader *shader);
void pyr_calc_dominance_lca_impl(pyr_function_impl *impl);
pyr_block *pyr_dominance_lca(pyr_block *a, pyr_block *b);
void pyr_loop_analyze_impl(pyr_function_impl *impl, uint32_t indirect_mask,
                           bool force_unroll_sampler_indirect);
void pyr_divergence_analysis_impl(pyr_function_impl *impl, uint32_t options);

void range_minimum_query_table_resize(range_minimum_query_table *table, void *mem_ctx,
                                      uint32_t width);
void range_minimum_query_table_preprocess(range_minimum_query_table *table);
uint32_t range_minimum_query(const range_minimum_query_table *table, uint32_t left,
                             uint32_t right);

// ---------------------------------------------------------------------------
// Shader information and transform feedback

void pyr_shader_gather_info(pyr_shader *shader, pyr_function_impl *entrypoint);
bool pyr_intrinsic_writes_external_memory(const pyr_intrinsic_instr *intr);
bool pyr_merge_clip_cull_distance_vars(pyr_shader *shader);
void pyr_gather_clip_cull_distance_sizes_from_vars(pyr_shader *shader);

// One captured variable of the variable builder's optional list.
struct pyr_xfb_varying_info {
  const glsl_type *type;
  uint8_t buffer;
  uint16_t offset;
};
struct pyr_xfb_varyings_info {
  uint16_t varying_count;
  pyr_xfb_varying_info varyings[];
};
void pyr_shader_gather_xfb_info(pyr_shader *shader);
void pyr_gather_xfb_info_with_varyings(pyr_shader *shader, void *mem_ctx,
                                       pyr_xfb_varyings_info **varyings_out);
void pyr_gather_xfb_info_from_intrinsics(pyr_shader *shader);

// ---------------------------------------------------------------------------
// Live values

void pyr_live_defs_impl(pyr_function_impl *impl);
void u_chunked_bitset_init(u_chunked_bitset *set, void *ctx);
void u_chunked_bitset_set(u_chunked_bitset *set, uint32_t bit);
void u_chunked_bitset_clear(u_chunked_bitset *set, uint32_t bit);
bool u_chunked_bitset_test(const u_chunked_bitset *set, uint32_t bit);
void u_chunked_bitset_copy(u_chunked_bitset *dst, const u_chunked_bitset *src);
// ORs src into dst; true when src had a bit dst lacked.
bool u_chunked_bitset_merge(u_chunked_bitset *dst, const u_chunked_bitset *src);
void u_chunked_bitset_free(u_chunked_bitset *set);
// Calls cb on every set bit in increasing order.
void u_chunked_bitset_foreach(const u_chunked_bitset *set, void (*cb)(uint32_t bit, void *data),
                              void *data);

// ---------------------------------------------------------------------------
// Cloning

pyr_shader *pyr_shader_clone(void *mem_ctx, const pyr_shader *shader);
pyr_function *pyr_function_clone(pyr_shader *shader, const pyr_function *function);
pyr_function_impl *pyr_function_impl_clone(pyr_shader *shader, const pyr_function_impl *impl);
void pyr_cf_list_clone(pyr_cf_list *dst, pyr_cf_list *src, pyr_cf_node *parent,
                       hash_table *remap_table);
pyr_instr *pyr_instr_clone(pyr_shader *shader, const pyr_instr *instr);
pyr_instr *pyr_instr_clone_deep(pyr_shader *shader, const pyr_instr *instr,
                                hash_table *remap_table);
// pyr_instr_clone_deep with the values remapped through `values`, by index
// (null: kept), instead of the table: for callers whose values have
// distinct indices below num_values. The table remaps everything else.
pyr_instr *pyr_instr_clone_deep_indexed(pyr_shader *shader, const pyr_instr *instr,
                                        hash_table *remap_table, pyr_def **values, uint32_t num_values);
pyr_variable *pyr_variable_clone(const pyr_variable *var, pyr_shader *shader);
pyr_constant *pyr_constant_clone(const pyr_constant *c, void *mem_ctx);

// ---------------------------------------------------------------------------
// Instruction queries

pyr_intrinsic_op pyr_intrinsic_from_system_value(unsigned sv);
unsigned pyr_system_value_from_intrinsic(pyr_intrinsic_op op);
unsigned pyr_system_value_from_instr(const pyr_instr *instr);
unsigned pyr_intrinsic_src_components(const pyr_intrinsic_instr *intr, unsigned src);
unsigned pyr_intrinsic_dest_components(const pyr_intrinsic_instr *intr);
pyr_alu_type pyr_intrinsic_instr_src_type(const pyr_intrinsic_instr *intr, unsigned src);
pyr_alu_type pyr_intrinsic_instr_dest_type(const pyr_intrinsic_instr *intr);
void pyr_intrinsic_copy_const_indices(pyr_intrinsic_instr *dst, const pyr_intrinsic_instr *src);
bool pyr_intrinsic_can_reorder(const pyr_intrinsic_instr *intr);
bool pyr_instr_can_speculate(const pyr_instr *instr);
pyr_src *pyr_get_shader_call_payload_src(pyr_intrinsic_instr *intr);
unsigned pyr_image_intrinsic_coord_components(const pyr_intrinsic_instr *intr);
void pyr_rewrite_image_intrinsic(pyr_intrinsic_instr *intr, pyr_def *handle, unsigned form);

struct pyr_binding {
  bool success;
  pyr_variable *var;
  uint32_t desc_set;
  uint32_t binding;
  uint32_t resource_type;
  uint32_t num_indices;
  pyr_src indices[4];
  bool read_first_invocation;
};
pyr_binding pyr_chase_binding(pyr_src src);
pyr_variable *pyr_get_binding_variable(pyr_shader *shader, pyr_binding binding);

bool pyr_tex_instr_need_sampler(const pyr_tex_instr *tex);
bool pyr_tex_instr_is_query(const pyr_tex_instr *tex);
bool pyr_tex_instr_has_implicit_derivative(const pyr_tex_instr *tex);
unsigned pyr_tex_instr_result_size(const pyr_tex_instr *tex);
pyr_alu_type pyr_tex_instr_src_type(const pyr_tex_instr *tex, unsigned src);
unsigned pyr_tex_instr_src_size(const pyr_tex_instr *tex, unsigned src);
int pyr_tex_instr_src_index(const pyr_tex_instr *tex, pyr_tex_src_type type);

uint32_t pyr_instr_xfb_write_mask(const pyr_intrinsic_instr *intr);
unsigned pyr_slot_num_components(unsigned slot, zuna_shader_stage stage);
bool pyr_slot_is_sysval_output(unsigned slot, int next_stage);
bool pyr_slot_is_varying(unsigned slot, int next_stage);
bool pyr_remove_varying(pyr_intrinsic_instr *store, int next_stage);

bool pyr_shader_supports_implicit_lod(const pyr_shader *shader);
void pyr_remove_non_cmat_call_entrypoints(pyr_shader *shader);
void pyr_remove_non_exported(pyr_shader *shader);
bool pyr_block_contains_work(pyr_block *block);
bool pyr_loop_has_back_edge(pyr_loop *loop);


// Index accessors of an intrinsic instruction.
static inline uint64_t pyr_intrinsic_get(const pyr_intrinsic_instr *intr,
                                         pyr_intrinsic_index_flag kind)
{
  return pyr_intrinsic_get_index(intr->intrinsic, intr->const_index, kind);
}
static inline void pyr_intrinsic_set(pyr_intrinsic_instr *intr, pyr_intrinsic_index_flag kind,
                                     uint64_t value)
{
  pyr_intrinsic_set_index(intr->intrinsic, intr->const_index, kind, value);
}
static inline bool pyr_intrinsic_instr_has(const pyr_intrinsic_instr *intr,
                                           pyr_intrinsic_index_flag kind)
{
  return pyr_intrinsic_has_index(intr->intrinsic, kind);
}
