// Copy propagation through variables while accesses still go through deref
// chains: loads take the value last stored to or loaded from a location,
// copies become stores of known values or read from the source of an earlier
// copy, and stores of values a location already holds go away.
//
// Facts are kept per program point in sets of per-variable arrays shared
// copy-on-write between the sets of nested control flow; nothing learned
// inside an if or a loop body survives it, and what an if or loop writes is
// gathered once up front so the facts it kills can be dropped before it
// (loops) or after it (ifs).
#include <algorithm>
#include <bit>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/pyr/pyr_var_modes.h"
#include "util/hash_table.h"
#include "util/u_oom.h"

namespace {

constexpr uint32_t read_only_modes = pyr_var_uniform | pyr_var_shader_in | pyr_var_mem_constant;

struct copy_value {
  bool is_ssa = true;
  pyr_def *def[16] = {};
  uint8_t component[16] = {};
  pyr_deref_and_path deref = {};
};

struct copy_entry {
  pyr_deref_and_path dst;
  copy_value src;
  // The cast the destination hangs from (null below a variable). Paths from
  // two different casts compare at most as aliasing, never as equal or one
  // holding the other: a read through another cast passes the entry over.
  pyr_deref_instr *dst_cast = nullptr;
};

class array_pool;

struct copies_array {
  std::vector<copy_entry> entries;
  uint64_t owner = 0;
  uint32_t refs = 0;
  array_pool *pool = nullptr;
};

// The arrays of the pass's sets, made in blocks: one no set holds any more
// comes back here with its vector's storage and serves the next variable
// that gets facts, not a fresh allocation for each array and each of its
// copies. Once the walk is over nothing is taken again: the sets' teardown
// gives nothing back.
class array_pool {
 public:
  copies_array *take()
  {
    if (!free_.empty()) {
      copies_array *a = free_.back();
      free_.pop_back();
      a->entries.clear();
      return a;
    }
    if (left_ == 0) {
      // Most functions' walks take a few arrays; the largest, thousands.
      left_ = 4u << std::min<size_t>(blocks_.size(), 4);
      blocks_.emplace_back(new copies_array[left_]);
      next_ = blocks_.back().get();
    }
    left_--;
    copies_array *a = next_++;
    a->pool = this;
    // Most variables take a few facts: room for them at once, not growth
    // from empty.
    a->entries.reserve(kFreshRoom);
    return a;
  }
  void give_back(copies_array *a)
  {
    if (!closed_)
      free_.push_back(a);
  }
  void close() { closed_ = true; }

 private:
  static constexpr size_t kFreshRoom = 4;
  std::vector<std::unique_ptr<copies_array[]>> blocks_;
  std::vector<copies_array *> free_;
  copies_array *next_ = nullptr;
  unsigned left_ = 0;
  bool closed_ = false;
};

// An array shared by the sets that hold it, counted in the array (the pass
// runs on one thread).
class array_ref {
 public:
  array_ref() = default;
  explicit array_ref(copies_array *a) : p_(a) { a->refs++; }
  array_ref(const array_ref &o) : p_(o.p_)
  {
    if (p_)
      p_->refs++;
  }
  array_ref(array_ref &&o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  array_ref &operator=(array_ref o) noexcept
  {
    std::swap(p_, o.p_);
    return *this;
  }
  ~array_ref()
  {
    if (p_ && --p_->refs == 0)
      p_->pool->give_back(p_);
  }
  copies_array *operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  copies_array *p_ = nullptr;
};

struct copies_set {
  std::unordered_map<pyr_variable *, array_ref> table;
  std::vector<copy_entry> cast_entries; // destinations rooted at a cast
  uint64_t id = 0;
  array_pool *arrays = nullptr;
};

// Whether two derefs name one location the same way: the same variable
// through the same members, and the same elements by constant or by the same
// index value. Every comparison with another deref then answers alike for
// both, so killing the facts of one leaves none for the other. Chains
// through casts are never taken for the same.
bool same_chain(pyr_deref_instr *a, pyr_deref_instr *b)
{
  for (;;) {
    if (a == b)
      return true;
    if (a->deref_type != b->deref_type || a->modes != b->modes || a->type != b->type)
      return false;
    switch (a->deref_type) {
    case pyr_deref_type_var: return a->var == b->var;
    case pyr_deref_type_struct:
      if (a->strct.index != b->strct.index)
        return false;
      break;
    case pyr_deref_type_array:
      if (a->arr.index.def != b->arr.index.def &&
          !(pyr_src_is_const(a->arr.index) && pyr_src_is_const(b->arr.index) &&
            pyr_src_as_uint(a->arr.index) == pyr_src_as_uint(b->arr.index)))
        return false;
      break;
    case pyr_deref_type_array_wildcard: break;
    default: return false;
    }
    a = pyr_deref_instr_parent(a);
    b = pyr_deref_instr_parent(b);
    if (!a || !b)
      return false;
  }
}

uint32_t hash_chain(const void *key)
{
  uint64_t h = 0;
  for (pyr_deref_instr *d = (pyr_deref_instr *)key; d; d = pyr_deref_instr_parent(d)) {
    uint64_t v;
    switch (d->deref_type) {
    case pyr_deref_type_var: v = uintptr_t(d->var); break;
    case pyr_deref_type_struct: v = d->strct.index; break;
    case pyr_deref_type_array:
      v = pyr_src_is_const(d->arr.index) ? pyr_src_as_uint(d->arr.index) : uintptr_t(d->arr.index.def);
      break;
    case pyr_deref_type_array_wildcard: v = 0; break;
    default: v = uintptr_t(d); break; // a cast is its own
    }
    h = (h ^ (v + uint64_t(d->deref_type) * 0x9e3779b97f4a7c15ull)) * 0xff51afd7ed558ccdull;
    if (d->deref_type == pyr_deref_type_var || d->deref_type == pyr_deref_type_cast)
      break;
  }
  return uint32_t(h ^ (h >> 32));
}

bool equal_chains(const void *a, const void *b)
{
  return same_chain((pyr_deref_instr *)a, (pyr_deref_instr *)b);
}

// The locations of a run of writes, one deref for each (the first met) as
// same_chain tells them: the inlined ray-query code reaches each field
// through many.
struct written_derefs {
  std::vector<pyr_deref_instr *> derefs;
  // The derefs by location, once the list outgrows a search in
  // place (most ifs write a few derefs; the outer ones of inlined code,
  // hundreds).
  hash_table *index = nullptr;

  written_derefs() = default;
  written_derefs(const written_derefs &) = delete;
  written_derefs &operator=(const written_derefs &) = delete;
  ~written_derefs()
  {
    if (index)
      _zuna_hash_table_destroy(index, nullptr);
  }

