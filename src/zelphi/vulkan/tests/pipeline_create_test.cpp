// Compute pipelines created from SPIR-V on the simulated GPU: the create
// loop, the pipeline cache (device and application caches, data written
// out and read into another cache), the compute key, and the corpus's
// compute shaders through vkCreateComputePipelines.
#include <algorithm>
#include <map>
#include <thread>
#include <vector>

#include "compiler/spirv/tests/spirv_test_kit.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/vulkan/ko_descriptor_set.h"
#include "zelphi/vulkan/ko_pipeline_create.h"
#include "ko_shader_fixture.h"

namespace {

const char *kEmpty = "#version 450\nlayout(local_size_x = 8) in;\nvoid main() {}\n";
const char *kShared = "#version 450\nlayout(local_size_x = 4, local_size_y = 2) in;\n"
                      "shared uint s[8];\nvoid main() { s[gl_LocalInvocationID.x] = 1u; barrier(); }\n";

class KoComputePipeline : public KoShaderGpu {
protected:
  void SetUp() override {
    KoShaderGpu::SetUp();
    make_layout();
  }
  // Opens another device on `gpu`.
  void reopen(const char *gpu) {
    TearDown();
    KoGpu::SetUp();
    glsl_type_singleton_init_or_ref();
    open(gpu);
    make_layout();
  }
  void make_layout() {
    VkPipelineLayoutCreateInfo li = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    ASSERT_EQ(ko_CreatePipelineLayout(device(), &li, nullptr, &layout), VK_SUCCESS);
    cache = make_cache();
  }
  void TearDown() override {
    for (VkPipeline p : made)
      if (p) ko_DestroyPipeline(device(), p, nullptr);
    for (VkPipelineCache c : caches) vk_common_DestroyPipelineCache(device(), c, nullptr);
    for (VkShaderModule m : modules) vk_common_DestroyShaderModule(device(), m, nullptr);
    if (layout) ko_DestroyPipelineLayout(device(), layout, nullptr);
    made.clear();
    caches.clear();
    modules.clear();
    layout = VK_NULL_HANDLE;
    KoShaderGpu::TearDown();
  }
  VkDevice device() { return ko_device_to_handle(dev); }

  VkPipelineCache make_cache(const std::vector<uint8_t> &data = {}) {
    VkPipelineCacheCreateInfo ci = {VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO, nullptr, 0, data.size(),
                                    data.empty() ? nullptr : data.data()};
    VkPipelineCache c = VK_NULL_HANDLE;
    EXPECT_EQ(vk_common_CreatePipelineCache(device(), &ci, nullptr, &c), VK_SUCCESS);
    caches.push_back(c);
    return c;
  }

  VkShaderModule module(const std::vector<uint32_t> &words) {
    VkShaderModuleCreateInfo ci = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, words.size() * 4,
                                   words.data()};
    VkShaderModule m = VK_NULL_HANDLE;
    EXPECT_EQ(vk_common_CreateShaderModule(device(), &ci, nullptr, &m), VK_SUCCESS);
    modules.push_back(m);
    return m;
  }

  // The module is kept until the test ends; feedback is chained when given.
  VkComputePipelineCreateInfo info(const std::vector<uint32_t> &words, VkPipelineCreateFlags flags = 0,
                                   const void *chain = nullptr) {
    VkComputePipelineCreateInfo ci = {VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO, chain, flags};
    ci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_COMPUTE_BIT,
                module(words), "main", nullptr};
    ci.layout = layout;
    return ci;
  }

  struct Result {
    VkResult r;
    VkPipeline p;
    VkPipelineCreationFeedbackFlags flags;
    VkPipelineCreationFeedbackFlags stage_flags;
  };
  Result create(const std::vector<uint32_t> &words, VkPipelineCache c, VkPipelineCreateFlags flags = 0) {
    VkPipelineCreationFeedback fb = {}, stage_fb = {};
    VkPipelineCreationFeedbackCreateInfo fci = {VK_STRUCTURE_TYPE_PIPELINE_CREATION_FEEDBACK_CREATE_INFO, nullptr,
                                                &fb, 1, &stage_fb};
    const VkComputePipelineCreateInfo ci = info(words, flags, &fci);
    VkPipeline p = VK_NULL_HANDLE;
    const VkResult r = ko_CreateComputePipelines(device(), c, 1, &ci, nullptr, &p);
    made.push_back(p);
    return {r, p, fb.flags, stage_fb.flags};
  }

  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkPipelineCache cache = VK_NULL_HANDLE;
  std::vector<VkPipeline> made;
  std::vector<VkPipelineCache> caches;
  std::vector<VkShaderModule> modules;
};

