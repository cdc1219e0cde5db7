// Preamble extraction with a small cost model: descriptors are free, every
// other instruction costs 1 unless the test names its cost, reading a value
// back costs 1.5, a value takes one unit per 32-bit component in class 0.
#include <map>
#include <set>
#include <string>

#include "pyr_opt_test_util.h"
#include "pyr_shape_test_util.h"

namespace pyr_opt_preamble_test {

namespace {

struct cost_model {
  std::map<const pyr_instr *, float> cost;
  std::set<const pyr_instr *> avoid;
  std::map<const pyr_instr *, uint32_t> cls;
  pyr_opt_preamble_options options = {};
  uint32_t used[3] = {};

  explicit cost_model(uint32_t budget0 = 64, uint32_t budget1 = 0)
  {
    options.draw_params_uniform = options.subgroup_params_uniform = options.workgroup_size_uniform = true;
    options.storage_budget[0] = budget0;
    options.storage_budget[1] = budget1;
    options.callback_data = this;
    options.cost_of_instr = [](pyr_instr *instr, void *data) {
      auto *m = static_cast<cost_model *>(data);
      auto it = m->cost.find(instr);
      if (it != m->cost.end())
        return it->second;
      if (instr->type == pyr_instr_type_intrinsic) {
        const pyr_intrinsic_op op = pyr_instr_as_intrinsic(instr)->intrinsic;
        if (op == pyr_intrinsic_vulkan_resource_index || op == pyr_intrinsic_load_vulkan_descriptor)
          return 0.0f;
      }
      return 1.0f;
    };
    options.cost_of_rewrite = [](pyr_def *, void *) { return 1.5f; };
    options.must_avoid_instr = [](pyr_instr *instr, void *data) {
      return static_cast<cost_model *>(data)->avoid.count(instr) != 0;
    };
    // Classes are looked up through a global: size_of_value has no data.
    options.size_of_value = [](pyr_def *def, uint32_t *size, uint32_t *align, uint32_t *c) {
      *size = def->num_components * std::max(1u, unsigned(def->bit_size) / 32);
      *align = 1;
      auto it = current->cls.find(pyr_def_instr(def));
      *c = it == current->cls.end() ? 0 : it->second;
    };
    current = this;
  }
  static inline cost_model *current = nullptr;
};

struct preamble_shader : opt_shader {
  preamble_shader()
  {
    // Binding 2: a uniform buffer, binding 3: a read-only storage buffer.
    check.buffers.push_back({0, 2, 0, 256});
    check.buffers.push_back({0, 3, 0, 256});
  }
  pyr_def *ubo(unsigned offset, unsigned n = 1)
  {
    return _pyr_build_load_ubo(&b, n, 32, buffer(2), imm(offset), {.align_mul = 4, .range = ~0u});
  }
  bool run(cost_model &m)
  {
    // The pass runs on a copy first, then on the shader, which sets m.used.
    const uint32_t start[3] = {m.used[0], m.used[1], m.used[2]};
    return run_pass(*this, [&](pyr_shader *shader) {
      std::copy(start, start + 3, m.used);
      return pyr_opt_preamble(shader, &m.options, m.used);
    });
  }
  pyr_function_impl *preamble() { return impl()->preamble ? impl()->preamble->impl : nullptr; }
};

unsigned count_in(pyr_function_impl *impl, pyr_instr_type type, int op = -1)
{
  unsigned n = 0;
  pyr_foreach_block(block, impl) {
    pyr_foreach_instr(instr, block) {
      if (instr->type != type)
        continue;
      n += op < 0 || (type == pyr_instr_type_alu && int(pyr_instr_as_alu(instr)->op) == op) ||
           (type == pyr_instr_type_intrinsic && int(pyr_instr_as_intrinsic(instr)->intrinsic) == op);
    }
  }
  return n;
}

// Compares pointers only: a value that left the entry point may have been
// freed, or moved into the preamble.
bool in_entry_point(preamble_shader &s, const pyr_def *def)
{
  pyr_foreach_block(block, s.impl()) {
    pyr_foreach_instr(instr, block) {
      if (pyr_instr_def(instr) == def)
        return true;
    }
  }
  return false;
}

std::vector<pyr_intrinsic_instr *> intrinsics_in(pyr_function_impl *impl, pyr_intrinsic_op op)
{
  std::vector<pyr_intrinsic_instr *> r;
  pyr_foreach_block(block, impl) {
    pyr_foreach_instr(instr, block) {
      if (instr->type == pyr_instr_type_intrinsic && pyr_instr_as_intrinsic(instr)->intrinsic == op)
        r.push_back(pyr_instr_as_intrinsic(instr));
    }
  }
  return r;
}

// out = ubo[0] * 2.0 + ubo[4]: only the fadd is stored; the load and the
// fmul add to its value.
TEST(PyrOptPreamble, ChainStoresOnlyItsLastValue)
{
  preamble_shader s;
  pyr_def *v = pyr_fadd(&s.b, pyr_fmul(&s.b, s.ubo(0), pyr_imm_float(&s.b, 2.0f)), s.ubo(4));
  s.out(0, pyr_fadd(&s.b, v, s.in(1)));
  cost_model m;
  m.used[0] = 3;
  ASSERT_TRUE(s.run(m));
  EXPECT_EQ(m.used[0], 4u);

  pyr_function_impl *pre = s.preamble();
  ASSERT_TRUE(pre);
  EXPECT_TRUE(pre->function->is_preamble);
  EXPECT_STREQ(pre->function->name, "@preamble");
  auto stores = intrinsics_in(pre, pyr_intrinsic_store_preamble);
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(pyr_intrinsic_get(stores[0], PYR_INTRINSIC_BASE), 3u);
  pyr_instr *stored = pyr_def_instr(stores[0]->src[0].def);
  ASSERT_EQ(stored->type, pyr_instr_type_alu);
  EXPECT_EQ(pyr_instr_as_alu(stored)->op, pyr_op_fadd);
  EXPECT_EQ(count_in(pre, pyr_instr_type_intrinsic, pyr_intrinsic_load_ubo), 2u);
  EXPECT_EQ(count_in(pre, pyr_instr_type_alu, pyr_op_fmul), 1u);

  EXPECT_EQ(count_in(s.impl(), pyr_instr_type_intrinsic, pyr_intrinsic_load_ubo), 0u);
  EXPECT_EQ(count_in(s.impl(), pyr_instr_type_alu, pyr_op_fmul), 0u);
  auto loads = intrinsics_in(s.impl(), pyr_intrinsic_load_preamble);
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(pyr_intrinsic_get(loads[0], PYR_INTRINSIC_BASE), 3u);

  // A second shader-level call reuses the preamble function.
  EXPECT_EQ(pyr_shader_get_preamble(s.shader()), pre);
}

// What the entry point still uses after the read-back is copied into the
// preamble; what only the stored value used leaves the entry point.
TEST(PyrOptPreamble, SharedSourceStaysInTheEntryPoint)
{
  preamble_shader s;
  pyr_def *x = s.ubo(0);
  pyr_def *y = s.ubo(4);
  pyr_def *v = pyr_fadd(&s.b, pyr_fmul(&s.b, x, y), s.ubo(8));
  s.out(0, pyr_fadd(&s.b, v, s.in(1)));
  pyr_def *kept = pyr_fadd(&s.b, x, s.in(2));
  s.out(1, kept);
  cost_model m;
  ASSERT_TRUE(s.run(m));
  EXPECT_FALSE(in_entry_point(s, v));
  EXPECT_FALSE(in_entry_point(s, y));
  ASSERT_TRUE(in_entry_point(s, x));
  EXPECT_EQ(pyr_instr_as_alu(pyr_def_instr(kept))->src[0].src.def, x);
  EXPECT_EQ(count_in(s.impl(), pyr_instr_type_intrinsic, pyr_intrinsic_load_ubo), 1u);

  pyr_function_impl *pre = s.preamble();
  auto ubos = intrinsics_in(pre, pyr_intrinsic_load_ubo);
  ASSERT_EQ(ubos.size(), 3u);
  EXPECT_NE(&ubos[0]->def, x);
  auto stores = intrinsics_in(pre, pyr_intrinsic_store_preamble);
  ASSERT_EQ(stores.size(), 1u);
  pyr_alu_instr *stored = pyr_instr_as_alu(pyr_def_instr(stores[0]->src[0].def));
  pyr_alu_instr *product = pyr_instr_as_alu(pyr_def_instr(stored->src[0].src.def));
  EXPECT_EQ(product->src[0].src.def, &ubos[0]->def);
  EXPECT_EQ(product->src[1].src.def, &ubos[1]->def);
}

// A cheap value alone is not worth a rewrite; nothing uniform, nothing to do.
TEST(PyrOptPreamble, NoProgressWithoutBenefit)
{
  preamble_shader s;
  s.out(0, pyr_fadd(&s.b, s.ubo(0), s.in(1)));
  s.out(1, s.in(2));
  cost_model m;
  EXPECT_FALSE(s.run(m));
  EXPECT_FALSE(s.preamble());
}

// With the fadd avoided it stays in the entry point, recomputed from its
// sources, which become the stored values.
TEST(PyrOptPreamble, AvoidedValueMovesTheCandidatesToItsSources)
{
  preamble_shader s;
  pyr_def *a = pyr_fmul(&s.b, s.ubo(0), s.ubo(4));
  pyr_def *c = pyr_fmul(&s.b, s.ubo(8), s.ubo(12));
  pyr_def *v = pyr_fadd(&s.b, a, c);
  s.out(0, v);
  cost_model m;
  m.avoid.insert(pyr_def_instr(v));
  ASSERT_TRUE(s.run(m));
  EXPECT_TRUE(in_entry_point(s, v));
  auto stores = intrinsics_in(s.preamble(), pyr_intrinsic_store_preamble);
  ASSERT_EQ(stores.size(), 2u);
  for (pyr_intrinsic_instr *st : stores)
    EXPECT_EQ(pyr_instr_as_alu(pyr_def_instr(st->src[0].def))->op, pyr_op_fmul);
  pyr_alu_instr *fadd = pyr_instr_as_alu(pyr_def_instr(v));
  for (unsigned i = 0; i < 2; i++) {
    pyr_instr *src = pyr_def_instr(fadd->src[i].src.def);
    ASSERT_EQ(src->type, pyr_instr_type_intrinsic);
    EXPECT_EQ(pyr_instr_as_intrinsic(src)->intrinsic, pyr_intrinsic_load_preamble);
  }
}

// Three stored values (each load is worth 1): a scalar worth 12, a vec4 worth
// 32 and a scalar worth 3, by value per unit 12, 8, 3. In program order when all fit; otherwise by
// value per unit, stopping at the first that does not fit.
TEST(PyrOptPreamble, AllocationOrder)
{
  struct row {
    uint32_t budget;
    int expected_base[3]; // -1: not stored
  } rows[] = {
      {64, {0, 1, 5}},
      {3, {0, -1, -1}}, // the vec4 does not fit: allocation stops before the last
      {5, {0, 1, -1}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.budget);
    preamble_shader s;
    cost_model m(r.budget);
    pyr_def *vals[3];
    const float costs[3] = {10.0f, 30.0f, 1.0f};
    const unsigned comps[3] = {1, 4, 1};
    for (unsigned k = 0; k < 3; k++) {
      // fmul(load, load) of cost c: value c + 2.
      vals[k] = pyr_fmul(&s.b, s.ubo(16 * k, comps[k]), s.ubo(16 * k + 64, comps[k]));
      m.cost[pyr_def_instr(vals[k])] = costs[k];
      s.out(k, vals[k]);
    }
    ASSERT_TRUE(s.run(m));
    for (unsigned k = 0; k < 3; k++)
      EXPECT_EQ(in_entry_point(s, vals[k]), r.expected_base[k] < 0) << k;
    auto stores = intrinsics_in(s.preamble(), pyr_intrinsic_store_preamble);
    std::vector<std::pair<unsigned, unsigned>> got; // (components, base)
    for (pyr_intrinsic_instr *st : stores)
      got.push_back({st->src[0].def->num_components, unsigned(pyr_intrinsic_get(st, PYR_INTRINSIC_BASE))});
    std::vector<std::pair<unsigned, unsigned>> want;
    for (unsigned k = 0; k < 3; k++)
      if (r.expected_base[k] >= 0)
        want.push_back({comps[k], unsigned(r.expected_base[k])});
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

// A value of class 1 that does not fit its class falls back to class 0.
TEST(PyrOptPreamble, OtherClassFallsBackToClassZero)
{
  preamble_shader s;
  cost_model m(8, 0);
  pyr_def *v = pyr_fmul(&s.b, s.ubo(0), s.ubo(4));
  m.cls[pyr_def_instr(v)] = 1;
  s.out(0, v);
  ASSERT_TRUE(s.run(m));
  auto loads = intrinsics_in(s.impl(), pyr_intrinsic_load_preamble);
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(pyr_intrinsic_get(loads[0], PYR_INTRINSIC_PREAMBLE_CLASS), 0u);
  EXPECT_EQ(m.used[0], 1u);
  EXPECT_EQ(m.used[1], 0u);
}

// if (ubo[0] > 0.5) out = ssbo[ubo[4]] * ubo[8]: the load cannot run
// unconditionally, so the preamble rebuilds the if around it.
TEST(PyrOptPreamble, LoadUnderAUniformIfLandsInARebuiltIf)
{
  preamble_shader s;
  pyr_def *cond = pyr_flt(&s.b, pyr_imm_float(&s.b, 0.5f), s.ubo(0));
  pyr_def *offset = pyr_iand_imm(&s.b, s.ubo(4), 0xfc);
  pyr_def *scale = s.ubo(8);
  struct pyr_if *nif = pyr_push_if(&s.b, cond);
  pyr_def *load = _pyr_build_load_ssbo(&s.b, 1, 32, s.buffer(3), offset,
                                       {.access = ACCESS_CAN_REORDER | ACCESS_NON_WRITEABLE, .align_mul = 4});
  pyr_def *v = pyr_fmul(&s.b, load, scale);
  s.out(0, v);
  pyr_push_else(&s.b, nif);
  s.out(0, s.in(1));
  pyr_pop_if(&s.b, nif);
  cost_model m;
  ASSERT_TRUE(s.run(m));
  pyr_function_impl *pre = s.preamble();
  ASSERT_EQ(count_cf(&pre->body, pyr_cf_node_if), 1u);
  auto loads = intrinsics_in(pre, pyr_intrinsic_load_ssbo);
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0]->instr.block->cf_node.parent->type, pyr_cf_node_if);
  // The condition and the product are stored, the product inside the if.
  auto stores = intrinsics_in(pre, pyr_intrinsic_store_preamble);
  ASSERT_EQ(stores.size(), 2u);
  EXPECT_EQ(stores[0]->src[0].def->bit_size, 1u);
  EXPECT_EQ(stores[1]->instr.block, loads[0]->instr.block);
  EXPECT_EQ(count_cf(&s.impl()->body, pyr_cf_node_if), 1u);
  EXPECT_EQ(count_in(s.impl(), pyr_instr_type_intrinsic, pyr_intrinsic_load_preamble), 2u);
  EXPECT_FALSE(in_entry_point(s, load));
}

// A phi of values from a uniform if is rebuilt as an if with a phi.
TEST(PyrOptPreamble, PhiOfAUniformIf)
{
  preamble_shader s;
  pyr_def *x = s.ubo(0), *y = s.ubo(4);
  struct pyr_if *nif = pyr_push_if(&s.b, pyr_flt(&s.b, x, y));
  pyr_def *t = pyr_fmul(&s.b, x, y);
  pyr_push_else(&s.b, nif);
  pyr_def *e = pyr_fadd(&s.b, x, y);
  pyr_pop_if(&s.b, nif);
  pyr_def *phi = pyr_if_phi(&s.b, t, e);
  s.out(0, pyr_fadd(&s.b, phi, s.in(1)));
  cost_model m;
  ASSERT_TRUE(s.run(m));
  pyr_function_impl *pre = s.preamble();
  EXPECT_EQ(count_cf(&pre->body, pyr_cf_node_if), 1u);
  EXPECT_EQ(count_in(pre, pyr_instr_type_phi), 1u);
  EXPECT_EQ(count_cf(&s.impl()->body, pyr_cf_node_if), 1u) << "the entry point's if is left for dead code";
  EXPECT_EQ(count_in(s.impl(), pyr_instr_type_phi), 0u);
}

// Under an if on a per-invocation condition only work that can be
// speculated moves.
TEST(PyrOptPreamble, DivergentIfMovesOnlySpeculatableWork)
{
  preamble_shader s;
  pyr_def *x = s.ubo(0), *y = s.ubo(4);
  struct pyr_if *nif = pyr_push_if(&s.b, pyr_flt(&s.b, s.in(0), x));
  pyr_def *inside = pyr_fmul(&s.b, pyr_fadd(&s.b, x, y), y);
  s.out(1, inside);
  pyr_def *guarded = _pyr_build_load_ssbo(&s.b, 1, 32, s.buffer(3), s.imm(0),
                                          {.access = ACCESS_CAN_REORDER, .align_mul = 4});
  s.out(2, pyr_fmul(&s.b, pyr_fadd(&s.b, guarded, y), y));
  pyr_pop_if(&s.b, nif);
  cost_model m;
  ASSERT_TRUE(s.run(m));
  EXPECT_FALSE(in_entry_point(s, inside));
  EXPECT_TRUE(in_entry_point(s, guarded));
  EXPECT_EQ(count_cf(&s.preamble()->body, pyr_cf_node_if), 0u);
}

// A uniform implicit-derivative sample in a fragment shader is sampled in the
// preamble with zero derivatives.
TEST(PyrOptPreamble, ImplicitDerivativeSampleBecomesTxd)
{
  opt_shader s(ZUNA_SHADER_FRAGMENT);
  pyr_variable *tex_var = pyr_variable_create(s.shader(), pyr_var_uniform,
                                              glsl_sampler_type(GLSL_SAMPLER_DIM_2D, false, false, GLSL_TYPE_FLOAT),
                                              "t");
  pyr_def *coord = _pyr_build_load_push_constant(&s.b, 2, 32, s.imm(0), {.range = 16});
  pyr_tex_builder tb = {};
  tb.coord = coord;
  tb.texture_deref = tb.sampler_deref = pyr_build_deref_var(&s.b, tex_var);
  tb.dim = GLSL_SAMPLER_DIM_2D;
  tb.dest_type = pyr_type_float32;
  pyr_def *texel = pyr_build_tex_struct(&s.b, pyr_texop_tex, tb);
  pyr_variable *out = pyr_create_variable_with_location(s.shader(), pyr_var_shader_out, 4, glsl_vec_type(4));
  pyr_store_var(&s.b, out, pyr_fmul(&s.b, texel, texel), 0xf);
  cost_model m;
  ASSERT_TRUE(pyr_opt_preamble(s.shader(), &m.options, m.used));
  EXPECT_PYR_VALID(s.shader());
  pyr_function_impl *pre = s.impl()->preamble->impl;
  unsigned txd = 0;
  pyr_foreach_block(block, pre) {
    pyr_foreach_instr(instr, block) {
      if (instr->type != pyr_instr_type_tex)
        continue;
      pyr_tex_instr *tex = pyr_instr_as_tex(instr);
      EXPECT_EQ(tex->op, pyr_texop_txd);
      for (pyr_tex_src_type t : {pyr_tex_src_ddx, pyr_tex_src_ddy}) {
        int i = pyr_tex_instr_src_index(tex, t);
        ASSERT_GE(i, 0);
        EXPECT_EQ(tex->src[i].src.def->num_components, 2u);
        EXPECT_EQ(pyr_src_as_const_value(tex->src[i].src)[0].u32, 0u);
        // The zero is read by the two derivatives and nothing else, through
        // a list whose links agree both ways: a source registered twice
        // leaves a stale back link that its removal follows.
        pyr_use_link *head = &tex->src[i].src.def->uses;
        unsigned uses = 0;
        for (pyr_use_link *l = head->next; l != head && uses < 8; l = l->next, uses++) {
          EXPECT_EQ(l->next->prev, l);
          EXPECT_EQ(pyr_src_parent_instr(pyr_src_from_use_link(l)), &tex->instr);
        }
        EXPECT_EQ(head->next->prev, head);
        EXPECT_EQ(uses, 2u);
      }
      txd++;
    }
  }
  EXPECT_EQ(txd, 1u);
  EXPECT_EQ(count_in(s.impl(), pyr_instr_type_tex), 0u);
}

// Without debug information the dying instructions move by the pass's own
// steps; with it by the builder's, the reference: sources shared among moved
// users (one value's uses out of program order), a stored value that a moved
// user reads through its read-back, and the entry point's remaining uses
// come out the same.
TEST(PyrOptPreamble, MovedInstructionsMatchTheBuilderMove)
{
  auto run = [](bool debug_info) {
    preamble_shader s;
    s.shader()->has_debug_info = debug_info;
    pyr_def *x = s.ubo(0);
    pyr_def *y = s.ubo(4);
    pyr_def *d = pyr_fmul(&s.b, s.ubo(12), s.ubo(16));
    pyr_def *p = pyr_fmul(&s.b, x, y);
    pyr_alu_instr *early = pyr_instr_as_alu(pyr_def_instr(pyr_fadd(&s.b, p, y)));
    pyr_def *late = pyr_fsub(&s.b, d, y);
    pyr_src_rewrite(&early->src[1].src, d);
    pyr_def *q = pyr_ffma(&s.b, p, x, s.ubo(8));
    s.out(0, pyr_fadd(&s.b, p, s.in(1)));
    s.out(1, pyr_fadd(&s.b, pyr_fmul(&s.b, q, x), s.in(2)));
    s.out(2, pyr_fadd(&s.b, x, s.in(3)));
    s.out(3, pyr_fadd(&s.b, pyr_fmul(&s.b, &early->def, late), s.in(4)));
    cost_model m;
    EXPECT_TRUE(pyr_opt_preamble(s.shader(), &m.options, m.used));
    EXPECT_PYR_VALID(s.shader());
    return pyr_test_shape(s.preamble(), true) + "entry\n" + pyr_test_shape(s.impl(), true);
  };
  const std::string general = run(true);
  EXPECT_NE(general.find(" op" + std::to_string(pyr_op_ffma)), std::string::npos);
  EXPECT_EQ(run(false), general);
}

} // namespace

} // namespace pyr_opt_preamble_test
