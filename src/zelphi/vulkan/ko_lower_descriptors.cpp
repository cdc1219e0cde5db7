// The driver's descriptor lowering: Vulkan descriptor access becomes the
// back end's bindless resources (an index in 64-byte descriptors inside a
// set), inline uniform blocks and push constants move into the constant
// file, texel and storage buffers are emulated where the GPU's ranges are
// too small, density-map values come from the driver UBO, and accesses
// that cannot fault are marked speculatable.
#include <algorithm>

#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_opt.h"
#include "util/format/u_format.h"
#include "vulkan/runtime/vk_format.h"
#include "vulkan/runtime/vk_pyr_convert_ycbcr.h"
#include "vulkan/runtime/vk_sampler.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_const.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_descriptor_set.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_sampler.h"
#include "zelphi/vulkan/ko_shader.h"
#include "zelphi/vulkan/ko_subsampled.h"

namespace {

// Rewrites shader IR so that resource accesses use handles, constants or addresses the back end
// understands. Texture and image instructions go from variable dereferences to handles in
// build_bindless, while buffer accesses travel as a (set, index, shift) vector that
// lower_resource_index starts and lower_buffer_access turns into a handle. The callbacks share a
// ko_lower_state, which supplies the layout and collects the sets in use. Order matters:
// ko_set_speculate_instr and ko_lower_inline_ubo look for the Vulkan resource intrinsics that
// ko_lower_instr replaces, while the SSBO callbacks after it look for the bindless handles it
// creates.
constexpr uint32_t kAccessNonWriteable = 0x10, kAccessCanReorder = 0x40, kAccessCanSpeculate = 0x1000;

// Gives null when the layout is missing, the set or binding is out of range, or the set has no
// layout. *out is written only on success, so callers may use it only after a non-null result.
const ko_descriptor_set_binding_layout *binding_layout(const ko_pipeline_layout *layout, uint32_t set,
                                                       uint32_t binding, const ko_descriptor_set_layout **out) {
  if (!layout || set >= layout->num_sets) return nullptr;
  const ko_descriptor_set_layout *sl = ko_pipeline_layout_set(layout, set);
  if (!sl || binding >= sl->binding_count) return nullptr;
  if (out) *out = sl;
  return &sl->binding[binding];
}

// In such a layout array_size is only an upper bound for the last binding. A set may hold fewer
// descriptors, so an index below array_size does not prove that the descriptor exists.
bool is_variable_last(const ko_descriptor_set_layout *sl, uint32_t binding) {
  return sl->has_variable_descriptors && binding == sl->binding_count - 1;
}

bool replace(pyr_intrinsic_instr *intr, pyr_def *v) {
  pyr_def_rewrite_uses(&intr->def, v);
  pyr_instr_remove_v(&intr->instr);
  return true;
}

const zp_dev_info &gpu(const ko_lower_state *st) { return *st->dev->physical_device->info; }
bool preamble_consts(const ko_lower_state *st) { return gpu(st).load_shader_consts_via_preamble; }

// ---- build_bindless ----

struct Bindless {
  pyr_def *def;
  bool speculate;
  bool is_slot; // an input-attachment texture slot, not a descriptor handle
};

// Gives the handle for a texture, image or sampler variable and tells whether access through it
// may be speculated. In a combined image sampler, selector picks one of the 64-byte descriptors: 0
// for the texture, 1 for the sampler, 2 for the subsampling data. An input attachment may give a
// texture slot instead, which is_slot marks.
Bindless build_bindless(pyr_builder *b, pyr_deref_instr *deref, uint32_t selector, ko_lower_state *st,
                        bool use_read_only) {
  pyr_variable *var = pyr_deref_instr_get_variable(deref);
  const uint32_t set = var->data.descriptor_set, binding = var->data.binding;
  const ko_descriptor_set_layout *sl = nullptr;
  const ko_descriptor_set_binding_layout *bl = binding_layout(st->layout, set, binding, &sl);
  pyr_def *index = deref->deref_type == pyr_deref_type_array ? deref->arr.index.def : nullptr;
  const uint32_t array_size = bl ? bl->array_size : 1;

  if (bl && bl->type == VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT) {
    const int32_t ia = var->data.input_attachment_index;
    // Bit 0 stands for an attachment without an index and bit n + 1 for index n, so index 2 is
    // looked up at bit 3.
    const uint32_t bit = ia < 0 ? 0 : uint32_t(ia) + 1;
    const bool read_only = use_read_only && st->dynamic_renderpass && (st->read_only_input_attachments >> bit & 1);
    if (!(ko_env.debug & KO_DEBUG_DYNAMIC) && !read_only) {
      // Slots come in pairs. Under dynamic rendering pair 0 is kept for a missing index, so index
      // 1 gives slot 4. Otherwise index 1 gives slot 2, and a missing index shares slot 0 with
      // index 0.
      uint32_t slot = st->dynamic_renderpass ? (ia < 0 ? 0 : 2 * uint32_t(ia) + 2) : 2 * uint32_t(std::max(ia, 0));
      if (b->shader->info.stage == ZUNA_SHADER_FRAGMENT && slot / 2 < 16)
        st->shader->fs.dynamic_input_attachments_used |= uint16_t(1u << (slot / 2));
      // The slots every element may read, marked when they share a word.
      uint32_t elements = glsl_type_is_array(var->type) ? glsl_get_length(var->type) : 1;
      // An array of length 0 takes the size from the layout; with zero elements, last would fall
      // below slot.
      if (!elements) elements = array_size;
      const uint32_t last = slot + 2 * elements - 1;
      // Slot 4 with two elements gives last = 7 and the mask 0xf shifted by 4, which is 0xf0. The
      // shift is done in 64 bits because a range of 32 slots would otherwise shift a 32-bit value
      // by its full width.
      if (slot / 32 == last / 32 && slot / 32 < 4)
        b->shader->info.textures_used[slot / 32] |= uint32_t((uint64_t(1) << (last + 1 - slot)) - 1) << (slot % 32);
      const glsl_type *t = glsl_without_array(var->type);
      // Unsigned results read the second slot of the pair. The marking above already covers both
      // slots, so it stays correct after this step.
      if (glsl_get_sampler_result_type(t) == GLSL_TYPE_UINT) slot += 1;
      pyr_def *v = pyr_imm_int(b, int32_t(slot));
      if (index) v = pyr_iadd(b, v, pyr_imul_imm(b, index, 2));
      return {v, true, true};
    }
  }

  st->shader->active_desc_sets |= uint8_t(1u << set);
  uint32_t offset = bl ? bl->offset / 64 : 0;
  if (bl && bl->type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER) offset += selector;
  pyr_def *idx = pyr_imm_int(b, int32_t(offset));
  // Offsets and strides count 64-byte descriptors. A binding at byte 256 with 128-byte elements
  // gives 4 + 3 * 2 = 10 for element 3. The stride is at least 1, so elements stay distinct even
  // for a size below 64.
  if (index) idx = pyr_iadd(b, idx, pyr_imul_imm(b, index, std::max(bl ? bl->size / 64 : 1, 1u)));
  bool speculate = !glsl_type_is_array(var->type) || !index;
  if (index) {
    // Only a constant index inside a fixed-size binding proves which descriptor is read. A
    // run-time index may depend on a bounds check in the shader, which a speculated access would
    // run ahead of.
    const bool const_in_bounds = pyr_src_is_const(deref->arr.index) && pyr_src_as_uint(deref->arr.index) < array_size;
    speculate = const_in_bounds && !(sl && is_variable_last(sl, binding));
  }
  if (bl && bl->may_be_unwritten && index) speculate = false;
  // The IR's bindless resource carries no access word: whether it may be
  // speculated travels with its users.
  return {_pyr_build_bindless_resource_qsc(b, idx, {.desc_set = set}), speculate, false};
}

// ---- speculation ----

// Whether the resource is a constant-indexed element of a binding that
// always holds a valid descriptor; *in_bounds tells whether the index fits.
bool can_speculate_resource(pyr_src res, const ko_pipeline_layout *layout, bool *in_bounds) {
  *in_bounds = false;
  // Walks back from the access through load_vulkan_descriptor to vulkan_resource_index. Anything
  // else on the way, such as a reindex, ends the search with false, and *in_bounds stays false
  // too.
  pyr_instr *load = pyr_def_instr(res.def);
  if (load->type != pyr_instr_type_intrinsic) return false;
  pyr_intrinsic_instr *ld = pyr_instr_as_intrinsic(load);
  if (ld->intrinsic != pyr_intrinsic_load_vulkan_descriptor) return false;
  pyr_instr *idx_instr = pyr_def_instr(ld->src[0].def);
  if (idx_instr->type != pyr_instr_type_intrinsic) return false;
  pyr_intrinsic_instr *ri = pyr_instr_as_intrinsic(idx_instr);
  if (ri->intrinsic != pyr_intrinsic_vulkan_resource_index || !pyr_src_is_const(ri->src[0])) return false;
  const uint32_t set = uint32_t(pyr_intrinsic_get(ri, PYR_INTRINSIC_DESC_SET));
  const uint32_t binding = uint32_t(pyr_intrinsic_get(ri, PYR_INTRINSIC_BINDING));
  const ko_descriptor_set_layout *sl = nullptr;
  const ko_descriptor_set_binding_layout *bl = binding_layout(layout, set, binding, &sl);
  // Leaves before *in_bounds is set, so a binding of variable count reports even index 0 as not in
  // bounds.
  if (!bl || is_variable_last(sl, binding)) return false;
  *in_bounds = pyr_src_as_uint(ri->src[0]) < bl->array_size;
  // A binding that may be unwritten still reports its index as in bounds; only the answer about
  // speculation turns false.
  return *in_bounds && !bl->may_be_unwritten;
}

// Gives the position of the resource among the sources, or -1 for an operation that is no buffer
// access. Stores have it second because source 0 is the value. Speculation marking, buffer
// lowering and the second-descriptor callback all select their instructions through this table, so
// a new entry affects all three.
int buffer_resource_src(pyr_intrinsic_op op) {
  switch (op) {
  case pyr_intrinsic_get_ssbo_size:
  case pyr_intrinsic_load_ssbo:
  case pyr_intrinsic_load_uav_qsc:
  case pyr_intrinsic_load_ubo:
  case pyr_intrinsic_ssbo_atomic:
  case pyr_intrinsic_ssbo_atomic_swap: return 0;
  case pyr_intrinsic_store_ssbo: return 1;
  default: return -1;
  }
}

bool is_buffer_load(pyr_intrinsic_op op) {
  return op == pyr_intrinsic_get_ssbo_size || op == pyr_intrinsic_load_ssbo || op == pyr_intrinsic_load_uav_qsc ||
         op == pyr_intrinsic_load_ubo;
}

// ---- inline uniform blocks ----

pyr_def *load_from_address(pyr_builder *b, pyr_intrinsic_instr *intr, pyr_def *addr2, pyr_def *offset,
                           uint32_t size_vec4) {
  // The two 32-bit halves become one 64-bit address, and the offset stays in bytes as the UBO load
  // had it. Inline uniform data does not change while the shader runs, which is what permits the
  // reorder and speculate flags.
  pyr_def *addr = pyr_pack_64_2x32(b, addr2);
  pyr_def *v = _pyr_build_load_global_offset(b, intr->def.num_components, intr->def.bit_size, addr, offset,
                                             {.access = kAccessNonWriteable | kAccessCanReorder | kAccessCanSpeculate,
                                              .align_mul = 16});
  (void)size_vec4;
  return v;
}

// ---- texel buffers ----

pyr_def *resbase(pyr_builder *b, pyr_def *handle) {
  pyr_def *r = _pyr_build_resbase_qsc(b, handle);
  pyr_intrinsic_instr *ri = pyr_instr_as_intrinsic(pyr_def_instr(r));
  // The instruction and its definition both carry a component count. They have to agree on 2,
  // since callers read two words.
  ri->num_components = 2;
  r->num_components = 2;
  return r;
}

// ---- dynamic descriptors ----

pyr_def *load_dynamic_set_offset(pyr_builder *b, ko_lower_state *st, uint32_t set) {
  // Fetches at run time where a set's dynamic descriptors begin, for the case where the sizes of
  // earlier sets are not known while compiling. The caller adds it to a descriptor index, so the
  // stored value must count descriptors, not bytes.
  if (preamble_consts(st)) return qsc_load_driver_ubo(b, 1, &st->shader->const_state.dynamic_offsets_ubo, set);
  return _pyr_build_load_const_qsc(b, 1, 32, pyr_imm_int(b, 0),
                                   {.base = int32_t(st->shader->const_state.dynamic_offset_loc + set)});
}

// Builds the (set, index, shift) vector that reindexing and buffer lowering take apart. Null means
// the binding is not in the layout and the intrinsic stays. PYR_LOWER_INSTR_PROGRESS stands for an
// inline uniform block, whose loads ko_lower_inline_ubo handles instead.
pyr_def *lower_resource_index(pyr_builder *b, pyr_intrinsic_instr *intr, ko_lower_state *st) {
  uint32_t set = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_DESC_SET));
  const uint32_t binding = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_BINDING));
  const ko_descriptor_set_binding_layout *bl = binding_layout(st->layout, set, binding, nullptr);
  if (!bl) return nullptr;
  if (bl->type == VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK) return PYR_LOWER_INSTR_PROGRESS;
  st->shader->active_desc_sets |= uint8_t(1u << set);
  // The shift is the base-2 logarithm of the descriptors per element: 64 bytes give 0 and 128
  // bytes give 1. The lower limit of 1 keeps zero away from __builtin_clz, which is undefined for
  // it.
  const uint32_t shift = 31 - __builtin_clz(std::max(bl->size / 64, 1u));
  pyr_def *base;
  // Dynamic descriptors of the sets lie one set after another in the reserved set, so the index
  // has to skip those of lower-numbered sets. With earlier sizes of 128 and 64 bytes and an own
  // offset of 64, the base is (192 + 64) / 64 = 4.
  if (bl->type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC || bl->type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC) {
    const int32_t reserved = st->dev->physical_device->reserved_set_idx;
    uint32_t before = 0;
    bool unknown = false;
    for (uint32_t i = 0; i < set; i++) {
      // A negative size marks a set whose share is unknown at this point. One of them makes the
      // sum useless, and the start is then loaded at run time.
      if (st->shader->dynamic_descriptor_sizes[i] < 0)
        unknown = true;
      else
        before += uint32_t(st->shader->dynamic_descriptor_sizes[i]);
    }
    if (unknown)
      base = pyr_iadd(b, pyr_imm_int(b, int32_t(bl->dynamic_offset_offset / 64)), load_dynamic_set_offset(b, st, set));
    else
      base = pyr_imm_int(b, int32_t((before + bl->dynamic_offset_offset) / 64));
    // The set number changes only here, after the layout lookup, the active-set mark and the sum
    // over lower sets have used the shader's own number.
    set = uint32_t(std::max(reserved, 0));
  } else {
    base = pyr_imm_int(b, int32_t(bl->offset / 64));
  }
  pyr_def *index = pyr_iadd(b, base, pyr_ishl(b, intr->src[0].def, pyr_imm_int(b, int32_t(shift))));
  return pyr_vec3(b, pyr_imm_int(b, int32_t(set)), index, pyr_imm_int(b, int32_t(shift)));
}

