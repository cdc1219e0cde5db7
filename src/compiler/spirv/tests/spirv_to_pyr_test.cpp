// The translation driver: header checks, diagnostics, the walker, the value
// table, dump and replacement, specialization records, names, and the corpus
// and its damaged forms.
#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <thread>

#include "compiler/pyr/pyr.h"
#include "compiler/pyr/pyr_builder.h"
#include "pyr_serialize_fixture.h"
#include "spirv_test_kit.h"
#include "util/zuna_blake3.h"

namespace spirv_to_pyr_test {

namespace {

// Runs SPIR-V modules through the translator and judges them by the shader returned and the
// messages captured. Small modules are built word by word on a common preamble and translated in
// library mode, which needs no entry point; corpus modules go in with their own stage and entry
// name. A null shader means failure, and a returned one belongs to the test, which frees it. Tests
// of the value table, the string reader and the types section instead stop after the translation
// head and call the builder's functions themselves.
xlt_translate_options library_options(Capture *c)
{
  xlt_translate_options o = driver_options(c);
  o.library_mode = true;
  return o;
}

// The kit has a function of the same name whose first parameter is a Translated. Both are
// candidates in this file, and the first argument decides which is called. This one returns a
// shader the caller must free, or null.
pyr_shader *translate(const std::vector<uint32_t> &words, const xlt_translate_options &o,
                      zuna_shader_stage stage = ZUNA_SHADER_COMPUTE, const char *name = "main",
                      const xlt_specialization *spec = nullptr)
{
  return spirv_to_pyr(words.data(), words.size(), spec, stage, name, &o, nullptr);
}

// With the default bound ids 0 to 9 are valid and 10 is the first refused. The result is 10 words
// long: 5 of header, 2 of capability, 3 of memory model.
Words preamble(uint32_t bound = 10)
{
  Words m(bound);
  m.op(SpvOpCapability, {SpvCapabilityShader}).op(SpvOpMemoryModel, {0, 1});
  return m;
}

using SpirvToPyr = GlslTypes;

TEST_F(SpirvToPyr, HeaderChecks)
{
  Capture c;
  xlt_translate_options o = library_options(&c);
  std::vector<uint32_t> five = {SpvMagicNumber, 0x10000, 0, 1, 0};
  // A bare header yields null without any message, unlike the damaged headers below. CorpusDamaged
  // makes an exception for this silence.
  EXPECT_EQ(translate(five, o), nullptr);
  EXPECT_TRUE(c.messages.empty()) << c.all();

  // Reported in the diagnostic format of every translation error, at the
  // byte of the offending word.
  struct {
    uint32_t word, value;
    const char *message;
  } cases[] = {
      {0, 0x03022307, "words[0] was 0x3022307, want 0x7230203"},
      {1, 0xffff, "version was 0xffff, want >= 0x10000"},
      {4, 1, "words[4] was 1, want 0"},
      {3, 4194304, "id bound was 4194304, want <= 4194303"},
  };
  // Each row overwrites one header word of a good module, so exactly one message can be expected.
  // A bad bound, word 3, must be reported at offset 12.
  for (const auto &k : cases) {
    Capture cc;
    o = library_options(&cc);
    Words m = preamble();
    m.w[k.word] = k.value;
    EXPECT_EQ(translate(m.w, o), nullptr);
    ASSERT_EQ(cc.messages.size(), 1u) << cc.all();
    EXPECT_EQ(cc.messages[0].level, XLT_DEBUG_ERROR);
    EXPECT_EQ(cc.messages[0].offset, k.word * 4u);
    EXPECT_EQ(cc.messages[0].text, std::string("SPIR-V ERROR:\n    ") + k.message + "\n    " +
                                       std::to_string(k.word * 4) + " bytes into the SPIR-V binary");
  }
  // The lowest version and the highest bound are accepted: a library module
  // of only a preamble translates to an empty shader.
  Words m = preamble(4194303);
  // This bound is one below the refused row, which pins the limit from both sides. It also shows
  // that success does not depend on having a callback.
  pyr_shader *s = translate(m.w, library_options(nullptr));
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(pyr_list_is_empty(&s->functions));
  ralloc_free(s);
}

TEST_F(SpirvToPyr, FailureTextAndLocation)
{
  // 12 two-word capabilities and a nop put the failing OpName at byte 120.
  Words m(7);
  for (int i = 0; i < 12; i++)
    m.op(SpvOpCapability, {SpvCapabilityShader});
  m.op(SpvOpNop, {}).op_str(SpvOpName, {7}, "a");
  // 5 header words, 24 of capabilities and 1 nop make 30, and the OpName after them takes 3. It
  // therefore starts at word 30, and id 7 equals the bound, the lowest id refused.
  ASSERT_EQ(m.w.size() - 3, 30u);
  Capture c;
  EXPECT_EQ(translate(m.w, library_options(&c)), nullptr);
  ASSERT_EQ(c.messages.size(), 1u) << c.all();
  EXPECT_EQ(c.messages[0].level, XLT_DEBUG_ERROR);
  EXPECT_EQ(c.messages[0].offset, 120u);
  EXPECT_EQ(c.messages[0].text,
            "SPIR-V parsing FAILED:\n    SPIR-V id 7 is out-of-bounds\n    120 bytes into the SPIR-V binary");

  // After OpLine the source location is cited; after OpNoLine no longer.
  Words l = preamble();
  l.op_str(SpvOpString, {1}, "shader.glsl").op(SpvOpLine, {1, 3, 4}).op_str(SpvOpName, {0xffffffffu}, "x");
  Capture c2;
  EXPECT_EQ(translate(l.w, library_options(&c2)), nullptr);
  // A fatal assertion, because the next check takes the last message and back() on an empty vector
  // is undefined. The id 4294967295 also shows that the bounds test is unsigned.
  ASSERT_NE(c2.find(2, "SPIR-V id 4294967295 is out-of-bounds"), nullptr) << c2.all();
  EXPECT_NE(c2.messages.back().text.find("\n    in SPIR-V source file shader.glsl, line 3, col 4"),
            std::string::npos);
  Words n = preamble();
  n.op_str(SpvOpString, {1}, "shader.glsl").op(SpvOpLine, {1, 3, 4}).op(SpvOpNoLine, {}).op_str(SpvOpName, {10}, "x");
  Capture c3;
  EXPECT_EQ(translate(n.w, library_options(&c3)), nullptr);
  ASSERT_FALSE(c3.messages.empty());
  // The failing name uses id 10, just past the bound, and its message must have lost the position
  // set by the earlier OpLine.
  EXPECT_EQ(c3.messages.back().text.find("source file"), std::string::npos) << c3.all();

  // Without a callback nothing is reported and the result is still null.
  EXPECT_EQ(translate(m.w, library_options(nullptr)), nullptr);
}

TEST_F(SpirvToPyr, MalformedInstructions)
{
  // Each row pairs a module with a piece of the message it must cause. In the unterminated row the
  // word 0x64636261 has four nonzero bytes, so the instruction ends before any NUL.
  struct {
    const char *what;
    Words m;
    const char *message;
  } cases[] = {
      {"duplicate id", preamble().op_str(SpvOpString, {3}, "a").op_str(SpvOpString, {3}, "b"),
       "SPIR-V id 3 has already been written by another instruction"},
      {"unterminated", preamble().op(SpvOpName, {2, 0x64636261}), "String is not null-terminated"},
      {"short", preamble().op(SpvOpName, {2}), "SpvOpName has 2 words, needs at least 3"},
      {"count 0", preamble().op(SpvOpNop, {}), "count >= 1 && w + count <= end"},
      {"past end", preamble().op(SpvOpName, {2, 0x61}), "count >= 1 && w + count <= end"},
      {"member name bit 31", preamble().op_str(SpvOpMemberName, {2, 0x80000000u}, "m"),
       "Member argument of OpMemberName too large"},
      {"member name 2^31 - 1", preamble().op_str(SpvOpMemberName, {2, 0x7fffffffu}, "m"),
       "Member argument of OpMemberName too large"},
      {"member decorate bit 31", preamble().op(SpvOpMemberDecorate, {2, 0x80000000u, 0}),
       "Member argument of OpMemberDecorate too large"},
      {"group kind", preamble().op(SpvOpGroupDecorate, {2, 3}),
       "SPIR-V id 2 is the wrong kind of value: expected 'decoration_group' but got 'invalid'"},
      {"line file kind", preamble().op(SpvOpLine, {2, 1, 1}),
       "SPIR-V id 2 is the wrong kind of value: expected 'string' but got 'invalid'"},
  };
  // op computes the word count itself, so wrong counts have to be patched in afterwards. A zero
  // count would never advance the walker. The other patch raises the last instruction, three words
  // long, to a count of 4, one word past the end.
  cases[3].m.w.back() = 0; // count 0
  cases[4].m.w[cases[4].m.w.size() - 3] = 4u << 16 | SpvOpName;
  for (auto &k : cases) {
    Capture c;
    EXPECT_EQ(translate(k.m.w, library_options(&c)), nullptr) << k.what;
    EXPECT_NE(c.find(XLT_DEBUG_ERROR, k.message), nullptr) << k.what << "\n" << c.all();
  }
}

TEST_F(SpirvToPyr, StringLiterals)
{
  Words m = preamble();
  Head h;
  // The reader needs a builder only to report failures through, so running the head over a bare
  // preamble is enough.
  run_head(h, m.w, ZUNA_SHADER_COMPUTE, library_options(nullptr));
  unsigned used = 0;
  std::vector<uint32_t> abc = Words::str("abc"), abcd = Words::str("abcd");
  // Three characters and the NUL fill one word exactly, while four push the NUL into a second
  // word. Limiting "abcd" to one word must therefore fail and not read on.
  EXPECT_STREQ(xlt_string_literal(h.b, abc.data(), 1, &used), "abc");
  EXPECT_EQ(used, 1u);
  EXPECT_STREQ(xlt_string_literal(h.b, abcd.data(), 2, &used), "abcd");
  EXPECT_EQ(used, 2u);
  EXPECT_THROW(xlt_string_literal(h.b, abcd.data(), 1, &used), xlt_failure);
}

// The steps share one builder and depend on their order: id 1 stays a string, id 2 an undefined
// struct, and id 3 is typed first and given its value later. The bound of 8 makes 7 the last valid
// id.
TEST_F(SpirvToPyr, ValueTable)
{
  Capture c;
  Words m = preamble(8);
  Head h;
  run_head(h, m.w, ZUNA_SHADER_COMPUTE, library_options(&c));
  xlt_builder *b = h.b;
  EXPECT_THROW(xlt_untyped_value(b, 8), xlt_failure);
  EXPECT_NE(c.find(2, "SPIR-V id 8 is out-of-bounds"), nullptr);
  // The refused push must not claim the id, since the push of a string to the same id right after
  // has to succeed.
  EXPECT_THROW(xlt_push_value(b, 1, xlt_value_type_ssa), xlt_failure);
  EXPECT_NE(c.find(2, "Do not call xlt_push_value for value_type_ssa.  Use xlt_push_ssa_value instead."), nullptr);
  xlt_push_value(b, 1, xlt_value_type_string);
  EXPECT_THROW(xlt_value_of_kind(b, 1, xlt_value_type_type), xlt_failure);
  EXPECT_NE(c.find(2, "SPIR-V id 1 is the wrong kind of value: expected 'type' but got 'string'"), nullptr);
  EXPECT_THROW(xlt_get_value_type(b, 1), xlt_failure);
  EXPECT_NE(c.find(2, "Value 1 does not have a type"), nullptr);
  EXPECT_THROW(_xlt_fail_value_not_pointer(b, 1), xlt_failure);
  EXPECT_NE(c.find(2, "expected 'pointer' OR null constant but got 'string' (not null constant)"), nullptr);
  // The reverse lookup works from the value's place in the table, so the pointer one past the last
  // entry has to be refused.
  EXPECT_EQ(xlt_id_for_value(b, &b->values[5]), 5u);
  EXPECT_THROW(xlt_id_for_value(b, b->values + 8), xlt_failure);

  // SSA values of a struct type: a tree of undefs, checked against the type.
  pyr_function_impl *impl = pyr_function_impl_create(pyr_function_create(b->shader, "f"));
  // Values of undefined ids are built in the IR, so a function and an insertion point must exist
  // before the first lookup.
  b->nb = pyr_builder_create(impl);
  b->nb.cursor = pyr_after_impl(impl);
  const glsl_struct_field fields[] = {{glsl_vec_type(4), "a", -1, 0, -1}, {glsl_uvec_type(1), "b", -1, 0, -1}};
  const glsl_type *st = glsl_struct_type(fields, 2, "S", false);
  xlt_type *vec4 = make_type(b, xlt_base_type_vector, glsl_vec_type(4));
  xlt_type *s = make_type(b, xlt_base_type_struct, st);
  b->values[2].value_type = xlt_value_type_undef;
  b->values[2].type = s;
  xlt_ssa_value *tree = xlt_ssa_value_for_id(b, 2);
  ASSERT_EQ(tree->type, st);
  EXPECT_EQ(tree->elems[0]->def->num_components, 4);
  EXPECT_EQ(tree->elems[1]->def->bit_size, 32);
  b->values[3].type = vec4;
  // A 32-bit scalar does not fit the vec4 type set on id 3. The refusal leaves the id unwritten,
  // so the matching push after it works, and the second matching push fails because the id is then
  // taken.
  EXPECT_THROW(xlt_push_pyr_ssa(b, 3, tree->elems[1]->def), xlt_failure);
  EXPECT_NE(c.find(2, "Mismatch between PYR and SPIR-V type."), nullptr);
  xlt_push_pyr_ssa(b, 3, tree->elems[0]->def);
  EXPECT_EQ(xlt_get_pyr_ssa(b, 3), tree->elems[0]->def);
  EXPECT_THROW(xlt_push_pyr_ssa(b, 3, tree->elems[0]->def), xlt_failure);
  // A struct has a tree of values and no single definition, so only the tree lookup used above can
  // read id 2.
  EXPECT_THROW(xlt_get_pyr_ssa(b, 2), xlt_failure);
  EXPECT_NE(c.find(2, "Expected a vector or scalar type"), nullptr);
  EXPECT_THROW(xlt_ssa_value_for_id(b, 1), xlt_failure);
  EXPECT_NE(c.find(2, "Invalid type for an SSA value"), nullptr);
}

// The check that a body reads only its own values answers by the values'
// numbers; where those cannot tell (two values of one number, a number past
// the body's count) the set of instructions does. Both must agree on bodies
// that read a value of another function, in an instruction and in an if.
TEST_F(SpirvToPyr, ValuesLocalByNumberAgreesWithSet)
{
  // Both kinds of damage touch only the number of an unrelated value, never the operands, so the
  // right answer stays the same in all three cases.
  enum class damage { none, shared_number, number_past_count };
  for (const bool foreign_in_if : {false, true}) {
    for (const bool foreign : {false, true}) {
      for (const damage d : {damage::none, damage::shared_number, damage::number_past_count}) {
        SCOPED_TRACE(testing::Message() << "foreign " << foreign << " in if " << foreign_in_if << " damage "
                                        << int(d));
        pyr_shader *s = pyr_shader_create(nullptr, ZUNA_SHADER_COMPUTE, nullptr);
        pyr_function_impl *g = pyr_function_impl_create(pyr_function_create(s, "g"));
        pyr_builder gb = pyr_builder_at(pyr_after_impl(g));
        // Function g lives in the same shader and supplies the foreign values. Numbers belong to a
        // function, so a value of g can carry a number that f also uses.
        pyr_def *other = pyr_iadd(&gb, pyr_imm_int(&gb, 1), pyr_imm_int(&gb, 2));
        pyr_def *other_cond = pyr_ieq(&gb, other, pyr_imm_int(&gb, 3));

        pyr_function_impl *f = pyr_function_impl_create(pyr_function_create(s, "f"));
        pyr_builder b = pyr_builder_at(pyr_after_impl(f));
        pyr_def *one = pyr_imm_int(&b, 1);
        // The foreign value enters either here, as an operand, or below as the condition of the
        // if. The condition is not an instruction operand, so a check that visits only
        // instructions would miss it.
        pyr_def *sum = pyr_iadd(&b, foreign && !foreign_in_if ? other : one, one);
        pyr_def *cond = pyr_ieq(&b, sum, one);
        pyr_push_if(&b, foreign && foreign_in_if ? other_cond : cond);
        pyr_def *inner = pyr_imul(&b, sum, sum);
        pyr_pop_if(&b, nullptr);
        // One case gives two values the same number, the other puts a number beyond the function's
        // count. Either way the numbers alone no longer identify a value.
        if (d == damage::shared_number)
          inner->index = sum->index;
        else if (d == damage::number_past_count)
          inner->index = f->ssa_alloc + 5;

        EXPECT_TRUE(xlt_values_local(g));
        // Both methods are held to the expected answer and not merely to each other, so a mistake
        // they share would show too.
        EXPECT_EQ(xlt_values_local_by_set(f), !foreign);
        EXPECT_EQ(xlt_values_local(f), !foreign);
        ralloc_free(s);
      }
    }
  }
}

TEST_F(SpirvToPyr, SourceNameDigestAndDxHash)
{
  Words m = preamble();
  m.op_str(SpvOpString, {1}, "a.hlsl").op(SpvOpSource, {2, 450}).op(SpvOpSource, {5, 600, 1});
  Capture c;
  pyr_shader *s = translate(m.w, library_options(&c));
  ASSERT_NE(s, nullptr) << c.all();
  // The first OpSource names no file: the name stays empty.
  EXPECT_STREQ(s->info.name, "");
  // Both sources are logged, yet the shader's name comes from the first alone; the later a.hlsl
  // does not fill it in.
  EXPECT_NE(c.find(0, "Parsing SPIR-V from GLSL 450 source file "), nullptr);
  EXPECT_NE(c.find(0, "Parsing SPIR-V from HLSL 600 source file a.hlsl"), nullptr);
  blake3_hash want;
  // The digest covers the module's words from the header on, so the test can compute it from the
  // same buffer.
  _zuna_blake3_compute(m.w.data(), m.w.size() * 4, want);
  EXPECT_EQ(memcmp(s->info.source_blake3, want, 32), 0);
  ralloc_free(s);

  for (const char *text : {"0123456789abcdef.dxil", "0123456789abcdef.dxbc", "0123456789abcdef0.dxil"}) {
    Words d = preamble();
    d.op_str(SpvOpString, {1}, text);
    xlt_translate_options o = library_options(nullptr);
    o.use_dx_source_hash = true;
    s = translate(d.w, o);
    ASSERT_NE(s, nullptr);
    // Sixteen hex digits and a five-character extension make 21. Such a name replaces the digest:
    // its number goes into the first 8 bytes and the extension sets the kind. The third name has
    // 17 digits, so it is no hash and the ordinary digest with kind 0 is expected.
    if (strlen(text) == 21) {
      uint64_t hash;
      memcpy(&hash, s->info.source_blake3, 8);
      EXPECT_EQ(hash, 0x0123456789abcdefull) << text;
      EXPECT_EQ(s->info.source_hash_kind, strstr(text, "dxil") ? 1 : 2);
      EXPECT_EQ(s->info.source_blake3[8], 0);
    } else {
      _zuna_blake3_compute(d.w.data(), d.w.size() * 4, want);
      EXPECT_EQ(memcmp(s->info.source_blake3, want, 32), 0);
      EXPECT_EQ(s->info.source_hash_kind, 0);
    }
    ralloc_free(s);
  }
}

TEST_F(SpirvToPyr, SpecializationRecordsAndText)
{
  // The buffer is read at several lengths and offsets, so values must be put together from bytes
  // and cannot rely on size or alignment.
  const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7};
  xlt_specialization *spec = xlt_alloc_specialization(4);
  ASSERT_NE(spec, nullptr);
  ASSERT_TRUE(xlt_add_specialization_entry(spec, 0, 3, 6, bytes, 0));
  ASSERT_TRUE(xlt_add_specialization_entry(spec, 1, 5, 0, nullptr, 0));
  ASSERT_TRUE(xlt_add_specialization_entry(spec, 2, 6, 7, bytes, 1));
  ASSERT_TRUE(xlt_add_specialization_entry(spec, 3, 7, 1, bytes + 6, 0));
  // An entry of size 0 stores no data at all and still gets its own line in the text.
  EXPECT_EQ(spec->entries[1].data, nullptr);
  EXPECT_NE(spec->entries[0].data, bytes); // a copy
  Words m = preamble();
  pyr_shader *s = translate(m.w, library_options(nullptr), ZUNA_SHADER_COMPUTE, "main", spec);
  ASSERT_NE(s, nullptr);
  // Data prints as little-endian pieces of 4, then 2, then 1 byte. The 6-byte entry gives
  // 0x04030201 and 0x0605, and the 7-byte one adds 0x7. An empty entry ends right after the equals
  // sign.
  EXPECT_STREQ(s->info.spec_text,
               "spec[3] = 0x04030201 0x0605\nspec[5] =\nspec[6] = 0x04030201 0x0605 0x7\nspec[7] = 0x7\n");
  ralloc_free(s);
  xlt_free_specialization(spec);

