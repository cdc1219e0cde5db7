// The render backend of the simulated GPU on fragments, from registers as
// the driver programs them: depth bounds, stencil and depth tests, blending,
// logic ops, write masks, colour formats, multisampled targets and the
// occlusion sample count, against the fragment operations computed here.
#include <gtest/gtest.h>

#include <kgsl/kgsl_abi.h>
#include <ombrel/kgsl_sim.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace output_merger_test {

namespace {

constexpr uint32_t a630 = 0x06030000, a740 = 0x43050a01, a830 = 0x44050001;
constexpr uint32_t chips[] = {a630, a740, a830};

uint32_t fbits(float f) { return std::bit_cast<uint32_t>(f); }
float bitsf(uint32_t u) { return std::bit_cast<float>(u); }
uint32_t log2u(uint32_t v) { return 31 - uint32_t(__builtin_clz(v | 1)); }

// VkBlendFactor to the factor code, and VkLogicOp to the ROP code (its four
// bits reversed).
constexpr uint8_t factor_code[19] = {0x0, 0x1, 0x4, 0x5, 0x8, 0x9, 0x6, 0x7, 0xa, 0xb,
                                     0xc, 0xd, 0xe, 0xf, 0x10, 0x14, 0x15, 0x16, 0x17};
uint32_t rop_code(uint32_t op) { return (op & 1) << 3 | (op & 2) << 1 | (op & 4) >> 1 | (op & 8) >> 3; }

// Memory of the buffers: depth, stencil, then a region per colour target.
constexpr uint64_t depth_at = 0, stencil_at = 0x40000, target_at = 0x100000, target_step = 0x40000;
constexpr uint32_t pitch = 4096;

// A register file as the driver's emitters leave it for a draw in direct
// rendering: every output component written, the whole sample mask, late
// tests, no depth, stencil or colour target until one is added.
struct Regs {
  std::map<uint32_t, uint32_t> r;
  uint32_t chip;
  Regs(uint32_t chip_id = a740, uint32_t samples = 1) : chip(chip_id) {
    const uint32_t l = log2u(samples);
    set(0x8802, l).set(0x8803, l | uint32_t(samples <= 1) << 2);
    set(0x8865, 0x100 | 0xffffu << 16).set(0xa989, 0x100);
    set(0x880d, 0xffffffff).set(0x8870, 1);
  }
  Regs &set(uint32_t reg, uint32_t v) {
    r[reg] = v;
    return *this;
  }
  uint32_t get(uint32_t reg) const { return r.count(reg) ? r.at(reg) : 0; }
  bool gen6() const { return chip >> 24 == 6; }

