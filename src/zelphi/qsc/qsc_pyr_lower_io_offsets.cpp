// Buffer accesses in the back end's forms: storage-buffer offsets in units of
// the access size, vector UAV loads split into scalar ones, global offsets
// pre-scaled before generation 7; and what the IR's offset folding may fold.
#include <cstdlib>

#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_deref.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_pyr.h"

namespace {

// Rewrites three kinds of buffer access in one walk over the shader. Storage-buffer accesses gain
// a last source with the offset in access-size units, reorderable vector UAV loads become one load
// per component, and below generation 7 global offsets and their bases are rescaled to the access
// size, folding into an existing constant shift where possible. The remaining functions change
// nothing: they get the compiler through `data` and answer, per intrinsic, how much offset may be
// folded. The metadata named here stays valid because these rewrites add and remove instructions
// but no blocks.
constexpr uint32_t pyr_lower_io_offsets_keep = pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca;

// Rounds down: 4 gives 31 - 29 = 2. The guard keeps 0 away from __builtin_clz, whose result is
// undefined there.
unsigned log2u(unsigned v) { return v <= 1 ? 0 : 31 - unsigned(__builtin_clz(v)); }

unsigned ssbo_size_shift(unsigned bits, unsigned gen)
{
  switch (bits) {
  case 8: return 0;
  case 16: return 1;
  // Generation 7 counts 64-bit accesses in 2-byte units, the other generations in 4-byte units.
  case 64: return gen == 7 ? 1 : 2;
  default: return 2;
  }
}

// Widths below 8, such as 1-bit booleans, are sized as 32-bit values and give 2; 64 bits give 3.
unsigned global_size_shift(unsigned bits) { return log2u((bits < 8 ? 32 : bits) / 8); }

// A copy of `old` as `op` with one more, last, source.
pyr_intrinsic_instr *clone_with_src(pyr_builder *b, pyr_intrinsic_instr *old, pyr_intrinsic_op op, pyr_def *extra)
{
  pyr_intrinsic_instr *n = pyr_intrinsic_instr_create(b->shader, op);
  const unsigned srcs = pyr_intrinsic_infos[old->intrinsic].num_srcs;
  for (unsigned i = 0; i < srcs; i++)
    n->src[i] = pyr_src_for_ssa(old->src[i].def);
  // The old sources keep their positions, so `op` must take the same sources in the same order
  // plus this one.
  n->src[srcs] = pyr_src_for_ssa(extra);
  n->num_components = old->num_components;
  const pyr_intrinsic_info &info = pyr_intrinsic_infos[old->intrinsic];
  for (unsigned k = 0; k < info.num_indices; k++) {
    const auto kind = pyr_intrinsic_index_flag(info.indices[k]);
    // Indices that `op` lacks are dropped, and those that only `op` has are left for the caller to
    // set.
    if (pyr_intrinsic_has_index(op, kind))
      pyr_intrinsic_set(n, kind, pyr_intrinsic_get(old, kind));
  }
  if (pyr_intrinsic_infos[op].has_dest)
    pyr_def_init(&n->instr, &n->def, old->def.num_components, old->def.bit_size);
  pyr_builder_instr_insert(b, &n->instr);
  if (pyr_intrinsic_infos[op].has_dest)
    pyr_def_rewrite_uses(&old->def, &n->def);
  // The old instruction may go only after its uses have moved to the new result. Callers must not
  // touch `old` after this call.
  pyr_instr_remove_v(&old->instr);
  return n;
}

// Shifts left by s (right by -s), unsigned.
pyr_def *shift_by(pyr_builder *b, pyr_def *v, int s)
{
  // A shift of zero emits nothing and hands back `v` itself. The right shift drops low bits, so an
  // offset converted to larger units has to be a multiple of them.
  if (s > 0)
    return pyr_ishl(b, v, pyr_imm_int(b, s));
  if (s < 0)
    return pyr_ushr(b, v, pyr_imm_int(b, -s));
  return v;
}

bool lower_ssbo(pyr_builder *b, pyr_intrinsic_instr *intr, const qsc_compiler *c)
{
  pyr_intrinsic_op op;
  unsigned off, bits;
  switch (intr->intrinsic) {
  case pyr_intrinsic_load_ssbo: op = pyr_intrinsic_load_ssbo_qsc, off = 1, bits = intr->def.bit_size; break;
  case pyr_intrinsic_ssbo_atomic: op = pyr_intrinsic_ssbo_atomic_qsc, off = 1, bits = intr->def.bit_size; break;
  case pyr_intrinsic_ssbo_atomic_swap:
    op = pyr_intrinsic_ssbo_atomic_swap_qsc, off = 1, bits = intr->def.bit_size;
    break;
  // A store has its value in source 0, which pushes the offset to source 2; having no result, it
  // takes its access size from that value.
  case pyr_intrinsic_store_ssbo: op = pyr_intrinsic_store_ssbo_qsc, off = 2, bits = intr->src[0].def->bit_size; break;
  default: return false;
  }
  b->cursor = pyr_before_instr(&intr->instr);
  // The incoming offset is in units of 1 << N bytes and the new one in units of 1 << h. A 32-bit
  // load with N = 0 has h = 2, so it shifts by -2 and byte offset 64 becomes 16.
  const unsigned N = unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_OFFSET_SHIFT));
  const unsigned h = ssbo_size_shift(bits, c->generation);
  pyr_def *units = shift_by(b, intr->src[off].def, int(N) - int(h));
  pyr_intrinsic_instr *n = clone_with_src(b, intr, op, units);
  // The clone copied the old shift, which describes the original offset; the index has to match
  // the source just added.
  pyr_intrinsic_set(n, PYR_INTRINSIC_OFFSET_SHIFT, h);
  return true;
}

