/*
 * Checks function bodies for structural damage and prints shaders as text for comparison. The
 * validator first walks the control-flow tree, filling shared tables of blocks, definitions and
 * instruction positions, and stops there if that walk found problems, since the later checks rely
 * on those tables. It then recomputes block indices and dominance, and compares edges, sources and
 * use lists against the tables. The dumper is independent of it: it renumbers values and blocks,
 * then walks the same kind of tree while appending indented lines to one string.
 */
#include "pyr_validate.h"

#include <cstdio>
#include <map>
#include <set>
#include <vector>

namespace {

// State for validating one body. The tables start empty and are filled by check_list and
// check_block, so an instance serves for a single run.
struct validator {
  pyr_function_impl *impl;
  std::string errors;
  std::set<pyr_block *> blocks;
  // Maps each value to the instruction defining it. A value missing here is treated as not
  // belonging to the body.
  std::map<const pyr_def *, pyr_instr *> defs;
  std::set<unsigned> indices;
  // Doubles as the membership test for instructions in check_uses, since every instruction met in
  // the walk gets an entry.
  std::map<pyr_instr *, unsigned> position; // order within its block

  // Appends one line and returns, so a single run can report several problems. Text beyond 255
  // characters is cut off. The format attribute counts the hidden `this` as argument 1, which
  // makes `fmt` argument 2.
  void fail(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
  {
    char buf[256];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    errors += buf;
    errors += '\n';
  }

  // Recurses through nested ifs and loops. `parent` is the node that must own every entry: the
  // body's own node at the top, the if or loop below it.
  void check_list(pyr_list *list, pyr_cf_node *parent)
  {
    if (pyr_list_is_empty(list)) {
      fail("empty control-flow list");
      return;
    }
    pyr_cf_node *first = (pyr_cf_node *)pyr_list_first(list);
    pyr_cf_node *last = (pyr_cf_node *)pyr_list_last(list);
    if (first->type != pyr_cf_node_block || last->type != pyr_cf_node_block)
      fail("control-flow list does not begin and end with a block");
    // Starts as a kind that is not a block, so a leading block is not taken for the second of an
    // adjacent pair, while a leading if or loop is still reported as lacking a block before it.
    pyr_cf_node_type prev_type = pyr_cf_node_function;
    pyr_list_foreach(pyr_cf_node, node, list) {
      if (node->parent != parent)
        fail("node with the wrong parent");
      // An unstructured body is a flat list of blocks joined by gotos.
      if (node->type == pyr_cf_node_block && prev_type == pyr_cf_node_block && impl->structured)
        fail("two adjacent blocks");
      if (node->type != pyr_cf_node_block && prev_type != pyr_cf_node_block)
        fail("if or loop not preceded by a block");
      prev_type = node->type;
      switch (node->type) {
      case pyr_cf_node_block:
        check_block(pyr_cf_node_as_block(node));
        break;
      case pyr_cf_node_if: {
        struct pyr_if *nif = pyr_cf_node_as_if(node);
        if (!nif->condition.def || !pyr_src_is_registered(&nif->condition))
          fail("if condition not registered");
        check_list(&nif->then_list, node);
        check_list(&nif->else_list, node);
        break;
      }
      case pyr_cf_node_loop: {
        pyr_loop *loop = pyr_cf_node_as_loop(node);
        check_list(&loop->body, node);
        if (pyr_loop_has_continue_construct(loop))
          check_list(&loop->continue_list, node);
        break;
      }
      default:
        fail("function body inside a list");
      }
    }
  }

  // Records the block and its instructions for the later checks, and tests what can be judged from
  // this block alone. Edges and sources have to wait, since they may refer to blocks not yet
  // visited.
  void check_block(pyr_block *block)
  {
    blocks.insert(block);
    if (block->impl != impl)
      fail("block owned by another body");
    bool phis_done = false;
    unsigned pos = 0;
    pyr_foreach_instr(instr, block) {
      // Positions count from 0 in each block, so they can be compared only between instructions of
      // the same block.
      position[instr] = pos++;
      if (instr->block != block)
        fail("instruction with the wrong block");
      if (instr->type == pyr_instr_type_phi) {
        if (phis_done)
          fail("phi after a non-phi");
      } else {
        phis_done = true;
      }
      if (instr->type == pyr_instr_type_jump && pyr_instr_next(instr))
        fail("jump not last in its block");
      if (pyr_def *def = pyr_instr_def(instr)) {
        if (defs.count(def))
          fail("value defined twice");
        defs[def] = instr;
        // The insert fails when another value already took this number, which catches two distinct
        // values sharing an index.
        if (!indices.insert(def->index).second)
          fail("value index %u given twice", def->index);
        // Indices run from 0 to ssa_alloc - 1, so an array of ssa_alloc entries can be indexed by
        // any value; with ssa_alloc 8, index 8 is reported.
        if (def->index >= impl->ssa_alloc)
          fail("value index %u not below ssa_alloc %u", def->index, impl->ssa_alloc);
      }
    }
  }

  // Whether the definition of `def` dominates a use at `instr` in `block`.
  bool dominates(pyr_def *def, pyr_block *use_block, pyr_instr *use_instr)
  {
    pyr_instr *d = defs[def];
    if (d->block == use_block) {
      // A null instruction stands for a use at the very end of the block, as with an if condition
      // or a phi source, so any definition in the block comes early enough.
      if (!use_instr)
        return true;
      // The comparison is strict, so an instruction that reads its own result is reported.
      return position[d] < position[use_instr];
    }
    return pyr_block_dominates(d->block, use_block);
  }

  // Checks one source from the user's side. The early returns guard the steps below, which need a
  // value and its entry in `defs`. `use_instr` is null for uses at the end of `use_block`.
  void check_src(pyr_src *src, pyr_block *use_block, pyr_instr *use_instr)
  {
    if (!src->def) {
      fail("empty source");
      return;
    }
    if (!defs.count(src->def)) {
      fail("source reads value %u that is not defined in the body", src->def->index);
      return;
    }
    if (!pyr_src_is_registered(src))
      fail("source of value %u not registered", src->def->index);
    unsigned found = 0;
    // Compares the address of the source, not its value. An instruction reading %3 twice has two
    // entries in the use list of %3, and each source must find itself exactly once.
    pyr_foreach_use_including_if(use, src->def) found += use == src;
    if (found != 1)
      fail("source of value %u appears %u times in its use list", src->def->index, found);
    // Uses in unreachable blocks are exempt, because no path from the start leads there for
    // dominance to describe.
    if (!pyr_block_is_unreachable(use_block) && !dominates(src->def, use_block, use_instr))
      fail("value %u does not dominate its use", src->def->index);
  }

  // Compares both directions of the edges at one block, then its phis against its predecessors. It
  // needs `blocks` complete, so it runs only after the whole walk.
  void check_graph(pyr_block *block)
  {
    for (pyr_block *succ : block->successors) {
      if (!succ)
        continue;
      unsigned n = 0;
      pyr_block_foreach_pred(p, succ) n += p == block;
      if (n != 1)
        fail("block %u is %u times a predecessor of its successor %u", block->index, n, succ->index);
    }
    pyr_block_foreach_pred(pred, block) {
      if (!blocks.count(pred))
        fail("predecessor of block %u is outside the body", block->index);
      if (pred->successors[0] != block && pred->successors[1] != block)
        fail("predecessor %u of block %u does not name it as successor", pred->index, block->index);
    }
    pyr_foreach_phi(phi, block) {
      unsigned nsrc = 0;
      pyr_foreach_phi_src(src, phi) {
        nsrc++;
        unsigned matches = 0;
        pyr_block_foreach_pred(pred, block) matches += pred == src->pred;
        // A source with a null predecessor is printed with block number ~0u, so that reporting it
        // does not follow the null pointer.
        if (matches != 1)
          fail("phi %u has a source for %u, not a predecessor of block %u", phi->def.index,
               src->pred ? src->pred->index : ~0u, block->index);
        if (pyr_src_parent_instr(&src->src) != &phi->instr)
          fail("phi source with the wrong parent");
      }
      if (nsrc != pyr_block_num_preds(block))
        fail("phi %u has %u sources for %u predecessors", phi->def.index, nsrc,
             pyr_block_num_preds(block));
    }
  }

  void check_uses()
  {
    // Every use-list entry must be a source of an instruction in the body or
    // an if condition.
    for (auto &[def, instr] : defs) {
      pyr_foreach_use_including_if(src, def) {
        // This is the opposite direction to check_src: it starts from the use list and so finds
        // stale entries that no source in the body would lead to.
        if (src->def != def)
          fail("use of value %u names another value", def->index);
        if (pyr_src_is_if(src))
          continue;
        // An instruction that was taken out of the body but left its sources registered shows up
        // here, and the message tells whether it is still linked into some list.
        pyr_instr *user = pyr_src_parent_instr(src);
        if (!position.count(user))
          fail("value %u used by an instruction outside the body (kind %u, %s)", def->index,
               user->type, pyr_node_is_linked(&user->node) ? "linked" : "removed");
      }
    }
  }

  // Runs the checks in order of dependence: the tree walk fills the tables, fresh dominance comes
  // next, and the source checks use both.
  void run()
  {
    check_list(&impl->body, &impl->cf_node);
    if (!pyr_list_is_empty(&impl->end_block->instr_list))
      fail("end block holds instructions");
    // The end block is not part of the body list but is a successor of other blocks, so it is
    // added by hand for the edge and metadata checks.
    blocks.insert(impl->end_block);
    // Later steps follow parent, block and value links, so they are skipped when the walk has
    // already found these inconsistent.
    if (!errors.empty())
      return;

    // Analyses the body claims valid must match a fresh computation; the
    // mask is left as it was.
    const uint32_t mask = impl->valid_metadata;
    // Holds the index and immediate dominator of each block as found, since the recomputation
    // below overwrites both.
    std::map<pyr_block *, std::pair<unsigned, pyr_block *>> claimed;
    for (pyr_block *b : blocks)
      claimed[b] = {b->index, b->imm_dom};
    // With the two bits cleared, the request below has to compute both analyses anew instead of
    // accepting what the body claims.
    impl->valid_metadata &= ~uint32_t(pyr_metadata_block_index | pyr_metadata_dominance);
    pyr_metadata_require(impl, pyr_metadata_block_index | pyr_metadata_dominance);
    for (pyr_block *b : blocks) {
      if ((mask & pyr_metadata_block_index) && claimed[b].first != b->index)
        fail("block index marked valid but stale (%u, now %u)", claimed[b].first, b->index);
      if ((mask & pyr_metadata_dominance) && claimed[b].second != b->imm_dom)
        fail("dominance marked valid but stale at block %u", b->index);
    }
    // Puts the two bits back as they were and keeps any others now set. If only dominance was
    // valid before, the block-index bit is cleared again, although the blocks keep the freshly
    // computed numbers and dominators that the checks below use.
    impl->valid_metadata = mask | (impl->valid_metadata & ~uint32_t(pyr_metadata_block_index |
                                                                   pyr_metadata_dominance));

    for (pyr_block *b : blocks)
      check_graph(b);

    pyr_foreach_block(block, impl) {
      // A block whose control falls through must be linked to where it falls.
      pyr_foreach_instr(instr, block) {
        if (instr->type == pyr_instr_type_phi) {
          pyr_foreach_phi_src(src, pyr_instr_as_phi(instr)) {
            if (!src->src.def || !defs.count(src->src.def)) {
              fail("phi source without a value of the body");
              continue;
            }
            // A phi reads its value on the edge from the predecessor, so the value must be
            // available at that block's end. This lets a phi at a loop's head read a value defined
            // further down in the loop.
            check_src(&src->src, src->pred, nullptr);
          }
          continue;
        }
        // Carries the validator and the current position through the callback's untyped pointer,
        // as a lambda without captures is passed.
        struct ctx_t {
          validator *v;
          pyr_block *b;
          pyr_instr *i;
        } ctx = {this, block, instr};
        pyr_foreach_src(
            instr,
            [](pyr_src *src, void *state) {
              auto *c = (ctx_t *)state;
              if (pyr_src_parent_instr(src) != c->i)
                c->v->fail("source with the wrong parent");
              c->v->check_src(src, c->b, c->i);
              // Returning true keeps the walk going, so one bad source does not hide the next.
              return true;
            },
            &ctx);
        if (instr->type == pyr_instr_type_alu) {
          // A swizzle past the source's components reads another value's bits.
          auto *alu = pyr_instr_as_alu(instr);
          // Only the components the operation reads are tested. Reading component 2 of a
          // two-component value is reported, since its valid components are 0 and 1.
          for (unsigned i = 0; i < pyr_op_infos[alu->op].num_inputs; i++)
            for (unsigned c = 0; c < pyr_ssa_alu_instr_src_components(alu, i); c++)
              if (alu->src[i].src.def && alu->src[i].swizzle[c] >= alu->src[i].src.def->num_components)
                fail("%s source %u component %u swizzles %u of a %u-component value", pyr_op_infos[alu->op].name, i,
                     c, alu->src[i].swizzle[c], alu->src[i].src.def->num_components);
        }
      }
      // The condition is read after the last instruction of the block before the if, hence the
      // null instruction.
      if (struct pyr_if *nif = pyr_block_get_following_if(block)) {
        if (nif->condition.def && defs.count(nif->condition.def))
          check_src(&nif->condition, block, nullptr);
      }
    }
    check_uses();
  }
};

} // namespace

// Returns the problems of one body, empty when none were found. The body is not left untouched:
// its block indices and dominators may be recomputed.
std::string pyr_validate_impl(pyr_function_impl *impl)
{
  validator v;
  v.impl = impl;
  v.run();
  return v.errors;
}

std::string pyr_validate_shader(pyr_shader *shader)
{
  std::string errors;
  pyr_foreach_function_impl(impl, shader) {
    std::string e = pyr_validate_impl(impl);
    // `impl_func` is declared by the iteration macro. Bodies without problems add nothing, so the
    // result stays empty if all of them pass.
    if (!e.empty())
      errors += std::string(impl_func->name ? impl_func->name : "(unnamed function)") + ":\n" + e;
  }
  return errors;
}

// ---------------------------------------------------------------------------
// Structural dump

namespace {

// Builds the dump in `out`; `depth` is the current nesting level, and whoever raises it must lower
// it again.
struct dumper {
  std::string out;
  int depth = 0;

