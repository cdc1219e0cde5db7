// Vector shrinking: values lose the components nobody reads and merge
// duplicated ones, and every reader's swizzle is rewritten to match. Blocks
// and instructions are walked backwards so readers shrink first.
#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_io.h"
#include "compiler/pyr/pyr_opt.h"

namespace {

// Counts above 5 (alu, constants) or 4 (loads, undefs) round up to a power
// of two, so they stay 1, 2, 3, 4, 5, 8 or 16.
unsigned round_count(unsigned n, unsigned keep_up_to)
{
  // The limit matters for five components: round_count(5, 5) stays 5, while round_count(5, 4)
  // gives 8.
  if (n <= keep_up_to)
    return n;
  return n <= 8 ? 8 : 16;
}

bool valid_count(unsigned n) { return n <= 5 || n == 8 || n == 16; }

// Applies `remap` to every swizzle entry of each alu use of def.
void remap_alu_uses(pyr_def *def, const uint8_t *remap)
{
  // Works in place, so it may run only once per shrink; a second run would map entries that are
  // already mapped. Entries a use does not read are mapped too, hence the callers' tables have 16
  // zero-initialised slots.
  pyr_foreach_use_including_if(src, def) {
    pyr_instr *user = pyr_src_parent_instr(src);
    if (!user || user->type != pyr_instr_type_alu)
      continue;
    auto *asrc = (pyr_alu_src *)src;
    for (uint8_t &s : asrc->swizzle)
      s = remap[s];
  }
}

// Only alu sources carry a swizzle, so this must hold before components are renumbered. A use
// without a parent instruction is an if condition, which allow_if lets through.
bool uses_are_alu(const pyr_def *def, bool allow_if)
{
  pyr_foreach_use_including_if(src, def) {
    pyr_instr *user = pyr_src_parent_instr(src);
    if (user ? user->type != pyr_instr_type_alu : !allow_if)
      return false;
  }
  return true;
}

bool has_intrinsic_use(const pyr_def *def)
{
  pyr_foreach_use_including_if(src, def) {
    pyr_instr *user = pyr_src_parent_instr(src);
    if (user && user->type == pyr_instr_type_intrinsic)
      return true;
  }
  return false;
}

// vecN: each group of uses reading overlapping components gets a vector of
// the distinct scalars it reads.
bool shrink_vec(pyr_builder *b, pyr_alu_instr *vec)
{
  pyr_def *def = &vec->def;
  // If conditions are refused here because the rewrite below casts each use to an alu source.
  if (!uses_are_alu(def, false))
    return false;
  uint32_t groups[16];
  unsigned num_groups = 0;
  // The group masks stay disjoint. Uses reading 0b0011 and 0b1100 start two groups; a third
  // reading 0b0110 grows the first to 0b0111, which then overlaps the second and absorbs it,
  // leaving one group 0b1111. Disjoint masks over at most 16 components also fit the array.
  pyr_foreach_use_including_if(src, def) {
    uint32_t mask = pyr_src_components_read(src);
    unsigned g = 0;
    while (g < num_groups && !(groups[g] & mask))
      g++;
    if (g == num_groups) {
      groups[num_groups++] = mask;
      continue;
    }
    groups[g] |= mask;
    // Later groups that now overlap the grown one join it.
    for (unsigned h = g + 1; h < num_groups;) {
      if (groups[h] & groups[g]) {
        groups[g] |= groups[h];
        groups[h] = groups[--num_groups];
        // The scan restarts because the grown mask may now overlap groups it had already passed.
        h = g + 1;
      } else {
        h++;
      }
    }
  }
  bool progress = false;
  for (unsigned g = 0; g < num_groups; g++) {
    if (__builtin_popcount(groups[g]) < 2)
      continue;
    pyr_scalar scalars[16];
    uint8_t remap[16] = {};
    unsigned k = 0;
    for (unsigned c = 0; c < def->num_components; c++) {
      if (!(groups[g] & (1u << c)))
        continue;
      // Looking through movs lets two components that copy the same scalar count as one. For
      // vec4(a, b, a, c) with all four read, k is 3 and remap is {0, 1, 0, 2}, so a reader's .zw
      // becomes .xz.
      pyr_scalar s = pyr_scalar_chase_movs({def, c});
      unsigned i = 0;
      while (i < k && !(scalars[i].def == s.def && scalars[i].comp == s.comp))
        i++;
      if (i == k)
        scalars[k++] = s;
      remap[c] = uint8_t(i);
    }
    // The count is not rounded up here: a group with 6 distinct scalars is left on the old vector,
    // as is one with no duplicate or unread component.
    if (!valid_count(k) || k == def->num_components)
      continue;
    b->cursor = pyr_before_instr(&vec->instr);
    pyr_def *nv = pyr_vec_scalars(b, scalars, k);
    // The safe iterator is needed because each rewrite takes the use off this def's list. Since
    // groups are disjoint, a use that overlaps this mask belongs to this group alone.
    pyr_foreach_use_including_if_safe(src, def) {
      if (!(pyr_src_components_read(src) & groups[g]))
        continue;
      auto *asrc = (pyr_alu_src *)src;
      for (uint8_t &s : asrc->swizzle)
        s = remap[s];
      pyr_src_rewrite(src, nv);
    }
    progress = true;
  }
  // The old vector is not removed, because groups that were skipped above still read it.
  return progress;
}

// Per-component alu: unread components go, components computing the same
// thing as a kept one merge into it.
bool shrink_alu(pyr_alu_instr *alu)
{
  const pyr_op_info &info = pyr_op_infos[alu->op];
  // An op with a fixed output size cannot change its component count. If conditions are acceptable
  // because remap_alu_uses passes over them.
  if (info.output_size || !uses_are_alu(&alu->def, true))
    return false;
  uint32_t mask = pyr_def_components_read(&alu->def);
  if (!mask)
    return false;
  // Merging compares swizzle entries by component, which means nothing for an input of fixed size.
  // One such input turns merging off for the whole op, though unread components still go.
  bool per_component = true;
  for (unsigned i = 0; i < info.num_inputs; i++)
    per_component &= info.input_sizes[i] == 0;
  // Kept component j's swizzle entries move down to position j.
  uint8_t remap[16] = {};
  unsigned k = 0;
  bool moved = false;
  // Compacting in place is sound because k never passes c. With all four components read and
  // sources .xyxz and .wwww, component 2 repeats component 0 and merges into it, and component 3
  // moves to position 2. The sources then start .xyz and .www, and remap is {0, 1, 0, 2}.
  for (unsigned c = 0; c < alu->def.num_components; c++) {
    if (!(mask & (1u << c)))
      continue;
    unsigned j = 0;
    for (; per_component && j < k; j++) {
      bool same = true;
      for (unsigned i = 0; i < info.num_inputs; i++)
        same &= alu->src[i].swizzle[c] == alu->src[i].swizzle[j];
      if (same)
        break;
    }
    if (!per_component || j == k) {
      for (unsigned i = 0; i < info.num_inputs; i++) {
        if (!info.input_sizes[i])
          alu->src[i].swizzle[k] = alu->src[i].swizzle[c];
      }
      j = k++;
    }
    remap[c] = uint8_t(j);
    moved |= j != c;
  }
  // Rounding may leave a tail: 6 kept components make n 8, and the last two compute from leftover
  // swizzle entries that no reader uses.
  unsigned n = round_count(k, 5);
  // The width can stay the same while components moved, in which case the readers still have to be
  // remapped.
  if (!moved && n == alu->def.num_components)
    return false;
  if (moved)
    remap_alu_uses(&alu->def, remap);
  alu->def.num_components = uint8_t(n);
  return true;
}

bool shrink_load_const(pyr_load_const_instr *lc)
{
  if (!uses_are_alu(&lc->def, true))
    return false;
  uint32_t mask = pyr_def_components_read(&lc->def);
  if (!mask)
    return false;
  uint8_t remap[16] = {};
  unsigned k = 0;
  bool moved = false;
  for (unsigned c = 0; c < lc->def.num_components; c++) {
    if (!(mask & (1u << c)))
      continue;
    unsigned j = 0;
    // Whole 64-bit patterns are compared, so 0.0 and -0.0 stay apart. The constant (1, 0, 1, 2)
    // with all components read shrinks to (1, 0, 2) with remap {0, 1, 0, 2}.
    while (j < k && lc->value[j].u64 != lc->value[c].u64)
      j++;
    if (j == k)
      lc->value[k++] = lc->value[c];
    remap[c] = uint8_t(j);
    moved |= j != c;
  }
  unsigned n = round_count(k, 5);
  // Slots added by rounding are cleared so that they do not keep values of components that moved
  // down.
  for (unsigned c = k; c < n; c++)
    lc->value[c].u64 = 0;
  if (!moved && n == lc->def.num_components)
    return false;
  if (moved)
    remap_alu_uses(&lc->def, remap);
  lc->def.num_components = uint8_t(n);
  return true;
}

bool shrink_undef(pyr_undef_instr *undef)
{
  if (has_intrinsic_use(&undef->def))
    return false;
  uint32_t mask = pyr_def_components_read(&undef->def);
  if (!mask)
    return false;
  // Only the tail is cut, so readers need no remapping, and holes below the last read component
  // stay. Mask 0b0100 keeps 3 components. A zero mask has to be turned away first, since
  // __builtin_clz(0) is undefined.
  unsigned n = round_count(32 - __builtin_clz(mask), 4);
  if (n >= undef->def.num_components)
    return false;
  undef->def.num_components = uint8_t(n);
  return true;
}

bool is_shrinkable_load(pyr_intrinsic_op op)
{
  switch (op) {
  case pyr_intrinsic_load_constant:
  case pyr_intrinsic_load_global:
  case pyr_intrinsic_load_global_constant:
  case pyr_intrinsic_load_input:
  case pyr_intrinsic_load_input_vertex:
  case pyr_intrinsic_load_interpolated_input:
  case pyr_intrinsic_load_kernel_input:
  case pyr_intrinsic_load_per_primitive_input:
  case pyr_intrinsic_load_per_vertex_input:
  case pyr_intrinsic_load_push_constant:
  case pyr_intrinsic_load_push_data_intel:
  case pyr_intrinsic_load_scratch:
  case pyr_intrinsic_load_shared:
  case pyr_intrinsic_load_ssbo:
  case pyr_intrinsic_load_ssbo_intel:
  case pyr_intrinsic_load_ubo:
  case pyr_intrinsic_load_ubo_vec4:
  case pyr_intrinsic_load_uniform:
  case pyr_intrinsic_load_attr_tlo:
    return true;
  default:
    return false;
  }
}

// The plain image load of a sparse one, or the op itself.
pyr_intrinsic_op non_sparse_image_load(pyr_intrinsic_op op)
{
  switch (op) {
  case pyr_intrinsic_bindless_image_sparse_load: return pyr_intrinsic_bindless_image_load;
  case pyr_intrinsic_image_deref_sparse_load: return pyr_intrinsic_image_deref_load;
  case pyr_intrinsic_image_heap_sparse_load: return pyr_intrinsic_image_heap_load;
  case pyr_intrinsic_image_sparse_load: return pyr_intrinsic_image_load;
  default: return op;
  }
}

// A load stays one contiguous run, so the components from the first kept to the last read one
// survive, holes included. Unread loads are left alone, which also keeps zero away from the bit
// scans below.
bool shrink_load(pyr_builder *b, pyr_intrinsic_instr *intr, bool shrink_start)
{
  pyr_def *def = &intr->def;
  if (has_intrinsic_use(def))
    return false;
  uint32_t mask = pyr_def_components_read(def);
  uint32_t all = pyr_component_mask(def->num_components);
  if (!mask || mask == all)
    return false;
  bool has_component = pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_COMPONENT);
  unsigned first = 0;
  // Dropping leading components needs a place to record the later start, either a component index
  // or an offset source, and readers whose swizzles can be shifted down. Otherwise only the tail
  // is cut.
  if (shrink_start && (has_component || pyr_get_io_offset_src(intr)) && uses_are_alu(def, true))
    first = __builtin_ctz(mask);
  // Mask 0b1100 on a four-component load gives first 2 and n 2. If the start may not move, first
  // is 0, n is 4 and nothing changes.
  unsigned n = round_count(32 - __builtin_clz(mask) - first, 4);
  if (first == 0 && n >= def->num_components)
    return false;
  intr->num_components = uint8_t(n);
  def->num_components = uint8_t(n);
  if (first) {
    if (has_component) {
      pyr_intrinsic_set(intr, PYR_INTRINSIC_COMPONENT, pyr_intrinsic_get(intr, PYR_INTRINSIC_COMPONENT) + first);
    } else {
      // The offset advances by the size of the skipped components: two of 32 bits make 8 bytes.
      int bytes = int(first * def->bit_size / 8);
      b->cursor = pyr_before_instr(&intr->instr);
      pyr_add_io_offset(b, intr, bytes);
      if (pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_ALIGN_OFFSET)) {
        // The alignment has to follow the new offset and stay below the multiple: with mul 16 and
        // off 12, adding 8 gives 20, stored as 4. The test for a zero mul avoids a division by
        // zero.
        uint64_t mul = pyr_intrinsic_get(intr, PYR_INTRINSIC_ALIGN_MUL);
        uint64_t off = pyr_intrinsic_get(intr, PYR_INTRINSIC_ALIGN_OFFSET) + bytes;
        pyr_intrinsic_set(intr, PYR_INTRINSIC_ALIGN_OFFSET, mul ? off % mul : off);
      }
    }
    uint8_t remap[16] = {};
    for (unsigned c = first; c < 16; c++)
      remap[c] = uint8_t(c - first);
    remap_alu_uses(def, remap);
  }
  return true;
}

