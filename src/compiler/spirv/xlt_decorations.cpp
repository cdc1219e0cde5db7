// Decoration, member-name and execution-mode records, their walks, and the
// two execution-mode passes that fill the shader info.
#include "compiler/spirv/xlt_private.h"

// Pushes the record onto the head of the target's list, so a later walk meets records newest
// first. The zeroed allocation matters: a null group is how the walk recognises a record that
// carries its own decoration.
static xlt_decoration *new_record(xlt_builder *b, xlt_value *target, int32_t scope)
{
  xlt_decoration *d = linear_zalloc(b->lin_ctx, xlt_decoration);
  d->scope = scope;
  d->next = target->decorations;
  target->decorations = d;
  return d;
}

// Scopes from zero up are member indexes and negative ones are the XLT_DEC_ kinds. A member with
// bit 31 set would turn negative in the cast and pass for another kind: 0xFFFFFFFF, for one, would
// become -1.
static int32_t member_scope(xlt_builder *b, uint32_t member, const char *op)
{
  xlt_fail_if(b, member & 0x80000000u, "Member argument of %s too large", op);
  return int32_t(member);
}

// Turns one instruction into records without interpreting them; meaning and member bounds are
// checked when a walk reaches them. Here w[0] is the opcode word, w[1] the id acted on, and count
// includes w[0]. Operands are kept as pointers into w, so the module words must outlive the
// records.
bool xlt_handle_decoration(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count)
{
  switch (opcode) {
  case SpvOpDecorationGroup:
    xlt_push_value(b, w[1], xlt_value_type_decoration_group);
    return true;
  case SpvOpGroupDecorate:
  case SpvOpGroupMemberDecorate: {
    xlt_value *group = xlt_value_of_kind(b, w[1], xlt_value_type_decoration_group);
    if (opcode == SpvOpGroupDecorate) {
      // A group record holds a pointer to the group value, not copies of its decorations. The walk
      // reads the group's list when it gets there, so decorations added to the group after this
      // point still count.
      for (unsigned i = 2; i < count; i++)
        new_record(b, xlt_untyped_value(b, w[i]), XLT_DEC_DECORATION)->group = group;
    } else {
      // Targets come as pairs of struct id and member number. The i + 1 bound keeps the second
      // read inside the instruction: with a count of 6 the pairs start at words 2 and 4.
      for (unsigned i = 2; i + 1 < count; i += 2) {
        xlt_value *target = xlt_untyped_value(b, w[i]);
        new_record(b, target, member_scope(b, w[i + 1], "OpGroupMemberDecorate"))->group = group;
      }
    }
    return true;
  }
  default: break;
  }

  xlt_value *target = xlt_untyped_value(b, w[1]);
  xlt_decoration *d;
  switch (opcode) {
  case SpvOpDecorate:
  case SpvOpDecorateId:
  case SpvOpDecorateString:
    d = new_record(b, target, XLT_DEC_DECORATION);
    d->decoration = w[2];
    // Opcode word, target and decoration take three words, so an OpDecorate of four words has one
    // operand, found at w[3].
    d->num_operands = count - 3;
    d->operands = w + 3;
    return true;
  case SpvOpMemberDecorate:
  case SpvOpMemberDecorateString:
  case SpvOpMemberDecorateIdEXT:
    d = new_record(b, target, member_scope(b, w[2], "OpMemberDecorate"));
    d->decoration = w[3];
    // The member number takes one more word than in OpDecorate, so a five-word instruction has one
    // operand, at w[4].
    d->num_operands = count - 4;
    d->operands = w + 4;
    return true;
  case SpvOpExecutionMode:
  case SpvOpExecutionModeId:
    // Execution modes share the list with decorations and are told apart by scope alone. The
    // number goes into exec_mode, which is the field the mode callbacks switch on.
    d = new_record(b, target, XLT_DEC_EXECUTION_MODE);
    d->exec_mode = w[2];
    d->num_operands = count - 3;
    d->operands = w + 3;
    return true;
  case SpvOpMemberName: {
    // Member names share the scope numbers below -2 with nothing else, so a
    // member number with bit 31 set, or within 3 of it, cannot be recorded.
    int32_t member = member_scope(b, w[2], "OpMemberName");
    // The limit is the largest member for which the subtraction below still fits in 32 bits: at
    // member == INT32_MAX + XLT_DEC_STRUCT_MEMBER_NAME0 + 1 the scope comes out as exactly
    // INT32_MIN.
    xlt_fail_if(b, member > INT32_MAX + XLT_DEC_STRUCT_MEMBER_NAME0 + 1, "Member argument of OpMemberName too large");
    const char *name = xlt_string_literal(b, w + 3, count - 3, nullptr);
    // Member 0 gets XLT_DEC_STRUCT_MEMBER_NAME0, member 1 the number below it, and so on
    // downwards. A reader recovers the member as XLT_DEC_STRUCT_MEMBER_NAME0 - scope.
    d = new_record(b, target, XLT_DEC_STRUCT_MEMBER_NAME0 - member);
    d->member_name = name;
    return true;
  }
  default: xlt_fail(b, "Unhandled opcode: %s (%u)", spirv_op_to_string(opcode), unsigned(opcode));
  }
}

