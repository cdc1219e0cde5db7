// Builtin lookups, the type cache and its interning constructors, record
// comparison and bare types.
#include "compiler/glsl_types.h"

#include <cstdio>
#include <cstring>

#include "util/hash_table.h"
#include "util/ralloc.h"
#include "util/simple_mtx.h"

namespace {

// Holds every interned type and the tables that find them. The tables and linear allocator hang
// off mem_ctx, so freeing that one context releases them all together. A null table pointer means
// the table has not been needed yet.
struct type_cache {
  void *mem_ctx;
  linear_ctx *lin_ctx;
  // Counts only the references taken through glsl_type_singleton_init_or_ref; the constructors use
  // the cache without changing it.
  uint32_t users;
  hash_table *explicit_matrix_types;
  hash_table *array_types;
  hash_table_u64 *cmat_types;
  hash_table *struct_types;
  hash_table *interface_types;
  hash_table *subroutine_types;
};

// Starts zeroed as a static, which is the state that ensure_cache_locked and ensure_table read as
// "not created yet". Touch its contents only while holding glsl_type_cache_mutex.
type_cache glsl_type_cache;
futex_mutex glsl_type_cache_mutex;

// Scoped lock, so that every return path unlocks, including the early return in
// glsl_type_singleton_decref.
struct cache_lock {
  cache_lock() { futex_mutex_lock(&glsl_type_cache_mutex); }
  ~cache_lock() { futex_mutex_unlock(&glsl_type_cache_mutex); }
};

// Interning is only valid under a reference; a constructor called without one
// still gets a working cache (released by the next balanced decref to zero).
void ensure_cache_locked()
{
  // The caller must hold the cache lock, or two threads could each create a context. A null
  // mem_ctx marks both a cache never used and one released by the last decref.
  if (!glsl_type_cache.mem_ctx) {
    glsl_type_cache.mem_ctx = ralloc_context(nullptr);
    glsl_type_cache.lin_ctx = linear_context(glsl_type_cache.mem_ctx);
  }
}

// Takes the address of the table slot because the first call fills it in. The hash and eq
// callbacks matter only on that first call, so each slot must be used with the same pair
// everywhere. Requires the lock and an existing mem_ctx.
hash_table *ensure_table(hash_table **table, hash_table_hash_fn hash, hash_table_equals_fn eq)
{
  if (!*table)
    *table = _zuna_hash_table_create(glsl_type_cache.mem_ctx, hash, eq);
  return *table;
}

// Vector sizes are not contiguous: 1 to 5 use slots 0 to 4, while 8 and 16 use slots 5 and 6.
// Other counts, including 0, give the error type rather than null.
const glsl_type *vector_lookup(const glsl_type *const table[7], unsigned components)
{
  switch (components) {
  case 1: case 2: case 3: case 4: case 5:
    return table[components - 1];
  case 8: return table[5];
  case 16: return table[6];
  default: return &glsl_type_builtin_error;
  }
}

// Finds the builtin type without touching the cache or its lock. Void ignores the dimensions, one
// column means a scalar or vector, and more columns are accepted only for the three floating-point
// bases that have a matrix table.
const glsl_type *simple_type(unsigned base, unsigned rows, unsigned columns)
{
  if (base == GLSL_TYPE_VOID)
    return &glsl_type_builtin_void;
  if (columns == 1) {
    // Must come before the lookup, because base is used directly as an index into
    // glsl_vector_types.
    if (!glsl_base_type_is_numeric_or_bool(base))
      return &glsl_type_builtin_error;
    return vector_lookup(glsl_vector_types[base], rows);
  }
  unsigned table;
  switch (base) {
  case GLSL_TYPE_DOUBLE: table = 0; break;
  case GLSL_TYPE_FLOAT: table = 1; break;
  case GLSL_TYPE_FLOAT16: table = 2; break;
  default: return &glsl_type_builtin_error;
  }
  // One-row matrices need their own test because the index below would land on another shape: 3
  // columns by 1 row gives 2, the slot of 2 columns by 4 rows.
  if (rows == 1)
    return &glsl_type_builtin_error;
  // Packs 2 to 4 columns by 2 to 4 rows into slots 0 to 8: 2x2 gives 6 + 2 - 8 = 0 and 4x4 gives
  // 12 + 4 - 8 = 8. The arithmetic is unsigned, so 0 columns with 2 rows wraps to a huge value and
  // fails the range check.
  const unsigned idx = columns * 3 + rows - 8;
  if (idx >= 9)
    return &glsl_type_builtin_error;
  return glsl_matrix_types[table][idx];
}

// All members are uint64_t so that the struct has no padding. The key is hashed and compared as
// raw bytes, and padding with undefined content would make equal keys look different.
struct explicit_matrix_key {
  uint64_t plain, stride, alignment, row_major;
};

uint32_t explicit_matrix_key_hash(const void *key)
{
  return _zuna_hash_data(key, sizeof(explicit_matrix_key));
}

bool explicit_matrix_key_equal(const void *a, const void *b)
{
  return memcmp(a, b, sizeof(explicit_matrix_key)) == 0;
}

// Identifies the element by its address, which works because types are shared: equal elements
// built through the constructors have the same pointer. As with explicit_matrix_key, the members
// are uniform to avoid padding.
struct array_key {
  uint64_t element, length, stride;
};

uint32_t array_key_hash(const void *key) { return _zuna_hash_data(key, sizeof(array_key)); }

bool array_key_equal(const void *a, const void *b)
{
  return memcmp(a, b, sizeof(array_key)) == 0;
}

// Mixes in only the field count and the field type pointers. Records that differ just in names,
// offsets or flags get the same hash and are told apart by record_key_compare. Anything added here
// must also be compared there, or equal records could hash differently.
uint32_t record_key_hash_fields(const glsl_struct_field *fields, unsigned count)
{
  uint64_t h = count;
  for (unsigned i = 0; i < count; i++)
    h = h * 13 + uint64_t(uintptr_t(fields[i].type));
  // Folds the high half into the low half so that the upper pointer bits also count. One field
  // whose type sits at address 4096 gives h = 1 * 13 + 4096 = 4109, whose high half is zero, so
  // the result is 4109.
  return uint32_t((h >> 32) ^ h);
}

uint32_t record_key_hash(const void *key)
{
  const glsl_type *t = static_cast<const glsl_type *>(key);
  return record_key_hash_fields(t->fields.structure, t->length);
}

// Uses the strictest form of glsl_record_compare, so records that differ in name, location or
// precision stay separate types. The base type is not compared; structs and interfaces are kept
// apart by having separate tables.
bool record_key_compare(const void *a, const void *b)
{
  const glsl_type *ta = static_cast<const glsl_type *>(a);
  const glsl_type *tb = static_cast<const glsl_type *>(b);
  return strcmp(glsl_get_type_name(ta), glsl_get_type_name(tb)) == 0 &&
         glsl_record_compare(ta, tb, true, true, true);
}

// Zeroed memory leaves has_builtin_name clear, so glsl_get_type_name will treat name_id as a
// pointer; callers must therefore set a name. Call it with the lock held, since the linear
// allocator is shared.
glsl_type *new_type(glsl_base_type base)
{
  glsl_type *t = linear_zalloc(glsl_type_cache.lin_ctx, glsl_type);
  t->base_type = base;
  t->sampled_type = GLSL_TYPE_VOID;
  return t;
}

void set_name(glsl_type *t, const char *name)
{
  // Copies the string into the cache because callers pass stack buffers or strings they own.
  t->name_id = uintptr_t(linear_strdup(glsl_type_cache.lin_ctx, name));
}

const char *cmat_use_name(unsigned use)
{
  static const char *const names[] = {"NONE", "A", "B", "ACCUMULATOR"};
  return use < 4 ? names[use] : "UNKNOWN";
}

// The record of a struct or interface being looked up, built from the
// constructor's arguments.
glsl_type record_probe(glsl_base_type base, const glsl_struct_field *fields, unsigned count,
                       const char *name)
{
  // The probe only borrows the caller's fields and name, so it must not outlive the constructor
  // call. Zero initialisation keeps has_builtin_name clear, which makes name_id valid as a plain
  // pointer.
  glsl_type t = {};
  t.base_type = base;
  t.sampled_type = GLSL_TYPE_VOID;
  t.length = count;
  t.name_id = uintptr_t(name);
  t.fields.structure = fields;
  return t;
}

// Returns the existing record that matches the probe, or stores a deep copy of it. The caller may
// free its field array and strings afterwards, and equal requests yield the same pointer while the
// cache lives.
const glsl_type *intern_record(hash_table **table, const glsl_type &probe)
{
  // Needs only the caller's data, so it is computed before taking the lock. It must equal what
  // record_key_hash returns for the stored type, which is why both go through the same helper.
  const uint32_t hash = record_key_hash_fields(probe.fields.structure, probe.length);
  cache_lock lock;
  ensure_cache_locked();
  ensure_table(table, record_key_hash, record_key_compare);
  hash_table_entry *e = _zuna_hash_table_search_pre_hashed(*table, hash, &probe);
  if (!e) {
    glsl_type *t = new_type(glsl_base_type(probe.base_type));
    *t = probe;
    // The struct assignment above also copied the borrowed name and field pointers. Both have to
    // be replaced with cache-owned copies before the type is published.
    set_name(t, glsl_get_type_name(&probe));
    glsl_struct_field *fields =
      linear_alloc_array(glsl_type_cache.lin_ctx, glsl_struct_field, probe.length);
    for (unsigned i = 0; i < probe.length; i++) {
      fields[i] = probe.fields.structure[i];
      // The element copy is shallow. Field types are shared pointers and can stay, but each field
      // name still belongs to the caller.
      fields[i].name = linear_strdup(glsl_type_cache.lin_ctx, fields[i].name);
    }
    t->fields.structure = fields;
    // The type serves as its own key, so its name and fields must be complete by now and must not
    // change while it is in the table.
    e = _zuna_hash_table_insert_pre_hashed(*table, hash, t, t);
  }
  return static_cast<const glsl_type *>(e->data);
}

// Selects bits 0 to 7, 12 to 17 and 19, which makes 0xbf0ff. Flag bits outside the mask do not
// affect record identity here; the precision bits are checked separately, and only when the caller
// asks for it.
constexpr uint32_t compared_field_flags = 0xffu | (0x3fu << 12) | (1u << 19);

} // namespace

