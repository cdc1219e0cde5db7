// Compute dispatches: everything goes straight into the primary stream; the
// unaligned forms program exact invocation counts, and the indirect
// unaligned one lets the command processor derive the workgroup count.
#include <algorithm>
#include <cstring>

#include "vulkan/runtime/vk_log.h"
#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/vulkan/ko_buffer.h"
#include "zelphi/vulkan/ko_cmd_consts.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_tracepoints.h"

namespace {

// Records compute dispatches into the command buffer's main stream, for the Vulkan entry points as
// well as for the driver's own unaligned and indirect calls. Each route fills a ko_dispatch_info
// and ends in the ko_dispatch of the device's chip, where a nonzero indirect address takes
// precedence over the block counts. ko_dispatch turns away what it cannot run before writing a
// packet, then emits constants, driver parameters, descriptor sets and grid registers, and after
// them the packet that starts the work. Parameter memory and copied counts come from the command
// buffer's sub-stream pool.
constexpr uint32_t CP_EXEC_CS_INDIRECT = 0x41;
constexpr uint32_t CP_EXEC_CS = 0x33;
constexpr uint32_t CP_RUN_CS = 0x31; // counts already in the registers
constexpr uint32_t CP_MEM_TO_MEM = 0x73;
constexpr uint32_t CP_REG_LOAD = 0x42;
constexpr uint32_t CP_SCRATCH_SET = 0x4c;
constexpr uint32_t CP_REG_RMW = 0x21;
constexpr uint32_t CP_SCRATCH_TO_REG = 0x4d;
constexpr uint32_t kBlockCompute = 13;

struct dispatch_regs {
  uint32_t ndrange, workgroups_x, last_workgroup; // last_workgroup 0: none
};

template <chip CHIP> constexpr dispatch_regs cmd_dispatch_regs() {
  // The 0 for A6XX makes both ko_dispatch and emit_unaligned_indirect leave out the last-workgroup
  // write.
  return CHIP == A6XX ? dispatch_regs{0xb990, 0xb999, 0} : dispatch_regs{0xa9d4, 0xa9dc, 0xa9df};
}

uint32_t cmd_dispatch_load_word(uint32_t offset, uint32_t kind, uint32_t source, uint32_t units) {
  return (offset & 0x3fff) | kind << 14 | source << 16 | kBlockCompute << 18 | units << 22;
}

void call(ko_cs *cs, uint64_t iova, uint32_t size) {
  ko_cs_emit_pkt7(cs, KO_CP_INDIRECT_BUFFER, 3);
  ko_cs_emit_u64(cs, iova);
  ko_cs_emit_dword(cs, size);
}

void emit_op(ko_cs *cs, uint32_t opcode) { ko_cs_emit_pkt7(cs, opcode, 0); }

void emit_marker(ko_cs *cs, uint32_t value) {
  ko_cs_emit_pkt7(cs, KO_CP_RESOURCE_LIST, 1);
  ko_cs_emit_dword(cs, value);
}

uint32_t subgroup_size(const zp_dev_info &info, const qsc_shader_variant *v) {
  // Where the device offers no choice of thread size, waves count as wide whatever the variant's
  // stats say. A base of 64 then gives 128.
  const bool wide = info.supports_double_threadsize ? v->stats.wide_waves != 0 : true;
  return info.threadsize_base << (wide ? 1 : 0);
}

// Copies the three counts at `src` into `dst` through the command processor
// and makes the copies visible; `tail` (when not null) follows them at dword
// 4 of the area.
template <chip CHIP>
void copy_counts(ko_cmd_buffer *cmd, ko_cs *cs, uint64_t dst, uint64_t src, const uint32_t *tail,
                 uint32_t tail_dwords) {
  // Earlier GPU work may still be producing the counts, so it has to finish before they are read.
  emit_op(cs, KO_CP_WAIT_FOR_IDLE);
  for (uint32_t i = 0; i < 3; i++) {
    ko_cs_emit_pkt7(cs, CP_MEM_TO_MEM, 5);
    ko_cs_emit_dword(cs, 0);
    ko_cs_emit_u64(cs, dst + 4 * i);
    ko_cs_emit_u64(cs, src + 4 * i);
  }
  if (tail_dwords) {
    ko_cs_emit_pkt7(cs, KO_CP_MEM_WRITE, 2 + tail_dwords);
    // Byte 16 is dword 4. Dword 3 is skipped and keeps the zero that indirect_params put there.
    ko_cs_emit_u64(cs, dst + 16);
    for (uint32_t i = 0; i < tail_dwords; i++) ko_cs_emit_dword(cs, tail[i]);
  }
  // The order matters: the writes must land before the caches are invalidated, and the invalidate
  // must finish before a later load reads the area.
  emit_op(cs, KO_CP_WAIT_MEM_WRITES);
  ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_CACHE_INVALIDATE);
  emit_op(cs, KO_CP_WAIT_FOR_IDLE);
}

