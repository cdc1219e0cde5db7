// Constant parts of memory and IO offsets moved into the intrinsics' base
// (or the shared2 offset0/offset1) indices, where the hardware's immediate
// offset fields carry them.
#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_io.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/pyr/pyr_range_analysis.h"
#include "util/hash_table.h"

namespace {

// State shared by the folding helpers across the shader. range_ht is created at the first range
// query and caches its results. The progress flag reports changes made inside
// try_extract_const_addition, which can happen even when the fold around them fails, so it is
// collected separately from the return values.
struct opt_offsets_state {
  const pyr_opt_offsets_options *options;
  pyr_shader *shader;
  hash_table *range_ht;
  bool progress;
};

// Reads a constant of any width as a 64-bit value. With sign_extend, the 16-bit value 0xfff0 gets
// its upper 48 bits set and becomes -16; without it, the result is 65520. The width test also
// avoids a shift by 64, which is undefined.
int64_t const_as(pyr_scalar s, bool sign_extend)
{
  uint64_t v = pyr_scalar_as_uint(s);
  const unsigned bits = s.def->bit_size;
  if (sign_extend && bits < 64 && (v >> (bits - 1)) & 1)
    v |= ~0ull << bits;
  return int64_t(v);
}

// max is widened before the comparison, so UINT32_MAX stays 4294967295 instead of turning into -1.
bool in_range(int64_t v, int64_t min, uint32_t max)
{
  return v >= min && v <= int64_t(max);
}

// A one-component value for the scalar, copying it out of a wider value.
pyr_def *scalar_def(pyr_builder *b, pyr_scalar s)
{
  // Nothing is emitted in this case; otherwise the copy lands at b->cursor, which the caller must
  // have set.
  if (s.def->num_components == 1 && s.comp == 0)
    return s.def;
  pyr_alu_src src = {};
  src.src = pyr_src_for_ssa(s.def);
  src.swizzle[0] = uint8_t(s.comp);
  return pyr_mov_alu(b, src, 1);
}

// Strips constants from a tree of iadds and adds them to *running, leaving in *scalar what remains
// to be computed at run time. The running sum stays within min and max after every step. On false,
// *scalar and *running are unchanged, though an add may have gained its no_unsigned_wrap mark. For
// (x + 16) + 300 with *running 10 and max 255, 300 does not fit but 16 does, giving 26 and a new x
// + 300.
bool try_extract_const_addition(pyr_builder *b, opt_offsets_state *state, pyr_scalar *scalar,
                                int64_t *running, int64_t min, uint32_t max, bool need_proof)
{
  pyr_scalar val = pyr_scalar_chase_movs(*scalar);
  pyr_instr *instr = pyr_def_instr(val.def);
  if (instr->type != pyr_instr_type_alu || pyr_instr_as_alu(instr)->op != pyr_op_iadd)
    return false;
  pyr_alu_instr *alu = pyr_instr_as_alu(instr);
  pyr_scalar src[2] = {pyr_alu_src_scalar(alu, 0, val.comp), pyr_alu_src_scalar(alu, 1, val.comp)};

  // Taking a constant out of an add that wraps would change the address once the sum is formed
  // outside that add. The proof is skipped if the add is already marked or the shader options
  // ignore wrapping.
  if (need_proof && !alu->no_unsigned_wrap && !(state->shader->options && state->shader->options->offset_folding_ignores_wrap)) {
    if (!state->range_ht)
      state->range_ht = _zuna_pointer_hash_table_create(nullptr);
    const uint64_t ub0 = pyr_unsigned_upper_bound(state->shader, state->range_ht, src[0]);
    // The bounds are summed in 64 bits so that the sum itself cannot wrap before it is compared.
    const uint64_t ub1 = pyr_unsigned_upper_bound(state->shader, state->range_ht, src[1]);
    if (ub0 + ub1 > UINT32_MAX)
      return false;
    // The mark outlives a failed fold, so it has to be reported as progress by itself.
    alu->no_unsigned_wrap = true;
    state->progress = true;
  }

  // A range that reaches below zero needs signed constants: 0xfffffff0 then counts as -16 and can
  // lower a base of 32 to 16.
  const bool sign_extend = min != 0;
  for (unsigned i = 0; i < 2; i++) {
    pyr_scalar c = pyr_scalar_chase_movs(src[i]);
    if (!pyr_scalar_is_const(c))
      continue;
    const int64_t v = const_as(c, sign_extend);
    int64_t sum;
    // A constant that does not fit stays in the add, and the other operand is still tried.
    if (__builtin_add_overflow(*running, v, &sum) || !in_range(sum, min, max))
      continue;
    *running = sum;
    pyr_scalar rest = src[1 - i];
    // The result can be ignored: on failure rest is still the plain other operand, and the
    // constant found here is already counted.
    try_extract_const_addition(b, state, &rest, running, min, max, need_proof);
    *scalar = rest;
    return true;
  }

  // Neither operand gave a usable constant directly, so look for adds nested below both. They
  // share *running, so what the first takes leaves less room for the second.
  pyr_scalar rest0 = src[0], rest1 = src[1];
  const bool got0 = try_extract_const_addition(b, state, &rest0, running, min, max, need_proof);
  const bool got1 = try_extract_const_addition(b, state, &rest1, running, min, max, need_proof);
  if (!got0 && !got1)
    return false;
  state->progress = true;
  // Set after the recursion, which moves the cursor too. Both remainders are available here, and
  // the old add is kept for its other users.
  b->cursor = pyr_before_instr(&alu->instr);
  pyr_def *x = scalar_def(b, rest0), *y = scalar_def(b, rest1);
  *scalar = {pyr_build_alu(b, pyr_op_iadd, x, y, nullptr, nullptr), 0};
  return true;
}

// Moves the constant part of the offset source into BASE. A base that is already out of range is
// left alone, and on success the sum of base and offset is unchanged.
bool try_fold_load_store(pyr_builder *b, pyr_intrinsic_instr *intr, opt_offsets_state *state,
                         unsigned offset_src_idx, int64_t min, uint32_t max, bool need_proof)
{
  if (!pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_BASE))
    return false;
  // Read as signed so that a negative base, stored below as uint32_t, comes back with its sign.
  int64_t base = int32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_BASE));
  if (!in_range(base, min, max))
    return false;
  pyr_src *off_src = &intr->src[offset_src_idx];
  pyr_def *replace;
  b->cursor = pyr_before_instr(&intr->instr);
  if (pyr_src_is_const(*off_src)) {
    const int64_t v = const_as({off_src->def, 0}, min != 0);
    int64_t sum;
    // A zero offset has nothing left to fold; returning false keeps a repeated run from reporting
    // progress. Otherwise base 4 with offset 12 becomes base 16 with offset 0.
    if (v == 0 || __builtin_add_overflow(base, v, &sum) || !in_range(sum, min, max))
      return false;
    base = sum;
    replace = pyr_imm_zero(b, off_src->def->num_components, off_src->def->bit_size);
  } else {
    pyr_scalar s = {off_src->def, 0};
    if (!try_extract_const_addition(b, state, &s, &base, min, max, need_proof))
      return false;
    // The extraction may have left the cursor at an earlier add.
    b->cursor = pyr_before_instr(&intr->instr);
    replace = scalar_def(b, s);
  }
  pyr_src_rewrite(off_src, replace);
  pyr_intrinsic_set(intr, PYR_INTRINSIC_BASE, uint32_t(base));
  return true;
}

