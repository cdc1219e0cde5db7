// Redundant barriers: adjacent barriers folded into the first, and runs of
// atomics each fenced by its own release/acquire pair sharing one pair.
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_opt.h"

namespace {

// Two passes that thin out barriers, each working within one block at a time. The first walks a
// block with the last barrier in hand and folds the next one into it when `eligible` permits and
// the callback agrees. The second remembers the last atomic that `is_fenced` accepted and, on
// meeting another, drops the acquire and release barriers between the two. The passes themselves
// remove nothing but barriers and leave the control flow alone, so `preserved` can keep block
// indices and dominance.
constexpr uint32_t preserved =
    pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_live_defs | pyr_metadata_dominance_lca;

// Takes null, so `is_fenced` can hand over a neighbour lookup without testing it first.
pyr_intrinsic_instr *as_barrier(pyr_instr *instr)
{
  if (!instr || instr->type != pyr_instr_type_intrinsic)
    return nullptr;
  pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
  return intr->intrinsic == pyr_intrinsic_barrier ? intr : nullptr;
}

uint32_t semantics(const pyr_intrinsic_instr *b) { return uint32_t(pyr_intrinsic_get(b, PYR_INTRINSIC_MEMORY_SEMANTICS)); }
uint32_t modes(const pyr_intrinsic_instr *b) { return uint32_t(pyr_intrinsic_get(b, PYR_INTRINSIC_MEMORY_MODES)); }
uint32_t mem_scope(const pyr_intrinsic_instr *b) { return uint32_t(pyr_intrinsic_get(b, PYR_INTRINSIC_MEMORY_SCOPE)); }

// Whether the second barrier's effect may be moved up onto the first: split
// barriers keep their arrive-before-wait order.
bool eligible(uint32_t prev_sem, uint32_t cur_sem)
{
  // A barrier with both bits is a whole barrier, just like one with neither; only a lone ARRIVE or
  // a lone WAIT is half of a split pair.
  const uint32_t split = PYR_MEMORY_ARRIVE | PYR_MEMORY_WAIT;
  const uint32_t p = prev_sem & split, c = cur_sem & split;
  if ((p == 0 || p == split) && (c == 0 || c == split))
    return true;
  // With the default callback the union carries both bits and counts as whole from then on, so
  // ARRIVE, WAIT and a plain barrier in a row all fold into one.
  if (p == PYR_MEMORY_ARRIVE && c == PYR_MEMORY_WAIT)
    return true;
  // A barrier ahead of an ARRIVE may join it only if it holds nothing back for later accesses, so
  // acquire or make-visible bits rule it out.
  if (!(prev_sem & (PYR_MEMORY_ACQUIRE | PYR_MEMORY_MAKE_VISIBLE | split)) && c == PYR_MEMORY_ARRIVE)
    return true;
  // The mirror case: what follows a WAIT may join it only without release or make-available bits.
  // Everything else is refused, for example WAIT then ARRIVE, whose union would pass for a whole
  // barrier.
  return p == PYR_MEMORY_WAIT && c == 0 && !(cur_sem & (PYR_MEMORY_RELEASE | PYR_MEMORY_MAKE_AVAILABLE));
}

} // namespace

// Widens `a` until it covers both barriers and leaves `b` for the caller to remove. Taking the
// maximum of the scopes relies on a wider scope having the greater value.
bool combine_all_barriers(pyr_intrinsic_instr *a, pyr_intrinsic_instr *b, void *)
{
  pyr_intrinsic_set(a, PYR_INTRINSIC_MEMORY_MODES, modes(a) | modes(b));
  pyr_intrinsic_set(a, PYR_INTRINSIC_MEMORY_SEMANTICS, semantics(a) | semantics(b));
  pyr_intrinsic_set(a, PYR_INTRINSIC_MEMORY_SCOPE, std::max(mem_scope(a), mem_scope(b)));
  pyr_intrinsic_set(a, PYR_INTRINSIC_EXECUTION_SCOPE,
                    std::max(uint32_t(pyr_intrinsic_get(a, PYR_INTRINSIC_EXECUTION_SCOPE)),
                             uint32_t(pyr_intrinsic_get(b, PYR_INTRINSIC_EXECUTION_SCOPE))));
  return true;
}

