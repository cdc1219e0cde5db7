// The OpenCL.std instruction set: one-opcode math, inline expansions, vector
// loads and stores, and the library calls (by Itanium-mangled names), printf
// and the two OpenCL core instructions.
#include <cmath>
#include <string>
#include <vector>

#include "compiler/pyr/pyr_builtin_builder.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/spirv/xlt_private.h"
#include "util/u_printf.h"

namespace {

// Instruction numbers of the published OpenCL.std set used by name here.
enum cl_op : uint32_t {
  // These values are compared with raw words of the module, so they must keep their numbers.
  // cl_u_mad_hi has to stay the largest, because xlt_handle_opencl_instruction uses it as the
  // upper bound of the set.
  cl_acos = 0, cl_cbrt = 11, cl_ceil = 12, cl_copysign = 13, cl_cospi = 16, cl_fabs = 23, cl_fdim = 24,
  cl_floor = 25, cl_fma = 26, cl_fmax = 27, cl_fmin = 28, cl_frexp = 31, cl_ldexp = 34, cl_lgamma_r = 36,
  cl_mad = 42, cl_maxmag = 43, cl_minmag = 44, cl_nan = 46, cl_nextafter = 47, cl_pown = 49, cl_remquo = 52,
  cl_rint = 53, cl_rootn = 54, cl_round = 55, cl_rsqrt = 56, cl_sinpi = 60, cl_sqrt = 61, cl_tanpi = 64,
  cl_trunc = 66, cl_half_divide = 68, cl_half_recip = 76, cl_native_cos = 81, cl_native_divide = 82,
  cl_native_exp = 83, cl_native_exp2 = 84, cl_native_exp10 = 85, cl_native_log = 86, cl_native_log2 = 87,
  cl_native_log10 = 88, cl_native_powr = 89, cl_native_recip = 90, cl_native_rsqrt = 91, cl_native_sin = 92,
  cl_native_sqrt = 93, cl_native_tan = 94, cl_fclamp = 95, cl_fmax_common = 97, cl_fmin_common = 98, cl_mix = 99,
  cl_sign = 103, cl_cross = 104, cl_normalize = 107, cl_s_abs = 141, cl_s_abs_diff = 142, cl_s_add_sat = 143,
  cl_u_add_sat = 144, cl_s_hadd = 145, cl_u_hadd = 146, cl_s_rhadd = 147, cl_u_rhadd = 148, cl_s_clamp = 149,
  cl_u_clamp = 150, cl_clz = 151, cl_ctz = 152, cl_s_mad_hi = 153, cl_u_mad_sat = 154, cl_s_mad_sat = 155,
  cl_s_max = 156, cl_u_max = 157, cl_s_min = 158, cl_u_min = 159, cl_s_mul_hi = 160, cl_rotate = 161,
  cl_s_sub_sat = 162, cl_u_sub_sat = 163, cl_u_upsample = 164, cl_s_upsample = 165, cl_popcount = 166,
  cl_s_mad24 = 167, cl_u_mad24 = 168, cl_s_mul24 = 169, cl_u_mul24 = 170, cl_vloadn = 171, cl_vstoren = 172,
  cl_vload_half = 173, cl_vload_halfn = 174, cl_vstore_half = 175, cl_vstore_half_r = 176, cl_vstore_halfn = 177,
  cl_vstore_halfn_r = 178, cl_vloada_halfn = 179, cl_vstorea_halfn = 180, cl_vstorea_halfn_r = 181,
  cl_shuffle = 182, cl_shuffle2 = 183, cl_printf = 184, cl_prefetch = 185, cl_bitselect = 186, cl_select = 187,
  cl_u_abs = 201, cl_u_abs_diff = 202, cl_u_mul_hi = 203, cl_u_mad_hi = 204,
};

// Sizes the operand and type arrays that the handlers share. handle_instr rejects longer lists
// before it fills them; the group async copy needs all five.
constexpr unsigned k_max_srcs = 5;

// The instructions that are one IR opcode of their operands.
struct single_row {
  uint8_t number;
  pyr_op op;
};
// A row here sends its number to handle_alu instead of handle_special, so a case of the same
// number in handle_special would not be reached. The operand count comes from pyr_op_infos, and at
// most three operands are passed on. Order does not matter as long as each number appears once.
constexpr single_row k_single[] = {
    {cl_ceil, pyr_op_fceil},           {cl_fabs, pyr_op_fabs},           {cl_floor, pyr_op_ffloor},
    {cl_fmax, pyr_op_fmax},            {cl_fmax_common, pyr_op_fmax},    {cl_fmin, pyr_op_fmin},
    {cl_fmin_common, pyr_op_fmin},     {cl_rint, pyr_op_fround_even},    {cl_rsqrt, pyr_op_frsq},
    {cl_native_rsqrt, pyr_op_frsq},    {cl_sqrt, pyr_op_fsqrt},          {cl_native_sqrt, pyr_op_fsqrt},
    {cl_trunc, pyr_op_ftrunc},         {cl_half_divide, pyr_op_fdiv},    {cl_native_divide, pyr_op_fdiv},
    {cl_half_recip, pyr_op_frcp},      {cl_native_recip, pyr_op_frcp},   {cl_native_cos, pyr_op_fcos},
    {cl_native_exp2, pyr_op_fexp2},    {cl_native_log2, pyr_op_flog2},   {cl_native_powr, pyr_op_fpow},
    {cl_native_sin, pyr_op_fsin},      {cl_mix, pyr_op_flrp},            {cl_sign, pyr_op_fsign},
    {cl_s_abs, pyr_op_iabs},           {cl_s_add_sat, pyr_op_iadd_sat},  {cl_u_add_sat, pyr_op_uadd_sat},
    {cl_s_hadd, pyr_op_ihadd},         {cl_u_hadd, pyr_op_uhadd},        {cl_s_rhadd, pyr_op_irhadd},
    {cl_u_rhadd, pyr_op_urhadd},       {cl_s_max, pyr_op_imax},          {cl_u_max, pyr_op_umax},
    {cl_s_min, pyr_op_imin},           {cl_u_min, pyr_op_umin},          {cl_s_mul_hi, pyr_op_imul_high},
    {cl_u_mul_hi, pyr_op_umul_high},   {cl_s_sub_sat, pyr_op_isub_sat},  {cl_u_sub_sat, pyr_op_usub_sat},
    {cl_popcount, pyr_op_bit_count},
};

// The library functions: base name and half mask (bit k: parameter k may be
// passed as float16 and widened to float32, parameter 0 being the return
// slot), by instruction number; numbers not listed are never library calls.
struct library_row {
  uint8_t number;
  const char *name;
  // Zero means there is no float16 fallback. In 0xfb bit 2 is clear, so for ldexp the return value
  // and x are widened while the integer exponent, parameter 2, is left alone. In 0xf7 bit 3 is
  // clear, which does the same for the third argument of remquo.
  uint8_t half_mask;
};
// Different numbers may share a name: 14 and 67 both call cos, but only the first may fall back
// from float16 to float32. The two mad_sat rows also share a name; library_call tells them apart
// by making the operand types of 155 signed, which changes the mangled suffix.
constexpr library_row k_library[] = {
    {0, "acos", 0xff},       {1, "acosh", 0xff},       {2, "acospi", 0xff},      {3, "asin", 0xff},
    {4, "asinh", 0xff},      {5, "asinpi", 0xff},      {6, "atan", 0xff},        {7, "atan2", 0xff},
    {8, "atanh", 0xff},      {9, "atanpi", 0xff},      {10, "atan2pi", 0xff},    {11, "cbrt", 0xff},
    {14, "cos", 0xff},       {15, "cosh", 0xff},       {16, "cospi", 0xff},      {17, "erfc", 0xff},
    {18, "erf", 0xff},       {19, "exp", 0xff},        {20, "exp2", 0xff},       {21, "exp10", 0xff},
    {22, "expm1", 0xff},     {26, "fma", 0xff},        {29, "fmod", 0xff},       {30, "fract", 0xff},
    {31, "frexp", 0xfb},     {32, "hypot", 0xff},      {33, "ilogb", 0xff},      {34, "ldexp", 0xfb},
    {35, "lgamma", 0xff},    {36, "lgamma_r", 0xfb},   {37, "log", 0xff},        {38, "log2", 0xff},
    {39, "log10", 0xff},     {40, "log1p", 0xff},      {41, "logb", 0xff},       {45, "modf", 0xff},
    {48, "pow", 0xff},       {49, "pown", 0xfb},       {50, "powr", 0xff},       {51, "remainder", 0xff},
    {52, "remquo", 0xf7},    {54, "rootn", 0xfb},      {57, "sin", 0xff},        {58, "sincos", 0},
    {59, "sinh", 0xff},      {60, "sinpi", 0xff},      {62, "tan", 0xff},        {63, "tanh", 0xff},
    {64, "tanpi", 0xff},     {65, "tgamma", 0xff},     {67, "cos", 0},           {69, "exp", 0},
    {70, "exp2", 0},         {71, "exp10", 0},         {72, "log", 0},           {73, "log2", 0},
    {74, "log10", 0},        {75, "powr", 0},          {77, "half_rsqrt", 0},    {78, "sin", 0},
    {79, "half_sqrt", 0},    {80, "tan", 0},           {96, "degrees", 0xff},    {100, "radians", 0xff},
    {101, "step", 0xff},     {102, "smoothstep", 0xff}, {105, "distance", 0xff}, {106, "length", 0xff},
    {107, "normalize", 0},   {108, "fast_distance", 0}, {109, "fast_length", 0}, {110, "fast_normalize", 0},
    {154, "mad_sat", 0},     {155, "mad_sat", 0},      {161, "rotate", 0},       {182, "shuffle", 0},
    {183, "shuffle2", 0},
};

// Null means that the number has no library function, which library_call reports as an error.
const library_row *library_entry(uint32_t number)
{
  for (const library_row &r : k_library)
    if (r.number == number)
      return &r;
  return nullptr;
}

// Values and their types run in parallel, with n valid entries. The rest stay null, which lets a
// handler fetch an operand before it has checked the count, provided it checks before using it.
struct operands {
  unsigned n = 0;
  pyr_def *v[k_max_srcs] = {};
  xlt_type *t[k_max_srcs] = {};
};

// A handler emits code at the builder's cursor and returns the result value, or null when there is
// none. handle_instr accepts null only for an instruction without a result or with a void one.
typedef pyr_def *(*cl_handler)(xlt_builder *b, uint32_t number, const operands &ops, xlt_type *dest);

// ---------------------------------------------------------------------------
// Library calls

xlt_type *signed_type(xlt_builder *b, xlt_type *t)
{
  // OpenCL SPIR-V declares its integers without a sign, so they arrive here as unsigned, while the
  // library's names do encode the sign. Without this step ldexp(float, int) would be looked up as
  // _Z5ldexpfj instead of _Z5ldexpfi. For a pointer the conversion is applied to what it points
  // to.
  if (t->base_type == xlt_base_type_pointer) {
    xlt_type *p = xlt_type_copy(b, t);
    p->pointed = signed_type(b, t->pointed);
    return p;
  }
  if ((t->base_type != xlt_base_type_scalar && t->base_type != xlt_base_type_vector) || !t->type)
    return t;
  glsl_base_type base = glsl_get_base_type(t->type);
  switch (base) {
  case GLSL_TYPE_UINT: base = GLSL_TYPE_INT; break;
  case GLSL_TYPE_UINT8: base = GLSL_TYPE_INT8; break;
  case GLSL_TYPE_UINT16: base = GLSL_TYPE_INT16; break;
  case GLSL_TYPE_UINT64: base = GLSL_TYPE_INT64; break;
  default: return t;
  }
  // The type object may be shared by other values of the module, so the sign is changed on a copy.
  xlt_type *s = xlt_type_copy(b, t);
  s->type = glsl_vector_type(base, glsl_get_vector_elements(t->type));
  return s;
}

// Two separate type objects count as equal when kind and GLSL type agree. Pointers match only if
// they are the same object, because the GLSL type alone would not show a different pointee.
bool same_type(const xlt_type *a, const xlt_type *c)
{
  return a == c || (a->base_type == c->base_type && a->type == c->type && a->base_type != xlt_base_type_pointer);
}

} // namespace

