// Compute pipelines created from SPIR-V on the simulated GPU: the create
// loop, the pipeline cache (device and application caches, data written
// out and read into another cache), the compute key, and the corpus's
// compute shaders through vkCreateComputePipelines.
#include <algorithm>
#include <map>
#include <thread>
#include <vector>

#include "compiler/pyr/pyr_io.h"
#include "compiler/pyr/pyr_serialize.h"
#include "vulkan/runtime/vk_pipeline.h"
#include "compiler/spirv/tests/fuzz/spirv_fuzz_kit.h"
#include "compiler/spirv/tests/fuzz/spirv_fuzz_seeds.h"
#include "compiler/spirv/tests/spirv_test_kit.h"
#include "util/blob.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/vulkan/ko_descriptor_set.h"
#include "zelphi/vulkan/ko_pipeline_create.h"
#include "ko_shader_fixture.h"

namespace pipeline_create_test {

namespace {

// The smallest compute shader the front end gets here. Tests that care about keys, flags or the
// create loop use it, since nothing in its body matters to them.
const char *kEmpty = "#version 450\nlayout(local_size_x = 8) in;\nvoid main() {}\n";
// The local size of 4 by 2 is read back from a cached variant in a later test, so the two must
// change together. The index runs over x alone, 0 to 3, which stays inside the eight elements.
const char *kShared = "#version 450\nlayout(local_size_x = 4, local_size_y = 2) in;\n"
                      "shared uint s[8];\nvoid main() { s[gl_LocalInvocationID.x] = 1u; barrier(); }\n";

// Fixture that owns what a test creates: pipelines go into made, caches into caches, and both are
// released in TearDown. Tests that release a pipeline themselves must either keep its handle out
// of made or set the entry to null.
class KoComputePipeline : public KoShaderGpu {
protected:
  void SetUp() override {
    KoShaderGpu::SetUp();
    make_layout();
  }
  // Opens another device on `gpu`.
  void reopen(const char *gpu) {
    KoShaderGpu::reopen(gpu);
    // The layout and the cache belong to one device, so a newly opened device needs its own pair
    // before a test can create pipelines on it.
    make_layout();
  }
  // Makes a layout with no descriptor sets and no push constants, then an empty application cache.
  // A failed assertion returns from this helper alone, so SetUp would still go on, with cache left
  // null.
  void make_layout() {
    VkPipelineLayoutCreateInfo li = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    ASSERT_EQ(ko_CreatePipelineLayout(device(), &li, nullptr, &layout), VK_SUCCESS);
    cache = make_cache();
  }
  void TearDown() override {
    // Objects are released before the device they came from, which the base class takes down last.
    // Failed creations leave null handles in made, hence the check in the loop.
    for (VkPipeline p : made)
      if (p) ko_DestroyPipeline(device(), p, nullptr);
    for (VkPipelineCache c : caches) vk_common_DestroyPipelineCache(device(), c, nullptr);
    if (layout) ko_DestroyPipelineLayout(device(), layout, nullptr);
    made.clear();
    caches.clear();
    layout = VK_NULL_HANDLE;
    KoShaderGpu::TearDown();
  }
  // The handle ko_CreateDevice gave out. The cast helper would mark the
  // device visible again, a write from every thread that asks.
  VkDevice device() const { return reinterpret_cast<VkDevice>(dev); }

  // With no data the cache starts empty, described by size 0 and a null pointer. Otherwise the
  // bytes are taken as data written out by an earlier cache, which is how tests move records from
  // one cache to another.
  VkPipelineCache make_cache(const std::vector<uint8_t> &data = {}) {
    VkPipelineCacheCreateInfo ci = {VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO, nullptr, 0, data.size(),
                                    data.empty() ? nullptr : data.data()};
    VkPipelineCache c = VK_NULL_HANDLE;
    EXPECT_EQ(vk_common_CreatePipelineCache(device(), &ci, nullptr, &c), VK_SUCCESS);
    caches.push_back(c);
    return c;
  }

  // The module is kept until the test ends; feedback is chained when given.
  VkComputePipelineCreateInfo info(const std::vector<uint32_t> &words, VkPipelineCreateFlags flags = 0,
                                   const void *chain = nullptr) {
    // The struct is returned by value but holds chain as a bare pointer, so what chain points to
    // must outlive the create call. The entry point is fixed to "main"; tests with other names
    // overwrite pName afterwards.
    VkComputePipelineCreateInfo ci = {VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO, chain, flags};
    ci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_COMPUTE_BIT,
                module(words), "main", nullptr};
    ci.layout = layout;
    return ci;
  }

