// Randomised editing of nested bodies, dominance against brute force, and
// clones of looped shaders.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "pyr_random_ir.h"
#include "pyr_validate.h"

namespace pyr_edit_random_test {

namespace {

// A random shader and the edits applied to it. Each edit picks its place at random and returns
// without a change when the pick would be illegal; whatever it does change must leave the shader
// valid, because the sequence test validates after each step.
struct editor {
  std::mt19937 rng;
  pyr_random_shader rs;
  // Values defined at the head of the start block. The edits treat them as readable from any
  // block, which spares a dominance query.
  std::set<pyr_def *> globals;

  explicit editor(unsigned seed) : rng(seed)
  {
    rs = pyr_make_random_shader(rng, 3);
    globals.insert(rs.globals.begin(), rs.globals.end());
    // One use that no edit removes keeps the globals alive under dead-code
    // deletion.
    pyr_builder b = pyr_builder_at(pyr_after_instr(pyr_def_instr(rs.globals.back())));
    // The vec reads the first four globals, so the generator has to supply at least four. It sits
    // directly behind the last global.
    anchor = pyr_instr_as_alu(pyr_def_instr(pyr_vec(&b, rs.globals.data(), 4)));
  }
  // Also marks the end of the globals for random_cursor. It has no use of its own, so remove_dead
  // must skip it by name.
  pyr_alu_instr *anchor;
  ~editor() { ralloc_free(rs.shader); }

  // Returns 0 to n - 1. n must be at least 1, since n - 1 wraps for 0; callers with a list that
  // may be empty return before picking. pick(2) serves as a coin toss.
  unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng); }

  // Clearing the valid bits first forces a full recomputation. Moves compare instruction indices
  // and dominance, and both are stale after an earlier edit.
  void refresh_dominance()
  {
    rs.impl->valid_metadata = 0;
    pyr_metadata_require(rs.impl, pyr_metadata_block_index | pyr_metadata_dominance |
                                      pyr_metadata_instr_index);
  }

  // A random cursor after the phis of a block and not after its jump.
  pyr_cursor random_cursor(pyr_block *block)
  {
    std::vector<pyr_cursor> options;
    pyr_instr *first_non_phi = nullptr;
    pyr_foreach_instr(instr, block) {
      if (instr->type != pyr_instr_type_phi) {
        first_non_phi = instr;
        break;
      }
    }
    // In the start block the candidates begin behind the anchor instead of behind the phis, so
    // nothing is placed ahead of a global it might read.
    if (block == pyr_start_block(rs.impl)) {
      // After the globals, which everything reads.
      pyr_instr *last_global = &anchor->instr;
      first_non_phi = pyr_instr_next(last_global);
      if (!first_non_phi) {
        options.push_back(pyr_after_instr(last_global));
        return options[0];
      }
    }
    if (!first_non_phi) {
      options.push_back(pyr_after_phis(block));
    } else {
      // A cursor in front of a jump is allowed. The end of the block is offered only when there is
      // no jump, as nothing may follow one.
      for (pyr_instr *i = first_non_phi; i; i = pyr_instr_next(i))
        options.push_back(pyr_before_instr(i));
      if (!pyr_block_ends_in_jump(block))
        options.push_back(pyr_after_block(block));
    }
    return options[pick(unsigned(options.size()))];
  }

  pyr_block *random_block()
  {
    auto blocks = pyr_test_blocks(rs.impl);
    return blocks[pick(unsigned(blocks.size()))];
  }

  std::vector<pyr_alu_instr *> alus()
  {
    std::vector<pyr_alu_instr *> out;
    pyr_foreach_block(block, rs.impl) {
      pyr_foreach_instr(instr, block) {
        if (instr->type == pyr_instr_type_alu)
          out.push_back(pyr_instr_as_alu(instr));
      }
    }
    return out;
  }

  // Whether the point before `at` (an instruction, or the block's end)
  // lies after a definition.
  static bool def_reaches(pyr_def *def, pyr_block *block, pyr_instr *at)
  {
    // Within one block the smaller instruction index comes first, and a null at means the end of
    // the block, which every definition in it precedes. Across blocks dominance decides. Both need
    // refresh_dominance since the last edit.
    pyr_instr *d = pyr_def_instr(def);
    if (d->block == block) {
      if (!at)
        return true;
      return d->index < at->index;
    }
    return pyr_block_dominates(d->block, block);
  }

