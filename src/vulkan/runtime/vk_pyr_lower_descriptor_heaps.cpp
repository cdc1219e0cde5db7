// Descriptor-heap lowering. Mappings are application input: unknown kinds,
// empty or open-ended ranges and null arrays are handled without reading past
// what the application gave.
#include "vulkan/runtime/vk_pyr_lower_descriptor_heaps.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_explicit_io.h"
#include "compiler/pyr/pyr_opt.h"
#include "util/zuna_blake3.h"
#include "vulkan/runtime/vk_sampler.h"
#include "vulkan/runtime/vk_util.h"

namespace {

// What the pass reports as still valid. The rewrites insert and remove instructions inside
// existing blocks, so facts about the block graph survive while the rest has to be recomputed.
constexpr uint32_t kept = pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca;
constexpr uint32_t combined_image_sampler = VK_SPIRV_RESOURCE_TYPE_COMBINED_SAMPLED_IMAGE_BIT_EXT;
// The one resource type that lower_descriptor_load accepts from an address mapping, where the
// address itself is the loaded value. It also tags loads of a heap variable by value.
constexpr uint32_t by_value = VK_SPIRV_RESOURCE_TYPE_ACCELERATION_STRUCTURE_BIT_EXT;

// One mapping's fields by role, whatever its kind's layout; `push` is the
// shader-record offset for kind 8.
struct heap_fields {
  // An offset is formed as base + loaded index * index_stride + element * array_stride. push
  // locates the word or pointer to load first, and address is added to that pointer before it is
  // followed. Fields a kind does not have stay 0.
  uint32_t base, push, address, index_stride, array_stride;
  const VkSamplerCreateInfo *embedded;
  bool combined;
  // The second set, used for the sampler half of a combined image sampler. s_push and s_address
  // are ignored when combined is set, because both halves then come out of one word, but the base
  // and strides here still apply.
  uint32_t s_base, s_push, s_address, s_index_stride, s_array_stride;
};

heap_fields fields_of(const VkDescriptorSetAndBindingMappingEXT &e)
{
  // An unknown kind leaves everything zero and embedded null, so callers can read the result
  // without checking the kind first.
  heap_fields f = {};
  const VkDescriptorMappingSourceDataEXT &d = e.sourceData;
  switch (e.source) {
  case VK_DESCRIPTOR_MAPPING_SOURCE_HEAP_WITH_CONSTANT_OFFSET_EXT:
    // The initializers are positional and nearly all uint32_t, so reordering the members of
    // heap_fields would shift values between roles without a compile error. The same holds for the
    // other braced cases below.
    f = {d.constantOffset.heapOffset, 0, 0, 0, d.constantOffset.heapArrayStride, d.constantOffset.pEmbeddedSampler,
         false, d.constantOffset.samplerHeapOffset, 0, 0, 0, d.constantOffset.samplerHeapArrayStride};
    break;
  case VK_DESCRIPTOR_MAPPING_SOURCE_HEAP_WITH_PUSH_INDEX_EXT: {
    const auto &p = d.pushIndex;
    f = {p.heapOffset, p.pushOffset, 0, p.heapIndexStride, p.heapArrayStride, p.pEmbeddedSampler,
         p.useCombinedImageSamplerIndex != 0, p.samplerHeapOffset, p.samplerPushOffset, 0,
         p.samplerHeapIndexStride, p.samplerHeapArrayStride};
    break;
  }
  case VK_DESCRIPTOR_MAPPING_SOURCE_HEAP_WITH_INDIRECT_INDEX_EXT: {
    const auto &p = d.indirectIndex;
    f = {p.heapOffset, p.pushOffset, p.addressOffset, p.heapIndexStride, p.heapArrayStride, p.pEmbeddedSampler,
         p.useCombinedImageSamplerIndex != 0, p.samplerHeapOffset, p.samplerPushOffset, p.samplerAddressOffset,
         p.samplerHeapIndexStride, p.samplerHeapArrayStride};
    break;
  }
  case VK_DESCRIPTOR_MAPPING_SOURCE_HEAP_WITH_INDIRECT_INDEX_ARRAY_EXT: {
    const auto &p = d.indirectIndexArray;
    // Both array strides are 0 because the element picks a word in a table of indices in memory,
    // not a position in the heap. The loaded index then does all the spacing.
    f = {p.heapOffset, p.pushOffset, p.addressOffset, p.heapIndexStride, 0, p.pEmbeddedSampler,
         p.useCombinedImageSamplerIndex != 0, p.samplerHeapOffset, p.samplerPushOffset, p.samplerAddressOffset,
         p.samplerHeapIndexStride, 0};
    break;
  }
  case VK_DESCRIPTOR_MAPPING_SOURCE_RESOURCE_HEAP_DATA_EXT:
    // Here the pushed word is already a byte offset, to which base is added, so no stride is
    // filled in.
    f.base = d.heapData.heapOffset;
    f.push = d.heapData.pushOffset;
    break;
  case VK_DESCRIPTOR_MAPPING_SOURCE_PUSH_DATA_EXT: f.push = d.pushDataOffset; break;
  case VK_DESCRIPTOR_MAPPING_SOURCE_PUSH_ADDRESS_EXT: f.push = d.pushAddressOffset; break;
  case VK_DESCRIPTOR_MAPPING_SOURCE_INDIRECT_ADDRESS_EXT:
    f.push = d.indirectAddress.pushOffset;
    f.address = d.indirectAddress.addressOffset;
    break;
  case VK_DESCRIPTOR_MAPPING_SOURCE_HEAP_WITH_SHADER_RECORD_INDEX_EXT: {
    const auto &p = d.shaderRecordIndex;
    f = {p.heapOffset, p.shaderRecordOffset, 0, p.heapIndexStride, p.heapArrayStride, p.pEmbeddedSampler,
         p.useCombinedImageSamplerIndex != 0, p.samplerHeapOffset, p.samplerShaderRecordOffset, 0,
         p.samplerHeapIndexStride, p.samplerHeapArrayStride};
    break;
  }
  case VK_DESCRIPTOR_MAPPING_SOURCE_SHADER_RECORD_DATA_EXT: f.push = d.shaderRecordDataOffset; break;
  case VK_DESCRIPTOR_MAPPING_SOURCE_SHADER_RECORD_ADDRESS_EXT: f.push = d.shaderRecordAddressOffset; break;
  default: break;
  }
  return f;
}

// Lives for one run over a shader. A position in samplers is written into texture instructions as
// their sampler_index, so entries may be appended but not reordered or removed.
// shader_record_non_uniform may be null, which counts as uniform.
struct state {
  const VkShaderDescriptorSetAndBindingMappingInfoEXT *mapping;
  const bool *shader_record_non_uniform;
  std::vector<vk_sampler_state> samplers; // embedded, by index
};

const VkDescriptorSetAndBindingMappingEXT *lookup(const state &s, uint32_t set, uint32_t binding, uint32_t type)
{
  if (!s.mapping || !s.mapping->pMappings)
    return nullptr;
  // The first matching entry wins, so the order of the mappings matters when ranges overlap.
  // firstBinding 4 with bindingCount 3 covers 4 to 6. With a count of 0xffffffff the sum is 2^32 +
  // 2, which covers each binding from 4 up; in 32 bits it would wrap to 2 and match none of them.
  for (uint32_t i = 0; i < s.mapping->mappingCount; i++) {
    const VkDescriptorSetAndBindingMappingEXT &e = s.mapping->pMappings[i];
    // 64-bit sums: a range running past 2^32 is open-ended.
    if (e.descriptorSet == set && e.bindingCount && e.firstBinding <= binding &&
        uint64_t(e.firstBinding) + e.bindingCount - 1 >= binding && (e.resourceMask & type))
      return &e;
  }
  return nullptr;
}

void set_nuw(pyr_def *d)
{
  // The builder may hand back a value that is not an ALU result, such as a constant, so the type
  // is checked before the cast.
  pyr_instr *i = pyr_def_instr(d);
  if (i->type == pyr_instr_type_alu)
    pyr_instr_as_alu(i)->no_unsigned_wrap = true;
}

pyr_def *mul_nuw(pyr_builder *b, pyr_def *x, uint32_t k)
{
  pyr_def *r = pyr_imul_imm(b, x, k);
  // Multiplying can return x itself, for instance when nothing needs computing. Flagging it then
  // would put a no-wrap promise on an instruction of the shader that may well wrap.
  if (r != x)
    set_nuw(r);
  return r;
}

pyr_def *add_nuw(pyr_builder *b, pyr_def *x, pyr_def *y)
{
  pyr_def *r = pyr_iadd(b, x, y);
  set_nuw(r);
  return r;
}

pyr_def *add_imm_nuw(pyr_builder *b, pyr_def *x, uint64_t k)
{
  // A zero adds no instruction. Otherwise the constant takes the width of x, because both operands
  // of an add must have the same size.
  return k ? add_nuw(b, x, pyr_imm_intN_t(b, k, x->bit_size)) : x;
}

pyr_def *load_push(pyr_builder *b, unsigned bits, uint32_t offset)
{
  // offset is in bytes. The declared range starts at 0 and ends after the value: a 64-bit load at
  // offset 16 declares 24 bytes. The alignment promise means the offset has to be a multiple of
  // the loaded size, 8 in that case.
  return _pyr_build_load_push_constant(b, 1, bits, pyr_imm_int(b, int32_t(offset)),
                                       {.base = 0, .range = offset + bits / 8, .align_mul = bits / 8, .align_offset = 0});
}

// Follows a 64-bit pointer and loads one value from constant global memory. The load claims
// natural alignment, so address plus offset must be a multiple of 4 for 32 bits and of 8 for 64
// bits.
pyr_def *load_indirect(pyr_builder *b, unsigned bits, pyr_def *address, uint32_t offset)
{
  if (offset)
    address = pyr_iadd(b, address, pyr_imm_intN_t(b, offset, 64));
  return _pyr_build_load_global_constant(b, 1, bits, address, {.access = 0, .align_mul = bits / 8, .align_offset = 0});
}

pyr_def *shader_record_ptr(pyr_builder *b)
{
  // Built by hand as one 64-bit component and inserted at the cursor, so each call emits a new
  // instruction and the caller must have placed the cursor first.
  pyr_intrinsic_instr *p = pyr_intrinsic_instr_create(b->shader, pyr_intrinsic_load_shader_record_ptr);
  p->num_components = 1;
  pyr_def_init(&p->instr, &p->def, 1, 64);
  pyr_builder_instr_insert(b, &p->instr);
  return &p->def;
}

pyr_def *load_shader_record(pyr_builder *b, unsigned bits, uint32_t offset)
{
  return load_indirect(b, bits, shader_record_ptr(b), offset);
}

pyr_def *unpack_combined_image_sampler(pyr_builder *b, pyr_def *v, bool sampler)
{
  // The low 20 bits hold the image index and the high 12 bits the sampler index. The word
  // 0x00300005 gives image 5 and sampler 3.
  return sampler ? pyr_ubitfield_extract(b, v, pyr_imm_int(b, 20), pyr_imm_int(b, 12))
                 : pyr_ubitfield_extract(b, v, pyr_imm_int(b, 0), pyr_imm_int(b, 20));
}

} // namespace

