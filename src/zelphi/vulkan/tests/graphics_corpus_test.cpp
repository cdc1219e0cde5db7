// The corpus's graphics shaders through vkCreateGraphicsPipelines on one GPU
// of each generation: vertex and fragment shaders of one base name together
// (a stage without its partner gets a minimal generated one), tessellation
// and geometry shaders in pipelines of their own base name, each with a
// pipeline layout, vertex input and attachments read from the modules.
// Every pipeline is created, unless a module declares a capability or an
// extension the device does not offer: that one is refused, naming it. The back end's
// allocation and hazard checkers watch every program compiled, also with
// every value spilled, and every complaint fails. Every pipeline created
// is drawn once on the simulated GPU in direct rendering too, and no draw
// faults it but for what the simulator names as not modelled.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "compiler/spirv/tests/spirv_driver_options.h"
#include "compiler/spirv/spirv_info.h"
#include "compiler/spirv/tests/spirv_test_kit.h"
#include "zelphi/vulkan/ko_compile.h"
#include "zelphi/vulkan/ko_pipeline.h"
#include "zelphi/vulkan/ko_queue.h"
#include "ko_shader_fixture.h"
#include "ko_spirv_interface.h"
#include "ko_test_util.h"
#include "qsc_hazard_check.h"
#include "qsc_ra_check.h"
#include "zelphi/qsc/qsc.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_passes.h"

namespace graphics_corpus_test {

namespace {

// Minimal partners: they write what the pipeline needs and nothing else;
// inputs nobody writes read undefined values, which Vulkan allows.
const char *kVert = "#version 450\nvoid main() { gl_Position = vec4(0.0); }\n";
const char *kFrag = "#version 450\nlayout(location = 0) out vec4 c;\nvoid main() { c = vec4(1.0); }\n";
const char *kTesc = "#version 450\nlayout(vertices = 3) out;\nvoid main() {\n"
                    "  gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position;\n"
                    "  gl_TessLevelOuter[0] = gl_TessLevelOuter[1] = gl_TessLevelOuter[2] = 1.0;\n"
                    "  gl_TessLevelInner[0] = 1.0;\n}\n";
const char *kTese = "#version 450\nlayout(triangles) in;\nvoid main() { gl_Position = gl_in[0].gl_Position; }\n";

struct Stage {
  VkShaderStageFlagBits bit;
  const std::vector<uint32_t> *words;
  std::string entry;
};

struct Pipeline {
  std::string name;
  std::vector<Stage> stages;
  VkPrimitiveTopology topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
};

VkShaderStageFlagBits bit_of(const std::string &stage) {
  if (stage == "vert") return VK_SHADER_STAGE_VERTEX_BIT;
  if (stage == "tesc") return VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT;
  if (stage == "tese") return VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT;
  if (stage == "geom") return VK_SHADER_STAGE_GEOMETRY_BIT;
  return VK_SHADER_STAGE_FRAGMENT_BIT;
}

VkPrimitiveTopology geometry_topology(const CorpusModule &m) {
  for (const std::string &mode : m.modes) {
    if (mode == "InputPoints") return VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
    if (mode == "InputLines") return VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
    if (mode == "InputLinesAdjacency") return VK_PRIMITIVE_TOPOLOGY_LINE_LIST_WITH_ADJACENCY;
    if (mode == "InputTrianglesAdjacency") return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST_WITH_ADJACENCY;
  }
  return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
}

// Every graphics module of the corpus in one pipeline of its base name;
// KO_CORPUS_ONLY=<text> keeps those whose base name holds it.
std::vector<Pipeline> corpus_pipelines(const std::map<std::string, std::vector<uint32_t>> &partners) {
  const char *only = getenv("KO_CORPUS_ONLY");
  std::map<std::string, std::map<std::string, const CorpusModule *>> groups;
  for (const CorpusModule &m : corpus()) {
    if (m.stage == "comp" || m.stage.empty()) continue;
    const std::string base = m.path.substr(0, m.path.rfind('.'));
    if (only && base.find(only) == std::string::npos) continue;
    groups[base][m.stage] = &m;
  }
  std::vector<Pipeline> out;
  for (const auto &[base, stages] : groups) {
    Pipeline p;
    p.name = base;
    const bool tess = stages.count("tesc") || stages.count("tese");
    for (const char *s : {"vert", "tesc", "tese", "geom", "frag"}) {
      const bool needed = !strcmp(s, "vert") || !strcmp(s, "frag") || (tess && s[0] == 't');
      if (auto it = stages.find(s); it != stages.end())
        p.stages.push_back({bit_of(s), &it->second->words, it->second->entry});
      else if (needed)
        p.stages.push_back({bit_of(s), &partners.at(s), "main"});
      else
        continue;
      if (!strcmp(s, "geom")) p.topology = geometry_topology(*stages.at("geom"));
    }
    if (tess) p.topology = VK_PRIMITIVE_TOPOLOGY_PATCH_LIST;
    out.push_back(std::move(p));
  }
  return out;
}

// The compute modules; KO_CORPUS_ONLY=<text> keeps those whose path holds it.
std::vector<const CorpusModule *> compute_modules() {
  const char *only = getenv("KO_CORPUS_ONLY");
  std::vector<const CorpusModule *> out;
  for (const CorpusModule &m : corpus())
    if (m.stage == "comp" && (!only || m.path.find(only) != std::string::npos)) out.push_back(&m);
  return out;
}

// The capabilities a module declares (they come first, after the header).
std::vector<uint32_t> declared_capabilities(const std::vector<uint32_t> &words) {
  std::vector<uint32_t> out;
  for (size_t i = 5; i + 1 < words.size() && (words[i] & 0xffff) == 17 && words[i] >> 16; i += words[i] >> 16)
    out.push_back(words[i + 1]);
  return out;
}

// The SPIR-V extensions a module declares (OpExtension, among the first
// instructions).
std::vector<std::string> declared_extensions(const std::vector<uint32_t> &words) {
  std::vector<std::string> out;
  for (size_t i = 5; i < words.size() && words[i] >> 16; i += words[i] >> 16) {
    const uint32_t op = words[i] & 0xffff, len = words[i] >> 16;
    if (op == 10 && i + len <= words.size()) { // OpExtension
      const char *text = reinterpret_cast<const char *>(&words[i + 1]);
      out.emplace_back(text, strnlen(text, (len - 1) * 4));
    }
    else if (op != 17) // past the capabilities and extensions
      break;
  }
  return out;
}

// The allocation checker after register allocation and the hazard checker
// after legalization, on every program compiled while installed.
struct PassChecks {
  unsigned programs = 0, preambles = 0, half_outputs = 0; // half_outputs: end sources in half registers
  unsigned spill_stores = 0; // stp instructions after allocation
  std::string current_name; // the corpus path being compiled
  struct Fault {
    std::string path, what; // the first line of the checker's report
  };
  std::vector<Fault> faults;

