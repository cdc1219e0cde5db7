// Intrinsics of the interpreter other than memory accesses: system values, IO,
// subgroup and quad operations, barriers, calls' parameters, and the texture
// and image model.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>

#include "compiler/pyr/pyr_io.h"
#include "util/format/u_format.h"
#include "pyr_interp_internal.h"

namespace pyr_interp_detail {

// Runs intrinsics and texture instructions lane by lane under a mask of active lanes.
// exec_intrinsic offers an instruction to a chain of handlers until one returns true, and takes
// what is left in its own switch. Each lane's result has a mask of undefined components, which
// operations across lanes merge from the lanes they read. Image and texture accesses go to a given
// image when the variable has one; otherwise stores are remembered under a text key and reads of
// unwritten texels return hashes of the resource and coordinates. Registers, preamble values,
// demoted lanes and halted lanes are state that outlasts an instruction.
pyr_const_value reduction_identity(pyr_op op, unsigned bits)
{
  // A 64-bit shift by 64 is undefined in C++, so that width is handled apart. For 8 bits this
  // gives 255.
  uint64_t all = bits == 64 ? ~0ull : (1ull << bits) - 1;
  switch (op) {
  case pyr_op_iadd:
  case pyr_op_ior:
  case pyr_op_ixor:
  case pyr_op_umax: return pyr_const_value_for_uint(0, bits);
  case pyr_op_imul: return pyr_const_value_for_uint(1, bits);
  case pyr_op_iand:
  case pyr_op_umin: return pyr_const_value_for_uint(all, bits);
  // The signed limits come from the all-ones pattern. For 8 bits, all >> 1 is 127, the largest
  // value, and the next case adds 1 to get 128, the bit pattern of -128.
  case pyr_op_imin: return pyr_const_value_for_uint(all >> 1, bits);
  case pyr_op_imax: return pyr_const_value_for_uint((all >> 1) + 1, bits);
  case pyr_op_fadd: return pyr_const_value_for_float(0.0, bits);
  case pyr_op_fmul: return pyr_const_value_for_float(1.0, bits);
  case pyr_op_fmin: return pyr_const_value_for_float(INFINITY, bits);
  case pyr_op_fmax: return pyr_const_value_for_float(-INFINITY, bits);
  // An op without a case gets zero and no error, so a new reduction op needs a case here unless
  // zero leaves its operand unchanged.
  default: return pyr_const_value_for_uint(0, bits);
  }
}

namespace {

// Folds v into the running hash h. The result depends on the order of the calls, so a value that
// must be reproducible has to feed its parts in a fixed order. The arithmetic relies on unsigned
// wraparound.
uint64_t mix(uint64_t h, uint64_t v)
{
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h ^= h >> 31;
  h *= 0xbf58476d1ce4e5b9ull;
  return h ^ (h >> 29);
}

// Writes a model texel: floats in [0, 1), integers the hash bits.
void model_texel(Machine &mc, const pyr_def *dest, unsigned lane, uint64_t h, bool is_float)
{
  for (unsigned c = 0; c < dest->num_components; c++) {
    uint64_t v = mix(h, c);
    // The shift keeps the top 24 bits of the hash, as many as a 32-bit float's significand holds,
    // so the largest result, 16777215 / 16777216, is exact and does not round up to 1.
    if (is_float)
      mc.val(dest, lane)[c] = pyr_const_value_for_float(double(v >> 40) / double(1u << 24), dest->bit_size);
    else
      mc.set(dest, lane, c, v);
  }
}

// The variable at the root of a deref chain.
const pyr_variable *root_var(const pyr_def *d)
{
  // Walks from the deref towards its parents until it meets the variable. Null means that the
  // chain starts from something other than a variable; callers then find no given image.
  for (;;) {
    pyr_instr *i = pyr_def_instr(d);
    if (i->type != pyr_instr_type_deref)
      return nullptr;
    pyr_deref_instr *deref = pyr_instr_as_deref(i);
    if (deref->deref_type == pyr_deref_type_var)
      return deref->var;
    // A cast of a plain value ends the chain, since its parent is no deref to follow. A cast of
    // another deref is stepped through like an array or struct deref.
    if (deref->deref_type == pyr_deref_type_cast && pyr_def_instr(deref->parent.def)->type != pyr_instr_type_deref)
      return nullptr;
    d = deref->parent.def;
  }
}

} // namespace

// Computes a system value for lane l from its number and the workgroup and subgroup sizes. Integer
// results collect in v and are written at the end; the float cases write their result themselves
// and return.
void Machine::system_value(pyr_intrinsic_op op, unsigned l, const pyr_def *dest)
{
  // Lanes count x first, then y, then z. With a workgroup of 4x2x2, lane 13 is at x = 13 % 4 = 1,
  // y = 3 % 2 = 1, z = 13 / 8 = 1.
  uint32_t lid[3] = {l % wg_size[0], l / wg_size[0] % wg_size[1], l / (wg_size[0] * wg_size[1])};
  uint64_t v[4] = {};
  unsigned sg = l / sg_size, sgl = l % sg_size;
  // Cleared before the switch because the float cases return without reaching the common write at
  // the end.
  undef(dest, l) = 0;
  auto mask_bits = [&](auto &&pred) {
    // Subgroup masks: bit i for relative lane i, across the components.
    for (unsigned c = 0; c < dest->num_components; c++) {
      uint64_t w = 0;
      for (unsigned b = 0; b < dest->bit_size; b++) {
        unsigned i = c * dest->bit_size + b;
        // Bits past the subgroup size stay 0. In a subgroup of 8, lane 5's ge mask is 0xe0: bits
        // 5, 6 and 7 and nothing above. With 32-bit components, i = 35 is bit 3 of component 1.
        if (i < sg_size && pred(i))
          w |= 1ull << b;
      }
      v[c] = w;
    }
  };
  switch (op) {
  case pyr_intrinsic_load_local_invocation_id: v[0] = lid[0], v[1] = lid[1], v[2] = lid[2]; break;
  case pyr_intrinsic_load_local_invocation_index: v[0] = l; break;
  case pyr_intrinsic_load_workgroup_id: v[0] = wg_id[0], v[1] = wg_id[1], v[2] = wg_id[2]; break;
  case pyr_intrinsic_load_workgroup_index:
    // Workgroups are numbered x first. With counts of 4x3 in x and y, the workgroup (1, 2, 1) has
    // index 1 + 4 * (2 + 3 * 1) = 21.
    v[0] = wg_id[0] + config.workgroup_count[0] * (wg_id[1] + config.workgroup_count[1] * wg_id[2]);
    break;
  case pyr_intrinsic_load_num_workgroups:
    // A count of zero reads as one, so that the shader sees at least one workgroup in each
    // dimension.
    for (unsigned k = 0; k < 3; k++)
      v[k] = std::max<uint32_t>(1, config.workgroup_count[k]);
    break;
  case pyr_intrinsic_load_workgroup_size: v[0] = wg_size[0], v[1] = wg_size[1], v[2] = wg_size[2]; break;
  case pyr_intrinsic_load_base_workgroup_id:
  case pyr_intrinsic_load_base_global_invocation_id: break;
  case pyr_intrinsic_load_global_size:
    for (unsigned k = 0; k < 3; k++)
      v[k] = uint64_t(wg_size[k]) * std::max<uint32_t>(1, config.workgroup_count[k]);
    break;
  case pyr_intrinsic_load_global_invocation_id:
    for (unsigned k = 0; k < 3; k++)
      v[k] = uint64_t(wg_id[k]) * wg_size[k] + lid[k];
    break;
  case pyr_intrinsic_load_global_invocation_index: {
    // Kept in 64 bits, as the product of a workgroup id and size may not fit in 32. The index then
    // uses the whole dispatch's width and height as strides, not the workgroup's.
    uint64_t g[3];
    for (unsigned k = 0; k < 3; k++)
      g[k] = uint64_t(wg_id[k]) * wg_size[k] + lid[k];
    uint64_t sx = uint64_t(wg_size[0]) * config.workgroup_count[0];
    uint64_t sy = uint64_t(wg_size[1]) * config.workgroup_count[1];
    v[0] = g[0] + sx * (g[1] + sy * g[2]);
    break;
  }
  case pyr_intrinsic_load_subgroup_invocation: v[0] = sgl; break;
  case pyr_intrinsic_load_subgroup_id: v[0] = sg; break;
  // Rounds up, so a short last subgroup counts: 10 lanes in subgroups of 4 make 3.
  case pyr_intrinsic_load_num_subgroups: v[0] = (lanes + sg_size - 1) / sg_size; break;
  case pyr_intrinsic_load_subgroup_size: v[0] = sg_size; break;
  case pyr_intrinsic_load_subgroup_eq_mask: mask_bits([&](unsigned i) { return i == sgl; }); break;
  case pyr_intrinsic_load_subgroup_ge_mask: mask_bits([&](unsigned i) { return i >= sgl; }); break;
  case pyr_intrinsic_load_subgroup_gt_mask: mask_bits([&](unsigned i) { return i > sgl; }); break;
  case pyr_intrinsic_load_subgroup_le_mask: mask_bits([&](unsigned i) { return i <= sgl; }); break;
  case pyr_intrinsic_load_subgroup_lt_mask: mask_bits([&](unsigned i) { return i < sgl; }); break;
  // Each lane stands for its own vertex or primitive, numbered from zero.
  case pyr_intrinsic_load_vertex_id:
  case pyr_intrinsic_load_vertex_id_zero_base:
  case pyr_intrinsic_load_primitive_id: v[0] = l; break;
  // These stay zero for all lanes: the model has one instance, one draw, one view and one layer.
  // Sample 0 agrees with the input sample mask of 1 below.
  case pyr_intrinsic_load_instance_id:
  case pyr_intrinsic_load_base_vertex:
  case pyr_intrinsic_load_first_vertex:
  case pyr_intrinsic_load_base_instance:
  case pyr_intrinsic_load_draw_id:
  case pyr_intrinsic_load_view_index:
  case pyr_intrinsic_load_layer_id:
  case pyr_intrinsic_load_sample_id:
  case pyr_intrinsic_load_invocation_id: break;
  case pyr_intrinsic_load_sample_mask_in: v[0] = 1; break;
  case pyr_intrinsic_load_front_face: v[0] = 1; break;
  case pyr_intrinsic_load_front_face_fsign:
    val(dest, l)[0] = pyr_const_value_for_float(1.0, dest->bit_size);
    return;
  case pyr_intrinsic_load_helper_invocation:
  // An empty demoted list means that no lane has been demoted, so it must be tested before it is
  // indexed.
  case pyr_intrinsic_is_helper_invocation: v[0] = demoted.empty() ? 0 : demoted[l]; break;
  case pyr_intrinsic_load_frag_coord: {
    // Invocations form 2x2 quads in a row of quads.
    unsigned q = l / 4;
    // Pixel centres lie at .5. Lane 6 is in quad 1, with x = 2 + 0 + 0.5 = 2.5 and y = 1 + 0.5 =
    // 1.5. This layout matches the derivatives, where lanes 0 and 1 of a quad differ in x and
    // lanes 0 and 2 in y.
    double fc[4] = {q * 2 + (l & 1) + 0.5, ((l >> 1) & 1) + 0.5, 0.5, 1.0};
    for (unsigned c = 0; c < dest->num_components; c++)
      val(dest, l)[c] = pyr_const_value_for_float(fc[c], dest->bit_size);
    return;
  }
  default:
    unmodelled(std::string("system value ") +
               (op < pyr_num_intrinsics ? pyr_intrinsic_infos[op].name : "(none)"));
  }
  for (unsigned c = 0; c < dest->num_components; c++)
    set(dest, l, c, c < 4 ? v[c] : 0);
}

// Accepts intrinsics that have a result and no sources and that map to a system value. Once
// accepted, an op without a case in system_value ends as unmodelled there and does not reach the
// later handlers.
bool Machine::exec_system_value(pyr_intrinsic_instr *intr, const Mask &m)
{
  const pyr_intrinsic_info &info = pyr_intrinsic_infos[intr->intrinsic];
  if (info.num_srcs != 0 || !info.has_dest)
    return false;
  // The two ops named here are let through even when the lookup yields no system value for them.
  if (pyr_system_value_from_intrinsic(intr->intrinsic) >= SYSTEM_VALUE_MAX &&
      intr->intrinsic != pyr_intrinsic_load_workgroup_index &&
      intr->intrinsic != pyr_intrinsic_is_helper_invocation)
    return false;
  for_each_lane(m, [&](unsigned l) { system_value(intr->intrinsic, l, &intr->def); });
  return true;
}

// Subgroups are consecutive runs of sg_size lanes, and quads runs of 4. Inactive lanes neither
// contribute to a result nor receive one. Returns false for an op that is not handled here, so
// that the caller tries the next handler.
bool Machine::exec_subgroup_intrinsic(pyr_intrinsic_instr *intr, const Mask &m)
{
  const pyr_intrinsic_op op = intr->intrinsic;
  pyr_def *dest = &intr->def;
  const unsigned subgroups = (lanes + sg_size - 1) / sg_size;
  auto first_lane = [&](unsigned sg) { return sg * sg_size; };
  // The last subgroup may be short, so its end is capped at the number of lanes.
  auto end_lane = [&](unsigned sg) { return std::min(lanes, (sg + 1) * sg_size); };
  auto copy_from = [&](unsigned to, unsigned from, const pyr_src &s, bool ok) {
    // Reading a lane that does not exist or is not active gives an undefined result. The range
    // test must come before the mask test, as the lane number may lie past the last lane.
    if (!ok || from >= lanes || !m.test(from)) {
      set_all_undef(dest, to);
      return;
    }
    copy_vals(val(dest, to), val(s.def, from), dest->num_components);
    undef(dest, to) = undef(s.def, from);
  };
  // Packs one bit per relative lane across the components, with zeros past the subgroup. One
  // undefined condition makes the whole ballot undefined, not only its own bit.
  auto write_ballot = [&](unsigned l, const std::vector<bool> &bits, bool und) {
    for (unsigned c = 0; c < dest->num_components; c++) {
      uint64_t w = 0;
      for (unsigned b = 0; b < dest->bit_size; b++) {
        unsigned i = c * dest->bit_size + b;
        if (i < bits.size() && bits[i])
          w |= 1ull << b;
      }
      set(dest, l, c, w);
    }
    undef(dest, l) = und ? pyr_component_mask(dest->num_components) : 0;
  };
  // Bit i of a ballot held in lane l; bits past the last component read as 0. With 32-bit
  // components, bit 35 is bit 3 of component 1.
  auto ballot_bit = [&](const pyr_src &s, unsigned l, unsigned i) {
    unsigned bs = s.def->bit_size;
    return i / bs < s.def->num_components && ((u(s, l, i / bs) >> (i % bs)) & 1);
  };

  switch (op) {
  case pyr_intrinsic_ballot:
  case pyr_intrinsic_ballot_relaxed:
  case pyr_intrinsic_vote_any:
  case pyr_intrinsic_vote_all:
  case pyr_intrinsic_vote_ieq:
  case pyr_intrinsic_vote_feq:
  case pyr_intrinsic_elect:
  case pyr_intrinsic_read_first_invocation:
  case pyr_intrinsic_first_invocation:
  case pyr_intrinsic_last_invocation:
    // Each subgroup takes two passes: the first gathers the conditions of the active lanes, and
    // the second writes the outcome to each of them, since it is known only once all have been
    // read.
    for (unsigned sg = 0; sg < subgroups; sg++) {
      std::vector<bool> bits(sg_size, false);
      bool und = false, any = false, all = true, same = true;
      // These are absolute lane numbers, with -1 for no active lane. The first and last invocation
      // results subtract the subgroup's first lane to become relative.
      int first = -1, last = -1;
      for (unsigned l = first_lane(sg); l < end_lane(sg); l++) {
        if (!m.test(l))
          continue;
        if (first < 0)
          first = int(l);
        last = int(l);
        // These ops need only first and last, so they skip the condition below.
        // read_first_invocation takes its undefined state from the lane it copies, not from the
        // others.
        if (op == pyr_intrinsic_elect || op == pyr_intrinsic_read_first_invocation ||
            op == pyr_intrinsic_first_invocation || op == pyr_intrinsic_last_invocation)
          continue;
        const pyr_src &s = intr->src[0];
        und |= src_undef(s, l);
        if (op == pyr_intrinsic_vote_ieq || op == pyr_intrinsic_vote_feq) {
          for (unsigned c = 0; c < s.def->num_components; c++) {
            if (op == pyr_intrinsic_vote_ieq) {
              // Comparing each lane with the first active one is enough to know whether all are
              // equal.
              same &= u(s, l, c) == u(s, unsigned(first), c);
            } else {
              pyr_const_value a = val(s.def, l)[c], b = val(s.def, unsigned(first))[c], r{};
              pyr_const_value *ss[2] = {&a, &b};
              // The first active lane is also compared with itself, so a NaN there makes vote_feq
              // false even when only one lane is active.
              eval(pyr_op_feq, &r, 1, s.def->bit_size, ss);
              same &= r.b;
            }
          }
          continue;
        }
        bool b = u(s, l) != 0;
        bits[l - first_lane(sg)] = b;
        any |= b;
        all &= b;
      }
      // No lane of the subgroup is active, so there is nothing to write, and first must not be
      // used as a lane number.
      if (first < 0)
        continue;
      for (unsigned l = first_lane(sg); l < end_lane(sg); l++) {
        if (!m.test(l))
          continue;
        switch (op) {
        case pyr_intrinsic_ballot:
        case pyr_intrinsic_ballot_relaxed: write_ballot(l, bits, und); break;
        case pyr_intrinsic_vote_any: set(dest, l, 0, any), undef(dest, l) = und; break;
        case pyr_intrinsic_vote_all: set(dest, l, 0, all), undef(dest, l) = und; break;
        case pyr_intrinsic_vote_ieq:
        case pyr_intrinsic_vote_feq: set(dest, l, 0, same), undef(dest, l) = und; break;
        case pyr_intrinsic_elect: set(dest, l, 0, int(l) == first), undef(dest, l) = 0; break;
        case pyr_intrinsic_first_invocation:
          set(dest, l, 0, unsigned(first) - first_lane(sg)), undef(dest, l) = 0;
          break;
        case pyr_intrinsic_last_invocation:
          set(dest, l, 0, unsigned(last) - first_lane(sg)), undef(dest, l) = 0;
          break;
        // Only read_first_invocation gets here; its source lane is active by construction.
        default: copy_from(l, unsigned(first), intr->src[0], true); break;
        }
      }
    }
    return true;

  case pyr_intrinsic_read_invocation:
  case pyr_intrinsic_shuffle:
  case pyr_intrinsic_shuffle_xor:
  case pyr_intrinsic_shuffle_up:
  case pyr_intrinsic_shuffle_down:
  case pyr_intrinsic_quad_broadcast:
  case pyr_intrinsic_quad_swap_horizontal:
  case pyr_intrinsic_quad_swap_vertical:
  case pyr_intrinsic_quad_swap_diagonal:
  case pyr_intrinsic_quad_swizzle_amd:
  case pyr_intrinsic_rotate: {
    // Holds for each lane the absolute lane to read and whether that choice is valid. The
    // different ops only fill this table; one shared copy follows.
    std::vector<std::pair<unsigned, bool>> from(lanes);
    for_each_lane(m, [&](unsigned l) {
      unsigned base = l - l % sg_size, rel = l % sg_size;
      bool ok = true;
      int64_t t = rel;
      // These ops carry no index operand, so src[1] must not be read for them.
      const bool one_src = intr->intrinsic == pyr_intrinsic_quad_swap_horizontal ||
                           intr->intrinsic == pyr_intrinsic_quad_swap_vertical ||
                           intr->intrinsic == pyr_intrinsic_quad_swap_diagonal ||
                           intr->intrinsic == pyr_intrinsic_quad_swizzle_amd;
      uint64_t x = one_src ? 0 : u(intr->src[1], l);
      // An undefined index makes the whole result undefined, whatever lane its bits name.
      if (!one_src)
        ok = !src_undef(intr->src[1], l, 1);
      switch (op) {
      case pyr_intrinsic_read_invocation:
      case pyr_intrinsic_shuffle: t = int64_t(x); break;
      case pyr_intrinsic_shuffle_xor: t = int64_t(rel ^ x); break;
      // t is signed so that moving below the subgroup's start shows as negative: relative lane 1
      // shifted up by 3 gives -2, which the range check turns into an undefined result.
      case pyr_intrinsic_shuffle_up: t = int64_t(rel) - int64_t(x); break;
      case pyr_intrinsic_shuffle_down: t = int64_t(rel + x); break;
      case pyr_intrinsic_quad_broadcast: t = int64_t((rel & ~3u) + (x & 3)); break;
      case pyr_intrinsic_quad_swap_horizontal: t = rel ^ 1; break;
      case pyr_intrinsic_quad_swap_vertical: t = rel ^ 2; break;
      // The mask holds two bits for each lane of the quad, lowest lane first. With 0x1b, lane 0
      // reads lane 3, lane 1 reads 2, lane 2 reads 1 and lane 3 reads 0.
      case pyr_intrinsic_quad_swizzle_amd:
        // Inactive lanes read as undefined even with fetch_inactive.
        t = int64_t((rel & ~3u) + ((pyr_intrinsic_get(intr, PYR_INTRINSIC_SWIZZLE_MASK) >> (2 * (rel & 3))) & 3));
        break;
      case pyr_intrinsic_rotate: {
        uint64_t cs = pyr_intrinsic_get(intr, PYR_INTRINSIC_CLUSTER_SIZE);
        // A cluster size of 0, or one above the subgroup size, means the whole subgroup. With
        // clusters of 4, relative lane 6 rotated by 3 reads 4 + (2 + 3) % 4 = 5.
        if (!cs || cs > sg_size)
          cs = sg_size;
        t = int64_t((rel - rel % cs) + (rel % cs + x) % cs);
        break;
      }
      default: t = rel ^ 3; break;
      }
      // Checks against the full subgroup size. In a short last subgroup the target may still lie
      // past the last lane, which copy_from catches.
      ok &= t >= 0 && t < int64_t(sg_size);
      from[l] = {unsigned(base + (ok ? t : 0)), ok};
    });
    for_each_lane(m, [&](unsigned l) { copy_from(l, from[l].first, intr->src[0], from[l].second); });
    return true;
  }

  case pyr_intrinsic_read_invocation_cond_qsc:
    // Every active invocation receives the value of the first active one
    // whose condition holds.
    for (unsigned sg = 0; sg < subgroups; sg++) {
      int src = -1;
      bool und = false;
      for (unsigned l = first_lane(sg); l < end_lane(sg); l++) {
        if (!m.test(l))
          continue;
        // Conditions are checked in all active lanes, also after a source is found: one undefined
        // condition leaves the choice itself open and makes the result undefined for the whole
        // subgroup.
        und |= src_undef(intr->src[1], l, 1);
        if (src < 0 && u(intr->src[1], l))
          src = int(l);
      }
      // When no condition holds, lane 0 is passed as a placeholder and is not read, because the
      // last argument is then false.
      for (unsigned l = first_lane(sg); l < end_lane(sg); l++)
        if (m.test(l))
          copy_from(l, src < 0 ? 0 : unsigned(src), intr->src[0], src >= 0 && !und);
    }
    return true;

  case pyr_intrinsic_reduce:
  case pyr_intrinsic_inclusive_scan:
  case pyr_intrinsic_exclusive_scan: {
    auto rop = pyr_op(pyr_intrinsic_get(intr, PYR_INTRINSIC_REDUCTION_OP));
    // Only a reduction has clusters; scans run over the whole subgroup. As above, 0 or too large a
    // size stands for the subgroup.
    unsigned cluster = op == pyr_intrinsic_reduce ? unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_CLUSTER_SIZE)) : 0;
    if (!cluster || cluster > sg_size)
      cluster = sg_size;
    const pyr_src &s = intr->src[0];
    const unsigned nc = dest->num_components, bits = dest->bit_size;
    // The running value starts at the first active invocation, so that the
    // identity (which may differ in the sign of zero or a NaN) only shows in
    // the first result of an exclusive scan.
    for (unsigned c0 = 0; c0 < lanes; c0 += cluster) {
      // Clusters are counted from lane 0, so they line up with the subgroups as long as the
      // cluster size divides sg_size.
      unsigned c1 = std::min(lanes, c0 + cluster);
      pyr_const_value acc[16];
      bool started = false, acc_und = false;
      for (unsigned l = c0; l < c1; l++) {
        if (!m.test(l))
          continue;
        // The exclusive scan stores its result before the lane's own value is folded in, the
        // inclusive scan after. For iadd over 3, 5, 2 the exclusive results are 0, 3, 8, the
        // inclusive ones 3, 8, 10, and the reduction is 10.
        if (op == pyr_intrinsic_exclusive_scan) {
          for (unsigned c = 0; c < nc; c++)
            val(dest, l)[c] = started ? acc[c] : reduction_identity(rop, bits);
          undef(dest, l) = acc_und ? pyr_component_mask(nc) : 0;
        }
        if (started) {
          // The result goes to a separate array because acc is also an operand of the evaluation.
          pyr_const_value res[16] = {};
          pyr_const_value *ss[2] = {acc, val(s.def, l)};
          eval(rop, res, nc, bits, ss);
          copy_vals(acc, res, nc);
        } else {
          copy_vals(acc, val(s.def, l), nc);
          started = true;
        }
        // Undefinedness builds up for the vector as a whole: once a lane contributes an undefined
        // component, later scan results and the reduction are undefined in all components.
        acc_und |= src_undef(s, l);
        if (op == pyr_intrinsic_inclusive_scan) {
          copy_vals(val(dest, l), acc, nc);
          undef(dest, l) = acc_und ? pyr_component_mask(nc) : 0;
        }
      }
      if (op != pyr_intrinsic_reduce)
        continue;
      // The total is known only after the last lane of the cluster, so a reduction is written in a
      // second pass.
      for (unsigned l = c0; l < c1; l++)
        if (m.test(l)) {
          copy_vals(val(dest, l), acc, nc);
          undef(dest, l) = acc_und ? pyr_component_mask(nc) : 0;
        }
    }
    return true;
  }