// Builds the name under which the library stores an overload: _Z, the length of the name, the
// name, then one code per parameter. Three float4 operands of fma give _Z3fmaDv4_fS_S_. The return
// type is not part of it. Bit i of const_mask marks the pointee of parameter i, counted from 0
// without a return slot, as const.
std::string xlt_opencl_mangle(const char *name, uint32_t const_mask, unsigned count, xlt_type *const *types,
                              bool half_as_float)
{
  std::string s = "_Z" + std::to_string(strlen(name)) + name;
  // Vector types already spelled out, including those behind pointers. A later use of the same
  // type is written as S_: fract on a float4 and a private float4 pointer gives _Z5fractDv4_fPS_.
  std::vector<const xlt_type *> seen;
  for (unsigned i = 0; i < count; i++) {
    const xlt_type *t = types[i];
    if (t->base_type == xlt_base_type_pointer) {
      s += "P";
      // The address space is part of the overload's name: 1 is global, 2 constant, 3 local and 4
      // generic. Private pointers get no qualifier, so frexp with a private int pointer ends in
      // fPi and with a global one in fPU3AS1i.
      switch (t->storage_class) {
      case SpvStorageClassUniformConstant:
      case SpvStorageClassUniform: s += "U3AS2"; break;
      case SpvStorageClassWorkgroup: s += "U3AS3"; break;
      case SpvStorageClassCrossWorkgroup: s += "U3AS1"; break;
      case SpvStorageClassGeneric: s += "U3AS4"; break;
      default: break;
      }
      t = t->pointed;
    }
    // The K has to follow the address space and precede the pointee's code, since it qualifies the
    // pointee and not the pointer.
    if (const_mask & (1u << i))
      s += "K";
    // Types without a GLSL type cannot reach the switch below: events have a fixed spelling, and
    // everything else, an untyped pointee included, is written as void.
    if (!t || !t->type) {
      s += t && t->base_type == xlt_base_type_event ? "9ocl_event" : "v";
      continue;
    }
    const unsigned comps = glsl_get_vector_elements(t->type) * glsl_get_matrix_columns(t->type);
    // The type is recorded even when it is a repeat, which is harmless as the list is only
    // searched for a match. Scalars are never abbreviated, so they skip this block.
    if (comps > 1) {
      bool repeated = false;
      for (const xlt_type *e : seen)
        repeated |= same_type(e, t);
      seen.push_back(t);
      if (repeated) {
        s += "S_";
        continue;
      }
      s += "Dv" + std::to_string(comps) + "_";
    }
    if (t->base_type == xlt_base_type_sampler) {
      s += "11ocl_sampler";
      continue;
    }
    if (t->base_type == xlt_base_type_event) {
      s += "9ocl_event";
      continue;
    }
    switch (glsl_get_base_type(t->type)) {
    case GLSL_TYPE_UINT: s += "j"; break;
    case GLSL_TYPE_INT: s += "i"; break;
    case GLSL_TYPE_FLOAT: s += "f"; break;
    // Half is normally spelled Dh. With half_as_float the result is the float32 overload's name
    // for the same call, which call_mangled_function tries when the half version is not found.
    case GLSL_TYPE_FLOAT16: s += half_as_float ? "f" : "Dh"; break;
    case GLSL_TYPE_DOUBLE: s += "d"; break;
    case GLSL_TYPE_UINT8: s += "h"; break;
    case GLSL_TYPE_INT8: s += "c"; break;
    case GLSL_TYPE_UINT16: s += "t"; break;
    case GLSL_TYPE_INT16: s += "s"; break;
    case GLSL_TYPE_UINT64: s += "m"; break;
    case GLSL_TYPE_INT64: s += "l"; break;
    case GLSL_TYPE_BOOL: s += "b"; break;
    default: s += "v"; break;
    }
  }
  return s;
}

