// Which bits of a value its users read, and how many low bits of a value
// are known to be zero.
#include <algorithm>

#include "compiler/pyr/pyr_range_analysis.h"
#include "util/hash_table.h"

namespace {

uint64_t all_ones(unsigned bits) { return bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1; }

// A constant that a source gives for component `comp` of the result,
// followed through movs.
bool src_const(const pyr_alu_instr *alu, unsigned src, unsigned comp, uint64_t *k) {
  pyr_scalar s = pyr_scalar_chase_movs(pyr_alu_src_scalar(alu, src, comp));
  if (!pyr_scalar_is_const(s)) return false;
  *k = pyr_scalar_as_uint(s);
  return true;
}

uint64_t ssa_def_bits_used(const pyr_def *def, unsigned comp, int depth);

uint64_t alu_use_bits(const pyr_alu_instr *alu, unsigned s, unsigned comp, int depth, uint64_t M) {
  // The component of the result the use feeds.
  unsigned rcomp;
  if (alu->def.num_components == 1) {
    if (alu->src[s].swizzle[0] != comp) return 0; // reads another component only
    rcomp = 0;
  } else if (pyr_alu_has_trivial_src(alu, s)) {
    rcomp = comp;
  } else {
    return M;
  }
  const unsigned size = alu->def.bit_size;
  auto R = [&] { return ssa_def_bits_used(&alu->def, rcomp, depth - 1); };
  uint64_t k;
  switch (alu->op) {
  case pyr_op_mov: return R();
  case pyr_op_bcsel: return s == 0 ? 1 : R();
  case pyr_op_imul24:
  case pyr_op_umul24: return M & 0xFFFFFF;
  case pyr_op_iand:
    if (!src_const(alu, 1 - s, rcomp, &k)) return M;
    return k & all_ones(size) & R();
  case pyr_op_ior:
    if (!src_const(alu, 1 - s, rcomp, &k)) return M;
    return R() & ~k & M;
  case pyr_op_i2i8:
  case pyr_op_i2i16:
  case pyr_op_i2i32:
  case pyr_op_i2i64: {
    const uint64_t r = R();
    const unsigned src_bits = alu->src[0].src.def->bit_size;
    uint64_t used = M & r;
    if (src_bits < 64 && (r >> src_bits)) used |= uint64_t(1) << (src_bits - 1);
    return used;
  }
  case pyr_op_u2u8:
  case pyr_op_u2u16:
  case pyr_op_u2u32:
  case pyr_op_u2u64: return M & R();
  case pyr_op_ishl:
  case pyr_op_ushr:
  case pyr_op_ishr: {
    if (s == 1) return size - 1;
    if (!src_const(alu, 1, rcomp, &k)) return M;
    const unsigned sh = unsigned(k & (size - 1));
    const uint64_t r = R();
    if (alu->op == pyr_op_ishl) return r >> sh;
    uint64_t used = M & (r << sh);
    if (alu->op == pyr_op_ishr && (M >> sh) < r) used |= uint64_t(1) << (size - 1);
    return used;
  }
  case pyr_op_extract_u8:
  case pyr_op_extract_u16:
  case pyr_op_extract_i8:
  case pyr_op_extract_i16: {
    if (s != 0 || !src_const(alu, 1, rcomp, &k)) return M;
    const unsigned w = alu->op == pyr_op_extract_u8 || alu->op == pyr_op_extract_i8 ? 8 : 16;
    // An index past the last field would shift by the width or more.
    if (k >= size / w) return M;
    uint64_t r = R();
    if ((alu->op == pyr_op_extract_i8 || alu->op == pyr_op_extract_i16) && (r >> w)) r |= uint64_t(1) << (w - 1);
    return ((r & all_ones(w)) << (k * w)) & M;
  }
  case pyr_op_ubfe:
  case pyr_op_ibfe: {
    if (s != 0) return alu->src[0].src.def->bit_size - 1;
    uint64_t off;
    if (!src_const(alu, 1, rcomp, &off)) return M;
    const unsigned o = unsigned(off & (size - 1));
    uint64_t count;
    const bool const_count = src_const(alu, 2, rcomp, &count);
    // A field that runs past the top is as wide as what is left above the
    // offset (the evaluator shifts the whole value down then), so its top
    // bit, the sign of ibfe, is never above the value's top.
    const unsigned n = const_count ? std::min(unsigned(count & (size - 1)), size - o) : size - o;
    const uint64_t F = all_ones(n);
    uint64_t r = R();
    if (alu->op == pyr_op_ibfe) {
      if (const_count && F < r && n) r |= uint64_t(1) << (n - 1);
      else if (!const_count && r > 1) r |= F;
    }
    return ((F & r) << o) & M;
  }
  default: return M;
  }
}

uint64_t intrinsic_use_bits(const pyr_intrinsic_instr *intr, unsigned s, unsigned comp, int depth, uint64_t M) {
  auto R = [&] { return ssa_def_bits_used(&intr->def, comp, depth - 1); };
  switch (intr->intrinsic) {
  case pyr_intrinsic_quad_broadcast: return s == 0 ? R() : 3;
  case pyr_intrinsic_quad_swap_diagonal:
  case pyr_intrinsic_quad_swap_horizontal:
  case pyr_intrinsic_quad_swap_vertical:
  case pyr_intrinsic_read_invocation:
  case pyr_intrinsic_shuffle:
  case pyr_intrinsic_shuffle_down:
  case pyr_intrinsic_shuffle_up:
  case pyr_intrinsic_shuffle_xor: return s == 0 ? R() : 127;
  case pyr_intrinsic_shuffle_down_intel:
  case pyr_intrinsic_shuffle_up_intel: return s < 2 ? R() : 127;
  case pyr_intrinsic_reduce:
  case pyr_intrinsic_inclusive_scan:
  case pyr_intrinsic_exclusive_scan:
    switch (pyr_op(pyr_intrinsic_get(intr, PYR_INTRINSIC_REDUCTION_OP))) {
    case pyr_op_iadd:
    case pyr_op_iand:
    case pyr_op_imul:
    case pyr_op_ior:
    case pyr_op_ixor: return R();
    default: return M;
    }
  default: return M;
  }
}

uint64_t ssa_def_bits_used(const pyr_def *def, unsigned comp, int depth) {
  const uint64_t M = all_ones(def->bit_size);
  if (depth <= 0) return M;
  uint64_t used = 0;
  pyr_foreach_use_including_if(src, def) {
    if (pyr_src_is_if(src)) continue;
    pyr_instr *user = pyr_src_parent_instr(src);
    switch (user->type) {
    case pyr_instr_type_phi: used |= ssa_def_bits_used(&pyr_instr_as_phi(user)->def, comp, depth - 1); break;
    case pyr_instr_type_alu: {
      const pyr_alu_instr *alu = pyr_instr_as_alu(user);
      unsigned s = 0;
      while (&alu->src[s].src != src) s++;
      used |= alu_use_bits(alu, s, comp, depth, M);
      break;
    }
    case pyr_instr_type_intrinsic: {
      const pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(user);
      unsigned s = 0;
      while (&intr->src[s] != src) s++;
      used |= intrinsic_use_bits(intr, s, comp, depth, M);
      break;
    }
    default: return M;
    }
    if ((used & M) == M) return M;
  }
  return used & M;
}

// --- Known low zero bits ----------------------------------------------------

int64_t lsb_key(const pyr_analysis_state *, const pyr_analysis_query *q) {
  const pyr_scalar s = reinterpret_cast<const pyr_scalar_query *>(q)->scalar;
  return pyr_scalar_is_const(s) ? PYR_ANALYSIS_NO_KEY : get_scalar_key(s);
}

bool lsb_lookup(pyr_analysis_state *state, int64_t key, uint32_t *result) {
  hash_table_entry *e = _zuna_hash_table_search(static_cast<hash_table *>(state->cache), (void *)(intptr_t)key);
  if (!e) return false;
  *result = uint32_t(uintptr_t(e->data));
  return true;
}

void lsb_insert(pyr_analysis_state *state, int64_t key, uint32_t result) {
  _zuna_hash_table_insert(static_cast<hash_table *>(state->cache), (void *)(intptr_t)key, (void *)(uintptr_t)result);
}

// Known zero bits of a constant.
uint32_t const_lsb_zero(pyr_scalar s) {
  const unsigned n = s.def->bit_size;
  const uint64_t v = pyr_scalar_as_uint(s) & all_ones(n);
  return v ? unsigned(__builtin_ctzll(v)) : n;
}

// A constant operand, which has no cache key, is answered without a query.
void bits_analysis_push(pyr_analysis_state *state, pyr_scalar s) {
  if (pyr_scalar_is_const(s))
    pyr_analysis_push_answer(state, const_lsb_zero(s));
  else
    pyr_analysis_push<pyr_scalar_query>(state)->scalar = s;
}

bool const_shift(const pyr_alu_instr *alu, unsigned comp, unsigned n, unsigned *k) {
  pyr_scalar s = pyr_alu_src_scalar(alu, 1, comp);
  if (!pyr_scalar_is_const(s)) return false;
  *k = unsigned(pyr_scalar_as_uint(s) & (n - 1));
  return true;
}

// The operands the count of a value other than a phi or a constant is made
// of, into `out` (room for 2); their number.
[[gnu::always_inline]] inline unsigned lsb_operands(const pyr_instr *instr, pyr_scalar sc, pyr_scalar *out) {
  if (instr->type == pyr_instr_type_intrinsic) {
    const pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(const_cast<pyr_instr *>(instr));
    switch (intr->intrinsic) {
    case pyr_intrinsic_as_uniform:
    case pyr_intrinsic_read_first_invocation:
    case pyr_intrinsic_read_invocation: out[0] = {intr->src[0].def, sc.comp}; return 1;
    default: return 0;
    }
  }
  if (instr->type != pyr_instr_type_alu) return 0;
  const pyr_alu_instr *alu = pyr_instr_as_alu(const_cast<pyr_instr *>(instr));
  unsigned k;
  switch (alu->op) {
  case pyr_op_iadd:
  case pyr_op_ior:
  case pyr_op_ixor:
  case pyr_op_iand:
  case pyr_op_imul:
  case pyr_op_pack_64_2x32_split:
    out[0] = pyr_alu_src_scalar(alu, 0, sc.comp);
    out[1] = pyr_alu_src_scalar(alu, 1, sc.comp);
    return 2;
  case pyr_op_bcsel:
    out[0] = pyr_alu_src_scalar(alu, 1, sc.comp);
    out[1] = pyr_alu_src_scalar(alu, 2, sc.comp);
    return 2;
  case pyr_op_ushr:
  case pyr_op_ishr:
    if (!const_shift(alu, sc.comp, sc.def->bit_size, &k)) return 0;
    out[0] = pyr_alu_src_scalar(alu, 0, sc.comp);
    return 1;
  case pyr_op_ishl:
  case pyr_op_u2u64: out[0] = pyr_alu_src_scalar(alu, 0, sc.comp); return 1;
  default: return 0;
  }
}

// The count of such a value from its operands' counts, in lsb_operands'
// order.
[[gnu::always_inline]] inline uint32_t lsb_combine(const pyr_instr *instr, pyr_scalar sc, const uint32_t *s) {
  const unsigned n = sc.def->bit_size;
  if (instr->type == pyr_instr_type_intrinsic) {
    const pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(const_cast<pyr_instr *>(instr));
    switch (intr->intrinsic) {
    case pyr_intrinsic_as_uniform:
    case pyr_intrinsic_read_first_invocation:
    case pyr_intrinsic_read_invocation: return s[0];
    case pyr_intrinsic_load_param:
    case pyr_intrinsic_load_scalar_arg_amd:
    case pyr_intrinsic_load_scalar_arg_wg_div_amd:
    case pyr_intrinsic_load_ttmp_register_amd:
    case pyr_intrinsic_load_ttmp_register_wg_div_amd:
    case pyr_intrinsic_load_vector_arg_amd:
      return std::min<uint32_t>(uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_ARG_NUM_LSB_ZERO)), n);
    default: return 0;
    }
  }
  if (instr->type != pyr_instr_type_alu) return 0;
  const pyr_alu_instr *alu = pyr_instr_as_alu(const_cast<pyr_instr *>(instr));
  unsigned k = 0;
  switch (alu->op) {
  case pyr_op_iand: return std::max(s[0], s[1]);
  case pyr_op_imul: return std::min(s[0] + s[1], n);
  case pyr_op_pack_64_2x32_split: return s[0] < 32 ? s[0] : 32 + s[1];
  case pyr_op_iadd:
  case pyr_op_ior:
  case pyr_op_ixor:
  case pyr_op_bcsel: return std::min(s[0], s[1]);
  case pyr_op_ishl:
    if (!const_shift(alu, sc.comp, n, &k)) k = 0;
    return std::min(s[0] + k, n);
  case pyr_op_ushr:
  case pyr_op_ishr:
    if (!const_shift(alu, sc.comp, n, &k)) return 0;
    return s[0] > k ? s[0] - k : 0;
  case pyr_op_u2u64: return s[0] == alu->src[0].src.def->bit_size ? 64 : s[0];
  default: return 0;
  }
}

