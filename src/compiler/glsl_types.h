// The shader type system: immutable, interned type records compared by
// pointer. Scalars, vectors, matrices, samplers, textures and images are static
// builtins; arrays, structs, interfaces, explicit-layout matrices, cooperative
// matrices and subroutines are created on first request in one process-wide
// cache. Derived types live until the last glsl_type_singleton_decref.
#pragma once

#include <cstdint>

#include "compiler/shader_enums.h"

// The numbering is part of the serialized IR.
enum glsl_base_type : uint8_t {
  // Order matters as much as value: glsl_base_type_is_numeric_or_bool tests base <=
  // GLSL_TYPE_BOOL, so the numeric types and bool must stay in the block 0 to 14, ahead of
  // GLSL_TYPE_COOPERATIVE_MATRIX at 15. Inserting an entry in the middle also shifts the numbers
  // after it.
  GLSL_TYPE_UINT = 0,
  GLSL_TYPE_INT,
  GLSL_TYPE_FLOAT,
  GLSL_TYPE_FLOAT16,
  GLSL_TYPE_BFLOAT16,
  GLSL_TYPE_FLOAT_E4M3FN,
  GLSL_TYPE_FLOAT_E5M2,
  GLSL_TYPE_DOUBLE,
  GLSL_TYPE_UINT8,
  GLSL_TYPE_INT8,
  GLSL_TYPE_UINT16,
  GLSL_TYPE_INT16,
  GLSL_TYPE_UINT64,
  GLSL_TYPE_INT64,
  GLSL_TYPE_BOOL,
  GLSL_TYPE_COOPERATIVE_MATRIX,
  GLSL_TYPE_SAMPLER,
  GLSL_TYPE_TEXTURE,
  GLSL_TYPE_IMAGE,
  GLSL_TYPE_ATOMIC_UINT,
  GLSL_TYPE_STRUCT,
  GLSL_TYPE_INTERFACE,
  GLSL_TYPE_ARRAY,
  GLSL_TYPE_VOID,
  GLSL_TYPE_SUBROUTINE,
  GLSL_TYPE_ERROR,
};

// A glsl_type stores this in four bits. The values run from 0 to 9, so there is room up to 15
// before the bit-field has to grow.
enum glsl_sampler_dim : uint8_t {
  GLSL_SAMPLER_DIM_1D = 0,
  GLSL_SAMPLER_DIM_2D,
  GLSL_SAMPLER_DIM_3D,
  GLSL_SAMPLER_DIM_CUBE,
  GLSL_SAMPLER_DIM_RECT,
  GLSL_SAMPLER_DIM_BUF,
  GLSL_SAMPLER_DIM_EXTERNAL,
  GLSL_SAMPLER_DIM_MS,
  GLSL_SAMPLER_DIM_SUBPASS,
  GLSL_SAMPLER_DIM_SUBPASS_MS,
};

// Held in the one-byte use member of glsl_cmat_description, and so part of a cooperative-matrix
// type's identity: the same shape with a different use is a different type.
enum glsl_cmat_use : uint8_t {
  GLSL_CMAT_USE_NONE = 0,
  GLSL_CMAT_USE_A,
  GLSL_CMAT_USE_B,
  GLSL_CMAT_USE_ACCUMULATOR,
};

// Also the interning key of a cooperative-matrix type and serialized raw, so
// its 8-byte layout is fixed.
struct glsl_cmat_description {
  // The members add up to 2 + 2 + 2 + 1 + 1 = 8 bytes with no padding between them, so equal
  // descriptions have equal bytes. That is what lets the struct serve directly as a key and as
  // serialized data.
  uint16_t rows;
  uint16_t cols;
  uint16_t element_type; // a numeric glsl_base_type
  uint8_t scope;         // zuna_scope
  uint8_t use;           // glsl_cmat_use
};
// Stops the build when a member is added or widened, which would change both the interning key and
// the serialized form.
static_assert(sizeof(glsl_cmat_description) == 8);

// These four values use up the two bits of glsl_type::interface_packing. A fifth would be cut to
// its low two bits when stored, unless that bit-field is widened first.
enum glsl_interface_packing : uint8_t {
  GLSL_INTERFACE_PACKING_STD140 = 0,
  GLSL_INTERFACE_PACKING_SHARED,
  GLSL_INTERFACE_PACKING_PACKED,
  GLSL_INTERFACE_PACKING_STD430,
};

// Declared ahead of its definition because the two structs refer to each other: a type points to
// its fields, and each field points to its type.
struct glsl_struct_field;

