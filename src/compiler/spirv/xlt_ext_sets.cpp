// The non-semantic instruction sets (debug break, shader debug locations,
// debug printf, the DXIL translator's quirk markers) and the internal set.
// Operands of an OpExtInst start at word 5.
#include "compiler/pyr/pyr_deref.h"
#include "compiler/spirv/xlt_private.h"

namespace {

// The count covers the whole instruction with its opcode word, so reading w[5] needs a count of at
// least 6. Call this before the operand is read.
void need_words(xlt_builder *b, unsigned count, unsigned need)
{
  xlt_fail_if(b, count < need, "%s has %u words, needs at least %u", "OpExtInst", count, need);
}

} // namespace

bool xlt_handle_non_semantic_debug_break_instruction(xlt_builder *b, uint32_t, const uint32_t *, unsigned)
{
  _pyr_build_debug_break(&b->nb);
  return true;
}

// Acts on two instruction numbers and accepts the rest without effect, since debug information
// does not change what the shader computes.
bool xlt_handle_non_semantic_debug_info(xlt_builder *b, uint32_t ext_opcode, const uint32_t *w, unsigned count)
{
  switch (ext_opcode) {
  case 35: { // DebugSource
    need_words(b, count, 6);
    const char *text = xlt_value(b, w[5], xlt_value_type_string)->str;
    // The id indexes b->values on the next check, so its range has to be tested first.
    xlt_fail_if(b, w[2] >= b->value_id_bound, "SPIR-V id %u is out-of-bounds", w[2]);
    xlt_fail_if(b, b->values[w[2]].value_type != xlt_value_type_invalid,
                "SPIR-V id %u has already been written by another instruction", w[2]);
    // The result id becomes a string value with the same text pointer as the file name, so a later
    // DebugLine can pass the DebugSource id to the ordinary string lookup.
    xlt_push_value(b, w[2], xlt_value_type_string)->str = text;
    return true;
  }
  case 103: // DebugLine
    need_words(b, count, 10);
    // Line and column arrive as ids of constants, not as literals. The file, line and column stay
    // in the builder until something sets them again.
    b->current_file = xlt_value(b, w[5], xlt_value_type_string)->str;
    b->current_line = int(xlt_constant_uint(b, w[6]));
    b->current_col = int(xlt_constant_uint(b, w[8]));
    return true;
  default: return true;
  }
}

// Registers the format string with the shader, stores the arguments in a local struct and hands
// the printf intrinsic that struct's deref and the format's index.
bool xlt_handle_debug_printf(xlt_builder *b, uint32_t ext_opcode, const uint32_t *w, unsigned count)
{
  xlt_fail_if(b, ext_opcode != 1, "%s", "ext_opcode == 1");
  need_words(b, count, 6);
  const char *format = xlt_value(b, w[5], xlt_value_type_string)->str;
  const unsigned num_args = count - 6;

  // Each argument as unsigned words of its bit size; a 3-vector takes the
  // room of a 4-vector and every field starts on a 4-byte boundary.
  pyr_def **args = linear_alloc_array(b->lin_ctx, pyr_def *, num_args ? num_args : 1);
  glsl_struct_field *fields = linear_zalloc_array(b->lin_ctx, glsl_struct_field, num_args ? num_args : 1);
  // Allocated on the shader, not on lin_ctx, because printf_info keeps this pointer.
  uint32_t *sizes = ralloc_array(b->shader, uint32_t, num_args ? num_args : 1);
  unsigned offset = 0;
  for (unsigned i = 0; i < num_args; i++) {
    args[i] = xlt_get_pyr_ssa(b, w[6 + i]);
    const unsigned comps = args[i]->num_components, bits = args[i]->bit_size;
    // Rejects booleans, which are one bit wide and would get a size of zero bytes.
    xlt_fail_if(b, bits < 8, "%s", "bit_size >= 8");
    glsl_base_type base = bits == 8 ? GLSL_TYPE_UINT8 : bits == 16 ? GLSL_TYPE_UINT16 : bits == 64 ? GLSL_TYPE_UINT64
                                                                                                     : GLSL_TYPE_UINT;
    fields[i].type = glsl_vector_type(base, comps);
    fields[i].name = ralloc_asprintf(b->shader, "arg%u", i);
    fields[i].location = -1;
    fields[i].offset = int32_t(offset);
    sizes[i] = bits * (comps == 3 ? 4 : comps) / 8;
    // An 8-bit scalar at offset 0 has size 1 and moves the next field to 4; a 32-bit 3-vector
    // there has size 16 and moves the next to 20.
    offset = (offset + sizes[i] + 3) & ~3u;
  }

  pyr_shader *s = b->shader;
  s->info.uses_printf = true;
  // Growing the array can move it, so the reference to the new entry is taken afterwards.
  s->printf_info = reralloc(s, s->printf_info, pyr_printf_info, s->printf_info_count + 1);
  pyr_printf_info &info = s->printf_info[s->printf_info_count++];
  info.num_args = num_args;
  info.arg_sizes = sizes;
  info.string_size = uint32_t(strlen(format) + 1);
  info.strings = ralloc_strdup(s, format);
  // Read after the increment, so indices start at 1 for the first format.
  const uint32_t fmt_idx = s->printf_info_count;

  if (!num_args) {
    _pyr_build_printf(&b->nb, pyr_undef(&b->nb, 1, 32), {.fmt_idx = fmt_idx});
    return true;
  }
  const glsl_type *type = glsl_struct_type_with_explicit_alignment(fields, num_args, "packed_args", false, 0);
  pyr_variable *var = pyr_local_variable_create(b->nb.impl, type, "packed_args");
  pyr_deref_instr *deref = pyr_build_deref_var(&b->nb, var);
  for (unsigned i = 0; i < num_args; i++) {
    pyr_deref_instr *field = pyr_build_deref_struct(&b->nb, deref, i);
    _pyr_build_store_deref(&b->nb, &field->def, args[i],
                           {.write_mask = pyr_component_mask(args[i]->num_components), .access = 0});
  }
  _pyr_build_printf(&b->nb, &deref->def, {.fmt_idx = fmt_idx});
  return true;
}

// Other NonSemantic sets carry nothing to translate.
bool xlt_handle_non_semantic_instruction(xlt_builder *, uint32_t, const uint32_t *, unsigned)
{
  return true;
}

bool xlt_handle_dxil_quirk(xlt_builder *b, uint32_t ext_opcode, const uint32_t *, unsigned)
{
  if (ext_opcode == 15)
    b->shader->info.cs.dxil_quirk = true;
  return true;
}

bool xlt_handle_zuna_internal(xlt_builder *b, uint32_t ext_opcode, const uint32_t *w, unsigned count)
{
  if (ext_opcode > 1)
    return true;
  need_words(b, count, 6);
  pyr_def *src = xlt_get_pyr_ssa(b, w[5]);
  // A source that is already 16 bits wide has nothing to round and is passed on unchanged.
  if (src->bit_size != 16)
    src = ext_opcode == 0 ? pyr_f2f16_ru(&b->nb, src) : pyr_f2f16_rd(&b->nb, src);
  xlt_push_pyr_ssa(b, w[2], src);
  return true;
}
