// Shared pieces of the optimization-pass tests: a compute shader reading
// per-invocation words from one buffer and writing results to another, and
// the check every pass run gets.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <tuple>
#include <vector>

#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/pyr/pyr_print.h"
#include "pyr_interp.h"
#include "pyr_validate.h"

struct opt_shader {
  pyr_builder b;
  pyr_interp_check_options check;
  // Each invocation owns `slots` 16-byte slots of the input and output buffers.
  static constexpr unsigned slots = 8, invocations = 8;

  explicit opt_shader(zuna_shader_stage stage = ZUNA_SHADER_COMPUTE)
  {
    glsl_type_singleton_init_or_ref();
    b = pyr_builder_init_simple_shader(stage, nullptr, "opt");
    b.shader->info.workgroup_size[0] = invocations;
    check.config.subgroup_size = 4;
    check.buffers = {{0, 0, 0, slots * invocations * 16}, {0, 1, 0, slots * invocations * 16}};
  }
  ~opt_shader()
  {
    ralloc_free(b.shader);
    glsl_type_singleton_decref();
  }
  pyr_shader *shader() { return b.shader; }
  pyr_function_impl *impl() { return b.impl; }
  pyr_def *imm(uint32_t v) { return pyr_imm_int(&b, int32_t(v)); }
  pyr_def *lid() { return _pyr_build_load_local_invocation_index(&b); }
  pyr_def *buffer(uint32_t binding)
  {
    pyr_def *index = _pyr_build_vulkan_resource_index(&b, 3, 32, imm(0), {.desc_set = 0, .binding = binding});
    return _pyr_build_load_vulkan_descriptor(&b, 3, 32, index);
  }
  pyr_def *slot_offset(unsigned slot) { return pyr_imul_imm(&b, pyr_iadd_imm(&b, pyr_imul_imm(&b, lid(), slots), slot), 16); }
  // A per-invocation input the passes cannot know.
  pyr_def *in(unsigned slot, unsigned num_components = 1)
  {
    return _pyr_build_load_ssbo(&b, num_components, 32, buffer(0), slot_offset(slot), {.align_mul = 16});
  }
  pyr_intrinsic_instr *out(unsigned slot, pyr_def *value)
  {
    _pyr_build_store_ssbo(&b, value, buffer(1), slot_offset(slot),
                          {.write_mask = pyr_component_mask(value->num_components), .align_mul = 16});
    return pyr_instr_as_intrinsic(b.cursor.instr);
  }
  pyr_instr *last() { return b.cursor.instr; }
  // A header phi whose sources are added with add_src once the loop is built.
  pyr_phi_instr *header_phi(pyr_loop *loop, unsigned bits = 32)
  {
    pyr_phi_instr *phi = pyr_phi_instr_create(b.shader);
    pyr_def_init(&phi->instr, &phi->def, 1, bits);
    pyr_instr_insert(pyr_before_block(pyr_loop_first_block(loop)), &phi->instr);
    return phi;
  }
  static void add_src(pyr_phi_instr *phi, pyr_block *pred, pyr_def *def)
  {
    pyr_src_register(&pyr_phi_instr_add_src(phi, pred, def)->src);
  }
  pyr_block *block() { return pyr_cursor_current_block(b.cursor); }
  // Options with the back end's unroll limit, for the loop passes.
  pyr_compiler_options options = {};
  void use_unroll_limit(uint32_t limit = 32)
  {
    options.unroll_iteration_limit = limit;
    b.shader->options = &options;
  }
};

// An ALU instruction of `n` components with explicit swizzles.
inline pyr_def *alu2(opt_shader &s, pyr_op op, unsigned n, pyr_def *a, std::initializer_list<uint8_t> sa,
                     pyr_def *b, std::initializer_list<uint8_t> sb)
{
  pyr_alu_instr *alu = pyr_alu_instr_create(s.shader(), op);
  alu->src[0].src = pyr_src_for_ssa(a);
  alu->src[1].src = pyr_src_for_ssa(b);
  std::copy(sa.begin(), sa.end(), alu->src[0].swizzle);
  std::copy(sb.begin(), sb.end(), alu->src[1].swizzle);
  pyr_def_init(&alu->instr, &alu->def, n, a->bit_size);
  pyr_builder_instr_insert(&s.b, &alu->instr);
  return &alu->def;
}