// One record layout serves every kind of type, and base_type tells which of the other members
// carry meaning. Test the kind before reading a member that belongs to one kind, such as
// cmat_desc, the sampler bits or the fields union.
struct glsl_type {
  uint32_t gl_type;
  // The bit-fields from here to interface_row_major take 8 + 8 + 4 + 1 + 1 + 2 + 1 = 25 bits, so
  // they fit one 32-bit unit. They are declared as plain integers, which is why the accessors cast
  // back to the enums.
  uint32_t base_type : 8;        // glsl_base_type
  uint32_t sampled_type : 8;     // glsl_base_type
  uint32_t sampler_dimensionality : 4; // glsl_sampler_dim
  uint32_t sampler_shadow : 1;
  uint32_t sampler_array : 1;
  uint32_t interface_packing : 2; // glsl_interface_packing
  // Serves matrices too, despite its name: glsl_matrix_type_is_row_major reads this same bit.
  uint32_t interface_row_major : 1;
  glsl_cmat_description cmat_desc;
  uint8_t packed : 1;
  uint8_t has_builtin_name : 1;
  uint8_t vector_elements;
  uint8_t matrix_columns;
  // Zero on an array type means the array is unsized, see glsl_type_is_unsized_array.
  uint32_t length;
  // An integer wide enough for a pointer, so that one member can hold either form. It can't be
  // used as a string without first knowing which form it has; glsl_get_type_name is the accessor
  // that returns text.
  uintptr_t name_id; // a pointer, or an offset into glsl_type_builtin_names
  uint32_t explicit_stride;
  uint32_t explicit_alignment;
  // Both pointers share storage, so base_type must be checked before reading: array holds a single
  // type, structure points to the field records of a struct or interface.
  union {
    const glsl_type *array;
    const glsl_struct_field *structure;
  } fields;
};

// Bits of glsl_struct_field::flags.
enum {
  // Takes bits 0 to 2, leaving room for modes 0 to 7; the single-bit flags start just above it at
  // bit 3.
  GLSL_FIELD_INTERPOLATION_MASK = 0x7, // glsl_interp_mode
  GLSL_FIELD_CENTROID = 1u << 3,
  GLSL_FIELD_SAMPLE = 1u << 4,
  GLSL_FIELD_PRECISION_SHIFT = 8,
  // Covers bits 8 and 9, that is 0x300. A precision of 2 is stored as 2 << 8 = 0x200 and read back
  // as (flags & mask) >> 8.
  GLSL_FIELD_PRECISION_MASK = 0x3u << 8,
  // With either of these, layout_aux3 holds the pipe_format of an image field.
  GLSL_FIELD_IMAGE_FORMAT_A = 1u << 10,
  GLSL_FIELD_IMAGE_FORMAT_B = 1u << 11,
};

// One member of a struct or interface. Interpolation, sampling and precision have no members of
// their own but are packed into flags.
struct glsl_struct_field {
  const glsl_type *type;
  const char *name;
  // Zero is a real location, so a zero-initialized field counts as placed at 0; code that fills in
  // a field without a location has to write -1. The same holds for offset.
  int32_t location; // -1 when not set
  int32_t layout_aux0;
  int32_t offset; // byte offset in an explicit layout, -1 when not set
  int32_t layout_aux1;
  int32_t layout_aux2;
  int32_t layout_aux3;
  uint32_t flags;
};

// One block of characters holding the builtin names. A builtin's name_id is an offset into it, so
// a builtin record needs no pointer for its name.
extern const char glsl_type_builtin_names[];

#include "compiler/glsl_builtin_types.h"

// Cache lifecycle: the Vulkan instance holds a reference for its lifetime.
void glsl_type_singleton_init_or_ref(void);
// Each call to glsl_type_singleton_init_or_ref needs one matching call here. After the last one,
// pointers to derived types dangle, while pointers to the static builtins stay valid.
void glsl_type_singleton_decref(void);

// Builtin lookups; shapes without a type give glsl_type_builtin_error.
const glsl_type *glsl_simple_explicit_type(unsigned base_type, unsigned rows, unsigned columns,
                                           unsigned explicit_stride, bool row_major,
                                           unsigned explicit_alignment);
// For an unsupported count, this and its siblings return a real record and not null, so callers
// must test the result with glsl_type_is_error.
const glsl_type *glsl_vec_type(unsigned components);
const glsl_type *glsl_f16vec_type(unsigned components);
const glsl_type *glsl_bf16vec_type(unsigned components);
const glsl_type *glsl_e4m3fnvec_type(unsigned components);
const glsl_type *glsl_e5m2vec_type(unsigned components);
const glsl_type *glsl_dvec_type(unsigned components);
const glsl_type *glsl_ivec_type(unsigned components);
const glsl_type *glsl_uvec_type(unsigned components);
const glsl_type *glsl_bvec_type(unsigned components);
const glsl_type *glsl_i64vec_type(unsigned components);
const glsl_type *glsl_u64vec_type(unsigned components);
const glsl_type *glsl_i16vec_type(unsigned components);
const glsl_type *glsl_u16vec_type(unsigned components);
const glsl_type *glsl_i8vec_type(unsigned components);
const glsl_type *glsl_u8vec_type(unsigned components);
// Only this variant takes shadow; the texture and image lookups below have no such parameter.
const glsl_type *glsl_sampler_type(glsl_sampler_dim dim, bool shadow, bool array,
                                   glsl_base_type type);