namespace {

// A null shader, as when no library was supplied, simply has no match. Functions without a name
// are skipped.
pyr_function *find_function(const pyr_shader *s, const std::string &name)
{
  if (!s)
    return nullptr;
  pyr_foreach_function(f, const_cast<pyr_shader *>(s)) if (f->name && name == f->name) return f;
  return nullptr;
}

// A declaration in the shader with a copy of the library function's parameters.
pyr_function *declare_like(xlt_builder *b, const pyr_function *lib, const char *name)
{
  // Only the signature is created, without a body. The names are duplicated into the shader's own
  // memory context, so the declaration does not point into the library's strings.
  pyr_function *f = pyr_function_create(b->shader, ralloc_strdup(b->shader, name));
  f->num_params = lib->num_params;
  // At least one element is allocated, so a function without parameters still gets a valid array.
  f->params = ralloc_array(b->shader, pyr_parameter, lib->num_params ? lib->num_params : 1);
  for (unsigned i = 0; i < lib->num_params; i++) {
    f->params[i] = lib->params[i];
    f->params[i].name = lib->params[i].name ? ralloc_strdup(b->shader, lib->params[i].name) : nullptr;
  }
  return f;
}

// Keeps the component count, so float3 becomes half3. Null and types that are not float32 pass
// through unchanged.
const glsl_type *as_float16(const glsl_type *t)
{
  if (!t || glsl_get_base_type(t) != GLSL_TYPE_FLOAT)
    return t;
  return glsl_vector_type(GLSL_TYPE_FLOAT16, glsl_get_vector_elements(t));
}

// The float16 function under `name` that widens its half-masked parameters,
// calls the float32 function and narrows the value it returns.
pyr_function *define_half_wrapper(xlt_builder *b, const char *name, pyr_function *flt, uint8_t half_mask,
                                  const glsl_type *ret_type)
{
  pyr_function *w = pyr_function_create(b->shader, ralloc_strdup(b->shader, name));
  w->num_params = flt->num_params;
  w->params = ralloc_array(b->shader, pyr_parameter, flt->num_params ? flt->num_params : 1);
  for (unsigned i = 0; i < flt->num_params; i++) {
    w->params[i] = flt->params[i];
    // Parameter 0 is skipped because it holds the address for the return value, not a number to
    // narrow. The type and bit size change together: the body below loads each parameter by its
    // bit size and decides on widening by its type.
    if (i > 0 && (half_mask & (1u << i)) && flt->params[i].type && glsl_get_base_type(flt->params[i].type) == GLSL_TYPE_FLOAT) {
      w->params[i].type = as_float16(flt->params[i].type);
      w->params[i].bit_size = 16;
    }
  }
  pyr_function_impl *impl = pyr_function_impl_create(w);
  pyr_builder nb = pyr_builder_create(impl);
  nb.cursor = pyr_after_impl(impl);

  // The callee writes float32, so the temporary for its result needs the wider type: half3 becomes
  // float3. If bit 0 of the mask is clear the return type is used as it is.
  const glsl_type *flt_ret = ret_type && (half_mask & 1) ? glsl_vector_type(GLSL_TYPE_FLOAT, glsl_get_vector_elements(ret_type))
                                                         : ret_type;
  pyr_call_instr *call = pyr_call_instr_create(b->shader, flt);
  pyr_deref_instr *tmp = nullptr;
  unsigned first = 0;
  // Results come back through memory: the address of a local variable is passed as parameter 0,
  // and the real arguments start at 1. Without a return type there is no such slot and they start
  // at 0.
  if (ret_type) {
    pyr_variable *var = pyr_local_variable_create(impl, flt_ret, "return_tmp");
    tmp = pyr_build_deref_var(&nb, var);
    call->params[0] = pyr_src_for_ssa(&tmp->def);
    first = 1;
  }
  // Forwards the wrapper's own arguments by index, widening exactly those whose type was narrowed
  // above. Masked parameters of other types are passed on untouched.
  for (unsigned k = first; k < w->num_params; k++) {
    pyr_def *p = _pyr_build_load_param(&nb, w->params[k].num_components, w->params[k].bit_size, {.param_idx = k});
    if ((half_mask & (1u << k)) && w->params[k].type && glsl_get_base_type(w->params[k].type) == GLSL_TYPE_FLOAT16)
      p = pyr_f2f32(&nb, p);
    call->params[k] = pyr_src_for_ssa(p);
  }
  pyr_builder_instr_insert(&nb, &call->instr);
  // Has to follow the call, since the temporary is filled only then. The value is narrowed if
  // needed and stored through the caller's return address.
  if (tmp) {
    pyr_def *r = _pyr_build_load_deref(&nb, glsl_get_vector_elements(flt_ret), glsl_get_bit_size(flt_ret), &tmp->def);
    if ((half_mask & 1) && r->bit_size != 16 && glsl_get_base_type(ret_type) == GLSL_TYPE_FLOAT16)
      r = pyr_f2f16(&nb, r);
    const pyr_parameter &p0 = w->params[0];
    pyr_def *slot = _pyr_build_load_param(&nb, p0.num_components, p0.bit_size, {.param_idx = 0});
    // Parameter 0 arrives as a bare address, so it is cast to a pointer to the return type before
    // the store can go through it.
    pyr_deref_instr *out = pyr_build_deref_cast(&nb, slot, pyr_var_function_temp, ret_type, 0);
    _pyr_build_store_deref(&nb, &out->def, r, {.write_mask = pyr_component_mask(r->num_components), .access = 0});
  }
  return w;
}

} // namespace

// Finds or creates the function for a mangled call and emits the call. With a dest, a temporary
// receives the result and *ret_deref points to it, so the caller loads the value afterwards.
// Without a dest, *ret_deref is not written and no return slot is passed.
pyr_call_instr *call_mangled_function(xlt_builder *b, const char *name, uint8_t half_mask, uint32_t const_mask,
                                      unsigned count, xlt_type *const *types, xlt_type *dest, pyr_def *const *values,
                                      pyr_deref_instr **ret_deref)
{
  const pyr_shader *lib = b->options.opencl_library_shader;
  std::string mangled = xlt_opencl_mangle(name, const_mask, count, types, false);
  // The shader itself is searched first, so a function declared or wrapped by an earlier call is
  // reused and not created twice.
  pyr_function *f = find_function(b->shader, mangled);
  if (!f) {
    if (const pyr_function *found = find_function(lib, mangled))
      f = declare_like(b, found, mangled.c_str());
  }
  // Last resort for float16: cos on a half looks for _Z3cosDh, then for _Z3cosf, and defines a
  // wrapper that carries the half name. The next such call then finds the wrapper in the search
  // above.
  if (!f && half_mask) {
    const std::string half_name = mangled;
    mangled = xlt_opencl_mangle(name, const_mask, count, types, true);
    pyr_function *flt = find_function(b->shader, mangled);
    // With a library present the float32 function must exist there, even if the shader already
    // declares it; without one, the shader's own function is enough.
    const pyr_function *src = lib ? find_function(lib, mangled) : flt;
    if (src) {
      if (!flt)
        flt = declare_like(b, src, mangled.c_str());
      f = define_half_wrapper(b, half_name.c_str(), flt, half_mask, dest ? dest->type : nullptr);
    }
  }
  xlt_fail_if(b, !f, "Can't find clc function %s\n", mangled.c_str());

  const unsigned first = dest ? 1 : 0;
  // The return slot counts as a parameter, so a two-operand function with a result must have
  // three. This check also keeps the writes to call->params within the callee's parameter list.
  xlt_fail_if(b, f->num_params != count + first, "clc function %s takes %u parameters, the call passes %u",
              f->name, f->num_params, count + first);
  pyr_call_instr *call = pyr_call_instr_create(b->shader, f);
  if (dest) {
    // The bare type drops explicit layout information, which a plain local variable does not need.
    pyr_variable *tmp = pyr_local_variable_create(b->nb.impl, glsl_get_bare_type(dest->type), "return_tmp");
    pyr_deref_instr *d = pyr_build_deref_var(&b->nb, tmp);
    call->params[0] = pyr_src_for_ssa(&d->def);
    *ret_deref = d;
  }
  for (unsigned i = 0; i < count; i++)
    call->params[first + i] = pyr_src_for_ssa(values[i]);
  pyr_builder_instr_insert(&b->nb, &call->instr);
  return call;
}

