// Barycentric simplification: loads at a zero offset, at the sample's own
// position or at the current sample become the plain pixel or sample loads;
// optionally, loads at another sample become loads at that sample's offset.
#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/pyr/pyr_range_analysis.h"

namespace {

// Replaces barycentric loads with simpler ones that give the same result. The pass hands every
// intrinsic to `opt_bary`, which examines the source of the two kinds it knows, builds a
// replacement just before the old load, moves the uses over and deletes the old load. An offset is
// recognised by tracing each of its components through movs back to the sample position less one
// half. Both the source checks and the builder work on single values, so no state passes from one
// load to the next.
bool is_float_const(pyr_scalar s, float value)
{
  // Only 32-bit constants qualify, so an offset computed at another width is never recognised as
  // the sample's own.
  if (!pyr_scalar_is_const(s) || s.def->bit_size != 32)
    return false;
  return pyr_instr_as_load_const(pyr_def_instr(s.def))->value[s.comp].f32 == value;
}

bool is_sample_pos(pyr_scalar s, unsigned comp)
{
  s = pyr_scalar_chase_movs(s);
  pyr_instr *instr = pyr_def_instr(s.def);
  // The component has to match as well: an offset with x and y of the position swapped is a
  // different point.
  return instr->type == pyr_instr_type_intrinsic &&
         pyr_instr_as_intrinsic(instr)->intrinsic == pyr_intrinsic_load_sample_pos && s.comp == comp;
}

// Component `comp` of the offset is load_sample_pos.comp - 0.5.
bool is_sample_offset(pyr_def *offset, unsigned comp)
{
  pyr_scalar s = pyr_scalar_chase_movs({offset, comp});
  pyr_instr *instr = pyr_def_instr(s.def);
  if (instr->type != pyr_instr_type_alu)
    return false;
  pyr_alu_instr *alu = pyr_instr_as_alu(instr);
  pyr_scalar a = pyr_alu_src_scalar(alu, 0, s.comp), b = pyr_alu_src_scalar(alu, 1, s.comp);
  // Subtraction counts in one order only, as 0.5 - pos would be the negated offset; the addition
  // of -0.5 below is accepted either way round.
  if (alu->op == pyr_op_fsub)
    return is_sample_pos(a, comp) && is_float_const(b, 0.5f);
  if (alu->op == pyr_op_fadd)
    return (is_sample_pos(a, comp) && is_float_const(b, -0.5f)) ||
           (is_float_const(a, -0.5f) && is_sample_pos(b, comp));
  return false;
}

bool is_zero_offset(pyr_def *offset)
{
  pyr_instr *instr = pyr_def_instr(offset);
  if (instr->type != pyr_instr_type_load_const)
    return false;
  const pyr_load_const_instr *lc = pyr_instr_as_load_const(instr);
  // Compares bit patterns, not float values: -0.0 has its sign bit set and so does not count as
  // zero.
  return pyr_const_value_as_uint(lc->value[0], offset->bit_size) == 0 &&
         pyr_const_value_as_uint(lc->value[1], offset->bit_size) == 0;
}

bool is_intrinsic(pyr_def *def, pyr_intrinsic_op op)
{
  pyr_instr *instr = pyr_def_instr(def);
  return instr->type == pyr_instr_type_intrinsic && pyr_instr_as_intrinsic(instr)->intrinsic == op;
}

// Builds a two-component load with the interpolation mode and bit size of `like`, its other
// indices left zero. A null `src` stands for an intrinsic that takes no source.
pyr_def *build_bary(pyr_builder *b, pyr_intrinsic_op op, pyr_intrinsic_instr *like, pyr_def *src)
{
  uint32_t index[PYR_INTRINSIC_MAX_CONST_INDEX] = {};
  pyr_def *srcs[] = {src};
  pyr_intrinsic_set_index(op, index, PYR_INTRINSIC_INTERP_MODE,
                          pyr_intrinsic_get(like, PYR_INTRINSIC_INTERP_MODE));
  return _pyr_build_intrinsic(b, op, 2, like->def.bit_size, src ? srcs : nullptr, index);
}

bool opt_bary(pyr_intrinsic_instr *intr, bool lower_at_sample)
{
  // Building ahead of the old load makes the replacement available at every place that used it.
  pyr_builder b = pyr_builder_at(pyr_before_instr(&intr->instr));
  pyr_def *repl = nullptr;
  // Any other intrinsic leaves `src` and `repl` null and falls through to the early return.
  pyr_def *src = intr->intrinsic == pyr_intrinsic_load_barycentric_at_offset ||
                         intr->intrinsic == pyr_intrinsic_load_barycentric_at_sample
                     ? intr->src[0].def
                     : nullptr;
  if (intr->intrinsic == pyr_intrinsic_load_barycentric_at_offset) {
    // Offsets are measured from the pixel centre, so zero is the centre itself. A sample at (0.75,
    // 0.25) lies at offset (0.25, -0.25), which is its position less one half in each component.
    if (is_zero_offset(src))
      repl = build_bary(&b, pyr_intrinsic_load_barycentric_pixel, intr, nullptr);
    else if (src->num_components == 2 && is_sample_offset(src, 0) && is_sample_offset(src, 1))
      repl = build_bary(&b, pyr_intrinsic_load_barycentric_sample, intr, nullptr);
  } else if (intr->intrinsic == pyr_intrinsic_load_barycentric_at_sample) {
    if (is_intrinsic(src, pyr_intrinsic_load_sample_id)) {
      repl = build_bary(&b, pyr_intrinsic_load_barycentric_sample, intr, nullptr);
    } else if (lower_at_sample) {
      unsigned bits = intr->def.bit_size;
      const uint32_t none[PYR_INTRINSIC_MAX_CONST_INDEX] = {};
      pyr_def *pos = _pyr_build_intrinsic(&b, pyr_intrinsic_load_sample_pos_from_id, 2, bits, &src, none);
      // Sample positions count from the pixel's corner but offsets from its centre, hence the half
      // taken off. The resulting load sits before the current instruction, so this walk does not
      // visit it again.
      pyr_def *offset = pyr_fadd(&b, pos, pyr_imm_floatN_t(&b, -0.5, bits));
      repl = build_bary(&b, pyr_intrinsic_load_barycentric_at_offset, intr, offset);
    }
  }
  if (!repl)
    return false;
  // The uses have to move before the old load is removed and freed, or they would refer to a dead
  // value.
  pyr_def_rewrite_uses(&intr->def, repl);
  pyr_instr_remove_v(&intr->instr);
  pyr_instr_free(&intr->instr);
  return true;
}

} // namespace

bool pyr_opt_barycentric(pyr_shader *shader, bool lower_at_sample)
{
  bool any = false;
  pyr_foreach_function_impl(impl, shader) {
    bool progress = false;
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr_safe(instr, block) {
        if (instr->type == pyr_instr_type_intrinsic)
          progress |= opt_bary(pyr_instr_as_intrinsic(instr), lower_at_sample);
      }
    }
    // No block is added or removed, so block indices and dominance stay valid; live defs are not
    // kept because loads are replaced by new values.
    any |= pyr_progress(progress, impl, pyr_metadata_block_index | pyr_metadata_dominance |
                                            pyr_metadata_dominance_lca);
  }
  return any;
}