const glsl_type *glsl_texture_type(glsl_sampler_dim dim, bool array, glsl_base_type type);
const glsl_type *glsl_image_type(glsl_sampler_dim dim, bool array, glsl_base_type type);
const glsl_type *glsl_bare_sampler_type(void);

// Interning constructors (take the cache lock).
const glsl_type *glsl_array_type(const glsl_type *element, unsigned length,
                                 unsigned explicit_stride);
// The whole description is the lookup key, so two requests that differ in a single member, such as
// scope, give two distinct pointers.
const glsl_type *glsl_cmat_type(const glsl_cmat_description *desc);
const glsl_type *glsl_struct_type_with_explicit_alignment(const glsl_struct_field *fields,
                                                          unsigned num_fields, const char *name,
                                                          bool packed,
                                                          unsigned explicit_alignment);
const glsl_type *glsl_struct_type(const glsl_struct_field *fields, unsigned num_fields,
                                  const char *name, bool packed);
const glsl_type *glsl_interface_type(const glsl_struct_field *fields, unsigned num_fields,
                                     glsl_interface_packing packing, bool row_major,
                                     const char *name);
const glsl_type *glsl_subroutine_type(const char *name);

const glsl_type *glsl_get_bare_type(const glsl_type *t);
const char *glsl_get_type_name(const glsl_type *t);
// Pointer equality already settles whether two types are the same. This is for records interned
// apart because of a name, location or precision, and each flag says whether that difference
// counts.
bool glsl_record_compare(const glsl_type *a, const glsl_type *b, bool match_name,
                         bool match_locations, bool match_precision);
bool glsl_type_compare_no_precision(const glsl_type *a, const glsl_type *b);

// --- queries ----------------------------------------------------------------

static inline glsl_base_type glsl_get_base_type(const glsl_type *t)
{
  return glsl_base_type(t->base_type);
}
static inline unsigned glsl_get_vector_elements(const glsl_type *t) { return t->vector_elements; }
static inline unsigned glsl_get_matrix_columns(const glsl_type *t) { return t->matrix_columns; }
static inline unsigned glsl_get_explicit_stride(const glsl_type *t) { return t->explicit_stride; }
static inline unsigned glsl_get_explicit_alignment(const glsl_type *t)
{
  return t->explicit_alignment;
}
static inline bool glsl_matrix_type_is_row_major(const glsl_type *t)
{
  // The bit is shared with interfaces, so for a type that is neither a matrix nor an interface the
  // answer has no meaning.
  return t->interface_row_major;
}
static inline glsl_sampler_dim glsl_get_sampler_dim(const glsl_type *t)
{
  return glsl_sampler_dim(t->sampler_dimensionality);
}
static inline bool glsl_sampler_type_is_array(const glsl_type *t) { return t->sampler_array; }
static inline bool glsl_sampler_type_is_shadow(const glsl_type *t) { return t->sampler_shadow; }
static inline glsl_base_type glsl_get_sampler_result_type(const glsl_type *t)
{
  return glsl_base_type(t->sampled_type);
}

static inline bool glsl_base_type_is_numeric_or_bool(unsigned base)
{
  // Relies on the enum order: GLSL_TYPE_FLOAT (2) and GLSL_TYPE_BOOL (14) pass,
  // GLSL_TYPE_COOPERATIVE_MATRIX (15) does not, even though its elements are numeric.
  return base <= GLSL_TYPE_BOOL;
}
static inline bool glsl_base_type_is_64bit(unsigned base)
{
  return base == GLSL_TYPE_DOUBLE || base == GLSL_TYPE_UINT64 || base == GLSL_TYPE_INT64;
}
unsigned glsl_base_type_get_bit_size(unsigned base);
static inline unsigned glsl_get_bit_size(const glsl_type *t)
{
  // Looks at the base type alone, so a float and a four-component float vector give the same
  // answer: the size of one component, not of the whole value.
  return glsl_base_type_get_bit_size(t->base_type);
}

