// The census the optimization loop skips passes by: a pass whose census says
// it may not act makes no progress and leaves the shader as it is, on
// shaders built to give each pass work and on random ones.
#include <functional>
#include <random>
#include <string>

#include "compiler/pyr/pyr_alu_lowering.h"
#include "compiler/pyr/pyr_census.h"
#include "compiler/pyr/pyr_deref.h"
#include "pyr_lowering_test.h"
#include "pyr_opt_test_util.h"
#include "pyr_random_ir.h"

namespace pyr_census_test {

namespace {

struct gated_pass {
  const char *name;
  bool (*may_act)(const pyr_census &, const pyr_shader *);
  bool (*run)(pyr_shader *);
};

const gated_pass gated[] = {
    {"alu_to_scalar", [](const pyr_census &c, const pyr_shader *) { return pyr_lower_alu_to_scalar_may_act(c); },
     [](pyr_shader *s) { return pyr_lower_alu_to_scalar(s, nullptr, nullptr); }},
    {"copy_prop", [](const pyr_census &c, const pyr_shader *) { return pyr_opt_copy_prop_may_act(c); },
     pyr_opt_copy_prop},
    {"deref", [](const pyr_census &c, const pyr_shader *) { return pyr_opt_deref_may_act(c); }, pyr_opt_deref},
    {"lower_alu", [](const pyr_census &c, const pyr_shader *s) { return pyr_lower_alu_may_act(c, s->options); },
     pyr_lower_alu},
    {"lower_pack", [](const pyr_census &c, const pyr_shader *) { return pyr_lower_pack_may_act(c); },
     pyr_lower_pack},
    {"undef", [](const pyr_census &c, const pyr_shader *) { return pyr_opt_undef_may_act(c); }, pyr_opt_undef},
    {"intrinsics", [](const pyr_census &c, const pyr_shader *) { return pyr_opt_intrinsics_may_act(c); },
     pyr_opt_intrinsics},
};

std::string text(pyr_shader *s)
{
  char *t = pyr_shader_as_str(s, nullptr);
  std::string r(t);
  ralloc_free(t);
  return r;
}

// Runs every gated pass on its own copy of `s`; returns the passes that made
// progress, one bit each.
unsigned check_gates(pyr_shader *s, const std::string &what)
{
  unsigned acted = 0;
  for (unsigned i = 0; i < std::size(gated); i++) {
    pyr_shader *copy = pyr_shader_clone(nullptr, s);
    const bool may = gated[i].may_act(pyr_take_census(copy), copy);
    const std::string before = text(copy);
    const bool progress = gated[i].run(copy);
    if (progress)
      acted |= 1u << i;
    if (!may) {
      EXPECT_FALSE(progress) << gated[i].name << " on " << what;
      EXPECT_EQ(before, text(copy)) << gated[i].name << " on " << what;
    }
    ralloc_free(copy);
  }
  return acted;
}

} // namespace

// The loop keeps a census through dead-code removal and common-subexpression
// elimination: what they leave holds nothing the census lacks.
static void expect_within(const pyr_census &later, const pyr_census &earlier, const std::string &what)
{
  for (unsigned w = 0; w < pyr_census::op_words; w++) {
    EXPECT_EQ(later.alu_ops[w] & ~earlier.alu_ops[w], 0u) << what;
    EXPECT_EQ(later.vector_ops[w] & ~earlier.vector_ops[w], 0u) << what;
  }
  for (unsigned w = 0; w < pyr_census::intrinsic_words; w++)
    EXPECT_EQ(later.intrinsics[w] & ~earlier.intrinsics[w], 0u) << what;
  EXPECT_TRUE(earlier.deref || !later.deref) << what;
  EXPECT_TRUE(earlier.deref_rewrite || !later.deref_rewrite) << what;
  EXPECT_TRUE(earlier.undef || !later.undef) << what;
  EXPECT_TRUE(earlier.jump || !later.jump) << what;
  EXPECT_TRUE(earlier.control_flow || !later.control_flow) << what;
  EXPECT_EQ(later.bit_sizes & ~earlier.bit_sizes, 0) << what;
}

// What the deref optimization may rewrite, as the census field says.
static bool reference_deref_rewrite(pyr_deref_instr *d)
{
  if (d->deref_type == pyr_deref_type_var)
    return false;
  if (d->deref_type == pyr_deref_type_ptr_as_array)
    return true;
  const pyr_instr *parent = pyr_def_instr(d->parent.def);
  if (d->deref_type != pyr_deref_type_cast)
    return parent->type == pyr_instr_type_deref && pyr_instr_as_deref(parent)->modes != d->modes;
  bool alu_user = false;
  pyr_foreach_use_including_if(use, &d->def) {
    const pyr_instr *user = pyr_src_parent_instr(use);
    alu_user |= user && user->type == pyr_instr_type_alu;
  }
  return parent->type == pyr_instr_type_deref || parent->type == pyr_instr_type_undef || alu_user;
}

// The census as its fields say, one instruction at a time.
static pyr_census reference_census(pyr_shader *s)
{
  pyr_census c;
  pyr_foreach_function_impl(impl, s) {
    c.control_flow |= pyr_list_first(&impl->body) != pyr_list_last(&impl->body);
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        c.deref |= instr->type == pyr_instr_type_deref;
        c.undef |= instr->type == pyr_instr_type_undef;
        c.jump |= instr->type == pyr_instr_type_jump;
        if (const pyr_def *def = pyr_instr_def(instr))
          c.bit_sizes |= def->bit_size;
        if (instr->type == pyr_instr_type_intrinsic) {
          const unsigned op = pyr_instr_as_intrinsic(instr)->intrinsic;
          c.intrinsics[op / 64] |= uint64_t(1) << (op % 64);
        }
        if (instr->type == pyr_instr_type_deref)
          c.deref_rewrite |= reference_deref_rewrite(pyr_instr_as_deref(instr));
        if (instr->type != pyr_instr_type_alu)
          continue;
        const pyr_alu_instr *alu = pyr_instr_as_alu(instr);
        c.alu_ops[alu->op / 64] |= uint64_t(1) << (alu->op % 64);
        if (alu->def.num_components > 1 || pyr_op_infos[alu->op].input_sizes[0] > 1)
          c.vector_ops[alu->op / 64] |= uint64_t(1) << (alu->op % 64);
      }
    }
  }
  return c;
}

