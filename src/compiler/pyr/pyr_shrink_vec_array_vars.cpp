// Vector-array variable shrinking: variables that are arrays (or matrices)
// of vectors or scalars keep only the components and leading elements that
// some access needs; variables joined by copies shrink together, and every
// access is rewritten to the new types.
#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/pyr/pyr_range_analysis.h"
#include "compiler/pyr/pyr_tables.h"

namespace {

// Usage of one array level, outermost level first in shrink_var_usage::levels. It collects the
// highest indices that accesses reach, from which the level's new length is worked out.
struct shrink_level_usage {
  // Holds the declared length while accesses are gathered; shrink_vec_var_list then overwrites it
  // with the new length, which rewrite_impl tests constant indices against.
  uint32_t array_len;
  // Highest element index seen, not a count, so 0 stands both for element 0 and for no access.
  // Indices from non-constant sources are upper bounds and are kept apart, because such accesses
  // cannot later be dropped by looking at their index.
  uint32_t max_read, max_read_indirect, max_written, max_written_indirect;
  bool has_external_copy;
  // Levels paired with this one by wildcard copies. The pointers lead into other variables' levels
  // vectors, so those vectors must not be resized once filled.
  std::unordered_set<shrink_level_usage *> levels_copied;
};

// Usage of one variable. The masks have one bit per component of the leaf vector; comps_kept is
// only meaningful once shrink_vec_var_list has run.
struct shrink_var_usage {
  uint16_t all_comps, comps_read, comps_written, comps_kept;
  bool has_external_copy, has_complex_use;
  // Accessed through a deref of one component: positions must stay.
  bool component_indexed;
  // Variables on the other side of a copy. Both sides of a copy must keep the same type, so they
  // end with the same comps_kept.
  std::unordered_set<shrink_var_usage *> vars_copied;
  std::vector<shrink_level_usage> levels;
};

// State shared by the gather, shrink and rewrite steps. The usage map is filled from all scanned
// functions before any type changes, then read during the rewrite.
struct shrink_state {
  pyr_shader *shader;
  uint32_t modes;
  std::unordered_map<const pyr_variable *, shrink_var_usage> usage;
  std::unordered_set<const pyr_variable *> ineligible;
  hash_table *ub_cache;
};

// The array levels of an eligible variable's type, outermost first, and its
// leaf; false when it has none or is not arrays of vectors or scalars.
bool vec_array_levels(const glsl_type *t, std::vector<uint32_t> *lengths, const glsl_type **leaf)
{
  // Matrix columns count as one more array level. An array of 5 matrices with 4 vec3 columns gives
  // lengths {5, 4} and the leaf vec3; a plain vec4 gives no lengths and is refused.
  while (glsl_type_is_array(t) || glsl_type_is_matrix(t)) {
    lengths->push_back(glsl_type_is_array(t) ? glsl_get_length(t) : glsl_get_matrix_columns(t));
    t = glsl_get_array_element(t);
  }
  *leaf = t;
  return !lengths->empty() && glsl_type_is_vector_or_scalar(t) && !glsl_type_is_cmat(t);
}

shrink_var_usage *get_vec_var_usage(shrink_state *st, pyr_variable *var, bool create)
{
  auto it = st->usage.find(var);
  if (it != st->usage.end())
    return &it->second;
  if (!create || st->ineligible.count(var))
    return nullptr;
  std::vector<uint32_t> lengths;
  const glsl_type *leaf;
  if (var->interface_type || !vec_array_levels(var->type, &lengths, &leaf)) {
    // Remember the refusal so that later accesses to the variable skip the type walk.
    st->ineligible.insert(var);
    return nullptr;
  }
  shrink_var_usage &u = st->usage[var];
  u = {};
  // A vec3 leaf gives 0x7, a scalar 0x1.
  u.all_comps = uint16_t((1u << glsl_get_vector_elements(leaf)) - 1);
  u.levels.resize(lengths.size());
  for (unsigned i = 0; i < lengths.size(); i++)
    u.levels[i] = {lengths[i], 0, 0, 0, 0, false, {}};
  return &u;
}

// True for a step that selects inside a vector. Indexing a matrix does not count, since its parent
// is not a vector and the step yields a whole column.
bool is_component_deref(pyr_deref_instr *d)
{
  pyr_deref_instr *parent = pyr_deref_instr_parent(d);
  return (d->deref_type == pyr_deref_type_array || d->deref_type == pyr_deref_type_array_wildcard) && parent &&
         glsl_type_is_vector_or_scalar(parent->type);
}

// Null when the deref is outside the requested modes, has no known variable, or its variable is
// not eligible; callers treat null as nothing to track.
shrink_var_usage *tracked_usage(shrink_state *st, pyr_deref_instr *d)
{
  if (!d || !(d->modes & st->modes))
    return nullptr;
  pyr_variable *var = pyr_deref_instr_get_variable(d);
  return var ? get_vec_var_usage(st, var, true) : nullptr;
}

// Records one access along the deref's path. `read` and `written` are component masks, and zero
// means the access does not count in that direction, so no maximum is raised for it. `partner` is
// the other side of a copy, or null.
void mark_usage(shrink_state *st, shrink_var_usage *u, pyr_deref_instr *deref, uint32_t read, uint32_t written,
                pyr_deref_instr *partner, void *ctx)
{
  // The index picks a component by position and may not be constant, so the access counts as
  // touching every component.
  if (is_component_deref(deref)) {
    u->component_indexed = true;
    if (read)
      read = u->all_comps;
    if (written)
      written = u->all_comps;
  }
  u->comps_read |= uint16_t(read & u->all_comps);
  u->comps_written |= uint16_t(written & u->all_comps);
  // This can insert the partner into the usage map. `u` stays valid because unordered_map does not
  // move its elements when it rehashes.
  shrink_var_usage *pu = partner ? tracked_usage(st, partner) : nullptr;
  if (pu)
    u->vars_copied.insert(pu);
  else if (partner)
    u->has_external_copy = true;

  pyr_deref_path path, ppath;
  pyr_deref_path_init(&path, deref, ctx);
  if (pu)
    pyr_deref_path_init(&ppath, partner, ctx);
  // Both paths begin with the variable itself, so the array steps start at index 1. `pp` advances
  // over the whole loop, which pairs the nth wildcard of one side with the nth of the other.
  pyr_deref_instr **pp = pu ? ppath.path + 1 : nullptr;
  pyr_deref_instr **p = path.path + 1;
  for (unsigned i = 0; i < u->levels.size(); i++) {
    shrink_level_usage &lvl = u->levels[i];
    pyr_deref_instr *e = *p;
    if (e)
      p++;
    if (!e || (e->deref_type != pyr_deref_type_array && e->deref_type != pyr_deref_type_array_wildcard)) {
      // A path stopping above this level: keep the variable as it is.
      u->has_complex_use = true;
      break;
    }
    uint32_t j;
    bool indirect = false;
    if (e->deref_type == pyr_deref_type_array) {
      if (pyr_src_is_const(e->arr.index)) {
        j = uint32_t(std::min<uint64_t>(pyr_src_as_uint(e->arr.index), UINT32_MAX));
      } else {
        // The bound is asked only while it can still shorten the level:
        // one past its end already keeps it whole.
        const uint32_t last = lvl.array_len - 1;
        const bool open = !u->has_complex_use && !lvl.has_external_copy &&
                          ((written && lvl.max_written_indirect < last) || (read && lvl.max_read_indirect < last));
        j = open ? pyr_unsigned_upper_bound(st->shader, st->ub_cache, {e->arr.index.def, 0}) : 0;
        indirect = true;
      }
    } else {
      // A wildcard touches every element, so it counts as the last index. For a[*][2] = b[3][*],
      // level 0 of `a` is paired with level 1 of `b`, because one array step precedes b's
      // wildcard.
      j = lvl.array_len - 1;
      shrink_level_usage *plvl = nullptr;
      if (pu) {
        while (*pp && (*pp)->deref_type != pyr_deref_type_array_wildcard)
          pp++;
        if (*pp) {
          // The partner's level: the number of array steps above its wildcard.
          unsigned level = 0;
          for (pyr_deref_instr **q = ppath.path + 1; q != pp; q++)
            level += (*q)->deref_type != pyr_deref_type_struct;
          if (level < pu->levels.size())
            plvl = &pu->levels[level];
          pp++;
        }
      }
      if (plvl)
        lvl.levels_copied.insert(plvl);
      else
        lvl.has_external_copy = true;
    }
    if (written) {
      uint32_t &m = indirect ? lvl.max_written_indirect : lvl.max_written;
      m = std::max(m, j);
    }
    if (read) {
      uint32_t &m = indirect ? lvl.max_read_indirect : lvl.max_read;
      m = std::max(m, j);
    }
  }
  pyr_deref_path_finish(&path);
  if (pu)
    pyr_deref_path_finish(&ppath);
}

void mark_deref_used(shrink_state *st, pyr_deref_instr *deref, uint32_t read, uint32_t written,
                     pyr_deref_instr *partner, void *ctx)
{
  if (shrink_var_usage *u = tracked_usage(st, deref))
    mark_usage(st, u, deref, read, written, partner, ctx);
}

// The components of a store that only write back what a load of the same
// deref just read.
uint32_t unchanged_components(pyr_intrinsic_instr *store)
{
  pyr_instr *vi = pyr_def_instr(store->src[1].def);
  if (vi->type != pyr_instr_type_alu)
    return 0;
  pyr_alu_instr *alu = pyr_instr_as_alu(vi);
  auto is_same_load = [&](pyr_def *def) {
    pyr_instr *li = pyr_def_instr(def);
    if (li->type != pyr_instr_type_intrinsic)
      return false;
    pyr_intrinsic_instr *load = pyr_instr_as_intrinsic(li);
    return load->intrinsic == pyr_intrinsic_load_deref && load->src[0].def == store->src[0].def;
  };
  // If a store writes vec4(old.x, new, old.z, old.w), the result is 0xd, and a write mask of 0xf
  // is reduced to 0x2. A swizzled component counts only if it returns to its own position.
  uint32_t mask = 0;
  if (alu->op == pyr_op_mov) {
    if (is_same_load(alu->src[0].src.def)) {
      for (unsigned i = 0; i < alu->def.num_components; i++)
        mask |= alu->src[0].swizzle[i] == i ? 1u << i : 0u;
    }
  } else if (pyr_op_is_vec(alu->op)) {
    for (unsigned i = 0; i < alu->def.num_components; i++)
      mask |= is_same_load(alu->src[i].src.def) && alu->src[i].swizzle[0] == i ? 1u << i : 0u;
  }
  return mask;
}

// Records the accesses of one function without changing it. Types must still be the old ones here,
// since usage entries are built from them.
void gather_impl(shrink_state *st, pyr_function_impl *impl, void *ctx)
{
  pyr_foreach_block(block, impl)
  {
    pyr_foreach_instr(instr, block)
    {
      if (instr->type == pyr_instr_type_deref) {
        pyr_deref_instr *d = pyr_instr_as_deref(instr);
        // A use that the helper calls complex, atomics excepted, freezes both the components and
        // the lengths of the variable.
        if (d->deref_type == pyr_deref_type_var && (d->var->data.mode & st->modes) &&
            pyr_deref_instr_has_complex_use(d, pyr_deref_instr_has_complex_use_allow_atomics)) {
          if (shrink_var_usage *u = get_vec_var_usage(st, d->var, true))
            u->has_complex_use = true;
        }
        continue;
      }
      if (instr->type != pyr_instr_type_intrinsic)
        continue;
      pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
      switch (intr->intrinsic) {
      case pyr_intrinsic_copy_deref: {
        pyr_deref_instr *dst = pyr_src_as_deref(intr->src[0]), *src = pyr_src_as_deref(intr->src[1]);
        // The copy is marked once from each side, so the links run both ways. The 0xffff masks are
        // cut down to the components the variable has.
        mark_deref_used(st, dst, 0, 0xffff, src, ctx);
        mark_deref_used(st, src, 0xffff, 0, dst, ctx);
        break;
      }
      case pyr_intrinsic_deref_atomic:
      case pyr_intrinsic_deref_atomic_swap:
        // Counting component 0 and the element as both read and written keeps them alive, and
        // component 0 stays at position 0, so rewrite_impl needs no case for atomics.
        mark_deref_used(st, pyr_src_as_deref(intr->src[0]), 1, 1, nullptr, ctx);
        break;
      case pyr_intrinsic_load_deref: {
        // What a load reads is asked only when its variable is tracked.
        pyr_deref_instr *d = pyr_src_as_deref(intr->src[0]);
        if (shrink_var_usage *u = tracked_usage(st, d))
          mark_usage(st, u, d, pyr_def_components_read(&intr->def), 0, nullptr, ctx);
        break;
      }
      case pyr_intrinsic_store_deref: {
        pyr_deref_instr *d = pyr_src_as_deref(intr->src[0]);
        if (shrink_var_usage *u = tracked_usage(st, d)) {
          const uint32_t mask = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_WRITE_MASK)) & ~unchanged_components(intr);
          mark_usage(st, u, d, 0, mask, nullptr, ctx);
        }
        break;
      }
      default:
        break;
      }
    }
  }
}

