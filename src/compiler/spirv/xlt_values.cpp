// The value table, SSA value trees, the instruction walker and the
// diagnostics every handler reports through.
#include <algorithm>
#include <string.h>

#include "compiler/spirv/xlt_private.h"
#include "compiler/pyr/pyr_print.h"
#include "util/log.h"
#include "util/os_misc.h"

// The table is indexed by the enum's numeric value, so its order has to follow the enum. It holds
// twelve names: 11 gives "image_pointer", and 12 or more gives "unknown" instead of a read past
// the end.
const char *xlt_value_type_to_string(xlt_value_type type)
{
  static const char *const names[] = {"invalid", "undef", "string", "decoration_group",
                                      "type", "constant", "pointer", "function",
                                      "block", "ssa", "extension", "image_pointer"};
  return type < sizeof(names) / sizeof(names[0]) ? names[type] : "unknown";
}

// ---------------------------------------------------------------------------
// Diagnostics

static void vlogf(xlt_builder *b, int level, size_t offset, const char *fmt, va_list args)
{
  // With no callback installed there is nobody to receive the text, so it is not even formatted.
  if (!b->options.debug_callback)
    return;
  // The string has no ralloc parent, so it must be freed below. The callback gets a pointer that
  // is valid only during the call and has to copy what it wants to keep.
  char *msg = ralloc_vasprintf(nullptr, fmt, args);
  if (msg)
    b->options.debug_callback(b->options.debug_callback_data, level, offset, msg);
  ralloc_free(msg);
}

void xlt_logf(xlt_builder *b, int level, size_t offset, const char *fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  vlogf(b, level, offset, fmt, args);
  va_end(args);
}

// Builds the report piece by piece on one growing string: header, indented message, byte offset,
// then the source position if one is known. The offset is the one xlt_foreach_instruction stored
// for the instruction being handled, so the report points at that instruction rather than at the
// failing operand.
void xlt_log_err(xlt_builder *b, int level, const char *header, const char *fmt, va_list args)
{
  if (!b->options.debug_callback)
    return;
  char *msg = ralloc_strdup(nullptr, header);
  ralloc_asprintf_append(&msg, "    ");
  ralloc_vasprintf_append(&msg, fmt, args);
  ralloc_asprintf_append(&msg, "\n    %zu bytes into the SPIR-V binary", b->spirv_offset);
  // OpLine sets the file and OpNoLine clears it, so the line and column are printed only while a
  // source position is in force.
  if (b->current_file)
    ralloc_asprintf_append(&msg, "\n    in SPIR-V source file %s, line %d, col %d", b->current_file,
                           b->current_line, b->current_col);
  if (msg)
    b->options.debug_callback(b->options.debug_callback_data, level, b->spirv_offset, msg);
  ralloc_free(msg);
}

void _xlt_warn(xlt_builder *b, const char *, unsigned, const char *fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  xlt_log_err(b, XLT_DEBUG_WARNING, "SPIR-V WARNING:\n", fmt, args);
  va_end(args);
}

void _xlt_err(xlt_builder *b, const char *, unsigned, const char *fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  xlt_log_err(b, XLT_DEBUG_ERROR, "SPIR-V ERROR:\n", fmt, args);
  va_end(args);
}

// Only the text up to the first newline is logged, through the "%.*s" precision: "bad id\nmore" is
// cut to its first 6 characters. If formatting fails, the precision is 0 and the string empty, so
// the line is still written without a reason.
void xlt_log_refusal(xlt_builder *b, const char *fmt, va_list args)
{
  char *msg = ralloc_vasprintf(nullptr, fmt, args);
  zuna_log(ZUNA_LOG_ERROR, "ZUNA", "%s shader: refused: SPIR-V parsing failed: %.*s, %zu bytes into the SPIR-V binary",
           _zuna_shader_stage_to_string(b->entry_point_stage), msg ? int(strcspn(msg, "\n")) : 0, msg ? msg : "",
           b->spirv_offset);
  ralloc_free(msg);
}