  void clear()
  {
    if (derefs.size() > 16)
      _zuna_hash_table_clear(index, nullptr);
    derefs.clear();
  }

  // False when a deref naming the location the same way is in already.
  bool add(pyr_deref_instr *d)
  {
    if (derefs.size() > 16) {
      if (_zuna_hash_table_search(index, d))
        return false;
      insert(d);
      derefs.push_back(d);
      return true;
    }
    for (pyr_deref_instr *known : derefs)
      if (same_chain(known, d))
        return false;
    derefs.push_back(d);
    if (derefs.size() > 16) {
      if (!index && !(index = _zuna_hash_table_create(nullptr, hash_chain, equal_chains)))
        util_out_of_memory("copy propagation");
      for (pyr_deref_instr *known : derefs)
        insert(known);
    }
    return true;
  }

 private:
  void insert(pyr_deref_instr *d)
  {
    if (!_zuna_hash_table_insert(index, d, nullptr))
      util_out_of_memory("copy propagation");
  }
};

// What an if or a loop does to memory, at any depth. Its writes are a range
// of the function's list of written derefs, in program order: they are
// looked through only when there are facts for them to kill.
struct cf_summary {
  uint32_t modes = 0;
  bool any_memory_instr = false; // anything the walk acts on
  uint32_t writes_begin = 0, writes_end = 0;
  uint32_t subtree_end = 0; // the summary after those of the ifs and loops inside
};

// A path with what tells most pairs apart without a walk: the first four
// levels below the root, 16 bits each, a member or a constant element as
// its kind in the top two bits over its number (0 for any other step or a
// number past 14 bits). Kept only when no cast or pointer step breaks the
// chain below a root compared by itself alone: a variable of a mode
// compared by variable (two such paths of one variable that differ at any
// level name disjoint locations; of two variables, disjoint ones anyway),
// or a cast, against paths from that same cast (root_cast). Uniform blocks
// reach their members through casts.
struct cp_path : pyr_deref_path {
  uint64_t levels;
  pyr_deref_instr *root_cast;
};

constexpr unsigned kLevelBits = 16, kLevels = 4, kLevelNumberBits = kLevelBits - 2;

void init_path(cp_path *p, pyr_deref_instr *deref, void *mem_ctx)
{
  pyr_deref_path_init(p, deref, mem_ctx);
  p->levels = 0;
  p->root_cast = nullptr;
  pyr_deref_instr *root = p->path[0];
  if (root->deref_type == pyr_deref_type_cast)
    p->root_cast = root;
  else if (root->deref_type != pyr_deref_type_var || (root->var->data.mode & (pyr_var_mem_ssbo | pyr_var_mem_shared)))
    return;
  for (pyr_deref_instr **q = p->path + 1; *q; q++)
    if ((*q)->deref_type == pyr_deref_type_cast || (*q)->deref_type == pyr_deref_type_ptr_as_array)
      return;
  uint64_t levels = 0;
  for (unsigned i = 0; i < kLevels && p->path[i + 1]; i++) {
    pyr_deref_instr *d = p->path[i + 1];
    uint64_t kind = 0, number = 0;
    if (d->deref_type == pyr_deref_type_struct) {
      kind = 1;
      number = d->strct.index;
    } else if (d->deref_type == pyr_deref_type_array && pyr_src_is_const(d->arr.index)) {
      kind = 2;
      number = pyr_src_as_uint(d->arr.index);
    }
    if (kind && number < (uint64_t(1) << kLevelNumberBits))
      levels |= (kind << kLevelNumberBits | number) << (i * kLevelBits);
  }
  p->levels = levels;
}

// Whether two paths' levels prove them disjoint, where the full comparison
// finds the same: the roots are compared alike, and the first level where
// the two differ holds two different members or two different constant
// elements (past a difference of any other kind the walk decides).
inline bool levels_disjoint(const cp_path *a, const cp_path *b)
{
  constexpr uint32_t mask = (1u << kLevelBits) - 1;
  for (uint64_t x = a->levels, y = b->levels; x | y; x >>= kLevelBits, y >>= kLevelBits) {
    const uint32_t fx = uint32_t(x) & mask, fy = uint32_t(y) & mask;
    if (fx != fy)
      return fx && fy && (fx >> kLevelNumberBits) == (fy >> kLevelNumberBits) && a->root_cast == b->root_cast;
  }
  return false;
}

// The paths of the derefs the pass compares, kept as long as its state: the
// first few in place, then in blocks, not one allocation each (a path
// longer than its inline part still takes its array from the context).
class path_pool {
 public:
  cp_path *take()
  {
    if (used_ < kInPlace)
      return &in_place_[used_++];
    const unsigned i = used_++ - kInPlace;
    if (i % kBlock == 0)
      blocks_.emplace_back(new cp_path[kBlock]);
    return &blocks_.back()[i % kBlock];
  }

 private:
  static constexpr unsigned kInPlace = 16, kBlock = 64;
  cp_path in_place_[kInPlace];
  std::vector<std::unique_ptr<cp_path[]>> blocks_;
  unsigned used_ = 0;
};

struct copy_prop_state {
  pyr_function_impl *impl;
  pyr_shader *shader;
  void *mem_ctx;
  path_pool paths;
  // The summaries of the ifs and loops in the order both walks meet them:
  // the second takes them one by one and steps over those of a subtree it
  // skips.
  std::vector<cf_summary> summaries;
  uint32_t next_summary = 0;
  std::vector<pyr_deref_instr *> writes; // inside ifs and loops, in program order
  written_derefs killed;                 // an invalidation's distinct writes
  array_pool arrays;                     // outlives the sets
  std::vector<copies_set *> free_list;
  std::vector<std::unique_ptr<copies_set>> all_sets;
  uint64_t next_id = 1;
  std::vector<uint32_t> dst_cmp; // a store's comparisons, kept for its kill
  bool has_any_deref_value = false;
  bool progress = false;
};

uint32_t opt_copy_prop_vars_deref_modes(pyr_src src)
{
  pyr_deref_instr *d = pyr_src_as_deref(src);
  return d ? d->modes : 0;
}

uint16_t type_mask(const glsl_type *t)
{
  return uint16_t(pyr_component_mask(glsl_get_vector_elements(t)));
}


// -------------------------------------------------------------- gathering

void gather_cf_node(copy_prop_state *st, cf_summary *record, pyr_cf_node *node);

void gather_list(copy_prop_state *st, cf_summary *record, pyr_list *list)
{
  pyr_list_foreach(pyr_cf_node, child, list) gather_cf_node(st, record, child);
}

// Only calls and intrinsics read, write or clobber memory: the walks pass
// over the rest (most of the code) at once.
inline bool acts_on_memory(const pyr_instr *instr)
{
  return instr->type == pyr_instr_type_intrinsic || instr->type == pyr_instr_type_call ||
         instr->type == pyr_instr_type_cmat_call;
}

// The modes whose facts an instruction makes unknown as a whole: calls,
// acquiring barriers, vertex emission, ray-tracing control, matrix stores.
uint32_t clobbered_modes(pyr_instr *instr)
{
  if (instr->type == pyr_instr_type_call || instr->type == pyr_instr_type_cmat_call)
    return pyr_call_modes;
  if (instr->type != pyr_instr_type_intrinsic)
    return 0;
  pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
  switch (intr->intrinsic) {
  case pyr_intrinsic_barrier:
    return pyr_intrinsic_get(intr, PYR_INTRINSIC_MEMORY_SEMANTICS) & 9
               ? uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_MEMORY_MODES))
               : 0;
  case pyr_intrinsic_cmat_store: return opt_copy_prop_vars_deref_modes(intr->src[0]);
  case pyr_intrinsic_emit_vertex:
  case pyr_intrinsic_emit_vertex_with_counter: return pyr_var_shader_out;
  case pyr_intrinsic_ignore_ray_intersection:
  case pyr_intrinsic_terminate_ray: return pyr_ray_end_modes;
  case pyr_intrinsic_report_ray_intersection: return pyr_ray_report_modes;
  default: return 0;
  }
}

