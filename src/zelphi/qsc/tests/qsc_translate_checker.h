/* What the IR preparation leaves for the instruction translation: the ALU
 * operations with their bit sizes and the intrinsics (by stage) the
 * translation must take. The sweep builds one fixture per entry; the corpus
 * checker judges the instructions of prepared shaders by the same tables. */
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include "compiler/pyr/pyr.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_tables.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/qsc/qsc_compiler.h"

/* Bit-size sets. */
#define QSC_CHK_B8 0x1u
/* Each flag is the width divided by eight, so a width is tested with sizes & (bits >> 3): 16 >> 3
   is 0x2 and 32 >> 3 is 0x4. */
#define QSC_CHK_B16 0x2u
#define QSC_CHK_B32 0x4u

/* One ALU operation the translation must take. The name is compared as a whole string with the one
   in pyr_op_infos, so it has to be spelled exactly as it is there. */
struct qsc_checked_alu {
   const char *op;
   /* Zero turns the width test off, as for b2f16. Otherwise 0x6 admits 16 and 32 bits and 0x7 adds
      8. Widths of 0 and 1 pass whatever the mask holds. */
   unsigned sizes; /* of the unsized operands */
};

/* Operations whose unsized operands may be 16 or 32 bits wide unless noted. */
static const qsc_checked_alu qsc_checked_alus[] = {
   {"mov", 0x7}, {"fadd", 0x6}, {"fsub", 0x6}, {"fmul", 0x6}, {"fmad", 0x6}, {"fmax", 0x6}, {"fmin", 0x6},
   {"fabs", 0x6}, {"fneg", 0x6}, {"fsat", 0x6}, {"fsign", 0x6}, {"ffloor", 0x6}, {"fceil", 0x6},
   {"ftrunc", 0x6}, {"fround_even", 0x6}, {"fsin", 0x6}, {"fcos", 0x6}, {"flog2", 0x6}, {"fexp2", 0x6},
   {"fsqrt", 0x6}, {"frsq", 0x6}, {"frcp", 0x6}, {"flt", 0x6}, {"fge", 0x6}, {"feq", 0x6}, {"fneu", 0x6},
   {"ilt", 0x6}, {"ige", 0x6}, {"ieq", 0x6}, {"ine", 0x6}, {"ult", 0x6}, {"uge", 0x6}, {"iadd", 0x6},
   {"isub", 0x6}, {"iadd_sat", 0x6}, {"isub_sat", 0x6}, {"uadd_sat", 0x6}, {"usub_sat", 0x6}, {"ihadd", 0x6},
   {"uhadd", 0x6}, {"iadd3", 0x6}, {"imax", 0x6}, {"imin", 0x6}, {"umax", 0x6}, {"umin", 0x6},
   {"iabs", 0x6}, {"ineg", 0x6}, {"b2b1", 0x4}, {"b2b32", 0x4}, {"imul", 0x3}, {"imul24", 0x4},
   {"umul24", 0x4}, {"umul_16x16", 0x4}, {"imad24_qsc", 0x4}, {"imadsh_mix16", 0x4}, {"iand", 0x6},
   {"ior", 0x6}, {"ixor", 0x6}, {"inot", 0x6}, {"andg_qsc", 0x6}, {"ishl", 0x6}, {"ishr", 0x6},
   {"ushr", 0x6}, {"shlg_qsc", 0x4}, {"shlm_qsc", 0x4}, {"shrg_qsc", 0x4}, {"shrm_qsc", 0x4},
   {"bitfield_reverse", 0x4}, {"find_lsb", 0x4}, {"ufind_msb", 0x4}, {"ifind_msb", 0x4},
   {"bit_count", 0x6}, {"bcsel", 0x7}, {"icsel_eqz", 0x6}, {"vec2", 0x6}, {"vec3", 0x6}, {"vec4", 0x6},
   {"b2f16", 0}, {"b2f32", 0}, {"b2i8", 0}, {"b2i16", 0}, {"b2i32", 0},
   {"f2f16", 0x4}, {"f2f16_rtne", 0x4}, {"f2f16_rtz", 0x4}, {"f2f32", 0x2},
   {"f2i8", 0x6}, {"f2i16", 0x6}, {"f2i32", 0x6}, {"f2u8", 0x6}, {"f2u16", 0x6}, {"f2u32", 0x6},
   {"i2f16", 0x7}, {"i2f32", 0x7}, {"i2i8", 0x6}, {"i2i16", 0x5}, {"i2i32", 0x3},
   {"u2f16", 0x7}, {"u2f32", 0x7}, {"u2u8", 0x6}, {"u2u16", 0x5}, {"u2u32", 0x3},
   {"fquantize2f16", 0x4}, {"fisfinite", 0x6}, {"u2u64", 0x4}, {"pack_64_2x32_split", 0x4}, {"unpack_64_2x32_split_x", 0},
   {"unpack_64_2x32_split_y", 0}, {"pack_32_2x16_split", 0}, {"pack_half_2x16_split", 0},
   {"unpack_32_2x16_split_x", 0}, {"unpack_32_2x16_split_y", 0},
};