// Does not return: it reports the failure and then throws xlt_failure, so code after a failed
// check can rely on the condition that was checked. Dumps are made before the throw, while the
// builder's state is still that of the failing instruction.
void _xlt_fail(xlt_builder *b, const char *, unsigned, const char *fmt, ...)
{
  if (zuna_spirv_debug & XLT_DEBUG_VALUES)
    xlt_dump_values(b, stderr);
  va_list args;
  va_start(args, fmt);
  xlt_log_err(b, XLT_DEBUG_ERROR, "SPIR-V parsing FAILED:\n", fmt, args);
  va_end(args);
  // The application's messengers get the whole report; the log one line.
  va_start(args, fmt);
  // The argument list was used up by the first formatting, which is why it is ended and started
  // again before this second pass.
  xlt_log_refusal(b, fmt, args);
  va_end(args);
  if (const char *dir = os_get_option_secure("ZUNA_SPIRV_FAIL_DUMP_PATH"))
    xlt_dump_shader(b, dir, "fail");
  throw xlt_failure{};
}

// ---------------------------------------------------------------------------
// Lookups

xlt_value *xlt_untyped_value(xlt_builder *b, uint32_t id)
{
  // This check has to come before the table is indexed, since ids are read straight from the
  // module's words.
  xlt_fail_if(b, id >= b->value_id_bound, "SPIR-V id %u is out-of-bounds", id);
  xlt_value *v = &b->values[id];
  // The IR values of a body cannot be used in another.
  xlt_fail_if(b, v->impl && v->impl != b->nb.impl, "SPIR-V id %u is defined in another function", id);
  return v;
}

// The id is looked up again, so a bad id is reported as out of bounds or foreign before any
// mismatch is described. The lookup does not return in that case, and neither does this function
// otherwise.
void _xlt_fail_value_type_mismatch(xlt_builder *b, uint32_t id, xlt_value_type expected)
{
  xlt_value *v = xlt_untyped_value(b, id);
  xlt_fail(b, "SPIR-V id %u is the wrong kind of value: expected '%s' but got '%s'", id,
           xlt_value_type_to_string(expected), xlt_value_type_to_string(v->value_type));
}

void _xlt_fail_value_not_pointer(xlt_builder *b, uint32_t id)
{
  xlt_value *v = xlt_untyped_value(b, id);
  xlt_fail(b, "SPIR-V id %u is the wrong kind of value: expected 'pointer' OR null constant but got '%s' (%s)",
           id, xlt_value_type_to_string(v->value_type),
           (v->flags & XLT_VALUE_NULL_CONSTANT) ? "null constant" : "not null constant");
}

// The usual way to read an id whose kind is fixed by the instruction. Callers such as xlt_get_type
// touch the field that belongs to a kind only after this check has passed.
xlt_value *xlt_value_of_kind(xlt_builder *b, uint32_t id, xlt_value_type kind)
{
  xlt_value *v = xlt_untyped_value(b, id);
  if (v->value_type != kind)
    _xlt_fail_value_type_mismatch(b, id, kind);
  return v;
}

xlt_type *xlt_get_type(xlt_builder *b, uint32_t id)
{
  return xlt_value_of_kind(b, id, xlt_value_type_type)->type;
}

// Takes the id of a value and gives the type recorded for it, whereas xlt_get_type takes the id of
// the type itself. It fails if no type has been recorded yet, so the type has to be set before a
// result is pushed.
xlt_type *xlt_get_value_type(xlt_builder *b, uint32_t id)
{
  xlt_value *v = xlt_untyped_value(b, id);
  xlt_fail_if(b, !v->type, "Value %u does not have a type", id);
  return v->type;
}

// The inverse of the table lookup: the id is the distance from the start of the table. The pointer
// must therefore point into b->values; one to a copy of an entry is refused.
uint32_t xlt_id_for_value(xlt_builder *b, const xlt_value *value)
{
  xlt_fail_if(b, value < b->values || value >= b->values + b->value_id_bound,
              "xlt_value pointer outside the range of valid values");
  return uint32_t(value - b->values);
}

