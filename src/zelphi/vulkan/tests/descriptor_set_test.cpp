// Descriptor-set layouts, pipeline layouts, pools and descriptor words on a
// device over the KGSL stand-in.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "ko_descriptor_fixture.h"

namespace descriptor_set_test {

namespace {

// An empty subclass: it puts the tests below in a suite of their own while they use the shared
// fixture unchanged.
class KoSets : public KoDescriptors {};

// Creates three layouts in turn and checks how bindings are packed: sparse and unordered numbers,
// inline and dynamic bindings, and immutable samplers that change the element size.
TEST_F(KoSets, LayoutOffsetsAndSizes) {
  open_gpu("740");
  // Taken after the GPU is opened, so allocations made while opening it belong to the baseline and
  // only what the test itself leaves behind can change the count.
  const int baseline = host.live;
  ko_descriptor_set_layout *l = set_layout({binding(5, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE), binding(0, VK_DESCRIPTOR_TYPE_SAMPLER)});
  // The count is the highest binding number plus one, not the number of bindings passed in: 5 and
  // 0 give 6. Numbers 1 to 4 exist as entries of size 0 and take no room, so binding 5 follows the
  // sampler directly at 64.
  EXPECT_EQ(l->binding_count, 6u);
  for (uint32_t b = 1; b < 5; b++) EXPECT_EQ(l->binding[b].size, 0u) << b;
  EXPECT_EQ(l->binding[5].offset, 64u);
  EXPECT_EQ(l->size, 128u);
  destroy(l);

  l = set_layout({binding(0, VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK, 20), binding(1, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE),
                  binding(2, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 3), binding(3, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER)});
  EXPECT_TRUE(l->has_inline_uniforms);
  // For an inline block the descriptor count is a length in bytes, so 20 becomes one element of 20
  // bytes, not 20 elements. The next binding still starts at a multiple of 64, hence offset 64 for
  // binding 1.
  EXPECT_EQ(l->binding[0].array_size, 1u);
  EXPECT_EQ(l->binding[0].size, 20u);
  EXPECT_EQ(l->binding[1].offset, 64u);
  EXPECT_EQ(l->binding[2].offset, 128u); // the set size so far
  // Dynamic buffers are accounted for apart from the set: three at 64 bytes give 192 here and add
  // nothing to the set size. That is why binding 3 gets offset 128, the same value binding 2
  // recorded.
  EXPECT_EQ(l->dynamic_offset_size, 192u);
  EXPECT_EQ(l->binding[3].offset, 128u);
  EXPECT_EQ(l->binding[3].size, pdev->vk.properties.storageBufferDescriptorSize);
  EXPECT_EQ(l->size, 128u + pdev->vk.properties.storageBufferDescriptorSize);
  destroy(l);

  // A subsampled immutable sampler makes every element 192 bytes.
  ko_sampler *plain = sampler(sampler_info());
  VkSamplerCreateInfo si = sampler_info();
  si.flags = VK_SAMPLER_CREATE_SUBSAMPLED_BIT_EXT;
  ko_sampler *sub = sampler(si);
  const VkSampler pair[2] = {ko_sampler_to_handle(plain), ko_sampler_to_handle(sub)};
  l = set_layout({binding(0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2, pair)});
  // One subsampled sampler is enough to widen the whole array, since elements share a single
  // stride: 2 * 192 = 384 for the set, although the first sampler is a plain one.
  EXPECT_EQ(l->binding[0].size, 192u);
  EXPECT_EQ(l->size, 384u);
  const ko_sampler *copies = ko_immutable_samplers(l, &l->binding[0]);
  ASSERT_NE(copies, nullptr);
  EXPECT_EQ(memcmp(copies[1].descriptor, sub->descriptor, 16), 0);
  EXPECT_EQ(ko_ycbcr_samplers(l, &l->binding[0]), nullptr);
  // Layouts keep their own copies.
  destroy(plain);
  destroy(sub);
  // Read only after both samplers are destroyed, so the flag has to come from the layout's own
  // storage. The pointer is valid until the layout is destroyed below.
  EXPECT_TRUE(ko_sampler_is_subsampled(&copies[1]));

  VkDeviceSize q = 0;
  ko_GetDescriptorSetLayoutSizeEXT(device(), ko_descriptor_set_layout_to_handle(l), &q);
  EXPECT_EQ(q, 384u);
  destroy(l);
  EXPECT_EQ(host.live, baseline);
}

// Runs one buffer write per feature combination. An element holds one 64-byte texel-buffer view
// for each access width that needs its own, so the feature flags decide both its size and which
// format sits in which slot.
TEST_F(KoSets, StorageBufferElementPerStorageFeature) {
  struct {
    bool s16, isam, s8;
    // Expected element size in bytes. Divided by 64 it also gives the number of entries of views
    // that are used, in slot order: 192 means three views, with 16-bit first, then 32-bit, then
    // 8-bit.
    uint32_t size;
    VkFormat views[3];
  } cases[] = {
      {false, false, false, 64, {VK_FORMAT_R32_UINT}},
      {true, true, false, 64, {VK_FORMAT_R16_UINT}},
      {true, false, false, 128, {VK_FORMAT_R16_UINT, VK_FORMAT_R32_UINT}},
      {true, false, true, 192, {VK_FORMAT_R16_UINT, VK_FORMAT_R32_UINT, VK_FORMAT_R8_UINT}},
      {false, false, true, 128, {VK_FORMAT_R32_UINT, VK_FORMAT_R8_UINT}},
  };
  open_gpu("740");
  EXPECT_EQ(ko_storage_buffer_descriptor_size(pdev->info), pdev->vk.properties.storageBufferDescriptorSize);
  ko_buffer *b = buffer(4096);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.size);
    // Overridden before the layout, pool and set of this case are created, because the element
    // size follows from these flags and all three have to agree on it.
    pdev->dev_info.storage_16bit = c.s16;
    pdev->dev_info.has_isam_v = c.isam;
    pdev->dev_info.storage_8bit = c.s8;
    ko_descriptor_set_layout *l = set_layout({binding(0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2)});
    EXPECT_EQ(l->binding[0].size, c.size);
    VkDescriptorPool p = pool({{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2}}, 1);
    ko_descriptor_set *set = allocate(p, l);
    // Fills the set with a nonzero pattern, so the zeros expected for the null buffer below must
    // have been written by the update and cannot be left over from fresh memory.
    memset(set->mapped_ptr, 0xab, set->size);
    // Element 0 covers 1000 bytes from offset 256; element 1 is a null descriptor, which Vulkan
    // requires to have offset 0 and VK_WHOLE_SIZE.
    const VkDescriptorBufferInfo bi[2] = {{ko_buffer_to_handle(b), 256, 1000}, {VK_NULL_HANDLE, 0, VK_WHOLE_SIZE}};
    VkWriteDescriptorSet w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, ko_descriptor_set_to_handle(set), 0, 0, 2,
                              VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, nullptr, bi, nullptr};
    ko_UpdateDescriptorSets(device(), 1, &w, 0, nullptr);
    // Each view equals a texel-buffer view of that format over the range.
    for (uint32_t v = 0; v < c.size / 64; v++) {
      // The mapping is addressed in 32-bit words, so a 64-byte view is 16 words and view v starts
      // at word 16 * v. In the same way element 1 starts at word size / 4, which is 48 for a
      // 192-byte element.
      VkBufferView view = buffer_view(b, c.views[v], 256, 1000);
      EXPECT_EQ(memcmp(set->mapped_ptr + 16 * v, ko_buffer_view_from_handle(view)->descriptor, 64), 0) << v;
    }
    // A null buffer leaves the whole element zero.
    for (uint32_t i = 0; i < c.size / 4; i++) EXPECT_EQ(set->mapped_ptr[c.size / 4 + i], 0u) << i;
    ko_DestroyDescriptorPool(device(), p, nullptr);
    destroy(l);
  }
}

