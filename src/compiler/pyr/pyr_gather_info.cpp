// Shader information gathering: the IO, system-value, resource and per-stage
// summary that later passes read instead of walking the IR.
#include "compiler/pyr/pyr.h"
#include "compiler/pyr/pyr_io.h"

#include <vector>

namespace {

using stage_t = zuna_shader_stage;

// [start, start + count) of a 64-bit mask; never shifts by 64.
inline uint64_t range64(unsigned start, unsigned count)
{
  // The early return keeps the shift by start below 64 in the last line. It also means a location
  // converted from a negative int, which becomes a huge unsigned value, yields an empty mask.
  if (start >= 64 || count == 0)
    return 0;
  // A range that runs past bit 63 is cut off: range64(62, 4) gives end = 64, below_end = all ones,
  // and the result holds just bits 62 and 63.
  const unsigned end = std::min(start + count, 64u);
  const uint64_t below_end = end == 64 ? ~uint64_t(0) : (uint64_t(1) << end) - 1;
  return below_end & ~((uint64_t(1) << start) - 1);
}

inline bool is_const(const pyr_src &src) { return pyr_src_is_const(src); }

// The offset and arrayed-index sources of offset-based IO (null where the
// op has none).
const pyr_src *io_offset_src(const pyr_intrinsic_instr *intr)
{
  // The lookup helper takes a non-const instruction, so the const is cast away here and put back
  // on the returned pointer.
  return pyr_get_io_offset_src(const_cast<pyr_intrinsic_instr *>(intr));
}

const pyr_src *io_arrayed_index_src(const pyr_intrinsic_instr *intr)
{
  return pyr_get_io_arrayed_index_src(const_cast<pyr_intrinsic_instr *>(intr));
}

// Unpacked form of the IO semantics index. A value-initialized io_sem has zero slots and every
// flag false, which is what io_intrinsic relies on for ops that carry no semantics.
struct io_sem {
  unsigned location, num_slots;
  bool dualsrc, fbfetch, perview, high_16bits, high_dvec2, no_varying;
};

io_sem get_sem(const pyr_intrinsic_instr *intr)
{
  // The fields are packed from bit 0 upwards: seven bits of location, six bits of slot count, then
  // single flags. For example 0x85 unpacks to location 5 and num_slots 1. Shifts bind tighter than
  // &, so v >> 7 & 0x3f shifts first and masks after.
  const uint64_t v = pyr_intrinsic_get(intr, PYR_INTRINSIC_IO_SEMANTICS);
  io_sem s;
  s.location = unsigned(v & 0x7f);
  s.num_slots = unsigned(v >> 7 & 0x3f);
  s.dualsrc = v >> 13 & 1;
  s.fbfetch = v >> 14 & 1;
  s.perview = v >> 25 & 1;
  s.high_16bits = v >> 26 & 1;
  s.high_dvec2 = v >> 27 & 1;
  s.no_varying = v >> 28 & 1;
  return s;
}

// Looks through moves to the instruction that really produces the scalar and returns its intrinsic
// op. pyr_num_intrinsics serves as the "not an intrinsic" answer, so callers can compare the
// result with an op directly. *comp receives the component after the moves are resolved, which may
// differ from the one passed in.
pyr_intrinsic_op scalar_source_intrinsic(pyr_scalar s, unsigned *comp)
{
  s = pyr_scalar_chase_movs(s);
  pyr_instr *i = pyr_def_instr(s.def);
  if (comp)
    *comp = s.comp;
  return i->type == pyr_instr_type_intrinsic ? pyr_instr_as_intrinsic(i)->intrinsic
                                             : pyr_num_intrinsics;
}

// Only proves equality when component 0 comes from the load through plain moves. An index computed
// in another way counts as a different invocation, which errs towards reporting cross-invocation
// access.
bool is_invocation_id(pyr_def *def)
{
  return scalar_source_intrinsic({def, 0}, nullptr) == pyr_intrinsic_load_invocation_id;
}

// State of one walk over the reachable functions. The visited set has to be initialized before
// walk() and released after it by the owner. Results are only ORed into info or set as flags, so
// the caller must clear the masks first.
struct gather {
  pyr_shader *shader;
  pyr_shader_info *info;
  stage_t stage;
  // Function bodies already scanned, keyed by pointer.
  set visited;
  // The stage sections share a union: facts of another stage's section go to
  // a scratch copy instead of corrupting the live one.
  decltype(pyr_shader_info::fs) fs_scratch = {};
  decltype(pyr_shader_info::gs) gs_scratch = {};
  decltype(pyr_shader_info::mesh) mesh_scratch = {};
  // Code that may run for several stages should write through these accessors and not through
  // info->fs, info->gs or info->mesh. In the wrong stage the write lands in the scratch copy and
  // is dropped with this object.
  decltype(pyr_shader_info::fs) &fs() { return stage == ZUNA_SHADER_FRAGMENT ? info->fs : fs_scratch; }
  decltype(pyr_shader_info::gs) &gs() { return stage == ZUNA_SHADER_GEOMETRY ? info->gs : gs_scratch; }
  decltype(pyr_shader_info::mesh) &mesh()
  {
    // Task and mesh shaders use the same section, so both get the live one.
    return stage == ZUNA_SHADER_TASK || stage == ZUNA_SHADER_MESH ? info->mesh : mesh_scratch;
  }

  // Tells whether def is provably the invocation's own flat index. Besides the index itself, one
  // component of the local invocation ID qualifies when the workgroup extends in at most one
  // dimension. This needs info->workgroup_size to be filled in before the gathering starts.
  bool is_local_invocation_index(pyr_def *def)
  {
    unsigned c;
    pyr_intrinsic_op op = scalar_source_intrinsic({def, 0}, &c);
    if (op == pyr_intrinsic_load_local_invocation_index)
      return true;
    if (op != pyr_intrinsic_load_local_invocation_id)
      return false;
    // With size {1, 8, 1} only dimension 1 is larger than one, so component 1 of the ID equals the
    // flat index. With {4, 8, 1} two dimensions count and no single component is enough.
    unsigned larger = 0, dim = 0;
    for (unsigned i = 0; i < 3; i++)
      if (info->workgroup_size[i] > 1) {
        larger++;
        dim = i;
      }
    // In a workgroup of a single invocation every ID component is 0, and so is the index, so
    // whichever component was loaded will do.
    return larger == 0 || (larger == 1 && dim == c);
  }

  void sysval(unsigned sv)
  {
    // The bitset is addressed as 32-bit words, and the guard keeps the write within the first
    // four. Value 67, for instance, sets bit 3 of word 2.
    if (sv < 128)
      info->system_values_read[sv / 32] |= 1u << (sv % 32);
  }

  // ---- deref-based IO

