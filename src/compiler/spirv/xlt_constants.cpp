// Constants and specialization constants, and integer constants read as
// literals by execution modes, barriers and types.
#include <string.h>

#include "compiler/pyr/pyr_constant_eval.h"
#include "compiler/pyr/pyr_tables.h"
#include "compiler/spirv/xlt_private.h"
#include "util/float8.h"

// Bool counts as an integer here because both callers accept it: xlt_constant_uint reads it as a
// byte, and the constant data opcodes take one byte per element. Floats of every width are turned
// away.
static bool is_integer_or_bool(const glsl_type *t)
{
  switch (t->base_type) {
  case GLSL_TYPE_UINT: case GLSL_TYPE_INT: case GLSL_TYPE_UINT8: case GLSL_TYPE_INT8:
  case GLSL_TYPE_UINT16: case GLSL_TYPE_INT16: case GLSL_TYPE_UINT64: case GLSL_TYPE_INT64:
  case GLSL_TYPE_BOOL: return true;
  default: return false;
  }
}

// Fails the translation unless the id names a scalar integer or bool constant, so callers need no
// check of their own. The value is zero-extended whatever its signedness: an 8-bit -1 comes back
// as 255, and a caller that wants a signed value must sign-extend it.
uint64_t xlt_constant_uint(xlt_builder *b, uint32_t id)
{
  xlt_value *v = xlt_value_of_kind(b, id, xlt_value_type_constant);
  const glsl_type *t = v->type ? v->type->type : nullptr;
  bool integer = t && glsl_type_is_scalar(t) && is_integer_or_bool(t);
  xlt_fail_if(b, !integer || !v->constant, "Expected id %u to be an integer constant", id);
  const pyr_const_value &c = v->constant->values[0];
  // A bool goes to the 8-bit case by hand, so the width that glsl_get_bit_size reports for bool
  // plays no part in which member is read.
  switch (glsl_type_is_boolean(t) ? 8 : glsl_get_bit_size(t)) {
  case 8: return c.u8;
  case 16: return c.u16;
  case 32: return c.u32;
  default: return c.u64;
  }
}

// ---------------------------------------------------------------------------
// Constant instructions

namespace {

constexpr unsigned PYR_MAX_VEC_COMPONENTS = 16;

// Bool counts as 1 bit, which is why spec_bitcast needs its separate check for sizes below 8 and
// why OpConstant with a bool type ends in the unsupported size error.
unsigned bit_size_of(const glsl_type *t)
{
  return glsl_type_is_boolean(t) ? 1 : glsl_get_bit_size(t);
}

// Float operands and results narrower than their evaluation: bfloat16 and
// the 8-bit floats are evaluated as float32.
bool is_small_float(const glsl_type *t)
{
  unsigned base = glsl_without_array(t)->base_type;
  return base == GLSL_TYPE_BFLOAT16 || base == GLSL_TYPE_FLOAT_E4M3FN || base == GLSL_TYPE_FLOAT_E5M2;
}

float small_float_to_float(unsigned base, uint64_t bits)
{
  // A bfloat16 is the upper half of a float32, so shifting by 16 widens it exactly: 0x3f80 becomes
  // 0x3f800000, which is 1.0. Bits above the low 16 of the slot are ignored.
  if (base == GLSL_TYPE_BFLOAT16) {
    uint32_t u = uint32_t(bits & 0xffff) << 16;
    float f;
    memcpy(&f, &u, 4);
    return f;
  }
  return base == GLSL_TYPE_FLOAT_E4M3FN ? _zuna_e4m3fn_to_float(uint8_t(bits)) : _zuna_e5m2_to_float(uint8_t(bits));
}

} // namespace

// float32 to bfloat16, rounding to nearest even; a NaN stays a quiet NaN
// with the same upper bits.
uint16_t xlt_float_to_bfloat16(float f)
{
  uint32_t u;
  memcpy(&u, &f, 4);
  // With the sign masked off, anything above the infinity pattern is a NaN. It leaves before the
  // rounding, and 0x40, the top mantissa bit, is forced on: 0x7f800001 would otherwise lose its
  // only mantissa bit and turn into infinity, but gives 0x7fc0.
  if ((u & 0x7fffffffu) > 0x7f800000u)
    return uint16_t((u >> 16) | 0x40);
  // Adding 0x7fff plus the lowest kept bit makes ties go to even: 0x3f808000 stays at 0x3f80,
  // while 0x3f818000 carries to 0x3f82. A carry out of the mantissa moves into the exponent, so
  // the largest finite float32, 0x7f7fffff, rounds to infinity, 0x7f80.
  u += 0x7fffu + ((u >> 16) & 1);
  return uint16_t(u >> 16);
}

