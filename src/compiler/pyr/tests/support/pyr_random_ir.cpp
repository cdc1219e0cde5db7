/*
 * Grows a random control-flow tree by recursive descent and lists the blocks of a function. One
 * builder cursor is shared by the whole recursion, so each construct must be closed before the
 * next item starts. Values come from a pool of four constants made before any control flow. Phis
 * are added once a construct is closed, when the predecessors of its block are known.
 */
#include "pyr_random_ir.h"

namespace {

struct gen {
  std::mt19937 &rng;
  pyr_builder b;
  std::vector<pyr_def *> globals;
  unsigned max_depth;

  // Uniform in 0 to n - 1; n must be at least 1, since 0 would wrap the upper bound.
  unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng); }
  pyr_def *global() { return globals[pick(unsigned(globals.size()))]; }

  void alu_chain()
  {
    unsigned n = pick(3);
    pyr_def *prev = nullptr;
    for (unsigned i = 0; i < n; i++) {
      // The first operand may extend the chain; the second is a global, so no value crosses a
      // block.
      pyr_def *a = prev && pick(2) ? prev : global();
      prev = pick(2) ? pyr_iadd(&b, a, global()) : pyr_imul(&b, a, global());
    }
  }

  void add_phis(pyr_block *block, unsigned count)
  {
    pyr_cursor saved = b.cursor;
    for (unsigned i = 0; i < count; i++) {
      pyr_phi_instr *phi = pyr_phi_instr_create(b.shader);
      pyr_block_foreach_pred(pred, block) pyr_phi_instr_add_src(phi, pred, global());
      pyr_def_init(&phi->instr, &phi->def, 1, 32);
      pyr_instr_insert(pyr_before_block(block), &phi->instr);
    }
    // A cursor sitting before this block would put later instructions ahead of the new phis, so it
    // moves behind them.
    b.cursor = saved.option == pyr_cursor_before_block && saved.block == block ? pyr_after_phis(block)
                                                                               : saved;
  }

  void body(unsigned depth, bool in_loop)
  {
    unsigned items = 1 + pick(3);
    for (unsigned i = 0; i < items; i++) {
      alu_chain();
      // At the depth limit the choice is fixed to 3, which emits no control flow and ends the
      // recursion.
      unsigned what = depth < max_depth ? pick(4) : 3;
      if (what == 0) {
        struct pyr_if *nif = pyr_push_if(&b, pyr_ieq(&b, global(), global()));
        body(depth + 1, in_loop);
        pyr_push_else(&b, nif);
        body(depth + 1, in_loop);
        pyr_pop_if(&b, nif);
        pyr_block *merge = pyr_cursor_current_block(b.cursor);
        add_phis(merge, pick(2));
      } else if (what == 1) {
        pyr_loop *loop = pyr_push_loop(&b);
        bool with_continue = pick(2);
        if (with_continue)
          pyr_loop_add_continue_construct(loop);
        // A conditional break keeps the loop finite.
        struct pyr_if *nif = pyr_push_if(&b, pyr_ilt(&b, global(), global()));
        pyr_jump(&b, pyr_jump_break);
        pyr_pop_if(&b, nif);
        body(depth + 1, true);
        if (pick(3) == 0) {
          struct pyr_if *c = pyr_push_if(&b, pyr_ine(&b, global(), global()));
          pyr_jump(&b, pyr_jump_continue);
          pyr_pop_if(&b, c);
        }
        if (with_continue) {
          pyr_push_continue(&b, loop);
          alu_chain();
        }
        pyr_pop_loop(&b, loop);
        // The header's back edges exist only after the loop is closed, and each phi needs a source
        // for every predecessor.
        add_phis(pyr_loop_first_block(loop), pick(3));
      } else if (what == 2 && in_loop && pick(4) == 0) {
        struct pyr_if *nif = pyr_push_if(&b, pyr_ult(&b, global(), global()));
        pyr_jump(&b, pick(2) ? pyr_jump_break : pyr_jump_continue);
        pyr_pop_if(&b, nif);
      }
    }
  }
};

} // namespace

pyr_random_shader pyr_make_random_shader(std::mt19937 &rng, unsigned max_depth)
{
  pyr_builder b = pyr_builder_init_simple_shader(ZUNA_SHADER_COMPUTE, nullptr, "random");
  // The generator works on its own copy of the builder; both copies point to the same shader and
  // function.
  gen g{rng, b, {}, max_depth};
  for (unsigned i = 0; i < 4; i++)
    g.globals.push_back(pyr_imm_int(&g.b, int32_t(i + 1)));
  g.body(0, false);
  return {b.shader, b.impl, g.globals};
}

std::vector<pyr_block *> pyr_test_blocks(pyr_function_impl *impl)
{
  std::vector<pyr_block *> blocks;
  pyr_foreach_block(block, impl) blocks.push_back(block);
  return blocks;
}
