// Variables: OpVariable and its relatives, the decorations that become IR
// variable data, and the built-in table.
#include "compiler/spirv/xlt_private.h"

// Turns the SPIR-V variable instructions into IR variables and the pointer values that later
// instructions use to reach them. xlt_handle_variable_decl decodes the instruction and skips a
// variable that the entry point's interface leaves out; create_variable then chooses the mode,
// builds the translator's record and the IR variable, and applies initializer, decorations,
// locations and bindings in that order. Decorations go through var_decoration_cb, which keeps
// binding and access data in the xlt_variable, resolves Location itself and hands the rest to
// apply_var_decoration for the variable or its block members. A BuiltIn decoration goes on to
// xlt_get_builtin_location, which may change the mode as well as the location. The order matters,
// because later steps read flags, access bits and locations that earlier ones have set.
uint32_t xlt_mode_to_pyr_mode(uint32_t mode);

// ---------------------------------------------------------------------------
// Built-ins

namespace {
// Says how the location in a builtin_entry is to be read and what happens to the variable's mode.
// Each kind belongs to a different slot enumeration, so a location means nothing without its kind.
enum builtin_kind : uint8_t {
  BI_SYSVAL,      // a system value
  BI_SLOT,        // a varying slot, input or output
  BI_OUTPUT_SLOT, // a varying slot, outputs only (no mode check)
  BI_FRAG_OUT,    // a fragment result, outputs only
  BI_SPECIAL,     // decided by code below
};
// A row is found by searching for its builtin, so the order of the rows is free as long as no
// built-in appears twice; the first match wins. The location is held in 8 bits, so a slot above
// 255 would not fit.
struct builtin_entry {
  uint16_t builtin;
  builtin_kind kind;
  uint8_t location;
};
} // namespace