namespace {

pyr_def *library_call(xlt_builder *b, uint32_t number, const operands &ops, xlt_type *dest)
{
  pyr_builder *nb = &b->nb;
  const library_row *row = number <= cl_shuffle2 ? library_entry(number) : nullptr;
  xlt_fail_if(b, !row, "%s", "No PYR equivalent");
  xlt_type *types[k_max_srcs];
  // The types are copied because some are replaced below, and only for building the name. The
  // operand values are passed on as they are.
  for (unsigned i = 0; i < ops.n; i++)
    types[i] = ops.t[i];
  switch (number) {
  // The second operand of these functions is a signed int or a pointer to one, so its type is made
  // signed to match the library's overload.
  case cl_frexp:
  case cl_ldexp:
  case cl_lgamma_r:
  case cl_pown:
  case cl_rootn:
    if (ops.n > 1)
      types[1] = signed_type(b, types[1]);
    break;
  case cl_remquo:
    if (ops.n > 2)
      types[2] = signed_type(b, types[2]);
    break;
  case cl_s_mad_sat:
    // Each operand takes the type of the first. After the first round types[0] is already signed,
    // so the others share that object.
    for (unsigned i = 0; i < ops.n; i++)
      types[i] = signed_type(b, types[0]);
    break;
  default: break;
  }
  pyr_deref_instr *ret = nullptr;
  call_mangled_function(b, row->name, row->half_mask, 0, ops.n, types, dest, ops.v, &ret);
  if (!dest)
    return nullptr;
  pyr_def *r = _pyr_build_load_deref(nb, glsl_get_vector_elements(dest->type) * glsl_get_matrix_columns(dest->type),
                                     glsl_get_bit_size(dest->type), &ret->def);
  // The corrections below set the sign of zero results and are emitted only if the instruction has
  // to preserve signed zeros. fp_math_ctrl must therefore be set before this function runs.
  const bool signed_zero = nb->fp_math_ctrl & pyr_fp_preserve_signed_zero;
  pyr_def *x = ops.v[0];
  switch (number) {
  case cl_cbrt: r = pyr_fcanonicalize(nb, r); break;
  // Adding +0 turns -0 into +0 and leaves other values alone, so a zero cospi is always positive.
  case cl_cospi:
    if (signed_zero)
      r = pyr_fadd(nb, r, pyr_imm_floatN_t(nb, 0.0, r->bit_size));
    break;
  // A zero result takes the sign of the operand: sinpi(-2) gives -0 and sinpi(2) gives +0.
  case cl_sinpi:
    if (signed_zero)
      r = pyr_bcsel(nb, pyr_feq(nb, r, pyr_imm_floatN_t(nb, 0.0, r->bit_size)), pyr_copysign(nb, r, x), r);
    break;
  // The sign of a zero tanpi depends on parity. |x| modulo 2 is 0 for even integers, which take
  // the sign of x, and 1 for odd ones, which take the opposite sign. So tanpi(2) is +0, tanpi(1)
  // is -0 and tanpi(-1) is +0. Other operands keep the library's result.
  case cl_tanpi:
    if (signed_zero) {
      pyr_def *m = pyr_fmod(nb, pyr_fabs(nb, x), pyr_imm_floatN_t(nb, 2.0, x->bit_size));
      pyr_def *t = pyr_bcsel(nb, pyr_feq(nb, m, pyr_imm_floatN_t(nb, 1.0, x->bit_size)),
                             pyr_copysign(nb, r, pyr_fneg(nb, x)), r);
      r = pyr_bcsel(nb, pyr_feq(nb, m, pyr_imm_floatN_t(nb, 0.0, x->bit_size)), pyr_copysign(nb, t, x), t);
    }
    break;
  default: break;
  }
  return r;
}

// ---------------------------------------------------------------------------
// The instruction handlers

void need_operands(xlt_builder *b, uint32_t number, const operands &ops, unsigned k)
{
  xlt_fail_if(b, ops.n < k, "OpenCL.std instruction %u needs %u operands, has %u", number, k, ops.n);
}

pyr_def *handle_alu(xlt_builder *b, uint32_t number, const operands &ops, xlt_type *dest)
{
  pyr_builder *nb = &b->nb;
  // The absolute value of an unsigned integer is the integer itself, so this number needs no table
  // row and is_single has to name it as well.
  if (number == cl_u_abs) {
    need_operands(b, number, ops, 1);
    return pyr_mov(nb, ops.v[0]);
  }
  for (const single_row &r : k_single) {
    if (r.number != number)
      continue;
    const unsigned k = pyr_op_infos[r.op].num_inputs;
    need_operands(b, number, ops, k);
    pyr_def *d = pyr_build_alu(nb, r.op, ops.v[0], k > 1 ? ops.v[1] : nullptr, k > 2 ? ops.v[2] : nullptr, nullptr);
    // popcount returns the type of its operand, so the count is converted to that width.
    if (r.op == pyr_op_bit_count && dest && dest->type)
      d = pyr_u2uN(nb, d, glsl_get_bit_size(dest->type));
    return d;
  }
  return nullptr;
}

// Must accept the same numbers as handle_alu. A number accepted here but unknown there would yield
// a null result, which handle_instr reports as an error.
bool is_single(uint32_t number)
{
  if (number == cl_u_abs)
    return true;
  for (const single_row &r : k_single)
    if (r.number == number)
      return true;
  return false;
}

pyr_def *imm_like(pyr_builder *nb, double v, pyr_def *x) { return pyr_imm_floatN_t(nb, v, x->bit_size); }

pyr_def *handle_special(xlt_builder *b, uint32_t number, const operands &ops, xlt_type *dest)
{
  pyr_builder *nb = &b->nb;
  // Operands that were not supplied are null here, so a case has to call need before it uses them.
  pyr_def *x = ops.v[0], *y = ops.v[1], *z = ops.v[2];
  auto need = [&](unsigned k) { need_operands(b, number, ops, k); };
  const pyr_compiler_options *co = b->shader->options;
  switch (number) {
  case cl_copysign: need(2); return pyr_copysign(nb, x, y);
  case cl_fdim: {
    need(2);
    // A value differs from itself only if it is NaN. The comparison is built with NaN and infinity
    // preserved, since relaxed math could otherwise fold it to false. A NaN in x is returned
    // before one in y, and only then are the numbers compared.
    auto ne = [&](pyr_def *a) {
      return xlt_with_fp_bits(b, pyr_fp_preserve_inf | pyr_fp_preserve_nan, false, [&] { return pyr_fneu(nb, a, a); });
    };
    return pyr_bcsel(nb, ne(x), x,
                     pyr_bcsel(nb, ne(y), y, pyr_bcsel(nb, pyr_flt(nb, y, x), pyr_fsub(nb, x, y), imm_like(nb, 0, x))));
  }
  case cl_fma: {
    need(3);
    // Chooses the option for the operand's width. The fused opcode is used for 64-bit operands and
    // where bit 0 of the support mask is set; otherwise the library's fma is called.
    const uint32_t support = !co ? 0 : x->bit_size == 16 ? co->fma_support16 : co->fma_support32;
    if (x->bit_size == 64 || (support & 0x1))
      return xlt_with_fp_bits(b, 0x38, false, [&] { return pyr_ffma(nb, x, y, z); });
    return library_call(b, number, ops, dest);
  }
  case cl_ldexp:
    need(2);
    if (co && co->has_ldexp)
      return pyr_ldexp(nb, x, y);
    return library_call(b, number, ops, dest);
  case cl_mad: need(3); return xlt_with_fp_bits(b, 0x28, false, [&] { return pyr_ffma_weak(nb, x, y, z); });
  // The operand with the larger magnitude wins with its sign kept: maxmag(-3, 2) is -3, where fmax
  // would give 2. Equal magnitudes, and comparisons that fail because of NaN, fall through to
  // fmax, so maxmag(-3, 3) is 3. minmag below mirrors this with fmin.
  case cl_maxmag:
    need(2);
    return pyr_bcsel(nb, pyr_flt(nb, pyr_fabs(nb, x), pyr_fabs(nb, y)), y,
                     pyr_bcsel(nb, pyr_flt(nb, pyr_fabs(nb, y), pyr_fabs(nb, x)), x, pyr_fmax(nb, x, y)));
  case cl_minmag:
    need(2);
    return pyr_bcsel(nb, pyr_flt(nb, pyr_fabs(nb, y), pyr_fabs(nb, x)), y,
                     pyr_bcsel(nb, pyr_flt(nb, pyr_fabs(nb, x), pyr_fabs(nb, y)), x, pyr_fmin(nb, x, y)));
  // The operand supplies only the width and component count; its bits do not reach the result, and
  // each component is the same NaN constant.
  case cl_nan: {
    need(1);
    pyr_def *q = pyr_imm_floatN_t(nb, NAN, x->bit_size);
    pyr_def *c[16];
    for (unsigned i = 0; i < x->num_components; i++)
      c[i] = q;
    return pyr_vec(nb, c, x->num_components);
  }
  case cl_nextafter: need(2); return pyr_nextafter(nb, x, y);
  // These four rest on base-2 opcodes: a^x is 2^(x * log2 a), and log_a x is log2 x * log_a 2. For
  // native_exp10 of 2 the product is about 6.644, and 2^6.644 is about 100.
  case cl_native_exp: need(1); return pyr_fexp2(nb, pyr_fmul(nb, x, imm_like(nb, 1.4426950408889634, x)));
  case cl_native_exp10: need(1); return pyr_fexp2(nb, pyr_fmul(nb, x, imm_like(nb, 3.3219280948873626, x)));
  case cl_native_log: need(1); return pyr_fmul(nb, pyr_flog2(nb, x), imm_like(nb, 0.6931471805599453, x));
  case cl_native_log10: need(1); return pyr_fmul(nb, pyr_flog2(nb, x), imm_like(nb, 0.30102999566398114, x));
  case cl_native_tan: need(1); return pyr_fdiv(nb, pyr_fsin(nb, x), pyr_fcos(nb, x));
  // The lower bound is applied first, so if the bounds are crossed the upper one wins. The integer
  // clamps below use the same order.
  case cl_fclamp: need(3); return pyr_fmin(nb, pyr_fmax(nb, x, y), z);
  case cl_cross:
    need(2);
    if (dest && dest->type && glsl_get_vector_elements(dest->type) == 4)
      return pyr_cross4(nb, x, y);
    return pyr_cross3(nb, x, y);
  case cl_normalize: need(1); return pyr_normalize(nb, x);
  // The smaller value is subtracted from the larger, and the signed and unsigned forms differ only
  // in the comparison. For 8-bit -100 and 100 the result is 200, bit pattern 0xC8, to be read as
  // unsigned.
  case cl_s_abs_diff:
  case cl_u_abs_diff:
    need(2);
    return pyr_bcsel(nb, number == cl_s_abs_diff ? pyr_ige(nb, x, y) : pyr_uge(nb, x, y), pyr_isub(nb, x, y),
                     pyr_isub(nb, y, x));
  case cl_s_clamp: need(3); return pyr_imin(nb, pyr_imax(nb, x, y), z);
  case cl_u_clamp: need(3); return pyr_umin(nb, pyr_umax(nb, x, y), z);
  // Narrow operands are widened to 32 bits for the search, but the count is taken from the
  // original width: an 8-bit 1 has its top bit at 0 and gives 7 - 0 = 7, not 31.
  case cl_clz: {
    need(1);
    pyr_def *u = x->bit_size < 32 ? pyr_u2u32(nb, x) : x;
    pyr_def *msb = pyr_ufind_msb(nb, u);
    pyr_def *r = pyr_isub(nb, pyr_imm_intN_t(nb, x->bit_size - 1, 32), msb);
    return pyr_u2uN(nb, r, x->bit_size);
  }
  case cl_ctz: {
    need(1);
    pyr_def *lsb = pyr_u2uN(nb, pyr_find_lsb(nb, x), x->bit_size);
    // Zero has no lowest set bit, so it is handled apart and gives the operand's width, for
    // example 16 for a 16-bit zero.
    return pyr_bcsel(nb, pyr_ieq(nb, x, pyr_imm_intN_t(nb, 0, x->bit_size)), pyr_imm_intN_t(nb, x->bit_size, x->bit_size),
                     lsb);
  }
  case cl_s_mad_hi: need(3); return pyr_iadd(nb, pyr_imul_high(nb, x, y), z);
  case cl_u_mad_hi: need(3); return pyr_iadd(nb, pyr_umul_high(nb, x, y), z);
  // The rotate opcode gets a 32-bit count whatever the operand width, so counts of other sizes are
  // converted.
  case cl_rotate: need(2); return pyr_urol(nb, x, y->bit_size == 32 ? y : pyr_u2u32(nb, y));
  case cl_s_upsample:
  case cl_u_upsample: need(2); return pyr_upsample(nb, x, y);
  case cl_s_mad24: need(3); return pyr_iadd(nb, pyr_imul24_relaxed(nb, x, y), z);
  case cl_u_mad24: need(3); return pyr_umad24_relaxed(nb, x, y, z);
  case cl_s_mul24: need(2); return pyr_imul24_relaxed(nb, x, y);
  case cl_u_mul24: need(2); return pyr_umul24_relaxed(nb, x, y);
  // Each bit of z picks the bit at the same place: 0 takes it from x, 1 from y.
  case cl_bitselect: need(3); return pyr_ior(nb, pyr_iand(nb, pyr_inot(nb, z), x), pyr_iand(nb, z, y));
  case cl_select: {
    need(3);
    pyr_def *c = z;
    // For vectors the top bit of each component decides, for scalars any nonzero value does. A
    // component of 1 thus selects x in a vector, but a scalar 1 selects y.
    if (z->num_components > 1)
      c = pyr_iand(nb, z, pyr_imm_intN_t(nb, uint64_t(1) << (z->bit_size - 1), z->bit_size));
    return pyr_bcsel(nb, pyr_ieq(nb, c, pyr_imm_intN_t(nb, 0, c->bit_size)), x, y);
  }
  default: return library_call(b, number, ops, dest);
  }
}

// Halves round away from zero.
pyr_def *handle_round(xlt_builder *b, uint32_t number, const operands &ops, xlt_type *)
{
  pyr_builder *nb = &b->nb;
  need_operands(b, number, ops, 1);
  pyr_def *x = ops.v[0];
  pyr_def *t = pyr_ftrunc(nb, x);
  // t is x cut toward zero, so the remainder is exact in sign and a remainder of at least one half
  // moves t one step away from zero. For -2.5, t is -2, the remainder is 0.5 in magnitude, and the
  // result is -2 + -1 = -3.
  return pyr_bcsel(nb, pyr_fge(nb, pyr_fabs(nb, pyr_fsub(nb, x, t)), imm_like(nb, 0.5, x)),
                   pyr_fadd(nb, t, pyr_fsign(nb, x)), t);
}

// Out-of-range indices wrap: with range 4, index 6 becomes 6 & 3 = 2. The bit mask equals a modulo
// only when range is a power of two.
pyr_def *shuffle_mask(xlt_builder *b, pyr_def *mask, unsigned range)
{
  pyr_builder *nb = &b->nb;
  if (mask->bit_size != 32)
    mask = pyr_u2u32(nb, mask);
  return pyr_iand(nb, mask, pyr_imm_int(nb, int32_t(range - 1)));
}

pyr_def *handle_shuffle(xlt_builder *b, uint32_t number, const operands &ops, xlt_type *)
{
  pyr_builder *nb = &b->nb;
  need_operands(b, number, ops, 2);
  pyr_def *x = ops.v[0];
  pyr_def *mask = shuffle_mask(b, ops.v[1], x->num_components);
  pyr_def *c[16];
  // The result has as many components as the mask, not as x, so a two-component vector can be
  // spread over sixteen.
  for (unsigned i = 0; i < mask->num_components; i++)
    c[i] = pyr_vector_extract(nb, x, pyr_channel(nb, mask, i));
  return pyr_vec(nb, c, mask->num_components);
}

pyr_def *handle_shuffle2(xlt_builder *b, uint32_t number, const operands &ops, xlt_type *)
{
  pyr_builder *nb = &b->nb;
  need_operands(b, number, ops, 3);
  pyr_def *x = ops.v[0], *y = ops.v[1];
  const unsigned n = x->num_components;
  pyr_def *mask = shuffle_mask(b, ops.v[2], 2 * n);
  pyr_def *c[16];
  // The two inputs act as one vector of 2n components. With n = 4 and index 5, j is 1 and 5 is not
  // below 4, so component 1 of y is chosen. Both extractions are emitted, which is fine because j
  // is in range for either vector.
  for (unsigned i = 0; i < mask->num_components; i++) {
    pyr_def *m = pyr_channel(nb, mask, i);
    pyr_def *j = pyr_iand(nb, m, pyr_imm_int(nb, int32_t(n - 1)));
    c[i] = pyr_bcsel(nb, pyr_ilt(nb, m, pyr_imm_int(nb, int32_t(n))), pyr_vector_extract(nb, x, j),
                     pyr_vector_extract(nb, y, j));
  }
  return pyr_vec(nb, c, mask->num_components);
}

// Collects the operands and the result type, calls the handler and pushes
// what it returns for the result id.
void handle_instr(xlt_builder *b, uint32_t number, const uint32_t *w_src, unsigned num_srcs, const uint32_t *w_dest,
                  cl_handler handler)
{
  xlt_type *dest = w_dest ? xlt_value(b, w_dest[0], xlt_value_type_type)->type : nullptr;
  // Must precede the loop, which would otherwise write past the fixed arrays.
  xlt_fail_if(b, num_srcs > k_max_srcs, "%s", "num_srcs <= ARRAY_SIZE(srcs)");
  operands ops;
  ops.n = num_srcs;
  for (unsigned i = 0; i < num_srcs; i++) {
    xlt_value *v = xlt_untyped_value(b, w_src[i]);
    // Pointers are turned into plain address values, but the pointer type is kept beside them,
    // since mangling needs its storage class and pointee.
    if (v->value_type == xlt_value_type_pointer) {
      ops.v[i] = xlt_pointer_to_ssa(b, v->pointer);
      ops.t[i] = v->pointer->type;
    } else {
      xlt_ssa_value *s = xlt_ssa_value_for_id(b, w_src[i]);
      xlt_fail_if(b, !glsl_type_is_vector_or_scalar(s->type), "OpenCL.std instruction %u needs vector or scalar operands",
                  number);
      ops.v[i] = s->def;
      ops.t[i] = xlt_get_value_type(b, w_src[i]);
    }
  }
  pyr_def *r = handler(b, number, ops, dest);
  // A null result is accepted only if the instruction has no result type or a void one, so a
  // handler that produced nothing is noticed here.
  if (r)
    xlt_push_pyr_ssa(b, w_dest[1], r);
  else
    xlt_fail_if(b, dest && dest->base_type != xlt_base_type_void, "%s", "dest_type == NULL");
}

// ---------------------------------------------------------------------------
// Vector loads and stores

unsigned element_size(const glsl_type *t)
{
  return glsl_get_bit_size(t) / 8;
}

// Takes the whole instruction, w[0] included. A load has its result type and id in w[1] and w[2],
// the offset in w[5] and the pointer in w[6]. A store has data, offset and pointer in w[5] to
// w[7].
void handle_v_load_store(xlt_builder *b, const uint32_t *w, unsigned count, bool load, bool aligned,
                         pyr_rounding_mode rounding, bool has_rounding)
{
  pyr_builder *nb = &b->nb;
  xlt_fail_if(b, count < (load ? 7u : 8u), "OpenCL.std vector %s has %u words", load ? "load" : "store", count);
  xlt_type *value_type;
  if (load) {
    value_type = xlt_value(b, w[1], xlt_value_type_type)->type;
  } else {
    value_type = xlt_untyped_value(b, w[5])->type;
    xlt_fail_if(b, !value_type, "Value %u does not have a type", w[5]);
  }
  const uint32_t offset_id = load ? w[5] : w[6], ptr_id = load ? w[6] : w[7];
  xlt_pointer *ptr = xlt_value(b, ptr_id, xlt_value_type_pointer)->pointer;
  xlt_fail_if(b, !value_type->type || !glsl_type_is_vector_or_scalar(value_type->type), "%s",
              "vload/vstore of a value that is not a vector or scalar");
  xlt_fail_if(b, !ptr->type->pointed || !ptr->type->pointed->type, "%s", "vload/vstore through an untyped pointer");
  const glsl_type *vt = value_type->type;
  unsigned n = glsl_get_vector_elements(vt);
  // The aligned forms space three-component vectors like four-component ones. At offset 2 an
  // aligned load starts at element 8 and a packed one at element 6; both then access only three
  // elements.
  if (aligned && n == 3)
    n = 4;
  pyr_def *offset = xlt_get_pyr_ssa(b, offset_id);
  // The offset counts whole vectors, so it is scaled to elements here.
  pyr_def *index = n == 0 ? pyr_imm_intN_t(nb, 0, offset->bit_size) : n == 1 ? offset : pyr_imul_imm(nb, offset, n);

  // The packed forms promise only the alignment of one element, the aligned forms that of the
  // whole vector.
  unsigned alignment = aligned ? glsl_get_cl_alignment(vt) : element_size(vt);
  xlt_type *elem = ptr->type->pointed;
  const glsl_type *et = elem->type;
  const glsl_base_type vbase = glsl_get_base_type(vt), pbase = glsl_get_base_type(et);
  // The one conversion allowed is between half in memory and float or double in registers.
  if (pbase != vbase) {
    xlt_fail_if(b, pbase != GLSL_TYPE_FLOAT16 || (vbase != GLSL_TYPE_FLOAT && vbase != GLSL_TYPE_DOUBLE), "%s",
                "vload/vstore cannot do type conversion. vload/vstore_half can only convert from half to other "
                "floating-point types.");
    // The alignment was computed from the wider register type, so it is scaled to the half in
    // memory: 4 / 2 = 2 for float and 8 / 4 = 2 for double. An aligned float4 goes from 16 to 8.
    alignment /= vbase == GLSL_TYPE_FLOAT ? 2 : 4;
  }
  pyr_deref_instr *deref = xlt_pointer_to_deref(b, ptr);
  // The cast states the alignment worked out above, so accesses do not rely on a stricter one
  // implied by the pointer's type. It also makes the pointee the memory element that the index
  // steps over.
  pyr_deref_instr *cast = pyr_build_deref_cast_with_alignment(nb, deref, deref->modes, et, ptr->type->stride,
                                                              alignment ? alignment : 1, 0);
  const unsigned comps = glsl_get_vector_elements(vt);
  if (load) {
    pyr_def *c[16];
    // One load per component, so no vector access is formed on memory that is only
    // element-aligned. Halves are widened right after each load.
    for (unsigned i = 0; i < comps; i++) {
      pyr_def *idx = pyr_iadd(nb, index, pyr_imm_intN_t(nb, i, index->bit_size));
      pyr_deref_instr *d = pyr_build_deref_ptr_as_array(nb, cast, idx);
      c[i] = xlt_local_load(b, d, ptr->type->access)->def;
      if (pbase != vbase)
        c[i] = vbase == GLSL_TYPE_FLOAT ? pyr_f2f32(nb, c[i]) : pyr_f2f64(nb, c[i]);
    }
    xlt_push_pyr_ssa(b, w[2], pyr_vec(nb, c, comps));
    return;
  }
  pyr_def *data = xlt_get_pyr_ssa(b, w[5]);
  for (unsigned i = 0; i < comps; i++) {
    pyr_def *idx = pyr_iadd(nb, index, pyr_imm_intN_t(nb, i, index->bit_size));
    pyr_deref_instr *d = pyr_build_deref_ptr_as_array(nb, cast, idx);
    pyr_def *v = pyr_channel(nb, data, i);
    if (pbase != vbase) {
      // Only the _r forms name a rounding mode and need the explicit conversion; the others use
      // the plain narrowing opcode.
      if (has_rounding)
        v = _pyr_build_convert_alu_types(b, 16, v, pyr_alu_type(pyr_type_float | v->bit_size), pyr_type_float16,
                                         rounding, false);
      else if (v->bit_size != 16)
        v = pyr_f2f16(nb, v);
    }
    xlt_ssa_value *sv = xlt_create_ssa_value(b, et);
    sv->def = v;
    xlt_local_store(b, sv, d, ptr->type->access);
  }
}

} // namespace

