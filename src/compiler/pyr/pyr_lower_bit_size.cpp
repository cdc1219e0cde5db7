// Instructions computed at a wider bit size than they have: sources extended,
// the operation at the wide size with the corrections that keep its narrow
// meaning, the result narrowed back. Also 64-bit phis split into halves.
#include "compiler/pyr/pyr_alu_lowering.h"

namespace {

// Both passes in this file add and remove instructions inside existing blocks, so block indices
// and dominance stay valid.
constexpr uint32_t preserved = pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca;

// A type is its base with the bit size or-ed in, so the base handed over must carry no size yet.
pyr_alu_type sized(pyr_alu_type base, unsigned bits) { return pyr_alu_type(base | bits); }

// The source width is read from the value, and the base type decides how the upper bits are
// filled: 8-bit 0xff becomes 0xffffffff as int but 0x000000ff as uint at 32 bits.
pyr_def *convert(pyr_builder *b, pyr_def *v, pyr_alu_type base, unsigned bits)
{
  return pyr_type_convert(b, v, sized(base, v->bit_size), sized(base, bits), pyr_rounding_mode_undef);
}

// The source with the swizzle of `outer` applied on top of `inner`'s.
pyr_alu_src compose(const pyr_alu_src &outer, const pyr_alu_src &inner)
{
  pyr_alu_src s;
  s.src = inner.src;
  // Channel c goes through the outer swizzle first: with outer {1, 0} and inner {2, 3} the result
  // starts {3, 2}.
  for (unsigned c = 0; c < 16; c++)
    s.swizzle[c] = inner.swizzle[outer.swizzle[c]];
  return s;
}

// Operations whose low result bits depend on just the low bits of their unsized sources, so junk
// above the narrow width does no harm: at 8 bits 0x1ff + 1 and 0xff + 1 both end in 0x00. Right
// shifts, divisions and comparisons do not qualify.
bool low_bits_only(pyr_op op)
{
  switch (op) {
  case pyr_op_iadd:
  case pyr_op_iadd3:
  case pyr_op_iand:
  case pyr_op_imad:
  case pyr_op_imul:
  case pyr_op_inot:
  case pyr_op_ior:
  case pyr_op_ishl:
  case pyr_op_isub:
  case pyr_op_ixor:
  case pyr_op_mov:
  case pyr_op_bitfield_select:
  case pyr_op_bcsel: return true;
  default: return false;
  }
}

// Gives source i at n bits with its swizzle applied. It looks through the instruction that made
// the value where that saves a narrowing followed by a widening, and otherwise extends by the
// input's declared type.
pyr_def *widen_src(pyr_builder *b, pyr_alu_instr *alu, unsigned i, unsigned n)
{
  const pyr_op_info &info = pyr_op_infos[alu->op];
  pyr_alu_type type = info.input_types[i];
  unsigned num_components = pyr_ssa_alu_instr_src_components(alu, i);
  pyr_def *def = alu->src[i].src.def;
  pyr_instr *parent = pyr_def_instr(def);
  // An input with a fixed size, such as a shift count or a boolean condition, is not part of the
  // widening and must keep its width.
  if (pyr_alu_type_get_type_size(type))
    return pyr_ssa_for_alu_src(b, alu, i);

  if (parent->type == pyr_instr_type_alu) {
    pyr_alu_instr *p = pyr_instr_as_alu(parent);
    // A narrowing of an n-bit value: the low bits are that value's.
    if (low_bits_only(alu->op) &&
        p->op == pyr_type_conversion_op(sized(type, n), sized(type, def->bit_size), pyr_rounding_mode_undef) &&
        p->src[0].src.def->bit_size == n)
      return pyr_mov_alu(b, compose(alu->src[i], p->src[0]), num_components);
    pyr_alu_type base = pyr_alu_type_get_base_type(type);
    // A converted boolean is 0 or 1, which sign and zero extension leave alike, so converting
    // straight to 32 bits gives the same value.
    if (n == 32 && (base == pyr_type_int || base == pyr_type_uint || base == pyr_type_bool) &&
        (p->op == pyr_op_b2i8 || p->op == pyr_op_b2i16))
      return pyr_b2i32(b, pyr_mov_alu(b, compose(alu->src[i], p->src[0]), num_components));
  }
  return convert(b, pyr_ssa_for_alu_src(b, alu, i), type, n);
}

bool lower_alu_instr(pyr_builder *b, pyr_alu_instr *alu, unsigned n)
{
  const pyr_op_info &info = pyr_op_infos[alu->op];
  unsigned old_bits = alu->def.bit_size;
  // Nothing to widen: every unsized input already has n bits.
  bool change = false;
  for (unsigned i = 0; i < info.num_inputs; i++)
    change |= !pyr_alu_type_get_type_size(info.input_types[i]) && alu->src[i].src.def->bit_size != n;
  // Reporting no change here matters when the callback keeps answering n for an instruction that
  // is already wide; otherwise it would be rebuilt on each run of the pass.
  if (!change)
    return false;

  b->cursor = pyr_before_instr(&alu->instr);
  b->fp_math_ctrl = alu->fp_math_ctrl;
  // Kept apart from old_bits because the result may have another width than the shifted value, as
  // with the boolean result of bitz.
  unsigned first_src_bits = alu->src[0].src.def->bit_size;
  pyr_def *src[16] = {};
  for (unsigned i = 0; i < info.num_inputs; i++)
    src[i] = widen_src(b, alu, i, n);
  switch (alu->op) {
  case pyr_op_bitnz:
  case pyr_op_bitz:
  case pyr_op_ishl:
  case pyr_op_ishr:
  // The count wraps at the narrow width: a 16-bit shift by 17 means a shift by 1, while the 32-bit
  // operation would really shift by 17.
  case pyr_op_ushr: src[1] = pyr_iand(b, src[1], pyr_imm_int(b, int32_t(first_src_bits - 1))); break;
  default: break;
  }

  pyr_def *r;
  // The narrow signed limits as n-bit immediates, -128 and 127 for 8 bits. The sum is exact at the
  // wide size, so clamping it saturates correctly: 100 + 100 = 200 becomes 127.
  auto smin = [&] { return pyr_imm_intN_t(b, uint64_t(-(int64_t(1) << (old_bits - 1))), n); };
  auto smax = [&] { return pyr_imm_intN_t(b, (uint64_t(1) << (old_bits - 1)) - 1, n); };
  switch (alu->op) {
  case pyr_op_bitfield_reverse:
    r = pyr_bitfield_reverse(b, src[0]);
    // The narrow value's reversed bits land at the top of the wide word; for 8 bits computed in 32
    // they come down by 24.
    if (n != old_bits)
      r = pyr_ushr(b, r, pyr_imm_int(b, int32_t(n - old_bits)));
    break;
  case pyr_op_iadd_sat: r = pyr_imin(b, pyr_imax(b, pyr_iadd(b, src[0], src[1]), smin()), smax()); break;
  case pyr_op_isub_sat: r = pyr_imin(b, pyr_imax(b, pyr_isub(b, src[0], src[1]), smin()), smax()); break;
  case pyr_op_uadd_sat:
    // For 8 bits 200 + 100 gives 300 and is cut to 255.
    r = pyr_umin(b, pyr_iadd(b, src[0], src[1]), pyr_imm_intN_t(b, (uint64_t(1) << old_bits) - 1, n));
    break;
  // The carry is the bit just above the narrow width: 300 >> 8 is 1 for 8-bit 200 + 100.
  case pyr_op_uadd_carry: r = pyr_ushr(b, pyr_iadd(b, src[0], src[1]), pyr_imm_int(b, int32_t(old_bits))); break;
  case pyr_op_imul_high:
  case pyr_op_umul_high: {
    // The whole product must fit in n bits, so n has to be at least twice old_bits. Unsigned 8-bit
    // 200 * 200 is 40000, and 40000 >> 8 gives the high byte 156.
    pyr_def *p = pyr_imul(b, src[0], src[1]);
    pyr_def *sh = pyr_imm_int(b, int32_t(old_bits));
    r = pyr_alu_type_get_base_type(info.output_type) == pyr_type_uint ? pyr_ushr(b, p, sh) : pyr_ishr(b, p, sh);
    break;
  }
  default: r = pyr_build_alu_src_arr(b, alu->op, src); break;
  }
  // A result type with a fixed size, such as a comparison's boolean, already has its final width.
  if (!pyr_alu_type_get_type_size(info.output_type) && n != old_bits)
    r = convert(b, r, pyr_alu_type_get_base_type(info.output_type), old_bits);
  pyr_def_rewrite_uses(&alu->def, r);
  pyr_instr_remove_v(&alu->instr);
  return true;
}

bool is_cloned_subgroup_op(pyr_intrinsic_op op)
{
  switch (op) {
  case pyr_intrinsic_exclusive_scan:
  case pyr_intrinsic_inclusive_scan:
  case pyr_intrinsic_reduce:
  case pyr_intrinsic_quad_broadcast:
  case pyr_intrinsic_quad_swap_diagonal:
  case pyr_intrinsic_quad_swap_horizontal:
  case pyr_intrinsic_quad_swap_vertical:
  case pyr_intrinsic_read_first_invocation:
  case pyr_intrinsic_read_invocation:
  case pyr_intrinsic_shuffle:
  case pyr_intrinsic_shuffle_xor:
  case pyr_intrinsic_shuffle_up:
  case pyr_intrinsic_shuffle_down:
  case pyr_intrinsic_shuffle_up_intel:
  case pyr_intrinsic_shuffle_down_intel: return true;
  default: return false;
  }
}

// A boolean source is converted as a boolean whatever base the caller names, since a 1-bit value
// has no sign or exponent to extend.
void extend_src_in_place(pyr_builder *b, pyr_intrinsic_instr *intr, unsigned i, pyr_alu_type base, unsigned n)
{
  pyr_def *v = intr->src[i].def;
  if (v->bit_size == n)
    return;
  pyr_src_rewrite(&intr->src[i], convert(b, v, v->bit_size == 1 ? pyr_type_bool : base, n));
}

bool lower_intrinsic_instr(pyr_builder *b, pyr_intrinsic_instr *intr, unsigned n)
{
  b->cursor = pyr_before_instr(&intr->instr);
  // A vote yields a boolean, so widening the source it compares is enough and the instruction can
  // stay in place.
  if (intr->intrinsic == pyr_intrinsic_vote_ieq || intr->intrinsic == pyr_intrinsic_vote_feq) {
    if (intr->src[0].def->bit_size == n)
      return false;
    extend_src_in_place(b, intr, 0, intr->intrinsic == pyr_intrinsic_vote_feq ? pyr_type_float : pyr_type_uint, n);
    return true;
  }
  if (!is_cloned_subgroup_op(intr->intrinsic))
    return false;
  unsigned old_bits = intr->def.bit_size;
  if (old_bits == n)
    return false;
  // Plain bits suit operations that just move values. A reduction needs the extension of its own
  // operation: for imax an 8-bit -1 must widen to -1, not to 255.
  pyr_alu_type type = pyr_type_uint;
  bool has_op = pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_REDUCTION_OP);
  pyr_op red = has_op ? pyr_op(pyr_intrinsic_get(intr, PYR_INTRINSIC_REDUCTION_OP)) : pyr_op_mov;
  if (old_bits == 1)
    type = pyr_type_bool;
  else if (has_op)
    type = pyr_alu_type_get_base_type(pyr_op_infos[red].input_types[0]);

