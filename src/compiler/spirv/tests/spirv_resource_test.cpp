// Resource instructions end to end: textures, storage images, atomics, ray
// tracing, mesh outputs and the non-semantic sets, from glslangValidator and
// spirv-as modules translated.
#include <algorithm>
#include <map>
#include <regex>

#include "compiler/spirv/tests/spirv_test_kit.h"

namespace spirv_resource_test {

namespace {

// Nothing is added to GlslTypes; the derived name gives these tests a gtest suite of their own, so
// they report and filter as Resources.*.
struct Resources : GlslTypes {};

// One spirv-as case: a body spliced into a module, then either the first
// error's message or a pattern the printed IR must match (and the IR valid).
struct Case {
  // SPIR-V assembly that takes the place of "; BODY". It may use any id the module defines above
  // that mark. In these modules OpReturn follows the mark, so a body must leave its block open and
  // not end it with a terminator.
  const char *body;
  // The first character picks the kind of check. With "!" the rest must equal the first error
  // exactly; anything else is a pattern that may match anywhere in the printed IR.
  const char *expect; // a regex over the IR, or the error message after "!"
  // Text for the "; DECORATIONS" mark, before the types. It usually holds an OpDecorate on an id
  // that the body or the module defines later, but ColorAttachmentRead puts an OpExecutionMode
  // there, which works because its mark directly follows the other execution modes.
  const char *decorations = "";
  // Looked at only when `expect` starts with "!"; on a pattern case it has no effect.
  const char *note = nullptr; // more text the failure message holds
};

// Builds the assembly text for one case. Each mark must be present in the module: find would
// otherwise give npos, and replace throws std::out_of_range for that position. Only the first
// occurrence of a mark is replaced.
std::string splice(const char *module, const Case &c)
{
  std::string m = module;
  // 13 and 6 are the lengths of "; DECORATIONS" and "; BODY", so the mark disappears entirely and
  // the line break after it stays. A mark that is renamed needs its count changed here as well.
  m.replace(m.find("; DECORATIONS"), 13, c.decorations);
  m.replace(m.find("; BODY"), 6, c.body);
  return m;
}

// How a table's modules are made and translated.
struct Setup {
  zuna_shader_stage stage;
  // Target environment handed to the assembler. From SPIR-V 1.4 on, an entry point must list every
  // global variable it uses and not just inputs and outputs, so a variable added to one of the
  // modules also belongs in its OpEntryPoint line.
  const char *env = "spv1.5";
  const char *val_env = nullptr; // spirv-val checks the modules that must translate
  // Called on the assembled words of each case just before translation. It is a plain function
  // pointer, so a lambda given here cannot capture anything.
  void (*fix)(std::vector<uint32_t> &) = nullptr; // puts in enumerants newer than spirv-as
  // Copied into the translator's options for each case of the table.
  bool debug_info = false;
};

// Takes each case through splice, assemble, optional validation, optional patching and
// translation, then checks either the error or the IR. The ASSERT inside returns from this
// function, so a pattern case that fails to translate ends the whole table, while a failed EXPECT
// lets the later cases run.
void run_cases(const char *module, const std::vector<Case> &cases, const Setup &setup)
{
  for (const Case &c : cases) {
    // Assembled afresh for each case, so the in-place edits of `fix` never reach the next one.
    std::vector<uint32_t> words = assemble(splice(module, c), setup.env);
    if (setup.val_env && c.expect[0] != '!') {
      EXPECT_EQ(spirv_val(words, setup.val_env), "") << c.body;
    }
    if (setup.fix)
      setup.fix(words);
    // A new Translated for each case keeps the messages apart: the options are built around its
    // t.c, and an error left from an earlier case would otherwise be taken for this one's.
    Translated t;
    xlt_translate_options o = driver_options(&t.c);
    o.debug_info = setup.debug_info;
    t.shader = spirv_to_pyr(words.data(), words.size(), nullptr, setup.stage, "main", &o, nullptr);
    if (c.expect[0] == '!') {
      // Only the first "!" is a marker. The expectation "!!is_array" therefore wants the message
      // "!is_array", which is the text of a failed condition.
      EXPECT_EQ(t.error(), c.expect + 1) << c.body;
      // An error has to come with a null shader as well; a message beside a usable result counts
      // as a failure.
      EXPECT_EQ(t.shader, nullptr);
      // The note is searched for among the error-level messages, apart from the exact comparison
      // above, so it can hold text such as a source location that t.error() leaves out.
      if (c.note) {
        EXPECT_NE(t.c.find(XLT_DEBUG_ERROR, c.note), nullptr) << t.c.all();
      }
      continue;
    }
    // Must stop here on null, because the validation and the printing below both need a shader.
    ASSERT_NE(t.shader, nullptr) << c.body << "\n" << t.c.all();
    EXPECT_PYR_VALID(t.shader) << c.body;
    const std::string ir = t.ir();
    // regex_search accepts a match anywhere in the text. In this regex dialect "." does not match
    // a line break, so the patterns write (.*\n)* to skip lines and [\s\S] for any character, and
    // \1, \2 tie a later operand to the value an earlier line defined.
    EXPECT_TRUE(std::regex_search(ir, std::regex(c.expect))) << c.body << "\n  wanted: " << c.expect << "\n" << ir;
  }
}

// A fragment shader with 2D, 2D-array, multisampled and 64-bit images and
// outputs of each result shape the cases store.
const char *const k_fragment = R"(
OpCapability Shader
OpCapability ImageQuery
OpCapability SparseResidency
OpCapability MinLod
OpCapability Int64
OpCapability Int64ImageEXT
OpCapability ImageGatherExtended
OpCapability Float16
OpExtension "SPV_EXT_shader_image_int64"
OpMemoryModel Logical GLSL450
OpEntryPoint Fragment %main "main" %out %outi %outs %out2 %outi2 %t2d %t2da %tms
OpExecutionMode %main OriginUpperLeft
OpDecorate %out Location 0
OpDecorate %outi Location 1
OpDecorate %outi Flat
OpDecorate %outs Location 2
OpDecorate %outs Flat
OpDecorate %out2 Location 3
OpDecorate %outi2 Location 4
OpDecorate %outi2 Flat
; DECORATIONS
%void = OpTypeVoid
%fn = OpTypeFunction %void
%float = OpTypeFloat 32
%half = OpTypeFloat 16
%int = OpTypeInt 32 1
%uint = OpTypeInt 32 0
%u64 = OpTypeInt 64 0
%v2 = OpTypeVector %float 2
%v3 = OpTypeVector %float 3
%v4 = OpTypeVector %float 4
%v2i = OpTypeVector %int 2
%v4i = OpTypeVector %int 4
%img2d = OpTypeImage %float 2D 0 0 0 1 Unknown
%img2da = OpTypeImage %float 2D 0 1 0 1 Unknown
%imgms = OpTypeImage %float 2D 0 0 1 1 Unknown
%si2d = OpTypeSampledImage %img2d
%si2da = OpTypeSampledImage %img2da
%sparse = OpTypeStruct %int %v4
%p_si2d = OpTypePointer UniformConstant %si2d
%p_si2da = OpTypePointer UniformConstant %si2da
%p_ms = OpTypePointer UniformConstant %imgms
%t2d = OpVariable %p_si2d UniformConstant
%t2da = OpVariable %p_si2da UniformConstant
%tms = OpVariable %p_ms UniformConstant
%p_out = OpTypePointer Output %v4
%p_outi = OpTypePointer Output %v4i
%p_outs = OpTypePointer Output %int
%p_out2 = OpTypePointer Output %v2
%p_outi2 = OpTypePointer Output %v2i
%out = OpVariable %p_out Output
%outi = OpVariable %p_outi Output
%outs = OpVariable %p_outs Output
%out2 = OpVariable %p_out2 Output
%outi2 = OpVariable %p_outi2 Output
%f0 = OpConstant %float 0
%f1 = OpConstant %float 1
%f2 = OpConstant %float 2
%i0 = OpConstant %int 0
%i1 = OpConstant %int 1
%i5 = OpConstant %int 5
%im1 = OpConstant %int -1
%i300 = OpConstant %int 300
%u4 = OpConstant %uint 4
%c2 = OpConstantComposite %v2 %f0 %f1
%c2b = OpConstantComposite %v2 %f1 %f1
%c2c = OpConstantComposite %v2 %f2 %f2
%c3 = OpConstantComposite %v3 %f0 %f1 %f2
%ci2 = OpConstantComposite %v2i %i1 %i1
%ci2b = OpConstantComposite %v2i %im1 %i300
%arr4 = OpTypeArray %v2i %u4
%offs = OpConstantComposite %arr4 %ci2b %ci2 %ci2 %ci2
%main = OpFunction %void None %fn
%l = OpLabel
%a = OpLoad %si2d %t2d
%aa = OpLoad %si2da %t2da
%ms = OpLoad %imgms %tms
; BODY
OpReturn
OpFunctionEnd
)";

// Checks how image operands turn into the sources of a texture instruction. Each good body stores
// its result to the output of the matching shape: %out for four floats, %out2 for two, %outs for
// one int and %outi2 for two. Error texts that look like code, such as "texop ==
// pyr_texop_txf_ms", are the conditions that did not hold.
TEST_F(Resources, TextureInstructions)
{
  // Some values change on the way. Gather component 5 prints as 1, which is 5 mod 4. The offset
  // (-1, 300) prints as (-1, 44), since 300 - 256 = 44 is what eight bits keep. A projective
  // coordinate (0, 1, 2) splits into coord .xy and projector .z. A sparse sample yields five
  // components: .abcd is the texel, struct member 1, and .e the residency code, member 0; the back
  // references check that each reaches its own store.
  std::vector<Case> cases = {
      {"%r = OpImageSampleImplicitLod %v4 %a %c2 Bias %f1\nOpStore %out %r",
       R"(txb %\d+ \(texture_deref\), %\d+ \(sampler_deref\), %\d+ \(0\.0+, 1\.0+\) \(coord\), %\d+ \(1\.0+\) \(bias\), 2D)"},
      {"%r = OpImageGather %v4 %a %c2 %i5 Bias %f1\nOpStore %out %r",
       R"(tg4 .*\(coord\), %\d+ \(1\.0+\) \(bias\), 1 \(gather_component\))"},
      {"%r = OpImageSampleExplicitLod %v4 %a %c2 Grad %c2b %c2c\nOpStore %out %r",
       R"(txd .*\(coord\), %\d+ \(1\.0+, 1\.0+\) \(ddx\), %\d+ \(2\.0+, 2\.0+\) \(ddy\))"},
      {"%r = OpImageSampleExplicitLod %v4 %a %c2 Lod|MinLod %f0 %f1\nOpStore %out %r",
       "!texop == pyr_texop_tex || texop == pyr_texop_txb || texop == pyr_texop_txd"},
      {"%r = OpImageSampleExplicitLod %v4 %a %c2 Grad|Offset %c2b %c2c %ci2\nOpStore %out %r",
       R"(\(ddy\), %\d+ \(0x1, 0x1\) \(offset\))"},
      {"%r = OpImageSampleImplicitLod %v4 %a %c2 ConstOffset|Offset %ci2 %ci2\nOpStore %out %r",
       "!At most one of the ConstOffset, Offset, and ConstOffsets image operands can be used on a given "
       "instruction."},
      {"%r = OpImageSampleProjImplicitLod %v4 %a %c3\nOpStore %out %r",
       R"(32x2 +(%\d+) = mov %\d+ \(.*\)\.xy\n +32 +(%\d+) = mov %\d+ \(.*\)\.z\n.*tex .*\1 \(coord\), \2 \(projector\), 2D)"},
      {"%r = OpImageSampleProjImplicitLod %v4 %a %c2\nOpStore %out %r",
       "!Coordinate value passed has fewer components than sampler dimensionality."},
      {"%r = OpImageSampleProjImplicitLod %v4 %aa %c3\nOpStore %out %r", "!!is_array"},
      {"%r = OpImageQueryLod %v2 %aa %c2\nOpStore %out2 %r", R"(lod %\d+ \(texture_deref\), %\d+ \(sampler_deref\), %\d+ \(0\.0+, 1\.0+\) \(coord\), 2D)"},
      {"%r = OpImageSampleImplicitLod %v4 %aa %c2\nOpStore %out %r",
       "!Coordinate value passed has fewer components than sampler dimensionality."},
      {"%r = OpImageSampleExplicitLod %v4 %a %ci2 Lod %f0\nOpStore %out %r",
       "!Unless the Kernel capability is being used, the coordinate parameter OpImageSampleExplicitLod must be "
       "floating point."},
      {"%s = OpImageSparseSampleImplicitLod %sparse %a %c2\n%t = OpCompositeExtract %v4 %s 1\n"
       "%code = OpCompositeExtract %int %s 0\nOpStore %out %t\nOpStore %outs %code",
       R"(32x5 +(%\d+) = \(float32\)tex .*sparse, 2D\n +32 +(%\d+) = mov \1\.e\n +32x4 +(%\d+) = mov \1\.abcd\n(.*\n)*.*store_deref \(%\d+, \3\)(.*\n)*.*store_deref \(%\d+, \2\))"},
      {"%r = OpImageGather %v4 %a %c2 %i0 ConstOffsets %offs\nOpStore %out %r",
       R"(tg4 .*0 \(gather_component\), \{ \(-1, 44\), \(1, 1\), \(1, 1\), \(1, 1\) \})"},
      {"%r = OpImageGather %v4 %a %c2 %i0 Offset|ConstOffsets %ci2 %offs\nOpStore %out %r",
       "!At most one of the ConstOffset, Offset, and ConstOffsets image operands can be used on a given "
       "instruction."},
      {"%r = OpImageGather %v4 %a %c2 %i0 ConstOffsets %ci2\nOpStore %out %r",
       "!ConstOffsets must be an array of size four of vectors of two integer components"},
      {"%r = OpImageSampleImplicitLod %v4 %a %c2\nOpStore %out %r", R"(tex .*texture non-uniform, sampler non-uniform)",
       "OpDecorate %a NonUniform"},
      {"%r = OpImageQueryLevels %int %ms\nOpStore %outs %r", R"(store_deref \(%\d+, %\d+ \(0x1\)\))"},
      {"%r = OpImageQuerySamples %int %ms\nOpStore %outs %r", R"(= \(int32\)texture_samples %\d+ \(texture_deref\), 2D-MSAA)"},
      {"%im = OpImage %img2d %a\n%r = OpImageQuerySizeLod %v2i %im %i0\nOpStore %outi2 %r",
       R"(32x2 +%\d+ = \(int32\)txs %\d+ \(texture_deref\), %\d+ \(0x0\) \(lod\), 2D)"},
      {"%im = OpImage %img2d %a\n%r = OpImageSampleImplicitLod %v4 %im %c2\nOpStore %out %r",
       "!SpvOpImageSampleImplicitLod requires an image of type OpTypeSampledImage"},
      {"%r = OpImageFetch %v4 %ms %ci2 Sample %i0\nOpStore %out %r", R"(txf_ms .*\(ms_index\), 2D-MSAA)"},
      {"%im = OpImage %img2d %a\n%r = OpImageFetch %v4 %im %ci2 Sample %i0\nOpStore %out %r",
       "!texop == pyr_texop_txf_ms"},
      {"%r = OpImageSampleImplicitLod %v2 %a %c2\nOpStore %out2 %r",
       "!glsl_get_vector_elements(ret_type->type) == pyr_tex_instr_result_size(instr)"},
  };
  // Only the stage is given, so the table runs as spv1.5 with no validator, patching or debug
  // info. The lod query on the array image passes with a two-component coordinate, while a sample
  // of the same image with that coordinate fails because the layer is missing.
  run_cases(k_fragment, cases, {ZUNA_SHADER_FRAGMENT});
}

// A warning-only case: the levels of a multisampled texture are 1.
TEST_F(Resources, QueryLevelsOfMultisampled)
{
  Translated t;
  // The braces build a Case whose `expect` is empty and unused here, since splice reads only the
  // body and the decorations. The test stands outside the table because run_cases looks at errors
  // and never at warnings.
  translate(t, assemble(splice(k_fragment, {"%r = OpImageQueryLevels %int %ms\nOpStore %outs %r", ""}), "spv1.5"),
            ZUNA_SHADER_FRAGMENT);
  ASSERT_NE(t.shader, nullptr) << t.c.all();
  EXPECT_NE(t.c.find(XLT_DEBUG_WARNING, "OpImageQueryLevels 'Sampled Image' should have an MS of 0, but found MS of "
                                        "1.  Replacing query with constant value 1."),
            nullptr);
  // The warning alone would not prove the replacement, so the IR must also hold no query at all.
  EXPECT_EQ(t.ir().find("query_levels"), std::string::npos);
}

// A compute shader with storage images, a storage buffer, a workgroup
// variable and an atomic counter; the cases store their results to the
// buffer's member 2 (and 3 for 64-bit ones).
const char *const k_compute = R"(
OpCapability Shader
OpCapability ImageQuery
OpCapability Int64
OpCapability Int16
OpCapability AtomicStorage
OpCapability StorageImageExtendedFormats
OpCapability StorageBuffer16BitAccess
OpCapability VulkanMemoryModel
OpCapability VulkanMemoryModelDeviceScope
OpExtension "SPV_KHR_16bit_storage"
OpExtension "SPV_KHR_vulkan_memory_model"
OpMemoryModel Logical Vulkan
OpEntryPoint GLCompute %main "main" %img %imga %imgrg %buf %wg %ctr
OpExecutionMode %main LocalSize 1 1 1
OpDecorate %img DescriptorSet 0
OpDecorate %img Binding 0
OpDecorate %imga DescriptorSet 0
OpDecorate %imga Binding 1
OpDecorate %imgrg DescriptorSet 0
OpDecorate %imgrg Binding 3
OpDecorate %Buf Block
OpMemberDecorate %Buf 0 Offset 0
OpMemberDecorate %Buf 1 Offset 4
OpMemberDecorate %Buf 2 Offset 8
OpMemberDecorate %Buf 3 Offset 16
OpDecorate %buf DescriptorSet 0
OpDecorate %buf Binding 2
OpDecorate %ctr DescriptorSet 0
OpDecorate %ctr Binding 4
; DECORATIONS
%void = OpTypeVoid
%fn = OpTypeFunction %void
%uint = OpTypeInt 32 0
%int = OpTypeInt 32 1
%u16 = OpTypeInt 16 0
%u64 = OpTypeInt 64 0
%bool = OpTypeBool
%v2u = OpTypeVector %uint 2
%v3u = OpTypeVector %uint 3
%v4u = OpTypeVector %uint 4
%v2i = OpTypeVector %int 2
%v3i = OpTypeVector %int 3
%v3u64 = OpTypeVector %u64 3
%img2d = OpTypeImage %uint 2D 0 0 0 2 R32ui
%img2da = OpTypeImage %uint 2D 0 1 0 2 R32ui
%imgrg2d = OpTypeImage %uint 2D 0 0 0 2 Rg32ui
%Buf = OpTypeStruct %uint %u16 %uint %v3u64
%p_buf = OpTypePointer StorageBuffer %Buf
%p_bu = OpTypePointer StorageBuffer %uint
%p_bu16 = OpTypePointer StorageBuffer %u16
%p_b64 = OpTypePointer StorageBuffer %v3u64
%p_wg = OpTypePointer Workgroup %uint
%p_img = OpTypePointer UniformConstant %img2d
%p_imga = OpTypePointer UniformConstant %img2da
%p_imgrg = OpTypePointer UniformConstant %imgrg2d
%p_texel = OpTypePointer Image %uint
%p_ac = OpTypePointer AtomicCounter %uint
%buf = OpVariable %p_buf StorageBuffer
%wg = OpVariable %p_wg Workgroup
%img = OpVariable %p_img UniformConstant
%imga = OpVariable %p_imga UniformConstant
%imgrg = OpVariable %p_imgrg UniformConstant
%ctr = OpVariable %p_ac AtomicCounter
%u0 = OpConstant %uint 0
%u1 = OpConstant %uint 1
%u2 = OpConstant %uint 2
%u3 = OpConstant %uint 3
%u5 = OpConstant %uint 5
%i1 = OpConstant %int 1
%device = OpConstant %uint 1
%relaxed = OpConstant %uint 0
%acqrel = OpConstant %uint 0x48
%acqrel_img = OpConstant %uint 0x808
%acq_and_rel = OpConstant %uint 0x46
%ci2 = OpConstantComposite %v2i %i1 %i1
%ci3 = OpConstantComposite %v3i %i1 %i1 %i1
%texel2 = OpConstantComposite %v2u %u1 %u2
%main = OpFunction %void None %fn
%l = OpLabel
%p0 = OpAccessChain %p_bu %buf %u0
%p16 = OpAccessChain %p_bu16 %buf %u1
%out = OpAccessChain %p_bu %buf %u2
%out64 = OpAccessChain %p_b64 %buf %u3
%im = OpLoad %img2d %img
%ima = OpLoad %img2da %imga
%imrg = OpLoad %imgrg2d %imgrg
; BODY
OpReturn
OpFunctionEnd
)";