// Builds the zero value of a type by recursion over its elements and members. The result is
// allocated on b and may contain shared sub-constants, so treat it as read-only or clone it before
// writing into it.
pyr_constant *xlt_null_constant(xlt_builder *b, xlt_type *type)
{
  pyr_constant *c = rzalloc(b, pyr_constant);
  switch (type->base_type) {
  case xlt_base_type_void:
  case xlt_base_type_image:
  case xlt_base_type_sampler:
  case xlt_base_type_sampled_image:
  case xlt_base_type_function:
  // These types have no value to hold, so they get a zeroed constant without the is_null_constant
  // mark instead of an error.
  case xlt_base_type_event: break;
  case xlt_base_type_scalar:
  case xlt_base_type_vector:
  case xlt_base_type_cooperative_matrix: c->is_null_constant = true; break;
  case xlt_base_type_matrix:
  case xlt_base_type_array: {
    xlt_assert(b, type->length > 0);
    // Element types without a value type escape the leaf count of the caller.
    xlt_fail_if(b, type->length > XLT_MAX_VALUE_LEAVES, "A null constant of %u elements is too large", type->length);
    c->is_null_constant = true;
    c->num_elements = type->length;
    c->elements = ralloc_array(b, pyr_constant *, type->length);
    // One element constant is built and every slot points to it, which keeps a long array cheap. A
    // write through one element would therefore change all of them.
    pyr_constant *elem = xlt_null_constant(b, type->array_element);
    for (unsigned i = 0; i < type->length; i++)
      c->elements[i] = elem;
    break;
  }
  case xlt_base_type_struct:
    c->is_null_constant = true;
    c->num_elements = type->length;
    // Asks for at least one slot so that an empty struct still gets a real allocation. Members are
    // built one by one since their types can differ.
    c->elements = ralloc_array(b, pyr_constant *, type->length ? type->length : 1);
    for (unsigned i = 0; i < type->length; i++)
      c->elements[i] = xlt_null_constant(b, type->members[i]);
    break;
  case xlt_base_type_pointer: {
    // The null pattern of a pointer depends on the address format of its storage class, so it is
    // looked up and copied over all components. is_null_constant stays unset here, unlike for the
    // other types with a value.
    const uint32_t mode = xlt_storage_class_to_mode(b, type->storage_class, nullptr, nullptr);
    memcpy(c->values, pyr_address_format_null_value(pyr_address_format(xlt_mode_to_address_format(b, mode))), sizeof(c->values));
    break;
  }
  default: xlt_fail(b, "Invalid type for null constant");
  }
  return c;
}

// The first entry of the record with the id and data, or null.
static const xlt_specialization_entry *spec_entry(xlt_builder *b, const xlt_decoration *dec)
{
  // Decorations of every kind reach the callbacks, so anything but a SpecId with its operand is
  // filtered out here, as is a shader translated without specialization data.
  if (!b->specializations || dec->decoration != SpvDecorationSpecId || dec->num_operands < 1)
    return nullptr;
  for (uint32_t i = 0; i < b->specializations->num_entries; i++) {
    const xlt_specialization_entry &e = b->specializations->entries[i];
    // An entry with no size or no data does not count as a match, so the search goes on and a
    // later entry with the same id can still supply the value.
    if (e.id == dec->operands[0] && e.size && e.data)
      return &e;
  }
  return nullptr;
}

// Writes no more than the 8-byte slot; shorter data keeps the rest of the
// default.
static void spec_constant_decoration_cb(xlt_builder *b, xlt_value *, int member, const xlt_decoration *dec,
                                        void *data)
{
  // A member of -1 means that the decoration sits on the value as a whole and not on a struct
  // member.
  xlt_assert(b, member == -1);
  if (const xlt_specialization_entry *e = spec_entry(b, dec))
    memcpy(data, e->data, e->size < 8 ? e->size : 8);
}

// Handed to spec_constant_data_decoration_cb through its void pointer; elem_size is in bytes and
// gives the stride of the elements in the specialization data.
struct spec_data {
  pyr_constant *c;
  unsigned elem_size;
};

