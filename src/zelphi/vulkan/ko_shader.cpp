// Compiled shader objects: the constant layout a stage gets from its
// pipeline layout, the back-end variants, the upload of their binaries and
// register streams, and the device's empty shaders.
#include "zelphi/vulkan/ko_shader.h"

#include <algorithm>
#include <cstring>

#include "compiler/pyr/pyr.h"
#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_explicit_io.h"
#include "compiler/pyr/pyr_opt.h"
#include "util/log.h"
#include "util/ralloc.h"
#include "vulkan/runtime/vk_device.h"
#include "vulkan/runtime/vk_log.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_compiler_pyr.h"
#include "zelphi/qsc/qsc_const.h"
#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/vulkan/ko6_shader.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_descriptor_set.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_rmv.h"

namespace {

// Carries a shader from the compiler's intermediate form to state the GPU can run. Creation lays
// out the constant registers, lowers descriptor access, compiles one variant plus a second one if
// the first uses too many constants, and uploads the result. Constant regions are handed out in
// sequence from a running end, so the order of those steps fixes the offsets that lowering and the
// back end use. The upload places binaries and register streams in one suballocated buffer. Cache
// hits read their variants back and go straight to the upload, and a few empty shaders are built
// per device.
constexpr uint32_t kStageVs = ZUNA_SHADER_VERTEX, kStageTes = ZUNA_SHADER_TESS_EVAL,
                   kStageGs = ZUNA_SHADER_GEOMETRY, kStageFs = ZUNA_SHADER_FRAGMENT;

// Rounds up, so 17 bytes in units of 16 take 2. The sum wraps if v lies within d - 1 of the 32-bit
// limit.
uint32_t div_round_up(uint32_t v, uint32_t d) { return (v + d - 1) / d; }

// Wide enough that no 32-bit size runs it past the top.
uint64_t next_pow2(uint64_t v) {
  // 0 and 1 both give 1, and an exact power of two is returned as it is.
  uint64_t p = 1;
  while (p < v) p <<= 1;
  return p;
}

// Links a vertex or a geometry variant for binning; the remaining stages are passed as null.
void emit_vpc(ko_cs *cs, uint32_t chip, const qsc_shader_variant *vs, const qsc_shader_variant *gs) {
  switch (chip) {
  case 6: ko6_emit_vpc<A6XX>(cs, vs, nullptr, nullptr, gs, nullptr); break;
  case 7: ko6_emit_vpc<A7XX>(cs, vs, nullptr, nullptr, gs, nullptr); break;
  default: ko6_emit_vpc<A8XX>(cs, vs, nullptr, nullptr, gs, nullptr); break;
  }
}

uint32_t chip_of(const ko_device *dev) { return dev->physical_device->info->chip; }

// The dwords of a variant's state beyond the fixed 128: inputs, constant
// data, immediates and UBO descriptors.
uint32_t variant_extra_dwords(const ko_device *dev, const qsc_shader_variant *v) {
  const qsc_const_state *cst = qsc_variant_const_state(v);
  uint32_t imm_vec4 = 0;
  // When a preamble loads the constants, the immediates take no room in the register stream.
  if (cst && !dev->physical_device->info->load_shader_consts_via_preamble) {
    const uint32_t base = cst->regions.regions_end;
    // Immediates start behind the constant regions and are cut off at constlen. With regions
    // ending at 10, 9 immediate dwords and a constlen of 12, the end is min(13, 12) = 12, which
    // leaves 2 vec4.
    const uint32_t end = std::min(base + div_round_up(v->imm_used, 4), v->constlen);
    // constlen can lie below the base, and the unsigned subtraction would then wrap.
    imm_vec4 = end > base ? end - base : 0;
  }
  const uint32_t ubo_ranges = cst ? cst->ubo_state.num_enabled : 0;
  return v->total_in + v->large_consts_size / 4 + 4 * (imm_vec4 + ubo_ranges);
}

// A null variant counts as 0, which lets the caller add up optional variants in one loop.
uint32_t variant_dwords(const ko_device *dev, const qsc_shader_variant *v) {
  return v ? 128 + variant_extra_dwords(dev, v) + v->stats.code_bytes / 4 : 0;
}

bool has_xfb(const qsc_shader_variant *v) { return v->stream_out.output_count != 0; }

void free_suballoc(ko_device *dev, ko_suballoc_bo *bo) {
  if (!bo->bo) return;
  // Logged while the record still describes the allocation. Clearing it at the end turns a second
  // call into a no-op, which matters because shader_free runs after a failed upload that has
  // already released the buffer.
  if (ko_rmv_enabled(dev)) ko_rmv_log_resource_destroy(dev, bo);
  mtx_lock(&dev->pipeline_suballoc.lock);
  ko_suballoc_bo_free(&dev->pipeline_suballoc, bo);
  mtx_unlock(&dev->pipeline_suballoc.lock);
  *bo = {};
}

// Frees what a record holds: stream, GPU memory, private-memory reference,
// variants, and the record itself.
void shader_free(ko_device *dev, ko_shader *s) {
  ko_cs_finish(&s->cs);
  free_suballoc(dev, &s->bo);
  if (s->pvtmem_bo) ko_bo_finish(dev, s->pvtmem_bo);
  ralloc_free(s->variant);
  ralloc_free(s->safe_const_variant);
  vk_free(&dev->vk.alloc, s);
}

// The minimum and maximum bytes the push-constant loads of the shader read.
void push_constant_bounds(pyr_shader *pyr, uint32_t *lo, uint32_t *hi, bool *any) {
  *lo = UINT32_MAX;
  *hi = 0;
  *any = false;
  // Gathers one range over every load in the shader: loads at base 16 with range 16 and at base 40
  // with range 8 give 16 to 48. Without a load, the minimum stays above the maximum and any stays
  // false.
  pyr_foreach_function_impl(impl, pyr) {
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        if (instr->type != pyr_instr_type_intrinsic) continue;
        pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
        if (intr->intrinsic != pyr_intrinsic_load_push_constant) continue;
        *any = true;
        const uint32_t base = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_BASE));
        const uint32_t range = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_RANGE));
        *lo = std::min(*lo, base);
        *hi = std::max(*hi, base + range);
      }
    }
  }
}

