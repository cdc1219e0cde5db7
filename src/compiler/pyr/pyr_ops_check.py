#!/usr/bin/env python3
"""Build-time check of pyr_ops_def.py against the published properties of the
opcode and intrinsic tables: row counts, the rows whose numbers are known, every
aggregate count, the named property lists and the divergence lists.

Usage: pyr_ops_check.py STAMP (touched on success)."""

import os
import sys
from collections import Counter

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pyr_ops_def as d  # noqa: E402

errors = []


def expect(what, got, want):
    if got != want:
        errors.append("%s: got %r, expected %r" % (what, got, want))


def names(s):
    return sorted(s.replace(",", " ").split())


ops = d.OPCODES
op_row = {o.name: i for i, o in enumerate(ops)}
expect("opcode count", len(ops), 449)
expect("opcode rows are sorted", [o.name for o in ops], sorted(o.name for o in ops))
expect("row of mov", op_row.get("mov"), 317)
expect("row of fsin", op_row.get("fsin"), 229)
expect("rows 443-448", [o.name for o in ops[443:]],
       ["vec16", "vec2", "vec3", "vec4", "vec5", "vec8"])

props = Counter(o.algebraic_properties for o in ops)
expect("commutative ops", sum(1 for o in ops if o.algebraic_properties & d.COMMUTATIVE), 157)
expect("commutative alone", props[d.COMMUTATIVE], 133)
expect("commutative + associative", props[d.COMMUTATIVE | d.ASSOCIATIVE], 18)
expect("commutative + float add/mul", props[d.COMMUTATIVE | d.FLOAT_ADDMUL], 6)
expect("associative only with commutative",
       [o.name for o in ops if o.algebraic_properties & d.ASSOCIATIVE and
        not o.algebraic_properties & d.COMMUTATIVE], [])
assoc = set(o.name for o in ops if o.algebraic_properties & d.ASSOCIATIVE)
for n in names("amul fmax fmin iadd iand imax imin imul ior ixor umax umin umax_4x8_vc4 "
               "umin_4x8_vc4 umul_unorm_4x8_vc4 usadd_4x8_vc4"):
    if n not in assoc:
        errors.append("%s should be associative" % n)
expect("selections", sorted(o.name for o in ops if o.algebraic_properties & d.SELECTION),
       names("b32csel b32fcsel_mdg bcsel bcsel_tlo fcsel fcsel_ge fcsel_gt i32csel_ge "
             "i32csel_gt icsel_eqz"))
expect("float add/mul family",
       sorted(o.name for o in ops if o.algebraic_properties & d.FLOAT_ADDMUL),
       names("bfmul fadd fadd_rtne fmul fmul_rtz fmulz"))
for n in ["feq", "ball_iequal3"]:
    expect("%s properties" % n, ops[op_row[n]].algebraic_properties, d.COMMUTATIVE)

convs = [o.name for o in ops if o.family == d.CONV and o.name not in d.NOT_CONVERSIONS]
expect("conversion count", len(convs), 66)
prefixes = ("b2", "bf2", "e4m3fn2", "e5m22", "f2", "i2", "u2")
expect("conversions by name",
       sorted(convs),
       sorted(o.name for o in ops if o.name.startswith(prefixes) and
              o.name not in ("f2snorm_16_v3d", "f2unorm_16_v3d")))

fp = Counter(o.valid_fp_math_ctrl for o in ops)
expect("ops with fp controls 0x3f", fp[0x3f], 105)
expect("ops with fp controls 0x07",
       sorted(o.name for o in ops if o.valid_fp_math_ctrl == 0x07),
       names("fcsel fcsel_ge fcsel_gt fmax fmin seq sge slt sne"))
expect("ops with fp controls 0x01",
       sorted(o.name for o in ops if o.valid_fp_math_ctrl == 0x01), names("b2f16 b2f32 b2f64"))