/* The 4x8 dot products: only where the device has an accumulating dot. */
static const char *const qsc_checked_dots[] = {"sdot_4x8_iadd", "sdot_4x8_iadd_sat",  "sudot_4x8_iadd",
                                               "sudot_4x8_iadd_sat", "udot_4x8_uadd", "udot_4x8_uadd_sat"};

/* Either of the two flags is enough. A compiler without device_info counts as having no dot
   product. */
static inline bool qsc_checker_has_dot(const qsc_compiler *c)
{
   return c->device_info && (c->device_info->has_dp4acc || c->device_info->has_dp2acc);
}

/* Finds an operation's index by its exact name with a linear search. Callers have to test for -1
   before using the result as an opcode. */
static inline int qsc_checker_op(const char *name)
{
   /* Table entries without a name are skipped before strcmp, which must not be given a null
      pointer. */
   for (unsigned i = 0; i < pyr_num_opcodes; i++)
      if (pyr_op_infos[i].name && !strcmp(pyr_op_infos[i].name, name))
         return (int)i;
   /* Indices start at 0, so -1 cannot be mistaken for an operation. */
   return -1;
}

/* Does for pyr_intrinsic_infos what qsc_checker_op does for the ALU table. The two number their
   entries separately, so an index from one means nothing in the other. */
static inline int qsc_checker_intrinsic(const char *name)
{
   for (unsigned i = 0; i < pyr_num_intrinsics; i++)
      if (pyr_intrinsic_infos[i].name && !strcmp(pyr_intrinsic_infos[i].name, name))
         return (int)i;
   return -1;
}

/* One intrinsic with the stage to build it in. qsc_checker_verdict compares only the name, so a
   change to stage or sizes leaves its answers as they are. */
struct qsc_checked_intrinsic {
   const char *name;
   zuna_shader_stage stage;
   unsigned sizes; /* result bit sizes (0: the row's only one) */
};

/* Intrinsics the translation builds itself (the delegated memory and IO
 * ones have their emitters' own tests). */