void glsl_type_singleton_init_or_ref(void)
{
  cache_lock lock;
  // If a constructor has already created the cache without a reference, this adopts it as it is,
  // so types handed out earlier remain valid.
  if (glsl_type_cache.users++ == 0)
    ensure_cache_locked();
}

void glsl_type_singleton_decref(void)
{
  cache_lock lock;
  if (glsl_type_cache.users == 0)
    return; // unbalanced; nothing to release
  if (--glsl_type_cache.users == 0) {
    // Invalidates every interned type, name and field array at once, so callers must drop such
    // pointers before the last reference goes. The builtin types are not part of this context and
    // survive.
    ralloc_free(glsl_type_cache.mem_ctx);
    // Clears the stale context and table pointers; otherwise the next constructor would take the
    // freed cache for a live one.
    glsl_type_cache = type_cache{};
  }
}

// Interns a variant of a builtin type that carries a stride, an alignment or both. With both zero
// it returns the shared builtin, and row_major then has no effect.
const glsl_type *glsl_simple_explicit_type(unsigned base_type, unsigned rows, unsigned columns,
                                           unsigned explicit_stride, bool row_major,
                                           unsigned explicit_alignment)
{
  const glsl_type *plain = simple_type(base_type, rows, columns);
  if (explicit_stride == 0 && explicit_alignment == 0)
    return plain;

  // The address of the plain type stands for base type, rows and columns together, so these need
  // no key members of their own.
  const explicit_matrix_key key = {uint64_t(uintptr_t(plain)), explicit_stride,
                                   explicit_alignment, uint64_t(row_major & 1)};
  const uint32_t hash = explicit_matrix_key_hash(&key);
  cache_lock lock;
  ensure_cache_locked();
  hash_table *table = ensure_table(&glsl_type_cache.explicit_matrix_types,
                                   explicit_matrix_key_hash, explicit_matrix_key_equal);
  hash_table_entry *e = _zuna_hash_table_search_pre_hashed(table, hash, &key);
  if (!e) {
    glsl_type *t = new_type(glsl_base_type(base_type));
    t->gl_type = plain->gl_type;
    t->interface_row_major = row_major;
    t->vector_elements = rows;
    t->matrix_columns = columns;
    t->explicit_stride = explicit_stride;
    t->explicit_alignment = explicit_alignment;
    char name[128];
    // The layout goes into the name so that variants can be told apart. If the plain type is
    // called mat4, stride 16, alignment 0 and row-major order give mat4x16a0BRM.
    snprintf(name, sizeof(name), "%sx%ua%uB%s", glsl_get_type_name(plain), explicit_stride,
             explicit_alignment, row_major ? "RM" : "");
    set_name(t, name);
    // The lookup key lives on the stack, so the table gets a copy that lasts as long as the cache.
    explicit_matrix_key *stored = linear_alloc(glsl_type_cache.lin_ctx, explicit_matrix_key);
    *stored = key;
    e = _zuna_hash_table_insert_pre_hashed(table, hash, stored, t);
  }
  return static_cast<const glsl_type *>(e->data);
}