  pyr_intrinsic_instr *clone = pyr_instr_as_intrinsic(pyr_instr_clone(b->shader, &intr->instr));
  clone->src[0] = pyr_src_for_ssa(convert(b, intr->src[0].def, type, n));
  // These two shuffles take a second data source, which must have the same width as the first.
  if (intr->intrinsic == pyr_intrinsic_shuffle_up_intel || intr->intrinsic == pyr_intrinsic_shuffle_down_intel)
    clone->src[1] = pyr_src_for_ssa(convert(b, intr->src[1].def, type, n));
  clone->def.bit_size = uint8_t(n);
  pyr_builder_instr_insert(b, &clone->instr);
  pyr_def *r = &clone->def;
  // The wide identity of a disabled invocation does not narrow to the narrow
  // identity.
  if (intr->intrinsic == pyr_intrinsic_exclusive_scan && red == pyr_op_imax)
    r = pyr_imax(b, r, pyr_imm_intN_t(b, uint64_t(-(int64_t(1) << (old_bits - 1))), n));
  else if (intr->intrinsic == pyr_intrinsic_exclusive_scan && red == pyr_op_imin)
    r = pyr_imin(b, r, pyr_imm_intN_t(b, (uint64_t(1) << (old_bits - 1)) - 1, n));
  // Narrowing keeps the low bits. Without the clamp, the 32-bit imax identity 0x80000000 would
  // become 0 at 8 bits instead of -128, and the imin identity 0x7fffffff would become -1 instead
  // of 127.
  r = convert(b, r, type, old_bits);
  pyr_def_rewrite_uses(&intr->def, r);
  pyr_instr_remove_v(&intr->instr);
  return true;
}