static const qsc_checked_intrinsic qsc_checked_intrinsics[] = {
   {"load_front_face", ZUNA_SHADER_FRAGMENT, 0}, {"load_sample_id", ZUNA_SHADER_FRAGMENT, 0},
   {"load_sample_mask_in", ZUNA_SHADER_FRAGMENT, 0}, {"load_frag_shading_rate", ZUNA_SHADER_FRAGMENT, 0},
   {"load_persp_center_rhw_qsc", ZUNA_SHADER_FRAGMENT, 0}, {"load_frag_size_qsc", ZUNA_SHADER_FRAGMENT, 0},
   {"load_frag_offset_qsc", ZUNA_SHADER_FRAGMENT, 0}, {"load_gmem_frag_scale_qsc", ZUNA_SHADER_FRAGMENT, 0},
   {"load_gmem_frag_offset_qsc", ZUNA_SHADER_FRAGMENT, 0},
   {"load_frag_invocation_count", ZUNA_SHADER_FRAGMENT, 0},
   {"load_alpha_to_coverage_enable_qsc", ZUNA_SHADER_FRAGMENT, 0},
   {"load_sample_pos_from_id", ZUNA_SHADER_FRAGMENT, 0}, {"load_barycentric_pixel", ZUNA_SHADER_FRAGMENT, 0},
   {"load_barycentric_centroid", ZUNA_SHADER_FRAGMENT, 0},
   {"load_barycentric_sample", ZUNA_SHADER_FRAGMENT, 0},
   {"ddx", ZUNA_SHADER_FRAGMENT, 0x6}, {"ddx_coarse", ZUNA_SHADER_FRAGMENT, 0x6},
   {"ddx_fine", ZUNA_SHADER_FRAGMENT, 0x6}, {"ddy", ZUNA_SHADER_FRAGMENT, 0x6},
   {"ddy_coarse", ZUNA_SHADER_FRAGMENT, 0x6}, {"ddy_fine", ZUNA_SHADER_FRAGMENT, 0x6},
   {"demote", ZUNA_SHADER_FRAGMENT, 0}, {"demote_if", ZUNA_SHADER_FRAGMENT, 0},
   {"terminate", ZUNA_SHADER_FRAGMENT, 0}, {"terminate_if", ZUNA_SHADER_FRAGMENT, 0},
   {"load_local_invocation_id", ZUNA_SHADER_COMPUTE, 0}, {"load_workgroup_id", ZUNA_SHADER_COMPUTE, 0},
   {"load_num_workgroups", ZUNA_SHADER_COMPUTE, 0}, {"load_base_workgroup_id", ZUNA_SHADER_COMPUTE, 0},
   {"load_workgroup_size", ZUNA_SHADER_COMPUTE, 0}, {"load_work_dim", ZUNA_SHADER_COMPUTE, 0},
   {"load_subgroup_size", ZUNA_SHADER_COMPUTE, 0}, {"load_subgroup_invocation", ZUNA_SHADER_COMPUTE, 0},
   {"load_subgroup_id_shift_qsc", ZUNA_SHADER_COMPUTE, 0}, {"ballot", ZUNA_SHADER_COMPUTE, 0},
   {"vote_any", ZUNA_SHADER_COMPUTE, 0}, {"vote_all", ZUNA_SHADER_COMPUTE, 0},
   {"elect", ZUNA_SHADER_COMPUTE, 0}, {"elect_any_qsc", ZUNA_SHADER_COMPUTE, 0},
   {"read_first_invocation", ZUNA_SHADER_COMPUTE, 0x6}, {"read_getlast_qsc", ZUNA_SHADER_COMPUTE, 0x6},
   {"read_invocation", ZUNA_SHADER_COMPUTE, 0x6}, {"read_invocation_cond_qsc", ZUNA_SHADER_COMPUTE, 0x6},
   {"quad_broadcast", ZUNA_SHADER_COMPUTE, 0x6}, {"quad_swap_horizontal", ZUNA_SHADER_COMPUTE, 0x6},
   {"quad_swap_vertical", ZUNA_SHADER_COMPUTE, 0x6}, {"quad_swap_diagonal", ZUNA_SHADER_COMPUTE, 0x6},
   {"rotate", ZUNA_SHADER_COMPUTE, 0x6}, {"shuffle_down_uniform_qsc", ZUNA_SHADER_COMPUTE, 0x6},
   {"shuffle_up_uniform_qsc", ZUNA_SHADER_COMPUTE, 0x6}, {"shuffle_xor_uniform_qsc", ZUNA_SHADER_COMPUTE, 0x6},
   {"reduce", ZUNA_SHADER_COMPUTE, 0x6}, {"inclusive_scan", ZUNA_SHADER_COMPUTE, 0x6},
   {"exclusive_scan", ZUNA_SHADER_COMPUTE, 0x6}, {"reduce_clusters_qsc", ZUNA_SHADER_COMPUTE, 0x6},
   {"inclusive_scan_clusters_qsc", ZUNA_SHADER_COMPUTE, 0x6},
   {"exclusive_scan_clusters_qsc", ZUNA_SHADER_COMPUTE, 0x6}, {"load_const_qsc", ZUNA_SHADER_COMPUTE, 0x6},
   {"store_const_qsc", ZUNA_SHADER_COMPUTE, 0}, {"preamble_start_qsc", ZUNA_SHADER_COMPUTE, 0},
   {"preamble_end_qsc", ZUNA_SHADER_COMPUTE, 0}, {"copy_push_const_to_uniform_qsc", ZUNA_SHADER_COMPUTE, 0},
   {"load_instance_id", ZUNA_SHADER_VERTEX, 0}, {"load_vertex_id", ZUNA_SHADER_VERTEX, 0},
   {"load_vertex_id_zero_base", ZUNA_SHADER_VERTEX, 0}, {"load_view_index", ZUNA_SHADER_VERTEX, 0},
   {"load_primitive_id", ZUNA_SHADER_GEOMETRY, 0}, {"load_draw_id", ZUNA_SHADER_VERTEX, 0},
   {"load_base_vertex", ZUNA_SHADER_VERTEX, 0}, {"load_first_vertex", ZUNA_SHADER_VERTEX, 0},
   {"load_base_instance", ZUNA_SHADER_VERTEX, 0}, {"load_is_indexed_draw", ZUNA_SHADER_VERTEX, 0},
   {"load_user_clip_plane", ZUNA_SHADER_VERTEX, 0}, {"load_vs_primitive_stride_qsc", ZUNA_SHADER_VERTEX, 0},
   {"load_vs_vertex_stride_qsc", ZUNA_SHADER_VERTEX, 0},
   {"load_primitive_location_qsc", ZUNA_SHADER_VERTEX, 0}, {"load_tess_coord_xy", ZUNA_SHADER_TESS_EVAL, 0},
   {"load_tess_level_outer_default", ZUNA_SHADER_TESS_CTRL, 0},
   {"load_tess_level_inner_default", ZUNA_SHADER_TESS_CTRL, 0},
   {"load_hs_patch_stride_qsc", ZUNA_SHADER_TESS_CTRL, 0}, {"load_patch_vertices_in", ZUNA_SHADER_TESS_CTRL, 0},
   {"load_tess_param_base_qsc", ZUNA_SHADER_TESS_CTRL, 0},
   {"load_tess_factor_base_qsc", ZUNA_SHADER_TESS_CTRL, 0},
};