// One row per built-in with a fixed location; BI_SPECIAL rows depend on the
// stage or the mode.
static const builtin_entry builtin_table[] = {
    {SpvBuiltInPosition, BI_SLOT, VARYING_SLOT_POS},
    {SpvBuiltInPositionPerViewNV, BI_SLOT, VARYING_SLOT_POS},
    {SpvBuiltInPointSize, BI_SLOT, VARYING_SLOT_PSIZ},
    {SpvBuiltInClipDistance, BI_SLOT, VARYING_SLOT_CLIP_DIST0},
    {SpvBuiltInClipDistancePerViewNV, BI_SLOT, VARYING_SLOT_CLIP_DIST0},
    {SpvBuiltInCullDistance, BI_SLOT, VARYING_SLOT_CULL_DIST0},
    {SpvBuiltInCullDistancePerViewNV, BI_SLOT, VARYING_SLOT_CULL_DIST0},
    {SpvBuiltInVertexId, BI_SYSVAL, SYSTEM_VALUE_VERTEX_ID},
    {SpvBuiltInVertexIndex, BI_SYSVAL, SYSTEM_VALUE_VERTEX_ID},
    {SpvBuiltInInstanceId, BI_SYSVAL, SYSTEM_VALUE_INSTANCE_ID},
    {SpvBuiltInPrimitiveId, BI_SPECIAL, 0},
    {SpvBuiltInInvocationId, BI_SYSVAL, SYSTEM_VALUE_INVOCATION_ID},
    {SpvBuiltInLayer, BI_SPECIAL, 0},
    {SpvBuiltInLayerPerViewNV, BI_SPECIAL, 0},
    {SpvBuiltInViewportIndex, BI_SPECIAL, 0},
    {SpvBuiltInTessLevelOuter, BI_SLOT, VARYING_SLOT_TESS_LEVEL_OUTER},
    {SpvBuiltInPrimitiveCountNV, BI_SLOT, VARYING_SLOT_PRIMITIVE_COUNT},
    {SpvBuiltInTessLevelInner, BI_SLOT, VARYING_SLOT_TESS_LEVEL_INNER},
    {SpvBuiltInPrimitiveIndicesNV, BI_SLOT, VARYING_SLOT_PRIMITIVE_INDICES},
    {SpvBuiltInPrimitivePointIndicesEXT, BI_SLOT, VARYING_SLOT_PRIMITIVE_INDICES},
    {SpvBuiltInPrimitiveLineIndicesEXT, BI_SLOT, VARYING_SLOT_PRIMITIVE_INDICES},
    {SpvBuiltInPrimitiveTriangleIndicesEXT, BI_SLOT, VARYING_SLOT_PRIMITIVE_INDICES},
    {SpvBuiltInTessCoord, BI_SYSVAL, SYSTEM_VALUE_TESS_COORD},
    {SpvBuiltInPatchVertices, BI_SYSVAL, SYSTEM_VALUE_VERTICES_IN},
    {SpvBuiltInFragCoord, BI_SPECIAL, SYSTEM_VALUE_FRAG_COORD},
    {SpvBuiltInPointCoord, BI_SPECIAL, SYSTEM_VALUE_POINT_COORD},
    {SpvBuiltInFrontFacing, BI_SYSVAL, SYSTEM_VALUE_FRONT_FACE},
    {SpvBuiltInSampleId, BI_SYSVAL, SYSTEM_VALUE_SAMPLE_ID},
    {SpvBuiltInSamplePosition, BI_SYSVAL, SYSTEM_VALUE_SAMPLE_POS},
    {SpvBuiltInSampleMask, BI_SPECIAL, 0},
    {SpvBuiltInFragDepth, BI_FRAG_OUT, FRAG_RESULT_DEPTH},
    {SpvBuiltInHelperInvocation, BI_SYSVAL, SYSTEM_VALUE_HELPER_INVOCATION},
    {SpvBuiltInNumWorkgroups, BI_SYSVAL, SYSTEM_VALUE_NUM_WORKGROUPS},
    {SpvBuiltInWorkgroupSize, BI_SYSVAL, SYSTEM_VALUE_WORKGROUP_SIZE},
    {SpvBuiltInEnqueuedWorkgroupSize, BI_SYSVAL, SYSTEM_VALUE_WORKGROUP_SIZE},
    {SpvBuiltInWorkgroupId, BI_SYSVAL, SYSTEM_VALUE_WORKGROUP_ID},
    {SpvBuiltInLocalInvocationId, BI_SYSVAL, SYSTEM_VALUE_LOCAL_INVOCATION_ID},
    {SpvBuiltInGlobalInvocationId, BI_SYSVAL, SYSTEM_VALUE_GLOBAL_INVOCATION_ID},
    {SpvBuiltInLocalInvocationIndex, BI_SYSVAL, SYSTEM_VALUE_LOCAL_INVOCATION_INDEX},
    {SpvBuiltInWorkDim, BI_SYSVAL, SYSTEM_VALUE_WORK_DIM},
    {SpvBuiltInGlobalSize, BI_SYSVAL, SYSTEM_VALUE_GLOBAL_GROUP_SIZE},
    {SpvBuiltInGlobalOffset, BI_SYSVAL, SYSTEM_VALUE_BASE_GLOBAL_INVOCATION_ID},
    {SpvBuiltInGlobalLinearId, BI_SYSVAL, SYSTEM_VALUE_GLOBAL_INVOCATION_INDEX},
    {SpvBuiltInSubgroupSize, BI_SYSVAL, SYSTEM_VALUE_SUBGROUP_SIZE},
    {SpvBuiltInSubgroupMaxSize, BI_SYSVAL, SYSTEM_VALUE_SUBGROUP_SIZE},
    {SpvBuiltInNumSubgroups, BI_SYSVAL, SYSTEM_VALUE_NUM_SUBGROUPS},
    {SpvBuiltInNumEnqueuedSubgroups, BI_SYSVAL, SYSTEM_VALUE_NUM_SUBGROUPS},
    {SpvBuiltInSubgroupId, BI_SYSVAL, SYSTEM_VALUE_SUBGROUP_ID},
    {SpvBuiltInSubgroupLocalInvocationId, BI_SYSVAL, SYSTEM_VALUE_SUBGROUP_INVOCATION},
    {SpvBuiltInInstanceIndex, BI_SYSVAL, SYSTEM_VALUE_INSTANCE_INDEX},
    {SpvBuiltInCoreIDARM, BI_SYSVAL, SYSTEM_VALUE_CORE_ID},
    {SpvBuiltInCoreCountARM, BI_SYSVAL, SYSTEM_VALUE_CORE_COUNT_ARM},
    {SpvBuiltInCoreMaxIDARM, BI_SYSVAL, SYSTEM_VALUE_CORE_MAX_ID_ARM},
    {SpvBuiltInWarpIDARM, BI_SYSVAL, SYSTEM_VALUE_WARP_ID_ARM},
    {SpvBuiltInWarpMaxIDARM, BI_SYSVAL, SYSTEM_VALUE_WARP_MAX_ID_ARM},
    {SpvBuiltInSubgroupEqMask, BI_SYSVAL, SYSTEM_VALUE_SUBGROUP_EQ_MASK},
    {SpvBuiltInSubgroupGeMask, BI_SYSVAL, SYSTEM_VALUE_SUBGROUP_GE_MASK},
    {SpvBuiltInSubgroupGtMask, BI_SYSVAL, SYSTEM_VALUE_SUBGROUP_GT_MASK},
    {SpvBuiltInSubgroupLeMask, BI_SYSVAL, SYSTEM_VALUE_SUBGROUP_LE_MASK},
    {SpvBuiltInSubgroupLtMask, BI_SYSVAL, SYSTEM_VALUE_SUBGROUP_LT_MASK},
    {SpvBuiltInBaseVertex, BI_SPECIAL, 0},
    {SpvBuiltInBaseInstance, BI_SYSVAL, SYSTEM_VALUE_BASE_INSTANCE},
    {SpvBuiltInDrawIndex, BI_SYSVAL, SYSTEM_VALUE_DRAW_ID},
    {SpvBuiltInPrimitiveShadingRateKHR, BI_SPECIAL, 0},
    {SpvBuiltInDeviceIndex, BI_SYSVAL, SYSTEM_VALUE_DEVICE_INDEX},
    {SpvBuiltInViewIndex, BI_SYSVAL, SYSTEM_VALUE_VIEW_INDEX},
    {SpvBuiltInShadingRateKHR, BI_SYSVAL, SYSTEM_VALUE_FRAG_SHADING_RATE},
    {SpvBuiltInBaryCoordNoPerspAMD, BI_SYSVAL, SYSTEM_VALUE_BARYCENTRIC_LINEAR_PIXEL},
    {SpvBuiltInBaryCoordNoPerspCentroidAMD, BI_SYSVAL, SYSTEM_VALUE_BARYCENTRIC_LINEAR_CENTROID},
    {SpvBuiltInBaryCoordNoPerspSampleAMD, BI_SYSVAL, SYSTEM_VALUE_BARYCENTRIC_LINEAR_SAMPLE},
    {SpvBuiltInBaryCoordSmoothAMD, BI_SYSVAL, SYSTEM_VALUE_BARYCENTRIC_PERSP_PIXEL},
    {SpvBuiltInBaryCoordSmoothCentroidAMD, BI_SYSVAL, SYSTEM_VALUE_BARYCENTRIC_PERSP_CENTROID},
    {SpvBuiltInBaryCoordSmoothSampleAMD, BI_SYSVAL, SYSTEM_VALUE_BARYCENTRIC_PERSP_SAMPLE},
    {SpvBuiltInBaryCoordPullModelAMD, BI_SYSVAL, SYSTEM_VALUE_BARYCENTRIC_PULL_MODEL},
    {SpvBuiltInFragStencilRefEXT, BI_FRAG_OUT, FRAG_RESULT_STENCIL},
    {SpvBuiltInShaderIndexAMDX, BI_SYSVAL, SYSTEM_VALUE_SHADER_INDEX},
    {SpvBuiltInSamplerHeapEXT, BI_SPECIAL, 0},
    {SpvBuiltInResourceHeapEXT, BI_SPECIAL, 0},
    {SpvBuiltInViewportMaskNV, BI_OUTPUT_SLOT, VARYING_SLOT_VIEWPORT_MASK},
    {SpvBuiltInViewportMaskPerViewNV, BI_OUTPUT_SLOT, VARYING_SLOT_VIEWPORT_MASK},
    {SpvBuiltInFullyCoveredEXT, BI_SYSVAL, SYSTEM_VALUE_FULLY_COVERED},
    {SpvBuiltInTaskCountNV, BI_OUTPUT_SLOT, VARYING_SLOT_TASK_COUNT},
    {SpvBuiltInCullPrimitiveEXT, BI_SLOT, VARYING_SLOT_CULL_PRIMITIVE},
    {SpvBuiltInMeshViewCountNV, BI_SYSVAL, SYSTEM_VALUE_MESH_VIEW_COUNT},
    {SpvBuiltInMeshViewIndicesNV, BI_SYSVAL, SYSTEM_VALUE_MESH_VIEW_INDICES},
    {SpvBuiltInBaryCoordKHR, BI_SYSVAL, 67},
    {SpvBuiltInBaryCoordNoPerspKHR, BI_SYSVAL, 68},
    {SpvBuiltInFragSizeEXT, BI_SYSVAL, SYSTEM_VALUE_FRAG_SIZE},
    {SpvBuiltInFragInvocationCountEXT, BI_SYSVAL, SYSTEM_VALUE_FRAG_INVOCATION_COUNT},
    {SpvBuiltInLaunchIdKHR, BI_SYSVAL, SYSTEM_VALUE_RAY_LAUNCH_ID},
    {SpvBuiltInLaunchSizeKHR, BI_SYSVAL, SYSTEM_VALUE_RAY_LAUNCH_SIZE},
    {SpvBuiltInWorldRayOriginKHR, BI_SYSVAL, SYSTEM_VALUE_RAY_WORLD_ORIGIN},
    {SpvBuiltInWorldRayDirectionKHR, BI_SYSVAL, SYSTEM_VALUE_RAY_WORLD_DIRECTION},
    {SpvBuiltInObjectRayOriginKHR, BI_SYSVAL, SYSTEM_VALUE_RAY_OBJECT_ORIGIN},
    {SpvBuiltInObjectRayDirectionKHR, BI_SYSVAL, SYSTEM_VALUE_RAY_OBJECT_DIRECTION},
    {SpvBuiltInRayTminKHR, BI_SYSVAL, SYSTEM_VALUE_RAY_T_MIN},
    {SpvBuiltInRayTmaxKHR, BI_SYSVAL, SYSTEM_VALUE_RAY_T_MAX},
    {SpvBuiltInHitTNV, BI_SYSVAL, SYSTEM_VALUE_RAY_T_MAX},
    {SpvBuiltInInstanceCustomIndexKHR, BI_SYSVAL, 82},
    {SpvBuiltInObjectToWorldKHR, BI_SYSVAL, SYSTEM_VALUE_RAY_OBJECT_TO_WORLD},
    {SpvBuiltInWorldToObjectKHR, BI_SYSVAL, SYSTEM_VALUE_RAY_WORLD_TO_OBJECT},
    {SpvBuiltInHitKindKHR, BI_SYSVAL, SYSTEM_VALUE_RAY_HIT_KIND},
    {SpvBuiltInHitTriangleVertexPositionsKHR, BI_SYSVAL, SYSTEM_VALUE_RAY_TRIANGLE_VERTEX_POSITIONS},
    {SpvBuiltInIncomingRayFlagsKHR, BI_SYSVAL, SYSTEM_VALUE_RAY_FLAGS},
    {SpvBuiltInRayGeometryIndexKHR, BI_SYSVAL, SYSTEM_VALUE_RAY_GEOMETRY_INDEX},
    {SpvBuiltInWarpsPerSMNV, BI_SYSVAL, SYSTEM_VALUE_WARPS_PER_SM_NV},
    {SpvBuiltInSMCountNV, BI_SYSVAL, SYSTEM_VALUE_SM_COUNT_NV},
    {SpvBuiltInWarpIDNV, BI_SYSVAL, SYSTEM_VALUE_WARP_ID_NV},
    {SpvBuiltInSMIDNV, BI_SYSVAL, SYSTEM_VALUE_SM_ID_NV},
    {SpvBuiltInCullMaskKHR, BI_SYSVAL, SYSTEM_VALUE_CULL_MASK},
};

// Moves a variable to the system value mode, whatever the storage class it was declared with. A
// mode that is already system value is accepted, so a second BuiltIn decoration on the same data
// does no harm. An output is refused, since a system value can only be read.
static void set_mode_system_value(xlt_builder *b, pyr_variable_mode *mode)
{
  // The text of the condition is passed as an argument to "%s", so it is never parsed as a format
  // string itself.
  xlt_fail_if(b, !(*mode == pyr_var_system_value || *mode == pyr_var_shader_in || *mode == pyr_var_mem_task_payload ||
                   *mode == pyr_var_mem_global),
              "%s",
              "*mode == pyr_var_system_value || *mode == pyr_var_shader_in || *mode == pyr_var_mem_task_payload || "
              "*mode == pyr_var_mem_global");
  *mode = pyr_var_system_value;
}