// The area indirect counts are copied into when they cannot be read in
// place: per dispatch, in memory the GPU may write, so that dispatches on
// different queues never share it. Zero-filled, so dword 3 reads 0.
bool indirect_params(ko_cmd_buffer *cmd, ko_cs_memory *out) {
  ko_cs *pool = &cmd->substream_cs;
  const bool was = pool->writeable;
  // Writeable mode is on for this one allocation and is restored before the result is checked, so
  // a failure cannot leave the pool switched. Three units of 4 dwords hold one vec4 for the counts
  // and the longest tail of 8 dwords.
  ko_cs_set_writeable(pool, true);
  const VkResult r = ko_cs_alloc(pool, 3, 4, out);
  ko_cs_set_writeable(pool, was);
  if (r != VK_SUCCESS) {
    ko_cmd_set_error(cmd, vk_error(cmd, r));
    return false;
  }
  memset(out->map, 0, 12 * 4);
  return true;
}

template <chip CHIP>
void emit_driver_params(ko_cmd_buffer *cmd, ko_cs *cs, const ko_dispatch_info *info, const qsc_shader_variant *v,
                        const uint32_t params[16], uint32_t sub, uint32_t shift) {
  const zp_dev_info &dev = *cmd->device->physical_device->info;
  const qsc_const_state &layout = *qsc_variant_const_state(v);
  const uint64_t ind = info->indirect;
  if (!dev.load_shader_consts_via_preamble) {
    const qsc_const_region &region = layout.regions.region[QSC_CONST_DRIVER_PARAMS];
    const uint32_t o = region.start, constlen = v->constlen;
    if (!region.size || constlen <= o) return;
    // Clipped to what the variant's constant space still holds: with constlen 10 and the region at
    // 8, (10 - 8) * 4 = 8 dwords are loaded even if 12 are declared.
    const uint32_t n = std::min(std::min(layout.num_driver_params, 16u), (constlen - o) * 4);
    if (!ind) {
      ko_cs_emit_pkt7(cs, 0x34, n + 3);
      ko_cs_emit_dword(cs, cmd_dispatch_load_word(o, 1, 0, n / 4));
      ko_cs_emit_u64(cs, 0);
      for (uint32_t i = 0; i < n; i++) ko_cs_emit_dword(cs, params[i]);
      return;
    }
    uint64_t src = ind;
    // A load from memory is used only on a 16-byte aligned address: counts at 0x1010 are read in
    // place, counts at 0x1008 are copied to an aligned area first.
    if (ind & 15) {
      ko_cs_memory area;
      if (!indirect_params(cmd, &area)) return;
      copy_counts<CHIP>(cmd, cs, area.iova, ind, nullptr, 0);
      src = area.iova;
    }
    ko_cs_emit_pkt7(cs, 0x34, 3);
    ko_cs_emit_dword(cs, cmd_dispatch_load_word(o, 1, 2, 1));
    ko_cs_emit_u64(cs, src);
    if (n > 4) {
      // The base workgroup is 0 and the subgroup values cannot come from
      // memory.
      const uint32_t rest = n > 8 ? 8 : 4;
      ko_cs_emit_pkt7(cs, 0x34, 3 + rest);
      ko_cs_emit_dword(cs, cmd_dispatch_load_word(o + 1, 1, 0, n / 4 - 1));
      ko_cs_emit_u64(cs, 0);
      // Same slots as params 4 to 11 in ko_dispatch: the subgroup size lands in slot 7 and its
      // shift in slot 11.
      const uint32_t tail[8] = {0, 0, 0, sub, 0, 0, 0, shift};
      for (uint32_t i = 0; i < rest; i++) ko_cs_emit_dword(cs, tail[i]);
    }
    return;
  }

  const uint32_t m = layout.driver_param_ubo.dwords;
  if (!m || layout.driver_param_ubo.binding < 0) return;
  const uint32_t units = (m + 3) / 4;
  uint64_t ubo;
  if (!ind) {
    ko_cs_memory mem;
    const VkResult r = ko_cs_alloc(&cmd->substream_cs, units, 4, &mem);
    if (r != VK_SUCCESS) {
      ko_cmd_set_error(cmd, vk_error(cmd, r));
      return;
    }
    // Clears the padding up to a whole vec4: m = 6 gives 2 units or 32 bytes, of which 24 are then
    // copied and the rest read as 0.
    memset(mem.map, 0, units * 16);
    memcpy(mem.map, params, std::min(m, 16u) * 4);
    ubo = mem.iova;
  } else if (!(ind & 15) && m <= 4) {
    ubo = ind;
  } else {
    ko_cs_memory area;
    if (!indirect_params(cmd, &area)) return;
    const uint32_t tail[8] = {0, 0, 0, sub, 0, 0, 0, shift};
    // The tail covers the second vec4 for m from 5 to 8 and the third as well above that. It ends
    // at dword 12 at the latest, the size of the area.
    copy_counts<CHIP>(cmd, cs, area.iova, ind, tail, m > 8 ? 8 : m > 4 ? 4 : 0);
    ubo = area.iova;
  }
  ko_cs_emit_pkt7(cs, 0x34, 5);
  ko_cs_emit_dword(cs, cmd_dispatch_load_word(uint32_t(layout.driver_param_ubo.binding), 2, 0, 1));
  ko_cs_emit_u64(cs, 0);
  ko_cs_emit_dword(cs, uint32_t(ubo));
  ko_cs_emit_dword(cs, uint32_t(ubo >> 32) | units << 17);
}

