// The road from a pipeline's SPIR-V stages to compiled shader objects: the
// translation into the IR, the driver's per-stage preparation, linking
// across stages and the back-end key bits that depend on several stages.
#include <cstdio>
#include <cstring>

#include "compiler/pyr/pyr.h"
#include "compiler/pyr/pyr_builder.h"
#include "compiler/glsl_types.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_explicit_io.h"
#include "compiler/pyr/pyr_io.h"
#include "compiler/pyr/pyr_lower.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/pyr/pyr_print.h"
#include "compiler/pyr/pyr_ssa_lowering.h"
#include "compiler/pyr/pyr_tables.h"
#include "compiler/spirv/spirv_info.h"
#include "compiler/spirv/spirv_to_pyr.h"
#include "util/log.h"
#include "util/os_time.h"
#include "util/ralloc.h"
#include "vulkan/runtime/vk_meta.h"
#include "vulkan/runtime/vk_pipeline.h"
#include "vulkan/runtime/vk_shader_module.h"
#include "vulkan/runtime/vk_util.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_compiler_pyr.h"
#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/vulkan/ko_spirv_options.h"
#include "zelphi/vulkan/ko_compile.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_physical_device.h"
#include "zelphi/vulkan/ko_softfloat.h"

namespace {

// Shared memory is laid out tightly: each scalar takes its size (booleans
// four bytes), vectors are aligned to their scalar.
void shared_type_info(const glsl_type *t, unsigned *size, unsigned *align) {
  // Arrays, structures and matrices take the compiler's natural layout; only scalars and vectors
  // are packed by hand.
  if (!glsl_type_is_vector_or_scalar(t)) {
    glsl_get_natural_size_align_bytes(t, size, align);
    return;
  }
  // A three-component 16-bit vector gets size 6 and alignment 2; a two-component boolean gets size
  // 8 and alignment 4.
  const unsigned scalar = glsl_type_is_boolean(t) ? 4 : glsl_get_bit_size(t) / 8;
  *size = scalar * glsl_get_vector_elements(t);
  *align = scalar;
}

bool uses_ray_queries(pyr_shader *shader) {
  pyr_foreach_function_impl(impl, shader) {
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        if (instr->type != pyr_instr_type_intrinsic) continue;
        const char *name = pyr_intrinsic_infos[pyr_instr_as_intrinsic(instr)->intrinsic].name;
        // Ray query intrinsics are recognised by their name prefix alone, so a new one must keep
        // it to be lowered.
        if (name && !strncmp(name, "rq_", 3)) return true;
      }
    }
  }
  return false;
}

// The first capability the stage's module declares that the device does not
// offer, or null. Such a module is not valid on this device: it is refused
// by that name rather than translated into code the hardware cannot run.
const char *missing_capability(const ko_device *dev, const VkPipelineShaderStageCreateInfo *info) {
  // The code comes either from a module object or from a create info chained to the stage. A
  // module that already holds IR has no words to check, so it passes with null.
  const uint32_t *words = nullptr;
  size_t count = 0;
  if (info->module != VK_NULL_HANDLE) {
    const vk_shader_module *module = vk_shader_module_from_handle(info->module);
    if (!module->pyr) {
      words = reinterpret_cast<const uint32_t *>(module->data);
      count = module->size / 4;
    }
  } else if (auto *mci = vk_find_in<VkShaderModuleCreateInfo>(info->pNext, VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO)) {
    words = mci->pCode;
    count = mci->codeSize / 4;
  }
  if (!words || count < 5 || words[0] != 0x07230203) return nullptr; // the translation reports it
  const spirv_capability_set caps = ko_spirv_capabilities(dev->vk.physical);
  // The capabilities come first, after the five header words.
  for (size_t i = 5; i < count;) {
    // An instruction's first word holds the opcode in its low half and the length in words in its
    // high half: 0x00020011 is opcode 17 with length 2.
    const uint32_t op = words[i] & 0xffff, len = words[i] >> 16;
    // The first other instruction ends the list. The length tests keep the operand read inside the
    // module and stop a zero length from looping forever.
    if (op != 17 /* OpCapability */ || len < 2 || i + len > count) break;
    if (!spirv_capabilities_get(&caps, words[i + 1])) {
      const char *name = spirv_capability_to_string(words[i + 1]);
      // Shortens a name such as SpvCapabilityShader to Shader for the message.
      return strncmp(name, "SpvCapability", 13) ? name : name + 13;
    }
    i += len;
  }
  return nullptr;
}