// Appends the bytes of the constant char array behind the pointer to the
// record's string block; returns where they start.
uint32_t xlt_add_printf_string(xlt_builder *b, uint32_t ptr_id, pyr_printf_info *info)
{
  pyr_deref_instr *deref = xlt_pyr_deref(b, ptr_id);
  // Walks from the pointer back to the variable it is based on. Array steps must have a constant
  // index of 0, because the bytes are copied from the start of the array and an offset would be
  // lost.
  while (deref && deref->deref_type != pyr_deref_type_var) {
    pyr_deref_instr *parent = pyr_deref_instr_parent(deref);
    xlt_fail_if(b, !parent, "%s", "Printf string argument must be a pointer to a constant variable");
    if (deref->deref_type == pyr_deref_type_array || deref->deref_type == pyr_deref_type_ptr_as_array)
      xlt_fail_if(b, !pyr_src_is_const(deref->arr.index) || pyr_src_as_uint(deref->arr.index) != 0, "%s",
                  "parent.comp == 0");
    deref = parent;
  }
  xlt_fail_if(b, !deref || !deref->var || !(deref->var->data.mode & pyr_var_mem_constant), "%s",
              "Printf string argument must be a pointer to a constant variable");
  pyr_variable *var = deref->var;
  xlt_fail_if(b, !var->constant_initializer, "%s", "Printf string argument must have an initializer");
  const glsl_type *t = var->type;
  xlt_fail_if(b, !glsl_type_is_array(t) || (glsl_get_base_type(glsl_get_array_element(t)) != GLSL_TYPE_INT8 &&
                                            glsl_get_base_type(glsl_get_array_element(t)) != GLSL_TYPE_UINT8),
              "%s", "Printf string must be an char array");
  const pyr_constant *c = var->constant_initializer;
  const unsigned len = glsl_get_length(t);
  const uint32_t start = info->string_size;
  // Growing the block may move it, so any pointer into info->strings held by a caller is stale
  // after this function.
  info->strings = reralloc(b->shader, info->strings, char, start + len + 1);
  bool terminated = false;
  for (unsigned i = 0; i < len; i++) {
    // A null constant, or elements missing at the end of the initializer, count as zero bytes,
    // which can also supply the terminator.
    const char ch = c->is_null_constant || i >= c->num_elements ? 0 : char(c->elements[i]->values[0].u8);
    info->strings[start + i] = ch;
    terminated |= ch == 0;
  }
  // The block grows by the array length, terminator included. A char[3] holding %d occupies bytes
  // 0 to 2, and the next string starts at 3.
  info->string_size = start + len;
  xlt_fail_if(b, !terminated, "%s", "Printf string must be null terminated");
  return start;
}

