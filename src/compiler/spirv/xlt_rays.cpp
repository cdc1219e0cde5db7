// Ray tracing, ray queries, the mesh output count, NV packed primitive
// indices and AMDX node payloads: each one intrinsic or a short sequence.
#include "compiler/pyr/pyr_deref.h"
#include "compiler/spirv/xlt_private.h"

namespace {

// Counts include the opcode word, so an instruction whose last operand is w[11] needs 12. A case
// that reads operands calls this first, since the later reads of w carry no bounds check of their
// own.
void need_words(xlt_builder *b, SpvOp opcode, unsigned count, unsigned need)
{
  xlt_fail_if(b, count < need, "%s has %u words, needs at least %u", spirv_op_to_string(opcode), count, need);
}

[[noreturn]] void unhandled(xlt_builder *b, SpvOp opcode)
{
  xlt_fail(b, "%s: %s (%u)\n", "Unhandled opcode", spirv_op_to_string(opcode), unsigned(opcode));
}

pyr_def *ssa(xlt_builder *b, uint32_t id) { return xlt_get_pyr_ssa(b, id); }

} // namespace

bool xlt_handle_ray_intrinsic(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count)
{
  switch (opcode) {
  case SpvOpTraceRayKHR:
  case SpvOpTraceNV: {
    need_words(b, opcode, count, 12);
    pyr_def *s[10];
    for (unsigned i = 0; i < 10; i++)
      s[i] = ssa(b, w[1 + i]);
    // The KHR form names its payload by a pointer id, while the NV form's last operand is resolved
    // through a location. Either way the trace intrinsic takes the resulting deref as its last
    // source.
    pyr_deref_instr *payload =
        opcode == SpvOpTraceRayKHR ? xlt_pyr_deref(b, w[11]) : xlt_get_call_payload_for_location(b, w[11]);
    _pyr_build_trace_ray(&b->nb, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9], &payload->def);
    return true;
  }
  case SpvOpExecuteCallableKHR:
  case SpvOpExecuteCallableNV: {
    need_words(b, opcode, count, 3);
    pyr_def *index = ssa(b, w[1]);
    pyr_deref_instr *data =
        opcode == SpvOpExecuteCallableKHR ? xlt_pyr_deref(b, w[2]) : xlt_get_call_payload_for_location(b, w[2]);
    _pyr_build_execute_callable(&b->nb, index, &data->def);
    return true;
  }
  case SpvOpReportIntersectionKHR:
    need_words(b, opcode, count, 5);
    xlt_push_pyr_ssa(b, w[2], _pyr_build_report_ray_intersection(&b->nb, ssa(b, w[3]), ssa(b, w[4])));
    return true;
  // The NV forms are ordinary instructions inside a block, so no jump follows them here. Their KHR
  // counterparts end a block and go through xlt_emit_branch, which adds a halt.
  case SpvOpIgnoreIntersectionNV: _pyr_build_ignore_ray_intersection(&b->nb); return true;
  case SpvOpTerminateRayNV: _pyr_build_terminate_ray(&b->nb); return true;
  default: unhandled(b, opcode);
  }
}

// ---------------------------------------------------------------------------
// Ray queries

namespace {

// Ties a query opcode to the number handed to the load intrinsic as ray_query_value and to the
// shape of its result. components is the vector width, or 0 for results loaded column by column,
// where value alone tells the vertex positions (18) from the matrices.
struct rq_row {
  SpvOp opcode;
  uint8_t value;
  bool has_intersection;
  glsl_base_type base;
  uint8_t components; // 0: the 3x4 matrix or the 3-vector array
};

// The search goes by opcode and each opcode has one row, so the order of the rows is free. A new
// row with components 0 also needs its type chosen in ray_query_load_intrinsic_create, where
// anything but value 18 becomes the matrix.
constexpr rq_row k_rq_rows[] = {
    {SpvOpRayQueryGetIntersectionTypeKHR, 0, true, GLSL_TYPE_UINT, 1},
    {SpvOpRayQueryGetRayTMinKHR, 14, false, GLSL_TYPE_FLOAT, 1},
    {SpvOpRayQueryGetRayFlagsKHR, 15, false, GLSL_TYPE_UINT, 1},
    {SpvOpRayQueryGetIntersectionTKHR, 1, true, GLSL_TYPE_FLOAT, 1},
    {SpvOpRayQueryGetIntersectionInstanceCustomIndexKHR, 2, true, GLSL_TYPE_INT, 1},
    {SpvOpRayQueryGetIntersectionInstanceIdKHR, 3, true, GLSL_TYPE_INT, 1},
    {SpvOpRayQueryGetIntersectionInstanceShaderBindingTableRecordOffsetKHR, 4, true, GLSL_TYPE_UINT, 1},
    {SpvOpRayQueryGetIntersectionGeometryIndexKHR, 5, true, GLSL_TYPE_INT, 1},
    {SpvOpRayQueryGetIntersectionPrimitiveIndexKHR, 6, true, GLSL_TYPE_INT, 1},
    {SpvOpRayQueryGetIntersectionBarycentricsKHR, 7, true, GLSL_TYPE_FLOAT, 2},
    {SpvOpRayQueryGetIntersectionFrontFaceKHR, 8, true, GLSL_TYPE_BOOL, 1},
    {SpvOpRayQueryGetIntersectionCandidateAABBOpaqueKHR, 13, false, GLSL_TYPE_BOOL, 1},
    {SpvOpRayQueryGetIntersectionObjectRayDirectionKHR, 9, true, GLSL_TYPE_FLOAT, 3},
    {SpvOpRayQueryGetIntersectionObjectRayOriginKHR, 10, true, GLSL_TYPE_FLOAT, 3},
    {SpvOpRayQueryGetWorldRayDirectionKHR, 16, false, GLSL_TYPE_FLOAT, 3},
    {SpvOpRayQueryGetWorldRayOriginKHR, 17, false, GLSL_TYPE_FLOAT, 3},
    {SpvOpRayQueryGetIntersectionObjectToWorldKHR, 11, true, GLSL_TYPE_FLOAT, 0},
    {SpvOpRayQueryGetIntersectionWorldToObjectKHR, 12, true, GLSL_TYPE_FLOAT, 0},
    {SpvOpRayQueryGetIntersectionTriangleVertexPositionsKHR, 18, true, GLSL_TYPE_FLOAT, 0},
};

pyr_def *rq_load(xlt_builder *b, pyr_def *rq, const glsl_type *t, unsigned value, bool committed, unsigned column)
{
  return _pyr_build_rq_load(&b->nb, glsl_get_vector_elements(t), glsl_get_bit_size(t), rq,
                            {.ray_query_value = value, .committed = committed, .column = column});
}

} // namespace

