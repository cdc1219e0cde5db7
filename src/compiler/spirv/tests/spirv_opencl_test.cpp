// The OpenCL.std set: spirv-as kernels whose stored values are folded, the
// mangled names of library calls against a small library shader, the
// float16 wrapper, printf records, vector loads and stores, and every
// instruction cut short.
#include "compiler/pyr/pyr_constant_eval.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/spirv/tests/spirv_test_kit.h"

namespace spirv_opencl_test {

namespace {

// Builds small OpenCL kernels as SPIR-V text, translates them and inspects the resulting IR.
// kernel() wraps declarations and a body in a fixed preamble and stores the named results through
// %out. The text is assembled into words, and translate_kernel() leaves the shader or the error
// messages in a Translated. Checks then either fold constants and read the stored values back in
// order, or count the calls, conversions and intrinsics found in the kernel. Tests that need
// library functions pass a shader of bare declarations, which they own and free after translating.
struct OpenCl : GlslTypes {};

// A kernel "k" whose body stores uint ids into out[0..]; `decls` adds
// types and constants, `body` computes the ids listed in `stores`.
std::string kernel(const std::string &decls, const std::string &body, const std::vector<std::string> &stores)
{
  // The names defined here are usable in every body and declaration. Since they come before decls,
  // a constant there may refer to %u0, %u1 or a type such as %v4. The type of %k takes just the
  // one global uint pointer, so a test that needs another parameter has to edit the header.
  std::string s = "OpCapability Addresses\nOpCapability Kernel\nOpCapability Int64\nOpCapability Int8\n"
                  "OpCapability Int16\nOpCapability Float16\nOpCapability Float16Buffer\n"
                  "%cl = OpExtInstImport \"OpenCL.std\"\nOpMemoryModel Physical64 OpenCL\n"
                  "OpEntryPoint Kernel %k \"k\"\n"
                  "%void = OpTypeVoid\n%uint = OpTypeInt 32 0\n%ulong = OpTypeInt 64 0\n%uchar = OpTypeInt 8 0\n"
                  "%ushort = OpTypeInt 16 0\n%float = OpTypeFloat 32\n%half = OpTypeFloat 16\n%bool = OpTypeBool\n"
                  "%pg = OpTypePointer CrossWorkgroup %uint\n%fn = OpTypeFunction %void %pg\n"
                  "%v4 = OpTypeVector %uint 4\n%v2 = OpTypeVector %uint 2\n%v3f = OpTypeVector %float 3\n"
                  "%v4f = OpTypeVector %float 4\n%u0 = OpConstant %uint 0\n%u1 = OpConstant %uint 1\n";
  // There is one index constant per stored value, so the names %c0, %c1 and so on are reserved.
  // Declarations that define %c3 themselves, as the printf ones do, can go with at most three
  // stores.
  for (size_t i = 0; i < stores.size(); i++)
    s += "%c" + std::to_string(i) + " = OpConstant %ulong " + std::to_string(i) + "\n";
  // The body follows the label directly, so a body that declares function variables must put them
  // first.
  s += decls + "\n%k = OpFunction %void None %fn\n%out = OpFunctionParameter %pg\n%entry = OpLabel\n" + body;
  // Value i goes to out[i]: the constant is the element operand of the pointer access chain, so
  // the third id in the list is written through %p2 to out[2]. The stores come after the whole
  // body, so they may name any id computed there.
  for (size_t i = 0; i < stores.size(); i++) {
    const std::string p = "%p" + std::to_string(i);
    s += p + " = OpInBoundsPtrAccessChain %pg %out %c" + std::to_string(i) + "\nOpStore " + p + " " + stores[i] +
         " Aligned 4\n";
  }
  return s + "OpReturn\nOpFunctionEnd\n";
}

// The defaults mean printf is off and there is no library. The library pointer is borrowed: the
// test that made the shader frees it.
struct Options {
  bool printf = false;
  const pyr_shader *library = nullptr;
};

// On failure t.shader is null and the reason is in t.c. No specialization is passed, and the entry
// point must be a kernel named "k", as kernel() writes it.
void translate_kernel(Translated &t, const std::vector<uint32_t> &words, Options opts = {})
{
  // The options carry a pointer to the capture inside t, so each translation needs its own
  // Translated to keep its messages apart from those of other runs.
  xlt_translate_options o = driver_options(&t.c);
  o.environment = PYR_SPIRV_OPENCL;
  o.debug_printf = opts.printf;
  o.opencl_library_shader = opts.library;
  t.shader = spirv_to_pyr(words.data(), words.size(), nullptr, ZUNA_SHADER_KERNEL, "k", &o, nullptr);
}

// Returns the first match, or null when there is none. Callers use the null result to tell whether
// a library declaration was pulled into the shader.
pyr_function *function_named(pyr_shader *s, const std::string &name)
{
  // The null check on f->name must come first, because comparing a std::string with a null pointer
  // is undefined.
  pyr_foreach_function(f, s) if (f->name && name == f->name) return f;
  return nullptr;
}

// The result follows block order and then instruction order. For the straight-line kernels here
// that is the order of the source, and the tests that compare lists rely on it. The pointers stay
// owned by the shader.
std::vector<pyr_intrinsic_instr *> intrinsics(pyr_function_impl *impl, pyr_intrinsic_op op)
{
  std::vector<pyr_intrinsic_instr *> out;
  pyr_foreach_block(block, impl) pyr_foreach_instr(instr, block) if (instr->type == pyr_instr_type_intrinsic &&
                                                                    pyr_instr_as_intrinsic(instr)->intrinsic == op)
      out.push_back(pyr_instr_as_intrinsic(instr));
  return out;
}

// The values the kernel stores, in order, after constant folding.
std::vector<uint64_t> stored_values(Translated &t)
{
  // Folding changes the shader in place, so later checks on the same shader see constants instead
  // of the original arithmetic. Validation comes afterwards to cover the folded form too.
  pyr_opt_constant_folding(t.shader);
  EXPECT_PYR_VALID(t.shader);
  pyr_function *k = function_named(t.shader, "k");
  std::vector<uint64_t> out;
  // A missing kernel gives an empty list, which then fails the caller's comparison instead of
  // crashing here.
  if (!k || !k->impl)
    return out;
  for (pyr_intrinsic_instr *st : intrinsics(k->impl, pyr_intrinsic_store_deref)) {
    // Source 0 of a store is the deref and source 1 the value. A value that did not fold is
    // reported along with the IR.
    EXPECT_TRUE(pyr_src_is_const(st->src[1])) << t.ir();
    // The all-ones 64-bit filler keeps later entries at their own positions. It cannot be mistaken
    // for a real result, since the kernels store 32-bit values and even a stored -1 reads as
    // 0xffffffff.
    out.push_back(pyr_src_is_const(st->src[1]) ? pyr_src_as_uint(st->src[1]) : ~0ull);
  }
  return out;
}

// Copies the bits with memcpy, which avoids the aliasing rules a pointer cast would break. The
// expected floats can then be compared with the kernel's OpBitcast results.
uint32_t fbits(float f)
{
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}

// Checks built-ins that are expanded into plain arithmetic: the translation gets no library, so
// any instruction that needed one would fail instead of folding.
TEST_F(OpenCl, FoldedValues)
{
  const std::string decls = R"(%f25 = OpConstant %float 2.5
%fm25 = OpConstant %float -2.5
%f24 = OpConstant %float 2.4999
%x4 = OpConstantComposite %v4 %x0 %x1 %x2 %x3
%x0 = OpConstant %uint 10
%x1 = OpConstant %uint 11
%x2 = OpConstant %uint 12
%x3 = OpConstant %uint 13
%y0 = OpConstant %uint 20
%y1 = OpConstant %uint 21
%y2 = OpConstant %uint 22
%y3 = OpConstant %uint 23
%y4 = OpConstantComposite %v4 %y0 %y1 %y2 %y3
%m5 = OpConstant %uint 5
%m9 = OpConstant %uint 9
%m14 = OpConstant %uint 14
%mask = OpConstantComposite %v4 %u1 %m5 %m9 %m14
%b1 = OpConstant %uchar 1
%b0 = OpConstant %uchar 0
%s0 = OpConstant %ushort 0
%mone = OpConstant %uint 0xffffffff
%cond = OpConstantComposite %v2 %mone %u1
%a2 = OpConstantComposite %v2 %x0 %x1
%b2 = OpConstantComposite %v2 %y0 %y1)";
  // The composites refer to constants defined after them in the text above;
  // define the scalars first.
  std::string ordered;
  // Gathers the lines that build vectors. They are appended after the scalars, which puts %x0 to
  // %x3 ahead of %x4.
  std::string composites;
  std::stringstream ds(decls);
  // The order within each group is kept. getline drops the newline, so it is added back to leave
  // one instruction per line.
  for (std::string line; std::getline(ds, line);)
    (line.find("Composite") != std::string::npos ? composites : ordered) += line + "\n";
  // round takes halves away from zero, so 2.5 gives 3, -2.5 gives -3 and 2.4999 gives 2. shuffle2
  // uses the low three bits of a mask element: 9 becomes 1 and picks 11 from the first vector, 14
  // becomes 6 and picks 22 from the second. shuffle keeps two bits, so 14 becomes 2 and picks 12.
  const std::string body = R"(%r0 = OpExtInst %float %cl round %f25
%r1 = OpExtInst %float %cl round %fm25
%r2 = OpExtInst %float %cl round %f24
%w0 = OpBitcast %uint %r0
%w1 = OpBitcast %uint %r1
%w2 = OpBitcast %uint %r2
%sh = OpExtInst %v4 %cl shuffle2 %x4 %y4 %mask
%sh0 = OpCompositeExtract %uint %sh 0
%sh1 = OpCompositeExtract %uint %sh 1
%sh2 = OpCompositeExtract %uint %sh 2
%sh3 = OpCompositeExtract %uint %sh 3
%z1 = OpExtInst %uchar %cl clz %b1
%z0 = OpExtInst %uchar %cl clz %b0
%t0 = OpExtInst %ushort %cl ctz %s0
%z1w = OpUConvert %uint %z1
%z0w = OpUConvert %uint %z0
%t0w = OpUConvert %uint %t0
%sv = OpExtInst %v2 %cl select %a2 %b2 %cond
%sv0 = OpCompositeExtract %uint %sv 0
%sv1 = OpCompositeExtract %uint %sv 1
%ss = OpExtInst %uint %cl select %x0 %y0 %u1
%sz = OpExtInst %uint %cl select %x0 %y0 %u0
%sf = OpExtInst %v4 %cl shuffle %x4 %mask
%sf3 = OpCompositeExtract %uint %sf 3
)";
  // The narrow clz and ctz results are widened before they are stored because %out points to
  // 32-bit values. This list fixes the order of the expected values below.
  std::vector<uint32_t> words = assemble(kernel(ordered + composites, body,
                                                {"%w0", "%w1", "%w2", "%sh0", "%sh1", "%sh2", "%sh3", "%z1w", "%z0w",
                                                 "%t0w", "%sv0", "%sv1", "%ss", "%sz", "%sf3"}),
                                         "spv1.2");
  ASSERT_FALSE(words.empty());
  Translated t;
  translate_kernel(t, words);
  ASSERT_NE(t.shader, nullptr) << t.c.all();
  EXPECT_PYR_VALID(t.shader);
  // clz of the 8-bit 1 is 7, and a zero input gives the full width: 8 for clz on a byte, 16 for
  // ctz on a short. A vector select tests the top bit, so 0xffffffff takes 20 from the second
  // operand while 1 keeps 11 from the first. The scalar select tests for nonzero, so there 1 does
  // take the second operand.
  EXPECT_EQ(stored_values(t), (std::vector<uint64_t>{fbits(3.0f), fbits(-3.0f), fbits(2.0f), 11, 21, 11, 22, 7, 8, 16,
                                                     20, 11, 20, 10, 12}));
}