  // Reduces the cursor forms to the instruction right behind the insertion point. Null stands for
  // the end of the block, also for a cursor after its last instruction.
  static pyr_instr *cursor_instr(pyr_cursor c)
  {
    switch (c.option) {
    case pyr_cursor_before_instr:
      return c.instr;
    case pyr_cursor_after_instr:
      return pyr_instr_next(c.instr);
    case pyr_cursor_before_block:
      return pyr_block_first_instr(c.block);
    default:
      return nullptr;
    }
  }

  void insert_alu()
  {
    refresh_dominance();
    pyr_block *block = random_block();
    pyr_cursor c = random_cursor(block);
    pyr_instr *at = cursor_instr(c);
    // Sources are the globals and the ALU results that precede the cursor in the same block, so
    // whatever is picked dominates the new instruction without a query.
    std::vector<pyr_def *> srcs(rs.globals.begin(), rs.globals.end());
    pyr_foreach_instr(instr, block) {
      if (instr == at)
        break;
      if (instr->type == pyr_instr_type_alu)
        srcs.push_back(&pyr_instr_as_alu(instr)->def);
    }
    pyr_builder b = pyr_builder_at(c);
    pyr_def *x = srcs[pick(unsigned(srcs.size()))];
    pyr_def *y = srcs[pick(unsigned(srcs.size()))];
    // The pool mixes shapes: in the start block it can hold the four-component anchor. Only scalar
    // 32-bit pairs go into the add; for others the step does nothing.
    if (x->bit_size != 32 || y->bit_size != 32 || x->num_components != 1 || y->num_components != 1)
      return;
    pyr_iadd(&b, x, y);
  }

  void move_alu()
  {
    auto list = alus();
    if (list.empty())
      return;
    pyr_alu_instr *alu = list[pick(unsigned(list.size()))];
    refresh_dominance();
    // Values stay in their block unless they read only globals, which can
    // go to the start block: later jump edits then cannot break dominance.
    bool global_srcs = true;
    for (unsigned i = 0; i < pyr_op_infos[alu->op].num_inputs; i++)
      global_srcs &= globals.count(alu->src[i].src.def) != 0;
    pyr_block *block = global_srcs && pick(2) ? pyr_start_block(rs.impl) : alu->instr.block;
    pyr_cursor c = random_cursor(block);
    pyr_instr *at = cursor_instr(c);
    if (at == &alu->instr)
      return;
    // First legality test: each source must already be defined at the new place.
    for (unsigned i = 0; i < pyr_op_infos[alu->op].num_inputs; i++)
      if (!def_reaches(alu->src[i].src.def, block, at))
        return;
    // The new place must come before every use.
    bool ok = true;
    pyr_foreach_use_including_if(src, &alu->def) {
      pyr_block *ub = pyr_src_get_block(src);
      // An if condition is read after the last instruction of its block and a phi source on the
      // edge that leaves it, so both count as uses at the end of ub, shown by a null ui.
      pyr_instr *ui = pyr_src_is_if(src) ? nullptr : pyr_src_parent_instr(src);
      if (ui && ui->type == pyr_instr_type_phi)
        ui = nullptr;
      if (ub == block) {
        // A use with index 7 forbids a target in front of index 9, but not one in front of index 7
        // itself. At the end of the block, any ordinary use in the same block is too early.
        if (at && ui && ui->index < at->index)
          ok = false;
        if (!at && ui)
          ok = false;
      } else if (!pyr_block_dominates(block, ub)) {
        ok = false;
      }
    }
    if (!ok)
      return;
    // Moving next to itself is a no-op the operation reports.
    bool moved = pyr_instr_move(c, &alu->instr);
    (void)moved;
  }

  void remove_dead()
  {
    auto list = alus();
    for (pyr_alu_instr *alu : list) {
      if (alu != anchor && pyr_def_is_unused(&alu->def) && pick(2)) {
        // Freeing with dead-code deletion can also free the operands' instructions, which may be
        // in the list taken above. Returning at once avoids touching a stale pointer.
        pyr_instr_free_and_dce(&alu->instr);
        return;
      }
    }
  }

  static pyr_loop *innermost_loop(pyr_block *block)
  {
    for (pyr_cf_node *n = block->cf_node.parent; n; n = n->parent)
      if (n->type == pyr_cf_node_loop)
        return pyr_cf_node_as_loop(n);
    return nullptr;
  }