  case pyr_intrinsic_ballot_bit_count_reduce:
  case pyr_intrinsic_ballot_bit_count_inclusive:
  case pyr_intrinsic_ballot_bit_count_exclusive:
  case pyr_intrinsic_ballot_find_lsb:
  case pyr_intrinsic_ballot_find_msb:
  case pyr_intrinsic_ballot_bitfield_extract:
  case pyr_intrinsic_inverse_ballot:
    for_each_lane(m, [&](unsigned l) {
      const pyr_src &s = intr->src[0];
      unsigned rel = l % sg_size, count = 0;
      // Without a set bit both stay -1, which is then the result of find_lsb and find_msb. Bits at
      // or past the subgroup size are not looked at.
      int lsb = -1, msb = -1;
      for (unsigned i = 0; i < sg_size; i++) {
        if (!ballot_bit(s, l, i))
          continue;
        if (lsb < 0)
          lsb = int(i);
        msb = int(i);
        // For the ballot 0b1011 in relative lane 1, reduce counts 3 bits, inclusive 2 (bits 0 and
        // 1) and exclusive 1 (bit 0).
        if (op == pyr_intrinsic_ballot_bit_count_reduce ||
            (op == pyr_intrinsic_ballot_bit_count_inclusive && i <= rel) ||
            (op == pyr_intrinsic_ballot_bit_count_exclusive && i < rel))
          count++;
      }
      uint64_t r = count;
      if (op == pyr_intrinsic_ballot_find_lsb)
        r = uint64_t(int64_t(lsb));
      else if (op == pyr_intrinsic_ballot_find_msb)
        r = uint64_t(int64_t(msb));
      else if (op == pyr_intrinsic_ballot_bitfield_extract)
        r = ballot_bit(s, l, unsigned(u(intr->src[1], l)));
      else if (op == pyr_intrinsic_inverse_ballot)
        r = ballot_bit(s, l, rel);
      set(dest, l, 0, r);
      // The result has one component, so a plain 0 or 1 serves as its undefined mask.
      undef(dest, l) = src_undef(s, l) || (op == pyr_intrinsic_ballot_bitfield_extract && src_undef(intr->src[1], l, 1));
    });
    return true;