// Covers the storage-image side: reads, writes, size queries and atomics through a texel pointer.
// Availability and visibility sit on opposite sides of the access: the write has its AVAILABLE
// barrier before the store, the read its VISIBLE barrier after the load. Either flag without
// NonPrivateTexel is an error.
TEST_F(Resources, ImageInstructions)
{
  // The two-component texel (1, 2) is widened to a vec4 whose third and fourth sources are one and
  // the same value, which \2 checks. The size query is made in 32 bits and then widened to the
  // 64-bit result type. SignExtend turns the destination type of an unsigned image into int32. A
  // pattern built from (?!barrier) steps over one character at a time and refuses to start on
  // "barrier", so from ^ to $ the IR may contain none.
  std::vector<Case> cases = {
      // A plain read: an undefined sample and lod 0, no barrier.
      {"%r = OpImageRead %v4u %im %ci2\n%x = OpCompositeExtract %uint %r 0\nOpStore %out %x",
       R"((%\d+) = undefined\n(.*\n)*.*@image_deref_load \(%\d+, %\d+, \1, %\d+ \(0x0\)\) \(image_dim=2D, image_array=false, format=PIPE_FORMAT_R32_UINT, access=none, dest_type=uint32\))"},
      {"%r = OpImageRead %v4u %im %ci2 MakeTexelVisible %device\n%x = OpCompositeExtract %uint %r 0\nOpStore %out %x",
       "!MakeTexelVisible requires NonPrivateTexel to also be set."},
      {"%r = OpImageRead %v4u %im %ci2 MakeTexelVisible|NonPrivateTexel %device\n"
       "%x = OpCompositeExtract %uint %r 0\nOpStore %out %x",
       R"(@image_deref_load .*\n +@barrier \(execution_scope=NONE, memory_scope=DEVICE, mem_semantics=NONE\|VISIBLE, mem_modes=image\))"},
      {"OpImageWrite %im %ci2 %texel2 MakeTexelAvailable %device", "!MakeTexelAvailable requires NonPrivateTexel to also be set."},
      {"OpImageWrite %imrg %ci2 %texel2 MakeTexelAvailable|NonPrivateTexel %device",
       R"(32x4 +(%\d+) = vec4 .*, (%\d+), \2\n(.*\n)*.*@barrier \(execution_scope=NONE, memory_scope=DEVICE, mem_semantics=NONE\|AVAILABLE, mem_modes=image\)\n(.*\n)?.*@image_deref_store \(%\d+, %\d+, %\d+, \1, %\d+ \(0x0\)\) .*src_type=uint32)"},
      {"%r = OpImageQuerySize %v3u64 %ima\nOpStore %out64 %r",
       R"(32x3 +(%\d+) = @image_deref_size \(%\d+, %\d+ \(0x0\)\) \(image_dim=2D, image_array=true.*\n(.*\n)*.*64x3 +%\d+ = u2u64 \1)"},
      {"%tp = OpImageTexelPointer %p_texel %img %ci2 %u0\n%r = OpAtomicIAdd %uint %tp %device %acqrel_img %u5\nOpStore %out %r",
       R"(mem_semantics=REL, mem_modes=image\)\n.*@image_deref_atomic \(.*access=coherent, atomic_op=iadd\)\n +@barrier \(execution_scope=NONE, memory_scope=DEVICE, mem_semantics=ACQ, mem_modes=image\))"},
      {"%tp = OpImageTexelPointer %p_texel %img %ci2 %u0\n%r = OpAtomicIAdd %uint %tp %device %relaxed %u5\nOpStore %out %r",
       R"(^((?!barrier)[\s\S])*image_deref_atomic((?!barrier)[\s\S])*$)"},
      {"%tp = OpImageTexelPointer %p_texel %img %ci2 %u0\n%r = OpAtomicLoad %uint %tp %device %relaxed\nOpStore %out %r",
       R"(@image_deref_load .*access=coherent\|atomic, dest_type=uint32)"},
      {"%tp = OpImageTexelPointer %p_texel %img %ci2 %u0\n%r = OpAtomicFlagTestAndSet %bool %tp %device %relaxed",
       "!Invalid image opcode: SpvOpAtomicFlagTestAndSet (318)"},
      {"%r = OpImageRead %v4u %im %ci2 SignExtend|ZeroExtend\n%x = OpCompositeExtract %uint %r 0\nOpStore %out %x",
       "!SignExtend and ZeroExtend both specified"},
      {"%r = OpImageRead %v4u %im %ci2 SignExtend\n%x = OpCompositeExtract %uint %r 0\nOpStore %out %x",
       R"(@image_deref_load .*dest_type=int32)"},
      {"%r = OpImageQuerySamples %uint %im\nOpStore %out %r", R"(@image_deref_samples \(%\d+\) \(image_dim=2D)"},
  };
  // Every image here has a known format and dimension, and the patterns expect these on the
  // intrinsic itself (PIPE_FORMAT_R32_UINT, image_dim=2D) in addition to the deref it is given.
  run_cases(k_compute, cases, {ZUNA_SHADER_COMPUTE});
}

