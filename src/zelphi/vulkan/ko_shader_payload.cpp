// The cache-object payload of a compiled shader: its constant layout and
// per-stage facts, the variants as the back end stores them, and the
// per-stage union of the stages that have one. The payload may come from
// outside (pipeline-cache data, the disk cache) and is never trusted.
#include "compiler/shader_enums.h"
#include "util/blob.h"
#include "util/ralloc.h"
#include "zelphi/qsc/qsc_disk_cache.h"
#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/vulkan/ko_shader.h"

namespace {

bool has_stage_union(uint32_t stage) { return stage == ZUNA_SHADER_TESS_EVAL || stage == ZUNA_SHADER_FRAGMENT; }

} // namespace

bool ko_shader_serialize(vk_pipeline_cache_object *object, blob *blob) {
  const ko_shader *s = reinterpret_cast<const ko_shader *>(object);
  blob_write_bytes(blob, &s->const_state, sizeof(s->const_state));
  blob_write_bytes(blob, s->dynamic_descriptor_sizes, sizeof(s->dynamic_descriptor_sizes));
  blob_write_uint32(blob, s->view_mask);
  blob_write_uint8(blob, s->active_desc_sets);
  blob_write_uint8(blob, s->layer_viewport);
  qsc_store_variant(blob, s->variant);
  blob_write_uint8(blob, s->safe_const_variant != nullptr);
  if (s->safe_const_variant) qsc_store_variant(blob, s->safe_const_variant);
  if (has_stage_union(s->variant->stage)) blob_write_bytes(blob, &s->fs, sizeof(s->fs));
  return true;
}

bool ko_shader_read(ko_shader *s, blob_reader *blob, qsc_compiler *compiler) {
  blob_copy_bytes(blob, &s->const_state, sizeof(s->const_state));
  blob_copy_bytes(blob, s->dynamic_descriptor_sizes, sizeof(s->dynamic_descriptor_sizes));
  s->view_mask = blob_read_uint32(blob);
  s->active_desc_sets = blob_read_uint8(blob);
  s->layer_viewport = blob_read_uint8(blob) != 0;
  s->variant = blob->overrun ? nullptr : qsc_retrieve_variant(blob, compiler, nullptr);
  if (s->variant && blob_read_uint8(blob)) {
    s->safe_const_variant = blob->overrun ? nullptr : qsc_retrieve_variant(blob, compiler, nullptr);
    if (!s->safe_const_variant) blob->overrun = true;
  }
  if (s->variant && has_stage_union(s->variant->stage)) blob_copy_bytes(blob, &s->fs, sizeof(s->fs));

  // Inconsistent records are refused here rather than read out of bounds
  // later: the inline-block count indexes a four-entry array.
  if (!s->variant || blob->overrun || s->const_state.num_inline_ubos > 4) {
    ralloc_free(s->variant);
    ralloc_free(s->safe_const_variant);
    s->variant = s->safe_const_variant = nullptr;
    return false;
  }
  return true;
}
