// Upper-bound simplification: scalar integer ALU instructions decided or
// shortened by the unsigned upper bounds and the known low zero bits of
// their operands.
#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/pyr/pyr_range_analysis.h"

namespace {

struct uub_state {
  pyr_shader *shader;
  const pyr_opt_uub_options *options;
  pyr_uub_array_cache *ub_cache;
  pyr_uub_array_cache *lz_cache;
  // Set where a refusal read the uses of a value.
  bool read_uses;
};

uint32_t ub(uub_state &st, pyr_scalar s) { return pyr_unsigned_upper_bound(st.shader, st.ub_cache, s); }
uint32_t lz(uub_state &st, pyr_scalar s) { return pyr_def_num_lsb_zero(st.lz_cache, s); }

pyr_scalar src_scalar(const pyr_alu_instr *alu, unsigned i)
{
  return {alu->src[i].src.def, alu->src[i].swizzle[0]};
}

bool is_add_or_xor(pyr_op op) { return op == pyr_op_iadd || op == pyr_op_ior || op == pyr_op_ixor; }

// The iadd, ior or ixor producing a scalar, or null.
pyr_alu_instr *add_like_producer(pyr_scalar s)
{
  pyr_instr *instr = pyr_def_instr(s.def);
  if (instr->type != pyr_instr_type_alu)
    return nullptr;
  pyr_alu_instr *alu = pyr_instr_as_alu(instr);
  return is_add_or_xor(alu->op) ? alu : nullptr;
}

// A one-component copy of a scalar: the value itself, a constant, or a mov.
pyr_def *mov_scalar(pyr_builder *b, pyr_scalar s)
{
  pyr_alu_src src = {};
  src.src = pyr_src_for_ssa(s.def);
  src.swizzle[0] = uint8_t(s.comp);
  return pyr_mov_alu(b, src, 1);
}

// Moves the uses of alu to the scalar and removes alu.
void replace_with_scalar(pyr_alu_instr *alu, pyr_scalar s)
{
  pyr_builder b = pyr_builder_at(pyr_after_instr(&alu->instr));
  b.constant_fold = true;
  pyr_def_rewrite_uses(&alu->def, mov_scalar(&b, s));
  pyr_instr_remove_v(&alu->instr);
}

void replace_with_const(pyr_alu_instr *alu, uint64_t value)
{
  pyr_builder b = pyr_builder_at(pyr_after_instr(&alu->instr));
  pyr_def_rewrite_uses(&alu->def, pyr_imm_intN_t(&b, value, alu->def.bit_size));
  pyr_instr_remove_v(&alu->instr);
}

void read_scalar(pyr_alu_instr *alu, unsigned i, pyr_scalar s)
{
  pyr_src_rewrite(&alu->src[i].src, s.def);
  alu->src[i].swizzle[0] = uint8_t(s.comp);
}

// The index of the constant operand of a two-source op (the second when
// both are), or false when neither is.
bool const_operand(const pyr_alu_instr *alu, unsigned *ci)
{
  for (unsigned i : {1u, 0u}) {
    if (pyr_src_is_const(alu->src[i].src)) {
      *ci = i;
      return true;
    }
  }
  return false;
}

bool is_negative(pyr_scalar c)
{
  const pyr_load_const_instr *lc = pyr_instr_as_load_const(pyr_def_instr(c.def));
  return pyr_const_value_as_int(lc->value[c.comp], c.def->bit_size) < 0;
}

bool sign_bit_set(uint32_t bound, unsigned bit_size) { return (bound >> (bit_size - 1)) & 1; }

// Whether every use of def is an iand with a constant operand, looking
// through the first iadd/ior/ixor user.
bool only_used_by_iand_const(const pyr_def *def, unsigned depth)
{
  pyr_foreach_use_including_if(src, def) {
    pyr_instr *user = pyr_src_parent_instr(src);
    if (!user || user->type != pyr_instr_type_alu)
      return false;
    pyr_alu_instr *alu = pyr_instr_as_alu(user);
    if (alu->op == pyr_op_iand) {
      if (!pyr_src_is_const(alu->src[0].src) && !pyr_src_is_const(alu->src[1].src))
        return false;
      continue;
    }
    if (is_add_or_xor(alu->op))
      return depth + 1 < 2 && only_used_by_iand_const(&alu->def, depth + 1);
    return false;
  }
  return true;
}

// The shift reads the term of an addition the shift does not drop.
bool opt_shift(uub_state &st, pyr_alu_instr *alu)
{
  if (pyr_src_is_const(alu->src[0].src) || !pyr_src_is_const(alu->src[1].src))
    return false;
  pyr_alu_instr *add = add_like_producer(src_scalar(alu, 0));
  if (!add)
    return false;
  unsigned comp = alu->src[0].swizzle[0];
  pyr_scalar x = pyr_alu_src_scalar(add, 0, comp), y = pyr_alu_src_scalar(add, 1, comp);
  unsigned c = unsigned(pyr_scalar_as_uint(src_scalar(alu, 1)) % alu->def.bit_size);
  bool need_lz = add->op == pyr_op_iadd;
  if ((ub(st, x) >> c) == 0 && (!need_lz || lz(st, y) >= c)) {
    read_scalar(alu, 0, y);
    return true;
  }
  if ((ub(st, y) >> c) == 0 && (!need_lz || lz(st, x) >= c)) {
    read_scalar(alu, 0, x);
    return true;
  }
  return false;
}

bool opt_iand(uub_state &st, pyr_alu_instr *alu)
{
  unsigned ci;
  if (!const_operand(alu, &ci))
    return false;
  unsigned vi = 1 - ci;
  uint32_t m = uint32_t(pyr_scalar_as_uint(src_scalar(alu, ci)));
  pyr_scalar v = src_scalar(alu, vi);
  if (m & 1) {
    uint32_t run = ~m ? (m & ~(m + 1)) : ~0u; // the lowest run of ones
    if (ub(st, v) <= run) {
      replace_with_scalar(alu, v);
      return true;
    }
  }
  pyr_alu_instr *add = add_like_producer(v);
  if (!add)
    return false;
  unsigned w = m ? 32 - __builtin_clz(m) : 0;
  pyr_scalar x = pyr_alu_src_scalar(add, 0, v.comp), y = pyr_alu_src_scalar(add, 1, v.comp);
  if (lz(st, x) >= w) {
    read_scalar(alu, vi, y);
    return true;
  }
  if (lz(st, y) >= w) {
    read_scalar(alu, vi, x);
    return true;
  }
  if (!only_used_by_iand_const(v.def, 0)) {
    st.read_uses = true;
    return false;
  }
  // Drop the terms of the operands' own additions that the mask cannot see.
  pyr_scalar terms[2] = {x, y};
  bool changed = false;
  for (pyr_scalar &t : terms) {
    pyr_alu_instr *inner = add_like_producer(t);
    if (!inner)
      continue;
    pyr_scalar p = pyr_alu_src_scalar(inner, 0, t.comp), q = pyr_alu_src_scalar(inner, 1, t.comp);
    if (lz(st, p) >= w)
      t = q;
    else if (lz(st, q) >= w)
      t = p;
    else
      continue;
    changed = true;
  }
  if (!changed)
    return false;
  pyr_builder b = pyr_builder_at(pyr_before_instr(&alu->instr));
  pyr_def *nx = mov_scalar(&b, terms[0]), *ny = mov_scalar(&b, terms[1]);
  pyr_def *nv = pyr_build_alu2(&b, add->op, nx, ny);
  read_scalar(alu, vi, {nv, 0});
  return true;
}

// A two-source op of a constant and a bounded operand.
struct bounded_operand {
  pyr_scalar x, c;
  unsigned const_index;
  uint32_t bound; // of x
};

bool split_operands(uub_state &st, const pyr_alu_instr *alu, bounded_operand *o)
{
  if (!const_operand(alu, &o->const_index))
    return false;
  o->x = src_scalar(alu, 1 - o->const_index);
  o->c = src_scalar(alu, o->const_index);
  o->bound = ub(st, o->x);
  return true;
}

// For the signed forms: whether x's bound leaves its sign open (nothing is
// known), makes x non-negative against a negative constant, or lets the
// unsigned test decide.
enum class signed_case { unknown, negative_constant, as_unsigned };
signed_case classify_signed(const bounded_operand &o)
{
  if (sign_bit_set(o.bound, o.x.def->bit_size))
    return signed_case::unknown;
  return is_negative(o.c) ? signed_case::negative_constant : signed_case::as_unsigned;
}

bool opt_compare(uub_state &st, pyr_alu_instr *alu)
{
  bounded_operand o;
  if (alu->src[0].src.def->bit_size > 32 || !split_operands(st, alu, &o))
    return false;
  // As "x < c" (less) or "x >= c" with the constant on either side; with x
  // known below c, x < c and c >= x hold, x >= c and c < x do not.
  bool less = alu->op == pyr_op_ult || alu->op == pyr_op_ilt;
  bool when_below = less == (o.const_index == 1);
  if (alu->op == pyr_op_ilt || alu->op == pyr_op_ige) {
    signed_case sc = classify_signed(o);
    if (sc == signed_case::unknown)
      return false;
    if (sc == signed_case::negative_constant) {
      // x >= c and c < x hold for every non-negative x.
      replace_with_const(alu, !when_below);
      return true;
    }
  }
  if (uint64_t(o.bound) >= pyr_scalar_as_uint(o.c))
    return false;
  replace_with_const(alu, when_below);
  return true;
}

bool opt_minmax(uub_state &st, pyr_alu_instr *alu)
{
  bounded_operand o;
  if (!split_operands(st, alu, &o))
    return false;
  bool is_max = alu->op == pyr_op_imax || alu->op == pyr_op_umax;
  if (alu->op == pyr_op_imin || alu->op == pyr_op_imax) {
    signed_case sc = classify_signed(o);
    if (sc == signed_case::unknown)
      return false;
    if (sc == signed_case::negative_constant) {
      replace_with_scalar(alu, is_max ? o.x : o.c);
      return true;
    }
  }
  if (pyr_scalar_as_uint(o.c) < o.bound)
    return false;
  replace_with_scalar(alu, is_max ? o.c : o.x);
  return true;
}

bool try_replace_imul(uub_state &st, pyr_alu_instr *alu)
{
  const pyr_compiler_options *o = st.shader->options;
  if (!st.options || !st.options->allow_narrow_imul || alu->def.bit_size != 32 || !o)
    return false;
  uint32_t a = ub(st, src_scalar(alu, 0)), b = ub(st, src_scalar(alu, 1));
  uint32_t bound = std::max(a, b);
  bool relaxed = o->mul24_relaxed_supported;
  pyr_op op;
  if (o->umul_16x16_supported && bound <= 0xffff)
    op = pyr_op_umul_16x16;
  else if ((o->umul24_supported || relaxed) && bound <= 0xffffff)
    op = relaxed ? pyr_op_umul24_relaxed : pyr_op_umul24;
  else if ((o->imul24_supported || relaxed) && bound <= 0x7fffff)
    op = relaxed ? pyr_op_imul24_relaxed : pyr_op_imul24;
  else
    return false;
  pyr_alu_instr *mul = pyr_alu_instr_create(st.shader, op);
  for (unsigned i = 0; i < 2; i++) {
    mul->src[i].src = pyr_src_for_ssa(alu->src[i].src.def);
    mul->src[i].swizzle[0] = alu->src[i].swizzle[0];
  }
  pyr_builder bld = pyr_builder_at(pyr_after_instr(&alu->instr));
  pyr_def_rewrite_uses(&alu->def, pyr_builder_alu_instr_finish_and_insert(&bld, mul));
  pyr_instr_remove_v(&alu->instr);
  return true;
}

// The opcodes opt_alu has a rule for beyond a known zero.
bool has_rule(pyr_op op)
{
  switch (op) {
  case pyr_op_ishr:
  case pyr_op_ushr:
  case pyr_op_iand:
  case pyr_op_uge:
  case pyr_op_ult:
  case pyr_op_ige:
  case pyr_op_ilt:
  case pyr_op_imin:
  case pyr_op_imax:
  case pyr_op_umin:
  case pyr_op_umax:
  case pyr_op_imul: return true;
  default: return false;
  }
}

bool opt_alu(uub_state &st, pyr_alu_instr *alu)
{
  if (alu->def.num_components != 1 || alu->def.bit_size > 32)
    return false;
  if (!has_rule(alu->op)) {
    // Neither a rule nor a bound: most of a shader's float arithmetic.
    if (!pyr_alu_op_bound_modelled.op[alu->op])
      return false;
    // Only a bound of 0 acts here: a vertex shader's products of loads and
    // constants cannot have one, and are asked again on every run.
    if (pyr_alu_op_float_bound.op[alu->op] && pyr_alu_bound_nonzero_from_leaves(alu))
      return false;
  }
  unsigned n = pyr_op_infos[alu->op].num_inputs;
  bool any_variable = false;
  for (unsigned i = 0; i < n; i++)
    any_variable |= !pyr_src_is_const(alu->src[i].src);
  if (!any_variable)
    return false;
  // The analysis gives an opcode it does not model the whole range and
  // caches nothing for it: the float sums of a shader are not asked.
  uint32_t bound;
  if (pyr_alu_unsigned_upper_bound(st.shader, st.ub_cache, alu, &bound) && bound == 0) {
    replace_with_const(alu, 0);
    return true;
  }
  switch (alu->op) {
  case pyr_op_ishr:
  case pyr_op_ushr:
    return opt_shift(st, alu);
  case pyr_op_iand:
    return opt_iand(st, alu);
  case pyr_op_uge:
  case pyr_op_ult:
  case pyr_op_ige:
  case pyr_op_ilt:
    return opt_compare(st, alu);
  case pyr_op_imin:
  case pyr_op_imax:
  case pyr_op_umin:
  case pyr_op_umax:
    return opt_minmax(st, alu);
  case pyr_op_imul:
    return try_replace_imul(st, alu);
  default:
    return false;
  }
}

} // namespace

