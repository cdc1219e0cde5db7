// What pipeline creation writes into a pipeline's own stream, read back with
// the packet decoder: the descriptor load state, the program state (push
// constant modes, dynamic-descriptor offsets, geometry constants, stage
// streams, flags), the static draw-state groups with their summaries, and
// the executables the properties queries report. Graphics pipelines are
// made from corpus shaders through vkCreateGraphicsPipelines; a few program
// cases use hand-built stages to set exact output sizes.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <kgsl/kgsl_abi.h>
#include <ombrel/kgsl_sim.h>

#include "compiler/spirv/tests/spirv_test_kit.h"
#include "ko_cmd_decode.h"
#include "ko_shader_fixture.h"
#include "zelphi/qsc/qsc_compiler_pyr.h"
#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/vulkan/ko_compile.h"
#include "vulkan/runtime/vk_pipeline.h"
#include "util/ralloc.h"
#include "zelphi/vulkan/ko6_state.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_descriptor_set.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_pipeline_create.h"

namespace pipeline_state_test {

namespace {

// Finds a corpus shader by the end of its path, so tests need not know the corpus root. The size
// test must come first: for a path shorter than the suffix the subtraction would wrap and
// compare() would throw. The first match in corpus order wins, and null means that none matched,
// which fill() turns into a fatal assertion.
const CorpusModule *corpus_module(const std::string &suffix) {
  for (const CorpusModule &m : corpus())
    if (m.path.size() >= suffix.size() && m.path.compare(m.path.size() - suffix.size(), suffix.size(), suffix) == 0)
      return &m;
  return nullptr;
}

// The words of a draw state in the pipeline's suballocation.
std::vector<DecodedPacket> decode_state(const ko_pipeline *p, const ko_draw_state &s) {
  // A draw state holds a GPU address in bytes and a size in dwords. The difference from the
  // suballocation's own address is the byte offset into its CPU mapping, and the size is
  // multiplied by 4 for the upper bound. A state of size zero returns no packets without its
  // address being looked at, so tests may pass groups that were never emitted.
  if (!s.size) return {};
  const auto *base = static_cast<const uint8_t *>(ko_suballoc_bo_map(&p->bo));
  EXPECT_GE(s.iova, p->bo.iova);
  EXPECT_LE(s.iova + s.size * 4, p->bo.iova + p->bo.size);
  return decode_words(reinterpret_cast<const uint32_t *>(base + (s.iova - p->bo.iova)), s.size);
}

// A packet whose type is zero counts as malformed. An empty list passes, so a test that expects
// content must also check a size or the packets themselves.
bool well_formed(const std::vector<DecodedPacket> &packets) {
  for (const DecodedPacket &p : packets)
    if (!p.type) return false;
  return true;
}

// Returns the first write to `reg` in stream order; a later write to the same register is not
// seen. Tests compare with the default ~0u to assert that a register was not written at all.
uint32_t value_of(const std::vector<RegWrite> &writes, uint32_t reg, uint32_t missing = ~0u) {
  for (const RegWrite &w : writes)
    if (w.reg == reg) return w.value;
  return missing;
}

// Reads static_state_mask, whose bits are the runtime's graphics states (GFX_STATE_*). It is a
// different numbering from set_state_mask, where bit n stands for entry n of dynamic_state; the
// two must not be mixed in a check.
bool has_state(const ko_pipeline *p, uint32_t bit) { return vk_gfx_test(p->static_state_mask, bit); }

// Fixture that owns what its helpers create: layouts, pipelines and translated IR are recorded in
// the vectors at the end and released in TearDown(), so tests never free them. The usual order is
// fill(), then changes to the Gfx, then make(); triangle() runs the first and last step in one
// call.
class KoPipelineState : public KoShaderGpu {
protected:
  void SetUp() override { KoShaderGpu::SetUp(); }
  // Pipelines go first, then the pipeline layouts, then the set layouts those were made from, and
  // all of them before the base class takes the device down. The guard covers a test that ends
  // without a device.
  void TearDown() override {
    if (dev) {
      for (VkPipeline p : pipelines) ko_DestroyPipeline(device(), p, nullptr);
      for (VkPipelineLayout l : layouts) ko_DestroyPipelineLayout(device(), l, nullptr);
      for (VkDescriptorSetLayout l : set_layouts) ko_DestroyDescriptorSetLayout(device(), l, nullptr);
    }
    for (pyr_shader *ir : irs) ralloc_free(ir);
    // Emptying the vectors makes a second call harmless. The executables test calls TearDown()
    // itself and gtest calls it again at the end; without this the old handles would be destroyed
    // twice, and on another device.
    pipelines.clear(), layouts.clear(), set_layouts.clear(), irs.clear();
    KoShaderGpu::TearDown();
  }
  VkDevice device() const { return ko_device_to_handle(dev); }

