// IO location assignment, linking helpers and transform-feedback annotation.
#include "compiler/pyr/pyr_io.h"

#include "compiler/pyr/pyr_builder.h"

namespace {

// Rows of the location map: every slot up to the last patch slot. Locations
// at or above it (the 16-bit varying slots) have no row; variables there get
// driver locations without overlap detection.
constexpr int kMapRows = 96;

// Orders by per-primitive flag first, then slot, then first component, so per-primitive variables
// come after all others. Equal keys compare false both ways, which sort_varyings relies on to keep
// their list order.
bool sorts_before(const pyr_variable *a, const pyr_variable *b)
{
  if (a->data.per_primitive != b->data.per_primitive)
    return a->data.per_primitive < b->data.per_primitive;
  if (a->data.location != b->data.location)
    return a->data.location < b->data.location;
  return a->data.location_frac < b->data.location_frac;
}

// Mask of `count` bits starting at bit `first`: first 2, count 3 gives 7 << 2 = 0x1c. Shifting a
// 64-bit value by 64 is undefined, hence the separate case for a full count; `first` itself must
// stay below 64.
uint64_t slot_range(unsigned first, unsigned count)
{
  return (count >= 64 ? ~0ull : (1ull << count) - 1) << first;
}

} // namespace

// Insertion sort that moves the matching variables rather than copying them: each is unlinked from
// the shader and lives only in `out` until the caller appends that list back. `out` is initialised
// here, so earlier contents would be lost.
void sort_varyings(pyr_shader *shader, uint32_t mode, pyr_list *out)
{
  pyr_list_init(out);
  pyr_foreach_variable_safe(var, &shader->variables) {
    if (!(var->data.mode & mode))
      continue;
    pyr_node_remove(&var->node);
    pyr_variable *at = nullptr;
    pyr_foreach_variable(other, out) {
      // Stopping at the first strictly greater entry places a variable after its equals, which
      // keeps the sort stable.
      if (sorts_before(var, other)) {
        at = other;
        break;
      }
    }
    if (at)
      pyr_node_insert_before(&at->node, &var->node);
    else
      pyr_list_push_tail(out, &var->node);
  }
}

// Walks the variables in sorted order, handing out consecutive driver locations from `d`.
// Variables that share a slot, such as two packed into different components, share its driver
// location. The sorted variables go back at the end of the shader's list, and the total becomes
// the input or output count.
void pyr_assign_io_var_locations(pyr_shader *shader, uint32_t mode)
{
  unsigned stage = shader->info.stage;
  pyr_list sorted;
  sort_varyings(shader, mode, &sorted);

  int base = VARYING_SLOT_VAR0;
  if (stage == ZUNA_SHADER_VERTEX && mode == pyr_var_shader_in)
    base = VERT_ATTRIB_GENERIC0;
  else if (stage == ZUNA_SHADER_FRAGMENT && mode == pyr_var_shader_out)
    base = FRAG_RESULT_DATA0;

  // One bit per slot counted from `base`, and in `map` the driver location given to each slot;
  // both are split by the variable's index, so index 0 and index 1 never count as overlapping.
  uint64_t taken[2] = {};
  uint32_t map[kMapRows][2] = {};
  unsigned d = 0;
  // True while the last compact variable ended in the middle of slot `d`, which is then begun but
  // not yet counted in `d`.
  bool partial = false;
  // Numbers the rows from first_row up to count consecutively from `value`; rows outside the map
  // are dropped.
  auto record = [&](int location, unsigned idx, unsigned first_row, unsigned count, unsigned value) {
    for (unsigned i = first_row; i < count; i++) {
      int row = location + int(i);
      if (row >= 0 && row < kMapRows)
        map[row][idx] = value + (i - first_row);
    }
  };

  pyr_foreach_variable(var, &sorted) {
    const glsl_type *type = var->type;
    // The outer array runs over vertices, not slots, so it must not add to the slot count.
    if (pyr_is_arrayed_io(var, zuna_shader_stage(stage)))
      type = glsl_get_array_element(type);
    unsigned start, slots, advance;
    if (var->data.compact) {
      // A compact array beginning at component 0 cannot continue a begun slot, while one with a
      // higher component can. With d = 3, six scalars at component 0 give c = 18: one full slot,
      // partial set, d = 4. Two more at component 2 then start at 4, give c = 20, and leave d = 5
      // with nothing partial.
      start = partial && var->data.location_frac == 0 ? d + 1 : d;
      unsigned c = 4 * start + var->data.location_frac + glsl_get_length(type);
      slots = c / 4 - start;
      partial = c % 4 != 0;
      advance = slots;
    } else {
      start = partial ? d + 1 : d;
      partial = false;
      slots = glsl_count_vec4_slots(type, false, true);
      advance = slots;
    }
    unsigned idx = var->data.index ? 1 : 0;
    int location = var->data.location;
    // A compact variable that fills no whole slot has slots 0 and skips the overlap test, as do
    // locations below `base` or reaching past the 64 bits of the mask.
    if (location >= base && slots > 0 && unsigned(location - base) + slots <= 64) {
      uint64_t bits = slot_range(unsigned(location - base), slots);
      bool overlap = taken[idx] & bits;
      taken[idx] |= bits;
      if (overlap) {
        unsigned s = location < kMapRows ? map[location][idx] : start;
        var->data.driver_location = s;
        // Either every slot of this variable already has a number, so `d` only keeps `start`, or
        // the variable runs past the numbered ones and the rest must be added. If a one-slot
        // variable took 0 and a two-slot one begins at the same location, then s = 0 and start =
        // 1: row 1 is recorded as 1 and d becomes 2.
        if (start < s || start >= s + slots) {
          d = start;
        } else {
          record(location, idx, start - s, slots, start);
          d = s + slots;
        }
        continue;
      }
    }
    record(location, idx, 0, slots, start);
    var->data.driver_location = start;
    d = start + advance;
  }
  pyr_list_append(&shader->variables, &sorted);
  // A slot still partly filled at the end has not been counted in `d`.
  unsigned count = d + (partial ? 1 : 0);
  if (mode == pyr_var_shader_in)
    shader->num_inputs = count;
  else
    shader->num_outputs = count;
}