  PassChecks() {
    current() = this;
    qsc_pass_observer = observe;
  }
  ~PassChecks() {
    qsc_pass_observer = nullptr;
    current() = nullptr;
  }
  static PassChecks *&current() {
    static PassChecks *p;
    return p;
  }
  // KO_CORPUS_IR=1 prints the program of each fault.
  static void print(const std::string &why, qsc_ir *ir) {
    printf("%s\n", why.c_str());
    qsc_foreach_block (b, &ir->blocks) {
      char *text = qsc_block_print_text(b);
      printf("%s", text ? text : "");
      free(text);
    }
  }
  static void observe(const char *pass, qsc_ir *ir, const qsc_compiler *c) {
    static QscRaChecker ra;
    PassChecks *self = current();
    if (!strcmp(pass, "before qsc_ra")) {
      self->preambles += qsc_find_shpe(ir) != nullptr;
      ra = QscRaChecker();
      ra.record(ir, c->shared_half_full_regs);
    } else if (!strcmp(pass, "qsc_ra")) {
      qsc_foreach_block (b, &ir->blocks)
        qsc_foreach_instr (i, &b->instr_list) self->spill_stores += i->opc == OPC_STP;
      if (const qsc_instr *end = qsc_find_end(ir))
        for (unsigned s = 0; s < end->num_srcs; s++) self->half_outputs += (end->srcs[s]->flags & QSC_REG_HALF) != 0;
      const std::string err = ra.check(ir);
      if (!err.empty()) {
        self->faults.push_back({self->current_name, "allocation: " + err.substr(0, err.find('\n'))});
        if (getenv("KO_CORPUS_IR")) print(err, ir);
      }
    } else if (!strcmp(pass, "qsc_legalize")) {
      self->programs++;
      std::string why;
      if (!qsc_hazard_check(ir, c, &why)) {
        self->faults.push_back({self->current_name, "hazard: " + why.substr(0, why.find('\n'))});
        if (getenv("KO_CORPUS_IR")) print(why, ir);
      }
    }
  }
};

class KoGraphicsCorpus : public KoShaderGpu {
protected:
  VkDevice device() { return ko_device_to_handle(dev); }
  void reopen(const char *gpu) {
    KoShaderGpu::TearDown();
    KoGpu::SetUp();
    glsl_type_singleton_init_or_ref();
    open(gpu);
  }

