// Loads and stores of neighbouring bytes of one memory object merged into
// wider accesses (and shared-memory pairs into the two-address forms), with
// the alignment proven on the way written back.
//
// Accesses are grouped per block, per memory class and per key (the object
// plus the non-constant terms of the address); within a group they differ by
// a constant byte offset. Barriers split groups. Accesses through derefs take
// their offsets from the explicit layout of the deref path; a path without one
// keeps the deref itself as its key, is ordered and alias-checked, and is never
// combined.
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/pyr/pyr_range_analysis.h"
#include "util/hash_table.h"

namespace {

// Describes where an intrinsic keeps its parts. The *_src fields are source indices, with -1 for a
// part it does not have. offset_scale converts its offset units to bytes, and `unvectorizable`
// marks accesses that are tracked for aliasing but not merged by try_pair.
struct vectorize_intrinsic_info {
  pyr_intrinsic_op op;
  uint32_t mode; // 0: from the deref
  bool unvectorizable;
  int8_t resource_src, base_src, deref_src, value_src;
  uint8_t offset_scale;
};

// The arguments after the flag are the source indices of the resource, the offset, the deref and
// the value, in that order, followed by the offset scale.
#define I(op, mode, unvec, res, off, deref, val, scale) \
  {pyr_intrinsic_##op, mode, unvec, res, off, deref, val, scale}
constexpr uint32_t push_const = pyr_var_mem_push_const, ubo = pyr_var_mem_ubo, ssbo = pyr_var_mem_ssbo,
                   shared = pyr_var_mem_shared, global = pyr_var_mem_global, task = pyr_var_mem_task_payload,
                   temp = pyr_var_shader_temp, uniform = pyr_var_uniform, out = pyr_var_shader_out;
const vectorize_intrinsic_info infos[] = {
    I(load_push_constant, push_const, false, -1, 0, -1, -1, 1),
    I(load_ubo, ubo, false, 0, 1, -1, -1, 1),
    I(load_ssbo, ssbo, false, 0, 1, -1, -1, 1),
    I(store_ssbo, ssbo, false, 1, 2, -1, 0, 1),
    I(load_deref, 0, false, -1, -1, 0, -1, 1),
    I(load_deref_transpose_amd, 0, true, -1, -1, 0, -1, 1),
    I(store_deref, 0, false, -1, -1, 0, 1, 1),
    I(load_shared, shared, false, -1, 0, -1, -1, 1),
    I(store_shared, shared, false, -1, 1, -1, 0, 1),
    I(load_shared2_amd, shared, true, -1, 0, -1, -1, 1),
    I(store_shared2_amd, shared, true, -1, 1, -1, 0, 1),
    I(load_global, global, false, -1, 0, -1, -1, 1),
    I(load_global_transpose_amd, global, true, -1, 0, -1, -1, 1),
    I(store_global, global, false, -1, 1, -1, 0, 1),
    I(load_global_constant, global, false, -1, 0, -1, -1, 1),
    I(load_global_offset, global, false, 0, 1, -1, -1, 1),
    I(store_global_offset, global, false, 1, 2, -1, 0, 1),
    I(load_task_payload, task, false, -1, 0, -1, -1, 1),
    I(store_task_payload, task, false, -1, 1, -1, 0, 1),
    I(ssbo_atomic, ssbo, true, 0, 1, -1, 2, 1),
    I(ssbo_atomic_swap, ssbo, true, 0, 1, -1, 2, 1),
    I(deref_atomic, 0, true, -1, -1, 0, 1, 1),
    I(deref_atomic_swap, 0, true, -1, -1, 0, 1, 1),
    I(shared_atomic, shared, true, -1, 0, -1, 1, 1),
    I(shared_atomic_swap, shared, true, -1, 0, -1, 1, 1),
    I(global_atomic, global, true, -1, 0, -1, 1, 1),
    I(global_atomic_swap, global, true, -1, 0, -1, 1, 1),
    I(task_payload_atomic, task, true, -1, 0, -1, 1, 1),
    I(task_payload_atomic_swap, task, true, -1, 0, -1, 1, 1),
    I(load_stack, temp, false, -1, -1, -1, -1, 1),
    I(store_stack, temp, false, -1, -1, -1, 0, 1),
    I(load_scratch, temp, false, -1, 0, -1, -1, 1),
    I(store_scratch, temp, false, -1, 1, -1, 0, 1),
    I(load_ubo_uniform_block_intel, ubo, false, 0, 1, -1, -1, 1),
    I(load_ssbo_uniform_block_intel, ssbo, false, 0, 1, -1, -1, 1),
    I(load_ssbo_intel, ssbo, false, 0, 1, -1, -1, 1),
    I(store_ssbo_intel, ssbo, false, 1, 2, -1, 0, 1),
    I(load_shared_uniform_block_intel, shared, false, -1, 0, -1, -1, 1),
    I(load_global_constant_uniform_block_intel, global, false, -1, 0, -1, -1, 1),
    I(ldc_nv, ubo, false, 0, 1, -1, -1, 1),
    I(ldcx_nv, ubo, false, 0, 1, -1, -1, 1),
    I(load_const_qsc, uniform, false, -1, 0, -1, -1, 4),
    I(store_const_qsc, uniform, false, -1, -1, -1, 0, 4),
    I(shared_append_amd, shared, true, -1, -1, -1, -1, 1),
    I(shared_consume_amd, shared, true, -1, -1, -1, -1, 1),
    I(load_buffer_amd, 0, false, 0, 1, -1, -1, 1),
    I(store_buffer_amd, 0, false, 1, 2, -1, 0, 1),
    I(load_urb_lsc_intel, 0, false, -1, 0, -1, -1, 1),
    I(store_urb_lsc_intel, out, false, -1, 1, -1, 0, 1),
    I(load_urb_vec4_intel, 0, false, 0, 1, -1, -1, 16),
    I(store_urb_vec4_intel, out, false, 1, 2, -1, 0, 16),
    I(load_shader_indirect_data_intel, ubo, false, -1, 0, -1, -1, 1),
};
#undef I

// Returns null for an intrinsic the pass does not track; process_block then ignores the
// instruction.
const vectorize_intrinsic_info *get_info(pyr_intrinsic_op op)
{
  for (const vectorize_intrinsic_info &i : infos) {
    if (i.op == op)
      return &i;
  }
  return nullptr;
}

// A class is the bit position of a memory mode, so this bounds the per-class arrays and the mode
// bits a barrier can name.
constexpr unsigned num_classes = 26;
// Limits how many terms one address is split into, which also bounds the recursion in
// parse_entry_key_from_offset.
constexpr unsigned max_terms = 32;

// One non-constant part of an address: mul * (s + addend). zero_bits counts the low bits known to
// be zero in the sum, and 64 stands for a value known to be zero.
struct offset_term {
  pyr_scalar s;
  uint64_t mul;
  uint64_t addend;
  uint8_t zero_bits;
};

// Accesses with equal keys differ by a constant number of bytes. The terms are kept sorted by
// term_before, so equal addresses built in a different order still compare equal.
struct entry_key {
  pyr_def *resource = nullptr;
  pyr_variable *var = nullptr;
  std::vector<offset_term> terms;
};

// Addends are left out on purpose: they are folded into addend_offset, so x and x + 4 share a key
// and differ in total().
bool entry_key_equals(const entry_key &a, const entry_key &b)
{
  if (a.var != b.var || a.resource != b.resource || a.terms.size() != b.terms.size())
    return false;
  for (size_t i = 0; i < a.terms.size(); i++) {
    if (a.terms[i].s.def != b.terms[i].s.def || a.terms[i].s.comp != b.terms[i].s.comp ||
        a.terms[i].mul != b.terms[i].mul)
      return false;
  }
  return true;
}

// Hashes the same parts entry_key_equals compares, using stable indices instead of pointers. Equal
// keys hash alike, and add_to_table still compares the keys after a hash match.
uint32_t hash_entry_key(const entry_key &k)
{
  uint32_t h = 0;
  auto add = [&](const void *p, size_t n) { h = XXH32(p, n, h); };
  if (k.resource)
    add(&k.resource->index, 4);
  if (k.var) {
    add(&k.var->index, 4);
    const uint32_t mode = k.var->data.mode;
    add(&mode, 4);
  }
  std::vector<uint64_t> muls;
  for (const offset_term &t : k.terms) {
    add(&t.s.def->index, 4);
    const uint32_t comp = t.s.comp;
    add(&comp, 4);
    muls.push_back(t.mul);
  }
  add(muls.data(), muls.size() * 8);
  return h;
}

// One tracked access or barrier. `index` is the instruction's position in the block plus one, and
// a load carried in from an earlier block has -1, which places it ahead of the block's own
// accesses. `dead` entries stay in the lists and are skipped there, because their instruction is
// gone.
struct entry {
  int32_t index;
  entry_key key;
  // addend_offset is kept apart from offset since the additions behind it may wrap. Alignment is
  // derived from offset alone, while distances between accesses use total().
  int64_t offset = 0, addend_offset = 0;
  uint32_t align_mul = 0, align_offset = 0;
  pyr_intrinsic_instr *intr;
  const vectorize_intrinsic_info *info = nullptr;
  unsigned num_components = 0;
  uint32_t access = 0;
  bool is_store = false;
  pyr_deref_instr *deref = nullptr;
  bool opaque_deref = false; // no explicit layout: never combined
  uint32_t mode = 0;
  // A barrier entry: no key, only its ordering.
  bool is_barrier = false, acquire = false, release = false;
  bool dead = false;
  int64_t total() const { return offset + addend_offset; }
};

struct key_group {
  uint32_t hash;
  entry_key key;
  std::vector<entry *> entries;
};
using entry_table = std::vector<key_group>;

struct vectorize_state {
  pyr_shader *shader;
  const pyr_load_store_vectorize_options *options;
  unsigned (*round_up)(unsigned);
  hash_table *zero_bits_cache;
  // Owns the entries. The lists, tables and `carried` hold plain pointers, so the pool is emptied
  // only when a function is finished.
  std::vector<std::unique_ptr<entry>> pool;
  std::vector<entry *> lists[num_classes];
  // A list stays in index order until a combined access is inserted into it.
  bool unsorted[num_classes] = {};
  entry_table loads[num_classes], stores[num_classes];
  // Index of the last acquire barrier in the block per class; a load from before it must not be
  // carried out.
  int64_t last_acquire[num_classes];
  // Per block index: the load each class carries out of the block.
  std::vector<std::array<entry *, num_classes>> carried;
  pyr_builder b;
};

// Global and ssbo memory share a class because they can name the same bytes and so must be ordered
// against each other. The lowest set bit decides for an access with several modes. The mode must
// not be zero, as __builtin_ctz is undefined there.
unsigned mode_class(uint32_t mode)
{
  if (mode & global)
    mode = (mode & ~global) | ssbo;
  return unsigned(__builtin_ctz(mode));
}

uint64_t mask_of(unsigned bits) { return bits >= 64 ? ~0ull : (1ull << bits) - 1; }
// Sign-extends the low `bits` bits: sext(0xfc, 8) is -4. This turns a wrapped unsigned offset back
// into a small negative distance.
int64_t sext(uint64_t v, unsigned bits)
{
  if (bits >= 64)
    return int64_t(v);
  v &= mask_of(bits);
  return (v >> (bits - 1)) & 1 ? int64_t(v | ~mask_of(bits)) : int64_t(v);
}
// Booleans are handled as 32-bit values in memory.
unsigned comp_bits(unsigned bits) { return bits == 1 ? 32 : bits; }

pyr_alu_instr *scalar_alu(pyr_scalar s)
{
  pyr_instr *i = pyr_def_instr(s.def);
  return i->type == pyr_instr_type_alu ? pyr_instr_as_alu(i) : nullptr;
}

// The constant and other source of a binary op with one constant source.
bool parse_alu(pyr_scalar *s, pyr_op op, bool need_nuw, uint64_t *c)
{
  // On a match, `s` is replaced by the non-constant source and `c` receives the constant, so the
  // caller can keep peeling from there. On failure both are left as they were.
  pyr_alu_instr *alu = scalar_alu(*s);
  if (!alu)
    return false;
  const bool match = alu->op == op || (op == pyr_op_imul && alu->op == pyr_op_amul);
  if (!match || (need_nuw && !alu->no_unsigned_wrap))
    return false;
  // Either operand may be the constant, which is right for the commutative operations this is used
  // with.
  for (unsigned i = 0; i < 2; i++) {
    pyr_scalar src = pyr_alu_src_scalar(alu, i, s->comp);
    if (pyr_scalar_is_const(src)) {
      *c = pyr_scalar_as_uint(src);
      *s = pyr_alu_src_scalar(alu, 1 - i, s->comp);
      return true;
    }
  }
  return false;
}

struct parsed_term {
  bool has = false;
  pyr_scalar s;
  uint64_t mul = 1, addend = 0;
};

// Peels constant multiplies, shifts and additions off a scalar, leaving s * mul plus a constant.
// For (x + 3) * 4 the multiply sets mul to 4, the addition then adds 3 * 4 = 12, and x remains. A
// fully constant scalar returns no term.
parsed_term parse_offset(pyr_scalar s, uint64_t *constant)
{
  parsed_term t;
  if (pyr_scalar_is_const(s)) {
    *constant = pyr_scalar_as_uint(s) & mask_of(s.def->bit_size);
    return t;
  }
  // `bound` tracks the largest value the remaining scalar can have without the multiplies around
  // it wrapping: under a 32-bit limit, a multiply by 16 lowers it to 0x0fffffff.
  uint64_t mul = 1, sum = 0, bound = mask_of(s.def->bit_size);
  bool wide = false;
  for (bool progress = true; progress;) {
    progress = false;
    uint64_t c;
    pyr_alu_instr *alu = scalar_alu(s);
    if (!alu)
      break;
    if (parse_alu(&s, pyr_op_imul, wide, &c)) {
      mul *= c;
      bound = c ? bound / c : 0;
      progress = true;
    } else if (alu->op == pyr_op_ishl && (!wide || alu->no_unsigned_wrap) &&
               pyr_scalar_is_const(pyr_alu_src_scalar(alu, 1, s.comp))) {
      pyr_scalar x = pyr_alu_src_scalar(alu, 0, s.comp);
      // The shift count is reduced modulo the bit size, matching how the shift itself treats it.
      const unsigned shift = unsigned(pyr_scalar_as_uint(pyr_alu_src_scalar(alu, 1, s.comp)) & (x.def->bit_size - 1));
      mul <<= shift;
      bound >>= shift;
      s = x;
      progress = true;
    } else if (parse_alu(&s, pyr_op_iadd, wide, &c)) {
      sum += c * mul;
      bound = mask_of(s.def->bit_size);
      progress = true;
    } else if (alu->op == pyr_op_mov) {
      s = pyr_alu_src_scalar(alu, 0, s.comp);
      progress = true;
    } else if (alu->op == pyr_op_u2u64) {
      // Beneath a widening conversion the arithmetic is narrower than the address. Moving a
      // constant out of it is valid only if the narrow operation cannot wrap, so from here on the
      // flag is required.
      wide = true;
      s = pyr_alu_src_scalar(alu, 0, s.comp);
      bound = mask_of(s.def->bit_size);
      progress = true;
    }
  }
  if (wide) {
    pyr_scalar x = s;
    uint64_t c;
    // What is left here is a narrow addition without the no-wrap flag, as the loop would have
    // taken a flagged one. If the ranges allow it, the constant is recorded as the term's addend
    // instead of being added to the plain constant.
    if (parse_alu(&x, pyr_op_iadd, false, &c)) {
      const uint32_t m = uint32_t(mask_of(x.def->bit_size)), h = (m + 1) / 2;
      const uint64_t r = c > bound ? 0 : bound - c;
      if (uint32_t(m - c) >= uint32_t(h - 1) && uint32_t(r) < h) {
        t.addend = c;
        s = x;
      }
    }
  }
  *constant = sum;
  pyr_instr *i = pyr_def_instr(s.def);
  if (i->type == pyr_instr_type_intrinsic &&
      pyr_instr_as_intrinsic(i)->intrinsic == pyr_intrinsic_load_vulkan_descriptor)
    return t;
  t.has = true;
  t.s = s;
  t.mul = mul;
  return t;
}

// Orders by descending def index, then component, then addend. The multiplier takes no part.
bool term_before(const offset_term &a, const offset_term &b)
{
  if (a.s.def->index != b.s.def->index)
    return a.s.def->index > b.s.def->index;
  if (a.s.comp != b.s.comp)
    return a.s.comp > b.s.comp;
  return a.addend > b.addend;
}

// Into the sorted term list; a term of a value already there without addends
// adds to its multiplier.
unsigned insert_term(std::vector<offset_term> &terms, const offset_term &term)
{
  for (offset_term &e : terms) {
    // Merging turns x * 4 + x * 8 into the single term x * 12. The return value tells the caller
    // whether a slot was used.
    if (!e.addend && !term.addend && e.s.def == term.s.def && e.s.comp == term.s.comp) {
      e.mul += term.mul;
      return 0;
    }
  }
  terms.insert(std::upper_bound(terms.begin(), terms.end(), term, term_before), term);
  return 1;
}

// Splits an address into terms and a constant, following both operands when a peeled value is
// itself a sum of two variables. Returns the number of terms added, which is 0 for constants and
// for merged terms.
unsigned parse_entry_key_from_offset(std::vector<offset_term> &terms, unsigned room, pyr_scalar s, uint64_t mul,
                                     uint64_t *constant_sum)
{
  uint64_t c = 0;
  parsed_term t = parse_offset(s, &c);
  *constant_sum += mul * c;
  if (!t.has)
    return 0;
  mul *= t.mul;
  pyr_alu_instr *alu = scalar_alu(t.s);
  // Splitting needs two free slots, and the first operand is given one less than `room` so that
  // the second still has one. A value reached through a widening is not split, since the narrow
  // sum could wrap; it stays one term.
  if (room >= 2 && t.s.def->bit_size == s.def->bit_size && alu && alu->op == pyr_op_iadd) {
    const unsigned n = parse_entry_key_from_offset(terms, room - 1, pyr_alu_src_scalar(alu, 0, t.s.comp), mul,
                                                   constant_sum);
    return n + parse_entry_key_from_offset(terms, room - n, pyr_alu_src_scalar(alu, 1, t.s.comp), mul,
                                           constant_sum);
  }
  // The multiplier is sign-extended from the address width, so a negative step compares equal
  // however wide the arithmetic was.
  return insert_term(terms, {t.s, uint64_t(sext(mul, s.def->bit_size)), t.addend, 0});
}

// Fills in the low zero bits used for alignment and sums the addends into addend_offset.
void fill_in_offset_defs(vectorize_state &st, entry &e)
{
  for (offset_term &t : e.key.terms) {
    const unsigned zb = pyr_def_num_lsb_zero(st.zero_bits_cache, t.s);
    t.zero_bits = uint8_t(zb >= t.s.def->bit_size ? 64 : zb);
    // The term's value includes the addend, so it can be no better aligned than that: with x a
    // multiple of 16 and an addend of 4, two zero bits remain.
    if (t.addend && unsigned(__builtin_ctzll(t.addend)) < t.zero_bits)
      t.zero_bits = uint8_t(__builtin_ctzll(t.addend));
    e.addend_offset += int64_t(t.mul * t.addend);
  }
}

pyr_variable *root_var(pyr_deref_instr *d)
{
  while (d && d->deref_type != pyr_deref_type_var)
    d = pyr_src_as_deref(d->parent);
  return d ? d->var : nullptr;
}

// The key and byte offset of a deref path; false when a step has no explicit
// layout (a zero stride or an unplaced member), where offsets say nothing.
bool parse_deref_key(entry &e)
{
  // Walks from the root to the leaf. A variable or a leading cast gives the object, struct members
  // add constants, and array steps add a constant plus perhaps one term scaled by the stride.
  pyr_deref_path path;
  pyr_deref_path_init(&path, e.deref, nullptr);
  bool ok = true;
  for (pyr_deref_instr **p = path.path; ok && *p; p++) {
    pyr_deref_instr *d = *p;
    switch (d->deref_type) {
    case pyr_deref_type_var: e.key.var = d->var; break;
    case pyr_deref_type_cast:
      // Only a cast at the head of the path names the object. A later one changes the type but not
      // the address, so it adds nothing.
      if (p == path.path)
        e.key.resource = d->parent.def;
      break;
    case pyr_deref_type_struct: {
      const int32_t off = glsl_get_struct_field_data(p[-1]->type, d->strct.index)->offset;
      ok = off >= 0;
      e.offset += off;
      break;
    }
    case pyr_deref_type_array:
    case pyr_deref_type_ptr_as_array: {
      const uint64_t stride = pyr_deref_instr_array_stride(d);
      ok = stride != 0;
      const unsigned bits = d->arr.index.def->bit_size;
      uint64_t c = 0;
      parsed_term t = parse_offset({d->arr.index.def, 0}, &c);
      // The constant index is sign-extended from its own width first, so an index of -1 steps back
      // by one stride.
      e.offset += int64_t(stride) * sext(c, bits);
      if (t.has)
        insert_term(e.key.terms, {t.s, uint64_t(int64_t(stride) * sext(t.mul, bits)), t.addend, 0});
      break;
    }
    default: ok = false; break;
    }
  }
  pyr_deref_path_finish(&path);
  return ok;
}

// Computes the key and offsets from scratch. It is also called again for a carried load, because
// combining may have changed that instruction's sources since the first time.
void parse_entry_offset(vectorize_state &st, entry &e)
{
  e.offset = e.addend_offset = 0;
  e.key = entry_key();
  e.opaque_deref = false;
  pyr_intrinsic_instr *intr = e.intr;
  if (e.deref) {
    if (!parse_deref_key(e)) {
      // The object, and the deref itself as the one term: accesses through
      // one deref compare by offset 0, any others count as possibly aliasing.
      e.key = entry_key();
      e.offset = 0;
      e.opaque_deref = true;
      e.key.var = root_var(e.deref);
      if (!e.key.var)
        e.key.resource = &e.deref->def;
      else
        e.key.terms.push_back({{&e.deref->def, 0}, 1, 0, 0});
    }
    fill_in_offset_defs(st, e);
  } else {
    uint64_t scale = e.info->offset_scale;
    // An explicit offset shift on the instruction takes the place of the table's scale.
    if (pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_OFFSET_SHIFT))
      scale = 1ull << pyr_intrinsic_get(intr, PYR_INTRINSIC_OFFSET_SHIFT);
    if (pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_BASE))
      e.offset = int64_t(scale * uint64_t(int64_t(int32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_BASE)))));
    if (e.info->base_src >= 0) {
      pyr_def *off = intr->src[e.info->base_src].def;
      uint64_t c = 0;
      parse_entry_key_from_offset(e.key.terms, max_terms, {off, 0}, scale, &c);
      // Wraps the constant part to the width of the address source and reads it as signed.
      e.offset = sext(uint64_t(e.offset) + c, off->bit_size);
      fill_in_offset_defs(st, e);
    }
  }
  if (e.info->resource_src >= 0)
    e.key.resource = intr->src[e.info->resource_src].def;
}