// Asks whether layouts would be supported without creating them, with cases on both sides of the
// limits for inline blocks and for the total set size.
TEST_F(KoSets, SupportQuery) {
  open_gpu("740");
  const VkDescriptorType with_combined[] = {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER};
  const VkMutableDescriptorTypeListEXT list = {2, with_combined};
  const VkMutableDescriptorTypeCreateInfoEXT mutable_info = {VK_STRUCTURE_TYPE_MUTABLE_DESCRIPTOR_TYPE_CREATE_INFO_EXT,
                                                             nullptr, 1, &list};
  // Only binding 1 has a variable count; Vulkan allows that just for the highest binding number of
  // a layout.
  const VkDescriptorBindingFlags flags[2] = {0, VK_DESCRIPTOR_BINDING_VARIABLE_DESCRIPTOR_COUNT_BIT};
  const VkDescriptorSetLayoutBindingFlagsCreateInfo flags_info = {
      VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO, nullptr, 2, flags};
  // The limits behind the expected values are 1 << 30 bytes for a set and byte 256 as the end of
  // an inline block. Five images take 320 bytes, so a 16-byte block after them starts too late.
  // After one image, a variable block may grow to 256 - 64 = 192 bytes and a variable image array
  // to ((1 << 30) - 64) / 64 elements. (1 << 24) + 1 images need 64 bytes more than a set may
  // have.
  struct {
    const char *name;
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    const void *chain;
    bool supported;
    // Counts elements for an image array but bytes for an inline block. It is 0 when the layout is
    // unsupported or has no variable binding.
    uint32_t max_variable;
  } cases[] = {
      {"combined in a mutable list", {binding(0, VK_DESCRIPTOR_TYPE_MUTABLE_EXT)}, &mutable_info, false, 0},
      {"inline block of 256", {binding(0, VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK, 256)}, nullptr, true, 0},
      {"inline block of 257", {binding(0, VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK, 257)}, nullptr, false, 0},
      {"inline block past byte 256",
       {binding(0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 5), binding(1, VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK, 16)},
       nullptr, false, 0},
      {"variable image array",
       {binding(0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE), binding(1, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 100)}, &flags_info,
       true, ((1u << 30) - 64) / 64},
      {"variable inline block",
       {binding(0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE), binding(1, VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK, 100)},
       &flags_info, true, 192},
      {"too many images", {binding(0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, (1u << 24) + 1)}, nullptr, false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    VkDescriptorSetLayoutCreateInfo li = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, c.chain, 0,
                                          uint32_t(c.bindings.size()), c.bindings.data()};
    // Starts at a value no case expects, so the query has to store a result every time, including
    // the 0 for unsupported layouts.
    VkDescriptorSetVariableDescriptorCountLayoutSupport var = {
        VK_STRUCTURE_TYPE_DESCRIPTOR_SET_VARIABLE_DESCRIPTOR_COUNT_LAYOUT_SUPPORT, nullptr, 12345};
    VkDescriptorSetLayoutSupport support = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_SUPPORT, &var};
    ko_GetDescriptorSetLayoutSupport(device(), &li, &support);
    EXPECT_EQ(bool(support.supported), c.supported);
    EXPECT_EQ(var.maxVariableDescriptorCount, c.max_variable);
  }
}

