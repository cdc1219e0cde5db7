// SPIR-V entry glue and the pipeline shader-stage helpers over a runtime
// device: the corpus and glslangValidator shaders through vk_spirv_to_pyr,
// stage hashes against b3sum, and the robustness and subgroup rules.
#include <array>
#include <cstring>

#include "compiler/pyr/pyr.h"
#include "compiler/pyr/pyr_serialize.h"
#include "compiler/spirv/tests/spirv_test_kit.h"
#include "pyr_validate.h"
#include "runtime_fixture.h"
#include "util/blob.h"
#include "util/zuna_blake3.h"
#include "vulkan/runtime/vk_pipeline.h"
#include "vulkan/runtime/vk_pyr.h"
#include "vulkan/runtime/vk_shader_module.h"

namespace vk_pyr_test {

namespace {

// Feeds SPIR-V words to the runtime's translator and checks the returned shader, the debug
// messages and the ownership of the result. The fixture keeps one ralloc context and one set of
// translate options; translate() parents shaders to that context, so teardown releases them
// together, and errors() reads the message list that the device callbacks fill. StageHash builds
// on it with a real fragment shader module and a stage description that its tests copy and vary.
// Tests that look at messages after an earlier failure clear the list first. The robustness and
// subgroup tests at the end need no device and are driven by tables.
class VkPyr : public RuntimeFixture {
protected:
  // Runs once for each suite, so StageHash, which inherits it, takes its own reference. The types
  // must exist before a test calls helpers such as glsl_vec_type.
  static void SetUpTestSuite() { glsl_type_singleton_init_or_ref(); }
  void SetUp() override {
    RuntimeFixture::SetUp();
    // Every feature and extension, so that capabilities never stop a shader.
    memset(&pdev.supported_features, 1, sizeof(pdev.supported_features));
    memset(&pdev.supported_extensions, 1, sizeof(pdev.supported_extensions));
    pdev.properties.apiVersion = VK_API_VERSION_1_4;
    // StageToPyrSourcesAndErrors depends on these limits: it expects 64 for both the API size and
    // the maximum.
    pdev.properties.subgroupSize = 64;
    pdev.properties.minSubgroupSize = 64;
    pdev.properties.maxSubgroupSize = 128;
    // ignored is a fixture member, so its address stays good for as long as options is in use.
    options = driver_options(&ignored);
  }
  void TearDown() override {
    // Frees each shader that was parented to ctx. A shader created with a null parent is not
    // reached from here and its test must free it.
    ralloc_free(ctx);
    RuntimeFixture::TearDown();
  }
  // The size goes over in bytes, hence the factor of 4. A null mem means ctx, so this helper
  // cannot produce a shader without a parent; a test that wants one calls vk_spirv_to_pyr
  // directly.
  pyr_shader *translate(const std::vector<uint32_t> &w, zuna_shader_stage stage, const VkSpecializationInfo *spec = nullptr,
                        void *mem = nullptr) {
    return vk_spirv_to_pyr(&device, w.data(), w.size() * 4, stage, "main", spec, &options, nullptr, false,
                           mem ? mem : ctx);
  }
  // Adds one for each message whose severity is exactly the error bit; warnings leave the count
  // alone.
  size_t errors() const {
    size_t n = 0;
    for (const received_message &m : messages)
      n += m.severity == VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    return n;
  }
  Capture ignored;
  xlt_translate_options options;
  void *ctx = ralloc_context(nullptr);
};

// Looks at shader-level variables first, then at the locals and instructions of each function
// body, and stops at the first hit. Either kind of initializer counts, constant or pointer.
bool has_calls_or_initializers(pyr_shader *s) {
  pyr_foreach_shader_variable(v, s) if (v->constant_initializer || v->pointer_initializer) return true;
  pyr_foreach_function_impl(impl, s) {
    pyr_foreach_variable(v, &impl->locals) if (v->constant_initializer || v->pointer_initializer) return true;
    pyr_foreach_block(b, impl) pyr_foreach_instr(i, b) if (i->type == pyr_instr_type_call) return true;
  }
  return false;
}

// Stages that may carry a transform-feedback record. The corpus test uses it to require a null
// record everywhere else; for these three it accepts either outcome.
bool xfb_stage(zuna_shader_stage s) {
  return s == ZUNA_SHADER_VERTEX || s == ZUNA_SHADER_TESS_EVAL || s == ZUNA_SHADER_GEOMETRY;
}

// Every corpus shader the front end can take comes out valid and clean.
TEST_F(VkPyr, CorpusComesOutClean) {
  REQUIRE_CORPUS();
  unsigned ok = 0;
  for (const CorpusModule &m : corpus()) {
    // Without this, an error from an earlier module would satisfy the check on a null result
    // below.
    messages.clear();
    pyr_shader *s = vk_spirv_to_pyr(&device, m.words.data(), m.words.size() * 4, stage_of(m.stage), m.entry.c_str(),
                                    nullptr, &options, nullptr, false, ctx);
    if (!s) {
      // A rejected module is tolerated as long as the translator said why. It does not count
      // towards ok.
      EXPECT_GT(errors(), 0u) << m.path << ": null without an error message";
      continue;
    }
    ok++;
    EXPECT_PYR_VALID(s) << m.path;
    // Goto-form bodies come out structured, callees inlined.
    pyr_foreach_function_impl(impl, s) {
      EXPECT_TRUE(impl->structured) << m.path;
    }
    EXPECT_FALSE(has_calls_or_initializers(s)) << m.path;
    if (!xfb_stage(stage_of(m.stage))) {
      EXPECT_EQ(s->xfb_info, nullptr) << m.path;
    }
    EXPECT_EQ(ralloc_parent(s), ctx);
  }
  // Rejections are tolerated above, so this floor is what makes the test fail if the front end
  // starts refusing large parts of the corpus.
  EXPECT_GE(ok, 600u);
}

// One output has an explicit buffer and offset and the other has neither, so only the first
// qualifies for capture.
const char *xfb_vs = R"(#version 450
layout(location = 0, xfb_buffer = 0, xfb_offset = 0) out vec4 captured;
layout(location = 1) out vec4 plain;
void main() { captured = vec4(1.0); plain = vec4(2.0); gl_Position = vec4(0.0); })";

TEST_F(VkPyr, TransformFeedbackOnlyForVertexLikeStages) {
  std::vector<uint32_t> vs = compile_glsl(xfb_vs, "vert");
  pyr_shader *s = translate(vs, ZUNA_SHADER_VERTEX);
  ASSERT_NE(s, nullptr);
  ASSERT_NE(s->xfb_info, nullptr);
  bool kept = false;
  // Looks the variable up by name, since the dead-variable pass must not drop an output that
  // transform feedback reads.
  pyr_foreach_shader_variable(v, s) kept |= v->name && !strcmp(v->name, "captured");
  EXPECT_TRUE(kept);
  pyr_shader *cs = translate(compile_glsl("#version 450\nlayout(local_size_x = 1) in;\nvoid main() {}", "comp"),
                             ZUNA_SHADER_COMPUTE);
  ASSERT_NE(cs, nullptr);
  EXPECT_EQ(cs->xfb_info, nullptr);
  EXPECT_FALSE(cs->info.internal);
  // Same words as above, but with the internal flag set and a null memory context. The shader then
  // has no ralloc parent, which is why it is freed by hand at the end.
  pyr_shader *internal = vk_spirv_to_pyr(&device, vs.data(), vs.size() * 4, ZUNA_SHADER_VERTEX, "main", nullptr,
                                         &options, nullptr, true, nullptr);
  ASSERT_NE(internal, nullptr);
  EXPECT_TRUE(internal->info.internal);
  EXPECT_EQ(ralloc_parent(internal), nullptr);
  ralloc_free(internal);
}

// The Offset and XfbBuffer decorations of outputs and block members reach
// the transform-feedback record: each captured run at its buffer and byte
// offset, outputs ordered by offset.
TEST_F(VkPyr, TransformFeedbackOffsetsFromDecorations) {
  // The second default layout switches the current buffer back to 0, so gl_Position lands there
  // without naming a buffer. Buffer 0 holds gl_Position at bytes 0 to 15 and a at 16 to 23 of a
  // 32-byte stride; buffer 1 holds b at bytes 4 to 7 of a 12-byte stride.
  const char *src = R"(#version 450
layout(xfb_buffer = 1, xfb_stride = 12) out;
layout(location = 2, xfb_buffer = 1, xfb_offset = 4) out float b;
layout(xfb_buffer = 0, xfb_stride = 32) out;
layout(location = 1, xfb_buffer = 0, xfb_offset = 16) out vec2 a;
out gl_PerVertex { layout(xfb_offset = 0) vec4 gl_Position; };
void main() { gl_Position = vec4(1.0); a = vec2(2.0); b = 3.0; })";
  pyr_shader *s = translate(compile_glsl(src, "vert"), ZUNA_SHADER_VERTEX);
  ASSERT_NE(s, nullptr);
  const pyr_xfb_info *x = s->xfb_info;
  ASSERT_NE(x, nullptr);
  // Buffers 0 and 1 are written: 1 | 2 = 3.
  EXPECT_EQ(x->written_buffer_mask, 3u);
  EXPECT_EQ(x->buffer_info[0].stride, 32u);
  EXPECT_EQ(x->buffer_info[1].stride, 12u);
  // Must stop the test on a mismatch, because the loop below indexes three outputs.
  ASSERT_EQ(x->num_outputs, 3u);
  // Sorting is by offset across buffers, so b from buffer 1 (offset 4) falls between the two
  // outputs of buffer 0 (offsets 0 and 16), although the source declares b first. The masks hold
  // one bit per component: vec4 gives 0xf, float 0x1, vec2 0x3.
  const struct {
    unsigned buffer, offset, comp_mask;
  } want[] = {{0, 0, 0xf}, {1, 4, 0x1}, {0, 16, 0x3}};
  for (unsigned i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(x->outputs[i].buffer, want[i].buffer);
    EXPECT_EQ(x->outputs[i].offset, want[i].offset);
    EXPECT_EQ(x->outputs[i].comp_mask, want[i].comp_mask);
  }
}