bool shrink_intrinsic(pyr_builder *b, pyr_intrinsic_instr *intr, bool shrink_start)
{
  if (is_shrinkable_load(intr->intrinsic))
    return shrink_load(b, intr, shrink_start);
  pyr_intrinsic_op plain = non_sparse_image_load(intr->intrinsic);
  // An op that maps to itself is not a sparse image load, so there is no residency code to drop.
  if (plain == intr->intrinsic)
    return false;
  // The residency code is the last component.
  unsigned last = intr->def.num_components - 1;
  // A five-component sparse load whose bit 4 is unread becomes a plain four-component load. Unread
  // colour components are kept, since only the last one is tested.
  if (pyr_def_components_read(&intr->def) & (1u << last))
    return false;
  intr->intrinsic = plain;
  intr->num_components = uint8_t(last);
  intr->def.num_components = uint8_t(last);
  return true;
}

bool shrink_tex(pyr_tex_instr *tex)
{
  unsigned last = tex->def.num_components - 1;
  if (!tex->is_sparse || (pyr_def_components_read(&tex->def) & (1u << last)))
    return false;
  // The count and the sparse flag must change together, because a sparse result includes the
  // residency component.
  tex->def.num_components = uint8_t(last);
  tex->is_sparse = false;
  return true;
}

