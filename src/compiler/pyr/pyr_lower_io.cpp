// Deref-based accesses of IO variables to offset-based IO intrinsics: the
// variable becomes a driver location (base), a component, an offset in the
// caller's type-size units and an io_semantics record.
#include <bit>
#include <cstring>

#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_io.h"
#include "util/hash_table.h"
#include "util/ralloc.h"
#include "util/set.h"

namespace {

// State for lowering one function. pyr_lower_io fills a new one for each function body, and the
// helpers below emit at b's cursor, which lower_instr moves in front of the access being replaced.
// type_size defines the unit of the offsets and ranges computed here, so a caller counting bytes
// gets bytes and one counting slots gets slots.
struct lower_io_state {
  pyr_builder b;
  pyr_io_type_size_cb type_size;
  uint32_t modes;
  uint32_t options;
  // Temporary parent of the deref paths and of the name set's table; it is freed when the function
  // is done, so nothing that stays in the shader may be allocated from it.
  void *mem_ctx;
  set names; // one shader-owned copy of each variable name
};

// What one access resolved to.
struct io_access {
  pyr_variable *var;
  pyr_def *array_index; // per-vertex, per-primitive or per-view index, or null
  pyr_def *offset;
  unsigned component;
  bool bindless;
  bool out_of_bounds;
};

// Returns the stored copy when an equal string was seen before in this function, otherwise
// duplicates it. The copy hangs off the shader and not off mem_ctx because the emitted intrinsics
// keep the pointer after mem_ctx is gone. A null name stays null and never reaches the string
// hash.
const char *intern_name(lower_io_state *s, const char *name)
{
  if (!name)
    return nullptr;
  set_entry *e = _zuna_set_search(&s->names, name);
  if (e)
    return static_cast<const char *>(e->key);
  const char *copy = ralloc_strdup(s->b.shader, name);
  _zuna_set_add(&s->names, copy);
  return copy;
}

pyr_intrinsic_instr *create_intr(lower_io_state *s, pyr_intrinsic_op op, unsigned num_components,
                                 unsigned bit_size)
{
  pyr_intrinsic_instr *intr = pyr_intrinsic_instr_create(s->b.shader, op);
  // A zero dest_components in the info table marks an intrinsic of variable width, which has to
  // carry its own count; fixed-width ones take it from the table.
  if (pyr_intrinsic_infos[op].dest_components == 0)
    intr->num_components = uint8_t(num_components);
  if (pyr_intrinsic_infos[op].has_dest)
    pyr_def_init(&intr->instr, &intr->def, num_components, bit_size);
  return intr;
}

// Slot count for the io_semantics record, measured on the type of a single vertex, primitive or
// view, so the outer array level is stripped first. one_slot_offset also depends on it: a result
// of 1 lets a dynamic offset be dropped.
unsigned get_number_of_slots(lower_io_state *s, const pyr_variable *var)
{
  const zuna_shader_stage stage = zuna_shader_stage(s->b.shader->info.stage);
  const glsl_type *type = var->type;
  if (pyr_is_arrayed_io(var, stage))
    type = glsl_get_array_element(type);
  // A primitive index output that is not arrayed counts as one slot however long its array is, so
  // the size callback is not asked.
  if (stage == ZUNA_SHADER_MESH && var->data.location == VARYING_SLOT_PRIMITIVE_INDICES &&
      !pyr_is_arrayed_io(var, stage))
    return 1;
  unsigned n = s->type_size(type, var->data.bindless);
  // With the high-dvec2 split both halves of a dual-slot attribute share one location and differ
  // only in the high_dvec2 flag. If the callback counts 2 for a dvec4, the record must therefore
  // say 1.
  if (stage == ZUNA_SHADER_VERTEX && (s->options & pyr_lower_io_split_64bit_high_dvec2) &&
      var->data.mode == pyr_var_shader_in && glsl_type_is_dual_slot(glsl_without_array(var->type)))
    n >>= 1;
  return n;
}

// Step 5: the arrayed index, the component and the offset from the path.
void get_io_offset(lower_io_state *s, pyr_deref_instr *deref, bool arrayed, io_access *a)
{
  pyr_builder *b = &s->b;
  pyr_deref_path path;
  pyr_deref_path_init(&path, deref, s->mem_ctx);
  pyr_deref_instr **p = &path.path[1];
  // The outermost array level of arrayed IO selects a vertex, primitive or view and must not enter
  // the offset. For v[i][j], i goes to array_index and only j is scaled below.
  if (arrayed) {
    a->array_index = (*p)->arr.index.def;
    p++;
  }
  // Compact arrays pack scalars four to a slot, so a constant index moves the component as well as
  // the slot. Starting at component 0, element 5 gives total 5, hence component 1 and an offset of
  // one vec4. Starting at component 2, element 3 also gives total 5 and lands in the same place.
  if (a->var->data.compact && *p && (*p)->deref_type == pyr_deref_type_array &&
      pyr_src_is_const((*p)->arr.index)) {
    unsigned total = a->component + unsigned(pyr_src_as_uint((*p)->arr.index));
    a->component = total % 4;
    a->offset = pyr_imm_int(b, int32_t(total / 4 * s->type_size(glsl_vec_type(4), a->bindless)));
    pyr_deref_path_finish(&path);
    return;
  }
  pyr_def *dyn = nullptr;
  // Constant parts are summed in imm and dynamic ones in dyn, and the two meet once after the
  // loop. For a[i].f with a two-slot struct and f in its second slot, the result is i * 2 + 1. A
  // path without dynamic indices yields an immediate, which later tests for a constant offset rely
  // on.
  uint32_t imm = 0;
  for (; *p; p++) {
    pyr_deref_instr *d = *p;
    if (d->deref_type == pyr_deref_type_array) {
      unsigned size = s->type_size(d->type, a->bindless);
      pyr_def *index = d->arr.index.def;
      if (pyr_src_is_const(d->arr.index)) {
        imm += uint32_t(pyr_src_as_uint(d->arr.index)) * size;
        continue;
      }
      // Indices may come in other widths; they are brought to 32 bits so that the products and
      // sums have matching operand sizes.
      if (index->bit_size != 32)
        index = pyr_u2uN(b, index, 32);
      pyr_def *term = size == 0 ? pyr_imm_int(b, 0) : pyr_amul_imm(b, index, size);
      dyn = dyn ? pyr_iadd(b, dyn, term) : term;
    } else if (d->deref_type == pyr_deref_type_struct) {
      pyr_deref_instr *parent = pyr_deref_instr_parent(d);
      // A field's offset is the sum of the sizes of the fields before it, in the same caller
      // units, so field 0 adds nothing.
      for (unsigned f = 0; f < d->strct.index; f++)
        imm += s->type_size(glsl_get_struct_field(parent->type, f), a->bindless);
    }
  }
  a->offset = dyn ? (imm ? pyr_iadd_imm(b, dyn, imm) : dyn) : pyr_imm_int(b, int32_t(imm));
  pyr_deref_path_finish(&path);
}

// Fills a from the deref in src[0]. False means the access is not ours, and it is returned before
// anything is emitted, so the caller can leave the instruction untouched. True with out_of_bounds
// set means offset may still be null and must not be used.
bool resolve(lower_io_state *s, pyr_intrinsic_instr *intr, io_access *a)
{
  pyr_deref_instr *deref = pyr_src_as_deref(intr->src[0]);
  if (!deref || !(deref->modes & s->modes))
    return false;
  pyr_deref_instr *root = deref;
  // Climbs to the variable at the root. A chain that ends without one has no driver location or
  // semantics to lower to, so it is rejected.
  while (root->deref_type != pyr_deref_type_var) {
    root = pyr_deref_instr_parent(root);
    if (!root)
      return false;
  }
  pyr_shader *shader = s->b.shader;
  a->var = root->var;
  a->array_index = nullptr;
  a->component = a->var->data.location_frac;
  a->bindless = a->var->data.mode == pyr_var_shader_in || a->var->data.mode == pyr_var_shader_out
                    ? true
                    : a->var->data.bindless;
  // Tested before any offset is built, so a constant index past the end never turns into a
  // location belonging to another variable.
  a->out_of_bounds = pyr_deref_instr_is_known_out_of_bounds(deref);
  if (a->out_of_bounds)
    return true;
  const bool arrayed = pyr_is_arrayed_io(a->var, zuna_shader_stage(shader->info.stage));
  get_io_offset(s, deref, arrayed, a);
  // Per-view indices become view numbers unless they stay compact; a view
  // past the mask is an access out of bounds.
  if (a->array_index && a->var->data.per_view && shader->options &&
      !shader->options->compact_view_index) {
    uint64_t k = pyr_src_is_const(pyr_src_for_ssa(a->array_index))
                     ? pyr_const_value_as_uint(pyr_src_as_const_value(pyr_src_for_ssa(a->array_index))[0],
                                               a->array_index->bit_size)
                     : 0;
    uint32_t mask = shader->info.view_mask;
    // Clears the lowest set bit k times, leaving the k-th enabled view at the bottom. With mask
    // 0b1010, index 1 leaves 0b1000 and becomes view 3, while index 2 empties the mask and is out
    // of bounds. The loop stops on an empty mask, so a huge index costs no more than the number of
    // views.
    for (uint64_t i = 0; i < k && mask; i++)
      mask &= mask - 1;
    if (!mask)
      a->out_of_bounds = true;
    else
      a->array_index = pyr_imm_int(&s->b, std::countr_zero(mask));
  }
  return true;
}

// An unspecified mode becomes smooth, except on the front and back colour slots, which keep
// INTERP_MODE_NONE so that the barycentric still shows that the shader named no mode.
unsigned interp_mode_for(const pyr_variable *var)
{
  unsigned mode = var->data.interpolation;
  if (mode == INTERP_MODE_NONE) {
    int loc = var->data.location;
    if (loc != VARYING_SLOT_COL0 && loc != VARYING_SLOT_COL1 && loc != VARYING_SLOT_BFC0 &&
        loc != VARYING_SLOT_BFC1)
      mode = INTERP_MODE_SMOOTH;
  }
  return mode;
}

// Medium and low precision both qualify, unless the driver sets the io_options bit tested here;
// without an options table the hint is kept.
bool io_medium_precision(const pyr_shader *shader, const pyr_variable *var)
{
  bool keep32 = shader->options && (shader->options->io_options & (1u << 3));
  // Precision: 0 none, 1 high, 2 medium, 3 low.
  return !keep32 && var->data.precision >= 2;
}

// In a one-slot variable the only valid dynamic index is zero, so for float a[1] the offset
// computed from a[i] is replaced by a constant 0. That spares drivers an indirect access. Constant
// offsets pass through unchanged.
pyr_def *one_slot_offset(lower_io_state *s, unsigned num_slots, pyr_def *offset)
{
  return num_slots == 1 && !pyr_src_is_const(pyr_src_for_ssa(offset)) ? pyr_imm_int(&s->b, 0) : offset;
}

const glsl_type *type_for_range(const io_access &a)
{
  return a.array_index ? glsl_get_array_element(a.var->type) : a.var->type;
}

// Builds one load intrinsic for a resolved access. Offset, component and width are parameters
// rather than read from a, because lower_load calls this several times with different values when
// it splits a 64-bit vector. vertex_index is used only for explicitly interpolated or per-vertex
// fragment inputs and may be null.
pyr_def *emit_load(lower_io_state *s, const io_access &a, pyr_def *offset, unsigned component,
                   unsigned num_components, unsigned bit_size, pyr_alu_type dest_type,
                   bool high_dvec2, pyr_def *vertex_index)
{
  pyr_builder *b = &s->b;
  pyr_shader *shader = b->shader;
  const pyr_variable *var = a.var;
  const uint32_t mode = uint32_t(var->data.mode);
  pyr_def *first = nullptr; // barycentric or vertex/arrayed index
  pyr_intrinsic_op op;
  if (mode == pyr_var_shader_in) {
    // Only fragment inputs that are really interpolated need barycentrics. Flat and per-primitive
    // inputs fall through to the plain loads, as do fragment inputs in general when the caller did
    // not ask for interpolated loads.
    if (shader->info.stage == ZUNA_SHADER_FRAGMENT && (s->options & pyr_lower_io_interpolated_inputs) &&
        var->data.interpolation != INTERP_MODE_FLAT && !var->data.per_primitive) {
      if (var->data.interpolation == INTERP_MODE_EXPLICIT || var->data.per_vertex) {
        op = pyr_intrinsic_load_input_vertex;
        first = vertex_index ? vertex_index : a.array_index;
      } else {
        // Sample wins over centroid if a variable carries both qualifiers, and pixel centre is the
        // default.
        pyr_intrinsic_op bop = var->data.sample     ? pyr_intrinsic_load_barycentric_sample
                               : var->data.centroid ? pyr_intrinsic_load_barycentric_centroid
                                                    : pyr_intrinsic_load_barycentric_pixel;
        first = pyr_load_barycentric(b, bop, interp_mode_for(var));
        op = pyr_intrinsic_load_interpolated_input;
      }
    } else if (var->data.per_primitive) {
      op = pyr_intrinsic_load_per_primitive_input;
    } else if (a.array_index) {
      op = pyr_intrinsic_load_per_vertex_input;
      first = a.array_index;
    } else {
      op = pyr_intrinsic_load_input;
    }
  } else if (mode == pyr_var_shader_out) {
    op = !a.array_index             ? pyr_intrinsic_load_output
         : var->data.per_primitive ? pyr_intrinsic_load_per_primitive_output
         : var->data.per_view      ? pyr_intrinsic_load_per_view_output
                                   : pyr_intrinsic_load_per_vertex_output;
    first = a.array_index;
  } else if (mode == pyr_var_uniform) {
    op = pyr_intrinsic_load_uniform;
  } else {
    op = pyr_intrinsic_load_pixel_local;
  }
  pyr_intrinsic_instr *load = create_intr(s, op, num_components, bit_size);
  load->name = intern_name(s, var->name);
  pyr_intrinsic_set(load, PYR_INTRINSIC_BASE, var->data.driver_location);
  if (pyr_intrinsic_instr_has(load, PYR_INTRINSIC_RANGE)) {
    unsigned range = s->type_size(type_for_range(a), var->data.bindless);
    // A size of zero is written as the largest value, so that the load does not claim an empty
    // range.
    pyr_intrinsic_set(load, PYR_INTRINSIC_RANGE, range ? range : ~0u);
  }
  if (pyr_intrinsic_instr_has(load, PYR_INTRINSIC_COMPONENT))
    pyr_intrinsic_set(load, PYR_INTRINSIC_COMPONENT, component);
  if (pyr_intrinsic_instr_has(load, PYR_INTRINSIC_ACCESS))
    pyr_intrinsic_set(load, PYR_INTRINSIC_ACCESS, var->data.access);
  if (pyr_intrinsic_instr_has(load, PYR_INTRINSIC_FORMAT))
    pyr_intrinsic_set(load, PYR_INTRINSIC_FORMAT, var->data.image_format);
  pyr_intrinsic_set(load, PYR_INTRINSIC_DEST_TYPE, dest_type);
  // Uniforms have no varying slot, so they get no semantics record and their dynamic offsets are
  // never folded to zero.
  if (op != pyr_intrinsic_load_uniform) {
    pyr_io_semantics sem = {};
    sem.location = unsigned(var->data.location);
    sem.num_slots = get_number_of_slots(s, var);
    sem.fb_fetch_output = var->data.fb_fetch_output;
    if (sem.fb_fetch_output)
      sem.fb_fetch_output_coherent = (var->data.access & ACCESS_COHERENT) != 0;
    sem.medium_precision = io_medium_precision(shader, var);
    sem.high_dvec2 = high_dvec2;
    sem.interp_explicit_strict = var->data.per_vertex;
    pyr_intrinsic_set(load, PYR_INTRINSIC_IO_SEMANTICS, pyr_io_semantics_pack(sem));
    offset = one_slot_offset(s, sem.num_slots, offset);
  }
  unsigned n = 0;
  // The barycentric or index comes first when there is one and the offset follows, so the offset
  // sits at source 0 or 1 depending on the opcode.
  if (first)
    load->src[n++] = pyr_src_for_ssa(first);
  load->src[n] = pyr_src_for_ssa(offset);
  pyr_builder_instr_insert(b, &load->instr);
  return &load->def;
}

// Store counterpart of emit_load. write_mask counts channels of data, which for a split 64-bit
// value are the 32-bit halves and not the original components.
void emit_store(lower_io_state *s, const io_access &a, pyr_def *data, pyr_def *offset,
                unsigned component, unsigned write_mask, pyr_alu_type src_type)
{
  pyr_builder *b = &s->b;
  pyr_shader *shader = b->shader;
  const pyr_variable *var = a.var;
  const uint32_t mode = uint32_t(var->data.mode);
  pyr_intrinsic_op op;
  if (mode == pyr_var_mem_pixel_local_out || mode == pyr_var_mem_pixel_local)
    op = pyr_intrinsic_store_pixel_local;
  else
    op = !a.array_index            ? pyr_intrinsic_store_output
         : var->data.per_view      ? pyr_intrinsic_store_per_view_output
         : var->data.per_primitive ? pyr_intrinsic_store_per_primitive_output
                                   : pyr_intrinsic_store_per_vertex_output;
  pyr_intrinsic_instr *store = create_intr(s, op, data->num_components, 0);
  store->name = intern_name(s, var->name);
  pyr_intrinsic_set(store, PYR_INTRINSIC_BASE, var->data.driver_location);
  pyr_intrinsic_set(store, PYR_INTRINSIC_RANGE, s->type_size(type_for_range(a), var->data.bindless));
  pyr_intrinsic_set(store, PYR_INTRINSIC_COMPONENT, component);
  pyr_intrinsic_set(store, PYR_INTRINSIC_SRC_TYPE, src_type);
  pyr_intrinsic_set(store, PYR_INTRINSIC_WRITE_MASK, write_mask);
  if (pyr_intrinsic_instr_has(store, PYR_INTRINSIC_ACCESS))
    pyr_intrinsic_set(store, PYR_INTRINSIC_ACCESS, var->data.access);
  if (pyr_intrinsic_instr_has(store, PYR_INTRINSIC_FORMAT))
    pyr_intrinsic_set(store, PYR_INTRINSIC_FORMAT, var->data.image_format);
  pyr_io_semantics sem = {};
  sem.location = unsigned(var->data.location);
  sem.num_slots = get_number_of_slots(s, var);
  // The second blend source has two encodings: a location of its own when the driver's options ask
  // for it, or the ordinary location with blend index 1. With the first, outputs_written is
  // updated here as well, because the store now names a location the variable did not have.
  if (var->data.index) {
    if (shader->options && (shader->options->io_options & (1u << 12))) {
      sem.location = FRAG_RESULT_DUAL_SRC_BLEND;
      shader->info.outputs_written |= uint64_t(1) << 12;
    } else {
      sem.dual_source_blend_index = 1;
    }
  }
  if (shader->info.stage == ZUNA_SHADER_GEOMETRY) {
    // gs_streams holds two bits per component. A variable marked stream_per_component already has
    // that layout; otherwise its single stream is repeated, so stream 1 on three components gives
    // 0b010101.
    if (var->data.stream_per_component) {
      sem.gs_streams = var->data.stream;
    } else {
      for (unsigned i = 0; i < data->num_components; i++)
        sem.gs_streams |= (var->data.stream & 3u) << (2 * i);
    }
  }
  sem.medium_precision = io_medium_precision(shader, var);
  sem.per_view = var->data.per_view;
  pyr_intrinsic_set(store, PYR_INTRINSIC_IO_SEMANTICS, pyr_io_semantics_pack(sem));
  unsigned n = 0;
  // Source order is value, optional array index, offset. The scalarizing pass reads the stored
  // value from source 0.
  store->src[n++] = pyr_src_for_ssa(data);
  if (a.array_index)
    store->src[n++] = pyr_src_for_ssa(a.array_index);
  store->src[n] = pyr_src_for_ssa(one_slot_offset(s, sem.num_slots, offset));
  pyr_builder_instr_insert(b, &store->instr);
}

// Size in caller units of a dvec2, the most 64-bit data that fits in one vec4 slot; the split
// loops advance their offset by it.
unsigned slot_size_64(lower_io_state *s) { return s->type_size(glsl_dvec_type(2), false); }

pyr_def *lower_load(lower_io_state *s, pyr_intrinsic_instr *intr, const io_access &a,
                    pyr_def *vertex_index)
{
  pyr_builder *b = &s->b;
  pyr_deref_instr *deref = pyr_src_as_deref(intr->src[0]);
  const unsigned nc = intr->def.num_components, bits = intr->def.bit_size;
  // One-bit booleans are carried through IO as 32-bit ones and narrowed again after the load;
  // lower_store does the reverse.
  if (bits == 1) {
    pyr_def *v = emit_load(s, a, a.offset, a.component, nc, 32, pyr_type_bool32, false, vertex_index);
    return pyr_b2b1(b, v);
  }
  if (bits == 64 && (s->options & (pyr_lower_io_split_64bit | pyr_lower_io_split_64bit_high_dvec2))) {
    const bool dual = (s->options & pyr_lower_io_split_64bit_high_dvec2) &&
                      b->shader->info.stage == ZUNA_SHADER_VERTEX &&
                      a.var->data.mode == pyr_var_shader_in &&
                      glsl_type_is_dual_slot(glsl_without_array(a.var->type));
    pyr_def *offset = a.offset;
    // The offset was built from sizes that count two slots per dual-slot attribute, but here both
    // halves live at one location, so it is halved.
    if (dual)
      offset = pyr_ushr_imm(b, offset, 1);
    const unsigned slot = slot_size_64(s);
    unsigned component = a.component, done = 0;
    bool high = false;
    pyr_def *comps[16];
    while (done < nc) {
      // Each 64-bit component takes two 32-bit channels, so a slot entered at component 0 holds
      // two and one entered at component 2 holds one. A dvec3 at component 0 is read as 2 + 1, at
      // component 2 as 1 + 2, and after the first piece the component is back to 0.
      unsigned n = std::min(nc - done, (4 - component) / 2);
      pyr_def *v = emit_load(s, a, offset, component, 2 * n, 32, pyr_type_uint32, high, vertex_index);
      for (unsigned i = 0; i < n; i++)
        comps[done + i] = pyr_pack_64_2x32(b, pyr_channels(b, v, 3u << (2 * i)));
      done += n;
      component = 0;
      // For a dual-slot attribute the second half is read at the same offset with high set, and
      // the offset moves on only after a high half. A dvec4 thus gives two loads that differ only
      // in high_dvec2, where the ordinary case gives two offsets one slot apart.
      if (dual) {
        if (high)
          offset = pyr_iadd_imm(b, offset, slot);
        high = !high;
      } else {
        offset = pyr_iadd_imm(b, offset, slot);
      }
    }
    return pyr_vec(b, comps, nc);
  }
  return emit_load(s, a, a.offset, a.component, nc, bits,
                   pyr_alu_type(pyr_get_pyr_type_for_glsl_base_type(glsl_get_base_type(deref->type)) | bits),
                   false, vertex_index);
}

void lower_store(lower_io_state *s, pyr_intrinsic_instr *intr, const io_access &a)
{
  pyr_builder *b = &s->b;
  pyr_deref_instr *deref = pyr_src_as_deref(intr->src[0]);
  pyr_def *value = intr->src[1].def;
  unsigned wm = unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_WRITE_MASK));
  if (value->bit_size == 1) {
    emit_store(s, a, pyr_b2b32(b, value), a.offset, a.component, wm, pyr_type_bool32);
    return;
  }
  if (value->bit_size == 64 && (s->options & (pyr_lower_io_split_64bit | pyr_lower_io_split_64bit_high_dvec2))) {
    const unsigned slot = slot_size_64(s), nc = value->num_components;
    unsigned component = a.component, done = 0;
    pyr_def *offset = a.offset;
    while (done < nc) {
      unsigned n = std::min(nc - done, (4 - component) / 2);
      // wm is shifted along with done, so its low n bits describe the current piece. A dvec3 with
      // mask 0b101 writes channels 0b0011 in the first slot and 0b11 in the next. A piece with
      // nothing to write emits no store, yet the offset still advances past its slot.
      if (wm & ((1u << n) - 1)) {
        pyr_def *part = pyr_bitcast_vector(b, pyr_channels(b, value, ((1u << n) - 1) << done), 32);
        unsigned mask32 = 0;
        for (unsigned i = 0; i < n; i++)
          if (wm & (1u << i))
            mask32 |= 3u << (2 * i);
        emit_store(s, a, part, offset, component, mask32, pyr_type_uint32);
      }
      component = 0;
      wm >>= n;
      done += n;
      offset = pyr_iadd_imm(b, offset, slot);
    }
    return;
  }
  emit_store(s, a, value, a.offset, a.component, wm,
             pyr_alu_type(pyr_get_pyr_type_for_glsl_base_type(glsl_get_base_type(deref->type)) |
                          value->bit_size));
}

