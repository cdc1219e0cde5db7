// The analysis mask protocol, the range-minimum table, the common-ancestor
// query and live values, checked against brute-force oracles on random
// structured programs.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "pyr_random_ir.h"
#include "pyr_validate.h"

namespace pyr_metadata_test {

namespace {

// Each analysis is requested through pyr_metadata_require, or a helper structure is driven
// directly, and the result is compared with an answer worked out in a slower, independent way.
// naive_lca climbs the immediate-dominator links, while live_oracle walks backwards over
// predecessors from every use. Random programs come from fixed seeds, so a failing seed can be
// replayed, and small hand-built programs pin down exact results for chosen shapes. Where control
// flow or sources were changed by hand, valid_metadata is cleared before the next request, because
// that mask decides which results still count as current.
TEST(PyrRangeMinimum, MatchesBruteForce)
{
  std::mt19937 rng(7);
  void *ctx = ralloc_context(nullptr);
  // The widths sit on and next to powers of two, where the number of table levels changes.
  for (uint32_t width : {1u, 2u, 3u, 7u, 8u, 16u, 17u, 100u}) {
    range_minimum_query_table t = {};
    range_minimum_query_table_resize(&t, ctx, width);
    // The height is the bit length of the width: 7 gives 32 - 29 = 3, 8 gives 32 - 28 = 4 and 100
    // gives 32 - 25 = 7. The zero arm keeps __builtin_clz away from 0, for which it is undefined.
    EXPECT_EQ(t.height, width ? 32u - uint32_t(__builtin_clz(width)) : 1u);
    // Entries 0, 3, 6 and so on get the top bit. A signed comparison would see them as negative
    // and pick them as the minimum, so the unsigned oracle would disagree.
    for (uint32_t i = 0; i < width; i++)
      t.table[i] = rng() % 50 + (i % 3 ? 0 : 0x80000000u); // compared unsigned
    range_minimum_query_table_preprocess(&t);
    // Ranges are half-open and never empty: r starts at l + 1 and may equal width.
    for (uint32_t l = 0; l < width; l++)
      for (uint32_t r = l + 1; r <= width; r++) {
        uint32_t m = ~0u;
        for (uint32_t i = l; i < r; i++)
          m = std::min(m, t.table[i]);
        ASSERT_EQ(range_minimum_query(&t, l, r), m) << width << " [" << l << "," << r << ")";
      }
  }
  // A zero width is still expected to give one level.
  range_minimum_query_table t = {};
  range_minimum_query_table_resize(&t, ctx, 0);
  EXPECT_EQ(t.height, 1u);
  ralloc_free(ctx);
}

// An absent block, null or unreachable, acts as a neutral element: the answer is the other block,
// or null when both are absent. Otherwise the first block on b's dominator chain that is also on
// a's chain is the deepest common ancestor.
pyr_block *naive_lca(pyr_block *a, pyr_block *b)
{
  // A dom_post_index of 0 stands for unreachable, so the dominance analysis must have run before
  // this is called.
  auto present = [](pyr_block *x) { return x && x->dom_post_index != 0; };
  if (!present(a))
    return present(b) ? b : nullptr;
  if (!present(b))
    return a;
  std::set<pyr_block *> up;
  // The chain starts with a itself, so a block that dominates the other one is its own answer.
  for (pyr_block *x = a; x; x = x->imm_dom)
    up.insert(x);
  for (pyr_block *x = b; x; x = x->imm_dom)
    if (up.count(x))
      return x;
  return nullptr;
}

TEST(PyrDominanceLca, RandomProgramsMatchAncestorWalk)
{
  for (unsigned seed = 0; seed < 40; seed++) {
    std::mt19937 rng(seed);
    pyr_random_shader rs = pyr_make_random_shader(rng, 3);
    pyr_metadata_require(rs.impl, pyr_metadata_dominance_lca);
    EXPECT_EQ(rs.impl->valid_metadata & 0x83u, 0x83u);
    std::vector<pyr_block *> blocks = pyr_test_blocks(rs.impl);
    // Null joins the list, so the double loop also covers null on either side, on both sides, and
    // each block paired with itself.
    blocks.push_back(nullptr);
    for (pyr_block *a : blocks)
      for (pyr_block *b : blocks)
        ASSERT_EQ(pyr_dominance_lca(a, b), naive_lca(a, b)) << "seed " << seed;
    ralloc_free(rs.shader);
  }
}

TEST(PyrDominanceLca, SingleBlockIfLoopAndUnreachable)
{
  pyr_builder b = pyr_builder_init_simple_shader(ZUNA_SHADER_COMPUTE, nullptr, "lca");
  pyr_def *c = pyr_imm_true(&b);
  pyr_metadata_require(b.impl, pyr_metadata_dominance_lca);
  pyr_block *only = pyr_start_block(b.impl);
  EXPECT_EQ(pyr_dominance_lca(only, only), only);
  EXPECT_EQ(pyr_dominance_lca(only, nullptr), only);
  EXPECT_EQ(pyr_dominance_lca(nullptr, nullptr), nullptr);

  // The program built here is a plain if/else, then a loop whose body is an if that breaks on both
  // sides.
  struct pyr_if *nif = pyr_push_if(&b, c);
  pyr_push_else(&b, nif);
  pyr_pop_if(&b, nif);
  pyr_block *then_b = pyr_if_first_then_block(nif), *else_b = pyr_if_first_else_block(nif);
  pyr_loop *loop = pyr_push_loop(&b);
  // Both branches break: the merge block is unreachable.
  struct pyr_if *both = pyr_push_if(&b, c);
  pyr_jump(&b, pyr_jump_break);
  pyr_push_else(&b, both);
  pyr_jump(&b, pyr_jump_break);
  pyr_pop_if(&b, both);
  pyr_pop_loop(&b, loop);
  pyr_block *in_loop = pyr_loop_first_block(loop);
  // This is the block after the inner if, still inside the loop. No path reaches it, as both
  // branches have left the loop.
  pyr_block *dead = pyr_cf_node_cf_tree_next(&both->cf_node);
  pyr_block *after = pyr_cf_node_cf_tree_next(&loop->cf_node);

  // The first request ran on a one-block program. Clearing the mask makes the next one compute
  // dominance for the grown control flow.
  b.impl->valid_metadata = 0;
  pyr_metadata_require(b.impl, pyr_metadata_dominance_lca);
  pyr_block *before_if = pyr_start_block(b.impl);
  EXPECT_EQ(pyr_dominance_lca(then_b, else_b), before_if);
  // Both breaks sit below the loop's first block, so that block dominates everything after the
  // loop and is the answer itself.
  EXPECT_EQ(pyr_dominance_lca(in_loop, after), in_loop);
  EXPECT_EQ(pyr_dominance_lca(then_b, after), before_if);
  // If the inner if had no separate block after it, the checks below would test a reachable block.
  ASSERT_NE(dead, in_loop);
  EXPECT_EQ(dead->dom_post_index, 0u);
  // The unreachable block must behave just like null, including a null result when paired with
  // null.
  EXPECT_EQ(pyr_dominance_lca(dead, then_b), then_b);
  EXPECT_EQ(pyr_dominance_lca(after, dead), after);
  EXPECT_EQ(pyr_dominance_lca(dead, nullptr), nullptr);
  ralloc_free(b.shader);
}

TEST(PyrMetadata, ProgressAndPreserve)
{
  pyr_builder b = pyr_builder_init_simple_shader(ZUNA_SHADER_COMPUTE, nullptr, "md");
  pyr_def *x = pyr_imm_int(&b, 1);
  pyr_iadd(&b, x, x);
  pyr_function_impl *impl = b.impl;

  pyr_metadata_require(impl, pyr_metadata_live_defs | pyr_metadata_instr_index);
  // The block index was not asked for, yet its bit is set: a request also brings in what the
  // analysis depends on.
  EXPECT_EQ(impl->valid_metadata, uint32_t(pyr_metadata_block_index | pyr_metadata_live_defs |
                                           pyr_metadata_instr_index));
  impl->valid_metadata |= pyr_metadata_not_properly_reset;
  // Without progress everything stays, whatever the preserved set; only the
  // marker goes.
  EXPECT_FALSE(pyr_progress(false, impl, pyr_metadata_none));
  EXPECT_EQ(impl->valid_metadata, uint32_t(pyr_metadata_block_index | pyr_metadata_live_defs |
                                           pyr_metadata_instr_index));

  // Progress with an empty preserved set drops all and frees the live sets.
  pyr_block *start = pyr_start_block(impl);
  // The program is a single block, so its live-out set is empty. Planting a bit gives the set a
  // chunk, without which the null root check below would prove nothing about freeing.
  u_chunked_bitset_set(&start->live_out, 5);
  EXPECT_TRUE(pyr_progress(true, impl, pyr_metadata_none));
  EXPECT_EQ(impl->valid_metadata, 0u);
  EXPECT_EQ(start->live_out.tree.root, nullptr);
  EXPECT_EQ(start->live_in.tree.root, nullptr);

  // The mask is written by hand and no dominance is computed, so this checks only how the bits are
  // handled: the marker goes and the rest stays.
  impl->valid_metadata = pyr_metadata_dominance | pyr_metadata_not_properly_reset;
  pyr_shader_preserve_all_metadata(b.shader);
  EXPECT_EQ(impl->valid_metadata, uint32_t(pyr_metadata_dominance));

  // A new value drops live values without freeing anything.
  impl->valid_metadata = 0;
  pyr_metadata_require(impl, pyr_metadata_live_defs);
  pyr_imm_int(&b, 2);
  EXPECT_FALSE(impl->valid_metadata & pyr_metadata_live_defs);

  // Loop analysis reruns when its parameters change.
  pyr_metadata_require(impl, pyr_metadata_loop_analysis, uint32_t(pyr_var_shader_in), 0);
  EXPECT_EQ(impl->loop_analysis_indirect_mask, uint32_t(pyr_var_shader_in));
  // The loop analysis bit is already valid here. A request that looked only at the bit would keep
  // the old indirect mask and fail the next check.
  pyr_metadata_require(impl, pyr_metadata_loop_analysis, uint32_t(pyr_var_shader_out), 1);
  EXPECT_EQ(impl->loop_analysis_indirect_mask, uint32_t(pyr_var_shader_out));
  EXPECT_TRUE(impl->loop_analysis_force_unroll_sampler_indirect);
  EXPECT_TRUE(impl->valid_metadata & pyr_metadata_loop_analysis);
  ralloc_free(b.shader);
}

TEST(PyrChunkedBitset, SparseChunksCopyAndMerge)
{
  void *ctx = ralloc_context(nullptr);
  u_chunked_bitset a, b;
  u_chunked_bitset_init(&a, ctx);
  u_chunked_bitset_init(&b, ctx);
  // Bits 0 and 1023 share a chunk, 1024 opens the next one, and 5000 lies in a chunk of its own
  // further on.
  for (uint32_t bit : {0u, 1023u, 1024u, 5000u})
    u_chunked_bitset_set(&a, bit);
  u_chunked_bitset_clear(&a, 99999); // no chunk: nothing happens
  EXPECT_TRUE(u_chunked_bitset_test(&a, 1024));
  EXPECT_FALSE(u_chunked_bitset_test(&a, 1025));
  u_chunked_bitset_clear(&a, 5000); // leaves an all-zero chunk behind

  u_chunked_bitset c;
  // The destination is never initialised, so the copy has to set it up completely.
  u_chunked_bitset_copy(&c, &a);
  unsigned chunks = 0;
  for (rb_node *n = rb_tree_first(&c.tree); n; n = rb_node_next(n))
    chunks++;
  EXPECT_EQ(chunks, 2u); // the zero chunk is left out

  u_chunked_bitset_set(&b, 1023);
  // Bit 1023 is in both sets. The first merge adds 0 and 1024 and reports a change; the second
  // finds nothing new and must report none, which is what lets a fixed-point loop stop.
  EXPECT_TRUE(u_chunked_bitset_merge(&b, &a));
  EXPECT_FALSE(u_chunked_bitset_merge(&b, &a));
  std::vector<uint32_t> bits;
  u_chunked_bitset_foreach(&b, [](uint32_t bit, void *d) {
    static_cast<std::vector<uint32_t> *>(d)->push_back(bit);
  }, &bits);
  // Comparing vectors checks the order too: bits must be visited in ascending order, across chunks
  // as well.
  EXPECT_EQ(bits, (std::vector<uint32_t>{0, 1023, 1024}));
  u_chunked_bitset_free(&a);
  u_chunked_bitset_free(&b);
  u_chunked_bitset_free(&c);
  EXPECT_EQ(a.tree.root, nullptr);
  ralloc_free(ctx);
}

// Live sets by walking back from every use to the definition.
struct live_oracle {
  std::map<pyr_block *, std::set<uint32_t>> in, out;