  VkDescriptorSetLayout set_layout(const std::vector<VkDescriptorSetLayoutBinding> &bindings,
                                   bool variable_last = false) {
    std::vector<VkDescriptorBindingFlags> flags(bindings.size(), 0);
    // Only the last binding gets the flag, which is the only place Vulkan allows a variable count.
    // The caller must pass at least one binding, since back() on an empty vector is undefined.
    if (variable_last) flags.back() = VK_DESCRIPTOR_BINDING_VARIABLE_DESCRIPTOR_COUNT_BIT;
    VkDescriptorSetLayoutBindingFlagsCreateInfo fi = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO,
                                                      nullptr, uint32_t(flags.size()), flags.data()};
    VkDescriptorSetLayoutCreateInfo ci = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, &fi, 0,
                                          uint32_t(bindings.size()), bindings.data()};
    VkDescriptorSetLayout l = VK_NULL_HANDLE;
    EXPECT_EQ(ko_CreateDescriptorSetLayout(device(), &ci, nullptr, &l), VK_SUCCESS);
    set_layouts.push_back(l);
    return l;
  }
  VkPipelineLayout layout(const std::vector<VkDescriptorSetLayout> &sets, uint32_t push_bytes = 0) {
    // With push_bytes at zero the create info below counts no ranges, so this zero-sized range,
    // which Vulkan would not accept, is never read. Otherwise one range starting at 0 covers all
    // graphics stages.
    const VkPushConstantRange range = {VK_SHADER_STAGE_ALL_GRAPHICS, 0, push_bytes};
    VkPipelineLayoutCreateInfo ci = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, uint32_t(sets.size()),
                                     sets.data(), push_bytes ? 1u : 0u, &range};
    VkPipelineLayout l = VK_NULL_HANDLE;
    EXPECT_EQ(ko_CreatePipelineLayout(device(), &ci, nullptr, &l), VK_SUCCESS);
    layouts.push_back(l);
    return l;
  }

  // A VS+FS pipeline with dynamic rendering; each field may be changed
  // before make().
  struct Gfx {
    VkPipelineShaderStageCreateInfo stages[2] = {};
    uint32_t stage_count = 0;
    // The binding numbers 0 and 3 leave a gap on purpose of the stride check: the corpus stream
    // test expects strides 16, 0, 0, 32, which shows that unused bindings 1 and 2 are written as
    // zero and that 32 lands in the fourth place.
    VkVertexInputBindingDescription bindings[2] = {{0, 16, VK_VERTEX_INPUT_RATE_VERTEX},
                                                   {3, 32, VK_VERTEX_INPUT_RATE_VERTEX}};
    VkVertexInputAttributeDescription attrs[2] = {{0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0},
                                                  {1, 3, VK_FORMAT_R32G32B32_SFLOAT, 0}};
    // This struct and others below point at members of the same Gfx. A copied or moved Gfx would
    // still point into the old object, so it is always passed by reference and has to stay in
    // place until make() returns.
    VkPipelineVertexInputStateCreateInfo vi = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO, nullptr, 0,
                                               2, bindings, 2, attrs};
    VkPipelineInputAssemblyStateCreateInfo ia = {VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO, nullptr,
                                                 0, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST};
    VkViewport viewport = {0, 0, 64, 64, 0, 1};
    VkRect2D scissor = {{0, 0}, {64, 64}};
    VkPipelineViewportStateCreateInfo vp = {VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO, nullptr, 0, 1,
                                            &viewport, 1, &scissor};
    VkPipelineRasterizationStateCreateInfo rs = {VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    VkPipelineMultisampleStateCreateInfo ms = {VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO, nullptr, 0,
                                               VK_SAMPLE_COUNT_1_BIT};
    VkPipelineDepthStencilStateCreateInfo dss = {VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    VkPipelineColorBlendAttachmentState att[2] = {};
    VkPipelineColorBlendStateCreateInfo cb = {VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    // make() reads size and data pointer just before the create call, so a test may assign the
    // whole list after fill() without leaving a stale pointer behind.
    std::vector<VkDynamicState> dynamic;
    VkPipelineDynamicStateCreateInfo ds = {VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    VkFormat formats[2] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM};
    VkPipelineRenderingCreateInfo rendering = {VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO, nullptr, 0, 1,
                                               formats};
    VkGraphicsPipelineLibraryCreateInfoEXT parts = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_LIBRARY_CREATE_INFO_EXT};
    VkGraphicsPipelineCreateInfo ci = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    // One slot per stage, linked from the stage's pNext. The slots live in the Gfx and not in
    // stage() because the driver reads them later, during make().
    vk_stage_pyr_create_info ready[2];
    const void *extra = nullptr; // chained last
  };
  // The road does not lower graphics inputs and outputs yet: the stages are
  // translated by the driver's front end and handed over as IR with their
  // IO lowered.
  VkPipelineShaderStageCreateInfo stage(Gfx &g, const CorpusModule &m, VkShaderStageFlagBits bit) {
    VkPipelineShaderStageCreateInfo info = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, bit,
                                            module(m.words), m.entry.c_str(), nullptr};
    ko_shader_key key = {};
    // The stage flag has a single bit set, so the count of trailing zeros is the stage number: the
    // vertex bit 0x1 gives 0 and the fragment bit 0x10 gives 4.
    pyr_shader *ir = ko_spirv_to_pyr(dev, nullptr, 0, &info, &key, zuna_shader_stage(__builtin_ctz(bit)));
    EXPECT_TRUE(ir) << m.path;
    if (ir) {
      qsc_pyr_lower_io(ir);
      // The fixture keeps the IR until TearDown(), after the pipelines are destroyed, because the
      // create info only carries a pointer to it.
      irs.push_back(ir);
    }
    // Uses the slot of the stage being added, so stage_count must still be the old value here.
    // fill() raises it only after storing the returned info; raising it late or not at all would
    // make both stages point at the same slot.
    vk_stage_pyr_create_info &r = g.ready[g.stage_count];
    r = {VK_STRUCTURE_TYPE_STAGE_PYR_CREATE_INFO, nullptr, ir};
    info.pNext = &r;
    // The IR in the pNext chain takes the place of the SPIR-V module, which was needed only for
    // the translation above.
    info.module = VK_NULL_HANDLE;
    return info;
  }
  void fill(Gfx &g, const char *vs, const char *fs, VkPipelineLayout l) {
    const CorpusModule *v = corpus_module(vs), *f = corpus_module(fs);
    ASSERT_TRUE(v && f) << vs << " " << fs;
    g.stages[g.stage_count] = stage(g, *v, VK_SHADER_STAGE_VERTEX_BIT);
    g.stage_count++;
    g.stages[g.stage_count] = stage(g, *f, VK_SHADER_STAGE_FRAGMENT_BIT);
    g.stage_count++;
    // The zeroed create infos are not usable as they stand: line width must be 1.0 unless wide
    // lines are enabled, and a zero write mask would turn colour output off. Both attachments get
    // a mask although only one is counted, so a test can raise the count alone.
    g.rs.lineWidth = 1.0f;
    g.att[0].colorWriteMask = g.att[1].colorWriteMask = 0xf;
    g.cb.attachmentCount = 1;
    g.cb.pAttachments = g.att;
    g.ci.layout = l;
  }
  // Connects the sub-structures and creates the pipeline. Since this happens last, each change a
  // test made to the Gfx members after fill() takes effect, but a pointer that a test set directly
  // in g.ci for one of these states would be overwritten. A handle that comes back is recorded for
  // TearDown().
  VkResult make(Gfx &g, VkPipeline *out, uint64_t flags = 0) {
    g.ci.stageCount = g.stage_count;
    g.ci.pStages = g.stages;
    g.ci.pVertexInputState = &g.vi;
    g.ci.pInputAssemblyState = &g.ia;
    g.ci.pViewportState = &g.vp;
    g.ci.pRasterizationState = &g.rs;
    g.ci.pMultisampleState = &g.ms;
    g.ci.pDepthStencilState = &g.dss;
    g.ci.pColorBlendState = &g.cb;
    g.ds.dynamicStateCount = uint32_t(g.dynamic.size());
    g.ds.pDynamicStates = g.dynamic.data();
    g.ci.pDynamicState = &g.ds;
    // The field holds 32 bits, so higher flag bits passed here would be cut off. Such flags have
    // to come in a VkPipelineCreateFlags2CreateInfo through g.extra, as in the layered density-map
    // test.
    g.ci.flags = VkPipelineCreateFlags(flags);
    g.parts.pNext = g.extra;
    // The chain is rendering, then the library parts if any are named, then the extra structures.
    // With no part flags the library struct is left out altogether: chained with zero flags it
    // would say that the pipeline holds no parts, not that it is a complete one.
    g.rendering.pNext = g.parts.flags ? &g.parts : g.extra;
    g.ci.pNext = &g.rendering;
    *out = VK_NULL_HANDLE;
    const VkResult r = ko_CreateGraphicsPipelines(device(), VK_NULL_HANDLE, 1, &g.ci, nullptr, out);
    if (*out) pipelines.push_back(*out);
    return r;
  }
  // The triangle of the corpus with a UBO at set 0.
  ko_pipeline *triangle(Gfx &g, uint64_t flags = 0) {
    fill(g, "triangle/triangle.vert", "triangle/triangle.frag",
         layout({set_layout({{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT}})}));
    VkPipeline p;
    EXPECT_EQ(make(g, &p, flags), VK_SUCCESS);
    // Null when creation gave no handle. The expectation above does not stop the test, so callers
    // that go on to read the pipeline assert on the pointer first.
    return p ? ko_pipeline_from_handle(p) : nullptr;
  }
  // The triangle with the density-map debug option: its fragment shader
  // reads the map.
  ko_pipeline *fdm_triangle(Gfx &g) {
    const uint64_t saved = ko_env.debug.load();
    // ko_env is shared by the whole process, so the old value is put back afterwards. The flag
    // stays up across both the front-end translation and the pipeline creation, as triangle() does
    // the two in one go.
    ko_env.debug.store(saved | KO_DEBUG_FDM);
    ko_pipeline *p = triangle(g);
    ko_env.debug.store(saved);
    return p;
  }
  // Binds `p` in a new primary command buffer of `pool`; `state` is then
  // that buffer's command state.
  void bind_in(VkCommandPool pool, ko_pipeline *p, const ko_cmd_state *&state) {
    // The result goes out through a parameter because gtest's ASSERT macros need a function
    // returning void. Callers wrap the call in ASSERT_NO_FATAL_FAILURE; otherwise a failed
    // assertion here would leave them reading a pointer that was never set. The command buffer,
    // and with it `state`, lives until the pool is destroyed.
    VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                      VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    VkCommandBuffer cb;
    ASSERT_EQ(dev->vk.dispatch_table.AllocateCommandBuffers(device(), &ai, &cb), VK_SUCCESS);
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    ASSERT_EQ(dev->vk.dispatch_table.BeginCommandBuffer(cb, &bi), VK_SUCCESS);
    ko_CmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, ko_pipeline_to_handle(p));
    state = &ko_cmd_buffer_from_handle(cb)->state;
  }

  std::vector<VkPipeline> pipelines;
  std::vector<VkPipelineLayout> layouts;
  std::vector<VkDescriptorSetLayout> set_layouts;
  std::vector<pyr_shader *> irs;
};

// ---- Push constants and dynamic descriptors ----

TEST_F(KoPipelineState, PushConstantModes) {
  // Works on a copy of the device's compiler, so the generation and the shared-constant room can
  // be changed per case without touching the device that other helpers use.
  qsc_compiler c = *dev->compiler;
  // Eight vec4s are 8 * 16 = 128 bytes, the edge the cases probe. 128 bytes still fit and give
  // mode 2 on generations 6 and 7; 256 bytes do not, and give mode 1 on generation 6 but mode 3 on
  // 7 and 8. Zero bytes give mode 0 even with the per-stage flag.
  c.shared_consts_vec4 = 8;
  ko_pipeline_layout l = {};
  const struct {
    uint32_t bytes, generation;
    bool per_stage;
    uint32_t mode;
  } cases[] = {
      {0, 7, false, 0}, {0, 7, true, 0}, {64, 7, true, 1}, {128, 6, false, 2}, {128, 7, false, 2},
      {256, 6, false, 1}, {256, 7, false, 3}, {256, 8, false, 3},
  };
  const uint64_t saved = ko_env.debug.load();
  for (const auto &k : cases) {
    // The flag is cleared as well as set, so a debug value that already carries it when the tests
    // start cannot change the cases that need it off.
    ko_env.debug.store(k.per_stage ? saved | KO_DEBUG_PUSH_CONSTS_PER_STAGE : saved & ~KO_DEBUG_PUSH_CONSTS_PER_STAGE);
    l.push_constant_size = k.bytes;
    c.generation = uint8_t(k.generation);
    EXPECT_EQ(ko_push_consts_type(&l, &c), k.mode) << k.bytes << " on " << k.generation;
  }
  ko_env.debug.store(saved);
}