  // Every binding the modules use, and whether they push constants.
  static std::map<std::pair<uint32_t, uint32_t>, SpirvInterface::Binding>
  merged_bindings(const std::vector<SpirvInterface> &ios, bool *push) {
    std::map<std::pair<uint32_t, uint32_t>, SpirvInterface::Binding> bindings;
    *push = false;
    for (const SpirvInterface &io : ios) {
      for (const auto &[key, b] : io.bindings) {
        auto [it, fresh] = bindings.insert({key, b});
        if (!fresh) it->second.count = std::max(it->second.count, b.count);
      }
      *push |= io.push_constants;
    }
    return bindings;
  }
  // A pipeline layout with every binding and the push constants the
  // modules use; its set layouts go to `sets`.
  VkPipelineLayout make_layout(const std::vector<SpirvInterface> &ios, VkShaderStageFlags stages,
                               std::vector<VkDescriptorSetLayout> *sets) {
    bool push;
    const auto bindings = merged_bindings(ios, &push);
    uint32_t num_sets = 0;
    for (const auto &[key, b] : bindings) num_sets = std::max(num_sets, key.first + 1);
    sets->assign(num_sets, VK_NULL_HANDLE);
    for (uint32_t set = 0; set < num_sets; set++) {
      std::vector<VkDescriptorSetLayoutBinding> list;
      for (const auto &[key, b] : bindings)
        if (key.first == set) list.push_back({key.second, b.type, b.count, stages, nullptr});
      VkDescriptorSetLayoutCreateInfo li = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0,
                                            uint32_t(list.size()), list.data()};
      EXPECT_EQ(ko_CreateDescriptorSetLayout(device(), &li, nullptr, &(*sets)[set]), VK_SUCCESS);
    }
    const VkPushConstantRange range = {stages, 0, 256};
    VkPipelineLayoutCreateInfo pli = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, num_sets,
                                      sets->data(), push ? 1u : 0u, &range};
    VkPipelineLayout layout = VK_NULL_HANDLE;
    EXPECT_EQ(ko_CreatePipelineLayout(device(), &pli, nullptr, &layout), VK_SUCCESS);
    return layout;
  }
  void destroy_layout(VkPipelineLayout layout, const std::vector<VkDescriptorSetLayout> &sets) {
    ko_DestroyPipelineLayout(device(), layout, nullptr);
    for (VkDescriptorSetLayout s : sets) ko_DestroyDescriptorSetLayout(device(), s, nullptr);
  }
  VkShaderModule module(const std::vector<uint32_t> &words) {
    VkShaderModuleCreateInfo mi = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, words.size() * 4,
                                   words.data()};
    VkShaderModule m = VK_NULL_HANDLE;
    EXPECT_EQ(vk_common_CreateShaderModule(device(), &mi, nullptr, &m), VK_SUCCESS);
    return m;
  }

  VkResult create_compute(const CorpusModule &m) {
    std::vector<VkDescriptorSetLayout> sets;
    const VkPipelineLayout layout = make_layout({read_spirv_interface(m.words)}, VK_SHADER_STAGE_COMPUTE_BIT, &sets);
    VkComputePipelineCreateInfo ci = {VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    ci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_COMPUTE_BIT,
                module(m.words), m.entry.c_str(), nullptr};
    ci.layout = layout;
    VkPipeline p = VK_NULL_HANDLE;
    const VkResult r = ko_CreateComputePipelines(device(), VK_NULL_HANDLE, 1, &ci, nullptr, &p);
    EXPECT_EQ(r == VK_SUCCESS, p != VK_NULL_HANDLE) << m.path;
    if (p) ko_DestroyPipeline(device(), p, nullptr);
    vk_common_DestroyShaderModule(device(), ci.stage.module, nullptr);
    destroy_layout(layout, sets);
    return r;
  }

  // Creates the pipeline with a layout, vertex input and attachments its
  // modules ask for, draws with it once when `draw` is set (see
  // open_for_draws); destroys everything again.
  VkResult create(const Pipeline &p, bool draw = false) {
    SpirvInterface vs, fs;
    std::vector<SpirvInterface> ios;
    std::vector<VkShaderModule> modules;
    std::vector<VkPipelineShaderStageCreateInfo> stages;
    for (const Stage &s : p.stages) {
      ios.push_back(read_spirv_interface(*s.words));
      if (s.bit == VK_SHADER_STAGE_VERTEX_BIT) vs = ios.back();
      if (s.bit == VK_SHADER_STAGE_FRAGMENT_BIT) fs = ios.back();
      modules.push_back(module(*s.words));
      stages.push_back({VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, s.bit, modules.back(),
                        s.entry.c_str(), nullptr});
    }
    std::vector<VkDescriptorSetLayout> sets;
    const VkPipelineLayout layout = make_layout(ios, VK_SHADER_STAGE_ALL_GRAPHICS, &sets);

    std::vector<VkVertexInputAttributeDescription> attrs;
    for (const auto &[loc, base] : vs.inputs) {
      static const VkFormat formats[] = {VK_FORMAT_R32G32B32A32_SFLOAT, VK_FORMAT_R32G32B32A32_SINT,
                                         VK_FORMAT_R32G32B32A32_UINT, VK_FORMAT_R64G64_SFLOAT};
      attrs.push_back({loc, 0, formats[base], 0});
    }
    const VkVertexInputBindingDescription vb = {0, 64, VK_VERTEX_INPUT_RATE_VERTEX};
    VkPipelineVertexInputStateCreateInfo vi = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO, nullptr, 0,
                                               attrs.empty() ? 0u : 1u, &vb, uint32_t(attrs.size()), attrs.data()};
    VkPipelineInputAssemblyStateCreateInfo ia = {VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO, nullptr,
                                                 0, p.topology};
    VkPipelineTessellationStateCreateInfo ts = {VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO, nullptr, 0,
                                                3};
    VkPipelineViewportStateCreateInfo vp = {VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO, nullptr, 0, 1,
                                            nullptr, 1, nullptr};
    VkPipelineRasterizationStateCreateInfo rs = {VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    rs.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo ms = {VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO, nullptr, 0,
                                               VK_SAMPLE_COUNT_1_BIT};
    VkPipelineDepthStencilStateCreateInfo dss = {VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    uint32_t color_count = 0;
    for (const auto &[loc, base] : fs.outputs) color_count = std::max(color_count, std::min(loc, 7u) + 1);
    std::vector<VkFormat> formats(color_count, VK_FORMAT_R16G16B16A16_SFLOAT);
    for (const auto &[loc, base] : fs.outputs) {
      if (loc >= 8) continue;
      formats[loc] = base == SpirvInterface::kSint   ? VK_FORMAT_R32G32B32A32_SINT
                     : base == SpirvInterface::kUint ? VK_FORMAT_R32G32B32A32_UINT
                                                     : VK_FORMAT_R16G16B16A16_SFLOAT;
    }
    std::vector<VkPipelineColorBlendAttachmentState> att(color_count);
    for (auto &a : att) a.colorWriteMask = 0xf;
    VkPipelineColorBlendStateCreateInfo cb = {VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    cb.attachmentCount = color_count;
    cb.pAttachments = att.data();
    VkDynamicState dyn[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo ds = {VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO, nullptr, 0, 2, dyn};
    VkPipelineRenderingCreateInfo rendering = {VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO, nullptr, 0,
                                               color_count, formats.data(), VK_FORMAT_D32_SFLOAT};
    VkGraphicsPipelineCreateInfo ci = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO, &rendering};
    ci.stageCount = uint32_t(stages.size());
    ci.pStages = stages.data();
    ci.pVertexInputState = &vi;
    ci.pInputAssemblyState = &ia;
    ci.pTessellationState = p.topology == VK_PRIMITIVE_TOPOLOGY_PATCH_LIST ? &ts : nullptr;
    ci.pViewportState = &vp;
    ci.pRasterizationState = &rs;
    ci.pMultisampleState = &ms;
    ci.pDepthStencilState = &dss;
    ci.pColorBlendState = &cb;
    ci.pDynamicState = &ds;
    ci.layout = layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    const VkResult r = ko_CreateGraphicsPipelines(device(), VK_NULL_HANDLE, 1, &ci, nullptr, &pipeline);
    if (r == VK_SUCCESS) {
      EXPECT_NE(pipeline, VK_NULL_HANDLE) << p.name;
      const ko_pipeline *kp = ko_pipeline_from_handle(pipeline);
      for (const Stage &s : p.stages) EXPECT_TRUE(kp->active_stages & s.bit) << p.name;
      if (draw) draw_once(p, pipeline, layout, sets, ios, formats, !attrs.empty());
      ko_DestroyPipeline(device(), pipeline, nullptr);
    } else {
      EXPECT_EQ(pipeline, VK_NULL_HANDLE) << p.name;
    }
    destroy_layout(layout, sets);
    for (VkShaderModule m : modules) vk_common_DestroyShaderModule(device(), m, nullptr);
    // A fault lost the device: a fresh one takes over.
    if (kit && kit->lost) open_for_draws(kit->gpu);
    return r;
  }

  // What the draws share on one device in direct rendering: a queue and a
  // command buffer, a zeroed buffer behind every buffer descriptor, the
  // vertices, a sampler, 8x8 colour targets of each attachment format at
  // each location, a depth target, and an occlusion query that tells which
  // draws reached the fragment stage. Every other descriptor is null.
  struct DrawKit {
    std::string gpu;
    VkQueue queue = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    VkQueryPool query = VK_NULL_HANDLE;
    VkSampler sampler = VK_NULL_HANDLE;
    std::vector<VkDeviceMemory> memory;
    VkBuffer zeros = VK_NULL_HANDLE, vertices = VK_NULL_HANDLE;
    void *zeros_map = nullptr;
    VkDeviceAddress zeros_address = 0;
    std::vector<VkImage> images;
    std::vector<VkImageView> views;
    std::map<VkFormat, std::vector<VkImageView>> colors; // by location
    VkImage depth_image = VK_NULL_HANDLE;
    VkImageView depth = VK_NULL_HANDLE;
    bool lost = false;
  };
  static constexpr uint32_t kTarget = 8;
  static constexpr VkDeviceSize kZeros = 65536;
  static constexpr uint32_t kVertices = 6; // two triangles or patches of three, one with adjacency
  // What the draws of one generation came to.
  struct DrawCounts {
    unsigned drawn = 0, shaded = 0;              // shaded: samples passed
    std::map<std::string, unsigned> unmodelled;  // faults naming what the simulator does not model
    std::map<std::string, unsigned> not_drawn;   // by why
  };
  std::unique_ptr<DrawKit> kit;
  DrawCounts counts;
  uint64_t saved_debug = 0;
  bool debug_saved = false;

  const vk_device_dispatch_table &d() const { return dev->vk.dispatch_table; }

  void TearDown() override {
    close_kit();
    KoShaderGpu::TearDown();
    if (debug_saved) ko_env.debug.store(saved_debug);
    debug_saved = false;
  }
  void close_kit() {
    if (!kit || !dev) return kit.reset();
    const VkDevice dv = device();
    d().DeviceWaitIdle(dv);
    for (VkImageView v : kit->views) d().DestroyImageView(dv, v, nullptr);
    for (VkImage i : kit->images) d().DestroyImage(dv, i, nullptr);
    d().DestroyBuffer(dv, kit->zeros, nullptr);
    d().DestroyBuffer(dv, kit->vertices, nullptr);
    for (VkDeviceMemory m : kit->memory) d().FreeMemory(dv, m, nullptr);
    d().DestroySampler(dv, kit->sampler, nullptr);
    d().DestroyQueryPool(dv, kit->query, nullptr);
    d().DestroyFence(dv, kit->fence, nullptr);
    d().DestroyCommandPool(dv, kit->pool, nullptr);
    kit.reset();
  }
  VkDeviceMemory bind_memory(const VkMemoryRequirements &req, bool address = false) {
    const VkMemoryAllocateFlagsInfo flags = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO, nullptr,
                                             VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT, 0};
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, address ? &flags : nullptr, req.size,
                               host_visible_type()};
    VkDeviceMemory m = VK_NULL_HANDLE;
    EXPECT_EQ(d().AllocateMemory(device(), &ai, nullptr, &m), VK_SUCCESS);
    kit->memory.push_back(m);
    return m;
  }
  VkBuffer kit_buffer(VkDeviceSize size, VkBufferUsageFlags usage, void **map) {
    VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, size, usage};
    VkBuffer b = VK_NULL_HANDLE;
    EXPECT_EQ(d().CreateBuffer(device(), &bi, nullptr, &b), VK_SUCCESS);
    VkMemoryRequirements req;
    d().GetBufferMemoryRequirements(device(), b, &req);
    const VkDeviceMemory m = bind_memory(req, usage & VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT);
    EXPECT_EQ(d().BindBufferMemory(device(), b, m, 0), VK_SUCCESS);
    EXPECT_EQ(d().MapMemory(device(), m, 0, VK_WHOLE_SIZE, 0, map), VK_SUCCESS);
    memset(*map, 0, size);
    return b;
  }
  VkImageView kit_image(VkFormat format, VkImageUsageFlags usage) {
    const bool depth = format == VK_FORMAT_D32_SFLOAT;
    VkImageCreateInfo ci = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = format;
    ci.extent = {kTarget, kTarget, 1};
    ci.mipLevels = ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = usage;
    VkImage img = VK_NULL_HANDLE;
    EXPECT_EQ(d().CreateImage(device(), &ci, nullptr, &img), VK_SUCCESS);
    kit->images.push_back(img);
    VkMemoryRequirements req;
    d().GetImageMemoryRequirements(device(), img, &req);
    EXPECT_EQ(d().BindImageMemory(device(), img, bind_memory(req), 0), VK_SUCCESS);
    VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO, nullptr, 0, img, VK_IMAGE_VIEW_TYPE_2D, format};
    vi.subresourceRange = {VkImageAspectFlags(depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT), 0, 1, 0, 1};
    VkImageView v = VK_NULL_HANDLE;
    EXPECT_EQ(d().CreateImageView(device(), &vi, nullptr, &v), VK_SUCCESS);
    kit->views.push_back(v);
    return v;
  }
  // Submits the command buffer and waits; the fault that lost the device,
  // or "".
  std::string submit() {
    VkCommandBufferSubmitInfo cbi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, nullptr, kit->cb, 0};
    VkSubmitInfo2 si = {VK_STRUCTURE_TYPE_SUBMIT_INFO_2, nullptr, 0, 0, nullptr, 1, &cbi, 0, nullptr};
    EXPECT_EQ(d().ResetFences(device(), 1, &kit->fence), VK_SUCCESS);
    EXPECT_EQ(d().QueueSubmit2(kit->queue, 1, &si, kit->fence), VK_SUCCESS);
    d().WaitForFences(device(), 1, &kit->fence, VK_TRUE, UINT64_MAX);
    ko_queue *q = ko_queue_from_handle(kit->queue);
    ombrel_kgsl_submission *s = ombrel_kgsl_submission_get(q->msm_queue_id, q->fence.load());
    const std::string why = !s ? "no submission" : s->faulted ? s->fault : !s->executed ? "skipped after a fault" : "";
    if (s) ombrel_kgsl_submission_free(s);
    return why;
  }

  // A device on `gpu` that renders directly (the driver's sysmem option)
  // with tessellation, geometry and null descriptors, and the draw kit.
  void open_for_draws(const std::string gpu) {
    close_kit();
    KoShaderGpu::TearDown();
    KoGpu::SetUp();
    glsl_type_singleton_init_or_ref();
    if (!debug_saved) saved_debug = ko_env.debug.load();
    debug_saved = true;
    open_instance(gpu.c_str(), KO_DEBUG_SYSMEM | KO_DEBUG_NOUBWC);
    ASSERT_TRUE(ko_debug_get() & KO_DEBUG_SYSMEM);
    // Null acceleration structures too, for the ray-query shaders.
    VkPhysicalDeviceRayQueryFeaturesKHR rq = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR};
    rq.rayQuery = VK_TRUE;
    VkPhysicalDeviceAccelerationStructureFeaturesKHR as = {
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR, &rq};
    as.accelerationStructure = VK_TRUE;
    VkPhysicalDeviceVulkan12Features f12 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, &as};
    f12.bufferDeviceAddress = VK_TRUE;
    VkPhysicalDeviceRobustness2FeaturesEXT robust = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_FEATURES_EXT, &f12};
    robust.nullDescriptor = VK_TRUE;
    VkPhysicalDeviceFeatures2 f = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &robust};
    f.features.tessellationShader = f.features.geometryShader = VK_TRUE;
    f.features.vertexPipelineStoresAndAtomics = f.features.fragmentStoresAndAtomics = VK_TRUE;
    std::vector<const char *> exts = {VK_EXT_ROBUSTNESS_2_EXTENSION_NAME};
    uint32_t n = 0;
    vk_common_EnumerateDeviceExtensionProperties(pdev_handle, nullptr, &n, nullptr);
    std::vector<VkExtensionProperties> offered(n);
    vk_common_EnumerateDeviceExtensionProperties(pdev_handle, nullptr, &n, offered.data());
    const bool ray_query = std::any_of(offered.begin(), offered.end(), [](const VkExtensionProperties &e) {
      return !strcmp(e.extensionName, VK_KHR_RAY_QUERY_EXTENSION_NAME);
    });
    if (ray_query)
      exts.insert(exts.end(), {VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME,
                               VK_KHR_DEFERRED_HOST_OPERATIONS_EXTENSION_NAME, VK_KHR_RAY_QUERY_EXTENSION_NAME});
    else
      f12.pNext = nullptr;
    ASSERT_EQ(create_device(&f, uint32_t(exts.size()), exts.data()), VK_SUCCESS);
    kit = std::make_unique<DrawKit>();
    kit->gpu = gpu;
    const VkDevice dv = device();
    d().GetDeviceQueue(dv, 0, 0, &kit->queue);
    VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
                                  VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT, 0};
    ASSERT_EQ(d().CreateCommandPool(dv, &pi, nullptr, &kit->pool), VK_SUCCESS);
    VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, kit->pool,
                                      VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    ASSERT_EQ(d().AllocateCommandBuffers(dv, &ai, &kit->cb), VK_SUCCESS);
    VkFenceCreateInfo fi = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    ASSERT_EQ(d().CreateFence(dv, &fi, nullptr, &kit->fence), VK_SUCCESS);
    VkQueryPoolCreateInfo qi = {VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO, nullptr, 0, VK_QUERY_TYPE_OCCLUSION, 1};
    ASSERT_EQ(d().CreateQueryPool(dv, &qi, nullptr, &kit->query), VK_SUCCESS);
    VkSamplerCreateInfo si = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    ASSERT_EQ(d().CreateSampler(dv, &si, nullptr, &kit->sampler), VK_SUCCESS);
    kit->zeros = kit_buffer(kZeros,
                            VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
                            &kit->zeros_map);
    const VkBufferDeviceAddressInfo bai = {VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO, nullptr, kit->zeros};
    kit->zeros_address = d().GetBufferDeviceAddress(dv, &bai);
    // Every attribute reads the vertex's (x, y, 0.5, 1): twice a triangle
    // over the whole target.
    void *map = nullptr;
    kit->vertices = kit_buffer(64 * kVertices, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, &map);
    const float corners[3][2] = {{-1, -1}, {3, -1}, {-1, 3}};
    for (uint32_t k = 0; k < kVertices; k++) {
      const float v[4] = {corners[k % 3][0], corners[k % 3][1], 0.5f, 1.0f};
      memcpy(static_cast<uint8_t *>(map) + 64 * k, v, sizeof v);
    }
    const VkImageUsageFlags color = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    for (VkFormat fmt : {VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R32G32B32A32_SINT, VK_FORMAT_R32G32B32A32_UINT})
      for (uint32_t loc = 0; loc < 8; loc++) kit->colors[fmt].push_back(kit_image(fmt, color));
    kit->depth = kit_image(VK_FORMAT_D32_SFLOAT, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
    kit->depth_image = kit->images.back();
    // Every image in the general layout, once.
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                   VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT};
    ASSERT_EQ(d().BeginCommandBuffer(kit->cb, &bi), VK_SUCCESS);
    std::vector<VkImageMemoryBarrier> barriers;
    for (VkImage img : kit->images) {
      VkImageMemoryBarrier b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
      b.dstAccessMask = VK_ACCESS_MEMORY_WRITE_BIT | VK_ACCESS_MEMORY_READ_BIT;
      b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
      b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
      b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      b.image = img;
      b.subresourceRange = {img == kit->depth_image ? VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT)
                                                   : VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT),
                            0, 1, 0, 1};
      barriers.push_back(b);
    }
    d().CmdPipelineBarrier(kit->cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                           nullptr, 0, nullptr, uint32_t(barriers.size()), barriers.data());
    ASSERT_EQ(d().EndCommandBuffer(kit->cb), VK_SUCCESS);
    ASSERT_EQ(submit(), "");
  }

  // Faults the simulator reports for what it does not model in direct
  // rendering (the README lists them); any other fault fails.
  static const char *unmodelled_fault(const std::string &why) {
    static const char *const kinds[] = {
        "the fragment shading rate is not modelled",
        "post-depth coverage is not modelled",
        "per-view positions of a vertex stage before tessellation or geometry: not modelled",
    };
    for (const char *k : kinds)
      if (why.find(k) != std::string::npos) return k;
    return nullptr;
  }

  // One draw of kVertices vertices through the pipeline into the kit's
  // targets, with every descriptor the modules use written (the zeroed
  // buffer, the sampler, null images, texel buffers and acceleration
  // structures) and zeroed push constants; a fault fails unless it names
  // what the simulator does not model. Where a module reads memory through
  // addresses, the buffer and the push constants hold the buffer's own
  // address in every 8 bytes instead of zeros, so that every pointer read
  // points at it.
  void draw_once(const Pipeline &p, VkPipeline pipeline, VkPipelineLayout layout,
                 const std::vector<VkDescriptorSetLayout> &set_layouts, const std::vector<SpirvInterface> &ios,
                 const std::vector<VkFormat> &formats, bool vertex_input) {
    if (!kit || kit->lost) return;
    const VkDevice dv = device();
    bool push;
    const auto bindings = merged_bindings(ios, &push);
    for (const auto &[key, b] : bindings)
      if (b.type == VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT) {
        // Dynamic rendering reads input attachment i from colour attachment
        // i, which these pipelines are not made with (the draw probe's
        // input-attachment and local-read scenes draw them).
        counts.not_drawn["reads input attachments"]++;
        return;
      }
    bool addresses = false;
    for (const Stage &st : p.stages)
      for (uint32_t cap : declared_capabilities(*st.words)) addresses |= cap == 5347; // PhysicalStorageBufferAddresses
    std::vector<uint64_t> fill(kZeros / 8, addresses ? kit->zeros_address : 0);
    std::map<VkDescriptorType, uint32_t> need;
    uint32_t total = 0;
    for (const auto &[key, b] : bindings) need[b.type] += b.count, total += b.count;
    VkDescriptorPool dpool = VK_NULL_HANDLE;
    std::vector<VkDescriptorSet> sets(set_layouts.size());
    if (!sets.empty()) {
      std::vector<VkDescriptorPoolSize> sizes;
      for (const auto &[type, n] : need) sizes.push_back({type, n});
      VkDescriptorPoolCreateInfo pi = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr, 0,
                                       uint32_t(sets.size()), uint32_t(sizes.size()), sizes.data()};
      ASSERT_EQ(d().CreateDescriptorPool(dv, &pi, nullptr, &dpool), VK_SUCCESS);
      VkDescriptorSetAllocateInfo ai = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr, dpool,
                                        uint32_t(sets.size()), set_layouts.data()};
      ASSERT_EQ(d().AllocateDescriptorSets(dv, &ai, sets.data()), VK_SUCCESS) << p.name;
      std::vector<VkDescriptorBufferInfo> buffers;
      std::vector<VkDescriptorImageInfo> images;
      buffers.reserve(total), images.reserve(total);
      const VkBufferView null_view = VK_NULL_HANDLE;
      const VkAccelerationStructureKHR null_as = VK_NULL_HANDLE;
      const VkWriteDescriptorSetAccelerationStructureKHR as = {
          VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_ACCELERATION_STRUCTURE_KHR, nullptr, 1, &null_as};
      std::vector<VkWriteDescriptorSet> writes;
      for (const auto &[key, b] : bindings) {
        VkWriteDescriptorSet w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, sets[key.first], key.second, 0, 1,
                                  b.type};
        for (uint32_t i = 0; i < b.count; i++) {
          w.dstArrayElement = i;
          switch (b.type) {
          case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER:
          case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER:
            buffers.push_back({kit->zeros, 0, kZeros});
            w.pBufferInfo = &buffers.back();
            break;
          case VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER:
          case VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER:
            w.pTexelBufferView = &null_view;
            break;
          case VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR:
            w.pNext = &as;
            break;
          default:
            images.push_back({b.type == VK_DESCRIPTOR_TYPE_SAMPLER || b.type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER
                                  ? kit->sampler
                                  : VK_NULL_HANDLE,
                              VK_NULL_HANDLE, VK_IMAGE_LAYOUT_GENERAL});
            w.pImageInfo = &images.back();
          }
          writes.push_back(w);
        }
      }
      d().UpdateDescriptorSets(dv, uint32_t(writes.size()), writes.data(), 0, nullptr);
    }
    memcpy(kit->zeros_map, fill.data(), kZeros);

    const VkCommandBuffer cb = kit->cb;
    EXPECT_EQ(d().ResetCommandBuffer(cb, 0), VK_SUCCESS);
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                   VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT};
    EXPECT_EQ(d().BeginCommandBuffer(cb, &bi), VK_SUCCESS);
    d().CmdResetQueryPool(cb, kit->query, 0, 1);
    std::vector<VkRenderingAttachmentInfo> colors;
    for (uint32_t loc = 0; loc < formats.size(); loc++) {
      VkRenderingAttachmentInfo a = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
      a.imageView = kit->colors.at(formats[loc])[loc];
      a.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
      a.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
      a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
      colors.push_back(a);
    }
    VkRenderingAttachmentInfo depth = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    depth.imageView = kit->depth;
    depth.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    depth.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    depth.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    depth.clearValue.depthStencil = {1.0f, 0};
    VkRenderingInfo ri = {VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, {kTarget, kTarget}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = uint32_t(colors.size());
    ri.pColorAttachments = colors.data();
    ri.pDepthAttachment = &depth;
    d().CmdBeginRendering(cb, &ri);
    d().CmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    if (!sets.empty())
      d().CmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, uint32_t(sets.size()), sets.data(), 0,
                                nullptr);
    if (push) d().CmdPushConstants(cb, layout, VK_SHADER_STAGE_ALL_GRAPHICS, 0, 256, fill.data());
    const VkViewport vp = {0, 0, float(kTarget), float(kTarget), 0, 1};
    const VkRect2D sc = {{0, 0}, {kTarget, kTarget}};
    d().CmdSetViewport(cb, 0, 1, &vp);
    d().CmdSetScissor(cb, 0, 1, &sc);
    if (vertex_input) {
      const VkDeviceSize offset = 0;
      d().CmdBindVertexBuffers(cb, 0, 1, &kit->vertices, &offset);
    }
    d().CmdBeginQuery(cb, kit->query, 0, 0);
    d().CmdDraw(cb, kVertices, 1, 0, 0);
    d().CmdEndQuery(cb, kit->query, 0);
    d().CmdEndRendering(cb);
    EXPECT_EQ(d().EndCommandBuffer(cb), VK_SUCCESS);
    const std::string why = submit();
    if (dpool) d().DestroyDescriptorPool(dv, dpool, nullptr);
    counts.drawn++;
    if (why.empty()) {
      uint64_t samples = 0;
      EXPECT_EQ(d().GetQueryPoolResults(dv, kit->query, 0, 1, sizeof samples, &samples, sizeof samples,
                                        VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT),
                VK_SUCCESS);
      counts.shaded += samples != 0;
      return;
    }
    kit->lost = true;
    if (const char *k = unmodelled_fault(why))
      counts.unmodelled[k]++;
    else
      ADD_FAILURE() << p.name << ": the GPU faulted: " << why;
  }

  // The partners, compiled once.
  const std::map<std::string, std::vector<uint32_t>> &partners() {
    static const std::map<std::string, std::vector<uint32_t>> p = {{"vert", compile_glsl(kVert, "vert")},
                                                                  {"frag", compile_glsl(kFrag, "frag")},
                                                                  {"tesc", compile_glsl(kTesc, "tesc")},
                                                                  {"tese", compile_glsl(kTese, "tese")}};
    return p;
  }

  // Creates every pipeline; returns how many were created.
  unsigned create_all(const std::vector<Pipeline> &pipelines, const char *what) {
    return create_each(pipelines.size(), [&](size_t i) {
      if (PassChecks *checks = PassChecks::current()) checks->current_name = pipelines[i].name;
      return create(pipelines[i]);
    }, [&](size_t i) {
      std::vector<const std::vector<uint32_t> *> words;
      for (const Stage &s : pipelines[i].stages) words.push_back(s.words);
      return words;
    }, [&](size_t i) { return pipelines[i].name; }, what);
  }
  // Every checker complaint fails the test.
  void report(const PassChecks &checks) {
    for (const PassChecks::Fault &f : checks.faults) ADD_FAILURE() << f.path << ": " << f.what;
  }
  // Whether a failed creation is the refusal of a capability that one of the
  // modules declares and the device does not offer.
  bool refused_for_capability(const std::vector<std::string> &log,
                              const std::vector<const std::vector<uint32_t> *> &words, std::string *name) {
    static const std::string head = "the shader needs the SPIR-V capability ", tail = ", which";
    const spirv_capability_set caps = ko_spirv_capabilities(dev->vk.physical);
    for (const std::string &line : log) {
      const size_t at = line.find(head);
      if (at == std::string::npos) continue;
      const size_t end = line.find(tail, at);
      const std::string cap = line.substr(at + head.size(), end - at - head.size());
      *name = cap;
      for (const std::vector<uint32_t> *w : words)
        for (uint32_t id : declared_capabilities(*w))
          if (spirv_capability_to_string(id) == "SpvCapability" + cap) return !spirv_capabilities_get(&caps, id);
      return false;
    }
    return false;
  }
  // Whether a failed creation is the front end's refusal of a SPIR-V
  // extension that one of the modules declares and whose Vulkan extension
  // (SPV_X for VK_X) the device does not offer.
  bool refused_for_extension(const std::vector<std::string> &log,
                             const std::vector<const std::vector<uint32_t> *> &words, std::string *name) {
    static const std::string head = "refused: SPIR-V parsing failed: Unsupported extension: ";
    for (const std::string &line : log) {
      const size_t at = line.find(head);
      if (at == std::string::npos) continue;
      const std::string ext = line.substr(at + head.size(), line.find(',', at) - at - head.size());
      *name = ext;
      if (ext.rfind("SPV_", 0) != 0) return false;
      uint32_t n = 0;
      const VkPhysicalDevice pdev = vk_physical_device_to_handle(dev->vk.physical);
      vk_common_EnumerateDeviceExtensionProperties(pdev, nullptr, &n, nullptr);
      std::vector<VkExtensionProperties> props(n);
      vk_common_EnumerateDeviceExtensionProperties(pdev, nullptr, &n, props.data());
      for (const VkExtensionProperties &p : props)
        if ("VK_" + ext.substr(4) == p.extensionName) return false;
      for (const std::vector<uint32_t> *w : words)
        for (const std::string &e : declared_extensions(*w))
          if (e == ext) return true;
      return false;
    }
    return false;
  }
  // Creates each; a creation that fails must be the refusal of a capability
  // or an extension the device does not offer, anything else fails the test.
  unsigned create_each(size_t count, const std::function<VkResult(size_t)> &make,
                       const std::function<std::vector<const std::vector<uint32_t> *>(size_t)> &words,
                       const std::function<std::string(size_t)> &name, const char *what) {
    unsigned created = 0, refused = 0;
    std::map<std::string, unsigned> refusals;
    std::vector<std::string> log;
    LogCapture capture;
    capture.install(&log);
    for (size_t i = 0; i < count; i++) {
      if (make(i) == VK_SUCCESS) {
        created++;
      } else if (std::string cap; refused_for_capability(log, words(i), &cap)) {
        refused++;
        refusals[cap]++;
      } else if (std::string ext; refused_for_extension(log, words(i), &ext)) {
        refused++;
        refusals[ext]++;
      } else {
        // The refusal line names what was refused; the closing "... failed"
        // line after it does not.
        std::string why = log.empty() ? "no message" : log.front();
        for (const bool refusal : {true, false}) {
          const auto it = std::find_if(log.begin(), log.end(), [&](const std::string &line) {
            return refusal ? line.find(": refused") != std::string::npos
                           : line.find("Unhandled") != std::string::npos || line.find("failed") != std::string::npos;
          });
          if (it == log.end()) continue;
          const size_t at = it->find("Unhandled");
          why = at == std::string::npos ? *it : it->substr(at);
          break;
        }
        ADD_FAILURE() << what << ": " << name(i) << " not created: " << why;
        // KO_CORPUS_LOG=1 prints each failure's whole log.
        if (getenv("KO_CORPUS_LOG"))
          for (const std::string &l : log) printf("    | %s\n", l.substr(0, 300).c_str());
      }
      log.clear();
    }
    capture.remove();
    printf("[%s] %u of %zu created, %u refused for a capability or extension the device does not offer\n", what,
           created, count, refused);
    for (const auto &[cap, n] : refusals) printf("  %ux %s\n", n, cap.c_str());
    return created;
  }
  unsigned create_computes(const std::vector<const CorpusModule *> &compute, PassChecks &checks, const char *what) {
    return create_each(compute.size(), [&](size_t i) {
      checks.current_name = compute[i]->path;
      return create_compute(*compute[i]);
    }, [&](size_t i) { return std::vector<const std::vector<uint32_t> *>{&compute[i]->words}; },
       [&](size_t i) { return compute[i]->path; }, what);
  }
};