/* Intrinsics handed to the memory, IO and register emitters and to the
 * driver-parameter rows: the translation takes them too. */
static const char *const qsc_delegated_intrinsics[] = {
   "load_input", "load_interpolated_input", "store_output", "store_per_view_output", "load_ubo",
   "load_ubo_vec4", "load_ssbo_qsc", "load_uav_qsc", "get_ssbo_size", "store_ssbo_qsc", "ssbo_atomic_qsc",
   "ssbo_atomic_swap_qsc", "image_store", "bindless_image_store", "image_atomic", "image_atomic_swap",
   "bindless_image_atomic", "bindless_image_atomic_swap", "image_size", "bindless_image_size", "image_load",
   "image_sparse_load", "bindless_image_load", "bindless_image_sparse_load", "load_global",
   "load_global_constant", "load_global_offset", "store_global", "store_global_offset", "global_atomic",
   "global_atomic_swap",
   "load_shared", "store_shared", "shared_atomic", "shared_atomic_swap", "load_shared_qsc", "store_shared_qsc",
   "load_scratch", "store_scratch", "copy_ubo_to_uniform_qsc", "copy_global_to_uniform_qsc", "barrier",
   "ray_intersection_qsc", "brcst_active_qsc", "convert_alu_types", "load_frag_coord",
   "load_frag_coord_unscaled_qsc", "load_gs_header_qsc", "load_tcs_header_qsc", "load_rel_patch_id_qsc",
   "decl_reg", "load_reg", "load_reg_indirect", "store_reg", "store_reg_indirect", "bindless_resource_qsc",
   "prefetch_sam_qsc", "prefetch_tex_qsc", "prefetch_ubo_qsc", "resbase_qsc", "load_tess_param_base_qsc",
   "load_tess_factor_base_qsc", "load_subgroup_id_shift_qsc",
};

/* What the driver's descriptor lowering removes before the back end sees a
 * shader: resource indices, descriptor loads and the derefs of buffers,
 * images and textures. */