// Stamps out one public constructor per base type. They all accept the component counts of
// vector_lookup and take no lock, because they only read builtin tables.
#define VEC_LOOKUP(fn, base)                                                                       \
  const glsl_type *fn(unsigned components)                                                         \
  {                                                                                                \
    return vector_lookup(glsl_vector_types[base], components);                                     \
  }
VEC_LOOKUP(glsl_vec_type, GLSL_TYPE_FLOAT)
VEC_LOOKUP(glsl_f16vec_type, GLSL_TYPE_FLOAT16)
VEC_LOOKUP(glsl_bf16vec_type, GLSL_TYPE_BFLOAT16)
VEC_LOOKUP(glsl_e4m3fnvec_type, GLSL_TYPE_FLOAT_E4M3FN)
VEC_LOOKUP(glsl_e5m2vec_type, GLSL_TYPE_FLOAT_E5M2)
VEC_LOOKUP(glsl_dvec_type, GLSL_TYPE_DOUBLE)
VEC_LOOKUP(glsl_ivec_type, GLSL_TYPE_INT)
VEC_LOOKUP(glsl_uvec_type, GLSL_TYPE_UINT)
VEC_LOOKUP(glsl_bvec_type, GLSL_TYPE_BOOL)
VEC_LOOKUP(glsl_i64vec_type, GLSL_TYPE_INT64)
VEC_LOOKUP(glsl_u64vec_type, GLSL_TYPE_UINT64)
VEC_LOOKUP(glsl_i16vec_type, GLSL_TYPE_INT16)
VEC_LOOKUP(glsl_u16vec_type, GLSL_TYPE_UINT16)
VEC_LOOKUP(glsl_i8vec_type, GLSL_TYPE_INT8)
VEC_LOOKUP(glsl_u8vec_type, GLSL_TYPE_UINT8)
#undef VEC_LOOKUP