// The dead-variable filter keeps only what transform feedback captures.
TEST_F(VkPyr, XfbFilter) {
  // One zeroed variable serves each case; the loops overwrite just the fields under test.
  pyr_variable v = {};
  v.type = glsl_vec_type(4);
  // removable is the filter's return value, true meaning the variable may be dropped. It is false
  // just when the variable is an output with both an explicit buffer and an explicit offset;
  // lacking any one of the three makes it removable.
  struct Case {
    uint32_t mode;
    bool buffer, offset, removable;
  } cases[] = {
      {pyr_var_shader_out, true, true, false},  {pyr_var_shader_out, true, false, true},
      {pyr_var_shader_out, false, true, true},  {pyr_var_shader_in, true, true, true},
  };
  for (const Case &c : cases) {
    v.data.mode = c.mode;
    v.data.explicit_xfb_buffer = c.buffer;
    v.data.explicit_offset = c.offset;
    EXPECT_EQ(pyr_vk_is_not_xfb_output(&v, nullptr), c.removable) << c.mode << c.buffer << c.offset;
  }

  // Arrays of blocks: a member offset keeps them, the variable's own does not.
  glsl_struct_field with = {glsl_vec_type(4), "a", -1, 0, 16, 0, 0, 0, 0}, without = with;
  // An offset of -1 marks the member as having no explicit offset, which is the sole difference
  // between the two blocks.
  without.offset = -1;
  const glsl_type *kept = glsl_interface_type(&with, 1, GLSL_INTERFACE_PACKING_STD140, false, "K");
  const glsl_type *dropped = glsl_interface_type(&without, 1, GLSL_INTERFACE_PACKING_STD140, false, "D");
  // The zero-length case uses the block whose member has an offset, yet is removable: with no
  // elements there is nothing to capture.
  struct BlockCase {
    const glsl_type *block;
    unsigned length;
    bool removable;
  } blocks[] = {{kept, 2, false}, {dropped, 2, true}, {kept, 0, true}};
  // The variable carries both flags in each block case, so the removable result for the second
  // block shows that its own offset is not what counts.
  v.data.mode = pyr_var_shader_out;
  v.data.explicit_xfb_buffer = true;
  v.data.explicit_offset = true;
  for (const BlockCase &c : blocks) {
    v.type = glsl_array_type(c.block, c.length, 0);
    v.interface_type = c.block;
    EXPECT_EQ(pyr_vk_is_not_xfb_output(&v, nullptr), c.removable) << c.length;
  }
}

