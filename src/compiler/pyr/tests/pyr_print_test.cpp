// The text printer: the fixed line forms.
#include <gtest/gtest.h>

#include <string>

#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_print.h"
#include "util/memstream.h"

namespace pyr_print_test {

namespace {

// Builds small shaders, prints them to strings and compares whole lines or fragments with the
// expected text. printed_shader owns its shader and frees it on destruction; its text() renumbers
// the defs before printing, so the expected %N follow the order of the instructions. Printers that
// write to a FILE go through capture, which collects their output in memory.
struct printed_shader {
  pyr_builder b;
  printed_shader(zuna_shader_stage stage = ZUNA_SHADER_COMPUTE)
      : b(pyr_builder_init_simple_shader(stage, nullptr, nullptr))
  {
  }
  ~printed_shader() { ralloc_free(b.shader); }
  std::string text()
  {
    // Without fresh indices the numbers in the text would depend on how the shader was built.
    pyr_foreach_function_impl(impl, b.shader) pyr_index_ssa_defs(impl);
    char *t = pyr_shader_as_str(b.shader, nullptr);
    std::string s = t;
    // Printed with a null parent context, the string belongs to no shader and has to be freed by
    // hand.
    ralloc_free(t);
    return s;
  }
  // Newlines around both the text and the line force a match of the full line, indentation
  // included, and let the first and last lines match too.
  bool has_line(const std::string &line) { return ("\n" + text() + "\n").find("\n" + line + "\n") != std::string::npos; }
};

template <typename F> std::string capture(F f)
{
  char *buf = nullptr;
  size_t size = 0;
  u_memstream mem;
  EXPECT_TRUE(u_memstream_open(&mem, &buf, &size));
  f(u_memstream_get(&mem));
  // The buffer and its size are only dependable once the stream is closed, so the copy comes after
  // this.
  u_memstream_close(&mem);
  std::string s(buf, size);
  free(buf);
  return s;
}

TEST(PyrPrint, ValueColumns)
{
  printed_shader s;
  pyr_def *v[10];
  // The shader holds nothing but these ten constants, so the constant i is printed as %i.
  for (int i = 0; i < 10; i++)
    v[i] = pyr_imm_int(&s.b, i);
  (void)v;
  std::string text = s.text();
  // Unused constants show their float reading too.
  EXPECT_TRUE(s.has_line("    32     %5 = load_const (0x00000005 = 0.000000)")) << text;
  EXPECT_TRUE(s.has_line("    32     %9 = load_const (0x00000009 = 0.000000)")) << text;
  EXPECT_TRUE(s.has_line("    block b0:   // preds:")) << text;
  EXPECT_TRUE(s.has_line("                // succs: b1")) << text;
}

TEST(PyrPrint, ConstantsByUse)
{
  printed_shader s;
  // Used by a float addition alone, this constant is printed with its float reading only, while
  // the -1 below feeds an integer addition and shows its signed and unsigned readings.
  pyr_def *one = pyr_imm_float(&s.b, 1.0f);
  pyr_def *x = pyr_fadd(&s.b, one, one);
  pyr_def *m1 = pyr_imm_int(&s.b, -1);
  pyr_iadd(&s.b, pyr_f2i32(&s.b, x), m1);
  std::string text = s.text();
  EXPECT_NE(text.find("%0 = load_const (0x3f800000 = 1.000000)\n"), std::string::npos) << text;
  // Operands repeat the value of the constant behind them, in the reading that suits the
  // instruction.
  EXPECT_NE(text.find("= fadd %0 (1.000000), %0 (1.000000)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("= load_const (0xffffffff = -1 = 4294967295)\n"), std::string::npos) << text;
}

TEST(PyrPrint, Swizzles)
{
  printed_shader s;
  pyr_def *v = pyr_undef(&s.b, 4, 32);
  const unsigned xxxx[] = {0, 0, 0, 0}, id[] = {0, 1, 2, 3};
  pyr_swizzle(&s.b, v, xxxx, 4);
  // Built by hand so that a mov with the identity swizzle exists whatever the swizzle helper does
  // with one. Such a swizzle is left out of the text.
  pyr_alu_instr *mov = pyr_alu_instr_create(s.b.shader, pyr_op_mov);
  mov->src[0].src = pyr_src_for_ssa(v);
  for (unsigned i = 0; i < 4; i++)
    mov->src[0].swizzle[i] = uint8_t(id[i]);
  pyr_def_init(&mov->instr, &mov->def, 4, 32);
  pyr_builder_instr_insert(&s.b, &mov->instr);
  pyr_def *comps[16];
  for (auto &c : comps)
    c = pyr_channel(&s.b, v, 0);
  pyr_def *wide = pyr_vec(&s.b, comps, 16);
  // With 16 components the letters run from a to p, so components 15 and 14 read as p and o.
  const unsigned tail[] = {15, 14};
  pyr_swizzle(&s.b, wide, tail, 2);
  std::string text = s.text();
  EXPECT_NE(text.find("= mov %0.xxxx\n"), std::string::npos) << text;
  EXPECT_NE(text.find("= mov %0\n"), std::string::npos) << text;
  EXPECT_NE(text.find(".po\n"), std::string::npos) << text;
}

TEST(PyrPrint, IntrinsicWithoutResultOrIndices)
{
  unsigned op = 0;
  // Takes the first intrinsic in the table with no result, sources or indices, so the test depends
  // on no particular opcode.
  for (; op < pyr_num_intrinsics; op++) {
    const pyr_intrinsic_info &i = pyr_intrinsic_infos[op];
    if (!i.has_dest && !i.num_srcs && !i.num_indices)
      break;
  }
  ASSERT_LT(op, pyr_num_intrinsics);
  printed_shader s;
  pyr_intrinsic_instr *intr = pyr_intrinsic_instr_create(s.b.shader, pyr_intrinsic_op(op));
  pyr_builder_instr_insert(&s.b, &intr->instr);
  // The shader has no defs, so there is no value column to pad for and the name follows the
  // indentation directly.
  EXPECT_TRUE(s.has_line(std::string("    @") + pyr_intrinsic_infos[op].name)) << s.text();
}

TEST(PyrPrint, FpMathControl)
{
  // Bits are not simply named one by one: 0x12 prints its bit 0x10 as no-reassoc, but 0x18, which
  // also has that bit, prints no-contract alone.
  struct {
    unsigned flags;
    const char *text;
  } cases[] = {{0x18, "no-contract"}, {0x39, "exact, preserve:sz"}, {0x20, "no-transform"},
               {0x6, "preserve:inf,nan"}, {0x12, "no-reassoc, preserve:inf"}};
  for (const auto &c : cases)
    EXPECT_EQ(capture([&](FILE *fp) { print_fp_math_ctrl(c.flags, fp); }), c.text);
}

TEST(PyrPrint, MaskRuns)
{
  // 0x2f is binary 101111: bits 0 to 3 form a run and bit 5 stands alone.
  EXPECT_EQ(capture([](FILE *fp) { print_nz_x64(fp, "inputs_read", 0x2f); }), "inputs_read: 0-3,5\n");
  EXPECT_EQ(capture([](FILE *fp) { print_nz_x64(fp, "m", ~0ull); }), "m: 0-63\n");
  EXPECT_EQ(capture([](FILE *fp) { print_nz_x64(fp, "m", 1ull << 63 | 1); }), "m: 0,63\n");
  // An empty mask prints nothing at all, not even its name.
  EXPECT_EQ(capture([](FILE *fp) { print_nz_x64(fp, "m", 0); }), "");
}

TEST(PyrPrint, EmptyBlockOnOneLine)
{
  printed_shader s;
  pyr_def *c = pyr_undef(&s.b, 1, 1);
  struct pyr_if *nif = pyr_push_if(&s.b, c);
  pyr_fadd(&s.b, pyr_imm_float(&s.b, 1), pyr_imm_float(&s.b, 2));
  pyr_pop_if(&s.b, nif);
  // Blocks are numbered in order: b0 before the if, b1 the then arm, b2 the empty else arm, b3 the
  // merge. Having no instructions, b2 shows predecessors and successors on one line.
  EXPECT_TRUE(s.has_line("        block b2:  // preds: b0, succs: b3")) << s.text();
}

TEST(PyrPrint, VariableNamesAndLocations)
{
  printed_shader s(ZUNA_SHADER_FRAGMENT);
  pyr_shader *sh = s.b.shader;
  pyr_variable_create(sh, pyr_var_shader_temp, &glsl_type_builtin_float, "color");
  pyr_variable_create(sh, pyr_var_mem_shared, &glsl_type_builtin_float, "color");
  pyr_variable_create(sh, pyr_var_mem_shared, &glsl_type_builtin_float, nullptr);
  pyr_variable *u = pyr_variable_create(sh, pyr_var_uniform, &glsl_type_builtin_vec4, "u");
  // A location of -1 on a uniform is printed as ~0.
  u->data.location = -1;
  // This output and the input at location -1 below must not appear in the text, which is checked
  // by searching for their names.
  pyr_variable *hi = pyr_create_variable_with_location(sh, pyr_var_shader_out, 130, &glsl_type_builtin_vec4);
  pyr_variable_set_name(sh, hi, "high");
  pyr_variable *none = pyr_create_variable_with_location(sh, pyr_var_shader_in, -1, &glsl_type_builtin_vec4);
  pyr_variable_set_name(sh, none, "nowhere");
  pyr_variable *o = pyr_create_variable_with_location(sh, pyr_var_shader_out, FRAG_RESULT_DATA0 + 1,
                                                      &glsl_type_builtin_vec4);
  // The name is full of printf conversions and must come out unchanged, so the printer may not use
  // a name as a format string.
  pyr_variable_set_name(sh, o, "%s%n%d");
  // Starting at component 1, a vec3 covers y, z and w, hence the .yzw after the location.
  o->data.location_frac = 1;
  o->type = glsl_vec_type(3);
  std::string text = s.text();
  EXPECT_NE(text.find("decl_var uniform INTERP_MODE_NONE none vec4 u (~0, 0, 0)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("decl_var shader_out INTERP_MODE_NONE none vec3 %s%n%d (FRAG_RESULT_DATA1.yzw, 1, 0)\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("high"), std::string::npos);
  EXPECT_EQ(text.find("nowhere"), std::string::npos);
  // Names are unique across the print; the counter is shared.
  size_t shared = text.find("decl_var shared INTERP_MODE_NONE none float color#0\n");
  EXPECT_NE(shared, std::string::npos) << text;
  EXPECT_NE(text.find("decl_var shared INTERP_MODE_NONE none float #1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("decl_var  INTERP_MODE_NONE none float color\n"), std::string::npos) << text;
}

TEST(PyrPrint, ShaderWithoutFunctions)
{
  pyr_shader *sh = pyr_shader_create(nullptr, ZUNA_SHADER_VERTEX, nullptr);
  sh->info.name = ralloc_strdup(sh, "n%s");
  pyr_variable_create(sh, pyr_var_uniform, &glsl_type_builtin_float, "f");
  // The string is allocated under the shader and goes away with it, so one free is enough at the
  // end.
  char *t = pyr_shader_as_str(sh, sh);
  EXPECT_STREQ(t, "shader: ZUNA_SHADER_VERTEX\n"
                  "name: n%s\n"
                  "max_subgroup_size: 128\n"
                  "min_subgroup_size: 1\n"
                  "decl_var uniform INTERP_MODE_NONE none float f (0, 0, 0)\n");
  ralloc_free(sh);
}

TEST(PyrPrint, SingleInstruction)
{
  printed_shader s;
  // Nothing renumbers the defs here, so the expected %0, %1 and %2 rest on the order of creation:
  // 3, then 4, then the sum.
  pyr_def *three = pyr_imm_int(&s.b, 3);
  pyr_def *x = pyr_iadd(&s.b, three, pyr_imm_int(&s.b, 4));
  pyr_instr *instr = pyr_def_instr(x);
  char *t = pyr_instr_as_str(instr, nullptr);
  // Alone, an instruction has no column to line up with.
  EXPECT_STREQ(t, "32    %2 = iadd %0 (0x3), %1 (0x4)");
  ralloc_free(t);
}

} // namespace

} // namespace pyr_print_test
