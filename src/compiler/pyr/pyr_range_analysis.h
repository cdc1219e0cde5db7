// Value-range analyses on integer IR values: the unsigned upper bound of one
// component, with the pieces that the known-low-zero-bits analysis shares
// (scalar queries, the phi handling and the combining functions).
#pragma once

#include <vector>

#include "compiler/pyr/pyr.h"
#include "compiler/pyr/pyr_analysis_engine.h"
#include "util/hash_table.h"

// A query about one component of a value.
struct pyr_scalar_query {
  pyr_analysis_query head;
  pyr_scalar scalar;
};

// The largest value the scalar can hold, read as an unsigned integer of its
// bit size; 64-bit values are bounded in their low 32 bits. `cache` is a
// hash table owned by the caller (created with _zuna_hash_table_create or
// the pointer form); it may serve any number of queries on the same shader
// and must be cleared after the IR changes.
uint32_t pyr_unsigned_upper_bound(pyr_shader *shader, hash_table *cache, pyr_scalar scalar);
// The same bounds with those of the first four components in an array
// indexed by value and component, for a pass that asks about most values of
// a body (scalars, and the components of vector loads): no hashing for them.
// Cleared as the hash table is.
struct pyr_uub_array_cache {
  // By (value index + 1) * 4 + component: the bounds, and a bit for each
  // that is known. Only the bits are cleared.
  uint32_t *bounds = nullptr;
  uint64_t *known = nullptr;
  size_t size = 0; // slots, a multiple of 64
  // Room the first insert makes at least: growing a large array step by
  // step copies it each time.
  size_t first_size = 0;
  hash_table *others = _zuna_pointer_hash_table_create(nullptr);
  pyr_uub_array_cache() = default;
  pyr_uub_array_cache(const pyr_uub_array_cache &) = delete;
  pyr_uub_array_cache &operator=(const pyr_uub_array_cache &) = delete;
  ~pyr_uub_array_cache();
  // Room for at least `slots` entries, the new ones unknown.
  void reserve(size_t slots);
  void clear();
  // By a scalar query's cache key, (value index + 1) * 16 + component; in
  // line, as every step of the analyses asks.
  bool lookup(int64_t key, uint32_t *result) const
  {
    if ((key & 15) >= 4)
      return lookup_other(key, result);
    const size_t i = slot(key);
    if (i >= size || !(known[i / 64] >> (i % 64) & 1))
      return false;
    *result = bounds[i];
    return true;
  }
  void insert(int64_t key, uint32_t result)
  {
    if ((key & 15) >= 4)
      return insert_other(key, result);
    const size_t i = slot(key);
    if (i >= size) {
      const size_t want = i + 1 > size * 2 ? i + 1 : size * 2;
      reserve(want > first_size ? want : first_size);
    }
    known[i / 64] |= uint64_t(1) << (i % 64);
    bounds[i] = result;
  }

private:
  static size_t slot(int64_t key) { return size_t(key >> 4) * 4 + size_t(key & 3); }
  bool lookup_other(int64_t key, uint32_t *result) const;
  void insert_other(int64_t key, uint32_t result);
};
uint32_t pyr_unsigned_upper_bound(pyr_shader *shader, pyr_uub_array_cache *cache, pyr_scalar scalar);
// The bound of component 0 of alu when the analysis models its opcode, as
// pyr_unsigned_upper_bound gives it; false, with nothing asked, otherwise.
bool pyr_alu_unsigned_upper_bound(pyr_shader *shader, pyr_uub_array_cache *cache,
                                  const pyr_alu_instr *alu, uint32_t *bound);