// Covers atomics on a storage buffer (%p0, %p16), a workgroup variable (%wg) and an atomic counter
// (%ctr). Buffer accesses carry access=coherent and the workgroup load does not. An
// acquire-release atomic is wrapped in two barriers, REL before it and ACQ after it, while a
// relaxed one must have none.
TEST_F(Resources, AtomicInstructions)
{
  // Several operations are rewritten as others. Subtracting 5 becomes an add of ineg 5, and a
  // 16-bit decrement adds 0xffff, which is -1 in that width. SPIR-V names the new value before the
  // comparator (%u5, then %u3), but the IR wants them the other way round, so 0x3 comes before
  // 0x5. Test-and-set compares with 0 and swaps in 0xffffffff, and its boolean is "old value not
  // equal to 0".
  std::vector<Case> cases = {
      {"%r = OpAtomicISub %uint %p0 %device %relaxed %u5\nOpStore %out %r",
       R"((%\d+) = ineg %\d+ \(0x5\)\n(.*\n)*.*@deref_atomic \(%\d+, \1\) \(access=coherent, atomic_op=iadd\))"},
      {"%r = OpAtomicIDecrement %u16 %p16 %device %relaxed\n%w = OpUConvert %uint %r\nOpStore %out %w",
       R"(= u2u32 %\d+)"},
      {"%r = OpAtomicIDecrement %u16 %p16 %device %relaxed\nOpStore %p16 %r",
       R"(16 +%\d+ = @deref_atomic \(%\d+, %\d+ \(0xffff\)\) \(access=coherent, atomic_op=iadd\))"},
      {"%r = OpAtomicCompareExchange %uint %p0 %device %relaxed %relaxed %u5 %u3\nOpStore %out %r",
       R"(@deref_atomic_swap \(%\d+, %\d+ \(0x3\), %\d+ \(0x5\)\) \(access=coherent, atomic_op=cmpxchg\))"},
      {"%r = OpAtomicLoad %uint %wg %device %relaxed\nOpStore %out %r", R"(@load_deref \(%\d+\) \(access=atomic\))"},
      {"%r = OpAtomicLoad %uint %p0 %device %relaxed\nOpStore %out %r", R"(@load_deref \(%\d+\) \(access=coherent\|atomic\))"},
      {"%r = OpAtomicIAdd %uint %p0 %device %acqrel %u5\nOpStore %out %r",
       R"(mem_semantics=REL, mem_modes=ssbo\|global\)\n.*@deref_atomic .*\n +@barrier \(execution_scope=NONE, memory_scope=DEVICE, mem_semantics=ACQ, mem_modes=ssbo\|global\))"},
      {"%r = OpAtomicIAdd %uint %p0 %device %relaxed %u5\nOpStore %out %r", R"(^((?!barrier)[\s\S])*$)"},
      {"%r = OpAtomicSMin %uint %ctr %device %relaxed %u5\nOpStore %out %r", "!Invalid uniform atomic"},
      {"%r = OpAtomicIIncrement %uint %ctr %device %relaxed\nOpStore %out %r",
       R"(@atomic_counter_inc_deref \(%\d+, %\d+ \(0x1\)\))"},
      {"%r = OpAtomicCompareExchange %uint %ctr %device %relaxed %relaxed %u5 %u3\nOpStore %out %r",
       R"(@atomic_counter_comp_swap_deref \(%\d+, %\d+ \(0x3\), %\d+ \(0x5\)\))"},
      {"OpAtomicFlagClear %p0 %device %relaxed", R"(@store_deref \(%\d+, %\d+ \(0x0\)\) \(wrmask=x, access=coherent\|atomic\))"},
      {"%r = OpAtomicFlagTestAndSet %bool %p0 %device %relaxed\n%s = OpSelect %uint %r %u1 %u0\nOpStore %out %s",
       R"((%\d+) = @deref_atomic_swap \(%\d+, %\d+ \(0x0\), %\d+ \(0xffffffff\)\) \(access=coherent, atomic_op=cmpxchg\)\n(.*\n)?.* = ine \1, %\d+ \(0x0\))"},
  };
  run_cases(k_compute, cases, {ZUNA_SHADER_COMPUTE});
}