// Walks value's list while base stays the value the caller asked about; the two differ once the
// walk has entered a group. If struct S has a group record for member 2 and the group holds one
// plain decoration, the callback receives S, 2 and that decoration.
static void foreach_decoration_helper(xlt_builder *b, xlt_value *base, int parent_member,
                                      xlt_value *value, xlt_decoration_foreach_cb cb, void *data)
{
  for (xlt_decoration *d = value->decorations; d; d = d->next) {
    int member;
    if (d->scope == XLT_DEC_DECORATION) {
      // A plain decoration inherits the member it was reached through: -1 for the value as a
      // whole, or the index named by an OpGroupMemberDecorate further up.
      member = parent_member;
    } else if (d->scope >= 0) {
      // This can't be tested when the record is made, because SPIR-V places annotations ahead of
      // the types they refer to. The struct and its length are known by the time of the walk.
      xlt_fail_if(b, value->value_type != xlt_value_type_type || value->type->base_type != xlt_base_type_struct,
                  "OpMemberDecorate and OpGroupMemberDecorate are only allowed on OpTypeStruct");
      member = d->scope;
      xlt_fail_if(b, unsigned(member) >= value->type->length,
                  "OpMemberDecorate specifies member %d but the OpTypeStruct has only %u members",
                  member, value->type->length);
    } else {
      // Execution modes and member names sit on the same list under negative scopes, and
      // decoration callbacks must not see them.
      continue;
    }
    // A group record has no decoration of its own, its number is still zero from allocation, so
    // the group's contents are visited in its place.
    if (d->group)
      foreach_decoration_helper(b, base, member, d->group, cb, data);
    else
      cb(b, base, member, d, data);
  }
}

// The callback gets member -1 for a decoration on the whole value and an index from zero up for
// one on a struct member.
void xlt_foreach_decoration(xlt_builder *b, xlt_value *value, xlt_decoration_foreach_cb cb,
                            void *data)
{
  foreach_decoration_helper(b, value, -1, value, cb, data);
}

// Searches through groups too, and ignores the member argument, so a decoration on a single member
// of a struct is enough for true. Since it uses the normal walk, an invalid member record makes it
// fail rather than return false.
bool xlt_has_decoration(xlt_builder *b, xlt_value *value, uint32_t decoration)
{
  struct query {
    uint32_t decoration;
    bool found;
  } q = {uint32_t(decoration), false};
  xlt_foreach_decoration(
      b, value,
      [](xlt_builder *, xlt_value *, int, const xlt_decoration *d, void *data) {
        query *q = static_cast<query *>(data);
        // The walk can't be stopped early, so the result is ORed in; a plain assignment would let
        // a later record erase an earlier match.
        q->found |= d->decoration == q->decoration;
      },
      &q);
  return q.found;
}

// Looks at the value's own list and does not follow groups. Records come newest first, so when two
// modes write the same field, the one recorded earliest is applied last and its value stays.
void xlt_foreach_execution_mode(xlt_builder *b, xlt_value *value, xlt_execution_mode_foreach_cb cb,
                                void *data)
{
  for (xlt_decoration *d = value->decorations; d; d = d->next)
    if (d->scope == XLT_DEC_EXECUTION_MODE)
      cb(b, value, d, data);
}

// ---------------------------------------------------------------------------
// Execution modes

enum { PRIM_POINTS = 0, PRIM_LINES = 1, PRIM_LINE_STRIP = 3, PRIM_TRIANGLES = 4,
       // These numbers are stored unchanged in the shader info, and input_primitive keeps some of
       // them in a uint8_t table, so a new value used there must fit in a byte.
       PRIM_TRIANGLE_STRIP = 5, PRIM_LINES_ADJACENCY = 10, PRIM_TRIANGLES_ADJACENCY = 12 };

