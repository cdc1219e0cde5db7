// Hardware context set-up: the fixed start of every primary command buffer
// (cache invalidation, static registers, the CCU in its direct-rendering
// layout, draw states dropped, the command-processor threads and ambles on
// A7XX and later), the small register groups other layers emit at fixed
// points, and the A725 start-up program built once per device.
#include "zelphi/vulkan/ko_cmd_buffer.h"

#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_device.h"

namespace {

// Builds the command stream that puts the GPU into a known state. Small helpers emit single
// packets or calls, and ko_init_hw strings them together in a fixed order: caches and idle first,
// then the static registers, then the cache layout with the matching state recorded in the command
// buffer, and the ambles last. The chip generation is a template argument, so register addresses
// and branches are settled at compile time. On devices that need the A725 program,
// ko_init_cmdbuf_start_a725_quirk must have filled the device's entry before a725_block calls it.
void reg(ko_cs *cs, uint32_t r, uint32_t value) {
  ko_cs_emit_pkt4(cs, r, 1);
  ko_cs_emit_dword(cs, value);
}

// The header count is 2 because the 64-bit value fills register r and the one after it.
void reg64(ko_cs *cs, uint32_t r, uint64_t value) {
  ko_cs_emit_pkt4(cs, r, 2);
  ko_cs_emit_u64(cs, value);
}

void event(ko_cs *cs, uint32_t e) {
  ko_cs_emit_pkt7(cs, KO_CP_EVENT_WRITE, 1);
  ko_cs_emit_dword(cs, e);
}

void wait_for_idle(ko_cs *cs) { ko_cs_emit_pkt7(cs, KO_CP_WAIT_FOR_IDLE, 0); }

// kind 0 switch-back, 1 bin-restore preamble, 2 switch-away.
void amble(ko_cs *cs, const ko_cs_entry &entry, uint32_t kind, bool present) {
  ko_cs_emit_pkt7(cs, KO_CP_SET_AMBLE, 3);
  // An amble without contents is still emitted, with a zero address and size, so that the slot for
  // this kind is set explicitly either way.
  if (present && entry.bo && entry.size) {
    ko_cs_emit_u64(cs, entry.bo->iova + entry.offset);
    // The packet counts dwords while entry.size is in bytes, and the kind sits above the 20-bit
    // count. A 64-byte entry of kind 1 gives 16 | 1 << 20, which is 0x100010.
    ko_cs_emit_dword(cs, ((entry.size / 4) & 0xfffff) | kind << 20);
  } else {
    ko_cs_emit_u64(cs, 0);
    ko_cs_emit_dword(cs, kind << 20);
  }
}

// Forces one bit either way, so the value passed in does not decide it: with_bit(0x3, 1, false)
// gives 0x1 and with_bit(0x1, 1, true) gives 0x3.
uint32_t with_bit(uint32_t value, uint32_t bit, bool set) { return set ? value | 1u << bit : value & ~(1u << bit); }

// ko_init_hw calls this ahead of its register writes, so a register that the stream also touches
// ends up with the value written later.
void stomp_calls(ko_cs *cs, const ko_device *device) {
  if (device->cmdbuf_stomp_cs) ko_cs_call_stream(cs, device->cmdbuf_stomp_cs);
}

// The call sits inside a conditional block, so the begin and end must stay paired around it.
void a725_block(ko_cs *cs, const ko_device *device) {
  if (!device->physical_device->info->cmdbuf_start_a725_quirk) return;
  ko_cs_cond_begin(cs, 0x5c000000);
  ko_cs_call_entry(cs, &device->cmdbuf_start_a725_quirk_entry);
  ko_cs_cond_end(cs);
}

void disable_draw_states(ko_cmd_buffer *cmd, ko_cs *cs) {
  ko_cs_emit_pkt7(cs, KO_CP_SET_DRAW_STATE, 3);
  ko_cs_emit_dword(cs, 0x00040000);
  ko_cs_emit_dword(cs, 0);
  ko_cs_emit_dword(cs, 0);
  // The packet leaves the GPU without draw states, so the command buffer must treat its own as
  // stale and emit them again. The bit is OR-ed in to keep other pending dirty bits.
  cmd->state.dirty |= KO_CMD_DIRTY_DRAW_STATE;
}

bool emit_preempt_latency_tracking_setup(ko_cmd_buffer *cmd, ko_cs *cs) {
  return cmd->device->autotune->emit_preempt_latency_tracking_setup(cmd, cs);
}

} // namespace