uint64_t round_down(uint64_t v, uint64_t m) { return v / m * m; }

// Rebuilds the address and both element offsets of a paired access. The offsets are turned into
// bytes, the constant part of the address is added to both, and a new common base is chosen with
// either the plain or the st64 stride.
bool try_fold_shared2(pyr_builder *b, pyr_intrinsic_instr *intr, opt_offsets_state *state,
                      unsigned offset_src_idx, bool need_proof)
{
  const unsigned bits = intr->intrinsic == pyr_intrinsic_load_shared2_amd ? intr->def.bit_size
                                                                          : intr->src[0].def->bit_size;
  const uint64_t e = bits / 8;
  const bool st64 = pyr_intrinsic_get(intr, PYR_INTRINSIC_ST64);
  const uint64_t stride = st64 ? 64 * e : e;
  uint64_t g = stride * pyr_intrinsic_get(intr, PYR_INTRINSIC_OFFSET0);
  uint64_t f = stride * pyr_intrinsic_get(intr, PYR_INTRINSIC_OFFSET1);

  pyr_src *off_src = &intr->src[offset_src_idx];
  const bool is_const = pyr_src_is_const(*off_src);
  pyr_scalar rest = {off_src->def, 0};
  int64_t h = 0;
  // A constant address is absorbed whole. Otherwise the limit leaves room for the larger offset:
  // for values up to 2147483647 the xor equals a subtraction, so 16 gives 2147483631 and neither
  // sum exceeds 2147483647.
  if (is_const)
    h = int64_t(pyr_scalar_as_uint(rest));
  else if (!try_extract_const_addition(b, state, &rest, &h, 0, uint32_t(std::max(g, f) ^ 2147483647u),
                                       need_proof))
    return false;
  g += uint64_t(h);
  f += uint64_t(h);

  // The plain form reaches 255 elements above its base, st64 255 rows of 64.
  auto candidate = [&](uint64_t unit, uint64_t *base) {
    // Both offsets must be whole units from one base, so their remainders have to agree.
    if (g % unit != f % unit) {
      *base = 0;
      return false;
    }
    const uint64_t rem = g % unit, span = 256 * unit;
    // Pairs in the same window of 256 units get the window start as base, so neighbouring pairs
    // can share an address. With unit 4, bytes 1032 and 1040 give base 1024 and offsets 2 and 4.
    // Across a window edge the base is the lower offset: 1020 and 1028 give base 1020 and offsets
    // 0 and 2.
    if (g / span == f / span) {
      *base = round_down(g, span) + rem;
      return true;
    }
    *base = round_down(std::min(g, f), unit) + rem;
    return g - *base < span && f - *base < span;
  };
  uint64_t plain_base, st64_base;
  const bool plain_fits = candidate(e, &plain_base);
  const bool st64_fits = candidate(64 * e, &st64_base);
  // The st64 form is taken if only it fits, or if it alone avoids a nonzero base. With 4-byte
  // elements, 1024 and 1280 need a plain base of 1024, but st64 reaches them from 0 as rows 4 and
  // 5. One form does fit, since adding the same amount to both offsets keeps the distance the old
  // form could encode.
  const bool use_st64 = (st64_fits && !plain_fits) || (st64_fits && plain_fits && plain_base != 0 && st64_base == 0);
  const uint64_t v = use_st64 ? st64_base : plain_base;
  const uint64_t new_stride = use_st64 ? 64 * e : e;

  // The address already has the chosen base, so there is nothing to rewrite.
  if (is_const && pyr_scalar_as_uint({off_src->def, 0}) == v)
    return false;
  b->cursor = pyr_before_instr(&intr->instr);
  pyr_def *addr;
  if (!is_const) {
    addr = scalar_def(b, rest);
    // The width test avoids an undefined shift by 64. A base of zero needs no add.
    const uint64_t masked = addr->bit_size >= 64 ? v : v & ((1ull << addr->bit_size) - 1);
    if (masked)
      addr = pyr_build_alu(b, pyr_op_iadd, addr, pyr_imm_intN_t(b, masked, addr->bit_size), nullptr, nullptr);
  } else {
    addr = pyr_imm_int(b, int32_t(uint32_t(v)));
  }
  pyr_src_rewrite(off_src, addr);
  pyr_intrinsic_set(intr, PYR_INTRINSIC_OFFSET0, ((g - v) / new_stride) & 0xff);
  pyr_intrinsic_set(intr, PYR_INTRINSIC_OFFSET1, ((f - v) / new_stride) & 0xff);
  pyr_intrinsic_set(intr, PYR_INTRINSIC_ST64, use_st64);
  return true;
}

