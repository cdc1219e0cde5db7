// A set of instructions keyed by what they compute, for common-subexpression
// elimination along the dominance tree; and the negation tests of the
// algebraic passes.
#pragma once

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
  void clear();
};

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