// Setting Acquire and Release as two separate bits is not a valid ordering, yet the module still
// translates: it gets two warnings and is handled as AcquireRelease.
TEST_F(Resources, AtomicOrderingWarnings)
{
  Translated t;
  // %acq_and_rel is 0x46. Its ordering bits are 0x2 and 0x4, together the 6 that the second
  // warning reports; the remaining 0x40 selects the memory and is not complained about.
  translate(t, assemble(splice(k_compute, {"%r = OpAtomicIAdd %uint %p0 %device %acq_and_rel %u5\nOpStore %out %r", ""})),
            ZUNA_SHADER_COMPUTE);
  ASSERT_NE(t.shader, nullptr) << t.c.all();
  EXPECT_NE(t.c.find(XLT_DEBUG_WARNING, "Multiple memory ordering semantics specified, assuming AcquireRelease."), nullptr);
  EXPECT_NE(t.c.find(XLT_DEBUG_WARNING, "Ignoring unhandled memory semantics: 6\n"), nullptr);
  const std::string ir = t.ir();
  // Both halves must be there, as they are for a proper acquire-release atomic in
  // AtomicInstructions. Keeping only one of them would weaken the ordering without any error.
  EXPECT_NE(ir.find("mem_semantics=REL,"), std::string::npos) << ir;
  EXPECT_NE(ir.find("mem_semantics=ACQ,"), std::string::npos) << ir;
}

// Buffer atomics run by the interpreter: every invocation gets a distinct
// old value of the counter, and the counter ends at the invocation count.
TEST_F(Resources, InterpBufferAtomics)
{
  const char *glsl = R"(#version 450
layout(local_size_x = 8) in;
layout(set = 0, binding = 0) buffer C { uint n; uint hi; } c;
layout(set = 0, binding = 1) buffer O { uint v[]; } o;
void main() {
  o.v[gl_GlobalInvocationID.x] = atomicAdd(c.n, 1u);
  atomicMax(c.hi, gl_GlobalInvocationID.x);
}
)";
  // The last argument runs two groups of local size 8, so 16 invocations with ids 0 to 15. Buffer
  // 0 starts with both counters at 0; buffer 1 starts as 0xdead so that an element nobody wrote
  // stands out.
  auto out = run_compute(glsl, {{0, 0}, std::vector<uint32_t>(16, 0xdead)}, {}, 2);
  // The element accesses below index `out` directly, so the count has to be right before going on.
  ASSERT_EQ(out.size(), 2u);
  // Sixteen additions of 1 from 0 give 16, and the largest invocation id is 15.
  EXPECT_EQ(out[0][0], 16u);
  EXPECT_EQ(out[0][1], 15u);
  std::vector<uint32_t> olds = out[1];
  // The order in which invocations reach the atomic is not part of the test, so the old values are
  // sorted first. They must then be exactly 0 to 15: a value returned twice, or an element left at
  // 0xdead, breaks the sequence at some index.
  std::sort(olds.begin(), olds.end());
  for (uint32_t i = 0; i < 16; i++)
    EXPECT_EQ(olds[i], i);
}

// Image stores read back by later loads of the texture model.
TEST_F(Resources, InterpImageLoadStore)
{
  const char *glsl = R"(#version 450
layout(local_size_x = 1) in;
layout(set = 0, binding = 0, r32ui) uniform uimage2D img;
layout(set = 0, binding = 1) buffer O { uvec4 v[]; } o;
void main() {
  imageStore(img, ivec2(1, 2), uvec4(7u));
  o.v[0] = imageLoad(img, ivec2(1, 2));
  o.v[1] = imageLoad(img, ivec2(2, 2));
}
)";
  // The first list stands for binding 0, the image, so that the output buffer keeps index 1 in the
  // result. Its eight words are the two uvec4 elements of v.
  auto out = run_compute(glsl, {{0}, std::vector<uint32_t>(8, 0xdead)});
  ASSERT_EQ(out.size(), 2u);
  // Word 0 is v[0].x, the texel just written. Word 4 is v[1].x, because a uvec4 takes four words.
  EXPECT_EQ(out[1][0], 7u);
  EXPECT_NE(out[1][4], 7u); // another texel keeps the model's value
}

// A ray-generation shader: trace_ray with its eleven sources, the payload
// deref last.
TEST_F(Resources, TraceRay)
{
  // Each argument of traceRayEXT has a different value, so two sources in the wrong order cannot
  // pass unnoticed. The closing 0 is the payload's location and picks the variable declared with
  // location = 0.
  auto w = compile_glsl(R"(#version 460
#extension GL_EXT_ray_tracing : require
layout(binding = 0) uniform accelerationStructureEXT as;
layout(location = 0) rayPayloadEXT vec4 payload;
void main() {
  traceRayEXT(as, 1u, 0xffu, 2u, 3u, 4u, vec3(0.0), 0.5, vec3(1.0), 9.0, 0);
}
)", "rgen");
  Translated t;
  translate(t, w, ZUNA_SHADER_RAYGEN);
  ASSERT_NE(t.shader, nullptr) << t.c.all();
  EXPECT_PYR_VALID(t.shader);
  // Floats print as their bits: 0.5 is 0x3f000000 and 9.0 is 0x41100000. The \1 at the end
  // requires the last source to be the deref of `payload` and not merely some deref.
  EXPECT_TRUE(std::regex_search(
      t.ir(), std::regex(R"((%\d+) = deref_var &payload (.*\n)*.*@trace_ray \(%\d+, %\d+ \(0x1\), %\d+ \(0xff\), %\d+ \(0x2\), %\d+ \(0x3\), %\d+ \(0x4\), %\d+ \(.*\), %\d+ \(0x3f000000\), %\d+ \(.*\), %\d+ \(0x41100000\), \1\))")))
      << t.ir();
}