  // No entries: an empty text. A partly filled record frees what it holds.
  spec = xlt_alloc_specialization(0);
  s = translate(m.w, library_options(nullptr), ZUNA_SHADER_COMPUTE, "main", spec);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->info.spec_text, "");
  ralloc_free(s);
  xlt_free_specialization(spec);
  spec = xlt_alloc_specialization(3);
  // Only the middle of three entries is filled, so freeing must cope with untouched entries on
  // both sides of it.
  ASSERT_TRUE(xlt_add_specialization_entry(spec, 1, 9, 4, bytes, 0));
  xlt_free_specialization(spec);
  xlt_free_specialization(nullptr);
}

TEST(SpirvNames, Values)
{
  // Numbers in gaps or past the end give "unknown", which differs from the real name of image
  // format 0. Image operand value 3 combines two flags and has no name of its own. A value with
  // several spellings must always give the same one.
  struct {
    const char *(*fn)(uint32_t);
    uint32_t value;
    const char *name;
  } cases[] = {
      {spirv_op_to_string, 9, "unknown"},
      {spirv_op_to_string, 4417, "SpvOpTypeUntypedPointerKHR"},
      {spirv_op_to_string, 6918, "SpvOpFDot4MixAcc32VALVE"},
      {spirv_op_to_string, 61, "SpvOpLoad"},
      {spirv_capability_to_string, 1, "SpvCapabilityShader"},
      {spirv_capability_to_string, 4433, "SpvCapabilityStorageBuffer16BitAccess"},
      {spirv_capability_to_string, 5345, "SpvCapabilityVulkanMemoryModel"},
      {spirv_capability_to_string, 7041, "SpvCapabilityIntrinsicSAMSUNG"},
      {spirv_decoration_to_string, 12, "unknown"},
      {spirv_decoration_to_string, 4, "SpvDecorationRowMajor"},
      {spirv_builtin_to_string, 0, "SpvBuiltInPosition"},
      {spirv_builtin_to_string, 6021, "SpvBuiltInCullMaskKHR"},
      {spirv_executionmode_to_string, 17, "SpvExecutionModeLocalSize"},
      {spirv_executionmodel_to_string, 5313, "SpvExecutionModelRayGenerationKHR"},
      {spirv_storageclass_to_string, 5328, "SpvStorageClassCallableDataKHR"},
      {spirv_storageclass_to_string, 5349, "SpvStorageClassPhysicalStorageBuffer"},
      {spirv_storageclass_to_string, 5411, "SpvStorageClassHitObjectAttributeEXT"},
      {spirv_imageoperands_to_string, 3, "unknown"},
      {spirv_imageoperands_to_string, 0x10000, "SpvImageOperandsOffsets"},
      {spirv_imageformat_to_string, 41, "SpvImageFormatR64i"},
      {spirv_imageformat_to_string, 42, "unknown"},
      {spirv_imageformat_to_string, 0, "SpvImageFormatUnknown"},
      {spirv_functionparameterattribute_to_string, 4, "SpvFunctionParameterAttributeNoAlias"},
      {spirv_dim_to_string, 4173, "SpvDimTileImageDataEXT"},
      {spirv_addressingmodel_to_string, 5348, "SpvAddressingModelPhysicalStorageBuffer64"},
      {spirv_memorymodel_to_string, 3, "SpvMemoryModelVulkan"},
      {spirv_memorymodel_to_string, 4, "unknown"},
      {spirv_fproundingmode_to_string, 0, "SpvFPRoundingModeRTE"},
      {spirv_fproundingmode_to_string, 0xffffffffu, "unknown"},
  };
  for (const auto &k : cases)
    EXPECT_STREQ(k.fn(k.value), k.name) << k.value;
}

