// The IR interpreter on hand-built shaders with known results, its undefined
// tracking, its limits, and the pass-checking harness.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <tuple>

#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_constant_eval.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_io.h"
#include "util/format/u_format.h"
#include "pyr_interp.h"
#include "pyr_random_ir.h"
#include "pyr_validate.h"

namespace pyr_interp_test {

namespace {

// Builds small shaders instruction by instruction, runs them through pyr_interp_run and compares
// the resulting memory, outputs and events with values worked out by hand or recomputed in C++. A
// Shader object owns one IR shader and the builder whose cursor its helpers advance; its
// destructor validates the shader before freeing it. Input travels in through buffers, images or
// push constants of a pyr_interp_memory, which the run also modifies, so repeated runs start from
// a fresh one. The later InterpHarness tests instead hand shaders to pyr_interp_check_pass or
// pyr_interp_compare and look at the verdict and the report text.
struct Shader {
  pyr_builder b;
  explicit Shader(zuna_shader_stage stage = ZUNA_SHADER_COMPUTE, unsigned wg = 1)
  {
    // Takes a reference on the shared GLSL type tables, paired with the decref in the destructor.
    // It comes first because building the shader and its variables needs those types.
    glsl_type_singleton_init_or_ref();
    b = pyr_builder_init_simple_shader(stage, nullptr, "interp");
    // Only the x size is set here, so the local invocation index of a lane runs from 0 to wg - 1.
    b.shader->info.workgroup_size[0] = uint16_t(wg);
  }
  ~Shader()
  {
    // Every shader is validated once more at the end of its test, so a pass that was run on it
    // must also have left valid IR. The check has to precede ralloc_free, and the type reference
    // is dropped last because the IR points at types.
    EXPECT_PYR_VALID(b.shader);
    ralloc_free(b.shader);
    glsl_type_singleton_decref();
  }
  // The cast keeps the bit pattern, so a value of 2^31 or more reaches the IR with the same 32
  // bits.
  pyr_def *imm(uint32_t v) { return pyr_imm_int(&b, int32_t(v)); }
  pyr_def *lid() { return _pyr_build_load_local_invocation_index(&b); }
  // Emits the descriptor lookup at the cursor on each call instead of caching it. A cached
  // definition made inside one branch would not dominate a use in another.
  pyr_def *buffer(uint32_t binding)
  {
    pyr_def *index = _pyr_build_vulkan_resource_index(&b, 3, 32, imm(0), {.desc_set = 0, .binding = binding});
    return _pyr_build_load_vulkan_descriptor(&b, 3, 32, index);
  }
  // The offset is in bytes and the result has one component. The alignment follows the width: 4
  // for 32 bits, 8 for 64 bits.
  pyr_def *load(uint32_t binding, pyr_def *offset, unsigned bits = 32)
  {
    return _pyr_build_load_ssbo(&b, 1, bits, buffer(binding), offset, {.align_mul = bits / 8});
  }
  // Stores a scalar, since the write mask covers component 0 alone. The width comes from the
  // value, so a 64-bit value fills two words of the buffer.
  void store(uint32_t binding, pyr_def *offset, pyr_def *value)
  {
    _pyr_build_store_ssbo(&b, value, buffer(binding), offset,
                          {.write_mask = 1, .align_mul = value->bit_size / 8u});
  }
  // A header phi whose sources are added once the loop is built.
  pyr_phi_instr *header_phi(unsigned bits = 32)
  {
    pyr_phi_instr *phi = pyr_phi_instr_create(b.shader);
    pyr_def_init(&phi->instr, &phi->def, 1, bits);
    // Inserts at the very start of the cursor's block, since phis must come before other
    // instructions. The builder's cursor is not moved past them, so the caller sets it with
    // pyr_after_phis before building the body.
    pyr_instr_insert(pyr_before_block(pyr_cursor_current_block(b.cursor)), &phi->instr);
    return phi;
  }
};

// Turns 32-bit words into the byte storage the interpreter works on, four bytes per word in host
// order. Only the binding is filled in; the descriptor set and the other fields keep their
// defaults.
pyr_interp_buffer make_buffer(uint32_t binding, std::vector<uint32_t> words)
{
  pyr_interp_buffer buf;
  buf.binding = binding;
  buf.data.resize(words.size() * 4);
  memcpy(buf.data.data(), words.data(), buf.data.size());
  return buf;
}

// Reads word i, which is bytes 4i to 4i + 3, through memcpy because the storage is a plain byte
// vector. It says nothing about definedness: tests that care look at the buffer's defined flags,
// which are indexed by byte.
uint32_t word(const pyr_interp_buffer &b, unsigned i)
{
  uint32_t v;
  memcpy(&v, &b.data[i * 4], 4);
  return v;
}

// Sets the subgroup size and the workgroup count in x. A workgroup of 8 lanes with a subgroup size
// of 4 therefore runs as two subgroups.
pyr_interp_config group(unsigned subgroup_size, unsigned workgroups = 1)
{
  pyr_interp_config c;
  c.subgroup_size = subgroup_size;
  c.workgroup_count[0] = workgroups;
  return c;
}

// Runs one workgroup with a zeroed buffer of `n` words at binding 0 and checks
// word l against expect(l).
template <typename F> void expect_words(pyr_shader *shader, unsigned subgroup_size, unsigned n, F &&expect)
{
  pyr_interp_memory mem;
  mem.buffers.push_back(make_buffer(0, std::vector<uint32_t>(n, 0)));
  pyr_interp_result r = pyr_interp_run(shader, group(subgroup_size), mem);
  // A fatal assertion returns from this helper only, not from the calling test, so code after the
  // call still runs. Here it keeps the loop from comparing the words of a run that stopped early.
  ASSERT_TRUE(r.ok()) << r.message;
  // The cast brings signed and unsigned results of the callbacks to the type of the buffer word.
  for (unsigned l = 0; l < n; l++)
    EXPECT_EQ(word(mem.buffers[0], l), uint32_t(expect(l))) << l;
}

// Lane l adds up 0 to l + 2, which is (l + 3)(l + 2) / 2: lane 0 gets 0 + 1 + 2 = 3 and lane 7
// gets 45. Trip counts differ within a subgroup, so lanes that have left the loop must keep their
// sum while the others go on.
TEST(Interp, CountedLoopSumThroughHeaderPhis)
{
  Shader s(ZUNA_SHADER_COMPUTE, 8);
  // Remembered before the loop is pushed, because the header phis name this block as the
  // predecessor for their starting values.
  pyr_block *pre = pyr_cursor_current_block(s.b.cursor);
  pyr_def *n = pyr_iadd(&s.b, s.lid(), s.imm(3));
  // Built ahead of the loop so that it dominates the edge from the block before it into the
  // header.
  pyr_def *zero = s.imm(0);
  pyr_loop *loop = pyr_push_loop(&s.b);
  pyr_phi_instr *i = s.header_phi(), *sum = s.header_phi();
  // The body has to start behind the phis; building at the head of the block would put ordinary
  // instructions in front of them.
  s.b.cursor = pyr_after_phis(pyr_loop_first_block(loop));
  struct pyr_if *nif = pyr_push_if(&s.b, pyr_uge(&s.b, &i->def, n));
  pyr_jump(&s.b, pyr_jump_break);
  pyr_pop_if(&s.b, nif);
  pyr_def *sum2 = pyr_iadd(&s.b, &sum->def, &i->def);
  pyr_def *i2 = pyr_iadd(&s.b, &i->def, s.imm(1));
  // After the if, the cursor stands in the block that follows it, not in the header. This is the
  // block that ends the body and jumps back, so it is the predecessor for i2 and sum2.
  pyr_block *end = pyr_cursor_current_block(s.b.cursor);
  pyr_pop_loop(&s.b, loop);
  // The phis are in place already: their new sources are registered here.
  for (auto [phi, pred, def] : {std::tuple{i, pre, zero}, {sum, pre, zero}, {i, end, i2}, {sum, end, sum2}})
    pyr_src_register(&pyr_phi_instr_add_src(phi, pred, def)->src);
  // Uses the header phi and not sum2: the break is taken before the addition, so at that point the
  // phi holds the finished sum, and it dominates the code after the loop.
  s.store(0, pyr_imul_imm(&s.b, s.lid(), 4), &sum->def);
  ASSERT_PYR_VALID(s.b.shader);
  expect_words(s.b.shader, 4, 8, [](unsigned l) { return (l + 3) * (l + 2) / 2; });
}

TEST(Interp, LocalArrayWithContinueAndBufferVariable)
{
  // for (i = 0; i < 8; i++) { if (i & 1) continue; a[i / 2] = in.v[i] * i; }
  // out.v[0] = a[0] + a[1] + a[2] + a[3], through derefs of an SSBO block.
  Shader s;
  // The array inside the buffer block has an explicit stride of 4 bytes, which gives v[i] the byte
  // offset 4i. The local array a further down has no memory layout and passes a stride of 0.
  const glsl_type *arr = glsl_array_type(glsl_uvec_type(1), 8, 4);
  glsl_struct_field field = {arr, "v", -1, 0, 0, 0, 0, 0, 0};
  const glsl_type *block = glsl_interface_type(&field, 1, GLSL_INTERFACE_PACKING_STD430, false, "Block");
  pyr_variable *ssbo = pyr_variable_create(s.b.shader, pyr_var_mem_ssbo, block, "buf");
  // Matches the binding given to make_buffer below. The interpreter looks the buffer up by
  // binding, so it can sit at index 0 of mem.buffers.
  ssbo->data.binding = 1;
  pyr_variable *a = pyr_local_variable_create(s.b.impl, glsl_array_type(glsl_uvec_type(1), 4, 0), "a");
  pyr_variable *iv = pyr_local_variable_create(s.b.impl, glsl_uvec_type(1), "i");
  pyr_store_var(&s.b, iv, s.imm(0), 1);
  pyr_loop *loop = pyr_push_loop(&s.b);
  // The continue construct has to exist before the body jumps to it. It holds the increment, so an
  // odd i that skips the rest of the body still advances; with the increment in the body, i = 1
  // would repeat forever.
  pyr_loop_add_continue_construct(loop);
  pyr_def *i = pyr_load_var(&s.b, iv);
  struct pyr_if *done = pyr_push_if(&s.b, pyr_uge(&s.b, i, s.imm(8)));
  pyr_jump(&s.b, pyr_jump_break);
  pyr_pop_if(&s.b, done);
  struct pyr_if *odd = pyr_push_if(&s.b, pyr_ine(&s.b, pyr_iand_imm(&s.b, i, 1), s.imm(0)));
  pyr_jump(&s.b, pyr_jump_continue);
  pyr_pop_if(&s.b, odd);
  pyr_deref_instr *v = pyr_build_deref_struct(&s.b, pyr_build_deref_var(&s.b, ssbo), 0);
  pyr_def *x = _pyr_build_load_deref(&s.b, 1, 32, &pyr_build_deref_array(&s.b, v, i)->def);
  // Halving maps the even values 0, 2, 4, 6 to slots 0 to 3. Each slot is written exactly once, so
  // the sum after the loop reads no undefined element.
  pyr_deref_instr *slot = pyr_build_deref_array(&s.b, pyr_build_deref_var(&s.b, a), pyr_ushr_imm(&s.b, i, 1));
  _pyr_build_store_deref(&s.b, &slot->def, pyr_imul(&s.b, x, i), {.write_mask = 1});
  pyr_push_continue(&s.b, loop);
  pyr_store_var(&s.b, iv, pyr_iadd_imm(&s.b, pyr_load_var(&s.b, iv), 1), 1);
  pyr_pop_loop(&s.b, loop);
  pyr_def *total = s.imm(0);
  for (unsigned k = 0; k < 4; k++) {
    pyr_deref_instr *e = pyr_build_deref_array_imm(&s.b, pyr_build_deref_var(&s.b, a), k);
    total = pyr_iadd(&s.b, total, _pyr_build_load_deref(&s.b, 1, 32, &e->def));
  }
  // The result overwrites v[0], which is fine because the loop has finished reading the input by
  // then.
  pyr_deref_instr *out = pyr_build_deref_array_imm(&s.b, pyr_build_deref_struct(&s.b, pyr_build_deref_var(&s.b, ssbo), 0), 0);
  _pyr_build_store_deref(&s.b, &out->def, total, {.write_mask = 1});
  ASSERT_PYR_VALID(s.b.shader);

  pyr_interp_memory mem;
  mem.buffers.push_back(make_buffer(1, {5, 6, 7, 8, 9, 10, 11, 12}));
  pyr_interp_result r = pyr_interp_run(s.b.shader, group(1), mem);
  ASSERT_TRUE(r.ok()) << r.message;
  // Only even i contribute: 0 + 14 + 36 + 66 = 116, in the word that held 5 before the run.
  EXPECT_EQ(word(mem.buffers[0], 0), 5 * 0 + 7 * 2 + 9 * 4 + 11 * 6u);
  // An empty event list shows that no undefined value, out-of-bounds access or other reported
  // condition arose on the way.
  EXPECT_TRUE(r.events.empty());

  // The harness sizes the buffer from the block variable by itself.
  EXPECT_PASS_PRESERVES(s.b.shader, pyr_opt_constant_folding, pyr_interp_check_options{});
}

// The arrays hold a = {10, 11} and b = {20, 21}, so even lanes read 11 and odd lanes 21. All four
// lanes share one subgroup, which makes a single load follow different pointers in different
// lanes.
TEST(Interp, SelectOfTwoDerefsPointsWhereTheChosenOnePoints)
{
  // out[l] = (l & 1 ? b : a)[1], the select taken on the derefs and cast back
  // to an array, as the front end builds a select of pointers.
  Shader s(ZUNA_SHADER_COMPUTE, 4);
  const glsl_type *arr = glsl_array_type(glsl_uvec_type(1), 2, 0);
  pyr_variable *a = pyr_local_variable_create(s.b.impl, arr, "a");
  pyr_variable *b = pyr_local_variable_create(s.b.impl, arr, "b");
  for (unsigned k = 0; k < 2; k++) {
    for (auto [var, base] : {std::pair{a, 10u}, {b, 20u}}) {
      pyr_deref_instr *e = pyr_build_deref_array_imm(&s.b, pyr_build_deref_var(&s.b, var), k);
      _pyr_build_store_deref(&s.b, &e->def, s.imm(base + k), {.write_mask = 1});
    }
  }
  pyr_def *odd = pyr_ine(&s.b, pyr_iand_imm(&s.b, s.lid(), 1), s.imm(0));
  pyr_def *sel = pyr_bcsel(&s.b, odd, &pyr_build_deref_var(&s.b, b)->def, &pyr_build_deref_var(&s.b, a)->def);
  // The result of the select is an ordinary value, no longer a deref. The cast gives it back the
  // array type, and only then can element 1 be addressed.
  pyr_deref_instr *cast = pyr_build_deref_cast(&s.b, sel, pyr_var_function_temp, arr, 0);
  pyr_def *x = _pyr_build_load_deref(&s.b, 1, 32, &pyr_build_deref_array_imm(&s.b, cast, 1)->def);
  s.store(0, pyr_imul_imm(&s.b, s.lid(), 4), x);
  ASSERT_PYR_VALID(s.b.shader);
  expect_words(s.b.shader, 4, 4, [](unsigned l) { return l & 1 ? 21 : 11; });
}

TEST(Interp, PhiWebOfNestedIfs)
{
  // x = lid; if (x & 1) { if (x & 2) a = 10; else a = x + 20; } else a = x * 3;
  Shader s(ZUNA_SHADER_COMPUTE, 8);
  // The values for lanes 0 to 7 are 0, 21, 6, 10, 12, 25, 18 and 10, so each of the three paths is
  // taken by at least two lanes of the one subgroup.
  pyr_def *x = s.lid();
  struct pyr_if *outer = pyr_push_if(&s.b, pyr_ine(&s.b, pyr_iand_imm(&s.b, x, 1), s.imm(0)));
  struct pyr_if *inner = pyr_push_if(&s.b, pyr_ine(&s.b, pyr_iand_imm(&s.b, x, 2), s.imm(0)));
  pyr_def *t = s.imm(10);
  pyr_push_else(&s.b, inner);
  pyr_def *e = pyr_iadd_imm(&s.b, x, 20);
  pyr_pop_if(&s.b, inner);
  // Must be built right after the inner if is popped, in the block where its two branches join.
  // This block still lies in the outer then branch, so a_odd can serve as that side's source of
  // the outer phi.
  pyr_def *a_odd = pyr_if_phi(&s.b, t, e);
  pyr_push_else(&s.b, outer);
  pyr_def *a_even = pyr_imul_imm(&s.b, x, 3);
  pyr_pop_if(&s.b, outer);
  pyr_def *a = pyr_if_phi(&s.b, a_odd, a_even);
  s.store(0, pyr_imul_imm(&s.b, x, 4), a);
  expect_words(s.b.shader, 8, 8, [](unsigned l) { return (l & 1) ? ((l & 2) ? 10 : l + 20) : l * 3; });
}

// shared[lid] = in[lid]; barrier; lane 0 sums the eight values.
void build_shared_sum(Shader &s, bool with_barrier)
{
  // The shared offsets and the sum below are fixed for eight lanes, so the caller provides a
  // workgroup of 8 and at least 8 words at binding 0. The result goes to word 0 of binding 1.
  pyr_def *lid = s.lid();
  _pyr_build_store_shared(&s.b, s.load(0, pyr_imul_imm(&s.b, lid, 4)), pyr_imul_imm(&s.b, lid, 4),
                          {.write_mask = 1, .align_mul = 4});
  // Leaving out this one instruction is the whole difference between the two variants. With it,
  // all lanes of the workgroup have stored before lane 0 reads.
  if (with_barrier)
    _pyr_build_barrier(&s.b, {.execution_scope = SCOPE_WORKGROUP, .memory_scope = SCOPE_WORKGROUP,
                              .memory_semantics = 0, .memory_modes = pyr_var_mem_shared});
  // The local invocation index is 0 for one lane of the whole workgroup, so only subgroup 0 has a
  // lane that runs the sum and there is a single store to binding 1.
  struct pyr_if *first = pyr_push_if(&s.b, pyr_ieq(&s.b, lid, s.imm(0)));
  pyr_def *sum = s.imm(0);
  for (unsigned k = 0; k < 8; k++)
    sum = pyr_iadd(&s.b, sum, _pyr_build_load_shared(&s.b, 1, 32, s.imm(k * 4), {.align_mul = 4}));
  s.store(1, s.imm(0), sum);
  pyr_pop_if(&s.b, first);
}

TEST(Interp, SharedReductionAcrossTwoSubgroups)
{
  for (bool barrier : {true, false}) {
    SCOPED_TRACE(barrier ? "with barrier" : "without barrier");
    // A new shader for each variant, declared in the loop so that its destructor validates and
    // frees it before the next one is built.
    Shader s(ZUNA_SHADER_COMPUTE, 8);
    build_shared_sum(s, barrier);
    pyr_interp_memory mem;
    mem.buffers.push_back(make_buffer(0, {1, 2, 3, 4, 5, 6, 7, 8}));
    mem.buffers.push_back(make_buffer(1, {0}));
    pyr_interp_result r = pyr_interp_run(s.b.shader, group(4), mem);
    ASSERT_TRUE(r.ok()) << r.message;
    if (barrier) {
      // 1 + 2 + ... + 8 = 36. Lanes 4 to 7 belong to the second subgroup, so the full total needs
      // their stores to have become visible.
      EXPECT_EQ(word(mem.buffers[1], 0), 36u);
      EXPECT_TRUE(r.events.empty());
    } else {
      // Subgroup 1's stores are not visible to lane 0 before a barrier.
      EXPECT_EQ(mem.buffers[1].defined[0], 0);
      EXPECT_TRUE(r.has_event("undefined value written by store_ssbo")) << r.events.size();
    }
  }
}

TEST(Interp, SharedStoresOfTwoSubgroupsToOneByteAreARace)
{
  // Every lane stores its id to shared[0]; after the barrier the word is
  // undefined, since two subgroups wrote it.
  Shader s(ZUNA_SHADER_COMPUTE, 8);
  _pyr_build_store_shared(&s.b, s.lid(), s.imm(0), {.write_mask = 1, .align_mul = 4});
  _pyr_build_barrier(&s.b, {.execution_scope = SCOPE_WORKGROUP, .memory_scope = SCOPE_WORKGROUP,
                            .memory_semantics = 0, .memory_modes = pyr_var_mem_shared});
  // The load after the barrier yields an undefined value in each lane, and storing it clears the
  // flags in buffer 0. That is how the race becomes visible outside shared memory.
  s.store(0, pyr_imul_imm(&s.b, s.lid(), 4), _pyr_build_load_shared(&s.b, 1, 32, s.imm(0), {.align_mul = 4}));
  pyr_interp_memory mem;
  mem.buffers.push_back(make_buffer(0, std::vector<uint32_t>(8, 0)));
  pyr_interp_result r = pyr_interp_run(s.b.shader, group(4), mem);
  // A race is reported as an event and does not stop the run, so the status is still ok.
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_TRUE(r.has_event("subgroups 0 and 1 wrote shared memory at offset 0 without a barrier"));
  EXPECT_EQ(mem.buffers[0].defined[0], 0);
}

TEST(Interp, TextureModelIsAFunctionOfTheCoordinates)
{
  // out[lid] = texture(t, vec2(lid / 2, 0)).x: pairs of lanes sample alike.
  Shader s(ZUNA_SHADER_COMPUTE, 4);
  pyr_variable *t = pyr_variable_create(s.b.shader, pyr_var_uniform,
                                        glsl_texture_type(GLSL_SAMPLER_DIM_2D, false, GLSL_TYPE_FLOAT), "t");
  t->data.binding = 2;
  pyr_tex_builder o = {};
  // Shifting the lane right by one gives x = 0, 0, 1, 1 for lanes 0 to 3.
  o.coord = pyr_vec2(&s.b, pyr_u2f32(&s.b, pyr_ushr_imm(&s.b, s.lid(), 1)), pyr_imm_float(&s.b, 0.0f));
  // The level of detail is explicit, as txl requires; a compute shader has no fragment quad to
  // derive one from here.
  o.lod = pyr_imm_float(&s.b, 0.0f);
  o.texture_deref = pyr_build_deref_var(&s.b, t);
  o.dim = GLSL_SAMPLER_DIM_2D;
  o.dest_type = pyr_type_float32;
  pyr_def *texel = pyr_build_tex_struct(&s.b, pyr_texop_txl, o);
  s.store(0, pyr_imul_imm(&s.b, s.lid(), 4), pyr_channel(&s.b, texel, 0));
  // No image is supplied for binding 2, so the texels come from the interpreter's own model. The
  // test relies only on its properties: equal coordinates give equal texels, these two coordinates
  // give different ones, and values lie in [0, 1).
  pyr_interp_memory mem;
  mem.buffers.push_back(make_buffer(0, std::vector<uint32_t>(4, 0)));
  pyr_interp_result r = pyr_interp_run(s.b.shader, group(4), mem);
  ASSERT_TRUE(r.ok()) << r.message;
  float f[4];
  memcpy(f, mem.buffers[0].data.data(), 16);
  EXPECT_EQ(f[0], f[1]);
  EXPECT_EQ(f[2], f[3]);
  EXPECT_NE(f[0], f[2]);
  for (float v : f)
    EXPECT_TRUE(v >= 0.0f && v < 1.0f) << v;
}

TEST(Interp, BallotScansAndClusteredReducePerSubgroup)
{
  Shader s(ZUNA_SHADER_COMPUTE, 8);
  pyr_def *lid = s.lid();
  pyr_def *v = s.load(0, pyr_imul_imm(&s.b, lid, 4));
  // Four results per lane, written below as one row of 16 bytes per lane, so eight lanes need the
  // 32 words of binding 1. Row l starts at word 4l.
  pyr_def *results[4] = {
      _pyr_build_ballot(&s.b, 1, 32, pyr_ine(&s.b, pyr_iand_imm(&s.b, v, 1), s.imm(0))),
      _pyr_build_inclusive_scan(&s.b, v, {.reduction_op = pyr_op_iadd}),
      _pyr_build_exclusive_scan(&s.b, v, {.reduction_op = pyr_op_iadd}),
      _pyr_build_reduce(&s.b, v, {.reduction_op = pyr_op_umax, .cluster_size = 2}),
  };
  for (unsigned k = 0; k < 4; k++)
    s.store(1, pyr_iadd_imm(&s.b, pyr_imul_imm(&s.b, lid, 16), k * 4), results[k]);

  // With subgroups {3, 4, 7, 9} and {2, 5, 6, 1} the odd-value ballots are 1 + 4 + 8 = 13 and 2 +
  // 8 = 10. Lane 2 has an inclusive sum of 14 and an exclusive one of 7, and lanes 2 and 3 share
  // the cluster maximum 9.
  std::vector<uint32_t> in = {3, 4, 7, 9, 2, 5, 6, 1};
  pyr_interp_memory mem;
  mem.buffers.push_back(make_buffer(0, in));
  mem.buffers.push_back(make_buffer(1, std::vector<uint32_t>(32, 0)));
  pyr_interp_result r = pyr_interp_run(s.b.shader, group(4), mem);
  ASSERT_TRUE(r.ok()) << r.message;
  for (unsigned l = 0; l < 8; l++) {
    // Bit k of a ballot stands for lane k of the subgroup, not of the workgroup. The scans start
    // again at each subgroup too, so for lane 4 the exclusive sum is 0, the identity of addition.
    unsigned sg = l / 4, ballot_bits = 0, sum = 0;
    for (unsigned k = 0; k < 4; k++)
      ballot_bits |= (in[sg * 4 + k] & 1) << k;
    for (unsigned k = sg * 4; k < l; k++)
      sum += in[k];
    EXPECT_EQ(word(mem.buffers[1], l * 4), ballot_bits) << l;
    EXPECT_EQ(word(mem.buffers[1], l * 4 + 1), sum + in[l]) << l;
    EXPECT_EQ(word(mem.buffers[1], l * 4 + 2), sum) << l;
    // Clearing and setting the lowest bit gives the two lanes of a cluster: for lanes 6 and 7
    // these are the inputs 6 and 1, with the maximum 6.
    EXPECT_EQ(word(mem.buffers[1], l * 4 + 3), std::max(in[l & ~1u], in[l | 1])) << l;
  }
}

TEST(Interp, SsboAtomicCounterAcrossWorkgroups)
{
  // slot = atomicAdd(counter, 1); out[slot] = global id.
  Shader s(ZUNA_SHADER_COMPUTE, 16);
  // The atomic returns the value before the addition, so each lane receives its own slot, counted
  // from 0.
  pyr_def *old = _pyr_build_ssbo_atomic(&s.b, 32, s.buffer(0), s.imm(0), s.imm(1),
                                        {.atomic_op = pyr_atomic_op_iadd});
  pyr_def *gid = pyr_channel(&s.b, _pyr_build_load_global_invocation_id(&s.b, 32), 0);
  s.store(1, pyr_imul_imm(&s.b, old, 4), gid);

  pyr_interp_memory mem;
  mem.buffers.push_back(make_buffer(0, {100 - 100}));
  // Filled with all ones, which is no valid id. If two lanes received the same slot, some other
  // slot would keep this value and the comparison would fail.
  mem.buffers.push_back(make_buffer(1, std::vector<uint32_t>(32, ~0u)));
  // Two workgroups of 16 lanes make 32 increments on one counter. Buffer contents carry over
  // between workgroups, so the second one continues at slot 16 or wherever the counter stands.
  pyr_interp_result r = pyr_interp_run(s.b.shader, group(8, 2), mem);
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(word(mem.buffers[0], 0), 32u);
  std::vector<uint32_t> ids;
  for (unsigned k = 0; k < 32; k++)
    ids.push_back(word(mem.buffers[1], k));
  // Which lane gets which slot depends on the order of execution, so only the set of ids is
  // checked: 0 to 31, each once.
  std::sort(ids.begin(), ids.end());
  std::vector<uint32_t> expect(32);
  std::iota(expect.begin(), expect.end(), 0);
  EXPECT_EQ(ids, expect);
}

TEST(Interp, SixtyFourBitMultiply)
{
  Shader s;
  // Both 64-bit values are read with the low word first: a from words 0 and 1, b from words 2 and
  // 3. The product at byte 16 fills words 4 and 5.
  pyr_def *a = s.load(0, s.imm(0), 64), *b = s.load(0, s.imm(8), 64);
  s.store(0, s.imm(16), pyr_imul(&s.b, a, b));
  const uint64_t x = 0x9e3779b97f4a7c15ull, y = 0xc2b2ae3d27d4eb4full;
  pyr_interp_memory mem;
  mem.buffers.push_back(make_buffer(0, {uint32_t(x), uint32_t(x >> 32), uint32_t(y), uint32_t(y >> 32), 0, 0}));
  pyr_interp_result r = pyr_interp_run(s.b.shader, group(1), mem);
  ASSERT_TRUE(r.ok()) << r.message;
  uint64_t got = word(mem.buffers[0], 4) | uint64_t(word(mem.buffers[0], 5)) << 32;
  // Unsigned multiplication in C++ wraps modulo 2^64, which is also what the IR's 64-bit multiply
  // keeps.
  EXPECT_EQ(got, x * y);
}

// The special functions as a hardware unit may give them: one unit in the
// last place up or down from the correctly rounded result (a larger
// magnitude up for a positive value, a smaller one for a negative value);
// zeros and infinities stay, and other operations are exact.
TEST(Interp, SpecialFunctionsMovedByOneUnit)
{
  Shader s;
  struct row {
    pyr_op op;
    uint32_t in; // a float bit pattern
    uint32_t exact, up, down;
  };
  // For 1 / -3 the upward neighbour has the smaller bit pattern, because moving up shrinks the
  // magnitude. For sqrt 4 the downward step crosses an exponent boundary, from 0x40000000 to
  // 0x3fffffff. Row 0 must remain 1 / 3, since the half-precision case below reuses its input.
  const row rows[] = {
      {pyr_op_frcp, 0x40400000, 0x3eaaaaab, 0x3eaaaaac, 0x3eaaaaaa},  // 1 / 3
      {pyr_op_frcp, 0xc0400000, 0xbeaaaaab, 0xbeaaaaaa, 0xbeaaaaac},  // 1 / -3
      {pyr_op_fsqrt, 0x40800000, 0x40000000, 0x40000001, 0x3fffffff}, // sqrt 4
      {pyr_op_frsq, 0x40800000, 0x3f000000, 0x3f000001, 0x3effffff},  // 1 / sqrt 4
      {pyr_op_frcp, 0x00000000, 0x7f800000, 0x7f800000, 0x7f800000},  // 1 / 0
      {pyr_op_fsin, 0x00000000, 0x00000000, 0x00000000, 0x00000000},  // sin 0
      {pyr_op_fmul, 0x40400000, 0x41100000, 0x41100000, 0x41100000},  // 3 * 3, exact
  };
  const unsigned n = unsigned(std::size(rows));
  // The buffer holds n inputs, then n results, then one word for the 16-bit result at byte 8n.
  // With the 7 rows here that is 15 words.
  for (unsigned i = 0; i < n; i++) {
    pyr_def *x = s.load(0, s.imm(4 * i));
    // The multiply takes two operands and is built as x * x; the other rows are one-operand
    // operations and share a generic builder.
    pyr_def *r = rows[i].op == pyr_op_fmul ? pyr_fmul(&s.b, x, x) : pyr_build_alu1(&s.b, rows[i].op, x);
    s.store(0, s.imm(4 * (n + i)), r);
  }
  // 16 bits: 1 / 3 in half precision is 0x3555.
  pyr_def *h = pyr_f2f16(&s.b, s.load(0, s.imm(0)));
  // Widened without sign to 32 bits, so the word holds the half-precision bit pattern itself.
  s.store(0, s.imm(8 * n), pyr_u2u32(&s.b, pyr_frcp(&s.b, h)));
  for (int ulp : {0, 1, -1}) {
    SCOPED_TRACE(ulp);
    // The same shader runs three times and only the config changes. The memory is rebuilt each
    // time because a run writes its results into it.
    std::vector<uint32_t> words(2 * n + 1, 0);
    for (unsigned i = 0; i < n; i++)
      words[i] = rows[i].in;
    pyr_interp_memory mem;
    mem.buffers.push_back(make_buffer(0, words));
    pyr_interp_config c = group(1);
    c.special_function_ulp = ulp;
    pyr_interp_result r = pyr_interp_run(s.b.shader, c, mem);
    ASSERT_TRUE(r.ok()) << r.message;
    for (unsigned i = 0; i < n; i++)
      EXPECT_EQ(word(mem.buffers[0], n + i), ulp == 0 ? rows[i].exact : ulp > 0 ? rows[i].up : rows[i].down)
          << pyr_op_infos[rows[i].op].name << " of 0x" << std::hex << rows[i].in;
    // For a positive finite value neighbouring floats have neighbouring bit patterns, so adding
    // ulp to the pattern gives 0x3556 going up and 0x3554 going down.
    EXPECT_EQ(word(mem.buffers[0], 2 * n), uint32_t(0x3555 + ulp));
  }
}

TEST(Interp, CallWithEarlyReturnThroughAPointerParameter)
{
  // helper(x, r): if (x < 4) { *r = 100; return; } *r = x * 2;
  Shader s(ZUNA_SHADER_COMPUTE, 8);
  pyr_function *helper = pyr_function_create(s.b.shader, "helper");
  helper->num_params = 2;
  // Allocated on the shader, so it is freed together with it. Both parameters are single 32-bit
  // values; the second carries the pointer.
  helper->params = rzalloc_array(s.b.shader, pyr_parameter, 2);
  helper->params[0] = {1, 32, 0, false, 0, nullptr, "x"};
  helper->params[1] = {1, 32, 0, false, 0, nullptr, "r"};
  // The helper body gets a builder of its own, which leaves the cursor of s.b in the entry point,
  // where the call is inserted later.
  pyr_builder hb = pyr_builder_create(pyr_function_impl_create(helper));
  hb.cursor = pyr_after_cf_list(&hb.impl->body);
  pyr_def *x = _pyr_build_load_param(&hb, 1, 32, {.param_idx = 0});
  // Inside the callee the pointer is just a parameter value. The cast gives it a type and a
  // variable mode again so that it can be stored through.
  pyr_deref_instr *r = pyr_build_deref_cast(&hb, _pyr_build_load_param(&hb, 1, 32, {.param_idx = 1}),
                                            pyr_var_function_temp, glsl_uvec_type(1), 0);
  struct pyr_if *small = pyr_push_if(&hb, pyr_ult(&hb, x, pyr_imm_int(&hb, 4)));
  _pyr_build_store_deref(&hb, &r->def, pyr_imm_int(&hb, 100), {.write_mask = 1});
  // Lanes 0 to 3 return here while lanes 4 to 7 of the same subgroup continue. If the return did
  // not hold those lanes back, the final store would replace their 100 with 0, 2, 4 and 6.
  pyr_jump(&hb, pyr_jump_return);
  pyr_pop_if(&hb, small);
  _pyr_build_store_deref(&hb, &r->def, pyr_imul_imm(&hb, x, 2), {.write_mask = 1});

  pyr_variable *out = pyr_local_variable_create(s.b.impl, glsl_uvec_type(1), "out");
  pyr_def *lid = s.lid();
  pyr_call_instr *call = pyr_call_instr_create(s.b.shader, helper);
  call->params[0] = pyr_src_for_ssa(lid);
  // The caller passes the deref of its local variable, so each lane's helper writes that lane's
  // own copy of out.
  call->params[1] = pyr_src_for_ssa(&pyr_build_deref_var(&s.b, out)->def);
  pyr_builder_instr_insert(&s.b, &call->instr);
  s.store(0, pyr_imul_imm(&s.b, lid, 4), pyr_load_var(&s.b, out));
  ASSERT_PYR_VALID(s.b.shader);
  expect_words(s.b.shader, 8, 8, [](unsigned l) { return l < 4 ? 100 : l * 2; });
}

TEST(Interp, ImageModelReadsBackStoresAndIsDeterministic)
{
  Shader s(ZUNA_SHADER_COMPUTE, 4);
  pyr_variable *img = pyr_variable_create(s.b.shader, pyr_var_image,
                                          glsl_image_type(GLSL_SAMPLER_DIM_2D, false, GLSL_TYPE_UINT), "img");
  img->data.binding = 3;
  pyr_def *lid = s.lid();
  // The coordinate operand has four components whatever the dimension; a 2D image uses the first
  // two.
  pyr_def *coord = pyr_vec4(&s.b, lid, s.imm(0), s.imm(0), s.imm(0));
  pyr_def *deref = &pyr_build_deref_var(&s.b, img)->def;
  // Texels of lanes 0 and 1 are stored first, then every lane loads its own.
  struct pyr_if *low = pyr_push_if(&s.b, pyr_ult(&s.b, lid, s.imm(2)));
  _pyr_build_image_deref_store(&s.b, deref, coord, s.imm(0), pyr_vec4(&s.b, lid, lid, lid, lid), s.imm(0),
                               {.image_dim = GLSL_SAMPLER_DIM_2D, .src_type = pyr_type_uint32});
  pyr_pop_if(&s.b, low);
  pyr_def *texel = _pyr_build_image_deref_load(&s.b, 4, 32, deref, coord, s.imm(0), s.imm(0),
                                               {.image_dim = GLSL_SAMPLER_DIM_2D, .dest_type = pyr_type_uint32});
  s.store(0, pyr_imul_imm(&s.b, lid, 4), pyr_channel(&s.b, texel, 0));

  std::vector<uint32_t> first;
  // Two runs with equal inputs: lanes 2 and 3 load texels nobody stored, and these must come out
  // the same both times. No image is given in the memory, so the interpreter's model supplies
  // them.
  for (int run = 0; run < 2; run++) {
    pyr_interp_memory mem;
    mem.buffers.push_back(make_buffer(0, std::vector<uint32_t>(4, 0)));
    pyr_interp_result r = pyr_interp_run(s.b.shader, group(4), mem);
    ASSERT_TRUE(r.ok()) << r.message;
    // Lanes 2 and 3 skip the store, so exactly two writes are recorded.
    EXPECT_EQ(r.image_writes.size(), 2u);
    // Lanes 0 and 1 read back the lane index they have just stored, so a store takes precedence
    // over the model texel at its coordinate.
    EXPECT_EQ(word(mem.buffers[0], 0), 0u);
    EXPECT_EQ(word(mem.buffers[0], 1), 1u);
    std::vector<uint32_t> all = {word(mem.buffers[0], 2), word(mem.buffers[0], 3)};
    EXPECT_NE(all[0], all[1]); // model texels of two coordinates
    if (run == 0)
      first = all;
    else
      EXPECT_EQ(all, first);
  }
}

// Given images: rgba8 texels read as c / 255, stores clamped and rounded to
// the nearest byte, out-of-bounds loads undefined and reported, and atomics
// on 32-bit integer texels.
TEST(Interp, GivenImagesLoadStoreAndAtomicByFormat)
{
  Shader s(ZUNA_SHADER_COMPUTE, 4);
  pyr_variable *img = pyr_variable_create(s.b.shader, pyr_var_image,
                                          glsl_image_type(GLSL_SAMPLER_DIM_2D, false, GLSL_TYPE_FLOAT), "img");
  img->data.binding = 1;
  img->data.image_format = PIPE_FORMAT_R8G8B8A8_UNORM;
  pyr_variable *cnt = pyr_variable_create(s.b.shader, pyr_var_image,
                                          glsl_image_type(GLSL_SAMPLER_DIM_2D, false, GLSL_TYPE_UINT), "cnt");
  cnt->data.binding = 2;
  cnt->data.image_format = PIPE_FORMAT_R32_UINT;
  pyr_def *lid = s.lid();
  pyr_def *deref = &pyr_build_deref_var(&s.b, img)->def;
  // Lane l reads texel (l, 0); lane 3's x is 4, outside the 4 x 2 image.
  pyr_def *x = pyr_bcsel(&s.b, pyr_ieq(&s.b, lid, s.imm(3)), s.imm(4), lid);
  pyr_def *texel = _pyr_build_image_deref_load(&s.b, 4, 32, deref, pyr_vec4(&s.b, x, s.imm(0), s.imm(0), s.imm(0)),
                                               s.imm(0), s.imm(0),
                                               {.image_dim = GLSL_SAMPLER_DIM_2D, .dest_type = pyr_type_float32});
  s.store(0, pyr_imul_imm(&s.b, lid, 4), pyr_channel(&s.b, texel, 1));
  // The four channels cover rounding, both clamps and NaN: 0.5 * 255 = 127.5 becomes 128, 1.5
  // becomes 255, and both -1 and NaN become 0.
  const float values[4] = {0.5f, 1.5f, -1.0f, NAN};
  pyr_def *v = pyr_vec4(&s.b, pyr_imm_float(&s.b, values[0]), pyr_imm_float(&s.b, values[1]),
                        pyr_imm_float(&s.b, values[2]), pyr_imm_float(&s.b, values[3]));
  // Stores go to row 1 and the loads above read row 0, so neither disturbs the other.
  _pyr_build_image_deref_store(&s.b, deref, pyr_vec4(&s.b, lid, s.imm(1), s.imm(0), s.imm(0)), s.imm(0), v, s.imm(0),
                               {.image_dim = GLSL_SAMPLER_DIM_2D, .src_type = pyr_type_float32});
  pyr_def *old = _pyr_build_image_deref_atomic(&s.b, 32, &pyr_build_deref_var(&s.b, cnt)->def,
                                               pyr_vec4(&s.b, s.imm(0), s.imm(0), s.imm(0), s.imm(0)), s.imm(0),
                                               pyr_iadd_imm(&s.b, lid, 1),
                                               {.image_dim = GLSL_SAMPLER_DIM_2D, .atomic_op = pyr_atomic_op_iadd});
  // Buffer 0 is split in two: words 0 to 3 take the loaded channel and words 4 to 7 the old
  // counter values.
  s.store(0, pyr_iadd_imm(&s.b, pyr_imul_imm(&s.b, lid, 4), 16), old);

  pyr_interp_memory mem;
  mem.buffers.push_back(make_buffer(0, std::vector<uint32_t>(8, 0)));
  pyr_interp_image rgba;
  rgba.binding = 1, rgba.format = PIPE_FORMAT_R8G8B8A8_UNORM, rgba.width = 4, rgba.height = 2;
  // Byte i is 17i modulo 256, for 4 * 2 texels of 4 bytes. Lane l reads channel 1 of texel l, so
  // lanes 0, 1 and 2 expect 17, 85 and 153, each divided by 255.
  for (unsigned i = 0; i < 32; i++)
    rgba.data.push_back(uint8_t(i * 17));
  mem.images.push_back(rgba);
  pyr_interp_image counter;
  counter.binding = 2, counter.format = PIPE_FORMAT_R32_UINT, counter.width = counter.height = 1;
  counter.data = {100, 0, 0, 0};
  mem.images.push_back(counter);
  pyr_interp_result r = pyr_interp_run(s.b.shader, group(4), mem);
  ASSERT_TRUE(r.ok()) << r.message;
  for (unsigned l = 0; l < 3; l++) {
    float f;
    memcpy(&f, &mem.buffers[0].data[l * 4], 4);
    EXPECT_EQ(f, float(uint8_t((l * 4 + 1) * 17)) / 255.0f) << l;
  }
  // Lane 3's result is word 3, which starts at byte 12. The check for an empty vector comes first
  // so that the index is valid.
  EXPECT_FALSE(mem.buffers[0].defined.empty() || mem.buffers[0].defined[12]) << "out-of-bounds load";
  EXPECT_TRUE(r.has_event("out of bounds"));
  for (unsigned l = 0; l < 4; l++) {
    // Row 1 starts after 4 texels of 4 bytes, at byte 16.
    const uint8_t *t = &mem.images[0].data[16 + l * 4];
    EXPECT_EQ(std::vector<uint8_t>(t, t + 4), (std::vector<uint8_t>{128, 255, 0, 0})) << l;
  }
  // Lanes add in order: each sees the sum of the ones before it.
  EXPECT_EQ(std::vector<uint32_t>({word(mem.buffers[0], 4), word(mem.buffers[0], 5), word(mem.buffers[0], 6),
                                   word(mem.buffers[0], 7)}),
            (std::vector<uint32_t>{100, 101, 103, 106}));
  // The lanes add 1, 2, 3 and 4 to 100. The total of 110 fits in the lowest byte of the
  // little-endian texel, so that byte is enough to check.
  EXPECT_EQ(mem.images[1].data[0], 110);
}

// Sampling a given 2 x 1 image whose red goes 0, 1: nearest takes the texel
// the coordinate falls in, linear weighs the two centres, both clamp at the
// edges.
TEST(Interp, GivenImagesSampleNearestAndLinear)
{
  // The image is 2 texels wide, so 0.5 lies at position 1.0: nearest takes texel 1 and linear sits
  // midway between the centres at 0.5 and 1.5. A coordinate of 0.375 lies at 0.75, giving texel 0
  // or a weight of 0.25. The last two lie beyond the edges.
  const float coords[4] = {0.5f, 0.375f, -1.0f, 2.0f};
  const float nearest[4] = {1.0f, 0.0f, 0.0f, 1.0f}, linear[4] = {0.5f, 0.25f, 0.0f, 1.0f};
  for (bool lin : {false, true}) {
    Shader s(ZUNA_SHADER_COMPUTE, 4);
    pyr_variable *t = pyr_variable_create(s.b.shader, pyr_var_uniform,
                                          glsl_sampler_type(GLSL_SAMPLER_DIM_2D, false, false, GLSL_TYPE_FLOAT), "t");
    t->data.binding = 2;
    pyr_def *lid = s.lid();
    // A chain of selects picks the coordinate by lane. Lane 3's value is the fallback and the loop
    // wraps the others around it.
    pyr_def *c = pyr_imm_float(&s.b, coords[3]);
    for (int i = 2; i >= 0; i--)
      c = pyr_bcsel(&s.b, pyr_ieq(&s.b, lid, s.imm(uint32_t(i))), pyr_imm_float(&s.b, coords[i]), c);
    pyr_tex_builder o = {};
    // With a height of 1, y = 0.5 is the centre of the only row, so linear filtering has nothing
    // to mix in vertically.
    o.coord = pyr_vec2(&s.b, c, pyr_imm_float(&s.b, 0.5f));
    o.lod = pyr_imm_float(&s.b, 0.0f);
    o.texture_deref = pyr_build_deref_var(&s.b, t);
    // The variable is a combined sampler, so one deref serves as texture and as sampler.
    o.sampler_deref = o.texture_deref;
    o.dim = GLSL_SAMPLER_DIM_2D;
    o.dest_type = pyr_type_float32;
    pyr_def *texel = pyr_build_tex_struct(&s.b, pyr_texop_txl, o);
    s.store(0, pyr_imul_imm(&s.b, lid, 4), pyr_channel(&s.b, texel, 0));
    pyr_interp_memory mem;
    mem.buffers.push_back(make_buffer(0, std::vector<uint32_t>(4, 0)));
    pyr_interp_image img;
    // The filter is a property of the supplied image, not of the shader; both passes of the loop
    // build the same IR.
    img.binding = 2, img.format = PIPE_FORMAT_R8G8B8A8_UNORM, img.width = 2, img.height = 1, img.linear = lin;
    img.data = {0, 0, 0, 255, 255, 0, 0, 255};
    mem.images.push_back(img);
    pyr_interp_result r = pyr_interp_run(s.b.shader, group(4), mem);
    ASSERT_TRUE(r.ok()) << r.message;
    for (unsigned l = 0; l < 4; l++) {
      float f;
      memcpy(&f, &mem.buffers[0].data[l * 4], 4);
      EXPECT_EQ(f, lin ? linear[l] : nearest[l]) << (lin ? "linear " : "nearest ") << coords[l];
    }
  }
}

TEST(Interp, UndefinedValueReachesAnOutput)
{
  // A fragment output of undef + 1 in component 0; component 1 is defined.
  Shader s(ZUNA_SHADER_FRAGMENT);
  pyr_io_semantics sem = {};
  sem.location = FRAG_RESULT_DATA0;
  sem.num_slots = 1;
  uint64_t packed = pyr_io_semantics_pack(sem);
  pyr_def *u = pyr_iadd_imm(&s.b, pyr_undef(&s.b, 1, 32), 1);
  pyr_def *value = pyr_vec2(&s.b, u, s.imm(7));
  // One store writes both components, so definedness has to be tracked per component: the
  // undefined one must not spoil the 7 beside it.
  _pyr_build_store_output(&s.b, value, s.imm(0),
                          {.write_mask = 3, .io_semantics = packed});
  pyr_interp_memory mem;
  pyr_interp_config c;
  // A fragment shader has no workgroup to take a lane count from, so the number of invocations is
  // set directly.
  c.num_invocations = 4;
  pyr_interp_result r = pyr_interp_run(s.b.shader, c, mem);
  ASSERT_TRUE(r.ok()) << r.message;
  uint32_t w;
  // For an undefined component output returns false, so w is read only after the second call has
  // succeeded.
  EXPECT_FALSE(r.output(0, FRAG_RESULT_DATA0, 0, &w));
  ASSERT_TRUE(r.output(0, FRAG_RESULT_DATA0, 1, &w));
  EXPECT_EQ(w, 7u);
  EXPECT_TRUE(r.has_event("undefined value written by store_output to outputs"));
}

TEST(Interp, OutOfBoundsLoadIsReportedAndUndefined)
{
  Shader s;
  // The buffer is 8 bytes long, so offset 64 is far past its end. The addition checks that
  // undefinedness survives arithmetic on its way to the store.
  s.store(0, s.imm(0), pyr_iadd_imm(&s.b, s.load(0, s.imm(64)), 1));
  pyr_interp_memory mem;
  mem.buffers.push_back(make_buffer(0, {0, 0}));
  pyr_interp_result r = pyr_interp_run(s.b.shader, group(1), mem);
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_TRUE(r.has_event("out-of-bounds load_ssbo of buffer (set 0, binding 0, index 0) at offset 64"));
  EXPECT_EQ(mem.buffers[0].defined[0], 0);
  // The second word is never written and stays defined, so the failed load marks only what its
  // result reaches.
  EXPECT_EQ(mem.buffers[0].defined[4], 1);
}

// x^y is undefined for a negative x and for a zero x with y not above zero,
// per component; elsewhere, zeros and infinities included, it is powf's.
TEST(Interp, PowerIsUndefinedWhereItsDomainEnds)
{
  // The first four cases are undefined, including negative zero, which compares equal to zero. The
  // other four are defined and give 0, 0.5, 1 and 0.
  const float cases[][2] = {{-1.0f, 2.0f}, {0.0f, 0.0f}, {0.0f, -1.5f}, {-0.0f, -2.0f}, {0.0f, 1.0f},
                            {2.0f, -1.0f}, {0.5f, 0.0f}, {INFINITY, -1.0f}};
  const unsigned n = sizeof(cases) / sizeof(cases[0]);
  Shader s;
  for (unsigned i = 0; i < n; i++) {
    pyr_def *xy = pyr_vec2(&s.b, pyr_imm_float(&s.b, cases[i][0]), pyr_imm_float(&s.b, cases[i][1]));
    // A vector of the case and a defined 2^1 beside it.
    pyr_def *x = pyr_vec2(&s.b, pyr_channel(&s.b, xy, 0), pyr_imm_float(&s.b, 2.0f));
    pyr_def *y = pyr_vec2(&s.b, pyr_channel(&s.b, xy, 1), pyr_imm_float(&s.b, 1.0f));
    pyr_def *p = pyr_fpow(&s.b, x, y);
    // Each case takes 8 bytes: its own power first, then the 2^1 that must stay defined whatever
    // happens next to it.
    s.store(0, s.imm(8 * i), pyr_channel(&s.b, p, 0));
    s.store(0, s.imm(8 * i + 4), pyr_channel(&s.b, p, 1));
  }
  pyr_interp_memory mem;
  mem.buffers.push_back(make_buffer(0, std::vector<uint32_t>(2 * n, 0)));
  pyr_interp_result r = pyr_interp_run(s.b.shader, group(1), mem);
  ASSERT_TRUE(r.ok()) << r.message;
  const std::vector<uint8_t> &defined = mem.buffers[0].defined;
  // The checks below index this vector, so an empty one ends the test here.
  ASSERT_FALSE(defined.empty());
  for (unsigned i = 0; i < n; i++) {
    const float x = cases[i][0], y = cases[i][1];
    const bool undefined = x < 0 || (x == 0 && y <= 0);
    EXPECT_EQ(defined[8 * i], !undefined) << "pow(" << x << ", " << y << ")";
    EXPECT_EQ(defined[8 * i + 4], 1) << "the other component of case " << i;
    if (!undefined) {
      float got;
      memcpy(&got, &mem.buffers[0].data[8 * i], 4);
      EXPECT_EQ(got, powf(x, y)) << "pow(" << x << ", " << y << ")";
    }
  }
}

TEST(Interp, StoresAfterABranchOnUndefAreUndefined)
{
  Shader s;
  // Both branches store to the same word, so whichever way the run goes the word has been written
  // under an undefined condition. The constants 1 and 2 are defined themselves; it is the branch
  // that makes the result undefined.
  struct pyr_if *nif = pyr_push_if(&s.b, pyr_ine(&s.b, pyr_undef(&s.b, 1, 32), s.imm(0)));
  s.store(0, s.imm(0), s.imm(1));
  pyr_push_else(&s.b, nif);
  s.store(0, s.imm(0), s.imm(2));
  pyr_pop_if(&s.b, nif);
  pyr_interp_memory mem;
  mem.buffers.push_back(make_buffer(0, {0}));
  pyr_interp_result r = pyr_interp_run(s.b.shader, group(1), mem);
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_TRUE(r.has_event("branch on an undefined condition"));
  EXPECT_EQ(mem.buffers[0].defined[0], 0);
}

// Structured loops and goto bodies alike: a block that jumps to itself runs
// block by block through the scheduler of unstructured bodies.
TEST(Interp, EndlessLoopHitsTheStepBudget)
{
  for (bool goto_form : {false, true}) {
    SCOPED_TRACE(goto_form ? "goto body" : "structured loop");
    Shader s;
    if (goto_form) {
      pyr_function_impl *impl = s.b.impl;
      // Marks the body as unstructured. The block is then created and linked into the body by
      // hand, because the structured push and pop helpers do not build goto control flow.
      impl->structured = 0;
      pyr_block *self = pyr_block_create(impl);
      self->cf_node.parent = &impl->cf_node;
      pyr_list_push_tail(&impl->body, &self->cf_node.node);
      // The start block receives only a goto into the new block, and the new block receives the
      // store and a goto to itself. The jump is inserted last because it must end its block.
      for (pyr_block *from : {pyr_start_block(impl), self}) {
        s.b.cursor = pyr_after_block(from);
        if (from == self)
          s.store(0, s.imm(0), s.imm(1));
        pyr_jump_instr *j = pyr_jump_instr_create(s.b.shader, pyr_jump_goto);
        j->target = self;
        pyr_builder_instr_insert(&s.b, &j->instr);
      }
    } else {
      pyr_loop *loop = pyr_push_loop(&s.b);
      s.store(0, s.imm(0), s.imm(1));
      pyr_pop_loop(&s.b, loop);
    }
    pyr_interp_memory mem;
    mem.buffers.push_back(make_buffer(0, {0}));
    pyr_interp_config c;
    c.step_budget = 10000;
    pyr_interp_result r = pyr_interp_run(s.b.shader, c, mem);
    EXPECT_EQ(r.status, pyr_interp_status::step_budget);
    EXPECT_NE(r.message.find("10000"), std::string::npos);
    // Allows one step past the budget, for the step whose count reveals that the limit has been
    // exceeded.
    EXPECT_LE(r.steps, c.step_budget + 1);
  }
}

TEST(Interp, RandomControlFlowRunsToTheEndOrTheBudget)
{
  // Nested ifs and loops with breaks, continues and phis: every run ends or
  // stops at the budget, never on a missing phi source or a bad jump.
  glsl_type_singleton_init_or_ref();
  for (unsigned seed = 0; seed < 50; seed++) {
    // The generator is seeded with the loop counter, so the seed printed on a failure is enough to
    // rebuild the same shader.
    std::mt19937 rng(seed);
    pyr_random_shader rs = pyr_make_random_shader(rng, 3);
    rs.shader->info.workgroup_size[0] = 4;
    pyr_interp_memory mem;
    pyr_interp_config c = group(2);
    c.step_budget = 20000;
    pyr_interp_result r = pyr_interp_run(rs.shader, c, mem);
    // A non-fatal check, so the shader is freed and the type reference dropped even when a seed
    // fails. Running out of budget is accepted because a random loop need not end.
    EXPECT_TRUE(r.ok() || r.status == pyr_interp_status::step_budget) << seed << ": " << r.message;
    ralloc_free(rs.shader);
  }
  glsl_type_singleton_decref();
}

TEST(Interp, UnmodelledIntrinsicStopsWithItsName)
{
  Shader s;
  s.store(0, s.imm(0), pyr_channel(&s.b, _pyr_build_load_ray_launch_id(&s.b), 0));
  pyr_interp_memory mem;
  mem.buffers.push_back(make_buffer(0, {0}));
  pyr_interp_result r = pyr_interp_run(s.b.shader, group(1), mem);
  EXPECT_EQ(r.status, pyr_interp_status::unmodelled);
  EXPECT_NE(r.message.find("load_ray_launch_id"), std::string::npos) << r.message;

  // The harness meets the same intrinsic and must answer not_checked: a shader it cannot run shows
  // neither that a pass preserved the behaviour nor that it broke it. The pass here changes
  // nothing.
  pyr_interp_check_options o;
  o.buffers = {{0, 0, 0, 4}};
  pyr_interp_check_result check = pyr_interp_check_pass(s.b.shader, [](pyr_shader *) { return false; }, o);
  EXPECT_EQ(check.verdict, pyr_interp_verdict::not_checked);
  EXPECT_NE(check.report.find("load_ray_launch_id"), std::string::npos) << check.report;
}

// a[*] = b[*] copies every element; over a zero-length array it copies none
// and the run goes on.
TEST(Interp, WildcardCopiesEveryElementAndNoneOfAnEmptyArray)
{
  for (unsigned len : {3u, 0u}) {
    Shader s;
    // The length may be 0, which leaves the loops that fill b and sum a with no iterations and
    // makes the wildcard copy the only access.
    const glsl_type *arr = glsl_array_type(glsl_uvec_type(1), len, 4);
    pyr_variable *a = pyr_local_variable_create(s.b.impl, arr, "a");
    pyr_variable *b = pyr_local_variable_create(s.b.impl, arr, "b");
    for (unsigned k = 0; k < len; k++)
      _pyr_build_store_deref(&s.b, &pyr_build_deref_array_imm(&s.b, pyr_build_deref_var(&s.b, b), k)->def,
                             s.imm(10 + k), {.write_mask = 1});
    _pyr_build_copy_deref(&s.b, &pyr_build_deref_array_wildcard(&s.b, pyr_build_deref_var(&s.b, a))->def,
                          &pyr_build_deref_array_wildcard(&s.b, pyr_build_deref_var(&s.b, b))->def);
    // Starting at 7 makes the empty case visible: the output buffer begins as zeros, so a 7 proves
    // that the run got past the copy to the store. With three elements the total is 7 + 10 + 11 +
    // 12 = 40.
    pyr_def *total = s.imm(7);
    for (unsigned k = 0; k < len; k++)
      total = pyr_iadd(&s.b, total,
                       _pyr_build_load_deref(&s.b, 1, 32,
                                             &pyr_build_deref_array_imm(&s.b, pyr_build_deref_var(&s.b, a), k)->def));
    s.store(0, s.imm(0), total);
    expect_words(s.b.shader, 1, 1, [&](unsigned) { return len ? 7 + 10 + 11 + 12 : 7; });
  }
}

// out[lid] = (a[lid] - b[lid]) * (2 + 3), with a constant expression to fold.
void build_difference(Shader &s)
{
  pyr_def *off = pyr_imul_imm(&s.b, s.lid(), 4);
  pyr_def *d = pyr_isub(&s.b, s.load(0, off), s.load(1, off));
  // The sum 2 + 3 gives constant folding something to change, while the loaded operands keep the
  // subtraction in place.
  s.store(2, off, pyr_imul(&s.b, d, pyr_iadd(&s.b, s.imm(2), s.imm(3))));
}

// Turns a - b into b - a in place for each integer subtraction and reports whether it found one.
// The IR stays valid, so only running it can expose the change: inputs 7 and 3 give 20 before and
// -20 after.
bool swap_subtraction(pyr_shader *shader)
{
  bool progress = false;
  pyr_foreach_function_impl(impl, shader) {
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        if (instr->type != pyr_instr_type_alu || pyr_instr_as_alu(instr)->op != pyr_op_isub)
          continue;
        pyr_alu_instr *alu = pyr_instr_as_alu(instr);
        // Saved first, because the next line overwrites source 0 and the old operand is still
        // needed for source 1.
        pyr_def *a = alu->src[0].src.def;
        pyr_src_rewrite(&alu->src[0].src, alu->src[1].src.def);
        pyr_src_rewrite(&alu->src[1].src, a);
        progress = true;
      }
    }
  }
  return progress;
}