// A buffer access whose resource is (set, index, shift) gets a bindless
// resource; a set that is not constant becomes one branch per possible set.
bool lower_buffer_access(pyr_builder *b, pyr_intrinsic_instr *intr, ko_lower_state *st) {
  const int src = buffer_resource_src(intr->intrinsic);
  if (src < 0) return false;
  pyr_def *res = intr->src[src].def;
  // A single component means that the source is already a bindless handle, so an access that was
  // lowered before is not lowered again.
  if (res->num_components == 1) return false;
  if (intr->intrinsic == pyr_intrinsic_load_ubo && !pyr_src_is_const(intr->src[1]) &&
      (st->dev->physical_device->compile_options & KO_COMPILE_ALLOW_OOB_INDIRECT_UBO_LOADS))
    pyr_intrinsic_set(intr, PYR_INTRINSIC_RANGE, 0xffffffff);
  b->cursor = pyr_before_instr(&intr->instr);
  // The set may be a constant hidden behind moves and vector construction. Finding it here gives
  // one direct access instead of a chain of branches.
  pyr_scalar set_s = pyr_scalar_chase_movs({res, 0});
  pyr_def *index = pyr_channel(b, res, 1);
  if (pyr_def_instr(set_s.def)->type == pyr_instr_type_load_const) {
    const uint32_t set = uint32_t(pyr_const_value_as_uint(pyr_src_as_const_value(pyr_src{.def = set_s.def})[set_s.comp], 32));
    pyr_src_rewrite(&intr->src[src], _pyr_build_bindless_resource_qsc(b, index, {.desc_set = set}));
    return true;
  }
  pyr_def *set = pyr_channel(b, res, 0);
  const bool has_def = pyr_intrinsic_infos[intr->intrinsic].has_dest;
  // The undefined value is what the access yields when the run-time set matches none of the
  // branches.
  pyr_def *result = has_def ? pyr_undef(b, intr->def.num_components, intr->def.bit_size) : nullptr;
  const uint32_t max_sets = gpu(st).max_sets;
  for (uint32_t k = 0; k < max_sets; k++) {
    pyr_if *nif = pyr_push_if(b, pyr_ieq(b, set, pyr_imm_int(b, int32_t(k))));
    // The bindless resource takes its set as a fixed property, not as a source, so each possible
    // set needs its own copy of the access. The copies are made from the original, which must
    // therefore stay in place until the loop ends.
    pyr_intrinsic_instr *copy = pyr_instr_as_intrinsic(pyr_instr_clone(b->shader, &intr->instr));
    pyr_def *r = _pyr_build_bindless_resource_qsc(b, index, {.desc_set = k});
    pyr_src_rewrite(&copy->src[src], r);
    pyr_builder_instr_insert(b, &copy->instr);
    pyr_push_else(b, nif);
    pyr_pop_if(b, nif);
    // Each phi joins this branch's value with the chain so far. After two sets the result is
    // phi(copy 1, phi(copy 0, undefined)), so the value of the matching branch comes through.
    if (has_def) result = pyr_if_phi(b, &copy->def, result);
  }
  if (has_def) pyr_def_rewrite_uses(&intr->def, result);
  pyr_instr_remove_v(&intr->instr);
  return true;
}

