// Deref-based memory accesses of chosen modes to address arithmetic in one
// explicit address format and explicit intrinsics; the derefs themselves
// become the addresses they denote.
#include <bit>

#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_explicit_io.h"

namespace {

// Bodies are walked from the last instruction to the first, so a memory access is rewritten while
// the deref it reads still exists, and the deref is turned into an address afterwards. An access
// gets its address and an optional offset shift from build_addr, then goes to a load, store or
// atomic builder that is handed the same shift. Array lengths, mode checks and mesh launches take
// their own routes. A chain of derefs dissolves link by link: a link's users are pointed at
// arithmetic on its parent's value, and that value is replaced in turn when the walk reaches the
// parent.
unsigned scalar_size(const glsl_type *type)
{
  // A bool counts as 4 bytes whatever width its base type reports. Arrays and matrices are peeled
  // off first, so a matrix of 16-bit floats gives 2.
  const glsl_base_type base = glsl_get_base_type(glsl_without_array_or_matrix(type));
  return base == GLSL_TYPE_BOOL ? 4 : glsl_base_type_get_bit_size(base) / 8;
}

// Offset component of an address, for the shift rebuild of a cast base.
unsigned offset_component(pyr_address_format format)
{
  return format == pyr_address_format_global64_offset32 ? 3 : format == pyr_address_format_index_offset ? 1 : 2;
}

// The address of `deref` with every offset divided by 2^shift; bytes that
// do not divide are added to *extra.
pyr_def *explicit_io_address_from_deref_chain_aux(pyr_builder *b, pyr_deref_instr *deref, pyr_address_format format,
                                                  unsigned shift, int64_t *extra)
{
  if (deref->deref_type == pyr_deref_type_cast) {
    // A cast on top of another deref adds no offset, so the walk passes through it. A cast with no
    // deref parent is the root, and its source is the raw address.
    if (pyr_deref_instr *parent = pyr_deref_instr_parent(deref))
      return explicit_io_address_from_deref_chain_aux(b, parent, format, shift, extra);
    pyr_def *base = deref->parent.def;
    unsigned c = offset_component(format);
    pyr_def *comps[4];
    for (unsigned i = 0; i < base->num_components; i++)
      comps[i] = pyr_channel(b, base, i);
    // Only the offset component is divided; the other components of the address pass through
    // unchanged.
    if (c < base->num_components)
      comps[c] = pyr_ushr(b, comps[c], pyr_imm_int(b, int32_t(shift)));
    return base->num_components == 1 ? comps[0] : pyr_vec(b, comps, base->num_components);
  }
  if (deref->deref_type == pyr_deref_type_var)
    return pyr_explicit_io_address_from_deref(b, deref, nullptr, format);
  pyr_deref_instr *parent = pyr_deref_instr_parent(deref);
  pyr_def *base = explicit_io_address_from_deref_chain_aux(b, parent, format, shift, extra);
  // In these two formats the offset is computed at 32 bits instead of the deref's own bit size,
  // which is that of the whole address value.
  const bool narrow = format == pyr_address_format_index_offset_packed || format == pyr_address_format_offset32_in64;
  pyr_def *offset = explicit_io_offset_from_deref(b, deref, narrow ? 32 : deref->def.bit_size, shift, extra);
  // A null offset means this link has nothing to add to the address, so the parent's address is
  // reused as it is.
  return offset ? pyr_build_addr_iadd(b, base, format, deref->modes, offset) : base;
}

// Element address at byte `offset`, and the offset shift the access gets.
pyr_def *build_addr(pyr_builder *b, pyr_intrinsic_instr *intr, pyr_def *addr, pyr_address_format format,
                    uint32_t modes, unsigned offset, unsigned align_mul, unsigned align_offset, unsigned *shift)
{
  const pyr_compiler_options *o = b->shader->options;
  *shift = 0;
  // The shader's options may offer a callback that proposes a shift for this access; without one
  // the shift is 0 and the plain byte address is used.
  unsigned k = o && o->get_offset_shift
                   ? o->get_offset_shift(intr, o->offset_shift_data, addr, format, offset, align_mul, align_offset)
                   : 0;
  if (k) {
    // The shift may not exceed the trailing zero bits the alignment guarantees. With align_mul 16
    // and align_offset 4 the address is only known to be a multiple of 4, so a proposed shift of 4
    // is cut to 2; with align_offset 0 it could stay 4.
    unsigned known = align_offset ? align_offset : align_mul;
    if (known)
      k = std::min(k, unsigned(std::countr_zero(known)));
  }
  if (!k)
    return pyr_build_addr_iadd_imm(b, addr, format, modes, offset);
  int64_t extra = 0;
  // The byte address in addr cannot be reused here, so the chain is built again from its root in
  // shifted units. This needs src[0] to still be a deref, which the backwards walk ensures.
  pyr_def *rebuilt = explicit_io_address_from_deref_chain_aux(b, pyr_src_as_deref(intr->src[0]), format, k, &extra);
  *shift = k;
  // The constant offset and the collected remainder are added as bytes before the shift. With k =
  // 2, an offset of 2 and a remainder of 2 give 4 >> 2 = 1, while shifting them one by one would
  // give 0.
  return pyr_build_addr_iadd_imm(b, rebuilt, format, modes, (int64_t(offset) + extra) >> k);
}

// Computes the length as the bytes between the array's start and the end of its buffer, divided by
// the array stride and rounded down.
void lower_buffer_array_length(pyr_builder *b, pyr_intrinsic_instr *intr, pyr_address_format format)
{
  b->cursor = pyr_after_instr(&intr->instr);
  pyr_deref_instr *deref = pyr_src_as_deref(intr->src[0]);
  pyr_def *addr = &deref->def;
  const unsigned stride = glsl_get_explicit_stride(deref->type);
  const uint32_t access = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS));
  pyr_def *offset, *size;
  switch (format) {
  case pyr_address_format_global64_offset32:
  case pyr_address_format_global64_bounded:
    // These two formats carry the buffer size and the offset in the address itself, so no size
    // query is emitted.
    offset = pyr_channel(b, addr, 3);
    size = pyr_channel(b, addr, 2);
    break;
  default:
    offset = addr_to_offset(b, addr, format);
    size = _pyr_build_get_ssbo_size(b, addr_to_index(b, addr, format), {.access = access});
    break;
  }
  // The subtraction saturates: an array starting at byte 20 of a 16-byte buffer has length 0
  // instead of a huge wrapped count.
  pyr_def *bytes = pyr_usub_sat(b, size, offset);
  // A stride of 0 or 1 returns the byte count, which also keeps a zero stride out of the division.
  // Stride 16 becomes a shift by 4; stride 12 needs a real division, so 100 bytes give 8 elements.
  pyr_def *len = stride <= 1                  ? bytes
                 : std::has_single_bit(stride) ? pyr_ushr_imm(b, bytes, unsigned(std::countr_zero(stride)))
                                               : pyr_udiv_imm(b, bytes, stride);
  pyr_def_rewrite_uses(&intr->def, len);
  pyr_instr_remove_v(&intr->instr);
}