  // What one creation gave back: flags is the feedback for the whole pipeline, stage_flags that
  // for its single compute stage.
  struct Result {
    VkResult r;
    VkPipeline p;
    VkPipelineCreationFeedbackFlags flags;
    VkPipelineCreationFeedbackFlags stage_flags;
  };
  // Creates one pipeline and gathers its feedback. The handle goes into made whatever the result,
  // so callers must not destroy it themselves, and a failed call adds a null entry.
  Result create(const std::vector<uint32_t> &words, VkPipelineCache c, VkPipelineCreateFlags flags = 0) {
    // Both feedback structs start at zero, so a valid bit seen later was written by the driver
    // during this call.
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
};

// The tests compare flags for equality, so kValid alone also states that no application cache hit
// was reported, while kAppHit demands both bits.
constexpr VkPipelineCreationFeedbackFlags kValid = VK_PIPELINE_CREATION_FEEDBACK_VALID_BIT;
constexpr VkPipelineCreationFeedbackFlags kAppHit =
    VK_PIPELINE_CREATION_FEEDBACK_VALID_BIT | VK_PIPELINE_CREATION_FEEDBACK_APPLICATION_PIPELINE_CACHE_HIT_BIT;

TEST_F(KoComputePipeline, CreatedFromSpirvAndFoundInTheCache) {
  for (const char *src : {kEmpty, kShared}) {
    SCOPED_TRACE(src);
    const auto words = compile_glsl(src, "comp");
    ASSERT_FALSE(words.empty());
    // The cache is empty of this shader at this point, so the creation has to compile. Feedback
    // must then be valid but without the hit bit.
    const Result first = create(words, cache);
    ASSERT_EQ(first.r, VK_SUCCESS);
    EXPECT_EQ(first.flags, kValid);
    const ko_pipeline *p = ko_pipeline_from_handle(first.p);
    EXPECT_EQ(p->kind, KO_PIPELINE_COMPUTE);
    EXPECT_EQ(p->active_stages, uint32_t(VK_SHADER_STAGE_COMPUTE_BIT));
    const ko_shader *s = p->shaders[KO_STAGE_SLOT_COMPUTE];
    // The later comparison with s relies on this pointer staying valid, which it does because the
    // first pipeline sits in made until TearDown.
    ASSERT_TRUE(s && s->variant && s->state.size);
    EXPECT_NE(s->variant->code, nullptr);

    // Found in the application's cache: the same shader object.
    const Result second = create(words, cache);
    ASSERT_EQ(second.r, VK_SUCCESS);
    EXPECT_EQ(second.flags, kAppHit);
    EXPECT_EQ(second.stage_flags, kAppHit);
    // Comparing pointers is stronger than comparing code: two compiles of the same source could
    // give equal bytes, but an equal address means the object itself is shared.
    EXPECT_EQ(ko_pipeline_from_handle(second.p)->shaders[KO_STAGE_SLOT_COMPUTE], s);

    // The device's own cache hits without reporting an application hit.
    ASSERT_EQ(create(words, VK_NULL_HANDLE).r, VK_SUCCESS);
    // The creation just before, also with a null cache handle, has put the shader within reach of
    // the device's cache, whatever that held earlier.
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
  // The usual two calls of Vulkan: a null pointer asks for the size, the second call fills a
  // buffer of that size.
  ASSERT_EQ(vk_common_GetPipelineCacheData(device(), cache, &size, nullptr), VK_SUCCESS);
  std::vector<uint8_t> data(size);
  ASSERT_EQ(vk_common_GetPipelineCacheData(device(), cache, &size, data.data()), VK_SUCCESS);
  const VkPipelineCache other = make_cache(data);
  // With this flag a miss returns VK_PIPELINE_COMPILE_REQUIRED instead of compiling. Success
  // therefore means the shader was found, and the hit bit in kAppHit places it in the new cache
  // rather than in the device's own.
  const Result r = create(words, other, VK_PIPELINE_CREATE_FAIL_ON_PIPELINE_COMPILE_REQUIRED_BIT);
  ASSERT_EQ(r.r, VK_SUCCESS);
  EXPECT_EQ(r.flags, kAppHit);
  const ko_shader *s = ko_pipeline_from_handle(r.p)->shaders[KO_STAGE_SLOT_COMPUTE];
  ASSERT_TRUE(s && s->variant);
  // The values match the local size written in kShared. They show that fields of the variant
  // beside its code survive being written out and read back.
  EXPECT_EQ(s->variant->workgroup_size[0], 4u);
  EXPECT_EQ(s->variant->workgroup_size[1], 2u);
}

// A record whose payload was damaged is a miss: the pipeline is compiled
// afresh, never made from the damaged bytes.
TEST_F(KoComputePipeline, DamagedCacheRecordsAreMissesAndCompiledAfresh) {
  const auto words = compile_glsl(kShared, "comp");
  const Result first = create(words, cache);
  ASSERT_EQ(first.r, VK_SUCCESS);
  // This variant is the reference for the whole test: its bytes locate the record in the cache
  // data, and each recreated variant is compared with it. The first pipeline keeps it alive
  // through made.
  const qsc_shader_variant *v = ko_pipeline_from_handle(first.p)->shaders[KO_STAGE_SLOT_COMPUTE]->variant;
  size_t size = 0;
  ASSERT_EQ(vk_common_GetPipelineCacheData(device(), cache, &size, nullptr), VK_SUCCESS);
  std::vector<uint8_t> data(size);
  ASSERT_EQ(vk_common_GetPipelineCacheData(device(), cache, &size, data.data()), VK_SUCCESS);
  // The variant's persisted tail, its code and its constant layout lie in
  // the record as they lie in memory, one after the other.
  const uint8_t *tail = reinterpret_cast<const uint8_t *>(v) + QSC_VARIANT_TAIL_OFFSET;
  // The record is found by its content, so the test needs no knowledge of the headers in front of
  // it. If the persisted form stops being a plain copy of the struct, this search fails and the
  // assertion below stops the test.
  const auto found = std::search(data.begin(), data.end(), tail, tail + QSC_VARIANT_TAIL_SIZE);
  ASSERT_NE(found, data.end());
  const size_t t = size_t(found - data.begin());
  // Byte offsets into data: the tail starts at t, the code follows directly, and the constant
  // layout starts code_bytes after the code begins.
  const size_t code = t + QSC_VARIANT_TAIL_SIZE, layout = code + v->stats.code_bytes;
  // Turns the offset of a struct member into an offset in data. A member lying 12 bytes past
  // QSC_VARIANT_TAIL_OFFSET, for example, is found at t + 12. It holds only for members inside the
  // persisted tail.
  const auto field = [&](size_t offset) { return t + offset - QSC_VARIANT_TAIL_OFFSET; };
  // Each case changes one 32-bit word. The first xors in 0 and so changes nothing: it is the
  // control which proves that the untouched data does hit. The others hit instructions, two
  // lengths and the constant layout.
  struct {
    const char *what;
    size_t offset;
    uint32_t value;
    bool flip; // xor the value in, else store it
  } cases[] = {
      {"nothing", code, 0, true},
      {"a bit of the first instruction", code + 4, 1u << 3, true},
      {"the last code word", layout - 4, 1u << 31, true},
      {"the program length", field(offsetof(qsc_shader_variant, instrlen)), 0x100000, false},
      {"the constant length", field(offsetof(qsc_shader_variant, constlen)), 0x7fffffff, false},
      {"the end of the constant regions", layout + offsetof(qsc_const_state, regions.regions_end), 0x100000, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bad = data;
    // The word takes four bytes, so its start may be at most bad.size() - 4. The check keeps the
    // copies below inside the buffer.
    ASSERT_LE(c.offset + 4, bad.size());
    uint32_t word;
    // Copied through memcpy because a position in the cache data need not be aligned for a 32-bit
    // access.
    memcpy(&word, bad.data() + c.offset, 4);
    word = c.flip ? word ^ c.value : c.value;
    memcpy(bad.data() + c.offset, &word, 4);
    // Found by comparing instead of being listed per case, so a stored value that happened to
    // equal the original would rightly be expected to hit.
    const bool damaged = bad != data;
    // Each case reads into a cache of its own; otherwise a pipeline compiled for an earlier case
    // would be found and hide the miss.
    const VkPipelineCache other = make_cache(bad);
    // The first creation may not compile, so its result shows what the lookup alone found. It must
    // come before the second one, which compiles on a miss and would leave a good record in the
    // cache.
    const Result cached = create(words, other, VK_PIPELINE_CREATE_FAIL_ON_PIPELINE_COMPILE_REQUIRED_BIT);
    EXPECT_EQ(cached.r, damaged ? VK_PIPELINE_COMPILE_REQUIRED : VK_SUCCESS);
    const Result r = create(words, other);
    ASSERT_EQ(r.r, VK_SUCCESS);
    // A damaged record ends in a compile, seen as kValid without the hit bit; the control case
    // reports kAppHit.
    EXPECT_EQ(r.flags, damaged ? kValid : kAppHit);
    const qsc_shader_variant *got = ko_pipeline_from_handle(r.p)->shaders[KO_STAGE_SLOT_COMPUTE]->variant;
    // The sizes must agree before memcmp may read code_bytes from both sides, hence the assertion
    // here and expectations after it.
    ASSERT_EQ(got->stats.code_bytes, v->stats.code_bytes);
    EXPECT_EQ(memcmp(got->code, v->code, v->stats.code_bytes), 0);
    EXPECT_EQ(got->instrlen, v->instrlen);
    EXPECT_EQ(got->constlen, v->constlen);
  }
}

TEST_F(KoComputePipeline, FailOnCompileRequiredWithAnEmptyCache) {
  const Result r = create(compile_glsl(kEmpty, "comp"), cache, VK_PIPELINE_CREATE_FAIL_ON_PIPELINE_COMPILE_REQUIRED_BIT);
  // In Vulkan this code is a positive value, not an error. Tests of real failures check for a
  // negative result instead.
  EXPECT_EQ(r.r, VK_PIPELINE_COMPILE_REQUIRED);
  EXPECT_EQ(r.p, VK_NULL_HANDLE);
}

TEST_F(KoComputePipeline, CreateLoop) {
  const auto good = compile_glsl(kEmpty, "comp");
  // A module the front end rejects: a truncated header.
  const std::vector<uint32_t> bad(good.begin(), good.begin() + 5);
  // Messages logged while the capture is installed are collected here, so the rejected module can
  // be shown to have said something. The vector must outlive the capture, which is removed before
  // the log is read.
  std::vector<std::string> log;
  LogCapture capture;
  capture.install(&log);
  // A count of zero must succeed without looking at the create infos or the output array, which
  // are null here.
  EXPECT_EQ(ko_CreateComputePipelines(device(), cache, 0, nullptr, nullptr, nullptr), VK_SUCCESS);

  // The flag is put on the failing create info alone, since that is the one whose failure decides
  // whether the loop goes on. Without it the third pipeline is still made; with it the loop stops
  // after the second.
  struct Case {
    VkPipelineCreateFlags second_flags;
    bool third_made;
  } cases[] = {{0, true}, {VK_PIPELINE_CREATE_EARLY_RETURN_ON_FAILURE_BIT, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.second_flags);
    const VkComputePipelineCreateInfo infos[3] = {info(good), info(bad, c.second_flags), info(good)};
    // The slots start as the non-null value 1, so a slot the driver fails to write is noticed.
    // After an early return the third slot has to be set to null, not just skipped.
    VkPipeline out[3] = {VkPipeline(1), VkPipeline(1), VkPipeline(1)};
    const VkResult r = ko_CreateComputePipelines(device(), cache, 3, infos, nullptr, out);
    made.insert(made.end(), out, out + 3);
    EXPECT_NE(r, VK_SUCCESS);
    // A negative value is a true error, which sets this failure apart from
    // VK_PIPELINE_COMPILE_REQUIRED. The call reports it although other pipelines of the same call
    // were made.
    EXPECT_LT(r, 0);
    EXPECT_NE(out[0], VK_NULL_HANDLE);
    EXPECT_EQ(out[1], VK_NULL_HANDLE);
    EXPECT_EQ(out[2] != VK_NULL_HANDLE, c.third_made);
  }
  capture.remove();
  EXPECT_FALSE(log.empty());
  // Destroying a null handle must do nothing.
  ko_DestroyPipeline(device(), VK_NULL_HANDLE, nullptr);
}

// The kept fuzz inputs of a compute entry point (valid modules among them)
// fail through the API as they fail in the front end: an error, a message
// and no pipeline, for each specialization they name.
TEST_F(KoComputePipeline, KeptFuzzInputsFailCleanly) {
  std::vector<std::string> log;
  LogCapture capture;
  capture.install(&log);
  unsigned tried = 0;
  for (const spirv_fuzz::Seed &s : spirv_fuzz::seeds()) {
    zuna_shader_stage stage;
    std::string name;
    // Skips seeds that have no text, those whose first entry point cannot be read, and those of
    // other stages. The entry point's name is kept because it need not be "main".
    if (!s.text || !spirv_fuzz::first_entry_point(s.words.data(), s.words.size(), &stage, &name) ||
        stage != ZUNA_SHADER_COMPUTE)
      continue;
    SCOPED_TRACE(s.name);
    for (const spirv_fuzz::Expect &e : s.expects) {
      // Maps one specialization constant to the four bytes at offset 0, so the expected value
      // itself serves as the data block.
      const VkSpecializationMapEntry entry = {e.spec_id, 0, 4};
      const VkSpecializationInfo spec = {1, &entry, 4, &e.spec_value};
      VkComputePipelineCreateInfo ci = info(s.words);
      ci.stage.pName = name.c_str();
      if (e.specialized)
        ci.stage.pSpecializationInfo = &spec;
      // The size before the call, compared afterwards, ties a new message to this input. A check
      // for a non-empty log would be satisfied by an earlier input.
      const size_t logged = log.size();
      VkPipeline p = VkPipeline(1);
      EXPECT_LT(ko_CreateComputePipelines(device(), cache, 1, &ci, nullptr, &p), 0);
      made.push_back(p);
      EXPECT_EQ(p, VK_NULL_HANDLE);
      EXPECT_GT(log.size(), logged);
      tried++;
    }
  }
  capture.remove();
  // Guards against a filter that lets nothing through, which would make the loop pass without
  // testing. The count goes up per expectation, so one seed can add several.
  EXPECT_GE(tried, 8u);
}

TEST_F(KoComputePipeline, ComputeKey) {
  const auto words = compile_glsl(kEmpty, "comp");
  const auto other_words = compile_glsl(kShared, "comp");
  const VkComputePipelineCreateInfo ci = info(words), other = info(other_words);
  const ko_pipeline_layout *pl = ko_pipeline_layout_from_handle(layout);
  // Hashes a stage, a layout and a shader key into 32 bytes. The key defaults to zeroes, so a call
  // without one differs from base just in what the test changed.
  const auto key_of = [&](const VkPipelineShaderStageCreateInfo &st, const ko_pipeline_layout *l,
                          ko_shader_key k = {}) {
    std::vector<uint8_t> h(32);
    ko_hash_compute(h.data(), 0, &st, l, &k);
    return h;
  };
  const auto base = key_of(ci.stage, pl);
  // The same inputs must give the same bytes again, or the inequalities below would prove nothing.
  EXPECT_EQ(key_of(ci.stage, pl), base);
  EXPECT_NE(key_of(other.stage, pl), base);
  EXPECT_NE(key_of(ci.stage, nullptr), base);
  {
    // A copy with a single bit of the digest changed. It shows that the layout enters the key
    // through its contents and not merely by being present or absent.
    ko_pipeline_layout changed = *pl;
    changed.digest[7] ^= 1;
    EXPECT_NE(key_of(ci.stage, &changed), base);
  }
  // Sets one byte of the shader key at a time and expects a different hash each time. The whole
  // struct thus counts, padding included if there is some, so a key must be zeroed before its
  // fields are filled in.
  for (size_t byte = 0; byte < sizeof(ko_shader_key); byte++) {
    ko_shader_key k = {};
    reinterpret_cast<uint8_t *>(&k)[byte] = 1;
    EXPECT_NE(key_of(ci.stage, pl, k), base) << byte;
  }
  // Specialization data is part of the stage.
  const uint32_t value = 3;
  const VkSpecializationMapEntry entry = {0, 0, 4};
  const VkSpecializationInfo spec = {1, &entry, 4, &value};
  // Works on a copy so that ci.stage stays as it was; base and the comparisons further down depend
  // on it.
  VkPipelineShaderStageCreateInfo specialized = ci.stage;
  specialized.pSpecializationInfo = &spec;
  EXPECT_NE(key_of(specialized, pl), base);

  // Code-changing back-end debug flags change it, printing flags do not.
  const uint64_t saved = qsc_shader_debug;
  qsc_shader_debug = saved | QSC_DBG_SPILLALL;
  EXPECT_NE(key_of(ci.stage, pl), base);
  // Starts from saved again, so the spill flag of the previous check is gone and only the printing
  // flag is under test.
  qsc_shader_debug = saved | QSC_DBG_OPTMSGS;
  EXPECT_EQ(key_of(ci.stage, pl), base);
  qsc_shader_debug = saved;
}

TEST_F(KoComputePipeline, ThreadsShareOneCache) {
  const auto words = compile_glsl(kShared, "comp");
  std::vector<VkComputePipelineCreateInfo> infos;
  // The create infos are built before the threads start, because info() makes modules that the
  // fixture keeps, and that bookkeeping belongs to one thread.
  for (int i = 0; i < 8; i++) infos.push_back(info(words));
  VkPipeline out[8] = {};
  // Each thread writes its own element of res and out, so these arrays need no lock. They are read
  // after the join.
  VkResult res[8];
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++)
    threads.emplace_back([&, i] { res[i] = ko_CreateComputePipelines(device(), cache, 1, &infos[i], nullptr, &out[i]); });
  for (std::thread &t : threads) t.join();
  // Recorded before the assertions, so TearDown also releases the pipelines when one of the checks
  // ends the test early.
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
      // Other stages are passed over before counting, so tried is the number of compute shaders
      // alone.
      if (stage_of(m.stage) != ZUNA_SHADER_COMPUTE) continue;
      tried++;
      VkComputePipelineCreateInfo ci = info(m.words);
      ci.stage.pName = m.entry.c_str();
      VkPipeline p = VK_NULL_HANDLE;
      // No application cache is passed, which leaves caching to the device.
      const VkResult r = ko_CreateComputePipelines(device(), VK_NULL_HANDLE, 1, &ci, nullptr, &p);
      if (r == VK_SUCCESS) {
        created++;
        ASSERT_NE(p, VK_NULL_HANDLE);
        // Destroyed at once instead of being recorded, while the device that made it is still
        // open; the next round opens another one.
        ko_DestroyPipeline(device(), p, nullptr);
      } else {
        EXPECT_EQ(p, VK_NULL_HANDLE) << m.path;
        // The cause is the text from "Unhandled" to the end of the first log line that contains
        // it. Cutting off what stands before it lets the same cause in different shaders count as
        // one.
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
      // Cleared after successes too, so that the next failure is not blamed on a message from an
      // earlier shader.
      log.clear();
    }
    capture.remove();
    std::vector<std::pair<unsigned, std::string>> sorted;
    // The count comes first in the pair, so sorting orders by it. Sorting through reverse
    // iterators puts the largest first: counts 3 and 7 come out as 7, 3.
    for (const auto &[why, n] : causes) sorted.push_back({n, why});
    std::sort(sorted.rbegin(), sorted.rend());
    printf("[%s] %u of %u compute pipelines created; main causes:\n", gpu, created, tried);
    for (size_t i = 0; i < sorted.size() && i < 6; i++) printf("  %ux %s\n", sorted[i].first, sorted[i].second.c_str());
    // The number created is printed but not checked. The test demands that shaders were tried and
    // that each failure left a null handle.
    EXPECT_GT(tried, 0u);
  }
}

} // namespace

namespace {

// These stages hand over IR that stores its outputs directly, so the
// pipeline tests need no SPIR-V (nor a compile of it for every stage).
pyr_shader *output_shader(const pyr_compiler_options *o, zuna_shader_stage stage, uint32_t slot) {
  // Builds a shader that writes the constant vec4(1.0) to a single output slot. The caller owns
  // the returned IR and must free it with ralloc_free.
  pyr_builder b = pyr_builder_init_simple_shader(stage, o, "t");
  pyr_io_semantics sem = {};
  sem.location = slot;
  sem.num_slots = 1;
  pyr_def *one = pyr_imm_float(&b, 1.0f);
  // The write mask 0xf covers the four components, and the offset of 0 together with num_slots = 1
  // makes this a direct store to the slot given in sem.
  _pyr_build_store_output(&b, pyr_vec4(&b, one, one, one, one), pyr_imm_int(&b, 0),
                          {.write_mask = 0xf, .src_type = pyr_type_float32, .io_semantics = pyr_io_semantics_pack(sem)});
  b.shader->num_outputs = 1;
  return b.shader;
}

// kPre and kFrag split the four parts of a graphics pipeline in two without overlap, so one
// library of each kind links into a complete pipeline.
constexpr uint32_t kPre = VK_GRAPHICS_PIPELINE_LIBRARY_VERTEX_INPUT_INTERFACE_BIT_EXT |
                          VK_GRAPHICS_PIPELINE_LIBRARY_PRE_RASTERIZATION_SHADERS_BIT_EXT;
constexpr uint32_t kFrag = VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_SHADER_BIT_EXT |
                           VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_OUTPUT_INTERFACE_BIT_EXT;

// Adds graphics pipelines to the compute fixture. A test fills a Gfx, changes what it wants to
// differ, and passes it to make(), which uses the fixture's application cache.
class KoGraphicsPipeline : public KoComputePipeline {
protected:
  // Holds the state structs of one create call together. They point at each other inside the same
  // object, so a filled Gfx must not be copied or moved and has to live until the call returns.
  struct Gfx {
    VkPipelineShaderStageCreateInfo stages[2];
    uint32_t stage_count = 0;
    VkPipelineVertexInputStateCreateInfo vi = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    VkPipelineInputAssemblyStateCreateInfo ia = {VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO, nullptr,
                                                 0, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST};
    // One viewport and one scissor are counted but have no values, because dyn declares both as
    // dynamic state.
    VkPipelineViewportStateCreateInfo vp = {VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO, nullptr, 0, 1,
                                            nullptr, 1, nullptr};
    VkPipelineRasterizationStateCreateInfo rs = {VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    VkPipelineMultisampleStateCreateInfo ms = {VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO, nullptr, 0,
                                               VK_SAMPLE_COUNT_1_BIT};
    VkPipelineColorBlendAttachmentState att = {};
    VkPipelineColorBlendStateCreateInfo cb = {VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    VkDynamicState dyn[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo ds = {VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO, nullptr, 0, 2, dyn};
    VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
    VkPipelineRenderingCreateInfo rendering = {VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO, nullptr, 0, 1,
                                               &format};
    VkGraphicsPipelineLibraryCreateInfoEXT parts = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_LIBRARY_CREATE_INFO_EXT};
    VkPipelineLibraryCreateInfoKHR libs = {VK_STRUCTURE_TYPE_PIPELINE_LIBRARY_CREATE_INFO_KHR};
    VkPipelineCreationFeedback fb = {};
    VkPipelineCreationFeedbackCreateInfo fci = {VK_STRUCTURE_TYPE_PIPELINE_CREATION_FEEDBACK_CREATE_INFO, nullptr, &fb,
                                                0, nullptr};
    VkGraphicsPipelineCreateInfo ci = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    vk_stage_pyr_create_info ready[2];
  };
  // Chains, in order: feedback, rendering, then part flags and libraries
  // when `part_flags` or `libraries` are given.
  void fill(Gfx &g, bool vs, bool fs, VkPipelineCreateFlags flags = 0, uint32_t part_flags = 0,
            std::vector<VkPipeline> libraries = {}) {
    // Stages are appended, so fill() is meant to run once per Gfx. With both stages the vertex
    // stage is at index 0 and the fragment stage at 1, which tests rely on when they swap in
    // modules; a lone fragment stage lands at index 0.
    if (vs) g.stages[g.stage_count++] = stage(VK_SHADER_STAGE_VERTEX_BIT, g);
    if (fs) g.stages[g.stage_count++] = stage(VK_SHADER_STAGE_FRAGMENT_BIT, g);
    g.att.colorWriteMask = 0xf;
    g.cb.attachmentCount = 1;
    g.cb.pAttachments = &g.att;
    g.rs.lineWidth = 1.0f;
    g.ci.flags = flags;
    g.ci.stageCount = g.stage_count;
    g.ci.pStages = g.stages;
    g.ci.pVertexInputState = &g.vi;
    g.ci.pInputAssemblyState = &g.ia;
    g.ci.pViewportState = &g.vp;
    g.ci.pRasterizationState = &g.rs;
    g.ci.pMultisampleState = &g.ms;
    g.ci.pColorBlendState = &g.cb;
    g.ci.pDynamicState = &g.ds;
    g.ci.layout = layout;
    // The chain is built from its tail: each struct added points at the one before. With part
    // flags and libraries both given, a walk from ci meets fci, libs, parts and then rendering.
    const void *chain = &g.rendering;
    if (part_flags) {
      g.parts.pNext = chain;
      g.parts.flags = part_flags;
      chain = &g.parts;
    }
    if (!libraries.empty()) {
      // The create info keeps a pointer to the handles, so a copy is stored in the fixture. When
      // the outer vector grows, the inner ones are moved and keep their buffers, so pointers from
      // earlier calls stay good.
      lib_handles.push_back(libraries);
      g.libs.pNext = chain;
      g.libs.libraryCount = uint32_t(lib_handles.back().size());
      g.libs.pLibraries = lib_handles.back().data();
      chain = &g.libs;
    }
    g.fci.pNext = chain;
    g.ci.pNext = &g.fci;
  }
  VkPipelineShaderStageCreateInfo stage(VkShaderStageFlagBits bit, Gfx &g) {
    const bool vs = bit == VK_SHADER_STAGE_VERTEX_BIT;
    // One IR object per stage until forget_ir(); a stage handed over as IR
    // is keyed by its serialization, so a fresh copy keys alike.
    pyr_shader *&ir = irs[vs ? 0 : 1];
    if (!ir)
      ir = output_shader(qsc_get_compiler_options(dev->compiler), vs ? ZUNA_SHADER_VERTEX : ZUNA_SHADER_FRAGMENT,
                         vs ? uint32_t(VARYING_SLOT_POS) : uint32_t(FRAG_RESULT_DATA0));
    // The create info lives in g and the stage points at it through pNext, with no module set. A
    // test that wants SPIR-V must clear pNext and set the module.
    vk_stage_pyr_create_info &r = g.ready[vs ? 0 : 1];
    r = {VK_STRUCTURE_TYPE_STAGE_PYR_CREATE_INFO, nullptr, ir};
    return {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, &r, 0, bit, VK_NULL_HANDLE, "main", nullptr};
  }
  // The next stages build their IR afresh; the old objects stay alive, so
  // the new ones take other addresses.
  void forget_ir() {
    // A slot whose stage was not built adds a null entry to spent_irs. The emptied slots make
    // stage() build new IR on its next call.
    for (pyr_shader *&s : irs) {
      spent_irs.push_back(s);
      s = nullptr;
    }
  }
  void TearDown() override {
    // The pipelines and the device go first. forget_ir() then moves the current IR over to the
    // dropped ones, so a single loop frees both.
    KoComputePipeline::TearDown();
    forget_ir();
    for (pyr_shader *s : spent_irs) ralloc_free(s);
    spent_irs.clear();
  }
  pyr_shader *irs[2] = {};
  std::vector<pyr_shader *> spent_irs;
  VkResult make(Gfx &g, VkPipeline *p) {
    *p = VK_NULL_HANDLE;
    // The output is null before the call, so a failure that writes nothing still reads as no
    // pipeline. The handle is not recorded: the caller adds it to made or destroys it.
    const VkResult r = ko_CreateGraphicsPipelines(device(), cache, 1, &g.ci, nullptr, p);
    return r;
  }
  std::vector<std::vector<VkPipeline>> lib_handles;
  // make() from a deeper stack, so that a key or hash read from bytes
  // nobody wrote for it (stack addresses, old frames) sees other values.
  [[gnu::noinline]] VkResult make_deeper(Gfx &g, VkPipeline *p) {
    // Volatile keeps the writes from being optimized away. The pattern starts 3, 10, 17 and, as 7
    // is odd, runs through the 256 byte values before it repeats, so stale stack memory is neither
    // zero nor constant.
    volatile uint8_t frame[8192];
    for (size_t i = 0; i < sizeof(frame); i++) frame[i] = uint8_t(i * 7 + 3);
    const VkResult r = make(g, p);
    (void)frame[1];
    return r;
  }
};

// Stored caches, the application's and the on-disk one, hold shaders under
// these key bytes: a key that changes form misses every one of them. The
// modules are written out word by word, so that no compiler update moves
// them, and the keys were recorded from the driver as it stood (on a 740).
namespace recorded_keys {

// OpCapability Shader; OpMemoryModel Logical GLSL450; an entry point "main"
// of the given model with an optional mode; void main() {}.
std::vector<uint32_t> empty_module(uint32_t model, uint32_t mode, std::vector<uint32_t> mode_args = {}) {
  // The five header words come first: magic number, version 1.0, generator, id bound and schema.
  // The bound of 6 is one above the highest id used, 5. Each instruction then opens with its word
  // count in the upper half and its opcode in the lower: the entry point takes 5 words, the last
  // being the zero that ends the name.
  std::vector<uint32_t> w = {0x07230203, 0x00010000, 0, 6, 0, (2 << 16) | 17, 1, (3 << 16) | 14, 0, 1,
                             (5 << 16) | 15, model, 4, 0x6e69616d, 0};
  // A mode of 0 stands for no execution mode. The instruction takes three words plus its
  // arguments, so a local size of 8 1 1 gives a count of 6.
  if (mode) {
    w.push_back(uint32_t(3 + mode_args.size()) << 16 | 16);
    w.push_back(4);
    w.push_back(mode);
    w.insert(w.end(), mode_args.begin(), mode_args.end());
  }
  // The type ids 2 and 3 are defined before the function with id 4 uses them, and the label 5
  // opens its one block. Id 4 is what the entry point above refers to.
  const uint32_t body[] = {(2 << 16) | 19, 2, (3 << 16) | 33, 3, 2, (5 << 16) | 54, 2, 4, 0, 3,
                           (2 << 16) | 248, 5, (1 << 16) | 253, (1 << 16) | 56};
  w.insert(w.end(), std::begin(body), std::end(body));
  return w;
}

std::string hex(const uint8_t *bytes, uint32_t size) {
  std::string s;
  // Two digits and the terminator that snprintf writes.
  char b[3];
  for (uint32_t i = 0; i < size; i++) {
    snprintf(b, sizeof(b), "%02x", bytes[i]);
    s += b;
  }
  return s;
}

} // namespace recorded_keys

TEST_F(KoGraphicsPipeline, CacheKeysKeepTheirRecordedBytes) {
  using namespace recorded_keys;
  const auto compute = empty_module(5, 17, {8, 1, 1}); // GLCompute, LocalSize 8 1 1
  const auto vertex = empty_module(0, 0);
  const auto fragment = empty_module(4, 7); // OriginUpperLeft

  // Different descriptor types, counts above one and a gap at binding 2 give the layout some
  // variety, so that a change in how sets are digested is likely to show in the keys.
  const VkDescriptorSetLayoutBinding bindings[] = {
      {0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_ALL, nullptr},
      {1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 2, VK_SHADER_STAGE_ALL, nullptr},
      {3, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 4, VK_SHADER_STAGE_ALL, nullptr},
  };
  const VkDescriptorSetLayoutCreateInfo sci = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 3,
                                               bindings};
  VkDescriptorSetLayout set = VK_NULL_HANDLE;
  ASSERT_EQ(ko_CreateDescriptorSetLayout(device(), &sci, nullptr, &set), VK_SUCCESS);
  const VkPushConstantRange push = {VK_SHADER_STAGE_ALL, 0, 16};
  const VkPipelineLayoutCreateInfo lci = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 1, &set, 1,
                                          &push};
  VkPipelineLayout with_set = VK_NULL_HANDLE;
  ASSERT_EQ(ko_CreatePipelineLayout(device(), &lci, nullptr, &with_set), VK_SUCCESS);