  void add_jump()
  {
    pyr_block *block = random_block();
    // The start block stays without a jump: it lies outside any loop, so it would get a return
    // that cuts off the rest of the body.
    if (pyr_block_ends_in_jump(block) || block == pyr_start_block(rs.impl))
      return;
    pyr_jump_type type = pyr_jump_return;
    if (innermost_loop(block))
      type = pick(2) ? pyr_jump_break : pyr_jump_continue;
    pyr_jump_instr *jump = pyr_jump_instr_create(rs.shader, type);
    pyr_instr_insert(pyr_after_block(block), &jump->instr);
    // The successors are read after the insertion, when they are the jump's targets. Each has
    // gained a predecessor, so its phis need a source for this block; an undef fills it. The end
    // block is left out.
    for (pyr_block *succ : block->successors)
      if (succ && succ != rs.impl->end_block)
        pyr_insert_phi_undef(succ, block);
  }

  void remove_jump()
  {
    std::vector<pyr_instr *> jumps;
    pyr_foreach_block(block, rs.impl) {
      if (pyr_block_ends_in_jump(block))
        jumps.push_back(pyr_block_last_instr(block));
    }
    if (jumps.empty())
      return;
    // Nothing is repaired afterwards, so the removal itself has to leave successors and phis in a
    // valid state.
    pyr_instr_remove_v(jumps[pick(unsigned(jumps.size()))]);
  }

  // An if or loop comes directly after a block in its list, so asking each block for its next node
  // finds every one once, nested ones included.
  std::vector<pyr_cf_node *> ifs_and_loops()
  {
    std::vector<pyr_cf_node *> out;
    pyr_foreach_block(block, rs.impl) {
      pyr_cf_node *next = pyr_cf_node_next(&block->cf_node);
      if (next && next->type != pyr_cf_node_block)
        out.push_back(next);
    }
    return out;
  }

  // All blocks nested in a node.
  static void collect_blocks(pyr_cf_node *node, std::set<pyr_block *> &out)
  {
    pyr_block *first = pyr_cf_node_cf_tree_first(node), *last = pyr_cf_node_cf_tree_last(node);
    for (pyr_block *b = first;; b = pyr_block_cf_tree_next(b)) {
      out.insert(b);
      if (b == last)
        break;
    }
  }

  // The node reads only globals from outside, its values are used only
  // inside, and it has no break or continue that leaves it.
  bool self_contained(pyr_cf_node *node, pyr_def *extra)
  {
    std::set<pyr_block *> inside;
    collect_blocks(node, inside);
    // extra is the condition that moves along with an if, or null for a loop. Undefs in the start
    // block count like globals, because they too are available everywhere.
    auto readable = [&](pyr_def *def) {
      pyr_instr *d = pyr_def_instr(def);
      return def == extra || globals.count(def) || inside.count(d->block) ||
             (d->type == pyr_instr_type_undef && d->block == pyr_start_block(rs.impl));
    };
    for (pyr_block *b : inside) {
      // An if's condition belongs to the control-flow node and not to an instruction, so the walk
      // over instruction sources below would miss it.
      struct pyr_if *nif = pyr_block_get_following_if(b);
      if (nif && !readable(nif->condition.def))
        return false;
    }
    // The block after the node keeps the merge phis with the region.
    pyr_block *after = pyr_cf_node_as_block(pyr_cf_node_next(node));
    for (pyr_block *b : inside) {
      for (pyr_instr *instr = pyr_block_first_instr(b); instr; instr = pyr_instr_next(instr)) {
        if (instr->type == pyr_instr_type_jump) {
          auto t = pyr_instr_as_jump(instr)->type;
          // A break or continue may stay when its loop is the node itself or lies inside it. For
          // an if node the first comparison always holds, so the header of the innermost loop must
          // be among the inside blocks.
          if ((t == pyr_jump_break || t == pyr_jump_continue) &&
              innermost_loop(b) != (node->type == pyr_cf_node_loop ? pyr_cf_node_as_loop(node) : nullptr) &&
              !inside.count(pyr_loop_first_block(innermost_loop(b))))
            return false;
        }
        auto check = [&](pyr_src *src) { return readable(src->def); };
        bool ok = pyr_foreach_src(
            instr, [](pyr_src *src, void *state) { return (*(decltype(check) *)state)(src); },
            &check);
        if (!ok)
          return false;
        if (pyr_def *def = pyr_instr_def(instr)) {
          pyr_foreach_use_including_if(use, def) {
            if (!inside.count(pyr_src_get_block(use)))
              return false;
          }
        }
      }
    }
    // Merge phis travel with the node; they must be unused outside it.
    pyr_foreach_phi(phi, after) {
      if (!pyr_def_is_unused(&phi->def))
        return false;
      pyr_foreach_phi_src(src, phi) {
        if (!globals.count(src->src.def) && pyr_def_instr(src->src.def)->type != pyr_instr_type_undef)
          return false;
      }
    }
    return true;
  }

