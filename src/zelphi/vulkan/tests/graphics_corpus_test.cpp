// The corpus's graphics shaders through vkCreateGraphicsPipelines on one GPU
// of each generation: vertex and fragment shaders of one base name together
// (a stage without its partner gets a minimal generated one), tessellation
// and geometry shaders in pipelines of their own base name, each with a
// pipeline layout, vertex input and attachments read from the modules.
// Every pipeline is created, unless a module declares a capability or an
// extension the device does not offer: that one is refused, naming it. The back end's
// allocation and hazard checkers watch every program compiled, also with
// every value spilled, and every complaint fails.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "compiler/spirv/tests/spirv_driver_options.h"
#include "compiler/spirv/spirv_info.h"
#include "compiler/spirv/tests/spirv_test_kit.h"
#include "zelphi/vulkan/ko_compile.h"
#include "zelphi/vulkan/ko_pipeline.h"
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

// Faults not fixed yet, each by program, kind and cause. A program listed
// here with another kind of failure, and every program not listed, fails.
struct Known {
  const char *path;
  const char *kind; // "not created", "not created, spilled", "allocation", "allocation, spilled"
  const char *cause;
};
const Known kKnown[] = {
    // Not traced yet: in `cmps.s.eq p0.y, ...; br p0.y` the branch's source
    // names one comparison and the checker takes the (recomputed) one before
    // it for another comparison of the same operands (about 250 branches):
    // a checker that tells look-alike values apart, or an allocator fault.
    {"Test/spv.subgroupArithmetic.comp", "allocation",
     "a branch names a recomputed predicate whose component the original comparison writes"},
    {"Test/spv.subgroupArithmetic.comp", "not created, spilled",
     "with every value spilled the compile fails without a message (not traced yet)"},
    {"shaders/glsl/computeraytracing/raytracing.comp", "allocation, spilled", "a reload that meets disagreeing values"},
    {"Test/rayQuery-allOps", "allocation, spilled", "a reload that meets disagreeing values"},
};

// The known fault of `path` of this kind, or null.
const Known *known(const std::string &path, const std::string &kind) {
  for (const Known &k : kKnown)
    if (path == k.path && kind == k.kind) return &k;
  return nullptr;
}

// The allocation checker after register allocation and the hazard checker
// after legalization, on every program compiled while installed.
struct PassChecks {
  unsigned programs = 0, preambles = 0, half_outputs = 0; // half_outputs: end sources in half registers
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

  // A pipeline layout with every binding and the push constants the
  // modules use; its set layouts go to `sets`.
  VkPipelineLayout make_layout(const std::vector<SpirvInterface> &ios, VkShaderStageFlags stages,
                               std::vector<VkDescriptorSetLayout> *sets) {
    std::map<std::pair<uint32_t, uint32_t>, SpirvInterface::Binding> bindings;
    bool push = false;
    for (const SpirvInterface &io : ios) {
      for (const auto &[key, b] : io.bindings) {
        auto [it, fresh] = bindings.insert({key, b});
        if (!fresh) it->second.count = std::max(it->second.count, b.count);
      }
      push |= io.push_constants;
    }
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
  // modules ask for; destroys everything again.
  VkResult create(const Pipeline &p) {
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
      ko_DestroyPipeline(device(), pipeline, nullptr);
    } else {
      EXPECT_EQ(pipeline, VK_NULL_HANDLE) << p.name;
    }
    destroy_layout(layout, sets);
    for (VkShaderModule m : modules) vk_common_DestroyShaderModule(device(), m, nullptr);
    return r;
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
  // Every checker complaint fails the test, unless it is the known one.
  void report(const PassChecks &checks) {
    const bool spilled = dev->compiler->debug & QSC_DBG_SPILLALL;
    for (const PassChecks::Fault &f : checks.faults) {
      const std::string kind = f.what.substr(0, f.what.find(':')) + (spilled ? ", spilled" : "");
      if (const Known *k = known(f.path, kind))
        printf("  known %s: %s: %s (%s)\n", k->kind, f.path.c_str(), k->cause, f.what.c_str());
      else
        ADD_FAILURE() << f.path << ": " << f.what;
    }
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
        std::string why = log.empty() ? "no message" : log.front();
        for (const std::string &line : log) {
          const size_t at = line.find("Unhandled");
          if (at != std::string::npos || line.find("failed") != std::string::npos) {
            why = at == std::string::npos ? line : line.substr(at);
            break;
          }
        }
        // What fails to be created fails so with every value spilled too.
        const bool spilled = dev->compiler->debug & QSC_DBG_SPILLALL;
        const Known *k = spilled ? known(name(i), "not created, spilled") : nullptr;
        if (!k) k = known(name(i), "not created");
        if (k)
          printf("  known %s: %s: %s (%s)\n", k->kind, name(i).c_str(), k->cause, why.c_str());
        else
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

} // namespace

} // namespace graphics_corpus_test
