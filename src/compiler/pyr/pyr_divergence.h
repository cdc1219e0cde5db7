// Divergence analysis: which values may differ between the invocations of
// one subgroup, and which loops break or continue divergently.
#pragma once

#include "compiler/pyr/pyr.h"

enum pyr_divergence_options : uint32_t {
  pyr_div_fs_single_primitive = 0x1,
  pyr_div_tcs_single_patch = 0x2,
  pyr_div_tes_single_patch = 0x4,
  pyr_div_view_index_uniform = 0x8,
  pyr_div_single_shading_rate = 0x10,
  pyr_div_cs_multi_workgroup = 0x20,
  pyr_div_record_ptr_uniform = 0x40,
  pyr_div_loads_may_tear = 0x80,
  pyr_div_skip_undef_if_phi_srcs = 0x100,
  pyr_div_vertex = 0x800,
  pyr_div_vertex_across_subgroups = 0x1000,
  pyr_div_local_id_z_uniform = 0x2000,
  pyr_div_tcs_invocation_id_uniform = 0x4000,
};

void pyr_divergence_analysis(pyr_shader *shader);
void pyr_divergence_analysis_impl(pyr_function_impl *impl, uint32_t options);
bool pyr_custom_divergence_analysis(pyr_shader *shader, uint32_t options);
bool pyr_def_is_divergent_at_use_block(pyr_def *def, pyr_block *use_block);