// Scalars and vectors become one load pushed as a plain def. The composites become an
// xlt_ssa_value filled by one vec3 load per element: four loads, columns 0 to 3, for a matrix and
// three, columns 0 to 2, for the vertex positions. An opcode with no row fails the translation.
void ray_query_load_intrinsic_create(xlt_builder *b, SpvOp opcode, const uint32_t *w, pyr_def *rq, bool committed)
{
  const rq_row *row = nullptr;
  for (const rq_row &r : k_rq_rows)
    if (r.opcode == opcode)
      row = &r;
  if (!row)
    unhandled(b, opcode);
  const glsl_type *type;
  if (row->components)
    type = glsl_vector_type(row->base, row->components);
  else if (row->value == 18)
    type = glsl_array_type(glsl_vec_type(3), 3, 0);
  else
    type = glsl_simple_explicit_type(GLSL_TYPE_FLOAT, 3, 4, 0, false, 0);
  if (glsl_type_is_vector_or_scalar(type)) {
    xlt_push_pyr_ssa(b, w[2], rq_load(b, rq, type, row->value, committed, 0));
    return;
  }
  xlt_ssa_value *v = xlt_create_ssa_value(b, type);
  const glsl_type *elem = glsl_type_is_matrix(type) ? glsl_get_column_type(type) : glsl_get_array_element(type);
  for (unsigned i = 0; i < glsl_get_length(type); i++)
    v->elems[i]->def = rq_load(b, rq, elem, row->value, committed, i);
  xlt_push_ssa_value(b, w[2], v);
}

bool xlt_handle_ray_query_intrinsic(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count)
{
  switch (opcode) {
  case SpvOpRayQueryInitializeKHR: {
    need_words(b, opcode, count, 9);
    pyr_def *s[8];
    for (unsigned i = 0; i < 8; i++)
      s[i] = ssa(b, w[1 + i]);
    _pyr_build_rq_initialize(&b->nb, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]);
    return true;
  }
  case SpvOpRayQueryTerminateKHR:
    need_words(b, opcode, count, 2);
    _pyr_build_rq_terminate(&b->nb, ssa(b, w[1]));
    return true;
  case SpvOpRayQueryGenerateIntersectionKHR:
    need_words(b, opcode, count, 3);
    _pyr_build_rq_generate_intersection(&b->nb, ssa(b, w[1]), ssa(b, w[2]));
    return true;
  case SpvOpRayQueryConfirmIntersectionKHR:
    need_words(b, opcode, count, 2);
    _pyr_build_rq_confirm_intersection(&b->nb, ssa(b, w[1]));
    return true;
  case SpvOpRayQueryProceedKHR:
    need_words(b, opcode, count, 4);
    xlt_push_pyr_ssa(b, w[2], _pyr_build_rq_proceed(&b->nb, ssa(b, w[3])));
    return true;
  default: break;
  }
  // What is left should be a getter: opcode, result type, result id and the query in w[3] make the
  // shortest form. An opcode that is none also comes this way and, if long enough, fails at the
  // row lookup.
  need_words(b, opcode, count, 4);
  bool committed = false;
  switch (opcode) {
  case SpvOpRayQueryGetRayTMinKHR:
  case SpvOpRayQueryGetRayFlagsKHR:
  case SpvOpRayQueryGetIntersectionCandidateAABBOpaqueKHR:
  case SpvOpRayQueryGetWorldRayDirectionKHR:
  case SpvOpRayQueryGetWorldRayOriginKHR: break;
  default:
    // These getters take an extra operand that picks the intersection. It has to be a constant
    // because committed is an index of the intrinsic and not a source: 0 reads the candidate, 1
    // the committed hit.
    need_words(b, opcode, count, 5);
    committed = xlt_constant_uint(b, w[4]) != 0;
  }
  ray_query_load_intrinsic_create(b, opcode, w, ssa(b, w[3]), committed);
  return true;
}

