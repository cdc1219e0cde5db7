// Function bodies end to end: GLSL compiled by glslangValidator (checked by
// spirv-val) and hand-written spirv-as modules translated, the IR checked
// by the validator and run by the IR interpreter.
#include <map>

#include "compiler/pyr/pyr_deref.h"
#include "compiler/spirv/tests/spirv_test_kit.h"

namespace spirv_function_test {

namespace {

// Feeds SPIR-V to the front end in four ways: corpus modules, GLSL compiled on the spot, assembly
// text, and words handed straight to single handlers. A test then compares the error text,
// inspects the IR through the small search helpers here, or runs the shader and compares its
// buffers. The assembly tests share the module() template and a few declaration snippets, whose
// ids have to match the ids used in the bodies. Most tests translate first and stop on a missing
// shader, since the later checks dereference it.
struct Functions : GlslTypes {};

// Every corpus module translates into valid IR on the structured path,
// except the few that use what the front end declines, each with its own
// message.
TEST_F(Functions, Corpus)
{
  REQUIRE_CORPUS();
  // Maps a module's path to the complete error it must give. The text is compared for equality, so
  // a reworded message in the front end has to be changed here too.
  static const std::map<std::string, std::string> declined = {
      {"Test/spv.GeometryShaderPassthrough.geom",
       "Unimplemented SPIR-V capability: SpvCapabilityGeometryShaderPassthroughNV (5251)"},
      {"Test/spv.intrinsicsSpirvDecorate.frag", "Unsupported extension: SPV_AMD_shader_explicit_vertex_parameter"},
      {"Test/spv.intrinsicsSpirvInstruction.vert", "Unsupported extension: SPV_AMD_shader_trinary_minmax"},
      {"Test/spv.sampleMaskOverrideCoverage.frag",
       "Unimplemented SPIR-V capability: SpvCapabilitySampleMaskOverrideCoverageNV (5249)"},
      {"Test/spv.1.3.coopmat.comp", "Unimplemented SPIR-V capability: SpvCapabilityCooperativeMatrixNV (5357)"},
      {"Test/spv.coopmat.comp", "Unimplemented SPIR-V capability: SpvCapabilityCooperativeMatrixNV (5357)"},
      {"Test/spv.subgroupPartitioned.comp",
       "Unimplemented SPIR-V capability: SpvCapabilityGroupNonUniformPartitionedEXT (5297)"},
      {"Test/spv.subgroupExtendedTypesPartitioned.comp",
       "Unimplemented SPIR-V capability: SpvCapabilityGroupNonUniformPartitionedEXT (5297)"},
      {"Test/spv.viewportArray2.vert", "Unhandled decoration: SpvDecorationViewportRelativeNV (5252)"},
      {"Test/spv.viewportArray2.tesc", "Unhandled decoration: SpvDecorationViewportRelativeNV (5252)"},
      {"Test/spv.stereoViewRendering.vert", "Unimplemented SPIR-V capability: SpvCapabilityShaderStereoViewNV (5259)"},
      {"Test/spv.stereoViewRendering.tesc", "Unimplemented SPIR-V capability: SpvCapabilityShaderStereoViewNV (5259)"},
      {"Test/spv.shaderImageFootprint.frag", "Unimplemented SPIR-V capability: SpvCapabilityImageFootprintNV (5282)"},
  };
  unsigned ok = 0;
  for (const CorpusModule &m : corpus()) {
    Translated t;
    translate(t, m.words, stage_of(m.stage), m.entry.c_str());
    auto d = declined.find(m.path);
    if (t.shader) {
      ok++;
      // Also fails when a listed module starts to translate, so an entry has to be removed once
      // the front end accepts its module.
      EXPECT_TRUE(d == declined.end()) << m.path << " now translates";
      EXPECT_PYR_VALID(t.shader) << m.path;
      continue;
    }
    if (d != declined.end())
      EXPECT_EQ(t.error(), d->second) << m.path;
    else
      ADD_FAILURE() << m.path << ": " << t.c.all();
  }
  // Ties the two groups to the corpus size. With 13 entries in the list, all other modules must
  // translate, and an entry whose path is no longer in the corpus breaks the sum.
  EXPECT_EQ(ok + declined.size(), corpus().size());
}

TEST_F(Functions, InterpCopy)
{
  const char *glsl = R"(#version 450
layout(local_size_x = 8) in;
layout(set = 0, binding = 0) readonly buffer In { uint v[]; } src;
layout(set = 0, binding = 1) buffer Out { uint v[]; } dst;
void main() { dst.v[gl_GlobalInvocationID.x] = src.v[gl_GlobalInvocationID.x]; }
)";
  // Sixteen elements are covered by two workgroups of eight invocations. The values differ from
  // one another, from 0x1000 up to 0x102d, so an element copied to the wrong place shows.
  std::vector<uint32_t> in(16), zero(16, 0);
  for (uint32_t i = 0; i < 16; i++)
    in[i] = 0x1000 + i * 3;
  auto out = run_compute(glsl, {in, zero}, {}, 2);
  ASSERT_EQ(out.size(), 2u);
  // The result holds the buffers after the run in the order they were passed in, so entry 1 is the
  // destination at binding 1.
  EXPECT_EQ(out[1], in);
}

// A gather through an index buffer, a called function with a struct
// parameter and a struct result, a local vector written at a dynamic index,
// and a push constant.
TEST_F(Functions, InterpGatherThroughCalls)
{
  const char *glsl = R"(#version 450
layout(local_size_x = 4) in;
layout(set = 0, binding = 0) readonly buffer Idx { uint i[]; } idx;
layout(set = 0, binding = 1) readonly buffer In { uvec4 v[]; } src;
layout(set = 0, binding = 2) buffer Out { uvec4 v[]; } dst;
layout(push_constant) uniform P { uint lane; uint fill; } pc;
struct S { uvec4 a; uint b[2]; };
S make(uvec4 a, uint x) { S s; s.a = a; s.b[0] = x; s.b[1] = a.y; return s; }
uvec4 merge(S s) { uvec4 r = s.a; r[pc.lane] = s.b[1]; r.w = s.b[0]; return r; }
void main() {
  uint g = gl_LocalInvocationID.x;
  dst.v[g] = merge(make(src.v[idx.i[g]], pc.fill));
}
)";
  // Out of order and with a repeat, so that the index buffer decides what is read. Invocation 0
  // takes element 3, which is 112, 113, 114, 115. make() puts 77 into b[0] and 113 into b[1], and
  // merge() then writes lane 0 and w, giving 113, 113, 114, 77.
  std::vector<uint32_t> index = {3, 0, 2, 2};
  std::vector<uint32_t> in;
  for (uint32_t i = 0; i < 16; i++)
    in.push_back(100 + i);
  std::vector<uint32_t> zero(16, 0);
  auto out = run_compute(glsl, {index, in, zero}, {0, 77});
  ASSERT_EQ(out.size(), 3u);
  // Computes the same gather on the CPU. Its assignment to v[0] depends on the push constant lane
  // being 0, so changing the lane passed to run_compute means changing this too.
  std::vector<uint32_t> want;
  for (uint32_t g = 0; g < 4; g++) {
    uint32_t v[4] = {in[index[g] * 4], in[index[g] * 4 + 1], in[index[g] * 4 + 2], in[index[g] * 4 + 3]};
    v[0] = v[1]; // lane 0 takes b[1] = a.y
    v[3] = 77;
    want.insert(want.end(), v, v + 4);
  }
  EXPECT_EQ(out[2], want);
}