TEST(SpirvNames, ImplementedCapabilities)
{
  unsigned n = 0;
  // Walks every number in the range, including those that name no capability, which count as 0.
  // The total is exact, so adding or removing a capability means updating it here.
  for (uint32_t v = 0; v < 8000; v++)
    n += spirv_capabilities_get(&implemented_capabilities, SpvCapability(v));
  EXPECT_EQ(n, 184u);
  EXPECT_TRUE(implemented_capabilities.Shader);
  EXPECT_FALSE(implemented_capabilities.Pipes);
  EXPECT_FALSE(implemented_capabilities.SubgroupDispatch);
  EXPECT_EQ(spirv_op_min_words(SpvOpEntryPoint), 4u);
  EXPECT_EQ(spirv_op_min_words(SpvOpExtInst), 5u);
  // Opcode 9 has no entry, and a minimum of 0 lets unknown opcodes pass a length check.
  EXPECT_EQ(spirv_op_min_words(9), 0u);
}

// Each runs in its own process (CTest runs tests one by one), so the
// settings do not leak.
struct SpirvDump : GlslTypes {
  // Each test gets its own new directory, and TearDown removes it with its contents even when an
  // assertion ended the test early.
  std::string dir;
  void SetUp() override
  {
    char t[] = "/tmp/spirv_dump_XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir = t;
  }
  void TearDown() override { system(("rm -rf " + dir).c_str()); }
  // Returns what the command prints to standard output, or an empty string if it cannot be
  // started; the exit status is not looked at.
  static std::string run(const std::string &cmd)
  {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[256];
    while (p && fgets(buf, sizeof(buf), p))
      out += buf;
    if (p)
      pclose(p);
    return out;
  }
};

