// Link-time optimization of the varyings between two consecutive stages of
// a pipeline: unread outputs and unwritten inputs go, arrays read only at
// their first element shrink, constant outputs are recomputed in the
// consumer, equal outputs merge, and signed-zero and convergence marks are
// set. The bulk entry runs the pair optimization over a whole pipeline.
//
// IO is addressed by scalar slot: location * 8 + component * 2 + high half,
// 896 slots over the 112 varying locations, every slot tracked in 896-bit
// class sets.
#include <algorithm>
#include <bitset>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "compiler/pyr/pyr_algebraic.h"
#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_constant_eval.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_divergence.h"
#include "compiler/pyr/pyr_io.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/pyr/pyr_ssa_lowering.h"
#include "compiler/pyr/pyr_tables.h"
#include "util/hash_table.h"

namespace {

// For example, the high half of component 2 at location 33 is slot 33 * 8 + 2 * 2 + 1 = 269, and
// dividing by 8 gives the location back. A 32-bit access is filed under the even slot of its
// component, since its high-half flag is clear.
constexpr unsigned num_scalar_slots = VARYING_SLOT_MAX * 8;
using slot_set = std::bitset<num_scalar_slots>;

// Each class is one bit set over all scalar slots, and a slot may be in several. The _32 and _16
// variants must stay adjacent, because bits_class picks the 16-bit one by adding 1. The clearing
// and testing loops run over ranges of these values, so the order of the enumerators is part of
// their meaning; the six-wide and three-wide qualifier sets are why the numbering jumps.
enum slot_class : unsigned {
  slots_used,
  xfb_written,
  xfb_only_32,
  xfb_only_16,
  cross_invocation_32,
  cross_invocation_16,
  producer_only_32,
  producer_only_16,
  indirect_any,
  indirect_stores,
  indirect_producer_loads,
  indirect_consumer_loads,
  interp_fp32,
  interp_fp16,
  flat_32,
  flat_16,
  explicit_32,
  explicit_16,
  explicit_strict_32,
  explicit_strict_16,
  per_primitive_32,
  per_primitive_16,
  interp_color,
  interp_fp32_qual,      // 6: perspective pixel, centroid, sample, linear pixel, centroid, sample
  interp_fp16_qual = 29, // 6
  interp_color_qual = 35, // 3: pixel, centroid, sample
  single_value = 38,
  convergent_32,
  convergent_16,
  keep_signed_zero,
  num_classes,
};
// Fails the build when an enumerator is added without adjusting the explicit values above. 12 + 11
// classes come before interp_fp32_qual, which therefore starts at 23 and fills 23 to 28, so the
// next set has to start at 29.
static_assert(num_classes == 42);

// The class of a whole vec4 location rather than of one scalar slot: the slot assignment lets
// inputs share a location only when their class is equal. Zero means no class yet. Arithmetic on
// these values is common, with 0 to 2 added for the qualifier and 3 for linear, so the spacing of
// the bases matters.
enum fs_slot_class : uint8_t {
  FS_CLASS_NONE,
  FS_CLASS_FLAT,
  FS_CLASS_EXPLICIT,
  FS_CLASS_EXPLICIT_STRICT,
  FS_CLASS_PER_PRIMITIVE,
  FS_CLASS_INTERP_FP32,
  FS_CLASS_INTERP_FP16,
  FS_CLASS_INTERP_COLOR,
  FS_CLASS_FP32_PERSP_PIXEL, // + 0 pixel, 1 centroid, 2 sample, + 3 linear
  FS_CLASS_FP16_PERSP_PIXEL = FS_CLASS_FP32_PERSP_PIXEL + 6,
  FS_CLASS_COLOR_PIXEL = FS_CLASS_FP16_PERSP_PIXEL + 6, // + 0 pixel, 1 centroid, 2 sample
};

// One access of a slot. The count separates stores of one block that belong to different emitted
// vertices: storing the same value before and after an emit_vertex gives two nodes with counts 0
// and 1, which deduplication must not treat as one store.
struct linkage_io_node {
  pyr_intrinsic_instr *instr;
  unsigned num_emitted_vertices; // emit_vertex seen before a store in its block
};

// All that is known about one scalar slot. An access with a non-constant offset is listed only at
// its array's first element; the other elements learn of it through the indirect classes,
// num_slots and a non-zero array_index. The node lists hold raw instruction pointers, so a phase
// that removes or replaces an instruction has to update them or have the linkage rebuilt.
struct linkage_slot {
  std::vector<linkage_io_node> producer_stores, producer_loads, consumer_loads;
  // The stored value with movs looked through. It is taken from the first constant-offset store
  // and speaks for the slot only while single_value is set, which a later store of another value
  // clears.
  pyr_scalar producer_value;
  // The last instruction of a recognized triangle interpolation. When it is set, the slot's three
  // vertex loads count as one interpolated input whose value is this instruction's result.
  pyr_instr *tes_interp_result;
  unsigned tes_interp_kind;
  pyr_def *tess_coord;
  unsigned num_slots;
  unsigned array_index;
  bool is_compact;
  // 64-bit accesses cover two components: such slots are kept as they are.
  bool pinned;
};

struct varying_linkage {
  linkage_slot slots[num_scalar_slots];
  bool spirv, can_move_uniforms, can_move_ubos;
  bool flat_shares_slots, interp_qualifiers_share_slots, convergent_in_interp_slots, tes_clipper_groups,
      pack_16bit_halves;
  zuna_shader_stage producer_stage, consumer_stage;
  pyr_shader *producer, *consumer;
  pyr_function_impl *producer_impl, *consumer_impl;
  uint32_t max_varying_expression_cost;
  uint32_t (*varying_estimate_instr_cost)(pyr_instr *instr);
  // Maps an instruction to its clone during one cloning run, so a shared subexpression is cloned
  // once. It has to be empty between runs, because a clone made at one insertion point need not
  // dominate the next.
  std::unordered_map<pyr_instr *, pyr_def *> remap;
  uint8_t fs_vec4_type[VARYING_SLOT_MAX];
  slot_set classes[num_classes];
  // Used with num_emitted while the producer is walked: the vertex count restarts at 0 whenever
  // the walk enters another block, so counts can be compared only between stores of the same
  // block.
  pyr_block *last_block;
  unsigned num_emitted;
  uint32_t progress;
  bool producer_cf_changed; // an if was added around a store
  bool clone_tes_results;   // a marked interpolation result clones as its stored value
};

// These two bits are also the return value of pyr_opt_varyings, where the bulk entry tests them to
// decide which of the two shaders to optimize again.
constexpr uint32_t producer_changed = 0x1, consumer_changed = 0x2;

// ---------------------------------------------------------------------------
// Shared helpers

pyr_io_semantics io_sem(const pyr_intrinsic_instr *intr)
{
  return pyr_io_semantics_unpack(pyr_intrinsic_get(intr, PYR_INTRINSIC_IO_SEMANTICS));
}

void set_io_sem(pyr_intrinsic_instr *intr, const pyr_io_semantics &s)
{
  pyr_intrinsic_set(intr, PYR_INTRINSIC_IO_SEMANTICS, pyr_io_semantics_pack(s));
}

bool is_store(const pyr_intrinsic_instr *intr) { return !pyr_intrinsic_infos[intr->intrinsic].has_dest; }

pyr_def *io_value(pyr_intrinsic_instr *intr) { return is_store(intr) ? intr->src[0].def : &intr->def; }

bool is_consumer_load(pyr_intrinsic_instr *intr)
{
  return pyr_get_io_intrinsic(&intr->instr, pyr_var_shader_in, nullptr) != nullptr;
}

bool is_producer_store(pyr_intrinsic_op op)
{
  return op == pyr_intrinsic_store_output || op == pyr_intrinsic_store_per_primitive_output ||
         op == pyr_intrinsic_store_per_vertex_output || op == pyr_intrinsic_store_per_view_output;
}

bool is_producer_load(pyr_intrinsic_op op)
{
  return op == pyr_intrinsic_load_output || op == pyr_intrinsic_load_per_primitive_output ||
         op == pyr_intrinsic_load_per_vertex_output || op == pyr_intrinsic_load_per_view_output;
}

bool is_tess_level(unsigned loc)
{
  return loc == VARYING_SLOT_TESS_LEVEL_OUTER || loc == VARYING_SLOT_TESS_LEVEL_INNER;
}

// Locations 64 to 95 and 26 to 27 in scalar slots: 64 * 8 = 512, 96 * 8 = 768, 26 * 8 = 208 and 28
// * 8 = 224.
bool is_per_patch_slot(unsigned s) { return (s >= 512 && s < 768) || (s >= 208 && s < 224); }

bool frag_consumer(const varying_linkage &l) { return l.consumer_stage == ZUNA_SHADER_FRAGMENT; }

// Locations below VAR0 a fragment shader reads as varyings; the others come
// from fixed function.
bool is_fragment_varying(const varying_linkage &l, unsigned loc)
{
  if (loc == VARYING_SLOT_PNTC || loc == VARYING_SLOT_TESS_LEVEL_OUTER || loc == VARYING_SLOT_VIEW_INDEX)
    return false;
  // A primitive id is an ordinary varying only where the previous stage writes it; behind the
  // other stages it is treated as ignored, so its loads are neither replaced nor moved.
  if (loc == VARYING_SLOT_PRIMITIVE_ID)
    return l.producer_stage == ZUNA_SHADER_GEOMETRY || l.producer_stage == ZUNA_SHADER_MESH;
  return pyr_slot_is_varying(loc, ZUNA_SHADER_FRAGMENT);
}

// The location filter: true when every phase ignores the location.
bool location_ignored(const varying_linkage &l, unsigned loc)
{
  // A vertex shader directly before tessellation evaluation does not provide the tess levels, so
  // loads of them must not be judged unwritten and replaced by undef.
  if (l.consumer_stage == ZUNA_SHADER_TESS_EVAL && l.producer_stage == ZUNA_SHADER_VERTEX && is_tess_level(loc))
    return true;
  return frag_consumer(l) && loc < VARYING_SLOT_VAR0 && !is_fragment_varying(l, loc);
}

bool slot_is_tex(unsigned s) { return s >= 32 && s < 96; }

// The constant offset of an IO intrinsic, or -1 when it is not constant.
int64_t const_offset(pyr_intrinsic_instr *intr)
{
  pyr_src *off = pyr_get_io_offset_src(intr);
  // An intrinsic without an offset source addresses its location directly, which is the same as a
  // constant offset of 0. Callers rely on the three-way result: negative for non-constant, zero
  // for the base element, positive for a later one.
  if (!off)
    return 0;
  return pyr_src_is_const(*off) ? int64_t(pyr_src_as_uint(*off)) : -1;
}

bool is_compact_location(unsigned loc, zuna_shader_stage stage)
{
  return (loc >= VARYING_SLOT_CLIP_DIST0 && loc <= VARYING_SLOT_CULL_DIST1) ||
         (is_tess_level(loc) && stage != ZUNA_SHADER_MESH);
}

bool uses_compact_arrays(const pyr_shader *shader, bool input)
{
  const zuna_shader_stage stage = zuna_shader_stage(shader->info.stage);
  return shader->options && shader->options->compact_arrays &&
         (input ? stage != ZUNA_SHADER_VERTEX : stage != ZUNA_SHADER_FRAGMENT);
}

// The scalar slot an intrinsic accesses (the array's first element for a
// non-constant offset), or -1 outside the varying locations.
int scalar_slot_of(pyr_intrinsic_instr *intr, bool compact, unsigned loc_override = ~0u)
{
  const pyr_io_semantics s = io_sem(intr);
  unsigned loc = loc_override != ~0u ? loc_override : s.location;
  unsigned comp = unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_COMPONENT));
  const int64_t off = const_offset(intr);
  if (off > 0) {
    // Compact arrays pack four elements into a location. With component 0 and offset 5, the
    // component becomes 20, which moves the location on by 5 and leaves component 0, since the
    // offset counts whole vec4s here.
    if (compact) {
      comp += unsigned(off) * 4;
      loc += comp / 4;
      comp %= 4;
    } else {
      loc += unsigned(off);
    }
  }
  if (loc >= VARYING_SLOT_MAX || comp >= 4)
    return -1;
  return int(loc * 8 + comp * 2 + s.high_16bits);
}

// The distance between two array elements in scalar slots: the next component for a compact array,
// the same component of the next location otherwise.
unsigned element_stride(const linkage_slot &s) { return s.is_compact ? 2 : 8; }

// Takes the slot out of the classes the later phases work from, so they neither rewrite nor place
// it. The usage, transform feedback, indirect and signed-zero classes lie outside both ranges and
// survive, because they still describe accesses that may remain in the shader.
void disable_optimizations_and_compaction(varying_linkage &l, unsigned s)
{
  for (unsigned c = cross_invocation_32; c <= producer_only_16; c++)
    l.classes[c].reset(s);
  for (unsigned c = interp_fp32; c <= convergent_16; c++)
    l.classes[c].reset(s);
}

// With num_slots at 0 and slots_used cleared, the walks over used slots pass this one by. To be
// called only once no access of the slot remains, since the location then counts as free for
// others.
void free_slot(varying_linkage &l, unsigned s)
{
  l.slots[s].num_slots = 0;
  for (unsigned c : {slots_used, indirect_any, indirect_stores, indirect_producer_loads, indirect_consumer_loads})
    l.classes[c].reset(s);
}

pyr_builder builder_before(pyr_instr *instr)
{
  pyr_builder b = pyr_builder_at(pyr_before_instr(instr));
  return b;
}

// Placed at the start of the entry block, where it dominates whatever use the caller points at it.
pyr_def *undef_at_top(pyr_function_impl *impl, unsigned n, unsigned bits)
{
  pyr_builder b = pyr_builder_at(pyr_before_block(pyr_start_block(impl)));
  return pyr_undef(&b, n, bits);
}

// Points an IO intrinsic at another location and component, with a
// constant offset of 0.
void set_io_location(pyr_intrinsic_instr *intr, unsigned loc, unsigned comp)
{
  pyr_io_semantics s = io_sem(intr);
  s.location = loc;
  set_io_sem(intr, s);
  pyr_intrinsic_set(intr, PYR_INTRINSIC_COMPONENT, comp);
  pyr_src *off = pyr_get_io_offset_src(intr);
  // An offset that is already a constant 0 is left as it is. Any other offset must go, because the
  // new location already names the exact element and a leftover offset would be added to it.
  if (off && !(pyr_src_is_const(*off) && pyr_src_as_uint(*off) == 0)) {
    pyr_builder b = builder_before(&intr->instr);
    pyr_src_rewrite(off, pyr_imm_intN_t(&b, 0, off->def->bit_size));
  }
}

// The location and component a scalar slot stands for.
unsigned slot_location(unsigned s) { return s / 8; }
unsigned slot_component(unsigned s) { return (s % 8) / 2; }

// ---------------------------------------------------------------------------
// Gathering

unsigned bits_class(unsigned bit_size, unsigned c32) { return bit_size == 16 ? c32 + 1 : c32; }

// Walks the loads registered so far. add_node registers a load before it is classified, so the
// load being gathered counts as well.
bool has_mode_none_load(const varying_linkage &l, unsigned s)
{
  for (const linkage_io_node &n : l.slots[s].consumer_loads) {
    if (n.instr->intrinsic != pyr_intrinsic_load_interpolated_input)
      continue;
    pyr_instr *bi = pyr_def_instr(n.instr->src[0].def);
    if (bi->type == pyr_instr_type_intrinsic &&
        pyr_intrinsic_get(pyr_instr_as_intrinsic(bi), PYR_INTRINSIC_INTERP_MODE) == INTERP_MODE_NONE)
      return true;
  }
  return false;
}

// Slots 8 to 23 are locations 1 and 2, the two colours. One load without an explicit interpolation
// mode is enough to put the whole slot under the shade model.
bool color_uses_shade_model(const varying_linkage &l, unsigned s)
{
  return frag_consumer(l) && s >= 8 && s < 24 && has_mode_none_load(l, s);
}

// Null when the barycentric does not come directly from an intrinsic, for instance when a phi
// chooses it; callers must handle that.
pyr_intrinsic_instr *barycentric_of(pyr_intrinsic_instr *load)
{
  pyr_instr *bi = pyr_def_instr(load->src[0].def);
  return bi->type == pyr_instr_type_intrinsic ? pyr_instr_as_intrinsic(bi) : nullptr;
}

// The class is a base for colour or bit size, plus 3 for linear, plus 1 for centroid or 2 for
// sample. A 16-bit linear input read at sample gives 14 + 3 + 2 = 19. Colours under the shade
// model never take the linear step, since their three classes have no linear half.
unsigned get_interp_vec4_type(const varying_linkage &l, unsigned s, pyr_intrinsic_instr *load)
{
  unsigned base = color_uses_shade_model(l, s) ? FS_CLASS_COLOR_PIXEL
                  : load->def.bit_size == 16    ? FS_CLASS_FP16_PERSP_PIXEL
                                                : FS_CLASS_FP32_PERSP_PIXEL;
  pyr_intrinsic_instr *bary = barycentric_of(load);
  if (bary && base != FS_CLASS_COLOR_PIXEL &&
      pyr_intrinsic_get(bary, PYR_INTRINSIC_INTERP_MODE) == INTERP_MODE_NOPERSPECTIVE)
    base += 3;
  if (!bary || bary->intrinsic == pyr_intrinsic_load_barycentric_pixel ||
      bary->intrinsic <= pyr_intrinsic_load_barycentric_at_sample)
    return base;
  return base + (bary->intrinsic == pyr_intrinsic_load_barycentric_sample ? 2 : 1);
}

// The class bit of a constant-offset fragment input of class `fs`.
int fs_class_bit(unsigned fs, unsigned bit_size)
{
  // The ranges are tested from the highest base down, so each test needs only a lower limit. Class
  // 17, 16-bit linear pixel, fails the colour test, passes the 16-bit one and gives 29 + 17 - 14 =
  // 32. FS_CLASS_NONE reaches the end and yields -1, for which no bit is set.
  switch (fs) {
  case FS_CLASS_FLAT: return int(bits_class(bit_size, flat_32));
  case FS_CLASS_EXPLICIT: return int(bits_class(bit_size, explicit_32));
  case FS_CLASS_EXPLICIT_STRICT: return int(bits_class(bit_size, explicit_strict_32));
  case FS_CLASS_PER_PRIMITIVE: return int(bits_class(bit_size, per_primitive_32));
  case FS_CLASS_INTERP_FP32: return interp_fp32;
  case FS_CLASS_INTERP_FP16: return interp_fp16;
  case FS_CLASS_INTERP_COLOR: return interp_color;
  default:
    if (fs >= FS_CLASS_COLOR_PIXEL)
      return int(interp_color_qual + fs - FS_CLASS_COLOR_PIXEL);
    if (fs >= FS_CLASS_FP16_PERSP_PIXEL)
      return int(interp_fp16_qual + fs - FS_CLASS_FP16_PERSP_PIXEL);
    if (fs >= FS_CLASS_FP32_PERSP_PIXEL)
      return int(interp_fp32_qual + fs - FS_CLASS_FP32_PERSP_PIXEL);
    return -1;
  }
}