TEST(InterpHarness, CatchesABrokenRewriteAndPassesASoundOne)
{
  Shader s(ZUNA_SHADER_COMPUTE, 16);
  build_difference(s);
  pyr_interp_check_options o;
  o.config = group(8);
  // Each entry gives set, binding, array index and size in bytes. 64 bytes are 16 words, one for
  // each lane of the workgroup.
  o.buffers = {{0, 0, 0, 64}, {0, 1, 0, 64}, {0, 2, 0, 64}};
  o.seed = 42;
  EXPECT_PASS_PRESERVES(s.b.shader, pyr_opt_constant_folding, o);

  pyr_interp_check_result r = pyr_interp_check_pass(s.b.shader, swap_subtraction, o);
  EXPECT_EQ(r.verdict, pyr_interp_verdict::failed);
  // The report has to name the seed and the buffer that differs, so that a failure can be
  // reproduced and located.
  EXPECT_NE(r.report.find("seed 42"), std::string::npos) << r.report;
  EXPECT_NE(r.report.find("buffer (set 0, binding 2, index 0)"), std::string::npos) << r.report;
}

TEST(InterpHarness, ComparesOnlyWhatTheOriginalDefined)
{
  // The original stores undef + 1 and a defined value; a pass that changes
  // the undefined store is fine, one that leaves the defined store undefined
  // is not.
  auto build = [](Shader &s, bool undefined_second) {
    s.store(0, s.imm(0), pyr_iadd_imm(&s.b, pyr_undef(&s.b, 1, 32), 1));
    s.store(0, s.imm(4), undefined_second ? pyr_undef(&s.b, 1, 32) : s.imm(9));
  };
  Shader before, changed, broken;
  build(before, false);
  // Replaces the undefined first word with 123 and keeps the 9. The comparison may not object,
  // since the first shader never defined that word.
  changed.store(0, changed.imm(0), changed.imm(123));
  changed.store(0, changed.imm(4), changed.imm(9));
  build(broken, true);
  pyr_interp_check_options o;
  o.buffers = {{0, 0, 0, 8}};
  EXPECT_EQ(pyr_interp_compare(before.b.shader, changed.b.shader, o).verdict, pyr_interp_verdict::passed);
  // The rule works in one direction only: a word defined before must be defined after, with an
  // equal value.
  pyr_interp_check_result r = pyr_interp_compare(before.b.shader, broken.b.shader, o);
  EXPECT_EQ(r.verdict, pyr_interp_verdict::failed);
  EXPECT_NE(r.report.find("after undefined"), std::string::npos) << r.report;
}