TEST_F(SpirvDump, DumpNamedByDigest)
{
  setenv("ZUNA_SPIRV_DUMP_PATH", dir.c_str(), 1);
  Words m = preamble();
  Capture c;
  pyr_shader *s = translate(m.w, library_options(&c));
  ASSERT_NE(s, nullptr);
  ralloc_free(s);
  std::string files = run("ls " + dir);
  // One line of 72 characters, counting the newline, also proves that exactly one file was
  // written.
  ASSERT_EQ(files.size(), 2 + 64 + 6u) << files; // 0x<hex>.comp\n
  std::string path = dir + "/" + files.substr(0, files.size() - 1);
  EXPECT_EQ(read_words(path), m.w);
  // The external b3sum tool hashes the dumped file, so the name is checked against an independent
  // implementation and not against the library that produced it.
  std::string sum = run("b3sum --no-names " + path);
  EXPECT_EQ(files.substr(2, 64), sum.substr(0, 64));
  EXPECT_NE(c.find(0, "SPIR-V shader dumped to " + path), nullptr) << c.all();

  // A failure dumps the module as 0xfail.<ext>.
  setenv("ZUNA_SPIRV_FAIL_DUMP_PATH", dir.c_str(), 1);
  Words bad = preamble();
  bad.op_str(SpvOpName, {99}, "x");
  // The extension follows the stage, hence .frag here. The rest of the name is fixed, so the file
  // can be found without knowing the digest.
  EXPECT_EQ(translate(bad.w, library_options(nullptr), ZUNA_SHADER_FRAGMENT), nullptr);
  EXPECT_EQ(read_words(dir + "/0xfail.frag"), bad.w);
}