constexpr VkPipelineCreationFeedbackFlags kValid = VK_PIPELINE_CREATION_FEEDBACK_VALID_BIT;
constexpr VkPipelineCreationFeedbackFlags kAppHit =
    VK_PIPELINE_CREATION_FEEDBACK_VALID_BIT | VK_PIPELINE_CREATION_FEEDBACK_APPLICATION_PIPELINE_CACHE_HIT_BIT;

TEST_F(KoComputePipeline, CreatedFromSpirvAndFoundInTheCache) {
  for (const char *src : {kEmpty, kShared}) {
    SCOPED_TRACE(src);
    const auto words = compile_glsl(src, "comp");
    ASSERT_FALSE(words.empty());
    const Result first = create(words, cache);
    ASSERT_EQ(first.r, VK_SUCCESS);
    EXPECT_EQ(first.flags, kValid);
    const ko_pipeline *p = ko_pipeline_from_handle(first.p);
    EXPECT_EQ(p->kind, KO_PIPELINE_COMPUTE);
    EXPECT_EQ(p->active_stages, uint32_t(VK_SHADER_STAGE_COMPUTE_BIT));
    const ko_shader *s = p->shaders[KO_STAGE_SLOT_COMPUTE];
    ASSERT_TRUE(s && s->variant && s->state.size);
    EXPECT_NE(s->variant->code, nullptr);

    // Found in the application's cache: the same shader object.
    const Result second = create(words, cache);
    ASSERT_EQ(second.r, VK_SUCCESS);
    EXPECT_EQ(second.flags, kAppHit);
    EXPECT_EQ(second.stage_flags, kAppHit);
    EXPECT_EQ(ko_pipeline_from_handle(second.p)->shaders[KO_STAGE_SLOT_COMPUTE], s);

    // The device's own cache hits without reporting an application hit.
    ASSERT_EQ(create(words, VK_NULL_HANDLE).r, VK_SUCCESS);
    const Result dev_hit = create(words, VK_NULL_HANDLE);
    ASSERT_EQ(dev_hit.r, VK_SUCCESS);
    EXPECT_EQ(dev_hit.flags, kValid);

    // Capturing internal representations compiles even when cached.
    const Result captured = create(words, cache, VK_PIPELINE_CREATE_CAPTURE_INTERNAL_REPRESENTATIONS_BIT_KHR);
    ASSERT_EQ(captured.r, VK_SUCCESS);
    EXPECT_EQ(captured.flags, kValid);
  }
}

TEST_F(KoComputePipeline, CacheDataReadIntoANewCacheHits) {
  const auto words = compile_glsl(kShared, "comp");
  ASSERT_EQ(create(words, cache).r, VK_SUCCESS);
  size_t size = 0;
  ASSERT_EQ(vk_common_GetPipelineCacheData(device(), cache, &size, nullptr), VK_SUCCESS);
  std::vector<uint8_t> data(size);
  ASSERT_EQ(vk_common_GetPipelineCacheData(device(), cache, &size, data.data()), VK_SUCCESS);
  const VkPipelineCache other = make_cache(data);
  const Result r = create(words, other, VK_PIPELINE_CREATE_FAIL_ON_PIPELINE_COMPILE_REQUIRED_BIT);
  ASSERT_EQ(r.r, VK_SUCCESS);
  EXPECT_EQ(r.flags, kAppHit);
  const ko_shader *s = ko_pipeline_from_handle(r.p)->shaders[KO_STAGE_SLOT_COMPUTE];
  ASSERT_TRUE(s && s->variant);
  EXPECT_EQ(s->variant->workgroup_size[0], 4u);
  EXPECT_EQ(s->variant->workgroup_size[1], 2u);
}

