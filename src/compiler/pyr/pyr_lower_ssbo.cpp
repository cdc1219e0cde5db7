// Storage-buffer intrinsics to global-memory accesses at the buffer's
// address, optionally only for large buffers and under a bounds check.
#include "compiler/pyr/pyr_explicit_io.h"
#include "compiler/pyr/pyr_io.h"

namespace {

// The byte offset of the access, with offset_shift applied.
pyr_def *byte_offset(pyr_builder *b, pyr_intrinsic_instr *intr)
{
  pyr_def *offset = pyr_get_io_offset_src(intr)->def;
  // The shift scales the offset into bytes: an offset of 3 with a shift of 2 becomes 12.
  unsigned shift = unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_OFFSET_SHIFT));
  return shift ? pyr_ishl(b, offset, pyr_imm_int(b, int32_t(shift))) : offset;
}

// With native_offset the address intrinsic takes the offset itself. Otherwise it yields the
// buffer's base at offset 0 and the offset is added in 64 bits, zero-extended so that 0x80000000
// moves forward and not back.
pyr_def *calc_address(pyr_builder *b, pyr_intrinsic_instr *intr, const pyr_lower_ssbo_options &o)
{
  pyr_def *offset = byte_offset(b, intr);
  pyr_def *index = pyr_get_io_index_src(intr)->def;
  if (o.native_offset)
    return _pyr_build_load_ssbo_address(b, index, offset);
  pyr_def *base = _pyr_build_load_ssbo_address(b, index, pyr_imm_int(b, 0));
  return pyr_iadd(b, base, offset->bit_size == 64 ? offset : pyr_u2u64(b, offset));
}

// Emits the global counterpart at the cursor and returns its result, or null for a store. The
// default case is the atomic swap, because lower() lets no other operation through.
pyr_def *global_access(pyr_builder *b, pyr_intrinsic_instr *intr, const pyr_lower_ssbo_options &o)
{
  pyr_def *addr = calc_address(b, intr, o);
  switch (intr->intrinsic) {
  case pyr_intrinsic_load_ssbo: {
    unsigned mul = unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_ALIGN_MUL));
    // An alignment of 0 counts as not given and falls back to the component size, 4 bytes for
    // 32-bit data.
    return _pyr_build_load_global(b, intr->def.num_components, intr->def.bit_size, addr,
                                  {.align_mul = mul ? mul : intr->def.bit_size / 8u,
                                   .align_offset = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_ALIGN_OFFSET))});
  }
  case pyr_intrinsic_store_ssbo: {
    pyr_def *value = intr->src[0].def;
    unsigned mul = unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_ALIGN_MUL));
    uint32_t wm = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_WRITE_MASK));
    _pyr_build_store_global(b, value, addr,
                            {.write_mask = wm ? wm : pyr_component_mask(value->num_components),
                             .align_mul = mul ? mul : value->bit_size / 8u,
                             .align_offset = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_ALIGN_OFFSET))});
    return nullptr;
  }
  case pyr_intrinsic_ssbo_atomic:
    return _pyr_build_global_atomic(b, intr->def.bit_size, addr, pyr_get_io_data_src(intr)->def,
                                    {.atomic_op = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_ATOMIC_OP))});
  default:
    return _pyr_build_global_atomic_swap(b, intr->def.bit_size, addr, intr->src[2].def, intr->src[3].def,
                                         {.atomic_op = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_ATOMIC_OP))});
  }
}

// A store has no result, so its size comes from the value it writes. Three 32-bit components give
// 12 bytes.
unsigned access_bytes(const pyr_intrinsic_instr *intr)
{
  const pyr_def *d = intr->intrinsic == pyr_intrinsic_store_ssbo ? intr->src[0].def : &intr->def;
  return d->num_components * d->bit_size / 8;
}