// Invocations that take different cases of a switch: divergent case ifs
// that meet again at the merge.
TEST_F(Functions, InterpDivergentSwitch)
{
  const char *glsl = R"(#version 450
layout(local_size_x = 4) in;
layout(set = 0, binding = 0) buffer B { uint sel[4]; uint out_v[4]; } buf;
void main() {
  uint g = gl_LocalInvocationID.x;
  uint r;
  switch (buf.sel[g]) {
  case 1: r = 10u; break;
  case 2:
  case 3: r = 20u; break;
  default: r = 30u; break;
  }
  buf.out_v[g] = r;
}
)";
  // One buffer holds both arrays: four selectors, then four results that start at zero. Selector 7
  // matches no case and takes the default, while 3 and 2 share one body and both give 20.
  auto out = run_compute(glsl, {{1, 3, 7, 2, 0, 0, 0, 0}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], (std::vector<uint32_t>{1, 3, 7, 2, 10, 20, 30, 20}));
}

// Collects matches from all functions of the shader in walking order, so within one body index 0
// is the first in block order. The pointers belong to the shader and must not be used after it is
// gone.
std::vector<pyr_intrinsic_instr *> intrinsics_of(pyr_shader *s, pyr_intrinsic_op op)
{
  std::vector<pyr_intrinsic_instr *> out;
  pyr_foreach_function_impl(impl, s) pyr_foreach_block(block, impl) pyr_foreach_instr(instr, block)
      if (instr->type == pyr_instr_type_intrinsic && pyr_instr_as_intrinsic(instr)->intrinsic == op)
          out.push_back(pyr_instr_as_intrinsic(instr));
  return out;
}

TEST_F(Functions, VertexVariables)
{
  const char *glsl = R"(#version 450
layout(location = 2) in vec4 pos;
layout(location = 0) out Block { vec4 a; vec2 b; } blk;
layout(location = 4) flat out int id;
layout(set = 1, binding = 3) uniform U { vec4 m; } ubos[4];
layout(set = 0, binding = 5) readonly buffer S { vec4 d[]; } ssbo;
layout(push_constant) uniform P { int k; } pc;
void main() {
  gl_Position = ubos[2].m;
  blk.a = pos;
  blk.b = ssbo.d[pc.k].xy;
  id = gl_VertexIndex;
}
)";
  // Compiled once and translated twice, so that the environment passed to translate() is the one
  // difference between the two results.
  const std::vector<uint32_t> words = compile_glsl(glsl, "vert");
  {
    // Outside Vulkan, blocks are reached through their variables.
    Translated gl;
    translate(gl, words, ZUNA_SHADER_VERTEX, "main", PYR_SPIRV_OTHER);
    ASSERT_NE(gl.shader, nullptr) << gl.c.all();
    EXPECT_PYR_VALID(gl.shader);
    EXPECT_TRUE(intrinsics_of(gl.shader, pyr_intrinsic_vulkan_resource_index).empty());
    EXPECT_TRUE(intrinsics_of(gl.shader, pyr_intrinsic_load_vulkan_descriptor).empty());
  }
  Translated t;
  translate(t, words, ZUNA_SHADER_VERTEX);
  ASSERT_NE(t.shader, nullptr) << t.c.all();
  EXPECT_PYR_VALID(t.shader);
  pyr_variable *pos = t.var("pos"), *blk = t.var("blk"), *id = t.var("id"), *ubos = t.var("ubos"),
               *ssbo = t.var("ssbo"), *pc = t.var("pc"), *vid = t.var("gl_VertexIndex");
  // Checked together before any field is read, because a missing name gives a null pointer. The IR
  // dump in the message shows what the variables are called instead.
  ASSERT_TRUE(pos && blk && id && ubos && ssbo && pc && vid) << t.ir();
  EXPECT_EQ(pos->data.mode, pyr_var_shader_in);
  EXPECT_EQ(pos->data.location, 17); // VERT_ATTRIB_GENERIC0 + 2
  EXPECT_EQ(blk->data.mode, pyr_var_shader_out);
  ASSERT_EQ(blk->num_members, 2u);
  EXPECT_EQ(blk->members[0].location, 32); // the block's Location 0 numbers its members
  EXPECT_EQ(blk->members[1].location, 33);
  // Output locations start at slot 32 here, so Location 4 becomes 36, just as the two block
  // members at 0 and 1 became 32 and 33.
  EXPECT_EQ(id->data.location, 36);
  EXPECT_EQ(id->data.interpolation, unsigned(INTERP_MODE_FLAT));
  EXPECT_EQ(vid->data.mode, pyr_var_system_value);
  EXPECT_EQ(vid->data.location, int(SYSTEM_VALUE_VERTEX_ID));
  EXPECT_EQ(ubos->data.mode, pyr_var_mem_ubo);
  EXPECT_EQ(ubos->data.descriptor_set, 1u);
  EXPECT_EQ(ubos->data.binding, 3u);
  EXPECT_EQ(ubos->data.resource_type, 32u);
  EXPECT_EQ(ssbo->data.mode, pyr_var_mem_ssbo);
  EXPECT_EQ(ssbo->data.binding, 5u);
  // glslang puts readonly on the members, so the variable stays read-write.
  EXPECT_EQ(ssbo->data.resource_type, 128u);
  EXPECT_EQ(pc->data.mode, pyr_var_mem_push_const);

  // gl_PerVertex: one member record per member, each at its built-in slot.
  pyr_variable *per_vertex = nullptr;
  // Found by elimination: blk is the other variable that has member records. The loop keeps the
  // last match, so a further block in this shader would make the choice ambiguous.
  pyr_foreach_shader_variable(v, t.shader) if (v->num_members && v != blk) per_vertex = v;
  ASSERT_NE(per_vertex, nullptr);
  EXPECT_EQ(per_vertex->members[0].location, int(VARYING_SLOT_POS));
  EXPECT_EQ(per_vertex->members[1].location, int(VARYING_SLOT_PSIZ));
  // The number of built-in members in the block is left open, so the clip distances are checked
  // when there are more than two.
  if (per_vertex->num_members > 2) {
    EXPECT_EQ(per_vertex->members[2].location, int(VARYING_SLOT_CLIP_DIST0));
    EXPECT_TRUE(per_vertex->members[2].compact);
  }

  // ubos[2]: the resource index of element 2, then a descriptor load cast to
  // the block at the minimum UBO alignment.
  auto index = intrinsics_of(t.shader, pyr_intrinsic_vulkan_resource_index);
  // One for the uniform block array and one for the storage buffer. The push constant block has no
  // descriptor and adds none.
  ASSERT_EQ(index.size(), 2u) << t.ir();
  // Picked by its binding, so the test does not depend on which of the two blocks is translated
  // first.
  pyr_intrinsic_instr *u = pyr_intrinsic_get(index[0], PYR_INTRINSIC_BINDING) == 3 ? index[0] : index[1];
  EXPECT_EQ(pyr_intrinsic_get(u, PYR_INTRINSIC_DESC_SET), 1u);
  EXPECT_EQ(pyr_intrinsic_get(u, PYR_INTRINSIC_DESC_TYPE), 0u);
  EXPECT_EQ(pyr_src_as_uint(u->src[0]), 2u);
  EXPECT_EQ(u->def.num_components, 3u); // the test options' UBO format
  for (pyr_intrinsic_instr *load : intrinsics_of(t.shader, pyr_intrinsic_load_vulkan_descriptor)) {
    pyr_deref_instr *cast = nullptr;
    // Keeps the last use of the loaded descriptor and treats every use as a deref. The alignment
    // expected below follows from the cast's mode, 64 for the uniform block and 4 for the storage
    // buffer.
    pyr_foreach_use_including_if(use, &load->def) cast = pyr_instr_as_deref(pyr_src_parent_instr(use));
    ASSERT_NE(cast, nullptr);
    EXPECT_EQ(cast->deref_type, pyr_deref_type_cast);
    EXPECT_EQ(cast->cast.align_mul, cast->modes == pyr_var_mem_ubo ? 64u : 4u);
  }
}

