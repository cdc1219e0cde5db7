// Subgroup operations reduced to the subset the hardware runs: votes,
// ballots, masks and elections in plain arithmetic; shuffles, quads and
// rotates as index shuffles or a loop; scans and reductions from shuffles or
// ballots; vectors, narrow and 64-bit values split.
#include "compiler/pyr/pyr_lower.h"

namespace {

struct Ctx {
  const pyr_lower_subgroups_options *o;
  bool has(uint32_t f) const { return (o->flags & f) != 0; }
  unsigned bbs() const { return o->ballot_bit_size; }
  unsigned bc() const { return o->ballot_components; }
  // Without a fixed size the widest ballot sets the limit: 4 components of 32 bits allow 128
  // invocations.
  unsigned N() const { return o->subgroup_size ? o->subgroup_size : bbs() * bc(); }
};

pyr_def *I(pyr_builder *b) { return _pyr_build_load_subgroup_invocation(b); }
pyr_def *Z(pyr_builder *b) { return _pyr_build_load_subgroup_size(b); }

// Bits of v regrouped into `c` components of `s` bits, zero-padded or cut.
pyr_def *regroup(pyr_builder *b, pyr_def *v, unsigned c, unsigned s)
{
  if (v->num_components == c && v->bit_size == s)
    return v;
  const unsigned have = v->num_components * v->bit_size, need = c * s;
  // Zero components are appended until the width is reached: one 32-bit word going to 128 bits
  // gains three. A source that is too wide needs no step of its own, because the extraction starts
  // at bit 0 and leaves the high bits behind.
  if (have < need) {
    pyr_def *comps[32];
    unsigned n = 0;
    for (unsigned i = 0; i < v->num_components; i++)
      comps[n++] = pyr_channel(b, v, i);
    for (unsigned bits = have; bits < need; bits += v->bit_size)
      comps[n++] = pyr_imm_intN_t(b, 0, v->bit_size);
    v = n == 1 ? comps[0] : pyr_vec(b, comps, n);
  }
  return pyr_extract_bits(b, &v, 1, 0, c, s);
}
pyr_def *to_ballot(pyr_builder *b, const Ctx &c, pyr_def *v) { return regroup(b, v, c.bc(), c.bbs()); }
bool is_ballot_type(const Ctx &c, const pyr_def *v) { return v->num_components == c.bc() && v->bit_size == c.bbs(); }

pyr_def *ballot_imm(pyr_builder *b, const Ctx &c, uint64_t k) { return pyr_imm_intN_t(b, k, c.bbs()); }
pyr_def *vec_of(pyr_builder *b, pyr_def **comps, unsigned n) { return n == 1 ? comps[0] : pyr_vec(b, comps, n); }

// The ballot constant k shifted left by `by`, across components.
pyr_def *shifted_ballot(pyr_builder *b, const Ctx &c, int64_t k, pyr_def *by)
{
  const unsigned bs = c.bbs();
  // The shift count is taken modulo the component width, so this value is right for the component
  // that `by` falls in; the loop below corrects the others.
  pyr_def *shifted = pyr_ishl(b, ballot_imm(b, c, uint64_t(k)), by);
  if (c.bc() == 1)
    return shifted;
  pyr_def *comps[16];
  pyr_def *zero = ballot_imm(b, c, 0), *filler = ballot_imm(b, c, k < 0 ? ~0ull : 0);
  // Components above the shifted one get the sign of k, those below it get zero. With 32-bit
  // components and by = 37, k = 1 gives 0, 0x20, 0, 0, and k = -1 gives 0, 0xffffffe0 and then all
  // ones.
  for (unsigned i = 0; i < c.bc(); i++) {
    pyr_def *inner = pyr_bcsel(b, pyr_ult(b, by, pyr_imm_int(b, int32_t(i * bs))), filler, shifted);
    comps[i] = pyr_bcsel(b, pyr_uge(b, by, pyr_imm_int(b, int32_t((i + 1) * bs))), zero, inner);
  }
  return pyr_vec(b, comps, c.bc());
}

// The bits of the invocations that exist.
pyr_def *subgroup_mask(pyr_builder *b, const Ctx &c)
{
  const unsigned bs = c.bbs();
  pyr_def *z = Z(b);
  // For 8 invocations in 32-bit components this is ~0 >> 24 = 0xff. For 64 the count is -32, which
  // is 0 modulo 32, and the component stays full. This counts on the subgroup size being a power
  // of two.
  pyr_def *r = pyr_ushr(b, ballot_imm(b, c, ~0ull), pyr_isub(b, pyr_imm_int(b, int32_t(bs)), z));
  pyr_def *comps[16];
  for (unsigned i = 0; i < c.bc(); i++) {
    // Only component 0 can be partly filled, given a power-of-two size; a later one is full if its
    // first bit is below the size and empty otherwise.
    pyr_def *comp = i == 0 ? r : ballot_imm(b, c, ~0ull);
    comps[i] = pyr_bcsel(b, pyr_ult(b, pyr_imm_int(b, int32_t(i * bs)), z), comp, ballot_imm(b, c, 0));
  }
  return vec_of(b, comps, c.bc());
}

// The ballot bits of the caller's own cluster, whose size must be a power of two. Invocation 13
// with clusters of 4 has base 12 and mask 0xf000.
pyr_def *cluster_mask(pyr_builder *b, const Ctx &c, unsigned size)
{
  pyr_def *base = pyr_iand_imm(b, I(b), ~uint64_t(size - 1));
  const unsigned bs = c.bbs();
  if (size <= bs) {
    // Shifting a 64-bit value by 64 is undefined in C++, hence the separate case.
    uint64_t k = size >= 64 ? ~0ull : (1ull << size) - 1;
    return shifted_ballot(b, c, int64_t(k), base);
  }
  pyr_def *comps[16];
  for (unsigned i = 0; i < c.bc(); i++) {
    // A cluster larger than a component covers whole components. With 32-bit components and
    // clusters of 64, component 3 starts at bit 96, which rounds down to 64, so it is set for
    // invocations whose base is 64.
    unsigned first = (i * bs) & ~(size - 1);
    comps[i] = pyr_bcsel(b, pyr_ieq(b, base, pyr_imm_int(b, int32_t(first))), ballot_imm(b, c, ~0ull),
                         ballot_imm(b, c, 0));
  }
  return vec_of(b, comps, c.bc());
}

// For invocation 5 eq is 0x20, lt is 0x1f and le is 0x3f. The ge and gt masks shift ones in from
// their start to the top of the ballot, so they are cut to the invocations that exist; the others
// end at or below the caller's own bit.
pyr_def *lower_mask(pyr_builder *b, const Ctx &c, pyr_intrinsic_instr *intr)
{
  pyr_def *i = I(b), *m;
  switch (intr->intrinsic) {
  case pyr_intrinsic_load_subgroup_eq_mask: m = shifted_ballot(b, c, 1, i); break;
  case pyr_intrinsic_load_subgroup_ge_mask: m = pyr_iand(b, shifted_ballot(b, c, -1, i), subgroup_mask(b, c)); break;
  case pyr_intrinsic_load_subgroup_gt_mask: m = pyr_iand(b, shifted_ballot(b, c, -2, i), subgroup_mask(b, c)); break;
  case pyr_intrinsic_load_subgroup_le_mask: m = pyr_inot(b, shifted_ballot(b, c, -2, i)); break;
  default: m = pyr_inot(b, shifted_ballot(b, c, -1, i)); break;
  }
  return regroup(b, m, intr->def.num_components, intr->def.bit_size);
}

pyr_def *ballot_of(pyr_builder *b, const Ctx &c, pyr_def *v) { return _pyr_build_ballot(b, c.bc(), c.bbs(), v); }

pyr_def *lower_ballot_arith(pyr_builder *b, const Ctx &c, pyr_intrinsic_instr *intr)
{
  pyr_def *v = to_ballot(b, c, intr->src[0].def);
  const unsigned bs = c.bbs();
  switch (intr->intrinsic) {
  case pyr_intrinsic_ballot_bit_count_reduce: {
    // Bits past the subgroup size may be set in the incoming ballot and must not be counted.
    v = pyr_iand(b, v, subgroup_mask(b, c));
    pyr_def *sum = pyr_bit_count(b, pyr_channel(b, v, 0));
    for (unsigned i = 1; i < c.bc(); i++)
      sum = pyr_iadd(b, sum, pyr_bit_count(b, pyr_channel(b, v, i)));
    return sum;
  }
  case pyr_intrinsic_ballot_bitfield_extract: {
    pyr_def *index = intr->src[1].def, *comp = v;
    if (c.bc() > 1)
      comp = pyr_vector_extract(b, v, pyr_ushr_imm(b, index, unsigned(__builtin_ctz(bs))));
    return pyr_ine(b, pyr_iand_imm(b, pyr_ushr(b, comp, index), 1), pyr_imm_intN_t(b, 0, bs));
  }
  case pyr_intrinsic_ballot_find_msb: {
    v = pyr_iand(b, v, subgroup_mask(b, c));
    pyr_def *r = pyr_imm_int(b, -1);
    // Walks upward so that a hit in a higher component replaces an earlier one. Bit 3 of component
    // 2 gives 67 with 32-bit components, and -1 remains when no bit is set.
    for (unsigned i = 0; i < c.bc(); i++) {
      pyr_def *m = pyr_ufind_msb(b, pyr_channel(b, v, i));
      pyr_def *at = i ? pyr_iadd_imm(b, m, i * bs) : m;
      r = pyr_bcsel(b, pyr_ige(b, m, pyr_imm_int(b, 0)), at, r);
    }
    return r;
  }
  default: { // ballot_find_lsb
    pyr_def *r = pyr_imm_int(b, -1);
    // Walks downward, so the lowest component holding a bit has the last word.
    for (unsigned i = c.bc(); i-- > 0;) {
      pyr_def *m = pyr_find_lsb(b, pyr_channel(b, v, i));
      pyr_def *at = i ? pyr_iadd_imm(b, m, i * bs) : m;
      r = pyr_bcsel(b, pyr_ige(b, m, pyr_imm_int(b, 0)), at, r);
    }
    return r;
  }
  }
}

// A copy of the intrinsic on a new first source, with the given result shape.
pyr_def *copy_intrinsic(pyr_builder *b, pyr_intrinsic_instr *intr, pyr_def *value, unsigned nc, unsigned bits)
{
  pyr_intrinsic_instr *n = pyr_intrinsic_instr_create(b->shader, intr->intrinsic);
  n->num_components = uint8_t(nc);
  // Indices such as the cluster size and the reduction op have to travel with the copy, or it
  // would be a different operation.
  pyr_intrinsic_copy_const_indices(n, intr);
  n->src[0] = pyr_src_for_ssa(value);
  for (unsigned s = 1; s < pyr_intrinsic_infos[intr->intrinsic].num_srcs; s++)
    n->src[s] = pyr_src_for_ssa(intr->src[s].def);
  pyr_def_init(&n->instr, &n->def, nc, bits);
  pyr_builder_instr_insert(b, &n->instr);
  return &n->def;
}

// Splits a vector operation into one per component, or one per 32-bit word when packed. Packing
// suits operations that treat the value as plain bits; an addition would carry from one packed
// component into the next.
pyr_def *scalarise(pyr_builder *b, pyr_intrinsic_instr *intr, bool packed)
{
  pyr_def *v = intr->src[0].def;
  const unsigned nc = intr->def.num_components, bits = v->bit_size;
  // Booleans are not packed: a word of them would be a vector wider than
  // any the IR has.
  if (packed && bits < 32 && bits >= 8) {
    // The padding is zero rather than undefined so that no 32-bit word
    // mixes defined and undefined halves.
    const unsigned per = 32 / bits, words = (nc + per - 1) / per;
    pyr_def *comps[32];
    for (unsigned i = 0; i < words * per; i++)
      comps[i] = i < nc ? pyr_channel(b, v, i) : pyr_imm_intN_t(b, 0, bits);
    pyr_def *padded = pyr_vec(b, comps, words * per);
    pyr_def *w = pyr_extract_bits(b, &padded, 1, 0, words, 32);
    pyr_def *res[16];
    for (unsigned i = 0; i < words; i++)
      res[i] = copy_intrinsic(b, intr, pyr_channel(b, w, i), 1, 32);
    pyr_def *rw = vec_of(b, res, words);
    pyr_def *back = pyr_extract_bits(b, &rw, 1, 0, words * per, bits);
    return pyr_trim_vector(b, back, nc);
  }
  pyr_def *res[16];
  for (unsigned i = 0; i < nc; i++)
    res[i] = copy_intrinsic(b, intr, pyr_channel(b, v, i), 1, intr->def.bit_size);
  return vec_of(b, res, nc);
}

// Runs the operation on each half and joins the results. This fits data movement, where both
// halves come from the same invocation, but not arithmetic across invocations.
pyr_def *split_64(pyr_builder *b, pyr_intrinsic_instr *intr)
{
  pyr_def *v = intr->src[0].def;
  pyr_def *lo = copy_intrinsic(b, intr, pyr_unpack_64_2x32_split_x(b, v), v->num_components, 32);
  pyr_def *hi = copy_intrinsic(b, intr, pyr_unpack_64_2x32_split_y(b, v), v->num_components, 32);
  return pyr_pack_64_2x32_split(b, lo, hi);
}

// A 1-bit condition replicated to the width of x.
pyr_def *sel(pyr_builder *b, pyr_def *cond, pyr_def *x, pyr_def *y)
{
  if (x->num_components > 1 && cond->num_components == 1) {
    // The zeroed swizzle repeats component 0 of the condition for each component of x.
    unsigned swiz[16] = {};
    cond = pyr_swizzle(b, cond, swiz, x->num_components);
  }
  return pyr_bcsel(b, cond, x, y);
}

pyr_def *shuffle(pyr_builder *b, pyr_def *v, pyr_def *index) { return _pyr_build_shuffle(b, v, index); }

pyr_def *lower_votes(pyr_builder *b, const Ctx &c, pyr_intrinsic_instr *intr)
{
  const pyr_intrinsic_op op = intr->intrinsic;
  pyr_def *v = intr->src[0].def;
  const bool all = op == pyr_intrinsic_vote_all || op == pyr_intrinsic_quad_vote_all;
  if (all)
    v = pyr_inot(b, v);
  pyr_def *bal = ballot_of(b, c, v);
  if (op == pyr_intrinsic_quad_vote_all || op == pyr_intrinsic_quad_vote_any)
    bal = pyr_iand(b, bal, cluster_mask(b, c, 4));
  pyr_def *zero = pyr_imm_zero(b, 1, c.bbs());
  pyr_def *any_set = pyr_ine(b, pyr_channel(b, bal, 0), zero);
  for (unsigned i = 1; i < c.bc(); i++)
    any_set = pyr_ior(b, any_set, pyr_ine(b, pyr_channel(b, bal, i), zero));
  return all ? pyr_inot(b, any_set) : any_set;
}

// Each invocation compares its value with that of the first active one, component by component,
// and a single vote then checks that all of them matched. With the float comparison a NaN makes
// the vote false, because it does not equal even itself.
pyr_def *equality_vote(pyr_builder *b, pyr_intrinsic_instr *intr)
{
  pyr_def *v = intr->src[0].def, *all = nullptr;
  const bool feq = intr->intrinsic == pyr_intrinsic_vote_feq && v->bit_size != 1;
  for (unsigned i = 0; i < v->num_components; i++) {
    pyr_def *comp = pyr_channel(b, v, i);
    pyr_def *f = _pyr_build_read_first_invocation(b, comp);
    pyr_def *e = feq ? pyr_feq(b, f, comp) : pyr_ieq(b, f, comp);
    all = all ? pyr_iand(b, all, e) : e;
  }
  return _pyr_build_vote_all(b, all);
}

// --- shuffles ---------------------------------------------------------------

bool boolean_exception(const Ctx &c, const pyr_def *v) { return c.has(pyr_lower_boolean_shuffle) && v->bit_size == 1; }

// Turns a relative or quad movement into a plain shuffle by computing which invocation to read
// from: down reads from a higher id, up from a lower one.
pyr_def *index_shuffle(pyr_builder *b, const Ctx &c, pyr_intrinsic_instr *intr)
{
  pyr_def *v = intr->src[0].def, *i = I(b), *index;
  switch (intr->intrinsic) {
  case pyr_intrinsic_shuffle_down: index = pyr_iadd(b, i, intr->src[1].def); break;
  case pyr_intrinsic_shuffle_up: index = pyr_isub(b, i, intr->src[1].def); break;
  case pyr_intrinsic_shuffle_xor: {
    pyr_src mask = intr->src[1];
    if (c.has(pyr_lower_shuffle_to_swizzle) && pyr_src_is_const(mask) &&
        pyr_const_value_as_uint(pyr_src_as_const_value(mask)[0], mask.def->bit_size) < 32) {
      uint64_t m = pyr_const_value_as_uint(pyr_src_as_const_value(mask)[0], mask.def->bit_size);
      // The constant goes into the xor field at bit 10, while 0x1f keeps the low five bits of the
      // id. The xor field is five bits wide, hence the limit of 32 on the constant.
      return _pyr_build_masked_swizzle_amd(b, v, {.swizzle_mask = uint32_t(m << 10 | 0x1f), .fetch_inactive = 1});
    }
    index = pyr_ixor(b, i, mask.def);
    break;
  }
  case pyr_intrinsic_quad_broadcast:
    // Clearing the low two bits gives the start of the quad: invocation 6 reading lane 3 gets 4 |
    // 3 = 7. The swaps below flip bit 0, bit 1 or both.
    index = pyr_ior(b, pyr_iand_imm(b, i, ~3ull), intr->src[1].def);
    break;
  case pyr_intrinsic_quad_swap_horizontal: index = pyr_ixor(b, i, pyr_imm_int(b, 1)); break;
  case pyr_intrinsic_quad_swap_vertical: index = pyr_ixor(b, i, pyr_imm_int(b, 2)); break;
  case pyr_intrinsic_quad_swap_diagonal: index = pyr_ixor(b, i, pyr_imm_int(b, 3)); break;
  default: { // rotate
    const unsigned cs = unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_CLUSTER_SIZE));
    pyr_def *sum = pyr_iadd(b, i, intr->src[1].def);
    if (cs)
      index = pyr_iadd(b, pyr_iand_imm(b, sum, cs - 1), pyr_iand_imm(b, i, ~uint64_t(cs - 1)));
    else
      index = pyr_iand(b, sum, pyr_iadd_imm(b, Z(b), ~0ull));
    break;
  }
  }
  return shuffle(b, v, index);
}

