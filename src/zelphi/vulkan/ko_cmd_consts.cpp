// Constants and descriptor sets of draws and dispatches. Every emitter here
// has an exact size: the sub-stream opened for the constants holds exactly
// what is written, so the group the command processor runs ends with them.
#include <algorithm>
#include <cstring>

#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/vulkan/ko_cmd_consts.h"
#include "zelphi/vulkan/ko_device.h"

namespace {

// Writes push constants, inline uniform blocks and descriptor-set addresses as command packets,
// for graphics or compute. ko_emit_consts first has ko6_const_size add up the dwords, opens a
// sub-stream of that size, then writes the shared push range once and the per-stage parts for each
// stage. Sizing and emitting repeat the same conditions, so a change to one needs the same change
// in the other. ko6_emit_descriptor_sets works apart from that: it programs the set base
// registers, through a draw-state group for graphics and directly in the command stream for
// compute.
constexpr uint32_t kStageCompute = KO_STAGE_SLOT_COMPUTE;
constexpr uint32_t kStateConst = 1, kStateUbo = 2;
constexpr uint32_t kSrcInline = 0, kSrcMemory = 2;
constexpr uint32_t kBlockShared = 14;

const zp_dev_info &info_of(const ko_cs *cs) { return *cs->device->physical_device->info; }

uint32_t load_opcode(uint32_t stage) { return stage >= 4 ? 0x34 : 0x32; }

// Packs the first payload dword of a load packet. Only the offset is masked, so kind and source
// must stay below 4 and block below 16, or they spill into the next field; units has the top 10
// bits.
uint32_t load_word(uint32_t offset, uint32_t kind, uint32_t source, uint32_t block, uint32_t units) {
  return (offset & 0x3fff) | kind << 14 | source << 16 | block << 18 | units << 22;
}

// Clears the low six bits so that byte offsets can be added: 0x1003 becomes 0x1000.
// ko6_emit_descriptor_sets writes the same iovas with those bits kept.
uint64_t set_base(const ko_descriptor_state &d, uint32_t set) { return d.set_iova[set % KO_MAX_SETS] & ~uint64_t(63); }

// A UBO descriptor over a table of 64-bit addresses carried as NOP data.
void emit_address_table(ko_cs *cs, uint32_t offset, uint32_t stage, const uint64_t *addrs, uint32_t count) {
  // Room for KO_MAX_SETS addresses, two dwords each, low half first; count must not exceed that.
  uint32_t words[2 * KO_MAX_SETS];
  for (uint32_t i = 0; i < count; i++) {
    words[2 * i] = uint32_t(addrs[i]);
    words[2 * i + 1] = uint32_t(addrs[i] >> 32);
  }
  // The table goes in before the load packet because the descriptor needs its GPU address.
  const uint64_t a = ko_cs_emit_data_nop(cs, words, 2 * count, 4);
  ko_cs_emit_pkt7(cs, load_opcode(stage), 5);
  ko_cs_emit_dword(cs, load_word(offset, kStateUbo, kSrcInline, 8 + stage, 1));
  ko_cs_emit_u64(cs, 0);
  ko_cs_emit_dword(cs, uint32_t(a));
  // The high half of the address shares this dword with the table size, which starts at bit 17 and
  // counts 16-byte units. Two addresses fill a unit, so three give (3 + 1) / 2 = 2.
  ko_cs_emit_dword(cs, uint32_t(a >> 32) | ((count + 1) / 2) << 17);
}

uint32_t bindless_count(const ko_const_state &k) { return std::min(k.bindless_base.count, KO_MAX_SETS); }

// The dwords the per-stage emitters write for one stage.
uint32_t stage_size(const zp_dev_info &info, const ko_const_state &k, uint32_t constlen) {
  // The four extra dwords are the packet header, the load word and the 64-bit zero address: a
  // range of 8 dwords costs 12.
  uint32_t size = k.push_consts.type == 1 ? k.push_consts.dwords + 4 : 0;
  const uint32_t c = std::min(k.num_inline_ubos, 4u);
  if (c && info.load_inline_uniforms_via_preamble_ldgk) {
    // Two dwords per address, six for the load packet with its header, and four allowed for the
    // NOP around the data: two blocks cost 14.
    if (k.inline_addrs_ubo.binding >= 0) size += 2 * c + 10;
  } else {
    // Blocks that start at or past constlen are skipped here just as in ko_emit_inline_ubo.
    // Pushing an address takes a header and 7 dwords, loading from memory a header and 3.
    for (uint32_t i = 0; i < c; i++)
      if (k.ubos[i].const_offset_vec4 < constlen) size += k.ubos[i].push_address ? 8 : 4;
  }
  if (const uint32_t f = bindless_count(k)) {
    // The inline form pads the addresses to whole vec4s and adds four dwords of packet overhead:
    // three sets are 6 dwords, padded to 8, so 12 in all.
    if (!info.load_shader_consts_via_preamble)
      size += (2 * f + 3) / 4 * 4 + 4;
    else if (k.ssbo_base_ubo.binding >= 0)
      size += 2 * f + 10;
  }
  return size;
}

// Registers of the shared range when it is read through registers.
template <chip CHIP> uint32_t shared_reg_base() { return CHIP == A8XX ? 0xab30 : 0xab40; }

template <chip CHIP> void emit_stage(ko_cmd_buffer *cmd, ko_cs *cs, uint32_t stage, const ko_const_state &k,
                                     const qsc_const_state &layout, uint32_t constlen, const ko_descriptor_state &d) {
  ko6_emit_per_stage_push_consts(cs, k, layout, stage, reinterpret_cast<const uint32_t *>(cmd->push_constants));
  ko_emit_inline_ubo(cs, k, constlen, stage, d);
  ko_emit_bindless_base_addresses(cs, k, layout, stage, d);
}

} // namespace

