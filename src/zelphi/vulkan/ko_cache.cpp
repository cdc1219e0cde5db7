// Cache state and flush emission: due flush bits become event, register and
// wait packets at emission points; the CCU switch between its direct and
// tiled layouts; the per-generation GPU event table; on A7XX and later the
// barrier between the binning and rendering threads and the thread-control
// patch sites that submission rewrites.
#include "zelphi/vulkan/ko_cmd_buffer.h"

#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_device.h"

namespace {

// Added by event() to timestamped events on A7XX and later, so raw event 0x16 goes out as
// 0x08000016.
constexpr uint32_t EVENT_TS_A7XX = 0x08000000;

// Emits either the one-dword form or the form that also writes a 0 to the global event-timestamp
// slot. `cmd` is read only for the second, so only plain events may be emitted with a null `cmd`.
template <chip CHIP> void event(ko_cmd_buffer *cmd, ko_cs *cs, uint32_t raw, bool ts) {
  if (!ts) {
    ko_cs_emit_pkt7(cs, KO_CP_EVENT_WRITE, 1);
    ko_cs_emit_dword(cs, raw);
    return;
  }
  // The four payload dwords are the event, the two halves of the address and the value.
  ko_cs_emit_pkt7(cs, KO_CP_EVENT_WRITE, 4);
  ko_cs_emit_dword(cs, CHIP >= A7XX ? raw | EVENT_TS_A7XX : raw);
  ko_cs_emit_u64(cs, cmd->device->global_bo->iova + KO_GLOBAL_EVENT_TIMESTAMP);
  ko_cs_emit_dword(cs, 0);
}

void reg(ko_cs *cs, uint32_t r, uint32_t value) {
  ko_cs_emit_pkt4(cs, r, 1);
  ko_cs_emit_dword(cs, value);
}

// Returns the address of the payload dword so that it can be changed later. `cur` must be read
// after the header and before the payload, or it would point at the wrong dword.
uint32_t *thread_control_word(ko_cs *cs, uint32_t value) {
  ko_cs_emit_pkt7(cs, KO_CP_THREAD_CONTROL, 1);
  uint32_t *word = cs->cur;
  ko_cs_emit_dword(cs, value);
  return word;
}

// A patch site only makes sense in memory that stays: never in the sink of
// a stream in error.
void thread_patch_site(ko_cmd_buffer *cmd, ko_cs *cs, uint32_t value_start, bool no_patch_site) {
  // The stream holds 0x08000001 unless submission rewrites it. The patchpoint carries both that
  // value and `value_start`, so either can be put in place.
  uint32_t *word = thread_control_word(cs, 0x08000001);
  if (!no_patch_site && cs->error == VK_SUCCESS)
    ko_cb_control_add(cmd, {KO_CB_PATCH_SITE, word, value_start, 0x08000001});
}

// Packs the color and depth cache placement of the chosen layout into one register value. The
// offsets lose their low 12 bits, so they have to be multiples of 4096.
template <chip CHIP> uint32_t ccu_cntl(const ko_device *device, bool gmem) {
  const ko_physical_device *pdev = device->physical_device;
  const zp_dev_info *info = pdev->info;
  const ko_ccu_layout &l = gmem ? pdev->ccu_layout_gmem : pdev->ccu_layout_sysmem;
  // Here each offset fits in one field. Color offset 0x20000 with fraction 1 and depth offset
  // 0x10000 with fraction 0 give 0x20 | 0x4000 | 0x100000 = 0x104020.
  if (CHIP == A8XX)
    return (l.color_offset >> 12) | l.color_cache_fraction << 14 | (l.depth_offset >> 12) << 16 |
           l.depth_cache_fraction << 30;
  const uint32_t gmem_color = gmem ? info->gmem_ccu_color_cache_fraction << 21 : 0;
  // Offsets are split in two: bits 12 to 20 go in one field and bits 21 and up in another. A depth
  // offset of 0x201000 gives 0x1000 in place plus 1 in the lowest bits.
  if (CHIP == A7XX)
    return gmem_color | (l.depth_offset >> 21) | (l.color_offset >> 21) << 2 | (l.depth_offset & 0x1ff000) |
           (l.color_offset >> 12) << 23 | l.depth_cache_fraction << 10;
  // The same split as A7XX with the high parts at other positions. Bit 0 is set only on devices
  // without `has_gmem_fast_clear`.
  return gmem_color | (l.color_offset >> 21) << 9 | (l.depth_offset & 0x1ff000) | (l.color_offset >> 12) << 23 |
         (l.depth_offset >> 21) << 7 | l.depth_cache_fraction << 10 | uint32_t(info->ccu_control_bit2) << 2 |
         (info->has_gmem_fast_clear ? 0 : 1);
}

template <chip CHIP> void emit_cb_barrier(ko_cmd_buffer *cmd) {
  ko_cs *cs = &cmd->cs;
  // The barrier block is skipped (a no-op of 43 dwords) unless submission
  // finds a concurrent binning pass after it and shortens the no-op.
  constexpr uint32_t block = 43;
  // Reserves the no-op header and the whole block together, because the header's count can only
  // skip dwords that directly follow it.
  ko_cs_ensure_space(cs, block + 1);
  uint32_t *nop = cs->cur;
  // Written with count 0 to hold the place; the real count is stored once the block is in.
  ko_cs_emit_dword(cs, ko_pkt7_hdr(KO_CP_NOP, 0));
  static const uint32_t words[block] = {
      ko_pkt7_hdr(KO_CP_THREAD_CONTROL, 1), 0x00000003,
      ko_pkt7_hdr(KO_CP_SET_CTXSWITCH_IB, 1), 0x20000001,
      ko_pkt7_hdr(KO_CP_THREAD_CONTROL, 1), 0x00000002,
      ko_pkt7_hdr(KO_CP_EVENT_WRITE, 2), 0x09200001, 0x00000001,
      ko_pkt7_hdr(KO_CP_THREAD_CONTROL, 1), 0x00000001,
      ko_pkt7_hdr(KO_CP_SET_MARKER, 3), 0x00000012, 0x00000001, 0x00000000,
      ko_pkt7_hdr(KO_CP_EVENT_WRITE, 4), 0x09000001, 0x00000004, 0x00000000, 0x00000001,
      ko_pkt7_hdr(KO_CP_THREAD_CONTROL, 1), 0x00000002,
      ko_pkt7_hdr(KO_CP_WAIT_TIMED, 6), 0x00000033, 0x00000004, 0x00000000, 0x00000001, 0xffffffff, 0x00000000,
      ko_pkt7_hdr(KO_CP_EVENT_WRITE, 4), 0x09000001, 0x00000004, 0x00000000, 0x00000000,
      ko_pkt7_hdr(KO_CP_WAIT_TIMED, 6), 0x00000033, 0x00000004, 0x00000000, 0x00000000, 0xffffffff, 0x00000000,
      ko_pkt7_hdr(KO_CP_THREAD_CONTROL, 1), 0x00000001,
  };
  for (uint32_t w : words) ko_cs_emit_dword(cs, w);
  *nop = ko_pkt7_hdr(KO_CP_NOP, block);
  // A stream in error has no lasting memory for `nop` to point into, so no patchpoint may be
  // recorded.
  if (cs->error != VK_SUCCESS) return;
  // The stop must come first, since it drops the entries after the last start marker and would
  // drop this site too. If it fails, the command buffer is already in error and no site is added.
  if (ko_cb_control_stop(cmd))
    ko_cb_control_add(cmd, {KO_CB_PATCH_SITE, nop, ko_pkt7_hdr(KO_CP_NOP, 0), ko_pkt7_hdr(KO_CP_NOP, block)});
}

} // namespace