#define T(name) (&glsl_type_builtin_##name)
#define PLUS_A(name) (array ? T(name##Array) : T(name))

const glsl_type *glsl_bare_sampler_type(void) { return T(sampler); }

// Chooses a builtin sampler by result type first, then by dimension. Combinations with no builtin
// return the error type, never null, so callers should compare against that.
const glsl_type *glsl_sampler_type(glsl_sampler_dim dim, bool shadow, bool array,
                                   glsl_base_type type)
{
  switch (type) {
  // With no result type the dimension and array flag are ignored; only shadow makes a difference.
  case GLSL_TYPE_VOID:
    return shadow ? T(samplerShadow) : T(sampler);
  case GLSL_TYPE_FLOAT:
    switch (dim) {
    case GLSL_SAMPLER_DIM_1D:
      return shadow ? (array ? T(sampler1DArrayShadow) : T(sampler1DShadow)) : PLUS_A(sampler1D);
    case GLSL_SAMPLER_DIM_2D:
      return shadow ? (array ? T(sampler2DArrayShadow) : T(sampler2DShadow)) : PLUS_A(sampler2D);
    case GLSL_SAMPLER_DIM_CUBE:
      return shadow ? (array ? T(samplerCubeArrayShadow) : T(samplerCubeShadow))
                    : PLUS_A(samplerCube);
    case GLSL_SAMPLER_DIM_3D:
      return shadow || array ? T(error) : T(sampler3D);
    case GLSL_SAMPLER_DIM_RECT:
      return array ? T(error) : shadow ? T(sampler2DRectShadow) : T(sampler2DRect);
    case GLSL_SAMPLER_DIM_BUF:
      return shadow || array ? T(error) : T(samplerBuffer);
    case GLSL_SAMPLER_DIM_EXTERNAL:
      return shadow || array ? T(error) : T(samplerExternalOES);
    case GLSL_SAMPLER_DIM_MS:
      return shadow ? T(error) : PLUS_A(sampler2DMS);
    default:
      return T(error);
    }
  case GLSL_TYPE_INT:
  case GLSL_TYPE_UINT: {
    // Integer samplers have no shadow form, so this one test covers all the dimensions below.
    if (shadow)
      return T(error);
    const bool i = type == GLSL_TYPE_INT;
    switch (dim) {
    case GLSL_SAMPLER_DIM_1D: return i ? PLUS_A(isampler1D) : PLUS_A(usampler1D);
    case GLSL_SAMPLER_DIM_2D: return i ? PLUS_A(isampler2D) : PLUS_A(usampler2D);
    case GLSL_SAMPLER_DIM_CUBE: return i ? PLUS_A(isamplerCube) : PLUS_A(usamplerCube);
    case GLSL_SAMPLER_DIM_MS: return i ? PLUS_A(isampler2DMS) : PLUS_A(usampler2DMS);
    case GLSL_SAMPLER_DIM_3D:
      return array ? T(error) : i ? T(isampler3D) : T(usampler3D);
    case GLSL_SAMPLER_DIM_RECT:
      return array ? T(error) : i ? T(isampler2DRect) : T(usampler2DRect);
    case GLSL_SAMPLER_DIM_BUF:
      return array ? T(error) : i ? T(isamplerBuffer) : T(usamplerBuffer);
    default:
      return T(error);
    }
  }
  default:
    return T(error);
  }
}

