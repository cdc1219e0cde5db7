// The passes of every optimization round that give values the back end's
// scalar shapes: ALU width lowering, phi scalarization and bit-size widening,
// on a generated vec4-heavy shader of about 20,000 instructions, each
// reported as a ratio to cloning the same shader in the same run ("ratio").
#include <benchmark/benchmark.h>

#include <functional>
#include <random>

#include "compiler/pyr/pyr_alu_lowering.h"
#include "bench_pyr_pass_ratio.h"

namespace {

// Chains of vec4 arithmetic with swizzles and dot products, 8-bit work for
// the widening pass, and vec4 phis at the joins of ifs.
pyr_shader *build_shader()
{
  pyr_builder bb = pyr_builder_init_simple_shader(ZUNA_SHADER_COMPUTE, nullptr, "bench");
  pyr_builder *b = &bb;
  std::mt19937 rng(20000);
  pyr_def *lid = _pyr_build_load_local_invocation_index(b);
  pyr_def *seed = pyr_vec4(b, lid, pyr_iadd_imm(b, lid, 1), pyr_iadd_imm(b, lid, 2), pyr_iadd_imm(b, lid, 3));
  std::vector<pyr_def *> pool = {seed, pyr_u2f32(b, seed)};
  auto count = [&] {
    unsigned n = 0;
    pyr_foreach_block(block, b->impl) {
      pyr_foreach_instr(instr, block) n++;
    }
    return n;
  };
  while (count() < 20000) {
    for (int k = 0; k < 20; k++) {
      pyr_def *x = pool[rng() % pool.size()], *y = pool[rng() % pool.size()];
      if (x->bit_size != y->bit_size)
        y = x;
      const unsigned swz[4] = {unsigned(rng() % 4), unsigned(rng() % 4), unsigned(rng() % 4), unsigned(rng() % 4)};
      y = pyr_swizzle(b, y, swz, 4);
      switch (rng() % 4) {
      case 0: pool.push_back(pyr_iadd(b, pyr_f2u32(b, pyr_u2f32(b, x)), pyr_f2u32(b, pyr_u2f32(b, y)))); break;
      case 1: pool.push_back(pyr_fmul(b, pyr_u2f32(b, x), pyr_u2f32(b, y))); break;
      case 2: pool.push_back(pyr_u2u32(b, pyr_iadd(b, pyr_u2u8(b, x), pyr_u2u8(b, y)))); break;
      default: {
        pyr_def *d = pyr_fdot4(b, pyr_u2f32(b, x), pyr_u2f32(b, y));
        pool.push_back(pyr_vec4(b, d, d, d, d));
        break;
      }
      }
      if (pool.size() > 16)
        pool.erase(pool.begin() + 2);
    }
    pyr_def *c = pyr_ine(b, pyr_iand_imm(b, lid, 1u << (rng() % 8)), pyr_imm_int(b, 0));
    pyr_def *x = pool.back();
    struct pyr_if *nif = pyr_push_if(b, c);
    pyr_def *t = pyr_fadd(b, x, x);
    pyr_push_else(b, nif);
    pyr_def *e = pyr_fmul(b, x, x);
    pyr_pop_if(b, nif);
    pool.push_back(pyr_if_phi(b, t, e));
  }
  for (pyr_def *v : pool)
    _pyr_build_use(b, v);
  return b->shader;
}

unsigned bit_size_cb(const pyr_instr *instr, void *)
{
  if (instr->type != pyr_instr_type_alu)
    return 0;
  const pyr_alu_instr *alu = pyr_instr_as_alu(const_cast<pyr_instr *>(instr));
  return !pyr_op_infos[alu->op].is_conversion && alu->src[0].src.def->bit_size == 8 ? 16 : 0;
}

void run(benchmark::State &state, const std::function<bool(pyr_shader *)> &pass)
{
  glsl_type_singleton_init_or_ref();
  pyr_shader *shader = build_shader();
  bench_pass_ratio(state, shader, pass);
  ralloc_free(shader);
  glsl_type_singleton_decref();
}

void BM_AluToScalar(benchmark::State &state)
{
  run(state, [](pyr_shader *s) { return pyr_lower_alu_to_scalar(s, nullptr, nullptr); });
}
void BM_PhisToScalar(benchmark::State &state)
{
  run(state, [](pyr_shader *s) { return pyr_lower_phis_to_scalar(s, nullptr, nullptr); });
}
void BM_BitSize(benchmark::State &state)
{
  run(state, [](pyr_shader *s) { return pyr_lower_bit_size(s, bit_size_cb, nullptr); });
}
BENCHMARK(BM_AluToScalar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhisToScalar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BitSize)->Unit(benchmark::kMillisecond);

} // namespace
