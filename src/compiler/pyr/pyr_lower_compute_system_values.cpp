// Compute ids, indices, sizes and counts derived from what the hardware and
// the driver provide.
#include "compiler/pyr/pyr_lower.h"

namespace {

// Shared by the rules through the walk's data pointer. options may be null, so rules test it
// before reading a field. lowered_once holds loads built during this call, which the rule for that
// same kind of load must not expand again.
struct State {
  const pyr_lower_compute_system_values_options *options;
  set *lowered_once;
};

// Widening fills with zeros and narrowing drops the high bits, which suits ids and counts because
// they are unsigned.
pyr_def *to_bits(pyr_builder *b, pyr_def *x, unsigned bits)
{
  return x->bit_size == bits ? x : pyr_u2uN(b, x, bits);
}

// Marks an intrinsic this call built so that the rules leave it alone.
pyr_def *once(State *st, pyr_def *def)
{
  _zuna_set_add(st->lowered_once, pyr_def_instr(def));
  return def;
}
bool is_once(State *st, pyr_instr *instr) { return _zuna_set_search(st->lowered_once, instr) != nullptr; }

// (index, 0, 0) and its permutations when all but one size is exactly 1.
pyr_def *one_dimensional(pyr_builder *b, pyr_def *index, const uint32_t s[3])
{
  pyr_def *z = pyr_imm_int(b, 0);
  pyr_def *c[3] = {z, z, z};
  // The index goes to the one axis that may differ from 1: sizes {1, 8, 1} with index 5 give (0,
  // 5, 0). A size of 0, used for an unknown count, fails these tests.
  if (s[0] == 1 && s[1] == 1)
    c[2] = index;
  else if (s[0] == 1 && s[2] == 1)
    c[1] = index;
  else if (s[1] == 1 && s[2] == 1)
    c[0] = index;
  else
    return nullptr;
  return pyr_vec(b, c, 3);
}

bool fixed_size(pyr_builder *b) { return !b->shader->info.workgroup_size_variable; }

// Splits the linear index with x varying fastest. In a 4x2x3 group, index 13 gives x = 13 % 4 = 1,
// y = 13 / 4 % 2 = 1 and z = 13 / 8 = 1.
pyr_def *local_id_from_index(pyr_builder *b, State *st, unsigned bits)
{
  // Marked because the rule that builds the index from the id may be enabled too; unmarked, the
  // two would keep expanding each other's loads.
  pyr_def *index = once(st, _pyr_build_load_local_invocation_index(b));
  if (fixed_size(b)) {
    const uint16_t *w = b->shader->info.workgroup_size;
    const uint32_t s[3] = {w[0], w[1], w[2]};
    if (pyr_def *r = one_dimensional(b, index, s))
      return r;
  }
  pyr_def *size = _pyr_build_load_workgroup_size(b);
  pyr_def *sx = pyr_channel(b, size, 0), *sy = pyr_channel(b, size, 1);
  pyr_def *c[3] = {pyr_umod(b, index, sx), pyr_umod(b, pyr_udiv(b, index, sx), sy),
                   pyr_udiv(b, index, pyr_imul(b, sx, sy))};
  return to_bits(b, pyr_vec(b, c, 3), bits);
}

// Renumbers x and y within a z slice so that four consecutive linear ids form a 2x2 quad. With W =
// 8, (5, 0) is quad 1, lane 1 and becomes (3, 0), while (6, 0) is lane 2 and becomes (2, 1).
pyr_def *quad_retile(pyr_builder *b, State *st)
{
  pyr_def *ids = once(st, _pyr_build_load_local_invocation_id(b));
  pyr_def *x = pyr_channel(b, ids, 0), *y = pyr_channel(b, ids, 1), *z = pyr_channel(b, ids, 2);
  const unsigned W = b->shader->info.workgroup_size[0];
  pyr_def *quad, *lane, *qx, *qy;
  // W & (W - 1) is zero for powers of two but also for 0, hence the separate test. Other widths,
  // and those known only at run time, need real divisions.
  if (!fixed_size(b) || W == 0 || (W & (W - 1))) {
    pyr_def *w = fixed_size(b) ? pyr_imm_int(b, int32_t(W)) : pyr_channel(b, _pyr_build_load_workgroup_size(b), 0);
    pyr_def *linear = pyr_iadd(b, x, pyr_imul(b, y, w));
    quad = pyr_ushr_imm(b, linear, 2);
    lane = pyr_iand_imm(b, linear, 3);
    // Quads are two columns wide, so a row holds w / 2 of them.
    pyr_def *half = pyr_ushr_imm(b, w, 1);
    qx = pyr_umod(b, quad, half);
    qy = pyr_udiv(b, quad, half);
  } else {
    const unsigned log = unsigned(__builtin_ctz(W));
    // OR can replace the addition because x is below W and shares no bits with y << log.
    pyr_def *linear = pyr_ior(b, x, pyr_ishl_imm(b, y, log));
    quad = pyr_ushr_imm(b, linear, 2);
    lane = pyr_iand_imm(b, linear, 3);
    qx = pyr_iand_imm(b, quad, W / 2 - 1);
    qy = pyr_ushr_imm(b, quad, log - 1);
  }
  pyr_def *c[3] = {pyr_ior(b, pyr_ishl_imm(b, qx, 1), pyr_iand_imm(b, lane, 1)),
                   pyr_ior(b, pyr_ishl_imm(b, qy, 1), pyr_ushr_imm(b, lane, 1)), z};
  return pyr_vec(b, c, 3);
}

pyr_def *lower_local_id(pyr_builder *b, State *st, pyr_intrinsic_instr *intr)
{
  const pyr_compiler_options *o = b->shader->options;
  const auto *opt = st->options;
  // An id this call built falls through to the zeroing below.
  const bool built_here = is_once(st, &intr->instr);
  // Tested before the quad shuffle, so that one applies only when ids are not derived from the
  // index.
  if (!built_here && ((o && (o->local_id_from_local_index & 1)) || (opt && opt->local_id_from_index)))
    return local_id_from_index(b, st, intr->def.bit_size);
  if (!built_here && opt && opt->quad_derivative_id_shuffle && b->shader->info.derivative_group == 1)
    return quad_retile(b, st);

  const uint16_t *w = b->shader->info.workgroup_size;
  if (!fixed_size(b) || (w[0] != 1 && w[1] != 1 && w[2] != 1))
    return nullptr;
  pyr_def *c[3];
  // An id along an axis of size 1 can only be 0: size {8, 1, 1} gives (id.x, 0, 0). The other
  // channels still read the original load.
  for (unsigned i = 0; i < 3; i++)
    c[i] = w[i] == 1 ? pyr_imm_intN_t(b, 0, intr->def.bit_size) : pyr_channel(b, &intr->def, i);
  return pyr_vec(b, c, 3);
}

pyr_def *workgroup_id_from_index(pyr_builder *b, const pyr_lower_compute_system_values_options *opt,
                                 unsigned bits)
{
  pyr_def *index = _pyr_build_load_workgroup_index(b);
  if (pyr_def *r = one_dimensional(b, index, opt->known_num_workgroups))
    return r;
  pyr_def *counts = _pyr_build_load_num_workgroups(b, 32);
  const uint32_t *k = opt->known_num_workgroups;
  // A known count of 0 means the value must be read at run time.
  pyr_def *sx = k[0] ? pyr_imm_int(b, int32_t(k[0])) : pyr_channel(b, counts, 0);
  pyr_def *sy = k[1] ? pyr_imm_int(b, int32_t(k[1])) : pyr_channel(b, counts, 1);
  // Emits at the builder's current position, so the caller decides which branch holds the
  // divisions. Remainders come from multiply and subtract: index 13 with sx = 4 and sy = 2 gives z
  // = 1, then y = (13 - 8) / 4 = 1 and x = 13 - (8 + 4) = 1.
  auto divide = [&]() {
    pyr_def *xy = pyr_imul(b, sx, sy);
    pyr_def *z = pyr_udiv(b, index, xy);
    pyr_def *zxy = pyr_imul(b, z, xy);
    pyr_def *y = pyr_udiv(b, pyr_isub(b, index, zxy), sx);
    pyr_def *x = pyr_isub(b, index, pyr_iadd(b, zxy, pyr_imul(b, y, sx)));
    pyr_def *c[3] = {x, y, z};
    return to_bits(b, pyr_vec(b, c, 3), bits);
  };
  if (!opt->workgroup_id_1d_shortcut)
    return divide();
  pyr_def *sz = pyr_channel(b, counts, 2);
  // One comparison tests that both counts are 1. A sum of 2 could also be 0 + 2, but a dispatch
  // with a zero count runs no invocations.
  struct pyr_if *nif = pyr_push_if(b, pyr_ieq(b, pyr_iadd(b, sy, sz), pyr_imm_int(b, 2)));
  // Flattening would compute the divisions on both paths and defeat the shortcut.
  nif->control = pyr_selection_control_dont_flatten;
  pyr_def *zero = pyr_imm_int(b, 0);
  pyr_def *c[3] = {index, zero, zero};
  pyr_def *then_v = to_bits(b, pyr_vec(b, c, 3), bits);
  pyr_push_else(b, nif);
  pyr_def *else_v = divide();
  pyr_pop_if(b, nif);
  return pyr_if_phi(b, then_v, else_v);
}

bool is_intrinsic(const pyr_instr *instr, const void *) { return instr->type == pyr_instr_type_intrinsic; }

pyr_def *lower(pyr_builder *b, pyr_instr *instr, void *data)
{
  State *st = (State *)data;
  const auto *opt = st->options;
  const pyr_compiler_options *o = b->shader->options;
  pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
  // Must precede the read of def below, which has meaning only for intrinsics with a result.
  if (!pyr_intrinsic_infos[intr->intrinsic].has_dest)
    return nullptr;
  const unsigned B = intr->def.bit_size;
  const bool has_hw_gid = o && (o->has_global_invocation_id & 1);

  switch (intr->intrinsic) {
  case pyr_intrinsic_load_base_global_invocation_id:
    return opt && !opt->base_global_id_present ? pyr_imm_zero(b, 3, B) : nullptr;
  case pyr_intrinsic_load_base_workgroup_id:
    return opt && !opt->base_workgroup_id_present ? pyr_imm_zero(b, 3, B) : nullptr;
  case pyr_intrinsic_load_global_invocation_id: {
    if (!has_hw_gid) {
      // Operands are brought to B bits before the multiplication so that a 64-bit id does not wrap
      // at 32 bits. Group 3, base 2, size 8 and local id 5 give (3 + 2) * 8 + 5 = 45.
      pyr_def *wg = pyr_iadd(b, to_bits(b, _pyr_build_load_workgroup_id(b, 32), B),
                             _pyr_build_load_base_workgroup_id(b, B));
      pyr_def *size = to_bits(b, _pyr_build_load_workgroup_size(b), B);
      pyr_def *local = to_bits(b, _pyr_build_load_local_invocation_id(b), B);
      return pyr_iadd(b, pyr_imul(b, wg, size), local);
    }
    if (opt && opt->base_workgroup_id_present && !is_once(st, instr)) {
      // The marked load skips this rule on its own visit, so the base is added once, but it can
      // still reach the 32-bit rule below.
      pyr_def *g = once(st, _pyr_build_load_global_invocation_id(b, B));
      pyr_def *size = to_bits(b, _pyr_build_load_workgroup_size(b), B);
      return pyr_iadd(b, g, pyr_imul(b, _pyr_build_load_base_workgroup_id(b, B), size));
    }
    if (opt && opt->global_id_32bit && B > 32)
      return to_bits(b, once(st, _pyr_build_load_global_invocation_id(b, 32)), B);
    return nullptr;
  }
  case pyr_intrinsic_load_global_invocation_index: {
    pyr_def *id = _pyr_build_load_global_invocation_id(b, B);
    pyr_def *size = _pyr_build_load_global_size(b, B);
    // Computes x + sx * (y + sy * z): size (8, 4, 2) and id (3, 2, 1) give 3 + 8 * (2 + 4) = 51.
    pyr_def *yz = pyr_iadd(b, pyr_channel(b, id, 1), pyr_imul(b, pyr_channel(b, size, 1), pyr_channel(b, id, 2)));
    return pyr_iadd(b, pyr_channel(b, id, 0), pyr_imul(b, pyr_channel(b, size, 0), yz));
  }
  case pyr_intrinsic_load_global_size:
    if (!opt || opt->global_size_present)
      return nullptr;
    return pyr_imul(b, to_bits(b, _pyr_build_load_workgroup_size(b), B),
                    to_bits(b, _pyr_build_load_num_workgroups(b, 32), B));
  case pyr_intrinsic_load_local_invocation_index: {
    if (is_once(st, instr) || !((o && (o->local_index_from_local_id & 1)) || (opt && opt->local_index_from_id)))
      return nullptr;
    pyr_def *id = once(st, _pyr_build_load_local_invocation_id(b));
    pyr_def *size = _pyr_build_load_workgroup_size(b);
    pyr_def *sx = pyr_channel(b, size, 0);
    pyr_def *r = pyr_iadd(b, pyr_imul(b, pyr_channel(b, id, 2), pyr_imul(b, sx, pyr_channel(b, size, 1))),
                          pyr_iadd(b, pyr_imul(b, pyr_channel(b, id, 1), sx), pyr_channel(b, id, 0)));
    return to_bits(b, r, B);
  }
  case pyr_intrinsic_load_local_invocation_id: return lower_local_id(b, st, intr);
  case pyr_intrinsic_load_num_workgroups: {
    if (!opt || !(opt->known_num_workgroups[0] | opt->known_num_workgroups[1] | opt->known_num_workgroups[2]))
      return nullptr;
    pyr_def *c[3];
    for (unsigned i = 0; i < 3; i++)
      c[i] = opt->known_num_workgroups[i] ? pyr_imm_intN_t(b, opt->known_num_workgroups[i], B)
                                          : pyr_channel(b, &intr->def, i);
    return pyr_vec(b, c, 3);
  }
  case pyr_intrinsic_load_shader_index: return pyr_imm_int(b, int32_t(b->shader->info.shader_index));
  case pyr_intrinsic_load_workgroup_id:
    if (!opt || !opt->workgroup_id_from_index)
      return nullptr;
    return workgroup_id_from_index(b, opt, B);
  case pyr_intrinsic_load_workgroup_size: {
    if (!fixed_size(b))
      return nullptr;
    const uint16_t *w = b->shader->info.workgroup_size;
    // Other rules emit workgroup size loads freely and rely on this one to turn them into
    // constants when the size is fixed.
    pyr_const_value v[3] = {pyr_const_value_for_uint(w[0], 32), pyr_const_value_for_uint(w[1], 32),
                            pyr_const_value_for_uint(w[2], 32)};
    return to_bits(b, pyr_build_imm(b, 3, 32, v), B);
  }
  default: return nullptr;
  }
}

} // namespace

bool pyr_lower_compute_system_values(pyr_shader *shader,
                                     const pyr_lower_compute_system_values_options *options)
{
  switch (shader->info.stage) {
  case ZUNA_SHADER_COMPUTE:
  case ZUNA_SHADER_TASK:
  case ZUNA_SHADER_MESH:
  case ZUNA_SHADER_KERNEL: break;
  default: return false;
  }
  // The set is keyed by instruction pointers, so it must not outlive this walk.
  State st = {options, _zuna_pointer_set_create(nullptr)};
  bool progress = pyr_shader_lower_instructions(shader, is_intrinsic, lower, &st);
  _zuna_set_destroy(st.lowered_once, nullptr);
  // Changed after the walk because quad_retile's condition tests for the old value; a second run
  // will not shuffle the ids again.
  if (options && options->quad_derivative_id_shuffle && shader->info.derivative_group == 1)
    shader->info.derivative_group = 2;
  return progress;
}