// Same scheme as glsl_sampler_type but without a shadow choice. The void group has fewer
// dimensions than the others: cube and rect, for instance, give the error type there.
const glsl_type *glsl_texture_type(glsl_sampler_dim dim, bool array, glsl_base_type type)
{
  switch (type) {
  case GLSL_TYPE_VOID:
    switch (dim) {
    case GLSL_SAMPLER_DIM_1D: return PLUS_A(vtexture1D);
    case GLSL_SAMPLER_DIM_2D: return PLUS_A(vtexture2D);
    case GLSL_SAMPLER_DIM_3D: return array ? T(error) : T(vtexture3D);
    case GLSL_SAMPLER_DIM_BUF: return array ? T(error) : T(vtextureBuffer);
    case GLSL_SAMPLER_DIM_MS: return PLUS_A(vtexture2DMS);
    default: return T(error);
    }
  case GLSL_TYPE_FLOAT:
    switch (dim) {
    case GLSL_SAMPLER_DIM_1D: return PLUS_A(texture1D);
    case GLSL_SAMPLER_DIM_2D: return PLUS_A(texture2D);
    case GLSL_SAMPLER_DIM_CUBE: return PLUS_A(textureCube);
    case GLSL_SAMPLER_DIM_3D: return T(texture3D);
    case GLSL_SAMPLER_DIM_RECT: return array ? T(error) : T(texture2DRect);
    case GLSL_SAMPLER_DIM_BUF: return array ? T(error) : T(textureBuffer);
    case GLSL_SAMPLER_DIM_EXTERNAL: return array ? T(error) : T(textureExternalOES);
    case GLSL_SAMPLER_DIM_MS: return PLUS_A(texture2DMS);
    case GLSL_SAMPLER_DIM_SUBPASS: return T(textureSubpassInput);
    // Here the default is a real type, not the error type. A dimension that no case above names
    // ends up as the multisampled subpass input, so a new enum value needs its own case.
    default: return T(textureSubpassInputMS);
    }
  case GLSL_TYPE_INT:
  case GLSL_TYPE_UINT: {
    const bool i = type == GLSL_TYPE_INT;
    switch (dim) {
    case GLSL_SAMPLER_DIM_1D: return i ? PLUS_A(itexture1D) : PLUS_A(utexture1D);
    case GLSL_SAMPLER_DIM_2D: return i ? PLUS_A(itexture2D) : PLUS_A(utexture2D);
    case GLSL_SAMPLER_DIM_CUBE: return i ? PLUS_A(itextureCube) : PLUS_A(utextureCube);
    case GLSL_SAMPLER_DIM_MS: return i ? PLUS_A(itexture2DMS) : PLUS_A(utexture2DMS);
    case GLSL_SAMPLER_DIM_3D: return array ? T(error) : i ? T(itexture3D) : T(utexture3D);
    case GLSL_SAMPLER_DIM_RECT: return array ? T(error) : i ? T(itexture2DRect) : T(utexture2DRect);
    case GLSL_SAMPLER_DIM_BUF: return array ? T(error) : i ? T(itextureBuffer) : T(utextureBuffer);
    case GLSL_SAMPLER_DIM_EXTERNAL: return T(error);
    case GLSL_SAMPLER_DIM_SUBPASS: return i ? T(itextureSubpassInput) : T(utextureSubpassInput);
    default: return i ? T(itextureSubpassInputMS) : T(utextureSubpassInputMS);
    }
  }
  default:
    return T(error);
  }
}