// Maps a built-in to its location and adjusts the mode to match. On entry *mode must hold the
// variable's present mode, because several built-ins resolve differently for inputs and outputs.
// *interp is written for a fragment shader's ViewportIndex and otherwise left as it was, so the
// caller must fill in all three values first.
void xlt_get_builtin_location(xlt_builder *b, uint32_t builtin, int *location, pyr_variable_mode *mode,
                              uint32_t *interp)
{
  const builtin_entry *e = nullptr;
  // The full 32-bit number is compared with the 16-bit field, so a built-in above 0xffff finds no
  // row and is reported as unsupported instead of being cut down to a valid one.
  for (const builtin_entry &r : builtin_table)
    if (r.builtin == builtin) {
      e = &r;
      break;
    }
  if (!e)
    xlt_fail(b, "Unsupported builtin: %s (%u)", spirv_builtin_to_string(builtin), builtin);
  const unsigned stage = b->shader->info.stage;
  // Layer and ViewportIndex can be written in a geometry shader without further conditions.
  // Vertex, tessellation evaluation and mesh shaders may write them here if the
  // ShaderViewportIndexLayerEXT capability is supported.
  const bool layer_anywhere = b->supported_capabilities.ShaderViewportIndexLayerEXT &&
                              (stage == ZUNA_SHADER_VERTEX || stage == ZUNA_SHADER_TESS_EVAL ||
                               stage == ZUNA_SHADER_MESH);
  switch (e->kind) {
  case BI_SYSVAL:
    *location = e->location;
    set_mode_system_value(b, mode);
    return;
  // A varying slot keeps the mode it was declared with, so the same row serves an output of one
  // stage and the matching input of the next.
  case BI_SLOT:
  case BI_OUTPUT_SLOT: *location = e->location; return;
  case BI_FRAG_OUT:
    *location = e->location;
    // Fragment results are numbered apart from varyings, so the location would name some unrelated
    // slot if the variable were an input.
    xlt_assert(b, *mode == pyr_var_shader_out);
    return;
  case BI_SPECIAL: break;
  }
  // Rows of the special kind get here. FragCoord and PointCoord still take their location from the
  // row, while the other cases choose it themselves.
  switch (builtin) {
  case SpvBuiltInPrimitiveId:
    // An output, such as one written by a geometry shader, is a varying. In any other mode the
    // value is read as a system value, and set_mode_system_value rejects the modes that cannot
    // become one.
    if (*mode == pyr_var_shader_out) {
      *location = VARYING_SLOT_PRIMITIVE_ID;
    } else {
      *location = SYSTEM_VALUE_PRIMITIVE_ID;
      set_mode_system_value(b, mode);
    }
    return;
  case SpvBuiltInLayer:
  case SpvBuiltInLayerPerViewNV:
    // Writing stages put the layer in a varying slot, while a fragment shader reads it as a system
    // value. The remaining stages have no meaning for it and fail.
    if (stage == ZUNA_SHADER_GEOMETRY || layer_anywhere) {
      *location = VARYING_SLOT_LAYER;
      xlt_assert(b, *mode == pyr_var_shader_out);
    } else if (stage == ZUNA_SHADER_FRAGMENT) {
      *location = SYSTEM_VALUE_LAYER_ID;
      set_mode_system_value(b, mode);
    } else {
      xlt_fail(b, "invalid stage for SpvBuiltInLayer");
    }
    return;
  case SpvBuiltInViewportIndex:
    if (stage == ZUNA_SHADER_GEOMETRY || layer_anywhere) {
      xlt_assert(b, *mode == pyr_var_shader_out);
    } else if (stage == ZUNA_SHADER_FRAGMENT) {
      // Unlike Layer, ViewportIndex stays a varying input in the fragment shader. It is an
      // integer, which cannot be interpolated, so flat interpolation is forced even without a Flat
      // decoration.
      xlt_assert(b, *mode == pyr_var_shader_in);
      *interp = INTERP_MODE_FLAT;
    } else {
      xlt_fail(b, "invalid stage for SpvBuiltInViewportIndex");
    }
    *location = VARYING_SLOT_VIEWPORT;
    return;
  case SpvBuiltInFragCoord:
  case SpvBuiltInPointCoord:
    // This check is stricter than the one in set_mode_system_value and has to come first, because
    // that call overwrites the mode.
    xlt_assert(b, *mode == pyr_var_shader_in);
    *location = e->location;
    set_mode_system_value(b, mode);
    return;
  case SpvBuiltInSampleMask:
    // The output mask is a fragment result and the input mask a system value. The two locations
    // come from different enumerations, and the mode is what tells them apart later.
    if (*mode == pyr_var_shader_out) {
      *location = FRAG_RESULT_SAMPLE_MASK;
    } else {
      *location = SYSTEM_VALUE_SAMPLE_MASK_IN;
      set_mode_system_value(b, mode);
    }
    return;
  case SpvBuiltInBaseVertex:
    *location = b->options.environment == PYR_SPIRV_OTHER ? SYSTEM_VALUE_BASE_VERTEX : SYSTEM_VALUE_FIRST_VERTEX;
    set_mode_system_value(b, mode);
    return;
  case SpvBuiltInPrimitiveShadingRateKHR:
    if (stage != ZUNA_SHADER_VERTEX && stage != ZUNA_SHADER_GEOMETRY && stage != ZUNA_SHADER_MESH)
      xlt_fail(b, "invalid stage for SpvBuiltInPrimitiveShadingRateKHR");
    xlt_assert(b, *mode == pyr_var_shader_out);
    *location = VARYING_SLOT_PRIMITIVE_SHADING_RATE;
    return;
  // The heap built-ins have no slot. The mode alone identifies them, and *location keeps the
  // caller's value.
  case SpvBuiltInSamplerHeapEXT: *mode = pyr_var_sampler_heap; return;
  case SpvBuiltInResourceHeapEXT: *mode = pyr_var_resource_heap; return;
  default: xlt_fail(b, "Unsupported builtin: %s (%u)", spirv_builtin_to_string(builtin), builtin);
  }
}

// ---------------------------------------------------------------------------
// Decorations