// Whether an alu use of a phi keeps the phi's components alive: its value
// reaches something besides the phi, or it moves components around.
bool phi_use_counts(pyr_phi_instr *phi, pyr_alu_instr *user, unsigned src_index)
{
  // An alu that feeds only this phi just carries values round a loop, so its reads alone do not
  // make a component live. An if condition has no parent instruction and therefore counts as
  // another reader.
  pyr_foreach_use_including_if(use, &user->def) {
    if (pyr_src_parent_instr(use) != &phi->instr)
      return true;
  }
  const pyr_alu_src &s = user->src[src_index];
  if (pyr_op_infos[user->op].input_sizes[src_index] && !pyr_op_is_vec(user->op))
    return true;
  // Source i of a vector op fills component i, so a phi component returning to its own position
  // does not count, while phi.y placed in slot 0 does.
  if (pyr_op_is_vec(user->op))
    return s.swizzle[0] != src_index;
  return !pyr_alu_src_is_trivial_ssa(&s, user->def.num_components);
}

bool shrink_phi(pyr_builder *b, pyr_phi_instr *phi)
{
  unsigned num = phi->def.num_components;
  // The upper bound also matches the size of the kept array below.
  if (num < 2 || num > 4)
    return false;
  uint32_t mask = 0;
  pyr_foreach_use_including_if(src, &phi->def) {
    pyr_instr *user = pyr_src_parent_instr(src);
    if (!user)
      continue;
    if (user->type != pyr_instr_type_alu)
      return false;
    pyr_alu_instr *alu = pyr_instr_as_alu(user);
    unsigned index = unsigned((const pyr_alu_src *)src - alu->src);
    if (phi_use_counts(phi, alu, index))
      mask |= pyr_src_components_read(src);
  }
  uint32_t all = pyr_component_mask(num);
  mask &= all;
  // For a loop phi updated by vec4(phi.x + 1, phi.y, phi.z, phi.w), with only x read elsewhere,
  // the mask is 0b0001. The other three merely carry themselves round, so the phi becomes a
  // scalar.
  if (!mask || mask == all)
    return false;
  uint8_t remap[16] = {};
  unsigned kept[4], k = 0;
  for (unsigned c = 0; c < num; c++) {
    if (mask & (1u << c)) {
      remap[c] = uint8_t(k);
      kept[k++] = c;
    }
  }
  // Uses that did not count may still name dropped components. Their entries fall to 0, which is
  // harmless because those results only reach phi components that are dropped as well.
  remap_alu_uses(&phi->def, remap);
  phi->def.num_components = uint8_t(k);
  pyr_foreach_phi_src(ps, phi) {
    pyr_def *v = ps->src.def;
    // A source that is the phi itself already has the new width and needs no mov.
    if (v == &phi->def)
      continue;
    pyr_instr *vi = pyr_def_instr(v);
    // Phis must stay together at the top of their block, so a mov of another phi's value goes
    // after the whole group.
    b->cursor = vi->type == pyr_instr_type_phi ? pyr_after_phis(vi->block) : pyr_after_instr(vi);
    pyr_alu_src src = {};
    src.src = pyr_src_for_ssa(v);
    for (unsigned i = 0; i < k; i++)
      src.swizzle[i] = uint8_t(kept[i]);
    pyr_src_rewrite(&ps->src, pyr_mov_alu(b, src, k));
  }
  return true;
}