// Follows the layout of glsl_texture_type, with an extra group for 64-bit integers. As there, the
// defaults of the float and 32-bit integer groups yield the multisampled subpass type.
const glsl_type *glsl_image_type(glsl_sampler_dim dim, bool array, glsl_base_type type)
{
  switch (type) {
  case GLSL_TYPE_VOID:
    switch (dim) {
    case GLSL_SAMPLER_DIM_1D: return PLUS_A(vimage1D);
    case GLSL_SAMPLER_DIM_2D: return PLUS_A(vimage2D);
    case GLSL_SAMPLER_DIM_3D: return array ? T(error) : T(vimage3D);
    case GLSL_SAMPLER_DIM_BUF: return array ? T(error) : T(vbuffer);
    case GLSL_SAMPLER_DIM_MS: return PLUS_A(vimage2DMS);
    default: return T(error);
    }
  case GLSL_TYPE_FLOAT:
    switch (dim) {
    case GLSL_SAMPLER_DIM_1D: return PLUS_A(image1D);
    case GLSL_SAMPLER_DIM_2D: return PLUS_A(image2D);
    case GLSL_SAMPLER_DIM_CUBE: return PLUS_A(imageCube);
    case GLSL_SAMPLER_DIM_3D: return T(image3D);
    case GLSL_SAMPLER_DIM_RECT: return array ? T(error) : T(image2DRect);
    case GLSL_SAMPLER_DIM_BUF: return array ? T(error) : T(imageBuffer);
    case GLSL_SAMPLER_DIM_EXTERNAL: return T(error);
    case GLSL_SAMPLER_DIM_MS: return PLUS_A(image2DMS);
    case GLSL_SAMPLER_DIM_SUBPASS: return T(subpassInput);
    default: return T(subpassInputMS);
    }
  case GLSL_TYPE_INT:
  case GLSL_TYPE_UINT: {
    const bool i = type == GLSL_TYPE_INT;
    switch (dim) {
    case GLSL_SAMPLER_DIM_1D: return i ? PLUS_A(iimage1D) : PLUS_A(uimage1D);
    case GLSL_SAMPLER_DIM_2D: return i ? PLUS_A(iimage2D) : PLUS_A(uimage2D);
    case GLSL_SAMPLER_DIM_CUBE: return i ? PLUS_A(iimageCube) : PLUS_A(uimageCube);
    case GLSL_SAMPLER_DIM_MS: return i ? PLUS_A(iimage2DMS) : PLUS_A(uimage2DMS);
    case GLSL_SAMPLER_DIM_3D: return array ? T(error) : i ? T(iimage3D) : T(uimage3D);
    case GLSL_SAMPLER_DIM_RECT: return array ? T(error) : i ? T(iimage2DRect) : T(uimage2DRect);
    case GLSL_SAMPLER_DIM_BUF: return array ? T(error) : i ? T(iimageBuffer) : T(uimageBuffer);
    case GLSL_SAMPLER_DIM_EXTERNAL: return T(error);
    case GLSL_SAMPLER_DIM_SUBPASS: return i ? T(isubpassInput) : T(usubpassInput);
    default: return i ? T(isubpassInputMS) : T(usubpassInputMS);
    }
  }
  case GLSL_TYPE_INT64:
  case GLSL_TYPE_UINT64: {
    const bool i = type == GLSL_TYPE_INT64;
    switch (dim) {
    case GLSL_SAMPLER_DIM_1D: return i ? PLUS_A(i64image1D) : PLUS_A(u64image1D);
    case GLSL_SAMPLER_DIM_2D: return i ? PLUS_A(i64image2D) : PLUS_A(u64image2D);
    case GLSL_SAMPLER_DIM_CUBE: return i ? PLUS_A(i64imageCube) : PLUS_A(u64imageCube);
    case GLSL_SAMPLER_DIM_MS: return i ? PLUS_A(i64image2DMS) : PLUS_A(u64image2DMS);
    case GLSL_SAMPLER_DIM_3D: return array ? T(error) : i ? T(i64image3D) : T(u64image3D);
    case GLSL_SAMPLER_DIM_RECT:
      return array ? T(error) : i ? T(i64image2DRect) : T(u64image2DRect);
    case GLSL_SAMPLER_DIM_BUF:
      return array ? T(error) : i ? T(i64imageBuffer) : T(u64imageBuffer);
    // The 64-bit group has no subpass types, so unlike the 32-bit group its default is the error
    // type.
    default: return T(error);
    }
  }
  default:
    return T(error);
  }
}

#undef PLUS_A
#undef T

// Interns an array by element pointer, length and stride. The element must not be null. A length
// of 0 is written as empty brackets, and arrays that differ only in stride are distinct types with
// the same name.
const glsl_type *glsl_array_type(const glsl_type *element, unsigned length,
                                 unsigned explicit_stride)
{
  const array_key key = {uint64_t(uintptr_t(element)), length, explicit_stride};
  const uint32_t hash = array_key_hash(&key);
  cache_lock lock;
  ensure_cache_locked();
  hash_table *table = ensure_table(&glsl_type_cache.array_types, array_key_hash, array_key_equal);
  hash_table_entry *e = _zuna_hash_table_search_pre_hashed(table, hash, &key);
  if (!e) {
    glsl_type *t = new_type(GLSL_TYPE_ARRAY);
    t->gl_type = element->gl_type;
    t->length = length;
    t->explicit_stride = explicit_stride;
    // Inherited from the element, so the element pointer in the key already accounts for it.
    t->explicit_alignment = element->explicit_alignment;
    t->fields.array = element;

    // The outermost dimension is written first: an array of 5 of float[3]
    // is float[5][3].
    const char *elem_name = glsl_get_type_name(element);
    // The longest text is [4294967295], 12 characters plus the terminator, so 16 bytes are enough.
    char dim[16];
    if (length)
      snprintf(dim, sizeof(dim), "[%u]", length);
    else
      snprintf(dim, sizeof(dim), "[]");
    // The new dimension goes before the first existing bracket. For float[3] and length 5, prefix
    // is 5, dim_len is 3 and rest is 3, so 12 bytes are allocated for float[5][3] and its
    // terminator.
    const char *bracket = strchr(elem_name, '[');
    const size_t prefix = bracket ? size_t(bracket - elem_name) : strlen(elem_name);
    const size_t dim_len = strlen(dim), rest = strlen(elem_name + prefix);
    char *name = static_cast<char *>(
      linear_alloc_child(glsl_type_cache.lin_ctx, uint32_t(prefix + dim_len + rest + 1)));
    memcpy(name, elem_name, prefix);
    memcpy(name + prefix, dim, dim_len);
    // The extra byte carries over the terminator from the element name.
    memcpy(name + prefix + dim_len, elem_name + prefix, rest + 1);
    // Assigned directly instead of through set_name, since the string is already in cache memory
    // and would only be copied again.
    t->name_id = uintptr_t(name);

    array_key *stored = linear_alloc(glsl_type_cache.lin_ctx, array_key);
    *stored = key;
    e = _zuna_hash_table_insert_pre_hashed(table, hash, stored, t);
  }
  return static_cast<const glsl_type *>(e->data);
}

