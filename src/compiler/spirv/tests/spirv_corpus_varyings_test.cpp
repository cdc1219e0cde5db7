// The link-time varying optimization over the corpus's pipelines (the
// same-named stages of one example): each stage lowered to scalar IO
// intrinsics, the pair optimization and the bulk entry keep every shader
// valid, and a vertex and fragment pair gives the same fragment outputs and
// position before and after, with each fragment input taking its slot's
// vertex output.
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "compiler/pyr/pyr_constant_eval.h"
#include "compiler/pyr/pyr_io.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/pyr/pyr_ssa_lowering.h"
#include "compiler/spirv/tests/spirv_test_kit.h"
#include "pyr_link_test_util.h"
#include "pyr_lowering_test.h"

namespace spirv_corpus_varyings_test {

namespace {

// Groups corpus modules into pipelines, brings each stage to scalar IO form and runs the varying
// optimization on it in three ways. Neighbouring stages are optimized as clones, two-stage
// pipelines also go through the interpreter, and at the end the whole pipeline is optimized in
// place. The IO counts must be taken before that last step, because it changes the shaders they
// describe. A separate test checks per-primitive fragment inputs after the same preparation.
struct CorpusVaryings : GlslTypes {};

// The size callback for pyr_lower_io. It ignores its bool, so a type takes the same number of
// slots whichever value the pass hands in.
unsigned vec4_slots(const glsl_type *t, bool) { return glsl_count_vec4_slots(t, false, true); }

// Variables in SSA form, the driver's memory lowering, then inputs and
// outputs as scalar IO intrinsics.
void prepare(pyr_shader *s)
{
  pyr_lower_global_vars_to_local(s);
  pyr_lower_vars_to_ssa(s);
  pyr_opt_copy_prop(s);
  pyr_opt_dce(s);
  pyr_test_driver_explicit_io(s);
  pyr_assign_io_var_locations(s, pyr_var_shader_in);
  pyr_assign_io_var_locations(s, pyr_var_shader_out);
  pyr_lower_io(s, pyr_var_shader_in | pyr_var_shader_out, vec4_slots,
               s->info.stage == ZUNA_SHADER_FRAGMENT ? unsigned(pyr_lower_io_interpolated_inputs) : 0u);
  pyr_lower_io_to_scalar(s, pyr_var_shader_in | pyr_var_shader_out, nullptr, nullptr);
  pyr_opt_copy_prop(s);
  pyr_opt_constant_folding(s);
  pyr_opt_cse(s);
  pyr_opt_dce(s);
}

// Repeats four passes until a whole round changes nothing. The |= does not short-circuit, so all
// four run in every round even after an earlier one made progress. The unused pointer gives the
// function the callback shape that pyr_opt_varyings_bulk takes.
void clean_up(pyr_shader *s, void *)
{
  bool again;
  do {
    again = pyr_opt_copy_prop(s);
    again |= pyr_opt_dce(s);
    again |= pyr_opt_cse(s);
    again |= pyr_opt_constant_folding(s);
  } while (again);
}

// Counts by the mode that the helper reports, outputs when stores is true and inputs otherwise,
// rather than by whether the instruction is a load or a store.
unsigned io_count(pyr_shader *s, bool stores)
{
  unsigned n = 0;
  pyr_foreach_function_impl(impl, s) {
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        uint32_t mode = 0;
        if (pyr_get_io_intrinsic(instr, pyr_var_shader_in | pyr_var_shader_out, &mode))
          n += stores ? mode == pyr_var_shader_out : mode == pyr_var_shader_in;
      }
    }
  }
  return n;
}

