// The gralloc wrapper: the back end each module name selects, and what each
// answers through its own path.
#include <gtest/gtest.h>

#include <cstring>

#include "ombrel/android_sim.h"
#include "vulkan/runtime/u_gralloc.h"

namespace gralloc_test {

namespace {

// Drives the gralloc wrapper against simulated modules and checks which back end answers and by
// which calls. A test picks a module with open(), makes a Buffer, queries it through info() and
// then reads both the answer and the simulator's call counters. Wrappers are shared while a
// reference is held, so each reference must be dropped before another module can be chosen. The
// packed codes compared here put the first character in the lowest byte.
constexpr uint32_t fourcc(const char s[5]) {
  return (uint32_t)s[0] | (uint32_t)s[1] << 8 | (uint32_t)s[2] << 16 | (uint32_t)s[3] << 24;
}

// Owns one simulated handle and closes, then deletes it when it goes out of scope. Tests edit h
// directly to change what a back end reads. desc() only borrows the handle, so the Buffer must
// outlive the descriptor.
struct Buffer {
  ombrel_gralloc_handle *h;
  Buffer(int w, int ht, int format, int layout = OMBREL_LAYOUT_NORMAL)
      : h(ombrel_gralloc_handle_create(w, ht, format, layout)) {}
  ~Buffer() {
    native_handle_close(&h->base);
    native_handle_delete(&h->base);
  }
  u_gralloc_buffer_handle desc() const { return {&h->base, h->format, h->pixel_stride}; }
};

class Gralloc : public ::testing::Test {
protected:
  // The Android glue keeps the automatic wrapper for the whole process; once
  // it holds it (other tests of this binary in the same process), the module
  // chosen here cannot take effect. CTest runs each test alone.
  void SetUp() override {
    // With this module a fresh automatic wrapper is the fallback kind, so any other kind coming
    // back means an earlier holder in the process still has its own.
    ombrel_gralloc_select("bare");
    u_gralloc *probe = u_gralloc_create(U_GRALLOC_TYPE_AUTO);
    bool taken = probe && probe->type != U_GRALLOC_TYPE_FALLBACK;
    // The probe's reference is dropped before the skip is decided; otherwise the probe itself
    // would hold the wrapper against the test.
    u_gralloc_destroy(&probe);
    if (taken) GTEST_SKIP() << "the automatic gralloc wrapper is already held by this process";
  }
  // Selects the module, then creates the wrapper. The counters are reset between the two, so calls
  // made during creation are counted. Only a non-null result is recorded for teardown, so a test
  // that expects failure has nothing to pop.
  u_gralloc *open(const char *module, u_gralloc_type type = U_GRALLOC_TYPE_AUTO) {
    EXPECT_EQ(ombrel_gralloc_select(module), 0);
    ombrel_gralloc_reset_calls();
    u_gralloc *g = u_gralloc_create(type);
    if (g) opened.push_back(g);
    return g;
  }
  void TearDown() override {
    for (u_gralloc *g : opened) u_gralloc_destroy(&g);
    // The selection belongs to the process, so every test leaves the same module behind.
    ombrel_gralloc_select("cros");
  }
  int info(u_gralloc *g, const Buffer &b, u_gralloc_buffer_basic_info *out) {
    u_gralloc_buffer_handle d = b.desc();
    // Filling the answer with 0xab first makes a field the back end never wrote show up, for
    // example where a test expects a modifier or total size of 0.
    memset(out, 0xab, sizeof(*out));
    return u_gralloc_get_buffer_basic_info(g, &d, out);
  }
  // One entry for each reference teardown must drop. A test that destroys a wrapper itself must
  // pop its entry, or the reference would be dropped twice.
  std::vector<u_gralloc *> opened;
};

TEST_F(Gralloc, ModuleNameChoosesTheBackEnd) {
  struct {
    const char *module;
    uint32_t type;
  } const cases[] = {
      {"cros", U_GRALLOC_TYPE_CROS},       {"cros-noperform", U_GRALLOC_TYPE_FALLBACK},
      {"libdrm", U_GRALLOC_TYPE_LIBDRM},   {"qcom", U_GRALLOC_TYPE_QCOM},
      {"qcom1", U_GRALLOC_TYPE_QCOM},      {"plain", U_GRALLOC_TYPE_FALLBACK},
      {"none", U_GRALLOC_TYPE_FALLBACK},
  };
  for (const auto &c : cases) {
    u_gralloc *g = open(c.module);
    ASSERT_NE(g, nullptr) << c.module;
    EXPECT_EQ(g->type, c.type) << c.module;
    // Released inside the loop so that the next module gets a new wrapper rather than the shared
    // one still alive.
    u_gralloc_destroy(&g);
    opened.pop_back();
  }
  // A named kind that does not match the module fails; kind 1 never exists.
  EXPECT_EQ(open("plain", U_GRALLOC_TYPE_CROS), nullptr);
  // The cast lets a value with no enumerator through, to show that creation refuses it with null.
  EXPECT_EQ(open("plain", (u_gralloc_type)1), nullptr);
}

TEST_F(Gralloc, CreationIsSharedPerKind) {
  u_gralloc *a = open("plain");
  u_gralloc *b = u_gralloc_create(U_GRALLOC_TYPE_AUTO);
  // The second reference is recorded as well, although both pointers are equal, since each
  // creation needs its own destroy.
  opened.push_back(b);
  EXPECT_EQ(a, b);
  // One reference dropped: the other still holds it.
  u_gralloc_destroy(&b);
  opened.pop_back();
  Buffer rgba(64, 4, HAL_PIXEL_FORMAT_RGBA_8888);
  u_gralloc_buffer_basic_info out;
  EXPECT_EQ(info(a, rgba, &out), 0);
}

TEST_F(Gralloc, CrosAnswersThroughPerform) {
  u_gralloc *g = open("cros");
  Buffer yv12(64, 32, HAL_PIXEL_FORMAT_YV12);
  yv12.h->modifier_lo = 7;
  u_gralloc_buffer_basic_info out;
  ASSERT_EQ(info(g, yv12, &out), 0);
  EXPECT_EQ(ombrel_gralloc_calls("perform:4"), 1);
  EXPECT_EQ(ombrel_gralloc_calls("lock_ycbcr"), 0);
  EXPECT_EQ(out.drm_fourcc, fourcc("YV12"));
  EXPECT_EQ(out.modifier, 7u);
  ASSERT_EQ(out.num_planes, 3);
  // The luma plane takes 64 * 32 = 2048 bytes. The first chroma plane has stride 32 and 16 rows,
  // 512 bytes, so the second starts at 2560.
  EXPECT_EQ(out.offsets[1], 64 * 32);              // Cr
  EXPECT_EQ(out.offsets[2], 64 * 32 + 32 * 16);    // Cb
  EXPECT_EQ(out.total_size, 0u);
  // All planes lie in one allocation, so the last plane carries the same descriptor as the handle.
  EXPECT_EQ(out.fds[2], yv12.h->fd);

  u_gralloc_buffer_color_info color;
  u_gralloc_buffer_handle d = yv12.desc();
  ASSERT_EQ(u_gralloc_get_buffer_color_info(g, &d, &color), 0);
  EXPECT_EQ(color.yuv_color_space, (uint32_t)U_GRALLOC_ITU_REC709);
  EXPECT_EQ(color.sample_range, (uint32_t)U_GRALLOC_YUV_NARROW_RANGE);
  EXPECT_EQ(color.horizontal_siting, (uint32_t)U_GRALLOC_CHROMA_SITING_0);
  EXPECT_EQ(color.vertical_siting, (uint32_t)U_GRALLOC_CHROMA_SITING_0_5);
  uint64_t usage = 0;
  EXPECT_EQ(u_gralloc_get_front_rendering_usage(g, &usage), 0);
  EXPECT_EQ(usage, 0x10000000u);
}

TEST_F(Gralloc, FallbackLocksYcbcrAndDescribesSinglePlanes) {
  u_gralloc *g = open("plain");
  u_gralloc_buffer_basic_info out;
  Buffer nv12(64, 32, HAL_PIXEL_FORMAT_YCBCR_420_888);
  ASSERT_EQ(info(g, nv12, &out), 0);
  EXPECT_EQ(ombrel_gralloc_calls("lock_ycbcr"), 1);
  // The lock taken to learn the plane layout must be given back within the same query.
  EXPECT_EQ(ombrel_gralloc_calls("unlock"), 1);
  EXPECT_EQ(out.drm_fourcc, fourcc("NV12"));
  EXPECT_EQ(out.num_planes, 2);
  EXPECT_EQ(out.offsets[1], 64 * 32);
  EXPECT_EQ(out.fds[1], nv12.h->fd);

  Buffer rgba(64, 4, HAL_PIXEL_FORMAT_RGBA_8888);
  ASSERT_EQ(info(g, rgba, &out), 0);
  EXPECT_EQ(out.drm_fourcc, fourcc("AB24"));
  EXPECT_EQ(out.num_planes, 1);
  // The stride is in bytes: 64 pixels of 4 bytes give 256.
  EXPECT_EQ(out.strides[0], 256);
  EXPECT_EQ(out.modifier, 0u);
  // The same buffer is queried again with only this bit changed, so the new modifier can come from
  // nothing else.
  rgba.h->version |= 0x08000000; // the compressed bit
  ASSERT_EQ(info(g, rgba, &out), 0);
  EXPECT_EQ(out.modifier, U_GRALLOC_DRM_FORMAT_MOD_QCOM_COMPRESSED);

  // Implementation-defined without YUV planes falls back to XB24.
  Buffer impl(16, 16, HAL_PIXEL_FORMAT_IMPLEMENTATION_DEFINED, OMBREL_LAYOUT_NO_YCBCR);
  ASSERT_EQ(info(g, impl, &out), 0);
  EXPECT_EQ(out.drm_fourcc, fourcc("XB24"));
  EXPECT_EQ(out.strides[0], 16 * 4);

  // Cb before Cr is not a YV12 buffer; a failed lock of real YUV is an error.
  Buffer bad(64, 32, HAL_PIXEL_FORMAT_YV12, OMBREL_LAYOUT_CB_BEFORE_CR);
  EXPECT_EQ(info(g, bad, &out), -22);
  Buffer nolock(64, 32, HAL_PIXEL_FORMAT_YV12, OMBREL_LAYOUT_NO_YCBCR);
  EXPECT_EQ(info(g, nolock, &out), -22);
  Buffer blob(64, 1, HAL_PIXEL_FORMAT_BLOB);
  EXPECT_EQ(info(g, blob, &out), -22);

  // Without a colour query the wrapper answers BT.601, narrow, midpoint.
  u_gralloc_buffer_color_info color;
  u_gralloc_buffer_handle d = nv12.desc();
  ASSERT_EQ(u_gralloc_get_buffer_color_info(g, &d, &color), 0);
  EXPECT_EQ(color.yuv_color_space, (uint32_t)U_GRALLOC_ITU_REC601);
  EXPECT_EQ(color.sample_range, (uint32_t)U_GRALLOC_YUV_NARROW_RANGE);
  EXPECT_EQ(color.horizontal_siting, (uint32_t)U_GRALLOC_CHROMA_SITING_0_5);
  uint64_t usage;
  EXPECT_EQ(u_gralloc_get_front_rendering_usage(g, &usage), -95);
}

TEST_F(Gralloc, FallbackWithoutYcbcrSupport) {
  u_gralloc *g = open("bare");
  ASSERT_NE(g, nullptr);
  u_gralloc_buffer_basic_info out;
  // A YUV layout can only be learnt by locking, so this buffer fails, while the RGB one below is
  // described from its format and stride alone.
  Buffer nv12(64, 32, HAL_PIXEL_FORMAT_YCBCR_420_888);
  EXPECT_EQ(info(g, nv12, &out), -22);
  Buffer rgba(8, 8, HAL_PIXEL_FORMAT_RGBX_8888);
  EXPECT_EQ(info(g, rgba, &out), 0);
  EXPECT_EQ(out.drm_fourcc, fourcc("XB24"));
}

TEST_F(Gralloc, LibdrmReadsItsHandle) {
  u_gralloc *g = open("libdrm");
  Buffer rgba(64, 4, HAL_PIXEL_FORMAT_RGBA_8888);
  // Computed from the width, the stride would be 64 * 4 = 256.
  rgba.h->stride_bytes = 320; // the handle's stride wins over the computed one
  rgba.h->modifier_lo = 0x1234;
  rgba.h->modifier_hi = 0x1;
  u_gralloc_buffer_basic_info out;
  ASSERT_EQ(info(g, rgba, &out), 0);
  EXPECT_EQ(out.strides[0], 320);
  // The high half 0x1 is shifted up 32 bits and joined with the low half 0x1234.
  EXPECT_EQ(out.modifier, 0x100001234ull);
  EXPECT_EQ(out.drm_fourcc, fourcc("AB24"));
  EXPECT_EQ(g->get_buffer_color_info, nullptr);
}

TEST_F(Gralloc, QcomPerformsOnModuleOrGralloc1Device) {
  for (const char *module : {"qcom", "qcom1"}) {
    bool gralloc1 = strcmp(module, "qcom1") == 0;
    std::string prefix = gralloc1 ? "gralloc1_perform:" : "perform:";
    u_gralloc *g = open(module);
    ASSERT_NE(g, nullptr) << module;
    // No query has run yet, so this one call was made by creation itself.
    EXPECT_EQ(ombrel_gralloc_calls((prefix + "2").c_str()), 1) << "the stride probe";
    Buffer yv12(64, 32, HAL_PIXEL_FORMAT_YV12, OMBREL_LAYOUT_COMPRESSED);
    u_gralloc_buffer_basic_info out;
    ASSERT_EQ(info(g, yv12, &out), 0) << module;
    EXPECT_EQ(ombrel_gralloc_calls((prefix + "9").c_str()), 1);
    EXPECT_EQ(ombrel_gralloc_calls((prefix + "7").c_str()), 1);
    EXPECT_EQ(ombrel_gralloc_calls("lock_ycbcr"), 0);
    EXPECT_EQ(out.drm_fourcc, fourcc("YV12"));
    EXPECT_EQ(out.modifier, U_GRALLOC_DRM_FORMAT_MOD_QCOM_COMPRESSED);
    EXPECT_EQ(out.num_planes, 3);
    EXPECT_EQ(out.offsets[1], 64 * 32);
    Buffer rgb(16, 2, HAL_PIXEL_FORMAT_RGB_565);
    ASSERT_EQ(info(g, rgb, &out), 0);
    EXPECT_EQ(out.drm_fourcc, fourcc("RG16"));
    // 16 pixels of 2 bytes each.
    EXPECT_EQ(out.strides[0], 32);
    EXPECT_EQ(out.modifier, 0u);
    // The second pass selects another module, which needs the first wrapper gone.
    u_gralloc_destroy(&g);
    opened.pop_back();
  }
}

TEST(GrallocHelpers, HalFormatTables) {
  EXPECT_TRUE(is_hal_format_yuv(34));
  EXPECT_TRUE(is_hal_format_yuv(35));
  EXPECT_TRUE(is_hal_format_yuv(0x32315659));
  EXPECT_FALSE(is_hal_format_yuv(1));
  EXPECT_EQ(get_hal_format_bpp(53), 1);
  // Short codes are padded with spaces to four characters.
  EXPECT_EQ(get_fourcc_from_hal_format(48), fourcc("R16 "));
  EXPECT_EQ(get_fourcc_from_hal_format(53), fourcc("R8  "));
  // A format without an entry gives 0 rather than an error.
  EXPECT_EQ(get_fourcc_from_hal_format(3), 0u);
}

} // namespace

} // namespace gralloc_test
