// Atomics on pointers: deref atomics, or loads and stores marked atomic,
// with the memory ordering turned into barriers around the access. The
// operation table and the data operands are shared with image atomics.
#include "compiler/spirv/xlt_private.h"

namespace {

// The four ordering bits, of which an instruction should set at most one; xlt_atomic_semantics
// uses this mask to separate them from the other semantics bits.
constexpr uint32_t k_orderings = SpvMemorySemanticsAcquireMask | SpvMemorySemanticsReleaseMask |
                                 SpvMemorySemanticsAcquireReleaseMask |
                                 SpvMemorySemanticsSequentiallyConsistentMask;

// Being noreturn, it can end the default case of a switch in functions that must return a value.
[[noreturn]] void fail_opcode(xlt_builder *b, const char *what, SpvOp opcode)
{
  xlt_fail(b, "%s: %s (%u)\n", what, spirv_op_to_string(opcode), unsigned(opcode));
}

} // namespace

// Acts as the gate for the default paths of fill_common_atomic_sources and shared_atomic_op, which
// assume a single data operand. Compare-exchange, flag, load and store opcodes are therefore
// absent. An opcode added here also needs an entry in xlt_atomic_op_for_opcode.
bool xlt_atomic_is_read_modify_write(SpvOp opcode)
{
  switch (opcode) {
  case SpvOpAtomicExchange:
  case SpvOpAtomicIIncrement:
  case SpvOpAtomicIDecrement:
  case SpvOpAtomicIAdd:
  case SpvOpAtomicISub:
  case SpvOpAtomicSMin:
  case SpvOpAtomicUMin:
  case SpvOpAtomicSMax:
  case SpvOpAtomicUMax:
  case SpvOpAtomicAnd:
  case SpvOpAtomicOr:
  case SpvOpAtomicXor:
  case SpvOpAtomicFMinEXT:
  case SpvOpAtomicFMaxEXT:
  case SpvOpAtomicFAddEXT: return true;
  default: return false;
  }
}

// Increment, decrement and subtract all become iadd; fill_common_atomic_sources makes up the
// difference through the operand it supplies. Loads, stores and flag clears have no entry and
// fail.
pyr_atomic_op xlt_atomic_op_for_opcode(xlt_builder *b, SpvOp opcode)
{
  switch (opcode) {
  case SpvOpAtomicExchange: return pyr_atomic_op_xchg;
  case SpvOpAtomicCompareExchange:
  case SpvOpAtomicCompareExchangeWeak:
  case SpvOpAtomicFlagTestAndSet: return pyr_atomic_op_cmpxchg;
  case SpvOpAtomicIIncrement:
  case SpvOpAtomicIDecrement:
  case SpvOpAtomicIAdd:
  case SpvOpAtomicISub: return pyr_atomic_op_iadd;
  case SpvOpAtomicSMin: return pyr_atomic_op_imin;
  case SpvOpAtomicUMin: return pyr_atomic_op_umin;
  case SpvOpAtomicSMax: return pyr_atomic_op_imax;
  case SpvOpAtomicUMax: return pyr_atomic_op_umax;
  case SpvOpAtomicAnd: return pyr_atomic_op_iand;
  case SpvOpAtomicOr: return pyr_atomic_op_ior;
  case SpvOpAtomicXor: return pyr_atomic_op_ixor;
  case SpvOpAtomicFMinEXT: return pyr_atomic_op_fmin;
  case SpvOpAtomicFMaxEXT: return pyr_atomic_op_fmax;
  case SpvOpAtomicFAddEXT: return pyr_atomic_op_fadd;
  default: fail_opcode(b, "Invalid SPIR-V atomic", opcode);
  }
}

