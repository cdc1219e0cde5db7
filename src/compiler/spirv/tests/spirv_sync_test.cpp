// Result types, integer constants, and the scopes, memory semantics and
// barriers of the synchronization instructions, on builder-made values.
#include "compiler/pyr/pyr_builder_intrinsics.h"
#include "pyr_validate.h"
#include "spirv_test_kit.h"

namespace spirv_sync_test {

namespace {

// Drives the front end's handlers for result types, constants, scopes and barriers directly,
// without assembling or translating a complete module. A test first calls start, which runs the
// translation head and opens an empty function, and then fills the value table with hand-made
// types and constants. The handler under test either emits intrinsics into that function, which
// are read back in order, or throws xlt_failure after leaving a message in the capture. Emitted
// barriers pile up in the builder, so the table-driven tests take a fresh BodyKit for each row.
struct Body : GlslTypes, BodyKit {};

using Barriers = std::vector<std::vector<uint32_t>>;
// Kept as uint32_t so that masks built from them have the element type barriers() returns. An
// expected row reads execution scope, memory scope, semantics, modes.
const uint32_t SHARED = pyr_var_mem_shared, SSBO = pyr_var_mem_ssbo, GLOBAL = pyr_var_mem_global,
               OUT = pyr_var_shader_out, AR = XLT_MEM_ACQUIRE | XLT_MEM_RELEASE;

// An opcode's class tells where its result id stands: word 2 after a type, word 1 alone, or
// nowhere. Opcode 6918 still has a class of its own, while 0, 6919 and 0xffff fall back to none
// instead of failing.
TEST_F(Body, ResultTypes)
{
  start(ZUNA_SHADER_COMPUTE);
  EXPECT_EQ(result_type_args_for_opcode(SpvOpUndef), xlt_result_type_and_id);
  EXPECT_EQ(result_type_args_for_opcode(SpvOpFunction), xlt_result_type_and_id);
  EXPECT_EQ(result_type_args_for_opcode(6918), xlt_result_type_and_id);
  EXPECT_EQ(result_type_args_for_opcode(SpvOpTypeInt), xlt_result_id_only);
  EXPECT_EQ(result_type_args_for_opcode(SpvOpLabel), xlt_result_id_only);
  EXPECT_EQ(result_type_args_for_opcode(SpvOpString), xlt_result_id_only);
  EXPECT_EQ(result_type_args_for_opcode(SpvOpStore), xlt_result_none);
  EXPECT_EQ(result_type_args_for_opcode(0), xlt_result_none);
  EXPECT_EQ(result_type_args_for_opcode(6919), xlt_result_none);
  EXPECT_EQ(result_type_args_for_opcode(0xffff), xlt_result_none);

  // The type goes to the result id, which stays undefined.
  uint32_t load[] = {4u << 16 | SpvOpLoad, uint_type->id, 40, 41};
  // Word 1 is the type and word 2 the result, so value 40 receives uint_type. Id 41 was never
  // defined and still raises no complaint, because operands past the result are not looked at
  // here.
  EXPECT_TRUE(xlt_set_instruction_result_type(b, SpvOpLoad, load, 4));
  EXPECT_EQ(b->values[40].type, uint_type);
  EXPECT_EQ(b->values[40].value_type, xlt_value_type_invalid);
  uint32_t store[] = {3u << 16 | SpvOpStore, 99, 99};
  // Value 99 is in bounds but is no type. Reading a store's operands as type and result would
  // therefore throw, as id 41 does in the rows below.
  EXPECT_TRUE(xlt_set_instruction_result_type(b, SpvOpStore, store, 3));
  struct {
    uint32_t type, id;
    const char *message;
  } bad[] = {{uint_type->id, 4096, "SPIR-V id 4096 is out-of-bounds"},
             {4096, 40, "SPIR-V id 4096 is out-of-bounds"},
             {41, 40, "SPIR-V id 41 is the wrong kind of value: expected 'type' but got 'invalid'"}};
  // Each row spoils one of the two words. The bound is 4096, so 4095 is the last usable id; the
  // third row has a type id in bounds whose value is not a type.
  for (const auto &k : bad) {
    uint32_t w[] = {4u << 16 | SpvOpLoad, k.type, k.id, 41};
    EXPECT_THROW(xlt_set_instruction_result_type(b, SpvOpLoad, w, 4), xlt_failure);
    EXPECT_NE(c.find(2, k.message), nullptr) << k.message;
  }
}

TEST_F(Body, IntegerConstants)
{
  start(ZUNA_SHADER_COMPUTE);
  xlt_type *u8 = type(&glsl_type_builtin_uint8_t, xlt_base_type_scalar);
  xlt_type *i16 = type(&glsl_type_builtin_int16_t, xlt_base_type_scalar);
  xlt_type *u64 = type(&glsl_type_builtin_uint64_t, xlt_base_type_scalar);
  xlt_type *boolean = type(&glsl_type_builtin_bool, xlt_base_type_scalar);
  xlt_type *f32 = type(&glsl_type_builtin_float, xlt_base_type_scalar);
  xlt_type *uvec2 = type(glsl_uvec_type(2), xlt_base_type_vector);
  // The helper stores the full 64 bits whatever the type, so the reader has to cut to the type's
  // width: 0x1ff as an 8-bit value leaves 0xff.
  EXPECT_EQ(xlt_constant_uint(b, constant(0x1ff, u8)), 0xffu);
  EXPECT_EQ(xlt_constant_uint(b, constant(0xffffffff, i16)), 0xffffu); // zero-extended
  // A 64-bit constant must come back whole, whereas the default 32-bit type drops bits 32 and up,
  // turning 0x100000005 into 5.
  EXPECT_EQ(xlt_constant_uint(b, constant(0x123456789ull, u64)), 0x123456789ull);
  EXPECT_EQ(xlt_constant_uint(b, constant(0x100000005ull)), 5u);
  EXPECT_EQ(xlt_constant_uint(b, constant(1, boolean)), 1u);
  // The id is taken before the throwing call because the message cites it, and a second call to
  // constant would hand out another id.
  for (xlt_type *t : {f32, uvec2}) {
    uint32_t id = constant(1, t);
    EXPECT_THROW(xlt_constant_uint(b, id), xlt_failure);
    EXPECT_NE(c.find(2, "Expected id " + std::to_string(id) + " to be an integer constant"), nullptr);
  }
  // This id holds a type, so the check of the value's kind stops it before its integer width
  // matters.
  EXPECT_THROW(xlt_constant_uint(b, uint_type->id), xlt_failure);
  EXPECT_NE(c.find(2, "expected 'constant' but got 'type'"), nullptr);
}

TEST_F(Body, ScopesAndSemantics)
{
  start(ZUNA_SHADER_COMPUTE);
  EXPECT_EQ(xlt_translate_scope(b, SpvScopeDevice), SCOPE_DEVICE);
  EXPECT_EQ(xlt_translate_scope(b, SpvScopeShaderCallKHR), SCOPE_SHADER_CALL);
  EXPECT_THROW(xlt_translate_scope(b, SpvScopeCrossDevice), xlt_failure);
  EXPECT_NE(c.find(2, "Invalid memory scope"), nullptr);
  EXPECT_THROW(xlt_translate_scope(b, SpvScopeQueueFamily), xlt_failure);
  EXPECT_NE(c.find(2, "To use Queue Family scope, the VulkanMemoryModel capability must be declared."), nullptr);
  // Both bits lack their capability, and the message names MakeAvailable, which shows that this
  // bit is tested first.
  EXPECT_THROW(xlt_mem_semantics_to_pyr_mem_semantics(b, SpvMemorySemanticsMakeAvailableMask | SpvMemorySemanticsMakeVisibleMask),
               xlt_failure);
  EXPECT_NE(c.find(2, "To use MakeAvailable memory semantics the VulkanMemoryModel capability must be declared."), nullptr);
  // Sequential consistency has no stronger form in the IR and becomes acquire plus release. Two
  // ordering bits at once give the same result, but with a warning (level 1) instead of a failure.
  EXPECT_EQ(xlt_mem_semantics_to_pyr_mem_semantics(b, SpvMemorySemanticsSequentiallyConsistentMask), AR);
  EXPECT_EQ(xlt_mem_semantics_to_pyr_mem_semantics(b, 0x2 | 0x4), AR);
  EXPECT_NE(c.find(1, "Multiple memory ordering semantics bits specified, assuming AcquireRelease."), nullptr);
  // Vulkan drops the subgroup, cross-workgroup and atomic-counter classes.
  EXPECT_EQ(xlt_mem_semantics_to_modes(b, 0x40 | 0x400 | 0x80), SSBO | GLOBAL);
  EXPECT_EQ(xlt_mem_semantics_to_modes(b, 0x200 | 0x800 | 0x1000), uint32_t(pyr_var_image | OUT));

  BodyKit vk;
  vk.start(ZUNA_SHADER_COMPUTE, {SpvCapabilityVulkanMemoryModel});
  // Declaring the memory model tightens one rule and relaxes another: Device scope, accepted above
  // without it, now needs a second capability, while QueueFamily scope becomes legal.
  EXPECT_THROW(xlt_translate_scope(vk.b, SpvScopeDevice), xlt_failure);
  EXPECT_NE(vk.c.find(2, "If the Vulkan memory model is declared and any instruction uses Device scope, the "
                         "VulkanMemoryModelDeviceScope capability must be declared."), nullptr);
  EXPECT_EQ(xlt_translate_scope(vk.b, SpvScopeQueueFamily), SCOPE_QUEUE_FAMILY);

  BodyKit cl;
  cl.start(ZUNA_SHADER_KERNEL, {}, PYR_SPIRV_OPENCL);
  // Environment and stage change the mapping. The two classes Vulkan drops count in an OpenCL
  // kernel, and in a task shader the output bit 0x1000 also covers the task payload.
  EXPECT_EQ(xlt_mem_semantics_to_modes(cl.b, 0x200 | 0x400), GLOBAL | SSBO);
  BodyKit task;
  task.start(ZUNA_SHADER_TASK);
  EXPECT_EQ(xlt_mem_semantics_to_modes(task.b, 0x1000), uint32_t(OUT | pyr_var_mem_task_payload));
}

TEST_F(Body, MemoryBarriers)
{
  struct {
    std::vector<SpvCapability> caps;
    uint64_t scope, semantics;
    Barriers want;
  } cases[] = {
      {{}, SpvScopeWorkgroup, 0x100, {}},
      {{}, SpvScopeWorkgroup, 0x108, {{SCOPE_NONE, SCOPE_WORKGROUP, AR, SHARED}}},
      {{SpvCapabilityVulkanMemoryModel}, SpvScopeWorkgroup, 0x2108, {{SCOPE_NONE, SCOPE_WORKGROUP, AR, SHARED}}},
      {{}, SpvScopeDevice, 0x4 | 0x40 | 0x400 | 0x80, {{SCOPE_NONE, SCOPE_DEVICE, XLT_MEM_RELEASE, SSBO | GLOBAL}}},
      // Nothing emitted: the scope is not translated either.
      {{}, SpvScopeCrossDevice, 0x8, {}},
  };
  // Storage bits without an ordering bit emit nothing: 0x100 gives no barrier, and 0x108 gives an
  // acquire-release one on shared memory. Bit 0x2000 needs the memory model capability and leaves
  // the emitted barrier unchanged.
  for (const auto &k : cases) {
    BodyKit t;
    t.start(ZUNA_SHADER_COMPUTE, k.caps);
    // run returns false when the handler throws, so this also asserts that no row fails. It wraps
    // each operand in a constant, since these instructions take ids, not literals.
    EXPECT_TRUE(t.run(SpvOpMemoryBarrier, {k.scope, k.semantics})) << t.c.all();
    EXPECT_EQ(t.barriers(), k.want) << k.semantics;
  }
}

TEST_F(Body, ControlBarriers)
{
  // With semantics 0 the memory half stays empty, and Invocation execution scope emits nothing.
  // Tessellation control is the exception: its barrier also orders outputs across the workgroup,
  // although the row asks for Invocation memory scope and no semantics.
  const auto C = ZUNA_SHADER_COMPUTE;
  struct {
    zuna_shader_stage stage;
    uint32_t generator;
    SpvOp op;
    uint64_t exec, mem, semantics;
    Barriers want;
  } cases[] = {
      {C, 0, SpvOpControlBarrier, SpvScopeWorkgroup, SpvScopeWorkgroup, 0, {{SCOPE_WORKGROUP, SCOPE_NONE, 0, 0}}},
      {C, 0, SpvOpControlBarrier, SpvScopeInvocation, SpvScopeInvocation, 0, {}},
      {ZUNA_SHADER_TESS_CTRL, 0, SpvOpControlBarrier, SpvScopeWorkgroup, SpvScopeInvocation, 0,
       {{SCOPE_WORKGROUP, SCOPE_WORKGROUP, AR, OUT}}},
      {C, 0, SpvOpControlBarrier, SpvScopeWorkgroup, SpvScopeWorkgroup, 0x108,
       {{SCOPE_WORKGROUP, SCOPE_WORKGROUP, AR, SHARED}}},
      // Generator 8 before version 3: the compute workaround.
      {C, 8u << 16 | 2, SpvOpControlBarrier, SpvScopeDevice, SpvScopeDevice, 0,
       {{SCOPE_WORKGROUP, SCOPE_WORKGROUP, AR, SHARED}}},
      {C, 8u << 16 | 3, SpvOpControlBarrier, SpvScopeDevice, SpvScopeDevice, 0, {{SCOPE_DEVICE, SCOPE_NONE, 0, 0}}},
      {C, 0, SpvOpControlBarrierArriveEXT, SpvScopeWorkgroup, SpvScopeWorkgroup, 0x108,
       {{SCOPE_WORKGROUP, SCOPE_WORKGROUP, AR | XLT_MEM_ARRIVE, SHARED}}},
      {C, 0, SpvOpControlBarrierWaitEXT, SpvScopeWorkgroup, SpvScopeWorkgroup, 0,
       {{SCOPE_WORKGROUP, SCOPE_NONE, XLT_MEM_WAIT, 0}}},
  };
  for (const auto &k : cases) {
    BodyKit t;
    // The generator word holds the tool in its high half and its version in the low half. Version
    // 2 of tool 8 has Device narrowed to Workgroup and shared memory added; version 3 keeps
    // Device.
    t.start(k.stage, {}, PYR_SPIRV_VULKAN, k.generator);
    EXPECT_TRUE(t.run(k.op, {k.exec, k.mem, k.semantics})) << t.c.all();
    EXPECT_EQ(t.barriers(), k.want) << spirv_op_to_string(k.op) << " " << k.exec << " " << k.semantics;
    // Only the arrive and wait forms may set this flag, and the fresh builder ensures no earlier
    // row has set it.
    EXPECT_EQ(t.h.info().has_split_barriers, k.op != SpvOpControlBarrier);
  }
}

TEST_F(Body, SynchronizationBuiltIns)
{
  start(ZUNA_SHADER_FRAGMENT);
  EXPECT_TRUE(run(SpvOpBeginInvocationInterlockEXT, {}));
  EXPECT_TRUE(run(SpvOpEndInvocationInterlockEXT, {}));
  EXPECT_TRUE(run(SpvOpDemoteToHelperInvocation, {}));
  // Ids 30 to 33 are picked by hand and must stay above those type and constant hand out, which
  // here run from 20 to 26. The result type has to be set before the handler stores its value.
  b->values[30].type = type(&glsl_type_builtin_bool, xlt_base_type_scalar);
  uint32_t helper[] = {3u << 16 | SpvOpIsHelperInvocationEXT, b->values[30].type->id, 30};
  EXPECT_TRUE(xlt_handle_barrier_instruction(b, SpvOpIsHelperInvocationEXT, helper, 3));
  std::vector<pyr_intrinsic_op> ops;
  for (pyr_intrinsic_instr *i : intrinsics())
    ops.push_back(pyr_intrinsic_op(i->intrinsic));
  // The order matters: the acquire barrier follows the begin and the release barrier precedes the
  // end, so both lie inside the interlocked section.
  EXPECT_EQ(ops, (std::vector<pyr_intrinsic_op>{pyr_intrinsic_begin_invocation_interlock, pyr_intrinsic_barrier,
                                                pyr_intrinsic_barrier, pyr_intrinsic_end_invocation_interlock,
                                                pyr_intrinsic_demote, pyr_intrinsic_is_helper_invocation}));
  const uint32_t modes = GLOBAL | SSBO | pyr_var_image;
  EXPECT_EQ(barriers(), (Barriers{{SCOPE_NONE, SCOPE_DEVICE, XLT_MEM_ACQUIRE, modes},
                                  {SCOPE_NONE, SCOPE_DEVICE, XLT_MEM_RELEASE, modes}}));
  EXPECT_EQ(xlt_get_pyr_ssa(b, 30)->bit_size, 1);

  // Clock reads: Subgroup into a 64-bit scalar packs the two halves.
  xlt_type *u64 = type(&glsl_type_builtin_uint64_t, xlt_base_type_scalar);
  xlt_type *uvec2 = type(glsl_uvec_type(2), xlt_base_type_vector);
  b->values[31].type = u64;
  b->values[32].type = uvec2;
  for (uint32_t id : {31u, 32u}) {
    uint32_t w[] = {4u << 16 | SpvOpReadClockKHR, b->values[id].type->id, id, constant(SpvScopeSubgroup)};
    EXPECT_TRUE(xlt_handle_barrier_instruction(b, SpvOpReadClockKHR, w, 4)) << c.all();
  }
  pyr_def *packed = xlt_get_pyr_ssa(b, 31), *pair = xlt_get_pyr_ssa(b, 32);
  EXPECT_EQ(packed->bit_size, 64);
  EXPECT_EQ(packed->num_components, 1);
  EXPECT_EQ(pair->num_components, 2);
  // The instruction defining the pair is the clock read itself, so a uvec2 result is used as it
  // comes, with no packing step after it.
  pyr_intrinsic_instr *clock = pyr_instr_as_intrinsic(pyr_def_instr(pair));
  EXPECT_EQ(clock->intrinsic, pyr_intrinsic_shader_clock);
  EXPECT_EQ(clock->const_index[0], uint32_t(SCOPE_SUBGROUP));
  uint32_t w[] = {4u << 16 | SpvOpReadClockKHR, u64->id, 33, constant(SpvScopeWorkgroup)};
  b->values[33].type = u64;
  EXPECT_THROW(xlt_handle_barrier_instruction(b, SpvOpReadClockKHR, w, 4), xlt_failure);
  EXPECT_NE(c.find(2, "OpReadClockKHR Scope must be either ScopeDevice or ScopeSubgroup."), nullptr);
  // The refused Workgroup read comes last, so this also shows that the failure left the function
  // valid.
  EXPECT_EQ(pyr_validate_shader(b->shader), "");
}

} // namespace

} // namespace spirv_sync_test