TEST_F(KoPipelineState, DynamicDescriptorOffsetsSumTheSetsBefore) {
  ko_shader vs = {}, fs = {};
  // -1 marks a set for which the stage states no size. The value must be skipped and not summed;
  // zero-initialised shaders would instead claim a known size of zero for each set.
  for (int32_t &d : vs.dynamic_descriptor_sizes) d = -1;
  for (int32_t &d : fs.dynamic_descriptor_sizes) d = -1;
  vs.dynamic_descriptor_sizes[0] = 64; // set 1 has none
  fs.dynamic_descriptor_sizes[2] = 128;
  ko_shader *shaders[KO_STAGE_SLOT_COUNT] = {&vs, nullptr, nullptr, nullptr, &fs, nullptr};
  ko_program_state prog = {};
  ko_program_fill_dynamic_offsets(&prog, shaders);
  // Each entry is the sum of the sets before it: set 0 starts at 0, set 1 at 64, set 2 also at 64
  // because set 1 adds nothing, and set 3 at 64 + 128 = 192. The later sets keep 192. The sizes
  // come from two different stages, so the sum has to merge them.
  const uint32_t want[8] = {0, 64, 64, 192, 192, 192, 192, 192};
  EXPECT_EQ(std::vector<uint32_t>(prog.dynamic_descriptor_offsets, prog.dynamic_descriptor_offsets + 8),
            std::vector<uint32_t>(want, want + 8));
}

// ---- Descriptor load state ----

// A pipeline record over a real stream, for the load-state emitter.
struct StreamPipeline {
  ko_device *dev;
  ko_pipeline p = {};
  // Allocates the stream from the stages and the layout alone; a null layout is accepted for tests
  // that do not emit load state. All sets start as active, and a test narrows the mask before
  // emitting. The destructor needs the device, so the record must go out of scope before the
  // device is reopened or closed.
  StreamPipeline(ko_device *d, uint32_t stages, const ko_pipeline_layout *l) : dev(d) {
    p.kind = KO_PIPELINE_GRAPHICS;
    p.active_stages = stages;
    p.active_desc_sets = 0xff;
    EXPECT_EQ(ko_pipeline_allocate_cs(dev, &p, l, nullptr), VK_SUCCESS);
  }
  ~StreamPipeline() { ko_pipeline_finish(&p, dev, nullptr); }
};

TEST_F(KoPipelineState, LoadStateWritesWhatItsSizeCounts) {
  // The emitter writes these loads for generation 6 only, as a later test checks, so the packet
  // contents are examined on this GPU.
  reopen("630");
  constexpr uint32_t vsfs = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
  struct Case {
    VkDescriptorType type;
    uint32_t stages;
    std::vector<uint32_t> opcodes; // of the packets, in order
  };
  // Read the table by stage: a vertex load is 0x32 and a fragment or compute load is 0x34. Storage
  // types used by graphics stages need a single 0x36, whichever stages see them. The three types
  // with two-part descriptors load each part of each of the two array elements separately, hence
  // four packets per stage. Input attachments load nothing.
  const Case cases[] = {
      {VK_DESCRIPTOR_TYPE_SAMPLER, vsfs, {0x32, 0x34}},
      {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, vsfs, {0x32, 0x34}},
      {VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, VK_SHADER_STAGE_FRAGMENT_BIT, {0x34}},
      {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, vsfs, {0x32, 0x34}},
      {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, vsfs, {0x32, 0x34}},
      {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, vsfs, {0x32, 0x32, 0x32, 0x32, 0x34, 0x34, 0x34, 0x34}},
      {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, vsfs, {0x36}},
      {VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER, VK_SHADER_STAGE_VERTEX_BIT, {0x36}},
      {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, vsfs, {0x36}},
      {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, vsfs, {0x36}},
      {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_SHADER_STAGE_COMPUTE_BIT, {0x34}},
      {VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT, VK_SHADER_STAGE_FRAGMENT_BIT, {}},
      {VK_DESCRIPTOR_TYPE_SAMPLE_WEIGHT_IMAGE_QCOM, VK_SHADER_STAGE_FRAGMENT_BIT, {0x34, 0x34, 0x34, 0x34}},
      {VK_DESCRIPTOR_TYPE_BLOCK_MATCH_IMAGE_QCOM, VK_SHADER_STAGE_FRAGMENT_BIT, {0x34, 0x34, 0x34, 0x34}},
  };
  const uint32_t reserved = uint32_t(pdev->reserved_set_idx);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.type);
    // Set 0 holds a dynamic buffer so that set 1's dynamic base moves.
    VkDescriptorSetLayout s0 =
        set_layout({{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1, VK_SHADER_STAGE_COMPUTE_BIT}});
    // Binding 0 has no stages, so it adds no packets, but it moves binding 1 away from the start
    // of the set. An emitter that ignored the binding's offset would therefore be caught.
    VkDescriptorSetLayout s1 = set_layout({{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, 0}, {1, k.type, 2, k.stages}});
    const ko_pipeline_layout *l = ko_pipeline_layout_from_handle(layout({s0, s1}));
    const bool compute = k.stages == VK_SHADER_STAGE_COMPUTE_BIT;
    StreamPipeline sp(dev, compute ? uint32_t(VK_SHADER_STAGE_COMPUTE_BIT) : vsfs, l);
    // Only set 1 is active, so set 0 must not show up among the packets. That matters in the
    // compute case, where set 0's binding is visible to the same stage.
    sp.p.active_desc_sets = 0x2;
    // No program emission runs here, so the start of set 1's dynamic descriptors is filled in by
    // hand: one 64-byte descriptor from set 0.
    sp.p.program.dynamic_descriptor_offsets[1] = 64;
    ko6_emit_load_state(dev, &sp.p, l);
    EXPECT_EQ(sp.p.load_state.size, ko6_load_state_size(&sp.p, l));
    const auto packets = decode_state(&sp.p, sp.p.load_state);
    EXPECT_TRUE(well_formed(packets));
    EXPECT_EQ(codes(packets), k.opcodes);
    const ko_descriptor_set_binding_layout &b = ko_pipeline_layout_set(l, 1)->binding[1];
    const bool dynamic =
        k.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC || k.type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC;
    // Packet offsets count dwords, so byte offsets are divided by 4. Dynamic descriptors are
    // addressed from the start of set 1's share of the reserved set; with a dynamic_offset_offset
    // of 0 that is (64 + 0) / 4 = 16. Others are addressed within their own set.
    const uint32_t base = dynamic ? (64 + b.dynamic_offset_offset) / 4 : b.offset / 4;
    for (size_t i = 0; i < packets.size(); i++) {
      const DecodedPacket &p = packets[i];
      ASSERT_EQ(p.payload.size(), 3u);
      // Walks the parts of two array elements: i / 2 picks the element, 32 dwords apart, and i % 2
      // its half, 16 dwords apart. Packets 0 to 3 thus add 0, 16, 32 and 48, and the modulo 4
      // starts again for the fragment stage's packets 4 to 7.
      const uint32_t combined_offset = k.opcodes.size() >= 4 ? uint32_t(32 * (i % 4 / 2) + 16 * (i % 2)) : 0;
      // The top four bits select the set and the low bits hold the dword offset. The set is the
      // reserved one for dynamic descriptors and 1 for the rest.
      EXPECT_EQ(p.payload[1], (dynamic ? reserved : 1u) << 28 | (base + combined_offset)) << i;
      EXPECT_EQ(p.payload[1] >> 28, dynamic ? reserved : 1u);
    }
    if (k.type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER && !compute) {
      // One load covers the whole array: the count in the bits from 22 up is the array's size in
      // 64-byte units, so two 64-byte descriptors give 2.
      EXPECT_EQ(packets[0].payload[0], 0xeu << 18 | 1u << 16 | (2 * b.size / 64) << 22);
    }
    if (k.type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER) {
      EXPECT_EQ(packets[0].payload[0] >> 14 & 3, 1u); // textures, then samplers
      EXPECT_EQ(packets[1].payload[0] >> 14 & 3, 0u);
      EXPECT_EQ(packets[4].payload[0] >> 18 & 0xf, 4u); // the fragment stage's block
    }
    if (k.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER) {
      // Packet 1 is the fragment stage's. Its block is 8 plus the stage's slot number 4, and the
      // count from bit 22 up is 2, one for each array element.
      EXPECT_EQ(packets[1].payload[0], (8u + 4) << 18 | 2u << 14 | 1u << 16 | 2u << 22);
    }
  }
}

// The real length of a variable-count binding is chosen when a set is allocated, so at pipeline
// creation the declared 64 is only an upper limit. Loading that many could read past a shorter
// set, and the binding is left out.
TEST_F(KoPipelineState, LoadStateSkipsAVariableCountLastBinding) {
  reopen("630");
  VkDescriptorSetLayout s = set_layout({{0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_FRAGMENT_BIT},
                                        {1, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 64, VK_SHADER_STAGE_FRAGMENT_BIT}},
                                       true);
  const ko_pipeline_layout *l = ko_pipeline_layout_from_handle(layout({s}));
  StreamPipeline sp(dev, VK_SHADER_STAGE_FRAGMENT_BIT, l);
  ko6_emit_load_state(dev, &sp.p, l);
  const auto loads = state_loads(decode_state(&sp.p, sp.p.load_state));
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].units, 1u); // binding 0 alone
}