// Writes the data operands from src[0] on and returns how many it wrote, so src needs room for
// two. Callers that put a deref first pass the slot after it. The width of the generated constants
// comes from the result type in w[1], so opcodes without a result must not come here.
unsigned fill_common_atomic_sources(xlt_builder *b, SpvOp opcode, const uint32_t *w, pyr_src *src)
{
  const glsl_type *type = xlt_get_type(b, w[1])->type;
  xlt_fail_if(b, !type, "%s", "type->type");
  const unsigned bit_size = glsl_get_bit_size(type);
  switch (opcode) {
  case SpvOpAtomicIIncrement: src[0] = pyr_src_for_ssa(pyr_imm_intN_t(&b->nb, 1, bit_size)); return 1;
  // All ones is -1 at any width, so the add wraps to a decrement: at 32 bits, 5 + 0xFFFFFFFF = 4.
  case SpvOpAtomicIDecrement: src[0] = pyr_src_for_ssa(pyr_imm_intN_t(&b->nb, ~0ull, bit_size)); return 1;
  // Subtraction is an add of the negated operand, which is why ISub can share the add operations.
  case SpvOpAtomicISub: src[0] = pyr_src_for_ssa(pyr_ineg(&b->nb, xlt_get_pyr_ssa(b, w[6]))); return 1;
  case SpvOpAtomicCompareExchange:
  case SpvOpAtomicCompareExchangeWeak:
    // SPIR-V puts the new value at w[7] and the comparator at w[8], but the swap takes the
    // comparator first, so the two are crossed.
    src[0] = pyr_src_for_ssa(xlt_get_pyr_ssa(b, w[8]));
    src[1] = pyr_src_for_ssa(xlt_get_pyr_ssa(b, w[7]));
    return 2;
  default:
    // Checked before w[6] is read, because only these opcodes are known to carry their data there.
    if (!xlt_atomic_is_read_modify_write(opcode))
      fail_opcode(b, "Invalid SPIR-V atomic", opcode);
    src[0] = pyr_src_for_ssa(xlt_get_pyr_ssa(b, w[6]));
    return 1;
  }
}

// Splits one semantics mask into the barrier needed before the access and the one needed after it.
// Bits of m in kept, plus extra, are added to whichever barriers arise but never cause one: a mask
// with no ordering and no make-available or make-visible bit returns zero for both.
xlt_atomic_barriers xlt_atomic_semantics(xlt_builder *b, uint32_t m, uint32_t kept, uint32_t extra)
{
  uint32_t order = m & k_orderings;
  // Clearing the lowest set bit leaves something only if several were set. Acquire | Release is 2
  // | 4 = 6, and 6 & 5 = 4, so it is treated as AcquireRelease.
  if (order & (order - 1)) {
    xlt_warn(b, "Multiple memory ordering semantics specified, assuming AcquireRelease.");
    order = SpvMemorySemanticsAcquireReleaseMask;
  }
  // Collects low bits other than the chosen ordering and everything above bit 15. They only
  // produce a warning; the barriers are still built.
  const uint32_t unhandled = (m & 0x3F & ~order) | (m & ~0xFFFFu);
  if (unhandled)
    xlt_warn(b, "Ignoring unhandled memory semantics: %u\n", unhandled);
  const uint32_t c = (m & kept) | extra;
  xlt_atomic_barriers r = {};
  // True for Release, AcquireRelease and SequentiallyConsistent, so all three put a plain release
  // barrier ahead of the access. The test for the after side mirrors this with acquire.
  if (order & ~SpvMemorySemanticsAcquireMask)
    r.before |= c | SpvMemorySemanticsReleaseMask;
  // Availability goes with the release side and visibility with the acquire side, and either can
  // call for a barrier without any ordering bit.
  if (m & SpvMemorySemanticsMakeAvailableMask)
    r.before |= c | SpvMemorySemanticsMakeAvailableMask;
  if (order & ~SpvMemorySemanticsReleaseMask)
    r.after |= c | SpvMemorySemanticsAcquireMask;
  if (m & SpvMemorySemanticsMakeVisibleMask)
    r.after |= c | SpvMemorySemanticsMakeVisibleMask;
  return r;
}

// The counter forms take the counter's deref and then the data operands of
// the common table, so every declared source is filled.
static pyr_intrinsic_op atomic_counter_op(xlt_builder *b, SpvOp opcode)
{
  switch (opcode) {
  case SpvOpAtomicLoad: return pyr_intrinsic_atomic_counter_read_deref;
  case SpvOpAtomicExchange: return pyr_intrinsic_atomic_counter_exchange_deref;
  case SpvOpAtomicCompareExchange:
  case SpvOpAtomicCompareExchangeWeak: return pyr_intrinsic_atomic_counter_comp_swap_deref;
  case SpvOpAtomicIIncrement: return pyr_intrinsic_atomic_counter_inc_deref;
  // The post-decrement form returns the value from before the operation, as SPIR-V atomics do.
  case SpvOpAtomicIDecrement: return pyr_intrinsic_atomic_counter_post_dec_deref;
  // Both can use the add form because the operand of ISub is negated when the sources are filled.
  case SpvOpAtomicIAdd:
  case SpvOpAtomicISub: return pyr_intrinsic_atomic_counter_add_deref;
  case SpvOpAtomicUMin: return pyr_intrinsic_atomic_counter_min_deref;
  case SpvOpAtomicUMax: return pyr_intrinsic_atomic_counter_max_deref;
  case SpvOpAtomicAnd: return pyr_intrinsic_atomic_counter_and_deref;
  case SpvOpAtomicOr: return pyr_intrinsic_atomic_counter_or_deref;
  case SpvOpAtomicXor: return pyr_intrinsic_atomic_counter_xor_deref;
  // Stores, flag operations, signed minimum and maximum, and the float operations end here, as
  // they have no counter form.
  default: xlt_fail(b, "Invalid uniform atomic");
  }
}