// A phi widened; the narrowing conversions go after the block's phis.
bool lower_phi_instr(pyr_builder *b, pyr_phi_instr *phi, unsigned n)
{
  unsigned old_bits = phi->def.bit_size;
  if (n == old_bits)
    return false;
  // A phi reads its sources on the incoming edges, so the extension goes to the end of the
  // predecessor and not beside the phi.
  pyr_foreach_phi_src(src, phi) {
    b->cursor = pyr_before_block_end_jump(src->pred);
    pyr_src_rewrite(&src->src, convert(b, src->src.def, pyr_type_uint, n));
  }
  // The width must change before the next conversion is built, because convert takes the source
  // type from the value's current size.
  phi->def.bit_size = uint8_t(n);
  b->cursor = pyr_after_phis(phi->instr.block);
  pyr_def *narrow = convert(b, &phi->def, pyr_type_uint, old_bits);
  // Starting after the narrowing conversion leaves its own operand alone; otherwise it would read
  // its own result.
  pyr_def_rewrite_uses_after_instr(&phi->def, narrow, pyr_def_instr(narrow));
  return true;
}

// Carries the callback and its argument through the single data pointer of the instruction pass.
struct bit_size_data {
  pyr_lower_bit_size_cb cb;
  void *data;
};

bool lower_bit_size_instr(pyr_builder *b, pyr_instr *instr, void *data)
{
  const bit_size_data *d = static_cast<const bit_size_data *>(data);
  // The callback returns the wanted width, or 0 to leave the instruction as it is.
  unsigned n = d->cb(instr, d->data);
  if (!n)
    return false;
  switch (instr->type) {
  case pyr_instr_type_alu: return lower_alu_instr(b, pyr_instr_as_alu(instr), n);
  case pyr_instr_type_intrinsic: return lower_intrinsic_instr(b, pyr_instr_as_intrinsic(instr), n);
  case pyr_instr_type_phi: return lower_phi_instr(b, pyr_instr_as_phi(instr), n);
  default: return false;
  }
}

} // namespace