// vload_halfn and vloada_halfn of three components at offset 2: the first
// reads halves 6, 7, 8, the aligned form halves 8, 9, 10 (a stride of 4);
// the stores write them back the same way.
TEST_F(OpenCl, HalfVectorLoadsAndStores)
{
  // The kernel needs a half pointer besides %out, hence a second function type with two
  // parameters.
  const std::string decls = "%ph = OpTypePointer CrossWorkgroup %half\n%u2l = OpConstant %ulong 2\n"
                            "%fnh = OpTypeFunction %void %pg %ph\n";
  std::string text = kernel(decls, "", {});
  // The searched text must match what kernel() writes character for character. If it does not,
  // find returns npos and replace throws out_of_range, so a change to that header shows up here at
  // once.
  text.replace(text.find("%k = OpFunction %void None %fn\n%out = OpFunctionParameter %pg\n"),
               strlen("%k = OpFunction %void None %fn\n%out = OpFunctionParameter %pg\n"),
               "%k = OpFunction %void None %fnh\n%out = OpFunctionParameter %pg\n%h = OpFunctionParameter %ph\n");
  // The 8 is the length of "OpReturn". The replacement ends with that word again, so the block
  // keeps its terminator. The trailing 3 of the loads is their component count, and RTZ asks for
  // rounding toward zero.
  text.replace(text.find("OpReturn"), 8,
               "%a = OpExtInst %v3f %cl vload_halfn %u2l %h 3\n%b = OpExtInst %v3f %cl vloada_halfn %u2l %h 3\n"
               "%s = OpExtInst %void %cl vstore_halfn %a %u2l %h\n"
               "%r = OpExtInst %void %cl vstorea_halfn_r %b %u2l %h RTZ\nOpReturn");
  std::vector<uint32_t> words = assemble(text, "spv1.2");
  ASSERT_FALSE(words.empty());
  Translated t;
  translate_kernel(t, words);
  ASSERT_NE(t.shader, nullptr) << t.c.all();
  EXPECT_PYR_VALID(t.shader);
  // The element indices are computed from the offset and a stride, so they have to be folded
  // before they can be read as constants.
  pyr_opt_constant_folding(t.shader);
  pyr_function *k = function_named(t.shader, "k");
  ASSERT_TRUE(k && k->impl);
  // Returns the constant element index of each load or store, in program order. The deref must
  // index straight off a pointer, and its type must be a scalar half, which shows that a vector is
  // accessed one component at a time.
  auto indices = [&](pyr_intrinsic_op op) {
    std::vector<uint64_t> out;
    for (pyr_intrinsic_instr *i : intrinsics(k->impl, op)) {
      pyr_deref_instr *d = pyr_src_as_deref(i->src[0]);
      EXPECT_TRUE(d && d->deref_type == pyr_deref_type_ptr_as_array && pyr_src_is_const(d->arr.index)) << t.ir();
      if (d && d->deref_type == pyr_deref_type_ptr_as_array && pyr_src_is_const(d->arr.index))
        out.push_back(pyr_src_as_uint(d->arr.index));
      EXPECT_EQ(d->type, glsl_vector_type(GLSL_TYPE_FLOAT16, 1));
    }
    return out;
  };
  // The packed form starts at 2 * 3 = 6 and the aligned form at 2 * 4 = 8. Element 8 therefore
  // appears twice, once as the last of the first vector and once as the first of the second.
  EXPECT_EQ(indices(pyr_intrinsic_load_deref), (std::vector<uint64_t>{6, 7, 8, 8, 9, 10}));
  EXPECT_EQ(indices(pyr_intrinsic_store_deref), (std::vector<uint64_t>{6, 7, 8, 8, 9, 10}));
  // Two loads of three components need six widenings, and two stores need six narrowings. Three of
  // the narrowings carry a rounding mode and appear as convert_alu_types intrinsics, which leaves
  // three plain f2f16.
  unsigned widen = 0, narrow = 0, rtz = 0;
  pyr_foreach_block(block, k->impl) pyr_foreach_instr(instr, block)
  {
    if (instr->type == pyr_instr_type_alu) {
      widen += pyr_instr_as_alu(instr)->op == pyr_op_f2f32;
      narrow += pyr_instr_as_alu(instr)->op == pyr_op_f2f16;
    } else if (instr->type == pyr_instr_type_intrinsic &&
               pyr_instr_as_intrinsic(instr)->intrinsic == pyr_intrinsic_convert_alu_types) {
      rtz++;
    }
  }
  EXPECT_EQ(widen, 6u);
  EXPECT_EQ(narrow + rtz, 6u);
  EXPECT_EQ(rtz, 3u) << "the _r form narrows with its rounding mode";
}

