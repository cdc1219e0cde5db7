// The GPU radix sort: its embedded modules are what glslangValidator makes
// of the sources today and pass spirv-val; on the simulated GPU of every
// generation the recorded sort orders seeded random key-values as
// std::stable_sort does.
#include <algorithm>
#include <random>

// The fixture first: it declares the common entry points before the
// acceleration-structure header does.
#include "ko_gpu_memory_fixture.h"
#include "compiler/spirv/tests/spirv_test_kit.h"
#include "vulkan/runtime/radix_sort_spv.h"
#include "vulkan/runtime/radix_sort_vk.h"
#include "zelphi/vulkan/ko_acceleration_structure.h"

namespace radix_sort_test {

namespace {

TEST(RadixSortModules, EmbeddedWordsAreCurrentAndValid) {
  for (const radix_sort_spv_module &m : radix_sort_spv_modules) {
    SCOPED_TRACE(m.name);
    const std::string out = std::string("/tmp/radix_sort_") + m.name + "_" + std::to_string(getpid()) + ".spv";
    std::string defines;
    std::string list = m.defines;
    for (size_t at = 0; at < list.size();) {
      size_t end = list.find(' ', at);
      if (end == std::string::npos) end = list.size();
      defines += " -D" + list.substr(at, end - at);
      at = end + 1;
    }
    const std::string err = run_tool(std::string("glslangValidator -V --target-env ") + radix_sort_spv_target_env +
                                     defines + " -o " + out + " " + OMBREL_RADIX_SORT_SRC_DIR + "/" + m.source);
    ASSERT_EQ(err, "");
    const std::vector<uint32_t> words = read_words(out);
    unlink(out.c_str());
    EXPECT_EQ(words, std::vector<uint32_t>(m.words, m.words + m.size / 4)) << "stale embedded module";
    EXPECT_EQ(spirv_val(words, radix_sort_spv_target_env), "");
  }
}

struct Case {
  uint32_t count;
  uint32_t passes;
};

// A GPU, and whether push constants go per stage through the command
// stream instead of the default (on A7XX and later the preamble copies them
// from the shared-constant registers).
struct Target {
  const char *gpu;
  bool per_stage;
};

class RadixSortGpu : public KoGpuMemory, public ::testing::WithParamInterface<Target> {
protected:
  void SetUp() override {
    KoGpuMemory::SetUp();
    open_gpu(GetParam().gpu, GetParam().per_stage);
    if (HasFatalFailure()) return;
    rs = vk_create_radix_sort_u64(device(), nullptr, VK_NULL_HANDLE, ko_radix_sort_config(*pdev->info));
    ASSERT_NE(rs, nullptr);
  }
  void TearDown() override {
    if (dev) radix_sort_vk_destroy(rs, device(), nullptr);
    KoGpuMemory::TearDown();
  }

  static void fill(void *ctx, VkCommandBuffer cmd, uint64_t address, uint64_t size, uint32_t value) {
    auto *t = static_cast<RadixSortGpu *>(ctx);
    t->d().CmdFillBuffer(cmd, t->buffer, address - t->base, size, value);
  }

  // Sorts `keys` on the GPU and returns the sorted key-values.
  std::vector<uint64_t> sort(const std::vector<uint64_t> &keys, uint32_t passes) {
    radix_sort_vk_memory_requirements req;
    radix_sort_vk_get_memory_requirements(rs, uint32_t(keys.size()), &req);
    auto align = [](uint64_t v, uint64_t a) { return (v + a - 1) / a * a; };
    const uint64_t even = 0, odd = align(even + req.keyvals_size, req.keyvals_alignment);
    const uint64_t internal = align(odd + req.keyvals_size, req.internal_alignment);
    EXPECT_LE(internal + req.internal_size, kMemory);
    // Garbage everywhere the sort must not depend on.
    memset(map, 0x5a, internal + req.internal_size);
    if (!keys.empty()) memcpy(map + even, keys.data(), keys.size() * 8);

    begin();
    const radix_sort_vk_job job = {uint32_t(keys.size()), passes, base + even, base + odd, base + internal};
    radix_sort_vk_cmd_sort(device(), rs, cb, &job, 1, fill, this);
    submit();
    std::vector<uint64_t> out(keys.size());
    if (!keys.empty()) memcpy(out.data(), map + (passes & 1 ? odd : even), keys.size() * 8);
    return out;
  }