// The location offsets of each stage and mode.
TEST_F(Functions, Locations)
{
  {
    Translated t;
    translate(t, compile_glsl("#version 450\nlayout(location = 1) out vec4 c;\nvoid main() { c = vec4(1.0); }\n", "frag"),
              ZUNA_SHADER_FRAGMENT);
    ASSERT_NE(t.shader, nullptr) << t.c.all();
    EXPECT_EQ(t.var("c")->data.location, 5); // FRAG_RESULT_DATA0 + 1
  }
  {
    Translated t;
    translate(t, compile_glsl("#version 450\nlayout(vertices = 3) out;\nlayout(location = 3) patch out vec4 p;\n"
                              "void main() { p = vec4(1.0); }\n",
                              "tesc"),
              ZUNA_SHADER_TESS_CTRL);
    ASSERT_NE(t.shader, nullptr) << t.c.all();
    EXPECT_EQ(t.var("p")->data.location, 67); // VARYING_SLOT_VAR0 + 3, moved into the patch slots
    EXPECT_TRUE(t.var("p")->data.patch);
  }
  {
    // Layer in a fragment shader is the layer system value.
    Translated t;
    translate(t, compile_glsl("#version 450\nlayout(location = 0) out int o;\nvoid main() { o = gl_Layer; }\n", "frag"),
              ZUNA_SHADER_FRAGMENT);
    ASSERT_NE(t.shader, nullptr) << t.c.all();
    pyr_variable *layer = t.var("gl_Layer");
    // The lookup by name can give null, so it is asserted before the mode and location are read.
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->data.mode, pyr_var_system_value);
    EXPECT_EQ(layer->data.location, int(SYSTEM_VALUE_LAYER_ID));
  }
}

// A compute module for spirv-as: capabilities, annotations, types and
// globals, the body of main after its label %entry, and other functions.
std::string module(const std::string &caps, const std::string &decor, const std::string &types,
                   const std::string &body, const std::string &functions = "",
                   const std::string &memory_model = "Logical GLSL450")
{
  // The pieces follow the order of sections that SPIR-V demands. An OpExtension can therefore
  // travel in caps and an OpName in decor. The body starts right after %entry, so function
  // variables come first in it. An OpReturn is appended to the body, so a body that ends its own
  // block has to open another label, as "%after = OpLabel" does below.
  return "OpCapability Shader\n" + caps + "OpMemoryModel " + memory_model +
         "\nOpEntryPoint GLCompute %main \"main\"\nOpExecutionMode %main LocalSize 1 1 1\n" + decor +
         "%void = OpTypeVoid\n%fn = OpTypeFunction %void\n%uint = OpTypeInt 32 0\n%bool = OpTypeBool\n"
         "%float = OpTypeFloat 32\n%uint_0 = OpConstant %uint 0\n%uint_1 = OpConstant %uint 1\n"
         "%uint_2 = OpConstant %uint 2\n" +
         types + "%main = OpFunction %void None %fn\n%entry = OpLabel\n" + body + "OpReturn\nOpFunctionEnd\n" +
         functions;
}

// These two strings belong together. They describe a block of two uints at offsets 0 and 4, bound
// at set 0, binding 0, and give the ids %buf and %ptr_u that the bodies below use.
const char *ssbo_decor = "OpDecorate %S Block\nOpMemberDecorate %S 0 Offset 0\nOpMemberDecorate %S 1 Offset 4\n"
                         "OpDecorate %buf DescriptorSet 0\nOpDecorate %buf Binding 0\n";
const char *ssbo_types = "%S = OpTypeStruct %uint %uint\n%ptr_S = OpTypePointer StorageBuffer %S\n"
                         "%ptr_u = OpTypePointer StorageBuffer %uint\n%buf = OpVariable %ptr_S StorageBuffer\n";
// A struct of a three-component vector and an array of two floats, together with the function type
// that takes it by value. Flattened, that makes three parameters: one vector and two scalars.
const char *struct_param_types = "%v3 = OpTypeVector %float 3\n%arr = OpTypeArray %float %uint_2\n"
                                 "%st = OpTypeStruct %v3 %arr\n%fn_st = OpTypeFunction %void %st\n";
// The matching callee %f. It does nothing with its parameter, so the tests that use it look at the
// signature and the call alone.
const char *struct_param_fn = "%f = OpFunction %void None %fn_st\n%sp = OpFunctionParameter %st\n"
                              "%fl = OpLabel\nOpReturn\nOpFunctionEnd\n";

// Counts over the whole shader, not one function. An expected count therefore also covers
// operations that the front end adds by itself.
unsigned count_alu(pyr_shader *s, pyr_op op)
{
  unsigned n = 0;
  pyr_foreach_function_impl(impl, s) pyr_foreach_block(block, impl) pyr_foreach_instr(instr, block)
      n += instr->type == pyr_instr_type_alu && pyr_instr_as_alu(instr)->op == op;
  return n;
}

// Returns null when no function has the name. Functions without a name are passed over before
// strcmp can see a null pointer.
pyr_function *function_named(pyr_shader *s, const char *name)
{
  pyr_foreach_function(f, s) if (f->name && !strcmp(f->name, name)) return f;
  return nullptr;
}

// The index of an instruction in its body, walking blocks in order.
int position_of(pyr_instr *want)
{
  // Counts across blocks but inside the one body that holds the instruction. Two positions can be
  // compared only when both instructions belong to the same function.
  int i = 0;
  pyr_foreach_block(block, want->block->impl) pyr_foreach_instr(instr, block)
  {
    if (instr == want)
      return i;
    i++;
  }
  return -1;
}

// One barrier on storage buffers with the semantics bit, before (or after)
// the first access of the kind.
void expect_ssbo_barrier(pyr_shader *s, pyr_intrinsic_op access, uint32_t semantics, bool before)
{
  auto bars = intrinsics_of(s, pyr_intrinsic_barrier);
  auto accesses = intrinsics_of(s, access);
  // Asserted rather than expected, because the lines below index the first element of both lists.
  // Exactly one barrier is allowed, so a second one on the other side of the access fails too.
  ASSERT_EQ(bars.size(), 1u);
  ASSERT_GE(accesses.size(), 1u);
  EXPECT_TRUE(bars[0]->const_index[3] & pyr_var_mem_ssbo);
  EXPECT_TRUE(bars[0]->const_index[2] & semantics);
  // Compares the order with the flag, so one helper serves both directions: a barrier at position
  // 5 and a load at 7 give true, which suits before = true.
  EXPECT_EQ(position_of(&bars[0]->instr) < position_of(&accesses[0]->instr), before);
}

