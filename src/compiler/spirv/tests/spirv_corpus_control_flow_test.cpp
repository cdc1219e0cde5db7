// The control-flow passes (dead control flow, if and loop optimizations,
// unrolling) on structured bodies from the front end: loop shapes written in
// GLSL (for, while, do, break, continue, nesting, switch, the unroll hints,
// an early return) and every corpus shader the front end translates. Each
// pass keeps the IR valid, and for the GLSL shapes the interpreter finds the
// same outputs before and after.
#include "compiler/spirv/tests/spirv_test_kit.h"
#include "pyr_test_optimize_loop.h"

namespace spirv_corpus_control_flow_test {

namespace {

struct CorpusControlFlow : GlslTypes {};

const pyr_compiler_options unroll_options = [] {
  pyr_compiler_options o = {};
  o.unroll_iteration_limit = 32;
  o.indirect_unroll_sampler = true;
  return o;
}();

const std::pair<const char *, pyr_interp_pass> passes[] = {
    {"dead_cf", pyr_opt_dead_cf},
    {"opt_if", [](pyr_shader *s) { return pyr_opt_if(s, pyr_opt_if_phi_to_condition); }},
    {"opt_loop", pyr_opt_loop},
    {"loop_unroll", pyr_opt_loop_unroll},
    {"optimize_loop",
     [](pyr_shader *s) {
       unsigned rounds = pyr_test_optimize_loop(s);
       EXPECT_LT(rounds, 100u);
       return rounds > 1;
     }},
};

// The four passes alone: the whole loop also runs float lowerings whose
// results differ in the last bits.
constexpr size_t control_flow_passes = 4;

// Compute shaders reading n and data from buffer 0 and writing buffer 1,
// per invocation.
const char *const loop_shapes[] = {
    // for with a constant count, unrolled
    "for (uint i = 0u; i < 4u; i++) acc += data[i] * (i + 1u);",
    // for with an input count
    "for (uint i = 0u; i < n; i++) acc = acc * 3u + data[i & 7u];",
    // while with break and continue
    "uint i = 0u; while (true) { i++; if (i > n) break; if ((i & 1u) != 0u) continue; acc += data[i & 7u]; }",
    // do-while
    "uint i = 0u; do { acc ^= data[i & 7u] + i; i++; } while (i < (n & 3u) + 1u);",
    // nested loops
    "for (uint i = 0u; i < 3u; i++) for (uint j = 0u; j < n; j++) acc += i * 5u + data[(i + j) & 7u];",
    // switch inside a loop
    "for (uint i = 0u; i < 6u; i++) { switch (data[i] & 3u) { case 0u: acc += 1u; break; case 1u: acc *= 3u; break;"
    " default: acc ^= i; } }",
    // unroll hints
    "[[unroll]] for (uint i = 0u; i < 5u; i++) acc += data[i] << i;",
    "[[dont_unroll]] for (uint i = 0u; i < 3u; i++) acc += data[i];",
    // early return
    "for (uint i = 0u; i < 8u; i++) { if (data[i] == n) { result[gl_LocalInvocationIndex] = i; return; } acc += data[i]; }",
    // a break out of a nested branch
    "for (uint i = 0u; i < 8u; i++) { if (n > 2u) { if (data[i] > 100u) break; acc += 2u; } acc += data[i]; }",
};

TEST_F(CorpusControlFlow, LoopShapesFromGlsl)
{
  unsigned progress[std::size(passes)] = {}, checked = 0;
  for (const char *shape : loop_shapes) {
    SCOPED_TRACE(shape);
    std::string src = std::string("#version 450\n#extension GL_EXT_control_flow_attributes : require\n"
                                  "layout(local_size_x = 8) in;\n"
                                  "layout(set = 0, binding = 0) buffer In { uint n; uint data[8]; };\n"
                                  "layout(set = 0, binding = 1) buffer Out { uint result[8]; };\n"
                                  "void main() {\n  uint acc = gl_LocalInvocationIndex;\n  ") +
                      shape + "\n  result[gl_LocalInvocationIndex] = acc;\n}\n";
    std::vector<uint32_t> words = compile_glsl(src, "comp");
    ASSERT_FALSE(words.empty());
    Translated t;
    translate(t, words, ZUNA_SHADER_COMPUTE);
    ASSERT_NE(t.shader, nullptr) << t.c.all();
    prepare_for_passes(t.shader, &unroll_options);
    pyr_interp_check_options o;
    o.num_sets = 4;
    o.config.subgroup_size = 4;
    o.buffers = {{0, 0, 0, 36}, {0, 1, 0, 32}};
    // Small counts, so that the loops on n end.
    o.shape_inputs = [](std::mt19937_64 &rng, pyr_interp_memory &mem) {
      if (pyr_interp_buffer *b = mem.find(0, 0))
        b->data[0] = uint8_t(rng() % 10), b->data[1] = b->data[2] = b->data[3] = 0;
    };
    run_passes_in_turn(t, passes, std::size(passes), o, progress, &checked);
  }
  EXPECT_GT(checked, 0u);
  for (size_t p = 0; p < std::size(passes); p++)
    EXPECT_GT(progress[p], 0u) << passes[p].first;
}

// Every corpus shader the front end translates: each pass keeps the IR
// valid (the interpreter is left out here: some corpus loops run without end
// on random inputs).
TEST_F(CorpusControlFlow, CorpusShaders)
{
  REQUIRE_CORPUS();
  unsigned progress[control_flow_passes] = {};
  for (const CorpusModule &m : corpus()) {
    Translated t;
    translate(t, m.words, stage_of(m.stage), m.entry.c_str());
    if (!t.shader)
      continue;
    SCOPED_TRACE(m.path);
    prepare_for_passes(t.shader, &unroll_options);
    EXPECT_PYR_VALID(t.shader);
    for (size_t p = 0; p < control_flow_passes; p++) {
      SCOPED_TRACE(passes[p].first);
      if (passes[p].second(t.shader)) {
        progress[p]++;
        EXPECT_PYR_VALID(t.shader);
      }
    }
  }
  for (size_t p = 0; p < 2; p++)
    EXPECT_GT(progress[p], 0u) << passes[p].first;
}

} // namespace

} // namespace spirv_corpus_control_flow_test
