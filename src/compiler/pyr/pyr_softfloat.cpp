// Calls of software-float routines: a "return_tmp" temporary passed first
// and one "param" temporary per source, the routine's body inlined.
#include <cstdio>
#include <cstring>

#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_softfloat.h"
#include "util/log.h"

// A match without a body ends the search at once: when `name` exists but has no impl, the result
// is null and `fallback` is not tried. A null library gives null too, so one null test on the
// result covers every failure.
const pyr_function *pyr_softfloat_find_function(const pyr_shader *library, const char *name,
                                                const char *fallback)
{
  if (!library)
    return nullptr;
  for (const char *wanted : {name, fallback}) {
    if (!wanted)
      continue;
    pyr_foreach_function(func, const_cast<pyr_shader *>(library)) {
      if (func->name && !strcmp(func->name, wanted))
        return func->impl ? func : nullptr;
    }
  }
  return nullptr;
}

void pyr_softfloat_report_missing(const char *name, pyr_softfloat_status *status)
{
  // Android apps' standard error is not shown: the log carries it too.
  zuna_loge("Cannot find function \"%s\"", name);
  fprintf(stderr, "Cannot find function \"%s\"\n", name);
  if (status)
    status->missing_function = true;
}

namespace {

// The body takes its arguments as pointers: params[0] is the deref of return_tmp and the following
// entries are those of the param temporaries, in the order of the opcode's inputs. The result is
// what the inlined body stored in return_tmp, loaded back afterwards. Everything is emitted at the
// builder's cursor, which the caller must have set.
pyr_def *build_call(pyr_builder *b, pyr_op op, const pyr_alu_src *srcs, const pyr_function *func,
                    const glsl_type *return_type)
{
  const pyr_op_info &info = pyr_op_infos[op];
  pyr_def *params[1 + 4];
  pyr_variable *ret = pyr_local_variable_create(b->impl, return_type, "return_tmp");
  params[0] = &pyr_build_deref_var(b, ret)->def;
  // The first source sets the width of every parameter: with a 64-bit first source, a float input
  // gets a double temporary. The sources of an opcode lowered this way must therefore share one
  // size.
  const unsigned bits = srcs[0].src.def->bit_size;
  for (unsigned i = 0; i < info.num_inputs; i++) {
    glsl_base_type base = pyr_get_glsl_base_type_for_pyr_type(
        pyr_alu_type(pyr_alu_type_get_base_type(info.input_types[i]) | bits));
    const glsl_type *type = glsl_simple_explicit_type(base, 1, 1, 0, false, 0);
    pyr_variable *param = pyr_local_variable_create(b->impl, type, "param");
    pyr_deref_instr *deref = pyr_build_deref_var(b, param);
    _pyr_build_store_deref(b, &deref->def, pyr_mov_alu(b, srcs[i], 1), {.write_mask = 1});
    params[i + 1] = &deref->def;
  }
  pyr_inline_function_impl(b, func->impl, params, nullptr);
  return _pyr_build_load_deref(b, glsl_get_vector_elements(return_type), glsl_get_bit_size(return_type),
                               &pyr_build_deref_var(b, ret)->def);
}

} // namespace

pyr_def *pyr_lower_softfloat_func(pyr_builder *b, pyr_alu_instr *instr, const pyr_function *func,
                                  const glsl_type *return_type)
{
  return build_call(b, instr->op, instr->src, func, return_type);
}

pyr_def *pyr_softfloat_call_per_component(pyr_builder *b, pyr_alu_instr *alu, const pyr_function *func,
                                          const glsl_type *return_type)
{
  b->cursor = pyr_before_instr(&alu->instr);
  const unsigned n = alu->def.num_components;
  if (n == 1)
    return pyr_lower_softfloat_func(b, alu, func, return_type);
  // A call reads component 0 of each source: each component's call sees
  // its own component there.
  const pyr_op_info &info = pyr_op_infos[alu->op];
  pyr_def *comps[16];
  // With a source swizzled .zx, the call for c = 0 gets z in swizzle[0] and the call for c = 1
  // gets x.
  for (unsigned c = 0; c < n; c++) {
    pyr_alu_src srcs[4] = {};
    for (unsigned i = 0; i < info.num_inputs; i++) {
      srcs[i].src.def = alu->src[i].src.def;
      srcs[i].swizzle[0] = alu->src[i].swizzle[c];
    }
    comps[c] = build_call(b, alu->op, srcs, func, return_type);
  }
  return pyr_vec(b, comps, n);
}