// Every read-modify-write opcode shares one intrinsic; the caller sets the actual operation as an
// index on it.
static pyr_intrinsic_op shared_atomic_op(xlt_builder *b, SpvOp opcode)
{
  switch (opcode) {
  case SpvOpAtomicLoad: return pyr_intrinsic_load_deref;
  case SpvOpAtomicStore:
  case SpvOpAtomicFlagClear: return pyr_intrinsic_store_deref;
  case SpvOpAtomicCompareExchange:
  case SpvOpAtomicCompareExchangeWeak:
  case SpvOpAtomicFlagTestAndSet: return pyr_intrinsic_deref_atomic_swap;
  default:
    if (!xlt_atomic_is_read_modify_write(opcode))
      fail_opcode(b, "Invalid shared atomic", opcode);
    return pyr_intrinsic_deref_atomic;
  }
}

// Validates and decodes the operands, builds the access without inserting it, then emits the
// leading barrier, the access and the trailing barrier in that order.
bool xlt_handle_atomics(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count)
{
  const bool no_result = opcode == SpvOpAtomicStore || opcode == SpvOpAtomicFlagClear;
  // The highest word read later sets each minimum: compare-exchange reads w[8], a store w[4], and
  // the other data-carrying opcodes w[6].
  const unsigned need = opcode == SpvOpAtomicCompareExchange || opcode == SpvOpAtomicCompareExchangeWeak ? 9
                        : no_result ? (opcode == SpvOpAtomicStore ? 5 : 4)
                        : opcode == SpvOpAtomicLoad || opcode == SpvOpAtomicIIncrement ||
                                  opcode == SpvOpAtomicIDecrement || opcode == SpvOpAtomicFlagTestAndSet
                            ? 6
                            : 7;
  xlt_fail_if(b, count < need, "%s has %u words, needs at least %u", spirv_op_to_string(opcode), count, need);
  // Opcodes without a result lack the type and id words, so pointer, scope and semantics start at
  // w[1] instead of w[3].
  const uint32_t *ops = no_result ? w + 1 : w + 3;
  xlt_pointer *ptr = xlt_pointer_for_id(b, ops[0]);
  const uint32_t scope = uint32_t(xlt_constant_uint(b, ops[1]));
  const uint32_t semantics = uint32_t(xlt_constant_uint(b, ops[2]));
  // Called for its failure alone, with the return value dropped: an opcode that is not an atomic
  // is rejected before the deref is built.
  switch (opcode) {
  case SpvOpAtomicLoad:
  case SpvOpAtomicStore:
  case SpvOpAtomicFlagTestAndSet:
  case SpvOpAtomicFlagClear: break;
  default: xlt_atomic_op_for_opcode(b, opcode);
  }
  pyr_deref_instr *deref = xlt_pointer_to_deref(b, ptr);

  pyr_intrinsic_instr *atomic;
  if (ptr->mode == xlt_variable_mode_atomic_counter) {
    atomic = pyr_intrinsic_instr_create(b->shader, atomic_counter_op(b, opcode));
    atomic->src[0] = pyr_src_for_ssa(&deref->def);
    // Source 0 is the counter's deref, so data operands start at source 1. A load has none.
    if (opcode != SpvOpAtomicLoad)
      fill_common_atomic_sources(b, opcode, w, &atomic->src[1]);
  } else {
    const pyr_intrinsic_op op = shared_atomic_op(b, opcode);
    atomic = pyr_intrinsic_instr_create(b->shader, op);
    atomic->src[0] = pyr_src_for_ssa(&deref->def);
    if (op == pyr_intrinsic_deref_atomic || op == pyr_intrinsic_deref_atomic_swap)
      pyr_intrinsic_set(atomic, PYR_INTRINSIC_ATOMIC_OP, xlt_atomic_op_for_opcode(b, opcode));
    // Workgroup memory is the one mode not marked coherent here.
    uint32_t access = ptr->mode == xlt_variable_mode_workgroup ? 0u : uint32_t(ACCESS_COHERENT);
    if (semantics & SpvMemorySemanticsVolatileMask)
      access |= ACCESS_VOLATILE;
    // Loads and stores use the ordinary deref intrinsics, so this flag is what marks them as
    // atomic.
    if (op == pyr_intrinsic_load_deref || op == pyr_intrinsic_store_deref)
      access |= ACCESS_ATOMIC;
    // Of the pointer's own access flags, only non-uniform is carried over.
    access |= ptr->access & ACCESS_NON_UNIFORM;
    pyr_intrinsic_set(atomic, PYR_INTRINSIC_ACCESS, access);

    const unsigned elems = glsl_get_vector_elements(deref->type);
    switch (opcode) {
    case SpvOpAtomicLoad: atomic->num_components = uint8_t(elems); break;
    case SpvOpAtomicStore:
      atomic->num_components = uint8_t(elems);
      // One bit per component, all set: 1 element gives 1, 4 give 0xF.
      pyr_intrinsic_set(atomic, PYR_INTRINSIC_WRITE_MASK, (1u << elems) - 1);
      atomic->src[1] = pyr_src_for_ssa(xlt_get_pyr_ssa(b, w[4]));
      break;
    case SpvOpAtomicFlagTestAndSet:
      atomic->num_components = 1;
      // Compares with 0 and swaps in all ones, so a clear flag becomes set and a set one stays as
      // it was. The sources follow the same comparator-first order as compare-exchange.
      atomic->src[1] = pyr_src_for_ssa(pyr_imm_int(&b->nb, 0));
      atomic->src[2] = pyr_src_for_ssa(pyr_imm_intN_t(&b->nb, 0xFFFFFFFFu, 32));
      break;
    case SpvOpAtomicFlagClear:
      atomic->num_components = 1;
      pyr_intrinsic_set(atomic, PYR_INTRINSIC_WRITE_MASK, 1);
      atomic->src[1] = pyr_src_for_ssa(pyr_imm_int(&b->nb, 0));
      break;
    default:
      atomic->num_components = uint8_t(elems);
      fill_common_atomic_sources(b, opcode, w, &atomic->src[1]);
    }
  }

  // The storage bits for the pointer's mode are merged in, so a barrier covers the memory being
  // accessed even if the instruction does not name it. The kept mask 0x1FC0 passes bits 6 to 12
  // and so drops the original ordering bits.
  const xlt_atomic_barriers sync =
      xlt_atomic_semantics(b, semantics | xlt_mode_to_memory_semantics(ptr->mode), 0x1FC0, 0);
  // The access has been created but not yet inserted, so this barrier lands ahead of it.
  if (sync.before)
    xlt_emit_memory_barrier(b, scope, sync.before);

  if (no_result) {
    pyr_builder_instr_insert(&b->nb, &atomic->instr);
  } else {
    const xlt_type *result = xlt_get_type(b, w[1]);
    const glsl_type *type = result->type;
    xlt_fail_if(b, !type || !glsl_type_is_vector_or_scalar(type), "Expected a vector or scalar type");
    xlt_fail_if(b, result->base_type == xlt_base_type_pointer, "%s Result Type must not be a pointer type",
                spirv_op_to_string(opcode));
    // The swap works on a 32-bit flag while the result is a boolean, so the definition is fixed at
    // 32 bits instead of following the result type. The old value is then compared with 0: 0 gives
    // false, 0xFFFFFFFF gives true.
    if (opcode == SpvOpAtomicFlagTestAndSet) {
      pyr_def_init(&atomic->instr, &atomic->def, 1, 32);
      pyr_builder_instr_insert(&b->nb, &atomic->instr);
      xlt_push_pyr_ssa(b, w[2], pyr_ine(&b->nb, &atomic->def, pyr_imm_intN_t(&b->nb, 0, 32)));
    } else {
      pyr_def_init(&atomic->instr, &atomic->def, glsl_get_vector_elements(type), glsl_get_bit_size(type));
      pyr_builder_instr_insert(&b->nb, &atomic->instr);
      xlt_push_pyr_ssa(b, w[2], &atomic->def);
    }
  }

  // Must stay after the insertion in both branches, or later accesses would not be ordered behind
  // the atomic.
  if (sync.after)
    xlt_emit_memory_barrier(b, scope, sync.after);
  return true;
}