TEST(InterpHarness, FloatUlpBounds)
{
  // x * 0.1 against x / 10: not bit-equal, but within two ULPs.
  auto build = [](Shader &s, bool mul) {
    // Converting from an unsigned integer keeps x finite and not negative, whatever bits the input
    // buffer holds, so NaN and infinity never enter the comparison.
    pyr_def *x = pyr_u2f32(&s.b, s.load(0, s.imm(0)));
    s.store(1, s.imm(0), mul ? pyr_fmul(&s.b, x, pyr_imm_float(&s.b, 0.1f)) : pyr_fdiv(&s.b, x, pyr_imm_float(&s.b, 10.0f)));
  };
  Shader a, b;
  build(a, true);
  build(b, false);
  pyr_interp_check_options o;
  o.buffers = {{0, 0, 0, 4}, {0, 1, 0, 4}};
  // For some x both forms round to the same float. Several input sets make it likely that at least
  // one shows a difference, and a single one is enough for the first comparison to fail.
  o.num_sets = 32;
  EXPECT_EQ(pyr_interp_compare(a.b.shader, b.b.shader, o).verdict, pyr_interp_verdict::failed);
  o.ulp = 2;
  EXPECT_EQ(pyr_interp_compare(a.b.shader, b.b.shader, o).verdict, pyr_interp_verdict::passed);
}