// ko_emit_event_write indexes these tables directly by zp_gpu_event, so the entries must keep the
// enumerator order in all three. Each pairs the raw event number with whether it needs the
// timestamp form.
template <>
const zp_gpu_event_info zp_gpu_events<A6XX>[ZP_EVENT_COUNT] = {
    {0x09, false}, {0x0b, false}, {0x0c, false}, {0x0d, false}, {0x0e, false}, {0x0f, false}, {0x10, false},
    {0x15, false}, {0x16, true},  {0x11, false}, {0x12, false}, {0x13, false}, {0x14, false}, {0x04, true},
    {0x31, false}, {0x18, false}, {0x19, false}, {0x1a, true},  {0x1c, true},  {0x1d, true},  {0x25, false},
    {0x3f, false}, {0x26, false}, {0x3f, false}, {0x2c, false}, {0x2d, false}, {0x1e, false}, {0x3f, false},
    {0x00, false}, {0x00, false}, {0x00, false},
};
// Only 0x16 still needs a timestamp here. The cache events are renumbered as in ko6_emit_flushes,
// for example 0x1d on A6XX is 0x21.
template <>
const zp_gpu_event_info zp_gpu_events<A7XX>[ZP_EVENT_COUNT] = {
    {0x09, false}, {0x0b, false}, {0x0c, false}, {0x0d, false}, {0x0e, false}, {0x0f, false}, {0x10, false},
    {0x15, false}, {0x16, true},  {0x11, false}, {0x12, false}, {0x13, false}, {0x14, false}, {0x31, false},
    {0x33, false}, {0x18, false}, {0x19, false}, {0x1a, false}, {0x20, false}, {0x21, false}, {0x25, false},
    {0x24, false}, {0x26, false}, {0x28, false}, {0x2c, false}, {0x2d, false}, {0x1e, false}, {0x3f, false},
    {0x01, false}, {0x35, false}, {0x00, false},
};
// Differs from the A7XX table only in the last entry, 0x36 instead of 0x00.
template <>
const zp_gpu_event_info zp_gpu_events<A8XX>[ZP_EVENT_COUNT] = {
    {0x09, false}, {0x0b, false}, {0x0c, false}, {0x0d, false}, {0x0e, false}, {0x0f, false}, {0x10, false},
    {0x15, false}, {0x16, true},  {0x11, false}, {0x12, false}, {0x13, false}, {0x14, false}, {0x31, false},
    {0x33, false}, {0x18, false}, {0x19, false}, {0x1a, false}, {0x20, false}, {0x21, false}, {0x25, false},
    {0x24, false}, {0x26, false}, {0x28, false}, {0x2c, false}, {0x2d, false}, {0x1e, false}, {0x3f, false},
    {0x01, false}, {0x35, false}, {0x36, false},
};

