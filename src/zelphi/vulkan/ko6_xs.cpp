// Per-stage program state of a compiled variant: program registers, private
// memory, constant lengths, immediates and the compute dispatch registers.
#include <algorithm>

#include "compiler/shader_enums.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_const.h"
#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/vulkan/ko6_regs.h"
#include "zelphi/vulkan/ko6_shader.h"
#include "zelphi/vulkan/ko_cs.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_physical_device.h"

namespace {

// These numbers index both kStage and ko_shader_stages::v. Tests of the form stage >= kStageFs
// rely on fragment and compute being the two highest.
constexpr uint32_t kStageCs = 5, kStageFs = 4;
constexpr uint32_t kLoadStateFrag = 0x34, kLoadStateGeom = 0x32;
enum : uint32_t { kKindShader = 0, kKindConst = 1, kKindUbo = 2 };
enum : uint32_t { kSrcDirect = 0, kSrcIndirect = 2 };

// Holds register addresses, not values. instr_base and pvt_base name the low half of a 64-bit
// address, and the high half goes to the next register, at +1.
template <chip CHIP> struct StageRegs {
  uint32_t ctrl, instr_len, exec_offset, instr_base, pvt_param, pvt_base, pvt_size, pvt_stack, ctrl2, config, hlsq;
};
// The row position is the stage number: V is 0, F is 4 and C is 5. Reordering the rows would
// program one stage's state into another stage's registers.
template <chip CHIP> constexpr StageRegs<CHIP> kStage[6] = {
#define ROW(S)                                                                                                   \
  {REG_SP_##S##S_CTRL<CHIP>,      REG_SP_##S##S_INSTR_LEN<CHIP>, REG_SP_##S##S_EXEC_OFFSET<CHIP>,             \
   REG_SP_##S##S_INSTR_BASE<CHIP>, REG_SP_##S##S_PVT_PARAM<CHIP>, REG_SP_##S##S_PVT_BASE<CHIP>,                \
   REG_SP_##S##S_PVT_SIZE<CHIP>,  REG_SP_##S##S_PVT_STACK<CHIP>, REG_SP_##S##S_CTRL2<CHIP>,                   \
   REG_SP_##S##S_CONFIG<CHIP>,    REG_HLSQ_##S##S_CTRL<CHIP>}
    ROW(V), ROW(H), ROW(D), ROW(G), ROW(F), ROW(C)
#undef ROW
};

const zp_dev_info &ko6_xs_dev_info(const ko_device *dev) { return *dev->physical_device->info; }

// Clamps the depth to the compiler's limit, then halves it rounding up, so a depth of 5 becomes 3.
// A variant without a compiler gets 0.
uint32_t branch_stack(const qsc_shader_variant *v) {
  if (!v->compiler) return 0;
  return (std::min(v->branchstack, v->compiler->branchstack_size) + 1) / 2;
}

// The register counts and the branch stack sit at the same bits for every stage, but the flags
// above them move: early_preamble is bit 21 for stage 0, 28 for fragment, 23 for compute and 20
// for the rest.
uint32_t ctrl_word(const ko_device *dev, uint32_t stage, const qsc_shader_variant *v) {
  // Adding one turns the highest register index into a count, and -1 into 0. With top_half_reg 3
  // and top_full_reg 9 the counts are 4 and 10, which pack to 8 | 1280 = 1288 before the other
  // fields.
  const uint32_t half = uint32_t(v->stats.top_half_reg + 1), full = uint32_t(v->stats.top_full_reg + 1);
  uint32_t w = half << 1 | full << 7 | branch_stack(v) << 14;
  const bool merged = v->shared_half_full_regs, early = v->early_preamble, wide = v->stats.wide_waves;
  switch (stage) {
  case 0: w |= uint32_t(merged) << 20 | uint32_t(early) << 21; break;
  case kStageFs:
    w |= uint32_t(wide) << 20 | uint32_t(v->varying_in != 0) << 22 | uint32_t(v->need_full_quad) << 23 | 1u << 24 |
         uint32_t(v->need_coarse_quad) << 26 | uint32_t(early) << 28 | uint32_t(merged) << 31;
    break;
  case kStageCs:
    // Where double threadsize is not supported, bit 20 is set whatever wide_waves says. The wave
    // control values in ko6_emit_variant force their wide bit under the same condition.
    w |= uint32_t(ko6_xs_dev_info(dev).supports_double_threadsize ? wide : true) << 20 | uint32_t(v->cs_compute_flag) << 22 |
         uint32_t(early) << 23 | uint32_t(merged) << 31;
    break;
  default: w |= uint32_t(early) << 20; break;
  }
  return w;
}

const qsc_const_state *main_const_state(const qsc_shader_variant *v) { return qsc_variant_const_state(v); }

uint32_t sv(const qsc_shader_variant *v, uint32_t s) { return ko6_sysval_reg(v, s); }

// Writes only the three leading dwords of the packet. payload counts those plus the inline data,
// which the caller must emit straight afterwards: 5 means two more dwords. offset, block and units
// are masked to their field widths, so a larger value loses its high bits instead of spilling into
// a neighbour.
void load_state(ko_cs *cs, uint32_t stage, uint32_t payload, uint32_t offset, uint32_t kind, uint32_t src,
                uint32_t block, uint32_t units, uint64_t addr) {
  ko_cs_emit_pkt7(cs, stage >= kStageFs ? kLoadStateFrag : kLoadStateGeom, payload);
  ko_cs_emit_dword(cs, (offset & 0x3fff) | kind << 14 | src << 16 | (block & 0xf) << 18 | (units & 0x3ff) << 22);
  ko_cs_emit_u64(cs, addr);
}

} // namespace

template <chip CHIP>
void ko6_emit_xs(ko_crb &crb, const ko_device *dev, uint32_t stage, const qsc_shader_variant *v,
                 const ko_pvtmem_config &pvtmem, uint64_t binary_iova) {
  if (!v) return;
  const StageRegs<CHIP> &r = kStage<CHIP>[stage];
  crb.add(r.ctrl, ctrl_word(dev, stage, v));
  // On A8XX the quad needs go out a second time in their own register, in the opposite bit order:
  // coarse in bit 0 and full in bit 1.
  if (CHIP == A8XX && stage == kStageFs)
    crb.add(REG_SP_FS_QUAD_CTRL<CHIP>, uint32_t(v->need_coarse_quad) | uint32_t(v->need_full_quad) << 1);
  // Sizes are shifted into register units and any remainder is dropped. The per-SP size goes out
  // in two units: 8192 bytes give 2 in pvt_size and 4 in pvt_stack. Bit 31 of pvt_size carries the
  // per-wave flag, so the shifted size has to stay below it.
  crb.add(r.instr_len, v->instrlen)
      .add(r.exec_offset, 0)
      .add(r.instr_base, uint32_t(binary_iova))
      .add(r.instr_base + 1, uint32_t(binary_iova >> 32))
      .add(r.pvt_param, pvtmem.per_fiber_size >> 9)
      .add(r.pvt_base, uint32_t(pvtmem.iova))
      .add(r.pvt_base + 1, uint32_t(pvtmem.iova >> 32))
      .add(r.pvt_size, pvtmem.per_sp_size >> 12 | uint32_t(v->private_mem_per_wave) << 31)
      .add(r.pvt_stack, pvtmem.per_sp_size >> 11);
  if constexpr (CHIP != A6XX) crb.add(r.ctrl2, 0);
}

// A compute variant is exclusive: when one is set, only the compute pair is written and the
// graphics slots are ignored. Otherwise all five graphics stages are written, and an absent one
// gets zeros, which clears whatever an earlier pipeline left in its registers.
template <chip CHIP> void ko6_emit_xs_config(ko_crb &crb, ko_shader_stages stages) {
  const auto words = [](const qsc_shader_variant *v, uint32_t *hlsq, uint32_t *config) {
    *hlsq = *config = 0;
    // Both outputs are already zero here, so an absent stage still has defined words to emit.
    if (!v) return;
    // The length is stored in groups of four, so a constlen of 64 gives 16 | 0x100 = 0x110. Bit 9
    // is added only when push constants come through the preamble.
    const qsc_const_state *cs = qsc_variant_const_state(v);
    *hlsq = v->constlen >> 2 | 0x100 | uint32_t(cs && cs->push_const_mode == QSC_PUSH_CONSTS_PREAMBLE) << 9;
    *config = (v->bindless_mask & 0xf) | 1u << 8 | uint32_t(v->num_samplers & 0xff) << 9 |
              uint32_t(v->num_samplers & 0x1f) << 17 | (v->num_ibos & 0x7f) << 22;
  };
  uint32_t hlsq[6], config[6];
  if (stages.v[kStageCs]) {
    words(stages.v[kStageCs], &hlsq[5], &config[5]);
    crb.add(kStage<CHIP>[5].hlsq, hlsq[5]).add(kStage<CHIP>[5].config, config[5]);
    return;
  }
  for (uint32_t s = 0; s < 5; s++) words(stages.v[s], &hlsq[s], &config[s]);
  for (uint32_t s = 0; s < 5; s++) crb.add(kStage<CHIP>[s].hlsq, hlsq[s]);
  for (uint32_t s = 0; s < 5; s++) crb.add(kStage<CHIP>[s].config, config[s]);
}

// Enabling adds bit 3 to the mode word, 13 being 5 | 8. A6XX needs the separate enable register as
// well, and the two have to agree.
template <chip CHIP> void ko6_emit_shared_consts_enable(ko_crb &crb, bool enable) {
  if constexpr (CHIP == A6XX) crb.add(REG_HLSQ_SHARED_CONSTS<CHIP>, enable);
  crb.add(REG_SP_MODE_CTRL<CHIP>, enable ? 13 : 5);
}

// Emits up to four kinds of state in order: the shader preload, the immediates, the large constant
// buffer and, for fragment only, the driver parameters. Register state is written separately by
// ko6_emit_xs.
void ko6_emit_xs_constants(ko_cs *cs, uint32_t stage, const qsc_shader_variant *v, uint64_t binary_iova) {
  if (!v) return;
  const zp_dev_info &info = ko6_xs_dev_info(cs->device);
  const uint32_t block = 8 + stage;
  // Only chip 6 preloads instructions from here. The length is capped at the instruction cache
  // size, so a longer shader is preloaded only in part.
  if (info.chip == 6) {
    load_state(cs, stage, 3, 0, kKindShader, kSrcIndirect, block, std::min(v->instrlen, info.instr_cache_size),
               binary_iova);
  }
  const qsc_const_state *cst = main_const_state(v);
  // The preload above does not depend on constant state, but everything below does.
  if (!cst) return;
  const uint32_t base = cst->regions.regions_end;
  const bool via_preamble = v->compiler && v->compiler->device_info &&
                            v->compiler->device_info->load_shader_consts_via_preamble;
  // Rounds up to whole vec4s, so 5 immediates take 2. When the preamble loads them the count is 0,
  // end cannot pass base, and the block below is skipped.
  const uint32_t count = via_preamble ? 0 : (v->imm_used + 3) / 4;
  // Constants at or past constlen are not uploaded. With base 10, 9 immediates and constlen 12,
  // the count is 3 but end is 12, so two vec4s go out with a payload of 3 + 8 = 11 dwords.
  const uint32_t end = std::min(base + count, v->constlen);
  if (end > base) {
    const uint32_t size = end - base;
    load_state(cs, stage, 3 + 4 * size, base, kKindConst, kSrcDirect, block, size, 0);
    // The immediates array holds whole vec4s of what it covers; pad the rest.
    for (uint32_t i = 0; i < 4 * size; i++) ko_cs_emit_dword(cs, i < v->imm_used && v->imms ? v->imms[i] : 0);
  }
  // A negative binding means there is no such buffer. The constants live in the same allocation as
  // the binary, at large_consts_offset, and the descriptor holds their size in vec4s from bit 17:
  // 40 bytes round up to 3.
  if (cst->large_consts_ubo.binding >= 0) {
    const uint64_t addr = binary_iova + v->stats.large_consts_offset;
    load_state(cs, stage, 5, uint32_t(cst->large_consts_ubo.binding), kKindUbo, kSrcDirect, block, 1, 0);
    ko_cs_emit_dword(cs, uint32_t(addr));
    ko_cs_emit_dword(cs, uint32_t(addr >> 32) | ((v->large_consts_size + 15) / 16) << 17);
  }
  if (stage != kStageFs) return;
  unsigned subgroup = 0, max_subgroup = 0;
  if (v->compiler)
    qsc_shader_get_subgroup_size(v->compiler, &v->variant_create_info, stage, &subgroup, &max_subgroup);
  const uint32_t data[4] = {subgroup, 0, 0, 0};
  // The parameters reach the shader either as a UBO or as plain constants. For the UBO, the data
  // is embedded in the command stream and a descriptor points at it; 0x20000 is a size of one vec4
  // at bit 17.
  if (cst->driver_param_ubo.dwords != 0 && cst->driver_param_ubo.binding >= 0) {
    const uint64_t iova = ko_cs_emit_data_nop(cs, data, 4, 4);
    load_state(cs, stage, 5, uint32_t(cst->driver_param_ubo.binding), kKindUbo, kSrcDirect, 12, 1, 0);
    ko_cs_emit_dword(cs, uint32_t(iova));
    ko_cs_emit_dword(cs, uint32_t(iova >> 32) | 0x20000);
  } else if (v->uses_driver_params) {
    const uint32_t dp = cst->regions.region[QSC_CONST_DRIVER_PARAMS].start;
    // At least one vec4 is assumed even when num_driver_params is 0. The clamp leaves the range
    // empty, and nothing is sent, when the region starts at or past constlen.
    const uint32_t dp_end = std::min(dp + std::max(1u, (cst->num_driver_params + 3) / 4), v->constlen);
    // The packet carries and announces one vec4.
    if (dp_end > dp) {
      load_state(cs, stage, 7, dp, kKindConst, kSrcDirect, 12, 1, 0);
      for (uint32_t d : data) ko_cs_emit_dword(cs, d);
    }
  }
}

// Graphics stages get their program registers, their stage hook and their constants; the config
// words are not written on that path, since ko6_emit_xs_config handles the five stages together.
// Compute writes everything here, including its own config, and reads v directly, so it needs a
// variant that is not null.
template <chip CHIP>
void ko6_emit_variant(ko_cs *cs, uint32_t stage, const qsc_shader_variant *v, const ko_pvtmem_config &pvtmem,
                      uint32_t view_mask, uint64_t binary_iova) {
  const ko_device *dev = cs->device;
  if (stage != kStageCs) {
    {
      // Twelve is the most ko6_emit_xs adds, reached by an A8XX fragment shader. A new register
      // there needs a larger count here. The scope ends the crb before the hook writes to the same
      // cs.
      ko_crb crb = cs->crb(12);
      ko6_emit_xs<CHIP>(crb, dev, stage, v, pvtmem, binary_iova);
    }
    switch (stage) {
    case 0: ko6_emit_vs<CHIP>(cs, v, view_mask); break;
    case 1: ko6_emit_hs<CHIP>(cs, v); break;
    case 2: ko6_emit_ds<CHIP>(cs, v); break;
    case 3: ko6_emit_gs<CHIP>(cs, v); break;
    default: ko6_emit_fs<CHIP>(cs, v); break;
    }
    ko6_emit_xs_constants(cs, stage, v, binary_iova);
    return;
  }

  const zp_dev_info &info = ko6_xs_dev_info(dev);
  const qsc_const_state *cst = main_const_state(v);
  const bool shared = cst && cst->push_const_mode == QSC_PUSH_CONSTS_SHARED;
  {
    ko_crb crb = cs->crb(20);
    ko6_emit_shared_consts_enable<CHIP>(crb, shared);
    crb.add(REG_SP_CS_CONST_CTRL<CHIP>, CHIP == A6XX ? (shared ? 0x80060 : 0x60) : CHIP == A7XX ? 0x60 : 0x20);
    // A set with only the compute slot filled makes ko6_emit_xs_config take its compute branch and
    // leave the graphics stages alone.
    ko_shader_stages only_cs{};
    only_cs.v[kStageCs] = v;
    ko6_emit_xs_config<CHIP>(crb, only_cs);
    ko6_emit_xs<CHIP>(crb, dev, kStageCs, v, pvtmem, binary_iova);
  }
  ko6_emit_xs_constants(cs, kStageCs, v, binary_iova);

  // Five bits: a shader over the advertised limit must not reach the RAM mode.
  const uint32_t shared_code = v->shared_mem_size > 2048 ? std::min((v->shared_mem_size - 1) >> 10, 31u) : 1;
  const uint32_t ram_mode = v->constlen > 256 ? 3 : v->constlen > 192 ? 2 : v->constlen > 128 ? 1 : 0;
  // With 5000 bytes of shared memory the low field is 4999 >> 10 = 4, and a constlen of 200
  // selects RAM mode 2, giving 4 | 64 = 68. Up to 2048 bytes, including none, the low field is 1.
  const uint32_t mem_ctrl = shared_code | ram_mode << 5;
  const uint32_t ids = sv(v, SYSTEM_VALUE_WORKGROUP_ID) | 0xfcu << 8 | 0xfcu << 16 |
                       sv(v, SYSTEM_VALUE_LOCAL_INVOCATION_ID) << 24;
  const uint32_t wide = v->stats.wide_waves != 0;
  ko_crb crb = cs->crb(8);
  crb.add(REG_SP_CS_MEM_CTRL<CHIP>, mem_ctrl);
  if constexpr (CHIP == A6XX) {
    if (info.has_lpac) crb.add(REG_HLSQ_CS_MEM_CTRL<CHIP>, mem_ctrl);
    crb.add(REG_HLSQ_CS_IDS<CHIP>, ids);
    // 0x2fc is 0xfc with bit 9 set, so without double threadsize the wide bit is fixed here and
    // the variant's own choice goes to the FS wave register below.
    crb.add(REG_HLSQ_CS_WAVE_CTRL<CHIP>, info.supports_double_threadsize ? wide << 9 | 0xfc : 0x2fc);
    if (!info.supports_double_threadsize) crb.add(REG_HLSQ_FS_WAVE_CTRL<CHIP>, wide);
    if (info.has_lpac) crb.add(REG_SP_CS_IDS<CHIP>, ids).add(REG_SP_CS_WAVE_CTRL<CHIP>, wide << 9 | 0xfc);
  } else {
    const uint32_t wave = info.supports_double_threadsize ? wide : 1;
    const uint32_t y = v->workgroup_size[1];
    // The tests run from the largest power of two down, because a multiple of 8 would also pass
    // the later ones. A height of 12 fails the first test, passes the second and gives 5.
    const uint32_t tile = y % 8 == 0 ? 3 : y % 4 == 0 ? 5 : y % 2 == 0 ? 9 : 17;
    // The same wave value sits at bit 9 in this register but at bit 8 in REG_SP_CS_WAVE_CTRL.
    crb.add(REG_HLSQ_CS_DISPATCH_CTRL<CHIP>, tile << 26 | wave << 9 | 0x4008fc)
        .add(REG_SP_CS_AUX0<CHIP>, 0)
        .add(REG_SP_CS_IDS<CHIP>, ids)
        .add(REG_SP_CS_WAVE_CTRL<CHIP>, wave << 8 | uint32_t(!v->cs_dispatch_order) << 15 | 0xfc)
        .add(REG_SP_CS_AUX1<CHIP>, 0);
  }
}

// The templates are defined in a source file, so other files can link only against the
// instantiations listed here. Another chip needs a line below and an entry in the table.
#define KO6_INSTANTIATE(CHIP)                                                                                    \
  template void ko6_emit_xs<CHIP>(ko_crb &, const ko_device *, uint32_t, const qsc_shader_variant *,           \
                                  const ko_pvtmem_config &, uint64_t);                                          \
  template void ko6_emit_xs_config<CHIP>(ko_crb &, ko_shader_stages);                                          \
  template void ko6_emit_shared_consts_enable<CHIP>(ko_crb &, bool);                                           \
  template void ko6_emit_variant<CHIP>(ko_cs *, uint32_t, const qsc_shader_variant *, const ko_pvtmem_config &, \
                                       uint32_t, uint64_t);
KO6_INSTANTIATE(A6XX)
KO6_INSTANTIATE(A7XX)
KO6_INSTANTIATE(A8XX)
#undef KO6_INSTANTIATE

const ko6_emit_variant_fn ko6_emit_variant_table[3] = {ko6_emit_variant<A6XX>, ko6_emit_variant<A7XX>,
                                                       ko6_emit_variant<A8XX>};