// The deref an atomic, a memcpy or a shader call writes with values the pass
// cannot know, or null.
pyr_deref_instr *written_unknown(pyr_intrinsic_instr *intr)
{
  switch (intr->intrinsic) {
  case pyr_intrinsic_deref_atomic:
  case pyr_intrinsic_deref_atomic_swap:
  case pyr_intrinsic_memcpy_deref: return pyr_src_as_deref(intr->src[0]);
  case pyr_intrinsic_execute_callable:
  case pyr_intrinsic_rt_execute_callable:
  case pyr_intrinsic_rt_trace_ray:
  case pyr_intrinsic_trace_ray: return pyr_src_as_deref(*pyr_get_shader_call_payload_src(intr));
  default: return nullptr;
  }
}

void gather_block(copy_prop_state *st, cf_summary *w, pyr_block *block)
{
  pyr_foreach_instr(instr, block) {
    if (!acts_on_memory(instr))
      continue;
    const uint32_t clobbered = clobbered_modes(instr);
    w->modes |= clobbered;
    w->any_memory_instr |= clobbered != 0;
    if (instr->type != pyr_instr_type_intrinsic)
      continue;
    pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
    switch (intr->intrinsic) {
    case pyr_intrinsic_store_deref:
    case pyr_intrinsic_copy_deref:
      if (pyr_deref_instr *d = pyr_src_as_deref(intr->src[0]))
        st->writes.push_back(d);
      w->any_memory_instr = true;
      break;
    case pyr_intrinsic_load_deref:
    case pyr_intrinsic_store_deref_block_intel:
      w->any_memory_instr = true;
      break;
    default:
      if (pyr_deref_instr *d = written_unknown(intr)) {
        st->writes.push_back(d);
        w->any_memory_instr = true;
      }
      break;
    }
  }
}

void gather_cf_node(copy_prop_state *st, cf_summary *record, pyr_cf_node *node)
{
  switch (node->type) {
  case pyr_cf_node_function:
    gather_list(st, nullptr, &pyr_cf_node_as_function(node)->body);
    return;
  case pyr_cf_node_block:
    if (record)
      gather_block(st, record, pyr_cf_node_as_block(node));
    return;
  case pyr_cf_node_if:
  case pyr_cf_node_loop: {
    const size_t slot = st->summaries.size();
    st->summaries.emplace_back();
    cf_summary w;
    w.writes_begin = uint32_t(st->writes.size());
    if (node->type == pyr_cf_node_if) {
      gather_list(st, &w, &pyr_cf_node_as_if(node)->then_list);
      gather_list(st, &w, &pyr_cf_node_as_if(node)->else_list);
    } else {
      gather_list(st, &w, &pyr_cf_node_as_loop(node)->body);
      gather_list(st, &w, &pyr_cf_node_as_loop(node)->continue_list);
    }
    w.writes_end = uint32_t(st->writes.size());
    if (record) {
      record->modes |= w.modes;
      record->any_memory_instr |= w.any_memory_instr;
    }
    w.subtree_end = uint32_t(st->summaries.size());
    st->summaries[slot] = w;
    return;
  }
  }
}

// ------------------------------------------------------------------- sets

// A released set keeps its contents until it is taken again: a clone's
// assignment then reuses the table's nodes instead of freeing them all at
// release and allocating them again. Stale arrays it holds are never
// written through it (a set writes only the arrays of its own id).
copies_set *take_set(copy_prop_state *st)
{
  copies_set *s;
  if (!st->free_list.empty()) {
    s = st->free_list.back();
    st->free_list.pop_back();
  } else {
    st->all_sets.push_back(std::make_unique<copies_set>());
    s = st->all_sets.back().get();
    s->arrays = &st->arrays;
  }
  s->id = st->next_id++;
  return s;
}

copies_set *acquire_set(copy_prop_state *st)
{
  copies_set *s = take_set(st);
  s->table.clear();
  s->cast_entries.clear();
  return s;
}

void release_set(copy_prop_state *st, copies_set *s) { st->free_list.push_back(s); }

copies_set *clone_set(copy_prop_state *st, copies_set *from)
{
  copies_set *s = take_set(st);
  s->table = from->table;
  s->cast_entries = from->cast_entries;
  return s;
}

// The variable's array, made private to the set first; created empty when
// the variable has none.
std::vector<copy_entry> &copies_array_for_var(copies_set *s, pyr_variable *var)
{
  auto &slot = s->table[var];
  if (!slot) {
    slot = array_ref(s->arrays->take());
    slot->owner = s->id;
  } else if (slot->owner != s->id) {
    copies_array *mine = s->arrays->take();
    mine->entries = slot->entries;
    mine->owner = s->id;
    slot = array_ref(mine);
  }
  return slot->entries;
}

// Every path the pass hangs on a deref is a cp_path.
[[gnu::noinline]] cp_path *make_path(copy_prop_state *st, pyr_deref_and_path *d)
{
  cp_path *p = st->paths.take();
  init_path(p, d->instr, st->mem_ctx);
  d->_path = p;
  return p;
}

// Every comparison asks for two paths, nearly always made already.
inline cp_path *path_of(copy_prop_state *st, pyr_deref_and_path *d)
{
  return d->_path ? static_cast<cp_path *>(d->_path) : make_path(st, d);
}