expect("fp control values", sorted(fp), sorted([0, 0x01, 0x06, 0x07, 0x38, 0x39, 0x3b, 0x3e, 0x3f]))
expect("unnorm unpacks 0x39", sorted(o.name for o in ops if o.valid_fp_math_ctrl == 0x39),
       names("unpack_snorm_2x16 unpack_snorm_4x8 unpack_unorm_2x16 unpack_unorm_4x8"))
for o in ops:
    if o.name.startswith(("i2f", "u2f")) and o.valid_fp_math_ctrl != 0x3b:
        errors.append("%s should have fp controls 0x3b" % o.name)
    if o.name.startswith(("f2i", "f2u")) and o.name.endswith("_sat") and o.valid_fp_math_ctrl != 0x3e:
        errors.append("%s should have fp controls 0x3e" % o.name)

expect("family sizes", dict(Counter(o.family for o in ops)), {
    d.CONV: 70, d.FARITH: 30, d.FFUNC: 25, d.CMP: 65, d.VCMP: 48, d.DOT: 39, d.PACK: 63,
    d.IARITH: 57, d.BITS: 52})
for o in ops:
    if o.family not in d.FAMILIES:
        errors.append("%s has no constant-evaluation family" % o.name)
    if not 1 <= o.num_inputs <= 16:
        errors.append("%s has %d inputs" % (o.name, o.num_inputs))
    if o.family == d.VCMP and (o.output_size != 1 or len(set(o.input_sizes)) != 1):
        errors.append("%s should compare two vectors of one size into one value" % o.name)

intr = d.INTRINSICS
row = {x.name: i for i, x in enumerate(intr)}
expect("intrinsic count", len(intr), 946)
expect("index kind count", len(d.INDEX_NAMES), 92)
for name, r in [("load_deref", 362), ("store_deref", 853), ("load_input", 445),
                ("store_output", 870), ("load_uniform", 699), ("load_push_constant", 520),
                ("load_frag_coord", 379), ("load_pixel_coord", 499),
                ("vulkan_resource_index", 940), ("read_first_invocation", 789), ("ddx", 113),
                ("load_const_qsc", 338), ("image_deref_load", 198), ("ssbo_atomic", 841),
                ("barrier", 49)]:
    expect("row of %s" % name, row.get(name), r)


def slots(x):
    return sum(2 if k in d.WIDE_INDICES else 1 for k in x.indices)


def shape(name):
    x = intr[row[name]]
    return (x.src_components, x.has_dest, x.dest_components if x.has_dest else None,
            sorted(x.dest_bit_sizes), x.bit_size_src, x.indices, slots(x), x.flags)


E, R, S, Q = d.ELIM, d.REORDER, d.SUBGROUP, d.QUAD
for name, want in [
        ("load_deref", ([-1], True, 0, [], -1, ["access"], 1, E)),
        ("store_deref", ([-1, 0], False, None, [], -1, ["write_mask", "access"], 2, 0)),
        ("load_input", ([1], True, 0, [], -1,
                        ["base", "range", "component", "dest_type", "io_semantics"], 6, E | R)),
        ("store_output", ([0, 1], False, None, [], -1,
                          ["base", "range", "write_mask", "component", "src_type",
                           "io_semantics", "io_xfb"], 9, 0)),
        ("load_uniform", ([1], True, 0, [], -1, ["access", "base", "range", "dest_type"], 4,
                          E | R)),
        ("load_push_constant", ([1], True, 0, [], -1,
                                ["base", "range", "align_mul", "align_offset"], 4, E | R)),
        ("load_frag_coord", ([], True, 4, [32], -1, [], 0, E | R)),
        ("load_pixel_coord", ([], True, 2, [16], -1, [], 0, E | R)),
        ("vulkan_resource_index", ([1], True, 0, [], -1,
                                   ["desc_set", "binding", "desc_type", "resource_type"], 4,
                                   E | R)),
        ("read_first_invocation", ([0], True, 0, [], 0, [], 0, E | S)),
        ("ddx", ([0], True, 0, [16, 32], 0, ["fp_math_ctrl"], 1, E | S | Q)),
        ("load_const_qsc", ([1], True, 0, [], -1, ["base"], 1, E | R)),
        ("image_deref_load", ([-1, 4, 1, 1], True, 0, [], -1,
                              ["image_dim", "image_array", "format", "access", "dest_type"], 5,
                              E)),
        ("ssbo_atomic", ([-1, 1, 0], True, 0, [], -1, ["access", "atomic_op", "offset_shift"], 3,
                         0)),
        ("barrier", ([], False, None, [], -1,
                     ["execution_scope", "memory_scope", "memory_semantics", "memory_modes"], 4,
                     0))]:
    expect("shape of %s" % name, shape(name), want)