TEST_F(VkPyr, MalformedModuleFailsWithAnErrorMessage) {
  // A five-word SPIR-V header (magic, version 1.0, generator, bound 100, schema) followed by one
  // instruction word. Its upper half claims a length of 0xffff words, far past the end of the
  // module.
  std::vector<uint32_t> bad = {0x07230203, 0x10000, 0, 100, 0, 0xffffffff};
  EXPECT_EQ(translate(bad, ZUNA_SHADER_VERTEX), nullptr);
  ASSERT_GT(errors(), 0u);
  // Searches the whole list rather than one position, so further messages around the parse failure
  // do no harm.
  bool found = false;
  for (const received_message &m : messages)
    found |= m.severity == VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT &&
             m.text.find("SPIR-V parsing FAILED") != std::string::npos;
  EXPECT_TRUE(found);
}

TEST_F(VkPyr, DebugLevels) {
  // The info level yields no message, so the two counted below are the warning and the error, in
  // call order.
  spirv_pyr_debug(&device, XLT_DEBUG_INFO, 8, "info");
  EXPECT_TRUE(messages.empty());
  spirv_pyr_debug(&device, XLT_DEBUG_WARNING, 8, "careful");
  spirv_pyr_debug(&device, XLT_DEBUG_ERROR, 12, "broken");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].severity, VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT);
  EXPECT_NE(messages[0].text.find("SPIR-V offset 8: careful"), std::string::npos) << messages[0].text;
  EXPECT_EQ(messages[1].severity, VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT);
  EXPECT_EQ(messages[1].types, VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT);
}