#define STAGE_CHECK(b, cond) xlt_assert(b, cond)
// The IS_ macros take no argument and read a variable named b from the function that uses them.
#define IS_GEOMETRY (b->shader->info.stage == ZUNA_SHADER_GEOMETRY)
#define IS_FRAGMENT (b->shader->info.stage == ZUNA_SHADER_FRAGMENT)
#define IS_KERNEL (b->shader->info.stage == ZUNA_SHADER_KERNEL)
#define IS_COMPUTE (b->shader->info.stage == ZUNA_SHADER_COMPUTE)
#define IS_MESH (b->shader->info.stage == ZUNA_SHADER_MESH)
#define IS_TESS (b->shader->info.stage == ZUNA_SHADER_TESS_CTRL || b->shader->info.stage == ZUNA_SHADER_TESS_EVAL)

static void check_workgroup_stage(xlt_builder *b)
{
  xlt_fail_if(b, !zuna_shader_stage_is_compute_like(b->shader->info.stage), "%s",
              "zuna_shader_stage_uses_workgroup(b->shader->info.stage)");
}

// Returns the raw word, which is a literal for some modes and an id for others; id_operand
// resolves the latter. The check is needed because num_operands comes from the instruction's
// length, not from what the mode requires.
static uint32_t operand(xlt_builder *b, const xlt_decoration *mode, unsigned i)
{
  xlt_fail_if(b, i >= mode->num_operands, "%s has %u operands, needs at least %u",
              spirv_executionmode_to_string(mode->exec_mode), mode->num_operands, i + 1);
  return mode->operands[i];
}

// Each setting has three neighbouring bits, one per width: the setting picks the 16-bit position
// and the width shifts it by 0, 1 or 2. Flush to zero for 32 bits is 0x8 << 1 = 0x10; RTE for 64
// bits is 0x40 << 2 = 0x100.
static void float_controls(xlt_builder *b, const xlt_decoration *mode)
{
  unsigned shift;
  switch (operand(b, mode, 0)) {
  case 16: shift = 0; break;
  case 32: shift = 1; break;
  case 64: shift = 2; break;
  default: xlt_fail(b, "Floating point type not supported");
  }
  uint32_t bit;
  switch (mode->exec_mode) {
  case SpvExecutionModeDenormPreserve: bit = 0x1; break;
  case SpvExecutionModeDenormFlushToZero: bit = 0x8; break;
  case SpvExecutionModeRoundingModeRTE: bit = 0x40; break;
  default: bit = 0x200; break; // RoundingModeRTZ
  }
  // Bound by reference so that modes add up over several calls. The conflict test then sees what
  // earlier modes set, and a clash is found whichever of the two comes first.
  uint32_t &fc = b->shader->info.float_controls_execution_mode;
  fc |= bit << shift;
  // Each pair joins the two opposing bits of one width: 0x9 is 0x1 | 0x8 for 16 bits, 0x12 is 0x2
  // | 0x10 for 32. Preserving at 16 bits while flushing at 32 gives 0x11, which contains no pair
  // and is accepted.
  static const struct {
    uint32_t pair;
    bool rounding;
  } conflicts[] = {{0x9, false}, {0x240, true}, {0x12, false},
                   {0x480, true}, {0x24, false}, {0x900, true}};
  for (const auto &c : conflicts)
    if ((fc & c.pair) == c.pair)
      xlt_fail(b, c.rounding ? "Cannot set rounding mode to RTNE and RTZ for the same bit size."
                             : "Cannot flush to zero and preserve denorms for the same bit size.");
}