flags = Counter(x.flags for x in intr)
expect("flag combinations", dict(flags),
       {0: 283, E: 103, E | R: 504, R: 5, E | S: 37, E | S | Q: 13, E | R | S: 1})
expect("reorder-only rows", sorted(x.name for x in intr if x.flags == R),
       names("prefetch_sam_qsc prefetch_tex_qsc prefetch_ubo_qsc store_local_pixel_agx "
             "store_uvs_agx"))
expect("quad rows", sorted(x.name for x in intr if x.flags == E | S | Q),
       names("ddx ddx_coarse ddx_fine ddy ddy_coarse ddy_fine quad_broadcast "
             "quad_swap_diagonal quad_swap_horizontal quad_swap_vertical quad_swizzle_amd "
             "quad_vote_all quad_vote_any"))
expect("subgroup reorderable rows", [x.name for x in intr if x.flags == E | R | S],
       ["cmat_mov_transpose_nv"])
subgroup = set(x.name for x in intr if x.flags == E | S)
for n in names("ballot vote_all vote_any shuffle shuffle_xor inclusive_scan exclusive_scan "
               "reduce elect rotate read_invocation read_first_invocation"):
    if n not in subgroup:
        errors.append("%s should be a subgroup operation" % n)

for x in intr:
    if x.num_srcs > 11 or len(x.indices) > 7 or slots(x) > 9:
        errors.append("%s exceeds the row limits" % x.name)
    if x.bit_size_src >= x.num_srcs:
        errors.append("%s takes its bit size from a missing source" % x.name)
    if not x.has_dest and (x.dest_bit_sizes or x.bit_size_src >= 0):
        errors.append("%s describes a result it does not have" % x.name)

