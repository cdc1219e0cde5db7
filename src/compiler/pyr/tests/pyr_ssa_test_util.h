// A small builder fixture for the SSA-construction tests.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_ssa_lowering.h"
#include "pyr_lowering_test.h"
#include "pyr_validate.h"

// Owns a compute shader and the builder that fills it. The short helpers emit code at the
// builder's cursor, so the order of calls is the order of instructions, while find() searches what
// has been built so far. Since the destructor frees the shader, values and instructions obtained
// from it must not outlive the object.
struct SsaShader {
  pyr_builder b;
  explicit SsaShader(unsigned wg = 1)
  {
    // The type cache is referenced before the shader exists and released after it is freed,
    // because the shader's variables point to cached types.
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
  // False for local invocation 0 and true for the others, so with a workgroup larger than one the
  // invocations can disagree on a branch.
  pyr_def *cond() { return pyr_ine(&b, lid(), imm(0)); }
  // Gives tests a handle on a value that survives rewriting: they keep the instruction and read
  // its source afterwards with used(). It is fetched as the last one of the block, so the cursor
  // must stand at the block's end.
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
  // A mask of 0 stands for the full vector, such as 0xf for four components, so an empty write
  // mask cannot be requested.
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
        // The opcode filter applies to intrinsics and ALU instructions; for other kinds op has no
        // effect.
        if (op >= 0 && type == pyr_instr_type_intrinsic && int(pyr_instr_as_intrinsic(instr)->intrinsic) != op)
          continue;
        if (op >= 0 && type == pyr_instr_type_alu && int(pyr_instr_as_alu(instr)->op) != op)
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
  // Returns null when the phi has no source for that predecessor. The value itself must come from
  // a phi.
  pyr_phi_src *s = pyr_phi_get_src_from_block(pyr_instr_as_phi(pyr_def_instr(phi)), pred);
  return s ? s->src.def : nullptr;
}

// A random compute shader over local variables: a uint[8] array, a uvec4
// and a loop counter per loop, stored and loaded with constant and (when
// `dynamic`) data-dependent in-range indices inside nested ifs and loops.
// Reads binding 0 (16 words per invocation), writes binding 1 (8 words).
struct RandomLocals {
  SsaShader &s;
  std::mt19937 &rng;
  bool dynamic;
  pyr_variable *a, *v;
  // Values that may be used as operands at the current point. Nested blocks cut it back on exit,
  // since what they define does not dominate the code after them.
  std::vector<pyr_def *> pool;
  unsigned loops = 0;