  const uint32_t spec_value = 3;
  const VkSpecializationMapEntry entry = {0, 0, 4};
  const VkSpecializationInfo spec = {1, &entry, 4, &spec_value};
  // Asks for the smallest subgroup size the device offers. The recorded key includes this request,
  // so it depends on the GPU the fixture opens.
  const VkPipelineShaderStageRequiredSubgroupSizeCreateInfo size = {
      VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_REQUIRED_SUBGROUP_SIZE_CREATE_INFO, nullptr,
      dev->physical_device->vk.properties.minSubgroupSize};

  // The key of the compute shader object, or of the graphics stage `slot`.
  const auto compute_key = [&](VkPipelineLayout l, bool extras) {
    // Creates a compute pipeline and reads the key from the cache object of its shader, so the
    // test sees the bytes under which the shader is really stored. With extras, the stage also
    // carries a specialization constant, a required subgroup size and a flag.
    VkComputePipelineCreateInfo ci = info(compute);
    ci.layout = l;
    if (extras) {
      ci.stage.pNext = &size;
      ci.stage.pSpecializationInfo = &spec;
      ci.stage.flags = VK_PIPELINE_SHADER_STAGE_CREATE_REQUIRE_FULL_SUBGROUPS_BIT;
    }
    VkPipeline p = VK_NULL_HANDLE;
    EXPECT_EQ(ko_CreateComputePipelines(device(), cache, 1, &ci, nullptr, &p), VK_SUCCESS);
    made.push_back(p);
    const vk_pipeline_cache_object &o = ko_pipeline_from_handle(p)->shaders[KO_STAGE_SLOT_COMPUTE]->base;
    return hex(static_cast<const uint8_t *>(o.key_data), o.key_size);
  };
  const auto graphics_key = [&](VkPipelineLayout l, uint32_t slot) {
    Gfx g;
    fill(g, true, true);
    // Replaces the IR stages from fill() by fixed modules. IR is keyed by its serialization, which
    // would tie the recorded bytes to the IR's form.
    g.stages[0] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_VERTEX_BIT,
                   module(vertex), "main", nullptr};
    g.stages[1] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_FRAGMENT_BIT,
                   module(fragment), "main", nullptr};
    g.ci.layout = l;
    VkPipeline p;
    EXPECT_EQ(make(g, &p), VK_SUCCESS);
    made.push_back(p);
    // An empty string cannot equal a recorded key, so a failed creation shows up as a mismatch
    // instead of a null access.
    if (!p) return std::string();
    const vk_pipeline_cache_object &o = ko_pipeline_from_handle(p)->shaders[slot]->base;
    return hex(static_cast<const uint8_t *>(o.key_data), o.key_size);
  };

