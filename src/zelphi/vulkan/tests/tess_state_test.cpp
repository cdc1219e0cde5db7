// Tessellation state: the primitive parameters of the vertex and
// tessellation-control stages, the patch registers, the constant emitter's
// two forms and the device's shared "tess" buffer.
#include <gtest/gtest.h>

#include <cerrno>
#include <latch>
#include <memory>
#include <thread>

#include <kgsl/kgsl_abi.h>
#include <ombrel/kgsl_sim.h>

#include "ko6_fake_gpu.h"
#include "ko_cmd_fixture.h"
#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/vulkan/ko6_state.h"

namespace tess_state_test {

namespace {

// A vertex and a tessellation-control stage as a pipeline would bind them.
struct TessProgram {
  // Strides are given in dwords. The emitted parameters hold them in bytes, so a vs_out of 16
  // comes back as 64 in the expected payloads. The members' initializers run before this body, so
  // the objects filled in here already exist, and whatever is not set stays value-initialized.
  TessProgram(uint32_t vs_out, uint32_t tcs_out, uint32_t tcs_vertices) {
    vsv->primitive_map_stride = vs_out;
    tcsv->primitive_map_stride = tcs_out;
    tcsv->stage_info.tess.tcs_vertices_out = uint8_t(tcs_vertices);
    // The shaders only point at variants owned by this object, so a TessProgram must outlive each
    // emission that uses it.
    vs->variant = vsv.get();
    tcs->variant = tcsv.get();
    for (uint32_t s : {KO_STAGE_SLOT_VERTEX, KO_STAGE_SLOT_TESS_CTRL}) {
      auto &st = prog->stages[s];
      // Index -1 means the stage has no uniform buffer for these parameters. The preamble test
      // gives one to the vertex stage alone and then expects a single load.
      st.const_layout.prim_map_ubo = st.const_layout.prim_param_ubo = {-1, 0};
      // Counted in units of four dwords, like the region starts below. 64 lies far above the last
      // unit used (8 + 2), so no load is cut short here.
      st.constlen = 64;
    }
    // The two stages start at different offsets so that a load written with the other stage's
    // layout shows up in the offset checks.
    prog->stages[KO_STAGE_SLOT_VERTEX].const_layout.regions.region[QSC_CONST_PRIMITIVE_PARAM].start = 4;
    prog->stages[KO_STAGE_SLOT_TESS_CTRL].const_layout.regions.region[QSC_CONST_PRIMITIVE_PARAM].start = 8;
  }
  std::unique_ptr<qsc_shader_variant> vsv{new qsc_shader_variant{}}, tcsv{new qsc_shader_variant{}};
  std::unique_ptr<ko_shader> vs{new ko_shader{}}, tcs{new ko_shader{}};
  std::unique_ptr<ko_program_state> prog{new ko_program_state{}};
};

class TessState : public KoCmd {
protected:
  // Each call starts from an empty stream, so the returned packets belong to this call alone.
  // Without with_tcs the control shader is passed as null, which must produce no packets.
  std::vector<DecodedPacket> emit(ko_cmd_buffer *c, const TessProgram &t, uint32_t p, bool with_tcs = true) {
    reset_stream();
    KO_CALL_CHIP(dev, ko6_emit_patch_control_points, &out, c, t.vs.get(), with_tcs ? t.tcs.get() : nullptr, nullptr,
                 t.prog.get(), p);
    // Checked on every emission: the dwords written must stay within the size constant for the
    // device's way of loading constants, or a caller reserving that much would overrun.
    EXPECT_LE(uint32_t(out.cur - words), dev->physical_device->info->load_shader_consts_via_preamble
                                             ? KO6_PATCH_CONTROL_POINTS_PREAMBLE_SIZE
                                             : KO6_PATCH_CONTROL_POINTS_SIZE);
    return written();
  }
};

TEST_F(TessState, PatchParametersRegistersAndLimitPerGeneration) {
  struct Case {
    const char *gpu;
    uint32_t patch_reg, second, limit; // the limit with 2 output vertices, p = 3
  } cases[] = {{"630", 0x9801, 0x2000, 16}, {"740", 0x9801, 0x2000, 24}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.gpu);
    restart(k.gpu);
    TessProgram t(16, 10, 2);
    // A null control stage comes first, before any tessellated emission on this device.
    EXPECT_TRUE(emit(cmd, t, 3, false).empty());
    const auto packets = emit(cmd, t, 3);
    ASSERT_NE(dev->tess_bo.load(), nullptr);
    // The second address lies 0x2000 bytes into the same buffer, which leaves 0x20000 of its
    // 0x22000 bytes from there on.
    const uint64_t a = dev->tess_bo.load()->iova, second = a + k.second;
    EXPECT_EQ(dev->tess_bo.load()->size, 0x22000u);
    const auto loads = state_loads(packets);
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[0].block, 8u);
    EXPECT_EQ(loads[0].offset, 4u);
    EXPECT_EQ(loads[0].kind, 1u);
    EXPECT_EQ(loads[0].units, 1u);
    // 3 patch vertices x 16 dwords x 4 bytes = 192 bytes per patch, and 16 x 4 = 64 bytes per
    // vertex. The last two dwords pad the load to a full unit of four.
    EXPECT_EQ(loads[0].payload, (std::vector<uint32_t>{192, 64, 0, 0}));
    EXPECT_EQ(loads[1].block, 9u);
    EXPECT_EQ(loads[1].offset, 8u);
    EXPECT_EQ(loads[1].units, 2u);
    // The control stage repeats the vertex stage's 192 and 64, then takes its own stride, still in
    // dwords (10), and the patch size (3). Both addresses follow, low word first, with the
    // buffer's base last.
    EXPECT_EQ(loads[1].payload, (std::vector<uint32_t>{192, 64, 10, 3, uint32_t(second), uint32_t(second >> 32),
                                                       uint32_t(a), uint32_t(a >> 32)}));
    const auto w = reg_writes(packets);
    // 12 = 3 x 16 / 4; x = 192, u = 85; w = 64 / r with r = 2 shared, 3 otherwise.
    EXPECT_EQ(w, (std::vector<RegWrite>{{k.patch_reg, 12}, {0xa831, k.limit}}));
    // Too small a patch for the limit.
    TessProgram tiny(1, 1, 1);
    EXPECT_EQ(value_of(reg_writes(emit(cmd, tiny, 3)), 0xa831), 0u);
  }
}

