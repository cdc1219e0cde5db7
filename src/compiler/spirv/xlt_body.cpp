// Body instructions: the dispatch of every instruction of a function body
// to its handler, and the result types recorded before any body is
// translated so that forward references have types.
#include <iterator>

#include "compiler/pyr/pyr_builder_intrinsics.h"
#include "compiler/spirv/xlt_private.h"
#include "util/hash_table.h"

// Routes the instructions of a function body to the handler for their family and gives result ids
// their types ahead of that. The choice has two stages: a table indexed by opcode covers the large
// families, and a switch covers the rest. Two helpers look at an operand where the opcode alone
// does not decide between the image handler and another one. The handler's bool goes straight back
// to the walker, and an opcode that neither stage takes fails the translation. The builder carries
// the shared state: the values by id, the current source position and the cursor at which code is
// added.
bool xlt_set_instruction_result_type(xlt_builder *b, SpvOp opcode, const uint32_t *w,
                                     unsigned count)
{
  // Only an opcode that carries both a result type and a result id has something to record; for
  // the others, true just lets the walk go on.
  if (result_type_args_for_opcode(opcode) != xlt_result_type_and_id)
    return true;
  // The minimum word count of such an opcode covers both words; the walker
  // checked it, but a caller of its own may not have.
  xlt_fail_if(b, count < 3, "%s has %u words, needs at least %u", spirv_op_to_string(opcode), count, 3u);
  // The id in w[2] is looked up and not pushed, because the handler that later translates the
  // instruction does the pushing, as OpUndef does below.
  xlt_value *result = xlt_untyped_value(b, w[2]);
  xlt_untyped_value(b, w[1]);
  result->type = xlt_get_type(b, w[1]);
  return true;
}

// ---------------------------------------------------------------------------
// Body instructions