// The vec4 locations a shader's inputs read.
unsigned input_locations(pyr_shader *s)
{
  // A set, because after scalarizing several loads can read components of one slot, and the slot
  // should count once.
  std::set<unsigned> locs;
  pyr_foreach_function_impl(impl, s) {
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        uint32_t mode = 0;
        pyr_intrinsic_instr *io = pyr_get_io_intrinsic(instr, pyr_var_shader_in, &mode);
        if (!io || mode != pyr_var_shader_in)
          continue;
        const pyr_io_semantics sem = pyr_io_semantics_unpack(pyr_intrinsic_get(io, PYR_INTRINSIC_IO_SEMANTICS));
        // An access that reports zero slots still counts as one. Location 40 with three slots adds
        // 40, 41 and 42.
        for (unsigned k = 0; k < std::max(1u, sem.num_slots); k++)
          locs.insert(sem.location + k);
      }
    }
  }
  return unsigned(locs.size());
}

// A mesh pipeline's fragment shader (GL_NV_mesh_shader): its per-primitive
// inputs become offset-only loads that the later passes can walk.
TEST_F(CorpusVaryings, PerPrimitiveFragmentInputsLowerToValidLoads)
{
  // A file that cannot be opened reads as an empty string, which the assertion below turns into a
  // clear failure before anything is compiled.
  std::ifstream f(std::string(OMBREL_SOURCE_DIR) + "/src/compiler/spirv/tests/fuzz/seeds/per_primitive_nv.frag");
  const std::string glsl((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(glsl.empty());
  Translated t;
  translate(t, compile_glsl(glsl, "frag"), ZUNA_SHADER_FRAGMENT);
  ASSERT_NE(t.shader, nullptr) << t.c.all();
  prepare(t.shader);
  EXPECT_PYR_VALID(t.shader);
  std::set<unsigned> locations;
  pyr_foreach_function_impl(impl, t.shader) {
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        if (instr->type != pyr_instr_type_intrinsic)
          continue;
        pyr_intrinsic_instr *io = pyr_instr_as_intrinsic(instr);
        if (io->intrinsic != pyr_intrinsic_load_per_primitive_input)
          continue;
        const pyr_src *offset = pyr_get_io_offset_src(io);
        // Compares addresses: the offset has to be the very first source, with no vertex index or
        // barycentric source in front of it.
        ASSERT_EQ(offset, &io->src[0]);
        EXPECT_TRUE(pyr_src_is_const(*offset));
        locations.insert(pyr_io_semantics_unpack(pyr_intrinsic_get(io, PYR_INTRINSIC_IO_SEMANTICS)).location);
      }
    }
  }
  EXPECT_EQ(locations, (std::set<unsigned>{VARYING_SLOT_VAR0, VARYING_SLOT_VAR0 + 1}));
}

