// The main algebraic pass on a big shader, against constant folding on the
// same shader (compare the two times: the pass's cost as a ratio to folding).
#include <benchmark/benchmark.h>

#include <random>

#include "compiler/pyr/pyr_algebraic.h"
#include "compiler/pyr/pyr_constant_eval.h"
#include "util/ralloc.h"

namespace {

// Builds one large random shader and times two optimization passes on it, one pass per benchmark.
// Both benchmarks call the same generator, whose fixed seed gives them the same instruction
// sequence, so their times differ by the pass and not by the input.
pyr_shader *big_shader(const pyr_compiler_options *options)
{
  pyr_builder b = pyr_builder_init_simple_shader(ZUNA_SHADER_COMPUTE, options, "bench");
  std::mt19937 rng(7);
  std::vector<pyr_def *> vals;
  for (unsigned i = 0; i < 16; i++)
    vals.push_back(pyr_undef(&b, 4, 32));
  const pyr_op ops[] = {pyr_op_fadd, pyr_op_fmul, pyr_op_fmin, pyr_op_fmax, pyr_op_fsub, pyr_op_fpow};
  for (unsigned i = 0; i < 20000; i++) {
    // Operands come from every vec4 produced so far, so expressions grow into deep chains with
    // shared subexpressions instead of 20,000 unrelated instructions.
    pyr_def *x = vals[rng() % vals.size()], *y = vals[rng() % vals.size()];
    pyr_def *r;
    switch (rng() % 4) {
    case 0: r = pyr_build_alu(&b, pyr_op_fdot4, x, y, nullptr, nullptr); break;
    case 1: r = pyr_build_alu(&b, pyr_op_frcp, pyr_build_alu(&b, pyr_op_frsq, x, nullptr, nullptr, nullptr),
                              nullptr, nullptr, nullptr); break;
    default: r = pyr_build_alu(&b, ops[rng() % 6], x, y, nullptr, nullptr); break;
    }
    // A dot product yields a single component and stays out of the pool, because each later
    // operation expects vec4 operands. The other cases keep their operands' width.
    if (r->num_components == 4)
      vals.push_back(r);
  }
  return b.shader;
}

void BM_opt_algebraic(benchmark::State &state)
{
  pyr_compiler_options o = {};
  pyr_shader *s = big_shader(&o);
  for (auto _ : state)
    benchmark::DoNotOptimize(pyr_opt_algebraic(s));
  ralloc_free(s);
}
BENCHMARK(BM_opt_algebraic)->Unit(benchmark::kMillisecond);

void BM_opt_constant_folding(benchmark::State &state)
{
  pyr_compiler_options o = {};
  pyr_shader *s = big_shader(&o);
  for (auto _ : state)
    benchmark::DoNotOptimize(pyr_opt_constant_folding(s));
  ralloc_free(s);
}
BENCHMARK(BM_opt_constant_folding)->Unit(benchmark::kMillisecond);

} // namespace