TEST_F(Functions, EdgeCases)
{
  // Translation ends with dead-code removal: what is loaded is stored.
  const std::string ssbo_load = "%p0 = OpAccessChain %ptr_u %buf %uint_0\n";
  // Stores %v into the second member, which keeps the load of %v alive. A body that appends this
  // must have defined %v already, and must not define %p1 itself.
  const std::string keep_v = "%p1 = OpAccessChain %ptr_u %buf %uint_1\nOpStore %p1 %v\n";
  // One row of the table. The module text goes through the assembler and the translator, then
  // error is compared for equality, warning is looked up in the log when it is not empty, and
  // check runs on the shader when there is one. Rows that expect a failure leave the last two out.
  struct edge {
    const char *name;
    std::string text;
    std::string error;   // the failure, or empty for a translation
    std::string warning; // a warning that must be given
    std::function<void(pyr_shader *)> check;
  } cases[] = {
      {"non-constant struct index",
       module("", ssbo_decor, ssbo_types, ssbo_load + "%i = OpLoad %uint %p0\n%p = OpAccessChain %ptr_u %buf %i\n"),
       "deref_chain->link[idx].mode == xlt_access_mode_literal"},
      {"alignment 12 is used as 4", module("", ssbo_decor, ssbo_types, ssbo_load + "%v = OpLoad %uint %p0 Aligned 12\n" + keep_v),
       "", "Provided alignment is not a power of two",
       [](pyr_shader *s) {
         // Alignment 12 is 0b1100, whose lowest set bit is 4. The test looks for a cast deref to
         // uint in storage-buffer memory that carries this alignment and is in use, since a cast
         // without users would have no effect on the load.
         bool aligned = false;
         pyr_foreach_function_impl(impl, s) pyr_foreach_block(block, impl) pyr_foreach_instr(instr, block)
             aligned |= instr->type == pyr_instr_type_deref && pyr_instr_as_deref(instr)->deref_type == pyr_deref_type_cast &&
                        pyr_instr_as_deref(instr)->cast.align_mul == 4 && pyr_instr_as_deref(instr)->modes == pyr_var_mem_ssbo &&
                        pyr_def_is_unused(&pyr_instr_as_deref(instr)->def) == false &&
                        pyr_instr_as_deref(instr)->type == &glsl_type_builtin_uint;
         EXPECT_TRUE(aligned);
       }},
      {"a visible load waits for a barrier on storage buffers",
       module("OpCapability VulkanMemoryModel\n", ssbo_decor, ssbo_types,
              ssbo_load + "%v = OpLoad %uint %p0 MakePointerVisible|NonPrivatePointer %uint_2\n" + keep_v, "",
              "Logical Vulkan"),
       "", "",
       [](pyr_shader *s) { expect_ssbo_barrier(s, pyr_intrinsic_load_deref, XLT_MEM_MAKE_VISIBLE, true); }},
      {"an available store is followed by a barrier on storage buffers",
       module("OpCapability VulkanMemoryModel\n", ssbo_decor, ssbo_types,
              "%p1 = OpAccessChain %ptr_u %buf %uint_1\nOpStore %p1 %uint_1 MakePointerAvailable|NonPrivatePointer %uint_2\n",
              "", "Logical Vulkan"),
       "", "",
       [](pyr_shader *s) { expect_ssbo_barrier(s, pyr_intrinsic_store_deref, XLT_MEM_MAKE_AVAILABLE, false); }},
      // 0x2100: shared memory needs no availability operation.
      {"an available store to shared memory needs no barrier",
       module("OpCapability VulkanMemoryModel\n", ssbo_decor,
              ssbo_types + std::string("%ptr_wu = OpTypePointer Workgroup %uint\n%shared = OpVariable %ptr_wu Workgroup\n"),
              "OpStore %shared %uint_1 MakePointerAvailable|NonPrivatePointer %uint_2\n%v = OpLoad %uint %shared\n" +
                  keep_v,
              "", "Logical Vulkan"),
       "", "", [](pyr_shader *s) { EXPECT_EQ(intrinsics_of(s, pyr_intrinsic_barrier).size(), 0u); }},
      {"a uint stored to a bool is compared with zero",
       module("", "", "%ptr_fb = OpTypePointer Function %bool\n", "%var = OpVariable %ptr_fb Function\nOpStore %var %uint_1\n"),
       "",
       "OpStore of value of type OpTypeInt to a pointer to type OpTypeBool.  Doing an implicit conversion to work "
       "around the problem.",
       [](pyr_shader *s) { EXPECT_EQ(count_alu(s, pyr_op_ine), 1u); }},
      {"a switch default equal to a case",
       module("", "", "%ptr_fu = OpTypePointer Function %uint\n",
              "%var = OpVariable %ptr_fu Function\n%x = OpLoad %uint %var\nOpSelectionMerge %m None\n"
              "OpSwitch %x %a 1 %a 2 %b\n%a = OpLabel\nOpBranch %m\n%b = OpLabel\nOpBranch %m\n%m = OpLabel\n"),
       // Case 2 is tested for its case and, negated, for the default; 1
       // belongs to the default's record and is never compared.
       "", "", [](pyr_shader *s) { EXPECT_EQ(count_alu(s, pyr_op_ieq), 2u); }},
      {"64-bit selector literals are two words",
       module("OpCapability Int64\n", "", "%ulong = OpTypeInt 64 0\n%ptr_fl = OpTypePointer Function %ulong\n",
              "%var = OpVariable %ptr_fl Function\n%x = OpLoad %ulong %var\nOpSelectionMerge %m None\n"
              "OpSwitch %x %m 4294967297 %a\n%a = OpLabel\nOpBranch %m\n%m = OpLabel\n"),
       "", "",
       [](pyr_shader *s) {
         // The literal is 2^32 + 1, or 0x100000001, so neither of its words alone gives the right
         // case value. The switch has one case, so one comparison is expected, and found holds the
         // outcome of the last one met.
         bool found = false;
         pyr_foreach_function_impl(impl, s) pyr_foreach_block(block, impl) pyr_foreach_instr(instr, block)
         {
           if (instr->type != pyr_instr_type_alu || pyr_instr_as_alu(instr)->op != pyr_op_ieq)
             continue;
           const pyr_src &c = pyr_instr_as_alu(instr)->src[1].src;
           // The constant's bit size is tested before its value is read, so a 32-bit constant 1
           // does not pass.
           found = pyr_src_is_const(c) && c.def->bit_size == 64 && pyr_src_as_uint(c) == 0x100000001ull;
         }
         EXPECT_TRUE(found);
       }},
      {"struct parameters are flattened", module("", "OpName %sp \"s\"\n", struct_param_types + std::string("%u = OpUndef %st\n"),
                                                  "%r = OpFunctionCall %void %f %u\n", struct_param_fn),
       "", "",
       [](pyr_shader *s) {
         pyr_function *f = nullptr;
         // Recognized by its three parameters. The module's main has none, so the count is enough
         // to tell the callee apart.
         pyr_foreach_function(fn, s) if (fn->num_params == 3) f = fn;
         ASSERT_NE(f, nullptr);
         EXPECT_EQ(f->params[0].num_components, 3u);
         EXPECT_EQ(f->params[1].num_components, 1u);
         EXPECT_EQ(f->params[2].num_components, 1u);
         // The name given to the whole struct goes to its first flattened value; the following one
         // is checked to have no name.
         EXPECT_STREQ(f->params[0].name, "s");
         EXPECT_EQ(f->params[1].name, nullptr);
       }},
      {"an Import declaration has no body",
       module("OpCapability Linkage\n", "OpName %g \"g\"\nOpDecorate %g LinkageAttributes \"g\" Import\n", "", "",
              "%g = OpFunction %void None %fn\nOpFunctionEnd\n"),
       "", "",
       [](pyr_shader *s) {
         // The function must still exist under its name, so that calls have something to refer to,
         // even though it has no body.
         ASSERT_NE(function_named(s, "g"), nullptr);
         EXPECT_EQ(function_named(s, "g")->impl, nullptr);
       }},
      {"an unreachable phi edge stores nothing",
       module("", "", "", "OpBranch %a\n%dead = OpLabel\nOpBranch %a\n%a = OpLabel\n"
                          "%p = OpPhi %uint %uint_1 %entry %uint_2 %dead\n"),
       "", "",
       [](pyr_shader *s) {
         // The phi becomes a variable named "phi" that its predecessors store into. Nothing
         // branches to %dead, so the one store left is the one from %entry.
         unsigned to_phi = 0;
         for (pyr_intrinsic_instr *st : intrinsics_of(s, pyr_intrinsic_store_deref)) {
           pyr_deref_instr *d = pyr_src_as_deref(st->src[0]);
           to_phi += d && d->deref_type == pyr_deref_type_var && !strcmp(d->var->name, "phi");
           // Applies to every store in the shader, since the body has no other stores. A store for
           // the edge from %dead would bring the value 2 and fail here.
           EXPECT_EQ(pyr_src_as_uint(st->src[1]), 1u);
         }
         EXPECT_EQ(to_phi, 1u);
       }},
      {"a Workgroup variable initialized with OpConstantNull asks for zeroed shared memory",
       module("", "", "%pw = OpTypePointer Workgroup %uint\n%null = OpConstantNull %uint\n%wv = OpVariable %pw Workgroup %null\n",
              ""),
       "", "",
       [](pyr_shader *s) {
         // The two flags are independent: a null initializer asks for zeroing without declaring a
         // layout. The next case checks the opposite combination.
         EXPECT_TRUE(s->info.zero_initialize_shared_memory);
         EXPECT_FALSE(s->info.explicit_shared_layout);
       }},
      {"a Workgroup block gives shared memory its explicit layout",
       module("OpCapability WorkgroupMemoryExplicitLayoutKHR\nOpExtension \"SPV_KHR_workgroup_memory_explicit_layout\"\n",
              "OpDecorate %wb Block\nOpMemberDecorate %wb 0 Offset 0\n",
              "%wb = OpTypeStruct %uint\n%pwb = OpTypePointer Workgroup %wb\n%wbv = OpVariable %pwb Workgroup\n", ""),
       "", "",
       [](pyr_shader *s) {
         // A Block type in Workgroup storage sets the layout flag, while the variable has no
         // initializer and so leaves zeroing off.
         EXPECT_TRUE(s->info.explicit_shared_layout);
         EXPECT_FALSE(s->info.zero_initialize_shared_memory);
       }},
      {"parameters flattening past the limit fail, also where their count would wrap 32 bits",
       module("", "",
              "%big = OpConstant %uint 65536\n%a = OpTypeArray %uint %big\n%aa = OpTypeArray %a %big\n"
              "%fn_aa = OpTypeFunction %void %aa\n",
              "", "%f = OpFunction %void None %fn_aa\n%fp = OpFunctionParameter %aa\n%fl = OpLabel\nOpReturn\nOpFunctionEnd\n"),
       "Function parameters flatten to too many values"},
      {"a huge array used as a value fails",
       module("",
              "OpDecorate %B Block\nOpMemberDecorate %B 0 Offset 0\nOpDecorate %a ArrayStride 4\n"
              "OpDecorate %bb DescriptorSet 0\nOpDecorate %bb Binding 1\n",
              "%big = OpConstant %uint 16777216\n%a = OpTypeArray %uint %big\n%B = OpTypeStruct %a\n"
              "%pB = OpTypePointer StorageBuffer %B\n%pa = OpTypePointer StorageBuffer %a\n"
              "%bb = OpVariable %pB StorageBuffer\n",
              "%q = OpAccessChain %pa %bb %uint_0\n%x = OpLoad %a %q\n"),
       "Type uint[16777216] is too large to be used as a value"},
      {"a huge function variable fails",
       module("", "",
              "%big = OpConstant %uint 16777216\n%a = OpTypeArray %uint %big\n%pa = OpTypePointer Function %a\n",
              "%v = OpVariable %pa Function\n"),
       "Variable 14 of type uint[16777216] is too large"},
      {"a composite of a function type fails", module("", "", "", "%c = OpCompositeConstruct %fn %uint_0\n"),
       "Invalid result type for SpvOpCompositeConstruct"},
      {"a store through a pointer that names another type than it reaches fails",
       module("OpCapability VariablePointers\n", "",
              "%st2 = OpTypeStruct %uint %uint\n%pp = OpTypePointer Private %st2\n%pv = OpVariable %pp Private\n"
              "%pu = OpTypePointer Private %uint\n",
              "%p = OpPtrAccessChain %pu %pv %uint_0\nOpStore %p %uint_1\n"),
       "Result type of SpvOpPtrAccessChain does not match the type its indices reach: uint (%4) vs. struct (%10)"},
      {"subgroup block reads and writes keep the pointer's deref",
       module("OpCapability SubgroupBufferBlockIOINTEL\nOpExtension \"SPV_INTEL_subgroups\"\n", ssbo_decor,
              ssbo_types,
              ssbo_load + "%v = OpSubgroupBlockReadINTEL %uint %p0\n%p1 = OpAccessChain %ptr_u %buf %uint_1\n"
                          "OpSubgroupBlockWriteINTEL %p1 %v\n"),
       "", "",
       [](pyr_shader *s) {
         // The read comes from the first member and its result is written to the second, so one of
         // each intrinsic is expected.
         auto loads = intrinsics_of(s, pyr_intrinsic_load_deref_block_intel);
         auto stores = intrinsics_of(s, pyr_intrinsic_store_deref_block_intel);
         ASSERT_EQ(loads.size(), 1u);
         ASSERT_EQ(stores.size(), 1u);
         EXPECT_EQ(loads[0]->def.num_components, 1u);
         EXPECT_EQ(loads[0]->def.bit_size, 32u);
         EXPECT_NE(pyr_src_as_deref(loads[0]->src[0]), nullptr);
         // The written value has to be the very def that the read produced, with no conversion or
         // copy in between.
         EXPECT_EQ(stores[0]->src[1].def, &loads[0]->def);
         EXPECT_EQ(pyr_src_as_deref(stores[0]->src[0])->modes, uint32_t(pyr_var_mem_ssbo));
       }},
      {"pointer comparisons and differences of storage-buffer pointers",
       module("OpCapability VariablePointers\n", ssbo_decor, ssbo_types,
              ssbo_load + "%p1 = OpAccessChain %ptr_u %buf %uint_1\n%d = OpPtrDiff %uint %p1 %p0\nOpStore %p1 %d\n"
                          "%ne = OpPtrNotEqual %bool %p1 %p0\n%s = OpSelect %uint %ne %uint_1 %uint_0\nOpStore %p0 %s\n"),
       "", "",
       [](pyr_shader *s) {
         // The difference is a subtraction of the two pointers followed by a division by the
         // element size: offsets 4 and 0 give 4, and 4 / 4 is one element. The inequality is an
         // equality that is then negated, which accounts for the single inot.
         EXPECT_EQ(count_alu(s, pyr_op_isub), 1u);
         EXPECT_EQ(count_alu(s, pyr_op_inot), 1u);
         bool by_4 = false;
         pyr_foreach_function_impl(impl, s) pyr_foreach_block(block, impl) pyr_foreach_instr(instr, block)
         {
           if (instr->type == pyr_instr_type_alu && pyr_instr_as_alu(instr)->op == pyr_op_idiv)
             by_4 = pyr_src_as_uint(pyr_instr_as_alu(instr)->src[1].src) == 4;
         }
         EXPECT_TRUE(by_4); // the element size of uint
       }},
      {"pointers of two storage classes are not compared",
       module("OpCapability VariablePointers\n", ssbo_decor,
              ssbo_types + std::string("%ptr_wu = OpTypePointer Workgroup %uint\n%shared = OpVariable %ptr_wu Workgroup\n"),
              ssbo_load + "%eq = OpPtrEqual %bool %p0 %shared\n"),
       "SpvOpPtrEqual operands must have the same storage class"},
      {"a UniformConstant initializer in Vulkan",
       module("", "", "%ptr_uc = OpTypePointer UniformConstant %uint\n%g = OpVariable %ptr_uc UniformConstant %uint_1\n", ""),
       "Only OpenGL and OpenCL support variable initializer for UniformConstant variable 11"},
      {"alignment 6 on a variable is used as 2",
       module("", ssbo_decor + std::string("OpDecorate %shared Alignment 6\n"),
              ssbo_types + std::string("%ptr_wu = OpTypePointer Workgroup %uint\n%shared = OpVariable %ptr_wu Workgroup\n"),
              "OpStore %shared %uint_1\n%v = OpLoad %uint %shared\n" + keep_v),
       "", "Alignment of 6 specified, which not a power of two, using 2 instead",
       [](pyr_shader *s) {
         // Looked up by storage mode because the module gives the variable no OpName. Alignment 6
         // is 0b110, whose lowest set bit is 2, and that is the value the variable must carry.
         pyr_variable *shared = nullptr;
         pyr_foreach_shader_variable(v, s) if (v->data.mode == pyr_var_mem_shared) shared = v;
         ASSERT_NE(shared, nullptr);
         EXPECT_EQ(shared->data.alignment, 2u);
       }},
      {"OpPtrAccessChain on a block skips its Element",
       module("", ssbo_decor, ssbo_types,
              "%p = OpPtrAccessChain %ptr_u %buf %uint_1 %uint_0\n%v = OpLoad %uint %p\n" + keep_v),
       "", "OpPtrAccessChain on a block with non-zero Element."},
      {"a NonUniform index makes the access non-uniform",
       module("", "OpDecorate %R Block\nOpMemberDecorate %R 0 Offset 0\nOpDecorate %rt ArrayStride 4\n"
                  "OpDecorate %rbuf DescriptorSet 0\nOpDecorate %rbuf Binding 0\nOpDecorate %i NonUniform\n",
              "%rt = OpTypeRuntimeArray %uint\n%R = OpTypeStruct %rt\n%ptr_R = OpTypePointer StorageBuffer %R\n"
              "%ptr_ru = OpTypePointer StorageBuffer %uint\n%rbuf = OpVariable %ptr_R StorageBuffer\n",
              "%p0 = OpAccessChain %ptr_ru %rbuf %uint_0 %uint_0\n%i = OpLoad %uint %p0\n"
              "%p = OpAccessChain %ptr_ru %rbuf %uint_0 %i\n%v = OpLoad %uint %p\nOpStore %p0 %v\n"),
       "", "",
       [](pyr_shader *s) {
         // The shader loads twice. The first load fetches the index through constant indices and
         // stays uniform; the second goes through the decorated %i and is the one that must carry
         // the flag.
         unsigned nonuniform = 0;
         for (pyr_intrinsic_instr *l : intrinsics_of(s, pyr_intrinsic_load_deref))
           nonuniform += (pyr_intrinsic_get(l, PYR_INTRINSIC_ACCESS) & ACCESS_NON_UNIFORM) != 0;
         EXPECT_EQ(nonuniform, 1u);
       }},
      {"a ByVal pointer parameter is copied into a local",
       module("", "OpDecorate %bp FuncParamAttr ByVal\n",
              "%ptr_fu = OpTypePointer Function %uint\n%fn_p = OpTypeFunction %void %ptr_fu\n",
              "%var = OpVariable %ptr_fu Function\n%r = OpFunctionCall %void %h %var\n",
              "%h = OpFunction %void None %fn_p\n%bp = OpFunctionParameter %ptr_fu\n%hl = OpLabel\n"
              "OpStore %bp %uint_2\nOpReturn\nOpFunctionEnd\n"),
       "", "", [](pyr_shader *s) { EXPECT_EQ(intrinsics_of(s, pyr_intrinsic_copy_deref).size(), 1u); }},
      {"a declaration without Import", module("", "", "", "", "%g = OpFunction %void None %fn\nOpFunctionEnd\n"),
       "A function declaration (an OpFunction with no basic blocks), must have a Linkage Attributes Decoration with "
       "the Import Linkage Type."},
      {"a definition with Import",
       module("OpCapability Linkage\n", "OpDecorate %g LinkageAttributes \"g\" Import\n", "", "",
              "%g = OpFunction %void None %fn\n%gl = OpLabel\nOpReturn\nOpFunctionEnd\n"),
       "A function definition (an OpFunction with basic blocks) cannot be decorated with the Import Linkage Type."},
      {"a call with too few arguments", module("", "", struct_param_types, "%r = OpFunctionCall %void %f\n", struct_param_fn),
       "OpFunctionCall has 0 arguments, its callee takes 1"},
      {"a call with an argument of another type",
       module("", "", struct_param_types, "%r = OpFunctionCall %void %f %uint_1\n", struct_param_fn),
       "Argument 0 of OpFunctionCall does not have the callee's parameter type"},
      {"a parameter of another type than the function type's",
       module("", "", struct_param_types + std::string("%u = OpUndef %st\n"), "%r = OpFunctionCall %void %f %u\n",
              "%f = OpFunction %void None %fn_st\n%sp = OpFunctionParameter %uint\n%fl = OpLabel\nOpReturn\nOpFunctionEnd\n"),
       "OpFunctionParameter 18 does not have the type of the function type's parameter 0"},
      {"a return value from a void function", module("", "", "", "OpReturnValue %uint_1\n%after = OpLabel\n"),
       "Return with a value from a function returning void"},
      {"a label outside a function", module("", "", "%stray = OpLabel\n", ""), "OpLabel outside a function"},
      {"a terminator outside a block", module("", "", "", "", "%h = OpFunction %void None %fn\nOpReturn\nOpFunctionEnd\n"),
       "b->block && b->block->branch == NULL"},
      {"a struct access chain into a member beyond the struct",
       module("", ssbo_decor, ssbo_types, "%p = OpAccessChain %ptr_u %buf %uint_2\n"), "Struct member 2 out of range"},
  };
  for (const edge &e : cases) {
    // Names the row in every failure below, since all rows share the same few assertions.
    SCOPED_TRACE(e.name);
    // Assembled for 1.4 (OpPtrNotEqual) but read as 1.3, so variables need
    // no interface listing.
    std::vector<uint32_t> words = assemble(e.text, "spv1.4");
    // Stops on text that does not assemble, because the next line writes into the module's header.
    ASSERT_FALSE(words.empty());
    words[1] = 0x10300;
    Translated t;
    translate(t, words, ZUNA_SHADER_COMPUTE);
    // Made for successful rows as well: their expected error is the empty string, so an unexpected
    // failure is reported here with the whole log.
    EXPECT_EQ(t.error(), e.error) << t.c.all();
    if (!e.warning.empty()) {
      EXPECT_NE(t.c.find(XLT_DEBUG_WARNING, e.warning), nullptr) << t.c.all();
    }
    // Rows that expect a failure have no shader and end here. A row that translates is validated
    // even when it has no check of its own.
    if (t.shader) {
      EXPECT_PYR_VALID(t.shader);
      if (e.check)
        e.check(t.shader);
    }
  }
}

