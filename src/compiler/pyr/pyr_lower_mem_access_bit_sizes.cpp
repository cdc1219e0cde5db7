// Explicit loads and stores cut, merged or shifted into the component
// counts, bit sizes and alignments the target's callback accepts.
#include <algorithm>
#include <bit>
#include <vector>

#include "compiler/pyr/pyr_explicit_io.h"
#include "compiler/pyr/pyr_io.h"

namespace {

// Rewrites explicit memory loads and stores into pieces shaped by the target's callback. The entry
// point walks the shader's functions, the classifier picks accesses in the chosen modes, and their
// alignment facts are packed into an access for the load or store path. Both paths first ask about
// the whole access and leave it alone when the answer matches. Otherwise they work from the lowest
// byte up, asking again for what is left: loads gather chunks and join them into the old value,
// while stores clear a byte mask until nothing remains.
enum class kind { none, load, store };

// An op counts only when its memory mode is among the modes asked for; the rest come back as none
// and are left as they are. A store added here must hold its data in source 0, because the store
// path and bit_size read it from there.
kind mem_access_classify(pyr_intrinsic_op op, uint32_t modes)
{
  auto in = [modes](uint32_t m) { return (modes & m) != 0; };
  switch (op) {
  case pyr_intrinsic_load_ubo:
  case pyr_intrinsic_ldc_nv:
  case pyr_intrinsic_ldcx_nv: return in(pyr_var_mem_ubo) ? kind::load : kind::none;
  case pyr_intrinsic_load_ssbo: return in(pyr_var_mem_ssbo) ? kind::load : kind::none;
  case pyr_intrinsic_store_ssbo: return in(pyr_var_mem_ssbo) ? kind::store : kind::none;
  case pyr_intrinsic_load_constant:
  case pyr_intrinsic_load_global_constant:
  case pyr_intrinsic_load_global_constant_bounded:
  case pyr_intrinsic_load_global_constant_offset: return in(pyr_var_mem_constant) ? kind::load : kind::none;
  case pyr_intrinsic_load_global:
  case pyr_intrinsic_load_global_bounded:
  case pyr_intrinsic_load_global_offset: return in(pyr_var_mem_global) ? kind::load : kind::none;
  case pyr_intrinsic_store_global:
  case pyr_intrinsic_store_global_offset: return in(pyr_var_mem_global) ? kind::store : kind::none;
  case pyr_intrinsic_load_shared: return in(pyr_var_mem_shared) ? kind::load : kind::none;
  case pyr_intrinsic_store_shared: return in(pyr_var_mem_shared) ? kind::store : kind::none;
  case pyr_intrinsic_load_scratch:
    return in(pyr_var_shader_temp | pyr_var_function_temp) ? kind::load : kind::none;
  case pyr_intrinsic_store_scratch:
    return in(pyr_var_shader_temp | pyr_var_function_temp) ? kind::store : kind::none;
  case pyr_intrinsic_load_task_payload: return in(pyr_var_mem_task_payload) ? kind::load : kind::none;
  case pyr_intrinsic_store_task_payload: return in(pyr_var_mem_task_payload) ? kind::store : kind::none;
  case pyr_intrinsic_load_push_constant: return in(pyr_var_mem_push_const) ? kind::load : kind::none;
  case pyr_intrinsic_load_kernel_input: return in(pyr_var_uniform) ? kind::load : kind::none;
  default: return kind::none;
  }
}

// v & -v keeps the lowest set bit, the largest power of two that divides v: 12 gives 4. A zero
// offset is as aligned as align_mul promises, so callers pass that as the fallback.
unsigned lowest_bit_or(unsigned v, unsigned otherwise) { return v ? v & -v : otherwise; }

// What is known about one access, gathered once for both paths. The address is align_offset plus
// some multiple of align_mul, which has to be a power of two for the lowest-bit arithmetic to give
// a true alignment.
struct access {
  pyr_intrinsic_instr *intr;
  pyr_intrinsic_op op;
  unsigned align_mul, align_offset, bit_size;
  bool const_offset;
  uint32_t access_bits;
  const pyr_lower_mem_access_bit_sizes_options *o;