uint32_t ko6_const_size(ko_cmd_buffer *cmd, const ko_push_constant_range &range, bool compute) {
  const zp_dev_info &info = *cmd->device->physical_device->info;
  uint32_t size = 0;
  // Type 2 goes out as a load packet with four dwords of overhead, type 3 as a register write with
  // a single header. Type 1 adds nothing here because stage_size counts it for each stage.
  if (range.dwords && range.type == 2) size = range.dwords + 4;
  if (range.dwords && range.type == 3) size = range.dwords + 1;
  if (compute) {
    const ko_shader *cs = cmd->state.shaders[KO_STAGE_SLOT_COMPUTE];
    if (cs && cs->variant) size += stage_size(info, cs->const_state, cs->variant->constlen);
  } else {
    for (uint32_t s = 0; s < KO_STAGE_SLOT_COMPUTE; s++)
      size += stage_size(info, cmd->state.program.stages[s].consts, cmd->state.program.stages[s].constlen);
  }
  return size;
}

void ko6_emit_shared_consts(ko_cs *cs, const ko_push_constant_range &range, const uint32_t *push, bool compute) {
  const uint32_t n = range.dwords;
  if (!n) return;
  ko_cs_emit_pkt7(cs, compute ? 0x34 : 0x36, n + 3);
  // For the shared block the unit count is n itself, in dwords, unlike the per-stage loads, which
  // count vec4s.
  ko_cs_emit_dword(cs, load_word(range.lo_dwords, compute ? kStateUbo : kStateConst, kSrcInline, kBlockShared, n));
  ko_cs_emit_u64(cs, 0);
  for (uint32_t i = 0; i < n; i++) ko_cs_emit_dword(cs, push[(range.lo_dwords + i) % (KO_MAX_PUSH_CONSTANTS_SIZE / 4)]);
}

void ko6_emit_per_stage_push_consts(ko_cs *cs, const ko_const_state &consts, const qsc_const_state &layout,
                                    uint32_t stage, const uint32_t *push) {
  const ko_push_constant_range &r = consts.push_consts;
  if (r.type != 1) return;
  ko_cs_emit_pkt7(cs, load_opcode(stage), r.dwords + 3);
  // Units are vec4s, so r.dwords has to be a multiple of 4 for the count to cover the payload: 8
  // dwords give 2 units. The target comes from the shader's layout and the source from lo_dwords,
  // so the two positions are independent.
  ko_cs_emit_dword(cs, load_word(layout.regions.region[QSC_CONST_PUSH_CONSTS].start, kStateConst, kSrcInline,
                                 8 + stage, r.dwords / 4));
  ko_cs_emit_u64(cs, 0);
  for (uint32_t i = 0; i < r.dwords; i++) ko_cs_emit_dword(cs, push[(r.lo_dwords + i) % (KO_MAX_PUSH_CONSTANTS_SIZE / 4)]);
}

