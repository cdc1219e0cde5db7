// Tessellation: the primitive-parameter constants of the vertex and
// tessellation-control stages, the patch size registers, and the device's
// shared "tess" buffer behind them.
#include <algorithm>

#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/vulkan/ko6_state.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_physical_device.h"

// Hands the vertex and tessellation-control stages the sizes and addresses of patch data held in
// one buffer per device, and programs two registers derived from the patch size. The
// command-buffer form of ko6_emit_patch_control_points only turns a failure of the device form
// into a command-buffer error. The device form gets the buffer first, then sends one constant
// block per stage through ko6_emit_const, then writes the registers. The buffer is made on first
// use and shared by later callers, so its creation runs under the device mutex.
uint32_t ko6_variant_output_size(const qsc_shader_variant *v) { return v ? v->primitive_map_stride : 0; }

template <chip CHIP> ko_bo *ko_get_tess_bo(ko_device *dev) {
  if (ko_bo *bo = dev->tess_bo.load(std::memory_order_acquire)) return bo;
  mtx_lock(&dev->device_mutex);
  // Another thread may have created the buffer between the unlocked check and taking the mutex, so
  // it is read again before allocating.
  ko_bo *bo = dev->tess_bo.load(std::memory_order_acquire);
  if (!bo) {
    // Must cover both areas that ko6_emit_patch_control_points hands out: the second starts at
    // 0x4040 on A8XX and 0x2000 elsewhere, which leaves 0x40000 and 0x20000 bytes for it.
    const uint64_t size = CHIP == A8XX ? 0x44040 : 0x22000;
    if (ko_bo_init_new_explicit_iova(dev, nullptr, &bo, size, 0,
                                     VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                         VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                                     KO_BO_ALLOC_INTERNAL_RESOURCE, nullptr, "tess") !=
        VK_SUCCESS)
      bo = nullptr;
    // Release: a reader that sees the pointer sees the whole buffer object.
    if (bo) dev->tess_bo.store(bo, std::memory_order_release);
  }
  mtx_unlock(&dev->device_mutex);
  // Null after a failed allocation; nothing was stored then, so the next call tries again.
  return bo;
}

void ko6_emit_const(ko_cs *cs, ko_geom_consts_type type, const qsc_const_state *layout, uint32_t constlen,
                    uint32_t state_block, uint32_t dwords, const uint32_t *data) {
  const bool map = type == KO_GEOM_CONSTS_PRIMITIVE_MAP;
  if (cs->device->physical_device->info->load_shader_consts_via_preamble) {
    const int32_t ubo = map ? layout->prim_map_ubo.binding : layout->prim_param_ubo.binding;
    // A negative binding means the layout has no slot for this block, so nothing is emitted.
    if (ubo < 0) return;
    const uint64_t va = ko_cs_emit_data_nop(cs, data, dwords, 4);
    ko_cs_emit_pkt7(cs, 0x32, 5);
    ko_cs_emit_dword(cs, (uint32_t(ubo) & 0x3fff) | 2u << 14 | (state_block & 0xf) << 18 | 1u << 22);
    ko_cs_emit_dword(cs, 0);
    ko_cs_emit_dword(cs, 0);
    ko_cs_emit_dword(cs, uint32_t(va));
    // The length counts groups of four dwords, rounded up: 8 dwords give 2.
    ko_cs_emit_dword(cs, uint32_t(va >> 32) | ((dwords + 3) / 4) << 17);
    return;
  }
  const uint32_t base = layout->regions.region[map ? QSC_CONST_PRIMITIVE_MAP : QSC_CONST_PRIMITIVE_PARAM].start;
  // Cuts the block at the end of the stage's constants. With base 10, 8 dwords and constlen 11
  // this is min(48, 44) - 40 = 4 dwords. The arithmetic is signed so that a base beyond constlen
  // gives a negative count, which the next test drops.
  const int64_t n = std::min<int64_t>(int64_t(base) * 4 + dwords, int64_t(constlen) * 4) - int64_t(base) * 4;
  if (n < 1) return;
  ko_cs_emit_pkt7(cs, 0x32, uint32_t(n) + 3);
  ko_cs_emit_dword(cs, (base & 0x3fff) | 1u << 14 | (state_block & 0xf) << 18 | uint32_t(n / 4) << 22);
  ko_cs_emit_dword(cs, 0);
  ko_cs_emit_dword(cs, 0);
  for (int64_t i = 0; i < n; i++) ko_cs_emit_dword(cs, data[i]);
}

