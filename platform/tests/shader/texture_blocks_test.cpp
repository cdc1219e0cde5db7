/* Block-compressed textures on the simulated texture unit: texel fetches
 * (isam) of BC, ETC2/EAC and ASTC images on an A6XX, an A7XX and an A8XX,
 * against decoders of other origin: libsquish for BC1 to BC5, Pillow for
 * BC6H and BC7, blocks of each ETC2 and EAC mode worked by hand, and ARM's
 * astcenc for the LDR and HDR ASTC images it compressed itself. */
#include <gtest/gtest.h>

#include <ombrel/kgsl_sim.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <squish.h>

#include "expect_assemble.h"

namespace texture_blocks_test {

namespace {

struct Chip {
  const char *name;
  uint32_t chip_id, gen;
};
const Chip chips[] = {{"A630", 0x06030000, 6}, {"A740", 0x43050a01, 7}, {"A830", 0x44050001, 8}};

constexpr uint64_t base = 0x100000000ull;
/* The output (four floats per texel), the descriptor set, then the image. */
constexpr uint64_t out_at = 0, set_at = 65536, image_at = 69632;
constexpr uint32_t max_texels = 4096;

/* A 2D image of a block format, w x h texels, with its blocks given in rows. */
struct Image {
  uint32_t code, block_w, block_h, block_bytes, w, h;
  bool srgb = false;
  std::vector<uint8_t> blocks;
  uint32_t blocks_x() const { return (w + block_w - 1) / block_w; }
  uint32_t blocks_y() const { return (h + block_h - 1) / block_h; }
};

/* Fetches every texel of the image with isam as four floats. */
bool fetch_all(const Chip &chip, const Image &img, std::vector<float> &out, std::string &fault) {
  const uint32_t texels = img.w * img.h;
  std::vector<uint32_t> mem(1 << 18, 0);
  uint8_t *bytes = (uint8_t *)mem.data();
  const uint32_t bx = img.blocks_x(), by = img.blocks_y(), cpp = img.block_bytes;
  const uint32_t pitch = (bx * cpp + 63) / 64 * 64;
  for (uint32_t y = 0; y < by; y++)
    memcpy(bytes + image_at + (uint64_t)y * pitch, &img.blocks[y * bx * cpp], bx * cpp);
  uint32_t *d = &mem[set_at / 4];
  const uint64_t image = base + image_at;
  if (chip.gen >= 8) {
    d[0] = (uint32_t)image;
    d[1] = (uint32_t)(image >> 32) | 1u << 17 | 1u << 20;
    d[2] = img.w | img.h << 15;
    d[3] = img.code | 3u << 10 | 4u << 13 | 5u << 16 | 6u << 19;
    d[4] = img.srgb ? 1u << 5 : 0;
    d[6] = pitch << 3;
    d[7] = 64;
  } else {
    d[0] = (img.srgb ? 4u : 0) | 0u << 4 | 1u << 7 | 2u << 10 | 3u << 13 | img.code << 22;
    d[1] = img.w | img.h << 15;
    d[2] = pitch << 7 | 1u << 29;
    d[3] = 64;
    d[4] = (uint32_t)image;
    d[5] = (uint32_t)(image >> 32) | 1u << 17;
  }
  /* r1.xy = the texel of fiber r0.x; four stores of r2 at 4 * r0.x + c */
  char text[2048];
  auto store = [](unsigned value_reg, unsigned coord_reg) {
    const uint64_t w = 6ull << 61 | 29ull << 14 | 6ull << 20 | 2ull << 52 | 3ull << 49 | (uint64_t)value_reg << 32 |
                       (uint64_t)coord_reg << 24;
    char b[32];
    snprintf(b, sizeof b, "raw 0x%016llx\n", (unsigned long long)w);
    return std::string(b);
  };
  snprintf(text, sizeof text,
           "shl.b r4.y, r4.x, 6\n(rpt5)nop\nadd.u r0.x, r0.x, r4.y\n"
           "mov.u32u32 r1.z, %u\n(rpt5)nop\n"
           "and.b r1.x, r0.x, r1.z\nshr.b r1.y, r0.x, %u\n(rpt5)nop\n"
           "isam.base0 (f32)(xyzw)r2.x, r1.x, s#0, t#0\n(sy)nop\n"
           "shl.b r3.x, r0.x, 2\n(rpt5)nop\nadd.u r3.y, r3.x, 1\nadd.u r3.z, r3.x, 2\nadd.u r3.w, r3.x, 3\n(rpt5)nop\n",
           img.w - 1, 31 - __builtin_clz(img.w));
  const std::string program = text + store(8, 12) + store(9, 13) + store(10, 14) + store(11, 15) + "end\n";
  const std::vector<uint64_t> code = assemble(chip.gen, program);
  ombrel_kgsl_range range = {base, mem.data(), mem.size() * 4};
  ombrel_kgsl_slot storage[1] = {{base + out_at, max_texels * 16}};
  std::vector<uint32_t> consts(16, 0);
  ombrel_kgsl_compute c = {};
  c.chip_id = chip.chip_id;
  c.wave_size = 64;
  c.code = code.data();
  c.code_count = code.size();
  c.consts = consts.data();
  c.const_count = consts.size();
  c.ranges = &range;
  c.range_count = 1;
  c.storage = storage;
  c.storage_count = 1;
  c.local_size[0] = 64;
  c.local_size[1] = c.local_size[2] = 1;
  c.groups[0] = texels / 64;
  c.groups[1] = c.groups[2] = 1;
  c.local_id_reg = 0; /* r0.x */
  c.wgid_reg = 16;    /* r4.x */
  c.shared_size = 4096;
  c.private_size = 64;
  c.descriptor_sets[0] = base + set_at;
  c.max_instructions = 1u << 24;
  ombrel_kgsl_compute_result result = {};
  if (ombrel_kgsl_run_compute(&c, &result) != 0) {
    fault = result.fault;
    return false;
  }
  out.assign((const float *)bytes, (const float *)bytes + 4 * texels);
  return true;
}

class TextureBlocks : public ::testing::TestWithParam<Chip> {};

bool run(const std::string &cmd) { return std::system(("(" + cmd + ") > /dev/null 2>&1").c_str()) == 0; }

std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}


std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (uint8_t &b : v) b = (uint8_t)rng();
  return v;
}

