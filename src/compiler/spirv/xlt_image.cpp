// Storage images: texel pointers, reads, writes, queries and image atomics
// as image intrinsics (deref or heap form), framebuffer tile reads, and the
// getters that turn image and sampled-image values into IR derefs.
#include "compiler/pyr/pyr_deref.h"
#include "compiler/spirv/xlt_private.h"

// ---------------------------------------------------------------------------
// Handles

pyr_deref_instr *xlt_get_image(xlt_builder *b, uint32_t id, uint32_t *access, uint32_t *format)
{
  // Access bits are ORed into the caller's value, so it has to be initialised first; format is
  // overwritten. Either pointer may be null when the caller has no use for it.
  xlt_type *type = xlt_get_value_type(b, id);
  xlt_assert(b, type->base_type == xlt_base_type_image);
  if (access) {
    xlt_fail_if(b, type->access_qualifier > SpvAccessQualifierReadWrite, "Invalid image access qualifier");
    if (type->access_qualifier == SpvAccessQualifierReadOnly)
      *access |= ACCESS_NON_WRITEABLE;
    else if (type->access_qualifier == SpvAccessQualifierWriteOnly)
      *access |= ACCESS_NON_READABLE;
  }
  if (format)
    *format = type->image_format;
  // Storage images and other images live in different variable modes, and the cast must name the
  // one that matches its type.
  const uint32_t mode = glsl_type_is_image(type->glsl_image) ? pyr_var_image : pyr_var_uniform;
  return pyr_build_deref_cast(&b->nb, xlt_get_pyr_ssa(b, id), mode, type->glsl_image, 0);
}

// A sampled image is carried as a vector with the image handle in component 0 and the sampler
// handle in component 1. Each is cast to a deref of its own.
xlt_sampled_image xlt_get_sampled_image(xlt_builder *b, uint32_t id)
{
  xlt_type *type = xlt_get_value_type(b, id);
  xlt_assert(b, type->base_type == xlt_base_type_sampled_image);
  pyr_def *pair = xlt_get_pyr_ssa(b, id);
  xlt_fail_if(b, pair->num_components < 2, "%s", "si->num_components == 2");
  const glsl_type *img = type->image->glsl_image;
  const uint32_t mode = glsl_type_is_image(img) ? pyr_var_image : pyr_var_uniform;
  xlt_sampled_image si;
  si.image = pyr_build_deref_cast(&b->nb, pyr_channel(&b->nb, pair, 0), mode, img, 0);
  si.sampler = pyr_build_deref_cast(&b->nb, pyr_channel(&b->nb, pair, 1), pyr_var_uniform,
                                    glsl_bare_sampler_type(), 0);
  return si;
}

// Normally an id is uniform unless decorated NonUniform. With descriptor heaps enabled the default
// flips, and an id counts as non-uniform unless decorated Uniform.
bool xlt_value_is_nonuniform(xlt_builder *b, uint32_t id)
{
  xlt_value *v = xlt_untyped_value(b, id);
  if (xlt_has_decoration(b, v, SpvDecorationNonUniform))
    return true;
  return b->enabled_capabilities.DescriptorHeapEXT && !xlt_has_decoration(b, v, SpvDecorationUniform);
}

// ---------------------------------------------------------------------------
// Operands

pyr_def *get_image_coord(xlt_builder *b, uint32_t id)
{
  // Either branch yields four components, so callers can use coordinates of different image
  // dimensions in the same way.
  pyr_def *coord = xlt_get_pyr_ssa(b, id);
  if (coord->num_components >= 4)
    return pyr_trim_vector(&b->nb, coord, 4);
  return xlt_pad_to_vec4(b, coord);
}

// Pads with one undefined value placed at the start of the body, as every
// missing coordinate or texel component is the same don't-care.
pyr_def *xlt_pad_to_vec4(xlt_builder *b, pyr_def *value)
{
  if (value->num_components >= 4)
    return value;
  pyr_undef_instr *undef = pyr_undef_instr_create(b->shader, 1, value->bit_size);
  pyr_builder_instr_insert_at_top(&b->nb, &undef->instr);
  pyr_def *comps[4];
  for (unsigned i = 0; i < 4; i++)
    comps[i] = i < value->num_components ? pyr_channel(&b->nb, value, i) : &undef->def;
  return pyr_vec(&b->nb, comps, 4);
}