// The instruction's own memory modes come first, then the table, then the deref. A result of 0
// makes process_block ignore the access.
uint32_t access_mode(const pyr_intrinsic_instr *intr, const vectorize_intrinsic_info *info)
{
  if (pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_MEMORY_MODES))
    return uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_MEMORY_MODES));
  if (info->mode)
    return info->mode;
  return info->deref_src >= 0 ? pyr_src_as_deref(intr->src[info->deref_src])->modes : 0;
}

// Builds the entry for an access, with key, flags, size and alignment. The caller sets `index`,
// which has no initial value.
entry *create_entry(vectorize_state &st, const vectorize_intrinsic_info *info, pyr_intrinsic_instr *intr)
{
  st.pool.push_back(std::make_unique<entry>());
  entry &e = *st.pool.back();
  e.intr = intr;
  e.info = info;
  e.mode = access_mode(intr, info);
  // Append and consume have no value source but do change memory, so they count as stores.
  e.is_store = info->value_src >= 0 || intr->intrinsic == pyr_intrinsic_shared_append_amd ||
               intr->intrinsic == pyr_intrinsic_shared_consume_amd;
  if (info->deref_src >= 0)
    e.deref = pyr_src_as_deref(intr->src[info->deref_src]);
  if (e.is_store && info->value_src >= 0) {
    e.num_components = intr->src[info->value_src].def->num_components;
  } else if (pyr_intrinsic_infos[intr->intrinsic].has_dest) {
    const uint32_t read = pyr_def_components_read(&intr->def);
    // A load counts up to its highest component in use: read mask 0b0101 gives 3. Unread trailing
    // components then neither widen a merge nor cause a false overlap.
    e.num_components = read ? 32 - __builtin_clz(read) : 1;
  }
  if (!e.num_components || intr->intrinsic == pyr_intrinsic_load_shared2_amd ||
      intr->intrinsic == pyr_intrinsic_store_shared2_amd)
    e.num_components = 1;
  parse_entry_offset(st, e);

  if (pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_ACCESS))
    e.access = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS));
  else if (e.key.var)
    e.access = e.key.var->data.access & 0x1ff;
  if (pyr_intrinsic_can_reorder(intr))
    e.access |= ACCESS_CAN_REORDER;
  constexpr uint32_t restrict_modes = pyr_var_system_value | pyr_var_uniform | pyr_var_shader_in |
                                      pyr_var_shader_out | pyr_var_mem_push_const | pyr_var_mem_task_payload |
                                      pyr_var_shader_temp | pyr_var_function_temp | pyr_var_mem_shared;
  // These modes are marked restrict so that may_alias can separate them from accesses to different
  // objects.
  if (e.mode & restrict_modes)
    e.access |= ACCESS_RESTRICT;

  switch (intr->intrinsic) {
  case pyr_intrinsic_load_buffer_amd:
  case pyr_intrinsic_store_buffer_amd:
  case pyr_intrinsic_load_global_offset:
  case pyr_intrinsic_store_global_offset:
    // The key does not describe the full address of these intrinsics, so the alignment stated on
    // the instruction is the one used.
    e.align_mul = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_ALIGN_MUL));
    e.align_offset = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_ALIGN_OFFSET));
    break;
  default: {
    unsigned tz = 30;
    for (const offset_term &t : e.key.terms) {
      if (t.zero_bits == 64)
        continue;
      // A term guarantees the zero bits of its step: x * 16 with two low zero bits in x moves in
      // steps of 64. The smallest such power of two over the terms becomes align_mul, and a term
      // known to be zero does not count.
      const uint64_t v = t.mul << t.zero_bits;
      if (v)
        tz = std::min(tz, unsigned(__builtin_ctzll(v)));
    }
    e.align_mul = 1u << tz;
    // Keeps whichever alignment is stronger, the stated one or the one worked out from the terms.
    // Taking the smaller would throw away what the other proves.
    if (pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_ALIGN_MUL) &&
        pyr_intrinsic_get(intr, PYR_INTRINSIC_ALIGN_MUL) > e.align_mul) {
      e.align_mul = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_ALIGN_MUL));
      e.align_offset = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_ALIGN_OFFSET));
    } else {
      e.align_offset = uint32_t(e.offset) % e.align_mul;
    }
  }
  }
  return &e;
}