  // Asks for `bytes` bytes from a piece's start. The answer may cover fewer or more than that, but
  // it has to cover at least one byte: both lowering loops advance by what a piece covers, and an
  // empty answer could keep them from ending.
  pyr_mem_access_request ask(unsigned bytes, unsigned piece_align_offset) const
  {
    return o->callback(op, bytes, bit_size, align_mul, piece_align_offset, const_offset, access_bits, o->cb_data);
  }
  // With align_mul 16 and align_offset 4, a piece at byte 8 has offset 12, which piece_align turns
  // into 4; at byte 12 the offset wraps to 0 and the full 16 holds.
  unsigned piece_align_offset(unsigned start) const { return (align_offset + start) % align_mul; }
  unsigned piece_align(unsigned start) const { return lowest_bit_or(piece_align_offset(start), align_mul); }
};

// A copy of `model` at a new offset (with that offset_shift), alignment and
// shape; `data`, when given, becomes source 0.
pyr_intrinsic_instr *dup_mem_intrinsic(pyr_builder *b, pyr_intrinsic_instr *model, pyr_def *offset, unsigned shift,
                                       unsigned align_mul, unsigned align_offset, pyr_def *data,
                                       unsigned num_components, unsigned bit_size)
{
  const pyr_intrinsic_info &info = pyr_intrinsic_infos[model->intrinsic];
  pyr_intrinsic_instr *dup = pyr_intrinsic_instr_create(b->shader, model->intrinsic);
  // All sources are taken over first, so that a buffer index, for example, carries across; data
  // and offset then replace their own.
  for (unsigned i = 0; i < info.num_srcs; i++)
    dup->src[i] = pyr_src_for_ssa(model->src[i].def);
  if (data)
    dup->src[0] = pyr_src_for_ssa(data);
  dup->num_components = uint8_t(num_components);
  // The copied indices include the model's alignment and write mask, so the piece's own values
  // have to be set after this line or they would be overwritten.
  pyr_intrinsic_copy_const_indices(dup, model);
  pyr_set_io_offset(dup, {offset, shift, false});
  pyr_intrinsic_set(dup, PYR_INTRINSIC_ALIGN_MUL, align_mul);
  pyr_intrinsic_set(dup, PYR_INTRINSIC_ALIGN_OFFSET, align_offset);
  // A store has no result, so bit_size is unused for it. Its copy writes every component, because
  // holes in the old mask were cut out before the piece was made.
  if (info.has_dest)
    pyr_def_init(&dup->instr, &dup->def, num_components, bit_size);
  else
    pyr_intrinsic_set(dup, PYR_INTRINSIC_WRITE_MASK, pyr_component_mask(num_components));
  pyr_builder_instr_insert(b, &dup->instr);
  return dup;
}

// The access's address in bytes, with `base` folded in, for the cases that
// do byte arithmetic on it; the copies then carry shift 0 and base 0.
pyr_def *byte_offset(pyr_builder *b, pyr_intrinsic_instr *intr)
{
  pyr_def *off = pyr_get_io_offset_src(intr)->def;
  const unsigned shift = pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_OFFSET_SHIFT)
                             ? unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_OFFSET_SHIFT))
                             : 0;
  if (shift)
    off = pyr_ishl_imm(b, off, shift);
  // base counts in the same shifted units as the offset, so both are scaled: offset 5, base 2 and
  // shift 2 give 20 + 8 = 28 bytes.
  if (pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_BASE))
    off = pyr_iadd_imm(b, off, uint64_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_BASE)) << shift);
  return off;
}

// For addresses that start from byte_offset. They already contain base and shift, which would be
// applied a second time if the copied indices stayed.
pyr_intrinsic_instr *dup_at_bytes(pyr_builder *b, pyr_intrinsic_instr *model, pyr_def *bytes, unsigned align_mul,
                                  unsigned align_offset, pyr_def *data, unsigned num_components, unsigned bit_size)
{
  pyr_intrinsic_instr *dup = dup_mem_intrinsic(b, model, bytes, 0, align_mul, align_offset, data, num_components,
                                               bit_size);
  if (pyr_intrinsic_instr_has(dup, PYR_INTRINSIC_BASE))
    pyr_intrinsic_set(dup, PYR_INTRINSIC_BASE, 0);
  if (pyr_intrinsic_instr_has(dup, PYR_INTRINSIC_OFFSET_SHIFT))
    pyr_intrinsic_set(dup, PYR_INTRINSIC_OFFSET_SHIFT, 0);
  return dup;
}

pyr_def *to32(pyr_builder *b, pyr_def *v) { return v->bit_size == 32 ? v : pyr_u2u32(b, v); }