// Returns an equivalent variable already in the shader, or adds a clone. With `spirv`, UBOs match
// on mode and binding alone, and other modes are always cloned; otherwise name, type and explicit
// offset must agree too, two missing names counting as the same.
pyr_variable *pyr_clone_uniform_variable(pyr_shader *shader, pyr_variable *uniform, bool spirv)
{
  uint32_t mode = uint32_t(uniform->data.mode);
  if (!spirv || (mode & pyr_var_mem_ubo)) {
    pyr_foreach_shader_variable(var, shader) {
      if (!(var->data.mode & mode) || var->data.binding != uniform->data.binding)
        continue;
      if (spirv)
        return var;
      bool same_name = (!var->name && !uniform->name) ||
                       (var->name && uniform->name && !strcmp(var->name, uniform->name));
      if (same_name && glsl_type_compare_no_precision(var->type, uniform->type) &&
          var->data.explicit_offset == uniform->data.explicit_offset)
        return var;
    }
  }
  pyr_variable *copy = pyr_variable_clone(uniform, shader);
  pyr_shader_add_variable(shader, copy);
  return copy;
}

// Rebuilds a deref chain on `var`, recursing to the root first so that each parent is emitted
// before its child. Types are derived again from `var`, whose type must therefore have the same
// nesting as the original's.
pyr_deref_instr *pyr_clone_deref_instr(pyr_builder *b, pyr_variable *var, pyr_deref_instr *deref)
{
  if (deref->deref_type == pyr_deref_type_var) {
    pyr_deref_instr *d = pyr_deref_instr_create(b->shader, pyr_deref_type_var);
    d->var = var;
    d->type = var->type;
    d->modes = uint32_t(var->data.mode);
    unsigned bits = b->shader->info.stage == ZUNA_SHADER_KERNEL && b->shader->info.cs.ptr_size
                        ? b->shader->info.cs.ptr_size
                        : 32;
    pyr_def_init(&d->instr, &d->def, 1, bits);
    pyr_builder_instr_insert(b, &d->instr);
    return d;
  }
  pyr_deref_instr *old_parent = pyr_instr_as_deref(pyr_def_instr(deref->parent.def));
  pyr_deref_instr *parent = pyr_clone_deref_instr(b, var, old_parent);
  pyr_deref_type type = deref->deref_type == pyr_deref_type_struct ? pyr_deref_type_struct
                        : deref->deref_type == pyr_deref_type_ptr_as_array ? pyr_deref_type_ptr_as_array
                                                                           : pyr_deref_type_array;
  pyr_deref_instr *d = pyr_deref_instr_create(b->shader, type);
  d->modes = parent->modes;
  d->parent = pyr_src_for_ssa(&parent->def);
  // Re-creates the index as an immediate in the parent's bit size; an index that is not constant
  // becomes 0.
  auto const_index = [&]() {
    const pyr_const_value *v = pyr_src_as_const_value(deref->arr.index);
    uint64_t x = v ? pyr_const_value_as_uint(v[0], deref->arr.index.def->bit_size) : 0;
    return pyr_imm_intN_t(b, x, parent->def.bit_size);
  };
  switch (type) {
  case pyr_deref_type_struct:
    d->type = glsl_get_struct_field(parent->type, deref->strct.index);
    d->strct.index = deref->strct.index;
    break;
  case pyr_deref_type_ptr_as_array:
    d->type = parent->type;
    d->arr.index = pyr_src_for_ssa(const_index());
    break;
  default: {
    d->type = glsl_get_array_element(parent->type);
    pyr_instr *idx = pyr_def_instr(deref->arr.index.def);
    // An SSA index can be used directly only if it is defined in the shader being built; one from
    // another shader has to be re-created.
    bool same_shader = deref->deref_type == pyr_deref_type_array && idx->block &&
                       pyr_impl_shader(idx->block->impl) == b->shader;
    d->arr.index = pyr_src_for_ssa(same_shader ? deref->arr.index.def : const_index());
    break;
  }
  }
  pyr_def_init(&d->instr, &d->def, parent->def.num_components, parent->def.bit_size);
  pyr_builder_instr_insert(b, &d->instr);
  return d;
}

