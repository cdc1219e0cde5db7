// The internal clear and blit shaders: their IR, their compilation on every
// generation, their placement in the global buffer object and the device's
// handling of a shader that does not compile.
#include <gtest/gtest.h>

#include <cstring>

#include "compiler/pyr/pyr.h"
#include "ko_gpu_fixture.h"
#include "pyr_validate.h"
#include "util/ralloc.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_const.h"
#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/vulkan/ko_clear_blit.h"

namespace clear_blit_shaders_test {

namespace {

class KoClearBlitShaders : public KoGpu {
protected:
  void reopen() {
    TearDown();
    instance = VK_NULL_HANDLE;
    SetUp();
  }
};

uint32_t output_vars(pyr_shader *s) {
  uint32_t n = 0;
  pyr_foreach_variable(var, &s->variables) n += (var->data.mode & pyr_var_shader_out) != 0;
  return n;
}

TEST_F(KoClearBlitShaders, IrIsValidAndReadsTheDriverConstants) {
  open();
  const pyr_compiler_options *options = qsc_get_compiler_options(dev->compiler);
  for (uint32_t i = 0; i < GLOBAL_SHADER_COUNT; i++) {
    SCOPED_TRACE(i);
    pyr_shader *s = ko_build_clear_blit_shader(global_shader(i), options);
    ASSERT_NE(s, nullptr);
    EXPECT_PYR_VALID(s);
    const uint32_t outputs = i < GLOBAL_SHADER_CLEAR_FS0 ? (i < GLOBAL_SHADER_BLIT_FS ? 2 : 1)
                                                         : i - GLOBAL_SHADER_CLEAR_FS0;
    EXPECT_EQ(output_vars(s), outputs);
    ralloc_free(s);
  }
  EXPECT_EQ(ko_clear_blit_shader_consts(GLOBAL_SHADER_CLEAR_FS0), 0u);
  EXPECT_EQ(ko_clear_blit_shader_consts(GLOBAL_SHADER_CLEAR_FS8), 8u);
  EXPECT_EQ(ko_clear_blit_shader_consts(GLOBAL_SHADER_BLIT_VS), 3u);
}

// Every generation compiles all fifteen; each binary lies at its address in
// the global buffer, on a 128-byte boundary right after the previous one.
TEST_F(KoClearBlitShaders, CompiledAndPlacedOnEveryGeneration) {
  for (const char *gpu : {"618", "740", "830"}) {
    SCOPED_TRACE(gpu);
    open(gpu);
    uint64_t next = dev->global_bo->iova;
    for (uint32_t i = 0; i < GLOBAL_SHADER_COUNT; i++) {
      SCOPED_TRACE(i);
      const qsc_shader_variant *v = dev->internal_shader_variants[i];
      ASSERT_NE(v, nullptr);
      ASSERT_NE(v->code, nullptr);
      const uint64_t va = dev->internal_shader_addresses[i];
      EXPECT_EQ(va, next);
      EXPECT_EQ(va % 128, 0u);
      const uint32_t dwords = v->stats.code_bytes / 4;
      EXPECT_EQ(memcmp(static_cast<char *>(dev->global_bo_map) + (va - dev->global_bo->iova), v->code, dwords * 4),
                0);
      next = va + 4ull * ((dwords + 31) & ~31u);
    }
    EXPECT_LE(next - dev->global_bo->iova, uint64_t(KO_GLOBAL_EVENT_TIMESTAMP));
    // The clear shaders' reservations: none without outputs, whole groups
    // of 8 vec4 otherwise.
    const auto reserved = [&](uint32_t i) {
      return dev->internal_shaders[i]->create_info.const_regions.region[QSC_CONST_UBO_RANGES].size;
    };
    EXPECT_EQ(reserved(GLOBAL_SHADER_CLEAR_FS0), 0u);
    EXPECT_EQ(reserved(GLOBAL_SHADER_CLEAR_FS0 + 3), 8u);
    EXPECT_EQ(reserved(GLOBAL_SHADER_CLEAR_FS8), 8u);
    EXPECT_EQ(reserved(GLOBAL_SHADER_CLEAR_VS), 8u);
    EXPECT_EQ(dev->internal_shader_variants[GLOBAL_SHADER_CLEAR_FS0]->outputs_count, 0u);
    // Clear shader n writes colour outputs 0 to n - 1 (A8XX may write them
    // through alias registers, which leaves them without a register).
    for (uint32_t n = 0; n <= 8; n++) {
      const qsc_shader_variant *f = dev->internal_shader_variants[GLOBAL_SHADER_CLEAR_FS0 + n];
      uint32_t slots = 0;
      for (uint32_t i = 0; i < f->outputs_count; i++) slots |= 1u << (f->output_regs[i].slot - FRAG_RESULT_DATA0);
      EXPECT_EQ(slots, (1u << n) - 1) << n;
    }
    reopen();
  }
}

TEST(KoClearBlitPlacement, RoundsToWholeLinesAndStopsAtTheLimit) {
  uint32_t offset = 0, start = ~0u;
  ASSERT_TRUE(ko_place_clear_blit_shader(&offset, 33, 0x1000, &start));
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(offset, 64u); // the second shader starts 64 dwords (256 bytes) in
  ASSERT_TRUE(ko_place_clear_blit_shader(&offset, 32, 0x1000, &start));
  EXPECT_EQ(start, 64u);
  EXPECT_EQ(offset, 96u);
  // A binary that would run into the timestamp slot is refused and moves
  // nothing; one that ends exactly at the limit fits.
  EXPECT_FALSE(ko_place_clear_blit_shader(&offset, 0x1000 - 95, 0x1000, &start));
  EXPECT_EQ(offset, 96u);
  EXPECT_TRUE(ko_place_clear_blit_shader(&offset, 0x1000 - 96, 0x1000, &start));
  EXPECT_EQ(start, 96u);
  EXPECT_FALSE(ko_place_clear_blit_shader(&offset, 0xffffffffu, 0x1000, &start));
}

// A shader that does not compile fails device creation after the earlier
// ones were destroyed; nothing of the device stays behind.
TEST_F(KoClearBlitShaders, CompileFailureFailsDeviceCreation) {
  // Translation runs for the shaders before the one made to fail.
  static int calls, fail_at;
  static int (*const stand_in)(qsc_shader *, qsc_shader_variant *) = [](qsc_shader *s, qsc_shader_variant *v) {
    if (++calls == fail_at) return 1;
    qsc_translation_stand_in = nullptr;
    const int r = qsc_compile_shader_pyr(s->compiler, s, v);
    qsc_translation_stand_in = stand_in;
    return r;
  };
  for (int at : {1, 7, 15}) {
    SCOPED_TRACE(at);
    calls = 0;
    fail_at = at;
    open_instance("740");
    const uint32_t id = next_kernel_id(kfd());
    qsc_translation_stand_in = stand_in;
    EXPECT_EQ(create_device(), VK_ERROR_INITIALIZATION_FAILED);
    qsc_translation_stand_in = nullptr;
    EXPECT_EQ(calls, at);
    EXPECT_EQ(dev, nullptr);
    EXPECT_EQ(host.live, 0);
    EXPECT_EQ(next_kernel_id(kfd()), id);
    reopen();
  }
}

} // namespace

} // namespace clear_blit_shaders_test