TEST_F(TessState, PreambleGenerationLoadsAUniformBufferDescriptor) {
  start("830");
  TessProgram t(16, 10, 2);
  // Index 3 comes back as the load's offset: here the load places a descriptor in a buffer slot,
  // not the values in constant space.
  t.prog->stages[KO_STAGE_SLOT_VERTEX].const_layout.prim_param_ubo = {3, 4};
  const auto packets = emit(cmd, t, 3);
  EXPECT_GE(dev->tess_bo.load()->size, 0x44040u);
  // The tessellation-control stage has no such buffer: nothing for it.
  const auto loads = state_loads(packets);
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].offset, 3u);
  EXPECT_EQ(loads[0].kind, 2u);
  EXPECT_EQ(loads[0].source, 0u);
  EXPECT_EQ(loads[0].block, 8u);
  EXPECT_EQ(loads[0].units, 1u);
  ASSERT_EQ(loads[0].payload.size(), 2u);
  // The descriptor is 64 bits: the low 49 are the address, and the 15 above them the size in units
  // of 16 bytes, so 1 covers the four dwords.
  const uint64_t d = loads[0].payload[0] | uint64_t(loads[0].payload[1] & 0x1ffff) << 32;
  EXPECT_EQ(loads[0].payload[1] >> 17, 1u);
  EXPECT_EQ(d % 16, 0u);
  // The data sits in the stream (at GPU address 0) where the descriptor points.
  ASSERT_LT(d / 4 + 4, uint64_t(out.cur - words));
  // The address is in bytes and the stream is indexed in dwords, hence d / 4. The bound asserted
  // just before keeps this read inside the written part.
  EXPECT_EQ(std::vector<uint32_t>(words + d / 4, words + d / 4 + 4), (std::vector<uint32_t>{192, 64, 0, 0}));
  EXPECT_EQ(value_of(reg_writes(packets), 0x9b11), 12u);
}

