// Subsampled images: the metadata records as written, the coordinate IR run
// by the interpreter, and the apron rectangles between bins.
#include <cstring>
#include <vector>

#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_constant_eval.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/pyr/pyr_print.h"
#include "ko_cmd_fixture.h"
#include "pyr_interp.h"
#include "pyr_validate.h"
#include "zelphi/vulkan/ko_render_pass.h"
#include "zelphi/vulkan/ko_subsampled.h"

namespace subsampled_test {

namespace {

// One memory-write packet decoded back into the record it puts in memory. Counted from the
// record's start, the header takes bytes 0 to 15, bins_per_row is at byte 16 and the 16-byte
// entries begin at byte 32.
struct Record {
  uint64_t address;
  float header[4];
  uint32_t bins_per_row;
  std::vector<std::array<float, 4>> entries;
};

// Turns each type 7 KO_CP_MEM_WRITE packet into one Record, in stream order, and skips the other
// packets. The tests count on one packet per layer when they compare the size of the result.
std::vector<Record> records(const std::vector<DecodedPacket> &packets) {
  std::vector<Record> out;
  for (const DecodedPacket &p : packets) {
    if (p.type != 7 || p.code != KO_CP_MEM_WRITE) continue;
    Record r = {};
    // The low address word comes first. The high word is widened before the shift, since shifting
    // a 32-bit value by 32 is undefined.
    r.address = p.payload[0] | uint64_t(p.payload[1]) << 32;
    memcpy(r.header, &p.payload[2], 16);
    r.bins_per_row = p.payload[6];
    // Entries start at dword 10: two address dwords and then the 32 bytes that precede them in the
    // record. A payload of 18 dwords gives entries at 10 and 14; a trailing piece shorter than
    // four dwords is dropped.
    for (size_t i = 10; i + 4 <= p.payload.size(); i += 4) {
      std::array<float, 4> e;
      memcpy(e.data(), &p.payload[i], 16);
      r.entries.push_back(e);
    }
    out.push_back(r);
  }
  return out;
}

class KoSubsampled : public KoCmd {
protected:
  // Destroys users before what they use, and all of it before the base TearDown, while the device
  // handle still works.
  void TearDown() override {
    if (dev) {
      VkDevice d = ko_device_to_handle(dev);
      if (fb) ko_DestroyFramebuffer(d, fb, nullptr);
      if (pass) ko_DestroyRenderPass(d, pass, nullptr);
      if (view) ko_DestroyImageView(d, view, nullptr);
      if (image) ko_DestroyImage(d, image, nullptr);
    }
    KoCmd::TearDown();
  }

  // A subsampled colour image with density-map offsets, rendered by a pass
  // of one subpass, as the current pass of the command buffer.
  void setup(uint32_t w, uint32_t h, uint32_t layers) {
    VkDevice d = ko_device_to_handle(dev);
    VkImageCreateInfo i = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    // The offset flag matters to the expected numbers: it makes the storage larger than the image,
    // so fx() and fy() fall below 1.
    i.flags = VK_IMAGE_CREATE_SUBSAMPLED_BIT_EXT | VK_IMAGE_CREATE_FRAGMENT_DENSITY_MAP_OFFSET_BIT_EXT;
    i.imageType = VK_IMAGE_TYPE_2D;
    i.format = VK_FORMAT_R8G8B8A8_UNORM;
    i.extent = {w, h, 1};
    i.mipLevels = 1, i.arrayLayers = layers;
    i.samples = VK_SAMPLE_COUNT_1_BIT;
    i.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    ASSERT_EQ(ko_CreateImage(d, &i, nullptr, &image), VK_SUCCESS);
    VkImageViewCreateInfo vi = {
        VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,    nullptr, 0, image, VK_IMAGE_VIEW_TYPE_2D_ARRAY, i.format, {},
        {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, layers}};
    ASSERT_EQ(ko_CreateImageView(d, &vi, nullptr, &view), VK_SUCCESS);
    VkAttachmentDescription2 a = {VK_STRUCTURE_TYPE_ATTACHMENT_DESCRIPTION_2};
    a.format = i.format, a.samples = VK_SAMPLE_COUNT_1_BIT;
    a.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR, a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    a.initialLayout = a.finalLayout = VK_IMAGE_LAYOUT_GENERAL;
    VkAttachmentReference2 ref = {VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, nullptr, 0, VK_IMAGE_LAYOUT_GENERAL};
    VkSubpassDescription2 s = {VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_2};
    s.colorAttachmentCount = 1, s.pColorAttachments = &ref;
    VkRenderPassCreateInfo2 ri = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO_2, nullptr, 0, 1, &a, 1, &s};
    ASSERT_EQ(ko_CreateRenderPass2(d, &ri, nullptr, &pass), VK_SUCCESS);
    VkFramebufferCreateInfo fi = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, pass, 1, &view, w, h, layers};
    ASSERT_EQ(ko_CreateFramebuffer(d, &fi, nullptr, &fb), VK_SUCCESS);
    // No render pass is begun. The pass is put straight into the command state for the emit calls
    // that follow.
    cmd->state.pass = ko_render_pass_from_handle(pass);
    img = ko_image_from_handle(image);
    framebuffer = ko_framebuffer_from_handle(fb);
  }