static void apply_var_decoration(xlt_builder *b, pyr_variable_data *data, const xlt_decoration *dec)
{
  // Decorations without operands are common, so a missing operand reads as 0. Cases in which 0
  // would be mistaken for a real value have to look at num_operands themselves.
  const uint32_t op0 = dec->num_operands ? dec->operands[0] : 0;
  switch (dec->decoration) {
  // These have no effect on variable data and are accepted silently.
  case SpvDecorationSpecId:
  case SpvDecorationBlock:
  case SpvDecorationBufferBlock:
  case SpvDecorationRowMajor:
  case SpvDecorationColMajor:
  case SpvDecorationArrayStride:
  case SpvDecorationMatrixStride:
  case SpvDecorationGLSLShared:
  case SpvDecorationGLSLPacked:
  case SpvDecorationUniform:
  case SpvDecorationUniformId:
  case SpvDecorationFPFastMathMode:
  case SpvDecorationLinkageAttributes:
  case SpvDecorationWeightTextureQCOM:
  case SpvDecorationBlockMatchTextureQCOM:
  case SpvDecorationArrayStrideIdEXT:
  case SpvDecorationNonUniform:
  case SpvDecorationRestrictPointer:
  case SpvDecorationAliasedPointer:
  case SpvDecorationUserSemantic:
  case SpvDecorationUserTypeGOOGLE:
  case SpvDecorationAlignmentId: return;
  case SpvDecorationRelaxedPrecision: data->precision = 2; return;
  // Kernel decorations in another stage draw a warning and are otherwise ignored, so such a module
  // still translates.
  case SpvDecorationCPacked:
  case SpvDecorationSaturatedConversion:
  case SpvDecorationFuncParamAttr:
  case SpvDecorationFPRoundingMode:
  case SpvDecorationAlignment:
    if (b->shader->info.stage != ZUNA_SHADER_KERNEL)
      xlt_warn(b, "Decoration only allowed for CL-style kernels: %s",
               spirv_decoration_to_string(dec->decoration));
    return;
  case SpvDecorationBuiltIn: {
    // Without this check a missing operand would be read as 0, which is the number of the Position
    // built-in.
    xlt_fail_if(b, !dec->num_operands, "BuiltIn decoration without a built-in");
    // The lookup takes pointers to an int, a mode and a uint32_t, so the fields are copied into
    // locals of those types and written back afterwards. The copies also carry the present values
    // in, which the lookup needs for the mode and which stay in place where it sets nothing.
    int location = data->location;
    pyr_variable_mode mode = pyr_variable_mode(data->mode);
    uint32_t interp = data->interpolation;
    xlt_get_builtin_location(b, op0, &location, &mode, &interp);
    data->location = location;
    data->mode = mode;
    data->interpolation = interp;
    switch (op0) {
    case SpvBuiltInClipDistance:
    case SpvBuiltInCullDistance:
    case SpvBuiltInTessLevelOuter:
    case SpvBuiltInTessLevelInner:
    case SpvBuiltInClipDistancePerViewNV:
    case SpvBuiltInCullDistancePerViewNV: data->compact = 1; break;
    // The EXT index built-ins are arrays with one element for each primitive. PrimitiveIndicesNV
    // shares their slot but is one flat list of indices, so it does not get the flag.
    case SpvBuiltInPrimitivePointIndicesEXT:
    case SpvBuiltInPrimitiveLineIndicesEXT:
    case SpvBuiltInPrimitiveTriangleIndicesEXT: data->per_primitive = 1; break;
    default: break;
    }
    return;
  }
  case SpvDecorationNoPerspective: data->interpolation = INTERP_MODE_NOPERSPECTIVE; return;
  case SpvDecorationFlat: data->interpolation = INTERP_MODE_FLAT; return;
  case SpvDecorationExplicitInterpAMD: data->interpolation = INTERP_MODE_EXPLICIT; return;
  case SpvDecorationPatch: data->patch = 1; return;
  case SpvDecorationCentroid: data->centroid = 1; return;
  case SpvDecorationSample: data->sample = 1; return;
  case SpvDecorationInvariant: data->invariant = 1; return;
  case SpvDecorationConstant: data->read_only = 1; return;
  case SpvDecorationNonWritable:
    // Both are set: read_only is a property of the variable, and the access bit is a qualifier
    // that can be combined with others such as ACCESS_VOLATILE.
    data->read_only = 1;
    data->access |= ACCESS_NON_WRITEABLE;
    return;
  case SpvDecorationRestrict: data->access |= ACCESS_RESTRICT; return;
  // Takes back the restrict bit that create_variable sets by default for uniform, storage buffer
  // and image variables. That default therefore has to be in place before the decorations are
  // walked.
  case SpvDecorationAliased: data->access &= ~ACCESS_RESTRICT; return;
  case SpvDecorationVolatile: data->access |= ACCESS_VOLATILE; return;
  case SpvDecorationCoherent: data->access |= ACCESS_COHERENT; return;
  case SpvDecorationNonReadable: data->access |= ACCESS_NON_READABLE; return;
  // Keeps the low 9 bits, so an operand of 512 would become stream 0.
  case SpvDecorationStream: data->stream = op0 & 0x1ff; return;
  // A slot has four components, so the value lies in 0 to 3 and larger operands are reduced to
  // their low two bits.
  case SpvDecorationComponent: data->location_frac = op0 & 3; return;
  case SpvDecorationIndex: data->index = op0; return;
  case SpvDecorationOffset:
    data->explicit_offset = 1;
    data->offset = op0;
    // On an output it is the place in its transform-feedback buffer, where
    // transform-feedback gathering reads it.
    data->explicit_xfb_offset = 1;
    data->xfb_offset = op0;
    return;
  case SpvDecorationXfbBuffer:
    data->explicit_xfb_buffer = 1;
    // Keeps the low two bits, which gives buffers 0 to 3; an operand of 5 would select buffer 1.
    data->xfb_buffer = op0 & 3;
    return;
  case SpvDecorationXfbStride:
    data->xfb_stride = uint16_t(op0);
    return;
  // var_decoration_cb returns early for Binding, DescriptorSet and InputAttachmentIndex, so of
  // this group NoContraction is the one that can arrive from there.
  case SpvDecorationBinding:
  case SpvDecorationDescriptorSet:
  case SpvDecorationNoContraction:
  case SpvDecorationInputAttachmentIndex:
    xlt_warn(b, "Decoration not allowed for variable or structure member: %s",
             spirv_decoration_to_string(dec->decoration));
    return;
  // Each path for Location in var_decoration_cb returns before this function is called, so
  // arriving here means that the order of the two has been broken.
  case SpvDecorationLocation: xlt_fail(b, "Should be handled earlier by var_decoration_cb()");
  case SpvDecorationNodeMaxPayloadsAMDX:
    xlt_fail_if(b, b->shader->info.stage != ZUNA_SHADER_COMPUTE,
                "NodeMaxPayloadsAMDX decoration only allowed in compute shaders");
    return;
  case SpvDecorationNodeSharesPayloadLimitsWithAMDX:
  case SpvDecorationTrackFinishWritingAMDX:
  case SpvDecorationPayloadNodeNameAMDX:
    // The offset of 13 is the length of "SpvDecoration", so the message shows the bare decoration
    // name.
    xlt_fail_if(b, b->shader->info.stage != ZUNA_SHADER_COMPUTE, "%s decoration only allowed in compute shaders",
                spirv_decoration_to_string(dec->decoration) + 13);
    return;
  case SpvDecorationPerPrimitiveEXT:
    // The check reads the mode from the data itself, so block members need their mode filled in
    // before any decoration is applied to them.
    xlt_fail_if(b, !((b->shader->info.stage == ZUNA_SHADER_MESH && data->mode == pyr_var_shader_out) ||
                     (b->shader->info.stage == ZUNA_SHADER_FRAGMENT && data->mode == pyr_var_shader_in)),
                "PerPrimitiveNV decoration only allowed for Mesh shader outputs or Fragment shader inputs");
    data->per_primitive = 1;
    return;
  case SpvDecorationPerViewNV:
    xlt_fail_if(b, b->shader->info.stage != ZUNA_SHADER_MESH, "PerViewNV decoration only allowed in Mesh shaders");
    data->per_view = 1;
    return;
  case SpvDecorationPerTaskNV:
    xlt_fail_if(b, data->mode != pyr_var_mem_task_payload, "PerTaskNV decoration only allowed on Task/Mesh payload variables.");
    return;
  case SpvDecorationPerVertexKHR:
    xlt_fail_if(b, b->shader->info.stage != ZUNA_SHADER_FRAGMENT, "PerVertexKHR decoration only allowed in Fragment shaders");
    data->per_vertex = 1;
    return;
  default:
    // Unknown decorations stop the translation, since ignoring one could silently change what the
    // shader means.
    xlt_fail(b, "%s: %s (%u)\n", "Unhandled decoration", spirv_decoration_to_string(dec->decoration),
             dec->decoration);
  }
}

// The last IR slot an explicit Location may reach for a variable mode: the
// IR has no slots beyond it.
static int last_slot(xlt_builder *b, uint32_t mode)
{
  const unsigned stage = b->shader->info.stage;
  if (mode == xlt_variable_mode_input && stage == ZUNA_SHADER_VERTEX)
    return VERT_ATTRIB_MAX - 1;
  if (mode == xlt_variable_mode_output && stage == ZUNA_SHADER_FRAGMENT)
    return FRAG_RESULT_MAX - 1;
  if (mode == xlt_variable_mode_input || mode == xlt_variable_mode_output)
    return VARYING_SLOT_MAX - 1;
  return 0x7fffffff;
}

// Takes the final IR slot, with the slot base already added, and not the Location number written
// in the SPIR-V module.
static void check_location(xlt_builder *b, uint32_t mode, int location)
{
  xlt_fail_if(b, location < 0 || location > last_slot(b, mode), "Location slot %d is out of range", location);
}

