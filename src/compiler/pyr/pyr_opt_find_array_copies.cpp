// Array-copy detection: within one block, a run of writes that fills every
// element of a function-local array, in index order, with the matching
// elements of another array gets one wildcard copy after the write that
// completes it. The element writes stay for later passes to clean up.
//
// A tree of nodes mirrors the deref paths the block touches; each node keeps
// the run in progress at its array level and the number of the last write
// that may have changed it, so a run is only accepted while nothing else
// wrote the destination, and the copy only added while nothing wrote the
// source since the run's first read.
#include <algorithm>
#include <memory>
#include <unordered_map>
#include <vector>

#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_opt.h"

namespace {

using path_t = std::vector<pyr_deref_instr *>;

// Writes that differ in one array index share the node reached through the wildcard child, and the
// run is kept there: a[0].f and a[1].f both lead to a[*].f. The run's own fields are cleared by
// reset(); last_overwritten, children and is_leaf outlive it.
struct array_copy_node {
  // Index the next write must have to extend the run, hence also the number of elements matched so
  // far.
  uint32_t next_array_idx = 0;
  // Position in first_src_path of the index that follows the run; -1 until the second element
  // shows which step it is.
  int32_t src_wildcard_idx = -1;
  path_t first_src_path;
  uint32_t first_src_read = UINT32_MAX;
  uint32_t last_overwritten = 0;
  uint32_t last_successful_write = 0;
  std::vector<std::unique_ptr<array_copy_node>> children;
  bool is_leaf = true; // a vector or scalar

