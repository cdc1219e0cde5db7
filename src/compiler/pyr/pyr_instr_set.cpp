// Instruction hashing and structural equality for common-subexpression
// elimination. The hash is a multiply-rotate mix of whole words; operands
// whose order does not matter are combined by addition. Only lookups depend
// on it (no user walks a set of instructions), so it need only agree with
// equality.
#include "compiler/pyr/pyr_instr_set.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>

#include "util/half_float.h"
#include "util/u_oom.h"

namespace {

const uint64_t mix_k = 0x9E3779B97F4A7C15ull;

uint64_t hash_mix(uint64_t h, uint64_t v) { return pyr_instr_hash_mix(h, v); }
uint64_t hash_ptr(const void *p) { return uint64_t(uintptr_t(p)); }
// The multiplication carries the influence of low bits upward, so the upper half is the part
// returned. Lookups then use the low bits of that half.
uint32_t hash_finish(uint64_t h)
{
  h ^= h >> 29;
  h *= mix_k;
  return uint32_t(h >> 32);
}

// This bit of the I/O semantics is left out of hashing and equality, so instructions differing in
// it alone can match. pyr_instr_merge_into then keeps it only if both had it.
const uint64_t io_nsz_bit = uint64_t(1) << 32;

// Concerns the first two sources alone; further sources of such an opcode keep their positions.
bool alu_commutative(const pyr_alu_instr *alu)
{
  return pyr_op_infos[alu->op].algebraic_properties & PYR_OP_IS_2SRC_COMMUTATIVE;
}

// Has to cover no more than deref_equal compares. A field hashed here but ignored there would send
// equal derefs to different slots, and they would not be found.
uint32_t hash_deref(const pyr_deref_instr *d)
{
  uint64_t h = hash_mix(0, uint64_t(d->deref_type) | uint64_t(d->modes) << 32);
  h = hash_mix(h, hash_ptr(d->type));
  // A variable deref is the root of its chain and has no parent to hash.
  if (d->deref_type == pyr_deref_type_var)
    return hash_finish(hash_mix(h, hash_ptr(d->var)));
  h = hash_mix(h, hash_ptr(d->parent.def));
  switch (d->deref_type) {
  case pyr_deref_type_array:
  case pyr_deref_type_ptr_as_array:
    h = hash_mix(h, hash_ptr(d->arr.index.def));
    return hash_finish(hash_mix(h, uint64_t(d->arr.in_bounds)));
  case pyr_deref_type_struct:
    return hash_finish(hash_mix(h, d->strct.index));
  case pyr_deref_type_cast:
    h = hash_mix(h, uint64_t(d->cast.ptr_stride) | uint64_t(d->cast.align_mul) << 32);
    return hash_finish(hash_mix(h, d->cast.align_offset));
  default:
    return hash_finish(h);
  }
}

// Packs the small fields into one word that serves both hashing and tex_equal, so the two can't
// disagree about them. Each value must stay within its bits: the opcode has 6, the source count 5,
// the sampler dimension 4, the coordinate count 3. An overlap would make different instructions
// look equal.
uint32_t tex_header(const pyr_tex_instr *t)
{
  return uint32_t(t->op) | t->num_srcs << 6 | t->sampler_dim << 11 |
         uint32_t(t->coord_components) << 15 | uint32_t(t->is_array) << 18 |
         uint32_t(t->is_shadow) << 19 | uint32_t(t->is_new_style_shadow) << 20 |
         uint32_t(t->is_sparse) << 21 | uint32_t(t->component) << 22 |
         uint32_t(t->array_is_lowered_cube) << 24 | uint32_t(t->is_gather_implicit_lod) << 25 |
         uint32_t(t->skip_helpers) << 26 | uint32_t(t->texture_non_uniform) << 27 |
         uint32_t(t->sampler_non_uniform) << 28 | uint32_t(t->offset_non_uniform) << 29 |
         uint32_t(t->offset_divergent) << 30 | uint32_t(t->embedded_sampler) << 31;
}

uint32_t hash_tex(const pyr_tex_instr *t)
{
  uint64_t offsets;
  memcpy(&offsets, t->tg4_offsets, 8);
  uint64_t h = hash_mix(0, tex_header(t) | uint64_t(t->texture_index) << 32);
  h = hash_mix(h, offsets);
  h = hash_mix(h, t->sampler_index | uint64_t(t->backend_flags) << 32);
  // Source types aren't hashed, although tex_equal compares them. That can cause a collision but
  // not a missed match.
  for (unsigned i = 0; i < t->num_srcs; i++)
    h = hash_mix(h, hash_ptr(t->src[i].src.def));
  return hash_finish(h);
}

uint32_t hash_load_const(const pyr_load_const_instr *lc)
{
  unsigned n = lc->def.num_components;
  uint64_t h = hash_mix(0, n | lc->def.bit_size << 8);
  // For booleans only the b member is significant, so the other bytes are left out here and in
  // load_const_equal.
  if (lc->def.bit_size == 1) {
    for (unsigned i = 0; i < n; i++)
      h = hash_mix(h, uint64_t(lc->value[i].b));
    return hash_finish(h);
  }
  static_assert(sizeof(pyr_const_value) == 8);
  // Narrower values are hashed with the full eight bytes of their slot, as load_const_equal
  // compares them. Two equal 16-bit constants with different unused bytes would therefore not
  // match, which costs a merge but isn't incorrect.
  for (unsigned i = 0; i < n; i++) {
    uint64_t v;
    memcpy(&v, &lc->value[i], 8);
    h = hash_mix(h, v);
  }
  return hash_finish(h);
}

uint32_t hash_intrinsic(const pyr_intrinsic_instr *intr)
{
  const pyr_intrinsic_info *info = &pyr_intrinsic_infos[intr->intrinsic];
  // The opcode takes the low 24 bits, the component count the next 8, and the shape of the result
  // the upper half. An intrinsic without a result leaves that half at zero, as its def holds
  // nothing of use.
  uint64_t h = uint64_t(intr->intrinsic) | uint64_t(intr->num_components) << 24;
  if (info->has_dest)
    h |= uint64_t(intr->def.num_components | intr->def.bit_size << 8) << 32;
  h = hash_mix(0, h);
  uint32_t buffer[PYR_INTRINSIC_MAX_CONST_INDEX];
  // The normalized form drops the flags that a merge can reconcile, so instructions differing in
  // those alone get the same hash.
  const uint32_t *idx = normalized_intrinsic_const_indices(intr, buffer);
  for (unsigned i = 0; i < info->num_index_slots; i++)
    h = hash_mix(h, idx[i]);
  for (unsigned i = 0; i < info->num_srcs; i++)
    h = hash_mix(h, hash_ptr(intr->src[i].def));
  return hash_finish(h);
}

uint32_t hash_phi(const pyr_phi_instr *phi)
{
  // Adding the hashes of the separate edges gives the same sum in whatever order the sources are
  // listed. Each term ties a value to its predecessor, so swapping two values between edges
  // changes the sum.
  uint64_t sum = 0;
  pyr_list_foreach(pyr_phi_src, ps, &phi->srcs)
    sum += hash_mix(hash_mix(0, hash_ptr(ps->pred)), hash_ptr(ps->src.def));
  return hash_finish(hash_mix(hash_mix(0, hash_ptr(phi->instr.block)), sum));
}

// Math control flags are not compared, because pyr_instr_merge_into can combine them. The wrap
// flags are compared, as the merge doesn't touch them and they are promises about one particular
// operation.
bool alu_equal(const pyr_alu_instr *a, const pyr_alu_instr *b)
{
  if (a->op != b->op || a->no_signed_wrap != b->no_signed_wrap ||
      a->no_unsigned_wrap != b->no_unsigned_wrap ||
      a->def.num_components != b->def.num_components || a->def.bit_size != b->def.bit_size)
    return false;
  unsigned n = pyr_op_infos[a->op].num_inputs;
  unsigned i = 0;
  if (alu_commutative(a)) {
    // For a commutative opcode, a + b matches b + a: both pairs must agree either straight or
    // crossed. Sources after the second are then compared by position.
    if (!((pyr_alu_srcs_equal(a, b, 0, 0) && pyr_alu_srcs_equal(a, b, 1, 1)) ||
          (pyr_alu_srcs_equal(a, b, 0, 1) && pyr_alu_srcs_equal(a, b, 1, 0))))
      return false;
    i = 2;
  }
  for (; i < n; i++)
    if (!pyr_alu_srcs_equal(a, b, i, i))
      return false;
  return true;
}

bool deref_equal(const pyr_deref_instr *a, const pyr_deref_instr *b)
{
  if (a->deref_type != b->deref_type || a->modes != b->modes || a->type != b->type)
    return false;
  // Variable derefs are settled here, before the parent is read.
  if (a->deref_type == pyr_deref_type_var)
    return a->var == b->var;
  if (a->parent.def != b->parent.def)
    return false;
  switch (a->deref_type) {
  case pyr_deref_type_array:
  case pyr_deref_type_ptr_as_array:
    return a->arr.index.def == b->arr.index.def && a->arr.in_bounds == b->arr.in_bounds;
  case pyr_deref_type_struct:
    return a->strct.index == b->strct.index;
  case pyr_deref_type_cast:
    return a->cast.ptr_stride == b->cast.ptr_stride && a->cast.align_mul == b->cast.align_mul &&
           a->cast.align_offset == b->cast.align_offset;
  default:
    return true;
  }
}

bool tex_equal(const pyr_tex_instr *a, const pyr_tex_instr *b)
{
  // Equal headers imply equal source counts, which makes the loop over both source arrays valid.
  if (tex_header(a) != tex_header(b))
    return false;
  for (unsigned i = 0; i < a->num_srcs; i++)
    if (a->src[i].src_type != b->src[i].src_type || a->src[i].src.def != b->src[i].src.def)
      return false;
  return !memcmp(a->tg4_offsets, b->tg4_offsets, sizeof(a->tg4_offsets)) &&
         a->texture_index == b->texture_index && a->sampler_index == b->sampler_index &&
         a->backend_flags == b->backend_flags;
}

bool load_const_equal(const pyr_load_const_instr *a, const pyr_load_const_instr *b)
{
  unsigned n = a->def.num_components;
  if (n != b->def.num_components || a->def.bit_size != b->def.bit_size)
    return false;
  if (a->def.bit_size == 1) {
    for (unsigned i = 0; i < n; i++)
      if (a->value[i].b != b->value[i].b)
        return false;
    return true;
  }
  // Compares bits rather than numbers: 0.0 and -0.0 stay apart, and a NaN matches an identical
  // NaN.
  return !memcmp(a->value, b->value, n * sizeof(pyr_const_value));
}

bool intrinsic_equal(const pyr_intrinsic_instr *a, const pyr_intrinsic_instr *b)
{
  if (a->intrinsic != b->intrinsic || a->num_components != b->num_components)
    return false;
  const pyr_intrinsic_info *info = &pyr_intrinsic_infos[a->intrinsic];
  if (info->has_dest &&
      (a->def.num_components != b->def.num_components || a->def.bit_size != b->def.bit_size))
    return false;
  for (unsigned i = 0; i < info->num_srcs; i++)
    if (a->src[i].def != b->src[i].def)
      return false;
  // Each side needs its own buffer, since both normalized arrays must exist at the same time for
  // the comparison.
  uint32_t ba[PYR_INTRINSIC_MAX_CONST_INDEX], bb[PYR_INTRINSIC_MAX_CONST_INDEX];
  return !memcmp(normalized_intrinsic_const_indices(a, ba), normalized_intrinsic_const_indices(b, bb),
                 info->num_index_slots * 4u);
}

bool phi_equal(const pyr_phi_instr *a, const pyr_phi_instr *b)
{
  // A phi's value depends on the edge by which its block is entered, so phis of different blocks
  // aren't merged even with the same sources.
  if (a->instr.block != b->instr.block || a->def.num_components != b->def.num_components ||
      a->def.bit_size != b->def.bit_size)
    return false;
  pyr_list_foreach(pyr_phi_src, sa, &a->srcs) {
    bool found = false;
    // The lists may be in different orders, so sources are paired by predecessor. Checking from a
    // to b is enough, because phis of one block have the same predecessors.
    pyr_list_foreach(pyr_phi_src, sb, &b->srcs) {
      if (sb->pred == sa->pred) {
        if (sb->src.def != sa->src.def)
          return false;
        found = true;
        break;
      }
    }
    if (!found)
      return false;
  }
  return true;
}

bool is_derivative(pyr_intrinsic_op op)
{
  switch (op) {
  case pyr_intrinsic_ddx:
  case pyr_intrinsic_ddx_coarse:
  case pyr_intrinsic_ddx_fine:
  case pyr_intrinsic_ddy:
  case pyr_intrinsic_ddy_coarse:
  case pyr_intrinsic_ddy_fine:
    return true;
  default:
    return false;
  }
}

} // namespace