bool lower_image_deref(pyr_builder *b, pyr_intrinsic_instr *intr, ko_lower_state *st) {
  b->cursor = pyr_before_instr(&intr->instr);
  pyr_deref_instr *deref = pyr_src_as_deref(intr->src[0]);
  Bindless h = build_bindless(b, deref, 0, st, false);
  const pyr_intrinsic_op op = intr->intrinsic;
  // This test uses the dereference forms of the operations, so it has to come before
  // pyr_rewrite_image_intrinsic. The switch further down tests the bindless forms and has to come
  // after it.
  if (h.speculate && (op == pyr_intrinsic_image_deref_load || op == pyr_intrinsic_image_deref_sparse_load))
    pyr_intrinsic_set(intr, PYR_INTRINSIC_ACCESS, pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS) | kAccessCanSpeculate);
  const bool buffer = pyr_intrinsic_get(intr, PYR_INTRINSIC_IMAGE_DIM) == GLSL_SAMPLER_DIM_BUF;
  pyr_rewrite_image_intrinsic(intr, h.def, 1);
  if (!buffer || !(st->dev->physical_device->compile_options & KO_COMPILE_TEXEL_BUFFER_EMULATION)) return true;
  switch (intr->intrinsic) {
  case pyr_intrinsic_bindless_image_atomic:
  case pyr_intrinsic_bindless_image_atomic_swap:
  case pyr_intrinsic_bindless_image_load:
  case pyr_intrinsic_bindless_image_store: {
    // The element index becomes a position in a 3D image. The coordinate source has four
    // components, of which the last is not used here and stays undefined.
    pyr_def *coords = ko_build_texel_buffer_as_image_coords(b, pyr_channel(b, intr->src[1].def, 0), h.def);
    pyr_def *c4 = pyr_vec4(b, pyr_channel(b, coords, 0), pyr_channel(b, coords, 1), pyr_channel(b, coords, 2),
                           pyr_undef(b, 1, 32));
    pyr_src_rewrite(&intr->src[1], c4);
    pyr_intrinsic_set(intr, PYR_INTRINSIC_IMAGE_DIM, GLSL_SAMPLER_DIM_3D);
    return true;
  }
  case pyr_intrinsic_bindless_image_size: {
    pyr_def *size = ko_build_texel_buffer_size(b, h.def, nullptr);
    // Only the first component carries the element count. The zeros fill whatever width the size
    // query asks for.
    pyr_def *c[4] = {size, pyr_imm_int(b, 0), pyr_imm_int(b, 0), pyr_imm_int(b, 0)};
    pyr_def *v = pyr_vec(b, c, intr->def.num_components);
    return replace(intr, v);
  }
  default: return true;
  }
}