  // Colour target at location l: buffer info, pitch and base of the view,
  // then the blend control with its write mask.
  Regs &target(uint32_t l, uint64_t base, uint32_t code, uint32_t swap = 0, uint32_t tile = 0, bool srgb = false,
               uint32_t mask = 0xf, uint32_t row_pitch = pitch) {
    set(0x8822 + 8 * l, code | tile << 8 | swap << 13).set(0x8823 + 8 * l, row_pitch / 64).set(0x8824 + 8 * l, 0);
    set(0x8825 + 8 * l, uint32_t(base)).set(0x8826 + 8 * l, uint32_t(base >> 32));
    set(0x8820 + 8 * l, mask << 7).set(0x8821 + 8 * l, 0);
    set(0x880f, (get(0x880f) & ~(1u << l)) | uint32_t(srgb) << l).set(0xa98a, get(0x880f));
    const uint32_t n = std::max(get(0x880c), l + 1);
    return set(0x880c, n).set(0xa98d, n);
  }
  // Vulkan factors and ops; the blend enable bits as the blend emitter sets them.
  Regs &blend(uint32_t l, uint32_t src, uint32_t op, uint32_t dst, uint32_t src_a, uint32_t op_a, uint32_t dst_a) {
    set(0x8820 + 8 * l, (get(0x8820 + 8 * l) & ~7u) | 3);
    const bool dual = src >= 15 || dst >= 15 || src_a >= 15 || dst_a >= 15;
    set(0x8865, get(0x8865) | 1u << l | uint32_t(dual) << 9);
    return set(0x8821 + 8 * l, factor_code[src] | op << 5 | factor_code[dst] << 8 | factor_code[src_a] << 16 |
                                   op_a << 21 | uint32_t(factor_code[dst_a]) << 24);
  }
  Regs &logic_op(uint32_t l, uint32_t op) {
    return set(0x8820 + 8 * l, (get(0x8820 + 8 * l) & 0x780) | 4 | rop_code(op) << 3);
  }
  Regs &constants(float r0, float g, float b, float a) {
    return set(0x8860, fbits(r0)).set(0x8861, fbits(g)).set(0x8862, fbits(b)).set(0x8863, fbits(a));
  }
  // Depth buffer of format code 1 (D16), 2 (D24S8, X8D24) or 4 (D32F and
  // the depth plane of D32FS8), and the separate stencil plane.
  Regs &depth_buffer(uint32_t code, uint64_t base) {
    set(0x8872, code | 0x60).set(0x8873, pitch / 64).set(0x8874, 0);
    set(0x8875, uint32_t(base)).set(0x8876, uint32_t(base >> 32)).set(0x8877, 0);
    return set(chip >> 24 == 0x44 ? 0x808d : 0x8098, code);
  }
  Regs &stencil_buffer(uint64_t base) {
    set(0x8881, gen6() ? 0x1 : 0xd).set(0x8882, pitch / 64).set(0x8883, 0);
    return set(0x8884, uint32_t(base)).set(0x8885, uint32_t(base >> 32)).set(0x8886, 0);
  }
  // The depth control as the depth emitter writes it.
  Regs &depth(bool test, bool write, uint32_t op, bool bounds = false, float lo = 0, float hi = 1) {
    const bool read = (test && op != 0 && op != 7) || bounds;
    set(0x8871, uint32_t(test) | uint32_t(write) << 1 | op << 2 | 1u << 5 | uint32_t(read) << 6 |
                    uint32_t(bounds) << 7 | uint32_t(chip >> 24 == 0x44) << 8);
    set(chip >> 24 == 0x44 ? 0x8086 : 0x8114, test);
    return set(0x8878, fbits(lo)).set(0x8879, fbits(hi));
  }
  struct face {
    uint32_t compare, fail, pass, depth_fail;
    uint8_t ref, mask, write_mask;
  };
  Regs &stencil(const face &f, const face &b) {
    set(0x8880, 7 | f.compare << 8 | f.fail << 11 | f.pass << 14 | f.depth_fail << 17 | b.compare << 20 |
                    b.fail << 23 | b.pass << 26 | b.depth_fail << 29);
    set(chip >> 24 == 0x44 ? 0x8087 : 0x8115, 1);
    set(0x8888, f.mask | b.mask << 8).set(0x8889, f.write_mask | b.write_mask << 8);
    return set(0x8887, f.ref | b.ref << 8);
  }
};

ombrel_kgsl_fragment fragment(uint32_t x, uint32_t y, uint32_t coverage = 1, float z = 0.5f, bool front = true) {
  ombrel_kgsl_fragment f = {};
  f.x = x, f.y = y, f.coverage = coverage, f.front_facing = front;
  for (float &d : f.depth) d = z;
  return f;
}
void set_color(ombrel_kgsl_fragment &f, uint32_t l, const float c[4]) {
  for (unsigned k = 0; k < 4; k++) f.color[l][k] = fbits(c[k]);
}

// The fragment operations as the Vulkan rules give them.
bool vk_compare(uint32_t op, double a, double b) {
  const bool r[8] = {false, a < b, a == b, a <= b, a > b, a != b, a >= b, true};
  return r[op];
}
uint8_t vk_stencil_op(uint32_t op, uint8_t v, uint8_t ref) {
  switch (op) {
  case 0: return v;
  case 1: return 0;
  case 2: return ref;
  case 3: return uint8_t(std::min(v + 1, 255));
  case 4: return uint8_t(std::max(v - 1, 0));
  case 5: return uint8_t(~v);
  case 6: return uint8_t(v + 1);
  default: return uint8_t(v - 1);
  }
}
double vk_factor(uint32_t f, unsigned c, const double s[4], const double s1[4], const double d[4], const double k[4]) {
  switch (f) {
  case 0: return 0;
  case 1: return 1;
  case 2: return s[c];
  case 3: return 1 - s[c];
  case 4: return d[c];
  case 5: return 1 - d[c];
  case 6: return s[3];
  case 7: return 1 - s[3];
  case 8: return d[3];
  case 9: return 1 - d[3];
  case 10: return k[c];
  case 11: return 1 - k[c];
  case 12: return k[3];
  case 13: return 1 - k[3];
  case 14: return c == 3 ? 1 : std::min(s[3], 1 - d[3]);
  case 15: return s1[c];
  case 16: return 1 - s1[c];
  case 17: return s1[3];
  default: return 1 - s1[3];
  }
}
double vk_blend(uint32_t op, double s, double sf, double d, double df) {
  switch (op) {
  case 0: return s * sf + d * df;
  case 1: return s * sf - d * df;
  case 2: return d * df - s * sf;
  case 3: return std::min(s, d);
  default: return std::max(s, d);
  }
}
uint8_t vk_logic(uint32_t op, uint8_t s, uint8_t d) {
  const uint8_t r[16] = {0,
                         uint8_t(s & d),
                         uint8_t(s & ~d),
                         s,
                         uint8_t(~s & d),
                         d,
                         uint8_t(s ^ d),
                         uint8_t(s | d),
                         uint8_t(~(s | d)),
                         uint8_t(~(s ^ d)),
                         uint8_t(~d),
                         uint8_t(s | ~d),
                         uint8_t(~s),
                         uint8_t(~s | d),
                         uint8_t(~(s & d)),
                         0xff};
  return r[op];
}
double srgb_encode(double c) { return c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1 / 2.4) - 0.055; }
double srgb_decode(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
float half_value(uint16_t h) {
  const int e = (h >> 10) & 0x1f, m = h & 0x3ff;
  const float v = e ? std::ldexp(1.0f + m / 1024.0f, e - 15) : std::ldexp(m / 1024.0f, -14);
  return h & 0x8000 ? -v : v;
}

class OutputMerger : public ::testing::Test {
protected:
  int fd = -1;
  uint32_t id = 0;
  uint64_t gpu = 0;
  uint8_t *cpu = nullptr;
  static constexpr uint64_t size = 0x400000;

  void SetUp() override {
    ombrel_kgsl_reset();
    setenv("OMBREL_KGSL_GPU", "740", 1);
    fd = open("/dev/kgsl-3d0", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    kgsl_abi_gpumem_alloc_id a = {};
    a.size = size;
    ASSERT_EQ(ioctl(fd, KGSL_ABI_IOCTL_GPUMEM_ALLOC_ID, &a), 0) << strerror(errno);
    id = a.id, gpu = a.gpu_address;
    void *p = mmap(nullptr, a.mmap_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, (off_t)a.id * 4096);
    ASSERT_NE(p, MAP_FAILED);
    cpu = static_cast<uint8_t *>(p);
  }
  void TearDown() override {
    if (cpu) munmap(cpu, size);
    if (fd >= 0) close(fd);
    unsetenv("OMBREL_KGSL_GPU");
    ombrel_kgsl_reset();
  }

  ombrel_kgsl_fragments_result run(const Regs &regs, std::vector<ombrel_kgsl_fragment> &frags, bool tile = false,
                                   uint32_t ctx = 0) {
    std::vector<ombrel_kgsl_reg> list;
    for (const auto &[reg, v] : regs.r) list.push_back({reg, v});
    ombrel_kgsl_fragments run = {regs.chip, list.data(), list.size(), tile, ctx, frags.data(), frags.size()};
    ombrel_kgsl_fragments_result res = {};
    const int rc = ombrel_kgsl_run_fragments(&run, &res);
    EXPECT_EQ(rc != 0, res.faulted != 0);
    return res;
  }
  // Runs and expects no fault.
  ombrel_kgsl_fragments_result ok(const Regs &regs, std::vector<ombrel_kgsl_fragment> frags,
                                  std::vector<ombrel_kgsl_fragment> *out = nullptr) {
    auto res = run(regs, frags);
    EXPECT_FALSE(res.faulted) << res.fault;
    if (out) *out = frags;
    return res;
  }
  template <typename T> T load(uint64_t offset) const {
    T v;
    memcpy(&v, cpu + offset, sizeof v);
    return v;
  }
  template <typename T> void store(uint64_t offset, T v) { memcpy(cpu + offset, &v, sizeof v); }
  uint64_t target(uint32_t l) const { return gpu + target_at + l * target_step; }
  uint8_t *target_cpu(uint32_t l, uint32_t x = 0, uint32_t y = 0, uint32_t cpp = 4) {
    return cpu + target_at + l * target_step + uint64_t(y) * pitch + uint64_t(x) * cpp;
  }
};

uint32_t unorm_raw(double z, double max) { return uint32_t(std::lround(std::clamp(z, 0.0, 1.0) * max)); }

// Every compare op of the depth test on each depth format and generation:
// a fragment below, at and above the stored depth; writes only on a pass.
TEST_F(OutputMerger, DepthTestEveryCompareOpAndFormat) {
  struct format {
    const char *name;
    uint32_t code, bytes;
  } formats[] = {{"D16", 1, 2}, {"D24S8", 2, 4}, {"D32F", 4, 4}};
  const float stored = 0.5f, zs[] = {0.25f, 0.5f, 0.75f};
  for (uint32_t chip : chips)
    for (const format &fm : formats)
      for (uint32_t op = 0; op < 8; op++)
        for (float z : zs) {
          SCOPED_TRACE(std::string(fm.name) + " op " + std::to_string(op) + " z " + std::to_string(z) + " chip " +
                       std::to_string(chip >> 24));
          auto raw = [&](float v) -> uint32_t {
            return fm.code == 1 ? unorm_raw(v, 65535) : fm.code == 2 ? unorm_raw(v, 16777215) : fbits(v);
          };
          // The stencil byte of D24S8 survives depth writes.
          const uint32_t before = raw(stored) | (fm.code == 2 ? 0xa5000000u : 0);
          memcpy(cpu + depth_at, &before, fm.bytes);
          Regs regs(chip);
          regs.depth_buffer(fm.code, gpu + depth_at).depth(true, true, op);
          std::vector<ombrel_kgsl_fragment> out;
          auto res = ok(regs, {fragment(0, 0, 1, z)}, &out);
          const bool pass = fm.code == 4 ? vk_compare(op, z, stored) : vk_compare(op, raw(z), raw(stored));
          EXPECT_EQ(out[0].coverage, uint32_t(pass));
          EXPECT_EQ(res.samples_passed, uint64_t(pass));
          uint32_t after = 0;
          memcpy(&after, cpu + depth_at, fm.bytes);
          const uint32_t expect = pass ? raw(z) | (fm.code == 2 ? 0xa5000000u : 0) : before;
          EXPECT_EQ(after, expect);
        }
}

// Depth writes follow the write enable; a disabled test passes everything
// and writes nothing.
TEST_F(OutputMerger, DepthWriteEnableAndDisabledTest) {
  struct row {
    bool test, write;
    float expect;
  } rows[] = {{true, true, 0.25f}, {true, false, 0.5f}, {false, false, 0.5f}};
  for (const row &r : rows) {
    store(depth_at, fbits(0.5f));
    Regs regs;
    regs.depth_buffer(4, gpu + depth_at).depth(r.test, r.write, 1);
    std::vector<ombrel_kgsl_fragment> out;
    auto res = ok(regs, {fragment(0, 0, 1, 0.25f), fragment(0, 0, 1, 0.75f)}, &out);
    EXPECT_EQ(out[0].coverage, 1u);
    EXPECT_EQ(out[1].coverage, r.test ? 0u : 1u);
    EXPECT_EQ(res.samples_passed, r.test ? 1u : 2u);
    EXPECT_EQ(bitsf(load<uint32_t>(depth_at)), r.expect);
  }
}

// The bounds test reads the stored depth, not the fragment's, with or
// without the depth test.
TEST_F(OutputMerger, DepthBoundsTestTheStoredDepth) {
  for (bool with_test : {false, true})
    for (float stored : {0.1f, 0.25f, 0.5f, 0.75f, 0.9f}) {
      SCOPED_TRACE(std::to_string(stored) + (with_test ? " with the depth test" : ""));
      store(depth_at, unorm_raw(stored, 65535) & 0xffff);
      Regs regs;
      // As on the GPUs that test the bounds only with depth testing on.
      regs.depth_buffer(1, gpu + depth_at).depth(with_test, false, 7, true, 0.25f, 0.75f);
      const float za = float(unorm_raw(stored, 65535)) / 65535.0f;
      const bool inside = za >= 0.25f && za <= 0.75f;
      std::vector<ombrel_kgsl_fragment> out;
      auto res = ok(regs, {fragment(0, 0, 1, 0.0f)}, &out);
      EXPECT_EQ(out[0].coverage, uint32_t(inside));
      EXPECT_EQ(res.samples_passed, uint64_t(inside));
    }
}

// Every stencil op in each of the fail, depth-fail and pass slots, on the
// front and the back face, at the ends of the range, with the stencil in
// the depth word (D24S8) and in its own plane (D32FS8).
TEST_F(OutputMerger, StencilEveryOpInEverySlotOnBothFaces) {
  enum outcome { stencil_fails, depth_fails, passes };
  for (bool separate : {false, true})
    for (uint32_t op = 0; op < 8; op++)
      for (outcome oc : {stencil_fails, depth_fails, passes})
        for (bool front : {true, false})
          for (uint8_t old : {uint8_t(0), uint8_t(0x7f), uint8_t(0xff)}) {
            SCOPED_TRACE(std::string(separate ? "D32FS8" : "D24S8") + " op " + std::to_string(op) + " outcome " +
                         std::to_string(oc) + (front ? " front" : " back") + " old " + std::to_string(old));
            const uint32_t compare = oc == stencil_fails ? 0 : 7;
            Regs::face f = {compare, op, (op + 1) % 8, (op + 2) % 8, 0x5a, 0xff, 0xff};
            // The other face's ops would give other values.
            Regs::face other = {7 - compare, (op + 3) % 8, (op + 4) % 8, (op + 5) % 8, 0x33, 0xff, 0xff};
            Regs regs;
            if (front)
              regs.stencil(f, other);
            else
              regs.stencil(other, f);
            regs.depth_buffer(separate ? 4 : 2, gpu + depth_at).depth(true, false, oc == depth_fails ? 0 : 7);
            if (separate) {
              regs.stencil_buffer(gpu + stencil_at);
              store(depth_at, fbits(0.5f));
              store(stencil_at, old);
            } else {
              store(depth_at, uint32_t(old) << 24 | 0x123456);
            }
            std::vector<ombrel_kgsl_fragment> out;
            auto res = ok(regs, {fragment(0, 0, 1, 0.5f, front)}, &out);
            const uint32_t slot = oc == stencil_fails ? f.fail : oc == depth_fails ? f.depth_fail : f.pass;
            const uint8_t expect = vk_stencil_op(slot, old, f.ref);
            EXPECT_EQ(separate ? load<uint8_t>(stencil_at) : uint8_t(load<uint32_t>(depth_at) >> 24), expect);
            if (!separate) {
              EXPECT_EQ(load<uint32_t>(depth_at) & 0xffffff, 0x123456u);
            }
            EXPECT_EQ(out[0].coverage, uint32_t(oc == passes));
            EXPECT_EQ(res.samples_passed, uint64_t(oc == passes));
          }
}

// The compare ops under the compare mask, the write mask keeping bits, and
// the shader's reference in place of the state's.
TEST_F(OutputMerger, StencilCompareMasksWriteMaskAndShaderReference) {
  for (uint32_t op = 0; op < 8; op++)
    for (uint8_t stored : {uint8_t(0xf3), uint8_t(0xf5), uint8_t(0x07)}) {
      SCOPED_TRACE("op " + std::to_string(op) + " stored " + std::to_string(stored));
      // Reference 0x35 under mask 0x0f compares 5 with the low bits.
      const Regs::face f = {op, 0, 2, 0, 0x35, 0x0f, 0x3c};
      Regs regs;
      regs.stencil(f, f).depth_buffer(2, gpu + depth_at).depth(false, false, 7);
      store(depth_at, uint32_t(stored) << 24);
      std::vector<ombrel_kgsl_fragment> out;
      ok(regs, {fragment(0, 0)}, &out);
      const bool pass = vk_compare(op, 0x35 & 0x0f, stored & 0x0f);
      EXPECT_EQ(out[0].coverage, uint32_t(pass));
      const uint8_t expect = pass ? uint8_t((stored & ~0x3c) | (0x35 & 0x3c)) : stored;
      EXPECT_EQ(uint8_t(load<uint32_t>(depth_at) >> 24), expect);
    }
  // The fragment shader exports the reference.
  const Regs::face f = {2, 0, 2, 0, 0x11, 0xff, 0xff};
  Regs regs;
  regs.stencil(f, f).depth_buffer(4, gpu + depth_at).stencil_buffer(gpu + stencil_at).depth(false, false, 7);
  regs.set(0x880b, 1u << 3);
  store(stencil_at, uint8_t(0x77));
  auto frag = fragment(0, 0);
  frag.stencil_ref = 0x77;
  std::vector<ombrel_kgsl_fragment> out;
  ok(regs, {frag}, &out);
  EXPECT_EQ(out[0].coverage, 1u);
}

struct blend_case {
  uint32_t src, op, dst, src_a, op_a, dst_a;
};

// Each factor as source and as destination, each op, on a float and a
// unorm target, against the blend equation; dual-source factors read the
// second output.
TEST_F(OutputMerger, BlendEveryFactorAndOp) {
  std::vector<blend_case> cases;
  for (uint32_t f = 0; f < 19; f++) {
    cases.push_back({f, 0, 0, f, 0, 0});
    cases.push_back({1, 0, f, 1, 0, f});
  }
  for (uint32_t op = 0; op < 5; op++) cases.push_back({6, op, 7, 1, op, 1});
  const float src[4] = {0.8f, 0.4f, 0.2f, 0.6f}, src1[4] = {0.3f, 0.6f, 0.9f, 0.1f};
  const double k[4] = {0.1, 0.2, 0.3, 0.4};
  for (bool unorm : {false, true})
    for (const blend_case &c : cases) {
      SCOPED_TRACE(std::string(unorm ? "RGBA8" : "RGBA16F") + " src " + std::to_string(c.src) + " dst " +
                   std::to_string(c.dst) + " op " + std::to_string(c.op));
      double d[4];
      if (unorm) {
        const uint8_t b[4] = {64, 128, 191, 128};
        memcpy(target_cpu(0), b, 4);
        for (unsigned j = 0; j < 4; j++) d[j] = b[j] / 255.0;
      } else {
        const uint16_t h[4] = {0x3400, 0x3800, 0x3a00, 0x3800}; // 0.25, 0.5, 0.75, 0.5
        memcpy(target_cpu(0, 0, 0, 8), h, 8);
        for (unsigned j = 0; j < 4; j++) d[j] = half_value(h[j]);
      }
      Regs regs;
      regs.target(0, target(0), unorm ? 48 : 98).blend(0, c.src, c.op, c.dst, c.src_a, c.op_a, c.dst_a);
      regs.constants(0.1f, 0.2f, 0.3f, 0.4f);
      auto frag = fragment(0, 0);
      set_color(frag, 0, src);
      set_color(frag, 1, src1);
      ok(regs, {frag});
      double s[4], s1[4];
      for (unsigned j = 0; j < 4; j++) s[j] = src[j], s1[j] = src1[j];
      for (unsigned j = 0; j < 4; j++) {
        const bool alpha = j == 3;
        const double sf = vk_factor(alpha ? c.src_a : c.src, j, s, s1, d, k);
        const double df = vk_factor(alpha ? c.dst_a : c.dst, j, s, s1, d, k);
        double e = vk_blend(alpha ? c.op_a : c.op, s[j], sf, d[j], df);
        if (unorm) {
          e = std::clamp(e, 0.0, 1.0);
          EXPECT_NEAR(target_cpu(0)[j] / 255.0, e, 0.5 / 255 + 1e-6) << j;
        } else {
          uint16_t h;
          memcpy(&h, target_cpu(0, 0, 0, 8) + 2 * j, 2);
          EXPECT_NEAR(half_value(h), e, std::max(1e-3, std::fabs(e) * 1e-3)) << j;
        }
      }
    }
}

// Unorm targets clamp the source and the constants before blending; float
// targets keep them.
TEST_F(OutputMerger, BlendClampsOnlyFixedPointTargets) {
  for (bool unorm : {false, true}) {
    Regs regs;
    // src * constant + dst * 0
    regs.target(0, target(0), unorm ? 48 : 98).blend(0, 10, 0, 0, 10, 0, 0).constants(2.0f, 0.5f, 2.0f, 1.0f);
    const float c[4] = {1.5f, 1.5f, -0.5f, 0.25f};
    auto frag = fragment(0, 0);
    set_color(frag, 0, c);
    ok(regs, {frag});
    if (unorm) {
      const uint8_t expect[4] = {255, 128, 0, 64};
      for (unsigned j = 0; j < 4; j++) EXPECT_NEAR(target_cpu(0)[j], expect[j], 1) << j;
    } else {
      const float expect[4] = {3.0f, 0.75f, -1.0f, 0.25f};
      for (unsigned j = 0; j < 4; j++) {
        uint16_t h;
        memcpy(&h, target_cpu(0, 0, 0, 8) + 2 * j, 2);
        EXPECT_FLOAT_EQ(half_value(h), expect[j]) << j;
      }
    }
  }
}

// All sixteen logic ops on the bits of an integer and a unorm target.
TEST_F(OutputMerger, LogicOpsOnIntegerAndUnormTargets) {
  const uint8_t s[4] = {0xf0, 0xcc, 0xaa, 0x0f}, d[4] = {0x3c, 0x55, 0xff, 0x00};
  for (bool integer : {true, false})
    for (uint32_t op = 0; op < 16; op++) {
      SCOPED_TRACE(std::string(integer ? "RGBA8UI" : "RGBA8") + " op " + std::to_string(op));
      memcpy(target_cpu(0), d, 4);
      Regs regs;
      regs.target(0, target(0), integer ? 51 : 48).logic_op(0, op);
      auto frag = fragment(0, 0);
      for (unsigned j = 0; j < 4; j++) frag.color[0][j] = integer ? s[j] : fbits(float(s[j]) / 255.0f);
      ok(regs, {frag});
      for (unsigned j = 0; j < 4; j++) EXPECT_EQ(target_cpu(0)[j], vk_logic(op, s[j], d[j])) << j;
    }
}

// Several targets with their own formats, channel orders and write masks:
// masked-off components keep the destination's bits.
TEST_F(OutputMerger, WriteMasksOnSeveralTargets) {
  for (uint32_t chip : chips) {
    SCOPED_TRACE(chip >> 24);
    memset(target_cpu(0), 0x11, 4);
    memset(target_cpu(1), 0x22, 4);
    memset(target_cpu(2, 0, 0, 8), 0x33, 4);
    memset(target_cpu(3), 0x44, 4);
    memset(target_cpu(4), 0x55, 4);
    Regs regs(chip);
    regs.target(0, target(0), 48, 0, 0, false, 0x5);  // RGBA8: red and blue
    regs.target(1, target(1), 48, 1, 0, false, 0x9);  // BGRA8: red and alpha
    regs.target(2, target(2), 69, 0, 0, false, 0x1);  // RG16F: red
    regs.target(3, target(3), 75, 0, 0, false, 0x0);  // R32UI: nothing
    regs.target(4, target(4), 51, 0, 0, false, 0xf);  // RGBA8UI, but the shader writes only its red
    regs.set(0x880d, 0xf1ffff);
    // Location 5 has no attachment: the subpass zeroes its buffer group.
    regs.target(5, 0, 0).set(0x8823 + 8 * 5, 0);
    auto frag = fragment(0, 0);
    const float c[4] = {1.0f, 0.0f, 0.2f, 0.6f};
    for (uint32_t l = 0; l < 3; l++) set_color(frag, l, c);
    frag.color[3][0] = 7;
    for (unsigned j = 0; j < 4; j++) frag.color[4][j] = 9;
    ok(regs, {frag});
    const uint8_t t0[4] = {255, 0x11, 51, 0x11}, t1[4] = {0x22, 0x22, 255, 153};
    EXPECT_EQ(memcmp(target_cpu(0), t0, 4), 0);
    EXPECT_EQ(memcmp(target_cpu(1), t1, 4), 0);
    EXPECT_EQ(load<uint16_t>(target_at + 2 * target_step), 0x3c00);
    EXPECT_EQ(load<uint16_t>(target_at + 2 * target_step + 2), 0x3333);
    EXPECT_EQ(load<uint32_t>(target_at + 3 * target_step), 0x44444444u);
    const uint8_t t4[4] = {9, 0x55, 0x55, 0x55};
    EXPECT_EQ(memcmp(target_cpu(4), t4, 4), 0);
  }
}

// A write mask names channels wherever the swap puts them, the 1-bit alpha
// of 5_5_5_1 too: alpha alone of 5_5_5_1 reversed (A1B5G5R5) is its lowest
// bit, green alone bits 6 to 10.
TEST_F(OutputMerger, WriteMasksFollowTheSwappedChannels) {
  const struct {
    uint32_t swap, mask;
    uint16_t want;
  } rows[] = {{3, 0x8, 0x0001}, {3, 0x2, 0x07c0}, {3, 0x7, 0xfffe}, {0, 0x7, 0x7fff}, {0, 0x8, 0x8000}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.swap * 16 + r.mask);
    memset(target_cpu(0), 0, 4);
    Regs regs;
    regs.target(0, target(0), 10, r.swap, 0, false, r.mask);
    auto frag = fragment(0, 0);
    const float c[4] = {1, 1, 1, 1};
    set_color(frag, 0, c);
    ok(regs, {frag});
    EXPECT_EQ(load<uint16_t>(target_at), r.want);
  }
}

// One output in every class of colour-attachment format, against the
// format definitions.
TEST_F(OutputMerger, EveryColourFormatClass) {
  auto f = fbits;
  const uint32_t srgb_r = uint32_t(std::lround(srgb_encode(0.2) * 255));
  const uint32_t srgb_g = uint32_t(std::lround(srgb_encode(0.8) * 255));
  struct row {
    const char *name;
    uint32_t code, swap;
    bool srgb;
    uint32_t out[4];
    uint32_t bytes;
    uint64_t lo, hi;
  } rows[] = {
      {"R8G8B8A8_UNORM", 48, 0, false, {f(1), f(0.25f), f(0), f(0.2f)}, 4, 0x3300'40ff, 0},
      {"B8G8R8A8_UNORM", 48, 1, false, {f(1), f(0.25f), f(0), f(0.2f)}, 4, 0x33ff'4000, 0},
      {"R8G8B8A8_SRGB", 48, 0, true, {f(0.2f), f(0.8f), f(0), f(0.2f)}, 4, 0x3300'0000u | srgb_g << 8 | srgb_r, 0},
      {"R8G8B8A8_SNORM", 50, 0, false, {f(-1), f(-0.25f), f(0.25f), f(1)}, 4, 0x7f20'e081, 0},
      {"R8G8B8A8_UINT", 51, 0, false, {1, 2, 255, 256}, 4, 0x00ff'0201, 0},
      {"R8G8B8A8_SINT", 52, 0, false, {0xffffffff, 127, 0xffffff80, 5}, 4, 0x0580'7fff, 0},
      {"R8_UNORM", 3, 0, false, {f(0.25f), 0, 0, 0}, 1, 0x40, 0},
      {"R16_UNORM", 21, 0, false, {f(0.25f), 0, 0, 0}, 2, 0x4000, 0},
      {"R16_SFLOAT", 23, 0, false, {f(1.5f), 0, 0, 0}, 2, 0x3e00, 0},
      {"R16G16_SINT", 71, 0, false, {0xfffffffe, 0x8000, 0, 0}, 4, 0x8000'fffe, 0},
      {"R32_UINT", 75, 0, false, {0xdeadbeef, 0, 0, 0}, 4, 0xdeadbeef, 0},
      {"R32G32_SFLOAT", 103, 0, false, {f(1.25f), f(-2), 0, 0}, 8, uint64_t(f(-2)) << 32 | f(1.25f), 0},
      {"R32G32B32A32_UINT", 131, 0, false, {1, 2, 3, 4}, 16, 2ull << 32 | 1, 4ull << 32 | 3},
      {"B10G11R11_UFLOAT", 66, 0, false, {f(1), f(0.5f), f(2), 0}, 4, 0x3c0u | 0x380u << 11 | 0x200u << 22, 0},
      {"A2B10G10R10_UNORM", 55, 0, false, {f(1), f(0), f(0.25f), f(1)}, 4, 1023u | 256u << 20 | 3u << 30, 0},
      {"A2B10G10R10_UINT", 58, 0, false, {1023, 5, 7, 3}, 4, 1023u | 5u << 10 | 7u << 20 | 3u << 30, 0},
      {"R5G6B5 as swap 0", 14, 0, false, {f(1), f(0.25f), f(0), 0}, 2, 31u | 16u << 5, 0},
      {"R5G6B5 as swap 1", 14, 1, false, {f(1), f(0.25f), f(0), 0}, 2, 16u << 5 | 31u << 11, 0},
      // Under a swap each channel keeps its width: the alpha bit moves.
      {"B5G5R5A1 as 5_5_5_1 swap 1", 10, 1, false, {f(1), f(0), f(0), f(1)}, 2, 31u << 10 | 1u << 15, 0},
      {"A1R5G5B5 as 5_5_5_1 swap 2", 10, 2, false, {f(1), f(0), f(0), f(1)}, 2, 1u | 31u << 1, 0},
      {"A1B5G5R5 as 5_5_5_1 swap 3", 10, 3, false, {f(1), f(0), f(0), f(1)}, 2, 1u | 31u << 11, 0},
      {"E5B9G9R9_UFLOAT", 53, 0, false, {f(1), f(0.5f), f(0.25f), 0}, 4, 256u | 128u << 9 | 64u << 18 | 16u << 27, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    memset(target_cpu(0), 0xcc, 16);
    Regs regs;
    regs.target(0, target(0), r.code, r.swap, 0, r.srgb);
    auto frag = fragment(0, 0);
    memcpy(frag.color[0], r.out, 16);
    ok(regs, {frag});
    uint64_t got[2] = {};
    memcpy(got, target_cpu(0), r.bytes);
    EXPECT_EQ(got[0], r.lo);
    EXPECT_EQ(got[1], r.hi);
    // Nothing past the element.
    if (r.bytes < 16) {
      EXPECT_EQ(target_cpu(0)[r.bytes], 0xcc);
    }
  }
}

// Blending through an sRGB target decodes the destination and encodes the
// result: keeping the destination returns its bytes, and half of it is
// half in linear terms.
TEST_F(OutputMerger, SrgbBlendRoundTrip) {
  for (uint32_t b = 0; b < 256; b += 5) {
    SCOPED_TRACE(b);
    for (bool halve : {false, true}) {
      const uint8_t d[4] = {uint8_t(b), uint8_t(255 - b), uint8_t(b / 2), uint8_t(b)};
      memcpy(target_cpu(0), d, 4);
      Regs regs;
      // dst * (1 - constant) with constant 0 or 0.5.
      regs.target(0, target(0), 48, 0, 0, true).blend(0, 0, 0, 11, 0, 0, 11);
      regs.constants(halve ? 0.5f : 0, halve ? 0.5f : 0, halve ? 0.5f : 0, halve ? 0.5f : 0);
      ok(regs, {fragment(0, 0)});
      for (unsigned j = 0; j < 4; j++) {
        const double lin = j < 3 ? srgb_decode(d[j] / 255.0) : d[j] / 255.0;
        const double v = halve ? lin * 0.5 : lin;
        const double e = (j < 3 ? srgb_encode(v) : v) * 255;
        if (halve)
          EXPECT_NEAR(target_cpu(0)[j], e, 0.5 + 1e-3) << j;
        else
          EXPECT_EQ(target_cpu(0)[j], d[j]) << j;
      }
    }
  }
}

// A 4x target stores a pixel's samples side by side: only covered samples
// that pass their own depth test are written and counted; the sample mask
// and alpha to coverage take samples away first.
TEST_F(OutputMerger, FourSamplesPerSampleDepthAndCoverage) {
  for (uint32_t chip : chips) {
    SCOPED_TRACE(chip >> 24);
    struct row {
      const char *what;
      uint32_t coverage, sample_mask;
      bool a2c;
      float alpha;
      uint32_t expect;
    } rows[] = {
        {"coverage", 0xf, 0xffff, false, 1.0f, 0b0101},
        {"partial coverage", 0b0110, 0xffff, false, 1.0f, 0b0100},
        {"sample mask", 0xf, 0xfffe, false, 1.0f, 0b0100},
        {"alpha to coverage", 0xf, 0xffff, true, 0.5f, 0b0001},
        {"alpha to coverage, none", 0xf, 0xffff, true, 0.0f, 0},
    };
    // With early tests alpha to coverage keeps the depth writes and takes
    // away colour samples only.
    {
      for (uint32_t k = 0; k < 4; k++) store(depth_at + 4 * k, fbits(0.5f));
      memset(target_cpu(0, 0, 0, 16), 0, 16);
      Regs regs(chip, 4);
      regs.depth_buffer(4, gpu + depth_at).depth(true, true, 1).target(0, target(0), 48).set(0x8870, 0);
      regs.set(0x8865, 0x100 | 1u << 10 | 0xffffu << 16);
      auto frag = fragment(0, 0, 0xf, 0.25f);
      const float c[4] = {1, 1, 1, 0.25f};
      set_color(frag, 0, c);
      auto res = ok(regs, {frag});
      EXPECT_EQ(res.samples_passed, 4u);
      for (uint32_t k = 0; k < 4; k++) {
        EXPECT_EQ(bitsf(load<uint32_t>(depth_at + 4 * k)), 0.25f) << k;
        EXPECT_EQ(load<uint32_t>(target_at + 4 * k), k == 0 ? 0x40ffffffu : 0u) << k;
      }
    }
    for (const row &r : rows) {
      SCOPED_TRACE(r.what);
      for (uint32_t k = 0; k < 4; k++) store(depth_at + 4 * k, fbits(0.5f));
      memset(target_cpu(0, 0, 0, 16), 0, 16);
      Regs regs(chip, 4);
      regs.depth_buffer(4, gpu + depth_at).depth(true, true, 1).target(0, target(0), 48);
      regs.set(0x8865, 0x100 | uint32_t(r.a2c) << 10 | r.sample_mask << 16);
      auto frag = fragment(0, 0, r.coverage);
      const float z[4] = {0.1f, 0.6f, 0.3f, 0.9f};
      memcpy(frag.depth, z, sizeof z);
      const float c[4] = {1, 1, 1, r.alpha};
      set_color(frag, 0, c);
      std::vector<ombrel_kgsl_fragment> out;
      auto res = ok(regs, {frag}, &out);
      EXPECT_EQ(out[0].coverage, r.expect);
      EXPECT_EQ(res.samples_passed, uint64_t(std::popcount(r.expect)));
      for (uint32_t k = 0; k < 4; k++) {
        const bool on = (r.expect >> k) & 1;
        EXPECT_EQ(bitsf(load<uint32_t>(depth_at + 4 * k)), on ? z[k] : 0.5f) << k;
        const uint32_t word = 0xffffffu | uint32_t(std::lround(r.alpha * 255)) << 24;
        EXPECT_EQ(load<uint32_t>(target_at + 4 * k), on ? word : 0u) << k;
      }
    }
  }
}

// Multisampled depth and stencil planes keep a pixel's samples side by
// side: only the covered samples' depth and stencil change.
TEST_F(OutputMerger, MultisampledDepthAndStencilPlanes) {
  struct row {
    const char *what;
    uint32_t samples, code, bytes;
    bool separate;
  } rows[] = {{"2x D16", 2, 1, 2, false},     {"4x D24S8", 4, 2, 4, false}, {"2x D32FS8", 2, 4, 4, true},
              {"4x D32FS8", 4, 4, 4, true},   {"4x D16", 4, 1, 2, false}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    memset(cpu + depth_at, 0, 64);
    memset(cpu + stencil_at, 0x10, 16);
    const Regs::face f = {7, 0, 2, 0, 0x66, 0xff, 0xff};
    Regs regs(a740, r.samples);
    regs.depth_buffer(r.code, gpu + depth_at).depth(true, true, 7);
    if (r.code != 1) regs.stencil(f, f);
    if (r.separate) regs.stencil_buffer(gpu + stencil_at);
    const uint32_t coverage = 0b1010 & ((1u << r.samples) - 1);
    std::vector<ombrel_kgsl_fragment> out;
    auto res = ok(regs, {fragment(0, 0, coverage, 1.0f)}, &out);
    EXPECT_EQ(out[0].coverage, coverage);
    EXPECT_EQ(res.samples_passed, uint64_t(std::popcount(coverage)));
    for (uint32_t k = 0; k < r.samples; k++) {
      const bool on = (coverage >> k) & 1;
      uint32_t z = 0;
      memcpy(&z, cpu + depth_at + k * r.bytes, r.bytes);
      const uint32_t one = r.code == 1 ? 0xffff : r.code == 2 ? 0x66ffffff : fbits(1.0f);
      EXPECT_EQ(z, on ? one : 0u) << k;
      if (r.separate) {
        EXPECT_EQ(cpu[stencil_at + k], on ? 0x66 : 0x10) << k;
      }
    }
  }
}

// Fragments on a tiled R32_UINT target land at the byte offsets of the
// macrotile layout (630: no bank swizzle for a pitch of one macrotile, bit
// 14 swizzled in macrotile row 1 for a pitch of eight), as the 2D engine's
// fills do.
TEST_F(OutputMerger, TiledTargetsLandWhereTheLayoutPutsThem) {
  const struct {
    uint32_t pitch, x, y;
    uint64_t offset;
  } cases[] = {{256, 1, 0, 4},         {256, 0, 1, 8},          {256, 2, 0, 16},       {256, 16, 0, 7 * 256},
               {256, 32, 0, 10 * 256}, {256, 0, 4, 6 * 256},    {256, 0, 16, 4096},    {2048, 0, 16, 32768 + 16384},
               {2048, 5, 3, 0x6c}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.offset);
    memset(cpu + target_at, 0, 1 << 16);
    Regs regs(a630);
    regs.target(0, target(0), 75, 0, 3, false, 0xf, k.pitch);
    auto frag = fragment(k.x, k.y);
    frag.color[0][0] = 0xfeedf00d;
    ok(regs, {frag});
    for (uint32_t i = 0; i < (1 << 14); i++)
      if (load<uint32_t>(target_at + 4 * i) && i * 4 != k.offset) ADD_FAILURE() << "written at " << i * 4;
    EXPECT_EQ(load<uint32_t>(target_at + k.offset), 0xfeedf00du);
  }
}

// A two-channel 8-bit target tiles as pairs of 1-byte elements: macrotiles
// of 64x32 elements, so that the narrowest pitch (128 bytes) still gives
// macrotile row 1 (rows 32 to 63) its own 4096 bytes and rows 16 to 31 their
// own blocks. Mutable, it tiles as any 2-byte format.
TEST_F(OutputMerger, TwoChannel8BitTargetsTileAsPairsOfBytes) {
  const struct {
    uint32_t pitch, x, y;
    bool mutable_tiles;
    uint64_t offset;
  } cases[] = {{128, 1, 0, false, 4},         {128, 0, 1, false, 2},         {128, 0, 8, false, 6 * 256},
               {128, 16, 0, false, 7 * 256},  {128, 0, 16, false, 3 * 256},  {128, 0, 32, false, 4096},
               {128, 5, 3, false, 0x2e},      {256, 0, 32, false, 8192},     {256, 1, 0, true, 2},
               {256, 0, 16, true, 4096},      {256, 32, 0, true, 7 * 256}};
  for (const auto &k : cases) {
    SCOPED_TRACE(testing::Message() << "pitch " << k.pitch << " (" << k.x << ", " << k.y << ")"
                                    << (k.mutable_tiles ? " mutable" : ""));
    memset(cpu + target_at, 0, 1 << 16);
    Regs regs(a630);
    regs.target(0, target(0), 17, 0, 3, false, 0xf, k.pitch);
    if (k.mutable_tiles) regs.set(0x8822, regs.get(0x8822) | 1u << 16);
    auto frag = fragment(k.x, k.y);
    frag.color[0][0] = 0x12, frag.color[0][1] = 0x34;
    ok(regs, {frag});
    for (uint32_t i = 0; i < (1 << 15); i++)
      if (load<uint16_t>(target_at + 2 * i) && i * 2 != k.offset) ADD_FAILURE() << "written at " << i * 2;
    EXPECT_EQ(load<uint16_t>(target_at + k.offset), 0x3412u);
  }
}

// A UBWC target and depth buffer hold the same bytes as plain tiled ones,
// and every block a fragment wrote gets its flag byte marked as stored
// uncompressed (the simulator's own 0xa5), the rest left as they were.
// Blending and the depth test read only marked blocks: an unmarked one is a
// compressed block, which faults by name.
TEST_F(OutputMerger, UbwcSurfacesAreStoredUncompressedWithTheirBlocksMarked) {
  constexpr uint64_t flags_at = 0x380000, depth_flags_at = 0x3c0000;
  constexpr uint32_t flag_pitch = 64; // bytes of one row of blocks
  const float red[4] = {1, 0, 0, 1}, half[4] = {0.5f, 0.5f, 0.5f, 0.5f};
  for (uint32_t chip : chips) {
    SCOPED_TRACE(chip >> 24);
    memset(cpu, 0, size);
    // Target 0 with UBWC, target 1 without, the same fragments in both.
    Regs regs(chip);
    for (uint32_t l = 0; l < 2; l++) regs.target(l, target(l), 48, 0, 3);
    if (regs.gen6())
      regs.set(0x8801, 1u << 16);
    else
      regs.set(0x8822, regs.get(0x8822) | 1u << 11);
    regs.set(0x8903, uint32_t(gpu + flags_at)).set(0x8904, uint32_t((gpu + flags_at) >> 32));
    regs.set(0x8905, flag_pitch / 64);
    std::vector<ombrel_kgsl_fragment> frags;
    for (auto [x, y] : {std::pair{0u, 0u}, {17, 3}, {40, 9}, {40, 10}}) {
      frags.push_back(fragment(x, y));
      set_color(frags.back(), 0, red);
      set_color(frags.back(), 1, red);
    }
    ok(regs, frags);
    EXPECT_EQ(memcmp(cpu + target_at, cpu + target_at + target_step, target_step), 0);
    // RGBA8 blocks are 16x4 pixels.
    for (uint32_t by = 0; by < 4; by++)
      for (uint32_t bx = 0; bx < 4; bx++) {
        const bool written = (bx == 0 && by == 0) || (bx == 1 && by == 0) || (bx == 2 && by == 2);
        EXPECT_EQ(cpu[flags_at + by * flag_pitch + bx], written ? 0xa5 : 0) << bx << ", " << by;
      }
    // Blending reads a marked block as it was stored; an unmarked one faults.
    regs.blend(0, 6, 0, 7, 1, 0, 0).blend(1, 6, 0, 7, 1, 0, 0);
    std::vector<ombrel_kgsl_fragment> blend = {fragment(17, 3)};
    set_color(blend[0], 0, half);
    set_color(blend[0], 1, half);
    ok(regs, blend);
    EXPECT_EQ(memcmp(cpu + target_at, cpu + target_at + target_step, target_step), 0);
    blend[0].x = 33;
    auto res = run(regs, blend);
    ASSERT_TRUE(res.faulted);
    EXPECT_NE(std::string(res.fault).find("UBWC block of pixel (33, 3) layer 0 has flag 0x00"), std::string::npos)
        << res.fault;
    EXPECT_NE(std::string(res.fault).find("a compressed block is not simulated"), std::string::npos) << res.fault;

    // Depth: a write that compares nothing marks its block; a test that
    // compares then reads it.
    Regs depth(chip);
    depth.depth_buffer(4, gpu + depth_at).set(0x8872, 4 | 0x60 | 0x80).depth(true, true, 7);
    depth.set(0x8900, uint32_t(gpu + depth_flags_at)).set(0x8901, uint32_t((gpu + depth_flags_at) >> 32));
    depth.set(0x8902, flag_pitch / 64);
    ok(depth, {fragment(5, 5, 1, 0.5f)});
    EXPECT_EQ(cpu[depth_flags_at + flag_pitch], 0xa5);
    depth.depth(true, true, 1);
    std::vector<ombrel_kgsl_fragment> out;
    ok(depth, {fragment(5, 5, 1, 0.25f), fragment(6, 5, 1, 0.75f)}, &out);
    EXPECT_EQ(out[0].coverage, 1u);
    EXPECT_EQ(out[1].coverage, 0u);
    std::vector<ombrel_kgsl_fragment> unmarked = {fragment(5, 9, 1, 0.25f)};
    res = run(depth, unmarked);
    ASSERT_TRUE(res.faulted);
    EXPECT_NE(std::string(res.fault).find("a compressed block is not simulated"), std::string::npos) << res.fault;
  }
}

// Registers the backend does not model, or a draw in tile memory before any
// bin is set, fault by name.
TEST_F(OutputMerger, UnmodelledStateFaultsByName) {
  struct row {
    const char *what;
    Regs regs;
    bool tile;
    const char *reason;
  } rows[] = {
      {"tile memory", Regs(), true, "a draw in tile memory before any bin size"},
      {"linear UBWC target", Regs().target(0, 0x1000, 48).set(0x8822, 48 | 1 << 11), false,
       "UBWC-compressed render target 0 that is not tiled"},
      {"A6XX linear UBWC target", Regs(a630).target(0, 0x1000, 48).set(0x8801, 1u << 16), false,
       "UBWC-compressed render target 0 that is not tiled"},
      {"advanced blend op", Regs().target(0, 0x1000, 48).blend(0, 1, 0, 0, 1, 0, 0).set(0x8821, 1 | 5 << 5), false,
       "blend op 5 (advanced blending)"},
      {"blend factor", Regs().target(0, 0x1000, 48).blend(0, 1, 0, 0, 1, 0, 0).set(0x8821, 2), false,
       "blend factor code 0x2"},
      {"integer blending", Regs().target(0, 0x1000, 51).blend(0, 1, 0, 0, 1, 0, 0), false,
       "blending on render target 0 of integer colour format 51"},
      {"128-byte tiled samples", Regs(a740, 8).target(0, 0x1000, 130, 0, 3), false,
       "a tiled render surface of 128-byte elements"},
      {"tile mode 2", Regs().target(0, 0x1000, 48, 0, 2), false, "render target 0 in tile mode 2"},
      {"colour format", Regs().target(0, 0x1000, 200), false, "render target 0 of colour format 200"},
      {"stencil without a buffer",
       Regs().depth_buffer(1, 0x1000).stencil({7, 0, 0, 0, 0, 0xff, 0xff}, {7, 0, 0, 0, 0, 0xff, 0xff}), false,
       "stencil test without a stencil buffer"},
      {"depth format", Regs().depth_buffer(3, 0x1000).depth(true, true, 1), false, "depth buffer format code 3"},
      {"z-test mode", Regs().set(0x8870, 3), false, "z-test mode 3"},
      {"target count", Regs().set(0x880c, 9), false, "render-target count 9"},
      {"stencil control", Regs().set(0x8880, 1), false, "stencil control 0x1"},
      {"dithering", Regs().target(0, 0x1000, 48).set(0x880e, 0x5555), false, "legacy dithering (0x5555)"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<ombrel_kgsl_fragment> frags = {fragment(0, 0)};
    auto res = run(r.regs, frags, r.tile);
    EXPECT_TRUE(res.faulted);
    EXPECT_NE(std::string(res.fault).find(r.reason), std::string::npos) << res.fault;
  }
  // A fragment outside every memory object names the address.
  Regs regs;
  regs.target(0, 0x1000, 48);
  std::vector<ombrel_kgsl_fragment> frags = {fragment(0, 0)};
  auto res = run(regs, frags);
  EXPECT_TRUE(res.faulted);
  EXPECT_NE(std::string(res.fault).find("0x1000"), std::string::npos) << res.fault;
}

// The z-test mode register chooses early tests only in mode 0.
TEST_F(OutputMerger, EarlyTestsFollowTheZTestMode) {
  for (uint32_t mode : {0u, 1u, 2u}) {
    std::vector<ombrel_kgsl_fragment> frags;
    auto res = run(Regs().set(0x8870, mode), frags);
    EXPECT_FALSE(res.faulted) << res.fault;
    EXPECT_EQ(res.early_tests, mode == 0) << mode;
  }
}

// The sample-count events write what the context's draws counted: to the
// address registers, at an address, and as the difference added to a
// query's result; counting stops while register 0x8891 has bit 0 set.
TEST_F(OutputMerger, SampleCountEventsWriteTheCountedSamples) {
  kgsl_abi_context_create cc = {0x13, 0};
  ASSERT_EQ(ioctl(fd, KGSL_ABI_IOCTL_CONTEXT_CREATE, &cc), 0);
  const uint32_t ctx = cc.context_id;
  auto draw = [&](uint32_t n, uint32_t control) {
    Regs regs;
    regs.set(0x8891, control);
    std::vector<ombrel_kgsl_fragment> frags;
    for (uint32_t i = 0; i < n; i++) frags.push_back(fragment(i, 0));
    auto res = run(regs, frags, false, ctx);
    EXPECT_FALSE(res.faulted) << res.fault;
  };
  const uint64_t stream_at = 0x300000, result_at = 0x200000;
  auto submit = [&](std::vector<uint32_t> w) {
    memcpy(cpu + stream_at, w.data(), w.size() * 4);
    kgsl_abi_command_object cmd = {0, gpu + stream_at, w.size() * 4, KGSL_ABI_CMDOBJ_IB, 0};
    kgsl_abi_gpu_command c = {};
    c.flags = KGSL_ABI_CMD_SUBMIT_IB_LIST;
    c.cmdlist_ptr = uint64_t(uintptr_t(&cmd));
    c.cmd_size = sizeof cmd;
    c.cmd_count = 1;
    c.context_id = ctx;
    ASSERT_EQ(ioctl(fd, KGSL_ABI_IOCTL_GPU_COMMAND, &c), 0) << strerror(errno);
    kgsl_abi_wait_timestamp wt = {ctx, c.timestamp, 5000};
    ASSERT_EQ(ioctl(fd, KGSL_ABI_IOCTL_WAIT_TIMESTAMP, &wt), 0);
    ombrel_kgsl_submission *sub = ombrel_kgsl_submission_get(ctx, c.timestamp);
    ASSERT_NE(sub, nullptr);
    EXPECT_FALSE(sub->faulted) << sub->fault;
    ombrel_kgsl_submission_free(sub);
  };
  const uint64_t a = gpu + result_at;
  auto lo = [](uint64_t v) { return uint32_t(v); };
  auto hi = [](uint64_t v) { return uint32_t(v >> 32); };
  memset(cpu + result_at, 0, 64);

  draw(5, 2);
  // Without an address: the address registers say where.
  submit({ombrel_kgsl_pkt4(0x8891, 1), 2, ombrel_kgsl_pkt4(0x8927, 2), lo(a + 48), hi(a + 48),
          ombrel_kgsl_pkt7(0x46, 1), 0x15});
  EXPECT_EQ(load<uint64_t>(result_at + 48), 5u);
  // A query: the begin count, then the end adds the samples between.
  submit({ombrel_kgsl_pkt7(0x46, 3), 0x1015, lo(a + 16), hi(a + 16)});
  draw(3, 2);
  draw(4, 1); // an internal draw counts nothing
  draw(2, 0);
  submit({ombrel_kgsl_pkt7(0x46, 3), 0x1015, lo(a + 32), hi(a + 32), ombrel_kgsl_pkt7(0x46, 3), 0x7015,
          lo(a + 16), hi(a + 16)});
  EXPECT_EQ(load<uint64_t>(result_at + 16), 5u);
  EXPECT_EQ(load<uint64_t>(result_at + 24), 5u);
  EXPECT_EQ(load<uint64_t>(result_at + 32), 10u);
  // A form the events do not have faults by name.
  std::vector<uint32_t> w = {ombrel_kgsl_pkt7(0x46, 3), 0x2015, lo(a), hi(a)};
  memcpy(cpu + stream_at, w.data(), w.size() * 4);
  kgsl_abi_command_object cmd = {0, gpu + stream_at, w.size() * 4, KGSL_ABI_CMDOBJ_IB, 0};
  kgsl_abi_gpu_command c = {};
  c.flags = KGSL_ABI_CMD_SUBMIT_IB_LIST;
  c.cmdlist_ptr = uint64_t(uintptr_t(&cmd));
  c.cmd_size = sizeof cmd;
  c.cmd_count = 1;
  c.context_id = ctx;
  ASSERT_EQ(ioctl(fd, KGSL_ABI_IOCTL_GPU_COMMAND, &c), 0);
  kgsl_abi_wait_timestamp wt = {ctx, c.timestamp, 5000};
  ioctl(fd, KGSL_ABI_IOCTL_WAIT_TIMESTAMP, &wt);
  ombrel_kgsl_submission *sub = ombrel_kgsl_submission_get(ctx, c.timestamp);
  ASSERT_NE(sub, nullptr);
  EXPECT_TRUE(sub->faulted);
  EXPECT_NE(std::string(sub->fault).find("sample-count event 0x00002015"), std::string::npos) << sub->fault;
  ombrel_kgsl_submission_free(sub);
}

} // namespace

} // namespace output_merger_test