// The 32-bit byte offset in the heap of entry `e`'s descriptor for binding
// `binding`, element `index` (null: 0); null for kinds without one.
static pyr_def *vk_build_descriptor_heap_offset(pyr_builder *b, const state &s, const VkDescriptorSetAndBindingMappingEXT &e,
                                         uint32_t type, uint32_t binding, pyr_def *index, bool sampler,
                                         bool *non_uniform)
{
  // Written before any return, so a caller that passes a pointer gets a defined value even when
  // the result is null. The flag can be set only for a shader-record index without an array index,
  // and only if the pass was told that the record varies.
  if (non_uniform)
    *non_uniform = !index && e.source == VK_DESCRIPTOR_MAPPING_SOURCE_HEAP_WITH_SHADER_RECORD_INDEX_EXT &&
                   s.shader_record_non_uniform && *s.shader_record_non_uniform;
  const heap_fields f = fields_of(e);
  pyr_def *i = index ? index : pyr_imm_int(b, 0);
  // One entry may span several bindings, which are laid out like consecutive array elements.
  // Binding 6 in an entry starting at 4 adds 2 to the element. The subtraction cannot go below
  // zero because lookup matched the range.
  if (binding != e.firstBinding)
    i = add_nuw(b, i, pyr_imm_intN_t(b, binding - e.firstBinding, i->bit_size));
  // The s_ fields serve only the sampler half of a combined type. A separate sampler binding reads
  // the plain fields, even though the caller passes sampler as true.
  const bool S = type == combined_image_sampler && sampler;
  const uint32_t base = S ? f.s_base : f.base, index_stride = S ? f.s_index_stride : f.index_stride,
                 array_stride = S ? f.s_array_stride : f.array_stride;
  // The sampler half has its own words unless both share one packed word.
  const bool own_words = S && !f.combined;
  // With a shared word, the image and the sampler half each load that word and take their own bits
  // from it. For other types, or when the halves have separate words, the loaded value is the
  // whole index.
  auto unpack = [&](pyr_def *v) {
    return type == combined_image_sampler && f.combined ? unpack_combined_image_sampler(b, v, sampler) : v;
  };

  switch (e.source) {
  case VK_DESCRIPTOR_MAPPING_SOURCE_HEAP_WITH_CONSTANT_OFFSET_EXT:
    // No load is needed. Element 2 with a stride of 64 and a base of 1024 lands at byte 1152.
    return add_imm_nuw(b, mul_nuw(b, i, array_stride), base);
  case VK_DESCRIPTOR_MAPPING_SOURCE_HEAP_WITH_PUSH_INDEX_EXT:
  case VK_DESCRIPTOR_MAPPING_SOURCE_HEAP_WITH_SHADER_RECORD_INDEX_EXT:
  case VK_DESCRIPTOR_MAPPING_SOURCE_HEAP_WITH_INDIRECT_INDEX_EXT: {
    // For the indirect kind this offset locates a 64-bit pointer in push data, for the push kind
    // the index itself, and for the shader-record kind an offset within the record.
    const uint32_t push = own_words ? f.s_push : f.push;
    pyr_def *v;
    if (e.source == VK_DESCRIPTOR_MAPPING_SOURCE_HEAP_WITH_PUSH_INDEX_EXT)
      v = load_push(b, 32, push);
    else if (e.source == VK_DESCRIPTOR_MAPPING_SOURCE_HEAP_WITH_SHADER_RECORD_INDEX_EXT)
      v = load_shader_record(b, 32, push);
    else
      v = load_indirect(b, 32, load_push(b, 64, push), own_words ? f.s_address : f.address);
    v = unpack(v);
    // With base 256, loaded index 3 and index stride 32 the head is 352. Element 2 with an array
    // stride of 64 then gives 480. All sums are flagged as not wrapping, so the mapping's values
    // must keep the offset below 2^32.
    pyr_def *head = add_imm_nuw(b, mul_nuw(b, v, index_stride), base);
    return add_nuw(b, head, mul_nuw(b, i, array_stride));
  }
  case VK_DESCRIPTOR_MAPPING_SOURCE_HEAP_WITH_INDIRECT_INDEX_ARRAY_EXT: {
    pyr_def *table = load_push(b, 64, own_words ? f.s_push : f.push);
    // The table holds 32-bit indices, so element 3 reads the word 12 bytes in, after the mapping's
    // own address offset is added. The product is widened first because the table pointer has 64
    // bits.
    pyr_def *a = add_nuw(b, table, pyr_u2u64(b, mul_nuw(b, i, 4)));
    pyr_def *v = unpack(load_indirect(b, 32, a, own_words ? f.s_address : f.address));
    return add_imm_nuw(b, mul_nuw(b, v, index_stride), base);
  }
  case VK_DESCRIPTOR_MAPPING_SOURCE_RESOURCE_HEAP_DATA_EXT:
    // The element plays no part: the mapping names one block of data in the heap, and the pushed
    // word says where it starts.
    return add_imm_nuw(b, load_push(b, 32, f.push), f.base);
  default: return nullptr;
  }
}

