// The depth, stencil and blend emitters of each generation drive the
// simulated GPU's render backend: Vulkan state recorded by the emitters,
// with the render-target and depth-buffer registers of the views' formats,
// gives on fragments what the Vulkan fragment operations give.
#include <gtest/gtest.h>

#include <kgsl/kgsl_abi.h>
#include <ombrel/kgsl_sim.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "ko6_fake_gpu.h"
#include "util/format/u_format.h"
#include "vulkan/runtime/vk_format.h"
#include "zelphi/vulkan/ko6_state.h"
#include "zelphi/vulkan/ko_formats.h"
#include "zelphi/vulkan/ko_instance.h"
#include "zelphi/vulkan/ko_lrz.h"
#include "zelphi/vulkan/ko_pipeline.h"

namespace fragment_ops_gpu_test {

namespace {

// The order is A6XX, A7XX, A8XX. each_chip pairs every id with the chip constant of the same
// generation, so the two must stay in step.
constexpr uint32_t chip_ids[3] = {0x06030000, 0x43050a01, 0x44050001}; // 630, 740, 830
// Byte offsets into the one 2 MiB buffer of the fixture. The same offset is added to cpu for the
// test's own reads and writes and to gpu for the register values, so both sides reach the same
// memory.
constexpr uint64_t depth_at = 0, stencil_at = 0x40000, color_at = 0x100000;
// In bytes. The pitch registers take it in units of 64, so they hold 4096 / 64 = 64.
constexpr uint32_t pitch = 4096;

// The expected result, computed without the emitters. The table follows the numbering of
// VkCompareOp, so op must be below 8. a is the incoming value and b the stored one.
bool vk_compare(uint32_t op, double a, double b) {
  const bool r[8] = {false, a < b, a == b, a <= b, a > b, a != b, a >= b, true};
  return r[op];
}
// Indexed by VkStencilOp. v + 1 and v - 1 are computed as int, so the clamping entries see 256 or
// -1 before the cast: from 255 the clamped increment stays at 255, while the wrapping one becomes
// 0.
uint8_t vk_stencil(uint32_t op, uint8_t v, uint8_t ref) {
  const uint8_t r[8] = {v, 0, ref, uint8_t(std::min(v + 1, 255)), uint8_t(std::max(v - 1, 0)), uint8_t(~v),
                        uint8_t(v + 1), uint8_t(v - 1)};
  return r[op];
}
// Indexed by VkBlendFactor, for component c. s and s1 are the two outputs of a dual-source shader,
// d is the stored colour and k the constants. Entry 14, the saturated source alpha, is 1 for the
// alpha component itself.
double vk_factor(uint32_t f, unsigned c, const double s[4], const double s1[4], const double d[4], const double k[4]) {
  const double r[19] = {0,        1,        s[c],     1 - s[c], d[c],     1 - d[c],  s[3],
                        1 - s[3], d[3],     1 - d[3], k[c],     1 - k[c],  k[3],      1 - k[3],
                        c == 3 ? 1 : std::min(s[3], 1 - d[3]), s1[c], 1 - s1[c], s1[3], 1 - s1[3]};
  return r[f];
}
// Indexed by VkBlendOp. The last two entries, min and max, ignore both factors, as Vulkan
// requires.
double vk_blend(uint32_t op, double s, double sf, double d, double df) {
  const double r[5] = {s * sf + d * df, s * sf - d * df, d * df - s * sf, std::min(s, d), std::max(s, d)};
  return r[op];
}
// Indexed by VkLogicOp. The casts drop the high bits that ~ sets after promotion to int: with s
// 0xf0 and d 0x3c, NOR gives 0x03.
uint8_t vk_logic(uint32_t op, uint8_t s, uint8_t d) {
  const uint8_t r[16] = {0,          uint8_t(s & d),    uint8_t(s & ~d),   s,
                         uint8_t(~s & d), d,           uint8_t(s ^ d),    uint8_t(s | d),
                         uint8_t(~(s | d)), uint8_t(~(s ^ d)), uint8_t(~d), uint8_t(s | ~d),
                         uint8_t(~s),   uint8_t(~s | d), uint8_t(~(s & d)), 0xff};
  return r[op];
}
// Decodes a finite 16-bit float. Exponent 0 takes the branch without the implicit leading one,
// which covers zero and subnormals. For example 0x3a00 has exponent 14 and mantissa 512, so it is
// 1.5 x 2^-1 = 0.75.
float half_value(uint16_t h) {
  const int e = (h >> 10) & 0x1f, m = h & 0x3ff;
  const float v = e ? std::ldexp(1.0f + m / 1024.0f, e - 15) : std::ldexp(m / 1024.0f, -14);
  return h & 0x8000 ? -v : v;
}

// A device description with an instance behind it, for the blend emitter.
struct Gpu : FakeGpu {
  explicit Gpu(chip c) : FakeGpu(c) {
    // The instance is raw zeroed storage that is never constructed, so code reached through the
    // device description reads zeros from its fields.
    memset(inst_mem, 0, sizeof(inst_mem));
    // The pointer leads into this same object, so a copied Gpu would still refer to the storage of
    // the original.
    pd()->instance = reinterpret_cast<ko_instance *>(inst_mem);
  }
  // The alignment is needed because the bytes are accessed as a ko_instance.
  alignas(ko_instance) unsigned char inst_mem[sizeof(ko_instance)];
};

class FragmentOps : public ::testing::Test {
protected:
  // The starting values of fd and cpu tell TearDown what SetUp got done. googletest runs TearDown
  // even after a fatal failure in SetUp, so it must cope with a device never opened or a buffer
  // never mapped.
  int fd = -1;
  uint64_t gpu = 0;
  uint8_t *cpu = nullptr;
  static constexpr uint64_t size = 0x200000;

