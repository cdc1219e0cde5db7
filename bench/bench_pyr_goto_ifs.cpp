// The goto structurizer on generated goto bodies of about 1,000 and 4,000
// blocks: a chain of diamonds, and a chain of loop nests four deep. Each
// iteration builds a fresh body (the goto form cannot be cloned) outside the
// timing. Without quadratic set work the 4,000-block time stays within about
// six times the 1,000-block time.
#include <benchmark/benchmark.h>

#include <vector>

#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_lower.h"

namespace {

struct goto_body {
  pyr_builder b;
  std::vector<pyr_block *> blocks;
  pyr_def *lid;

  explicit goto_body(unsigned n)
  {
    b = pyr_builder_init_simple_shader(ZUNA_SHADER_COMPUTE, nullptr, "bench");
    b.impl->structured = 0;
    blocks.push_back(pyr_start_block(b.impl));
    for (unsigned i = 1; i < n; i++) {
      pyr_block *block = pyr_block_create(b.impl);
      block->cf_node.parent = &b.impl->cf_node;
      pyr_list_push_tail(&b.impl->body, &block->cf_node.node);
      blocks.push_back(block);
    }
    b.cursor = pyr_after_block(blocks[0]);
    lid = _pyr_build_load_local_invocation_index(&b);
  }
  pyr_block *at(unsigned i) { return i < blocks.size() ? blocks[i] : b.impl->end_block; }
  // Some work, then a goto (f < 0) or a goto_if on a bit of the invocation index.
  void jump(unsigned from, unsigned t, int f = -1)
  {
    b.cursor = pyr_after_block(blocks[from]);
    _pyr_build_use(&b, pyr_iadd_imm(&b, lid, from));
    pyr_jump_instr *j = pyr_jump_instr_create(b.shader, f < 0 ? pyr_jump_goto : pyr_jump_goto_if);
    j->target = at(t);
    if (f >= 0) {
      j->else_target = at(unsigned(f));
      j->condition = pyr_src_for_ssa(pyr_ine(&b, pyr_iand_imm(&b, lid, 1u << (from % 8)), pyr_imm_int(&b, 0)));
    }
    pyr_builder_instr_insert(&b, &j->instr);
  }
};

// A -> {B, C} -> D, D being the next diamond's A.
pyr_shader *diamonds(unsigned n)
{
  goto_body g(n);
  unsigned i = 0;
  for (; i + 3 < n; i += 3) {
    g.jump(i, i + 1, int(i + 2));
    g.jump(i + 1, i + 3);
    g.jump(i + 2, i + 3);
  }
  for (; i < n; i++)
    g.jump(i, i + 1);
  return g.b.shader;
}

// H1 -> {H2, X1} ... H4 -> {B, X4}; B -> H4; X4 -> H3 ... X2 -> H1; X1 -> the
// next nest. Blocks are numbered in discovery order: H1..H4, then B, X4..X1.
pyr_shader *loop_nests(unsigned n)
{
  constexpr unsigned depth = 4, unit = 2 * depth + 1;
  goto_body g(n);
  unsigned base = 0;
  for (; base + unit <= n; base += unit) {
    auto h = [&](unsigned k) { return base + k; };                  // k in [0, depth)
    auto x = [&](unsigned k) { return base + 2 * depth - k; };      // exit of level k
    const unsigned body = base + depth;
    for (unsigned k = 0; k + 1 < depth; k++)
      g.jump(h(k), h(k + 1), int(x(k)));
    g.jump(h(depth - 1), body, int(x(depth - 1)));
    g.jump(body, h(depth - 1));
    for (unsigned k = depth - 1; k > 0; k--)
      g.jump(x(k), h(k - 1));
    g.jump(x(0), base + unit);
  }
  for (; base < n; base++)
    g.jump(base, base + 1);
  return g.b.shader;
}

void run(benchmark::State &state, pyr_shader *(*make)(unsigned))
{
  glsl_type_singleton_init_or_ref();
  const unsigned n = unsigned(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    pyr_shader *s = make(n);
    state.ResumeTiming();
    benchmark::DoNotOptimize(pyr_lower_goto_ifs(s));
    state.PauseTiming();
    ralloc_free(s);
    state.ResumeTiming();
  }
  state.counters["blocks"] = n;
  glsl_type_singleton_decref();
}

void BM_GotoIfsDiamonds(benchmark::State &state) { run(state, diamonds); }
void BM_GotoIfsLoopNests(benchmark::State &state) { run(state, loop_nests); }
BENCHMARK(BM_GotoIfsDiamonds)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GotoIfsLoopNests)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

} // namespace