// The command processor turns the x count at `address` into the workgroup
// count and the size of the last workgroup. The mask-and-rotate arithmetic
// is exact for power-of-two widths only (ko_dispatch refuses the others).
template <chip CHIP> void emit_unaligned_indirect(ko_cs *cs, uint64_t address, uint32_t lx) {
  constexpr dispatch_regs R = cmd_dispatch_regs<CHIP>();
  const uint32_t r = R.ndrange + 1;
  ko_cs_emit_pkt4(cs, R.ndrange, 1);
  // Equals (lx - 1) << 2 | 1, so a width of 8 gives 29. Only the x size is programmed; the y and z
  // sizes play no part on this path.
  ko_cs_emit_dword(cs, lx * 4 - 3);
  ko_cs_emit_pkt4(cs, R.ndrange + 2, 1);
  ko_cs_emit_dword(cs, 0);
  // Loads the invocation count from memory into the x size register, which also serves as the
  // input of the arithmetic below.
  ko_cs_emit_pkt7(cs, CP_REG_LOAD, 3);
  ko_cs_emit_dword(cs, r);
  ko_cs_emit_u64(cs, address);
  // The first step of each chain ANDs the scratch with the count, so all ones lets the count
  // through whole. It has to be set again for the second chain because the first leaves its result
  // there.
  auto scratch_all_ones = [&] {
    ko_cs_emit_pkt7(cs, CP_SCRATCH_SET, 2);
    ko_cs_emit_dword(cs, 0);
    ko_cs_emit_dword(cs, 0xffffffff);
  };
  // One step on the scratch value: AND with src0, rotate left, then combine with src1. In the
  // first step of a chain src0 names the register r, in the second it is a literal mask.
  auto rmw = [&](uint32_t control, uint32_t src0, uint32_t src1) {
    ko_cs_emit_pkt7(cs, CP_REG_RMW, 3);
    ko_cs_emit_dword(cs, control);
    ko_cs_emit_dword(cs, src0);
    ko_cs_emit_dword(cs, src1);
  };
  auto scratch_to = [&](uint32_t reg) {
    ko_cs_emit_pkt7(cs, CP_SCRATCH_TO_REG, 1);
    ko_cs_emit_dword(cs, reg);
  };
  // Either branch waits once between loading r and the first step that reads it; otherwise the
  // arithmetic could see the old register value.
  if (R.last_workgroup) {
    scratch_all_ones();
    emit_op(cs, KO_CP_WAIT_FOR_ME);
    // With a count of 100 and lx = 8 this gives 99, then 99 & 7 = 3, and 3 << 2 = 12: the last
    // workgroup has 4 invocations, stored as size minus one like the direct path does.
    rmw(0xa0880000, r, 0xffffffff);  // count - 1
    rmw(0x02880000, lx - 1, 0);      // ((count - 1) mod lx) << 2
    scratch_to(R.last_workgroup);
  } else {
    emit_op(cs, KO_CP_WAIT_FOR_ME);
  }
  scratch_all_ones();
  rmw(0xa0880000, r, lx - 1); // count + lx - 1
  // A rotate left by clz(lx) + 1 is a rotate right by log2(lx). For lx = 8 that is 29, so 100 + 7
  // = 107 is masked to 104 and becomes 13. The mask must come first, or the low bits would wrap
  // round to the top. For lx = 1 the amount is 32, which the field mask turns into 0. A count of 0
  // gives 7, masked to 0, so no workgroups.
  rmw(((__builtin_clz(lx | 1) + 1) << 24 & 0x1f000000) | 0x00880000, uint32_t(-int32_t(lx)), 0); // ÷ lx
  scratch_to(R.workgroups_x);
}

} // namespace