// out[1] = in * 2 through IO variables, or (lowered) through IO intrinsics
// storing to `slot_offset` past VARYING_SLOT_VAR0.
void build_vertex_io(Shader &s, bool lowered, unsigned slot_offset)
{
  // Component and slot layout must agree between the two forms: the variable form writes element 1
  // of an array of two vec4, which is the slot VAR0 + 1. The lowered form reaches the same slot
  // with a slot_offset of 1.
  pyr_def *v;
  if (lowered) {
    pyr_io_semantics in = {};
    in.location = VERT_ATTRIB_GENERIC0;
    in.num_slots = 1;
    v = _pyr_build_load_input(&s.b, 4, 32, s.imm(0), {.io_semantics = pyr_io_semantics_pack(in)});
  } else {
    pyr_variable *in = pyr_variable_create(s.b.shader, pyr_var_shader_in, glsl_uvec_type(4), "in");
    in->data.location = VERT_ATTRIB_GENERIC0;
    v = pyr_load_var(&s.b, in);
  }
  pyr_def *x = pyr_imul_imm(&s.b, v, 2);
  if (lowered) {
    pyr_io_semantics out = {};
    out.location = VARYING_SLOT_VAR0;
    // Declares both slots of the range, so that an offset of 0 or 1 stays inside it.
    out.num_slots = 2;
    _pyr_build_store_output(&s.b, x, s.imm(slot_offset),
                            {.write_mask = 0xf, .io_semantics = pyr_io_semantics_pack(out)});
  } else {
    pyr_variable *out = pyr_variable_create(s.b.shader, pyr_var_shader_out,
                                            glsl_array_type(glsl_uvec_type(4), 2, 0), "out");
    out->data.location = VARYING_SLOT_VAR0;
    pyr_deref_instr *e = pyr_build_deref_array_imm(&s.b, pyr_build_deref_var(&s.b, out), 1);
    _pyr_build_store_deref(&s.b, &e->def, x, {.write_mask = 0xf});
  }
}