bool is_transpose_load(const entry &e)
{
  return e.intr->intrinsic == pyr_intrinsic_load_deref_transpose_amd ||
         e.intr->intrinsic == pyr_intrinsic_load_global_transpose_amd;
}

unsigned value_bits(const entry &e)
{
  const pyr_def *d = e.info->value_src >= 0 ? e.intr->src[e.info->value_src].def : &e.intr->def;
  return d->bit_size;
}

// Lists the byte offsets an access touches relative to its total(). An ordinary access has one at
// 0, while a paired one has two, in units of its element size, or 64 times that with the st64
// flag.
unsigned sub_accesses(const entry &e, int64_t out[2])
{
  if (e.intr->intrinsic == pyr_intrinsic_load_shared2_amd || e.intr->intrinsic == pyr_intrinsic_store_shared2_amd) {
    const int64_t size = comp_bits(value_bits(e)) / 8 * (pyr_intrinsic_get(e.intr, PYR_INTRINSIC_ST64) ? 64 : 1);
    out[0] = size * int64_t(pyr_intrinsic_get(e.intr, PYR_INTRINSIC_OFFSET0));
    out[1] = size * int64_t(pyr_intrinsic_get(e.intr, PYR_INTRINSIC_OFFSET1));
    return 2;
  }
  out[0] = 0;
  return 1;
}