pyr_variable *opt_copy_prop_vars_root_var(copy_prop_state *st, pyr_deref_and_path *d)
{
  pyr_deref_instr *root = path_of(st, d)->path[0];
  return root->deref_type == pyr_deref_type_var ? root->var : nullptr;
}

std::vector<copy_entry> &copies_for_deref(copy_prop_state *st, copies_set *s, pyr_deref_and_path *d)
{
  pyr_variable *var = opt_copy_prop_vars_root_var(st, d);
  if (var)
    return copies_array_for_var(s, var);
  // Uniform blocks read through casts gather their loads here, dozens in a
  // vertex shader: room for them at once, not growth from empty.
  if (s->cast_entries.capacity() == 0)
    s->cast_entries.reserve(32);
  return s->cast_entries;
}

uint32_t compare(copy_prop_state *st, pyr_deref_and_path *a, pyr_deref_and_path *b)
{
  if (a->instr == b->instr)
    return 15;
  cp_path *pa = path_of(st, a), *pb = path_of(st, b);
  // Most entries of a variable or a block hold other members or elements of it.
  if (levels_disjoint(pa, pb))
    return 0;
  return pyr_compare_deref_paths(pa, pb);
}

void remove_entry(std::vector<copy_entry> &arr, size_t i)
{
  arr[i] = arr.back();
  arr.pop_back();
}

// Removes the entries `doomed` picks from every array of the set (cast-rooted
// one included); emptied variable arrays leave the table when `drop_empty`.
template <typename F>
void remove_entries_everywhere(copies_set *s, bool drop_empty, F &&doomed)
{
  for (auto it = s->table.begin(); it != s->table.end();) {
    bool any = false;
    for (const copy_entry &e : it->second->entries)
      any |= doomed(e);
    if (any) {
      std::vector<copy_entry> &arr = copies_array_for_var(s, it->first);
      for (size_t i = arr.size(); i-- > 0;)
        if (doomed(arr[i]))
          remove_entry(arr, i);
    }
    if (drop_empty && it->second->entries.empty())
      it = s->table.erase(it);
    else
      ++it;
  }
  for (size_t i = s->cast_entries.size(); i-- > 0;)
    if (doomed(s->cast_entries[i]))
      remove_entry(s->cast_entries, i);
}

// ----------------------------------------------------------- alias killing

// Removes the entries of one array that D's write invalidates; returns the
// index of the entry whose destination equals D (kept unless `remove_equal`),
// or -1. `dst_cmp`, when given, holds each entry's destination compared with
// D: an entry keeps its place until the backward walk has passed it.
long kill_aliases_in_array(copy_prop_state *st, std::vector<copy_entry> &arr, pyr_deref_and_path *d,
                           bool remove_equal, const uint32_t *dst_cmp = nullptr)
{
  long result = -1;
  for (size_t i = arr.size(); i-- > 0;) {
    copy_entry &e = arr[i];
    uint32_t c = dst_cmp ? dst_cmp[i] : compare(st, &e.dst, d);
    bool remove;
    if (c & pyr_derefs_equal_bit) {
      remove = remove_equal;
      if (!remove)
        result = long(i);
    } else {
      remove = (c & pyr_derefs_may_alias_bit) ||
               (!e.src.is_ssa && (compare(st, &e.src.deref, d) & pyr_derefs_may_alias_bit));
    }
    if (remove) {
      if (result == long(arr.size() - 1))
        result = long(i);
      remove_entry(arr, i);
    }
  }
  return result;
}

bool source_may_alias(copy_prop_state *st, const copy_entry &e, pyr_deref_and_path *d)
{
  copy_entry &m = const_cast<copy_entry &>(e);
  return !m.src.is_ssa && (compare(st, &m.src.deref, d) & pyr_derefs_may_alias_bit);
}

// Whether a write through a deref of this root can alias only its own
// variable's destinations: a variable whose memory no other variable shares.
bool writes_own_array(const pyr_deref_instr *root)
{
  return root->deref_type == pyr_deref_type_var &&
         !(root->var->data.mode & (pyr_var_mem_ssbo | pyr_var_mem_shared));
}

// Kills the facts a write of D invalidates. Returns the kept equal entry of
// D's own array (by index into copies_for_deref), or -1.
long lookup_entry_and_kill_aliases(copy_prop_state *st, copies_set *s, pyr_deref_and_path *d,
                                   bool remove_equal, const uint32_t *dst_cmp = nullptr)
{
  pyr_deref_instr *root = path_of(st, d)->path[0];
  long result = -1;
  if (writes_own_array(root)) {
    pyr_variable *var = root->var;
    // A variable with no array has nothing to kill: no empty one is made.
    if (s->table.find(var) != s->table.end()) {
      std::vector<copy_entry> &arr = copies_array_for_var(s, var);
      result = kill_aliases_in_array(st, arr, d, remove_equal, dst_cmp);
      if (arr.empty())
        s->table.erase(var);
    }
    if (st->has_any_deref_value) {
      for (auto it = s->table.begin(); it != s->table.end();) {
        if (it->first == var || it->first->data.mode != var->data.mode) {
          ++it;
          continue;
        }
        bool any = false;
        for (const copy_entry &e : it->second->entries)
          any |= source_may_alias(st, e, d);
        if (any) {
          std::vector<copy_entry> &other = copies_array_for_var(s, it->first);
          for (size_t i = other.size(); i-- > 0;)
            if (source_may_alias(st, other[i], d))
              remove_entry(other, i);
        }
        if (it->second->entries.empty())
          it = s->table.erase(it);
        else
          ++it;
      }
    }
    for (size_t i = s->cast_entries.size(); i-- > 0;)
      if (source_may_alias(st, s->cast_entries[i], d))
        remove_entry(s->cast_entries, i);
    return result;
  }

  const bool by_mode = root->deref_type == pyr_deref_type_var;
  for (auto it = s->table.begin(); it != s->table.end();) {
    if (by_mode && it->first->data.mode != root->var->data.mode) {
      ++it;
      continue;
    }
    std::vector<copy_entry> &arr = copies_array_for_var(s, it->first);
    long r = kill_aliases_in_array(st, arr, d, remove_equal);
    if (by_mode && it->first == root->var)
      result = r;
    if (arr.empty()) {
      if (by_mode && it->first == root->var)
        result = -1;
      it = s->table.erase(it);
    } else {
      ++it;
    }
  }
  long r = kill_aliases_in_array(st, s->cast_entries, d, remove_equal);
  if (!by_mode)
    result = r;
  return result;
}