// Builds up to two nested ifs around the global access, the size threshold outside and the bounds
// check inside. They are closed in reverse order, and each merges its two results with a phi
// straight after its pop.
bool lower(pyr_builder *b, pyr_intrinsic_instr *intr, const pyr_lower_ssbo_options &o)
{
  switch (intr->intrinsic) {
  case pyr_intrinsic_load_ssbo:
    if (o.native_loads)
      return false;
    break;
  case pyr_intrinsic_store_ssbo:
  case pyr_intrinsic_ssbo_atomic:
  case pyr_intrinsic_ssbo_atomic_swap: break;
  default: return false;
  }
  b->cursor = pyr_before_instr(&intr->instr);
  const bool has_result = intr->intrinsic != pyr_intrinsic_store_ssbo;
  pyr_def *index = pyr_get_io_index_src(intr)->def;
  struct pyr_if *threshold_if = nullptr, *bounds_if = nullptr;
  // Buffers of at least the threshold take the global path and smaller ones keep the original
  // operation in the else branch. A threshold of 0 leaves the test out.
  if (o.global_size_threshold) {
    pyr_def *size = _pyr_build_get_ssbo_size(b, index);
    threshold_if = pyr_push_if(b, pyr_uge(b, size, pyr_imm_int(b, int32_t(o.global_size_threshold))));
  }
  if (o.bounds_check) {
    pyr_def *size = _pyr_build_get_ssbo_size(b, index);
    pyr_def *offset = byte_offset(b, intr);
    unsigned bytes = access_bytes(intr);
    // In bounds only when the last byte does not wrap past the offset.
    pyr_def *in = bytes > 1 ? nullptr : pyr_ult(b, offset, size);
    if (!in) {
      // With 4 bytes at offset 12 of a 16-byte buffer the last byte is 15 and passes; at 13 it is
      // 16 and fails. Offset 0xfffffffe wraps to 1, which is below the size, so the first
      // comparison is needed to reject it.
      pyr_def *last = pyr_iadd_imm(b, offset, bytes - 1);
      in = pyr_iand(b, pyr_uge(b, last, offset), pyr_ult(b, last, size));
    }
    bounds_if = pyr_push_if(b, in);
  }
  pyr_def *result = global_access(b, intr, o);
  if (bounds_if) {
    pyr_push_else(b, bounds_if);
    // An out-of-bounds load or atomic yields zero, and a store is skipped. The constant is built
    // inside the else branch because the phi takes it from there.
    pyr_def *zero = has_result ? pyr_imm_zero(b, intr->def.num_components, intr->def.bit_size) : nullptr;
    pyr_pop_if(b, bounds_if);
    if (has_result)
      result = pyr_if_phi(b, result, zero);
  }
  if (threshold_if) {
    pyr_push_else(b, threshold_if);
    // The clone stands in for the original, which is removed below whichever branches were built.
    pyr_instr *copy = pyr_instr_clone(b->shader, &intr->instr);
    pyr_builder_instr_insert(b, copy);
    pyr_pop_if(b, threshold_if);
    if (has_result)
      result = pyr_if_phi(b, result, &pyr_instr_as_intrinsic(copy)->def);
  }
  if (has_result)
    pyr_def_rewrite_uses(&intr->def, result);
  pyr_instr_remove_v(&intr->instr);
  return true;
}

} // namespace

bool pyr_lower_ssbo(pyr_shader *shader, const pyr_lower_ssbo_options *options)
{
  const pyr_lower_ssbo_options o = options ? *options : pyr_lower_ssbo_options{};
  bool progress = false;
  pyr_foreach_function_impl(impl, shader) {
    pyr_builder b = pyr_builder_create(impl);
    bool changed = false;
    pyr_foreach_block_safe(block, impl) {
      pyr_foreach_instr_safe(instr, block) {
        if (instr->type == pyr_instr_type_intrinsic)
          changed |= lower(&b, pyr_instr_as_intrinsic(instr), o);
      }
    }
    progress |= changed;
    pyr_progress(changed, impl, pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca);
  }
  return progress;
}