  void mark_slots(pyr_variable *var, pyr_deref_instr *const *path, unsigned path_len,
                  unsigned offset, unsigned count, bool is_output_read, bool arrayed)
  {
    // A negative location means that no slot is assigned, so there is nothing to record; the
    // unsigned slot arithmetic below would also wrap.
    if (var->data.location < 0)
      return;
    const bool is_input = var->data.mode == pyr_var_shader_in;
    const int loc = var->data.location;
    // Patch variables go to the 32-bit patch masks, counted from slot 64. Those at locations 26 to
    // 29 are the exception and are recorded in the ordinary 64-bit masks.
    const bool generic_patch = var->data.patch && !(loc >= 26 && loc <= 29);

    // For arrayed IO, path[1] picks the vertex or primitive. The access counts as cross-invocation
    // unless that index is provably the invocation's own, so an unrecognized expression is
    // reported as crossing. Without an array step at path[1] the flag stays false.
    bool cross = false;
    if (arrayed && path_len > 1 && path[1]->deref_type == pyr_deref_type_array) {
      pyr_def *index = path[1]->arr.index.def;
      if (stage == ZUNA_SHADER_TESS_CTRL)
        cross = !is_invocation_id(index);
      else if (stage == ZUNA_SHADER_MESH)
        cross = !is_local_invocation_index(index);
    }
    // Indirect means a non-constant index that selects among slots. For arrayed IO the search
    // starts at path[2], because the index at path[1] selects a vertex or primitive and does not
    // move the access to another slot.
    bool indirect = false;
    if (!var->data.compact) {
      for (unsigned i = arrayed ? 2 : 1; i < path_len; i++)
        if (path[i]->deref_type == pyr_deref_type_array && !is_const(path[i]->arr.index))
          indirect = true;
    }

    // Each touched slot is recorded on its own, and the loop ends at the first one outside the
    // mask in use. A patch variable at location 66 with offset 1 gives slot 67 and so bit 3 of the
    // patch mask.
    for (unsigned i = 0; i < count; i++) {
      const unsigned slot = unsigned(loc) + offset + i;
      unsigned bit;
      if (generic_patch) {
        if (slot < 64 || slot > 95)
          break;
        bit = slot - 64;
      } else {
        if (slot > 63)
          break;
        bit = slot;
      }
      // For generic patch slots the bit is at most 31, so the casts to uint32_t below lose
      // nothing.
      const uint64_t m = uint64_t(1) << bit;
      if (is_input) {
        if (generic_patch) {
          info->patch_inputs_read |= uint32_t(m);
          if (indirect)
            info->patch_inputs_read_indirectly |= uint32_t(m);
        } else {
          info->inputs_read |= m;
          if (indirect)
            info->inputs_read_indirectly |= m;
        }
        if (stage == ZUNA_SHADER_FRAGMENT && var->data.sample)
          fs().uses_sample_qualifier = 1;
        // Each slot read by a tessellation control shader is filed as same- or cross-invocation. A
        // slot accessed both ways ends up in both masks, so neither mask alone excludes the other
        // kind of access.
        if (stage == ZUNA_SHADER_TESS_CTRL) {
          if (cross)
            info->tess.tcs_cross_invocation_inputs_read |= m;
          else
            info->tess.tcs_same_invocation_inputs_read |= m;
        }
        // Inputs are finished here; the framebuffer fetch, dual-source and per-view rules below
        // apply to outputs only.
        continue;
      }
      if (is_output_read) {
        if (generic_patch) {
          info->patch_outputs_read |= uint32_t(m);
          if (indirect)
            info->patch_outputs_read_indirectly |= uint32_t(m);
        } else {
          info->outputs_read |= m;
          if (indirect)
            info->outputs_read_indirectly |= m;
        }
        if (cross && stage == ZUNA_SHADER_TESS_CTRL)
          info->tess.tcs_cross_invocation_outputs_read |= m;
      } else if (generic_patch) {
        info->patch_outputs_written |= uint32_t(m);
        if (indirect)
          info->patch_outputs_written_indirectly |= uint32_t(m);
      } else if (!var->data.read_only) {
        // Stores to ordinary outputs marked read_only skip this branch and do not show up as
        // written.
        info->outputs_written |= m;
        if (indirect)
          info->outputs_written_indirectly |= m;
        if (cross && stage == ZUNA_SHADER_TESS_CTRL)
          info->tess.tcs_cross_invocation_outputs_written |= m;
      }
      // Mesh outputs use one mask for reads and writes alike, so this test sits outside the
      // read/write split.
      if (cross && stage == ZUNA_SHADER_MESH)
        mesh().ms_cross_invocation_output_access |= m;
      // Access to a framebuffer fetch output counts as a read of it even when the instruction is a
      // store, because the old contents are an input to the shader.
      if (var->data.fb_fetch_output) {
        info->outputs_read |= m;
        if (stage == ZUNA_SHADER_FRAGMENT) {
          fs().uses_fbfetch_output = 1;
          fs().fbfetch_is_coherent = var->data.access & 1;
        }
      }
      if (stage == ZUNA_SHADER_FRAGMENT && !is_output_read &&
          (var->data.index == 1 || loc == FRAG_RESULT_DUAL_SRC_BLEND))
        fs().color_is_dual_source = 1;
      if (var->data.per_view)
        info->per_view_outputs |= m;
    }
  }

