// Read-modify-write atomics the target cannot do natively become loops of
// a load, the ALU operation and a compare-exchange that repeat until the
// exchange sees the value it expected.
#include "compiler/pyr/pyr_explicit_io.h"
#include "compiler/pyr/pyr_io.h"

#include <vector>

namespace {

// "iadd" to "fmax" without "isub" and "xchg".
constexpr uint32_t handled_ops = 0x1dfd;

// The intrinsics that initial_load and compare_exchange can rebuild. Both treat whatever is not
// shared, SSBO or global as a bindless image, so an addition here needs a case in each of them.
bool is_handled_atomic(pyr_intrinsic_op op)
{
  return op == pyr_intrinsic_shared_atomic || op == pyr_intrinsic_ssbo_atomic || op == pyr_intrinsic_global_atomic ||
         op == pyr_intrinsic_bindless_image_atomic;
}

// Creates a scalar intrinsic with its sources in list order and leaves it uninserted, so the
// caller can still set the indices before insert places it at the cursor.
pyr_intrinsic_instr *build(pyr_builder *b, pyr_intrinsic_op op, std::initializer_list<pyr_def *> srcs,
                           unsigned bit_size)
{
  pyr_intrinsic_instr *i = pyr_intrinsic_instr_create(b->shader, op);
  unsigned n = 0;
  for (pyr_def *s : srcs)
    i->src[n++] = pyr_src_for_ssa(s);
  i->num_components = 1;
  pyr_def_init(&i->instr, &i->def, 1, bit_size);
  return i;
}

void insert(pyr_builder *b, pyr_intrinsic_instr *i) { pyr_builder_instr_insert(b, &i->instr); }

// The initial plain load of the atomic's memory.
pyr_def *initial_load(pyr_builder *b, pyr_intrinsic_instr *atomic, unsigned bits)
{
  // The load just supplies a first guess for the compare-exchange. If another invocation writes in
  // between, the guess is stale and costs one more turn of the loop, not a wrong result.
  const uint32_t coherent_atomic = ACCESS_COHERENT | ACCESS_ATOMIC;
  pyr_intrinsic_instr *load;
  switch (atomic->intrinsic) {
  case pyr_intrinsic_shared_atomic:
    load = build(b, pyr_intrinsic_load_shared, {atomic->src[0].def}, bits);
    pyr_intrinsic_set(load, PYR_INTRINSIC_BASE, pyr_intrinsic_get(atomic, PYR_INTRINSIC_BASE));
    break;
  case pyr_intrinsic_ssbo_atomic:
    load = build(b, pyr_intrinsic_load_ssbo, {atomic->src[0].def, atomic->src[1].def}, bits);
    pyr_intrinsic_set(load, PYR_INTRINSIC_ACCESS, coherent_atomic);
    pyr_intrinsic_set(load, PYR_INTRINSIC_OFFSET_SHIFT, pyr_intrinsic_get(atomic, PYR_INTRINSIC_OFFSET_SHIFT));
    break;
  case pyr_intrinsic_global_atomic:
    load = build(b, pyr_intrinsic_load_global, {atomic->src[0].def}, bits);
    pyr_intrinsic_set(load, PYR_INTRINSIC_ACCESS, coherent_atomic);
    break;
  // The image case inserts and returns by itself, because it must skip the alignment index that
  // the buffer loads get below.
  default: // bindless_image_atomic
    load = build(b, pyr_intrinsic_bindless_image_load,
                 {atomic->src[0].def, atomic->src[1].def, atomic->src[2].def, pyr_imm_int(b, 0)}, bits);
    pyr_intrinsic_set(load, PYR_INTRINSIC_IMAGE_DIM, pyr_intrinsic_get(atomic, PYR_INTRINSIC_IMAGE_DIM));
    pyr_intrinsic_set(load, PYR_INTRINSIC_IMAGE_ARRAY, pyr_intrinsic_get(atomic, PYR_INTRINSIC_IMAGE_ARRAY) ? 1 : 0);
    pyr_intrinsic_set(load, PYR_INTRINSIC_FORMAT, pyr_intrinsic_get(atomic, PYR_INTRINSIC_FORMAT));
    pyr_intrinsic_set(load, PYR_INTRINSIC_ACCESS, coherent_atomic);
    insert(b, load);
    return &load->def;
  }
  // Natural alignment in bytes: 4 for a 32-bit atomic, 8 for a 64-bit one.
  pyr_intrinsic_set(load, PYR_INTRINSIC_ALIGN_MUL, bits / 8);
  insert(b, load);
  return &load->def;
}

// Emits the swap for the atomic's kind of memory, with the same address sources, and returns the
// value found there. That value equals `expected` when the store took place.
pyr_def *compare_exchange(pyr_builder *b, pyr_intrinsic_instr *atomic, pyr_def *expected, pyr_def *desired)
{
  const unsigned bits = expected->bit_size;
  pyr_intrinsic_instr *swap;
  switch (atomic->intrinsic) {
  case pyr_intrinsic_shared_atomic:
    swap = build(b, pyr_intrinsic_shared_atomic_swap, {atomic->src[0].def, expected, desired}, bits);
    pyr_intrinsic_set(swap, PYR_INTRINSIC_BASE, pyr_intrinsic_get(atomic, PYR_INTRINSIC_BASE));
    break;
  case pyr_intrinsic_ssbo_atomic:
    swap = build(b, pyr_intrinsic_ssbo_atomic_swap, {atomic->src[0].def, atomic->src[1].def, expected, desired},
                 bits);
    pyr_intrinsic_set(swap, PYR_INTRINSIC_OFFSET_SHIFT, pyr_intrinsic_get(atomic, PYR_INTRINSIC_OFFSET_SHIFT));
    break;
  case pyr_intrinsic_global_atomic:
    swap = build(b, pyr_intrinsic_global_atomic_swap, {atomic->src[0].def, expected, desired}, bits);
    break;
  default:
    swap = build(b, pyr_intrinsic_bindless_image_atomic_swap,
                 {atomic->src[0].def, atomic->src[1].def, atomic->src[2].def, expected, desired}, bits);
    pyr_intrinsic_set(swap, PYR_INTRINSIC_IMAGE_DIM, pyr_intrinsic_get(atomic, PYR_INTRINSIC_IMAGE_DIM));
    pyr_intrinsic_set(swap, PYR_INTRINSIC_IMAGE_ARRAY, pyr_intrinsic_get(atomic, PYR_INTRINSIC_IMAGE_ARRAY) ? 1 : 0);
    pyr_intrinsic_set(swap, PYR_INTRINSIC_FORMAT, pyr_intrinsic_get(atomic, PYR_INTRINSIC_FORMAT));
    break;
  }
  pyr_intrinsic_set(swap, PYR_INTRINSIC_ATOMIC_OP, pyr_atomic_op_cmpxchg);
  insert(b, swap);
  return &swap->def;
}

// Replaces one atomic by the loop. Say memory holds 5 and two invocations add 1: both load 5, the
// first swaps in 6, the second gets 6 back instead of 5, takes 6 as its new guess, computes 7 and
// succeeds on the next turn.
void lower_atomic(pyr_builder *b, pyr_intrinsic_instr *atomic, pyr_atomic_op aop)
{
  const unsigned bits = atomic->def.bit_size;
  b->cursor = pyr_before_instr(&atomic->instr);
  pyr_def *loaded = initial_load(b, atomic, bits);
  pyr_loop *loop = pyr_push_loop(b);
  pyr_block *before = pyr_cf_node_as_block(pyr_cf_node_prev(&loop->cf_node));
  // The phi is needed now as an operand of the new value, but its second source does not exist
  // before the swap is built, so it is inserted further down.
  pyr_phi_instr *phi = pyr_phi_instr_create(b->shader);
  pyr_def_init(&phi->instr, &phi->def, 1, bits);
  pyr_def *desired = pyr_build_alu2(b, pyr_atomic_op_to_alu(aop), &phi->def, pyr_get_io_data_src(atomic)->def);
  // Exact: the new value must be what the native atomic would have stored.
  pyr_alu_instr *alu = pyr_instr_as_alu(pyr_def_instr(desired));
  alu->fp_math_ctrl = pyr_op_infos[alu->op].valid_fp_math_ctrl;
  pyr_def *swapped = compare_exchange(b, atomic, &phi->def, desired);
  // An integer compare tests the bits. With a float compare, a NaN in memory would differ from
  // itself and the loop would not end.
  struct pyr_if *nif = pyr_push_if(b, pyr_ieq(b, swapped, &phi->def));
  pyr_jump(b, pyr_jump_break);
  pyr_pop_if(b, nif);

  pyr_phi_instr_add_src(phi, before, loaded);
  // The last block must be looked up after the if is closed: the back edge leaves from the block
  // behind the if, not from the loop's first block.
  pyr_phi_instr_add_src(phi, pyr_loop_last_block(loop), swapped);
  pyr_instr_insert(pyr_before_block(pyr_loop_first_block(loop)), &phi->instr);
  pyr_pop_loop(b, loop);

  // On the way out `swapped` equals the value the operation started from, which is the old memory
  // value an atomic returns.
  pyr_def_rewrite_uses(&atomic->def, swapped);
  pyr_instr_remove_v(&atomic->instr);
}

bool lower_impl(pyr_function_impl *impl, pyr_instr_filter_cb filter)
{
  // Gathered first: each loop splits the block it goes into.
  std::vector<pyr_intrinsic_instr *> todo;
  pyr_foreach_block(block, impl) {
    pyr_foreach_instr(instr, block) {
      if (instr->type != pyr_instr_type_intrinsic)
        continue;
      pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
      // The filter names the atomics to keep: true leaves the instruction alone, and a null filter
      // spares none.
      if (!is_handled_atomic(intr->intrinsic) || (filter && filter(instr, nullptr)))
        continue;
      if (handled_ops & (1u << pyr_intrinsic_get(intr, PYR_INTRINSIC_ATOMIC_OP)))
        todo.push_back(intr);
    }
  }
  pyr_builder b = pyr_builder_create(impl);
  for (pyr_intrinsic_instr *intr : todo)
    lower_atomic(&b, intr, pyr_atomic_op(pyr_intrinsic_get(intr, PYR_INTRINSIC_ATOMIC_OP)));
  return !todo.empty();
}

} // namespace

bool pyr_lower_atomics(pyr_shader *shader, pyr_instr_filter_cb filter)
{
  bool progress = false;
  // No metadata survives, since the new loops change the control flow graph.
  pyr_foreach_function_impl(impl, shader)
    progress |= pyr_progress(lower_impl(impl, filter), impl, pyr_metadata_none);
  return progress;
}