static void input_primitive(xlt_builder *b, const xlt_decoration *mode)
{
  pyr_shader_info &info = b->shader->info;
  const uint32_t m = mode->exec_mode;
  // Triangles is valid for tessellation and geometry alike, so the stage has to be settled before
  // the mode number means anything.
  if (IS_TESS) {
    switch (m) {
    case SpvExecutionModeTriangles: info.tess.primitive_mode = 1; return;
    case SpvExecutionModeQuads: info.tess.primitive_mode = 2; return;
    case SpvExecutionModeIsolines: info.tess.primitive_mode = 3; return;
    default:
      xlt_fail(b, "Invalid tess primitive type: %s (%u)", spirv_executionmode_to_string(m), m);
    }
  }
  STAGE_CHECK(b, b->shader->info.stage == ZUNA_SHADER_GEOMETRY);
  // Both tables are indexed by the distance from InputPoints and follow SPIR-V's numbering:
  // points, lines, lines with adjacency, triangles, triangles with adjacency. Triangles is index
  // 3, which gives 3 vertices and PRIM_TRIANGLES.
  static const uint8_t vertices[] = {1, 2, 4, 3, 6};
  static const uint8_t prims[] = {PRIM_POINTS, PRIM_LINES, PRIM_LINES_ADJACENCY, PRIM_TRIANGLES,
                                  PRIM_TRIANGLES_ADJACENCY};
  // Quads and Isolines also reach this function and are numbered just above the range, so without
  // this test they would index past the end of both tables.
  if (m < SpvExecutionModeInputPoints || m > SpvExecutionModeInputTrianglesAdjacency)
    xlt_fail(b, "Invalid GS input mode: %s (%u)", spirv_executionmode_to_string(m), m);
  info.gs.vertices_in = vertices[m - SpvExecutionModeInputPoints];
  info.gs.input_primitive = prims[m - SpvExecutionModeInputPoints];
}