bool pyr_opt_uub(pyr_shader *shader, const pyr_opt_uub_options *options, bool *removal_may_help)
{
  pyr_uub_array_cache ub_cache, lz_cache;
  uub_state st = {shader, options, &ub_cache, &lz_cache, false};
  bool any = false;
  // Without a cycle through a phi, a bound and a count of zero bits are
  // functions of the value's operands alone, which removing dead code or
  // merging equal values keeps; with one, what the analyses cache for the
  // cycle depends on the order of the queries.
  bool cycles = false;
  pyr_foreach_function_impl(impl, shader) {
    cycles |= !impl->structured;
    // Both caches key results by value index, which each body numbers from
    // zero: a body's entries must not answer another body's queries.
    ub_cache.clear();
    // The pass asks about most values: room for all of them at once, made
    // on the first answer kept (the bounds of float operations on loads and
    // constants are not kept, and a vertex shader's are mostly such).
    ub_cache.first_size = (size_t(impl->ssa_alloc) + 1) * 4;
    // Few values are asked about their zero bits: that array is made on the
    // first answer, with room for the whole body.
    lz_cache.clear();
    lz_cache.first_size = (size_t(impl->ssa_alloc) + 1) * 4;
    bool progress = false;
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr_safe(instr, block) {
        if (instr->type == pyr_instr_type_alu)
          progress |= opt_alu(st, pyr_instr_as_alu(instr));
        else if (instr->type == pyr_instr_type_phi)
          cycles |= pyr_phi_heads_cycle(instr);
      }
    }
    any |= pyr_progress(progress, impl, pyr_metadata_block_index | pyr_metadata_dominance |
                                            pyr_metadata_dominance_lca);
  }
  if (removal_may_help)
    *removal_may_help = cycles || st.read_uses;
  return any;
}

bool pyr_opt_uub(pyr_shader *shader, const pyr_opt_uub_options *options)
{
  return pyr_opt_uub(shader, options, nullptr);
}