// Serves a lane known only at run time with four constant broadcasts and a choice among them. A
// lane other than 1, 2 or 3 selects lane 0.
pyr_def *select_chain(pyr_builder *b, pyr_intrinsic_instr *intr)
{
  pyr_def *v = intr->src[0].def, *lane = intr->src[1].def, *q[4];
  for (unsigned k = 0; k < 4; k++)
    q[k] = _pyr_build_quad_broadcast(b, v, pyr_imm_int(b, int32_t(k)));
  auto is = [&](unsigned k) { return pyr_ieq(b, lane, pyr_imm_intN_t(b, k, lane->bit_size)); };
  return sel(b, is(3), q[3], sel(b, is(2), q[2], sel(b, is(1), q[1], q[0])));
}

const glsl_type *uint_type(unsigned bits, unsigned nc)
{
  switch (bits) {
  case 1: return glsl_bvec_type(nc);
  case 8: return glsl_u8vec_type(nc);
  case 16: return glsl_u16vec_type(nc);
  case 64: return glsl_u64vec_type(nc);
  default: return glsl_uvec_type(nc);
  }
}

// Each iteration finishes the first active invocation: its readers take its
// value, and it takes its own answer when it reads from a later invocation.
pyr_def *shuffle_loop(pyr_builder *b, pyr_intrinsic_instr *intr)
{
  pyr_def *v = intr->src[0].def, *x = intr->src[1].def;
  pyr_variable *result = pyr_local_variable_create(b->impl, uint_type(v->bit_size, v->num_components), "result");
  const unsigned all = pyr_component_mask(v->num_components);
  pyr_loop *loop = pyr_push_loop(b);
  pyr_def *i = I(b);
  pyr_def *f_id = _pyr_build_read_first_invocation(b, i);
  pyr_def *f_val = _pyr_build_read_first_invocation(b, v);
  pyr_def *f_x = _pyr_build_read_first_invocation(b, x);
  // Runs for all invocations still in the loop, with the first one's index shared by them all. The
  // source it names has not left yet if its id is higher than the first one's.
  pyr_def *f_res = _pyr_build_read_invocation(b, v, f_x);
  struct pyr_if *nif = pyr_push_if(b, pyr_ieq(b, x, f_id));
  pyr_store_var(b, result, f_val, all);
  pyr_pop_if(b, nif);
  nif = pyr_push_if(b, _pyr_build_elect(b));
  // If the source has a lower id it left in an earlier round, and its value was stored then. If
  // invocation 0 reads from 2 and 2 from 0, the first round serves both: 2 takes the value of 0,
  // and 0 reads from 2 before leaving.
  struct pyr_if *later = pyr_push_if(b, pyr_ult(b, i, x));
  pyr_store_var(b, result, f_res, all);
  pyr_pop_if(b, later);
  pyr_jump(b, pyr_jump_break);
  pyr_pop_if(b, nif);
  pyr_pop_loop(b, loop);
  return pyr_load_var(b, result);
}

