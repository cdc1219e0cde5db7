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

#include <cassert>
#include <cstdint>
#include <cstring>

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

// pyr_analysis_push_query for queries of type Query (ops->query_size bytes),
// in line while both stacks have room.
template <typename Query>
static inline Query *pyr_analysis_push(pyr_analysis_state *state)
{
  util_dynarray *queries = &state->query_stack, *results = &state->result_stack;
  if (queries->capacity - queries->size < sizeof(Query) ||
      results->capacity - results->size < sizeof(uint32_t))
    return (Query *)pyr_analysis_push_query(state);
  const uint32_t slot = results->size / uint32_t(sizeof(uint32_t));
  ((uint32_t *)results->data)[slot] = 0;
  results->size += uint32_t(sizeof(uint32_t));
  auto *q = (Query *)((char *)queries->data + queries->size);
  queries->size += uint32_t(sizeof(Query));
  *q = Query{};
  q->head.result_index = slot;
  return q;
}

// Runs the analysis of `first` (a whole query record of ops->query_size
// bytes) with stacks that start in the given storage, which has room for
// one query and its result at least.
uint32_t pyr_perform_analysis(const pyr_analysis_ops *ops, void *cache, const void *data,
                              const pyr_analysis_query *first, void *query_storage,
                              uint32_t query_storage_size, uint32_t *result_storage,
                              uint32_t result_storage_count);

namespace pyr_analysis_detail {

// The steps of the engine read from an ops table at run time.
struct table_steps {
  const pyr_analysis_ops *ops;
  struct copy_type {
    alignas(16) unsigned char bytes[128];
  };
  uint32_t size() const { return ops->query_size; }
  const pyr_analysis_ops *table() const { return ops; }
};

// The same for an ops table known when compiling: its functions are called
// directly, in line where the compiler sees fit, and a query is copied at
// its fixed size.
template <const pyr_analysis_ops &Ops, typename Query> struct fixed_steps {
  using copy_type = Query;
  static constexpr uint32_t size() { return sizeof(Query); }
  static constexpr const pyr_analysis_ops *table() { return &Ops; }
};

uint32_t give_up(pyr_analysis_state *state, const pyr_analysis_ops *ops,
                 const pyr_analysis_query *first);

// A state whose stacks start in the given storage.
static inline pyr_analysis_state make_state(const pyr_analysis_ops *ops, void *cache,
                                            const void *data, void *queries,
                                            uint32_t query_bytes, uint32_t *results,
                                            uint32_t result_bytes)
{
  pyr_analysis_state state = {};
  state.ops = ops;
  state.cache = cache;
  state.data = data;
  util_dynarray_init_from_stack(&state.query_stack, queries, query_bytes);
  util_dynarray_init_from_stack(&state.result_stack, results, result_bytes);
  return state;
}

// The engine's loop. Sizes are kept in bytes: a query at the top of the
// stack starts `size` bytes below its end.
template <typename Steps>
static inline uint32_t run(const Steps &steps, pyr_analysis_state *state,
                           const pyr_analysis_query *first)
{
  const pyr_analysis_ops *ops = steps.table();
  const uint32_t size = steps.size();
  util_dynarray *queries = &state->query_stack, *results = &state->result_stack;

  // The first query's slot is 0 and nothing is pushed yet: both stacks
  // have room for it.
  memcpy(queries->data, first, size);
  ((pyr_analysis_query *)queries->data)->pushed_queries = 0;
  ((pyr_analysis_query *)queries->data)->result_index = 0;
  ((uint32_t *)results->data)[0] = 0;
  queries->size = size;
  results->size = uint32_t(sizeof(uint32_t));

  // A copy of the query being processed; the stack may move while its
  // processor pushes.
  typename Steps::copy_type copy;
  static_assert(sizeof(copy) >= sizeof(pyr_analysis_query));
  auto *cur = (pyr_analysis_query *)&copy;

  while (queries->size) {
    const uint32_t top = queries->size - size;
    memcpy(cur, (char *)queries->data + top, size);
    uint32_t *slots = (uint32_t *)results->data;
    const int64_t key = ops->get_key(state, cur);

    if (cur->pushed_queries == 0 && key != PYR_ANALYSIS_NO_KEY &&
        ops->lookup(state, key, &slots[cur->result_index])) {
      queries->size = top;
      continue;
    }

    // The children's results sit at the top of the result stack.
    results->size -= cur->pushed_queries * uint32_t(sizeof(uint32_t));
    const uint32_t before = results->size;
    const uint32_t *child_results = (const uint32_t *)((char *)slots + before);
    uint32_t result = slots[cur->result_index];
    // Children are counted by their results: an answered child pushes no
    // query. With none but answered ones the query is next on top again.
    const bool second_visit = cur->pushed_queries != 0;
    ops->process(state, cur, &result, child_results);
    const uint32_t pushed = (results->size - before) / uint32_t(sizeof(uint32_t));
    assert(!(second_visit && pushed));
    (void)second_visit;
    ((uint32_t *)results->data)[cur->result_index] = result;

    if (pushed) {
      if (queries->size / size > PYR_ANALYSIS_MAX_QUERIES)
        return give_up(state, ops, first);
      ((pyr_analysis_query *)((char *)queries->data + top))->pushed_queries = pushed;
      continue;
    }
    if (key != PYR_ANALYSIS_NO_KEY)
      ops->insert(state, key, result);
    // The finished query is the top one: nothing was pushed above it.
    queries->size = top;
  }

  const uint32_t answer = ((uint32_t *)results->data)[0];
  util_dynarray_fini(queries);
  util_dynarray_fini(results);
  return answer;
}

} // namespace pyr_analysis_detail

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

// pyr_perform_analysis_in_frame for an ops table of static storage whose
// functions the compiler can see: the engine's loop is made for it, with
// no call through the table.
template <unsigned N, const pyr_analysis_ops &Ops, typename Query>
static inline uint32_t pyr_perform_fixed_analysis_in_frame(void *cache, const void *data,
                                                           const Query &first)
{
  static_assert(N >= 1);
  Query queries[N];
  uint32_t results[N];
  pyr_analysis_state state = pyr_analysis_detail::make_state(&Ops, cache, data, queries,
                                                             sizeof(queries), results,
                                                             sizeof(results));
  return pyr_analysis_detail::run(pyr_analysis_detail::fixed_steps<Ops, Query>{}, &state,
                                  &first.head);
}
