// How the compile road's cost grows with shader size: generated compute
// shaders of about 100, 1,000 and 10,000 SPIR-V instructions in three shapes
// (straight-line arithmetic, nests of loops, many small if-blocks), each
// compiled through ko_compile_shaders (no cache), fastest of three. Reports
// nanoseconds per function-body instruction at each size and the largest
// size's over the smallest's ("growth"; 1 is linear, the goal at most 2).
// With OMBREL_BENCH_DIGESTS=<file> each shader's cache payload is hashed into
// <file>, as bench_compile_shaders does; OMBREL_BENCH_GROWTH_SIZE=<n> compiles
// only the size n (100, 1000 or 10000) of each shape, for a profiler;
// OMBREL_BENCH_GPU=<model> compiles for another GPU than the 740.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_compile.h"
#include "compiler/glsl_types.h"

namespace {

const char *const kHead = "#version 450\n"
                          "layout(local_size_x = 64) in;\n"
                          "layout(set = 0, binding = 0) buffer B { float v[64]; } data;\n"
                          "void main() {\n"
                          "  uint id = gl_LocalInvocationID.x;\n"
                          "  float acc = data.v[id];\n";

// Loads stay on the buffer so that nothing folds away: every statement
// reads memory and feeds the running value.
std::string statement(int i) {
  return "  acc = acc * data.v[(id + " + std::to_string(i % 61 + 1) + "u) & 63u] + " + std::to_string(i) + ".5;\n";
}

std::string straight_line(int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += statement(i);
  return s;
}

// Nests three deep with a bound read from memory, so they are not unrolled.
std::string loop_nests(int n) {
  std::string s;
  for (int i = 0; i < n; i++) {
    const std::string v = "i" + std::to_string(i);
    s += "  for (int " + v + "a = 0; " + v + "a < int(data.v[1]); " + v + "a++) {\n" + statement(3 * i);
    s += "  for (int " + v + "b = 0; " + v + "b < int(data.v[2]); " + v + "b++) {\n" + statement(3 * i + 1);
    s += "  for (int " + v + "c = 0; " + v + "c < int(data.v[3]); " + v + "c++) {\n" + statement(3 * i + 2);
    s += "  }}}\n";
  }
  return s;
}

std::string small_blocks(int n) {
  std::string s;
  for (int i = 0; i < n; i++)
    s += "  if (acc > data.v[" + std::to_string(i % 64) + "]) {\n  " + statement(i) + "  }\n";
  return s;
}

struct Shape {
  const char *name;
  std::string (*body)(int);
};
const Shape kShapes[] = {{"straight", straight_line}, {"loops", loop_nests}, {"blocks", small_blocks}};

// The module glslangValidator makes of the shader, or empty on failure.
std::vector<uint32_t> compile_glsl(const std::string &body) {
  char dir[] = "/tmp/ombrel-growth-XXXXXX";
  if (!mkdtemp(dir)) return {};
  const std::string src = std::string(dir) + "/s.comp", spv = std::string(dir) + "/s.spv";
  std::ofstream(src) << kHead << body << "  data.v[id] = acc;\n}\n";
  const std::string cmd = "glslangValidator -V --target-env vulkan1.3 -o '" + spv + "' '" + src + "' >/dev/null";
  std::vector<uint32_t> words;
  if (system(cmd.c_str()) == 0) {
    std::ifstream f(spv, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    words.resize(bytes.size() / 4);
    memcpy(words.data(), bytes.data(), words.size() * 4);
  }
  unlink(spv.c_str());
  unlink(src.c_str());
  rmdir(dir);
  return words;
}

// Instructions between OpFunction and OpFunctionEnd.
uint32_t body_instructions(const std::vector<uint32_t> &w) {
  uint32_t n = 0;
  bool in = false;
  for (size_t i = 5; i < w.size() && (w[i] >> 16);) {
    const uint32_t op = w[i] & 0xffff;
    if (op == 54) in = true; // OpFunction
    else if (op == 56) in = false; // OpFunctionEnd
    else if (in) n++;
    i += w[i] >> 16;
  }
  return n;
}

// The statement count that gives about `target` instructions, from the
// instruction count of a small shader.
int statements_for(const Shape &shape, uint32_t target) {
  const uint32_t base = body_instructions(compile_glsl(shape.body(0)));
  const uint32_t ten = body_instructions(compile_glsl(shape.body(10)));
  const double per = ten > base ? (ten - base) / 10.0 : 1.0;
  return std::max(1, int((target > base ? target - base : 0) / per + 0.5));
}

void BM_CompileGrowth(benchmark::State &state, const Shape &shape) {
  BenchDevice b;
  if (!b.open(bench_compile_gpu())) {
    state.SkipWithError("no device");
    return;
  }
  ko_device *dev = ko_device_from_handle(b.device);
  glsl_type_singleton_init_or_ref();
  const uint32_t kSizes[] = {100, 1000, 10000};
  const char *digest_path = getenv("OMBREL_BENCH_DIGESTS");
  FILE *digests = digest_path ? fopen(digest_path, "a") : nullptr;
  const char *only = getenv("OMBREL_BENCH_GROWTH_SIZE");
  double ns_per[3] = {};
  for (auto _ : state) {
    for (int k = 0; k < 3; k++) {
      if (only && uint32_t(atoi(only)) != kSizes[k]) continue;
      const std::vector<uint32_t> words = compile_glsl(shape.body(statements_for(shape, kSizes[k])));
      if (words.empty()) {
        state.SkipWithError("glslangValidator failed on a generated shader");
        break;
      }
      std::vector<VkDescriptorSetLayout> sets;
      const VkPipelineLayout layout = bench_make_layout(b, words, VK_SHADER_STAGE_COMPUTE_BIT, &sets);
      VkShaderModuleCreateInfo mi = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, words.size() * 4,
                                     words.data()};
      const VkPipelineShaderStageCreateInfo stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, &mi, 0,
                                                     VK_SHADER_STAGE_COMPUTE_BIT, VK_NULL_HANDLE, "main", nullptr};
      bool first = true;
      const auto record = [&](ko_shader *const *shaders) {
        if (digests && first)
          fprintf(digests, "%s-%u\t%s\n", shape.name, kSizes[k], payload_digest(shaders).c_str());
        first = false;
      };
      const double t = bench_fastest_of_three(
          [&] { return bench_compile_once(dev, stage, KO_STAGE_SLOT_COMPUTE, layout, record); });
      b.d->DestroyPipelineLayout(b.device, layout, nullptr);
      for (VkDescriptorSetLayout s : sets) b.d->DestroyDescriptorSetLayout(b.device, s, nullptr);
      if (t < 0) {
        state.SkipWithError("a generated shader did not compile");
        break;
      }
      const uint32_t n = body_instructions(words);
      ns_per[k] = t * 1e9 / n;
      state.counters["instr_" + std::to_string(kSizes[k])] = n;
      state.counters["ns_per_instr_" + std::to_string(kSizes[k])] = ns_per[k];
    }
  }
  if (digests) fclose(digests);
  if (ns_per[0] > 0 && ns_per[2] > 0) {
    const double growth = ns_per[2] / ns_per[0];
    state.counters["growth"] = growth;
    fprintf(stderr, "%s: %.0f, %.0f, %.0f ns per instruction at 100, 1,000, 10,000: %s (%.2fx)\n", shape.name,
            ns_per[0], ns_per[1], ns_per[2], growth <= 2 ? "within 2x of linear" : "more than 2x beyond linear",
            growth);
  }
  glsl_type_singleton_decref();
}
BENCHMARK_CAPTURE(BM_CompileGrowth, straight, kShapes[0])->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_CompileGrowth, loops, kShapes[1])->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_CompileGrowth, blocks, kShapes[2])->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
