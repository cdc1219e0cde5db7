// Density-map bin patchpoints: creation and the default bin parameters.
#include "zelphi/vulkan/ko_fdm.h"

#include <cstring>

#include "util/ralloc.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_render_pass.h"

uint32_t ko_fdm_view_count(const ko_cmd_buffer *cmd) {
  const auto *pass = static_cast<const ko_render_pass *>(cmd->state.pass);
  const uint32_t n = pass ? pass->view_count : 0;
  return n ? (n < KO_MAX_VIEWS ? n : KO_MAX_VIEWS) : 1;
}

void _ko_create_fdm_bin_patchpoint(ko_cmd_buffer *cmd, ko_cs *cs, uint32_t size, uint32_t flags,
                                   ko_fdm_bin_apply apply, const void *payload, uint32_t payload_size) {
  if (!cmd->fdm_patchpoints_ctx) cmd->fdm_patchpoints_ctx = ralloc_context(nullptr);
  void *copy = cmd->fdm_patchpoints_ctx ? ralloc_size(cmd->fdm_patchpoints_ctx, payload_size ? payload_size : 1)
                                        : nullptr;
  if (copy) memcpy(copy, payload, payload_size);

  ko_cs_reserve_space(cs, size);
  const uint64_t iova = ko_cs_get_cur_iova(cs);

  const uint32_t views = ko_fdm_view_count(cmd);
  VkOffset2D hw_offsets[KO_MAX_VIEWS] = {};
  ko_tile_config tile = {};
  VkRect2D bins[KO_MAX_VIEWS];
  for (uint32_t v = 0; v < KO_MAX_VIEWS; v++) {
    if (v < views) tile.frag_area[v] = {1, 1};
    bins[v] = {{0, 0}, {0x4000, 0x4000}};
  }
  apply(cmd, cs, const_cast<void *>(payload), {0, 0}, hw_offsets, views, &tile, bins, false);

  // A stream in its error state has no GPU address: a record would make
  // every bin write to address 0. Its error reaches vkEndCommandBuffer.
  if (!iova) {
    if (copy) ralloc_free(copy);
    ko_cmd_set_error(cmd, cs->error != VK_SUCCESS ? cs->error : VK_ERROR_OUT_OF_DEVICE_MEMORY);
    return;
  }
  // Without its payload or its slot the record could only replay garbage.
  ko_fdm_bin_patchpoint *rec =
      copy ? static_cast<ko_fdm_bin_patchpoint *>(util_dynarray_grow_bytes(&cmd->fdm_bin_patchpoints, 1,
                                                                           sizeof(ko_fdm_bin_patchpoint)))
           : nullptr;
  if (!rec) {
    if (copy) ralloc_free(copy);
    ko_cmd_set_error(cmd, VK_ERROR_OUT_OF_HOST_MEMORY);
    return;
  }
  *rec = {iova, size, flags, copy, apply};
}
