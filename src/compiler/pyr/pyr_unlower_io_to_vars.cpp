// Offset-based IO intrinsics turned back into shader_in and shader_out
// variables with deref accesses, for passes that work on variables.
#include <map>
#include <set>
#include <vector>

#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_io.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/pyr/pyr_tables.h"

namespace {

// One IO intrinsic as decoded by parse_intrinsic. foreach_io decodes it afresh on each walk, so
// the struct is not kept between walks; what must persist lives in unlower_state.
struct parsed_io {
  pyr_intrinsic_instr *intr;
  bool per_vertex, per_primitive, output, store;
  uint32_t mode;
  unsigned component;
  pyr_io_semantics sem;
  pyr_src *offset;
  bool indirect, compact, xfb;
  // Whole vec4 slots, at least 1. For compact IO this differs from sem.num_slots, which counts
  // scalars there.
  unsigned num_slots;
  pyr_intrinsic_instr *bary; // of load_interpolated_input
};

bool is_tess_level(unsigned loc)
{
  return loc == VARYING_SLOT_TESS_LEVEL_OUTER || loc == VARYING_SLOT_TESS_LEVEL_INNER;
}

// Returns false for an instruction that is not shader input or output, and foreach_io then skips
// it. Otherwise it fills p from the opcode and its indices without changing the shader.
bool parse_intrinsic(const pyr_shader *shader, pyr_intrinsic_instr *intr, parsed_io *p)
{
  *p = {};
  p->intr = intr;
  switch (intr->intrinsic) {
  case pyr_intrinsic_load_input:
  case pyr_intrinsic_load_interpolated_input: break;
  case pyr_intrinsic_load_per_vertex_input: p->per_vertex = true; break;
  case pyr_intrinsic_load_per_primitive_input: p->per_primitive = true; break;
  case pyr_intrinsic_load_output: p->output = true; break;
  case pyr_intrinsic_load_per_vertex_output: p->output = p->per_vertex = true; break;
  case pyr_intrinsic_store_output: p->output = p->store = true; break;
  case pyr_intrinsic_store_per_primitive_output: p->output = p->store = p->per_primitive = true; break;
  case pyr_intrinsic_store_per_vertex_output: p->output = p->store = p->per_vertex = true; break;
  default: return false;
  }
  const zuna_shader_stage stage = zuna_shader_stage(shader->info.stage);
  p->mode = p->output ? pyr_var_shader_out : pyr_var_shader_in;
  p->component = unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_COMPONENT));
  p->sem = pyr_io_semantics_unpack(pyr_intrinsic_get(intr, PYR_INTRINSIC_IO_SEMANTICS));
  p->offset = pyr_get_io_offset_src(intr);
  p->indirect = p->offset && !pyr_src_is_const(*p->offset);
  const unsigned loc = p->sem.location;
  // Vertex inputs and fragment outputs are excluded because their location numbers come from other
  // enums, where the same number can mean an attribute or a render target instead of a clip
  // distance or tess level.
  p->compact = shader->options && shader->options->compact_arrays &&
               !(p->output && stage == ZUNA_SHADER_FRAGMENT) && !(!p->output && stage == ZUNA_SHADER_VERTEX) &&
               ((loc >= VARYING_SLOT_CLIP_DIST0 && loc <= VARYING_SLOT_CULL_DIST1) ||
                (is_tess_level(loc) && stage != ZUNA_SHADER_MESH));
  p->xfb = p->store && pyr_instr_xfb_write_mask(intr);
  // Compact semantics count scalars, four to a slot, so 6 clip distances round up to (6 + 3) / 4 =
  // 2 slots.
  p->num_slots = p->compact ? (p->sem.num_slots + 3) / 4 : p->sem.num_slots;
  if (!p->num_slots)
    p->num_slots = 1;
  // bary stays null when the barycentric does not come directly from an intrinsic. The input then
  // gets no interpolation mode from this access and is read with a plain load.
  if (intr->intrinsic == pyr_intrinsic_load_interpolated_input &&
      pyr_def_instr(intr->src[0].def)->type == pyr_instr_type_intrinsic)
    p->bary = pyr_instr_as_intrinsic(pyr_def_instr(intr->src[0].def));
  return true;
}