// Locations that land outside the IR's slots fail instead of indexing the
// slot masks out of range: directly, and through a block's running count.
TEST_F(Functions, LocationsOutOfRange)
{
  // The entry point lists %o in its interface, so the variable is created although main is empty.
  // The decorations go between head and tail, and the types come after tail because they use its
  // %float.
  const std::string head = "OpCapability Shader\nOpMemoryModel Logical GLSL450\nOpEntryPoint Vertex %main \"main\" %o\n";
  const std::string tail = "%void = OpTypeVoid\n%fn = OpTypeFunction %void\n%float = OpTypeFloat 32\n";
  const std::string body = "%main = OpFunction %void None %fn\n%l = OpLabel\nOpReturn\nOpFunctionEnd\n";
  // Output slots start at 32, so Location 90 becomes slot 122. For a block the location runs on
  // over its members: 79 puts the first at 111 and the second at 112, one too far, while 78 puts
  // them at 110 and 111 and is accepted.
  struct {
    std::string decor, types, error;
  } cases[] = {
      {"OpDecorate %o Location 90\n", "%ptr = OpTypePointer Output %float\n%o = OpVariable %ptr Output\n",
       "Location slot 122 is out of range"},
      // Refused before the slot base is added to it.
      {"OpDecorate %o Location 2147483647\n", "%ptr = OpTypePointer Output %float\n%o = OpVariable %ptr Output\n",
       "Location 2147483647 is out of range"},
      {"OpDecorate %o Location 79\nOpDecorate %B Block\n",
       "%B = OpTypeStruct %float %float\n%ptr = OpTypePointer Output %B\n%o = OpVariable %ptr Output\n",
       "Location slot 112 is out of range"},
      {"OpDecorate %o Location 78\nOpDecorate %B Block\n",
       "%B = OpTypeStruct %float %float\n%ptr = OpTypePointer Output %B\n%o = OpVariable %ptr Output\n", ""},
  };
  for (const auto &c : cases) {
    Translated t;
    translate(t, assemble(head + c.decor + tail + c.types + body), ZUNA_SHADER_VERTEX);
    EXPECT_EQ(t.error(), c.error) << c.decor;
  }
}

