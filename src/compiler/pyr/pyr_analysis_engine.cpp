// The explicit-stack engine shared by the value analyses.
#include "compiler/pyr/pyr_analysis_engine.h"

#include <cassert>
#include <cstring>

#include "util/u_oom.h"

namespace {

// The returned pointer holds only until the same stack grows again, since growth may move the
// storage.
void *grow(util_dynarray *stack, uint32_t bytes)
{
  void *p = util_dynarray_grow_bytes(stack, 1, bytes);
  if (!p)
    util_out_of_memory("pyr_perform_analysis");
  return p;
}

} // namespace

// Adds a result slot but no query; run() counts children by slots, so the answer keeps its place
// in push order.
void pyr_analysis_push_answer(pyr_analysis_state *state, uint32_t result)
{
  *(uint32_t *)grow(&state->result_stack, sizeof(uint32_t)) = result;
}

pyr_analysis_query *pyr_analysis_push_query(pyr_analysis_state *state)
{
  // Read before the push, the count is the new slot's index: with three results present, the child
  // gets slot 3.
  const uint32_t slot = util_dynarray_num_elements(&state->result_stack, uint32_t);
  *(uint32_t *)grow(&state->result_stack, sizeof(uint32_t)) = 0;
  auto *q = (pyr_analysis_query *)grow(&state->query_stack, state->ops->query_size);
  // The zeroed pushed_queries marks the query as awaiting its first visit.
  memset(q, 0, state->ops->query_size);
  q->result_index = slot;
  return q;
}

uint32_t pyr_analysis_detail::give_up(pyr_analysis_state *state, const pyr_analysis_ops *ops,
                                      const pyr_analysis_query *first)
{
  // What is cached so far holds; only this question goes unanswered.
  util_dynarray_fini(&state->query_stack);
  util_dynarray_fini(&state->result_stack);
  // `first` is the caller's own record, not a stack entry, so it outlives the freed stacks.
  return ops->conservative(first);
}

uint32_t pyr_perform_analysis(const pyr_analysis_ops *ops, void *cache, const void *data,
                              const pyr_analysis_query *first, void *query_storage,
                              uint32_t query_storage_size, uint32_t *result_storage,
                              uint32_t result_storage_count)
{
  // run() copies query_size bytes into a 128-byte buffer.
  assert(ops->query_size <= sizeof(pyr_analysis_detail::table_steps::copy_type));
  // run() writes the first query and its slot without growing either stack.
  assert(query_storage_size >= ops->query_size && result_storage_count >= 1);
  pyr_analysis_state state = pyr_analysis_detail::make_state(
      ops, cache, data, query_storage, query_storage_size, result_storage,
      result_storage_count * uint32_t(sizeof(uint32_t)));
  return pyr_analysis_detail::run(pyr_analysis_detail::table_steps{ops}, &state, first);
}
