// Descriptor words written into set memory by writes, copies and update
// templates, and into descriptor buffers by vkGetDescriptorEXT.
#include <cstring>

#include "ko_descriptor_fixture.h"

namespace descriptor_words_test {

namespace {

class KoDescriptorWords : public KoDescriptors {};

// The count parameter comes before element here, but the struct takes them the other way round,
// element first. The three payload pointers and pNext stay null, so a caller must set the one its
// type reads before passing the write on. For an inline uniform block, count and element are
// bytes, not descriptors.
VkWriteDescriptorSet write(ko_descriptor_set *set, uint32_t binding, VkDescriptorType type, uint32_t count = 1,
                           uint32_t element = 0) {
  return {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, ko_descriptor_set_to_handle(set), binding, element, count,
          type, nullptr, nullptr, nullptr};
}

TEST_F(KoDescriptorWords, InlineBlocksBuffersAndNullViews) {
  open_gpu("740");
  ko_sampler *s = sampler(sampler_info());
  ko_descriptor_set_layout *l = set_layout({binding(0, VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK, 64),
                                            binding(1, VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK, 128),
                                            binding(2, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2),
                                            binding(3, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER)});
  // The pool counts inline blocks in bytes, so the 192 is the 64 of binding 0 plus the 128 of
  // binding 1.
  VkDescriptorPool p = pool({{VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK, 192}, {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2},
                             {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1}},
                            1);
  ko_descriptor_set *set = allocate(p, l);
  // The nonzero fill tells bytes that were never written from bytes written as zero. The checks
  // below rely on both.
  memset(set->mapped_ptr, 0xee, set->size);
  auto *bytes = reinterpret_cast<uint8_t *>(set->mapped_ptr);

  // 100 bytes at byte 40 of the 64-byte block: 24 there, 76 in the next.
  uint8_t data[100];
  for (uint32_t i = 0; i < 100; i++) data[i] = uint8_t(i + 1);
  VkWriteDescriptorSetInlineUniformBlock iub = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_INLINE_UNIFORM_BLOCK, nullptr,
                                                100, data};
  // Element 40 is the starting byte and 100 the byte count. Binding 0 has 64 - 40 = 24 bytes left,
  // so the write has to run on into binding 1, which the checks expect to begin at byte 64.
  VkWriteDescriptorSet w = write(set, 0, VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK, 100, 40);
  // Inline data travels on the pNext chain, and none of the three payload pointers is used.
  w.pNext = &iub;
  ko_UpdateDescriptorSets(device(), 1, &w, 0, nullptr);
  // Bytes 39 and 140 are the neighbours just outside the written range, so the fill must survive
  // in both.
  EXPECT_EQ(bytes[39], 0xee);
  EXPECT_EQ(memcmp(bytes + 40, data, 24), 0);
  EXPECT_EQ(memcmp(bytes + 64, data + 24, 76), 0);
  EXPECT_EQ(bytes[64 + 76], 0xee);

  // A 100-byte buffer with VK_WHOLE_SIZE spans 7 units of 16 bytes; a null
  // buffer writes zeros.
  ko_buffer *b = buffer(100);
  const VkDescriptorBufferInfo bi[2] = {{ko_buffer_to_handle(b), 0, VK_WHOLE_SIZE}, {VK_NULL_HANDLE, 0, VK_WHOLE_SIZE}};
  w = write(set, 2, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2);
  w.pBufferInfo = bi;
  ko_UpdateDescriptorSets(device(), 1, &w, 0, nullptr);
  // Binding offsets are in bytes while mapped_ptr counts 32-bit words, hence the division by 4.
  const uint32_t *ubo = set->mapped_ptr + l->binding[2].offset / 4;
  EXPECT_EQ(ubo[0], uint32_t(b->iova));
  EXPECT_EQ(ubo[1] & 0x1ffff, uint32_t(b->iova >> 32));
  // The size sits above the 17 high address bits of word 1. 100 / 16 = 6.25 rounds up to 7.
  EXPECT_EQ(ubo[1] >> 17, 7u);
  // Words 2 to 15 are the rest of the first 64-byte descriptor, and words 16 to 31 are the whole
  // second one, from the null buffer. They must be written as zeros, since memory still held 0xee
  // before.
  for (uint32_t i = 2; i < 32; i++) EXPECT_EQ(ubo[i], 0u) << i;