unsigned io_components(const parsed_io &p)
{
  return p.store ? p.intr->src[0].def->num_components : p.intr->def.num_components;
}

// The 32-bit components the access touches, counted from component 0 of the slot. A 64-bit
// component covers two of them, so a 64-bit mask of 0x5 widens to 0x33 before the shift by the
// start component.
uint32_t used_mask(const parsed_io &p)
{
  const unsigned bits = p.store ? p.intr->src[0].def->bit_size : p.intr->def.bit_size;
  uint32_t m = p.store ? uint32_t(pyr_intrinsic_get(p.intr, PYR_INTRINSIC_WRITE_MASK))
                       : pyr_component_mask(p.intr->def.num_components);
  if (bits == 64) {
    uint32_t wide = 0;
    for (unsigned c = 0; c < 4; c++)
      if (m >> c & 1)
        wide |= 3u << (2 * c);
    m = wide;
  }
  return m << p.component;
}

// State shared by the three walks of pyr_unlower_io_to_vars: the first fills masks, the second
// creates variables and fills var_of and the two sets, and the last reads them to rewrite the
// accesses.
struct unlower_state {
  pyr_shader *shader;
  zuna_shader_stage stage;
  // Used components by location, inputs in entries 0-111 and outputs in 112-223.
  uint8_t masks[224] = {};
  // Inputs read through some barycentric other than centroid, sample, at_offset or at_sample. They
  // lose their centroid flag, and their centroid reads become explicit interpolations.
  std::set<pyr_variable *> mixed_barycentric;
  // Variables whose interpolation mode is already set. The first barycentric seen decides it, and
  // the rest of the inputs and outputs get a default at the end.
  std::set<pyr_variable *> interp_set;
  std::map<pyr_intrinsic_instr *, pyr_variable *> var_of;
};

const glsl_type *strip_per_vertex(const pyr_variable *var)
{
  return var->data.per_vertex || var->data.per_primitive ? glsl_get_array_element(var->type) : var->type;
}

// Slots the variable occupies, without its per-vertex or per-primitive array. Pass false when
// comparing with semantic locations, where a dual-slot attribute takes a single location, and true
// when counting inputs and outputs. Arrays count one slot per element either way.
unsigned get_var_num_slots(const pyr_variable *var, bool dual_slot_counts_two)
{
  const glsl_type *t = strip_per_vertex(var);
  if (var->data.compact)
    return (glsl_get_length(t) + 3) / 4;
  if (glsl_type_is_array(t))
    return glsl_get_length(t);
  return dual_slot_counts_two && glsl_type_is_dual_slot(t) ? 2 : 1;
}

// Vertices per input primitive, used to size the geometry shader's per-vertex input arrays. A
// primitive number beyond the table falls back to 3.
unsigned gs_vertices_in(unsigned prim)
{
  static const uint8_t counts[] = {1, 2, 2, 2, 3, 3, 3, 4, 4, 3, 4, 4, 6, 6};
  return prim < 14 ? counts[prim] : 3;
}

// Adds the outer per-vertex or per-primitive array to a variable's own type. The type comes back
// unwrapped when the count is 0 or for per-primitive inputs, which is why unlower_io_to_vars tests
// for an array before indexing by vertex.
const glsl_type *wrap_arrayed(const unlower_state &st, const parsed_io &p, const glsl_type *t)
{
  const pyr_shader_info &info = st.shader->info;
  if (p.per_vertex) {
    unsigned n = 0;
    // Tessellation inputs get a fixed 32 entries whatever the patch size. This test comes first,
    // so the tessellation control case below it sees outputs only.
    if (!p.output && (st.stage == ZUNA_SHADER_TESS_EVAL || st.stage == ZUNA_SHADER_TESS_CTRL))
      n = 32;
    else if (st.stage == ZUNA_SHADER_TESS_CTRL)
      n = info.tess.tcs_vertices_out;
    else if (st.stage == ZUNA_SHADER_GEOMETRY)
      n = gs_vertices_in(info.gs.input_primitive);
    else
      n = info.mesh.max_vertices_out;
    return n ? glsl_array_type(t, n, 0) : t;
  }
  if (p.per_primitive && p.output && st.stage == ZUNA_SHADER_MESH && info.mesh.max_primitives_out)
    return glsl_array_type(t, info.mesh.max_primitives_out, 0);
  return t;
}

