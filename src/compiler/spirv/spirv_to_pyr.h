// The SPIR-V front end: one SPIR-V module, one entry point and stage in, one
// new IR shader out.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "compiler/shader_enums.h"

struct pyr_shader;
struct pyr_compiler_options;
struct spirv_capability_set;

enum xlt_environment : uint32_t {
  PYR_SPIRV_VULKAN = 0,
  PYR_SPIRV_OPENCL = 1,
  // Only the texture translation tells it from Vulkan.
  PYR_SPIRV_OTHER = 2,
};

// Diagnostic levels of the callback.
enum xlt_debug_level : int {
  XLT_DEBUG_INFO = 0,
  XLT_DEBUG_WARNING = 1,
  XLT_DEBUG_ERROR = 2,
};

typedef void (*xlt_debug_callback)(void *data, int level, size_t spirv_offset,
                                   const char *message);

// The options of one translation; copied by the front end.
struct xlt_translate_options {
  uint32_t environment; // xlt_environment
  // Every function is translated; no entry point is required or selected.
  bool library_mode;
  uint32_t float_controls_execution_mode;
  bool relaxed_precision_alu_16bit;
  bool relaxed_precision_derivatives_16bit;
  bool amd_gcn_shader;
  bool amd_shader_ballot;
  bool amd_shader_trinary_minmax;
  bool amd_shader_explicit_vertex_parameter;
  bool debug_printf;
  bool debug_info;
  // What the device supports; null means every implemented capability.
  const spirv_capability_set *capabilities;
  // Address formats of the pointers of each memory kind.
  uint32_t ubo_address_format;
  uint32_t ssbo_address_format;
  uint32_t phys_ssbo_address_format;
  uint32_t push_const_address_format;
  uint32_t shared_address_format;
  uint32_t task_payload_address_format;
  uint32_t global_address_format;
  uint32_t temp_address_format;
  uint32_t constant_address_format;
  // Minimum alignments of UBO and SSBO descriptors' memory.
  uint32_t min_ubo_alignment;
  uint32_t min_ssbo_alignment;
  uint32_t sampler_descriptor_size;
  uint32_t sampler_descriptor_alignment;
  uint32_t image_descriptor_size;
  uint32_t image_descriptor_alignment;
  uint32_t buffer_descriptor_size;
  uint32_t buffer_descriptor_alignment;
  const pyr_shader *opencl_library_shader;
  xlt_debug_callback debug_callback;
  void *debug_callback_data;
  bool debug_break;
  bool nonuniform_texture_samplers;
  bool nonuniform_ssbo_access;
  bool terminate_invocation_as_kill;
  bool glsl450_minmax_flag;
  uint32_t shader_index;
  uint8_t subgroup_size; // 0: none
  bool skip_replacement;
  bool use_dx_source_hash;
};

// Specialization constants: (SpecId, value bytes) pairs. The record, its
// array and the data copies are plain heap memory owned by the caller.
struct xlt_specialization_entry {
  uint32_t id;
  uint32_t size;
  void *data; // null when size is 0
  uint8_t flag; // the caller's; not read by the translation
};

struct xlt_specialization {
  uint32_t num_entries;
  xlt_specialization_entry *entries;
};

xlt_specialization *xlt_alloc_specialization(uint32_t count);
bool xlt_add_specialization_entry(xlt_specialization *spec, uint32_t index, uint32_t id,
                                  uint32_t size, const void *data, uint8_t flag);
void xlt_free_specialization(xlt_specialization *spec);

// The new shader (owned by nobody) or null on any failure; diagnostics go to
// the options' callback.
pyr_shader *spirv_to_pyr(const uint32_t *words, size_t word_count,
                         const xlt_specialization *specialization, zuna_shader_stage stage,
                         const char *entry_point_name, const xlt_translate_options *options,
                         const pyr_compiler_options *compiler_options);