bool fs_gets_class_bit(const varying_linkage &l, unsigned loc)
{
  return loc >= VARYING_SLOT_VAR0 || loc == VARYING_SLOT_FOGC || loc == VARYING_SLOT_COL0 ||
         loc == VARYING_SLOT_COL1 || loc == VARYING_SLOT_BFC0 || loc == VARYING_SLOT_BFC1 ||
         (loc == VARYING_SLOT_PRIMITIVE_ID &&
          (l.producer_stage == ZUNA_SHADER_GEOMETRY || l.producer_stage == ZUNA_SHADER_MESH));
}

// Step 7 of input gathering for fragment consumers, shared with read-back
// outputs: the class bit, and centroid dropped beside pixel or sample.
void fs_constant_offset_class(varying_linkage &l, unsigned s, pyr_intrinsic_instr *intr, unsigned loc)
{
  if (!fs_gets_class_bit(l, loc))
    return;
  // The class is read from the per-location table, so the table entry has to be written before
  // this runs: by gather_inputs for consumer loads, and by the earlier consumer walk for outputs
  // the producer reads back.
  const unsigned fs = l.fs_vec4_type[loc];
  const int bit = fs_class_bit(fs, intr->def.bit_size);
  if (bit >= 0)
    l.classes[bit].set(s);
  if (l.interp_qualifiers_share_slots || intr->intrinsic != pyr_intrinsic_load_interpolated_input)
    return;
  if (color_uses_shade_model(l, s)) {
    if (l.classes[interp_color_qual + 0].test(s) || l.classes[interp_color_qual + 2].test(s))
      l.classes[interp_color_qual + 1].reset(s);
  } else {
    const unsigned q = intr->def.bit_size == 16 ? interp_fp16_qual : interp_fp32_qual;
    // Offset 0 is the perspective triple and 3 the linear one. If a 32-bit slot has linear sample,
    // bit 23 + 3 + 2 = 28, then linear centroid, bit 27, is cleared. Without this the slot would
    // sit in two qualifier classes and be placed twice.
    for (unsigned lin : {0u, 3u})
      if (l.classes[q + lin].test(s) || l.classes[q + lin + 2].test(s))
        l.classes[q + lin + 1].reset(s);
  }
}

// An intrinsic without a vertex index counts as accessing the invocation's own vertex. The index
// is traced through movs, so a copied invocation id is still recognized; an equal value computed
// in another way is not, which only costs optimization.
bool vertex_index_is_invocation_id(pyr_intrinsic_instr *intr)
{
  pyr_src *v = pyr_get_io_arrayed_index_src(intr);
  if (!v)
    return true;
  pyr_scalar sc = pyr_scalar_chase_movs({v->def, 0});
  return pyr_system_value_from_instr(pyr_def_instr(sc.def)) == SYSTEM_VALUE_INVOCATION_ID;
}

// Sets the given classes on n consecutive elements, stopping at the end of the slot range, since
// an array near the last location may claim more elements than there are slots.
void set_elements(varying_linkage &l, unsigned s, unsigned n, bool compact, std::initializer_list<unsigned> cls)
{
  for (unsigned k = 0; k < n; k++) {
    const unsigned e = s + k * (compact ? 2 : 8);
    if (e >= num_scalar_slots)
      break;
    for (unsigned c : cls)
      l.classes[c].set(e);
  }
}

void copy_fs_class_to_elements(varying_linkage &l, unsigned loc, unsigned n, bool compact)
{
  if (!frag_consumer(l))
    return;
  // Element 0 already has the class, so the copy starts at 1. In a compact array elements 1 to 3
  // lie in the same location and element 4 is the first to reach the next one.
  for (unsigned k = 1; k < n; k++) {
    const unsigned el = compact ? loc + k / 4 : loc + k;
    if (el < VARYING_SLOT_MAX)
      l.fs_vec4_type[el] = l.fs_vec4_type[loc];
  }
}

// Registers the node and the common facts of an access; -1 when the
// access is outside the tracked slots.
int add_node(varying_linkage &l, pyr_intrinsic_instr *intr, std::vector<linkage_io_node> linkage_slot::*list,
             bool compact, unsigned emitted, unsigned loc_override = ~0u)
{
  const int s = scalar_slot_of(intr, compact, loc_override);
  if (s < 0)
    return -1;
  linkage_slot &slot = l.slots[s];
  (slot.*list).push_back({intr, emitted});
  const pyr_io_semantics sem = io_sem(intr);
  // A constant positive offset names one element, so the access covers just that slot. Offset 0
  // and non-constant offsets keep the declared length, which is how the first element learns the
  // size of its array.
  const unsigned n = const_offset(intr) > 0 ? 1 : std::max(1u, sem.num_slots);
  slot.num_slots = std::max(slot.num_slots, n);
  if (compact)
    slot.is_compact = true;
  // A 64-bit value takes this component and the next, two slots further on. Both are pinned, so
  // that neither half is moved, merged or replaced without the other.
  if (io_value(intr)->bit_size > 32) {
    slot.pinned = true;
    if (unsigned(s) + 2 < num_scalar_slots)
      l.slots[s + 2].pinned = true;
  }
  return s;
}

// The signed-zero need of an access (its slot, or every element when the
// offset is not constant), then the location filter: false when the access
// is ignored, else the slot is marked used.
bool mark_access(varying_linkage &l, unsigned s, unsigned n, bool compact, bool indirect, bool keeps_sign,
                 unsigned loc)
{
  // Done ahead of the location filter, so an ignored location still records that the sign of zero
  // matters and mark_signed_zero does not drop it from the stores.
  if (keeps_sign) {
    if (indirect)
      set_elements(l, s, n, compact, {keep_signed_zero});
    else
      l.classes[keep_signed_zero].set(s);
  }
  if (location_ignored(l, loc))
    return false;
  l.classes[slots_used].set(s);
  return true;
}

void gather_inputs(varying_linkage &l, pyr_intrinsic_instr *intr)
{
  if (!is_consumer_load(intr))
    return;
  const pyr_io_semantics sem = io_sem(intr);
  const unsigned loc = sem.location;
  const bool compact = uses_compact_arrays(l.consumer, true) && is_compact_location(loc, l.consumer_stage);
  const int si = add_node(l, intr, &linkage_slot::consumer_loads, compact, 0);
  if (si < 0)
    return;
  const unsigned s = unsigned(si);
  const bool indirect = const_offset(intr) < 0;
  const unsigned n = std::max(1u, sem.num_slots);
  // An interpolated load never asks for the sign of zero to be kept, whatever its flag says; the
  // other loads do unless they are marked as indifferent.
  if (!mark_access(l, s, n, compact, indirect,
                   !sem.no_signed_zero && intr->intrinsic != pyr_intrinsic_load_interpolated_input, loc))
    return;
  if (frag_consumer(l)) {
    // The load's intrinsic decides the class: a plain input is flat, a per-vertex one explicit,
    // and whatever is not listed counts as per-primitive.
    unsigned fs;
    switch (intr->intrinsic) {
    case pyr_intrinsic_load_input: fs = FS_CLASS_FLAT; break;
    case pyr_intrinsic_load_input_vertex:
      fs = sem.interp_explicit_strict ? FS_CLASS_EXPLICIT_STRICT : FS_CLASS_EXPLICIT;
      break;
    case pyr_intrinsic_load_interpolated_input:
      if (l.interp_qualifiers_share_slots)
        fs = (loc == VARYING_SLOT_COL0 || loc == VARYING_SLOT_COL1) && has_mode_none_load(l, s)
                 ? FS_CLASS_INTERP_COLOR
                 : intr->def.bit_size == 16 ? FS_CLASS_INTERP_FP16
                                            : FS_CLASS_INTERP_FP32;
      else
        fs = get_interp_vec4_type(l, s, intr);
      break;
    default: fs = FS_CLASS_PER_PRIMITIVE; break;
    }
    // Stored per location, so the last load visited decides for all components; the input
    // assignment expects the components of one location to agree.
    l.fs_vec4_type[slot_location(s)] = uint8_t(fs);
  }
  if (!indirect) {
    if (frag_consumer(l)) {
      fs_constant_offset_class(l, s, intr, slot_location(s));
    } else if (!(l.producer_stage == ZUNA_SHADER_TESS_CTRL && is_tess_level(loc))) {
      // Between the stages before the fragment shader nothing is interpolated, so an input is only
      // told apart by size. The flat classes serve as the general pool there.
      l.classes[bits_class(intr->def.bit_size, flat_32)].set(s);
      // A tessellation control invocation that reads another vertex than its own puts the input in
      // the cross-invocation class as well; compaction places those inputs first, in one run.
      if (l.consumer_stage == ZUNA_SHADER_TESS_CTRL && intr->intrinsic == pyr_intrinsic_load_per_vertex_input &&
          !vertex_index_is_invocation_id(intr))
        l.classes[bits_class(intr->def.bit_size, cross_invocation_32)].set(s);
    }
  } else {
    // Any element may be the one accessed, so all of them get the indirect marks, and they get no
    // placing class: init_linkage later excludes them from optimization and compaction.
    set_elements(l, s, n, compact, {indirect_any, indirect_consumer_loads});
    copy_fs_class_to_elements(l, slot_location(s), n, compact);
  }
}

// True for an output that fixed function reads at a location where this code keeps the sign of
// zero. Position, point size, clip vertex and clip or cull distances are excepted, as are the tess
// levels and bounding box of a tessellation control shader.
bool keeps_signed_zero_for_fixed_function(const varying_linkage &l, const pyr_io_semantics &sem)
{
  const unsigned loc = sem.location;
  if (!pyr_slot_is_sysval_output(loc, l.consumer_stage) || sem.no_sysval_output)
    return false;
  if (loc == VARYING_SLOT_POS || loc == VARYING_SLOT_PSIZ || loc == VARYING_SLOT_CLIP_VERTEX ||
      (loc >= VARYING_SLOT_CLIP_DIST0 && loc <= VARYING_SLOT_CULL_DIST1))
    return false;
  return !(l.producer_stage == ZUNA_SHADER_TESS_CTRL &&
           (is_tess_level(loc) || loc == VARYING_SLOT_BOUNDING_BOX0 || loc == VARYING_SLOT_BOUNDING_BOX1));
}

void gather_outputs(varying_linkage &l, pyr_intrinsic_instr *intr)
{
  // This depends on the walk visiting a block's instructions in order and finishing one block
  // before the next; the store's count is the number of emits seen so far in its block.
  if (intr->instr.block != l.last_block) {
    l.last_block = intr->instr.block;
    l.num_emitted = 0;
  }
  if (intr->intrinsic == pyr_intrinsic_emit_vertex || intr->intrinsic == pyr_intrinsic_emit_vertex_with_counter) {
    l.num_emitted++;
    return;
  }
  const bool store = is_producer_store(intr->intrinsic);
  if (!store && !is_producer_load(intr->intrinsic))
    return;
  const pyr_io_semantics sem = io_sem(intr);
  // A fragment shader reads front and back colour through the same input, so back colour stores
  // are filed under the front colour's slot. The intrinsic itself keeps its back colour location,
  // which relocate_slot and deduplicate_outputs take into account.
  unsigned loc = sem.location;
  if (frag_consumer(l) && loc == VARYING_SLOT_BFC0)
    loc = VARYING_SLOT_COL0;
  else if (frag_consumer(l) && loc == VARYING_SLOT_BFC1)
    loc = VARYING_SLOT_COL1;
  const bool compact = uses_compact_arrays(l.producer, false) && is_compact_location(loc, l.producer_stage);
  const int si = add_node(l, intr, store ? &linkage_slot::producer_stores : &linkage_slot::producer_loads, compact,
                          store ? l.num_emitted : 0, loc);
  if (si < 0)
    return;
  const unsigned s = unsigned(si);
  const bool indirect = const_offset(intr) < 0;
  const unsigned n = std::max(1u, sem.num_slots);
  const bool xfb = store && pyr_instr_xfb_write_mask(intr);
  const unsigned bits = io_value(intr)->bit_size;
  if (!mark_access(l, s, n, compact, indirect,
                   store ? xfb || keeps_signed_zero_for_fixed_function(l, sem) : !sem.no_signed_zero, loc))
    return;
  if (xfb) {
    l.classes[xfb_written].set(s);
    // The output exists for transform feedback alone: the next stage does not read it as a
    // varying, and fixed function does not read it either. Such a slot may be placed anywhere,
    // with no regard to interpolation.
    if (sem.no_varying && (!pyr_slot_is_sysval_output(sem.location, l.consumer_stage) || sem.no_sysval_output))
      l.classes[bits_class(bits, xfb_only_32)].set(s);
  }
  // No value can be tied to a single slot here, so single_value and convergence are not recorded
  // for stores with a non-constant offset.
  if (indirect) {
    set_elements(l, s, n, compact, {indirect_any, store ? indirect_stores : indirect_producer_loads});
    copy_fs_class_to_elements(l, slot_location(s), n, compact);
    return;
  }
  // An output the producer reads back needs a place in the layout too, so it joins the class its
  // location has in the fragment shader, or the flat class before other stages.
  if (!store) {
    if (frag_consumer(l))
      fs_constant_offset_class(l, s, intr, slot_location(s));
    else if (!(l.producer_stage == ZUNA_SHADER_TESS_CTRL && is_tess_level(loc)))
      l.classes[bits_class(bits, flat_32)].set(s);
    return;
  }
  // Value tracking of constant-offset stores.
  const pyr_scalar v = pyr_scalar_chase_movs({intr->src[0].def, 0});
  // A uniform value stored in a divergent block still counts as divergent, because only some
  // invocations perform the store and their outputs then differ.
  const bool divergent =
      intr->instr.block->divergent || pyr_def_is_divergent_at_use_block(intr->src[0].def, intr->instr.block);
  linkage_slot &slot = l.slots[s];
  // The first store sets the slot's value and, if it is uniform, its convergence. Later stores can
  // only take these marks away: two stores of one value keep single_value, a third of another
  // value clears it, and nothing sets it again.
  if (slot.producer_stores.size() == 1) {
    l.classes[single_value].set(s);
    slot.producer_value = v;
    if (frag_consumer(l) && !divergent)
      l.classes[bits_class(v.def->bit_size, convergent_32)].set(s);
  } else {
    if (v.def != slot.producer_value.def || v.comp != slot.producer_value.comp)
      l.classes[single_value].reset(s);
    if (frag_consumer(l) && divergent) {
      l.classes[convergent_32].reset(s);
      l.classes[convergent_16].reset(s);
    }
  }
  // The mesh counterpart of the cross-invocation reads of tessellation control: an invocation
  // writes a vertex other than its own. sort_convergent then no longer takes equal values within
  // an invocation as equal across a primitive.
  if (l.producer_stage == ZUNA_SHADER_MESH && intr->intrinsic == pyr_intrinsic_store_per_vertex_output &&
      !vertex_index_is_invocation_id(intr))
    l.classes[bits_class(bits, cross_invocation_32)].set(s);
}