// Names of the Itanium scheme as the OpenCL library spells them.
TEST_F(OpenCl, Mangling)
{
  // Makes a bare type record with new. The mangler is given nothing else, so no builder or module
  // is needed, and the records are deleted by hand at the end.
  auto type = [](xlt_base_type base, const glsl_type *t) {
    xlt_type *x = new xlt_type{};
    x->base_type = base;
    x->type = t;
    return x;
  };
  // The pointer's own type is a 64-bit integer. The storage class and the pointee are what shape
  // its mangled name.
  auto pointer = [&](uint32_t sc, xlt_type *to) {
    xlt_type *p = type(xlt_base_type_pointer, glsl_u64vec_type(1));
    p->storage_class = sc;
    p->pointed = to;
    return p;
  };
  xlt_type *f4 = type(xlt_base_type_vector, glsl_vec_type(4));
  xlt_type *f4b = type(xlt_base_type_vector, glsl_vec_type(4));
  xlt_type *i4 = type(xlt_base_type_vector, glsl_ivec_type(4));
  xlt_type *h = type(xlt_base_type_scalar, glsl_f16vec_type(1));
  xlt_type *u = type(xlt_base_type_scalar, glsl_uvec_type(1));
  xlt_type *ev = type(xlt_base_type_event, nullptr);
  // f4 and f4b are separate records of the same type, so the expected S_ shows that a repeated
  // vector is recognized by its type and not by the address of its record. The int vector differs
  // and is spelled out.
  xlt_type *remquo[] = {f4, f4b, pointer(SpvStorageClassFunction, i4)};
  EXPECT_EQ(xlt_opencl_mangle("remquo", 0, 3, remquo, false), "_Z6remquoDv4_fS_PDv4_i");
  // Passing 2 puts the K of const on the pointee of the argument at index 1, while the 0 used
  // elsewhere puts it nowhere. Workgroup pointers are spelled AS3, CrossWorkgroup ones AS1 and
  // Generic ones AS4; a Function pointer gets no address space.
  xlt_type *copy[] = {pointer(SpvStorageClassWorkgroup, u), pointer(SpvStorageClassCrossWorkgroup, u), u, ev};
  EXPECT_EQ(xlt_opencl_mangle("async_work_group_strided_copy", 2, 4, copy, false),
            "_Z29async_work_group_strided_copyPU3AS3jPU3AS1Kjj9ocl_event");
  xlt_type *half[] = {h, pointer(SpvStorageClassGeneric, h)};
  EXPECT_EQ(xlt_opencl_mangle("modf", 0, 2, half, false), "_Z4modfDhPU3AS4Dh");
  // With the last argument true, half is spelled as float, both by value and behind a pointer: Dh
  // becomes f. This is how the name of the float32 counterpart of a half function is formed.
  EXPECT_EQ(xlt_opencl_mangle("modf", 0, 2, half, true), "_Z4modffPU3AS4f");
  // The four pointer records have no variable of their own, so they are reached through the
  // argument arrays. Each record appears once in this list, including u, which two pointers share.
  for (xlt_type *t : {f4, f4b, i4, h, u, ev, remquo[2], copy[0], copy[1], half[1]})
    delete t;
}