// Called for each decoration of the variable, and for inputs and outputs also for those of the
// interface type. member is negative if the decoration applies to the whole object, otherwise it
// is the index of a struct member. Cases that return are finished; cases that break continue
// below, so that the IR data is updated as well as the xlt_variable.
static void var_decoration_cb(xlt_builder *b, xlt_value *, int member, const xlt_decoration *dec, void *data)
{
  xlt_variable *var = static_cast<xlt_variable *>(data);
  const uint32_t op0 = dec->num_operands ? dec->operands[0] : 0;
  switch (dec->decoration) {
  case SpvDecorationBinding:
    // The flag is kept beside the number because 0 is a valid binding and could not otherwise be
    // told from a missing one.
    var->binding = int32_t(op0);
    var->explicit_binding = true;
    return;
  case SpvDecorationDescriptorSet: var->descriptor_set = int32_t(op0); return;
  case SpvDecorationInputAttachmentIndex:
    var->input_attachment_index = int32_t(op0);
    // An input attachment can only be read, so the variable is marked as non-writeable whether or
    // not the module says so.
    var->access |= ACCESS_NON_WRITEABLE;
    return;
  case SpvDecorationCounterBuffer: return;
  case SpvDecorationCoherent: var->access |= ACCESS_COHERENT; break;
  case SpvDecorationNonWritable: var->access |= ACCESS_NON_WRITEABLE; break;
  case SpvDecorationNonReadable: var->access |= ACCESS_NON_READABLE; break;
  case SpvDecorationVolatile: var->access |= ACCESS_VOLATILE; break;
  case SpvDecorationBuiltIn:
    // Demoting an invocation turns it into a helper while it is running, so the built-in's value
    // can change within one shader. The volatile bit keeps an earlier read from standing in for a
    // later one.
    if (op0 == SpvBuiltInHelperInvocation &&
        (b->enabled_capabilities.DemoteToHelperInvocation || b->convert_discard_to_demote))
      var->access |= ACCESS_VOLATILE;
    break;
  case SpvDecorationOffset: var->offset = int32_t(op0); break;
  case SpvDecorationPatch:
    if (var->var)
      var->var->data.patch = 1;
    break;
  case SpvDecorationAliased:
    if (var->var && var->mode == xlt_variable_mode_workgroup && glsl_type_is_interface(var->var->type))
      var->var->data.aliased_shared_block = 1;
    break;
  case SpvDecorationAlignment:
  case SpvDecorationAlignmentId: {
    // Alignment carries the number itself, while AlignmentId carries the id of a constant that has
    // to be looked up.
    uint32_t align = dec->decoration == SpvDecorationAlignment ? op0 : uint32_t(xlt_constant_uint(b, op0));
    if (align == 0) {
      xlt_warn(b, "Specified alignment is zero, ignoring");
    } else {
      if (align & (align - 1)) {
        // Keeps the lowest set bit, which is the largest power of two that divides the value. For
        // 24, binary 11000, this gives 8, and any address aligned to 24 is also aligned to 8.
        const uint32_t fixed = align & -align;
        xlt_warn(b, "Alignment of %u specified, which not a power of two, using %u instead", align, fixed);
        align = fixed;
      }
      if (var->var)
        var->var->data.alignment = align;
    }
    break;
  }
  default: break;
  }

  if (dec->decoration == SpvDecorationLocation) {
    // Checked before the slot base is added, which must not overflow.
    xlt_fail_if(b, op0 > 0xffff, "Location %u is out of range", op0);
    // SPIR-V numbers locations from 0 for each interface, while the IR places built-ins and user
    // slots in one enumeration, so the base of the user slots is added. Location 3 on a fragment
    // output becomes FRAG_RESULT_DATA0 + 3, and on a vertex output VARYING_SLOT_VAR0 + 3.
    int location = int(op0);
    const unsigned stage = b->shader->info.stage;
    switch (var->mode) {
    case xlt_variable_mode_input:
      location += stage == ZUNA_SHADER_VERTEX ? int(VERT_ATTRIB_GENERIC0) : int(VARYING_SLOT_VAR0);
      break;
    case xlt_variable_mode_output:
      location += stage == ZUNA_SHADER_FRAGMENT ? int(FRAG_RESULT_DATA0) : int(VARYING_SLOT_VAR0);
      break;
    case xlt_variable_mode_uniform:
    case xlt_variable_mode_image:
    case xlt_variable_mode_call_data:
    // Payload and uniform locations are plain numbers without a base.
    // xlt_get_call_payload_for_location compares them directly with the constant in the call
    // instruction, so adding a base here would break that match.
    case xlt_variable_mode_ray_payload: break;
    default:
      // In other modes the decoration is dropped after a warning, so the variable keeps the
      // location it had.
      xlt_warn(b, "Location must be on input, output, uniform, sampler or image variable");
      return;
    }
    check_location(b, var->mode, location);
    if (!var->var)
      return;
    if (var->var->num_members == 0) {
      var->var->data.location = location;
      var->var->data.explicit_location = 1;
    } else if (member < 0) {
      // A Location on a whole block cannot be spread over the members yet, since some may have
      // their own. It is kept here until create_variable has walked all decorations.
      var->base_location = location;
    } else {
      xlt_fail_if(b, unsigned(member) >= var->var->num_members, "Member %d out of range", member);
      var->var->members[member].location = location;
      var->var->members[member].explicit_location = 1;
    }
    return;
  }

  if (!var->var) {
    xlt_assert(b, var->mode == xlt_variable_mode_ubo || var->mode == xlt_variable_mode_ssbo ||
                      var->mode == xlt_variable_mode_push_constant);
    return;
  }
  if (var->var->num_members) {
    if (member >= 0) {
      // The index comes from the module and must be checked before it is used on the members
      // array.
      xlt_fail_if(b, unsigned(member) >= var->var->num_members, "Member %d out of range", member);
      apply_var_decoration(b, &var->var->members[member], dec);
    } else {
      // With a member table, a decoration on the whole variable is copied to each member, because
      // the members carry their own interpolation, access and patch data.
      for (unsigned i = 0; i < var->var->num_members; i++)
        apply_var_decoration(b, &var->var->members[i], dec);
    }
  } else if (member < 0) {
    apply_var_decoration(b, &var->var->data, dec);
  }
}

static void ptr_decoration_cb(xlt_builder *b, xlt_value *val, int, const xlt_decoration *dec, void *)
{
  if (dec->decoration == SpvDecorationNonUniform ||
      (b->enabled_capabilities.DescriptorHeapEXT && dec->decoration != SpvDecorationUniform))
    val->pointer->access |= ACCESS_NON_UNIFORM;
}

// A first pass over the decorations that collects just the flags describing the shape of an input
// or output. It ignores the member index, so a flag on one member of a struct marks the whole
// variable.
static void gather_var_kind_cb(xlt_builder *, xlt_value *, int, const xlt_decoration *dec, void *data)
{
  pyr_variable *var = static_cast<pyr_variable *>(data);
  switch (dec->decoration) {
  case SpvDecorationPerViewNV: var->data.per_view = 1; break;
  case SpvDecorationPerPrimitiveEXT: var->data.per_primitive = 1; break;
  case SpvDecorationPatch: var->data.patch = 1; break;
  default: break;
  }
}

// ---------------------------------------------------------------------------
// Variable creation

static bool is_arrayed_io(xlt_builder *b, const pyr_variable *var, bool input)
{
  const unsigned stage = b->shader->info.stage;
  if (var->data.patch || !glsl_type_is_array(var->type))
    return false;
  if (input)
    return stage == ZUNA_SHADER_TESS_CTRL || stage == ZUNA_SHADER_TESS_EVAL || stage == ZUNA_SHADER_GEOMETRY ||
           (stage == ZUNA_SHADER_FRAGMENT && var->data.per_vertex);
  return stage == ZUNA_SHADER_TESS_CTRL || (stage == ZUNA_SHADER_MESH && !var->data.per_view);
}

// Finds the type that carries the interface's Block and member decorations. The type is returned
// as it is if there is no array to remove.
static xlt_type *strip_per_vertex(xlt_builder *b, pyr_variable *var, xlt_type *t, bool input)
{
  const unsigned stage = b->shader->info.stage;
  // Outputs of these stages may be arrays of blocks, so all array levels are removed. In the other
  // cases at most one level goes, the stage's own array, and a declared array inside it stays.
  if (!input && (stage == ZUNA_SHADER_VERTEX || stage == ZUNA_SHADER_TESS_EVAL || stage == ZUNA_SHADER_GEOMETRY))
    return xlt_type_without_array(t);
  if (is_arrayed_io(b, var, input) && t->base_type == xlt_base_type_array)
    return t->array_element;
  return t;
}

static const char *env_name(uint32_t env)
{
  return env == PYR_SPIRV_VULKAN ? "Vulkan" : env == PYR_SPIRV_OPENCL ? "OpenCL" : "OpenGL";
}