void process_num_lsb_query(pyr_analysis_state *state, const pyr_analysis_query *query, uint32_t *result,
                           const uint32_t *s) {
  const pyr_scalar_query *q = reinterpret_cast<const pyr_scalar_query *>(query);
  const pyr_scalar sc = q->scalar;
  pyr_instr *instr = pyr_def_instr(sc.def);
  *result = 0;
  switch (instr->type) {
  case pyr_instr_type_load_const: *result = const_lsb_zero(sc); return;
  case pyr_instr_type_phi: get_phi_query(state, q, result, s, 0, 0, min2); return;
  default: break;
  }
  if (query->pushed_queries == 0) {
    pyr_scalar operands[2];
    const unsigned count = lsb_operands(instr, sc, operands);
    for (unsigned i = 0; i < count; i++) bits_analysis_push(state, operands[i]);
    if (count) return;
  }
  *result = lsb_combine(instr, sc, s);
}

// The count as the engine's query would find it, on the machine stack to
// `depth` levels of operands: false where it meets a loop header's phi
// (whose query caches a value for its cycle) or the depth's end. What it
// caches on the way, it caches as the engine does; none of it reads a value
// through a cycle, so the engine's later answers, which then find it, agree.
bool deep_lsb(pyr_uub_array_cache *cache, pyr_scalar sc, unsigned depth, uint32_t *r) {
  if (pyr_scalar_is_const(sc)) {
    *r = const_lsb_zero(sc);
    return true;
  }
  const int64_t key = get_scalar_key(sc);
  if (cache->lookup(key, r)) return true;
  if (!depth) return false;
  const pyr_instr *instr = pyr_def_instr(sc.def);
  uint32_t v[2] = {};
  uint32_t result = 0;
  if (instr->type == pyr_instr_type_phi) {
    if (pyr_phi_heads_cycle(instr)) return false;
    bool first = true;
    pyr_foreach_phi_src(src, pyr_instr_as_phi(const_cast<pyr_instr *>(instr))) {
      if (!deep_lsb(cache, {src->src.def, sc.comp}, depth - 1, &v[0])) return false;
      result = first ? v[0] : std::min(result, v[0]);
      first = false;
    }
  } else {
    pyr_scalar operands[2];
    const unsigned count = lsb_operands(instr, sc, operands);
    for (unsigned i = 0; i < count; i++)
      if (!deep_lsb(cache, operands[i], depth - 1, &v[i])) return false;
    result = lsb_combine(instr, sc, v);
  }
  cache->insert(key, result);
  *r = result;
  return true;
}