// Treats the two sources as one array of twice the subgroup size, the first in the lower half.
// With 8 invocations and an up delta of 3, invocation 2 has index 7 in the first source, and
// invocation 4 has index 9, which is 1 in the second.
pyr_def *intel_shuffle(pyr_builder *b, pyr_intrinsic_instr *intr)
{
  pyr_def *a = intr->src[0].def, *bb = intr->src[1].def, *delta = intr->src[2].def, *z = Z(b);
  pyr_def *d = intr->intrinsic == pyr_intrinsic_shuffle_down_intel ? delta : pyr_isub(b, z, delta);
  pyr_def *j = pyr_iadd(b, I(b), d);
  return sel(b, pyr_ilt(b, j, z), shuffle(b, a, j), shuffle(b, bb, pyr_isub(b, j, z)));
}

pyr_def *const_src(const pyr_src &s, bool *is_const)
{
  *is_const = pyr_src_is_const(s);
  return s.def;
}

// Gathers the boolean into a single-component ballot and moves bits, so that no data has to be
// shuffled. The caller's answer is its own bit of the moved ballot, or a chosen bit of the
// original one.
pyr_def *boolean_shuffle(pyr_builder *b, const Ctx &c, pyr_intrinsic_instr *intr)
{
  const unsigned bs = c.bbs();
  pyr_def *v = intr->src[0].def;
  pyr_def *bal = _pyr_build_ballot_relaxed(b, 1, bs, v);
  const pyr_intrinsic_op op = intr->intrinsic;
  bool delta_const = false;
  if (op == pyr_intrinsic_shuffle_down || op == pyr_intrinsic_shuffle_up) {
    pyr_def *delta = const_src(intr->src[1], &delta_const);
    if (delta_const)
      return _pyr_build_inverse_ballot(b, op == pyr_intrinsic_shuffle_down ? pyr_ushr(b, bal, delta)
                                                                             : pyr_ishl(b, bal, delta));
  }
  if (op == pyr_intrinsic_rotate) {
    pyr_def *delta = _pyr_build_as_uniform(b, intr->src[1].def);
    const unsigned cs = unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_CLUSTER_SIZE));
    const unsigned sg = c.o->subgroup_size ? c.o->subgroup_size : bs;
    const unsigned cl = cs && cs < sg ? cs : sg;
    // In a cluster of one, each invocation reads itself.
    if (cl == 1)
      return v;
    if (cl == 2) {
      uint64_t odd = 0;
      for (unsigned k = 0; k < bs; k += 2)
        odd |= 2ull << k;
      // A rotate within pairs either swaps neighbours or does nothing, depending on the lowest bit
      // of delta. `odd` has bits 1, 3, 5 and so on set: even bits move up into it and odd bits
      // move down.
      pyr_def *swapped = pyr_ior(b, pyr_iand_imm(b, pyr_ishl_imm(b, bal, 1), odd), pyr_iand_imm(b, pyr_ushr_imm(b, bal, 1), odd >> 1));
      bal = pyr_bcsel(b, pyr_ine(b, pyr_iand_imm(b, delta, 1), pyr_imm_int(b, 0)), swapped, bal);
    } else if (cl == bs) {
      bal = pyr_uror(b, bal, delta);
    } else if (cl == 32 && bs == 64) {
      pyr_def *halves = pyr_unpack_64_2x32(b, bal);
      bal = pyr_pack_64_2x32(b, pyr_uror(b, halves, delta));
    } else {
      pyr_def *dm = pyr_iand_imm(b, delta, cl - 1);
      pyr_def *back = pyr_isub(b, pyr_imm_int(b, int32_t(cl)), dm);
      // The low cl - dm bits of a cluster come from the right shift, the rest wrap round through
      // the left shift. For clusters of 4 and delta 1, m is 0b0111; a ballot of 0b0001 becomes
      // 0b1000, as invocation 3 now reads from 0.
      pyr_def *m = pyr_iadd_imm(b, pyr_ishl(b, pyr_imm_intN_t(b, 1, bs), back), ~0ull);
      // Doubling the distance copies the one-cluster mask over the whole ballot.
      for (unsigned w = cl; w < bs; w *= 2)
        m = pyr_ior(b, m, pyr_ishl_imm(b, m, w));
      bal = pyr_ior(b, pyr_iand(b, pyr_ushr(b, bal, dm), m), pyr_iand(b, pyr_ishl(b, bal, back), pyr_inot(b, m)));
    }
    return _pyr_build_inverse_ballot(b, bal);
  }
  pyr_def *j;
  switch (op) {
  case pyr_intrinsic_shuffle_down: j = pyr_iadd(b, I(b), intr->src[1].def); break;
  case pyr_intrinsic_shuffle_up: j = pyr_isub(b, I(b), intr->src[1].def); break;
  case pyr_intrinsic_shuffle_xor: j = pyr_ixor(b, I(b), intr->src[1].def); break;
  case pyr_intrinsic_read_invocation: j = _pyr_build_as_uniform(b, intr->src[1].def); break;
  default: j = intr->src[1].def; break;
  }
  // Here the index may differ between invocations, so each one tests bit j of the shared ballot
  // for itself.
  return pyr_ine(b, pyr_iand(b, bal, pyr_ishl(b, pyr_imm_intN_t(b, 1, bs), j)), pyr_imm_intN_t(b, 0, bs));
}

