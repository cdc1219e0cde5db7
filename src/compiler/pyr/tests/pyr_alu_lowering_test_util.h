// Shared pieces of the ALU lowering tests: shaders with the back end's
// compiler options, evaluation of a value built from constants before and
// after a pass in the interpreter (the lowered sequences may open ifs, which
// constant folding alone does not see through), and structural counts.
#pragma once

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "compiler/pyr/pyr_alu_lowering.h"
#include "pyr_lowering_test.h"
#include "pyr_opt_test_util.h"

// An opt_shader whose compiler options are `options` (the back end's by
// default).
struct lower_shader : opt_shader {
  static constexpr unsigned wide_slots = 64;

  explicit lower_shader(const pyr_compiler_options *options = pyr_test_backend_options())
  {
    b.shader->options = options;
    check.buffers[1].size = wide_slots * invocations * 16;
  }
  // Stores to one of 64 output slots per invocation (a 1-bit value as 32
  // bits), for shaders with more results than opt_shader's eight.
  void out_wide(unsigned slot, pyr_def *v)
  {
    if (v->bit_size == 1)
      v = pyr_b2i32(&b, v);
    pyr_def *offset = pyr_imul_imm(&b, pyr_iadd_imm(&b, pyr_imul_imm(&b, lid(), wide_slots), slot), 16);
    _pyr_build_store_ssbo(&b, v, buffer(1), offset, {.write_mask = pyr_component_mask(v->num_components), .align_mul = 16});
  }
};

struct lowered_eval {
  std::vector<uint64_t> before, after; // per component, cut to the bit size
  std::string report;                  // why the run failed, or empty
  bool progress = false;
};

// Builds a one-invocation shader storing the value `build` makes (a 1-bit
// value as 32 bits), runs it in the interpreter, runs `pass` on a copy, checks
// that copy and runs it too. `setup` may adjust the shader first.
inline lowered_eval eval_lowered(const std::function<pyr_def *(pyr_builder *)> &build,
                                 const std::function<bool(pyr_shader *)> &pass,
                                 const pyr_compiler_options *options = pyr_test_backend_options(),
                                 const std::function<void(pyr_shader *)> &setup = {})
{
  lowered_eval r;
  lower_shader s(options);
  s.b.shader->info.workgroup_size[0] = 1;
  if (setup)
    setup(s.shader());
  pyr_def *v = build(&s.b);
  if (v->bit_size == 1)
    v = pyr_b2i32(&s.b, v);
  unsigned bits = v->bit_size, n = v->num_components;
  _pyr_build_store_ssbo(&s.b, v, s.buffer(1), s.imm(0),
                        {.write_mask = pyr_component_mask(n), .align_mul = bits / 8});

  auto run = [&](pyr_shader *shader, std::vector<uint64_t> *out) {
    pyr_interp_memory mem;
    mem.buffers.push_back({0, 1, 0, 0, std::vector<uint8_t>(16 * 8 * 8)});
    pyr_interp_config config;
    pyr_interp_result res = pyr_interp_run(shader, config, mem);
    if (!res.ok()) {
      r.report += "interpreter: " + res.message + "\n";
      return;
    }
    for (unsigned c = 0; c < n; c++) {
      uint64_t x = 0;
      memcpy(&x, mem.buffers[0].data.data() + c * bits / 8, bits / 8);
      out->push_back(x);
    }
  };
  run(s.shader(), &r.before);
  pyr_shader *lowered = pyr_shader_clone(nullptr, s.shader());
  r.progress = pass(lowered);
  std::string problems = pyr_validate_shader(lowered);
  if (!problems.empty())
    r.report += problems;
  else
    run(lowered, &r.after);
  ralloc_free(lowered);
  return r;
}

// Fills the input buffer with floats in [0, 1]: sums and products of them
// neither cancel nor overflow, so reordered float arithmetic stays within an
// ulp or two of the evaluator's.
inline void unit_float_inputs(std::mt19937_64 &rng, pyr_interp_memory &mem)
{
  std::vector<uint8_t> &d = mem.find(0, 0)->data;
  for (size_t i = 0; i + 4 <= d.size(); i += 4) {
    float f = std::uniform_real_distribution<float>(0.0f, 1.0f)(rng);
    memcpy(&d[i], &f, 4);
  }
}

// Integer ALU instructions left whose result or first source has `bits`
// bits, other than the opcodes in `allowed`.
inline unsigned count_alu_of_size(pyr_shader *shader, unsigned bits, std::initializer_list<pyr_op> allowed)
{
  unsigned n = 0;
  pyr_foreach_function_impl(impl, shader) {
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        if (instr->type != pyr_instr_type_alu)
          continue;
        pyr_alu_instr *alu = pyr_instr_as_alu(instr);
        if (std::find(allowed.begin(), allowed.end(), alu->op) != allowed.end())
          continue;
        const pyr_op_info &info = pyr_op_infos[alu->op];
        bool int_out = pyr_alu_type_get_base_type(info.output_type) != pyr_type_float;
        bool int_in = pyr_alu_type_get_base_type(info.input_types[0]) != pyr_type_float;
        if ((int_out && alu->def.bit_size == bits) || (int_in && alu->src[0].src.def->bit_size == bits))
          n++;
      }
    }
  }
  return n;
}
