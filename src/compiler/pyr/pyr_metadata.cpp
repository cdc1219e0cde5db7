// Analysis bookkeeping of function bodies (the valid-analysis mask) and the
// dominance common-ancestor query.
#include "compiler/pyr/pyr.h"
#include "compiler/pyr/pyr_divergence.h"

namespace {

// Number of significant bits of v | 1: floor(log2(v)) + 1, and 1 for 0.
inline uint32_t significant_bits(uint32_t v) { return 32u - uint32_t(__builtin_clz(v | 1u)); }

} // namespace

// Row k is for minima over windows of 2^k entries, so width 5 needs 3 rows for windows of 1, 2 and
// 4. Row 0 begins at the table's start for any width, so shrinking keeps its leading entries; the
// other rows must be rebuilt.
void range_minimum_query_table_resize(range_minimum_query_table *table, void *mem_ctx,
                                      uint32_t width)
{
  table->width = width;
  table->height = significant_bits(width);
  table->table = reralloc(mem_ctx, table->table, uint32_t, size_t(width) * table->height);
}

// Expects row 0 to be filled. A window of 2^k is the smaller of its two halves from the row
// before; entries whose window would pass the end are not written. For width 5 and k = 2, only j =
// 0 and 1 are.
void range_minimum_query_table_preprocess(range_minimum_query_table *table)
{
  const uint32_t w = table->width;
  for (uint32_t k = 1; k < table->height; k++) {
    const uint32_t *prev = table->table + size_t(w) * (k - 1);
    uint32_t *row = table->table + size_t(w) * k;
    const uint32_t half = 1u << (k - 1);
    for (uint32_t j = 0; j + (1u << k) <= w; j++)
      row[j] = std::min(prev[j], prev[j + half]);
  }
}

// Minimum over left up to but excluding right, which must be greater than left. For 2 to 7 the
// length 5 gives k = 2, and the windows 2..5 and 3..6 cover the range; their overlap does not
// affect a minimum.
uint32_t range_minimum_query(const range_minimum_query_table *table, uint32_t left,
                             uint32_t right)
{
  const uint32_t k = significant_bits(right - left) - 1;
  const uint32_t *row = table->table + size_t(table->width) * k;
  return std::min(row[left], row[right - (1u << k)]);
}

void pyr_calc_dominance_lca_impl(pyr_function_impl *impl)
{
  if (impl->valid_metadata & pyr_metadata_dominance_lca)
    return;
  pyr_metadata_require(impl, pyr_metadata_block_index | pyr_metadata_dominance);

  void *ctx = ralloc_parent(impl);
  range_minimum_query_table *t = &impl->dom_lca_info;
  const uint32_t n = impl->num_blocks;
  // A tour of n blocks walks each of the n - 1 tree edges down and back, hence 2n - 1 entries. The
  // test for zero keeps the unsigned subtraction from wrapping.
  range_minimum_query_table_resize(t, ctx, n ? 2 * n - 1 : 0);
  impl->dom_lca_blocks = reralloc(ctx, impl->dom_lca_blocks, pyr_block *, n);

  pyr_block *start = pyr_start_block(impl);
  // Handled apart because a table of width 1 has one row, leaving no row 1 for the counters.
  if (n == 1) {
    t->table[0] = 0;
    impl->dom_lca_blocks[0] = start;
  } else if (n > 1) {
    // Euler tour of the dominance tree; the per-depth child counters live
    // in row 1, which the preprocessing overwrites.
    uint32_t *tour = t->table;
    uint32_t *counters = t->table + t->width;
    uint32_t i = 0, depth = 0;
    bool first_arrival = true;
    pyr_block *cur = start;
    while (i < t->width) {
      tour[i++] = cur->index;
      // Coming back from a child must keep the counter, or the same child would be visited again.
      // A start block 0 with children 1 and 2 gives the tour 0, 1, 0, 2, 0.
      if (first_arrival) {
        impl->dom_lca_blocks[cur->index] = cur;
        counters[depth] = 0;
      }
      if (counters[depth] < cur->num_dom_children) {
        cur = cur->dom_children[counters[depth]++];
        depth++;
        first_arrival = true;
      } else {
        cur = cur == start ? nullptr : cur->imm_dom;
        if (!cur)
          break;
        depth--;
        first_arrival = false;
      }
    }
    // Unreachable blocks are not in the tree.
    if (i != t->width)
      range_minimum_query_table_resize(t, ctx, i);
  }
  // Runs after any shrinking, since the width is also the distance between rows.
  range_minimum_query_table_preprocess(t);
}

