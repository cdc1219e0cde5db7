// Types: the handler of the types, constants and variables section, every
// OpType* instruction, and the decorations that give types their explicit
// layouts.
#include <string.h>

#include "compiler/pyr/pyr_tables.h"
#include "compiler/spirv/xlt_private.h"
#include "util/format/u_format.h"

// The copy gets arrays of its own, so replacing a member, offset or parameter in it leaves the
// source alone. The types those arrays point to stay shared, and must be copied in turn before
// they are changed.
xlt_type *xlt_type_copy(xlt_builder *b, xlt_type *src)
{
  xlt_type *t = linear_alloc(b->lin_ctx, xlt_type);
  *t = *src;
  // An empty struct or parameter list may have no arrays to copy from.
  if (src->base_type == xlt_base_type_struct) {
    t->members = linear_alloc_array(b->lin_ctx, xlt_type *, src->length ? src->length : 1);
    t->offsets = linear_alloc_array(b->lin_ctx, uint32_t, src->length ? src->length : 1);
    if (src->length) {
      memcpy(t->members, src->members, src->length * sizeof(xlt_type *));
      memcpy(t->offsets, src->offsets, src->length * sizeof(uint32_t));
    }
  } else if (src->base_type == xlt_base_type_function) {
    t->params = linear_alloc_array(b->lin_ctx, xlt_type *, src->length ? src->length : 1);
    if (src->length)
      memcpy(t->params, src->params, src->length * sizeof(xlt_type *));
  }
  return t;
}

// Strips all array levels and returns the first type that is not an array, or t itself when it is
// none. Pointers are not followed.
xlt_type *xlt_type_without_array(xlt_type *t)
{
  while (t->base_type == xlt_base_type_array)
    t = t->array_element;
  return t;
}

// True when t, or a struct nested in it by value or through arrays, is a block. Pointers are not
// followed, so a struct that merely points to a block does not count.
bool xlt_type_contains_block(xlt_builder *b, xlt_type *t)
{
  t = xlt_type_without_array(t);
  if (t->base_type != xlt_base_type_struct)
    return false;
  if (t->block || t->buffer_block)
    return true;
  for (unsigned i = 0; i < t->length; i++)
    if (xlt_type_contains_block(b, t->members[i]))
      return true;
  return false;
}

// Rebuilds the IR types of nested arrays after the innermost element type has changed. An array's
// IR type is made from that of its element, so the recursion goes down first and rebuilds on the
// way back. It stops at the first type that is not an array, whose own IR type must already be
// right.
static void array_type_rewrite_glsl_type(xlt_type *t)
{
  if (t->base_type != xlt_base_type_array)
    return;
  array_type_rewrite_glsl_type(t->array_element);
  t->type = glsl_array_type(t->array_element->type, t->length, t->stride);
}

// ---------------------------------------------------------------------------
// Decorations of types

static void array_stride_decoration_cb(xlt_builder *b, xlt_value *val, int, const xlt_decoration *dec, void *)
{
  // This stores the stride in the xlt_type alone. For arrays new_type must run it before it builds
  // the IR array type, which takes the stride from there.
  xlt_type *type = val->type;
  // The Id form names a constant instead of holding the number, so the constant has to be declared
  // before the type.
  if (dec->decoration == SpvDecorationArrayStrideIdEXT) {
    type->stride = uint32_t(xlt_constant_uint(b, dec->operands[0]));
    return;
  }
  if (dec->decoration != SpvDecorationArrayStride)
    return;
  // The stride is ignored for pointers to blocks. xlt_type_contains_block does not look through
  // pointers, so this case needs a test of its own. An untyped pointer has no pointee, hence the
  // null check.
  if (type->base_type == xlt_base_type_pointer && type->pointed &&
      type->pointed->base_type == xlt_base_type_struct && (type->pointed->block || type->pointed->buffer_block))
    return;
  // Arrays of blocks are ignored before the zero check below, so a stride of 0 on them is not an
  // error.
  if (xlt_type_contains_block(b, type))
    return;
  xlt_fail_if(b, dec->num_operands < 1 || dec->operands[0] == 0, "ArrayStride must be non-zero");
  type->stride = dec->operands[0];
}

static void struct_packed_decoration_cb(xlt_builder *b, xlt_value *val, int, const xlt_decoration *dec, void *)
{
  xlt_assert(b, val->type->base_type == xlt_base_type_struct);
  if (dec->decoration != SpvDecorationCPacked)
    return;
  // This is just a warning: the struct becomes packed in other stages too.
  if (b->shader->info.stage != ZUNA_SHADER_KERNEL)
    xlt_warn(b, "Decoration only allowed for CL-style kernels: %s", spirv_decoration_to_string(dec->decoration));
  val->type->packed = true;
}

// State shared by the callbacks that struct_type runs over one struct. fields[i] and
// type->members[i] describe the same member, so a callback that changes the IR type of one must
// bring the other in line. The final struct type is made from the fields.
struct member_decoration_ctx {
  unsigned num_fields;
  glsl_struct_field *fields;
  xlt_type *type;
};

// Gives the struct a private matrix type for one member and returns it. The member and the array
// levels around the matrix are all copied, because other structs may use the same type ids with
// other decorations. For a matrix in a two-level array that makes three copies: outer array, inner
// array, matrix. The column type below the matrix stays shared.
static xlt_type *mutable_matrix_member(xlt_builder *b, xlt_type *type, int member)
{
  // A second call for the same member copies the current copy, so changes made by an earlier
  // decoration are kept.
  type->members[member] = xlt_type_copy(b, type->members[member]);
  type = type->members[member];
  while (glsl_type_is_array(type->type)) {
    type->array_element = xlt_type_copy(b, type->array_element);
    type = type->array_element;
  }
  xlt_assert(b, glsl_type_is_matrix(type->type));
  return type;
}

// First operand of a decoration, with the check that it exists. For the Id decorations this is the
// id of a constant, not the value.
static uint32_t operand(xlt_builder *b, const xlt_decoration *dec)
{
  xlt_fail_if(b, dec->num_operands < 1, "%s needs an operand", spirv_decoration_to_string(dec->decoration));
  return dec->operands[0];
}

// Decorations of variables and objects, which types do not take.
static bool is_object_decoration(uint32_t d)
{
  switch (d) {
  case SpvDecorationAliased:
  case SpvDecorationConstant:
  case SpvDecorationIndex:
  case SpvDecorationBinding:
  case SpvDecorationDescriptorSet:
  case SpvDecorationLinkageAttributes:
  case SpvDecorationNoContraction:
  case SpvDecorationInputAttachmentIndex: return true;
  default: return false;
  }
}

// Decorations of OpenCL kernels only.
static bool is_kernel_decoration(uint32_t d)
{
  return d == SpvDecorationSaturatedConversion || d == SpvDecorationFuncParamAttr ||
         d == SpvDecorationFPRoundingMode || d == SpvDecorationAlignment;
}

