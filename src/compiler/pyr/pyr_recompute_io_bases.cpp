// Dense base indices for the IO intrinsics of a shader, computed from the
// IO locations it uses, and the input and output counts that go with them.
#include <bitset>

#include "compiler/pyr/pyr_io.h"
#include "compiler/pyr/pyr_opt.h"

// Matches load and store intrinsics by opcode and returns the intrinsic only if its direction is
// in `modes`; anything else, sysvals or plain ALU code included, gives null. Both walks in
// pyr_recompute_io_bases filter through here, so an opcode added to the switch is counted and
// renumbered together.
pyr_intrinsic_instr *pyr_get_io_intrinsic(pyr_instr *instr, uint32_t modes, uint32_t *out_mode)
{
  if (instr->type != pyr_instr_type_intrinsic)
    return nullptr;
  pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
  uint32_t mode;
  switch (intr->intrinsic) {
  case pyr_intrinsic_load_input:
  case pyr_intrinsic_load_input_vertex:
  case pyr_intrinsic_load_interpolated_input:
  case pyr_intrinsic_load_per_primitive_input:
  case pyr_intrinsic_load_per_vertex_input:
    mode = pyr_var_shader_in;
    break;
  case pyr_intrinsic_load_output:
  case pyr_intrinsic_load_per_vertex_output:
  case pyr_intrinsic_load_per_view_output:
  case pyr_intrinsic_store_output:
  case pyr_intrinsic_store_per_primitive_output:
  case pyr_intrinsic_store_per_vertex_output:
  case pyr_intrinsic_store_per_view_output:
    mode = pyr_var_shader_out;
    break;
  default:
    return nullptr;
  }
  // Written before the `modes` test, so a caller gets the direction even when null comes back for
  // an IO intrinsic it did not ask for. For other instructions it stays untouched.
  if (out_mode)
    *out_mode = mode;
  return (modes & mode) ? intr : nullptr;
}

namespace {

using loc_set = std::bitset<128>;

unsigned count_below(const loc_set &s, unsigned loc)
{
  // Shifting the full set right by 128 - loc leaves exactly bits 0 to loc - 1. With {1, 4, 6} in
  // `s` and loc 6 the mask covers bits 0 to 5 and the result is 2: the rank of a location among
  // those used.
  const loc_set below = loc ? loc_set().set() >> (128 - loc) : loc_set();
  return unsigned((s & below).count());
}

// The number of IO locations an intrinsic covers.
unsigned covered_locations(const pyr_shader *shader, const pyr_io_semantics &sem, bool input)
{
  unsigned n = sem.num_slots;
  // Two 16-bit slots share one location, and starting in the high half shifts the range by one.
  // Two slots give (2 + 0 + 1) / 2 = 1 location from the low half, but (2 + 1 + 1) / 2 = 2 from
  // the high half.
  if (sem.medium_precision)
    n = (n + sem.high_16bits + 1) / 2;
  const zuna_shader_stage stage = zuna_shader_stage(shader->info.stage);
  // Vertex inputs and fragment outputs are not varyings, so a location number equal to a
  // VARYING_SLOT value must not be treated as a compact array there.
  const bool compact_stage = input ? stage != ZUNA_SHADER_VERTEX : stage != ZUNA_SHADER_FRAGMENT;
  if (shader->options && shader->options->compact_arrays && compact_stage &&
      ((sem.location >= VARYING_SLOT_CLIP_DIST0 && sem.location <= VARYING_SLOT_CULL_DIST1) ||
       (stage != ZUNA_SHADER_MESH &&
        (sem.location == VARYING_SLOT_TESS_LEVEL_OUTER || sem.location == VARYING_SLOT_TESS_LEVEL_INNER))))
    n = (n + 3) / 4;
  // Each enabled view gets its own copy of the locations: a view mask of 0b101 doubles the count.
  if (sem.per_view)
    n *= unsigned(__builtin_popcount(shader->info.view_mask));
  return n;
}

struct io_sets {
  loc_set regular, dual_slot, per_primitive, color; // inputs
  loc_set out_regular, out_dual_src;                // outputs
};

bool is_per_primitive_input(const pyr_shader *shader, const pyr_intrinsic_instr *intr, unsigned loc)
{
  // In a fragment shader these three locations count as per-primitive whichever intrinsic loads
  // them.
  return intr->intrinsic == pyr_intrinsic_load_per_primitive_input ||
         (shader->info.stage == ZUNA_SHADER_FRAGMENT &&
          (loc == VARYING_SLOT_PRIMITIVE_ID || loc == VARYING_SLOT_LAYER || loc == VARYING_SLOT_VIEWPORT));
}

bool is_color_input(const pyr_shader *shader, unsigned loc)
{
  // When this is false the two colours are numbered among the regular inputs.
  return shader->info.stage == ZUNA_SHADER_FRAGMENT && shader->options &&
         (shader->options->io_options & (1u << 11)) && (loc == VARYING_SLOT_COL0 || loc == VARYING_SLOT_COL1);
}

} // namespace