// Visits the blocks in order and the instructions in order within them, which the emitted-vertex
// count needs. The walk does not tolerate removal of the current instruction, so the callbacks
// only record.
template <typename F> void foreach_intrinsic(pyr_shader *shader, F f)
{
  pyr_foreach_function_impl(impl, shader) {
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        if (instr->type == pyr_instr_type_intrinsic)
          f(pyr_instr_as_intrinsic(instr));
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Dead IO

void replace_unwritten_load(varying_linkage &l, pyr_intrinsic_instr *load, unsigned s, bool in_consumer)
{
  pyr_function_impl *impl = in_consumer ? l.consumer_impl : l.producer_impl;
  const unsigned loc = slot_location(s), comp = slot_component(s);
  const unsigned n = load->def.num_components, bits = load->def.bit_size;
  pyr_builder b = builder_before(&load->instr);
  pyr_def *r = nullptr;
  // A fragment shader gets defined defaults for some unwritten inputs: 0 for layer and viewport, 0
  // for the third and 1 for the fourth component of a texture coordinate, the first two being left
  // to undef. The value 1 is built only for a one-component load.
  if (frag_consumer(l)) {
    if (loc == VARYING_SLOT_LAYER || loc == VARYING_SLOT_VIEWPORT)
      r = pyr_imm_zero(&b, n, bits);
    else if (loc >= VARYING_SLOT_TEX0 && loc <= VARYING_SLOT_TEX7 && comp == 2)
      r = pyr_imm_zero(&b, n, bits);
    else if (loc >= VARYING_SLOT_TEX0 && loc <= VARYING_SLOT_TEX7 && comp == 3 && n == 1)
      r = pyr_imm_floatN_t(&b, 1.0, bits);
  }
  if (!r)
    r = undef_at_top(impl, n, bits);
  pyr_def_rewrite_uses(&load->def, r);
  pyr_instr_remove_v(&load->instr);
  l.progress |= in_consumer ? consumer_changed : producer_changed;
}

// With keep_indirect, stores with a non-constant offset stay: they may
// write another element of their array.
void remove_all_stores(varying_linkage &l, unsigned s, bool *kept_for_xfb, bool keep_indirect = false)
{
  linkage_slot &slot = l.slots[s];
  std::vector<linkage_io_node> kept;
  // The kept nodes are collected in a second list, since removing a store frees the instruction
  // its node points to. Afterwards the slot lists exactly the stores still in the shader.
  for (const linkage_io_node &n : slot.producer_stores) {
    if (keep_indirect && const_offset(n.instr) < 0) {
      kept.push_back(n);
      continue;
    }
    l.progress |= producer_changed;
    // Both facts are read before pyr_remove_varying, after which the instruction may be gone. A
    // true result means it was removed, and false that something other than the next stage still
    // needs the store.
    const pyr_io_semantics sem = io_sem(n.instr);
    const bool xfb = pyr_instr_xfb_write_mask(n.instr) != 0;
    if (pyr_remove_varying(n.instr, l.consumer_stage))
      continue;
    kept.push_back(n);
    if (xfb) {
      *kept_for_xfb = true;
      // The store outlived its readers because of transform feedback, so the slot moves to the
      // feedback-only class and compaction can still find it a place.
      if (!pyr_slot_is_sysval_output(sem.location, l.consumer_stage) || sem.no_sysval_output)
        l.classes[bits_class(n.instr->src[0].def->bit_size, xfb_only_32)].set(s);
    }
  }
  slot.producer_stores = kept;
}

// After its loads were rewritten: the slot's stores go (unless transform
// feedback keeps them) and the slot leaves every class.
void retire_slot(varying_linkage &l, unsigned s)
{
  // The lists are emptied without touching the instructions: the caller has already removed the
  // loads or handed them to another slot, and would otherwise have them processed twice.
  l.slots[s].consumer_loads.clear();
  l.slots[s].producer_loads.clear();
  bool kept = false;
  remove_all_stores(l, s, &kept);
  disable_optimizations_and_compaction(l, s);
  if (!kept)
    free_slot(l, s);
}

// The values 0, 1 and 2 stand for stores, producer loads and consumer loads. The element's own
// list is not enough, since a non-constant access is listed at the first element only; the class
// bit says that it may reach this one.
bool element_has(const varying_linkage &l, const linkage_slot &e, unsigned s, unsigned what)
{
  switch (what) {
  case 0: return !e.producer_stores.empty() || l.classes[indirect_stores].test(s);
  case 1: return !e.producer_loads.empty() || l.classes[indirect_producer_loads].test(s);
  default: return !e.consumer_loads.empty() || l.classes[indirect_consumer_loads].test(s);
  }
}

// Reduces an array of which only the first element matters; true when it
// changed anything (the linkage must then be rebuilt).
bool reduce_array(varying_linkage &l, unsigned s)
{
  linkage_slot &first = l.slots[s];
  const unsigned stride = element_stride(first), n = first.num_slots;
  if (n <= 1 || pyr_slot_is_sysval_output(slot_location(s), l.consumer_stage))
    return false;
  // Both are one more than the highest element accessed. With four elements, stores to 0 and 2 and
  // a load of 0 give stored = 3 and loaded = 1, so the length is 1 and the second half of the
  // function runs. A store with a non-constant offset raises stored to the full length.
  unsigned stored = 0, loaded = 0;
  for (unsigned k = 0; k < n && s + k * stride < num_scalar_slots; k++) {
    const linkage_slot &e = l.slots[s + k * stride];
    if (!e.producer_stores.empty())
      stored = k + 1;
    if (!e.producer_loads.empty() || !e.consumer_loads.empty())
      loaded = k + 1;
  }
  if (l.classes[indirect_stores].test(s))
    stored = n;
  const bool loaded_indirectly =
      l.classes[indirect_producer_loads].test(s) || l.classes[indirect_consumer_loads].test(s);
  // A non-constant load may reach any element, so only the stores can then limit the length. If
  // stores touch element 0 alone, the length is 1 even so, because the other elements hold nothing
  // defined.
  const unsigned length = loaded_indirectly ? std::min(stored, n) : std::min(stored, loaded);
  if (length != 1)
    return false;
  const unsigned loc = slot_location(s), comp = slot_component(s);
  bool changed = false;
  if (stored == 1) {
    // Only the first element is written: every load reads it.
    for (unsigned k = 0; k < n && s + k * stride < num_scalar_slots; k++) {
      linkage_slot &e = l.slots[s + k * stride];
      for (auto *list : {&e.producer_loads, &e.consumer_loads}) {
        const bool consumer = list == &e.consumer_loads;
        for (const linkage_io_node &node : *list) {
          pyr_intrinsic_instr *intr = node.instr;
          // Reading an element that was never written gives an undefined value, so reading element
          // 0 in its place is allowed. The declared length drops to 1 as well, otherwise the
          // rebuilt linkage would find an array again.
          if (const_offset(intr) < 0) {
            pyr_builder b = builder_before(&intr->instr);
            pyr_src *off = pyr_get_io_offset_src(intr);
            pyr_src_rewrite(off, pyr_imm_intN_t(&b, 0, off->def->bit_size));
            pyr_io_semantics sem = io_sem(intr);
            sem.num_slots = 1;
            set_io_sem(intr, sem);
          } else if (k > 0) {
            set_io_location(intr, loc, comp);
          } else {
            continue;
          }
          l.progress |= consumer ? consumer_changed : producer_changed;
          changed = true;
        }
      }
    }
    return changed;
  }
  // Only the first element is read: later constant stores go, indirect ones
  // are guarded to write element 0 only.
  for (unsigned k = 0; k < n && s + k * stride < num_scalar_slots; k++) {
    linkage_slot &e = l.slots[s + k * stride];
    for (const linkage_io_node &node : e.producer_stores) {
      pyr_intrinsic_instr *intr = node.instr;
      const int64_t off = const_offset(intr);
      if (off < 0) {
        pyr_src *src = pyr_get_io_offset_src(intr);
        // Kept before the source is rewritten: the comparison needs the old offset, while the
        // store ends up with a constant 0.
        pyr_def *offset = src->def;
        pyr_builder b = builder_before(&intr->instr);
        pyr_def *cond = pyr_ieq(&b, offset, pyr_imm_intN_t(&b, 0, offset->bit_size));
        pyr_if *nif = pyr_push_if(&b, cond);
        // pyr_push_if leaves the cursor inside the new branch, and the store moves there. It then
        // writes element 0 only when the old offset was 0, and writes to other elements, which
        // nothing reads, fall away.
        pyr_instr_move(b.cursor, &intr->instr);
        pyr_builder inner = builder_before(&intr->instr);
        pyr_src_rewrite(src, pyr_imm_intN_t(&inner, 0, offset->bit_size));
        pyr_pop_if(&b, nif);
        l.progress |= producer_changed;
        // The new branch splits a block, so the entry point must drop all metadata of the producer
        // instead of keeping block indices and dominance.
        l.producer_cf_changed = true;
        changed = true;
      } else if (k > 0) {
        pyr_remove_varying(intr, l.consumer_stage);
        l.progress |= producer_changed;
        changed = true;
      }
    }
  }
  return changed;
}

bool array_has_any_access(const varying_linkage &l, unsigned s)
{
  const linkage_slot &first = l.slots[s];
  for (unsigned k = 0; k < first.num_slots && s + k * element_stride(first) < num_scalar_slots; k++) {
    const linkage_slot &e = l.slots[s + k * element_stride(first)];
    if (!e.producer_stores.empty() || !e.producer_loads.empty() || !e.consumer_loads.empty())
      return true;
  }
  return false;
}

struct budget_var {
  pyr_variable *var;
};

// SPIR-V interfaces are matched by set and binding, others by name. Two variables without a name
// are never taken as equal, so each counts against the budget.
bool same_uniform(const pyr_variable *a, const pyr_variable *b, bool spirv)
{
  if (spirv)
    return a->data.binding == b->data.binding && a->data.descriptor_set == b->data.descriptor_set;
  return a->name && b->name && !strcmp(a->name, b->name);
}

unsigned array_size(const glsl_type *t)
{
  // Nested arrays multiply: a 3 by 2 array gives 6. A length of 0, as for an unsized array, counts
  // as 1 so that the product does not vanish.
  unsigned n = 1;
  while (glsl_type_is_array(t)) {
    n *= std::max(1u, glsl_get_length(t));
    t = glsl_get_array_element(t);
  }
  return n;
}

void compute_budgets(varying_linkage &l, unsigned max_uniform_components, unsigned max_ubos)
{
  // The two shaders are counted together, each uniform or block once. After a move either stage
  // may hold the union of both, so the union is what has to fit the limit.
  std::vector<pyr_variable *> uniforms, ubos;
  for (pyr_shader *sh : {l.producer, l.consumer}) {
    pyr_foreach_shader_variable(var, sh) {
      std::vector<pyr_variable *> *list = (var->data.mode & pyr_var_uniform)   ? &uniforms
                                          : (var->data.mode & pyr_var_mem_ubo) ? &ubos
                                                                               : nullptr;
      if (!list)
        continue;
      bool seen = false;
      for (pyr_variable *o : *list)
        seen |= same_uniform(o, var, l.spirv);
      if (!seen)
        list->push_back(var);
    }
  }
  uint64_t comps = 0, blocks = 0;
  for (pyr_variable *v : uniforms) {
    const glsl_type *el = glsl_without_array(v->type);
    // Every column takes a full vec4, however few components it has: an array of two 4x4 matrices
    // costs 2 * 4 * 4 = 32, and a single float 4. Types that need two slots per vector count
    // double.
    uint64_t c = uint64_t(array_size(v->type)) * std::max(1u, unsigned(el->matrix_columns)) * 4;
    comps += glsl_type_is_dual_slot(el) ? 2 * c : c;
  }
  for (pyr_variable *v : ubos)
    blocks += glsl_without_array(v->type)->base_type == GLSL_TYPE_INTERFACE ? array_size(v->type) : 1;
  // The answers are one yes or no for all uniforms and one for all uniform blocks; deref_allowed
  // consults them for each variable. A total equal to the limit still fits.
  l.can_move_uniforms = comps <= max_uniform_components;
  l.can_move_ubos = blocks <= max_ubos;
}

// Clears what gathering collects, but not the settings, progress or producer_cf_changed: those
// must add up over every rebuild, because the entry point reports them at the end.
void reset_linkage(varying_linkage &l)
{
  for (linkage_slot &s : l.slots)
    s = linkage_slot{};
  for (slot_set &c : l.classes)
    c.reset();
  memset(l.fs_vec4_type, 0, sizeof(l.fs_vec4_type));
  l.last_block = nullptr;
  l.num_emitted = 0;
}

void init_linkage(varying_linkage &l, unsigned max_uniform_components, unsigned max_ubos)
{
  // Gathers, removes dead IO and starts over as long as an array was reduced. When the function
  // returns, every list and class describes the shaders as they now are.
  for (;;) {
    reset_linkage(l);
    // The consumer goes first, since it fills the per-location fragment classes that the producer
    // walk reads for outputs loaded back.
    foreach_intrinsic(l.consumer, [&](pyr_intrinsic_instr *i) { gather_inputs(l, i); });
    foreach_intrinsic(l.producer, [&](pyr_intrinsic_instr *i) { gather_outputs(l, i); });

    for (unsigned s = 0; s < num_scalar_slots; s++) {
      const linkage_slot &first = l.slots[s];
      // The indirect class is set on every element, but the shape spreads only from the first one.
      // As soon as an element receives its index, this test skips it.
      if (!l.classes[indirect_any].test(s) || first.num_slots <= 1 || first.array_index)
        continue;
      for (unsigned k = 1; k < first.num_slots; k++) {
        const unsigned e = s + k * element_stride(first);
        if (e >= num_scalar_slots)
          break;
        l.slots[e].num_slots = first.num_slots;
        l.slots[e].array_index = k;
        l.slots[e].is_compact = first.is_compact;
      }
    }
    // A 32-bit access covers both halves of its component: its two scalar
    // slots are kept together.
    for (unsigned s = 0; s < num_scalar_slots; s += 2) {
      // For example, a 32-bit store at the even slot and a 16-bit load of the high half at the odd
      // one: both halves are accessed and one access is wide, so both are pinned. Two separate
      // 16-bit halves stay movable.
      bool wide = false, any[2] = {};
      for (unsigned h = 0; h < 2; h++) {
        linkage_slot &e = l.slots[s + h];
        for (auto *list : {&e.producer_stores, &e.producer_loads, &e.consumer_loads})
          for (const linkage_io_node &n : *list) {
            any[h] = true;
            wide |= io_value(n.instr)->bit_size != 16;
          }
      }
      if (wide && any[0] && any[1])
        l.slots[s].pinned = l.slots[s + 1].pinned = true;
    }
    compute_budgets(l, max_uniform_components, max_ubos);

    bool restart = false;
    for (unsigned s = 0; s < num_scalar_slots; s++) {
      linkage_slot &first = l.slots[s];
      // Arrays are handled once, from their first element. A slot without any listed access is
      // passed by even if it is marked used.
      if (!l.classes[slots_used].test(s) || first.array_index || !first.num_slots || !array_has_any_access(l, s))
        continue;
      const unsigned stride = element_stride(first), n = first.num_slots;
      bool pinned = false;
      for (unsigned k = 0; k < n && s + k * stride < num_scalar_slots; k++)
        pinned |= l.slots[s + k * stride].pinned;
      if (pinned)
        continue;
      // Without non-constant loads in the consumer, an element that has no listed load is certain
      // to be unread by it. Its stores and read-backs are then marked as no varying, which keeps
      // them for transform feedback, fixed function or the producer itself.
      if (!l.classes[indirect_consumer_loads].test(s)) {
        for (unsigned k = 0; k < n && s + k * stride < num_scalar_slots; k++) {
          linkage_slot &e = l.slots[s + k * stride];
          if (!e.consumer_loads.empty())
            continue;
          for (auto *list : {&e.producer_stores, &e.producer_loads})
            for (const linkage_io_node &node : *list) {
              pyr_io_semantics sem = io_sem(node.instr);
              if (!sem.no_varying) {
                sem.no_varying = true;
                set_io_sem(node.instr, sem);
                l.progress |= producer_changed;
              }
            }
        }
      }
      bool any_store = false, any_producer_load = false, any_consumer_load = false;
      for (unsigned k = 0; k < n && s + k * stride < num_scalar_slots; k++) {
        const linkage_slot &e = l.slots[s + k * stride];
        any_store |= !e.producer_stores.empty();
        any_producer_load |= !e.producer_loads.empty();
        any_consumer_load |= !e.consumer_loads.empty();
      }
      // The output only carries data within the producer. Its elements leave the flat class for
      // the producer-only one, so they are placed after the real inputs, and the removal of dead
      // elements below is skipped for the whole array.
      if (any_store && any_producer_load && !any_consumer_load) {
        for (unsigned k = 0; k < n && s + k * stride < num_scalar_slots; k++) {
          const unsigned e = s + k * stride;
          for (unsigned c : {0u, 1u})
            if (l.classes[flat_32 + c].test(e)) {
              l.classes[flat_32 + c].reset(e);
              l.classes[producer_only_32 + c].set(e);
            }
        }
        continue;
      }
      for (unsigned k = 0; k < n && s + k * stride < num_scalar_slots; k++) {
        const unsigned es = s + k * stride;
        linkage_slot &e = l.slots[es];
        const bool stores = element_has(l, e, es, 0), ploads = element_has(l, e, es, 1),
                   cloads = element_has(l, e, es, 2);
        // The first element's lists also hold the accesses with a
        // non-constant offset, which reach the other elements too: they
        // stay while another element is written, resp. read.
        if (!stores) {
          // Bit 2 of the slot number is clear for components 0 and 1: unwritten loads of those two
          // texture coordinates stay as they are, while components 2 and 3 get the defaults from
          // replace_unwritten_load.
          if (frag_consumer(l) && slot_is_tex(es) && !(es & 4))
            continue;
          bool kept = false;
          for (auto *list : {&e.consumer_loads, &e.producer_loads}) {
            std::vector<linkage_io_node> left;
            for (const linkage_io_node &node : *list) {
              // Because another element is written, the non-constant load may still read a real
              // value. It stays, and the slot then must not be freed.
              if (any_store && const_offset(node.instr) < 0)
                left.push_back(node);
              else
                replace_unwritten_load(l, node.instr, es, list == &e.consumer_loads);
            }
            kept |= !left.empty();
            *list = left;
          }
          disable_optimizations_and_compaction(l, es);
          if (!kept)
            free_slot(l, es);
        } else if (!ploads && !cloads) {
          bool kept = false;
          // Non-constant stores stay as long as any element of the array is loaded, since this
          // unread element's list also stands for writes to the others.
          remove_all_stores(l, es, &kept, any_producer_load || any_consumer_load);
          disable_optimizations_and_compaction(l, es);
          if (!kept && e.producer_stores.empty())
            free_slot(l, es);
        }
      }
      // The rewritten accesses have other offsets and lengths than those recorded, and some are
      // gone, so everything is gathered again before a later step relies on it.
      if (n > 1 && reduce_array(l, s))
        restart = true;
    }
    if (restart)
      continue;
    // Runs last, because the removal of dead IO above still reads the classes of these slots. From
    // here on, a slot reachable through a non-constant offset is neither rewritten nor moved.
    for (unsigned s = 0; s < num_scalar_slots; s++)
      if (l.classes[indirect_any].test(s))
        disable_optimizations_and_compaction(l, s);
    return;
  }
}

// ---------------------------------------------------------------------------
// Uniform expressions and cloning

struct expr_state {
  varying_linkage *l;
  uint32_t cost;
};

// Follows the parents up to the variable. Null means the chain begins at something other than a
// deref, such as a pointer value, and then no variable can be cloned into the other shader.
pyr_variable *deref_chain_variable(pyr_deref_instr *d)
{
  while (d->deref_type != pyr_deref_type_var) {
    pyr_instr *parent = pyr_def_instr(d->parent.def);
    if (parent->type != pyr_instr_type_deref)
      return nullptr;
    d = pyr_instr_as_deref(parent);
  }
  return d->var;
}

bool deref_allowed(const varying_linkage &l, pyr_deref_instr *d)
{
  // Each memory kind needs its own budget flag from compute_budgets, so one that is over the limit
  // blocks uniforms without blocking uniform blocks, and the other way round.
  if (!(((d->modes & pyr_var_uniform) && l.can_move_uniforms) || ((d->modes & pyr_var_mem_ubo) && l.can_move_ubos)))
    return false;
  if (d->deref_type != pyr_deref_type_var && d->deref_type != pyr_deref_type_array &&
      d->deref_type != pyr_deref_type_struct)
    return false;
  pyr_variable *var = deref_chain_variable(d);
  return var && !(var->name && !strncmp(var->name, "__subu_", 7));
}

bool is_uniform_expression(pyr_instr *instr, expr_state &st)
{
  switch (instr->type) {
  case pyr_instr_type_load_const:
  case pyr_instr_type_undef:
    return true;
  case pyr_instr_type_alu:
    break;
  case pyr_instr_type_deref:
    if (!deref_allowed(*st.l, pyr_instr_as_deref(instr)))
      return false;
    break;
  case pyr_instr_type_intrinsic:
    if (pyr_instr_as_intrinsic(instr)->intrinsic != pyr_intrinsic_load_deref)
      return false;
    break;
  default:
    return false;
  }
  // A pass flag of 1 means the instruction was already counted; a value used twice is paid for
  // once, as it is also cloned once. Had one of its sources failed, the whole walk would already
  // have ended in false. The caller has to clear the flags before each new root.
  if (instr->pass_flags == 1)
    return true;
  st.cost += st.l->varying_estimate_instr_cost(instr);
  instr->pass_flags = 1;
  switch (instr->type) {
  case pyr_instr_type_alu: {
    pyr_alu_instr *alu = pyr_instr_as_alu(instr);
    for (unsigned i = 0; i < pyr_op_infos[alu->op].num_inputs; i++)
      if (!is_uniform_expression(pyr_def_instr(alu->src[i].src.def), st))
        return false;
    return true;
  }
  case pyr_instr_type_deref: {
    pyr_deref_instr *d = pyr_instr_as_deref(instr);
    if (d->deref_type == pyr_deref_type_var)
      return true;
    if (!is_uniform_expression(pyr_def_instr(d->parent.def), st))
      return false;
    if (d->deref_type == pyr_deref_type_array || d->deref_type == pyr_deref_type_ptr_as_array)
      return is_uniform_expression(pyr_def_instr(d->arr.index.def), st);
    return true;
  }
  default: {
    pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
    for (unsigned i = 0; i < pyr_intrinsic_infos[intr->intrinsic].num_srcs; i++)
      if (!is_uniform_expression(pyr_def_instr(intr->src[i].def), st))
        return false;
    return true;
  }
  }
}

unsigned per_32_bits(unsigned bits) { return (bits + 31) / 32; }

uint32_t default_varying_estimate_instr_cost(pyr_instr *instr)
{
  if (instr->type == pyr_instr_type_intrinsic) {
    const pyr_def *d = &pyr_instr_as_intrinsic(instr)->def;
    // Two units for each 32 bits loaded: a vec4 of 32-bit values costs 2 * 4 = 8, a single 16-bit
    // value 2.
    return 2 * per_32_bits(d->bit_size * d->num_components);
  }
  if (instr->type == pyr_instr_type_deref) {
    pyr_deref_instr *d = pyr_instr_as_deref(instr);
    // A variable index is priced at 128, far above any single instruction below, so it moves only
    // under a generous limit. Constant indices and the other steps of a chain are free.
    return d->deref_type == pyr_deref_type_array && !pyr_src_is_const(d->arr.index) ? 128 : 0;
  }
  if (instr->type != pyr_instr_type_alu)
    return 0;
  pyr_alu_instr *alu = pyr_instr_as_alu(instr);
  const bool wide = alu->def.bit_size == 64;
  if (pyr_op_is_vec(alu->op))
    return 0;
  switch (alu->op) {
  case pyr_op_fabs:
  case pyr_op_fneg:
  case pyr_op_fsat:
  case pyr_op_mov:
    return 0;
  case pyr_op_fcos:
  case pyr_op_fcos_normalized_2_pi:
  case pyr_op_fexp2:
  case pyr_op_flog2:
  case pyr_op_frcp:
  case pyr_op_frsq:
  case pyr_op_fsin:
  case pyr_op_fsin_normalized_2_pi:
  case pyr_op_fsqrt:
    return wide ? 32 : 4;
  case pyr_op_fdiv: return wide ? 80 : 5;
  case pyr_op_fmod:
  case pyr_op_frem: return wide ? 80 : 8;
  case pyr_op_fpow: return 9;
  case pyr_op_fsign:
  case pyr_op_imul_high:
  case pyr_op_umul_high: return 4;
  case pyr_op_idiv:
  case pyr_op_imod:
  case pyr_op_irem:
  case pyr_op_udiv:
  case pyr_op_umod: return wide ? 80 : 40;
  case pyr_op_imul:
  case pyr_op_imul_2x32_64:
  case pyr_op_umul_16x16:
  case pyr_op_umul_2x32_64:
    // A 32-bit multiply costs 4 and one with a 64-bit result 8, while 16 bits and less cost 1.
    return alu->def.bit_size <= 16 ? 1 : 4 * per_32_bits(alu->def.bit_size);
  default: {
    const pyr_op_info &info = pyr_op_infos[alu->op];
    const unsigned src_bits = info.num_inputs ? alu->src[0].src.def->bit_size : 0;
    // The mask strips the bit size from the type and leaves its base kind. The second condition
    // catches operations that only read doubles, such as a comparison with a boolean result, which
    // the width of the result would price too low.
    if ((wide && (info.output_type & ~0x7fu) == pyr_type_float) ||
        (src_bits == 64 && info.num_inputs && (info.input_types[0] & ~0x7fu) == pyr_type_float))
      return 16;
    return per_32_bits(std::max(unsigned(alu->def.bit_size), src_bits));
  }
  }
}

// The value of the first producer store of the slot a consumer load reads.
pyr_def *stored_value_for_load(varying_linkage &l, pyr_intrinsic_instr *load)
{
  const bool compact = uses_compact_arrays(l.consumer, true) && is_compact_location(io_sem(load).location, l.consumer_stage);
  const int s = scalar_slot_of(load, compact);
  if (s < 0 || l.slots[s].producer_stores.empty())
    return nullptr;
  return l.slots[s].producer_stores.front().instr->src[0].def;
}

pyr_def *clone_ssa_impl(varying_linkage &l, pyr_builder *b, pyr_def *def);

pyr_def *clone_deref(varying_linkage &l, pyr_builder *b, pyr_deref_instr *d)
{
  pyr_deref_instr *n = pyr_deref_instr_create(b->shader, d->deref_type);
  const unsigned ptr_bits =
      b->shader->info.stage == ZUNA_SHADER_KERNEL && b->shader->info.cs.ptr_size ? b->shader->info.cs.ptr_size : 32;
  // The variable is cloned into, or matched with one in, the target shader, and modes and type are
  // taken from the result. The other steps are rebuilt on the cloned parent and inherit its modes,
  // so the chain never refers to a variable of the source shader.
  if (d->deref_type == pyr_deref_type_var) {
    pyr_variable *var = pyr_clone_uniform_variable(b->shader, d->var, l.spirv);
    n->var = var;
    n->modes = uint32_t(var->data.mode);
    n->type = var->type;
    pyr_def_init(&n->instr, &n->def, 1, ptr_bits);
  } else {
    pyr_def *parent = clone_ssa_impl(l, b, d->parent.def);
    pyr_deref_instr *p = pyr_instr_as_deref(pyr_def_instr(parent));
    n->modes = p->modes;
    n->parent = pyr_src_for_ssa(parent);
    if (d->deref_type == pyr_deref_type_struct) {
      n->strct.index = d->strct.index;
      n->type = d->type;
    } else {
      n->arr.index = pyr_src_for_ssa(clone_ssa_impl(l, b, d->arr.index.def));
      n->type = d->type;
    }
    pyr_def_init(&n->instr, &n->def, parent->num_components, parent->bit_size);
  }
  pyr_builder_instr_insert(b, &n->instr);
  return &n->def;
}

pyr_def *clone_ssa_impl(varying_linkage &l, pyr_builder *b, pyr_def *def)
{
  pyr_instr *instr = pyr_def_instr(def);
  auto it = l.remap.find(instr);
  // Finding the instruction here is what keeps the shape of the expression: a value used by two
  // operands becomes one clone with two uses.
  if (it != l.remap.end())
    return it->second;
  pyr_def *out = nullptr;
  // The marked instruction is the consumer's interpolated result of an input. On the producer's
  // side its counterpart is the value stored for each vertex, so the walk ends here instead of
  // cloning the three loads and their weights.
  if (l.clone_tes_results && (instr->pass_flags & 0x01))
    for (const linkage_slot &slot : l.slots)
      if (slot.tes_interp_result == instr && !slot.producer_stores.empty()) {
        l.remap[instr] = slot.producer_stores.front().instr->src[0].def;
        return l.remap[instr];
      }
  switch (instr->type) {
  case pyr_instr_type_deref:
    out = clone_deref(l, b, pyr_instr_as_deref(instr));
    break;
  case pyr_instr_type_alu: {
    pyr_alu_instr *alu = pyr_instr_as_alu(instr);
    pyr_alu_instr *n = pyr_alu_instr_create(b->shader, alu->op);
    for (unsigned i = 0; i < pyr_op_infos[alu->op].num_inputs; i++) {
      n->src[i].src = pyr_src_for_ssa(clone_ssa_impl(l, b, alu->src[i].src.def));
      memcpy(n->src[i].swizzle, alu->src[i].swizzle, sizeof(n->src[i].swizzle));
    }
    pyr_def_init(&n->instr, &n->def, alu->def.num_components, alu->def.bit_size);
    // Wrap and floating-point flags come along, so later passes may assume about the clone just
    // what they could assume about the source expression.
    n->no_signed_wrap = alu->no_signed_wrap;
    n->no_unsigned_wrap = alu->no_unsigned_wrap;
    n->fp_math_ctrl = alu->fp_math_ctrl;
    pyr_builder_instr_insert(b, &n->instr);
    out = &n->def;
    break;
  }
  case pyr_instr_type_intrinsic: {
    pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
    if (intr->intrinsic == pyr_intrinsic_load_input || intr->intrinsic == pyr_intrinsic_load_interpolated_input ||
        intr->intrinsic == pyr_intrinsic_load_per_primitive_input) {
      // An input of the consumer stands for what the producer stores in its slot. That value is
      // used as it is and not cloned, so the insertion point must lie after it; move_expression
      // sees to that by working at the end of the storing block.
      out = stored_value_for_load(l, intr);
      if (!out)
        out = undef_at_top(b->impl, intr->def.num_components, intr->def.bit_size);
    } else if (intr->intrinsic == pyr_intrinsic_load_deref) {
      pyr_def *d = clone_ssa_impl(l, b, intr->src[0].def);
      out = _pyr_build_load_deref(b, intr->def.num_components, intr->def.bit_size, d,
                                  {.access = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS))});
    } else {
      // The remaining intrinsics are rebuilt as system values from their first constant index. Of
      // those, the movable check lets only load_view_index through.
      out = pyr_load_system_value(b, intr->intrinsic, int(intr->const_index[0]), intr->def.num_components,
                                  intr->def.bit_size);
    }
    break;
  }
  case pyr_instr_type_load_const: {
    pyr_load_const_instr *c = pyr_instr_as_load_const(instr);
    out = pyr_build_imm(b, c->def.num_components, c->def.bit_size, c->value);
    break;
  }
  default:
    out = undef_at_top(b->impl, def->num_components, def->bit_size);
    break;
  }
  l.remap[instr] = out;
  return out;
}