# The divergence lists.
LIST_A = """atomic_counter_read atomic_counter_read_deref ballot_bit_count_reduce
ballot_bitfield_extract ballot_find_lsb ballot_find_msb bindless_image_agx
bindless_image_descriptor_amd bindless_image_levels bindless_image_samples bindless_image_size
bindless_resource_qsc bindless_sampler_agx bvh64_intersect_ray_amd bvh8_intersect_ray_amd
convert_alu_types copy_deref cube_ssel_tlo cube_tsel_tlo cubeface_tlo ddx ddx_coarse ddx_fine
ddy ddy_coarse ddy_fine dpp8_swizzle_amd get_ubo_size image_deref_descriptor_amd
image_deref_levels image_deref_load_param_intel image_deref_samples image_deref_size
image_descriptor_amd image_heap_descriptor_amd image_heap_levels image_heap_load_param_intel
image_heap_samples image_heap_size image_levels image_load_raw_intel image_samples image_size
is_sparse_resident_varn is_sparse_texels_resident lea_attr_tlo lea_buf_tlo lea_tex_tlo
load_attr_tlo load_attrib_clamp_agx load_buffer_amd load_buffer_ptr_deref load_buffer_ptr_xq
load_const_qsc load_constant load_constant_agx load_depth_texture_xq load_frag_offset_qsc
load_frag_size_qsc load_from_texture_handle_agx load_global_amd load_global_bounded
load_global_constant load_global_constant_bounded load_global_constant_offset
load_global_cvt_tlo load_gmem_frag_offset_qsc load_gmem_frag_scale_qsc load_heap_descriptor
load_inline_data_intel load_input_attachment_conv_tlo load_input_attachment_target_tlo
load_kernel_input load_per_draw_ptr_xq load_push_constant load_reg load_reg_indirect load_resource_heap_data
load_sample_pos_from_id load_sample_positions_amd load_sampler_handle_xq load_shared2_amd
load_ssbo_address load_task_payload load_tex_tlo load_texture_handle_agx
load_texture_handle_xq load_texture_scale load_typed_buffer_amd load_uniform
load_urb_lsc_intel load_urb_vec4_intel load_vbo_base_agx load_viewport_z_range_xq
load_vulkan_descriptor quad_broadcast quad_swap_diagonal quad_swap_horizontal
quad_swap_vertical quad_vote_all quad_vote_any ray_intersection_qsc resbase_qsc resource_intel
rotate shuffle_down shuffle_down_intel shuffle_down_uniform_qsc shuffle_up shuffle_up_intel
shuffle_up_uniform_qsc shuffle_xor shuffle_xor_uniform_qsc sparse_residency_code_and
strict_wqm_coord_amd texc0_tlo texc1_tlo texc2_tlo texs_2d_tlo texs_cube_tlo
vulkan_resource_index vulkan_resource_reindex"""
LIST_C = """ballot ballot_relaxed first_invocation last_invocation load_core_id
load_scalar_arg_wg_div_amd load_sm_id_nv load_subgroup_id load_ttmp_register_wg_div_amd
load_warp_id_arm load_warp_id_nv read_getlast_qsc read_invocation_cond_qsc reduce_clusters_qsc
shader_clock shared_append_amd shared_consume_amd vote_all vote_any vote_feq vote_ieq"""
expect("divergence list A", sorted(x.name for x in intr if x.divergence == d.DIV_SOURCES),
       names(LIST_A))
expect("divergence list C", sorted(x.name for x in intr if x.divergence == d.DIV_VERTEX),
       names(LIST_C))