// The buffer needs room for PYR_INTRINSIC_MAX_CONST_INDEX entries. Use the returned pointer and
// not the buffer: when there is nothing to normalize, it points at the instruction's own indices
// and the buffer is left unwritten. The instruction itself isn't changed.
const uint32_t *normalized_intrinsic_const_indices(const pyr_intrinsic_instr *instr,
                                                   uint32_t *buffer)
{
  pyr_intrinsic_op op = instr->intrinsic;
  if (pyr_intrinsic_has_index(op, PYR_INTRINSIC_FP_MATH_CTRL)) {
    memcpy(buffer, instr->const_index, sizeof(instr->const_index));
    pyr_intrinsic_set_index(op, buffer, PYR_INTRINSIC_FP_MATH_CTRL, 0);
    return buffer;
  }
  if (pyr_intrinsic_has_index(op, PYR_INTRINSIC_IO_SEMANTICS)) {
    memcpy(buffer, instr->const_index, sizeof(instr->const_index));
    uint64_t sem = pyr_intrinsic_get_index(op, buffer, PYR_INTRINSIC_IO_SEMANTICS);
    pyr_intrinsic_set_index(op, buffer, PYR_INTRINSIC_IO_SEMANTICS, sem & ~io_nsz_bit);
    return buffer;
  }
  return instr->const_index;
}