  // Clears the stream first, so the records returned come from this call alone. Null bins stand
  // for direct rendering and null offsets for an unshifted grid.
  std::vector<Record> emit(const ko_tile_config *bins, const ko_tiling_config &t, const VkOffset2D *offsets) {
    reset_stream();
    ko_emit_subsampled_metadata(cmd, &out, 0, bins, &t, &t.vsc, framebuffer, offsets);
    return records(written());
  }

  // Share of the storage width that the image covers. Multiplying a normalized image coordinate by
  // it gives a normalized storage coordinate: an image of 200 in a storage of 250 would give 0.8.
  float fx() const { return float(img->vk.extent.width) / float(img->layout[0].width); }
  float fy() const { return float(img->vk.extent.height) / float(img->layout[0].height); }

  VkImage image = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  VkRenderPass pass = VK_NULL_HANDLE;
  VkFramebuffer fb = VK_NULL_HANDLE;
  ko_image *img = nullptr;
  ko_framebuffer *framebuffer = nullptr;
};

// Builds a one-tile bin that is visible in view 0 only, with its storage rectangle and fragment
// area in slot 0.
ko_tile_config bin(uint32_t col, uint32_t row, VkRect2D storage, uint32_t fw = 1, uint32_t fh = 1) {
  ko_tile_config b = {};
  b.column = col, b.row = row, b.width = b.height = 1;
  // Must be set by hand: the zero left by the initializer would name bin 0 as the holder.
  b.merged_into = KO_TILE_NOT_MERGED;
  b.visible_views = 1;
  b.uses_frag_area = true;
  // A full-rate bin keeps scaled_views at 0 and its fragment area at zero, so the code under test
  // must not divide by that area.
  if (fw != 1 || fh != 1) {
    b.scaled_views = 1;
    b.frag_area[0] = {fw, fh};
  }
  b.storage[0] = storage;
  return b;
}

// Both without bins and with too many of them, the metadata falls back to a single bin that covers
// the whole image and only scales from image to storage size.
TEST_F(KoSubsampled, DirectRenderingAndTooManyBins) {
  for (const char *gpu : {"618", "740", "830"}) {
    SCOPED_TRACE(gpu);
    restart(gpu);
    setup(200, 100, 2);
    ko_tiling_config t = {{96, 96}, false, {{0, 0}}};
    for (const bool many : {false, true}) {
      std::vector<ko_tile_config> bins;
      if (many) {
        t.vsc.tile_grid = {24, 22}; // 528 bins: more than a record holds
        bins.assign(528, bin(0, 0, {}));
      }
      std::vector<Record> r = emit(many ? bins.data() : nullptr, t, nullptr);
      ASSERT_EQ(r.size(), 2u); // one record per framebuffer layer
      for (uint32_t layer = 0; layer < 2; layer++) {
        // A record is 8224 bytes: 32 before the entries and 512 entries of 16. That is why 528
        // bins do not fit, and why layer 1 lies 8224 bytes after layer 0.
        EXPECT_EQ(r[layer].address, img->iova + img->subsampled_metadata_offset + layer * 8224u);
        EXPECT_EQ(r[layer].header[0], 1.0f);
        EXPECT_EQ(r[layer].header[1], 1.0f);
        EXPECT_EQ(r[layer].header[2], 0.0f);
        EXPECT_EQ(r[layer].bins_per_row, 1u);
        ASSERT_EQ(r[layer].entries.size(), 1u);
        EXPECT_EQ(r[layer].entries[0], (std::array<float, 4>{fx(), fy(), 0, 0}));
      }
      EXPECT_LT(fx(), 1.0f); // the storage is larger for the offsets
    }
    // The records are written by the command stream, so a wait for those writes has to stay
    // pending for whoever reads them later.
    EXPECT_TRUE(cmd->state.cache.pending_bits & KO_FLUSH_WAIT_MEM_WRITES);
  }
}

