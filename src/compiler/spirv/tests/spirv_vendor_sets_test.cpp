// The AMD vendor instruction sets: GLSL through glslangValidator and
// spirv-val, values folded and run by the interpreter, the IR built for the
// intrinsics, and every instruction cut short.
#include "compiler/pyr/pyr_constant_eval.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/spirv/tests/spirv_test_kit.h"

namespace spirv_vendor_sets_test {

namespace {

struct AmdSets : GlslTypes {};

// A translation with the four AMD sets switched on.
void translate_amd(Translated &t, const std::vector<uint32_t> &words, zuna_shader_stage stage)
{
  // The options start from driver_options and only the four AMD switches are turned on, so a
  // failure here can be traced to those sets and not to a different base configuration.
  xlt_translate_options o = driver_options(&t.c);
  o.amd_gcn_shader = o.amd_shader_ballot = o.amd_shader_trinary_minmax = o.amd_shader_explicit_vertex_parameter = true;
  t.shader = spirv_to_pyr(words.data(), words.size(), nullptr, stage, "main", &o, nullptr);
}

// The walk covers each function with a body, block by block, and returns pointers into the shader.
// Take the list again after a pass that may delete instructions.
std::vector<pyr_instr *> instrs(pyr_shader *s, pyr_instr_type type)
{
  std::vector<pyr_instr *> out;
  pyr_foreach_function_impl(impl, s) pyr_foreach_block(block, impl) pyr_foreach_instr(instr, block) if (instr->type ==
                                                                                                       type)
      out.push_back(instr);
  return out;
}

// The first match in walk order wins, and null means the op is absent, so a caller must test the
// pointer before reading it.
pyr_intrinsic_instr *find_intrinsic(pyr_shader *s, pyr_intrinsic_op op)
{
  for (pyr_instr *i : instrs(s, pyr_instr_type_intrinsic))
    if (pyr_instr_as_intrinsic(i)->intrinsic == op)
      return pyr_instr_as_intrinsic(i);
  return nullptr;
}

// Every OpExtInst of the module cut short.
unsigned cut_ext_insts(const std::vector<uint32_t> &words, zuna_shader_stage stage)
{
  // The predicate limits the cuts to OpExtInst, and each shortened module is translated for the
  // stage it was compiled for. The count is handed back so that the test can tell that cuts were
  // really tried.
  return cut_instructions(
      words, [](unsigned op) { return op == SpvOpExtInst; },
      [&](Translated &t, const std::vector<uint32_t> &cut) { translate_amd(t, cut, stage); });
}

// The first three results use literals only. The other four each mix one loaded value with two
// literals, and the load stands first for v[3] and v[6] and in the middle for v[4] and v[5]. The
// operand-order check below depends on this mix.
const char *k_minmax = R"(#version 450
#extension GL_AMD_shader_trinary_minmax : require
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) buffer Out { uint v[]; };
layout(set = 0, binding = 1) buffer In { float f[1]; uint u[1]; int i[1]; };
void main()
{
  v[0] = floatBitsToUint(mid3(1.0, 5.0, 3.0));
  v[1] = mid3(7u, 7u, 2u);
  v[2] = uint(mid3(-4, 9, 0));
  v[3] = floatBitsToUint(min3(f[0], 2.0, -1.0));
  v[4] = max3(3u, u[0], 8u);
  v[5] = uint(min3(-6, i[0], 4));
  v[6] = uint(max3(i[0], -9, 4));
}
)";