void ko_emit_inline_ubo(ko_cs *cs, const ko_const_state &consts, uint32_t constlen, uint32_t stage,
                        const ko_descriptor_state &descriptors) {
  const uint32_t c = std::min(consts.num_inline_ubos, 4u);
  if (!c) return;
  if (info_of(cs).load_inline_uniforms_via_preamble_ldgk) {
    // A negative binding means there is no slot to bind the table to. stage_size counts nothing in
    // that case, so writing anything here would overrun the sub-stream.
    if (consts.inline_addrs_ubo.binding < 0) return;
    uint64_t addrs[4];
    for (uint32_t i = 0; i < c; i++) addrs[i] = set_base(descriptors, consts.ubos[i].set) + consts.ubos[i].offset;
    emit_address_table(cs, uint32_t(consts.inline_addrs_ubo.binding), stage, addrs, c);
    return;
  }
  for (uint32_t i = 0; i < c; i++) {
    const ko_inline_ubo &u = consts.ubos[i];
    if (u.const_offset_vec4 >= constlen) continue;
    // Clips the load to the variant's constant space: a block of 8 vec4s at offset 12 with
    // constlen 16 loads only 4. The check above keeps the subtraction from wrapping.
    const uint32_t n = std::min(u.size_vec4, constlen - u.const_offset_vec4);
    const uint64_t a = set_base(descriptors, u.set) + u.offset;
    // The shader wants the address: one vec4 carries it, whatever the block
    // size, so the unit count must be 1 for the packet to parse.
    if (u.push_address) {
      ko_cs_emit_pkt7(cs, load_opcode(stage), 7);
      ko_cs_emit_dword(cs, load_word(u.const_offset_vec4, kStateConst, kSrcInline, 8 + stage, 1));
      ko_cs_emit_u64(cs, 0);
      ko_cs_emit_u64(cs, a);
      ko_cs_emit_u64(cs, 0);
    } else {
      ko_cs_emit_pkt7(cs, load_opcode(stage), 3);
      ko_cs_emit_dword(cs, load_word(u.const_offset_vec4, kStateConst, kSrcMemory, 8 + stage, n));
      ko_cs_emit_u64(cs, a);
    }
  }
}

void ko_emit_bindless_base_addresses(ko_cs *cs, const ko_const_state &consts, const qsc_const_state &layout,
                                     uint32_t stage, const ko_descriptor_state &descriptors) {
  const uint32_t f = bindless_count(consts);
  if (!f) return;
  uint64_t bases[KO_MAX_SETS];
  for (uint32_t i = 0; i < f; i++) bases[i] = set_base(descriptors, i);
  if (info_of(cs).load_shader_consts_via_preamble) {
    if (consts.ssbo_base_ubo.binding < 0) return;
    emit_address_table(cs, uint32_t(consts.ssbo_base_ubo.binding), stage, bases, f);
    return;
  }
  // The payload is padded to whole vec4s: one set gives 2 dwords, so m is 4 and the last loop
  // writes two zeros. Without them the packet would be shorter than its header says.
  const uint32_t m = (2 * f + 3) / 4 * 4;
  ko_cs_emit_pkt7(cs, load_opcode(stage), m + 3);
  ko_cs_emit_dword(cs, load_word(layout.regions.region[QSC_CONST_BINDLESS_BASE].start, kStateConst, kSrcInline,
                                 8 + stage, (2 * f + 3) / 4));
  ko_cs_emit_u64(cs, 0);
  for (uint32_t i = 0; i < f; i++) ko_cs_emit_u64(cs, bases[i]);
  for (uint32_t i = 2 * f; i < m; i++) ko_cs_emit_dword(cs, 0);
}

template <chip CHIP> ko_draw_state ko_emit_consts(ko_cmd_buffer *cmd, bool compute) {
  ko_cmd_state &s = cmd->state;
  const ko_shader *shader = s.shaders[KO_STAGE_SLOT_COMPUTE];
  if (compute && (!shader || !shader->variant)) return {0, 0, false};
  // Compute takes the range from the bound shader, so this must follow the null check above;
  // graphics uses the one range shared by the whole program.
  const ko_push_constant_range range = compute ? shader->const_state.push_consts : s.program.shared_consts;
  const uint32_t size = ko6_const_size(cmd, range, compute);
  if (!size) return {0, 0, false};
  ko_cs *pool = &cmd->substream_cs;
  ko_cs cs;
  ko_cs_begin_sub_stream_aligned(pool, size, 1, &cs);
  const auto *push = reinterpret_cast<const uint32_t *>(cmd->push_constants);
  // Type 3 needs no load packet: the values go to consecutive registers, and lo_dwords shifts the
  // first register and the first value alike.
  if (range.type == 3 && range.dwords) {
    ko_cs_emit_pkt4(&cs, (shared_reg_base<CHIP>() + range.lo_dwords) & 0xffff, range.dwords);
    for (uint32_t i = 0; i < range.dwords; i++) ko_cs_emit_dword(&cs, push[(range.lo_dwords + i) % 64]);
  } else if (range.type == 2) {
    ko6_emit_shared_consts(&cs, range, push, compute);
  }
  if (compute) {
    emit_stage<CHIP>(cmd, &cs, kStageCompute, shader->const_state, *qsc_variant_const_state(shader->variant),
                     shader->variant->constlen, s.descriptors[1]);
  } else {
    for (uint32_t st = 0; st < KO_STAGE_SLOT_COMPUTE; st++)
      emit_stage<CHIP>(cmd, &cs, st, s.program.stages[st].consts, s.program.stages[st].const_layout,
                       s.program.stages[st].constlen, s.descriptors[0]);
  }
  // Catches sizing and emitting drifting apart. A stream already in error is exempt, since its
  // length means nothing.
  assert(cs.error != VK_SUCCESS || uint32_t(cs.cur - cs.start) == size);
  const ko_cs_entry e = ko_cs_end_sub_stream(pool, &cs);
  // Without a backing buffer there is no address to hand out, so the result is the same empty
  // group as for no constants. Otherwise the byte size is turned into dwords, which have to fit 16
  // bits.
  if (!e.bo) return {0, 0, false};
  return {e.bo->iova + e.offset, uint16_t(e.size / 4), pool->writeable};
}