TEST_F(KoSubsampled, BinEntriesFollowTheShiftedGrid) {
  start("740");
  setup(192, 96, 1);
  // The shift has the opposite sign of the offset. The temporary vectors live until the end of the
  // full expression, so their data pointers hold for the call.
  ASSERT_EQ(ko_subsampled_grid_shift(std::vector<VkOffset2D>{{-3, 0}}.data(), 0,
                                     std::vector<ko_tiling_config>{{{96, 96}, false, {}}}.data())
                .x,
            3);
  const ko_tiling_config t = {{96, 96}, false, {{2, 1}}};
  // Bin 0 at full rate; bin 1 at half rate in both axes, stored at (150, 10).
  std::vector<ko_tile_config> bins = {bin(0, 0, {{0, 0}, {93, 96}}), bin(1, 0, {{150, 10}, {50, 48}}, 2, 2)};
  // With this flag clear the expected entry is the plain identity, not fx() and fy().
  bins[0].uses_frag_area = false;
  const VkOffset2D offsets[1] = {{-3, 0}};
  std::vector<Record> r = emit(bins.data(), t, offsets);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].header[0], 192.0f / 96);
  EXPECT_EQ(r[0].header[1], 1.0f);
  // The column is the coordinate times header[0] plus this shift. Pixel 93 gives 93 / 192 * 2 + 3
  // / 96 = 1, exactly the start of column 1.
  EXPECT_EQ(r[0].header[2], 3.0f / 96);
  EXPECT_EQ(r[0].bins_per_row, 2u);
  ASSERT_EQ(r[0].entries.size(), 2u);
  EXPECT_EQ(r[0].entries[0], (std::array<float, 4>{1, 1, 0, 0}));
  // Column 1 starts at pixel 96 - 3 = 93: 93 / 2 = 46 storage pixels before.
  const float sw = float(img->layout[0].width), sh = float(img->layout[0].height);
  // The offset is the bin's storage position minus its scaled start in the image. Pixel 93 maps to
  // 46.5 + 104 = 150.5, inside storage column 150.
  EXPECT_EQ(r[0].entries[1], (std::array<float, 4>{fx() / 2, fy() / 2, float(150 - 46) / sw, float(10 - 0) / sh}));
  // A bin merged into another takes the holder's entry.
  bins[0] = bins[1];
  bins[0].column = 0;
  bins[1].merged_into = 0;
  r = emit(bins.data(), t, nullptr);
  // The start is the holder's as well, pixel 0. Using column 1's own start of 96 would give 150 -
  // 48 instead.
  EXPECT_EQ(r[0].entries[1][2], float(150 - 0) / sw);
}