namespace {

// Read in line by the table's lookups, which hash every instruction of a
// pass.
[[gnu::always_inline]] inline uint32_t hash_any(const pyr_instr *instr)
{
  switch (instr->type) {
  case pyr_instr_type_alu:
    return pyr_alu_instr_hash(pyr_instr_as_alu(instr));
  case pyr_instr_type_deref:
    return hash_deref(pyr_instr_as_deref(instr));
  case pyr_instr_type_tex:
    return hash_tex(pyr_instr_as_tex(instr));
  case pyr_instr_type_load_const:
    return hash_load_const(pyr_instr_as_load_const(instr));
  case pyr_instr_type_intrinsic:
    return hash_intrinsic(pyr_instr_as_intrinsic(instr));
  case pyr_instr_type_phi:
    return hash_phi(pyr_instr_as_phi(instr));
  // Types without a hash also fail is_candidate, so the tables don't store them.
  default:
    return 0;
  }
}

} // namespace

uint32_t hash_instr(const void *data) { return hash_any((const pyr_instr *)data); }

bool pyr_srcs_equal(pyr_src a, pyr_src b) { return a.def == b.def; }

bool pyr_alu_srcs_equal(const pyr_alu_instr *a, const pyr_alu_instr *b, unsigned src_a,
                        unsigned src_b)
{
  if (a->src[src_a].src.def != b->src[src_b].src.def)
    return false;
  // Compares the components that the opcode reads; swizzle entries beyond them have no effect on
  // the result.
  unsigned n = pyr_ssa_alu_instr_src_components(a, src_a);
  for (unsigned c = 0; c < n; c++)
    if (a->src[src_a].swizzle[c] != b->src[src_b].swizzle[c])
      return false;
  return true;
}

