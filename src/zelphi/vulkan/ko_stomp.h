// The stale-register stomper: with KO_DEBUG_STALE_REGS_RANGE ("first,last",
// hexadecimal, inclusive) set, the device makes a command-buffer stream and,
// with "renderpass" in KO_DEBUG_STALE_REGS_FLAGS, a render-pass stream that
// write 0xffffffff into the listed registers the range selects.
#pragma once

#include <cstdint>

#include "zelphi/common/zp_dev_info.h"

struct ko_cs;
struct ko_device;

enum ko_reg_stomper_options : uint64_t {
  KO_STOMP_INVERSE = 0x1,
  KO_STOMP_CMDBUF = 0x2,
  KO_STOMP_RENDERPASS = 0x4,
};

void ko_init_dbg_reg_stomper(ko_device *device);
void ko_finish_dbg_reg_stomper(ko_device *device);
template <chip CHIP> void ko_cs_dbg_stomp_regs(ko_cs *cs, bool renderpass, uint32_t first, uint32_t last, bool inverse);
template <chip CHIP>
void stomp_regs(ko_cs *cs, const uint16_t *regs, uint32_t count, uint32_t first, uint32_t last, bool inverse);