// First pass over the member decorations. It records what does not depend on other decorations;
// MatrixStride waits for struct_member_matrix_stride_cb, because its meaning depends on RowMajor
// and the two may come in either order.
static void struct_member_decoration_cb(xlt_builder *b, xlt_value *, int member, const xlt_decoration *dec,
                                        void *data)
{
  // Negative members stand for decorations of the struct as a whole, which other callbacks take
  // care of.
  if (member < 0)
    return;
  member_decoration_ctx *ctx = static_cast<member_decoration_ctx *>(data);
  glsl_struct_field &f = ctx->fields[member];
  xlt_type *st = ctx->type;
  const uint32_t d = dec->decoration;
  // Member types are shared by id, so a member gets its own copy before a qualifier is put on it.
  // Without that, making one member NonWritable would do the same to other users of the type.
  auto copy = [&]() { return st->members[member] = xlt_type_copy(b, st->members[member]); };
  if (is_kernel_decoration(d)) {
    if (b->shader->info.stage != ZUNA_SHADER_KERNEL)
      xlt_warn(b, "Decoration only allowed for CL-style kernels: %s", spirv_decoration_to_string(d));
    return;
  }
  if (is_object_decoration(d)) {
    xlt_warn(b, "Decoration not allowed on struct members: %s", spirv_decoration_to_string(d));
    return;
  }
  switch (d) {
  // Accepted without effect in this pass. ColMajor needs no action because it is what an unset
  // row-major bit means.
  case SpvDecorationRelaxedPrecision:
  case SpvDecorationColMajor:
  case SpvDecorationMatrixStride:
  case SpvDecorationPatch:
  case SpvDecorationInvariant:
  case SpvDecorationRestrict:
  case SpvDecorationUniform:
  case SpvDecorationUniformId:
  case SpvDecorationStream:
  case SpvDecorationComponent:
  case SpvDecorationXfbBuffer:
  case SpvDecorationXfbStride:
  case SpvDecorationFPFastMathMode:
  case SpvDecorationPerPrimitiveEXT:
  case SpvDecorationPerViewNV:
  case SpvDecorationPerTaskNV:
  case SpvDecorationUserSemantic:
  case SpvDecorationUserTypeGOOGLE: break;
  // Bit 0 of row_major_builtin marks a row-major matrix and is read back by the MatrixStride pass.
  // Bit 1, set below, says that the builtin field holds a number. They share one field, so set
  // them with |=.
  case SpvDecorationRowMajor: mutable_matrix_member(b, st, member)->row_major_builtin |= 1; break;
  case SpvDecorationBuiltIn: {
    // A built-in member keeps its number in its own copy; struct and
    // function members have their offsets or return type where scalar types
    // keep these bits, so only the field and the struct carry it then.
    xlt_type *m = copy();
    if (m->base_type != xlt_base_type_struct && m->base_type != xlt_base_type_function) {
      m->row_major_builtin |= 2;
      m->builtin = operand(b, dec);
    }
    st->builtin_block = true;
    break;
  }
  // The low three bits of flags hold one interpolation mode, so the old mode is cleared before the
  // new one goes in. The bits above survive: flags of 0x8 (Centroid) become 0x8 | INTERP_MODE_FLAT
  // when Flat follows.
  case SpvDecorationNoPerspective: f.flags = (f.flags & ~7u) | INTERP_MODE_NOPERSPECTIVE; break;
  case SpvDecorationFlat: f.flags = (f.flags & ~7u) | INTERP_MODE_FLAT; break;
  case SpvDecorationExplicitInterpAMD: f.flags = (f.flags & ~7u) | INTERP_MODE_EXPLICIT; break;
  // Centroid and Sample are separate bits above the mode, so they combine with it in either order.
  case SpvDecorationCentroid: f.flags |= 0x8; break;
  case SpvDecorationSample: f.flags |= 0x10; break;
  // Access bits collect on the member's copy. struct_type later derives the access of the whole
  // struct from them, so this pass has to come before that step.
  case SpvDecorationVolatile: copy()->access |= ACCESS_VOLATILE; break;
  case SpvDecorationCoherent: copy()->access |= ACCESS_COHERENT; break;
  case SpvDecorationNonWritable: copy()->access |= ACCESS_NON_WRITEABLE; break;
  case SpvDecorationNonReadable: copy()->access |= ACCESS_NON_READABLE; break;
  case SpvDecorationLocation: f.location = int32_t(operand(b, dec)); break;
  // The offset is kept twice, in the xlt_type and in the field that goes into the IR type, and the
  // two must stay equal.
  case SpvDecorationOffset: st->offsets[member] = operand(b, dec), f.offset = int32_t(st->offsets[member]); break;
  case SpvDecorationOffsetIdEXT:
    st->offsets[member] = uint32_t(xlt_constant_uint(b, operand(b, dec)));
    f.offset = int32_t(st->offsets[member]);
    break;
  case SpvDecorationSpecId:
  case SpvDecorationBlock:
  case SpvDecorationBufferBlock:
  case SpvDecorationArrayStride:
  case SpvDecorationGLSLShared:
  case SpvDecorationGLSLPacked:
  case SpvDecorationCPacked:
    xlt_warn(b, "Decoration not allowed on struct members: %s", spirv_decoration_to_string(d));
    break;
  // Unknown decorations stop the translation instead of being skipped, so a newly supported one
  // needs a case here, even if it has no effect.
  default: xlt_fail(b, "%s: %s (%u)\n", "Unhandled decoration", spirv_decoration_to_string(d), d);
  }
}

