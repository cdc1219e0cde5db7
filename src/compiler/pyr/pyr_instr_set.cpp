// Instruction hashing and structural equality for common-subexpression
// elimination. Every hash step is XXH32 over a small little-endian record
// seeded with the running hash; operands whose order does not matter are
// combined by multiplication.
#include "compiler/pyr/pyr_instr_set.h"

#include <cmath>

#include "util/half_float.h"
#include "util/xxh32_small.h"

namespace {

uint32_t H(const void *data, size_t size, uint32_t seed) { return zuna_xxh32(data, size, seed); }
template <typename T> uint32_t Hv(T v, uint32_t seed) { return H(&v, sizeof(v), seed); }
uint32_t Hp(const void *p, uint32_t seed) { return Hv(uint64_t(uintptr_t(p)), seed); }

const uint64_t io_nsz_bit = uint64_t(1) << 32;

bool alu_commutative(const pyr_alu_instr *alu)
{
  return pyr_op_infos[alu->op].algebraic_properties & PYR_OP_IS_2SRC_COMMUTATIVE;
}

uint32_t hash_alu_src(uint32_t h, const pyr_alu_instr *alu, unsigned i)
{
  // pyr_ssa_alu_instr_src_components, in line: every source of every ALU
  // instruction hashed comes through here.
  const unsigned fixed = pyr_op_infos[alu->op].input_sizes[i];
  const unsigned n = fixed ? fixed : alu->def.num_components;
  for (unsigned c = 0; c < n; c++)
    h = Hv(alu->src[i].swizzle[c], h);
  return Hp(alu->src[i].src.def, h);
}

uint32_t hash_alu(const pyr_alu_instr *alu)
{
  uint8_t rec[8] = {};
  rec[0] = uint8_t(alu->no_signed_wrap | (alu->no_unsigned_wrap << 1));
  rec[1] = alu->def.num_components;
  rec[2] = alu->def.bit_size;
  uint32_t op = alu->op;
  memcpy(rec + 4, &op, 4);
  uint32_t h = H(rec, 8, 0);
  unsigned n = pyr_op_infos[alu->op].num_inputs;
  unsigned i = 0;
  if (alu_commutative(alu)) {
    h = hash_alu_src(h, alu, 0) * hash_alu_src(h, alu, 1);
    i = 2;
  }
  for (; i < n; i++)
    h = hash_alu_src(h, alu, i);
  return h;
}

uint32_t hash_deref(const pyr_deref_instr *d)
{
  struct {
    uint32_t deref_type;
    uint32_t modes;
    uint64_t type;
  } rec = {d->deref_type, d->modes, uint64_t(uintptr_t(d->type))};
  static_assert(sizeof(rec) == 16);
  uint32_t h = H(&rec, 16, 0);
  if (d->deref_type == pyr_deref_type_var)
    return Hp(d->var, h);
  h = Hp(d->parent.def, h);
  switch (d->deref_type) {
  case pyr_deref_type_array:
  case pyr_deref_type_ptr_as_array:
    h = Hp(d->arr.index.def, h);
    return Hv(uint8_t(d->arr.in_bounds), h);
  case pyr_deref_type_struct:
    return Hv(uint32_t(d->strct.index), h);
  case pyr_deref_type_cast:
    h = Hv(uint32_t(d->cast.ptr_stride), h);
    h = Hv(uint32_t(d->cast.align_mul), h);
    return Hv(uint32_t(d->cast.align_offset), h);
  default:
    return h;
  }
}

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
  uint8_t rec[24];
  uint32_t header = tex_header(t);
  memcpy(rec, &header, 4);
  memcpy(rec + 4, t->tg4_offsets, 8);
  memcpy(rec + 12, &t->texture_index, 4);
  memcpy(rec + 16, &t->sampler_index, 4);
  memcpy(rec + 20, &t->backend_flags, 4);
  uint32_t h = H(rec, 24, 0);
  for (unsigned i = 0; i < t->num_srcs; i++)
    h *= Hp(t->src[i].src.def, 0);
  return h;
}

uint32_t hash_load_const(const pyr_load_const_instr *lc)
{
  unsigned n = lc->def.num_components;
  uint32_t h = Hv(uint8_t(n), 0);
  if (lc->def.bit_size == 1) {
    for (unsigned i = 0; i < n; i++)
      h = Hv(uint8_t(lc->value[i].b), h);
    return h;
  }
  return H(lc->value, n * sizeof(pyr_const_value), h);
}