// Appends the `bytes` bytes of `v` from byte `first` as chunks of the
// widest size their count allows (at most the access's bit size).
void append_chunks(pyr_builder *b, std::vector<pyr_def *> &chunks, pyr_def *v, unsigned first, unsigned bytes,
                   unsigned bit_size)
{
  // The lowest set bit of `bytes` gives a chunk size that divides it evenly: 6 bytes make three
  // 16-bit chunks, and 12 bytes make three of 32 bits, or six of 16 if bit_size is 16. `bytes`
  // must not be 0, since the shift would then be by 32.
  const unsigned c = std::min(8u << std::countr_zero(bytes), bit_size);
  for (unsigned j = 0; j * c / 8 < bytes; j++)
    chunks.push_back(pyr_extract_bits(b, &v, 1, first * 8 + j * c, 1, c));
}

// The over-fetched value shifted right by the piece address's low bits.
pyr_def *shift_into_place(pyr_builder *b, pyr_def *load, pyr_def *addr, const pyr_mem_access_request &req)
{
  const unsigned n = load->num_components, bits = load->bit_size;
  pyr_def *a32 = to32(b, addr);
  // The callback's preference is followed only for 32-bit components at alignment 4, and the pair
  // method also needs a second component. Other requests get the per-component shift.
  pyr_mem_access_shift method = pyr_mem_access_shift_per_component;
  if (req.shift == pyr_mem_access_shift_pairs_64bit && req.align == 4 && bits == 32 && n >= 2)
    method = pyr_mem_access_shift_pairs_64bit;
  else if (req.shift == pyr_mem_access_shift_alignbyte && req.align == 4 && bits == 32)
    method = pyr_mem_access_shift_alignbyte;

  pyr_def *comps[16];
  for (unsigned i = 0; i < n; i++)
    comps[i] = pyr_channel(b, load, i);
  pyr_def *res[16];
  switch (method) {
  case pyr_mem_access_shift_alignbyte:
    // Each result takes its low bytes from component i and its high bytes from the next: with low
    // address bits of 1, three bytes come from i and one from i + 1. The last component is paired
    // with itself, so its top bytes may be meaningless; the caller leaves them out of `yielded`.
    for (unsigned i = 0; i < n; i++)
      res[i] = pyr_alignbyte_amd(b, comps[std::min(i + 1, n - 1)], comps[i], a32);
    return pyr_vec(b, res, n);
  case pyr_mem_access_shift_pairs_64bit: {
    pyr_def *s = pyr_imul_imm(b, pyr_iand_imm(b, a32, 3), 8);
    // Each neighbouring pair is shifted as one 64-bit value, whose low half is the result. The
    // last component has no pair of its own and comes from the high half of the final one.
    for (unsigned i = 0; i + 1 < n; i++) {
      pyr_def *w = pyr_ushr(b, pyr_pack_64_2x32_split(b, comps[i], comps[i + 1]), s);
      res[i] = pyr_unpack_64_2x32_split_x(b, w);
      if (i + 2 == n)
        res[i + 1] = pyr_unpack_64_2x32_split_y(b, w);
    }
    return pyr_vec(b, res, n);
  }
  default: {
    pyr_def *s = pyr_imul_imm(b, pyr_iand_imm(b, a32, req.align - 1), 8);
    pyr_def *shifted = pyr_ushr(b, load, s);
    if (n < 2)
      return shifted;
    // The bits shifted out of the next component fill the gap at the top of this one: with s = 8
    // on 32-bit components, 24 bits stay from the right shift and 8 come from the neighbour
    // shifted left by 24.
    pyr_def *up = pyr_ishl(b, load, pyr_isub(b, pyr_imm_intN_t(b, bits, s->bit_size), s));
    for (unsigned i = 0; i + 1 < n; i++)
      res[i] = pyr_channel(b, up, i + 1);
    res[n - 1] = pyr_imm_zero(b, 1, bits);
    pyr_def *carry = pyr_vec(b, res, n);
    // With s at 0 the left shift is by the full component width, which can't be relied on to give
    // 0, so the loaded value is picked unchanged.
    return pyr_bcsel(b, pyr_ieq(b, s, pyr_imm_intN_t(b, 0, s->bit_size)), load, pyr_ior(b, shifted, carry));
  }
  }
}

