// Source roles of the IO and memory intrinsics and the offset arithmetic
// under offset_shift.
#include <bit>

#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_io.h"

namespace {

// Looks up which source of an IO or memory intrinsic plays which role, and moves an intrinsic's
// offset by a constant. The role getters read one table indexed by op, in which a negative number
// means the op lacks that source; the pointer forms turn that into null here. The offset half
// works in two steps: pyr_io_offset_iadd builds the new offset and reports the shift it needs,
// then pyr_set_io_offset writes offset, base and shift back together. The steps belong together,
// since the new offset alone may not fit the intrinsic's old base and shift.
pyr_src *src_or_null(pyr_intrinsic_instr *intr, int n) { return n < 0 ? nullptr : &intr->src[n]; }

} // namespace

int pyr_get_io_offset_src_number(const pyr_intrinsic_instr *intr)
{
  return pyr_intrinsic_io_role_table[intr->intrinsic].offset;
}
int pyr_get_io_index_src_number(const pyr_intrinsic_instr *intr)
{
  return pyr_intrinsic_io_role_table[intr->intrinsic].index;
}
int pyr_get_io_data_src_number(const pyr_intrinsic_instr *intr)
{
  return pyr_intrinsic_io_role_table[intr->intrinsic].data;
}
pyr_src *pyr_get_io_offset_src(pyr_intrinsic_instr *intr)
{
  return src_or_null(intr, pyr_get_io_offset_src_number(intr));
}
pyr_src *pyr_get_io_index_src(pyr_intrinsic_instr *intr)
{
  return src_or_null(intr, pyr_get_io_index_src_number(intr));
}
pyr_src *pyr_get_io_data_src(pyr_intrinsic_instr *intr)
{
  return src_or_null(intr, pyr_get_io_data_src_number(intr));
}
pyr_src *pyr_get_io_arrayed_index_src(pyr_intrinsic_instr *intr)
{
  return src_or_null(intr, pyr_intrinsic_io_role_table[intr->intrinsic].arrayed);
}
pyr_src *pyr_get_io_uniform_offset_src(pyr_intrinsic_instr *intr)
{
  return src_or_null(intr, pyr_intrinsic_io_role_table[intr->intrinsic].uniform_offset);
}

bool pyr_is_input_load(const pyr_intrinsic_instr *intr)
{
  switch (intr->intrinsic) {
  case pyr_intrinsic_load_input:
  case pyr_intrinsic_load_input_vertex:
  case pyr_intrinsic_load_interpolated_input:
  case pyr_intrinsic_load_per_primitive_input:
  case pyr_intrinsic_load_per_vertex_input:
  case pyr_intrinsic_load_fs_input_interp_deltas: return true;
  default: return false;
  }
}

bool pyr_is_output_load(const pyr_intrinsic_instr *intr)
{
  switch (intr->intrinsic) {
  case pyr_intrinsic_load_output:
  case pyr_intrinsic_load_per_primitive_output:
  case pyr_intrinsic_load_per_vertex_output:
  case pyr_intrinsic_load_per_view_output: return true;
  default: return false;
  }
}

bool pyr_is_output_io(pyr_intrinsic_op op)
{
  switch (op) {
  case pyr_intrinsic_load_output:
  case pyr_intrinsic_load_per_primitive_output:
  case pyr_intrinsic_load_per_vertex_output:
  case pyr_intrinsic_load_per_view_output:
  case pyr_intrinsic_store_output:
  case pyr_intrinsic_store_per_primitive_output:
  case pyr_intrinsic_store_per_vertex_output:
  case pyr_intrinsic_store_per_view_output: return true;
  default: return false;
  }
}

