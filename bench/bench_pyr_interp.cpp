// The IR interpreter on a compute shader of realistic size with a
// 64-invocation workgroup: one iteration runs 1,000 input sets.
#include <benchmark/benchmark.h>

#include "compiler/pyr/pyr_builder.h"
#include "pyr_interp.h"

namespace {

// Builds a 64-invocation compute shader and times the interpreter running it on 1,000 input sets
// per iteration. The shader reads bindings 0 and 1, computes with a loop, shared memory and a
// subgroup operation, and writes one word per invocation to binding 2. The shader is built once;
// each run gets its own copy of the buffers, so no result leaks into the next set.
pyr_def *buffer(pyr_builder *b, uint32_t binding)
{
  pyr_def *index = _pyr_build_vulkan_resource_index(b, 3, 32, pyr_imm_int(b, 0), {.binding = binding});
  return _pyr_build_load_vulkan_descriptor(b, 3, 32, index);
}

// out[lid] = a blend of two inputs through a short loop, float and integer
// math, a shared-memory neighbour exchange with a barrier and a subgroup sum.
pyr_shader *build_shader()
{
  pyr_builder bb = pyr_builder_init_simple_shader(ZUNA_SHADER_COMPUTE, nullptr, "bench");
  pyr_builder *b = &bb;
  b->shader->info.workgroup_size[0] = 64;
  pyr_def *lid = _pyr_build_load_local_invocation_index(b);
  pyr_def *off = pyr_imul_imm(b, lid, 4);
  pyr_def *x = _pyr_build_load_ssbo(b, 1, 32, buffer(b, 0), off, {.align_mul = 4});
  pyr_def *y = _pyr_build_load_ssbo(b, 1, 32, buffer(b, 1), off, {.align_mul = 4});
  // Keeps the low 16 bits and scales them into [0, 1): 0x8000 becomes 0.5 and 0xffff stays just
  // below 1.
  pyr_def *fx = pyr_fmul(b, pyr_u2f32(b, pyr_iand_imm(b, x, 0xffff)), pyr_imm_float(b, 1.0f / 65536));
  pyr_def *fy = pyr_fmul(b, pyr_u2f32(b, pyr_iand_imm(b, y, 0xffff)), pyr_imm_float(b, 1.0f / 65536));

  pyr_variable *acc = pyr_local_variable_create(b->impl, glsl_vec_type(1), "acc");
  pyr_variable *iv = pyr_local_variable_create(b->impl, glsl_uvec_type(1), "i");
  pyr_store_var(b, acc, pyr_imm_float(b, 0.0f), 1);
  pyr_store_var(b, iv, pyr_imm_int(b, 0), 1);
  pyr_loop *loop = pyr_push_loop(b);
  pyr_def *i = pyr_load_var(b, iv);
  // The exit test sits at the top, so the body runs for i = 0 to 7 and t takes the values 0, 0.125
  // up to 0.875.
  struct pyr_if *done = pyr_push_if(b, pyr_uge(b, i, pyr_imm_int(b, 8)));
  pyr_jump(b, pyr_jump_break);
  pyr_pop_if(b, done);
  pyr_def *t = pyr_fmul(b, pyr_u2f32(b, i), pyr_imm_float(b, 0.125f));
  // A linear blend, fx * (1 - t) + fy * t: at i = 2, t is 0.25 and v is 0.75 * fx + 0.25 * fy.
  pyr_def *v = pyr_ffma(b, fx, pyr_fsub(b, pyr_imm_float(b, 1.0f), t), pyr_fmul(b, fy, t));
  pyr_def *s = pyr_fadd(b, pyr_load_var(b, acc), pyr_fsqrt(b, pyr_fabs(b, v)));
  pyr_store_var(b, acc, pyr_fmin(b, s, pyr_imm_float(b, 100.0f)), 1);
  pyr_store_var(b, iv, pyr_iadd_imm(b, i, 1), 1);
  pyr_pop_loop(b, loop);

  pyr_def *h = pyr_ixor(b, pyr_imul(b, x, pyr_imm_int(b, int32_t(0x9e3779b1))), pyr_ushr_imm(b, y, 7));
  // Adding h << 3 multiplies h by 9, modulo 2^32.
  h = pyr_iadd(b, h, pyr_ishl_imm(b, h, 3));
  _pyr_build_store_shared(b, h, off, {.write_mask = 1, .align_mul = 4});
  // Every invocation must have stored its word before any reads its neighbour's; without the
  // barrier the load below could see shared memory not yet written.
  _pyr_build_barrier(b, {.execution_scope = SCOPE_WORKGROUP, .memory_scope = SCOPE_WORKGROUP,
                         .memory_modes = pyr_var_mem_shared});
  // The mask wraps the last invocation to the first: lid 63 reads offset 0. It relies on the
  // workgroup size being 64.
  pyr_def *next = pyr_imul_imm(b, pyr_iand_imm(b, pyr_iadd_imm(b, lid, 1), 63), 4);
  pyr_def *n = _pyr_build_load_shared(b, 1, 32, next, {.align_mul = 4});
  pyr_def *sum = _pyr_build_reduce(b, pyr_iand_imm(b, n, 0xff), {.reduction_op = pyr_op_iadd});
  pyr_def *r = pyr_iadd(b, pyr_f2u32(b, pyr_fmul(b, pyr_load_var(b, acc), pyr_imm_float(b, 1000.0f))),
                        pyr_bcsel(b, pyr_ult(b, n, h), sum, pyr_ineg(b, sum)));
  _pyr_build_store_ssbo(b, r, buffer(b, 2), off, {.write_mask = 1, .align_mul = 4});
  return b->shader;
}

void BM_InterpThousandInputSets(benchmark::State &state)
{
  glsl_type_singleton_init_or_ref();
  pyr_shader *shader = build_shader();
  pyr_interp_config config;
  // One subgroup spans the whole workgroup, so the reduce adds all 64 masked values, at most 64 *
  // 255 = 16320.
  config.subgroup_size = 64;
  pyr_interp_memory input;
  for (uint32_t binding = 0; binding < 3; binding++) {
    pyr_interp_buffer buf;
    buf.binding = binding;
    // 64 invocations times 4 bytes.
    buf.data.resize(256);
    input.buffers.push_back(buf);
  }
  // Lives outside both loops, so the generator runs on and successive sets get different bytes.
  uint32_t seed = 1;
  uint64_t steps = 0;
  for (auto _ : state) {
    for (unsigned set = 0; set < 1000; set++) {
      pyr_interp_memory mem = input;
      for (uint8_t &x : mem.buffers[0].data)
        x = uint8_t(seed = seed * 1664525u + 1013904223u);
      pyr_interp_result r = pyr_interp_run(shader, config, mem);
      if (!r.ok())
        state.SkipWithError(r.message.c_str());
      steps = r.steps;
      benchmark::DoNotOptimize(mem.buffers[2].data.data());
    }
  }
  // Instructions executed per input set, each for the whole workgroup.
  state.counters["instructions_per_set"] = double(steps);
  ralloc_free(shader);
  glsl_type_singleton_decref();
}
BENCHMARK(BM_InterpThousandInputSets)->Unit(benchmark::kMillisecond);

} // namespace