TEST_F(SpirvDump, ReplacementRead)
{
  setenv("ZUNA_SPIRV_READ_PATH", dir.c_str(), 1);
  // The caller's module names entry point "other"; the replacement "main".
  Words mine = preamble();
  mine.op_str(SpvOpEntryPoint, {SpvExecutionModelGLCompute, 1}, "other");
  Words repl = preamble();
  repl.op_str(SpvOpEntryPoint, {SpvExecutionModelGLCompute, 1}, "main");
  blake3_hash digest;
  // The file is looked up by the digest of the caller's words, not of the replacement's, so the
  // name is computed from mine.
  _zuna_blake3_compute(mine.w.data(), mine.w.size() * 4, digest);
  char hex[65];
  _zuna_blake3_format(hex, digest);
  std::string path = dir + "/0x" + hex + ".comp";

  Capture none;
  // Neither module has a function for its entry point, so every translation here returns null.
  // Which words were used shows in the messages: only the caller's module lacks "main" and reports
  // a missing entry point. A missing file is a plain note at level 0.
  EXPECT_EQ(translate(mine.w, driver_options(&none)), nullptr);
  EXPECT_NE(none.find(0, "Replacement SPIR-V shader file " + path + " not found."), nullptr) << none.all();
  EXPECT_NE(none.find(2, "Entry point not found for compute shader \"main\""), nullptr);

  // The temporary stream closes at the end of the statement, so the file is complete before the
  // translation opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(repl.w.data()), repl.w.size() * 4);
  Capture used;
  EXPECT_EQ(translate(mine.w, driver_options(&used)), nullptr);
  EXPECT_NE(used.find(0, std::string("Replacing shader 0x") + hex + " with contents of " + path), nullptr)
      << used.all();
  EXPECT_EQ(used.find(2, "Entry point not found"), nullptr) << used.all();

  // Not whole words, or not a regular file: refused; the caller's words are used.
  std::ofstream(path, std::ios::binary | std::ios::app).write("ab", 2);
  Capture partial;
  EXPECT_EQ(translate(mine.w, driver_options(&partial)), nullptr);
  EXPECT_NE(partial.find(2, "is not a whole number of words"), nullptr) << partial.all();
  EXPECT_NE(partial.find(2, "Entry point not found"), nullptr);
  // The same path then becomes a directory and after that an empty file, since the digest, and
  // with it the name, does not change. An empty file is only noted at level 0, while the two cases
  // before it are errors.
  unlink(path.c_str());
  mkdir(path.c_str(), 0700);
  Capture directory;
  EXPECT_EQ(translate(mine.w, driver_options(&directory)), nullptr);
  EXPECT_NE(directory.find(2, "is not a regular file"), nullptr) << directory.all();
  rmdir(path.c_str());
  std::ofstream(path, std::ios::binary);
  Capture empty;
  EXPECT_EQ(translate(mine.w, driver_options(&empty)), nullptr);
  EXPECT_NE(empty.find(0, "is empty."), nullptr) << empty.all();

  // skip_replacement suppresses the read.
  xlt_translate_options o = driver_options(nullptr);
  Capture skipped;
  o = driver_options(&skipped);
  o.skip_replacement = true;
  EXPECT_EQ(translate(mine.w, o), nullptr);
  EXPECT_EQ(skipped.find(0, "Replacement"), nullptr);
}

