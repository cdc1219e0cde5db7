// Type queries, slot counts, explicit sizes and the layout builders.
#include <algorithm>

#include "compiler/glsl_types.h"

namespace {

// Per base type: bit size, explicit size, natural size and OpenCL size in
// bytes (0 where the query does not use a table value).
struct base_type_sizes {
  uint8_t bits, explicit_size, natural_size, cl_size;
};

// Rows are indexed directly by the numeric value of the base type, so their order must follow the
// enum. A row inserted or dropped in the middle shifts the sizes of the types after it.
const base_type_sizes base_sizes[] = {
  {32, 4, 4, 4}, // uint
  {32, 4, 4, 4}, // int
  {32, 4, 4, 4}, // float
  {16, 2, 2, 2}, // float16
  {16, 2, 2, 2}, // bfloat16
  {8, 1, 1, 1},  // e4m3fn
  {8, 1, 1, 1},  // e5m2
  {64, 8, 8, 8}, // double
  {8, 1, 1, 1},  // uint8
  {8, 1, 1, 1},  // int8
  {16, 2, 2, 2}, // uint16
  {16, 2, 2, 2}, // int16
  {64, 8, 8, 8}, // uint64
  {64, 8, 8, 8}, // int64
  {1, 4, 4, 4},  // bool
  {32, 0, 0, 4}, // cooperative matrix
  {64, 8, 8, 8}, // sampler
  {64, 8, 8, 8}, // texture
  {64, 8, 8, 8}, // image
  {1, 0, 0, 0},  // atomic uint
  {1, 0, 0, 0},  // struct
  {1, 0, 0, 0},  // interface
  {1, 0, 0, 0},  // array
  {1, 0, 0, 0},  // void
  {32, 4, 0, 0}, // subroutine
  {0, 0, 0, 0},  // error
};

// A base value past the end of the table falls back to the error row, whose sizes are all 0, so
// the lookup stays in bounds.
const base_type_sizes &sizes_of(unsigned base)
{
  return base < sizeof(base_sizes) / sizeof(base_sizes[0]) ? base_sizes[base]
                                                          : base_sizes[GLSL_TYPE_ERROR];
}

// Rounds x up to a multiple of a, which must be a nonzero power of two because 0u - a serves as
// the mask. For x = 13 and a = 8, 20 with the low three bits cleared gives 16.
uint32_t align_up(uint32_t x, uint32_t a) { return (x + a - 1) & (0u - a); }

// Samplers, textures and images are grouped with the 64-bit types because they are counted as
// 8-byte handles, matching their rows in the size table.
bool is_64bit_or_handle(unsigned base)
{
  return glsl_base_type_is_64bit(base) || base == GLSL_TYPE_SAMPLER ||
         base == GLSL_TYPE_TEXTURE || base == GLSL_TYPE_IMAGE;
}

bool is_float_matrix_base(unsigned base)
{
  return base == GLSL_TYPE_FLOAT || base == GLSL_TYPE_FLOAT16 || base == GLSL_TYPE_DOUBLE;
}

} // namespace

unsigned glsl_base_type_get_bit_size(unsigned base) { return sizes_of(base).bits; }

bool glsl_type_is_scalar(const glsl_type *t)
{
  // This relies on enum order: bases numbered below the atomic counter pass, so single samplers,
  // textures and images count as scalars as well as numbers and bools.
  return t->vector_elements == 1 && t->base_type < GLSL_TYPE_ATOMIC_UINT;
}

bool glsl_type_is_vector(const glsl_type *t)
{
  return t->vector_elements > 1 && t->matrix_columns == 1 &&
         glsl_base_type_is_numeric_or_bool(t->base_type);
}

bool glsl_type_is_vector_or_scalar(const glsl_type *t)
{
  return glsl_type_is_vector(t) || glsl_type_is_scalar(t);
}

bool glsl_type_is_matrix(const glsl_type *t)
{
  // The base check matters as well as the column count: only float, float16 and double form
  // matrices here.
  return t->matrix_columns > 1 && is_float_matrix_base(t->base_type);
}