pyr_def *lower_interpolate_at(lower_io_state *s, pyr_intrinsic_instr *intr, const io_access &a)
{
  pyr_builder *b = &s->b;
  const pyr_variable *var = a.var;
  // These modes have no barycentrics to evaluate, so the call becomes an ordinary load. For
  // explicit interpolation src[1] is passed on as the vertex to read; flat inputs ignore the
  // requested position.
  if (var->data.interpolation == INTERP_MODE_FLAT || var->data.interpolation == INTERP_MODE_EXPLICIT)
    return lower_load(s, intr, a,
                      var->data.interpolation == INTERP_MODE_EXPLICIT ? intr->src[1].def : nullptr);
  pyr_intrinsic_op bop;
  switch (intr->intrinsic) {
  case pyr_intrinsic_interp_deref_at_centroid: bop = pyr_intrinsic_load_barycentric_centroid; break;
  case pyr_intrinsic_interp_deref_at_offset: bop = pyr_intrinsic_load_barycentric_at_offset; break;
  default: bop = pyr_intrinsic_load_barycentric_at_sample; break;
  }
  pyr_intrinsic_instr *bary = create_intr(s, bop, 2, 32);
  pyr_intrinsic_set(bary, PYR_INTRINSIC_INTERP_MODE, interp_mode_for(var));
  // The centroid form takes no operand; the other two forward the sample or offset given to the
  // interpolate call.
  if (bop != pyr_intrinsic_load_barycentric_centroid)
    bary->src[0] = pyr_src_for_ssa(intr->src[1].def);
  pyr_builder_instr_insert(b, &bary->instr);

  const unsigned bits = intr->def.bit_size;
  pyr_intrinsic_instr *load = create_intr(s, pyr_intrinsic_load_interpolated_input,
                                          intr->def.num_components, bits);
  unsigned slots = get_number_of_slots(s, var);
  pyr_intrinsic_set(load, PYR_INTRINSIC_BASE, var->data.driver_location);
  pyr_intrinsic_set(load, PYR_INTRINSIC_COMPONENT, a.component);
  pyr_intrinsic_set(load, PYR_INTRINSIC_DEST_TYPE, pyr_type_float | bits);
  pyr_io_semantics sem = {};
  sem.location = unsigned(var->data.location);
  sem.num_slots = slots ? slots : 1;
  sem.medium_precision = io_medium_precision(b->shader, var);
  pyr_intrinsic_set(load, PYR_INTRINSIC_IO_SEMANTICS, pyr_io_semantics_pack(sem));
  load->src[0] = pyr_src_for_ssa(&bary->def);
  load->src[1] = pyr_src_for_ssa(one_slot_offset(s, slots, a.offset));
  pyr_builder_instr_insert(b, &load->instr);
  return &load->def;
}