// Emits nothing on A6XX. The first register has moved between A7XX and A8XX, while the second
// keeps its address.
template <chip CHIP> void ko_init_hw_rp(ko_cs *cs) {
  if (CHIP == A6XX) return;
  reg(cs, CHIP == A7XX ? 0x930a : 0x9313, 0);
  reg(cs, 0x8c34, 0);
}

// Instantiated at the end of the file for A7XX and A8XX but not for A6XX, so a call with A6XX
// would fail to link.
template <chip CHIP> void ko7_emit_tile_render_begin_regs(ko_cs *cs) {
  reg(cs, 0x8812, 0);
  reg(cs, 0x88e4, 1);
}

template <chip CHIP> void ko6_init_static_regs(ko_device *device, ko_cs *cs) {
  const zp_dev_info *info = device->physical_device->info;
  // Each debug flag removes its own bits, and a missing fast clear adds the lowest one. With no
  // debug flag set the value is 0x68 on a device with has_gmem_fast_clear and 0x69 on one without.
  if (CHIP == A7XX)
    reg(cs, 0x8e07, (ko_debug(KO_DEBUG_NOCONCURRENTRESOLVES) ? 0 : 0x8) |
                        (ko_debug(KO_DEBUG_NOCONCURRENTUNRESOLVES) ? 0 : 0x60) | (info->has_gmem_fast_clear ? 0 : 1));
  for (const zp_static_reg &r : info->static_regs) {
    // A zero register number ends the table early; a full table ends with the loop itself.
    if (!r.reg) break;
    uint32_t value = r.value;
    // For these three registers the device's feature flags override one bit of the table's value,
    // whether the table had it set or clear.
    if (r.reg == 0xae03) value = with_bit(value, 1, info->has_eolm_eogm);
    if (r.reg == 0xb600) value = with_bit(value, 25, info->supports_linear_mipmap_threshold_in_blocks);
    if (r.reg == 0xb602) value = with_bit(value, 18, info->enable_tp_ubwc_flag_hint);
    reg(cs, r.reg, value);
  }
  // A6XX has no shading-rate registers to write.
  if (CHIP != A6XX && info->has_attachment_shading_rate) {
    reg(cs, CHIP == A7XX ? 0x8120 : 0x8130, 0x09510840);
    reg(cs, CHIP == A7XX ? 0x8121 : 0x8131, 0x00000a62);
  }

  const uint32_t r = device->instance->options.use_tex_coord_round_nearest_even_mode ? 1 : 0;
  // One table in the global buffer serves both border-colour registers below, so global_bo must
  // already exist when this runs.
  const uint64_t border = device->global_bo->iova + KO_GLOBAL_BORDER_COLORS;
  // These lists come after the device's table in the stream, so a register present in both keeps
  // the value written here.
  if (CHIP == A6XX) {
    static const uint32_t head[][2] = {{0xae04, 0}, {0xae0f, 0x3f}};
    for (auto &p : head) reg(cs, p[0], p[1]);
    if (!info->is_a702) reg(cs, 0xb605, 0x44);
    static const uint32_t list[][2] = {
        {0xbe00, 0x80}, {0xbe01, 0}, {0xab20, 0}, {0xb182, 0}, {0xbb11, 0}, {0xa9a8, 0}, {0xab00, 5},
        {0xa009, 3},    {0x8811, 0x10}, {0x8110, 0}, {0x8818, 0}, {0x8819, 0}, {0x881a, 0}, {0x881b, 0},
        {0x881c, 0},    {0x881d, 0}, {0x881e, 0}, {0x88f0, 0}, {0x9236, 0}, {0x9300, 0}, {0x9306, 1},
        {0xb183, 0},    {0x80af, 0}, {0x8099, 0}, {0x980a, 0}, {0x9210, 0}, {0x9211, 0}, {0x9602, 0},
        {0x9e72, 0}};
    for (auto &p : list) reg(cs, p[0], p[1]);
  } else if (CHIP == A7XX) {
    static const uint32_t list[][2] = {
        {0xae04, 0}, {0xae0f, 0x3f}, {0xab20, 0}, {0xb182, 0}, {0xa9a8, 0}, {0xab00, 5}, {0xa009, 3},
        {0x8811, 0x10}, {0x8110, 2}, {0x8818, 0}, {0x9236, 0}, {0x9300, 0}, {0x9306, 1}, {0xb183, 0},
        {0x80af, 0}, {0x9602, 0}, {0x9e72, 0}};
    for (auto &p : list) reg(cs, p[0], p[1]);
  } else {
    static const uint32_t list[][2] = {
        {0xae0f, 0x3f}, {0xab09, 0}, {0xb182, 0}, {0xa9a8, 0}, {0xab00, 5}, {0xa009, 3}, {0x8811, 0x10},
        {0x8213, 2}, {0x8818, 0}, {0x9310, 0}, {0x9312, 0}, {0x9305, 1}, {0xb183, 0}, {0x8234, 0}};
    for (auto &p : list) reg(cs, p[0], p[1]);
  }
  // The texture-unit and border-colour registers every generation shares.
  reg(cs, 0xb309, (CHIP == A8XX ? 0x10a2 : 0xa2) | r << 2);
  reg(cs, CHIP == A6XX ? 0xb986 : 0xa9cb, 0xfc);
  reg(cs, 0xa007, 0);
  reg(cs, 0x8864, 0);
  if (CHIP == A8XX) reg(cs, 0xaa0c, 0);
  reg64(cs, 0xb302, border);
  reg64(cs, 0xb180, border);

  if (CHIP == A6XX) {
    reg(cs, 0x8e04, info->reg_values[0]);
    reg(cs, 0x8e01, info->reg_flag);
  } else if (CHIP == A7XX) {
    // On A7XX these three writes are conditional, unlike the A6XX ones above; the closing call has
    // to follow the last of them.
    ko_cs_cond_begin(cs, 0x54000000);
    reg(cs, 0x8e04, info->reg_values[0]);
    reg(cs, 0x8e01, info->reg_flag);
    reg(cs, 0x8e09, 7);
    ko_cs_cond_end(cs);
    // One header covers five consecutive registers from 0xb608 to 0xb60c, so the count must match
    // the number of values in the loop.
    ko_cs_emit_pkt4(cs, 0xb608, 5);
    for (uint32_t v : {0u, 0x3fe05ff4u, 0x3fa0ebeeu, 0x3f5193edu, 0x3f0243f0u}) ko_cs_emit_dword(cs, v);
    reg(cs, 0x9885, 0x20000);
    reg(cs, 0x9886, 0x2000);
  } else {
    reg(cs, 0x9814, 0x40000);
    reg(cs, 0x9815, 0x4040);
  }
  if (info->has_early_preamble) reg(cs, 0xa980, 0);
  reg(cs, CHIP == A6XX ? 0xb800 : 0xa827, 0x102);
}