template <chip CHIP> void ko6_emit_descriptor_sets(ko_cmd_buffer *cmd, VkPipelineBindPoint bind_point) {
  const bool compute = bind_point == VK_PIPELINE_BIND_POINT_COMPUTE;
  const ko_descriptor_state &d = cmd->state.descriptors[compute ? 1 : 0];
  const uint32_t s = std::min(d.max_sets_bound, KO_MAX_SETS);
  const int32_t r = cmd->device->physical_device->reserved_set_idx;
  const bool dyn = d.max_dynamic_offset_size && r >= 0 && uint32_t(r) < KO_MAX_SETS;
  // A6XX takes the set bases in two register ranges, and both get the same values. The other chips
  // use bases[0] alone, and bases[1] stays unset.
  const uint32_t banks = CHIP == A6XX ? 2 : 1;
  uint32_t bases[2];
  uint32_t invalidate_reg, invalidate;
  if (CHIP == A6XX) {
    bases[0] = compute ? 0xa9e8 : 0xab10;
    bases[1] = compute ? 0xb9c0 : 0xbb20;
    invalidate_reg = 0xbb08;
    invalidate = compute ? 0x3e00 : 0x7c000;
  } else {
    bases[0] = compute ? 0xa9e8 : 0xab0a;
    invalidate_reg = 0xab1f;
    invalidate = CHIP == A8XX ? 0 : compute ? 0x1fe00 : 0x1fe0000;
  }

  ko_cs group;
  ko_cs *cs = &cmd->cs;
  if (!compute) {
    // Each bank costs a header and two dwords per set, plus three for the reserved set; the
    // invalidate adds two. On A6XX with 4 sets and dynamic offsets that is 2 * (9 + 3) + 2 = 26.
    // The draw state is returned before the writes below happen, so n must match them exactly.
    const uint32_t n = banks * ((s ? 2 * s + 1 : 0) + (dyn ? 3 : 0)) + 2;
    cmd->state.desc_sets = ko_cs_draw_state_begin(&cmd->substream_cs, &group, n);
    cs = &group;
  }
  if (s) {
    for (uint32_t b = 0; b < banks; b++) {
      ko_cs_emit_pkt4(cs, bases[b], 2 * s);
      for (uint32_t i = 0; i < s; i++) ko_cs_emit_u64(cs, d.set_iova[i]);
    }
  }
  // The reserved set's index may lie at or beyond the bound sets, where the loop above does not
  // reach, so its register pair is written separately.
  if (dyn) {
    for (uint32_t b = 0; b < banks; b++) {
      ko_cs_emit_pkt4(cs, bases[b] + 2 * uint32_t(r), 2);
      ko_cs_emit_u64(cs, d.set_iova[r]);
    }
  }
  ko_cs_emit_pkt4(cs, invalidate_reg, 1);
  ko_cs_emit_dword(cs, invalidate);
  // Compute is done, as its packets are already in the command stream. For graphics with
  // KO_CMD_DIRTY_DRAW_STATE set, the group is only kept in state.desc_sets; otherwise it is
  // pointed to from draw_cs right away.
  if (compute || (cmd->state.dirty & KO_CMD_DIRTY_DRAW_STATE)) return;
  ko_cs_emit_pkt7(&cmd->draw_cs, KO_CP_SET_DRAW_STATE, 3);
  ko_cs_emit_draw_state(&cmd->draw_cs, cmd->device, KO_DSG_DESC_SETS, cmd->state.desc_sets);
}

#define KO_INSTANTIATE(CHIP)                                                                                      \
  template ko_draw_state ko_emit_consts<CHIP>(ko_cmd_buffer *, bool);                                             \
  template void ko6_emit_descriptor_sets<CHIP>(ko_cmd_buffer *, VkPipelineBindPoint);
// The templates are defined in this source file, so callers elsewhere can link only against the
// chips instantiated here.
KO_INSTANTIATE(A6XX)
KO_INSTANTIATE(A7XX)
KO_INSTANTIATE(A8XX)
#undef KO_INSTANTIATE