bool pyr_recompute_io_bases(pyr_shader *shader, uint32_t modes)
{
  pyr_function_impl *impl = pyr_shader_get_entrypoint(shader);
  if (!impl)
    return false;
  modes &= pyr_var_shader_in | pyr_var_shader_out;
  io_sets s;
  // The first walk only gathers locations. A base is a rank in the complete set, so none can be
  // assigned until every access has been seen.
  pyr_foreach_block(block, impl) {
    pyr_foreach_instr(instr, block) {
      uint32_t mode = 0;
      pyr_intrinsic_instr *intr = pyr_get_io_intrinsic(instr, modes, &mode);
      if (!intr)
        continue;
      const pyr_io_semantics sem = pyr_io_semantics_unpack(pyr_intrinsic_get(intr, PYR_INTRINSIC_IO_SEMANTICS));
      const unsigned n = covered_locations(shader, sem, mode == pyr_var_shader_in);
      // Every covered location is marked, not just the first, so that an array keeps consecutive
      // bases. The 128 limit keeps `set` within the bitset.
      for (unsigned k = 0; k < n && sem.location + k < 128; k++) {
        const unsigned loc = sem.location + k;
        if (mode == pyr_var_shader_in) {
          if (is_per_primitive_input(shader, intr, loc))
            s.per_primitive.set(loc);
          else if (is_color_input(shader, loc))
            s.color.set(loc);
          else
            s.regular.set(loc);
          // The upper half of a wide input shares its location with the lower half, so it is
          // recorded in a second set and takes one more base.
          if (sem.high_dvec2)
            s.dual_slot.set(loc);
        } else if (sem.dual_source_blend_index) {
          s.out_dual_src.set(loc);
        } else {
          s.out_regular.set(loc);
        }
      }
    }
  }

  // Colours follow every regular input, dual-slot halves included, so that
  // no two classes share a base.
  const unsigned num_regular = unsigned(s.regular.count() + s.dual_slot.count());
  const unsigned num_color = unsigned(s.color.count());
  bool progress = false;
  pyr_foreach_block(block, impl) {
    pyr_foreach_instr(instr, block) {
      uint32_t mode = 0;
      pyr_intrinsic_instr *intr = pyr_get_io_intrinsic(instr, modes, &mode);
      if (!intr)
        continue;
      const pyr_io_semantics sem = pyr_io_semantics_unpack(pyr_intrinsic_get(intr, PYR_INTRINSIC_IO_SEMANTICS));
      const unsigned loc = sem.location;
      unsigned base;
      if (mode == pyr_var_shader_in) {
        // The class tests must be the same as in the first walk, or an access would be ranked in a
        // set that lacks its location. Per-primitive inputs come last, after regular ones and
        // colours.
        if (is_per_primitive_input(shader, intr, loc))
          base = num_regular + num_color + count_below(s.per_primitive, loc);
        else if (is_color_input(shader, loc))
          base = num_regular + (loc == VARYING_SLOT_COL1 ? unsigned(s.color.test(VARYING_SLOT_COL0)) : 0);
        else
          base = count_below(s.regular, loc) + count_below(s.dual_slot, loc) + sem.high_dvec2;
      } else if (sem.dual_source_blend_index) {
        base = unsigned(s.out_regular.count()) + count_below(s.out_dual_src, loc);
      } else {
        base = count_below(s.out_regular, loc);
      }
      // Writing only on a difference lets a second run over the same shader report no progress.
      if (pyr_intrinsic_get(intr, PYR_INTRINSIC_BASE) != base) {
        pyr_intrinsic_set(intr, PYR_INTRINSIC_BASE, base);
        progress = true;
      }
    }
  }

  // A direction that was not requested has empty sets here, so its count must be left alone.
  if (modes & pyr_var_shader_in) {
    const unsigned n = num_regular + num_color + unsigned(s.per_primitive.count());
    progress |= shader->num_inputs != n;
    shader->num_inputs = n;
  }
  if (modes & pyr_var_shader_out) {
    const unsigned n = unsigned(s.out_regular.count() + s.out_dual_src.count());
    progress |= shader->num_outputs != n;
    shader->num_outputs = n;
  }
  return pyr_progress(progress, impl, pyr_metadata_all);
}