bool pyr_lower_bit_size(pyr_shader *shader, pyr_lower_bit_size_cb cb, void *data)
{
  bit_size_data d = {cb, data};
  return pyr_shader_instructions_pass(shader, lower_bit_size_instr, preserved, &d);
}

namespace {

bool lower_64bit_phi_instr(pyr_builder *b, pyr_instr *instr, void *)
{
  if (instr->type != pyr_instr_type_phi)
    return false;
  pyr_phi_instr *phi = pyr_instr_as_phi(instr);
  if (phi->def.bit_size <= 32)
    return false;
  pyr_phi_instr *lo = pyr_phi_instr_create(b->shader), *hi = pyr_phi_instr_create(b->shader);
  // The value is split at the end of the predecessor: 0x0000000100000002 sends 2 to the low phi
  // and 1 to the high one.
  pyr_foreach_phi_src(src, phi) {
    b->cursor = pyr_before_block_end_jump(src->pred);
    pyr_phi_instr_add_src(lo, src->pred, pyr_unpack_64_2x32_split_x(b, src->src.def));
    pyr_phi_instr_add_src(hi, src->pred, pyr_unpack_64_2x32_split_y(b, src->src.def));
  }
  pyr_def_init(&lo->instr, &lo->def, phi->def.num_components, 32);
  pyr_def_init(&hi->instr, &hi->def, phi->def.num_components, 32);
  pyr_instr_insert(pyr_before_instr(instr), &lo->instr);
  pyr_instr_insert(pyr_before_instr(instr), &hi->instr);
  // The halves are joined behind the last phi, since phis must stay together at the start of their
  // block.
  b->cursor = pyr_after_phis(instr->block);
  pyr_def_rewrite_uses(&phi->def, pyr_pack_64_2x32_split(b, &lo->def, &hi->def));
  pyr_instr_remove_v(instr);
  return true;
}

} // namespace

bool pyr_lower_64bit_phis(pyr_shader *shader)
{
  return pyr_shader_instructions_pass(shader, lower_64bit_phi_instr, preserved, nullptr);
}
