// The depth-first evaluation engine of the value analyses (floating-point
// class, upper bound, known low zero bits). Queries and their results live on
// two explicit stacks that start in storage of the caller's frame and move to
// the heap only for deeper expression chains, so no analysis recurses on the
// machine stack.
//
// A query is processed in two visits. On the first (no children pushed yet)
// the processor either writes its result at once or pushes the queries it
// needs and returns; once those are done it is called again with their
// results, in push order, and combines them. Children may only be pushed on
// the first visit: the children's results handed to the second visit live in
// storage that a push would reuse.
#pragma once

#include <cstdint>

#include "util/u_dynarray.h"

// Head of every query; the analysis's subject follows it.
struct pyr_analysis_query {
  uint32_t pushed_queries; // 0 until the first visit pushed children, answered or not
  uint32_t result_index;   // slot of the result stack
};

// Queries that are not cached have this key.
#define PYR_ANALYSIS_NO_KEY INT64_C(-1)

struct pyr_analysis_state;

struct pyr_analysis_ops {
  uint32_t query_size; // bytes of one query with its subject
  int64_t (*get_key)(const pyr_analysis_state *state, const pyr_analysis_query *q);
  bool (*lookup)(pyr_analysis_state *state, int64_t key, uint32_t *result);
  void (*insert)(pyr_analysis_state *state, int64_t key, uint32_t result);
  // `q` is a copy that stays valid while the processor pushes; `result`
  // holds the slot's current value (0 on the first visit).
  void (*process)(pyr_analysis_state *state, const pyr_analysis_query *q, uint32_t *result,
                  const uint32_t *child_results);
  // The answer that claims nothing, for a query the engine gives up on.
  uint32_t (*conservative)(const pyr_analysis_query *q);
};

// Valid IR never needs this many pending queries; broken IR (a phi that
// feeds itself outside a loop) could need infinitely many.
#define PYR_ANALYSIS_MAX_QUERIES (1u << 20)

struct pyr_analysis_state {
  const pyr_analysis_ops *ops;
  void *cache;      // the analysis's cache, owned by the caller
  const void *data; // what the processor reads besides the IR (the shader)
  util_dynarray query_stack;
  util_dynarray result_stack;
};

// Pushes a child query with a fresh result slot holding 0 and returns it for
// the processor to fill in its subject.
pyr_analysis_query *pyr_analysis_push_query(pyr_analysis_state *state);
// Pushes a child whose result is known without a query: what a query with
// no cache key would give at once. Its result reaches the second visit in
// push order with the others'.
void pyr_analysis_push_answer(pyr_analysis_state *state, uint32_t result);

// Runs the analysis of `first` (a whole query record of ops->query_size
// bytes) with stacks that start in the given storage.
uint32_t pyr_perform_analysis(const pyr_analysis_ops *ops, void *cache, const void *data,
                              const pyr_analysis_query *first, void *query_storage,
                              uint32_t query_storage_size, uint32_t *result_storage,
                              uint32_t result_storage_count);

// The same with in-frame room for N queries of type Query (which begins
// with its pyr_analysis_query) and N results.
template <unsigned N, typename Query>
static inline uint32_t pyr_perform_analysis_in_frame(const pyr_analysis_ops *ops, void *cache,
                                                     const void *data, const Query &first)
{
  Query queries[N];
  uint32_t results[N];
  return pyr_perform_analysis(ops, cache, data, &first.head, queries, sizeof(queries), results, N);
}