static void spec_constant_data_decoration_cb(xlt_builder *b, xlt_value *, int member, const xlt_decoration *dec,
                                             void *data)
{
  xlt_assert(b, member == -1);
  const xlt_specialization_entry *e = spec_entry(b, dec);
  if (!e)
    return;
  const spec_data *d = static_cast<const spec_data *>(data);
  // Spreads the entry over the elements as a tightly packed array. With 4-byte elements and a
  // 6-byte entry, element 0 is replaced whole, element 1 gets two bytes, and from offset 8 on the
  // loop stops, leaving the defaults. Data past the last element is ignored.
  for (unsigned i = 0; i < d->c->num_elements; i++) {
    size_t at = size_t(i) * d->elem_size;
    if (at >= e->size)
      break;
    size_t n = e->size - at < d->elem_size ? e->size - at : d->elem_size;
    memcpy(&d->c->elements[i]->values[0], static_cast<const uint8_t *>(e->data) + at, n);
  }
}

static void handle_workgroup_size_decoration_cb(xlt_builder *b, xlt_value *val, int, const xlt_decoration *dec,
                                                void *)
{
  if (dec->decoration != SpvDecorationBuiltIn || dec->num_operands < 1 || dec->operands[0] != SpvBuiltInWorkgroupSize)
    return;
  // glsl types are unique objects, so comparing pointers is enough to demand a vector of three
  // uints.
  xlt_assert(b, val->type->type == glsl_vector_type(GLSL_TYPE_UINT, 3));
  // Records the value itself, not its numbers, so a size built from specialization constants is
  // already the specialized one. If several constants carry the decoration, the last one handled
  // wins.
  b->workgroup_size_builtin = val;
}

static void composite(xlt_builder *b, SpvOp opcode, xlt_value *val, const uint32_t *w, unsigned count)
{
  xlt_type *type = val->type;
  pyr_constant *c = val->constant;
  const bool replicate = opcode == SpvOpConstantCompositeReplicateEXT || opcode == SpvOpSpecConstantCompositeReplicateEXT;
  // A cooperative matrix is given by a single constituent that stands for all its elements, so its
  // constant uses only values[0].
  const unsigned elems = type->base_type == xlt_base_type_cooperative_matrix ? 1 : type->length;
  // Words 0 to 2 hold the opcode, the result type and the result id; constituents start at w[3].
  const unsigned given = count - 3;
  xlt_fail_if(b, replicate ? given < 1 : given != elems, "%s has %u constituents, expected %u",
              spirv_op_to_string(opcode), given, replicate ? 1u : elems);
  pyr_constant **parts = ralloc_array(b, pyr_constant *, elems ? elems : 1);
  bool all_undef = true;
  for (unsigned i = 0; i < elems; i++) {
    // The replicate forms read w[3] on every pass, so all parts end up pointing to the same
    // constant.
    xlt_value *part = xlt_untyped_value(b, w[3 + (replicate ? 0 : i)]);
    if (part->value_type == xlt_value_type_constant) {
      parts[i] = part->constant;
      // The result is marked undefined only if no constituent has a defined value. One real
      // constant among undefs clears all_undef, and the undefs then simply read as zero.
      all_undef &= (part->flags & XLT_VALUE_UNDEF_CONSTANT) != 0;
    } else {
      xlt_fail_if(b, part->value_type != xlt_value_type_undef, "only constants or undefs allowed for %s",
                  spirv_op_to_string(opcode));
      parts[i] = xlt_null_constant(b, part->type);
    }
  }
  if (all_undef)
    val->flags |= XLT_VALUE_UNDEF_CONSTANT;
  switch (type->base_type) {
  case xlt_base_type_vector:
    // Vector components live directly in values, so they are copied out and the parts array is no
    // longer needed. The aggregate types below keep the array and share the constituents'
    // constants instead of copying them.
    for (unsigned i = 0; i < elems; i++)
      c->values[i] = parts[i]->values[0];
    break;
  case xlt_base_type_matrix:
  case xlt_base_type_array:
  case xlt_base_type_struct:
    c->elements = parts;
    c->num_elements = elems;
    break;
  case xlt_base_type_cooperative_matrix: c->values[0] = parts[0]->values[0]; break;
  default: xlt_fail(b, "Result type of %s must be a composite type", spirv_op_to_string(opcode));
  }
}