template <chip CHIP> void ko_dispatch(ko_cmd_buffer *cmd, const ko_dispatch_info *info) {
  // An empty direct grid records nothing. This also protects the b - 1 terms further down from
  // wrapping. Indirect counts are unknown at this point, so they are not tested.
  if (!info->indirect && (!info->blocks[0] || !info->blocks[1] || !info->blocks[2])) return;
  ko_device *device = cmd->device;
  const zp_dev_info &dev = *device->physical_device->info;
  ko_cmd_state &s = cmd->state;
  ko_shader *shader = s.shaders[KO_STAGE_SLOT_COMPUTE];
  if (!shader || !shader->variant) {
    ko_cmd_set_error(cmd, vk_errorf(cmd, VK_ERROR_UNKNOWN, "dispatch without a compute pipeline"));
    return;
  }
  const qsc_shader_variant *v = shader->variant;
  ko_cs *cs = &cmd->cs;
  const uint32_t lx = v->workgroup_size[0], ly = v->workgroup_size[1], lz = v->workgroup_size[2];
  const uint32_t sub = subgroup_size(dev, v);
  // The base-two logarithm of the subgroup size: 128 gives 31 - 24 = 7.
  const uint32_t shift = sub > 1 ? 31 - __builtin_clz(sub) : 0;
  const uint32_t *b = info->blocks;
  const uint64_t ind = info->indirect;
  constexpr dispatch_regs R = cmd_dispatch_regs<CHIP>();
  // The command processor can only mask and rotate: it cannot divide by a
  // width that is not a power of two, and a wrong count runs the wrong grid.
  if (info->unaligned && ind && (lx & (lx - 1)) != 0) {
    ko_cmd_set_error(cmd, vk_errorf(cmd, VK_ERROR_UNKNOWN,
                                    "unaligned indirect dispatch of a workgroup %u wide: only powers of two", lx));
    return;
  }

  // With this stream present, the shader state and the set registers are sent again for each
  // dispatch instead of being relied on from an earlier bind. The dirty bit must be set before it
  // is tested below.
  if (device->rp_stomp_cs) {
    if (shader->state.size) call(cs, shader->state.iova, shader->state.size);
    s.dirty |= KO_CMD_DIRTY_COMPUTE_DESC_SETS;
  }
  // A shader longer than the instruction cache gets its length written to a register and a dummy
  // event on either side of the dispatch; the second one is at the end of this function.
  const bool long_shader = v->instrlen > dev.instr_cache_size;
  if (long_shader) {
    ko_cs_emit_pkt4(cs, 0xab05, 1);
    ko_cs_emit_dword(cs, v->instrlen);
    ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_DUMMY);
  }
  device->autotune->emit_reset_rp_hash_draw_state(cmd, cs);
  // Pending flushes go out ahead of the constants and the exec packet, so that the shader does not
  // start on stale data.
  ko_emit_cache_flush<CHIP>(cmd);

  const ko_draw_state consts = ko_emit_consts<CHIP>(cmd, true);
  if (consts.size) call(cs, consts.iova, consts.size);

  // Slots 0 to 2 hold the counts, 4 to 6 the base workgroup, 7 the subgroup size and 11 its shift.
  // An indirect dispatch does not use this array: emit_driver_params builds its own tail.
  const uint32_t params[16] = {b[0], b[1], b[2], 0, info->offsets[0], info->offsets[1], info->offsets[2], sub,
                               0, 0, 0, shift, 0, 0, 0, 0};
  emit_driver_params<CHIP>(cmd, cs, info, v, params, sub, shift);

  // The load state is called only when the set bases were rewritten, and after them. Clearing the
  // bit lets the next dispatch skip both unless something sets it again.
  if (s.dirty & KO_CMD_DIRTY_COMPUTE_DESC_SETS) {
    ko6_emit_descriptor_sets<CHIP>(cmd, VK_PIPELINE_BIND_POINT_COMPUTE);
    if (s.compute_load_state.size) call(cs, s.compute_load_state.iova, s.compute_load_state.size);
  }
  s.dirty &= ~KO_CMD_DIRTY_COMPUTE_DESC_SETS;

  emit_marker(cs, 8);

  // Each size is stored minus one in a 10-bit field, so sizes run from 1 to 1024. An 8x8x1
  // workgroup gives 7 << 2 | 7 << 12 = 0x701c.
  const uint32_t local = (lx - 1) << 2 | (ly - 1) << 12 | (lz - 1) << 22;
  if (info->unaligned && ind) {
    emit_unaligned_indirect<CHIP>(cs, ind, lx);
  } else {
    const bool raw = info->unaligned;
    // Seven registers in a row: the local size, then a size and a zero for each axis. Sizes are in
    // invocations, so aligned counts are multiplied by the workgroup size while unaligned ones
    // already are exact. The base workgroup is not programmed here; it reaches the shader through
    // the driver parameters only.
    ko_cs_emit_pkt4(cs, R.ndrange, 7);
    ko_cs_emit_dword(cs, 3 | local);
    ko_cs_emit_dword(cs, raw ? b[0] : lx * b[0]);
    ko_cs_emit_dword(cs, 0);
    ko_cs_emit_dword(cs, raw ? b[1] : ly * b[1]);
    ko_cs_emit_dword(cs, 0);
    ko_cs_emit_dword(cs, raw ? b[2] : lz * b[2]);
    ko_cs_emit_dword(cs, 0);
    if (R.last_workgroup) {
      ko_cs_emit_pkt4(cs, R.last_workgroup, 1);
      // Aligned grids end in a full workgroup, so the value equals local. Unaligned, 100
      // invocations at width 8 leave (100 - 1) % 8 = 3, meaning 4 in the last one.
      ko_cs_emit_dword(cs, raw ? ((b[0] - 1) % lx) << 2 | ((b[1] - 1) % ly) << 12 | ((b[2] - 1) % lz) << 22 : local);
    }
  }

  if (dev.has_rt_workaround && (v->io_flags & QSC_IO_RAY_INTERSECTION)) emit_marker(cs, CHIP == A8XX ? 0 : 0x200);

  const uint32_t traces = device->trace_context.enabled_traces;
  // The same two conditions choose the end marker below, so each start gets its matching end.
  const bool trace = ko_tracepoint_on(traces, ind ? KO_TRACEPOINT_COMPUTE_INDIRECT : KO_TRACEPOINT_COMPUTE);
  if (trace && ind)
    __trace_start_compute_indirect(&cmd->trace, traces, cs, cmd, info->unaligned, v->digest_hex);
  else if (trace)
    __trace_start_compute(&cmd->trace, traces, cs, cmd, 0, info->unaligned, lx, ly, lz, b[0], b[1], b[2],
                          v->digest_hex);

  if (!ind) {
    ko_cs_emit_pkt7(cs, CP_EXEC_CS, 4);
    ko_cs_emit_dword(cs, 0);
    // Exec counts workgroups, so a partial one at the edge has to be rounded up: 100 invocations
    // at width 8 give 107 / 8 = 13.
    if (info->unaligned) {
      ko_cs_emit_dword(cs, (b[0] + lx - 1) / lx);
      ko_cs_emit_dword(cs, (b[1] + ly - 1) / ly);
      ko_cs_emit_dword(cs, (b[2] + lz - 1) / lz);
    } else {
      ko_cs_emit_dword(cs, b[0]);
      ko_cs_emit_dword(cs, b[1]);
      ko_cs_emit_dword(cs, b[2]);
    }
  } else if (!info->unaligned) {
    ko_cs_emit_pkt7(cs, CP_EXEC_CS_INDIRECT, 4);
    ko_cs_emit_dword(cs, 0);
    ko_cs_emit_u64(cs, ind);
    // The packet carries the local size too, packed like local above. The z field needs no mask
    // because it sits in the top ten bits and any excess is shifted out.
    ko_cs_emit_dword(cs, ((lx - 1) & 0x3ff) << 2 | ((ly - 1) & 0x3ff) << 12 | (lz - 1) << 22);
  } else {
    // emit_unaligned_indirect has already put the counts into the registers, so this packet
    // carries none.
    ko_cs_emit_pkt7(cs, CP_RUN_CS, 1);
    ko_cs_emit_dword(cs, 0);
  }

  if (trace && ind)
    __trace_end_compute_indirect(&cmd->trace, traces, cs, ind);
  else if (trace)
    __trace_end_compute(&cmd->trace, traces, cs);

  if (long_shader) ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_DUMMY);
  s.dispatch_count++;
}

