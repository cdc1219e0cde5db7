// Varying linkage between the last geometry stage and the fragment stage,
// and the VPC state that routes each output register to its location.
#include <algorithm>
#include <bit>
#include <cstring>

#include "compiler/shader_enums.h"
#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/vulkan/ko6_regs.h"
#include "zelphi/vulkan/ko6_shader.h"
#include "zelphi/vulkan/ko_cs.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_physical_device.h"

namespace {

// Decides at which of 128 locations each output of the last geometry stage travels to the fragment
// stage, then programs that routing. Fragment inputs come first at the locations the compiler gave
// them; stream output, layer, viewport, shading rate, position, point size and clip distances
// follow. Reservations go through one helper, which grows a shared linkage record, so the order of
// the calls fixes the locations. The stage registers are written after the record is complete, and
// a failed reservation there records an error on the stream instead.
constexpr uint32_t kKo6VpcNoReg = QSC_REGID_NONE;
constexpr uint32_t kLocations = 128;

uint32_t ko6_vpc_top_bit(uint32_t mask) { return 32 - uint32_t(std::countl_zero(mask)); }

// Reserves the locations of the mask at `loc` and, for a real register,
// adds an entry. False, with nothing changed, when it does not fit.
bool link_add(qsc_shader_linkage *l, uint32_t slot, uint32_t reg, uint32_t mask, uint32_t loc) {
  // Room is taken up to the highest component, gaps included: mask 0b101 at location 4 reserves 4
  // to 6 and raises the maximum to 7. An empty mask reserves nothing.
  const uint32_t b = ko6_vpc_top_bit(mask & 0xf);
  const bool entry = reg != kKo6VpcNoReg;
  // Both limits are tested before the record changes. A value without a register needs no entry,
  // so a full table doesn't stop it from reserving locations.
  if (loc + b > kLocations || (entry && l->cnt >= KO6_MAX_LINKAGE_ENTRIES)) return false;
  for (uint32_t i = loc; i < loc + b; i++) l->varmask[i / 32] |= 1u << (i % 32);
  l->max_location = uint8_t(std::max<uint32_t>(l->max_location, loc + b));
  if (entry) l->var[l->cnt++] = {uint8_t(slot), uint8_t(reg), uint8_t(mask & 0xf), uint8_t(loc)};
  return true;
}

// First output of the slot as (half << 8 | register), or 0xfc.
uint32_t output_reg(const qsc_shader_variant *v, uint32_t slot) {
  for (uint32_t i = 0; i < v->outputs_count; i++)
    if (v->output_regs[i].slot == slot) return uint32_t(v->output_regs[i].half) << 8 | v->output_regs[i].regid;
  return kKo6VpcNoReg;
}

// Front and back colours stand in for each other.
uint32_t output_reg_colour_fallback(const qsc_shader_variant *v, uint32_t slot) {
  uint32_t r = output_reg(v, slot);
  // A match without a register counts as not written, so the colour slots then try their partner;
  // the fallback calls the plain lookup and can't loop.
  if (r != kKo6VpcNoReg) return r;
  switch (slot) {
  case VARYING_SLOT_COL0: return output_reg(v, VARYING_SLOT_BFC0);
  case VARYING_SLOT_COL1: return output_reg(v, VARYING_SLOT_BFC1);
  case VARYING_SLOT_BFC0: return output_reg(v, VARYING_SLOT_COL0);
  case VARYING_SLOT_BFC1: return output_reg(v, VARYING_SLOT_COL1);
  default: return kKo6VpcNoReg;
  }
}

bool ko6_vpc_varying_input(const qsc_variant_io &in) { return (in.compmask & 0xf) && in.bary; }

} // namespace