// Makes the device-wide pool large enough for this shader and gives the shader a reference to its
// buffer. The pool grows but does not shrink, and waves and fibers have separate pools.
VkResult grow_pvtmem(ko_device *dev, ko_shader *s, uint32_t size, bool per_wave, ko_pvtmem_config *config) {
  ko_pvtmem_bo *pool = per_wave ? &dev->wave_pvtmem_bo : &dev->fiber_pvtmem_bo;
  const zp_dev_info *info = dev->physical_device->info;
  mtx_lock(&pool->mtx);
  if (pool->per_fiber_size < size) {
    // Rounded up to 512 bytes and then to a power of two: 1100 becomes 1536 and then 2048. The
    // arithmetic is done in 64 bits so that the limit check below sees the true size.
    const uint64_t per_fiber = next_pow2((uint64_t(size) + 511) & ~uint64_t(511));
    const uint64_t per_sp = (per_fiber * info->fibers_per_sp + 4095) & ~uint64_t(4095);
    // The sizes are programmed as 32-bit values.
    if (per_sp > UINT32_MAX) {
      mtx_unlock(&pool->mtx);
      return vk_errorf(dev, VK_ERROR_OUT_OF_DEVICE_MEMORY, "%u bytes of private memory per fiber do not fit", size);
    }
    ko_bo *bo = nullptr;
    // The new buffer is created before the old one is let go, so a failure leaves the pool usable
    // for later shaders.
    VkResult r = ko_bo_init_new_explicit_iova(dev, nullptr, &bo, uint64_t(per_sp) * std::max(info->num_sp_cores, 1u),
                                              0, VkMemoryPropertyFlags(7), KO_BO_ALLOC_INTERNAL_RESOURCE, nullptr,
                                              "pvtmem");
    if (r != VK_SUCCESS) {
      mtx_unlock(&pool->mtx);
      return r;
    }
    // Shaders uploaded against the old buffer keep their own references.
    if (pool->bo) ko_bo_finish(dev, pool->bo);
    pool->bo = bo;
    pool->per_fiber_size = uint32_t(per_fiber);
    pool->per_sp_size = uint32_t(per_sp);
  }
  // The reference is taken under the lock; otherwise another thread growing the pool could release
  // the buffer in between. The configuration reports the pool's size, which may exceed what was
  // asked for.
  s->pvtmem_bo = pool->bo;
  s->pvtmem_bo->refcnt.fetch_add(1, std::memory_order_relaxed);
  *config = {pool->bo->iova, pool->per_fiber_size, pool->per_sp_size, per_wave};
  mtx_unlock(&pool->mtx);
  return VK_SUCCESS;
}

// Writes one draw state into a piece of the shader's stream. v may be null when just the varying
// setup is wanted, as for geometry shaders in the binning pass.
ko_draw_state emit_state(ko_device *dev, ko_shader *s, uint32_t dwords, uint32_t stage,
                         const qsc_shader_variant *v, const ko_pvtmem_config &pvt, uint64_t iova,
                         const qsc_shader_variant *vpc_vs, const qsc_shader_variant *vpc_gs) {
  ko_cs sub;
  if (ko_cs_begin_sub_stream_aligned(&s->cs, dwords, 1, &sub) != VK_SUCCESS) return {};
  if (v) ko6_emit_variant_table[chip_of(dev) - 6](&sub, stage, v, pvt, s->view_mask, iova);
  if (vpc_vs || vpc_gs) emit_vpc(&sub, chip_of(dev), vpc_vs, vpc_gs);
  // An error in the piece is handed to the parent stream, so that ko_upload_shader can check once
  // at the end.
  if (sub.error != VK_SUCCESS) s->cs.error = sub.error;
  return ko_cs_draw_state_end(&s->cs, &sub);
}

} // namespace