  case pyr_intrinsic_mbcnt_amd:
    // The set bits of the mask below the invocation, plus the addend.
    for_each_lane(m, [&](unsigned l) {
      // With the mask 0b1011, relative lane 3 and an addend of 10, bits 0 and 1 lie below the
      // lane, so the result is 12. The lane's own bit does not count.
      unsigned rel = l % sg_size, count = 0;
      for (unsigned i = 0; i < rel; i++)
        count += ballot_bit(intr->src[0], l, i);
      set(dest, l, 0, uint32_t(count + u(intr->src[1], l)));
      undef(dest, l) = src_undef(intr->src[0], l) || src_undef(intr->src[1], l);
    });
    return true;

  case pyr_intrinsic_quad_vote_any:
  case pyr_intrinsic_quad_vote_all:
    for_each_lane(m, [&](unsigned l) {
      // Quads are taken from absolute lane numbers. Inactive lanes and those past the last lane
      // are left out of the vote.
      unsigned q = l & ~3u;
      bool any = false, all = true, und = false;
      for (unsigned k = q; k < q + 4 && k < lanes; k++)
        if (m.test(k)) {
          bool b = u(intr->src[0], k) != 0;
          any |= b, all &= b;
          und |= src_undef(intr->src[0], k, 1);
        }
      set(dest, l, 0, op == pyr_intrinsic_quad_vote_any ? any : all);
      undef(dest, l) = und;
    });
    return true;