bool glsl_type_is_array_or_matrix(const glsl_type *t)
{
  return glsl_type_is_array(t) || glsl_type_is_matrix(t);
}

bool glsl_type_is_dual_slot(const glsl_type *t)
{
  // A vec4 slot holds 16 bytes, so two 64-bit components fit in one and a third spills over: a
  // dvec3 needs 24 bytes.
  return is_64bit_or_handle(t->base_type) && t->vector_elements > 2;
}

bool glsl_type_contains_64bit(const glsl_type *t)
{
  // Arrays are peeled first so that an array of structs is searched through its element type. The
  // recursion then handles arrays and structs nested in the fields.
  t = glsl_without_array(t);
  if (glsl_type_is_struct_or_ifc(t)) {
    for (unsigned i = 0; i < t->length; i++)
      if (glsl_type_contains_64bit(t->fields.structure[i].type))
        return true;
    return false;
  }
  return is_64bit_or_handle(t->base_type);
}

const glsl_type *glsl_vector_type(glsl_base_type base, unsigned components)
{
  return glsl_simple_explicit_type(base, components, 1, 0, false, 0);
}

unsigned glsl_get_length(const glsl_type *t)
{
  if (glsl_type_is_matrix(t))
    return t->matrix_columns;
  if (glsl_type_is_vector(t))
    return t->vector_elements;
  // For what is neither matrix nor vector this is the stored length: elements for an array, fields
  // for a struct or interface.
  return t->length;
}

// Multiplies the lengths of all nested array levels, so float[2][3] gives 6. A non-array gives 0,
// and so does an array with an unsized level, since its length of 0 zeroes the product.
unsigned glsl_get_aoa_size(const glsl_type *t)
{
  if (!glsl_type_is_array(t))
    return 0;
  unsigned size = 1;
  for (; glsl_type_is_array(t); t = t->fields.array)
    size *= t->length;
  return size;
}

const glsl_type *glsl_without_array(const glsl_type *t)
{
  while (glsl_type_is_array(t))
    t = t->fields.array;
  return t;
}

// Peels one level only: array to element, matrix to column, vector to scalar. Scalars and structs
// have no element and give nullptr, which callers must be ready for.
const glsl_type *glsl_get_array_element(const glsl_type *t)
{
  if (glsl_type_is_array(t))
    return t->fields.array;
  if (glsl_type_is_matrix(t))
    return glsl_get_column_type(t);
  if (glsl_type_is_vector(t))
    return glsl_scalar_types[t->base_type];
  return nullptr;
}

const glsl_type *glsl_get_column_type(const glsl_type *t)
{
  if (!glsl_type_is_matrix(t))
    return &glsl_type_builtin_error;
  // In a row-major matrix the components of one column lie a whole row apart, so the matrix stride
  // becomes the stride inside the column vector. A column-major column is contiguous and carries
  // the explicit alignment instead.
  if (t->interface_row_major)
    return glsl_simple_explicit_type(t->base_type, t->vector_elements, 1, t->explicit_stride,
                                     false, 0);
  return glsl_simple_explicit_type(t->base_type, t->vector_elements, 1, 0, false,
                                   t->explicit_alignment);
}

const glsl_type *glsl_without_array_or_matrix(const glsl_type *t)
{
  t = glsl_without_array(t);
  return glsl_type_is_matrix(t) ? glsl_get_column_type(t) : t;
}

const glsl_type *glsl_get_struct_field(const glsl_type *t, unsigned index)
{
  return t->fields.structure[index].type;
}

const glsl_struct_field *glsl_get_struct_field_data(const glsl_type *t, unsigned index)
{
  return &t->fields.structure[index];
}

const glsl_type *glsl_get_cmat_element(const glsl_type *t)
{
  const unsigned elem = t->cmat_desc.element_type;
  // The bound keeps an out-of-range element type from indexing past the scalar table; such a value
  // yields the error type.
  return elem < 24 ? glsl_scalar_types[elem] : &glsl_type_builtin_error;
}

const glsl_cmat_description *glsl_get_cmat_description(const glsl_type *t)
{
  return &t->cmat_desc;
}

