// Scopes, memory semantics and barriers, and the small synchronization
// built-ins: interlocks, demote, the helper-invocation query, clock reads.
#include "compiler/pyr/pyr_builder_intrinsics.h"
#include "compiler/pyr/pyr_builder_opcodes.h"
#include "compiler/spirv/xlt_private.h"

// Failure depends on the declared capabilities as well as on the scope value: Device needs its own
// capability once the Vulkan memory model is declared, and QueueFamily needs the memory model
// itself. Scopes without a case, such as CrossDevice, fail.
zuna_scope xlt_translate_scope(xlt_builder *b, uint32_t scope)
{
  const spirv_capability_set &caps = b->enabled_capabilities;
  switch (scope) {
  case SpvScopeDevice:
    xlt_fail_if(b, caps.VulkanMemoryModel && !caps.VulkanMemoryModelDeviceScope,
                "If the Vulkan memory model is declared and any instruction uses Device scope, the "
                "VulkanMemoryModelDeviceScope capability must be declared.");
    return SCOPE_DEVICE;
  case SpvScopeWorkgroup: return SCOPE_WORKGROUP;
  case SpvScopeSubgroup: return SCOPE_SUBGROUP;
  case SpvScopeInvocation: return SCOPE_INVOCATION;
  case SpvScopeQueueFamily:
    xlt_fail_if(b, !caps.VulkanMemoryModel,
                "To use Queue Family scope, the VulkanMemoryModel capability must be declared.");
    return SCOPE_QUEUE_FAMILY;
  case SpvScopeShaderCallKHR: return SCOPE_SHADER_CALL;
  default: xlt_fail(b, "Invalid memory scope");
  }
}

// Reads only the ordering and availability bits; the storage-class bits of the same mask belong to
// xlt_mem_semantics_to_modes. A result of 0 means the mask asks for neither, which
// xlt_emit_memory_barrier takes as no barrier.
uint32_t xlt_mem_semantics_to_pyr_mem_semantics(xlt_builder *b, uint32_t semantics)
{
  const uint32_t order = semantics & (SpvMemorySemanticsAcquireMask | SpvMemorySemanticsReleaseMask |
                                      SpvMemorySemanticsAcquireReleaseMask |
                                      SpvMemorySemanticsSequentiallyConsistentMask);
  uint32_t s = 0;
  // SPIR-V permits at most one ordering bit. Acquire and Release together, 0x2 | 0x4, give a
  // popcount of 2, and the mask is widened to both directions instead of failing the module.
  if (__builtin_popcount(order) > 1) {
    xlt_warn(b, "Multiple memory ordering semantics bits specified, assuming AcquireRelease.");
    s = XLT_MEM_ACQUIRE | XLT_MEM_RELEASE;
  } else if (order == SpvMemorySemanticsAcquireMask) {
    s = XLT_MEM_ACQUIRE;
  } else if (order == SpvMemorySemanticsReleaseMask) {
    s = XLT_MEM_RELEASE;
  } else if (order) {
    // AcquireRelease and SequentiallyConsistent both end up here and become the same pair of
    // flags.
    s = XLT_MEM_ACQUIRE | XLT_MEM_RELEASE;
  }
  if (semantics & SpvMemorySemanticsMakeAvailableMask) {
    xlt_fail_if(b, !b->enabled_capabilities.VulkanMemoryModel,
                "To use MakeAvailable memory semantics the VulkanMemoryModel capability must be declared.");
    s |= XLT_MEM_MAKE_AVAILABLE;
  }
  if (semantics & SpvMemorySemanticsMakeVisibleMask) {
    xlt_fail_if(b, !b->enabled_capabilities.VulkanMemoryModel,
                "To use MakeVisible memory semantics the VulkanMemoryModel capability must be declared.");
    s |= XLT_MEM_MAKE_VISIBLE;
  }
  return s;
}