// Stage hashes: the byte sequence written out and digested by b3sum.
struct HashParts {
  std::vector<uint8_t> bytes;
  // Appends raw bytes in host order, without length or separator, so the order and size of the
  // calls are the format being tested.
  void add(const void *p, size_t n) {
    auto *b = static_cast<const uint8_t *>(p);
    bytes.insert(bytes.end(), b, b + n);
  }
  // Digests the bytes with the external tool, so the expected value does not come from the in-tree
  // BLAKE3 code. The first 64 characters are the 32-byte digest in hex; cutting there drops the
  // trailing newline.
  std::string b3sum() const {
    // mkstemp writes the final name into this array, so it cannot be a pointer to a literal.
    char path[] = "/tmp/vk_stage_hash_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(fd);
    std::string out;
    EXPECT_EQ(run_tool(std::string("b3sum --no-names ") + path, &out), "");
    unlink(path);
    return out.substr(0, 64);
  }
};

std::string hex(const uint8_t h[32]) {
  // Two hex digits for each of 32 bytes, plus the terminator.
  char t[65];
  _zuna_blake3_format(t, h);
  return t;
}

class StageHash : public VkPyr {
protected:
  void SetUp() override {
    VkPyr::SetUp();
    // The specialization constant has id 3, which the map entries in the tests below refer to.
    code = compile_glsl("#version 450\nlayout(constant_id = 3) const float k = 1.0;\nlayout(location = 0) out vec4 c;\n"
                "void main() { c = vec4(k); }",
                "frag");
    // Points into code, so code must not be resized or reassigned while mci is in use. Tests also
    // chain mci to a stage as inline code.
    mci = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, code.size() * 4, code.data()};
    ASSERT_EQ(vk_common_CreateShaderModule(vk_device_to_handle(&device), &mci, nullptr, &module), VK_SUCCESS);
    stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_FRAGMENT_BIT, module,
             "main", nullptr};
  }
  void TearDown() override {
    // The module goes before the base teardown, while the device it was created on is still up.
    vk_common_DestroyShaderModule(vk_device_to_handle(&device), module, nullptr);
    VkPyr::TearDown();
  }
  // The defaults, no pipeline flags and no robustness state, give the plain hash that other calls
  // are compared with.
  std::string hash(const VkPipelineShaderStageCreateInfo &s, uint64_t flags = 0,
                   const vk_pipeline_robustness_state *r = nullptr) {
    uint8_t h[32];
    vk_pipeline_hash_shader_stage(flags, &s, r, h);
    return hex(h);
  }
  std::vector<uint32_t> code;
  VkShaderModuleCreateInfo mci;
  VkShaderModule module = VK_NULL_HANDLE;
  VkPipelineShaderStageCreateInfo stage;
};