// The 64-bit address a buffer mapping names; null for other kinds.
static pyr_def *vk_build_descriptor_heap_address(pyr_builder *b, const VkDescriptorSetAndBindingMappingEXT &e)
{
  const heap_fields f = fields_of(e);
  switch (e.source) {
  case VK_DESCRIPTOR_MAPPING_SOURCE_PUSH_ADDRESS_EXT: return load_push(b, 64, f.push);
  // Two loads: push data holds a pointer, and the memory at that pointer plus the address offset
  // holds the buffer's address.
  case VK_DESCRIPTOR_MAPPING_SOURCE_INDIRECT_ADDRESS_EXT: return load_indirect(b, 64, load_push(b, 64, f.push), f.address);
  case VK_DESCRIPTOR_MAPPING_SOURCE_SHADER_RECORD_DATA_EXT:
    // The record itself is the buffer, so its address is computed and nothing is loaded, unlike
    // the next kind, where the record stores an address.
    return f.push ? pyr_iadd(b, shader_record_ptr(b), pyr_imm_intN_t(b, f.push, 64)) : shader_record_ptr(b);
  case VK_DESCRIPTOR_MAPPING_SOURCE_SHADER_RECORD_ADDRESS_EXT: return load_shader_record(b, 64, f.push);
  default: return nullptr;
  }
}