// Returns the word index of the first argument of one image operand. Arguments follow the mask in
// the order of its bits, so the index depends on the lower bits that are set. With the mask in
// word 5 and Lod and Sample set, Lod is in word 6 and Sample in word 7. The operand's own bit must
// be set.
unsigned image_operand_arg(xlt_builder *b, const uint32_t *w, unsigned count, unsigned mask_idx,
                           uint32_t operand)
{
  const uint32_t below = w[mask_idx] & (operand - 1);
  // Bits 0 to 9 are operands that bring an argument; flags above them, such as NonPrivateTexel and
  // VolatileTexel, bring none and must not be counted.
  unsigned idx = mask_idx + 1 + unsigned(__builtin_popcount(below & 0x3FF));
  // Grad takes two words, one per derivative, and the population count has added just one.
  if (below & SpvImageOperandsGradMask)
    idx++;
  // For Grad the second word has to be present too, so the range check looks at the last word and
  // not at the returned one.
  const unsigned last = idx + (operand == SpvImageOperandsGradMask ? 1 : 0);
  xlt_fail_if(b, last >= count, "Image op claims to have %s but does not enough following operands",
              spirv_imageoperands_to_string(SpvImageOperandsMask(operand)));
  return idx;
}

// Swaps the signedness of an integer texel type while keeping its size: SignExtend turns a 32-bit
// unsigned type into a 32-bit signed one. With neither flag the type passes through, floats
// included.
pyr_alu_type xlt_extend_texel_type(xlt_builder *b, pyr_alu_type type, uint32_t mask)
{
  const bool sign = mask & SpvImageOperandsSignExtendMask, zero = mask & SpvImageOperandsZeroExtendMask;
  if (!sign && !zero)
    return type;
  xlt_fail_if(b, pyr_alu_type_get_base_type(type) == pyr_type_float,
              "SignExtend/ZeroExtend used on floating-point texel type");
  xlt_fail_if(b, sign && zero, "SignExtend and ZeroExtend both specified");
  return pyr_alu_type((sign ? pyr_type_int : pyr_type_uint) | pyr_alu_type_get_type_size(type));
}

// ---------------------------------------------------------------------------
// Texel pointers, reads, writes, queries and image atomics