// ---------------------------------------------------------------------------
// The corpus

// As spirv-dis names them, and as the grammar's first name does.
const char *const kUnimplementedInCorpus[][2] = {
    {"GeometryShaderPassthroughNV", "GeometryShaderPassthroughNV"},
    {"SampleMaskOverrideCoverageNV", "SampleMaskOverrideCoverageNV"},
    {"CooperativeMatrixNV", "CooperativeMatrixNV"},
    {"GroupNonUniformPartitionedNV", "GroupNonUniformPartitionedEXT"},
    {"ShaderStereoViewNV", "ShaderStereoViewNV"},
    {"ImageFootprintNV", "ImageFootprintNV"}};

// A device that accepts the AMD instruction sets some corpus shaders import.
xlt_translate_options corpus_options(Capture *c)
{
  xlt_translate_options o = driver_options(c);
  o.amd_gcn_shader = o.amd_shader_ballot = o.amd_shader_trinary_minmax = true;
  o.amd_shader_explicit_vertex_parameter = true;
  return o;
}

// Searches for the disassembler's spelling but returns the one the error message uses:
// GroupNonUniformPartitionedNV is reported as GroupNonUniformPartitionedEXT. On false, cap is left
// untouched.
bool declares_unimplemented(const CorpusModule &m, std::string *cap)
{
  for (const std::string &c : m.capabilities)
    for (const auto &u : kUnimplementedInCorpus)
      if (c == u[0]) {
        *cap = u[1];
        return true;
      }
  return false;
}

// The shader info the modes spirv-dis printed imply.
void expect_modes(const CorpusModule &m, const pyr_shader_info &info)
{
  zuna_shader_stage stage = stage_of(m.stage);
  // Modes may come in any order, so depth, origin and early tests are only collected in the loop
  // and compared after it.
  unsigned depth = 0;
  bool replacing = false, upper_left = false, early = false;
  unsigned local[3] = {0, 0, 0};
  bool has_local = false;
  for (const std::string &mode : m.modes) {
    std::vector<std::string> w = split(mode, ' ');
    const std::string &n = w[0];
    // Argument 0 is the word after the mode's name. A missing word throws from at() instead of
    // reading past the list.
    auto arg = [&](unsigned i) { return unsigned(std::stoul(w.at(i + 1))); };
    if (n == "LocalSize") {
      has_local = true;
      for (unsigned i = 0; i < 3; i++)
        local[i] = arg(i);
    } else if (n == "OriginUpperLeft") {
      upper_left = true;
    } else if (n == "EarlyFragmentTests") {
      early = true;
    } else if (n == "DepthReplacing") {
      replacing = true;
    } else if (n == "DepthGreater" || n == "DepthLess" || n == "DepthUnchanged") {
      depth = n == "DepthGreater" ? 2 : n == "DepthLess" ? 3 : 4;
    } else if (n == "OutputVertices") {
      // Geometry and tessellation control share this mode but keep the count in different fields.
      EXPECT_EQ(stage == ZUNA_SHADER_GEOMETRY ? info.gs.vertices_out : info.tess.tcs_vertices_out, arg(0));
    } else if (n == "Invocations") {
      // A declared count of 0 is expected to be stored as 1.
      EXPECT_EQ(info.gs.invocations, std::max(1u, arg(0)));
    } else if (n == "SpacingEqual" || n == "SpacingFractionalEven" || n == "SpacingFractionalOdd") {
      EXPECT_EQ(info.tess.spacing, n == "SpacingEqual" ? 1 : n == "SpacingFractionalEven" ? 3 : 2);
    } else if (n == "VertexOrderCw" || n == "VertexOrderCcw") {
      EXPECT_EQ(info.tess.ccw, n == "VertexOrderCcw");
    } else if (n == "PointMode") {
      EXPECT_TRUE(info.tess.point_mode);
    } else if (stage == ZUNA_SHADER_GEOMETRY && (n == "InputPoints" || n == "InputLines" || n == "Triangles" ||
                                                 n == "InputLinesAdjacency" || n == "InputTrianglesAdjacency")) {
      // This branch must stay ahead of the next one, because "Triangles" means three input
      // vertices in a geometry shader but a primitive mode in tessellation.
      unsigned v = n == "InputPoints" ? 1 : n == "InputLines" ? 2 : n == "Triangles" ? 3 : n == "InputLinesAdjacency" ? 4 : 6;
      EXPECT_EQ(info.gs.vertices_in, v);
    } else if (n == "Triangles" || n == "Quads" || n == "Isolines") {
      EXPECT_EQ(info.tess.primitive_mode, n == "Triangles" ? 1 : n == "Quads" ? 2 : 3);
    } else if (n == "OutputPoints" || n == "OutputLineStrip" || n == "OutputTriangleStrip") {
      EXPECT_EQ(info.gs.output_primitive, n == "OutputPoints" ? 0 : n == "OutputLineStrip" ? 3 : 5);
    }
  }
  if (stage == ZUNA_SHADER_FRAGMENT) {
    // An explicit depth condition wins over DepthReplacing: DepthReplacing alone gives 1, together
    // with DepthGreater it gives 2, and without either the layout is 0. Origin and early tests are
    // compared even when absent, so a flag set wrongly is caught too.
    EXPECT_EQ(info.fs.depth_layout, depth ? depth : replacing ? 1 : 0);
    EXPECT_EQ(info.fs.origin_upper_left, upper_left);
    EXPECT_EQ(info.fs.early_fragment_tests, early);
  }
  // Applies only when LocalSize was listed. Sizes from the built-in or from LocalSizeId depend on
  // constants, which the head has not read yet; CorpusTypesSection covers them.
  if (stage == ZUNA_SHADER_COMPUTE && has_local) {
    EXPECT_FALSE(info.workgroup_size_variable);
    for (unsigned i = 0; i < 3; i++)
      EXPECT_EQ(info.workgroup_size[i], local[i]);
  }
  EXPECT_EQ(info.stage, stage);
}