// Runs `pass` on a copy through the interpreter harness (unless `check` is
// null), then on the shader itself, which must stay valid and whose text must
// change exactly when the pass reports progress.
inline bool run_pass(pyr_shader *shader, const std::function<bool(pyr_shader *)> &pass,
                     const pyr_interp_check_options *check)
{
  EXPECT_PYR_VALID(shader);
  if (check)
    EXPECT_PASS_PRESERVES(shader, pass, *check);
  char *before = pyr_shader_as_str(shader, nullptr);
  bool progress = pass(shader);
  EXPECT_PYR_VALID(shader);
  char *after = pyr_shader_as_str(shader, nullptr);
  EXPECT_EQ(progress, strcmp(before, after) != 0) << before << "\n----\n" << after;
  ralloc_free(before);
  ralloc_free(after);
  return progress;
}
inline bool run_pass(opt_shader &s, const std::function<bool(pyr_shader *)> &pass)
{
  return run_pass(s.shader(), pass, &s.check);
}

using named_pass = std::pair<const char *, std::function<bool(pyr_shader *)>>;

// Runs the passes in order through run_pass, counting their progress; false
// once a check failed.
template <size_t N> bool run_passes(opt_shader &s, const named_pass (&passes)[N], unsigned (&progress)[N])
{
  for (size_t p = 0; p < N; p++) {
    SCOPED_TRACE(passes[p].first);
    progress[p] += run_pass(s, passes[p].second);
    if (::testing::Test::HasFailure())
      return false;
  }
  return true;
}

// The ifs or loops of a control-flow list, nested ones included.
inline unsigned count_cf(pyr_list *list, pyr_cf_node_type type)
{
  unsigned n = 0;
  pyr_list_foreach(pyr_cf_node, node, list) {
    n += node->type == type;
    if (node->type == pyr_cf_node_if) {
      n += count_cf(&pyr_cf_node_as_if(node)->then_list, type);
      n += count_cf(&pyr_cf_node_as_if(node)->else_list, type);
    } else if (node->type == pyr_cf_node_loop) {
      n += count_cf(&pyr_cf_node_as_loop(node)->body, type);
    }
  }
  return n;
}

inline unsigned count_instrs(pyr_shader *shader, pyr_instr_type type, int op = -1)
{
  unsigned n = 0;
  pyr_foreach_function_impl(impl, shader) {
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        if (instr->type != type)
          continue;
        if (op < 0 || (type == pyr_instr_type_alu && int(pyr_instr_as_alu(instr)->op) == op) ||
            (type == pyr_instr_type_intrinsic && int(pyr_instr_as_intrinsic(instr)->intrinsic) == op))
          n++;
      }
    }
  }
  return n;
}

// Whether an instruction is still in the shader (passes may free the ones
// they remove, so the pointer is only compared).
inline bool contains(pyr_shader *shader, const void *instr_or_def)
{
  pyr_foreach_function_impl(impl, shader) {
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        if (instr == instr_or_def || pyr_instr_def(instr) == instr_or_def)
          return true;
      }
    }
  }
  return false;
}

// The intrinsics of one op in the shader, in block order.
inline std::vector<pyr_intrinsic_instr *> shader_intrinsics(pyr_shader *s, pyr_intrinsic_op op)
{
  std::vector<pyr_intrinsic_instr *> r;
  pyr_foreach_function_impl(impl, s) {
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        if (instr->type == pyr_instr_type_intrinsic && pyr_instr_as_intrinsic(instr)->intrinsic == op)
          r.push_back(pyr_instr_as_intrinsic(instr));
      }
    }
  }
  return r;
}
