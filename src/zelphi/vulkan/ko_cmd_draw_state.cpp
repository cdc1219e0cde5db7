// Draw-state groups the command buffer sends outside pipeline binding: the
// disable-all packet and the sample-count registers draws and 3D blits share.
#include "zelphi/vulkan/ko_cmd_buffer.h"

void ko_disable_draw_states(ko_cmd_buffer *cmd, ko_cs *cs) {
  ko_cs_emit_pkt7(cs, KO_CP_SET_DRAW_STATE, 3);
  ko_cs_emit_dword(cs, 0x40000); // disable all groups
  ko_cs_emit_u64(cs, 0);
  cmd->state.dirty |= KO_CMD_DIRTY_DRAW_STATE;
}

template <chip CHIP> void ko6_emit_msaa(ko_cs *cs, uint32_t samples, bool force_off) {
  const uint32_t l = 31 - __builtin_clz(samples | 1);
  const uint32_t w = l | uint32_t(samples <= 1 || force_off) << 2;
  ko_crb crb = cs->crb(6);
  crb.add(0xb300, l).add(0xb301, w);
  if (CHIP == A8XX)
    crb.add(0x8232, l).add(0x8233, w);
  else
    crb.add(0x80a2, l).add(0x80a3, w);
  crb.add(0x8802, l).add(0x8803, w);
}

template void ko6_emit_msaa<A6XX>(ko_cs *, uint32_t, bool);
template void ko6_emit_msaa<A7XX>(ko_cs *, uint32_t, bool);
template void ko6_emit_msaa<A8XX>(ko_cs *, uint32_t, bool);
