/*
 * Checks the GLSL type library against fixed expectations: names, sizes, slot counts, layouts and,
 * above all, interning, where equal requests must return the same pointer. Tests build types
 * through the library's constructors and compare the results by pointer for identity or by printed
 * name for shape. Derived types live in a reference-counted cache shared by the whole process, so
 * a reference must be held before a type is requested and until the last use of its pointer. Most
 * tests get that reference from a fixture, while the two cache tests take and drop their own to
 * control the cache's lifetime or share it between threads.
 */
#include "compiler/glsl_types.h"

#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace glsl_types_test {

namespace {

// Every test holds a reference on the type cache, as the Vulkan instance does.
class GlslTypes : public ::testing::Test {
protected:
  // GoogleTest builds a new fixture for each test, so the reference is taken and dropped once per
  // test. Pointers to derived types must not be kept from one test to the next.
  void SetUp() override { glsl_type_singleton_init_or_ref(); }
  void TearDown() override { glsl_type_singleton_decref(); }
};

// An offset or location of -1 means unset, the same value that stripping a type to its bare form
// gives back.
glsl_struct_field field(const glsl_type *type, const char *name, int offset = -1,
                        int location = -1)
{
  // Zeroing first matters because record comparison also looks at members not set here, such as
  // the precision bits in flags. Stray values there would make equal structs intern as different
  // types.
  glsl_struct_field f = {};
  f.type = type;
  f.name = name;
  f.location = location;
  f.offset = offset;
  return f;
}

// Returning a std::string makes the expectations compare characters, where two C string pointers
// would be compared by address.
std::string name_of(const glsl_type *t) { return glsl_get_type_name(t); }

} // namespace

TEST_F(GlslTypes, BuiltinSet)
{
  // A set collapses duplicates, so the size check below also fails if two builtin types share a
  // name.
  std::set<std::string> names;
  for (const glsl_type *t : glsl_builtin_types) {
    EXPECT_TRUE(t->has_builtin_name);
    names.insert(glsl_get_type_name(t));
  }
  EXPECT_EQ(names.size(), 295u);
  // The name table begins with the entry INVALID, and the next check makes sure no builtin type
  // resolves to it.
  EXPECT_STREQ(glsl_type_builtin_names, "INVALID");
  EXPECT_EQ(names.count("INVALID"), 0u);

  // Each row pins one type's name, GL enum and sampled type. Types without a GL enum, such as vec5
  // and bf16vec2, carry 0, while error and void share 0x500. Types that are not sampled report
  // GLSL_TYPE_VOID, and so do the untyped forms such as vtexture2D and vbuffer.
  struct {
    const glsl_type *t;
    const char *name;
    uint32_t gl_type;
    glsl_base_type sampled;
  } cases[] = {
    {&glsl_type_builtin_vec4, "vec4", 0x8B52, GLSL_TYPE_VOID},
    {&glsl_type_builtin_mat4, "mat4", 0x8B5C, GLSL_TYPE_VOID},
    {&glsl_type_builtin_float, "float", 0x1406, GLSL_TYPE_VOID},
    {&glsl_type_builtin_int64_t, "int64_t", 0x140E, GLSL_TYPE_VOID},
    {&glsl_type_builtin_atomic_uint, "atomic_uint", 0x92DB, GLSL_TYPE_VOID},
    {&glsl_type_builtin_error, "error", 0x500, GLSL_TYPE_VOID},
    {&glsl_type_builtin_void, "void", 0x500, GLSL_TYPE_VOID},
    {&glsl_type_builtin_vec5, "vec5", 0, GLSL_TYPE_VOID},
    {&glsl_type_builtin_bf16vec2, "bf16vec2", 0, GLSL_TYPE_VOID},
    {&glsl_type_builtin_sampler2D, "sampler2D", 0x8B5E, GLSL_TYPE_FLOAT},
    {&glsl_type_builtin_sampler, "sampler", 0x8B5D, GLSL_TYPE_VOID},
    {&glsl_type_builtin_samplerShadow, "samplerShadow", 0x8B61, GLSL_TYPE_VOID},
    {&glsl_type_builtin_texture2D, "texture2D", 0x8B5E, GLSL_TYPE_FLOAT},
    {&glsl_type_builtin_utexture2DMS, "utexture2DMS", 0x910A, GLSL_TYPE_UINT},
    {&glsl_type_builtin_vtexture2D, "vtexture2D", 0x8B5E, GLSL_TYPE_VOID},
    {&glsl_type_builtin_image2D, "image2D", 0x904D, GLSL_TYPE_FLOAT},
    {&glsl_type_builtin_i64image2D, "i64image2D", 0x9058, GLSL_TYPE_INT64},
    {&glsl_type_builtin_vbuffer, "vbuffer", 0x9051, GLSL_TYPE_VOID},
    {&glsl_type_builtin_usubpassInputMS, "usubpassInputMS", 0, GLSL_TYPE_UINT},
    {&glsl_type_builtin_f16mat2x3, "f16mat2x3", 0x91C8, GLSL_TYPE_VOID},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(name_of(c.t), c.name);
    EXPECT_EQ(c.t->gl_type, c.gl_type) << c.name;
    EXPECT_EQ(c.t->sampled_type, c.sampled) << c.name;
  }
  // mat2x3: 2 columns of 3 rows.
  EXPECT_EQ(glsl_type_builtin_mat2x3.matrix_columns, 2);
  EXPECT_EQ(glsl_type_builtin_mat2x3.vector_elements, 3);
  EXPECT_EQ(glsl_type_builtin_textureSubpassInputMS.sampler_dimensionality,
            GLSL_SAMPLER_DIM_SUBPASS_MS);
}