namespace {

xlt_image_pointer *new_image_pointer(xlt_builder *b, uint32_t id)
{
  // The range test precedes the lookup in b->values that it guards.
  xlt_fail_if(b, id >= b->value_id_bound, "SPIR-V id %u is out-of-bounds", id);
  xlt_fail_if(b, b->values[id].value_type != xlt_value_type_invalid,
              "SPIR-V id %u has already been written by another instruction", id);
  xlt_image_pointer *p = linear_zalloc(b->lin_ctx, xlt_image_pointer);
  xlt_value *v = xlt_push_value(b, id, xlt_value_type_image_pointer);
  v->image = p;
  return p;
}

// Builds no memory access. It records image, coordinate, sample and level under the result id, and
// xlt_handle_image picks them up when an atomic names that id.
void texel_pointer(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count)
{
  const bool untyped = opcode == SpvOpUntypedImageTexelPointerEXT;
  const unsigned need = untyped ? 7 : 6;
  xlt_fail_if(b, count < need, "%s has %u words, needs at least %u", spirv_op_to_string(opcode), count, need);
  xlt_image_pointer *p = new_image_pointer(b, w[2]);
  if (untyped) {
    // The untyped form names the image type in word 3 and the pointer in word 4, so its coordinate
    // and sample sit one word later than in the typed form, where the type comes from the pointer.
    xlt_type *type = xlt_get_type(b, w[3]);
    xlt_assert(b, type->base_type == xlt_base_type_image);
    p->image = pyr_build_deref_cast(&b->nb, xlt_get_pyr_ssa(b, w[4]), pyr_var_image, type->glsl_image, 0);
    p->format = type->image_format;
  } else {
    xlt_type *ptr_type = xlt_get_value_type(b, w[3]);
    xlt_fail_if(b, ptr_type->base_type != xlt_base_type_pointer || !ptr_type->pointed ||
                       ptr_type->pointed->base_type != xlt_base_type_image,
                "%s", "ptr_type->pointed->base_type == xlt_base_type_image");
    p->image = xlt_pyr_deref(b, w[3]);
    p->format = ptr_type->pointed->image_format;
  }
  const unsigned first = untyped ? 5 : 4;
  p->coord = get_image_coord(b, w[first]);
  p->sample = xlt_get_pyr_ssa(b, w[first + 1]);
  // The instruction has no level operand, so atomics address level 0.
  p->lod = pyr_imm_int(&b->nb, 0);
}

// Heap images are reached through casts of values loaded from the heap
// variable's derefs.
bool deref_is_heap(pyr_deref_instr *d)
{
  // Walks from the given deref towards its root; when a variable is reached, its mode gives the
  // answer.
  while (d) {
    if (d->deref_type == pyr_deref_type_var)
      return d->var->data.mode & (pyr_var_resource_heap | pyr_var_sampler_heap);
    if (d->deref_type == pyr_deref_type_cast) {
      pyr_instr *parent = pyr_def_instr(d->parent.def);
      if (parent->type != pyr_instr_type_deref)
        return false;
      d = pyr_instr_as_deref(parent);
      continue;
    }
    d = pyr_deref_instr_parent(d);
  }
  return false;
}

// Chooses the intrinsic and also validates the opcode: one that is neither listed nor a
// read-modify-write atomic fails. Atomic loads and stores share the intrinsics of image reads and
// writes.
pyr_intrinsic_op image_op(xlt_builder *b, SpvOp opcode, bool heap)
{
#define PICK(name) heap ? pyr_intrinsic_image_heap_##name : pyr_intrinsic_image_deref_##name
  switch (opcode) {
  case SpvOpImageRead:
  case SpvOpAtomicLoad: return PICK(load);
  case SpvOpImageSparseRead: return PICK(sparse_load);
  case SpvOpImageWrite:
  case SpvOpAtomicStore: return PICK(store);
  case SpvOpAtomicCompareExchange:
  case SpvOpAtomicCompareExchangeWeak: return PICK(atomic_swap);
  case SpvOpImageQuerySizeLod:
  case SpvOpImageQuerySize: return PICK(size);
  case SpvOpImageQueryFormat: return PICK(format);
  case SpvOpImageQueryOrder: return PICK(order);
  case SpvOpImageQueryLevels: return PICK(levels);
  case SpvOpImageQuerySamples: return PICK(samples);
  default:
    if (!xlt_atomic_is_read_modify_write(opcode))
      xlt_fail(b, "%s: %s (%u)\n", "Invalid image opcode", spirv_op_to_string(opcode), unsigned(opcode));
    return PICK(atomic);
  }
#undef PICK
}

// Works by exclusion: whatever is not a listed read, write or query counts as atomic, and image_op
// then rejects opcodes that are not supported atomics.
bool is_atomic(SpvOp opcode)
{
  switch (opcode) {
  case SpvOpImageRead:
  case SpvOpImageSparseRead:
  case SpvOpImageWrite:
  case SpvOpImageQuerySizeLod:
  case SpvOpImageQuerySize:
  case SpvOpImageQueryFormat:
  case SpvOpImageQueryOrder:
  case SpvOpImageQueryLevels:
  case SpvOpImageQuerySamples: return false;
  default: return true;
  }
}

} // namespace