bool ko_concurrent_binning_allowed(const ko_device *device) { return device->instance->allow_concurrent_binning; }

// On allocation failure the command buffer is put in error, so callers may ignore the result
// unless a later step depends on the entry.
bool ko_cb_control_add(ko_cmd_buffer *cmd, const ko_cb_control_patchpoint &p) {
  auto *slot = util_dynarray_grow(&cmd->cb_control_patchpoints, ko_cb_control_patchpoint, 1);
  if (!slot) {
    ko_cmd_set_error(cmd, VK_ERROR_OUT_OF_HOST_MEMORY);
    return false;
  }
  *slot = p;
  return true;
}

// Forgets what was recorded since the last start marker, so the latest stop replaces earlier ones:
// start, stop, site becomes start, stop. Without a start marker the list is emptied first.
bool ko_cb_control_stop(ko_cmd_buffer *cmd) {
  util_dynarray *list = &cmd->cb_control_patchpoints;
  // The emptiness test must come first, as an empty list has no top to read.
  while (util_dynarray_contains(list, ko_cb_control_patchpoint) &&
         util_dynarray_top(list, ko_cb_control_patchpoint).kind != KO_CB_START_MARKER)
    (void)util_dynarray_pop_ptr(list, ko_cb_control_patchpoint);
  return ko_cb_control_add(cmd, {KO_CB_STOP_MARKER, nullptr, 0, 0});
}

// Discards the payload address, so submission never changes this value.
void ko_cs_emit_thread_control(ko_cs *cs, uint32_t value) { thread_control_word(cs, value); }