TEST_F(KoPipelineState, OnlyGeneration6EmitsTheLoadStateItsStreamReserves) {
  for (const char *gpu : {"630", "740", "830"}) {
    SCOPED_TRACE(gpu);
    reopen(gpu);
    const char *src = "#version 450\nlayout(local_size_x = 4, local_size_y = 2) in;\n"
                      "layout(set = 0, binding = 0) buffer B { uint v[]; } b;\nvoid main() { b.v[0] = 7u; }\n";
    VkComputePipelineCreateInfo ci = {VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    ci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_COMPUTE_BIT,
                module(compile_glsl(src, "comp")), "main", nullptr};
    ci.layout = layout({set_layout({{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT}})});
    VkPipeline p = VK_NULL_HANDLE;
    ASSERT_EQ(ko_CreateComputePipelines(device(), VK_NULL_HANDLE, 1, &ci, nullptr, &p), VK_SUCCESS);
    pipelines.push_back(p);
    const ko_pipeline *pl = ko_pipeline_from_handle(p);
    const uint32_t *local = reinterpret_cast<const ko_compute_pipeline *>(pl)->local_size;
    // The shader gives only x and y; GLSL sets the missing z to 1.
    EXPECT_EQ(std::vector<uint32_t>(local, local + 3), (std::vector<uint32_t>{4, 2, 1}));
    const uint32_t size = ko6_load_state_size(pl, ko_pipeline_layout_from_handle(ci.layout));
    // One load packet takes four dwords: a header and the three payload words seen in the test
    // above. The size function gives this on every GPU in the list, including those that then emit
    // nothing.
    EXPECT_EQ(size, 4u);
    // The reservation is in dwords and the suballocation's size in bytes, so 1024 + 4 dwords need
    // at least 4112 bytes.
    EXPECT_GE(pl->bo.size, (1024 + size) * 4);
    if (pdev->info->chip == 6) {
      const auto loads = state_loads(decode_state(pl, pl->load_state));
      ASSERT_EQ(loads.size(), 1u);
      EXPECT_EQ(loads[0].opcode, 0x34u);
      EXPECT_EQ(loads[0].block, 0xdu);
    } else {
      EXPECT_EQ(pl->load_state.size, 0u);
    }
  }
}

TEST_F(KoPipelineState, ASubStreamPastItsReservationFailsThePipeline) {
  StreamPipeline sp(dev, VK_SHADER_STAGE_VERTEX_BIT, nullptr);
  ko_cs sub;
  ASSERT_EQ(ko_pipeline_sub_stream_begin(&sp.p, 4, &sub), VK_SUCCESS);
  // Six dwords go into a sub-stream that reserved four. The overrun is not reported here but at
  // the end call, which returns an empty state and leaves an error in the pipeline's own stream,
  // so that a later check of that stream fails the creation.
  for (uint32_t i = 0; i < 6; i++) ko_cs_emit_dword(&sub, 0);
  const ko_draw_state s = ko_pipeline_sub_stream_end(&sp.p, &sub);
  EXPECT_EQ(s.size, 0u);
  EXPECT_NE(sp.p.cs.error, VK_SUCCESS);
}

// ---- Program state from hand-built stages ----

// Stages with the output sizes a test sets and constants at fixed places;
// the rest zero.
struct FakeProgram {
  qsc_shader_variant v[KO_STAGE_SLOT_COUNT] = {};
  qsc_const_state layout[KO_STAGE_SLOT_COUNT] = {};
  ko_shader s[KO_STAGE_SLOT_COUNT] = {};
  ko_pipeline_builder b = {};
  ko_pipeline p = {};
  ko_device *dev;
  // Wires up variants, constant layouts and shaders by pointers to this object's own arrays, so a
  // FakeProgram must not be copied. A test changes the arrays after construction and then calls
  // ko_pipeline_emit_program().
  explicit FakeProgram(ko_device *d, uint32_t stages) : dev(d) {
    b.device = dev;
    p.kind = KO_PIPELINE_GRAPHICS;
    p.active_stages = stages;
    for (uint32_t i = 0; i < KO_STAGE_SLOT_COUNT; i++) {
      v[i].stage = i;
      v[i].constlen = 64;
      v[i].const_layout = &layout[i];
      v[i].primitive_map_views = 1;
      // -1 says that the stage reads its primitive constants from no driver UBO. They are then
      // uploaded at the region starts below, 4 and 8, which are the offsets the tests look for in
      // the decoded loads.
      layout[i].prim_map_ubo = layout[i].prim_param_ubo = {-1, 0};
      layout[i].regions.region[QSC_CONST_PRIMITIVE_PARAM].start = 4;
      layout[i].regions.region[QSC_CONST_PRIMITIVE_MAP].start = 8;
      // Slot i gets a digest of 64 equal letters, 'a' for slot 0, 'b' for slot 1 and so on, so a
      // variant id copied from the wrong stage is easy to tell.
      memset(v[i].digest_hex, 'a' + int(i), 64);
      s[i].variant = &v[i];
      // The largest value and the -1 below mean that no constants and no UBO are reserved for
      // dynamic-descriptor offsets, so by default a stage gets no upload of them.
      s[i].const_state.dynamic_offset_loc = UINT32_MAX;
      s[i].const_state.dynamic_offsets_ubo.binding = -1;
      for (int32_t &d : s[i].dynamic_descriptor_sizes) d = -1;
      // Slot numbers equal the bit positions of the Vulkan stage flags, so the mask can be tested
      // by slot: geometry is bit 3 and slot 3. Stages that are not in the mask keep a null shader.
      if (stages >> i & 1) p.shaders[i] = &s[i];
    }
    // A made-up address that no allocation provides. Finding it in the binning group proves that
    // the group was taken from the shader's binning state.
    s[KO_STAGE_SLOT_VERTEX].binning_state = {0x1234000, 8, false};
    EXPECT_EQ(ko_pipeline_allocate_cs(dev, &p, nullptr, &b), VK_SUCCESS);
  }
  ~FakeProgram() {
    for (ko_shader *&sh : p.shaders) sh = nullptr; // not references
    ko_pipeline_finish(&p, dev, nullptr);
  }
  std::vector<DecodedPacket> config() const { return decode_state(&p, p.program.groups[KO_DSG_PROGRAM_CONFIG]); }
};

constexpr uint32_t kVsFs = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;

TEST_F(KoPipelineState, GeometryOutputSizeRegisterAndParameters) {
  for (const char *gpu : {"630", "740"}) {
    reopen(gpu);
    for (const uint32_t out : {63u, 64u, 65u}) {
      SCOPED_TRACE(std::string(gpu) + " output " + std::to_string(out));
      FakeProgram f(dev, kVsFs | VK_SHADER_STAGE_GEOMETRY_BIT);
      f.v[KO_STAGE_SLOT_VERTEX].primitive_map_stride = out;
      f.v[KO_STAGE_SLOT_GEOMETRY].stage_info.gs.input_primitive = 3;
      f.v[KO_STAGE_SLOT_GEOMETRY].consumed_slot_count = 4;
      ASSERT_EQ(ko_pipeline_emit_program(&f.b, &f.p), VK_SUCCESS);
      const auto packets = f.config();
      ASSERT_TRUE(well_formed(packets));
      const auto writes = reg_writes(packets);
      // Up to 63 the register takes the size itself; from 64 on it takes the size less one. The
      // three sizes straddle that step: 63 gives 63, 64 gives 63 and 65 gives 64.
      EXPECT_EQ(value_of(writes, 0xa871), out < 64 ? out : out == 64 ? 63u : 64u);
      // Generation 6 alone writes this register: three input vertices times the output size
      // rounded up to vec4s. 63 and 64 both give 3 * 16 = 48, and 65 gives 3 * 17 = 51. On
      // generation 7 the write must be absent, hence ~0u.
      EXPECT_EQ(value_of(writes, 0x9b06), pdev->info->chip == 6 ? 3 * ((out + 3) / 4) : ~0u);
      // Parameters to the vertex stage (block 8) and the geometry stage (block 11).
      std::vector<uint32_t> blocks;
      for (const StateLoad &l : state_loads(packets)) {
        blocks.push_back(l.block);
        if (l.block == 11 && l.offset == 4) {
          // Strides in bytes, for a primitive and then for a vertex, from a size in dwords. For 63
          // that is 63 * 4 * 3 = 756 and 63 * 4 = 252. The factor 3 is the input_primitive set
          // above.
          EXPECT_EQ(l.payload, (std::vector<uint32_t>{out * 4 * 3, out * 4, 0, 0}));
        }
      }
      EXPECT_EQ(blocks, (std::vector<uint32_t>{11, 8, 11}));
      // Geometry present: the binning pass runs the vertex stage's own state.
      EXPECT_EQ(f.p.program.groups[KO_DSG_VERTEX_BINNING].iova, f.p.program.groups[KO_DSG_VERTEX].iova);
    }
  }
}