// Uses the whole description, reinterpreted as one 64-bit integer, as the key. Every bit of it
// counts towards identity, so descriptions should be fully initialised before the call.
const glsl_type *glsl_cmat_type(const glsl_cmat_description *desc)
{
  uint64_t key;
  // Stops the build if the description changes size; the copy would then read too much or leave
  // out part of the identity.
  static_assert(sizeof(key) == sizeof(*desc));
  memcpy(&key, desc, sizeof(key));
  cache_lock lock;
  ensure_cache_locked();
  if (!glsl_type_cache.cmat_types)
    glsl_type_cache.cmat_types = _zuna_hash_table_u64_create(glsl_type_cache.mem_ctx);
  void *found = _zuna_hash_table_u64_search(glsl_type_cache.cmat_types, key);
  if (!found) {
    glsl_type *t = new_type(GLSL_TYPE_COOPERATIVE_MATRIX);
    t->vector_elements = 1;
    t->cmat_desc = *desc;
    // The bound keeps the table index in range. It affects only the printed name, as the
    // description is stored unchanged.
    const glsl_type *elem = desc->element_type < 24 ? glsl_scalar_types[desc->element_type]
                                                    : &glsl_type_builtin_error;
    char name[128];
    snprintf(name, sizeof(name), "coopmat<%s, %s, %u, %u, %s>", glsl_get_type_name(elem),
             zuna_scope_name(desc->scope), unsigned(desc->rows), unsigned(desc->cols),
             cmat_use_name(desc->use));
    set_name(t, name);
    _zuna_hash_table_u64_insert(glsl_type_cache.cmat_types, key, t);
    found = t;
  }
  return static_cast<const glsl_type *>(found);
}

// Packing and alignment are part of the identity because glsl_record_compare checks both, though
// neither enters the hash. The name and all field names must be non-null, since they are copied
// and compared as strings.
const glsl_type *glsl_struct_type_with_explicit_alignment(const glsl_struct_field *fields,
                                                          unsigned num_fields, const char *name,
                                                          bool packed,
                                                          unsigned explicit_alignment)
{
  glsl_type probe = record_probe(GLSL_TYPE_STRUCT, fields, num_fields, name);
  probe.packed = packed;
  probe.explicit_alignment = explicit_alignment;
  return intern_record(&glsl_type_cache.struct_types, probe);
}

const glsl_type *glsl_struct_type(const glsl_struct_field *fields, unsigned num_fields,
                                  const char *name, bool packed)
{
  return glsl_struct_type_with_explicit_alignment(fields, num_fields, name, packed, 0);
}

const glsl_type *glsl_interface_type(const glsl_struct_field *fields, unsigned num_fields,
                                     glsl_interface_packing packing, bool row_major,
                                     const char *name)
{
  glsl_type probe = record_probe(GLSL_TYPE_INTERFACE, fields, num_fields, name);
  // Masked to two bits, and the row-major flag to one, before the probe is compared with stored
  // types.
  probe.interface_packing = packing & 3;
  probe.interface_row_major = row_major & 1;
  return intern_record(&glsl_type_cache.interface_types, probe);
}

// The name alone identifies a subroutine type, so two requests with equal text return the same
// pointer.
const glsl_type *glsl_subroutine_type(const char *name)
{
  const uint32_t hash = _zuna_hash_string(name);
  cache_lock lock;
  ensure_cache_locked();
  hash_table *table = ensure_table(&glsl_type_cache.subroutine_types, _zuna_hash_string,
                                   _zuna_key_string_equal);
  hash_table_entry *e = _zuna_hash_table_search_pre_hashed(table, hash, name);
  if (!e) {
    glsl_type *t = new_type(GLSL_TYPE_SUBROUTINE);
    t->vector_elements = 1;
    t->matrix_columns = 1;
    set_name(t, name);
    // Keys the entry with the type's own copy of the name, because the caller's string may be gone
    // by the next lookup.
    e = _zuna_hash_table_insert_pre_hashed(table, hash, reinterpret_cast<const char *>(t->name_id), t);
  }
  return static_cast<const glsl_type *>(e->data);
}