// Recursion reaches the innermost level of arrays, puts t there and rebuilds the dimensions
// outwards. With t a vec4 and arrays a float[2][3], the result is vec4[2][3]. Strides are taken
// from arrays, not recomputed for the new element.
const glsl_type *glsl_type_wrap_in_arrays(const glsl_type *t, const glsl_type *arrays)
{
  if (!glsl_type_is_array(arrays))
    return t;
  return glsl_array_type(glsl_type_wrap_in_arrays(t, arrays->fields.array), arrays->length,
                         arrays->explicit_stride);
}

const glsl_type *glsl_type_to_16bit(const glsl_type *t)
{
  // The array keeps its old explicit stride, so elements stay at the same distance although each
  // one becomes narrower.
  if (glsl_type_is_array(t))
    return glsl_array_type(glsl_type_to_16bit(t->fields.array), t->length, t->explicit_stride);
  if (!glsl_type_is_vector_or_scalar(t))
    return t;
  unsigned base;
  switch (t->base_type) {
  case GLSL_TYPE_UINT: base = GLSL_TYPE_UINT16; break;
  case GLSL_TYPE_INT: base = GLSL_TYPE_INT16; break;
  case GLSL_TYPE_FLOAT: base = GLSL_TYPE_FLOAT16; break;
  // Types that are already 16-bit, as well as bools, 8-bit and 64-bit types and handles, come back
  // unchanged.
  default: return t;
  }
  return glsl_simple_explicit_type(base, t->vector_elements, t->matrix_columns,
                                   t->explicit_stride, t->interface_row_major, 0);
}

const glsl_type *glsl_replace_vector_type(const glsl_type *t, unsigned components)
{
  if (glsl_type_is_array(t))
    return glsl_array_type(glsl_replace_vector_type(t->fields.array, components), t->length,
                           t->explicit_stride);
  // Only the base type survives at the bottom of the arrays. A matrix therefore becomes a single
  // vector of the requested width, and explicit stride and alignment are dropped.
  return glsl_vector_type(glsl_base_type(t->base_type), components);
}

// Counts 32-bit components, recursing through arrays and fields. A 64-bit component counts twice,
// so a dvec3 takes 6, while 8-bit and 16-bit components still take a full slot each.
unsigned glsl_get_component_slots(const glsl_type *t)
{
  switch (t->base_type) {
  case GLSL_TYPE_ARRAY:
    return t->length * glsl_get_component_slots(t->fields.array);
  case GLSL_TYPE_STRUCT:
  case GLSL_TYPE_INTERFACE: {
    unsigned n = 0;
    for (unsigned i = 0; i < t->length; i++)
      n += glsl_get_component_slots(t->fields.structure[i].type);
    return n;
  }
  case GLSL_TYPE_SAMPLER:
  case GLSL_TYPE_TEXTURE:
  case GLSL_TYPE_IMAGE:
    // A handle is 64 bits wide, hence two components.
    return 2;
  case GLSL_TYPE_SUBROUTINE:
    return 1;
  default:
    if (!glsl_base_type_is_numeric_or_bool(t->base_type))
      return 0;
    return (glsl_base_type_is_64bit(t->base_type) ? 2 : 1) * t->vector_elements *
           t->matrix_columns;
  }
}

unsigned glsl_count_vec4_slots(const glsl_type *t, bool is_vertex_input, bool is_bindless)
{
  switch (t->base_type) {
  case GLSL_TYPE_ARRAY:
    return t->length * glsl_count_vec4_slots(t->fields.array, is_vertex_input, is_bindless);
  case GLSL_TYPE_STRUCT:
  case GLSL_TYPE_INTERFACE: {
    unsigned n = 0;
    for (unsigned i = 0; i < t->length; i++)
      n += glsl_count_vec4_slots(t->fields.structure[i].type, is_vertex_input, is_bindless);
    return n;
  }
  case GLSL_TYPE_SAMPLER:
  case GLSL_TYPE_TEXTURE:
  case GLSL_TYPE_IMAGE:
    // A bindless handle is data that occupies a slot; a bound one takes no storage.
    return is_bindless ? 1 : 0;
  case GLSL_TYPE_SUBROUTINE:
    return 1;
  default:
    if (!glsl_base_type_is_numeric_or_bool(t->base_type))
      return 0;
    // A 64-bit vector of more than two components fills two slots, except as
    // a vertex input.
    if (glsl_base_type_is_64bit(t->base_type) && t->vector_elements > 2 && !is_vertex_input)
      return 2 * t->matrix_columns;
    // Each column takes one slot however few components it has: a float and a vec4 both count 1,
    // and a mat3 counts 3.
    return t->matrix_columns;
  }
}