  case pyr_intrinsic_ddx:
  case pyr_intrinsic_ddx_fine:
  case pyr_intrinsic_ddx_coarse:
  case pyr_intrinsic_ddy:
  case pyr_intrinsic_ddy_fine:
  case pyr_intrinsic_ddy_coarse: {
    bool x = op == pyr_intrinsic_ddx || op == pyr_intrinsic_ddx_fine || op == pyr_intrinsic_ddx_coarse;
    bool coarse = op == pyr_intrinsic_ddx_coarse || op == pyr_intrinsic_ddy_coarse;
    const pyr_src &s = intr->src[0];
    // Differences are staged and written in a second pass, so that no lane's result is stored
    // before all lanes have read their operands.
    std::vector<pyr_const_value> out(size_t(lanes) * dest->num_components);
    std::vector<uint16_t> ou(lanes);
    for_each_lane(m, [&](unsigned l) {
      unsigned q = l & ~3u, in = coarse ? 0 : (l & 3);
      // The result is b - a. For lane 7 (quad base 4, position 3), fine ddx uses lanes 6 and 7 and
      // fine ddy lanes 5 and 7. The coarse forms treat each lane as position 0, giving 4 and 5, or
      // 4 and 6. Plain ddx and ddy act as fine.
      unsigned a = q + (x ? (in & 2) : (in & 1)), b = a + (x ? 1 : 2);
      pyr_const_value res[16] = {};
      // A difference needs both lanes to exist and be active; otherwise all components are
      // undefined and the value stays zero.
      if (b >= lanes || !m.test(a) || !m.test(b)) {
        ou[l] = pyr_component_mask(dest->num_components);
      } else {
        pyr_const_value *ss[2] = {val(s.def, b), val(s.def, a)};
        eval(pyr_op_fsub, res, dest->num_components, dest->bit_size, ss);
        ou[l] = undef(s.def, a) | undef(s.def, b);
      }
      copy_vals(&out[size_t(l) * dest->num_components], res, dest->num_components);
    });
    for_each_lane(m, [&](unsigned l) {
      copy_vals(val(dest, l), &out[size_t(l) * dest->num_components], dest->num_components);
      undef(dest, l) = ou[l];
    });
    return true;
  }
  default: return false;
  }
}

namespace {

// The formats given images are read and written in: unsigned normalized
// 8-bit, and 32-bit integer and float channels.
struct TexelFormat {
  unsigned channels = 0, bits = 0;
  char kind = 0; // 'n' unorm, 'u' uint, 's' sint, 'f' float
  // Zero until texel_format has filled in the format, so it must not be used as a divisor before
  // that succeeds.
  unsigned bytes() const { return channels * bits / 8; }
  bool is_float() const { return kind == 'n' || kind == 'f'; }
};

// Returns false and leaves t alone for other formats. decode_texel and encode_texel take one byte
// per channel for kind 'n' and four for the rest, so a format with other widths needs changes
// there as well.
bool texel_format(uint32_t format, TexelFormat *t)
{
  switch (pipe_format(format)) {
  case PIPE_FORMAT_R8G8B8A8_UNORM: *t = {4, 8, 'n'}; return true;
  case PIPE_FORMAT_R32_UINT: *t = {1, 32, 'u'}; return true;
  case PIPE_FORMAT_R32_SINT: *t = {1, 32, 's'}; return true;
  case PIPE_FORMAT_R32_FLOAT: *t = {1, 32, 'f'}; return true;
  case PIPE_FORMAT_R32G32B32A32_UINT: *t = {4, 32, 'u'}; return true;
  case PIPE_FORMAT_R32G32B32A32_SINT: *t = {4, 32, 's'}; return true;
  case PIPE_FORMAT_R32G32B32A32_FLOAT: *t = {4, 32, 'f'}; return true;
  default: return false;
  }
}

// memcpy reinterprets the bits without breaking the aliasing rules; bits_float is the inverse.
uint32_t float_bits(float f)
{
  uint32_t w;
  memcpy(&w, &f, 4);
  return w;
}

float bits_float(uint32_t w)
{
  float f;
  memcpy(&f, &w, 4);
  return f;
}

// Four 32-bit channel words of a texel; missing ones are 0 and alpha 1.
void decode_texel(const TexelFormat &t, const uint8_t *p, uint32_t out[4])
{
  for (unsigned c = 0; c < 4; c++) {
    // A one-channel uint texel holding 7 decodes to 7, 0, 0, 1. For float kinds the filled-in
    // alpha is the bit pattern of 1.0, as these words carry float bits.
    if (c >= t.channels)
      out[c] = c < 3 ? 0 : t.is_float() ? float_bits(1.0f) : 1;
    else if (t.kind == 'n')
      out[c] = float_bits(float(p[c]) / 255.0f);
    else
      memcpy(&out[c], p + 4 * c, 4);
  }
}

void encode_texel(const TexelFormat &t, const uint32_t in[4], uint8_t *p)
{
  for (unsigned c = 0; c < t.channels; c++) {
    if (t.kind == 'n') {
      const float f = bits_float(in[c]);
      // NaN is caught first because clamping would pass it on and lround has no defined result for
      // it. After the clamp the value fits a byte: 0.5 * 255 = 127.5 rounds to 128.
      p[c] = std::isnan(f) ? 0 : uint8_t(std::lround(std::clamp(f, 0.0f, 1.0f) * 255.0f));
    } else {
      memcpy(p + 4 * c, &in[c], 4);
    }
  }
}

std::string format_name(uint32_t format)
{
  // The range test keeps an unknown number from reaching the description lookup; such a format is
  // named by its number.
  const util_format_description_record *d =
      format < PIPE_FORMAT_COUNT ? util_format_description(pipe_format(format)) : nullptr;
  return d && d->name ? d->name : std::to_string(format);
}

// Coordinates an image type takes: its dimensions, then the layer.
unsigned image_coords(const glsl_type *t)
{
  const glsl_sampler_dim d = glsl_get_sampler_dim(t);
  // Every dimension not named counts as two coordinates. An array adds one for the layer, so a 2D
  // array takes 3.
  const unsigned n = d == GLSL_SAMPLER_DIM_1D || d == GLSL_SAMPLER_DIM_BUF ? 1 : d == GLSL_SAMPLER_DIM_3D ? 3 : 2;
  return n + (glsl_sampler_type_is_array(t) ? 1 : 0);
}

} // namespace