uint32_t lsb_conservative(const pyr_analysis_query *) { return 0; }

bool lsb_array_lookup(pyr_analysis_state *state, int64_t key, uint32_t *result) {
  return static_cast<const pyr_uub_array_cache *>(state->cache)->lookup(key, result);
}

void lsb_array_insert(pyr_analysis_state *state, int64_t key, uint32_t result) {
  static_cast<pyr_uub_array_cache *>(state->cache)->insert(key, result);
}

constexpr pyr_analysis_ops lsb_ops = {sizeof(pyr_scalar_query), lsb_key, lsb_lookup, lsb_insert,
                                      process_num_lsb_query, lsb_conservative};
constexpr pyr_analysis_ops lsb_array_ops = {sizeof(pyr_scalar_query), lsb_key, lsb_array_lookup, lsb_array_insert,
                                            process_num_lsb_query, lsb_conservative};

} // namespace

uint64_t pyr_def_bits_used(const pyr_def *def, unsigned component) { return ssa_def_bits_used(def, component, 2); }

uint32_t pyr_def_num_lsb_zero(hash_table *cache, pyr_scalar scalar) {
  pyr_scalar_query first = {};
  first.scalar = scalar;
  return pyr_perform_fixed_analysis_in_frame<16, lsb_ops>(cache, nullptr, first);
}

uint32_t pyr_def_num_lsb_zero(pyr_uub_array_cache *cache, pyr_scalar scalar) {
  // A constant or a value answered already, without setting up the engine:
  // its first step would give the same.
  if (pyr_scalar_is_const(scalar)) return const_lsb_zero(scalar);
  // Values behind phis after ifs and 64-bit steps, the soft-float code's,
  // without the engine; a loop header's phi still needs it.
  uint32_t known;
  if (deep_lsb(cache, scalar, 32, &known)) return known;
  pyr_scalar_query first = {};
  first.scalar = scalar;
  return pyr_perform_fixed_analysis_in_frame<16, lsb_array_ops>(cache, nullptr, first);
}