uint32_t hash_intrinsic(const pyr_intrinsic_instr *intr)
{
  const pyr_intrinsic_info *info = &pyr_intrinsic_infos[intr->intrinsic];
  uint32_t h = Hv(uint32_t(intr->intrinsic), 0);
  if (info->has_dest)
    h = Hv(uint32_t(intr->def.num_components | intr->def.bit_size << 8), h);
  uint32_t buffer[PYR_INTRINSIC_MAX_CONST_INDEX];
  h = H(normalized_intrinsic_const_indices(intr, buffer), info->num_index_slots * 4u, h);
  for (unsigned i = 0; i < info->num_srcs; i++)
    h = Hp(intr->src[i].def, h);
  return h;
}

uint32_t hash_phi(const pyr_phi_instr *phi)
{
  uint32_t h = Hp(phi->instr.block, 0);
  pyr_list_foreach(pyr_phi_src, ps, &phi->srcs)
    h *= Hp(ps->pred, Hp(ps->src.def, 0));
  return h;
}

bool alu_equal(const pyr_alu_instr *a, const pyr_alu_instr *b)
{
  if (a->op != b->op || a->no_signed_wrap != b->no_signed_wrap ||
      a->no_unsigned_wrap != b->no_unsigned_wrap ||
      a->def.num_components != b->def.num_components || a->def.bit_size != b->def.bit_size)
    return false;
  unsigned n = pyr_op_infos[a->op].num_inputs;
  unsigned i = 0;
  if (alu_commutative(a)) {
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
  uint32_t ba[PYR_INTRINSIC_MAX_CONST_INDEX], bb[PYR_INTRINSIC_MAX_CONST_INDEX];
  return !memcmp(normalized_intrinsic_const_indices(a, ba), normalized_intrinsic_const_indices(b, bb),
                 info->num_index_slots * 4u);
}

bool phi_equal(const pyr_phi_instr *a, const pyr_phi_instr *b)
{
  if (a->instr.block != b->instr.block || a->def.num_components != b->def.num_components ||
      a->def.bit_size != b->def.bit_size)
    return false;
  pyr_list_foreach(pyr_phi_src, sa, &a->srcs) {
    bool found = false;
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

uint32_t hash_instr(const void *data)
{
  const pyr_instr *instr = (const pyr_instr *)data;
  switch (instr->type) {
  case pyr_instr_type_alu:
    return hash_alu(pyr_instr_as_alu(instr));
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
  default:
    return 0;
  }
}

bool pyr_srcs_equal(pyr_src a, pyr_src b) { return a.def == b.def; }

bool pyr_alu_srcs_equal(const pyr_alu_instr *a, const pyr_alu_instr *b, unsigned src_a,
                        unsigned src_b)
{
  if (a->src[src_a].src.def != b->src[src_b].src.def)
    return false;
  unsigned n = pyr_ssa_alu_instr_src_components(a, src_a);
  for (unsigned c = 0; c < n; c++)
    if (a->src[src_a].swizzle[c] != b->src[src_b].swizzle[c])
      return false;
  return true;
}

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

pyr_instr *pyr_instr_set_add_or_rewrite(set *instr_set, pyr_instr *instr,
                                        pyr_instr_set_may_add_cb may_add, void *data,
                                        pyr_instr_set_accept_cb accept)
{
  switch (instr->type) {
  case pyr_instr_type_alu:
  case pyr_instr_type_deref:
  case pyr_instr_type_tex:
  case pyr_instr_type_load_const:
  case pyr_instr_type_phi:
    break;
  case pyr_instr_type_intrinsic: {
    pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
    if (!is_derivative(intr->intrinsic) && !pyr_intrinsic_can_reorder(intr) &&
        !(may_add && may_add(instr, data)))
      return nullptr;
    break;
  }
  default:
    return nullptr;
  }

  bool found = false;
  set_entry *entry = _zuna_set_search_or_add(instr_set, instr, &found);
  if (!found)
    return nullptr;
  pyr_instr *match = (pyr_instr *)entry->key;
  if (match == instr)
    return nullptr;
  if (accept && !accept(match, instr)) {
    entry->key = instr;
    return nullptr;
  }

  if (instr->type == pyr_instr_type_alu) {
    pyr_instr_as_alu(match)->fp_math_ctrl |= pyr_instr_as_alu(instr)->fp_math_ctrl;
  } else if (instr->type == pyr_instr_type_intrinsic) {
    pyr_intrinsic_instr *mi = pyr_instr_as_intrinsic(match);
    pyr_intrinsic_instr *ii = pyr_instr_as_intrinsic(instr);
    if (pyr_intrinsic_instr_has(ii, PYR_INTRINSIC_IO_SEMANTICS)) {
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
    return uint32_t(c1.u32 + c2.u32) == 0;
  case pyr_type_int64:
  case pyr_type_uint64:
    return c1.u64 + c2.u64 == 0;
  default:
    return false;
  }
}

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
  if (a1.negated == a2.negated || a1.def != a2.def)
    return false;
  for (unsigned c = 0; c < n; c++) {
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