  // Turns a deref access into a range of slots: it rebuilds the path from the variable to the
  // leaf, sums the constant offsets along it, and falls back to the whole variable when the
  // position is not known. mark_slots then records the range.
  void deref_io(pyr_intrinsic_instr *intr)
  {
    // Only the first source is examined. Derefs of other modes leave here at once, which lets
    // intrinsic() call this method for every deref op.
    pyr_deref_instr *leaf = pyr_instr_as_deref(pyr_def_instr(intr->src[0].def));
    if (!(leaf->modes & (pyr_var_shader_in | pyr_var_shader_out)))
      return;
    // Path from the variable down to the leaf, casts stepped over.
    std::vector<pyr_deref_instr *> path;
    // The walk follows parents until it meets a variable, so an input or output deref must be
    // rooted in one.
    for (pyr_deref_instr *d = leaf;;) {
      if (d->deref_type != pyr_deref_type_cast)
        path.push_back(d);
      if (d->deref_type == pyr_deref_type_var)
        break;
      d = pyr_instr_as_deref(pyr_def_instr(d->parent.def));
    }
    // The path was collected leaf first. After the reversal path[0] is the variable and path[1]
    // the first step into it, the order that the code below and mark_slots index by.
    std::reverse(path.begin(), path.end());
    if (path[0]->deref_type != pyr_deref_type_var)
      return;
    pyr_variable *var = path[0]->var;
    const bool is_output_read =
        intr->intrinsic == pyr_intrinsic_load_deref && var->data.mode == pyr_var_shader_out;
    // For arrayed IO the outermost array level stands for vertices or primitives. It is stripped
    // from the type so that type_slots covers a single element.
    const bool arrayed = pyr_is_arrayed_io(var, stage);
    const glsl_type *type = arrayed ? glsl_get_array_element(var->type) : var->type;
    // Vertex shader inputs have their own slot counting rule, so the flag goes into every count
    // made through the lambda; mixing the two rules would give offsets that do not match the type
    // size.
    const bool vs_in = stage == ZUNA_SHADER_VERTEX && var->data.mode == pyr_var_shader_in;
    auto slots = [&](const glsl_type *t) { return glsl_count_vec4_slots(t, vs_in, false); };

    // Per-view variables are recorded in full, whatever part of them is accessed.
    bool whole = var->data.per_view;
    unsigned offset = 0, count = 0, type_slots;
    if (var->data.compact) {
      // Compact arrays pack four scalars to a slot, starting at component location_frac. Six
      // elements starting at component 2 take (2 + 6 + 3) / 4 = 2 slots.
      type_slots = (var->data.location_frac + glsl_get_length(type) + 3) / 4;
      if (!whole) {
        pyr_deref_instr *last = path.back();
        // The access covers the complete array, either directly or after choosing just the vertex
        // or primitive, so all of its slots count.
        if (last->deref_type == pyr_deref_type_var ||
            (arrayed && path.size() == 2)) {
          offset = 0;
          count = type_slots;
        } else if (last->deref_type == pyr_deref_type_array && is_const(last->arr.index)) {
          // One element lies in one slot. Index 3 in an array that starts at component 2 is scalar
          // 5, so the offset is 5 / 4 = 1, the second slot.
          offset = unsigned(pyr_const_value_as_uint(*pyr_src_as_const_value(last->arr.index),
                                                    last->arr.index.def->bit_size) +
                            var->data.location_frac) / 4;
          count = 1;
        } else {
          whole = true;
        }
      }
    } else {
      type_slots = slots(type);
      // Steps at or above stop add nothing to the offset: path[0] is the variable itself, and for
      // arrayed IO path[1] is the vertex or primitive index.
      const unsigned stop = arrayed ? 1 : 0;
      // Sums the offset from the leaf upwards. For a struct with a vec4 followed by mat4 b[2], the
      // access b[1][2] adds 2 for the column, 4 for the matrix and 1 for the leading vec4, which
      // gives offset 7.
      for (size_t i = path.size() - 1; !whole && i > stop; i--) {
        pyr_deref_instr *d = path[i];
        pyr_deref_instr *parent = path[i - 1];
        if (d->deref_type == pyr_deref_type_struct) {
          // A field starts after the slots of all fields declared before it.
          for (unsigned m = 0; m < d->strct.index; m++)
            offset += slots(glsl_get_struct_field(parent->type, m));
        } else if (d->deref_type == pyr_deref_type_array) {
          // With a dynamic index the slot is unknown, so the partial sum is dropped and the whole
          // variable is marked.
          if (!is_const(d->arr.index)) {
            whole = true;
            break;
          }
          // d->type is the element type, so its slot count is the stride of this array level.
          offset += slots(d->type) *
                    unsigned(pyr_const_value_as_uint(*pyr_src_as_const_value(d->arr.index),
                                                     d->arr.index.def->bit_size));
          if (!arrayed && stage == ZUNA_SHADER_MESH && i == 1)
            break;
        } else {
          whole = true; // wildcards and the rest
        }
      }
      // An access may stop at an aggregate, and then it covers every slot of that struct or array.
      count = slots(path.back()->type);
    }
    // A constant index beyond the end is treated like an unknown one. For vec4 a[3], index 5 gives
    // offset 5 >= 3, and slots 0 to 2 of the variable are marked instead of slots owned by a
    // neighbour.
    if (whole || offset >= type_slots) {
      offset = 0;
      count = type_slots;
      // Mesh primitive indices that are not per-primitive are counted by one array element, so the
      // array length does not spill into the slots that follow.
      if (stage == ZUNA_SHADER_MESH && var->data.location == VARYING_SLOT_PRIMITIVE_INDICES &&
          !var->data.per_primitive && glsl_type_is_array(type))
        count = slots(glsl_get_array_element(type));
    }
    mark_slots(var, path.data(), unsigned(path.size()), offset, count, is_output_read, arrayed);

    // Dual-slot attributes are marked over the full variable even when one element is read. A
    // variable without a location gives an empty range, since its negative location converts to a
    // value above 63.
    if (vs_in) {
      const glsl_type *bare = glsl_without_array(var->type);
      if (glsl_type_is_dual_slot(bare))
        info->vs.double_inputs |= range64(unsigned(var->data.location), slots(var->type));
    }
  }

  // ---- offset-based IO

  void io_intrinsic(pyr_intrinsic_instr *intr, bool is_input, bool is_output_load)
  {
    // Handles three cases through two flags: an input load, an output load, or a store when both
    // are false. The semantics are first turned into a slot mask, which is then ORed into the
    // masks for that case. Ops without semantics keep empty masks and can only set the flags that
    // depend on the op itself.
    const pyr_intrinsic_op op = intr->intrinsic;
    const bool has_sem = pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_IO_SEMANTICS);
    io_sem sem = {};
    uint64_t mask = 0;
    uint16_t mask16 = 0;
    bool patch_special = false, indirect = false;
    if (has_sem) {
      sem = get_sem(intr);
      unsigned loc = sem.location;
      // Tested on the location as encoded, before the rebasing below. These four slots are kept
      // out of the patch masks even when a patch-style op accesses them.
      patch_special = loc >= VARYING_SLOT_TESS_LEVEL_OUTER && loc <= VARYING_SLOT_TESS_LEVEL_OUTER + 3;
      // Patch locations are moved down to bits 0 to 31 so that the mask fits the 32-bit patch
      // fields; location 66 becomes bit 2.
      if (loc >= 64 && loc < 96)
        loc -= 64;
      // Locations 96 to 111 address 16-bit varyings, two halves to a slot, and have a mask of
      // their own. Starting in the high half with num_slots 2 gives (2 + 1 + 1) / 2 = 2 slots,
      // while starting in the low half gives 1. The 64-bit mask stays empty for them.
      if (loc >= 96 && loc < 112) {
        const unsigned n16 = (sem.num_slots + sem.high_16bits + 1) / 2;
        mask16 = uint16_t(range64(loc - 96, n16));
      } else {
        unsigned n = sem.num_slots;
        // With compact arrays the count for these locations is in scalars, so it is rounded up to
        // slots: 6 becomes 2. A vertex shader's load_input is exempt, because there the same
        // numbers are attribute locations.
        if (shader->options && shader->options->compact_arrays &&
            ((loc >= 17 && loc <= 20) || loc == 26 || loc == 27) &&
            !(op == pyr_intrinsic_load_input && stage == ZUNA_SHADER_VERTEX))
          n = (n + 3) / 4;
        mask = range64(loc, n);
      }
      // An op without an offset source addresses a fixed slot and is therefore direct.
      const pyr_src *off = io_offset_src(intr);
      indirect = off && !is_const(*off);
    }

    if (is_input) {
      // In tessellation evaluation a plain load_input has no vertex index and reads per-patch
      // data, apart from the four special slots. The per-vertex loads use the ordinary masks in
      // the other branch.
      if (stage == ZUNA_SHADER_TESS_EVAL && op == pyr_intrinsic_load_input && !patch_special) {
        info->patch_inputs_read |= uint32_t(mask);
        if (indirect)
          info->patch_inputs_read_indirectly |= uint32_t(mask);
      } else {
        info->inputs_read |= mask;
        if (sem.high_dvec2)
          info->dual_slot_inputs |= mask;
        if (op == pyr_intrinsic_load_per_primitive_input)
          info->per_primitive_inputs |= mask;
        info->inputs_read_16bit |= mask16;
        if (indirect) {
          info->inputs_read_indirectly |= mask;
          info->inputs_read_indirectly_16bit |= mask16;
        }
      }
      // This is recorded in addition to inputs_read above. The op check comes first because the
      // index source is dereferenced without a null test.
      if (stage == ZUNA_SHADER_TESS_CTRL && op == pyr_intrinsic_load_per_vertex_input) {
        if (is_invocation_id(io_arrayed_index_src(intr)->def))
          info->tess.tcs_same_invocation_inputs_read |= mask;
        else
          info->tess.tcs_cross_invocation_inputs_read |= mask;
      }
      if (stage == ZUNA_SHADER_FRAGMENT && op == pyr_intrinsic_load_interpolated_input) {
        // The first source is the barycentric value, and the instruction that produced it tells
        // how the input is interpolated. Only NOPERSPECTIVE counts as linear; every other mode,
        // NONE included, is filed under perspective.
        pyr_instr *bary = pyr_def_instr(intr->src[0].def);
        if (bary->type == pyr_instr_type_intrinsic &&
            pyr_intrinsic_instr_has(pyr_instr_as_intrinsic(bary), PYR_INTRINSIC_INTERP_MODE)) {
          if (pyr_intrinsic_get(pyr_instr_as_intrinsic(bary), PYR_INTRINSIC_INTERP_MODE) ==
              INTERP_MODE_NOPERSPECTIVE)
            info->linear_varyings |= mask;
          else
            info->perspective_varyings |= mask;
        } else {
          // The flag starts at 1 for fragment shaders, and a single input whose barycentrics come
          // from elsewhere clears it for the whole shader.
          info->known_interpolation_qualifiers = 0;
        }
      }
      return;
    }