  void SetUp() override {
    // The simulator's state is process-wide, so it is reset before the device is opened and once
    // more after it is closed.
    ombrel_kgsl_reset();
    fd = open("/dev/kgsl-3d0", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    kgsl_abi_gpumem_alloc_id a = {};
    a.size = size;
    ASSERT_EQ(ioctl(fd, KGSL_ABI_IOCTL_GPUMEM_ALLOC_ID, &a), 0) << strerror(errno);
    gpu = a.gpu_address;
    // The mapping offset picks the buffer: it is the allocation's id counted in pages of 4096
    // bytes, so id 1 is mapped at offset 4096.
    void *p = mmap(nullptr, a.mmap_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, (off_t)a.id * 4096);
    ASSERT_NE(p, MAP_FAILED);
    // Assigned only after the check, so cpu stays null if the mapping failed and TearDown does not
    // try to unmap it.
    cpu = static_cast<uint8_t *>(p);
  }
  void TearDown() override {
    if (cpu) munmap(cpu, size);
    if (fd >= 0) close(fd);
    ombrel_kgsl_reset();
  }

  // The register file of one draw: what the emitters wrote, then the
  // attachments' registers as the subpass writes them for the views.
  struct Draw {
    chip c;
    // Keyed by register, so each holds a single value and the last write wins. run() passes the
    // entries on in ascending order of register, not in the order they were written.
    std::map<uint32_t, uint32_t> regs;
    Gpu g;
    explicit Draw(chip ch) : c(ch), g(ch) {
      // Set before anything is recorded, so an emitter that writes one of these registers replaces
      // the default.
      regs[0x880d] = 0xffffffff; // every output component written
      regs[0x8870] = 1;          // late tests
    }
    template <typename F> void record(F &&emit) {
      // Runs the emitter on this draw's fake GPU and folds its writes into regs. Call it before
      // target() and depth_buffer(), as the tests do, so that the attachment values are not
      // overwritten by later emitter output.
      for (const RegWrite &w : g.run(emit)) regs[w.reg] = w.value;
    }
    // Each colour target has a block of eight registers, hence 8 * l: for target 1 the first one
    // is 0x882a. The 64-bit address is split into a low and a high word.
    void target(uint32_t l, uint64_t base, VkFormat f) {
      const pipe_format pf = vk_format_to_pipe_format(f);
      // Tile mode 0 without the flag, so the code and the swap come from the same table that the
      // driver uses.
      const ko_native_format nf = ko6_format_color(pf, 0, false);
      regs[0x8822 + 8 * l] = nf.fmt | uint32_t(nf.swap) << 13;
      regs[0x8823 + 8 * l] = pitch / 64;
      regs[0x8825 + 8 * l] = uint32_t(base);
      regs[0x8826 + 8 * l] = uint32_t(base >> 32);
      // One bit per target in a shared register. It is or-ed in, so a second sRGB target keeps the
      // bit of the first.
      if (util_format_description(pf)->colorspace == UTIL_FORMAT_COLORSPACE_SRGB) regs[0x880f] |= 1u << l;
    }
    // stencil is used only for D32_SFLOAT_S8_UINT, whose stencil has a plane of its own. D24S8
    // keeps stencil in the top byte of the depth word, so its caller passes 0.
    void depth_buffer(VkFormat f, uint64_t depth, uint64_t stencil) {
      regs[0x8872] = ko_depth_format_code(f) | 0x60;
      regs[0x8873] = pitch / 64;
      regs[0x8875] = uint32_t(depth), regs[0x8876] = uint32_t(depth >> 32);
      if (f == VK_FORMAT_D32_SFLOAT_S8_UINT) {
        regs[0x8881] = c == A6XX ? 0x1 : 0xd;
        regs[0x8882] = pitch / 64;
        regs[0x8884] = uint32_t(stencil), regs[0x8885] = uint32_t(stencil >> 32);
      }
    }
  };

  // attachments is the mask the emitters read from the render pass state. The tests pass 0x300 for
  // formats with depth and stencil and 0x100 for depth alone.
  template <chip C> void emit_depth_stencil(Draw &d, const vk_depth_stencil_state &ds, uint32_t attachments) {
    vk_render_pass_state rp{};
    rp.attachments = attachments;
    vk_rasterization_state rs{};
    // A pipeline without colour attachments still has its blend group.
    const vk_color_blend_state cb{};
    vk_color_attachment_location_state cal{};
    // ds goes to two emitters, one for the depth and stencil state and one for the depth control,
    // and both must see the same state for the draw to be consistent.
    d.record([&](ko_cs *cs) {
      ko6_emit_msaa<C>(cs, 1, false);
      ko6_emit_blend<C>(cs, &cb, &cal, &rp, false, false, 0xffff);
      ko6_emit_depth_stencil<C>(cs, &ds, &rp);
      ko6_emit_rb_depth_cntl<C>(cs, &ds, &rp, &rs);
    });
  }
  template <chip C> void emit_blend(Draw &d, const vk_color_blend_state &cb, VkFormat format) {
    vk_render_pass_state rp{};
    rp.color_attachment_count = uint8_t(cb.attachment_count);
    // All attachments get the same format, because the tests with two targets use one format for
    // both.
    for (uint32_t i = 0; i < cb.attachment_count; i++) rp.color_attachment_formats[i] = format;
    vk_color_attachment_location_state cal{};
    // An identity map, so attachment i takes shader output i. Left zeroed, every entry would name
    // output 0.
    for (uint32_t i = 0; i < VK_MAX_COLOR_ATTACHMENTS_ZUNA; i++) cal.color_map[i] = uint8_t(i);
    d.record([&](ko_cs *cs) {
      ko6_emit_msaa<C>(cs, 1, false);
      ko6_emit_blend<C>(cs, &cb, &cal, &rp, false, false, 0xffff);
    });
    // The blend constants go straight into four consecutive registers as raw float bits, after the
    // emitters have run.
    for (uint32_t k = 0; k < 4; k++) d.regs[0x8860 + k] = std::bit_cast<uint32_t>(cb.blend_constants[k]);
  }

  // Runs one fragment; its coverage afterwards.
  uint32_t run(const Draw &d, uint32_t chip_id, ombrel_kgsl_fragment f) {
    std::vector<ombrel_kgsl_reg> list;
    // A copy of the register map in the flat form that the simulator takes. It must stay alive
    // until the call below returns.
    for (const auto &[r, v] : d.regs) list.push_back({r, v});
    ombrel_kgsl_fragments run = {chip_id, list.data(), list.size(), 0, 0, &f, 1};
    ombrel_kgsl_fragments_result res = {};
    // The simulator updates the fragment through its pointer, and f is this function's own copy,
    // so the caller sees the new coverage only through the return value. A fault is printed
    // together with the failure.
    EXPECT_EQ(ombrel_kgsl_run_fragments(&run, &res), 0) << res.fault;
    return f.coverage;
  }
  static ombrel_kgsl_fragment fragment(float z, bool front = true) {
    ombrel_kgsl_fragment f = {};
    // Bit 0 alone: one covered sample, to match the single-sample state that both emit helpers
    // record. A surviving fragment therefore returns 1 and a killed one 0.
    f.coverage = 1;
    f.front_facing = front;
    for (float &v : f.depth) v = z;
    return f;
  }
};

// Passes the chip as a type, not as a value. The lambdas read it back with decltype(c)::value,
// which gives the constant needed as a template argument of the emitters.
template <typename F> void each_chip(F &&f) {
  f(Chip<A6XX>{}, chip_ids[0]);
  f(Chip<A7XX>{}, chip_ids[1]);
  f(Chip<A8XX>{}, chip_ids[2]);
}

// Every compare op with depth writes, on a D24S8 attachment whose stencil
// byte the writes keep, and the bounds test of the stored depth.
TEST_F(FragmentOps, DepthStateThroughTheEmitters) {
  each_chip([&](auto c, uint32_t id) {
    constexpr chip C = decltype(c)::value;
    for (uint32_t op = 0; op < 8; op++)
      for (float z : {0.25f, 0.5f, 0.75f}) {
        SCOPED_TRACE(std::to_string(int(C)) + " op " + std::to_string(op) + " z " + std::to_string(z));
        // Stencil 0x5a sits in the top byte and depth in the low 24 bits. 0.5 x 16777215 is
        // 8388607.5, which lround takes up to 0x800000, so the word is 0x5a800000.
        const uint32_t stored = 0x5a000000u | uint32_t(std::lround(0.5 * 16777215));
        memcpy(cpu + depth_at, &stored, 4);
        vk_depth_stencil_state ds{};
        ds.depth.test_enable = ds.depth.write_enable = true;
        ds.depth.compare_op = op;
        Draw d(C);
        emit_depth_stencil<C>(d, ds, 0x300);
        d.depth_buffer(VK_FORMAT_D24_UNORM_S8_UINT, gpu + depth_at, 0);
        // Quantised in the same way as the stored depth, so z = 0.5 gives exactly the stored code
        // and the equality ops have a true case. 0.25 gives 0x400000 and 0.75 gives 0xbfffff.
        const uint32_t zf = uint32_t(std::lround(z * 16777215.0));
        const bool pass = vk_compare(op, zf, stored & 0xffffff);
        EXPECT_EQ(run(d, id, fragment(z)), uint32_t(pass));
        uint32_t after;
        memcpy(&after, cpu + depth_at, 4);
        // A passing fragment replaces only the low 24 bits: LESS with z 0.25 leaves 0x5a400000. A
        // failing one must leave the whole word as it was.
        EXPECT_EQ(after, pass ? 0x5a000000u | zf : stored);
      }
    // Bounds without the depth test read the stored depth.
    for (float stored : {0.1f, 0.5f, 0.9f}) {
      memcpy(cpu + depth_at, &stored, 4);
      vk_depth_stencil_state ds{};
      // The depth test stays off, so the bounds test alone decides. None of the stored values lies
      // on a bound, so it does not matter here that Vulkan's bounds are inclusive.
      ds.depth.bounds_test = {true, 0.25f, 0.75f};
      Draw d(C);
      emit_depth_stencil<C>(d, ds, 0x100);
      d.depth_buffer(VK_FORMAT_D32_SFLOAT, gpu + depth_at, 0);
      // The fragment's own depth, 0.0, lies outside the bounds. Testing it in place of the stored
      // depth would reject all three cases, yet 0.5 has to pass.
      EXPECT_EQ(run(d, id, fragment(0.0f)), uint32_t(stored > 0.25f && stored < 0.75f)) << stored;
    }
  });
}

// Each stencil op in the fail, pass and depth-fail slots of the front and
// the back face, on the stencil plane of D32_SFLOAT_S8_UINT.
TEST_F(FragmentOps, StencilStateThroughTheEmitters) {
  each_chip([&](auto c, uint32_t id) {
    constexpr chip C = decltype(c)::value;
    for (uint32_t op = 0; op < 8; op++)
      for (uint32_t outcome = 0; outcome < 3; outcome++) // stencil fails, depth fails, both pass
        for (bool front : {true, false}) {
          SCOPED_TRACE(std::to_string(int(C)) + " op " + std::to_string(op) + " outcome " + std::to_string(outcome) +
                       (front ? " front" : " back"));
          vk_depth_stencil_state ds{};
          ds.depth.test_enable = true;
          // The depth result is forced through the compare op, so the depth values themselves do
          // not affect which of the three outcomes is reached.
          ds.depth.compare_op = outcome == 1 ? VK_COMPARE_OP_NEVER : VK_COMPARE_OP_ALWAYS;
          ds.stencil.test_enable = true;
          vk_stencil_test_face_state used{}, other{};
          // The slots are fail, pass, depth fail and compare. Consecutive ops keep the three
          // different, so using the wrong slot picks a different op, and over the eight rounds
          // each slot sees every op.
          used.op = {uint8_t(op), uint8_t((op + 1) % 8), uint8_t((op + 2) % 8),
                     uint8_t(outcome == 0 ? VK_COMPARE_OP_NEVER : VK_COMPARE_OP_ALWAYS)};
          used.compare_mask = 0xff, used.write_mask = 0xf7, used.reference = 0x42;
          // The face not drawn gets three ops that differ from those of the used face, another
          // reference and a full write mask, so that mixing up front and back shows in the stencil
          // byte.
          other.op = {uint8_t((op + 5) % 8), uint8_t((op + 6) % 8), uint8_t((op + 7) % 8), VK_COMPARE_OP_ALWAYS};
          other.compare_mask = other.write_mask = 0xff, other.reference = 0x99;
          ds.stencil.front = front ? used : other;
          ds.stencil.back = front ? other : used;
          const uint8_t old = 0x80;
          const float zs = 0.5f;
          memcpy(cpu + depth_at, &zs, 4);
          cpu[stencil_at] = old;
          Draw d(C);
          emit_depth_stencil<C>(d, ds, 0x300);
          d.depth_buffer(VK_FORMAT_D32_SFLOAT_S8_UINT, gpu + depth_at, gpu + stencil_at);
          // Only when both tests pass does the fragment keep its coverage. The stencil byte,
          // however, may change in all three outcomes.
          EXPECT_EQ(run(d, id, fragment(0.5f, front)), uint32_t(outcome == 2));
          const uint32_t slot = outcome == 0 ? used.op.fail : outcome == 1 ? used.op.depth_fail : used.op.pass;
          const uint8_t v = vk_stencil(slot, old, used.reference);
          // Bits outside the write mask keep their old value. With INVERT, 0x80 becomes 0x7f, but
          // the mask 0xf7 holds bit 3 at its old 0, so 0x77 is stored.
          EXPECT_EQ(cpu[stencil_at], uint8_t((old & ~used.write_mask) | (v & used.write_mask)));
        }
  });
}

// Each factor as source and destination and each op, with a dual-source
// second output and the constants, on a unorm and a float attachment.
TEST_F(FragmentOps, BlendStateThroughTheEmitter) {
  struct blend {
    uint8_t src, dst;
    uint32_t op;
  };
  std::vector<blend> cases;
  // Each factor is tried alone: first on the source with the destination dropped, then on the
  // destination with the source at full weight. With the five ops below that makes 43 cases per
  // format and chip.
  for (uint8_t f = 0; f < 19; f++) {
    cases.push_back({f, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD});
    cases.push_back({VK_BLEND_FACTOR_ONE, f, VK_BLEND_OP_ADD});
  }
  for (uint32_t op = 0; op < 5; op++)
    cases.push_back({VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, op});
  const float src[4] = {0.8f, 0.4f, 0.2f, 0.6f}, src1[4] = {0.3f, 0.6f, 0.9f, 0.1f};
  each_chip([&](auto c, uint32_t id) {
    constexpr chip C = decltype(c)::value;
    for (VkFormat format : {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R16G16B16A16_SFLOAT})
      for (const blend &b : cases) {
        SCOPED_TRACE(std::to_string(int(C)) + " format " + std::to_string(format) + " src " + std::to_string(b.src) +
                     " dst " + std::to_string(b.dst) + " op " + std::to_string(b.op));
        const bool unorm = format == VK_FORMAT_R8G8B8A8_UNORM;
        double d[4];
        if (unorm) {
          const uint8_t bytes[4] = {64, 128, 191, 128};
          memcpy(cpu + color_at, bytes, 4);
          for (unsigned j = 0; j < 4; j++) d[j] = bytes[j] / 255.0;
        } else {
          // These are 0.25, 0.5, 0.75 and 0.5, close to the colours that the unorm bytes above
          // stand for.
          const uint16_t h[4] = {0x3400, 0x3800, 0x3a00, 0x3800};
          memcpy(cpu + color_at, h, 8);
          for (unsigned j = 0; j < 4; j++) d[j] = half_value(h[j]);
        }
        vk_color_blend_state cb{};
        cb.attachment_count = 1;
        cb.color_write_enables = 0xff;
        auto &a = cb.attachments[0];
        a.blend_enable = true;
        a.write_mask = 0xf;
        // Colour and alpha share factors and op, so one case covers both halves of the equation,
        // and component 3 checks the alpha half.
        a.src_color_blend_factor = a.src_alpha_blend_factor = b.src;
        a.dst_color_blend_factor = a.dst_alpha_blend_factor = b.dst;
        a.color_blend_op = a.alpha_blend_op = b.op;
        const float k[4] = {0.1f, 0.2f, 0.3f, 0.4f};
        memcpy(cb.blend_constants, k, sizeof k);
        Draw dr(C);
        emit_blend<C>(dr, cb, format);
        dr.target(0, gpu + color_at, format);
        ombrel_kgsl_fragment f = fragment(0.5f);
        for (unsigned j = 0; j < 4; j++) {
          f.color[0][j] = std::bit_cast<uint32_t>(src[j]);
          // Output 1 carries the second source colour. The factors from 15 up read it, although
          // only one attachment is bound.
          f.color[1][j] = std::bit_cast<uint32_t>(src1[j]);
        }
        EXPECT_EQ(run(dr, id, f), 1u);
        double s[4], s1[4], kk[4];
        for (unsigned j = 0; j < 4; j++) s[j] = src[j], s1[j] = src1[j], kk[j] = k[j];
        for (unsigned j = 0; j < 4; j++) {
          const double sf = vk_factor(b.src, j, s, s1, d, kk), df = vk_factor(b.dst, j, s, s1, d, kk);
          // Worked example for red on the unorm target with source-alpha blending: 0.8 x 0.6 +
          // 0.251 x 0.4 is about 0.58. Reverse subtract gives about -0.38, which the unorm check
          // clamps to 0 while the float target keeps the sign.
          const double e = vk_blend(b.op, s[j], sf, d[j], df);
          if (unorm) {
            // Allows half a step of 1/255, the largest error of rounding to the nearest byte, plus
            // a little for the float arithmetic.
            EXPECT_NEAR(cpu[color_at + j] / 255.0, std::clamp(e, 0.0, 1.0), 0.5 / 255 + 1e-6) << j;
          } else {
            uint16_t h;
            memcpy(&h, cpu + color_at + 2 * j, 2);
            // A half has ten mantissa bits, so its error grows with the value. The tolerance is
            // relative for that reason, with a floor of 0.001 for results near zero.
            EXPECT_NEAR(half_value(h), e, std::max(1e-3, std::fabs(e) * 1e-3)) << j;
          }
        }
      }
  });
}

// All sixteen logic ops on an integer and a unorm attachment, and the write
// masks and write enables of two attachments.
TEST_F(FragmentOps, LogicOpsAndWriteMasksThroughTheEmitter) {
  // 0xf0 against 0x3c contains all four pairings of a source and a destination bit, so the first
  // component alone can tell the sixteen ops apart.
  const uint8_t s[4] = {0xf0, 0xcc, 0xaa, 0x0f}, dst[4] = {0x3c, 0x55, 0xff, 0x00};
  each_chip([&](auto c, uint32_t id) {
    constexpr chip C = decltype(c)::value;
    for (VkFormat format : {VK_FORMAT_R8G8B8A8_UINT, VK_FORMAT_R8G8B8A8_UNORM})
      for (uint8_t op = 0; op < 16; op++) {
        SCOPED_TRACE(std::to_string(int(C)) + " format " + std::to_string(format) + " op " + std::to_string(op));
        memcpy(cpu + color_at, dst, 4);
        vk_color_blend_state cb{};
        cb.attachment_count = 1;
        cb.color_write_enables = 0xff;
        cb.logic_op_enable = true;
        cb.logic_op = op;
        cb.attachments[0].write_mask = 0xf;
        Draw d(C);
        emit_blend<C>(d, cb, format);
        d.target(0, gpu + color_at, format);
        ombrel_kgsl_fragment f = fragment(0.5f);
        // An integer target takes the raw value and a unorm target the float s / 255, which
        // converts back to the same byte. Both formats therefore share one expected result.
        for (unsigned j = 0; j < 4; j++)
          f.color[0][j] = format == VK_FORMAT_R8G8B8A8_UINT ? s[j] : std::bit_cast<uint32_t>(s[j] / 255.0f);
        run(d, id, f);
        for (unsigned j = 0; j < 4; j++) EXPECT_EQ(cpu[color_at + j], vk_logic(op, s[j], dst[j])) << j;
      }
    // Attachment 0 writes green and alpha; attachment 1's write enable is off.
    memset(cpu + color_at, 0x11, 4);
    // The second target starts four rows after the first, 16384 bytes further on, so the two do
    // not overlap.
    memset(cpu + color_at + pitch * 4, 0x22, 4);
    vk_color_blend_state cb{};
    cb.attachment_count = 2;
    cb.color_write_enables = 0x1;
    // Bits 1 and 3 are green and alpha. They are also bytes 1 and 3 of a B8G8R8A8 texel, so the
    // expected pattern is 0x11, 0xff, 0x11, 0xff.
    cb.attachments[0].write_mask = 0xa;
    cb.attachments[1].write_mask = 0xf;
    Draw d(C);
    emit_blend<C>(d, cb, VK_FORMAT_B8G8R8A8_UNORM);
    d.target(0, gpu + color_at, VK_FORMAT_B8G8R8A8_UNORM);
    d.target(1, gpu + color_at + pitch * 4, VK_FORMAT_B8G8R8A8_UNORM);
    ombrel_kgsl_fragment f = fragment(0.5f);
    // Both outputs are 1.0, which would store 0xff, so any write that slips past a mask or a
    // disabled target shows against the 0x11 and 0x22 fill.
    for (unsigned l = 0; l < 2; l++)
      for (unsigned j = 0; j < 4; j++) f.color[l][j] = std::bit_cast<uint32_t>(1.0f);
    run(d, id, f);
    const uint8_t t0[4] = {0x11, 0xff, 0x11, 0xff}, t1[4] = {0x22, 0x22, 0x22, 0x22};
    EXPECT_EQ(memcmp(cpu + color_at, t0, 4), 0);
    EXPECT_EQ(memcmp(cpu + color_at + pitch * 4, t1, 4), 0);
  });
}

} // namespace

} // namespace fragment_ops_gpu_test