static void expect_same(const pyr_census &a, const pyr_census &b, const std::string &what)
{
  expect_within(a, b, what);
  expect_within(b, a, what);
}

// One shader per pass with work for it, and one with none for any.
TEST(PyrCensus, SkippedPassesFindNothing)
{
  pyr_compiler_options options = *pyr_test_backend_options();
  options.emulate_bit_count = true;
  options.skip_lower_packing_ops = 0;
  const std::function<void(opt_shader &)> builds[] = {
      [](opt_shader &s) { s.out(0, pyr_fadd(&s.b, s.in(0, 4), s.in(1, 4))); },
      [](opt_shader &s) { s.out(0, pyr_fneg(&s.b, pyr_mov(&s.b, s.in(0)))); },
      [](opt_shader &s) {
        pyr_variable *v = pyr_local_variable_create(s.impl(), glsl_uvec_type(1), "v");
        pyr_deref_instr *d = pyr_build_deref_var(&s.b, v);
        pyr_deref_instr *c1 = pyr_build_deref_cast(&s.b, &d->def, pyr_var_function_temp, glsl_uvec_type(1), 0);
        pyr_deref_instr *c2 = pyr_build_deref_cast(&s.b, &c1->def, pyr_var_function_temp, glsl_uvec_type(1), 0);
        _pyr_build_store_deref(&s.b, &c2->def, s.in(0), {.write_mask = 1});
        s.out(0, _pyr_build_load_deref(&s.b, 1, 32, &c2->def));
      },
      [](opt_shader &s) { s.out(0, pyr_bit_count(&s.b, s.in(0))); },
      [](opt_shader &s) { s.out(0, pyr_unpack_64_2x32(&s.b, pyr_pack_64_2x32(&s.b, s.in(0, 2)))); },
      [](opt_shader &s) { s.out(0, pyr_iadd(&s.b, s.in(0), pyr_undef(&s.b, 1, 32))); },
      [](opt_shader &s) {
        pyr_def *x = s.in(0);
        s.out(0, pyr_iadd(&s.b, _pyr_build_exclusive_scan(&s.b, x, {.reduction_op = pyr_op_iadd}), x));
      },
      // Scalar arithmetic only: nothing for any of them.
      [](opt_shader &s) { s.out(0, pyr_imul(&s.b, pyr_iadd(&s.b, s.in(0), s.in(1)), s.imm(3))); },
  };
  unsigned acted = 0;
  for (unsigned k = 0; k < std::size(builds); k++) {
    opt_shader s;
    s.shader()->options = &options;
    builds[k](s);
    const unsigned a = check_gates(s.shader(), "shader " + std::to_string(k));
    if (k + 1 < std::size(builds))
      acted |= a;
    else
      EXPECT_EQ(a, 0u);
    const pyr_census c = pyr_take_census(s.shader());
    expect_same(c, reference_census(s.shader()), "shader " + std::to_string(k));
    if (k + 1 == std::size(builds)) {
      for (const gated_pass &g : gated)
        EXPECT_FALSE(g.may_act(c, s.shader())) << g.name;
    }
  }
  // Each pass had work somewhere, which its census let it do.
  EXPECT_EQ(acted, (1u << std::size(gated)) - 1);
}