bool split_uav_load(pyr_builder *b, pyr_intrinsic_instr *intr)
{
  // Scalar loads fail this test, so the loads built below are not split again.
  if (intr->intrinsic != pyr_intrinsic_load_uav_qsc || intr->def.num_components < 2 ||
      !(pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS) & ACCESS_CAN_REORDER))
    return false;
  // A descriptor that does not come straight from a bindless resource intrinsic leaves the load
  // whole.
  pyr_instr *desc = pyr_def_instr(intr->src[0].def);
  if (desc->type != pyr_instr_type_intrinsic ||
      pyr_instr_as_intrinsic(desc)->intrinsic != pyr_intrinsic_bindless_resource_qsc)
    return false;
  b->cursor = pyr_before_instr(&intr->instr);
  const unsigned align = unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_ALIGN_MUL));
  pyr_def *coord = intr->src[1].def;
  pyr_def *x = pyr_channel(b, coord, 0), *y = pyr_channel(b, coord, 1);
  pyr_def *comps[16];
  for (unsigned k = 0; k < intr->def.num_components; k++) {
    // Component k sits k elements further along y: a three-component load at y = 5 reads 5, 6 and
    // 7.
    pyr_def *at = pyr_vec2(b, x, pyr_iadd_imm(b, y, k));
    comps[k] = _pyr_build_load_uav_qsc(b, 1, intr->def.bit_size, intr->src[0].def, at,
                                       {.access = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS)),
                                        .align_mul = align ? align : intr->def.bit_size / 8,
                                        .align_offset = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_ALIGN_OFFSET))});
  }
  pyr_def_rewrite_uses(&intr->def, pyr_vec(b, comps, intr->def.num_components));
  pyr_instr_remove_v(&intr->instr);
  return true;
}

bool rescale_global(pyr_builder *b, pyr_intrinsic_instr *intr, const qsc_compiler *c)
{
  if (c->generation >= 7)
    return false;
  const bool store = intr->intrinsic == pyr_intrinsic_store_global_offset;
  if (!store && intr->intrinsic != pyr_intrinsic_load_global_offset)
    return false;
  const unsigned P = global_size_shift(store ? intr->src[0].def->bit_size : intr->def.bit_size);
  const int shift = int(pyr_intrinsic_get(intr, PYR_INTRINSIC_OFFSET_SHIFT));
  // Positive when the offset must go to coarser units. A 32-bit access with shift 0 has P = 2 and
  // diff = 2, so offset 16 becomes 4 and a base of 16 becomes 4 too.
  const int diff = int(P) - shift;
  // An access already in its own units is left alone, so running the pass again changes nothing.
  if (!diff)
    return false;
  // The offset follows the address, and in a store the value comes before both.
  pyr_src *off = &intr->src[store ? 2 : 1];
  b->cursor = pyr_before_instr(&intr->instr);
  // Folding first turns (x << 2) >> 2 into a single shift of x by 0; the plain shift is used where
  // the offset is no constant shift or the sum is out of reach.
  pyr_def *scaled = qsc_pyr_try_propagate_bit_shift(b, off->def, -diff);
  if (!scaled)
    scaled = shift_by(b, off->def, -diff);
  pyr_src_rewrite(off, scaled);
  pyr_intrinsic_set(intr, PYR_INTRINSIC_OFFSET_SHIFT, P);
  const int32_t base = int32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_BASE));
  // The base must move with the offset, or the two would be added in different units. The right
  // shift keeps a negative base negative, and the left shift goes through unsigned to avoid signed
  // overflow.
  pyr_intrinsic_set(intr, PYR_INTRINSIC_BASE, uint32_t(diff > 0 ? base >> diff : int32_t(uint32_t(base) << -diff)));
  return true;
}