TEST_F(KoGraphicsCorpus, EveryGraphicsShaderThroughPipelineCreation) {
  REQUIRE_CORPUS();
  const std::vector<Pipeline> pipelines = corpus_pipelines(partners());
  unsigned tess = 0, geom = 0;
  for (const Pipeline &p : pipelines) {
    tess += p.topology == VK_PRIMITIVE_TOPOLOGY_PATCH_LIST;
    geom += std::any_of(p.stages.begin(), p.stages.end(),
                        [](const Stage &s) { return s.bit == VK_SHADER_STAGE_GEOMETRY_BIT; });
  }
  if (!getenv("KO_CORPUS_ONLY")) {
    EXPECT_GT(tess, 0u);
    EXPECT_GT(geom, 0u);
  }
  for (const char *gpu : {"630", "740", "830"}) {
    SCOPED_TRACE(gpu);
    reopen(gpu);
    PassChecks checks;
    create_all(pipelines, gpu);
    printf("[%s] %u programs checked after allocation and legalization\n", gpu, checks.programs);
    report(checks);
  }
}

// Every corpus pipeline created is drawn once on each generation in direct
// rendering, into 8x8 targets: two triangles (or patches, or one primitive
// with adjacency) with every descriptor neutral. No draw faults the GPU
// but for what the simulator names as not modelled; the tessellation and
// geometry pipelines are drawn, and some draws reach the fragment stage.
TEST_F(KoGraphicsCorpus, EveryCreatedPipelineDrawsWithoutFaults) {
  REQUIRE_CORPUS();
  const std::vector<Pipeline> pipelines = corpus_pipelines(partners());
  const auto later_stages = [](const Pipeline &p) {
    return std::any_of(p.stages.begin(), p.stages.end(), [](const Stage &s) {
      return s.bit & (VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT | VK_SHADER_STAGE_GEOMETRY_BIT);
    });
  };
  const size_t with_later = std::count_if(pipelines.begin(), pipelines.end(), later_stages);
  for (const char *gpu : {"630", "740", "830"}) {
    SCOPED_TRACE(gpu);
    open_for_draws(gpu);
    ASSERT_TRUE(kit);
    counts = {};
    unsigned later = 0;
    std::vector<std::string> log;
    LogCapture capture;
    capture.install(&log);
    for (const Pipeline &p : pipelines) {
      if (getenv("KO_CORPUS_LOG")) printf("  drawing %s\n", p.name.c_str()), fflush(stdout);
      const unsigned before = counts.drawn;
      create(p, true);
      later += later_stages(p) && counts.drawn > before;
      log.clear();
    }
    capture.remove();
    printf("[%s] %u of %zu pipelines drawn in direct rendering (%u of %zu with tessellation or geometry), %u passed "
           "samples\n",
           gpu, counts.drawn, pipelines.size(), later, with_later, counts.shaded);
    for (const auto &[what, n] : counts.unmodelled) printf("  %ux faulted: %s\n", n, what.c_str());
    for (const auto &[why, n] : counts.not_drawn) printf("  %ux not drawn: %s\n", n, why.c_str());
    if (!getenv("KO_CORPUS_ONLY")) {
      EXPECT_GT(later, 0u);
      EXPECT_GT(counts.shaded, 0u);
    }
  }
}