// A library shader that defines only the float32 cos and sin.
pyr_shader *make_library()
{
  // The functions get parameters but no body, so a test can tell a copied declaration from
  // generated code. The shader has no ralloc parent and must be freed by the caller.
  static pyr_compiler_options options{};
  pyr_shader *lib = pyr_shader_create(nullptr, ZUNA_SHADER_KERNEL, &options);
  for (const char *name : {"_Z3cosf", "_Z3sinf"}) {
    pyr_function *f = pyr_function_create(lib, name);
    // The result comes back through a pointer, so a function of one argument has two parameters:
    // the 64-bit address of the result first, then the 32-bit value.
    f->num_params = 2;
    f->params = ralloc_array(lib, pyr_parameter, 2);
    f->params[0] = pyr_parameter{1, 64, 1, false, 0, glsl_vec_type(1), "ret"};
    f->params[1] = pyr_parameter{1, 32, 0, false, 0, glsl_vec_type(1), "x"};
  }
  return lib;
}

// Covers how a library function is found by its mangled name, and how a half call is routed
// through the float version when the library has nothing for half.
TEST_F(OpenCl, LibraryCallsAndTheHalfWrapper)
{
  pyr_shader *lib = make_library();
  // cos is called twice on halves so that reuse of the wrapper can be seen, and sin once on a
  // float to give a direct call for comparison.
  const std::string body = "%a = OpExtInst %half %cl cos %hc\n%b = OpExtInst %half %cl cos %a\n"
                           "%c = OpExtInst %float %cl sin %f1\n%aw = OpFConvert %float %a\n%bw = OpFConvert %float %b\n"
                           "%ai = OpBitcast %uint %aw\n%bi = OpBitcast %uint %bw\n%ci = OpBitcast %uint %c\n";
  const std::string decls = "%hc = OpConstant %half 1\n%f1 = OpConstant %float 1\n";
  std::vector<uint32_t> words = assemble(kernel(decls, body, {"%ai", "%bi", "%ci"}), "spv1.2");
  ASSERT_FALSE(words.empty());
  Translated t;
  translate_kernel(t, words, {.printf = false, .library = lib});
  ASSERT_NE(t.shader, nullptr) << t.c.all();
  EXPECT_PYR_VALID(t.shader);
  // The float16 wrapper is made once and called twice; it calls the float
  // declaration copied from the library.
  pyr_function *wrapper = function_named(t.shader, "_Z3cosDh");
  pyr_function *flt = function_named(t.shader, "_Z3cosf");
  ASSERT_TRUE(wrapper && flt) << t.ir();
  ASSERT_TRUE(wrapper->impl);
  // The copied function stays a declaration, as it was in the library.
  EXPECT_EQ(flt->impl, nullptr);
  EXPECT_STREQ(flt->params[1].name, "x");
  // The pointers are compared, not the text. The translated shader is still alive when lib is
  // freed below, so it must not share the library's strings.
  EXPECT_NE(flt->params[1].name, function_named(lib, "_Z3cosf")->params[1].name) << "names are duplicated";
  EXPECT_EQ(wrapper->params[1].bit_size, 16u);
  EXPECT_EQ(wrapper->params[1].type, glsl_f16vec_type(1));
  unsigned wrappers = 0;
  pyr_foreach_function(f, t.shader) wrappers += f->name && !strcmp(f->name, "_Z3cosDh");
  EXPECT_EQ(wrappers, 1u);
  pyr_function *k = function_named(t.shader, "k");
  unsigned to_wrapper = 0, to_sin = 0;
  // Both cos calls must reach the same wrapper, whereas the float sin calls its declaration
  // without one.
  pyr_foreach_block(block, k->impl) pyr_foreach_instr(instr, block) if (instr->type == pyr_instr_type_call)
  {
    pyr_call_instr *call = pyr_instr_as_call(instr);
    to_wrapper += call->callee == wrapper;
    to_sin += call->callee == function_named(t.shader, "_Z3sinf");
  }
  EXPECT_EQ(to_wrapper, 2u);
  EXPECT_EQ(to_sin, 1u);
  // The wrapper widens its argument once, calls the float function once and narrows the result
  // once.
  unsigned widen = 0, narrow = 0, calls = 0;
  pyr_foreach_block(block, wrapper->impl) pyr_foreach_instr(instr, block)
  {
    if (instr->type == pyr_instr_type_call)
      calls += pyr_instr_as_call(instr)->callee == flt;
    if (instr->type == pyr_instr_type_alu) {
      widen += pyr_instr_as_alu(instr)->op == pyr_op_f2f32;
      narrow += pyr_instr_as_alu(instr)->op == pyr_op_f2f16;
    }
  }
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(widen, 1u);
  EXPECT_EQ(narrow, 1u);

  // A function in neither the library nor the shader fails with its name.
  Translated missing;
  // tgamma takes a float, so the name searched for is the plain float one, and that is the name
  // the message must show.
  translate_kernel(missing,
                   assemble(kernel(decls, "%g = OpExtInst %float %cl tgamma %f1\n%gi = OpBitcast %uint %g\n", {"%gi"}),
                            "spv1.2"),
                   {.printf = false, .library = lib});
  EXPECT_EQ(missing.shader, nullptr);
  EXPECT_EQ(missing.error(), "Can't find clc function _Z6tgammaf");
  Translated none;
  // No library is given here at all. The signed prefix is dropped from the searched name, so
  // s_mad_sat becomes mad_sat, and the three float arguments are spelled fff because built-in
  // types are not abbreviated.
  translate_kernel(none,
                   assemble(kernel(decls, "%g = OpExtInst %float %cl s_mad_sat %f1 %f1 %f1\n", {}), "spv1.2"));
  EXPECT_EQ(none.error(), "Can't find clc function _Z7mad_satfff");
  ralloc_free(lib);
}