static pyr_constant *constant_of(xlt_builder *b, uint32_t id)
{
  return xlt_value_of_kind(b, id, xlt_value_type_constant)->constant;
}

// Composite extract and insert on constants.
static void spec_composite(xlt_builder *b, uint32_t op, xlt_value *val, const uint32_t *w, unsigned count)
{
  // The operand order differs: extract has the composite in w[4] and indices from w[5], insert has
  // the object in w[4], the composite in w[5] and indices from w[6].
  const bool insert = op == SpvOpCompositeInsert;
  const unsigned first = insert ? 6 : 5;
  xlt_fail_if(b, count < first, "%s has %u words, needs at least %u", spirv_op_to_string(op), count, first);
  xlt_value *comp_val = xlt_value_of_kind(b, w[insert ? 5 : 4], xlt_value_type_constant);
  pyr_constant *comp = comp_val->constant;
  pyr_constant *object = insert ? constant_of(b, w[4]) : nullptr;
  // Insert modifies the composite in place below, so it works on a clone; otherwise the constant
  // held by the source id would change too.
  if (insert)
    comp = pyr_constant_clone(comp, b->shader);
  if (count == first) {
    if (insert) {
      xlt_fail_if(b, xlt_untyped_value(b, w[4])->type != comp_val->type,
                  "OpCompositeInsert without indices needs an object of the composite's type");
      val->constant = object;
    } else {
      val->constant = comp;
    }
    return;
  }
  xlt_type *type = comp_val->type;
  // The walk keeps three things: c is the constant reached so far, slot is the pointer in its
  // parent that leads to it, so that insert can replace it, and elem is the vector component, or
  // -1 while no vector has been indexed.
  pyr_constant *c = comp, **slot = nullptr;
  int elem = -1;
  for (unsigned i = first; i < count; i++) {
    const uint32_t idx = w[i];
    // All elements of a cooperative matrix share one value, so the index only steps the type down
    // and needs no range check.
    if (type->base_type == xlt_base_type_cooperative_matrix) {
      type = type->array_element;
      continue;
    }
    xlt_fail_if(b, idx >= type->length, "%uth index of %s is %u but the type has only %u elements", i - first,
                spirv_op_to_string(op), idx, type->length);
    switch (type->base_type) {
    case xlt_base_type_matrix:
    case xlt_base_type_array:
      slot = &c->elements[idx];
      c = *slot;
      type = type->array_element;
      break;
    case xlt_base_type_struct:
      slot = &c->elements[idx];
      c = *slot;
      type = type->members[idx];
      break;
    case xlt_base_type_vector:
      elem = int(idx);
      type = type->array_element;
      break;
    default: xlt_fail(b, "%s must only index into composite types", spirv_op_to_string(op));
    }
  }
  if (!insert) {
    // Without a vector index the result shares the constant found by the walk. Otherwise
    // components are copied out: indices 1 and 2 into an array of vec4 set c to elements[1] and
    // elem to 2, and the copy starts at values[2].
    if (elem < 0) {
      val->constant = c;
    } else {
      for (unsigned i = 0; i < type->length && elem + i < 16; i++)
        val->constant->values[i] = c->values[elem + i];
    }
    return;
  }
  xlt_assert(b, xlt_untyped_value(b, w[4])->type == type);
  if (elem < 0) {
    // slot is still null here only if every index went into a cooperative matrix. The object then
    // becomes the whole result, as its values[0] stands for all elements.
    if (slot)
      *slot = object;
    else
      comp = object;
  } else {
    for (unsigned i = 0; i < type->length && elem + i < 16; i++)
      c->values[elem + i] = object->values[i];
  }
  val->constant = comp;
}