template <chip CHIP>
void ko_CmdDispatchBase(VkCommandBuffer commandBuffer, uint32_t base_x, uint32_t base_y, uint32_t base_z,
                        uint32_t x, uint32_t y, uint32_t z) {
  const ko_dispatch_info info = {{x, y, z}, {base_x, base_y, base_z}, false, 0};
  ko_dispatch<CHIP>(ko_cmd_buffer_from_handle(commandBuffer), &info);
}

template <chip CHIP> void ko_CmdDispatchIndirect(VkCommandBuffer commandBuffer, VkBuffer buffer, VkDeviceSize offset) {
  VK_FROM_HANDLE(ko_buffer, buf, buffer);
  // The block counts stay zero because ko_dispatch looks at them only when the indirect address is
  // 0.
  const ko_dispatch_info info = {{0, 0, 0}, {0, 0, 0}, false, buf->iova + offset};
  ko_dispatch<CHIP>(ko_cmd_buffer_from_handle(commandBuffer), &info);
}

namespace {

using dispatch_fn = void (*)(ko_cmd_buffer *, const ko_dispatch_info *);
constexpr dispatch_fn kDispatch[3] = {ko_dispatch<A6XX>, ko_dispatch<A7XX>, ko_dispatch<A8XX>};

void dispatch_any(VkCommandBuffer commandBuffer, const ko_dispatch_info &info) {
  ko_cmd_buffer *cmd = ko_cmd_buffer_from_handle(commandBuffer);
  // The table is indexed by chip generation less 6, so chip has to be 6, 7 or 8, in the order of
  // the entries.
  kDispatch[cmd->device->physical_device->info->chip - 6](cmd, &info);
}

} // namespace