// --- scans and reductions ---------------------------------------------------

pyr_def *op2(pyr_builder *b, pyr_op op, pyr_def *x, pyr_def *y) { return pyr_build_alu2(b, op, x, y); }

// Splits the word into groups of 2h bits and sets the lower h of each: h = 2 gives 0x33333333 in
// 32 bits.
pyr_def *low_bits_of_groups(pyr_builder *b, unsigned bs, unsigned h)
{
  uint64_t m = 0;
  for (unsigned k = 0; k < bs; k += 2 * h)
    m |= (h >= 64 ? ~0ull : ((1ull << h) - 1)) << k;
  return pyr_imm_intN_t(b, m, bs);
}

// Reduces or scans a boolean by arithmetic on its ballot. The caller makes sure that the value is
// a single 1-bit component and that a ballot fits in one component.
pyr_def *boolean_reduce(pyr_builder *b, const Ctx &c, pyr_intrinsic_instr *intr)
{
  const pyr_op rop = pyr_op(pyr_intrinsic_get(intr, PYR_INTRINSIC_REDUCTION_OP));
  pyr_def *v = intr->src[0].def;
  const bool reduce = intr->intrinsic == pyr_intrinsic_reduce;
  const unsigned cs = reduce ? unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_CLUSTER_SIZE)) : 0;
  const unsigned bs = c.bbs();
  const bool clustered = reduce && cs && cs < bs * c.bc();
  // quad votes only for a target that takes them (one that lowers them
  // would get them back)
  const bool quad = clustered && cs == 4 && !c.has(pyr_lower_quad_vote);
  if (quad && rop == pyr_op_ior)
    return _pyr_build_quad_vote_any(b, v);
  if (quad && rop == pyr_op_iand)
    return _pyr_build_quad_vote_all(b, v);
  if (reduce && !clustered) {
    if (rop == pyr_op_ior)
      return _pyr_build_vote_any(b, v);
    if (rop == pyr_op_iand)
      return _pyr_build_vote_all(b, v);
    pyr_def *bal = _pyr_build_ballot(b, 1, bs, v);
    // The remaining case is xor, which is true when an odd number of invocations hold true.
    return pyr_ine(b, pyr_iand_imm(b, pyr_bit_count(b, bal), 1), pyr_imm_int(b, 0));
  }
  pyr_op op = rop;
  const bool invert = rop == pyr_op_iand;
  if (invert) {
    // An "and" is the negation of an "or" over negated values. That way an inactive invocation,
    // whose ballot bit is clear, has no effect on it.
    v = pyr_inot(b, v);
    op = pyr_op_ior;
  }
  pyr_def *bal = _pyr_build_ballot(b, 1, bs, v);
  auto scan = [&](pyr_def *x) {
    if (op == pyr_op_ior)
      return pyr_ior(b, x, pyr_ineg(b, x));
    // Doubling the distance leaves in each bit the parity of all bits up to and including it. The
    // low four bits of 0b0101 go through 0b1111 to 0b0011.
    for (unsigned s = 1; s < bs; s *= 2)
      x = pyr_ixor(b, x, pyr_ishl_imm(b, x, s));
    return x;
  };
  if (intr->intrinsic == pyr_intrinsic_inclusive_scan) {
    bal = scan(bal);
  } else if (intr->intrinsic == pyr_intrinsic_exclusive_scan) {
    // Moving the inclusive result up by one leaves out the caller's own bit. Invocation 0 gets a
    // clear bit, which is the identity for "or" and "xor", and after the final negation for "and"
    // too.
    bal = pyr_ishl_imm(b, scan(bal), 1);
  } else {
    // Each round combines the two halves of a group in its lower half and copies the outcome to
    // the upper one. With "or" and clusters of 4, 0b0100 becomes 0b1100 after h = 1 and 0b1111
    // after h = 2.
    for (unsigned h = 1; h < cs; h *= 2) {
      pyr_def *t = pyr_iand(b, op2(b, op, pyr_ushr_imm(b, bal, h), bal), low_bits_of_groups(b, bs, h));
      bal = pyr_ior(b, t, pyr_ishl_imm(b, t, h));
    }
  }
  pyr_def *r = _pyr_build_inverse_ballot(b, bal);
  return invert ? pyr_inot(b, r) : r;
}