// Operands are compared by identity of their definitions, not by structure. Two equal expressions
// match at the outer level once their inner duplicates were merged and the uses rewritten, so
// instructions should be offered in an order where operands come first.
bool pyr_instrs_equal(const pyr_instr *a, const pyr_instr *b)
{
  if (a->type != b->type)
    return false;
  switch (a->type) {
  case pyr_instr_type_alu:
    return alu_equal(pyr_instr_as_alu(a), pyr_instr_as_alu(b));
  case pyr_instr_type_deref:
    return deref_equal(pyr_instr_as_deref(a), pyr_instr_as_deref(b));
  case pyr_instr_type_tex:
    return tex_equal(pyr_instr_as_tex(a), pyr_instr_as_tex(b));
  case pyr_instr_type_load_const:
    return load_const_equal(pyr_instr_as_load_const(a), pyr_instr_as_load_const(b));
  case pyr_instr_type_intrinsic:
    return intrinsic_equal(pyr_instr_as_intrinsic(a), pyr_instr_as_intrinsic(b));
  case pyr_instr_type_phi:
    return phi_equal(pyr_instr_as_phi(a), pyr_instr_as_phi(b));
  // Types not listed are unequal even to themselves.
  default:
    return false;
  }
}

bool cmp_func(const void *a, const void *b)
{
  return pyr_instrs_equal((const pyr_instr *)a, (const pyr_instr *)b);
}