// Builds the xlt_variable, its pointer and the IR variable, and turns val into that pointer. val
// must already be pushed, type is the data type and not the pointer type, and initializer may be
// null. Later steps depend on earlier ones: interface members exist before decorations are applied
// to them, and member locations, resource types and bindings are taken from the result of those
// decorations.
static void create_variable(xlt_builder *b, xlt_value *val, xlt_type *ptr_type, xlt_type *type,
                            uint32_t storage_class, xlt_value *initializer)
{
  xlt_assert(b, ptr_type->base_type == xlt_base_type_pointer);
  const uint32_t id = xlt_id_for_value(b, val);
  // Block rules and resource kinds concern the innermost element, so an array of buffers or images
  // is judged by what it holds.
  xlt_type *without_array = xlt_type_without_array(type);
  pyr_variable_mode pyr_mode;
  const uint32_t mode = xlt_storage_class_to_mode(b, storage_class, without_array, &pyr_mode);
  switch (mode) {
  case xlt_variable_mode_ubo: xlt_fail_if(b, !without_array->block, "%s", "without_array->block"); break;
  case xlt_variable_mode_ssbo:
    // A StorageBuffer variable needs a Block struct. With a variable pointers capability enabled
    // this is reduced to a warning. Storage buffers declared through another storage class are not
    // tested here.
    if (storage_class == SpvStorageClassStorageBuffer && !without_array->block) {
      if (b->enabled_capabilities.VariablePointers || b->enabled_capabilities.VariablePointersStorageBuffer)
        xlt_warn(b, "Variables in the StorageBuffer storage class must have a struct type with the Block decoration");
      else
        xlt_fail(b, "Variables in the StorageBuffer storage class must have a struct type with the Block decoration");
    }
    break;
  case xlt_variable_mode_phys_ssbo: xlt_fail(b, "Cannot create a variable with the PhysicalStorageBuffer storage class");
  case xlt_variable_mode_generic: xlt_fail(b, "Cannot create a variable with the Generic storage class");
  case xlt_variable_mode_image:
    xlt_fail_if(b, storage_class == SpvStorageClassImage, "Cannot create a variable with the Image storage class");
    xlt_fail_if(b, storage_class != SpvStorageClassUniformConstant && storage_class != SpvStorageClassTileImageEXT,
                "%s", "storage_class == SpvStorageClassUniformConstant || storage_class == SpvStorageClassTileImageEXT");
    break;
  default: break;
  }
  // Memory of the invocation, the workgroup or the pipeline's interfaces is
  // held element by element by later passes: a variable of billions of
  // elements is refused, not lowered.
  switch (mode) {
  case xlt_variable_mode_function:
  case xlt_variable_mode_private:
  case xlt_variable_mode_workgroup:
  case xlt_variable_mode_task_payload:
  case xlt_variable_mode_input:
  case xlt_variable_mode_output:
  case xlt_variable_mode_call_data:
  case xlt_variable_mode_call_data_in:
  case xlt_variable_mode_ray_payload:
  case xlt_variable_mode_ray_payload_in:
  case xlt_variable_mode_hit_attrib:
    xlt_fail_if(b, type->type && xlt_type_leaf_count(type->type, true) > XLT_MAX_VALUE_LEAVES,
                "Variable %u of type %s is too large", id, glsl_get_type_name(type->type));
    break;
  default: break;
  }

  xlt_variable *var = linear_zalloc(b->lin_ctx, xlt_variable);
  var->mode = mode;
  var->type = type;
  // Slot 0 and attachment 0 are valid, so -1 stands for a value that was not given, which the
  // zeroed allocation could not express.
  var->base_location = -1;
  var->input_attachment_index = -1;
  xlt_pointer *ptr = linear_zalloc(b->lin_ctx, xlt_pointer);
  ptr->mode = mode;
  ptr->type = ptr_type;
  ptr->var = var;
  // Starts from the access bits of the type; those found on the variable are added after the
  // decoration walk.
  ptr->access = type->access;
  val->value_type = xlt_value_type_pointer;
  val->pointer = ptr;
  if (mode == xlt_variable_mode_function)
    val->impl = b->nb.impl;

  const glsl_type *ir_type = xlt_type_get_pyr_type(b, type, mode);
  // Tested before the IR variable is created. An untyped variable without a data type arrives with
  // void and is caught here if the mode gives it no type of its own.
  xlt_fail_if(b, !ir_type || glsl_type_is_void(ir_type), "Variable %u has no data type", id);
  pyr_variable *v = pyr_variable_create_zeroed(b->shader);
  pyr_variable_set_name(b->shader, v, val->name);
  v->type = ir_type;
  v->data.mode = pyr_mode;
  var->var = v;
  // A block in workgroup memory has offsets given by the module, so the shader as a whole is
  // marked as using an explicit shared layout.
  if (mode == xlt_variable_mode_workgroup && glsl_type_is_interface(glsl_without_array(ir_type)))
    b->shader->info.explicit_shared_layout = true;
  switch (mode) {
  case xlt_variable_mode_ubo:
  case xlt_variable_mode_ssbo:
  case xlt_variable_mode_push_constant:
  case xlt_variable_mode_accel_struct:
  case xlt_variable_mode_shader_record:
    v->interface_type = ir_type;
    v->data.access = type->access;
    v->data.location = -1;
    v->data.driver_location = 0;
    break;
  case xlt_variable_mode_input:
  case xlt_variable_mode_output: {
    const bool input = mode == xlt_variable_mode_input;
    if (input)
      v->data.read_only = 1;
    // Has to run before strip_per_vertex, which needs the patch flag to decide whether the outer
    // array belongs to the stage or to the data.
    xlt_foreach_decoration(b, val, gather_var_kind_cb, v);
    // In an array of structs the patch or per-primitive decoration may sit on the struct or its
    // members and not on the variable, so the inner type is searched too. One marked member is
    // enough to mark the whole array.
    if (glsl_type_is_array(ir_type) && glsl_type_is_struct_or_ifc(glsl_without_array(ir_type)))
      xlt_foreach_decoration(b, xlt_untyped_value(b, without_array->id), gather_var_kind_cb, v);
    xlt_type *iface = strip_per_vertex(b, v, type, input);
    v->data.location = -1;
    if (iface->base_type == xlt_base_type_struct && iface->block) {
      v->interface_type = iface->type;
      v->num_members = uint16_t(iface->length);
      // Each block member gets its own data, as it may have its own built-in, location or
      // interpolation. At least one element is allocated so that an empty block still has a valid
      // pointer.
      v->members = rzalloc_array(b->shader, pyr_variable_data, iface->length ? iface->length : 1);
      for (unsigned i = 0; i < iface->length; i++) {
        // The members need their mode before the decorations below, which check it and may change
        // it. They also inherit the patch flag gathered for the variable.
        v->members[i].mode = pyr_mode;
        v->members[i].patch = v->data.patch;
        v->members[i].location = -1;
      }
    }
    xlt_value *tv = xlt_untyped_value(b, iface->id);
    xlt_fail_if(b, tv->value_type != xlt_value_type_type, "Type %u of variable %u is not a type", iface->id, id);
    // The type's decorations come first and those of the variable follow near the end, so where
    // both set the same field the variable has the last word.
    xlt_foreach_decoration(b, tv, var_decoration_cb, var);
    break;
  }
  default:
    v->data.location = -1;
    // Outgoing payloads are looked up by location, and xlt_get_call_payload_for_location skips
    // variables without this flag. The number itself comes from the Location decoration.
    if (storage_class == SpvStorageClassRayPayloadKHR || storage_class == SpvStorageClassCallableDataKHR)
      v->data.explicit_location = 1;
    if (without_array->base_type == xlt_base_type_ray_query)
      v->data.ray_query = 1;
    break;
  }

  // An undefined initializer promises no value, so it is treated as absent, whether it is known by
  // its flag or by its value type. A workgroup initializer is also skipped if the builder's option
  // asks for that.
  if (initializer && !(initializer->flags & XLT_VALUE_UNDEF_CONSTANT) &&
      initializer->value_type != xlt_value_type_undef &&
      !(mode == xlt_variable_mode_workgroup && b->wa_ignore_workgroup_initializer)) {
    const uint32_t env = b->options.environment;
    const uint32_t init_id = xlt_id_for_value(b, initializer);
    // Accepts a constant or the address of another variable. The pointer must lead directly to an
    // IR variable, because the initializer records that variable and has no place for an offset
    // into it. The constant is cloned for the shader, so it is not shared with the SPIR-V value.
    auto function_like = [&] {
      if (initializer->value_type == xlt_value_type_pointer) {
        xlt_fail_if(b, !initializer->pointer->var || !initializer->pointer->var->var,
                    "SPIR-V variable initializer %u must be constant or pointer", init_id);
        v->pointer_initializer = initializer->pointer->var->var;
      } else if (initializer->value_type == xlt_value_type_constant) {
        v->constant_initializer = pyr_constant_clone(initializer->constant, b->shader);
      } else {
        xlt_fail(b, "SPIR-V variable initializer %u must be constant or pointer", init_id);
      }
    };
    switch (storage_class) {
    // Which storage classes may have an initializer depends on the environment, so each case tests
    // the environment before it stores anything.
    case SpvStorageClassUniformConstant:
      xlt_fail_if(b, env != PYR_SPIRV_OPENCL && env != PYR_SPIRV_OTHER,
                  "Only OpenGL and OpenCL support variable initializer for UniformConstant variable %u\n", id);
      xlt_fail_if(b, initializer->value_type != xlt_value_type_constant,
                  "UniformConstant variable %u can only have a constant initializer, but have %u instead", id,
                  init_id);
      v->constant_initializer = pyr_constant_clone(initializer->constant, b->shader);
      break;
    case SpvStorageClassPrivate:
    case SpvStorageClassOutput:
      xlt_assert(b, b->options.environment != PYR_SPIRV_OPENCL);
      function_like();
      break;
    case SpvStorageClassFunction: function_like(); break;
    case SpvStorageClassWorkgroup:
      xlt_fail_if(b, env != PYR_SPIRV_VULKAN, "Only Vulkan supports variable initializer for Workgroup variable %u", id);
      // Workgroup memory can only be cleared, not filled with chosen values, so a null constant is
      // required. The flag in the shader info asks for the clearing, and the constant is recorded
      // on the variable as well.
      xlt_fail_if(b, !(initializer->flags & XLT_VALUE_NULL_CONSTANT),
                  "Workgroup variable %u can only have OpConstantNull as initializer, but have %u instead", id, init_id);
      b->shader->info.zero_initialize_shared_memory = true;
      function_like();
      break;
    case SpvStorageClassCrossWorkgroup:
      // CrossWorkgroup ends in an error in each environment; the two calls differ in the message.
      xlt_fail_if(b, env == PYR_SPIRV_OPENCL, "Initializer for CrossWorkgroup variable %u not yet supported in Zuna.", id);
      xlt_fail(b, "%s", "b->options->environment == PYR_SPIRV_OPENCL");
    default:
      xlt_fail(b,
               "In %s, any OpVariable with an Initializer operand must have %s%s%s, or Function as its Storage Class "
               "operand.  Variable %u has an Initializer but its Storage Class is %s.",
               env_name(env), env == PYR_SPIRV_VULKAN ? "Private, Output, Workgroup" : "",
               env == PYR_SPIRV_OPENCL ? "CrossWorkgroup, UniformConstant" : "",
               env == PYR_SPIRV_OTHER ? "Private, Output, UniformConstant" : "", id,
               spirv_storageclass_to_string(storage_class));
    }
  }

  // Outside the OpenCL memory model these resources are taken not to alias unless the module says
  // otherwise. This has to stand before the decoration walk, in which Aliased clears the bit
  // again.
  if ((mode == xlt_variable_mode_uniform || mode == xlt_variable_mode_ssbo || mode == xlt_variable_mode_image) &&
      b->memory_model != SpvMemoryModelOpenCL)
    v->data.access |= ACCESS_RESTRICT;

  xlt_foreach_decoration(b, val, var_decoration_cb, var);
  xlt_foreach_decoration(b, val, ptr_decoration_cb, nullptr);
  // Decorations on the variable were collected in var->access, so they reach the pointer here.
  // Loads and stores through the pointer would otherwise miss bits such as volatile or coherent.
  ptr->access |= var->access;

  switch (without_array->base_type) {
  case xlt_base_type_image:
    // Storage images get 8, or 4 if they are marked non-writeable, and sampled images get 2. The
    // test reads var->access, so it has to follow the decoration walk. Storage buffers below are
    // split in the same way into 64 and 128.
    v->data.resource_type = glsl_type_is_image(without_array->glsl_image)
                                ? ((var->access & ACCESS_NON_WRITEABLE) ? 4u : 8u)
                                : 2u;
    break;
  case xlt_base_type_sampler: v->data.resource_type = 1; break;
  case xlt_base_type_sampled_image: v->data.resource_type = 16; break;
  case xlt_base_type_accel_struct: v->data.resource_type = 256; break;
  default:
    if (mode == xlt_variable_mode_ssbo)
      v->data.resource_type = (var->access & ACCESS_NON_WRITEABLE) ? 64 : 128;
    else if (mode == xlt_variable_mode_ubo)
      v->data.resource_type = 32;
    break;
  }

  if ((mode == xlt_variable_mode_input || mode == xlt_variable_mode_output) && v->num_members) {
    // Gives a location to each block member that has none, counting on from the member before it.
    // With Location 2 on a block of a mat4, a vec4 with its own Location 9 and another vec4, the
    // matrix takes VARYING_SLOT_VAR0 + 2 to + 5, the second member stays at + 9 and the third gets
    // + 10.
    int location = var->base_location;
    for (unsigned i = 0; i < v->num_members; i++) {
      if (v->members[i].location == -1 && location >= 0) {
        v->members[i].location = location;
        v->members[i].explicit_location = 1;
      } else {
        // The member's own location restarts the count. If neither the block nor the member has
        // one, this is -1 and the member stays without a location.
        location = v->members[i].location;
      }
      if (location >= 0) {
        // A member takes as many slots as its type needs, so a mat4 moves the count on by four and
        // a vec4 by one.
        location += int(glsl_count_vec4_slots(glsl_get_struct_field(v->interface_type, i), false, true));
        // The next member's slot; a last member may end at the range's end.
        if (i + 1 < v->num_members && v->members[i + 1].location == -1)
          check_location(b, mode, location);
      }
    }
  }

  const unsigned stage = b->shader->info.stage;
  // Tessellation control outputs and evaluation inputs are the two interfaces that hold per-patch
  // and per-vertex data side by side. Both number their locations from 0, so patch data is moved
  // to its own range to keep them apart. This needs the final member locations from the loop
  // above.
  if ((stage == ZUNA_SHADER_TESS_EVAL && mode == xlt_variable_mode_input) ||
      (stage == ZUNA_SHADER_TESS_CTRL && mode == xlt_variable_mode_output)) {
    pyr_variable_data *data = v->num_members ? v->members : &v->data;
    const unsigned n = v->num_members ? v->num_members : 1;
    for (unsigned i = 0; i < n; i++) {
      // Before the move, no location may already lie in the patch range, where it would collide
      // with the slots of patch variables.
      xlt_fail_if(b, data[i].location >= VARYING_SLOT_PATCH0, "%s", "data[i].location < VARYING_SLOT_PATCH0");
      // Patch Location 1 was stored as VARYING_SLOT_VAR0 + 1 and becomes VARYING_SLOT_PATCH0 + 1.
      // Locations below VARYING_SLOT_VAR0, such as built-in slots or the unset -1, are left alone.
      if (data[i].patch && data[i].location >= VARYING_SLOT_VAR0)
        data[i].location += VARYING_SLOT_PATCH0 - VARYING_SLOT_VAR0;
    }
  }

  if (mode == xlt_variable_mode_uniform || mode == xlt_variable_mode_atomic_counter ||
      mode == xlt_variable_mode_ubo || mode == xlt_variable_mode_ssbo || mode == xlt_variable_mode_image) {
    // The descriptor data was collected in the xlt_variable during the walk and is copied now that
    // it is complete. An input_attachment_index of -1 means that the decoration was absent.
    v->data.explicit_binding = var->explicit_binding;
    v->data.binding = uint32_t(var->binding);
    v->data.descriptor_set = uint32_t(var->descriptor_set);
    v->data.input_attachment_index = var->input_attachment_index;
    v->data.offset = uint32_t(var->offset);
    if (without_array->base_type == xlt_base_type_image && glsl_type_is_image(without_array->glsl_image))
      v->data.image_format = without_array->image_format;
  }

  if (mode == xlt_variable_mode_function) {
    // Function variables are added to the locals of the function being translated, so there must
    // be one; all others belong to the shader.
    xlt_fail_if(b, !b->func || !b->nb.impl, "Function variable %u outside a function", id);
    xlt_assert(b, var->var != NULL && var->var->members == NULL);
    pyr_list_push_tail(&b->nb.impl->locals, &v->node);
  } else {
    pyr_shader_add_variable(b->shader, v);
  }
}

