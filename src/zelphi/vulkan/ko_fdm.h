// Density-map bin patchpoints: dwords recorded once with a default version
// and rewritten for every bin of a tiled replay by a callback that produces
// exactly the same number of dwords for that bin.
#pragma once

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "zelphi/vulkan/ko_tiling.h"

struct ko_cmd_buffer;
struct ko_cs;

enum ko_fdm_flags : uint32_t {
  // Applied only when bins are replayed, never for the binning pass.
  KO_PATCH_NOT_IN_BINNING = 0x1,
};

// Writes exactly the patchpoint's size in dwords at the stream's current
// position for one bin. `view_hw_offsets` and `view_bins` hold `views`
// entries; the hardware offsets are already applied by bin scaling and are
// subtracted by the callback.
typedef void (*ko_fdm_bin_apply)(ko_cmd_buffer *cmd, ko_cs *cs, void *payload, VkOffset2D bin_origin,
                                 const VkOffset2D *view_hw_offsets, uint32_t views, const ko_tile_config *tile,
                                 const VkRect2D *view_bins, bool binning);

struct ko_fdm_bin_patchpoint {
  uint64_t iova; // of the first reserved dword
  uint32_t size; // dwords
  uint32_t flags; // ko_fdm_flags
  void *data; // the patchpoint's copy of the payload, owned by the command buffer
  ko_fdm_bin_apply apply;
};
static_assert(sizeof(ko_fdm_bin_patchpoint) == 32);

// Reserves `size` contiguous dwords in cs, writes the default version
// (fragment area 1x1, origin (0,0), 16384x16384 bins) through `apply` with
// the caller's payload and records the patchpoint with a copy of it. When
// the copy or the record cannot be allocated the recording error is set and
// no record is kept; the default dwords are still written.
void _ko_create_fdm_bin_patchpoint(ko_cmd_buffer *cmd, ko_cs *cs, uint32_t size, uint32_t flags,
                                   ko_fdm_bin_apply apply, const void *payload, uint32_t payload_size);

template <typename T>
inline void ko_create_fdm_bin_patchpoint(ko_cmd_buffer *cmd, ko_cs *cs, uint32_t size, uint32_t flags,
                                         ko_fdm_bin_apply apply, const T &payload) {
  _ko_create_fdm_bin_patchpoint(cmd, cs, size, flags, apply, &payload, sizeof(T));
}

// The integer part of the map from framebuffer coordinates into a bin's
// scaled rendering space: offset - bin.offset / frag_area (unsigned
// division, wrapping subtraction).
inline VkOffset2D ko_fdm_per_bin_offset(VkExtent2D frag_area, VkRect2D bin, VkOffset2D offset) {
  return {int32_t(uint32_t(offset.x) - uint32_t(bin.offset.x) / frag_area.width),
          int32_t(uint32_t(offset.y) - uint32_t(bin.offset.y) / frag_area.height)};
}

// The view count patchpoints are recorded for: the current render pass's,
// at least 1.
uint32_t ko_fdm_view_count(const ko_cmd_buffer *cmd);