template <chip CHIP>
void ko6_emit_patch_control_points(ko_cs *cs, ko_cmd_buffer *cmd, const ko_shader *vs, const ko_shader *tcs,
                                   const ko_shader *tes, const ko_program_state *program, uint32_t p) {
  // Without the buffer the constants would point at nothing: leave the
  // group empty and let vkEndCommandBuffer report the failure.
  if (!ko6_emit_patch_control_points<CHIP>(cs, cmd->device, vs, tcs, tes, program, p))
    ko_cmd_set_error(cmd, VK_ERROR_OUT_OF_DEVICE_MEMORY);
}

// False is returned only when the buffer cannot be had, and before anything is written, so a
// failed call leaves the stream untouched. A missing control shader is not a failure.
template <chip CHIP>
bool ko6_emit_patch_control_points(ko_cs *cs, ko_device *dev, const ko_shader *vs, const ko_shader *tcs,
                                   const ko_shader *, const ko_program_state *program, uint32_t p) {
  if (!tcs || !tcs->variant) return true;
  ko_bo *tess = ko_get_tess_bo<CHIP>(dev);
  if (!tess) return false;
  const uint32_t vs_out = ko6_variant_output_size(vs ? vs->variant : nullptr);
  const uint32_t tcs_out = ko6_variant_output_size(tcs->variant);
  // The offset of the second area must agree with the size chosen in ko_get_tess_bo.
  const uint64_t a = tess->iova, second = a + (CHIP == A8XX ? 0x4040 : 0x2000);

  const auto &vst = program->stages[KO_STAGE_SLOT_VERTEX];
  const uint32_t vs_params[4] = {p * vs_out * 4, vs_out * 4, 0, 0};
  ko6_emit_const(cs, KO_GEOM_CONSTS_PRIMITIVE_PARAM, &vst.const_layout, vst.constlen, 8, 4, vs_params);

  const auto &tst = program->stages[KO_STAGE_SLOT_TESS_CTRL];
  const uint32_t tcs_params[8] = {p * vs_out * 4, vs_out * 4, tcs_out, p, uint32_t(second), uint32_t(second >> 32),
                                  uint32_t(a), uint32_t(a >> 32)};
  ko6_emit_const(cs, KO_GEOM_CONSTS_PRIMITIVE_PARAM, &tst.const_layout, tst.constlen, 9, 8, tcs_params);

  ko_cs_emit_pkt4(cs, CHIP == A8XX ? 0x9b11 : 0x9801, 1);
  ko_cs_emit_dword(cs, p * vs_out / 4);

  const uint32_t out_verts = tcs->variant->stage_info.tess.tcs_vertices_out;
  const uint32_t r = dev->physical_device->info->tess_use_shared ? out_verts : std::max(out_verts, p);
  uint32_t limit = 0;
  // Below four, the division in x would give zero and the next one would divide by it; the limit
  // then stays 0.
  if (p * vs_out >= 4) {
    // With p = 3, vs_out = 16 and r = 3, x is 192, u is 85 and w is 21, so the limit is (192 * 21
    // + 255) / 256 = 16.
    const uint32_t x = (p * vs_out / 4) * 16, u = 0x4000 / x, w = r ? 64 / r : 0;
    limit = (x * std::min(u, w) + 255) / 256;
  }
  ko_cs_emit_pkt4(cs, 0xa831, 1);
  ko_cs_emit_dword(cs, limit);
  return true;
}

// The template bodies are visible only here, so each chip that other files call must be
// instantiated below.
#define KO_INSTANTIATE(C)                                                                                          \
  template ko_bo *ko_get_tess_bo<C>(ko_device *);                                                                  \
  template void ko6_emit_patch_control_points<C>(ko_cs *, ko_cmd_buffer *, const ko_shader *, const ko_shader *,   \
                                                 const ko_shader *, const ko_program_state *, uint32_t);   \
  template bool ko6_emit_patch_control_points<C>(ko_cs *, ko_device *, const ko_shader *, const ko_shader *,      \
                                                 const ko_shader *, const ko_program_state *, uint32_t);
KO_INSTANTIATE(A6XX)
KO_INSTANTIATE(A7XX)
KO_INSTANTIATE(A8XX)
#undef KO_INSTANTIATE