// Buffer accesses have two more address sources after the base. Unless those are the same values,
// the constant offsets say nothing about the distance, so neither merging nor overlap tests can
// use them.
bool buffer_amd_pair_ok(const entry &a, const entry &b)
{
  if (a.intr->intrinsic != pyr_intrinsic_load_buffer_amd && a.intr->intrinsic != pyr_intrinsic_store_buffer_amd)
    return true;
  if ((a.access | b.access) & ACCESS_USES_FORMAT_AMD)
    return false;
  if (pyr_intrinsic_get(a.intr, PYR_INTRINSIC_MEMORY_MODES) != pyr_intrinsic_get(b.intr, PYR_INTRINSIC_MEMORY_MODES))
    return false;
  const int first = a.info->base_src + 1;
  for (int i = first; i < first + 2; i++) {
    if (a.intr->src[i].def != b.intr->src[i].def)
      return false;
  }
  return true;
}

bool binding_differs(const pyr_binding &x, const pyr_binding &y)
{
  if (x.num_indices != y.num_indices || x.desc_set != y.desc_set || x.binding != y.binding)
    return true;
  // Indices prove a difference only when both are constant and unequal; an unknown index might
  // match.
  for (unsigned i = 0; i < x.num_indices; i++) {
    if (pyr_src_is_const(x.indices[i]) && pyr_src_is_const(y.indices[i]) &&
        pyr_scalar_as_uint({x.indices[i].def, 0}) != pyr_scalar_as_uint({y.indices[i].def, 0}))
      return true;
  }
  return false;
}

// Answers whether the order of the two accesses could matter. It first tries to show that they use
// different objects, then compares byte ranges under equal keys, and returns true wherever neither
// settles it.
bool may_alias(pyr_shader *shader, const entry &a, const entry &b)
{
  // A reorderable access gives the same result wherever it runs, so one on either side is enough.
  if ((a.access | b.access) & ACCESS_CAN_REORDER)
    return false;
  bool different = false;
  std::vector<pyr_variable *> vars;
  if (a.key.resource && b.key.resource) {
    pyr_binding x = pyr_chase_binding(pyr_src_for_ssa(a.key.resource));
    pyr_binding y = pyr_chase_binding(pyr_src_for_ssa(b.key.resource));
    if (x.success && y.success && binding_differs(x, y)) {
      different = true;
      vars = {pyr_get_binding_variable(shader, x), pyr_get_binding_variable(shader, y)};
    }
  } else if (a.key.var && b.key.var) {
    different = a.key.var != b.key.var;
  } else if (a.key.resource || b.key.resource) {
    different = true;
    pyr_binding x = pyr_chase_binding(pyr_src_for_ssa(a.key.resource ? a.key.resource : b.key.resource));
    if (x.success)
      vars = {pyr_get_binding_variable(shader, x)};
  }
  if (different) {
    // Different names alone prove nothing, since two bindings may be backed by the same memory.
    // Restrict on either access or on a binding's variable is what rules that out.
    bool restrict_ = (a.access | b.access) & ACCESS_RESTRICT;
    for (pyr_variable *v : vars)
      restrict_ |= v && (v->data.access & ACCESS_RESTRICT);
    if (restrict_)
      return false;
  }
  if (a.key.var != b.key.var || a.key.resource != b.key.resource)
    return true;
  if (!buffer_amd_pair_ok(a, b))
    return true;
  if (!entry_key_equals(a.key, b.key))
    return true;
  int64_t sa[2], sb[2];
  const unsigned na = sub_accesses(a, sa), nb = sub_accesses(b, sb);
  for (unsigned i = 0; i < na; i++) {
    for (unsigned j = 0; j < nb; j++) {
      // With equal keys the distance is exact, so the ranges overlap when it is less than the
      // lower access's size. Four 32-bit components at 0 overlap an access at 12 but not one at
      // 16.
      const int64_t d = (b.total() + sb[j]) - (a.total() + sa[i]);
      const entry &lower = d >= 0 ? a : b;
      const int64_t size = int64_t(lower.num_components) * (comp_bits(value_bits(lower)) / 8);
      if (is_transpose_load(lower) || (d < 0 ? -d : d) < size)
        return true;
    }
  }
  return false;
}

// Takes the pair in program order. A merged load runs at the first position and a merged store at
// the second, so one of the two moves past whatever lies between.
bool can_vectorize(vectorize_state &st, const entry &first, const entry &second)
{
  if ((first.access | second.access) & ACCESS_KEEP_SCALAR)
    return false;
  const uint32_t modes = st.options->modes;
  if (!(first.mode & modes) || !(second.mode & modes))
    return false;
  // The modes excluded here are not written by the shader, so nothing in between can conflict.
  if (!(first.mode & (pyr_var_system_value | pyr_var_uniform | pyr_var_mem_ubo | pyr_var_mem_push_const))) {
    // Only the accesses between the two matter: in an ordered list they are
    // one run, found by a search rather than a walk of the whole block.
    const unsigned c = mode_class(first.mode);
    const std::vector<entry *> &list = st.lists[c];
    const bool sorted = !st.unsorted[c];
    auto it = sorted ? std::upper_bound(list.begin(), list.end(), first.index,
                                        [](int32_t v, const entry *e) { return v < e->index; })
                     : list.begin();
    for (; it != list.end(); ++it) {
      entry *e = *it;
      if (sorted && e->index >= second.index)
        break;
      if (e->dead || e == &first || e == &second || e->is_barrier || e->index <= first.index ||
          e->index >= second.index)
        continue;
      // A moving store has to be clear of loads and stores alike. A moving load has to be clear of
      // stores only.
      if (first.is_store ? may_alias(st.shader, first, *e) : (e->is_store && may_alias(st.shader, second, *e)))
        return false;
    }
  }
  // The first access lives in an earlier block, so merging would run the second where it might not
  // have run before. That takes a speculatable mode or instruction.
  if (first.index < 0 && !(first.mode & st.options->speculatable_modes) && !pyr_instr_can_speculate(&second.intr->instr))
    return false;
  if (first.info != second.info || first.access != second.access || (first.access & ACCESS_VOLATILE) ||
      first.info->unvectorizable)
    return false;
  // Atomic accesses must keep their element size, so the two have to agree on it from the start.
  if ((first.access & ACCESS_ATOMIC) && comp_bits(value_bits(first)) != comp_bits(value_bits(second)))
    return false;
  if (first.opaque_deref || second.opaque_deref)
    return false;
  return buffer_amd_pair_ok(first, second);
}

// A store without any mask writes its full value. The urb store has its mask in a source instead
// of an index.
uint32_t get_write_mask(const pyr_intrinsic_instr *intr, const vectorize_intrinsic_info *info)
{
  if (pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_WRITE_MASK))
    return uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_WRITE_MASK));
  if (intr->intrinsic == pyr_intrinsic_store_urb_vec4_intel)
    return uint32_t(pyr_scalar_as_uint({intr->src[3].def, 0}) & mask_of(intr->src[3].def->bit_size));
  return pyr_component_mask(intr->src[info->value_src].def->num_components);
}