unsigned glsl_count_dword_slots(const glsl_type *t, bool is_bindless)
{
  const unsigned n = t->vector_elements * t->matrix_columns;
  switch (t->base_type) {
  case GLSL_TYPE_UINT:
  case GLSL_TYPE_INT:
  case GLSL_TYPE_FLOAT:
  case GLSL_TYPE_BOOL:
    return n;
  case GLSL_TYPE_FLOAT16:
  case GLSL_TYPE_BFLOAT16:
  case GLSL_TYPE_UINT16:
  case GLSL_TYPE_INT16:
    // Two 16-bit components share a dword, and rounding is done per column so that each column
    // starts on a fresh dword. A three-by-three float16 matrix takes (3 + 1) / 2 = 2 dwords a
    // column, 6 in total.
    return (t->vector_elements + 1) / 2 * t->matrix_columns;
  case GLSL_TYPE_UINT8:
  case GLSL_TYPE_INT8:
  case GLSL_TYPE_FLOAT_E4M3FN:
  case GLSL_TYPE_FLOAT_E5M2:
    // Four 8-bit components share a dword, rounded up over the whole value: 3 components take 1
    // dword and 5 would take 2.
    return (n + 3) / 4;
  case GLSL_TYPE_DOUBLE:
  case GLSL_TYPE_UINT64:
  case GLSL_TYPE_INT64:
    return 2 * n;
  case GLSL_TYPE_SAMPLER:
  case GLSL_TYPE_TEXTURE:
  case GLSL_TYPE_IMAGE:
    return is_bindless ? 2 * n : 0;
  case GLSL_TYPE_ARRAY:
    return t->length * glsl_count_dword_slots(t->fields.array, is_bindless);
  case GLSL_TYPE_STRUCT:
  case GLSL_TYPE_INTERFACE: {
    unsigned sum = 0;
    for (unsigned i = 0; i < t->length; i++)
      sum += glsl_count_dword_slots(t->fields.structure[i].type, is_bindless);
    return sum;
  }
  case GLSL_TYPE_COOPERATIVE_MATRIX:
  case GLSL_TYPE_ATOMIC_UINT:
    return 0;
  default:
    // Bases not listed above, such as subroutines, take one dword.
    return 1;
  }
}

// Walks the array levels from the outside in, gathering a multiplier, then applies it to the leaf.
// A vec4[3][4] counts 3, because its last dimension is skipped, while an array of 2 structs with
// two vec4 fields counts 2 x 2 = 4.
unsigned glsl_varying_count(const glsl_type *t)
{
  unsigned n = 1;
  while (glsl_type_is_array(t)) {
    const glsl_type *elem = t->fields.array;
    // Arrays of plain types count their innermost dimension once.
    if (glsl_type_is_struct_or_ifc(glsl_without_array(t)) || glsl_type_is_array(elem))
      n *= t->length;
    t = elem;
  }
  if (glsl_base_type_is_numeric_or_bool(t->base_type))
    return n;
  if (glsl_type_is_struct_or_ifc(t)) {
    unsigned sum = 0;
    for (unsigned i = 0; i < t->length; i++)
      sum += glsl_varying_count(t->fields.structure[i].type);
    return n * sum;
  }
  // Leaves such as samplers and images are not varyings, whatever arrays surround them.
  return 0;
}