// Debug printf: one info record per format, indices from 1, and the
// arguments packed with a 16-bit 3-vector taking 8 bytes.
TEST_F(Resources, DebugPrintf)
{
  auto w = compile_glsl(R"(#version 450
#extension GL_EXT_debug_printf : enable
#extension GL_EXT_shader_explicit_arithmetic_types : enable
layout(local_size_x = 1) in;
void main() {
  debugPrintfEXT("hello");
  debugPrintfEXT("%v3hu %u", u16vec3(1us, 2us, 3us), 7u);
}
)", "comp");
  Translated t;
  // Translates by hand instead of through the translate helper, because debug_printf has to be set
  // in the options before the call.
  xlt_translate_options o = driver_options(&t.c);
  o.debug_printf = true;
  t.shader = spirv_to_pyr(w.data(), w.size(), nullptr, ZUNA_SHADER_COMPUTE, "main", &o, nullptr);
  ASSERT_NE(t.shader, nullptr) << t.c.all();
  EXPECT_PYR_VALID(t.shader);
  EXPECT_TRUE(t.shader->info.uses_printf);
  // Asserted, since the records are indexed below. Two calls with different format strings must
  // give two records.
  ASSERT_EQ(t.shader->printf_info_count, 2u);
  EXPECT_STREQ(t.shader->printf_info[0].strings, "hello");
  EXPECT_EQ(t.shader->printf_info[0].num_args, 0u);
  const pyr_printf_info &second = t.shader->printf_info[1];
  EXPECT_STREQ(second.strings, "%v3hu %u");
  // "%v3hu %u" has eight characters, and the ninth byte is the terminating zero.
  EXPECT_EQ(second.string_size, 9u);
  ASSERT_EQ(second.num_args, 2u);
  // Three 16-bit components hold only 6 bytes, but the vector takes the room of four, 4 x 2 = 8.
  // The plain uint after it takes 4.
  EXPECT_EQ(second.arg_sizes[0], 8u);
  EXPECT_EQ(second.arg_sizes[1], 4u);
  const std::string ir = t.ir();
  // fmt_idx is one more than the position in printf_info: "hello" is record 0 and index 1, and the
  // second format is record 1 and index 2.
  EXPECT_TRUE(std::regex_search(ir, std::regex(R"(@printf \(%\d+\) \(fmt_idx=1\)(.*\n)*.*@printf \(%\d+\) \(fmt_idx=2\))")))
      << ir;
}

// Two packed-index writes of a triangle mesh shader share one index array
// of 3 x 64 elements; each writes four elements from its offset.
TEST_F(Resources, PackedPrimitiveIndices)
{
  // The first write covers elements 0 to 3 and the second 4 to 7, each taking four 8-bit indices
  // out of one 32-bit word; 0x03020100 holds 0, 1, 2, 3 from the low byte up.
  auto w = compile_glsl(R"(#version 450
#extension GL_NV_mesh_shader : require
layout(local_size_x = 1) in;
layout(triangles, max_vertices = 3, max_primitives = 64) out;
void main() {
  writePackedPrimitiveIndices4x8NV(0u, 0x03020100u);
  writePackedPrimitiveIndices4x8NV(4u, 0x07060504u);
}
)", "mesh");
  Translated t;
  translate(t, w, ZUNA_SHADER_MESH);
  ASSERT_NE(t.shader, nullptr) << t.c.all();
  EXPECT_PYR_VALID(t.shader);
  unsigned arrays = 0;
  // Finds the index array by its mode and location and checks the name and length of each one
  // found. The count matters most: a second variable made for the second write would show here as
  // two.
  pyr_foreach_shader_variable(v, t.shader) if (v->data.mode == pyr_var_shader_out && v->data.location == 27)
  {
    arrays++;
    EXPECT_STREQ(v->name, "gl_PrimitiveIndicesNV");
    // Three indices for each of the 64 primitives, so 3 x 64 = 192. The size comes from the
    // declared maximum and not from the eight elements written.
    EXPECT_EQ(glsl_get_length(v->type), 192u);
  }
  EXPECT_EQ(arrays, 1u);
  const std::string ir = t.ir();
  size_t stores = 0;
  // Despite its name, `stores` counts how often unpack_32_4x8 appears and not the store
  // instructions; one is expected for each write. The search resumes one character further on, so
  // the same occurrence is not found twice.
  for (size_t at = ir.find("unpack_32_4x8"); at != std::string::npos; at = ir.find("unpack_32_4x8", at + 1))
    stores++;
  EXPECT_EQ(stores, 2u) << ir;
}

} // namespace

namespace {

// Ray-query reads: a committed object-to-world matrix is four column loads
// of three components; the world origin has no Intersection operand and
// reads the candidate (uncommitted) state.
TEST_F(Resources, RayQueryReads)
{
  // The `true` passed to the matrix query asks for the committed intersection. The origin query
  // has no such argument, so the value it reads must come from the translator's own choice.
  auto w = compile_glsl(R"(#version 460
#extension GL_EXT_ray_query : require
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) uniform accelerationStructureEXT as;
layout(set = 0, binding = 1) buffer O { mat4x3 m; vec3 o; } o;
void main() {
  rayQueryEXT q;
  rayQueryInitializeEXT(q, as, 0u, 0xffu, vec3(0.0), 0.0, vec3(1.0), 9.0);
  o.m = rayQueryGetIntersectionObjectToWorldEXT(q, true);
  o.o = rayQueryGetWorldRayOriginEXT(q);
}
)", "comp");
  Translated t;
  translate(t, w, ZUNA_SHADER_COMPUTE);
  ASSERT_NE(t.shader, nullptr) << t.c.all();
  EXPECT_PYR_VALID(t.shader);
  const std::string ir = t.ir();
  // Joins four copies of the pattern, for columns 0 to 3. Each copy ends with a line break and
  // ".*", which cannot cross another line, so the loads must stand on four consecutive lines in
  // column order.
  std::string columns;
  for (int i = 0; i < 4; i++)
    columns += R"(32x3 +%\d+ = @rq_load \((%\d+)\) \(ray_query_value=intersection_object_to_world, committed=1, column=)" +
               std::to_string(i) + "\\)\n.*";
  EXPECT_TRUE(std::regex_search(ir, std::regex(columns))) << ir;
  // Here the column stays 0, since the origin is a single vector, and committed=0 is what tells
  // this load apart from the matrix loads.
  EXPECT_TRUE(std::regex_search(ir, std::regex(R"(32x3 +%\d+ = @rq_load \(%\d+\) \(ray_query_value=world_ray_origin, committed=0, column=0\))")))
      << ir;
}

// spirv-as predates a few enumerants: a stand-in is assembled and the real
// value put in its place (operand k of every instruction of the opcode).
void patch_operand(std::vector<uint32_t> &w, SpvOp op, unsigned k, uint32_t from, uint32_t to)
{
  // A SPIR-V module starts with a five-word header. After it, the first word of each instruction
  // holds the instruction's word count in the upper 16 bits and its opcode in the lower 16, so
  // adding the count leads to the next instruction.
  for (size_t at = 5; at < w.size(); at += w[at] >> 16) {
    if ((w[at] & 0xffff) == op && k < (w[at] >> 16) - 1 && w[at + 1 + k] == from)
      w[at + 1 + k] = to;
    // A count of zero would leave `at` where it is and loop forever.
    if (!(w[at] >> 16))
      break;
  }
}