TEST_F(AmdSets, TrinaryMinMaxValues)
{
  std::vector<uint32_t> words = compile_glsl(k_minmax, "comp");
  ASSERT_FALSE(words.empty());
  Translated t;
  translate_amd(t, words, ZUNA_SHADER_COMPUTE);
  ASSERT_NE(t.shader, nullptr) << t.c.all();
  EXPECT_PYR_VALID(t.shader);
  // Folding runs before the interpreter, so the all-literal results exercise the folder while
  // those that read the In buffer still have to be computed at run time.
  pyr_opt_constant_folding(t.shader);
  EXPECT_PYR_VALID(t.shader);
  pyr_interp_memory mem;
  pyr_interp_buffer out, in;
  out.binding = 0;
  out.data.assign(7 * 4, 0);
  in.binding = 1;
  float f0 = 0.5f;
  // The three one-element arrays of In lie at byte offsets 0, 4 and 8, so one word per array fills
  // the buffer: 0.5 as float bits, then 5, then -2.
  uint32_t in_words[3];
  memcpy(&in_words[0], &f0, 4);
  in_words[1] = 5;
  in_words[2] = uint32_t(-2);
  in.data = words_bytes({in_words[0], in_words[1], in_words[2]});
  mem.buffers = {out, in};
  pyr_interp_result r = pyr_interp_run(t.shader, pyr_interp_config{}, mem);
  ASSERT_TRUE(r.ok()) << r.message << "\n" << t.ir();
  float three = 3.0f, minus_one = -1.0f;
  uint32_t b3, bm1;
  memcpy(&b3, &three, 4);
  memcpy(&bm1, &minus_one, 4);
  // With the loaded 0.5, 5 and -2: mid3(1, 5, 3) is 3, mid3(7, 7, 2) is 7, mid3(-4, 9, 0) is 0,
  // min3(0.5, 2, -1) is -1, max3(3, 5, 8) is 8, min3(-6, -2, 4) is -6 and max3(-2, -9, 4) is 4.
  EXPECT_EQ(bytes_words(mem.buffers[0].data),
            (std::vector<uint32_t>{b3, 7, 0, bm1, 8, uint32_t(-6), 4}));

  // Constants move behind the variable operand: the loaded value of each
  // instruction with one is the first source of its outer min or max.
  Translated raw;
  // A second translation is needed because folding has already rewritten the first one, and the
  // operand order must be seen as it was built.
  translate_amd(raw, words, ZUNA_SHADER_COMPUTE);
  unsigned mixed = 0;
  for (pyr_instr *i : instrs(raw.shader, pyr_instr_type_alu)) {
    pyr_alu_instr *alu = pyr_instr_as_alu(i);
    const pyr_op op = alu->op;
    if (op != pyr_op_fmin && op != pyr_op_fmax && op != pyr_op_imin && op != pyr_op_imax && op != pyr_op_umin &&
        op != pyr_op_umax)
      continue;
    // A loaded value comes from an intrinsic, while literals and the inner min or max do not, so
    // this finds just the operands that were read from the buffer.
    for (unsigned k = 0; k < 2; k++)
      if (pyr_def_instr(alu->src[k].src.def)->type == pyr_instr_type_intrinsic) {
        mixed++;
        EXPECT_EQ(k, 0u) << raw.ir();
      }
  }
  // One for each of v[3] to v[6].
  EXPECT_EQ(mixed, 4u);
}

