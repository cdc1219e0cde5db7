// ALU and phi vectorization: equal scalar (or narrow) alu instructions, and
// phis of one block, merge greedily into one wider instruction while the
// result stays within the width a filter allows. Every candidate is looked
// up in a set keyed so that two entries are equal exactly when they can be
// merged; the earlier one must dominate the later.
#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "compiler/pyr/pyr_algebraic.h"
#include "compiler/pyr/pyr_alu_lowering.h"
#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/pyr/pyr_range_analysis.h"
#include "util/u_oom.h"

namespace {

// One multiply per word: the table compares whole hashes before it asks for
// equality, and only its lookups read them, so any mix that spreads
// pointers and small fields serves.
uint32_t mix(uint32_t seed, uint64_t v)
{
  const uint64_t h = (v ^ (uint64_t(seed) << 32 | seed)) * 0x9E3779B97F4A7C15ull;
  return uint32_t(h >> 32) ^ uint32_t(h);
}

// Components share a group when they agree above the low log2(width) bits.
unsigned group_shift(unsigned width) { return width > 1 ? 31 - __builtin_clz(width) : 0; }
unsigned group_of(unsigned comp, unsigned width) { return comp >> group_shift(width); }

bool is_const_def(const pyr_def *def) { return pyr_def_instr(def)->type == pyr_instr_type_load_const; }

bool commutative(pyr_op op) { return pyr_op_infos[op].algebraic_properties & PYR_OP_IS_2SRC_COMMUTATIVE; }

bool valid_count(unsigned n) { return n <= 5 || n == 8 || n == 16; }

// Out of line, as are the other phi tests, so that the ALU ones called for
// every instruction need few registers.
[[gnu::noinline]] bool phi_can_rewrite(const pyr_phi_instr *phi, unsigned width)
{
  unsigned n = phi->def.num_components;
  if (n >= width)
    return false;
  if (n < 2)
    return true;
  pyr_foreach_phi_src(ps, const_cast<pyr_phi_instr *>(phi)) {
    pyr_scalar first = pyr_scalar_chase_movs({ps->src.def, 0});
    bool constant = pyr_scalar_is_const(first);
    for (unsigned c = 1; c < n; c++) {
      pyr_scalar s = pyr_scalar_chase_movs({ps->src.def, c});
      if (pyr_scalar_is_const(s) != constant)
        return false;
      if (!constant && (s.def != first.def || group_of(s.comp, width) != group_of(first.comp, width)))
        return false;
    }
  }
  return true;
}

bool instr_can_rewrite(const pyr_instr *instr)
{
  const unsigned width = instr->pass_flags;
  if (instr->type == pyr_instr_type_alu) {
    const pyr_alu_instr *alu = pyr_instr_as_alu(instr);
    const pyr_op_info &info = pyr_op_infos[alu->op];
    if (alu->op == pyr_op_mov || alu->def.num_components >= width || info.output_size)
      return false;
    const unsigned nc = alu->def.num_components;
    for (unsigned i = 0; i < info.num_inputs; i++) {
      if (info.input_sizes[i])
        return false;
      // A scalar reads one group whatever its swizzle.
      if (nc < 2)
        continue;
      unsigned g = group_of(alu->src[i].swizzle[0], width);
      for (unsigned c = 1; c < nc; c++) {
        if (group_of(alu->src[i].swizzle[c], width) != g)
          return false;
      }
    }
    return true;
  }
  return instr->type == pyr_instr_type_phi && phi_can_rewrite(pyr_instr_as_phi(instr), width);
}

// A source as one word: its group in the low four bits, over them the
// value's address unless it is a constant.
uint64_t alu_src_word(const pyr_alu_src &s, unsigned width)
{
  const uint64_t group = group_of(s.swizzle[0], width);
  return is_const_def(s.src.def) ? group : uint64_t(uintptr_t(s.src.def)) << 4 | group;
}

bool is_back_edge(const pyr_phi_src *ps, const pyr_phi_instr *phi)
{
  return ps->pred->index >= phi->instr.block->index;
}

[[gnu::noinline]] uint32_t hash_phi_key(const pyr_phi_instr *phi)
{
  uint32_t h = mix(mix(mix(0, phi->instr.type), uintptr_t(phi->instr.block)), phi->def.bit_size);
  // Sources combine in any order: equality pairs them by predecessor.
  uint64_t sum = 0;
  pyr_foreach_phi_src(ps, const_cast<pyr_phi_instr *>(phi)) {
    uint32_t sh = mix(0, uintptr_t(ps->pred));
    pyr_scalar s = pyr_scalar_chase_movs({ps->src.def, 0});
    if (!pyr_scalar_is_const(s)) {
      sh = mix(sh, group_of(s.comp, phi->instr.pass_flags));
      if (!is_back_edge(ps, phi)) {
        sh = mix(sh, uintptr_t(s.def));
      } else {
        pyr_instr *def_instr = pyr_def_instr(s.def);
        sh = mix(sh, def_instr->type);
        if (def_instr->type == pyr_instr_type_alu)
          sh = mix(sh, pyr_instr_as_alu(def_instr)->op);
      }
    }
    sum += sh;
  }
  return mix(h, sum);
}

uint32_t hash_instr(const void *key)
{
  const pyr_instr *instr = (const pyr_instr *)key;
  if (instr->type == pyr_instr_type_alu) {
    const pyr_alu_instr *alu = pyr_instr_as_alu(instr);
    const unsigned width = instr->pass_flags, n = pyr_op_infos[alu->op].num_inputs;
    uint32_t h = mix(0, uint64_t(alu->op) << 16 | uint64_t(alu->def.bit_size) << 8 | instr->type);
    unsigned first = 0;
    if (commutative(alu->op) && n >= 2) {
      const uint64_t w0 = alu_src_word(alu->src[0], width), w1 = alu_src_word(alu->src[1], width);
      h = mix(h, uint64_t(mix(0, w0)) + mix(0, w1));
      first = 2;
    }
    for (unsigned i = first; i < n; i++)
      h = mix(h, alu_src_word(alu->src[i], width));
    return h;
  }
  return hash_phi_key(pyr_instr_as_phi(instr));
}

bool alu_srcs_match(const pyr_alu_instr *a, unsigned i, const pyr_alu_instr *b, unsigned j, unsigned shift)
{
  const pyr_alu_src &sa = a->src[i], &sb = b->src[j];
  if ((sa.swizzle[0] ^ sb.swizzle[0]) >> shift)
    return false;
  return sa.src.def == sb.src.def || (is_const_def(sa.src.def) && is_const_def(sb.src.def));
}

// How b's sources pair with a's: in order (0), crosswise for the first two
// (1), or not at all (-1).
int alu_match(const pyr_alu_instr *a, const pyr_alu_instr *b)
{
  const unsigned shift = group_shift(a->instr.pass_flags), n = pyr_op_infos[a->op].num_inputs;
  bool in_order = true;
  for (unsigned i = 0; i < n && in_order; i++)
    in_order = alu_srcs_match(a, i, b, i, shift);
  if (in_order)
    return 0;
  if (!commutative(a->op) || n < 2 || !alu_srcs_match(a, 0, b, 1, shift) || !alu_srcs_match(a, 1, b, 0, shift))
    return -1;
  for (unsigned i = 2; i < n; i++) {
    if (!alu_srcs_match(a, i, b, i, shift))
      return -1;
  }
  return 1;
}

[[gnu::noinline]] bool phis_equal(const pyr_phi_instr *a, const pyr_phi_instr *b)
{
  if (a->instr.block != b->instr.block || a->def.bit_size != b->def.bit_size)
    return false;
  unsigned width = a->instr.pass_flags;
  pyr_foreach_phi_src(pa, const_cast<pyr_phi_instr *>(a)) {
    pyr_phi_src *pb = pyr_phi_get_src_from_block(const_cast<pyr_phi_instr *>(b), pa->pred);
    if (!pb)
      return false;
    pyr_scalar sa = pyr_scalar_chase_movs({pa->src.def, 0}), sb = pyr_scalar_chase_movs({pb->src.def, 0});
    bool ca = pyr_scalar_is_const(sa), cb = pyr_scalar_is_const(sb);
    if (ca || cb) {
      if (ca != cb)
        return false;
      continue;
    }
    if (group_of(sa.comp, width) != group_of(sb.comp, width))
      return false;
    if (!is_back_edge(pa, a)) {
      if (sa.def != sb.def)
        return false;
      continue;
    }
    pyr_instr *ia = pyr_def_instr(sa.def), *ib = pyr_def_instr(sb.def);
    if (ia->type != ib->type ||
        (ia->type == pyr_instr_type_alu && pyr_instr_as_alu(ia)->op != pyr_instr_as_alu(ib)->op))
      return false;
  }
  return true;
}

// How the last alu pair the set found equal matched: a search stops at the
// member it finds, so the merge that follows reads its pairing here.
thread_local int last_alu_match;

// The set compares a new key (x) with a member (y); the member comes first.
bool instrs_equal(const void *x, const void *y)
{
  const pyr_instr *b = (const pyr_instr *)x, *a = (const pyr_instr *)y;
  if (a->type != b->type)
    return false;
  if (a->type == pyr_instr_type_phi)
    return phis_equal(pyr_instr_as_phi(a), pyr_instr_as_phi(b));
  const pyr_alu_instr *aa = pyr_instr_as_alu(a), *ab = pyr_instr_as_alu(b);
  if (aa->op != ab->op || aa->def.bit_size != ab->def.bit_size)
    return false;
  last_alu_match = alu_match(aa, ab);
  return last_alu_match >= 0;
}

// The candidates by hash_instr and instrs_equal: open addressing over a
// power of two at most three quarters full, linear probes, each slot eight
// bytes of a member's hash and its place in `keys`, so that the zeroed slots
// of a large table stay small. Most functions have a few dozen candidates,
// which the inline slots hold; the largest keep tens of thousands, as most
// candidates never merge.
struct candidate_table {
  struct slot {
    uint32_t member; // index in `keys` + 1; 0 when free, `gone` once removed
    uint32_t hash;
  };
  static constexpr uint32_t gone = ~0u, inline_size = 64;
  slot *slots;
  pyr_instr **keys; // room for room() members and removed ones
  uint32_t mask = inline_size - 1;
  uint32_t used = 0; // members and removed slots, the keys taken
  uint32_t live = 0;
  slot inline_slots[inline_size];
  pyr_instr *inline_keys[inline_size / 4 * 3];

