// A set of instructions keyed by what they compute, for common-subexpression
// elimination along the dominance tree; and the negation tests of the
// algebraic passes.
#pragma once

#include <cstddef>

#include "compiler/pyr/pyr.h"

void pyr_instr_set_init(set *instr_set, void *mem_ctx);
void pyr_instr_set_fini(set *instr_set);

// Adds `instr`, or finds an equal instruction already there. With a match
// that `accept` (when given) agrees to, the uses of instr move to the match,
// which is returned; the caller removes instr. Otherwise returns null.
typedef bool (*pyr_instr_set_may_add_cb)(pyr_instr *instr, void *data);
typedef bool (*pyr_instr_set_accept_cb)(pyr_instr *match, pyr_instr *instr);
pyr_instr *pyr_instr_set_add_or_rewrite(set *instr_set, pyr_instr *instr,
                                        pyr_instr_set_may_add_cb may_add, void *data,
                                        pyr_instr_set_accept_cb accept);

// The same as a table for a pass that adds each instruction once and
// removes none: open addressing over a power of two that keeps each member's
// hash, hashing and comparing without calls through the set's pointers.
struct pyr_instr_table {
  // Eight bytes, so that the zeroed table is small.
  struct slot {
    uint32_t member; // index in `members` + 1, 0 when free
    uint32_t hash;
  };
  slot *slots = nullptr;
  pyr_instr **members = nullptr;
  // The slot of each member: clearing zeroes only those, and a table gone
  // hands its zeroed slots to the next one made on the thread.
  uint32_t *places = nullptr;
  uint32_t mask = 0; // slot count - 1
  uint32_t count = 0;
  uint32_t members_room = 0;

  // Room for `expected` members before the first growth.
  explicit pyr_instr_table(uint32_t expected);
  ~pyr_instr_table();
  pyr_instr_table(const pyr_instr_table &) = delete;
  pyr_instr_table &operator=(const pyr_instr_table &) = delete;
  // As pyr_instr_set_add_or_rewrite.
  pyr_instr *add_or_rewrite(pyr_instr *instr, pyr_instr_set_may_add_cb may_add, void *data,
                            pyr_instr_set_accept_cb accept);
  // The same without the merge: the match the caller is to merge instr into
  // (pyr_instr_merge_into), or null.
  pyr_instr *find_or_add(pyr_instr *instr, pyr_instr_set_may_add_cb may_add, void *data,
                         pyr_instr_set_accept_cb accept);
  // The same for an ALU instruction, which is always a candidate: most of a
  // shader, and most merge with none, so the way to a free slot is read in
  // line by the walk.
  inline pyr_instr *find_or_add_alu(pyr_alu_instr *alu, pyr_instr_set_accept_cb accept);
  void clear();

  // Out of line: doubles the slots; and the rest of a probe that met a
  // member of the same hash.
  void grow();
  pyr_instr *find_or_add_alu_from(uint32_t i, uint32_t h, pyr_alu_instr *alu, pyr_instr_set_accept_cb accept);
};

// Moves the uses of instr to its equal match, which takes on the flags that
// equality ignores.
void pyr_instr_merge_into(pyr_instr *match, pyr_instr *instr);

// The hash of an ALU instruction as the table keeps it: a multiply-rotate mix
// of whole words, one per source; the first two sources of a commutative
// operation combined by addition. The wrap flags are left to equality.
inline uint64_t pyr_instr_hash_mix(uint64_t h, uint64_t v)
{
  return ((h << 26 | h >> 38) ^ v) * 0x9E3779B97F4A7C15ull;
}