  // The keys are computed while the array is initialized. The two graphics keys agree in their
  // first 32 bytes and differ in one more byte at the end, 00 for the vertex stage and 04 for the
  // fragment stage.
  const struct {
    const char *name;
    std::string key, recorded;
  } cases[] = {
      {"compute, empty layout", compute_key(layout, false),
       "df28818d7a90380aee83a418aa5e65088ba40720ef601a218ab952b14340931c"},
      {"compute, set and push constants, specialized, required size", compute_key(with_set, true),
       "69eefff224614946d35ce63d0a277981989d3863d5c4c51061636571bc7772f3"},
      {"vertex stage", graphics_key(with_set, KO_STAGE_SLOT_VERTEX),
       "d6996ebfd437436b12d6c9d186c035372defb29e01d632cace3b35e8cbac8c3100"},
      {"fragment stage", graphics_key(with_set, KO_STAGE_SLOT_FRAGMENT),
       "d6996ebfd437436b12d6c9d186c035372defb29e01d632cace3b35e8cbac8c3104"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.key, c.recorded);
  }
  // The pipelines go before the layouts they were created with, which this test destroys itself.
  // Setting each entry to null through the reference keeps TearDown from destroying it a second
  // time.
  for (VkPipeline &p : made) {
    ko_DestroyPipeline(device(), p, nullptr);
    p = VK_NULL_HANDLE;
  }
  ko_DestroyPipelineLayout(device(), with_set, nullptr);
  ko_DestroyDescriptorSetLayout(device(), set, nullptr);
}