// Counts leaves whose base type equals base, multiplying through arrays and summing over struct
// fields. Interfaces are not opened: one is compared by its own base type like a leaf.
unsigned glsl_type_count(const glsl_type *t, glsl_base_type base)
{
  if (glsl_type_is_array(t))
    return t->length * glsl_type_count(t->fields.array, base);
  if (glsl_type_is_struct(t)) {
    unsigned n = 0;
    for (unsigned i = 0; i < t->length; i++)
      n += glsl_type_count(t->fields.structure[i].type, base);
    return n;
  }
  return t->base_type == base ? 1 : 0;
}

unsigned glsl_type_get_sampler_count(const glsl_type *t)
{
  return glsl_type_count(t, GLSL_TYPE_SAMPLER);
}
unsigned glsl_type_get_texture_count(const glsl_type *t)
{
  return glsl_type_count(t, GLSL_TYPE_TEXTURE);
}
unsigned glsl_type_get_image_count(const glsl_type *t)
{
  return glsl_type_count(t, GLSL_TYPE_IMAGE);
}

unsigned glsl_get_explicit_size(const glsl_type *t, bool align_to_stride)
{
  if (glsl_type_is_struct_or_ifc(t)) {
    unsigned size = 0;
    for (unsigned i = 0; i < t->length; i++) {
      const glsl_struct_field &f = t->fields.structure[i];
      // Explicit offsets need not rise with the field index, so the size is the furthest end
      // reached, not the end of the last field. A 4-byte field at 16 followed by a 12-byte field
      // at 0 gives 20.
      size = std::max(size, unsigned(f.offset) + glsl_get_explicit_size(f.type, false));
    }
    return size;
  }
  if (glsl_type_is_array(t)) {
    // An unsized array reports one stride. Returning here also keeps length - 1 below from
    // wrapping around.
    if (t->length == 0)
      return t->explicit_stride;
    if (align_to_stride)
      return t->explicit_stride * t->length;
    // Without stride alignment the last element counts only its own bytes: four vec3 at stride 16
    // take 12 + 16 x 3 = 60, against 64 with it.
    return glsl_get_explicit_size(t->fields.array, false) + t->explicit_stride * (t->length - 1);
  }
  if (t->matrix_columns < 2)
    return sizes_of(t->base_type).explicit_size * t->vector_elements;
  // Matrix: vectors separated by the stride, rows when row-major.
  const bool rm = t->interface_row_major;
  // Three columns of two floats at stride 16 are two rows of three when row-major, 12 + 16 = 28
  // bytes, and three columns of two when column-major, 8 + 32 = 40.
  const unsigned n = rm ? t->vector_elements : t->matrix_columns;
  const unsigned comps = rm ? t->matrix_columns : t->vector_elements;
  if (align_to_stride)
    return t->explicit_stride * n;
  return sizes_of(t->base_type).explicit_size * comps + t->explicit_stride * (n - 1);
}