// Lowers one intrinsic and removes it, or returns false with the shader unchanged.
bool lower_instr(lower_io_state *s, pyr_intrinsic_instr *intr)
{
  const pyr_shader *shader = s->b.shader;
  switch (intr->intrinsic) {
  case pyr_intrinsic_load_deref:
  case pyr_intrinsic_store_deref: break;
  case pyr_intrinsic_interp_deref_at_centroid:
  case pyr_intrinsic_interp_deref_at_offset:
  case pyr_intrinsic_interp_deref_at_sample:
  case pyr_intrinsic_interp_deref_at_vertex:
    // Interpolate-at calls are lowered only if the caller wants interpolated loads or the driver
    // asks for it; otherwise they stay as derefs.
    if ((s->options & pyr_lower_io_interpolated_inputs) ||
        (shader->options && shader->options->lower_interpolate_at))
      break;
    return false;
  default: return false;
  }
  // Has to come before resolve, which already emits the offset arithmetic; placed here, the new
  // values dominate the uses of the old result.
  s->b.cursor = pyr_before_instr(&intr->instr);
  io_access a = {};
  if (!resolve(s, intr, &a))
    return false;
  pyr_def *replacement = nullptr;
  const bool is_store = intr->intrinsic == pyr_intrinsic_store_deref;
  // An access known to be out of bounds reads as zero, and a store to it simply disappears. Either
  // way the old intrinsic is removed and counts as progress.
  if (a.out_of_bounds) {
    if (!is_store)
      replacement = pyr_imm_zero(&s->b, intr->def.num_components, intr->def.bit_size);
  } else if (is_store) {
    lower_store(s, intr, a);
  } else if (intr->intrinsic == pyr_intrinsic_load_deref) {
    replacement = lower_load(s, intr, a, nullptr);
  } else {
    replacement = lower_interpolate_at(s, intr, a);
  }
  if (replacement)
    pyr_def_rewrite_uses(&intr->def, replacement);
  pyr_instr_remove_v(&intr->instr);
  return true;
}

} // namespace

bool pyr_lower_io(pyr_shader *shader, uint32_t modes, pyr_io_type_size_cb type_size, uint32_t options)
{
  bool progress = false;
  pyr_foreach_function_impl(impl, shader) {
    lower_io_state s = {};
    s.b = pyr_builder_create(impl);
    s.type_size = type_size;
    s.modes = modes;
    s.options = options;
    s.mem_ctx = ralloc_context(nullptr);
    _zuna_set_init(&s.names, s.mem_ctx, _zuna_hash_string, _zuna_key_string_equal);
    bool impl_progress = false;
    pyr_foreach_block(block, impl) {
      // The safe iterator is needed because lower_instr removes the instruction being visited.
      pyr_foreach_instr_safe(instr, block) {
        if (instr->type == pyr_instr_type_intrinsic)
          impl_progress |= lower_instr(&s, pyr_instr_as_intrinsic(instr));
      }
    }
    ralloc_free(s.mem_ctx);
    progress |= impl_progress;
    pyr_progress(true, impl, 0);
  }
  return progress;
}