  void move_node()
  {
    auto nodes = ifs_and_loops();
    if (nodes.empty())
      return;
    pyr_cf_node *node = nodes[pick(unsigned(nodes.size()))];
    // An if takes its condition along when that is computed right before it
    // for it alone.
    pyr_cursor begin = pyr_before_cf_node(node);
    pyr_def *cond = nullptr;
    if (node->type == pyr_cf_node_if) {
      cond = pyr_cf_node_as_if(node)->condition.def;
      pyr_instr *ci = pyr_def_instr(cond);
      pyr_block *prev = pyr_cf_node_as_block(pyr_cf_node_prev(node));
      // The condition can travel only if it is the last instruction before the if and has no other
      // reader. Otherwise the extracted range would take along unrelated code or leave a use
      // behind.
      if (ci->block != prev || pyr_block_last_instr(prev) != ci || !pyr_def_has_single_use(cond) ||
          ci->type != pyr_instr_type_alu)
        return;
      for (unsigned i = 0; i < pyr_op_infos[pyr_instr_as_alu(ci)->op].num_inputs; i++)
        if (!globals.count(pyr_instr_as_alu(ci)->src[i].src.def))
          return;
      begin = pyr_before_instr(ci);
    }
    if (!self_contained(node, cond))
      return;
    pyr_cf_list list;
    pyr_cf_extract(&list, begin, pyr_after_cf_node(node));
    ASSERT_FALSE(pyr_list_is_empty(&list.list));
    // The target is chosen after the extraction, from the blocks that remain, so the piece cannot
    // be inserted into itself.
    pyr_block *target = random_block();
    pyr_cf_reinsert(&list, random_cursor(target));
    EXPECT_TRUE(pyr_list_is_empty(&list.list));
  }

  void delete_node()
  {
    auto nodes = ifs_and_loops();
    if (nodes.empty())
      return;
    // No self_contained test here: extraction and deletion have to cope with values of the node
    // that are still used behind it.
    pyr_cf_node *node = nodes[pick(unsigned(nodes.size()))];
    pyr_cf_list list;
    pyr_cf_extract(&list, pyr_before_cf_node(node), pyr_after_cf_node(node));
    pyr_cf_delete(&list);
  }

  // Repeated cases act as weights: of 11 equally likely numbers, three insert, two move an
  // instruction and two move a node. op_names must keep the same order and length.
  void step(unsigned op)
  {
    switch (op) {
    case 0: case 1: case 2: insert_alu(); break;
    case 3: case 4: move_alu(); break;
    case 5: remove_dead(); break;
    case 6: add_jump(); break;
    case 7: remove_jump(); break;
    case 8: case 9: move_node(); break;
    case 10: delete_node(); break;
    }
  }
};

const char *op_names[] = {"insert", "insert", "insert", "move", "move", "remove",
                          "add jump", "remove jump", "move node", "move node", "delete node"};

TEST(PyrEditRandom, SequencesKeepTheIrValid)
{
  // The seed fixes the shader and all picks, so with the same standard library a reported seed and
  // step can be replayed.
  for (unsigned seed = 1; seed <= 40; seed++) {
    editor e(seed);
    // Checked before the first edit, so that a bad generated shader is not blamed on an edit.
    ASSERT_EQ(pyr_validate_shader(e.rs.shader), "") << "seed " << seed << " (generated)\n"
                                                     << pyr_test_dump_shader(e.rs.shader);
    for (unsigned i = 0; i < 60; i++) {
      unsigned op = e.pick(11);
      e.step(op);
      std::string errors = pyr_validate_shader(e.rs.shader);
      ASSERT_EQ(errors, "") << "seed " << seed << " step " << i << " (" << op_names[op] << ")\n"
                            << pyr_test_dump_shader(e.rs.shader);
    }
  }
}

// ---------------------------------------------------------------------------
// Dominance against brute force

std::set<pyr_block *> reachable_without(pyr_function_impl *impl, pyr_block *removed)
{
  // Depth-first search from the start block as if removed were not there; null removes nothing and
  // gives the plain reachable set. Blocks are marked when pushed, so loops end. If the start block
  // itself is removed, the result is empty.
  std::set<pyr_block *> seen;
  std::vector<pyr_block *> stack;
  pyr_block *start = pyr_start_block(impl);
  if (start != removed) {
    stack.push_back(start);
    seen.insert(start);
  }
  while (!stack.empty()) {
    pyr_block *b = stack.back();
    stack.pop_back();
    for (pyr_block *s : b->successors) {
      if (s && s != removed && !seen.count(s)) {
        seen.insert(s);
        stack.push_back(s);
      }
    }
  }
  return seen;
}