bool lower_intrinsic(pyr_builder *b, pyr_intrinsic_instr *intr, ko_lower_state *st) {
  switch (intr->intrinsic) {
  case pyr_intrinsic_image_deref_atomic:
  case pyr_intrinsic_image_deref_atomic_swap:
  case pyr_intrinsic_image_deref_load:
  case pyr_intrinsic_image_deref_samples:
  case pyr_intrinsic_image_deref_size:
  case pyr_intrinsic_image_deref_sparse_load:
  case pyr_intrinsic_image_deref_store: return lower_image_deref(b, intr, st);

  case pyr_intrinsic_load_frag_size_qsc:
  case pyr_intrinsic_load_frag_offset_qsc:
  case pyr_intrinsic_load_gmem_frag_scale_qsc:
  case pyr_intrinsic_load_gmem_frag_offset_qsc: {
    // Without constants loaded by the preamble the intrinsic is left as it is and no progress is
    // reported.
    if (!preamble_consts(st)) return false;
    const uint32_t base = intr->intrinsic == pyr_intrinsic_load_frag_size_qsc       ? 4
                          : intr->intrinsic == pyr_intrinsic_load_frag_offset_qsc   ? 6
                          : intr->intrinsic == pyr_intrinsic_load_gmem_frag_scale_qsc ? 8
                                                                                       : 10;
    b->cursor = pyr_before_instr(&intr->instr);
    // The intrinsics carry no view count: the table is sized for the most
    // views or density-map layers the device reports (six), rounded up.
    constexpr uint32_t kMaxViews = 16;
    pyr_def *v = qsc_load_driver_ubo_indirect(b, 2, &st->shader->const_state.fdm_ubo, base,
                                              pyr_imul_imm(b, intr->src[0].def, 2), 2 * kMaxViews);
    return replace(intr, v);
  }
  case pyr_intrinsic_load_frag_invocation_count:
  case pyr_intrinsic_load_alpha_to_coverage_enable_qsc: {
    if (!preamble_consts(st)) return false;
    b->cursor = pyr_before_instr(&intr->instr);
    pyr_def *v = qsc_load_driver_ubo(b, 1, &st->shader->const_state.fdm_ubo,
                                     intr->intrinsic == pyr_intrinsic_load_frag_invocation_count ? 0 : 1);
    return replace(intr, v);
  }
  case pyr_intrinsic_load_push_constant: {
    b->cursor = pyr_before_instr(&intr->instr);
    const qsc_compiler *c = st->dev->compiler;
    const uint32_t pc_size = st->layout ? st->layout->push_constant_size : 0;
    // The constant file is addressed in dwords, push constants in bytes.
    int32_t base = int32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_BASE)) / 4;
    // A vec4 is 16 bytes or 4 dwords, hence the two factors. Push constants that fit the shared
    // area are read from there; larger ones are read from their own region, which begins at
    // lo_dwords and not at 0. Byte 32 with region start 10 and lo_dwords 4 gives 8 + 40 - 4 =
    // dword 44.
    if (pc_size && pc_size <= 16 * c->shared_consts_vec4)
      base += 4 * c->shared_consts_start;
    else
      base += 4 * int32_t(st->const_regions->region[QSC_CONST_PUSH_CONSTS].start) -
              int32_t(st->shader->const_state.push_consts.lo_dwords);
    pyr_def *v = _pyr_build_load_const_qsc(b, intr->def.num_components, intr->def.bit_size,
                                           pyr_ushr_imm(b, intr->src[0].def, 2), {.base = base});
    return replace(intr, v);
  }
  case pyr_intrinsic_load_vulkan_descriptor: {
    b->cursor = pyr_before_instr(&intr->instr);
    pyr_def *s = intr->src[0].def;
    // Keeps the set and the index. The shift is needed only for reindexing, so its place is filled
    // with 0 to hold the vector at three components.
    pyr_def *v = pyr_vec3(b, pyr_channel(b, s, 0), pyr_channel(b, s, 1), pyr_imm_int(b, 0));
    return replace(intr, v);
  }
  case pyr_intrinsic_vulkan_resource_index: {
    b->cursor = pyr_before_instr(&intr->instr);
    pyr_def *v = lower_resource_index(b, intr, st);
    if (!v) return false;
    // The marker is no real definition and must be caught before replace could hand it to users.
    if (v == PYR_LOWER_INSTR_PROGRESS) return true;
    return replace(intr, v);
  }
  case pyr_intrinsic_vulkan_resource_reindex: {
    b->cursor = pyr_before_instr(&intr->instr);
    pyr_def *s = intr->src[0].def;
    pyr_def *z = pyr_channel(b, s, 2);
    // The shift travels in the third component so that this step needs no layout. Index 6 with
    // shift 1, moved on by 2 elements, becomes 6 + (2 << 1) = 10.
    pyr_def *v = pyr_vec3(b, pyr_channel(b, s, 0),
                          pyr_iadd(b, pyr_channel(b, s, 1), pyr_ishl(b, intr->src[1].def, z)), z);
    return replace(intr, v);
  }
  default:
    if (buffer_resource_src(intr->intrinsic) >= 0) return lower_buffer_access(b, intr, st);
    return false;
  }
}