TEST_F(GlslTypes, SimpleShapes)
{
  // Rows is the vector size and columns is above 1 for matrices. Vector sizes 1 to 5, 8 and 16
  // exist, so 0, 6, 7 and 17 give error. Matrices need a floating-point base and 2 to 4 rows and
  // columns, while void ignores the shape. With a stride the name gains a suffix: mat4x16a0BRM is
  // mat4 with stride 16, alignment 0 and row-major order.
  struct {
    unsigned base, rows, columns, stride;
    bool row_major;
    const char *name;
  } cases[] = {
    {GLSL_TYPE_FLOAT, 4, 1, 0, false, "vec4"},
    {GLSL_TYPE_INT, 6, 1, 0, false, "error"},
    {GLSL_TYPE_UINT8, 7, 1, 0, false, "error"},
    {GLSL_TYPE_BOOL, 8, 1, 0, false, "bvec8"},
    {GLSL_TYPE_FLOAT_E5M2, 16, 1, 0, false, "e5m2vec16"},
    {GLSL_TYPE_DOUBLE, 0, 1, 0, false, "error"},
    {GLSL_TYPE_FLOAT, 17, 1, 0, false, "error"},
    {GLSL_TYPE_FLOAT, 4, 4, 0, true, "mat4"},
    {GLSL_TYPE_FLOAT16, 2, 3, 0, false, "f16mat3x2"},
    {GLSL_TYPE_DOUBLE, 4, 2, 0, false, "dmat2x4"},
    {GLSL_TYPE_INT, 2, 2, 0, false, "error"},
    {GLSL_TYPE_FLOAT, 1, 2, 0, false, "error"},
    {GLSL_TYPE_FLOAT, 4, 5, 0, false, "error"},
    {GLSL_TYPE_FLOAT, 5, 4, 0, false, "error"},
    {GLSL_TYPE_VOID, 3, 7, 0, false, "void"},
    {GLSL_TYPE_SAMPLER, 1, 1, 0, false, "error"},
    {GLSL_TYPE_FLOAT, 4, 4, 16, true, "mat4x16a0BRM"},
    {GLSL_TYPE_FLOAT, 3, 1, 16, false, "vec3x16a0B"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(name_of(glsl_simple_explicit_type(c.base, c.rows, c.columns, c.stride, c.row_major, 0)),
              c.name)
      << c.base << " " << c.rows << "x" << c.columns;

  // With stride and alignment both 0 the row-major flag is dropped and the builtin object itself
  // comes back, not a cached copy.
  EXPECT_EQ(glsl_simple_explicit_type(GLSL_TYPE_FLOAT, 4, 4, 0, true, 0), &glsl_type_builtin_mat4);
  const glsl_type *rm = glsl_simple_explicit_type(GLSL_TYPE_FLOAT, 4, 4, 16, true, 0);
  // The same arguments must find the same record, and the next two checks change only the row
  // order and only the alignment to show that both belong to the cache key.
  EXPECT_EQ(rm, glsl_simple_explicit_type(GLSL_TYPE_FLOAT, 4, 4, 16, true, 0));
  EXPECT_NE(rm, glsl_simple_explicit_type(GLSL_TYPE_FLOAT, 4, 4, 16, false, 0));
  EXPECT_NE(rm, glsl_simple_explicit_type(GLSL_TYPE_FLOAT, 4, 4, 16, true, 8));
  EXPECT_EQ(rm->gl_type, glsl_type_builtin_mat4.gl_type);
  EXPECT_TRUE(glsl_matrix_type_is_row_major(rm));
  // The bare type loses stride and row order, which leads back to the builtin mat4.
  EXPECT_EQ(glsl_get_bare_type(rm), &glsl_type_builtin_mat4);
  // The column of a row-major matrix keeps its stride.
  EXPECT_EQ(glsl_get_column_type(rm)->explicit_stride, 16u);
  EXPECT_EQ(glsl_get_column_type(&glsl_type_builtin_vec4), &glsl_type_builtin_error);

  // The per-base helpers follow the same size rules: 6 has no vector type, and 1 gives the scalar.
  EXPECT_EQ(glsl_vec_type(6), &glsl_type_builtin_error);
  EXPECT_EQ(glsl_dvec_type(8), &glsl_type_builtin_dvec8);
  EXPECT_EQ(glsl_u8vec_type(16), &glsl_type_builtin_u8vec16);
  EXPECT_EQ(glsl_bvec_type(1), &glsl_type_builtin_bool);
}

TEST_F(GlslTypes, SamplerTextureImageLookups)
{
  // Short names for the sampled base types keep the table rows on one line.
  const auto F = GLSL_TYPE_FLOAT, I = GLSL_TYPE_INT, U = GLSL_TYPE_UINT, V = GLSL_TYPE_VOID;
  // Sampler calls take dimension, shadow, array and base type, and texture and image calls leave
  // out shadow. An unsupported combination returns error and not null. A void sampler ignores
  // dimension and array, so a 3D array request still gives samplerShadow. For 3D, float textures
  // and images also ignore the array flag, while the integer ones reject it. The 64-bit bases work
  // for some images but not for the samplers and textures tried here.
  struct {
    const glsl_type *got;
    const char *name;
  } cases[] = {
    {glsl_sampler_type(GLSL_SAMPLER_DIM_2D, false, true, F), "sampler2DArray"},
    {glsl_sampler_type(GLSL_SAMPLER_DIM_CUBE, true, true, F), "samplerCubeArrayShadow"},
    {glsl_sampler_type(GLSL_SAMPLER_DIM_RECT, true, false, F), "sampler2DRectShadow"},
    {glsl_sampler_type(GLSL_SAMPLER_DIM_RECT, false, true, F), "error"},
    {glsl_sampler_type(GLSL_SAMPLER_DIM_3D, false, true, F), "error"},
    {glsl_sampler_type(GLSL_SAMPLER_DIM_MS, true, false, F), "error"},
    {glsl_sampler_type(GLSL_SAMPLER_DIM_EXTERNAL, false, false, F), "samplerExternalOES"},
    {glsl_sampler_type(GLSL_SAMPLER_DIM_2D, true, false, I), "error"},
    {glsl_sampler_type(GLSL_SAMPLER_DIM_MS, false, true, U), "usampler2DMSArray"},
    {glsl_sampler_type(GLSL_SAMPLER_DIM_BUF, false, false, I), "isamplerBuffer"},
    {glsl_sampler_type(GLSL_SAMPLER_DIM_3D, true, true, V), "samplerShadow"},
    {glsl_sampler_type(GLSL_SAMPLER_DIM_2D, false, false, GLSL_TYPE_INT64), "error"},
    {glsl_texture_type(GLSL_SAMPLER_DIM_3D, true, F), "texture3D"},
    {glsl_texture_type(GLSL_SAMPLER_DIM_3D, true, I), "error"},
    {glsl_texture_type(GLSL_SAMPLER_DIM_3D, false, U), "utexture3D"},
    {glsl_texture_type(GLSL_SAMPLER_DIM_CUBE, true, I), "itextureCubeArray"},
    {glsl_texture_type(GLSL_SAMPLER_DIM_SUBPASS, false, U), "utextureSubpassInput"},
    {glsl_texture_type(glsl_sampler_dim(12), false, F), "textureSubpassInputMS"},
    {glsl_texture_type(GLSL_SAMPLER_DIM_MS, true, V), "vtexture2DMSArray"},
    {glsl_texture_type(GLSL_SAMPLER_DIM_CUBE, false, V), "error"},
    {glsl_texture_type(GLSL_SAMPLER_DIM_2D, false, GLSL_TYPE_UINT64), "error"},
    {glsl_image_type(GLSL_SAMPLER_DIM_3D, true, F), "image3D"},
    {glsl_image_type(GLSL_SAMPLER_DIM_3D, true, U), "error"},
    {glsl_image_type(GLSL_SAMPLER_DIM_EXTERNAL, false, F), "error"},
    {glsl_image_type(GLSL_SAMPLER_DIM_SUBPASS_MS, false, I), "isubpassInputMS"},
    {glsl_image_type(GLSL_SAMPLER_DIM_2D, true, GLSL_TYPE_INT64), "i64image2DArray"},
    {glsl_image_type(GLSL_SAMPLER_DIM_BUF, true, GLSL_TYPE_UINT64), "error"},
    {glsl_image_type(GLSL_SAMPLER_DIM_SUBPASS, false, GLSL_TYPE_INT64), "error"},
    {glsl_image_type(GLSL_SAMPLER_DIM_BUF, false, V), "vbuffer"},
    {glsl_bare_sampler_type(), "sampler"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(name_of(c.got), c.name);
}

TEST_F(GlslTypes, DerivedTypeNamesAndIdentity)
{
  const glsl_type *vec4 = &glsl_type_builtin_vec4, *flt = &glsl_type_builtin_float;
  // Element type, length and stride form the array key, so stride 0 and stride 16 give separate
  // records.
  const glsl_type *a4 = glsl_array_type(vec4, 4, 0);
  EXPECT_EQ(a4, glsl_array_type(vec4, 4, 0));
  EXPECT_NE(a4, glsl_array_type(vec4, 4, 16));
  // The outer length is printed first: three arrays of two vec4 read vec4[3][2], as in GLSL
  // source.
  EXPECT_EQ(name_of(glsl_array_type(glsl_array_type(vec4, 2, 0), 3, 0)), "vec4[3][2]");
  EXPECT_EQ(name_of(glsl_array_type(glsl_array_type(flt, 3, 0), 5, 0)), "float[5][3]");
  // Length 0 stands for an unsized array and prints as empty brackets.
  EXPECT_EQ(name_of(glsl_array_type(flt, 0, 0)), "float[]");
  EXPECT_EQ(a4->gl_type, vec4->gl_type);
  // The size of an array of arrays is the product of its lengths, here 3 * 2 = 6.
  EXPECT_EQ(glsl_get_aoa_size(glsl_array_type(glsl_array_type(vec4, 2, 0), 3, 0)), 6u);

  // The printed name lists element type, scope, the two sizes and the use, which is a different
  // order from this initializer.
  const glsl_cmat_description desc = {16, 8, GLSL_TYPE_FLOAT16, SCOPE_SUBGROUP,
                                      GLSL_CMAT_USE_ACCUMULATOR};
  const glsl_type *cmat = glsl_cmat_type(&desc);
  EXPECT_EQ(cmat, glsl_cmat_type(&desc));
  EXPECT_EQ(name_of(cmat), "coopmat<float16_t, SCOPE_SUBGROUP, 16, 8, ACCUMULATOR>");
  EXPECT_EQ(glsl_get_cmat_element(cmat), &glsl_type_builtin_float16_t);
  // A cooperative matrix counts as a scalar here, so code that branches on the scalar query must
  // test for cooperative matrices first if it treats them differently.
  EXPECT_TRUE(glsl_type_is_scalar(cmat));

  const glsl_type *sub = glsl_subroutine_type("shade");
  // The temporary string has its own address and dies with this statement, so the lookup has to go
  // by the characters and not by the pointer.
  EXPECT_EQ(sub, glsl_subroutine_type(std::string("shade").c_str()));
  EXPECT_NE(sub, glsl_subroutine_type("shadow"));

  glsl_struct_field f[] = {field(flt, "a", 0, 1), field(vec4, "b", 16, 2)};
  // Name and packed flag are part of the struct key, as the next checks show by changing one at a
  // time.
  const glsl_type *s = glsl_struct_type(f, 2, "S", false);
  EXPECT_EQ(s, glsl_struct_type(f, 2, "S", false));
  EXPECT_NE(s, glsl_struct_type(f, 2, "T", false));
  EXPECT_NE(s, glsl_struct_type(f, 2, "S", true));
  // Each step below restores g[1] from f[1] and then changes one member, so a mismatch can only
  // come from that member. Name, offset, location and precision all separate two structs.
  glsl_struct_field g[] = {f[0], f[1]};
  g[1].name = "c";
  EXPECT_NE(s, glsl_struct_type(g, 2, "S", false));
  g[1] = f[1];
  g[1].offset = 32;
  EXPECT_NE(s, glsl_struct_type(g, 2, "S", false));
  g[1] = f[1];
  g[1].location = 7;
  EXPECT_NE(s, glsl_struct_type(g, 2, "S", false));
  g[1] = f[1];
  g[1].flags = 2u << GLSL_FIELD_PRECISION_SHIFT;
  EXPECT_NE(s, glsl_struct_type(g, 2, "S", false));
  g[1] = f[1];
  g[1].flags = GLSL_FIELD_IMAGE_FORMAT_A; // not compared
  EXPECT_EQ(s, glsl_struct_type(g, 2, "S", false));
  // The cache keeps its own copies of the fields and names.
  char name[] = "b";
  g[1] = f[1];
  g[1].name = name;
  const glsl_type *s2 = glsl_struct_type(g, 2, "S2", false);
  // Overwriting the caller's buffer after interning must leave the cached field name as it was.
  name[0] = 'z';
  EXPECT_STREQ(glsl_get_struct_field_data(s2, 1)->name, "b");

  const glsl_type *ifc =
    glsl_interface_type(f, 2, GLSL_INTERFACE_PACKING_STD430, false, "S");
  // An interface block never shares a record with a struct, even with the same fields and name,
  // and its packing is part of its key.
  EXPECT_NE(ifc, s);
  EXPECT_EQ(ifc, glsl_interface_type(f, 2, GLSL_INTERFACE_PACKING_STD430, false, "S"));
  EXPECT_NE(ifc, glsl_interface_type(f, 2, GLSL_INTERFACE_PACKING_STD140, false, "S"));
  // The bare form of an interface is a plain struct that keeps its name but has its offsets and
  // locations reset to -1.
  const glsl_type *bare = glsl_get_bare_type(ifc);
  EXPECT_TRUE(glsl_type_is_struct(bare));
  EXPECT_EQ(name_of(bare), "S");
  EXPECT_EQ(glsl_get_struct_field_data(bare, 1)->offset, -1);
  EXPECT_EQ(glsl_get_struct_field_data(bare, 1)->location, -1);
  EXPECT_EQ(glsl_get_bare_type(glsl_array_type(vec4, 3, 16)), glsl_array_type(vec4, 3, 0));

  EXPECT_TRUE(glsl_record_compare(s, ifc, true, true, true) == false); // packing differs
  // This comparison also ignores array strides, so strides 0 and 32 count as equal although they
  // are two separate records.
  EXPECT_TRUE(glsl_type_compare_no_precision(glsl_array_type(s, 2, 0), glsl_array_type(s, 2, 32)));
}

// Sizes and alignments under the layouts the driver uses: std140 (the vec4
// rule), std430, scalar (the natural rule) and OpenCL.
namespace {

// Gives size and alignment of a scalar or vector under std430: a vec3 takes 3 * 4 = 12 bytes but
// aligns to 16 like a vec4. Only vector_elements is read, so a matrix passed in directly would be
// measured as a single column.
void std430_cb(const glsl_type *t, unsigned *size, unsigned *align)
{
  // The natural rule is asked about the scalar of the same base type to get the component size,
  // and its alignment answer is not needed.
  unsigned comp = 0, unused;
  glsl_get_natural_size_align_bytes(glsl_scalar_types[t->base_type], &comp, &unused);
  *size = comp * t->vector_elements;
  *align = comp * (t->vector_elements == 3 ? 4 : t->vector_elements);
}

// One layout rule with its expected results: offsets holds one entry per struct field in order,
// and size and align describe the whole struct.
struct layout_case {
  const char *layout;
  glsl_type_size_align_cb cb;
  std::vector<int> offsets;
  unsigned size, align;
};

} // namespace

TEST_F(GlslTypes, ExplicitLayouts)
{
  // struct { float a; vec3 b; float c; vec2 d[2]; mat2 m; }
  const glsl_type *vec2 = &glsl_type_builtin_vec2;
  glsl_struct_field f[] = {field(&glsl_type_builtin_float, "a"), field(&glsl_type_builtin_vec3, "b"),
                           field(&glsl_type_builtin_float, "c"), field(glsl_array_type(vec2, 2, 0), "d"),
                           field(&glsl_type_builtin_mat2, "m")};
  const glsl_type *s = glsl_struct_type(f, 5, "L", false);
  // In std140 each vector fills 16 bytes, so c lands at 32, d needs 2 * 16 bytes and m starts at
  // 80. In std430 b ends at 16 + 12 = 28, where c fits directly, and d has a stride of 8. The
  // scalar layout aligns each member to 4 and packs them without gaps, ending at 36 + 16 = 52.
  const layout_case cases[] = {
    {"std140", glsl_get_vec4_size_align_bytes, {0, 16, 32, 48, 80}, 112, 16},
    {"std430", std430_cb, {0, 16, 28, 32, 48}, 64, 16},
    {"scalar", glsl_get_natural_size_align_bytes, {0, 4, 16, 20, 36}, 52, 4},
  };
  for (const auto &c : cases) {
    unsigned size = 0, align = 0;
    const glsl_type *e = glsl_get_explicit_type_for_size_align(s, c.cb, &size, &align);
    // This size includes padding after the last member, unlike the explicit size checked further
    // down. For std140 that is 112 here, against 80 + 16 + 8 = 104 there.
    EXPECT_EQ(size, c.size) << c.layout;
    EXPECT_EQ(align, c.align) << c.layout;
    for (unsigned i = 0; i < 5; i++)
      EXPECT_EQ(glsl_get_struct_field_data(e, i)->offset, c.offsets[i]) << c.layout << " " << i;
    // The explicit size of the laid-out struct ends at its last member.
    EXPECT_EQ(glsl_get_explicit_size(e, false), unsigned(c.offsets[4]) +
                                                  glsl_get_explicit_size(glsl_get_struct_field(e, 4), false))
      << c.layout;
    // Laying out the same struct again must find the interned result, so explicit types can be
    // compared by pointer too.
    EXPECT_EQ(e, glsl_get_explicit_type_for_size_align(s, c.cb, &size, &align)) << c.layout;
  }

  // The natural rule on struct {float, vec3}.
  glsl_struct_field fv[] = {field(&glsl_type_builtin_float, "x"), field(&glsl_type_builtin_vec3, "y")};
  unsigned size = 0, align = 0;
  const glsl_type *e = glsl_get_explicit_type_for_size_align(glsl_struct_type(fv, 2, "FV", false),
                                                            glsl_get_natural_size_align_bytes,
                                                            &size, &align);
  EXPECT_EQ(glsl_get_struct_field_data(e, 1)->offset, 4);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(align, 4u);
  // The alignment is stored in the new type as well as returned through the pointer.
  EXPECT_EQ(e->explicit_alignment, 4u);

  // Unsized arrays add nothing; packed structs align members to 1 byte.
  glsl_struct_field fu[] = {field(&glsl_type_builtin_uint8_t, "n"),
                            field(glsl_array_type(&glsl_type_builtin_uint, 0, 0), "data")};
  // The byte n occupies offset 0 and data is moved up to the 4-byte alignment of uint. The size of
  // 4 is therefore n plus padding, with nothing counted for the array.
  e = glsl_get_explicit_type_for_size_align(glsl_struct_type(fu, 2, "RT", false),
                                           glsl_get_natural_size_align_bytes, &size, &align);
  EXPECT_EQ(glsl_get_struct_field_data(e, 1)->offset, 4);
  EXPECT_EQ(size, 4u);
  e = glsl_get_explicit_type_for_size_align(glsl_struct_type(fu, 2, "RT", true),
                                           glsl_get_natural_size_align_bytes, &size, &align);
  EXPECT_EQ(glsl_get_struct_field_data(e, 1)->offset, 1);

  // Matrices come out column-major with the column's stride.
  e = glsl_get_explicit_type_for_size_align(glsl_simple_explicit_type(GLSL_TYPE_FLOAT, 3, 2, 8, true, 0),
                                           glsl_get_vec4_size_align_bytes, &size, &align);
  // The stride of 8 on the source matrix is replaced: a vec3 column takes 16 bytes under the vec4
  // rule, and two columns give 32.
  EXPECT_EQ(e->explicit_stride, 16u);
  EXPECT_FALSE(glsl_matrix_type_is_row_major(e));
  EXPECT_EQ(size, 32u);
}

TEST_F(GlslTypes, SizesAndSlotCounts)
{
  const glsl_type *dvec4 = &glsl_type_builtin_dvec4, *vec3 = &glsl_type_builtin_vec3;
  // A dvec4 needs 32 bytes and so two vec4 slots, unless the second argument is set, which counts
  // it as one. A dmat3 has three columns of two slots each. The third argument gives a sampler a
  // slot where it otherwise has none.
  EXPECT_EQ(glsl_count_vec4_slots(dvec4, false, false), 2u);
  EXPECT_EQ(glsl_count_vec4_slots(dvec4, true, false), 1u);
  EXPECT_EQ(glsl_count_vec4_slots(&glsl_type_builtin_dvec2, false, false), 1u);
  EXPECT_EQ(glsl_count_vec4_slots(&glsl_type_builtin_dmat3, false, false), 6u);
  EXPECT_EQ(glsl_count_vec4_slots(glsl_array_type(&glsl_type_builtin_mat4, 4, 0), false, false), 16u);
  EXPECT_EQ(glsl_count_vec4_slots(&glsl_type_builtin_sampler2D, false, false), 0u);
  EXPECT_EQ(glsl_count_vec4_slots(&glsl_type_builtin_sampler2D, false, true), 1u);

  // Small components are packed and rounded up to whole dwords: f16vec3 is 6 bytes and takes 2,
  // u8vec3 is 3 bytes and takes 1. Samplers take space only when bindless, and void still counts
  // as 1.
  struct {
    const glsl_type *t;
    bool bindless;
    unsigned dwords;
  } dw[] = {
    {&glsl_type_builtin_f16vec3, false, 2}, {&glsl_type_builtin_u8vec3, false, 1},
    {&glsl_type_builtin_bf16vec3, false, 2}, {&glsl_type_builtin_e5m2vec4, false, 1},
    {&glsl_type_builtin_dvec3, false, 6},   {&glsl_type_builtin_sampler2D, false, 0},
    {&glsl_type_builtin_sampler2D, true, 2}, {&glsl_type_builtin_void, false, 1},
    {&glsl_type_builtin_atomic_uint, false, 0},
  };
  for (const auto &c : dw)
    EXPECT_EQ(glsl_count_dword_slots(c.t, c.bindless), c.dwords) << name_of(c.t);

  glsl_struct_field two[] = {field(vec3, "p"), field(&glsl_type_builtin_float, "q")};
  const glsl_type *s2 = glsl_struct_type(two, 2, "Two", false);
  // The innermost array of a basic type counts as one varying, so float[3][4] gives 3. Arrays of
  // structs multiply instead: 5 elements of 2 members give 10.
  EXPECT_EQ(glsl_varying_count(glsl_array_type(glsl_array_type(&glsl_type_builtin_float, 4, 0), 3, 0)), 3u);
  EXPECT_EQ(glsl_varying_count(glsl_array_type(s2, 5, 0)), 10u);
  EXPECT_EQ(glsl_varying_count(&glsl_type_builtin_vec4), 1u);
  EXPECT_EQ(glsl_varying_count(&glsl_type_builtin_sampler2D), 0u);
  // Components are counted in 32-bit units, so a double takes two: 2 elements * 4 components * 2 =
  // 16.
  EXPECT_EQ(glsl_get_component_slots(glsl_array_type(dvec4, 2, 0)), 16u);
  EXPECT_EQ(glsl_get_component_slots(s2), 4u);

  // An unsized array with an explicit stride is measured as one full stride.
  EXPECT_EQ(glsl_get_explicit_size(glsl_array_type(vec3, 0, 16), false), 16u);
  // The last element counts without its padding, giving 2 * 16 + 12 = 44. Passing true pads it to
  // the stride as well, giving 48.
  EXPECT_EQ(glsl_get_explicit_size(glsl_array_type(vec3, 3, 16), false), 44u);
  EXPECT_EQ(glsl_get_explicit_size(glsl_array_type(vec3, 3, 16), true), 48u);
  // mat2x3 (2 columns of 3): column-major 12 + 16; row-major 3 rows of 8 bytes.
  EXPECT_EQ(glsl_get_explicit_size(glsl_simple_explicit_type(GLSL_TYPE_FLOAT, 3, 2, 16, false, 0), false), 28u);
  // Row-major swaps the roles of the two dimensions: three rows at stride 16 give 2 * 16 + 8 = 40.
  EXPECT_EQ(glsl_get_explicit_size(glsl_simple_explicit_type(GLSL_TYPE_FLOAT, 3, 2, 16, true, 0), false), 40u);
  EXPECT_EQ(glsl_get_explicit_size(glsl_simple_explicit_type(GLSL_TYPE_FLOAT, 3, 2, 16, true, 0), true), 48u);

  // OpenCL.
  glsl_struct_field ci[] = {field(&glsl_type_builtin_int8_t, "c"), field(&glsl_type_builtin_int, "i")};
  // OpenCL gives a three-component vector the size and alignment of a four-component one, which is
  // also why the array of three below takes 48 bytes.
  EXPECT_EQ(glsl_get_cl_size(vec3), 16u);
  EXPECT_EQ(glsl_get_cl_alignment(vec3), 16u);
  // The int moves to offset 4, so the struct takes 8 bytes. Packing removes the gap, leaving 1 + 4
  // = 5 bytes and an alignment of 1.
  EXPECT_EQ(glsl_get_cl_size(glsl_struct_type(ci, 2, "CI", false)), 8u);
  EXPECT_EQ(glsl_get_cl_alignment(glsl_struct_type(ci, 2, "CI", false)), 4u);
  EXPECT_EQ(glsl_get_cl_size(glsl_struct_type(ci, 2, "CI", true)), 5u);
  EXPECT_EQ(glsl_get_cl_alignment(glsl_struct_type(ci, 2, "CI", true)), 1u);
  EXPECT_EQ(glsl_get_cl_size(glsl_array_type(vec3, 3, 0)), 48u);
  EXPECT_EQ(glsl_get_cl_size(glsl_struct_type(nullptr, 0, "E", false)), 0u);

  // The value 99 is a marker that no expected result uses, so an output that was not written shows
  // up.
  unsigned size = 99, align = 99;
  glsl_get_natural_size_align_bytes(&glsl_type_builtin_dvec3, &size, &align);
  EXPECT_EQ(size, 24u);
  EXPECT_EQ(align, 8u);
  glsl_get_vec4_size_align_bytes(&glsl_type_builtin_mat3, &size, &align);
  // Two columns at stride 16 plus a last column of 12 bytes make 44, since the last column is not
  // padded.
  EXPECT_EQ(size, 44u);
  EXPECT_EQ(align, 16u);
  size = align = 99; // untouched for types without a size
  glsl_get_natural_size_align_bytes(&glsl_type_builtin_atomic_uint, &size, &align);
  EXPECT_EQ(size, 99u);
}

TEST_F(GlslTypes, Queries)
{
  // Length means columns for a matrix and components for a vector. A scalar has length 0, not 1.
  EXPECT_EQ(glsl_get_length(&glsl_type_builtin_mat3x2), 3u);
  EXPECT_EQ(glsl_get_length(&glsl_type_builtin_vec4), 4u);
  EXPECT_EQ(glsl_get_length(&glsl_type_builtin_float), 0u);
  // The 16-bit conversion leaves matrices alone but works through arrays down to the vector inside
  // them.
  EXPECT_EQ(glsl_type_to_16bit(&glsl_type_builtin_mat4), &glsl_type_builtin_mat4);
  EXPECT_EQ(glsl_type_to_16bit(glsl_array_type(&glsl_type_builtin_ivec2, 3, 0)),
            glsl_array_type(&glsl_type_builtin_i16vec2, 3, 0));
  // Only the component count changes, and the array keeps its length of 2 and stride of 8.
  EXPECT_EQ(glsl_replace_vector_type(glsl_array_type(&glsl_type_builtin_uvec4, 2, 8), 2),
            glsl_array_type(&glsl_type_builtin_uvec2, 2, 8));
  // The distinct strides 4 and 8 show that wrapping copies each level's length and stride to the
  // matching level, in the same nesting order.
  const glsl_type *arrays = glsl_array_type(glsl_array_type(&glsl_type_builtin_int, 2, 4), 3, 8);
  EXPECT_EQ(glsl_type_wrap_in_arrays(&glsl_type_builtin_vec2, arrays),
            glsl_array_type(glsl_array_type(&glsl_type_builtin_vec2, 2, 4), 3, 8));
  // Taking an element goes one level down: matrix to column, vector to scalar. A scalar has no
  // element and returns null, so callers that loop downwards can stop there.
  EXPECT_EQ(glsl_get_array_element(&glsl_type_builtin_mat2x4), &glsl_type_builtin_vec4);
  EXPECT_EQ(glsl_get_array_element(&glsl_type_builtin_u16vec3), &glsl_type_builtin_uint16_t);
  EXPECT_EQ(glsl_get_array_element(&glsl_type_builtin_float), nullptr);
  // Two slots are needed once a 64-bit vector has more than two components, because 2 * 8 bytes
  // still fit in one vec4.
  EXPECT_TRUE(glsl_type_is_dual_slot(&glsl_type_builtin_u64vec3));
  EXPECT_FALSE(glsl_type_is_dual_slot(&glsl_type_builtin_dvec2));
  EXPECT_TRUE(glsl_type_is_scalar(&glsl_type_builtin_image2D));
  EXPECT_FALSE(glsl_type_is_scalar(&glsl_type_builtin_atomic_uint));
  // The 64-bit member is hidden inside an array in a struct, so the query has to search through
  // both.
  glsl_struct_field f[] = {field(glsl_array_type(&glsl_type_builtin_int64_t, 2, 0), "x")};
  EXPECT_TRUE(glsl_type_contains_64bit(glsl_struct_type(f, 1, "W", false)));
  glsl_struct_field tex[] = {field(glsl_array_type(&glsl_type_builtin_texture2D, 3, 0), "t"),
                             field(&glsl_type_builtin_sampler, "s")};
  // Counts multiply through the nesting: 2 structs * 3 textures = 6 textures, and 2 * 1 = 2
  // samplers. Separate textures do not count as images.
  const glsl_type *ts = glsl_array_type(glsl_struct_type(tex, 2, "TS", false), 2, 0);
  EXPECT_EQ(glsl_type_get_texture_count(ts), 6u);
  EXPECT_EQ(glsl_type_get_sampler_count(ts), 2u);
  EXPECT_EQ(glsl_type_get_image_count(ts), 0u);
  EXPECT_EQ(glsl_get_sampler_dim_coordinate_components(GLSL_SAMPLER_DIM_CUBE), 3u);
  EXPECT_EQ(glsl_get_sampler_dim_coordinate_components(GLSL_SAMPLER_DIM_BUF), 1u);
  EXPECT_EQ(glsl_get_sampler_dim_coordinate_components(GLSL_SAMPLER_DIM_SUBPASS_MS), 2u);
  // A bool is one bit wide as a type, and an image reports 64.
  EXPECT_EQ(glsl_get_bit_size(&glsl_type_builtin_bool), 1u);
  EXPECT_EQ(glsl_get_bit_size(&glsl_type_builtin_image2D), 64u);
}

// This is a plain TEST because the fixture would hold a further reference, and the count could
// then not reach zero halfway through.
TEST(GlslTypeCache, FreshCacheAfterLastReference)
{
  glsl_type_singleton_init_or_ref();
  glsl_type_singleton_init_or_ref();
  const glsl_type *a = glsl_array_type(&glsl_type_builtin_vec2, 7, 0);
  glsl_type_singleton_decref();
  // One of the two references is left, so the array must still be found under its old pointer.
  EXPECT_EQ(a, glsl_array_type(&glsl_type_builtin_vec2, 7, 0)); // still referenced
  glsl_type_singleton_decref();
  glsl_type_singleton_decref(); // unbalanced: ignored
  glsl_type_singleton_init_or_ref();
  // The new record is checked by content and not against a, because a pointer from before the last
  // release says nothing about this cache.
  const glsl_type *b = glsl_array_type(&glsl_type_builtin_vec2, 7, 0);
  EXPECT_EQ(name_of(b), "vec2[7]");
  EXPECT_EQ(b->fields.array, &glsl_type_builtin_vec2);
  glsl_type_singleton_decref();
}

// Concurrent interning returns one record per key.
TEST(GlslTypeCache, ThreadsInternOneRecordPerKey)
{
  glsl_type_singleton_init_or_ref();
  constexpr unsigned threads = 8, keys = 64;
  // The outer vector gets its full size before the threads start and each thread assigns only to
  // its own slot, so the results need no lock.
  std::vector<std::vector<const glsl_type *>> got(threads);
  // All eight threads wait here until the last has arrived, which makes their first insertions
  // overlap.
  std::latch start(threads);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; t++) {
    // The thread number is captured by value because the loop goes on changing it. The rest is
    // captured by reference, which holds because the threads are joined before these locals go
    // away.
    pool.emplace_back([&, t] {
      start.arrive_and_wait();
      // The first round records the pointers, and the later ones must find exactly the same
      // records while other threads are still working.
      for (unsigned round = 0; round < 20; round++) {
        std::vector<const glsl_type *> mine;
        for (unsigned k = 0; k < keys; k++) {
          // Each thread walks the keys in its own order.
          const unsigned i = (k * 7 + t * 13) % keys;
          // Adding 1 keeps key 0 from asking for length 0, which would mean an unsized array. The
          // matrix stride below uses i + 1 for a similar reason, as stride 0 would return the
          // builtin mat4.
          const glsl_type *arr = glsl_array_type(&glsl_type_builtin_vec4, i + 1, 0);
          glsl_struct_field f[] = {field(arr, "v"), field(&glsl_type_builtin_float, "w", int(i))};
          const glsl_cmat_description d = {uint16_t(i + 1), 8, GLSL_TYPE_FLOAT, SCOPE_SUBGROUP, 1};
          const std::string name = "s" + std::to_string(i);
          mine.resize(keys * 5);
          // Results are stored by key and not by visiting order, so the vectors of different
          // threads can be compared directly.
          mine[i * 5 + 0] = arr;
          mine[i * 5 + 1] = glsl_struct_type(f, 2, name.c_str(), false);
          mine[i * 5 + 2] = glsl_simple_explicit_type(GLSL_TYPE_FLOAT, 4, 4, 16 * (i + 1), i & 1, 0);
          mine[i * 5 + 3] = glsl_cmat_type(&d);
          // The subroutine reuses the struct's name on purpose of the key check: the two kinds
          // must still get separate records.
          mine[i * 5 + 4] = glsl_subroutine_type(name.c_str());
        }
        if (round == 0)
          got[t] = mine;
        else
          ASSERT_EQ(mine, got[t]);
      }
    });
  }
  // Joining first makes the writes of the threads visible before got is read below.
  for (auto &th : pool)
    th.join();
  // 64 keys * 5 kinds must give 320 different pointers, so no two requests were merged into one
  // record.
  std::set<const glsl_type *> distinct(got[0].begin(), got[0].end());
  EXPECT_EQ(distinct.size(), size_t(keys * 5));
  for (unsigned t = 1; t < threads; t++)
    EXPECT_EQ(got[t], got[0]) << t;
  // The reference is dropped only after the comparisons, so the records stay alive while their
  // pointers are in use.
  glsl_type_singleton_decref();
}

} // namespace glsl_types_test