    // May be null for ops without an arrayed index. The conditions below therefore test the op
    // before they dereference it, and that order has to stay.
    const pyr_src *index = io_arrayed_index_src(intr);
    if (is_output_load) {
      // A plain load_output in tessellation control carries no vertex index and so refers to patch
      // data; the special slots go to the ordinary masks instead.
      if (stage == ZUNA_SHADER_TESS_CTRL && op == pyr_intrinsic_load_output && !patch_special) {
        info->patch_outputs_read |= uint32_t(mask);
        if (indirect)
          info->patch_outputs_read_indirectly |= uint32_t(mask);
      } else {
        info->outputs_read |= mask;
        info->outputs_read_16bit |= mask16;
        if (indirect) {
          info->outputs_read_indirectly |= mask;
          info->outputs_read_indirectly_16bit |= mask16;
        }
      }
      if (stage == ZUNA_SHADER_TESS_CTRL && op == pyr_intrinsic_load_per_vertex_output &&
          !is_invocation_id(index->def))
        info->tess.tcs_cross_invocation_outputs_read |= mask;
      // An index that cannot be tied to the current invocation marks the slots as accessed across
      // invocations, the same rule that the stores below use.
      if (stage == ZUNA_SHADER_MESH &&
          (op == pyr_intrinsic_load_per_vertex_output ||
           op == pyr_intrinsic_load_per_primitive_output) &&
          !is_local_invocation_index(index->def))
        mesh().ms_cross_invocation_output_access |= mask;
      if (stage == ZUNA_SHADER_FRAGMENT) {
        if (op == pyr_intrinsic_load_pixel_local)
          fs().uses_pixel_local_storage = 1;
        if (sem.fbfetch)
          fs().uses_fbfetch_output = 1;
      }
      if (sem.perview)
        info->per_view_outputs |= mask;
      return;
    }

    // Output stores.
    if (stage == ZUNA_SHADER_TESS_CTRL && op == pyr_intrinsic_store_output && !patch_special) {
      // As with the loads, an unindexed store in tessellation control writes patch data. Its mask
      // was rebased to bit 0, so the cast keeps all 32 patch slots.
      info->patch_outputs_written |= uint32_t(mask);
      if (indirect)
        info->patch_outputs_written_indirectly |= uint32_t(mask);
      // A store flagged no_varying still counts as written but not as feeding the next stage, so
      // the varying masks can be smaller than the written ones.
      if (!sem.no_varying)
        info->tess.tcs_varying_patch_outputs |= uint32_t(mask);
    } else {
      info->outputs_written |= mask;
      info->outputs_written_16bit |= mask16;
      if (op == pyr_intrinsic_store_per_primitive_output)
        info->per_primitive_outputs |= mask;
      if (indirect) {
        info->outputs_written_indirectly |= mask;
        info->outputs_written_indirectly_16bit |= mask16;
      }
      if (stage == ZUNA_SHADER_TESS_CTRL) {
        // The op test guards the dereference of index, which plain stores to the special slots,
        // also handled in this branch, do not need.
        if (op == pyr_intrinsic_store_per_vertex_output && !is_invocation_id(index->def))
          info->tess.tcs_cross_invocation_outputs_written |= mask;
        if (!sem.no_varying) {
          info->tess.tcs_varying_outputs |= mask;
          info->tess.tcs_varying_outputs_16bit |= mask16;
        }
      }
    }
    if (stage == ZUNA_SHADER_MESH &&
        (op == pyr_intrinsic_store_per_vertex_output ||
         op == pyr_intrinsic_store_per_primitive_output) &&
        !is_local_invocation_index(index->def))
      mesh().ms_cross_invocation_output_access |= mask;
    if (stage == ZUNA_SHADER_FRAGMENT) {
      if (sem.dualsrc)
        fs().color_is_dual_source = 1;
      if (op == pyr_intrinsic_store_pixel_local)
        fs().uses_pixel_local_storage = 1;
    }
    if (sem.perview)
      info->per_view_outputs |= mask;
  }