TEST_F(KoPipelineState, VertexOnlyProgramHasNoGeometryConstants) {
  reopen("630");
  FakeProgram f(dev, VK_SHADER_STAGE_VERTEX_BIT);
  // A non-zero output size is set on purpose: with no geometry stage to read it, neither the size
  // register nor any constants may appear.
  f.v[KO_STAGE_SLOT_VERTEX].primitive_map_stride = 16;
  ASSERT_EQ(ko_pipeline_emit_program(&f.b, &f.p), VK_SUCCESS);
  const auto packets = f.config();
  EXPECT_TRUE(well_formed(packets));
  EXPECT_TRUE(state_loads(packets).empty());
  const auto writes = reg_writes(packets);
  EXPECT_EQ(value_of(writes, 0xa871), ~0u);
  EXPECT_EQ(value_of(writes, 0xab00), 5u);
  // Without geometry or tessellation the binning pass uses the vertex shader's binning state, here
  // the made-up address from FakeProgram.
  EXPECT_EQ(f.p.program.groups[KO_DSG_VERTEX_BINNING].iova, 0x1234000u);
  EXPECT_EQ(std::string(f.p.program.variant_ids[KO_STAGE_SLOT_VERTEX]), std::string(64, 'a'));
  EXPECT_EQ(f.p.program.variant_ids[KO_STAGE_SLOT_FRAGMENT][0], 0);
}

TEST_F(KoPipelineState, TessellationBufferFailureFailsTheProgram) {
  reopen("740");
  FakeProgram f(dev, kVsFs | VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT | VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT);
  // Armed only after the FakeProgram above has its stream, so the next buffer allocation, the one
  // that fails, is the tessellation buffer made during program emission.
  ombrel_kgsl_fail_request(KGSL_ABI_IOCTL_GPUMEM_ALLOC_ID, ENOMEM, 1);
  EXPECT_EQ(ko_pipeline_emit_program(&f.b, &f.p), VK_ERROR_OUT_OF_DEVICE_MEMORY);
  // Disarms the injected error, so that the second program below can allocate.
  ombrel_kgsl_fail_request(KGSL_ABI_IOCTL_GPUMEM_ALLOC_ID, 0, 0);
  EXPECT_EQ(dev->tess_bo.load(), nullptr);
  // With the buffer the evaluation stage's parameters carry its addresses.
  FakeProgram g(dev, f.p.active_stages);
  ASSERT_EQ(ko_pipeline_emit_program(&g.b, &g.p), VK_SUCCESS);
  ASSERT_NE(dev->tess_bo.load(), nullptr);
  const uint64_t factor = dev->tess_bo.load()->iova;
  // Guards against an empty pass: if no load matched the block and payload size, the loop would
  // check nothing and still succeed.
  bool seen = false;
  for (const StateLoad &l : state_loads(g.config()))
    if (l.block == 8 + KO_STAGE_SLOT_TESS_EVAL && l.payload.size() == 8) {
      seen = true;
      // Each 64-bit address is split into a low and a high word. Words 6 and 7 give the start of
      // the buffer, and words 4 and 5 a point 0x2000 bytes into it.
      EXPECT_EQ(l.payload[6] | uint64_t(l.payload[7]) << 32, factor);
      EXPECT_EQ(l.payload[4] | uint64_t(l.payload[5]) << 32, factor + 0x2000);
    }
  EXPECT_TRUE(seen);
}

// Dynamic-descriptor offsets reach the stage in 64-byte units: as
// constants where the shader reserved them, else through its driver UBO on
// GPUs that load constants in the preamble.
TEST_F(KoPipelineState, DynamicOffsetsUploadPerGeneration) {
  for (const char *gpu : {"630", "830"}) {
    SCOPED_TRACE(gpu);
    reopen(gpu);
    const bool preamble = pdev->info->load_shader_consts_via_preamble;
    FakeProgram f(dev, kVsFs);
    ko_shader &vs = f.s[KO_STAGE_SLOT_VERTEX];
    vs.dynamic_descriptor_sizes[0] = 128;
    vs.dynamic_descriptor_sizes[1] = 64;
    vs.const_state.dynamic_offset_loc = 16;
    vs.const_state.dynamic_offsets_ubo = {3, 4};
    ASSERT_EQ(ko_pipeline_emit_program(&f.b, &f.p), VK_SUCCESS);
    const auto packets = f.config();
    ASSERT_TRUE(well_formed(packets));
    const auto loads = state_loads(packets);
    ASSERT_EQ(loads.size(), 1u); // the fragment stage reserved nothing
    const StateLoad &l = loads[0];
    EXPECT_EQ(l.opcode, 0x32u);
    EXPECT_EQ(l.block, 8u);
    const uint32_t sets = pdev->usable_sets;
    // Offsets in 64-byte units. Set 0 starts at 0, set 1 at 128 / 64 = 2, and each later set at
    // (128 + 64) / 64 = 3, since only the first two hold dynamic descriptors.
    std::vector<uint32_t> want(sets, 192 >> 6);
    want[0] = 0;
    want[1] = 128 >> 6;
    if (preamble) {
      EXPECT_EQ(l.kind, 2u);
      EXPECT_EQ(l.offset, 3u);
      EXPECT_EQ(l.units, 1u);
      ASSERT_EQ(l.payload.size(), 2u);
      // The payload is a UBO descriptor and not the data: a 49-bit address, with the buffer's size
      // in vec4s in the upper 15 bits of the second word. The offsets themselves are then read
      // from the pipeline's own memory at that address.
      const uint64_t va = l.payload[0] | uint64_t(l.payload[1] & 0x1ffff) << 32;
      EXPECT_EQ(l.payload[1] >> 17, (sets + 3) / 4);
      const auto *data = static_cast<const uint8_t *>(ko_suballoc_bo_map(&f.p.bo)) + (va - f.p.bo.iova);
      EXPECT_EQ(std::vector<uint32_t>(reinterpret_cast<const uint32_t *>(data),
                                      reinterpret_cast<const uint32_t *>(data) + sets),
                want);
    } else {
      EXPECT_EQ(l.kind, 1u);
      // The load counts in vec4s, so the dword position 16 reserved above becomes 4. The unit
      // count is rounded up in the same way: five sets would need two vec4s, with the tail filled
      // with zeros.
      EXPECT_EQ(l.offset, 4u);
      EXPECT_EQ(l.units, (sets + 3) / 4);
      want.resize(4 * l.units, 0); // whole vec4s
      EXPECT_EQ(l.payload, want);
    }
  }
}

// Executable records of hand-made variants: names, subgroup size and the
// register statistics.
TEST_F(KoPipelineState, ExecutableRecordsOfVariants) {
  qsc_shader_variant vs = {}, bin = {}, fs = {};
  vs.stage = bin.stage = ZUNA_SHADER_VERTEX;
  fs.stage = ZUNA_SHADER_FRAGMENT;
  bin.is_binning = true;
  // The twin yields a record of its own straight after the vertex shader's, so two shaders make
  // three executables and the fragment shader has index 2.
  vs.binning_twin = &bin;
  fs.stats.wide_waves = 1;
  for (qsc_shader_variant *v : {&vs, &bin, &fs}) {
    // These are the highest register numbers in use, not counts. The statistics report one more,
    // so 3 becomes 4 registers, and -1, for no register at all, becomes 0.
    v->stats.top_full_reg = 3;
    v->stats.top_half_reg = -1;
  }
  fs.constlen = 12;
  ko_shader vsh = {}, fsh = {};
  vsh.variant = &vs;
  fsh.variant = &fs;
  ko_pipeline p = {};
  // The pipeline is built on the stack and not by a create call, so the object type that the
  // handle conversions rely on has to be set by hand.
  p.base.type = VK_OBJECT_TYPE_PIPELINE;
  ko_pipeline_add_shader_executables(&p, &vsh, nullptr);
  ko_pipeline_add_shader_executables(&p, &fsh, "text");
  VkPipelineInfoKHR pi = {VK_STRUCTURE_TYPE_PIPELINE_INFO_KHR, nullptr, ko_pipeline_to_handle(&p)};
  VkPipelineExecutablePropertiesKHR props[3] = {};
  uint32_t n = 3;
  ASSERT_EQ(ko_GetPipelineExecutablePropertiesKHR(device(), &pi, &n, props), VK_SUCCESS);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(std::string(props[1].name), "Binning VS");
  EXPECT_EQ(std::string(props[1].description), "vertex");
  EXPECT_EQ(std::string(props[2].name), "FS");
  EXPECT_EQ(props[2].stages, uint32_t(VK_SHADER_STAGE_FRAGMENT_BIT));
  EXPECT_EQ(props[0].subgroupSize, pdev->info->threadsize_base);
  EXPECT_EQ(props[2].subgroupSize, 2 * pdev->info->threadsize_base);

  // Index 2 is the fragment shader, the only one given a text above, which is why a single
  // representation is found for it below.
  VkPipelineExecutableInfoKHR ei = {VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_INFO_KHR, nullptr, pi.pipeline, 2};
  VkPipelineExecutableStatisticKHR stats[28] = {};
  n = 28;
  ASSERT_EQ(ko_GetPipelineExecutableStatisticsKHR(device(), &ei, &n, stats), VK_SUCCESS);
  EXPECT_EQ(std::string(stats[6].name), "Registers used");
  EXPECT_EQ(stats[6].value.u64, 4u);
  EXPECT_EQ(std::string(stats[7].name), "Half-registers used");
  EXPECT_EQ(stats[7].value.u64, 0u);
  EXPECT_EQ(stats[27].value.u64, 12u);
  // Only the text that was captured is listed.
  uint32_t irs = 0;
  ASSERT_EQ(ko_GetPipelineExecutableInternalRepresentationsKHR(device(), &ei, &irs, nullptr), VK_SUCCESS);
  EXPECT_EQ(irs, 1u);
  ko_pipeline_finish(&p, dev, nullptr);
}