namespace {

// Keep an opcode in one list only. The table constructor applies the lists in turn, so a second
// entry would silently replace the route set by the first.
constexpr uint16_t k_alu_ops[] = {
    84, 109, 110, 111, 112, 113, 114, 115, 116, 118, 119, 121, 122, 126, 127, 128,
    129, 130, 131, 132, 133, 134, 135, 136, 137, 138, 139, 140, 141, 142, 143, 144,
    145, 146, 147, 148, 149, 150, 151, 152, 154, 155, 156, 157, 158, 159, 160, 161,
    162, 163, 164, 165, 166, 167, 168, 170, 171, 172, 173, 174, 175, 176, 177, 178,
    179, 180, 181, 182, 183, 184, 185, 186, 187, 188, 189, 190, 191, 194, 195, 196,
    197, 198, 199, 200, 201, 202, 203, 204, 205, 207, 208, 209, 210, 211, 212, 213,
    214, 215, 4427, 5585, 5586, 5587, 5588, 5589, 5590, 5591, 5592, 5593, 5594, 5595, 5596, 5597,
    5598, 6916, 6917, 6918};
constexpr uint16_t k_subgroup_ops[] = {
    261, 262, 263, 264, 265, 266, 267, 268, 269, 270, 271, 333, 334, 335, 336, 337,
    338, 339, 340, 341, 342, 343, 344, 345, 346, 347, 348, 349, 350, 351, 352, 353,
    354, 355, 356, 357, 358, 359, 360, 361, 362, 363, 364, 365, 366, 4421, 4422, 4428,
    4429, 4430, 4431, 4432, 5000, 5001, 5002, 5003, 5004, 5005, 5006, 5007, 5110, 5111, 5571, 5572,
    5573, 5574, 6401, 6402, 6403, 6404, 6405, 6406, 6407, 6408};
constexpr uint16_t k_variables_ops[] = {
    59, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 117, 120, 123, 4419, 4420,
    4423, 4424, 4425, 4447, 5119, 5575, 5576};
constexpr uint16_t k_cmat_ops[] = {
    4457, 4458, 4459, 4460, 5293, 5363, 5366, 5367, 5368, 5369, 5390};
constexpr uint16_t k_tensor_ops[] = {
    5372, 5373, 5374, 5375, 5376, 5377, 5378, 5379, 5382, 5384};
constexpr uint16_t k_texture_ops[] = {
    86, 87, 88, 89, 90, 91, 92, 93, 94, 95, 96, 97, 100, 105, 305, 306,
    307, 308, 313, 314, 315, 316, 4480, 4481, 4482, 4483, 5011, 5012};

// The enumerator none comes first and is therefore zero, which makes a value-initialised table
// mean "no route" for opcodes that are in no list. One byte per entry keeps the table at 7000
// bytes.
enum class route : uint8_t {
  none, alu, subgroup, variables, cmat, tensor, texture,
};

// Direct lookup by opcode, filled during compilation. The size has to exceed the largest listed
// opcode, now 6918, and has to agree with the bound tested in xlt_handle_body_instruction. A
// listed opcode of 7000 or more would write past the array, which a constant expression does not
// allow, so the build would stop.
struct route_table {
  route r[7000] = {};
  constexpr route_table()
  {
    // The list's values are the indices: the first entry of k_alu_ops is 84, so r[84] becomes
    // route::alu.
    auto fill = [this](const uint16_t *ops, size_t n, route to) {
      for (size_t i = 0; i < n; i++)
        r[ops[i]] = to;
    };
    fill(k_alu_ops, std::size(k_alu_ops), route::alu);
    fill(k_subgroup_ops, std::size(k_subgroup_ops), route::subgroup);
    fill(k_variables_ops, std::size(k_variables_ops), route::variables);
    fill(k_cmat_ops, std::size(k_cmat_ops), route::cmat);
    fill(k_tensor_ops, std::size(k_tensor_ops), route::tensor);
    fill(k_texture_ops, std::size(k_texture_ops), route::texture);
  }
};
constexpr route_table routes;

// The source location of the instruction on a nop before it; each file name
// is copied into the shader once per function.
void record_location(xlt_builder *b)
{
  // Building an instruction leaves the cursor on it, and the next line depends on that to find the
  // nop, so nothing may be emitted between the two.
  _pyr_build_nop(&b->nb);
  pyr_instr *nop = b->nb.cursor.instr;
  pyr_instr_debug_info *di = pyr_instr_get_debug_info(nop);
  if (!di)
    return;
  // The word offset is useful without a source file, so it is stored before the test for one;
  // file, line and column stay unset when no file is current.
  di->spirv_offset = uint32_t(b->spirv_offset);
  if (!b->current_file)
    return;
  // The key is the builder's own string and the data is the copy. The copy is a ralloc child of
  // the shader, so the filename in the debug info lives as long as the shader does.
  hash_table_entry *e = _zuna_hash_table_search(b->debug_file_names, b->current_file);
  if (!e)
    e = _zuna_hash_table_insert(b->debug_file_names, b->current_file, ralloc_strdup(b->shader, b->current_file));
  di->filename = static_cast<char *>(e->data);
  di->line = uint32_t(b->current_line);
  di->column = uint32_t(b->current_col);
}

// The size, level and sample queries use the same opcodes for sampled and storage images, so the
// type of the image operand in w[3] picks the handler. A type that is neither fails the
// translation.
bool image_query(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count)
{
  xlt_type *image_type = xlt_get_value_type(b, w[3]);
  xlt_assert(b, image_type->base_type == xlt_base_type_image);
  if (glsl_type_is_texture(image_type->glsl_image))
    return xlt_handle_texture(b, opcode, w, count);
  if (glsl_type_is_image(image_type->glsl_image))
    return xlt_handle_image(b, opcode, w, count);
  xlt_fail(b, "%s", "glsl_type_is_texture(image_type->glsl_image)");
}

// OpAtomicStore and OpAtomicFlagClear have no result, so their pointer is the first operand, w[1].
// The other atomics have the result type and id in w[1] and w[2], which moves the pointer to w[3].
bool atomic(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count)
{
  bool store = opcode == SpvOpAtomicStore || opcode == SpvOpAtomicFlagClear;
  xlt_value *pointer = xlt_untyped_value(b, store ? w[1] : w[3]);
  // A pointer to a texel has its own kind of value and needs the image handler; what is left must
  // be an ordinary pointer to memory.
  if (pointer->value_type == xlt_value_type_image_pointer)
    return xlt_handle_image(b, opcode, w, count);
  xlt_assert(b, pointer->value_type == xlt_value_type_pointer);
  return xlt_handle_atomics(b, opcode, w, count);
}

} // namespace