// ---- textures ----

bool lower_tex_impl(pyr_builder *b, pyr_tex_instr *tex, ko_lower_state *st, bool second) {
  bool speculate = true;
  const int si = pyr_tex_instr_src_index(tex, second ? pyr_tex_src_sampler_2_deref : pyr_tex_src_sampler_deref);
  if (si >= 0) {
    Bindless h = build_bindless(b, pyr_src_as_deref(tex->src[si].src), 1, st, true);
    speculate &= h.speculate;
    pyr_src_rewrite(&tex->src[si].src, h.def);
    tex->src[si].src_type = second ? pyr_tex_src_ref_sampler_handle : pyr_tex_src_sampler_handle;
  }
  const int ti = pyr_tex_instr_src_index(tex, second ? pyr_tex_src_texture_2_deref : pyr_tex_src_texture_deref);
  pyr_def *handle = nullptr;
  if (ti >= 0) {
    Bindless h = build_bindless(b, pyr_src_as_deref(tex->src[ti].src), 0, st, true);
    speculate &= h.speculate;
    pyr_src_rewrite(&tex->src[ti].src, h.def);
    // An input-attachment slot goes in as a texture offset, not as a handle. It also stays out of
    // the texel-buffer emulation below, which has to read a descriptor.
    tex->src[ti].src_type = h.is_slot             ? pyr_tex_src_texture_offset
                            : second              ? pyr_tex_src_texture_2_handle
                                                  : pyr_tex_src_texture_handle;
    if (!h.is_slot) handle = h.def;
  }
  if (handle && tex->sampler_dim == GLSL_SAMPLER_DIM_BUF &&
      (st->dev->physical_device->compile_options & KO_COMPILE_TEXEL_BUFFER_EMULATION)) {
    if (tex->op == pyr_texop_txs) {
      b->cursor = pyr_after_instr(&tex->instr);
      pyr_def *size = ko_build_texel_buffer_size(b, handle, nullptr);
      pyr_def_rewrite_uses_after_instr(&tex->def, size, pyr_def_instr(size));
    } else if (tex->op == pyr_texop_txf) {
      const int ci = pyr_tex_instr_src_index(tex, pyr_tex_src_coord);
      if (ci >= 0) {
        // The fetch turns into one on a 3D image, so the coordinate, its component count and the
        // sampler dimension have to change together.
        pyr_def *c = ko_build_texel_buffer_as_image_coords(b, pyr_channel(b, tex->src[ci].src.def, 0), handle);
        pyr_src_rewrite(&tex->src[ci].src, c);
        tex->coord_components = 3;
        tex->sampler_dim = GLSL_SAMPLER_DIM_3D;
      }
    }
  }
  if (!speculate) tex->can_speculate = false;
  return true;
}

// The raw channels the instruction samples become RGB after it; every
// channel takes the depth of the format's last channel.
void convert_ycbcr(pyr_builder *b, pyr_tex_instr *tex, const vk_ycbcr_conversion_state &conv) {
  const util_format_description_record *desc =
      util_format_description(vk_format_to_pipe_format(VkFormat(conv.format)));
  uint32_t bits = 8;
  // Searches from the last channel and skips void ones, so a format whose fourth channel is
  // padding takes the size of the third. The default of 8 bits remains if no channel holds data.
  for (int c = 3; c >= 0; c--)
    if (desc->channel[c].kind != UTIL_FORMAT_TYPE_VOID) {
      bits = desc->channel[c].size;
      break;
    }
  const uint32_t bpcs[3] = {bits, bits, bits};
  // The caller goes on inserting code before the instruction, so the position has to be put back
  // after the conversion is built behind it.
  const pyr_cursor saved = b->cursor;
  b->cursor = pyr_after_instr(&tex->instr);
  pyr_def *rgb = pyr_convert_ycbcr_to_rgb(b, conv.ycbcr_model, conv.ycbcr_range, &tex->def, bpcs);
  // The conversion itself reads the texture result. Replacing only the uses after it keeps the
  // conversion from becoming its own input.
  pyr_def_rewrite_uses_after_instr(&tex->def, rgb, pyr_def_instr(rgb));
  b->cursor = saved;
}