  RandomLocals(SsaShader &sh, std::mt19937 &r, bool dyn) : s(sh), rng(r), dynamic(dyn)
  {
    a = s.local(glsl_array_type(glsl_uvec_type(1), 8, 0), "a");
    v = s.local(glsl_uvec_type(4), "v");
  }
  // Yields 0 to n - 1, so n must be at least 1.
  unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng); }
  pyr_def *any() { return pool[pick(unsigned(pool.size()))]; }
  pyr_def *buffer(uint32_t binding)
  {
    pyr_def *index = _pyr_build_vulkan_resource_index(&s.b, 3, 32, s.imm(0), {.desc_set = 0, .binding = binding});
    return _pyr_build_load_vulkan_descriptor(&s.b, 3, 32, index);
  }
  // When dynamic, about one index in three is a pool value masked with n - 1. This stays in range
  // just for powers of two; the callers pass 8 and 4, giving masks 7 and 3.
  pyr_def *index(unsigned n)
  {
    if (dynamic && pick(3) == 0)
      return pyr_iand_imm(&s.b, any(), n - 1);
    return s.imm(pick(n));
  }
  void statement(unsigned depth)
  {
    // Ifs and loops are cases 7 and 8 and can be drawn only below depth 3, which bounds the
    // recursion.
    switch (pick(depth < 3 ? 9 : 7)) {
    case 0: s.store(s.elem(s.var(a), index(8)), any()); break;
    case 1: pool.push_back(s.load(s.elem(s.var(a), index(8)), 1)); break;
    case 2: {
      pyr_def *c[4] = {any(), any(), any(), any()};
      // The partial mask runs from 1 to 15. It must not be 0, which store() would take as a full
      // write.
      s.store(s.var(v), pyr_vec(&s.b, c, 4), pick(2) ? 0xf : 1 + pick(15));
      break;
    }
    case 3: s.store(s.elem(s.var(v), index(4)), any()); break;
    case 4: pool.push_back(s.load(s.elem(s.var(v), index(4)), 1)); break;
    case 5: pool.push_back(pyr_channel(&s.b, s.load(s.var(v), 4), pick(4))); break;
    case 6: pool.push_back(pick(2) ? pyr_iadd(&s.b, any(), any()) : pyr_ixor(&s.b, any(), any())); break;
    case 7: {
      size_t keep = pool.size();
      struct pyr_if *nif = pyr_push_if(&s.b, pyr_ine(&s.b, pyr_iand_imm(&s.b, any(), 1), s.imm(0)));
      block(depth + 1);
      // The else branch must not see values from the then branch; results pass between them
      // through the variables alone.
      pool.resize(keep);
      pyr_push_else(&s.b, nif);
      block(depth + 1);
      pool.resize(keep);
      pyr_pop_if(&s.b, nif);
      break;
    }
    case 8: {
      size_t keep = pool.size();
      pyr_variable *i = s.local(glsl_uvec_type(1), "i");
      pyr_store_var(&s.b, i, s.imm(0), 1);
      // Fixed before the loop and at most 3, so the loop ends after 0 to 3 rounds. The counter has
      // its own variable, which the random statements cannot store to.
      pyr_def *bound = pyr_iand_imm(&s.b, any(), 3);
      pyr_loop *loop = pyr_push_loop(&s.b);
      pyr_def *iv = pyr_load_var(&s.b, i);
      struct pyr_if *done = pyr_push_if(&s.b, pyr_uge(&s.b, iv, bound));
      pyr_jump(&s.b, pyr_jump_break);
      pyr_pop_if(&s.b, done);
      pool.push_back(iv);
      block(depth + 1);
      pool.resize(keep);
      pyr_store_var(&s.b, i, pyr_iadd_imm(&s.b, pyr_load_var(&s.b, i), 1), 1);
      pyr_pop_loop(&s.b, loop);
      break;
    }
    }
  }
  void block(unsigned depth)
  {
    for (unsigned n = 1 + pick(4); n--;)
      statement(depth);
  }
  void build()
  {
    pyr_def *in = buffer(0), *base = pyr_imul_imm(&s.b, s.lid(), 64);
    for (unsigned k = 0; k < 4; k++)
      pool.push_back(_pyr_build_load_ssbo(&s.b, 1, 32, in, pyr_iadd_imm(&s.b, base, 4 * k), {.align_mul = 4}));
    pool.push_back(s.lid());
    // Fills the whole array, and the next store the vector, so later loads do not depend on
    // undefined contents.
    for (unsigned k = 0; k < 8; k++)
      s.store(s.elem(s.var(a), k), any());
    s.store(s.var(v), pyr_vec(&s.b, pool.data(), 4));
    block(0);
    pyr_def *out = buffer(1), *obase = pyr_imul_imm(&s.b, s.lid(), 32);
    for (unsigned k = 0; k < 8; k++) {
      // Output word k is a[k] + v[k % 4], so the final state of each array element and vector
      // component reaches the buffer and a wrong value can be noticed.
      pyr_def *x = pyr_iadd(&s.b, s.load(s.elem(s.var(a), k), 1), pyr_channel(&s.b, s.load(s.var(v), 4), k % 4));
      _pyr_build_store_ssbo(&s.b, x, out, pyr_iadd_imm(&s.b, obase, 4 * k), {.write_mask = 1, .align_mul = 4});
    }
  }
};

#include "pyr_interp.h"

static inline pyr_interp_check_options random_locals_check()
{
  pyr_interp_check_options o;
  o.num_sets = 4;
  // The sizes 256 and 128 are four times the 64 and 32 bytes by which build() spaces the
  // invocations in bindings 0 and 1.
  o.buffers = {{0, 0, 0, 256}, {0, 1, 0, 128}};
  return o;
}