void qsc_link_shaders(qsc_shader_linkage *l, const qsc_shader_variant *producer, const qsc_shader_variant *fs,
                      bool) {
  // Only these four fields are set. The count, the location mask and the maximum are added to, so
  // the caller has to clear the record first.
  l->primid_loc = l->viewid_loc = l->clip0_loc = l->clip1_loc = 0xff;
  for (uint32_t j = 0; j < fs->inputs_count && l->cnt < KO6_MAX_LINKAGE_ENTRIES; j++) {
    const qsc_variant_io &in = fs->input_regs[j];
    if (!ko6_vpc_varying_input(in) || in.inloc >= fs->varying_in) continue;
    const uint32_t reg = output_reg_colour_fallback(producer, in.slot);
    // The locations are noted even when the producer doesn't write the slot; later steps use them
    // to tell whether the fragment stage already placed a value.
    switch (in.slot) {
    case VARYING_SLOT_PRIMITIVE_ID: l->primid_loc = in.inloc; break;
    case VARYING_SLOT_VIEW_INDEX: l->viewid_loc = in.inloc; break;
    case VARYING_SLOT_CLIP_DIST0: l->clip0_loc = in.inloc; break;
    case VARYING_SLOT_CLIP_DIST1: l->clip1_loc = in.inloc; break;
    default: break;
    }
    // An input the producer doesn't write still reserves its locations, so values appended later
    // can't land on them. The half flag is cut off because an entry holds an 8-bit register.
    if (!link_add(l, in.slot, reg == kKo6VpcNoReg ? kKo6VpcNoReg : reg & 0xff, in.compmask, in.inloc)) break;
  }
}

uint32_t ko6_vpc_varying_mode(const qsc_shader_variant *fs, const qsc_shader_variant *last, uint32_t index,
                              uint8_t *interp, uint8_t *repl) {
  const qsc_variant_io &in = fs->input_regs[index];
  const uint32_t mask = in.compmask & 0xf;
  uint32_t ib = 0, rb = 0;
  if (in.slot == VARYING_SLOT_PNTC) {
    // Point coordinates replace x and y through the replacement bits, packed without gaps. Mask
    // 0b11 gives 1 | 2 << 2 = 9 in `repl`, nothing in `interp`, and a return of 4.
    uint32_t field = 0;
    if (mask & 1) rb |= 1u << 2 * field++;
    if (mask & 2) rb |= 2u << 2 * field++;
    if (mask & 4) ib |= 2u << 2 * field++;
    if (mask & 8) ib |= 3u << 6;
  } else if (in.slot == VARYING_SLOT_LAYER || in.slot == VARYING_SLOT_VIEWPORT) {
    // Unwritten by the last stage, the hardware reads zero.
    ib = output_reg(last, in.slot) == kKo6VpcNoReg && (mask & 1) ? 2 : 1;
  } else if (in.flat) {
    // Fields are packed over the used components: mask 0b101 sets fields 0 and 1, giving 0b0101.
    for (uint32_t c = 0, field = 0; c < 4; c++)
      if (mask & (1u << c)) ib |= 1u << 2 * field++;
  }
  *interp = uint8_t(ib);
  *repl = uint8_t(rb);
  // Two bits for each component in the mask, so at most 8; the caller uses this to see whether the
  // field runs into the next word.
  return 2 * uint32_t(std::popcount(mask));
}

