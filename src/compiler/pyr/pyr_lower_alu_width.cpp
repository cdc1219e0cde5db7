// Vector ALU instructions into instructions of one component, or of a
// narrower width a callback chooses; the horizontal operations (whole-vector
// comparisons, dot products, packs with split forms) are expanded.
#include <cstring>

#include "compiler/pyr/pyr_alu_lowering.h"
#include "compiler/pyr/pyr_census.h"

namespace {

struct width_data {
  pyr_vectorize_cb cb;
  const void *data;
};

struct scalar_filter {
  pyr_instr_filter_cb filter;
  const void *data;
};

uint8_t scalar_cb(const pyr_instr *instr, const void *data)
{
  const scalar_filter *f = static_cast<const scalar_filter *>(data);
  return f->filter(instr, f->data) ? 1 : 0;
}

bool inst_is_vector_alu(const pyr_instr *instr, const void *)
{
  if (instr->type != pyr_instr_type_alu)
    return false;
  const pyr_alu_instr *alu = pyr_instr_as_alu(const_cast<pyr_instr *>(instr));
  return alu->def.num_components > 1 || pyr_op_infos[alu->op].input_sizes[0] > 1;
}

// Inserts an instruction whose result has `num_components` components, as
// built (never folded).
pyr_def *insert_alu(pyr_builder *b, pyr_alu_instr *alu, unsigned num_components, unsigned bit_size,
                    uint8_t fp_math_ctrl)
{
  alu->fp_math_ctrl = fp_math_ctrl & pyr_op_infos[alu->op].valid_fp_math_ctrl;
  pyr_def_init(&alu->instr, &alu->def, num_components, bit_size);
  pyr_builder_instr_insert(b, &alu->instr);
  return &alu->def;
}

// One component of a horizontal operation: `op` on component k of each of
// the old instruction's sources.
pyr_def *component_op(pyr_builder *b, pyr_alu_instr *alu, pyr_op op, unsigned k)
{
  pyr_alu_instr *n = pyr_alu_instr_create(b->shader, op);
  for (unsigned i = 0; i < pyr_op_infos[op].num_inputs; i++) {
    pyr_alu_src_copy(&n->src[i], &alu->src[i]);
    n->src[i].swizzle[0] = alu->src[i].swizzle[k];
  }
  unsigned bit_size = pyr_alu_type_get_type_size(pyr_op_infos[op].output_type);
  if (!bit_size)
    bit_size = alu->src[0].src.def->bit_size;
  return insert_alu(b, n, 1, bit_size, alu->fp_math_ctrl);
}

// A left fold over the components (for four, descending:
// merge(merge(merge(p3, p2), p1), p0)).
pyr_def *lower_reduction(pyr_alu_instr *alu, pyr_op op, pyr_op merge, pyr_builder *b, bool descending)
{
  unsigned m = pyr_op_infos[alu->op].input_sizes[0];
  if (!m)
    return nullptr;
  pyr_def *r = nullptr;
  for (unsigned i = 0; i < m; i++) {
    unsigned k = descending ? m - 1 - i : i;
    pyr_def *p = component_op(b, alu, op, k);
    r = r ? pyr_build_alu2(b, merge, r, p) : p;
  }
  return r;
}


bool reassociable(const pyr_alu_instr *alu) { return !(alu->fp_math_ctrl & 0x38); }

// A multiply-add chain: descending when reassociable, ascending otherwise.
pyr_def *mul_add_chain(pyr_builder *b, pyr_alu_instr *alu, pyr_op mul, pyr_op fma)
{
  unsigned m = pyr_op_infos[alu->op].input_sizes[0];
  bool descending = reassociable(alu);
  pyr_def *r = nullptr;
  for (unsigned i = 0; i < m; i++) {
    unsigned k = descending ? m - 1 - i : i;
    if (!r) {
      r = component_op(b, alu, mul, k);
      continue;
    }
    pyr_alu_instr *n = pyr_alu_instr_create(b->shader, fma);
    for (unsigned s = 0; s < 2; s++) {
      pyr_alu_src_copy(&n->src[s], &alu->src[s]);
      n->src[s].swizzle[0] = alu->src[s].swizzle[k];
    }
    n->src[2].src = pyr_src_for_ssa(r);
    r = insert_alu(b, n, 1, alu->def.bit_size, b->fp_math_ctrl);
  }
  return r;
}

pyr_def *lower_fdot(pyr_alu_instr *alu, pyr_builder *b, bool bfloat)
{
  if (bfloat) {
    if (!b->shader->options || !b->shader->options->has_bfdot2_bfadd)
      return mul_add_chain(b, alu, pyr_op_bfmul, pyr_op_bffma);
    // Pairs into bfdot2_bfadd, from bfloat16 -0.0; an odd last component is
    // padded with 0 times -1.0.
    unsigned m = pyr_op_infos[alu->op].input_sizes[0];
    pyr_def *acc = pyr_imm_intN_t(b, 0x8000, 16);
    for (unsigned i = 0; i < m; i += 2) {
      pyr_alu_instr *n = pyr_alu_instr_create(b->shader, pyr_op_bfdot2_bfadd);
      if (i + 1 < m) {
        for (unsigned s = 0; s < 2; s++) {
          pyr_alu_src_copy(&n->src[s], &alu->src[s]);
          n->src[s].swizzle[0] = alu->src[s].swizzle[i];
          n->src[s].swizzle[1] = alu->src[s].swizzle[i + 1];
        }
      } else {
        pyr_def *a = pyr_vec2(b, pyr_channel(b, alu->src[0].src.def, alu->src[0].swizzle[i]),
                              pyr_imm_intN_t(b, 0, 16));
        pyr_def *c = pyr_vec2(b, pyr_channel(b, alu->src[1].src.def, alu->src[1].swizzle[i]),
                              pyr_imm_intN_t(b, 0xbf80, 16));
        n->src[0].src = pyr_src_for_ssa(a);
        n->src[1].src = pyr_src_for_ssa(c);
        n->src[0].swizzle[1] = n->src[1].swizzle[1] = 1;
      }
      n->src[2].src = pyr_src_for_ssa(acc);
      acc = insert_alu(b, n, 1, 16, b->fp_math_ctrl);
    }
    return acc;
  }
  if (pyr_has_fused_mul_add(b->shader, alu->def.bit_size))
    return mul_add_chain(b, alu, pyr_op_fmul, pyr_op_ffma_weak);
  return lower_reduction(alu, pyr_op_fmul, pyr_op_fadd, b, reassociable(alu));
}

pyr_def *lower_fdph(pyr_alu_instr *alu, pyr_builder *b)
{
  pyr_def *a = pyr_ssa_for_alu_src(b, alu, 0), *v = pyr_ssa_for_alu_src(b, alu, 1);
  pyr_def *ax = pyr_channel(b, a, 0), *ay = pyr_channel(b, a, 1), *az = pyr_channel(b, a, 2);
  pyr_def *bx = pyr_channel(b, v, 0), *by = pyr_channel(b, v, 1), *bz = pyr_channel(b, v, 2),
          *bw = pyr_channel(b, v, 3);
  bool re = reassociable(alu);
  if (pyr_has_fused_mul_add(b->shader, alu->def.bit_size)) {
    if (re)
      return pyr_ffma_weak(b, ax, bx, pyr_ffma_weak(b, ay, by, pyr_ffma_weak(b, az, bz, bw)));
    return pyr_fadd(b, pyr_ffma_weak(b, az, bz, pyr_ffma_weak(b, ay, by, pyr_fmul(b, ax, bx))), bw);
  }
  if (re)
    return pyr_fadd(b, pyr_fadd(b, pyr_fadd(b, bw, pyr_fmul(b, az, bz)), pyr_fmul(b, ay, by)), pyr_fmul(b, ax, bx));
  return pyr_fadd(b, pyr_fadd(b, pyr_fadd(b, pyr_fmul(b, ax, bx), pyr_fmul(b, ay, by)), pyr_fmul(b, az, bz)), bw);
}

// Whether every source reads inside one aligned group of `width` components.
bool alu_is_swizzled_in_bounds(const pyr_alu_instr *alu, unsigned width)
{
  const pyr_op_info &info = pyr_op_infos[alu->op];
  if (alu->def.num_components < 2)
    return true;
  for (unsigned i = 0; i < info.num_inputs; i++) {
    if (info.input_sizes[i] == 1)
      continue;
    for (unsigned c = 1; c < alu->def.num_components; c++)
      if ((alu->src[i].swizzle[0] ^ alu->src[i].swizzle[c]) & -int(width))
        return false;
  }
  return true;
}

pyr_def *default_split(pyr_builder *b, pyr_alu_instr *alu, unsigned width)
{
  unsigned n = alu->def.num_components;
  if (n == 1)
    return nullptr;
  if (width >= n) {
    if (alu_is_swizzled_in_bounds(alu, width))
      return nullptr;
    width = (n + 1) / 2;
  }
  const pyr_op_info &info = pyr_op_infos[alu->op];
  pyr_alu_instr *vec = pyr_alu_instr_create(b->shader, pyr_op_vec(n));
  for (unsigned s = 0; s < n; s += width) {
    unsigned c = n - s < width ? n - s : width;
    pyr_alu_instr *chunk = pyr_alu_instr_create(b->shader, alu->op);
    for (unsigned i = 0; i < info.num_inputs; i++) {
      // A scalar input reads its one component everywhere; a vector one its
      // chunk's, the copied swizzle standing past them.
      pyr_alu_src_copy(&chunk->src[i], &alu->src[i]);
      if (info.input_sizes[i] == 1)
        memset(chunk->src[i].swizzle, alu->src[i].swizzle[0], sizeof(chunk->src[i].swizzle));
      else
        memcpy(chunk->src[i].swizzle, alu->src[i].swizzle + s, c);
    }
    pyr_def *part = insert_alu(b, chunk, c, alu->def.bit_size, alu->fp_math_ctrl);
    for (unsigned k = 0; k < c; k++) {
      vec->src[s + k].src = pyr_src_for_ssa(part);
      vec->src[s + k].swizzle[0] = uint8_t(k);
    }
  }
  return pyr_builder_alu_instr_finish_and_insert(b, vec);
}

pyr_def *c(pyr_builder *b, pyr_def *s, unsigned i) { return pyr_channel(b, s, i); }

// Vector operations no width lowers.
bool stays_whole(pyr_op op)
{
  switch (op) {
  case pyr_op_cube_amd:
  case pyr_op_mqsad_4x8:
  case pyr_op_uadd64_32:
  case pyr_op_umad64_32:
  case pyr_op_unpack_32_2x16:
  case pyr_op_unpack_32_4x8:
  case pyr_op_unpack_64_2x32:
  case pyr_op_unpack_64_4x16:
  case pyr_op_unpack_double_2x32_dxil:
  case pyr_op_unpack_snorm_2x16:
  case pyr_op_unpack_snorm_4x8:
  case pyr_op_unpack_unorm_2x16:
  case pyr_op_unpack_unorm_4x8:
  case pyr_op_vec2:
  case pyr_op_vec3:
  case pyr_op_vec4:
  case pyr_op_vec5:
  case pyr_op_vec8:
  case pyr_op_vec16: return true;
  default: return false;
  }
}

// The vector packs with split forms; null: the instruction stays.
pyr_def *lower_pack(pyr_builder *b, pyr_alu_instr *alu, bool *handled)
{
  const pyr_compiler_options *o = b->shader->options;
  static const pyr_compiler_options none = {};
  if (!o)
    o = &none;
  *handled = true;
  if (stays_whole(alu->op))
    return nullptr;
  switch (alu->op) {
  case pyr_op_pack_32_2x16: {
    if (!o->lower_pack_32_2x16)
      return nullptr;
    pyr_def *s = pyr_ssa_for_alu_src(b, alu, 0);
    return pyr_pack_32_2x16_split(b, c(b, s, 0), c(b, s, 1));
  }
  case pyr_op_pack_64_2x32: {
    if (!o->lower_pack_64_2x32)
      return nullptr;
    pyr_def *s = pyr_ssa_for_alu_src(b, alu, 0);
    return pyr_pack_64_2x32_split(b, c(b, s, 0), c(b, s, 1));
  }
  case pyr_op_pack_64_4x16: {
    if (!o->lower_pack_64_4x16)
      return nullptr;
    pyr_def *s = pyr_ssa_for_alu_src(b, alu, 0);
    return pyr_pack_64_2x32_split(b, pyr_pack_32_2x16_split(b, c(b, s, 0), c(b, s, 1)),
                                  pyr_pack_32_2x16_split(b, c(b, s, 2), c(b, s, 3)));
  }
  case pyr_op_pack_half_2x16: {
    if (!o->lower_pack_half_2x16)
      return nullptr;
    pyr_def *s = pyr_ssa_for_alu_src(b, alu, 0);
    return pyr_pack_half_2x16_split(b, c(b, s, 0), c(b, s, 1));
  }
  case pyr_op_unpack_half_2x16: {
    if (!o->lower_unpack_half_2x16)
      return nullptr;
    pyr_def *u = pyr_unpack_32_2x16(b, pyr_ssa_for_alu_src(b, alu, 0));
    pyr_def *x = c(b, u, 0), *y = c(b, u, 1);
    if (x->bit_size != 32)
      x = pyr_f2f32(b, x);
    if (y->bit_size != 32)
      y = pyr_f2f32(b, y);
    return pyr_vec2(b, x, y);
  }
  case pyr_op_pack_uvec2_to_uint: {
    pyr_def *w = pyr_extract_u16(b, pyr_ssa_for_alu_src(b, alu, 0), pyr_imm_int(b, 0));
    return pyr_ior(b, pyr_ishl(b, c(b, w, 1), pyr_imm_int(b, 16)), c(b, w, 0));
  }
  case pyr_op_pack_uvec4_to_uint: {
    pyr_def *s = pyr_ssa_for_alu_src(b, alu, 0);
    if (o->has_pack_32_4x8)
      return pyr_pack_32_4x8(b, s->bit_size == 8 ? s : pyr_u2u8(b, s));
    pyr_def *w = pyr_extract_u8(b, s, pyr_imm_int(b, 0));
    return pyr_ior(b, pyr_ior(b, pyr_ishl(b, c(b, w, 3), pyr_imm_int(b, 24)), pyr_ishl(b, c(b, w, 2), pyr_imm_int(b, 16))),
                   pyr_ior(b, pyr_ishl(b, c(b, w, 1), pyr_imm_int(b, 8)), c(b, w, 0)));
  }
  default: *handled = false; return nullptr;
  }
}

// The per-component op and merge of a whole-vector comparison.
bool vector_compare(pyr_op op, pyr_op *per, pyr_op *merge)
{
#define CASES(name, p, m)                                                              \
  case pyr_op_##name##2:                                                               \
  case pyr_op_##name##3:                                                               \
  case pyr_op_##name##4:                                                               \
  case pyr_op_##name##8:                                                               \
  case pyr_op_##name##16:                                                              \
    *per = pyr_op_##p;                                                                 \
    *merge = pyr_op_##m;                                                               \
    return true;
  switch (op) {
    CASES(b32all_fequal, feq32, iand)
    CASES(b32all_iequal, ieq32, iand)
    CASES(b32any_fnequal, fneu32, ior)
    CASES(b32any_inequal, ine32, ior)
    CASES(ball_fequal, feq, iand)
    CASES(ball_iequal, ieq, iand)
    CASES(bany_fnequal, fneu, ior)
    CASES(bany_inequal, ine, ior)
  default: return false;
  }
#undef CASES
}

pyr_def *lower_alu_instr_width(pyr_builder *b, pyr_instr *instr, void *data)
{
  const width_data *wd = static_cast<const width_data *>(data);
  pyr_alu_instr *alu = pyr_instr_as_alu(instr);
  b->fp_math_ctrl = alu->fp_math_ctrl;
  unsigned width = wd->cb ? wd->cb(instr, wd->data) : 1;
  if (!width)
    return nullptr;

  pyr_op per, merge;
  if (vector_compare(alu->op, &per, &merge))
    return lower_reduction(alu, per, merge, b, true);
  switch (alu->op) {
  case pyr_op_fdot2:
  case pyr_op_fdot3:
  case pyr_op_fdot4:
  case pyr_op_fdot8:
  case pyr_op_fdot16: return lower_fdot(alu, b, false);
  case pyr_op_bfdot2:
  case pyr_op_bfdot3:
  case pyr_op_bfdot4:
  case pyr_op_bfdot8:
  case pyr_op_bfdot16: return lower_fdot(alu, b, true);
  case pyr_op_fdph: return lower_fdph(alu, b);
  default: break;
  }
  bool handled;
  pyr_def *r = lower_pack(b, alu, &handled);
  if (handled)
    return r;
  return default_split(b, alu, width);
}

} // namespace

bool pyr_lower_alu_width(pyr_shader *shader, pyr_vectorize_cb cb, const void *data)
{
  width_data wd = {cb, data};
  return pyr_shader_lower_instructions(shader, inst_is_vector_alu, lower_alu_instr_width, &wd);
}

bool pyr_lower_alu_to_scalar(pyr_shader *shader, pyr_instr_filter_cb filter, const void *data)
{
  scalar_filter f = {filter, data};
  return pyr_lower_alu_width(shader, filter ? scalar_cb : nullptr, &f);
}

// Only what inst_is_vector_alu takes is lowered, and of that not what stays
// whole.
bool pyr_lower_alu_to_scalar_may_act(const pyr_census &c)
{
  for (unsigned w = 0; w < pyr_census::op_words; w++) {
    for (uint64_t m = c.vector_ops[w]; m; m &= m - 1) {
      if (!stays_whole(pyr_op(w * 64 + unsigned(__builtin_ctzll(m)))))
        return true;
    }
  }
  return false;
}
