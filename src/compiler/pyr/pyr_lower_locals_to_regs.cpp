// Function-temporary variables left in memory become registers: one per
// variable and struct-member path, every array level flattened into the
// register's elements, addressed by a constant base and an optional
// dynamic element offset.
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_ssa_lowering.h"

namespace {

// Array indices do not pick the register: hash and compare the struct
// steps and the variable only.
uint32_t hash_deref(const void *key)
{
  // a[0].x and a[5].x hash alike, as they must to share a register; a[0].y differs through its
  // member index.
  uint32_t h = 0;
  const pyr_deref_instr *d = (const pyr_deref_instr *)key;
  for (; d && d->deref_type != pyr_deref_type_var; d = pyr_deref_instr_parent(d)) {
    if (d->deref_type == pyr_deref_type_struct)
      h = _zuna_hash_data_with_seed(&d->strct.index, sizeof(d->strct.index), h);
  }
  // A chain that does not end at a variable hashes a null root.
  const pyr_variable *var = d ? d->var : nullptr;
  return _zuna_hash_data_with_seed(&var, sizeof(var), h);
}

// Must agree with hash_deref: chains that compare equal have to hash equally. Both are walked from
// the leaf up, the kind of step must match at each level, and array indices are ignored.
bool derefs_equal(const void *a, const void *b)
{
  const pyr_deref_instr *x = (const pyr_deref_instr *)a, *y = (const pyr_deref_instr *)b;
  while (x && y) {
    if (x->deref_type != y->deref_type)
      return false;
    if (x->deref_type == pyr_deref_type_var)
      return x->var == y->var;
    if (x->deref_type == pyr_deref_type_struct && x->strct.index != y->strct.index)
      return false;
    x = pyr_deref_instr_parent(x);
    y = pyr_deref_instr_parent(y);
  }
  // Reached when a chain runs out without meeting a variable; they are equal only if both ran out
  // together.
  return x == y;
}

// Per-function state. The table maps an access chain to its register declaration, and entries are
// made the first time a chain is met.
struct locals_state {
  pyr_builder b;
  hash_table *regs;
  uint8_t bool_bit_size;
  bool prefer_imul;
};

// The element addressed is base plus indirect. Once indirect is set, base stays 0 and all constant
// parts are folded into indirect.
struct reg_location {
  pyr_def *reg;
  pyr_def *indirect;
  int64_t base;
  unsigned elems; // 1 for a register that is not an array
};

// Returns the register handle for a chain, declaring it on first use. Later accesses that differ
// only in array indices get the same one.
pyr_def *get_reg_for_deref(locals_state *s, pyr_deref_instr *deref)
{
  if (hash_table_entry *e = _zuna_hash_table_search(s->regs, deref))
    return (pyr_def *)e->data;
  // The element count is the product of the lengths of all array levels, also those above a struct
  // member: a[4].s.b[3] needs 12 elements.
  uint64_t elems = 1;
  for (pyr_deref_instr *d = deref; d && d->deref_type != pyr_deref_type_var; d = pyr_deref_instr_parent(d))
    if (d->deref_type == pyr_deref_type_array)
      elems *= glsl_get_length(pyr_deref_instr_parent(d)->type);
  const glsl_type *t = deref->type;
  unsigned bits = glsl_type_is_boolean(t) ? s->bool_bit_size : glsl_get_bit_size(t);

  pyr_intrinsic_instr *decl = pyr_intrinsic_instr_create(s->b.shader, pyr_intrinsic_decl_reg);
  pyr_intrinsic_set(decl, PYR_INTRINSIC_NUM_COMPONENTS, glsl_get_vector_elements(t));
  // Zero marks a register that is not an array; a single-element array is declared the same way.
  pyr_intrinsic_set(decl, PYR_INTRINSIC_NUM_ARRAY_ELEMS, elems < 2 ? 0 : elems);
  pyr_intrinsic_set(decl, PYR_INTRINSIC_BIT_SIZE, bits);
  pyr_intrinsic_set(decl, PYR_INTRINSIC_DIVERGENT, 1);
  // This 32-bit scalar is the handle that loads and stores refer to, not the stored value, whose
  // size is in the indices set above.
  pyr_def_init(&decl->instr, &decl->def, 1, 32);
  // Declaring at the top of the function makes the handle available to every access, whichever
  // block was visited first.
  pyr_builder_instr_insert_at_top(&s->b, &decl->instr);
  _zuna_hash_table_insert(s->regs, deref, &decl->def);
  return &decl->def;
}

pyr_def *scale_index(locals_state *s, pyr_def *index, uint64_t stride)
{
  pyr_builder *b = &s->b;
  if (index->bit_size != 32)
    index = pyr_i2i32(b, index);
  // A zero-length level gives stride 0. It must be caught before the power-of-two test, which 0
  // would pass, because __builtin_ctzll is undefined for 0.
  if (stride == 0)
    return pyr_imm_int(b, 0);
  if (stride == 1)
    return index;
  // For stride 8, 8 & 7 is 0, so the index is shifted left by 3; stride 6 gives 6 & 5 = 4 and is
  // multiplied.
  if (!(stride & (stride - 1)) && !s->prefer_imul)
    return pyr_ishl_imm(b, index, __builtin_ctzll(stride));
  return pyr_imul(b, index, pyr_imm_int(b, int32_t(stride)));
}

bool is_const_zero(pyr_def *d)
{
  return pyr_src_is_const(pyr_src_for_ssa(d)) && pyr_src_as_uint(pyr_src_for_ssa(d)) == 0;
}

// Flattens the array indices of a chain into one element offset, using the length recorded on the
// register's declaration. It may emit arithmetic at the cursor, so the caller has to place that
// first.
reg_location get_deref_reg_location(locals_state *s, pyr_deref_instr *deref)
{
  reg_location loc = {};
  loc.reg = get_reg_for_deref(s, deref);
  uint32_t elems = uint32_t(pyr_intrinsic_get(pyr_instr_as_intrinsic(pyr_def_instr(loc.reg)),
                                              PYR_INTRINSIC_NUM_ARRAY_ELEMS));
  loc.elems = elems ? elems : 1;
  if (!elems)
    return loc;
  uint64_t stride = 1;
  // The walk goes from the innermost index outwards, with stride counting the elements below the
  // current level. For a[2][1] on a[4][3], the inner index adds 1 * 1, stride becomes 3, and the
  // outer adds 2 * 3, giving base 7.
  for (pyr_deref_instr *d = deref; d && d->deref_type != pyr_deref_type_var; d = pyr_deref_instr_parent(d)) {
    if (d->deref_type != pyr_deref_type_array)
      continue;
    if (!loc.indirect && pyr_src_is_const(d->arr.index)) {
      loc.base += int64_t(stride * pyr_src_as_uint(d->arr.index));
    } else {
      // The first dynamic index moves the constant gathered so far into indirect. For a[i][1] on
      // a[4][3], base 1 becomes an immediate and the result is i * 3 + 1; any constant index
      // further out is then added the same way.
      if (!loc.indirect) {
        loc.indirect = pyr_imm_int(&s->b, int32_t(loc.base));
        loc.base = 0;
      }
      pyr_def *scaled = scale_index(s, d->arr.index.def, stride);
      // Skips adding to a literal zero, as when the innermost index is the dynamic one.
      loc.indirect = is_const_zero(loc.indirect) ? scaled : pyr_iadd(&s->b, scaled, loc.indirect);
    }
    stride *= glsl_get_length(pyr_deref_instr_parent(d)->type);
  }
  return loc;
}

bool lower_impl(pyr_function_impl *impl, uint8_t bool_bit_size)
{
  locals_state st = {};
  locals_state *s = &st;
  s->b = pyr_builder_create(impl);
  // The table is local to the function because each register is declared in the function that uses
  // it.
  s->regs = _zuna_hash_table_create(nullptr, hash_deref, derefs_equal);
  s->bool_bit_size = bool_bit_size;
  s->prefer_imul = s->b.shader->options && (s->b.shader->options->prefer_imul & 1);
  pyr_metadata_require(impl, pyr_metadata_dominance);

  bool progress = false;
  pyr_foreach_block(block, impl) {
    pyr_foreach_instr_safe(instr, block) {
      pyr_intrinsic_instr *intr = pyr_instr_as_deref_access(instr);
      if (!intr)
        continue;
      pyr_deref_instr *deref = pyr_src_as_deref(intr->src[0]);
      // Chains that might also point at other memory are left as they are.
      if (!deref || deref->modes != pyr_var_function_temp)
        continue;

      if (intr->intrinsic == pyr_intrinsic_store_deref) {
        s->b.cursor = pyr_before_instr(instr);
        reg_location loc = get_deref_reg_location(s, deref);
        // A constant index outside the register, such as 5 into 4 elements, drops the store;
        // dynamic offsets have base 0 and pass this test.
        if (loc.base >= 0 && loc.base < int64_t(loc.elems)) {
          pyr_def *value = intr->src[1].def;
          uint32_t mask = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_WRITE_MASK));
          // A zero mask is taken to mean that all components are written.
          if (!mask)
            mask = pyr_component_mask(value->num_components);
          if (loc.indirect)
            _pyr_build_store_reg_indirect(&s->b, value, loc.reg, loc.indirect,
                                          {.base = int32_t(loc.base), .write_mask = mask});
          else
            _pyr_build_store_reg(&s->b, value, loc.reg, {.base = int32_t(loc.base), .write_mask = mask});
        }
      } else {
        s->b.cursor = pyr_after_instr(instr);
        reg_location loc = get_deref_reg_location(s, deref);
        // Size and bit width come from the declaration rather than the load, so booleans are read
        // at the width they were stored with.
        pyr_intrinsic_instr *decl = pyr_instr_as_intrinsic(pyr_def_instr(loc.reg));
        unsigned n = unsigned(pyr_intrinsic_get(decl, PYR_INTRINSIC_NUM_COMPONENTS));
        unsigned bits = unsigned(pyr_intrinsic_get(decl, PYR_INTRINSIC_BIT_SIZE));
        pyr_def *value;
        if (loc.base >= 0 && loc.base < int64_t(loc.elems)) {
          value = loc.indirect
                      ? _pyr_build_load_reg_indirect(&s->b, n, bits, loc.reg, loc.indirect, {.base = int32_t(loc.base)})
                      : _pyr_build_load_reg(&s->b, n, bits, loc.reg, {.base = int32_t(loc.base)});
        } else {
          // A load from a constant index out of range yields zero, since there is no element to
          // read.
          value = pyr_imm_zero(&s->b, n, bits);
        }
        // Uses have to move to the new value before the load is removed below.
        pyr_def_rewrite_uses(&intr->def, value);
      }
      pyr_instr_remove_v(instr);
      progress = true;
    }
  }
  pyr_progress(progress, impl,
               pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca);
  _zuna_hash_table_destroy(s->regs, nullptr);
  return progress;
}

} // namespace

bool pyr_lower_locals_to_regs(pyr_shader *shader, uint8_t bool_bit_size)
{
  bool progress = false;
  pyr_foreach_function_impl(impl, shader) progress |= lower_impl(impl, bool_bit_size);
  return progress;
}
