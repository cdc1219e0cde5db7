// Lowering passes that rewrite one kind of construct into what later passes,
// the back end or the hardware accept. Each returns whether it changed
// anything and reports the analyses it keeps per body with pyr_progress.
#pragma once

#include "compiler/pyr/pyr_builder.h"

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