// The character codes spell the format "%d %s" and the string "hi". %STR_END is not a real id:
// printf_kernel() must replace it before the text is assembled.
const char *k_printf_decls = R"(%c6 = OpConstant %uint 6
%c3 = OpConstant %uint 3
%a6 = OpTypeArray %uchar %c6
%a3 = OpTypeArray %uchar %c3
%ppc = OpTypePointer UniformConstant %uchar
%pa6 = OpTypePointer UniformConstant %a6
%pa3 = OpTypePointer UniformConstant %a3
%pct = OpConstant %uchar 37
%chd = OpConstant %uchar 100
%sp = OpConstant %uchar 32
%chs = OpConstant %uchar 115
%nul = OpConstant %uchar 0
%chh = OpConstant %uchar 104
%chi = OpConstant %uchar 105
%fmtc = OpConstantComposite %a6 %pct %chd %sp %pct %chs %nul
%fmt = OpVariable %pa6 UniformConstant %fmtc
%hic = OpConstantComposite %a3 %chh %chi %STR_END
%hi = OpVariable %pa3 UniformConstant %hic
%five = OpConstant %uint 5
)";

// With terminated false the last character of the string is a second "i", so the three-byte array
// holds no null at all.
std::string printf_kernel(bool terminated)
{
  std::string decls = k_printf_decls;
  decls.replace(decls.find("%STR_END"), 8, terminated ? "%nul" : "%chi");
  // The first zero steps over whole arrays and the second selects character 0, which turns a
  // pointer to an array into a pointer to its first character. The result of printf is stored so
  // that its value can be checked as well.
  return kernel(decls,
                "%fp = OpInBoundsPtrAccessChain %ppc %fmt %u0 %u0\n%hp = OpInBoundsPtrAccessChain %ppc %hi %u0 %u0\n"
                "%r = OpExtInst %uint %cl printf %fp %five %hp\n",
                {"%r"});
}