// The deref optimization is asked for only where a chain holds more than
// array and struct steps from variables: each case says whether the census
// lets it run, and a run it is not let make finds nothing.
TEST(PyrCensus, DerefGateLooksAtTheChains)
{
  const struct {
    const char *name;
    bool may;
    std::function<void(opt_shader &, pyr_deref_instr *elem)> build;
  } cases[] = {
      {"plain chain", false, [](opt_shader &, pyr_deref_instr *) {}},
      // wider than its parent: the optimization narrows it
      {"modes past the parent's", true,
       [](opt_shader &, pyr_deref_instr *elem) { elem->modes |= pyr_var_shader_temp; }},
      {"mode test", true,
       [](opt_shader &s, pyr_deref_instr *elem) {
         s.out(1, pyr_b2i32(&s.b, _pyr_build_deref_mode_is(&s.b, &elem->def, {.memory_modes = pyr_var_function_temp})));
       }},
      {"cast of a deref", true,
       [](opt_shader &s, pyr_deref_instr *elem) {
         pyr_deref_instr *c = pyr_build_deref_cast(&s.b, &elem->def, pyr_var_function_temp, glsl_uvec_type(1), 0);
         s.out(2, _pyr_build_load_deref(&s.b, 1, 32, &c->def));
       }},
      // as a descriptor's or an address's cast: loads and stores keep it
      {"cast of a value, loaded through", false,
       [](opt_shader &s, pyr_deref_instr *) {
         pyr_deref_instr *c = pyr_build_deref_cast(&s.b, s.in(2), pyr_var_mem_ssbo, glsl_uvec_type(1), 0);
         s.out(2, _pyr_build_load_deref(&s.b, 1, 32, &c->def));
       }},
      {"cast of a value, read by an ALU", true,
       [](opt_shader &s, pyr_deref_instr *) {
         pyr_deref_instr *c = pyr_build_deref_cast(&s.b, s.in(2), pyr_var_mem_ssbo, glsl_uvec_type(1), 0);
         s.out(2, pyr_iadd(&s.b, &c->def, s.in(3)));
       }},
  };
  for (const auto &c : cases) {
    opt_shader s;
    pyr_variable *v = pyr_local_variable_create(s.impl(), glsl_array_type(glsl_uvec_type(1), 4, 0), "v");
    pyr_deref_instr *elem = pyr_build_deref_array(&s.b, pyr_build_deref_var(&s.b, v), s.in(1));
    _pyr_build_store_deref(&s.b, &elem->def, s.in(0), {.write_mask = 1});
    s.out(0, _pyr_build_load_deref(&s.b, 1, 32, &elem->def));
    c.build(s, elem);
    EXPECT_EQ(pyr_opt_deref_may_act(pyr_take_census(s.shader())), c.may) << c.name;
    EXPECT_TRUE(pyr_take_census(s.shader()).deref) << c.name;
    check_gates(s.shader(), c.name);
    if (c.may) {
      EXPECT_TRUE(pyr_opt_deref(s.shader())) << c.name;
    }
  }
}

TEST(PyrCensus, RandomShaders)
{
  for (unsigned seed = 0; seed < 40; seed++) {
    std::mt19937 rng(seed);
    pyr_random_shader rs = pyr_make_random_shader(rng, 3);
    const std::string what = "seed " + std::to_string(seed);
    check_gates(rs.shader, what);
    const pyr_census before = pyr_take_census(rs.shader);
    expect_same(before, reference_census(rs.shader), what);
    pyr_opt_cse(rs.shader);
    pyr_opt_dce(rs.shader);
    expect_within(pyr_take_census(rs.shader), before, what);
    ralloc_free(rs.shader);
  }
}

} // namespace pyr_census_test
