// Block-compressed textures through the Khronos loader: blocks uploaded with
// vkCmdCopyBufferToImage into an optimally tiled image, sampled by a compute
// dispatch at every texel centre of each level (nearest) and at seeded
// points between them (linear), against texels decoded by a decoder of other
// origin: libsquish (BC1, BC3; it rounds in 8 bits, so within 1.5/255),
// Android's libETC1 (ETC2 blocks of ETC1's individual mode, exactly) and
// astcenc (ASTC blocks it compressed, LDR ones decoded to 8 bits and HDR
// ones to half floats, exactly; the script runs it). Linear samples are the bilinear blend of the reference texels,
// clamped to the edge, within 1/1000 (and the reference's own tolerance).
#include <etc1.h>
#include <squish.h>

#include <algorithm>
#include <random>

#include "loader_draw.h"
#include "texture_sample_comp.h"

namespace {

// An image of one block format: its blocks per level and the reference's
// texels (RGBA in [0, 1], linear for sRGB formats) per level.
struct texture {
  VkFormat format;
  // Block width and height in texels, bytes per block, then the size of level 0 in texels and the
  // number of levels.
  uint32_t bw, bh, bytes, w, h, levels;
  float tolerance = 0; // of the reference's nearest texels
  // The reference's texels are 8-bit values of the texture's: nearest
  // samples are compared rounded to 8 bits.
  bool eight_bit = false;
  // One array per level, blocks row by row without padding, in the byte layout the buffer-to-image
  // copy takes.
  std::vector<std::vector<uint8_t>> blocks;
  // One array per level, four floats a texel, rows of level_w(l) texels; texels of a block that
  // fall outside the level have no entry here.
  std::vector<std::vector<float>> texels;
  // Each level halves the one above, rounding down but never below 1, as Vulkan sizes mip levels.
  uint32_t level_w(uint32_t l) const { return std::max(w >> l, 1u); }
  uint32_t level_h(uint32_t l) const { return std::max(h >> l, 1u); }
  // Rounds up, since a level whose width is no multiple of the block's still stores whole blocks:
  // 5 texels in blocks of 4 take (5 + 3) / 4 = 2.
  uint32_t blocks_x(uint32_t l) const { return (level_w(l) + bw - 1) / bw; }
  uint32_t blocks_y(uint32_t l) const { return (level_h(l) + bh - 1) / bh; }
};

// Random blocks of `t` for every level, decoded by `decode` (a block to 16
// RGBA8 texels, rows of 4).
template <typename Decode> void random_blocks(texture &t, uint32_t seed, Decode decode) {
  // The standard fixes this generator's output for a seed, so a scene has the same blocks on every
  // run.
  std::mt19937 rng(seed);
  for (uint32_t l = 0; l < t.levels; l++) {
    std::vector<uint8_t> b(t.blocks_x(l) * t.blocks_y(l) * t.bytes);
    for (uint8_t &x : b) x = uint8_t(rng());
    std::vector<float> texels(4 * t.level_w(l) * t.level_h(l));
    for (uint32_t by = 0; by < t.blocks_y(l); by++)
      for (uint32_t bx = 0; bx < t.blocks_x(l); bx++) {
        // Not const: `decode` may alter the block before reading it, as the ETC2 scene does, and
        // the altered bytes are the ones uploaded.
        uint8_t *block = &b[(by * t.blocks_x(l) + bx) * t.bytes];
        uint8_t rgba[64];
        decode(block, rgba);
        // The 4s here and in the 64-byte buffer are fixed, so this works only for formats of 4x4
        // blocks, whatever bw and bh say.
        for (uint32_t k = 0; k < 16; k++) {
          const uint32_t x = 4 * bx + k % 4, y = 4 * by + k / 4;
          // Skips the part of an edge block that hangs over the level; without this its texels
          // would land in the next row or past the end of the array.
          if (x >= t.level_w(l) || y >= t.level_h(l)) continue;
          for (unsigned c = 0; c < 4; c++) texels[4 * (y * t.level_w(l) + x) + c] = rgba[4 * k + c] / 255.0f;
        }
      }
    // Stored only now that every block has been decoded, because `decode` may have changed `b`.
    t.blocks.push_back(b);
    t.texels.push_back(texels);
  }
}

// A file that cannot be opened gives an empty vector, which the size checks in astc_texture then
// refuse.
std::vector<uint8_t> read_file(const char *path) {
  std::vector<uint8_t> out;
  if (FILE *f = fopen(path, "rb")) {
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
  }
  return out;
}

// An astcenc .astc file of one level and its decoding, a KTX file of RGBA8
// or half-float texels.
int astc_texture(texture &t, const char *blocks_path, const char *ktx_path) {
  const std::vector<uint8_t> file = read_file(blocks_path), ktx = read_file(ktx_path);
  // The .astc header takes 16 bytes; the footprint and size read below lie within it.
  CHECK(file.size() >= 16);
  // In the order of Vulkan's ASTC SFLOAT formats, whose values are consecutive, so that an index
  // here is the offset from the 4x4 one: 6x6 is entry 4 and gives VK_FORMAT_ASTC_4x4_SFLOAT_BLOCK
  // + 4. Reordering the table would select wrong formats.
  static const uint8_t sizes[14][2] = {{4, 4}, {5, 4},  {5, 5},  {6, 5},   {6, 6},   {8, 5},   {8, 6},
                                       {8, 8}, {10, 5}, {10, 6}, {10, 8}, {10, 10}, {12, 10}, {12, 12}};
  for (uint32_t k = 0; k < 14; k++)
    if (file[4] == sizes[k][0] && file[5] == sizes[k][1])
      t.format = VkFormat(VK_FORMAT_ASTC_4x4_SFLOAT_BLOCK + k), t.bw = file[4], t.bh = file[5];
  // Holds only if a footprint matched, given that the caller passes `t` with the format undefined.
  CHECK(t.format != VK_FORMAT_UNDEFINED);
  // Width and height are 24-bit little-endian numbers: bytes 0, 1, 0 make 256.
  t.w = file[7] | file[8] << 8 | file[9] << 16;
  t.h = file[10] | file[11] << 8 | file[12] << 16;
  t.levels = 1;
  // Each ASTC block is 16 bytes whatever its footprint. The block counts depend on bw, bh, w and
  // h, so these must be set before this check.
  CHECK(file.size() == 16 + 16 * t.blocks_x(0) * t.blocks_y(0));
  t.blocks.emplace_back(file.begin() + 16, file.end());
  // The KTX header is 64 bytes and a 4-byte image size precedes the texels, with the key-value
  // data between the two. That puts the first texel at 68 + kv.
  CHECK(ktx.size() >= 68);
  uint32_t type, kv;
  // The component type is at offset 16 and the length of the key-value data at 60. Both are read
  // in the host's byte order.
  memcpy(&type, &ktx[16], 4);
  memcpy(&kv, &ktx[60], 4);
  // GL_UNSIGNED_BYTE or GL_HALF_FLOAT texels, four channels.
  const bool half = type == 0x140b;
  CHECK(type == 0x1401 || half);
  // Exact equality admits a single level only. Rows need no padding to 4 bytes, as a texel is
  // already 4 or 8 bytes.
  CHECK(ktx.size() == 68 + kv + (half ? 8 : 4) * t.w * t.h);
  std::vector<float> texels(4 * t.w * t.h);
  for (size_t i = 0; i < texels.size(); i++) {
    if (!half) {
      texels[i] = ktx[68 + kv + i] / 255.0f;
      continue;
    }
    uint16_t h;
    memcpy(&h, &ktx[68 + kv + 2 * i], 2);
    // Splits the half float into 5 exponent bits and 10 mantissa bits. A normal value is (1024 +
    // m) * 2^(e - 25): 0x3c00 has e = 15 and m = 0, giving 1024 / 1024 = 1. With e = 0 there is no
    // implicit leading bit and the value is m * 2^-24.
    const int e = h >> 10 & 31, m = h & 1023;
    texels[i] = (h >> 15 ? -1 : 1) * (e ? std::ldexp(float(1024 + m), e - 25) : std::ldexp(float(m), -24));
  }
  // 8-bit references are compared rounded; linear samples blend the texels
  // before rounding.
  t.eight_bit = !half;
  // Rounding to 8 bits moves a texel by at most half a step, and a blend whose weights sum to one
  // moves no further.
  t.tolerance = half ? 0 : 0.5f / 255;
  t.texels.push_back(texels);
  return 0;
}

// The texture of a scene; 2 for a scene name it does not know.
int make_texture(const char *scene, int argc, char **argv, texture &t) {
  const std::string s = scene;
  if (s == "bc1" || s == "bc3") {
    const bool bc1 = s == "bc1";
    // 128x64 with two levels, leaving eight_bit and the tolerance at their defaults. This assigns
    // the whole struct, so the tolerance has to be set after it.
    t = {bc1 ? VK_FORMAT_BC1_RGBA_UNORM_BLOCK : VK_FORMAT_BC3_UNORM_BLOCK, 4, 4, bc1 ? 8u : 16u, 128, 64, 2};
    t.tolerance = 1.5f / 255;
    // Different seeds, so the two formats do not share their random bytes.
    random_blocks(t, bc1 ? 1 : 3, [bc1](const uint8_t *b, uint8_t *rgba) {
      squish::Decompress(rgba, b, bc1 ? squish::kDxt1 : squish::kDxt5);
    });
    return 0;
  }
  if (s == "etc2") {
    // Blocks of the individual mode (bit 33 clear), which ETC1 has.
    t = {VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK, 4, 4, 8, 128, 64, 2};
    random_blocks(t, 2, [](uint8_t *b, uint8_t *rgba) {
      // The block is a big-endian 64-bit word, so byte 3 holds bits 39 to 32 and mask 2 is bit 33.
      // Left set, random base colours could overflow their 5 bits, which ETC2 takes as the sign of
      // its added modes and ETC1 cannot decode.
      b[3] &= ~2u;
      // The decoder writes three bytes a texel; alpha is filled in as 255 because sampling a
      // format without alpha returns 1.
      uint8_t rgb[48];
      etc1_decode_block(b, rgb);
      for (unsigned k = 0; k < 16; k++)
        rgba[4 * k] = rgb[3 * k], rgba[4 * k + 1] = rgb[3 * k + 1], rgba[4 * k + 2] = rgb[3 * k + 2],
                 rgba[4 * k + 3] = 255;
    });
    return 0;
  }
  if (s == "astc" && argc >= 2) {
    // The device offers ASTC in its HDR formats, which decode LDR blocks as
    // the LDR formats would, into half floats.
    t = {VK_FORMAT_UNDEFINED, 0, 0, 16, 0, 0, 1};
    // The undefined format, zero sizes and zero footprint are placeholders that astc_texture fills
    // from the file headers; only the 16 bytes a block stand. With fewer than two paths, control
    // falls through to the unknown scene message.
    return astc_texture(t, argv[0], argv[1]);
  }
  fprintf(stderr, "unknown scene %s\n", scene);
  return 2;
}

// The reference's texel of level `l` at (x, y) clamped to the edge.
const float *texel_at(const texture &t, uint32_t l, int64_t x, int64_t y) {
  // Signed coordinates let callers pass -1 or a position past the last texel, as the bilinear
  // neighbours at an edge do.
  x = std::clamp<int64_t>(x, 0, t.level_w(l) - 1), y = std::clamp<int64_t>(y, 0, t.level_h(l) - 1);
  return &t.texels[l][4 * (y * t.level_w(l) + x)];
}

// Copied byte for byte into the shader's input buffer, so field order and the 16-byte size must
// match what the shader reads. `lod` holds a whole level number and `linear` is 0 or 1.
struct sample {
  float u, v, lod, linear;
};

// Builds the reference first, so a bad scene or file ends the run before any Vulkan call. Then it
// uploads the blocks, samples them in one dispatch and compares the results on the host. Returns 0
// when all channels agree.
int run(const char *scene, int argc, char **argv) {
  texture t;
  if (int r = make_texture(scene, argc, argv, t)) return r;
  vk v;
  CHECK(open_instance(v) == 0);
  // The families the device offers, enabled.
  VkPhysicalDeviceVulkan13Features f13 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  VkPhysicalDeviceFeatures2 offered = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &f13};
  reinterpret_cast<PFN_vkGetPhysicalDeviceFeatures2>(v.li.gipa(v.li.instance, "vkGetPhysicalDeviceFeatures2"))(
      v.li.pdev, &offered);
  // A second struct, because f13 now holds everything the device offers, and passing that on would
  // enable it all. Copying the offered value also avoids requesting a feature the device lacks,
  // which would make device creation fail.
  VkPhysicalDeviceVulkan13Features e13 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  e13.textureCompressionASTC_HDR = f13.textureCompressionASTC_HDR;
  VkPhysicalDeviceFeatures2 features = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &e13};
  features.features.textureCompressionBC = offered.features.textureCompressionBC;
  features.features.textureCompressionETC2 = offered.features.textureCompressionETC2;
  CHECK(create_device(v, features) == 0);
  DFN(vkCreateImage);
  DFN(vkGetImageMemoryRequirements);
  DFN(vkAllocateMemory);
  DFN(vkBindImageMemory);
  DFN(vkCreateImageView);
  DFN(vkCreateSampler);
  DFN(vkCreateDescriptorSetLayout);
  DFN(vkCreatePipelineLayout);
  DFN(vkCreateDescriptorPool);
  DFN(vkAllocateDescriptorSets);
  DFN(vkUpdateDescriptorSets);
  DFN(vkCreateShaderModule);
  DFN(vkCreateComputePipelines);
  DFN(vkCmdPipelineBarrier);
  DFN(vkCmdCopyBufferToImage);
  DFN(vkCmdBindPipeline);
  DFN(vkCmdBindDescriptorSets);
  DFN(vkCmdDispatch);

  // The image and its blocks, copied level by level from one buffer.
  VkImageCreateInfo ii = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ii.imageType = VK_IMAGE_TYPE_2D;
  ii.format = t.format;
  ii.extent = {t.w, t.h, 1};
  ii.mipLevels = t.levels;
  ii.arrayLayers = 1;
  ii.samples = VK_SAMPLE_COUNT_1_BIT;
  ii.tiling = VK_IMAGE_TILING_OPTIMAL;
  ii.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  VkImage image;
  CHECK(vkCreateImage(v.dev, &ii, nullptr, &image) == VK_SUCCESS);
  VkMemoryRequirements mr;
  vkGetImageMemoryRequirements(v.dev, image, &mr);
  VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, mr.size,
                             find_type(v, mr.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)};
  CHECK(ai.memoryTypeIndex != ~0u);
  VkDeviceMemory mem;
  CHECK(vkAllocateMemory(v.dev, &ai, nullptr, &mem) == VK_SUCCESS);
  OWN(vkFreeMemory, mem);
  OWN(vkDestroyImage, image);
  CHECK(vkBindImageMemory(v.dev, image, mem, 0) == VK_SUCCESS);
  // For BC1 this is 32 * 16 * 8 = 4096 bytes for level 0 and 16 * 8 * 8 = 1024 for level 1, 5120
  // in all.
  size_t staged = 0;
  for (const auto &b : t.blocks) staged += b.size();
  buffer upload;
  CHECK(make_buffer(v, staged, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, upload) == 0);
  std::vector<VkBufferImageCopy> regions;
  size_t at = 0;
  for (uint32_t l = 0; l < t.levels; l++) {
    memcpy((uint8_t *)upload.map + at, t.blocks[l].data(), t.blocks[l].size());
    // Zero row length and image height mean tightly packed blocks. The extent is in texels, not
    // blocks, and `at` stays a multiple of the block size, as Vulkan demands, because each level
    // is made of whole blocks.
    regions.push_back({at, 0, 0, {VK_IMAGE_ASPECT_COLOR_BIT, l, 0, 1}, {0, 0, 0}, {t.level_w(l), t.level_h(l), 1}});
    at += t.blocks[l].size();
  }
  VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  vi.image = image;
  vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vi.format = t.format;
  vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, t.levels, 0, 1};
  VkImageView view;
  CHECK(vkCreateImageView(v.dev, &vi, nullptr, &view) == VK_SUCCESS);
  OWN(vkDestroyImageView, view);

  // The samples: every texel centre of every level, then seeded points.
  std::vector<sample> samples;
  for (uint32_t l = 0; l < t.levels; l++)
    for (uint32_t y = 0; y < t.level_h(l); y++)
      for (uint32_t x = 0; x < t.level_w(l); x++)
        samples.push_back({(x + 0.5f) / t.level_w(l), (y + 0.5f) / t.level_h(l), float(l), 0});
  std::mt19937 rng(11);
  // Reaches a little past both edges so that clamping is exercised too.
  std::uniform_real_distribution<float> unit(-0.05f, 1.05f);
  // Cycles through the levels. Braces evaluate left to right, so u always takes the first number
  // drawn and v the second.
  for (uint32_t k = 0; k < 2048; k++) samples.push_back({unit(rng), unit(rng), float(k % t.levels), 1});
  while (samples.size() % 64) samples.push_back({0.5f, 0.5f, 0, 0});
  buffer coords, out;
  CHECK(make_buffer(v, samples.size() * sizeof(sample), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, coords) == 0);
  // Four floats of RGBA for each sample, at the same index as its coordinates.
  CHECK(make_buffer(v, samples.size() * 16, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, out) == 0);
  memcpy(coords.map, samples.data(), samples.size() * sizeof(sample));

  // Two samplers of one view, nearest and linear, clamped to the edge.
  VkSampler samplers[2];
  for (int k = 0; k < 2; k++) {
    VkSamplerCreateInfo sci = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    sci.magFilter = sci.minFilter = k ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    // The levels asked for are whole numbers, so exactly one level is read. A maxLod left at 0
    // would clamp every sample to level 0.
    sci.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    sci.addressModeU = sci.addressModeV = sci.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sci.maxLod = float(t.levels);
    CHECK(vkCreateSampler(v.dev, &sci, nullptr, &samplers[k]) == VK_SUCCESS);
    OWN(vkDestroySampler, samplers[k]);
  }
  // Bindings 0 and 1 are the nearest and linear samplers, 2 the coordinates and 3 the results; the
  // shader must number them the same way.
  const VkDescriptorSetLayoutBinding binds[4] = {
      {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
      {1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
      {2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
      {3, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}};
  VkDescriptorSetLayoutCreateInfo dli = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 4, binds};
  VkDescriptorSetLayout dsl;
  CHECK(vkCreateDescriptorSetLayout(v.dev, &dli, nullptr, &dsl) == VK_SUCCESS);
  OWN(vkDestroyDescriptorSetLayout, dsl);
  VkPipelineLayoutCreateInfo pli = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 1, &dsl};
  VkPipelineLayout layout;
  CHECK(vkCreatePipelineLayout(v.dev, &pli, nullptr, &layout) == VK_SUCCESS);
  OWN(vkDestroyPipelineLayout, layout);
  const VkDescriptorPoolSize ps[2] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2},
                                      {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2}};
  VkDescriptorPoolCreateInfo dpi = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr, 0, 1, 2, ps};
  VkDescriptorPool pool;
  CHECK(vkCreateDescriptorPool(v.dev, &dpi, nullptr, &pool) == VK_SUCCESS);
  OWN(vkDestroyDescriptorPool, pool);
  VkDescriptorSetAllocateInfo dai = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr, pool, 1, &dsl};
  VkDescriptorSet set;
  CHECK(vkAllocateDescriptorSets(v.dev, &dai, &set) == VK_SUCCESS);
  const VkDescriptorImageInfo images[2] = {{samplers[0], view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
                                           {samplers[1], view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}};
  const VkDescriptorBufferInfo buffers[2] = {{coords.handle, 0, VK_WHOLE_SIZE}, {out.handle, 0, VK_WHOLE_SIZE}};
  VkWriteDescriptorSet w[4] = {};
  for (uint32_t k = 0; k < 4; k++) {
    // Takes the type from the layout's own binding, so the two cannot disagree. The image or
    // buffer pointer is added below, whichever the type uses.
    w[k] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, k, 0, 1, binds[k].descriptorType};
    if (k < 2)
      w[k].pImageInfo = &images[k];
    else
      w[k].pBufferInfo = &buffers[k - 2];
  }
  vkUpdateDescriptorSets(v.dev, 4, w, 0, nullptr);
  VkShaderModuleCreateInfo mi = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, sizeof texture_sample_comp,
                                 texture_sample_comp};
  VkShaderModule module;
  CHECK(vkCreateShaderModule(v.dev, &mi, nullptr, &module) == VK_SUCCESS);
  OWN(vkDestroyShaderModule, module);
  VkComputePipelineCreateInfo ci = {VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  ci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_COMPUTE_BIT, module,
              "main"};
  ci.layout = layout;
  VkPipeline pipeline;
  CHECK(vkCreateComputePipelines(v.dev, VK_NULL_HANDLE, 1, &ci, nullptr, &pipeline) == VK_SUCCESS);
  OWN(vkDestroyPipeline, pipeline);

  VkCommandPool cpool;
  VkCommandBuffer cmd;
  CHECK(open_commands(v, cpool, cmd) == 0);
  VkImageMemoryBarrier b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  // Discards the old contents, which is fine since the copy writes every level in full.
  b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  // Covers all levels; one left out would not be in the layout that the copy and the shader
  // expect.
  b.subresourceRange = vi.subresourceRange;
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                       nullptr, 1, &b);
  vkCmdCopyBufferToImage(cmd, upload.handle, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, uint32_t(regions.size()),
                         regions.data());
  // The same barrier struct again: it makes the copied blocks visible to the shader and moves the
  // image into the layout the descriptors name.
  b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  b.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
  b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  b.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0, nullptr, 0,
                       nullptr, 1, &b);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
  // One workgroup per 64 samples, relying on the padding above; a remainder would be cut off by
  // the division and never sampled.
  vkCmdDispatch(cmd, uint32_t(samples.size() / 64), 1, 1);
  // Waiting for the submission alone does not make shader writes visible to the host; this barrier
  // does.
  VkMemoryBarrier mb = {VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT};
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &mb, 0, nullptr,
                       0, nullptr);
  if (submit_and_wait(v, cmd)) return 1;

  // Nearest samples give the reference's texels, linear ones its blend.
  const float *got = (const float *)out.map;
  int bad = 0;
  for (size_t i = 0; i < samples.size(); i++) {
    const sample &s = samples[i];
    const uint32_t l = uint32_t(s.lod);
    float want[4];
    if (s.linear > 0.5f) {
      // Texel centres lie at half coordinates, so subtracting 0.5 makes them whole. With u = 0.25
      // on 128 texels, x = 31.5: x0 = 31, a = 0.5, an even mix of texels 31 and 32.
      const float x = s.u * t.level_w(l) - 0.5f, y = s.v * t.level_h(l) - 0.5f;
      // Floor, not a plain cast, which would round -0.3 up to 0 instead of down to -1 and give the
      // wrong pair of neighbours.
      const int64_t x0 = int64_t(std::floor(x)), y0 = int64_t(std::floor(y));
      const float a = x - std::floor(x), c = y - std::floor(y);
      for (unsigned k = 0; k < 4; k++)
        want[k] = (1 - a) * (1 - c) * texel_at(t, l, x0, y0)[k] + a * (1 - c) * texel_at(t, l, x0 + 1, y0)[k] +
                  (1 - a) * c * texel_at(t, l, x0, y0 + 1)[k] + a * c * texel_at(t, l, x0 + 1, y0 + 1)[k];
    } else {
      // Truncation recovers the texel from its centre: 5.5 / 128 * 128 gives 5. The half-texel
      // margin absorbs rounding in the division.
      const float *r = texel_at(t, l, int64_t(s.u * t.level_w(l)), int64_t(s.v * t.level_h(l)));
      for (unsigned k = 0; k < 4; k++) want[k] = r[k];
    }
    // For BC1, a linear sample may be off by 1.5/255 + 0.001, about 0.0069.
    const float tolerance = t.tolerance + (s.linear > 0.5f ? 1e-3f : 1e-6f);
    for (unsigned k = 0; k < 4; k++) {
      float g = got[4 * i + k];
      if (t.eight_bit && s.linear < 0.5f) g = std::round(g * 255) / 255;
      // Written as a negated comparison so that a NaN counts as a difference. All mismatches are
      // counted but only the first 12 printed, with the value as sampled, before any rounding.
      if (!(std::fabs(g - want[k]) <= tolerance) && ++bad <= 12)
        fprintf(stderr, "%s: %s sample %zu at (%g, %g) level %u channel %u is %g, not %g\n", scene,
                s.linear > 0.5f ? "linear" : "nearest", i, s.u, s.v, l, k, got[4 * i + k], want[k]);
    }
  }
  if (bad) {
    fprintf(stderr, "%s: %d channels differ\n", scene, bad);
    return 1;
  }
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s SCENE [ASTC-BLOCKS KTX]\n", argv[0]);
    return 2;
  }
  // Drops the program name and the scene, so argv[0] inside `run` is the ASTC block file and
  // argv[1] the KTX file.
  const int r = run(argv[1], argc - 2, argv + 2);
  if (r == 0) printf("ok\n");
  return r;
}