// Gathers the operands of the different word layouts into g, builds one intrinsic from it, then
// emits the barrier before, the intrinsic and the barrier after. Texel pointers are only recorded
// and leave at the top.
bool xlt_handle_image(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count)
{
  if (opcode == SpvOpImageTexelPointer || opcode == SpvOpUntypedImageTexelPointerEXT) {
    texel_pointer(b, opcode, w, count);
    return true;
  }

  // The defaults describe an access without mask or synchronisation. A null coord marks a query,
  // which has no coordinate or sample sources.
  struct {
    pyr_deref_instr *image;
    uint32_t format = 0, access = 0, decorated = 0;
    pyr_def *coord = nullptr, *sample = nullptr, *lod = nullptr;
    uint32_t mask = 0, scope = SpvScopeInvocation, semantics = 0;
  } g;
  const bool atomic = is_atomic(opcode);
  const bool write = opcode == SpvOpImageWrite || opcode == SpvOpAtomicStore;
  if (atomic) {
    const bool store = opcode == SpvOpAtomicStore;
    const unsigned need = store ? 5 : 6;
    xlt_fail_if(b, count < need, "%s has %u words, needs at least %u", spirv_op_to_string(opcode), count, need);
    // A store has no result type and id, so its pointer is in word 1 instead of 3. From ops on,
    // the order is the same for both: pointer, scope, semantics.
    const uint32_t *ops = store ? w + 1 : w + 3;
    xlt_image_pointer *p = xlt_value(b, ops[0], xlt_value_type_image_pointer)->image;
    xlt_fail_if(b, !p, "%s", "image_pointer->image");
    image_op(b, opcode, false); // the flag atomics fail here, before any operand is read
    g.image = p->image;
    g.format = p->format;
    // Non-uniformity is looked up on the id the instruction itself names, here the texel pointer
    // and below the image.
    g.decorated = ops[0];
    g.coord = p->coord;
    g.sample = p->sample;
    g.lod = p->lod;
    g.scope = uint32_t(xlt_constant_uint(b, ops[1]));
    // A compare-exchange has a second semantics operand for the unequal case; the barriers are
    // derived from this first one.
    g.semantics = uint32_t(xlt_constant_uint(b, ops[2]));
    g.access = ACCESS_COHERENT;
    // Loads and stores use the plain image intrinsics, so this flag is what marks them as atomic.
    // The read-modify-write intrinsics are atomic by themselves.
    if (opcode == SpvOpAtomicLoad || store)
      g.access |= ACCESS_ATOMIC;
    if (g.semantics & SpvMemorySemanticsVolatileMask)
      g.access |= ACCESS_VOLATILE;
  } else {
    // A write has no result, so its words are image, coordinate, texel and optional mask from word
    // 1. Reads and queries start with the image in word 3.
    const unsigned image_word = write ? 1 : 3;
    const unsigned need = write ? 4 : opcode == SpvOpImageQuerySizeLod || opcode == SpvOpImageRead ||
                                              opcode == SpvOpImageSparseRead
                                          ? 5
                                          : 4;
    xlt_fail_if(b, count < need, "%s has %u words, needs at least %u", spirv_op_to_string(opcode), count, need);
    g.decorated = w[image_word];
    g.image = xlt_get_image(b, w[image_word], &g.access, &g.format);
    if (opcode == SpvOpImageQuerySizeLod)
      g.lod = xlt_get_pyr_ssa(b, w[4]);
    if (opcode == SpvOpImageRead || opcode == SpvOpImageSparseRead || write) {
      g.coord = get_image_coord(b, w[write ? 2 : 4]);
      const unsigned mask_idx = write ? 4 : 5;
      // The mask word is optional, and without it the access keeps the defaults in g.
      if (count > mask_idx) {
        g.mask = w[mask_idx];
        if (g.mask & SpvImageOperandsVolatileTexelMask)
          g.access |= ACCESS_VOLATILE;
        if (g.mask & SpvImageOperandsNontemporalMask)
          g.access |= ACCESS_NON_TEMPORAL;
        if (g.mask & SpvImageOperandsSampleMask)
          g.sample = xlt_get_pyr_ssa(b, w[image_operand_arg(b, w, count, mask_idx, SpvImageOperandsSampleMask)]);
        if (g.mask & SpvImageOperandsLodMask)
          g.lod = xlt_get_pyr_ssa(b, w[image_operand_arg(b, w, count, mask_idx, SpvImageOperandsLodMask)]);
        // A write makes its texel available and a read makes it visible. The operand's argument is
        // the id of a constant holding the scope, which later goes to the barrier.
        const uint32_t texel_sync = write ? SpvImageOperandsMakeTexelAvailableMask : SpvImageOperandsMakeTexelVisibleMask;
        if (g.mask & texel_sync) {
          xlt_fail_if(b, !(g.mask & SpvImageOperandsNonPrivateTexelMask),
                      write ? "MakeTexelAvailable requires NonPrivateTexel to also be set."
                            : "MakeTexelVisible requires NonPrivateTexel to also be set.");
          g.semantics = write ? SpvMemorySemanticsMakeAvailableMask : SpvMemorySemanticsMakeVisibleMask;
          g.scope = uint32_t(xlt_constant_uint(b, w[image_operand_arg(b, w, count, mask_idx, texel_sync)]));
        }
      }
      // Filled in after the mask so explicit operands win. The sample is undefined when none was
      // given, while the level must be a real value and falls back to 0.
      if (!g.sample)
        g.sample = pyr_undef(&b->nb, 1, 32);
      if (!g.lod)
        g.lod = pyr_imm_int(&b->nb, 0);
    }
  }

  pyr_intrinsic_instr *intr = pyr_intrinsic_instr_create(b->shader, image_op(b, opcode, deref_is_heap(g.image)));
  intr->src[0] = pyr_src_for_ssa(&g.image->def);
  pyr_intrinsic_set(intr, PYR_INTRINSIC_IMAGE_DIM, glsl_get_sampler_dim(g.image->type));
  pyr_intrinsic_set(intr, PYR_INTRINSIC_IMAGE_ARRAY, glsl_sampler_type_is_array(g.image->type));
  pyr_intrinsic_set(intr, PYR_INTRINSIC_FORMAT, g.format);
  // Queries skip this, which leaves source 1 free for the level of a size query below.
  if (g.coord) {
    intr->src[1] = pyr_src_for_ssa(xlt_pad_to_vec4(b, g.coord));
    intr->src[2] = pyr_src_for_ssa(g.sample);
  }
  // Decided before the access index is set on the next statement, since g.access is copied into
  // the instruction there.
  if (xlt_value_is_nonuniform(b, g.decorated))
    g.access |= ACCESS_NON_UNIFORM;
  pyr_intrinsic_set(intr, PYR_INTRINSIC_ACCESS, g.access);

  pyr_alu_type texel_src_type = pyr_type_invalid;
  // Places the sources that depend on the opcode: loads take the level in source 3, stores the
  // texel in 3 and the level in 4, and size queries the level in 1.
  switch (opcode) {
  case SpvOpImageRead:
  case SpvOpImageSparseRead:
  case SpvOpAtomicLoad: intr->src[3] = pyr_src_for_ssa(g.lod); break;
  case SpvOpImageQuerySizeLod: intr->src[1] = pyr_src_for_ssa(g.lod); break;
  // The query without a level operand still fills the source and asks for level 0.
  case SpvOpImageQuerySize: intr->src[1] = pyr_src_for_ssa(pyr_imm_int(&b->nb, 0)); break;
  case SpvOpImageWrite:
  case SpvOpAtomicStore: {
    const uint32_t texel_id = opcode == SpvOpImageWrite ? w[3] : w[4];
    pyr_def *texel = xlt_get_pyr_ssa(b, texel_id);
    // Stores pass four components whatever the texel has; a single float becomes x followed by
    // three undefined values.
    intr->src[3] = pyr_src_for_ssa(xlt_pad_to_vec4(b, texel));
    intr->src[4] = pyr_src_for_ssa(g.lod);
    intr->num_components = 4;
    const glsl_type *t = xlt_get_value_type(b, texel_id)->type;
    // An atomic store has an empty mask, so its type comes through unchanged.
    texel_src_type = xlt_extend_texel_type(b, pyr_get_pyr_type_for_glsl_base_type(glsl_get_base_type(t)), g.mask);
    pyr_intrinsic_set(intr, PYR_INTRINSIC_SRC_TYPE, texel_src_type);
    break;
  }
  case SpvOpImageQueryFormat:
  case SpvOpImageQueryOrder:
  case SpvOpImageQueryLevels:
  case SpvOpImageQuerySamples: break;
  default:
    pyr_intrinsic_set(intr, PYR_INTRINSIC_ATOMIC_OP, xlt_atomic_op_for_opcode(b, opcode));
    // Operands of the read-modify-write atomics start at source 3, after image, coordinate and
    // sample.
    fill_common_atomic_sources(b, opcode, w, &intr->src[3]);
  }

  const xlt_atomic_barriers sync =
      xlt_atomic_semantics(b, g.semantics, 0x17C0, SpvMemorySemanticsImageMemoryMask);
  // The intrinsic has been created but not yet inserted, so a barrier emitted here lands in front
  // of it.
  if (sync.before)
    xlt_emit_memory_barrier(b, g.scope, sync.before);

  if (write) {
    pyr_builder_instr_insert(&b->nb, &intr->instr);
  } else {
    xlt_type *res = xlt_get_type(b, w[1]);
    const glsl_type *texel = res->type;
    xlt_fail_if(b, !texel, "Expected a vector or scalar type");
    const bool sparse = opcode == SpvOpImageSparseRead;
    if (sparse) {
      // A sparse result is a struct with the residency code first and the texel second; the texel
      // type drives the sizes below.
      xlt_fail_if(b, !glsl_type_is_struct_or_ifc(texel) || glsl_get_length(texel) < 2, "%s",
                  "glsl_type_is_struct_or_ifc(type->type)");
      texel = glsl_get_struct_field(texel, 1);
    }
    xlt_fail_if(b, !glsl_type_is_vector_or_scalar(texel), "Expected a vector or scalar type");
    const unsigned elems = glsl_get_vector_elements(texel);
    // The sparse intrinsic returns the residency code as one more component behind the texel: a
    // 4-vector texel makes n = 5, with the code in component 4.
    const unsigned n = elems + (sparse ? 1 : 0);
    const bool size_query = opcode == SpvOpImageQuerySize || opcode == SpvOpImageQuerySizeLod;
    unsigned bits = glsl_get_bit_size(texel);
    // Sizes are queried with at most 32 bits and widened after the intrinsic, so a 64-bit result
    // type still works.
    if (size_query && bits > 32)
      bits = 32;
    // Zero in the table means the component count is chosen per instruction. Otherwise the count
    // is fixed, and the trim after insertion cuts the result to what the SPIR-V type asks for.
    if (pyr_intrinsic_infos[intr->intrinsic].dest_components == 0)
      intr->num_components = uint8_t(n);
    pyr_def_init(&intr->instr, &intr->def, pyr_intrinsic_infos[intr->intrinsic].dest_components
                                               ? pyr_intrinsic_infos[intr->intrinsic].dest_components
                                               : n,
                 bits);
    pyr_builder_instr_insert(&b->nb, &intr->instr);
    pyr_def *value = pyr_trim_vector(&b->nb, &intr->def, n);
    if (size_query)
      value = pyr_u2uN(&b->nb, value, glsl_get_bit_size(texel));
    if (sparse) {
      xlt_ssa_value *s = xlt_create_ssa_value(b, res->type);
      pyr_def *code = pyr_channel(&b->nb, value, elems);
      // The code shares the texel's bit size inside the intrinsic, so a 16-bit texel, for example,
      // needs it widened to 32 bits for the struct member.
      s->elems[0]->def = code->bit_size == 32 ? code : pyr_u2uN(&b->nb, code, 32);
      s->elems[1]->def = pyr_trim_vector(&b->nb, value, elems);
      xlt_push_ssa_value(b, w[2], s);
    } else {
      xlt_push_pyr_ssa(b, w[2], value);
    }
    // Reads and atomic loads record how the texel is to be interpreted, including a SignExtend or
    // ZeroExtend from the mask. Queries and read-modify-write atomics do not get this index.
    if (opcode == SpvOpImageRead || sparse || opcode == SpvOpAtomicLoad)
      pyr_intrinsic_set(intr, PYR_INTRINSIC_DEST_TYPE,
                        xlt_extend_texel_type(b, pyr_get_pyr_type_for_glsl_base_type(glsl_get_base_type(texel)),
                                              g.mask));
  }

  // Emitted once the access is in place, so it orders the access before whatever follows.
  if (sync.after)
    xlt_emit_memory_barrier(b, g.scope, sync.after);
  return true;
}