// Aprons come in pairs, one into each of two neighbours. With room for one rectangle the result is
// therefore 0, not half a pair.
TEST_F(KoSubsampled, Aprons) {
  const ko_tiling_config t = {{64, 64}, false, {{2, 1}}};
  VkRect2D dst[8];
  ko_rect2d_float src[8];
  // Full-rate neighbours stored side by side need nothing.
  std::vector<ko_tile_config> bins = {bin(0, 0, {{0, 0}, {64, 64}}), bin(1, 0, {{64, 0}, {64, 64}})};
  EXPECT_EQ(ko_calc_subsampled_aprons(dst, src, 8, 0, bins.data(), &t, &t.vsc, nullptr), 0u);
  // The right one at half rate somewhere else: one pair of 2-pixel aprons.
  bins[1] = bin(1, 0, {{200, 100}, {32, 32}}, 2, 2);
  ASSERT_EQ(ko_calc_subsampled_aprons(dst, src, 8, 0, bins.data(), &t, &t.vsc, nullptr), 2u);
  // Into the left bin, right of its storage, from the right bin's first
  // column (one of its pixels covers two of the left one's).
  EXPECT_EQ(dst[0].offset.x, 64);
  EXPECT_EQ(dst[0].extent.width, 2u);
  EXPECT_EQ(dst[0].offset.y, 0);
  EXPECT_EQ(dst[0].extent.height, 64u);
  // Two full-rate pixels span one half-rate pixel, so the source is 200 to 201 while the
  // destination is 2 wide. Vertically 32 source rows fill 64.
  EXPECT_EQ(src[0].x0, 200.0f);
  EXPECT_EQ(src[0].x1, 201.0f);
  EXPECT_EQ(src[0].y0, 100.0f);
  EXPECT_EQ(src[0].y1, 132.0f);
  // Into the right bin, left of its storage, from the left bin's last four
  // columns.
  EXPECT_EQ(dst[1].offset.x, 198);
  EXPECT_EQ(dst[1].extent.width, 2u);
  EXPECT_EQ(dst[1].offset.y, 100);
  EXPECT_EQ(dst[1].extent.height, 32u);
  // The reverse case: two half-rate pixels span 2 * 2 = 4 full-rate columns, so the source starts
  // at 64 - 4 = 60.
  EXPECT_EQ(src[1].x0, 60.0f);
  EXPECT_EQ(src[1].x1, 64.0f);
  // The caller's capacity bounds what is written.
  EXPECT_EQ(ko_calc_subsampled_aprons(dst, src, 1, 0, bins.data(), &t, &t.vsc, nullptr), 0u);
  // A view the bins are not visible in gets none.
  EXPECT_EQ(ko_calc_subsampled_aprons(dst, src, 8, 1, bins.data(), &t, &t.vsc, nullptr), 0u);
}

// The coordinate mapping as a compute shader: coordinates in, storage
// coordinates stored to binding 1, the record in binding 0.
struct CoordShader {
  pyr_builder b;
  // The type singleton is referenced before the shader is built, and the destructor releases it
  // only after freeing the shader.
  CoordShader() {
    glsl_type_singleton_init_or_ref();
    b = pyr_builder_init_simple_shader(ZUNA_SHADER_COMPUTE, nullptr, "subsampled");
    b.shader->info.workgroup_size[0] = 1;
  }
  ~CoordShader() {
    ralloc_free(b.shader);
    glsl_type_singleton_decref();
  }
  // Descriptor of a buffer in set 0, reached through the resource index as a shader would.
  pyr_def *buffer(uint32_t binding) {
    pyr_def *index =
        _pyr_build_vulkan_resource_index(&b, 3, 32, pyr_imm_int(&b, 0), {.desc_set = 0, .binding = binding});
    return _pyr_build_load_vulkan_descriptor(&b, 3, 32, index);
  }
  // Two coordinates mean no layer; a third one is the layer, which selects the record. The write
  // mask 0x3 stores x and y, 8 bytes in all.
  void build(const std::vector<float> &coords, bool speculatable) {
    std::vector<pyr_def *> c;
    for (float f : coords) c.push_back(pyr_imm_float(&b, f));
    pyr_def *result =
        ko_get_subsampled_coordinates(&b, pyr_vec(&b, c.data(), uint32_t(c.size())), buffer(0), speculatable);
    _pyr_build_store_ssbo(&b, result, buffer(1), pyr_imm_int(&b, 0), {.write_mask = 0x3, .align_mul = 16});
  }
  // Collects the loads in program order. The tests index the result, so a reordering of the loads
  // in the mapping shows up here.
  std::vector<pyr_intrinsic_instr *> ubo_loads() {
    std::vector<pyr_intrinsic_instr *> out;
    pyr_foreach_block(block, b.impl) {
      pyr_foreach_instr(instr, block) {
        if (instr->type != pyr_instr_type_intrinsic) continue;
        pyr_intrinsic_instr *i = pyr_instr_as_intrinsic(instr);
        if (i->intrinsic == pyr_intrinsic_load_ubo) out.push_back(i);
      }
    }
    return out;
  }
};

// The source must be a constant already; callers fold first. It reads the first component at the
// source's own bit size.
uint64_t const_of(pyr_src src) { return pyr_const_value_as_uint(pyr_src_as_const_value(src)[0], src.def->bit_size); }

