// Function-temporary variables to SSA values. Each variable gets a tree of
// deref nodes mirroring how the shader addresses it; leaves reached only
// through struct members and constant in-range indices, and not aliased by
// a dynamic index of the same level, are promoted: their stores define the
// leaf's value in their block and their loads read the value the phi
// builder finds reaching them. Component accesses into a vector promote as
// inserts into and extracts from the whole vector value.
#include <vector>

#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_ssa_lowering.h"

namespace {

// A position in a variable's access tree: the root stands for the whole variable, and a child for
// one further deref step. Nodes are made on demand, so a null child slot means no access walked so
// far went through that step. The child slots trail the struct, so a node must be allocated with
// room for them.
struct deref_node {
  deref_node *parent;
  const glsl_type *type;
  bool promote;
  bool on_direct_list;
  // Filled when the node joins the direct list, from the first deref that reached it. It may
  // therefore end in a component step below a vector node.
  pyr_deref_path path;
  pyr_list_node direct_link;
  // Both stay null until the first instruction is added, so readers test them before iterating.
  set *stores, *copies;
  // Set for vector and scalar nodes that stay on the direct list; renaming skips nodes where it is
  // null.
  pyr_phi_builder_value *phi_value;
  // True while the steps from the root are struct members or constant indices. An indirect or
  // wildcard step clears it for that node and everything below.
  bool fully_direct;
  bool complex_use; // root nodes only
  deref_node *wildcard_child;
  deref_node *indirect_child;
  unsigned num_children;
  deref_node *children[];
};

struct vars_to_ssa_state {
  pyr_shader *shader;
  void *ctx;
  pyr_function_impl *impl;
  hash_table *var_nodes;
  pyr_list direct;
  // Set during the first walk only. Later lookups must not append to the direct list, because
  // promotion has already been decided from it.
  bool collect_direct;
  pyr_phi_builder *pb;
  bool copies_lowered;
};

// Returned for an array element whose constant index is past the end.
deref_node *const out_of_range = (deref_node *)~uintptr_t(0);

// Filters both special results of a lookup: null for a chain that cannot be followed to a
// variable, and the out-of-range marker, which must not be dereferenced.
bool is_real(const deref_node *n) { return n && n != out_of_range; }

deref_node *from_direct_link(pyr_list_node *l)
{
  return (deref_node *)((char *)l - offsetof(deref_node, direct_link));
}

// The zeroed allocation is what makes the child slots, sets and flags start out empty. A vector or
// scalar gets no child slots, since its components share its node.
deref_node *deref_node_create(deref_node *parent, const glsl_type *type, bool fully_direct, void *ctx)
{
  unsigned n = glsl_type_is_vector_or_scalar(type) ? 0 : glsl_get_length(type);
  deref_node *node = (deref_node *)rzalloc_size(ctx, sizeof(deref_node) + n * sizeof(deref_node *));
  node->parent = parent;
  node->type = type;
  node->fully_direct = fully_direct;
  node->num_children = n;
  return node;
}

// Any mode bit besides function_temp excludes the deref, so a pointer that might also refer to
// other memory is left alone.
bool takes_part(const pyr_deref_instr *deref)
{
  return !(deref->modes & ~uint32_t(pyr_var_function_temp)) && !glsl_type_is_cmat(deref->type);
}

deref_node *root_node(pyr_variable *var, vars_to_ssa_state *s)
{
  hash_table_entry *e = _zuna_hash_table_search(s->var_nodes, var);
  if (e)
    return (deref_node *)e->data;
  deref_node *node = deref_node_create(nullptr, var->type, true, s->ctx);
  _zuna_hash_table_insert(s->var_nodes, var, node);
  return node;
}

deref_node *child(deref_node *parent, deref_node **slot, const glsl_type *type, bool fully_direct,
                  vars_to_ssa_state *s)
{
  if (!*slot)
    *slot = deref_node_create(parent, type, fully_direct, s->ctx);
  return *slot;
}

// Recurses up to the variable first, then takes one step down the tree per return. For v[2].b that
// means the root, its children[2], then the member slot of b. A null or out-of-range result for a
// parent is passed on unchanged, so one bad step decides the whole chain.
deref_node *get_deref_node_recur(pyr_deref_instr *deref, vars_to_ssa_state *s)
{
  if (deref->deref_type == pyr_deref_type_cast)
    return nullptr;
  if (deref->deref_type == pyr_deref_type_var)
    return root_node(deref->var, s);
  pyr_deref_instr *pd = pyr_deref_instr_parent(deref);
  if (!pd)
    return nullptr;
  deref_node *parent = get_deref_node_recur(pd, s);
  if (!is_real(parent))
    return parent;

  switch (deref->deref_type) {
  case pyr_deref_type_array: {
    // A step into a vector stays on the vector's node, so whole-vector and component accesses work
    // on the same SSA value.
    if (glsl_type_is_vector_or_scalar(parent->type))
      return parent;
    // The dynamic indices of one level share a single node, whatever their index values; its
    // presence is what blocks promotion of the sibling elements.
    if (!pyr_src_is_const(deref->arr.index))
      return child(parent, &parent->indirect_child, deref->type, false, s);
    uint64_t index = pyr_src_as_uint(deref->arr.index);
    // The index is compared at 64 bits, before any narrowing, so a huge constant cannot wrap into
    // range. Index 5 into an array of 4 gives the marker.
    if (index >= glsl_get_length(parent->type) || index >= parent->num_children)
      return out_of_range;
    return child(parent, &parent->children[index], deref->type, parent->fully_direct, s);
  }
  case pyr_deref_type_array_wildcard:
    return child(parent, &parent->wildcard_child, deref->type, false, s);
  case pyr_deref_type_struct:
    if (deref->strct.index >= parent->num_children)
      return nullptr;
    return child(parent, &parent->children[deref->strct.index], deref->type, parent->fully_direct, s);
  default:
    return nullptr;
  }
}

// Lookup that also queues a fully direct node the first time it is seen. Aggregates named by
// copies can be queued as well as leaves, so users of the list check the type.
deref_node *get_deref_node(pyr_deref_instr *deref, vars_to_ssa_state *s)
{
  deref_node *node = get_deref_node_recur(deref, s);
  if (is_real(node) && node->fully_direct && s->collect_direct && !node->on_direct_list) {
    pyr_deref_path_init(&node->path, deref, s->ctx);
    node->on_direct_list = true;
    pyr_list_push_tail(&s->direct, &node->direct_link);
  }
  return node;
}

deref_node *node_root(deref_node *n)
{
  while (n->parent)
    n = n->parent;
  return n;
}

void add_to_set(set **slot, pyr_instr *instr, void *ctx)
{
  if (!*slot)
    *slot = _zuna_pointer_set_create(ctx);
  _zuna_set_add(*slot, instr);
}

bool has_wildcard(pyr_deref_instr *d)
{
  for (; d; d = pyr_deref_instr_parent(d))
    if (d->deref_type == pyr_deref_type_array_wildcard)
      return true;
  return false;
}

pyr_deref_instr *src_deref(pyr_intrinsic_instr *intr, unsigned i) { return pyr_src_as_deref(intr->src[i]); }

// Builds the trees and records stores and copies on their nodes, deleting out-of-range accesses on
// the way. It runs again after copies are lowered, to pick up the new stores; adding an
// instruction already in a set changes nothing.
bool register_variable_uses(vars_to_ssa_state *s)
{
  bool progress = false;
  pyr_foreach_block(block, s->impl) {
    pyr_foreach_instr_safe(instr, block) {
      if (instr->type == pyr_instr_type_deref) {
        pyr_deref_instr *d = pyr_instr_as_deref(instr);
        // The mark goes on the root because such a use concerns the whole variable: no leaf of it
        // is promoted afterwards.
        if (d->deref_type == pyr_deref_type_var && pyr_deref_instr_has_complex_use(d, 0))
          root_node(d->var, s)->complex_use = true;
        continue;
      }
      if (instr->type != pyr_instr_type_intrinsic)
        continue;
      pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
      switch (intr->intrinsic) {
      case pyr_intrinsic_copy_deref:
        for (unsigned i = 0; i < 2; i++) {
          pyr_deref_instr *d = src_deref(intr, i);
          if (!d || !takes_part(d))
            continue;
          deref_node *node = get_deref_node(d, s);
          if (!is_real(node))
            continue;
          // A copy of a whole aggregate is not split here; the variable
          // stays in memory rather than lose the copy's writes.
          if (!glsl_type_is_vector_or_scalar(node->type) && !has_wildcard(d))
            node_root(node)->complex_use = true;
          // The copy is recorded on the node of each end that takes part, so lowering it from one
          // end has to take it out of the other's set.
          add_to_set(&node->copies, instr, s->ctx);
        }
        break;
      case pyr_intrinsic_store_deref: {
        pyr_deref_instr *d = src_deref(intr, 0);
        if (!d || !takes_part(d))
          break;
        deref_node *node = get_deref_node(d, s);
        if (node == out_of_range) {
          // A write past the end of the array reaches no element, so it can be dropped.
          pyr_instr_remove_v(instr);
          progress = true;
        } else if (node) {
          add_to_set(&node->stores, instr, s->ctx);
        }
        break;
      }
      case pyr_intrinsic_load_deref: {
        pyr_deref_instr *d = src_deref(intr, 0);
        if (!d || !takes_part(d))
          break;
        deref_node *node = get_deref_node(d, s);
        if (node == out_of_range) {
          // A read past the end yields an undefined value of the load's own size. The uses must
          // move to it before the load is removed.
          pyr_undef_instr *u = pyr_undef_instr_create(s->shader, intr->num_components, intr->def.bit_size);
          pyr_instr_insert(pyr_before_instr(instr), &u->instr);
          pyr_def_rewrite_uses(&intr->def, &u->def);
          pyr_instr_remove_v(instr);
          progress = true;
        }
        break;
      }
      default:
        break;
      }
    }
  }
  return progress;
}

// Whether another access may reach the leaf the remaining path leads to.
bool path_may_be_aliased_node(deref_node *node, pyr_deref_instr **path)
{
  for (; *path; path++) {
    // The recorded path can go on with a component step; nothing below a vector has its own node,
    // so the walk ends here.
    if (glsl_type_is_vector_or_scalar(node->type))
      return false;
    pyr_deref_instr *step = *path;
    if (step->deref_type == pyr_deref_type_struct) {
      node = step->strct.index < node->num_children ? node->children[step->strct.index] : nullptr;
      if (!node)
        return false;
      continue;
    }
    if (step->deref_type != pyr_deref_type_array || !pyr_src_is_const(step->arr.index))
      return true;
    // With both a[1] and a[i] in use, the node of a has an indirect child, and a[1] must stay in
    // memory because i may be 1.
    if (node->indirect_child)
      return true;
    uint64_t index = pyr_src_as_uint(step->arr.index);
    // The exact element and the wildcard element are both searched further down: a copy through
    // a[*][i] can touch a[2][0] even when a[2] itself has no dynamic index below it.
    if (index < node->num_children && node->children[index] &&
        path_may_be_aliased_node(node->children[index], path + 1))
      return true;
    return node->wildcard_child && path_may_be_aliased_node(node->wildcard_child, path + 1);
  }
  return false;
}

// Replaces the copies recorded on this node by loads and stores, so that renaming can treat them
// like other accesses.
void lower_copies_to_load_store(deref_node *node, vars_to_ssa_state *s)
{
  if (!node->copies)
    return;
  pyr_builder b = pyr_builder_create(s->impl);
  set_foreach(node->copies, entry) {
    pyr_intrinsic_instr *copy = (pyr_intrinsic_instr *)entry->key;
    pyr_lower_deref_copy_instr(&b, copy);
    for (unsigned i = 0; i < 2; i++) {
      pyr_deref_instr *d = src_deref(copy, i);
      if (!d || !takes_part(d))
        continue;
      deref_node *other = get_deref_node(d, s);
      // The other end's set must forget the copy, or a later visit would lower an instruction that
      // is already gone. This node's own set is being iterated, so it is left untouched and
      // dropped as a whole afterwards.
      if (is_real(other) && other != node && other->copies)
        _zuna_set_remove_key(other->copies, copy);
    }
    pyr_instr_remove_v(&copy->instr);
    s->copies_lowered = true;
  }
  node->copies = nullptr;
}

// Visits every leaf a direct path may share copies with: at each constant
// index both that element and the wildcard element.
void foreach_deref_node_worker(deref_node *node, pyr_deref_instr **path, vars_to_ssa_state *s)
{
  while (!glsl_type_is_vector_or_scalar(node->type)) {
    pyr_deref_instr *step = *path;
    // The path stopped at an aggregate, so there is no leaf here to lower copies for.
    if (!step)
      return;
    deref_node *next;
    if (step->deref_type == pyr_deref_type_struct) {
      next = step->strct.index < node->num_children ? node->children[step->strct.index] : nullptr;
    } else {
      // Reading the index as a constant relies on the caller passing only fully direct paths. For
      // a[3], the copies on children[3] are handled by the recursion and those on a[*] by the rest
      // of the loop.
      uint64_t index = pyr_src_as_uint(step->arr.index);
      if (index < node->num_children && node->children[index])
        foreach_deref_node_worker(node->children[index], path + 1, s);
      next = node->wildcard_child;
    }
    if (!next)
      return;
    node = next;
    path++;
  }
  lower_copies_to_load_store(node, s);
}

unsigned lower_vars_to_ssa_leaf_bit_size(const glsl_type *t)
{
  // Booleans are given 1-bit SSA values here, whatever size their type reports.
  return glsl_type_is_boolean(t) ? 1 : glsl_get_bit_size(t);
}

void name_value(vars_to_ssa_state *s, pyr_def *def, const pyr_variable *var)
{
  if (!s->shader->has_debug_info || !var->name)
    return;
  // The name is allocated on the shader because it must outlive the pass's own context.
  if (pyr_instr_debug_info *di = pyr_instr_get_debug_info(pyr_def_instr(def)))
    di->variable_name = ralloc_strdup(s->shader, var->name);
}

// An array step into a vector: the access is to one component.
bool is_component_access(pyr_deref_instr *d)
{
  if (d->deref_type != pyr_deref_type_array)
    return false;
  pyr_deref_instr *p = pyr_deref_instr_parent(d);
  return p && glsl_type_is_vector_or_scalar(p->type);
}

// The chain must lead to a variable without a cast. Callers ensure this by first finding a real
// node for the deref.
pyr_variable *deref_var(pyr_deref_instr *d)
{
  while (d->deref_type != pyr_deref_type_var)
    d = pyr_deref_instr_parent(d);
  return d->var;
}

// Builds the constant vector 0, 1, ... n - 1, which a dynamic index is compared against; n may be
// at most 16.
pyr_def *ivec_iota(pyr_builder *b, unsigned n, unsigned bit_size)
{
  pyr_const_value v[16];
  for (unsigned i = 0; i < n; i++)
    v[i] = pyr_const_value_for_uint(i, bit_size);
  return pyr_build_imm(b, n, bit_size, v);
}

// Works out the leaf's complete new value and makes it the block's current definition, so later
// loads in the block read it. Partial writes are merged with the value reaching the store.
void rename_store(vars_to_ssa_state *s, pyr_intrinsic_instr *store, pyr_deref_instr *d, deref_node *node)
{
  pyr_builder b = pyr_builder_at(pyr_before_instr(&store->instr));
  pyr_block *block = store->instr.block;
  pyr_variable *var = deref_var(d);
  pyr_def *value = store->src[1].def;
  pyr_def *result;
  if (is_component_access(d)) {
    pyr_def *old = pyr_phi_builder_value_get_block_def(node->phi_value, block);
    unsigned n = old->num_components;
    name_value(s, old, var);
    if (pyr_src_is_const(d->arr.index)) {
      uint64_t index = pyr_src_as_uint(d->arr.index);
      if (index < n) {
        pyr_def *comps[16];
        // Writing s to component 1 of a vec4 gives (old.x, s, old.z, old.w).
        for (unsigned c = 0; c < n; c++)
          comps[c] = c == index ? pyr_channel(&b, value, 0) : pyr_channel(&b, old, c);
        result = pyr_vec(&b, comps, n);
      } else {
        result = old;
      }
    } else {
      pyr_def *index = d->arr.index.def;
      // Index 2 on a vec4 compares as (false, false, true, false), so only z takes the stored
      // value. An index past the end matches no component and leaves the old vector.
      result = pyr_bcsel(&b, pyr_ieq(&b, index, ivec_iota(&b, n, index->bit_size)),
                         pyr_channel(&b, value, 0), old);
    }
  } else {
    unsigned n = store->num_components;
    // Mask bits beyond the stored components are ignored. With mask 0x5 on a vec4, x and z come
    // from the new value and y and w from the old one.
    uint32_t mask = uint32_t(pyr_intrinsic_get(store, PYR_INTRINSIC_WRITE_MASK)) & pyr_component_mask(n);
    if (mask == pyr_component_mask(n)) {
      result = value->num_components == n ? value : pyr_trim_vector(&b, value, n);
    } else {
      pyr_def *old = pyr_phi_builder_value_get_block_def(node->phi_value, block);
      name_value(s, old, var);
      pyr_def *comps[16];
      for (unsigned c = 0; c < n; c++)
        comps[c] = pyr_channel(&b, (mask >> c) & 1 ? value : old, c);
      result = pyr_vec(&b, comps, n);
    }
  }
  name_value(s, result, var);
  // The old value has to be fetched before this call, which replaces it as the block's definition.
  pyr_phi_builder_value_set_block_def(node->phi_value, block, result);
  pyr_instr_remove_v(&store->instr);
}

void rename_load(vars_to_ssa_state *s, pyr_intrinsic_instr *load, pyr_deref_instr *d, deref_node *node)
{
  pyr_builder b = pyr_builder_at(pyr_before_instr(&load->instr));
  pyr_variable *var = deref_var(d);
  pyr_def *reaching = pyr_phi_builder_value_get_block_def(node->phi_value, load->instr.block);
  name_value(s, reaching, var);
  pyr_def *value = pyr_mov(&b, reaching);
  name_value(s, value, var);
  if (is_component_access(d)) {
    unsigned n = value->num_components;
    if (pyr_src_is_const(d->arr.index)) {
      uint64_t index = pyr_src_as_uint(d->arr.index);
      // A constant component past the end reads as undefined; a single-component value at index 0
      // is used directly, without an extract.
      if (index >= n)
        value = pyr_undef(&b, 1, value->bit_size);
      else if (n != 1 || index != 0)
        value = pyr_channel(&b, value, unsigned(index));
    } else {
      pyr_def *comps[16];
      for (unsigned c = 0; c < n; c++)
        comps[c] = pyr_channel(&b, value, c);
      // A dynamic component read splits the vector into scalars and selects among them by the
      // index.
      value = _pyr_select_from_array_helper(&b, comps, d->arr.index.def, 0, n);
    }
    name_value(s, value, var);
  }
  pyr_def_rewrite_uses(&load->def, value);
  pyr_instr_remove_v(&load->instr);
}

// Instructions are rewritten in block order, because a load takes whatever definition the stores
// before it have left in its block.
void rename_variables(vars_to_ssa_state *s)
{
  pyr_foreach_block(block, s->impl) {
    pyr_foreach_instr_safe(instr, block) {
      pyr_intrinsic_instr *intr = pyr_instr_as_deref_access(instr);
      if (!intr)
        continue;
      pyr_deref_instr *d = src_deref(intr, 0);
      if (!d || !takes_part(d))
        continue;
      deref_node *node = get_deref_node_recur(d, s);
      // Skips accesses whose node was rejected, and aggregates, which have no phi value.
      if (!is_real(node) || !node->promote || !node->phi_value)
        continue;
      if (intr->intrinsic == pyr_intrinsic_store_deref)
        rename_store(s, intr, d, node);
      else
        rename_load(s, intr, d, node);
    }
  }
}

bool lower_vars_to_ssa_impl(pyr_function_impl *impl)
{
  // Only function temporaries take part: without any, the walk finds nothing.
  if (pyr_list_is_empty(&impl->locals)) {
    // The longer route below also validates the block indices before it can give up, so both
    // unsuccessful exits leave them valid.
    pyr_metadata_require(impl, pyr_metadata_block_index);
    pyr_progress(false, impl, 0);
    return false;
  }
  vars_to_ssa_state st = {};
  vars_to_ssa_state *s = &st;
  s->shader = pyr_impl_shader(impl);
  s->ctx = ralloc_context(s->shader);
  s->impl = impl;
  s->var_nodes = _zuna_pointer_hash_table_create(s->ctx);
  pyr_list_init(&s->direct);
  s->collect_direct = true;

  bool progress = register_variable_uses(s);
  pyr_metadata_require(impl, pyr_metadata_block_index);
  s->collect_direct = false;

  for (pyr_list_node *l = pyr_list_first(&s->direct), *next; l; l = next) {
    // The successor is fetched first because a rejected node is unlinked during the iteration.
    next = pyr_node_next(l);
    deref_node *node = from_direct_link(l);
    deref_node *root = node_root(node);
    // Starts at path[1] because path[0] is the variable itself, which the root already represents.
    if (root->complex_use || path_may_be_aliased_node(root, &node->path.path[1])) {
      pyr_node_remove(l);
      continue;
    }
    node->promote = true;
    progress = true;
    foreach_deref_node_worker(root, &node->path.path[1], s);
  }

  if (!progress) {
    pyr_progress(false, impl, 0);
    ralloc_free(s->ctx);
    return false;
  }

  pyr_metadata_require(impl, pyr_metadata_dominance);
  // The store sets lack only the stores that lowered copies left.
  if (s->copies_lowered)
    register_variable_uses(s);
  s->pb = pyr_phi_builder_create(impl);

  std::vector<uint32_t> store_blocks(pyr_block_set_words(impl->num_blocks));
  for (pyr_list_node *l = pyr_list_first(&s->direct); l; l = pyr_node_next(l)) {
    deref_node *node = from_direct_link(l);
    if (!glsl_type_is_vector_or_scalar(node->type))
      continue;
    // One bitset serves all leaves, so the previous leaf's blocks must be cleared first.
    std::fill(store_blocks.begin(), store_blocks.end(), 0);
    if (node->stores)
      set_foreach(node->stores, entry) {
        pyr_block_set_add(store_blocks.data(), ((pyr_instr *)entry->key)->block->index);
      }
    node->phi_value = pyr_phi_builder_add_value(s->pb, glsl_get_vector_elements(node->type),
                                                lower_vars_to_ssa_leaf_bit_size(node->type), store_blocks.data());
  }

  rename_variables(s);
  // Must follow the renaming, once the definitions of the blocks have been recorded.
  pyr_phi_builder_finish(s->pb);
  // Instructions were replaced but the blocks kept their structure, so the block and dominance
  // analyses survive and the others are dropped.
  pyr_progress(true, impl,
               pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca);
  // Frees the nodes, sets, paths and hash table together, as they were allocated on this context.
  ralloc_free(s->ctx);
  return true;
}

} // namespace

bool pyr_lower_vars_to_ssa(pyr_shader *shader)
{
  bool progress = false;
  pyr_foreach_function_impl(impl, shader) progress |= lower_vars_to_ssa_impl(impl);
  return progress;
}