// Formats bytes as lowercase hex, two digits each, to match the text b3sum prints. The comma makes
// the append part of the loop body.
std::string hex(const uint8_t *d, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; i++) snprintf(b, sizeof(b), "%02x", d[i]), s += b;
  return s;
}

// Returns the BLAKE3 digest of the bytes as 64 hex digits, computed by the external b3sum tool so
// that the expected value does not depend on the driver's own hashing. The tool must be on the
// PATH. The bytes go through a temporary file, which is removed before returning.
std::string b3sum(const std::vector<uint8_t> &bytes) {
  char path[] = "/tmp/ko_digest_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  close(fd);
  FILE *p = popen((std::string("b3sum --no-names ") + path).c_str(), "r");
  // One byte more than is read and zeroed, so the text stays terminated; the newline after the
  // digest is left unread.
  char out[65] = {};
  EXPECT_EQ(fread(out, 1, 64, p), 64u);
  pclose(p);
  unlink(path);
  return out;
}

// Rebuilds by hand the byte stream that a pipeline layout hashes and compares digests, then checks
// that the pipeline layout holds references to its set layouts. A change to the order or width of
// any hashed field has to be made in both places.
TEST_F(KoSets, PipelineLayoutDigestAndReferences) {
  open_gpu("740");
  const int baseline = host.live;
  VkSamplerCreateInfo si = sampler_info();
  si.flags = VK_SAMPLER_CREATE_SUBSAMPLED_BIT_EXT;
  // U and V get different modes, so hashing them in the wrong order would change the digest.
  si.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  si.addressModeV = VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
  ko_sampler *sub = sampler(si);
  ko_sampler *ycbcr = ycbcr_sampler(sampler_info(), VK_SAMPLER_YCBCR_MODEL_CONVERSION_YCBCR_601,
                                    VK_SAMPLER_YCBCR_RANGE_ITU_NARROW, VK_FILTER_NEAREST);
  // The YCbCr sampler comes first, so the subsampled one has index 1 and its record below must
  // carry a nonzero index.
  const VkSampler pair[2] = {ko_sampler_to_handle(ycbcr), ko_sampler_to_handle(sub)};

  ko_descriptor_set_layout *a = set_layout({binding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER),
                                            binding(1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2, pair)});
  const VkDescriptorBindingFlags flags[1] = {VK_DESCRIPTOR_BINDING_VARIABLE_DESCRIPTOR_COUNT_BIT |
                                             VK_DESCRIPTOR_BINDING_PARTIALLY_BOUND_BIT};
  const VkDescriptorSetLayoutBindingFlagsCreateInfo fi = {
      VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO, nullptr, 1, flags};
  ko_descriptor_set_layout *b = set_layout({binding(0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, 2)}, &fi);
  // Offset 0 means that a binding has no such samplers, as the records with a trailing 0 below
  // rely on. Both arrays must therefore exist here, or the stream would lack the sampler records.
  ASSERT_NE(a->binding[1].immutable_samplers_offset, 0u);
  ASSERT_NE(a->binding[1].ycbcr_samplers_offset, 0u);
  const uint32_t sbo = pdev->vk.properties.storageBufferDescriptorSize;

  // The null entry in the middle adds no bytes of its own to the stream, yet it counts in the set
  // total of 3 written at the end.
  const VkDescriptorSetLayout sets[3] = {ko_descriptor_set_layout_to_handle(a), VK_NULL_HANDLE,
                                         ko_descriptor_set_layout_to_handle(b)};
  const VkPushConstantRange ranges[2] = {{VK_SHADER_STAGE_ALL, 0, 20}, {VK_SHADER_STAGE_ALL, 16, 8}};
  VkPipelineLayoutCreateInfo pi = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr,
                                   VK_PIPELINE_LAYOUT_CREATE_INDEPENDENT_SETS_BIT_EXT, 3, sets, 2, ranges};
  VkPipelineLayout handle;
  ASSERT_EQ(ko_CreatePipelineLayout(device(), &pi, nullptr, &handle), VK_SUCCESS);
  auto *pl = ko_pipeline_layout_from_handle(handle);
  // The ranges overlap and the furthest one ends at 16 + 8 = 24; the size kept is rounded up to
  // 32, and that rounded value is also what gets hashed.
  EXPECT_EQ(pl->push_constant_size, 32u);

  // The stream in its documented order, written from the expected values.
  std::vector<uint8_t> s;
  // Appends the value as four bytes in host byte order, so the stream has no padding between
  // single bytes and words.
  auto u32 = [&](uint32_t v) { s.insert(s.end(), reinterpret_cast<uint8_t *>(&v), reinterpret_cast<uint8_t *>(&v) + 4); };
  s.push_back(0); // set 0: no variable descriptors
  for (uint32_t v : {uint32_t(VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER), 0u, 64u, 1u, 0u, 0u}) u32(v);
  s.push_back(0);
  // Offset 64 follows the uniform buffer, and 192 is the element size forced by the subsampled
  // sampler, for an array of 2.
  for (uint32_t v : {uint32_t(VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER), 64u, 192u, 2u, 0u,
                     a->binding[1].immutable_samplers_offset})
    u32(v);
  s.push_back(0);
  // YCbCr records: model, range, format per element (none for the second).
  for (uint32_t v : {uint32_t(VK_SAMPLER_YCBCR_MODEL_CONVERSION_YCBCR_601), uint32_t(VK_SAMPLER_YCBCR_RANGE_ITU_NARROW),
                     uint32_t(VK_FORMAT_G8_B8R8_2PLANE_420_UNORM), 0u, 0u, 0u})
    u32(v);
  // The subsampled element: its index and address modes U, V.
  for (uint32_t v : {1u, uint32_t(VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE), uint32_t(VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT)})
    u32(v);
  s.push_back(1); // set 2 has a variable-count binding
  for (uint32_t v : {uint32_t(VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC), 0u, sbo, 2u, 0u, 0u}) u32(v);
  s.push_back(1); // partially bound
  u32(3);
  u32(32);
  EXPECT_EQ(hex(pl->digest, 32), b3sum(s));

  // The pipeline layout keeps its set layouts after their handles go.
  destroy(a);
  destroy(b);
  destroy(sub);
  destroy(ycbcr);
  // The handles are gone by now, so this read works only through the reference the pipeline layout
  // holds. Destroying it next drops the last one, which the final count confirms.
  EXPECT_EQ(ko_pipeline_layout_set(pl, 0)->binding[1].size, 192u);
  ko_DestroyPipelineLayout(device(), handle, nullptr);
  EXPECT_EQ(host.live, baseline);
}