void pyr_instr_set_init(set *instr_set, void *mem_ctx)
{
  _zuna_set_init(instr_set, mem_ctx, hash_instr, cmp_func);
}

void pyr_instr_set_fini(set *instr_set) { _zuna_set_fini(instr_set, nullptr); }

namespace {

// Whether instr may be merged with an equal instruction at all.
[[gnu::always_inline]] inline bool is_candidate(pyr_instr *instr, pyr_instr_set_may_add_cb may_add, void *data)
{
  switch (instr->type) {
  case pyr_instr_type_alu:
  case pyr_instr_type_deref:
  case pyr_instr_type_tex:
  case pyr_instr_type_load_const:
  case pyr_instr_type_phi:
    return true;
  case pyr_instr_type_intrinsic: {
    pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
    // Derivatives qualify without the reordering test. For an intrinsic that fails both tests,
    // may_add has the last word; with no callback it is refused.
    return is_derivative(intr->intrinsic) || pyr_intrinsic_can_reorder(intr) ||
           (may_add && may_add(instr, data));
  }
  default:
    return false;
  }
}

} // namespace

// Folds instr into match: the flags that equality ignored are settled first, then the uses of
// instr move to match. The instruction stays in its block for the caller to remove. match must be
// available wherever instr's result was read.
void pyr_instr_merge_into(pyr_instr *match, pyr_instr *instr)
{
  if (instr->type == pyr_instr_type_alu) {
    // The survivor now serves the readers of both, so it takes on the control bits of either.
    pyr_instr_as_alu(match)->fp_math_ctrl |= pyr_instr_as_alu(instr)->fp_math_ctrl;
  } else if (instr->type == pyr_instr_type_intrinsic) {
    pyr_intrinsic_instr *mi = pyr_instr_as_intrinsic(match);
    pyr_intrinsic_instr *ii = pyr_instr_as_intrinsic(instr);
    if (pyr_intrinsic_instr_has(ii, PYR_INTRINSIC_IO_SEMANTICS)) {
      // The opposite rule from the math control bits: the bit survives only if both have it. If
      // instr lacks it, it is cleared in match; if instr has it, match keeps its own.
      if (!(pyr_intrinsic_get(ii, PYR_INTRINSIC_IO_SEMANTICS) & io_nsz_bit))
        pyr_intrinsic_set(mi, PYR_INTRINSIC_IO_SEMANTICS,
                          pyr_intrinsic_get(mi, PYR_INTRINSIC_IO_SEMANTICS) & ~io_nsz_bit);
    } else if (pyr_intrinsic_instr_has(ii, PYR_INTRINSIC_FP_MATH_CTRL)) {
      pyr_intrinsic_set(mi, PYR_INTRINSIC_FP_MATH_CTRL,
                        pyr_intrinsic_get(mi, PYR_INTRINSIC_FP_MATH_CTRL) |
                            pyr_intrinsic_get(ii, PYR_INTRINSIC_FP_MATH_CTRL));
    }
  }
  if (pyr_def *def = pyr_instr_def(instr))
    pyr_def_rewrite_uses(def, pyr_instr_def(match));
}

namespace {

void *table_alloc_checked(void *p)
{
  if (!p)
    util_out_of_memory("pyr_instr_table");
  return p;
}

pyr_instr_table::slot *alloc_slots(uint32_t n)
{
  return (pyr_instr_table::slot *)table_alloc_checked(calloc(n, sizeof(pyr_instr_table::slot)));
}

} // namespace