xlt_value *xlt_push_value(xlt_builder *b, uint32_t id, xlt_value_type kind)
{
  // SSA values need their type and shape checked, which only the dedicated function does.
  xlt_fail_if(b, kind == xlt_value_type_ssa,
              "Do not call xlt_push_value for value_type_ssa.  Use xlt_push_ssa_value instead.");
  xlt_value *v = xlt_untyped_value(b, id);
  // Each id may be written once: a slot is free only while it is still of the invalid kind.
  xlt_fail_if(b, v->value_type != xlt_value_type_invalid,
              "SPIR-V id %u has already been written by another instruction", id);
  v->value_type = kind;
  // Pointers may refer to IR of the body being built, so they are tied to it and xlt_untyped_value
  // refuses them elsewhere. Outside any body impl is null, which leaves the pointer usable from
  // every function.
  if (kind == xlt_value_type_pointer || kind == xlt_value_type_image_pointer)
    v->impl = b->nb.impl;
  return v;
}

// ---------------------------------------------------------------------------
// SSA values

uint64_t xlt_type_leaf_count(const glsl_type *type, bool cmat_is_leaf)
{
  // Capping each result at 2^32 keeps the arithmetic from wrapping: a 32-bit length times at most
  // 2^32 still fits in 64 bits, and so does the sum of two capped counts. Without it a deeply
  // nested array could wrap round to a small count and pass the size check.
  constexpr uint64_t cap = uint64_t(1) << 32;
  if (!type || glsl_type_is_vector_or_scalar(type) || (cmat_is_leaf && glsl_type_is_cmat(type)))
    return 1;
  // Lengths multiply through arrays and add up over struct fields; a matrix counts one leaf per
  // column. An array of 4 structs, each a vec4 and a mat3, gives 4 * (1 + 3) = 16. An array of
  // length 0 gives 0.
  if (glsl_type_is_array_or_matrix(type) || glsl_type_is_cmat(type)) {
    const glsl_type *elem = glsl_type_is_cmat(type) ? glsl_get_cmat_element(type)
                            : glsl_type_is_matrix(type) ? glsl_get_column_type(type)
                                                        : glsl_get_array_element(type);
    return std::min(cap, uint64_t(glsl_get_length(type)) * xlt_type_leaf_count(elem, cmat_is_leaf));
  }
  uint64_t n = 0;
  for (unsigned i = 0; i < glsl_get_length(type); i++)
    n = std::min(cap, n + xlt_type_leaf_count(glsl_get_struct_field(type, i), cmat_is_leaf));
  return n;
}

// A composite used as a value becomes one IR value per leaf: an array of
// millions of elements loaded or passed by value is refused, not allocated.
static void check_value_size(xlt_builder *b, const glsl_type *type)
{
  // Passing false counts a cooperative matrix by its elements instead of as a single leaf.
  xlt_fail_if(b, xlt_type_leaf_count(type, false) > XLT_MAX_VALUE_LEAVES, "Type %s is too large to be used as a value",
              glsl_get_type_name(type));
}

// Builds the tree only: the memory is zeroed, so each leaf's def is null until the caller fills it
// in. The size is not checked here, because the check on the root in xlt_create_ssa_value already
// covers every subtree.
static xlt_ssa_value *create_ssa_value(xlt_builder *b, const glsl_type *type)
{
  xlt_ssa_value *v = linear_zalloc(b->lin_ctx, xlt_ssa_value);
  // Values carry the bare type, without layout details, because xlt_push_ssa_value compares bare
  // types by pointer.
  v->type = glsl_get_bare_type(type);
  if (glsl_type_is_vector_or_scalar(type))
    return v;
  unsigned n;
  if (glsl_type_is_array_or_matrix(type) || glsl_type_is_cmat(type)) {
    n = glsl_get_length(type);
    // A composite without members still asks for one slot, so the allocation size is never zero.
    v->elems = linear_zalloc_array(b->lin_ctx, xlt_ssa_value *, n ? n : 1);
    const glsl_type *elem = glsl_type_is_cmat(type) ? glsl_get_cmat_element(type)
                            : glsl_type_is_matrix(type) ? glsl_get_column_type(type)
                                                        : glsl_get_array_element(type);
    for (unsigned i = 0; i < n; i++)
      v->elems[i] = create_ssa_value(b, elem);
    return v;
  }
  xlt_assert(b, glsl_type_is_struct_or_ifc(type));
  n = glsl_get_length(type);
  v->elems = linear_zalloc_array(b->lin_ctx, xlt_ssa_value *, n ? n : 1);
  for (unsigned i = 0; i < n; i++)
    v->elems[i] = create_ssa_value(b, glsl_get_struct_field(type, i));
  return v;
}

