/*
 * Builds small compute shaders, runs a lowering on them and reads the result back, next to the
 * option set and memory lowerings such tests share. In the fold harness a use intrinsic at the end
 * of the body holds the value, so after lowering and constant folding the result is found through
 * that intrinsic rather than through the pointer the build callback returned. The memory helpers
 * run their passes in a fixed order and join progress with |=, so a later pass runs whatever an
 * earlier one reported.
 */
#include "pyr_lowering_test.h"

#include <algorithm>

#include "compiler/pyr/pyr_constant_eval.h"
#include "compiler/pyr/pyr_print.h"
#include "pyr_validate.h"

const pyr_compiler_options *pyr_test_backend_options()
{
  // Built on the first call and kept for the life of the program, so a shader may go on holding
  // the pointer.
  static const pyr_compiler_options options = [] {
    pyr_compiler_options o = {};
    o.fused_mul_add_16 = 0x12;
    o.fused_mul_add_32 = 0x12;
    o.fused_mul_add_64 = 0x12;
    o.int64_lowering_mask = 0xffffffff;
    o.doubles_lowering_mask = 0xffffffff;
    o.emulate_mul_high = 1;
    o.prefer_imul = 0;
    o.has_global_offset = 1;
    o.helper_invocation_from_sample_mask = 1;
    o.local_index_from_local_id = 1;
    o.local_id_from_local_index = 0;
    o.has_global_invocation_id = 0;
    o.layer_input_to_sysval = 0;
    o.compact_view_index = true;
    return o;
  }();
  return &options;
}

pyr_mem_access_request pyr_test_backend_mem_access(uint32_t op, uint32_t bytes, uint32_t bit_size,
                                                   uint32_t align_mul, uint32_t align_offset, bool, uint32_t,
                                                   const void *)
{
  // The lowest set bit of the offset is the alignment that is certain: align_mul 16 with offset 12
  // gives 4. A zero offset leaves align_mul itself.
  const unsigned align = align_offset ? align_offset & -align_offset : align_mul;
  unsigned chunk = (bytes & 1) || align == 1 ? 8 : align == 2 || (bytes & 2) ? 16 : std::min(bit_size, 32u);
  if (op == pyr_intrinsic_load_ubo)
    chunk = 32;
  // Six bytes at alignment 4 give 16-bit pieces and n = 3. A 2-byte uniform load is smaller than
  // its 32-bit piece, so the count is raised from 0 to 1.
  const unsigned n = bytes < chunk / 8 ? 1 : std::min(bytes / (chunk / 8), 4u);
  return {uint8_t(n), uint8_t(chunk), uint16_t(chunk / 8), pyr_mem_access_shift_per_component};
}

static bool atomic_supported(const pyr_instr *instr, const void *)
{
  return pyr_instr_as_intrinsic(instr)->def.bit_size != 64;
}

static unsigned vec4_slots(const glsl_type *t, bool)
{
  unsigned size, align;
  glsl_get_natural_size_align_bytes(t, &size, &align);
  // Rounds up to whole 16-byte rows: 12 bytes take 1, 20 bytes take 2.
  return (size + 15) / 16;
}

bool pyr_test_backend_memory_lowering(pyr_shader *shader)
{
  pyr_lower_mem_access_bit_sizes_options o = {};
  o.callback = pyr_test_backend_mem_access;
  o.modes = pyr_var_mem_ubo | pyr_var_mem_ssbo | pyr_var_mem_constant | pyr_var_function_temp |
            pyr_var_mem_shared | pyr_var_mem_global;
  bool p = pyr_lower_atomics(shader, atomic_supported);
  p |= pyr_lower_mem_access_bit_sizes(shader, &o);
  p |= pyr_lower_amul(shader, vec4_slots);
  p |= pyr_lower_ubo_vec4(shader);
  return p;
}

pyr_lower_fold_result pyr_lower_then_fold(const std::function<pyr_def *(pyr_builder *)> &build,
                                          const std::function<bool(pyr_shader *)> &lower,
                                          const pyr_compiler_options *options)
{
  pyr_lower_fold_result r;
  glsl_type_singleton_init_or_ref();
  pyr_builder b = pyr_builder_init_simple_shader(ZUNA_SHADER_COMPUTE,
                                                 options ? options : pyr_test_backend_options(),
                                                 "lower_then_fold");
  pyr_def *value = build(&b);
  _pyr_build_use(&b, value);
  pyr_shader *shader = b.shader;
  r.pass_progress = lower(shader);
  // The first validation comes before folding, so a problem left by the pass is not blamed on
  // folding; the later one only fills an empty report.
  r.report = pyr_validate_shader(shader);
  pyr_opt_constant_folding(shader);
  if (r.report.empty())
    r.report = pyr_validate_shader(shader);

  // The use is the last instruction of the body.
  pyr_instr *last = pyr_block_last_instr(pyr_impl_last_block(pyr_shader_get_entrypoint(shader)));
  if (last && last->type == pyr_instr_type_intrinsic &&
      pyr_instr_as_intrinsic(last)->intrinsic == pyr_intrinsic_use) {
    pyr_def *v = pyr_instr_as_intrinsic(last)->src[0].def;
    pyr_instr *def = pyr_def_instr(v);
    if (def->type == pyr_instr_type_load_const) {
      r.constant = true;
      for (unsigned c = 0; c < v->num_components; c++)
        r.values.push_back(pyr_const_value_as_uint(pyr_instr_as_load_const(def)->value[c], v->bit_size));
    }
  }
  // The printed IR is allocated on the shader, so it must be copied into the result before the
  // shader is freed.
  if (!r.constant && r.report.empty())
    r.report = pyr_shader_as_str(shader, shader);
  ralloc_free(shader);
  glsl_type_singleton_decref();
  return r;
}

void pyr_test_shared_size_align(const glsl_type *t, unsigned *size, unsigned *align)
{
  // Alignment is that of one component, so a 32-bit vec3 takes 12 bytes at alignment 4, without
  // padding to 16.
  unsigned comp = glsl_type_is_boolean(t) ? 4 : glsl_get_bit_size(t) / 8;
  *size = comp * glsl_get_vector_elements(t);
  *align = comp;
}

bool pyr_test_driver_explicit_io(pyr_shader *s)
{
  bool p = pyr_lower_explicit_io(s, pyr_var_mem_push_const, pyr_address_format_offset32);
  p |= pyr_lower_explicit_io(s, pyr_var_mem_ubo | pyr_var_mem_ssbo, pyr_address_format_index2_offset);
  p |= pyr_convert_address_format(s, pyr_var_mem_global, pyr_address_format_global64,
                                  pyr_address_format_global64_offset32);
  p |= pyr_lower_explicit_io(s, pyr_var_mem_global, pyr_address_format_global64_offset32);
  if (s->info.stage == ZUNA_SHADER_COMPUTE) {
    // Shared variables get their layout first, because the next step turns accesses to them into
    // plain offsets.
    p |= pyr_lower_vars_to_explicit_types(s, pyr_var_mem_shared, pyr_test_shared_size_align);
    p |= pyr_lower_explicit_io(s, pyr_var_mem_shared, pyr_address_format_offset32);
  }
  return p;
}