// Looks up the image for one lane. The deref's offset is part of the search, so lanes of one
// instruction may reach different images. Null, when there is no variable or no match, sends the
// caller to the hashed model.
pyr_interp_image *Machine::given_image(const pyr_variable *var, const pyr_def *deref, unsigned lane)
{
  if (!var || memory.images.empty())
    return nullptr;
  return memory.find_image(var->data.descriptor_set, var->data.binding, uint32_t(ptr(deref, lane).offset));
}

// Performs one lane's query, load, store or atomic on the image's real bytes. An atomic takes the
// load path first to return the old texel and then goes on to write the new one.
void Machine::given_image_access(pyr_intrinsic_instr *intr, const pyr_variable *var, pyr_interp_image &img,
                                 unsigned l)
{
  const pyr_intrinsic_op op = intr->intrinsic;
  const pyr_def *dest = &intr->def;
  const glsl_type *t = glsl_without_array(var->type);
  TexelFormat tf;
  if (!texel_format(img.format, &tf))
    unmodelled("image format " + format_name(img.format));
  if (glsl_get_sampler_dim(t) == GLSL_SAMPLER_DIM_MS || glsl_get_sampler_dim(t) == GLSL_SAMPLER_DIM_CUBE)
    unmodelled("multisampled and cube images");
  if (op == pyr_intrinsic_image_deref_size || op == pyr_intrinsic_image_deref_samples ||
      op == pyr_intrinsic_image_deref_levels) {
    // Sizes past the third component repeat the depth. A given image has one sample and one level.
    const uint32_t dims[3] = {img.width, img.height, img.depth};
    for (unsigned c = 0; c < dest->num_components; c++)
      set(dest, l, c, op == pyr_intrinsic_image_deref_size ? dims[std::min(c, 2u)] : 1);
    undef(dest, l) = 0;
    return;
  }
  const unsigned n = image_coords(t);
  int64_t at[3] = {0, 0, 0};
  // Coordinates are signed 32-bit values, so 0xffffffff becomes -1 and fails the bounds check.
  // Unused ones stay 0.
  for (unsigned c = 0; c < n && c < 3; c++)
    at[c] = int32_t(u(intr->src[1], l, c));
  // A layer is checked against the extent that follows the dimensions: height for a 1D array,
  // depth for a 2D array.
  const bool inside = at[0] >= 0 && at[0] < img.width && at[1] >= 0 && at[1] < img.height && at[2] >= 0 &&
                      at[2] < img.depth;
  // Texels lie row by row, then slice by slice: in an 8x4 image, (3, 2, 1) is texel (1 * 4 + 2) *
  // 8 + 3 = 51. An access out of bounds uses texel 0, so that no pointer is formed outside the
  // data.
  const size_t texel = inside ? size_t((at[2] * img.height + at[1]) * img.width + at[0]) : 0;
  uint8_t *p = img.data.data() + texel * tf.bytes();
  const bool coord_undef = src_undef(intr->src[1], l, n);
  if (inside && (texel + 1) * tf.bytes() > img.data.size())
    stop(pyr_interp_status::error, "an image smaller than its size");
  // An empty list of flags means that every texel is defined; otherwise there has to be one flag
  // for each texel.
  if (!img.defined.empty() && img.defined.size() < img.data.size() / tf.bytes())
    stop(pyr_interp_status::error, "an image with fewer defined flags than texels");
  const bool was_defined = inside && (img.defined.empty() || img.defined[texel]);
  const bool atomic = op == pyr_intrinsic_image_deref_atomic || op == pyr_intrinsic_image_deref_atomic_swap;
  // The access is recorded and execution goes on: a load returns an undefined value, and a store
  // or atomic writes nothing.
  if (!inside || coord_undef)
    event("image access out of bounds or at an undefined coordinate");
  if (op == pyr_intrinsic_image_deref_load || atomic) {
    uint32_t w[4];
    decode_texel(tf, p, w);
    if (dest->bit_size != 32)
      unmodelled("image loads of other than 32-bit channels");
    for (unsigned c = 0; c < dest->num_components; c++)
      set(dest, l, c, w[c]);
    undef(dest, l) = inside && was_defined && !coord_undef ? 0 : pyr_component_mask(dest->num_components);
    if (!atomic)
      return;
  }
  if (!inside || coord_undef)
    return;
  auto store = [&](const uint32_t w[4], bool defined) {
    encode_texel(tf, w, p);
    // The flags are created on the first undefined write, with all texels marked defined. From
    // then on every write updates its own flag, so a later defined store makes the texel defined
    // again.
    if (!defined && img.defined.empty())
      img.defined.assign(img.data.size() / tf.bytes(), 1);
    if (!img.defined.empty())
      img.defined[texel] = defined;
  };
  if (op == pyr_intrinsic_image_deref_store) {
    const pyr_src &v = intr->src[3];
    if (v.def->bit_size != 32)
      unmodelled("image stores of other than 32-bit channels");
    uint32_t w[4] = {};
    for (unsigned c = 0; c < v.def->num_components && c < 4; c++)
      w[c] = uint32_t(u(v, l, c));
    if (src_undef(v, l))
      event("undefined value written by an image store");
    // The event above looks at the whole value, while the texel's flag depends on the channels its
    // format keeps. A store from a tainted lane also leaves the texel undefined.
    store(w, !src_undef(v, l, tf.channels) && !tainted.test(l));
    return;
  }
  if (atomic) {
    if (tf.channels != 1 || tf.bits != 32)
      unmodelled("image atomics on other than single 32-bit channels");
    const auto aop = pyr_atomic_op(pyr_intrinsic_get(intr, PYR_INTRINSIC_ATOMIC_OP));
    uint32_t old;
    memcpy(&old, p, 4);
    const uint32_t x = uint32_t(u(intr->src[3], l));
    uint32_t nv = old;
    switch (aop) {
    case pyr_atomic_op_iadd: nv = old + x; break;
    // imin and imax compare the words as signed, umin and umax as unsigned: 0xffffffff is below 1
    // for imin and above it for umin.
    case pyr_atomic_op_imin: nv = int32_t(old) < int32_t(x) ? old : x; break;
    case pyr_atomic_op_umin: nv = std::min(old, x); break;
    case pyr_atomic_op_imax: nv = int32_t(old) > int32_t(x) ? old : x; break;
    case pyr_atomic_op_umax: nv = std::max(old, x); break;
    case pyr_atomic_op_iand: nv = old & x; break;
    case pyr_atomic_op_ior: nv = old | x; break;
    case pyr_atomic_op_ixor: nv = old ^ x; break;
    case pyr_atomic_op_xchg: nv = x; break;
    // src[3] is the value to compare with and src[4] the replacement. When the comparison fails,
    // the old word is written back.
    case pyr_atomic_op_cmpxchg: nv = old == x ? uint32_t(u(intr->src[4], l)) : old; break;
    default: unmodelled(std::string("image atomic ") + pyr_atomic_op_name(aop));
    }
    const bool data_undef = src_undef(intr->src[3], l, 1) ||
                            (op == pyr_intrinsic_image_deref_atomic_swap && src_undef(intr->src[4], l, 1));
    const uint32_t w[4] = {nv, 0, 0, 0};
    // For every atomic op, xchg included, the new texel counts as defined only if the old one was.
    store(w, was_defined && !data_undef && !tainted.test(l));
    return;
  }
  unmodelled(std::string(pyr_intrinsic_infos[op].name) + " on a given image");
}