// Expects to run at the start of a command buffer, since it overwrites tracked state such as
// ccu_state and pending_bits instead of merging with earlier work.
template <chip CHIP> void ko_init_hw(ko_cmd_buffer *cmd, ko_cs *cs) {
  ko_device *device = cmd->device;
  const zp_dev_info *info = device->physical_device->info;
  if (CHIP == A6XX) {
    event(cs, 0x31);
    reg(cs, 0xbb08, 0x000fffff);
    wait_for_idle(cs);
  } else {
    ko_cs_emit_thread_control(cs, 0x00000003);
    for (uint32_t e : {0x19u, 0x18u, 0x28u, 0x33u}) event(cs, e);
    wait_for_idle(cs);
    reg(cs, 0xab1f, CHIP == A7XX ? 0x01fffeff : 0x0000003f);
    wait_for_idle(cs);
  }
  stomp_calls(cs, device);
  // The events and waits just emitted already do this work, so leaving the bits pending would
  // repeat it at the next flush. Other pending bits are kept.
  cmd->state.cache.pending_bits &= ~uint32_t(KO_FLUSH_CACHE_INVALIDATE | KO_FLUSH_WAIT_FOR_IDLE);
  ko6_init_static_regs<CHIP>(device, cs);
  ko_init_hw_rp<CHIP>(cs);
  emit_rb_ccu_cntl<CHIP>(cs, device, false);
  // A6XX has no vertex-buffer registers to write.
  if (CHIP != A6XX && info->has_gmem_vpc_attr_buf) emit_vpc_attr_buf<CHIP>(cs, device, false);
  // Must agree with the false passed to emit_rb_ccu_cntl above, because later layout changes are
  // decided from this field.
  cmd->state.ccu_state = KO_CCU_SYSMEM;
  disable_draw_states(cmd, cs);
  a725_block(cs, device);

  if (CHIP == A6XX) {
    // The result decides whether the two switch ambles below get contents, so this has to come
    // before them.
    const bool t = emit_preempt_latency_tracking_setup(cmd, cs);
    amble(cs, device->bin_preamble_entry, 1, true);
    amble(cs, device->cmdbuf_switch_back_amble, 0, t);
    amble(cs, device->cmdbuf_switch_away_amble, 2, t);
    return;
  }

  const bool simultaneous = cmd->usage_flags & VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT;
  // A command buffer that may be pending several times at once needs its stream writeable around
  // the dword that is patched, and the setting is put back right after it.
  if (simultaneous) ko_cs_set_writeable(cs, true);
  ko_cs_emit_pkt7(cs, KO_CP_SET_VISIBILITY_OVERRIDE, 2);
  ko_cs_emit_dword(cs, 0x00000002);
  if (cs->error == VK_SUCCESS) {
    // Taken before the next dword is emitted, so the CPU pointer and GPU address both name the
    // packet's second payload dword. After a stream error cs->cur is not used, and the fields keep
    // their earlier values.
    cmd->state.vis_stream_count_patch = cs->cur;
    cmd->state.vis_stream_count_patch_iova = ko_cs_get_cur_iova(cs);
  }
  ko_cs_emit_dword(cs, 0x00000001);
  if (simultaneous) ko_cs_set_writeable(cs, false);

  ko7_set_thread_br_patchpoint(cmd, cs, false);
  const bool t = emit_preempt_latency_tracking_setup(cmd, cs);
  amble(cs, device->bin_preamble_entry, 1, true);
  // Thread control changes to 2 just for the amble that uses bin_preamble_bv_entry, then returns
  // to the 3 set at the start. Moving that amble outside the pair would register it for the wrong
  // thread.
  ko_cs_emit_thread_control(cs, 0x00000002);
  amble(cs, device->bin_preamble_bv_entry, 1, true);
  ko_cs_emit_thread_control(cs, 0x00000003);
  ko_cs_emit_pkt7(cs, KO_CP_SET_PSEUDO_REG, 3);
  ko_cs_emit_dword(cs, 0x82000000);
  ko_cs_emit_dword(cs, 0x00000018);
  ko_cs_emit_dword(cs, 0x00000010);
  amble(cs, device->cmdbuf_switch_back_amble, 0, t);
  amble(cs, device->cmdbuf_switch_away_amble, 2, t);
  // Repeats the earlier call because thread control was set to 3 in between.
  ko7_set_thread_br_patchpoint(cmd, cs, false);
}