  // A combined image sampler with a null view keeps the sampler words.
  const VkDescriptorImageInfo ii = {ko_sampler_to_handle(s), VK_NULL_HANDLE, VK_IMAGE_LAYOUT_GENERAL};
  w = write(set, 3, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER);
  w.pImageInfo = &ii;
  ko_UpdateDescriptorSets(device(), 1, &w, 0, nullptr);
  const uint32_t *cis = set->mapped_ptr + l->binding[3].offset / 4;
  // The combined descriptor is 32 words: the image in words 0 to 15, the sampler in 16 to 19 and
  // zeros in 20 to 31. The null view clears only the image part, and the padding has to be cleared
  // too because of the 0xee fill.
  for (uint32_t i = 0; i < 16; i++) EXPECT_EQ(cis[i], 0u) << i;
  EXPECT_EQ(memcmp(cis + 16, s->descriptor, 16), 0);
  for (uint32_t i = 20; i < 32; i++) EXPECT_EQ(cis[i], 0u) << i;
  ko_DestroyDescriptorPool(device(), p, nullptr);
  destroy(l);
  destroy(s);
}

TEST_F(KoDescriptorWords, EmulatedTexelBuffers) {
  uint32_t w[16];
  // This comes to 0x3000000d4. The high word is 3, so the check of the upper address bits cannot
  // pass on a dropped half.
  const uint64_t a = 0x1'0000'0040ull * 3 + 20; // 20 bytes past a 64-byte boundary
  ASSERT_EQ(a % 64, 20u);
  // The base address is rounded down to 64 bytes, and the 20 bytes cut off return as a texel
  // offset of 20 / 4 = 5. The width must cover that offset as well as the 10 elements, which gives
  // 15 in one row and one slice.
  write_emulated_texel_buffer_descriptor_common<A7XX>(w, PIPE_FORMAT_R32_UINT, a, 10);
  EXPECT_EQ(w[8] >> 10, 5u);          // O
  EXPECT_EQ(w[1] & 0x7fff, 15u);      // W
  EXPECT_EQ(w[1] >> 15, 1u);          // H
  EXPECT_EQ(w[5] >> 17, 1u);          // D
  EXPECT_EQ(w[5] & 0x1ffff, uint32_t(a >> 32));
  EXPECT_EQ(w[4], uint32_t(a) & ~63u);
  EXPECT_EQ(w[0] & 0x7ff0, 0x6880u);  // identity swizzle
  // The pitch follows the widened row: 15 texels of 4 bytes are 60 bytes.
  EXPECT_EQ(w[2], (4u * 15) << 7 | 0x60000000u);
  EXPECT_EQ(w[3], 0u);
  // Word 7 keeps the 10 elements asked for, not the padded width of 15.
  EXPECT_EQ(w[7], 10u << 6);
  // The same view in the A8XX form differs in word 3, and the bits that hold the identity swizzle
  // on A7XX are zero.
  write_emulated_texel_buffer_descriptor_common<A8XX>(w, PIPE_FORMAT_R32_UINT, a, 10);
  EXPECT_EQ(w[3], 0x358c00u);
  EXPECT_EQ(w[0] & 0x7ff0, 0u);
  // Past 16384 elements the texture grows rows, then slices.
  write_emulated_texel_buffer_descriptor_common<A7XX>(w, PIPE_FORMAT_R8_UINT, 0x1000, 16384ull * 16384 + 1);
  // 0x1000 is 64-byte aligned, so no offset widens the row. 16384 rows of 16384 fill one slice
  // exactly, and the one extra element forces a second, so the depth is 2.
  EXPECT_EQ(w[1], 16384u | 16384u << 15);
  EXPECT_EQ(w[5] >> 17, 2u);
  // One slice of one-byte texels is 2^28 bytes, stored in units of 4096 as 65536.
  EXPECT_EQ(w[3], (16384u * 16384) >> 12);

  // A texel-buffer write takes the emulated form when the device emulates.
  open_gpu("740");
  // The option is set before the view, the layout and the write, so that whichever of them reads
  // it finds it on.
  pdev->compile_options |= KO_COMPILE_TEXEL_BUFFER_EMULATION;
  ko_buffer *b = buffer(4096);
  // The range of 40 bytes is 10 elements of 4 bytes, matching the count given to the direct call
  // below.
  VkBufferView view = buffer_view(b, VK_FORMAT_R32_UINT, 20, 40);
  ko_descriptor_set_layout *l = set_layout({binding(0, VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER)});
  VkDescriptorPool p = pool({{VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 1}}, 1);
  ko_descriptor_set *set = allocate(p, l);
  VkWriteDescriptorSet wr = write(set, 0, VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER);
  wr.pTexelBufferView = &view;
  ko_UpdateDescriptorSets(device(), 1, &wr, 0, nullptr);
  write_emulated_texel_buffer_descriptor_common<A7XX>(w, PIPE_FORMAT_R32_UINT, b->iova + 20, 10);
  EXPECT_EQ(memcmp(set->mapped_ptr, w, 64), 0);
  EXPECT_EQ(set->mapped_ptr[8] >> 10, uint32_t((b->iova + 20) % 64) / 4);
  ko_DestroyDescriptorPool(device(), p, nullptr);
  destroy(l);
}

// Writes, a template, a copy and vkGetDescriptorEXT give the same bytes.
TEST_F(KoDescriptorWords, WritesTemplatesCopiesAndDescriptorBuffersAgree) {
  for (const char *gpu : {"740", "830"}) {
    SCOPED_TRACE(gpu);
    open_gpu(gpu);
    ko_image_view *iv = image_view();
    ko_buffer *b = buffer(8192);
    VkBufferView tv = buffer_view(b, VK_FORMAT_R8G8B8A8_UNORM, 256, 1024);
    // Taken after the image view, buffer and buffer view exist, since these outlive the check at
    // the end of the pass. What is created from here on must be gone by then.
    const int baseline = host.live;
    ko_sampler *s = sampler(sampler_info());
    const std::vector<VkDescriptorSetLayoutBinding> bindings = {
        binding(0, VK_DESCRIPTOR_TYPE_SAMPLER),
        binding(1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER),
        binding(2, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE),
        binding(3, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE),
        binding(4, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER),
        binding(5, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER),
        binding(6, VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER),
        binding(7, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC),
        binding(8, VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK, 32),
    };
    ko_descriptor_set_layout *l = set_layout(bindings);
    // Three inline block bindings, one for each of the three sets; the 96 bytes in the pool are
    // likewise 3 * 32.
    const VkDescriptorPoolInlineUniformBlockCreateInfo inline_info = {
        VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_INLINE_UNIFORM_BLOCK_CREATE_INFO, nullptr, 3};
    VkDescriptorPool p = pool({{VK_DESCRIPTOR_TYPE_SAMPLER, 3},
                               {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 3},
                               {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 3},
                               {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 3},
                               {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 3},
                               {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 3},
                               {VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 3},
                               {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 3},
                               {VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK, 96}},
                              3, 0, &inline_info);
    ko_descriptor_set *by_write = allocate(p, l), *by_template = allocate(p, l), *by_copy = allocate(p, l);
    for (ko_descriptor_set *set : {by_write, by_template, by_copy}) {
      // All three sets get the same fill, so padding that no path touches still compares equal,
      // while a descriptor that only one path skips shows up as a difference.
      memset(set->mapped_ptr, 0x5a, set->size);
      // Dynamic descriptors live outside the mapped set memory and need a fill of their own.
      memset(set->dynamic_descriptors, 0x5a, l->dynamic_offset_size);
    }

    // One record holds everything a template reads.
    struct record {
      VkDescriptorImageInfo images[4];
      VkDescriptorBufferInfo buffers[3];
      VkBufferView texel;
      uint8_t block[32];
    } r = {};
    const VkDescriptorImageInfo image = {ko_sampler_to_handle(s), ko_image_view_to_handle(iv), VK_IMAGE_LAYOUT_GENERAL};
    for (auto &i : r.images) i = image;
    r.buffers[0] = {ko_buffer_to_handle(b), 64, 200};
    r.buffers[1] = {ko_buffer_to_handle(b), 512, 1000};
    r.buffers[2] = {ko_buffer_to_handle(b), 1024, VK_WHOLE_SIZE};
    r.texel = tv;
    for (uint32_t i = 0; i < 32; i++) r.block[i] = uint8_t(3 * i + 1);

    // The order must match the bindings above, as the index serves as the binding number in the
    // writes, the template entries and the copies.
    const VkDescriptorType types[9] = {
        VK_DESCRIPTOR_TYPE_SAMPLER,         VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,
        VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,   VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER,         VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
        VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC,
        VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK};
    std::vector<VkWriteDescriptorSet> writes;
    std::vector<VkDescriptorUpdateTemplateEntry> entries;
    VkWriteDescriptorSetInlineUniformBlock iub = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_INLINE_UNIFORM_BLOCK, nullptr,
                                                  32, r.block};
    // Each pass describes one binding twice from the same record: the write points at the data,
    // and the template entry gives its byte offset within the record.
    for (uint32_t i = 0; i < 9; i++) {
      VkWriteDescriptorSet w = write(by_write, i, types[i]);
      size_t offset;
      if (i < 4) {
        w.pImageInfo = &r.images[i];
        offset = offsetof(record, images) + i * sizeof(VkDescriptorImageInfo);
      } else if (i == 6) {
        w.pTexelBufferView = &r.texel;
        offset = offsetof(record, texel);
      } else if (i == 8) {
        w.pNext = &iub;
        // This byte count also flows into the template entry and later into the copy, both of
        // which take it from the write.
        w.descriptorCount = 32;
        offset = offsetof(record, block);
      } else {
        // Bindings 4, 5 and 7 use buffers 0, 1 and 2.
        const uint32_t k = i == 4 ? 0 : i == 5 ? 1 : 2;
        w.pBufferInfo = &r.buffers[k];
        offset = offsetof(record, buffers) + k * sizeof(VkDescriptorBufferInfo);
      }
      writes.push_back(w);
      // A stride of 0 is enough because no entry steps from one array element to the next.
      entries.push_back({i, 0, w.descriptorCount, types[i], offset, 0});
    }
    // This must run before the copies, which read from by_write.
    ko_UpdateDescriptorSets(device(), uint32_t(writes.size()), writes.data(), 0, nullptr);

    VkDescriptorUpdateTemplateCreateInfo ti = {VK_STRUCTURE_TYPE_DESCRIPTOR_UPDATE_TEMPLATE_CREATE_INFO};
    ti.descriptorUpdateEntryCount = uint32_t(entries.size());
    ti.pDescriptorUpdateEntries = entries.data();
    ti.templateType = VK_DESCRIPTOR_UPDATE_TEMPLATE_TYPE_DESCRIPTOR_SET;
    ti.descriptorSetLayout = ko_descriptor_set_layout_to_handle(l);
    VkDescriptorUpdateTemplate t;
    ASSERT_EQ(ko_CreateDescriptorUpdateTemplate(device(), &ti, nullptr, &t), VK_SUCCESS);
    ko_UpdateDescriptorSetWithTemplate(device(), ko_descriptor_set_to_handle(by_template), t, &r);
    ko_DestroyDescriptorUpdateTemplate(device(), t, nullptr);

    std::vector<VkCopyDescriptorSet> copies;
    for (uint32_t i = 0; i < 9; i++)
      copies.push_back({VK_STRUCTURE_TYPE_COPY_DESCRIPTOR_SET, nullptr, ko_descriptor_set_to_handle(by_write), i, 0,
                        ko_descriptor_set_to_handle(by_copy), i, 0, writes[i].descriptorCount});
    ko_UpdateDescriptorSets(device(), 0, nullptr, uint32_t(copies.size()), copies.data());

    EXPECT_EQ(memcmp(by_write->mapped_ptr, by_template->mapped_ptr, l->size), 0);
    EXPECT_EQ(memcmp(by_write->mapped_ptr, by_copy->mapped_ptr, l->size), 0);
    EXPECT_EQ(memcmp(by_write->dynamic_descriptors, by_template->dynamic_descriptors, 64), 0);
    EXPECT_EQ(memcmp(by_write->dynamic_descriptors, by_copy->dynamic_descriptors, 64), 0);
    // The comparisons above show only that the three paths agree. This one ties the result to the
    // source data.
    const auto *block = reinterpret_cast<const uint8_t *>(by_write->mapped_ptr) + l->binding[8].offset;
    EXPECT_EQ(memcmp(block, r.block, 32), 0);

    // vkGetDescriptorEXT writes the words of each binding, and never more
    // than asked for.
    const VkSampler sh = ko_sampler_to_handle(s);
    // These addresses and ranges repeat the offsets used in the record, for example 64 and 200 for
    // binding 4; otherwise the words could not match those in by_write.
    const VkDescriptorAddressInfoEXT ubo = {VK_STRUCTURE_TYPE_DESCRIPTOR_ADDRESS_INFO_EXT, nullptr, b->iova + 64, 200,
                                            VK_FORMAT_UNDEFINED};
    const VkDescriptorAddressInfoEXT ssbo = {VK_STRUCTURE_TYPE_DESCRIPTOR_ADDRESS_INFO_EXT, nullptr, b->iova + 512,
                                             1000, VK_FORMAT_UNDEFINED};
    const VkDescriptorAddressInfoEXT texel = {VK_STRUCTURE_TYPE_DESCRIPTOR_ADDRESS_INFO_EXT, nullptr, b->iova + 256,
                                              1024, VK_FORMAT_R8G8B8A8_UNORM};
    struct {
      uint32_t binding;
      VkDescriptorType type;
      VkDescriptorDataEXT data;
      size_t size;
    } gets[] = {
        {0, VK_DESCRIPTOR_TYPE_SAMPLER, {.pSampler = &sh}, pdev->vk.properties.samplerDescriptorSize},
        {1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, {.pCombinedImageSampler = &image},
         pdev->vk.properties.combinedImageSamplerDescriptorSize},
        {2, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, {.pSampledImage = &image}, pdev->vk.properties.sampledImageDescriptorSize},
        {3, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, {.pStorageImage = &image}, pdev->vk.properties.storageImageDescriptorSize},
        {4, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, {.pUniformBuffer = &ubo}, pdev->vk.properties.uniformBufferDescriptorSize},
        {5, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, {.pStorageBuffer = &ssbo},
         pdev->vk.properties.storageBufferDescriptorSize},
        {6, VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, {.pUniformTexelBuffer = &texel},
         pdev->vk.properties.uniformTexelBufferDescriptorSize},
    };
    for (const auto &g : gets) {
      SCOPED_TRACE(g.binding);
      // The buffer must stay larger than the largest descriptor size, since the byte just past the
      // descriptor is read as a guard.
      uint8_t out[256];
      memset(out, 0xcc, sizeof(out));
      const VkDescriptorGetInfoEXT gi = {VK_STRUCTURE_TYPE_DESCRIPTOR_GET_INFO_EXT, nullptr, g.type, g.data};
      ko_GetDescriptorEXT(device(), &gi, g.size, out);
      EXPECT_EQ(memcmp(out, by_write->mapped_ptr + l->binding[g.binding].offset / 4, g.size), 0);
      EXPECT_EQ(out[g.size], 0xcc);
      memset(out, 0xcc, sizeof(out));
      // Asking for 8 bytes, less than a full descriptor, must cut the output short and leave byte
      // 8 alone.
      ko_GetDescriptorEXT(device(), &gi, 8, out);
      EXPECT_EQ(out[8], 0xcc);
    }
    // Null infos give whole zero descriptors.
    for (VkDescriptorType type : {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                                  VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE}) {
      uint8_t out[192];
      memset(out, 0xcc, sizeof(out));
      // The empty initialiser makes the data pointer null for each type in the loop.
      const VkDescriptorGetInfoEXT gi = {VK_STRUCTURE_TYPE_DESCRIPTOR_GET_INFO_EXT, nullptr, type, {}};
      const size_t size = type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER ? pdev->vk.properties.storageBufferDescriptorSize
                                                                    : 64;
      ko_GetDescriptorEXT(device(), &gi, size, out);
      for (size_t i = 0; i < size; i++) ASSERT_EQ(out[i], 0) << type << " byte " << i;
    }

    ko_DestroyDescriptorPool(device(), p, nullptr);
    destroy(l);
    destroy(s);
    EXPECT_EQ(host.live, baseline);
    reopen();
  }
}