// Samples a given 2D image, which has a single level, for one lane. It checks the format and type,
// gathers the sources, and then reads one texel exactly, one by position, or four blended.
void Machine::given_image_sample(pyr_tex_instr *tex, const pyr_variable *var, pyr_interp_image &img, unsigned l)
{
  pyr_def *dest = &tex->def;
  TexelFormat tf;
  if (!texel_format(img.format, &tf))
    unmodelled("sampled format " + format_name(img.format));
  const glsl_type *t = glsl_without_array(var->type);
  if (glsl_get_sampler_dim(t) != GLSL_SAMPLER_DIM_2D || glsl_sampler_type_is_array(t) ||
      glsl_sampler_type_is_shadow(t))
    unmodelled("sampling other than a 2D colour texture");
  if (dest->bit_size != 32)
    unmodelled("texture results of other than 32 bits");
  const pyr_src *coord = nullptr;
  bool und = false;
  for (unsigned s = 0; s < tex->num_srcs; s++) {
    const pyr_tex_src &ts = tex->src[s];
    switch (ts.src_type) {
    case pyr_tex_src_texture_deref:
    case pyr_tex_src_sampler_deref: break;
    case pyr_tex_src_coord: coord = &ts.src; break;
    // One level: every level of detail selects it.
    case pyr_tex_src_lod:
    case pyr_tex_src_bias: und |= src_undef(ts.src, l); break;
    // A source that is not modelled is refused, because ignoring it would return a plausible but
    // different texel.
    default: unmodelled("a texture source " + std::to_string(ts.src_type) + " on a given image");
    }
  }
  if (!coord)
    unmodelled("a texture operation without coordinates");
  und |= src_undef(*coord, l, 2);
  // Clamps the position to the edge, so x = -1 reads column 0. The undefined flag is shared: any
  // texel fetched marks the whole result, also one of the four that a linear filter blends with
  // weight zero.
  auto fetch = [&](int64_t x, int64_t y, uint32_t w[4]) {
    x = std::clamp<int64_t>(x, 0, img.width - 1), y = std::clamp<int64_t>(y, 0, img.height - 1);
    const size_t texel = size_t(y * img.width + x);
    if ((texel + 1) * tf.bytes() > img.data.size())
      stop(pyr_interp_status::error, "an image smaller than its size");
    decode_texel(tf, img.data.data() + texel * tf.bytes(), w);
    und |= !img.defined.empty() && !img.defined[texel];
  };
  uint32_t w[4] = {};
  if (tex->op == pyr_texop_txf) {
    const int64_t x = int32_t(u(*coord, l, 0)), y = int32_t(u(*coord, l, 1));
    // A fetch takes whole texel positions. Out of bounds it still reads the clamped texel, but the
    // result is marked undefined.
    if (x < 0 || y < 0 || x >= img.width || y >= img.height) {
      event("texel fetch out of bounds");
      und = true;
    }
    fetch(x, y, w);
  } else if (tex->op == pyr_texop_tex || tex->op == pyr_texop_txl || tex->op == pyr_texop_txb) {
    const double s = bits_float(uint32_t(u(*coord, l, 0))), tt = bits_float(uint32_t(u(*coord, l, 1)));
    // Infinity and NaN must be stopped here, since converting them to an integer position below
    // would be undefined.
    if (!std::isfinite(s) || !std::isfinite(tt))
      unmodelled("sampling at a coordinate that is not finite");
    const double x = s * img.width, y = tt * img.height;
    if (!img.linear) {
      // In an image 8 texels wide, s = 0.5 gives x = 4 and reads texel 4; s = 1.0 gives 8, which
      // fetch clamps to 7.
      fetch(int64_t(std::floor(x)), int64_t(std::floor(y)), w);
    } else {
      if (!tf.is_float())
        unmodelled("linear filtering of an integer format");
      // Texel centres lie at .5, hence the shift by half a texel. With width 8 and s = 0.5, fx is
      // 3.5, so x0 = 3 and a = 0.5: texels 3 and 4 count equally.
      const double fx = x - 0.5, fy = y - 0.5;
      const int64_t x0 = int64_t(std::floor(fx)), y0 = int64_t(std::floor(fy));
      const double a = fx - std::floor(fx), b = fy - std::floor(fy);
      uint32_t q[4][4];
      fetch(x0, y0, q[0]), fetch(x0 + 1, y0, q[1]), fetch(x0, y0 + 1, q[2]), fetch(x0 + 1, y0 + 1, q[3]);
      for (unsigned c = 0; c < 4; c++)
        w[c] = float_bits(float((1 - a) * (1 - b) * bits_float(q[0][c]) + a * (1 - b) * bits_float(q[1][c]) +
                                (1 - a) * b * bits_float(q[2][c]) + a * b * bits_float(q[3][c])));
    }
  } else {
    unmodelled("texture operation " + std::to_string(tex->op) + " on a given image");
  }
  for (unsigned c = 0; c < dest->num_components; c++)
    set(dest, l, c, w[std::min(c, 3u)]);
  undef(dest, l) = und ? pyr_component_mask(dest->num_components) : 0;
}

// Handles the deref, indexed and bindless image ops. Each lane first looks for a given image and
// otherwise uses the model: fixed sizes, stored texels kept in images, and hashed values for
// texels never stored.
bool Machine::exec_image_intrinsic(pyr_intrinsic_instr *intr, const Mask &m)
{
  const pyr_intrinsic_op op = intr->intrinsic;
  const bool deref = op == pyr_intrinsic_image_deref_load || op == pyr_intrinsic_image_deref_store ||
                     op == pyr_intrinsic_image_deref_size || op == pyr_intrinsic_image_deref_samples ||
                     op == pyr_intrinsic_image_deref_levels;
  const bool load = op == pyr_intrinsic_image_deref_load || op == pyr_intrinsic_image_load ||
                    op == pyr_intrinsic_bindless_image_load;
  const bool store = op == pyr_intrinsic_image_deref_store || op == pyr_intrinsic_image_store ||
                     op == pyr_intrinsic_bindless_image_store;
  const bool size = op == pyr_intrinsic_image_deref_size || op == pyr_intrinsic_image_size ||
                    op == pyr_intrinsic_bindless_image_size;
  const bool samples = op == pyr_intrinsic_image_deref_samples || op == pyr_intrinsic_image_samples;
  const bool levels = op == pyr_intrinsic_image_deref_levels || op == pyr_intrinsic_image_levels;
  const bool atomic = op == pyr_intrinsic_image_deref_atomic || op == pyr_intrinsic_image_deref_atomic_swap;
  if (!load && !store && !size && !samples && !levels && !atomic)
    return false;
  pyr_def *dest = &intr->def;
  // Only the deref forms have a variable to look up; for the others src[0] is used as a plain
  // number. Without a variable given_image returns null.
  const pyr_variable *var = deref || atomic ? root_var(intr->src[0].def) : nullptr;
  for_each_lane(m, [&](unsigned l) {
    if (pyr_interp_image *img = given_image(var, intr->src[0].def, l)) {
      given_image_access(intr, var, *img, l);
      return;
    }
    // Atomics need real contents to work on, so the hashed model does not take them.
    if (atomic)
      unmodelled(std::string(pyr_intrinsic_infos[op].name) + " of no given image");
    // The descriptor set fills the high 32 bits and the binding the low ones: set 1, binding 2 at
    // offset 0 gives 0x100000002.
    uint64_t id = deref ? (var ? (uint64_t(var->data.descriptor_set) << 32 | var->data.binding) : 0) +
                              uint64_t(ptr(intr->src[0].def, l).offset)
                        : u(intr->src[0], l);
    if (size || samples || levels) {
      unsigned lod = size ? unsigned(u(intr->src[1], l)) : 0;
      // A model image is 64x64 at level 0 with a third size of 4. Level 2 is 16x16, and level 6 is
      // 1x1, which is why the levels query answers 7.
      uint64_t dims[3] = {std::max(1u, 64u >> lod), std::max(1u, 64u >> lod), 4};
      for (unsigned c = 0; c < dest->num_components; c++)
        set(dest, l, c, size ? dims[std::min(c, 2u)] : samples ? 1 : 7);
      undef(dest, l) = 0;
      return;
    }
    char key[96];
    // Loads and stores must build the same key for a store to be found again. With 32-bit
    // coordinates and sample index the longest key has 87 characters, which fits the buffer.
    snprintf(key, sizeof(key), "image %" PRIx64 " at %" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 " sample %" PRIu64,
             id, u(intr->src[1], l, 0), u(intr->src[1], l, 1), u(intr->src[1], l, 2), u(intr->src[1], l, 3),
             u(intr->src[2], l));
    if (store) {
      const pyr_src &v = intr->src[3];
      // The value is kept as 32-bit words, a 64-bit component taking two with the low half first.
      std::vector<uint32_t> words;
      for (unsigned c = 0; c < v.def->num_components; c++) {
        uint64_t x = u(v, l, c);
        words.push_back(uint32_t(x));
        if (v.def->bit_size == 64)
          words.push_back(uint32_t(x >> 32));
      }
      // A texel holds only the channels of its format (one channel may hold
      // a whole packed value).
      const uint32_t format = deref ? (var ? var->data.image_format : 0)
                                    : uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_FORMAT));
      if (format && format < PIPE_FORMAT_COUNT) {
        const util_format_description_record *desc = util_format_description(pipe_format(format));
        const unsigned n = v.def->num_components, words_per = v.def->bit_size == 64 ? 2 : 1;
        // A format with one channel as wide as the whole value holds it packed, so none of its
        // words may be cut off.
        const bool packed = desc->channel_count == 1 && desc->block_bits == v.def->bit_size * n;
        // Storing four 32-bit components to a two-channel format keeps two words; a later load
        // then reads 0 for the other two.
        if (desc->channel_count && desc->channel_count < n && !packed)
          words.resize(desc->channel_count * words_per);
      }
      if (src_undef(v, l))
        event("undefined value written by an image store");
      images[key] = words;
      return;
    }
    // A texel stored earlier, by whichever lane, takes precedence over the hash. Components past
    // the stored words read as 0.
    auto it = images.find(key);
    undef(dest, l) = 0;
    if (it != images.end()) {
      for (unsigned c = 0; c < dest->num_components; c++)
        set(dest, l, c, c < it->second.size() ? it->second[c] : 0);
      return;
    }
    uint32_t type = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_DEST_TYPE));
    // Lanes that read the same unwritten texel get the same value, because the hash holds nothing
    // that depends on the lane.
    uint64_t h = mix(mix(id, u(intr->src[1], l, 0)), u(intr->src[1], l, 1));
    h = mix(mix(h, u(intr->src[1], l, 2)), u(intr->src[2], l));
    model_texel(*this, dest, l, h, pyr_alu_type_get_base_type(pyr_alu_type(type)) == pyr_type_float);
  });
  return true;
}