bool shrink_instr(pyr_builder *b, pyr_instr *instr, bool shrink_start)
{
  pyr_def *def = pyr_instr_def(instr);
  // Scalars stop here, so the handlers see at least two components; shrink_intrinsic and
  // shrink_tex rely on that when they subtract one.
  if (!def || def->num_components == 1)
    return false;
  switch (instr->type) {
  case pyr_instr_type_alu: {
    pyr_alu_instr *alu = pyr_instr_as_alu(instr);
    return pyr_op_is_vec(alu->op) ? shrink_vec(b, alu) : shrink_alu(alu);
  }
  case pyr_instr_type_load_const:
    return shrink_load_const(pyr_instr_as_load_const(instr));
  case pyr_instr_type_undef:
    return shrink_undef(pyr_instr_as_undef(instr));
  case pyr_instr_type_intrinsic:
    return shrink_intrinsic(b, pyr_instr_as_intrinsic(instr), shrink_start);
  case pyr_instr_type_tex:
    return shrink_tex(pyr_instr_as_tex(instr));
  case pyr_instr_type_phi:
    return shrink_phi(b, pyr_instr_as_phi(instr));
  default:
    return false;
  }
}

} // namespace

bool pyr_opt_shrink_vectors(pyr_shader *shader, bool shrink_start)
{
  bool any = false;
  pyr_foreach_function_impl(impl, shader) {
    pyr_builder b = pyr_builder_create(impl);
    bool progress = false;
    pyr_foreach_block_reverse(block, impl) {
      for (pyr_instr *instr = pyr_block_last_instr(block), *prev; instr; instr = prev) {
        // The predecessor is taken before the call, so instructions a handler inserts right next
        // to this one are not visited in this walk.
        prev = pyr_instr_prev(instr);
        progress |= shrink_instr(&b, instr, shrink_start);
      }
    }
    any |= pyr_progress(progress, impl, pyr_metadata_block_index | pyr_metadata_dominance |
                                            pyr_metadata_dominance_lca);
  }
  return any;
}