xlt_ssa_value *xlt_create_ssa_value(xlt_builder *b, const glsl_type *type)
{
  check_value_size(b, type);
  return create_ssa_value(b, type);
}

// Shared by the code that creates leaves and the code that checks them, so both agree that a
// boolean is one bit wide in the IR.
static unsigned leaf_bit_size(const glsl_type *type)
{
  return glsl_type_is_boolean(type) ? 1 : glsl_get_bit_size(type);
}

static xlt_ssa_value *undef_ssa_value(xlt_builder *b, const glsl_type *type)
{
  xlt_ssa_value *v = linear_zalloc(b->lin_ctx, xlt_ssa_value);
  v->type = glsl_get_bare_type(type);
  // This case comes first because a cooperative matrix is held in a variable rather than in a def
  // or in elems. Readers must look at is_variable before they use either of those.
  if (glsl_type_is_cmat(type)) {
    // An uninitialized matrix temporary.
    v->is_variable = true;
    v->var = pyr_local_variable_create(b->nb.impl, type, "cmat_undef");
    v->type = type;
    return v;
  }
  if (glsl_type_is_vector_or_scalar(type)) {
    // At the top of the body, so the undef dominates every use.
    pyr_builder at = b->nb;
    // Only the copy's cursor moves; the caller goes on emitting where it was.
    at.cursor = pyr_before_cf_list(&b->nb.impl->body);
    v->def = pyr_undef(&at, glsl_get_vector_elements(type), leaf_bit_size(type));
    return v;
  }
  bool composite = glsl_type_is_array_or_matrix(type);
  xlt_assert(b, composite || glsl_type_is_struct_or_ifc(type));
  unsigned n = glsl_get_length(type);
  v->elems = linear_zalloc_array(b->lin_ctx, xlt_ssa_value *, n ? n : 1);
  for (unsigned i = 0; i < n; i++) {
    const glsl_type *elem = !composite ? glsl_get_struct_field(type, i)
                            : glsl_type_is_matrix(type) ? glsl_get_column_type(type)
                                                        : glsl_get_array_element(type);
    v->elems[i] = undef_ssa_value(b, elem);
  }
  return v;
}

xlt_ssa_value *xlt_undef_ssa_value(xlt_builder *b, const glsl_type *type)
{
  check_value_size(b, type);
  return undef_ssa_value(b, type);
}