bool xlt_handle_body_instruction(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count)
{
  // This has to come before the dispatch so that the nop precedes whatever the handler emits.
  // Opcodes that emit nothing, such as OpLabel, get a nop as well.
  if (b->options.debug_info)
    record_location(b);
  // The comparison protects the table: opcode 84 reads route::alu, while opcode 7000 yields none
  // without an access and goes on to the switch below.
  switch (opcode < 7000 ? routes.r[opcode] : route::none) {
  case route::alu: return xlt_handle_alu(b, opcode, w, count);
  case route::subgroup: return xlt_handle_subgroup(b, opcode, w, count);
  case route::variables: return xlt_handle_variables(b, opcode, w, count);
  case route::cmat: return xlt_handle_cooperative_instruction(b, opcode, w, count);
  case route::tensor: return xlt_handle_tensor_layout_instruction(b, opcode, w, count);
  case route::texture: return xlt_handle_texture(b, opcode, w, count);
  case route::none: break;
  }
  switch (opcode) {
  // No pyr instruction is built here; the id just gets the undef kind and its type.
  case SpvOpUndef: {
    xlt_value *v = xlt_push_value(b, w[2], xlt_value_type_undef);
    v->type = xlt_get_type(b, w[1]);
    return true;
  }
  case SpvOpEmitVertex: _pyr_build_emit_vertex(&b->nb, {.stream_id = 0}); return true;
  case SpvOpEndPrimitive: _pyr_build_end_primitive(&b->nb, {.stream_id = 0}); return true;
  // The stream is given as the id of a constant, so its value must be known during translation.
  // The two plain forms above mean stream 0.
  case SpvOpEmitStreamVertex:
    _pyr_build_emit_vertex(&b->nb, {.stream_id = uint32_t(xlt_constant_uint(b, w[1]))});
    return true;
  case SpvOpEndStreamPrimitive:
    _pyr_build_end_primitive(&b->nb, {.stream_id = uint32_t(xlt_constant_uint(b, w[1]))});
    return true;
  // Merges and labels were already noted by the control-flow pre-pass, and the others in this
  // group add no code here. They need their cases all the same, since the default would reject
  // them.
  case SpvOpLoopMerge:
  case SpvOpSelectionMerge:
  case SpvOpLabel:
  case SpvOpLifetimeStart:
  case SpvOpLifetimeStop:
  case SpvOpFinishWritingNodePayloadAMDX:
  case SpvOpAssumeTrueKHR: return true;
  case SpvOpExtInst:
  case SpvOpExtInstWithForwardRefsKHR: return xlt_handle_extension(b, opcode, w, count);
  case SpvOpFunctionCall: return xlt_handle_function_call(b, opcode, w, count);
  case SpvOpBitcast: return xlt_handle_bitcast(b, opcode, w, count);
  case SpvOpSDot:
  case SpvOpUDot:
  case SpvOpSUDot:
  case SpvOpSDotAccSat:
  case SpvOpUDotAccSat:
  case SpvOpSUDotAccSat: return xlt_handle_integer_dot(b, opcode, w, count);
  case SpvOpGroupAsyncCopy:
  case SpvOpGroupWaitEvents: return xlt_handle_opencl_core_instruction(b, opcode, w, count);
  case SpvOpImageQuerySizeLod:
  case SpvOpImageQuerySize:
  case SpvOpImageQueryLevels:
  case SpvOpImageQuerySamples: return image_query(b, opcode, w, count);
  case SpvOpImageTexelPointer:
  case SpvOpImageRead:
  case SpvOpImageWrite:
  case SpvOpImageQueryFormat:
  case SpvOpImageQueryOrder:
  case SpvOpImageSparseRead:
  case SpvOpUntypedImageTexelPointerEXT: return xlt_handle_image(b, opcode, w, count);
  case SpvOpColorAttachmentReadEXT:
  case SpvOpDepthAttachmentReadEXT:
  case SpvOpStencilAttachmentReadEXT: return xlt_handle_tile_image_read(b, opcode, w, count);
  case SpvOpAtomicLoad:
  case SpvOpAtomicStore:
  case SpvOpAtomicExchange:
  case SpvOpAtomicCompareExchange:
  case SpvOpAtomicCompareExchangeWeak:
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
  case SpvOpAtomicFlagTestAndSet:
  case SpvOpAtomicFlagClear:
  case SpvOpAtomicFMinEXT:
  case SpvOpAtomicFMaxEXT:
  case SpvOpAtomicFAddEXT: return atomic(b, opcode, w, count);
  case SpvOpVectorExtractDynamic:
  case SpvOpVectorInsertDynamic:
  case SpvOpVectorShuffle:
  case SpvOpCompositeConstruct:
  case SpvOpCompositeExtract:
  case SpvOpCompositeInsert:
  case SpvOpCopyObject:
  case SpvOpCopyLogical:
  case SpvOpCompositeConstructReplicateEXT:
  case SpvOpExpectKHR: return xlt_handle_composite(b, opcode, w, count);
  case SpvOpSelect: return xlt_handle_select(b, w, count);
  case SpvOpPtrEqual:
  case SpvOpPtrNotEqual:
  case SpvOpPtrDiff: return xlt_handle_ptr(b, opcode, w, count);
  case SpvOpControlBarrier:
  case SpvOpMemoryBarrier:
  case SpvOpControlBarrierArriveEXT:
  case SpvOpControlBarrierWaitEXT:
  case SpvOpBeginInvocationInterlockEXT:
  case SpvOpEndInvocationInterlockEXT:
  case SpvOpDemoteToHelperInvocation:
  case SpvOpIsHelperInvocationEXT:
  case SpvOpReadClockKHR: return xlt_handle_barrier_instruction(b, opcode, w, count);
  case SpvOpTraceRayKHR:
  case SpvOpExecuteCallableKHR:
  case SpvOpReportIntersectionKHR:
  case SpvOpIgnoreIntersectionNV:
  case SpvOpTerminateRayNV:
  case SpvOpTraceNV:
  case SpvOpExecuteCallableNV: return xlt_handle_ray_intrinsic(b, opcode, w, count);
  case SpvOpRayQueryInitializeKHR:
  case SpvOpRayQueryTerminateKHR:
  case SpvOpRayQueryGenerateIntersectionKHR:
  case SpvOpRayQueryConfirmIntersectionKHR:
  case SpvOpRayQueryProceedKHR:
  case SpvOpRayQueryGetIntersectionTypeKHR:
  case SpvOpRayQueryGetIntersectionTriangleVertexPositionsKHR: return xlt_handle_ray_query_intrinsic(b, opcode, w, count);
  case SpvOpSetMeshOutputsEXT:
  case SpvOpWritePackedPrimitiveIndices4x8NV:
  case SpvOpAllocateNodePayloadsAMDX: return xlt_handle_mesh_intrinsic(b, opcode, w, count);
  // The remaining ray query getters have consecutive opcode numbers, so a range test replaces
  // their cases. Ray query opcodes outside the range are listed above.
  default:
    if (opcode >= SpvOpRayQueryGetRayTMinKHR && opcode <= SpvOpRayQueryGetIntersectionWorldToObjectKHR)
      return xlt_handle_ray_query_intrinsic(b, opcode, w, count);
    // No return follows, so the function relies on xlt_fail not coming back.
    xlt_fail(b, "%s: %s (%u)\n", "Unhandled opcode", spirv_op_to_string(opcode), unsigned(opcode));
  }
}