// Rebuilds the hashed sequence by hand, once with each optional part present and once with none.
// The full form is 8 + 4 + 4 + 32 + 20 + 4 + 16 + 4 + 4 = 96 bytes, the bare one 8 + 4 + 4 + 32 +
// 4 + 4 = 56.
TEST_F(StageHash, EqualsB3sumOfTheListedBytes) {
  int32_t value = 7;
  VkSpecializationMapEntry entry = {3, 0, 4};
  VkSpecializationInfo spec = {1, &entry, 4, &value};
  VkPipelineShaderStageRequiredSubgroupSizeCreateInfo req = {
      VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_REQUIRED_SUBGROUP_SIZE_CREATE_INFO, nullptr, 128};
  VkPipelineShaderStageCreateInfo s = stage;
  s.pNext = &req;
  s.flags = VK_PIPELINE_SHADER_STAGE_CREATE_REQUIRE_FULL_SUBGROUPS_BIT;
  s.pSpecializationInfo = &spec;
  // Four 4-byte values, two bools and two trailing bytes make the 20 bytes hashed below. The
  // trailing bytes are set explicitly because they are part of the digest.
  vk_pipeline_robustness_state r = {3, 2, 1, 3, true, false, {0, 0}};
  uint64_t flags = VK_PIPELINE_CREATE_VIEW_INDEX_FROM_DEVICE_INDEX_BIT | VK_PIPELINE_CREATE_DISABLE_OPTIMIZATION_BIT;

  HashParts p;
  // The disable-optimization bit passed in flags is missing here: the hash masks it out before
  // use.
  uint64_t masked = VK_PIPELINE_CREATE_VIEW_INDEX_FROM_DEVICE_INDEX_BIT;
  p.add(&masked, 8);
  p.add(&s.flags, 4);
  p.add(&s.stage, 4);
  uint8_t digest[32];
  // The code enters the sequence as its own 32-byte digest, not as the words themselves.
  _zuna_blake3_compute(code.data(), code.size() * 4, digest);
  p.add(digest, 32);
  p.add(&r, 20);
  // Four characters, without the terminating zero.
  p.add("main", 4);
  p.add(&entry, 16);
  p.add(&value, 4);
  uint32_t size = 128;
  p.add(&size, 4);
  EXPECT_EQ(hash(s, flags, &r), p.b3sum());

  // A null robustness state and a missing specialization add no bytes at all, whereas a missing
  // required subgroup size still adds a zero word.
  HashParts bare;
  uint64_t zero = 0;
  uint32_t stage_flags = 0, none = 0;
  bare.add(&zero, 8);
  bare.add(&stage_flags, 4);
  bare.add(&stage.stage, 4);
  bare.add(digest, 32);
  bare.add("main", 4);
  bare.add(&none, 4);
  EXPECT_EQ(hash(stage), bare.b3sum());
}