  void barycentric(pyr_intrinsic_instr *intr, unsigned persp, unsigned linear)
  {
    // NONE normally means perspective interpolation. When the compiler option says otherwise, a
    // load with mode NONE records neither system value.
    const unsigned mode = unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_INTERP_MODE));
    const bool none_not_persp =
        shader->options && shader->options->barycentric_none_not_perspective;
    if (mode == INTERP_MODE_SMOOTH || (mode == INTERP_MODE_NONE && !none_not_persp))
      sysval(persp);
    else if (mode == INTERP_MODE_NOPERSPECTIVE)
      sysval(linear);
  }

  // The generic rule for intrinsics with neither a case of their own nor a system value in
  // intrinsic(). It works from op lists and from the flags in the intrinsic table.
  void default_rule(pyr_intrinsic_instr *intr)
  {
    switch (intr->intrinsic) {
    case pyr_intrinsic_bindless_image_atomic:
    case pyr_intrinsic_bindless_image_atomic_swap:
    case pyr_intrinsic_bindless_image_descriptor_amd:
    case pyr_intrinsic_bindless_image_format:
    case pyr_intrinsic_bindless_image_load_raw_intel:
    case pyr_intrinsic_bindless_image_order:
    case pyr_intrinsic_bindless_image_samples:
    case pyr_intrinsic_bindless_image_samples_identical:
    case pyr_intrinsic_bindless_image_size:
    case pyr_intrinsic_bindless_image_store:
    case pyr_intrinsic_bindless_image_store_raw_intel:
    case pyr_intrinsic_bindless_resource_qsc:
      info->uses_bindless_resources = 1;
      break;
    default:
      break;
    }
    if (pyr_intrinsic_writes_external_memory(intr))
      info->writes_memory = 1;

    const uint32_t flags = pyr_intrinsic_infos[intr->intrinsic].flags;
    const bool is_fs = stage == ZUNA_SHADER_FRAGMENT;
    // Quad operations need helper invocations. Plain and coarse derivatives are satisfied with the
    // coarse kind; all other quad operations ask for full quads too. An op that has both flags is
    // handled as a quad op only.
    if (flags & PYR_INTRINSIC_QUAD) {
      if (is_fs) {
        fs().needs_coarse_quad_helper_invocations = 1;
        switch (intr->intrinsic) {
        case pyr_intrinsic_ddx:
        case pyr_intrinsic_ddx_coarse:
        case pyr_intrinsic_ddy:
        case pyr_intrinsic_ddy_coarse:
          break;
        default:
          fs().needs_full_quad_helper_invocations = 1;
        }
      }
    } else if (flags & PYR_INTRINSIC_SUBGROUP) {
      info->uses_wide_subgroup_intrinsics = true;
      // is_fs must be tested first: require_full_quads lives in the shared union and would be
      // another stage's data elsewhere. It is read here as a setting made before the gathering.
      if (is_fs && info->fs.require_full_quads) {
        fs().needs_coarse_quad_helper_invocations = 1;
        fs().needs_full_quad_helper_invocations = 1;
      }
    }

    switch (intr->intrinsic) {
    case pyr_intrinsic_image_deref_levels:
    case pyr_intrinsic_image_deref_samples:
    case pyr_intrinsic_image_deref_size:
    case pyr_intrinsic_image_heap_levels:
    case pyr_intrinsic_image_heap_samples:
    case pyr_intrinsic_image_heap_size:
    case pyr_intrinsic_image_levels:
    case pyr_intrinsic_image_samples:
    case pyr_intrinsic_image_size:
    case pyr_intrinsic_bindless_image_levels:
    case pyr_intrinsic_bindless_image_samples:
    case pyr_intrinsic_bindless_image_size:
    case pyr_intrinsic_get_ssbo_size:
    case pyr_intrinsic_get_ubo_size:
      info->uses_resource_info_query = 1;
      break;
    default:
      break;
    }
  }

  // Dispatches in three steps: explicit cases, then system values, then default_rule. Every
  // explicit case returns, so the memory-write, bindless and subgroup handling of default_rule
  // does not apply to it. An op given a case here has to set those facts itself, as the deref and
  // bindless load cases do.
  void intrinsic(pyr_intrinsic_instr *intr)
  {
    const bool is_fs = stage == ZUNA_SHADER_FRAGMENT;
    switch (intr->intrinsic) {
    case pyr_intrinsic_abort:
      info->has_abort = 1;
      return;
    case pyr_intrinsic_barrier:
      // One barrier can be both kinds. Each scope is checked separately, and SCOPE_NONE means that
      // this half is absent.
      if (pyr_intrinsic_get(intr, PYR_INTRINSIC_EXECUTION_SCOPE) != SCOPE_NONE)
        info->has_execution_barrier = 1;
      if (pyr_intrinsic_get(intr, PYR_INTRINSIC_MEMORY_SCOPE) != SCOPE_NONE)
        info->has_memory_barrier = 1;
      return;
    case pyr_intrinsic_bindless_image_load:
    case pyr_intrinsic_bindless_image_sparse_load:
      info->uses_bindless_resources = 1;
      [[fallthrough]];
    case pyr_intrinsic_image_heap_load:
    case pyr_intrinsic_image_heap_sparse_load: {
      // Loading from a subpass image reads the current framebuffer contents, so it is reported as
      // framebuffer fetch.
      const uint64_t dim = pyr_intrinsic_get(intr, PYR_INTRINSIC_IMAGE_DIM);
      if (dim == GLSL_SAMPLER_DIM_SUBPASS || dim == GLSL_SAMPLER_DIM_SUBPASS_MS)
        fs().uses_fbfetch_output = 1;
      return;
    }
    case pyr_intrinsic_image_deref_load:
    case pyr_intrinsic_image_deref_sparse_load: {
      pyr_deref_instr *d = pyr_instr_as_deref(pyr_def_instr(intr->src[0].def));
      // Array and other steps are skipped until the image variable is found, since its declared
      // type holds the dimension.
      while (d->deref_type != pyr_deref_type_var)
        d = pyr_instr_as_deref(pyr_def_instr(d->parent.def));
      const glsl_type *t = glsl_without_array(d->var->type);
      if (t->sampler_dimensionality == GLSL_SAMPLER_DIM_SUBPASS ||
          t->sampler_dimensionality == GLSL_SAMPLER_DIM_SUBPASS_MS) {
        // This changes the variable in the shader and not just the info, so the gathering is not
        // purely a read of the IR.
        d->var->data.fb_fetch_output = 1;
        fs().uses_fbfetch_output = 1;
      }
      return;
    }
    case pyr_intrinsic_load_deref:
    case pyr_intrinsic_store_deref:
    case pyr_intrinsic_copy_deref:
    case pyr_intrinsic_interp_deref_at_centroid:
    case pyr_intrinsic_interp_deref_at_offset:
    case pyr_intrinsic_interp_deref_at_sample:
    case pyr_intrinsic_interp_deref_at_vertex: {
      // Covers inputs and outputs only. Derefs into other memory pass through it without effect
      // and are judged by the two checks that follow.
      deref_io(intr);
      if (pyr_intrinsic_writes_external_memory(intr))
        info->writes_memory = 1;
      const uint32_t modes = pyr_instr_as_deref(pyr_def_instr(intr->src[0].def))->modes;
      if (is_fs && (modes & (pyr_var_mem_pixel_local_in | pyr_var_mem_pixel_local_out |
                          pyr_var_mem_pixel_local)))
        fs().uses_pixel_local_storage = 1;
      return;
    }
    case pyr_intrinsic_demote:
    case pyr_intrinsic_demote_if:
    case pyr_intrinsic_terminate:
    case pyr_intrinsic_terminate_if:
      if (is_fs)
        fs().uses_discard = 1;
      return;
    case pyr_intrinsic_demote_samples:
      fs().uses_discard = 1;
      return;
    case pyr_intrinsic_end_primitive:
    case pyr_intrinsic_end_primitive_nv:
    case pyr_intrinsic_end_primitive_with_counter:
      // Ending a primitive also names a stream, so the case continues into the emit rule and marks
      // that stream active.
      gs().uses_end_primitive = 1;
      [[fallthrough]];
    case pyr_intrinsic_emit_vertex:
    case pyr_intrinsic_emit_vertex_nv:
    case pyr_intrinsic_emit_vertex_with_counter:
      // The mask with 3 keeps the stream within four bits; stream 2 sets 0x4.
      gs().active_stream_mask |= 1u << (pyr_intrinsic_get(intr, PYR_INTRINSIC_STREAM_ID) & 3);
      return;
    case pyr_intrinsic_is_helper_invocation:
      sysval(SYSTEM_VALUE_HELPER_INVOCATION);
      return;
    case pyr_intrinsic_launch_mesh_workgroups:
    case pyr_intrinsic_launch_mesh_workgroups_with_payload_deref:
      // Each component is resolved separately, so a size vector with only some constant parts
      // still records those. For task shaders the fields are zeroed before the walk, so 0 is left
      // where no constant was found.
      for (unsigned i = 0; i < 3; i++) {
        pyr_scalar s = pyr_scalar_chase_movs({intr->src[0].def, i});
        pyr_instr *si = pyr_def_instr(s.def);
        if (si->type == pyr_instr_type_load_const)
          mesh().mesh_dispatch_dimensions[i] = uint32_t(pyr_const_value_as_uint(
              pyr_instr_as_load_const(si)->value[s.comp], s.def->bit_size));
      }
      return;
    case pyr_intrinsic_load_barycentric_pixel:
      barycentric(intr, SYSTEM_VALUE_BARYCENTRIC_PERSP_PIXEL, SYSTEM_VALUE_BARYCENTRIC_LINEAR_PIXEL);
      return;
    case pyr_intrinsic_load_barycentric_centroid:
      barycentric(intr, SYSTEM_VALUE_BARYCENTRIC_PERSP_CENTROID,
                  SYSTEM_VALUE_BARYCENTRIC_LINEAR_CENTROID);
      return;
    case pyr_intrinsic_load_barycentric_sample:
      barycentric(intr, SYSTEM_VALUE_BARYCENTRIC_PERSP_SAMPLE,
                  SYSTEM_VALUE_BARYCENTRIC_LINEAR_SAMPLE);
      if (is_fs)
        fs().uses_sample_qualifier = 1;
      return;
    case pyr_intrinsic_load_barycentric_coord_pixel:
    case pyr_intrinsic_load_barycentric_coord_centroid:
    case pyr_intrinsic_load_barycentric_coord_sample:
    case pyr_intrinsic_load_barycentric_coord_at_offset:
    case pyr_intrinsic_load_barycentric_coord_at_sample: {
      // Here NONE is always taken as perspective; the option consulted by barycentric() has no
      // influence on these ops.
      const uint64_t mode = pyr_intrinsic_get(intr, PYR_INTRINSIC_INTERP_MODE);
      if (mode == INTERP_MODE_NONE || mode == INTERP_MODE_SMOOTH)
        sysval(67);
      else if (mode == INTERP_MODE_NOPERSPECTIVE)
        sysval(68);
      return;
    }
    case pyr_intrinsic_load_input:
    case pyr_intrinsic_load_input_vertex:
    case pyr_intrinsic_load_interpolated_input:
    case pyr_intrinsic_load_per_primitive_input:
    case pyr_intrinsic_load_per_vertex_input:
    case pyr_intrinsic_load_attr_tlo:
      io_intrinsic(intr, true, false);
      return;
    case pyr_intrinsic_load_output:
    case pyr_intrinsic_load_per_primitive_output:
    case pyr_intrinsic_load_per_vertex_output:
    case pyr_intrinsic_load_per_view_output:
    case pyr_intrinsic_load_pixel_local:
      io_intrinsic(intr, false, true);
      return;
    case pyr_intrinsic_store_output:
    case pyr_intrinsic_store_per_primitive_output:
    case pyr_intrinsic_store_per_vertex_output:
    case pyr_intrinsic_store_per_view_output:
    case pyr_intrinsic_store_pixel_local:
      io_intrinsic(intr, false, false);
      return;
    case pyr_intrinsic_load_tile_image:
    case pyr_intrinsic_load_tile_tlo:
    case pyr_intrinsic_load_tile_res_tlo:
      // Tile accesses go straight into the output mask by their encoded location, without the
      // patch, 16-bit or indirect handling of io_intrinsic.
      if (pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_IO_SEMANTICS)) {
        io_sem s = get_sem(intr);
        info->outputs_read |= range64(s.location, s.num_slots);
      }
      return;
    case pyr_intrinsic_blend_tlo:
    case pyr_intrinsic_blend2_tlo:
    case pyr_intrinsic_store_tile_tlo:
      if (pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_IO_SEMANTICS)) {
        io_sem s = get_sem(intr);
        info->outputs_written |= range64(s.location, s.num_slots);
      }
      return;
    case pyr_intrinsic_sample_mask_agx:
      info->outputs_written |= uint64_t(1) << FRAG_RESULT_SAMPLE_MASK;
      return;
    case pyr_intrinsic_store_zs_agx:
      // Sets output bits 0 and 1 together, whichever values the instruction really supplies.
      info->outputs_written |= 0x3;
      return;
    default:
      break;
    }
    // SYSTEM_VALUE_MAX is the answer for intrinsics that are not system value loads; only those go
    // on to default_rule.
    const unsigned sv = pyr_system_value_from_intrinsic(intr->intrinsic);
    if (sv < SYSTEM_VALUE_MAX) {
      sysval(sv);
      return;
    }
    default_rule(intr);
  }

  void tex(pyr_tex_instr *tex)
  {
    // Implicit derivatives are differences between neighbouring pixels, so the neighbours must run
    // even where the primitive does not cover them.
    if (stage == ZUNA_SHADER_FRAGMENT && pyr_tex_instr_has_implicit_derivative(tex))
      fs().needs_coarse_quad_helper_invocations = 1;
    for (unsigned i = 0; i < tex->num_srcs; i++)
      if (tex->src[i].src_type == pyr_tex_src_texture_handle ||
          tex->src[i].src_type == pyr_tex_src_sampler_handle)
        info->uses_bindless_resources = 1;
    if (tex->offset_non_uniform)
      info->has_nonuniform_texture_offsets = 1;
    // Queries ask about the resource and do not read its texels, so a query on a subpass texture
    // is no framebuffer fetch.
    if (!pyr_tex_instr_is_query(tex) && (tex->sampler_dim == GLSL_SAMPLER_DIM_SUBPASS ||
                                        tex->sampler_dim == GLSL_SAMPLER_DIM_SUBPASS_MS))
      fs().uses_fbfetch_output = 1;
    if (tex->op == pyr_texop_tg4)
      info->uses_texture_gather = 1;
    else if (tex->op == pyr_texop_txs || tex->op == pyr_texop_query_levels ||
             tex->op == pyr_texop_texture_samples)
      info->uses_resource_info_query = 1;
  }

  void alu(pyr_alu_instr *alu)
  {
    // Bit sizes are powers of two, so ORing them builds a set: a conversion from 16-bit to 32-bit
    // float leaves 16 | 32 = 48 in bit_sizes_float. Every base type other than float, booleans
    // included, is collected in bit_sizes_int.
    const pyr_op_info &oi = pyr_op_infos[alu->op];
    for (unsigned i = 0; i < oi.num_inputs; i++) {
      const uint8_t bits = alu->src[i].src.def->bit_size;
      if (pyr_alu_type_get_base_type(oi.input_types[i]) == pyr_type_float)
        info->bit_sizes_float |= bits;
      else
        info->bit_sizes_int |= bits;
    }
    if (pyr_alu_type_get_base_type(oi.output_type) == pyr_type_float)
      info->bit_sizes_float |= alu->def.bit_size;
    else
      info->bit_sizes_int |= alu->def.bit_size;
  }

  // Scans a function and, at each call, the function called. Only code reachable from the first
  // function contributes to the summary.
  void walk(pyr_function_impl *impl)
  {
    if (_zuna_set_search(&visited, impl))
      return;
    // Added before the body is scanned, so a function that reaches itself through calls does not
    // recurse forever, and one called from several places is scanned once.
    _zuna_set_add(&visited, impl);
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        switch (instr->type) {
        case pyr_instr_type_alu: alu(pyr_instr_as_alu(instr)); break;
        case pyr_instr_type_tex: tex(pyr_instr_as_tex(instr)); break;
        case pyr_instr_type_intrinsic: intrinsic(pyr_instr_as_intrinsic(instr)); break;
        case pyr_instr_type_call:
          if (pyr_function *callee = pyr_instr_as_call(instr)->callee; callee && callee->impl)
            walk(callee->impl);
          break;
        default: break;
        }
      }
    }
  }
};