  void line(const std::string &s) { out += std::string(size_t(depth) * 2, ' ') + s + "\n"; }

  // The doubled percent sign prints one, so index 7 becomes "%7".
  static std::string def_name(const pyr_def *d)
  {
    char buf[32];
    snprintf(buf, sizeof(buf), "%%%u", d->index);
    return buf;
  }

  // Renders one instruction on one line. A result comes first as components, bit size and number,
  // so a four-component 32-bit value numbered 7 starts with "4x32 %7 = ".
  std::string instr_text(pyr_instr *instr)
  {
    char buf[128];
    std::string s;
    if (pyr_def *d = pyr_instr_def(instr)) {
      snprintf(buf, sizeof(buf), "%ux%u %s = ", d->num_components, d->bit_size, def_name(d).c_str());
      s += buf;
    }
    switch (instr->type) {
    case pyr_instr_type_alu: {
      auto *alu = pyr_instr_as_alu(instr);
      s += pyr_op_infos[alu->op].name;
      for (unsigned i = 0; i < pyr_op_infos[alu->op].num_inputs; i++) {
        s += " " + def_name(alu->src[i].src.def) + ".";
        for (unsigned c = 0; c < pyr_ssa_alu_instr_src_components(alu, i); c++)
          s += "xyzwefghijklmnop"[alu->src[i].swizzle[c]];
      }
      break;
    }
    case pyr_instr_type_load_const: {
      auto *lc = pyr_instr_as_load_const(instr);
      s += "const";
      for (unsigned c = 0; c < lc->def.num_components; c++) {
        // Constants are printed as raw bits at their own width, so values that compare equal but
        // differ in bits, such as 0.0 and -0.0, stay distinct.
        snprintf(buf, sizeof(buf), " 0x%llx", (unsigned long long)pyr_const_value_as_uint(lc->value[c], lc->def.bit_size));
        s += buf;
      }
      break;
    }
    case pyr_instr_type_undef:
      s += "undef";
      break;
    case pyr_instr_type_phi:
      s += "phi";
      // Sources appear in list order, so two phis with the same sources in a different order give
      // different text.
      pyr_foreach_phi_src(src, pyr_instr_as_phi(instr)) {
        snprintf(buf, sizeof(buf), " b%u:%s", src->pred->index, def_name(src->src.def).c_str());
        s += buf;
      }
      break;
    case pyr_instr_type_jump: {
      // Indexed by the jump's type, so the order of these names has to follow that enumeration.
      static const char *names[] = {"return", "halt", "abort", "break", "continue", "goto", "goto_if"};
      s += names[pyr_instr_as_jump(instr)->type];
      break;
    }
    case pyr_instr_type_intrinsic: {
      auto *intr = pyr_instr_as_intrinsic(instr);
      s += pyr_intrinsic_infos[intr->intrinsic].name;
      for (unsigned i = 0; i < pyr_intrinsic_infos[intr->intrinsic].num_srcs; i++)
        s += " " + def_name(intr->src[i].def);
      for (unsigned i = 0; i < pyr_intrinsic_infos[intr->intrinsic].num_index_slots; i++) {
        snprintf(buf, sizeof(buf), " [%u]", intr->const_index[i]);
        s += buf;
      }
      break;
    }
    case pyr_instr_type_deref: {
      auto *d = pyr_instr_as_deref(instr);
      snprintf(buf, sizeof(buf), "deref%u modes=0x%x", d->deref_type, d->modes);
      s += buf;
      if (d->deref_type == pyr_deref_type_var)
        s += std::string(" ") + (d->var->name ? d->var->name : "?");
      else
        s += " " + def_name(d->parent.def);
      break;
    }
    case pyr_instr_type_tex: {
      auto *t = pyr_instr_as_tex(instr);
      snprintf(buf, sizeof(buf), "tex op=%u dim=%u", t->op, t->sampler_dim);
      s += buf;
      for (unsigned i = 0; i < t->num_srcs; i++) {
        snprintf(buf, sizeof(buf), " %s(%u)", def_name(t->src[i].src.def).c_str(), t->src[i].src_type);
        s += buf;
      }
      break;
    }
    case pyr_instr_type_call: {
      auto *c = pyr_instr_as_call(instr);
      s += std::string("call ") + c->callee->name;
      for (unsigned i = 0; i < c->num_params; i++)
        s += " " + def_name(c->params[i].def);
      break;
    }
    case pyr_instr_type_cmat_call:
      s += "cmat_call";
      break;
    }
    return s;
  }