// With embedded immutable samplers the layout owns a GPU buffer holding the sampler descriptors,
// filled when the layout is created and released along with it.
TEST_F(KoSets, EmbeddedSamplers) {
  open_gpu("740");
  ko_sampler *s = sampler(sampler_info());
  const VkSampler h = ko_sampler_to_handle(s);
  ko_descriptor_set_layout *l =
      set_layout({binding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER), binding(1, VK_DESCRIPTOR_TYPE_SAMPLER, 1, &h)}, nullptr,
                 VK_DESCRIPTOR_SET_LAYOUT_CREATE_EMBEDDED_IMMUTABLE_SAMPLERS_BIT_EXT |
                     VK_DESCRIPTOR_SET_LAYOUT_CREATE_DESCRIPTOR_BUFFER_BIT_EXT);
  ASSERT_NE(l->embedded_samplers, nullptr);
  // No binding flags were passed, so this mark comes from the layout's create flags.
  EXPECT_TRUE(l->binding[0].may_be_unwritten);
  VkDeviceSize offset = 0;
  ko_GetDescriptorSetLayoutBindingOffsetEXT(device(), ko_descriptor_set_layout_to_handle(l), 1, &offset);
  EXPECT_EQ(offset, 64u);
  EXPECT_EQ(memcmp(static_cast<char *>(l->embedded_samplers->map) + 64, s->descriptor, 16), 0);
  const uint32_t id = l->embedded_samplers->gem_handle;
  destroy(l);
  EXPECT_FALSE(kernel_info(id));
  destroy(s);
}