bool lower_tex(pyr_builder *b, pyr_tex_instr *tex, ko_lower_state *st) {
  // Starts from true; the steps below clear it when a descriptor they use is not known to be
  // present.
  tex->can_speculate = true;
  b->cursor = pyr_before_instr(&tex->instr);
  // These operations take two images. They return here, without the colour conversion and
  // coordinate mapping below.
  if (tex->op == pyr_texop_sample_weighted_qcom || tex->op == pyr_texop_block_match_sad_qcom ||
      tex->op == pyr_texop_block_match_ssd_qcom) {
    lower_tex_impl(b, tex, st, false);
    return lower_tex_impl(b, tex, st, true);
  }
  const int ti = pyr_tex_instr_src_index(tex, pyr_tex_src_texture_deref);
  // The work in this block needs the variable behind the texture, so it must be done before
  // lower_tex_impl replaces the dereference. Size, level-of-detail and level-count queries return
  // no texel and skip it.
  if (ti >= 0 && tex->op != pyr_texop_txs && tex->op != pyr_texop_lod && tex->op != pyr_texop_query_levels) {
    pyr_deref_instr *deref = pyr_src_as_deref(tex->src[ti].src);
    pyr_variable *var = pyr_deref_instr_get_variable(deref);
    const ko_descriptor_set_layout *sl = nullptr;
    const ko_descriptor_set_binding_layout *bl =
        binding_layout(st->layout, var->data.descriptor_set, var->data.binding, &sl);
    bool constant = true;
    uint32_t element = 0;
    if (deref->deref_type == pyr_deref_type_array) {
      constant = pyr_src_is_const(deref->arr.index);
      // The limit keeps an out-of-range constant index within the layout's per-element sampler
      // arrays: index 9 in an array of 4 reads entry 3.
      if (constant && bl) element = std::min<uint32_t>(uint32_t(pyr_src_as_uint(deref->arr.index)), bl->array_size - 1);
    }
    // The conversion is compiled into the shader, so it needs an element known at this point. A
    // run-time index gets neither conversion nor coordinate mapping.
    const vk_ycbcr_conversion_state *ycbcr = bl && constant ? ko_ycbcr_samplers(sl, bl) : nullptr;
    if (ycbcr && ycbcr[element].ycbcr_model != VK_SAMPLER_YCBCR_MODEL_CONVERSION_RGB_IDENTITY &&
        vk_format_get_ycbcr_info(VkFormat(ycbcr[element].format)))
      convert_ycbcr(b, tex, ycbcr[element]);
    const ko_sampler *samplers = bl && constant ? ko_immutable_samplers(sl, bl) : nullptr;
    if (samplers && (samplers[element].vk.create_flags & VK_SAMPLER_CREATE_SUBSAMPLED_BIT_EXT) &&
        (tex->op == pyr_texop_tex || tex->op == pyr_texop_txl)) {
      const int ci = pyr_tex_instr_src_index(tex, pyr_tex_src_coord);
      if (ci >= 0) {
        Bindless meta = build_bindless(b, deref, 2, st, true);
        pyr_def *coord = tex->src[ci].src.def;
        // The limit is 32767 / 32768, about 0.99997, so a coordinate of 1.0 is still mapped from
        // just inside the image.
        const float hi = 0x7fff / float(0x8000);
        pyr_def *xy = pyr_fmin(b, pyr_fmax(b, pyr_trim_vector(b, coord, 2), pyr_imm_float(b, 0.0f)),
                               pyr_imm_float(b, hi));
        // An array layer in the third component is passed through unclamped, as it is not a
        // normalised position.
        pyr_def *in = tex->is_array ? pyr_vec3(b, pyr_channel(b, xy, 0), pyr_channel(b, xy, 1), pyr_channel(b, coord, 2))
                                    : xy;
        pyr_def *mapped = ko_get_subsampled_coordinates(b, in, meta.def, meta.speculate);
        pyr_def *mx = pyr_channel(b, mapped, 0), *my = pyr_channel(b, mapped, 1);
        const uint32_t modes[2] = {samplers[element].vk.address_mode_u, samplers[element].vk.address_mode_v};
        pyr_def *out[2] = {mx, my};
        for (int c = 0; c < 2; c++) {
          if (modes[c] != VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER) continue;
          pyr_def *orig = pyr_channel(b, coord, c);
          // The clamping above would hide that a coordinate lies outside the image. Under
          // clamp-to-border an original outside 0 to 1 is put back, so 1.2 still reaches the
          // border, while 0.5 uses the mapped value.
          out[c] = pyr_bcsel(b, pyr_fneu(b, pyr_fsat(b, orig), orig), orig, out[c]);
        }
        pyr_def *nc = tex->is_array ? pyr_vec3(b, out[0], out[1], pyr_channel(b, coord, 2)) : pyr_vec2(b, out[0], out[1]);
        pyr_src_rewrite(&tex->src[ci].src, nc);
        // The mapping reads one more descriptor, so that descriptor has to allow speculation as
        // well.
        if (!meta.speculate) tex->can_speculate = false;
      }
    }
  }
  return lower_tex_impl(b, tex, st, false);
}

} // namespace

// Reads the element count from the two words of the descriptor behind handle. A caller that also
// needs the starting element passes element_offset; null skips it.
pyr_def *ko_build_texel_buffer_size(pyr_builder *b, pyr_def *handle, pyr_def **element_offset) {
  pyr_def *words = resbase(b, handle);
  pyr_def *w0 = pyr_channel(b, words, 0), *w1 = pyr_channel(b, words, 1);
  // The offset is the part of the second word from bit 10 up, shifted arithmetically and so taken
  // as signed.
  if (element_offset) *element_offset = pyr_ishr(b, w1, pyr_imm_int(b, 10));
  // Shifting the second word left by 20 moves its offset bits from bit 10 to bit 30 and above. The
  // 29-bit mask removes them and leaves the count.
  return pyr_iand_imm(b, pyr_ior(b, pyr_ishr(b, w0, pyr_imm_int(b, 6)), pyr_ishl(b, w1, pyr_imm_int(b, 20))), 0x1fffffff);
}