glsl_base_type base_type_of(const parsed_io &p)
{
  uint32_t t = uint32_t(pyr_intrinsic_get(p.intr, p.store ? PYR_INTRINSIC_SRC_TYPE : PYR_INTRINSIC_DEST_TYPE));
  // An access without a type, or with 32-bit booleans, is declared as uint32.
  if (t == pyr_type_bool32 || !t)
    t = pyr_type_uint32;
  return pyr_get_glsl_base_type_for_pyr_type(pyr_alu_type(t));
}

// The variable's own type (without the per-vertex array) for a new one.
const glsl_type *new_var_type(const unlower_state &st, const parsed_io &p)
{
  const unsigned loc = p.sem.location;
  const bool fs_out = p.output && st.stage == ZUNA_SHADER_FRAGMENT;
  const bool tess = st.stage == ZUNA_SHADER_TESS_CTRL || st.stage == ZUNA_SHADER_TESS_EVAL;
  if (p.compact) {
    if (loc == VARYING_SLOT_TESS_LEVEL_OUTER)
      return tess ? glsl_array_type(&glsl_type_builtin_float, 4, 0) : &glsl_type_builtin_uint;
    if (loc == VARYING_SLOT_TESS_LEVEL_INNER) {
      if (tess)
        return glsl_array_type(&glsl_type_builtin_float, 2, 0);
      const unsigned prim = st.shader->info.mesh.primitive_type;
      return glsl_uvec_type(prim == 0 ? 1 : prim == 1 ? 2 : 3);
    }
    // Clip and cull distances share one float array, so its length is the sum of both sizes. If
    // the shader info records neither, the access's own scalar count is used.
    unsigned n = st.shader->info.clip_distance_array_size + st.shader->info.cull_distance_array_size;
    return glsl_array_type(&glsl_type_builtin_float, n ? n : p.sem.num_slots, 4);
  }
  unsigned comps;
  if (fs_out && (loc == FRAG_RESULT_DEPTH || loc == FRAG_RESULT_STENCIL || loc == FRAG_RESULT_SAMPLE_MASK))
    comps = 1;
  else if (!p.output && st.stage == ZUNA_SHADER_VERTEX)
    comps = 4;
  else
    comps = fs_out ? 0 : pyr_slot_num_components(loc, st.stage);
  // The width reaches up to the highest component used in the covered slots, because accesses
  // index the variable by absolute component. A mask of 0x5 gives 32 - 29 = 3 components even
  // though the middle one is unused. The zero test is needed because __builtin_clz(0) is
  // undefined.
  if (!comps) {
    unsigned hi = 0;
    for (unsigned s = 0; s < p.num_slots && loc + s < 112; s++) {
      const uint8_t m = st.masks[(p.output ? 112 : 0) + loc + s];
      if (m)
        hi = std::max(hi, 32u - unsigned(__builtin_clz(m)));
    }
    comps = std::max(std::min(hi, 4u), 1u);
  }
  const glsl_type *t = glsl_simple_explicit_type(base_type_of(p), comps, 1, 0, false, 0);
  if (p.indirect)
    t = glsl_array_type(t, p.num_slots, 0);
  return t;
}

// Prefers the name carried by the intrinsic. Otherwise the location must be looked up in the enum
// that matches stage and direction, since the same number names different slots in each.
const char *slot_name(const unlower_state &st, const parsed_io &p)
{
  if (p.intr->name)
    return p.intr->name;
  if (!p.output && st.stage == ZUNA_SHADER_VERTEX)
    return gl_vert_attrib_name(p.sem.location);
  if (p.output && st.stage == ZUNA_SHADER_FRAGMENT)
    return gl_frag_result_name(p.sem.location);
  return gl_varying_slot_name_for_stage(p.sem.location, st.stage);
}

// Compares half-open slot ranges: a variable at 32 with 2 slots covers [32, 34), so an access at
// 33 overlaps it and one at 34 does not.
bool overlaps(const pyr_variable *var, unsigned loc, unsigned n)
{
  const unsigned vl = unsigned(var->data.location), vn = get_var_num_slots(var, false);
  return vl < loc + n && loc < vl + vn;
}

