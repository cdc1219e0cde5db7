// Mutants of real pipeline-cache data and of real SPIR-V through the API:
// whatever the bytes, vkCreatePipelineCache accepts the cache, and pipeline
// creation either fails with an error code or makes a working pipeline;
// nothing crashes or reads out of bounds. The mutants run in batches in
// child processes, so that one crash names its mutant and the rest still
// run; the seed is fixed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "compiler/spirv/tests/spirv_test_kit.h"
#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/vulkan/ko_pipeline_create.h"
#include "ko_shader_fixture.h"

namespace bad_input_test {

namespace {

// Compute shaders with a constant layout of some substance: push constants,
// a uniform block, a storage image and workgroup memory.
const char *kShaders[] = {
    "#version 450\nlayout(local_size_x = 8) in;\n"
    "layout(push_constant) uniform P { uint k; } p;\n"
    "layout(std430, binding = 0) buffer B { uint v[]; } b;\n"
    "void main() { b.v[gl_GlobalInvocationID.x] = p.k * gl_GlobalInvocationID.x; }\n",
    "#version 450\nlayout(local_size_x = 4, local_size_y = 2) in;\n"
    "layout(binding = 1) uniform U { vec4 scale[4]; } u;\n"
    "layout(binding = 2, rgba8) uniform writeonly image2D img;\n"
    "shared vec4 s[8];\n"
    "void main() { s[gl_LocalInvocationIndex] = u.scale[gl_LocalInvocationIndex % 4u]; barrier();\n"
    "  imageStore(img, ivec2(gl_LocalInvocationID.xy), s[7u - gl_LocalInvocationIndex]); }\n",
};

struct Rng {
  uint64_t s;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return uint32_t(s >> 11);
  }
  uint32_t below(uint32_t n) { return n ? next() % n : 0; }
};

// Byte-level damage: a few bytes replaced, bits flipped, a range zeroed or
// copied from elsewhere, and now and then a cut, as a disk or a careless
// writer would leave data. Word-aligned for SPIR-V, whose size the API fixes.
std::vector<uint8_t> mutate(const std::vector<uint8_t> &in, Rng &rng, size_t keep_head, uint32_t max_edits,
                            bool whole_words) {
  std::vector<uint8_t> m = in;
  const size_t span = m.size() - keep_head;
  const uint32_t edits = 1 + rng.below(max_edits);
  for (uint32_t e = 0; e < edits; e++) {
    const size_t at = keep_head + rng.below(uint32_t(span));
    switch (rng.below(4)) {
    case 0: m[at] = uint8_t(rng.next()); break;
    case 1: m[at] ^= uint8_t(1u << rng.below(8)); break;
    case 2: {
      const size_t n = std::min<size_t>(1 + rng.below(16), m.size() - at);
      memset(m.data() + at, rng.below(2) ? 0 : 0xff, n);
      break;
    }
    default: {
      const size_t from = keep_head + rng.below(uint32_t(span)), n = std::min<size_t>(
          {size_t(1 + rng.below(8)), m.size() - at, m.size() - from});
      memmove(m.data() + at, m.data() + from, n);
      break;
    }
    }
  }
  if (rng.below(8) == 0) m.resize(keep_head + rng.below(uint32_t(span)));
  if (whole_words) m.resize(m.size() & ~size_t(3));
  return m;
}

class BadInputThroughTheApi : public KoShaderGpu {
protected:
  void SetUp() override {
    KoShaderGpu::SetUp();
    const VkDescriptorSetLayoutBinding bindings[] = {
        {0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {2, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
    };
    VkDescriptorSetLayoutCreateInfo si = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 3,
                                          bindings};
    ASSERT_EQ(ko_CreateDescriptorSetLayout(device(), &si, nullptr, &set_layout), VK_SUCCESS);
    const VkPushConstantRange push = {VK_SHADER_STAGE_COMPUTE_BIT, 0, 16};
    VkPipelineLayoutCreateInfo li = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 1, &set_layout, 1,
                                     &push};
    ASSERT_EQ(ko_CreatePipelineLayout(device(), &li, nullptr, &layout), VK_SUCCESS);
    for (const char *src : kShaders) {
      words.push_back(compile_glsl(src, "comp"));
      ASSERT_FALSE(words.back().empty());
    }
  }
  void TearDown() override {
    if (layout) ko_DestroyPipelineLayout(device(), layout, nullptr);
    if (set_layout) ko_DestroyDescriptorSetLayout(device(), set_layout, nullptr);
    KoShaderGpu::TearDown();
  }
  VkDevice device() { return ko_device_to_handle(dev); }