[[gnu::always_inline]] inline uint32_t pyr_alu_instr_hash(const pyr_alu_instr *alu)
{
  constexpr uint64_t k = 0x9E3779B97F4A7C15ull;
  const pyr_op_info &info = pyr_op_infos[alu->op];
  const unsigned nc = alu->def.num_components;
  // A source as one word: its value's address, and over it the swizzle
  // entries equality reads, rotated so that those of one or two components
  // fill the high bits an address leaves clear.
  const auto src_word = [&](unsigned i) {
    // The low n bytes, by a table over the common widths.
    static constexpr uint64_t low_bytes[8] = {0,           0xff,           0xffff,           0xffffff,
                                              0xffffffff, 0xffffffffff,   0xffffffffffff,   0xffffffffffffff};
    const unsigned n = info.input_sizes[i] ? info.input_sizes[i] : nc;
    uint64_t w;
    memcpy(&w, alu->src[i].swizzle, 8);
    if (n < 8)
      w &= low_bytes[n];
    if (n > 8) [[unlikely]] {
      uint64_t w2;
      memcpy(&w2, alu->src[i].swizzle + 8, 8);
      if (n < 16)
        w2 &= (uint64_t(1) << 8 * (n - 8)) - 1;
      w = w * k ^ w2;
    }
    return uint64_t(uintptr_t(alu->src[i].src.def)) ^ (w << 48 | w >> 16);
  };
  // The component count and the size, adjacent, read as one.
  static_assert(offsetof(pyr_def, bit_size) == offsetof(pyr_def, num_components) + 1);
  uint16_t shape;
  memcpy(&shape, &alu->def.num_components, 2);
  uint64_t h = (uint64_t(alu->op) | uint64_t(shape) << 32) * k;
  unsigned i = 0;
  if (info.algebraic_properties & PYR_OP_IS_2SRC_COMMUTATIVE) {
    // Spread before the sum, which would otherwise not tell x.a + y.b from
    // x.b + y.a.
    const auto spread = [&](uint64_t v) {
      v *= k;
      return v ^ v >> 32;
    };
    h = pyr_instr_hash_mix(h, spread(src_word(0)) + spread(src_word(1)));
    i = 2;
  }
  for (; i < info.num_inputs; i++)
    h = pyr_instr_hash_mix(h, src_word(i));
  h ^= h >> 29;
  h *= k;
  return uint32_t(h >> 32);
}

[[gnu::always_inline]] inline pyr_instr *pyr_instr_table::find_or_add_alu(pyr_alu_instr *alu,
                                                                        pyr_instr_set_accept_cb accept)
{
  // At most half full, so that probes stay short.
  if (count == members_room) [[unlikely]]
    grow();
  const uint32_t h = pyr_alu_instr_hash(alu);
  uint32_t i = h & mask;
  for (; slots[i].member; i = (i + 1) & mask) {
    if (slots[i].hash == h)
      return find_or_add_alu_from(i, h, alu, accept);
  }
  members[count] = &alu->instr;
  places[count] = i;
  slots[i].member = ++count;
  slots[i].hash = h;
  return nullptr;
}

bool pyr_instrs_equal(const pyr_instr *a, const pyr_instr *b);
uint32_t hash_instr(const void *instr);
bool cmp_func(const void *a, const void *b);

bool pyr_srcs_equal(pyr_src a, pyr_src b);
// Same value, and the same swizzle entry for every component src_a reads.
bool pyr_alu_srcs_equal(const pyr_alu_instr *a, const pyr_alu_instr *b, unsigned src_a,
                        unsigned src_b);
bool pyr_const_value_negative_equal(pyr_const_value c1, pyr_const_value c2, pyr_alu_type full_type);
bool pyr_alu_srcs_negative_equal_typed(const pyr_alu_instr *alu1, const pyr_alu_instr *alu2,
                                       unsigned src1, unsigned src2, pyr_alu_type type);
bool pyr_alu_srcs_negative_equal(const pyr_alu_instr *alu1, const pyr_alu_instr *alu2,
                                 unsigned src1, unsigned src2);
// The index slots as hashed and compared: fp math controls zeroed, or the
// no-signed-zero bit of the io semantics cleared, copied into `buffer` when
// a slot changes.
const uint32_t *normalized_intrinsic_const_indices(const pyr_intrinsic_instr *instr,
                                                   uint32_t *buffer);