// Finds the existing variable an access can share, matching mode, dual-source index and slots.
// Null tells the caller to run create_var.
pyr_variable *find_var(unlower_state &st, const parsed_io &p)
{
  pyr_foreach_shader_variable(var, st.shader) {
    if (!(var->data.mode & p.mode) || var->data.index != unsigned(p.sem.dual_source_blend_index) ||
        !overlaps(var, p.sem.location, p.num_slots))
      continue;
    // An indirect access needs an array with exactly its start and length. On a mismatch the
    // search stops with null, so that create_var builds a larger array and folds the overlapping
    // variables into it. Compact variables are already scalar arrays and are shared as they are.
    if (p.indirect && !p.compact &&
        !(glsl_type_is_array(strip_per_vertex(var)) && unsigned(var->data.location) == p.sem.location &&
          get_var_num_slots(var, false) == p.num_slots))
      return nullptr;
    return var;
  }
  return nullptr;
}

// Makes a variable for the access and, if the access is indirect, replaces the variables it
// overlaps. The caller must still run update_var and enter the access in var_of.
pyr_variable *create_var(unlower_state &st, const parsed_io &p)
{
  const glsl_type *own = new_var_type(st, p);
  pyr_variable *var = pyr_variable_create(st.shader, pyr_variable_mode(p.mode), wrap_arrayed(st, p, own), slot_name(st, p));
  var->data.location = int(p.sem.location);
  var->data.per_primitive = p.per_primitive;
  var->data.per_vertex = p.per_vertex;
  var->data.compact = p.compact;
  var->data.precision = p.sem.medium_precision ? 2 : 1;
  var->data.index = p.sem.dual_source_blend_index;
  const unsigned base = unsigned(pyr_intrinsic_get(p.intr, PYR_INTRINSIC_BASE));
  // The high half of a dual-slot attribute has a base one above the low half. Stepping back, from
  // 5 to 4 for example, gives the variable the same driver location whichever half is met first.
  var->data.driver_location = p.sem.high_dvec2 && base ? base - 1 : base;
  var->data.patch = !p.per_vertex && ((p.output && st.stage == ZUNA_SHADER_TESS_CTRL) ||
                                      (!p.output && st.stage == ZUNA_SHADER_TESS_EVAL));
  var->data.explicit_xfb_buffer = p.xfb;
  if (!p.indirect)
    return var;
  // An indirect access covers a whole array: fold the variables it overlaps.
  unsigned lo = p.sem.location, hi = p.sem.location + p.num_slots;
  unsigned driver_lo = var->data.driver_location;
  // Candidates are collected first and unlinked in a second loop, so the list is not changed while
  // it is being walked.
  std::vector<pyr_variable *> merged;
  pyr_foreach_shader_variable(other, st.shader) {
    if (other == var || !(other->data.mode & p.mode) || other->data.index != var->data.index ||
        !overlaps(other, lo, hi - lo))
      continue;
    merged.push_back(other);
    // Widens the range to cover whole variables: an access to slots 33-34 that meets a variable on
    // 32-33 ends with lo = 32 and hi = 35, a three-element array.
    lo = std::min(lo, unsigned(other->data.location));
    hi = std::max(hi, unsigned(other->data.location) + get_var_num_slots(other, false));
    driver_lo = std::min(driver_lo, other->data.driver_location);
  }
  for (pyr_variable *other : merged) {
    var->data.invariant |= other->data.invariant;
    var->data.stream |= other->data.stream;
    var->data.stream_per_component |= other->data.stream_per_component;
    var->data.per_view |= other->data.per_view;
    var->data.fb_fetch_output |= other->data.fb_fetch_output;
    var->data.access |= other->data.access;
    var->data.explicit_xfb_buffer |= other->data.explicit_xfb_buffer;
    if (!st.interp_set.count(var) && st.interp_set.count(other)) {
      var->data.interpolation = other->data.interpolation;
      st.interp_set.insert(var);
    }
    if (p.bary) {
      if (st.mixed_barycentric.count(other))
        st.mixed_barycentric.insert(var);
      var->data.centroid |= other->data.centroid;
      var->data.sample |= other->data.sample;
    }
    // Accesses handled earlier still map to the variable being dropped. They must move to the new
    // one, or the last walk would build derefs of a variable that is no longer in the shader.
    for (auto &kv : st.var_of)
      if (kv.second == other)
        kv.second = var;
    // The variable must stay allocated after it is unlinked: mixed_barycentric may still hold it,
    // and the caller writes centroid through that set.
    pyr_node_remove(&other->node);
  }
  // If folding widened the range, the array is rebuilt from the element type with the new start
  // and length. Accesses find their element later from the distance between their location and the
  // variable's.
  if (!p.compact && (lo != p.sem.location || hi != p.sem.location + p.num_slots)) {
    var->type = wrap_arrayed(st, p, glsl_array_type(glsl_get_array_element(own), hi - lo, 0));
    var->data.location = int(lo);
    var->data.driver_location = driver_lo;
  }
  return var;
}