// Counts ray query objects, not variables: an array of arrays [2][3] adds 6, and the lower bound
// of 1 makes a variable without array dimensions count once.
unsigned ray_queries(pyr_list *vars)
{
  unsigned n = 0;
  pyr_foreach_variable(var, vars)
    if (var->data.ray_query)
      n += std::max(glsl_get_aoa_size(var->type), 1u);
  return n;
}

} // namespace

// Decides by op whether an intrinsic can change memory visible outside the shader invocation. The
// default is false, so a new storing or atomic op has to be listed here or writes_memory will miss
// it.
bool pyr_intrinsic_writes_external_memory(const pyr_intrinsic_instr *intr)
{
  switch (intr->intrinsic) {
  case pyr_intrinsic_atomic_counter_add:
  case pyr_intrinsic_atomic_counter_add_deref:
  case pyr_intrinsic_atomic_counter_and:
  case pyr_intrinsic_atomic_counter_and_deref:
  case pyr_intrinsic_atomic_counter_comp_swap:
  case pyr_intrinsic_atomic_counter_comp_swap_deref:
  case pyr_intrinsic_atomic_counter_exchange:
  case pyr_intrinsic_atomic_counter_exchange_deref:
  case pyr_intrinsic_atomic_counter_inc:
  case pyr_intrinsic_atomic_counter_inc_deref:
  case pyr_intrinsic_atomic_counter_max:
  case pyr_intrinsic_atomic_counter_max_deref:
  case pyr_intrinsic_atomic_counter_min:
  case pyr_intrinsic_atomic_counter_min_deref:
  case pyr_intrinsic_atomic_counter_or:
  case pyr_intrinsic_atomic_counter_or_deref:
  case pyr_intrinsic_atomic_counter_post_dec:
  case pyr_intrinsic_atomic_counter_post_dec_deref:
  case pyr_intrinsic_atomic_counter_pre_dec:
  case pyr_intrinsic_atomic_counter_pre_dec_deref:
  case pyr_intrinsic_atomic_counter_xor:
  case pyr_intrinsic_atomic_counter_xor_deref:
  case pyr_intrinsic_bindless_image_atomic:
  case pyr_intrinsic_bindless_image_atomic_swap:
  case pyr_intrinsic_bindless_image_store:
  case pyr_intrinsic_bindless_image_store_raw_intel:
  case pyr_intrinsic_global_atomic:
  case pyr_intrinsic_global_atomic_swap:
  case pyr_intrinsic_image_atomic:
  case pyr_intrinsic_image_atomic_swap:
  case pyr_intrinsic_image_deref_atomic:
  case pyr_intrinsic_image_deref_atomic_swap:
  case pyr_intrinsic_image_deref_store:
  case pyr_intrinsic_image_deref_store_raw_intel:
  case pyr_intrinsic_image_heap_atomic:
  case pyr_intrinsic_image_heap_atomic_swap:
  case pyr_intrinsic_image_heap_store:
  case pyr_intrinsic_image_heap_store_raw_intel:
  case pyr_intrinsic_image_store:
  case pyr_intrinsic_image_store_raw_intel:
  case pyr_intrinsic_ssbo_atomic:
  case pyr_intrinsic_ssbo_atomic_qsc:
  case pyr_intrinsic_ssbo_atomic_swap:
  case pyr_intrinsic_ssbo_atomic_swap_qsc:
  case pyr_intrinsic_store_buffer_amd:
  case pyr_intrinsic_store_global:
  case pyr_intrinsic_store_global_amd:
  case pyr_intrinsic_store_global_rulo:
  case pyr_intrinsic_store_global_offset:
  case pyr_intrinsic_store_ssbo:
  case pyr_intrinsic_store_ssbo_qsc:
    return true;
  case pyr_intrinsic_store_deref:
  case pyr_intrinsic_deref_atomic:
  case pyr_intrinsic_deref_atomic_swap:
    // For derefs the op is not enough, as the same store may target a local variable; only SSBO
    // and global memory count.
    return pyr_instr_as_deref(pyr_def_instr(intr->src[0].def))->modes &
           (pyr_var_mem_ssbo | pyr_var_mem_global);
  default:
    return false;
  }
}