// With DescriptorHeapEXT declared an image operand is non-uniform unless
// decorated Uniform; an image reached through an access chain into the
// resource heap reads with the heap intrinsic.
TEST_F(Resources, DescriptorHeap)
{
  const char *const heap_module = R"(
OpCapability Shader
OpCapability SampleRateShading
OpCapability RuntimeDescriptorArray
OpMemoryModel Logical GLSL450
OpEntryPoint GLCompute %main "main" %heap %buf %tex
OpExecutionMode %main LocalSize 1 1 1
OpDecorate %heap BuiltIn SampleMask
OpDecorate %tex DescriptorSet 0
OpDecorate %tex Binding 1
OpDecorate %Buf Block
OpMemberDecorate %Buf 0 Offset 0
OpDecorate %buf DescriptorSet 0
OpDecorate %buf Binding 0
; DECORATIONS
%void = OpTypeVoid
%fn = OpTypeFunction %void
%uint = OpTypeInt 32 0
%int = OpTypeInt 32 1
%float = OpTypeFloat 32
%v2 = OpTypeVector %float 2
%v4 = OpTypeVector %float 4
%v4u = OpTypeVector %uint 4
%v2i = OpTypeVector %int 2
%img = OpTypeImage %uint 2D 0 0 0 2 R32ui
%timg = OpTypeImage %float 2D 0 0 0 1 Unknown
%simg = OpTypeSampledImage %timg
%arr = OpTypeRuntimeArray %img
%p_arr = OpTypePointer UniformConstant %arr
%p_img = OpTypePointer UniformConstant %img
%p_tex = OpTypePointer UniformConstant %simg
%Buf = OpTypeStruct %uint
%p_buf = OpTypePointer StorageBuffer %Buf
%p_bu = OpTypePointer StorageBuffer %uint
%heap = OpVariable %p_arr UniformConstant
%tex = OpVariable %p_tex UniformConstant
%buf = OpVariable %p_buf StorageBuffer
%u0 = OpConstant %uint 0
%u3 = OpConstant %uint 3
%i1 = OpConstant %int 1
%f0 = OpConstant %float 0
%ci2 = OpConstantComposite %v2i %i1 %i1
%c2 = OpConstantComposite %v2 %f0 %f0
%main = OpFunction %void None %fn
%l = OpLabel
%out = OpAccessChain %p_bu %buf %u0
%a = OpLoad %simg %tex
; BODY
OpReturn
OpFunctionEnd
)";
  // The last two cases share a body and differ in the decoration alone. With Uniform on %a the
  // pattern wants the line to end straight after "2D", so no non-uniform flag may follow; without
  // it, both texture and sampler are flagged.
  std::vector<Case> cases = {
      {"%pi = OpAccessChain %p_img %heap %u3\n%im = OpLoad %img %pi\n%r = OpImageRead %v4u %im %ci2\n"
       "%x = OpCompositeExtract %uint %r 0\nOpStore %out %x",
       R"(@image_heap_load \(.*access=non-uniform, dest_type=uint32\))"},
      {"%r = OpImageSampleExplicitLod %v4 %a %c2 Lod %f0\n%x = OpCompositeExtract %float %r 0\n"
       "%y = OpBitcast %uint %x\nOpStore %out %y",
       R"(txl .*texture non-uniform, sampler non-uniform)"},
      {"%r = OpImageSampleExplicitLod %v4 %a %c2 Lod %f0\n%x = OpCompositeExtract %float %r 0\n"
       "%y = OpBitcast %uint %x\nOpStore %out %y",
       R"(txl .*, 2D\n)", "OpDecorate %a Uniform"},
  };
  // No val_env is given, as the validator would see the module before patching, with SampleMask on
  // a variable that is no sample mask.
  run_cases(heap_module, cases, {.stage = ZUNA_SHADER_COMPUTE, .fix = [](std::vector<uint32_t> &w) {
                                   // Operand 0 of OpCapability is the capability itself, and
                                   // operand 2 of OpDecorate is the built-in that follows the
                                   // target and the word BuiltIn.
                                   patch_operand(w, SpvOpCapability, 0, SpvCapabilitySampleRateShading,
                                                 SpvCapabilityDescriptorHeapEXT);
                                   patch_operand(w, SpvOpDecorate, 2, SpvBuiltInSampleMask, SpvBuiltInResourceHeapEXT);
                                 }});
}

// A kernel samples with integer coordinates: texel centres (+ 0.5) on x and
// y, the layer of a 2D array converted as it is. Outside kernels the same
// coordinate fails (TextureInstructions).
TEST_F(Resources, KernelIntegerCoordinates)
{
  // The coordinate is the unsigned vector (1, 2, 7) on an arrayed 2D image, so the sample should
  // land at (1.5, 2.5, 7.0). Half a texel added to the layer as well would give 7.5, which is no
  // longer the layer that was asked for.
  const char *const text = R"(
OpCapability Addresses
OpCapability Kernel
OpCapability ImageBasic
OpCapability LiteralSampler
OpMemoryModel Physical64 OpenCL
OpEntryPoint Kernel %k "k"
%void = OpTypeVoid
%float = OpTypeFloat 32
%uint = OpTypeInt 32 0
%v4 = OpTypeVector %float 4
%v3u = OpTypeVector %uint 3
%img = OpTypeImage %void 2D 0 1 0 0 Unknown ReadOnly
%smp = OpTypeSampler
%si = OpTypeSampledImage %img
%p_out = OpTypePointer CrossWorkgroup %v4
%fn = OpTypeFunction %void %img %smp %p_out
%u1 = OpConstant %uint 1
%u2 = OpConstant %uint 2
%u7 = OpConstant %uint 7
%f0 = OpConstant %float 0
%c = OpConstantComposite %v3u %u1 %u2 %u7
%k = OpFunction %void None %fn
%im = OpFunctionParameter %img
%s = OpFunctionParameter %smp
%o = OpFunctionParameter %p_out
%l = OpLabel
%sim = OpSampledImage %si %im %s
%r = OpImageSampleExplicitLod %v4 %sim %c Lod %f0
OpStore %o %r Aligned 16
OpReturn
OpFunctionEnd
)";
  Translated t;
  const std::vector<uint32_t> words = assemble(text, "spv1.0");
  // Validated as OpenCL, which shows that the integer coordinate is legal input here and not
  // something the translator merely tolerates.
  EXPECT_EQ(spirv_val(words, "opencl1.2"), "");
  translate(t, words, ZUNA_SHADER_KERNEL, "k", PYR_SPIRV_OPENCL);
  ASSERT_NE(t.shader, nullptr) << t.c.all();
  EXPECT_PYR_VALID(t.shader);
  const std::string ir = t.ir();
  // \1 is the converted x, \2 is x + 0.5, \4 is y + 0.5, \5 the converted layer and \6 the vec3
  // that txl samples with. Group 3 is the repeated skip of three lines, hence the gap in the
  // numbers. Since \5 goes from i2f32 straight into the vec3, an add on the layer would fail the
  // match.
  EXPECT_TRUE(std::regex_search(
      ir, std::regex(R"((%\d+) = i2f32 %\d+\n.*\n +32 +(%\d+) = fadd \1, %\d+ \(0\.50*\)\n(.*\n){3}.*(%\d+) = fadd .*\n)"
                     R"(.*\n +32 +(%\d+) = i2f32 %\d+\n +32x3 +(%\d+) = vec3 \2, \4, \5\n.*txl .*\6 \(coord\))")))
      << ir;
}

// spirv-as knows no "ZunaInternal" set: a NonSemantic stand-in's import is
// rewritten with the real name.
void rename_import(std::vector<uint32_t> &w, const std::string &from, const std::string &to)
{
  // The zero-length test in the loop condition ends the walk at a malformed instruction, where
  // adding its count would never advance.
  for (size_t at = 5; at < w.size() && (w[at] >> 16); at += w[at] >> 16) {
    const unsigned n = w[at] >> 16;
    // Word at + 1 is the result id, and the name fills the words from at + 2 to the end of the
    // instruction. Whole words are compared, so the terminator and padding have to agree too.
    if ((w[at] & 0xffff) != SpvOpExtInstImport || Words::str(from) != std::vector<uint32_t>(&w[at + 2], &w[at + n]))
      continue;
    std::vector<uint32_t> name = Words::str(to);
    // The two names need not take the same number of words, so the old one is erased and the new
    // one inserted. "NonSemantic.Stand.In" takes 6 words with its terminator and "ZunaInternal"
    // takes 4, which shortens the instruction from 8 words to 6.
    w.erase(w.begin() + at + 2, w.begin() + at + n);
    w.insert(w.begin() + at + 2, name.begin(), name.end());
    // The count in the first word must follow the new length: the name plus two, for this word and
    // the result id. A stale count would make a reader of the module misplace every instruction
    // after it.
    w[at] = uint32_t(name.size() + 2) << 16 | SpvOpExtInstImport;
    return;
  }
  ADD_FAILURE() << "no import " << from;
}