// Covers both kinds of pool: linear ones, which only give memory back on reset, and freeable ones,
// which take back single sets. The same three layouts are used throughout, so their reference
// counts and the final allocation count also check every release on the way.
TEST_F(KoSets, PoolsAllocateFreeAndReset) {
  open_gpu("740");
  const int baseline = host.live;
  ko_descriptor_set_layout *empty = set_layout({});
  ko_descriptor_set_layout *one = set_layout({binding(0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE)});
  ko_descriptor_set_layout *two = set_layout({binding(0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 2)});
  std::vector<VkDescriptorSet> sets;

  // Size-0 sets need no set memory and ignore the max-sets count of a
  // freeable pool; a linear pool still needs room for the objects.
  VkDescriptorPool freeable = pool({}, 1, VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT);
  ASSERT_EQ(allocate(freeable, {empty, empty, empty}, &sets), VK_SUCCESS);
  EXPECT_EQ(ko_descriptor_set_from_handle(sets[2])->va, 0u);
  EXPECT_EQ(ko_FreeDescriptorSets(device(), freeable, 3, sets.data()), VK_SUCCESS);
  ko_DestroyDescriptorPool(device(), freeable, nullptr);
  VkDescriptorPool linear = pool({}, 2);
  EXPECT_EQ(allocate(linear, {empty, empty, empty}, &sets), VK_ERROR_OUT_OF_POOL_MEMORY);
  for (VkDescriptorSet s : sets) EXPECT_EQ(s, VK_NULL_HANDLE);
  ko_DestroyDescriptorPool(device(), linear, nullptr);

  // Linear pools run out and start over on reset.
  linear = pool({{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 2}}, 4);
  // The pool holds two images, 128 bytes, and up to four sets, so the third allocation below fails
  // for lack of memory and not because of the set count.
  ASSERT_EQ(allocate(linear, {one, one}, &sets), VK_SUCCESS);
  const uint64_t first = ko_descriptor_set_from_handle(sets[0])->va;
  EXPECT_NE(first, 0u);
  EXPECT_EQ(ko_descriptor_set_from_handle(sets[1])->va, first + 64);
  EXPECT_EQ(allocate(linear, {one}, &sets), VK_ERROR_OUT_OF_POOL_MEMORY);
  EXPECT_EQ(ko_ResetDescriptorPool(device(), linear, 0), VK_SUCCESS);
  // This set needs all 128 bytes, so it fits only if the reset dropped both earlier sets; it
  // starts at the same address as the first one did.
  ASSERT_EQ(allocate(linear, {two}, &sets), VK_SUCCESS);
  EXPECT_EQ(ko_descriptor_set_from_handle(sets[0])->va, first);
  ko_DestroyDescriptorPool(device(), linear, nullptr);

  // Freeable pools reuse freed ranges and tell fragmentation from
  // exhaustion; a failed batch leaves nothing behind.
  freeable = pool({{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 4}}, 8, VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT);
  ASSERT_EQ(allocate(freeable, {one, one, one, one}, &sets), VK_SUCCESS);
  // Copied because later calls to allocate overwrite sets, while the original handles are still
  // needed for freeing.
  const std::vector<VkDescriptorSet> four = sets;
  const uint64_t freed = ko_descriptor_set_from_handle(four[2])->va;
  const VkDescriptorSet gaps[2] = {four[0], four[2]};
  ko_FreeDescriptorSets(device(), freeable, 2, gaps);
  // Freeing sets 0 and 2 leaves 128 bytes in two separate holes of 64. The total would be enough
  // for this set but no single hole is, hence fragmentation. The next request needs 192 bytes,
  // more than is free at all, hence exhaustion.
  EXPECT_EQ(allocate(freeable, {two}, &sets), VK_ERROR_FRAGMENTED_POOL);
  EXPECT_EQ(allocate(freeable, {one, one, one}, &sets), VK_ERROR_OUT_OF_POOL_MEMORY);
  for (VkDescriptorSet s : sets) EXPECT_EQ(s, VK_NULL_HANDLE);
  // Succeeds only if the failed batch gave back the holes it had already filled. Both are taken
  // now, so one of the new sets must have the freed address.
  ASSERT_EQ(allocate(freeable, {one, one}, &sets), VK_SUCCESS);
  const uint64_t a = ko_descriptor_set_from_handle(sets[0])->va, b = ko_descriptor_set_from_handle(sets[1])->va;
  EXPECT_TRUE(a == freed || b == freed);

  // Sets keep their layouts alive.
  const uint32_t refs = one->vk.ref_count;
  // One reference for the handle and four for the live sets: two of the first batch and the two
  // just allocated. Freed, reset and failed sets must have returned theirs.
  EXPECT_EQ(refs, 5u);
  destroy(one);
  EXPECT_EQ(ko_descriptor_set_from_handle(sets[0])->layout, one);
  ko_DestroyDescriptorPool(device(), freeable, nullptr);
  destroy(two);
  destroy(empty);
  EXPECT_EQ(host.live, baseline);
}

