// The goto structurizer on hand-built goto bodies: the result is valid
// structured IR and the interpreter gives it the outputs of the goto form;
// copies of goto bodies are faithful.
#include <random>

#include "compiler/pyr/pyr_lower.h"
#include "pyr_opt_test_util.h"

namespace pyr_lower_goto_ifs_test {

namespace {

constexpr int END = -1;

// One block of a goto body: every block counts its visits and folds its id
// into a trace, both written out, then jumps. A two-way jump takes `t` while
// a bit of the invocation's input says so and fewer than 16 blocks ran, so
// with every back edge on the `t` side the body terminates.
struct block_desc {
  int t = END, f = END; // f unused for a plain goto
  bool two_way = false;
  bool phi = false; // starts with a phi of its predecessors' counts, written out
};

struct goto_shader : opt_shader {
  std::vector<pyr_block *> blocks;
  pyr_variable *count = nullptr, *trace = nullptr;
  pyr_def *input = nullptr;

  explicit goto_shader(const std::vector<block_desc> &desc)
  {
    impl()->structured = 0;
    blocks.push_back(pyr_start_block(impl()));
    for (size_t i = 1; i < desc.size(); i++) {
      pyr_block *block = pyr_block_create(impl());
      block->cf_node.parent = &impl()->cf_node;
      pyr_list_push_tail(&impl()->body, &block->cf_node.node);
      blocks.push_back(block);
    }
    count = pyr_local_variable_create(impl(), &glsl_type_builtin_uint, "count");
    trace = pyr_local_variable_create(impl(), &glsl_type_builtin_uint, "trace");
    b.cursor = pyr_after_block(blocks[0]);
    // Defined in the start block, used everywhere: values cross every edge.
    input = in(0);
    pyr_store_var(&b, count, imm(0), 1);
    pyr_store_var(&b, trace, imm(0), 1);
    std::vector<pyr_def *> counts;
    std::vector<pyr_phi_instr *> phis(desc.size());
    for (size_t i = 0; i < desc.size(); i++) {
      b.cursor = pyr_after_block(blocks[i]);
      if (desc[i].phi) {
        phis[i] = pyr_phi_instr_create(b.shader);
        pyr_def_init(&phis[i]->instr, &phis[i]->def, 1, 32);
        pyr_builder_instr_insert(&b, &phis[i]->instr);
        out(2, &phis[i]->def);
      }
      pyr_def *n = pyr_iadd_imm(&b, pyr_load_var(&b, count), 1);
      counts.push_back(n);
      pyr_store_var(&b, count, n, 1);
      pyr_def *tr = pyr_iadd_imm(&b, pyr_imul_imm(&b, pyr_load_var(&b, trace), 7), i + 1);
      pyr_store_var(&b, trace, tr, 1);
      out(0, tr);
      out(1, n);
      if (desc[i].two_way) {
        pyr_def *bit = pyr_ine(&b, pyr_iand(&b, pyr_ushr(&b, input, pyr_iand_imm(&b, n, 31)), imm(1)), imm(0));
        pyr_def *cond = pyr_iand(&b, bit, pyr_ult(&b, n, imm(16)));
        jump_to(pyr_jump_goto_if, target(desc[i].t), cond, target(desc[i].f));
      } else {
        jump_to(pyr_jump_goto, target(desc[i].t));
      }
    }
    for (size_t p = 0; p < desc.size(); p++) {
      for (int t : {desc[p].t, desc[p].two_way ? desc[p].f : END}) {
        if (t != END && phis[size_t(t)])
          add_src(phis[size_t(t)], blocks[p], counts[p]);
      }
    }
  }
  pyr_block *target(int i) { return i == END ? impl()->end_block : blocks[size_t(i)]; }
  void jump_to(pyr_jump_type type, pyr_block *t, pyr_def *cond = nullptr, pyr_block *f = nullptr)
  {
    pyr_jump_instr *j = pyr_jump_instr_create(b.shader, type);
    j->target = t;
    j->else_target = f;
    if (cond)
      j->condition = pyr_src_for_ssa(cond);
    pyr_builder_instr_insert(&b, &j->instr);
  }
};

block_desc go(int t) { return {t, END, false}; }
block_desc branch(int t, int f) { return {t, f, true}; }
block_desc with_phi(block_desc d)
{
  d.phi = true;
  return d;
}

unsigned count_locals(pyr_shader *s, const char *name)
{
  unsigned n = 0;
  pyr_foreach_variable(var, &pyr_shader_get_entrypoint(s)->locals) n += var->name && !strcmp(var->name, name);
  return n;
}

unsigned count_cf(pyr_shader *s, pyr_cf_node_type type)
{
  unsigned n = 0;
  pyr_foreach_block(block, pyr_shader_get_entrypoint(s)) {
    pyr_cf_node *parent = block->cf_node.parent;
    // Count each if or loop once, at its first block.
    if (parent && parent->type == type && pyr_cf_node_is_first(&block->cf_node) &&
        (type != pyr_cf_node_if || &block->cf_node.node == pyr_list_first(&pyr_cf_node_as_if(parent)->then_list)) &&
        (type != pyr_cf_node_loop || &block->cf_node.node == pyr_list_first(&pyr_cf_node_as_loop(parent)->body)))
      n++;
  }
  return n;
}

unsigned count_jumps(pyr_shader *s, pyr_jump_type type)
{
  unsigned n = 0;
  pyr_foreach_block(block, pyr_shader_get_entrypoint(s)) {
    pyr_jump_instr *j = pyr_block_last_jump(block);
    n += j && j->type == type;
  }
  return n;
}

// Structurizes one copy, checks it and compares it with an untouched copy.
void structurize_and_compare(goto_shader &before, goto_shader &after)
{
  EXPECT_PYR_VALID(before.shader());
  bool malformed = true;
  EXPECT_TRUE(pyr_lower_goto_ifs(after.shader(), &malformed));
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(pyr_shader_get_entrypoint(after.shader())->structured);
  EXPECT_PYR_VALID(after.shader());
  EXPECT_EQ(count_jumps(after.shader(), pyr_jump_goto) + count_jumps(after.shader(), pyr_jump_goto_if), 0u);
  pyr_interp_check_result r = pyr_interp_compare(before.shader(), after.shader(), before.check);
  EXPECT_EQ(r.verdict, pyr_interp_verdict::passed) << r.report << "\n"
                                                   << pyr_shader_as_str(after.shader(), after.shader());
}

struct shape {
  const char *name;
  std::vector<block_desc> blocks;
  // Expected structure: ifs and loops at least, path variables exactly.
  unsigned min_ifs, loops, path_select, path_conditional, path_break, path_continue, returns;
};

TEST(PyrLowerGotoIfs, Shapes)
{
  const shape shapes[] = {
      // A -> {B, C} -> D: both selectors are values set by A.
      // D merges its predecessors' values in a phi.
      {"diamond", {branch(1, 2), go(3), go(3), with_phi(go(END))}, 2, 0, 0, 0, 0, 0, 0},
      // A -> {P, M}; P -> {X, P2}; P2 -> {Y, Z}; M -> {Q, W}; Q -> {X, Z};
      // W -> {Y, Z}; X, Y, Z -> J: the level [X, Y, Z] is chosen by two
      // variables, split [X] | [Y, Z]; only the level before J needs a
      // variable to be skipped.
      {"three-member level",
       {branch(1, 2), branch(6, 3), branch(4, 5), branch(7, 8), branch(6, 8), branch(7, 8), go(9), go(9), go(9),
        go(END)},
       4, 0, 2, 1, 0, 0, 0},
      // E -> H; H -> {body, X}; body -> H.
      {"simple loop", {go(1), with_phi(branch(2, 3)), go(1), go(END)}, 1, 1, 0, 0, 0, 0, 0},
      // A -> {B, end}; B -> end: the early exit returns.
      {"goto to the end block", {branch(1, END), go(END)}, 1, 0, 0, 0, 0, 0, 1},
      // A -> {B, C}; B <-> C with exits to X: a loop picks the entry.
      {"irreducible two-entry cycle", {branch(1, 2), branch(2, 3), branch(1, 3), go(END)}, 2, 1, 1, 0, 0, 0, 0},
      // Outer loop H1, inner loop H2 left normally for C; from inside it B3
      // leaves both loops and B5 continues the outer one.
      {"break and continue across loops",
       {go(1), branch(2, 6), branch(3, 4), branch(5, 6), go(1), branch(2, 1), go(END)}, 2, 2, 0, 0, 1, 1, 0},
  };
  for (const shape &sh : shapes) {
    SCOPED_TRACE(sh.name);
    goto_shader before(sh.blocks), after(sh.blocks);
    structurize_and_compare(before, after);
    pyr_shader *s = after.shader();
    EXPECT_GE(count_cf(s, pyr_cf_node_if), sh.min_ifs);
    EXPECT_EQ(count_cf(s, pyr_cf_node_loop), sh.loops);
    EXPECT_EQ(count_locals(s, "path_select"), sh.path_select);
    EXPECT_EQ(count_locals(s, "path_conditional"), sh.path_conditional);
    EXPECT_EQ(count_locals(s, "path_break"), sh.path_break);
    EXPECT_EQ(count_locals(s, "path_continue"), sh.path_continue);
    EXPECT_EQ(count_jumps(s, pyr_jump_return), sh.returns);
  }
}

// The simple loop in full: H's code, an if whose else breaks, the body, and
// X after the loop.
TEST(PyrLowerGotoIfs, SimpleLoopLayout)
{
  goto_shader s({go(1), branch(2, 3), go(1), go(END)});
  pyr_lower_goto_ifs(s.shader());
  pyr_function_impl *impl = s.impl();
  auto *loop = (pyr_loop *)pyr_cf_node_next(&pyr_start_block(impl)->cf_node);
  ASSERT_EQ(loop->cf_node.type, pyr_cf_node_loop);
  auto *nif = (struct pyr_if *)pyr_cf_node_next(&pyr_loop_first_block(loop)->cf_node);
  ASSERT_EQ(nif->cf_node.type, pyr_cf_node_if);
  EXPECT_FALSE(pyr_block_ends_in_jump(pyr_if_last_then_block(nif)));
  pyr_jump_instr *j = pyr_block_last_jump(pyr_if_last_else_block(nif));
  ASSERT_TRUE(j);
  EXPECT_EQ(j->type, pyr_jump_break);
  // The body's code follows the if inside the loop; X follows the loop.
  EXPECT_TRUE(pyr_block_contains_work(pyr_cf_node_as_block(pyr_cf_node_next(&nif->cf_node))));
  EXPECT_TRUE(pyr_block_contains_work(pyr_cf_node_as_block(pyr_cf_node_next(&loop->cf_node))));
}

// The body renumbered in breadth-first discovery order from the start, as
// the front end emits goto bodies: dominance is computed over block indices
// and needs a block's dominators before it.
std::vector<block_desc> in_discovery_order(const std::vector<block_desc> &desc)
{
  const int n = int(desc.size());
  std::vector<int> order = {0}, renum(size_t(n), -1);
  renum[0] = 0;
  for (size_t i = 0; i < order.size(); i++) {
    const block_desc &d = desc[size_t(order[i])];
    for (int t : {d.t, d.two_way ? d.f : END}) {
      if (t != END && renum[size_t(t)] < 0) {
        renum[size_t(t)] = int(order.size());
        order.push_back(t);
      }
    }
  }
  for (int i = 0; i < n; i++) {
    if (renum[size_t(i)] < 0) {
      renum[size_t(i)] = int(order.size());
      order.push_back(i);
    }
  }
  auto map = [&](int t) { return t == END ? END : renum[size_t(t)]; };
  std::vector<block_desc> out(desc.size());
  for (int i = 0; i < n; i++)
    out[size_t(renum[size_t(i)])] = {map(desc[size_t(i)].t), map(desc[size_t(i)].f), desc[size_t(i)].two_way, desc[size_t(i)].phi};
  return out;
}

// A random goto body: back edges only on the taken side, plain gotos only
// forward, so every body ends; nothing jumps to the start block.
std::vector<block_desc> random_body(std::mt19937 &rng)
{
  const unsigned n = 2 + rng() % 13;
  std::vector<block_desc> desc(n);
  for (unsigned i = 0; i < n; i++) {
    auto forward = [&] {
      unsigned r = rng() % (n - i);
      return r == 0 ? END : int(i + r);
    };
    if (rng() % 4 == 0)
      desc[i] = go(forward());
    else
      desc[i] = branch(int(1 + rng() % (n - 1)), forward());
    if (desc[i].two_way && desc[i].t == desc[i].f)
      desc[i] = go(desc[i].t);
    desc[i].phi = i > 0 && rng() % 3 == 0;
  }
  return in_discovery_order(desc);
}

TEST(PyrLowerGotoIfs, RandomBodies)
{
  std::mt19937 rng(47);
  for (unsigned iter = 0; iter < 300; iter++) {
    const std::vector<block_desc> desc = random_body(rng);
    SCOPED_TRACE(iter);
    goto_shader before(desc), after(desc);
    structurize_and_compare(before, after);
    if (HasFailure())
      break;
  }
}

// A copy of a goto body keeps its blocks, jump targets and conditions: it
// prints and validates as the original does, computes the same, and
// structurizes to the same results.
TEST(PyrLowerGotoIfs, ClonedGotoBodiesAreFaithful)
{
  std::vector<std::vector<block_desc>> bodies = {
      {branch(1, 2), go(3), go(3), with_phi(go(END))},                // diamond
      {go(1), with_phi(branch(2, 3)), go(1), go(END)},                 // loop
      {branch(1, END), go(END)},                                       // early exit
      {branch(1, 2), branch(2, 3), branch(1, 3), with_phi(go(END))},   // irreducible
  };
  std::mt19937 rng(5);
  for (unsigned i = 0; i < 40; i++)
    bodies.push_back(random_body(rng));
  for (size_t i = 0; i < bodies.size(); i++) {
    SCOPED_TRACE(i);
    goto_shader original(bodies[i]);
    pyr_shader *copy = pyr_shader_clone(nullptr, original.shader());
    EXPECT_FALSE(pyr_shader_get_entrypoint(copy)->structured);
    EXPECT_PYR_VALID(copy);
    EXPECT_STREQ(pyr_shader_as_str(copy, copy), pyr_shader_as_str(original.shader(), copy));
    pyr_interp_check_result r = pyr_interp_compare(original.shader(), copy, original.check);
    EXPECT_EQ(r.verdict, pyr_interp_verdict::passed) << r.report;
    bool malformed = true;
    pyr_lower_goto_ifs(copy, &malformed);
    EXPECT_FALSE(malformed);
    EXPECT_PYR_VALID(copy);
    r = pyr_interp_compare(original.shader(), copy, original.check);
    EXPECT_EQ(r.verdict, pyr_interp_verdict::passed) << r.report;
    ralloc_free(copy);
    if (HasFailure())
      break;
  }
}

TEST(PyrLowerGotoIfs, StructuredBodyLeftAlone)
{
  opt_shader s;
  pyr_def *x = s.in(0);
  pyr_push_if(&s.b, pyr_ieq(&s.b, x, s.imm(3)));
  s.out(0, x);
  pyr_pop_if(&s.b, nullptr);
  char *before = pyr_shader_as_str(s.shader(), nullptr);
  bool malformed = true;
  EXPECT_TRUE(pyr_lower_goto_ifs(s.shader(), &malformed));
  EXPECT_FALSE(malformed);
  char *after = pyr_shader_as_str(s.shader(), nullptr);
  EXPECT_STREQ(before, after);
  ralloc_free(before);
  ralloc_free(after);
}

// Bodies the routing cannot place are reported, not structurized: a jump back
// to the start block (no loop head is seen there) and a break with no loop.
TEST(PyrLowerGotoIfs, MalformedBodyIsReported)
{
  {
    goto_shader s({branch(0, 1), go(END)});
    bool malformed = false;
    EXPECT_TRUE(pyr_lower_goto_ifs(s.shader(), &malformed));
    EXPECT_TRUE(malformed);
  }
  goto_shader s({branch(1, END), go(END)});
  pyr_jump_instr *j = pyr_block_last_jump(s.blocks[1]);
  pyr_instr_remove_v(&j->instr);
  // Inserted by hand: the edge bookkeeping of a break looks for its loop.
  pyr_jump_instr *brk = pyr_jump_instr_create(s.shader(), pyr_jump_break);
  brk->instr.block = s.blocks[1];
  pyr_list_push_tail(&s.blocks[1]->instr_list, &brk->instr.node);
  bool malformed = false;
  pyr_lower_goto_ifs(s.shader(), &malformed);
  EXPECT_TRUE(malformed);
}

// A dominance chain deeper than the walk may recurse is refused, not a stack
// overflow; a long one within the bound structurizes.
TEST(PyrLowerGotoIfs, DeepChains)
{
  for (unsigned n : {3000u, 6000u}) {
    std::vector<block_desc> chain(n);
    for (unsigned i = 0; i < n; i++)
      chain[i] = go(i + 1 < n ? int(i + 1) : END);
    goto_shader s(chain);
    bool malformed = false;
    EXPECT_TRUE(pyr_lower_goto_ifs(s.shader(), &malformed));
    EXPECT_EQ(malformed, n > 4096) << n;
  }
}

} // namespace

} // namespace pyr_lower_goto_ifs_test