// Rebuilds t with explicit offsets, strides and alignments. The callback is asked only about
// scalars, vectors and matrix columns; the sizes of arrays, structs and matrices are worked out
// here from its answers.
const glsl_type *glsl_get_explicit_type_for_size_align(const glsl_type *t,
                                                       glsl_type_size_align_cb cb,
                                                       unsigned *size, unsigned *alignment)
{
  if (glsl_type_is_cmat(t)) {
    *size = *alignment = 0;
    return t;
  }
  if (glsl_type_is_scalar(t)) {
    cb(t, size, alignment);
    return t;
  }
  if (glsl_type_is_vector(t)) {
    cb(t, size, alignment);
    // A vector is rebuilt so that the type itself carries the alignment the callback chose; a
    // scalar is returned as it was.
    return glsl_simple_explicit_type(t->base_type, t->vector_elements, 1, 0, false, *alignment);
  }
  if (glsl_type_is_struct_or_ifc(t)) {
    glsl_struct_field *fields = new glsl_struct_field[t->length ? t->length : 1];
    uint32_t sz = 0, al = 1;
    for (unsigned i = 0; i < t->length; i++) {
      fields[i] = t->fields.structure[i];
      unsigned fs = 0, fa = 0;
      fields[i].type = glsl_get_explicit_type_for_size_align(fields[i].type, cb, &fs, &fa);
      // A packed struct ignores the alignment its fields ask for, so they follow one another
      // without gaps and the struct's own alignment stays 1.
      const uint32_t a = t->packed ? 1 : fa;
      // With a float of size 4 and alignment 4, then a vec3 of size 12 and alignment 16, the
      // offsets are 0 and 16. The running size reaches 28 and the final rounding to 16 makes it
      // 32.
      fields[i].offset = int32_t(align_up(sz, a));
      sz = uint32_t(fields[i].offset) + fs;
      al = std::max(al, a);
    }
    *size = align_up(sz, al);
    *alignment = al;
    const glsl_type *result =
      glsl_type_is_struct(t)
        ? glsl_struct_type_with_explicit_alignment(fields, t->length, glsl_get_type_name(t),
                                                   t->packed, al)
        : glsl_interface_type(fields, t->length, glsl_interface_packing(t->interface_packing),
                              t->interface_row_major, glsl_get_type_name(t));
    // The field array is temporary and goes once the new type has been built, so the result must
    // not point into it.
    delete[] fields;
    return result;
  }
  if (glsl_type_is_array(t)) {
    unsigned es = 0, ea = 0;
    const glsl_type *elem = glsl_get_explicit_type_for_size_align(t->fields.array, cb, &es, &ea);
    // The stride pads each element to its alignment, but the total leaves the last one unpadded:
    // three elements of size 12 and alignment 16 have stride 16 and size 12 + 32 = 44.
    const uint32_t stride = align_up(es, ea);
    // An unsized array adds nothing to the size of what contains it.
    *size = t->length ? es + stride * (t->length - 1) : 0;
    *alignment = ea;
    return glsl_array_type(elem, t->length, stride);
  }
  if (glsl_type_is_matrix(t)) {
    unsigned cs = 0, ca = 0;
    // A matrix is laid out as an array of columns, and here the last column is padded too: three
    // columns of size 12 and alignment 16 take 48 bytes. The result is column-major even when the
    // input was row-major.
    cb(glsl_get_column_type(t), &cs, &ca);
    const uint32_t stride = align_up(cs, ca);
    *size = stride * t->matrix_columns;
    *alignment = ca;
    return glsl_simple_explicit_type(t->base_type, t->vector_elements, t->matrix_columns, stride,
                                     false, ca);
  }
  *size = *alignment = 0;
  return t;
}

// One level of layout for the size callbacks below, which pass themselves as cb so that nesting
// recurses through them. Anything that is not an array is read as a struct, so t must be one of
// the two or an interface.
void glsl_size_align_handle_array_and_structs(const glsl_type *t, glsl_type_size_align_cb cb,
                                              unsigned *size, unsigned *alignment)
{
  if (glsl_type_is_array(t)) {
    unsigned es = 0, ea = 0;
    cb(t->fields.array, &es, &ea);
    *alignment = ea;
    *size = align_up(es, ea) * t->length;
    return;
  }
  uint32_t sz = 0, al = 0;
  for (unsigned i = 0; i < t->length; i++) {
    unsigned fs = 0, fa = 0;
    cb(t->fields.structure[i].type, &fs, &fa);
    al = std::max<uint32_t>(al, fa);
    // Fields are aligned but the end is not rounded up: a double followed by a float gives 12 with
    // alignment 8. An enclosing array adds the missing padding through its stride.
    sz = align_up(sz, fa) + fs;
  }
  *size = sz;
  *alignment = al;
}

void glsl_get_natural_size_align_bytes(const glsl_type *t, unsigned *size, unsigned *alignment)
{
  switch (t->base_type) {
  case GLSL_TYPE_BOOL:
    *size = 4 * t->vector_elements * t->matrix_columns;
    *alignment = 4;
    return;
  case GLSL_TYPE_SAMPLER:
  case GLSL_TYPE_TEXTURE:
  case GLSL_TYPE_IMAGE:
    *size = *alignment = 8;
    return;
  case GLSL_TYPE_ARRAY:
  case GLSL_TYPE_STRUCT:
  case GLSL_TYPE_INTERFACE:
    glsl_size_align_handle_array_and_structs(t, glsl_get_natural_size_align_bytes, size,
                                             alignment);
    return;
  default:
    if (glsl_base_type_is_numeric_or_bool(t->base_type)) {
      const unsigned n = sizes_of(t->base_type).natural_size;
      *size = n * t->vector_elements * t->matrix_columns;
      *alignment = n;
    }
    // Other bases leave both outputs untouched, so callers should set them to 0 first, as the
    // shared array and struct helper does.
    return;
  }
}