// Folds the properties of one access into its variable, whether new or shared. It runs after any
// merging, so the flags gathered from replaced variables are kept.
void update_var(unlower_state &st, const parsed_io &p, pyr_variable *var)
{
  const unsigned first = p.component + 4 * (p.sem.location - unsigned(var->data.location));
  for (unsigned k = 0; k < io_components(p) && k < 4; k++) {
    // Streams are packed two bits per component, relative to the access in gs_streams and absolute
    // in the variable. With start component 2 and gs_streams 0x4, component k = 1 is on stream 1
    // and lands at position 3, setting bits 6-7 to give 0x40.
    const unsigned stream = (p.sem.gs_streams >> (2 * k)) & 3u, at = (first + k) % 4;
    if (stream) {
      var->data.stream = (var->data.stream & ~(3u << (2 * at))) | stream << (2 * at);
      var->data.stream_per_component = 1;
    }
  }
  var->data.per_view |= p.sem.per_view;
  if (p.sem.fb_fetch_output) {
    var->data.fb_fetch_output = 1;
    if (p.sem.fb_fetch_output_coherent)
      var->data.access |= ACCESS_COHERENT;
  }
  // A read of the high half shows that the attribute is 64-bit with more than two components, so
  // the variable becomes a dvec4 that serves both halves. Reads of the low half seen earlier
  // follow, because rewriting waits until all types are settled.
  if (p.sem.high_dvec2)
    var->type = wrap_arrayed(st, p, glsl_dvec_type(4));
  if (p.bary) {
    if (!st.interp_set.count(var)) {
      var->data.interpolation = unsigned(pyr_intrinsic_get(p.bary, PYR_INTRINSIC_INTERP_MODE));
      st.interp_set.insert(var);
    }
    switch (p.bary->intrinsic) {
    case pyr_intrinsic_load_barycentric_centroid: var->data.centroid = 1; break;
    case pyr_intrinsic_load_barycentric_sample: var->data.sample = 1; break;
    // These name their own sampling position, so they place no centroid or sample requirement on
    // the variable.
    case pyr_intrinsic_load_barycentric_at_offset:
    case pyr_intrinsic_load_barycentric_at_sample: break;
    default: st.mixed_barycentric.insert(var); break;
    }
  }
}

void gather_component_masks(unlower_state &st, const parsed_io &p)
{
  const bool varying = p.output ? st.stage != ZUNA_SHADER_FRAGMENT : st.stage != ZUNA_SHADER_VERTEX;
  const unsigned half = p.output ? 112 : 0, loc = p.sem.location;
  if (loc >= 112)
    return;
  const uint8_t m = uint8_t(used_mask(p));
  st.masks[half + loc] |= m;
  if (varying) {
    // Front and back colours share their masks, so both variables of a pair get the same width:
    // writing xyz to COL0 also marks 0x7 on BFC0.
    static const unsigned pairs[][2] = {{VARYING_SLOT_COL0, VARYING_SLOT_BFC0}, {VARYING_SLOT_COL1, VARYING_SLOT_BFC1}};
    for (auto &pr : pairs) {
      if (loc == pr[0])
        st.masks[half + pr[1]] |= m;
      if (loc == pr[1])
        st.masks[half + pr[0]] |= m;
    }
  }
}