// ---------------------------------------------------------------------------
// Tile-image reads

bool xlt_handle_tile_image_read(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count)
{
  // Color reads name an attachment in word 3 and may add a sample in word 4. Depth and stencil
  // reads have no attachment, so their optional sample is in word 3.
  const unsigned need = opcode == SpvOpColorAttachmentReadEXT ? 4 : 3;
  xlt_fail_if(b, count < need, "%s has %u words, needs at least %u", spirv_op_to_string(opcode), count, need);
  const glsl_type *type = xlt_get_type(b, w[1])->type;
  xlt_fail_if(b, !type || !glsl_type_is_vector_or_scalar(type), "Expected a vector or scalar type");
  unsigned location, sample_word;
  pyr_def *layer = nullptr;
  bool noncoherent;
  switch (opcode) {
  case SpvOpColorAttachmentReadEXT: {
    pyr_def *attachment = xlt_get_pyr_ssa(b, w[3]);
    pyr_instr *instr = pyr_def_instr(attachment);
    pyr_deref_instr *d = instr->type == pyr_instr_type_deref ? pyr_instr_as_deref(instr) : nullptr;
    // An index on the attachment deref itself selects the layer. It is read before the walk below
    // replaces d with its parents.
    if (d && d->deref_type == pyr_deref_type_array)
      layer = d->arr.index.def;
    // Climbs to the variable, whose location identifies the attachment. A parent that is not a
    // deref ends the walk with null, which fails below.
    while (d && d->deref_type != pyr_deref_type_var) {
      pyr_instr *p = pyr_def_instr(d->parent.def);
      d = p->type == pyr_instr_type_deref ? pyr_instr_as_deref(p) : nullptr;
    }
    xlt_fail_if(b, !d, "%s", "var");
    // Color locations are shifted by 4, so color 0 becomes 4 and color 2 becomes 6, apart from 0
    // for depth and 1 for stencil. The mask keeps the value within the seven bits it has in
    // io_semantics.
    location = (unsigned(d->var->data.location) + 4) & 0x7F;
    sample_word = 4;
    noncoherent = b->noncoherent_color_read;
    break;
  }
  case SpvOpDepthAttachmentReadEXT:
    location = 0;
    sample_word = 3;
    noncoherent = b->noncoherent_depth_read;
    break;
  default:
    location = 1;
    sample_word = 3;
    noncoherent = b->noncoherent_stencil_read;
    break;
  }
  if (!layer)
    layer = pyr_imm_int(&b->nb, 0);
  // The sample operand is optional, and its absence reads sample 0.
  pyr_def *sample = count > sample_word ? xlt_get_pyr_ssa(b, w[sample_word]) : pyr_imm_int(&b->nb, 0);
  pyr_alu_type dest = pyr_get_pyr_type_for_glsl_base_type(glsl_get_base_type(type));
  // A base type without a matching IR type is read as a float of the same size, so the intrinsic
  // still gets a valid destination type.
  if (dest == pyr_type_invalid)
    dest = pyr_alu_type(pyr_type_float | glsl_get_bit_size(type));
  // The location fills bits 0 to 6 of io_semantics, so the bit set at position 7 cannot collide
  // with it. The read is coherent unless the flag for its kind of attachment was set on the
  // builder.
  pyr_def *v = _pyr_build_load_tile_image(&b->nb, glsl_get_vector_elements(type), glsl_get_bit_size(type), layer,
                                          sample,
                                          {.component = 0,
                                           .dest_type = dest,
                                           .io_semantics = location | (1u << 7),
                                           .access = noncoherent ? 0u : uint32_t(ACCESS_COHERENT)});
  xlt_push_pyr_ssa(b, w[2], v);
  return true;
}