void glsl_get_vec4_size_align_bytes(const glsl_type *t, unsigned *size, unsigned *alignment)
{
  switch (t->base_type) {
  case GLSL_TYPE_BOOL:
    *size = 4 * t->vector_elements * t->matrix_columns;
    *alignment = 16;
    return;
  case GLSL_TYPE_ARRAY:
  case GLSL_TYPE_STRUCT:
  case GLSL_TYPE_INTERFACE:
    glsl_size_align_handle_array_and_structs(t, glsl_get_vec4_size_align_bytes, size, alignment);
    return;
  default:
    // Columns sit 16 bytes apart and the last counts only its components, so a mat3 takes 16 x 2 +
    // 4 x 3 = 44 bytes. As array elements, values are padded to multiples of 16: float[3] takes
    // 48.
    if (glsl_base_type_is_numeric_or_bool(t->base_type)) {
      *size = 16 * (t->matrix_columns - 1) +
              sizes_of(t->base_type).natural_size * t->vector_elements;
      *alignment = 16;
    }
    return;
  }
}

unsigned glsl_get_cl_size(const glsl_type *t)
{
  if (glsl_type_is_vector_or_scalar(t)) {
    unsigned n = 1;
    while (n < t->vector_elements)
      n *= 2; // a 3-component vector takes the room of 4
    return sizes_of(t->base_type).cl_size * n;
  }
  if (glsl_type_is_array(t))
    return t->length * glsl_get_cl_size(t->fields.array);
  if (glsl_type_is_struct(t)) {
    if (t->length == 0)
      return 0;
    uint32_t offset = 0, al = 1;
    for (unsigned i = 0; i < t->length; i++) {
      const glsl_type *ft = t->fields.structure[i].type;
      // Packed fields follow each other directly, and skipping the rest of the loop leaves the
      // struct without alignment padding.
      if (t->packed) {
        offset += glsl_get_cl_size(ft);
        continue;
      }
      const uint32_t fa = glsl_get_cl_alignment(ft);
      // With a byte followed by a 3-component int vector, the vector has size and alignment 16, so
      // it starts at 16 and the struct ends at 32.
      offset = align_up(offset, fa) + glsl_get_cl_size(ft);
      al = std::max(al, fa);
    }
    return t->packed ? offset : align_up(offset, al);
  }
  return 1;
}

// A vector or scalar is aligned to its own size, including the rounding of 3 components up to 4.
// Arrays take the alignment of their element, structs the largest among their fields, and packed
// structs 1.
unsigned glsl_get_cl_alignment(const glsl_type *t)
{
  t = glsl_without_array(t);
  if (glsl_type_is_vector_or_scalar(t))
    return glsl_get_cl_size(t);
  if (glsl_type_is_struct(t) && !t->packed) {
    unsigned al = 1;
    for (unsigned i = 0; i < t->length; i++)
      al = std::max(al, glsl_get_cl_alignment(t->fields.structure[i].type));
    return al;
  }
  return 1;
}

// Gives the coordinates needed to address the shape alone. A cube takes 3 because it is sampled by
// a direction vector, and shapes not listed take 2.
unsigned glsl_get_sampler_dim_coordinate_components(glsl_sampler_dim dim)
{
  switch (dim) {
  case GLSL_SAMPLER_DIM_1D:
  case GLSL_SAMPLER_DIM_BUF:
    return 1;
  case GLSL_SAMPLER_DIM_3D:
  case GLSL_SAMPLER_DIM_CUBE:
    return 3;
  default:
    return 2;
  }
}