// ---- Corpus pipelines ----

// The room the pipeline's stream reserves for each static group of a
// pipeline with `inputs` vertex attributes, one viewport and scissor, one
// colour attachment and sample locations off.
uint32_t reserved_dwords(uint32_t group, const zp_dev_info *info, uint32_t inputs) {
  const uint32_t rast = info->chip != 6 ? 30 : info->is_a702 ? 17 : info->has_legacy_pipeline_shading_rate ? 23 : 15;
  // Indexed by draw-state group number, so `group` must be below 13. Where generations differ the
  // larger layout is not used for all: each GPU is held to its own reservation. For group 10 with
  // three attributes the limit is 2 * 3 + 1 = 7 dwords.
  const uint32_t sizes[13] = {info->chip == 8 ? 24 + 3u : 20 + 7u, 3, rast, 4, 5, KO6_DS_SIZE,
                              KO6_RB_DEPTH_CNTL_SIZE, 6, 9, 5 + 8, 2 * inputs + 1,
                              info->load_shader_consts_via_preamble ? 36u : 24u, info->chip == 6 ? 2u : 6u};
  return sizes[group];
}

TEST_F(KoPipelineState, CorpusPipelineStreamsPerGeneration) {
  REQUIRE_CORPUS();
  for (const char *gpu : {"630", "740", "830"}) {
    SCOPED_TRACE(gpu);
    // 32 bytes of push constants share the constant file on generation 6
    // (mode 2) and are read by the preamble later (mode 3); with the
    // per-stage debug flag each stage uploads its own (mode 1). A fresh
    // device each time: the flag is not part of the shaders' keys.
    for (const bool per_stage : {false, true}) {
      SCOPED_TRACE(per_stage ? "per stage" : "shared");
      const uint64_t saved = ko_env.debug.load();
      if (per_stage) ko_env.debug.store(saved | KO_DEBUG_PUSH_CONSTS_PER_STAGE);
      reopen(gpu);
      const uint32_t chip = pdev->info->chip;
      const bool shared = !per_stage && chip == 6;
      Gfx g;
      fill(g, "pushconstants/pushconstants.vert", "pushconstants/pushconstants.frag",
           layout({set_layout({{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1, VK_SHADER_STAGE_VERTEX_BIT}})}, 32));
      VkPipeline h;
      const VkResult r = make(g, &h);
      // Restored right after creation and before the assertion, since a failed ASSERT leaves the
      // test at once and would let the flag reach the tests that follow.
      ko_env.debug.store(saved);
      ASSERT_EQ(r, VK_SUCCESS);
      const ko_pipeline *p = ko_pipeline_from_handle(h);
      // With per-stage uploads there is no constant block common to the program, and the type
      // recorded here stays 0.
      EXPECT_EQ(p->program.shared_consts.type, per_stage ? 0u : shared ? 2u : 3u);

      const auto config = decode_state(p, p->program.groups[KO_DSG_PROGRAM_CONFIG]);
      ASSERT_TRUE(well_formed(config));
      const auto writes = reg_writes(config);
      // Sharing the constants adds 8 to the value, 5 becoming 13. On generation 6 the fields
      // checked below change with it: 0xbb11 goes from 0 to 1 and 0xbb08 gains the bit 0x100.
      EXPECT_EQ(value_of(writes, 0xab00), shared ? 13u : 5u);
      if (chip == 6) {
        EXPECT_EQ(value_of(writes, 0xbb11), shared ? 1u : 0u);
        EXPECT_EQ(value_of(writes, 0xbb08), shared ? 0x19fu : 0x9fu);
      } else {
        EXPECT_EQ(value_of(writes, 0xab1f), chip == 7 ? 0x9fu : 0x1fu);
      }
      // Known set sizes: the shaders place their dynamic descriptors
      // themselves and no offsets are uploaded.
      EXPECT_TRUE(state_loads(config).empty());
      // The one dynamic buffer of set 0 takes a 64-byte descriptor, so set 1 would start at 64.
      EXPECT_EQ(p->program.dynamic_descriptor_offsets[1], 64u);

      const auto vpc = decode_state(p, p->program.groups[KO_DSG_VARYINGS]);
      EXPECT_FALSE(vpc.empty());
      EXPECT_TRUE(well_formed(vpc));
      for (uint32_t g : {KO_DSG_VERTEX, KO_DSG_VERTEX_BINNING, KO_DSG_FRAGMENT})
        EXPECT_NE(p->program.groups[g].size, 0u) << g;
      EXPECT_EQ(p->load_state.size != 0, chip == 6);

      // Static groups: present, decodable and within their reservations.
      const uint32_t want = 1u << 0 | 1u << 1 | 1u << 2 | 1u << 3 | 1u << 4 | 1u << 5 | 1u << 6 | 1u << 7 |
                            1u << 8 | 1u << 9 | 1u << 10 | 1u << 12;
      // Group 11 is not demanded, but if it is present the loop below still checks it. That loop
      // visits each set bit once, as m &= m - 1 clears the lowest.
      EXPECT_EQ(p->set_state_mask & want, want);
      for (uint32_t m = p->set_state_mask; m; m &= m - 1) {
        const uint32_t grp = uint32_t(__builtin_ctz(m));
        SCOPED_TRACE(grp);
        EXPECT_TRUE(well_formed(decode_state(p, p->dynamic_state[grp])));
        EXPECT_LE(p->dynamic_state[grp].size, reserved_dwords(grp, pdev->info, 3));
      }
      const auto strides = reg_writes(decode_state(p, p->dynamic_state[8]));
      // Stride registers lie four apart, so binding 3 is at 0xa013 + 3 * 4 = 0xa01f.
      EXPECT_EQ(strides, (std::vector<RegWrite>{{0xa013, 16}, {0xa017, 0}, {0xa01b, 0}, {0xa01f, 32}}));
      EXPECT_EQ(p->dynamic_state[8].size, 9u);
      EXPECT_NE(p->prim_order.state_gmem.size, 0u);
      EXPECT_TRUE(p->lrz_blend_valid && p->bandwidth_valid && p->fs_skip_valid);
      EXPECT_FALSE(p->fs_skip);
      for (uint32_t bit = 41; bit <= 50; bit++) EXPECT_FALSE(has_state(p, bit)) << bit;
      EXPECT_TRUE(has_state(p, GFX_STATE_VIEWPORTS) && has_state(p, GFX_STATE_BLEND_CONSTANTS));
    }
  }
}