bool glsl_type_is_scalar(const glsl_type *t);
bool glsl_type_is_vector(const glsl_type *t);
bool glsl_type_is_vector_or_scalar(const glsl_type *t);
bool glsl_type_is_matrix(const glsl_type *t);
bool glsl_type_is_array_or_matrix(const glsl_type *t);
bool glsl_type_is_dual_slot(const glsl_type *t);
bool glsl_type_contains_64bit(const glsl_type *t);
static inline bool glsl_type_is_array(const glsl_type *t) { return t->base_type == GLSL_TYPE_ARRAY; }
static inline bool glsl_type_is_struct(const glsl_type *t) { return t->base_type == GLSL_TYPE_STRUCT; }
static inline bool glsl_type_is_interface(const glsl_type *t)
{
  return t->base_type == GLSL_TYPE_INTERFACE;
}
static inline bool glsl_type_is_struct_or_ifc(const glsl_type *t)
{
  return glsl_type_is_struct(t) || glsl_type_is_interface(t);
}
static inline bool glsl_type_is_cmat(const glsl_type *t)
{
  return t->base_type == GLSL_TYPE_COOPERATIVE_MATRIX;
}
static inline bool glsl_type_is_sampler(const glsl_type *t) { return t->base_type == GLSL_TYPE_SAMPLER; }
static inline bool glsl_type_is_texture(const glsl_type *t) { return t->base_type == GLSL_TYPE_TEXTURE; }
static inline bool glsl_type_is_image(const glsl_type *t) { return t->base_type == GLSL_TYPE_IMAGE; }
static inline bool glsl_type_is_void(const glsl_type *t) { return t->base_type == GLSL_TYPE_VOID; }
static inline bool glsl_type_is_error(const glsl_type *t) { return t->base_type == GLSL_TYPE_ERROR; }
static inline bool glsl_type_is_boolean(const glsl_type *t) { return t->base_type == GLSL_TYPE_BOOL; }
static inline bool glsl_type_is_unsized_array(const glsl_type *t)
{
  // The kind is tested first because a length of zero says "unsized" only on an array.
  return glsl_type_is_array(t) && t->length == 0;
}

const glsl_type *glsl_vector_type(glsl_base_type base, unsigned components);
unsigned glsl_get_length(const glsl_type *t);
unsigned glsl_get_aoa_size(const glsl_type *t);
const glsl_type *glsl_without_array(const glsl_type *t);
const glsl_type *glsl_get_array_element(const glsl_type *t);
const glsl_type *glsl_get_column_type(const glsl_type *t);
const glsl_type *glsl_without_array_or_matrix(const glsl_type *t);
const glsl_type *glsl_get_struct_field(const glsl_type *t, unsigned index);
const glsl_struct_field *glsl_get_struct_field_data(const glsl_type *t, unsigned index);
const glsl_type *glsl_get_cmat_element(const glsl_type *t);
const glsl_cmat_description *glsl_get_cmat_description(const glsl_type *t);
const glsl_type *glsl_type_wrap_in_arrays(const glsl_type *t, const glsl_type *arrays);
const glsl_type *glsl_type_to_16bit(const glsl_type *t);
const glsl_type *glsl_replace_vector_type(const glsl_type *t, unsigned components);

unsigned glsl_get_component_slots(const glsl_type *t);
unsigned glsl_count_vec4_slots(const glsl_type *t, bool is_vertex_input, bool is_bindless);
unsigned glsl_count_dword_slots(const glsl_type *t, bool is_bindless);
unsigned glsl_varying_count(const glsl_type *t);
unsigned glsl_type_count(const glsl_type *t, glsl_base_type base);
unsigned glsl_type_get_sampler_count(const glsl_type *t);
unsigned glsl_type_get_texture_count(const glsl_type *t);
unsigned glsl_type_get_image_count(const glsl_type *t);

// Reports through the two out pointers. glsl_get_natural_size_align_bytes and
// glsl_get_vec4_size_align_bytes have this exact signature, so either can be passed as the
// callback.
typedef void (*glsl_type_size_align_cb)(const glsl_type *t, unsigned *size, unsigned *alignment);

unsigned glsl_get_explicit_size(const glsl_type *t, bool align_to_stride);
const glsl_type *glsl_get_explicit_type_for_size_align(const glsl_type *t,
                                                       glsl_type_size_align_cb cb,
                                                       unsigned *size, unsigned *alignment);
// Not a callback itself because of the extra cb parameter. A callback can hand its arrays and
// structs to this function and pass itself as cb for the types nested inside.
void glsl_size_align_handle_array_and_structs(const glsl_type *t, glsl_type_size_align_cb cb,
                                              unsigned *size, unsigned *alignment);
void glsl_get_natural_size_align_bytes(const glsl_type *t, unsigned *size, unsigned *alignment);
void glsl_get_vec4_size_align_bytes(const glsl_type *t, unsigned *size, unsigned *alignment);
unsigned glsl_get_cl_size(const glsl_type *t);
unsigned glsl_get_cl_alignment(const glsl_type *t);
unsigned glsl_get_sampler_dim_coordinate_components(glsl_sampler_dim dim);
