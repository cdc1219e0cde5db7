// Per-bin emitters of tiled rendering.
#include "zelphi/vulkan/ko_tile_select.h"

#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_cs.h"
#include "zelphi/vulkan/ko_render_pass.h"
#include "zelphi/vulkan/ko_tiling.h"

namespace {

constexpr uint32_t CP_REG_TEST = 0x39;
// The per-pipe visibility-state registers of A6XX.
constexpr uint32_t VSC_STATE_REG = 0xc38;

} // namespace

template <chip CHIP>
void ko6_emit_cond_for_load_stores(ko_cmd_buffer *cmd, ko_cs *cs, uint32_t pipe, uint32_t slot, bool hw_binning) {
  const auto *pass = static_cast<const ko_render_pass *>(cmd->state.pass);
  const ko_tiling_config *tiling = cmd->state.tiling;
  if (!pass || !tiling || !pass->cond_load_store_any || !ko_select_vsc_config(cmd, tiling)->binning_allowed) return;
  uint32_t word;
  if constexpr (CHIP == A6XX)
    word = ((VSC_STATE_REG + pipe) & 0x3ffff) | (slot & 0x1f) << 20 | uint32_t(hw_binning) << 25;
  else
    // The register field holds the pipe index on later generations.
    word = (pipe & 0x3ffff) | (slot & 0x1f) << 20 | 0x2040000;
  ko_cs_emit_pkt7(cs, CP_REG_TEST, 1);
  ko_cs_emit_dword(cs, word);
}

template void ko6_emit_cond_for_load_stores<A6XX>(ko_cmd_buffer *, ko_cs *, uint32_t, uint32_t, bool);
template void ko6_emit_cond_for_load_stores<A7XX>(ko_cmd_buffer *, ko_cs *, uint32_t, uint32_t, bool);
template void ko6_emit_cond_for_load_stores<A8XX>(ko_cmd_buffer *, ko_cs *, uint32_t, uint32_t, bool);