// Small fragment shaders whose faults the corpus showed, through pipeline
// creation on each generation with both checkers watching.
struct SmallCase {
  const char *name, *glsl;
  bool preamble;     // the program has a preamble
  bool half_outputs; // the end reads its outputs from half registers
};
const SmallCase kSmallCases[] = {
    // Every wave passes where the main program starts, whether it ran the
    // preamble or skipped it: the fragment coordinates are converted there.
    {"fragment coordinates behind a preamble",
     "#version 450\nlayout(binding = 0) uniform U { vec4 u; };\nlayout(location = 0) out vec4 c;\n"
     "void main() { c = vec4(gl_FragCoord.xy / 32.0, sin(u.x) * cos(u.y), 1.0); }\n",
     true, false},
    // A 16-bit output stays in its half registers up to the end.
    {"mediump output",
     "#version 310 es\nprecision mediump float;\nlayout(location = 0) in vec4 v;\nlayout(location = 0) out vec4 c;\n"
     "void main() { c = v * v.w; }\n",
     false, true},
    // Constant components of a colour may go through alias.rt; the end reads
    // the others only.
    {"constant and varying components",
     "#version 450\n#extension GL_KHR_shader_subgroup_basic : enable\nlayout(location = 0) out uvec4 c;\n"
     "void main() { c = uvec4(gl_SubgroupSize, gl_SubgroupInvocationID, 0, 0); }\n",
     false, false},
};