TEST_F(SpirvToPyr, CorpusHeads)
{
  REQUIRE_CORPUS();
  unsigned unimplemented = 0;
  for (const CorpusModule &m : corpus()) {
    SCOPED_TRACE(m.path);
    Capture c;
    Head h;
    run_head(h, m.words, stage_of(m.stage), corpus_options(&c), m.entry.c_str());
    std::string cap;
    // These modules have to fail, and for the stated reason: the message must name the capability
    // found.
    if (declares_unimplemented(m, &cap)) {
      unimplemented++;
      EXPECT_TRUE(h.failed);
      EXPECT_NE(c.find(2, "Unimplemented SPIR-V capability: SpvCapability" + cap + " ("), nullptr) << c.all();
      continue;
    }
    ASSERT_FALSE(h.failed) << c.all();
    EXPECT_EQ(h.b->entry_point, &h.b->values[h.b->entry_point - h.b->values]);
    EXPECT_GT(h.b->interface_id_count + 1, 0u);
    // Strictly rising ids mean the list is sorted and free of duplicates. Starting at 1 skips
    // lists with no id or one.
    for (size_t i = 1; i < h.b->interface_id_count; i++)
      EXPECT_LT(h.b->interface_ids[i - 1], h.b->interface_ids[i]);
    expect_modes(m, h.info());
  }
  // An exact count, so a capability that becomes implemented, or a change in the corpus, cannot
  // pass unnoticed.
  EXPECT_EQ(unimplemented, 9u);
}

// The types, constants and variables section of every module through its
// handler, variables skipped (their handler belongs to the variable code),
// then the second execution-mode walk, the built-in and the result types.
TEST_F(SpirvToPyr, CorpusTypesSection)
{
  REQUIRE_CORPUS();
  unsigned checked_layouts = 0, sizes = 0;
  for (const CorpusModule &m : corpus()) {
    std::string cap;
    if (declares_unimplemented(m, &cap))
      continue;
    SCOPED_TRACE(m.path);
    Capture c;
    Head h;
    run_head(h, m.words, stage_of(m.stage), corpus_options(&c), m.entry.c_str());
    ASSERT_FALSE(h.failed) << c.all();
    xlt_builder *b = h.b;
    const uint32_t *w = h.types, *end = b->words + b->word_count;
    try {
      // The walk stops at the first instruction the handler declines, and the returned position is
      // where the functions begin. The skipped opcodes still get their result types, which the
      // table check below relies on.
      w = xlt_foreach_instruction(b, w, end, [](xlt_builder *b, SpvOp op, const uint32_t *w, unsigned count) {
        if (op == SpvOpVariable || op == SpvOpUndef || op == SpvOpUntypedVariableKHR || op == SpvOpConstantSampler)
          return xlt_set_instruction_result_type(b, op, w, count);
        return xlt_handle_variable_or_type_instruction(b, op, w, count);
      });
      // Execution modes given by id refer to constants, so this walk can only come after the
      // section that defines them.
      xlt_handle_execution_modes_with_ids(b);
      xlt_apply_workgroup_size_builtin(b);
      xlt_foreach_instruction(b, w, end, xlt_set_instruction_result_type);
    } catch (const xlt_failure &) {
      ADD_FAILURE() << c.all();
      continue;
    }
    EXPECT_EQ((w[0] & 0xffff), uint32_t(SpvOpFunction));
    // Scans the whole module again from its first instruction. Word 2 is the result id for this
    // class of opcode, and each such id must have received a type, in the types section and in
    // function bodies alike.
    for (const uint32_t *i = b->words + 5; i < end; i += i[0] >> 16)
      if (result_type_args_for_opcode(i[0] & 0xffff) == xlt_result_type_and_id) {
        ASSERT_NE(b->values[i[2]].type, nullptr) << spirv_op_to_string(i[0] & 0xffff) << " %" << i[2];
      }
    if (!m.workgroup_size.empty()) {
      const uint16_t *ws = h.info().workgroup_size;
      EXPECT_EQ(std::to_string(ws[0]) + " " + std::to_string(ws[1]) + " " + std::to_string(ws[2]), m.workgroup_size);
      EXPECT_FALSE(h.info().workgroup_size_variable);
      sizes++;
    }
    // Offsets, strides and row-major flags as the decorations state them.
    for (const std::string &l : m.layout) {
      // An entry such as "12.0.Offset=16" splits into id 12, member 0 and the decoration's name,
      // with 16 as the value.
      std::vector<std::string> p = split(l.substr(0, l.find('=')), '.');
      const uint32_t id = std::stoul(p[0]), value = std::stoul(l.substr(l.find('=') + 1));
      const int member = std::stoi(p[1]);
      xlt_type *t = b->values[id].type;
      ASSERT_NE(t, nullptr) << l;
      // The decoration sits on the array type, so the member number is not used. Strides are
      // compared only on arrays without blocks inside, and these entries do not add to the layout
      // count.
      if (p[2] == "ArrayStride") {
        if (t->base_type == xlt_base_type_array && !xlt_type_contains_block(b, t)) {
          EXPECT_EQ(t->stride, value) << l;
        }
        continue;
      }
      ASSERT_EQ(t->base_type, xlt_base_type_struct) << l;
      // Matrix decorations stand on the struct member even when it is an array of matrices, so the
      // arrays are peeled off to reach the matrix.
      xlt_type *mt = xlt_type_without_array(t->members[member]);
      if (p[2] == "Offset") {
        // The offset is kept both in the front end's type record and in the GLSL type built from
        // it, and the two must agree.
        EXPECT_EQ(t->offsets[member], value) << l;
        EXPECT_EQ(glsl_get_struct_field_data(t->type, member)->offset, int(value)) << l;
      } else if (p[2] == "MatrixStride") {
        // A row-major matrix keeps the stride on its rows (the column type).
        EXPECT_EQ((mt->row_major_builtin & 1) ? mt->array_element->stride : mt->stride, value) << l;
        EXPECT_EQ(glsl_get_explicit_stride(mt->type), value) << l;
      } else {
        EXPECT_TRUE(mt->row_major_builtin & 1) << l;
        EXPECT_TRUE(glsl_matrix_type_is_row_major(mt->type)) << l;
      }
      checked_layouts++;
    }
  }
  // Without these minimums, a corpus list that had lost its size and layout columns would pass
  // with nothing compared.
  EXPECT_GE(sizes, 40u);
  EXPECT_GT(checked_layouts, 1500u);
}