namespace {

bool is_heap_var(const pyr_variable *v) { return v->data.mode & (pyr_var_resource_heap | pyr_var_sampler_heap); }

// `base` plus the steps of the chain below its root (a variable or a value
// that is not a deref), each built before its deref.
pyr_def *build_buffer_addr_for_deref(pyr_builder *b, pyr_def *base, pyr_deref_instr *deref, pyr_address_format format)
{
  // Recursion goes up to the root first and adds the steps on the way back down. The base must
  // already be defined ahead of the topmost step, which is why callers place the cursor before
  // building it.
  if (deref->deref_type == pyr_deref_type_var)
    return base;
  pyr_deref_instr *parent = pyr_deref_instr_parent(deref);
  if (!parent)
    return base;
  pyr_def *addr = build_buffer_addr_for_deref(b, base, parent, format);
  // Placed right before the deref, where its array index is already defined, and early enough for
  // whatever uses the deref. The cursor is left here, so callers move it again before emitting the
  // final load.
  b->cursor = pyr_before_instr(&deref->instr);
  return pyr_explicit_io_address_from_deref(b, deref, addr, format);
}

// The root of a chain: its variable (null when the chain leaves the derefs)
// and the deref right under the root.
pyr_variable *chain_root(pyr_deref_instr *d, pyr_deref_instr **first, bool *ends_at_value)
{
  *ends_at_value = false;
  *first = d;
  // Climbs until it meets a variable or a deref without a parent deref, such as a cast of a loaded
  // value. In the second case first is that topmost deref itself, so code placed before it still
  // precedes the whole chain.
  while (d->deref_type != pyr_deref_type_var) {
    pyr_deref_instr *parent = pyr_deref_instr_parent(d);
    if (!parent) {
      *ends_at_value = true;
      *first = d;
      return nullptr;
    }
    *first = d;
    d = parent;
  }
  return d->var;
}

// A mapped variable (or one array level of it) of an image or uniform
// resource: the variable and the array index (null for a bare variable).
pyr_variable *mapped_resource(pyr_deref_instr *deref, pyr_def **index)
{
  *index = nullptr;
  // At most one array level is accepted. A deref of an array element inside another array finds
  // another array as parent and yields null, as does a cast.
  pyr_deref_instr *var_deref = deref;
  if (deref->deref_type == pyr_deref_type_array) {
    var_deref = pyr_deref_instr_parent(deref);
    *index = deref->arr.index.def;
  }
  if (!var_deref || var_deref->deref_type != pyr_deref_type_var)
    return nullptr;
  pyr_variable *var = var_deref->var;
  // A variable with resource type 0 could not match the mask test in lookup, so it is turned away
  // here.
  return (var->data.mode & (pyr_var_image | pyr_var_uniform)) && var->data.resource_type ? var : nullptr;
}

pyr_def *build_deref_heap_offset(pyr_builder *b, pyr_deref_instr *deref, bool sampler, const state &s,
                                 bool *non_uniform)
{
  // Cleared up front because the paths through heap variables do not set it.
  if (non_uniform)
    *non_uniform = false;
  pyr_def *index;
  if (pyr_variable *var = mapped_resource(deref, &index)) {
    const auto *e = lookup(s, var->data.descriptor_set, var->data.binding, var->data.resource_type);
    // Without a matching entry the instruction keeps its deref, and the caller reports no change
    // for it.
    if (!e)
      return nullptr;
    // The array index is a source of this deref, so it is already defined at this point.
    b->cursor = pyr_before_instr(&deref->instr);
    return vk_build_descriptor_heap_offset(b, s, *e, var->data.resource_type, var->data.binding, index, sampler,
                                           non_uniform);
  }
  pyr_deref_instr *first;
  bool at_value;
  pyr_variable *root = chain_root(deref, &first, &at_value);
  // A bare heap variable stands for the whole heap and names no descriptor, so at least one step
  // below the root is required.
  if (!root || !is_heap_var(root) || deref->deref_type == pyr_deref_type_var)
    return nullptr;
  // The zero base has to come before the first step of the chain, since all later steps add to it.
  // The result counts bytes from the start of the heap.
  b->cursor = pyr_before_instr(&first->instr);
  return build_buffer_addr_for_deref(b, pyr_imm_int(b, 0), deref, pyr_address_format_offset32);
}

// These operations must carry the image deref in src[0], because lower_heaps_instr reads it from
// there and converts the whole instruction to its heap form. An operation added here has to meet
// that.
bool is_image_deref_op(pyr_intrinsic_op op)
{
  switch (op) {
  case pyr_intrinsic_image_deref_atomic:
  case pyr_intrinsic_image_deref_atomic_swap:
  case pyr_intrinsic_image_deref_fragment_mask_load_amd:
  case pyr_intrinsic_image_deref_load:
  case pyr_intrinsic_image_deref_load_raw_intel:
  case pyr_intrinsic_image_deref_samples:
  case pyr_intrinsic_image_deref_size:
  case pyr_intrinsic_image_deref_sparse_load:
  case pyr_intrinsic_image_deref_store:
  case pyr_intrinsic_image_deref_store_block_agx:
  case pyr_intrinsic_image_deref_store_raw_intel: return true;
  default: return false;
  }
}

// Already in heap form, so only src[0] needs replacing if it is still a deref. When it is a plain
// offset the cast to a deref yields nothing and the instruction is left alone.
bool is_image_heap_op(pyr_intrinsic_op op)
{
  switch (op) {
  case pyr_intrinsic_image_heap_atomic:
  case pyr_intrinsic_image_heap_atomic_swap:
  case pyr_intrinsic_image_heap_fragment_mask_load_amd:
  case pyr_intrinsic_image_heap_load:
  case pyr_intrinsic_image_heap_load_raw_intel:
  case pyr_intrinsic_image_heap_samples:
  case pyr_intrinsic_image_heap_size:
  case pyr_intrinsic_image_heap_sparse_load:
  case pyr_intrinsic_image_heap_store:
  case pyr_intrinsic_image_heap_store_block_agx:
  case pyr_intrinsic_image_heap_store_raw_intel: return true;
  default: return false;
  }
}

void add_non_uniform_access(pyr_intrinsic_instr *intr)
{
  // Merged with the existing access bits, so qualifiers already on the instruction are kept.
  pyr_intrinsic_set(intr, PYR_INTRINSIC_ACCESS, pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS) | 0x20);
}

pyr_intrinsic_instr *as_intrinsic(pyr_def *d, pyr_intrinsic_op op)
{
  // Returns null on a mismatch instead of casting blindly, which lets callers use it as a loop
  // condition while walking a chain.
  pyr_instr *i = pyr_def_instr(d);
  if (i->type != pyr_instr_type_intrinsic || pyr_instr_as_intrinsic(i)->intrinsic != op)
    return nullptr;
  return pyr_instr_as_intrinsic(i);
}

// The vulkan_resource_index behind a descriptor source, through reindexes.
pyr_intrinsic_instr *resource_index(pyr_def *d)
{
  // Each reindex adds to the array element and leaves set and binding alone, so for finding the
  // mapping they can be skipped. lower_descriptor_load walks the same chain again to add up the
  // elements.
  while (pyr_intrinsic_instr *re = as_intrinsic(d, pyr_intrinsic_vulkan_resource_reindex))
    d = re->src[0].def;
  return as_intrinsic(d, pyr_intrinsic_vulkan_resource_index);
}