// The storage-class bits add up: Uniform with Image memory yields the SSBO, global and image modes
// together, and a mask with no storage-class bit yields 0.
uint32_t xlt_mem_semantics_to_modes(xlt_builder *b, uint32_t semantics)
{
  // Vulkan ignores these three bits. Left in, CrossWorkgroup would add global memory and
  // AtomicCounter would add SSBOs to barriers that should not cover them.
  if (b->options.environment == PYR_SPIRV_VULKAN)
    semantics &= ~uint32_t(SpvMemorySemanticsSubgroupMemoryMask | SpvMemorySemanticsCrossWorkgroupMemoryMask |
                           SpvMemorySemanticsAtomicCounterMemoryMask);
  uint32_t modes = 0;
  if (semantics & SpvMemorySemanticsUniformMemoryMask)
    modes |= pyr_var_mem_ssbo | pyr_var_mem_global;
  if (semantics & SpvMemorySemanticsWorkgroupMemoryMask)
    modes |= pyr_var_mem_shared;
  if (semantics & SpvMemorySemanticsCrossWorkgroupMemoryMask)
    modes |= pyr_var_mem_global;
  if (semantics & SpvMemorySemanticsImageMemoryMask)
    modes |= pyr_var_image;
  if (semantics & SpvMemorySemanticsOutputMemoryMask) {
    modes |= pyr_var_shader_out;
    if (b->shader->info.stage == ZUNA_SHADER_TASK)
      modes |= pyr_var_mem_task_payload;
  }
  if (semantics & SpvMemorySemanticsAtomicCounterMemoryMask)
    modes |= pyr_var_mem_ssbo;
  return modes;
}

// The IR semantics and modes of a SPIR-V mask, paired: without an ordering
// there is nothing to order in shared memory, and shared memory needs no
// availability operations.
static void semantics_and_modes(xlt_builder *b, uint32_t semantics, uint32_t *s, uint32_t *m)
{
  *s = xlt_mem_semantics_to_pyr_mem_semantics(b, semantics);
  *m = xlt_mem_semantics_to_modes(b, semantics);
  if (!(*s & (XLT_MEM_ACQUIRE | XLT_MEM_RELEASE)))
    *m &= ~uint32_t(pyr_var_mem_shared);
  // The test is for shared memory alone. With SSBO memory in the same mask the availability flags
  // stay, because that memory still needs them.
  if (*m == pyr_var_mem_shared)
    *s &= ~uint32_t(XLT_MEM_MAKE_AVAILABLE | XLT_MEM_MAKE_VISIBLE);
}

// Emits nothing if either the flags or the modes come out as 0. The scope is translated only past
// that test, so an invalid scope on an empty barrier goes unreported.
void xlt_emit_memory_barrier(xlt_builder *b, uint32_t scope, uint32_t semantics)
{
  uint32_t s, m;
  semantics_and_modes(b, semantics, &s, &m);
  if (!s || !m)
    return;
  _pyr_build_barrier(&b->nb, {.execution_scope = SCOPE_NONE,
                              .memory_scope = uint32_t(xlt_translate_scope(b, scope)),
                              .memory_semantics = s,
                              .memory_modes = m});
}

// Takes IR flags, not a SPIR-V mask. Scope and modes are fixed here because the interlock
// instructions carry no memory operands of their own.
static void scoped_memory_barrier(xlt_builder *b, uint32_t semantics)
{
  _pyr_build_barrier(&b->nb, {.execution_scope = SCOPE_NONE,
                              .memory_scope = SCOPE_DEVICE,
                              .memory_semantics = semantics,
                              .memory_modes = pyr_var_mem_global | pyr_var_mem_ssbo | pyr_var_image});
}

// The operands are ids of constants, resolved here because they become fixed fields of the
// barrier. The memory scope is translated only if there is something to order; otherwise it is
// SCOPE_NONE and the barrier synchronizes execution alone.
static void control_barrier(xlt_builder *b, SpvOp opcode, const uint32_t *w)
{
  uint32_t exec = uint32_t(xlt_constant_uint(b, w[1]));
  uint32_t mem = uint32_t(xlt_constant_uint(b, w[2]));
  uint32_t semantics = uint32_t(xlt_constant_uint(b, w[3]));
  const unsigned stage = b->shader->info.stage;
  // With this option on, a compute barrier that names no semantics also orders shared memory.
  // Without the rewrite, semantics of 0 would give s and m of 0, and the barrier would hold back
  // execution but order no memory.
  if (b->wa_compute_barrier_scope && stage == ZUNA_SHADER_COMPUTE &&
      (exec == SpvScopeDevice || exec == SpvScopeWorkgroup) && semantics == 0) {
    exec = mem = SpvScopeWorkgroup;
    semantics = SpvMemorySemanticsWorkgroupMemoryMask | SpvMemorySemanticsAcquireReleaseMask;
  } else if (stage == ZUNA_SHADER_TESS_CTRL || stage == ZUNA_SHADER_TASK || stage == ZUNA_SHADER_MESH) {
    // Outputs are what these stages share between invocations.
    semantics = (semantics & ~0x1eu) | 0x1008u;
    // These two scopes are narrower than the group of invocations sharing the outputs, so the
    // memory scope is widened; other scopes stay as given.
    if (mem == SpvScopeSubgroup || mem == SpvScopeInvocation)
      mem = SpvScopeWorkgroup;
  }
  uint32_t s, m;
  semantics_and_modes(b, semantics, &s, &m);
  zuna_scope exec_scope = xlt_translate_scope(b, exec);
  zuna_scope mem_scope = s && m ? xlt_translate_scope(b, mem) : SCOPE_NONE;
  // Relies on SCOPE_NONE and SCOPE_INVOCATION being lowest in the enum: an invocation needs no
  // barrier against itself. Returning before the split-barrier step means a dropped arrive or wait
  // does not set has_split_barriers.
  if (exec_scope <= SCOPE_INVOCATION && mem_scope <= SCOPE_INVOCATION)
    return;
  if (opcode == SpvOpControlBarrierArriveEXT || opcode == SpvOpControlBarrierWaitEXT) {
    s |= opcode == SpvOpControlBarrierArriveEXT ? XLT_MEM_ARRIVE : XLT_MEM_WAIT;
    b->shader->info.has_split_barriers = true;
  }
  _pyr_build_barrier(&b->nb, {.execution_scope = uint32_t(exec_scope),
                              .memory_scope = uint32_t(mem_scope),
                              .memory_semantics = s,
                              .memory_modes = m});
}