// A zero field means no fixed limit, so the callback is asked. Without a callback the limit is 0
// and no nonzero constant can be folded.
uint32_t kind_max(const opt_offsets_state *state, uint32_t field, pyr_intrinsic_instr *intr)
{
  if (field)
    return field;
  const pyr_opt_offsets_options *o = state->options;
  return o->max_offset_callback ? o->max_offset_callback(intr, o->callback_data) : 0;
}

// Picks, for each intrinsic, the source holding the offset, the range its base may take and
// whether the adds need a wrap proof. The source index differs between loads and stores because
// stores also carry the value.
bool process_instr(pyr_builder *b, pyr_instr *instr, opt_offsets_state *state)
{
  if (instr->type != pyr_instr_type_intrinsic)
    return false;
  pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
  const pyr_opt_offsets_options *o = state->options;
  // The callback can waive the proof for a single intrinsic; without one, the proof is required
  // wherever the case below asks for it.
  const bool need_proof = !(o->allow_wrap_callback && o->allow_wrap_callback(intr, o->callback_data));
  auto fold = [&](unsigned src, uint32_t field, bool proof = true) {
    return try_fold_load_store(b, intr, state, src, 0, kind_max(state, field, intr), proof && need_proof);
  };
  auto fold_nv = [&](unsigned n_bits) {
    if (pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_OFFSET_SHIFT_NV) &&
        pyr_intrinsic_get(intr, PYR_INTRINSIC_OFFSET_SHIFT_NV))
      return false;
    const int src = pyr_get_io_offset_src_number(intr);
    if (src < 0)
      return false;
    pyr_src *uniform = pyr_get_io_uniform_offset_src(intr);
    // The range is signed as soon as either offset part is known only at run time. For 24 bits
    // that is -8388608 to 8388607, against 0 to 16777215 when the offsets are constant.
    const bool use_signed =
        !pyr_src_is_const(intr->src[src]) || (uniform && !pyr_src_is_const(*uniform));
    if (use_signed)
      return try_fold_load_store(b, intr, state, src, -(int64_t(1) << (n_bits - 1)),
                                 uint32_t((1u << (n_bits - 1)) - 1), false);
    return try_fold_load_store(b, intr, state, src, 0, uint32_t((1ull << n_bits) - 1), false);
  };
  // Buffer accesses ask for the wrap proof only when they are swizzled.
  const bool swizzled = pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_ACCESS) &&
                        (pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS) & ACCESS_IS_SWIZZLED_AMD);

  switch (intr->intrinsic) {
  case pyr_intrinsic_load_const_qsc:
  case pyr_intrinsic_load_uniform:
    return fold(0, o->max_uniform_offset);
  case pyr_intrinsic_load_ubo_vec4:
    return fold(1, o->max_ubo_vec4_offset);
  case pyr_intrinsic_load_shared:
  case pyr_intrinsic_load_shared_qsc:
    return fold(0, o->max_shared_offset);
  case pyr_intrinsic_store_shared:
  case pyr_intrinsic_store_shared_qsc:
    return fold(1, o->max_shared_offset);
  case pyr_intrinsic_shared_atomic:
  case pyr_intrinsic_shared_atomic_swap:
    return fold(0, o->max_shared_atomic_offset);
  case pyr_intrinsic_load_buffer_amd:
    return fold(1, o->max_buffer_offset, swizzled);
  case pyr_intrinsic_store_buffer_amd:
    return fold(2, o->max_buffer_offset, swizzled);
  case pyr_intrinsic_load_ssbo_intel:
  case pyr_intrinsic_load_ssbo_uniform_block_intel:
  case pyr_intrinsic_load_ubo_uniform_block_intel:
    return fold(1, o->max_buffer_offset);
  case pyr_intrinsic_load_ssbo_qsc:
  case pyr_intrinsic_store_ssbo_intel:
    return fold(2, o->max_buffer_offset);
  case pyr_intrinsic_store_ssbo_qsc:
    return fold(3, o->max_buffer_offset);
  case pyr_intrinsic_load_global_offset:
    return fold(1, o->max_global_offset);
  case pyr_intrinsic_store_global_offset:
    return fold(2, o->max_global_offset);
  case pyr_intrinsic_load_global_constant_uniform_block_intel:
    return fold(0, o->max_buffer_offset, false);
  case pyr_intrinsic_isberd_nv:
    return try_fold_load_store(b, intr, state, 0, 0, kind_max(state, 0, intr), false);
  case pyr_intrinsic_isbewr_nv:
    return try_fold_load_store(b, intr, state, 1, 0, kind_max(state, 0, intr), false);
  case pyr_intrinsic_load_global_intel:
  case pyr_intrinsic_load_urb_lsc_intel:
    return try_fold_load_store(b, intr, state, 0, 0, UINT32_MAX, false);
  case pyr_intrinsic_load_urb_vec4_intel:
  case pyr_intrinsic_store_global_intel:
  case pyr_intrinsic_store_urb_lsc_intel:
    return try_fold_load_store(b, intr, state, 1, 0, UINT32_MAX, false);
  case pyr_intrinsic_store_urb_vec4_intel:
    return try_fold_load_store(b, intr, state, 2, 0, UINT32_MAX, false);
  case pyr_intrinsic_cmat_load_shared_nv:
    return try_fold_load_store(b, intr, state, 0, -8388608, 8388607, false);
  case pyr_intrinsic_global_atomic_nv:
    return fold_nv(23);
  case pyr_intrinsic_global_atomic_swap_nv:
  case pyr_intrinsic_load_global_nv:
  case pyr_intrinsic_load_scratch_nv:
  case pyr_intrinsic_load_shared_lock_nv:
  case pyr_intrinsic_load_shared_nv:
  case pyr_intrinsic_shared_atomic_nv:
  case pyr_intrinsic_shared_atomic_swap_nv:
  case pyr_intrinsic_store_global_nv:
  case pyr_intrinsic_store_scratch_nv:
  case pyr_intrinsic_store_shared_nv:
  case pyr_intrinsic_store_shared_unlock_nv:
    return fold_nv(24);
  case pyr_intrinsic_ldc_nv:
  case pyr_intrinsic_ldcx_nv:
    return fold_nv(16);
  case pyr_intrinsic_vild_nv:
    return fold_nv(8);
  case pyr_intrinsic_load_shared2_amd:
    return try_fold_shared2(b, intr, state, 0, need_proof);
  case pyr_intrinsic_store_shared2_amd:
    return try_fold_shared2(b, intr, state, 1, need_proof);
  default:
    return false;
  }
}

} // namespace

bool pyr_opt_offsets(pyr_shader *shader, const pyr_opt_offsets_options *options)
{
  opt_offsets_state state = {options, shader, nullptr, false};
  bool progress = false;
  pyr_foreach_function_impl(impl, shader) {
    pyr_builder b = pyr_builder_create(impl);
    bool impl_progress = false;
    pyr_foreach_block_safe(block, impl) {
      pyr_foreach_instr_safe(instr, block)
        impl_progress |= process_instr(&b, instr, &state);
    }
    // Picks up wrap marks and rebuilt adds from folds that returned false, then resets the flag so
    // that the next function is not charged with them.
    impl_progress |= state.progress;
    state.progress = false;
    // Only instructions inside blocks change, so block indices and dominance stay valid.
    progress |= pyr_progress(impl_progress, impl,
                             pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca);
    // The cached ranges belong to this function's values, so they are dropped while the table
    // itself is reused for the next one.
    if (state.range_ht)
      _zuna_hash_table_clear(state.range_ht, nullptr);
  }
  if (state.range_ht)
    _zuna_hash_table_destroy(state.range_ht, nullptr);
  return progress;
}