namespace {

void handle_printf(xlt_builder *b, const uint32_t *w_src, unsigned num_srcs, const uint32_t *w_dest)
{
  pyr_builder *nb = &b->nb;
  // With printf disabled the call yields -1, and neither the format nor the arguments are looked
  // at.
  if (!b->options.debug_printf) {
    xlt_push_pyr_ssa(b, w_dest[1], pyr_imm_int(nb, -1));
    return;
  }
  xlt_fail_if(b, num_srcs < 1, "%s", "printf without a format string");
  pyr_shader *s = b->shader;
  // The array of records may move when it grows, so records are addressed by index, not by
  // pointers kept from before.
  s->printf_info = reralloc(s, s->printf_info, pyr_printf_info, s->printf_info_count + 1);
  const uint32_t record = s->printf_info_count++;
  pyr_printf_info *info = &s->printf_info[record];
  *info = {};
  const unsigned num_args = num_srcs - 1;
  info->num_args = num_args;
  info->arg_sizes = ralloc_array(s, uint32_t, num_args ? num_args : 1);
  // The format goes in first, while the new record's string block is still empty, so it starts at
  // byte 0. The specifier search below relies on that.
  xlt_add_printf_string(b, w_src[0], &s->printf_info[record]);

  glsl_struct_field *fields = linear_zalloc_array(b->lin_ctx, glsl_struct_field, num_args ? num_args : 1);
  pyr_def **args = linear_alloc_array(b->lin_ctx, pyr_def *, num_args ? num_args : 1);
  unsigned offset = 0;
  for (unsigned i = 0; i < num_args; i++) {
    xlt_value *v = xlt_untyped_value(b, w_src[1 + i]);
    const glsl_type *t;
    // A pointer argument is stored as an unsigned integer of its own width, which serves %p and
    // leaves room for the string offset of %s.
    if (v->value_type == xlt_value_type_pointer) {
      args[i] = xlt_pointer_to_ssa(b, v->pointer);
      t = glsl_vector_type(args[i]->bit_size == 64 ? GLSL_TYPE_UINT64 : GLSL_TYPE_UINT, 1);
    } else {
      xlt_ssa_value *sv = xlt_ssa_value_for_id(b, w_src[1 + i]);
      xlt_fail_if(b, !glsl_type_is_vector_or_scalar(sv->type), "%s", "printf argument is not a vector or scalar");
      args[i] = sv->def;
      t = sv->type;
    }
    // Each argument starts at the next multiple of 4, whatever its type. A char followed by a
    // double gets offsets 0 and (1 + 3) & ~3 = 4, so the double is not aligned to 8.
    offset = (offset + 3) & ~3u;
    fields[i].type = t;
    fields[i].name = ralloc_asprintf(s, "arg_%u", i + 1);
    fields[i].location = -1;
    fields[i].offset = int32_t(offset);
    const unsigned size = glsl_get_cl_size(t);
    s->printf_info[record].arg_sizes[i] = size;
    offset += size;
  }

  size_t pos = 0;
  const char *format = nullptr;
  if (num_args) {
    const glsl_type *type = glsl_struct_type_with_explicit_alignment(fields, num_args, "printf", true, 0);
    pyr_variable *var = pyr_local_variable_create(nb->impl, type, "printf");
    pyr_deref_instr *deref = pyr_build_deref_var(nb, var);
    for (unsigned i = 0; i < num_args; i++) {
      // Fetched again for each argument, since adding a string for %s may have moved the block
      // that format points to.
      info = &s->printf_info[record];
      format = info->strings;
      const size_t spec = util_printf_next_spec_pos(format, pos);
      // Arguments are paired with specifiers in order, so the search resumes after the one just
      // found. Once there are no more, pos stays at the end of the format and further arguments
      // are stored as plain values.
      pos = spec == size_t(-1) ? strlen(format) : spec + 1;
      pyr_def *value = args[i];
      if (spec != size_t(-1) && format[spec] == 's') {
        // The text of a %s argument is copied into the record, and its byte offset there is stored
        // in place of the address. The width stays that of the pointer, so the field type chosen
        // earlier still fits.
        const uint32_t at = xlt_add_printf_string(b, w_src[1 + i], info);
        value = pyr_imm_intN_t(nb, at, args[i]->bit_size);
      }
      pyr_deref_instr *field = pyr_build_deref_struct(nb, deref, i);
      _pyr_build_store_deref(nb, &field->def, value, {.write_mask = pyr_component_mask(value->num_components), .access = 0});
    }
    // fmt_idx counts from 1: the first record, index 0, is passed as 1.
    pyr_def *r = _pyr_build_printf(nb, &deref->def, {.fmt_idx = record + 1});
    xlt_push_pyr_ssa(b, w_dest[1], r);
  } else {
    // Without arguments there is no struct to point to, so an undefined value fills the operand.
    pyr_def *r = _pyr_build_printf(nb, xlt_undef_def(b, 1, 32), {.fmt_idx = record + 1});
    xlt_push_pyr_ssa(b, w_dest[1], r);
  }
  s->info.uses_printf = true;
}

} // namespace