// Splits a linear element index into x (14 bits), y (14 bits) and layer (the rest), after adding
// the buffer's starting element. With no offset, index 40000 becomes x = 7232, y = 2, layer 0,
// since 2 * 16384 + 7232 = 40000.
pyr_def *ko_build_texel_buffer_as_image_coords(pyr_builder *b, pyr_def *index, pyr_def *handle) {
  pyr_def *elem_offset;
  pyr_def *count = ko_build_texel_buffer_size(b, handle, &elem_offset);
  pyr_def *i = pyr_iadd(b, index, elem_offset);
  // The bounds test uses the index before the offset is added, because the count is relative to
  // the buffer's start. An index at or past the count is sent to layer 255.
  pyr_def *layer = pyr_bcsel(b, pyr_ige(b, index, count), pyr_imm_int(b, 255), pyr_ushr_imm(b, i, 28));
  return pyr_vec3(b, pyr_iand_imm(b, i, 0x3fff), pyr_iand_imm(b, pyr_ushr_imm(b, i, 14), 0x3fff), layer);
}

// Replaces UBO loads from inline uniform blocks. The data comes either from the constant file or
// from memory, through an address that the driver UBO or the constant file supplies. Loads whose
// binding cannot be traced, or that belong to another descriptor type, are left alone.
bool ko_lower_inline_ubo(pyr_builder *b, pyr_intrinsic_instr *intr, void *data) {
  auto *st = static_cast<ko_lower_state *>(data);
  if (intr->intrinsic != pyr_intrinsic_load_ubo) return false;
  pyr_binding binding = pyr_chase_binding(intr->src[0]);
  if (!binding.success) return false;
  const ko_descriptor_set_binding_layout *bl = binding_layout(st->layout, binding.desc_set, binding.binding, nullptr);
  if (!bl || bl->type != VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK) return false;
  b->cursor = pyr_before_instr(&intr->instr);
  const ko_const_state &cs = st->shader->const_state;
  const ko_inline_ubo *ubo = nullptr;
  uint32_t entry = 0;
  // A block is recognised by its set and its byte offset in that set. The position in the list is
  // kept because the driver UBO stores the addresses in the same order.
  for (uint32_t i = 0; i < cs.num_inline_ubos; i++)
    if (cs.ubos[i].set == binding.desc_set && cs.ubos[i].offset == bl->offset) {
      ubo = &cs.ubos[i];
      entry = i;
      break;
    }
  pyr_def *v;
  if (!ubo) {
    // A block with no entry in the shader's list has no data to read from, so its load yields an
    // undefined value.
    v = pyr_undef(b, intr->def.num_components, intr->def.bit_size);
  } else if (gpu(st).load_inline_uniforms_via_preamble_ldgk) {
    // Each address takes two dwords, so entry 3 is read from dword 6.
    pyr_def *addr = qsc_load_driver_ubo(b, 2, &st->shader->const_state.inline_addrs_ubo, 2 * entry);
    v = load_from_address(b, intr, addr, intr->src[1].def, ubo->size_vec4);
  } else if (!ubo->push_address) {
    // The block's data lies in the constant file, addressed in dwords. With const_offset_vec4 = 10
    // and a byte offset of 20 the load reads dword 40 + 5 = 45.
    v = _pyr_build_load_const_qsc(b, intr->def.num_components, intr->def.bit_size, pyr_ushr_imm(b, intr->src[1].def, 2),
                                  {.base = int32_t(ubo->const_offset_vec4 * 4)});
  } else {
    // Here the constant file holds only the block's 64-bit address, and the data is fetched
    // through it.
    pyr_def *addr = _pyr_build_load_const_qsc(b, 2, 32, pyr_imm_int(b, 0), {.base = int32_t(ubo->const_offset_vec4 * 4)});
    v = load_from_address(b, intr, addr, intr->src[1].def, ubo->size_vec4);
  }
  return replace(intr, v);
}

bool ko_set_speculate_instr(pyr_builder *, pyr_instr *instr, void *data) {
  auto *st = static_cast<ko_lower_state *>(data);
  if (instr->type != pyr_instr_type_intrinsic) return false;
  pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
  const int src = buffer_resource_src(intr->intrinsic);
  if (src < 0) return false;
  bool in_bounds;
  const bool speculate = can_speculate_resource(intr->src[src], st->layout, &in_bounds);
  // Leaves the bounds result on the instruction for a later reader. It is stored for stores and
  // atomics too, although only loads may gain the speculate flag below.
  instr->pass_flags = in_bounds;
  if (speculate && is_buffer_load(intr->intrinsic) && intr->intrinsic != pyr_intrinsic_get_ssbo_size)
    pyr_intrinsic_set(intr, PYR_INTRINSIC_ACCESS, pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS) | kAccessCanSpeculate);
  return true;
}

bool ko_lower_instr(pyr_builder *b, pyr_instr *instr, void *data) {
  auto *st = static_cast<ko_lower_state *>(data);
  if (instr->type == pyr_instr_type_tex) return lower_tex(b, pyr_instr_as_tex(instr), st);
  if (instr->type == pyr_instr_type_intrinsic) return lower_intrinsic(b, pyr_instr_as_intrinsic(instr), st);
  return false;
}