  explicit array_copy_node(const glsl_type *type)
  {
    unsigned n = 0;
    // One child per element plus a last one for wildcard and indirect access: a float[4] gets
    // five, with index 4 the wildcard.
    if (glsl_type_is_array_or_matrix(type))
      n = glsl_get_length(type) + 1;
    else if (glsl_type_is_struct_or_ifc(type))
      n = glsl_get_length(type);
    children.resize(n);
    is_leaf = n == 0;
  }
};

// Nodes are held through unique_ptr, so a node pointer stays valid while the map or the vector
// grows.
struct find_state {
  std::unordered_map<pyr_variable *, std::unique_ptr<array_copy_node>> var_nodes;
  std::vector<std::pair<pyr_deref_instr *, std::unique_ptr<array_copy_node>>> cast_nodes;
  uint32_t current = 0;
};

path_t path_of(pyr_deref_instr *d)
{
  pyr_deref_path p;
  pyr_deref_path_init(&p, d, nullptr);
  path_t r;
  for (pyr_deref_instr **e = p.path; *e; e++)
    r.push_back(*e);
  pyr_deref_path_finish(&p);
  return r;
}

bool is_array(const pyr_deref_instr *d) { return d->deref_type == pyr_deref_type_array; }

const glsl_type *parent_type(const path_t &p, size_t i) { return p[i - 1]->type; }

bool is_vector_element(const path_t &p, size_t i)
{
  return is_array(p[i]) && i > 0 && glsl_type_is_vector_or_scalar(parent_type(p, i));
}

unsigned array_length(const glsl_type *t)
{
  return glsl_type_is_array_or_matrix(t) ? glsl_get_length(t) : 0;
}

// Nodes appear on first use, so a new one starts with last_overwritten 0 even if a write to its
// parent came before. max_overwritten() therefore looks at the parents too.
array_copy_node *child(array_copy_node *node, size_t i, const glsl_type *type)
{
  if (!node || i >= node->children.size())
    return nullptr;
  if (!node->children[i])
    node->children[i] = std::make_unique<array_copy_node>(type);
  return node->children[i].get();
}

array_copy_node *cast_root(find_state *st, pyr_deref_instr *d, bool create)
{
  for (auto &[k, n] : st->cast_nodes)
    if (k == d)
      return n.get();
  if (!create)
    return nullptr;
  st->cast_nodes.push_back({d, std::make_unique<array_copy_node>(d->type)});
  return st->cast_nodes.back().second.get();
}

// The child node for one path element, created when missing; with `wildcard`
// an array step takes the last child.
array_copy_node *node_for_deref(find_state *st, pyr_deref_instr *d, array_copy_node *parent, bool wildcard)
{
  switch (d->deref_type) {
  case pyr_deref_type_var: {
    auto &slot = st->var_nodes[d->var];
    if (!slot)
      slot = std::make_unique<array_copy_node>(d->var->type);
    return slot.get();
  }
  case pyr_deref_type_array:
  case pyr_deref_type_array_wildcard: {
    if (!parent || parent->is_leaf)
      return nullptr;
    size_t last = parent->children.size() - 1;
    // An index unknown here could be any element, so it shares the last child with wildcards. A
    // constant index past the end has no node.
    if (wildcard || d->deref_type == pyr_deref_type_array_wildcard || !pyr_src_is_const(d->arr.index))
      return child(parent, last, d->type);
    uint64_t idx = pyr_src_as_uint(d->arr.index);
    return idx < last ? child(parent, size_t(idx), d->type) : nullptr;
  }
  case pyr_deref_type_struct: return parent ? child(parent, d->strct.index, d->type) : nullptr;
  case pyr_deref_type_cast:
  case pyr_deref_type_ptr_as_array: return cast_root(st, d, true);
  }
  return nullptr;
}

// The node at the end of a path, the step at `wildcard_at` taken as the
// wildcard child (none: -1).
array_copy_node *node_for_path(find_state *st, const path_t &p, long wildcard_at)
{
  array_copy_node *n = nullptr;
  for (size_t i = 0; i < p.size(); i++) {
    n = node_for_deref(st, p[i], n, long(i) == wildcard_at);
    if (!n)
      return nullptr;
  }
  return n;
}

void mark_all(array_copy_node *n, uint32_t at)
{
  n->last_overwritten = at;
  for (auto &c : n->children)
    if (c)
      mark_all(c.get(), at);
}

// Visits existing nodes only, and siblings that the path rules out keep their number. A write to
// a[2] stamps a[2] and a[*] but not a[1].
void foreach_aliasing(const path_t &p, size_t i, array_copy_node *n, uint32_t at)
{
  if (!n)
    return;
  // A write that ends here, or inside a vector or scalar, changes all of it.
  if (i == p.size() || n->is_leaf) {
    mark_all(n, at);
    return;
  }
  pyr_deref_instr *d = p[i];
  switch (d->deref_type) {
  case pyr_deref_type_struct:
    if (d->strct.index < n->children.size())
      foreach_aliasing(p, i + 1, n->children[d->strct.index].get(), at);
    return;
  case pyr_deref_type_cast: mark_all(n, at); return;
  case pyr_deref_type_array:
    if (pyr_src_is_const(d->arr.index)) {
      size_t last = n->children.size() - 1;
      // The wildcard child stands for any element, this one included. Stamping it is how the run
      // node a[*] learns of a write to a[2].
      foreach_aliasing(p, i + 1, n->children[last].get(), at);
      uint64_t idx = pyr_src_as_uint(d->arr.index);
      if (idx < last)
        foreach_aliasing(p, i + 1, n->children[size_t(idx)].get(), at);
      return;
    }
    [[fallthrough]];
  default:
    for (auto &c : n->children)
      foreach_aliasing(p, i + 1, c.get(), at);
    return;
  }
}

void foreach_aliasing_node(find_state *st, const path_t &p)
{
  const uint32_t at = st->current;
  if (p[0]->deref_type == pyr_deref_type_var) {
    auto it = st->var_nodes.find(p[0]->var);
    if (it != st->var_nodes.end())
      foreach_aliasing(p, 1, it->second.get(), at);
    // A cast may point into any variable, while two different variables never overlap.
    for (auto &[k, n] : st->cast_nodes)
      mark_all(n.get(), at);
    return;
  }
  for (auto &[v, n] : st->var_nodes)
    mark_all(n.get(), at);
  for (auto &[k, n] : st->cast_nodes) {
    if (k == p[0])
      foreach_aliasing(p, 1, n.get(), at);
    else
      mark_all(n.get(), at);
  }
}

void mark_everything(find_state *st)
{
  for (auto &[v, n] : st->var_nodes)
    mark_all(n.get(), st->current);
  for (auto &[k, n] : st->cast_nodes)
    mark_all(n.get(), st->current);
}

// The latest write to anything the source path names, its wildcard step
// standing for every element.
uint32_t max_overwritten(find_state *st, const path_t &p, size_t wildcard_at)
{
  uint32_t best = 0;
  // Numbers on the way down count too: a write to a whole struct made before a field's node
  // existed is recorded only on the struct's node.
  auto walk = [&](auto &&self, array_copy_node *n, size_t i) -> void {
    if (!n)
      return;
    best = std::max(best, n->last_overwritten);
    if (i == p.size() || n->is_leaf) {
      auto all = [&](auto &&me, array_copy_node *m) -> void {
        best = std::max(best, m->last_overwritten);
        for (auto &c : m->children)
          if (c)
            me(me, c.get());
      };
      all(all, n);
      return;
    }
    pyr_deref_instr *d = p[i];
    if (i == wildcard_at) {
      for (auto &c : n->children)
        self(self, c.get(), i + 1);
      return;
    }
    if (d->deref_type == pyr_deref_type_struct) {
      if (d->strct.index < n->children.size())
        self(self, n->children[d->strct.index].get(), i + 1);
      return;
    }
    if (is_array(d) && pyr_src_is_const(d->arr.index)) {
      size_t last = n->children.size() - 1;
      self(self, n->children[last].get(), i + 1);
      uint64_t idx = pyr_src_as_uint(d->arr.index);
      if (idx < last)
        self(self, n->children[size_t(idx)].get(), i + 1);
      return;
    }
    for (auto &c : n->children)
      self(self, c.get(), i + 1);
  };
  array_copy_node *root = nullptr;
  if (p[0]->deref_type == pyr_deref_type_var) {
    auto it = st->var_nodes.find(p[0]->var);
    root = it == st->var_nodes.end() ? nullptr : it->second.get();
  } else {
    root = cast_root(st, p[0], false);
  }
  walk(walk, root, 1);
  return best;
}

// Ends the run but keeps last_overwritten, which describes the storage and not the run.
// first_src_read goes back to the largest value so that std::min() takes the next read.
void reset(array_copy_node *n)
{
  n->next_array_idx = 0;
  n->src_wildcard_idx = -1;
  n->last_successful_write = 0;
  n->first_src_read = UINT32_MAX;
  n->first_src_path.clear();
}

bool same_index(pyr_deref_instr *a, pyr_deref_instr *b)
{
  if (a->arr.index.def == b->arr.index.def)
    return true;
  return pyr_src_is_const(a->arr.index) && pyr_src_is_const(b->arr.index) &&
         pyr_src_as_uint(a->arr.index) == pyr_src_as_uint(b->arr.index);
}

// Compares the source of a later element with that of element 0; the one
// step whose index follows the run is the source's wildcard position.
bool match_source(array_copy_node *n, const path_t &s, const path_t &d, size_t dst_pos)
{
  // May set src_wildcard_idx even if a later step then fails; the caller resets the node on false.
  // For a[0] = b[0].f and a[1] = b[1].f the paths differ at step 1, where index 0 became 1, equal
  // to next_array_idx, so the wildcard position is 1.
  const path_t &f = n->first_src_path;
  if (f.size() != s.size())
    return false;
  for (size_t k = 0; k < s.size(); k++) {
    pyr_deref_instr *a = f[k], *b = s[k];
    if (a->deref_type != b->deref_type)
      return false;
    switch (a->deref_type) {
    case pyr_deref_type_var:
      if (a->var != b->var)
        return false;
      break;
    case pyr_deref_type_array_wildcard: break;
    case pyr_deref_type_struct:
      if (a->strct.index != b->strct.index)
        return false;
      break;
    case pyr_deref_type_array: {
      // At the known wildcard position an index equal to element 0's is no match: the third
      // element must read index 2 there, not 0 again.
      if (long(k) != n->src_wildcard_idx && same_index(a, b))
        break;
      // Equal lengths make sure that a wildcard on the source covers exactly the elements the run
      // has copied.
      bool follows = pyr_src_is_const(a->arr.index) && pyr_src_as_uint(a->arr.index) == 0 &&
                     pyr_src_is_const(b->arr.index) && pyr_src_as_uint(b->arr.index) == n->next_array_idx &&
                     k > 0 && array_length(f[k - 1]->type) == array_length(parent_type(d, dst_pos));
      if (!follows)
        return false;
      if (n->src_wildcard_idx < 0)
        n->src_wildcard_idx = int32_t(k);
      else if (n->src_wildcard_idx != long(k))
        return false;
      break;
    }
    default:
      if (a != b && !(a->deref_type == pyr_deref_type_ptr_as_array && same_index(a, b) &&
                      a->arr.index.def == b->arr.index.def))
        return false;
      break;
    }
  }
  // No step followed the run when, say, a[0] and a[1] both read x; that is a fill and not an array
  // copy.
  return n->src_wildcard_idx >= 1;
}

// A wildcard at step i of the path, the later steps rebuilt on top of it.
pyr_deref_instr *build_wildcard_deref(pyr_builder *b, const path_t &p, size_t i)
{
  // Needs i >= 1, since the wildcard is built on the step before it. For a[3].f with i = 1 this
  // gives a[*].f.
  pyr_deref_instr *d = pyr_build_deref_array_wildcard(b, p[i - 1]);
  for (size_t k = i + 1; k < p.size(); k++)
    d = pyr_build_deref_follower(b, d, p[k]);
  return d;
}

// Modes the shader can only read, and function temporaries, whose writes the nodes record.
constexpr uint32_t source_modes_allowed = pyr_var_system_value | pyr_var_uniform | pyr_var_shader_in |
                                          pyr_var_mem_ubo | pyr_var_mem_constant | pyr_var_function_temp;

bool handle_write(find_state *st, pyr_builder *b, pyr_intrinsic_instr *intr)
{
  pyr_deref_instr *dst = pyr_src_as_deref(intr->src[0]);
  if (!dst || !(dst->modes & pyr_var_function_temp))
    return false;
  path_t dp = path_of(dst);
  // The pointer may also refer to other memory. That is too vague for a run, yet it may change a
  // temporary, so the write is stamped.
  if (dst->modes != pyr_var_function_temp) {
    foreach_aliasing_node(st, dp);
    return false;
  }
  if (pyr_deref_instr_is_known_out_of_bounds(dst))
    return false;

  pyr_deref_instr *src = nullptr;
  uint32_t read_at = 0;
  if (intr->intrinsic == pyr_intrinsic_copy_deref) {
    src = pyr_src_as_deref(intr->src[1]);
    // A copy reads at its own number, a store at the number of the load that feeds it, which may
    // lie well before the store.
    read_at = st->current;
  } else {
    pyr_instr *vi = pyr_def_instr(intr->src[1].def);
    // A load in another block was numbered there: not a source here.
    if (vi->type == pyr_instr_type_intrinsic && vi->block == intr->instr.block &&
        pyr_instr_as_intrinsic(vi)->intrinsic == pyr_intrinsic_load_deref) {
      src = pyr_src_as_deref(pyr_instr_as_intrinsic(vi)->src[0]);
      read_at = vi->index;
    }
    // A store that leaves out components does not write the whole element and cannot extend a run.
    // A vec3 needs all three bits, mask 7.
    unsigned comps = glsl_get_vector_elements(dst->type) * glsl_get_matrix_columns(dst->type);
    if (uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_WRITE_MASK)) != pyr_component_mask(comps))
      src = nullptr;
  }
  if (src && ((src->modes & ~source_modes_allowed) || pyr_deref_instr_has_indirect(src) ||
              pyr_deref_instr_is_known_out_of_bounds(src) || pyr_deref_instr_has_indirect(dst) ||
              !glsl_type_is_vector_or_scalar(src->type) ||
              glsl_get_bare_type(src->type) != glsl_get_bare_type(dst->type)))
    src = nullptr;

  b->cursor = pyr_after_instr(&intr->instr);
  bool added = false;
  if (!src) {
    for (size_t i = 1; i < dp.size(); i++)
      if (is_array(dp[i]) && !is_vector_element(dp, i))
        if (array_copy_node *n = node_for_path(st, dp, long(i)))
          reset(n);
  } else {
    path_t sp = path_of(src);
    // Each array step of the destination is tried as the running index. With float m[4][4], a
    // write to m[1][2] can extend both the run on m[*][2] and the one on m[1][*].
    for (size_t i = 1; i < dp.size(); i++) {
      if (!is_array(dp[i]) || is_vector_element(dp, i))
        continue;
      array_copy_node *n = node_for_path(st, dp, long(i));
      if (!n)
        continue;
      // The index is constant here, as a destination with an indirect step lost its source above.
      if (pyr_src_as_uint(dp[i]->arr.index) != n->next_array_idx) {
        reset(n);
        continue;
      }
      if (n->next_array_idx != 0) {
        if (!match_source(n, sp, dp, i)) {
          reset(n);
          continue;
        }
      } else {
        n->first_src_path = sp;
      }
      // The stamping at the end gives this run's own writes the same number in both fields, so
      // they are equal unless something else wrote in between. With run stores numbered 1 and 4
      // and a foreign write at 2, the check at 4 sees 1 < 2 and ends the run.
      if (n->last_successful_write < n->last_overwritten) {
        reset(n);
        continue;
      }
      n->next_array_idx++;
      n->last_successful_write = st->current;
      n->first_src_read = std::min(n->first_src_read, read_at);
      const unsigned length = array_length(parent_type(dp, i));
      // A run of one never compares sources, so src_wildcard_idx would still be -1; two elements
      // are the least that fix it.
      if (n->next_array_idx >= 2 && n->next_array_idx == length) {
        // If b[0] was loaded at 4 and b written at 6, a copy placed here would read the newer
        // value, and 4 >= 6 refuses it. A source with no recorded write yields 0 and passes.
        if (n->first_src_read >= max_overwritten(st, n->first_src_path, size_t(n->src_wildcard_idx))) {
          pyr_deref_instr *wd = build_wildcard_deref(b, dp, i);
          pyr_deref_instr *ws = build_wildcard_deref(b, n->first_src_path, size_t(n->src_wildcard_idx));
          _pyr_build_copy_deref(b, &wd->def, &ws->def);
          added = true;
          break;
        }
        reset(n);
      }
    }
  }
  // Must come after the run checks: stamped earlier, this write would look like a foreign one and
  // end its own run.
  foreach_aliasing_node(st, dp);
  return added;
}