static void spec_shuffle(xlt_builder *b, xlt_value *val, const uint32_t *w, unsigned count)
{
  xlt_value *v0 = xlt_untyped_value(b, w[4]), *v1 = xlt_untyped_value(b, w[5]);
  xlt_assert(b, v0->value_type == xlt_value_type_constant || v0->value_type == xlt_value_type_undef);
  xlt_assert(b, v1->value_type == xlt_value_type_constant || v1->value_type == xlt_value_type_undef);
  for (const xlt_value *v : {val, v0, v1})
    xlt_fail_if(b, !v->type || !v->type->type || !glsl_type_is_vector_or_scalar(v->type->type),
                "VectorShuffle of OpSpecConstantOp takes and gives vectors");
  const unsigned len0 = glsl_get_vector_elements(v0->type->type), len1 = glsl_get_vector_elements(v1->type->type);
  // Two 8-component vectors are a valid shuffle: the sum may reach 16.
  xlt_assert(b, len0 + len1 <= 16);
  const unsigned bit_size = bit_size_of(val->type->type), bit_size0 = bit_size_of(v0->type->type),
                 bit_size1 = bit_size_of(v1->type->type);
  // Components are moved as whole slots without conversion, so both sources and the result must
  // have the same width.
  xlt_assert(b, bit_size == bit_size0 && bit_size == bit_size1);
  // Both sources are laid end to end, which is how the selectors number them: with a 2-component
  // first vector, selector 3 picks component 1 of the second. An undef source is not copied and so
  // reads as zeros.
  pyr_const_value list[32] = {};
  if (v0->value_type == xlt_value_type_constant)
    memcpy(list, v0->constant->values, len0 * sizeof(pyr_const_value));
  if (v1->value_type == xlt_value_type_constant)
    memcpy(list + len0, v1->constant->values, len1 * sizeof(pyr_const_value));
  for (unsigned i = 6; i < count && i - 6 < 16; i++) {
    // This selector means that the component has no defined source, so any value will do; it must
    // be tested before the range check, which it would fail.
    if (w[i] == 0xffffffffu) {
      val->constant->values[i - 6].u64 = 0xdeadbeefdeadbeefull;
      continue;
    }
    xlt_fail_if(b, w[i] >= len0 + len1,
                "All Component literals must either be FFFFFFFF or in [0, N - 1] (inclusive).");
    val->constant->values[i - 6] = list[w[i]];
  }
}

static void spec_bitcast(xlt_builder *b, xlt_value *val, const uint32_t *w)
{
  xlt_value *src = xlt_untyped_value(b, w[4]);
  xlt_assert(b, src->value_type == xlt_value_type_constant || src->value_type == xlt_value_type_undef);
  const glsl_type *st = src->type->type, *dt = val->type->type;
  const unsigned src_len = glsl_get_vector_elements(st), dst_len = glsl_get_vector_elements(dt);
  const unsigned src_bit_size = bit_size_of(st), dst_bit_size = bit_size_of(dt);
  xlt_assert(b, src_len * src_bit_size == dst_len * dst_bit_size);
  // The result keeps the zeros from its allocation in xlt_handle_constant.
  if (src->value_type == xlt_value_type_undef)
    return;
  if (src_bit_size == dst_bit_size) {
    memcpy(val->constant->values, src->constant->values, sizeof(val->constant->values));
    return;
  }
  // From here on components are packed by bytes, which 1-bit bools do not allow.
  xlt_assert(b, src_bit_size >= 8 && dst_bit_size >= 8);
  xlt_assert(b, src_len <= PYR_MAX_VEC_COMPONENTS && dst_len <= PYR_MAX_VEC_COMPONENTS);
  // Holds the widest case, 16 components of 8 bytes. Packing the source and cutting it up again at
  // the new width turns two 32-bit components into one 64-bit value, the first of them in the low
  // half on a little-endian host.
  uint8_t bytes[128] = {};
  for (unsigned i = 0; i < src_len; i++)
    memcpy(bytes + i * src_bit_size / 8, &src->constant->values[i], src_bit_size / 8);
  for (unsigned i = 0; i < dst_len; i++) {
    val->constant->values[i].u64 = 0;
    memcpy(&val->constant->values[i], bytes + i * dst_bit_size / 8, dst_bit_size / 8);
  }
}

// Gives the width at which spec_alu computes. Small floats are widened to float32 first, so the
// opcode choice and the evaluator must be told 32 and not their storage size.
static unsigned eval_bit_size(const glsl_type *t)
{
  return is_small_float(t) ? 32 : bit_size_of(t);
}