TEST_F(OpenCl, Printf)
{
  // Off: the result is -1 and nothing else is built.
  Translated off;
  translate_kernel(off, assemble(printf_kernel(true), "spv1.2"));
  ASSERT_NE(off.shader, nullptr) << off.c.all();
  EXPECT_EQ(off.shader->printf_info_count, 0u);
  // The value is -1 seen as an unsigned 32-bit number.
  EXPECT_EQ(stored_values(off), (std::vector<uint64_t>{0xffffffff}));

  Translated on;
  translate_kernel(on, assemble(printf_kernel(true), "spv1.2"), {.printf = true});
  ASSERT_NE(on.shader, nullptr) << on.c.all();
  EXPECT_PYR_VALID(on.shader);
  EXPECT_TRUE(on.shader->info.uses_printf);
  ASSERT_EQ(on.shader->printf_info_count, 1u);
  const pyr_printf_info &info = on.shader->printf_info[0];
  // The format takes 6 bytes with its null and "hi" takes 3, which makes 9. The argument size
  // checked is that of the 32-bit integer.
  ASSERT_EQ(info.num_args, 2u);
  EXPECT_EQ(info.arg_sizes[0], 4u);
  ASSERT_EQ(info.string_size, 9u);
  // The length is given explicitly because the text contains nulls, and without it the comparison
  // would stop after the format.
  EXPECT_EQ(std::string(info.strings, 9), std::string("%d %s\0hi\0", 9));
  pyr_function *k = function_named(on.shader, "k");
  pyr_opt_constant_folding(on.shader);
  std::vector<pyr_intrinsic_instr *> prints = intrinsics(k->impl, pyr_intrinsic_printf);
  ASSERT_EQ(prints.size(), 1u);
  // The first record is referred to as 1, so the number is not a zero-based index into
  // printf_info.
  EXPECT_EQ(prints[0]->const_index[0], 1u);
  // The arguments' members: 5, then the string's offset in the block.
  std::vector<std::pair<unsigned, uint64_t>> members;
  // Stores to struct members are the packed arguments. The filter leaves out the store of the
  // printf result, which goes through an array deref of %out.
  for (pyr_intrinsic_instr *st : intrinsics(k->impl, pyr_intrinsic_store_deref)) {
    pyr_deref_instr *d = pyr_src_as_deref(st->src[0]);
    if (d->deref_type == pyr_deref_type_struct && pyr_src_is_const(st->src[1]))
      members.push_back({d->strct.index, pyr_src_as_uint(st->src[1])});
  }
  // The string argument is passed as an offset: "hi" starts right after the 6 bytes of the format.
  EXPECT_EQ(members, (std::vector<std::pair<unsigned, uint64_t>>{{0, 5}, {1, 6}})) << on.ir();

  Translated open;
  translate_kernel(open, assemble(printf_kernel(false), "spv1.2"), {.printf = true});
  EXPECT_EQ(open.shader, nullptr);
  EXPECT_EQ(open.error(), "Printf string must be null terminated");
}