  void block(pyr_block *b)
  {
    char buf[96];
    // A missing successor is printed as -1, so a block leading only to block 3 shows "succs b3
    // b-1".
    snprintf(buf, sizeof(buf), "block b%u: succs b%d b%d preds %u", b->index,
             b->successors[0] ? int(b->successors[0]->index) : -1,
             b->successors[1] ? int(b->successors[1]->index) : -1, pyr_block_num_preds(b));
    line(buf);
    depth++;
    pyr_foreach_instr(instr, b) line(instr_text(instr));
    depth--;
  }

  // Mirrors the nesting of the control flow: each inner list is printed one level deeper than the
  // lines that open and close it.
  void list(pyr_list *l)
  {
    pyr_list_foreach(pyr_cf_node, node, l) {
      switch (node->type) {
      case pyr_cf_node_block:
        block(pyr_cf_node_as_block(node));
        break;
      case pyr_cf_node_if: {
        struct pyr_if *nif = pyr_cf_node_as_if(node);
        line("if " + def_name(nif->condition.def) + " control=" + std::to_string(nif->control));
        depth++;
        list(&nif->then_list);
        depth--;
        line("else");
        depth++;
        list(&nif->else_list);
        depth--;
        line("endif");
        break;
      }
      case pyr_cf_node_loop: {
        pyr_loop *loop = pyr_cf_node_as_loop(node);
        line("loop control=" + std::to_string(loop->control));
        depth++;
        list(&loop->body);
        if (pyr_loop_has_continue_construct(loop)) {
          // Steps back out for the "continue" line, so that it lines up with "loop" and "endloop",
          // then in again for the continue list.
          depth--;
          line("continue");
          depth++;
          list(&loop->continue_list);
        }
        depth--;
        line("endloop");
        break;
      }
      default:
        break;
      }
    }
  }
};

} // namespace

std::string pyr_test_dump_shader(pyr_shader *shader)
{
  dumper d;
  pyr_foreach_shader_variable(var, shader) d.line(std::string("var ") + (var->name ? var->name : "") +
                                                   " mode=" + std::to_string(var->data.mode));
  pyr_foreach_function(func, shader) {
    d.line(std::string("function ") + func->name);
    if (!func->impl)
      continue;
    pyr_function_impl *impl = func->impl;
    // Numbers must be assigned before anything is printed, since a block's line names successors
    // that come after it. This changes the value and block numbers stored in the shader.
    pyr_index_ssa_defs(impl);
    // Clears the claim that indices are current, so that the numbering below is done anew.
    impl->valid_metadata &= ~uint32_t(pyr_metadata_block_index);
    pyr_index_blocks(impl);
    d.depth++;
    pyr_foreach_variable(var, &impl->locals) d.line(std::string("local ") + (var->name ? var->name : ""));
    d.list(&impl->body);
    d.depth--;
  }
  return d.out;
}