bool lower_io_offsets_instr(pyr_builder *b, pyr_intrinsic_instr *intr, void *data)
{
  const qsc_compiler *c = (const qsc_compiler *)data;
  // The chain must stop at the first success, since the first two rewrites remove `intr` and a
  // later call would read a dead instruction.
  return lower_ssbo(b, intr, c) || split_uav_load(b, intr) || rescale_global(b, intr, c);
}

} // namespace

bool qsc_pyr_lower_io_offsets(pyr_shader *shader, const qsc_compiler *compiler)
{
  return pyr_shader_intrinsics_pass(shader, lower_io_offsets_instr, pyr_lower_io_offsets_keep, (void *)compiler);
}

// `shift` is positive to the left and negative to the right. A null result means that nothing was
// emitted; otherwise the new shift goes in at the builder's cursor.
pyr_def *qsc_pyr_try_propagate_bit_shift(pyr_builder *b, pyr_def *offset, int shift)
{
  pyr_instr *instr = pyr_def_instr(offset);
  if (instr->type != pyr_instr_type_alu)
    return nullptr;
  pyr_alu_instr *alu = pyr_instr_as_alu(instr);
  int direction;
  switch (alu->op) {
  case pyr_op_ishl: direction = 1; break;
  case pyr_op_ishr:
  case pyr_op_ushr: direction = -1; break;
  default: return nullptr;
  }
  if (!pyr_src_is_const(alu->src[1].src))
    return nullptr;
  // check_and_propagate_bit_shift32: the shift amount must stay on its side
  // of zero and within a 32-bit shift.
  const int64_t c =
      pyr_const_value_as_int(pyr_src_as_const_value(alu->src[1].src)[alu->src[1].swizzle[0]], alu->src[1].src.def->bit_size);
  // Right shifts count as negative. x << 3 with shift -2 goes from 3 to 1 and passes; x >> 1 with
  // shift 2 goes from -1 to 1, the product is negative and the fold is refused.
  const int64_t current = direction * c, now = current + shift;
  if (current * now < 0 || now < -31 || now > 31)
    return nullptr;
  // The instruction keeps its opcode, so the amount stays positive: it grows when both shifts go
  // the same way and shrinks otherwise. x >> 1 with shift -2 becomes x >> 3.
  const int64_t amount = int64_t(shift) * direction >= 0 ? c + std::abs(shift) : c - std::abs(shift);
  pyr_def *src = pyr_channel(b, alu->src[0].src.def, alu->src[0].swizzle[0]);
  return pyr_build_alu2(b, alu->op, src, pyr_imm_int(b, int32_t(amount)));
}

uint32_t qsc_pyr_max_imm_offset(pyr_intrinsic_instr *intr, const void *data)
{
  const qsc_compiler *c = (const qsc_compiler *)data;
  // Without device information the immediate form counts as unsupported, and the storage-buffer
  // limits below become 0.
  const bool imm_offsets = c->device_info && c->device_info->has_ssbo_imm_offsets;
  switch (intr->intrinsic) {
  case pyr_intrinsic_load_global_offset:
  case pyr_intrinsic_store_global_offset: return c->generation < 7 ? 3 : 255;
  case pyr_intrinsic_load_ssbo_qsc: {
    if (!imm_offsets)
      return 0;
    const bool reorder = pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS) & ACCESS_CAN_REORDER;
    // The larger range needs a reorderable load that is not an 8-bit one with 8-bit storage
    // enabled; other loads share the limit of stores.
    return !reorder || (c->create_info.storage_8bit && intr->def.bit_size == 8) ? 127 : 255;
  }
  case pyr_intrinsic_store_ssbo_qsc: return imm_offsets ? 127 : 0;
  default: return 0;
  }
}

bool qsc_pyr_allow_base_offset_wrap(pyr_intrinsic_instr *intr, const void *)
{
  // Global accesses refuse a base plus offset that may wrap; other intrinsics accept it.
  return intr->intrinsic != pyr_intrinsic_load_global_offset && intr->intrinsic != pyr_intrinsic_store_global_offset;
}

unsigned qsc_pyr_max_offset_shift(pyr_intrinsic_instr *intr, const void *data)
{
  const qsc_compiler *c = (const qsc_compiler *)data;
  pyr_deref_instr *deref = pyr_src_as_deref(intr->src[0]);
  if (!deref)
    return 0;
  if (deref->modes & pyr_var_mem_ssbo)
    return 2;
  if ((deref->modes & pyr_var_mem_global) && c->generation < 7)
    return intr->intrinsic == pyr_intrinsic_deref_atomic || intr->intrinsic == pyr_intrinsic_deref_atomic_swap ? 0 : 2;
  return 0;
}