copy_entry *get_entry_and_kill_aliases(copy_prop_state *st, copies_set *s, pyr_deref_and_path *d,
                                       const uint32_t *dst_cmp = nullptr)
{
  long i = lookup_entry_and_kill_aliases(st, s, d, false, dst_cmp);
  std::vector<copy_entry> &arr = copies_for_deref(st, s, d);
  if (i >= 0)
    return &arr[size_t(i)];
  arr.push_back(copy_entry{*d, copy_value{}, path_of(st, d)->root_cast});
  return &arr.back();
}

void kill_aliases(copy_prop_state *st, copies_set *s, pyr_deref_instr *deref)
{
  // An empty set has no fact to kill; its deref's path is not worth building.
  if (s->table.empty() && s->cast_entries.empty())
    return;
  // No entry keeps the path: it lives on the stack.
  cp_path path;
  init_path(&path, deref, st->mem_ctx);
  pyr_deref_and_path d = {deref, &path};
  lookup_entry_and_kill_aliases(st, s, &d, true);
  pyr_deref_path_finish(&path);
}

// Facts about memory of `modes`, as destination or as a copy's source, die;
// emptied arrays leave the table when `drop_empty`.
void apply_barrier_for_modes(copies_set *s, uint32_t modes, bool drop_empty = false)
{
  remove_entries_everywhere(s, drop_empty, [&](const copy_entry &e) {
    return (e.dst.instr->modes & modes) || (!e.src.is_ssa && (e.src.deref.instr->modes & modes));
  });
}

void invalidate_copies_for_cf_node(copy_prop_state *st, copies_set *s, const cf_summary *w)
{
  // A copy's fact also dies with its source, as at a barrier.
  if (w->modes)
    apply_barrier_for_modes(s, w->modes, true);
  // Each written location kills once, at its first write; with no fact left
  // there is nothing more to look at. A write of a variable of its own,
  // with no copy's source to alias, kills only in that variable's array:
  // with none there (and none comes back) it is passed over.
  st->killed.clear();
  for (uint32_t i = w->writes_begin; i < w->writes_end; i++) {
    if (s->table.empty() && s->cast_entries.empty())
      return;
    pyr_deref_instr *d = st->writes[i];
    if (!st->has_any_deref_value && s->cast_entries.empty()) {
      pyr_deref_instr *root = d;
      while (pyr_deref_instr *parent = pyr_deref_instr_parent(root))
        root = parent;
      if (writes_own_array(root) && s->table.find(root->var) == s->table.end())
        continue;
    }
    if (st->killed.add(d))
      kill_aliases(st, s, d);
  }
}

// ------------------------------------------------------------------ values

void value_set_from_value(copy_value *target, const copy_value *source, unsigned base, uint16_t mask)
{
  if (!source->is_ssa) {
    *target = *source;
    return;
  }
  if (!target->is_ssa) {
    *target = copy_value{};
  }
  target->is_ssa = true;
  // The mask's components that land inside the value, one by one.
  for (uint32_t m = base < 16 ? mask & (0xffffu >> base) : 0; m; m &= m - 1) {
    const unsigned i = unsigned(std::countr_zero(m));
    target->def[base + i] = source->def[i];
    target->component[base + i] = source->component[i];
  }
}

copy_value ssa_value_of(pyr_def *def)
{
  copy_value v;
  for (unsigned i = 0; i < def->num_components && i < 16; i++) {
    v.def[i] = def;
    v.component[i] = uint8_t(i);
  }
  return v;
}

bool is_vector_element(pyr_deref_instr *d)
{
  if (d->deref_type != pyr_deref_type_array)
    return false;
  pyr_deref_instr *parent = pyr_deref_instr_parent(d);
  return parent && glsl_type_is_vector(parent->type);
}

pyr_deref_instr *strip_trivial_casts(pyr_deref_instr *d)
{
  while (d->deref_type == pyr_deref_type_cast && pyr_src_as_deref(d->parent) && pyr_deref_cast_is_trivial(d))
    d = pyr_src_as_deref(d->parent);
  return d;
}

pyr_def *build_undef_at_top(pyr_function_impl *impl, unsigned bit_size)
{
  pyr_builder b = pyr_builder_create(impl);
  b.cursor = pyr_before_cf_list(&impl->body);
  return pyr_undef(&b, 1, bit_size);
}

pyr_variable *source_variable(pyr_deref_instr *d)
{
  while (d && d->deref_type != pyr_deref_type_var) {
    if (d->deref_type == pyr_deref_type_cast && !pyr_src_as_deref(d->parent))
      return nullptr;
    d = pyr_deref_instr_parent(d);
  }
  return d ? d->var : nullptr;
}

// Rebuilds the wildcard parts of an entry's copy source on the elements of S,
// then appends the elements of S past the entry's destination.
pyr_deref_instr *specialize_source(copy_prop_state *st, pyr_builder *b, copy_entry *e, pyr_deref_and_path *s,
                                   bool *ok)
{
  pyr_deref_instr **dst_path = path_of(st, &e->dst)->path;
  pyr_deref_instr **s_path = path_of(st, s)->path;
  pyr_deref_instr **src_path = path_of(st, &e->src.deref)->path;
  *ok = false;

  bool need = false;
  unsigned n = 1;
  for (; dst_path[n] && s_path[n]; n++) {
    if (dst_path[n]->deref_type == pyr_deref_type_array_wildcard &&
        s_path[n]->deref_type == pyr_deref_type_array)
      need = true;
  }
  if (dst_path[n])
    return nullptr; // S lies above the destination: nothing to read through

  pyr_deref_instr *cur = e->src.deref.instr;
  if (need) {
    unsigned wildcards_dst = 0, wildcards_src = 0;
    for (unsigned i = 1; dst_path[i]; i++)
      wildcards_dst += dst_path[i]->deref_type == pyr_deref_type_array_wildcard;
    for (unsigned i = 1; src_path[i]; i++)
      wildcards_src += src_path[i]->deref_type == pyr_deref_type_array_wildcard;
    if (wildcards_dst != wildcards_src)
      return nullptr;
    cur = src_path[0];
    unsigned di = 1;
    bool rebuilding = false;
    for (unsigned j = 1; src_path[j]; j++) {
      pyr_deref_instr *el = src_path[j];
      if (el->deref_type == pyr_deref_type_array_wildcard) {
        while (dst_path[di]->deref_type != pyr_deref_type_array_wildcard)
          di++;
        cur = pyr_build_deref_follower(b, cur, s_path[di++]);
        rebuilding = true;
      } else {
        cur = rebuilding ? pyr_build_deref_follower(b, cur, el) : el;
      }
    }
  }
  for (unsigned k = n; s_path[k]; k++)
    cur = pyr_build_deref_follower(b, cur, s_path[k]);
  *ok = true;
  return cur;
}