/* Compares the fetched texels with a reference's within `tolerance`. */
void expect_near(const std::vector<float> &got, const std::vector<float> &want, float tolerance, const char *what) {
  int bad = 0;
  for (size_t i = 0; i < want.size(); i++)
    if (!(std::fabs(got[i] - want[i]) <= tolerance) && ++bad <= 8)
      ADD_FAILURE() << what << ": texel " << i / 4 << " channel " << i % 4 << " is " << got[i] << ", not " << want[i];
  EXPECT_EQ(bad, 0) << what;
}

} // namespace

/* BC1 to BC5 from random blocks against libsquish, which widens 5- and
 * 6-bit colours by replicating bits and interpolates in 8 bits, truncating,
 * where the unit interpolates the exact values: they differ by less than 1.5
 * steps of 1/255. BC1's three-colour blocks (about half) give transparent
 * black. libsquish decodes BC4 channel blocks as the alpha of BC3. */
TEST_P(TextureBlocks, BcMatchesLibsquish) {
  const Chip &chip = GetParam();
  struct Row {
    const char *name;
    uint32_t code, bytes;
    int flags, channels; /* libsquish's, and the channel blocks of BC4 and BC5 */
  } rows[] = {{"BC1", 179, 8, squish::kDxt1, 0},  {"BC2", 180, 16, squish::kDxt3, 0},
              {"BC3", 181, 16, squish::kDxt5, 0}, {"BC4 unorm", 183, 8, squish::kDxt5, 1},
              {"BC5 unorm", 187, 16, squish::kDxt5, 2}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    Image img = {r.code, 4, 4, r.bytes, 64, 32};
    img.blocks = random_bytes(img.blocks_x() * img.blocks_y() * r.bytes, r.code);
    std::vector<float> got, want(4 * img.w * img.h);
    std::string fault;
    ASSERT_TRUE(fetch_all(chip, img, got, fault)) << fault;
    for (uint32_t by = 0; by < img.blocks_y(); by++)
      for (uint32_t bx = 0; bx < img.blocks_x(); bx++) {
        const uint8_t *block = &img.blocks[(by * img.blocks_x() + bx) * r.bytes];
        uint8_t rgba[2][64];
        if (r.channels) {
          for (int ch = 0; ch < r.channels; ch++) {
            uint8_t bc3[16] = {};
            memcpy(bc3, block + 8 * ch, 8);
            squish::Decompress(rgba[ch], bc3, r.flags);
          }
        } else {
          squish::Decompress(rgba[0], block, r.flags);
        }
        for (uint32_t t = 0; t < 16; t++) {
          float *w = &want[4 * ((4 * by + t / 4) * img.w + 4 * bx + t % 4)];
          for (unsigned k = 0; k < 4; k++) w[k] = rgba[0][4 * t + k] / 255.0f;
          if (r.channels) {
            w[0] = rgba[0][4 * t + 3] / 255.0f;
            w[1] = r.channels == 2 ? rgba[1][4 * t + 3] / 255.0f : 0;
            w[2] = 0, w[3] = 1;
          }
        }
      }
    expect_near(got, want, 1.5f / 255, r.name);
  }
}