// Builds the pieces behind the load, joins them and hands its uses over. Returns false, with
// nothing changed, when the callback accepts the load as it stands.
bool mem_access_lower_load(pyr_builder *b, const access &a)
{
  pyr_intrinsic_instr *intr = a.intr;
  const unsigned n = intr->def.num_components, bits = intr->def.bit_size;
  const unsigned bytes = n * bits / 8;
  const unsigned whole_align = lowest_bit_or(a.align_offset, a.align_mul);
  pyr_mem_access_request req = a.ask(bytes, a.align_offset);
  if (req.num_components == n && req.bit_size == bits && req.align <= whole_align)
    return false;

  b->cursor = pyr_after_instr(&intr->instr);
  std::vector<pyr_def *> chunks;
  pyr_def *byte_addr = nullptr;
  // The byte address is built on first use and then shared, so a load whose pieces are all aligned
  // gains no such arithmetic. `start` is signed because a misaligned piece may begin below the
  // access: start 0 with d = 2 adds -2.
  auto bytes_at = [&](int64_t start) {
    if (!byte_addr)
      byte_addr = byte_offset(b, intr);
    return pyr_iadd_imm(b, byte_addr, uint64_t(start));
  };
  // Each round asks with the bytes left and the alignment at this point, so the shape can change
  // along the way. The last load may reach past `bytes`; start then overshoots and ends the loop,
  // and the spare bits are dropped when the result is cut out.
  for (unsigned start = 0; start < bytes;) {
    const unsigned left = bytes - start, pao = a.piece_align_offset(start), palign = a.piece_align(start);
    req = a.ask(left, pao);
    const unsigned r = req.num_components * req.bit_size / 8;
    unsigned yielded;
    if (req.align > a.align_mul) {
      // Over-fetch from the aligned address below, then shift.
      pyr_def *addr = bytes_at(start);
      pyr_def *aligned = pyr_iand_imm(b, addr, ~uint64_t(req.align - 1));
      pyr_intrinsic_instr *load =
          dup_at_bytes(b, intr, aligned, req.align, 0, nullptr, req.num_components, req.bit_size);
      // The shift can push out up to req.align - palign bytes, so only the rest counts: r = 8,
      // align 4 and palign 1 leave 5 bytes. The request has to be larger than that loss for the
      // loop to advance.
      yielded = std::min(left, r - req.align + palign);
      append_chunks(b, chunks, shift_into_place(b, &load->def, addr, req), 0, yielded, bits);
    } else if (unsigned d = pao % req.align) {
      // Misaligned start: load from d bytes lower and skip them.
      pyr_intrinsic_instr *load = dup_at_bytes(b, intr, bytes_at(int64_t(start) - d), a.align_mul, (pao - d) % a.align_mul,
                                               nullptr, req.num_components, req.bit_size);
      // With align_mul 16, pao 6 and req.align 4, d is 2: the load starts at offset 4, and an
      // 8-byte request yields 6 wanted bytes. r has to exceed d.
      yielded = r - d;
      append_chunks(b, chunks, &load->def, d, yielded, bits);
    } else {
      pyr_io_offset off = pyr_io_offset_iadd(b, intr, int(start));
      pyr_intrinsic_instr *load = dup_mem_intrinsic(b, intr, off.offset, off.shift, a.align_mul, pao, nullptr,
                                                    req.num_components, req.bit_size);
      // If base went into the new offset, the copied index must be 0 or base would count twice.
      if (off.base_folded)
        pyr_intrinsic_set(load, PYR_INTRINSIC_BASE, 0);
      yielded = r;
      chunks.push_back(&load->def);
    }
    start += yielded;
  }
  // The chunks may differ in bit size; they are read as one run of bits, from which the old shape
  // is cut starting at bit 0.
  pyr_def *result = pyr_extract_bits(b, chunks.data(), unsigned(chunks.size()), 0, n, bits);
  // The pieces read the load's sources and not its result, so moving every use can't make the new
  // code depend on itself.
  pyr_def_rewrite_uses(&intr->def, result);
  pyr_instr_remove_v(&intr->instr);
  return true;
}