// The mapping of a descriptor index (through reindexes) and its binding
// and resource type.
const VkDescriptorSetAndBindingMappingEXT *lookup_index(const state &s, pyr_def *src, pyr_intrinsic_instr **index,
                                                       uint32_t *binding, uint32_t *type)
{
  *index = resource_index(src);
  // binding and type are not written on this path, so callers must test the returned entry before
  // they read them.
  if (!*index)
    return nullptr;
  *binding = uint32_t(pyr_intrinsic_get(*index, PYR_INTRINSIC_BINDING));
  *type = uint32_t(pyr_intrinsic_get(*index, PYR_INTRINSIC_RESOURCE_TYPE));
  return lookup(s, uint32_t(pyr_intrinsic_get(*index, PYR_INTRINSIC_DESC_SET)), *binding, *type);
}

bool is_address_kind(VkDescriptorMappingSourceEXT k)
{
  // Must list the same kinds as vk_build_descriptor_heap_address: lower_buffer_access uses that
  // function's result without a null check once this returns true.
  return k == VK_DESCRIPTOR_MAPPING_SOURCE_PUSH_ADDRESS_EXT || k == VK_DESCRIPTOR_MAPPING_SOURCE_INDIRECT_ADDRESS_EXT ||
         k == VK_DESCRIPTOR_MAPPING_SOURCE_SHADER_RECORD_DATA_EXT ||
         k == VK_DESCRIPTOR_MAPPING_SOURCE_SHADER_RECORD_ADDRESS_EXT;
}

// A heap-variable chain read through a pointer or by value becomes a heap
// descriptor load at the chain's byte offset.
bool lower_heap_chain_load(pyr_builder *b, pyr_intrinsic_instr *intr, uint32_t resource_type, bool accept_value_root)
{
  pyr_deref_instr *deref = pyr_src_as_deref(intr->src[0]);
  if (!deref || deref->deref_type == pyr_deref_type_var)
    return false;
  pyr_deref_instr *first;
  bool at_value;
  pyr_variable *root = chain_root(deref, &first, &at_value);
  // A chain that reaches a variable must reach a heap variable. One that ends at a value is taken
  // only on request: load_buffer_ptr_deref asks for it, but a plain load_deref does not, since an
  // ordinary buffer access ends at a cast value too and belongs to lower_buffer_access.
  if (root ? !is_heap_var(root) : !(at_value && accept_value_root))
    return false;
  // The offset starts ahead of the chain, while the load goes where the old instruction stood.
  // Building both at the top could place steps before the array indices they need.
  b->cursor = pyr_before_instr(&first->instr);
  pyr_def *offset = build_buffer_addr_for_deref(b, pyr_imm_int(b, 0), deref, pyr_address_format_offset32);
  b->cursor = pyr_before_instr(&intr->instr);
  pyr_def *load = _pyr_build_load_heap_descriptor(b, intr->def.num_components, intr->def.bit_size, offset,
                                                  {.resource_type = resource_type});
  pyr_def_rewrite_uses(&intr->def, load);
  pyr_instr_remove_v(&intr->instr);
  return true;
}

bool is_store_or_atomic(pyr_intrinsic_op op)
{
  return op == pyr_intrinsic_store_deref || op == pyr_intrinsic_store_deref_block_intel ||
         op == pyr_intrinsic_deref_atomic || op == pyr_intrinsic_deref_atomic_swap;
}

bool lower_buffer_access(pyr_builder *b, pyr_intrinsic_instr *intr, const state &s)
{
  pyr_deref_instr *deref = pyr_src_as_deref(intr->src[0]);
  if (!s.mapping || !deref || deref->deref_type == pyr_deref_type_var)
    return false;
  pyr_deref_instr *cast = deref;
  // Finds the top of the chain. Reaching a variable means the access does not go through a loaded
  // descriptor, so there is nothing to map.
  while (pyr_deref_instr *parent = pyr_deref_instr_parent(cast)) {
    if (parent->deref_type == pyr_deref_type_var)
      return false;
    cast = parent;
  }
  if (cast->deref_type != pyr_deref_type_cast)
    return false;
  // The expected shape is resource index, optional reindexes, descriptor load, cast, then the
  // member and array steps. Any other source of the pointer leaves the access untouched.
  pyr_intrinsic_instr *desc = as_intrinsic(cast->parent.def, pyr_intrinsic_load_vulkan_descriptor);
  pyr_intrinsic_instr *index;
  uint32_t binding, type;
  const auto *e = desc ? lookup_index(s, desc->src[0].def, &index, &binding, &type) : nullptr;
  if (!e)
    return false;
  // The base is built at the descriptor load, which comes before the cast and the derefs under it,
  // so it is available to each step.
  b->cursor = pyr_before_instr(&desc->instr);
  if (is_address_kind(e->source)) {
    // The mapping replaces the descriptor with a raw pointer. The steps below the cast are added
    // to it as 64-bit arithmetic, and loads, stores and atomics alike then become global memory
    // accesses.
    pyr_def *addr = build_buffer_addr_for_deref(b, vk_build_descriptor_heap_address(b, *e), deref,
                                                pyr_address_format_global64);
    pyr_lower_explicit_io_instr(b, intr, addr, pyr_address_format_global64);
    return true;
  }
  switch (e->source) {
  case VK_DESCRIPTOR_MAPPING_SOURCE_RESOURCE_HEAP_DATA_EXT:
  case VK_DESCRIPTOR_MAPPING_SOURCE_PUSH_DATA_EXT: {
    // Read-only memory: a write through it stays as it is rather than
    // vanishing into a load.
    if (is_store_or_atomic(intr->intrinsic))
      return false;
    const bool heap_data = e->source == VK_DESCRIPTOR_MAPPING_SOURCE_RESOURCE_HEAP_DATA_EXT;
    const heap_fields f = fields_of(*e);
    // Both bases are 32-bit byte offsets, one into the resource heap and one into push data, so a
    // single address format serves both.
    pyr_def *base = heap_data ? vk_build_descriptor_heap_offset(b, s, *e, type, binding, nullptr, false, nullptr)
                              : pyr_imm_int(b, int32_t(f.push));
    pyr_def *addr = build_buffer_addr_for_deref(b, base, deref, pyr_address_format_offset32);
    b->cursor = pyr_before_instr(&intr->instr);
    const unsigned nc = intr->def.num_components, bits = intr->def.bit_size;
    pyr_def *load;
    if (heap_data) {
      uint32_t align_mul, align_offset;
      if (!pyr_get_explicit_deref_align(deref, true, &align_mul, &align_offset)) {
        // Used when the chain gives no explicit alignment. The scalar's size is then the
        // guarantee: 2 bytes for a 16-bit type, 8 for a 64-bit one. Booleans are set to 4 rather
        // than derived from their bit size.
        const glsl_type *scalar = glsl_without_array_or_matrix(deref->type);
        align_mul = glsl_get_base_type(scalar) == GLSL_TYPE_BOOL ? 4 : glsl_get_bit_size(scalar) / 8;
        align_offset = 0;
      }
      load = _pyr_build_load_resource_heap_data(b, nc, bits, addr, {.align_mul = align_mul, .align_offset = align_offset});
    } else {
      // The range reaches to the end of the block as the cast types it, because the exact offset
      // may be dynamic. A 48-byte block pushed at 32 declares 80 bytes.
      load = _pyr_build_load_push_constant(b, nc, bits, addr,
                                           {.base = 0, .range = f.push + glsl_get_explicit_size(cast->type, false),
                                            .align_mul = bits / 8, .align_offset = 0});
    }
    pyr_def_rewrite_uses(&intr->def, load);
    pyr_instr_remove_v(&intr->instr);
    return true;
  }
  // For the kinds that name a heap descriptor the access itself stays. Its descriptor load is
  // visited as an instruction of its own and handled by lower_descriptor_load.
  default: return false;
  }
}