TEST(InterpHarness, IoVariablesAndIoIntrinsicsShareOneLayout)
{
  Shader vars(ZUNA_SHADER_VERTEX), lowered(ZUNA_SHADER_VERTEX), wrong(ZUNA_SHADER_VERTEX);
  build_vertex_io(vars, false, 0);
  build_vertex_io(lowered, true, 1);
  // Writes the right values to the wrong slot, VAR0 in place of VAR0 + 1, so the failure below
  // depends on the location alone.
  build_vertex_io(wrong, true, 0);
  pyr_interp_check_options o;
  o.config.num_invocations = 4;
  // Names the attribute the harness has to supply; both forms read their vec4 from this location.
  o.input_locations = {VERT_ATTRIB_GENERIC0};
  EXPECT_EQ(pyr_interp_compare(vars.b.shader, lowered.b.shader, o).verdict, pyr_interp_verdict::passed);
  pyr_interp_check_result r = pyr_interp_compare(vars.b.shader, wrong.b.shader, o);
  EXPECT_EQ(r.verdict, pyr_interp_verdict::failed);
  EXPECT_NE(r.report.find("outputs of invocation 0"), std::string::npos) << r.report;
}

// buf[lid] += 5 through a 64-bit global address read from push constants,
// by a cast deref or (lowered) by load_global and store_global.
void build_global_add(Shader &s, bool lowered)
{
  pyr_def *base = _pyr_build_load_push_constant(&s.b, 1, 64, s.imm(0), {.range = 8});
  // The byte offset is computed in 32 bits and widened, since both operands of the 64-bit addition
  // must have the same size.
  pyr_def *addr = pyr_iadd(&s.b, base, pyr_u2u64(&s.b, pyr_imul_imm(&s.b, s.lid(), 4)));
  if (lowered) {
    pyr_def *v = _pyr_build_load_global(&s.b, 1, 32, addr, {.align_mul = 4});
    _pyr_build_store_global(&s.b, pyr_iadd_imm(&s.b, v, 5), addr, {.write_mask = 1, .align_mul = 4});
    return;
  }
  pyr_deref_instr *p = pyr_build_deref_cast(&s.b, addr, pyr_var_mem_global, glsl_uvec_type(1), 4);
  pyr_def *v = _pyr_build_load_deref(&s.b, 1, 32, &p->def);
  _pyr_build_store_deref(&s.b, &p->def, pyr_iadd_imm(&s.b, v, 5), {.write_mask = 1});
}