// Loads, and stores with a write mask when asked, round their component
// counts up; other stores keep theirs, which must then be a vector size.
unsigned rounded(const vectorize_state &st, const entry &low, unsigned n)
{
  const bool round = !low.is_store || (st.options->round_up_stores &&
                                       (low.intr->intrinsic == pyr_intrinsic_store_urb_vec4_intel ||
                                        pyr_intrinsic_instr_has(low.intr, PYR_INTRINSIC_WRITE_MASK)));
  return round ? st.round_up(n) : n;
}

// Checks one candidate element size for the merged access. The layout has to work out in whole
// components, the driver callback has to agree, and a store must still write exactly the bytes it
// wrote before.
bool new_bitsize_acceptable(vectorize_state &st, unsigned size, const entry &low, const entry &high, unsigned total,
                            int64_t distance)
{
  if (total % size)
    return false;
  const unsigned n = total / size;
  const unsigned c = rounded(st, low, std::max(n, 1u));
  // These are the component counts accepted for the merged vector.
  if (!(c <= 5 || c == 8 || c == 16))
    return false;
  if (low.is_store && size >= 8 && uint32_t(distance) % (size / 8))
    return false;
  unsigned s = std::min({comp_bits(value_bits(low)), comp_bits(value_bits(high)), size});
  if (distance)
    s = std::min(s, 1u << __builtin_ctzll(uint64_t(distance) * 8));
  if (size / s > 16)
    return false;
  // The bytes between the end of the low access and the start of the high one, handed to the
  // callback. It is negative when they overlap: a distance of 4 after 8 bytes gives -4.
  const int64_t hole = distance - int64_t(low.intr->num_components ? low.intr->num_components : 1) *
                                      (comp_bits(value_bits(low)) / 8);
  if (!st.options->callback(low.align_mul, low.align_offset, size, n, hole, low.intr, high.intr,
                            st.options->cb_data))
    return false;
  if (!low.is_store)
    return true;
  const unsigned lb = low.num_components * comp_bits(value_bits(low)),
                 hb = high.num_components * comp_bits(value_bits(high));
  // A write mask can be regrouped only if each new component is written whole or not at all. A
  // store of just the low 16 bits of a pair cannot become one 32-bit component.
  return lb % size == 0 && hb % size == 0 &&
         pyr_component_mask_can_reinterpret(get_write_mask(low.intr, low.info), comp_bits(value_bits(low)), size) &&
         pyr_component_mask_can_reinterpret(get_write_mask(high.intr, high.info), comp_bits(value_bits(high)), size);
}

pyr_def *undef_at_top(vectorize_state &st, pyr_function_impl *impl, unsigned n, unsigned bits)
{
  pyr_undef_instr *u = pyr_undef_instr_create(st.shader, n, bits);
  pyr_builder top = pyr_builder_create(impl);
  pyr_builder_instr_insert_at_top(&top, &u->instr);
  return &u->def;
}

// Moves an address calculation up so that it is available at `target`. Operands are moved before
// the value that uses them, which keeps definitions ahead of uses.
void hoist_base_addr(pyr_instr *target, pyr_instr *value)
{
  // Already earlier than the target, so nothing has to move. This relies on block indices being
  // valid and on process_block having numbered the instructions of the block.
  if (value->block->index < target->block->index ||
      (value->block == target->block && !(target->index < value->index)))
    return;
  if (value->type == pyr_instr_type_alu) {
    pyr_alu_instr *alu = pyr_instr_as_alu(value);
    for (unsigned i = 0; i < pyr_op_infos[alu->op].num_inputs; i++)
      hoist_base_addr(target, pyr_def_instr(alu->src[i].src.def));
  } else if (value->type != pyr_instr_type_load_const && value->type != pyr_instr_type_undef) {
    return;
  }
  pyr_instr_move(pyr_before_instr(target), value);
  // Gives the moved value the target's number, so a later visit through another operand sees it as
  // already in place.
  value->index = target->index;
}

// The surviving access now starts where the low one did.
void take_position(entry &survivor, const entry &low)
{
  survivor.key = low.key;
  survivor.offset = low.offset;
  survivor.addend_offset = low.addend_offset;
  survivor.align_mul = low.align_mul;
  survivor.align_offset = low.align_offset;
}

const glsl_type *uint_vector(unsigned bits, unsigned c)
{
  const glsl_base_type base = bits == 8    ? GLSL_TYPE_UINT8
                              : bits == 16 ? GLSL_TYPE_UINT16
                              : bits == 64 ? GLSL_TYPE_UINT64
                                           : GLSL_TYPE_UINT;
  return glsl_vector_type(base, c);
}

// `d` seen as c components of `size` bits, cast when its type differs.
pyr_deref_instr *as_vector(pyr_builder *b, pyr_deref_instr *d, unsigned size, unsigned c)
{
  const glsl_type *t = d->type;
  if (glsl_type_is_vector_or_scalar(t) && glsl_get_vector_elements(t) == c &&
      comp_bits(glsl_get_bit_size(t)) == size && glsl_get_base_type(t) == glsl_get_base_type(uint_vector(size, c)))
    return d;
  return pyr_build_deref_cast(b, &d->def, d->modes, uint_vector(size, c), 0);
}

// A deref `u` bytes below `d`: the same kind of array step with a smaller
// constant index when the stride allows, else a byte-wise step.
pyr_deref_instr *deref_below(pyr_builder *b, pyr_deref_instr *d, int64_t u)
{
  // With stride 4 and u = 8, element 5 becomes element 3 of the same parent. The result stays in
  // the form of the original path, which the byte cast below gives up.
  if ((d->deref_type == pyr_deref_type_array || d->deref_type == pyr_deref_type_ptr_as_array) &&
      pyr_src_is_const(d->arr.index)) {
    const int64_t stride = pyr_deref_instr_array_stride(d);
    if (stride && u % stride == 0) {
      pyr_deref_instr *parent = pyr_deref_instr_parent(d);
      const unsigned bits = d->arr.index.def->bit_size;
      pyr_def *index = pyr_imm_intN_t(b, sext(pyr_src_as_uint(d->arr.index), bits) - u / stride, bits);
      if (parent)
        return d->deref_type == pyr_deref_type_array ? pyr_build_deref_array(b, parent, index)
                                                     : pyr_build_deref_ptr_as_array(b, parent, index);
    }
  }
  pyr_deref_instr *bytes = pyr_build_deref_cast(b, &d->def, d->modes, &glsl_type_builtin_uint8_t, 1);
  return pyr_build_deref_ptr_as_array(b, bytes, pyr_imm_intN_t(b, -u, d->def.bit_size));
}

// A vector type with an explicit stride other than its component size cannot
// be read as a packed vector.
bool deref_type_ok(const pyr_deref_instr *d)
{
  const glsl_type *t = d->type;
  if (!glsl_type_is_vector(t) || !glsl_get_explicit_stride(t))
    return true;
  return glsl_get_explicit_stride(t) == comp_bits(glsl_get_bit_size(t)) / 8;
}