// Writes onto each output store which of its components are captured, and where. Returns true if
// any component was annotated.
bool pyr_io_add_intrinsic_xfb_info(pyr_shader *shader)
{
  pyr_function_impl *impl = nullptr;
  pyr_foreach_function(f, shader) if (f->is_entrypoint && f->impl) impl = f->impl;
  const pyr_xfb_info *xfb = shader->xfb_info;
  if (!impl || !xfb)
    return false;
  // Bytes to dwords.
  for (unsigned i = 0; i < 4; i++)
    shader->info.xfb_stride[i] = uint8_t(xfb->buffer_info[i].stride / 4);

  bool progress = false;
  pyr_foreach_block(block, impl) {
    pyr_foreach_instr(instr, block) {
      if (instr->type != pyr_instr_type_intrinsic)
        continue;
      pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
      if (!pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_IO_XFB) ||
          !pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_WRITE_MASK))
        continue;
      // The index packs one 16-bit entry per component, whose low four bits are a component count.
      // A nonzero count means the store is already annotated and is left alone, so running this
      // again changes nothing.
      uint64_t current = pyr_intrinsic_get(intr, PYR_INTRINSIC_IO_XFB);
      bool annotated = false;
      for (unsigned c = 0; c < 4; c++)
        annotated |= ((current >> (16 * c)) & 0xf) != 0;
      if (annotated)
        continue;
      pyr_io_semantics io = pyr_io_semantics_unpack(pyr_intrinsic_get(intr, PYR_INTRINSIC_IO_SEMANTICS));
      unsigned wrmask = unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_WRITE_MASK));
      unsigned first = pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_COMPONENT)
                           ? unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_COMPONENT))
                           : 0;
      uint16_t entries[4] = {};
      for (unsigned o = 0; o < xfb->num_outputs; o++) {
        const pyr_xfb_output_info &out = xfb->outputs[o];
        if (out.location != io.location)
          continue;
        // The write mask is relative to the store's first component, so it is shifted to slot
        // components before meeting the captured ones. Each run of adjacent bits then makes one
        // entry, held at the run's first component.
        unsigned f = out.comp_mask & ((wrmask << first) & 0xf);
        while (f) {
          unsigned m = unsigned(__builtin_ctz(f));
          unsigned t = 0;
          while (m + t < 4 && (f >> (m + t)) & 1)
            t++;
          // With mask 0x3 stored from component 2, f = 0xc, so m = 2 and t = 2. For byte offset
          // 16, first_component 0 and buffer 1, the dword offset is 4 + 2 = 6 and entries[2] =
          // 0x0612: offset, buffer, count.
          unsigned offset = out.offset / 4 + m - out.first_component;
          entries[m] = uint16_t((out.buffer << 4 | t) | (offset & 0xff) << 8);
          f &= ~(((1u << t) - 1) << m);
          progress = true;
        }
      }
      uint64_t v = 0;
      for (unsigned c = 0; c < 4; c++)
        v |= uint64_t(entries[c]) << (16 * c);
      pyr_intrinsic_set(intr, PYR_INTRINSIC_IO_XFB, v);
    }
  }
  pyr_progress(false, impl, pyr_metadata_none);
  return progress;
}