// Walks the constant and its type side by side and emits immediates for the leaves. Nothing is
// cached, so each use of a constant builds its own tree.
xlt_ssa_value *xlt_const_ssa_value(xlt_builder *b, pyr_constant *constant, const glsl_type *type)
{
  xlt_fail_if(b, !type, "Invalid type for an SSA value");
  // The immediates are placed at the top of the current body, so there has to be one.
  xlt_fail_if(b, !b->nb.impl, "A constant is used as a value outside a function");
  xlt_ssa_value *v = linear_zalloc(b->lin_ctx, xlt_ssa_value);
  v->type = glsl_get_bare_type(type);
  if (glsl_type_is_cmat(type)) {
    // Every element the constant's one value, built at the top of the body
    // so the matrix is filled before any use.
    pyr_builder at = b->nb;
    at.cursor = pyr_before_cf_list(&b->nb.impl->body);
    const glsl_type *elem = glsl_get_cmat_element(type);
    // Only the first component of the constant is read; the construct call below spreads it over
    // the whole matrix.
    pyr_def *value = pyr_build_imm(&at, 1, glsl_get_bit_size(elem), constant->values);
    pyr_variable *var = pyr_local_variable_create(b->nb.impl, type, "cmat_constant");
    _pyr_build_cmat_construct(&at, &pyr_build_deref_var(&at, var)->def, value);
    v->is_variable = true;
    v->var = var;
    v->type = type;
    return v;
  }
  if (glsl_type_is_vector_or_scalar(type)) {
    // At the top of the body, so the constant dominates every use.
    pyr_builder at = b->nb;
    at.cursor = pyr_before_cf_list(&b->nb.impl->body);
    v->def = pyr_build_imm(&at, glsl_get_vector_elements(type), leaf_bit_size(type), constant->values);
    return v;
  }
  const bool composite = glsl_type_is_array_or_matrix(type);
  xlt_assert(b, composite || glsl_type_is_struct_or_ifc(type));
  const unsigned n = glsl_get_length(type);
  // Guards the reads of constant->elements in the loop: a type with 4 members and a constant with
  // 3 fails here. A constant with more elements than the type is accepted and the rest ignored.
  xlt_fail_if(b, constant->num_elements < n, "Constant has %u elements, its type %u", constant->num_elements, n);
  v->elems = linear_zalloc_array(b->lin_ctx, xlt_ssa_value *, n ? n : 1);
  for (unsigned i = 0; i < n; i++) {
    const glsl_type *elem = !composite ? glsl_get_struct_field(type, i)
                            : glsl_type_is_matrix(type) ? glsl_get_column_type(type)
                                                        : glsl_get_array_element(type);
    v->elems[i] = xlt_const_ssa_value(b, constant->elements[i], elem);
  }
  return v;
}

// Binds a finished tree to a result id. The id's type must have been recorded beforehand, as the
// tree is checked against it.
xlt_value *xlt_push_ssa_value(xlt_builder *b, uint32_t id, xlt_ssa_value *ssa)
{
  xlt_type *type = xlt_get_value_type(b, id);
  xlt_fail_if(b, !type->type || ssa->type != glsl_get_bare_type(type->type), "Type mismatch for SPIR-V value %%%u",
              id);
  // A leaf's IR value must have the shape of its type; composites are made
  // of values pushed before, each checked so.
  xlt_fail_if(b, !ssa->is_variable && glsl_type_is_vector_or_scalar(ssa->type) &&
                     (!ssa->def || ssa->def->num_components != glsl_get_vector_elements(ssa->type) ||
                      ssa->def->bit_size != leaf_bit_size(ssa->type)),
              "Mismatch between PYR and SPIR-V type.");
  // A result of pointer type is stored as a pointer value, not as SSA, so that later instructions
  // find the kind they expect. xlt_ssa_value_for_id turns it back into a def when the plain value
  // is needed.
  if (type->base_type == xlt_base_type_pointer) {
    xlt_assert(b, glsl_type_is_vector_or_scalar(ssa->type) && !ssa->is_variable);
    xlt_push_pointer(b, id, xlt_pointer_from_ssa(b, ssa->def, type));
    return xlt_untyped_value(b, id);
  }
  xlt_value *v = xlt_untyped_value(b, id);
  xlt_fail_if(b, v->value_type != xlt_value_type_invalid,
              "SPIR-V id %u has already been written by another instruction", id);
  v->value_type = xlt_value_type_ssa;
  v->ssa = ssa;
  // The defs belong to this body, and recording it lets xlt_untyped_value refuse the id in any
  // other.
  v->impl = b->nb.impl;
  return v;
}

// Wraps a single def in a leaf and pushes it. The def is read at once, so it must not be null, and
// composites have to go through xlt_push_ssa_value instead.
xlt_value *xlt_push_pyr_ssa(xlt_builder *b, uint32_t id, pyr_def *def)
{
  xlt_type *type = xlt_get_value_type(b, id);
  const glsl_type *t = type->type;
  xlt_fail_if(b, !t || !glsl_type_is_vector_or_scalar(t) ||
                     def->num_components != glsl_get_vector_elements(t) ||
                     def->bit_size != leaf_bit_size(t),
              "Mismatch between PYR and SPIR-V type.");
  xlt_ssa_value *ssa = linear_zalloc(b->lin_ctx, xlt_ssa_value);
  ssa->type = glsl_get_bare_type(t);
  ssa->def = def;
  return xlt_push_ssa_value(b, id, ssa);
}