// Checks how pool memory is computed from the pool sizes, that allocation itself writes immutable
// samplers, and that a variable count shrinks the set.
TEST_F(KoSets, PoolSizingImmutableSamplersAndVariableCounts) {
  open_gpu("740", true, true);
  ko_sampler *s = sampler(sampler_info());
  const VkSampler h[2] = {ko_sampler_to_handle(s), ko_sampler_to_handle(s)};
  const VkDescriptorBindingFlags flags[2] = {0, VK_DESCRIPTOR_BINDING_VARIABLE_DESCRIPTOR_COUNT_BIT};
  const VkDescriptorSetLayoutBindingFlagsCreateInfo fi = {
      VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO, nullptr, 2, flags};
  ko_descriptor_set_layout *l = set_layout(
      {binding(0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2, h), binding(1, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 64)}, &fi);
  EXPECT_TRUE(l->has_variable_descriptors);
  // With the density-map feature a combined image sampler takes 192 bytes
  // of pool memory; inline blocks add their worst-case rounding.
  const VkDescriptorPoolInlineUniformBlockCreateInfo ii = {
      VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_INLINE_UNIFORM_BLOCK_CREATE_INFO, nullptr, 2};
  VkDescriptorPool p = pool({{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2}, {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 3},
                             {VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK, 40}},
                            1, 0, &ii);
  // The last term is 60 bytes of possible rounding for each of the two inline blocks, which makes
  // 736 in total.
  EXPECT_EQ(ko_descriptor_pool_from_handle(p)->size, 2u * 192 + 3 * 64 + 40 + 120);
  const uint32_t count = 3;
  const VkDescriptorSetVariableDescriptorCountAllocateInfo vi = {
      VK_STRUCTURE_TYPE_DESCRIPTOR_SET_VARIABLE_DESCRIPTOR_COUNT_ALLOCATE_INFO, nullptr, 1, &count};
  std::vector<VkDescriptorSet> sets;
  ASSERT_EQ(allocate(p, {l}, &sets, &vi), VK_SUCCESS);
  auto *set = ko_descriptor_set_from_handle(sets[0]);
  // Two combined elements of 128 bytes plus the 3 images asked for, 448 bytes. With all 64
  // declared images the set would need 4352 and not fit the pool.
  EXPECT_EQ(set->size, 256u + 3 * 64);
  // No update has been issued, so these words were written at allocation. An element is 32 words,
  // the image in the first 16 and the sampler after it.
  for (uint32_t e = 0; e < 2; e++) EXPECT_EQ(memcmp(set->mapped_ptr + 32 * e + 16, s->descriptor, 16), 0) << e;
  ko_DestroyDescriptorPool(device(), p, nullptr);

  // Host-only pools have memory but no GPU address.
  p = pool({{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2}, {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 3}}, 1,
           VK_DESCRIPTOR_POOL_CREATE_HOST_ONLY_BIT_EXT);
  set = allocate(p, l);
  EXPECT_EQ(set->va, 0u);
  ASSERT_NE(set->mapped_ptr, nullptr);
  EXPECT_EQ(memcmp(set->mapped_ptr + 16, s->descriptor, 16), 0);
  ko_DestroyDescriptorPool(device(), p, nullptr);
  destroy(l);
  destroy(s);
}

} // namespace

} // namespace descriptor_set_test