// The first 8-bit load or store of a storage buffer (or a physical storage
// buffer), or null. Without storageBuffer8BitAccess the back end has no form
// for them: an 8-bit store would land in the wrong place.
const pyr_intrinsic_instr *storage_8bit_access(pyr_shader *shader) {
  pyr_foreach_function_impl(impl, shader) {
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        if (instr->type != pyr_instr_type_intrinsic) continue;
        const pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
        unsigned bits;
        // A load's width is that of its result; a store's is that of the value in source 1, since
        // source 0 is the deref in both.
        if (intr->intrinsic == pyr_intrinsic_load_deref)
          bits = intr->def.bit_size;
        else if (intr->intrinsic == pyr_intrinsic_store_deref)
          bits = intr->src[1].def->bit_size;
        else
          continue;
        const pyr_deref_instr *d = pyr_src_as_deref(intr->src[0]);
        if (bits == 8 && d && (d->modes & (pyr_var_mem_ssbo | pyr_var_mem_global))) return intr;
      }
    }
  }
  return nullptr;
}

} // namespace

spirv_capability_set ko_spirv_capabilities(const vk_physical_device *pdev) {
  spirv_capability_set caps = vk_physical_device_get_spirv_capabilities(pdev);
  // Withdrawing the capability here makes missing_capability refuse a module that declares it.
  if (!pdev->properties.fullyCoveredFragmentShaderInputVariable) caps.FragmentFullyCoveredEXT = false;
  return caps;
}

// Callback for pyr_opt_varyings_bulk; the untyped pointer must be the qsc_compiler that
// ko_compile_shaders passes along with it.
void link_opts(pyr_shader *shader, void *compiler) {
  const pyr_opt_uub_options none = {};
  qsc_optimize_loop(static_cast<qsc_compiler *>(compiler), &none, shader);
}

// Returns IR allocated in mem_ctx, or null when the module is refused, cannot be translated or
// fails the soft-float lowering. What depends on other stages is left to ko_lower_pyr and the
// linking in ko_compile_shaders.
pyr_shader *ko_spirv_to_pyr(ko_device *dev, void *mem_ctx, uint64_t flags, const VkPipelineShaderStageCreateInfo *info,
                            const ko_shader_key *key, zuna_shader_stage stage) {
  // Shaders built inside an internal meta scope skip the capability check.
  if (const char *cap = vk_meta_internal_scope::active() ? nullptr : missing_capability(dev, info)) {
    zuna_loge("%s shader: refused: the shader needs the SPIR-V capability %s, which the device does not offer",
              _zuna_shader_stage_to_string(stage), cap);
    return nullptr;
  }
  const xlt_translate_options opts = ko_spirv_translate_options();
  pyr_shader *pyr = nullptr;
  if (vk_pipeline_shader_stage_to_pyr(&dev->vk, flags, info, &opts, qsc_get_compiler_options(dev->compiler), mem_ctx,
                                      &pyr) != VK_SUCCESS ||
      !pyr)
    return nullptr;

  // Every buffer is reached bindless.
  pyr->info.num_ubos = 0;
  pyr->info.num_ssbos = 0;

  // Round-robin compute scheduling reaches the back end through the
  // physical device's compile options.
  if (ko_debug(KO_DEBUG_PYR)) {
    char *text = pyr_shader_as_str(pyr, nullptr);
    fprintf(stderr, "translated pyr:\n%s", text);
    ralloc_free(text);
  }

  pyr_lower_global_vars_to_local(pyr);
  pyr_opt_find_array_copies(pyr);
  // The copy propagation below finds nothing when this one found nothing
  // and no step between changed the shader (it reads the code and the stage
  // alone): it is left out then.
  bool copies_settled = !pyr_opt_copy_prop_vars(pyr);
  // From here to the second copy propagation, a pass that changes the shader must clear
  // copies_settled, or that propagation could be skipped while it still has work.
  copies_settled &= !pyr_opt_dce(pyr);
  if (stage == ZUNA_SHADER_FRAGMENT) {
    const pyr_lower_sysvals_to_varyings_options o = {pyr_sysval_varying_primitive_id};
    copies_settled &= !pyr_lower_sysvals_to_varyings(pyr, &o);
  }
  pyr_shader_gather_info(pyr, pyr_shader_get_entrypoint(pyr));

  // Queries whose results nobody reads go, queries whose lives do not
  // overlap share one state, then the rest become walks of the BVH.
  if (uses_ray_queries(pyr)) {
    pyr_opt_ray_queries(pyr);
    pyr_opt_ray_query_ranges(pyr);
    ko_pyr_lower_ray_queries(pyr);
    // The results of the ray query passes are not looked at, so a change is assumed.
    copies_settled = false;
  }

  copies_settled &= !pyr_split_var_copies(pyr);
  copies_settled &= !pyr_lower_var_copies(pyr);
  // Has to follow the lowering of variable copies: the check sees only load and store derefs, and
  // a whole-variable copy to a buffer would go unnoticed before it.
  if (!dev->physical_device->info->storage_8bit && storage_8bit_access(pyr)) {
    zuna_loge("%s shader: refused: the shader reads or writes 8-bit values in a storage buffer: it needs "
              "storageBuffer8BitAccess, which the device does not offer",
              _zuna_shader_stage_to_string(stage));
    ralloc_free(pyr);
    return nullptr;
  }
  copies_settled &= !pyr_lower_mediump_vars(pyr, pyr_var_shader_temp | pyr_var_function_temp | pyr_var_mem_shared);
  if (!copies_settled) pyr_opt_copy_prop_vars(pyr);
  pyr_opt_combine_stores(pyr, pyr_var_all);
  pyr_lower_system_values(pyr);
  pyr_lower_is_helper_invocation(pyr);
  if (key->flags & KO_KEY_VIEW_INDEX_AS_DEVICE_INDEX) pyr_lower_view_index_to_device_index(pyr);

  const pyr_opt_uub_options no_uub = {};
  qsc_optimize_loop(dev->compiler, &no_uub, pyr);
  const pyr_opt_peephole_select_options select = {0, false, false, true};
  pyr_opt_peephole_select(pyr, &select);
  if (!ko_lower_soft_floats(dev, pyr)) {
    ralloc_free(pyr);
    return nullptr;
  }
  return pyr;
}