// Rebuilds the summary in a fixed order: clear the fields, count resources from the variables,
// walk the code, then add what depends on declarations or on the finished masks. The info is not
// wiped as a whole, because settings such as the stage and workgroup size are read from it and
// must already be valid.
void pyr_shader_gather_info(pyr_shader *shader, pyr_function_impl *entrypoint)
{
  pyr_shader_info *info = &shader->info;
  const stage_t stage = stage_t(info->stage);

  info->bit_sizes_float = info->bit_sizes_int = 0;
  info->num_textures = info->num_images = 0;
  info->uses_bindless_resources = 0;
  info->has_nonuniform_texture_offsets = 0;

  pyr_foreach_shader_variable(var, shader) {
    const uint32_t mode = var->data.mode;
    if (mode == pyr_var_uniform || mode == pyr_var_image) {
      // A bindless variable takes no binding, so it sets the flag instead of adding to the counts.
      // Members of interface blocks are left out of both.
      if (var->data.bindless) {
        info->uses_bindless_resources = 1;
      } else if (!var->interface_type) {
        info->num_textures += uint8_t(glsl_type_get_sampler_count(var->type) +
                                      glsl_type_get_texture_count(var->type));
        info->num_images += uint8_t(glsl_type_get_image_count(var->type));
      }
    } else if (mode == pyr_var_shader_in || mode == pyr_var_shader_out) {
      // A sampler or image passed between stages can only travel as a handle, which makes the
      // shader bindless.
      const glsl_type *bare = glsl_without_array(var->type);
      if (glsl_type_is_sampler(bare) || glsl_type_is_image(bare))
        info->uses_bindless_resources = 1;
    }
  }

  // The walk only ever adds bits, so without this clearing a second run after optimization would
  // keep slots that the code no longer touches.
  info->inputs_read = info->dual_slot_inputs = info->outputs_written = info->outputs_read = 0;
  memset(info->system_values_read, 0, sizeof(info->system_values_read));
  info->inputs_read_indirectly = info->outputs_read_indirectly =
      info->outputs_written_indirectly = 0;
  info->patch_inputs_read_indirectly = info->patch_outputs_read_indirectly =
      info->patch_outputs_written_indirectly = 0;
  info->inputs_read_16bit = info->outputs_written_16bit = info->outputs_read_16bit = 0;
  info->inputs_read_indirectly_16bit = info->outputs_read_indirectly_16bit =
      info->outputs_written_indirectly_16bit = 0;
  info->patch_inputs_read = info->patch_outputs_written = info->patch_outputs_read = 0;
  info->per_primitive_inputs = info->per_primitive_outputs = info->per_view_outputs = 0;
  info->uses_resource_info_query = 0;

  // Only the section of the current stage may be cleared: the sections share storage, and zeroing
  // another one would overwrite live data.
  switch (stage) {
  case ZUNA_SHADER_VERTEX:
    info->vs.double_inputs = 0;
    break;
  case ZUNA_SHADER_TESS_CTRL:
    info->tess.tcs_same_invocation_inputs_read = info->tess.tcs_cross_invocation_inputs_read = 0;
    info->tess.tcs_cross_invocation_outputs_read = 0;
    info->tess.tcs_cross_invocation_outputs_written = 0;
    info->tess.tcs_varying_outputs = 0;
    info->tess.tcs_varying_patch_outputs = 0;
    info->tess.tcs_varying_outputs_16bit = 0;
    break;
  case ZUNA_SHADER_FRAGMENT:
    info->perspective_varyings = info->linear_varyings = 0;
    info->fs.uses_discard = info->fs.uses_fbfetch_output = info->fs.color_is_dual_source = 0;
    info->fs.needs_coarse_quad_helper_invocations = 0;
    info->fs.needs_full_quad_helper_invocations = 0;
    info->fs.uses_sample_qualifier = info->fs.uses_pixel_local_storage = 0;
    // Assumed known until io_intrinsic meets an input whose interpolation it cannot determine.
    info->known_interpolation_qualifiers = 1;
    break;
  case ZUNA_SHADER_TASK:
    memset(info->mesh.mesh_dispatch_dimensions, 0, sizeof(info->mesh.mesh_dispatch_dimensions));
    break;
  case ZUNA_SHADER_MESH:
    info->mesh.ms_cross_invocation_output_access = 0;
    break;
  default:
    break;
  }
  // Transform feedback writes captured outputs to buffers without a store instruction, so it has
  // to be counted up front; the walk can only turn the flag on.
  if (stage != ZUNA_SHADER_FRAGMENT)
    info->writes_memory = info->has_transform_feedback_varyings;

  gather g{shader, info, stage, {}};
  _zuna_pointer_set_init(&g.visited, nullptr);
  // Without an entry point only the facts taken from declarations are filled in.
  if (entrypoint)
    g.walk(entrypoint);
  _zuna_set_fini(&g.visited, nullptr);

  // These masks also come from the declarations, so a per-primitive or per-view output counts even
  // if no instruction accesses it. One array level is removed from outputs first, so that the
  // length of a per-vertex or per-primitive array is not taken for slots.
  pyr_foreach_shader_variable(var, shader) {
    if (var->data.mode == pyr_var_shader_out && var->data.location >= 0) {
      const glsl_type *el = glsl_type_is_array(var->type) ? glsl_get_array_element(var->type)
                                                          : var->type;
      const uint64_t r = range64(unsigned(var->data.location), glsl_count_vec4_slots(el, false, false));
      if (var->data.per_primitive)
        info->per_primitive_outputs |= r;
      if (var->data.per_view)
        info->per_view_outputs |= r;
    }
    if (stage == ZUNA_SHADER_FRAGMENT && var->data.mode == pyr_var_shader_in &&
        var->data.per_primitive && var->data.location >= 0)
      info->per_primitive_inputs |=
          range64(unsigned(var->data.location), glsl_count_vec4_slots(var->type, false, false));
  }

  unsigned rq = ray_queries(&shader->variables);
  // Takes in the locals of every function in the shader, including functions that the walk did not
  // reach.
  pyr_foreach_function_impl(impl, shader) rq += ray_queries(&impl->locals);
  info->ray_query_count = rq;

  // Must follow the walk, since it tests the finished masks. Fragment shaders consume the
  // distances and the other stages produce them. If none of the four slots is touched, both sizes
  // drop to 0; otherwise the values set earlier are kept.
  const uint64_t clip_cull = range64(VARYING_SLOT_CLIP_DIST0, 4);
  if (!((stage == ZUNA_SHADER_FRAGMENT ? info->inputs_read : info->outputs_written) & clip_cull))
    info->clip_distance_array_size = info->cull_distance_array_size = 0;
}