pyr_def *clone_scalar(varying_linkage &l, pyr_builder *b, pyr_scalar v)
{
  // Cleared on both sides of the run: an entry left from an earlier clone could hand out a value
  // of the other shader or one that does not dominate this point.
  l.remap.clear();
  pyr_def *c = clone_ssa_impl(l, b, v.def);
  l.remap.clear();
  if (c->num_components == 1)
    return c;
  // Sources are cloned with all their components, so the wanted one is picked by a one-component
  // mov at the end.
  pyr_alu_src src = {};
  src.src = pyr_src_for_ssa(c);
  src.swizzle[0] = uint8_t(v.comp);
  return pyr_mov_alu(b, src, 1);
}

// An interpolated input that becomes a constant must still turn an infinite
// value into NaN where the result's NaN-ness can be observed.
bool needs_weak_fma(pyr_intrinsic_instr *load)
{
  if (load->intrinsic != pyr_intrinsic_load_interpolated_input)
    return false;
  // One observer is enough: a user that is not an ALU instruction, a use by control flow, or
  // arithmetic that keeps NaN. When all users are ALU instructions free to ignore NaN, the plain
  // value will do.
  pyr_foreach_use_including_if(use, &load->def) {
    pyr_instr *user = pyr_src_parent_instr(use);
    if (!user || user->type != pyr_instr_type_alu)
      return true;
    if (pyr_instr_as_alu(user)->fp_math_ctrl & pyr_fp_preserve_nan)
      return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Phases

void propagate_uniform_expressions(varying_linkage &l)
{
  for (unsigned s = 0; s < num_scalar_slots; s++) {
    linkage_slot &slot = l.slots[s];
    if (!l.classes[single_value].test(s) || slot.pinned || !slot.producer_value.def)
      continue;
    const unsigned loc = slot_location(s);
    if (frag_consumer(l) && location_ignored(l, loc))
      continue;
    // is_uniform_expression treats flag 1 as already counted, so marks of the previous slot would
    // make this expression look cheaper than it is. They are cleared once more below, so that
    // later users of pass_flags start from zero.
    pyr_shader_clear_pass_flags(l.producer);
    expr_state st{&l, 0};
    if (!is_uniform_expression(pyr_def_instr(slot.producer_value.def), st) || st.cost > l.max_varying_expression_cost)
      continue;
    pyr_instr *vi = pyr_def_instr(slot.producer_value.def);
    const bool is_const = vi->type == pyr_instr_type_load_const;
    double fv = 0;
    if (is_const)
      fv = pyr_const_value_as_float(pyr_instr_as_load_const(vi)->value[slot.producer_value.comp],
                                    slot.producer_value.def->bit_size);
    // A colour moves only as a constant from 0 to 1; 1.5 or an expression of uniforms stays an
    // output. A NaN fails both comparisons and stays too.
    if (frag_consumer(l) && (loc == VARYING_SLOT_COL0 || loc == VARYING_SLOT_COL1) &&
        !(is_const && fv >= 0.0 && fv <= 1.0))
      continue;
    if (frag_consumer(l) && slot_is_tex(s)) {
      const unsigned comp = slot_component(s);
      const bool low = !(s & 1);
      // Texture coordinates move only as constants that match the defaults: 0 in component 2 and 1
      // in component 3. Components 0 and 1 never move, and the high halves take any constant.
      if (!is_const || (low && comp < 2) || (low && comp == 2 && fv != 0.0) || (low && comp == 3 && fv != 1.0))
        continue;
    }
    pyr_shader_clear_pass_flags(l.producer);
    // All loads are checked before the first is replaced, so a slot is rewritten completely or not
    // at all.
    bool sizes_match = true;
    for (auto *list : {&slot.consumer_loads, &slot.producer_loads})
      for (const linkage_io_node &n : *list)
        sizes_match &= n.instr->def.bit_size == slot.producer_value.def->bit_size;
    if (!sizes_match)
      continue;
    // Each load gets a clone of its own, directly before it. A shared clone would have to dominate
    // every load, which may lie in unrelated blocks.
    for (const linkage_io_node &n : slot.consumer_loads) {
      pyr_builder b = builder_before(&n.instr->instr);
      pyr_def *v = clone_scalar(l, &b, slot.producer_value);
      if (needs_weak_fma(n.instr)) {
        b.fp_math_ctrl = pyr_fp_exact | pyr_fp_preserve_inf | pyr_fp_preserve_nan;
        // Computes v * 0 + v. For 5 this gives 5; for infinity the product is NaN and so is the
        // sum, which is what interpolating an infinite input would give. The exact flag set before
        // it keeps the expression from being folded back to v.
        v = pyr_ffma_weak(&b, v, pyr_imm_floatN_t(&b, 0.0, v->bit_size), v);
      }
      pyr_def_rewrite_uses(&n.instr->def, v);
      pyr_instr_remove_v(&n.instr->instr);
      l.progress |= consumer_changed;
    }
    // The producer's own read-backs get a clone as well, since the stored value need not dominate
    // the place of the read. No interpolation lies in between, so the NaN step is not needed here.
    for (const linkage_io_node &n : slot.producer_loads) {
      pyr_builder b = builder_before(&n.instr->instr);
      pyr_def *v = clone_scalar(l, &b, slot.producer_value);
      pyr_def_rewrite_uses(&n.instr->def, v);
      pyr_instr_remove_v(&n.instr->instr);
      l.progress |= producer_changed;
    }
    retire_slot(l, s);
  }
}

// Compared and hashed as raw bytes, padding included. Whoever fills an entry has to zero all of it
// first, or two equal stores could differ in bytes nobody set.
struct dedup_entry {
  pyr_block *block;
  pyr_def *value;
  uint32_t value_comp;
  pyr_def *arrayed;
  uint32_t arrayed_comp;
  uint32_t num_emitted;
  uint8_t is_bfc;
};

uint32_t dedup_entry_hash_accum(const dedup_entry &e, uint32_t seed)
{
  return _zuna_hash_data_with_seed(&e, sizeof(e), seed);
}

// The order follows raw memory, pointers included, and means nothing outside sorting. It must not
// decide which slot survives; that depends on the order of the slots alone.
bool operator<(const dedup_entry &a, const dedup_entry &b) { return memcmp(&a, &b, sizeof(a)) < 0; }
bool operator==(const dedup_entry &a, const dedup_entry &b) { return !memcmp(&a, &b, sizeof(a)); }

// A set of entries kept sorted and unique: equal sets are equal vectors.
struct dedup_key {
  std::vector<dedup_entry> entries;
  bool operator==(const dedup_key &o) const { return entries == o.entries; }
};
struct dedup_key_hash {
  // Order-independent: the entries' hashes are summed, so equal sets hash
  // equal whatever order they were built in.
  size_t operator()(const dedup_key &k) const
  {
    uint32_t h = 0;
    for (const dedup_entry &e : k.entries)
      h += dedup_entry_hash_accum(e, 0);
    return h;
  }
};

// Only slots of the same group may merge, because a merged input is read in one way. The groups
// run from 0 to 23 and -1 means do not merge; inputs without a consumer load or before a stage
// other than fragment go to group 1, read per-patch ones to group 0.
int dedup_group(varying_linkage &l, unsigned s)
{
  const linkage_slot &slot = l.slots[s];
  if (is_per_patch_slot(s) && !slot.consumer_loads.empty())
    return 0;
  if (slot.consumer_loads.empty() || !frag_consumer(l))
    return 1;
  pyr_intrinsic_instr *first = slot.consumer_loads.front().instr;
  const unsigned loc = slot_location(s);
  const bool color = loc == VARYING_SLOT_COL0 || loc == VARYING_SLOT_COL1;
  switch (first->intrinsic) {
  case pyr_intrinsic_load_input: return color ? 2 : 1;
  case pyr_intrinsic_load_input_vertex: return io_sem(first).interp_explicit_strict ? 4 : 3;
  case pyr_intrinsic_load_interpolated_input: break;
  default: return 5;
  }
  pyr_intrinsic_instr *bary = barycentric_of(first);
  if (!bary)
    return -1;
  const unsigned mode = unsigned(pyr_intrinsic_get(bary, PYR_INTRINSIC_INTERP_MODE));
  if (l.interp_qualifiers_share_slots) {
    if (!color)
      return 6;
    return mode == INTERP_MODE_NONE ? 8 : 7;
  }
  auto special = [](pyr_intrinsic_op op) {
    return op == pyr_intrinsic_load_barycentric_at_offset || op == pyr_intrinsic_load_barycentric_at_sample ||
           op == pyr_intrinsic_load_barycentric_centroid;
  };
  pyr_intrinsic_instr *decider = bary;
  // A slot may be read in several ways. If the first load is centroid, at an offset or at a
  // sample, a plain pixel or sample load of the same slot decides in its place, so the result does
  // not hang on which load happens to come first.
  if (special(bary->intrinsic)) {
    for (const linkage_io_node &n : slot.consumer_loads) {
      pyr_intrinsic_instr *b2 = barycentric_of(n.instr);
      if (b2 && !special(b2->intrinsic)) {
        decider = b2;
        break;
      }
    }
  }
  if (decider->intrinsic < pyr_intrinsic_load_barycentric_centroid)
    return -1;
  const unsigned q = decider->intrinsic == pyr_intrinsic_load_barycentric_pixel    ? 0
                     : decider->intrinsic == pyr_intrinsic_load_barycentric_sample ? 2
                                                                                  : 1;
  // For example, a linear input at sample gives 12 + 2 = 14, and a smooth colour at centroid 15 +
  // 1 = 16. The highest result is 21 + 2 = 23, the last of the 24 groups.
  if (!color)
    return int((mode == INTERP_MODE_NOPERSPECTIVE ? 12 : 9) + q);
  if (mode == INTERP_MODE_SMOOTH)
    return int(15 + q);
  if (mode == INTERP_MODE_NOPERSPECTIVE)
    return int(18 + q);
  return int(21 + q);
}

void deduplicate_outputs(varying_linkage &l)
{
  // One map per group, from a set of stores to the first slot that had it. Slots are visited in
  // ascending order, so the lowest one of equal outputs is kept.
  std::unordered_map<dedup_key, unsigned, dedup_key_hash> groups[24];
  for (unsigned s = 0; s < num_scalar_slots; s++) {
    linkage_slot &slot = l.slots[s];
    if (!l.classes[slots_used].test(s) || slot.pinned || slot.producer_stores.empty())
      continue;
    const unsigned loc = slot_location(s);
    if (frag_consumer(l) && (location_ignored(l, loc) || slot_is_tex(s)))
      continue;
    if (l.classes[indirect_any].test(s))
      continue;
    if (l.producer_stage == ZUNA_SHADER_GEOMETRY && io_sem(slot.producer_stores.front().instr).gs_streams)
      continue;
    const int group = dedup_group(l, s);
    if (group < 0)
      continue;
    dedup_key key;
    for (const linkage_io_node &n : slot.producer_stores) {
      dedup_entry e;
      // Zeroes the padding between the members as well, on which the bytewise comparison depends.
      memset(&e, 0, sizeof(e));
      e.block = n.instr->instr.block;
      const pyr_scalar v = pyr_scalar_chase_movs({n.instr->src[0].def, 0});
      e.value = v.def;
      e.value_comp = v.comp;
      if (pyr_src *a = pyr_get_io_arrayed_index_src(n.instr)) {
        const pyr_scalar av = pyr_scalar_chase_movs({a->def, 0});
        e.arrayed = av.def;
        e.arrayed_comp = av.comp;
      }
      e.num_emitted = n.num_emitted_vertices;
      const unsigned sl = io_sem(n.instr).location;
      // Front and back colour are filed under one slot, so the entry notes which of them a store
      // writes. A colour slot writing value a in front and b at the back must not equal one with
      // the two exchanged.
      e.is_bfc = sl == VARYING_SLOT_BFC0 || sl == VARYING_SLOT_BFC1;
      key.entries.push_back(e);
    }
    // Sorting makes the key independent of the order of the stores, and removing repeats makes
    // storing a value twice in a block equal to storing it once.
    std::sort(key.entries.begin(), key.entries.end());
    key.entries.erase(std::unique(key.entries.begin(), key.entries.end()), key.entries.end());
    auto found = groups[group].find(key);
    if (found == groups[group].end()) {
      groups[group].emplace(std::move(key), s);
      continue;
    }
    // From here on k is the slot that stays and slot the one that goes. The loads move over to k,
    // with their nodes, before retire_slot empties the lists of the other.
    linkage_slot &k = l.slots[found->second];
    pyr_intrinsic_instr *kstore = k.producer_stores.front().instr;
    const int ks = found->second;
    unsigned kloc = slot_location(unsigned(ks));
    const unsigned kcomp = slot_component(unsigned(ks));
    for (const linkage_io_node &n : slot.consumer_loads) {
      set_io_location(n.instr, kloc, kcomp);
      // The base index follows the kept slot's loads when there are any, so that loads of one
      // location agree on it.
      if (!k.consumer_loads.empty())
        pyr_intrinsic_set(n.instr, PYR_INTRINSIC_BASE, pyr_intrinsic_get(k.consumer_loads.front().instr, PYR_INTRINSIC_BASE));
      k.consumer_loads.push_back(n);
      l.progress |= consumer_changed;
    }
    // The first slot may have been an output only transform feedback read;
    // now the next stage reads it.
    if (!slot.consumer_loads.empty())
      for (const linkage_io_node &n : k.producer_stores) {
        pyr_io_semantics sem = io_sem(n.instr);
        if (sem.no_varying) {
          sem.no_varying = false;
          set_io_sem(n.instr, sem);
          l.progress |= producer_changed;
        }
      }
    for (const linkage_io_node &n : slot.producer_loads) {
      // Taken from the store itself and not from the slot number: the store may be a back colour
      // filed under the front colour, and the read-back has to address the same output.
      set_io_location(n.instr, io_sem(kstore).location, unsigned(pyr_intrinsic_get(kstore, PYR_INTRINSIC_COMPONENT)));
      pyr_intrinsic_set(n.instr, PYR_INTRINSIC_BASE, pyr_intrinsic_get(kstore, PYR_INTRINSIC_BASE));
      // set_io_location has just set the offset to 0. When the kept store reaches its element by a
      // constant offset from the array's base location, the read-back needs the same offset again.
      if (const_offset(kstore) > 0) {
        pyr_builder b = builder_before(&n.instr->instr);
        pyr_src *off = pyr_get_io_offset_src(n.instr);
        pyr_src_rewrite(off, pyr_imm_intN_t(&b, uint64_t(const_offset(kstore)), off->def->bit_size));
      }
      k.producer_loads.push_back(n);
      l.progress |= producer_changed;
    }
    retire_slot(l, s);
  }
}

void mark_signed_zero(varying_linkage &l)
{
  for (unsigned s = 0; s < num_scalar_slots; s++) {
    for (const linkage_io_node &n : l.slots[s].producer_stores) {
      // The variable holds the new value of no_signed_zero. It stays true only if no reader of the
      // slot needs the sign; a store with a non-constant offset must satisfy the readers of every
      // element it may write.
      bool wanted = true;
      if (const_offset(n.instr) >= 0) {
        wanted = !l.classes[keep_signed_zero].test(s);
      } else {
        const linkage_slot &first = l.slots[s];
        for (unsigned k = 0; k < std::max(1u, first.num_slots); k++) {
          const unsigned e = s + k * element_stride(first);
          if (e < num_scalar_slots && l.classes[keep_signed_zero].test(e))
            wanted = false;
        }
      }
      pyr_io_semantics sem = io_sem(n.instr);
      if (sem.no_signed_zero != wanted) {
        sem.no_signed_zero = wanted;
        set_io_sem(n.instr, sem);
        l.progress |= producer_changed;
      }
    }
  }
}

// Gives convergent inputs a single class. A slot that stays convergent leaves its interpolated and
// flat classes, so compaction places it once and may use it to fill holes in locations of either
// kind; one that cannot be used like that loses the convergent mark.
void sort_convergent(varying_linkage &l)
{
  for (unsigned size16 = 0; size16 < 2; size16++) {
    const unsigned conv = size16 ? convergent_16 : convergent_32;
    std::vector<unsigned> interp = size16 ? std::vector<unsigned>{interp_fp16}
                                          : std::vector<unsigned>{interp_fp32, interp_color};
    const unsigned qual = size16 ? interp_fp16_qual : interp_fp32_qual;
    for (unsigned q = 0; q < 6; q++)
      interp.push_back(qual + q);
    if (!size16)
      for (unsigned q = 0; q < 3; q++)
        interp.push_back(interp_color_qual + q);
    const unsigned flat = size16 ? flat_16 : flat_32;
    for (unsigned s = 0; s < num_scalar_slots; s++) {
      if (!l.classes[conv].test(s))
        continue;
      bool in_any = l.classes[flat].test(s);
      for (unsigned c : interp)
        in_any |= l.classes[c].test(s);
      // Nothing is gained if the fragment shader does not read the slot as an input of this size,
      // or if it is flat and flat inputs may not share locations with convergent ones.
      if (!in_any || (!l.flat_shares_slots && l.classes[flat].test(s))) {
        l.classes[conv].reset(s);
        continue;
      }
      // The analysis speaks of one invocation, but here one invocation writes several vertices, or
      // several write one primitive. Equal values over the primitive follow only when every store
      // has the same value.
      if (l.producer_stage == ZUNA_SHADER_GEOMETRY ||
          (l.producer_stage == ZUNA_SHADER_MESH && l.classes[size16 ? cross_invocation_16 : cross_invocation_32].test(s))) {
        if (!l.classes[single_value].test(s)) {
          l.classes[conv].reset(s);
          continue;
        }
      }
      for (unsigned c : interp)
        l.classes[c].reset(s);
      l.classes[flat].reset(s);
    }
  }
}

// Phases of the inter-stage code motion and the slot compaction; they move
// nothing until they are built.

// Barycentric interpolation of a per-vertex input over a triangle in a
// tessellation evaluation shader: three per-vertex loads weighted by the
// tess coordinate. Kind 0x40 weighs vertices 0, 1, 2 by x, y, z, kind 0x60
// by z, x, y.
bool is_ffma_family(pyr_op op) { return op == pyr_op_ffma || op == pyr_op_ffma_weak || op == pyr_op_fmad; }

// Null unless the value has exactly one use and an ALU instruction is the user. A value used by a
// branch condition gives null too.
pyr_alu_instr *single_alu_user(pyr_def *def)
{
  if (!pyr_def_has_single_use(def))
    return nullptr;
  pyr_src *use = pyr_src_from_use_link(def->uses.next);
  pyr_instr *user = pyr_src_parent_instr(use);
  return user && user->type == pyr_instr_type_alu ? pyr_instr_as_alu(user) : nullptr;
}

bool exact_math(const pyr_alu_instr *alu) { return alu->fp_math_ctrl & pyr_fp_exact; }

// The ALU instruction b of the pattern uses a as source i.
bool uses_at(const pyr_alu_instr *b, const pyr_alu_instr *a, unsigned i)
{
  return b->src[i].src.def == &a->def;
}

// Matches the sum of three vertices weighted by the tess coordinate, either as three multiplies
// with two additions or, with ffma_shape, as one multiply followed by two fused multiply-adds.
// Nothing is recorded until the whole pattern has matched, so a failed try leaves the slot
// untouched.
bool find_tes_triangle_interp_impl(varying_linkage &l, unsigned s, bool ffma_shape)
{
  linkage_slot &slot = l.slots[s];
  if (slot.consumer_loads.size() != 3)
    return false;
  pyr_alu_instr *users[3] = {};
  pyr_def *tess_coord = nullptr;
  unsigned seen_vertices = 0, seen_comps = 0, comp_of_vertex[3] = {};
  for (const linkage_io_node &n : slot.consumer_loads) {
    pyr_intrinsic_instr *load = n.instr;
    if (load->intrinsic != pyr_intrinsic_load_per_vertex_input || !pyr_src_is_const(load->src[0]))
      return false;
    const uint64_t v = pyr_src_as_uint(load->src[0]);
    // The mask ensures that vertices 0, 1 and 2 each occur once: with three loads, no repeat and
    // no index above 2, all are covered.
    if (v > 2 || (seen_vertices & (1u << v)))
      return false;
    seen_vertices |= 1u << v;
    pyr_alu_instr *u = single_alu_user(&load->def);
    if (!u || exact_math(u) || !(u->op == pyr_op_fmul || (ffma_shape && is_ffma_family(u->op))))
      return false;
    // The load must be one of the two factors and the weight the other. A load multiplied by
    // itself is refused, as is one that enters only as the addend of a fused multiply-add.
    const unsigned at = u->src[0].src.def == &load->def ? 0 : 1;
    if (u->src[at].src.def != &load->def || u->src[1 - at].src.def == &load->def)
      return false;
    const pyr_scalar tc = pyr_scalar_chase_movs({u->src[1 - at].src.def, u->src[1 - at].swizzle[0]});
    if (pyr_system_value_from_instr(pyr_def_instr(tc.def)) != SYSTEM_VALUE_TESS_COORD ||
        (tess_coord && tc.def != tess_coord) || (seen_comps & (1u << tc.comp)))
      return false;
    tess_coord = tc.def;
    seen_comps |= 1u << tc.comp;
    // Remembers which coordinate weighs each vertex. Only x, y, z and z, x, y are accepted, since
    // those two orders are what move_expression can build again.
    comp_of_vertex[v] = tc.comp;
    users[v] = u;
  }
  unsigned kind;
  if (comp_of_vertex[0] == 0 && comp_of_vertex[1] == 1 && comp_of_vertex[2] == 2)
    kind = 0x40;
  else if (comp_of_vertex[0] == 2 && comp_of_vertex[1] == 0 && comp_of_vertex[2] == 1)
    kind = 0x60;
  else
    return false;

  pyr_alu_instr *inner, *outer;
  if (!ffma_shape) {
    pyr_alu_instr *adds[3];
    for (unsigned v = 0; v < 3; v++) {
      adds[v] = single_alu_user(&users[v]->def);
      if (!adds[v] || adds[v]->op != pyr_op_fadd || exact_math(adds[v]))
        return false;
    }
    // With (m0 + m1) + m2 the three products have the users a, a and b; with m0 + (m1 + m2) they
    // have b, a and a. In both cases exactly two different additions appear, and a single one
    // shared by all three is refused here.
    pyr_alu_instr *a = adds[0], *b = adds[0] != adds[1] ? adds[1] : adds[2];
    if (a == b || (adds[2] != a && adds[2] != b) || (adds[1] != a && adds[1] != b))
      return false;
    if (uses_at(b, a, 0) || uses_at(b, a, 1)) {
      inner = a;
      outer = b;
    } else if (uses_at(a, b, 0) || uses_at(a, b, 1)) {
      inner = b;
      outer = a;
    } else {
      return false;
    }
  } else {
    pyr_alu_instr *mul = nullptr, *f[2] = {};
    unsigned nf = 0;
    for (pyr_alu_instr *u : users) {
      if (u->op == pyr_op_fmul) {
        if (mul)
          return false;
        mul = u;
      } else if (nf < 2) {
        f[nf++] = u;
      } else {
        return false;
      }
    }
    if (!mul || nf != 2 || f[0] == f[1])
      return false;
    pyr_alu_instr *mul_user = single_alu_user(&mul->def);
    if (mul_user != f[0] && mul_user != f[1])
      return false;
    // The product must arrive as the addend, source 2. As a factor it would be multiplied by
    // another weight, and the expression would no longer be a weighted sum.
    if (!uses_at(mul_user, mul, 2))
      return false;
    if (uses_at(f[1], f[0], 2)) {
      inner = f[0];
      outer = f[1];
    } else if (uses_at(f[0], f[1], 2)) {
      inner = f[1];
      outer = f[0];
    } else {
      return false;
    }
    if (mul_user != inner)
      return false;
  }
  // The partial sum has no other use, so the loads die with the result.
  if (single_alu_user(&inner->def) != outer)
    return false;
  slot.tes_interp_result = &outer->instr;
  slot.tes_interp_kind = kind;
  slot.tess_coord = tess_coord;
  return true;
}

// Only slots of the flat classes are tried, and patch locations are left out because their inputs
// have no vertices to interpolate over. The form with separate additions is tried before the fused
// one.
void find_tes_triangle_interp(varying_linkage &l)
{
  for (unsigned c : {flat_32, flat_16})
    for (unsigned s = 0; s < num_scalar_slots; s++) {
      if (!l.classes[c].test(s) || (s >= VARYING_SLOT_PATCH0 * 8 && s < (VARYING_SLOT_PATCH0 + 32) * 8))
        continue;
      if (!find_tes_triangle_interp_impl(l, s, false))
        find_tes_triangle_interp_impl(l, s, true);
    }
}

// ---------------------------------------------------------------------------
// Backward code motion: an expression of inputs the consumer computes moves
// into the producer and is stored in the input's slot.

constexpr uint8_t pf_movable = 0x02, pf_not_movable = 0x04, pf_tried = 0x08, pf_gathered = 0x10, pf_kind = 0xe0;
// The kind takes the top three bits: 0 for none, 0x20 flat, then from 0x40 in steps of 0x20
// perspective pixel, centroid, sample and the same three linear, ending at 0xe0. In tessellation
// evaluation 0x40 and 0x60 stand for the two vertex orders. Values from 0x40 up thus mean
// interpolated.
constexpr uint8_t kind_flat = 0x20, kind_first_interp = 0x40;

uint8_t kind_of(const pyr_instr *i) { return i->pass_flags & pf_kind; }
bool movable(const pyr_instr *i) { return i->pass_flags & pf_movable; }

// Replaces the kind but keeps the other bits, among them the 0x01 that marks a recognized
// interpolation result.
void set_movable(pyr_instr *i, uint8_t kind) { i->pass_flags = uint8_t((i->pass_flags & ~pf_kind) | pf_movable | kind); }
void set_not_movable(pyr_instr *i) { i->pass_flags |= pf_not_movable; }

void update_movable_flags(varying_linkage &l, pyr_instr *instr);

// Combines the kinds of sources; false when two interpolation kinds meet
// or a source is not movable.
bool combine_kind(varying_linkage &l, pyr_def *src, uint8_t *kind)
{
  pyr_instr *si = pyr_def_instr(src);
  // Brings the source's flags up to date first, so the flags spread from the inputs upward on
  // demand.
  update_movable_flags(l, si);
  if (!movable(si))
    return false;
  const uint8_t k = kind_of(si);
  // Kind 0 agrees with everything: a constant added to a 0x40 input stays 0x40. A 0x40 and an 0x80
  // input cannot be joined, as one new input cannot be interpolated in two ways, and the same
  // holds for flat beside interpolated.
  if (k && *kind && k != *kind)
    return false;
  if (k)
    *kind = k;
  return true;
}

// Whether the op commutes with interpolation of its sources of non-zero kind.
bool commutes_with_interpolation(pyr_alu_instr *alu)
{
  auto k = [&](unsigned i) { return kind_of(pyr_def_instr(alu->src[i].src.def)) != 0; };
  switch (alu->op) {
  case pyr_op_fadd:
  case pyr_op_fneg:
  case pyr_op_fsub:
  case pyr_op_mov: return true;
  case pyr_op_bcsel: return !k(0);
  case pyr_op_fdiv: return !k(1);
  case pyr_op_ffma:
  case pyr_op_ffma_weak:
  case pyr_op_ffmaz:
  case pyr_op_fmad:
  case pyr_op_fmadz:
  case pyr_op_fmul:
  // At most one factor may vary. Take two inputs that are both 0 at one vertex and 2 at the other:
  // halfway, the product of the interpolated values is 1 * 1 = 1, but interpolating the products 0
  // and 4 gives 2.
  case pyr_op_fmulz: return !(k(0) && k(1));
  // The blend is linear in its ends and in its weight, but not in both at once, so either the ends
  // or the weight may vary.
  case pyr_op_flrp: return !(k(2) && (k(0) || k(1)));
  default: return false;
  }
}

void update_movable_flags(varying_linkage &l, pyr_instr *instr)
{
  // An instruction is decided once. Input loads therefore have to be marked before the walk
  // starts; one that was not falls under the other intrinsics and is refused. Phis are refused
  // too, which is why the recursion cannot run in circles.
  if (instr->pass_flags & (pf_movable | pf_not_movable))
    return;
  uint8_t kind = 0;
  switch (instr->type) {
  case pyr_instr_type_alu: {
    pyr_alu_instr *alu = pyr_instr_as_alu(instr);
    if (alu->def.num_components > 1)
      return set_not_movable(instr);
    for (unsigned i = 0; i < pyr_op_infos[alu->op].num_inputs; i++)
      if (!combine_kind(l, alu->src[i].src.def, &kind))
        return set_not_movable(instr);
    // An interpolated value may only pass through operations that give the same result before and
    // after interpolation. Exactness, or keeping infinities and NaN, rules the move out, while
    // keeping the sign of zero does not.
    if (kind >= kind_first_interp &&
        ((alu->fp_math_ctrl & ~pyr_fp_preserve_signed_zero) || !commutes_with_interpolation(alu)))
      return set_not_movable(instr);
    return set_movable(instr, kind);
  }
  case pyr_instr_type_deref: {
    pyr_deref_instr *d = pyr_instr_as_deref(instr);
    if (!deref_allowed(l, d))
      return set_not_movable(instr);
    if (d->deref_type != pyr_deref_type_var && !combine_kind(l, d->parent.def, &kind))
      return set_not_movable(instr);
    if (d->deref_type == pyr_deref_type_array && !combine_kind(l, d->arr.index.def, &kind))
      return set_not_movable(instr);
    return set_movable(instr, kind);
  }
  case pyr_instr_type_intrinsic: {
    pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
    if (intr->intrinsic == pyr_intrinsic_load_view_index)
      return set_movable(instr, 0);
    if (intr->intrinsic == pyr_intrinsic_load_deref && combine_kind(l, intr->src[0].def, &kind))
      return set_movable(instr, kind);
    return set_not_movable(instr);
  }
  case pyr_instr_type_load_const:
  case pyr_instr_type_undef: return set_movable(instr, 0);
  default: return set_not_movable(instr);
  }
}

void gather_used_input_loads(pyr_instr *instr, std::vector<pyr_intrinsic_instr *> &loads)
{
  // Each instruction is visited once, so a load used twice is listed once. The flag lasts until
  // the next round of code motion clears the pass flags.
  if (instr->pass_flags & pf_gathered)
    return;
  instr->pass_flags |= pf_gathered;
  switch (instr->type) {
  case pyr_instr_type_alu: {
    pyr_alu_instr *alu = pyr_instr_as_alu(instr);
    for (unsigned i = 0; i < pyr_op_infos[alu->op].num_inputs; i++)
      gather_used_input_loads(pyr_def_instr(alu->src[i].src.def), loads);
    break;
  }
  case pyr_instr_type_deref: {
    pyr_deref_instr *d = pyr_instr_as_deref(instr);
    if (d->deref_type != pyr_deref_type_var)
      gather_used_input_loads(pyr_def_instr(d->parent.def), loads);
    if (d->deref_type == pyr_deref_type_array)
      gather_used_input_loads(pyr_def_instr(d->arr.index.def), loads);
    break;
  }
  case pyr_instr_type_intrinsic: {
    pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
    if (intr->intrinsic == pyr_intrinsic_load_input || intr->intrinsic == pyr_intrinsic_load_interpolated_input ||
        intr->intrinsic == pyr_intrinsic_load_per_vertex_input)
      loads.push_back(intr);
    else if (intr->intrinsic == pyr_intrinsic_load_deref)
      gather_used_input_loads(pyr_def_instr(intr->src[0].def), loads);
    break;
  }
  default: break;
  }
}

// The interpolation kind of a candidate's only load, or -1 when it is none.
int candidate_kind(varying_linkage &l, unsigned s, pyr_intrinsic_instr *load)
{
  // A convergent input has the same value at all vertices, so interpolating it changes nothing and
  // any operation may be applied to it: kind 0. The same kind is given to plain inputs of
  // tessellation evaluation.
  const bool convergent = l.classes[convergent_32].test(s) || l.classes[convergent_16].test(s);
  if (load->intrinsic == pyr_intrinsic_load_input)
    return l.consumer_stage == ZUNA_SHADER_TESS_EVAL || (frag_consumer(l) && convergent) ? 0 : kind_flat;
  if (load->intrinsic != pyr_intrinsic_load_interpolated_input)
    return -1;
  pyr_intrinsic_instr *bary = barycentric_of(load);
  if (!bary)
    return -1;
  if (convergent)
    return 0;
  int kind;
  switch (bary->intrinsic) {
  case pyr_intrinsic_load_barycentric_pixel: kind = 0x40; break;
  case pyr_intrinsic_load_barycentric_centroid: kind = 0x60; break;
  case pyr_intrinsic_load_barycentric_sample: kind = 0x80; break;
  default: return -1;
  }
  // Moves from the perspective to the linear kinds: centroid 0x60 becomes 0xc0.
  if (pyr_intrinsic_get(bary, PYR_INTRINSIC_INTERP_MODE) == INTERP_MODE_NOPERSPECTIVE)
    kind += 0x60;
  return kind;
}

bool candidate_location_allowed(const varying_linkage &l, unsigned s)
{
  const unsigned loc = slot_location(s);
  if (frag_consumer(l))
    return loc >= VARYING_SLOT_VAR0 || loc == VARYING_SLOT_FOGC ||
           (loc == VARYING_SLOT_PRIMITIVE_ID &&
            (l.producer_stage == ZUNA_SHADER_GEOMETRY || l.producer_stage == ZUNA_SHADER_MESH));
  return !(l.producer_stage == ZUNA_SHADER_TESS_CTRL && is_tess_level(loc));
}

bool is_input_class(unsigned c)
{
  return c == interp_fp32 || c == interp_fp16 || (c >= interp_color && c < single_value) || c == flat_32 ||
         c == flat_16 || c == convergent_32 || c == convergent_16;
}

bool bit_size_allowed(const varying_linkage &l, unsigned bits)
{
  const uint32_t pio = l.producer->options ? l.producer->options->io_options : 0;
  const uint32_t cio = l.consumer->options ? l.consumer->options->io_options : 0;
  // Booleans are allowed because they travel as 32-bit values. 16-bit results need the option bit
  // in both shaders, and other sizes are never created as varyings.
  return bits == 1 || bits == 32 || (bits == 16 && (pio & 4u) && (cio & 4u));
}

// The largest movable expression that every use of the candidate flows into.
pyr_instr *find_best(varying_linkage &l, const pyr_use_dominance *dom, pyr_def *candidate)
{
  // Climbs from the candidate through its immediate use dominators, each of which receives every
  // use of the one below. The climb ends at the first that cannot move, and the last acceptable
  // one on the way wins, so an unsuitable step in the middle does not stop it.
  pyr_instr *best = nullptr;
  for (pyr_instr *cur = pyr_def_instr(candidate);;) {
    cur = pyr_get_immediate_use_dominator(dom, cur);
    if (!cur)
      break;
    update_movable_flags(l, cur);
    if (!movable(cur))
      break;
    if (cur->type == pyr_instr_type_intrinsic) {
      pyr_def *d = &pyr_instr_as_intrinsic(cur)->def;
      if (d->num_components == 1 && bit_size_allowed(l, d->bit_size))
        best = cur;
    } else if (cur->type == pyr_instr_type_alu) {
      pyr_alu_instr *alu = pyr_instr_as_alu(cur);
      const unsigned n = pyr_op_infos[alu->op].num_inputs;
      // A single test of the candidate, or one against a constant, is not taken as an end by
      // itself; sending a boolean instead of the value would save nothing. The climb goes on in
      // case more follows.
      if (alu->def.bit_size == 1) {
        auto is_cand = [&](unsigned i) { return alu->src[i].src.def == candidate; };
        auto is_const = [&](unsigned i) {
          return pyr_def_instr(alu->src[i].src.def)->type == pyr_instr_type_load_const;
        };
        if ((n == 1 && is_cand(0)) || (n == 2 && ((is_cand(0) && is_const(1)) || (is_cand(1) && is_const(0)))))
          continue;
      }
      unsigned src_bits = 0;
      for (unsigned i = 0; i < n; i++)
        src_bits += alu->src[i].src.def->num_components * alu->src[i].src.def->bit_size;
      // The result must not have more bits than the sources together: the sum of two 32-bit values
      // has 32 against 64 and qualifies, while widening one 32-bit value to 64 bits does not.
      if (src_bits >= alu->def.num_components * alu->def.bit_size && bit_size_allowed(l, alu->def.bit_size))
        best = cur;
    }
  }
  return best;
}

pyr_def *best_value(pyr_instr *best)
{
  return best->type == pyr_instr_type_alu ? &pyr_instr_as_alu(best)->def : &pyr_instr_as_intrinsic(best)->def;
}

bool move_expression(varying_linkage &l, const pyr_use_dominance *dom, pyr_def *candidate,
                     pyr_intrinsic_instr *cand_load, pyr_instr *best)
{
  // All reasons to refuse are checked before the first change to either shader, so a false result
  // leaves both as they were and the caller can try another candidate.
  std::vector<pyr_intrinsic_instr *> loads;
  gather_used_input_loads(best, loads);
  pyr_block *store_block = nullptr;
  std::vector<unsigned> slots_of;
  for (pyr_intrinsic_instr *load : loads) {
    const int s = scalar_slot_of(load, false);
    if (s < 0 || l.slots[s].producer_stores.empty())
      return false;
    pyr_block *blk = l.slots[s].producer_stores.front().instr->instr.block;
    // The expression will be computed at the end of a single block. Every stored value it needs is
    // available there only if all the stores lie in that block.
    if (store_block && blk != store_block)
      return false;
    store_block = blk;
    slots_of.push_back(unsigned(s));
  }
  const int cs = scalar_slot_of(cand_load, false);
  if (cs < 0 || !store_block)
    return false;
  const unsigned s = unsigned(cs);
  const uint8_t kind = kind_of(best);
  pyr_def *bv = best_value(best);
  const bool is_bool = bv->bit_size == 1;
  const unsigned bits = is_bool ? 32 : bv->bit_size;
  bool convergent_flat = false, convergent_interp = false;
  // A kind of 0 in the fragment stage means every input involved is convergent. The result can be
  // read flat if flat and convergent inputs may share locations; otherwise it has to be a float,
  // so that it can keep the candidate's interpolation.
  if (frag_consumer(l) && kind == 0) {
    if (l.flat_shares_slots)
      convergent_flat = true;
    else if (best->type == pyr_instr_type_alu && (bits == 16 || bits == 32) &&
             pyr_alu_type_get_base_type(pyr_op_infos[pyr_instr_as_alu(best)->op].output_type) == pyr_type_float &&
             cand_load->intrinsic == pyr_intrinsic_load_interpolated_input)
      convergent_interp = true;
    else
      return false;
  }

  // The new input, in the candidate's slot.
  pyr_builder b = pyr_builder_at(pyr_after_instr(pyr_def_instr(candidate)));
  pyr_io_semantics sem = io_sem(cand_load);
  sem.num_slots = std::max(1u, sem.num_slots);
  const unsigned old_type = unsigned(pyr_intrinsic_get(cand_load, PYR_INTRINSIC_DEST_TYPE));
  // Keeps the base type of the old load and replaces its bit size with that of the moved value; a
  // boolean is read as 32 bits.
  const unsigned dest_type = unsigned(pyr_alu_type_get_base_type(pyr_alu_type(old_type))) | bits;
  const unsigned comp = unsigned(pyr_intrinsic_get(cand_load, PYR_INTRINSIC_COMPONENT));
  const int base = int(pyr_intrinsic_get(cand_load, PYR_INTRINSIC_BASE));
  pyr_def *zero = pyr_imm_int(&b, 0);
  pyr_def *load;
  const bool tes_interp = l.consumer_stage == ZUNA_SHADER_TESS_EVAL && kind >= kind_first_interp;
  const bool flat = !frag_consumer(l) || kind == kind_flat || convergent_flat;
  pyr_intrinsic_instr *vertex_loads[3] = {};
  if (tes_interp) {
    pyr_def *v[3], *tc[3];
    // The coordinate that weighs vertices 0, 1 and 2 for each of the two accepted orders. Row 1 is
    // used for kind 0x60 and gives z, x, y.
    static const unsigned order[2][3] = {{0, 1, 2}, {2, 0, 1}};
    for (unsigned i = 0; i < 3; i++) {
      v[i] = _pyr_build_load_per_vertex_input(&b, 1, bits, pyr_imm_int(&b, int(i)), zero,
                                              {.base = base, .component = comp, .dest_type = dest_type,
                                               .io_semantics = pyr_io_semantics_pack(sem)});
      vertex_loads[i] = pyr_instr_as_intrinsic(pyr_def_instr(v[i]));
      tc[i] = pyr_channel(&b, l.slots[s].tess_coord, order[kind == 0x60][i]);
      if (tc[i]->bit_size != bits)
        tc[i] = pyr_type_convert(&b, tc[i], pyr_type_float, pyr_alu_type(pyr_type_float | bits), pyr_rounding_mode_undef);
    }
    load = pyr_ffma_weak(&b, v[2], tc[2], pyr_ffma_weak(&b, v[1], tc[1], pyr_fmul(&b, v[0], tc[0])));
  } else if (flat) {
    load = _pyr_build_load_input(&b, 1, bits, zero,
                                 {.base = base, .component = comp, .dest_type = dest_type,
                                  .io_semantics = pyr_io_semantics_pack(sem)});
  } else {
    pyr_def *bary;
    if (convergent_interp) {
      bary = cand_load->src[0].def;
    } else {
      // Undoes the encoding of the kind: 0x40 gives 0, and 0xc0 gives 6 - 2 = 4, which is linear
      // and, by 4 % 3 = 1, centroid.
      const unsigned q = (unsigned(kind) >> 5) - 2; // 0..5
      static const pyr_intrinsic_op ops[3] = {pyr_intrinsic_load_barycentric_pixel,
                                              pyr_intrinsic_load_barycentric_centroid,
                                              pyr_intrinsic_load_barycentric_sample};
      bary = pyr_load_barycentric(&b, ops[q % 3], q >= 3 ? INTERP_MODE_NOPERSPECTIVE : INTERP_MODE_SMOOTH);
    }
    load = _pyr_build_load_interpolated_input(&b, 1, bits, bary, zero,
                                              {.base = base, .component = comp, .dest_type = dest_type,
                                               .io_semantics = pyr_io_semantics_pack(sem)});
  }

  // Reclassify the slot.
  bool in_input_class = false;
  // The slot now carries another value, perhaps of another size and kind. Its old input classes
  // are cleared and exactly one new one is set, otherwise compaction would place it twice or among
  // inputs of the wrong kind.
  for (unsigned c = 0; c < num_classes; c++)
    if (is_input_class(c) && l.classes[c].test(s)) {
      in_input_class = true;
      l.classes[c].reset(s);
    }
  if (in_input_class) {
    unsigned c;
    if ((flat && !convergent_flat) || tes_interp)
      c = bits_class(bits, flat_32);
    else if (convergent_flat || convergent_interp)
      c = bits_class(bits, convergent_32);
    else if (l.interp_qualifiers_share_slots)
      c = bits == 16 ? interp_fp16 : interp_fp32;
    else
      c = (bits == 16 ? interp_fp16_qual : interp_fp32_qual) + (unsigned(kind) >> 5) - 2;
    l.classes[c].set(s);
  }
  if (tes_interp) {
    // The lists name the new loads from here on; the old ones only feed the replaced expression.
    // The next round of motion can thus start from this input again.
    l.slots[s].consumer_loads = {{vertex_loads[0], 0}, {vertex_loads[1], 0}, {vertex_loads[2], 0}};
  } else {
    l.slots[s].consumer_loads = {{pyr_instr_as_intrinsic(pyr_def_instr(load)), 0}};
  }
  // A boolean arrives as a 32-bit number and is turned back by comparing it with 0.
  pyr_def *value = is_bool ? pyr_ine(&b, load, pyr_imm_intN_t(&b, 0, bits)) : load;
  pyr_def_rewrite_uses(bv, value);

  // The producer computes the expression and stores it instead.
  pyr_intrinsic_instr *store = l.slots[s].producer_stores.front().instr;
  // The producer's part goes to the end of the storing block, but ahead of a jump that closes it,
  // after which nothing may follow.
  pyr_jump_instr *jump = pyr_block_ends_in_jump(store_block) ? pyr_instr_as_jump(pyr_block_last_instr(store_block))
                                                              : nullptr;
  pyr_builder pb = pyr_builder_at(jump ? pyr_before_instr(&jump->instr) : pyr_after_block(store_block));
  l.remap.clear();
  l.clone_tes_results = true;
  pyr_def *clone = clone_ssa_impl(l, &pb, bv);
  l.clone_tes_results = false;
  l.remap.clear();
  // Set only after cloning, since the clone finds the producer's value by looking for the old
  // result. Setting it earlier would make an expression containing this input run into the three
  // old loads.
  if (tes_interp)
    l.slots[s].tes_interp_result = pyr_def_instr(load);
  if (clone->num_components > 1)
    clone = pyr_channel(&pb, clone, 0);
  if (is_bool)
    clone = pyr_type_convert(&pb, clone, pyr_type_bool1, pyr_alu_type(pyr_type_bool | bits), pyr_rounding_mode_undef);
  // The store stands before the new value at this point. It is moved to the end of the block so
  // that the value it reads is defined first.
  pyr_instr_move(pb.cursor, &store->instr);
  const unsigned src_type = unsigned(pyr_intrinsic_get(store, PYR_INTRINSIC_SRC_TYPE));
  pyr_intrinsic_set(store, PYR_INTRINSIC_SRC_TYPE,
                    unsigned(pyr_alu_type_get_base_type(pyr_alu_type(src_type))) | clone->bit_size);
  pyr_src_rewrite(&store->src[0], clone);

  // Inputs read only inside the moved expression go.
  for (unsigned i = 0; i < loads.size(); i++) {
    const unsigned os = slots_of[i];
    // The candidate's own slot carries the new value and must stay. In tessellation evaluation the
    // loads of one interpolated input all report the same slot, so a slot may come up several
    // times here; after the first removal its empty list skips it.
    if (os == s)
      continue;
    linkage_slot &other = l.slots[os];
    if (other.consumer_loads.empty())
      continue;
    pyr_instr *probe = other.tes_interp_result ? other.tes_interp_result : &other.consumer_loads.front().instr->instr;
    // The input is read only inside the expression that moved, either by its one load or by its
    // one interpolation. Nothing in the consumer needs it any more, so its stores and its slot go
    // with it.
    if ((other.tes_interp_result || other.consumer_loads.size() == 1) && pyr_instr_dominates_use(dom, best, probe)) {
      other.tes_interp_result = nullptr;
      other.consumer_loads.clear();
      bool kept = false;
      remove_all_stores(l, os, &kept);
      disable_optimizations_and_compaction(l, os);
      if (!kept)
        free_slot(l, os);
      continue;
    }
    // The input has other readers and stays. Only its uses inside the moved expression are pointed
    // at an undef, so that the replaced code does not count as a reader.
    pyr_foreach_use_including_if_safe(use, &loads[i]->def) {
      pyr_instr *user = pyr_src_parent_instr(use);
      if (user && pyr_instr_dominates_use(dom, best, user))
        pyr_src_rewrite(use, undef_at_top(l.consumer_impl, loads[i]->def.num_components, loads[i]->def.bit_size));
    }
  }
  l.progress |= producer_changed | consumer_changed;
  return true;
}

bool backward_inter_shader_code_motion(varying_linkage &l)
{
  // The flags of the previous round describe instructions that were since replaced, so every round
  // starts over and marks the inputs anew.
  pyr_foreach_block(block, l.consumer_impl) {
    pyr_foreach_instr(instr, block) instr->pass_flags = 0;
  }
  struct candidate {
    pyr_def *value;
    pyr_intrinsic_instr *load;
  };
  std::vector<candidate> candidates;
  for (unsigned s = 0; s < num_scalar_slots; s++) {
    linkage_slot &slot = l.slots[s];
    if (!l.classes[single_value].test(s) || slot.pinned || l.classes[indirect_any].test(s) ||
        !candidate_location_allowed(l, s))
      continue;
    // One store and no read-back: the stored value is about to change, and a second store or a
    // read in the producer would still expect the old one.
    if (slot.producer_stores.size() != 1 || !slot.producer_loads.empty())
      continue;
    pyr_intrinsic_instr *store = slot.producer_stores.front().instr;
    if (l.consumer_stage == ZUNA_SHADER_TESS_EVAL && slot.tes_interp_result) {
      // A tessellation control invocation may store to another vertex than its own. An expression
      // computed by the storing invocation would then mix values of different vertices, so only
      // stores to the own vertex qualify.
      if (l.producer_stage != ZUNA_SHADER_VERTEX && !vertex_index_is_invocation_id(store))
        continue;
      slot.tes_interp_result->pass_flags = uint8_t(0x01 | pf_movable | slot.tes_interp_kind);
      // An output captured by transform feedback must keep its value, so its slot cannot receive
      // the result. It is still marked movable, because other expressions may read it as a source.
      if (!l.classes[xfb_written].test(s))
        candidates.push_back({&pyr_instr_as_alu(slot.tes_interp_result)->def, slot.consumer_loads.front().instr});
      continue;
    }
    if (slot.consumer_loads.size() != 1)
      continue;
    pyr_intrinsic_instr *load = slot.consumer_loads.front().instr;
    if (store->intrinsic == pyr_intrinsic_store_per_vertex_output || load->intrinsic == pyr_intrinsic_load_per_vertex_input)
      continue;
    if (const_offset(store) != 0 || const_offset(load) != 0 || load->def.num_components != 1)
      continue;
    const int kind = candidate_kind(l, s, load);
    if (kind < 0)
      continue;
    set_movable(&load->instr, uint8_t(kind));
    if (!l.classes[xfb_written].test(s))
      candidates.push_back({&load->def, load});
  }
  if (candidates.empty())
    return false;
  pyr_use_dominance *dom = pyr_calc_use_dominance_impl(l.consumer_impl, true);
  if (!dom)
    return false;
  bool moved = false;
  for (const candidate &c : candidates) {
    pyr_instr *best = find_best(l, dom, c.value);
    if (!best || (best->pass_flags & pf_tried))
      continue;
    if (move_expression(l, dom, c.value, c.load, best)) {
      moved = true;
      // One move per call: the use dominance was computed for the consumer as it was and no longer
      // fits after the rewrite. The caller repeats the call until nothing moves.
      break;
    }
    // Several candidates may climb to the same expression. Once it has been refused, the mark
    // spares the others the same attempt in this round.
    best->pass_flags |= pf_tried;
  }
  pyr_free_use_dominance(dom);
  return moved;
}

// ---------------------------------------------------------------------------
// Slot compaction

// The barycentric a convergent input placed in a location of `cls` is
// interpolated with.
void barycentric_for_class(unsigned cls, pyr_intrinsic_op *op, unsigned *mode)
{
  *mode = INTERP_MODE_SMOOTH;
  *op = pyr_intrinsic_load_barycentric_pixel;
  // Colour classes keep the mode without a qualifier and borrow the 32-bit perspective numbers for
  // the location: 21 becomes 9, which is centroid.
  if (cls >= FS_CLASS_COLOR_PIXEL && cls < FS_CLASS_COLOR_PIXEL + 3) {
    *mode = INTERP_MODE_NONE;
    cls = FS_CLASS_FP32_PERSP_PIXEL + (cls - FS_CLASS_COLOR_PIXEL);
  } else if (cls >= FS_CLASS_FP16_PERSP_PIXEL && cls < FS_CLASS_COLOR_PIXEL) {
    // The 16-bit classes lie 6 above the 32-bit ones. Class 18 becomes 12, so q is 12 - 8 = 4:
    // linear, then 4 - 3 = 1, centroid.
    cls -= 6;
  } else if (cls < FS_CLASS_FP32_PERSP_PIXEL || cls >= FS_CLASS_FP16_PERSP_PIXEL) {
    return;
  }
  unsigned q = cls - FS_CLASS_FP32_PERSP_PIXEL;
  if (q >= 3) {
    *mode = INTERP_MODE_NOPERSPECTIVE;
    q -= 3;
  }
  *op = q == 0 ? pyr_intrinsic_load_barycentric_pixel
        : q == 1 ? pyr_intrinsic_load_barycentric_centroid
                 : pyr_intrinsic_load_barycentric_sample;
}

// A flat load's value feeding control flow, a non-ALU user or a NaN-keeping
// ALU sees an infinite producer value where interpolation made a NaN.
bool flat_value_needs_weak_fma(pyr_def *def)
{
  pyr_foreach_use_including_if(use, def) {
    pyr_instr *user = pyr_src_parent_instr(use);
    if (!user || user->type != pyr_instr_type_alu || (pyr_instr_as_alu(user)->fp_math_ctrl & pyr_fp_preserve_nan))
      return true;
  }
  return false;
}

// Rewrites every listed access of slot s to new_slot. The class bits stay with the old number, so
// the caller removes the slot from its set and must not move it again. cls is the class of the
// target location, and convergent says that the input only fills a place there.
void relocate_slot(varying_linkage &l, unsigned s, unsigned new_slot, unsigned cls, bool convergent)
{
  linkage_slot &slot = l.slots[s];
  const unsigned new_comp = (new_slot / 2) % 4;
  bool wrap_stores = false;
  for (auto *list : {&slot.producer_stores, &slot.producer_loads, &slot.consumer_loads})
    for (linkage_io_node &n : *list) {
      pyr_intrinsic_instr *intr = n.instr;
      const bool store = is_store(intr);
      if (pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_IO_XFB)) {
        const unsigned old_comp = unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_COMPONENT));
        // Transform feedback data is packed with 16 bits for each component, so the entry has to
        // follow the component: from 1 to 3 it moves from bits 16 to 31 to bits 48 to 63.
        const uint64_t entry = (pyr_intrinsic_get(intr, PYR_INTRINSIC_IO_XFB) >> (16 * old_comp)) & 0xffff;
        if (entry & 0xf)
          pyr_intrinsic_set(intr, PYR_INTRINSIC_IO_XFB, entry << (16 * new_comp));
      }
      pyr_io_semantics sem = io_sem(intr);
      const unsigned bits = io_value(intr)->bit_size;
      const pyr_intrinsic_index_flag type_index = store ? PYR_INTRINSIC_SRC_TYPE : PYR_INTRINSIC_DEST_TYPE;
      if (!sem.medium_precision && pyr_intrinsic_instr_has(intr, type_index))
        pyr_intrinsic_set(intr, type_index, pyr_type_float | bits);
      // A back colour was filed under the front colour's slot; the distance is added back so that
      // both keep sharing a slot without becoming the same output.
      const bool back_colour = frag_consumer(l) && (sem.location == VARYING_SLOT_BFC0 || sem.location == VARYING_SLOT_BFC1);
      set_io_location(intr, new_slot / 8 + (back_colour ? VARYING_SLOT_BFC0 - VARYING_SLOT_COL0 : 0), new_comp);
      sem = io_sem(intr);
      // Arrays are never moved, so a relocated access covers one location. The half is taken from
      // the lowest bit of the new slot.
      sem.num_slots = 1;
      sem.high_16bits = new_slot % 2;
      set_io_sem(intr, sem);

      if (!frag_consumer(l) || intr->intrinsic != pyr_intrinsic_load_interpolated_input)
        continue;
      // A convergent input gives the same value flat or interpolated, so where the two may share
      // locations the load becomes a flat one and needs no barycentric.
      if (cls == FS_CLASS_FLAT || (convergent && l.flat_shares_slots)) {
        pyr_builder b = builder_before(&intr->instr);
        const unsigned old_type = unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_DEST_TYPE));
        pyr_def *flat = _pyr_build_load_input(&b, 1, intr->def.bit_size, intr->src[1].def,
                                              {.base = 0,
                                               .range = 0,
                                               .component = new_comp,
                                               .dest_type = old_type ? old_type : unsigned(pyr_type_float) | bits,
                                               .io_semantics = pyr_io_semantics_pack(sem)});
        pyr_def_rewrite_uses(&intr->def, flat);
        pyr_instr_remove_v(&intr->instr);
        // The old load is gone, so the node has to point to its replacement before anything else
        // walks the list.
        n.instr = pyr_instr_as_intrinsic(pyr_def_instr(flat));
        wrap_stores |= flat_value_needs_weak_fma(flat);
        l.progress |= consumer_changed;
      } else if (convergent && !l.flat_shares_slots && !l.interp_qualifiers_share_slots &&
                 get_interp_vec4_type(l, s, intr) != cls) {
        // The input fills a hole among inputs interpolated in another way. Since its value is the
        // same at all vertices, it can take over the barycentric of its new neighbours.
        pyr_intrinsic_op op;
        unsigned mode;
        barycentric_for_class(cls, &op, &mode);
        pyr_builder b = builder_before(&intr->instr);
        pyr_src_rewrite(&intr->src[0], pyr_load_barycentric(&b, op, mode));
        l.progress |= consumer_changed;
      }
    }
  if (!wrap_stores)
    return;
  // Interpolation turned an infinite input into NaN and a flat load does not. The producer now
  // stores v * 0 + v, which is v for finite values and NaN for infinite ones.
  for (linkage_io_node &n : slot.producer_stores) {
    pyr_builder b = builder_before(&n.instr->instr);
    b.fp_math_ctrl = pyr_fp_exact | pyr_fp_preserve_inf | pyr_fp_preserve_nan;
    pyr_def *v = n.instr->src[0].def;
    pyr_src_rewrite(&n.instr->src[0], pyr_ffma_weak(&b, v, pyr_imm_floatN_t(&b, 0.0, v->bit_size), v));
    l.progress |= producer_changed;
  }
}