// Builds two streams in the device's sub-stream memory: the shader instructions first, then the
// registers and dispatch that refer to them by address. The entry is stored only after both
// succeed, so a failure leaves the device field untouched.
VkResult ko_init_cmdbuf_start_a725_quirk(ko_device *device) {
  ko_cs sub;
  // Five 64-bit words make exactly the 10 dwords requested here.
  VkResult result = ko_cs_begin_sub_stream_aligned(&device->sub_cs, 10, 1, &sub);
  if (result != VK_SUCCESS) return result;
  for (uint64_t w : {0x4060000000040000ull, 0x4060000100050001ull, 0x4060000200060002ull, 0x4060000300070003ull,
                     0x0300000000000000ull})
    ko_cs_emit_u64(&sub, w);
  const ko_cs_entry instrs = ko_cs_end_sub_stream(&device->sub_cs, &sub);
  // A missing buffer means the stream could not be finished; the stream's own error is preferred,
  // with out of device memory as the fallback.
  if (!instrs.bo) return device->sub_cs.error != VK_SUCCESS ? device->sub_cs.error : VK_ERROR_OUT_OF_DEVICE_MEMORY;
  const uint64_t instrs_iova = instrs.bo->iova + instrs.offset;

  // The packets below add up to exactly 47 dwords, headers included, so adding or removing one
  // means changing this number.
  result = ko_cs_begin_sub_stream_aligned(&device->sub_cs, 47, 1, &sub);
  if (result != VK_SUCCESS) return result;
  ko_cs *cs = &sub;
  reg(cs, 0xab1f, 0x01fffe9f);
  reg(cs, 0xa9cd, 0x00000101);
  reg(cs, 0xa9bb, 0x00000100);
  reg(cs, 0xa9b0, 0x80100000);
  reg(cs, 0xa9b1, 0x00000001);
  ko_cs_emit_pkt4(cs, 0xa9dc, 3);
  for (int i = 0; i < 3; i++) ko_cs_emit_dword(cs, 1);
  reg(cs, 0xa9bc, 0x00000001);
  reg(cs, 0xa9ba, 0);
  reg(cs, 0xaa00, 0);
  reg(cs, 0xa9db, 0x44400afc);
  reg(cs, 0xa9c2, 0xfcfcc0cf);
  reg(cs, 0xa9c3, 0x000081fc);
  reg(cs, 0xa9be, 0);
  ko_cs_emit_pkt4(cs, 0xa9d4, 7);
  for (uint32_t v : {0x004013ffu, 0x00000c00u, 0u, 1u, 0u, 1u, 0u}) ko_cs_emit_dword(cs, v);
  reg(cs, 0xa9df, 0x000003fc);
  ko_cs_emit_pkt4(cs, 0xa9b3, 3);
  ko_cs_emit_dword(cs, 0);
  // The 64-bit address fills the last two of the three registers, after the zero.
  ko_cs_emit_u64(cs, instrs_iova);
  ko_cs_emit_pkt7(cs, KO_CP_DISPATCH, 4);
  for (uint32_t v : {0u, 0xcu, 1u, 1u}) ko_cs_emit_dword(cs, v);
  const ko_cs_entry entry = ko_cs_end_sub_stream(&device->sub_cs, &sub);
  if (!entry.bo) return device->sub_cs.error != VK_SUCCESS ? device->sub_cs.error : VK_ERROR_OUT_OF_DEVICE_MEMORY;
  device->cmdbuf_start_a725_quirk_entry = entry;
  return VK_SUCCESS;
}

#define INSTANTIATE(CHIP)                                                                                          \
  template void ko_init_hw<CHIP>(ko_cmd_buffer *, ko_cs *);                                                        \
  template void ko6_init_static_regs<CHIP>(ko_device *, ko_cs *);                                                  \
  template void ko_init_hw_rp<CHIP>(ko_cs *);
// The template bodies are visible only in this source, so each generation used elsewhere needs its
// instantiation here.
INSTANTIATE(A6XX)
INSTANTIATE(A7XX)
INSTANTIATE(A8XX)
#undef INSTANTIATE
template void ko7_emit_tile_render_begin_regs<A7XX>(ko_cs *);
template void ko7_emit_tile_render_begin_regs<A8XX>(ko_cs *);
