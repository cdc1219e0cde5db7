// The dispatch of body instructions to their handlers.
#include "compiler/pyr/pyr_builder_intrinsics.h"
#include "spirv_test_kit.h"

namespace spirv_body_test {

namespace {

// Tests describe an instruction by its words alone, and the result of run() stands for the whole
// outcome: an empty string when it is handled, the failing check's message otherwise.
struct Dispatch : GlslTypes, BodyKit {
  // Dispatches one instruction; the first error text's message line, or "".
  std::string run(std::vector<uint32_t> w)
  {
    // A SPIR-V instruction's first word holds its word count in the high 16 bits and the opcode in
    // the low 16. Callers pass only the opcode, so {SpvOpUndef, id, 40} gets 3 << 16 added here.
    w[0] |= uint32_t(w.size()) << 16;
    // Messages pile up across calls within one test, so only those added after this point belong
    // to the current instruction.
    size_t before = c.messages.size();
    try {
      // A failing handler throws before the expectation is evaluated, so the true result is only
      // demanded of instructions that complete.
      EXPECT_TRUE(xlt_handle_body_instruction(b, SpvOp(w[0] & 0xffff), w.data(), unsigned(w.size())));
    } catch (const xlt_failure &) {
    }
    for (size_t i = before; i < c.messages.size(); i++)
      if (c.messages[i].level == XLT_DEBUG_ERROR) {
        const std::string &t = c.messages[i].text;
        // The message is the first line indented by four spaces; 5 skips the newline and the
        // indent. It ends at the next newline followed by that indent, so a newline of the
        // message's own is kept, as in the "Unhandled opcode" rows.
        size_t a = t.find("\n    ") + 5;
        return t.substr(a, t.find("\n    ", a) - a);
      }
    return "";
  }
  unsigned instructions()
  {
    unsigned n = 0;
    pyr_foreach_block(block, b->nb.impl) pyr_foreach_instr(instr, block) n++;
    return n;
  }
};

TEST_F(Dispatch, Routes)
{
  start(ZUNA_SHADER_GEOMETRY);
  // Each row is recognised by the first check that its all-zero operands fail.
  struct {
    SpvOp op;
    const char *message;
  } cases[] = {
      {SpvOpIAdd, "SPIR-V id 0 is the wrong kind of value: expected 'type' but got 'invalid'"},
      {SpvOpFDot4MixAcc32VALVE, "SPIR-V id 0 is the wrong kind of value: expected 'type' but got 'invalid'"},
      {SpvOpGroupNonUniformBallot, "SPIR-V id 0 is the wrong kind of value: expected 'type' but got 'invalid'"},
      {SpvOpLoad, "SPIR-V id 0 is the wrong kind of value: expected 'type' but got 'invalid'"},
      {SpvOpCooperativeMatrixMulAddKHR, "SPIR-V id 0 is the wrong kind of value: expected 'type' but got 'invalid'"},
      {SpvOpCreateTensorLayoutNV, "SPIR-V id 0 is the wrong kind of value: expected 'type' but got 'invalid'"},
      {SpvOpImageSampleImplicitLod, "Value 0 does not have a type"},
      {SpvOpImageRead, "Value 0 does not have a type"},
      {SpvOpBitcast, "count == 4"},
      {SpvOpSDotAccSat, "SPIR-V id 0 is the wrong kind of value: expected 'type' but got 'invalid'"},
      {SpvOpFunctionCall, "SPIR-V id 0 is the wrong kind of value: expected 'function' but got 'invalid'"},
      {SpvOpTraceRayKHR, "SpvOpTraceRayKHR has 7 words, needs at least 12"},
      {SpvOpRayQueryGetIntersectionWorldToObjectKHR,
       "SPIR-V id 0 is the wrong kind of value: expected 'constant' but got 'invalid'"},
      {SpvOpSetMeshOutputsEXT, "Invalid type for an SSA value"},
      {SpvOpTypeInt, "Unhandled opcode: SpvOpTypeInt (21)\n"},
      {SpvOpSpecConstantOp, "Unhandled opcode: SpvOpSpecConstantOp (52)\n"},
      {SpvOp(9), "Unhandled opcode: unknown (9)\n"},
      {SpvOp(0xfffe), "Unhandled opcode: unknown (65534)\n"},
  };
  // Every instruction here is 7 words long, which is why the ray trace row reports 7 and the
  // bitcast row fails its count of 4.
  for (const auto &k : cases)
    EXPECT_EQ(run({k.op, 0, 0, 0, 0, 0, 0}), k.message) << spirv_op_to_string(k.op);

  // Atomics go by their pointer operand.
  EXPECT_EQ(run({SpvOpAtomicIAdd, uint_type->id, 40, 41, 0, 0, 0}),
            "pointer->value_type == xlt_value_type_pointer");
  // Only the kind of value 41 is set. That gets past the pointer check, and the next complaint is
  // about id 0, used where a constant is needed.
  b->values[41].value_type = xlt_value_type_pointer;
  EXPECT_EQ(run({SpvOpAtomicIAdd, uint_type->id, 40, 41, 0, 0, 0}),
            "SPIR-V id 0 is the wrong kind of value: expected 'constant' but got 'invalid'");
  // A store has no result type or result id, so its pointer is word 1, not word 3 as in the add
  // above.
  b->values[42].value_type = xlt_value_type_image_pointer;
  EXPECT_EQ(run({SpvOpAtomicStore, 42, 0, 0, 0}), "image_pointer->image");
  // Image queries go by the image's IR type.
  xlt_type *img = type(glsl_uvec_type(1), xlt_base_type_image);
  img->glsl_image = glsl_texture_type(GLSL_SAMPLER_DIM_2D, false, GLSL_TYPE_FLOAT);
  uint32_t tex = result(img);
  EXPECT_EQ(run({SpvOpImageQueryLevels, uint_type->id, 43, tex}), "Invalid type for an SSA value");
  // The type is changed in place from a sampled texture to a storage image, so both queries use
  // the same operand id.
  img->glsl_image = glsl_image_type(GLSL_SAMPLER_DIM_2D, false, GLSL_TYPE_FLOAT);
  EXPECT_EQ(run({SpvOpImageQuerySize, uint_type->id, 43, tex}), "Invalid type for an SSA value");

  // Handled here and by the built handlers.
  const unsigned before = instructions();
  EXPECT_EQ(run({SpvOpLifetimeStart, 1, 0}), "");
  EXPECT_EQ(run({SpvOpSelectionMerge, 1, 0}), "");
  // This must be compared before the vertex opcodes below, which do add instructions.
  EXPECT_EQ(instructions(), before);
  EXPECT_EQ(run({SpvOpEmitVertex}), "");
  EXPECT_EQ(run({SpvOpEmitStreamVertex, constant(2)}), "");
  EXPECT_EQ(run({SpvOpEndStreamPrimitive, constant(3)}), "");
  EXPECT_EQ(run({SpvOpControlBarrier, constant(SpvScopeWorkgroup), constant(SpvScopeWorkgroup), constant(0)}), "");
  std::vector<std::pair<pyr_intrinsic_op, uint32_t>> got;
  for (pyr_intrinsic_instr *i : intrinsics())
    got.push_back({pyr_intrinsic_op(i->intrinsic), i->const_index[0]});
  // The match is exact and ordered, so an intrinsic left behind by an earlier failing run would
  // show up here. The plain vertex emit has no stream operand and counts as stream 0.
  EXPECT_EQ(got, (std::vector<std::pair<pyr_intrinsic_op, uint32_t>>{{pyr_intrinsic_emit_vertex, 0},
                                                                     {pyr_intrinsic_emit_vertex, 2},
                                                                     {pyr_intrinsic_end_primitive, 3},
                                                                     {pyr_intrinsic_barrier, SCOPE_WORKGROUP}}));
}

TEST_F(Dispatch, UndefOfAStruct)
{
  start(ZUNA_SHADER_COMPUTE);
  glsl_struct_field fields[2] = {};
  fields[0] = {glsl_vec_type(3), "a", -1, 0, -1, 0, 0, 0, 0};
  fields[1] = {glsl_uvec_type(1), "b", -1, 0, -1, 0, 0, 0, 0};
  xlt_type *st = type(glsl_struct_type(fields, 2, "S", false), xlt_base_type_struct);
  EXPECT_EQ(run({SpvOpUndef, st->id, 40}), "");
  // The id is only marked as undefined; the per-member values are read through
  // xlt_ssa_value_for_id, where member 0, a vec3, gives a 3-component undef.
  EXPECT_EQ(b->values[40].value_type, xlt_value_type_undef);
  xlt_ssa_value *v = xlt_ssa_value_for_id(b, 40);
  EXPECT_EQ(pyr_def_instr(v->elems[0]->def)->type, pyr_instr_type_undef);
  EXPECT_EQ(v->elems[0]->def->num_components, 3);
  // An id may be defined once, so repeating the same instruction fails.
  EXPECT_EQ(run({SpvOpUndef, st->id, 40}), "SPIR-V id 40 has already been written by another instruction");
}

TEST_F(Dispatch, SourceLocations)
{
  // With the last argument true, the lifetime opcodes leave nops that carry source positions; in
  // Routes they add nothing.
  start(ZUNA_SHADER_COMPUTE, {}, PYR_SPIRV_VULKAN, 0, true);
  b->current_file = "a.glsl";
  b->current_line = 7;
  b->current_col = 3;
  b->spirv_offset = 96;
  EXPECT_EQ(run({SpvOpLifetimeStart, 1, 0}), "");
  // Only the offset moves between the two runs, so the nops must differ in it while sharing one
  // file name.
  b->spirv_offset = 100;
  EXPECT_EQ(run({SpvOpLifetimeStop, 1, 0}), "");
  std::vector<pyr_intrinsic_instr *> nops = intrinsics();
  // An assert stops the test here, because both elements are indexed below.
  ASSERT_EQ(nops.size(), 2u);
  pyr_instr_debug_info *d0 = pyr_instr_get_debug_info(&nops[0]->instr), *d1 = pyr_instr_get_debug_info(&nops[1]->instr);
  ASSERT_NE(d0, nullptr);
  EXPECT_EQ(nops[0]->intrinsic, pyr_intrinsic_nop);
  EXPECT_STREQ(d0->filename, "a.glsl");
  EXPECT_EQ(d0->line, 7u);
  EXPECT_EQ(d0->column, 3u);
  EXPECT_EQ(d0->spirv_offset, 96u);
  EXPECT_EQ(d1->spirv_offset, 100u);
  EXPECT_EQ(d0->filename, d1->filename); // one copy per function
  // Comparing pointers, not text, shows that the stored name is separate from the builder's
  // string.
  EXPECT_NE(d0->filename, b->current_file);
}

} // namespace

} // namespace spirv_body_test