// The kept components and elements of an old initializer at the new type.
pyr_constant *shrink_constant(pyr_shader *shader, const pyr_constant *c, const glsl_type *old_type,
                              const glsl_type *new_type, uint16_t kept)
{
  pyr_constant *r = static_cast<pyr_constant *>(rzalloc_size(shader, sizeof(pyr_constant)));
  if (glsl_type_is_vector_or_scalar(new_type) && glsl_type_is_vector_or_scalar(old_type)) {
    unsigned j = 0;
    for (unsigned i = 0; i < 16; i++) {
      if (kept & (1u << i))
        r->values[j++] = c->values[i];
    }
    r->is_null_constant = c->is_null_constant;
    return r;
  }
  // The count comes from the new type, so trailing elements fall away. A matrix level may have
  // become an array, hence the two ways to ask for it.
  const unsigned n = glsl_type_is_array(new_type) ? glsl_get_length(new_type) : glsl_get_matrix_columns(new_type);
  r->num_elements = n;
  r->elements = static_cast<pyr_constant **>(rzalloc_array_size(r, sizeof(pyr_constant *), n));
  r->is_null_constant = c->is_null_constant;
  // Stands in for elements the old initializer does not list. Having no elements itself, it also
  // yields zeros for every level below.
  static const pyr_constant zero = {{}, true, 0, nullptr};
  for (unsigned i = 0; i < n; i++) {
    const pyr_constant *e = i < c->num_elements && c->elements && c->elements[i] ? c->elements[i] : &zero;
    r->elements[i] =
        shrink_constant(shader, e, glsl_get_array_element(old_type), glsl_get_array_element(new_type), kept);
  }
  return r;
}