// ---------------------------------------------------------------------------
// Mesh outputs and node payloads

namespace {

// Used to size the index output. A primitive type past the end of the table counts as three
// vertices instead of failing.
unsigned vertices_per_primitive(unsigned primitive_type)
{
  static const uint8_t k[14] = {1, 2, 2, 2, 3, 3, 3, 4, 4, 3, 4, 4, 6, 6};
  return primitive_type < 14 ? k[primitive_type] : 3;
}

void check_uint32(xlt_builder *b, uint32_t id, const char *msg)
{
  xlt_value *v = xlt_untyped_value(b, id);
  xlt_fail_if(b, !v->type, "Value %u does not have a type", id);
  xlt_fail_if(b, v->type->base_type != xlt_base_type_scalar || v->type->type != glsl_uvec_type(1), "%s", msg);
}

// Stores four byte-sized indices into a flat uint array, at elements offset to offset + 3. With
// offset 12 and the packed value 0x03020100, elements 12, 13, 14 and 15 receive 0, 1, 2 and 3, the
// lowest byte first.
void write_packed_primitive_indices(xlt_builder *b, const uint32_t *w)
{
  check_uint32(b, w[1], "Index Offset type of OpWritePackedPrimitiveIndices4x8NV must be an OpTypeInt with 32-bit "
                        "Width and 0 Signedness.");
  check_uint32(b, w[2], "Packed Indices type of OpWritePackedPrimitiveIndices4x8NV must be an OpTypeInt with 32-bit "
                        "Width and 0 Signedness.");
  pyr_variable *indices = nullptr;
  pyr_foreach_shader_variable(var, b->shader)
  {
    if (var->data.mode == pyr_var_shader_out && var->data.location == 27) {
      indices = var;
      break;
    }
  }
  // Without an output at location 27 the first packed write creates one, and setting the location
  // below is what lets the next write find the same variable. With 3 vertices and at most 126
  // primitives the array gets 378 elements.
  if (!indices) {
    const unsigned n =
        vertices_per_primitive(b->shader->info.mesh.primitive_type) * b->shader->info.mesh.max_primitives_out;
    indices = pyr_variable_create(b->shader, pyr_var_shader_out, glsl_array_type(glsl_uvec_type(1), n, 0),
                                  "gl_PrimitiveIndicesNV");
    indices->data.location = 27;
    indices->data.interpolation = 0;
  }
  pyr_deref_instr *base = pyr_build_deref_var(&b->nb, indices);
  pyr_def *offset = ssa(b, w[1]);
  pyr_def *bytes = pyr_unpack_32_4x8(&b->nb, ssa(b, w[2]));
  for (unsigned i = 0; i < 4; i++) {
    pyr_def *index = i == 0 ? offset : pyr_iadd(&b->nb, offset, pyr_imm_intN_t(&b->nb, i, offset->bit_size));
    pyr_deref_instr *elem = pyr_build_deref_array(&b->nb, base, index);
    pyr_def *value = pyr_u2u32(&b->nb, pyr_channel(&b->nb, bytes, i));
    _pyr_build_store_deref(&b->nb, &elem->def, value, {.write_mask = 1, .access = 0});
  }
}

} // namespace

bool xlt_handle_mesh_intrinsic(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count)
{
  switch (opcode) {
  case SpvOpSetMeshOutputsEXT:
    need_words(b, opcode, count, 3);
    // The intrinsic has a third source for which the opcode offers no operand, so it gets an
    // undefined 32-bit value.
    _pyr_build_set_vertex_and_primitive_count(&b->nb, ssa(b, w[1]), ssa(b, w[2]), pyr_undef(&b->nb, 1, 32),
                                              {.stream_id = 0});
    return true;
  case SpvOpWritePackedPrimitiveIndices4x8NV:
    need_words(b, opcode, count, 3);
    write_packed_primitive_indices(b, w);
    return true;
  case SpvOpAllocateNodePayloadsAMDX: {
    need_words(b, opcode, count, 6);
    const zuna_scope scope = xlt_translate_scope(b, uint32_t(xlt_constant_uint(b, w[3])));
    pyr_def *payload_count = ssa(b, w[4]);
    pyr_def *node_index = ssa(b, w[5]);
    // The payload id w[2] is a result of this instruction, so it must be created here before the
    // line below can dereference it.
    xlt_create_node_payloads(b, w[1], w[2]);
    pyr_deref_instr *payloads = xlt_pyr_deref(b, w[2]);
    _pyr_build_initialize_node_payloads(&b->nb, &payloads->def, payload_count, node_index,
                                        {.execution_scope = scope});
    return true;
  }
  default: unhandled(b, opcode);
  }
}