void __bitset_andnot(slot_set &dst, const slot_set &a, const slot_set &b) { dst = a & ~b; }

// The state shared by all assignment calls of one compaction: which scalar slots are taken and
// which class each location has. Class 0 means the location is still open to any class.
struct fs_assignment {
  slot_set assigned;
  uint8_t classes[VARYING_SLOT_MAX];
};

bool is_color_location(unsigned loc) { return loc == VARYING_SLOT_COL0 || loc == VARYING_SLOT_COL1; }

// Places the slots of `input` in vec4 locations of class `cls` and returns
// how many scalar slots are left free in locations of that class.
unsigned fs_assign_slots(varying_linkage &l, fs_assignment &a, bool keep_classes, slot_set &input, unsigned cls,
                         unsigned size, unsigned max_count, bool fill, bool color, unsigned rotation)
{
  // Colours may use locations 1 and 2 only, so their limit is slot 24; everything else starts at
  // VAR0. Slots are visited in ascending order with a cursor that never goes back.
  const unsigned limit = color ? 3 * 8 : num_scalar_slots;
  unsigned cursor = color ? VARYING_SLOT_COL0 * 8 : VARYING_SLOT_VAR0 * 8;
  unsigned placed = 0;
  auto taken = [&](unsigned p) { return a.assigned.test(p) || (size == 2 && a.assigned.test(p + 1)); };
  for (unsigned s = 0; s < num_scalar_slots && placed < max_count; s++) {
    if (!input.test(s) || color != is_color_location(slot_location(s)))
      continue;
    for (;;) {
      if (cursor >= limit)
        break;
      const unsigned c = a.classes[cursor / 8];
      // The location belongs to another class, so the cursor goes to the next one: with size 2,
      // slot 14 gives (14 + 2 + 7) & ~7 = 16, and so does slot 8.
      if (cls && c && c != cls) {
        cursor = (cursor + size + 7) & ~7u;
        continue;
      }
      if (!taken(cursor))
        break;
      cursor += size;
    }
    // Out of room (colours never leave COL0/COL1): the slot stays.
    if (cursor >= limit)
      break;
    unsigned pos = cursor;
    // Turns the component within its location: with rotation 1, component 0 goes to 1 and
    // component 3 to 0. The bookkeeping goes on with the cursor's own position, so it stays in
    // order whatever the rotation.
    if (color && rotation)
      pos = (cursor & ~7u) | ((cursor % 8 + 2 * rotation) % 8);
    relocate_slot(l, s, pos, cls, fill);
    for (unsigned k = 0; k < size; k++)
      a.assigned.set(cursor + k);
    if (keep_classes)
      a.classes[cursor / 8] = uint8_t(cls);
    input.reset(s);
    placed += size;
    cursor += size;
  }
  if (!cls || fill)
    return 0;
  // Counts whole free components in the locations of this class, two scalar slots for each. The
  // caller passes the number back as max_count when it fills these holes with convergent inputs.
  unsigned holes = 0;
  const unsigned first = color ? VARYING_SLOT_COL0 : VARYING_SLOT_VAR0, last = color ? VARYING_SLOT_COL1 : 63;
  for (unsigned loc = first; loc <= last; loc++) {
    if (a.classes[loc] != cls)
      continue;
    for (unsigned c = 0; c < 4; c++)
      if (!a.assigned.test(loc * 8 + c * 2) && !a.assigned.test(loc * 8 + c * 2 + 1))
        holes += 2;
  }
  return holes;
}

