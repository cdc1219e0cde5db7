// Samplers on a device over the KGSL stand-in: the words of both layouts,
// the custom border-colour slots and their entries in the border table.
#include <cstring>
#include <functional>

#include "ko_descriptor_fixture.h"

namespace sampler_test {

namespace {

// Creates samplers from edited create infos and checks the descriptor words, custom border slots
// and border table entries that result. A bit position is a word, a shift and a width, and get()
// extracts it. A layout collects these positions for one hardware family, so one table of cases
// can run against both. The later tests follow a border slot from creation through the mapped
// border table to its release and reuse, and compare the host allocation count with the value
// taken at the start.
struct field {
  uint32_t word, shift, width;
};
// The mask is built in 64 bits, so a width of 32 would also work. For the border field {2, 7, 25}
// this shifts word 2 right by 7 and keeps the low 25 bits.
uint32_t get(const ko_sampler *s, field f) {
  return (s->descriptor[f.word] >> f.shift) & ((1ull << f.width) - 1);
}

// Field positions of the A6XX/A7XX and the A8XX sampler words.
struct word_layout {
  // Both tables below are filled by position, so a change to this order must be made in them too.
  field mip, mag, min, wrap_u, aniso, bias, max_lod, min_lod, compare, fast_enable, fast_type, border;
};
constexpr word_layout a6xx = {{0, 0, 1},  {0, 1, 2},  {0, 3, 2},  {0, 5, 3},  {0, 14, 3}, {0, 19, 13},
                              {1, 8, 12}, {1, 20, 12}, {1, 1, 3}, {2, 4, 1},  {2, 2, 2},  {2, 7, 25}};
// Most positions differ from the table above: the anisotropy field moves from bit 14 to bit 29 of
// word 0, and the two LOD fields start at bits 0 and 12 of word 1. The border index stays at bit 7
// of word 2.
constexpr word_layout a8xx = {{0, 0, 1},   {0, 2, 2},   {0, 4, 2},  {0, 6, 3}, {0, 29, 3}, {0, 16, 13},
                              {1, 0, 12},  {1, 12, 12}, {1, 26, 3}, {2, 0, 1}, {2, 1, 2},  {2, 7, 25}};

struct word_case {
  const char *name;
  std::function<void(VkSamplerCreateInfo &)> edit;
  // A pointer to member, so a case names a field without fixing its position; the layout is chosen
  // per GPU.
  field word_layout::*f;
  uint32_t expected;
};

class KoSamplers : public KoDescriptors {};

TEST_F(KoSamplers, WordsPerLayout) {
  // The inner lambda copies m because it runs after this call has returned. The field holds the
  // power of two at or below the ratio: 16 gives 4, 3.5 gives 1 and 1 gives 0.
  auto aniso = [](float m) {
    return [m](VkSamplerCreateInfo &i) {
      i.anisotropyEnable = VK_TRUE;
      i.maxAnisotropy = m;
    };
  };
  auto none = [](VkSamplerCreateInfo &) {};
  // LODs and bias are in steps of 1/256: 0.5 becomes 128, and 20 would be 5120 but is clamped to
  // 0xfff. A negative minLod clamps to 0, while a bias of -1 is kept as -256 in 13-bit two's
  // complement, 0x1f00. The border and compare values equal the Vulkan enum values.
  const word_case cases[] = {
      {"aniso 16", aniso(16.0f), &word_layout::aniso, 4},
      {"aniso 3.5", aniso(3.5f), &word_layout::aniso, 1},
      {"aniso 1", aniso(1.0f), &word_layout::aniso, 0},
      {"aniso 1 keeps linear", aniso(1.0f), &word_layout::mag, 1},
      {"aniso 16 filters", aniso(16.0f), &word_layout::min, 2},
      {"nearest", [](VkSamplerCreateInfo &i) { i.magFilter = VK_FILTER_NEAREST; }, &word_layout::mag, 0},
      {"cubic", [](VkSamplerCreateInfo &i) { i.minFilter = VK_FILTER_CUBIC_EXT; }, &word_layout::min, 3},
      {"mip linear", [](VkSamplerCreateInfo &i) { i.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR; }, &word_layout::mip, 1},
      {"mirrored repeat",
       [](VkSamplerCreateInfo &i) { i.addressModeU = VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT; }, &word_layout::wrap_u, 2},
      {"clamp to edge", [](VkSamplerCreateInfo &i) { i.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE; },
       &word_layout::wrap_u, 1},
      {"minLod 20", [](VkSamplerCreateInfo &i) { i.minLod = 20.0f; }, &word_layout::min_lod, 0xfff},
      {"minLod 0.5", [](VkSamplerCreateInfo &i) { i.minLod = 0.5f; }, &word_layout::min_lod, 128},
      {"minLod -1", [](VkSamplerCreateInfo &i) { i.minLod = -1.0f; }, &word_layout::min_lod, 0},
      {"maxLod 1", none, &word_layout::max_lod, 256},
      {"bias -1", [](VkSamplerCreateInfo &i) { i.mipLodBias = -1.0f; }, &word_layout::bias, 0x1f00},
      {"compare greater",
       [](VkSamplerCreateInfo &i) {
         // The operator reaches the word only with compareEnable set; the "compare off" case sets
         // it alone and expects 0.
         i.compareEnable = VK_TRUE;
         i.compareOp = VK_COMPARE_OP_GREATER;
       },
       &word_layout::compare, 4},
      {"compare off", [](VkSamplerCreateInfo &i) { i.compareOp = VK_COMPARE_OP_GREATER; }, &word_layout::compare, 0},
      {"opaque white border", [](VkSamplerCreateInfo &i) { i.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE; },
       &word_layout::border, 4},
      {"no format, no fast border",
       [](VkSamplerCreateInfo &i) { i.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE; }, &word_layout::fast_enable, 0},
  };
  for (const char *gpu : {"618", "740", "830"}) {
    SCOPED_TRACE(gpu);
    open_gpu(gpu);
    const word_layout &l = pdev->info->chip == A8XX ? a8xx : a6xx;
    for (const word_case &c : cases) {
      SCOPED_TRACE(c.name);
      // Starts from fresh defaults each time, so one case's edit can't reach the next.
      VkSamplerCreateInfo info = sampler_info();
      c.edit(info);
      ko_sampler *s = sampler(info);
      EXPECT_EQ(get(s, l.*c.f), c.expected);
      EXPECT_EQ(s->descriptor[3], 0u);
      destroy(s);
    }

    // A YCbCr conversion gives the sampler a format: opaque white takes the
    // fast border colour, and a linear chroma filter sets its bit.
    VkSamplerCreateInfo info = sampler_info();
    info.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE;
    ko_sampler *s = ycbcr_sampler(info, VK_SAMPLER_YCBCR_MODEL_CONVERSION_YCBCR_709,
                                  VK_SAMPLER_YCBCR_RANGE_ITU_FULL, VK_FILTER_LINEAR);
    // The same border colour left this bit at 0 in the cases above, where the sampler had no
    // format.
    EXPECT_EQ(get(s, l.fast_enable), 1u);
    EXPECT_EQ(get(s, l.fast_type), 3u);
    // The ordinary border index is still written next to the fast colour.
    EXPECT_EQ(get(s, l.border), 4u);
    // The chroma filter bit also moves between the families: bit 29 of word 1 on A8XX, bit 5 of
    // word 2 otherwise.
    const field chroma = pdev->info->chip == A8XX ? field{1, 29, 1} : field{2, 5, 1};
    EXPECT_EQ(get(s, chroma), 1u);
    ASSERT_TRUE(s->has_ycbcr); // kept after the conversion is gone
    EXPECT_EQ(s->ycbcr.ycbcr_model, uint32_t(VK_SAMPLER_YCBCR_MODEL_CONVERSION_YCBCR_709));
    destroy(s);
    reopen();
  }
}

// Custom entries follow the standard colours in the table, so slot 0 is entry
// KO_BORDER_COLOR_COUNT. Call it only for samplers with a custom border. The pointer goes into the
// device's mapped memory and outlives the sampler.
const ko_bcolor_entry *entry_of(const ko_device *dev, const ko_sampler *s) {
  return reinterpret_cast<const ko_bcolor_entry *>(static_cast<const char *>(dev->global_bo_map) +
                                                   ko_global_border_color(KO_BORDER_COLOR_COUNT +
                                                                          s->border_color_slot));
}

TEST_F(KoSamplers, CustomBorderColourEntries) {
  open_gpu("740");
  // Taken after the device is open, so only the samplers' own allocations count.
  const int baseline = host.live;
  VkSamplerCustomBorderColorCreateInfoEXT cb = {VK_STRUCTURE_TYPE_SAMPLER_CUSTOM_BORDER_COLOR_CREATE_INFO_EXT};
  cb.customBorderColor.float32[0] = 1.0f;
  cb.customBorderColor.float32[1] = 0.5f;
  cb.customBorderColor.float32[2] = 0.25f;
  cb.customBorderColor.float32[3] = 0.0f;
  VkSamplerCreateInfo info = sampler_info();
  // Linked by pointer, so later edits to cb apply to the next sampler made from info.
  info.pNext = &cb;
  info.borderColor = VK_BORDER_COLOR_FLOAT_CUSTOM_EXT;
  ko_sampler *f = sampler(info);
  ASSERT_TRUE(f->has_custom_border);
  EXPECT_EQ(f->border_color_slot, 0u);
  // The descriptor holds the table index, not the slot: slot 0 comes after all standard colours.
  EXPECT_EQ(get(f, a6xx.border), KO_BORDER_COLOR_COUNT);
  EXPECT_EQ(get(f, a6xx.fast_enable), 0u);
  const ko_bcolor_entry *e = entry_of(dev, f);
  const auto *bytes = reinterpret_cast<const uint8_t *>(e);
  EXPECT_EQ(memcmp(bytes, cb.customBorderColor.float32, 16), 0);
  EXPECT_EQ(e->ui16, 0x0000'4000'8000'ffffull); // 0.5 and 0.25 of 65535, ties to even
  // Half floats with red in the lowest 16 bits: 1.0 is 0x3c00, 0.5 is 0x3800 and 0.25 is 0x3400.
  EXPECT_EQ(e->fp16, 0x0000'3400'3800'3c00ull);
  EXPECT_EQ(e->srgb, e->fp16);
  // Red is the lowest byte: 0.5 × 255 = 127.5 rounds to 0x80, and 0.25 × 255 = 63.75 to 0x40.
  EXPECT_EQ(e->ui8, 0x004080ffu);
  EXPECT_EQ(e->z24 & 0xffffff, 0xffffffu);
  // Saved because the next sampler gets the same slot and writes to this very entry.
  uint64_t ui16 = e->ui16, si16 = e->si16;
  destroy(f);

  // The integer colour reuses the freed slot and writes only its own bytes.
  cb.customBorderColor.uint32[0] = 1;
  cb.customBorderColor.uint32[1] = 2;
  // Wider than 16 bits on purpose: the full value is kept in the first 16 bytes, but the packed
  // copy keeps only 0x2345.
  cb.customBorderColor.uint32[2] = 0x12345;
  cb.customBorderColor.uint32[3] = 4;
  info.borderColor = VK_BORDER_COLOR_INT_CUSTOM_EXT;
  ko_sampler *i = sampler(info);
  EXPECT_EQ(i->border_color_slot, 0u);
  EXPECT_EQ(memcmp(bytes, cb.customBorderColor.uint32, 16), 0);
  uint32_t packed[2];
  // The packed copy starts at byte 32, two components to a word with the first in the low half: 1
  // and 2 give 0x00020001.
  memcpy(packed, bytes + 32, 8);
  EXPECT_EQ(packed[0], 0x00020001u);
  EXPECT_EQ(packed[1], 0x00042345u);
  // Still the values of the float colour, which shows that the integer colour left these bytes
  // alone.
  EXPECT_EQ(e->ui16, ui16);
  EXPECT_EQ(e->si16, si16);

  // D24S8 stencil read through Z24-uint/S8-uint reads the second component.
  cb.format = VK_FORMAT_D24_UNORM_S8_UINT;
  ko_sampler *ds = sampler(info);
  // With that mode on, the second component takes the first one's value, 1; otherwise it keeps its
  // own, 2.
  EXPECT_EQ(entry_of(dev, ds)->fp32[1], dev->use_z24uint_s8uint ? 1u : 2u);
  destroy(ds);
  destroy(i);
  EXPECT_EQ(host.live, baseline);
}

TEST_F(KoSamplers, CaptureReplayAndExhaustion) {
  open_gpu("830");
  const int baseline = host.live;
  VkSamplerCustomBorderColorCreateInfoEXT cb = {VK_STRUCTURE_TYPE_SAMPLER_CUSTOM_BORDER_COLOR_CREATE_INFO_EXT};
  VkSamplerCreateInfo info = sampler_info();
  info.pNext = &cb;
  info.borderColor = VK_BORDER_COLOR_FLOAT_CUSTOM_EXT;
  std::vector<ko_sampler *> all;
  // Takes every custom slot, so the next creation has to fail.
  for (uint32_t n = 0; n < KO_MAX_CUSTOM_BORDER_COLORS; n++) all.push_back(sampler(info));
  VkSampler extra = VK_NULL_HANDLE;
  // Calls the entry point directly because failure is the expected result; the handle must stay
  // null.
  EXPECT_EQ(ko_CreateSampler(device(), &info, nullptr, &extra), VK_ERROR_OUT_OF_DEVICE_MEMORY);
  EXPECT_EQ(extra, VK_NULL_HANDLE);

  // Slot 7's capture data replays only once its sampler is gone.
  uint32_t slot = ~0u;
  VkSamplerCaptureDescriptorDataInfoEXT qi = {VK_STRUCTURE_TYPE_SAMPLER_CAPTURE_DESCRIPTOR_DATA_INFO_EXT, nullptr,
                                              ko_sampler_to_handle(all[7])};
  ASSERT_EQ(ko_GetSamplerOpaqueCaptureDescriptorDataEXT(device(), &qi, &slot), VK_SUCCESS);
  EXPECT_EQ(slot, 7u);
  // Points at slot itself, so changing that variable later changes which slot is asked for.
  VkOpaqueCaptureDescriptorDataCreateInfoEXT replay = {VK_STRUCTURE_TYPE_OPAQUE_CAPTURE_DESCRIPTOR_DATA_CREATE_INFO_EXT,
                                                      nullptr, &slot};
  cb.pNext = &replay;
  EXPECT_EQ(ko_CreateSampler(device(), &info, nullptr, &extra), VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS);
  destroy(all[7]);
  // Frees a second slot, so one is left for the ordinary creation after the replay.
  destroy(all[8]);
  all[7] = sampler(info);
  EXPECT_EQ(all[7]->border_color_slot, 7u);
  // One past the last valid slot, so the replay is refused for its range and not because the slot
  // is taken.
  slot = KO_MAX_CUSTOM_BORDER_COLORS;
  EXPECT_EQ(ko_CreateSampler(device(), &info, nullptr, &extra), VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS);
  // Without the replay request the driver picks the slot itself again.
  cb.pNext = nullptr;
  all[8] = sampler(info); // the lowest free slot
  EXPECT_EQ(all[8]->border_color_slot, 8u);

  // Samplers without a custom colour report no slot.
  ko_sampler *plain = sampler(sampler_info());
  qi.sampler = ko_sampler_to_handle(plain);
  ASSERT_EQ(ko_GetSamplerOpaqueCaptureDescriptorDataEXT(device(), &qi, &slot), VK_SUCCESS);
  // The variable held KO_MAX_CUSTOM_BORDER_COLORS before the call, so the 0 was really written.
  EXPECT_EQ(slot, 0u);
  destroy(plain);
  for (ko_sampler *s : all) destroy(s);
  EXPECT_EQ(host.live, baseline);
}

TEST_F(KoSamplers, CustomColoursNeedTheFeature) {
  open_gpu("740", false);
  VkSamplerCreateInfo info = sampler_info();
  info.borderColor = VK_BORDER_COLOR_INT_CUSTOM_EXT;
  VkSampler s = VK_NULL_HANDLE;
  // The error is the same as when all slots are used up, although no slot is taken on this device.
  EXPECT_EQ(ko_CreateSampler(device(), &info, nullptr, &s), VK_ERROR_OUT_OF_DEVICE_MEMORY);
  EXPECT_EQ(s, VK_NULL_HANDLE);
}

} // namespace

} // namespace sampler_test
