// Type instructions from spirv-as modules: the section handler's failures
// and the records it builds.
#include "spirv_test_kit.h"

namespace spirv_types_test {

namespace {

// One instance serves one module: nothing here clears the captured diagnostics, so a second run on
// the same object could still report the first module's error. The constructor takes a reference
// on the process-wide GLSL type table, which must exist before type instructions build or look up
// IR types.
struct Types {
  Types() { glsl_type_singleton_init_or_ref(); }
  Capture c;
  Head h;
  // Runs the head and the types section of a compute module; the first
  // error's message line, or "".
  std::string run(const std::string &types, const std::string &decorations = "",
                  const std::string &caps = "OpCapability Shader\n")
  {
    // SPIR-V fixes the order of module sections: capabilities, memory model, entry points,
    // execution modes, debug names, annotations, then types. The decorations argument therefore
    // goes before types, and when it also carries OpName lines they must come first within it.
    std::string text = caps + "OpMemoryModel Logical GLSL450\nOpEntryPoint GLCompute %main \"main\"\n"
                              "OpExecutionMode %main LocalSize 1 1 1\n" +
                       decorations + types;
    words = assemble(text);
    // The preamble and decorations are handled here, before the try block. A failure at this stage
    // is flagged with the full log, so it can't pass for the type error a test expects.
    run_head(h, words, ZUNA_SHADER_COMPUTE, driver_options(&c));
    EXPECT_FALSE(h.failed) << c.all();
    try {
      // The walk starts where the head stopped and may run to the last word, since these modules
      // define no function bodies. A failure arrives as an exception and is swallowed, because the
      // result is read from the captured diagnostics instead.
      xlt_foreach_instruction(h.b, h.types, h.b->words + h.b->word_count, xlt_handle_variable_or_type_instruction);
    } catch (const xlt_failure &) {
    }
    const Diagnostic *d = c.find(XLT_DEBUG_ERROR, "");
    if (!d)
      return "";
    // The message sits on the first line indented by four spaces. The separator is five characters
    // long (newline plus four spaces), hence the 5. The text is cut at the next such separator, so
    // a message that itself ends in a newline keeps it, as the OpTypeQueue row expects. Without a
    // second separator, the rest of the text is returned.
    size_t a = d->text.find("\n    ") + 5;
    return d->text.substr(a, d->text.find("\n    ", a) - a);
  }
  // The type record of a named id.
  xlt_type *named(const char *name)
  {
    // Id 0 is never valid in SPIR-V and the bound is exclusive. Names exist only for ids given an
    // OpName, so a test must name each type it wants to look up. With a repeated name the lowest
    // id wins.
    for (uint32_t i = 1; i < h.b->value_id_bound; i++)
      if (h.b->values[i].name && !strcmp(h.b->values[i].name, name))
        return h.b->values[i].type;
    return nullptr;
  }
  std::vector<uint32_t> words;
};

TEST(SpirvTypes, Failures)
{
  const char *const head = "%void = OpTypeVoid\n%uint = OpTypeInt 32 0\n%float = OpTypeFloat 32\n"
                           "%u4 = OpConstant %uint 4\n%u0 = OpConstant %uint 0\n";
  // An empty message means the module must be accepted without an error, as with Location on an
  // array or Offset on a whole struct. Row ids must not repeat those declared in the shared prefix
  // above.
  struct {
    const char *types, *decorations, *message;
  } cases[] = {
      {"%i24 = OpTypeInt 24 0\n", "", "Invalid int bit size: 24"},
      {"%f8 = OpTypeFloat 8\n", "", "Invalid float bit size: 8"},
      {"%v5 = OpTypeVector %float 5\n", "", "Invalid component count for OpTypeVector"},
      {"%vv = OpTypeVector %void 2\n", "", "Base type for OpTypeVector must be a scalar"},
      {"%m = OpTypeMatrix %float 2\n", "", "Base type for OpTypeMatrix must be a vector"},
      {"%img = OpTypeImage %float 3D 0 0 1 1 Unknown\n", "", "Unsupported multisampled image type"},
      {"%img = OpTypeImage %float 2D 0 0 0 0 Unknown\n", "", "We need to know if the image will be sampled"},
      {"%img = OpTypeImage %void 2D 0 0 0 1 Unknown\n", "", "Sampled type of OpTypeImage must be a scalar"},
      {"%img = OpTypeImage %float SubpassData 0 0 0 2 Unknown\n%si = OpTypeSampledImage %img\n", "",
       "Image Type operand of OpTypeSampledImage must not have a Dim of SubpassData."},
      {"%a = OpTypeArray %float %u4\n", "OpDecorate %a ArrayStride 0\n", "ArrayStride must be non-zero"},
      {"%S = OpTypeStruct %float\n%T = OpTypeStruct %S\n",
       "OpDecorate %S Block\nOpDecorate %T Block\nOpMemberDecorate %S 0 Offset 0\nOpMemberDecorate %T 0 Offset 0\n",
       "Block and BufferBlock decorations cannot decorate a structure type that is nested at any level inside another "
       "structure type decorated with Block or BufferBlock."},
      {"OpTypeForwardPointer %p Uniform\n", "",
       "OpTypeForwardPointer is only allowed in Vulkan with the PhysicalStorageBuffer storage class"},
      {"%S = OpTypeStruct %float\n%m = OpTypeMatrix %float 2\n", "OpMemberDecorate %S 0 MatrixStride 16\n",
       "glsl_type_is_matrix(type->type)"},
      {"%S = OpTypeStruct %float\n", "OpMemberDecorate %S 0 MatrixStride 0\n", "MatrixStride must be non-zero"},
      {"%a = OpTypeArray %float %u4\n", "OpDecorate %a Location 2\n", ""},
      {"%S = OpTypeStruct %float\n", "OpDecorate %S Offset 4\n", ""},
      {"%name = OpString \"x\"\n", "", "Invalid opcode in the types and variables section: SpvOpString"},
      {"%q = OpTypeQueue\n", "", "Unhandled opcode: SpvOpTypeQueue (37)\n"},
      // Runtime-sized arrays only in buffer blocks and descriptor arrays.
      {"%rt = OpTypeRuntimeArray %uint\n%p = OpTypePointer Input %rt\n%v = OpVariable %p Input\n", "",
       "A variable of storage class SpvStorageClassInput cannot hold a runtime-sized array"},
      {"%rt = OpTypeRuntimeArray %uint\n%S = OpTypeStruct %float %rt\n%p = OpTypePointer Private %S\n"
       "%v = OpVariable %p Private\n",
       "", "A variable of storage class SpvStorageClassPrivate cannot hold a runtime-sized array"},
      {"%rt = OpTypeRuntimeArray %uint\n%p = OpTypePointer Workgroup %rt\n%v = OpVariable %p Workgroup\n", "",
       "A variable of storage class SpvStorageClassWorkgroup cannot hold a runtime-sized array"},
      {"%rt = OpTypeRuntimeArray %uint\n%S = OpTypeStruct %rt\n%p = OpTypePointer StorageBuffer %S\n"
       "%v = OpVariable %p StorageBuffer\n",
       "OpDecorate %rt ArrayStride 4\nOpDecorate %S Block\nOpMemberDecorate %S 0 Offset 0\n"
       "OpDecorate %v DescriptorSet 0\nOpDecorate %v Binding 0\n",
       ""},
  };
  for (const auto &k : cases) {
    Types t;
    EXPECT_EQ(t.run(std::string(head) + k.types, k.decorations), k.message) << k.types << t.c.all();
  }
  // Kept out of the table because only part of this message is matched, while the table compares
  // whole messages.
  Types fn;
  EXPECT_NE(fn.run(std::string(head) + "%fn = OpTypeFunction %void\n%a = OpTypeArray %fn %u4\n"), "");
  EXPECT_NE(fn.c.find(2, "cannot be an element or member of a type"), nullptr) << fn.c.all();
  // The decoration is accepted but still reported: run finds no error, yet a diagnostic exists at
  // level 1, below the error level.
  Types warn;
  EXPECT_EQ(warn.run(std::string(head) + "%a = OpTypeArray %float %u4\n", "OpDecorate %a Location 2\n"), "");
  EXPECT_NE(warn.c.find(1, "Decoration only allowed for struct members: SpvDecorationLocation"), nullptr);
}

TEST(SpirvTypes, Records)
{
  Types t;
  // The offsets fit together: the row-major 2x2 matrix has rows at 0 and 16 and ends at 24, where
  // the float of %ms follows and ends at 28. The second %ms starts at 32, so %S ends at 60 and the
  // array stride of 64 leaves no overlap.
  ASSERT_EQ(t.run("%void = OpTypeVoid\n%bool = OpTypeBool\n%uint = OpTypeInt 32 0\n%float = OpTypeFloat 32\n"
                  "%h = OpTypeFloat 16\n"
                  "%bv = OpTypeVector %bool 8\n%v16 = OpTypeVector %float 16\n%v2 = OpTypeVector %float 2\n"
                  "%m = OpTypeMatrix %v2 2\n%u4 = OpConstant %uint 4\n"
                  "%rta = OpTypeRuntimeArray %float\n%img = OpTypeImage %float SubpassData 0 0 1 2 Unknown\n"
                  "%ms = OpTypeStruct %m %float\n%S = OpTypeStruct %ms %ms\n%arr = OpTypeArray %S %u4\n"
                  "%P = OpTypeStruct %arr\n%pp = OpTypePointer PushConstant %P\n",
                  "OpName %bv \"bv\"\nOpName %rta \"rta\"\nOpName %img \"img\"\nOpName %S \"S\"\nOpName %ms \"ms\"\n"
                  "OpName %h \"h\"\nOpName %arr \"arr\"\nOpName %pp \"pp\"\n"
                  "OpMemberDecorate %S 0 Coherent\nOpMemberDecorate %S 0 Offset 0\nOpMemberDecorate %S 1 Offset 32\n"
                  "OpMemberDecorate %ms 0 MatrixStride 16\nOpMemberDecorate %ms 0 RowMajor\n"
                  "OpMemberDecorate %ms 0 Offset 0\nOpMemberDecorate %ms 1 Offset 24\nOpMemberName %S 1 \"second\"\n"
                  "OpDecorate %arr ArrayStride 64\nOpDecorate %P Block\nOpMemberDecorate %P 0 Offset 0\n"),
            "")
      << t.c.all();
  // A boolean component counts as four bytes here, so the vector's component stride is 4.
  EXPECT_EQ(t.named("bv")->stride, 4u);
  // Built-in GLSL types are single shared objects, so comparing addresses compares types.
  EXPECT_EQ(t.named("h")->type, &glsl_type_builtin_float16_t);
  // Length 0 marks the array as runtime-sized; its stride is 0 because the module gives it no
  // ArrayStride.
  EXPECT_EQ(t.named("rta")->length, 0u);
  EXPECT_EQ(t.named("rta")->stride, 0u);
  // The multisampled operand is 1 in this OpTypeImage, which selects the multisampled form of the
  // subpass dimension.
  EXPECT_EQ(t.named("img")->glsl_image->sampler_dimensionality, GLSL_SAMPLER_DIM_SUBPASS_MS);
  // RowMajor after MatrixStride: a row-major explicit matrix with that stride.
  xlt_type *ms = t.named("ms");
  EXPECT_TRUE(ms->members[0]->row_major_builtin & 1);
  EXPECT_TRUE(glsl_matrix_type_is_row_major(ms->members[0]->type));
  EXPECT_EQ(glsl_get_explicit_stride(ms->members[0]->type), 16u);
  // Coherent on one use of the shared member type: only that copy has it.
  xlt_type *s = t.named("S");
  // Both members of %S refer to the same %ms, so the decoration has to land on a copy. Writing to
  // the shared record would make the second member and %ms itself coherent too.
  EXPECT_EQ(s->members[0]->access, uint32_t(ACCESS_COHERENT));
  EXPECT_EQ(s->members[1]->access, 0u);
  EXPECT_EQ(ms->access, 0u);
  EXPECT_EQ(s->offsets[1], 32u);
  EXPECT_STREQ(glsl_get_struct_field_data(s->type, 1)->name, "second");
  // A member without an OpMemberName gets a name made from its index.
  EXPECT_STREQ(glsl_get_struct_field_data(s->type, 0)->name, "field0");
  EXPECT_EQ(t.named("arr")->stride, 64u);
  xlt_type *pp = t.named("pp");
  EXPECT_EQ(pp->base_type, xlt_base_type_pointer);
  EXPECT_TRUE(pp->pointed->block);
  // Push constants use address format 11 (logical): one 32-bit component.
  EXPECT_EQ(pp->type, glsl_vector_type(GLSL_TYPE_UINT, 1));

  // Variable types: explicit layouts stay for buffers, not for function memory.
  EXPECT_EQ(xlt_type_get_pyr_type(t.h.b, s, xlt_variable_mode_ssbo), s->type);
  // The bare type drops offsets and strides. The inequality check matters because %S has explicit
  // offsets: without it, returning the type unchanged could go unnoticed.
  const glsl_type *bare = xlt_type_get_pyr_type(t.h.b, s, xlt_variable_mode_function);
  EXPECT_EQ(bare, glsl_get_bare_type(s->type));
  EXPECT_NE(bare, s->type);
  // A null record stands for void.
  EXPECT_EQ(xlt_type_get_pyr_type(t.h.b, nullptr, xlt_variable_mode_function), &glsl_type_builtin_void);
  // These calls run outside the try block in run, so the exception reaches the test directly. %arr
  // is an array of structs, so it fits neither an image nor an atomic counter.
  EXPECT_THROW(xlt_type_get_pyr_type(t.h.b, t.named("arr"), xlt_variable_mode_image), xlt_failure);
  EXPECT_NE(t.c.find(2, "image_type->base_type == xlt_base_type_image"), nullptr);
  EXPECT_THROW(xlt_type_get_pyr_type(t.h.b, t.named("arr"), xlt_variable_mode_atomic_counter), xlt_failure);
  EXPECT_NE(t.c.find(2, "Variables in the AtomicCounter storage class should be (possibly arrays of arrays of) uint."),
            nullptr);

  // Two identical struct declarations: different records, one interned IR type.
  Types d;
  // Both structs get the same name as well as the same members, since a struct's name is part of
  // its identity in the IR type table.
  ASSERT_EQ(d.run("%float = OpTypeFloat 32\n%A = OpTypeStruct %float %float\n%B = OpTypeStruct %float %float\n",
                  "OpName %A \"T\"\nOpName %B \"T\"\n"),
            "");
  xlt_type *a = nullptr, *b = nullptr;
  // Looking up by name would return only the first of the two, so the structs are gathered in id
  // order. The value kind is checked before the type record is read, as ids can also stand for
  // other things.
  for (uint32_t i = 1; i < d.h.b->value_id_bound; i++)
    if (d.h.b->values[i].value_type == xlt_value_type_type && d.h.b->values[i].type->base_type == xlt_base_type_struct)
      (a ? b : a) = d.h.b->values[i].type;
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(a->type, b->type);
  // Compatibility must hold even though the two records have different ids.
  EXPECT_TRUE(xlt_types_compatible(d.h.b, a, b));
}

} // namespace

} // namespace spirv_types_test