// Works out the new shape of each tracked variable in the list, spreads it over the copy links,
// then changes the variables. Returns whether any was removed or retyped; the accesses are stale
// until rewrite_impl has run.
bool shrink_vec_var_list(shrink_state *st, pyr_list *vars, uint32_t modes)
{
  std::vector<std::pair<pyr_variable *, shrink_var_usage *>> list;
  pyr_foreach_variable(var, vars)
  {
    if (!(var->data.mode & modes))
      continue;
    auto it = st->usage.find(var);
    if (it != st->usage.end())
      list.push_back({var, &it->second});
  }
  if (list.empty())
    return false;
  for (auto &[var, u] : list) {
    // An initializer counts as a write of everything, so only reads matter then. With reads 0b0011
    // and writes 0b0110, the variable keeps 0b0011 if initialized and 0b0010 if not.
    const bool init = var->constant_initializer != nullptr;
    if (u->has_external_copy || u->has_complex_use || u->component_indexed)
      u->comps_kept = u->all_comps;
    else
      u->comps_kept = init ? u->comps_read : uint16_t(u->comps_read & u->comps_written);
    for (shrink_level_usage &l : u->levels) {
      if (l.has_external_copy || u->has_complex_use)
        continue;
      // Without an initializer, elements past the last write hold nothing defined: reads up to 7
      // and constant writes up to 3 give 3, so length 4. The bound of non-constant writes is
      // always kept, because those stores remain in the code.
      const uint32_t used =
          init ? std::max({l.max_read, l.max_read_indirect, l.max_written_indirect})
               : std::max(std::min(std::max(l.max_read, l.max_read_indirect), l.max_written), l.max_written_indirect);
      // The cap handles constant indices past the end: index 9 in a level of 4 still gives length
      // 4.
      l.array_len = std::min(used, l.array_len - 1) + 1;
    }
  }
  // Repeat until nothing changes, since a link can pass on what another link just added. Masks and
  // lengths only grow here and are bounded, so the loop ends. Masks 0b001 and 0b100 joined by a
  // copy both become 0b101.
  for (bool changed = true; changed;) {
    changed = false;
    for (auto &[var, u] : list) {
      for (shrink_var_usage *o : u->vars_copied) {
        const uint16_t both = u->comps_kept | o->comps_kept;
        changed |= both != u->comps_kept || both != o->comps_kept;
        u->comps_kept = o->comps_kept = both;
      }
      for (shrink_level_usage &l : u->levels) {
        for (shrink_level_usage *o : l.levels_copied) {
          const uint32_t len = std::max(l.array_len, o->array_len);
          changed |= len != l.array_len || len != o->array_len;
          l.array_len = o->array_len = len;
        }
      }
    }
  }
  bool progress = false;
  for (auto &[var, u] : list) {
    std::vector<uint32_t> lengths;
    const glsl_type *leaf;
    vec_array_levels(var->type, &lengths, &leaf);
    bool shorter = false;
    for (unsigned i = 0; i < lengths.size(); i++) {
      if (u->levels[i].array_len == 0)
        u->comps_kept = 0;
      shorter |= u->levels[i].array_len < lengths[i];
    }
    // Nothing is both written and read. The usage entry stays in the map with an empty mask, which
    // tells rewrite_impl to drop the accesses that are left.
    if (!u->comps_kept) {
      pyr_node_remove(&var->node);
      progress = true;
      continue;
    }
    if (u->comps_kept == u->all_comps && !shorter) {
      st->usage.erase(var);
      continue;
    }
    const unsigned kept = unsigned(__builtin_popcount(u->comps_kept));
    const glsl_type *t = glsl_vector_type(glsl_get_base_type(leaf), kept);
    const glsl_type *bare = glsl_without_array(var->type);
    // Build the type from the innermost level outwards.
    for (unsigned i = unsigned(lengths.size()); i-- > 0;) {
      const bool inner = i + 1 == lengths.size();
      // A matrix needs at least two rows and two columns. Four vec4 columns cut to 3 components
      // and 2 columns stay a matrix; cut to 1 component they become an array of scalars.
      if (inner && glsl_type_is_matrix(bare) && kept >= 2 && u->levels[i].array_len > 1)
        t = glsl_simple_explicit_type(glsl_get_base_type(leaf), kept, u->levels[i].array_len, 0, false, 0);
      else
        t = glsl_array_type(t, u->levels[i].array_len, 0);
    }
    // Must come before the type is replaced, as the old type is needed to walk the old
    // initializer.
    if (var->constant_initializer)
      var->constant_initializer = shrink_constant(st->shader, var->constant_initializer, var->type, t, u->comps_kept);
    var->type = t;
    progress = true;
  }
  return progress;
}

