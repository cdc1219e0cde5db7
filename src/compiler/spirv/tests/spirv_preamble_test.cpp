// The preamble from spirv-as modules: execution modes, capabilities, the
// memory model, imports and entry points; decorations and the kernel
// wrapper on builder-made records.
#include "compiler/pyr/pyr_deref.h"
#include "pyr_validate.h"
#include "spirv_test_kit.h"

namespace spirv_preamble_test {

namespace {

// Feeds small preambles to the code that reads the start of a SPIR-V module and checks the error
// message or the state left in the builder. Most preambles are text assembled by spirv-as; those
// it cannot express are put together word by word. HeadRun ties one run to its messages, its
// builder and the words that the builder points into, so a test with several cases makes a fresh
// one for each. The last two tests use a successful run just to get a working builder, then hang
// hand-made records on it.
const char *model_of(zuna_shader_stage s)
{
  switch (s) {
  case ZUNA_SHADER_GEOMETRY: return "Geometry";
  case ZUNA_SHADER_FRAGMENT: return "Fragment";
  case ZUNA_SHADER_TESS_EVAL: return "TessellationEvaluation";
  case ZUNA_SHADER_KERNEL: return "Kernel";
  case ZUNA_SHADER_VERTEX: return "Vertex";
  // Stages not listed, compute among them, are declared as GLCompute. A test for another stage,
  // such as tessellation control, would need its own case here.
  default: return "GLCompute";
  }
}

// A preamble of one entry point "main" with the given lines after it.
std::string module(zuna_shader_stage stage, const std::string &lines,
                   const std::string &caps = "OpCapability Shader\n")
{
  // The memory model follows the stage, but the capabilities do not: a kernel caller has to pass
  // Kernel and Addresses itself. %main is never defined as a function, which is enough for tests
  // that stop after the preamble.
  const bool kernel = stage == ZUNA_SHADER_KERNEL;
  return caps + (kernel ? "OpMemoryModel Physical64 OpenCL\n" : "OpMemoryModel Logical GLSL450\n") +
         "OpEntryPoint " + model_of(stage) + " %main \"main\"\n" + lines;
}

// The same preamble from words, for what spirv-as does not know: entry %1.
Words entry_words(SpvExecutionModel model)
{
  // The entry point is id 1, so an operand that targets it is written as 1. Callers append their
  // own instructions after it and pick higher ids for new results.
  Words w(10);
  // The operands 0 and 1 are the Logical addressing model and the GLSL450 memory model.
  w.op(SpvOpCapability, {SpvCapabilityShader}).op(SpvOpMemoryModel, {0, 1});
  w.op_str(SpvOpEntryPoint, {model, 1}, "main");
  return w;
}

// Holds everything that one run produces. The parts belong together: the options passed to a run
// must capture into this object's own c, or the messages checked afterwards will be missing.
struct HeadRun {
  Capture c;
  Head h;
  // The module stays alive with the builder, whose values point into it.
  std::vector<uint32_t> module_words;
  // Runs the head; the first error message, or "" when none.
  std::string run(zuna_shader_stage stage, const std::string &text, xlt_translate_options o)
  {
    return run_words(stage, assemble(text), o);
  }
  std::string run_words(zuna_shader_stage stage, const std::vector<uint32_t> &words,
                        xlt_translate_options o)
  {
    // The words are copied into the member before the run, because string and operand pointers in
    // the builder refer to them and callers often pass a temporary.
    module_words = words;
    run_head(h, module_words, stage, o);
    const Diagnostic *d = c.find(XLT_DEBUG_ERROR, "");
    // Failure and an error message must go together: a failed run without a message, or a message
    // without a failure, is reported for every case that comes through here.
    EXPECT_EQ(h.failed, d != nullptr);
    if (!d)
      return "";
    std::string t = d->text;
    // The message proper is on an indented line of its own after a heading. The 5 skips the
    // newline and four spaces, and the text is cut at the next newline, so tests can compare it
    // exactly.
    size_t a = t.find("\n    ") + 5;
    return t.substr(a, t.find('\n', a) - a);
  }
  std::string run(zuna_shader_stage stage, const std::string &text)
  {
    // The shorthand captures into this object, so it is the right form whenever a test changes no
    // options.
    return run(stage, text, driver_options(&c));
  }
};

// The fixture is itself a HeadRun, so a test can call run() directly and then use h and c. Further
// runs in the same test use local objects to keep their messages separate.
struct Preamble : GlslTypes, HeadRun {};

// Table of modes against stages. Each row gives either the exact error or a check of the state
// that the modes leave behind.
TEST_F(Preamble, ExecutionModes)
{
  const auto G = ZUNA_SHADER_GEOMETRY, F = ZUNA_SHADER_FRAGMENT, C = ZUNA_SHADER_COMPUTE,
             K = ZUNA_SHADER_KERNEL, T = ZUNA_SHADER_TESS_EVAL;
  struct Case {
    zuna_shader_stage stage;
    // The first mode is written without its prefix, which the loop adds. Further modes follow
    // after a newline with the full "OpExecutionMode %main", since their order can matter, as in
    // the two depth rows.
    const char *modes;
    const char *error; // "" when it passes
    // Null in the rows that expect an error. The checks are plain function pointers, so the
    // lambdas cannot capture anything.
    bool (*check)(xlt_builder *b);
  } cases[] = {
      {G, "Invocations 0", "", [](xlt_builder *b) { return b->shader->info.gs.invocations == 1; }},
      {G, "Invocations 4\nOpExecutionMode %main InputLinesAdjacency\nOpExecutionMode %main OutputTriangleStrip",
       "", [](xlt_builder *b) {
         auto &gs = b->shader->info.gs;
         // A line with adjacency has four vertices, so vertices_in is 4 by way of the input mode,
         // independently of the 4 invocations requested in the same row.
         return gs.invocations == 4 && gs.vertices_in == 4 && gs.input_primitive == 10 && gs.output_primitive == 5;
       }},
      {F, "DepthReplacing\nOpExecutionMode %main DepthGreater", "",
       [](xlt_builder *b) { return b->shader->info.fs.depth_layout == 2; }},
      {F, "DepthGreater\nOpExecutionMode %main DepthReplacing", "",
       [](xlt_builder *b) { return b->shader->info.fs.depth_layout == 2; }},
      {F, "DenormPreserve 32\nOpExecutionMode %main DenormFlushToZero 32",
       "Cannot flush to zero and preserve denorms for the same bit size.", nullptr},
      {F, "RoundingModeRTE 64\nOpExecutionMode %main RoundingModeRTZ 64",
       "Cannot set rounding mode to RTNE and RTZ for the same bit size.", nullptr},
      {F, "DenormPreserve 16\nOpExecutionMode %main DenormFlushToZero 32", "",
       [](xlt_builder *b) { return b->shader->info.float_controls_execution_mode == 0x11; }},
      {F, "RoundingModeRTE 8", "Floating point type not supported", nullptr},
      {F, "SignedZeroInfNanPreserve 8", "",
       [](xlt_builder *b) { return b->fp_math_defaults[XLT_FP_FLOAT] == 7 && b->fp_math_defaults[XLT_FP_DOUBLE] == 0; }},
      {F, "SignedZeroInfNanPreserve 64", "",
       [](xlt_builder *b) { return b->fp_math_defaults[XLT_FP_DOUBLE] == 7; }},
      {F, "LocalSize 8 1 1", "Execution mode LocalSize not supported in stage fragment", nullptr},
      {C, "LocalSize 8 4 2", "", [](xlt_builder *b) {
         auto &i = b->shader->info;
         // Literal sizes make the workgroup size fixed, so the variable flag must be cleared as
         // well as the three numbers set.
         return !i.workgroup_size_variable && i.workgroup_size[0] == 8 && i.workgroup_size[1] == 4 && i.workgroup_size[2] == 2;
       }},
      {C, "LocalSizeId %main %main %main", "",
       [](xlt_builder *b) { return b->shader->info.workgroup_size_variable; }},
      {C, "Initializer", "Unhandled execution mode: SpvExecutionModeInitializer (33)", nullptr},
      {F, "OriginLowerLeft", "", [](xlt_builder *b) { return !b->shader->info.fs.origin_upper_left; }},
      {C, "OriginUpperLeft", "b->shader->info.stage == ZUNA_SHADER_FRAGMENT", nullptr},
      {C, "Invocations 2", "b->shader->info.stage == ZUNA_SHADER_GEOMETRY", nullptr},
      {F, "SpacingEqual", "b->shader->info.stage == ZUNA_SHADER_TESS_CTRL || b->shader->info.stage == ZUNA_SHADER_TESS_EVAL", nullptr},
      {F, "OutputVertices 3", "Execution mode OutputVertices not supported in stage fragment", nullptr},
      {F, "Quads", "b->shader->info.stage == ZUNA_SHADER_GEOMETRY", nullptr},
      {T, "InputPoints", "Invalid tess primitive type: SpvExecutionModeInputPoints (19)", nullptr},
      {G, "Quads", "Invalid GS input mode: SpvExecutionModeQuads (24)", nullptr},
      {T, "Isolines\nOpExecutionMode %main SpacingFractionalOdd\nOpExecutionMode %main VertexOrderCcw", "",
       [](xlt_builder *b) {
         auto &t = b->shader->info.tess;
         // The three modes are stored in separate fields, so all of them must survive together.
         return t.primitive_mode == 3 && t.spacing == 2 && t.ccw;
       }},
      {K, "VecTypeHint 3", "", [](xlt_builder *) { return true; }},
      {K, "ContractionOff", "", [](xlt_builder *b) {
         // 0x7 from the kernel entry point, 0x38 from the mode
         return b->fp_math_defaults[XLT_FP_FLOAT] == 0x3f && b->fp_math_defaults[XLT_FP_BFLOAT16] == 0x38;
       }},
      {K, "SubgroupSize 16\nOpExecutionMode %main SubgroupSize 32", "!b->shader->info.api_subgroup_size", nullptr},
      {C, "DerivativeGroupQuadsNV", "", [](xlt_builder *b) { return b->shader->info.derivative_group == 1; }},
      {F, "DerivativeGroupLinearNV", "zuna_shader_stage_uses_workgroup(b->shader->info.stage)", nullptr},
      {F, "StencilRefGreaterFrontAMD\nOpExecutionMode %main StencilRefLessBackAMD\nOpExecutionMode %main EarlyAndLateFragmentTestsAMD",
       "", [](xlt_builder *b) {
         auto &fs = b->shader->info.fs;
         // Front and back are set to different layouts so that a mix-up of the two faces would
         // show.
         return fs.stencil_front_layout == 2 && fs.stencil_back_layout == 3 && fs.early_and_late_fragment_tests;
       }},
      {F, "PostDepthCoverage\nOpExecutionMode %main PixelInterlockOrderedEXT", "",
       [](xlt_builder *b) { return b->shader->info.fs.post_depth_coverage && b->shader->info.fs.pixel_interlock_ordered; }},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.modes);
    // A new object per row keeps a failed builder or an earlier message from affecting the next
    // one.
    HeadRun p;
    // For example "Invocations 0" becomes "OpExecutionMode %main Invocations 0". Kernel rows also
    // need their own capabilities in place of Shader.
    std::string text = module(k.stage, std::string("OpExecutionMode %main ") + k.modes + "\n",
                              k.stage == K ? "OpCapability Kernel\nOpCapability Addresses\n" : "OpCapability Shader\n");
    EXPECT_EQ(p.run(k.stage, text), k.error) << p.c.all();
    // A failed run leaves the preamble half processed, so its state is not examined.
    if (k.check && !p.h.failed) {
      EXPECT_TRUE(k.check(p.h.b));
    }
  }
  // Modes spirv-as does not know yet.
  for (uint32_t mode : {SpvExecutionModeNonCoherentColorAttachmentReadEXT, SpvExecutionModeMaximallyReconvergesKHR}) {
    HeadRun p;
    Words w = entry_words(SpvExecutionModelGLCompute);
    // The mode is given as a number on id 1, which avoids depending on the names the assembler
    // understands.
    w.op(SpvOpExecutionMode, {1, mode});
    // The entry point is a compute shader, so the attachment mode is refused with the fragment
    // stage condition, while the reconvergence mode is accepted.
    EXPECT_EQ(p.run_words(C, w.w, driver_options(&p.c)),
              mode == SpvExecutionModeMaximallyReconvergesKHR ? "" : "b->shader->info.stage == ZUNA_SHADER_FRAGMENT");
    if (!p.h.failed) {
      EXPECT_TRUE(p.h.info().maximally_reconverges);
    }
  }
  // ContractionOff outside kernels only warns.
  HeadRun p;
  // The run must pass and still leave a message at level 1, the level at which this test looks for
  // warnings.
  EXPECT_EQ(p.run(C, module(C, "OpExecutionMode %main ContractionOff\n")), "");
  EXPECT_NE(p.c.find(1, "ExectionMode only allowed for CL-style kernels: SpvExecutionModeContractionOff"), nullptr)
      << p.c.all();
  // The mode had no effect: the float defaults are still zero, whereas the kernel row above ends
  // with 0x3f.
  EXPECT_EQ(p.h.b->fp_math_defaults[XLT_FP_FLOAT], 0u);
  // The options' initial float controls take part in the checks.
  HeadRun q;
  xlt_translate_options o = driver_options(&q.c);
  // This starting value means that denormals are preserved for 32 bits. It agrees with the table,
  // where preserving 16 bits and flushing 32 gives 0x11, that is 0x1 and 0x10. The module's own
  // flush request then conflicts with it, although the module never asks to preserve.
  o.float_controls_execution_mode = 0x2;
  EXPECT_EQ(q.run(F, module(F, "OpExecutionMode %main DenormFlushToZero 32\n"), o),
            "Cannot flush to zero and preserve denorms for the same bit size.");
}

// Separates three outcomes: a capability that is not implemented stops the run, one the device
// lacks gives a warning, and a supported one passes silently.
TEST_F(Preamble, Capabilities)
{
  EXPECT_EQ(run(ZUNA_SHADER_COMPUTE, module(ZUNA_SHADER_COMPUTE, "", "OpCapability Shader\nOpCapability Pipes\n")),
            "Unimplemented SPIR-V capability: SpvCapabilityPipes (17)");
  HeadRun dispatch;
  // One capability can give two messages, one for partial support and one for a device that does
  // not offer it, and the run still succeeds.
  EXPECT_EQ(dispatch.run(ZUNA_SHADER_COMPUTE, module(ZUNA_SHADER_COMPUTE, "", "OpCapability Shader\nOpCapability SubgroupDispatch\n")), "");
  EXPECT_NE(dispatch.c.find(1, "Not fully supported capability: SpvCapabilitySubgroupDispatch"), nullptr);
  EXPECT_NE(dispatch.c.find(1, "Unsupported SPIR-V capability: SpvCapabilitySubgroupDispatch (58)"), nullptr);
  HeadRun optnone;
  Words w = entry_words(SpvExecutionModelGLCompute);
  // The capability is added by number, after the entry point, and is accepted there too. Its
  // message is looked for at level 0, below the warnings.
  w.op(SpvOpCapability, {SpvCapabilityOptNoneEXT});
  EXPECT_EQ(optnone.run_words(ZUNA_SHADER_COMPUTE, w.w, driver_options(&optnone.c)), "");
  EXPECT_NE(optnone.c.find(0, "Not fully supported capability: SpvCapabilityOptNoneEXT"), nullptr);

  // Implemented but not on the device: a warning, and still enabled.
  HeadRun device;
  // The set is copied so that clearing a bit leaves the shared one intact for the other tests. The
  // options keep a pointer to this local, so it has to live until the run is over.
  spirv_capability_set set = implemented_capabilities;
  set.Float64 = false;
  xlt_translate_options o = driver_options(&device.c);
  o.capabilities = &set;
  EXPECT_EQ(device.run(ZUNA_SHADER_COMPUTE, module(ZUNA_SHADER_COMPUTE, "", "OpCapability Shader\nOpCapability Float64\n"), o), "");
  EXPECT_NE(device.c.find(1, "Unsupported SPIR-V capability: SpvCapabilityFloat64 (10)"), nullptr);
  // A module that declares Float64 may use it later, so the capability stays enabled despite the
  // warning.
  EXPECT_TRUE(device.h.b->enabled_capabilities.Float64);

  // Linkage only in library mode.
  HeadRun linkage;
  // Outside library mode the module is still accepted, and just a warning is given.
  EXPECT_EQ(linkage.run(ZUNA_SHADER_COMPUTE, module(ZUNA_SHADER_COMPUTE, "", "OpCapability Shader\nOpCapability Linkage\n")), "");
  EXPECT_NE(linkage.c.find(1, "Unsupported SPIR-V capability: SpvCapabilityLinkage (5)"), nullptr);
  HeadRun library;
  o = driver_options(&library.c);
  o.library_mode = true;
  // The text is written out because module() would add an entry point, which a library does not
  // need. No message of any level may appear.
  EXPECT_EQ(library.run(ZUNA_SHADER_COMPUTE, "OpCapability Shader\nOpCapability Linkage\nOpMemoryModel Logical GLSL450\n", o), "");
  EXPECT_TRUE(library.c.messages.empty()) << library.c.all();

  // GroupNonUniform with a fixed subgroup size records it.
  HeadRun sub;
  o = driver_options(&sub.c);
  // The size comes from the options, not from the module. Both the API size and the maximum must
  // then be exactly 64.
  o.subgroup_size = 64;
  EXPECT_EQ(sub.run(ZUNA_SHADER_COMPUTE, module(ZUNA_SHADER_COMPUTE, "", "OpCapability Shader\nOpCapability GroupNonUniform\n"), o), "");
  EXPECT_EQ(sub.h.info().api_subgroup_size, 64);
  EXPECT_EQ(sub.h.info().max_subgroup_size, 64);
}

// Kernels need a physical addressing model, shaders a logical one or physical storage buffers. The
// memory model is accepted or refused separately from that.
TEST_F(Preamble, MemoryModels)
{
  const auto F = ZUNA_SHADER_FRAGMENT, K = ZUNA_SHADER_KERNEL;
  struct {
    zuna_shader_stage stage;
    const char *model;
    const char *error;
  } cases[] = {
      {F, "Physical64 GLSL450", "AddressingModelPhysical64 only supported for kernels"},
      {F, "Physical32 GLSL450", "AddressingModelPhysical32 only supported for kernels"},
      {K, "Logical OpenCL", "AddressingModelLogical only supported for shaders"},
      {K, "Physical64 OpenCL", ""},
      {K, "Physical32 OpenCL", ""},
      {F, "Logical Vulkan", ""},
      {F, "PhysicalStorageBuffer64 GLSL450", ""},
  };
  for (const auto &k : cases) {
    HeadRun p;
    std::string caps = k.stage == K ? "OpCapability Kernel\nOpCapability Addresses\n" : "OpCapability Shader\n";
    // Built by hand because module() fixes the memory model according to the stage.
    std::string text = caps + "OpMemoryModel " + k.model + "\nOpEntryPoint " + model_of(k.stage) + " %main \"main\"\n";
    EXPECT_EQ(p.run(k.stage, text), k.error) << k.model;
    if (!p.h.failed && k.stage == K) {
      // The pointer size follows the addressing model: Physical64 gives 64 and Physical32 gives
      // 32.
      EXPECT_EQ(p.h.info().cs.ptr_size, strstr(k.model, "64") ? 64 : 32);
    }
    if (!p.h.failed && strstr(k.model, "Vulkan")) {
      EXPECT_TRUE(p.h.info().use_vulkan_memory_model);
    }
  }
  // A device without the Vulkan memory model or buffer addresses.
  spirv_capability_set set = implemented_capabilities;
  // Both capabilities are cleared at once. Each of the two models depends on a different one, so
  // the messages still tell them apart.
  set.VulkanMemoryModel = set.PhysicalStorageBufferAddresses = false;
  for (const char *model : {"Logical Vulkan", "PhysicalStorageBuffer64 GLSL450"}) {
    HeadRun p;
    xlt_translate_options o = driver_options(&p.c);
    o.capabilities = &set;
    std::string text = std::string("OpCapability Shader\nOpMemoryModel ") + model + "\nOpEntryPoint Fragment %main \"main\"\n";
    // The model name decides which message is expected, so a model added to this list needs a
    // message of its own.
    EXPECT_EQ(p.run(F, text, o), strstr(model, "Vulkan") ? "Vulkan memory model is unsupported by this driver"
                                                          : "AddressingModelPhysicalStorageBuffer64 not supported");
  }
}

// Instruction sets are recognized by name. A few are known outright, one depends on an option, and
// an unknown name is accepted when it starts with "NonSemantic.".
TEST_F(Preamble, Imports)
{
  const auto C = ZUNA_SHADER_COMPUTE;
  struct {
    const char *name;
    const char *error;
    // Sets the driver option for the AMD set. The same name appears twice in the table, refused
    // without the option and accepted with it.
    bool amd;
  } cases[] = {
      {"GLSL.std.450", "", false},
      {"OpenCL.std", "", false},
      {"SPV_AMD_gcn_shader", "Unsupported extension: SPV_AMD_gcn_shader", false},
      {"SPV_AMD_gcn_shader", "", true},
      {"NonSemantic.DebugPrintf", "", false},
      {"NonSemantic.Anything", "", false},
      {"ZunaInternal", "", false},
      {"GLSL.std.4500", "Unsupported extension: GLSL.std.4500", false},
  };
  for (const auto &k : cases) {
    HeadRun p;
    xlt_translate_options o = driver_options(&p.c);
    o.amd_gcn_shader = k.amd;
    Words w = entry_words(SpvExecutionModelGLCompute);
    // The result is id 2, the first one free after the entry point. The near miss "GLSL.std.4500"
    // shows that a known name must match in full and not just at its start.
    w.op_str(SpvOpExtInstImport, {2}, k.name);
    EXPECT_EQ(p.run_words(C, w.w, o), k.error) << k.name;
  }
  // A disabled printf set is ignored: its instructions are accepted.
  HeadRun p;
  EXPECT_EQ(p.run(C, module(C, "%ext = OpExtInstImport \"NonSemantic.DebugPrintf\"\n")), "");
  uint32_t ext_id = 0;
  // The assembler chose the number of %ext, so the value table is searched for it. There is a
  // single import, so at most one id matches.
  for (uint32_t i = 1; i < p.h.b->value_id_bound; i++)
    if (p.h.b->values[i].value_type == xlt_value_type_extension)
      ext_id = i;
  ASSERT_NE(ext_id, 0u);
  // A hand-made OpExtInst of six words, with the count in the upper half of the first word and the
  // opcode in the lower. Then come the result type, the result, the set, the instruction number
  // and one argument.
  uint32_t inst[] = {6u << 16 | SpvOpExtInst, 1, 2, ext_id, 1, 3};
  // True means the instruction was dealt with, although printf is off and nothing is printed.
  EXPECT_TRUE(xlt_handle_extension(p.h.b, SpvOpExtInst, inst, 6));
}

TEST_F(Preamble, EntryPoints)
{
  const auto C = ZUNA_SHADER_COMPUTE, F = ZUNA_SHADER_FRAGMENT;
  // Both entry points match the requested stage and name, and a second match is refused instead of
  // replacing the first.
  EXPECT_EQ(run(C, module(C, "OpEntryPoint GLCompute %main \"main\"\n")), "b->entry_point == NULL");
  HeadRun other;
  // The name matches but the stage does not, which counts as not found.
  EXPECT_EQ(other.run(F, module(C, "")), "Entry point not found for fragment shader \"main\"");
  HeadRun unsupported;
  // The assembler would refuse an unknown model, so a valid Vertex entry point is assembled first
  // and its number is then overwritten with 99. The loop starts at word 5, after the module
  // header, and steps by the word count in the upper half of each instruction's first word.
  std::vector<uint32_t> w = assemble(module(C, "OpEntryPoint Vertex %f \"vs\"\n"));
  // Patch the second entry point's execution model to an unknown number.
  for (size_t i = 5; i < w.size(); i += w[i] >> 16)
    if ((w[i] & 0xffff) == SpvOpEntryPoint && w[i + 1] == SpvExecutionModelVertex)
      w[i + 1] = 99;
  // Called directly because the test searches for a message at level 2 and does not need the
  // extracted text.
  run_head(unsupported.h, w, C, driver_options(&unsupported.c));
  EXPECT_NE(unsupported.c.find(2, "Unsupported execution model: unknown (99)"), nullptr) << unsupported.c.all();

  // The interface ids, sorted; names and the entry-point flag on the function.
  HeadRun p;
  // Two entry points share the name "main" and differ in stage, so the choice must use both. The
  // three interface ids belong to the compute one.
  EXPECT_EQ(p.run(C, "OpCapability Shader\nOpMemoryModel Logical GLSL450\nOpEntryPoint Fragment %f \"main\"\n"
                     "OpEntryPoint GLCompute %main \"main\" %c %a %b\n"), "");
  xlt_builder *b = p.h.b;
  ASSERT_EQ(b->interface_id_count, 3u);
  EXPECT_LT(b->interface_ids[0], b->interface_ids[1]);
  EXPECT_LT(b->interface_ids[1], b->interface_ids[2]);
  EXPECT_STREQ(b->entry_point->name, "main");
  EXPECT_TRUE(b->entry_point->flags & XLT_VALUE_ENTRY_POINT);
  // Without a LocalSize mode the size is not known yet, so it is marked variable.
  EXPECT_TRUE(b->shader->info.workgroup_size_variable);
  unsigned flagged = 0;
  for (uint32_t i = 0; i < b->value_id_bound; i++)
    flagged += !!(b->values[i].flags & XLT_VALUE_ENTRY_POINT);
  // The flag goes on both entry points, including the fragment one that was not selected.
  EXPECT_EQ(flagged, 2u);
}

// Decorations recorded from words, walked over hand-made type records.
TEST_F(Preamble, DecorationWalk)
{
  // An ordinary run supplies a builder with its allocator. The decorations below do not come from
  // this module.
  EXPECT_EQ(run(ZUNA_SHADER_COMPUTE, module(ZUNA_SHADER_COMPUTE, "")), "");
  xlt_builder *b = h.b;
  // Ids above the module's: a table of our own.
  b->value_id_bound = 16;
  // The replacement table starts zeroed, so ids 0 to 15 have no type and no decorations until the
  // test adds them. An id of 16 or more would be outside it.
  b->values = linear_zalloc_array(b->lin_ctx, xlt_value, 16);
  // Encodes one instruction and hands it over as if it had been read from a module. The word count
  // includes the opcode word, so {1, Restrict} makes three words.
  auto dec = [&](SpvOp op, std::vector<uint32_t> operands) {
    std::vector<uint32_t> w = {uint32_t(operands.size() + 1) << 16 | op};
    w.insert(w.end(), operands.begin(), operands.end());
    xlt_handle_decoration(b, op, w.data(), unsigned(w.size()));
  };
  // Group 1 gets two decorations and goes to targets 2 and 3.
  dec(SpvOpDecorationGroup, {1});
  dec(SpvOpDecorate, {1, SpvDecorationRestrict});
  dec(SpvOpDecorate, {1, SpvDecorationNonWritable});
  // The targets refer to the group. The walk below must show the group's decorations as if they
  // had been put on ids 2 and 3 directly.
  dec(SpvOpGroupDecorate, {1, 2, 3});
  dec(SpvOpDecorate, {3, SpvDecorationBinding, 7});
  struct Seen {
    std::vector<std::pair<int, uint32_t>> list;
  };
  auto walk = [&](uint32_t id) {
    Seen s;
    // The callback cannot capture, so the list travels through the data pointer. A member of -1
    // means that the decoration applies to the whole object.
    xlt_foreach_decoration(
        b, &b->values[id],
        [](xlt_builder *, xlt_value *, int member, const xlt_decoration *d, void *data) {
          static_cast<Seen *>(data)->list.push_back({member, d->decoration});
        },
        &s);
    return s.list;
  };
  using P = std::vector<std::pair<int, uint32_t>>;
  // The newest record comes first, so NonWritable precedes Restrict although it was recorded
  // second.
  EXPECT_EQ(walk(2), (P{{-1, SpvDecorationNonWritable}, {-1, SpvDecorationRestrict}}));
  // Binding was added to id 3 after the group, so it leads the list. Id 2 does not have it, which
  // shows that it was not added to the group.
  EXPECT_EQ(walk(3), (P{{-1, SpvDecorationBinding}, {-1, SpvDecorationNonWritable}, {-1, SpvDecorationRestrict}}));
  EXPECT_TRUE(xlt_has_decoration(b, &b->values[2], SpvDecorationRestrict));
  EXPECT_FALSE(xlt_has_decoration(b, &b->values[2], SpvDecorationBinding));

  // Member decorations: recorded on anything, checked when walked.
  dec(SpvOpMemberDecorate, {4, 1, SpvDecorationOffset, 16});
  // Applies group 1 to member 0 of id 4, so both of its decorations are expected under member 0
  // once the walk succeeds.
  dec(SpvOpGroupMemberDecorate, {1, 4, 0});
  EXPECT_THROW(walk(4), xlt_failure);
  EXPECT_NE(c.find(2, "OpMemberDecorate and OpGroupMemberDecorate are only allowed on OpTypeStruct"), nullptr);
  // Giving id 4 a struct type with two members makes the same records valid. They are not recorded
  // again, which shows that the check happens during the walk and not before.
  xlt_type *st = make_type(b, xlt_base_type_struct, nullptr);
  st->length = 2;
  b->values[4].value_type = xlt_value_type_type;
  b->values[4].type = st;
  EXPECT_EQ(walk(4), (P{{0, SpvDecorationNonWritable}, {0, SpvDecorationRestrict}, {1, SpvDecorationOffset}}));
  // Member numbers run from 0 to 1 here, so 2 is just past the end. Recording it succeeds and the
  // next walk fails.
  dec(SpvOpMemberDecorate, {4, 2, SpvDecorationOffset, 0});
  EXPECT_THROW(walk(4), xlt_failure);
  EXPECT_NE(c.find(2, "OpMemberDecorate specifies member 2 but the OpTypeStruct has only 2 members"), nullptr);

  // Member names and execution modes are no decorations.
  std::vector<uint32_t> name = {5u << 16 | SpvOpMemberName, 5, 1, 0x6d, 0};
  // The name "m" and its null fit in one word, 0x6d in little-endian order.
  xlt_handle_decoration(b, SpvOpMemberName, name.data(), 4);
  dec(SpvOpExecutionMode, {5, SpvExecutionModeLocalSize, 1, 1, 1});
  EXPECT_TRUE(walk(5).empty());
  // The execution mode was recorded last and is at the head of the list, so the member name is the
  // next entry. Member 1 is stored as -3 - 1 = -4, a negative value that cannot be confused with a
  // member index.
  EXPECT_EQ(b->values[5].decorations->next->scope, -3 - 1);
  EXPECT_STREQ(b->values[5].decorations->next->member_name, "m");
}

// A kernel taking (int, struct {float a; int b[2];}) is called by its
// wrapper with the int, a, b[0] and b[1], loaded from argument variables.
TEST_F(Preamble, KernelWrapperFlattening)
{
  const auto K = ZUNA_SHADER_KERNEL;
  // Besides the builder this run provides the entry point value and the shader, both of which the
  // test fills in by hand below.
  ASSERT_EQ(run(K, module(K, "", "OpCapability Kernel\nOpCapability Addresses\n")), "") << c.all();
  xlt_builder *b = h.b;
  pyr_shader *shader = b->shader;
  const glsl_type *ints = glsl_array_type(glsl_ivec_type(1), 2, 0);
  glsl_struct_field fields[2] = {};
  fields[0].type = glsl_vec_type(1);
  fields[0].name = "a";
  fields[1].type = ints;
  fields[1].name = "b";
  const glsl_type *st = glsl_struct_type(fields, 2, "S", false);

  xlt_type *tint = make_type(b, xlt_base_type_scalar, glsl_ivec_type(1));
  xlt_type *tstruct = make_type(b, xlt_base_type_struct, st);
  // The function type still has the two source-level parameters. The wrapper must expand them to
  // match the flattened function created next.
  xlt_type *ftype = make_type(b, xlt_base_type_function, nullptr);
  ftype->length = 2;
  ftype->params = linear_zalloc_array(b->lin_ctx, xlt_type *, 2);
  ftype->params[0] = tint;
  ftype->params[1] = tstruct;

  pyr_function *kernel = pyr_function_create(shader, "k");
  // The int gives one parameter, the float one and the array two, which makes four. Each is a
  // 32-bit scalar.
  kernel->num_params = 4;
  kernel->params = rzalloc_array(shader, pyr_parameter, 4);
  for (unsigned i = 0; i < 4; i++) {
    kernel->params[i].num_components = 1;
    kernel->params[i].bit_size = 32;
  }
  // Set on purpose so that the later check proves the flag is cleared, which allows the kernel to
  // be inlined into its wrapper.
  kernel->dont_inline = true;
  pyr_function_impl *kimpl = pyr_function_impl_create(kernel);
  (void)kimpl;
  xlt_function *f = linear_zalloc(b->lin_ctx, xlt_function);
  f->pyr_func = kernel;
  f->signature = ftype;
  // The entry point value must be a function with its record attached before the call below, which
  // takes the signature and the kernel from it.
  b->entry_point->value_type = xlt_value_type_function;
  b->entry_point->func = f;
  ASSERT_NO_THROW(xlt_finish_entry_point(b)) << c.all();

  EXPECT_FALSE(kernel->dont_inline);
  EXPECT_FALSE(kernel->is_entrypoint);
  // The wrapper takes over the role of entry point, so the kernel itself must no longer be marked
  // as one.
  pyr_function_impl *wrapper = pyr_shader_get_entrypoint(shader);
  ASSERT_NE(wrapper, nullptr);
  EXPECT_STREQ(wrapper->function->name, "__wrapped_k");
  pyr_call_instr *call = nullptr;
  pyr_foreach_block(block, wrapper) pyr_foreach_instr(instr, block) if (instr->type == pyr_instr_type_call) call = pyr_instr_as_call(instr);
  ASSERT_NE(call, nullptr);
  ASSERT_EQ(call->num_params, 4u);
  // Each parameter: a load of (variable location, path of member/element indices).
  struct Leaf {
    int location;
    std::vector<int64_t> path;
  };
  // Follows a parameter back to the variable it is loaded from. The walk goes from the innermost
  // deref outward, so each index is put in front and the path reads from the variable inward.
  auto leaf = [](pyr_src src) {
    pyr_instr *load = pyr_def_instr(src.def);
    EXPECT_EQ(load->type, pyr_instr_type_intrinsic);
    pyr_deref_instr *d = pyr_src_as_deref(pyr_instr_as_intrinsic(load)->src[0]);
    Leaf l{-1, {}};
    // For b[1] the steps are array index 1, struct member 1 and then the variable at location 1,
    // which gives the path {1, 1}.
    for (; d; d = pyr_deref_instr_parent(d)) {
      if (d->deref_type == pyr_deref_type_var)
        l.location = d->var->data.location;
      else if (d->deref_type == pyr_deref_type_struct)
        l.path.insert(l.path.begin(), d->strct.index);
      else
        l.path.insert(l.path.begin(), pyr_src_as_uint(d->arr.index));
    }
    return l;
  };
  // The order is the int, then a, b[0] and b[1]. The location is the number of the source
  // argument, so the last three share location 1.
  const Leaf want[] = {{0, {}}, {1, {0}}, {1, {1, 0}}, {1, {1, 1}}};
  for (unsigned i = 0; i < 4; i++) {
    Leaf l = leaf(call->params[i]);
    EXPECT_EQ(l.location, want[i].location) << i;
    EXPECT_EQ(l.path, want[i].path) << i;
  }
  unsigned args = 0;
  // There is one read-only variable per source argument, not per flattened parameter, so four
  // loads come from two variables.
  pyr_foreach_shader_variable(var, shader) {
    EXPECT_EQ(var->data.mode, pyr_var_uniform);
    EXPECT_TRUE(var->data.read_only);
    args++;
  }
  EXPECT_EQ(args, 2u);
  EXPECT_EQ(pyr_validate_shader(shader), "");
}

} // namespace

} // namespace spirv_preamble_test