bool lower_descriptor_load(pyr_builder *b, pyr_intrinsic_instr *intr, const state &s)
{
  if (!s.mapping)
    return false;
  pyr_intrinsic_instr *index;
  uint32_t binding, type;
  const auto *e = lookup_index(s, intr->src[0].def, &index, &binding, &type);
  if (!e)
    return false;
  b->cursor = pyr_before_instr(&intr->instr);
  pyr_def *value;
  if (is_address_kind(e->source)) {
    // An address mapping has no descriptor to load. Buffers are handled at their accesses, so the
    // one case answered here is an acceleration structure, whose value is the address, and the
    // result must hold exactly 64 bits.
    if (type != by_value || intr->def.num_components * intr->def.bit_size != 64)
      return false;
    value = vk_build_descriptor_heap_address(b, *e);
    // A destination of two 32-bit components passes the size test above, so the address is split
    // to match its shape.
    if (intr->def.bit_size != 64)
      value = pyr_unpack_64_2x32(b, value);
    pyr_def_rewrite_uses(&intr->def, value);
    pyr_instr_remove_v(&intr->instr);
    return true;
  }
  switch (e->source) {
  case VK_DESCRIPTOR_MAPPING_SOURCE_HEAP_WITH_CONSTANT_OFFSET_EXT:
  case VK_DESCRIPTOR_MAPPING_SOURCE_HEAP_WITH_PUSH_INDEX_EXT:
  case VK_DESCRIPTOR_MAPPING_SOURCE_HEAP_WITH_INDIRECT_INDEX_EXT:
  case VK_DESCRIPTOR_MAPPING_SOURCE_HEAP_WITH_INDIRECT_INDEX_ARRAY_EXT:
  case VK_DESCRIPTOR_MAPPING_SOURCE_HEAP_WITH_SHADER_RECORD_INDEX_EXT: {
    // Adds up the element from each reindex and from the resource index at the root: index 2
    // followed by a reindex of 3 selects element 5. Each part is converted to 32 bits first
    // because the sources may differ in width.
    pyr_def *array_index = pyr_imm_int(b, 0);
    for (pyr_def *d = intr->src[0].def; pyr_intrinsic_instr *re = as_intrinsic(d, pyr_intrinsic_vulkan_resource_reindex);
         d = re->src[0].def)
      array_index = add_nuw(b, array_index, pyr_u2uN(b, re->src[1].def, 32));
    array_index = add_nuw(b, array_index, pyr_u2uN(b, index->src[0].def, 32));
    pyr_def *offset = vk_build_descriptor_heap_offset(b, s, *e, type, binding, array_index, false, nullptr);
    value = _pyr_build_load_heap_descriptor(b, intr->def.num_components, intr->def.bit_size, offset,
                                            {.resource_type = type});
    break;
  }
  default: return false;
  }
  // Uses are moved to the new value before the old instruction is removed, so nothing is left
  // referring to a deleted result.
  pyr_def_rewrite_uses(&intr->def, value);
  pyr_instr_remove_v(&intr->instr);
  return true;
}

// The index of an embedded sampler with this state, adding it when new.
uint32_t embedded_sampler_index(state &s, const VkSamplerCreateInfo *info)
{
  vk_sampler_state st;
  vk_sampler_state_init(&st, info);
  // States are compared byte by byte, so different create infos that yield the same state share
  // one index. The search is linear over the samplers collected so far in this shader.
  for (size_t i = 0; i < s.samplers.size(); i++)
    if (!memcmp(&s.samplers[i], &st, sizeof(st)))
      return uint32_t(i);
  s.samplers.push_back(st);
  return uint32_t(s.samplers.size() - 1);
}