TEST(InterpHarness, GlobalMemoryByAddressThroughDerefsAndIntrinsics)
{
  Shader derefs(ZUNA_SHADER_COMPUTE, 8), lowered(ZUNA_SHADER_COMPUTE, 8);
  build_global_add(derefs, false);
  build_global_add(lowered, true);
  // This is 2^32, whose low 32 bits are zero. An implementation that dropped the upper half would
  // look for the buffer at address 0 and miss it.
  const uint64_t address = 0x100000000ull;
  pyr_interp_check_options o;
  // The fifth field places the buffer at this global address. 32 bytes give each of the 8 lanes
  // one word.
  o.buffers = {{0, 0, 0, 32, address}};
  o.push_constant_size = 8;
  // Writes the buffer's address into the push constants of each input set. Without it the shader
  // would compute its addresses from whatever the harness put there.
  o.shape_inputs = [&](std::mt19937_64 &, pyr_interp_memory &m) { memcpy(m.push_constants.data(), &address, 8); };
  EXPECT_EQ(pyr_interp_compare(derefs.b.shader, lowered.b.shader, o).verdict, pyr_interp_verdict::passed);

  // The buffer is found by its address; an address past it is out of bounds.
  pyr_interp_memory mem;
  // Only four words for eight lanes: lanes 0 to 3 stay inside, while lanes 4 to 7 address bytes 16
  // to 31, past the end.
  mem.buffers.push_back(make_buffer(0, std::vector<uint32_t>(4, 1)));
  mem.buffers[0].address = address;
  mem.push_constants.resize(8);
  memcpy(mem.push_constants.data(), &address, 8);
  pyr_interp_result r = pyr_interp_run(lowered.b.shader, group(8), mem);
  ASSERT_TRUE(r.ok()) << r.message;
  // Lane 3 uses the last word that exists, and 1 + 5 = 6 shows that the failing lanes did not keep
  // the others from finishing.
  EXPECT_EQ(word(mem.buffers[0], 3), 6u);
  EXPECT_TRUE(r.has_event("out-of-bounds load_global")) << (r.events.empty() ? "" : r.events[0]);
}

} // namespace

} // namespace pyr_interp_test