// One interpolated class (or six qualifier classes), the colours, the flat
// class, then convergent inputs into the holes they left and, without a
// limit, wherever convergent inputs go.
void fs_assign_slot_groups_common(varying_linkage &l, fs_assignment &a, unsigned interp, unsigned num_interp,
                                  unsigned flat, unsigned convergent, int color, unsigned num_color,
                                  unsigned interp_cls, unsigned color_cls, unsigned leftover_cls, unsigned size,
                                  bool color_flag, unsigned rotation)
{
  // Inputs tied to a class go first, and the convergent ones, which fit anywhere, fill what is
  // left. The other way round, convergent inputs would open locations of their own and leave the
  // holes unused.
  unsigned interp_holes[6] = {}, color_holes[3] = {};
  for (unsigned q = 0; q < num_interp; q++)
    interp_holes[q] = fs_assign_slots(l, a, true, l.classes[interp + q], interp_cls + q, size, ~0u, false,
                                      color_flag, rotation);
  if (color >= 0)
    for (unsigned q = 0; q < num_color; q++)
      color_holes[q] = fs_assign_slots(l, a, true, l.classes[unsigned(color) + q], color_cls + q, size, ~0u, false,
                                       color_flag, rotation);
  const unsigned flat_holes =
      fs_assign_slots(l, a, true, l.classes[flat], FS_CLASS_FLAT, size, ~0u, false, color_flag, rotation);
  slot_set &conv = l.classes[convergent];
  // Flat holes are filled first unless convergent inputs are required to sit in interpolated
  // locations, in which case these holes stay empty.
  if (!l.convergent_in_interp_slots && flat_holes)
    fs_assign_slots(l, a, true, conv, FS_CLASS_FLAT, size, flat_holes, true, color_flag, rotation);
  for (unsigned q = 0; q < num_interp; q++)
    if (interp_holes[q])
      fs_assign_slots(l, a, true, conv, interp_cls + q, size, interp_holes[q], true, color_flag, rotation);
  if (color >= 0)
    for (unsigned q = 0; q < num_color; q++)
      if (color_holes[q])
        fs_assign_slots(l, a, true, conv, color_cls + q, size, color_holes[q], true, color_flag, rotation);
  fs_assign_slots(l, a, true, conv, l.convergent_in_interp_slots ? leftover_cls : unsigned(FS_CLASS_FLAT), size, ~0u,
                  true, color_flag, rotation);
}