  candidate_table() : slots(inline_slots), keys(inline_keys) { memset(inline_slots, 0, sizeof(inline_slots)); }
  ~candidate_table()
  {
    if (slots != inline_slots) {
      free(slots);
      free(keys);
    }
  }
  candidate_table(const candidate_table &) = delete;
  candidate_table &operator=(const candidate_table &) = delete;

  uint32_t room() const { return (mask + 1) / 4 * 3; }
  pyr_instr *&key(uint32_t i) const { return keys[slots[i].member - 1]; }

  // The slot of the member equal to instr, or ~0u.
  uint32_t search(const pyr_instr *instr) const
  {
    const uint32_t h = hash_instr(instr);
    for (uint32_t i = h & mask;; i = (i + 1) & mask) {
      const slot &s = slots[i];
      if (!s.member)
        return ~0u;
      if (s.member != gone && s.hash == h && instrs_equal(instr, keys[s.member - 1]))
        return i;
    }
  }

  // The slot of the member equal to instr (*found), or the one instr now
  // holds.
  uint32_t search_or_add(pyr_instr *instr, bool *found)
  {
    if (used == room()) [[unlikely]]
      rebuild();
    const uint32_t h = hash_instr(instr);
    uint32_t free_slot = ~0u;
    uint32_t i = h & mask;
    for (;; i = (i + 1) & mask) {
      const slot &s = slots[i];
      if (!s.member)
        break;
      if (s.member == gone) {
        if (free_slot == ~0u)
          free_slot = i;
      } else if (s.hash == h && instrs_equal(instr, keys[s.member - 1])) {
        *found = true;
        return i;
      }
    }
    *found = false;
    if (free_slot == ~0u)
      free_slot = i;
    keys[used] = instr;
    slots[free_slot] = {++used, h};
    live++;
    return free_slot;
  }