bool xlt_handle_opencl_instruction(xlt_builder *b, uint32_t number, const uint32_t *w, unsigned count)
{
  // 111 to 140 and 188 to 200 are gaps in the instruction set. Numbers that pass but have neither
  // a handler nor a table row fail later in library_call.
  xlt_fail_if(b, number > cl_u_mad_hi || (number >= 111 && number <= 140) || (number >= 188 && number <= 200),
              "unhandled opencl opc: %u\n", number);
  // Five words come before the operands: opcode, result type, result id, set id and instruction
  // number. The check keeps count - 5 from wrapping around.
  xlt_fail_if(b, count < 5, "OpenCL.std instruction %u has %u words", number, count);
  const uint32_t *srcs = w + 5, *dest = w + 1;
  const unsigned n = count - 5;
  switch (number) {
  case cl_round: handle_instr(b, number, srcs, n, dest, handle_round); return true;
  // A prefetch is only a hint and returns void, so it is accepted without emitting code.
  case cl_prefetch: return true;
  case cl_vloadn:
  case cl_vload_half:
  case cl_vload_halfn:
  case cl_vloada_halfn:
    handle_v_load_store(b, w, count, true, number == cl_vloada_halfn, pyr_rounding_mode_undef, false);
    return true;
  case cl_vstoren:
  case cl_vstore_half:
  case cl_vstore_halfn:
  case cl_vstorea_halfn:
    handle_v_load_store(b, w, count, false, number == cl_vstorea_halfn, pyr_rounding_mode_undef, false);
    return true;
  case cl_vstore_half_r:
  case cl_vstore_halfn_r:
  case cl_vstorea_halfn_r:
    // The rounding mode sits in w[8], one word beyond what handle_v_load_store checks for itself.
    xlt_fail_if(b, count < 9, "OpenCL.std instruction %u has %u words, needs a rounding mode", number, count);
    handle_v_load_store(b, w, count, false, number == cl_vstorea_halfn_r, xlt_rounding_mode_to_pyr(b, w[8]), true);
    return true;
  case cl_shuffle: handle_instr(b, number, srcs, n, dest, handle_shuffle); return true;
  case cl_shuffle2: handle_instr(b, number, srcs, n, dest, handle_shuffle2); return true;
  case cl_printf: handle_printf(b, srcs, n, dest); return true;
  default: break;
  }
  // Has to come before the handler, because library_call reads fp_math_ctrl while it emits code.
  // The first operand is passed only if there is one.
  xlt_handle_fp_fast_math(b, xlt_untyped_value(b, w[2]), n ? xlt_untyped_value(b, w[5]) : nullptr);
  handle_instr(b, number, srcs, n, dest, is_single(number) ? handle_alu : handle_special);
  // Reset so that this instruction's math flags do not carry over to the code built next.
  b->nb.fp_math_ctrl = 0;
  return true;
}