// Static-state cases on one pipeline each; `setup` changes the triangle
// pipeline, `check` reads the result.
TEST_F(KoPipelineState, StaticGroupCases) {
  REQUIRE_CORPUS();
  struct Case {
    const char *name, *gpu;
    void (*setup)(Gfx &);
    void (*check)(const ko_pipeline *, const ko_device *);
    uint64_t flags = 0;
  };
  const Case cases[] = {
      {"dynamic viewport count", "740",
       [](Gfx &g) {
         g.dynamic = {VK_DYNAMIC_STATE_VIEWPORT_WITH_COUNT};
         // Vulkan requires a static count of zero once the count itself is dynamic. The scissor
         // stays static, which the check confirms through group 1.
         g.vp.viewportCount = 0;
       },
       [](const ko_pipeline *p, const ko_device *) {
         EXPECT_FALSE(p->set_state_mask & 1u << 0);
         EXPECT_TRUE(p->set_state_mask & 1u << 1);
         for (uint32_t bit : {8u, 9u, 12u, 13u}) EXPECT_FALSE(has_state(p, bit)) << bit;
         EXPECT_TRUE(has_state(p, GFX_STATE_SCISSORS));
       }},
      {"dynamic depth-test enable", "740", [](Gfx &g) { g.dynamic = {VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE}; },
       [](const ko_pipeline *p, const ko_device *) {
         // Making one depth state dynamic drops the whole of group 6, because a group is emitted
         // as a unit and can no longer be complete. Group 5 does not depend on that state and
         // stays.
         EXPECT_FALSE(p->set_state_mask & 1u << 6);
         EXPECT_TRUE(p->set_state_mask & 1u << 5);
         for (uint32_t bit = 41; bit <= 50; bit++) EXPECT_FALSE(has_state(p, bit)) << bit;
       }},
      {"rasterizer discard", "740", [](Gfx &g) { g.rs.rasterizerDiscardEnable = VK_TRUE; },
       [](const ko_pipeline *p, const ko_device *) { EXPECT_EQ(p->prim_order.state_gmem.size, 0u); }},
      {"colour feedback loop without coherent flag caches", "630", [](Gfx &) {},
       [](const ko_pipeline *p, const ko_device *) {
         ASSERT_TRUE(p->set_state_mask & 1u << 12);
         // Compared with the case below, the feedback loop raises the value from 2 to 10 and asks
         // for single-primitive mode in sysmem rendering. The two cases use the same GPU and
         // shaders, so the create flag alone makes the difference.
         EXPECT_EQ(reg_writes(decode_state(p, p->dynamic_state[12])), (std::vector<RegWrite>{{0x80a0, 10}}));
         EXPECT_TRUE(p->prim_order.sysmem_single_prim_mode);
         EXPECT_EQ(reinterpret_cast<const ko_graphics_pipeline *>(p)->feedback_loops, 1u);
       },
       VK_PIPELINE_CREATE_COLOR_ATTACHMENT_FEEDBACK_LOOP_BIT_EXT},
      {"no feedback loop", "630", [](Gfx &) {},
       [](const ko_pipeline *p, const ko_device *) {
         EXPECT_EQ(reg_writes(decode_state(p, p->dynamic_state[12])), (std::vector<RegWrite>{{0x80a0, 2}}));
         EXPECT_FALSE(p->prim_order.sysmem_single_prim_mode);
       }},
      {"colour raster order", "740",
       [](Gfx &g) { g.cb.flags = VK_PIPELINE_COLOR_BLEND_STATE_CREATE_RASTERIZATION_ORDER_ATTACHMENT_ACCESS_BIT_EXT; },
       [](const ko_pipeline *p, const ko_device *) {
         EXPECT_TRUE(p->raster_order_color);
         const uint32_t *w = static_cast<const uint32_t *>(ko_suballoc_bo_map(&p->bo)) +
                             (p->prim_order.state_gmem.iova - p->bo.iova) / 4;
         // Word 0 is the packet header, so word 1 is the first value written. It is read straight
         // from the mapping, with the byte distance between the addresses divided by 4 to index
         // dwords.
         EXPECT_EQ(w[1], 26u);
       }},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    reopen(k.gpu);
    Gfx g;
    fill(g, "triangle/triangle.vert", "triangle/triangle.frag",
         layout({set_layout({{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT}})}));
    // Runs after fill(), which would overwrite some of these fields, and before make(), which
    // collects them.
    k.setup(g);
    VkPipeline h;
    ASSERT_EQ(make(g, &h, k.flags), VK_SUCCESS);
    k.check(ko_pipeline_from_handle(h), dev);
  }
}

// Builds a library with only the fragment output part, so there are no stages and fill() is not
// used; the blend attachments have to be set up here. No corpus is needed. Blend-related groups
// and summaries must be present, while whatever needs a rasterizer state or a fragment shader must
// be missing or marked as not valid.
TEST_F(KoPipelineState, FragmentOutputLibraryCarriesBlendState) {
  Gfx g;
  g.parts.flags = VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_OUTPUT_INTERFACE_BIT_EXT;
  // The rendering info and the blend state must name the same number of attachments, so both go up
  // to two.
  g.rendering.colorAttachmentCount = 2;
  g.cb.attachmentCount = 2;
  g.cb.pAttachments = g.att;
  g.att[0].colorWriteMask = g.att[1].colorWriteMask = 0xf;
  g.att[1].blendEnable = VK_TRUE;
  VkPipeline h;
  ASSERT_EQ(make(g, &h, VK_PIPELINE_CREATE_LIBRARY_BIT_KHR), VK_SUCCESS);
  const ko_pipeline *p = ko_pipeline_from_handle(h);
  EXPECT_TRUE(p->set_state_mask & 1u << 9);
  EXPECT_TRUE(p->set_state_mask & 1u << 4);
  EXPECT_FALSE(p->set_state_mask & 1u << 2);
  EXPECT_TRUE(p->lrz_blend_valid);
  EXPECT_EQ(p->lrz_blend_status, 1u); // attachment 1 blends
  EXPECT_TRUE(p->bandwidth_valid);
  EXPECT_FALSE(p->fs_skip_valid);
  EXPECT_EQ(p->program.groups[KO_DSG_PROGRAM_CONFIG].size, 0u);
}

TEST_F(KoPipelineState, PerViewViewportsLeaveViewportAndScissorDynamic) {
  REQUIRE_CORPUS();
  reopen("740");
  // The test means nothing on a GPU without this feature, so the assumption about the chosen one
  // is checked before the pipeline is made.
  ASSERT_TRUE(pdev->info->has_per_view_viewport);
  Gfx g;
  ko_pipeline *p = fdm_triangle(g);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->shaders[KO_STAGE_SLOT_FRAGMENT]->fs.has_fdm);
  EXPECT_TRUE(p->program.flags.per_view_viewport);
  EXPECT_TRUE(p->program.flags.viewport_follows_layer);
  EXPECT_FALSE(p->set_state_mask & (1u << 0 | 1u << 1));
  EXPECT_FALSE(has_state(p, GFX_STATE_VIEWPORTS) || has_state(p, GFX_STATE_SCISSORS));
  // The application gave one viewport: the density-map patchpoints derive
  // every view's from it, and the map has one layer.
  EXPECT_TRUE(p->program.flags.replicate_viewport_0);

  const VkDevice h = device();
  VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  VkCommandPool pool;
  ASSERT_EQ(dev->vk.dispatch_table.CreateCommandPool(h, &pi, nullptr, &pool), VK_SUCCESS);
  const ko_cmd_state *st;
  ASSERT_NO_FATAL_FAILURE(bind_in(pool, p, st));
  EXPECT_TRUE(st->replicate_viewport_0);
  EXPECT_EQ(st->fdm_layer_count, 1u);
  // Destroying the pool also frees the command buffer that `st` points into, so the checks on the
  // state come before it.
  dev->vk.dispatch_table.DestroyCommandPool(h, pool, nullptr);
}

// Without per-view viewports a density-map pipeline still leaves its
// viewport and scissor to the draw-time groups, which the bins patch: a
// static copy would draw every scaled bin at full size.
TEST_F(KoPipelineState, DensityMapPipelinesLeaveViewportAndScissorToTheBins) {
  REQUIRE_CORPUS();
  reopen("630");
  ASSERT_FALSE(pdev->info->has_per_view_viewport);
  Gfx g;
  ko_pipeline *p = fdm_triangle(g);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->shaders[KO_STAGE_SLOT_FRAGMENT]->fs.has_fdm);
  // This is the point of the case: the feature is off, yet neither group 0 nor group 1 may be
  // baked into the pipeline.
  EXPECT_FALSE(p->program.flags.per_view_viewport);
  EXPECT_FALSE(p->set_state_mask & (1u << 0 | 1u << 1));
}

// A per-layer density map gives the bound program the layer count the
// pipeline names; a map of one layer, or a per-layer one without a count,
// has one.
TEST_F(KoPipelineState, PerLayerDensityMapLayerCountReachesTheCommandState) {
  REQUIRE_CORPUS();
  reopen("740");
  const VkDevice h = device();
  VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  VkCommandPool pool;
  ASSERT_EQ(dev->vk.dispatch_table.CreateCommandPool(h, &pi, nullptr, &pool), VK_SUCCESS);
  struct Case {
    bool per_layer, layered;
    // The third case gives a count of 3 without the per-layer flag: the count is ignored, the
    // shader's max_fdm_layers is 0 and the bound state falls back to 1. The second has the flag
    // but no count and also ends at 1.
    uint32_t layers, want;
  } const cases[] = {{true, true, 3, 3}, {true, false, 0, 1}, {false, true, 3, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.per_layer << " " << c.layered << " " << c.layers);
    // This struct and flags2 are linked by pointer into the Gfx and must outlive the create call,
    // so they are declared in the loop body beside it.
    VkPipelineFragmentDensityMapLayeredCreateInfoVALVE layered = {
        VK_STRUCTURE_TYPE_PIPELINE_FRAGMENT_DENSITY_MAP_LAYERED_CREATE_INFO_VALVE, nullptr, c.layers};
    VkPipelineCreateFlags2CreateInfo flags2 = {
        VK_STRUCTURE_TYPE_PIPELINE_CREATE_FLAGS_2_CREATE_INFO, c.layered ? &layered : nullptr,
        VK_PIPELINE_CREATE_2_RENDERING_FRAGMENT_DENSITY_MAP_ATTACHMENT_BIT_EXT |
            (c.per_layer ? VK_PIPELINE_CREATE_2_PER_LAYER_FRAGMENT_DENSITY_BIT_VALVE : 0)};
    Gfx g;
    g.extra = &flags2;
    ko_pipeline *p = triangle(g);
    ASSERT_TRUE(p);
    const ko_shader *fs = p->shaders[KO_STAGE_SLOT_FRAGMENT];
    ASSERT_TRUE(fs->fs.has_fdm);
    EXPECT_EQ(fs->fs.max_fdm_layers, c.per_layer ? c.layers : 0u);

    const ko_cmd_state *st;
    ASSERT_NO_FATAL_FAILURE(bind_in(pool, p, st));
    EXPECT_EQ(st->fdm_layer_count, c.want);
  }
  dev->vk.dispatch_table.DestroyCommandPool(h, pool, nullptr);
}