// The internal set's rounding conversions; an unknown instruction number
// defines nothing, so a later use of its result fails, citing the location
// of the last DebugLine.
TEST_F(Resources, InternalSetAndDebugLocations)
{
  // The DebugLine comes just before the body, so its location is in force for every spliced
  // instruction. Its operands are the source, first and last line (12, 12), then first and last
  // column (3, 3).
  const char *const module = R"(
OpCapability Shader
OpCapability Float16
OpExtension "SPV_KHR_non_semantic_info"
%zi = OpExtInstImport "NonSemantic.Stand.In"
%dbg = OpExtInstImport "NonSemantic.Shader.DebugInfo.100"
OpMemoryModel Logical GLSL450
OpEntryPoint GLCompute %main "main" %buf
OpExecutionMode %main LocalSize 1 1 1
%file = OpString "lib.glsl"
OpDecorate %Buf Block
OpMemberDecorate %Buf 0 Offset 0
OpDecorate %buf DescriptorSet 0
OpDecorate %buf Binding 0
; DECORATIONS
%void = OpTypeVoid
%fn = OpTypeFunction %void
%float = OpTypeFloat 32
%half = OpTypeFloat 16
%uint = OpTypeInt 32 0
%Buf = OpTypeStruct %float
%p_buf = OpTypePointer StorageBuffer %Buf
%p_bf = OpTypePointer StorageBuffer %float
%buf = OpVariable %p_buf StorageBuffer
%u0 = OpConstant %uint 0
%u12 = OpConstant %uint 12
%u3 = OpConstant %uint 3
%f1 = OpConstant %float 1.5
%main = OpFunction %void None %fn
%l = OpLabel
%out = OpAccessChain %p_bf %buf %u0
%src = OpExtInst %void %dbg DebugSource %file
%ln = OpExtInst %void %dbg DebugLine %src %u12 %u12 %u3 %u3
; BODY
OpReturn
OpFunctionEnd
)";
  // Instruction 0 must round up and 1 down, shown by f2f16_ru and f2f16_rd on the constant 1.5.
  // The half result is converted back to float because the buffer holds a float. Number 2 reports
  // no error of its own: the message comes from the store that uses %r, and the note checks the
  // place it names.
  std::vector<Case> cases = {
      {"%h = OpExtInst %half %zi 0 %f1\n%r = OpFConvert %float %h\nOpStore %out %r", R"(= f2f16_ru %\d+ \(1\.50*\))"},
      {"%h = OpExtInst %half %zi 1 %f1\n%r = OpFConvert %float %h\nOpStore %out %r", R"(= f2f16_rd %\d+ \(1\.50*\))"},
      {"%r = OpExtInst %float %zi 2 %f1\nOpStore %out %r", "!Invalid type for an SSA value", "",
       "\n    in SPIR-V source file lib.glsl, line 12, col 3"},
  };
  run_cases(module, cases, {.stage = ZUNA_SHADER_COMPUTE, .fix = [](std::vector<uint32_t> &w) {
                              rename_import(w, "NonSemantic.Stand.In", "ZunaInternal");
                            }, .debug_info = true});
}

// Both operands of the packed-index write must be 32-bit unsigned.
TEST_F(Resources, PackedPrimitiveIndexTypes)
{
  // The packed constants exist in an unsigned and a signed form with the same bits, so the error
  // cases differ from the good one only in the type of an operand.
  const char *const module = R"(
OpCapability MeshShadingNV
OpExtension "SPV_NV_mesh_shader"
OpMemoryModel Logical GLSL450
OpEntryPoint MeshNV %main "main"
OpExecutionMode %main LocalSize 1 1 1
OpExecutionMode %main OutputVertices 3
OpExecutionMode %main OutputPrimitivesNV 2
OpExecutionMode %main OutputTrianglesNV
; DECORATIONS
%void = OpTypeVoid
%fn = OpTypeFunction %void
%uint = OpTypeInt 32 0
%int = OpTypeInt 32 1
%u0 = OpConstant %uint 0
%packed = OpConstant %uint 0x020100
%i0 = OpConstant %int 0
%ipacked = OpConstant %int 0x020100
%main = OpFunction %void None %fn
%l = OpLabel
; BODY
OpReturn
OpFunctionEnd
)";
  // With two triangles at most, the index array has 3 x 2 = 6 elements, the [6] in the pattern.
  // Only this first case goes through the validator; the other two break the typing rule
  // deliberately.
  run_cases(module,
            {
                {"OpWritePackedPrimitiveIndices4x8NV %u0 %packed", R"(\[6\] gl_PrimitiveIndicesNV)"},
                {"OpWritePackedPrimitiveIndices4x8NV %u0 %ipacked",
                 "!Packed Indices type of OpWritePackedPrimitiveIndices4x8NV must be an OpTypeInt with 32-bit Width "
                 "and 0 Signedness."},
                {"OpWritePackedPrimitiveIndices4x8NV %i0 %packed",
                 "!Index Offset type of OpWritePackedPrimitiveIndices4x8NV must be an OpTypeInt with 32-bit Width "
                 "and 0 Signedness."},
            },
            {.stage = ZUNA_SHADER_MESH, .val_env = "vulkan1.2"});
}

// Swaps the opcode of every `from` instruction and leaves the word count in the upper half alone.
// Nothing else moves, so the two opcodes must take their operands in the same layout.
void patch_opcode(std::vector<uint32_t> &w, SpvOp from, SpvOp to)
{
  for (size_t at = 5; at < w.size() && (w[at] >> 16); at += w[at] >> 16)
    if ((w[at] & 0xffff) == from)
      w[at] = (w[at] & 0xffff0000) | to;
}

// A colour attachment read at location 2 reads fragment output slot 6
// (data 0 + 2), one slot, coherent unless the shader declared
// non-coherent reads. The tile-image enumerants are newer than spirv-as:
// SubpassData, Private, OpCopyObject and EarlyFragmentTests stand in.
TEST_F(Resources, ColorAttachmentRead)
{
  const char *const module = R"(
OpCapability Shader
OpCapability InputAttachment
OpMemoryModel Logical GLSL450
OpEntryPoint Fragment %main "main" %att %out
OpExecutionMode %main OriginUpperLeft
; DECORATIONS
OpDecorate %att Location 2
OpDecorate %out Location 0
%void = OpTypeVoid
%fn = OpTypeFunction %void
%float = OpTypeFloat 32
%v4 = OpTypeVector %float 4
%img = OpTypeImage %float SubpassData 0 0 0 2 Unknown
%p_att = OpTypePointer Private %img
%att = OpVariable %p_att Private
%p_out = OpTypePointer Output %v4
%out = OpVariable %p_out Output
%main = OpFunction %void None %fn
%l = OpLabel
%a = OpLoad %img %att
%r = OpCopyObject %v4 %a
OpStore %out %r
; BODY
OpReturn
OpFunctionEnd
)";
  // The bodies are empty because the module itself does the read. The second case only adds the
  // execution mode that stands in for non-coherent reads, so the change from access=coherent to
  // access=none can have no other cause.
  std::vector<Case> cases = {
      {"", R"(32x4 +%\d+ = @load_tile_image \(%\d+ \(0x0\), %\d+ \(0x0\)\) \(.*location=6.*access=coherent)"},
      {"", R"(32x4 +%\d+ = @load_tile_image \(%\d+ \(0x0\), %\d+ \(0x0\)\) \(.*location=6.*access=none)",
       "OpExecutionMode %main EarlyFragmentTests"},
  };
  run_cases(module, cases, {.stage = ZUNA_SHADER_FRAGMENT, .fix = [](std::vector<uint32_t> &w) {
                              // Each call names the position of its enumerant within the
                              // instruction. In OpTypeImage the dimension is operand 2, after the
                              // result id and the sampled type. OpTypePointer has its storage
                              // class at 1, but OpVariable has it at 2, after the result type and
                              // id.
                              patch_operand(w, SpvOpCapability, 0, SpvCapabilityInputAttachment,
                                            SpvCapabilityTileImageColorReadAccessEXT);
                              patch_operand(w, SpvOpExecutionMode, 1, SpvExecutionModeEarlyFragmentTests,
                                            SpvExecutionModeNonCoherentColorAttachmentReadEXT);
                              patch_operand(w, SpvOpTypeImage, 2, SpvDimSubpassData, SpvDimTileImageDataEXT);
                              // The pointer type and the variable both name the storage class and
                              // have to agree, so these two patches belong together. Private is
                              // used for nothing else in the module, so no other variable is
                              // caught.
                              patch_operand(w, SpvOpTypePointer, 1, SpvStorageClassPrivate, SpvStorageClassTileImageEXT);
                              patch_operand(w, SpvOpVariable, 2, SpvStorageClassPrivate, SpvStorageClassTileImageEXT);
                              patch_opcode(w, SpvOpCopyObject, SpvOpColorAttachmentReadEXT);
                            }});
}