// Whether a constant index of the deref's chain lies beyond its level's new
// length.
bool index_out_of_bounds(pyr_deref_instr *d, shrink_var_usage *u, void *ctx)
{
  pyr_deref_path path;
  pyr_deref_path_init(&path, d, ctx);
  bool out = false;
  // Stops at the last array level, so an index into the vector itself is not tested. Non-constant
  // indices and wildcards never count as out of bounds.
  for (unsigned i = 0; i < u->levels.size() && path.path[i + 1]; i++) {
    pyr_deref_instr *e = path.path[i + 1];
    if (e->deref_type == pyr_deref_type_array && pyr_src_is_const(e->arr.index) &&
        pyr_src_as_uint(e->arr.index) >= u->levels[i].array_len)
      out = true;
  }
  pyr_deref_path_finish(&path);
  return out;
}

// Brings one function in line with the new variable types: derefs are retyped, accesses to dropped
// data are removed, and loads and stores are narrowed to the kept components.
bool rewrite_impl(shrink_state *st, pyr_function_impl *impl, void *ctx)
{
  // Looks up without creating. A fresh entry would have an empty comps_kept, and the variable's
  // accesses would be removed as dead; a variable without an entry is left alone.
  auto usage_of = [&](pyr_deref_instr *d) -> shrink_var_usage * {
    if (!d || !(d->modes & st->modes))
      return nullptr;
    pyr_variable *var = pyr_deref_instr_get_variable(d);
    auto it = var ? st->usage.find(var) : st->usage.end();
    return it == st->usage.end() ? nullptr : &it->second;
  };
  auto gone = [&](pyr_deref_instr *d, shrink_var_usage *u) { return !u->comps_kept || index_out_of_bounds(d, u, ctx); };
  pyr_builder b = pyr_builder_create(impl);
  pyr_foreach_block(block, impl)
  {
    pyr_foreach_instr_safe(instr, block)
    {
      if (instr->type == pyr_instr_type_deref) {
        pyr_deref_instr *d = pyr_instr_as_deref(instr);
        if (!(d->modes & st->modes) || pyr_deref_instr_remove_if_unused(d))
          continue;
        // The new type flows down from the variable through each array step, which relies on the
        // parent deref having been visited first.
        if (d->deref_type == pyr_deref_type_var)
          d->type = d->var->type;
        else if (d->deref_type == pyr_deref_type_array || d->deref_type == pyr_deref_type_array_wildcard)
          d->type = glsl_get_array_element(pyr_deref_instr_parent(d)->type);
        continue;
      }
      if (instr->type != pyr_instr_type_intrinsic)
        continue;
      pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
      if (intr->intrinsic == pyr_intrinsic_copy_deref) {
        pyr_deref_instr *dst = pyr_src_as_deref(intr->src[0]), *src = pyr_src_as_deref(intr->src[1]);
        shrink_var_usage *du = usage_of(dst), *su = usage_of(src);
        // If either side is gone, the copy moves undefined data or writes what nobody reads.
        // Copies that stay need no edit, because linked variables agree on components and wildcard
        // lengths.
        if ((du && gone(dst, du)) || (su && gone(src, su))) {
          pyr_instr_remove_v(instr);
          pyr_deref_instr_remove_if_unused(dst);
          pyr_deref_instr_remove_if_unused(src);
        }
        continue;
      }
      if (intr->intrinsic != pyr_intrinsic_load_deref && intr->intrinsic != pyr_intrinsic_store_deref)
        continue;
      pyr_deref_instr *d = pyr_src_as_deref(intr->src[0]);
      shrink_var_usage *u = usage_of(d);
      if (!u)
        continue;
      const bool is_load = intr->intrinsic == pyr_intrinsic_load_deref;
      if (gone(d, u)) {
        if (is_load) {
          // At the top of the function the undefined value dominates every use of the load it
          // replaces.
          b.cursor = pyr_before_cf_list(&impl->body);
          pyr_def_rewrite_uses(&intr->def, pyr_undef(&b, intr->def.num_components, intr->def.bit_size));
        }
        pyr_instr_remove_v(instr);
        pyr_deref_instr_remove_if_unused(d);
        continue;
      }
      // When only lengths changed, retyping the derefs was enough.
      if (u->comps_kept == u->all_comps || is_component_deref(d))
        continue;
      const unsigned kept = unsigned(__builtin_popcount(u->comps_kept));
      if (is_load) {
        // Taken before the load is narrowed, since users still expect a vector of the old width.
        const unsigned old_n = intr->def.num_components;
        intr->num_components = uint8_t(kept);
        intr->def.num_components = uint8_t(kept);
        b.cursor = pyr_after_instr(instr);
        pyr_scalar comps[16];
        pyr_def *undef = nullptr;
        // Rebuild the old layout: with 0b1010 kept, a vec4 load becomes a vec2 load and users see
        // (undef, r.x, undef, r.y).
        for (unsigned i = 0, j = 0; i < old_n; i++) {
          if (u->comps_kept & (1u << i)) {
            comps[i] = {&intr->def, j++};
          } else {
            if (!undef)
              undef = pyr_undef(&b, 1, intr->def.bit_size);
            comps[i] = {undef, 0};
          }
        }
        pyr_def *vec = pyr_vec_scalars(&b, comps, old_n);
        // Only uses after the new vector are redirected; otherwise the vector would become its own
        // source.
        pyr_def_rewrite_uses_after_instr(&intr->def, vec, pyr_def_instr(vec));
      } else {
        const uint32_t mask = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_WRITE_MASK));
        unsigned swiz[16], n = 0;
        uint32_t new_mask = 0;
        // Pack value and write mask alike: with 0b1010 kept and write mask 0b1100, the swizzle is
        // {1, 3} and the new mask 0b10.
        for (unsigned i = 0; i < 16; i++) {
          if (u->comps_kept & (1u << i)) {
            if (mask & (1u << i))
              new_mask |= 1u << n;
            swiz[n++] = i;
          }
        }
        // The store wrote only dropped components.
        if (!new_mask) {
          pyr_instr_remove_v(instr);
          pyr_deref_instr_remove_if_unused(d);
          continue;
        }
        b.cursor = pyr_before_instr(instr);
        pyr_def *value = intr->src[1].def;
        pyr_src_rewrite(&intr->src[1], pyr_swizzle(&b, value, swiz, n));
        pyr_intrinsic_set(intr, PYR_INTRINSIC_WRITE_MASK, new_mask);
        intr->num_components = uint8_t(n);
      }
    }
  }
  return true;
}

} // namespace