// Second pass, for MatrixStride, run once RowMajor is known for all members. It replaces the
// member's matrix type with one that has an explicit stride and order, then carries that type out
// through the arrays around it and into the field.
static void struct_member_matrix_stride_cb(xlt_builder *b, xlt_value *, int member, const xlt_decoration *dec,
                                           void *data)
{
  if (dec->decoration != SpvDecorationMatrixStride)
    return;
  xlt_fail_if(b, member < 0, "The MatrixStride decoration is only allowed on members of OpTypeStruct");
  const uint32_t stride = operand(b, dec);
  xlt_fail_if(b, stride == 0, "MatrixStride must be non-zero");
  member_decoration_ctx *ctx = static_cast<member_decoration_ctx *>(data);
  xlt_type *mat_type = mutable_matrix_member(b, ctx->type, member);
  const glsl_type *t = mat_type->type;
  const unsigned rows = glsl_get_vector_elements(t), cols = glsl_get_matrix_columns(t), base = t->base_type;
  // Row-major: MatrixStride separates rows, so it is the step between components of one column,
  // while columns lie one component apart. With 32-bit floats and a stride of 16, column c, row r
  // is at 4 * c + 16 * r. Column-major swaps the two, giving 16 * c + 4 * r.
  if (mat_type->row_major_builtin & 1) {
    // mutable_matrix_member leaves the column type shared with other matrices and vectors, so it
    // is copied before its stride changes.
    mat_type->array_element = xlt_type_copy(b, mat_type->array_element);
    // Take the component size from the column type before the next line overwrites it. The other
    // order would lose it and set both strides to MatrixStride.
    mat_type->stride = mat_type->array_element->stride;
    mat_type->array_element->stride = stride;
    mat_type->type = glsl_simple_explicit_type(base, rows, cols, stride, true, 0);
    // The column's IR type must show the wide component step as well, so it is taken from the
    // finished row-major matrix type.
    mat_type->array_element->type = glsl_get_column_type(mat_type->type);
  } else {
    // The column stride is the component size that new_type stored when it made the vector, and it
    // stays as it is here.
    xlt_assert(b, mat_type->array_element->stride > 0);
    mat_type->stride = stride;
    mat_type->type = glsl_simple_explicit_type(base, rows, cols, stride, false, 0);
  }
  // The arrays around the matrix still have IR types made from the old matrix type. For a plain
  // matrix member this does nothing.
  array_type_rewrite_glsl_type(ctx->type->members[member]);
  ctx->fields[member].type = ctx->type->members[member]->type;
}

// Sets the block flags that decide which kind of IR type struct_type builds.
// xlt_type_contains_block and the nesting check read them later.
static void struct_block_decoration_cb(xlt_builder *, xlt_value *val, int member, const xlt_decoration *dec,
                                       void *)
{
  if (member != -1)
    return;
  if (dec->decoration == SpvDecorationBlock)
    val->type->block = true;
  else if (dec->decoration == SpvDecorationBufferBlock)
    val->type->buffer_block = true;
}

// Checks the decorations of a finished type and leaves the type unchanged. Those that shape a type
// were applied while it was built; here they are asserted against the kind of type, or reported
// when they belong elsewhere.
static void type_decoration_cb(xlt_builder *b, xlt_value *val, int member, const xlt_decoration *dec, void *)
{
  if (member != -1)
    return;
  xlt_type *type = val->type;
  const uint32_t d = dec->decoration;
  if (is_kernel_decoration(d)) {
    xlt_warn(b, "Decoration only allowed for CL-style kernels: %s", spirv_decoration_to_string(d));
    return;
  }
  if (is_object_decoration(d)) {
    xlt_warn(b, "Decoration not allowed on types: %s", spirv_decoration_to_string(d));
    return;
  }
  switch (d) {
  case SpvDecorationRelaxedPrecision:
  case SpvDecorationSpecId:
  case SpvDecorationInvariant:
  case SpvDecorationRestrict:
    xlt_warn(b, "Decoration not allowed on types: %s", spirv_decoration_to_string(d));
    break;
  case SpvDecorationBlock:
    xlt_assert(b, type->base_type == xlt_base_type_struct);
    // struct_type has already set this flag from the same decoration, so the assert holds only if
    // the type was built before this callback runs.
    xlt_assert(b, type->block);
    break;
  case SpvDecorationBufferBlock:
    xlt_assert(b, type->base_type == xlt_base_type_struct);
    xlt_assert(b, type->buffer_block);
    break;
  case SpvDecorationStream: xlt_assert(b, type->base_type == xlt_base_type_struct); break;
  case SpvDecorationArrayStride:
  case SpvDecorationArrayStrideIdEXT:
    // The stride was read by array_stride_decoration_cb where it matters, so just the kind of type
    // is checked here.
    xlt_assert(b, type->base_type == xlt_base_type_array || type->base_type == xlt_base_type_pointer);
    break;
  case SpvDecorationRowMajor:
  case SpvDecorationColMajor:
  case SpvDecorationMatrixStride:
  case SpvDecorationBuiltIn:
  case SpvDecorationNoPerspective:
  case SpvDecorationFlat:
  case SpvDecorationPatch:
  case SpvDecorationCentroid:
  case SpvDecorationSample:
  case SpvDecorationVolatile:
  case SpvDecorationCoherent:
  case SpvDecorationNonWritable:
  case SpvDecorationNonReadable:
  case SpvDecorationUniform:
  case SpvDecorationUniformId:
  case SpvDecorationLocation:
  case SpvDecorationComponent:
  case SpvDecorationOffset:
  case SpvDecorationXfbBuffer:
  case SpvDecorationXfbStride:
  case SpvDecorationExplicitInterpAMD:
  case SpvDecorationOffsetIdEXT:
  case SpvDecorationUserSemantic:
    xlt_warn(b, "Decoration only allowed for struct members: %s", spirv_decoration_to_string(d));
    break;
  case SpvDecorationGLSLShared:
  case SpvDecorationGLSLPacked:
  case SpvDecorationCPacked:
  case SpvDecorationFPFastMathMode:
  case SpvDecorationUTFEncodedKHR:
  case SpvDecorationUserTypeGOOGLE: break;
  default: xlt_fail(b, "%s: %s (%u)\n", "Unhandled decoration", spirv_decoration_to_string(d), d);
  }
}

// ---------------------------------------------------------------------------
// Type instructions

static const pipe_format image_formats[42] = {
    PIPE_FORMAT_NONE,
    PIPE_FORMAT_R32G32B32A32_FLOAT,
    PIPE_FORMAT_R16G16B16A16_FLOAT,
    PIPE_FORMAT_R32_FLOAT,
    PIPE_FORMAT_R8G8B8A8_UNORM,
    PIPE_FORMAT_R8G8B8A8_SNORM,
    PIPE_FORMAT_R32G32_FLOAT,
    PIPE_FORMAT_R16G16_FLOAT,
    PIPE_FORMAT_R11G11B10_FLOAT,
    PIPE_FORMAT_R16_FLOAT,
    PIPE_FORMAT_R16G16B16A16_UNORM,
    PIPE_FORMAT_R10G10B10A2_UNORM,
    PIPE_FORMAT_R16G16_UNORM,
    PIPE_FORMAT_R8G8_UNORM,
    PIPE_FORMAT_R16_UNORM,
    PIPE_FORMAT_R8_UNORM,
    PIPE_FORMAT_R16G16B16A16_SNORM,
    PIPE_FORMAT_R16G16_SNORM,
    PIPE_FORMAT_R8G8_SNORM,
    PIPE_FORMAT_R16_SNORM,
    PIPE_FORMAT_R8_SNORM,
    PIPE_FORMAT_R32G32B32A32_SINT,
    PIPE_FORMAT_R16G16B16A16_SINT,
    PIPE_FORMAT_R8G8B8A8_SINT,
    PIPE_FORMAT_R32_SINT,
    PIPE_FORMAT_R32G32_SINT,
    PIPE_FORMAT_R16G16_SINT,
    PIPE_FORMAT_R8G8_SINT,
    PIPE_FORMAT_R16_SINT,
    PIPE_FORMAT_R8_SINT,
    PIPE_FORMAT_R32G32B32A32_UINT,
    PIPE_FORMAT_R16G16B16A16_UINT,
    PIPE_FORMAT_R8G8B8A8_UINT,
    PIPE_FORMAT_R32_UINT,
    PIPE_FORMAT_R10G10B10A2_UINT,
    PIPE_FORMAT_R32G32_UINT,
    PIPE_FORMAT_R16G16_UINT,
    PIPE_FORMAT_R8G8_UINT,
    PIPE_FORMAT_R16_UINT,
    PIPE_FORMAT_R8_UINT,
    PIPE_FORMAT_R64_UINT,
    PIPE_FORMAT_R64_SINT,
};