pyr_def *ballot_ne_zero(pyr_builder *b, pyr_def *x)
{
  pyr_def *zero = pyr_imm_zero(b, x->num_components, x->bit_size);
  switch (x->num_components) {
  case 1: return pyr_ine(b, x, zero);
  case 2: return pyr_bany_inequal2(b, x, zero);
  case 3: return pyr_bany_inequal3(b, x, zero);
  case 4: return pyr_bany_inequal4(b, x, zero);
  case 5: return pyr_bany_inequal5(b, x, zero);
  case 8: return pyr_bany_inequal8(b, x, zero);
  default: return pyr_bany_inequal16(b, x, zero);
  }
}
pyr_def *ballot_eq(pyr_builder *b, pyr_def *x, pyr_def *y)
{
  switch (x->num_components) {
  case 1: return pyr_ieq(b, x, y);
  case 2: return pyr_ball_iequal2(b, x, y);
  case 3: return pyr_ball_iequal3(b, x, y);
  case 4: return pyr_ball_iequal4(b, x, y);
  case 5: return pyr_ball_iequal5(b, x, y);
  case 8: return pyr_ball_iequal8(b, x, y);
  default: return pyr_ball_iequal16(b, x, y);
  }
}

// Runs step(x) under "h < Z" when the subgroup size is not fixed.
template <typename F> void guarded(pyr_builder *b, const Ctx &c, unsigned h, std::initializer_list<pyr_def **> vals, F &&step)
{
  if (c.o->subgroup_size) {
    step();
    return;
  }
  // The step changes the values through the callers' variables, so the old ones are saved before
  // the if and merged with the new ones after it. If the subgroup is too small for the round, the
  // old ones carry on. There is room for four.
  pyr_def *old[4];
  unsigned n = 0;
  for (pyr_def **p : vals)
    old[n++] = *p;
  struct pyr_if *nif = pyr_push_if(b, pyr_ult(b, pyr_imm_int(b, int32_t(h)), Z(b)));
  step();
  pyr_def *now[4];
  n = 0;
  for (pyr_def **p : vals)
    now[n++] = *p;
  pyr_pop_if(b, nif);
  n = 0;
  for (pyr_def **p : vals) {
    *p = pyr_if_phi(b, now[n], old[n]);
    n++;
  }
}