// The load that comes first in the block survives and is widened; the other is removed. Both old
// results are then cut out of the wide value, so their users see the same types as before.
void combine_loads(vectorize_state &st, pyr_function_impl *impl, entry &low, entry &high, unsigned size,
                   unsigned c, int64_t distance)
{
  entry &first = low.index < high.index ? low : high;
  entry &second = &first == &low ? high : low;
  pyr_intrinsic_instr *fi = first.intr;
  pyr_builder *b = &st.b;
  const unsigned low_bits = low.intr->def.bit_size, high_bits = high.intr->def.bit_size;
  const unsigned low_n = low.intr->def.num_components, high_n = high.intr->def.num_components;
  pyr_def *low_def = &low.intr->def, *high_def = &high.intr->def;

  // The result is retyped in place. That is why the old sizes and defs were saved above.
  fi->def.bit_size = uint8_t(size);
  fi->def.num_components = uint8_t(c);
  fi->num_components = uint8_t(c);
  b->cursor = pyr_after_instr(&fi->instr);
  auto extract = [&](unsigned n, unsigned bits, unsigned first_bit) {
    // Unread trailing components were not counted in the merged size, so an extraction can run
    // past the loaded bits. The undef as second source supplies those.
    pyr_def *srcs[2] = {&fi->def, undef_at_top(st, impl, n, comp_bits(bits))};
    pyr_def *v = pyr_extract_bits(b, srcs, 2, first_bit, n, comp_bits(bits));
    // The mov ensures a new instruction even where the extraction would return the load itself;
    // the rewrite below needs one as its boundary.
    return bits == 1 ? pyr_ine(b, v, pyr_imm_zero(b, n, 32)) : pyr_mov(b, v);
  };
  pyr_def *low_val = extract(low_n, low_bits, 0);
  pyr_def *high_val = extract(high_n, high_bits, unsigned(distance * 8));
  // The extraction code reads the wide result too. Rewriting only the uses after its last
  // instruction keeps that code from being fed its own output.
  pyr_instr *after = pyr_def_instr(high_val);
  if (&first == &low) {
    pyr_def_rewrite_uses_after_instr(&fi->def, low_val, after);
    pyr_def_rewrite_uses(high_def, high_val);
  } else {
    pyr_def_rewrite_uses(low_def, low_val);
    pyr_def_rewrite_uses_after_instr(&fi->def, high_val, after);
  }
  const uint32_t read = pyr_def_components_read(&fi->def);
  first.num_components = read ? 32 - __builtin_clz(read) : 1;

  if (low.info->deref_src >= 0) {
    b->cursor = pyr_before_instr(&fi->instr);
    pyr_deref_instr *d = first.deref;
    // The surviving instruction may be the one with the higher address. Its deref then has to be
    // moved down by the distance, as the low access's deref may be defined later in the block.
    if (&first == &high && distance) {
      uint64_t scale = low.info->offset_scale;
      if (pyr_intrinsic_instr_has(fi, PYR_INTRINSIC_OFFSET_SHIFT))
        scale = 1ull << pyr_intrinsic_get(fi, PYR_INTRINSIC_OFFSET_SHIFT);
      d = deref_below(b, d, distance / int64_t(scale));
    }
    d = as_vector(b, d, size, c);
    pyr_src_rewrite(&fi->src[low.info->deref_src], &d->def);
    first.deref = d;
  }
  if (&first == &high && low.info->base_src >= 0) {
    pyr_def *off = low.intr->src[low.info->base_src].def;
    // The low address can be computed after the surviving load, so it is moved up ahead of it
    // first.
    hoist_base_addr(&fi->instr, pyr_def_instr(off));
    pyr_src_rewrite(&fi->src[low.info->base_src], off);
    if (pyr_intrinsic_instr_has(fi, PYR_INTRINSIC_OFFSET_SHIFT))
      pyr_intrinsic_set(fi, PYR_INTRINSIC_OFFSET_SHIFT, pyr_intrinsic_get(low.intr, PYR_INTRINSIC_OFFSET_SHIFT));
  }
  if (pyr_intrinsic_instr_has(fi, PYR_INTRINSIC_RANGE_BASE)) {
    const int64_t lrb = int64_t(pyr_intrinsic_get(low.intr, PYR_INTRINSIC_RANGE_BASE));
    const int64_t lr = int64_t(pyr_intrinsic_get(low.intr, PYR_INTRINSIC_RANGE));
    const int64_t hrb = int64_t(pyr_intrinsic_get(high.intr, PYR_INTRINSIC_RANGE_BASE));
    const int64_t hr = int64_t(pyr_intrinsic_get(high.intr, PYR_INTRINSIC_RANGE));
    const int64_t low_size = int64_t(low_n) * low_bits / 8, high_size = int64_t(high_n) * high_bits / 8;
    // Takes the end of the union of both ranges, then replaces the bytes the two loads spanned by
    // the bytes the new one reads. Two 4-byte loads with ranges 0 to 4 and 4 to 8 merged into 8
    // bytes give 8 - 0 - 8 + 8 = 8.
    const int64_t range = std::max(lrb + lr, hrb + hr) - lrb - std::max(low_size, distance + high_size) +
                          int64_t(c) * size / 8;
    pyr_intrinsic_set(fi, PYR_INTRINSIC_RANGE_BASE, uint32_t(lrb));
    pyr_intrinsic_set(fi, PYR_INTRINSIC_RANGE, uint32_t(range));
  } else if (pyr_intrinsic_instr_has(fi, PYR_INTRINSIC_BASE)) {
    pyr_intrinsic_set(fi, PYR_INTRINSIC_BASE, pyr_intrinsic_get(low.intr, PYR_INTRINSIC_BASE));
  }
  if (&first != &low)
    take_position(first, low);
  second.dead = true;
  pyr_instr_remove_v(&second.intr->instr);
}

// The later store survives, since the data of both is available there. The low and high values are
// assembled into one vector component by component.
void combine_stores(vectorize_state &st, pyr_function_impl *impl, entry &low, entry &high, unsigned size,
                    unsigned c, int64_t distance)
{
  entry &first = low.index < high.index ? low : high;
  entry &second = &first == &low ? high : low;
  pyr_intrinsic_instr *si = second.intr;
  pyr_builder *b = &st.b;
  b->cursor = pyr_before_instr(&si->instr);
  const unsigned lbits = comp_bits(value_bits(low)), hbits = comp_bits(value_bits(high));
  const uint32_t low_mask = pyr_component_mask_reinterpret(get_write_mask(low.intr, low.info), lbits, size);
  // The high mask moves up by the distance in new components: 8 bytes at 32 bits shift it by 2.
  const uint32_t high_mask = pyr_component_mask_reinterpret(get_write_mask(high.intr, high.info), hbits, size)
                             << (distance * 8 / size);
  auto value = [&](entry &e) {
    pyr_def *v = e.intr->src[e.info->value_src].def;
    return v->bit_size == 1 ? pyr_b2i32(b, v) : v;
  };
  pyr_def *lv = value(low), *hv = value(high);
  pyr_def *comps[16];
  for (unsigned k = 0; k < c; k++) {
    const bool lw = low_mask & (1u << k), hw = high_mask & (1u << k);
    // Where both stores write a component, the one later in the program has to win, as it would
    // have overwritten the other.
    if (lw && (!hw || &low == &second))
      comps[k] = pyr_extract_bits(b, &lv, 1, k * size, 1, size);
    else if (hw)
      comps[k] = pyr_extract_bits(b, &hv, 1, unsigned(k * size - distance * 8), 1, size);
    else
      comps[k] = undef_at_top(st, impl, 1, size);
  }
  pyr_def *vec = pyr_vec(b, comps, c);
  if (low.info->deref_src >= 0) {
    // The low deref is usable here: it belongs either to this store or to one before it.
    pyr_deref_instr *d = as_vector(b, low.deref, size, c);
    pyr_src_rewrite(&si->src[low.info->deref_src], &d->def);
    second.deref = d;
  }
  if (pyr_intrinsic_instr_has(si, PYR_INTRINSIC_WRITE_MASK))
    pyr_intrinsic_set(si, PYR_INTRINSIC_WRITE_MASK, low_mask | high_mask);
  if (si->intrinsic == pyr_intrinsic_store_urb_vec4_intel)
    pyr_src_rewrite(&si->src[3], pyr_imm_int(b, int32_t(low_mask | high_mask)));
  si->num_components = uint8_t(c);
  second.num_components = c;
  pyr_src_rewrite(&si->src[second.info->value_src], vec);
  // When the surviving store is the high one, it takes over the low one's address, base and offset
  // shift.
  if (&low != &second) {
    if (low.info->base_src >= 0)
      pyr_src_rewrite(&si->src[low.info->base_src], low.intr->src[low.info->base_src].def);
    for (pyr_intrinsic_index_flag f : {PYR_INTRINSIC_BASE, PYR_INTRINSIC_OFFSET_SHIFT}) {
      if (pyr_intrinsic_instr_has(si, f))
        pyr_intrinsic_set(si, f, pyr_intrinsic_get(low.intr, f));
    }
    take_position(second, low);
  }
  first.dead = true;
  pyr_instr_remove_v(&first.intr->instr);
}

uint64_t gcd_narrowed(uint64_t a, uint64_t b)
{
  while (b) {
    const uint64_t t = uint64_t(sext(a, 32)) % uint64_t(sext(b, 32) ? sext(b, 32) : 1);
    a = b;
    b = t;
  }
  return a;
}

// Whether adding the distance to the low access's address may wrap.
bool wrap_safe(const entry &low, int64_t distance)
{
  const uint64_t am = low.align_mul ? low.align_mul : 1;
  const uint64_t room = (~0ull - (~0ull / am) * am) - low.align_offset;
  // Staying inside one aligned window cannot wrap. With align_mul 16 and align_offset 4 the room
  // is 11 bytes, so a distance of 8 is fine without looking at the terms.
  if (uint64_t(distance) <= room)
    return true;
  if (low.info->base_src < 0)
    return false;
  uint64_t g = 0;
  for (const offset_term &t : low.key.terms) {
    if (t.zero_bits != 64)
      g = gcd_narrowed(g, t.mul << t.zero_bits);
  }
  const uint64_t m = mask_of(low.intr->src[low.info->base_src].def->bit_size);
  const uint64_t l = g ? uint64_t(low.offset) % g + g * (m / g) : uint64_t(low.offset);
  return ((l + uint64_t(distance)) & m) >= (l & m);
}