// Returns the earlier instruction that replaced instr, or null if instr has to stay. Null covers
// several cases: not a candidate, newly added, already the stored key, or refused by accept.
pyr_instr *pyr_instr_set_add_or_rewrite(set *instr_set, pyr_instr *instr,
                                        pyr_instr_set_may_add_cb may_add, void *data,
                                        pyr_instr_set_accept_cb accept)
{
  if (!is_candidate(instr, may_add, data))
    return nullptr;
  bool found = false;
  set_entry *entry = _zuna_set_search_or_add(instr_set, instr, &found);
  if (!found)
    return nullptr;
  pyr_instr *match = (pyr_instr *)entry->key;
  if (match == instr)
    return nullptr;
  if (accept && !accept(match, instr)) {
    // After a refusal, the newer instruction represents the group for later lookups. Changing the
    // key in place is allowed because equal instructions hash alike.
    entry->key = instr;
    return nullptr;
  }
  pyr_instr_merge_into(match, instr);
  return match;
}

namespace {

// The zeroed slots of the last table gone, with its members' arrays (room
// for half the slots): the pass makes a table per body each time it runs,
// and zeroing the slots a value count asks for costs more than clearing the
// few a shader fills.
struct spare_slots {
  pyr_instr_table::slot *slots = nullptr;
  pyr_instr **members = nullptr;
  uint32_t *places = nullptr;
  uint32_t size = 0;
  // Frees the arrays but leaves the pointers as they are. The caller has to overwrite them at
  // once, as the table's destructor does, or be the last user.
  void release()
  {
    free(slots);
    free(members);
    free(places);
  }
  ~spare_slots() { release(); }
};
// One spare per thread, so tables can take it and hand it back without locking.
thread_local spare_slots spare;

} // namespace

// Out of line, so that the lookup keeps few registers.
[[gnu::noinline]] void pyr_instr_table::grow()
{
  const uint32_t old_size = mask + 1;
  pyr_instr_table::slot *old = slots;
  slots = alloc_slots(2 * old_size);
  mask = 2 * old_size - 1;
  for (uint32_t j = 0; j < old_size; j++) {
    if (!old[j].member)
      continue;
    uint32_t i = old[j].hash & mask;
    // The entries are known to differ from one another, so looking for an empty slot is enough and
    // no comparison is needed.
    while (slots[i].member)
      i = (i + 1) & mask;
    slots[i] = old[j];
    places[old[j].member - 1] = i;
  }
  free(old);
  // Half of the new slot count, which keeps the table at most half full.
  members_room = old_size;
  members = (pyr_instr **)table_alloc_checked(realloc(members, members_room * sizeof(pyr_instr *)));
  places = (uint32_t *)table_alloc_checked(realloc(places, members_room * sizeof(uint32_t)));
}

// Makes a table with a power-of-two slot count of at least twice the expected entries, so that
// mask can replace a division and the expected load needs no grow. For 100 entries, n runs from 16
// to 256.
pyr_instr_table::pyr_instr_table(uint32_t expected)
{
  uint32_t n = 16;
  while (n < 2 * uint64_t(expected))
    n *= 2;
  // A spare far larger than asked would make its members' arrays as large.
  if (spare.slots && spare.size >= n && spare.size / 4 <= n) {
    slots = spare.slots;
    members = spare.members;
    places = spare.places;
    n = spare.size;
    // The table now owns the arrays. Clearing the spare keeps a second table on this thread from
    // using the same memory.
    spare.slots = nullptr;
    spare.members = nullptr;
    spare.places = nullptr;
    spare.size = 0;
  } else {
    slots = alloc_slots(n);
    members = (pyr_instr **)table_alloc_checked(malloc(n / 2 * sizeof(pyr_instr *)));
    places = (uint32_t *)table_alloc_checked(malloc(n / 2 * sizeof(uint32_t)));
  }
  mask = n - 1;
  members_room = n / 2;
}