static const char *const qsc_descriptor_intrinsics[] = {
   "vulkan_resource_index", "vulkan_resource_reindex", "load_vulkan_descriptor", "load_ssbo", "store_ssbo",
   "ssbo_atomic", "ssbo_atomic_swap", "image_deref_load", "image_deref_store", "image_deref_atomic",
   "image_deref_atomic_swap", "image_deref_size", "image_deref_samples", "image_deref_sparse_load",
   "deref_buffer_array_length",
};

/* Compares whole names, so load_ssbo does not match load_ssbo_qsc. The list arrives as a plain
   pointer and loses its length, so n must be the number of elements and not of bytes. The name
   must not be null. */
static inline bool qsc_checker_listed(const char *const *list, size_t n, const char *name)
{
   for (size_t i = 0; i < n; i++)
      if (!strcmp(list[i], name))
         return true;
   return false;
}

/* The unsized width an ALU instruction is judged by: its result's, else
 * that of its first operand without a fixed size. */
static inline unsigned qsc_checker_alu_bits(const pyr_alu_instr *alu)
{
   const pyr_op_info &info = pyr_op_infos[alu->op];
   /* A type size of zero means the table leaves the width open, and the instruction's own result
      then fixes it. */
   if (!pyr_alu_type_get_type_size(info.output_type))
      return alu->def.bit_size;
   /* Reached when the result has a fixed size, as for an operation that converts to one set width;
      there the operand is what varies. The first open operand decides and later ones are not
      looked at. */
   for (unsigned i = 0; i < info.num_inputs; i++)
      if (!pyr_alu_type_get_type_size(info.input_types[i]))
         return alu->src[i].src.def->bit_size;
   /* Result and operands all have fixed sizes, so there is no width to judge. The verdict lets 0
      pass for a listed operation. */
   return 0;
}

/* The descriptor verdict is kept apart from refused so that a caller can tell work still left to
   the driver's lowering from an instruction the translation cannot take. */
enum class qsc_check_verdict { accepted, descriptor, refused };

/* Whether the translation takes an instruction of the prepared IR; `what`
 * names a refused or descriptor one ("op@bits" for ALU operations). */