// Takes one stage from variables and derefs to the explicit IO the back end reads. It fills
// info->layer_viewport and reads the geometry bits of bkey, which must be set before the call. The
// result tells whether a pass that reports progress changed anything.
bool ko_lower_pyr(ko_device *dev, pyr_shader *pyr, const ko_shader_key *key, qsc_shader_key *bkey,
                  ko_shader_info *info) {
  bool progress = false;
  const uint32_t stage = pyr->info.stage;
  const pyr_opt_access_options access = {true};
  progress |= pyr_opt_access(pyr, &access);

  if (stage == ZUNA_SHADER_FRAGMENT) {
    pyr_input_attachment_options ia = {};
    ia.layer_from_view_index = key->multiview_mask != 0;
    if (key->flags & KO_KEY_DYNAMIC_RENDERPASS) {
      // Bit 0 of the read-only mask steers the default and the higher bits move down by one, both
      // inverted. A mask of 5 gives a false default and 0x7ffd, where bit 1 is clear because bit 2
      // was set.
      ia.gmem_coord_default = !(key->read_only_input_attachments & 1);
      ia.gmem_coord_mask = uint16_t(~key->read_only_input_attachments) >> 1;
    } else {
      ia.gmem_coord_mask = key->unscaled_input_fragcoord;
    }
    progress |= pyr_lower_input_attachments(pyr, &ia);
    const pyr_lower_sysvals_to_varyings_options sv = {
        pyr_sysval_varying_point_coord | pyr_sysval_varying_layer_id | pyr_sysval_varying_view_index};
    progress |= pyr_lower_sysvals_to_varyings(pyr, &sv);
  }

  // Density-map coordinates: one view per multiview bit, else one per layer.
  ko_fdm_options fdm = {};
  // The count follows the highest set bit, not the number of bits: mask 0b101 gives 32 - 29 = 3
  // views. The test also keeps __builtin_clz from zero, for which it is undefined.
  fdm.num_views = key->multiview_mask ? 32 - __builtin_clz(key->multiview_mask)
                                      : (key->max_fdm_layers > 1 ? key->max_fdm_layers : 1);
  fdm.use_layer = !key->multiview_mask;
  fdm.adjust_fragcoord = key->flags & KO_KEY_FDM;
  fdm.use_offset = (key->flags & KO_KEY_FDM) && (key->flags & KO_KEY_FDM_OFFSET);
  progress |= ko_pyr_lower_fdm(pyr, &fdm);

  info->layer_viewport = 0;
  if (stage != ZUNA_SHADER_FRAGMENT && stage != ZUNA_SHADER_COMPUTE && !key->multiview_mask &&
      (key->flags & KO_KEY_FDM_PER_LAYER)) {
    // A shader that writes the viewport index itself keeps its own choice, and layer_viewport
    // stays 0.
    if (!(pyr->info.outputs_written & (1ull << VARYING_SLOT_VIEWPORT))) {
      info->layer_viewport = 1;
      progress |= ko_pyr_lower_layered_fdm(pyr);
    }
  }

  progress |= pyr_opt_acquire_release_barriers(pyr, SCOPE_QUEUE_FAMILY);
  qsc_pyr_lower_io_vars_to_temporaries(pyr);

  // Without later geometry stages only the position differs per view (the
  // tessellation bits are not known yet here).
  if (stage == ZUNA_SHADER_VERTEX && key->multiview_mask)
    progress |= ko_pyr_lower_multiview(pyr, key->multiview_mask, dev,
                                       !(bkey->flags & QSC_KEY_LATER_GEOM_STAGES));
  // The geometry stage only records the mask, whereas the vertex stage is rewritten for it above.
  if (stage == ZUNA_SHADER_GEOMETRY) pyr->info.view_mask = key->multiview_mask;
  if (!key->multiview_mask) progress |= ko_pyr_lower_view_to_zero(pyr);

  if (stage == ZUNA_SHADER_FRAGMENT && (key->flags & KO_KEY_FORCE_SAMPLE_INTERP)) {
    pyr->info.fs.uses_sample_shading = 1;
    pyr_foreach_shader_variable(var, pyr) {
      // Inputs declared centroid keep that qualifier; the other inputs become per-sample.
      if ((var->data.mode & pyr_var_shader_in) && !var->data.centroid) var->data.sample = 1;
    }
  }

  // Each memory kind gets its own address form: a 32-bit offset for push constants, a descriptor
  // index pair with an offset for buffers, and a full 64-bit address for global memory.
  progress |= pyr_lower_explicit_io(pyr, pyr_var_mem_push_const, pyr_address_format_offset32);
  progress |= pyr_lower_explicit_io(pyr, pyr_var_mem_ubo | pyr_var_mem_ssbo, pyr_address_format_index2_offset);
  progress |= pyr_lower_explicit_io(pyr, pyr_var_mem_global, pyr_address_format_global64);

  if (stage == ZUNA_SHADER_COMPUTE) {
    // Shared variables need sizes and offsets before their derefs can become offsets. This step
    // also settles shared_size, which the zeroing below depends on.
    progress |= pyr_lower_vars_to_explicit_types(pyr, pyr_var_mem_shared, shared_type_info);
    progress |= pyr_lower_explicit_io(pyr, pyr_var_mem_shared, pyr_address_format_offset32);
    // The size is rounded up because memory is cleared 16 bytes at a time: 20 bytes become 32.
    if (pyr->info.zero_initialize_shared_memory && pyr->info.shared_size)
      progress |= pyr_zero_initialize_shared_memory(pyr, (pyr->info.shared_size + 15) & ~15u, 16);
    pyr_lower_compute_system_values_options cs = {};
    cs.flags = 2;
    progress |= pyr_lower_compute_system_values(pyr, &cs);
  }

  // Locations are assigned while the IO variables still exist as such; qsc_pyr_lower_io below
  // turns their accesses into intrinsics.
  pyr_assign_io_var_locations(pyr, pyr_var_shader_in);
  pyr_assign_io_var_locations(pyr, pyr_var_shader_out);
  if (stage == ZUNA_SHADER_VERTEX || stage == ZUNA_SHADER_TESS_EVAL || stage == ZUNA_SHADER_GEOMETRY)
    pyr_shader_gather_xfb_info(pyr);

  pyr_lower_mem_access_bit_sizes_options mem = {};
  mem.callback = qsc_mem_access_size_align;
  mem.modes = pyr_var_mem_push_const;
  mem.cb_data = dev->compiler;
  progress |= pyr_lower_mem_access_bit_sizes(pyr, &mem);
  qsc_pyr_lower_io(pyr);

  // Emulated alpha to coverage follows the driver's run-time enable.
  if (stage == ZUNA_SHADER_FRAGMENT && (key->flags & KO_KEY_CUSTOM_A2C)) {
    pyr_function_impl *entry = pyr_shader_get_entrypoint(pyr);
    // Placed at the very start of the entry point so that the enable is defined ahead of any later
    // use.
    pyr_builder b = pyr_builder_at(pyr_before_cf_list(&entry->body));
    pyr_def *enable = pyr_ine(&b, _pyr_build_load_alpha_to_coverage_enable_qsc(&b), pyr_imm_int(&b, 0));
    progress |= pyr_lower_alpha_to_coverage(pyr, false, enable);
    progress |= ko_pyr_lower_demote_samples(pyr);
  }
  return progress;
}