TEST_F(StageHash, Invariances) {
  const std::string base = hash(stage);
  // Module, inline code and an identifier equal to the module's digest.
  VkPipelineShaderStageCreateInfo inl = stage;
  // The module handle has to be null for the chained structure to be the source under test. by_id
  // below is copied from this one and inherits that.
  inl.module = VK_NULL_HANDLE;
  inl.pNext = &mci;
  EXPECT_EQ(hash(inl), base);
  uint8_t digest[32];
  vk_shader_module_hash(&mci, digest);
  VkPipelineShaderStageModuleIdentifierCreateInfoEXT id = {
      VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_MODULE_IDENTIFIER_CREATE_INFO_EXT, nullptr, 32, digest};
  VkPipelineShaderStageCreateInfo by_id = inl;
  by_id.pNext = &id;
  EXPECT_EQ(hash(by_id), base);
  // Empty specialization is none.
  VkSpecializationInfo empty = {};
  VkPipelineShaderStageCreateInfo s = stage;
  s.pSpecializationInfo = &empty;
  EXPECT_EQ(hash(s), base);
  // Only pipeline flag bits 3 and 41 count.
  EXPECT_EQ(hash(stage, ~0x20000000008ull), base);
  // Each of the two bits must change the hash on its own; the line above sets all the others and
  // expects no change.
  EXPECT_NE(hash(stage, 1ull << 3), base);
  EXPECT_NE(hash(stage, 1ull << 41), base);
  // A zero required size is hashed as absent, and so are its bytes.
  VkPipelineShaderStageRequiredSubgroupSizeCreateInfo req = {
      VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_REQUIRED_SUBGROUP_SIZE_CREATE_INFO, nullptr, 0};
  // Starts again from the plain stage, so that the empty specialization is no longer attached.
  s = stage;
  s.pNext = &req;
  EXPECT_EQ(hash(s), base);
}

// A module that carries IR hashes its serialization alone.
TEST_F(StageHash, IrModuleHashesItsSerialization) {
  pyr_shader *ir = translate(code, ZUNA_SHADER_FRAGMENT);
  ASSERT_NE(ir, nullptr);
  // The module now holds both SPIR-V and IR, and the hashes below show that the IR takes
  // precedence.
  vk_shader_module_from_handle(module)->pyr = ir;
  blob b;
  blob_init(&b);
  pyr_serialize(&b, ir, false);
  uint8_t want[32];
  _zuna_blake3_compute(b.data, b.size, want);
  // Releases the buffer that b.data points to, so the digest has to be taken first.
  blob_finish(&b);
  int32_t v = 9;
  VkSpecializationMapEntry e = {3, 0, 4};
  VkSpecializationInfo spec = {1, &e, 4, &v};
  // Changes the entry name, specialization, stage flags and a pipeline flag that does alter the
  // hash of a SPIR-V stage. The result must still equal the digest of the serialized IR.
  VkPipelineShaderStageCreateInfo s = stage;
  s.pName = "other";
  s.pSpecializationInfo = &spec;
  s.flags = 3;
  EXPECT_EQ(hash(s, 1ull << 3), hex(want));
  EXPECT_EQ(hash(stage), hex(want));

  // The stage's IR is a clone under the given context, untouched by rules.
  pyr_shader *out = nullptr;
  // Distinct from the options the IR was translated with, so the pointer check below shows that
  // the clone was given these.
  pyr_compiler_options opts = {};
  ASSERT_EQ(vk_pipeline_shader_stage_to_pyr(&device, 0, &stage, &options, &opts, ctx, &out), VK_SUCCESS);
  EXPECT_NE(out, ir);
  EXPECT_EQ(out->options, &opts);
  EXPECT_EQ(ralloc_parent(out), ctx);
  // ir belongs to ctx and was merely lent to the module, so it is detached before TearDown
  // destroys the module.
  vk_shader_module_from_handle(module)->pyr = nullptr;

  // Without a module the chained IR structure is the source.
  vk_stage_pyr_create_info pi = {VK_STRUCTURE_TYPE_STAGE_PYR_CREATE_INFO, &mci, ir};
  // mci sits behind the IR structure in the same chain, so SPIR-V is on offer too; the expected
  // hash shows that the IR wins.
  VkPipelineShaderStageCreateInfo chained = stage;
  chained.module = VK_NULL_HANDLE;
  chained.pNext = &pi;
  EXPECT_EQ(hash(chained), hex(want));
}