// Interface filtering: an Input not listed is never created; before SPIR-V
// 1.4 a Private variable not listed still is, from 1.4 it is not.
TEST_F(Functions, InterfaceFiltering)
{
  // The entry point lists no interface ids at all, though the module has an Input and a Private
  // variable. The body stores to the Private one, so leaving it out becomes visible as an error.
  const std::string text =
      "OpCapability Shader\nOpMemoryModel Logical GLSL450\nOpEntryPoint Fragment %main \"main\"\n"
      "OpExecutionMode %main OriginUpperLeft\nOpName %in \"in\"\n"
      "OpDecorate %in Location 0\n%void = OpTypeVoid\n%fn = OpTypeFunction %void\n%float = OpTypeFloat 32\n"
      "%one = OpConstant %float 1\n%pin = OpTypePointer Input %float\n%ppriv = OpTypePointer Private %float\n"
      "%in = OpVariable %pin Input\n%priv = OpVariable %ppriv Private\n"
      "%main = OpFunction %void None %fn\n%l = OpLabel\nOpStore %priv %one\nOpReturn\nOpFunctionEnd\n";
  for (uint32_t version : {0x10300u, 0x10400u}) {
    std::vector<uint32_t> words = assemble(text, "spv1.3");
    ASSERT_FALSE(words.empty());
    // The second header word holds the version. Patching it lets the same instructions be read
    // under both rules without assembling for 1.4.
    words[1] = version;
    Translated t;
    translate(t, words, ZUNA_SHADER_FRAGMENT);
    if (version == 0x10300u) {
      ASSERT_NE(t.shader, nullptr) << t.c.all();
      // The Input is absent even though it has a name and a location, because it is not listed.
      // The translation still succeeds, as the body does not touch it.
      EXPECT_EQ(t.var("in"), nullptr);
    } else {
      // Ids are numbered in order of first appearance, which makes %priv number 9. The variable
      // was skipped, so the store finds no pointer under that id.
      EXPECT_EQ(t.error(), "SPIR-V id 9 is the wrong kind of value: expected 'pointer' OR null constant but got "
                           "'invalid' (not null constant)");
    }
  }
}