// Any other opcode, evaluated by the IR's constant evaluator.
static void spec_alu(xlt_builder *b, uint32_t op, xlt_value *val, const uint32_t *w, unsigned count)
{
  // Four words come before the operands, and the operand arrays have room for three.
  xlt_assert(b, count <= 7);
  const unsigned num_operands = count - 4;
  xlt_value *operands[3];
  // The evaluator works on vectors and scalars only.
  for (unsigned i = 0; i < num_operands; i++) {
    operands[i] = xlt_value_of_kind(b, w[4 + i], xlt_value_type_constant);
    const glsl_type *ot = operands[i]->type ? operands[i]->type->type : nullptr;
    xlt_fail_if(b, !ot || !glsl_type_is_vector_or_scalar(ot), "Operand %u of OpSpecConstantOp must be a vector or scalar",
                i);
  }
  const glsl_type *rt = val->type->type;
  xlt_fail_if(b, !rt || !glsl_type_is_vector_or_scalar(rt), "Result type of OpSpecConstantOp must be a vector or scalar");
  // Set by the opcode lookup when the IR operation takes its first two operands the other way
  // round; the copy loop below then exchanges them.
  bool swap = false;
  pyr_op pop;
  switch (op) {
  case SpvOpConvertFToU:
  case SpvOpConvertFToS:
  case SpvOpConvertSToF:
  case SpvOpConvertUToF:
  case SpvOpUConvert:
  case SpvOpSConvert:
  case SpvOpFConvert:
    xlt_assert(b, num_operands >= 1);
    // A conversion opcode depends on the widths of both sides, so it is chosen from the operand
    // and result types and not from the SPIR-V opcode alone.
    pop = pyr_type_conversion_op(pyr_alu_type(xlt_convert_op_src_type(op) | eval_bit_size(operands[0]->type->type)),
                                 pyr_alu_type(xlt_convert_op_dst_type(op) | eval_bit_size(rt)), pyr_rounding_mode_undef);
    break;
  default: pop = xlt_pyr_alu_op_for_spirv_opcode(b, op, &swap); break;
  }
  const pyr_op_info &info = pyr_op_infos[pop];
  unsigned bit_size = eval_bit_size(rt);
  const unsigned n = glsl_get_vector_elements(rt);
  pyr_const_value srcs[3][16] = {};
  for (unsigned i = 0; i < num_operands && i < info.num_inputs; i++) {
    const glsl_type *ot = operands[i]->type->type;
    const unsigned base = glsl_without_array(ot)->base_type;
    // An input type without a size takes its width from the operand, which then overrides that of
    // the result. A comparison of 32-bit values has a 1-bit result but must be evaluated at 32
    // bits.
    if (pyr_alu_type_get_type_size(info.input_types[i]) == 0)
      bit_size = eval_bit_size(ot);
    const unsigned slot = swap && i < 2 ? 1 - i : i;
    // A fixed input size applies to operations that read whole vectors; zero means one input
    // component for each result component.
    const unsigned comps = info.input_sizes[i] ? info.input_sizes[i] : n;
    for (unsigned c = 0; c < comps && c < 16; c++) {
      pyr_const_value v = operands[i]->constant->values[c];
      if (is_small_float(ot))
        v.f32 = small_float_to_float(base, v.u64);
      srcs[slot][c] = v;
    }
  }
  // The shift count may have another width than the shifted value. Its slot can hold bits above
  // that width, for example after an 8-byte specialization entry for a 16-bit constant, so these
  // are masked off. A 64-bit count is cut to its low 32 bits.
  if (pop == pyr_op_ishl || pop == pyr_op_ishr || pop == pyr_op_ushr) {
    xlt_assert(b, !swap);
    const unsigned shift_bits = bit_size_of(operands[1]->type->type);
    for (unsigned c = 0; c < 16; c++) {
      uint64_t v = srcs[1][c].u64;
      srcs[1][c].u64 = shift_bits == 1 ? (v & 1) : shift_bits == 8 ? (v & 0xff)
                       : shift_bits == 16 ? (v & 0xffff) : (v & 0xffffffffu);
    }
  }
  pyr_const_value *src_ptrs[3] = {srcs[0], srcs[1], srcs[2]};
  // The float controls are read at this point, so an execution mode recorded later has no
  // influence on this constant.
  pyr_eval_const_opcode(pop, val->constant->values, n, bit_size, src_ptrs,
                        b->shader->info.float_controls_execution_mode);
  const unsigned rbase = glsl_without_array(rt)->base_type;
  if (is_small_float(rt)) {
    // The saturation decoration is looked up on the result and matters only for the two 8-bit
    // formats; a bfloat16 result ignores it.
    const bool sat = xlt_has_decoration(b, val, SpvDecorationSaturatedToLargestFloat8NormalConversionEXT);
    for (unsigned c = 0; c < n; c++) {
      float f = val->constant->values[c].f32;
      // Narrows the float32 result back to its storage format. Assigning u64 also clears the rest
      // of the slot, so 1.0 leaves just 0x3f80 for bfloat16.
      val->constant->values[c].u64 = rbase == GLSL_TYPE_BFLOAT16 ? xlt_float_to_bfloat16(f)
                                     : rbase == GLSL_TYPE_FLOAT_E4M3FN
                                         ? (sat ? _zuna_float_to_e4m3fn_sat(f) : _zuna_float_to_e4m3fn(f))
                                         : (sat ? _zuna_float_to_e5m2_sat(f) : _zuna_float_to_e5m2(f));
    }
  }
}