// Gives the SSA form of any id that can act as a value. An SSA id returns the stored tree itself,
// so a caller that changes it changes it for all other users; undefs, constants and pointers get a
// new tree on each call.
xlt_ssa_value *xlt_ssa_value_for_id(xlt_builder *b, uint32_t id)
{
  xlt_value *v = xlt_untyped_value(b, id);
  switch (v->value_type) {
  case xlt_value_type_undef: return xlt_undef_ssa_value(b, xlt_get_value_type(b, id)->type);
  case xlt_value_type_ssa: return v->ssa;
  case xlt_value_type_constant: return xlt_const_ssa_value(b, v->constant, xlt_get_value_type(b, id)->type);
  case xlt_value_type_pointer: {
    xlt_ssa_value *ssa = linear_zalloc(b->lin_ctx, xlt_ssa_value);
    ssa->def = xlt_pointer_to_ssa(b, v->pointer);
    ssa->type = glsl_get_bare_type(xlt_get_value_type(b, id)->type);
    return ssa;
  }
  default: xlt_fail(b, "Invalid type for an SSA value");
  }
}

pyr_def *xlt_get_pyr_ssa(xlt_builder *b, uint32_t id)
{
  xlt_ssa_value *ssa = xlt_ssa_value_for_id(b, id);
  // Composites and matrices held in variables have no single def to return.
  xlt_fail_if(b, ssa->is_variable || !glsl_type_is_vector_or_scalar(ssa->type),
              "Expected a vector or scalar type");
  return ssa->def;
}

// ---------------------------------------------------------------------------
// Strings and walking

const char *xlt_string_literal(xlt_builder *b, const uint32_t *words, unsigned word_count,
                               unsigned *words_used)
{
  // The result points into the module's words and is not a copy, so it lives only as long as they
  // do.
  const char *s = reinterpret_cast<const char *>(words);
  size_t len = strnlen(s, size_t(word_count) * 4);
  // The search stops at the last operand byte, so a length equal to that limit means no terminator
  // was found within the instruction.
  xlt_fail_if(b, len == size_t(word_count) * 4, "String is not null-terminated");
  // The terminator is counted too: "abc" has length 3 and takes 3 / 4 + 1 = 1 word, while "main"
  // has length 4 and takes 2, the second holding the terminator and padding.
  if (words_used)
    *words_used = unsigned(len / 4 + 1);
  return s;
}

const uint32_t *xlt_foreach_instruction(xlt_builder *b, const uint32_t *start,
                                        const uint32_t *end, xlt_instruction_handler handler)
{
  const uint32_t *w = start;
  while (w < end) {
    // Set before the first check, so that even a malformed instruction is reported at its own
    // position.
    b->spirv_offset = size_t(w - b->words) * 4;
    // The high 16 bits hold the word count, including this word, and the low 16 bits the opcode:
    // 0x0003003E is 3 words of opcode 62, OpStore.
    unsigned count = w[0] >> 16;
    SpvOp opcode = SpvOp(w[0] & 0xffff);
    // A count of 0 would keep the loop on the same word forever, and one larger than the rest
    // would let handlers read past the end.
    if (count < 1 || count > size_t(end - w))
      xlt_fail(b, "%s", "count >= 1 && w + count <= end");
    // Handlers read fixed words without looking at the count.
    unsigned need = spirv_op_min_words(opcode);
    xlt_fail_if(b, count < need, "%s has %u words, needs at least %u", spirv_op_to_string(opcode),
                count, need);
    switch (opcode) {
    case SpvOpNop: break;
    // Line information is handled here and never reaches the handler. It stays in force across
    // instructions until the next OpLine or OpNoLine.
    case SpvOpNoLine:
      b->current_file = nullptr;
      b->current_line = b->current_col = -1;
      break;
    case SpvOpLine:
      // The string has to be in the value table already, so its instruction must have been walked
      // before this one.
      b->current_file = xlt_value_of_kind(b, w[1], xlt_value_type_string)->str;
      b->current_line = int(w[2]);
      b->current_col = int(w[3]);
      break;
    default:
      // A handler returns false to stop the walk at an instruction it does not take. That
      // instruction is not consumed: its address is returned, so a following walk can start from
      // it with another handler. A full walk returns end.
      if (!handler(b, opcode, w, count))
        return w;
      break;
    }
    w += count;
  }
  return end;
}