TEST_F(StageHash, StageToPyrSourcesAndErrors) {
  pyr_shader *out = nullptr;
  VkPipelineShaderStageCreateInfo s = stage;
  // Neither a module nor a chained source remains, so the call must fail, leave out null and
  // report the reason.
  s.module = VK_NULL_HANDLE;
  EXPECT_EQ(vk_pipeline_shader_stage_to_pyr(&device, 0, &s, &options, nullptr, ctx, &out), VK_ERROR_UNKNOWN);
  EXPECT_EQ(out, nullptr);
  ASSERT_FALSE(messages.empty());
  EXPECT_NE(messages.back().text.find("No shader module provided"), std::string::npos);

  s.pNext = &mci;
  ASSERT_EQ(vk_pipeline_shader_stage_to_pyr(&device, 0, &s, &options, nullptr, ctx, &out), VK_SUCCESS);
  EXPECT_EQ(out->info.stage, ZUNA_SHADER_FRAGMENT);
  // SPIR-V 1.5 with the API size fixed: observed 64, clamped to [64, 128].
  EXPECT_EQ(out->info.api_subgroup_size, 64);
  EXPECT_EQ(out->info.max_subgroup_size, 64);

  // A valid five-word header, then an instruction word whose upper half gives a length of zero,
  // which SPIR-V does not allow.
  std::vector<uint32_t> junk = {0x07230203, 0x10000, 0, 5, 0, 1};
  VkShaderModuleCreateInfo bad = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, junk.size() * 4, junk.data()};
  s.pNext = &bad;
  // Drops the message from the first failure, so the search below sees just this call.
  messages.clear();
  EXPECT_EQ(vk_pipeline_shader_stage_to_pyr(&device, 0, &s, &options, nullptr, ctx, &out), VK_ERROR_UNKNOWN);
  bool found = false;
  for (const received_message &m : messages) found |= m.text.find("spirv_to_pyr failed") != std::string::npos;
  EXPECT_TRUE(found);
}