// The order matters: dirty data is cleaned out of a cache before that cache is invalidated, or it
// would be lost, and the waits come last so that they follow the events above.
template <chip CHIP> void ko6_emit_flushes(ko_cmd_buffer *cmd, ko_cs *cs, ko_cache_state *state) {
  // Taking and clearing the bits at once means a second call emits nothing new, except what the
  // debug flags force.
  uint32_t f = state->due_bits;
  state->due_bits = 0;
  // The debug bits go into the local copy only, so they apply again at each emission without
  // altering the tracked state.
  if (ko_debug(KO_DEBUG_FLUSHALL)) f |= 0x16ff;
  if (ko_debug(KO_DEBUG_SYNCDRAW)) f |= 0x380;
  constexpr bool a6 = CHIP == A6XX;
  // An invalidate request also triggers the clean event, so asking for the invalidate alone does
  // not drop unwritten color data. Depth works the same way.
  if (f & (KO_FLUSH_CCU_COLOR_CLEAN | KO_FLUSH_CCU_COLOR_INVALIDATE)) event<CHIP>(cmd, cs, a6 ? 0x1d : 0x21, a6);
  if (f & (KO_FLUSH_CCU_DEPTH_CLEAN | KO_FLUSH_CCU_DEPTH_INVALIDATE)) event<CHIP>(cmd, cs, a6 ? 0x1c : 0x20, a6);
  if (f & KO_FLUSH_CCU_COLOR_INVALIDATE) event<CHIP>(cmd, cs, 0x19, false);
  if (f & KO_FLUSH_CCU_DEPTH_INVALIDATE) event<CHIP>(cmd, cs, 0x18, false);
  if (f & KO_FLUSH_CACHE_CLEAN) event<CHIP>(cmd, cs, a6 ? 0x04 : 0x31, a6);
  if (f & KO_FLUSH_CACHE_INVALIDATE) event<CHIP>(cmd, cs, a6 ? 0x31 : 0x33, false);
  if (f & KO_FLUSH_BINDLESS_INVALIDATE) {
    if (CHIP == A6XX) reg(cs, 0xbb08, 0x0007fe00);
    else reg(cs, 0xab1f, CHIP == A7XX ? 0x01fffe00 : 0);
  }
  if (CHIP >= A7XX && (f & KO_FLUSH_BLIT_CACHE_CLEAN)) event<CHIP>(cmd, cs, 0x1a, false);
  // Left out when the full cache invalidate is also due, since that event has already been emitted
  // above.
  if (CHIP >= A7XX && (f & KO_FLUSH_CCHE_INVALIDATE) && !(f & KO_FLUSH_CACHE_INVALIDATE)) {
    ko_cs_emit_pkt7(cs, KO_CP_WAIT_FOR_IDLE, 0);
    ko_cs_emit_pkt7(cs, KO_CP_CCHE_INVALIDATE, 0);
  }
  // `cmd` is tested because the workaround flag is reached through it. The two registers are
  // raised around one event and then reset, with four more events before the closing packet.
  if (CHIP == A7XX && (f & KO_FLUSH_RTU_INVALIDATE) && cmd && cmd->device->physical_device->info->has_rt_workaround) {
    ko_cs_emit_pkt7(cs, KO_CP_RESOURCE_LIST, 1);
    ko_cs_emit_dword(cs, 0x400);
    reg(cs, 0xa9be, 0x10000);
    reg(cs, 0xa9ab, 0x10000);
    event<CHIP>(cmd, cs, 0x01, false);
    reg(cs, 0xa9be, 0);
    reg(cs, 0xa9ab, 0);
    for (int i = 0; i < 4; i++) event<CHIP>(cmd, cs, 0x01, false);
    ko_cs_emit_pkt7(cs, KO_CP_RESOURCE_LIST, 1);
    ko_cs_emit_dword(cs, 0x800);
  }
  // From here on only waits are emitted; each is independent and several may follow one another.
  if (f & KO_FLUSH_WAIT_MEM_WRITES) ko_cs_emit_pkt7(cs, KO_CP_WAIT_MEM_WRITES, 0);
  if (f & KO_FLUSH_WAIT_FOR_IDLE) ko_cs_emit_pkt7(cs, KO_CP_WAIT_FOR_IDLE, 0);
  if (f & KO_FLUSH_WAIT_FOR_ME) ko_cs_emit_pkt7(cs, KO_CP_WAIT_FOR_ME, 0);
}