// Reads S (the deref I reads) through entry E. On success V holds what I
// yields and *removed says whether I is to go.
bool try_load_from_entry(copy_prop_state *st, copy_entry *e, pyr_intrinsic_instr *instr,
                         pyr_deref_and_path *s, copy_value *v, bool *removed)
{
  *removed = false;
  if (!e)
    return false;
  pyr_builder b = pyr_builder_create(st->impl);
  pyr_deref_instr *sd = s->instr;
  const bool is_load = instr->intrinsic == pyr_intrinsic_load_deref;

  if (e->src.is_ssa) {
    if (is_vector_element(sd)) {
      if (pyr_src_is_const(sd->arr.index)) {
        uint64_t c = pyr_src_as_uint(sd->arr.index);
        if (c >= 16 || !e->src.def[c])
          return false;
        if (!glsl_type_is_vector(e->dst.instr->type))
          return false;
        b.cursor = pyr_before_instr(&instr->instr);
        pyr_def *def = e->src.def[c];
        pyr_def *r = e->src.component[c] == 0 && def->num_components == 1
                         ? def
                         : pyr_channel(&b, def, e->src.component[c]);
        *v = copy_value{};
        v->def[0] = r;
        v->component[0] = 0;
        *removed = true;
        return true;
      }
      if (glsl_type_is_vector(e->dst.instr->type))
        return false;
    }
    if (e->dst.instr->type != sd->type)
      return false;
    *v = e->src;
    const unsigned n = glsl_get_vector_elements(e->dst.instr->type);
    const unsigned read_comps = is_load ? instr->def.num_components : n;
    bool same = v->def[0] && v->def[0]->num_components == read_comps && n == read_comps;
    for (unsigned i = 0; same && i < n; i++)
      same = v->def[i] == v->def[0] && v->component[i] == i;
    if (same) {
      *removed = true;
      return true;
    }
    uint32_t known = 0;
    for (unsigned i = 0; i < n; i++)
      if (v->def[i])
        known |= 1u << i;
    if (known == 0)
      return false;
    if (known != pyr_component_mask(n) && is_load && !(pyr_def_components_read(&instr->def) & known))
      return false;
    b.cursor = is_load ? pyr_after_instr(&instr->instr) : pyr_before_instr(&instr->instr);
    pyr_scalar comps[16];
    pyr_def *fresh_load = nullptr;
    bool own_used = false;
    for (unsigned i = 0; i < n; i++) {
      if (v->def[i]) {
        comps[i] = {v->def[i], v->component[i]};
      } else if (is_load) {
        comps[i] = {&instr->def, i};
        own_used = true;
      } else {
        if (!fresh_load) {
          const glsl_type *t = e->dst.instr->type;
          fresh_load = _pyr_build_load_deref(&b, n, glsl_type_is_boolean(t) ? 1 : glsl_get_bit_size(t),
                                             &e->dst.instr->def);
        }
        comps[i] = {fresh_load, i};
      }
    }
    pyr_def *vec = pyr_vec_scalars(&b, comps, n);
    *v = ssa_value_of(vec);
    *removed = !own_used;
    return true;
  }

  // A copy of another location: read that one instead.
  b.cursor = pyr_before_instr(&instr->instr);
  bool ok;
  pyr_deref_instr *src = specialize_source(st, &b, e, s, &ok);
  if (!ok)
    return false;
  *v = copy_value{};
  v->is_ssa = false;
  v->deref = {src, nullptr};
  *removed = true;
  return true;
}

// The entry a read of D takes its value from: the one whose destination
// equals D, else the last whose destination contains D. *equal tells which.
copy_entry *lookup_entry_for_read(copy_prop_state *st, copies_set *s, pyr_deref_and_path *d, bool *equal)
{
  *equal = false;
  std::vector<copy_entry> &arr = copies_for_deref(st, s, d);
  // A variable's entries hang from no cast, as D does; of the cast-rooted
  // ones only those of D's cast can hold it.
  pyr_deref_instr *const cast = path_of(st, d)->root_cast;
  copy_entry *best = nullptr;
  for (copy_entry &e : arr) {
    if (e.dst_cast != cast)
      continue;
    uint32_t c = compare(st, &e.dst, d);
    if (!(c & pyr_derefs_a_contains_b_bit))
      continue;
    if (c & pyr_derefs_equal_bit) {
      *equal = true;
      return &e;
    }
    best = &e;
  }
  return best;
}

copy_entry *first_equal_entry(copy_prop_state *st, copies_set *s, pyr_deref_and_path *d)
{
  std::vector<copy_entry> &arr = copies_for_deref(st, s, d);
  pyr_deref_instr *const cast = path_of(st, d)->root_cast;
  for (copy_entry &e : arr)
    if (e.dst_cast == cast && (compare(st, &e.dst, d) & pyr_derefs_equal_bit))
      return &e;
  return nullptr;
}

// Where a load or store keeps its fact: a constant element of a vector on
// the vector, at the element's slot. False for an element past the vector.
bool record_target(pyr_deref_instr *deref, pyr_deref_instr **target, unsigned *index)
{
  *target = deref;
  *index = 0;
  if (!is_vector_element(deref) || !pyr_src_is_const(deref->arr.index))
    return true;
  pyr_deref_instr *parent = pyr_deref_instr_parent(deref);
  uint64_t c = pyr_src_as_uint(deref->arr.index);
  if (c >= glsl_get_vector_elements(parent->type))
    return false;
  *target = parent;
  *index = unsigned(c);
  return true;
}

void remove_instr(pyr_instr *instr)
{
  pyr_instr_remove_v(instr);
}

void handle_load(copy_prop_state *st, copies_set *s, pyr_intrinsic_instr *load)
{
  pyr_deref_instr *deref = pyr_src_as_deref(load->src[0]);
  if (!deref || pyr_access_is_volatile(uint32_t(pyr_intrinsic_get(load, PYR_INTRINSIC_ACCESS))) ||
      !(deref->modes & ~read_only_modes))
    return;
  deref = strip_trivial_casts(deref);

  pyr_deref_instr *target;
  unsigned index;
  if (!record_target(deref, &target, &index)) {
    pyr_def_rewrite_uses(&load->def, build_undef_at_top(st->impl, load->def.bit_size));
    remove_instr(&load->instr);
    st->progress = true;
    return;
  }

  pyr_deref_and_path d = {deref, nullptr};
  bool equal;
  copy_entry *src_entry = lookup_entry_for_read(st, s, &d, &equal);
  copy_value v;
  bool removed;
  if ( try_load_from_entry(st, src_entry, load, &d, &v, &removed)) {
    if (v.is_ssa) {
      pyr_def *def = v.def[0];
      if (removed) {
        pyr_def_rewrite_uses(&load->def, def);
        remove_instr(&load->instr);
      } else {
        pyr_def_rewrite_uses_after_instr(&load->def, def, pyr_def_instr(def));
      }
    } else {
      pyr_src_rewrite(&load->src[0], &v.deref.instr->def);
      v = ssa_value_of(&load->def);
    }
    st->progress = true;
  } else {
    v = ssa_value_of(&load->def);
  }

  copy_entry *entry;
  // The read's own deref, path and all, when it is the target.
  pyr_deref_and_path t = target != deref ? pyr_deref_and_path{target, nullptr} : d;
  if (target != deref)
    entry = first_equal_entry(st, s, &t);
  else // the read found the first equal entry, and the set is as it was
    entry = equal ? src_entry : nullptr;
  if (!entry) {
    std::vector<copy_entry> &arr = copies_for_deref(st, s, &t);
    arr.push_back(copy_entry{t, copy_value{}, path_of(st, &t)->root_cast});
    entry = &arr.back();
  }
  value_set_from_value(&entry->src, &v, index, uint16_t(pyr_component_mask(load->def.num_components)));
}