// Callback of the first pass, for modes that can be applied without looking up a constant. Modes
// whose operands are ids are listed as empty cases, which leaves the default branch to reject
// modes that neither pass knows.
static void literal_mode(xlt_builder *b, xlt_value *, const xlt_decoration *mode, void *)
{
  pyr_shader_info &info = b->shader->info;
  const uint32_t m = mode->exec_mode;
  switch (m) {
  case SpvExecutionModeInvocations:
    STAGE_CHECK(b, b->shader->info.stage == ZUNA_SHADER_GEOMETRY);
    // An invocation count of zero is stored as 1.
    info.gs.invocations = uint8_t(operand(b, mode, 0) ? operand(b, mode, 0) : 1);
    break;
  case SpvExecutionModeSpacingEqual:
  case SpvExecutionModeSpacingFractionalEven:
  case SpvExecutionModeSpacingFractionalOdd:
    STAGE_CHECK(b, b->shader->info.stage == ZUNA_SHADER_TESS_CTRL || b->shader->info.stage == ZUNA_SHADER_TESS_EVAL);
    // The stored numbers do not follow the order of the case labels: equal is 1, fractional odd is
    // 2, fractional even is 3.
    info.tess.spacing = m == SpvExecutionModeSpacingEqual ? 1 : m == SpvExecutionModeSpacingFractionalEven ? 3 : 2;
    break;
  case SpvExecutionModeVertexOrderCw:
  case SpvExecutionModeVertexOrderCcw:
    STAGE_CHECK(b, b->shader->info.stage == ZUNA_SHADER_TESS_CTRL || b->shader->info.stage == ZUNA_SHADER_TESS_EVAL);
    info.tess.ccw = m == SpvExecutionModeVertexOrderCcw;
    break;
  case SpvExecutionModePixelCenterInteger:
    STAGE_CHECK(b, b->shader->info.stage == ZUNA_SHADER_FRAGMENT);
    info.fs.pixel_center_integer = true;
    break;
  case SpvExecutionModeOriginUpperLeft:
  case SpvExecutionModeOriginLowerLeft:
    STAGE_CHECK(b, b->shader->info.stage == ZUNA_SHADER_FRAGMENT);
    info.fs.origin_upper_left = m == SpvExecutionModeOriginUpperLeft;
    break;
  case SpvExecutionModeEarlyFragmentTests:
    STAGE_CHECK(b, b->shader->info.stage == ZUNA_SHADER_FRAGMENT);
    info.fs.early_fragment_tests = true;
    break;
  case SpvExecutionModePointMode:
    STAGE_CHECK(b, b->shader->info.stage == ZUNA_SHADER_TESS_CTRL || b->shader->info.stage == ZUNA_SHADER_TESS_EVAL);
    info.tess.point_mode = true;
    break;
  case SpvExecutionModeXfb: info.has_transform_feedback_varyings = true; break;
  case SpvExecutionModeDepthReplacing:
    STAGE_CHECK(b, b->shader->info.stage == ZUNA_SHADER_FRAGMENT);
    // DepthReplacing gives way to the more specific depth modes. The test keeps it from
    // overwriting a 2, 3 or 4 already stored, while those modes overwrite its 1, so the order of
    // the records doesn't matter.
    if (info.fs.depth_layout == 0)
      info.fs.depth_layout = 1;
    break;
  case SpvExecutionModeDepthGreater:
  case SpvExecutionModeDepthLess:
  case SpvExecutionModeDepthUnchanged:
    STAGE_CHECK(b, b->shader->info.stage == ZUNA_SHADER_FRAGMENT);
    info.fs.depth_layout = m == SpvExecutionModeDepthGreater ? 2 : m == SpvExecutionModeDepthLess ? 3 : 4;
    break;
  case SpvExecutionModeLocalSize:
    xlt_fail_if(b, !zuna_shader_stage_is_compute_like(info.stage),
                "Execution mode LocalSize not supported in stage %s",
                _zuna_shader_stage_to_string(info.stage));
    // A literal size means the workgroup size is fixed, so the variable flag is dropped along with
    // the three stores. An instruction with fewer than three operands fails inside operand().
    info.workgroup_size_variable = false;
    for (unsigned i = 0; i < 3; i++)
      info.workgroup_size[i] = uint16_t(operand(b, mode, i));
    break;
  case SpvExecutionModeLocalSizeHint:
    STAGE_CHECK(b, b->shader->info.stage == ZUNA_SHADER_KERNEL);
    for (unsigned i = 0; i < 3; i++)
      info.workgroup_size_hint[i] = uint16_t(operand(b, mode, i));
    break;
  case SpvExecutionModeInputPoints:
  case SpvExecutionModeInputLines:
  case SpvExecutionModeInputLinesAdjacency:
  case SpvExecutionModeTriangles:
  case SpvExecutionModeInputTrianglesAdjacency:
  case SpvExecutionModeQuads:
  case SpvExecutionModeIsolines: input_primitive(b, mode); break;
  case SpvExecutionModeOutputVertices:
    // The same mode feeds a different field in tessellation, geometry and mesh stages, and the
    // fields differ in width: 8 bits for tessellation, 16 for the other two.
    if (IS_TESS)
      info.tess.tcs_vertices_out = uint8_t(operand(b, mode, 0));
    else if (IS_GEOMETRY)
      info.gs.vertices_out = uint16_t(operand(b, mode, 0));
    else if (IS_MESH)
      info.mesh.max_vertices_out = uint16_t(operand(b, mode, 0));
    else
      xlt_fail(b, "Execution mode OutputVertices not supported in stage %s",
               _zuna_shader_stage_to_string(info.stage));
    break;
  case SpvExecutionModeOutputPoints:
    if (IS_MESH)
      info.mesh.primitive_type = PRIM_POINTS;
    else if (IS_GEOMETRY)
      info.gs.output_primitive = PRIM_POINTS;
    else
      xlt_fail(b, "Execution mode OutputPoints not supported in stage %s",
               _zuna_shader_stage_to_string(info.stage));
    break;
  case SpvExecutionModeOutputLineStrip:
  case SpvExecutionModeOutputTriangleStrip:
    STAGE_CHECK(b, b->shader->info.stage == ZUNA_SHADER_GEOMETRY);
    info.gs.output_primitive = m == SpvExecutionModeOutputLineStrip ? PRIM_LINE_STRIP : PRIM_TRIANGLE_STRIP;
    break;
  case SpvExecutionModeVecTypeHint:
  case SpvExecutionModeSubgroupUniformControlFlowKHR: break;
  case SpvExecutionModeContractionOff:
    // Outside kernels this mode draws a warning and is dropped; translation goes on.
    if (!IS_KERNEL) {
      xlt_warn(b, "ExectionMode only allowed for CL-style kernels: %s", spirv_executionmode_to_string(m));
      break;
    }
    // 0x38 is 0x8 | 0x10 | 0x20, the bits FPFastMathDefault sets when permissions 0x10000, 0x20000
    // and 0x40000 are absent. The mode names no width, so it applies to the word of every float
    // type.
    for (uint32_t &word : b->fp_math_defaults)
      word |= 0x38;
    break;
  case SpvExecutionModeSubgroupSize:
    STAGE_CHECK(b, b->shader->info.stage == ZUNA_SHADER_KERNEL);
    // Zero stands for not yet set, so a second SubgroupSize on the entry point trips this
    // assertion unless the first one stored zero.
    xlt_assert(b, !b->shader->info.api_subgroup_size);
    // Setting minimum and maximum to the same number as the API size leaves no other subgroup size
    // to choose.
    info.api_subgroup_size = info.max_subgroup_size = info.min_subgroup_size =
        uint8_t(operand(b, mode, 0));
    break;
  case SpvExecutionModeSubgroupsPerWorkgroup:
    STAGE_CHECK(b, b->shader->info.stage == ZUNA_SHADER_KERNEL);
    info.subgroups_per_workgroup = uint8_t(operand(b, mode, 0));
    break;
  case SpvExecutionModeNonCoherentColorAttachmentReadEXT:
    STAGE_CHECK(b, b->shader->info.stage == ZUNA_SHADER_FRAGMENT);
    // The three attachment-read flags are kept on the builder and not in the shader info, so they
    // describe this translation and have to be read from b.
    b->noncoherent_color_read = true;
    break;
  case SpvExecutionModeNonCoherentDepthAttachmentReadEXT:
    STAGE_CHECK(b, b->shader->info.stage == ZUNA_SHADER_FRAGMENT);
    b->noncoherent_depth_read = true;
    break;
  case SpvExecutionModeNonCoherentStencilAttachmentReadEXT:
    STAGE_CHECK(b, b->shader->info.stage == ZUNA_SHADER_FRAGMENT);
    b->noncoherent_stencil_read = true;
    break;
  case SpvExecutionModeStencilRefReplacingEXT:
    STAGE_CHECK(b, b->shader->info.stage == ZUNA_SHADER_FRAGMENT);
    break;
  case SpvExecutionModePostDepthCoverage:
    STAGE_CHECK(b, b->shader->info.stage == ZUNA_SHADER_FRAGMENT);
    info.fs.post_depth_coverage = true;
    break;
  case SpvExecutionModeDenormPreserve:
  case SpvExecutionModeDenormFlushToZero:
  case SpvExecutionModeRoundingModeRTE:
  case SpvExecutionModeRoundingModeRTZ: float_controls(b, mode); break;
  case SpvExecutionModeSignedZeroInfNanPreserve: {
    uint32_t width = operand(b, mode, 0);
    // 0x7 is 0x4 | 0x2 | 0x1, the bits FPFastMathDefault sets when permissions 0x1, 0x2 and 0x4
    // are absent. A width of 32 reaches its word through the last branch.
    b->fp_math_defaults[width == 16 ? XLT_FP_FLOAT16 : width == 64 ? XLT_FP_DOUBLE : XLT_FP_FLOAT] |= 0x7;
    break;
  }
  case SpvExecutionModeEarlyAndLateFragmentTestsAMD:
    STAGE_CHECK(b, b->shader->info.stage == ZUNA_SHADER_FRAGMENT);
    info.fs.early_and_late_fragment_tests = true;
    break;
  case SpvExecutionModeCoalescingAMDX:
    STAGE_CHECK(b, b->shader->info.stage == ZUNA_SHADER_COMPUTE);
    for (uint32_t &c : info.static_workgroup_count)
      c = 1;
    break;
  case SpvExecutionModeStencilRefUnchangedFrontAMD:
  case SpvExecutionModeStencilRefGreaterFrontAMD:
  case SpvExecutionModeStencilRefLessFrontAMD:
    STAGE_CHECK(b, b->shader->info.stage == ZUNA_SHADER_FRAGMENT);
    // Front and back layouts use the same numbers as depth_layout: 2 for greater, 3 for less, 4
    // for unchanged.
    info.fs.stencil_front_layout = m == SpvExecutionModeStencilRefUnchangedFrontAMD ? 4
                                   : m == SpvExecutionModeStencilRefGreaterFrontAMD ? 2 : 3;
    break;
  case SpvExecutionModeStencilRefUnchangedBackAMD:
  case SpvExecutionModeStencilRefGreaterBackAMD:
  case SpvExecutionModeStencilRefLessBackAMD:
    STAGE_CHECK(b, b->shader->info.stage == ZUNA_SHADER_FRAGMENT);
    info.fs.stencil_back_layout = m == SpvExecutionModeStencilRefUnchangedBackAMD ? 4
                                  : m == SpvExecutionModeStencilRefGreaterBackAMD ? 2 : 3;
    break;
  case SpvExecutionModeQuadDerivativesKHR:
    STAGE_CHECK(b, b->shader->info.stage == ZUNA_SHADER_FRAGMENT);
    info.fs.quad_derivatives = true;
    break;
  case SpvExecutionModeRequireFullQuadsKHR:
    STAGE_CHECK(b, b->shader->info.stage == ZUNA_SHADER_FRAGMENT);
    info.fs.require_full_quads = true;
    break;
  case SpvExecutionModeOutputLinesEXT:
  case SpvExecutionModeOutputTrianglesEXT:
    STAGE_CHECK(b, b->shader->info.stage == ZUNA_SHADER_MESH);
    info.mesh.primitive_type = m == SpvExecutionModeOutputLinesEXT ? PRIM_LINES : PRIM_TRIANGLES;
    break;
  case SpvExecutionModeOutputPrimitivesEXT:
    STAGE_CHECK(b, b->shader->info.stage == ZUNA_SHADER_MESH);
    info.mesh.max_primitives_out = uint16_t(operand(b, mode, 0));
    break;
  case SpvExecutionModeDerivativeGroupQuadsKHR:
  case SpvExecutionModeDerivativeGroupLinearKHR:
    check_workgroup_stage(b);
    info.derivative_group = m == SpvExecutionModeDerivativeGroupQuadsKHR ? 1 : 2;
    break;
  case SpvExecutionModePixelInterlockOrderedEXT:
    STAGE_CHECK(b, b->shader->info.stage == ZUNA_SHADER_FRAGMENT);
    info.fs.pixel_interlock_ordered = true;
    break;
  case SpvExecutionModePixelInterlockUnorderedEXT:
    STAGE_CHECK(b, b->shader->info.stage == ZUNA_SHADER_FRAGMENT);
    info.fs.pixel_interlock_unordered = true;
    break;
  case SpvExecutionModeSampleInterlockOrderedEXT:
    STAGE_CHECK(b, b->shader->info.stage == ZUNA_SHADER_FRAGMENT);
    info.fs.sample_interlock_ordered = true;
    break;
  case SpvExecutionModeSampleInterlockUnorderedEXT:
    STAGE_CHECK(b, b->shader->info.stage == ZUNA_SHADER_FRAGMENT);
    info.fs.sample_interlock_unordered = true;
    break;
  case SpvExecutionModeMaximallyReconvergesKHR: info.maximally_reconverges = true; break;
  // These need constants or types looked up by id and are applied by id_mode. Without the empty
  // cases they would end in the failure below.
  case SpvExecutionModeSubgroupsPerWorkgroupId:
  case SpvExecutionModeLocalSizeId:
  case SpvExecutionModeLocalSizeHintId:
  case SpvExecutionModeMaxNodeRecursionAMDX:
  case SpvExecutionModeStaticNumWorkgroupsAMDX:
  case SpvExecutionModeShaderIndexAMDX:
  case SpvExecutionModeMaxNumWorkgroupsAMDX:
  case SpvExecutionModeFPFastMathDefault: break;
  default:
    xlt_fail(b, "Unhandled execution mode: %s (%u)", spirv_executionmode_to_string(m), m);
  }
}

