// Phi precision: a 32-bit phi whose readers all convert it down to 16 bits,
// or whose incoming values are all widened from 16 bits (or exact
// constants), becomes a 16-bit phi, moving the conversions across it where
// the folding passes, which cannot see through phis, can use them.
#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_opt.h"
#include "util/half_float.h"

namespace {

// The concrete op a narrowing conversion stands for, or nop when it is none.
pyr_op narrowing_op(pyr_op op)
{
  switch (op) {
  case pyr_op_f2f16:
  case pyr_op_f2f16_rtne:
  case pyr_op_f2f16_rtz:
  case pyr_op_f2i16:
  case pyr_op_f2u16:
  case pyr_op_i2f16:
  case pyr_op_i2i16:
  case pyr_op_u2f16:
    return op;
  case pyr_op_f2fmp: return pyr_op_f2f16;
  case pyr_op_f2imp: return pyr_op_f2i16;
  case pyr_op_f2ump: return pyr_op_f2u16;
  case pyr_op_i2fmp: return pyr_op_i2f16;
  case pyr_op_i2imp: return pyr_op_i2i16;
  case pyr_op_u2fmp: return pyr_op_u2f16;
  default: return pyr_op_mov;
  }
}

bool is_widening(const pyr_alu_instr *alu)
{
  switch (alu->op) {
  case pyr_op_f2f32:
  case pyr_op_f2i32:
  case pyr_op_f2u32:
  case pyr_op_i2f32:
  case pyr_op_i2i32:
  case pyr_op_u2f32:
    return alu->src[0].src.def->bit_size < alu->def.bit_size;
  default:
    return false;
  }
}

// Where a value made from `def` goes: right after it, or after the phis of
// its block when it is a phi.
pyr_cursor after_def(pyr_def *def)
{
  pyr_instr *instr = pyr_def_instr(def);
  return instr->type == pyr_instr_type_phi ? pyr_after_phis(instr->block) : pyr_after_instr(instr);
}

pyr_phi_instr *new_phi_after(pyr_phi_instr *phi, unsigned bit_size)
{
  pyr_phi_instr *np = pyr_phi_instr_create(pyr_impl_shader(phi->instr.block->impl));
  pyr_def_init(&np->instr, &np->def, phi->def.num_components, bit_size);
  pyr_instr_insert(pyr_after_instr(&phi->instr), &np->instr);
  return np;
}

void add_phi_src(pyr_phi_instr *phi, pyr_block *pred, pyr_def *def)
{
  pyr_src_register(&pyr_phi_instr_add_src(phi, pred, def)->src);
}

pyr_def *build_convert(pyr_builder *b, pyr_op op, pyr_def *def)
{
  return pyr_build_alu(b, op, def, nullptr, nullptr, nullptr);
}

// Every reader converts the phi down with one op (medium precision and its
// concrete form count as one): the conversions move onto the sources.
bool narrow_readers(pyr_phi_instr *phi)
{
  if (pyr_def_is_unused(&phi->def))
    return false;
  pyr_op op = pyr_op_mov;
  pyr_foreach_use_including_if(src, &phi->def) {
    pyr_instr *user = pyr_src_parent_instr(src);
    if (!user || user->type != pyr_instr_type_alu)
      return false;
    pyr_op concrete = narrowing_op(pyr_instr_as_alu(user)->op);
    if (concrete == pyr_op_mov || (op != pyr_op_mov && concrete != op))
      return false;
    op = concrete;
  }
  pyr_phi_instr *np = new_phi_after(phi, 16);
  pyr_foreach_phi_src(ps, phi) {
    pyr_builder b = pyr_builder_at(after_def(ps->src.def));
    add_phi_src(np, ps->pred, build_convert(&b, op, ps->src.def));
  }
  pyr_foreach_use_including_if_safe(src, &phi->def) {
    pyr_alu_instr *conv = pyr_instr_as_alu(pyr_src_parent_instr(src));
    conv->op = pyr_op_mov;
    conv->fp_math_ctrl &= pyr_op_infos[pyr_op_mov].valid_fp_math_ctrl;
  }
  pyr_def_rewrite_uses(&phi->def, &np->def);
  return true;
}

bool const_fits_16(const pyr_load_const_instr *lc, unsigned num_components, bool is_float)
{
  for (unsigned c = 0; c < num_components; c++) {
    uint32_t v = lc->value[c].u32;
    if (is_float) {
      float f;
      memcpy(&f, &v, 4);
      float back = _zuna_half_to_float(_zuna_float_to_half(f));
      if (memcmp(&f, &back, 4) != 0)
        return false;
    } else if (int32_t(v) != int32_t(int16_t(v))) {
      return false;
    }
  }
  return true;
}

// Every incoming value is widened from one narrower size by one op (or is a
// constant that survives the trip to 16 bits): the phi takes the narrow
// values and one conversion follows it.
bool narrow_sources(pyr_phi_instr *phi)
{
  pyr_op op = pyr_op_mov;
  unsigned from_bits = 0;
  bool any_const = false;
  pyr_foreach_phi_src(ps, phi) {
    pyr_instr *instr = pyr_def_instr(ps->src.def);
    if (instr->type == pyr_instr_type_load_const) {
      any_const = true;
      continue;
    }
    if (instr->type != pyr_instr_type_alu || !is_widening(pyr_instr_as_alu(instr)))
      return false;
    pyr_alu_instr *conv = pyr_instr_as_alu(instr);
    unsigned bits = conv->src[0].src.def->bit_size;
    if (op != pyr_op_mov && (conv->op != op || bits != from_bits))
      return false;
    op = conv->op;
    from_bits = bits;
  }
  if (op == pyr_op_mov)
    return false;
  unsigned n = phi->def.num_components;
  if (any_const) {
    if (from_bits != 16 || (op != pyr_op_f2f32 && op != pyr_op_i2i32))
      return false;
    pyr_foreach_phi_src(ps, phi) {
      pyr_instr *instr = pyr_def_instr(ps->src.def);
      if (instr->type == pyr_instr_type_load_const &&
          !const_fits_16(pyr_instr_as_load_const(instr), n, op == pyr_op_f2f32))
        return false;
    }
  }
  pyr_phi_instr *np = new_phi_after(phi, from_bits);
  pyr_foreach_phi_src(ps, phi) {
    pyr_instr *instr = pyr_def_instr(ps->src.def);
    pyr_def *narrow;
    if (instr->type == pyr_instr_type_load_const) {
      pyr_builder b = pyr_builder_at(pyr_after_instr(instr));
      narrow = build_convert(&b, op == pyr_op_f2f32 ? pyr_op_f2f16 : pyr_op_i2i16, ps->src.def);
    } else {
      pyr_alu_instr *conv = pyr_instr_as_alu(instr);
      pyr_builder b = pyr_builder_at(pyr_after_instr(instr));
      narrow = pyr_mov_alu(&b, conv->src[0], n);
    }
    add_phi_src(np, ps->pred, narrow);
  }
  pyr_builder b = pyr_builder_at(pyr_after_phis(phi->instr.block));
  pyr_def_rewrite_uses(&phi->def, build_convert(&b, op, &np->def));
  return true;
}

} // namespace

bool pyr_opt_phi_precision(pyr_shader *shader)
{
  unsigned sizes = shader->info.bit_sizes_float | shader->info.bit_sizes_int;
  if (sizes && !(sizes & (8 | 16)))
    return false;
  bool any = false;
  pyr_foreach_function_impl(impl, shader) {
    bool progress = false;
    pyr_foreach_block(block, impl) {
      pyr_foreach_phi_safe(phi, block) {
        if (phi->def.bit_size != 32)
          continue;
        progress |= narrow_readers(phi) || narrow_sources(phi);
      }
    }
    any |= pyr_progress(progress, impl, pyr_metadata_block_index | pyr_metadata_dominance |
                                            pyr_metadata_dominance_lca);
  }
  return any;
}