TEST(Robustness, FillRules) {
  const vk_pipeline_robustness_state def = {3, 3, 3, 2, true, false, {0, 0}};
  // Takes plain numbers in the order storage, uniform, vertex input, image and casts them to the
  // Vulkan enums. Zero stands for the device default.
  auto info = [](uint32_t sb, uint32_t ub, uint32_t vi, uint32_t im) {
    return VkPipelineRobustnessCreateInfo{VK_STRUCTURE_TYPE_PIPELINE_ROBUSTNESS_CREATE_INFO, nullptr,
                                          VkPipelineRobustnessBufferBehavior(sb), VkPipelineRobustnessBufferBehavior(ub),
                                          VkPipelineRobustnessBufferBehavior(vi), VkPipelineRobustnessImageBehavior(im)};
  };
  VkPipelineRobustnessCreateInfo pipe = info(1, 1, 1, 1), stage_zero = info(0, 0, 0, 0), stage_some = info(2, 0, 0, 3);
  // A stage structure replaces the pipeline's as a whole. In the last case the stage gives {2, 0,
  // 0, 3}: 2 and 3 are taken, and the two zeros become the device's 3, not the pipeline's 1.
  struct Case {
    const void *pipeline, *stage;
    vk_pipeline_robustness_state want;
  } cases[] = {
      {nullptr, nullptr, def},
      {&pipe, nullptr, {1, 1, 1, 1, true, false, {0, 0}}},
      {&pipe, &stage_zero, def}, // the stage's zeros fall back to the device, not the pipeline
      {&pipe, &stage_some, {2, 3, 3, 3, true, false, {0, 0}}},
  };
  for (const Case &c : cases) {
    vk_pipeline_robustness_state out;
    // A nonzero pattern makes any byte the fill leaves unwritten show up in the 20-byte
    // comparison, including the bools and the trailing bytes.
    memset(&out, 0xee, sizeof(out));
    vk_pipeline_robustness_state_fill(&def, &out, c.pipeline, c.stage);
    EXPECT_EQ(memcmp(&out, &c.want, 20), 0) << out.storage_buffers << out.uniform_buffers << out.images;
  }
}

TEST(SubgroupSize, Rules) {
  VkPipelineShaderStageRequiredSubgroupSizeCreateInfo req = {
      VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_REQUIRED_SUBGROUP_SIZE_CREATE_INFO, nullptr, 32};
  VkPipelineShaderStageRequiredSubgroupSizeCreateInfo req0 = req;
  req0.requiredSubgroupSize = 0;
  // A required size of 32 sets all three values; a required size of 0 acts as if absent. Below
  // version 1.6 a fixed size makes api and an unset maximum 64, and full subgroups raise the
  // minimum to 64 too. With varying sizes, or from 1.6 on, api stays 0 and the limits are merely
  // clamped: a maximum of 200 becomes 128, a minimum of 1 becomes 16. With a device maximum of 0
  // the minimum stays 0 rather than rising to 16.
  struct Case {
    const void *chain;
    uint32_t api, min, max, version;
    bool varying, full;
    std::array<uint8_t, 3> start, want; // api, max, min
  } cases[] = {
      {&req, 64, 16, 128, 0x10500, false, false, {0, 0, 0}, {32, 32, 32}},
      {&req0, 64, 16, 128, 0x10500, false, false, {0, 0, 0}, {64, 64, 16}},
      {nullptr, 64, 16, 128, 0x10500, false, true, {0, 0, 0}, {64, 64, 64}},
      {nullptr, 64, 16, 128, 0x10600, false, false, {0, 200, 1}, {0, 128, 16}}, // 1.6: only clamping
      {nullptr, 64, 16, 128, 0x10500, true, false, {0, 8, 8}, {0, 8, 16}},
      {nullptr, 64, 16, 0, 0x10500, false, false, {0, 0, 0}, {64, 64, 0}}, // no maximum, no clamping
  };
  for (const Case &c : cases) {
    pyr_shader s = {};
    s.info.api_subgroup_size = c.start[0];
    s.info.max_subgroup_size = c.start[1];
    s.info.min_subgroup_size = c.start[2];
    vk_set_subgroup_size(&s, c.api, c.min, c.max, c.version, c.chain, c.varying, c.full);
    // Same order as start and want: api, maximum, minimum.
    std::array<uint8_t, 3> got = {s.info.api_subgroup_size, s.info.max_subgroup_size, s.info.min_subgroup_size};
    EXPECT_EQ(got, c.want) << "version " << std::hex << c.version;
  }
}

} // namespace

} // namespace vk_pyr_test