// A type that values can have: an element or member, never a function or
// a forward pointer not yet completed with an IR type.
static xlt_type *value_type(xlt_builder *b, uint32_t id)
{
  xlt_type *t = xlt_get_type(b, id);
  // Function types have no IR type and are stopped here. A pointer has one from its forward
  // declaration on, which lets a struct contain a pointer to itself.
  xlt_fail_if(b, !t->type, "Type %u cannot be an element or member of a type", id);
  return t;
}

// IR type of an address in function memory. Image and sampler values use it as their type, while
// the real image type is kept apart in glsl_image.
static const glsl_type *function_memory_type(xlt_builder *b)
{
  return xlt_address_format_type(xlt_mode_to_address_format(b, xlt_variable_mode_function));
}

// Reads the operands of OpTypeImage: w[2] is the sampled type, w[3] the dimension, w[5] the
// arrayed flag, w[6] multisampling, w[7] whether it is sampled, w[8] the format and w[9] an
// optional access qualifier. The depth operand w[4] is not used.
static void image_type(xlt_builder *b, xlt_type *t, const uint32_t *w, unsigned count)
{
  const bool kernel = b->shader->info.stage == ZUNA_SHADER_KERNEL;
  t->type = function_memory_type(b);
  xlt_type *sampled = xlt_get_type(b, w[2]);
  if (kernel) {
    xlt_fail_if(b, sampled->base_type != xlt_base_type_void, "Sampled type of OpTypeImage must be void for kernels");
  } else {
    xlt_fail_if(b, sampled->base_type != xlt_base_type_scalar, "Sampled type of OpTypeImage must be a scalar");
    const unsigned bits = glsl_get_bit_size(sampled->type);
    if (b->enabled_capabilities.Int64ImageEXT)
      xlt_fail_if(b, bits != 32 && bits != 64, "Sampled type of OpTypeImage must be a 32 or 64-bit scalar");
    else
      xlt_fail_if(b, bits != 32, "Sampled type of OpTypeImage must be a 32-bit scalar");
  }
  // The qualifier is the optional tenth word, so count must be tested before w[9] is read. Without
  // it kernels get read-only images and other stages read-write ones.
  t->access_qualifier = count > 9 ? w[9] : uint32_t(kernel ? SpvAccessQualifierReadOnly : SpvAccessQualifierReadWrite);
  glsl_sampler_dim dim;
  switch (w[3]) {
  case SpvDim1D: dim = GLSL_SAMPLER_DIM_1D; break;
  case SpvDim2D: dim = GLSL_SAMPLER_DIM_2D; break;
  case SpvDim3D: dim = GLSL_SAMPLER_DIM_3D; break;
  case SpvDimCube: dim = GLSL_SAMPLER_DIM_CUBE; break;
  case SpvDimRect: dim = GLSL_SAMPLER_DIM_RECT; break;
  case SpvDimBuffer: dim = GLSL_SAMPLER_DIM_BUF; break;
  case SpvDimSubpassData:
  case SpvDimTileImageDataEXT: dim = GLSL_SAMPLER_DIM_SUBPASS; break;
  // dim has no value on this path, so the code below relies on xlt_fail not returning.
  default: xlt_fail(b, "Invalid SPIR-V image dimensionality: %s (%u)", spirv_dim_to_string(w[3]), w[3]);
  }
  // Multisampling is a dimension of its own in the IR, and it exists here for 2D and subpass
  // images alone. A multisampled 3D image, for example, fails.
  if (w[6]) {
    if (dim == GLSL_SAMPLER_DIM_2D)
      dim = GLSL_SAMPLER_DIM_MS;
    else if (dim == GLSL_SAMPLER_DIM_SUBPASS)
      dim = GLSL_SAMPLER_DIM_SUBPASS_MS;
    else
      xlt_fail(b, "Unsupported multisampled image type");
  }
  // The table is indexed directly by the SPIR-V format number and has 42 entries, so 41 is the
  // last valid one. Extend the limit together with the table.
  xlt_fail_if(b, w[8] > 41, "Invalid image format: %s (%u)", spirv_imageformat_to_string(w[8]), w[8]);
  t->image_format = image_formats[w[8]];
  const bool arrayed = w[5] != 0;
  const glsl_base_type base = kernel ? GLSL_TYPE_VOID : glsl_base_type(sampled->type->base_type);
  // 2 means storage use and gives an image type, 1 means use with a sampler and gives a texture
  // type. 0 leaves it open until run time, which is accepted for kernels and treated as an image.
  switch (w[7]) {
  case 2: t->glsl_image = glsl_image_type(dim, arrayed, base); break;
  case 1: t->glsl_image = glsl_texture_type(dim, arrayed, base); break;
  case 0:
    xlt_fail_if(b, !kernel, "We need to know if the image will be sampled");
    t->glsl_image = glsl_image_type(dim, arrayed, GLSL_TYPE_VOID);
    break;
  default: xlt_fail(b, "We need to know if the image will be sampled");
  }
}

