// Promotion of local variables to SSA on a generated shader of about 2,000
// blocks and 200 local arrays, reported as a ratio to cloning the same
// shader in the same run ("ratio": pass time over clone time).
#include <benchmark/benchmark.h>

#include <random>

#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_ssa_lowering.h"
#include "bench_pyr_pass_ratio.h"

namespace {

pyr_shader *build_shader()
{
  pyr_builder bb = pyr_builder_init_simple_shader(ZUNA_SHADER_COMPUTE, nullptr, "bench");
  pyr_builder *b = &bb;
  std::mt19937 rng(7);
  pyr_variable *arrays[200];
  for (auto &a : arrays)
    a = pyr_local_variable_create(b->impl, glsl_array_type(glsl_uvec_type(1), 4, 0), "a");
  pyr_def *lid = _pyr_build_load_local_invocation_index(b);
  auto elem = [&](unsigned i) {
    return pyr_build_deref_array_imm(b, pyr_build_deref_var(b, arrays[i % 200]), (i / 200) % 4);
  };
  for (unsigned k = 0; k < 800; k++)
    _pyr_build_store_deref(b, &elem(k)->def, lid, {.write_mask = 1});
  // Each if adds three blocks: then, else and the join.
  for (unsigned n = 0; n < 670; n++) {
    pyr_def *c = pyr_ine(b, pyr_iand_imm(b, lid, 1u << (n % 8)), pyr_imm_int(b, 0));
    struct pyr_if *nif = pyr_push_if(b, c);
    pyr_def *x = _pyr_build_load_deref(b, 1, 32, &elem(rng() % 800)->def);
    _pyr_build_store_deref(b, &elem(rng() % 800)->def, pyr_iadd_imm(b, x, n), {.write_mask = 1});
    pyr_push_else(b, nif);
    _pyr_build_store_deref(b, &elem(rng() % 800)->def, lid, {.write_mask = 1});
    pyr_pop_if(b, nif);
  }
  pyr_def *sum = pyr_imm_int(b, 0);
  for (unsigned k = 0; k < 800; k += 7)
    sum = pyr_iadd(b, sum, _pyr_build_load_deref(b, 1, 32, &elem(k)->def));
  _pyr_build_use(b, sum);
  return b->shader;
}

void BM_VarsToSsa(benchmark::State &state)
{
  glsl_type_singleton_init_or_ref();
  pyr_shader *shader = build_shader();
  pyr_metadata_require(pyr_shader_get_entrypoint(shader), pyr_metadata_block_index);
  bench_pass_ratio(state, shader, pyr_lower_vars_to_ssa);
  state.counters["blocks"] = pyr_shader_get_entrypoint(shader)->num_blocks;
  ralloc_free(shader);
  glsl_type_singleton_decref();
}
BENCHMARK(BM_VarsToSsa)->Unit(benchmark::kMillisecond);

} // namespace
