// The driver's configuration options and the values an instance keeps of them.
#pragma once

#include <cstdint>

#include "util/ucfconfig.h"

#define KO_NUM_UCF_OPTIONS 34
extern const ucfOptionDesc ko_ucf_options[KO_NUM_UCF_OPTIONS];

// The resolved values the rest of the driver reads, in declaration order.
struct ko_options {
  bool dont_care_as_load;
  int32_t force_vk_vendor;
  const char *force_vk_devicename;
  bool disable_conservative_lrz;
  bool dont_reserve_descriptor_set;
  bool allow_oob_indirect_ubo_loads;
  bool enable_d24s8_border_color_workaround;
  bool enable_fast_border_color_for_undefined_formats;
  bool use_tex_coord_round_nearest_even_mode;
  bool ignore_frag_depth_direction;
  bool enable_softfloat32;
  bool emulate_alpha_to_coverage;
  bool override_uncached_as_cache_coherent;
  bool restrict_subgroup_size_64;
  bool emulate_second_queue;
  int32_t override_graphics_shader_version;
  int32_t override_compute_shader_version;
  bool enable_texel_buffer_emulation;
  bool enable_ssbo_emulation;
  float heap_memory_percent; // a fraction of system memory; 0.0: the driver chooses
  bool allow_concurrent_binning;
  const char *autotune_algorithm;
};

// Builds the option table into `info`, resolves `cache` for the query (the
// built-in tables for "kovra", then settings of the options' names) and
// copies the values into `out`. Strings point into `cache`.
void kovra_parse_ucf_options(ucfOptionCache *cache, ucfOptionCache *info, const ucfConfigQuery *query,
                             ko_options *out);