LIST_B = """cmat_get_coordinate cmat_length load_aa_line_width load_abort_buffer_address
load_abort_buffer_size load_active_subgroup_count_agx load_alpha_reference_amd
load_alpha_to_coverage_enable_qsc load_barycentric_optimize_amd load_base_global_invocation_id
load_base_instance load_base_vertex load_base_workgroup_id load_blend_const_color_a_float
load_blend_const_color_aaaa8888_unorm load_blend_const_color_b_float
load_blend_const_color_g_float load_blend_const_color_r_float load_blend_const_color_rgba
load_blend_const_color_rgba8888_unorm load_blend_descriptor_tlo load_btd_global_arg_addr_intel
load_btd_local_arg_addr_intel load_btd_shader_type_intel load_call_return_address_amd
load_clamp_vertex_color_amd load_clip_half_line_width_amd load_const_buf_base_addr_mzp
load_constant_base_ptr load_core_count_arm load_core_max_id_arm load_cull_any_enabled_amd
load_cull_back_face_enabled_amd load_cull_ccw_amd load_cull_front_face_enabled_amd
load_cull_line_viewport_xy_scale_and_offset_amd load_cull_small_line_precision_amd
load_cull_small_lines_enabled_amd load_cull_small_triangle_precision_amd
load_cull_small_triangles_enabled_amd load_cull_triangle_viewport_xy_scale_and_offset_amd
load_debug_log_desc_amd load_descriptor_set_agx load_draw_id load_esgs_vertex_stride_amd
load_fb_layers_v3d load_fbfetch_image_desc_amd load_fbfetch_image_fmask_desc_amd load_fep_w_v3d
load_first_vertex load_force_vrs_rates_amd load_frag_shading_rate_intel
load_front_face_select_amd load_fs_config_intel load_fs_start_intel load_fs_z_c0_intel
load_fs_z_c_intel load_gs_wave_id_amd load_hs_out_patch_data_offset_amd
load_hs_patch_stride_qsc load_indirect_address_intel load_is_indexed_draw
load_lds_ngg_gs_out_vertex_base_amd load_line_width load_lshs_vertex_stride_amd
load_max_polygon_intel load_merged_wave_info_amd load_msaa_rate_intel load_multisampled_tlo
load_noperspective_varyings_tlo load_num_subgroups load_num_vertices
load_num_vertices_per_primitive_amd load_num_workgroups load_ordered_id_amd
load_patch_vertices_in load_pipeline_stat_query_enabled_amd load_vrex_line_smooth_enabled
load_polygon_stipple_buffer_amd load_preamble load_prim_gen_query_enabled_amd
load_prim_xfb_query_enabled_amd load_primitive_location_qsc load_printf_buffer_address
load_printf_buffer_size load_provoking_vtx_amd load_provoking_vtx_in_prim_amd
load_ps_iter_mask_amd load_push_constant_varn
load_rasterization_primitive_amd load_rasterization_samples_amd load_rasterization_stream
load_raw_vertex_offset load_ray_base_mem_addr_intel load_ray_hw_stack_size_intel
load_ray_launch_size load_ray_num_dss_rt_stacks_intel load_ray_query_global_intel
load_reloc_const_intel load_resume_shader_address_amd load_ring_attr_amd
load_ring_attr_offset_amd load_ring_es2gs_offset_amd load_ring_esgs_amd
load_ring_gs2vs_offset_amd load_ring_gsvs_amd load_ring_mesh_scratch_amd
load_ring_mesh_scratch_offset_amd load_ring_task_draw_amd load_ring_task_payload_amd
load_ring_tess_factors_amd load_ring_tess_factors_offset_amd load_ring_tess_offchip_amd
load_ring_tess_offchip_offset_amd load_ro_sink_address_vrex load_root_agx
load_rt_conversion_tlo load_sample_positions_intel load_sample_positions_tlo
load_samples_log2_agx load_scalar_arg_amd load_shader_output_tlo load_simd_width_intel
load_sm_count_nv load_streamout_buffer_amd load_streamout_config_amd load_streamout_offset_amd
load_streamout_write_index_amd load_subgroup_id_shift_qsc load_subgroup_size
load_task_ring_entry_amd load_tcs_mem_attrib_stride load_tcs_num_patches_amd
load_tcs_primitive_mode_amd load_tcs_tess_levels_to_tes_amd load_tess_config_intel
load_tess_factor_base_qsc load_tess_level_inner_default load_tess_level_outer_default
load_tess_param_base_qsc load_topology_id_intel load_ttmp_register_amd
load_use_float_frag_coord_xy_amd load_use_quad_pos_amd load_use_sample_mask_in_amd
load_user_clip_plane load_user_data_amd load_viewport_offset load_viewport_scale
load_viewport_x_offset load_viewport_x_scale load_viewport_y_offset load_viewport_y_scale
load_viewport_z_offset load_viewport_z_scale load_vs_primitive_stride_qsc
load_vs_vertex_stride_qsc load_warp_max_id_arm load_warps_per_sm_nv load_work_dim
load_workgroup_num_input_primitives_amd load_workgroup_num_input_vertices_amd
load_workgroup_size load_xfb_address load_xfb_state_address_gfx12_amd
optimization_barrier_sgpr_amd plane_eqn_bary1_intel plane_eqn_bary2_intel
plane_eqn_origin_intel plane_eqn_rhw_intel preamble_start_qsc read_handle_intel
select_active_intel subgroup_barrier_index_intel test_fs_config_intel unit_test_uniform_input"""
expect("divergence list B", sorted(x.name for x in intr if x.divergence == d.DIV_UNIFORM),
       names(LIST_B))
expect("divergence list sizes", [len(names(LIST_A)), len(names(LIST_B)), len(names(LIST_C))],
       [122, 176, 21])

if errors:
    for e in errors:
        print("pyr_ops_check: " + e, file=sys.stderr)
    sys.exit(1)
if len(sys.argv) > 1:
    with open(sys.argv[1], "w") as f:
        f.write("ok\n")