template <chip CHIP> void ko_emit_cache_flush(ko_cmd_buffer *cmd) {
  // Saved first because ko6_emit_flushes clears the bits, and the barrier decision below still
  // needs them.
  const uint32_t due = cmd->state.cache.due_bits;
  ko6_emit_flushes<CHIP>(cmd, &cmd->cs, &cmd->state.cache);
  // The barrier exists only from A7XX on. It is placed after the flushes, and is left out inside a
  // pass that has concurrent binning disabled.
  if (CHIP == A6XX) return;
  // Trace points of the barrier come with the diagnostics.
  if ((due & KO_FLUSH_CB_BARRIER) && !(cmd->state.pass && cmd->state.cb_disabled_for_pass) &&
      ko_concurrent_binning_allowed(cmd->device))
    emit_cb_barrier<CHIP>(cmd);
}

// Works on the render pass's own cache state and writes to the draw stream, not the main one.
template <chip CHIP> void ko_emit_cache_flush_renderpass(ko_cmd_buffer *cmd) {
  // With any debug flag set the call goes on even when nothing is due, so that the forced flushes
  // still happen.
  if (!cmd->state.renderpass_cache.due_bits && !ko_debug_get()) return;
  // Must be noted before the emission, which clears the bit.
  if (cmd->state.renderpass_cache.due_bits & KO_FLUSH_BLIT_CACHE_CLEAN) cmd->state.blit_cache_cleaned = true;
  ko6_emit_flushes<CHIP>(cmd, &cmd->draw_cs, &cmd->state.renderpass_cache);
}

// The register has a different address on A6XX than on later generations.
template <chip CHIP> void emit_rb_ccu_cntl(ko_cs *cs, ko_device *device, bool gmem) {
  reg(cs, CHIP == A6XX ? 0x8e07 : 0x88e5, ccu_cntl<CHIP>(device, gmem));
}

template <chip CHIP> void emit_vpc_attr_buf(ko_cs *cs, ko_device *device, bool gmem) {
  const ko_physical_device *pdev = device->physical_device;
  // A6XX has none of these registers; an empty header would be malformed.
  if (CHIP == A6XX || !pdev->info->has_gmem_vpc_attr_buf) return;
  const ko_ccu_layout &l = gmem ? pdev->ccu_layout_gmem : pdev->ccu_layout_sysmem;
  if (CHIP == A7XX) {
    // The number given to crb() must match the number of registers added. The size goes to two
    // registers, the offset to one.
    cs->crb(3).add(0x9308, l.vpc_attr_buf_size).add(0x9309, l.vpc_attr_buf_offset).add(0x9b09, l.vpc_attr_buf_size);
    return;
  }
  // Three buffers with three registers each. As on A7XX, each size is written twice and each
  // offset once.
  cs->crb(9)
      .add(0x9314, l.vpc_attr_buf_size)
      .add(0x9315, l.vpc_attr_buf_offset)
      .add(0x9b16, l.vpc_attr_buf_size)
      .add(0x9316, l.vpc_pos_buf_size)
      .add(0x9317, l.vpc_pos_buf_offset)
      .add(0x9b17, l.vpc_pos_buf_size)
      .add(0x9319, l.vpc_bv_pos_buf_offset)
      .add(0x9318, l.vpc_bv_pos_buf_size)
      .add(0x9b18, l.vpc_bv_pos_buf_size);
}