  // A phi's value reaching the end of its own block stays in its live-in.
  bool def_is_phi = false;
  // Records v as live on entry to x and carries on into the predecessors. The walk ends at the
  // defining block, and a block already holding v is not expanded again, so loops terminate.
  void mark_in(pyr_block *x, pyr_block *def_block, uint32_t v)
  {
    if (x == def_block) {
      if (def_is_phi)
        in[x].insert(v);
      return;
    }
    if (!in[x].insert(v).second)
      return;
    pyr_block_foreach_pred(p, x) mark_out(p, def_block, v);
  }
  // A value live at the end of p is also live on entry to p, unless p defines it; mark_in makes
  // that decision.
  void mark_out(pyr_block *p, pyr_block *def_block, uint32_t v)
  {
    out[p].insert(v);
    mark_in(p, def_block, v);
  }
  // Sorts a use into one of three cases. A phi source counts at the end of its predecessor, a use
  // in another block counts from that block's entry, and a use in the defining block adds nothing
  // unless the value is a phi. Undefs are never live.
  void use(pyr_def *def, pyr_block *use_block, bool phi_edge)
  {
    pyr_instr *di = pyr_def_instr(def);
    if (di->type == pyr_instr_type_undef)
      return;
    // mark_in reads this flag throughout the walk, so it must be set for the current value before
    // either walk starts.
    def_is_phi = di->type == pyr_instr_type_phi;
    if (phi_edge) {
      mark_out(use_block, di->block, def->index);
    } else if (use_block != di->block) {
      mark_in(use_block, di->block, def->index);
    } else if (di->type == pyr_instr_type_phi) {
      in[use_block].insert(def->index); // a phi used in its own block
    }
  }