// Slots of pyr that are already filled skip translation, and slots of shaders that are already
// filled skip creation. Both arrays, and retained if given, must therefore hold null or valid
// pointers on entry. On failure all three are emptied, including shaders that were passed in.
VkResult ko_compile_shaders(ko_device *dev, uint64_t flags, const VkPipelineShaderStageCreateInfo *const *infos,
                            pyr_shader **pyr, const ko_shader_key *keys, const ko_pipeline_layout *layout,
                            const uint8_t digest[32], ko_shader **shaders, char **pyr_text, void *text_ctx,
                            pyr_shader **retained, VkPipelineCreationFeedback *feedback) {
  // Owns the IR translated here until a shader object takes it over, so one free cleans up on
  // either way out.
  void *ctx = ralloc_context(nullptr);
  qsc_shader_key bkey = {};
  ko_shader_info shader_info[KO_STAGE_SLOT_COUNT] = {};
  VkResult result = VK_SUCCESS;
  pyr_shader *present[KO_STAGE_SLOT_COUNT];
  unsigned count = 0;

  for (uint32_t s = 0; s < KO_STAGE_SLOT_COUNT; s++) {
    if (!infos[s] || pyr[s]) continue;
    const int64_t t0 = os_time_get_nano();
    pyr[s] = ko_spirv_to_pyr(dev, ctx, flags, infos[s], &keys[s], zuna_shader_stage(s));
    if (!pyr[s]) {
      zuna_loge("stage %u: the SPIR-V module could not be translated", s);
      result = VK_ERROR_OUT_OF_HOST_MEMORY;
      goto fail;
    }
    feedback[s].flags = VK_PIPELINE_CREATION_FEEDBACK_VALID_BIT;
    feedback[s].duration += uint64_t(os_time_get_nano() - t0);
  }
  // Set before the lowering loop, because the vertex stage's multiview lowering asks the key
  // whether later geometry stages follow.
  if (pyr[KO_STAGE_SLOT_GEOMETRY]) bkey.flags |= QSC_KEY_GEOMETRY_STAGE;

  for (uint32_t s = 0; s < KO_STAGE_SLOT_COUNT; s++) {
    if (!pyr[s]) continue;
    // The text is taken before the driver's lowering, so it shows the IR as translated and cleaned
    // up.
    if (pyr_text) pyr_text[s] = pyr_shader_as_str(pyr[s], text_ctx);
    const int64_t t0 = os_time_get_nano();
    ko_lower_pyr(dev, pyr[s], &keys[s], &bkey, &shader_info[s]);
    feedback[s].duration += uint64_t(os_time_get_nano() - t0);
    // Kept dense and in slot order, so that neighbours in the array are the stages that feed each
    // other.
    present[count++] = pyr[s];
  }

  // Varyings one stage writes and the next never reads go, constants move
  // into the consumer, and the IO bases become dense.
  pyr_opt_varyings_bulk(present, count, true, UINT32_MAX, UINT32_MAX, link_opts, dev->compiler);
  // A lone stage has no neighbour to link with, so its IO bases are renumbered separately.
  if (count == 1) pyr_recompute_io_bases(present[0], pyr_var_shader_in | pyr_var_shader_out);

  // The clones are taken after linking but before the tessellation state is merged. They have no
  // parent context, so they outlive ctx and belong to the caller on success.
  if (retained) {
    for (uint32_t s = 0; s < KO_STAGE_SLOT_COUNT; s++)
      retained[s] = pyr[s] ? pyr_shader_clone(nullptr, pyr[s]) : nullptr;
  }

  // SPIR-V lets either tessellation stage declare the modes, so both declarations are combined in
  // the evaluation shader, from which the key is built.
  if (pyr_shader *tes = pyr[KO_STAGE_SLOT_TESS_EVAL]) {
    if (const pyr_shader *tcs = pyr[KO_STAGE_SLOT_TESS_CTRL]) {
      auto &e = tes->info.tess;
      const auto &c = tcs->info.tess;
      // Zero means undeclared, so the control stage's value only fills a gap; the flags are simply
      // combined.
      if (!e.primitive_mode) e.primitive_mode = c.primitive_mode;
      e.point_mode |= c.point_mode;
      e.ccw |= c.ccw;
      if (!e.spacing) e.spacing = c.spacing;
      if (!pyr[KO_STAGE_SLOT_TESS_CTRL]->info.tess.tcs_vertices_out)
        pyr[KO_STAGE_SLOT_TESS_CTRL]->info.tess.tcs_vertices_out = e.tcs_vertices_out;
    }
    static constexpr uint32_t kMode[4] = {0, 2, 1, 3}; // unspecified, triangles, quads, isolines
    // The IR's numbering differs from the key's: triangles are 1 in the IR and become 2 in the
    // key, and quads the other way round.
    bkey.flags |= kMode[tes->info.tess.primitive_mode & 3] << QSC_KEY_TESS_MODE_SHIFT;
  }

  {
    const auto reads_sysval = [&](uint32_t s) {
      // The set is an array of 32-bit words: a value numbered 40 would be bit 8 of word 1.
      return pyr[s] && (pyr[s]->info.system_values_read[SYSTEM_VALUE_PRIMITIVE_ID / 32] >> (SYSTEM_VALUE_PRIMITIVE_ID % 32) & 1);
    };
    // The fragment stage is tested through its inputs because ko_spirv_to_pyr has already turned
    // its primitive ID from a system value into a varying.
    const bool fs_reads = pyr[KO_STAGE_SLOT_FRAGMENT] &&
                          (pyr[KO_STAGE_SLOT_FRAGMENT]->info.inputs_read & (1ull << VARYING_SLOT_PRIMITIVE_ID));
    // A control shader without a fragment shader sets the bit too, whether or not any stage reads
    // the ID.
    if (reads_sysval(KO_STAGE_SLOT_TESS_EVAL) || reads_sysval(KO_STAGE_SLOT_GEOMETRY) || fs_reads ||
        reads_sysval(KO_STAGE_SLOT_COMPUTE) || (pyr[KO_STAGE_SLOT_TESS_CTRL] && !pyr[KO_STAGE_SLOT_FRAGMENT]))
      bkey.flags |= QSC_KEY_STORE_PRIMITIVE_ID;
  }

  for (uint32_t s = 0; s < KO_STAGE_SLOT_COUNT; s++) {
    // The key is complete only now, which is why creation has a loop of its own after all stages
    // are lowered and linked.
    if (!pyr[s] || shaders[s]) continue;
    uint8_t key_bytes[33];
    memcpy(key_bytes, digest, 32);
    // The digest is the same for all stages, so the slot number is appended to keep their keys
    // apart.
    key_bytes[32] = uint8_t(s);
    const int64_t t0 = os_time_get_nano();
    // The shader object takes the IR; it lives in its own context from here.
    ralloc_steal(nullptr, pyr[s]);
    pyr_shader *ir = pyr[s];
    // Ownership passes to ko_shader_create whatever it returns, so the slot is cleared before the
    // call.
    pyr[s] = nullptr;
    result = ko_shader_create(dev, &shaders[s], ir, &keys[s], &shader_info[s], &bkey, key_bytes, sizeof(key_bytes),
                              layout, pyr_text != nullptr);
    feedback[s].duration += uint64_t(os_time_get_nano() - t0);
    if (result != VK_SUCCESS) goto fail;
  }
  ralloc_free(ctx);
  return VK_SUCCESS;

// Reached from a failed translation as well, before any clone or shader is made here, so each slot
// is tested before it is released.
fail:
  ralloc_free(ctx);
  for (uint32_t s = 0; s < KO_STAGE_SLOT_COUNT; s++) {
    // IR left in ctx was freed just above; clearing the slots keeps the caller from using it.
    pyr[s] = nullptr;
    if (shaders[s]) ko_shader_unref(dev, shaders[s]);
    shaders[s] = nullptr;
    if (retained && retained[s]) ralloc_free(retained[s]);
    if (retained) retained[s] = nullptr;
  }
  return result;
}