// Flushes what the old layout requires before the registers change, so that no cached data is left
// addressed by the old placement.
template <chip CHIP> void ko_emit_cache_flush_ccu(ko_cmd_buffer *cmd, ko_cs *cs, ko_cmd_ccu_state mode) {
  ko_cache_state &c = cmd->state.cache;
  const bool change = mode != cmd->state.ccu_state;
  if (change) {
    // Coming from any state other than KO_CCU_GMEM, two more bits become due. Whatever becomes due
    // is removed from the pending bits so that it is not flushed again later.
    if (cmd->state.ccu_state != KO_CCU_GMEM) {
      c.due_bits |= 0x3;
      c.pending_bits &= ~0x3u;
    }
    // A6XX needs one bit more than the later generations, 0x100.
    const uint32_t bits = CHIP == A6XX ? 0x10c : 0xc;
    c.due_bits |= bits;
    c.pending_bits &= ~bits;
  }
  // Runs even when the mode stays the same, so this also serves as an ordinary emission point.
  // Later generations take the path that can add the binning barrier.
  if (CHIP == A6XX)
    ko6_emit_flushes<CHIP>(cmd, &cmd->cs, &c);
  else
    ko_emit_cache_flush<CHIP>(cmd);
  if (!change) return;
  const bool gmem = mode == KO_CCU_GMEM;
  emit_rb_ccu_cntl<CHIP>(cs, cmd->device, gmem);
  // The buffer registers are written under a fixed thread control of 3, which is never patched.
  // The patch site after them then narrows the selection again for what follows.
  if (CHIP != A6XX && cmd->device->physical_device->info->has_gmem_vpc_attr_buf) {
    ko_cs_emit_thread_control(cs, 0x00000003);
    emit_vpc_attr_buf<CHIP>(cs, cmd->device, gmem);
    ko7_set_thread_br_patchpoint(cmd, cs, false);
  }
  // Stored last, because the comparison and the choice of flushes above need the previous mode.
  cmd->state.ccu_state = mode;
}

// Looks up both the number and the packet form, so callers need not know which events want a
// timestamp on this generation.
template <chip CHIP> void ko_emit_event_write(ko_cmd_buffer *cmd, ko_cs *cs, zp_gpu_event e) {
  const zp_gpu_event_info &info = zp_gpu_events<CHIP>[e];
  event<CHIP>(cmd, cs, info.raw_event, info.needs_ts);
}

// Bypasses the table, so the caller must know whether this raw event needs the timestamp form.
template <chip CHIP> void ko_emit_raw_event_write(ko_cmd_buffer *cmd, ko_cs *cs, uint32_t raw, bool needs_ts) {
  event<CHIP>(cmd, cs, raw, needs_ts);
}

// Passing true for `no_patch_site` still emits the packet but leaves it at its default value for
// good.
void ko7_set_thread_br_patchpoint(ko_cmd_buffer *cmd, ko_cs *cs, bool no_patch_site) {
  thread_patch_site(cmd, cs, 0x00000001, no_patch_site);
}

// Differs from the function above only in the start value, 3 instead of 1, and in always asking
// for a patch site.
void ko7_set_thread_both_patchpoint(ko_cmd_buffer *cmd, ko_cs *cs) { thread_patch_site(cmd, cs, 0x00000003, false); }

// The template bodies live in this file, so each generation has to be instantiated here for other
// files to link. A new public template needs its own line in the macro.
#define INSTANTIATE(CHIP)                                                                                          \
  template void ko6_emit_flushes<CHIP>(ko_cmd_buffer *, ko_cs *, ko_cache_state *);                               \
  template void ko_emit_cache_flush<CHIP>(ko_cmd_buffer *);                                                        \
  template void ko_emit_cache_flush_renderpass<CHIP>(ko_cmd_buffer *);                                             \
  template void ko_emit_cache_flush_ccu<CHIP>(ko_cmd_buffer *, ko_cs *, ko_cmd_ccu_state);                         \
  template void emit_rb_ccu_cntl<CHIP>(ko_cs *, ko_device *, bool);                                                \
  template void emit_vpc_attr_buf<CHIP>(ko_cs *, ko_device *, bool);                                               \
  template void ko_emit_event_write<CHIP>(ko_cmd_buffer *, ko_cs *, zp_gpu_event);                                 \
  template void ko_emit_raw_event_write<CHIP>(ko_cmd_buffer *, ko_cs *, uint32_t, bool);
INSTANTIATE(A6XX)
INSTANTIATE(A7XX)
INSTANTIATE(A8XX)
#undef INSTANTIATE