bool pyr_is_arrayed_io(const pyr_variable *var, zuna_shader_stage stage)
{
  if (var->data.patch || !glsl_type_is_array(var->type))
    return false;
  // Tested ahead of the stage rules, so a per-view array is arrayed whatever the stage or mode.
  if (var->data.per_view)
    return true;
  // Other mesh outputs are arrayed by stage alone further down; the primitive indices must be
  // caught first because they follow their per_primitive flag.
  if (stage == ZUNA_SHADER_MESH && var->data.location == VARYING_SLOT_PRIMITIVE_INDICES)
    return var->data.per_primitive;
  if (var->data.mode == pyr_var_shader_in) {
    if (var->data.per_vertex)
      return true;
    return stage == ZUNA_SHADER_TESS_CTRL || stage == ZUNA_SHADER_TESS_EVAL ||
           stage == ZUNA_SHADER_GEOMETRY;
  }
  if (var->data.mode == pyr_var_shader_out)
    return stage == ZUNA_SHADER_TESS_CTRL || stage == ZUNA_SHADER_MESH;
  return false;
}

pyr_io_offset pyr_io_offset_iadd(pyr_builder *b, const pyr_intrinsic_instr *intr, int add)
{
  const bool has_shift = pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_OFFSET_SHIFT);
  const unsigned s = has_shift ? unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_OFFSET_SHIFT)) : 0;
  pyr_io_offset r = {nullptr, s, false};
  unsigned scale = 0; // left shift of the existing offset
  // The addend is signed: it is divided by a power of two with an
  // arithmetic shift, so that -4 bytes in units of 4 is -1.
  int32_t a = add;
  // The addend is no multiple of the unit, so the unit has to shrink. With s = 2, base = 1 and add
  // = 6, the addend becomes 6 + 4 = 10 bytes, t = 1, and the result is (offset << 1) + 5 in units
  // of 2 bytes. Adding base << s leaves the nonzero low s bits alone, so a cannot be 0 here and t
  // stays below s.
  if (has_shift && (uint32_t(a) & ((1u << s) - 1))) {
    if (pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_BASE)) {
      a = int32_t(uint32_t(a) + (uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_BASE)) << s));
      r.base_folded = true;
    }
    unsigned t = unsigned(std::countr_zero(uint32_t(a)));
    a >>= t;
    scale = s - t;
    r.shift = t;
  } else {
    a = has_shift ? a >> s : a;
  }
  const int n = pyr_get_io_offset_src_number(intr);
  pyr_def *off = intr->src[n].def;
  if (scale)
    off = pyr_ishl(b, off, pyr_imm_int(b, int32_t(scale)));
  // Cut to the offset's size; a 64-bit offset takes the addend sign-extended.
  uint64_t cut = uint64_t(int64_t(a));
  if (off->bit_size < 64)
    cut &= (uint64_t(1) << off->bit_size) - 1;
  // An addend of 0 hands back the existing def and builds no add.
  if (cut)
    off = pyr_iadd(b, off, pyr_imm_intN_t(b, cut, off->bit_size));
  r.offset = off;
  return r;
}

void pyr_set_io_offset(pyr_intrinsic_instr *intr, const pyr_io_offset &off)
{
  pyr_src_rewrite(pyr_get_io_offset_src(intr), off.offset);
  if (!pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_OFFSET_SHIFT))
    return;
  // base counts in units of the old shift, so that shift must be read before it is overwritten
  // below. Going from shift 2 to shift 0 turns a base of 3 into 12.
  const unsigned old = unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_OFFSET_SHIFT));
  if (pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_BASE)) {
    uint32_t base = off.base_folded ? 0 : uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_BASE));
    base = off.shift < old ? base << (old - off.shift) : base >> (off.shift - old);
    pyr_intrinsic_set(intr, PYR_INTRINSIC_BASE, base);
  }
  pyr_intrinsic_set(intr, PYR_INTRINSIC_OFFSET_SHIFT, off.shift);
}

// The cursor must sit where the new offset dominates the intrinsic, because the offset becomes one
// of its sources.
void pyr_add_io_offset(pyr_builder *b, pyr_intrinsic_instr *intr, int add)
{
  pyr_set_io_offset(intr, pyr_io_offset_iadd(b, intr, add));
}