void ko_dispatch_unaligned(VkCommandBuffer commandBuffer, uint32_t x, uint32_t y, uint32_t z) {
  dispatch_any(commandBuffer, {{x, y, z}, {0, 0, 0}, true, 0});
}

void ko_dispatch_unaligned_indirect(VkCommandBuffer commandBuffer, uint64_t address) {
  // An address of 0 counts as a direct dispatch with zero blocks, so ko_dispatch returns without
  // recording anything.
  dispatch_any(commandBuffer, {{0, 0, 0}, {0, 0, 0}, true, address});
}

void ko_dispatch_indirect(VkCommandBuffer commandBuffer, uint64_t address) {
  dispatch_any(commandBuffer, {{0, 0, 0}, {0, 0, 0}, false, address});
}

VKAPI_ATTR void VKAPI_CALL ko_CmdDispatchBase(VkCommandBuffer commandBuffer, uint32_t base_x, uint32_t base_y,
                                              uint32_t base_z, uint32_t x, uint32_t y, uint32_t z) {
  // Forwards to the template of the same name built for the device's chip.
  KO_CALL_CHIP(ko_cmd_buffer_from_handle(commandBuffer)->device, ko_CmdDispatchBase, commandBuffer, base_x, base_y,
               base_z, x, y, z);
}

VKAPI_ATTR void VKAPI_CALL ko_CmdDispatchIndirect(VkCommandBuffer commandBuffer, VkBuffer buffer,
                                                  VkDeviceSize offset) {
  KO_CALL_CHIP(ko_cmd_buffer_from_handle(commandBuffer)->device, ko_CmdDispatchIndirect, commandBuffer, buffer,
               offset);
}

#define KO_INSTANTIATE(CHIP)                                                                                      \
  template void ko_dispatch<CHIP>(ko_cmd_buffer *, const ko_dispatch_info *);                                    \
  template void ko_CmdDispatchBase<CHIP>(VkCommandBuffer, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,       \
                                         uint32_t);                                                               \
  template void ko_CmdDispatchIndirect<CHIP>(VkCommandBuffer, VkBuffer, VkDeviceSize);
// ko_dispatch and both command templates are defined here, so each supported chip must be
// instantiated for kDispatch, KO_CALL_CHIP and other sources to link.
KO_INSTANTIATE(A6XX)
KO_INSTANTIATE(A7XX)
KO_INSTANTIATE(A8XX)
#undef KO_INSTANTIATE