void opt_copy_prop_vars_handle_store(copy_prop_state *st, copies_set *s, pyr_intrinsic_instr *store)
{
  pyr_deref_instr *deref = pyr_src_as_deref(store->src[0]);
  if (!deref)
    return;
  deref = strip_trivial_casts(deref);
  pyr_deref_instr *target;
  unsigned index;
  if (!record_target(deref, &target, &index)) {
    remove_instr(&store->instr);
    st->progress = true;
    return;
  }
  if (pyr_access_is_volatile(uint32_t(pyr_intrinsic_get(store, PYR_INTRINSIC_ACCESS)))) {
    kill_aliases(st, s, deref);
    return;
  }

  pyr_def *value = store->src[1].def;
  uint32_t mask = uint32_t(pyr_intrinsic_get(store, PYR_INTRINSIC_WRITE_MASK));
  const unsigned n = value->num_components;
  pyr_deref_and_path t = {target, nullptr};
  // The destinations of the target's array compared once, for the equal
  // entry here and for the kill below: nothing changes the set between.
  pyr_deref_instr *root = path_of(st, &t)->path[0];
  const bool own_array = writes_own_array(root);
  copy_entry *equal_entry = nullptr;
  std::vector<uint32_t> &dst_cmp = st->dst_cmp;
  if (own_array) {
    std::vector<copy_entry> &arr = copies_array_for_var(s, root->var);
    dst_cmp.resize(arr.size());
    for (size_t i = 0; i < arr.size(); i++) {
      dst_cmp[i] = compare(st, &arr[i].dst, &t);
      if (!equal_entry && (dst_cmp[i] & pyr_derefs_equal_bit))
        equal_entry = &arr[i];
    }
  } else {
    equal_entry = first_equal_entry(st, s, &t);
  }
  uint32_t redundant = 0;
  if (copy_entry *e = equal_entry; e && e->src.is_ssa) {
    for (unsigned i = 0; i < n; i++) {
      if (!(mask & (1u << i)) || index + i >= 16 || !e->src.def[index + i])
        continue;
      pyr_scalar a = pyr_scalar_chase_movs({value, i});
      pyr_scalar k = pyr_scalar_chase_movs({e->src.def[index + i], e->src.component[index + i]});
      if (a.def == k.def && a.comp == k.comp)
        redundant |= 1u << i;
    }
  }
  if ((mask & ~redundant) == 0) {
    remove_instr(&store->instr);
    st->progress = true;
    return;
  }
  if (redundant && !(st->shader->info.stage == ZUNA_SHADER_FRAGMENT && (deref->modes & pyr_var_shader_out))) {
    mask &= ~redundant;
    pyr_intrinsic_set(store, PYR_INTRINSIC_WRITE_MASK, mask);
    pyr_builder b = pyr_builder_create(st->impl);
    pyr_def *undef = build_undef_at_top(st->impl, value->bit_size);
    b.cursor = pyr_before_instr(&store->instr);
    pyr_def *comps[16];
    for (unsigned i = 0; i < n; i++)
      comps[i] = (redundant & (1u << i)) ? undef
                 : (n == 1)              ? value
                                         : pyr_channel(&b, value, i);
    pyr_src_rewrite(&store->src[1], pyr_vec(&b, comps, n));
    value = store->src[1].def;
    st->progress = true;
  }
  copy_value v = ssa_value_of(value);
  copy_entry *entry = get_entry_and_kill_aliases(st, s, &t, own_array ? dst_cmp.data() : nullptr);
  value_set_from_value(&entry->src, &v, index, uint16_t(mask));
}

void handle_copy(copy_prop_state *st, copies_set *s, pyr_intrinsic_instr *copy)
{
  pyr_deref_instr *dst = pyr_src_as_deref(copy->src[0]);
  pyr_deref_instr *src = pyr_src_as_deref(copy->src[1]);
  if (!dst || !src)
    return;
  if (pyr_access_is_volatile(uint32_t(pyr_intrinsic_get(copy, PYR_INTRINSIC_DST_ACCESS))) ||
      pyr_access_is_volatile(uint32_t(pyr_intrinsic_get(copy, PYR_INTRINSIC_SRC_ACCESS)))) {
    kill_aliases(st, s, dst);
    return;
  }
  pyr_deref_and_path d = {dst, nullptr}, sp = {src, nullptr};
  if (compare(st, &sp, &d) & pyr_derefs_equal_bit) {
    remove_instr(&copy->instr);
    st->progress = true;
    return;
  }
  if ((is_vector_element(src) && pyr_src_is_const(src->arr.index)) ||
      (is_vector_element(dst) && pyr_src_is_const(dst->arr.index))) {
    kill_aliases(st, s, dst);
    return;
  }
  const uint16_t full = type_mask(dst->type);

  bool equal;
  copy_entry *src_entry = lookup_entry_for_read(st, s, &sp, &equal);
  copy_value v;
  bool removed;
  if (try_load_from_entry(st, src_entry, copy, &sp, &v, &removed)) {
    if (v.is_ssa) {
      pyr_builder b = pyr_builder_create(st->impl);
      b.cursor = pyr_before_instr(&copy->instr);
      pyr_store_deref(&b, dst, v.def[0], full);
      remove_instr(&copy->instr);
    } else {
      pyr_deref_and_path nd = v.deref;
      if (compare(st, &nd, &d) & pyr_derefs_equal_bit) {
        remove_instr(&copy->instr);
        st->progress = true;
        return;
      }
      pyr_src_rewrite(&copy->src[1], &v.deref.instr->def);
    }
    st->progress = true;
  } else {
    v = copy_value{};
    v.is_ssa = false;
    v.deref = sp;
    st->has_any_deref_value = true;
  }

  pyr_variable *var = source_variable(src);
  if (var && var->data.cannot_coalesce) {
    kill_aliases(st, s, dst);
    return;
  }
  copy_entry *entry = get_entry_and_kill_aliases(st, s, &d);
  st->has_any_deref_value |= !v.is_ssa;
  value_set_from_value(&entry->src, &v, 0, full);
}