// name_id has two meanings: for builtin types it is an offset into the shared name table, for
// interned types the address of a string. The flag must match how name_id was set.
const char *glsl_get_type_name(const glsl_type *t)
{
  return t->has_builtin_name ? glsl_type_builtin_names + t->name_id
                             : reinterpret_cast<const char *>(t->name_id);
}

// Compares two records field by field, in order, so the same fields in another order do not match.
// Both arguments must be structs or interfaces, since fields.structure is read; the base type
// itself is not checked. The three switches relax only name, location and precision.
bool glsl_record_compare(const glsl_type *a, const glsl_type *b, bool match_name,
                         bool match_locations, bool match_precision)
{
  if (a->length != b->length || a->interface_packing != b->interface_packing ||
      a->interface_row_major != b->interface_row_major ||
      a->explicit_alignment != b->explicit_alignment || a->packed != b->packed)
    return false;
  if (match_name && strcmp(glsl_get_type_name(a), glsl_get_type_name(b)) != 0)
    return false;
  for (unsigned i = 0; i < a->length; i++) {
    const glsl_struct_field &fa = a->fields.structure[i], &fb = b->fields.structure[i];
    // With precision in play, shared types allow a plain pointer test. Without it, nested records
    // may be separate types that differ only in precision, so they have to be walked.
    if (match_precision ? fa.type != fb.type : !glsl_type_compare_no_precision(fa.type, fb.type))
      return false;
    if (strcmp(fa.name, fb.name) != 0)
      return false;
    if ((fa.flags & compared_field_flags) != (fb.flags & compared_field_flags))
      return false;
    if (match_precision && (fa.flags & GLSL_FIELD_PRECISION_MASK) !=
                             (fb.flags & GLSL_FIELD_PRECISION_MASK))
      return false;
    if (match_locations && fa.location != fb.location)
      return false;
    // These layout values are compared whatever the switches say, so even the relaxed comparison
    // separates records with different offsets.
    if (fa.layout_aux0 != fb.layout_aux0 || fa.offset != fb.offset ||
        fa.layout_aux1 != fb.layout_aux1 || fa.layout_aux2 != fb.layout_aux2 ||
        fa.layout_aux3 != fb.layout_aux3)
      return false;
  }
  return true;
}

// Ignores only the precision flags on record fields. Different base types still differ: float and
// float16 are separate builtins, so they fail the pointer test and reach the final false.
bool glsl_type_compare_no_precision(const glsl_type *a, const glsl_type *b)
{
  if (a == b)
    return true;
  if (glsl_type_is_array(a) && glsl_type_is_array(b))
    return a->length == b->length &&
           glsl_type_compare_no_precision(a->fields.array, b->fields.array);
  // Nested records drop precision but still have to agree in names and locations, whatever the
  // outer call asked for.
  if ((glsl_type_is_struct(a) && glsl_type_is_struct(b)) ||
      (glsl_type_is_interface(a) && glsl_type_is_interface(b)))
    return glsl_record_compare(a, b, true, true, false);
  return false;
}

// Strips layout recursively: strides, alignments, offsets, locations and field flags disappear,
// while shape and names stay. The results come from the interning constructors, so they obey the
// same cache lifetime. No lock is held here, as each constructor takes it itself.
const glsl_type *glsl_get_bare_type(const glsl_type *t)
{
  switch (t->base_type) {
  case GLSL_TYPE_ARRAY:
    return glsl_array_type(glsl_get_bare_type(t->fields.array), t->length, 0);
  case GLSL_TYPE_STRUCT:
  case GLSL_TYPE_INTERFACE: {
    // Value initialisation clears the flags and layout words that the loop does not set. An empty
    // record still gets one element, so the array is never zero-sized.
    glsl_struct_field *fields = new glsl_struct_field[t->length ? t->length : 1]();
    for (unsigned i = 0; i < t->length; i++) {
      fields[i].type = glsl_get_bare_type(t->fields.structure[i].type);
      fields[i].name = t->fields.structure[i].name;
      // No layout: members placed at offset 0 would overlap.
      fields[i].location = -1;
      fields[i].offset = -1;
    }
    // An interface also comes back as an unpacked struct under the same name.
    const glsl_type *bare = glsl_struct_type(fields, t->length, glsl_get_type_name(t), false);
    // Fine to free at this point because intern_record keeps its own copies of the fields and
    // their names.
    delete[] fields;
    return bare;
  }
  default:
    // Looking the shape up again drops any explicit stride, alignment or row-major flag: a 4x4
    // float matrix with stride 16 becomes the plain builtin.
    if (glsl_base_type_is_numeric_or_bool(t->base_type))
      return simple_type(t->base_type, t->vector_elements, t->matrix_columns);
    // Types such as samplers, images and cooperative matrices are returned unchanged.
    return t;
  }
}