// Builds two versions and picks one at run time. With the whole subgroup active, partners can be
// computed from the id; otherwise the algorithm has to follow the ballot of active invocations.
// Both take a number of rounds logarithmic in the cluster size.
pyr_def *shuffle_reduce(pyr_builder *b, const Ctx &c, pyr_intrinsic_instr *intr)
{
  const pyr_op op = pyr_op(pyr_intrinsic_get(intr, PYR_INTRINSIC_REDUCTION_OP));
  pyr_def *v = intr->src[0].def;
  const pyr_intrinsic_op kind = intr->intrinsic;
  const unsigned N = c.N();
  unsigned cs = kind == pyr_intrinsic_reduce ? unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_CLUSTER_SIZE)) : 0;
  // A scan, an unclustered reduction and a cluster too large for the subgroup all span the full N.
  if (!cs || cs > N)
    cs = N;
  const pyr_const_value idv = pyr_alu_binop_identity(op, v->bit_size);
  auto identity = [&]() {
    pyr_const_value vals[16];
    for (unsigned k = 0; k < v->num_components; k++)
      vals[k] = idv;
    return pyr_build_imm(b, v->num_components, v->bit_size, vals);
  };

  pyr_def *active = ballot_of(b, c, pyr_imm_true(b));
  struct pyr_if *nif = pyr_push_if(b, ballot_eq(b, active, subgroup_mask(b, c)));
  pyr_def *x = v;
  if (kind == pyr_intrinsic_reduce) {
    // Each round doubles what x covers: after h = 1, 2 and 4 it holds the total of a group of 8,
    // the same in all its members.
    for (unsigned h = 1; h < cs; h *= 2)
      guarded(b, c, h, {&x}, [&] { x = op2(b, op, x, _pyr_build_shuffle_xor(b, x, pyr_imm_int(b, int32_t(h)))); });
  } else {
    for (unsigned h = 1; h < cs; h *= 2)
      guarded(b, c, h, {&x}, [&] {
        pyr_def *hv = pyr_imm_int(b, int32_t(h));
        // Invocation 5 covers 4 to 5 after h = 1, 2 to 5 after h = 2 and 0 to 5 after h = 4. Ids
        // below h have no partner and already cover everything from 0, so they keep x.
        x = sel(b, pyr_uge(b, I(b), hv), op2(b, op, x, _pyr_build_shuffle_up(b, x, hv)), x);
      });
    if (kind == pyr_intrinsic_exclusive_scan) {
      pyr_def *one = pyr_imm_int(b, 1);
      // An exclusive scan is the inclusive result of the invocation before; the first has none
      // before it and gets the identity.
      x = sel(b, pyr_uge(b, I(b), one), _pyr_build_shuffle_up(b, x, one), identity());
    }
  }
  pyr_def *then_x = x;
  pyr_push_else(b, nif);

  // The else branch starts again from the original value, as x now holds a result from the other
  // branch.
  x = v;
  if (cs < N)
    active = pyr_iand(b, active, cluster_mask(b, c, cs));
  pyr_def *lt = _pyr_build_load_subgroup_lt_mask(b, c.bc(), c.bbs());
  // The active invocations below the caller that x does not cover yet. This set shrinks in step
  // with x, so the two must be updated together.
  pyr_def *lower = pyr_iand(b, active, lt);
  for (unsigned t = 1; t < cs; t *= 2)
    guarded(b, c, t, {&x, &lower}, [&] {
      pyr_def *any = ballot_ne_zero(b, lower);
      pyr_def *s = _pyr_build_ballot_find_msb(b, lower);
      // Folds in the nearest uncovered invocation together with all that it covers. With 1, 4, 6
      // and 7 active, 7 first takes 6, then takes 4, which has covered 1 by then. If nothing is
      // left, the shuffle's value is discarded.
      x = sel(b, any, op2(b, op, x, shuffle(b, x, s)), x);
      lower = sel(b, any, shuffle(b, lower, s), pyr_imm_zero(b, lower->num_components, lower->bit_size));
    });
  if (kind == pyr_intrinsic_exclusive_scan) {
    // The set is built anew because the rounds have used up `lower`. Its highest member is the
    // previous active invocation, whose inclusive result is the answer.
    pyr_def *e = pyr_iand(b, active, _pyr_build_load_subgroup_lt_mask(b, c.bc(), c.bbs()));
    x = sel(b, ballot_ne_zero(b, e), shuffle(b, x, _pyr_build_ballot_find_msb(b, e)), identity());
  } else if (kind == pyr_intrinsic_reduce) {
    // The highest active invocation of the cluster has covered all the others, so everybody reads
    // the total from it.
    x = shuffle(b, x, _pyr_build_ballot_find_msb(b, active));
  }
  pyr_def *else_x = x;
  pyr_pop_if(b, nif);
  return pyr_if_phi(b, then_x, else_x);
}