// Moves selected accesses to the second descriptor of a storage buffer. It needs the handle
// already built, so sources other than a bindless resource are passed over. The two conditions
// cover reorderable loads wider than 16 bits on GPUs with 16-bit storage but no isam_v, and 8-bit
// loads and stores where 8-bit storage exists.
bool ko_lower_ssbo_descriptor_instr(pyr_builder *b, pyr_intrinsic_instr *intr, void *data) {
  auto *st = static_cast<ko_lower_state *>(data);
  const int src = buffer_resource_src(intr->intrinsic);
  if (src < 0 || intr->intrinsic == pyr_intrinsic_load_ubo) return false;
  const zp_dev_info &info = gpu(st);
  bool second = false;
  if (info.storage_16bit && !info.has_isam_v && intr->intrinsic == pyr_intrinsic_load_ssbo &&
      (pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS) & kAccessCanReorder) && intr->def.bit_size > 16)
    second = true;
  if (info.storage_8bit && ((intr->intrinsic == pyr_intrinsic_load_ssbo && intr->def.bit_size == 8) ||
                            (intr->intrinsic == pyr_intrinsic_store_ssbo && intr->src[0].def->bit_size == 8)))
    second = true;
  if (!second) return false;
  pyr_instr *ri = pyr_def_instr(intr->src[src].def);
  if (ri->type != pyr_instr_type_intrinsic) return false;
  pyr_intrinsic_instr *res = pyr_instr_as_intrinsic(ri);
  if (res->intrinsic != pyr_intrinsic_bindless_resource_qsc) return false;
  b->cursor = pyr_before_instr(&intr->instr);
  // The second descriptor directly follows the first, so the index grows by one while the set
  // stays the same. Running this twice on one access would step past the pair.
  pyr_def *r = _pyr_build_bindless_resource_qsc(b, pyr_iadd_imm(b, res->src[0].def, 1),
                                                {.desc_set = uint32_t(pyr_intrinsic_get(res, PYR_INTRINSIC_DESC_SET))});
  pyr_src_rewrite(&intr->src[src], r);
  return true;
}

// Answers buffer size queries from the descriptor words, and turns load_ssbo_address into a read
// of the buffer's address from descriptor memory. The address form needs a bindless handle as its
// source, because the set and the index are taken from it.
bool ko_lower_ssbo_address_size(pyr_builder *b, pyr_intrinsic_instr *intr, void *data) {
  auto *st = static_cast<ko_lower_state *>(data);
  if (intr->intrinsic == pyr_intrinsic_get_ssbo_size) {
    b->cursor = pyr_before_instr(&intr->instr);
    pyr_def *w = resbase(b, intr->src[0].def);
    pyr_def *v = pyr_ior(b, pyr_ishr(b, pyr_channel(b, w, 0), pyr_imm_int(b, 6)), pyr_ishl(b, pyr_channel(b, w, 1), pyr_imm_int(b, 20)));
    return replace(intr, v);
  }
  if (intr->intrinsic != pyr_intrinsic_load_ssbo_address) return false;
  pyr_instr *ri = pyr_def_instr(intr->src[0].def);
  if (ri->type != pyr_instr_type_intrinsic) return false;
  pyr_intrinsic_instr *res = pyr_instr_as_intrinsic(ri);
  if (res->intrinsic != pyr_intrinsic_bindless_resource_qsc) return false;
  const uint32_t set = uint32_t(pyr_intrinsic_get(res, PYR_INTRINSIC_DESC_SET));
  b->cursor = pyr_before_instr(&intr->instr);
  pyr_def *base;
  // Each set's base address takes two dwords. Set 3 is found 6 dwords into the driver UBO, or 6
  // dwords past the bindless base in the constant file.
  if (preamble_consts(st))
    base = qsc_load_driver_ubo(b, 2, &st->shader->const_state.ssbo_base_ubo, set * 2);
  else
    base = _pyr_build_load_const_qsc(b, 2, 32, pyr_imm_int(b, 0),
                                     {.base = int32_t(set * 2 + 4 * st->shader->const_state.bindless_base.offset_vec4)});
  // The address is read from byte 44 of the 64-byte descriptor, so index 3 gives 3 * 64 + 44 = 236
  // bytes from the set's base.
  pyr_def *desc_off = pyr_iadd_imm(b, pyr_imul_imm(b, res->src[0].def, 64), 44);
  pyr_def *addr2 = _pyr_build_load_global_offset(b, 2, 32, pyr_pack_64_2x32(b, base), desc_off,
                                                 {.access = 0x1050, .align_mul = 4});
  pyr_def *addr = pyr_pack_64_2x32(b, addr2);
  pyr_def *offset = intr->src[1].def;
  // Each user reads the buffer address plus the offset the lowering gave.
  pyr_foreach_use_including_if_safe(use, &intr->def) {
    pyr_instr *user = pyr_src_parent_instr(use);
    if (!user) continue; // a 64-bit address is no branch condition
    if (user->type == pyr_instr_type_intrinsic) {
      pyr_intrinsic_instr *u = pyr_instr_as_intrinsic(user);
      // Global loads and stores can carry the offset separately, so they are rebuilt in that form
      // with their own access flags and an alignment of one component: 4 bytes for 32-bit data.
      if (u->intrinsic == pyr_intrinsic_load_global) {
        b->cursor = pyr_before_instr(user);
        pyr_def *v = _pyr_build_load_global_offset(b, u->def.num_components, u->def.bit_size, addr, offset,
                                                   {.access = uint32_t(pyr_intrinsic_get(u, PYR_INTRINSIC_ACCESS)),
                                                    .align_mul = uint32_t(u->def.bit_size / 8)});
        pyr_def_rewrite_uses(&u->def, v);
        pyr_instr_remove_v(user);
        continue;
      }
      if (u->intrinsic == pyr_intrinsic_store_global) {
        b->cursor = pyr_before_instr(user);
        pyr_def *val = u->src[0].def;
        _pyr_build_store_global_offset(b, val, addr, offset,
                                       {.write_mask = pyr_component_mask(val->num_components),
                                        .access = uint32_t(pyr_intrinsic_get(u, PYR_INTRINSIC_ACCESS)),
                                        .align_mul = uint32_t(val->bit_size / 8)});
        pyr_instr_remove_v(user);
        continue;
      }
    }
    b->cursor = pyr_before_instr(user);
    // Other users need one complete address, so the offset is widened without sign and added in
    // front of each of them.
    pyr_src_rewrite(use, pyr_iadd(b, addr, pyr_u2u64(b, offset)));
  }
  // Removal has to wait until the loop has moved every user to the new address.
  pyr_instr_remove_v(&intr->instr);
  return true;
}