bool find_in_block(find_state *st, pyr_builder *b, pyr_block *block)
{
  // Numbers start again at 0 in each block, so nodes from another block could not be compared with
  // them.
  st->var_nodes.clear();
  st->cast_nodes.clear();
  uint32_t number = 0;
  bool progress = false;
  pyr_foreach_instr_safe(instr, block) {
    if (instr->type == pyr_instr_type_call || instr->type == pyr_instr_type_cmat_call) {
      // A call takes the number the next intrinsic will get. That is above the stores before it,
      // so their runs end, while a load right after it has an equal number and still counts as
      // read after the call.
      st->current = number;
      mark_everything(st);
      continue;
    }
    if (instr->type != pyr_instr_type_intrinsic)
      continue;
    // Kept on the instruction so that handle_write() can later tell when a load took place.
    instr->index = number;
    st->current = number++;
    pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
    switch (intr->intrinsic) {
    case pyr_intrinsic_load_deref: {
      pyr_deref_instr *d = pyr_src_as_deref(intr->src[0]);
      if (!d || pyr_deref_instr_has_indirect(d) || pyr_deref_instr_is_known_out_of_bounds(d))
        break;
      path_t p = path_of(d);
      if (p.size() > 1 && is_vector_element(p, p.size() - 1))
        break;
      // Called only to create the nodes, so that later writes to this value have a place to leave
      // their number.
      node_for_path(st, p, -1);
      break;
    }
    case pyr_intrinsic_store_deref:
    case pyr_intrinsic_copy_deref: progress |= handle_write(st, b, intr); break;
    // Other writes through derefs may touch function temporaries too.
    case pyr_intrinsic_deref_atomic:
    case pyr_intrinsic_deref_atomic_swap:
    case pyr_intrinsic_memcpy_deref:
    case pyr_intrinsic_store_deref_block_intel:
      if (pyr_deref_instr *d = pyr_src_as_deref(intr->src[0]))
        foreach_aliasing_node(st, path_of(d));
      break;
    default: break;
    }
  }
  return progress;
}

} // namespace

// Returns true if a copy was added. One find_state serves a whole function because find_in_block()
// empties it first.
bool pyr_opt_find_array_copies(pyr_shader *shader)
{
  bool any = false;
  pyr_foreach_function_impl(impl, shader) {
    find_state st;
    pyr_builder b = pyr_builder_create(impl);
    bool progress = false;
    for (pyr_block *block = pyr_start_block(impl); block; block = pyr_block_cf_tree_next(block))
      progress |= find_in_block(&st, &b, block);
    // The instructions were renumbered either way.
    pyr_progress(true, impl,
                 progress ? pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca
                          : 0xffd7u);
    any |= progress;
  }
  return any;
}