// Builds a struct in passes whose order matters: packing, member decorations, struct access,
// matrix strides, block flags, and last the IR type. The IR type must come last because it is made
// from the fields that the passes change.
static void struct_type(xlt_builder *b, xlt_value *val, const uint32_t *w, unsigned count)
{
  xlt_type *t = val->type;
  // The first two words are the opcode and the result id, and the rest are member ids: 5 words
  // make 3 members, 2 words an empty struct.
  const unsigned n = count - 2;
  t->length = n;
  // Zeroed, so a member without an Offset decoration reads as offset 0 here; its field keeps -1
  // and shows the difference.
  t->members = linear_zalloc_array(b->lin_ctx, xlt_type *, n ? n : 1);
  t->offsets = linear_zalloc_array(b->lin_ctx, uint32_t, n ? n : 1);
  t->packed = false;
  glsl_struct_field *fields = static_cast<glsl_struct_field *>(ralloc_array_size(b, sizeof(glsl_struct_field), n ? n : 1));
  for (unsigned i = 0; i < n; i++) {
    t->members[i] = value_type(b, w[2 + i]);
    glsl_struct_field &f = fields[i];
    f = {};
    f.type = t->members[i]->type;
    // -1 means that no Location or Offset was given, since 0 is a valid value for both.
    f.location = -1;
    f.offset = -1;
    const char *name = nullptr;
    // Member names are stored among the struct's decorations, with the member index subtracted
    // from a base scope: member 2 has scope XLT_DEC_STRUCT_MEMBER_NAME0 - 2. The first match in
    // the list wins, and a member without a name becomes "field2".
    for (xlt_decoration *d = val->decorations; d && !name; d = d->next)
      if (d->scope == XLT_DEC_STRUCT_MEMBER_NAME0 - int32_t(i))
        name = d->member_name;
    f.name = name ? name : ralloc_asprintf(b, "field%u", i);
  }
  xlt_foreach_decoration(b, val, struct_packed_decoration_cb, nullptr);
  member_decoration_ctx ctx = {n, fields, t};
  xlt_foreach_decoration(b, val, struct_member_decoration_cb, &ctx);
  // Starts with all four qualifiers and keeps those that every member has: one member that is
  // coherent and volatile next to one that is just coherent leaves the struct coherent. With no
  // members all four stay set.
  uint32_t access = ACCESS_COHERENT | ACCESS_VOLATILE | ACCESS_NON_READABLE | ACCESS_NON_WRITEABLE;
  for (unsigned i = 0; i < n; i++)
    access &= t->members[i]->access;
  t->access = access;
  xlt_foreach_decoration(b, val, struct_member_matrix_stride_cb, &ctx);
  xlt_foreach_decoration(b, val, struct_block_decoration_cb, nullptr);
  // Members may have been replaced by copies with new IR types, so the fields take the final ones
  // before the struct is made.
  for (unsigned i = 0; i < n; i++)
    fields[i].type = t->members[i]->type;
  // Blocks become interface types, which xlt_type_get_pyr_type later recognises when it rebuilds
  // them. The packed flag matters just for the plain struct.
  if (t->block || t->buffer_block)
    t->type = glsl_interface_type(fields, n, GLSL_INTERFACE_PACKING_STD140, false, val->name ? val->name : "block");
  else
    t->type = glsl_struct_type_with_explicit_alignment(fields, n, val->name ? val->name : "struct", t->packed, 0);
}

// Handles OpTypePointer and OpTypeForwardPointer, which may name the same id. Whichever comes
// first creates the xlt_type; a later OpTypePointer fills in the pointee of that same object, so
// types that already refer to it see the pointee as well.
static void pointer_type(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count)
{
  const uint32_t id = w[1];
  const uint32_t sc = w[2];
  xlt_value *val = xlt_untyped_value(b, id);
  if (opcode == SpvOpTypeForwardPointer)
    xlt_fail_if(b, b->shader->info.stage != ZUNA_SHADER_KERNEL && sc != SpvStorageClassPhysicalStorageBuffer,
                "OpTypeForwardPointer is only allowed in Vulkan with the PhysicalStorageBuffer storage class");
  xlt_type *pointee = nullptr;
  if (opcode == SpvOpTypePointer) {
    // The caller checks for three words, enough for the forward form; the pointee is a fourth.
    xlt_fail_if(b, count < 4, "%s has %u words, needs at least %u", spirv_op_to_string(opcode), count, 4u);
    pointee = xlt_get_type(b, w[3]);
  }
  const bool forward_declared = val->value_type == xlt_value_type_type;
  // The pointer's IR type was chosen from the storage class of the forward declaration and is not
  // chosen again, so a different class now would leave it wrong.
  if (forward_declared) {
    xlt_fail_if(b, !val->type || val->type->base_type != xlt_base_type_pointer ||
                       val->type->storage_class != uint32_t(sc),
                "The storage classes of an OpTypePointer and any OpTypeForwardPointers that provide forward "
                "declarations of it must match.");
  } else {
    xlt_push_value(b, id, xlt_value_type_type);
    xlt_type *t = linear_zalloc(b->lin_ctx, xlt_type);
    t->base_type = xlt_base_type_pointer;
    t->storage_class = sc;
    t->id = id;
    // The address format follows from the storage class, so a forward pointer gets its IR type at
    // once, with a null pointee passed along.
    t->type = xlt_address_format_type(xlt_mode_to_address_format(b, xlt_storage_class_to_mode(b, sc, pointee, nullptr)));
    val->type = t;
  }
  if (opcode == SpvOpTypeForwardPointer)
    return;
  xlt_type *t = val->type;
  // A pointee already in place means that an earlier OpTypePointer completed this id. A new or
  // merely forward-declared pointer still has null here.
  xlt_fail_if(b, t->pointed, "While OpTypeForwardPointer can be used to provide a forward declaration of a pointer, "
                             "OpTypePointer can only be used once for a given id.");
  xlt_fail_if(b, forward_declared && pointee->base_type != xlt_base_type_struct,
              "An OpTypePointer instruction must declare Pointer Type to be a pointer to an OpTypeStruct.");
  t->pointed = pointee;
  // A stride on the pointer counts just in storage classes with an explicit memory layout;
  // elsewhere it is ignored. The pointee must be set first, because the callback looks at it.
  if (sc == SpvStorageClassUniform || sc == SpvStorageClassPushConstant || sc == SpvStorageClassStorageBuffer ||
      sc == SpvStorageClassPhysicalStorageBuffer ||
      (sc == SpvStorageClassWorkgroup && b->enabled_capabilities.WorkgroupMemoryExplicitLayoutKHR))
    xlt_foreach_decoration(b, val, array_stride_decoration_cb, nullptr);
}

