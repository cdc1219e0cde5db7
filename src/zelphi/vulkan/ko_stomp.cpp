// The stale-register stomper, a debugging aid: streams that overwrite many
// registers with 0xffffffff, called at the start of every command buffer
// and before render passes, dispatches and blits, so that code relying on
// values left behind by earlier work shows itself.
#include "zelphi/vulkan/ko_stomp.h"

#include <algorithm>
#include <cstdio>

#include "util/log.h"
#include "util/os_misc.h"
#include "util/u_debug.h"
#include "vulkan/runtime/vk_alloc.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_stomp_regs.h"

namespace {

// Builds up to two prebuilt register-overwriting streams from settings in the environment and
// keeps them on the device. ko_init_dbg_reg_stomper parses the range and the flags, and
// make_stream records a stream by calling ko_cs_dbg_stomp_regs for the device's chip. That routine
// walks the chip's register lists and hands them to stomp_regs, which picks registers by range and
// by the chip's NEVER list. ko_finish_dbg_reg_stomper gives both streams back through free_stream.
const debug_flag_desc stomper_options[] = {
    {"inverse", KO_STOMP_INVERSE,
     "By default the range specifies the regs to stomp, with 'inverse' it specifies the regs NOT to stomp"},
    {"cmdbuf", KO_STOMP_CMDBUF, "Stomp regs at the start of a cmdbuf"},
    {"renderpass", KO_STOMP_RENDERPASS, "Stomp regs before a renderpass"},
    DEBUG_NAMED_VALUE_END,
};

// The binary search needs the chip's NEVER list in ascending order; an entry out of place could be
// missed and its register overwritten.
template <chip CHIP> bool never_stomped(uint16_t r) {
  const auto &never = ko_stomp_lists<CHIP>::NEVER;
  return std::binary_search(std::begin(never), std::end(never), r);
}

// A stream of its own allocation; null (logged) when it cannot be made.
ko_cs *make_stream(ko_device *device, const char *name, bool renderpass, uint32_t first, uint32_t last,
                   bool inverse) {
  auto *cs = static_cast<ko_cs *>(vk_zalloc(&device->vk.alloc, sizeof(ko_cs), 8, VK_SYSTEM_ALLOCATION_SCOPE_DEVICE));
  if (!cs) {
    zuna_log(ZUNA_LOG_ERROR, "KO", "Cannot allocate the %s; registers are not stomped there", name);
    return nullptr;
  }
  ko_cs_init(cs, device, KO_CS_MODE_GROW, 4096, name);
  ko_cs_begin(cs);
  KO_CALL_CHIP(device, ko_cs_dbg_stomp_regs, cs, renderpass, first, last, inverse);
  ko_cs_end(cs);
  return cs;
}

// Takes the pointer by reference and clears it, so a stream that was never made, or is already
// freed, is passed over.
void free_stream(ko_device *device, ko_cs *&cs) {
  if (!cs) return;
  ko_cs_finish(cs);
  vk_free(&device->vk.alloc, cs);
  cs = nullptr;
}

} // namespace

template <chip CHIP>
void stomp_regs(ko_cs *cs, const uint16_t *regs, uint32_t count, uint32_t first, uint32_t last, bool inverse) {
  for (uint32_t i = 0; i < count; i++) {
    const uint16_t r = regs[i];
    const bool inside = r >= first && r <= last;
    // With the range 8000 to 8fff, register 0x8800 is inside: it is written when inverse is false
    // and skipped when inverse is true. The NEVER list wins in both cases.
    if (inside == inverse || never_stomped<CHIP>(r)) continue;
    ko_cs_emit_pkt4(cs, r, 1);
    ko_cs_emit_dword(cs, 0xffffffff);
  }
}

template <chip CHIP> void ko_cs_dbg_stomp_regs(ko_cs *cs, bool renderpass, uint32_t first, uint32_t last, bool inverse) {
  using L = ko_stomp_lists<CHIP>;
  if (renderpass) {
    stomp_regs<CHIP>(cs, L::DRAW_REGS, std::size(L::DRAW_REGS), first, last, inverse);
    stomp_regs<CHIP>(cs, L::BLIT_REGS, std::size(L::BLIT_REGS), first, last, inverse);
    stomp_regs<CHIP>(cs, L::COMPUTE_REGS, std::size(L::COMPUTE_REGS), first, last, inverse);
    // Runs after the stomping, so the registers it writes end up with its values and not with
    // 0xffffffff.
    ko_init_hw_rp<CHIP>(cs);
    return;
  }
  stomp_regs<CHIP>(cs, L::CMD_REGS, std::size(L::CMD_REGS), first, last, inverse);
  stomp_regs<CHIP>(cs, L::RESOLVE_REGS, std::size(L::RESOLVE_REGS), first, last, inverse);
}

void ko_init_dbg_reg_stomper(ko_device *device) {
  const char *range = os_get_option("KO_DEBUG_STALE_REGS_RANGE");
  if (!range) return;
  unsigned first = 0, last = 0;
  // Both numbers must parse, so "8000" alone is rejected. A first above last puts no register
  // inside: nothing is written, or, with inverse, everything outside the NEVER list.
  if (sscanf(range, "%x,%x", &first, &last) != 2) {
    zuna_log(ZUNA_LOG_ERROR, "KO", "Incorrect KO_DEBUG_STALE_REGS_RANGE");
    return;
  }
  // When the flags are unset, the default gives the command-buffer stream alone.
  const uint64_t flags = debug_get_flags_option("KO_DEBUG_STALE_REGS_FLAGS", stomper_options, KO_STOMP_CMDBUF);
  const bool inverse = flags & KO_STOMP_INVERSE;
  if (flags & KO_STOMP_CMDBUF)
    device->cmdbuf_stomp_cs = make_stream(device, "cmdbuf reg stomp cs", false, first, last, inverse);
  if (flags & KO_STOMP_RENDERPASS)
    device->rp_stomp_cs = make_stream(device, "rp reg stomp cs", true, first, last, inverse);
}

void ko_finish_dbg_reg_stomper(ko_device *device) {
  free_stream(device, device->cmdbuf_stomp_cs);
  free_stream(device, device->rp_stomp_cs);
}

// The template bodies live in this source file, so callers elsewhere link only against the chips
// instantiated here.
#define INSTANTIATE(CHIP)                                                                                          \
  template void stomp_regs<CHIP>(ko_cs *, const uint16_t *, uint32_t, uint32_t, uint32_t, bool);                   \
  template void ko_cs_dbg_stomp_regs<CHIP>(ko_cs *, bool, uint32_t, uint32_t, bool);
INSTANTIATE(A6XX)
INSTANTIATE(A7XX)
INSTANTIATE(A8XX)
#undef INSTANTIATE