bool lower_tex(pyr_builder *b, pyr_tex_instr *tex, state &s)
{
  // Without a texture deref the instruction is left alone, including its sampler.
  const int tex_idx = pyr_tex_instr_src_index(tex, pyr_tex_src_texture_deref);
  if (tex_idx < 0)
    return false;
  pyr_deref_instr *tex_deref = pyr_src_as_deref(tex->src[tex_idx].src);
  if (!tex_deref)
    return false;
  bool lowered = false;
  bool non_uniform;
  // The texture source is rewritten first. The sampler is handled on its own below, so one of the
  // two can be lowered while the other stays a deref.
  if (pyr_def *offset = build_deref_heap_offset(b, tex_deref, false, s, &non_uniform)) {
    tex->src[tex_idx].src_type = pyr_tex_src_texture_heap_offset;
    pyr_src_rewrite(&tex->src[tex_idx].src, offset);
    tex->texture_non_uniform |= non_uniform;
    lowered = true;
  }

  if (pyr_tex_instr_need_sampler(tex)) {
    int smp_idx = pyr_tex_instr_src_index(tex, pyr_tex_src_sampler_deref);
    // With no sampler source the texture's own variable supplies the sampler, as with a combined
    // image sampler.
    pyr_deref_instr *smp_deref = smp_idx >= 0 ? pyr_src_as_deref(tex->src[smp_idx].src) : tex_deref;
    pyr_def *index;
    pyr_variable *var = s.mapping && smp_deref ? mapped_resource(smp_deref, &index) : nullptr;
    const auto *e = var ? lookup(s, var->data.descriptor_set, var->data.binding, var->data.resource_type) : nullptr;
    const heap_fields f = e ? fields_of(*e) : heap_fields{};
    // The comparison relies on the enum giving the four heap kinds from constant offset to index
    // array the lowest values. The shader-record index kind lies apart from them and is tested by
    // name.
    const bool embeds = e && f.embedded &&
                        (e->source <= VK_DESCRIPTOR_MAPPING_SOURCE_HEAP_WITH_INDIRECT_INDEX_ARRAY_EXT ||
                         e->source == VK_DESCRIPTOR_MAPPING_SOURCE_HEAP_WITH_SHADER_RECORD_INDEX_EXT);
    if (embeds) {
      // An embedded sampler is named by its index, so a sampler source would be redundant. The
      // true returned below holds even if the texture was not lowered, because the instruction has
      // changed.
      if (smp_idx >= 0)
        pyr_tex_instr_remove_src(tex, unsigned(smp_idx));
      tex->embedded_sampler = 1;
      tex->sampler_index = embedded_sampler_index(s, f.embedded);
      b->shader->info.uses_embedded_samplers = 1;
      return true;
    }
    if (smp_idx >= 0 && smp_deref) {
      // Passing true selects the sampler half for a combined type, so the same variable can give
      // different offsets for its texture and its sampler.
      if (pyr_def *offset = build_deref_heap_offset(b, smp_deref, true, s, &non_uniform)) {
        smp_idx = pyr_tex_instr_src_index(tex, pyr_tex_src_sampler_deref);
        tex->src[smp_idx].src_type = pyr_tex_src_sampler_heap_offset;
        pyr_src_rewrite(&tex->src[smp_idx].src, offset);
        tex->sampler_non_uniform |= non_uniform;
        lowered = true;
      }
    }
  } else if (lowered) {
    // An operation that needs no sampler, such as a fetch, may still carry a sampler deref.
    // Dropping it removes a use that could keep the mapped variable alive.
    const int smp_idx = pyr_tex_instr_src_index(tex, pyr_tex_src_sampler_deref);
    if (smp_idx >= 0)
      pyr_tex_instr_remove_src(tex, unsigned(smp_idx));
  }
  return lowered;
}

bool lower_heaps_instr(pyr_builder *b, pyr_instr *instr, state &s)
{
  if (instr->type == pyr_instr_type_tex)
    return lower_tex(b, pyr_instr_as_tex(instr), s);
  if (instr->type != pyr_instr_type_intrinsic)
    return false;
  pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
  bool non_uniform;

  // Operations on derefs are changed to the heap form, whereas those already in heap form, tested
  // next, have just their first source replaced. In both cases non_uniform is read only after an
  // offset was returned, when it has surely been written.
  if (is_image_deref_op(intr->intrinsic)) {
    pyr_deref_instr *deref = pyr_src_as_deref(intr->src[0]);
    pyr_def *offset = deref ? build_deref_heap_offset(b, deref, false, s, &non_uniform) : nullptr;
    if (!offset)
      return false;
    pyr_rewrite_image_intrinsic(intr, offset, 3);
    if (non_uniform)
      add_non_uniform_access(intr);
    return true;
  }
  if (is_image_heap_op(intr->intrinsic)) {
    pyr_deref_instr *deref = pyr_src_as_deref(intr->src[0]);
    pyr_def *offset = deref ? build_deref_heap_offset(b, deref, false, s, &non_uniform) : nullptr;
    if (!offset)
      return false;
    pyr_src_rewrite(&intr->src[0], offset);
    if (non_uniform)
      add_non_uniform_access(intr);
    return true;
  }

  switch (intr->intrinsic) {
  case pyr_intrinsic_load_buffer_ptr_deref: {
    // Without a resource type on the instruction, 0 is passed on to the heap descriptor load.
    const uint32_t type = pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_RESOURCE_TYPE)
                              ? uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_RESOURCE_TYPE)) : 0;
    return lower_heap_chain_load(b, intr, type, true);
  }
  case pyr_intrinsic_load_deref:
    // The heap-variable route is tried first. It gives up on chains that end at a cast, and those
    // are what lower_buffer_access looks for, so the two do not compete for the same load.
    if (lower_heap_chain_load(b, intr, by_value, false))
      return true;
    return lower_buffer_access(b, intr, s);
  case pyr_intrinsic_deref_atomic:
  case pyr_intrinsic_deref_atomic_swap:
  case pyr_intrinsic_load_deref_block_intel:
  case pyr_intrinsic_store_deref:
  case pyr_intrinsic_store_deref_block_intel: return lower_buffer_access(b, intr, s);
  case pyr_intrinsic_load_vulkan_descriptor: return lower_descriptor_load(b, intr, s);
  default: return false;
  }
}

} // namespace

bool vk_pyr_lower_descriptor_heaps(pyr_shader *shader, const VkShaderDescriptorSetAndBindingMappingInfoEXT *mapping,
                                   const bool *shader_record_non_uniform, vk_pyr_embedded_samplers *embedded)
{
  // One state serves all functions of the shader, so embedded sampler indices are shared between
  // them.
  state s;
  s.mapping = mapping;
  s.shader_record_non_uniform = shader_record_non_uniform;
  bool progress = false;
  pyr_foreach_function_impl(impl, shader)
  {
    pyr_builder b = pyr_builder_create(impl);
    bool body = false;
    // The safe iterators allow the current instruction to be removed during the walk. Instructions
    // without a matching mapping or heap variable pass through unchanged.
    pyr_foreach_block_safe(block, impl) pyr_foreach_instr_safe(instr, block) body |= lower_heaps_instr(&b, instr, s);
    progress |= pyr_progress(body, impl, kept);
  }

  *embedded = {};
  if (!s.samplers.empty()) {
    // Copied out of the vector, which dies with this call, into memory the caller releases with
    // free. Order is kept, so sampler_index in the shader indexes this array directly.
    auto *out = static_cast<vk_sampler_state *>(malloc(s.samplers.size() * sizeof(vk_sampler_state)));
    if (out) {
      memcpy(out, s.samplers.data(), s.samplers.size() * sizeof(vk_sampler_state));
      embedded->samplers = out;
      embedded->count = uint32_t(s.samplers.size());
    } else {
      // The shader has been rewritten by now and may refer to sampler indices that have no table,
      // so the caller has to treat this as a failure and not use the shader.
      embedded->out_of_memory = true;
    }
  }
  return progress;
}