// Creates the type for one OpType* instruction other than the two pointer forms. The object starts
// zeroed, so a case sets just what its kind needs, and a null IR type marks a type that values
// cannot have.
static void new_type(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count)
{
  xlt_value *val = xlt_push_value(b, w[1], xlt_value_type_type);
  xlt_fail_if(b, val->type, "Only pointers can have forward declarations");
  xlt_type *t = linear_zalloc(b->lin_ctx, xlt_type);
  // Attached before the switch because the decoration callbacks and struct_type reach the type
  // through the value.
  val->type = t;
  t->id = w[1];
  switch (opcode) {
  case SpvOpTypeVoid: t->base_type = xlt_base_type_void, t->type = &glsl_type_builtin_void; break;
  case SpvOpTypeBool: t->base_type = xlt_base_type_scalar, t->type = &glsl_type_builtin_bool, t->length = 1; break;
  case SpvOpTypeInt: {
    t->base_type = xlt_base_type_scalar;
    t->length = 1;
    const bool sign = w[3] != 0;
    switch (w[2]) {
    case 8: t->type = sign ? &glsl_type_builtin_int8_t : &glsl_type_builtin_uint8_t; break;
    case 16: t->type = sign ? &glsl_type_builtin_int16_t : &glsl_type_builtin_uint16_t; break;
    case 32: t->type = sign ? &glsl_type_builtin_int : &glsl_type_builtin_uint; break;
    case 64: t->type = sign ? &glsl_type_builtin_int64_t : &glsl_type_builtin_uint64_t; break;
    default: xlt_fail(b, "Invalid int bit size: %u", w[2]);
    }
    break;
  }
  case SpvOpTypeFloat: {
    t->base_type = xlt_base_type_scalar;
    t->length = 1;
    // The encoding is an optional fourth word, and 0xffffffff stands for its absence. Without it
    // the width alone selects an ordinary float type; with it the width must match the encoding.
    const uint32_t width = w[2], encoding = count > 3 ? w[3] : 0xffffffffu;
    if (encoding == 0xffffffffu) {
      switch (width) {
      case 16: t->type = &glsl_type_builtin_float16_t; break;
      case 32: t->type = &glsl_type_builtin_float; break;
      case 64: t->type = &glsl_type_builtin_double; break;
      default: xlt_fail(b, "Invalid float bit size: %u", width);
      }
    } else if (encoding == SpvFPEncodingBFloat16KHR) {
      xlt_fail_if(b, width != 16, "Invalid Bfloat16 bit size: %u", width);
      t->type = &glsl_type_builtin_bfloat16_t;
    } else if (encoding == SpvFPEncodingFloat8E4M3EXT) {
      xlt_fail_if(b, width != 8, "Invalid E4M3 bit size: %u", width);
      t->type = &glsl_type_builtin_e4m3fn_t;
    } else if (encoding == SpvFPEncodingFloat8E5M2EXT) {
      xlt_fail_if(b, width != 8, "Invalid E5M2 bit size: %u", width);
      t->type = &glsl_type_builtin_e5m2_t;
    } else {
      xlt_fail(b, "Unsupported OpTypeFloat encoding: %d", int(encoding));
    }
    break;
  }
  case SpvOpTypeVector: {
    xlt_type *comp = xlt_get_type(b, w[2]);
    const uint32_t n = w[3];
    xlt_fail_if(b, comp->base_type != xlt_base_type_scalar, "Base type for OpTypeVector must be a scalar");
    xlt_fail_if(b, n != 2 && n != 3 && n != 4 && n != 8 && n != 16, "Invalid component count for OpTypeVector");
    t->base_type = xlt_base_type_vector;
    t->length = n;
    t->array_element = comp;
    t->type = glsl_simple_explicit_type(comp->type->base_type, n, 1, 0, false, 0);
    // Components are tightly packed, so the stride is their size in bytes: 16 bits give 2, 64 bits
    // give 8. Booleans get 4 directly instead of a value from their bit size. The MatrixStride
    // pass needs this to be above 0.
    t->stride = glsl_type_is_boolean(comp->type) ? 4 : glsl_get_bit_size(comp->type) / 8;
    break;
  }
  case SpvOpTypeMatrix: {
    xlt_type *col = xlt_get_type(b, w[2]);
    const uint32_t n = w[3];
    xlt_fail_if(b, col->base_type != xlt_base_type_vector, "Base type for OpTypeMatrix must be a vector");
    xlt_fail_if(b, n < 2 || n > 4, "Invalid column count for OpTypeMatrix");
    t->base_type = xlt_base_type_matrix;
    t->length = n;
    t->array_element = col;
    // Rows come from the column vector and n is the number of columns, so three columns of four
    // components make 4 rows by 3 columns. The stride stays 0 and the order column-major until a
    // struct member's decorations give a copy its layout.
    t->type = glsl_simple_explicit_type(col->type->base_type, glsl_get_vector_elements(col->type), n, 0, false, 0);
    xlt_fail_if(b, !t->type || glsl_type_is_error(t->type), "Unsupported base type for OpTypeMatrix");
    break;
  }
  case SpvOpTypeImage: t->base_type = xlt_base_type_image; image_type(b, t, w, count); break;
  case SpvOpTypeSampler: t->base_type = xlt_base_type_sampler, t->type = function_memory_type(b); break;
  case SpvOpTypeSampledImage: {
    t->base_type = xlt_base_type_sampled_image;
    t->image = xlt_get_type(b, w[2]);
    // Only an image carries the dimension checked below.
    xlt_fail_if(b, t->image->base_type != xlt_base_type_image, "Image Type operand of OpTypeSampledImage must be an OpTypeImage");
    const unsigned dim = t->image->glsl_image->sampler_dimensionality;
    xlt_fail_if(b, dim == GLSL_SAMPLER_DIM_SUBPASS || dim == GLSL_SAMPLER_DIM_SUBPASS_MS,
                "%s must not have a Dim of SubpassData.", "Image Type operand of OpTypeSampledImage");
    // 0x10600 is version 1.6, with the major number in bits 16 and up and the minor in bits 8 to
    // 15. Older modules may use buffers here without a warning, and newer ones still go through.
    if (dim == GLSL_SAMPLER_DIM_BUF && b->spirv_version >= 0x10600)
      xlt_warn(b, "Starting with SPIR-V 1.6, %s must not have a Dim of Buffer.", "Image Type operand of OpTypeSampledImage");
    unsigned bits, comps;
    xlt_address_format_shape(xlt_mode_to_address_format(b, xlt_variable_mode_function), &bits, &comps);
    // A sampled image value is a vector of two unsigned integers, each as wide as a function
    // memory address: 32 bits give a pair of uint, other widths a pair of uint64.
    t->type = glsl_vector_type(bits == 32 ? GLSL_TYPE_UINT : GLSL_TYPE_UINT64, 2);
    break;
  }
  case SpvOpTypeArray:
  case SpvOpTypeRuntimeArray:
    t->base_type = xlt_base_type_array;
    t->array_element = value_type(b, w[2]);
    if (opcode == SpvOpTypeArray) {
      // A length of 0 would make a runtime array; one past 32 bits another length.
      const uint64_t n = xlt_constant_uint(b, w[3]);
      xlt_fail_if(b, n == 0 || n > UINT32_MAX, "Length %llu of array type %u is not in [1, 2^32 - 1]",
                  (unsigned long long)n, w[1]);
      t->length = uint32_t(n);
    } else {
      t->length = 0;
    }
    // Must come before the IR type is made, which takes the stride. Without an ArrayStride, or
    // when the callback ignores it for blocks, the stride is 0.
    xlt_foreach_decoration(b, val, array_stride_decoration_cb, nullptr);
    t->type = glsl_array_type(t->array_element->type, t->length, t->stride);
    break;
  case SpvOpTypeNodePayloadArrayAMDX:
    // As many payloads as the allocation asks for: an unsized array.
    xlt_need_words(b, opcode, count, 3);
    t->base_type = xlt_base_type_array;
    t->array_element = value_type(b, w[2]);
    t->length = 0;
    t->type = glsl_array_type(t->array_element->type, 0, 0);
    break;
  case SpvOpTypeStruct: t->base_type = xlt_base_type_struct; struct_type(b, val, w, count); break;
  case SpvOpTypeOpaque:
    t->base_type = xlt_base_type_struct;
    // An opaque type is a struct with a name and a length of 0. Its member arrays stay null, which
    // is fine for loops that go by the length.
    t->type = glsl_struct_type(nullptr, 0, xlt_string_literal(b, w + 2, count - 2, nullptr), false);
    break;
  case SpvOpTypeFunction:
    t->base_type = xlt_base_type_function;
    t->return_type = xlt_get_type(b, w[2]);
    // Three words come before the parameters: opcode, result id and return type. An instruction of
    // 5 words therefore has 2 parameters. The IR type is left null, so value_type refuses a
    // function as a member or element.
    t->length = count - 3;
    t->params = linear_zalloc_array(b->lin_ctx, xlt_type *, t->length ? t->length : 1);
    for (unsigned i = 0; i < t->length; i++)
      t->params[i] = xlt_get_type(b, w[3 + i]);
    break;
  case SpvOpTypeEvent:
    t->base_type = xlt_base_type_event;
    // An event is an integer as wide as a pointer of the kernel: 64 bits for 64-bit pointers,
    // otherwise 32.
    t->type = b->shader->info.cs.ptr_size == 64 ? &glsl_type_builtin_int64_t : &glsl_type_builtin_int;
    break;
  case SpvOpTypeUntypedPointerKHR:
    t->base_type = xlt_base_type_pointer;
    t->storage_class = w[2];
    t->type = xlt_address_format_type(
        xlt_mode_to_address_format(b, xlt_storage_class_to_mode(b, w[2], nullptr, nullptr)));
    // There is no pointee, so the callback's tests on blocks do not apply and a valid ArrayStride
    // is stored in any storage class.
    xlt_foreach_decoration(b, val, array_stride_decoration_cb, nullptr);
    break;
  case SpvOpTypeRayQueryKHR:
    t->base_type = xlt_base_type_ray_query;
    t->type = &glsl_type_builtin_uint64_t;
    if (b->shader->info.stage == ZUNA_SHADER_FRAGMENT)
      t->access = ACCESS_INCLUDE_HELPERS;
    break;
  case SpvOpTypeAccelerationStructureKHR:
    t->base_type = xlt_base_type_accel_struct;
    t->type = &glsl_type_builtin_uint64_t;
    break;
  case SpvOpTypeBufferEXT:
    t->base_type = xlt_base_type_buffer;
    t->storage_class = w[2];
    xlt_fail_if(b, w[2] != SpvStorageClassUniform && w[2] != SpvStorageClassStorageBuffer,
                "Storage Class must be Uniform or StorageBuffer.");
    t->type = xlt_address_format_type(
        xlt_mode_to_address_format(b, xlt_storage_class_to_mode(b, w[2], nullptr, nullptr)));
    break;
  case SpvOpTypeCooperativeMatrixKHR: xlt_handle_cooperative_type(b, t, w, count); break;
  case SpvOpTypeTensorLayoutNV:
  case SpvOpTypeTensorViewNV: xlt_handle_tensor_layout_type(b, t, w, count); break;
  // is_type_opcode accepts whole ranges, so a type opcode without a case, such as OpTypePipe, ends
  // here with an error instead of being passed over.
  default: xlt_fail(b, "%s: %s (%u)\n", "Unhandled opcode", spirv_op_to_string(opcode), unsigned(opcode));
  }
}