// Whether a module-level variable is translated at all.
// Storage classes whose variables may not hold a runtime-sized array at any
// level: Vulkan keeps them to buffer blocks and descriptor arrays.
static bool runtime_array_forbidden(uint32_t sc)
{
  switch (sc) {
  case SpvStorageClassInput:
  case SpvStorageClassOutput:
  case SpvStorageClassPrivate:
  case SpvStorageClassFunction:
  case SpvStorageClassWorkgroup:
  case SpvStorageClassPushConstant: return true;
  default: return false;
  }
}

// Searches arrays and structs to any depth, so a runtime-sized array in a nested member is found
// too. A null type counts as having none.
static bool contains_runtime_array(const glsl_type *t)
{
  if (!t)
    return false;
  if (glsl_type_is_array(t))
    return glsl_type_is_unsized_array(t) || contains_runtime_array(glsl_get_array_element(t));
  if (glsl_type_is_struct_or_ifc(t))
    for (unsigned i = 0; i < glsl_get_length(t); i++)
      if (contains_runtime_array(glsl_get_struct_field(t, i)))
        return true;
  return false;
}

// Decides whether a variable is translated for the chosen entry point. The interface list must be
// sorted in the order of cmp_uint32_t, or the binary search will miss ids.
static bool variable_in_interface(xlt_builder *b, uint32_t id, uint32_t sc)
{
  // In library mode there is no single entry point to filter by, so everything is kept.
  if (b->options.library_mode)
    return true;
  if (bsearch(&id, b->interface_ids, b->interface_id_count, sizeof(uint32_t), cmp_uint32_t))
    return true;
  // Inputs and outputs had to be listed in every SPIR-V version, so an unlisted one belongs to
  // another entry point.
  if (sc == SpvStorageClassInput || sc == SpvStorageClassOutput)
    return false;
  // 0x10400 encodes version 1.4, from which on the interface lists all global variables used. For
  // older modules an unlisted buffer or private variable may still be in use and is kept. Function
  // variables are not part of an interface and are kept too.
  return b->spirv_version < 0x10400 || sc == SpvStorageClassFunction;
}

