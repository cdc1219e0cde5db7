// A small builder fixture for the SSA-construction tests.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_ssa_lowering.h"
#include "pyr_lowering_test.h"
#include "pyr_validate.h"

struct SsaShader {
  pyr_builder b;
  explicit SsaShader(unsigned wg = 1)
  {
    glsl_type_singleton_init_or_ref();
    b = pyr_builder_init_simple_shader(ZUNA_SHADER_COMPUTE, pyr_test_backend_options(), "ssa");
    b.shader->info.workgroup_size[0] = uint16_t(wg);
  }
  ~SsaShader()
  {
    ralloc_free(b.shader);
    glsl_type_singleton_decref();
  }
  pyr_function_impl *impl() { return b.impl; }
  pyr_block *cur() { return pyr_cursor_current_block(b.cursor); }
  pyr_def *imm(uint32_t v) { return pyr_imm_int(&b, int32_t(v)); }
  pyr_def *lid() { return _pyr_build_load_local_invocation_index(&b); }
  pyr_def *cond() { return pyr_ine(&b, lid(), imm(0)); }
  pyr_instr *use(pyr_def *d)
  {
    _pyr_build_use(&b, d);
    return pyr_block_last_instr(cur());
  }
  pyr_variable *local(const glsl_type *t, const char *name = "v")
  {
    return pyr_local_variable_create(b.impl, t, name);
  }
  pyr_deref_instr *var(pyr_variable *v) { return pyr_build_deref_var(&b, v); }
  pyr_deref_instr *elem(pyr_deref_instr *p, unsigned i) { return pyr_build_deref_array_imm(&b, p, i); }
  pyr_deref_instr *elem(pyr_deref_instr *p, pyr_def *i) { return pyr_build_deref_array(&b, p, i); }
  void store(pyr_deref_instr *d, pyr_def *v, unsigned mask = 0)
  {
    _pyr_build_store_deref(&b, &d->def, v, {.write_mask = mask ? mask : pyr_component_mask(v->num_components)});
  }
  pyr_def *load(pyr_deref_instr *d, unsigned n, unsigned bits = 32)
  {
    return _pyr_build_load_deref(&b, n, bits, &d->def);
  }
  // Instructions of a kind (and intrinsic op) anywhere in the body.
  std::vector<pyr_instr *> find(pyr_instr_type type, int op = -1)
  {
    std::vector<pyr_instr *> out;
    pyr_foreach_block(block, b.impl) {
      pyr_foreach_instr(instr, block) {
        if (instr->type != type)
          continue;
        if (op >= 0 && type == pyr_instr_type_intrinsic && pyr_instr_as_intrinsic(instr)->intrinsic != op)
          continue;
        if (op >= 0 && type == pyr_instr_type_alu && pyr_instr_as_alu(instr)->op != op)
          continue;
        out.push_back(instr);
      }
    }
    return out;
  }
};

// The source of a use instruction.
static inline pyr_def *used(pyr_instr *use) { return pyr_instr_as_intrinsic(use)->src[0].def; }
static inline pyr_instr_type def_type(pyr_def *d) { return pyr_def_instr(d)->type; }
static inline pyr_def *phi_src(pyr_def *phi, pyr_block *pred)
{
  pyr_phi_src *s = pyr_phi_get_src_from_block(pyr_instr_as_phi(pyr_def_instr(phi)), pred);
  return s ? s->src.def : nullptr;
}