// Every OpExtInst of the kernels above cut short: an orderly failure only.
TEST_F(OpenCl, TruncatedInstructions)
{
  // The library is supplied so that the cos instruction gets as far as building its wrapper and
  // call when its words are complete enough.
  pyr_shader *lib = make_library();
  unsigned cuts = 0;
  const std::string decls = "%hc = OpConstant %half 1\n%f1 = OpConstant %float 1\n%ph = OpTypePointer CrossWorkgroup %half\n";
  for (const std::string &text :
       {printf_kernel(true),
        kernel(decls,
               "%a = OpExtInst %half %cl cos %hc\n%b = OpExtInst %float %cl fma %f1 %f1 %f1\n"
               "%c = OpExtInst %float %cl round %f1\n%d = OpExtInst %float %cl fclamp %f1 %f1 %f1\n"
               "%e = OpExtInst %uint %cl u_mad24 %u1 %u1 %u1\n%q = OpBitcast %ph %out\n"
               "%l = OpExtInst %float %cl vload_half %c0 %q\n%s = OpExtInst %void %cl vstore_half_r %l %c0 %q RTE\n"
               "%g = OpGroupAsyncCopy %ev %wg %q %q %c0 %c0 %evn\n",
               {})}) {
    std::string t = text;
    // Types and constants must precede the first function, so they are inserted just before it.
    // Both texts get them, although just the second one uses events.
    t.insert(t.find("\n%k = OpFunction"), "\n%ev = OpTypeEvent\n%evn = OpConstantNull %ev\n%wg = OpConstant %uint 2\n");
    const std::vector<uint32_t> words = assemble(t, "spv1.2");
    ASSERT_FALSE(words.empty());
    // The predicate selects which instructions to shorten, and the callback translates each
    // shortened module with printf on, so that the printf arguments are parsed too.
    cuts += cut_instructions(
        words, [](unsigned op) { return op == SpvOpExtInst || op == SpvOpGroupAsyncCopy; },
        [&](Translated &tr, const std::vector<uint32_t> &cut) { translate_kernel(tr, cut, {.printf = true, .library = lib}); });
  }
  // Guards the test itself: if the predicate stopped matching, the loop would pass without having
  // cut anything.
  EXPECT_GT(cuts, 40u);
  ralloc_free(lib);
}

// A global pointer made generic and back reads and writes the same memory.
TEST_F(OpenCl, GenericPointerCasts)
{
  // The load must end up with the global mode, not the generic one, or later code could not tell
  // which memory it touches.
  const std::string decls = "%pgen = OpTypePointer Generic %uint\n";
  const std::string body = "%gp = OpPtrCastToGeneric %pgen %out\n%back = OpGenericCastToPtr %pg %gp\n"
                           "%v = OpLoad %uint %back Aligned 4\n%w = OpIAdd %uint %v %u1\n";
  // The capability is put in front of the whole text because capabilities open a module.
  std::vector<uint32_t> words = assemble(
      "OpCapability GenericPointer\n" + kernel(decls, body, {"%w"}), "spv1.2");
  ASSERT_FALSE(words.empty());
  Translated t;
  translate_kernel(t, words);
  ASSERT_NE(t.shader, nullptr) << t.c.all();
  EXPECT_PYR_VALID(t.shader);
  pyr_function *k = function_named(t.shader, "k");
  std::vector<pyr_intrinsic_instr *> loads = intrinsics(k->impl, pyr_intrinsic_load_deref);
  ASSERT_EQ(loads.size(), 1u);
  pyr_deref_instr *d = pyr_src_as_deref(loads[0]->src[0]);
  EXPECT_EQ(d->modes, uint32_t(pyr_var_mem_global));
  // Below the casts of the load is the move back from the generic address.
  while (d->deref_type == pyr_deref_type_cast && pyr_def_instr(d->parent.def)->type == pyr_instr_type_deref)
    d = pyr_src_as_deref(d->parent);
  ASSERT_EQ(d->deref_type, pyr_deref_type_cast);
  // Stepping through the casts ends at a value that is not a deref. The cast back to a global
  // pointer must have produced it with a mov.
  pyr_instr *parent = pyr_def_instr(d->parent.def);
  ASSERT_EQ(parent->type, pyr_instr_type_alu) << t.ir();
  EXPECT_EQ(pyr_instr_as_alu(parent)->op, pyr_op_mov);

  // A cast between address formats of different shapes fails orderly.
  Translated shared;
  // Here a global pointer is made generic and then cast to workgroup memory. If the translation
  // gives no shader, it must have left an error message.
  translate_kernel(shared, assemble("OpCapability GenericPointer\n" +
                                        kernel("%pgen = OpTypePointer Generic %uint\n%pw = OpTypePointer Workgroup %uint\n",
                                               "%gp = OpPtrCastToGeneric %pgen %out\n%wp = OpGenericCastToPtr %pw %gp\n"
                                               "%v = OpLoad %uint %wp\n",
                                               {"%v"}),
                                    "spv1.2"));
  if (!shared.shader) {
    EXPECT_NE(shared.error(), "");
  }
}