// Handles the instructions that declare undefined values, constant samplers and variables. It
// returns true also for a variable that was skipped; the id of such a variable gets no value. Any
// other opcode is an error.
bool xlt_handle_variable_decl(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count)
{
  switch (opcode) {
  case SpvOpUndef: {
    xlt_value *v = xlt_push_value(b, w[2], xlt_value_type_undef);
    v->type = xlt_get_type(b, w[1]);
    // The flag lets create_variable recognise an undefined value that is used as an initializer
    // and ignore it.
    v->flags |= XLT_VALUE_UNDEF_CONSTANT;
    return true;
  }
  case SpvOpConstantSampler: {
    xlt_fail_if(b, count < 6, "%s has %u words, needs at least %u", spirv_op_to_string(opcode), count, 6u);
    xlt_type *sampler = xlt_get_type(b, w[1]);
    // The instruction yields a sampler and not a pointer, so a pointer type is made up here to let
    // create_variable treat it like a declared variable.
    xlt_type *ptr_type = linear_zalloc(b->lin_ctx, xlt_type);
    ptr_type->base_type = xlt_base_type_pointer;
    ptr_type->pointed = sampler;
    ptr_type->storage_class = SpvStorageClassUniform;
    unsigned bits, comps;
    xlt_address_format_shape(xlt_mode_to_address_format(b, xlt_variable_mode_function), &bits, &comps);
    // The made-up pointer type needs an IR type of the right shape, which is taken from the
    // address format of function memory: a vector of 32-bit or 64-bit integers.
    ptr_type->type = glsl_vector_type(bits == 32 ? GLSL_TYPE_UINT : GLSL_TYPE_UINT64, comps);
    xlt_value *val = xlt_push_value(b, w[2], xlt_value_type_pointer);
    create_variable(b, val, ptr_type, sampler, SpvStorageClassUniform, nullptr);
    pyr_variable *v = val->pointer->var->var;
    // Packs the literal sampler into one word: the addressing mode in bits 0 to 2, normalized
    // coordinates in bit 3, the filter in bit 4. The top bit is set for each constant sampler, so
    // even one with all operands 0 differs from an unset field. Operands 2, 1 and 1 give
    // 0x8000001a.
    v->data.sampler_state = 0x80000000u | (w[3] & 7) | (w[4] ? 8u : 0u) | ((w[5] & 1) << 4);
    return true;
  }
  case SpvOpVariable:
  case SpvOpUntypedVariableKHR: {
    xlt_type *ptr_type = xlt_get_type(b, w[1]);
    xlt_fail_if(b, ptr_type->base_type != xlt_base_type_pointer, "%s", "ptr_type->base_type == xlt_base_type_pointer");
    const uint32_t sc = w[3];
    xlt_type *type = ptr_type->pointed;
    unsigned init_word = 4;
    // An untyped pointer does not say what it points to, so the data type is an operand of its own
    // and the initializer moves from word 4 to word 5.
    if (opcode == SpvOpUntypedVariableKHR && count > 4) {
      type = xlt_get_type(b, w[4]);
      init_word = 5;
    }
    // An untyped variable may leave out its data type. The void type keeps the reads of type->type
    // below from going through a null pointer.
    if (!type) {
      type = linear_zalloc(b->lin_ctx, xlt_type);
      type->type = &glsl_type_builtin_void;
    }
    // Tested before the interface filter, so a forbidden variable is reported even if the entry
    // point does not use it.
    xlt_fail_if(b, runtime_array_forbidden(sc) && contains_runtime_array(type->type),
                "A variable of storage class %s cannot hold a runtime-sized array", spirv_storageclass_to_string(sc));
    xlt_value *init = count > init_word ? xlt_untyped_value(b, w[init_word]) : nullptr;
    if (!variable_in_interface(b, w[2], sc))
      return true;
    xlt_value *val = xlt_push_value(b, w[2], xlt_value_type_pointer);
    create_variable(b, val, ptr_type, type, sc, init);
    return true;
  }
  default: xlt_fail(b, "%s: %s (%u)\n", "Unhandled opcode", spirv_op_to_string(opcode), unsigned(opcode));
  }
}

// ---------------------------------------------------------------------------
// Call payloads

xlt_pointer *xlt_create_node_payloads(xlt_builder *b, uint32_t ptr_type_id, uint32_t id)
{
  xlt_type *ptr_type = xlt_get_type(b, ptr_type_id);
  xlt_fail_if(b,
              ptr_type->base_type != xlt_base_type_pointer ||
                  ptr_type->storage_class != SpvStorageClassNodePayloadAMDX || !ptr_type->pointed,
              "%s", "The result of OpAllocateNodePayloadsAMDX must be a NodePayloadAMDX pointer");
  xlt_value *val = xlt_push_value(b, id, xlt_value_type_pointer);
  create_variable(b, val, ptr_type, ptr_type->pointed, SpvStorageClassNodePayloadAMDX, nullptr);
  // Replaces the mode that create_variable derived from the storage class, so this has to come
  // after that call.
  val->pointer->var->var->data.mode = pyr_var_mem_node_payload;
  return val->pointer;
}

// Finds the variable that a trace or call instruction means when it names its payload by a
// location constant. The payload variable must have been created beforehand. If several share a
// location, the first in the shader's list is used, and no match is an error.
pyr_deref_instr *xlt_get_call_payload_for_location(xlt_builder *b, uint32_t location_id)
{
  const int64_t location = int64_t(xlt_constant_uint(b, location_id));
  pyr_foreach_shader_variable(var, b->shader)
  {
    // The mode is tested too, because uniforms and interface variables may carry the same location
    // number. Variables without the explicit flag are passed over, so an unset location is not
    // taken for a match.
    if ((var->data.mode & pyr_var_shader_temp) && var->data.explicit_location && var->data.location == location) {
      pyr_deref_instr *d = pyr_build_deref_var(&b->nb, var);
      return d;
    }
  }
  xlt_fail(b, "Couldn't find variable with a storage class of CallableDataKHR or RayPayloadKHR and location %d",
           int(location));
}