TEST_F(KoGraphicsPipeline, CompletePipelineFoundInTheCache) {
  Gfx g;
  fill(g, true, true);
  VkPipeline p;
  ASSERT_EQ(make(g, &p), VK_SUCCESS);
  made.push_back(p);
  EXPECT_EQ(g.fb.flags, kValid);
  const ko_pipeline *pl = ko_pipeline_from_handle(p);
  EXPECT_EQ(pl->kind, KO_PIPELINE_GRAPHICS);
  EXPECT_EQ(pl->active_stages, uint32_t(VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT));
  ASSERT_TRUE(pl->shaders[KO_STAGE_SLOT_VERTEX] && pl->shaders[KO_STAGE_SLOT_FRAGMENT]);
  // A stage that was given must have its own shader, while the geometry stage that was left out is
  // filled with the device's shared empty one.
  EXPECT_NE(pl->shaders[KO_STAGE_SLOT_FRAGMENT], dev->empty_fs);
  EXPECT_EQ(pl->shaders[KO_STAGE_SLOT_GEOMETRY], dev->empty_gs);

  // Separately built but identical IR hits what the first IR compiled.
  forget_ir();
  Gfx again;
  fill(again, true, true);
  VkPipeline q;
  // The IR has new addresses and the stack other contents, so a hit means the key depends on what
  // the IR says and not on where it or the builder lies.
  ASSERT_EQ(make_deeper(again, &q), VK_SUCCESS);
  made.push_back(q);
  EXPECT_EQ(again.fb.flags, kAppHit);
  EXPECT_EQ(ko_pipeline_from_handle(q)->shaders[KO_STAGE_SLOT_VERTEX], pl->shaders[KO_STAGE_SLOT_VERTEX]);

  Gfx required;
  // The same vertex IR without a fragment stage is a different pipeline. It is not found although
  // the pair was compiled, so the flag must turn the creation down.
  fill(required, true, false, VK_PIPELINE_CREATE_FAIL_ON_PIPELINE_COMPILE_REQUIRED_BIT);
  VkPipeline none;
  EXPECT_EQ(make(required, &none), VK_PIPELINE_COMPILE_REQUIRED);
  EXPECT_EQ(none, VK_NULL_HANDLE);
}