bool pyr_opt_combine_barriers(pyr_shader *shader, pyr_combine_barrier_cb combine_cb, void *data)
{
  if (!combine_cb)
    combine_cb = combine_all_barriers;
  bool progress = false;
  pyr_foreach_function_impl(impl, shader) {
    bool impl_progress = false;
    pyr_foreach_block(block, impl) {
      pyr_intrinsic_instr *prev = nullptr;
      pyr_foreach_instr_safe(instr, block) {
        pyr_intrinsic_instr *cur = as_barrier(instr);
        if (!cur) {
          // Folding needs direct neighbours: any other instruction in between, even plain
          // arithmetic, ends the run.
          prev = nullptr;
          continue;
        }
        // The callback comes last, so it sees only eligible pairs. By the time it returns true it
        // must have put the effect of `cur` into `prev`, because `cur` is then removed.
        if (prev && eligible(semantics(prev), semantics(cur)) && combine_cb(prev, cur, data)) {
          pyr_instr_remove_v(&cur->instr);
          impl_progress = true;
          // `prev` stays in place, so a third barrier is tested against the semantics already
          // merged into it.
          continue;
        }
        prev = cur;
      }
    }
    progress |= pyr_progress(impl_progress, impl, preserved);
  }
  return progress;
}

namespace {

bool is_atomic(const pyr_intrinsic_instr *intr)
{
  return intr->intrinsic == pyr_intrinsic_deref_atomic || intr->intrinsic == pyr_intrinsic_deref_atomic_swap;
}

uint32_t deref_modes(const pyr_intrinsic_instr *intr) { return pyr_src_as_deref(intr->src[0])->modes; }

// An atomic whose result nobody reads, right between a release and an
// acquire barrier on its own memory at one scope.
bool is_fenced(pyr_intrinsic_instr *atomic, zuna_scope max_scope)
{
  if (!pyr_def_is_unused(&atomic->def))
    return false;
  pyr_intrinsic_instr *rel = as_barrier(pyr_instr_prev(&atomic->instr));
  pyr_intrinsic_instr *acq = as_barrier(pyr_instr_next(&atomic->instr));
  // The semantics must match exactly: a barrier with any further bit set does not count as part of
  // a fence.
  if (!rel || !acq || semantics(rel) != PYR_MEMORY_RELEASE || semantics(acq) != PYR_MEMORY_ACQUIRE)
    return false;
  const uint32_t m = deref_modes(atomic);
  return modes(rel) == m && modes(acq) == m && mem_scope(rel) == mem_scope(acq) && mem_scope(rel) <= uint32_t(max_scope);
}

} // namespace

bool pyr_opt_acquire_release_barriers(pyr_shader *shader, zuna_scope max_scope)
{
  bool progress = false;
  pyr_foreach_function_impl(impl, shader) {
    bool impl_progress = false;
    pyr_foreach_block(block, impl) {
      // The last fenced atomic of this block, whose acquire barrier may still be dropped; an
      // atomic without its own fence resets it.
      pyr_intrinsic_instr *pending = nullptr;
      pyr_foreach_instr_safe(instr, block) {
        if (instr->type != pyr_instr_type_intrinsic)
          continue;
        pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
        if (is_atomic(intr)) {
          if (!is_fenced(intr, max_scope)) {
            pending = nullptr;
            continue;
          }
          if (pending) {
            pyr_intrinsic_instr *acq = as_barrier(pyr_instr_next(&pending->instr));
            pyr_intrinsic_instr *rel = as_barrier(pyr_instr_prev(&intr->instr));
            // Atomics fenced for different modes or scopes keep all their barriers, since one pair
            // could not stand in for the other.
            if (acq && rel && modes(acq) == modes(rel) && mem_scope(acq) == mem_scope(rel)) {
              // Release, A, acquire, release, B, acquire becomes release, A, B, acquire. B keeps
              // its acquire barrier, so a third fenced atomic can join in the same way. Both
              // removed barriers lie before the current instruction, which leaves the loop's saved
              // next instruction intact.
              pyr_instr_remove_v(&acq->instr);
              pyr_instr_remove_v(&rel->instr);
              impl_progress = true;
            }
          }
          pending = intr;
          continue;
        }
        switch (intr->intrinsic) {
        case pyr_intrinsic_load_deref:
        case pyr_intrinsic_load_deref_block_intel:
        case pyr_intrinsic_load_deref_transpose_amd:
        case pyr_intrinsic_store_deref:
        case pyr_intrinsic_store_deref_block_intel:
          // An ordinary access to the same kind of memory between two atomics is ordered by the
          // barriers there, so they have to stay.
          if (pending && (deref_modes(intr) & deref_modes(pending)))
            pending = nullptr;
          break;
        default:
          break;
        }
      }
    }
    progress |= pyr_progress(impl_progress, impl, preserved);
  }
  return progress;
}