// A dom_post_index of 0 marks a block outside the dominance tree, in which case the other block is
// returned. Otherwise both must belong to the same body, with the common-ancestor table valid.
pyr_block *pyr_dominance_lca(pyr_block *a, pyr_block *b)
{
  const bool a_present = a && a->dom_post_index != 0;
  const bool b_present = b && b->dom_post_index != 0;
  if (!a_present)
    return b_present ? b : nullptr;
  if (!b_present)
    return a;
  pyr_function_impl *impl = a->impl;
  const uint32_t p = a->dom_pre_index - 1, q = b->dom_pre_index - 1;
  // In the tour 0, 1, 0, 2, 0, blocks 1 and 2 sit at positions 1 and 3; the minimum between them
  // is 0, the index of their common ancestor.
  const uint32_t m =
      range_minimum_query(&impl->dom_lca_info, std::min(p, q), std::max(p, q) + 1);
  return impl->dom_lca_blocks[m];
}

// Runs the requested analyses that are not yet valid, prerequisites first. A caller asking for
// loop analysis must also pass a uint32_t of modes and an int flag, in that order; otherwise the
// extra arguments are not read.
void pyr_metadata_require(pyr_function_impl *impl, uint32_t required, ...)
{
  // Re-read the mask before each test: an analysis may validate others.
  auto missing = [&](uint32_t bit) {
    return (required & bit) && !(impl->valid_metadata & bit);
  };
  if (missing(pyr_metadata_block_index))
    pyr_index_blocks(impl);
  if (missing(pyr_metadata_instr_index))
    pyr_index_instrs(impl);
  if (missing(pyr_metadata_dominance)) {
    // Dominance numbers blocks itself; make that index count as valid.
    if (!(impl->valid_metadata & pyr_metadata_block_index)) {
      pyr_index_blocks(impl);
      impl->valid_metadata |= pyr_metadata_block_index;
    }
    pyr_calc_dominance_impl(impl);
  }
  if (missing(pyr_metadata_dominance_lca))
    pyr_calc_dominance_lca_impl(impl);
  if (missing(pyr_metadata_live_defs))
    pyr_live_defs_impl(impl);
  if (missing(pyr_metadata_divergence)) {
    const pyr_compiler_options *options = pyr_impl_shader(impl)->options;
    pyr_divergence_analysis_impl(impl, options ? options->divergence_analysis_options : 0);
  }
  if (required & pyr_metadata_loop_analysis) {
    va_list ap;
    va_start(ap, required);
    const uint32_t modes = va_arg(ap, uint32_t);
    const int flag = va_arg(ap, int);
    va_end(ap);
    // A valid loop analysis is redone when it was made with other modes or another flag.
    if (!(impl->valid_metadata & pyr_metadata_loop_analysis) ||
        impl->loop_analysis_indirect_mask != modes ||
        int(impl->loop_analysis_force_unroll_sampler_indirect) != flag)
      pyr_loop_analyze_impl(impl, modes, flag != 0);
  }
  impl->valid_metadata |= required;
}

// Without progress the whole mask is kept and preserved is ignored. The result is handed back so
// that a pass can return this call directly.
bool pyr_progress(bool progress, pyr_function_impl *impl, uint32_t preserved)
{
  const uint32_t keep = progress ? preserved : uint32_t(pyr_metadata_all);
  // The live sets are freed as the analysis is lost, so this test must come before the mask is
  // cut.
  if ((impl->valid_metadata & pyr_metadata_live_defs) && !(keep & pyr_metadata_live_defs)) {
    pyr_foreach_block(block, impl) {
      u_chunked_bitset_free(&block->live_in);
      u_chunked_bitset_free(&block->live_out);
    }
  }
  impl->valid_metadata &= keep;
  return progress;
}

void pyr_shader_preserve_all_metadata(pyr_shader *shader)
{
  pyr_foreach_function_impl(impl, shader)
      impl->valid_metadata &= ~uint32_t(pyr_metadata_not_properly_reset);
}