void vk_hash_descriptor_heap_mappings(const VkShaderDescriptorSetAndBindingMappingInfoEXT *mapping, uint8_t digest[32])
{
  std::vector<uint8_t> bytes;
  auto put = [&](uint32_t v) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&v);
    bytes.insert(bytes.end(), p, p + 4);
  };
  auto put_sampler = [&](const VkSamplerCreateInfo *info) {
    if (!info)
      return;
    // The sampler's state is hashed, not the pointer to its create info, so equal samplers at
    // different addresses give the same digest.
    vk_sampler_state st;
    vk_sampler_state_init(&st, info);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&st);
    bytes.insert(bytes.end(), p, p + sizeof(st));
  };
  // A null mapping or array counts as no entries, and the digest is then that of empty input.
  const uint32_t n = mapping && mapping->pMappings ? mapping->mappingCount : 0;
  for (uint32_t i = 0; i < n; i++) {
    const VkDescriptorSetAndBindingMappingEXT &e = mapping->pMappings[i];
    put(e.descriptorSet);
    put(e.firstBinding);
    put(e.bindingCount);
    put(e.resourceMask);
    put(uint32_t(e.source));
    const VkDescriptorMappingSourceDataEXT &d = e.sourceData;
    put(d.pushDataOffset); // the block's first word, whatever the kind
    // Fields are added one at a time according to the kind. Hashing the union whole would bring in
    // sampler pointers and bytes the kind does not define, and equal mappings could then differ. A
    // field added to a kind must be added here as well, or mappings that differ in it would share
    // a digest.
    switch (e.source) {
    case VK_DESCRIPTOR_MAPPING_SOURCE_HEAP_WITH_CONSTANT_OFFSET_EXT:
      put(d.constantOffset.heapArrayStride);
      put_sampler(d.constantOffset.pEmbeddedSampler);
      put(d.constantOffset.samplerHeapOffset);
      put(d.constantOffset.samplerHeapArrayStride);
      break;
    case VK_DESCRIPTOR_MAPPING_SOURCE_HEAP_WITH_INDIRECT_INDEX_EXT: {
      const auto &p = d.indirectIndex;
      // heapOffset is missing from this list because it is the first word, which was already added
      // above.
      for (uint32_t v : {p.pushOffset, p.addressOffset, p.heapIndexStride, p.heapArrayStride})
        put(v);
      put_sampler(p.pEmbeddedSampler);
      for (uint32_t v : {p.useCombinedImageSamplerIndex, p.samplerHeapOffset, p.samplerPushOffset,
                         p.samplerAddressOffset, p.samplerHeapIndexStride, p.samplerHeapArrayStride})
        put(v);
      break;
    }
    case VK_DESCRIPTOR_MAPPING_SOURCE_RESOURCE_HEAP_DATA_EXT: put(d.heapData.pushOffset); break;
    case VK_DESCRIPTOR_MAPPING_SOURCE_INDIRECT_ADDRESS_EXT: put(d.indirectAddress.addressOffset); break;
    // The first word is all these kinds have.
    case VK_DESCRIPTOR_MAPPING_SOURCE_PUSH_DATA_EXT:
    case VK_DESCRIPTOR_MAPPING_SOURCE_PUSH_ADDRESS_EXT:
    case VK_DESCRIPTOR_MAPPING_SOURCE_SHADER_RECORD_DATA_EXT:
    case VK_DESCRIPTOR_MAPPING_SOURCE_SHADER_RECORD_ADDRESS_EXT: break;
    case VK_DESCRIPTOR_MAPPING_SOURCE_HEAP_WITH_INDIRECT_INDEX_ARRAY_EXT: {
      // This layout has no array strides, so two fewer words are added than for the plain indirect
      // index.
      const auto &p = d.indirectIndexArray;
      for (uint32_t v : {p.pushOffset, p.addressOffset, p.heapIndexStride})
        put(v);
      put_sampler(p.pEmbeddedSampler);
      for (uint32_t v : {p.useCombinedImageSamplerIndex, p.samplerHeapOffset, p.samplerPushOffset,
                         p.samplerAddressOffset, p.samplerHeapIndexStride})
        put(v);
      break;
    }
    default: {
      // Push and shader-record index layouts (and unknown kinds, read in
      // that layout inside the union).
      const auto &p = d.pushIndex;
      for (uint32_t v : {p.pushOffset, p.heapIndexStride, p.heapArrayStride})
        put(v);
      put_sampler(p.pEmbeddedSampler);
      for (uint32_t v : {p.useCombinedImageSamplerIndex, p.samplerHeapOffset, p.samplerPushOffset,
                         p.samplerHeapIndexStride, p.samplerHeapArrayStride})
        put(v);
      break;
    }
    }
  }
  _zuna_blake3_compute(bytes.data(), bytes.size(), digest);
}

VkResult vk_pyr_lower_stage_descriptor_heaps(pyr_shader *shader, const void *stage_chain)
{
  // A null result is fine: the pass still lowers accesses through heap variables, which need no
  // mapping.
  const auto *mapping = vk_find_in<VkShaderDescriptorSetAndBindingMappingInfoEXT>(
      stage_chain, VK_STRUCTURE_TYPE_SHADER_DESCRIPTOR_SET_AND_BINDING_MAPPING_INFO_EXT);
  vk_pyr_embedded_samplers embedded;
  if (vk_pyr_lower_descriptor_heaps(shader, mapping, nullptr, &embedded)) {
    // Mapped variables lose their uses once their derefs are rewritten, so they are dropped here
    // together with the leftover instructions. An unchanged shader skips both passes.
    pyr_remove_dead_variables(shader, pyr_var_uniform | pyr_var_image, nullptr);
    pyr_opt_dce(shader);
  }
  // This wrapper does not hand the sampler table to its caller, so it is released here. The
  // pointer is null when nothing was embedded, which free accepts.
  free(embedded.samplers);
  return embedded.out_of_memory ? VK_ERROR_OUT_OF_HOST_MEMORY : VK_SUCCESS;
}