void xlt_spec_constant_op(xlt_builder *b, xlt_value *val, const uint32_t *w, unsigned count)
{
  // The slot has 64 bits because the decoration callback may write up to eight bytes into it.
  uint64_t slot = w[3];
  xlt_foreach_decoration(b, val, spec_constant_decoration_cb, &slot);
  // The opcode may come from specialization data: a word, not an enumerant.
  const uint32_t op = uint32_t(slot);
  switch (op) {
  case SpvOpCompositeExtract:
  case SpvOpCompositeInsert: spec_composite(b, op, val, w, count); break;
  case SpvOpVectorShuffle: spec_shuffle(b, val, w, count); break;
  case SpvOpBitcast: spec_bitcast(b, val, w); break;
  default: spec_alu(b, op, val, w, count); break;
  }
}

void xlt_handle_constant(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count)
{
  xlt_value *val = xlt_push_value(b, w[2], xlt_value_type_constant);
  // Zeroed memory matters: cases that write only part of the constant, or nothing at all, rely on
  // the rest being zero.
  val->constant = rzalloc(b, pyr_constant);
  pyr_constant *c = val->constant;
  xlt_type *type = xlt_get_value_type(b, w[2]);
  const glsl_type *t = type->type;
  // Constants are built and used leaf by leaf: one of billions of elements
  // (a null array, composites of composites) is refused before it is built.
  xlt_fail_if(b, t && xlt_type_leaf_count(t, true) > XLT_MAX_VALUE_LEAVES, "Constant %u of type %s is too large",
              w[2], glsl_get_type_name(t));
  switch (opcode) {
  case SpvOpConstantTrue:
  case SpvOpConstantFalse:
  case SpvOpSpecConstantTrue:
  case SpvOpSpecConstantFalse: {
    xlt_fail_if(b, t != &glsl_type_builtin_bool, "Result type of %s must be OpTypeBool", spirv_op_to_string(opcode));
    // The default goes into a 64-bit slot that the callback can overwrite. Only the low 32 bits
    // are tested afterwards, so on a little-endian host a 4-byte entry of zeros turns a true
    // default into false.
    uint64_t slot = opcode == SpvOpConstantTrue || opcode == SpvOpSpecConstantTrue;
    if (opcode == SpvOpSpecConstantTrue || opcode == SpvOpSpecConstantFalse)
      xlt_foreach_decoration(b, val, spec_constant_decoration_cb, &slot);
    c->values[0].b = uint32_t(slot) != 0;
    break;
  }
  case SpvOpConstant:
  case SpvOpSpecConstant: {
    xlt_fail_if(b, !t || !glsl_type_is_scalar(t), "Result type of %s must be a scalar", spirv_op_to_string(opcode));
    const unsigned bits = bit_size_of(t);
    switch (bits) {
    // Narrow literals fill a whole word and signed ones are sign-extended, so the cast keeps just
    // the low bits: -1 as an 8-bit int arrives as 0xffffffff and is stored as 0xff.
    case 8: c->values[0].u8 = uint8_t(w[3]); break;
    case 16: c->values[0].u16 = uint16_t(w[3]); break;
    case 32: c->values[0].u32 = w[3]; break;
    case 64:
      // Two value words; a 64-bit constant with one is malformed.
      xlt_fail_if(b, count < 5, "%s of 64 bits has %u words, needs at least %u", spirv_op_to_string(opcode), count, 5u);
      // The low-order word comes first.
      c->values[0].u64 = uint64_t(w[3]) | uint64_t(w[4]) << 32;
      break;
    default: xlt_fail(b, "Unsupported SpvOpConstant bit size: %u", bits);
    }
    // Must run after the default is stored, since the entry overwrites it in place.
    if (opcode == SpvOpSpecConstant)
      xlt_foreach_decoration(b, val, spec_constant_decoration_cb, &c->values[0]);
    break;
  }
  case SpvOpConstantComposite:
  case SpvOpSpecConstantComposite:
  case SpvOpConstantCompositeReplicateEXT:
  case SpvOpSpecConstantCompositeReplicateEXT: composite(b, opcode, val, w, count); break;
  case SpvOpConstantNull:
    // Replaces the constant allocated above, which stays unused on b.
    val->constant = xlt_null_constant(b, type);
    val->flags |= XLT_VALUE_NULL_CONSTANT;
    break;
  case SpvOpSpecConstantOp: xlt_spec_constant_op(b, val, w, count); break;
  case SpvOpConstantSizeOfEXT: {
    xlt_fail_if(b, t != &glsl_type_builtin_uint && t != &glsl_type_builtin_int && t != &glsl_type_builtin_uint64_t &&
                       t != &glsl_type_builtin_int64_t,
                "Result Type must be a 32-bit or 64-bit integer type scalar.");
    xlt_type *of = xlt_get_type(b, w[3]);
    const xlt_translate_options &o = b->options;
    uint32_t size, align;
    switch (of->base_type) {
    case xlt_base_type_image: size = o.image_descriptor_size, align = o.image_descriptor_alignment; break;
    case xlt_base_type_sampler: size = o.sampler_descriptor_size, align = o.sampler_descriptor_alignment; break;
    case xlt_base_type_accel_struct:
    case xlt_base_type_buffer: size = o.buffer_descriptor_size, align = o.buffer_descriptor_alignment; break;
    default:
      xlt_fail(b, "Type must be an OpTypeBufferKHR, OpTypeImage, OpTypeAccelerationStructureKHR, OpTypeTensorARM, or "
                  "OpTypeSampler instruction.");
    }
    // Rounds the size up to a multiple of the alignment, giving the distance between descriptors
    // in an array: size 20 with alignment 16 gives 35 / 16 * 16 = 32. An alignment of zero leaves
    // the size as it is and avoids the division.
    c->values[0].u32 = align ? (size + align - 1) / align * align : size;
    break;
  }
  case SpvOpConstantDataKHR:
  case SpvOpSpecConstantDataKHR: {
    xlt_fail_if(b, type->base_type != xlt_base_type_array, "Result type must be an array");
    const glsl_type *et = type->array_element->type;
    bool integer = et && (is_integer_or_bool(et) || glsl_type_is_sampler(et) || glsl_type_is_texture(et) ||
                          glsl_type_is_image(et));
    xlt_fail_if(b, !integer || !glsl_type_is_scalar(et), "Element type must be a scalar integer");
    // s is the size of one element in the instruction's data, where elements are packed without
    // padding and a bool takes one byte.
    const unsigned n = type->length, s = glsl_type_is_boolean(et) ? 1 : glsl_get_bit_size(et) / 8;
    // Fewer data bytes than the array needs is malformed.
    xlt_fail_if(b, size_t(count - 3) * 4 < size_t(n) * s, "%s has %u data bytes, needs %u",
                spirv_op_to_string(opcode), (count - 3) * 4, n * s);
    c->elements = ralloc_array(b, pyr_constant *, n ? n : 1);
    c->num_elements = n;
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(w + 3);
    for (unsigned i = 0; i < n; i++) {
      // Each element gets its own constant, unlike in a null array, because the specialization
      // callback below writes into them one at a time.
      c->elements[i] = rzalloc(b, pyr_constant);
      memcpy(&c->elements[i]->values[0], bytes + size_t(i) * s, s);
    }
    if (opcode == SpvOpSpecConstantDataKHR) {
      // Passing the stack object is fine because the decorations are walked before the block ends.
      spec_data d = {c, s};
      xlt_foreach_decoration(b, val, spec_constant_data_decoration_cb, &d);
    }
    val->flags &= ~XLT_VALUE_UNDEF_CONSTANT;
    break;
  }
  default: xlt_fail(b, "%s: %s (%u)\n", "Unhandled opcode", spirv_op_to_string(opcode), unsigned(opcode));
  }
  // Runs after the switch so that val is complete when it is recorded, and only for stages that
  // have a workgroup size.
  if (zuna_shader_stage_is_compute_like(b->entry_point_stage))
    xlt_foreach_decoration(b, val, handle_workgroup_size_decoration_cb, nullptr);
}