// A translation is keyed by its serialized bytes, so translating a module
// twice (the second time over a heap that other blocks now occupy) gives
// the same bytes, stripped or not.
TEST_F(SpirvToPyr, CorpusTranslationsSerializeAlike)
{
  REQUIRE_CORPUS();
  unsigned compared = 0;
  std::vector<void *> held;
  for (const CorpusModule &m : corpus()) {
    Translated a, b;
    // The Translated argument selects the kit's version, found through the argument's type
    // although this namespace has a translate of its own. Its destructor frees the shader.
    translate(a, m.words, stage_of(m.stage), m.entry.c_str());
    if (!a.shader)
      continue;
    // Blocks of 40 to 184 bytes stay allocated until the end, and the first shader stays alive
    // too, so the second translation gets other addresses. Output that followed pointer order
    // would then differ.
    held.push_back(ralloc_size(nullptr, 40 + 24 * (compared % 7)));
    translate(b, m.words, stage_of(m.stage), m.entry.c_str());
    SCOPED_TRACE(m.path);
    ASSERT_NE(b.shader, nullptr);
    for (bool strip : {false, true}) {
      std::vector<uint8_t> x = pyr_serialized_bytes(a.shader, strip), y = pyr_serialized_bytes(b.shader, strip);
      // The form with both ends stops at the shorter vector, so buffers of different length can be
      // compared without reading past either.
      size_t diff = std::mismatch(x.begin(), x.end(), y.begin(), y.end()).first - x.begin();
      EXPECT_TRUE(x == y) << (strip ? "stripped" : "full") << ": first difference at byte " << diff;
    }
    compared++;
  }
  for (void *p : held)
    ralloc_free(p);
  // Modules that do not translate under the plain driver options are skipped above, so this guards
  // against skipping nearly all of them.
  EXPECT_GT(compared, 500u);
}

// Cut, id-damaged, count-damaged and bit-flipped forms of corpus modules:
// each translation ends in null with an error, never in a crash.
TEST_F(SpirvToPyr, CorpusDamaged)
{
  REQUIRE_CORPUS();
  // The fixed seed repeats the same bit flips on each run, so a failure can be reproduced.
  std::mt19937 rng(41);
  unsigned runs = 0;
  for (size_t k = 0; k < corpus().size(); k += 37) {
    const CorpusModule &m = corpus()[k];
    SCOPED_TRACE(m.path);
    const uint32_t bound = m.words[3];
    // Word positions of the instructions in the undamaged module. The loop also ends on a zero
    // count, which would otherwise never advance.
    std::vector<size_t> starts;
    for (size_t i = 5; i < m.words.size() && (m.words[i] >> 16); i += m.words[i] >> 16)
      starts.push_back(i);
    // Damage may hit a word that does not matter, so a shader is accepted and freed. Null needs an
    // error message, except for at most 5 words: a bare header is refused silently, and cutting at
    // the first instruction leaves just that.
    auto check = [&](const std::vector<uint32_t> &w) {
      Capture c;
      pyr_shader *s = translate(w, driver_options(&c), stage_of(m.stage), m.entry.c_str());
      runs++;
      if (s) {
        ralloc_free(s);
        return;
      }
      EXPECT_TRUE(w.size() <= 5 || c.has_error());
    };
    for (size_t n = 0; n < starts.size() && n < 150; n++) {
      size_t i = starts[n];
      // Keeps only the instruction's first word, so an instruction with operands claims words that
      // are no longer there. The next cut drops that word too and ends on an instruction boundary.
      std::vector<uint32_t> w(m.words.begin(), m.words.begin() + i + 1); // cut inside
      check(w);
      w.pop_back(); // cut at the instruction
      check(w);
      // A count of 0 stalls a naive walker, 1 makes the operands look like instructions, and
      // 0xffff reaches far ahead, usually past the end.
      for (uint32_t count : {0u, 1u, 0xffffu}) {
        w = m.words;
        w[i] = count << 16 | (w[i] & 0xffff);
        check(w);
      }
      unsigned len = m.words[i] >> 16;
      // The bound is the lowest id out of range, and 0xffffffff overflows if anything is added to
      // it. Only the first three operands are replaced, and literals among them are hit as well.
      for (uint32_t id : {bound, 0xffffffffu})
        for (unsigned j = 1; j < len && j < 4; j++) {
          w = m.words;
          w[i + j] = id;
          check(w);
        }
    }
    for (int f = 0; f < 40; f++) {
      std::vector<uint32_t> w = m.words;
      // The index starts at 5, so the header stays intact and the damage gets beyond the header
      // checks.
      w[5 + rng() % (w.size() - 5)] ^= 1u << (rng() % 32);
      check(w);
    }
  }
  EXPECT_GT(runs, 1000u);
}

TEST_F(SpirvToPyr, ConcurrentTranslations)
{
  REQUIRE_CORPUS();
  // Collects messages instead of asserting, so the threads touch no test state. Each translation
  // has its own capture and each thread its own output vector.
  auto run_all = [](std::vector<std::string> *out) {
    for (size_t k = 0; k < corpus().size(); k += 5) {
      const CorpusModule &m = corpus()[k];
      Capture c;
      pyr_shader *s = translate(m.words, driver_options(&c), stage_of(m.stage), m.entry.c_str());
      ralloc_free(s);
      out->push_back(c.all());
    }
  };
  std::vector<std::string> want;
  // The run on a single thread comes first and sets the expected text. It also finishes any
  // one-time setup before the threads start.
  run_all(&want);
  // Sized before the threads start, because each keeps a pointer to its element and growing the
  // vector would move them. The results are read only after all have joined.
  std::vector<std::vector<std::string>> got(8);
  std::vector<std::thread> threads;
  for (auto &g : got)
    threads.emplace_back(run_all, &g);
  for (auto &t : threads)
    t.join();
  for (const auto &g : got)
    EXPECT_EQ(g, want);
}

} // namespace

} // namespace spirv_to_pyr_test