// The region starts at unit 2 and the 8 dwords fill units 2 and 3. A length of 16 keeps both, 3
// keeps only unit 2, and 2 keeps none. With 1 the start is already past the end, where an unsigned
// length minus start would wrap to a huge count.
TEST(GeomConsts, CutAtTheConstantLength) {
  FakeGpu gpu(A6XX);
  qsc_const_state layout{};
  layout.regions.region[QSC_CONST_PRIMITIVE_MAP].start = 2;
  const uint32_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  struct {
    uint32_t constlen, dwords;
  } cases[] = {{16, 8}, {3, 4}, {2, 0}, {1, 0}};
  for (const auto &k : cases) {
    gpu.run([&](ko_cs *cs) { ko6_emit_const(cs, KO_GEOM_CONSTS_PRIMITIVE_MAP, &layout, k.constlen, 9, 8, data); });
    const auto loads = state_loads(gpu.packets);
    if (!k.dwords) {
      EXPECT_TRUE(gpu.packets.empty()) << k.constlen;
      continue;
    }
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].offset, 2u);
    EXPECT_EQ(loads[0].units, k.dwords / 4);
    EXPECT_EQ(loads[0].payload, std::vector<uint32_t>(data, data + k.dwords));
  }
}

// Command buffers recording their first tessellated draws at once share
// one buffer.
TEST_F(TessState, ConcurrentFirstUsesShareOneBuffer) {
  start("740");
  constexpr int kThreads = 8;
  VkCommandBuffer cbs[kThreads];
  VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                    VK_COMMAND_BUFFER_LEVEL_PRIMARY, kThreads};
  // Allocation happens on this thread because Vulkan requires access to a command pool to be
  // externally synchronized.
  ASSERT_EQ(dev->vk.dispatch_table.AllocateCommandBuffers(ko_device_to_handle(dev), &ai, cbs), VK_SUCCESS);
  TessProgram t(16, 10, 2);
  uint64_t seen[kThreads] = {};
  std::latch go(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++)
    threads.emplace_back([&, i] {
      ko_cmd_buffer *c = ko_cmd_buffer_from_handle(cbs[i]);
      // Every thread writes to its own stack stream and its own command buffer, so what they
      // contend for is the device's buffer.
      uint32_t w[64];
      ko_cs cs{};
      ko_cs_init_external(&cs, dev, w, w + 64, 0, false);
      // Nobody proceeds until all eight have arrived, which makes it likely that several find the
      // buffer missing at the same moment.
      go.arrive_and_wait();
      ko6_emit_patch_control_points<A7XX>(&cs, c, t.vs.get(), t.tcs.get(), nullptr, t.prog.get(), 3);
      const auto loads = state_loads(decode_words(w, cs.cur - w));
      // Dwords 6 and 7 of the control stage's load hold the buffer's base. If the loads are
      // missing the entry stays 0 and fails the comparison below. Each thread writes only its own
      // element, and the joins come before the reads.
      if (loads.size() == 2) seen[i] = loads[1].payload[6] | uint64_t(loads[1].payload[7]) << 32;
    });
  for (auto &th : threads) th.join();
  ASSERT_NE(dev->tess_bo.load(), nullptr);
  for (uint64_t s : seen) EXPECT_EQ(s, dev->tess_bo.load()->iova);
}

TEST_F(TessState, AllocationFailureLeavesTheGroupEmptyAndReachesEnd) {
  start("740");
  TessProgram t(16, 10, 2);
  // Armed after start so that device creation is not hit; the failure falls on the allocation made
  // by the first emission.
  ombrel_kgsl_fail_request(KGSL_ABI_IOCTL_GPUMEM_ALLOC_ID, ENOMEM, 1);
  EXPECT_TRUE(emit(cmd, t, 3).empty());
  ombrel_kgsl_fail_request(KGSL_ABI_IOCTL_GPUMEM_ALLOC_ID, 0, 0);
  EXPECT_EQ(dev->tess_bo.load(), nullptr);
  // The emission itself only leaves the stream empty, so the error has to be kept in the command
  // buffer until it is ended.
  EXPECT_NE(dev->vk.dispatch_table.EndCommandBuffer(ko_cmd_buffer_to_handle(cmd)), VK_SUCCESS);
  // A later command buffer retries and gets the buffer.
  VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  // The reset drops the recorded failure. The device pointer was left null, so the next emission
  // tries the allocation again.
  dev->vk.dispatch_table.ResetCommandBuffer(ko_cmd_buffer_to_handle(cmd), 0);
  ko_cmd_buffer_begin(cmd, &bi);
  EXPECT_EQ(state_loads(emit(cmd, t, 3)).size(), 2u);
  EXPECT_NE(dev->tess_bo.load(), nullptr);
}

} // namespace

} // namespace tess_state_test