// A kernel takes the unstructured path by itself; its pointer parameters
// become cast derefs of global memory.
TEST_F(Functions, KernelPointerParameters)
{
  // Written out in full because module() declares a GLCompute entry point and the Shader
  // capability. Physical64 addressing is what makes the pointers checked below 64 bits wide.
  const std::string text =
      "OpCapability Addresses\nOpCapability Kernel\nOpCapability Int64\nOpMemoryModel Physical64 OpenCL\n"
      "OpEntryPoint Kernel %k \"k\"\n%void = OpTypeVoid\n%uint = OpTypeInt 32 0\n"
      "%pg = OpTypePointer CrossWorkgroup %uint\n%fn = OpTypeFunction %void %pg %pg\n"
      "%k = OpFunction %void None %fn\n%dst = OpFunctionParameter %pg\n%src = OpFunctionParameter %pg\n"
      "%l = OpLabel\n%v = OpLoad %uint %src Aligned 4\nOpStore %dst %v Aligned 4\nOpReturn\nOpFunctionEnd\n";
  Translated t;
  translate(t, assemble(text, "spv1.2"), ZUNA_SHADER_KERNEL, "k", PYR_SPIRV_OPENCL);
  ASSERT_NE(t.shader, nullptr) << t.c.all();
  EXPECT_PYR_VALID(t.shader);
  // The kernel's own body, not its wrapper's loads of the arguments.
  pyr_function *k = function_named(t.shader, "k");
  ASSERT_TRUE(k && k->impl);
  // Kernels take the goto path and come out structured.
  EXPECT_EQ(k->impl->structured, 1u);
  // Counts the accesses met in the walk, so the test cannot pass by finding none. The body has one
  // load from %src and one store to %dst, which makes two.
  unsigned global = 0;
  pyr_foreach_block(block, k->impl) pyr_foreach_instr(instr, block)
  {
    if (instr->type != pyr_instr_type_intrinsic)
      continue;
    pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
    if (intr->intrinsic != pyr_intrinsic_load_deref && intr->intrinsic != pyr_intrinsic_store_deref)
      continue;
    // Source 0 is the pointer for loads and stores alike, so one path checks both.
    pyr_deref_instr *d = pyr_src_as_deref(intr->src[0]);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->modes, uint32_t(pyr_var_mem_global));
    EXPECT_EQ(d->def.bit_size, 64u);
    global++;
  }
  EXPECT_EQ(global, 2u);
}