// The key is copied directly behind the record in the same allocation, so it lives and dies with
// the record and needs no free of its own.
ko_shader *ko_shader_alloc(ko_device *dev, const void *key_data, size_t key_size) {
  auto *s = static_cast<ko_shader *>(
      vk_zalloc(&dev->vk.alloc, sizeof(ko_shader) + key_size, 8, VK_SYSTEM_ALLOCATION_SCOPE_DEVICE));
  if (!s) return nullptr;
  void *key = nullptr;
  if (key_size) {
    key = s + 1;
    memcpy(key, key_data, key_size);
  }
  vk_pipeline_cache_object_init(&s->base, &ko_shader_ops, key, uint32_t(key_size));
  // The creator holds the first reference.
  __atomic_store_n(&s->base.ref_cnt, 1u, __ATOMIC_RELEASE);
  // The record is zeroed, but 0 is a valid binding, so unused buffers are marked with -1.
  for (qsc_driver_ubo *u : {&s->const_state.fdm_ubo, &s->const_state.dynamic_offsets_ubo,
                            &s->const_state.inline_addrs_ubo, &s->const_state.ssbo_base_ubo})
    u->binding = -1;
  // No dynamic-descriptor offsets until the constant layout places them.
  s->const_state.dynamic_offset_loc = UINT32_MAX;
  return s;
}

// Accepts null. Dropping the last reference leads to ko_shader_destroy through ko_shader_ops.
void ko_shader_unref(ko_device *dev, ko_shader *s) {
  if (s) vk_pipeline_cache_object_unref(&dev->vk, &s->base);
}

VkResult ko_upload_shader(ko_device *dev, ko_shader *s) {
  qsc_shader_variant *v = s->variant;
  qsc_shader_variant *b = v->binning_twin;
  qsc_shader_variant *safe = s->safe_const_variant;
  // Binning twins of the safe variant are used for vertex shaders alone, as they have a binning
  // variant that draws on its own.
  qsc_shader_variant *safe_b = safe && v->stage == kStageVs ? safe->binning_twin : nullptr;
  // With stream-out the vertex shader bins with its full variant, because the outputs to be
  // captured must all be there.
  if (v->stage == kStageVs && has_xfb(v)) {
    b = v;
    safe_b = safe;
  }

  const uint32_t vpc_dwords = has_xfb(v) ? 320 : 64;
  uint32_t size = 0;
  // If b is v, the variant is counted twice although its code is stored once, so the estimate
  // stays on the large side.
  for (const qsc_shader_variant *x : {v, b, safe, safe_b}) size += variant_dwords(dev, x);
  if (v->stage == kStageVs) size += 34;
  // Each binning state carries its own varying setup, and a safe variant doubles the number of
  // such states.
  if (b || v->stage == kStageGs) size += vpc_dwords * (safe ? 2 : 1);

  mtx_lock(&dev->pipeline_suballoc.lock);
  // size counts dwords, while the allocator takes bytes.
  VkResult r = ko_suballoc_bo_alloc(&s->bo, &dev->pipeline_suballoc, size * 4, 128);
  mtx_unlock(&dev->pipeline_suballoc.lock);
  if (r != VK_SUCCESS) return r;
  if (ko_rmv_enabled(dev)) ko_rmv_log_cmd_buffer_suballoc_bo_create(dev, &s->bo);

  uint32_t pvt_size = 0;
  bool per_wave = true;
  // The twins are read from the variants themselves because b and safe_b may have been replaced
  // above. One configuration serves them all, so the largest size wins, and per-wave layout is
  // used if every variant supports it.
  for (const qsc_shader_variant *x : {v, v->binning_twin, safe, safe ? safe->binning_twin : nullptr}) {
    if (!x) continue;
    pvt_size = std::max(pvt_size, x->private_mem_size);
    per_wave &= x->private_mem_per_wave;
  }
  ko_pvtmem_config pvt = {};
  if (pvt_size) {
    r = grow_pvtmem(dev, s, pvt_size, per_wave, &pvt);
    if (r != VK_SUCCESS) {
      // Released here because the stream that would own the buffer has not been set up yet.
      free_suballoc(dev, &s->bo);
      return r;
    }
  }

  ko_cs_init_suballoc(&s->cs, dev, &s->bo);

  uint64_t iova[4] = {};
  const qsc_shader_variant *vars[4] = {v, b, safe, safe_b};
  for (int i = 0; i < 4; i++) {
    // An aliased binning variant gets no second copy of the code; its address is filled in after
    // the loop.
    if (!vars[i] || (i == 1 && b == v) || (i == 3 && safe_b == safe)) continue;
    ko_cs_memory mem;
    if (ko_cs_alloc(&s->cs, vars[i]->stats.code_bytes / 4, 1, &mem) != VK_SUCCESS) {
      s->cs.error = VK_ERROR_OUT_OF_DEVICE_MEMORY;
      break;
    }
    memcpy(mem.map, vars[i]->code, vars[i]->stats.code_bytes);
    iova[i] = mem.iova;
  }
  if (b == v) iova[1] = iova[0];
  if (safe_b && safe_b == safe) iova[3] = iova[2];

  const uint32_t stage = v->stage;
  // States come after the binaries because they contain the addresses of the code. Their sizes
  // must follow the same sums as the estimate above, or the stream runs out of room.
  s->state = emit_state(dev, s, 128 + variant_extra_dwords(dev, v), stage, v, pvt, iova[0], nullptr, nullptr);
  if (safe)
    s->safe_const_state =
        emit_state(dev, s, 128 + variant_extra_dwords(dev, safe), stage, safe, pvt, iova[2], nullptr, nullptr);
  // The binning state holds program and varying setup together, linked with the vertex variant and
  // no geometry shader.
  if (b)
    s->binning_state = emit_state(dev, s, 128 + vpc_dwords + variant_extra_dwords(dev, b), stage, b, pvt, iova[1],
                                  b, nullptr);
  if (safe_b)
    s->safe_const_binning_state = emit_state(dev, s, 128 + vpc_dwords + variant_extra_dwords(dev, safe_b), stage,
                                             safe_b, pvt, iova[3], safe_b, nullptr);
  if (stage == kStageGs) {
    // A geometry shader needs just the varying setup here, so no variant and no code address are
    // given.
    s->binning_state = emit_state(dev, s, vpc_dwords, stage, nullptr, pvt, 0, nullptr, v);
    if (safe) s->safe_const_binning_state = emit_state(dev, s, vpc_dwords, stage, nullptr, pvt, 0, nullptr, safe);
  }

  // A stream that ran out of room would leave cut register state behind.
  if (s->cs.error != VK_SUCCESS) {
    r = s->cs.error;
    ko_cs_finish(&s->cs);
    // What is released here is also cleared, because ko_shader_create and ko_shader_deserialize
    // free the whole record after a failed upload and would otherwise release it twice.
    s->cs = {};
    free_suballoc(dev, &s->bo);
    if (s->pvtmem_bo) ko_bo_finish(dev, s->pvtmem_bo);
    s->pvtmem_bo = nullptr;
    s->state = s->safe_const_state = s->binning_state = s->safe_const_binning_state = {};
    return r;
  }
  return VK_SUCCESS;
}

