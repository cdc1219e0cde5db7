// Draw-state groups as draws build and send them: groups written straight
// into the sub-stream pool, and the entries of set-draw-state packets (each
// group's render modes and control word), in line because a draw builds and
// sends a few per state change.
#pragma once

#include <cstdint>

#include "zelphi/vulkan/ko_cs.h"
#include "zelphi/vulkan/ko_pipeline.h"

// A group written into the pool itself, without a sub-stream: after
// ko_cs_begin_group the pool's write position has room for `size` dwords,
// emitters write through the pool, and ko_cs_end_group gives the words as a
// draw state (empty for a pool in error, which writes into the sink). Only
// for sub-stream pools; nothing else may be carved from the pool between.
// In line: a draw builds one or more groups per state change; only a pool
// that must grow or is in error takes the call.
VkResult ko_cs_begin_group_slow(ko_cs *pool, uint32_t size);

[[gnu::always_inline]] inline VkResult ko_cs_begin_group(ko_cs *pool, uint32_t size) {
  assert(pool->mode == KO_CS_MODE_SUB_STREAM);
  if (pool->error != VK_SUCCESS || size > uint32_t(pool->end - pool->cur)) [[unlikely]]
    return ko_cs_begin_group_slow(pool, size);
  pool->reserved_end = pool->cur + size;
  pool->cur = pool->start;
  return VK_SUCCESS;
}

[[gnu::always_inline]] inline ko_draw_state ko_cs_end_group(ko_cs *pool) {
  if (pool->error != VK_SUCCESS) return {0, 0, false};
  const ko_bo *bo = ko_cs_current_bo(pool);
  const ko_draw_state state = {
      bo ? bo->iova + uint64_t(pool->start - static_cast<const uint32_t *>(bo->map)) * 4 : 0,
      uint16_t(bo ? pool->cur - pool->start : 0), bo && pool->writeable};
  pool->start = pool->cur;
  return state;
}

// The render modes group `id` runs in; two depend on whether the GPU's
// flag caches are coherent.
constexpr uint32_t ko_draw_state_modes(uint32_t id, bool coherent) {
  switch (id) {
  case KO_DSG_VERTEX:
  case KO_DSG_VARYINGS:
  case KO_DSG_FRAGMENT:
  case KO_DSG_DESC_SETS_LOAD: return KO_DS_GMEM | KO_DS_SYSMEM;
  case KO_DSG_VERTEX_BINNING:
  case KO_DSG_GEOM_BINNING: return KO_DS_BINNING;
  case KO_DSG_INPUT_ATTACHMENTS_GMEM: return KO_DS_GMEM;
  case KO_DSG_INPUT_ATTACHMENTS_SYSMEM: return KO_DS_SYSMEM;
  case KO_DSG_PRIM_MODE_GMEM: return coherent ? KO_DS_ALL : KO_DS_GMEM;
  case KO_DSG_DYNAMIC + 12: return coherent ? KO_DS_ALL : KO_DS_SYSMEM | KO_DS_BINNING;
  default: return KO_DS_ALL;
  }
}

// The first dword of a set-draw-state entry: size, dirty (always for the
// groups the command processor must reload, else when the group may be
// patched), disable (an empty group), render modes and id. In line: the
// draw sends a few per state change.
inline uint32_t ko_draw_state_control(uint32_t id, ko_draw_state state, bool coherent) {
  uint32_t w = (id & 0x3f) << 24 | state.size | ko_draw_state_modes(id, coherent);
  if ((id >= 1 && id <= 6) || id == 8 || id == 12 || state.writeable) w |= 0x10000;
  if (!state.iova || !state.size) w |= 0x20000;
  return w;
}

// One three-dword entry of a set-draw-state packet (as ko_cs_emit_draw_state)
// with the device's flag-cache coherence already read.
inline void ko_cs_emit_draw_entry(ko_cs *cs, bool coherent, uint32_t id, ko_draw_state state) {
  ko_cs_emit_dword(cs, ko_draw_state_control(id, state, coherent));
  ko_cs_emit_u64(cs, state.iova);
}