  radix_sort_vk *rs = nullptr;
};

// The build's sort (the top three bytes, the id below) and a full 64-bit
// sort; counts of none, one, part of a block and past one block. Keys take
// few values so that equal digits, and for three bytes equal sort keys, are
// common: the low bytes show whether equal keys kept their order.
TEST_P(RadixSortGpu, MatchesStableSort) {
  const Case cases[] = {{0, 3}, {1, 3}, {1000, 3}, {3585, 3}, {2000, 8}};
  std::mt19937_64 rng(105);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " keys, " << c.passes << " bytes");
    std::vector<uint64_t> keys(c.count);
    for (uint32_t i = 0; i < c.count; i++) {
      const uint64_t v = (rng() % 300) * 0x9e3779b97f4a7c15ull;
      keys[i] = c.passes == 8 ? v : (v & 0xffffff0000000000ull) | i;
    }
    const unsigned shift = 8 * (8 - c.passes);
    std::vector<uint64_t> want = keys;
    std::stable_sort(want.begin(), want.end(),
                     [&](uint64_t a, uint64_t b) { return (a >> shift) < (b >> shift); });
    const std::vector<uint64_t> got = sort(keys, c.passes);
    ASSERT_EQ(got.size(), want.size());
    size_t wrong = 0, first = 0;
    for (size_t i = 0; i < got.size(); i++)
      if (got[i] != want[i] && !wrong++) first = i;
    EXPECT_EQ(wrong, 0u) << "first at " << first << ": GPU 0x" << std::hex << got[first] << ", expected 0x"
                         << want[first];
  }
}

// A failed creation returns null and leaves nothing allocated: the host
// object refused, a pipeline layout refused, and a module without a compute
// entry point failing the pipelines after every layout and module exists.
TEST_P(RadixSortGpu, FailedCreationLeavesNothing) {
  const std::vector<uint32_t> frag = compile_glsl("#version 450\nvoid main() {}\n", "frag");
  const uint32_t *words[RADIX_SORT_VK_PIPELINE_COUNT];
  uint32_t sizes[RADIX_SORT_VK_PIPELINE_COUNT];
  for (unsigned i = 0; i < RADIX_SORT_VK_PIPELINE_COUNT; i++) {
    words[i] = radix_sort_spv_modules[i].words;
    sizes[i] = uint32_t(radix_sort_spv_modules[i].size);
  }
  const radix_sort_vk_target_config &config = ko_radix_sort_config(*pdev->info);
  for (int budget : {0, 1}) {
    CountingAllocator counted;
    counted.budget = budget;
    const VkAllocationCallbacks cb = counted.callbacks();
    EXPECT_EQ(radix_sort_vk_create(device(), &cb, VK_NULL_HANDLE, words, sizes, config), nullptr) << budget;
    EXPECT_EQ(counted.live, 0) << budget;
  }
  words[6] = frag.data();
  sizes[6] = uint32_t(frag.size() * 4);
  CountingAllocator counted;
  const VkAllocationCallbacks cb = counted.callbacks();
  EXPECT_EQ(radix_sort_vk_create(device(), &cb, VK_NULL_HANDLE, words, sizes, config), nullptr);
  EXPECT_EQ(counted.live, 0);
}

INSTANTIATE_TEST_SUITE_P(Gens, RadixSortGpu,
                         ::testing::Values(Target{"630", true}, Target{"740", true}, Target{"830", true},
                                           Target{"630", false}, Target{"740", false}, Target{"830", false}),
                         [](const ::testing::TestParamInfo<Target> &p) {
                           return std::string("A") + p.param.gpu + (p.param.per_stage ? "_per_stage" : "");
                         });

} // namespace

} // namespace radix_sort_test
