/* Every intrinsic of the generated intrinsic table, built with legal
 * operands from its table row (sources and their components, result sizes,
 * indices) in a shader of a stage that has it, and compiled through the
 * whole compile (finalization, the once-per-shader and per-variant
 * preparation, translation and the back-end passes) on divergent and on
 * uniform operands, once for every set of compiler options the device table
 * gives. What the preparation lowers must be gone, what it leaves the back
 * end must take; an intrinsic that cannot reach the back end is listed below
 * with the reason. A new intrinsic the back end cannot take fails here rather
 * than in an application. */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_tables.h"
#include "qsc_backend_test_util.h"
#include "qsc_option_rows.h"
#include "zelphi/qsc/qsc_compiler_pyr.h"

namespace qsc_intrinsic_table_test {

namespace {

// Works on a string object and a C suffix; the three-argument compare looks at the last n
// characters and gives 0 when they are equal, hence the negation.
bool ends_with(const std::string &s, const char *suffix)
{
   const size_t n = strlen(suffix);
   // The length test has to come first. For a name shorter than the suffix, s.size() - n would
   // wrap round to a huge position and compare would throw std::out_of_range.
   return s.size() >= n && !s.compare(s.size() - n, n, suffix);
}

/* ------------------------------------------------- what cannot reach us */

struct Unreachable {
   // Must not be empty, because names() reads its first and its last character.
   const char *name; /* an intrinsic, or a suffix when it starts with '_' */
   const char *reason;
   /* when it can reach the back end after all; then it must compile */
   bool (*appears)(const QscDevice &d);
};

const char kOther[] = "another back end's intrinsic: only its own passes make it";
const char kDriver[] =
   "removed by the driver before the back end: variables and derefs by its variable, explicit-IO and IO "
   "lowerings, descriptors by the descriptor lowering, ray queries by the ray-query lowering, density-map and "
   "input-attachment values by their lowerings";
// The cooperative-matrix test below compares a row's reason with this array by address, not by
// text. A second array with the same words would not match, so rows for features that are not
// offered have to use this one.
const char kNotOffered[] = "made by the front end only for SPIR-V of a feature the device does not offer";
const char kGl[] = "made only for OpenGL, OpenCL or the IR's own tests: no Vulkan shader has it";
const char kNoPass[] = "made by no front-end path or pass of this compiler";
const char kOwn[] =
   "made only by the back end's own preparation, in the structure it builds (registers with their "
   "declaration, the preamble, constant IO offsets, two-word image offsets, tessellation and geometry "
   "headers); the translation "
   "sweep and the lowering tests build them so";

/* An entry starting with '_' is a suffix, one ending with '*' a prefix. */
const Unreachable kUnreachable[] = {
   {"_amd", kOther, nullptr}, {"_agx", kOther, nullptr}, {"_nv", kOther, nullptr}, {"_v3d", kOther, nullptr},
   {"_intel", kOther, nullptr}, {"_tlo", kOther, nullptr}, {"_hwx", kOther, nullptr}, {"_r600", kOther, nullptr},
   {"_xq", kOther, nullptr}, {"_vrex", kOther, nullptr}, {"_mzp", kOther, nullptr}, {"_rulo", kOther, nullptr},
   {"_brcm", kOther, nullptr}, {"_varn", kOther, nullptr}, {"_arm", kOther, nullptr},
   {"r600_indirect_vertex_at_index", kOther, nullptr}, {"load_r600_per_vertex_input", kOther, nullptr},
   {"ray_intersection_qsc", "made by the ray-query lowering only where VK_KHR_ray_query is offered",
    [](const QscDevice &d) { return bool(d.info.has_ray_intersection); }},
   {"load_vrex_line_smooth_enabled", kOther, nullptr}, {"load_global_2x32", kOther, nullptr}, {"store_global_2x32", kOther, nullptr},
   {"global_atomic_2x32", kOther, nullptr}, {"global_atomic_swap_2x32", kOther, nullptr},
   /* the driver's road: derefs and variables, descriptors, ray queries */
   {"_deref", kDriver, nullptr}, {"deref_*", kDriver, nullptr}, {"image_deref_*", kDriver, nullptr},
   {"interp_deref_*", kDriver, nullptr}, {"atomic_counter_*", kGl, nullptr},
   {"vulkan_resource_index", kDriver, nullptr}, {"vulkan_resource_reindex", kDriver, nullptr},
   {"load_vulkan_descriptor", kDriver, nullptr}, {"load_push_constant", kDriver, nullptr},
   {"rq_*", kDriver, nullptr}, {"load_frag_coord_gmem_qsc", kDriver, nullptr}, {"load_frag_size", kDriver, nullptr},
   {"load_input_attachment_coord", kDriver, nullptr}, {"demote_samples", kDriver, nullptr},
   {"load_sample_pos_or_center", kDriver, nullptr}, {"load_global_invocation_id", kDriver, nullptr},
   {"load_base_global_invocation_id", kDriver, nullptr}, {"load_global_invocation_index", kDriver, nullptr},
   {"load_global_size", kDriver, nullptr}, {"load_workgroup_index", kDriver, nullptr},
   {"load_helper_invocation", kDriver, nullptr}, {"load_point_coord", kDriver, nullptr},
   {"load_tess_coord", kDriver, nullptr}, {"load_tess_level_inner", kDriver, nullptr},
   {"load_tess_level_outer", kDriver, nullptr}, {"load_barycentric_coord_*", kDriver, nullptr},
   {"load_barycentric_model", kDriver, nullptr}, {"load_layer_id", kDriver, nullptr},
   {"load_invocation_id", kDriver, nullptr}, {"load_output", kDriver, nullptr},
   {"load_per_vertex_input", kDriver, nullptr}, {"load_per_vertex_output", kDriver, nullptr},
   {"load_per_view_output", kDriver, nullptr}, {"store_per_vertex_output", kDriver, nullptr},
   {"load_input_vertex", kDriver, nullptr}, {"emit_vertex_with_counter", kDriver, nullptr},
   {"end_primitive_with_counter", kDriver, nullptr}, {"load_ssbo_address", kDriver, nullptr},
   {"addr_mode_is", kDriver, nullptr}, {"abort", kDriver, nullptr},
   /* features the device does not offer */
   {"cmat_*", kNotOffered, nullptr}, /* VK_KHR_cooperative_matrix */
   {"trace_ray", kNotOffered, nullptr}, {"rt_*", kNotOffered, nullptr}, /* ray-tracing pipelines */
   {"execute_callable", kNotOffered, nullptr}, {"report_ray_intersection", kNotOffered, nullptr},
   {"accept_ray_intersection", kNotOffered, nullptr}, {"ignore_ray_intersection", kNotOffered, nullptr},
   {"terminate_ray", kNotOffered, nullptr}, {"load_ray_*", kNotOffered, nullptr},
   {"load_shader_record_ptr", kNotOffered, nullptr}, {"load_cull_mask", kNotOffered, nullptr},
   {"bindgen_return", kNotOffered, nullptr},
   {"launch_mesh_workgroups", kNotOffered, nullptr}, {"set_vertex_and_primitive_count", kNotOffered, nullptr},
   {"load_task_payload", kNotOffered, nullptr}, {"store_task_payload", kNotOffered, nullptr},
   {"task_payload_atomic", kNotOffered, nullptr}, {"task_payload_atomic_swap", kNotOffered, nullptr},
   {"load_mesh_view_count", kNotOffered, nullptr}, {"load_mesh_view_indices", kNotOffered, nullptr},
   {"load_per_primitive_input", kNotOffered, nullptr}, {"load_per_primitive_output", kNotOffered, nullptr},
   {"store_per_primitive_output", kNotOffered, nullptr}, /* mesh shaders */
   {"enqueue_node_payloads", kNotOffered, nullptr}, {"initialize_node_payloads", kNotOffered, nullptr},
   {"finalize_incoming_node_payload", kNotOffered, nullptr}, {"load_coalesced_input_count", kNotOffered, nullptr},
   /* work graphs */
   {"begin_invocation_interlock", kNotOffered, nullptr}, {"end_invocation_interlock", kNotOffered, nullptr},
   /* fragment shader interlock */
   {"quad_vote_any", kNotOffered, nullptr}, {"quad_vote_all", kNotOffered, nullptr}, /* quad control */
   {"load_tile_image", kNotOffered, nullptr}, /* shader tile image */
   {"image_heap_*", kNotOffered, nullptr}, {"load_heap_descriptor", kNotOffered, nullptr},
   {"load_resource_heap_data", kNotOffered, nullptr}, /* descriptor heaps */
   {"debug_break", kNotOffered, nullptr}, {"printf", kNotOffered, nullptr}, {"printf_abort", kNotOffered, nullptr},
   {"load_printf_buffer_*", kNotOffered, nullptr}, {"load_abort_buffer_*", kNotOffered, nullptr},
   /* OpenGL, OpenCL and the IR's tests */
   {"load_pixel_local", kGl, nullptr}, {"store_pixel_local", kGl, nullptr}, {"load_kernel_input", kGl, nullptr},
   {"load_blend_const_color_*", kGl, nullptr}, {"load_aa_line_width", kGl, nullptr},
   {"load_line_width", kGl, nullptr}, {"load_line_coord", kGl, nullptr}, {"load_point_coord_maybe_flipped", kGl, nullptr},
   {"load_clip_z_coeff", kGl, nullptr}, {"load_texture_scale", kGl, nullptr}, {"load_viewport_*", kGl, nullptr},
   {"load_xfb_*", kGl, nullptr}, {"load_rasterization_stream", kGl, nullptr}, {"load_provoking_last", kGl, nullptr},
   {"load_raw_vertex_id", kGl, nullptr}, {"load_raw_vertex_offset", kGl, nullptr}, {"load_param", kGl, nullptr},
   {"load_uniform", kGl, nullptr}, {"load_sampler_lod_parameters", kGl, nullptr},
   {"load_fs_input_interp_deltas", kGl, nullptr}, {"load_flat_mask", kGl, nullptr},
   {"load_num_vertices", kGl, nullptr}, {"load_tcs_mem_attrib_stride", kGl, nullptr},
   {"load_sample_mask", kGl, nullptr}, {"load_core_id", kGl, nullptr}, {"load_shader_index", kGl, nullptr},
   {"unit_test_*", kGl, nullptr}, {"use", kGl, nullptr},
   /* made by nothing in this compiler */
   {"get_ubo_size", kNoPass, nullptr}, {"is_null_descriptor", kNoPass, nullptr}, {"parallel_copy", kNoPass, nullptr},
   {"load_stack", kNoPass, nullptr}, {"store_stack", kNoPass, nullptr}, {"load_constant_base_ptr", kNoPass, nullptr},
   {"load_global_base_ptr", kNoPass, nullptr}, {"load_scratch_base_ptr", kNoPass, nullptr},
   {"load_shared_base_ptr", kNoPass, nullptr}, {"load_pixel_coord", kNoPass, nullptr},
   {"load_fully_covered", kNoPass, nullptr}, {"load_frag_coord_xy", kNoPass, nullptr},
   {"load_frag_coord_z", kNoPass, nullptr}, {"load_frag_coord_w", kNoPass, nullptr},
   {"load_frag_coord_w_rcp", kNoPass, nullptr}, {"load_front_face_fsign", kNoPass, nullptr},
   {"alpha_to_coverage", kNoPass, nullptr}, {"ballot_relaxed", kNoPass, nullptr},
   {"first_invocation", kNoPass, nullptr}, {"last_invocation", kNoPass, nullptr}, {"as_uniform", kNoPass, nullptr},
   {"load_global_bounded", kNoPass, nullptr}, {"load_global_constant*", kNoPass, nullptr},
   {"image_format", kNoPass, nullptr}, {"image_order", kNoPass, nullptr}, {"image_levels", kNoPass, nullptr},
   {"image_samples_identical", kNoPass, nullptr}, {"image_texel_address", kNoPass, nullptr},
   {"bindless_image_format", kNoPass, nullptr}, {"bindless_image_order", kNoPass, nullptr},
   {"bindless_image_levels", kNoPass, nullptr}, {"bindless_image_samples_identical", kNoPass, nullptr},
   {"bindless_image_texel_address", kNoPass, nullptr}, {"load_preamble", kNoPass, nullptr},
   {"store_preamble", kNoPass, nullptr}, {"store_preamble_dynamic", kNoPass, nullptr},
   /* the back end's own */
   {"decl_reg", kOwn, nullptr}, {"load_reg", kOwn, nullptr}, {"load_reg_indirect", kOwn, nullptr},
   {"store_reg", kOwn, nullptr}, {"store_reg_indirect", kOwn, nullptr}, {"preamble_start_qsc", kOwn, nullptr},
   {"preamble_end_qsc", kOwn, nullptr}, {"copy_push_const_to_uniform_qsc", kOwn, nullptr},
   {"copy_global_to_uniform_qsc", kOwn, nullptr}, {"load_uav_qsc", kOwn, nullptr}, {"copy_ubo_to_uniform_qsc", kOwn, nullptr},
   {"load_input", kOwn, nullptr}, {"load_interpolated_input", kOwn, nullptr}, {"store_output", kOwn, nullptr},
   {"store_per_view_output", kOwn, nullptr}, {"load_gs_header_qsc", kOwn, nullptr},
   {"load_tcs_header_qsc", kOwn, nullptr}, {"load_rel_patch_id_qsc", kOwn, nullptr},
};

// Decides which of the three spellings a row uses and compares the intrinsic's name accordingly.
// It serves both the lookup in unreachable() and the test that looks for rows matching nothing, so
// the two cannot disagree about what a row covers.
bool names(const Unreachable &u, const char *intr)
{
   // The length counts the trailing '*', so a prefix row compares one character less: "cmat_*" has
   // n = 6 and compares the 5 characters "cmat_".
   const size_t n = strlen(u.name);
   // The leading underscore is tested before the star, so a row starting with '_' is taken as a
   // suffix whatever it ends with. "_deref" has one extension: it also matches in the middle of a
   // name when another underscore follows, because deref intrinsics can carry more words after it.
   if (u.name[0] == '_')
      return ends_with(intr, u.name) || (!strcmp(u.name, "_deref") && strstr(intr, "_deref_"));
   return u.name[n - 1] == '*' ? !strncmp(intr, u.name, n - 1) : !strcmp(intr, u.name);
}

// Gives the first row that covers the intrinsic on this device, or null when the intrinsic has to
// compile. The pointer goes into the static table, so it stays valid for as long as the caller
// wants it.
const Unreachable *unreachable(const char *intr, const QscDevice &d)
{
   // A row whose appears() answers true is passed over, not taken as an answer. The search goes
   // on, and without another matching row the intrinsic counts as reachable. With
   // has_ray_intersection set, for example, ray_intersection_qsc is built and compiled like the
   // others.
   for (const Unreachable &u : kUnreachable)
      if (names(u, intr) && !(u.appears && u.appears(d)))
         return &u;
   return nullptr;
}

/* ---------------------------------------------------------------- stages */

struct StageOf {
   const char *name; /* an intrinsic, or a prefix when it ends with '*' */
   zuna_shader_stage stage;
};

// Searched from the top, and the first row that matches decides. A narrower name that needs
// another stage than a wider prefix would therefore have to stand above that prefix.
const StageOf kStages[] = {
   {"load_front_face*", ZUNA_SHADER_FRAGMENT}, {"load_sample_*", ZUNA_SHADER_FRAGMENT},
   {"load_frag_*", ZUNA_SHADER_FRAGMENT}, {"load_barycentric_*", ZUNA_SHADER_FRAGMENT},
   {"load_persp_center_rhw_qsc", ZUNA_SHADER_FRAGMENT}, {"load_gmem_frag_*", ZUNA_SHADER_FRAGMENT},
   {"load_alpha_to_coverage_enable_qsc", ZUNA_SHADER_FRAGMENT}, {"dd*", ZUNA_SHADER_FRAGMENT},
   {"demote*", ZUNA_SHADER_FRAGMENT}, {"terminate", ZUNA_SHADER_FRAGMENT},
   {"terminate_if", ZUNA_SHADER_FRAGMENT}, {"load_helper_invocation", ZUNA_SHADER_FRAGMENT},
   {"is_helper_invocation", ZUNA_SHADER_FRAGMENT}, {"load_point_coord*", ZUNA_SHADER_FRAGMENT},
   {"load_layer_id", ZUNA_SHADER_FRAGMENT}, {"load_pixel_coord", ZUNA_SHADER_FRAGMENT},
   {"load_fully_covered", ZUNA_SHADER_FRAGMENT}, {"load_input_attachment_coord", ZUNA_SHADER_FRAGMENT},
   {"load_instance_id", ZUNA_SHADER_VERTEX}, {"load_vertex_id*", ZUNA_SHADER_VERTEX},
   {"load_view_index", ZUNA_SHADER_VERTEX}, {"load_draw_id", ZUNA_SHADER_VERTEX},
   {"load_base_vertex", ZUNA_SHADER_VERTEX}, {"load_first_vertex", ZUNA_SHADER_VERTEX},
   {"load_base_instance", ZUNA_SHADER_VERTEX}, {"load_is_indexed_draw", ZUNA_SHADER_VERTEX},
   {"load_user_clip_plane", ZUNA_SHADER_VERTEX}, {"load_vs_*", ZUNA_SHADER_VERTEX},
   {"load_primitive_location_qsc", ZUNA_SHADER_VERTEX}, {"load_primitive_id", ZUNA_SHADER_GEOMETRY},
   {"emit_vertex*", ZUNA_SHADER_GEOMETRY}, {"end_primitive*", ZUNA_SHADER_GEOMETRY},
   {"load_tess_coord*", ZUNA_SHADER_TESS_EVAL}, {"load_tess_level_*", ZUNA_SHADER_TESS_CTRL},
   {"load_hs_patch_stride_qsc", ZUNA_SHADER_TESS_CTRL}, {"load_patch_vertices_in", ZUNA_SHADER_TESS_CTRL},
   {"load_tess_param_base_qsc", ZUNA_SHADER_TESS_CTRL}, {"load_tess_factor_base_qsc", ZUNA_SHADER_TESS_CTRL},
   {"load_invocation_id", ZUNA_SHADER_TESS_CTRL},
};

// Picks the stage whose shader compile_one() builds. An intrinsic that needs a particular stage
// must have a row in the table above, since a name that no row matches ends up in a compute
// shader.
zuna_shader_stage stage_of(const char *intr)
{
   for (const StageOf &s : kStages) {
      // As in names(), the star is not part of the comparison: "load_frag_*" has n = 11 and
      // compares 10 characters.
      const size_t n = strlen(s.name);
      if (s.name[n - 1] == '*' ? !strncmp(intr, s.name, n - 1) : !strcmp(intr, s.name))
         return s.stage;
   }
   return ZUNA_SHADER_COMPUTE;
}

/* ------------------------------------------------------------- operands */

/* Sources that are conditions (1-bit booleans). */
bool condition_source(const char *intr, unsigned src)
{
   // Keyed by name and source index, because an intrinsic can mix a condition with ordinary
   // values: read_invocation_cond_qsc takes its boolean in source 1, while source 0 is the value
   // being read.
   static const struct {
      const char *name;
      unsigned src;
   } rows[] = {{"ballot", 0},       {"ballot_relaxed", 0}, {"vote_any", 0},     {"vote_all", 0},
               {"quad_vote_any", 0}, {"quad_vote_all", 0},  {"demote_if", 0},    {"terminate_if", 0},
               {"read_invocation_cond_qsc", 1}};
   for (auto r : rows)
      if (!strcmp(r.name, intr) && r.src == src)
         return true;
   // A source without a row goes on to the other cases in compile_one(), which give it a constant,
   // an address or a plain value.
   return false;
}

/* Sources that must be the same in every invocation, or constants: lanes
 * and distances of the subgroup operations. */
bool uniform_source(const char *intr, unsigned src)
{
   // The index is 1 in each row because source 0 is the value being moved. That source stays free
   // to be divergent, so the sweep still covers both kinds of operand for these operations.
   static const struct {
      const char *name;
      unsigned src;
   } rows[] = {{"quad_broadcast", 1}, {"read_invocation", 1}, {"shuffle_down_uniform_qsc", 1},
               {"shuffle_up_uniform_qsc", 1}, {"shuffle_xor_uniform_qsc", 1}};
   for (auto r : rows)
      if (!strcmp(r.name, intr) && r.src == src)
         return true;
   return false;
}

// Sets one constant index if the intrinsic has it and does nothing otherwise. That lets
// compile_one() offer the same list of settings to whatever intrinsic it builds.
void set_index(uint32_t *ci, const pyr_intrinsic_info &info, pyr_intrinsic_index_flag kind, uint32_t v)
{
   // index_map holds positions counted from 1, with 0 for an index the intrinsic lacks. A map
   // value of 3 therefore means ci[2].
   if (info.index_map[kind])
      ci[info.index_map[kind] - 1] = v;
}

/* The result sizes to build the intrinsic with: the values of the subgroup
 * and quad operations at 16 and 32 bits and as booleans (SPIR-V's
 * broadcasts, shuffles, quad operations and logical reductions take
 * booleans), other results at the first size their row allows (32 bits
 * when it allows that). */
std::vector<unsigned> value_sizes(const pyr_intrinsic_info &info)
{
   // Here the result takes its size from one of the sources, so the size is chosen by building
   // that source at 32, 16 or 1 bits.
   if (info.bit_size_src >= 0)
      return {32, 16, 1};
   // One element and not an empty list: the caller loops over the sizes, and an empty list would
   // leave intrinsics without a result uncompiled.
   if (!info.has_dest)
      return {0};
   // The mask uses the sizes themselves as bits, which works because they are powers of two: 32 is
   // bit 5. A mask of zero puts no limit on the size, so it also gives 32.
   if (!info.dest_bit_sizes || (info.dest_bit_sizes & 32))
      return {32};
   // Tried from small to large, and one size is enough. A mask of 8 | 16 gives 8.
   for (unsigned b : {1u, 8u, 16u, 64u})
      if (info.dest_bit_sizes & b)
         return {b};
   // Reached when the mask is not zero but holds none of the sizes tried above.
   return {32};
}

/* Compiles the intrinsic; the first error line when the back end does not
 * take it. */
std::string compile_one(QscDevice &dev, pyr_intrinsic_op op, unsigned bits, bool uniform)
{
   // Builds one shader around the intrinsic in four steps: a base address that is uniform or
   // differs per invocation, the sources, the constant indices, and a store of the result. The
   // finished shader then goes through back_end_refusal().
   const pyr_intrinsic_info &info = pyr_intrinsic_infos[op];
   LogCapture log;
   const zuna_shader_stage stage = stage_of(info.name);
   Fixture f = {qsc_test_pyr(dev.compiler, stage, info.name)};
   if (stage == ZUNA_SHADER_COMPUTE) {
      // With 64 invocations along x and one along y and z, the first channel of the local
      // invocation id is different for each invocation of the workgroup. The divergent case below
      // depends on that.
      f.b.shader->info.workgroup_size[0] = 64;
      f.b.shader->info.workgroup_size[1] = f.b.shader->info.workgroup_size[2] = 1;
   }
   // The address as it stands is a constant and so uniform. It has to be set before the first call
   // of f.value(), since the sources are meant to follow its divergence.
   f.base = pyr_imm_intN_t(&f.b, 0x100000, 64);
   // Adds 1024 bytes per lane, so lane 3 gets 0x100000 + 3072 = 0x100c00. Compute shaders take the
   // lane from the local invocation id, the other stages from the subgroup invocation. The product
   // is made in 32 bits and widened afterwards; in compute it is at most 63 * 1024, far from
   // overflowing.
   if (!uniform) {
      pyr_def *lane = stage == ZUNA_SHADER_COMPUTE
                         ? pyr_channel(&f.b, _pyr_build_load_local_invocation_id(&f.b), 0)
                         : _pyr_build_load_subgroup_invocation(&f.b);
      f.base = pyr_iadd(&f.b, f.base, pyr_u2u64(&f.b, pyr_imul_imm(&f.b, lane, 1024)));
   }
   /* image stores take a texel of four components, as every image-store
    * instruction of SPIR-V does */
   const unsigned width = ends_with(info.name, "image_store") ? 4 : 1;
   pyr_def *srcs[PYR_INTRINSIC_MAX_SRCS] = {};
   for (unsigned i = 0; i < info.num_srcs; i++) {
      // A count above zero is fixed by the table row. Anything else leaves the size open, and the
      // source then gets the common width: one component, or four for an image store.
      const unsigned n = info.src_components[i] > 0 ? info.src_components[i] : width;
      // The order of the cases matters: conditions and uniform lanes are settled by name before
      // sizes are considered. For the global intrinsics the address is source 0, except in stores,
      // where source 0 is the data and source 1 the address. What is left gets 32 bits, or the
      // size under test if the result's size follows that source.
      if (condition_source(info.name, i))
         srcs[i] = f.value(n, 1);
      else if (uniform_source(info.name, i))
         srcs[i] = pyr_imm_int(&f.b, 1);
      else if (strstr(info.name, "global") && i == (strncmp(info.name, "store_", 6) ? 0u : 1u))
         srcs[i] = f.value(n, 64); /* an address */
      else
         srcs[i] = f.value(n, (int)i == info.bit_size_src ? bits : 32);
   }
   // Starts as zeros, so an index that is not set below reaches the builder as 0.
   uint32_t ci[PYR_INTRINSIC_MAX_CONST_INDEX] = {};
   // Bit 0 alone, which agrees with the single component that sources of open size are built with.
   set_index(ci, info, PYR_INTRINSIC_WRITE_MASK, 1);
   // Four bytes, the natural alignment of the 32-bit values used for most sources.
   set_index(ci, info, PYR_INTRINSIC_ALIGN_MUL, 4);
   /* booleans reduce by the logical operations only */
   set_index(ci, info, PYR_INTRINSIC_REDUCTION_OP, bits == 1 ? pyr_op_ior : pyr_op_iadd);
   // A power of two, as SPIR-V requires of the cluster size of a clustered group operation.
   set_index(ci, info, PYR_INTRINSIC_CLUSTER_SIZE, 4);
   set_index(ci, info, PYR_INTRINSIC_INTERP_MODE, INTERP_MODE_SMOOTH);
   set_index(ci, info, PYR_INTRINSIC_RANGE, 16);
   set_index(ci, info, PYR_INTRINSIC_EXECUTION_SCOPE, SCOPE_WORKGROUP);
   // The shader clock needs a scope of its own: Vulkan allows reading it at subgroup or device
   // scope, not at workgroup scope.
   set_index(ci, info, PYR_INTRINSIC_MEMORY_SCOPE, op == pyr_intrinsic_shader_clock ? SCOPE_SUBGROUP : SCOPE_WORKGROUP);
   set_index(ci, info, PYR_INTRINSIC_SRC_TYPE, pyr_type_float32);
   set_index(ci, info, PYR_INTRINSIC_DEST_TYPE, pyr_type_int32);
   // Zero tells the builder that a property is not the caller's to choose: the component count
   // when the row fixes it, and the bit size when it follows a source. Otherwise the common width
   // and the size under test are passed.
   pyr_def *r = _pyr_build_intrinsic(&f.b, op, info.dest_components ? 0 : width, info.bit_size_src >= 0 ? 0 : bits,
                                     srcs, ci);
   // The builder gives null for an intrinsic without a result. A result is stored so that it has a
   // use; an unused one could be removed as dead code before the back end had to take it.
   if (r)
      f.store(r);
   return back_end_refusal(dev, f.b.shader, false);
}

class QscIntrinsicTable : public testing::TestWithParam<OptionRow> {};

// Needs no device and so runs once, outside the parameterized suite. It catches a misspelt row,
// and a row left behind after its intrinsic was renamed or removed, which would otherwise cover
// nothing without anyone noticing.
TEST(QscIntrinsicTableRows, UnreachableEntriesNameIntrinsics)
{
   for (const Unreachable &u : kUnreachable) {
      bool found = false;
      // Ends at the first match. Table entries without a name are stepped over here and in the
      // sweeps below, because names() would hand the null pointer to string functions.
      for (unsigned i = 0; i < pyr_num_intrinsics && !found; i++)
         found = pyr_intrinsic_infos[i].name && names(u, pyr_intrinsic_infos[i].name);
      EXPECT_TRUE(found) << u.name << " names no intrinsic";
   }
}

TEST_P(QscIntrinsicTable, EveryIntrinsicCompilesOrCannotReachTheBackEnd)
{
   const OptionRow &row = GetParam();
   // The device is made anew for each option row, and unreachable() is asked with it, so the same
   // intrinsic may be kept away under one row and compiled under another.
   QscDevice dev(row.gpu, row.chip);
   Sweep sweep;
   for (unsigned i = 0; i < pyr_num_intrinsics; i++) {
      const pyr_intrinsic_info &info = pyr_intrinsic_infos[i];
      if (!info.name)
         continue;
      // Kept-away intrinsics are still handed to the sweep with their reason, so its report can
      // account for them as well as for the compiled ones.
      if (const Unreachable *u = unreachable(info.name, dev)) {
         sweep.keep_away(u->reason);
         continue;
      }
      // A subgroup operation whose size follows a source is compiled 3 * 2 = 6 times, and other
      // intrinsics twice, once for each kind of operand.
      for (unsigned bits : value_sizes(info))
         for (bool uniform : {false, true})
            sweep.compiled(compile_one(dev, (pyr_intrinsic_op)i, bits, uniform), info.name, bits, uniform);
   }
   // Failures are gathered over the whole table and reported here, so one refused intrinsic does
   // not hide the ones after it.
   sweep.report(row, 300);
}

/* A cooperative-matrix intrinsic that reaches the back end after all (its
 * capability is not offered, so only a check gone wrong lets one through) is
 * refused by the feature's name. The ones built from values alone: the rest
 * take matrices, which only the front end makes. */
TEST_P(QscIntrinsicTable, CooperativeMatrixIntrinsicsAreRefusedByTheFeature)
{
   // Uses the same builder as the sweep, but expects the opposite outcome: the shader must be
   // refused, and the message must name both the intrinsic and the extension.
   const OptionRow &row = GetParam();
   QscDevice dev(row.gpu, row.chip);
   unsigned built = 0;
   for (unsigned i = 0; i < pyr_num_intrinsics; i++) {
      const pyr_intrinsic_info &info = pyr_intrinsic_infos[i];
      // The prefix test has to come before the call: the "cmat_*" row has no appears(), so for
      // these names unreachable() cannot return null and its result may be read directly. A
      // vendor's suffix row stands earlier in the table and wins for names that carry it; its
      // reason is a different array, so those are skipped.
      if (!info.name || strncmp(info.name, "cmat_", 5) || unreachable(info.name, dev)->reason != kNotOffered)
         continue;
      // A single source of open size is enough to leave the intrinsic out, since compile_one()
      // could only put a plain vector where a matrix belongs.
      bool values = true;
      for (unsigned s = 0; s < info.num_srcs; s++)
         values &= info.src_components[s] > 0;
      if (!values)
         continue;
      const std::string e = compile_one(dev, (pyr_intrinsic_op)i, 32, false);
      EXPECT_NE(e.find(std::string(info.name) + " needs cooperative matrices (VK_KHR_cooperative_matrix), which the "
                                                "device does not offer"),
                std::string::npos)
         << row.name << ": " << info.name << ": " << e;
      built++;
   }
   // Without a lower bound the test would pass with nothing checked if the filters above came to
   // reject everything.
   EXPECT_GE(built, 2u); /* cmat_length, cmat_get_coordinate */
}

// Runs both parameterized tests once per option row and names each instance after its row, so a
// failure shows the set of options it belongs to.
INSTANTIATE_TEST_SUITE_P(Sets, QscIntrinsicTable, testing::ValuesIn(option_rows()), option_row_name);

} // namespace

} // namespace qsc_intrinsic_table_test