TEST_F(KoGraphicsCorpus, SmallFragmentShadersPassTheChecks) {
  for (const SmallCase &k : kSmallCases) {
    SCOPED_TRACE(k.name);
    const std::vector<uint32_t> frag = compile_glsl(k.glsl, "frag");
    const Pipeline p = {.name = k.name, .stages = {{VK_SHADER_STAGE_VERTEX_BIT, &partners().at("vert"), "main"},
                                                   {VK_SHADER_STAGE_FRAGMENT_BIT, &frag, "main"}}};
    for (const char *gpu : {"630", "740", "830"}) {
      SCOPED_TRACE(gpu);
      reopen(gpu);
      PassChecks checks;
      checks.current_name = p.name;
      EXPECT_EQ(create(p), VK_SUCCESS);
      EXPECT_TRUE(!k.preamble || checks.preambles) << "no preamble";
      EXPECT_TRUE(!k.half_outputs || checks.half_outputs) << "no output in half registers";
      for (const PassChecks::Fault &f : checks.faults) ADD_FAILURE() << f.what;
    }
  }
}

// A module that declares a capability the device does not offer is refused
// at creation, naming it; the same shader without it is created.
TEST_F(KoGraphicsCorpus, ACapabilityTheDeviceLacksIsRefusedByName) {
  reopen("630");
  const spirv_capability_set caps = vk_physical_device_get_spirv_capabilities(dev->vk.physical);
  ASSERT_FALSE(caps.Int64);
  const char *body = "layout(local_size_x = 4) in;\nlayout(binding = 0) buffer B { uint v[]; };\n";
  CorpusModule with, without;
  with.entry = without.entry = "main";
  with.words = compile_glsl(std::string("#version 450\n#extension GL_EXT_shader_explicit_arithmetic_types_int64 : "
                                        "require\n") + body +
                                "void main() { uint64_t x = uint64_t(v[0]) << 33; v[1] = uint(x >> 32); }\n",
                            "comp");
  without.words = compile_glsl(std::string("#version 450\n") + body + "void main() { v[1] = v[0] << 1; }\n", "comp");
  std::vector<std::string> log;
  LogCapture capture;
  capture.install(&log);
  EXPECT_NE(create_compute(with), VK_SUCCESS);
  const std::vector<std::string> refused = log;
  log.clear();
  EXPECT_EQ(create_compute(without), VK_SUCCESS);
  capture.remove();
  ASSERT_FALSE(refused.empty());
  EXPECT_NE(refused.front().find("the shader needs the SPIR-V capability Int64, which the device does not offer"),
            std::string::npos)
      << refused.front();
}