// A run piece written into the aligned 32-bit word that holds it.
void store_merged_word(pyr_builder *b, const access &a, pyr_def *value, pyr_def *addr, unsigned start, unsigned k,
                       unsigned palign)
{
  pyr_intrinsic_instr *intr = a.intr;
  // Below 4, the place within the word is known at run time only. The caller keeps k at or below
  // palign, so the piece can't cross into the next word: 2 bytes at an even address start at byte
  // 0 or 2.
  pyr_def *pad = palign < 4 ? pyr_iand_imm(b, addr, 3) : pyr_imm_intN_t(b, 0, addr->bit_size);
  pyr_def *word = pyr_iand_imm(b, addr, ~uint64_t(3));
  pyr_def *data;
  // Three bytes have no integer size of their own, so a zero byte fills them up to a word. k is 3
  // only when palign is at least 4, so this form needs no shift.
  if (k == 3) {
    pyr_def *bytes3 = pyr_extract_bits(b, &value, 1, start * 8, 3, 8);
    pyr_def *c[4] = {pyr_channel(b, bytes3, 0), pyr_channel(b, bytes3, 1), pyr_channel(b, bytes3, 2),
                     pyr_imm_intN_t(b, 0, 8)};
    data = pyr_pack_bits(b, pyr_vec(b, c, 4), 32);
  } else {
    data = to32(b, pyr_extract_bits(b, &value, 1, start * 8, 1, k * 8));
  }
  // Outside the piece, data must hold 0 and keep must hold 1. For k = 2 at byte 2 of the word,
  // mask goes from 0xFFFF to 0xFFFF0000 and keep is 0x0000FFFF. k = 4 is handled apart because
  // shifting a 32-bit 1 by 32 is undefined.
  pyr_def *mask = pyr_imm_int(b, int32_t(k == 4 ? ~0u : (1u << (k * 8)) - 1));
  if (palign < 4) {
    pyr_def *s = to32(b, pyr_imul_imm(b, pad, 8));
    data = pyr_ishl(b, data, s);
    mask = pyr_ishl(b, mask, s);
  }
  pyr_def *keep = pyr_inot(b, mask);
  switch (intr->intrinsic) {
  case pyr_intrinsic_store_global:
    // The AND clears the piece's bytes and the OR then fills them; in the other order the new data
    // would be wiped. Both being atomic, writes by other invocations to the word's remaining bytes
    // are not lost.
    _pyr_build_global_atomic(b, 32, word, keep, {.atomic_op = pyr_atomic_op_iand});
    _pyr_build_global_atomic(b, 32, word, data, {.atomic_op = pyr_atomic_op_ior});
    break;
  case pyr_intrinsic_store_shared:
    // The word address holds base already (an unaligned base must take part
    // in finding the word), so the atomics carry base 0.
    _pyr_build_shared_atomic(b, 32, word, keep, {.atomic_op = pyr_atomic_op_iand});
    _pyr_build_shared_atomic(b, 32, word, data, {.atomic_op = pyr_atomic_op_ior});
    break;
  case pyr_intrinsic_store_ssbo: {
    const uint32_t acc = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS));
    pyr_def *buf = intr->src[1].def;
    _pyr_build_ssbo_atomic(b, 32, buf, word, keep, {.access = acc, .atomic_op = pyr_atomic_op_iand});
    _pyr_build_ssbo_atomic(b, 32, buf, word, data, {.access = acc, .atomic_op = pyr_atomic_op_ior});
    break;
  }
  default: { // store_scratch
    // Scratch belongs to one invocation, so a plain read, merge and write has no other writer to
    // race with.
    pyr_def *old = _pyr_build_load_scratch(b, 1, 32, word, {.align_mul = 4});
    _pyr_build_store_scratch(b, pyr_ior(b, pyr_iand(b, old, keep), data), word,
                             {.align_mul = 4, .write_mask = 1});
    break;
  }
  }
}