TEST_F(AmdSets, BallotGcnAndVertexParameter)
{
  std::vector<uint32_t> comp = compile_glsl(R"(#version 450
#extension GL_AMD_gcn_shader : require
#extension GL_AMD_shader_ballot : require
#extension GL_ARB_gpu_shader_int64 : require
layout(local_size_x = 4) in;
layout(set = 0, binding = 0) buffer Out { uint64_t t; vec3 d; uint v[]; };
void main()
{
  uint x = v[gl_LocalInvocationIndex];
  v[4] = swizzleInvocationsAMD(x, uvec4(1, 0, 3, 2));
  v[5] = swizzleInvocationsMaskedAMD(x, uvec3(31, 0, 1));
  v[6] = writeInvocationAMD(x, 9u, 2u);
  v[7] = mbcntAMD(uint64_t(x));
  t = timeAMD();
  v[8] = uint(cubeFaceIndexAMD(d));
  d.xy = cubeFaceCoordAMD(d);
}
)",
                                            "comp");
  ASSERT_FALSE(comp.empty());
  Translated t;
  translate_amd(t, comp, ZUNA_SHADER_COMPUTE);
  ASSERT_NE(t.shader, nullptr) << t.c.all();
  EXPECT_PYR_VALID(t.shader);
  pyr_intrinsic_instr *quad = find_intrinsic(t.shader, pyr_intrinsic_quad_swizzle_amd);
  pyr_intrinsic_instr *masked = find_intrinsic(t.shader, pyr_intrinsic_masked_swizzle_amd);
  pyr_intrinsic_instr *write = find_intrinsic(t.shader, pyr_intrinsic_write_invocation_amd);
  pyr_intrinsic_instr *mbcnt = find_intrinsic(t.shader, pyr_intrinsic_mbcnt_amd);
  pyr_intrinsic_instr *clock = find_intrinsic(t.shader, pyr_intrinsic_shader_clock);
  ASSERT_TRUE(quad && masked && write && mbcnt && clock) << t.ir();
  // Two bits per lane, lowest lane first: (1, 0, 3, 2) packs to 1 + 0 + 48 + 128 = 177.
  EXPECT_EQ(quad->const_index[0], 1u | 0u << 2 | 3u << 4 | 2u << 6);
  // Five bits per mask, in operand order: (31, 0, 1) packs to 31 + 0 + 1024 = 1055.
  EXPECT_EQ(masked->const_index[0], 31u | 0u << 5 | 1u << 10);
  EXPECT_EQ(quad->def.num_components, 1u);
  EXPECT_EQ(write->def.bit_size, 32u);
  // The GLSL call passes only a mask, so the second source has to be a 32-bit constant zero
  // supplied by the translation.
  ASSERT_TRUE(pyr_src_is_const(mbcnt->src[1]));
  EXPECT_EQ(pyr_src_as_uint(mbcnt->src[1]), 0u);
  EXPECT_EQ(mbcnt->src[1].def->bit_size, 32u);
  // TimeAMD: one 64-bit value from the two halves of the subgroup clock.
  EXPECT_EQ(clock->def.num_components, 2u);
  EXPECT_EQ(clock->const_index[0], uint32_t(SCOPE_SUBGROUP));
  // Only packs fed directly by the clock are counted, so a 64-bit pack made for another value
  // cannot satisfy the check.
  unsigned packs = 0;
  for (pyr_instr *i : instrs(t.shader, pyr_instr_type_alu))
    if (pyr_instr_as_alu(i)->op == pyr_op_pack_64_2x32 && pyr_instr_as_alu(i)->src[0].src.def == &clock->def) {
      packs++;
      EXPECT_EQ(pyr_instr_as_alu(i)->def.bit_size, 64u);
    }
  EXPECT_EQ(packs, 1u);
  // The face index and the face coordinates each build their own cube_amd.
  unsigned cubes = 0;
  for (pyr_instr *i : instrs(t.shader, pyr_instr_type_alu))
    cubes += pyr_instr_as_alu(i)->op == pyr_op_cube_amd;
  EXPECT_EQ(cubes, 2u);

  std::vector<uint32_t> frag = compile_glsl(R"(#version 450
#extension GL_AMD_shader_explicit_vertex_parameter : require
layout(location = 0) __explicitInterpAMD in vec4 c;
layout(location = 1) __explicitInterpAMD in float e;
layout(location = 0) out vec4 o;
void main()
{
  o = interpolateAtVertexAMD(c, 2u);
  o.x += interpolateAtVertexAMD(e, 1u);
}
)",
                                            "frag");
  ASSERT_FALSE(frag.empty());
  Translated f;
  translate_amd(f, frag, ZUNA_SHADER_FRAGMENT);
  ASSERT_NE(f.shader, nullptr) << f.c.all();
  EXPECT_PYR_VALID(f.shader);
  unsigned interps = 0;
  for (pyr_instr *i : instrs(f.shader, pyr_instr_type_intrinsic))
    if (pyr_instr_as_intrinsic(i)->intrinsic == pyr_intrinsic_interp_deref_at_vertex) {
      interps++;
      
    }
  EXPECT_EQ(interps, 2u) << f.ir();

  // The shaders make seven, seven and two extended calls. More than 40 cuts therefore means over
  // two shortened forms per call on average.
  const unsigned cuts = cut_ext_insts(compile_glsl(k_minmax, "comp"), ZUNA_SHADER_COMPUTE) +
                        cut_ext_insts(comp, ZUNA_SHADER_COMPUTE) + cut_ext_insts(frag, ZUNA_SHADER_FRAGMENT);
  EXPECT_GT(cuts, 40u);
}

} // namespace

} // namespace spirv_vendor_sets_test