TEST_F(CorpusVaryings, PipelinesStayValidAndComputeTheSame)
{
  REQUIRE_CORPUS();
  // Stages of one example, in pipeline order.
  static const char *const order[] = {"vert", "tesc", "tese", "geom", "frag"};
  std::map<std::string, std::vector<const CorpusModule *>> pipelines;
  for (const CorpusModule &m : corpus()) {
    if (m.path.rfind("shaders/glsl/", 0) != 0 || m.entry != "main")
      continue;
    const size_t dot = m.path.rfind('.');
    // The key is the path up to its last dot, so shaders/glsl/tessellation/pntriangles.tesc joins
    // the other stages under shaders/glsl/tessellation/pntriangles.
    pipelines[m.path.substr(0, dot)].push_back(&m);
  }
  unsigned pairs = 0, checked = 0, changed = 0;
  for (auto &[name, modules] : pipelines) {
    std::vector<const CorpusModule *> stages;
    for (const char *st : order)
      for (const CorpusModule *m : modules)
        if (m->stage == st)
          stages.push_back(m);
    if (stages.size() < 2 || stages[0]->stage != "vert" || stages.back()->stage != "frag")
      continue;
    SCOPED_TRACE(name);
    // Held by pointer so that a Translated keeps its address while the vector grows. The raw
    // pointers in shaders stay valid for as long as this vector lives.
    std::vector<std::unique_ptr<Translated>> t;
    bool ok = true;
    for (const CorpusModule *m : stages) {
      t.push_back(std::make_unique<Translated>());
      translate(*t.back(), m->words, stage_of(m->stage));
      ok &= t.back()->shader != nullptr;
    }
    if (!ok)
      continue;
    std::vector<pyr_shader *> shaders;
    std::vector<uint32_t> attributes;
    for (auto &tr : t) {
      prepare(tr->shader);
      EXPECT_PYR_VALID(tr->shader);
      shaders.push_back(tr->shader);
    }
    // Lists four consecutive locations for every vertex input, whatever its type: a variable at 17
    // adds 17, 18, 19 and 20. That covers a matrix of up to four columns.
    pyr_foreach_shader_variable(var, shaders[0]) if ((var->data.mode & pyr_var_shader_in) && var->data.location >= 0)
        for (int k = 0; k < 4; k++) attributes.push_back(uint32_t(var->data.location + k));
    // Every pair on its own.
    for (size_t i = 0; i + 1 < shaders.size(); i++) {
      // Clones keep the prepared shaders untouched for the next pair and for the checks that
      // follow. They are made without a parent context, so they are freed by hand.
      pyr_shader *p = pyr_shader_clone(nullptr, shaders[i]), *c = pyr_shader_clone(nullptr, shaders[i + 1]);
      pyr_opt_varyings(p, c, true, ~0u, ~0u, false);
      EXPECT_PYR_VALID(p);
      EXPECT_PYR_VALID(c);
      ralloc_free(p);
      ralloc_free(c);
    }
    pairs++;
    if (shaders.size() == 2) {
      // The pair optimization and the bulk entry through the interpreter.
      const pyr_link_pass pair = [&](pyr_shader *p, pyr_shader *c) {
        // The result is a mask of progress bits; any nonzero value counts as a change, both in the
        // counter and in the value returned.
        const uint32_t progress = pyr_opt_varyings(p, c, true, ~0u, ~0u, false);
        if (progress)
          changed++;
        clean_up(p, nullptr);
        clean_up(c, nullptr);
        return progress != 0;
      };
      const pyr_link_pass bulk = [&](pyr_shader *p, pyr_shader *c) {
        pyr_shader *list[] = {p, c};
        pyr_opt_varyings_bulk(list, 2, true, ~0u, ~0u, clean_up, nullptr);
        // Reports progress unconditionally, whether or not the bulk entry changed either shader.
        return true;
      };
      for (const pyr_link_pass *pass : {&pair, &bulk}) {
        pyr_link_check_result r = pyr_link_check_pass(shaders[0], shaders[1], *pass, attributes, 2);
        EXPECT_NE(r.verdict, pyr_interp_verdict::failed) << r.report;
        checked += r.verdict == pyr_interp_verdict::passed;
        if (getenv("CORPUS_TRACE") && r.verdict != pyr_interp_verdict::passed)
          fprintf(stderr, "%s: %s\n", name.c_str(), r.report.c_str());
      }
    }
    // The whole pipeline through the bulk entry: valid, and never more IO.
    std::vector<unsigned> before, locations;
    // Baselines for the limits below, taken now because the bulk call rewrites these same shaders.
    for (pyr_shader *s : shaders) {
      before.push_back(io_count(s, true));
      locations.push_back(input_locations(s));
    }
    pyr_opt_varyings_bulk(shaders.data(), unsigned(shaders.size()), true, ~0u, ~0u, clean_up, nullptr);
    for (size_t i = 0; i < shaders.size(); i++) {
      EXPECT_PYR_VALID(shaders[i]);
      EXPECT_LE(io_count(shaders[i], true), before[i]) << stages[i]->path;
      EXPECT_LE(input_locations(shaders[i]), locations[i]) << stages[i]->path;
    }
  }
  if (getenv("CORPUS_TRACE"))
    fprintf(stderr, "%u pipelines, %u pair optimizations changed something, %u interpreter checks\n", pairs, changed,
            checked);
  EXPECT_GT(pairs, 10u);
  EXPECT_GT(checked, 0u);
}

} // namespace

} // namespace spirv_corpus_varyings_test
