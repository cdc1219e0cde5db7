// Register writes and packets given as value lists, for emitters that write
// short fixed sequences.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "zelphi/vulkan/ko_cs.h"

inline void ko_cs_emit_regs(ko_cs *cs, uint32_t reg, std::initializer_list<uint32_t> values) {
  ko_cs_emit_pkt4(cs, reg, uint32_t(values.size()));
  for (uint32_t v : values) ko_cs_emit_dword(cs, v);
}

inline void ko_cs_emit_pkt(ko_cs *cs, uint32_t opcode, std::initializer_list<uint32_t> payload) {
  ko_cs_emit_pkt7(cs, opcode, uint32_t(payload.size()));
  for (uint32_t v : payload) ko_cs_emit_dword(cs, v);
}