TEST_F(KoComputePipeline, FailOnCompileRequiredWithAnEmptyCache) {
  const Result r = create(compile_glsl(kEmpty, "comp"), cache, VK_PIPELINE_CREATE_FAIL_ON_PIPELINE_COMPILE_REQUIRED_BIT);
  EXPECT_EQ(r.r, VK_PIPELINE_COMPILE_REQUIRED);
  EXPECT_EQ(r.p, VK_NULL_HANDLE);
}

TEST_F(KoComputePipeline, CreateLoop) {
  const auto good = compile_glsl(kEmpty, "comp");
  // A module the front end rejects: a truncated header.
  const std::vector<uint32_t> bad(good.begin(), good.begin() + 5);
  std::vector<std::string> log;
  LogCapture capture;
  capture.install(&log);
  EXPECT_EQ(ko_CreateComputePipelines(device(), cache, 0, nullptr, nullptr, nullptr), VK_SUCCESS);

  struct Case {
    VkPipelineCreateFlags second_flags;
    bool third_made;
  } cases[] = {{0, true}, {VK_PIPELINE_CREATE_EARLY_RETURN_ON_FAILURE_BIT, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.second_flags);
    const VkComputePipelineCreateInfo infos[3] = {info(good), info(bad, c.second_flags), info(good)};
    VkPipeline out[3] = {VkPipeline(1), VkPipeline(1), VkPipeline(1)};
    const VkResult r = ko_CreateComputePipelines(device(), cache, 3, infos, nullptr, out);
    made.insert(made.end(), out, out + 3);
    EXPECT_NE(r, VK_SUCCESS);
    EXPECT_LT(r, 0);
    EXPECT_NE(out[0], VK_NULL_HANDLE);
    EXPECT_EQ(out[1], VK_NULL_HANDLE);
    EXPECT_EQ(out[2] != VK_NULL_HANDLE, c.third_made);
  }
  capture.remove();
  EXPECT_FALSE(log.empty());
  ko_DestroyPipeline(device(), VK_NULL_HANDLE, nullptr);
}

TEST_F(KoComputePipeline, ComputeKey) {
  const auto words = compile_glsl(kEmpty, "comp");
  const auto other_words = compile_glsl(kShared, "comp");
  const VkComputePipelineCreateInfo ci = info(words), other = info(other_words);
  const ko_pipeline_layout *pl = ko_pipeline_layout_from_handle(layout);
  const auto key_of = [&](const VkPipelineShaderStageCreateInfo &st, const ko_pipeline_layout *l,
                          ko_shader_key k = {}) {
    std::vector<uint8_t> h(32);
    ko_hash_compute(h.data(), 0, &st, l, &k);
    return h;
  };
  const auto base = key_of(ci.stage, pl);
  EXPECT_EQ(key_of(ci.stage, pl), base);
  EXPECT_NE(key_of(other.stage, pl), base);
  EXPECT_NE(key_of(ci.stage, nullptr), base);
  {
    ko_pipeline_layout changed = *pl;
    changed.digest[7] ^= 1;
    EXPECT_NE(key_of(ci.stage, &changed), base);
  }
  for (size_t byte = 0; byte < sizeof(ko_shader_key); byte++) {
    ko_shader_key k = {};
    reinterpret_cast<uint8_t *>(&k)[byte] = 1;
    EXPECT_NE(key_of(ci.stage, pl, k), base) << byte;
  }
  // Specialization data is part of the stage.
  const uint32_t value = 3;
  const VkSpecializationMapEntry entry = {0, 0, 4};
  const VkSpecializationInfo spec = {1, &entry, 4, &value};
  VkPipelineShaderStageCreateInfo specialized = ci.stage;
  specialized.pSpecializationInfo = &spec;
  EXPECT_NE(key_of(specialized, pl), base);

  // Code-changing back-end debug flags change it, printing flags do not.
  const uint64_t saved = qsc_shader_debug;
  qsc_shader_debug = saved | QSC_DBG_SPILLALL;
  EXPECT_NE(key_of(ci.stage, pl), base);
  qsc_shader_debug = saved | QSC_DBG_OPTMSGS;
  EXPECT_EQ(key_of(ci.stage, pl), base);
  qsc_shader_debug = saved;
}