// Takes over pyr whatever the result. It is freed here until qsc_shader_from_pyr succeeds, and
// belongs to the qsc shader from then on.
VkResult ko_shader_create(ko_device *dev, ko_shader **out, pyr_shader *pyr, const ko_shader_key *key,
                          const ko_shader_info *info, const qsc_shader_key *backend_key, const void *key_data,
                          size_t key_size, const ko_pipeline_layout *layout, bool executable_info) {
  ko_physical_device *pdev = dev->physical_device;
  const zp_dev_info *gpu = pdev->info;
  qsc_compiler *compiler = dev->compiler;
  ko_shader *s = ko_shader_alloc(dev, key_data, key_size);
  if (!s) {
    ralloc_free(pyr);
    return VK_ERROR_OUT_OF_HOST_MEMORY;
  }
  const uint32_t stage = pyr->info.stage;
  s->layer_viewport = info ? info->layer_viewport : 0;
  if (stage == kStageFs && (key->flags & KO_KEY_FDM_PER_LAYER)) s->fs.max_fdm_layers = key->max_fdm_layers;

  const uint32_t num_sets = layout ? std::min(layout->num_sets, 8u) : 0;
  for (uint32_t i = 0; i < 8; i++) {
    const ko_descriptor_set_layout *set = i < num_sets ? ko_pipeline_layout_set(layout, i) : nullptr;
    // -1 marks a set whose layout is not known, unlike 0, which is a known set without dynamic
    // descriptors. The offset check further down depends on the difference.
    s->dynamic_descriptor_sizes[i] = set ? int32_t(set->dynamic_offset_size) : -1;
  }

  qsc_const_regions regions = {};
  if (stage == kStageVs) {
    // Driver parameters are placed first and so start the constant layout of a vertex shader.
    uint32_t dwords = qsc_pyr_scan_driver_consts(compiler, pyr, nullptr);
    qsc_alloc_driver_params(&regions, &dwords, compiler, stage);
  }

  // Push constants.
  const uint32_t unit = std::max(compiler->const_unit_vec4, 1u);
  ko_push_constant_range &pc = s->const_state.push_consts;
  // Starts with the full range of the layout; the code below may narrow or drop it.
  pc = {0, layout ? layout->push_constant_size / 4 : 0, ko_push_consts_type(layout, compiler)};
  if (pc.type == QSC_PUSH_CONSTS_PREAMBLE || pc.type == 1) {
    uint32_t lo, hi;
    bool any;
    push_constant_bounds(pyr, &lo, &hi, &any);
    if (pc.type == QSC_PUSH_CONSTS_PREAMBLE) {
      if (!any) pc = {};
    } else if (!any || lo >= hi) {
      pc = {};
    } else {
      // Every load, not only the first of a block, must fall inside the
      // range the stage uploads.
      pc.lo_dwords += lo / 16 * 4;
      // Both ends are widened to 16-byte steps. Loads covering bytes 20 to 40 give a first dword
      // of 4 and (55 / 16 * 16) / 4 - 4 = 8 dwords, which are bytes 16 to 47.
      pc.dwords = (hi + 15) / 16 * 16 / 4 - pc.lo_dwords;
    }
  }
  // Shared push constants need no region of the stage's own. Otherwise the size is rounded up to
  // whole vec4 and then to the compiler's unit: 8 dwords are 2 vec4, or 4 with a unit of 4.
  if (pc.type != QSC_PUSH_CONSTS_SHARED)
    qsc_const_alloc(&regions, QSC_CONST_PUSH_CONSTS, qsc_align_up(div_round_up(pc.dwords, 4), unit),
                    pc.type == 1 ? unit : 1);

  // Dynamic-descriptor offsets are read at run time when a set of unknown
  // size comes before one with dynamic descriptors.
  bool unknown_size = false, unknown_offset = false;
  // Sizes of {-1, 16} need run-time offsets because the start of the second set is unknown. {16,
  // -1} does not, as nothing dynamic follows the unknown set.
  for (uint32_t i = 0; i < num_sets; i++) {
    if (s->dynamic_descriptor_sizes[i] < 0)
      unknown_size = true;
    else if (s->dynamic_descriptor_sizes[i] > 0 && unknown_size)
      unknown_offset = true;
  }
  if (unknown_offset) {
    // Regions are counted in vec4 and this location in dwords. It is read before the allocation
    // below moves the end.
    s->const_state.dynamic_offset_loc = regions.regions_end * 4;
    const uint32_t sets = pdev->reserved_set_idx >= 0 ? uint32_t(pdev->reserved_set_idx) : pdev->usable_sets;
    qsc_const_alloc(&regions, QSC_CONST_DYN_DESCRIPTOR_OFFSET, div_round_up(sets, 4), 1);
  } else {
    s->const_state.dynamic_offset_loc = UINT32_MAX;
  }

  // Inline uniform blocks of this stage.
  const uint32_t stage_bit = 1u << stage;
  // Counts the vec4 given to inline blocks so far. They are allocated in one go after the loop, so
  // nothing else may move regions_end in between.
  uint32_t reserved = 0;
  for (uint32_t set = 0; set < num_sets; set++) {
    const ko_descriptor_set_layout *sl = ko_pipeline_layout_set(layout, set);
    if (!sl || !sl->has_inline_uniforms) continue;
    for (uint32_t i = 0; i < sl->binding_count; i++) {
      const ko_descriptor_set_binding_layout &bl = sl->binding[i];
      if (bl.type != VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK || !(bl.shader_stages & stage_bit)) continue;
      if (s->const_state.num_inline_ubos == 4) break;
      ko_inline_ubo &u = s->const_state.ubos[s->const_state.num_inline_ubos++];
      // The size is kept in vec4, so a block of 20 bytes takes 2.
      u = {set, bl.offset, false, regions.regions_end + reserved, div_round_up(bl.size, 16)};
      // Here the block is recorded for lowering but takes no constant space.
      if (gpu->load_inline_uniforms_via_preamble_ldgk) continue;
      // The length of a variable-sized block is not known at compile time, so a single vec4 for
      // its address is reserved instead of room for the data.
      if (sl->has_variable_descriptors && i == sl->binding_count - 1) {
        u.push_address = true;
        u.size_vec4 = 1;
        if (ko_debug(KO_DEBUG_PERF)) zuna_logw("falling back to ldg for variable-sized inline uniform block");
      }
      reserved += qsc_align_up(u.size_vec4, unit);
    }
  }
  qsc_const_alloc(&regions, QSC_CONST_INLINE_UNIFORM_ADDRS, reserved, 1);

  const bool ssbo_emulation = pdev->compile_options & KO_COMPILE_SSBO_EMULATION;
  if (ssbo_emulation) {
    uint32_t sets = num_sets;
    // The reserved set can have a higher index than the sets of the layout, and it needs a base
    // address too.
    if (pdev->reserved_set_idx >= 0) sets = std::max(sets, uint32_t(pdev->reserved_set_idx) + 1);
    s->const_state.bindless_base = {sets, regions.regions_end};
    // Each base takes two dwords, so 5 sets need 10 dwords or 3 vec4.
    if (!gpu->load_shader_consts_via_preamble)
      qsc_const_alloc(&regions, QSC_CONST_BINDLESS_BASE, div_round_up(2 * sets, 4), 1);
  }

  // Descriptor access becomes bindless.
  ko_lower_state lower = {dev, s, layout, key->read_only_input_attachments,
                          bool(key->flags & KO_KEY_DYNAMIC_RENDERPASS), &regions};
  // The lowering passes read the regions through a pointer, so every allocation has to be finished
  // by now.
  bool progress = false;
  if (s->const_state.num_inline_ubos)
    progress |= pyr_shader_intrinsics_pass(pyr, ko_lower_inline_ubo, pyr_metadata_none, &lower);
  progress |= pyr_shader_instructions_pass(pyr, ko_set_speculate_instr, pyr_metadata_all, &lower);
  progress |= pyr_shader_instructions_pass(pyr, ko_lower_instr, pyr_metadata_none, &lower);
  if (progress) pyr_opt_dce(pyr);
  pyr_remove_dead_variables(pyr, pyr_var_uniform | pyr_var_mem_ubo | pyr_var_mem_ssbo, nullptr);
  // Gathered again, since lowering and the removal of dead variables changed what the shader uses.
  pyr_shader_gather_info(pyr, pyr_shader_get_entrypoint(pyr));

  uint32_t robust_modes = 0;
  if (key->flags & KO_KEY_ROBUST_UNIFORM_ACCESS2) robust_modes |= pyr_var_mem_ubo;
  if (key->flags & KO_KEY_ROBUST_STORAGE_ACCESS2) robust_modes |= pyr_var_mem_ssbo;
  // The back end's first loop starts from what the last one here knew.
  qsc_loop_memo memo;
  qsc_finalize_pyr(compiler, &robust_modes, pyr, &memo);

  bool changed = pyr_shader_intrinsics_pass(pyr, ko_lower_ssbo_descriptor_instr,
                                            pyr_metadata_block_index | pyr_metadata_dominance, &lower);
  if (ssbo_emulation) {
    pyr_lower_ssbo_options opts = {};
    opts.native_loads = false;
    opts.native_offset = true;
    opts.global_size_threshold = gpu->max_storage_buffer_range_bytes;
    opts.bounds_check = true;
    changed |= pyr_lower_ssbo(pyr, &opts);
    changed |= pyr_shader_intrinsics_pass(pyr, ko_lower_ssbo_address_size,
                                          pyr_metadata_block_index | pyr_metadata_dominance, &lower);
  }
  // These passes ran after the optimizer loop that filled the memo. If they changed the shader,
  // the memo has to know, or the back end would build on outdated results.
  if (changed) qsc_loop_memo_changed(&memo);

  qsc_shader_create_info ci = {};
  ci.visible_wave_size = key->api_wavesize;
  ci.usable_wave_size = key->real_wavesize;
  ci.push_const_mode = pc.type;
  ci.push_const_first = pc.lo_dwords;
  ci.push_const_count = pc.dwords;
  // Copied here, after the last allocation; a later change to regions would not reach the back
  // end.
  ci.const_regions = regions;
  ci.bounds_checked_modes = robust_modes;
  qsc_shader *qs = qsc_shader_from_pyr(compiler, pyr, &ci);
  if (!qs) {
    // The conversion failed, so pyr is still owned here.
    ralloc_free(pyr);
    shader_free(dev, s);
    return VK_ERROR_OUT_OF_HOST_MEMORY;
  }
  qs->loop_memo = memo;
  s->variant = qsc_shader_create_variant(qs, backend_key, executable_info);
  if (!s->variant) {
    qsc_shader_destroy(qs);
    shader_free(dev, s);
    return VK_ERROR_OUT_OF_HOST_MEMORY;
  }

  // A second variant for the safe constant length when this one needs more.
  const qsc_shader_variant *v = s->variant;
  // Shared constants take room from the same register budget and are subtracted from the limits
  // below.
  const bool shared_pc = v->variant_create_info.push_const_mode == QSC_PUSH_CONSTS_SHARED;
  const uint32_t shared = shared_pc ? uint32_t(compiler->shared_consts_vec4) : 0;
  const uint32_t shared_geom = shared_pc ? uint32_t(compiler->shared_consts_geom_vec4) : 0;
  uint32_t limit;
  if (stage == ZUNA_SHADER_COMPUTE || stage == ZUNA_SHADER_KERNEL) {
    // With a variable workgroup size the need for shared memory is unknown, so the device's full
    // amount is assumed.
    const uint32_t used = v->workgroup_size_variable ? gpu->cs_shared_mem_size : v->shared_mem_size;
    const uint32_t lb = compiler->compute_local_buffer_bytes;
    // Constants and workgroup memory compete for the local buffer. With 32768 bytes, 24576 of them
    // used and a granularity of 2, 4096 remain; if the general limit does not fit into these 256
    // vec4, the steps below also give 256.
    const uint32_t free_bytes = (lb > used ? lb - used : 0) / std::max(gpu->wave_granularity, 1u);
    if (compiler->const_limit_compute <= free_bytes / 16)
      limit = compiler->const_limit_compute;
    else
      limit = free_bytes < 3072 ? 128 : free_bytes < 4096 ? 192 : free_bytes < 8192 ? 256 : 512;
    // Stops at 0, as the unsigned difference would otherwise wrap to a huge limit.
    limit = limit > shared ? limit - shared : 0;
  } else {
    const uint32_t safe_shared = qsc_safe_shared_vec4(shared, shared_geom);
    limit = compiler->const_limit_safe > safe_shared ? compiler->const_limit_safe - safe_shared : 0;
  }
  if (v->constlen > limit) {
    qsc_shader_key safe_key = *backend_key;
    safe_key.flags |= QSC_KEY_SAFE_CONST_LENGTH;
    s->safe_const_variant = qsc_shader_create_variant(qs, &safe_key, executable_info);
    if (!s->safe_const_variant) {
      qsc_shader_destroy(qs);
      shader_free(dev, s);
      return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
  }
  // Kept until now because the safe variant is compiled from it as well.
  qsc_shader_destroy(qs);
  s->view_mask = key->multiview_mask;

  if (stage == kStageTes) {
    const auto &t = v->stage_info.tess;
    const bool ccw = t.ccw_point_mode & 1, point = t.ccw_point_mode & 2;
    if (point) {
      s->tes.tess_output_upper_left = s->tes.tess_output_lower_left = 0;
    } else if (t.primitive_mode == 3) {
      s->tes.tess_output_upper_left = s->tes.tess_output_lower_left = 1;
    } else {
      // The two origins are mirror images of each other, so the winding is swapped between them.
      s->tes.tess_output_upper_left = ccw ? 2 : 3;
      s->tes.tess_output_lower_left = ccw ? 3 : 2;
    }
    s->tes.tess_spacing = t.spacing == 2 ? 2 : t.spacing == 3 ? 3 : 0;
  } else if (stage == kStageFs) {
    s->fs.per_samp = v->per_samp;
    s->fs.has_fdm = bool(key->flags & KO_KEY_FDM);
    if (v->has_discard || v->writes_sample_mask) s->fs.lrz_status |= KO_LRZ_FORCE_DISABLE_WRITE;
    // Assigned rather than ORed, and placed after the milder write disable, so the full disable
    // replaces it.
    if (v->late_z_required || ((key->flags & KO_KEY_FDM) && gpu->chip == 6))
      s->fs.lrz_status = KO_LRZ_FORCE_DISABLE_LRZ;
    // Early fragment tests requested by the shader take precedence over the reasons for a late
    // test.
    s->fs.force_late_z = !v->early_fragment_tests && (v->late_z_required || v->writes_stencil);
  }

  VkResult r = ko_upload_shader(dev, s);
  if (r != VK_SUCCESS) {
    shader_free(dev, s);
    return r;
  }
  *out = s;
  return VK_SUCCESS;
}

void ko_shader_destroy(ko_device *dev, ko_shader *s) { shader_free(dev, s); }

// A hit costs an upload but no compile.
vk_pipeline_cache_object *ko_shader_deserialize(vk_pipeline_cache *cache, const void *key_data, size_t key_size,
                                                blob_reader *blob) {
  // The cache stores the plain runtime device; the cast relies on it being the first member of
  // ko_device.
  ko_device *dev = reinterpret_cast<ko_device *>(cache->base.device);
  ko_shader *s = ko_shader_alloc(dev, key_data, key_size);
  if (!s) return nullptr;
  if (!ko_shader_read(s, blob, dev->compiler)) {
    vk_free(&dev->vk.alloc, s);
    return nullptr;
  }
  if (ko_upload_shader(dev, s) != VK_SUCCESS) {
    ko_shader_destroy(dev, s);
    return nullptr;
  }
  return &s->base;
}


// Called for cached shaders once their last reference is gone. The cast needs the cache object to
// be the first member of ko_shader.
void ko_shader_pipeline_cache_object_destroy(vk_device *device, vk_pipeline_cache_object *object) {
  ko_shader_destroy(reinterpret_cast<ko_device *>(device), reinterpret_cast<ko_shader *>(object));
}

const vk_pipeline_cache_object_ops ko_shader_ops = {ko_shader_serialize, ko_shader_deserialize,
                                                    ko_shader_pipeline_cache_object_destroy};

// ---- Empty shaders ----

namespace {

// Builds a record without a variant: its state is emitted from a null shader for the given stage.
VkResult empty_shader_create(ko_device *dev, ko_shader **out, uint32_t stage) {
  ko_shader *s = ko_shader_alloc(dev, nullptr, 0);
  if (!s) return VK_ERROR_OUT_OF_HOST_MEMORY;
  mtx_lock(&dev->pipeline_suballoc.lock);
  // 128 bytes are exactly the 32 dwords requested for the stream below.
  VkResult r = ko_suballoc_bo_alloc(&s->bo, &dev->pipeline_suballoc, 128, 128);
  mtx_unlock(&dev->pipeline_suballoc.lock);
  if (r != VK_SUCCESS) {
    vk_free(&dev->vk.alloc, s);
    return r;
  }
  if (ko_rmv_enabled(dev)) ko_rmv_log_cmd_buffer_suballoc_bo_create(dev, &s->bo);
  ko_cs_init_suballoc(&s->cs, dev, &s->bo);
  ko_cs sub;
  if (ko_cs_begin_sub_stream_aligned(&s->cs, 32, 1, &sub) == VK_SUCCESS) {
    ko6_emit_variant_table[chip_of(dev) - 6](&sub, stage, nullptr, {}, 0, 0);
    if (sub.error != VK_SUCCESS) s->cs.error = sub.error;
    s->state = ko_cs_draw_state_end(&s->cs, &sub);
  } else {
    // Recorded in the stream so that the single check below handles both kinds of failure.
    s->cs.error = VK_ERROR_OUT_OF_DEVICE_MEMORY;
  }
  if (s->cs.error != VK_SUCCESS) {
    r = s->cs.error;
    shader_free(dev, s);
    return r;
  }
  *out = s;
  return VK_SUCCESS;
}

// Unlike the other empty stages, the fragment stage gets a real compiled shader with no
// instructions of its own.
VkResult empty_fs_create(ko_device *dev, ko_shader **out, bool fdm) {
  qsc_compiler *compiler = dev->compiler;
  pyr_builder b = pyr_builder_init_simple_shader(ZUNA_SHADER_FRAGMENT, qsc_get_compiler_options(compiler), "noop_fs");
  if (!b.shader) return VK_ERROR_OUT_OF_HOST_MEMORY;
  ko_shader *s = ko_shader_alloc(dev, nullptr, 0);
  if (!s) {
    ralloc_free(b.shader);
    return VK_ERROR_OUT_OF_HOST_MEMORY;
  }
  s->fs.has_fdm = fdm;
  // The same rule as in ko_shader_create, which this path does not go through.
  if (fdm && dev->physical_device->info->chip == 6) s->fs.lrz_status = KO_LRZ_FORCE_DISABLE_LRZ;
  for (int32_t &d : s->dynamic_descriptor_sizes) d = -1;
  const qsc_shader_create_info ci = {};
  qsc_shader *qs = qsc_shader_from_pyr(compiler, b.shader, &ci);
  if (!qs) {
    ralloc_free(b.shader);
    vk_free(&dev->vk.alloc, s);
    return VK_ERROR_OUT_OF_HOST_MEMORY;
  }
  const qsc_shader_key key = {};
  s->variant = qsc_shader_create_variant(qs, &key, false);
  // Released before the result is checked, since it is no longer needed either way.
  qsc_shader_destroy(qs);
  VkResult r = s->variant ? ko_upload_shader(dev, s) : VK_ERROR_OUT_OF_HOST_MEMORY;
  if (r != VK_SUCCESS) {
    shader_free(dev, s);
    return r;
  }
  *out = s;
  return VK_SUCCESS;
}

} // namespace

// Stops at the first failure and destroys what was built. The five pointers have to be null
// beforehand, because the cleanup also visits those not reached yet.
VkResult ko_init_empty_shaders(ko_device *dev) {
  VkResult r = empty_shader_create(dev, &dev->empty_tcs, ZUNA_SHADER_TESS_CTRL);
  if (r == VK_SUCCESS) r = empty_shader_create(dev, &dev->empty_tes, ZUNA_SHADER_TESS_EVAL);
  if (r == VK_SUCCESS) r = empty_shader_create(dev, &dev->empty_gs, ZUNA_SHADER_GEOMETRY);
  if (r == VK_SUCCESS) r = empty_fs_create(dev, &dev->empty_fs, false);
  if (r == VK_SUCCESS) r = empty_fs_create(dev, &dev->empty_fs_fdm, true);
  if (r != VK_SUCCESS) ko_destroy_empty_shaders(dev);
  return r;
}

void ko_destroy_empty_shaders(ko_device *dev) {
  // Each pointer is cleared after its release, so calling this twice does no harm.
  for (ko_shader **s : {&dev->empty_tcs, &dev->empty_tes, &dev->empty_gs, &dev->empty_fs, &dev->empty_fs_fdm}) {
    ko_shader_unref(dev, *s);
    *s = nullptr;
  }
}

// ---- Key helpers ----

void ko_shader_key_subgroup_size(ko_shader_key *key, bool allow_varying, bool require_full,
                                 const VkPipelineShaderStageRequiredSubgroupSizeCreateInfo *size_info,
                                 const ko_device *dev) {
  const ko_physical_device *pdev = dev->physical_device;
  // Without double-size waves there is nothing to choose.
  if (!pdev->double_threadsize) {
    key->api_wavesize = key->real_wavesize = 0;
    return;
  }
  if (allow_varying) {
    key->api_wavesize = key->real_wavesize = 1;
    return;
  }
  const bool base = size_info && size_info->requiredSubgroupSize == pdev->info->threadsize_base;
  // 0 is the base size, 2 the double size and 1 leaves the choice open. With a base of 64, a
  // required size of 128 gives 2 for both fields; with no required size and no demand for full
  // subgroups, the shader sees 2 while the real size is left at 1.
  key->api_wavesize = base ? 0 : 2;
  // A required size is the size of every subgroup: waves of the other size
  // would split a subgroup of 128 into two waves that each reduce, scan and
  // ballot alone while gl_SubgroupSize says 128.
  key->real_wavesize = require_full || size_info ? key->api_wavesize : 1;
}

void ko_shader_key_robustness(ko_shader_key *key, const vk_pipeline_robustness_state *rs) {
  constexpr uint32_t kRobust2 = VK_PIPELINE_ROBUSTNESS_BUFFER_BEHAVIOR_ROBUST_BUFFER_ACCESS_2;
  // Cleared first, so a key that is filled again does not keep flags from its previous state.
  // Weaker robustness levels leave both flags off.
  key->flags &= ~(KO_KEY_ROBUST_STORAGE_ACCESS2 | KO_KEY_ROBUST_UNIFORM_ACCESS2);
  if (rs->storage_buffers == kRobust2) key->flags |= KO_KEY_ROBUST_STORAGE_ACCESS2;
  if (rs->uniform_buffers == kRobust2) key->flags |= KO_KEY_ROBUST_UNIFORM_ACCESS2;
}