// Vertex and fragment stages from SPIR-V compile through the whole road; a
// view mask in the rendering info reaches the vertex stage, which then
// writes one position per view.
TEST_F(KoGraphicsPipeline, SpirvStagesWithAViewMask) {
  const auto vs = compile_glsl("#version 450\n#extension GL_EXT_multiview : require\n"
                               "layout(location = 0) in vec4 p;\nlayout(location = 0) out vec4 c;\n"
                               "void main() { gl_Position = p * float(gl_ViewIndex + 1); c = p; }\n",
                               "vert");
  const auto fs = compile_glsl("#version 450\nlayout(location = 0) in vec4 c;\nlayout(location = 0) out vec4 o;\n"
                               "void main() { o = c; }\n",
                               "frag");
  // Mask 0 is rendering without multiview, and 0b11 names views 0 and 1. The same shaders serve
  // both rounds, so the mask is the only difference.
  for (uint32_t mask : {0u, 0b11u}) {
    SCOPED_TRACE(mask);
    Gfx g;
    fill(g, true, true);
    // Without this the stage would still carry the IR that fill() chained to it, next to the
    // module set below.
    g.stages[0].pNext = nullptr;
    g.stages[0].module = module(vs);
    g.stages[1].pNext = nullptr;
    g.stages[1].module = module(fs);
    // Can be changed after fill() because the chain points at g.rendering and holds no copy of it.
    g.rendering.viewMask = mask;
    VkPipeline p;
    ASSERT_EQ(make(g, &p), VK_SUCCESS);
    made.push_back(p);
    const ko_shader *v = ko_pipeline_from_handle(p)->shaders[KO_STAGE_SLOT_VERTEX];
    ASSERT_TRUE(v && ko_pipeline_from_handle(p)->shaders[KO_STAGE_SLOT_FRAGMENT]);
    EXPECT_EQ(v->view_mask, mask);
  }
}