// Runs a texture instruction for each active lane, on a given image if the texture deref leads to
// one. Otherwise the result is a hash of the resource, the operation and its sources, so equal
// operands give equal texels.
void Machine::exec_tex(pyr_tex_instr *tex, const Mask &m)
{
  pyr_def *dest = &tex->def;
  const pyr_variable *var = nullptr;
  int deref_src = pyr_tex_instr_src_index(tex, pyr_tex_src_texture_deref);
  if (deref_src >= 0)
    var = root_var(tex->src[deref_src].src.def);
  for_each_lane(m, [&](unsigned l) {
    if (pyr_interp_image *img = deref_src >= 0 ? given_image(var, tex->src[deref_src].src.def, l) : nullptr) {
      given_image_sample(tex, var, *img, l);
      return;
    }
    // Without a variable the instruction's texture index identifies the resource.
    uint64_t id = var ? (uint64_t(var->data.descriptor_set) << 32 | var->data.binding) : tex->texture_index;
    if (deref_src >= 0)
      id += uint64_t(ptr(tex->src[deref_src].src.def, l).offset);
    uint64_t h = mix(id, tex->op);
    bool und = false;
    unsigned lod = 0;
    for (unsigned s = 0; s < tex->num_srcs; s++) {
      const pyr_tex_src &ts = tex->src[s];
      // Derefs are left out of the hash: the texture is already in id, and the sampler has no
      // influence on the model.
      if (ts.src_type == pyr_tex_src_texture_deref || ts.src_type == pyr_tex_src_sampler_deref)
        continue;
      if (ts.src_type == pyr_tex_src_lod)
        lod = unsigned(u(ts.src, l));
      // The source's type goes into the top byte, so that the same bits passed as a bias and as a
      // level of detail hash differently.
      for (unsigned c = 0; c < ts.src.def->num_components; c++)
        h = mix(h, u(ts.src, l, c) ^ (uint64_t(ts.src_type) << 56));
      und |= src_undef(ts.src, l);
    }
    switch (tex->op) {
    case pyr_texop_txs:
      // The same sizes as the model images: at level 1 the answer is 32, 32, 4.
      for (unsigned c = 0; c < dest->num_components; c++)
        set(dest, l, c, c < 2 ? std::max(1u, 64u >> lod) : 4);
      break;
    case pyr_texop_query_levels: set(dest, l, 0, 7); break;
    case pyr_texop_texture_samples: set(dest, l, 0, 1); break;
    case pyr_texop_tex:
    case pyr_texop_txb:
    case pyr_texop_txl:
    case pyr_texop_txd:
    case pyr_texop_txf:
    case pyr_texop_txf_ms:
    case pyr_texop_tg4:
    case pyr_texop_lod:
      model_texel(*this, dest, l, h, pyr_alu_type_get_base_type(pyr_alu_type(tex->dest_type)) == pyr_type_float);
      break;
    default: unmodelled(std::string("texture operation ") + std::to_string(tex->op));
    }
    undef(dest, l) = und ? pyr_component_mask(dest->num_components) : 0;
  });
}

// Handles register declarations, loads and stores. A register is found by the result of its
// decl_reg and holds values for every lane, element and component, with one undefined mask per
// element.
bool Machine::exec_register_intrinsic(pyr_intrinsic_instr *intr, const Mask &m)
{
  auto index = [&](pyr_intrinsic_index_flag k) { return uint32_t(pyr_intrinsic_get(intr, k)); };
  bool load = intr->intrinsic == pyr_intrinsic_load_reg || intr->intrinsic == pyr_intrinsic_load_reg_indirect;
  bool store = intr->intrinsic == pyr_intrinsic_store_reg || intr->intrinsic == pyr_intrinsic_store_reg_indirect;
  if (intr->intrinsic == pyr_intrinsic_decl_reg) {
    // Every entry of the body starts with registers never written.
    Register &r = registers[&intr->def];
    // A register that is not an array declares zero elements; it still needs room for one.
    r.comps = std::max(1u, index(PYR_INTRINSIC_NUM_COMPONENTS));
    r.elems = std::max(1u, index(PYR_INTRINSIC_NUM_ARRAY_ELEMS));
    r.vals.assign(size_t(lanes) * r.elems * r.comps, pyr_const_value{});
    r.undef.assign(size_t(lanes) * r.elems, uint16_t(pyr_component_mask(r.comps)));
    return true;
  }
  if (!load && !store)
    return false;
  // A store takes the value, the handle and, if indirect, the offset; a load takes the handle and
  // then the offset.
  const pyr_src &handle = intr->src[store ? 1 : 0];
  auto it = registers.find(handle.def);
  if (it == registers.end())
    stop(pyr_interp_status::error, std::string(pyr_intrinsic_infos[intr->intrinsic].name) + " of no decl_reg");
  Register &r = it->second;
  bool indirect = intr->intrinsic == pyr_intrinsic_load_reg_indirect || intr->intrinsic == pyr_intrinsic_store_reg_indirect;
  int64_t base = int32_t(index(PYR_INTRINSIC_BASE));
  for_each_lane(m, [&](unsigned l) {
    int64_t e = base;
    bool bad = false;
    if (indirect) {
      const pyr_src &off = intr->src[store ? 2 : 1];
      e += i(off, l);
      bad = src_undef(off, l, 1);
    }
    bad |= e < 0 || e >= int64_t(r.elems);
    // A direct access out of range is recorded as an event; an indirect one is not. Either way a
    // load gives an undefined value and a store is dropped.
    if (bad && !indirect)
      event(std::string("register element out of range in ") + pyr_intrinsic_infos[intr->intrinsic].name);
    // Elements of one lane lie together. With 3 elements of 4 components, lane 2's element 1 is
    // slot 2 * 3 + 1 = 7, and its values start at 28. A bad element is replaced by 0 to keep the
    // slot in range.
    size_t slot = (size_t(l) * r.elems + size_t(bad ? 0 : e));
    if (load) {
      const pyr_def *dest = &intr->def;
      if (bad) {
        set_all_undef(dest, l);
        return;
      }
      copy_vals(val(dest, l), &r.vals[slot * r.comps], std::min(r.comps, unsigned(dest->num_components)));
      undef(dest, l) = r.undef[slot] & pyr_component_mask(dest->num_components);
      return;
    }
    if (bad)
      return;
    const pyr_def *v = intr->src[0].def;
    uint32_t mask = index(PYR_INTRINSIC_WRITE_MASK);
    for (unsigned c = 0; c < r.comps && c < v->num_components; c++) {
      if (!(mask & (1u << c)))
        continue;
      r.vals[slot * r.comps + c] = val(v, l)[c];
      // Only the written component's bit changes. An undefined mask of 0b1111 becomes 0b1101 after
      // a defined write to component 1.
      r.undef[slot] = uint16_t((r.undef[slot] & ~(1u << c)) | (undef(v, l) & (1u << c)));
    }
  });
  return true;
}

