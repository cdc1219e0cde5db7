// Compiled shader objects: creation from lowered IR, upload of the binaries
// and their draw states, the cache-object payload, the device's empty
// shaders, and the driver's own IR lowering of descriptor, density-map,
// multiview and sample-mask access.
#pragma once

#include <cstdint>

#include "zelphi/vulkan/ko_pipeline.h"

struct blob;
struct blob_reader;
struct pyr_shader;
struct pyr_builder;
struct pyr_instr;
struct pyr_intrinsic_instr;
struct pyr_def;
struct qsc_compiler;
struct qsc_const_regions;
struct qsc_shader_key;
struct ko_device;
struct ko_pipeline_layout;
struct vk_pipeline_robustness_state;
struct VkPipelineShaderStageRequiredSubgroupSizeCreateInfo;

// Bits of ko_shader_key::flags.
enum ko_shader_key_flag : uint32_t {
  KO_KEY_FORCE_SAMPLE_INTERP = 1u << 0,
  KO_KEY_FDM = 1u << 1,
  KO_KEY_FDM_PER_LAYER = 1u << 2,
  KO_KEY_DYNAMIC_RENDERPASS = 1u << 3,
  KO_KEY_ROBUST_STORAGE_ACCESS2 = 1u << 4,
  KO_KEY_ROBUST_UNIFORM_ACCESS2 = 1u << 5,
  KO_KEY_VIEW_INDEX_AS_DEVICE_INDEX = 1u << 6,
  KO_KEY_FDM_OFFSET = 1u << 7,
  KO_KEY_CUSTOM_A2C = 1u << 8,
};

// Hashed whole into pipeline-cache keys.
struct ko_shader_key {
  uint32_t multiview_mask;
  uint16_t read_only_input_attachments;
  uint8_t max_fdm_layers;
  uint8_t unscaled_input_fragcoord;
  uint32_t flags;
  uint32_t api_wavesize, real_wavesize; // 0 single, 1 either, 2 double
  uint8_t version_override; // filled by the pipeline builder
  uint8_t pad[3];
};
static_assert(sizeof(ko_shader_key) == 24);

struct ko_shader_info {
  uint8_t layer_viewport;
};

enum ko_lrz_status : uint32_t {
  KO_LRZ_FORCE_DISABLE_LRZ = 1,
  KO_LRZ_FORCE_DISABLE_WRITE = 2,
};

extern const vk_pipeline_cache_object_ops ko_shader_ops;

// The push-constant mode of a layout's shaders: 0 none, 1 per stage, 2 the
// shared constant file, 3 shared constants read by the preamble.
uint32_t ko_push_consts_type(const ko_pipeline_layout *layout, const qsc_compiler *compiler);

// A zeroed record with one reference, the key bytes copied behind it and
// the driver UBOs unassigned; null when out of memory.
ko_shader *ko_shader_alloc(ko_device *dev, const void *key_data, size_t key_size);
// Consumes `pyr`. Key bytes are copied behind the record.
VkResult ko_shader_create(ko_device *dev, ko_shader **out, pyr_shader *pyr, const ko_shader_key *key,
                          const ko_shader_info *info, const qsc_shader_key *backend_key, const void *key_data,
                          size_t key_size, const ko_pipeline_layout *layout, bool executable_info);
VkResult ko_upload_shader(ko_device *dev, ko_shader *shader);
void ko_shader_destroy(ko_device *dev, ko_shader *shader);

inline void ko_shader_ref(ko_shader *s) { vk_pipeline_cache_object_ref(&s->base); }
void ko_shader_unref(ko_device *dev, ko_shader *s);

VkResult ko_init_empty_shaders(ko_device *dev);
void ko_destroy_empty_shaders(ko_device *dev);

void ko_shader_key_subgroup_size(ko_shader_key *key, bool allow_varying_subgroup_size,
                                 bool require_full_subgroups,
                                 const VkPipelineShaderStageRequiredSubgroupSizeCreateInfo *size_info,
                                 const ko_device *dev);
void ko_shader_key_robustness(ko_shader_key *key, const vk_pipeline_robustness_state *rs);

// Cache payload. ko_shader_read fills a zeroed record's persisted fields and
// variants from the reader (false, nothing kept, on corrupt or short data);
// ko_shader_deserialize adds the object set-up and the upload.
bool ko_shader_serialize(vk_pipeline_cache_object *object, blob *blob);
bool ko_shader_read(ko_shader *shader, blob_reader *blob, qsc_compiler *compiler);
vk_pipeline_cache_object *ko_shader_deserialize(vk_pipeline_cache *cache, const void *key_data, size_t key_size,
                                                blob_reader *blob);
void ko_shader_pipeline_cache_object_destroy(vk_device *device, vk_pipeline_cache_object *object);
// The six slots of a retained-IR payload; false, with nothing kept, on
// truncated or corrupt data.
struct pyr_compiler_options;
bool ko_pyr_shaders_read(pyr_shader *out[KO_STAGE_SLOT_COUNT], blob_reader *blob, const pyr_compiler_options *options);

// ---- Driver lowering of descriptor, texture and buffer access ----

struct ko_lower_state {
  const ko_device *dev;
  ko_shader *shader;
  const ko_pipeline_layout *layout;
  uint16_t read_only_input_attachments;
  bool dynamic_renderpass;
  qsc_const_regions *const_regions;
};

bool ko_lower_inline_ubo(pyr_builder *b, pyr_intrinsic_instr *intr, void *data);
bool ko_set_speculate_instr(pyr_builder *b, pyr_instr *instr, void *data);
bool ko_lower_instr(pyr_builder *b, pyr_instr *instr, void *data);
bool ko_lower_ssbo_descriptor_instr(pyr_builder *b, pyr_intrinsic_instr *intr, void *data);
bool ko_lower_ssbo_address_size(pyr_builder *b, pyr_intrinsic_instr *intr, void *data);

// (element index, texel-buffer descriptor) -> three image coordinates; past
// the element count the layer is 255.
pyr_def *ko_build_texel_buffer_as_image_coords(pyr_builder *b, pyr_def *index, pyr_def *handle);
pyr_def *ko_build_texel_buffer_size(pyr_builder *b, pyr_def *handle, pyr_def **element_offset);

// ---- Density-map, multiview and sample-mask lowering ----

struct ko_fdm_options {
  uint32_t num_views;
  bool use_layer;
  bool adjust_fragcoord;
  bool use_offset;
};
bool ko_pyr_lower_fdm(pyr_shader *shader, const ko_fdm_options *options);
bool ko_pyr_lower_layered_fdm(pyr_shader *shader);
bool ko_pyr_lower_view_to_zero(pyr_shader *shader);
// In/out view mask: gaps are filled, the views added write a zero position.
bool ko_lower_multiview_mask(pyr_shader *shader, uint32_t *mask);
bool ko_pyr_lower_multiview(pyr_shader *shader, uint32_t mask, const ko_device *dev, bool position_only);
bool ko_pyr_lower_demote_samples(pyr_shader *shader);