static inline qsc_check_verdict qsc_checker_verdict(const pyr_instr *instr, const qsc_compiler *c, std::string *what)
{
   /* The string behind `what` is written only when the verdict is descriptor or refused. An
      accepted instruction leaves it untouched, so a caller must not read it without looking at the
      verdict first. */
   switch (instr->type) {
   case pyr_instr_type_alu: {
      const pyr_alu_instr *alu = pyr_instr_as_alu(instr);
      const char *name = pyr_op_infos[alu->op].name;
      const unsigned bits = qsc_checker_alu_bits(alu);
      /* A 16-bit fadd gives 16 >> 3 = 2, which is in its mask 0x6, and is accepted. A 32-bit imul
         gives 4, which is not in 0x3, and goes on to be refused. A 1-bit value would shift to 0
         and match no mask, so widths up to 1 are let through before the mask is read. */
      for (const qsc_checked_alu &a : qsc_checked_alus)
         if (!strcmp(a.op, name) && (!a.sizes || bits <= 1 || (bits <= 32 && (a.sizes & (bits >> 3)))))
            return qsc_check_verdict::accepted;
      if (qsc_checker_has_dot(c) && bits == 32 &&
          qsc_checker_listed(qsc_checked_dots, sizeof(qsc_checked_dots) / sizeof(qsc_checked_dots[0]), name))
         return qsc_check_verdict::accepted;
      *what = std::string(name) + "@" + std::to_string(bits);
      /* Ends here for an unknown name and also for a listed name at a width outside its mask; the
         imul above is reported as imul@32. */
      return qsc_check_verdict::refused;
   }
   case pyr_instr_type_intrinsic: {
      const pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
      const char *name = pyr_intrinsic_infos[intr->intrinsic].name;
      /* These two are settled before the name lists are searched, because the answer depends on
         what kind of variable is accessed and not on the intrinsic's name. */
      if (intr->intrinsic == pyr_intrinsic_load_deref || intr->intrinsic == pyr_intrinsic_store_deref) {
         /* accesses of buffers go when the driver lowers them; of locals and
          * IO they must be gone already */
         const pyr_deref_instr *d = pyr_src_as_deref(intr->src[0]);
         *what = name;
         /* One of the four local or IO modes is enough to refuse, even if the deref carries other
            modes as well. A source that is no deref is refused too. */
         return d && !(d->modes & (pyr_var_function_temp | pyr_var_shader_temp | pyr_var_shader_in |
                                   pyr_var_shader_out))
                   ? qsc_check_verdict::descriptor
                   : qsc_check_verdict::refused;
      }
      /* The order of this search and the next does not affect the result, since both accept. Names
         that stand in both lists, such as load_tess_param_base_qsc, are therefore harmless. */
      for (const qsc_checked_intrinsic &k : qsc_checked_intrinsics)
         if (!strcmp(k.name, name))
            return qsc_check_verdict::accepted;
      if (qsc_checker_listed(qsc_delegated_intrinsics,
                             sizeof(qsc_delegated_intrinsics) / sizeof(qsc_delegated_intrinsics[0]), name))
         return qsc_check_verdict::accepted;
      *what = name;
      /* Only names absent from both accepting lists get here, so a name added to one of those as
         well as to the descriptor list would be accepted. `what` is set for either outcome. */
      return qsc_checker_listed(qsc_descriptor_intrinsics,
                                sizeof(qsc_descriptor_intrinsics) / sizeof(qsc_descriptor_intrinsics[0]), name)
                ? qsc_check_verdict::descriptor
                : qsc_check_verdict::refused;
   }
   case pyr_instr_type_tex: {
      const pyr_tex_instr *tex = pyr_instr_as_tex(instr);
      /* Looked at before the operation, so a texture instruction that still has a texture or
         sampler deref is reported as descriptor even if the switch below would refuse its
         operation. */
      for (unsigned i = 0; i < tex->num_srcs; i++)
         if (tex->src[i].src_type == pyr_tex_src_texture_deref || tex->src[i].src_type == pyr_tex_src_sampler_deref) {
            *what = "texture deref";
            return qsc_check_verdict::descriptor;
         }
      /* A list of what is taken, not of what is refused: a texture operation added to the IR falls
         to the default and is refused until it gets a case here. */
      switch (tex->op) {
      case pyr_texop_tex: case pyr_texop_txb: case pyr_texop_txl: case pyr_texop_txd: case pyr_texop_txf:
      case pyr_texop_txf_ms: case pyr_texop_txf_ms_fb: case pyr_texop_lod: case pyr_texop_tg4:
      case pyr_texop_tex_prefetch: case pyr_texop_txs: case pyr_texop_query_levels: case pyr_texop_texture_samples:
      case pyr_texop_sample_weighted_qcom: case pyr_texop_box_filter_qcom: case pyr_texop_block_match_sad_qcom:
      case pyr_texop_block_match_ssd_qcom:
         return qsc_check_verdict::accepted;
      /* The operation is reported by its enum number, so reading the message means looking the
         number up in the enum. */
      default:
         *what = "texop " + std::to_string((int)tex->op);
         return qsc_check_verdict::refused;
      }
   }
   case pyr_instr_type_deref:
      /* derefs of buffers and images are the driver's to remove; others
       * must be gone */
      *what = "deref";
      /* Uses the same four modes as the load_deref and store_deref case, and the two sets should
         change together. Otherwise an access and the deref it goes through could get different
         verdicts. */
      return pyr_instr_as_deref(instr)->modes &
                   (pyr_var_function_temp | pyr_var_shader_temp | pyr_var_shader_in | pyr_var_shader_out)
                ? qsc_check_verdict::refused
                : qsc_check_verdict::descriptor;
   /* No call is accepted, whatever it calls, so functions have to be inlined before a shader is
      judged. */
   case pyr_instr_type_call:
      *what = "call";
      return qsc_check_verdict::refused;
   /* Instruction types without a case pass without being looked into. This is the reverse of the
      ALU, intrinsic and texture cases: a type added to the IR is accepted here until it gets a
      case of its own. */
   default:
      return qsc_check_verdict::accepted;
   }
}