bool lower_intrinsic(pyr_builder *b, pyr_intrinsic_instr *intr, uint32_t modes, pyr_address_format format)
{
  switch (intr->intrinsic) {
  case pyr_intrinsic_load_deref:
  case pyr_intrinsic_load_deref_block_intel:
  case pyr_intrinsic_load_deref_transpose_amd:
  case pyr_intrinsic_store_deref:
  case pyr_intrinsic_store_deref_block_intel:
  case pyr_intrinsic_deref_atomic:
  case pyr_intrinsic_deref_atomic_swap:
  case pyr_intrinsic_deref_buffer_array_length:
  case pyr_intrinsic_deref_mode_is: {
    pyr_deref_instr *deref = pyr_src_as_deref(intr->src[0]);
    // One shared mode is enough: a deref that may point into several modes is lowered as soon as
    // one of them was asked for.
    if (!deref || !(deref->modes & modes))
      return false;
    if (intr->intrinsic == pyr_intrinsic_deref_buffer_array_length) {
      lower_buffer_array_length(b, intr, format);
    } else if (intr->intrinsic == pyr_intrinsic_deref_mode_is) {
      // This depends on the order of the format enum: formats up to global64_bounded keep the
      // instruction under a new opcode, and its source turns into an address once lower_deref
      // reaches the deref. Moving enumerators changes which formats come here.
      if (format <= pyr_address_format_global64_bounded) {
        intr->intrinsic = pyr_intrinsic_addr_mode_is;
      } else {
        b->cursor = pyr_after_instr(&intr->instr);
        // The remaining formats are checked by code built on the address, against the modes stored
        // on the intrinsic.
        pyr_def *check = build_runtime_addr_mode_check(
            b, &deref->def, format, uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_MEMORY_MODES)));
        pyr_def_rewrite_uses(&intr->def, check);
        pyr_instr_remove_v(&intr->instr);
      }
    } else {
      pyr_lower_explicit_io_instr(b, intr, &deref->def, format);
    }
    return true;
  }
  case pyr_intrinsic_launch_mesh_workgroups_with_payload_deref: {
    if (!(modes & pyr_var_mem_task_payload))
      return false;
    // The payload deref must name a variable directly, since the launch takes its base and range
    // from that variable's location and size. The new launch does not read the deref.
    pyr_deref_instr *payload = pyr_src_as_deref(intr->src[1]);
    const pyr_variable *var = payload->var;
    b->cursor = pyr_after_instr(&intr->instr);
    _pyr_build_launch_mesh_workgroups(b, intr->src[0].def,
                                      {.base = int32_t(var->data.explicit_location),
                                       .range = glsl_get_explicit_size(var->type, false)});
    pyr_instr_remove_v(&intr->instr);
    return true;
  }
  default: return false;
  }
}

