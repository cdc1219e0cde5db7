// Simulated shader instructions per second: a compute kernel of the shape the
// back end emits for a storage-buffer loop (loads, integer and float ALU, a
// special function, a store), run on the simulated shader processor.
#include <benchmark/benchmark.h>

#include <ombrel/kgsl_sim.h>

#include <cstring>
#include <vector>

#include "../platform/tests/shader/assemble.h"

namespace {

// Assembles a small kernel, runs it repeatedly on the simulator and reports instruction rates.
// Each invocation turns its local id in r0.x into a byte offset, adds the buffer address from c0,
// loops 32 times and stores its sum. The loop ends on an integer count, so the instruction count
// does not depend on the data, which the stores change between runs.
const char *kernel = "shl.b r1.x, r0.x, 2\nmov.u32u32 r1.y, 0\nmov.f32f32 r3.x, (0.0)\n(rpt5)nop\n"
                     "add.u r2.x, c0.x, r1.x\nmov.u32u32 r2.y, c0.y\n(rpt5)nop\n"
                     "loop:\n(jp)ldg.f32 r4.x, g[r2.x+0], 1\n(sy)mul.f r4.y, r4.x, (0.5)\n(rpt2)nop\n"
                     "add.f r3.x, r3.x, r4.y\nadd.u r1.y, r1.y, 1\n(rpt3)nop\nrsq r4.z, r3.x\n"
                     "cmps.u.lt p0.x, r1.y, 32\n(rpt5)nop\n(ss)add.f r3.x, r3.x, r4.z\nbr p0.x, #loop\n"
                     "(rpt5)nop\nstg.f32 g[r2.x+0], r3.x, 1\nend\n";

void ShaderInstructions(benchmark::State &state) {
  uint32_t wave = (uint32_t)state.range(0);
  std::string error;
  std::vector<uint64_t> code = assemble_words(7, kernel, &error);
  if (code.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<float> data(1024, 1.0f);
  uint64_t base = 0x100000000ull;
  // The address is split into low and high words, here 0 and 1. The kernel adds its offset to the
  // low word without a carry, which holds because offsets stay below 1024.
  uint32_t consts[4] = {(uint32_t)base, (uint32_t)(base >> 32), 0, 0};
  ombrel_kgsl_range range = {base, data.data(), data.size() * 4};
  ombrel_kgsl_compute c = {};
  c.chip_id = 0x43050a01;
  c.wave_size = wave;
  c.code = code.data();
  c.code_count = code.size();
  c.consts = consts;
  c.const_count = 4;
  c.ranges = &range;
  c.range_count = 1;
  // 256 invocations in each of 4 groups; 256 is a multiple of both wave sizes, so waves are full
  // and multiplying by wave below counts real fibers.
  c.local_size[0] = 256;
  c.local_size[1] = c.local_size[2] = 1;
  c.groups[0] = 4;
  c.groups[1] = c.groups[2] = 1;
  c.local_id_reg = 0;
  c.wgid_reg = OMBREL_KGSL_NO_REG;
  c.shared_size = 4096;
  uint64_t instructions = 0, fibers = 0;
  for (auto _ : state) {
    ombrel_kgsl_compute_result r;
    if (ombrel_kgsl_run_compute(&c, &r) != 0) {
      state.SkipWithError(r.fault);
      return;
    }
    instructions += r.instructions;
    fibers += r.instructions * wave;
  }
  state.counters["instructions/s"] = benchmark::Counter((double)instructions, benchmark::Counter::kIsRate);
  state.counters["fiber instructions/s"] = benchmark::Counter((double)fibers, benchmark::Counter::kIsRate);
}
BENCHMARK(ShaderInstructions)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond);

} // namespace