// The registry allows FragmentFullyCoveredEXT with conservative rasterization,
// but its built-in needs fullyCoveredFragmentShaderInputVariable: a device
// reporting it false refuses the module by the capability's name.
TEST_F(KoGraphicsCorpus, TheFullyCoveredBuiltInNeedsItsProperty) {
  reopen("740");
  ASSERT_TRUE(vk_physical_device_get_spirv_capabilities(dev->vk.physical).FragmentFullyCoveredEXT);
  ASSERT_FALSE(dev->vk.physical->properties.fullyCoveredFragmentShaderInputVariable);
  EXPECT_FALSE(ko_spirv_capabilities(dev->vk.physical).FragmentFullyCoveredEXT);
  const std::vector<uint32_t> frag = compile_glsl("#version 450\n#extension GL_NV_conservative_raster_underestimation : "
                                                  "enable\nlayout(location = 0) out vec4 c;\n"
                                                  "void main() { c = vec4(gl_FragFullyCoveredNV, 0, 0, 1); }\n",
                                                  "frag");
  const Pipeline p = {.name = "fully covered", .stages = {{VK_SHADER_STAGE_VERTEX_BIT, &partners().at("vert"), "main"},
                                                          {VK_SHADER_STAGE_FRAGMENT_BIT, &frag, "main"}}};
  std::vector<std::string> log;
  LogCapture capture;
  capture.install(&log);
  EXPECT_NE(create(p), VK_SUCCESS);
  capture.remove();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "fragment shader: refused: the shader needs the SPIR-V capability FragmentFullyCoveredEXT, "
                         "which the device does not offer");
}