bool lower_deref(pyr_builder *b, pyr_deref_instr *deref, uint32_t modes, pyr_address_format format)
{
  if (!(deref->modes & modes))
    return false;
  const glsl_type *bare = glsl_without_array(deref->type);
  if ((deref->modes & pyr_var_uniform) && (glsl_type_is_sampler(bare) || glsl_type_is_texture(bare)))
    return true;
  // This is common, because accesses further down were rewritten first and may have rebuilt their
  // address without this deref. Removing it here avoids emitting dead arithmetic.
  if (pyr_def_is_unused(&deref->def)) {
    pyr_instr_remove_v(&deref->instr);
    return true;
  }
  b->cursor = pyr_after_instr(&deref->instr);
  // A variable deref starts its chain, so it has no parent value to add to.
  pyr_def *parent = deref->deref_type == pyr_deref_type_var ? nullptr : deref->parent.def;
  // A cast changes only the type, so its address is its source value unchanged.
  pyr_def *addr = deref->deref_type == pyr_deref_type_cast ? parent
                                                           : pyr_explicit_io_address_from_deref(b, deref, parent, format);
  pyr_def_rewrite_uses(&deref->def, addr);
  pyr_instr_remove_v(&deref->instr);
  return true;
}

} // namespace

// Replaces one access by explicit ones placed right after it. The type, modes and alignment are
// read from the deref in src[0], so that source must not have been replaced by a plain address
// yet.
void pyr_lower_explicit_io_instr(pyr_builder *b, pyr_intrinsic_instr *intr, pyr_def *addr, pyr_address_format format)
{
  b->cursor = pyr_after_instr(&intr->instr);
  pyr_deref_instr *deref = pyr_src_as_deref(intr->src[0]);
  const uint32_t modes = deref->modes;
  const unsigned s = scalar_size(deref->type);
  // v is the byte distance between neighbouring components. It exceeds s when the vector is spread
  // out in memory, as a column of a row-major matrix is; with no explicit stride the components
  // are packed.
  const unsigned v = glsl_get_explicit_stride(deref->type) ? glsl_get_explicit_stride(deref->type) : s;
  uint32_t align_mul, align_offset;
  // With no alignment to be derived from the deref, only that of a single scalar is assumed.
  if (!pyr_get_explicit_deref_align(deref, true, &align_mul, &align_offset)) {
    align_mul = s;
    align_offset = 0;
  }
  // Alignment of a component o bytes further on: with align_mul 16 and align_offset 8, the
  // component at 12 gets (8 + 12) % 16 = 4.
  auto shifted_align = [&](unsigned o) { return align_mul ? (align_offset + o) % align_mul : align_offset + o; };
  // The bounded format is split so that components are accessed one at a time, and spread-out
  // vectors are split because their bytes are not contiguous.
  const bool whole = format != pyr_address_format_global64_bounded && v <= s;
  unsigned shift;
  switch (intr->intrinsic) {
  case pyr_intrinsic_load_deref:
  case pyr_intrinsic_load_deref_block_intel:
  case pyr_intrinsic_load_deref_transpose_amd: {
    const unsigned n = intr->def.num_components;
    pyr_def *value;
    // Block and transpose loads are never split, whatever the format or stride.
    if (whole || intr->intrinsic != pyr_intrinsic_load_deref) {
      pyr_def *a = build_addr(b, intr, addr, format, modes, 0, align_mul, align_offset, &shift);
      // The last two arguments are the piece's byte offset from the deref and its size: 0 and 12
      // for three packed 32-bit components, but 32 and 4 for component 2 at stride 16.
      value = build_explicit_io_load(b, intr, a, shift, format, modes, align_mul, align_offset, n, 0, s * n);
    } else {
      // A split load can have at most 16 components.
      pyr_def *comps[16];
      for (unsigned i = 0; i < n; i++) {
        pyr_def *a = build_addr(b, intr, addr, format, modes, i * v, align_mul, shifted_align(i * v), &shift);
        comps[i] = build_explicit_io_load(b, intr, a, shift, format, modes, align_mul, shifted_align(i * v), 1,
                                          i * v, s);
      }
      value = pyr_vec(b, comps, n);
    }
    pyr_def_rewrite_uses(&intr->def, value);
    break;
  }
  case pyr_intrinsic_store_deref_block_intel: {
    pyr_def *a = build_addr(b, intr, addr, format, modes, 0, align_mul, align_offset, &shift);
    build_explicit_io_store(b, intr, a, shift, format, modes, align_mul, align_offset, intr->src[1].def, 0);
    break;
  }
  case pyr_intrinsic_store_deref: {
    pyr_def *value = intr->src[1].def;
    const uint32_t wm = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_WRITE_MASK));
    if (whole) {
      pyr_def *a = build_addr(b, intr, addr, format, modes, 0, align_mul, align_offset, &shift);
      build_explicit_io_store(b, intr, a, shift, format, modes, align_mul, align_offset, value, wm);
    } else {
      for (unsigned i = 0; i < value->num_components; i++) {
        // Components outside the write mask get no store at all, so their memory is untouched:
        // mask 0b101 stores components 0 and 2. Each store then carries one component, hence its
        // own mask of 1.
        if (!(wm & (1u << i)))
          continue;
        pyr_def *a = build_addr(b, intr, addr, format, modes, i * v, align_mul, shifted_align(i * v), &shift);
        build_explicit_io_store(b, intr, a, shift, format, modes, align_mul, shifted_align(i * v),
                                pyr_channel(b, value, i), 1);
      }
    }
    break;
  }
  // Of the intrinsics lower_intrinsic sends here, just the two atomics reach this case.
  default: {
    pyr_def *a = build_addr(b, intr, addr, format, modes, 0, align_mul, align_offset, &shift);
    pyr_def_rewrite_uses(&intr->def, build_explicit_io_atomic(b, intr, a, shift, format, modes));
    break;
  }
  }
  // Removal comes last because build_addr and the builders still read the intrinsic's sources.
  pyr_instr_remove_v(&intr->instr);
}

bool pyr_lower_explicit_io(pyr_shader *shader, uint32_t modes, pyr_address_format format)
{
  bool progress = false;
  pyr_foreach_function_impl(impl, shader) {
    pyr_builder b = pyr_builder_create(impl);
    bool changed = false;
    // Backwards: every access is rewritten while its deref still stands.
    for (pyr_block *block = pyr_impl_last_block(impl); block;) {
      pyr_block *prev_block = pyr_block_cf_tree_prev(block);
      for (pyr_instr *instr = reinterpret_cast<pyr_instr *>(pyr_list_last(&block->instr_list)); instr;) {
        // Fetched before lowering, which may remove the current instruction. Replacements are
        // inserted after it, so the walk does not visit them.
        pyr_instr *prev = pyr_instr_prev(instr);
        if (instr->type == pyr_instr_type_intrinsic)
          changed |= lower_intrinsic(&b, pyr_instr_as_intrinsic(instr), modes, format);
        else if (instr->type == pyr_instr_type_deref)
          changed |= lower_deref(&b, pyr_instr_as_deref(instr), modes, format);
        instr = prev;
      }
      block = prev_block;
    }
    progress |= changed;
    pyr_progress(changed, impl, pyr_metadata_none);
  }
  return progress;
}