TEST_F(KoComputePipeline, ThreadsShareOneCache) {
  const auto words = compile_glsl(kShared, "comp");
  std::vector<VkComputePipelineCreateInfo> infos;
  for (int i = 0; i < 8; i++) infos.push_back(info(words));
  VkPipeline out[8] = {};
  VkResult res[8];
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++)
    threads.emplace_back([&, i] { res[i] = ko_CreateComputePipelines(device(), cache, 1, &infos[i], nullptr, &out[i]); });
  for (std::thread &t : threads) t.join();
  made.insert(made.end(), out, out + 8);
  for (int i = 0; i < 8; i++) {
    ASSERT_EQ(res[i], VK_SUCCESS) << i;
    // Every pipeline ends up with the object the cache kept.
    EXPECT_EQ(ko_pipeline_from_handle(out[i])->shaders[KO_STAGE_SLOT_COMPUTE],
              ko_pipeline_from_handle(out[0])->shaders[KO_STAGE_SLOT_COMPUTE]);
  }
}

// Every compute shader of the corpus through vkCreateComputePipelines on one
// GPU of each generation. The back end does not compile every shader yet:
// what fails must fail creation cleanly, with a null handle.
TEST_F(KoComputePipeline, CorpusComputeShaders) {
  REQUIRE_CORPUS();
  for (const char *gpu : {"630", "740", "830"}) {
    SCOPED_TRACE(gpu);
    reopen(gpu);
    unsigned tried = 0, created = 0;
    std::map<std::string, unsigned> causes;
    std::vector<std::string> log;
    LogCapture capture;
    capture.install(&log);
    for (const CorpusModule &m : corpus()) {
      if (stage_of(m.stage) != ZUNA_SHADER_COMPUTE) continue;
      tried++;
      VkComputePipelineCreateInfo ci = info(m.words);
      ci.stage.pName = m.entry.c_str();
      VkPipeline p = VK_NULL_HANDLE;
      const VkResult r = ko_CreateComputePipelines(device(), VK_NULL_HANDLE, 1, &ci, nullptr, &p);
      if (r == VK_SUCCESS) {
        created++;
        ASSERT_NE(p, VK_NULL_HANDLE);
        ko_DestroyPipeline(device(), p, nullptr);
      } else {
        EXPECT_EQ(p, VK_NULL_HANDLE) << m.path;
        std::string why = "no message";
        for (const std::string &line : log) {
          const size_t at = line.find("Unhandled");
          if (at != std::string::npos) {
            why = line.substr(at);
            break;
          }
        }
        causes[why]++;
      }
      log.clear();
    }
    capture.remove();
    std::vector<std::pair<unsigned, std::string>> sorted;
    for (const auto &[why, n] : causes) sorted.push_back({n, why});
    std::sort(sorted.rbegin(), sorted.rend());
    printf("[%s] %u of %u compute pipelines created; main causes:\n", gpu, created, tried);
    for (size_t i = 0; i < sorted.size() && i < 6; i++) printf("  %ux %s\n", sorted[i].first, sorted[i].second.c_str());
    EXPECT_GT(tried, 0u);
  }
}

} // namespace