// Peels bytes off the store from the lowest up, each piece going out directly, as a word merge or
// as a single byte, and then removes it. A store with an empty write mask produces no pieces and
// just disappears.
bool mem_access_lower_store(pyr_builder *b, const access &a)
{
  pyr_intrinsic_instr *intr = a.intr;
  pyr_def *value = intr->src[0].def; // every treated store holds its data first
  const unsigned n = value->num_components, bits = value->bit_size;
  const unsigned bytes = n * bits / 8;
  const unsigned whole_align = lowest_bit_or(a.align_offset, a.align_mul);
  const uint32_t write_mask = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_WRITE_MASK));
  pyr_mem_access_request req = a.ask(bytes, a.align_offset);
  // A mask with holes has to be split even when the shape fits, since the pieces write all their
  // components.
  if (req.num_components == n && req.bit_size == bits && req.align <= whole_align &&
      (write_mask & pyr_component_mask(n)) == pyr_component_mask(n))
    return false;

  // One flag per byte still to be written; 128 bytes hold 16 components of 64 bits. Four 32-bit
  // components with write mask 0b1011 set bytes 0 to 7 and 12 to 15.
  bool mask[128] = {};
  for (unsigned i = 0; i < n; i++)
    if (write_mask & (1u << i))
      std::fill(mask + i * bits / 8, mask + (i + 1) * bits / 8, true);

  b->cursor = pyr_before_instr(&intr->instr);
  const bool has_word_path = intr->intrinsic == pyr_intrinsic_store_global ||
                             intr->intrinsic == pyr_intrinsic_store_shared ||
                             intr->intrinsic == pyr_intrinsic_store_ssbo ||
                             intr->intrinsic == pyr_intrinsic_store_scratch;
  pyr_def *byte_addr = nullptr;
  for (unsigned start = 0;;) {
    // Finished bytes have been cleared, so searching from 0 again lands on the first one still
    // open. `end` then stops at the next hole, which no piece may cross.
    start = 0;
    while (start < bytes && !mask[start])
      start++;
    if (start == bytes)
      break;
    unsigned end = start;
    while (end < bytes && mask[end])
      end++;
    const unsigned run = end - start, pao = a.piece_align_offset(start), palign = a.piece_align(start);
    req = a.ask(run, pao);
    const unsigned r = req.num_components * req.bit_size / 8;
    unsigned covered;
    // A direct store must fit in the run, because surplus bytes would overwrite memory the mask
    // leaves out, whereas a load can simply drop them.
    if (palign >= req.align && r <= run) {
      pyr_def *data = pyr_extract_bits(b, &value, 1, start * 8, req.num_components, req.bit_size);
      pyr_io_offset off = pyr_io_offset_iadd(b, intr, int(start));
      pyr_intrinsic_instr *st =
          dup_mem_intrinsic(b, intr, off.offset, off.shift, a.align_mul, pao, data, req.num_components, 0);
      if (off.base_folded)
        pyr_intrinsic_set(st, PYR_INTRINSIC_BASE, 0);
      covered = r;
    } else {
      if (!byte_addr)
        byte_addr = byte_offset(b, intr);
      pyr_def *addr = pyr_iadd_imm(b, byte_addr, start);
      if (has_word_path) {
        // Taking at most palign bytes also improves the alignment of the next round. With
        // align_mul 4, align_offset 1 and a 7-byte run, this merges 1 byte, then 2; offset 0 is
        // then reached and a 4-byte store can go out directly.
        covered = std::min({palign, run, 4u});
        store_merged_word(b, a, value, addr, start, covered, palign);
      } else {
        // No word merge for this op: write the bytes one by one.
        pyr_def *data = pyr_extract_bits(b, &value, 1, start * 8, 1, 8);
        dup_at_bytes(b, intr, addr, a.align_mul, pao, data, 1, 0);
        covered = 1;
      }
    }
    std::fill(mask + start, mask + start + std::min(covered, bytes - start), false);
  }
  pyr_instr_remove_v(&intr->instr);
  return true;
}

bool mem_access_lower_impl(pyr_function_impl *impl, const pyr_lower_mem_access_bit_sizes_options *o)
{
  pyr_builder b = pyr_builder_create(impl);
  bool progress = false;
  pyr_foreach_block(block, impl) {
    // The safe form of the walk is needed because a lowered access is removed while the walk
    // stands on it.
    pyr_foreach_instr_safe(instr, block) {
      if (instr->type != pyr_instr_type_intrinsic)
        continue;
      pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
      const kind k = mem_access_classify(intr->intrinsic, o->modes);
      if (k == kind::none)
        continue;
      access a;
      a.intr = intr;
      a.op = intr->intrinsic;
      a.align_mul = unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_ALIGN_MUL));
      a.align_offset = unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_ALIGN_OFFSET));
      a.bit_size = k == kind::load ? intr->def.bit_size : intr->src[0].def->bit_size;
      // Adding a constant start to a constant offset stays constant, so one flag serves all the
      // pieces.
      a.const_offset = pyr_src_is_const(*pyr_get_io_offset_src(intr));
      a.access_bits = pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_ACCESS)
                          ? uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS))
                          : 0;
      a.o = o;
      progress |= k == kind::load ? mem_access_lower_load(&b, a) : mem_access_lower_store(&b, a);
    }
  }
  return progress;
}

} // namespace

bool pyr_lower_mem_access_bit_sizes(pyr_shader *shader, const pyr_lower_mem_access_bit_sizes_options *options)
{
  bool progress = false;
  pyr_foreach_function_impl(impl, shader) {
    // Pieces go into the block of the access they replace and no control flow changes, so block
    // indices and dominance stay valid.
    progress |= pyr_progress(mem_access_lower_impl(impl, options), impl,
                             pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca);
  }
  return progress;
}
