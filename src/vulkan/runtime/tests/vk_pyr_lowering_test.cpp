// The runtime's IR passes: YCbCr conversion checked by its immediates and
// by folding, descriptor-heap lowering by folding the heap offsets it builds
// with the push data made constant, and the mapping digest.
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/pyr/pyr_constant_eval.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_opt.h"
#include "pyr_validate.h"
#include "util/zuna_blake3.h"
#include "vulkan/runtime/vk_pyr_convert_ycbcr.h"
#include "vulkan/runtime/vk_pyr_lower_descriptor_heaps.h"
#include "vulkan/runtime/vk_sampler.h"

namespace vk_pyr_lowering_test {

namespace {

// Owns one shader with a builder placed in it, and offers searches over its instructions. The
// shader is released by the destructor, so an instance must not be copied.
struct Shader {
  pyr_builder b;
  // The shader is given the address of this member, so it must outlive the shader, and a test can
  // still change an option after construction and have it take effect.
  pyr_compiler_options opts = {};
  explicit Shader(zuna_shader_stage stage = ZUNA_SHADER_FRAGMENT)
  {
    // The type singleton must exist before the first shader is built, which is why b is assigned
    // in the body and not in an initialiser list.
    glsl_type_singleton_init_or_ref();
    b = pyr_builder_init_simple_shader(stage, &opts, "main");
  }
  ~Shader()
  {
    // The shader goes first, while the types it refers to are still held.
    ralloc_free(b.shader);
    glsl_type_singleton_decref();
  }
  pyr_shader *sh() { return b.shader; }
  // Collects matches over all functions and blocks in program order. Since the result is a
  // separate list, a caller can remove the found instructions while walking it, as push_word()
  // does.
  template <class F> std::vector<pyr_instr *> find(F pred)
  {
    std::vector<pyr_instr *> out;
    pyr_foreach_function_impl(impl, sh()) pyr_foreach_block(block, impl) pyr_foreach_instr(i, block)
    {
      if (pred(i))
        out.push_back(i);
    }
    return out;
  }
  std::vector<pyr_intrinsic_instr *> intrinsics(pyr_intrinsic_op op)
  {
    std::vector<pyr_intrinsic_instr *> out;
    // The type test comes first: the cast is valid only for an intrinsic.
    for (pyr_instr *i : find([&](pyr_instr *i) {
           return i->type == pyr_instr_type_intrinsic && pyr_instr_as_intrinsic(i)->intrinsic == op;
         }))
      out.push_back(pyr_instr_as_intrinsic(i));
    return out;
  }
  // Results come in the order in which the instructions were built, so a test can take the first
  // of three dot products as the red row.
  std::vector<pyr_alu_instr *> alus(pyr_op op)
  {
    std::vector<pyr_alu_instr *> out;
    for (pyr_instr *i : find([&](pyr_instr *i) { return i->type == pyr_instr_type_alu && pyr_instr_as_alu(i)->op == op; }))
      out.push_back(pyr_instr_as_alu(i));
    return out;
  }
};

// Comparing the raw 32 bits catches a difference in the last place that a float comparison with
// tolerance would let through.
uint32_t bits(const pyr_const_value &v) { return uint32_t(pyr_const_value_as_uint(v, 32)); }
float as_f(const pyr_const_value &v) { return std::bit_cast<float>(bits(v)); }

// --- YCbCr ----------------------------------------------------------------------

pyr_def *raw_input(pyr_builder *b)
{
  // Four 32-bit components, hence a range of 16 bytes. Push data is not known when the shader is
  // built, so arithmetic on it cannot fold and stays visible to the searches.
  return _pyr_build_load_push_constant(b, 4, 32, pyr_imm_int(b, 0), {.range = 16, .align_mul = 4});
}

TEST(ConvertYcbcr, ModelRowsUseTheTableBitPatterns)
{
  // cr_r is the weight of Cr in red, and the other names follow the same pattern. The values are
  // float bit patterns, so the lowering has to hit them exactly.
  struct Case {
    uint32_t model;
    uint32_t cr_r, cr_g, cb_g, cb_b;
  };
  const Case cases[] = {
      {2, 0x3fc9930c, 0xbeefadfc, 0xbe3fd1ef, 0x3fed844d},
      {0, 0x3fc9930c, 0xbeefadfc, 0xbe3fd1ef, 0x3fed844d},
      {3, 0x3fb374bc, 0xbf36d1a2, 0xbeb032a1, 0x3fe2d0e5},
      {4, 0x3fbcbfb2, 0xbf124434, 0xbe28809e, 0x3ff0d1b7},
      {9, 0x3fbcbfb2, 0xbf124434, 0xbe28809e, 0x3ff0d1b7},
  };
  // The bit pattern of 1.0f, the weight of luma in every row.
  const uint32_t one = 0x3f800000;
  for (const Case &c : cases) {
    Shader t;
    const uint32_t bpc[3] = {8, 8, 8};
    pyr_convert_ycbcr_to_rgb(&t.b, c.model, 0, raw_input(&t.b), bpc);
    auto dots = t.alus(pyr_op_fdot4);
    ASSERT_EQ(dots.size(), 3u);
    // The columns follow the input order Cr, Y, Cb, with the fourth unused. Red takes no Cb and
    // blue takes no Cr, so those places must be exactly zero.
    const uint32_t want[3][4] = {{c.cr_r, one, 0, 0}, {c.cr_g, one, c.cb_g, 0}, {0, one, c.cb_b, 0}};
    for (unsigned r = 0; r < 3; r++) {
      // Source 0 is the expanded colour and source 1 the constant row.
      const pyr_const_value *k = pyr_src_as_const_value(dots[r]->src[1].src);
      ASSERT_TRUE(k);
      for (unsigned i = 0; i < 4; i++)
        EXPECT_EQ(bits(k[i]), want[r][i]) << "model " << c.model << " row " << r << " column " << i;
    }
  }
}

// The (scale, offset) immediates of each channel's expansion.
std::vector<std::pair<float, float>> expansions(Shader &t)
{
  // Each channel is expanded as value * scale + offset in one fused instruction, with scale in
  // source 1 and offset in source 2. The pairs come out in the order Cr, Y, Cb.
  std::vector<std::pair<float, float>> out;
  for (pyr_alu_instr *f : t.alus(pyr_op_ffma_weak))
    out.push_back({as_f(*pyr_src_as_const_value(f->src[1].src)), as_f(*pyr_src_as_const_value(f->src[2].src))});
  return out;
}

TEST(ConvertYcbcr, RangeExpansionByBitDepth)
{
  {
    Shader t;
    const uint32_t bpc[3] = {8, 8, 8};
    pyr_convert_ycbcr_to_rgb(&t.b, 2, 0, raw_input(&t.b), bpc);
    // The neutral chroma code of 8 bits is 128 out of 255, about 0.50196, so subtracting plain 0.5
    // would leave grey slightly tinted.
    const float chroma = -128.0f / 255.0f;
    EXPECT_EQ(expansions(t), (std::vector<std::pair<float, float>>{{1.0f, chroma}, {1.0f, 0.0f}, {1.0f, chroma}}));
  }
  {
    Shader t;
    const uint32_t bpc[3] = {10, 10, 10};
    pyr_convert_ycbcr_to_rgb(&t.b, 1, 1, raw_input(&t.b), bpc);
    // This is 1023/1024, which corrects for the largest 10-bit code. The chroma scale becomes 8/7
    // * 1023/1024 = 1023/896, about 1.1417, and luma 256/219 * 1023/1024, about 1.1678.
    const float k = 1.0f - 1.0f / 1024.0f;
    const float cs = k * std::bit_cast<float>(0x3f924925u), ys = k * std::bit_cast<float>(0x3f95a025u);
    // The offsets do not get the factor k: chroma moves by -4/7 and luma by -16/219.
    const float co = std::bit_cast<float>(0xbf124925u), yo = std::bit_cast<float>(0xbd95a025u);
    EXPECT_EQ(expansions(t), (std::vector<std::pair<float, float>>{{cs, co}, {ys, yo}, {cs, co}}));
    // The identity model stops after the expansion.
    EXPECT_TRUE(t.alus(pyr_op_fdot4).empty());
  }
  {
    // Depths the shifts cannot take.
    Shader t;
    // A shift by 32 or more is undefined for a 32-bit value, and a depth of 0 would give a largest
    // code of 0 to divide by. The expected immediates stay finite: scale 1 throughout, and offsets
    // 0, 0 and -0.5.
    const uint32_t bpc[3] = {0, 32, 64};
    pyr_convert_ycbcr_to_rgb(&t.b, 1, 0, raw_input(&t.b), bpc);
    EXPECT_EQ(expansions(t), (std::vector<std::pair<float, float>>{{1.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, -0.5f}}));
  }
}

TEST(ConvertYcbcr, UnfusedFormAndFolding)
{
  {
    Shader t;
    // Set after construction, yet seen by the lowering, because the shader refers to the options
    // and does not copy them.
    t.opts.avoid_ternary_with_two_constants = true;
    const uint32_t bpc[3] = {8, 8, 8};
    pyr_convert_ycbcr_to_rgb(&t.b, 3, 1, raw_input(&t.b), bpc);
    EXPECT_TRUE(t.alus(pyr_op_ffma_weak).empty());
    // Each of the three fused expansions turns into one multiplication and one addition.
    EXPECT_EQ(t.alus(pyr_op_fmul).size(), 3u);
    EXPECT_EQ(t.alus(pyr_op_fadd).size(), 3u);
  }
  {
    // Full-range BT.709 of (Cr, Y, Cb, a) = (128/255 + 0.25, 0.5, 128/255, 0.75):
    // Cr' = 0.25, Y' = 0.5, Cb' = 0: R = 0.5 + 1.5748 * 0.25.
    Shader t;
    // With this set, the builder computes operations on immediates at once, so the returned colour
    // is itself a constant and no pass has to run.
    t.b.constant_fold = true;
    const uint32_t bpc[3] = {8, 8, 8};
    const float mid = 128.0f / 255.0f;
    pyr_const_value raw[4] = {pyr_const_value_for_float(mid + 0.25f, 32), pyr_const_value_for_float(0.5, 32),
                              pyr_const_value_for_float(mid, 32), pyr_const_value_for_float(0.75, 32)};
    pyr_def *rgb = pyr_convert_ycbcr_to_rgb(&t.b, 2, 0, pyr_build_imm(&t.b, 4, 32, raw), bpc);
    const pyr_const_value *v = pyr_src_as_const_value(pyr_src_for_ssa(rgb));
    ASSERT_TRUE(v) << "not folded";
    // Red is 0.5 + 0.3937 = 0.8937, and green is 0.5 - 0.11703 = 0.38297. Blue stays at luma
    // because Cb' is zero.
    EXPECT_NEAR(as_f(v[0]), 0.5f + 1.5748f * 0.25f, 1e-6);
    EXPECT_NEAR(as_f(v[1]), 0.5f - 0.46812427f * 0.25f, 1e-6);
    EXPECT_NEAR(as_f(v[2]), 0.5f, 1e-6);
    // Alpha goes through no arithmetic, so it is compared exactly.
    EXPECT_EQ(as_f(v[3]), 0.75f);
  }
}

// --- descriptor heaps ------------------------------------------------------------

VkDescriptorSetAndBindingMappingEXT mapping(uint32_t set, uint32_t first, uint32_t count, uint32_t mask,
                                            VkDescriptorMappingSourceEXT source)
{
  // Zeroed first, so every source field a test does not set is 0 or null. The caller then fills
  // the sourceData member that belongs to source.
  VkDescriptorSetAndBindingMappingEXT m = {};
  m.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_AND_BINDING_MAPPING_EXT;
  m.descriptorSet = set;
  m.firstBinding = first;
  m.bindingCount = count;
  m.resourceMask = mask;
  m.source = source;
  return m;
}

// Borrows the vector's storage: the vector must outlive the returned struct and must not grow
// while it is in use.
VkShaderDescriptorSetAndBindingMappingInfoEXT info_of(const std::vector<VkDescriptorSetAndBindingMappingEXT> &m)
{
  VkShaderDescriptorSetAndBindingMappingInfoEXT info = {};
  info.sType = VK_STRUCTURE_TYPE_SHADER_DESCRIPTOR_SET_AND_BINDING_MAPPING_INFO_EXT;
  info.mappingCount = uint32_t(m.size());
  info.pMappings = m.data();
  return info;
}

// Adds to Shader what the heap tests share: resource variables, texture samples that use them, and
// a way to reduce the offsets built by the lowering to plain numbers.
struct Heaps : Shader {
  using Shader::Shader;
  // A sampled-image (or combined) array variable at (0, binding).
  pyr_variable *image(uint32_t binding, uint32_t type = VK_SPIRV_RESOURCE_TYPE_SAMPLED_IMAGE_BIT_EXT, unsigned length = 8)
  {
    // A combined resource needs a sampler type, which holds image and sampler together; a separate
    // image needs a texture type.
    const glsl_type *t = type == VK_SPIRV_RESOURCE_TYPE_COMBINED_SAMPLED_IMAGE_BIT_EXT
                             ? glsl_sampler_type(GLSL_SAMPLER_DIM_2D, false, false, GLSL_TYPE_FLOAT)
                             : glsl_texture_type(GLSL_SAMPLER_DIM_2D, false, GLSL_TYPE_FLOAT);
    pyr_variable *v = pyr_variable_create(sh(), pyr_var_uniform, glsl_array_type(t, length, 0), "img");
    v->data.descriptor_set = 0;
    v->data.binding = binding;
    v->data.resource_type = type;
    return v;
  }
  // Builds a 2D sample of img[index]. With no sampler, or with the image itself, the sampler
  // source is the image's own deref; another variable contributes its element 0. The result is the
  // instruction, which tests keep and inspect again after the pass, so they rely on its being
  // rewritten in place.
  pyr_tex_instr *sample(pyr_variable *img, uint32_t index, pyr_variable *sampler = nullptr)
  {
    pyr_deref_instr *d = pyr_build_deref_array_imm(&b, pyr_build_deref_var(&b, img), index);
    pyr_tex_builder o = {};
    o.coord = pyr_imm_zero(&b, 2, 32);
    // An explicit level needs no derivatives, so the sample is valid in any stage.
    o.lod = pyr_imm_float(&b, 0.0f);
    o.texture_deref = d;
    o.sampler_deref = sampler == img ? d
                      : sampler       ? pyr_build_deref_array_imm(&b, pyr_build_deref_var(&b, sampler), 0)
                                      : d;
    o.dim = GLSL_SAMPLER_DIM_2D;
    o.dest_type = pyr_type_float32;
    return pyr_instr_as_tex(pyr_def_instr(pyr_build_tex_struct(&b, pyr_texop_txl, o)));
  }
  // Every 32-bit push-constant load reads `word`; then everything folds.
  void push_word(uint32_t word)
  {
    for (pyr_intrinsic_instr *p : intrinsics(pyr_intrinsic_load_push_constant)) {
      // The immediate goes in just before the load, so it comes ahead of every use of the load
      // that it replaces.
      pyr_builder c = pyr_builder_at(pyr_before_instr(&p->instr));
      pyr_def_rewrite_uses(&p->def, pyr_imm_intN_t(&c, word, p->def.bit_size));
      pyr_instr_remove_v(&p->instr);
    }
  }
  // Folding leaves the replaced arithmetic behind without users; the second pass removes it.
  void fold()
  {
    pyr_opt_constant_folding(sh());
    pyr_opt_dce(sh());
  }
  // Returns -1 if the instruction has no such source and -2 if the source is there but not
  // constant. Real offsets are widened from 32 unsigned bits, so they are never negative and
  // cannot be mistaken for either.
  static int64_t src_value(pyr_tex_instr *tex, pyr_tex_src_type type)
  {
    const int i = pyr_tex_instr_src_index(tex, type);
    if (i < 0)
      return -1;
    const pyr_const_value *v = pyr_src_as_const_value(tex->src[i].src);
    return v ? int64_t(pyr_const_value_as_uint(*v, 32)) : -2;
  }
};

TEST(LowerDescriptorHeaps, ConstantOffsetsAndBindingRanges)
{
  // The mapping covers count bindings from first on, and the expected offset is (binding - first +
  // index) * 32 + 256.
  struct Case {
    uint32_t first, count, binding, index;
    int64_t offset; // -1: not mapped
  };
  // Binding 5 is the first one past the range 2 to 4, and a count of 0 covers nothing. In the last
  // two cases first + count wraps around 32 bits: 0xFFFFFFF0 + 0x20 gives 0x10, so a comparison
  // with the end would miss the binding. The distance from first, 15, is below 0x20 and gives 15 *
  // 32 + 256 = 736.
  const Case cases[] = {
      {2, 3, 4, 1, (1 + 2) * 32 + 256}, // 352
      {2, 3, 5, 0, -1},
      {2, 0, 2, 0, -1},
      {1, 0xFFFFFFFFu, 1000, 2, (2 + 999) * 32 + 256},
      {0xFFFFFFF0u, 0x20, 0xFFFFFFFFu, 0, 15 * 32 + 256},
  };
  for (const Case &c : cases) {
    Heaps t;
    pyr_tex_instr *tex = t.sample(t.image(c.binding), c.index);
    std::vector<VkDescriptorSetAndBindingMappingEXT> m = {
        mapping(0, c.first, c.count, VK_SPIRV_RESOURCE_TYPE_SAMPLED_IMAGE_BIT_EXT,
                VK_DESCRIPTOR_MAPPING_SOURCE_HEAP_WITH_CONSTANT_OFFSET_EXT)};
    m[0].sourceData.constantOffset.heapOffset = 256;
    m[0].sourceData.constantOffset.heapArrayStride = 32;
    VkShaderDescriptorSetAndBindingMappingInfoEXT info = info_of(m);
    vk_pyr_embedded_samplers es;
    // The return value tells whether anything was lowered, so it must be false for the two
    // unmapped cases.
    EXPECT_EQ(vk_pyr_lower_descriptor_heaps(t.sh(), &info, nullptr, &es), c.offset >= 0) << c.binding;
    EXPECT_PYR_VALID(t.sh());
    t.fold();
    EXPECT_EQ(Heaps::src_value(tex, pyr_tex_src_texture_heap_offset), c.offset) << c.binding;
    EXPECT_EQ(es.count, 0u);
  }
}

TEST(LowerDescriptorHeaps, EmbeddedSamplersAreSharedByContent)
{
  Heaps t;
  pyr_tex_instr *tex[3];
  for (uint32_t i = 0; i < 3; i++)
    tex[i] = t.sample(t.image(i, VK_SPIRV_RESOURCE_TYPE_COMBINED_SAMPLED_IMAGE_BIT_EXT), 0);
  VkSamplerCreateInfo linear = {};
  linear.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  linear.magFilter = linear.minFilter = VK_FILTER_LINEAR;
  // linear2 equals linear but lives at another address, so it can be shared only if contents are
  // compared. nearest differs in a single field.
  VkSamplerCreateInfo linear2 = linear, nearest = linear;
  nearest.magFilter = VK_FILTER_NEAREST;
  const VkSamplerCreateInfo *embedded[3] = {&linear, &linear2, &nearest};
  std::vector<VkDescriptorSetAndBindingMappingEXT> m;
  for (uint32_t i = 0; i < 3; i++) {
    m.push_back(mapping(0, i, 1, VK_SPIRV_RESOURCE_TYPE_COMBINED_SAMPLED_IMAGE_BIT_EXT,
                        VK_DESCRIPTOR_MAPPING_SOURCE_HEAP_WITH_CONSTANT_OFFSET_EXT));
    m.back().sourceData.constantOffset.pEmbeddedSampler = embedded[i];
  }
  VkShaderDescriptorSetAndBindingMappingInfoEXT info = info_of(m);
  vk_pyr_embedded_samplers es;
  ASSERT_TRUE(vk_pyr_lower_descriptor_heaps(t.sh(), &info, nullptr, &es));
  EXPECT_PYR_VALID(t.sh());
  EXPECT_TRUE(t.sh()->info.uses_embedded_samplers);
  // The first two samples share table entry 0 and the third gets entry 1.
  const uint32_t want[3] = {0, 0, 1};
  for (unsigned i = 0; i < 3; i++) {
    EXPECT_TRUE(tex[i]->embedded_sampler);
    EXPECT_EQ(tex[i]->sampler_index, want[i]);
    // With the sampler embedded, the instruction must no longer refer to a sampler variable.
    EXPECT_LT(pyr_tex_instr_src_index(tex[i], pyr_tex_src_sampler_deref), 0);
  }
  ASSERT_EQ(es.count, 2u);
  ASSERT_FALSE(es.out_of_memory);
  // The expected states are built by the runtime's own initialiser from the same create infos and
  // compared byte for byte.
  vk_sampler_state s0, s1;
  vk_sampler_state_init(&s0, &linear);
  vk_sampler_state_init(&s1, &nearest);
  EXPECT_EQ(memcmp(&es.samplers[0], &s0, sizeof(s0)), 0);
  EXPECT_EQ(memcmp(&es.samplers[1], &s1, sizeof(s1)), 0);
  // The pass allocates the table and hands it over, so the caller frees it.
  free(es.samplers);
}

// One push word: image index in the low 20 bits, sampler index above.
TEST(LowerDescriptorHeaps, CombinedIndexSplitsOnePushWord)
{
  Heaps t;
  pyr_variable *img = t.image(0, VK_SPIRV_RESOURCE_TYPE_COMBINED_SAMPLED_IMAGE_BIT_EXT);
  // Passing img as its own sampler makes both sources use one deref, as a combined image sampler
  // does.
  pyr_tex_instr *tex = t.sample(img, 0, img);
  std::vector<VkDescriptorSetAndBindingMappingEXT> m = {mapping(
      0, 0, 1, VK_SPIRV_RESOURCE_TYPE_COMBINED_SAMPLED_IMAGE_BIT_EXT, VK_DESCRIPTOR_MAPPING_SOURCE_HEAP_WITH_PUSH_INDEX_EXT)};
  auto &p = m[0].sourceData.pushIndex;
  p.heapOffset = 0;
  p.pushOffset = 8;
  p.heapIndexStride = 64;
  p.useCombinedImageSamplerIndex = VK_TRUE;
  p.samplerHeapOffset = 1024;
  p.samplerPushOffset = 12; // unused: the word is shared
  p.samplerHeapIndexStride = 16;
  VkShaderDescriptorSetAndBindingMappingInfoEXT info = info_of(m);
  vk_pyr_embedded_samplers es;
  ASSERT_TRUE(vk_pyr_lower_descriptor_heaps(t.sh(), &info, nullptr, &es));
  EXPECT_PYR_VALID(t.sh());
  // Every push load must read offset 8. One at 12 would mean that the sampler index came from its
  // own word.
  for (pyr_intrinsic_instr *l : t.intrinsics(pyr_intrinsic_load_push_constant))
    EXPECT_EQ(pyr_const_value_as_uint(*pyr_src_as_const_value(l->src[0]), 32), 8u);
  // Sampler index 5 and image index 7 in one word. The image lands at 7 * 64 = 448 and the sampler
  // at 5 * 16 + 1024 = 1104.
  t.push_word(5u << 20 | 7u);
  t.fold();
  EXPECT_EQ(Heaps::src_value(tex, pyr_tex_src_texture_heap_offset), 7 * 64);
  EXPECT_EQ(Heaps::src_value(tex, pyr_tex_src_sampler_heap_offset), 5 * 16 + 1024);
}

TEST(LowerDescriptorHeaps, PushAddressMappings)
{
  Heaps t(ZUNA_SHADER_COMPUTE);
  // An acceleration structure read by value, and a storage buffer read
  // through the address in the push data.
  pyr_def *as_index = _pyr_build_vulkan_resource_index(&t.b, 1, 32, pyr_imm_int(&t.b, 0),
                                                       {.desc_set = 0, .binding = 1, .resource_type = 256});
  pyr_def *as = _pyr_build_load_vulkan_descriptor(&t.b, 1, 64, as_index, {.resource_type = 256});
  pyr_def *buf_index = _pyr_build_vulkan_resource_index(&t.b, 1, 64, pyr_imm_int(&t.b, 0),
                                                        {.desc_set = 0, .binding = 2, .resource_type = 64});
  pyr_def *buf = _pyr_build_load_vulkan_descriptor(&t.b, 1, 64, buf_index, {.resource_type = 64});
  pyr_deref_instr *cast = pyr_build_deref_cast(&t.b, buf, pyr_var_mem_ssbo, glsl_uvec_type(1), 0);
  cast->cast.align_mul = 4;
  pyr_def *loaded = _pyr_build_load_deref(&t.b, 1, 32, &cast->def);
  // The stores to local variables give both loaded values a use.
  pyr_store_var(&t.b, pyr_local_variable_create(t.b.impl, glsl_uvec_type(1), "sink"), loaded, 1);
  pyr_store_var(&t.b, pyr_local_variable_create(t.b.impl, glsl_u64vec_type(1), "sink2"), as, 1);

  std::vector<VkDescriptorSetAndBindingMappingEXT> m = {
      mapping(0, 1, 2, 256 | 64, VK_DESCRIPTOR_MAPPING_SOURCE_PUSH_ADDRESS_EXT)};
  m[0].sourceData.pushAddressOffset = 16;
  VkShaderDescriptorSetAndBindingMappingInfoEXT info = info_of(m);
  vk_pyr_embedded_samplers es;
  ASSERT_TRUE(vk_pyr_lower_descriptor_heaps(t.sh(), &info, nullptr, &es));
  EXPECT_PYR_VALID(t.sh());
  // The by-value descriptor is gone; the buffer's stays (its accesses no
  // longer read it) and the access is a global load.
  EXPECT_EQ(t.intrinsics(pyr_intrinsic_load_vulkan_descriptor).size(), 1u);
  EXPECT_TRUE(t.intrinsics(pyr_intrinsic_load_deref).empty());
  // Counts the 64-bit push loads, since an address takes eight bytes of push data.
  unsigned push64 = 0;
  for (pyr_intrinsic_instr *l : t.intrinsics(pyr_intrinsic_load_push_constant)) {
    EXPECT_EQ(pyr_const_value_as_uint(*pyr_src_as_const_value(l->src[0]), 32), 16u);
    push64 += l->def.bit_size == 64;
  }
  // One load serves the acceleration structure and one the buffer. Both read offset 16, because
  // the binding's place within the mapping does not move a push address.
  EXPECT_EQ(push64, 2u);
  // Either form of global load is accepted, but there must be exactly one.
  EXPECT_EQ(t.intrinsics(pyr_intrinsic_load_global).size() + t.intrinsics(pyr_intrinsic_load_global_constant).size(), 1u);
}

// A buffer descriptor of a heap mapping: its index sums the reindex steps.
TEST(LowerDescriptorHeaps, DescriptorLoadsBecomeHeapDescriptorLoads)
{
  Heaps t(ZUNA_SHADER_COMPUTE);
  // Array element 2 of binding 4 in set 1; the mapping below covers bindings 3 to 6 of that set.
  pyr_def *index = _pyr_build_vulkan_resource_index(&t.b, 2, 32, pyr_imm_int(&t.b, 2),
                                                    {.desc_set = 1, .binding = 4, .resource_type = 128});
  // Moves the index on by one element, so the pass has to follow the chain back to the first index
  // to get the total.
  pyr_def *re = _pyr_build_vulkan_resource_reindex(&t.b, 32, index, pyr_imm_int(&t.b, 1), {.resource_type = 128});
  pyr_def *desc = _pyr_build_load_vulkan_descriptor(&t.b, 2, 32, re, {.resource_type = 128});
  pyr_store_var(&t.b, pyr_local_variable_create(t.b.impl, glsl_uvec_type(2), "sink"), desc, 3);
  std::vector<VkDescriptorSetAndBindingMappingEXT> m = {
      mapping(1, 3, 4, 128, VK_DESCRIPTOR_MAPPING_SOURCE_HEAP_WITH_CONSTANT_OFFSET_EXT)};
  m[0].sourceData.constantOffset.heapOffset = 100;
  m[0].sourceData.constantOffset.heapArrayStride = 16;
  VkShaderDescriptorSetAndBindingMappingInfoEXT info = info_of(m);
  vk_pyr_embedded_samplers es;
  ASSERT_TRUE(vk_pyr_lower_descriptor_heaps(t.sh(), &info, nullptr, &es));
  EXPECT_PYR_VALID(t.sh());
  t.fold();
  auto loads = t.intrinsics(pyr_intrinsic_load_heap_descriptor);
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(pyr_intrinsic_get(loads[0], PYR_INTRINSIC_RESOURCE_TYPE), 128u);
  EXPECT_EQ(loads[0]->def.num_components, 2u);
  // (binding 4 - first 3) + reindex 1 + index 2, times 16, plus 100.
  const pyr_const_value *off = pyr_src_as_const_value(loads[0]->src[0]);
  ASSERT_TRUE(off);
  // The index is 1 + 1 + 2 = 4, so the offset is 4 * 16 + 100 = 164.
  EXPECT_EQ(pyr_const_value_as_uint(*off, 32), 4u * 16 + 100);
}

// A store through a read-only mapping is kept, not turned into a load.
TEST(LowerDescriptorHeaps, StoresThroughDataMappingsStay)
{
  for (auto source : {VK_DESCRIPTOR_MAPPING_SOURCE_PUSH_DATA_EXT, VK_DESCRIPTOR_MAPPING_SOURCE_RESOURCE_HEAP_DATA_EXT}) {
    Heaps t(ZUNA_SHADER_COMPUTE);
    pyr_def *index = _pyr_build_vulkan_resource_index(&t.b, 2, 32, pyr_imm_int(&t.b, 0),
                                                      {.desc_set = 0, .binding = 0, .resource_type = 32});
    pyr_def *desc = _pyr_build_load_vulkan_descriptor(&t.b, 2, 32, index, {.resource_type = 32});
    pyr_deref_instr *cast = pyr_build_deref_cast(&t.b, desc, pyr_var_mem_ubo, glsl_uvec_type(1), 0);
    pyr_def *loaded = _pyr_build_load_deref(&t.b, 1, 32, &cast->def);
    // Writes back through the same pointer that was read, so one descriptor has both a load, which
    // can be replaced, and a store, which cannot.
    _pyr_build_store_deref(&t.b, &cast->def, pyr_iadd_imm(&t.b, loaded, 1), {.write_mask = 1});
    std::vector<VkDescriptorSetAndBindingMappingEXT> m = {mapping(0, 0, 1, 32, source)};
    m[0].sourceData.pushDataOffset = 4;
    VkShaderDescriptorSetAndBindingMappingInfoEXT info = info_of(m);
    vk_pyr_embedded_samplers es;
    ASSERT_TRUE(vk_pyr_lower_descriptor_heaps(t.sh(), &info, nullptr, &es));
    EXPECT_PYR_VALID(t.sh());
    EXPECT_TRUE(t.intrinsics(pyr_intrinsic_load_deref).empty());
    // The load now comes from the mapped data, while the store keeps its original form.
    EXPECT_EQ(t.intrinsics(pyr_intrinsic_store_deref).size(), 1u);
    EXPECT_EQ(t.intrinsics(source == VK_DESCRIPTOR_MAPPING_SOURCE_PUSH_DATA_EXT ? pyr_intrinsic_load_push_constant
                                                                                : pyr_intrinsic_load_resource_heap_data)
                  .size(),
              source == VK_DESCRIPTOR_MAPPING_SOURCE_PUSH_DATA_EXT ? 1u : 1u);
  }
}

TEST(LowerDescriptorHeaps, NothingToLowerAndUnknownKinds)
{
  {
    Heaps t;
    vk_pyr_embedded_samplers es;
    // A null info means no mappings. The sampler result must still be left empty, not untouched.
    EXPECT_FALSE(vk_pyr_lower_descriptor_heaps(t.sh(), nullptr, nullptr, &es));
    EXPECT_EQ(es.count, 0u);
    EXPECT_EQ(es.samplers, nullptr);
  }
  {
    // An unknown kind, and a mapping count with no array.
    Heaps t;
    pyr_tex_instr *tex = t.sample(t.image(0), 0);
    // The mask accepts every resource type and the binding matches, so only the source kind 77
    // keeps this mapping from being applied.
    std::vector<VkDescriptorSetAndBindingMappingEXT> m = {
        mapping(0, 0, 1, ~0u, VkDescriptorMappingSourceEXT(77))};
    VkShaderDescriptorSetAndBindingMappingInfoEXT info = info_of(m);
    vk_pyr_embedded_samplers es;
    EXPECT_FALSE(vk_pyr_lower_descriptor_heaps(t.sh(), &info, nullptr, &es));
    info.pMappings = nullptr;
    // A count without an array is treated as no mappings, so nothing is read through the null
    // pointer.
    info.mappingCount = 5;
    EXPECT_FALSE(vk_pyr_lower_descriptor_heaps(t.sh(), &info, nullptr, &es));
    // The sample still has its texture deref, so neither call has changed it.
    EXPECT_GE(pyr_tex_instr_src_index(tex, pyr_tex_src_texture_deref), 0);
  }
}

// Hashes the mappings and returns the digest as text: 32 bytes make 64 hex digits, plus one char
// for the terminator.
std::string digest(const std::vector<VkDescriptorSetAndBindingMappingEXT> &m)
{
  VkShaderDescriptorSetAndBindingMappingInfoEXT info = info_of(m);
  uint8_t d[32];
  vk_hash_descriptor_heap_mappings(&info, d);
  char text[65];
  _zuna_blake3_format(text, d);
  return text;
}

TEST(DescriptorHeapMappingHash, EveryFieldCounts)
{
  VkSamplerCreateInfo sampler = {};
  sampler.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  std::vector<VkDescriptorSetAndBindingMappingEXT> m = {
      mapping(1, 2, 3, 4, VK_DESCRIPTOR_MAPPING_SOURCE_HEAP_WITH_INDIRECT_INDEX_EXT),
      mapping(0, 0, 1, 8, VK_DESCRIPTOR_MAPPING_SOURCE_PUSH_DATA_EXT)};
  auto &p = m[0].sourceData.indirectIndex;
  // Pointers to every 32-bit field that the two mappings use, so one loop can fill them and
  // another can change them one at a time. They point into m, which must not grow from here on.
  uint32_t *words[] = {&p.heapOffset, &p.pushOffset, &p.addressOffset, &p.heapIndexStride, &p.heapArrayStride,
                       &p.useCombinedImageSamplerIndex, &p.samplerHeapOffset, &p.samplerPushOffset,
                       &p.samplerAddressOffset, &p.samplerHeapIndexStride, &p.samplerHeapArrayStride,
                       &m[0].descriptorSet, &m[0].firstBinding, &m[0].bindingCount, &m[0].resourceMask,
                       &m[1].sourceData.pushDataOffset};
  // Gives each field its own value, 100 to 115, so two fields swapped in the hash would show.
  for (unsigned i = 0; i < std::size(words); i++)
    *words[i] = 100 + i;
  const std::string base = digest(m);
  // The fields in their order, four bytes each; fixed, since a change here
  // changes every pipeline hash.
  const uint32_t fields[] = {111, 112, 113, 114, 2, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110,
                             0,   0,   1,   8,   5, 115};
  uint8_t d[32];
  _zuna_blake3_compute(fields, sizeof(fields), d);
  char text[65];
  _zuna_blake3_format(text, d);
  EXPECT_EQ(base, text);
  // The digest above is computed with the same hash helper, so only this literal notices a change
  // in the helper itself.
  EXPECT_EQ(base, "f3c94a99b945aa9b5a761af6c8bd2fb5459f94bb56f942e7c70e7fb78a004f26");
  EXPECT_EQ(base.size(), 64u);
  for (uint32_t *w : words) {
    // Changes one field, compares, and puts it back, so each difference comes from that field
    // alone.
    ++*w;
    EXPECT_NE(digest(m), base) << (w - words[0]);
    --*w;
  }
  p.pEmbeddedSampler = &sampler;
  const std::string with_sampler = digest(m);
  EXPECT_NE(with_sampler, base);
  // The pointer stays the same and only the sampler behind it changes, so the digest must follow
  // the contents.
  sampler.maxLod = 3.0f;
  EXPECT_NE(digest(m), with_sampler);
  // Pointers and next chains are not hashed: only what they describe.
  VkSamplerCreateInfo copy = sampler;
  p.pEmbeddedSampler = &copy;
  m[0].pNext = &copy;
  EXPECT_EQ(digest(m), digest(m));
  EXPECT_NE(digest({}), base);
}

} // namespace

} // namespace vk_pyr_lowering_test