// OpGroupWaitEvents is a workgroup barrier over shared and global memory;
// OpGroupAsyncCopy calls the library's strided copy, three-component
// vectors passed as four.
TEST_F(OpenCl, CoreInstructions)
{
  static pyr_compiler_options options{};
  pyr_shader *lib = pyr_shader_create(nullptr, ZUNA_SHADER_KERNEL, &options);
  // The name encodes five arguments: destination, source, element count, stride and event. The
  // function has six parameters because the result comes first. Dv4_f is the four-component form
  // that stands in for the three-component vectors, and S_ repeats it for the source.
  const char *copy = "_Z29async_work_group_strided_copyPU3AS3Dv4_fPU3AS1KS_mm9ocl_event";
  pyr_function *f = pyr_function_create(lib, copy);
  f->num_params = 6;
  f->params = ralloc_array(lib, pyr_parameter, 6);
  for (unsigned i = 0; i < 6; i++)
    f->params[i] = pyr_parameter{1, 64, uint8_t(i == 0), false, 0, glsl_u64vec_type(1), nullptr};
  const std::string decls = "%ev = OpTypeEvent\n%evn = OpConstantNull %ev\n%wg = OpConstant %uint 2\n"
                            "%pev = OpTypePointer Function %ev\n%pw3 = OpTypePointer Workgroup %v3f\n"
                            "%pg3 = OpTypePointer CrossWorkgroup %v3f\n%shared = OpVariable %pw3 Workgroup\n"
                            "%one = OpConstant %uint 1\n%z = OpConstant %ulong 0\n";
  // %out points to uint, so its address goes through an integer to become a pointer to vectors.
  // The zero count and stride do not matter, since the test looks at the call and never runs it.
  const std::string body = "%evs = OpVariable %pev Function\n%addr = OpConvertPtrToU %ulong %out\n%src = OpConvertUToPtr %pg3 %addr\n"
                           "%e = OpGroupAsyncCopy %ev %wg %shared %src %z %z %evn\nOpStore %evs %e\n"
                           "OpGroupWaitEvents %wg %one %evs\n";
  std::string text = kernel(decls, body, {});
  // Function variables open the block.
  text.replace(text.find("%entry = OpLabel\n"), strlen("%entry = OpLabel\n"), "%entry = OpLabel\n%evs = OpVariable %pev Function\n");
  // The text above adds the variable after the label, so the body's own copy is removed to keep
  // %evs defined once. Searching for the line together with the following %addr finds that copy
  // and not the inserted one, and the length leaves %addr in place.
  text.erase(text.find("%evs = OpVariable %pev Function\n%addr"), strlen("%evs = OpVariable %pev Function\n"));
  Translated t;
  translate_kernel(t, assemble(text, "spv1.2"), {.printf = false, .library = lib});
  ASSERT_NE(t.shader, nullptr) << t.c.all();
  EXPECT_PYR_VALID(t.shader);
  pyr_function *k = function_named(t.shader, "k");
  ASSERT_NE(function_named(t.shader, copy), nullptr);
  unsigned calls = 0;
  // The comparison is by name because the callee is the shader's own copy of the declaration, not
  // the library's function.
  pyr_foreach_block(block, k->impl) pyr_foreach_instr(instr, block) calls +=
      instr->type == pyr_instr_type_call && !strcmp(pyr_instr_as_call(instr)->callee->name, copy);
  EXPECT_EQ(calls, 1u);
  std::vector<pyr_intrinsic_instr *> barriers = intrinsics(k->impl, pyr_intrinsic_barrier);
  ASSERT_EQ(barriers.size(), 1u);
  // The scope operand %wg is 2, which is Workgroup in SPIR-V. Index 1 must hold the wider device
  // scope, since global memory is shared beyond one workgroup, and index 3 must name both memory
  // modes.
  EXPECT_EQ(barriers[0]->const_index[0], uint32_t(SCOPE_WORKGROUP));
  EXPECT_EQ(barriers[0]->const_index[1], uint32_t(SCOPE_DEVICE));
  EXPECT_EQ(barriers[0]->const_index[3], uint32_t(pyr_var_mem_shared | pyr_var_mem_global));
  ralloc_free(lib);
}

} // namespace

} // namespace spirv_opencl_test