// The entry point must have been selected and its modes recorded beforehand, since the walk reads
// its list directly. The shader info must already hold the stage, which nearly all the mode checks
// consult.
void xlt_handle_execution_modes(xlt_builder *b)
{
  xlt_foreach_execution_mode(b, b->entry_point, literal_mode, nullptr);
}

// The operand is the id of a constant, so this works once that constant has been translated; that
// is the reason for a second pass.
static uint32_t id_operand(xlt_builder *b, const xlt_decoration *mode, unsigned i)
{
  return uint32_t(xlt_constant_uint(b, operand(b, mode, i)));
}

// Callback of the second pass over the same records. Modes that literal_mode has dealt with fall
// to the empty default, so nothing is applied twice.
static void id_mode(xlt_builder *b, xlt_value *, const xlt_decoration *mode, void *)
{
  pyr_shader_info &info = b->shader->info;
  switch (mode->exec_mode) {
  case SpvExecutionModeSubgroupsPerWorkgroupId:
    STAGE_CHECK(b, b->shader->info.stage == ZUNA_SHADER_KERNEL);
    info.subgroups_per_workgroup = uint8_t(id_operand(b, mode, 0));
    break;
  case SpvExecutionModeLocalSizeId:
    xlt_fail_if(b, !zuna_shader_stage_is_compute_like(info.stage),
                "Execution mode LocalSizeId not supported in stage %s",
                _zuna_shader_stage_to_string(info.stage));
    info.workgroup_size_variable = false;
    for (unsigned i = 0; i < 3; i++)
      info.workgroup_size[i] = uint16_t(id_operand(b, mode, i));
    break;
  case SpvExecutionModeLocalSizeHintId:
    STAGE_CHECK(b, b->shader->info.stage == ZUNA_SHADER_KERNEL);
    for (unsigned i = 0; i < 3; i++)
      info.workgroup_size_hint[i] = uint16_t(id_operand(b, mode, i));
    break;
  // The stage is checked, but the operand is not read or stored.
  case SpvExecutionModeMaxNodeRecursionAMDX:
  case SpvExecutionModeMaxNumWorkgroupsAMDX:
    STAGE_CHECK(b, b->shader->info.stage == ZUNA_SHADER_COMPUTE);
    break;
  case SpvExecutionModeStaticNumWorkgroupsAMDX:
    STAGE_CHECK(b, b->shader->info.stage == ZUNA_SHADER_COMPUTE);
    // Counts keep their full 32 bits here, unlike the workgroup sizes, which are narrowed to 16.
    for (unsigned i = 0; i < 3; i++)
      info.static_workgroup_count[i] = id_operand(b, mode, i);
    break;
  case SpvExecutionModeShaderIndexAMDX:
    STAGE_CHECK(b, b->shader->info.stage == ZUNA_SHADER_COMPUTE);
    info.shader_index = id_operand(b, mode, 0);
    break;
  case SpvExecutionModeFPFastMathDefault: {
    // The first operand names a type and is looked up as one; the second is the id of a constant
    // holding the flags.
    xlt_type *type = xlt_get_type(b, operand(b, mode, 0));
    uint32_t flags = id_operand(b, mode, 1);
    int word = -1;
    // A type with no glsl type, a vector, or a scalar that isn't a listed float leaves word at -1
    // and fails below, before it can be used as an index.
    if (type->type && glsl_type_is_scalar(type->type)) {
      switch (type->type->base_type) {
      case GLSL_TYPE_FLOAT: word = XLT_FP_FLOAT; break;
      case GLSL_TYPE_FLOAT16: word = XLT_FP_FLOAT16; break;
      case GLSL_TYPE_BFLOAT16: word = XLT_FP_BFLOAT16; break;
      case GLSL_TYPE_FLOAT_E4M3FN: word = XLT_FP_E4M3FN; break;
      case GLSL_TYPE_FLOAT_E5M2: word = XLT_FP_E5M2; break;
      case GLSL_TYPE_DOUBLE: word = XLT_FP_DOUBLE; break;
      default: break;
      }
    }
    xlt_fail_if(b, word < 0, "Unkown float type for FPFastMathDefault");
    // The mode lists what is permitted, while the stored bits say what is forbidden, so a bit is
    // set when its permission is missing. Flags of 0x10000 set 0x10, 0x20, 0x4, 0x2 and 0x1,
    // together 0x37; flags of 0x70007 set nothing. Bits are just added, so a restriction made
    // elsewhere, such as the kernel default of 0x7, survives a mode that permits everything.
    static const struct {
      uint32_t permission, bit;
    } gains[] = {{0x10000, 0x8}, {0x20000, 0x10}, {0x40000, 0x20}, {0x1, 0x4}, {0x2, 0x2}, {0x4, 0x1}};
    for (const auto &g : gains)
      if (!(flags & g.permission))
        b->fp_math_defaults[word] |= g.bit;
    break;
  }
  default: break;
  }
}

// Call this once constants and types have been translated, as the operands are looked up through
// their ids.
void xlt_handle_execution_modes_with_ids(xlt_builder *b)
{
  xlt_foreach_execution_mode(b, b->entry_point, id_mode, nullptr);
}

// Writes the same fields as LocalSize and LocalSizeId. SPIR-V gives the WorkgroupSize constant
// precedence over those modes, so this has to run after both passes.
void xlt_apply_workgroup_size_builtin(xlt_builder *b)
{
  xlt_value *v = b->workgroup_size_builtin;
  // Without the builtin, the size set by the execution modes stands.
  if (!v)
    return;
  xlt_fail_if(b, !zuna_shader_stage_is_compute_like(b->entry_point_stage), "%s",
              "zuna_shader_stage_uses_workgroup(stage)");
  // The loop below reads three components as u32, which holds for a three-component uint vector
  // and no other type.
  xlt_assert(b, b->workgroup_size_builtin->type->type == glsl_vector_type(GLSL_TYPE_UINT, 3));
  pyr_shader_info &info = b->shader->info;
  info.workgroup_size_variable = false;
  for (unsigned i = 0; i < 3; i++)
    info.workgroup_size[i] = uint16_t(v->constant->values[i].u32);
}