/* Blocks worked by hand from the published formats, with the texels they
 * give: one of each ETC2 and EAC mode, signed BC4 and BC5 (which libsquish
 * does not decode) with each kind of index, and a signed BC6H block (Pillow
 * decodes unsigned ones only). */
TEST_P(TextureBlocks, WorkedBlocks) {
  const Chip &chip = GetParam();
  auto c8 = [](float r, float g, float b, float a = 255) { return std::vector<float>{r / 255, g / 255, b / 255, a / 255}; };
  struct Row {
    const char *name;
    uint32_t code;
    std::vector<uint8_t> block;
    std::vector<std::pair<std::pair<uint32_t, uint32_t>, std::vector<float>>> texels;
  } rows[] = {
      /* halves (170, 51, 0) and (85, 204, 255), tables 0 and 7 */
      {"individual", 176, {0xa5, 0x3c, 0x0f, 0x1c, 0x12, 0x00, 0x10, 0x01},
       {{{0, 0}, c8(178, 59, 8)}, {{3, 0}, c8(0, 21, 72)}, {{2, 1}, c8(38, 157, 208)}, {{1, 3}, c8(172, 53, 2)},
        {{3, 3}, c8(132, 251, 255)}}},
      /* red overflows: T mode, (221, 34, 153) and (68, 136, 204) at distance 32 */
      {"T", 176, {0xf9, 0x29, 0x48, 0xcb, 0x00, 0x22, 0x00, 0x30},
       {{{0, 0}, c8(221, 34, 153)}, {{1, 0}, c8(100, 168, 236)}, {{0, 1}, c8(68, 136, 204)},
        {{1, 1}, c8(36, 104, 172)}}},
      /* green overflows: H mode, (170, 102, 238) and (51, 85, 153) at distance 32 */
      {"H", 176, {0x53, 0xeb, 0x1a, 0xce, 0x00, 0x22, 0x00, 0x30},
       {{{0, 0}, c8(202, 134, 255)}, {{1, 0}, c8(138, 70, 206)}, {{0, 1}, c8(83, 117, 185)},
        {{1, 1}, c8(19, 53, 121)}}},
      /* blue overflows: planar, origin (130, 2, 121), (65, 129, 255) across, (0, 4, 130) down */
      {"planar", 176, {0x40, 0x02, 0xfb, 0x22, 0x81, 0xf8, 0x00, 0xa0},
       {{{0, 0}, c8(130, 2, 121)}, {{3, 0}, c8(81, 97, 222)}, {{0, 3}, c8(33, 4, 128)}, {{2, 1}, c8(65, 66, 190)}}},
      /* not opaque: the first modifier is 0, the third transparent black */
      {"punch-through", 178, {0x50, 0xa0, 0x28, 0x20, 0x00, 0x22, 0x00, 0x30},
       {{{0, 0}, c8(82, 165, 41)}, {{1, 0}, c8(99, 182, 58)}, {{0, 1}, c8(0, 0, 0, 0)}, {{1, 1}, c8(65, 148, 24)}}},
      /* base 100, multiplier 3, table 13 */
      {"R11 unorm", 173, {0x64, 0x3d, 0xe0, 0x06, 0x00, 0x00, 0x00, 0x00},
       {{{0, 0}, {1020 / 2047.0f, 0, 0, 1}}, {{1, 0}, {564 / 2047.0f, 0, 0, 1}}, {{0, 1}, {780 / 2047.0f, 0, 0, 1}}}},
      /* base -100, multiplier 0: the modifiers unscaled */
      {"R11 snorm", 174, {0x9c, 0x0d, 0xe0, 0x06, 0x00, 0x00, 0x00, 0x00},
       {{{0, 0}, {-791 / 1023.0f, 0, 0, 1}}, {{1, 0}, {-810 / 1023.0f, 0, 0, 1}}, {{3, 3}, {-801 / 1023.0f, 0, 0, 1}}}},
      /* -100 and 50: four interpolated values and the extremes; codes 2, 6,
       * 7, 1 and 0 */
      {"BC4 snorm", 185, {0x9c, 0x32, 0xf2, 0x03, 0, 0, 0, 0},
       {{{0, 0}, {-350 / 635.0f, 0, 0, 1}}, {{1, 0}, {-1, 0, 0, 1}}, {{2, 0}, {1, 0, 0, 1}},
        {{3, 0}, {50 / 127.0f, 0, 0, 1}}, {{0, 1}, {-100 / 127.0f, 0, 0, 1}}}},
      /* green 127 and -127: six interpolated values */
      {"BC5 snorm", 189, {0x9c, 0x32, 0xf2, 0x03, 0, 0, 0, 0, 0x7f, 0x81, 0xf2, 0x03, 0, 0, 0, 0},
       {{{0, 0}, {-350 / 635.0f, 5 / 7.0f, 0, 1}}, {{1, 0}, {-1, -3 / 7.0f, 0, 1}}, {{2, 0}, {1, -5 / 7.0f, 0, 1}},
        {{3, 0}, {50 / 127.0f, -1, 0, 1}}, {{0, 1}, {-100 / 127.0f, 1, 0, 1}}}},
      /* BC6H signed, mode 3 (one region, 10-bit endpoints): (-256, 0, 511)
       * and (256, -511, 1) widen to (-16416, 0, 0x7fff) and (16416, -0x7fff,
       * 96), halves 0xbe1f, 0 and 0x7bff, 0x3e1f, 0xfbff and 93; texel 1 has
       * the last weight */
      {"BC6H signed", 191, {0x03, 0x60, 0x00, 0xfe, 0x03, 0x28, 0xc0, 0x00, 0xf0, 0, 0, 0, 0, 0, 0, 0},
       {{{0, 0}, {-1.5302734375f, 0, 65504, 1}}, {{1, 0}, {1.5302734375f, -65504, 93 / 16777216.0f, 1}},
        {{2, 0}, {-1.5302734375f, 0, 65504, 1}}}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    Image img = {r.code, 4, 4, uint32_t(r.block.size()), 64, 32};
    for (uint32_t i = 0; i < img.blocks_x() * img.blocks_y(); i++)
      img.blocks.insert(img.blocks.end(), r.block.begin(), r.block.end());
    std::vector<float> got;
    std::string fault;
    ASSERT_TRUE(fetch_all(chip, img, got, fault)) << fault;
    for (const auto &t : r.texels)
      for (unsigned k = 0; k < 4; k++)
        EXPECT_NEAR(got[4 * (t.first.second * img.w + t.first.first) + k], t.second[k], 1e-6)
            << "(" << t.first.first << ", " << t.first.second << ") channel " << k;
  }
}

/* BC7 and BC6H (unsigned) from random blocks against Pillow's decoders
 * (run by the format library's script): BC7 exactly, BC6H's half floats
 * as Pillow's 8-bit values of them, within one step. */
TEST_P(TextureBlocks, BptcMatchesPillow) {
  const Chip &chip = GetParam();
  for (const bool bc7 : {true, false}) {
    SCOPED_TRACE(bc7 ? "BC7" : "BC6H");
    Image img = {bc7 ? 192u : 190u, 4, 4, 16, 64, 32};
    img.blocks = random_bytes(img.blocks_x() * img.blocks_y() * 16, bc7 ? 7 : 6);
    std::vector<float> got;
    std::string fault;
    ASSERT_TRUE(fetch_all(chip, img, got, fault)) << fault;
    char dir[] = "/tmp/bptc_test_XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string d = dir;
    std::ofstream(d + "/blocks", std::ios::binary)
        .write((const char *)img.blocks.data(), (std::streamsize)img.blocks.size());
    ASSERT_TRUE(run(std::string(OMBREL_PIL_PYTHON) + " " + OMBREL_BCN_REFERENCE + " " + (bc7 ? "7" : "6") + " " +
                    std::to_string(img.w) + " " + std::to_string(img.h) + " < " + d + "/blocks > " + d + "/rgba"));
    std::vector<uint8_t> want = read_file(d + "/rgba");
    run("rm -rf " + d);
    ASSERT_EQ(want.size(), 4u * img.w * img.h);
    // BC7's reserved mode (a first byte of 0) is transparent black, which
    // Pillow makes opaque.
    int reserved = 0;
    for (uint32_t t = 0; bc7 && t < img.w * img.h; t++)
      if (img.blocks[((t / img.w / 4) * img.blocks_x() + t % img.w / 4) * 16] == 0)
        want[4 * t + 3] = 0, reserved += t % img.w % 4 == 0 && t / img.w % 4 == 0;
    if (bc7) {
      EXPECT_GT(reserved, 0) << "no block of the reserved mode";
    }
    int bad = 0;
    for (size_t i = 0; i < want.size(); i++) {
      const float g = bc7 || i % 4 == 3 ? got[i] : std::fmin(std::fmax(got[i], 0.0f), 1.0f);
      if (!(std::fabs(g * 255 - want[i]) <= (bc7 ? 1e-3f : 1.0f)) && ++bad <= 8)
        ADD_FAILURE() << "texel " << i / 4 << " channel " << i % 4 << " is " << got[i] << ", not " << int(want[i]);
    }
    EXPECT_EQ(bad, 0);
  }
}

namespace {

/* A test image: gradients, noise, flat squares (which astcenc writes as
 * void-extent blocks) and an alpha of its own, so that the encoder picks
 * partitions, dual planes and many block modes. */
std::vector<uint8_t> test_picture(uint32_t w, uint32_t h) {
  std::mt19937 rng(7);
  std::vector<uint8_t> p(4 * w * h);
  for (uint32_t y = 0; y < h; y++)
    for (uint32_t x = 0; x < w; x++) {
      uint8_t *t = &p[4 * (y * w + x)];
      const uint32_t region = (x / 16 + y / 16) % 4;
      if (region == 0) {
        t[0] = 40, t[1] = 200, t[2] = 90, t[3] = 255;
      } else if (region == 1) {
        t[0] = uint8_t(4 * x), t[1] = uint8_t(8 * y), t[2] = uint8_t(255 - 4 * x), t[3] = uint8_t(16 * (y % 16));
      } else {
        t[0] = uint8_t(rng()), t[1] = uint8_t(rng() | 0x80), t[2] = uint8_t(x * y), t[3] = uint8_t(rng());
      }
    }
  return p;
}

} // namespace

/* ASTC LDR, linear and sRGB, for block sizes from 4x4 to 12x12: astcenc
 * compresses the test picture and decompresses its blocks to 8-bit texels;
 * the unit's texels of the same blocks, as 8-bit values (its sRGB colour
 * encoded again), are the same. */
TEST_P(TextureBlocks, AstcMatchesAstcenc) {
  const Chip &chip = GetParam();
  const std::string astcenc = OMBREL_ASTCENC;
  char dir[] = "/tmp/astc_test_XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string d = dir;
  const uint32_t w = 64, h = 32;
  /* an uncompressed 32-bit TGA, rows from the top */
  std::vector<uint8_t> tga = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(w), uint8_t(w >> 8), uint8_t(h),
                              uint8_t(h >> 8), 32, 0x28};
  const std::vector<uint8_t> pic = test_picture(w, h);
  for (uint32_t i = 0; i < w * h; i++)
    tga.insert(tga.end(), {pic[4 * i + 2], pic[4 * i + 1], pic[4 * i], pic[4 * i + 3]});
  std::ofstream(d + "/in.tga", std::ios::binary).write((const char *)tga.data(), (std::streamsize)tga.size());
  struct Size {
    uint32_t code, bw, bh;
  } sizes[] = {{193, 4, 4}, {194, 5, 4}, {197, 6, 6}, {200, 8, 8}, {201, 10, 5}, {206, 12, 12}};
  for (const Size &z : sizes)
    for (bool srgb : {false, true}) {
      const std::string name = std::to_string(z.bw) + "x" + std::to_string(z.bh) + (srgb ? " sRGB" : "");
      SCOPED_TRACE(name);
      const std::string c = srgb ? "s" : "l", blocks = d + "/o.astc", ktx = d + "/o.ktx";
      ASSERT_TRUE(run(astcenc + " -c" + c + " " + d + "/in.tga " + blocks + " " + std::to_string(z.bw) + "x" +
                      std::to_string(z.bh) + " -medium"));
      ASSERT_TRUE(run(astcenc + " -d" + c + " " + blocks + " " + ktx));
      const std::vector<uint8_t> file = read_file(blocks), out = read_file(ktx);
      Image img = {z.code, z.bw, z.bh, 16, w, h};
      img.srgb = srgb;
      ASSERT_EQ(file.size(), 16 + 16 * img.blocks_x() * img.blocks_y());
      img.blocks.assign(file.begin() + 16, file.end());
      /* KTX: a 64-byte header, its key/value bytes, the image's size, rows */
      ASSERT_GE(out.size(), 68u);
      uint32_t kv;
      memcpy(&kv, &out[60], 4);
      ASSERT_EQ(out.size(), 68 + kv + 4 * w * h);
      const uint8_t *want = &out[68 + kv];
      std::vector<float> got;
      std::string fault;
      ASSERT_TRUE(fetch_all(chip, img, got, fault)) << fault;
      int bad = 0;
      for (uint32_t i = 0; i < 4 * w * h; i++) {
        float f = got[i];
        if (srgb && i % 4 < 3) f = f <= 0.0031308f ? f * 12.92f : 1.055f * std::pow(f, 1 / 2.4f) - 0.055f;
        const int v = int(std::lround(f * 255));
        if (v != want[i] && ++bad <= 8)
          ADD_FAILURE() << name << ": texel (" << i / 4 % w << ", " << i / 4 / w << ") channel " << i % 4 << " is "
                        << v << " (" << got[i] << "), not " << int(want[i]);
      }
      EXPECT_EQ(bad, 0);
    }
  run("rm -rf " + d);
}