// Phis take the value of the edge they came in on.
TEST_F(Functions, InterpPhis)
{
  // Three blocks branch to %m, and the phi there picks a constant according to which one was
  // taken. The result goes to the second word of the buffer, next to the selector in the first.
  const std::string text = module(
      "", ssbo_decor, ssbo_types + std::string("%uint_10 = OpConstant %uint 10\n%uint_20 = OpConstant %uint 20\n"
                                               "%uint_30 = OpConstant %uint 30\n"),
      "%p0 = OpAccessChain %ptr_u %buf %uint_0\n%p1 = OpAccessChain %ptr_u %buf %uint_1\n%x = OpLoad %uint %p0\n"
      "OpSelectionMerge %m None\nOpSwitch %x %d 1 %a 2 %bb\n%a = OpLabel\nOpBranch %m\n%bb = OpLabel\nOpBranch %m\n"
      "%d = OpLabel\nOpBranch %m\n%m = OpLabel\n%r = OpPhi %uint %uint_10 %a %uint_20 %bb %uint_30 %d\n"
      "OpStore %p1 %r\n");
  std::vector<uint32_t> words = assemble(text, "spv1.3");
  Translated t;
  translate(t, words, ZUNA_SHADER_COMPUTE);
  ASSERT_NE(t.shader, nullptr) << t.c.all();
  EXPECT_PYR_VALID(t.shader);
  // Selectors 1 and 2 take their own cases. 9 matches neither, goes to the default %d and must
  // give 30.
  for (auto [x, want] : {std::pair{1u, 10u}, std::pair{2u, 20u}, std::pair{9u, 30u}}) {
    // Memory is built anew for each selector, so a result left over from the previous run cannot
    // satisfy the check.
    pyr_interp_memory mem;
    pyr_interp_buffer buf;
    buf.data = words_bytes({x, 0});
    mem.buffers.push_back(buf);
    pyr_interp_config config;
    pyr_interp_result r = pyr_interp_run(t.shader, config, mem);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(bytes_words(mem.buffers[0].data)[1], want) << x;
  }
}

// An OpSwitch whose last (literal, label) pair is cut short by its word count.
TEST_F(Functions, SwitchCutShort)
{
  // The assembler would not emit a broken switch, so a correct one is assembled first and its
  // words are edited afterwards.
  std::vector<uint32_t> words = assemble(module("", "", "%ptr_fu = OpTypePointer Function %uint\n",
                                                "%var = OpVariable %ptr_fu Function\n%x = OpLoad %uint %var\n"
                                                "OpSelectionMerge %m None\nOpSwitch %x %m 1 %m\n%m = OpLabel\n"),
                                         "spv1.3");
  // Instructions begin after the five header words. The upper half of an instruction's first word
  // is its length in words, which gives the step to the next one.
  for (size_t i = 5; i < words.size(); i += words[i] >> 16) {
    if ((words[i] & 0xffff) != SpvOpSwitch)
      continue;
    const unsigned count = words[i] >> 16;
    // The switch has five words: opcode, selector, default, literal and label. Its count is
    // lowered to 4, which drops the label, and the freed word becomes a one-word OpNop so that the
    // following instructions are still found at their places.
    words[i] = (count - 1) << 16 | SpvOpSwitch;
    words[i + count - 1] = 1u << 16 | SpvOpNop;
    break;
  }
  Translated t;
  translate(t, words, ZUNA_SHADER_COMPUTE);
  EXPECT_EQ(t.error(), "OpSwitch has a (literal, label) pair cut short");
}

// Combines the type fixture with the kit that the next tests use to call single handlers on a
// builder, without assembling a module around them.
struct Kit : GlslTypes, BodyKit {};

// A null pointer is the null value of its storage class's address format:
// all ones for index and offset formats, zero for global addresses.
TEST_F(Kit, NullPointers)
{
  start(ZUNA_SHADER_COMPUTE);
  // A row gives the storage class, the vector type its address format uses, and the value expected
  // in every component. A 32-bit format is compared with 0xffffffff, since the constant is read
  // through its 64-bit field.
  struct {
    SpvStorageClass sc;
    const glsl_type *type;
    uint64_t null;
  } cases[] = {
      {SpvStorageClassStorageBuffer, glsl_uvec_type(3), 0xffffffffu}, // index and offset
      {SpvStorageClassWorkgroup, glsl_uvec_type(1), 0xffffffffu},     // offset
      {SpvStorageClassPhysicalStorageBuffer, glsl_u64vec_type(1), 0}, // global
  };
  for (const auto &c : cases) {
    // Builds the pointer type by hand: the storage class selects the null value, and the vector
    // type tells how many components have to be filled, three for the storage buffer and one for
    // the others.
    xlt_type *ptr = type(c.type, xlt_base_type_pointer);
    ptr->storage_class = c.sc;
    ptr->pointed = uint_type;
    pyr_constant *k = nullptr;
    ASSERT_NO_THROW(k = xlt_null_constant(b, ptr)) << this->c.all();
    for (unsigned i = 0; i < glsl_get_vector_elements(c.type); i++)
      EXPECT_EQ(k->values[i].u64, c.null) << spirv_storageclass_to_string(c.sc);
    // The flag stays false for all three rows, including the physical pointer whose value is zero.
    EXPECT_FALSE(k->is_null_constant);
  }
}

// OpAbortKHR stores its message into a local and aborts through its deref.
TEST_F(Kit, Abort)
{
  start(ZUNA_SHADER_COMPUTE);
  pyr_def *msg = pyr_imm_int(&b->nb, 42);
  uint32_t v = value(msg, uint_type);
  // The instruction as it would stand in a module: a first word with length 3 and the opcode, then
  // the id of the message's type and the id of its value.
  uint32_t w[] = {3u << 16 | SpvOpAbortKHR, uint_type->id, v};
  ASSERT_NO_THROW(xlt_handle_abort(b, w, 3)) << c.all();
  auto in = intrinsics();
  // The store has to come first, because the abort reads the message through the variable. Nothing
  // else may be emitted, so the two can be checked by index.
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0]->intrinsic, pyr_intrinsic_store_deref);
  // The stored def must be the message itself, which shows that the value was passed on unchanged.
  EXPECT_EQ(in[0]->src[1].def, msg);
  ASSERT_EQ(in[1]->intrinsic, pyr_intrinsic_abort);
  // The abort's source is a deref of the whole local variable, not the value. The null check comes
  // first because the fields are read right after it.
  pyr_deref_instr *d = pyr_src_as_deref(in[1]->src[0]);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->deref_type, pyr_deref_type_var);
  EXPECT_STREQ(d->var->name, "abort_message");
  EXPECT_EQ(d->var->data.mode, pyr_var_function_temp);
  EXPECT_PYR_VALID(b->shader);
}

} // namespace

} // namespace spirv_function_test