void fs_assign_slot_groups(varying_linkage &l, fs_assignment &a, unsigned interp, unsigned flat, unsigned convergent,
                           int color, unsigned interp_cls, unsigned size, bool color_flag, unsigned rotation)
{
  // With qualifiers sharing locations there is one interpolated class and one colour class, and
  // convergent inputs left over go to the interpolated one where they have to be interpolated.
  fs_assign_slot_groups_common(l, a, interp, 1, flat, convergent, color, 1, interp_cls, FS_CLASS_INTERP_COLOR,
                               interp_cls, size, color_flag, rotation);
}

void fs_assign_slot_groups_separate_qual(varying_linkage &l, fs_assignment &a, unsigned interp, unsigned flat,
                                         unsigned convergent, int color, unsigned interp_cls, unsigned size,
                                         bool color_flag, unsigned rotation)
{
  // Leftover convergent inputs go to the linear pixel class of their size.
  fs_assign_slot_groups_common(l, a, interp, 6, flat, convergent, color, 3, interp_cls, FS_CLASS_COLOR_PIXEL,
                               interp_cls + 3, size, color_flag, rotation);
}

// Slots compaction leaves where they are: non-constant offsets, 64-bit
// and split 16-bit accesses, and anything used outside the placed classes.
slot_set fixed_slots(const varying_linkage &l, const slot_set &placed)
{
  slot_set fixed;
  for (unsigned s = 0; s < num_scalar_slots; s++) {
    const linkage_slot &e = l.slots[s];
    const bool used = l.classes[slots_used].test(s) || !e.producer_stores.empty() || !e.producer_loads.empty() ||
                      !e.consumer_loads.empty();
    if (used && (!placed.test(s) || e.pinned || l.classes[indirect_any].test(s)))
      fixed.set(s);
  }
  return fixed;
}