// A pipeline with tessellation says so, which makes its render pass render
// directly and hand the GPU the tessellation buffer; one without does not.
TEST_F(KoGraphicsPipeline, TessellationMarksThePipeline) {
  const auto vs = compile_glsl("#version 450\nlayout(location = 0) in vec4 p;\n"
                               "void main() { gl_Position = p; }\n",
                               "vert");
  const auto tcs = compile_glsl("#version 450\nlayout(vertices = 3) out;\nvoid main() {\n"
                                "  gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position;\n"
                                "  gl_TessLevelOuter[0] = gl_TessLevelOuter[1] = gl_TessLevelOuter[2] = 2.0;\n"
                                "  gl_TessLevelInner[0] = 2.0;\n}\n",
                                "tesc");
  const auto tes = compile_glsl("#version 450\nlayout(triangles) in;\nvoid main() {\n"
                                "  gl_Position = gl_TessCoord.x * gl_in[0].gl_Position + gl_TessCoord.y * "
                                "gl_in[1].gl_Position + gl_TessCoord.z * gl_in[2].gl_Position;\n}\n",
                                "tese");
  const auto fs = compile_glsl("#version 450\nlayout(location = 0) out vec4 o;\nvoid main() { o = vec4(1.0); }\n",
                               "frag");
  for (bool tess : {false, true}) {
    SCOPED_TRACE(tess);
    Gfx g;
    fill(g, true, true);
    g.stages[0].pNext = nullptr;
    g.stages[0].module = module(vs);
    g.stages[1].pNext = nullptr;
    g.stages[1].module = module(fs);
    // Patches of three control points, matching the three vertices the control shader puts out and
    // the triangles the evaluation shader reads.
    VkPipelineTessellationStateCreateInfo ts = {VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO, nullptr,
                                                0, 3};
    // Holds the two stages from fill() and the tessellation pair. Without tessellation the create
    // info keeps pointing at g.stages with a count of 2, and this array goes unused.
    VkPipelineShaderStageCreateInfo st[4] = {
        g.stages[0], g.stages[1],
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT,
         module(tcs), "main", nullptr},
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT,
         module(tes), "main", nullptr}};
    if (tess) {
      g.ci.stageCount = 4;
      g.ci.pStages = st;
      g.ia.topology = VK_PRIMITIVE_TOPOLOGY_PATCH_LIST;
      g.ci.pTessellationState = &ts;
    }
    VkPipeline p;
    ASSERT_EQ(make(g, &p), VK_SUCCESS);
    made.push_back(p);
    // The other bits of tess_flags are masked out, so the test makes no claim about them.
    EXPECT_EQ(ko_pipeline_from_handle(p)->tess_flags & 0x2, tess ? 0x2 : 0);
  }
}

TEST_F(KoGraphicsPipeline, PartFlags) {
  // Expected parts as a bit mask: a plain pipeline owns all four parts, 0xf. A library without
  // part info and a pipeline made from libraries own none at first, and a library that names the
  // fragment shader owns that bit, 0x4.
  struct Case {
    VkPipelineCreateFlags flags;
    uint32_t part_info;
    bool with_libraries;
    uint32_t parts;
  } cases[] = {
      {0, 0, false, 0xf},
      {VK_PIPELINE_CREATE_LIBRARY_BIT_KHR, 0, false, 0},
      {0, 0, true, 0},
      {VK_PIPELINE_CREATE_LIBRARY_BIT_KHR, VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_SHADER_BIT_EXT, false, 0x4},
  };
  // A null handle is enough here: the builder is set up but nothing is built, and what counts is
  // that the library list is not empty.
  VkPipeline dummy_lib = VK_NULL_HANDLE;
  for (const Case &c : cases) {
    Gfx g;
    fill(g, false, false, c.flags, c.part_info, c.with_libraries ? std::vector<VkPipeline>{dummy_lib}
                                                                 : std::vector<VkPipeline>{});
    ko_pipeline_builder b;
    // Calls the setup step directly, since parts is the builder's own state and not visible
    // through the API. The test then has to free the builder's memory context itself.
    ko_pipeline_builder_init_graphics(&b, dev, dev->mem_cache, &g.ci, c.flags, nullptr);
    EXPECT_EQ(b.parts, c.parts);
    ralloc_free(b.mem_ctx);
  }
  // Rasterizer discard declared dynamic is not taken from the state.
  Gfx g;
  fill(g, true, false);
  g.rs.rasterizerDiscardEnable = VK_TRUE;
  // The same static state is used in both rounds with the discard bit set. With a dynamic count of
  // 0 the builder must take it over; with a count of 1 it must ignore it.
  const VkDynamicState dyn[1] = {VK_DYNAMIC_STATE_RASTERIZER_DISCARD_ENABLE};
  for (bool dynamic : {false, true}) {
    g.ds.dynamicStateCount = dynamic ? 1 : 0;
    g.ds.pDynamicStates = dyn;
    ko_pipeline_builder b;
    ko_pipeline_builder_init_graphics(&b, dev, dev->mem_cache, &g.ci, 0, nullptr);
    EXPECT_EQ(b.rasterizer_discard, !dynamic);
    ralloc_free(b.mem_ctx);
  }
}