// OpTypePointer lies between the two ranges and OpTypeForwardPointer behind the second; both are
// left out because the caller sends them to pointer_type. A new type opcode outside the ranges
// must be added here as well as in new_type.
static bool is_type_opcode(SpvOp op)
{
  return (op >= SpvOpTypeVoid && op <= SpvOpTypeOpaque) || (op >= SpvOpTypeFunction && op <= SpvOpTypePipe) ||
         op == SpvOpTypeUntypedPointerKHR || op == SpvOpTypeCooperativeMatrixKHR || op == SpvOpTypeRayQueryKHR ||
         op == SpvOpTypeBufferEXT || op == SpvOpTypeAccelerationStructureKHR || op == SpvOpTypeTensorLayoutNV ||
         op == SpvOpTypeTensorViewNV || op == SpvOpTypeNodePayloadArrayAMDX;
}

// Takes one instruction of the section and returns false for an opcode that does not belong to it,
// such as OpFunction. Types get their decorations checked once they are built; variables,
// constants and extended instructions return straight from their own handlers.
bool xlt_handle_variable_or_type_instruction(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count)
{
  switch (opcode) {
  // These belong to earlier parts of a module, so meeting one here is an error, not the end of the
  // section.
  case SpvOpSourceContinued:
  case SpvOpSource:
  case SpvOpSourceExtension:
  case SpvOpName:
  case SpvOpMemberName:
  case SpvOpString:
  case SpvOpExtension:
  case SpvOpExtInstImport:
  case SpvOpMemoryModel:
  case SpvOpEntryPoint:
  case SpvOpExecutionMode:
  case SpvOpCapability:
  case SpvOpDecorate:
  case SpvOpMemberDecorate:
  case SpvOpDecorationGroup:
  case SpvOpGroupDecorate:
  case SpvOpGroupMemberDecorate:
  case SpvOpDecorateId:
  case SpvOpMemberDecorateIdEXT:
  case SpvOpDecorateString:
  case SpvOpMemberDecorateString:
    xlt_fail(b, "Invalid opcode in the types and variables section: %s", spirv_op_to_string(opcode));
  default: break;
  }
  xlt_set_instruction_result_type(b, opcode, w, count);
  switch (opcode) {
  case SpvOpUndef:
  case SpvOpVariable:
  case SpvOpConstantSampler:
  case SpvOpUntypedVariableKHR: return xlt_handle_variables(b, opcode, w, count);
  case SpvOpExtInst:
  case SpvOpExtInstWithForwardRefsKHR: {
    // w[3] is the id of the instruction set and w[4] the instruction within it. Two handlers are
    // run, the plain non-semantic set is accepted with nothing done, and any other set returns
    // false.
    xlt_value *set = xlt_value_of_kind(b, w[3], xlt_value_type_extension);
    if (set->ext_handler == xlt_handle_non_semantic_debug_info || set->ext_handler == xlt_handle_dxil_quirk)
      return set->ext_handler(b, w[4], w, count);
    return set->ext_handler == xlt_handle_non_semantic_instruction;
  }
  case SpvOpConstantTrue:
  case SpvOpConstantFalse:
  case SpvOpConstant:
  case SpvOpConstantComposite:
  case SpvOpConstantNull:
  case SpvOpSpecConstantTrue:
  case SpvOpSpecConstantFalse:
  case SpvOpSpecConstant:
  case SpvOpSpecConstantComposite:
  case SpvOpSpecConstantOp:
  case SpvOpConstantCompositeReplicateEXT:
  case SpvOpSpecConstantCompositeReplicateEXT:
  case SpvOpConstantSizeOfEXT:
  case SpvOpConstantDataKHR:
  case SpvOpSpecConstantDataKHR: xlt_handle_constant(b, opcode, w, count); return true;
  case SpvOpTypePointer:
  case SpvOpTypeForwardPointer:
    xlt_fail_if(b, count < 3, "%s has %u words, needs at least %u", spirv_op_to_string(opcode), count, 3u);
    pointer_type(b, opcode, w, count);
    break;
  default:
    if (!is_type_opcode(opcode))
      return false;
    new_type(b, opcode, w, count);
    break;
  }
  // Both forms of pointer come through here, so the decorations of a forward-declared pointer are
  // checked twice and a warning on it can appear twice.
  xlt_value *val = xlt_untyped_value(b, w[1]);
  xlt_foreach_decoration(b, val, type_decoration_cb, nullptr);
  xlt_type *t = val->type;
  // The members are tested one by one, because asking about t itself would give true for any
  // block. Member types are complete by now, and as pointers are not followed, a block may hold a
  // pointer to another block.
  if (t->base_type == xlt_base_type_struct && (t->block || t->buffer_block))
    for (unsigned i = 0; i < t->length; i++)
      xlt_fail_if(b, xlt_type_contains_block(b, t->members[i]),
                  "Block and BufferBlock decorations cannot decorate a structure type that is nested at any level "
                  "inside another structure type decorated with Block or BufferBlock.");
  return true;
}