// Each road that refuses a shader at pipeline creation logs one line naming
// the stage and what was refused, first, and at most the closing line of its
// compile after it; the IR follows only with the stage's dump asked for.
TEST_F(KoGraphicsCorpus, ARefusalIsOneLineNamingTheStageAndWhat) {
  const char *body = "layout(local_size_x = 4) in;\nlayout(binding = 0) buffer B { uint v[]; };\n";
  const std::string int64 = std::string("#version 450\n#extension GL_EXT_shader_explicit_arithmetic_types_int64 : "
                                        "require\n") + body;
  const std::vector<uint32_t> shift = compile_glsl(int64 + "void main() { uint64_t x = uint64_t(v[0]) << 33; "
                                                           "v[1] = uint(x >> 32); }\n", "comp");
  std::vector<uint32_t> bad_id = compile_glsl(std::string("#version 450\n") + body + "void main() { v[1] = v[0]; }\n",
                                              "comp");
  bad_id[3] = 2; // an id bound every id of the module passes
  const Pipeline partners_only = {.name = "partners",
                                  .stages = {{VK_SHADER_STAGE_VERTEX_BIT, &partners().at("vert"), "main"},
                                             {VK_SHADER_STAGE_FRAGMENT_BIT, &partners().at("frag"), "main"}}};
  auto module_of = [](const std::vector<uint32_t> &words) {
    CorpusModule m;
    m.entry = "main";
    m.words = words;
    return m;
  };
  struct Case {
    const char *what, *gpu;
    std::function<VkResult()> create;
    const char *head; // the line starts so
    const char *names; // and names this
    const char *closing; // the line after it starts so
    bool ir;             // the stage's dump adds the IR
  };
  const Case cases[] = {
      {"a capability the device lacks", "630", [&] { return create_compute(module_of(shift)); },
       "compute shader: refused: ", "the SPIR-V capability Int64, which the device does not offer",
       "compute pipeline: the SPIR-V module could not be translated", false},
      {"a module the front end cannot read", "740", [&] { return create_compute(module_of(bad_id)); },
       "compute shader: refused: SPIR-V parsing failed: ", "is out-of-bounds",
       "compute pipeline: the SPIR-V module could not be translated", false},
      // No valid shader reaches the encoder with an instruction it lacks:
      // one is put into the finished fragment program.
      {"an instruction the encoder lacks", "740",
       [&] {
         qsc_pass_observer = [](const char *pass, qsc_ir *ir, const qsc_compiler *) {
           if (!strcmp(pass, "qsc_legalize") && ir->type == ZUNA_SHADER_FRAGMENT)
             qsc_instr_create_at_end(qsc_main_start_block(ir), OPC_STKS, 0, 0);
         };
         const VkResult r = create(partners_only);
         qsc_pass_observer = nullptr;
         return r;
       },
       "fragment shader: refused: ", "Unhandled #instruction encode case: 0x11", "assemble failed!", true},
  };
  const uint64_t saved = qsc_shader_debug;
  for (const Case &c : cases) {
    for (const bool dump : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (dump ? ", with the dump" : ""));
      qsc_shader_debug = saved | (dump ? QSC_DBG_CS | QSC_DBG_FS : 0);
      reopen(c.gpu); // the compiler takes its debug flags when it is made
      qsc_shader_debug = saved;
      std::vector<std::string> log;
      LogCapture capture;
      capture.install(&log);
      const VkResult r = c.create();
      capture.remove();
      EXPECT_NE(r, VK_SUCCESS);
      std::vector<std::string> refusals;
      for (const std::string &l : log)
        if (l.find(": refused") != std::string::npos) refusals.push_back(l);
      ASSERT_EQ(refusals.size(), 1u) << (log.empty() ? "no message" : log.front());
      const std::string &line = refusals.front();
      EXPECT_EQ(line.rfind(c.head, 0), 0u) << line;
      EXPECT_NE(line.find(c.names), std::string::npos) << line;
      EXPECT_EQ(line.find('\n'), std::string::npos) << line;
      if (dump && c.ir) {
        EXPECT_GT(log.size(), 2u);
      } else {
        ASSERT_EQ(log.size(), 2u) << log.back();
        EXPECT_EQ(log[0], line);
        EXPECT_EQ(log[1].rfind(c.closing, 0), 0u) << log[1];
      }
    }
  }
}

// The compute shaders through vkCreateComputePipelines with layouts read
// from their modules, both checkers watching each program.
TEST_F(KoGraphicsCorpus, ComputeShadersPassTheChecks) {
  REQUIRE_CORPUS();
  const std::vector<const CorpusModule *> compute = compute_modules();
  for (const char *gpu : {"630", "740", "830"}) {
    SCOPED_TRACE(gpu);
    reopen(gpu);
    PassChecks checks;
    const unsigned made = create_computes(compute, checks, gpu);
    printf("[%s] %u programs checked after allocation and legalization\n", gpu, checks.programs);
    EXPECT_GT(made, 0u);
    report(checks);
  }
}

// The compute shaders and a subset of the graphics pipelines again with
// every value spilled, both checkers watching each program.
TEST_F(KoGraphicsCorpus, SpillAllSubsetPassesTheChecks) {
  REQUIRE_CORPUS();
  const std::vector<Pipeline> all = corpus_pipelines(partners());
  std::vector<Pipeline> subset;
  for (size_t i = 0; i < all.size(); i += getenv("KO_CORPUS_ONLY") ? 1 : 8) subset.push_back(all[i]);
  const std::vector<const CorpusModule *> compute = compute_modules();
  const uint64_t saved = qsc_shader_debug;
  for (const char *gpu : {"630", "740", "830"}) {
    SCOPED_TRACE(gpu);
    qsc_shader_debug = saved | QSC_DBG_SPILLALL;
    reopen(gpu); // the compiler takes its debug flags when it is made
    qsc_shader_debug = saved;
    ASSERT_TRUE(dev->compiler->debug & QSC_DBG_SPILLALL);
    PassChecks checks;
    const unsigned made = create_computes(compute, checks, "compute, spilled");
    create_all(subset, "graphics, spilled");
    printf("[%s] %u programs checked with every value spilled\n", gpu, checks.programs);
    EXPECT_GT(made, 0u);
    EXPECT_GE(checks.programs, made);
    report(checks);
  }
}

// The shapes of corpus compute shaders the checker once misread with every
// value spilled.
const char *const kSpilledLoops =
    "#version 450\n"
    "layout(local_size_x = 16) in;\n"
    "layout(binding = 0) buffer B { uint v[32]; uint o[]; };\n"
    "void main() {\n"
    "  uint i = gl_GlobalInvocationID.x, n = (v[0] & 7u) + 4u, hit = 0xffffffffu;\n"
    "  float t = 1e30;\n"
    "  vec3 nrm;\n"
    "  for (uint k = 0u; k < n; k++) {\n"
    "    uint d = v[(i + k) & 31u] ^ (k * 0x9e3779b9u);\n"
    "    float f = float(d & 0xffffu);\n"
    "    if (d < 0xc0000000u && f < t) { t = f; nrm = vec3(f, float(k), f * 0.5); hit = k; }\n"
    "    uint s = 0u;\n"
    "    for (uint j = 0u; j < 8u; j++) {\n"
    "      if (v[(d + j) & 31u] == i) break;\n"
    "      if ((v[(d ^ j) & 31u] & 3u) == 1u) break;\n"
    "      s += v[j] & d;\n"
    "    }\n"
    "    o[32u + i] += s;\n"
    "  }\n"
    "  uint acc = 0u;\n"
    "  for (uint k = 0u; k < n; k++) acc += hit != 0xffffffffu ? uint(nrm.x) + k : k * 3u;\n"
    "  o[i] = acc;\n"
    "  o[16u + i] = hit != 0xffffffffu ? uint(nrm.y + nrm.z) : 7u;\n"
    "}\n";

// Loop-carried values with every value spilled: one undefined on entry and
// set on one path of the body, read again by a later loop, and one leaving
// an inner loop by each of its exits unchanged. The checker must follow them
// through the slots their phis share, around both loops.
TEST_F(KoGraphicsCorpus, SpilledLoopValuesPassTheChecks) {
  CorpusModule m;
  m.path = "spilled loop values";
  m.entry = "main";
  m.words = compile_glsl(kSpilledLoops, "comp");
  const uint64_t saved = qsc_shader_debug;
  for (const char *gpu : {"630", "740", "830"}) {
    SCOPED_TRACE(gpu);
    qsc_shader_debug = saved | QSC_DBG_SPILLALL;
    reopen(gpu);
    qsc_shader_debug = saved;
    ASSERT_TRUE(dev->compiler->debug & QSC_DBG_SPILLALL);
    PassChecks checks;
    checks.current_name = m.path;
    EXPECT_EQ(create_compute(m), VK_SUCCESS);
    EXPECT_GT(checks.programs, 0u);
    EXPECT_GT(checks.spill_stores, 0u);
    for (const PassChecks::Fault &f : checks.faults) ADD_FAILURE() << f.what;
  }
}

} // namespace

} // namespace graphics_corpus_test