// Whether that bound is known not to be 0 from alu's operands alone, with
// nothing asked or cached: a float operation (of the opcodes that read 32-bit
// sources) of constants and at least one 32-bit value the analysis knows
// nothing about (of an opcode it does not model, or an intrinsic without a
// bound of its own). Such a value bounds as all ones, above every finite
// float's pattern, which makes a product's or a conversion's bound all ones;
// fsat's is 1.0. False when it cannot tell.
bool pyr_alu_bound_nonzero_from_leaves(const pyr_alu_instr *alu);
// By opcode: whether the analysis models it for some bit sizes, and so
// whether pyr_alu_unsigned_upper_bound may answer for it.
struct pyr_alu_op_flags {
  bool op[pyr_num_opcodes];
};
extern const pyr_alu_op_flags pyr_alu_op_bound_modelled;
// By opcode: the float operations pyr_alu_bound_nonzero_from_leaves may
// answer for, so that the others need not call it.
extern const pyr_alu_op_flags pyr_alu_op_float_bound;

static inline bool pyr_scalar_is_const(pyr_scalar s)
{
  return pyr_def_instr(s.def)->type == pyr_instr_type_load_const;
}
// A constant component as an unsigned integer of its bit size (1-bit values
// read 0 or 1).
uint64_t pyr_scalar_as_uint(pyr_scalar s);
// The scalar a source of an ALU instruction gives for component `comp` of its
// result (entry 0 of the swizzle for an input of fixed size). In line: every
// step of the analyses asks it.
inline pyr_scalar pyr_alu_src_scalar(const pyr_alu_instr *alu, unsigned src, unsigned comp)
{
  const unsigned c = pyr_op_infos[alu->op].input_sizes[src] ? 0 : comp;
  return {alu->src[src].src.def, alu->src[src].swizzle[c]};
}

// Collects into `out` (room for `capacity`) the leaves of the web of phis
// and selections behind `s`, each value once. Returns the number of leaves.
unsigned search_phi_bcsel(pyr_scalar s, pyr_scalar *out, unsigned capacity);

typedef uint32_t (*pyr_analysis_combine_fn)(uint32_t a, uint32_t b);
uint32_t max2(uint32_t a, uint32_t b);
uint32_t min2(uint32_t a, uint32_t b);

// Phi queries of a scalar analysis. First visit: a phi after an if or a loop
// asks for each source; a loop-header phi first caches `cycle_value` under
// its own key, so a query coming back through the loop sees that, then asks
// for the leaves of its phi web. Second visit: the children's results
// combined; `none` when there are no sources or no leaves.
void get_phi_query(pyr_analysis_state *state, const pyr_scalar_query *q, uint32_t *result,
                   const uint32_t *child_results, uint32_t cycle_value, uint32_t none,
                   pyr_analysis_combine_fn combine);
// A phi at a loop's header (or a body's start) with sources: its query
// caches a value for the cycle through it, which the analyses' quick paths
// on the machine stack leave to the engine.
inline bool pyr_phi_heads_cycle(const pyr_instr *instr)
{
  if (instr->type != pyr_instr_type_phi)
    return false;
  const pyr_phi_instr *phi = pyr_instr_as_phi(const_cast<pyr_instr *>(instr));
  const pyr_cf_node *prev = pyr_cf_node_prev(&phi->instr.block->cf_node);
  return (!prev || prev->type == pyr_cf_node_block) && !pyr_list_is_empty(&phi->srcs);
}
// Cache key of a scalar query: (value index + 1) * 16 + component.
inline int64_t get_scalar_key(pyr_scalar s) { return (int64_t(s.def->index) + 1) * 16 + s.comp; }

// The bits of component `component` of the value that its users read,
// looking through at most two levels of users; all ones of the bit size when
// every bit may matter.
uint64_t pyr_def_bits_used(const pyr_def *def, unsigned component);
// How many low bits of the scalar are known to be zero (the bit size for a
// known zero). `cache` is a hash table owned by the caller, as for the
// upper bound but never shared with it: both key their entries alike.
uint32_t pyr_def_num_lsb_zero(hash_table *cache, pyr_scalar scalar);
// The same with the answers in an array, for a pass that asks about values
// all over a body; never shared with the upper bounds either.
uint32_t pyr_def_num_lsb_zero(pyr_uub_array_cache *cache, pyr_scalar scalar);
