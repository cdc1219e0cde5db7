// Goto-form bodies into structured ifs and loops.
//
// Each block is emitted together with the blocks it immediately dominates.
// Those siblings are sorted into levels (a block comes before every block it
// can reach); the blocks of one level are chosen between by a balanced tree
// of ifs on boolean selectors, and a level that some earlier block may jump
// over sits inside an if of its own. A block in its own dominance frontier
// opens an IR loop; a level whose blocks reach each other with no single
// entry (an irreducible cycle) gets a loop that selects the entry each
// iteration. Jumps become stores to the selectors ("path variables") plus
// break, continue or return where the target lies outside the current level.
//
// The walk assumes every routed target lies in exactly one of the onward,
// break and continue paths; a body that breaks this (it cannot come from
// valid input) is reported instead of producing wrong code.
#include <algorithm>
#include <vector>

#include "compiler/pyr/pyr_lower.h"
#include "compiler/pyr/pyr_ssa_lowering.h"

namespace {

struct path_split;

// Reaching any block of `blocks` means taking this path; `split` steers
// between its blocks when there is more than one.
struct target_path {
  set *blocks;
  path_split *split;
};

// Side 0 is taken when the selector is false, side 1 when it is true. The
// selector is a boolean local or, for the first level of a dominated region,
// an SSA value set once by the jump that routes into it.
struct path_split {
  bool uses_variable;
  pyr_variable *var;
  pyr_def *value;
  target_path sides[2];
};

struct route_state {
  target_path onward;      // fall-through control
  target_path on_break;    // breaking the innermost open loop
  target_path on_continue; // continuing it
  route_state *saved;      // the enclosing loop level's state
  // The splits this loop level put on top of on_break, tested after it.
  path_split *break_split, *continue_split;
};

struct level_record {
  pyr_list_node node;
  set *members;
  target_path exit_path;
  set *loop_reach; // irreducible levels: blocks their cycle reaches
  bool opens_skip, closes_skip, is_irreducible;
};

struct structurizer {
  void *ctx;
  pyr_function_impl *impl;
  pyr_builder b;
  route_state state;
  std::vector<pyr_block *> succs; // two per block index, taken before the body is cut out
  unsigned depth;
  bool failed;
};

// Recursion depth (dominance-tree levels walked) beyond which the walk could
// exhaust a small thread stack (a few hundred bytes a level); such bodies are
// refused like malformed ones.
constexpr unsigned max_depth = 4096;

bool contains(const set *s, const pyr_block *block) { return _zuna_set_search(s, block) != nullptr; }

set *new_set(structurizer *st) { return _zuna_pointer_set_create(st->ctx); }

pyr_block *successor(structurizer *st, pyr_block *block, unsigned i)
{
  return st->succs[size_t(block->index) * 2 + i];
}

bool is_end(structurizer *st, pyr_block *block) { return block == st->impl->end_block; }

// False (and the body marked malformed) when the cursor sits after a jump:
// nothing may follow it in its block.
bool can_emit(structurizer *st)
{
  if (st->failed)
    return false;
  if (pyr_block_ends_in_jump(pyr_cursor_current_block(st->b.cursor)))
    st->failed = true;
  return !st->failed;
}

bool pyr_block_ptr_cmp(const pyr_block *a, const pyr_block *b) { return a->index < b->index; }

std::vector<pyr_block *> sorted_blocks(const set *s)
{
  std::vector<pyr_block *> v;
  v.reserve(s->entry_count);
  set_foreach(s, e) v.push_back((pyr_block *)e->key);
  std::sort(v.begin(), v.end(), pyr_block_ptr_cmp);
  return v;
}

path_split *new_split(structurizer *st, bool uses_variable, const char *name)
{
  path_split *split = rzalloc(st->ctx, path_split);
  split->uses_variable = uses_variable;
  if (uses_variable)
    split->var = pyr_local_variable_create(st->impl, &glsl_type_builtin_bool, name);
  return split;
}

set *union_of(structurizer *st, const set *a, const set *b)
{
  set *u = _zuna_set_clone(a, st->ctx);
  set_foreach(b, e) _zuna_set_add_pre_hashed(u, e->hash, e->key);
  return u;
}

// ---------------------------------------------------------------------------
// Routing

void assign(structurizer *st, path_split *split, pyr_def *value)
{
  if (split->uses_variable) {
    pyr_store_var(&st->b, split->var, value, 1);
  } else if (split->value) {
    st->failed = true; // a value selector has exactly one setter
  } else {
    split->value = value;
  }
}

int side_of(const path_split *split, const pyr_block *target)
{
  if (contains(split->sides[1].blocks, target))
    return 1;
  return contains(split->sides[0].blocks, target) ? 0 : -1;
}

void set_path_vars(structurizer *st, path_split *split, pyr_block *target)
{
  for (; split && !st->failed; ) {
    const int side = side_of(split, target);
    if (side < 0 || !can_emit(st)) {
      st->failed = true;
      return;
    }
    assign(st, split, pyr_imm_bool(&st->b, side));
    split = split->sides[side].split;
  }
}

void set_path_vars_cond(structurizer *st, path_split *split, pyr_def *cond, pyr_block *t,
                        pyr_block *f)
{
  for (; split && !st->failed; ) {
    const int ts = side_of(split, t), fs = side_of(split, f);
    if (ts < 0 || fs < 0 || !can_emit(st)) {
      st->failed = true;
      return;
    }
    if (ts == fs) {
      assign(st, split, pyr_imm_bool(&st->b, ts));
      split = split->sides[ts].split;
      continue;
    }
    assign(st, split, ts == 0 ? pyr_inot(&st->b, cond) : cond);
    set_path_vars(st, split->sides[ts].split, t);
    set_path_vars(st, split->sides[fs].split, f);
    return;
  }
}

pyr_def *fork_condition(structurizer *st, path_split *split)
{
  if (!split || !can_emit(st) || (!split->uses_variable && !split->value)) {
    st->failed = true;
    return nullptr;
  }
  return split->uses_variable ? pyr_load_var(&st->b, split->var) : split->value;
}

void jump(structurizer *st, pyr_jump_type type)
{
  if (can_emit(st))
    pyr_jump(&st->b, type);
}

void route_to(structurizer *st, pyr_block *target)
{
  route_state &rs = st->state;
  if (contains(rs.onward.blocks, target)) {
    set_path_vars(st, rs.onward.split, target);
  } else if (contains(rs.on_break.blocks, target)) {
    set_path_vars(st, rs.on_break.split, target);
    jump(st, pyr_jump_break);
  } else if (contains(rs.on_continue.blocks, target)) {
    set_path_vars(st, rs.on_continue.split, target);
    jump(st, pyr_jump_continue);
  } else if (is_end(st, target)) {
    jump(st, pyr_jump_return);
  } else {
    st->failed = true;
  }
}

void route_to_cond(structurizer *st, pyr_def *cond, pyr_block *t, pyr_block *f)
{
  route_state &rs = st->state;
  if (contains(rs.onward.blocks, t) && contains(rs.onward.blocks, f)) {
    set_path_vars_cond(st, rs.onward.split, cond, t, f);
  } else if (contains(rs.on_break.blocks, t) && contains(rs.on_break.blocks, f)) {
    set_path_vars_cond(st, rs.on_break.split, cond, t, f);
    jump(st, pyr_jump_break);
  } else if (contains(rs.on_continue.blocks, t) && contains(rs.on_continue.blocks, f)) {
    set_path_vars_cond(st, rs.on_continue.split, cond, t, f);
    jump(st, pyr_jump_continue);
  } else if (can_emit(st)) {
    struct pyr_if *nif = pyr_push_if(&st->b, cond);
    route_to(st, t);
    pyr_push_else(&st->b, nif);
    route_to(st, f);
    pyr_pop_if(&st->b, nif);
  }
}

// ---------------------------------------------------------------------------
// Loops

void loop_routing_start(structurizer *st, target_path path, const set *reach)
{
  if (!can_emit(st))
    return;
  route_state &rs = st->state;
  bool break_needed = false, continue_needed = false;
  set_foreach(reach, e) {
    auto *block = (pyr_block *)e->key;
    if (contains(path.blocks, block) || contains(rs.onward.blocks, block))
      continue;
    if (contains(rs.on_break.blocks, block))
      break_needed = true;
    else if (contains(rs.on_continue.blocks, block))
      continue_needed = true;
    else
      st->failed = true;
  }
  if (st->failed)
    return;

  route_state *saved = ralloc(st->ctx, route_state);
  *saved = rs;
  rs.saved = saved;
  rs.on_break = saved->onward;
  rs.onward = rs.on_continue = path;
  rs.break_split = rs.continue_split = nullptr;
  // Leaving for an outer target breaks this loop with a variable set that
  // is tested after it.
  auto wrap_break = [&](const char *name, target_path outer) {
    path_split *split = new_split(st, true, name);
    split->sides[0] = rs.on_break;
    split->sides[1] = outer;
    rs.on_break = {union_of(st, split->sides[0].blocks, split->sides[1].blocks), split};
    return split;
  };
  if (break_needed)
    rs.break_split = wrap_break("path_break", saved->on_break);
  if (continue_needed)
    rs.continue_split = wrap_break("path_continue", saved->on_continue);
  pyr_loop *loop = pyr_push_loop(&st->b);
  pyr_loop_add_continue_construct(loop);
}

// After the loop, the outer break or continue it was left for.
void leave_through(structurizer *st, path_split *split, pyr_jump_type type)
{
  if (!split || st->state.on_break.split != split || !can_emit(st))
    return;
  struct pyr_if *nif = pyr_push_if(&st->b, pyr_load_var(&st->b, split->var));
  pyr_jump(&st->b, type);
  pyr_pop_if(&st->b, nif);
  st->state.on_break = split->sides[0];
}

void loop_routing_end(structurizer *st)
{
  route_state &rs = st->state;
  if (st->failed || !rs.saved)
    return;
  pyr_cf_node *parent = pyr_cursor_current_block(st->b.cursor)->cf_node.parent;
  while (parent && parent->type != pyr_cf_node_loop)
    parent = parent->parent;
  if (!parent) {
    st->failed = true;
    return;
  }
  pyr_pop_loop(&st->b, pyr_cf_node_as_loop(parent));
  leave_through(st, rs.continue_split, pyr_jump_continue);
  leave_through(st, rs.break_split, pyr_jump_break);
  route_state *saved = rs.saved;
  rs = *saved;
  ralloc_free(saved);
}

// Splits `heads`' dominance children into those that can jump back into the
// loop (they join `heads`, recursively) and those that cannot (`outside`);
// `reach` collects where the loop's blocks jump out to.
void inside_outside(structurizer *st, pyr_block *block, set *heads, set *outside, set *reach)
{
  if (++st->depth > max_depth)
    st->failed = true;
  if (st->failed)
    return;
  set *candidates = new_set(st);
  for (unsigned i = 0; i < block->num_dom_children; i++) {
    if (!contains(st->state.on_break.blocks, block->dom_children[i]))
      _zuna_set_add(candidates, block->dom_children[i]);
  }
  for (bool moved = true; moved && candidates->entry_count;) {
    moved = false;
    set_foreach(candidates, c) {
      auto *child = (pyr_block *)c->key;
      bool jumps_back = false;
      set_foreach(&child->dom_frontier, f) {
        if (f->key == child)
          continue;
        if (_zuna_set_search_pre_hashed(candidates, f->hash, f->key) ||
            _zuna_set_search_pre_hashed(heads, f->hash, f->key)) {
          jumps_back = true;
          break;
        }
      }
      if (!jumps_back) {
        _zuna_set_add_pre_hashed(outside, c->hash, child);
        _zuna_set_remove(candidates, c);
        moved = true;
      }
    }
  }
  set_foreach(candidates, c) _zuna_set_add_pre_hashed(heads, c->hash, c->key);
  const std::vector<pyr_block *> inside = sorted_blocks(candidates);
  _zuna_set_destroy(candidates, nullptr);
  for (pyr_block *inner : inside)
    inside_outside(st, inner, heads, outside, reach);
  for (unsigned i = 0; i < 2; i++) {
    pyr_block *succ = successor(st, block, i);
    if (succ && !is_end(st, succ) && !contains(heads, succ))
      _zuna_set_add(reach, succ);
  }
  st->depth--;
}

// ---------------------------------------------------------------------------
// Levels

path_split *select_fork_recur(structurizer *st, const std::vector<pyr_block *> &blocks,
                              size_t start, size_t end, bool uses_variable)
{
  if (end - start <= 1)
    return nullptr;
  path_split *split = new_split(st, uses_variable, "path_select");
  const size_t mid = start + (end - start) / 2;
  const size_t bounds[3] = {start, mid, end};
  for (unsigned side = 0; side < 2; side++) {
    set *s = new_set(st);
    for (size_t i = bounds[side]; i < bounds[side + 1]; i++)
      _zuna_set_add(s, blocks[i]);
    split->sides[side] = {s, select_fork_recur(st, blocks, bounds[side], bounds[side + 1], uses_variable)};
  }
  return split;
}

// No block of `remaining` is free of the others' frontiers, so they jump
// into each other with several entries. The level is a cycle nothing else of
// `remaining` jumps into: a strongly connected set of the "may jump to"
// relation (Y in the frontier of X) with no edge from outside it. Walk up
// from the lowest-indexed block until the blocks reaching the candidate are
// all reached from it; scanning in block order keeps hashing out of it.
void take_irreducible(structurizer *st, set *remaining, level_record *level)
{
  const std::vector<pyr_block *> order = sorted_blocks(remaining);
  const size_t n = order.size();
  std::vector<std::vector<unsigned>> succ(n), pred(n);
  for (size_t i = 0; i < n; i++) {
    set_foreach(&order[i]->dom_frontier, f) {
      auto *y = (pyr_block *)f->key;
      if (y == order[i] || !_zuna_set_search_pre_hashed(remaining, f->hash, y))
        continue;
      const size_t j = size_t(std::lower_bound(order.begin(), order.end(), y, pyr_block_ptr_cmp) - order.begin());
      succ[i].push_back(unsigned(j));
      pred[j].push_back(unsigned(i));
    }
  }
  auto closure = [&](unsigned from, const std::vector<std::vector<unsigned>> &edges) {
    std::vector<bool> seen(n);
    std::vector<unsigned> work = {from};
    seen[from] = true;
    while (!work.empty()) {
      const unsigned x = work.back();
      work.pop_back();
      for (unsigned y : edges[x]) {
        if (!seen[y]) {
          seen[y] = true;
          work.push_back(y);
        }
      }
    }
    return seen;
  };
  unsigned candidate = 0;
  for (;;) {
    const std::vector<bool> forward = closure(candidate, succ), backward = closure(candidate, pred);
    size_t above = n;
    for (size_t i = 0; i < n && above == n; i++) {
      if (backward[i] && !forward[i])
        above = i;
    }
    if (above == n) {
      for (size_t i = 0; i < n; i++) {
        if (forward[i] && backward[i])
          _zuna_set_add(level->members, order[i]);
      }
      break;
    }
    candidate = unsigned(above);
  }
  level->loop_reach = new_set(st);
  level->is_irreducible = true;
  set *heads = _zuna_set_clone(level->members, st->ctx);
  const std::vector<pyr_block *> members = sorted_blocks(level->members);
  for (pyr_block *m : members)
    _zuna_set_remove_key(remaining, m);
  for (pyr_block *m : members)
    inside_outside(st, m, heads, remaining, level->loop_reach);
}

void organize_levels(structurizer *st, pyr_list *levels, set *remaining, const set *reach,
                     bool dominated)
{
  route_state &rs = st->state;
  set *frontier = new_set(st);
  set *skip_targets = new_set(st);
  pyr_list_init(levels);
  level_record *prev = nullptr;
  while (remaining->entry_count && !st->failed) {
    _zuna_set_clear(frontier, nullptr);
    set_foreach(remaining, r) {
      set_foreach(&((pyr_block *)r->key)->dom_frontier, f) {
        if (f->key != r->key)
          _zuna_set_add_pre_hashed(frontier, f->hash, f->key);
      }
    }
    level_record *level = rzalloc(st->ctx, level_record);
    level->members = new_set(st);
    set_foreach(remaining, r) {
      if (!_zuna_set_search_pre_hashed(frontier, r->hash, r->key)) {
        _zuna_set_add_pre_hashed(level->members, r->hash, r->key);
        _zuna_set_remove(remaining, r);
      }
    }
    if (!level->members->entry_count)
      take_irreducible(st, remaining, level);

    // Skip regions: a level that an earlier one may jump past is conditional.
    set_foreach(skip_targets, t) {
      if (_zuna_set_search_pre_hashed(level->members, t->hash, t->key)) {
        _zuna_set_remove(skip_targets, t);
        if (prev)
          prev->closes_skip = true;
      }
    }
    level->opens_skip = skip_targets->entry_count != 0;
    set *prev_frontier = !prev                ? _zuna_set_clone(reach, st->ctx)
                         : prev->is_irreducible ? _zuna_set_clone(prev->loop_reach, st->ctx)
                                                : new_set(st);
    set_foreach(level->members, m) {
      set_foreach(&((pyr_block *)m->key)->dom_frontier, f) _zuna_set_add_pre_hashed(prev_frontier, f->hash, f->key);
    }
    const bool in_skip = skip_targets->entry_count != 0;
    set_foreach(prev_frontier, f) {
      if (_zuna_set_search_pre_hashed(remaining, f->hash, f->key) ||
          (_zuna_set_search_pre_hashed(rs.onward.blocks, f->hash, f->key) &&
           !_zuna_set_search_pre_hashed(rs.on_break.blocks, f->hash, f->key) &&
           !_zuna_set_search_pre_hashed(rs.on_continue.blocks, f->hash, f->key))) {
        _zuna_set_add_pre_hashed(skip_targets, f->hash, f->key);
        if (in_skip && prev)
          prev->closes_skip = true;
        level->opens_skip = true;
      }
    }
    _zuna_set_destroy(prev_frontier, nullptr);
    level->closes_skip = false;
    pyr_list_push_tail(levels, &level->node);
    prev = level;
  }
  _zuna_set_destroy(frontier, nullptr);
  if (st->failed)
    return;
  if (skip_targets->entry_count && prev)
    prev->closes_skip = true;
  _zuna_set_destroy(skip_targets, nullptr);

  // Paths from the last level back to the first.
  target_path after_skip = rs.onward;
  for (pyr_list_node *n = pyr_list_last(levels); n && !pyr_node_is_head_sentinel(n); n = n->prev) {
    auto *level = (level_record *)n;
    // A value selector is set once; the entry of an irreducible level is
    // chosen again on every iteration of its loop.
    const bool first = pyr_node_is_first(n);
    const bool needs_vars = !(dominated && first) || level->is_irreducible;
    level->exit_path = rs.onward;
    if (level->closes_skip)
      after_skip = rs.onward;
    const std::vector<pyr_block *> members = sorted_blocks(level->members);
    rs.onward = {level->members, select_fork_recur(st, members, 0, members.size(), needs_vars)};
    if (level->opens_skip) {
      path_split *split = new_split(st, !(dominated && first), "path_conditional");
      split->sides[0] = after_skip;
      split->sides[1] = rs.onward;
      rs.onward = {union_of(st, after_skip.blocks, rs.onward.blocks), split};
    }
  }
}

void pyr_structurize(structurizer *st, pyr_block *block);

void select_blocks(structurizer *st, target_path path)
{
  if (st->failed)
    return;
  if (!path.split) {
    if (path.blocks->entry_count != 1) {
      st->failed = true;
      return;
    }
    pyr_structurize(st, (pyr_block *)_zuna_set_next_entry(path.blocks, nullptr)->key);
    return;
  }
  pyr_def *cond = fork_condition(st, path.split);
  if (!cond)
    return;
  struct pyr_if *nif = pyr_push_if(&st->b, cond);
  select_blocks(st, path.split->sides[1]);
  pyr_push_else(&st->b, nif);
  select_blocks(st, path.split->sides[0]);
  pyr_pop_if(&st->b, nif);
}

void plant_levels(structurizer *st, pyr_list *levels)
{
  route_state &rs = st->state;
  std::vector<struct pyr_if *> skips;
  pyr_list_foreach(level_record, level, levels) {
    if (st->failed)
      return;
    if (level->opens_skip) {
      pyr_def *cond = fork_condition(st, rs.onward.split);
      if (!cond)
        return;
      skips.push_back(pyr_push_if(&st->b, cond));
      rs.onward = rs.onward.split->sides[1];
    }
    const target_path path = rs.onward;
    rs.onward = level->exit_path;
    if (level->is_irreducible)
      loop_routing_start(st, path, level->loop_reach);
    select_blocks(st, path);
    if (level->is_irreducible)
      loop_routing_end(st);
    if (level->closes_skip && !skips.empty()) {
      pyr_pop_if(&st->b, skips.back());
      skips.pop_back();
    }
  }
  while (!skips.empty() && !st->failed) {
    pyr_pop_if(&st->b, skips.back());
    skips.pop_back();
  }
}

void pyr_structurize(structurizer *st, pyr_block *block)
{
  if (++st->depth > max_depth)
    st->failed = true;
  if (st->failed)
    return;
  route_state &rs = st->state;
  set *remaining = new_set(st);
  for (unsigned i = 0; i < block->num_dom_children; i++) {
    if (!contains(rs.on_break.blocks, block->dom_children[i]))
      _zuna_set_add(remaining, block->dom_children[i]);
  }

  const bool is_loop = contains(&block->dom_frontier, block);
  pyr_list outer;
  pyr_list_init(&outer);
  if (is_loop) {
    set *heads = new_set(st), *outside = new_set(st), *reach = new_set(st);
    _zuna_set_add(heads, block);
    inside_outside(st, block, heads, outside, reach);
    set_foreach(outside, e) _zuna_set_remove_key(remaining, e->key);
    organize_levels(st, &outer, outside, reach, false);
    set *self = new_set(st);
    _zuna_set_add(self, block);
    loop_routing_start(st, {self, nullptr}, reach);
    _zuna_set_destroy(heads, nullptr);
    _zuna_set_destroy(outside, nullptr);
    _zuna_set_destroy(reach, nullptr);
  }

  set *reach = new_set(st);
  for (unsigned i = 0; i < 2; i++) {
    pyr_block *succ = successor(st, block, i);
    if (succ && !is_end(st, succ))
      _zuna_set_add(reach, succ);
  }
  pyr_list inner;
  organize_levels(st, &inner, remaining, reach, true);
  // Only the level records outlive the organisation.
  _zuna_set_destroy(remaining, nullptr);
  _zuna_set_destroy(reach, nullptr);

  if (!can_emit(st))
    return;
  pyr_jump_instr *exit = nullptr;
  pyr_foreach_instr_safe(instr, block) {
    if (instr->type == pyr_instr_type_jump) {
      exit = pyr_instr_as_jump(instr);
      break;
    }
    pyr_instr_remove_v(instr);
    pyr_builder_instr_insert(&st->b, instr);
  }

  if (!exit) {
    route_to(st, successor(st, block, 0));
  } else {
    switch (exit->type) {
    case pyr_jump_goto_if:
      route_to_cond(st, exit->condition.def, exit->target, exit->else_target);
      break;
    case pyr_jump_goto:
      route_to(st, exit->target);
      break;
    case pyr_jump_return:
      route_to(st, st->impl->end_block);
      break;
    case pyr_jump_halt:
    case pyr_jump_abort:
      jump(st, exit->type);
      break;
    default: // break and continue have no loop to leave in goto form
      st->failed = true;
      break;
    }
  }

  plant_levels(st, &inner);
  if (is_loop) {
    loop_routing_end(st);
    plant_levels(st, &outer);
  }
  st->depth--;
}

// False when the body broke the routing invariants.
bool lower_goto_ifs_impl(pyr_function_impl *impl)
{
  pyr_metadata_require(impl, pyr_metadata_block_index | pyr_metadata_dominance);
  for (pyr_block *block = pyr_unstructured_start_block(impl); block; block = pyr_block_unstructured_next(block))
    pyr_lower_phis_to_regs_block(block, true);

  structurizer st = {};
  st.impl = impl;
  st.ctx = ralloc_context(nullptr);
  // Cutting the body out rewires edges at its two ends; route by the edges
  // as they were.
  st.succs.assign(size_t(impl->num_blocks + 1) * 2, nullptr);
  for (pyr_block *block = pyr_unstructured_start_block(impl); block; block = pyr_block_unstructured_next(block)) {
    if (block->index >= impl->num_blocks) {
      st.failed = true;
      break;
    }
    st.succs[size_t(block->index) * 2] = block->successors[0];
    st.succs[size_t(block->index) * 2 + 1] = block->successors[1];
  }
  pyr_block *start = pyr_unstructured_start_block(impl);

  pyr_cf_list body;
  pyr_cf_extract(&body, pyr_before_cf_list(&impl->body), pyr_after_cf_list(&impl->body));
  impl->structured = 1;
  st.b = pyr_builder_create(impl);
  st.b.cursor = pyr_before_cf_list(&impl->body);

  set *end = new_set(&st), *empty = new_set(&st);
  _zuna_set_add(end, impl->end_block);
  st.state.onward = {end, nullptr};
  st.state.on_break = st.state.on_continue = {empty, nullptr};
  if (!st.failed)
    pyr_structurize(&st, start);
  if (!st.failed && (st.state.saved || st.state.onward.blocks != end || st.state.onward.split))
    st.failed = true;

  ralloc_free(st.ctx);
  pyr_cf_delete(&body);
  pyr_progress(true, impl, pyr_metadata_none);
  if (st.failed)
    return false;
  pyr_repair_ssa_impl(impl);
  pyr_lower_reg_intrinsics_to_ssa_impl(impl);
  return true;
}

} // namespace

bool pyr_lower_goto_ifs(pyr_shader *shader, bool *malformed)
{
  bool ok = true;
  pyr_foreach_function_impl(impl, shader) {
    if (impl->structured) {
      pyr_progress(false, impl, pyr_metadata_all);
      continue;
    }
    ok = lower_goto_ifs_impl(impl) && ok;
    if (!ok)
      break;
  }
  if (malformed)
    *malformed = !ok;
  if (ok)
    pyr_lower_continue_constructs(shader);
  return true;
}