/* ASTC HDR: astcenc compresses the test picture and brighter ones (values
 * to 16, in colour and in grey) with HDR endpoints, colour alone (-ch) and
 * with alpha (-cH), and decodes them to half floats; the unit's texels are
 * those half floats. */
TEST_P(TextureBlocks, AstcHdrMatchesAstcenc) {
  const Chip &chip = GetParam();
  const std::string astcenc = OMBREL_ASTCENC;
  char dir[] = "/tmp/astc_hdr_test_XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string d = dir;
  const uint32_t w = 64, h = 32;
  const std::vector<uint8_t> pic = test_picture(w, h);
  /* the picture as Radiance RGBE, flat scanlines, its colour scaled by up
   * to 16 across; and in grey (its red), which takes the luminance modes */
  for (const bool grey : {false, true}) {
    std::string rgbe =
        "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(h) + " +X " + std::to_string(w) + "\n";
    for (uint32_t i = 0; i < w * h; i++) {
      const float scale = 1.0f + 15.0f * float(i % w) / float(w);
      float c[3], top = 0;
      for (unsigned k = 0; k < 3; k++) top = std::fmax(top, c[k] = pic[4 * i + (grey ? 0 : k)] / 255.0f * scale);
      int e = 0;
      const float m = top > 0 ? std::frexp(top, &e) * 256.0f / top : 0;
      for (unsigned k = 0; k < 3; k++) rgbe += char(uint8_t(c[k] * m));
      rgbe += char(uint8_t(top > 0 ? e + 128 : 0));
    }
    std::ofstream(d + (grey ? "/grey.hdr" : "/bright.hdr"), std::ios::binary)
        .write(rgbe.data(), (std::streamsize)rgbe.size());
  }
  std::vector<uint8_t> tga = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(w), uint8_t(w >> 8), uint8_t(h),
                              uint8_t(h >> 8), 32, 0x28};
  for (uint32_t i = 0; i < w * h; i++)
    tga.insert(tga.end(), {pic[4 * i + 2], pic[4 * i + 1], pic[4 * i], pic[4 * i + 3]});
  std::ofstream(d + "/in.tga", std::ios::binary).write((const char *)tga.data(), (std::streamsize)tga.size());
  struct Run {
    const char *input, *mode;
    uint32_t code, bw, bh;
  } runs[] = {{"in.tga", "h", 193, 4, 4},       {"in.tga", "H", 197, 6, 6},     {"bright.hdr", "h", 200, 8, 8},
              {"bright.hdr", "H", 194, 5, 4},   {"bright.hdr", "H", 206, 12, 12}, {"grey.hdr", "h", 197, 6, 6},
              {"grey.hdr", "H", 201, 10, 5}};
  for (const Run &r : runs) {
    const std::string name = std::string(r.input) + " -c" + r.mode + " " + std::to_string(r.bw) + "x" +
                             std::to_string(r.bh);
    SCOPED_TRACE(name);
    const std::string blocks = d + "/o.astc", ktx = d + "/o.ktx";
    ASSERT_TRUE(run(astcenc + " -c" + r.mode + " " + d + "/" + r.input + " " + blocks + " " + std::to_string(r.bw) +
                    "x" + std::to_string(r.bh) + " -medium"));
    ASSERT_TRUE(run(astcenc + " -d" + r.mode + " " + blocks + " " + ktx));
    const std::vector<uint8_t> file = read_file(blocks), out = read_file(ktx);
    Image img = {r.code, r.bw, r.bh, 16, w, h};
    ASSERT_EQ(file.size(), 16 + 16 * img.blocks_x() * img.blocks_y());
    img.blocks.assign(file.begin() + 16, file.end());
    /* KTX of half floats: luminance from the grey picture, RGB from the
     * bright one, RGBA else */
    ASSERT_GE(out.size(), 68u);
    uint32_t kv;
    memcpy(&kv, &out[60], 4);
    const uint32_t channels = uint32_t((out.size() - 68 - kv) / (2 * w * h));
    ASSERT_TRUE(channels == 1 || channels == 3 || channels == 4) << channels;
    ASSERT_EQ(out.size(), 68 + kv + 2 * channels * w * h);
    std::vector<float> got;
    std::string fault;
    ASSERT_TRUE(fetch_all(chip, img, got, fault)) << fault;
    int bad = 0;
    for (uint32_t i = 0; i < 4 * w * h; i++) {
      uint16_t half = 0x3c00;
      const uint32_t c = channels == 1 ? 0 : i % 4;
      if (i % 4 < std::max(channels, 3u)) memcpy(&half, &out[68 + kv + 2 * (i / 4 * channels + c)], 2);
      const int e = half >> 10 & 31, m = half & 1023;
      const float want = e ? std::ldexp(float(1024 + m), e - 25) : std::ldexp(float(m), -24);
      if (got[i] != (half >> 15 ? -want : want) && ++bad <= 8)
        ADD_FAILURE() << name << ": texel (" << i / 4 % w << ", " << i / 4 / w << ") channel " << i % 4 << " is "
                      << got[i] << ", not " << want;
    }
    EXPECT_EQ(bad, 0);
  }
  run("rm -rf " + d);
}

INSTANTIATE_TEST_SUITE_P(Chips, TextureBlocks, ::testing::ValuesIn(chips),
                         [](const ::testing::TestParamInfo<Chip> &i) { return std::string(i.param.name); });

} // namespace texture_blocks_test