bool xlt_handle_barrier_instruction(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count)
{
  switch (opcode) {
  case SpvOpControlBarrier:
  case SpvOpControlBarrierArriveEXT:
  case SpvOpControlBarrierWaitEXT:
    xlt_fail_if(b, count < 4, "%s has %u words, needs at least %u", spirv_op_to_string(opcode), count, 4u);
    control_barrier(b, opcode, w);
    return true;
  case SpvOpMemoryBarrier:
    xlt_emit_memory_barrier(b, uint32_t(xlt_constant_uint(b, w[1])), uint32_t(xlt_constant_uint(b, w[2])));
    return true;
  case SpvOpBeginInvocationInterlockEXT:
    _pyr_build_begin_invocation_interlock(&b->nb);
    // The acquire comes after the begin so that accesses inside the section see what earlier
    // holders wrote. The end case releases before it leaves, for the matching reason; swapping
    // either pair would put the ordering outside the section.
    scoped_memory_barrier(b, XLT_MEM_ACQUIRE);
    return true;
  case SpvOpEndInvocationInterlockEXT:
    scoped_memory_barrier(b, XLT_MEM_RELEASE);
    _pyr_build_end_invocation_interlock(&b->nb);
    return true;
  case SpvOpDemoteToHelperInvocation: _pyr_build_demote(&b->nb); return true;
  case SpvOpIsHelperInvocationEXT:
    xlt_push_pyr_ssa(b, w[2], _pyr_build_is_helper_invocation(&b->nb));
    return true;
  case SpvOpReadClockKHR: {
    uint32_t scope = uint32_t(xlt_constant_uint(b, w[3]));
    xlt_fail_if(b, scope != SpvScopeDevice && scope != SpvScopeSubgroup,
                "OpReadClockKHR Scope must be either ScopeDevice or ScopeSubgroup.");
    const glsl_type *t = xlt_get_value_type(b, w[2])->type;
    const bool u64 = t && glsl_type_is_scalar(t) && (t->base_type == GLSL_TYPE_UINT64 || t->base_type == GLSL_TYPE_INT64);
    const bool uvec2 = t && glsl_type_is_vector(t) && glsl_get_vector_elements(t) == 2 &&
                       (t->base_type == GLSL_TYPE_UINT || t->base_type == GLSL_TYPE_INT);
    xlt_fail_if(b, !u64 && !uvec2,
                "OpReadClockKHR Result Type must be a 64-bit integer or a vector of two 32-bit integers.");
    pyr_def *clock = _pyr_build_shader_clock(&b->nb, {.memory_scope = uint32_t(xlt_translate_scope(b, scope))});
    // The clock arrives as two 32-bit halves, which already fit a two-component result; a 64-bit
    // integer result needs them packed.
    if (!uvec2)
      clock = pyr_pack_64_2x32(&b->nb, clock);
    xlt_push_pyr_ssa(b, w[2], clock);
    return true;
  }
  default: xlt_fail(b, "%s: %s (%u)\n", "Unhandled opcode", spirv_op_to_string(opcode), unsigned(opcode));
  }
}