// The rewrite of one intrinsic into accesses of its variable.
void unlower_io_to_vars(unlower_state &st, const parsed_io &p, pyr_variable *var)
{
  pyr_intrinsic_instr *intr = p.intr;
  pyr_builder b = pyr_builder_at(pyr_after_instr(&intr->instr));
  pyr_deref_instr *deref = pyr_build_deref_var(&b, var);
  if (st.stage != ZUNA_SHADER_FRAGMENT && (p.per_vertex || p.per_primitive) && pyr_get_io_arrayed_index_src(intr) &&
      glsl_type_is_array(var->type))
    deref = pyr_build_deref_array(&b, deref, pyr_get_io_arrayed_index_src(intr)->def);
  // Slot distance from the start of the variable, nonzero when the access falls inside a larger
  // array.
  const unsigned rel = p.sem.location - unsigned(var->data.location);
  const unsigned bits = p.store ? intr->src[0].def->bit_size : intr->def.bit_size;

  // Each component of a compact variable is its own array element, so the access splits into
  // scalar loads or stores.
  if (var->data.compact) {
    const bool clip_cull = p.sem.location >= VARYING_SLOT_CLIP_DIST0 && p.sem.location <= VARYING_SLOT_CULL_DIST1;
    pyr_def *base = p.offset ? p.offset->def : pyr_imm_int(&b, 0);
    // Clip and cull offsets count vec4 slots and must be scaled to scalars. Tess level offsets are
    // used unscaled.
    if (clip_cull)
      base = pyr_ishl_imm(&b, base, 2);
    const uint32_t wm = p.store ? uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_WRITE_MASK))
                                : pyr_component_mask(intr->def.num_components);
    pyr_def *loaded[4] = {};
    for (unsigned c = 0; c < io_components(p); c++) {
      if (!(wm >> c & 1))
        continue;
      // With the variable starting one slot lower and a start component of 1, component 2 lands on
      // element 2 + 1 + 4 = 7.
      const unsigned add = c + p.component + 4 * rel;
      pyr_def *index = add ? pyr_iadd_imm(&b, base, add) : base;
      pyr_deref_instr *elem = pyr_build_deref_array(&b, deref, index);
      if (p.store)
        _pyr_build_store_deref(&b, &elem->def, pyr_channel(&b, intr->src[0].def, c),
                               {.write_mask = 1, .access = var->data.access});
      else
        loaded[c] = _pyr_build_load_deref(&b, 1, bits, &elem->def, {.access = var->data.access});
    }
    if (!p.store)
      pyr_def_rewrite_uses(&intr->def, pyr_vec(&b, loaded, intr->def.num_components));
    pyr_instr_remove_v(&intr->instr);
    return;
  }

  // Even a direct access needs an element index once its variable is an array. A constant offset
  // is not added here, so the semantic location has to name the accessed slot itself.
  if (glsl_type_is_array(deref->type)) {
    pyr_def *index = pyr_imm_int(&b, int(rel));
    if (p.indirect)
      index = rel ? pyr_iadd(&b, p.offset->def, index) : p.offset->def;
    deref = pyr_build_deref_array(&b, deref, index);
  }
  const unsigned width = glsl_get_vector_elements(deref->type);
  if (p.store) {
    pyr_def *value = intr->src[0].def;
    const uint32_t wm = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_WRITE_MASK));
    pyr_def *comps[16];
    pyr_def *undef = nullptr;
    // The stored vector must be as wide as the variable, so components outside the value are
    // filled with undef and masked off. Two components stored at component 1 of a vec4 become
    // {undef, x, y, undef}, and write mask 0x3 becomes 0x6.
    for (unsigned c = 0; c < width; c++) {
      if (c >= p.component && c - p.component < value->num_components) {
        comps[c] = pyr_channel(&b, value, c - p.component);
      } else {
        if (!undef) {
          // Placed in the start block, where it dominates the whole function, and shared by all
          // the missing components.
          pyr_builder top = pyr_builder_at(pyr_before_block(pyr_start_block(b.impl)));
          undef = pyr_undef(&top, 1, value->bit_size);
        }
        comps[c] = undef;
      }
    }
    pyr_def *vec = width == 1 ? comps[0] : pyr_vec(&b, comps, width);
    const uint32_t mask = (wm << p.component) & pyr_component_mask(width);
    // Tess levels that are not compact are stored one component at a time: mask 0x5 gives two
    // stores, with masks 0x1 and 0x4.
    if (is_tess_level(p.sem.location) && st.stage != ZUNA_SHADER_MESH) {
      for (unsigned c = 0; c < width; c++)
        if (mask >> c & 1)
          _pyr_build_store_deref(&b, &deref->def, vec, {.write_mask = 1u << c, .access = var->data.access});
    } else {
      _pyr_build_store_deref(&b, &deref->def, vec, {.write_mask = mask, .access = var->data.access});
    }
    pyr_instr_remove_v(&intr->instr);
    return;
  }

  pyr_def *v;
  // The intrinsic reads one half of the attribute as 32-bit words. The whole dvec4 is loaded and
  // viewed as eight words, of which the low half takes 0-3 and the high half 4-7.
  if (glsl_type_is_dual_slot(deref->type) && glsl_get_bit_size(deref->type) == 64) {
    pyr_def *whole = _pyr_build_load_deref(&b, 4, 64, &deref->def, {.access = var->data.access});
    pyr_def *words = pyr_bitcast_vector(&b, whole, 32);
    v = pyr_channels(&b, words, 0xfu << (p.sem.high_dvec2 ? 4 : 0));
  } else if (p.bary && (p.bary->intrinsic == pyr_intrinsic_load_barycentric_at_offset ||
                        p.bary->intrinsic == pyr_intrinsic_load_barycentric_at_sample)) {
    v = p.bary->intrinsic == pyr_intrinsic_load_barycentric_at_offset
            ? _pyr_build_interp_deref_at_offset(&b, width, bits, &deref->def, p.bary->src[0].def)
            : _pyr_build_interp_deref_at_sample(&b, width, bits, &deref->def, p.bary->src[0].def);
  } else if (p.bary && p.bary->intrinsic == pyr_intrinsic_load_barycentric_centroid && st.mixed_barycentric.count(var)) {
    v = _pyr_build_interp_deref_at_centroid(&b, width, bits, &deref->def);
  } else {
    v = _pyr_build_load_deref(&b, width, bits, &deref->def, {.access = var->data.access});
  }
  pyr_def *comps[4];
  pyr_def *undef = nullptr;
  // Picks the requested components out of the full-width load. Those past the variable's width
  // read as undef.
  for (unsigned c = 0; c < intr->def.num_components; c++) {
    const unsigned at = p.component + c;
    if (at < v->num_components) {
      comps[c] = pyr_channel(&b, v, at);
    } else {
      if (!undef) {
        pyr_builder top = pyr_builder_at(pyr_before_block(pyr_start_block(b.impl)));
        undef = pyr_undef(&top, 1, v->bit_size);
      }
      comps[c] = undef;
    }
  }
  pyr_def_rewrite_uses(&intr->def, intr->def.num_components == 1 ? comps[0] : pyr_vec(&b, comps, intr->def.num_components));
  pyr_instr_remove_v(&intr->instr);
}