// Tries to merge two accesses of equal key, with `low` at the lower or the same address. On
// success one of them is dead and the other describes the merged access.
bool try_pair(vectorize_state &st, pyr_function_impl *impl, entry &low, entry &high)
{
  const int64_t distance = high.total() - low.total();
  const unsigned lbits = comp_bits(value_bits(low)), hbits = comp_bits(value_bits(high));
  // Stores must touch or overlap, since a gap would be written too. Loads may leave a gap of up to
  // 28 bytes, which the merged load reads and discards.
  const int64_t reach = int64_t(low.num_components) * (lbits / 8) + (low.is_store ? 0 : 28);
  if (distance > reach)
    return false;
  entry &first = low.index < high.index ? low : high;
  entry &second = &first == &low ? high : low;
  if (!can_vectorize(st, first, second))
    return false;
  if (first.deref && (!deref_type_ok(low.deref) || !deref_type_ok(high.deref)))
    return false;
  // In robust modes an access past the end is dropped by bounds checks, so an address that wraps
  // would change which parts count as in range.
  if (((low.mode & st.options->robust_modes) || high.index < 0) && !wrap_safe(low, distance))
    return false;

  const unsigned total = std::max<unsigned>(low.num_components * value_bits(low),
                                            unsigned(distance * 8) + high.num_components * value_bits(high));
  unsigned size = 0;
  // The sizes already in use are tried first, the low access's before the high one's; other sizes
  // follow from wide to narrow. Atomic accesses stop after the first two.
  for (unsigned cand : {lbits, hbits}) {
    if (!size && new_bitsize_acceptable(st, cand, low, high, total, distance))
      size = cand;
  }
  if (!size && (first.access & ACCESS_ATOMIC))
    return false;
  for (unsigned cand : {64u, 32u, 16u, 8u}) {
    if (!size && cand != lbits && cand != hbits && new_bitsize_acceptable(st, cand, low, high, total, distance))
      size = cand;
  }
  if (!size)
    return false;
  const unsigned c = rounded(st, low, std::max(total / size, 1u));
  if (low.is_store)
    combine_stores(st, impl, low, high, size, c, distance);
  else
    combine_loads(st, impl, low, high, size, c, distance);
  return true;
}

// Pairs two accesses that may lie far apart into one instruction with two offsets. Unlike try_pair
// it builds a new instruction and removes both old ones.
bool shared2_pair(vectorize_state &st, entry &low, entry &high)
{
  entry &first = low.index < high.index ? low : high;
  entry &second = &first == &low ? high : low;
  // A load carried in from an earlier block is not paired.
  if (first.index < 0)
    return false;
  const unsigned bytes = low.num_components * comp_bits(value_bits(low)) / 8;
  // Both halves must have the same size, 4 bytes, or 8 for stores.
  if (high.num_components * comp_bits(value_bits(high)) / 8 != bytes || !(bytes == 4 || (bytes == 8 && low.is_store)))
    return false;
  // Each half has to be aligned to its own size.
  for (const entry *e : {&low, &high}) {
    if (e->align_mul % bytes || e->align_offset % bytes)
      return false;
  }
  if (!can_vectorize(st, first, second) || first.deref)
    return false;
  const int64_t distance = high.total() - low.total();
  // Offsets count in elements or in units of 64 elements, up to 255. With 4-byte elements a
  // distance of 12 gives offset 3, while 512 is a multiple of 256 and gives offset 2 with st64.
  const int64_t stride = distance % (64 * bytes) == 0 ? 64 * bytes : bytes;
  if (distance % stride || distance / stride > 255)
    return false;
  // The store is built without a write mask, so both values have to be written in full.
  if (low.is_store) {
    for (const entry *e : {&low, &high}) {
      if (get_write_mask(e->intr, e->info) != pyr_component_mask(e->intr->src[e->info->value_src].def->num_components))
        return false;
    }
  }
  pyr_def *off = low.intr->src[low.info->base_src].def;
  if (&low != &first)
    hoist_base_addr(&first.intr->instr, pyr_def_instr(off));
  pyr_builder *b = &st.b;
  // A load goes where the first one was and a store where the second one was, matching the
  // movement can_vectorize has checked.
  b->cursor = pyr_after_instr(&(low.is_store ? second : first).intr->instr);
  // The low access's base is added to the address, because offset0 is fixed at 0 in the new
  // instruction.
  const uint64_t base = uint64_t(int64_t(int32_t(pyr_intrinsic_get(low.intr, PYR_INTRINSIC_BASE)))) & mask_of(off->bit_size);
  pyr_def *addr = base ? pyr_iadd(b, off, pyr_imm_intN_t(b, base, off->bit_size)) : off;
  pyr_intrinsic_instr *ni;
  if (!low.is_store) {
    pyr_def *v = _pyr_build_load_shared2_amd(b, bytes * 8, addr,
                                             {.offset0 = 0, .offset1 = uint32_t(distance / stride), .st64 = stride != int64_t(bytes)});
    ni = pyr_instr_as_intrinsic(pyr_def_instr(v));
    for (entry *e : {&low, &high}) {
      pyr_def *comp = pyr_channel(b, v, e == &low ? 0 : 1);
      pyr_def *x = pyr_extract_bits(b, &comp, 1, 0, e->num_components, value_bits(*e));
      pyr_def_rewrite_uses(&e->intr->def, x);
    }
  } else {
    pyr_def *lv = low.intr->src[low.info->value_src].def, *hv = high.intr->src[high.info->value_src].def;
    pyr_def *parts[2] = {pyr_extract_bits(b, &lv, 1, 0, 1, bytes * 8), pyr_extract_bits(b, &hv, 1, 0, 1, bytes * 8)};
    _pyr_build_store_shared2_amd(b, pyr_vec(b, parts, 2), addr,
                                 {.offset0 = 0, .offset1 = uint32_t(distance / stride), .st64 = stride != int64_t(bytes)});
    // Building the store leaves the cursor just after it, which is how the new instruction is
    // found.
    ni = pyr_instr_as_intrinsic(b->cursor.instr);
  }
  entry *ne = create_entry(st, get_info(ni->intrinsic), ni);
  ne->index = 0;
  std::vector<entry *> &list = st.lists[mode_class(low.mode)];
  list.insert(std::find(list.begin(), list.end(), low.is_store ? &second : &first) + 1, ne);
  // The new entry's index does not follow the list order, so can_vectorize must stop using its
  // binary search on this list.
  st.unsorted[mode_class(low.mode)] = true;
  low.dead = high.dead = true;
  pyr_instr_remove_v(&low.intr->instr);
  pyr_instr_remove_v(&high.intr->instr);
  return true;
}

// Merges within each group of equal keys, then writes back the alignment found for the survivors.
// The result reports alignment changes only; the table is emptied and can be filled again after a
// barrier.
bool vectorize_entries(vectorize_state &st, pyr_function_impl *impl, entry_table &table)
{
  bool progress = false;
  for (key_group &g : table) {
    std::vector<entry *> &arr = g.entries;
    // Ascending addresses guarantee that the earlier slot is the low access, so the distances are
    // not negative.
    std::stable_sort(arr.begin(), arr.end(), [](const entry *a, const entry *b) {
      return a->total() != b->total() ? a->total() < b->total() : a->index < b->index;
    });
    // A merged access is larger and may now reach or fit a neighbour that was refused before, so
    // the group is swept until nothing changes.
    for (bool sweep = true; sweep;) {
      sweep = false;
      for (size_t i = 0; i < arr.size(); i++) {
        if (!arr[i])
          continue;
        for (size_t j = i + 1; j < arr.size(); j++) {
          if (!arr[j] || !try_pair(st, impl, *arr[i], *arr[j]))
            continue;
          entry *survivor = arr[i]->dead ? arr[j] : arr[i];
          // The survivor takes the low slot, which keeps the array sorted, since the merged access
          // starts at the low address.
          arr[i] = survivor;
          arr[j] = nullptr;
          sweep = true;
        }
      }
      // Pairing comes after the ordinary merges of a sweep, so neighbours get the chance to become
      // one wider access first.
      if (st.options->use_shared2) {
        for (size_t j = 0; j < arr.size(); j++) {
          if (!arr[j] || arr[j]->mode != shared)
            continue;
          for (size_t k = j + 1; k < arr.size(); k++) {
            if (arr[k] && arr[k]->mode == shared && shared2_pair(st, *arr[j], *arr[k])) {
              arr[j] = arr[k] = nullptr;
              sweep = true;
              break;
            }
          }
        }
      }
    }
    for (entry *e : arr) {
      if (!e || !pyr_intrinsic_instr_has(e->intr, PYR_INTRINSIC_ALIGN_MUL))
        continue;
      if (pyr_intrinsic_get(e->intr, PYR_INTRINSIC_ALIGN_MUL) != e->align_mul ||
          pyr_intrinsic_get(e->intr, PYR_INTRINSIC_ALIGN_OFFSET) != e->align_offset) {
        pyr_intrinsic_set(e->intr, PYR_INTRINSIC_ALIGN_MUL, e->align_mul);
        pyr_intrinsic_set(e->intr, PYR_INTRINSIC_ALIGN_OFFSET, e->align_offset);
        progress = true;
      }
    }
  }
  table.clear();
  return progress;
}

// Entries with equal keys meet in one group whatever their offsets; the linear search goes over
// distinct keys only.
void add_to_table(entry_table &table, entry *e)
{
  const uint32_t h = hash_entry_key(e->key);
  for (key_group &g : table) {
    if (g.hash == h && entry_key_equals(g.key, e->key)) {
      g.entries.push_back(e);
      return;
    }
  }
  table.push_back({h, e->key, {e}});
}

