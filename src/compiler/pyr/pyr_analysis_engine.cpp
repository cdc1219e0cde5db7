// The explicit-stack engine shared by the value analyses.
#include "compiler/pyr/pyr_analysis_engine.h"

#include <cassert>
#include <cstring>

#include "util/u_oom.h"

namespace {

pyr_analysis_query *query_at(pyr_analysis_state *state, uint32_t index)
{
  return (pyr_analysis_query *)((char *)state->query_stack.data +
                                size_t(index) * state->ops->query_size);
}

uint32_t num_queries(const pyr_analysis_state *state)
{
  return state->query_stack.size / state->ops->query_size;
}

uint32_t num_results(const pyr_analysis_state *state)
{
  return state->result_stack.size / sizeof(uint32_t);
}

void *grow(util_dynarray *stack, uint32_t bytes)
{
  void *p = util_dynarray_grow_bytes(stack, 1, bytes);
  if (!p)
    util_out_of_memory("pyr_perform_analysis");
  return p;
}

} // namespace

void pyr_analysis_push_answer(pyr_analysis_state *state, uint32_t result)
{
  *(uint32_t *)grow(&state->result_stack, sizeof(uint32_t)) = result;
}

pyr_analysis_query *pyr_analysis_push_query(pyr_analysis_state *state)
{
  const uint32_t slot = util_dynarray_num_elements(&state->result_stack, uint32_t);
  *(uint32_t *)grow(&state->result_stack, sizeof(uint32_t)) = 0;
  auto *q = (pyr_analysis_query *)grow(&state->query_stack, state->ops->query_size);
  memset(q, 0, state->ops->query_size);
  q->result_index = slot;
  return q;
}

uint32_t pyr_perform_analysis(const pyr_analysis_ops *ops, void *cache, const void *data,
                              const pyr_analysis_query *first, void *query_storage,
                              uint32_t query_storage_size, uint32_t *result_storage,
                              uint32_t result_storage_count)
{
  pyr_analysis_state state = {};
  state.ops = ops;
  state.cache = cache;
  state.data = data;
  util_dynarray_init_from_stack(&state.query_stack, query_storage, query_storage_size);
  util_dynarray_init_from_stack(&state.result_stack, result_storage,
                                result_storage_count * uint32_t(sizeof(uint32_t)));

  pyr_analysis_query *q0 = pyr_analysis_push_query(&state);
  memcpy(q0, first, ops->query_size);
  q0->pushed_queries = 0;
  q0->result_index = 0;

  // A copy of the query being processed; the stack may move while its
  // processor pushes.
  alignas(16) unsigned char copy[128];
  assert(ops->query_size <= sizeof(copy));
  auto *cur = (pyr_analysis_query *)copy;

  while (num_queries(&state)) {
    const uint32_t top = num_queries(&state) - 1;
    memcpy(cur, query_at(&state, top), ops->query_size);
    uint32_t *results = (uint32_t *)state.result_stack.data;
    const int64_t key = ops->get_key(&state, cur);

    if (cur->pushed_queries == 0 && key != PYR_ANALYSIS_NO_KEY &&
        ops->lookup(&state, key, &results[cur->result_index])) {
      state.query_stack.size -= ops->query_size;
      continue;
    }

    // The children's results sit at the top of the result stack.
    state.result_stack.size -= cur->pushed_queries * uint32_t(sizeof(uint32_t));
    const uint32_t *child_results = results + state.result_stack.size / sizeof(uint32_t);
    uint32_t result = results[cur->result_index];
    // Children are counted by their results: an answered child pushes no
    // query. With none but answered ones the query is next on top again.
    const uint32_t before = num_results(&state);
    const bool second_visit = cur->pushed_queries != 0;
    ops->process(&state, cur, &result, child_results);
    const uint32_t pushed = num_results(&state) - before;
    assert(!(second_visit && pushed));
    (void)second_visit;
    ((uint32_t *)state.result_stack.data)[cur->result_index] = result;

    if (pushed) {
      if (num_queries(&state) > PYR_ANALYSIS_MAX_QUERIES) {
        // What is cached so far holds; only this question goes unanswered.
        util_dynarray_fini(&state.query_stack);
        util_dynarray_fini(&state.result_stack);
        return ops->conservative(first);
      }
      query_at(&state, top)->pushed_queries = pushed;
      continue;
    }
    if (key != PYR_ANALYSIS_NO_KEY)
      ops->insert(&state, key, result);
    // The finished query is the top one: nothing was pushed above it.
    state.query_stack.size -= ops->query_size;
  }

  const uint32_t answer = ((uint32_t *)state.result_stack.data)[0];
  util_dynarray_fini(&state.query_stack);
  util_dynarray_fini(&state.result_stack);
  return answer;
}