  // A pipeline of the code through the cache (none: the device's), and
  // whether the cache held it; the result of creation. module_refused tells
  // whether the module itself was.
  VkResult create(const uint32_t *code, size_t bytes, VkPipelineCache cache, VkPipeline *out, bool *hit) {
    VkShaderModuleCreateInfo mi = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, bytes, code};
    VkShaderModule m = VK_NULL_HANDLE;
    *out = VK_NULL_HANDLE;
    *hit = false;
    const VkResult mr = vk_common_CreateShaderModule(device(), &mi, nullptr, &m);
    module_refused = mr != VK_SUCCESS;
    if (mr != VK_SUCCESS) return mr;
    VkPipelineCreationFeedback fb = {};
    VkPipelineCreationFeedbackCreateInfo fci = {VK_STRUCTURE_TYPE_PIPELINE_CREATION_FEEDBACK_CREATE_INFO, nullptr,
                                                &fb, 0, nullptr};
    VkComputePipelineCreateInfo ci = {VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO, &fci};
    ci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_COMPUTE_BIT, m,
                "main", nullptr};
    ci.layout = layout;
    const VkResult r = ko_CreateComputePipelines(device(), cache, 1, &ci, nullptr, out);
    vk_common_DestroyShaderModule(device(), m, nullptr);
    *hit = fb.flags & VK_PIPELINE_CREATION_FEEDBACK_APPLICATION_PIPELINE_CACHE_HIT_BIT;
    return r;
  }

  static std::vector<uint8_t> code_of(VkPipeline p) {
    const qsc_shader_variant *v = ko_pipeline_from_handle(p)->shaders[KO_STAGE_SLOT_COMPUTE]->variant;
    const uint8_t *c = reinterpret_cast<const uint8_t *>(v->code);
    return std::vector<uint8_t>(c, c + v->stats.code_bytes);
  }

  // Runs check(i) for i in [0, count) in child processes of `batch` each.
  // check gives the kind of a sound outcome (below kOutcomes) or -1 for a
  // wrong one; a crash ends the child. The mutants whose run did not end
  // soundly are listed, the sound outcomes counted.
  static constexpr int kOutcomes = 3;
  struct Runs {
    std::vector<std::string> failed;
    uint32_t outcomes[kOutcomes] = {};
  };
  template <class F> Runs in_children(uint32_t count, uint32_t batch, F check) {
    Runs runs;
    for (uint32_t first = 0; first < count;) {
      int fds[2];
      if (pipe(fds) != 0) {
        runs.failed.push_back("no pipe");
        break;
      }
      fflush(stdout);
      fflush(stderr);
      const pid_t pid = fork();
      if (pid == 0) {
        close(fds[0]);
        std::vector<std::string> log;
        LogCapture capture;
        capture.install(&log);
        for (uint32_t i = first; i < std::min(count, first + batch); i++) {
          // The mutant's number before its run, its outcome after.
          int32_t msg[2] = {int32_t(i), -2};
          if (write(fds[1], msg, 4) != 4) _exit(3);
          msg[1] = check(i);
          log.clear();
          if (write(fds[1], msg + 1, 4) != 4) _exit(3);
          if (msg[1] < 0 || msg[1] >= kOutcomes) _exit(1);
        }
        _exit(0);
      }
      close(fds[1]);
      uint32_t last = first;
      int32_t word, n = 0;
      while (read(fds[0], &word, 4) == 4) {
        if (n++ % 2 == 0)
          last = uint32_t(word);
        else if (word >= 0 && word < kOutcomes)
          runs.outcomes[word]++;
      }
      close(fds[0]);
      int status = 0;
      if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        runs.failed.push_back("no child");
        break;
      }
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        first = std::min(count, first + batch);
        continue;
      }
      runs.failed.push_back("mutant " + std::to_string(last) +
                            (WIFSIGNALED(status) ? " killed by signal " + std::to_string(WTERMSIG(status))
                                                 : " exit " + std::to_string(WEXITSTATUS(status))));
      first = last + 1;
    }
    return runs;
  }

  bool module_refused = false;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  std::vector<std::vector<uint32_t>> words;
};

constexpr uint32_t kMutants = 3000, kBatch = 250;