// Calls f on each input or output intrinsic in the shader. The safe iterator lets f remove the
// instruction it is given.
template <typename F> void foreach_io(pyr_shader *shader, F f)
{
  pyr_foreach_function_impl(impl, shader) {
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr_safe(instr, block) {
        parsed_io p;
        if (instr->type == pyr_instr_type_intrinsic && parse_intrinsic(shader, pyr_instr_as_intrinsic(instr), &p))
          f(p);
      }
    }
  }
}

} // namespace

// Returns false for compute and kernel shaders, which are left untouched. With keep_intrinsics
// set, the variables and slot counts are still rebuilt, but the intrinsics stay in place and their
// bases are not recomputed.
bool pyr_unlower_io_to_vars(pyr_shader *shader, bool keep_intrinsics)
{
  const zuna_shader_stage stage = zuna_shader_stage(shader->info.stage);
  if (stage == ZUNA_SHADER_COMPUTE || stage == ZUNA_SHADER_KERNEL)
    return false;
  // Existing variables go first, because find_var would otherwise match them and accesses would
  // share their old types and locations.
  pyr_foreach_variable_safe(var, &shader->variables)
    if (var->data.mode & (pyr_var_shader_in | pyr_var_shader_out))
      pyr_node_remove(&var->node);
  bool progress = false;
  // Must come before variables are created, since create_var takes driver_location from the base.
  // Vertex inputs keep the bases they have.
  if (!keep_intrinsics)
    progress = pyr_recompute_io_bases(shader, stage == ZUNA_SHADER_VERTEX ? uint32_t(pyr_var_shader_out)
                                                                          : uint32_t(pyr_var_shader_in | pyr_var_shader_out));
  unlower_state st;
  st.shader = shader;
  st.stage = stage;
  bool any = false;
  // The masks must be complete before the first variable is made. Its width is chosen once, and a
  // later access to a higher component would not fit.
  foreach_io(shader, [&](const parsed_io &p) {
    gather_component_masks(st, p);
    any = true;
  });
  if (!any) {
    shader->info.io_lowered = 0;
    return progress;
  }
  foreach_io(shader, [&](const parsed_io &p) {
    pyr_variable *var = find_var(st, p);
    if (!var)
      var = create_var(st, p);
    update_var(st, p, var);
    st.var_of[p.intr] = var;
  });
  // Waits until all accesses are seen, because a default barycentric may follow a centroid one for
  // the same input.
  for (pyr_variable *var : st.mixed_barycentric)
    var->data.centroid = 0;
  // A fragment input without a recorded mode was not read through a known barycentric, so it is
  // flat.
  pyr_foreach_shader_variable(var, shader) {
    if ((var->data.mode & (pyr_var_shader_in | pyr_var_shader_out)) && !st.interp_set.count(var))
      var->data.interpolation =
          stage == ZUNA_SHADER_FRAGMENT && (var->data.mode & pyr_var_shader_in) ? INTERP_MODE_FLAT : INTERP_MODE_NONE;
  }
  if (!keep_intrinsics) {
    // Runs only after the previous walk has finished, as any later access could still have merged
    // variables or changed a type.
    foreach_io(shader, [&](const parsed_io &p) { unlower_io_to_vars(st, p, st.var_of[p.intr]); });
    pyr_foreach_function_impl(impl, shader)
      pyr_progress(true, impl, pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca);
    shader->info.io_lowered = 0;
  }

  unsigned inputs = 0, outputs = 0;
  pyr_foreach_shader_variable(var, shader) {
    if (var->data.mode & pyr_var_shader_in)
      inputs += get_var_num_slots(var, true);
    else if (var->data.mode & pyr_var_shader_out)
      outputs += get_var_num_slots(var, true);
  }
  shader->num_inputs = inputs;
  shader->num_outputs = outputs;

  // Vertex attributes move from one location per attribute to one per slot, so each dual-slot
  // attribute pushes the later ones up by one. With a dvec4 at 15 and a vec4 at 16, the vec4 moves
  // to 17 and bits 15, 16 and 17 are set. This must follow the rewrite, which compares variable
  // locations with the unshifted semantic ones.
  if (stage == ZUNA_SHADER_VERTEX) {
    // Holds the original locations, collected before the next loop starts changing them.
    std::set<unsigned> dual;
    pyr_foreach_shader_variable(var, shader)
      if ((var->data.mode & pyr_var_shader_in) && glsl_type_is_dual_slot(glsl_without_array(var->type)))
        dual.insert(unsigned(var->data.location));
    uint64_t read = 0;
    pyr_foreach_shader_variable(var, shader) {
      if (!(var->data.mode & pyr_var_shader_in))
        continue;
      unsigned shift = 0;
      for (unsigned d : dual)
        shift += d < unsigned(var->data.location);
      var->data.location += int(shift);
      const unsigned n = glsl_type_is_dual_slot(glsl_without_array(var->type)) ? 2 : 1;
      for (unsigned k = 0; k < n && var->data.location + k < 64; k++)
        read |= 1ull << (var->data.location + k);
    }
    shader->info.inputs_read = read;
    // Replaces the count made above, so attributes that share a slot count once.
    shader->num_inputs = unsigned(__builtin_popcountll(read));
  }
  return true;
}