void compact_fragment_inputs(varying_linkage &l)
{
  static const unsigned fs_sets[] = {interp_fp32, interp_fp16, flat_32, flat_16, convergent_32, convergent_16,
                                     explicit_32, explicit_16, explicit_strict_32, explicit_strict_16,
                                     per_primitive_32, per_primitive_16, xfb_only_32, xfb_only_16, interp_color};
  slot_set placed;
  for (unsigned c : fs_sets)
    placed |= l.classes[c];
  for (unsigned q = 0; q < 6; q++)
    placed |= l.classes[interp_fp32_qual + q] | l.classes[interp_fp16_qual + q];
  for (unsigned q = 0; q < 3; q++)
    placed |= l.classes[interp_color_qual + q];
  const slot_set fixed = fixed_slots(l, placed);
  // Removing the fixed slots from the classes is what keeps them in place, since only members of a
  // class are placed. slots_used and indirect_any stay complete because the reservation below
  // reads them.
  for (unsigned c = 0; c < num_classes; c++)
    if (c != slots_used && c != indirect_any)
      l.classes[c] &= ~fixed;

  fs_assignment a = {};
  for (unsigned s = 0; s < num_scalar_slots; s++) {
    if (!fixed.test(s))
      continue;
    const linkage_slot &e = l.slots[s];
    // An array reached by non-constant offsets reserves all its locations from its first element.
    // A compact one packs four elements into each: 5 elements take (5 + 3) / 4 = 2 locations.
    const unsigned n = l.classes[indirect_any].test(s) && !e.array_index ? std::max(1u, e.num_slots) : 1;
    const unsigned locs = e.is_compact ? (n + 3) / 4 : n;
    for (unsigned k = 0; k < locs && slot_location(s) + k < VARYING_SLOT_MAX; k++) {
      const unsigned loc = slot_location(s) + k;
      // The location takes over the class its fixed input has in the consumer, so that only inputs
      // of the same class are put beside it. Both halves of the component are marked taken.
      if (!a.classes[loc])
        a.classes[loc] = l.fs_vec4_type[loc];
      a.assigned.set(loc * 8 + slot_component(s) * 2);
      a.assigned.set(loc * 8 + slot_component(s) * 2 + 1);
    }
  }

  // Two 16-bit inputs share a component only if both shaders allow it; otherwise each takes a
  // whole one.
  const unsigned size16 = l.pack_16bit_halves ? 1 : 2;
  if (!l.interp_qualifiers_share_slots) {
    // 32-bit inputs go before 16-bit ones, so they find whole components before halves are handed
    // out.
    fs_assign_slot_groups_separate_qual(l, a, interp_fp32_qual, flat_32, convergent_32, -1,
                                        FS_CLASS_FP32_PERSP_PIXEL, 2, false, 0);
    fs_assign_slot_groups_separate_qual(l, a, interp_fp16_qual, flat_16, convergent_16, -1,
                                        FS_CLASS_FP16_PERSP_PIXEL, size16, false, 0);
  } else {
    fs_assign_slot_groups(l, a, interp_fp32, flat_32, convergent_32, -1, FS_CLASS_INTERP_FP32, 2, false, 0);
    fs_assign_slot_groups(l, a, interp_fp16, flat_16, convergent_16, -1, FS_CLASS_INTERP_FP16, size16, false, 0);
  }
  const struct {
    unsigned set, cls, size;
  } others[] = {
      {explicit_32, FS_CLASS_EXPLICIT, 2},          {explicit_16, FS_CLASS_EXPLICIT, 1},
      {explicit_strict_32, FS_CLASS_EXPLICIT_STRICT, 2}, {explicit_strict_16, FS_CLASS_EXPLICIT_STRICT, 1},
      {per_primitive_32, FS_CLASS_PER_PRIMITIVE, 2}, {per_primitive_16, FS_CLASS_PER_PRIMITIVE, 1},
      {xfb_only_32, FS_CLASS_NONE, 2},              {xfb_only_16, FS_CLASS_NONE, 1},
  };
  for (const auto &o : others)
    fs_assign_slots(l, a, o.cls != FS_CLASS_NONE, l.classes[o.set], o.cls, o.size, ~0u, false, false, 0);

  // Colours are placed in a pass of their own, limited to the two colour locations. The sets still
  // contain them, since the passes above skip slots at colour locations.
  bool any_color = false;
  for (unsigned s = VARYING_SLOT_COL0 * 8; s < (VARYING_SLOT_COL1 + 1) * 8; s++) {
    any_color |= l.classes[interp_fp32].test(s) || l.classes[flat_32].test(s) || l.classes[convergent_32].test(s) ||
                 l.classes[interp_color].test(s) || l.classes[xfb_only_32].test(s);
    for (unsigned q = 0; q < 6; q++)
      any_color |= l.classes[interp_fp32_qual + q].test(s);
    for (unsigned q = 0; q < 3; q++)
      any_color |= l.classes[interp_color_qual + q].test(s);
  }
  if (!any_color)
    return;
  unsigned rotation = 0;
  const uint32_t cio = l.consumer->options ? l.consumer->options->io_options : 0;
  if (cio & (1u << 8)) {
    // Searches from the top for the highest slot taken and starts the colours one component
    // further on: if it has component 1, the rotation is 2. With nothing assigned the rotation
    // stays 0.
    for (unsigned s = num_scalar_slots; s-- > 0;)
      if (a.assigned.test(s)) {
        rotation = (slot_component(s) + 1) % 4;
        break;
      }
  }
  if (!l.interp_qualifiers_share_slots)
    fs_assign_slot_groups_separate_qual(l, a, interp_fp32_qual, flat_32, convergent_32, int(interp_color_qual),
                                        FS_CLASS_FP32_PERSP_PIXEL, 2, true, rotation);
  else
    fs_assign_slot_groups(l, a, interp_fp32, flat_32, convergent_32, int(interp_color), FS_CLASS_INTERP_FP32, 2, true,
                          rotation);
  fs_assign_slots(l, a, false, l.classes[xfb_only_32], FS_CLASS_NONE, 2, ~0u, false, true, rotation);
}

void vs_tcs_tes_gs_assign_slots(varying_linkage &l, const slot_set &fixed, slot_set &input, unsigned *next_vertex,
                                unsigned *next_patch, unsigned size)
{
  for (unsigned s = 0; s < num_scalar_slots; s++) {
    if (!input.test(s))
      continue;
    // Patch inputs have a range and a cursor of their own. When the caller passes no patch cursor,
    // all slots use the vertex cursor.
    const bool patch = next_patch && s >= VARYING_SLOT_PATCH0 * 8 && s < (VARYING_SLOT_PATCH0 + 32) * 8;
    unsigned *pos = patch ? next_patch : next_vertex;
    if (!patch && *pos >= 8 && *pos < VARYING_SLOT_VAR0)
      *pos = VARYING_SLOT_VAR0 * 8;
    // Moves on by whole components while either half of the current one is held by a fixed slot.
    while (*pos + 1 < num_scalar_slots && (fixed.test(*pos & ~1u) || fixed.test(*pos | 1u)))
      *pos = (*pos & ~1u) + 2;
    // Without room the remaining slots keep their old places and their bits stay set in the input,
    // so the caller can tell them from those that were moved.
    if (*pos >= num_scalar_slots)
      return;
    relocate_slot(l, s, *pos, FS_CLASS_NONE, false);
    input.reset(s);
    *pos += size;
  }
}

void compact_varyings(varying_linkage &l)
{
  if (frag_consumer(l)) {
    compact_fragment_inputs(l);
    return;
  }
  slot_set placed = l.classes[flat_32] | l.classes[flat_16];
  // Outputs that only the producer reads take part before tessellation evaluation alone. Before
  // other stages they are outside the placed classes, and fixed_slots keeps them where they are.
  if (l.consumer_stage == ZUNA_SHADER_TESS_EVAL)
    placed |= l.classes[producer_only_32] | l.classes[producer_only_16];
  const slot_set fixed = fixed_slots(l, placed);
  for (unsigned c : {flat_32, flat_16, cross_invocation_32, cross_invocation_16, producer_only_32, producer_only_16})
    l.classes[c] &= ~fixed;

  const uint32_t pio = l.producer->options ? l.producer->options->io_options : 0;
  unsigned next_vertex = (pio & 2u) ? VARYING_SLOT_VAR0 * 8 : 0, next_patch = VARYING_SLOT_PATCH0 * 8;
  const unsigned size16 = l.pack_16bit_halves ? 1 : 2;
  auto place = [&](slot_set &set, unsigned size, bool patches) {
    vs_tcs_tes_gs_assign_slots(l, fixed, set, &next_vertex, patches ? &next_patch : nullptr, size);
  };
  switch (l.consumer_stage) {
  case ZUNA_SHADER_TESS_CTRL:
    // A slot read across invocations is in both classes. Taking it out of the flat one makes sure
    // it is placed once, in the run of cross-invocation inputs at the start.
    __bitset_andnot(l.classes[flat_32], l.classes[flat_32], l.classes[cross_invocation_32]);
    __bitset_andnot(l.classes[flat_16], l.classes[flat_16], l.classes[cross_invocation_16]);
    place(l.classes[cross_invocation_32], 2, false);
    place(l.classes[cross_invocation_16], size16, false);
    place(l.classes[flat_32], 2, false);
    place(l.classes[flat_16], size16, false);
    break;
  case ZUNA_SHADER_TESS_EVAL:
    if (l.tes_clipper_groups) {
      // Comes before the groups are gathered and changes the consumer, so it has to be reported as
      // progress even if no slot moves.
      if (pyr_convert_to_lcssa(l.consumer, true, true))
        l.progress |= consumer_changed;
      pyr_output_clipper_var_groups g;
      pyr_gather_output_clipper_var_groups(l.consumer, &g);
      auto to_set = [](const uint32_t *w) {
        slot_set s;
        for (unsigned i = 0; i < num_scalar_slots; i++)
          if ((w[i / 32] >> (i % 32)) & 1)
            s.set(i);
        return s;
      };
      // Inputs that only the clipper's outputs need come first, then those needed for both, and
      // the rest after them, so each group lies together.
      for (const uint32_t *group : {g.clipper_only, g.both})
        for (unsigned c : {flat_32, flat_16}) {
          slot_set part = l.classes[c] & to_set(group);
          // The part is taken out of the class while it is placed. What place moved has its bit
          // cleared in part, so only the slots that found no room return to the class and get
          // another chance below.
          l.classes[c] &= ~part;
          place(part, c == flat_32 ? 2 : size16, true);
          l.classes[c] |= part; // whatever found no room
        }
    }
    place(l.classes[flat_32], 2, true);
    place(l.classes[flat_16], size16, true);
    place(l.classes[producer_only_32], 2, true);
    place(l.classes[producer_only_16], size16, true);
    break;
  default:
    place(l.classes[flat_32], 2, false);
    place(l.classes[flat_16], size16, false);
    break;
  }
}

// Repeats the passes until none of them changes anything, because each can give the others new
// work: folding a constant leaves dead code and may make two expressions equal.
void clean_up_consumer(pyr_shader *consumer, bool no_algebraic)
{
  bool again;
  do {
    again = pyr_opt_dce(consumer);
    again |= pyr_opt_cse(consumer);
    if (!no_algebraic)
      again |= pyr_opt_algebraic(consumer);
    again |= pyr_opt_constant_folding(consumer);
  } while (again);
}

void init_settings(varying_linkage &l, pyr_shader *producer, pyr_shader *consumer, bool spirv)
{
  l.spirv = spirv;
  l.producer = producer;
  l.consumer = consumer;
  l.producer_stage = zuna_shader_stage(producer->info.stage);
  l.consumer_stage = zuna_shader_stage(consumer->info.stage);
  l.producer_impl = pyr_shader_get_entrypoint(producer);
  l.consumer_impl = pyr_shader_get_entrypoint(consumer);
  const uint32_t pio = producer->options ? producer->options->io_options : 0;
  const uint32_t cio = consumer->options ? consumer->options->io_options : 0;
  const bool fs = l.consumer_stage == ZUNA_SHADER_FRAGMENT;
  l.flat_shares_slots = fs && (cio & (1u << 5));
  l.interp_qualifiers_share_slots = fs && (cio & 1u);
  l.convergent_in_interp_slots = fs && (cio & (1u << 7));
  l.tes_clipper_groups = l.consumer_stage == ZUNA_SHADER_TESS_EVAL && (cio & (1u << 9));
  l.pack_16bit_halves = (pio & (1u << 13)) && (cio & (1u << 13));
  const pyr_compiler_options *po = producer->options;
  // Without producer options the limit is 0. Expressions whose cost is 0 still pass, as the test
  // is only for a cost above the limit: constants and, under the default costs, a negation of one.
  l.max_varying_expression_cost = !po                         ? 0
                                  : po->varying_cost_limit_cb ? po->varying_cost_limit_cb(producer, consumer)
                                                              : po->varying_cost_limit;
  l.varying_estimate_instr_cost =
      po && po->varying_estimate_instr_cost ? po->varying_estimate_instr_cost : default_varying_estimate_instr_cost;
}

// Leaves out vertex inputs and fragment outputs, which connect to no neighbouring shader.
uint32_t io_modes_of(const pyr_shader *s)
{
  uint32_t m = 0;
  if (s->info.stage != ZUNA_SHADER_VERTEX)
    m |= pyr_var_shader_in;
  if (s->info.stage != ZUNA_SHADER_FRAGMENT)
    m |= pyr_var_shader_out;
  return m;
}

} // namespace

uint32_t pyr_varyings_default_instr_cost(pyr_instr *instr) { return default_varying_estimate_instr_cost(instr); }

uint32_t pyr_opt_varyings(pyr_shader *producer, pyr_shader *consumer, bool spirv, unsigned max_uniform_components,
                          unsigned max_ubos_per_stage, bool no_algebraic)
{
  if (producer->info.stage == ZUNA_SHADER_TASK)
    return 0;
  // The slot lists make the object too large for the stack. If the allocation fails the shaders
  // are left unchanged and no progress is reported.
  varying_linkage *l = new (std::nothrow) varying_linkage();
  if (!l)
    return 0;
  init_settings(*l, producer, consumer, spirv);
  if (!l->producer_impl || !l->consumer_impl) {
    delete l;
    return 0;
  }
  // gather_outputs reads the divergence of stored values to find convergent outputs, so the
  // analysis has to run before the first linkage is built. It asks whether values differ between
  // vertices, and only a fragment consumer needs the answer.
  if (l->consumer_stage == ZUNA_SHADER_FRAGMENT)
    pyr_custom_divergence_analysis(producer, l->producer_stage == ZUNA_SHADER_MESH ? pyr_div_vertex_across_subgroups
                                                                                  : pyr_div_vertex);
  init_linkage(*l, max_uniform_components, max_ubos_per_stage);
  // init_linkage may already have reported changes. Only bits that are new after the two phases
  // lead to a clean-up of the consumer.
  const uint32_t before = l->progress;
  propagate_uniform_expressions(*l);
  deduplicate_outputs(*l);
  if ((l->progress & ~before) & consumer_changed)
    clean_up_consumer(consumer, no_algebraic);
  // The phases moved and removed accesses and the clean-up may have deleted more, so the recorded
  // pointers are out of date. The second build also drops the outputs that lost their last reader.
  init_linkage(*l, max_uniform_components, max_ubos_per_stage);
  mark_signed_zero(*l);
  if (frag_consumer(*l))
    sort_convergent(*l);
  if (l->consumer_stage == ZUNA_SHADER_TESS_EVAL)
    find_tes_triangle_interp(*l);
  // Code motion relies on a single store giving the value for the invocation's own vertex, so
  // stages whose invocations write several vertices are left out.
  if (l->producer_stage != ZUNA_SHADER_GEOMETRY && l->producer_stage != ZUNA_SHADER_TASK &&
      l->producer_stage != ZUNA_SHADER_MESH)
    while (backward_inter_shader_code_motion(*l)) {
    }
  compact_varyings(*l);

  const uint32_t progress = l->progress;
  const uint32_t kept = pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca;
  // Keeps block indices and dominance as long as instructions only moved within the existing
  // blocks. The producer loses everything if reduce_array put a branch around a store.
  pyr_progress(progress & producer_changed, l->producer_impl, l->producer_cf_changed ? pyr_metadata_none : kept);
  pyr_progress(progress & consumer_changed, l->consumer_impl, kept);
  const zuna_shader_stage cstage = l->consumer_stage, pstage = l->producer_stage;
  delete l;

  // The distances were plain varyings between these stages and may have been moved or removed, so
  // their old array sizes no longer describe the producer's outputs.
  if (cstage < ZUNA_SHADER_FRAGMENT) {
    producer->info.clip_distance_array_size = 0;
    producer->info.cull_distance_array_size = 0;
  }
  // 0xff stands for a neighbour not yet known; a stage that was set before is not overwritten.
  if (producer->info.next_stage == 0xff)
    producer->info.next_stage = uint8_t(cstage);
  if (consumer->info.prev_stage == 0xff)
    consumer->info.prev_stage = uint8_t(pstage);
  return progress;
}

void pyr_opt_varyings_bulk(pyr_shader **shaders, unsigned num_shaders, bool spirv, unsigned max_uniform_components,
                           unsigned max_ubos_per_stage, pyr_varyings_optimize_cb optimize, void *data)
{
  if (!num_shaders)
    return;
  // A single shader has no partner to be linked with, so its IO is only split and joined again,
  // and its info is gathered anew.
  if (num_shaders == 1) {
    pyr_shader *s = shaders[0];
    const uint32_t modes = io_modes_of(s);
    pyr_lower_io_to_scalar(s, modes, nullptr, nullptr);
    pyr_opt_vectorize_io(s, modes, false);
    pyr_shader_gather_info(s, pyr_shader_get_entrypoint(s));
    return;
  }
  for (unsigned i = 0; i < num_shaders; i++) {
    pyr_shader *s = shaders[i];
    if (s->info.stage == ZUNA_SHADER_FRAGMENT)
      pyr_opt_move_to_top(s, pyr_move_to_entry_block_only | pyr_move_to_top_input_loads);
    // Every access has to be scalar before the first pair runs, because the linkage keeps one node
    // per scalar slot and reads component 0 of the stored value.
    pyr_lower_io_to_scalar(s, io_modes_of(s), nullptr, nullptr);
    if (optimize)
      optimize(s, data);
  }
  auto run_pair = [&](unsigned i) {
    const uint32_t p = pyr_opt_varyings(shaders[i], shaders[i + 1], spirv, max_uniform_components, max_ubos_per_stage,
                                        false);
    if (optimize && (p & producer_changed))
      optimize(shaders[i], data);
    if (optimize && (p & consumer_changed))
      optimize(shaders[i + 1], data);
    return p;
  };
  int highest_changed_producer = -1;
  for (unsigned i = 0; i + 1 < num_shaders; i++)
    if (run_pair(i) & producer_changed)
      highest_changed_producer = int(i);
  // Producer i is also the consumer of pair i - 1. If it changed, it may read fewer inputs than
  // when that pair ran, so the earlier pairs run again, last to first: with four shaders and a
  // change in producer 2, pairs 1 and 0 are repeated.
  for (int i = highest_changed_producer - 1; i >= 0; i--)
    run_pair(unsigned(i));
  for (unsigned i = 0; i < num_shaders; i++) {
    pyr_shader *s = shaders[i];
    // Only after the last pair is done may accesses be joined into vectors again. Bases, shader
    // info and feedback info follow in this order, since each describes the final locations.
    pyr_opt_vectorize_io(s, io_modes_of(s), false);
    pyr_recompute_io_bases(s, pyr_var_shader_in | pyr_var_shader_out);
    pyr_shader_gather_info(s, pyr_shader_get_entrypoint(s));
    if (s->xfb_info)
      pyr_gather_xfb_info_from_intrinsics(s);
  }
  pyr_shader *last = shaders[num_shaders - 1];
  // The stage before the fragment shader takes over what is known about the interpolation of its
  // inputs, after the fragment shader's own info was gathered in the loop above.
  if (last->info.stage == ZUNA_SHADER_FRAGMENT) {
    pyr_shader *prev = shaders[num_shaders - 2];
    prev->info.known_interpolation_qualifiers = last->info.known_interpolation_qualifiers;
    prev->info.perspective_varyings = last->info.perspective_varyings;
    prev->info.linear_varyings = last->info.linear_varyings;
  }
}