pyr_instr_table::~pyr_instr_table()
{
  // Must come first: the slots may become the spare, and the constructor takes a spare as already
  // zeroed.
  clear();
  // The larger of the two sets is kept. The comparison with mask means that the spare has fewer
  // slots than this table.
  if (spare.size <= mask) {
    spare.release();
    spare.slots = slots;
    spare.members = members;
    spare.places = places;
    spare.size = mask + 1;
  } else {
    free(slots);
    free(members);
    free(places);
  }
}

void pyr_instr_table::clear()
{
  // Resets just the filled slots, which places records, so the cost follows the entries and not
  // the table size. Emptying all of them together is what keeps probing correct; clearing one
  // alone could cut off entries stored behind it.
  for (uint32_t j = 0; j < count; j++)
    slots[places[j]] = {};
  count = 0;
}

pyr_instr *pyr_instr_table::add_or_rewrite(pyr_instr *instr, pyr_instr_set_may_add_cb may_add,
                                           void *data, pyr_instr_set_accept_cb accept)
{
  pyr_instr *match = find_or_add(instr, may_add, data, accept);
  if (match)
    pyr_instr_merge_into(match, instr);
  return match;
}

// The lookup behind add_or_rewrite, without the merge, so the caller must apply
// pyr_instr_merge_into to a returned match. A slot holds a hash and a member number, counted from
// 1 so that 0 marks an empty slot; members maps the number to the instruction.
pyr_instr *pyr_instr_table::find_or_add(pyr_instr *instr, pyr_instr_set_may_add_cb may_add,
                                        void *data, pyr_instr_set_accept_cb accept)
{
  if (!is_candidate(instr, may_add, data))
    return nullptr;
  // At most half full, so that probes stay short.
  if (count == members_room) [[unlikely]]
    grow();

  const uint32_t h = hash_any(instr);
  uint32_t i = h & mask;
  // Probes one slot after another, wrapping at the end. The stored hash is checked first, which
  // spares most unequal entries the full comparison. An empty slot ends the search, and with the
  // table half empty one will be met.
  while (slots[i].member &&
         !(slots[i].hash == h && pyr_instrs_equal(instr, members[slots[i].member - 1])))
    i = (i + 1) & mask;
  slot &s = slots[i];
  if (!s.member) {
    members[count] = instr;
    places[count] = i;
    // The increment comes before the store: the first instruction goes to members[0] and gets
    // number 1.
    s.member = ++count;
    s.hash = h;
    return nullptr;
  }
  pyr_instr *&match = members[s.member - 1];
  if (match == instr)
    return nullptr;
  if (accept && !accept(match, instr)) {
    // The newer instruction takes over the member entry through the reference. Slot, hash and
    // number remain right, as the two are equal.
    match = instr;
    return nullptr;
  }
  return match;
}

// Continues a search from slot i for an ALU instruction with hash h. The hash must be the one
// hash_any gives, and i must lie on its probe path with no match passed over. There is no call to
// grow here, so the caller must have made sure of room for one more member.
pyr_instr *pyr_instr_table::find_or_add_alu_from(uint32_t i, uint32_t h, pyr_alu_instr *alu,
                                                 pyr_instr_set_accept_cb accept)
{
  for (; slots[i].member; i = (i + 1) & mask) {
    const pyr_instr *m = members[slots[i].member - 1];
    // Different types can share a hash, so the type is checked before the cast.
    if (slots[i].hash == h && m->type == pyr_instr_type_alu && alu_equal(alu, pyr_instr_as_alu(m)))
      break;
  }
  slot &s = slots[i];
  if (!s.member) {
    members[count] = &alu->instr;
    places[count] = i;
    s.member = ++count;
    s.hash = h;
    return nullptr;
  }
  pyr_instr *&match = members[s.member - 1];
  if (match == &alu->instr)
    return nullptr;
  if (accept && !accept(match, &alu->instr)) {
    match = &alu->instr;
    return nullptr;
  }
  return match;
}

// ---------------------------------------------------------------------------
// Negation tests