  void remove(uint32_t i)
  {
    slots[i].member = gone;
    live--;
  }

  // Drops the removed members, and doubles unless they were most of the
  // load.
  void rebuild()
  {
    const uint32_t old_size = mask + 1;
    const uint32_t size = 2 * (live + 1) > old_size ? 2 * old_size : old_size;
    slot *old = slots;
    pyr_instr **old_keys = keys;
    slots = (slot *)calloc(size, sizeof(slot));
    keys = (pyr_instr **)malloc(size / 4 * 3 * sizeof(pyr_instr *));
    if (!slots || !keys)
      util_out_of_memory("pyr_opt_vectorize");
    mask = size - 1;
    used = 0;
    for (uint32_t j = 0; j < old_size; j++) {
      if (!old[j].member || old[j].member == gone)
        continue;
      uint32_t i = old[j].hash & mask;
      while (slots[i].member)
        i = (i + 1) & mask;
      keys[used] = old_keys[old[j].member - 1];
      slots[i] = {++used, old[j].hash};
    }
    if (old != inline_slots) {
      free(old);
      free(old_keys);
    }
  }
};

struct vectorize_state {
  candidate_table candidates;
  pyr_shader *shader;
  // How many members of the set have a value of each index: a user whose
  // count is zero is not in the set, and is not searched for.
  std::vector<uint32_t> members;
};

uint32_t *member_count(vectorize_state &st, const pyr_instr *instr)
{
  const uint32_t i = instr->type == pyr_instr_type_alu ? pyr_instr_as_alu(instr)->def.index
                                                       : pyr_instr_as_phi(instr)->def.index;
  if (i >= st.members.size())
    st.members.resize(size_t(i) + 1 + i / 2);
  return &st.members[i];
}

bool may_be_member(const vectorize_state &st, const pyr_instr *instr)
{
  const uint32_t i = instr->type == pyr_instr_type_alu ? pyr_instr_as_alu(instr)->def.index
                                                       : pyr_instr_as_phi(instr)->def.index;
  return i < st.members.size() && st.members[i];
}

void left(vectorize_state &st, const pyr_instr *instr) { --*member_count(st, instr); }
void joined(vectorize_state &st, const pyr_instr *instr) { ++*member_count(st, instr); }

void remove_entry(vectorize_state &st, uint32_t e)
{
  left(st, st.candidates.key(e));
  st.candidates.remove(e);
}

// Puts instr in the place of the member at e, keeping the counts.
void replace_member(vectorize_state &st, uint32_t e, pyr_instr *instr)
{
  left(st, st.candidates.key(e));
  st.candidates.key(e) = instr;
  joined(st, instr);
}

// Adds instr, keeping the counts: an equal member gives way.
void add(vectorize_state &st, pyr_instr *instr)
{
  bool found = false;
  const uint32_t e = st.candidates.search_or_add(instr, &found);
  if (found)
    replace_member(st, e, instr);
  else
    joined(st, instr);
}

// Users of def that sit in the set leave it while their sources change, so
// their keys stay valid.
using set_users = std::vector<pyr_instr *>;

void take_out_users(vectorize_state &st, pyr_def *def, set_users &out)
{
  pyr_foreach_use_including_if(src, def) {
    pyr_instr *user = pyr_src_parent_instr(src);
    if (!user || (user->type != pyr_instr_type_alu && user->type != pyr_instr_type_phi) ||
        !may_be_member(st, user))
      continue;
    const uint32_t e = st.candidates.search(user);
    if (e == ~0u || st.candidates.key(e) != user)
      continue;
    remove_entry(st, e);
    out.push_back(user);
  }
}

void put_back_users(vectorize_state &st, const set_users &users)
{
  for (pyr_instr *user : users)
    add(st, user);
}

// Non-alu uses of old get a mov of components first .. first + n - 1 of
// the merged value; alu uses read it with `first` added to their swizzle.
void move_uses(pyr_def *old, pyr_def *merged, unsigned first, pyr_cursor mov_at)
{
  pyr_def *mov = nullptr;
  pyr_foreach_use_including_if_safe(src, old) {
    pyr_instr *user = pyr_src_parent_instr(src);
    if (user && user->type == pyr_instr_type_alu) {
      auto *asrc = (pyr_alu_src *)src;
      for (uint8_t &s : asrc->swizzle)
        s = uint8_t(std::min(s + first, 15u));
      pyr_src_rewrite(src, merged);
      continue;
    }
    if (!mov) {
      pyr_builder b = pyr_builder_at(mov_at);
      pyr_alu_src asrc = {};
      asrc.src = pyr_src_for_ssa(merged);
      for (unsigned c = 0; c < old->num_components; c++)
        asrc.swizzle[c] = uint8_t(first + c);
      mov = pyr_mov_alu(&b, asrc, old->num_components);
    }
    if (pyr_src_is_if(src))
      pyr_if_rewrite_condition(pyr_src_parent_if(src), mov);
    else
      pyr_src_rewrite(src, mov);
  }
}

// a, the earlier, becomes the merged instruction in place of a new one
// after it: its value keeps its users, so those keep their set entries,
// and its sources re-register at the tails of their use lists, where a new
// instruction's would be. What follows is as if a new instruction had
// replaced both. `cross` is alu_match(a, b); *rekeyed tells whether a's
// hash may have changed: only a constant source read from outside group 0
// moves it, as the merged constant is read from component 0. *open tells
// whether the merged instruction passes instr_can_rewrite.
bool merge_alu(pyr_alu_instr *a, pyr_alu_instr *b, int cross, bool *rekeyed, bool *open)
{
  unsigned n1 = a->def.num_components, n2 = b->def.num_components, n = n1 + n2;
  if (n > a->instr.pass_flags || !valid_count(n))
    return false;
  const unsigned width = a->instr.pass_flags;
  bool moved = false, constants = false;
  pyr_builder bld = pyr_builder_at(pyr_before_instr(&a->instr));
  unsigned num_inputs = pyr_op_infos[a->op].num_inputs;
  for (unsigned k = 0; k < num_inputs; k++) {
    unsigned j = cross == 1 && k < 2 ? 1 - k : k;
    pyr_alu_src &sa = a->src[k];
    const pyr_alu_src &sb = b->src[j];
    pyr_def *def = sa.src.def;
    // Components past n read as identity, as in a new instruction.
    uint8_t swz[16];
    memcpy(swz, identity_swizzle, sizeof(swz));
    if (def == sb.src.def) {
      for (unsigned c = 0; c < n1; c++)
        swz[c] = sa.swizzle[c];
      for (unsigned c = 0; c < n2; c++)
        swz[n1 + c] = sb.swizzle[c];
    } else {
      constants = true;
      moved |= group_of(sa.swizzle[0], width) != 0;
      const pyr_load_const_instr *ca = pyr_instr_as_load_const(pyr_def_instr(def));
      const pyr_load_const_instr *cb = pyr_instr_as_load_const(pyr_def_instr(sb.src.def));
      pyr_const_value vals[16];
      for (unsigned c = 0; c < n1; c++)
        vals[c] = ca->value[sa.swizzle[c]];
      for (unsigned c = 0; c < n2; c++)
        vals[n1 + c] = cb->value[sb.swizzle[c]];
      def = pyr_build_imm(&bld, n, def->bit_size, vals);
    }
    memcpy(sa.swizzle, swz, sizeof(swz));
    pyr_src_rewrite(&sa.src, def);
  }
  a->fp_math_ctrl = a->fp_math_ctrl | b->fp_math_ctrl;
  a->no_signed_wrap = a->no_signed_wrap && b->no_signed_wrap;
  a->no_unsigned_wrap = a->no_unsigned_wrap && b->no_unsigned_wrap;
  a->def.num_components = uint8_t(n);
  a->def.divergent = true;
  a->def.loop_invariant = false;

  // Users of a keep reading components 0 .. n1 - 1. Non-alu ones move to a
  // mov; the alu users after the first of those go to the tail of the list
  // behind the mov's source, as rewriting every use would leave them.
  pyr_def *mov = nullptr;
  pyr_use_link *end = &a->def.uses;
  if (end->next != end) {
    pyr_use_link *last = end->prev;
    for (pyr_use_link *l = end->next;;) {
      pyr_use_link *next = l->next;
      pyr_src *src = pyr_src_from_use_link(l);
      pyr_instr *user = pyr_src_parent_instr(src);
      if (user && user->type == pyr_instr_type_alu) {
        auto *asrc = (pyr_alu_src *)src;
        for (uint8_t &s : asrc->swizzle)
          s = std::min(s, uint8_t(15));
        if (mov)
          pyr_src_rewrite(src, &a->def);
      } else {
        if (!mov) {
          pyr_builder mb = pyr_builder_at(pyr_after_instr(&a->instr));
          pyr_alu_src asrc = {};
          asrc.src = pyr_src_for_ssa(&a->def);
          for (unsigned c = 0; c < n1; c++)
            asrc.swizzle[c] = uint8_t(c);
          mov = pyr_mov_alu(&mb, asrc, n1);
        }
        if (pyr_src_is_if(src))
          pyr_if_rewrite_condition(pyr_src_parent_if(src), mov);
        else
          pyr_src_rewrite(src, mov);
      }
      if (l == last)
        break;
      l = next;
    }
  }
  // What instr_can_rewrite finds, without its walk: under one width a and b
  // each read a shared value within one group, the same one
  // (alu_srcs_match), and a merged constant is read at components 0 to
  // n - 1; the opcode passed before. Under another width of b's, the test.
  if (b->instr.pass_flags == width)
    *open = n < width && (!constants || group_of(n - 1, width) == 0);
  else
    *open = instr_can_rewrite(&a->instr);
  move_uses(&b->def, &a->def, n1, pyr_after_instr(&a->instr));
  pyr_instr_remove_v(&b->instr);
  *rekeyed = moved;
  return true;
}

pyr_instr *merge_phis(vectorize_state &st, pyr_phi_instr *p, pyr_phi_instr *q)
{
  unsigned n1 = p->def.num_components, n2 = q->def.num_components, n = n1 + n2;
  if (n > p->instr.pass_flags || !valid_count(n))
    return nullptr;
  pyr_block *block = p->instr.block;
  // Incoming component i of a predecessor, before reordering.
  auto incoming = [&](pyr_block *pred, unsigned i) {
    pyr_phi_src *ps = pyr_phi_get_src_from_block(i < n1 ? p : q, pred);
    return pyr_scalar_chase_movs({ps->src.def, i < n1 ? i : i - n1});
  };
  unsigned order[16];
  for (unsigned i = 0; i < n; i++)
    order[i] = i;
  // Order by the components of the first forward edge with a variable
  // value, so that edge's source can be the value itself.
  pyr_block *forward = nullptr;
  pyr_foreach_phi_src(ps, p) {
    if (is_back_edge(ps, p) || pyr_scalar_is_const(incoming(ps->pred, 0)))
      continue;
    if (!forward || ps->pred->index < forward->index)
      forward = ps->pred;
  }
  if (forward) {
    std::stable_sort(order, order + n, [&](unsigned x, unsigned y) {
      return incoming(forward, x).comp < incoming(forward, y).comp;
    });
  }

  pyr_phi_instr *np = pyr_phi_instr_create(st.shader);
  pyr_def_init(&np->instr, &np->def, n, p->def.bit_size);
  np->instr.pass_flags = p->instr.pass_flags;
  pyr_instr_insert(pyr_after_instr(&p->instr), &np->instr);
  pyr_foreach_phi_src(ps, p) {
    pyr_scalar scalars[16];
    for (unsigned i = 0; i < n; i++)
      scalars[i] = incoming(ps->pred, order[i]);
    pyr_def *value;
    if (pyr_scalar_is_const(scalars[0])) {
      pyr_const_value vals[16];
      for (unsigned i = 0; i < n; i++)
        vals[i] = pyr_instr_as_load_const(pyr_def_instr(scalars[i].def))->value[scalars[i].comp];
      pyr_builder b = pyr_builder_at(pyr_before_block_end_jump(ps->pred));
      value = pyr_build_imm(&b, n, p->def.bit_size, vals);
    } else if (!is_back_edge(ps, p)) {
      pyr_def *def = scalars[0].def;
      pyr_alu_src src = {};
      src.src = pyr_src_for_ssa(def);
      for (unsigned i = 0; i < n; i++)
        src.swizzle[i] = uint8_t(scalars[i].comp);
      pyr_instr *di = pyr_def_instr(def);
      pyr_builder b = pyr_builder_at(di->type == pyr_instr_type_phi ? pyr_after_phis(di->block)
                                                                   : pyr_after_instr(di));
      value = pyr_mov_alu(&b, src, n);
    } else {
      pyr_builder b = pyr_builder_at(pyr_before_block_end_jump(ps->pred));
      value = pyr_vec_scalars(&b, scalars, n);
    }
    pyr_src_register(&pyr_phi_instr_add_src(np, ps->pred, value)->src);
  }

  unsigned position[16];
  for (unsigned i = 0; i < n; i++)
    position[order[i]] = i;
  pyr_builder b = pyr_builder_at(pyr_after_phis(block));
  for (unsigned k = 0; k < 2; k++) {
    pyr_phi_instr *old = k ? q : p;
    pyr_alu_src src = {};
    src.src = pyr_src_for_ssa(&np->def);
    for (unsigned c = 0; c < old->def.num_components; c++)
      src.swizzle[c] = uint8_t(position[k ? n1 + c : c]);
    set_users users;
    take_out_users(st, &old->def, users);
    pyr_def_rewrite_uses_with_alu_src(&b, &old->def, src);
    put_back_users(st, users);
  }
  pyr_instr_remove_v(&p->instr);
  pyr_instr_remove_v(&q->instr);
  return &np->instr;
}

bool vectorize_impl(pyr_function_impl *impl, pyr_vectorize_cb filter, const void *data)
{
  vectorize_state st;
  st.shader = pyr_impl_shader(impl);
  st.members.resize(impl->ssa_alloc);
  pyr_metadata_require(impl, pyr_metadata_block_index | pyr_metadata_dominance);
  bool progress = false;
  pyr_foreach_block(block, impl) {
    pyr_foreach_instr_safe(instr, block) {
      instr->pass_flags = uint8_t(filter ? filter(instr, data) : 4);
      if (!instr_can_rewrite(instr))
        continue;
      bool found = false;
      const uint32_t e = st.candidates.search_or_add(instr, &found);
      if (!found) {
        joined(st, instr);
        continue;
      }
      pyr_instr *earlier = st.candidates.key(e);
      if (!pyr_block_dominates(earlier->block, instr->block)) {
        replace_member(st, e, instr);
        continue;
      }
      if (instr->type == pyr_instr_type_alu) {
        // The merged value is the earlier instruction, so its entry serves
        // on while its key hashes as before; only constant sources, now
        // read from component 0, can move it.
        bool rekeyed = false, open = false;
        if (!merge_alu(pyr_instr_as_alu(earlier), pyr_instr_as_alu(instr), last_alu_match, &rekeyed, &open)) {
          replace_member(st, e, instr);
          continue;
        }
        progress = true;
        assert(open == instr_can_rewrite(earlier));
        if (!open) {
          remove_entry(st, e);
        } else if (rekeyed && hash_instr(earlier) != st.candidates.slots[e].hash) {
          remove_entry(st, e);
          add(st, earlier);
        }
        pyr_instr_free(instr);
        continue;
      }
      remove_entry(st, e);
      pyr_instr *merged = merge_phis(st, pyr_instr_as_phi(earlier), pyr_instr_as_phi(instr));
      if (!merged) {
        add(st, instr);
        continue;
      }
      progress = true;
      if (instr_can_rewrite(merged))
        add(st, merged);
      pyr_instr_free(earlier);
      pyr_instr_free(instr);
    }
  }
  return pyr_progress(progress, impl, pyr_metadata_block_index | pyr_metadata_dominance |
                                          pyr_metadata_dominance_lca);
}

} // namespace

bool pyr_opt_vectorize(pyr_shader *shader, pyr_vectorize_cb filter, const void *data)
{
  bool progress = false;
  pyr_foreach_function_impl(impl, shader) progress |= vectorize_impl(impl, filter, data);
  return progress;
}