template <chip CHIP>
void ko6_emit_vpc(ko_cs *cs, const qsc_shader_variant *vs, const qsc_shader_variant *hs,
                  const qsc_shader_variant *ds, const qsc_shader_variant *gs, const qsc_shader_variant *fs) {
  const zp_dev_info &info = *cs->device->physical_device->info;
  // Tessellation is detected through the control stage, so a set with `hs` must have `ds` too. The
  // index below has to follow the same choice, since it selects the register bank written for this
  // stage.
  const qsc_shader_variant *last = gs ? gs : hs ? ds : vs;
  const int li = gs ? 2 : hs ? 1 : 0; // vertex, tessellation evaluation, geometry
  constexpr uint32_t out_reg[3] = {REG_SP_VS_OUT_REG<CHIP>, REG_SP_DS_OUT_REG<CHIP>, REG_SP_GS_OUT_REG<CHIP>};
  constexpr uint32_t dst_reg[3] = {REG_SP_VS_VPC_DST_REG<CHIP>, REG_SP_DS_VPC_DST_REG<CHIP>,
                                   REG_SP_GS_VPC_DST_REG<CHIP>};
  constexpr uint32_t pack[3] = {REG_VPC_VS_PACK<CHIP>, REG_VPC_DS_PACK<CHIP>, REG_VPC_GS_PACK<CHIP>};
  constexpr uint32_t clip[3] = {REG_VPC_VS_CLIP_CTRL<CHIP>, REG_VPC_DS_CLIP_CTRL<CHIP>, REG_VPC_GS_CLIP_CTRL<CHIP>};
  constexpr uint32_t clip2[3] = {REG_VPC_VS_CLIP_CTRL2<CHIP>, REG_VPC_DS_CLIP_CTRL2<CHIP>,
                                 REG_VPC_GS_CLIP_CTRL2<CHIP>};
  constexpr uint32_t clip_masks[3] = {REG_GRAS_VS_CLIP_MASKS<CHIP>, REG_GRAS_DS_CLIP_MASKS<CHIP>,
                                      REG_GRAS_GS_CLIP_MASKS<CHIP>};
  constexpr uint32_t prim_ctrl[3] = {REG_SP_VS_PRIMITIVE_CTRL<CHIP>, REG_SP_DS_PRIMITIVE_CTRL<CHIP>,
                                     REG_SP_GS_PRIMITIVE_CTRL<CHIP>};
  constexpr uint32_t layer[3] = {REG_VPC_VS_LAYER_CTRL<CHIP>, REG_VPC_DS_LAYER_CTRL<CHIP>,
                                 REG_VPC_GS_LAYER_CTRL<CHIP>};
  constexpr uint32_t layer2[3] = {REG_VPC_VS_LAYER_CTRL2<CHIP>, REG_VPC_DS_LAYER_CTRL2<CHIP>,
                                  REG_VPC_GS_LAYER_CTRL2<CHIP>};
  constexpr uint32_t gras_layer[3] = {REG_GRAS_VS_LAYER_CTRL<CHIP>, REG_GRAS_DS_LAYER_CTRL<CHIP>,
                                      REG_GRAS_GS_LAYER_CTRL<CHIP>};

  // Linking adds to the record, so it must start empty; the 0xff marks cover the case without a
  // fragment stage, where the linker doesn't run.
  qsc_shader_linkage l;
  std::memset(&l, 0, sizeof(l));
  l.primid_loc = l.clip0_loc = l.clip1_loc = 0xff;
  if (fs) qsc_link_shaders(&l, last, fs, false);
  const bool has_so = last->stream_out.output_count != 0;
  // Runs after the fragment inputs are placed and before the special values take the next free
  // locations.
  if (has_so) qsc_link_stream_out(&l, last);

  const uint32_t psize_reg = output_reg(last, VARYING_SLOT_PSIZ) & 0xff,
                 layer_reg = output_reg(last, VARYING_SLOT_LAYER) & 0xff,
                 view_reg = output_reg(last, VARYING_SLOT_VIEWPORT) & 0xff,
                 clip0_reg = output_reg(last, VARYING_SLOT_CLIP_DIST0) & 0xff,
                 clip1_reg = output_reg(last, VARYING_SLOT_CLIP_DIST1) & 0xff,
                 rate_reg = output_reg(last, VARYING_SLOT_PRIMITIVE_SHADING_RATE) & 0xff,
                 flags_reg = gs ? output_reg(gs, VARYING_SLOT_GS_VERTEX_FLAGS_QSC) & 0xff : 0;

  // The special values follow the fragment stage's locations; any of them
  // that does not fit fails the linkage as a whole.
  bool fits = l.cnt <= KO6_MAX_LINKAGE_ENTRIES;
  // Appends at the current end. With 8 locations taken, a layer goes to 8 and a viewport index to
  // 9. The location is returned even when it didn't fit, which is harmless because the failure
  // ends the function before it is used.
  const auto special = [&](uint32_t reg, uint32_t slot, uint32_t mask) -> uint32_t {
    if (reg == kKo6VpcNoReg) return 0xff;
    const uint32_t loc = l.max_location;
    fits = fits && link_add(&l, slot, reg, mask, loc);
    return loc;
  };
  const uint32_t layer_loc = special(layer_reg, VARYING_SLOT_LAYER, 1);
  const uint32_t view_loc = special(view_reg, VARYING_SLOT_VIEWPORT, 1);
  const uint32_t rate_loc = special(rate_reg, VARYING_SLOT_PRIMITIVE_SHADING_RATE, 1);
  uint32_t pos_loc = 0xff, extra_pos = 0;
  // Position is placed by view: the first position output fixes the base, and view n sits 4 x n
  // after it. Base 8 with views 0 and 1 takes 8 to 11 and 12 to 15, and the highest view number is
  // kept for the pack register.
  for (uint32_t i = 0; i < last->outputs_count; i++) {
    const qsc_variant_io &o = last->output_regs[i];
    if (o.slot != VARYING_SLOT_POS) continue;
    if (pos_loc == 0xff) pos_loc = l.max_location;
    fits = fits && link_add(&l, VARYING_SLOT_POS, o.regid, 0xf, pos_loc + 4 * o.view);
    extra_pos = std::max<uint32_t>(extra_pos, o.view);
  }
  const uint32_t psize_loc = special(psize_reg, VARYING_SLOT_PSIZ, 1);
  // Clip and cull distances share eight bits: the low four belong to the first distance output,
  // the high four to the second.
  const uint32_t cc = uint32_t(last->clip_mask | last->cull_mask) & 0xff;
  // A location the fragment stage already reads is reused. Otherwise the distances still need one
  // for clipping, reserved for the components the masks name.
  if (l.clip0_loc == 0xff && clip0_reg != kKo6VpcNoReg)
    l.clip0_loc = uint8_t(special(clip0_reg, VARYING_SLOT_CLIP_DIST0, cc & 0xf));
  if (l.clip1_loc == 0xff && clip1_reg != kKo6VpcNoReg)
    l.clip1_loc = uint8_t(special(clip1_reg, VARYING_SLOT_CLIP_DIST1, cc >> 4));

  // Stream output.
  {
    // Sized above the worst case: at most 256 program words and 128 run addresses, plus the
    // control and stride registers. The block scope ends this bunch before the packets that
    // follow.
    ko_crb crb = cs->crb(3 + 4 + 4 * 64 * 2 + 1);
    if (!has_so) {
      // Zeroes are written so stream output set by an earlier program doesn't stay on.
      crb.add(REG_VPC_SO_PROG_ADDR<CHIP>, 0).add(REG_VPC_SO_STREAM_CTRL<CHIP>, 0);
      if (info.has_pc_dgen_so_cntl) crb.add(REG_PC_SO_STREAM_CTRL<CHIP>, 0);
    } else {
      const qsc_stream_out_layout &so = last->stream_out;
      // 64 words for each of four streams, with two locations to a word.
      uint32_t prog[4 * 64] = {};
      bool marked[4 * 64] = {};
      for (uint32_t k = 0; k < std::min<uint32_t>(so.output_count, QSC_MAX_SO_OUTPUTS); k++) {
        const qsc_stream_out_entry e = so.entries[k];
        const uint32_t n = qsc_so_component_count(e);
        const qsc_shader_linkage_var *var = nullptr;
        for (uint32_t i = 0; i < l.cnt && !var; i++)
          if (l.var[i].slot == qsc_so_slot(e)) var = &l.var[i];
        // An output that got no linkage entry, or an entry without components, captures nothing.
        if (!var || !n) continue;
        const uint32_t buffer = qsc_so_buffer(e) & 3;
        for (uint32_t j = 0; j < n; j++) {
          const uint32_t loc = var->loc + qsc_so_first_component(e) + j;
          // Location 128 would give word 64, which belongs to the next stream.
          if (loc >= kLocations) continue;
          const uint32_t dword = qsc_so_stream(e) * 64 + loc / 2;
          const uint32_t offset = (qsc_so_offset_dwords(e) + j) * 4;
          // Even locations use the low half of the word, odd ones the high half: buffer, byte
          // offset, enable bit. Buffer 1, dword offset 2 at location 5 of stream 0 puts 0x1000 |
          // 0x8000 | 0x800000 = 0x809000 in word 2.
          if (loc % 2 == 0)
            prog[dword] |= buffer | (offset & 0x7fc) | 0x800;
          else
            prog[dword] |= buffer << 12 | (offset << 12 & 0x7fc000) | 0x800000;
          marked[dword] = true;
        }
      }
      // Three bits per buffer hold its stream plus one, so 0 stands for a buffer without a stride.
      // Stream mask 1 with buffer 0 on stream 0 gives 0x8001.
      uint32_t stream_ctrl = uint32_t(so.stream_mask) << 15;
      for (uint32_t i = 0; i < 4; i++)
        if (so.buffer_stride[i]) stream_ctrl |= uint32_t(so.buffer_stream[i] + 1) << (3 * i);
      crb.add(REG_VPC_SO_STREAM_CTRL<CHIP>, stream_ctrl)
          .add(REG_VPC_SO_STRIDE0<CHIP>, so.buffer_stride[0])
          .add(REG_VPC_SO_STRIDE1<CHIP>, so.buffer_stride[1])
          .add(REG_VPC_SO_STRIDE2<CHIP>, so.buffer_stride[2])
          .add(REG_VPC_SO_STRIDE3<CHIP>, so.buffer_stride[3]);
      bool first = true;
      for (uint32_t d = 0; d < 4 * 64; d++) {
        if (!marked[d]) continue;
        // The address is written at the start of a run, and the data writes after it fill
        // consecutive words. Marked words 2, 3 and 64 give address 2, two data words, address 64,
        // one data word. The first address also carries bit 16.
        if (d == 0 || !marked[d - 1]) {
          crb.add(REG_VPC_SO_PROG_ADDR<CHIP>, d | (first ? 0x10000u : 0));
          first = false;
        }
        crb.add(REG_VPC_SO_PROG_DATA<CHIP>, prog[d]);
      }
      if (info.has_pc_dgen_so_cntl) crb.add(REG_PC_SO_STREAM_CTRL<CHIP>, uint32_t(so.stream_mask) << 15);
    }
  }

  // On chips with this quirk, a point-emitting geometry stage with 5 to 8 locations reports 9.
  // Entries made so far keep their locations.
  if (info.gs_vpc_adjacency_quirk && gs && gs->stage_info.gs.output_primitive == KO6_GS_OUT_POINTS &&
      l.max_location >= 5)
    l.max_location = std::max<uint8_t>(l.max_location, 9);
  // Keeps the entry count above zero when the last stage passes on nothing: register 0, one
  // component.
  if (l.cnt == 0) fits = fits && link_add(&l, VARYING_SLOT_POS, 0, 1, l.max_location);
  if (!fits) {
    // A cut linkage would route varyings to the wrong places: fail creation.
    if (cs->error == VK_SUCCESS) cs->error = VK_ERROR_INITIALIZATION_FAILED;
    return;
  }

  if (fs) {
    // Two bits per location make 16 locations a word and 8 words for all 128. The ninth word takes
    // the spill of an input near the end, so the write stays inside the array.
    uint32_t interp[9] = {}, repl[9] = {}, words = 0;
    for (uint32_t j = 0; j < fs->inputs_count; j++) {
      if (!ko6_vpc_varying_input(fs->input_regs[j])) continue;
      uint8_t ib, rb;
      const uint32_t n = ko6_vpc_varying_mode(fs, last, j, &ib, &rb);
      const uint32_t loc = std::min<uint32_t>(fs->input_regs[j].inloc, kLocations - 1);
      const uint32_t word = loc / 16, shift = (loc % 16) * 2;
      interp[word] |= uint32_t(ib) << shift;
      repl[word] |= uint32_t(rb) << shift;
      words = std::max(words, word + 1);
      // A field can straddle two words. A flat input at location 15 with two components has bits
      // 0b0101 at shift 30: the low pair ends word 0, the high pair starts word 1. The shift is at
      // least 26 here, so `32 - shift` stays valid.
      if (shift + n > 32) {
        interp[word + 1] |= uint32_t(ib) >> (32 - shift);
        repl[word + 1] |= uint32_t(rb) >> (32 - shift);
        words = std::max(words, word + 2);
      }
    }
    // Drops the spill word, which has no register.
    words = std::min<uint32_t>(words, 8);
    if (words) {
      ko_cs_emit_pkt4(cs, REG_VPC_VARYING_INTERP_MODE<CHIP>, words);
      for (uint32_t i = 0; i < words; i++) ko_cs_emit_dword(cs, interp[i]);
      ko_cs_emit_pkt4(cs, REG_VPC_VARYING_REPL_MODE<CHIP>, words);
      for (uint32_t i = 0; i < words; i++) ko_cs_emit_dword(cs, repl[i]);
    }
  }

  const uint32_t cnt = l.cnt;
  // Counts register writes: two entries per output register, four locations per destination
  // register, and up to 12 single registers, four of them for the stages.
  ko_crb crb = cs->crb((cnt + 1) / 2 + (cnt + 3) / 4 + 12);
  for (uint32_t k = 0; k < cnt; k += 2) {
    uint32_t v = l.var[k].regid | uint32_t(l.var[k].compmask & 0xf) << 8;
    // With an odd count the upper half of the last word stays zero.
    if (k + 1 < cnt) v |= (l.var[k + 1].regid | uint32_t(l.var[k + 1].compmask & 0xf) << 8) << 16;
    crb.add(out_reg[li] + k / 2, v);
  }
  // Byte k belongs to output entry k, so both loops must walk the entries in the same order.
  for (uint32_t k = 0; k < cnt; k += 4) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < 4 && k + i < cnt; i++) v |= uint32_t(l.var[k + i].loc) << (8 * i);
    crb.add(dst_reg[li] + k / 4, v);
  }
  // Size, position, point size and highest view, one byte apiece. Twelve locations, position at 8
  // and no point size give 0x00ff080c.
  crb.add(pack[li], l.max_location | pos_loc << 8 | psize_loc << 16 | extra_pos << 24);
  const uint32_t clip_ctrl = cc | uint32_t(l.clip0_loc) << 8 | uint32_t(l.clip1_loc) << 16;
  crb.add(clip[li], clip_ctrl);
  if constexpr (CHIP != A8XX) crb.add(clip2[li], clip_ctrl);
  crb.add(clip_masks[li], uint32_t(last->clip_mask) | uint32_t(last->cull_mask) << 8);
  const qsc_shader_variant *stages[4] = {vs, hs, ds, gs};
  constexpr uint32_t out_ctrl[4] = {REG_PC_VS_OUT_CTRL<CHIP>, REG_PC_HS_OUT_CTRL<CHIP>, REG_PC_DS_OUT_CTRL<CHIP>,
                                    REG_PC_GS_OUT_CTRL<CHIP>};
  for (uint32_t s = 0; s < 4; s++) {
    const qsc_shader_variant *v = stages[s];
    if (!v) continue;
    uint32_t value = 0;
    // Size and special-output flags describe what leaves the geometry pipeline, so earlier stages
    // get zero there.
    if (v == last)
      value = l.max_location | uint32_t(psize_reg != kKo6VpcNoReg) << 8 | uint32_t(layer_reg != kKo6VpcNoReg) << 9 |
              uint32_t(view_reg != kKo6VpcNoReg) << 10 | uint32_t(rate_reg != kKo6VpcNoReg) << 24 | cc << 16;
    // The primitive id bit is set per stage that reads it; the vertex stage is left out.
    if (s != 0 && ko6_sysval_reg(v, SYSTEM_VALUE_PRIMITIVE_ID) != kKo6VpcNoReg) value |= 1u << 11;
    crb.add(out_ctrl[s], value);
  }
  // The count is at most 32 and fits below bit 6, where the flags register starts.
  crb.add(prim_ctrl[li], cnt | (gs ? flags_reg << 6 : 0));
  // A missing value leaves 0xff in its byte.
  const uint32_t layer_ctrl = layer_loc | view_loc << 8 | rate_loc << 16;
  crb.add(layer[li], layer_ctrl);
  if constexpr (CHIP != A8XX) crb.add(layer2[li], layer_ctrl);
  crb.add(gras_layer[li], uint32_t(layer_reg != kKo6VpcNoReg) | uint32_t(view_reg != kKo6VpcNoReg) << 1);
}

// The body lives in this source file, so callers elsewhere link against these three
// instantiations.
template void ko6_emit_vpc<A6XX>(ko_cs *, const qsc_shader_variant *, const qsc_shader_variant *,
                                 const qsc_shader_variant *, const qsc_shader_variant *, const qsc_shader_variant *);
template void ko6_emit_vpc<A7XX>(ko_cs *, const qsc_shader_variant *, const qsc_shader_variant *,
                                 const qsc_shader_variant *, const qsc_shader_variant *, const qsc_shader_variant *);
template void ko6_emit_vpc<A8XX>(ko_cs *, const qsc_shader_variant *, const qsc_shader_variant *,
                                 const qsc_shader_variant *, const qsc_shader_variant *, const qsc_shader_variant *);