// Adds one barrier entry for each mode bit named, so every affected class sees it at its place in
// its own list.
void add_barrier(vectorize_state &st, pyr_instr *instr, uint32_t modes, bool acquire, bool release)
{
  while (modes) {
    const unsigned bit = unsigned(__builtin_ctz(modes));
    modes &= modes - 1;
    if (bit >= num_classes)
      continue;
    st.pool.push_back(std::make_unique<entry>());
    entry &e = *st.pool.back();
    e.index = int32_t(instr->index + 1);
    e.is_barrier = true;
    e.acquire = acquire;
    e.release = release;
    e.mode = 1u << bit;
    st.lists[mode_class(e.mode)].push_back(&e);
  }
}

// Handles one block: picks up loads from the blocks before it, lists accesses and barriers by
// class, then merges class by class between barriers. Finally it records which load may be
// continued in later blocks.
bool process_block(vectorize_state &st, pyr_function_impl *impl, pyr_block *block)
{
  for (unsigned c = 0; c < num_classes; c++) {
    st.lists[c].clear();
    st.unsorted[c] = false;
    st.loads[c].clear();
    st.stores[c].clear();
  }
  for (unsigned c = 0; c < num_classes; c++)
    st.last_acquire[c] = INT32_MIN;
  // Carry in the load a preceding block ended with.
  std::array<entry *, num_classes> in = {};
  pyr_cf_node *parent = block->cf_node.parent;
  if (parent && parent->type == pyr_cf_node_loop && pyr_loop_first_block(pyr_cf_node_as_loop(parent)) == block) {
    pyr_block *before = pyr_block_cf_tree_prev(block);
    // The loop body has not been looked at yet and may store to the same memory. With a back edge,
    // only a reorderable load can enter the loop.
    const bool back_edge = pyr_loop_has_back_edge(pyr_cf_node_as_loop(parent));
    for (unsigned c = 0; before && c < num_classes; c++) {
      entry *e = st.carried[before->index][c];
      if (e && ((e->access & ACCESS_CAN_REORDER) || !back_edge))
        in[c] = e;
    }
  } else if (pyr_block_num_preds(block)) {
    pyr_block **preds = pyr_block_preds_begin(block);
    for (unsigned c = 0; c < num_classes; c++) {
      entry *e = st.carried[preds[0]->index][c];
      // The load must be the same entry in every predecessor, which means it ran whichever way the
      // block was reached.
      for (unsigned i = 1; e && i < pyr_block_num_preds(block); i++)
        e = st.carried[preds[i]->index][c] == e ? e : nullptr;
      in[c] = e;
    }
  }
  for (unsigned c = 0; c < num_classes; c++) {
    if (!in[c] || in[c]->dead)
      continue;
    // Placed before the block's instructions, whose indices start at 1.
    in[c]->index = -1;
    parse_entry_offset(st, *in[c]);
    st.lists[c].push_back(in[c]);
  }

  uint32_t modes = st.options->modes;
  // The two share a class, so both are tracked even if one was requested. can_vectorize checks the
  // requested modes again, so the extra accesses take part in alias checks but are not merged.
  if (modes & (ssbo | global))
    modes |= ssbo | global;
  constexpr uint32_t all_modes = (1u << num_classes) - 1;
  unsigned n = 0;
  pyr_foreach_instr(instr, block) {
    instr->index = n++;
    // The callee is not examined here, so a call blocks movement in both directions for the
    // tracked modes.
    if (instr->type == pyr_instr_type_call) {
      add_barrier(st, instr, all_modes, true, true);
      continue;
    }
    if (instr->type != pyr_instr_type_intrinsic)
      continue;
    pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
    switch (intr->intrinsic) {
    case pyr_intrinsic_barrier: {
      const uint32_t scope = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_MEMORY_SCOPE));
      const uint32_t bm = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_MEMORY_MODES)) & (ssbo | task | shared | global);
      // A barrier without scope or for a single invocation does not order memory against others,
      // so it puts no limit on merging.
      if (scope == SCOPE_NONE || scope == SCOPE_INVOCATION || !bm)
        break;
      const uint32_t sem = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_MEMORY_SEMANTICS));
      add_barrier(st, instr, bm, sem & (PYR_MEMORY_ACQUIRE | PYR_MEMORY_MAKE_VISIBLE),
                  sem & (PYR_MEMORY_RELEASE | PYR_MEMORY_MAKE_AVAILABLE));
      break;
    }
    case pyr_intrinsic_demote:
    case pyr_intrinsic_demote_if:
      // Release only: an earlier store must not move below the demote, where it might no longer
      // take effect. Loads may still merge across it.
      add_barrier(st, instr, all_modes, false, true);
      break;
    case pyr_intrinsic_emit_vertex:
    case pyr_intrinsic_emit_vertex_with_counter:
      // Emitting a vertex consumes the current outputs, so output accesses stay on their side of
      // it.
      add_barrier(st, instr, out, true, true);
      break;
    case pyr_intrinsic_launch_mesh_workgroups:
    case pyr_intrinsic_terminate:
    case pyr_intrinsic_terminate_if:
      add_barrier(st, instr, all_modes, true, true);
      break;
    default: {
      const vectorize_intrinsic_info *info = get_info(intr->intrinsic);
      if (!info)
        break;
      const uint32_t mode = access_mode(intr, info);
      if (!(mode & modes) || !mode)
        break;
      entry *e = create_entry(st, info, intr);
      e->index = int32_t(instr->index + 1);
      st.lists[mode_class(mode)].push_back(e);
    }
    }
  }

  bool progress = false;
  for (unsigned c = 0; c < num_classes; c++) {
    // Walk a copy: combining may insert entries into the list.
    std::vector<entry *> order = st.lists[c];
    for (entry *e : order) {
      if (e->dead)
        continue;
      if (e->is_barrier) {
        // Loads move up, so an acquire closes the pending loads; later ones start a new group and
        // cannot cross it.
        if (e->acquire) {
          progress |= vectorize_entries(st, impl, st.loads[c]);
          st.last_acquire[c] = e->index;
        }
        // Stores move down, so a release closes the pending stores before later ones can join
        // them.
        if (e->release)
          progress |= vectorize_entries(st, impl, st.stores[c]);
        e->dead = true;
        continue;
      }
      add_to_table(e->is_store ? st.stores[c] : st.loads[c], e);
    }
    progress |= vectorize_entries(st, impl, st.loads[c]);
    progress |= vectorize_entries(st, impl, st.stores[c]);
    entry *last = nullptr;
    for (entry *e : st.lists[c]) {
      if (!e->dead && !e->is_barrier)
        last = e;
    }
    // The class's last access is passed on if it is a load after the last acquire. Nothing of the
    // class then lies between it and the end of the block, so a load in a later block has only
    // that block's accesses to check.
    st.carried[block->index][c] = last && !last->is_store && last->index > st.last_acquire[c] ? last : nullptr;
  }
  return progress;
}

// Combining is recorded as progress through the instructions it removes.
unsigned count_removed(const vectorize_state &st)
{
  unsigned n = 0;
  for (const auto &e : st.pool)
    n += e->dead && !e->is_barrier;
  return n;
}

} // namespace

// Keeps counts up to 5 and raises others to a power of two: 6 becomes 8 and 9 becomes 16. Used
// when the options give no rounding function.
unsigned pyr_round_up_components(unsigned n)
{
  if (n <= 5)
    return n;
  unsigned p = 1;
  while (p < n)
    p <<= 1;
  return p;
}

// Runs over each function block by block and reports whether anything changed. only_alignment,
// which may be null, is set when no access was merged and just alignment information was written.
bool pyr_opt_load_store_vectorize(pyr_shader *shader, const pyr_load_store_vectorize_options *options,
                                  bool *only_alignment)
{
  vectorize_state st;
  st.shader = shader;
  st.options = options;
  st.round_up = options->round_up_components ? options->round_up_components : pyr_round_up_components;
  st.zero_bits_cache = _zuna_pointer_hash_table_create(nullptr);
  // Variables need indices because hash_entry_key uses them to tell objects apart; function locals
  // are numbered per function below.
  pyr_shader_index_vars(shader, options->modes);
  bool progress = false, combined = false;
  pyr_foreach_function_impl(impl, shader) {
    pyr_metadata_require(impl, pyr_metadata_block_index);
    if (options->modes & pyr_var_function_temp)
      pyr_function_impl_index_vars(impl);
    st.b = pyr_builder_create(impl);
    // Starts again for each function, since the entries these pointers named are freed along with
    // the pool.
    st.carried.assign(impl->num_blocks, {});
    bool impl_progress = false;
    pyr_foreach_block(block, impl)
      impl_progress |= process_block(st, impl, block);
    // Every other rewrite removes an access: what changes none only wrote
    // alignment.
    const bool impl_combined = count_removed(st) != 0;
    impl_progress |= impl_combined;
    combined |= impl_combined;
    st.pool.clear();
    // New values from the rewrites invalidate the cached zero-bit counts.
    _zuna_hash_table_clear(st.zero_bits_cache, nullptr);
    pyr_progress(true, impl,
                 pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca |
                     pyr_metadata_live_defs);
    progress |= impl_progress;
  }
  _zuna_hash_table_destroy(st.zero_bits_cache, nullptr);
  if (only_alignment)
    *only_alignment = progress && !combined;
  return progress;
}