pyr_def *lower_scan_reduce(pyr_builder *b, const Ctx &c, pyr_intrinsic_instr *intr, bool *changed)
{
  pyr_def *v = intr->src[0].def;
  if (intr->intrinsic == pyr_intrinsic_reduce) {
    const unsigned cs = unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_CLUSTER_SIZE));
    if (c.o->subgroup_size && cs >= c.o->subgroup_size) {
      // A cluster at least as large as the fixed subgroup is the whole subgroup, written as 0. The
      // edit is made in place and yields no new value, so it is reported through `changed` for the
      // case where nothing further is lowered.
      pyr_intrinsic_set(intr, PYR_INTRINSIC_CLUSTER_SIZE, 0);
      *changed = true;
    } else if (cs == 1) {
      // A cluster of one reduces each value with nothing but itself.
      return v;
    }
  }
  const pyr_op rop = pyr_op(pyr_intrinsic_get(intr, PYR_INTRINSIC_REDUCTION_OP));
  if (c.has(pyr_lower_to_scalar) && v->num_components > 1)
    return scalarise(b, intr, rop == pyr_op_iand || rop == pyr_op_ior || rop == pyr_op_ixor);
  if (v->bit_size == 1 && v->num_components == 1 && (c.has(pyr_lower_reduce) || c.has(pyr_lower_boolean_reduce)) &&
      c.bc() == 1)
    return boolean_reduce(b, c, intr);
  if (c.has(pyr_lower_reduce))
    return shuffle_reduce(b, c, intr);
  return nullptr;
}

// The order of the tests matters. Index-based lowerings take vectors whole, vectors are split
// next, and the boolean and 64-bit forms come last. One-bit values meant for the ballot version
// are held back from the rotate and shuffle lowerings so that they get that far.
pyr_def *lower_data_movement(pyr_builder *b, const Ctx &c, pyr_intrinsic_instr *intr)
{
  pyr_def *v = intr->src[0].def;
  const pyr_intrinsic_op op = intr->intrinsic;
  const bool bool_exc = boolean_exception(c, v);
  const bool vector = c.has(pyr_lower_to_scalar) && v->num_components > 1;
  switch (op) {
  case pyr_intrinsic_quad_broadcast:
  case pyr_intrinsic_quad_swap_horizontal:
  case pyr_intrinsic_quad_swap_vertical:
  case pyr_intrinsic_quad_swap_diagonal:
    if (op == pyr_intrinsic_quad_broadcast) {
      const bool dynamic = !pyr_src_is_const(intr->src[1]);
      // A broadcast from a constant lane can be kept on targets that fail only on a dynamic one.
      if (c.has(pyr_lower_quad) || (c.has(pyr_lower_quad_broadcast_dynamic) && dynamic))
        return c.has(pyr_lower_quad_broadcast_dynamic_to_const) && dynamic ? select_chain(b, intr)
                                                                           : index_shuffle(b, c, intr);
    } else if (c.has(pyr_lower_quad)) {
      return index_shuffle(b, c, intr);
    }
    return vector ? scalarise(b, intr, true) : nullptr;
  case pyr_intrinsic_masked_swizzle_amd:
    if (vector)
      return scalarise(b, intr, true);
    if (c.has(pyr_lower_shuffle_to_32bit) && v->bit_size == 64)
      return split_64(b, intr);
    return nullptr;
  case pyr_intrinsic_shuffle_up_intel:
  case pyr_intrinsic_shuffle_down_intel: return intel_shuffle(b, intr);
  default: break;
  }
  if (op == pyr_intrinsic_rotate && !bool_exc &&
      (c.has(pyr_lower_rotate_to_shuffle) ||
       (c.has(pyr_lower_rotate_clustered_to_shuffle) && pyr_intrinsic_get(intr, PYR_INTRINSIC_CLUSTER_SIZE))))
    return index_shuffle(b, c, intr);
  if (op == pyr_intrinsic_shuffle && !bool_exc && c.has(pyr_lower_shuffle))
    return shuffle_loop(b, intr);
  if ((op == pyr_intrinsic_shuffle_up || op == pyr_intrinsic_shuffle_down || op == pyr_intrinsic_shuffle_xor) &&
      !bool_exc && c.has(pyr_lower_relative_shuffle))
    return index_shuffle(b, c, intr);
  if (vector)
    return scalarise(b, intr, true);
  if (c.has(pyr_lower_boolean_shuffle) && v->bit_size == 1)
    return boolean_shuffle(b, c, intr);
  if (c.has(pyr_lower_shuffle_to_32bit) && v->bit_size == 64)
    return split_64(b, intr);
  return nullptr;
}

struct FilterData {
  const pyr_lower_subgroups_options *o;
};

// Without a callback in the options every intrinsic is passed on, and the lowering itself sorts
// out those it does not handle.
bool filter(const pyr_instr *instr, const void *data)
{
  if (instr->type != pyr_instr_type_intrinsic)
    return false;
  const auto *o = ((const FilterData *)data)->o;
  return !o->filter || o->filter(instr, o->filter_data);
}

