// Stand-in soft-float libraries for the soft-float lowering tests: shaders
// whose functions carry the real routines' names and parameter shapes (a
// pointer to the result first, then one pointer per operand) and whose
// bodies are the plain ALU operation they emulate. A library built without
// one routine, or with one routine lacking its body, checks the failure path.
#pragma once

#include <string>

#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_tables.h"

struct softfloat_routine {
  const char *name;
  pyr_op op;
  unsigned src_bits; // bit size of every operand
  const glsl_type *return_type;
};

// Adds `r` to `library`: result = op(*param1, ...), stored through param 0.
inline void add_softfloat_routine(pyr_shader *library, const softfloat_routine &r, bool with_body = true)
{
  const pyr_op_info &info = pyr_op_infos[r.op];
  pyr_function *f = pyr_function_create(library, r.name);
  f->num_params = 1 + info.num_inputs;
  f->params = rzalloc_array(library, pyr_parameter, f->num_params);
  for (unsigned i = 0; i < f->num_params; i++)
    f->params[i] = {1, 32, 0, false, 0, nullptr, nullptr};
  if (!with_body)
    return;
  pyr_builder b = pyr_builder_create(pyr_function_impl_create(f));
  b.cursor = pyr_after_cf_list(&b.impl->body);
  pyr_def *srcs[4] = {};
  for (unsigned i = 0; i < info.num_inputs; i++) {
    glsl_base_type base = pyr_get_glsl_base_type_for_pyr_type(
        pyr_alu_type(pyr_alu_type_get_base_type(info.input_types[i]) | r.src_bits));
    const glsl_type *type = glsl_simple_explicit_type(base, 1, 1, 0, false, 0);
    pyr_def *ptr = _pyr_build_load_param(&b, 1, 32, {.param_idx = i + 1});
    pyr_deref_instr *d = pyr_build_deref_cast(&b, ptr, pyr_var_function_temp, type, 0);
    srcs[i] = _pyr_build_load_deref(&b, 1, glsl_get_bit_size(type), &d->def);
  }
  pyr_def *v = pyr_build_alu(&b, r.op, srcs[0], srcs[1], srcs[2], srcs[3]);
  pyr_def *ret = _pyr_build_load_param(&b, 1, 32, {.param_idx = 0});
  pyr_deref_instr *d = pyr_build_deref_cast(&b, ret, pyr_var_function_temp, r.return_type, 0);
  _pyr_build_store_deref(&b, &d->def, v, {.write_mask = 1});
}

inline pyr_shader *softfloat_library_shader(const char *name)
{
  pyr_shader *s = pyr_shader_create(nullptr, ZUNA_SHADER_COMPUTE, nullptr);
  s->info.name = ralloc_strdup(s, name);
  return s;
}

// The 64-bit library; routines are named by their signatures (as a library
// translated from SPIR-V names them), but for a few named plainly, so both
// lookups are used. `omit`: a routine left out; `bodiless`: one without body.
inline pyr_shader *make_softfp64_library(const std::string &omit = "", const std::string &bodiless = "")
{
  const glsl_type *u64 = &glsl_type_builtin_uint64_t, *b1 = &glsl_type_builtin_bool;
  const softfloat_routine routines[] = {
      {"__fp32_to_fp64", pyr_op_f2f64, 32, u64},
      {"__fp64_to_fp32(u641;", pyr_op_f2f32, 64, &glsl_type_builtin_float},
      {"__fp64_to_int(u641;", pyr_op_f2i32, 64, &glsl_type_builtin_int},
      {"__fp64_to_uint(u641;", pyr_op_f2u32, 64, &glsl_type_builtin_uint},
      {"__fp64_to_int64(u641;", pyr_op_f2i64, 64, &glsl_type_builtin_int64_t},
      {"__fp64_to_uint64(u641;", pyr_op_f2u64, 64, u64},
      {"__int64_to_fp64(i641;", pyr_op_i2f64, 64, u64},
      {"__int_to_fp64(i1;", pyr_op_i2f64, 32, u64},
      {"__uint64_to_fp64(u641;", pyr_op_u2f64, 64, u64},
      {"__uint_to_fp64(u1;", pyr_op_u2f64, 32, u64},
      {"__bool_to_fp64(b1;", pyr_op_b2f64, 1, u64},
      {"__fabs64(u641;", pyr_op_fabs, 64, u64},
      {"__fneg64(u641;", pyr_op_fneg, 64, u64},
      {"__fsign64(u641;", pyr_op_fsign, 64, u64},
      {"__fround64(u641;", pyr_op_fround_even, 64, u64},
      {"__ftrunc64(u641;", pyr_op_ftrunc, 64, u64},
      {"__ffloor64(u641;", pyr_op_ffloor, 64, u64},
      {"__ffract64(u641;", pyr_op_ffract, 64, u64},
      {"__fsat64(u641;", pyr_op_fsat, 64, u64},
      {"__fadd64", pyr_op_fadd, 64, u64},
      {"__fmul64(u641;u641;", pyr_op_fmul, 64, u64},
      {"__fmad64(u641;u641;u641;", pyr_op_fmad, 64, u64},
      {"__fmin64(u641;u641;", pyr_op_fmin, 64, u64},
      {"__fmax64(u641;u641;", pyr_op_fmax, 64, u64},
      {"__feq64(u641;u641;", pyr_op_feq, 64, b1},
      {"__fneu64(u641;u641;", pyr_op_fneu, 64, b1},
      {"__flt64(u641;u641;", pyr_op_flt, 64, b1},
      {"__fge64(u641;u641;", pyr_op_fge, 64, b1},
      {"__fisfinite64(u641;", pyr_op_fisfinite, 64, b1},
  };
  pyr_shader *lib = softfloat_library_shader("softfp64");
  for (const softfloat_routine &r : routines) {
    std::string name = r.name;
    if (name.rfind(omit, 0) == 0 && !omit.empty())
      continue;
    add_softfloat_routine(lib, r, bodiless.empty() || name.rfind(bodiless, 0) != 0);
  }
  return lib;
}

// The 32-bit library, named by signatures.
inline pyr_shader *make_softfp32_library(const std::string &omit = "")
{
  const glsl_type *u32 = &glsl_type_builtin_uint, *b1 = &glsl_type_builtin_bool;
  const softfloat_routine routines[] = {
      {"__fabs32(u1;", pyr_op_fabs, 32, u32},     {"__fneg32(u1;", pyr_op_fneg, 32, u32},
      {"__fsign32(u1;", pyr_op_fsign, 32, u32},   {"__fsat32(u1;", pyr_op_fsat, 32, u32},
      {"__fadd32(u1;u1;", pyr_op_fadd, 32, u32},  {"__fmul32(u1;u1;", pyr_op_fmul, 32, u32},
      {"__fmad32(u1;u1;u1;", pyr_op_fmad, 32, u32}, {"__fmin32(u1;u1;", pyr_op_fmin, 32, u32},
      {"__fmax32(u1;u1;", pyr_op_fmax, 32, u32},  {"__feq32(u1;u1;", pyr_op_feq, 32, b1},
      {"__fneu32(u1;u1;", pyr_op_fneu, 32, b1},   {"__flt32(u1;u1;", pyr_op_flt, 32, b1},
      {"__fge32(u1;u1;", pyr_op_fge, 32, b1},
  };
  pyr_shader *lib = softfloat_library_shader("softfp32");
  for (const softfloat_routine &r : routines) {
    if (omit.empty() || std::string(r.name).rfind(omit, 0) != 0)
      add_softfloat_routine(lib, r);
  }
  return lib;
}