TEST(PyrDominance, MatchesBruteForceOnRandomBodies)
{
  for (unsigned seed = 100; seed < 130; seed++) {
    editor e(seed);
    // Jumps make parts of the body unreachable.
    for (unsigned i = 0; i < 6; i++)
      e.step(e.pick(2) ? 6 : 0);
    pyr_function_impl *impl = e.rs.impl;
    e.refresh_dominance();

    auto blocks = pyr_test_blocks(impl);
    auto all = reachable_without(impl, nullptr);
    std::map<pyr_block *, std::set<pyr_block *>> dominated;
    for (pyr_block *a : blocks) {
      auto r = reachable_without(impl, a);
      for (pyr_block *b : blocks) {
        // a dominates b when taking a away cuts b off. An unreachable b is in no such set, so
        // every block is expected to dominate it.
        bool expect = a == b || !r.count(b);
        EXPECT_EQ(pyr_block_dominates(a, b), expect) << "seed " << seed << " b" << a->index << " dom b" << b->index;
        if (expect)
          dominated[a].insert(b);
      }
      EXPECT_EQ(pyr_block_is_unreachable(a), !all.count(a));
    }
    for (pyr_block *b : blocks) {
      if (!all.count(b) || b == pyr_start_block(impl)) {
        EXPECT_EQ(b->imm_dom, nullptr);
        continue;
      }
      // The immediate dominator is the strict dominator dominated by all others.
      pyr_block *idom = b->imm_dom;
      ASSERT_NE(idom, nullptr);
      EXPECT_TRUE(dominated[idom].count(b) && idom != b);
      for (pyr_block *a : blocks) {
        // Each other strict dominator of b must also dominate the immediate one, which makes that
        // the closest.
        if (a != b && dominated[a].count(b)) {
          EXPECT_TRUE(dominated[a].count(idom)) << "seed " << seed;
        }
      }
    }
    // Frontiers: b is in DF(a) when a dominates a reachable predecessor of b
    // but does not strictly dominate b.
    for (pyr_block *a : blocks) {
      if (!all.count(a))
        continue;
      for (pyr_block *b : blocks) {
        if (!all.count(b))
          continue;
        bool expect = false;
        pyr_block_foreach_pred(p, b) {
          // A loop header shows why a == b is let through: it dominates the end of its own body,
          // which jumps back to it, so it belongs to its own frontier.
          if (all.count(p) && dominated[a].count(p) && !(a != b && dominated[a].count(b)))
            expect = true;
        }
        EXPECT_EQ(_zuna_set_search(&a->dom_frontier, b) != nullptr, expect)
            << "seed " << seed << " DF(b" << a->index << ") has b" << b->index;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Cloning

TEST(PyrClone, ClonesOfLoopedShadersValidateAndDumpTheSame)
{
  for (unsigned seed = 200; seed < 225; seed++) {
    editor e(seed);
    for (unsigned i = 0; i < 20; i++)
      e.step(e.pick(11));
    ASSERT_PYR_VALID(e.rs.shader);
    // Cloned without a parent context, so the copy has its own lifetime and is freed separately
    // below.
    pyr_shader *copy = pyr_shader_clone(nullptr, e.rs.shader);
    EXPECT_PYR_VALID(copy);
    EXPECT_EQ(pyr_test_dump_shader(copy), pyr_test_dump_shader(e.rs.shader)) << "seed " << seed;
    // The copy shares nothing with the original.
    pyr_function_impl *ci = pyr_shader_get_entrypoint(copy);
    pyr_foreach_block(block, ci) {
      EXPECT_EQ(block->impl, ci);
      pyr_foreach_instr(instr, block) {
        pyr_foreach_src(
            instr,
            [](pyr_src *src, void *state) {
              // A source still pointing into the original could print the same text and pass the
              // dump comparison; the owning impl tells them apart.
              EXPECT_EQ(pyr_def_instr(src->def)->block->impl, (pyr_function_impl *)state);
              return true;
            },
            ci);
      }
    }
    ralloc_free(copy);

    // A body clone into the same shader validates as well.
    pyr_function *f = pyr_function_create(e.rs.shader, "copy");
    // The cloned body comes back unattached, so function and body are linked both ways before
    // validation. Both belong to the editor's shader and are freed with it.
    pyr_function_impl *fi = pyr_function_impl_clone(e.rs.shader, e.rs.impl);
    f->impl = fi;
    fi->function = f;
    EXPECT_EQ(pyr_validate_impl(fi), "");
  }
}

} // namespace

} // namespace pyr_edit_random_test