// Returns the value that replaces the instruction, null to leave it alone, or the progress marker
// when it was changed in place. Replacements may use other subgroup intrinsics that need lowering
// too, so none may produce the very form it was asked to remove.
pyr_def *lower_subgroup_instr(pyr_builder *b, pyr_instr *instr, void *data)
{
  const Ctx c = {((const FilterData *)data)->o};
  pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
  const unsigned nc = intr->def.num_components, bits = intr->def.bit_size;
  switch (intr->intrinsic) {
  case pyr_intrinsic_ballot:
    // A ballot already in the target's shape has to stay, because it is what the other lowerings
    // are built from.
    if (is_ballot_type(c, &intr->def))
      return nullptr;
    return regroup(b, ballot_of(b, c, intr->src[0].def), nc, bits);
  case pyr_intrinsic_ballot_bit_count_exclusive:
  case pyr_intrinsic_ballot_bit_count_inclusive: {
    const bool incl = intr->intrinsic == pyr_intrinsic_ballot_bit_count_inclusive;
    if (c.has(pyr_lower_ballot_bit_count_to_mbcnt)) {
      pyr_def *v = to_ballot(b, c, intr->src[0].def);
      if (!incl)
        return _pyr_build_mbcnt_amd(b, v, pyr_imm_int(b, 0));
      pyr_def *low = pyr_channel(b, v, 0);
      if (low->bit_size != 32)
        low = pyr_u2uN(b, low, 32);
      // The count covers the bits below the caller. Moving the ballot down by one makes it cover
      // bits 1 up to the caller's own, and bit 0 is added as the base. For 0b1011 and invocation 1
      // that is 1 + 1 = 2.
      return _pyr_build_mbcnt_amd(b, pyr_ushr_imm(b, v, 1), pyr_iand_imm(b, low, 1));
    }
    pyr_def *mask = incl ? _pyr_build_load_subgroup_le_mask(b, c.bc(), c.bbs())
                         : _pyr_build_load_subgroup_lt_mask(b, c.bc(), c.bbs());
    // Masking the ballot down to the ids up to or below the caller's turns the scan into a plain
    // bit count.
    return _pyr_build_ballot_bit_count_reduce(b, pyr_iand(b, to_ballot(b, c, intr->src[0].def), mask));
  }
  case pyr_intrinsic_ballot_bit_count_reduce:
  case pyr_intrinsic_ballot_bitfield_extract:
  case pyr_intrinsic_ballot_find_lsb:
  case pyr_intrinsic_ballot_find_msb: return lower_ballot_arith(b, c, intr);
  case pyr_intrinsic_elect:
    if (!c.has(pyr_lower_elect))
      return nullptr;
    return pyr_ieq(b, I(b), _pyr_build_first_invocation(b));
  case pyr_intrinsic_first_invocation:
    if (c.o->subgroup_size == 1)
      return pyr_imm_int(b, 0);
    if (c.has(pyr_lower_first_invocation_to_ballot))
      return _pyr_build_ballot_find_lsb(b, ballot_of(b, c, pyr_imm_true(b)));
    return nullptr;
  case pyr_intrinsic_inverse_ballot:
    if (c.has(pyr_lower_inverse_ballot))
      return _pyr_build_ballot_bitfield_extract(b, intr->src[0].def, I(b));
    if (!is_ballot_type(c, intr->src[0].def))
      return _pyr_build_inverse_ballot(b, to_ballot(b, c, intr->src[0].def));
    return nullptr;
  case pyr_intrinsic_load_subgroup_eq_mask:
  case pyr_intrinsic_load_subgroup_ge_mask:
  case pyr_intrinsic_load_subgroup_gt_mask:
  case pyr_intrinsic_load_subgroup_le_mask:
  case pyr_intrinsic_load_subgroup_lt_mask:
    return c.has(pyr_lower_subgroup_masks) ? lower_mask(b, c, intr) : nullptr;
  case pyr_intrinsic_load_subgroup_size:
    return c.o->subgroup_size ? pyr_imm_int(b, c.o->subgroup_size) : nullptr;
  case pyr_intrinsic_read_first_invocation:
    if (c.has(pyr_lower_to_scalar) && nc > 1)
      return scalarise(b, intr, true);
    if (c.has(pyr_lower_read_first_invocation))
      return _pyr_build_read_invocation(b, intr->src[0].def, _pyr_build_first_invocation(b));
    return nullptr;
  case pyr_intrinsic_read_invocation:
    if (c.has(pyr_lower_to_scalar) && nc > 1)
      return scalarise(b, intr, true);
    if (c.has(pyr_lower_boolean_shuffle) && bits == 1)
      return boolean_shuffle(b, c, intr);
    if (c.has(pyr_lower_read_invocation_to_cond))
      return _pyr_build_read_invocation_cond_qsc(b, intr->src[0].def, pyr_ieq(b, intr->src[1].def, I(b)));
    return nullptr;
  case pyr_intrinsic_vote_all:
  case pyr_intrinsic_vote_any:
    if (c.has(pyr_lower_vote_trivial))
      return intr->src[0].def;
    return c.has(pyr_lower_vote_to_ballot) ? lower_votes(b, c, intr) : nullptr;
  case pyr_intrinsic_vote_feq:
  case pyr_intrinsic_vote_ieq: {
    if (c.has(pyr_lower_vote_trivial))
      return pyr_imm_true(b);
    pyr_def *v = intr->src[0].def;
    const bool feq = intr->intrinsic == pyr_intrinsic_vote_feq;
    // A boolean follows its own flag whichever comparison was asked for; other types go by the
    // operation.
    if (v->bit_size == 1 ? c.has(pyr_lower_vote_bool_eq) : feq ? c.has(pyr_lower_vote_feq) : c.has(pyr_lower_vote_ieq))
      return equality_vote(b, intr);
    if (c.has(pyr_lower_to_scalar) && v->num_components > 1) {
      pyr_def *r = nullptr;
      for (unsigned i = 0; i < v->num_components; i++) {
        pyr_def *e = copy_intrinsic(b, intr, pyr_channel(b, v, i), nc, bits);
        // Vectors agree only if each component agrees, so the votes per component are joined with
        // "and".
        r = r ? pyr_iand(b, r, e) : e;
      }
      return r;
    }
    return nullptr;
  }
  case pyr_intrinsic_quad_vote_all:
  case pyr_intrinsic_quad_vote_any: return c.has(pyr_lower_quad_vote) ? lower_votes(b, c, intr) : nullptr;
  case pyr_intrinsic_reduce:
  case pyr_intrinsic_inclusive_scan:
  case pyr_intrinsic_exclusive_scan: {
    bool changed = false;
    pyr_def *r = lower_scan_reduce(b, c, intr, &changed);
    // A replacement takes precedence; the marker is for a reduction whose cluster size was the
    // only thing changed.
    return r ? r : changed ? PYR_LOWER_INSTR_PROGRESS : nullptr;
  }
  case pyr_intrinsic_shuffle:
  case pyr_intrinsic_shuffle_up:
  case pyr_intrinsic_shuffle_down:
  case pyr_intrinsic_shuffle_xor:
  case pyr_intrinsic_rotate:
  case pyr_intrinsic_quad_broadcast:
  case pyr_intrinsic_quad_swap_horizontal:
  case pyr_intrinsic_quad_swap_vertical:
  case pyr_intrinsic_quad_swap_diagonal:
  case pyr_intrinsic_masked_swizzle_amd:
  case pyr_intrinsic_shuffle_up_intel:
  case pyr_intrinsic_shuffle_down_intel: return lower_data_movement(b, c, intr);
  default: return nullptr;
  }
}

} // namespace

bool pyr_lower_subgroups(pyr_shader *shader, const pyr_lower_subgroups_options *options)
{
  FilterData d = {options};
  return pyr_shader_lower_instructions(shader, filter, lower_subgroup_instr, &d);
}