// A fetch from a 64-bit integer texture returns 32-bit texels, widened.
TEST_F(Resources, Int64TextureFetch)
{
  // The buffer member is a vector of four 64-bit integers, so the fetched value can be stored as
  // it is and the only conversion in play is the one the translator adds.
  const char *const module = R"(OpCapability Shader
OpCapability Int64
OpCapability Int64ImageEXT
OpExtension "SPV_EXT_shader_image_int64"
OpMemoryModel Logical GLSL450
OpEntryPoint GLCompute %main "main" %t %buf
OpExecutionMode %main LocalSize 1 1 1
OpDecorate %t DescriptorSet 0
OpDecorate %t Binding 0
OpDecorate %Buf Block
OpMemberDecorate %Buf 0 Offset 0
OpDecorate %buf DescriptorSet 0
OpDecorate %buf Binding 1
; DECORATIONS
%void = OpTypeVoid
%fn = OpTypeFunction %void
%u64 = OpTypeInt 64 0
%uint = OpTypeInt 32 0
%int = OpTypeInt 32 1
%v4u64 = OpTypeVector %u64 4
%v2i = OpTypeVector %int 2
%img = OpTypeImage %u64 2D 0 0 0 1 Unknown
%si = OpTypeSampledImage %img
%p_t = OpTypePointer UniformConstant %si
%t = OpVariable %p_t UniformConstant
%Buf = OpTypeStruct %v4u64
%p_buf = OpTypePointer StorageBuffer %Buf
%p_b = OpTypePointer StorageBuffer %v4u64
%buf = OpVariable %p_buf StorageBuffer
%u0 = OpConstant %uint 0
%i1 = OpConstant %int 1
%c = OpConstantComposite %v2i %i1 %i1
%main = OpFunction %void None %fn
%l = OpLabel
%s = OpLoad %si %t
%im = OpImage %img %s
%o = OpAccessChain %p_b %buf %u0
; BODY
OpReturn
OpFunctionEnd
)";
  // \1 is the 32-bit fetch result and \2 its widened copy, and the store must take \2. Storing the
  // fetch directly, or fetching in 64 bits, would both fail the match.
  run_cases(module,
            {{"%r = OpImageFetch %v4u64 %im %c Lod %i1\nOpStore %o %r",
              R"(32x4 +(%\d+) = \(uint32\)txf .*\n +64x4 +(%\d+) = u2u64 \1\n(.*\n)*.*@store_deref \(%\d+, \2\))"}},
            {.stage = ZUNA_SHADER_COMPUTE, .val_env = "vulkan1.2"});
}

} // namespace

namespace {

// Ids of the node-payload module.
enum : uint32_t {
  // node_module writes these numbers straight into the words, so each id has to be unique. The
  // list runs from 1 to 15 here, and the ids defined inside the function start again at 30.
  n_void = 1, n_fnv, n_main, n_uint, n_S, n_arr, n_parr, n_pu, n_pin, n_in, n_u0, n_u1, n_u2, n_scope, n_pfn,
  // n_bound has to stay last: SPIR-V wants the header's bound to be above every id in use, and as
  // the final enumerator it is one more than the largest, 35 after 34. A new id goes in before it.
  n_label = 30, n_alloc, n_elem, n_val, n_inp, n_bound,
};

// A node shader allocating two payloads for node 1 and writing the second
// one's field from its own incoming payload. `result_type` is the
// allocation's result type, `words` its operand count.
std::vector<uint32_t> node_module(uint32_t result_type = n_parr, unsigned words = 5)
{
  // Built word by word instead of through the assembler. 0x10600 is the header's version word for
  // SPIR-V 1.6. The instructions must be added in the order a module prescribes, which is why the
  // offset of n_S is decorated before the struct is declared.
  Words m(n_bound, 0x10600);
  m.op(SpvOpCapability, {SpvCapabilityShader})
      .op(SpvOpCapability, {SpvCapabilityShaderEnqueueAMDX})
      .op_str(SpvOpExtension, {}, "SPV_AMDX_shader_enqueue")
      .op(SpvOpMemoryModel, {SpvAddressingModelLogical, SpvMemoryModelGLSL450})
      .op_str(SpvOpEntryPoint, {SpvExecutionModelGLCompute, n_main}, "main", {n_in})
      .op(SpvOpExecutionMode, {n_main, SpvExecutionModeLocalSize, 32, 1, 1})
      .op(SpvOpMemberDecorate, {n_S, 0, SpvDecorationOffset, 0})
      .op(SpvOpTypeVoid, {n_void})
      .op(SpvOpTypeFunction, {n_fnv, n_void})
      .op(SpvOpTypeInt, {n_uint, 32, 0})
      .op(SpvOpTypeStruct, {n_S, n_uint})
      .op(SpvOpTypeNodePayloadArrayAMDX, {n_arr, n_S})
      .op(SpvOpTypePointer, {n_parr, SpvStorageClassNodePayloadAMDX, n_arr})
      .op(SpvOpTypePointer, {n_pu, SpvStorageClassNodePayloadAMDX, n_uint})
      .op(SpvOpTypePointer, {n_pin, SpvStorageClassNodePayloadAMDX, n_S})
      .op(SpvOpTypePointer, {n_pfn, SpvStorageClassFunction, n_arr})
      .op(SpvOpVariable, {n_pin, n_in, SpvStorageClassNodePayloadAMDX})
      .op(SpvOpConstant, {n_uint, n_u0, 0})
      .op(SpvOpConstant, {n_uint, n_u1, 1})
      .op(SpvOpConstant, {n_uint, n_u2, 2})
      .op(SpvOpConstant, {n_uint, n_scope, SpvScopeWorkgroup})
      .op(SpvOpFunction, {n_void, n_main, 0, n_fnv})
      .op(SpvOpLabel, {n_label});
  // In order: result type, result id, the scope that sees the payloads, the payload count (2) and
  // the node index (1). NodePayloadAllocation finds the last three again in the intrinsic.
  std::vector<uint32_t> alloc = {result_type, n_alloc, n_scope, n_u2, n_u1};
  // Cuts the operand list for the error case. The opcode word counts too, so 4 operands make an
  // instruction of 5 words, one short of the 6 it needs; the operand that falls off is the node
  // index.
  alloc.resize(words);
  // The incoming payload is a pointer to one struct and needs a single index for its field. The
  // allocation points to an array, so its chain takes the element (1) first and then the field
  // (0).
  m.op(SpvOpAllocateNodePayloadsAMDX, alloc)
      .op(SpvOpAccessChain, {n_pu, n_inp, n_in, n_u0})
      .op(SpvOpLoad, {n_uint, n_val, n_inp})
      .op(SpvOpAccessChain, {n_pu, n_elem, n_alloc, n_u1, n_u0})
      .op(SpvOpStore, {n_elem, n_val})
      .op(SpvOpReturn, {})
      .op(SpvOpFunctionEnd, {});
  return m.w;
}

// The allocation becomes one initialize_node_payloads over a node-payload
// variable with the visibility as its execution scope; stores into the
// payloads go through that variable, and the declared payload is the
// incoming one.
TEST_F(Resources, NodePayloadAllocation)
{
  Translated t;
  translate(t, node_module(), ZUNA_SHADER_COMPUTE);
  ASSERT_NE(t.shader, nullptr) << t.c.all();
  EXPECT_PYR_VALID(t.shader);
  const std::string ir = t.ir();
  // Neither variable has a name in the module, so the IR prints them as #0 and #1. They share the
  // NodePayloadAMDX storage class in SPIR-V; what separates them is that one comes from the
  // allocation and the other from an OpVariable, and they must end up in different modes.
  EXPECT_TRUE(std::regex_search(ir, std::regex(R"(decl_var node_payload INTERP_MODE_NONE none struct\[\] #0)"))) << ir;
  EXPECT_TRUE(std::regex_search(ir, std::regex(R"(decl_var node_payload_in INTERP_MODE_NONE none struct #1)"))) << ir;
  // \1 ties the intrinsic to the deref of #0 on the line directly before it, so initializing the
  // incoming payload by mistake would not match. The sources 0x2 and 0x1 are the count and the
  // node index.
  EXPECT_TRUE(std::regex_search(ir, std::regex(R"((%\d+) = deref_var &#0 \(node_payload struct\[\]\)\n)"
                                               R"( +@initialize_node_payloads \(\1, %\d+ \(0x2\), %\d+ \(0x1\)\) )"
                                               R"(\(execution_scope=WORKGROUP\))")))
      << ir;
  // The stored element is element 1 of the allocated array.
  EXPECT_TRUE(std::regex_search(ir, std::regex(R"(deref_array &\(\*%\d+\)\[1\] \(node_payload struct\))"))) << ir;
}

TEST_F(Resources, NodePayloadAllocationErrors)
{
  // The first two rows give the allocation a wrong result type, once a pointer in another storage
  // class (Function) and once no pointer at all, and both must end in the same message. The third
  // keeps the right type and drops an operand.
  for (auto [type, words, error] : std::vector<std::tuple<uint32_t, unsigned, const char *>>{
           {n_pfn, 5, "The result of OpAllocateNodePayloadsAMDX must be a NodePayloadAMDX pointer"},
           {n_uint, 5, "The result of OpAllocateNodePayloadsAMDX must be a NodePayloadAMDX pointer"},
           {n_parr, 4, "SpvOpAllocateNodePayloadsAMDX has 5 words, needs at least 6"},
       }) {
    Translated t;
    translate(t, node_module(type, words), ZUNA_SHADER_COMPUTE);
    EXPECT_EQ(t.shader, nullptr);
    // Compared in full, so the failure has to be reported at the allocation itself and not later,
    // when the access chain uses its result.
    EXPECT_EQ(t.error(), error);
  }
}

} // namespace

} // namespace spirv_resource_test