// Push descriptors write immutable samplers too; a subsampled one brings
// the view's metadata descriptor.
TEST_F(KoDescriptorWords, OverrideSetsAndSubsampledMetadata) {
  open_gpu("740", true, true);
  VkSamplerCreateInfo si = sampler_info();
  si.flags = VK_SAMPLER_CREATE_SUBSAMPLED_BIT_EXT;
  ko_sampler *sub = sampler(si);
  // This sampler is named in both writes but must never reach the set, because both bindings have
  // immutable samplers.
  ko_sampler *other = sampler(sampler_info());
  const VkSampler h[2] = {ko_sampler_to_handle(sub), ko_sampler_to_handle(sub)};
  ko_descriptor_set_layout *l = set_layout({binding(0, VK_DESCRIPTOR_TYPE_SAMPLER, 1, h),
                                            binding(1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, h)});
  VkDescriptorPool p = pool({{VK_DESCRIPTOR_TYPE_SAMPLER, 1}, {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1}}, 1);
  ko_descriptor_set *set = allocate(p, l);
  ko_image_view *iv = image_view(4, 1, VK_IMAGE_CREATE_SUBSAMPLED_BIT_EXT);
  const VkDescriptorImageInfo ii = {ko_sampler_to_handle(other), ko_image_view_to_handle(iv), VK_IMAGE_LAYOUT_GENERAL};
  VkWriteDescriptorSet w[2] = {write(set, 0, VK_DESCRIPTOR_TYPE_SAMPLER), write(set, 1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER)};
  w[0].pImageInfo = w[1].pImageInfo = &ii;

  // Zeroed memory lets the checks below see which words the ordinary update leaves alone.
  memset(set->mapped_ptr, 0, set->size);
  ko_UpdateDescriptorSets(device(), 2, w, 0, nullptr);
  // Without an override the immutable sampler slots stay as they are.
  for (uint32_t i = 0; i < 16; i++) EXPECT_EQ(set->mapped_ptr[i], 0u) << i;
  const uint32_t *cis = set->mapped_ptr + l->binding[1].offset / 4;
  EXPECT_EQ(memcmp(cis, iv->view.descriptor, 64), 0);
  // The image words of binding 1 are written, but its sampler words are skipped because the
  // sampler is immutable.
  for (uint32_t i = 16; i < 20; i++) EXPECT_EQ(cis[i], 0u) << i;
  // The expected address lies one layer size into the image's metadata.
  const uint64_t a = iv->image->iova + iv->image->subsampled_metadata_offset + 1 * KO_SUBSAMPLED_LAYER_SIZE;
  EXPECT_EQ(cis[32], uint32_t(a));
  // The packing is that of a uniform buffer: 17 high address bits with the size above them, here
  // 514 * 3 = 1542. It starts at word 32, after the image and sampler parts of 16 words each.
  EXPECT_EQ(cis[33], (uint32_t(a >> 32) & 0x1ffff) | (514u * 3) << 17);

  // The same writes, now with the set passed as the override. The immutable sampler is written
  // this time, and the words must come from sub even though the writes name other.
  ko_update_descriptor_sets(dev, set, 2, w, 0, nullptr);
  EXPECT_EQ(memcmp(set->mapped_ptr, sub->descriptor, 16), 0);
  EXPECT_EQ(memcmp(cis + 16, sub->descriptor, 16), 0);
  ko_DestroyDescriptorPool(device(), p, nullptr);
  destroy(l);
  destroy(sub);
  destroy(other);
}

} // namespace

} // namespace descriptor_words_test