namespace {

// Matches the exact start location, so a variable that merely spans the location is not found.
// With several matches the last one wins, and null means none.
pyr_variable *find_at(pyr_shader *shader, uint32_t mode, int location)
{
  pyr_variable *found = nullptr;
  pyr_foreach_shader_variable(var, shader)
    if (var->data.mode == mode && var->data.location == location)
      found = var;
  return found;
}

unsigned distance_length(const pyr_variable *var, stage_t stage)
{
  // Accepting null lets callers pass the result of find_at directly and treat a missing variable
  // as length 0.
  if (!var)
    return 0;
  const glsl_type *t = pyr_is_arrayed_io(var, stage) ? glsl_get_array_element(var->type) : var->type;
  return glsl_get_length(t);
}

} // namespace

// Places the cull distances directly behind the clip distances, so that both form one run of
// scalars from VARYING_SLOT_CLIP_DIST0. Outputs and inputs are handled separately, each only for
// stages that have them.
bool pyr_merge_clip_cull_distance_vars(pyr_shader *shader)
{
  const stage_t stage = stage_t(shader->info.stage);
  const bool out_stage = stage == ZUNA_SHADER_VERTEX || stage == ZUNA_SHADER_TESS_CTRL ||
                         stage == ZUNA_SHADER_TESS_EVAL || stage == ZUNA_SHADER_GEOMETRY ||
                         stage == ZUNA_SHADER_MESH;
  const bool in_stage = stage == ZUNA_SHADER_TESS_CTRL || stage == ZUNA_SHADER_TESS_EVAL ||
                        stage == ZUNA_SHADER_GEOMETRY || stage == ZUNA_SHADER_FRAGMENT;
  bool progress = false;
  for (uint32_t mode : {uint32_t(pyr_var_shader_out), uint32_t(pyr_var_shader_in)}) {
    if (!(mode == pyr_var_shader_out ? out_stage : in_stage))
      continue;
    pyr_variable *clip = find_at(shader, mode, VARYING_SLOT_CLIP_DIST0);
    pyr_variable *cull = find_at(shader, mode, VARYING_SLOT_CULL_DIST0);
    if (!clip && !cull)
      continue;
    // Set as soon as either variable exists, even if its location does not change, so the result
    // does not show whether anything moved.
    progress = true;
    if (clip)
      clip->data.how_declared = 2;
    if (cull) {
      // With 6 clip distances the cull array starts at scalar 6, one slot further (6 / 4) at
      // component 2 (6 % 4). Without a clip variable the length is 0 and cull takes the first slot
      // itself.
      const unsigned l = distance_length(clip, stage);
      cull->data.location = int(VARYING_SLOT_CLIP_DIST0 + l / 4);
      cull->data.location_frac = l % 4;
      cull->data.how_declared = 2;
    }
  }
  // Only variables were changed and no instruction or block, so the listed analyses remain valid
  // for every function.
  pyr_foreach_function_impl(impl, shader)
      pyr_progress(progress, impl,
                   pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_live_defs |
                       pyr_metadata_loop_analysis | pyr_metadata_dominance_lca);
  return progress;
}

// Takes the sizes from the array lengths of the declared variables. Run it before
// pyr_merge_clip_cull_distance_vars, which can move the cull variable to a location where the
// lookup by VARYING_SLOT_CULL_DIST0 no longer finds it. Stages without these variables return
// early and leave both sizes untouched.
void pyr_gather_clip_cull_distance_sizes_from_vars(pyr_shader *shader)
{
  const stage_t stage = stage_t(shader->info.stage);
  uint32_t mode;
  if (stage == ZUNA_SHADER_FRAGMENT)
    mode = pyr_var_shader_in;
  else if (stage == ZUNA_SHADER_VERTEX || stage == ZUNA_SHADER_TESS_CTRL ||
           stage == ZUNA_SHADER_TESS_EVAL || stage == ZUNA_SHADER_GEOMETRY ||
           stage == ZUNA_SHADER_MESH)
    mode = pyr_var_shader_out;
  else
    return;
  // The mask keeps four bits, so lengths up to 15 are preserved; a missing variable stores 0.
  shader->info.clip_distance_array_size =
      distance_length(find_at(shader, mode, VARYING_SLOT_CLIP_DIST0), stage) & 0xf;
  shader->info.cull_distance_array_size =
      distance_length(find_at(shader, mode, VARYING_SLOT_CULL_DIST0), stage) & 0xf;
}