// ---------------------------------------------------------------------------
// Debug output

// The lowest id whose type value holds this very record.
static int id_of_type(xlt_builder *b, const xlt_type *type)
{
  // Records are compared by address, so two equal but separate types are told apart. Ids start at
  // 1, which leaves 0 to mean that none was found. The search is linear and serves only the debug
  // output.
  for (uint32_t i = 1; i < b->value_id_bound; i++)
    if (b->values[i].value_type == xlt_value_type_type && b->values[i].type == type)
      return int(i);
  return 0;
}

static const char *base_type_name(xlt_base_type t)
{
  static const char *const names[] = {"void", "scalar", "vector", "matrix", "array", "struct",
                                      "pointer", "image", "sampler", "sampled_image",
                                      "accel_struct", "ray_query", "function", "event",
                                      "cooperative_matrix", "tensor_layout", "tensor_view",
                                      "buffer"};
  return t < sizeof(names) / sizeof(names[0]) ? names[t] : "unknown";
}

// Writes the kind and then whatever details that kind has, ending the line itself. A pointer with
// a deref takes a second line for its instruction; other kinds print just their name.
void xlt_print_value(xlt_builder *b, const xlt_value *v, FILE *f)
{
  fprintf(f, "%s", xlt_value_type_to_string(v->value_type));
  switch (v->value_type) {
  case xlt_value_type_type:
    fprintf(f, " %s", base_type_name(v->type->base_type));
    if (v->type->base_type == xlt_base_type_pointer) {
      // A pointer type with no pointed-to type recorded prints 0, the same as one that is not
      // found in the table.
      fprintf(f, " deref=%d", v->type->pointed ? id_of_type(b, v->type->pointed) : 0);
      fprintf(f, " %s", spirv_storageclass_to_string(v->type->storage_class));
    }
    if (v->type->type)
      fprintf(f, " glsl_type=%s", glsl_get_type_name(v->type->type));
    break;
  case xlt_value_type_constant:
    fprintf(f, " type=%d", id_of_type(b, v->type));
    if (v->flags & XLT_VALUE_NULL_CONSTANT)
      fprintf(f, " null");
    else if (v->flags & XLT_VALUE_UNDEF_CONSTANT)
      fprintf(f, " undef");
    break;
  case xlt_value_type_pointer:
    fprintf(f, " ptr_type=%u", unsigned(id_of_type(b, v->pointer->type)));
    fprintf(f, " (pointed-)type=%u", unsigned(id_of_type(b, v->pointer->type->pointed)));
    if (v->pointer->deref) {
      fprintf(f, "\n           PYR: ");
      pyr_print_instr(&v->pointer->deref->instr, f);
    }
    break;
  case xlt_value_type_ssa:
    fprintf(f, " glsl_type=%s", glsl_get_type_name(v->ssa->type));
    break;
  default: break;
  }
  fprintf(f, "\n");
}

// Lists every id below the bound, including those not written yet, which show up as "invalid". In
// a dump made on failure this shows how far the translation had got.
void xlt_dump_values(xlt_builder *b, FILE *f)
{
  fprintf(f, "=== SPIR-V values\n");
  for (uint32_t i = 1; i < b->value_id_bound; i++) {
    fprintf(f, "%8d = ", int(i));
    xlt_print_value(b, &b->values[i], f);
  }
  fprintf(f, "===\n");
}