TEST_F(KoGraphicsPipeline, LibrariesLinkWithoutCompiling) {
  Gfx pre, frag;
  // Two libraries that together hold the four parts, each with only the stage that belongs to its
  // half.
  fill(pre, true, false, VK_PIPELINE_CREATE_LIBRARY_BIT_KHR, kPre);
  fill(frag, false, true, VK_PIPELINE_CREATE_LIBRARY_BIT_KHR, kFrag);
  VkPipeline lp, lf;
  ASSERT_EQ(make(pre, &lp), VK_SUCCESS);
  ASSERT_EQ(make(frag, &lf), VK_SUCCESS);
  const ko_pipeline *p = ko_pipeline_from_handle(lp), *f = ko_pipeline_from_handle(lf);
  EXPECT_EQ(p->kind, KO_PIPELINE_GRAPHICS_LIB);
  // The pre-rasterization library runs empty tessellation and geometry
  // stages and has no fragment shader; the fragment library no vertex one.
  EXPECT_EQ(p->shaders[KO_STAGE_SLOT_TESS_CTRL], dev->empty_tcs);
  EXPECT_EQ(p->shaders[KO_STAGE_SLOT_TESS_EVAL], dev->empty_tes);
  EXPECT_EQ(p->shaders[KO_STAGE_SLOT_GEOMETRY], dev->empty_gs);
  EXPECT_EQ(p->shaders[KO_STAGE_SLOT_FRAGMENT], nullptr);
  EXPECT_EQ(f->shaders[KO_STAGE_SLOT_VERTEX], nullptr);
  ASSERT_NE(f->shaders[KO_STAGE_SLOT_FRAGMENT], nullptr);
  ko_shader *vs = p->shaders[KO_STAGE_SLOT_VERTEX], *fs = f->shaders[KO_STAGE_SLOT_FRAGMENT];
  ASSERT_NE(vs, nullptr);

  Gfx link;
  fill(link, false, false, 0, 0, {lp, lf});
  // The link brings neither stages nor a layout of its own; the two libraries have to supply what
  // it needs.
  link.ci.layout = VK_NULL_HANDLE;
  VkPipeline linked;
  ASSERT_EQ(make(link, &linked), VK_SUCCESS);
  const ko_pipeline *l = ko_pipeline_from_handle(linked);
  // Equal pointers mean that the linked pipeline shares the libraries' shader objects and made no
  // copies.
  EXPECT_EQ(l->shaders[KO_STAGE_SLOT_VERTEX], vs);
  EXPECT_EQ(l->shaders[KO_STAGE_SLOT_FRAGMENT], fs);
  EXPECT_EQ(l->active_stages, uint32_t(VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT));
  // Nothing was compiled: the stages are the libraries' objects.
  EXPECT_EQ(link.fb.flags, kValid);
  EXPECT_EQ(l->library_bo_count, 2u);

  // The libraries go first; the linked pipeline keeps their memory.
  ko_bo *lib_bo = p->bo.bo;
  ko_DestroyPipeline(device(), lp, nullptr);
  ko_DestroyPipeline(device(), lf, nullptr);
  EXPECT_EQ(l->library_bos[0], lib_bo);
  // Reading the counter at this point relies on the reference the linked pipeline holds. That is
  // also why the linked pipeline is destroyed last.
  EXPECT_GE(lib_bo->refcnt.load(), 1);
  ko_DestroyPipeline(device(), linked, nullptr);
}

TEST_F(KoGraphicsPipeline, RetainedIrSerializedAndReadBack) {
  pyr_builder vb = builder(ZUNA_SHADER_VERTEX), fb = builder(ZUNA_SHADER_FRAGMENT);
  blob b;
  blob_init(&b);
  std::vector<uint8_t> vbytes, fbytes;
  // Serializes each shader alone first, to learn how many bytes the combined record must at least
  // contain.
  for (auto [shader, out] : {std::pair{vb.shader, &vbytes}, std::pair{fb.shader, &fbytes}}) {
    blob one;
    blob_init(&one);
    pyr_serialize(&one, shader, true);
    out->assign(one.data, one.data + one.size);
    blob_finish(&one);
  }
  // Only borrows the two shaders: the test frees them at the end, and obj itself is not destroyed.
  ko_pyr_shaders obj = {};
  obj.pyr[KO_STAGE_SLOT_VERTEX] = vb.shader;
  obj.pyr[KO_STAGE_SLOT_FRAGMENT] = fb.shader;
  ASSERT_TRUE(ko_pyr_shaders_serialize(&obj.base, &b));
  const std::vector<uint8_t> data(b.data, b.data + b.size);
  blob_finish(&b);
  // Present vertex and fragment records around three empty ones.
  ASSERT_GT(data.size(), vbytes.size() + fbytes.size() + 4);
  EXPECT_EQ(data.front(), 1);
  EXPECT_EQ(data.back(), 0);
  blob_reader r;
  blob_reader_init(&r, data.data(), data.size());
  // The key is three bytes without a terminator, and key_size is checked for that value below.
  vk_pipeline_cache_object *o = ko_pyr_shaders_deserialize(dev->mem_cache, "key", 3, &r);
  ASSERT_NE(o, nullptr);
  auto *back = reinterpret_cast<ko_pyr_shaders *>(o);
  EXPECT_NE(back->pyr[KO_STAGE_SLOT_VERTEX], nullptr);
  EXPECT_NE(back->pyr[KO_STAGE_SLOT_FRAGMENT], nullptr);
  EXPECT_EQ(back->pyr[KO_STAGE_SLOT_GEOMETRY], nullptr);
  EXPECT_EQ(o->key_size, 3u);
  ko_pyr_shaders_destroy(&dev->vk, o);
  // Every shorter cut is a miss.
  for (size_t cut = 0; cut < data.size(); cut += std::max<size_t>(1, data.size() / 16)) {
    blob_reader_init(&r, data.data(), cut);
    EXPECT_EQ(ko_pyr_shaders_deserialize(dev->mem_cache, "key", 3, &r), nullptr) << cut;
  }
  ralloc_free(vb.shader);
  ralloc_free(fb.shader);
}

TEST_F(KoGraphicsPipeline, RetainedIrForLinkTimeOptimization) {
  const VkPipelineCreateFlags lib = VK_PIPELINE_CREATE_LIBRARY_BIT_KHR;
  const VkPipelineCreateFlags retain = lib | VK_PIPELINE_CREATE_RETAIN_LINK_TIME_OPTIMIZATION_INFO_BIT_EXT;
  // Cached stages without their retained IR are compiled again.
  Gfx plain, kept, again;
  fill(plain, true, false, lib, kPre);
  fill(kept, true, false, retain, kPre);
  fill(again, true, false, retain, kPre);
  VkPipeline a, b, c;
  ASSERT_EQ(make(plain, &a), VK_SUCCESS);
  ASSERT_EQ(make(kept, &b), VK_SUCCESS);
  ASSERT_EQ(make(again, &c), VK_SUCCESS);
  made.insert(made.end(), {a, b, c});
  EXPECT_EQ(kept.fb.flags, kValid);
  EXPECT_EQ(again.fb.flags, kAppHit);
  // The cast down from the common struct needs base to be the first member of ko_library_pipeline,
  // and is valid only for pipelines created as libraries.
  const auto *kb = reinterpret_cast<const ko_library_pipeline *>(ko_pipeline_from_handle(b));
  EXPECT_EQ(reinterpret_cast<const ko_library_pipeline *>(ko_pipeline_from_handle(a))->retained, nullptr);
  ASSERT_NE(kb->retained, nullptr);
  EXPECT_NE(kb->retained_pyr[KO_STAGE_SLOT_VERTEX], nullptr);

  // Linking with link-time optimization compiles the retained IR again.
  Gfx frag;
  fill(frag, false, true, retain, kFrag);
  VkPipeline f;
  ASSERT_EQ(make(frag, &f), VK_SUCCESS);
  made.push_back(f);
  Gfx link;
  // The same kind of link as in the test above, but with the optimization flag and with libraries
  // that retained their IR.
  fill(link, false, false, VK_PIPELINE_CREATE_LINK_TIME_OPTIMIZATION_BIT_EXT, 0, {b, f});
  VkPipeline l;
  ASSERT_EQ(make(link, &l), VK_SUCCESS);
  made.push_back(l);
  const ko_pipeline *lp = ko_pipeline_from_handle(l);
  ASSERT_NE(lp->shaders[KO_STAGE_SLOT_VERTEX], nullptr);
  ASSERT_NE(lp->shaders[KO_STAGE_SLOT_FRAGMENT], nullptr);
  // A different object from the library's shows that the vertex stage was built anew for this
  // link, where a plain link would have shared it.
  EXPECT_NE(lp->shaders[KO_STAGE_SLOT_VERTEX], kb->base.shaders[KO_STAGE_SLOT_VERTEX]);
}

} // namespace

} // namespace pipeline_create_test