bool pyr_const_value_negative_equal(pyr_const_value c1, pyr_const_value c2, pyr_alu_type full_type)
{
  switch (full_type) {
  case pyr_type_float16:
    return _zuna_half_to_float(c1.u16) == -_zuna_half_to_float(c2.u16);
  case pyr_type_float32:
    return c1.f32 == -c2.f32;
  case pyr_type_float64:
    return c1.f64 == -c2.f64;
  case pyr_type_int8:
  case pyr_type_uint8:
    return int32_t(c1.i8) == -int32_t(c2.i8);
  case pyr_type_int16:
  case pyr_type_uint16:
    return int32_t(c1.i16) == -int32_t(c2.i16);
  case pyr_type_int32:
  case pyr_type_uint32:
    // A number and its negation add up to zero modulo 2^32: 5 and 0xFFFFFFFB do. Unsigned addition
    // is defined when it wraps, which negating the smallest signed value is not.
    return uint32_t(c1.u32 + c2.u32) == 0;
  case pyr_type_int64:
  case pyr_type_uint64:
    return c1.u64 + c2.u64 == 0;
  default:
    return false;
  }
}

// Tells whether one operand is the negation of the other, component by component. Constants are
// compared by value; otherwise a single negation on exactly one side is looked for. False means
// not proven.
bool pyr_alu_srcs_negative_equal_typed(const pyr_alu_instr *alu1, const pyr_alu_instr *alu2,
                                       unsigned src1, unsigned src2, pyr_alu_type type)
{
  unsigned n = pyr_ssa_alu_instr_src_components(alu1, src1);
  pyr_def *d1 = alu1->src[src1].src.def, *d2 = alu2->src[src2].src.def;
  if (pyr_def_instr(d1)->type == pyr_instr_type_load_const) {
    if (pyr_def_instr(d2)->type != pyr_instr_type_load_const || d1->bit_size != d2->bit_size)
      return false;
    const pyr_const_value *v1 = pyr_instr_as_load_const(pyr_def_instr(d1))->value;
    const pyr_const_value *v2 = pyr_instr_as_load_const(pyr_def_instr(d2))->value;
    // The base type joined with the bit size gives the sized type: float with 32 becomes float32.
    pyr_alu_type full = pyr_alu_type(type | d1->bit_size);
    for (unsigned c = 0; c < n; c++) {
      if (!pyr_const_value_negative_equal(v1[alu1->src[src1].swizzle[c]],
                                          v2[alu2->src[src2].swizzle[c]], full))
        return false;
    }
    return true;
  }

  pyr_op neg = type == pyr_type_float ? pyr_op_fneg : pyr_op_ineg;
  struct actual {
    pyr_def *def;
    uint8_t swizzle[16];
    bool negated;
  };
  // Looks through one negation at most, and returns the value underneath with the swizzle leading
  // to it. Without a negation the swizzle is the identity, so both cases can be compared alike.
  auto chase = [&](pyr_def *d) {
    actual a = {};
    pyr_instr *i = pyr_def_instr(d);
    if (i->type == pyr_instr_type_alu && pyr_instr_as_alu(i)->op == neg) {
      const pyr_alu_instr *na = pyr_instr_as_alu(i);
      a.def = na->src[0].src.def;
      memcpy(a.swizzle, na->src[0].swizzle, 16);
      a.negated = true;
    } else {
      a.def = d;
      for (unsigned c = 0; c < 16; c++)
        a.swizzle[c] = uint8_t(c);
    }
    return a;
  };
  actual a1 = chase(d1), a2 = chase(d2);
  // If neither side or both sides are negated, the signs agree, and the operands can't be shown to
  // be opposite.
  if (a1.negated == a2.negated || a1.def != a2.def)
    return false;
  for (unsigned c = 0; c < n; c++) {
    // The operand's swizzle is applied first, then that of the negation. If one side reads
    // component 0 of a negation whose swizzle starts with 1, it reads component 1 of the value,
    // which matches a direct read of component 1.
    if (a1.swizzle[alu1->src[src1].swizzle[c]] != a2.swizzle[alu2->src[src2].swizzle[c]])
      return false;
  }
  return true;
}

bool pyr_alu_srcs_negative_equal(const pyr_alu_instr *alu1, const pyr_alu_instr *alu2,
                                 unsigned src1, unsigned src2)
{
  return pyr_alu_srcs_negative_equal_typed(alu1, alu2, src1, src2,
                                           pyr_op_infos[alu1->op].input_types[src1]);
}