// ---------------------------------------------------------------------------
// The IR type of a variable

const glsl_type *xlt_type_get_pyr_type(xlt_builder *b, xlt_type *type, uint32_t mode)
{
  // A pointer may lack a pointee, as untyped ones do, and a null type gives void.
  if (!type)
    return &glsl_type_builtin_void;
  xlt_fail_if(b, !type->type, "Type %u cannot be the type of a variable or pointee", type->id);
  // Uniform variables can hold images and samplers, whose ordinary IR type is just an address.
  // This branch swaps in the real resource types and recurses through arrays and structs to reach
  // them.
  if (mode == xlt_variable_mode_uniform) {
    switch (type->base_type) {
    case xlt_base_type_array: {
      const glsl_type *elem = xlt_type_get_pyr_type(b, type->array_element, mode);
      // The stride is carried over from the old array type, so rebuilding the array around a new
      // element does not lose it.
      return glsl_array_type(elem, type->length, glsl_get_explicit_stride(type->type));
    }
    case xlt_base_type_struct: {
      bool changed = false;
      glsl_struct_field *fields =
          static_cast<glsl_struct_field *>(ralloc_array_size(b, sizeof(glsl_struct_field), type->length ? type->length : 1));
      for (unsigned i = 0; i < type->length; i++) {
        // Starts from the existing field so that its name, offset, location and flags are kept;
        // just the type is replaced.
        fields[i] = *glsl_get_struct_field_data(type->type, i);
        const glsl_type *t = xlt_type_get_pyr_type(b, type->members[i], mode);
        changed |= t != fields[i].type;
        fields[i].type = t;
      }
      // A struct without resources inside keeps its original type object, along with the explicit
      // layout it was built with.
      if (!changed)
        return type->type;
      if (glsl_type_is_interface(type->type))
        return glsl_interface_type(fields, type->length, GLSL_INTERFACE_PACKING_STD140, false,
                                   glsl_get_type_name(type->type));
      return glsl_struct_type(fields, type->length, glsl_get_type_name(type->type), type->packed);
    }
    case xlt_base_type_image:
      // Holds for images declared with Sampled 1, the case in which image_type makes a texture
      // type. Storage images belong to the image mode below.
      xlt_assert(b, glsl_type_is_texture(type->glsl_image));
      return type->glsl_image;
    case xlt_base_type_sampler: return glsl_bare_sampler_type();
    case xlt_base_type_sampled_image: {
      const glsl_type *img = type->image->glsl_image;
      // The combined type is made from the image alone: its dimension, array flag and result type.
      return glsl_sampler_type(glsl_sampler_dim(img->sampler_dimensionality), false, img->sampler_array,
                               glsl_get_sampler_result_type(img));
    }
    default: return type->type;
    }
  }
  if (mode == xlt_variable_mode_image) {
    xlt_type *image_type = xlt_type_without_array(type);
    xlt_assert(b, image_type->base_type == xlt_base_type_image);
    // type->type is used here just for its array levels: an array of 4 images has 4 addresses as
    // its IR type, and the result is an array of 4 of the real image type.
    return glsl_type_wrap_in_arrays(image_type->glsl_image, type->type);
  }
  if (mode == xlt_variable_mode_atomic_counter) {
    xlt_fail_if(b, glsl_without_array(type->type) != &glsl_type_builtin_uint,
                "Variables in the AtomicCounter storage class should be (possibly arrays of arrays of) uint.");
    // The array shape is kept and the element swapped, so uint[4] becomes an array of 4 atomic
    // counters.
    return glsl_type_wrap_in_arrays(&glsl_type_builtin_atomic_uint, type->type);
  }
  if (b->options.environment == PYR_SPIRV_OPENCL)
    return type->type;
  switch (mode) {
  // The layout of this memory is agreed with code outside the shader, so offsets and strides must
  // stay in the type.
  case xlt_variable_mode_ubo:
  case xlt_variable_mode_ssbo:
  case xlt_variable_mode_phys_ssbo:
  case xlt_variable_mode_push_constant:
  case xlt_variable_mode_shader_record: return type->type;
  case xlt_variable_mode_input:
  case xlt_variable_mode_output:
    // Transform feedback writes these variables to buffers at given offsets, so the explicit
    // layout is kept when it is in use.
    if (b->shader->info.has_transform_feedback_varyings)
      return type->type;
    break;
  case xlt_variable_mode_workgroup:
    // With this capability the shader lays out workgroup memory itself. Without it the case falls
    // to the bare type, like function variables.
    if (b->enabled_capabilities.WorkgroupMemoryExplicitLayoutKHR)
      return type->type;
    break;
  default: break;
  }
  // For the remaining modes the layout is not visible outside, so the type is stripped of its
  // explicit offsets and strides.
  return glsl_get_bare_type(type->type);
}