  explicit live_oracle(pyr_function_impl *impl)
  {
    pyr_foreach_block(block, impl) {
      in[block], out[block];
      pyr_foreach_instr(instr, block) {
        if (instr->type == pyr_instr_type_phi) {
          pyr_foreach_phi_src(ps, pyr_instr_as_phi(instr)) use(ps->src.def, ps->pred, true);
          continue;
        }
        // The callback captures nothing and gets its context through a void pointer, so the oracle
        // and the block travel together in a pair.
        std::pair<live_oracle *, pyr_block *> st{this, block};
        pyr_foreach_src(instr, [](pyr_src *s, void *d) {
          auto *p = static_cast<std::pair<live_oracle *, pyr_block *> *>(d);
          p->first->use(s->def, p->second, false);
          return true;
        }, &st);
      }
      // The condition belongs to the if and not to an instruction, so the loop above misses it. It
      // counts as a use in the block just before the if.
      if (struct pyr_if *nif = pyr_block_get_following_if(block))
        use(nif->condition.def, block, false);
    }
  }
};

std::set<uint32_t> bits_of(const u_chunked_bitset *s)
{
  std::set<uint32_t> r;
  u_chunked_bitset_foreach(s, [](uint32_t bit, void *d) {
    static_cast<std::set<uint32_t> *>(d)->insert(bit);
  }, &r);
  return r;
}

// Adds uses of values from dominating blocks and edge values to phis, so
// values stay live across blocks and loops.
void add_cross_block_uses(std::mt19937 &rng, pyr_random_shader &rs)
{
  pyr_metadata_require(rs.impl, pyr_metadata_dominance);
  std::vector<pyr_block *> blocks = pyr_test_blocks(rs.impl);
  // Candidates are gathered before anything is inserted, so the additions below never become
  // operands themselves. Restricting them to 32-bit scalars lets any two feed the same addition.
  std::vector<pyr_def *> defs;
  for (pyr_block *blk : blocks)
    pyr_foreach_instr(instr, blk)
      if (pyr_def *d = pyr_instr_def(instr); d && d->bit_size == 32 && d->num_components == 1)
        defs.push_back(d);
  for (pyr_block *blk : blocks) {
    std::vector<pyr_def *> avail;
    for (pyr_def *d : defs) {
      // Strict dominance keeps the new use valid and forces the value to cross at least one block
      // boundary.
      pyr_block *db = pyr_def_instr(d)->block;
      if (db != blk && pyr_block_dominates(db, blk))
        avail.push_back(d);
    }
    if (avail.empty())
      continue;
    pyr_instr *last = pyr_block_last_instr(blk);
    // A jump has to stay the last instruction of its block, so new code goes in front of it.
    pyr_builder b = pyr_builder_at(last && last->type == pyr_instr_type_jump
                                       ? pyr_before_instr(last)
                                       : pyr_after_block(blk));
    pyr_def *u = avail[rng() % avail.size()];
    pyr_iadd(&b, u, avail[rng() % avail.size()]);
    // An undef use is never live.
    pyr_iadd(&b, u, pyr_undef(&b, 1, 32));
  }
  // Phi sources from values available in their predecessors.
  for (pyr_block *blk : blocks) {
    pyr_foreach_phi(phi, blk) {
      pyr_foreach_phi_src(ps, phi) {
        std::vector<pyr_def *> avail;
        // A phi source needs to be available at the end of its predecessor, not in the phi's
        // block. A loop phi can therefore receive a value defined inside the loop through the back
        // edge.
        for (pyr_def *d : defs)
          if (pyr_block_dominates(pyr_def_instr(d)->block, ps->pred))
            avail.push_back(d);
        if (!avail.empty() && rng() % 2)
          pyr_src_rewrite(&ps->src, avail[rng() % avail.size()]);
      }
    }
  }
  // Instructions and sources have changed, so no earlier result may be reused.
  rs.impl->valid_metadata = 0;
}

TEST(PyrLiveness, RandomProgramsMatchUseWalk)
{
  for (unsigned seed = 0; seed < 40; seed++) {
    std::mt19937 rng(seed + 100);
    pyr_random_shader rs = pyr_make_random_shader(rng, 3);
    add_cross_block_uses(rng, rs);
    // Rejects a program broken by the rewriting above before liveness is blamed for a mismatch.
    ASSERT_PYR_VALID(rs.shader);
    pyr_metadata_require(rs.impl, pyr_metadata_live_defs);
    live_oracle oracle(rs.impl);
    pyr_foreach_block(block, rs.impl) {
      ASSERT_EQ(bits_of(&block->live_in), oracle.in[block]) << "seed " << seed << " block "
                                                            << block->index;
      ASSERT_EQ(bits_of(&block->live_out), oracle.out[block]) << "seed " << seed << " block "
                                                              << block->index;
    }
    // Recomputing after the sets were dropped gives the same sets.
    std::map<pyr_block *, std::set<uint32_t>> first;
    pyr_foreach_block(block, rs.impl) first[block] = bits_of(&block->live_in);
    // Reporting progress with nothing preserved frees the sets, so the next request has to start
    // from empty ones instead of adding to old bits.
    pyr_progress(true, rs.impl, pyr_metadata_none);
    pyr_metadata_require(rs.impl, pyr_metadata_live_defs);
    pyr_foreach_block(block, rs.impl) ASSERT_EQ(bits_of(&block->live_in), first[block]);
    ralloc_free(rs.shader);
  }
}

TEST(PyrLiveness, LoopPhiEdgesAndHighIndices)
{
  pyr_builder b = pyr_builder_init_simple_shader(ZUNA_SHADER_COMPUTE, nullptr, "live");
  pyr_def *c = pyr_imm_true(&b);
  pyr_def *before = pyr_imm_int(&b, 3);
  // Push value indices past the first chunk.
  b.impl->ssa_alloc = 2047;
  pyr_def *high = pyr_imm_int(&b, 4);
  ASSERT_EQ(high->index, 2047u);
  // Indices 2047 and 2048 fall on either side of a chunk boundary, so the sets below span several
  // chunks.
  pyr_def *edge = pyr_imm_int(&b, 5);
  ASSERT_EQ(edge->index, 2048u);
  // The block is taken now because pushing the if moves the cursor away from it.
  pyr_block *pre = pyr_cursor_current_block(b.cursor);

  struct pyr_if *nif = pyr_push_if(&b, c);
  pyr_def *t = pyr_iadd(&b, before, before);
  pyr_block *then_b = pyr_cursor_current_block(b.cursor);
  pyr_push_else(&b, nif);
  pyr_def *e = pyr_iadd(&b, high, high);
  pyr_block *else_b = pyr_cursor_current_block(b.cursor);
  pyr_pop_if(&b, nif);
  pyr_def *phi = pyr_if_phi(&b, t, e);

  pyr_loop *loop = pyr_push_loop(&b);
  pyr_block *header = pyr_cursor_current_block(b.cursor);
  pyr_iadd(&b, edge, phi);
  pyr_jump(&b, pyr_jump_break);
  pyr_pop_loop(&b, loop);
  ASSERT_PYR_VALID(b.shader);

  pyr_metadata_require(b.impl, pyr_metadata_live_defs);
  // The sum t leaves through its phi edge and edge passes through to the loop. The phi itself is
  // missing because it is defined only in the merge block.
  EXPECT_EQ(bits_of(&then_b->live_out), (std::set<uint32_t>{edge->index, t->index}));
  EXPECT_EQ(bits_of(&else_b->live_out), (std::set<uint32_t>{edge->index, e->index}));
  // The condition c is absent, since its last use is the if that ends this block.
  EXPECT_EQ(bits_of(&pre->live_out),
            (std::set<uint32_t>{before->index, high->index, edge->index}));
  EXPECT_TRUE(bits_of(&header->live_in).count(edge->index));
  EXPECT_TRUE(bits_of(&pre->live_in).empty());
  ralloc_free(b.shader);
}

} // namespace

} // namespace pyr_metadata_test