TEST(KoSubsampledCoordinates, ConstantLayerFoldsToItsRecord) {
  CoordShader s;
  s.build({0.5f, 0.5f, 2.0f}, true);
  EXPECT_PYR_VALID(s.b.shader);
  // The single | runs both passes in every round, where || would skip folding whenever copy
  // propagation made progress. The loop ends once neither changes anything.
  while (pyr_opt_copy_prop(s.b.shader) | pyr_opt_constant_folding(s.b.shader)) {
  }
  EXPECT_PYR_VALID(s.b.shader);
  auto loads = s.ubo_loads();
  // The header, bins_per_row 16 bytes further on, and the entry of the bin. For layer 2 the first
  // two offsets fold to 16448 and 16464.
  ASSERT_EQ(loads.size(), 3u);
  ASSERT_TRUE(pyr_src_is_const(loads[0]->src[1])) << pyr_shader_as_str(s.b.shader, s.b.shader);
  EXPECT_EQ(const_of(loads[0]->src[1]), 2u * 8224u);
  EXPECT_EQ(const_of(loads[1]->src[1]), 2u * 8224u + 16u);
  EXPECT_TRUE(pyr_intrinsic_get(loads[0], PYR_INTRINSIC_ACCESS) & ACCESS_CAN_SPECULATE);
  // Without a layer the offset folds to 0, and without the speculatable argument the access flag
  // must be absent.
  CoordShader plain;
  plain.build({0.5f, 0.5f}, false);
  EXPECT_PYR_VALID(plain.b.shader);
  pyr_opt_constant_folding(plain.b.shader);
  EXPECT_EQ(const_of(plain.ubo_loads()[0]->src[1]), 0u);
  EXPECT_FALSE(pyr_intrinsic_get(plain.ubo_loads()[0], PYR_INTRINSIC_ACCESS) & ACCESS_CAN_SPECULATE);
}

// A 2 x 2 grid whose entries say which bin was read; coordinates at and past
// the edges stay in their row and inside the record.
TEST(KoSubsampledCoordinates, EdgeCoordinatesStayInTheirRow) {
  std::vector<float> record(8224 / 4, 0.0f);
  record[0] = record[1] = 2.0f; // two bins per axis
  uint32_t two = 2;
  // bins_per_row is an integer in the record, so its bits are copied; assigning 2.0f would store a
  // different bit pattern.
  memcpy(&record[4], &two, 4);
  for (uint32_t k = 0; k < 512; k++) {
    record[8 + 4 * k + 0] = 0.0f, record[8 + 4 * k + 1] = 0.0f; // scale 0: the result is the entry's offset
    // Entry k starts at float 8 + 4 * k, which is byte 32 + 16 * k, and yields k in both axes.
    record[8 + 4 * k + 2] = float(k), record[8 + 4 * k + 3] = float(k);
  }
  struct Case {
    std::vector<float> coords;
    float bin;
  };
  // The index is row * 2 + column. An x of 1.0 scales to column 2 and must stay at 1, so row 1
  // gives 3; an x of -0.5 must stay at column 0, giving 2. A y of 300 scales to row 600, index
  // 1200, which must end at the last entry, 511.
  for (const Case &c : {Case{{0.25f, 0.25f}, 0}, Case{{0.75f, 0.25f}, 1}, Case{{1.0f, 0.25f}, 1},
                        Case{{1.0f, 0.75f}, 3}, Case{{-0.5f, 0.75f}, 2}, Case{{0.25f, 300.0f}, 511}}) {
    SCOPED_TRACE(c.coords[0]);
    CoordShader s;
    s.build(c.coords, false);
    pyr_interp_memory mem;
    pyr_interp_buffer ubo, out;
    ubo.binding = 0;
    ubo.data.resize(8224);
    memcpy(ubo.data.data(), record.data(), 8224);
    out.binding = 1;
    out.data.resize(16);
    mem.buffers = {ubo, out};
    pyr_interp_result r = pyr_interp_run(s.b.shader, pyr_interp_config{}, mem);
    ASSERT_EQ(r.status, pyr_interp_status::ok) << r.message;
    EXPECT_TRUE(r.events.empty());
    float got[2];
    // The interpreter works on the copies held by mem, so the result is read from there and not
    // from the local out.
    memcpy(got, mem.find(0, 1)->data.data(), 8);
    EXPECT_EQ(got[0], c.bin);
  }
}

} // namespace

} // namespace subsampled_test