// ---- Executables ----

TEST_F(KoPipelineState, ExecutablesStatisticsAndRepresentations) {
  REQUIRE_CORPUS();
  // The loader reaches the three commands by name on a device that enables
  // the extension.
  TearDown();
  // KoShaderGpu::SetUp() is passed over because the device has to be created with the extension
  // named. The reference to the GLSL types is therefore taken by hand before any shader is
  // translated.
  KoGpu::SetUp();
  glsl_type_singleton_init_or_ref();
  open_instance("740");
  const char *ext = VK_KHR_PIPELINE_EXECUTABLE_PROPERTIES_EXTENSION_NAME;
  ASSERT_EQ(create_device(nullptr, 1, &ext), VK_SUCCESS);
  EXPECT_EQ(vk_common_GetDeviceProcAddr(device(), "vkGetPipelineExecutablePropertiesKHR"),
            reinterpret_cast<PFN_vkVoidFunction>(&ko_GetPipelineExecutablePropertiesKHR));
  EXPECT_EQ(vk_common_GetDeviceProcAddr(device(), "vkGetPipelineExecutableStatisticsKHR"),
            reinterpret_cast<PFN_vkVoidFunction>(&ko_GetPipelineExecutableStatisticsKHR));
  EXPECT_EQ(vk_common_GetDeviceProcAddr(device(), "vkGetPipelineExecutableInternalRepresentationsKHR"),
            reinterpret_cast<PFN_vkVoidFunction>(&ko_GetPipelineExecutableInternalRepresentationsKHR));

  Gfx g;
  ko_pipeline *p = triangle(g);
  ASSERT_TRUE(p);
  VkPipelineInfoKHR pi = {VK_STRUCTURE_TYPE_PIPELINE_INFO_KHR, nullptr, ko_pipeline_to_handle(p)};
  uint32_t n = 0;
  ASSERT_EQ(ko_GetPipelineExecutablePropertiesKHR(device(), &pi, &n, nullptr), VK_SUCCESS);
  ASSERT_EQ(n, 3u);
  std::vector<VkPipelineExecutablePropertiesKHR> props(n, {VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_PROPERTIES_KHR});
  uint32_t one = 1;
  // An array with room for one of three records is filled as far as it goes, and VK_INCOMPLETE
  // tells the caller that more exist. The count comes back as the number written.
  EXPECT_EQ(ko_GetPipelineExecutablePropertiesKHR(device(), &pi, &one, props.data()), VK_INCOMPLETE);
  EXPECT_EQ(one, 1u);
  ASSERT_EQ(ko_GetPipelineExecutablePropertiesKHR(device(), &pi, &n, props.data()), VK_SUCCESS);
  std::vector<std::string> names;
  for (const auto &e : props) names.push_back(e.name);
  ASSERT_NE(p->shaders[KO_STAGE_SLOT_VERTEX]->variant->binning_twin, nullptr);
  const std::vector<std::string> want = {"VS", "Binning VS", "FS"};
  EXPECT_EQ(names, want);
  EXPECT_EQ(props[0].stages, uint32_t(VK_SHADER_STAGE_VERTEX_BIT));
  EXPECT_EQ(std::string(props[0].description), "vertex");
  // The subgroup size is the base thread size or a multiple of it, depending on how the shader was
  // compiled, so only divisibility is checked.
  EXPECT_EQ(props[0].subgroupSize % pdev->info->threadsize_base, 0u);

  VkPipelineExecutableInfoKHR ei = {VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_INFO_KHR, nullptr, pi.pipeline, 0};
  std::vector<VkPipelineExecutableStatisticKHR> stats(28, {VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_STATISTIC_KHR});
  // One fewer than the 28 statistics there are, to get the short-array result at its edge.
  uint32_t count = 27;
  EXPECT_EQ(ko_GetPipelineExecutableStatisticsKHR(device(), &ei, &count, stats.data()), VK_INCOMPLETE);
  EXPECT_EQ(count, 27u);
  count = 28;
  ASSERT_EQ(ko_GetPipelineExecutableStatisticsKHR(device(), &ei, &count, stats.data()), VK_SUCCESS);
  EXPECT_EQ(std::string(stats[0].name), "Max Waves Per Core");
  EXPECT_EQ(std::string(stats[21].name), "cat7 instructions");
  EXPECT_EQ(std::string(stats[26].name), "Early preamble");
  EXPECT_EQ(stats[26].format, VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_BOOL32_KHR);
  EXPECT_EQ(std::string(stats[27].description), "Size of the const file in vec4");
  const qsc_shader_variant *vs = p->shaders[KO_STAGE_SLOT_VERTEX]->variant;
  EXPECT_EQ(stats[1].value.u64, vs->stats.instr_total);
  EXPECT_EQ(stats[27].value.u64, vs->constlen);
  EXPECT_EQ(stats[6].value.u64, uint64_t(vs->stats.top_full_reg + 1));
  if (vs->stats.top_half_reg < 0) {
    EXPECT_EQ(stats[7].value.u64, 0u);
  }

  // Without the capture flag there is nothing to show.
  uint32_t irs = 5;
  EXPECT_EQ(ko_GetPipelineExecutableInternalRepresentationsKHR(device(), &ei, &irs, nullptr), VK_SUCCESS);
  EXPECT_EQ(irs, 0u);
}

// Goes through the three steps of the query in turn: the count, then the sizes with null data
// pointers, then the texts. The last part repeats it with a buffer that is too small.
TEST_F(KoPipelineState, CapturedRepresentationsAndShortBuffers) {
  REQUIRE_CORPUS();
  Gfx g;
  ko_pipeline *p = triangle(g, VK_PIPELINE_CREATE_CAPTURE_INTERNAL_REPRESENTATIONS_BIT_KHR);
  ASSERT_TRUE(p);
  VkPipelineExecutableInfoKHR ei = {VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_INFO_KHR, nullptr, ko_pipeline_to_handle(p),
                                    0};
  uint32_t n = 0;
  ASSERT_EQ(ko_GetPipelineExecutableInternalRepresentationsKHR(device(), &ei, &n, nullptr), VK_SUCCESS);
  ASSERT_EQ(n, 3u);
  std::vector<VkPipelineExecutableInternalRepresentationKHR> r(
      3, {VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_INTERNAL_REPRESENTATION_KHR});
  ASSERT_EQ(ko_GetPipelineExecutableInternalRepresentationsKHR(device(), &ei, &n, r.data()), VK_SUCCESS);
  EXPECT_EQ(std::string(r[0].name), "PYR from SPIRV");
  EXPECT_EQ(std::string(r[2].name), "QSC Assembly");
  std::vector<std::string> texts;
  for (auto &e : r) {
    EXPECT_TRUE(e.isText);
    EXPECT_GT(e.dataSize, 1u);
    texts.emplace_back(e.dataSize, '\0');
    e.pData = texts.back().data();
  }
  ASSERT_EQ(ko_GetPipelineExecutableInternalRepresentationsKHR(device(), &ei, &n, r.data()), VK_SUCCESS);
  // The reported size includes the terminating zero, so it is one more than the string length.
  EXPECT_EQ(strlen(texts[0].c_str()) + 1, r[0].dataSize);
  EXPECT_NE(texts[0].find("main"), std::string::npos);

  // Five bytes of a longer text: five copied, no terminator, incomplete.
  char small[8];
  memset(small, 'x', sizeof(small));
  r[0].pData = small;
  r[0].dataSize = 5;
  // With null pointers the other two entries only report their sizes. The VK_INCOMPLETE result
  // therefore comes from the cut text of entry 0, and all three entries still count as returned.
  r[1].pData = r[2].pData = nullptr;
  EXPECT_EQ(ko_GetPipelineExecutableInternalRepresentationsKHR(device(), &ei, &n, r.data()), VK_INCOMPLETE);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(std::string(small, 5), texts[0].substr(0, 5));
  // The buffer was filled with 'x' beforehand, so an unchanged sixth byte shows that the copy
  // stopped at five and wrote no terminator behind them.
  EXPECT_EQ(small[5], 'x');
  EXPECT_EQ(r[0].dataSize, 5u);
}

} // namespace

} // namespace pipeline_state_test