namespace {

pyr_def *handle_core(xlt_builder *b, uint32_t opcode, const operands &ops, xlt_type *dest)
{
  if (opcode == SpvOpGroupWaitEvents) {
    // The events themselves are not used: a workgroup barrier with acquire and release over shared
    // and global memory does the waiting for all copies at once.
    _pyr_build_barrier(&b->nb, {.execution_scope = SCOPE_WORKGROUP,
                                .memory_scope = SCOPE_DEVICE,
                                .memory_semantics = XLT_MEM_ACQUIRE | XLT_MEM_RELEASE,
                                .memory_modes = uint32_t(pyr_var_mem_shared | pyr_var_mem_global)});
    return nullptr;
  }
  // OpGroupAsyncCopy: three-component vectors travel as four.
  xlt_type *types[k_max_srcs];
  for (unsigned i = 0; i < ops.n; i++) {
    types[i] = ops.t[i];
    xlt_type *p = types[i]->base_type == xlt_base_type_pointer ? types[i]->pointed : nullptr;
    // A three-component vector takes up the space of four in OpenCL memory, so the four-component
    // overload moves the same bytes. Only the types used for the name change, on copies; the
    // pointer values stay as they are.
    if (p && p->type && glsl_type_is_vector(p->type) && glsl_get_vector_elements(p->type) == 3) {
      xlt_type *vec4 = xlt_type_copy(b, p);
      vec4->type = glsl_vector_type(glsl_get_base_type(p->type), 4);
      xlt_type *ptr = xlt_type_copy(b, types[i]);
      ptr->pointed = vec4;
      types[i] = ptr;
    }
  }
  pyr_deref_instr *ret = nullptr;
  // The const mask 2 is bit 1, so the source's pointee, the second operand, is mangled as const.
  // The half mask is 0, so no float32 version is tried.
  call_mangled_function(b, "async_work_group_strided_copy", 0, 2, ops.n, types, dest, ops.v, &ret);
  return _pyr_build_load_deref(&b->nb, glsl_get_vector_elements(dest->type), glsl_get_bit_size(dest->type), &ret->def);
}

} // namespace

bool xlt_handle_opencl_core_instruction(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count)
{
  switch (opcode) {
  case SpvOpGroupWaitEvents:
    xlt_fail_if(b, count < 2, "%s has %u words", "OpGroupWaitEvents", count);
    // There is no result here, hence the null destination. The operands start at w[2], after the
    // execution scope.
    handle_instr(b, opcode, w + 2, count - 2, nullptr, handle_core);
    return true;
  case SpvOpGroupAsyncCopy:
    xlt_fail_if(b, count < 4, "%s has %u words", "OpGroupAsyncCopy", count);
    // Skips result type, result id and execution scope; destination, source, element count, stride
    // and event remain.
    handle_instr(b, opcode, w + 4, count - 4, w + 1, handle_core);
    return true;
  // False tells the caller that the opcode was not handled here and nothing was emitted.
  default: return false;
  }
}