// Executes one intrinsic for the lanes in m. The mask is passed by reference because terminate
// removes lanes from it, which the caller must see.
void Machine::exec_intrinsic(pyr_intrinsic_instr *intr, Mask &m)
{
  if (exec_register_intrinsic(intr, m) || exec_memory_intrinsic(intr, m) || exec_subgroup_intrinsic(intr, m) ||
      exec_system_value(intr, m) || exec_image_intrinsic(intr, m) || exec_backend_intrinsic(intr, m))
    return;
  pyr_def *dest = &intr->def;
  auto index = [&](pyr_intrinsic_index_flag k) { return uint32_t(pyr_intrinsic_get(intr, k)); };
  switch (intr->intrinsic) {
  case pyr_intrinsic_barrier: {
    if (index(PYR_INTRINSIC_EXECUTION_SCOPE) >= SCOPE_WORKGROUP) {
      // Halted lanes are added on both sides and so do not count: if lanes 0 to 3 are live and
      // lane 3 has halted, m holding lanes 0 to 2 is still uniform.
      if ((m | halted) != (live | halted))
        event("barrier in non-uniform control flow");
      barrier();
    }
    return;
  }
  case pyr_intrinsic_store_preamble: {
    const pyr_src &s = intr->src[0];
    const unsigned first = unsigned(m._Find_first());
    // With an empty mask _Find_first returns the size of the bitset, so this also covers the case
    // of no active lane. The value is stored once for all lanes, from the first active one.
    if (first >= lanes)
      return;
    auto &slot = preamble_values[{index(PYR_INTRINSIC_PREAMBLE_CLASS), index(PYR_INTRINSIC_BASE)}];
    slot.first.assign(val(s.def, first), val(s.def, first) + s.def->num_components);
    slot.second = undef(s.def, first);
    return;
  }
  case pyr_intrinsic_load_preamble: {
    auto it = preamble_values.find({index(PYR_INTRINSIC_PREAMBLE_CLASS), index(PYR_INTRINSIC_BASE)});
    for_each_lane(m, [&](unsigned l) {
      // A slot never stored, or one with fewer components than the load asks for, gives an
      // undefined result.
      if (it == preamble_values.end() || it->second.first.size() < dest->num_components) {
        set_all_undef(dest, l);
        return;
      }
      copy_vals(val(dest, l), it->second.first.data(), dest->num_components);
      undef(dest, l) = it->second.second & pyr_component_mask(dest->num_components);
    });
    return;
  }
  case pyr_intrinsic_as_uniform:
    // Copied lane by lane and not from the first active lane, so lanes that disagree keep their
    // own values.
    for_each_lane(m, [&](unsigned l) {
      copy_vals(val(dest, l), val(intr->src[0].def, l), dest->num_components);
      undef(dest, l) = undef(intr->src[0].def, l);
    });
    return;
  case pyr_intrinsic_load_param: {
    unsigned idx = index(PYR_INTRINSIC_PARAM_IDX);
    if (!fr->call || idx >= fr->call->num_params)
      stop(pyr_interp_status::error, "load_param outside a call");
    const pyr_src &p = fr->call->params[idx];
    Frame *callee = fr;
    // The argument's values belong to the caller's frame, and val, undef and ptr work on the
    // current one. The frame is switched for the reads and must be restored before the results are
    // written, hence the temporary copies.
    fr = callee->caller;
    std::vector<pyr_const_value> v(lanes * size_t(dest->num_components));
    std::vector<uint16_t> un(lanes);
    std::vector<Ptr> pt(lanes);
    for_each_lane(m, [&](unsigned l) {
      copy_vals(&v[size_t(l) * dest->num_components], val(p.def, l), dest->num_components);
      un[l] = undef(p.def, l);
      // The pointer is carried along with the value, so that a deref passed as an argument still
      // works in the callee.
      pt[l] = ptr(p.def, l);
    });
    fr = callee;
    for_each_lane(m, [&](unsigned l) {
      copy_vals(val(dest, l), &v[size_t(l) * dest->num_components], dest->num_components);
      undef(dest, l) = un[l];
      ptr(dest, l) = pt[l];
    });
    return;
  }
  case pyr_intrinsic_load_input:
  case pyr_intrinsic_load_interpolated_input:
  case pyr_intrinsic_load_output:
  case pyr_intrinsic_store_output: {
    bool store = intr->intrinsic == pyr_intrinsic_store_output;
    // The offset comes second for a store, after the value, and for an interpolated input, after
    // the barycentric.
    const pyr_src &off = intr->src[store || intr->intrinsic == pyr_intrinsic_load_interpolated_input ? 1 : 0];
    pyr_io_semantics sem = pyr_io_semantics_unpack(pyr_intrinsic_get(intr, PYR_INTRINSIC_IO_SEMANTICS));
    int region = intr->intrinsic == pyr_intrinsic_load_input || intr->intrinsic == pyr_intrinsic_load_interpolated_input
                     ? input_region
                     : output_region;
    unsigned comp = index(PYR_INTRINSIC_COMPONENT);
    for_each_lane(m, [&](unsigned l) {
      // Each location takes 16 bytes and each component 4, with the upper half word 2 bytes
      // further. Location 3 with offset 1 and component 2 is at 4 * 16 + 8 = 72.
      Ptr p{region, int64_t((sem.location + u(off, l)) * 16 + comp * 4 + (sem.high_16bits ? 2 : 0)), nullptr};
      if (src_undef(off, l, 1))
        p.region = -1;
      if (store) {
        const pyr_src &v = intr->src[0];
        uint32_t wm = index(PYR_INTRINSIC_WRITE_MASK);
        // A write mask of zero stands for all components of the value.
        store_value(p, l, v, wm ? wm : pyr_component_mask(v.def->num_components),
                    std::max(4u, v.def->bit_size / 8u), "store_output");
      } else {
        load_value(p, l, dest, std::max(4u, dest->bit_size / 8u), "load_input");
      }
    });
    return;
  }
  case pyr_intrinsic_load_barycentric_pixel:
  case pyr_intrinsic_load_barycentric_centroid:
  case pyr_intrinsic_load_barycentric_sample:
  case pyr_intrinsic_load_barycentric_at_offset:
  case pyr_intrinsic_load_barycentric_at_sample:
    // Interpolation is the identity here: an interpolated input reads the
    // invocation's own input word, whatever the barycentric says.
    for_each_lane(m, [&](unsigned l) {
      for (unsigned c = 0; c < dest->num_components; c++)
        set(dest, l, c, 0);
      undef(dest, l) = 0;
    });
    return;
  case pyr_intrinsic_demote:
  case pyr_intrinsic_demote_if:
    // A demoted lane is only flagged: it stays in the mask and goes on executing, and the helper
    // invocation queries report it.
    for_each_lane(m, [&](unsigned l) {
      if (intr->intrinsic == pyr_intrinsic_demote || u(intr->src[0], l))
        demoted[l] = 1;
    });
    return;
  case pyr_intrinsic_terminate:
  case pyr_intrinsic_terminate_if: {
    Mask t;
    for_each_lane(m, [&](unsigned l) {
      if (intr->intrinsic == pyr_intrinsic_terminate || u(intr->src[0], l))
        t.set(l);
    });
    // The lanes are collected first and removed after the loop, so the mask is not changed while
    // it is being walked. Recording them in halted keeps later barriers from treating their
    // absence as non-uniform control flow.
    halted |= t;
    m &= ~t;
    return;
  }
  default: unmodelled(pyr_intrinsic_infos[intr->intrinsic].name);
  }
}

} // namespace pyr_interp_detail