// Gathers from all functions first, because a global's usage is complete only then, and shrinks
// and rewrites afterwards. Usage is judged solely by accesses inside this shader, so `modes` must
// not name variables that something outside it reads or writes.
bool pyr_shrink_vec_array_vars(pyr_shader *shader, uint32_t modes)
{
  const uint32_t global_modes = modes & ~uint32_t(pyr_var_function_temp);
  bool has_globals = false;
  pyr_foreach_shader_variable(var, shader) has_globals |= (var->data.mode & global_modes) != 0;
  shrink_state st;
  st.shader = shader;
  st.modes = modes;
  st.ub_cache = _zuna_pointer_hash_table_create(nullptr);
  void *ctx = ralloc_context(nullptr);
  bool scanned = false;
  pyr_foreach_function_impl(impl, shader)
  {
    // Skip a function that can hold no tracked variable: no globals of the wanted modes, and no
    // locals to shrink.
    if (!has_globals && !((modes & pyr_var_function_temp) && !pyr_list_is_empty(&impl->locals)))
      continue;
    // Cached bounds serve the queries of one function only.
    _zuna_hash_table_clear(st.ub_cache, nullptr);
    gather_impl(&st, impl, ctx);
    scanned = true;
  }
  _zuna_hash_table_destroy(st.ub_cache, nullptr);
  if (!scanned) {
    ralloc_free(ctx);
    pyr_shader_preserve_all_metadata(shader);
    return false;
  }
  const bool globals_changed = global_modes && shrink_vec_var_list(&st, &shader->variables, global_modes);
  bool progress = globals_changed;
  pyr_foreach_function_impl(impl, shader)
  {
    bool locals_changed = false;
    if (modes & pyr_var_function_temp)
      locals_changed = shrink_vec_var_list(&st, &impl->locals, pyr_var_function_temp);
    progress |= locals_changed;
    // A changed global can be used in any function, so it makes each one be rewritten; changed
    // locals concern only their own function.
    pyr_progress((globals_changed || locals_changed) && rewrite_impl(&st, impl, ctx), impl, 0x83);
  }
  ralloc_free(ctx);
  return progress;
}