TEST_F(BadInputThroughTheApi, DamagedPipelineCacheDataIsAcceptedOrIgnored) {
  VkPipelineCache cache = VK_NULL_HANDLE;
  VkPipelineCacheCreateInfo ci = {VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
  ASSERT_EQ(vk_common_CreatePipelineCache(device(), &ci, nullptr, &cache), VK_SUCCESS);
  std::vector<std::vector<uint8_t>> code;
  for (const auto &w : words) {
    VkPipeline p;
    bool hit;
    ASSERT_EQ(create(w.data(), w.size() * 4, cache, &p, &hit), VK_SUCCESS);
    code.push_back(code_of(p));
    ko_DestroyPipeline(device(), p, nullptr);
  }
  size_t size = 0;
  ASSERT_EQ(vk_common_GetPipelineCacheData(device(), cache, &size, nullptr), VK_SUCCESS);
  std::vector<uint8_t> data(size);
  ASSERT_EQ(vk_common_GetPipelineCacheData(device(), cache, &size, data.data()), VK_SUCCESS);
  vk_common_DestroyPipelineCache(device(), cache, nullptr);
  ASSERT_EQ(data[32], words.size());

  // The header is kept in most mutants: damage past it reaches the records.
  const auto check = [&](uint32_t i) -> int {
    Rng rng{0x5eed0000ull + i};
    const std::vector<uint8_t> bad = mutate(data, rng, rng.below(16) ? 36 : 0, 6, false);
    VkPipelineCacheCreateInfo bi = {VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO, nullptr, 0, bad.size(),
                                    bad.data()};
    VkPipelineCache c = VK_NULL_HANDLE;
    if (vk_common_CreatePipelineCache(device(), &bi, nullptr, &c) != VK_SUCCESS) return -1;
    // Outcomes: every pipeline from the cache, some, none.
    uint32_t hits = 0;
    bool ok = true;
    for (size_t s = 0; s < words.size() && ok; s++) {
      VkPipeline p;
      bool hit;
      // The module is sound: a damaged record is a miss and the pipeline is
      // compiled afresh; a record that was kept holds the very code.
      ok = create(words[s].data(), words[s].size() * 4, c, &p, &hit) == VK_SUCCESS && code_of(p) == code[s];
      hits += hit;
      if (p) ko_DestroyPipeline(device(), p, nullptr);
    }
    vk_common_DestroyPipelineCache(device(), c, nullptr);
    return !ok ? -1 : hits == words.size() ? 0 : hits ? 1 : 2;
  };
  const Runs runs = in_children(kMutants, kBatch, check);
  EXPECT_TRUE(runs.failed.empty()) << runs.failed.size() << " failures, first: " << runs.failed.front();
  printf("cache mutants: %u all hits, %u some, %u none\n", runs.outcomes[0], runs.outcomes[1], runs.outcomes[2]);
  // The mutants reach the records: many are misses, some partial.
  EXPECT_GT(runs.outcomes[1], kMutants / 10);
  EXPECT_GT(runs.outcomes[2], kMutants / 10);
}

TEST_F(BadInputThroughTheApi, DamagedSpirvFailsCleanlyOrCompiles) {
  const auto check = [&](uint32_t i) -> int {
    Rng rng{0xc0de0000ull + i};
    const auto &w = words[i % words.size()];
    const std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t *>(w.data()),
                                     reinterpret_cast<const uint8_t *>(w.data() + w.size()));
    // The five header words are kept in most mutants, and the damage is
    // light: the front end refuses most of what it finds anyway.
    std::vector<uint8_t> bad = mutate(bytes, rng, rng.below(16) ? 20 : 0, 2, true);
    std::vector<uint32_t> code(bad.size() / 4);
    memcpy(code.data(), bad.data(), bad.size());
    VkPipeline p;
    bool hit;
    const VkResult r = create(code.data(), code.size() * 4, VK_NULL_HANDLE, &p, &hit);
    if (p) ko_DestroyPipeline(device(), p, nullptr);
    // Outcomes: a pipeline, a failed pipeline, a refused module. A failure
    // is an error code and leaves no pipeline.
    if (r == VK_SUCCESS) return p != VK_NULL_HANDLE ? 0 : -1;
    if (r >= 0 || p != VK_NULL_HANDLE) return -1;
    return hit ? -1 : module_refused ? 2 : 1;
  };
  const Runs runs = in_children(kMutants, kBatch, check);
  EXPECT_TRUE(runs.failed.empty()) << runs.failed.size() << " failures, first: " << runs.failed.front();
  // Both fates are common: the mutants reach past the module's header.
  EXPECT_GT(runs.outcomes[0], kMutants / 50);
  EXPECT_GT(runs.outcomes[1] + runs.outcomes[2], kMutants / 4);
  printf("SPIR-V mutants: %u pipelines, %u failed pipelines, %u refused modules\n", runs.outcomes[0],
         runs.outcomes[1], runs.outcomes[2]);
}

} // namespace

} // namespace bad_input_test