void copy_prop_vars_block(copy_prop_state *st, copies_set *s, pyr_block *block)
{
  pyr_foreach_instr_safe(instr, block) {
    if (!acts_on_memory(instr))
      continue;
    if (uint32_t modes = clobbered_modes(instr)) {
      apply_barrier_for_modes(s, modes);
      continue;
    }
    if (instr->type != pyr_instr_type_intrinsic)
      continue;
    pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
    switch (intr->intrinsic) {
    case pyr_intrinsic_store_deref_block_intel:
      if (pyr_deref_instr *d = pyr_src_as_deref(intr->src[0])) {
        while (d->deref_type != pyr_deref_type_var && pyr_deref_instr_parent(d))
          d = pyr_deref_instr_parent(d);
        kill_aliases(st, s, d);
      }
      break;
    case pyr_intrinsic_load_deref: handle_load(st, s, intr); break;
    case pyr_intrinsic_store_deref: opt_copy_prop_vars_handle_store(st, s, intr); break;
    case pyr_intrinsic_copy_deref: handle_copy(st, s, intr); break;
    default:
      if (pyr_deref_instr *d = written_unknown(intr))
        kill_aliases(st, s, d);
      break;
    }
  }
}

void copy_prop_vars_cf_node(copy_prop_state *st, copies_set *s, pyr_cf_node *node);

// A branch of one empty block (most else branches) has nothing to look at:
// no copy of the set for it.
bool is_empty_branch(pyr_list *list)
{
  pyr_cf_node *only = (pyr_cf_node *)pyr_list_first(list);
  return only && only->type == pyr_cf_node_block && !pyr_node_next(&only->node) &&
         !pyr_block_first_instr(pyr_cf_node_as_block(only));
}

void walk_list(copy_prop_state *st, copies_set *s, pyr_list *list)
{
  pyr_list_foreach(pyr_cf_node, child, list) copy_prop_vars_cf_node(st, s, child);
}

void copy_prop_vars_cf_node(copy_prop_state *st, copies_set *s, pyr_cf_node *node)
{
  // An if or a loop with no load, store, copy or clobber in it leaves every
  // fact as it is and has none to use: its walk is skipped.
  const cf_summary *w = nullptr;
  if (node->type == pyr_cf_node_if || node->type == pyr_cf_node_loop) {
    w = &st->summaries[st->next_summary++];
    if (!w->any_memory_instr) {
      st->next_summary = w->subtree_end;
      return;
    }
  }
  switch (node->type) {
  case pyr_cf_node_function: {
    copies_set *fresh = acquire_set(st);
    walk_list(st, fresh, &pyr_cf_node_as_function(node)->body);
    release_set(st, fresh);
    return;
  }
  case pyr_cf_node_block:
    // Goto-form bodies have no structure to follow: facts stay in their block.
    if (!st->impl->structured) {
      copies_set *own = acquire_set(st);
      copy_prop_vars_block(st, own, pyr_cf_node_as_block(node));
      release_set(st, own);
      return;
    }
    copy_prop_vars_block(st, s, pyr_cf_node_as_block(node));
    return;
  case pyr_cf_node_if: {
    pyr_if *nif = pyr_cf_node_as_if(node);
    for (pyr_list *branch : {&nif->then_list, &nif->else_list}) {
      if (is_empty_branch(branch))
        continue;
      copies_set *set = clone_set(st, s);
      walk_list(st, set, branch);
      release_set(st, set);
    }
    if (w)
      invalidate_copies_for_cf_node(st, s, w);
    return;
  }
  case pyr_cf_node_loop: {
    pyr_loop *loop = pyr_cf_node_as_loop(node);
    if (w)
      invalidate_copies_for_cf_node(st, s, w);
    copies_set *body = clone_set(st, s);
    walk_list(st, body, &loop->body);
    release_set(st, body);
    if (pyr_loop_has_continue_construct(loop)) {
      copies_set *cont = clone_set(st, s);
      walk_list(st, cont, &loop->continue_list);
      release_set(st, cont);
    }
    return;
  }
  }
}

} // namespace

pyr_deref_instr *pyr_build_deref_follower(pyr_builder *b, pyr_deref_instr *parent, pyr_deref_instr *follower)
{
  if (pyr_deref_instr_parent(follower) == parent)
    return follower;
  auto index = [&](pyr_def *i) {
    return i->bit_size == parent->def.bit_size
               ? i
               : pyr_type_convert(b, i, pyr_type_int, pyr_alu_type(pyr_type_int | parent->def.bit_size),
                                  pyr_rounding_mode_undef);
  };
  switch (follower->deref_type) {
  case pyr_deref_type_array: return pyr_build_deref_array(b, parent, index(follower->arr.index.def));
  case pyr_deref_type_array_wildcard: return pyr_build_deref_array_wildcard(b, parent);
  case pyr_deref_type_ptr_as_array: return pyr_build_deref_ptr_as_array(b, parent, index(follower->arr.index.def));
  case pyr_deref_type_struct: return pyr_build_deref_struct(b, parent, follower->strct.index);
  case pyr_deref_type_cast:
    return pyr_build_deref_cast_with_alignment(b, parent, follower->modes, follower->type,
                                               follower->cast.ptr_stride, follower->cast.align_mul,
                                               follower->cast.align_offset);
  case pyr_deref_type_var: break;
  }
  return follower;
}

void pyr_store_deref(pyr_builder *b, pyr_deref_instr *deref, pyr_def *value, uint32_t write_mask)
{
  uint32_t mask = write_mask & pyr_component_mask(value->num_components);
  if (!mask)
    mask = pyr_component_mask(value->num_components);
  _pyr_build_store_deref(b, &deref->def, value, {.write_mask = mask, .access = 0});
}

bool pyr_opt_copy_prop_vars(pyr_shader *shader)
{
  bool any = false;
  pyr_foreach_function_impl(impl, shader) {
    copy_prop_state st;
    st.impl = impl;
    st.shader = shader;
    st.mem_ctx = ralloc_context(nullptr);
    gather_cf_node(&st, nullptr, &impl->cf_node);
    copy_prop_vars_cf_node(&st, nullptr, &impl->cf_node);
    st.arrays.close();
    pyr_progress(st.progress, impl,
                 pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca);
    any |= st.progress;
    ralloc_free(st.mem_ctx);
  }
  return any;
}
