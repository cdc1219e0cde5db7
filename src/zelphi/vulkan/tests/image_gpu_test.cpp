// Storage images, image atomics and texture sampling compiled by
// vkCreateComputePipelines and run on the simulated GPU of each generation,
// with images created through the API and their texels placed and read back
// through the layout library's CPU tiling; results are checked against a
// CPU reference of the formats, the addressing and the filtering.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "compiler/spirv/tests/spirv_test_kit.h"
#include "util/half_float.h"
#include "zelphi/layout/zpl6_tile.h"
#include "zelphi/vulkan/ko_image.h"
#include "ko_dispatch_fixture.h"

namespace image_gpu_test {

namespace {

using bytes = std::vector<uint8_t>;

struct ImageSpec {
  VkImageViewType view = VK_IMAGE_VIEW_TYPE_2D;
  VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
  uint32_t width = 16, height = 16, depth = 1, layers = 1, levels = 1;
  VkImageTiling tiling = VK_IMAGE_TILING_OPTIMAL;
  bool storage = true;
  uint32_t base_level = 0; // of the view, which takes the levels from it on
  VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT;
  // With host transfers (uncompressed, as the references read and write
  // the texels); without, the driver may choose UBWC.
  bool host = true;
  bool copied = false; // a transfer destination
};

// One descriptor of the test's set: an image with a view (and a sampler),
// or the output buffer.
struct Binding {
  VkDescriptorType type;
  ImageSpec image;
  VkSamplerCreateInfo sampler;
};

class ImageGpu : public KoComputeRun, public ::testing::WithParamInterface<const char *> {
protected:
  void SetUp() override { start(0); }
  // A device on the parameter's GPU with the driver's debug flags `debug`.
  void start(uint64_t debug) {
    KoComputeRun::SetUp();
    open_instance(GetParam(), debug);
    // Cubic filtering where the model offers it.
    cubic = pdev->vk.supported_extensions.EXT_filter_cubic;
    const char *exts[] = {"VK_EXT_custom_border_color", "VK_EXT_non_seamless_cube_map", "VK_EXT_filter_cubic"};
    VkPhysicalDeviceNonSeamlessCubeMapFeaturesEXT ns = {
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_NON_SEAMLESS_CUBE_MAP_FEATURES_EXT, nullptr, VK_TRUE};
    VkPhysicalDeviceCustomBorderColorFeaturesEXT cb = {
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT, &ns, VK_TRUE, VK_TRUE};
    ASSERT_EQ(create_device(&cb, cubic ? 3 : 2, exts), VK_SUCCESS);
    d().GetDeviceQueue(device(), 0, 0, &queue);
  }
  void TearDown() override {
    if (dev) {
      for (VkSampler s : samplers) d().DestroySampler(device(), s, nullptr);
      for (VkImageView v : views) d().DestroyImageView(device(), v, nullptr);
      for (VkImage i : images) d().DestroyImage(device(), i, nullptr);
      for (VkBuffer b : buffers) d().DestroyBuffer(device(), b, nullptr);
      for (VkDeviceMemory m : mems) d().FreeMemory(device(), m, nullptr);
    }
    samplers.clear(), views.clear(), images.clear(), images_for_views.clear(), buffers.clear(), mems.clear();
    maps.clear();
    KoComputeRun::TearDown();
  }

  ko_image *make_image(const ImageSpec &s) {
    VkImageCreateInfo i = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    const bool cube = s.view == VK_IMAGE_VIEW_TYPE_CUBE || s.view == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY;
    i.flags = cube ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0;
    i.imageType = s.view == VK_IMAGE_VIEW_TYPE_3D                                                 ? VK_IMAGE_TYPE_3D
                  : s.view == VK_IMAGE_VIEW_TYPE_1D || s.view == VK_IMAGE_VIEW_TYPE_1D_ARRAY ? VK_IMAGE_TYPE_1D
                                                                                                : VK_IMAGE_TYPE_2D;
    i.format = s.format;
    i.extent = {s.width, s.height, s.depth};
    i.mipLevels = s.levels, i.arrayLayers = s.layers;
    i.samples = s.samples;
    i.tiling = s.tiling;
    // Multisampled images are render targets (and not host-copied).
    i.usage = VK_IMAGE_USAGE_SAMPLED_BIT | (s.storage ? VK_IMAGE_USAGE_STORAGE_BIT : 0) |
              (s.samples > 1 ? VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT
                             : s.host ? VK_IMAGE_USAGE_HOST_TRANSFER_BIT : 0) |
              (s.copied ? VK_IMAGE_USAGE_TRANSFER_DST_BIT : 0);
    VkImage img = VK_NULL_HANDLE;
    EXPECT_EQ(d().CreateImage(device(), &i, nullptr, &img), VK_SUCCESS);
    images.push_back(img);
    VkImageMemoryRequirementsInfo2 ri = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2, nullptr, img};
    VkMemoryRequirements2 req = {VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2};
    d().GetImageMemoryRequirements2(device(), &ri, &req);
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.memoryRequirements.size,
                               host_visible_type()};
    VkDeviceMemory mem = VK_NULL_HANDLE;
    EXPECT_EQ(d().AllocateMemory(device(), &ai, nullptr, &mem), VK_SUCCESS);
    mems.push_back(mem);
    VkBindImageMemoryInfo bind = {VK_STRUCTURE_TYPE_BIND_IMAGE_MEMORY_INFO, nullptr, img, mem, 0};
    EXPECT_EQ(d().BindImageMemory2(device(), 1, &bind), VK_SUCCESS);
    ko_image *image = ko_image_from_handle(img);
    if (!s.host) return image;
    // The references read and write texels uncompressed.
    EXPECT_FALSE(image->ubwc_enabled);
    void *p = image->map;
    // Only host-copied images are mapped by the driver.
    if (!p) {
      EXPECT_EQ(d().MapMemory(device(), mem, 0, VK_WHOLE_SIZE, 0, &p), VK_SUCCESS);
    }
    EXPECT_NE(p, nullptr);
    maps.push_back({image, static_cast<uint8_t *>(p)});
    return image;
  }

  zpl_ubwc_config cfg() const {
    return {pdev->ubwc_highest_bank_bit, uint32_t(pdev->ubwc_bank_swizzle_levels),
            zpl_macrotile_mode(pdev->ubwc_macrotile_mode)};
  }

  // One layer (or 3D slice) of a level as packed rows, through the layout
  // library: written into the image, or read from it.
  void level_io(ko_image *image, uint32_t level, uint32_t layer, bytes &packed, bool write) {
    const zpl_layout &l = image->layout[0];
    const uint32_t w = zpl_minify(l.width, level), h = zpl_minify(l.height, level);
    packed.resize(size_t(w) * h * l.cpp);
    uint8_t *map = nullptr;
    for (const auto &m : maps)
      if (m.first == image) map = m.second;
    uint8_t *base = map + zpl_layer_offset(&l, level, layer);
    const zpl_ubwc_config c = cfg();
    if (zpl_level_tile_mode(&l, level) == TILE6_LINEAR) {
      for (uint32_t r = 0; r < h; r++) {
        uint8_t *row = base + size_t(r) * zpl_level_pitch(&l, level), *p = &packed[size_t(r) * w * l.cpp];
        write ? memcpy(row, p, size_t(w) * l.cpp) : memcpy(p, row, size_t(w) * l.cpp);
      }
    } else if (write) {
      zpl6_memcpy_linear_to_tiled(0, 0, w, h, base, packed.data(), &l, level, w * l.cpp, &c);
    } else {
      zpl6_memcpy_tiled_to_linear(0, 0, w, h, base, packed.data(), &l, level, w * l.cpp, &c);
    }
  }

  // The pipeline over the bindings, the output buffer last; dispatched
  // `groups` times with the shader's own local size.
  void build(const std::string &glsl, std::vector<Binding> bindings, VkDeviceSize out_size, const uint32_t groups[3]) {
    const std::vector<uint32_t> spirv = compile_glsl(glsl, "comp");
    ASSERT_FALSE(spirv.empty()) << glsl;
    std::vector<VkDescriptorSetLayoutBinding> lb;
    for (uint32_t i = 0; i <= bindings.size(); i++) {
      const VkDescriptorType t = i < bindings.size() ? bindings[i].type : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
      lb.push_back({i, t, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr});
    }
    ASSERT_NO_FATAL_FAILURE(create_pipeline(spirv, lb));

    VkBuffer out = VK_NULL_HANDLE;
    result = host_buffer(out_size, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, out);
    ASSERT_NE(result, nullptr);
    memset(result, 0xcd, out_size);

    ASSERT_NO_FATAL_FAILURE(allocate_set({{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1},
                                          {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 4},
                                          {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 4}}));
    std::vector<VkDescriptorImageInfo> infos(bindings.size());
    std::vector<VkWriteDescriptorSet> writes;
    for (uint32_t i = 0; i < bindings.size(); i++) {
      const ImageSpec &s = bindings[i].image;
      VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO, nullptr, 0, images_for_views[i], s.view,
                                  s.format};
      vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, s.base_level, s.levels - s.base_level, 0, s.layers};
      if (s.format == VK_FORMAT_D32_SFLOAT || s.format == VK_FORMAT_D16_UNORM)
        vi.subresourceRange.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
      VkImageView v = VK_NULL_HANDLE;
      ASSERT_EQ(d().CreateImageView(device(), &vi, nullptr, &v), VK_SUCCESS);
      views.push_back(v);
      VkSampler smp = VK_NULL_HANDLE;
      if (bindings[i].type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER) {
        ASSERT_EQ(d().CreateSampler(device(), &bindings[i].sampler, nullptr, &smp), VK_SUCCESS);
        samplers.push_back(smp);
      }
      infos[i] = {smp, v, VK_IMAGE_LAYOUT_GENERAL};
      VkWriteDescriptorSet w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, i, 0, 1, bindings[i].type};
      w.pImageInfo = &infos[i];
      writes.push_back(w);
    }
    const VkDescriptorBufferInfo bo = {out, 0, VK_WHOLE_SIZE};
    VkWriteDescriptorSet w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, uint32_t(bindings.size()), 0, 1,
                              VK_DESCRIPTOR_TYPE_STORAGE_BUFFER};
    w.pBufferInfo = &bo;
    writes.push_back(w);
    d().UpdateDescriptorSets(device(), uint32_t(writes.size()), writes.data(), 0, nullptr);

    record_dispatch(groups[0], groups[1], groups[2]);
  }

  // Records `commands` into a command buffer of their own, submits it and
  // waits; the fault text, or "".
  std::string run_commands(const std::function<void(VkCommandBuffer)> &commands) {
    VkCommandPoolCreateInfo cpi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
    VkCommandPool pool = VK_NULL_HANDLE;
    EXPECT_EQ(d().CreateCommandPool(device(), &cpi, nullptr, &pool), VK_SUCCESS);
    VkCommandBufferAllocateInfo cai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                       VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    VkCommandBuffer c = VK_NULL_HANDLE;
    EXPECT_EQ(d().AllocateCommandBuffers(device(), &cai, &c), VK_SUCCESS);
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    EXPECT_EQ(d().BeginCommandBuffer(c, &bi), VK_SUCCESS);
    commands(c);
    EXPECT_EQ(d().EndCommandBuffer(c), VK_SUCCESS);
    VkFenceCreateInfo fi = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    VkFence f = VK_NULL_HANDLE;
    EXPECT_EQ(d().CreateFence(device(), &fi, nullptr, &f), VK_SUCCESS);
    VkCommandBufferSubmitInfo cbi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, nullptr, c, 0};
    VkSubmitInfo2 si = {VK_STRUCTURE_TYPE_SUBMIT_INFO_2, nullptr, 0, 0, nullptr, 1, &cbi, 0, nullptr};
    EXPECT_EQ(d().QueueSubmit2(queue, 1, &si, f), VK_SUCCESS);
    d().WaitForFences(device(), 1, &f, VK_TRUE, UINT64_MAX);
    ko_queue *q = ko_queue_from_handle(queue);
    ombrel_kgsl_submission *sub = ombrel_kgsl_submission_get(q->msm_queue_id, q->fence.load());
    const std::string why = !sub ? "no submission" : sub->faulted ? sub->fault : !sub->executed ? "not executed" : "";
    if (sub) ombrel_kgsl_submission_free(sub);
    d().DestroyFence(device(), f, nullptr);
    d().DestroyCommandPool(device(), pool, nullptr);
    return why;
  }

  // A host-visible buffer of `size` bytes, mapped (null where a step failed).
  uint8_t *host_buffer(VkDeviceSize size, VkBufferUsageFlags usage, VkBuffer &b) {
    VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = size;
    bi.usage = usage;
    EXPECT_EQ(d().CreateBuffer(device(), &bi, nullptr, &b), VK_SUCCESS);
    buffers.push_back(b);
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, (size + 4095) & ~4095ull,
                               host_visible_type()};
    VkDeviceMemory mem = VK_NULL_HANDLE;
    EXPECT_EQ(d().AllocateMemory(device(), &ai, nullptr, &mem), VK_SUCCESS);
    mems.push_back(mem);
    VkBindBufferMemoryInfo bind = {VK_STRUCTURE_TYPE_BIND_BUFFER_MEMORY_INFO, nullptr, b, mem, 0};
    EXPECT_EQ(d().BindBufferMemory2(device(), 1, &bind), VK_SUCCESS);
    void *p = nullptr;
    EXPECT_EQ(d().MapMemory(device(), mem, 0, VK_WHOLE_SIZE, 0, &p), VK_SUCCESS);
    return static_cast<uint8_t *>(p);
  }

  // A host-visible buffer holding `data`.
  VkBuffer source_buffer(const bytes &data) {
    VkBuffer b = VK_NULL_HANDLE;
    if (uint8_t *p = host_buffer(data.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, b))
      memcpy(p, data.data(), data.size());
    return b;
  }

  // Images in binding order, created before build().
  ko_image *add_image(const ImageSpec &s) {
    ko_image *i = make_image(s);
    images_for_views.push_back(images.back());
    return i;
  }

  float out_f(size_t i) const {
    float f;
    memcpy(&f, result + 4 * i, 4);
    return f;
  }
  uint32_t out_u(size_t i) const {
    uint32_t u;
    memcpy(&u, result + 4 * i, 4);
    return u;
  }

  bool cubic = false;
  std::vector<VkImage> images, images_for_views;
  std::vector<VkImageView> views;
  std::vector<VkSampler> samplers;
  std::vector<VkBuffer> buffers;
  std::vector<VkDeviceMemory> mems;
  std::vector<std::pair<ko_image *, uint8_t *>> maps; // where the host reaches each image
  uint8_t *result = nullptr;
};

// ------------------------------------------------------------ formats

// How the CPU reference reads one texel of a format: channels, their bits
// and kind.
enum class Kind { unorm, snorm, uint, sint, sfloat };
struct FormatCase {
  VkFormat format;
  const char *qualifier, *prefix; // GLSL image format and gimage prefix ("", "u", "i")
  unsigned channels, bits;
  Kind kind;
};

const FormatCase kFormats[] = {
    {VK_FORMAT_R8_UNORM, "r8", "", 1, 8, Kind::unorm},
    {VK_FORMAT_R8G8B8A8_UNORM, "rgba8", "", 4, 8, Kind::unorm},
    {VK_FORMAT_R8G8B8A8_SNORM, "rgba8_snorm", "", 4, 8, Kind::snorm},
    {VK_FORMAT_R8G8B8A8_UINT, "rgba8ui", "u", 4, 8, Kind::uint},
    {VK_FORMAT_R16_UINT, "r16ui", "u", 1, 16, Kind::uint},
    {VK_FORMAT_R16G16_SINT, "rg16i", "i", 2, 16, Kind::sint},
    {VK_FORMAT_R16G16B16A16_SFLOAT, "rgba16f", "", 4, 16, Kind::sfloat},
    {VK_FORMAT_R16G16B16A16_UNORM, "rgba16", "", 4, 16, Kind::unorm},
    {VK_FORMAT_R32_UINT, "r32ui", "u", 1, 32, Kind::uint},
    {VK_FORMAT_R32G32_SFLOAT, "rg32f", "", 2, 32, Kind::sfloat},
    {VK_FORMAT_R32G32B32A32_SINT, "rgba32i", "i", 4, 32, Kind::sint},
};

// Channel c of a packed texel as the shader sees it (float bits or the
// integer), missing channels as (0, 0, 0, 1).
uint32_t reference_channel(const FormatCase &f, const uint8_t *texel, unsigned c) {
  const bool is_int = f.kind == Kind::uint || f.kind == Kind::sint;
  if (c >= f.channels) {
    const float one = 1.0f;
    uint32_t b;
    memcpy(&b, &one, 4);
    return c == 3 ? (is_int ? 1u : b) : 0u;
  }
  uint32_t raw = 0;
  memcpy(&raw, texel + c * f.bits / 8, f.bits / 8);
  const int64_t sx = f.bits == 32 ? int32_t(raw) : int32_t(raw << (32 - f.bits)) >> (32 - f.bits);
  const double max = f.bits == 32 ? 4294967295.0 : double((1ull << f.bits) - 1);
  float v = 0;
  switch (f.kind) {
  case Kind::uint: return raw;
  case Kind::sint: return uint32_t(sx);
  case Kind::unorm: v = float(raw / max); break;
  case Kind::snorm: v = std::max(-1.0f, float(sx / double((1ull << (f.bits - 1)) - 1))); break;
  case Kind::sfloat:
    if (f.bits == 16) v = _zuna_half_to_float(uint16_t(raw));
    else memcpy(&v, &raw, 4);
    break;
  }
  uint32_t b;
  memcpy(&b, &v, 4);
  return b;
}

// Texel bytes that survive a read and a write unchanged: no NaNs, no
// snorm minimum (which reads as the next value up).
bytes texel_pattern(const FormatCase &f, size_t texels, uint32_t seed) {
  std::mt19937 rng(seed);
  const unsigned cpp = f.channels * f.bits / 8;
  bytes b(texels * cpp);
  for (size_t t = 0; t < texels; t++)
    for (unsigned c = 0; c < f.channels; c++) {
      uint8_t *p = &b[t * cpp + c * f.bits / 8];
      if (f.kind == Kind::sfloat) {
        const float v = float(int(rng() % 2001) - 1000) / 64.0f;
        if (f.bits == 16) {
          const uint16_t h = _zuna_float_to_half(v);
          memcpy(p, &h, 2);
        } else {
          memcpy(p, &v, 4);
        }
        continue;
      }
      uint32_t r = rng();
      if (f.kind == Kind::snorm) {
        const uint32_t top = 1u << (f.bits - 1);
        if ((r & ((top << 1) - 1)) == top) r++;
      }
      memcpy(p, &r, f.bits / 8);
    }
  return b;
}

// The image kinds of the storage tests: view type, extent and layers, and
// the GLSL image type with its coordinate.
struct KindCase {
  const char *name;
  ImageSpec spec;
  const char *glsl_type, *coord, *mirror;
};

const KindCase kKinds[] = {
    {"2d_tiled", {VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_UNDEFINED, 40, 24}, "image2D", "ivec2(g.xy)",
     "ivec2(W - 1 - int(g.x), g.y)"},
    {"2d_linear", {VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_UNDEFINED, 24, 8, 1, 1, 1, VK_IMAGE_TILING_LINEAR}, "image2D",
     "ivec2(g.xy)", "ivec2(W - 1 - int(g.x), g.y)"},
    {"2d_array", {VK_IMAGE_VIEW_TYPE_2D_ARRAY, VK_FORMAT_UNDEFINED, 32, 16, 1, 3}, "image2DArray", "ivec3(g)",
     "ivec3(W - 1 - int(g.x), g.y, g.z)"},
    {"3d", {VK_IMAGE_VIEW_TYPE_3D, VK_FORMAT_UNDEFINED, 16, 16, 4}, "image3D", "ivec3(g)",
     "ivec3(W - 1 - int(g.x), g.y, g.z)"},
    {"1d_array", {VK_IMAGE_VIEW_TYPE_1D_ARRAY, VK_FORMAT_UNDEFINED, 64, 1, 1, 2}, "image1DArray", "ivec2(g.xz)",
     "ivec2(W - 1 - int(g.x), g.z)"},
    {"cube", {VK_IMAGE_VIEW_TYPE_CUBE, VK_FORMAT_UNDEFINED, 16, 16, 1, 6}, "imageCube", "ivec3(g)",
     "ivec3(W - 1 - int(g.x), g.y, g.z)"},
};

uint32_t layers_of(const ImageSpec &s) { return s.view == VK_IMAGE_VIEW_TYPE_3D ? s.depth : s.layers; }

// Every texel is loaded (its values go to the buffer) and stored mirrored
// along x into a second image of the same kind and format.
TEST_P(ImageGpu, StorageLoadsAndStoresGoThroughTheFormatInEveryKindAndTiling) {
  for (const KindCase &k : kKinds)
    for (const FormatCase &f : kFormats) {
      SCOPED_TRACE(std::string(k.name) + " " + f.qualifier);
      TearDown();
      SetUp();
      ImageSpec s = k.spec;
      s.format = f.format;
      ko_image *src = add_image(s), *dst = add_image(s);
      const uint32_t w = s.width, h = s.height, layers = layers_of(s), cpp = f.channels * f.bits / 8;
      std::vector<bytes> put(layers);
      for (uint32_t z = 0; z < layers; z++) {
        put[z] = texel_pattern(f, size_t(w) * h, z * 77 + 1);
        level_io(src, 0, z, put[z], true);
        bytes zero(put[z].size(), 0);
        level_io(dst, 0, z, zero, true);
      }
      const std::string vec = std::string(f.prefix) + "vec4";
      const std::string glsl = std::string("#version 450\nlayout(local_size_x = 8, local_size_y = ") +
                               (h == 1 ? "1" : "8") + ") in;\n" + "layout(set = 0, binding = 0, " + f.qualifier +
                               ") uniform readonly " + f.prefix + k.glsl_type + " src;\n" +
                               "layout(set = 0, binding = 1, " + f.qualifier + ") uniform writeonly " + f.prefix +
                               k.glsl_type + " dst;\n" + "layout(std430, set = 0, binding = 2) buffer Out { " + vec +
                               " r[]; };\nconst int W = " + std::to_string(w) + ";\n" +
                               "void main() {\n  uvec3 g = gl_GlobalInvocationID;\n  " + vec +
                               " v = imageLoad(src, " + k.coord + ");\n  r[(g.z * " + std::to_string(h) +
                               "u + g.y) * " + std::to_string(w) + "u + g.x] = v;\n  imageStore(dst, " + k.mirror +
                               ", v);\n}\n";
      const uint32_t groups[3] = {w / 8, h == 1 ? 1 : h / 8, layers};
      std::vector<Binding> b(2, Binding{VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, s, {}});
      build(glsl, b, size_t(w) * h * layers * 16, groups);
      if (HasFatalFailure()) return;
      ASSERT_EQ(submit(), "");
      unsigned failures = 0;
      for (uint32_t z = 0; z < layers && failures < 8; z++) {
        bytes got;
        level_io(dst, 0, z, got, false);
        for (uint32_t y = 0; y < h && failures < 8; y++)
          for (uint32_t x = 0; x < w && failures < 8; x++) {
            const uint8_t *t = &put[z][(size_t(y) * w + x) * cpp];
            const size_t cell = ((size_t(z) * h + y) * w + x) * 4;
            for (unsigned c = 0; c < 4; c++)
              if (out_u(cell + c) != reference_channel(f, t, c)) {
                ADD_FAILURE() << "load of (" << x << ", " << y << ", " << z << ") channel " << c << " = 0x"
                              << std::hex << out_u(cell + c) << ", want 0x" << reference_channel(f, t, c);
                failures++;
              }
            if (memcmp(&got[(size_t(y) * w + (w - 1 - x)) * cpp], t, cpp)) {
              ADD_FAILURE() << "store mirrored of (" << x << ", " << y << ", " << z << ") differs";
              failures++;
            }
          }
      }
    }
}

// Image stores and loads in a branch that every fiber of a workgroup (one
// wave) skips: the bottom half's waves access nothing, the top half's store
// and load as usual.
TEST_P(ImageGpu, ImageAccessesInABranchNoFiberTakes) {
  ImageSpec s{VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R32_UINT, 32, 32, 1, 1};
  ko_image *img = add_image(s);
  bytes zero(32 * 32 * 4, 0);
  level_io(img, 0, 0, zero, true);
  const std::string glsl = "#version 450\nlayout(local_size_x = 8, local_size_y = 8) in;\n"
                           "layout(set = 0, binding = 0, r32ui) uniform uimage2D img;\n"
                           "layout(std430, set = 0, binding = 1) buffer Out { uint r[]; };\n"
                           "void main() {\n  ivec2 p = ivec2(gl_GlobalInvocationID.xy);\n  uint v = 0xdeadu;\n"
                           "  if (p.y < 16) {\n    imageStore(img, p, uvec4(uint(p.x + 1)));\n"
                           "    v = imageLoad(img, p).x;\n  }\n  r[p.y * 32 + p.x] = v;\n}\n";
  const uint32_t groups[3] = {4, 4, 1};
  build(glsl, {Binding{VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, s, {}}}, 32 * 32 * 4, groups);
  if (HasFatalFailure()) return;
  ASSERT_EQ(submit(), "");
  bytes got;
  level_io(img, 0, 0, got, false);
  for (uint32_t y = 0; y < 32; y++)
    for (uint32_t x = 0; x < 32; x++) {
      uint32_t t;
      memcpy(&t, &got[(y * 32 + x) * 4], 4);
      ASSERT_EQ(t, y < 16 ? x + 1 : 0u) << x << ", " << y;
      ASSERT_EQ(out_u(y * 32 + x), y < 16 ? x + 1 : 0xdeadu) << x << ", " << y;
    }
}

// A storage image without host transfers has UBWC where the GPU offers it
// for storage (A7XX and A8XX): each invocation's store marks its block as
// stored uncompressed and its load of the texel reads back what it stored.
// Where the stores cover only the top half (every invocation stores the
// texel of its row modulo 16), a load of the bottom half meets blocks no
// writer marked and faults by name.
TEST_P(ImageGpu, UbwcStorageImagesReadBackWhatTheirStoresMarked) {
  const bool ubwc = strcmp(GetParam(), "630") != 0;
  for (uint32_t stored_rows : {32u, 16u}) {
    SCOPED_TRACE(stored_rows);
    TearDown();
    SetUp();
    ImageSpec s{VK_IMAGE_VIEW_TYPE_2D_ARRAY, VK_FORMAT_R32_UINT, 32, 32, 1, 1};
    s.host = false;
    ko_image *img = add_image(s);
    EXPECT_EQ(img->layout[0].ubwc, ubwc);
    const std::string glsl = "#version 450\nlayout(local_size_x = 8, local_size_y = 8) in;\n"
                             "layout(set = 0, binding = 0, r32ui) uniform uimage2DArray img;\n"
                             "layout(std430, set = 0, binding = 1) buffer Out { uint r[]; };\n"
                             "void main() {\n  ivec3 p = ivec3(gl_GlobalInvocationID.xy, 0);\n"
                             "  ivec3 q = ivec3(p.x, p.y % " + std::to_string(stored_rows) + ", 0);\n"
                             "  imageStore(img, q, uvec4(uint(q.y * 32 + q.x) * 2654435761u));\n"
                             "  r[p.y * 32 + p.x] = imageLoad(img, p).x;\n}\n";
    const uint32_t groups[3] = {4, 4, 1};
    build(glsl, {Binding{VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, s, {}}}, 32 * 32 * 4, groups);
    if (HasFatalFailure()) return;
    const std::string fault = submit();
    if (stored_rows < 32 && ubwc) {
      EXPECT_NE(fault.find("UBWC block of pixel (0, 16) layer 0 has flag 0x00"), std::string::npos) << fault;
      EXPECT_NE(fault.find("a compressed block is not simulated"), std::string::npos) << fault;
      continue;
    }
    ASSERT_EQ(fault, "");
    for (uint32_t i = 0; i < 32 * stored_rows; i++) ASSERT_EQ(out_u(i), i * 2654435761u) << i;
  }
}

// A level of a UBWC image stored alone through a storage view of its own
// (whose descriptor the driver gives that level's data and flags), then
// fetched through one sampled view of all levels, whose descriptor places
// only level 0: the texture unit finds a later level's data at whole pages
// and its flags after the earlier levels', as the layout put them; flags of
// another level, which no store marked, would fault.
TEST_P(ImageGpu, UbwcLevelsLieWhereTheLayoutPutsThem) {
  const bool ubwc = strcmp(GetParam(), "630") != 0;
  constexpr uint32_t levels = 3;
  for (uint32_t level = 0; level < levels; level++) {
    SCOPED_TRACE(level);
    TearDown();
    SetUp();
    ImageSpec s{VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R32_UINT, 64, 32, 1, 1, levels};
    s.host = false;
    ko_image *img = add_image(s);
    EXPECT_EQ(img->layout[0].ubwc, ubwc);
    ImageSpec one = s;
    one.base_level = level;
    VkSamplerCreateInfo si = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    si.maxLod = 16;
    images_for_views.push_back(images.back());
    // Each invocation takes one texel of the level.
    const std::string l = std::to_string(level);
    const std::string glsl =
        "#version 450\nlayout(local_size_x = 8, local_size_y = 8) in;\n"
        "layout(set = 0, binding = 0, r32ui) uniform writeonly uimage2D one;\n"
        "layout(set = 0, binding = 1) uniform usampler2D tex;\n"
        "layout(std430, set = 0, binding = 2) buffer Out { uint r[]; };\n"
        "void main() {\n  ivec2 q = ivec2(gl_GlobalInvocationID.xy) >> " + l + ";\n"
        "  imageStore(one, q, uvec4(uint(q.y * 64 + q.x) * 2654435761u));\n"
        "  memoryBarrierImage();\n  barrier();\n"
        "  r[gl_GlobalInvocationID.y * 64u + gl_GlobalInvocationID.x] = texelFetch(tex, q, " + l + ").x;\n}\n";
    const uint32_t groups[3] = {8, 4, 1};
    build(glsl, {Binding{VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, one, {}}, Binding{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, s, si}},
          64 * 32 * 4, groups);
    if (HasFatalFailure()) return;
    ASSERT_EQ(submit(), "");
    unsigned failures = 0;
    for (uint32_t y = 0; y < 32; y++)
      for (uint32_t x = 0; x < 64 && failures < 8; x++) {
        const uint32_t qx = x >> level, qy = y >> level, want = (qy * 64 + qx) * 2654435761u;
        if (out_u(y * 64 + x) != want && ++failures)
          ADD_FAILURE() << "texel (" << qx << ", " << qy << ") = 0x" << std::hex << out_u(y * 64 + x) << ", want 0x"
                        << want;
      }
  }
}

// The same for a 3D image of several levels (UBWC on A8XX only): each level
// written alone, by the stores of a 3D storage view of its own or by a copy
// from a buffer (the 2D engine, slice by slice), then read through one
// sampled view of all levels by fetches and nearest lookups. The texture unit
// finds a later level's slices at the layout's shrinking slice sizes and its
// flags as one flag slice per depth slice after all the earlier levels'; the
// rows of 260 high levels make the flag slices halve from level 0 to 1, so a
// flag slice stride or level start taken from another level meets flags no
// writer marked. The last level is too narrow to be tiled and has no flags.
TEST_P(ImageGpu, Ubwc3dLevelsLieWhereTheLayoutPutsThem) {
  const bool ubwc = strcmp(GetParam(), "830") == 0;
  constexpr uint32_t levels = 4, W = 64, H = 260, D = 4;
  auto value = [](uint32_t x, uint32_t y, uint32_t z, uint32_t level) {
    return ((z * 512 + y) * 64 + x) * 2654435761u + level;
  };
  for (bool copy : {false, true})
    for (uint32_t level = 0; level < levels; level++) {
      SCOPED_TRACE(std::string(copy ? "copy" : "store") + " level " + std::to_string(level));
      TearDown();
      SetUp();
      ImageSpec s{VK_IMAGE_VIEW_TYPE_3D, VK_FORMAT_R32_UINT, W, H, D, 1, levels};
      s.host = false;
      s.copied = copy;
      ko_image *img = add_image(s);
      const zpl_layout &lay = img->layout[0];
      EXPECT_EQ(lay.ubwc, ubwc);
      if (ubwc) {
        EXPECT_GT(lay.ubwc_levels[0].slice_size, lay.ubwc_levels[1].slice_size);
        EXPECT_NE(lay.ubwc_levels[2].slice_size, 0u);
        EXPECT_EQ(lay.ubwc_levels[3].slice_size, 0u);
      }
      ImageSpec one = s;
      one.base_level = level;
      VkSamplerCreateInfo si = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
      si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
      si.maxLod = 16;
      images_for_views.push_back(images.back());
      const uint32_t w = zpl_minify(W, level), h = zpl_minify(H, level), dd = zpl_minify(D, level);
      if (copy) {
        bytes data(size_t(w) * h * dd * 4);
        for (uint32_t z = 0; z < dd; z++)
          for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++) {
              const uint32_t v = value(x, y, z, level);
              memcpy(&data[((size_t(z) * h + y) * w + x) * 4], &v, 4);
            }
        const VkBuffer src = source_buffer(data);
        const VkImage image = images.back();
        ASSERT_EQ(run_commands([&](VkCommandBuffer c) {
                    VkImageMemoryBarrier2 ib = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
                    ib.srcStageMask = VK_PIPELINE_STAGE_2_NONE;
                    ib.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
                    ib.dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
                    ib.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
                    ib.newLayout = VK_IMAGE_LAYOUT_GENERAL;
                    ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
                    ib.image = image;
                    ib.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, levels, 0, 1};
                    VkDependencyInfo di = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
                    di.imageMemoryBarrierCount = 1;
                    di.pImageMemoryBarriers = &ib;
                    d().CmdPipelineBarrier2(c, &di);
                    VkBufferImageCopy r = {};
                    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, 1};
                    r.imageExtent = {w, h, dd};
                    d().CmdCopyBufferToImage(c, src, image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
                    VkMemoryBarrier2 mb = {VK_STRUCTURE_TYPE_MEMORY_BARRIER_2, nullptr, VK_PIPELINE_STAGE_2_COPY_BIT,
                                           VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                                           VK_ACCESS_2_SHADER_SAMPLED_READ_BIT};
                    di = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
                    di.memoryBarrierCount = 1;
                    di.pMemoryBarriers = &mb;
                    d().CmdPipelineBarrier2(c, &di);
                  }),
                  "");
      }
      const std::string l = std::to_string(level), size = "uvec3(" + std::to_string(w) + ", " + std::to_string(h) +
                                                           ", " + std::to_string(dd) + ")";
      const std::string glsl =
          "#version 450\nlayout(local_size_x = 8, local_size_y = 8) in;\n"
          "layout(set = 0, binding = 0, r32ui) uniform writeonly uimage3D one;\n"
          "layout(set = 0, binding = 1) uniform usampler3D tex;\n"
          "layout(std430, set = 0, binding = 2) buffer Out { uint r[]; };\n"
          "void main() {\n  uvec3 q = gl_GlobalInvocationID, size = " + size + ";\n"
          "  bool inside = all(lessThan(q, size));\n"
          "  uint v = ((q.z * 512u + q.y) * 64u + q.x) * 2654435761u + " + l + "u;\n" +
          (copy ? "" : "  if (inside) imageStore(one, ivec3(q), uvec4(v));\n  memoryBarrierImage();\n  barrier();\n") +
          "  if (!inside) return;\n"
          "  uint o = 2u * ((q.z * size.y + q.y) * size.x + q.x);\n"
          "  r[o] = texelFetch(tex, ivec3(q), " + l + ").x;\n"
          "  r[o + 1u] = textureLod(tex, (vec3(q) + 0.5) / vec3(size), " + l + ".0).x;\n}\n";
      const uint32_t groups[3] = {(w + 7) / 8, (h + 7) / 8, dd};
      build(glsl,
            {Binding{VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, one, {}}, Binding{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, s, si}},
            size_t(w) * h * dd * 8, groups);
      if (HasFatalFailure()) return;
      ASSERT_EQ(submit(), "");
      unsigned failures = 0;
      for (uint32_t z = 0; z < dd; z++)
        for (uint32_t y = 0; y < h; y++)
          for (uint32_t x = 0; x < w && failures < 8; x++) {
            const uint32_t want = value(x, y, z, level);
            const size_t o = 2 * ((size_t(z) * h + y) * w + x);
            for (unsigned k = 0; k < 2; k++)
              if (out_u(o + k) != want && ++failures)
                ADD_FAILURE() << (k ? "lookup" : "fetch") << " of texel (" << x << ", " << y << ", " << z
                              << ") = 0x" << std::hex << out_u(o + k) << ", want 0x" << want;
          }
    }
}

// ------------------------------------------------------------ atomics

TEST_P(ImageGpu, ImageAtomicsReturnTheOldTexelAndLeaveTheCombinedOne) {
  for (bool signed_image : {false, true}) {
    SCOPED_TRACE(signed_image ? "r32i" : "r32ui");
    TearDown();
    SetUp();
    ImageSpec s{VK_IMAGE_VIEW_TYPE_2D_ARRAY, signed_image ? VK_FORMAT_R32_SINT : VK_FORMAT_R32_UINT, 32, 16, 1, 11};
    ko_image *img = add_image(s);
    const uint32_t w = s.width, h = s.height, kinds = s.layers;
    auto initial = [](uint32_t x, uint32_t y, uint32_t k) { return (x * 2654435761u) ^ (y * 40503u) ^ (k << 28); };
    auto data = [](uint32_t x, uint32_t y) { return (x * 97u + y * 1013u) * 0x9e3779b9u; };
    for (uint32_t k = 0; k < kinds; k++) {
      bytes layer(size_t(w) * h * 4);
      for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
          const uint32_t v = initial(x, y, k);
          memcpy(&layer[(size_t(y) * w + x) * 4], &v, 4);
        }
      level_io(img, 0, k, layer, true);
    }
    const char *t = signed_image ? "int" : "uint", *p = signed_image ? "i" : "u";
    const std::string glsl = std::string("#version 450\nlayout(local_size_x = 8, local_size_y = 8) in;\n") +
                             "layout(set = 0, binding = 0, " + (signed_image ? "r32i" : "r32ui") + ") uniform " + p +
                             "image2DArray img;\n" +
                             "layout(std430, set = 0, binding = 1) buffer Out { " + t + " r[]; };\n" +
                             "void main() {\n  uvec2 g = gl_GlobalInvocationID.xy;\n" +
                             "  uint x = (g.x * 97u + g.y * 1013u) * 0x9e3779b9u;\n  " + t + " v = " + t + "(x);\n" +
                             "  uint o = (g.y * 32u + g.x) * 11u;\n" +
                             "  r[o + 0u] = imageAtomicAdd(img, ivec3(g, 0), v);\n" +
                             "  r[o + 1u] = imageAtomicMin(img, ivec3(g, 1), v);\n" +
                             "  r[o + 2u] = imageAtomicMax(img, ivec3(g, 2), v);\n" +
                             "  r[o + 3u] = imageAtomicAnd(img, ivec3(g, 3), v);\n" +
                             "  r[o + 4u] = imageAtomicOr(img, ivec3(g, 4), v);\n" +
                             "  r[o + 5u] = imageAtomicXor(img, ivec3(g, 5), v);\n" +
                             "  r[o + 6u] = imageAtomicExchange(img, ivec3(g, 6), v);\n" +
                             "  " + t + " seen = imageLoad(img, ivec3(g, 7)).x;\n" +
                             "  r[o + 7u] = imageAtomicCompSwap(img, ivec3(g, 7), seen, v);\n" +
                             "  r[o + 8u] = imageAtomicCompSwap(img, ivec3(g, 8), seen, v);\n" +
                             "  r[o + 9u] = imageAtomicAdd(img, ivec3(g, 9), " + t + "(1));\n" +
                             "  r[o + 10u] = imageAtomicAdd(img, ivec3(g, 10), " + t + "(-1));\n}\n";
    const uint32_t groups[3] = {w / 8, h / 8, 1};
    build(glsl, {Binding{VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, s, {}}}, size_t(w) * h * kinds * 4, groups);
    if (HasFatalFailure()) return;
    ASSERT_EQ(submit(), "");
    std::vector<bytes> after(kinds);
    for (uint32_t k = 0; k < kinds; k++) level_io(img, 0, k, after[k], false);
    unsigned failures = 0;
    for (uint32_t y = 0; y < h; y++)
      for (uint32_t x = 0; x < w && failures < 12; x++) {
        const uint32_t v = data(x, y);
        for (uint32_t k = 0; k < kinds; k++) {
          const uint32_t old = initial(x, y, k), seen7 = initial(x, y, 7);
          uint32_t want;
          const bool lt = signed_image ? int32_t(v) < int32_t(old) : v < old;
          switch (k) {
          case 0: want = old + v; break;
          case 1: want = lt ? v : old; break;
          case 2: want = lt ? old : v; break;
          case 3: want = old & v; break;
          case 4: want = old | v; break;
          case 5: want = old ^ v; break;
          case 6: want = v; break;
          case 7: want = v; break;            // compare value matches
          case 8: want = old == seen7 ? v : old; break; // it does not
          case 9: want = old + 1; break;
          default: want = old - 1; break;
          }
          uint32_t left;
          memcpy(&left, &after[k][(size_t(y) * w + x) * 4], 4);
          const uint32_t returned = out_u((size_t(y) * w + x) * kinds + k);
          if (returned != old || left != want) {
            ADD_FAILURE() << "kind " << k << " at (" << x << ", " << y << "): returned " << returned << " (want " << old
                          << "), left " << left << " (want " << want << ")";
            failures++;
          }
        }
      }
  }
}


// ------------------------------------------------------------ sampling

// The sampled texture: RGBA32F, 16x8 with three levels; each channel an
// exact float of the level, the texel and the channel, rising and falling
// across the texture so that a footprint's minimum and maximum move.
constexpr uint32_t kTexW = 16, kTexH = 8, kTexLevels = 3;
float texel_value(uint32_t level, uint32_t x, uint32_t y, unsigned c) {
  return float((x * 13 + y * 7 + c * 5) % 17 * 3 + c * 11 + level * 50) / 64.0f;
}

struct Sampling {
  VkFilter filter;
  VkSamplerMipmapMode mip;
  VkSamplerAddressMode address;
  VkBorderColor border;
  float bias, min_lod, max_lod;
  VkSamplerReductionMode reduction = VK_SAMPLER_REDUCTION_MODE_WEIGHTED_AVERAGE;
};

const float kCustomBorder[4] = {0.25f, -2.0f, 7.5f, 0.125f};

// Vulkan's sampling of the texture, in double precision.
struct Reference {
  Sampling s;
  double border(unsigned c) const {
    switch (s.border) {
    case VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE: return 1.0;
    case VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK: return c == 3 ? 1.0 : 0.0;
    case VK_BORDER_COLOR_FLOAT_CUSTOM_EXT: return kCustomBorder[c];
    default: return 0.0;
    }
  }
  // A texel index through the address mode; -1 for the border.
  int64_t wrap(int64_t i, int64_t size) const {
    switch (s.address) {
    case VK_SAMPLER_ADDRESS_MODE_REPEAT: return ((i % size) + size) % size;
    case VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT: {
      const int64_t t = ((i % (2 * size)) + 2 * size) % (2 * size);
      return t < size ? t : 2 * size - 1 - t;
    }
    case VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE: return std::clamp<int64_t>(i, 0, size - 1);
    case VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER: return i < 0 || i >= size ? -1 : i;
    default: return std::min<int64_t>(i < 0 ? -1 - i : i, size - 1);
    }
  }
  double texel(uint32_t level, int64_t x, int64_t y, unsigned c) const {
    const int64_t w = std::max(kTexW >> level, 1u), h = std::max(kTexH >> level, 1u);
    const int64_t i = wrap(x, w), j = wrap(y, h);
    return i < 0 || j < 0 ? border(c) : texel_value(level, uint32_t(i), uint32_t(j), c);
  }
  // The weighted average, or the minimum or maximum of the values whose
  // weight is not zero.
  double reduce(const double *w, const double *t, unsigned n) const {
    double r = 0;
    bool first = true;
    for (unsigned k = 0; k < n; k++) {
      if (s.reduction == VK_SAMPLER_REDUCTION_MODE_WEIGHTED_AVERAGE) r += w[k] * t[k];
      else if (w[k] != 0) r = first ? t[k] : s.reduction == VK_SAMPLER_REDUCTION_MODE_MIN ? std::min(r, t[k]) : std::max(r, t[k]), first = false;
    }
    return r;
  }
  double filtered(uint32_t level, double u, double v, bool linear, int ox, int oy, unsigned c) const {
    const double w = std::max(kTexW >> level, 1u), h = std::max(kTexH >> level, 1u);
    if (!linear) return texel(level, int64_t(std::floor(u * w)) + ox, int64_t(std::floor(v * h)) + oy, c);
    const double x = u * w - 0.5, y = v * h - 0.5, a = x - std::floor(x), b = y - std::floor(y);
    const int64_t i = int64_t(std::floor(x)) + ox, j = int64_t(std::floor(y)) + oy;
    if (s.filter == VK_FILTER_CUBIC_EXT) {
      // Catmull-Rom weights over texels i - 1 .. i + 2 and j - 1 .. j + 2
      auto weights = [](double t, double *out) {
        out[0] = 0.5 * (-t + 2 * t * t - t * t * t);
        out[1] = 0.5 * (2 - 5 * t * t + 3 * t * t * t);
        out[2] = 0.5 * (t + 4 * t * t - 3 * t * t * t);
        out[3] = 0.5 * (t * t * t - t * t);
      };
      double wa[4], wb[4], wt[16], t[16];
      weights(a, wa), weights(b, wb);
      for (unsigned n = 0; n < 16; n++) {
        wt[n] = wa[n & 3] * wb[n >> 2];
        t[n] = texel(level, i - 1 + int64_t(n & 3), j - 1 + int64_t(n >> 2), c);
      }
      return reduce(wt, t, 16);
    }
    const double wt[4] = {(1 - a) * (1 - b), a * (1 - b), (1 - a) * b, a * b};
    const double t[4] = {texel(level, i, j, c), texel(level, i + 1, j, c), texel(level, i, j + 1, c),
                         texel(level, i + 1, j + 1, c)};
    return reduce(wt, t, 4);
  }
  double sample(double u, double v, double lambda, int ox, int oy, unsigned c) const {
    lambda = std::clamp(lambda + s.bias, double(s.min_lod), double(std::max(s.min_lod, s.max_lod)));
    const bool linear = s.filter != VK_FILTER_NEAREST; // linear or cubic
    if (lambda <= 0) return filtered(0, u, v, linear, ox, oy, c);
    const double top = kTexLevels - 1;
    if (s.mip == VK_SAMPLER_MIPMAP_MODE_NEAREST) {
      const uint32_t l = uint32_t(std::clamp(std::ceil(lambda + 0.5) - 1, 0.0, top));
      return filtered(l, u, v, linear, ox, oy, c);
    }
    const double dl = std::min(lambda, top), f = dl - std::floor(dl);
    const uint32_t l0 = uint32_t(std::floor(dl)), l1 = std::min(l0 + 1, uint32_t(top));
    const double wt[2] = {1 - f, f}, t[2] = {filtered(l0, u, v, linear, ox, oy, c), filtered(l1, u, v, linear, ox, oy, c)};
    return reduce(wt, t, 2);
  }
};

// Lane i's coordinate and level of detail in the shaders below.
double lane_u(uint32_t i) { return float(i % 8u) * 0.37f - 0.9f; }
double lane_v(uint32_t i) { return float(i / 8u % 8u) * 0.29f - 0.7f; }
double lane_lod(uint32_t i) { return float(i % 5u) * 0.6f - 0.5f; }

struct SampleExpr {
  const char *name, *glsl;
  // The expected value of channel c for lane i.
  std::function<double(const Reference &, uint32_t, unsigned)> want;
};

// Texel centres (zero weights beside them), half-way across in x for
// every third lane, at whole levels (zero weight for the next level).
float centre_u(uint32_t i) { return (float(i % 16u) + 0.5f) / 16.0f + (i % 3u == 1u ? 0.5f / 16.0f : 0.0f); }
float centre_v(uint32_t i) { return (float(i / 16u % 8u) + 0.5f) / 8.0f; }

const SampleExpr kExprs[] = {
    {"textureLod at texel centres",
     "textureLod(tex, vec2((float(i % 16u) + 0.5) / 16.0 + (i % 3u == 1u ? 0.5 / 16.0 : 0.0), "
     "(float(i / 16u % 8u) + 0.5) / 8.0), float(i % 3u))",
     [](const Reference &r, uint32_t i, unsigned c) { return r.sample(centre_u(i), centre_v(i), i % 3, 0, 0, c); }},
    {"textureLod", "textureLod(tex, uv, lod)",
     [](const Reference &r, uint32_t i, unsigned c) { return r.sample(lane_u(i), lane_v(i), lane_lod(i), 0, 0, c); }},
    {"textureLodOffset", "textureLodOffset(tex, uv, lod, ivec2(1, -2))",
     [](const Reference &r, uint32_t i, unsigned c) { return r.sample(lane_u(i), lane_v(i), lane_lod(i), 1, -2, c); }},
    {"textureGrad", "textureGrad(tex, uv, vec2(exp2(lod) / 16.0, 0.0), vec2(0.0, exp2(lod - 1.0) / 8.0))",
     [](const Reference &r, uint32_t i, unsigned c) { return r.sample(lane_u(i), lane_v(i), lane_lod(i), 0, 0, c); }},
    {"textureGather", "textureGather(tex, uv, 2)",
     [](const Reference &r, uint32_t i, unsigned c) {
       const double x = lane_u(i) * kTexW - 0.5, y = lane_v(i) * kTexH - 0.5;
       const int64_t x0 = int64_t(std::floor(x)), y0 = int64_t(std::floor(y));
       const int64_t at[4][2] = {{x0, y0 + 1}, {x0 + 1, y0 + 1}, {x0 + 1, y0}, {x0, y0}};
       return r.texel(0, at[c][0], at[c][1], 2);
     }},
    {"texelFetch", "texelFetch(tex, ivec2(i % (16u >> (i % 3u)), (i / 16u) % (8u >> (i % 3u))), int(i % 3u))",
     [](const Reference &, uint32_t i, unsigned c) {
       const uint32_t l = i % 3;
       return double(texel_value(l, i % (16u >> l), (i / 16u) % (8u >> l), c));
     }},
    {"textureSize and levels", "vec4(textureSize(tex, int(i % 3u)), textureQueryLevels(tex), 0.0)",
     [](const Reference &, uint32_t i, unsigned c) {
       const uint32_t l = i % 3;
       const double v[4] = {double(kTexW >> l), double(kTexH >> l), double(kTexLevels), 0.0};
       return v[c];
     }},
};

const Sampling kSamplings[] = {
    {VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, VK_SAMPLER_ADDRESS_MODE_REPEAT,
     VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK, 0, 0, 16},
    {VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR, VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT,
     VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK, 0, 0, 16},
    {VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_NEAREST, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
     VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK, 0.5f, 0, 1.5f},
    {VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER,
     VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE, 0, 0.25f, 16},
    {VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_LINEAR, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER,
     VK_BORDER_COLOR_FLOAT_CUSTOM_EXT, -0.75f, 0, 16},
    {VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_NEAREST, VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE,
     VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK, 0, 0, 16},
    {VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR, VK_SAMPLER_ADDRESS_MODE_REPEAT,
     VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK, 0, 0, 16, VK_SAMPLER_REDUCTION_MODE_MIN},
    {VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER,
     VK_BORDER_COLOR_FLOAT_CUSTOM_EXT, 0, 0, 16, VK_SAMPLER_REDUCTION_MODE_MAX},
    {VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_NEAREST, VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT,
     VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK, 0.25f, 0, 16, VK_SAMPLER_REDUCTION_MODE_MAX},
    {VK_FILTER_CUBIC_EXT, VK_SAMPLER_MIPMAP_MODE_LINEAR, VK_SAMPLER_ADDRESS_MODE_REPEAT,
     VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK, 0, 0, 16},
    {VK_FILTER_CUBIC_EXT, VK_SAMPLER_MIPMAP_MODE_NEAREST, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER,
     VK_BORDER_COLOR_FLOAT_CUSTOM_EXT, 0, 0, 16},
    {VK_FILTER_CUBIC_EXT, VK_SAMPLER_MIPMAP_MODE_LINEAR, VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE,
     VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK, 0, 0, 16, VK_SAMPLER_REDUCTION_MODE_MIN},
};

TEST_P(ImageGpu, SamplingFiltersSelectsLevelsWrapsAndGathersAsTheReference) {
  constexpr uint32_t lanes = 128;
  // VK_EXT_filter_cubic is offered from the A7XX on.
  EXPECT_EQ(cubic, std::string(GetParam()) != "630");
  for (const Sampling &sm : kSamplings)
    for (const SampleExpr &e : kExprs) {
      if (sm.filter == VK_FILTER_CUBIC_EXT && !cubic) continue;
      SCOPED_TRACE(std::string(e.name) + " filter " + std::to_string(sm.filter) + " mip " + std::to_string(sm.mip) +
                   " address " + std::to_string(sm.address) + " border " + std::to_string(sm.border) + " reduction " +
                   std::to_string(sm.reduction));
      TearDown();
      SetUp();
      ImageSpec s{VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R32G32B32A32_SFLOAT, kTexW, kTexH, 1, 1, kTexLevels};
      s.storage = false;
      ko_image *img = add_image(s);
      for (uint32_t l = 0; l < kTexLevels; l++) {
        const uint32_t w = kTexW >> l, h = kTexH >> l;
        bytes level(size_t(w) * h * 16);
        for (uint32_t y = 0; y < h; y++)
          for (uint32_t x = 0; x < w; x++)
            for (unsigned c = 0; c < 4; c++) {
              const float v = texel_value(l, x, y, c);
              memcpy(&level[((size_t(y) * w + x) * 4 + c) * 4], &v, 4);
            }
        level_io(img, l, 0, level, true);
      }
      VkSamplerCustomBorderColorCreateInfoEXT custom = {VK_STRUCTURE_TYPE_SAMPLER_CUSTOM_BORDER_COLOR_CREATE_INFO_EXT};
      memcpy(custom.customBorderColor.float32, kCustomBorder, sizeof kCustomBorder);
      custom.format = VK_FORMAT_R32G32B32A32_SFLOAT;
      VkSamplerCreateInfo si = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
      VkSamplerReductionModeCreateInfo reduction = {VK_STRUCTURE_TYPE_SAMPLER_REDUCTION_MODE_CREATE_INFO, nullptr,
                                                    sm.reduction};
      custom.pNext = &reduction;
      si.pNext = sm.border == VK_BORDER_COLOR_FLOAT_CUSTOM_EXT ? static_cast<void *>(&custom) : &reduction;
      si.magFilter = si.minFilter = sm.filter;
      si.mipmapMode = sm.mip;
      si.addressModeU = si.addressModeV = si.addressModeW = sm.address;
      si.mipLodBias = sm.bias;
      si.minLod = sm.min_lod;
      si.maxLod = sm.max_lod;
      si.borderColor = sm.border;
      const std::string glsl = std::string("#version 450\nlayout(local_size_x = 64) in;\n") +
                               "layout(set = 0, binding = 0) uniform sampler2D tex;\n" +
                               "layout(std430, set = 0, binding = 1) buffer Out { vec4 r[]; };\n" +
                               "void main() {\n  uint i = gl_GlobalInvocationID.x;\n" +
                               "  vec2 uv = vec2(float(i % 8u) * 0.37 - 0.9, float(i / 8u % 8u) * 0.29 - 0.7);\n" +
                               "  float lod = float(i % 5u) * 0.6 - 0.5;\n  r[i] = " + e.glsl + ";\n}\n";
      const uint32_t groups[3] = {lanes / 64, 1, 1};
      build(glsl, {Binding{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, s, si}}, lanes * 16, groups);
      if (HasFatalFailure()) return;
      ASSERT_EQ(submit(), "");
      const Reference ref{sm};
      unsigned failures = 0;
      for (uint32_t i = 0; i < lanes && failures < 6; i++)
        for (unsigned c = 0; c < 4; c++) {
          const double want = e.want(ref, i, c), got = out_f(i * 4 + c);
          if (!(std::fabs(got - want) <= 1e-4 * std::max(1.0, std::fabs(want)))) {
            ADD_FAILURE() << "lane " << i << " (u " << lane_u(i) << ", v " << lane_v(i) << ", lod " << lane_lod(i)
                          << ") channel " << c << " = " << got << ", want " << want;
            failures++;
          }
        }
    }
}

// Depth compare, cube faces and array layers: one level of 8x8 texels,
// each value naming its layer and place.
float layered_value(uint32_t layer, uint32_t x, uint32_t y, unsigned c) {
  return float(layer * 100 + y * 8 + x) + float(c) * 0.25f;
}

// The face and texel a cube direction selects (Vulkan's major-axis table).
void cube_texel(double x, double y, double z, uint32_t size, uint32_t &face, uint32_t &i, uint32_t &j) {
  const double ax = std::fabs(x), ay = std::fabs(y), az = std::fabs(z);
  double sc, tc, ma;
  if (ax >= ay && ax >= az) face = x >= 0 ? 0 : 1, sc = x >= 0 ? -z : z, tc = -y, ma = ax;
  else if (ay >= az) face = y >= 0 ? 2 : 3, sc = x, tc = y >= 0 ? z : -z, ma = ay;
  else face = z >= 0 ? 4 : 5, sc = z >= 0 ? x : -x, tc = -y, ma = az;
  const double s = 0.5 * (sc / ma + 1), t = 0.5 * (tc / ma + 1);
  i = uint32_t(std::clamp<int64_t>(int64_t(std::floor(s * size)), 0, size - 1));
  j = uint32_t(std::clamp<int64_t>(int64_t(std::floor(t * size)), 0, size - 1));
}

struct LayeredCase {
  const char *name;
  ImageSpec spec;
  const char *sampler, *expr;
  VkFilter filter;
  VkCompareOp compare;
  std::function<double(uint32_t lane, unsigned c)> want;
};


const LayeredCase kLayered[] = {
    {"2d array",
     {VK_IMAGE_VIEW_TYPE_2D_ARRAY, VK_FORMAT_R32G32B32A32_SFLOAT, 8, 8, 1, 3},
     "sampler2DArray",
     "textureLod(tex, vec3((float(i % 8u) + 0.5) / 8.0, (float(i / 8u % 8u) + 0.5) / 8.0, float(i % 3u) + 0.2), 0.0)",
     VK_FILTER_NEAREST, VK_COMPARE_OP_NEVER,
     [](uint32_t i, unsigned c) { return double(layered_value(i % 3, i % 8, i / 8 % 8, c)); }},
    {"cube",
     {VK_IMAGE_VIEW_TYPE_CUBE, VK_FORMAT_R32G32B32A32_SFLOAT, 8, 8, 1, 6},
     "samplerCube",
     "textureLod(tex, vec3(float(int(i % 7u) - 3) * 0.31, float(int(i / 7u % 5u) - 2) * 0.41, "
     "((i & 1u) != 0u ? 1.0 : -1.0) * ((i & 2u) != 0u ? 0.7 : 1.0)), 0.0)",
     VK_FILTER_NEAREST, VK_COMPARE_OP_NEVER,
     [](uint32_t i, unsigned c) {
       uint32_t face, x, y;
       cube_texel(float(int(i % 7u) - 3) * 0.31f, float(int(i / 7u % 5u) - 2) * 0.41f,
                  ((i & 1u) ? 1.0f : -1.0f) * ((i & 2u) ? 0.7f : 1.0f), 8, face, x, y);
       return double(layered_value(face, x, y, c));
     }},
    {"depth compare",
     {VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_D32_SFLOAT, 8, 8},
     "sampler2DShadow",
     "vec4(textureLod(tex, vec3((float(i % 8u) + 0.5) / 8.0, (float(i / 8u % 8u) + 0.5) / 8.0, "
     "float(i % 13u) / 64.0), 0.0))",
     VK_FILTER_NEAREST, VK_COMPARE_OP_LESS,
     [](uint32_t i, unsigned c) {
       if (c) return -1.0; // only the first channel is checked
       const double d = layered_value(0, i % 8, i / 8 % 8, 0) / 64.0, ref = float(i % 13u) / 64.0f;
       return ref < d ? 1.0 : 0.0;
     }},
};

TEST_P(ImageGpu, SamplingComparesDepthAndPicksCubeFacesAndLayers) {
  constexpr uint32_t lanes = 128;
  for (const LayeredCase &k : kLayered) {
    SCOPED_TRACE(k.name);
    TearDown();
    SetUp();
    ImageSpec s = k.spec;
    s.storage = false;
    ko_image *img = add_image(s);
    const bool depth = s.format == VK_FORMAT_D32_SFLOAT;
    for (uint32_t layer = 0; layer < s.layers; layer++) {
      bytes texels(size_t(s.width) * s.height * (depth ? 4 : 16));
      for (uint32_t y = 0; y < s.height; y++)
        for (uint32_t x = 0; x < s.width; x++)
          for (unsigned c = 0; c < (depth ? 1u : 4u); c++) {
            const float v = depth ? layered_value(0, x, y, 0) / 64.0f : layered_value(layer, x, y, c);
            memcpy(&texels[((size_t(y) * s.width + x) * (depth ? 1 : 4) + c) * 4], &v, 4);
          }
      level_io(img, 0, layer, texels, true);
    }
    VkSamplerCreateInfo si = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    si.magFilter = si.minFilter = k.filter;
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    si.compareEnable = k.compare != VK_COMPARE_OP_NEVER;
    si.compareOp = k.compare;
    si.maxLod = 16;
    const std::string glsl = std::string("#version 450\nlayout(local_size_x = 64) in;\n") +
                             "layout(set = 0, binding = 0) uniform " + k.sampler + " tex;\n" +
                             "layout(std430, set = 0, binding = 1) buffer Out { vec4 r[]; };\n" +
                             "void main() {\n  uint i = gl_GlobalInvocationID.x;\n  r[i] = " + k.expr + ";\n}\n";
    const uint32_t groups[3] = {lanes / 64, 1, 1};
    build(glsl, {Binding{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, s, si}}, lanes * 16, groups);
    if (HasFatalFailure()) return;
    ASSERT_EQ(submit(), "");
    unsigned failures = 0;
    for (uint32_t i = 0; i < lanes && failures < 6; i++)
      for (unsigned c = 0; c < 4; c++) {
        const double want = k.want(i, c), got = out_f(i * 4 + c);
        if (want < 0) continue;
        if (!(std::fabs(got - want) <= 1e-5 * std::max(1.0, std::fabs(want)))) {
          ADD_FAILURE() << "lane " << i << " channel " << c << " = " << got << ", want " << want;
          failures++;
        }
      }
  }
}

// Cube maps across face edges and corners. The faces' sc, tc and major
// axes (Vulkan's major-axis table) as vectors.
const double kCubeAxes[6][3][3] = {
    {{0, 0, -1}, {0, -1, 0}, {1, 0, 0}},  {{0, 0, 1}, {0, -1, 0}, {-1, 0, 0}}, {{1, 0, 0}, {0, 0, 1}, {0, 1, 0}},
    {{1, 0, 0}, {0, 0, -1}, {0, -1, 0}}, {{1, 0, 0}, {0, -1, 0}, {0, 0, 1}},  {{-1, 0, 0}, {0, -1, 0}, {0, 0, -1}},
};

// The face and face coordinates (s, t in [0, 1]) of a direction.
void cube_st(const double dir[3], uint32_t &face, double &s, double &t) {
  const double ax = std::fabs(dir[0]), ay = std::fabs(dir[1]), az = std::fabs(dir[2]);
  face = ax >= ay && ax >= az ? (dir[0] >= 0 ? 0 : 1) : ay >= az ? (dir[1] >= 0 ? 2 : 3) : (dir[2] >= 0 ? 4 : 5);
  const double *a = kCubeAxes[face][0], *b = kCubeAxes[face][1], *m = kCubeAxes[face][2];
  const double ma = m[0] * dir[0] + m[1] * dir[1] + m[2] * dir[2];
  s = 0.5 * ((a[0] * dir[0] + a[1] * dir[1] + a[2] * dir[2]) / ma + 1);
  t = 0.5 * ((b[0] * dir[0] + b[1] * dir[1] + b[2] * dir[2]) / ma + 1);
}

constexpr uint32_t kCubeSize = 8;

// Texel (i, j) of a face of an 8x8 cube (of cube `cube` of an array), as
// the Vulkan rules' cube edge handling finds it: one texel past an edge,
// the texel that folding the cube over that edge brings there, a quarter
// turn onto the adjacent face; past a corner, the average of the three
// texels that meet at it. Without seamless filtering, clamped to the face.
double cube_ref(uint32_t cube, uint32_t face, int64_t i, int64_t j, unsigned c, bool seamless) {
  const int64_t n = kCubeSize;
  const int64_t ci = std::clamp<int64_t>(i, 0, n - 1), cj = std::clamp<int64_t>(j, 0, n - 1);
  const bool out_i = ci != i, out_j = cj != j;
  if (!seamless || (!out_i && !out_j)) return layered_value(6 * cube + face, uint32_t(ci), uint32_t(cj), c);
  if (out_i && out_j)
    return (cube_ref(cube, face, ci, cj, c, true) + cube_ref(cube, face, i, cj, c, true) +
            cube_ref(cube, face, ci, j, c, true)) / 3;
  // The texel's centre lies 1/n past the edge in the face's plane (units
  // of half the face): folded, 1/n in from the edge on the next face.
  const double u = (2.0 * double(i) + 1) / double(n) - 1, v = (2.0 * double(j) + 1) / double(n) - 1;
  const double *a = kCubeAxes[face][0], *b = kCubeAxes[face][1], *m = kCubeAxes[face][2];
  double p[3];
  for (unsigned k = 0; k < 3; k++)
    p[k] = out_i ? (u > 0 ? 1 : -1) * a[k] + v * b[k] + (1 - 1.0 / double(n)) * m[k]
                 : u * a[k] + (v > 0 ? 1 : -1) * b[k] + (1 - 1.0 / double(n)) * m[k];
  uint32_t next;
  double s, t;
  cube_st(p, next, s, t);
  EXPECT_NE(next, face);
  return layered_value(6 * cube + next, uint32_t(std::floor(s * double(n))), uint32_t(std::floor(t * double(n))), c);
}

// Lane i's direction: on face i % 6, at texel coordinates (x, y) = (s, t)
// * 8 - 0.5 from a list that puts the bilinear footprint inside the face,
// over one edge, or over a corner (fractions far from 0 so that rounding
// cannot move it), scaled.
void cube_lane_dir(uint32_t i, float dir[3]) {
  static const double at[5] = {-0.3, 0.25, 3.6, 6.8, 7.3};
  const uint32_t face = i % 6, k = i / 6 % 25;
  const double u = 2 * (at[k % 5] + 0.5) / kCubeSize - 1, v = 2 * (at[k / 5] + 0.5) / kCubeSize - 1;
  const double scale = 1.0 + 0.5 * double(i % 3);
  for (unsigned d = 0; d < 3; d++)
    dir[d] = float(scale * (kCubeAxes[face][2][d] + u * kCubeAxes[face][0][d] + v * kCubeAxes[face][1][d]));
}

struct CubeEdgeCase {
  const char *name;
  bool seamless, gather, array;
};

TEST_P(ImageGpu, CubeFilteringAndGathersCrossFaceEdgesAndCornersUnlessNonSeamless) {
  constexpr uint32_t lanes = 192;
  const CubeEdgeCase cases[] = {
      {"seamless linear", true, false, false},      {"seamless gather", true, true, false},
      {"seamless linear, cube array", true, false, true}, {"non-seamless linear", false, false, false},
      {"non-seamless gather", false, true, false},
  };
  for (const CubeEdgeCase &k : cases) {
    SCOPED_TRACE(k.name);
    TearDown();
    SetUp();
    ImageSpec s{k.array ? VK_IMAGE_VIEW_TYPE_CUBE_ARRAY : VK_IMAGE_VIEW_TYPE_CUBE, VK_FORMAT_R32G32B32A32_SFLOAT,
                kCubeSize, kCubeSize, 1, k.array ? 12u : 6u};
    s.storage = false;
    ko_image *img = add_image(s);
    for (uint32_t layer = 0; layer < s.layers; layer++) {
      bytes texels(size_t(kCubeSize) * kCubeSize * 16);
      for (uint32_t y = 0; y < kCubeSize; y++)
        for (uint32_t x = 0; x < kCubeSize; x++)
          for (unsigned c = 0; c < 4; c++) {
            const float v = layered_value(layer, x, y, c);
            memcpy(&texels[((size_t(y) * kCubeSize + x) * 4 + c) * 4], &v, 4);
          }
      level_io(img, 0, layer, texels, true);
    }
    VkSamplerCreateInfo si = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    si.flags = k.seamless ? 0 : VK_SAMPLER_CREATE_NON_SEAMLESS_CUBE_MAP_BIT_EXT;
    si.magFilter = si.minFilter = VK_FILTER_LINEAR;
    // Cube maps ignore the address modes.
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    si.maxLod = 16;
    const std::string coord = k.array ? "vec4(r[i].xyz, 1.0)" : "r[i].xyz";
    const std::string glsl = std::string("#version 450\nlayout(local_size_x = 64) in;\n") + "layout(set = 0, binding = 0) uniform " +
                             (k.array ? "samplerCubeArray" : "samplerCube") + " tex;\n" +
                             "layout(std430, set = 0, binding = 1) buffer Out { vec4 r[]; };\n" +
                             "void main() {\n  uint i = gl_GlobalInvocationID.x;\n  r[i] = " +
                             (k.gather ? "textureGather(tex, " + coord + ", 1)" : "textureLod(tex, " + coord + ", 0.0)") +
                             ";\n}\n";
    const uint32_t groups[3] = {lanes / 64, 1, 1};
    build(glsl, {Binding{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, s, si}}, lanes * 16, groups);
    if (HasFatalFailure()) return;
    // Each lane reads its direction where it writes its result.
    for (uint32_t i = 0; i < lanes; i++) {
      float dir[4] = {0, 0, 0, 0};
      cube_lane_dir(i, dir);
      memcpy(result + 16 * i, dir, 16);
    }
    ASSERT_EQ(submit(), "");
    unsigned failures = 0, crossing = 0;
    const uint32_t cube = k.array ? 1 : 0;
    for (uint32_t i = 0; i < lanes; i++) {
      float fdir[3];
      cube_lane_dir(i, fdir);
      const double dir[3] = {fdir[0], fdir[1], fdir[2]};
      uint32_t face;
      double fs, ft;
      cube_st(dir, face, fs, ft);
      const double x = fs * kCubeSize - 0.5, y = ft * kCubeSize - 0.5, a = x - std::floor(x), b = y - std::floor(y);
      const int64_t i0 = int64_t(std::floor(x)), j0 = int64_t(std::floor(y));
      crossing += i0 < 0 || j0 < 0 || i0 + 1 >= kCubeSize || j0 + 1 >= kCubeSize;
      for (unsigned c = 0; c < 4; c++) {
        double want;
        if (k.gather) {
          const int64_t at[4][2] = {{i0, j0 + 1}, {i0 + 1, j0 + 1}, {i0 + 1, j0}, {i0, j0}};
          want = cube_ref(cube, face, at[c][0], at[c][1], 1, k.seamless);
        } else {
          want = (1 - a) * (1 - b) * cube_ref(cube, face, i0, j0, c, k.seamless) +
                 a * (1 - b) * cube_ref(cube, face, i0 + 1, j0, c, k.seamless) +
                 (1 - a) * b * cube_ref(cube, face, i0, j0 + 1, c, k.seamless) +
                 a * b * cube_ref(cube, face, i0 + 1, j0 + 1, c, k.seamless);
        }
        const double got = out_f(i * 4 + c);
        if (!(std::fabs(got - want) <= 2e-3) && failures++ < 6) {
          ADD_FAILURE() << "lane " << i << " face " << face << " at (" << x << ", " << y << ") channel " << c << " = "
                        << got << ", want " << want;
        }
      }
    }
    // Most footprints cross an edge or a corner.
    EXPECT_GT(crossing, lanes / 2);
  }
}

// Multisampled textures: each sample of each texel (and layer) placed where
// the layout library keeps it, sample k of an element k texels in, and read
// back by texelFetch of that sample; textureSize and textureSamples answer
// the image's extent and sample count.
struct MultisampleCase {
  const char *name;
  VkFormat format;
  VkSampleCountFlagBits samples;
  uint32_t layers;
  bool array;
  const char *sampler, *value; // GLSL sampler type; the fetched texel as a uvec4 of bits
  unsigned channels, bytes;    // of a texel
};

const MultisampleCase kMultisample[] = {
    {"rgba8 unorm 4 samples", VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_4_BIT, 1, false, "sampler2DMS",
     "floatBitsToUint(texelFetch(tex, p.xy, s))", 4, 4},
    {"r32 uint 2 samples, 3 layers", VK_FORMAT_R32_UINT, VK_SAMPLE_COUNT_2_BIT, 3, true, "usampler2DMSArray",
     "texelFetch(tex, p, s)", 1, 4},
    {"rg16 float 8 samples, 2 layers", VK_FORMAT_R16G16_SFLOAT, VK_SAMPLE_COUNT_8_BIT, 2, true, "sampler2DMSArray",
     "floatBitsToUint(texelFetch(tex, p, s))", 2, 4},
};

// Channel c of sample s of texel (x, y) of a layer, as stored.
uint32_t ms_stored(const MultisampleCase &k, uint32_t layer, uint32_t x, uint32_t y, uint32_t s, unsigned c) {
  const uint32_t v = (layer * 977 + y * 131 + x * 17 + s * 5 + c * 3) * 2654435761u;
  switch (k.format) {
  case VK_FORMAT_R8G8B8A8_UNORM: return v >> 24;
  case VK_FORMAT_R16G16_SFLOAT: return _zuna_float_to_half(float((v >> 20) % 2048) / 64.0f - 8.0f);
  default: return v;
  }
}
// What the shader reads for it, as bits of the result.
uint32_t ms_read(const MultisampleCase &k, uint32_t stored) {
  switch (k.format) {
  case VK_FORMAT_R8G8B8A8_UNORM: {
    const float f = float(stored) / 255.0f;
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
  }
  case VK_FORMAT_R16G16_SFLOAT: {
    const float f = _zuna_half_to_float(uint16_t(stored));
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
  }
  default: return stored;
  }
}

TEST_P(ImageGpu, MultisampledTexelFetchesReadEachSampleOfEachLayerAndQueriesAnswerSizeAndCount) {
  constexpr uint32_t w = 8, h = 4;
  for (const MultisampleCase &k : kMultisample) {
    SCOPED_TRACE(k.name);
    TearDown();
    // The references place samples uncompressed.
    start(KO_DEBUG_NOUBWC);
    ImageSpec spec{k.array ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D, k.format, w, h, 1, k.layers};
    spec.storage = false;
    spec.samples = k.samples;
    ko_image *img = add_image(spec);
    if (HasFatalFailure()) return;
    const uint32_t samples = uint32_t(k.samples);
    ASSERT_EQ(img->layout[0].cpp, samples * k.bytes);
    for (uint32_t layer = 0; layer < k.layers; layer++) {
      bytes texels(size_t(w) * h * samples * k.bytes);
      for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++)
          for (uint32_t s = 0; s < samples; s++) {
            uint8_t *at = &texels[((size_t(y) * w + x) * samples + s) * k.bytes];
            for (unsigned c = 0; c < k.channels; c++) {
              const uint32_t v = ms_stored(k, layer, x, y, s, c);
              memcpy(at + c * (k.bytes / k.channels), &v, k.bytes / k.channels);
            }
          }
      level_io(img, 0, layer, texels, true);
    }
    const uint32_t count = w * h * samples * k.layers, lanes = (count + 63) / 64 * 64;
    VkSamplerCreateInfo si = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    const std::string glsl =
        std::string("#version 450\n#extension GL_ARB_shader_texture_image_samples : require\n") +
        "layout(local_size_x = 64) in;\nlayout(set = 0, binding = 0) uniform " + k.sampler + " tex;\n" +
        "layout(std430, set = 0, binding = 1) buffer Out { uvec4 r[]; };\n" +
        "void main() {\n  uint i = gl_GlobalInvocationID.x;\n  int s = int(i % " + std::to_string(samples) + "u);\n" +
        "  uint t = i / " + std::to_string(samples) + "u;\n" +
        "  ivec3 p = ivec3(t % " + std::to_string(w) + "u, t / " + std::to_string(w) + "u % " + std::to_string(h) +
        "u, t / " + std::to_string(w * h) + "u);\n  r[2u * i] = " + k.value + ";\n" +
        "  r[2u * i + 1u] = uvec4(uvec" + (k.array ? "3" : "2") + "(textureSize(tex))," +
        (k.array ? "" : " 0u,") + " uint(textureSamples(tex)));\n}\n";
    const uint32_t groups[3] = {lanes / 64, 1, 1};
    build(glsl, {Binding{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, spec, si}}, lanes * 32, groups);
    if (HasFatalFailure()) return;
    ASSERT_EQ(submit(), "");
    unsigned failures = 0;
    for (uint32_t i = 0; i < count && failures < 6; i++) {
      const uint32_t s = i % samples, t = i / samples, x = t % w, y = t / w % h, layer = t / (w * h);
      for (unsigned c = 0; c < k.channels; c++) {
        const uint32_t want = ms_read(k, ms_stored(k, layer, x, y, s, c)), got = out_u(8 * i + c);
        if (got != want) {
          ADD_FAILURE() << "sample " << s << " of (" << x << ", " << y << ") layer " << layer << " channel " << c
                        << " = 0x" << std::hex << got << ", want 0x" << want << std::dec;
          failures++;
        }
      }
      const uint32_t query[4] = {w, h, k.array ? k.layers : 0, samples};
      for (unsigned c = 0; c < 4; c++)
        if (out_u(8 * i + 4 + c) != query[c]) {
          ADD_FAILURE() << "lane " << i << " query component " << c << " = " << out_u(8 * i + 4 + c) << ", want "
                        << query[c];
          failures++;
        }
    }
  }
}

// 3D textures of several levels: every texel of every level read by
// texelFetch and by textureLod at its centre, against texels placed by the
// layout library (whose slices shrink by level down to a smallest one).
struct VolumeCase {
  const char *name;
  VkFormat format;
  uint32_t width, height, depth, levels;
  bool unorm8;
  unsigned channels;
  uint32_t base = 0; // the view's base level
};

const VolumeCase kVolumes[] = {
    {"rgba32f 32x32x8", VK_FORMAT_R32G32B32A32_SFLOAT, 32, 32, 8, 4, false, 4},
    {"r8 64x64x4", VK_FORMAT_R8_UNORM, 64, 64, 4, 5, true, 1},
    {"rgba8 20x12x6", VK_FORMAT_R8G8B8A8_UNORM, 20, 12, 6, 3, true, 4},
    {"rgba8 128x8x2", VK_FORMAT_R8G8B8A8_UNORM, 128, 8, 2, 6, true, 4},
    // level 1 fixes the smallest slice at three pages, above what level 2 needs
    {"rgba32f 80x16x4", VK_FORMAT_R32G32B32A32_SFLOAT, 80, 16, 4, 4, false, 4},
    // level 1 fixes the smallest slice at four pages, which a view from
    // level 1 on keeps though its next level would fit in one
    {"rgba8 256x36x2 from level 1", VK_FORMAT_R8G8B8A8_UNORM, 256, 36, 2, 4, true, 4, 1},
};

// Channel c of texel (x, y, z) of a level: exact floats, or the 8-bit
// unorm code.
float volume_float(uint32_t l, uint32_t x, uint32_t y, uint32_t z, unsigned c) {
  return float(l * 100000 + z * 10000 + y * 100 + x) + float(c) * 0.25f;
}
uint8_t volume_code(uint32_t l, uint32_t x, uint32_t y, uint32_t z, unsigned c) {
  return uint8_t(x * 7 + y * 3 + z * 29 + l * 41 + c * 60);
}

TEST_P(ImageGpu, Sampling3DTexturesReadsEveryLevelWhereTheLayoutPutsIt) {
  for (const VolumeCase &k : kVolumes) {
    SCOPED_TRACE(k.name);
    TearDown();
    SetUp();
    ImageSpec s{VK_IMAGE_VIEW_TYPE_3D, k.format, k.width, k.height, k.depth, 1, k.levels};
    s.storage = false;
    s.base_level = k.base;
    ko_image *img = add_image(s);
    const unsigned cpp = k.unorm8 ? k.channels : 16;
    for (uint32_t l = 0; l < k.levels; l++) {
      const uint32_t w = std::max(k.width >> l, 1u), h = std::max(k.height >> l, 1u), d = std::max(k.depth >> l, 1u);
      for (uint32_t z = 0; z < d; z++) {
        bytes texels(size_t(w) * h * cpp);
        for (uint32_t y = 0; y < h; y++)
          for (uint32_t x = 0; x < w; x++)
            for (unsigned c = 0; c < k.channels; c++) {
              uint8_t *p = &texels[(size_t(y) * w + x) * cpp];
              if (k.unorm8) {
                p[c] = volume_code(l, x, y, z, c);
              } else {
                const float v = volume_float(l, x, y, z, c);
                memcpy(p + 4 * c, &v, 4);
              }
            }
        level_io(img, l, z, texels, true);
      }
    }
    VkSamplerCreateInfo si = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    si.maxLod = 16;
    const uint32_t texels = k.width * k.height * k.depth;
    const std::string glsl =
        std::string("#version 450\nlayout(local_size_x = 4, local_size_y = 4, local_size_z = 2) in;\n") +
        "layout(set = 0, binding = 0) uniform sampler3D tex;\n" +
        "layout(std430, set = 0, binding = 1) buffer Out { vec4 r[]; };\n" + "void main() {\n" +
        "  ivec3 g = ivec3(gl_GlobalInvocationID);\n" + "  for (int l = 0; l < " + std::to_string(k.levels - k.base) +
        "; l++) {\n" + "    ivec3 size = textureSize(tex, l);\n" +
        "    if (any(greaterThanEqual(g, size))) continue;\n" + "    uint o = (uint(l) * " + std::to_string(texels) +
        "u + uint((g.z * size.y + g.y) * size.x + g.x)) * 2u;\n" + "    r[o] = texelFetch(tex, g, l);\n" +
        "    r[o + 1u] = textureLod(tex, (vec3(g) + 0.5) / vec3(size), float(l));\n  }\n}\n";
    const uint32_t groups[3] = {k.width / 4, k.height / 4, k.depth / 2};
    build(glsl, {Binding{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, s, si}}, size_t(texels) * k.levels * 32, groups);
    if (HasFatalFailure()) return;
    ASSERT_EQ(submit(), "");
    unsigned failures = 0;
    for (uint32_t l = 0; l + k.base < k.levels; l++) {
      const uint32_t L = k.base + l; // the image's level
      const uint32_t w = std::max(k.width >> L, 1u), h = std::max(k.height >> L, 1u), d = std::max(k.depth >> L, 1u);
      for (uint32_t z = 0; z < d; z++)
        for (uint32_t y = 0; y < h; y++)
          for (uint32_t x = 0; x < w && failures < 8; x++)
            for (unsigned c = 0; c < 4; c++) {
              const double want = c >= k.channels ? (c == 3 ? 1.0 : 0.0)
                                  : k.unorm8     ? volume_code(L, x, y, z, c) / 255.0
                                                 : volume_float(L, x, y, z, c);
              const size_t o = (size_t(l) * texels + (size_t(z) * h + y) * w + x) * 2;
              for (unsigned op = 0; op < 2; op++) {
                const double got = out_f((o + op) * 4 + c);
                if (!(std::fabs(got - want) <= 1e-6 * std::max(1.0, std::fabs(want)))) {
                  ADD_FAILURE() << (op ? "textureLod" : "texelFetch") << " level " << l << " texel (" << x << ", "
                                << y << ", " << z << ") channel " << c << " = " << got << ", want " << want;
                  failures++;
                }
              }
            }
    }
  }
}

// The level of detail a quad's derivatives give: textureQueryLod (the level
// read, from the base, and the level before the sampler's clamps), implicit
// sampling and textureGrad, on 2D and cube textures whose every level holds
// its own number (so that a linear mip filter returns the level read).
// A cube's derivatives are of its direction, projected onto the face the
// fiber's direction selects. The reference is Vulkan's in double precision.
struct LodCase {
  const char *name;
  bool cube;
  float bias, min_lod, max_lod;
};

const LodCase kLods[] = {
    {"2d", false, 0, 0, 16},
    {"2d biased and clamped", false, 0.5f, 0.75f, 3.25f},
    {"cube", true, 0, 0, 16},
    {"cube biased and clamped", true, -0.5f, 1.25f, 4.0f},
};

constexpr uint32_t kLodSize = 64, kLodLevels = 7;

// The linear derivative group: invocations 4q to 4q + 3 are a quad, the
// second to the right of the first and the third below it. Within a quad
// the coordinate is a linear function of the lane's place (gx, gy), its
// scales (2^a and 2^b texels a lane) and, on a cube, its face and the
// axes' signs from the quad.
struct LodLane {
  float a, b;
  uint32_t quad;
};
LodLane lod_lane(uint32_t i) {
  const uint32_t q = i / 4;
  return {float(q % 9u) * 0.7f - 3.0f, float(q % 5u) * 0.9f - 2.5f, q};
}

const char *kLodGlsl = R"(
  uint i = gl_GlobalInvocationID.x, q = i / 4u;
  vec2 g = vec2(float(i & 1u), float((i >> 1u) & 1u));
  float a = float(q % 9u) * 0.7 - 3.0, b = float(q % 5u) * 0.9 - 2.5;
)";

// The cube direction of a lane and its derivatives along x and y: the
// major axis (q % 3) near +-1, all three running with the lane.
void cube_lane(const LodLane &l, double gx, double gy, double dir[3], double ddx[3], double ddy[3]) {
  const uint32_t axis = l.quad % 3u;
  const double sign = (l.quad / 3u) % 2u ? -1.0 : 1.0, sx = std::exp2(double(l.a)) / 64.0, sy = std::exp2(double(l.b)) / 64.0;
  const uint32_t u = (axis + 1) % 3, v = (axis + 2) % 3;
  dir[axis] = sign * (1 + 0.5 * gx * sx), dir[u] = (gx - 3.5) * sx, dir[v] = (gy - 3.5) * sy;
  ddx[axis] = sign * 0.5 * sx, ddx[u] = sx, ddx[v] = 0;
  ddy[axis] = 0, ddy[u] = 0, ddy[v] = sy;
}

// log2 of the larger scale factor of a cube's face coordinates (Vulkan's
// projection of the direction's derivatives onto the selected face).
double cube_lambda(const double dir[3], const double ddx[3], const double ddy[3], double size) {
  const double ax = std::fabs(dir[0]), ay = std::fabs(dir[1]), az = std::fabs(dir[2]);
  // sc, tc and rc as components with signs, by Vulkan's major-axis table
  int sci, tci, rci;
  double scs, tcs;
  if (ax >= ay && ax >= az) rci = 0, sci = 2, scs = dir[0] >= 0 ? -1 : 1, tci = 1, tcs = -1;
  else if (ay >= az) rci = 1, sci = 0, scs = 1, tci = 2, tcs = dir[1] >= 0 ? 1 : -1;
  else rci = 2, sci = 0, scs = dir[2] >= 0 ? 1 : -1, tci = 1, tcs = -1;
  const double rc = std::fabs(dir[rci]), sgn = dir[rci] >= 0 ? 1 : -1;
  auto rho = [&](const double *d) {
    const double dsc = scs * d[sci], dtc = tcs * d[tci], drc = sgn * d[rci];
    const double ds = 0.5 * (dsc * rc - scs * dir[sci] * drc) / (rc * rc);
    const double dt = 0.5 * (dtc * rc - tcs * dir[tci] * drc) / (rc * rc);
    return std::hypot(ds * size, dt * size);
  };
  return std::log2(std::max(rho(ddx), rho(ddy)));
}

TEST_P(ImageGpu, LevelsOfDetailFollowTheQuadsDerivativesOn2DAndCubeTextures) {
  constexpr uint32_t groups = 4, lanes = groups * 64;
  for (const LodCase &k : kLods) {
    SCOPED_TRACE(k.name);
    TearDown();
    SetUp();
    ImageSpec s{k.cube ? VK_IMAGE_VIEW_TYPE_CUBE : VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R32G32B32A32_SFLOAT, kLodSize,
                kLodSize, 1, k.cube ? 6u : 1u, kLodLevels};
    s.storage = false;
    ko_image *img = add_image(s);
    for (uint32_t l = 0; l < kLodLevels; l++)
      for (uint32_t layer = 0; layer < s.layers; layer++) {
        const uint32_t n = kLodSize >> l;
        bytes texels(size_t(n) * n * 16);
        for (size_t t = 0; t < size_t(n) * n; t++) {
          const float v[4] = {float(l), float(layer), 0, 1};
          memcpy(&texels[t * 16], v, 16);
        }
        level_io(img, l, layer, texels, true);
      }
    VkSamplerCreateInfo si = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    si.magFilter = si.minFilter = VK_FILTER_NEAREST;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    si.mipLodBias = k.bias, si.minLod = k.min_lod, si.maxLod = k.max_lod;
    std::string coord, grads;
    if (k.cube) {
      coord = "  uint axis = q % 3u, u = (axis + 1u) % 3u, v = (axis + 2u) % 3u;\n"
              "  float sx = exp2(a) / 64.0, sy = exp2(b) / 64.0;\n"
              "  vec3 c, dx = vec3(0.0), dy = vec3(0.0);\n"
              "  float sign = (q / 3u) % 2u != 0u ? -1.0 : 1.0;\n"
              "  c[axis] = sign * (1.0 + 0.5 * g.x * sx);\n"
              "  c[u] = (g.x - 3.5) * sx; c[v] = (g.y - 3.5) * sy;\n"
              "  dx[axis] = sign * 0.5 * sx; dx[u] = sx; dy[v] = sy;\n";
    } else {
      coord = "  vec2 dx = vec2(exp2(a) / 64.0, 0.0), dy = vec2(0.0, exp2(b) / 64.0);\n"
              "  vec2 c = g.x * dx + g.y * dy;\n";
    }
    const std::string glsl =
        std::string("#version 450\n#extension GL_NV_compute_shader_derivatives : require\n") +
        "layout(local_size_x = 64) in;\nlayout(derivative_group_linearNV) in;\n" +
        "layout(set = 0, binding = 0) uniform " + (k.cube ? "samplerCube" : "sampler2D") + " tex;\n" +
        "layout(std430, set = 0, binding = 1) buffer Out { vec4 r[]; };\n" + "void main() {\n" + kLodGlsl + coord +
        "  r[i * 2u] = vec4(textureQueryLod(tex, c), texture(tex, c).xy);\n" +
        "  r[i * 2u + 1u] = vec4(textureGrad(tex, c, dx, dy).xy, 0.0, 0.0);\n}\n";
    const uint32_t dispatch[3] = {groups, 1, 1};
    build(glsl, {Binding{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, s, si}}, lanes * 32, dispatch);
    if (HasFatalFailure()) return;
    ASSERT_EQ(submit(), "");
    unsigned failures = 0;
    for (uint32_t i = 0; i < lanes && failures < 8; i++) {
      const uint32_t gx = i & 1, gy = (i >> 1) & 1;
      const LodLane ln = lod_lane(i);
      double lambda, face = 0;
      if (k.cube) {
        double dir[3], ddx[3], ddy[3];
        cube_lane(ln, gx, gy, dir, ddx, ddy);
        lambda = cube_lambda(dir, ddx, ddy, kLodSize);
        const uint32_t axis = ln.quad % 3u;
        face = 2 * axis + ((ln.quad / 3u) % 2u);
      } else {
        lambda = std::max(double(ln.a), double(ln.b));
      }
      lambda += k.bias;
      const double read = std::clamp(std::clamp(lambda, double(k.min_lod), double(k.max_lod)), 0.0, double(kLodLevels - 1));
      // textureQueryLod is 8.8 fixed point: within 1/256 and a little for
      // the float derivatives; sampling between levels within 1/128, the
      // face (the same in both levels) within the blend's float rounding.
      const double want[6] = {read, lambda, read, face, read, face};
      const double tol[6] = {1.5 / 256, 1.5 / 256, 1.0 / 128, 1e-5, 1.0 / 128, 1e-5};
      const size_t at[6] = {i * 8, i * 8 + 1, i * 8 + 2, i * 8 + 3, i * 8 + 4, i * 8 + 5};
      static const char *what[6] = {"queried level", "queried lambda", "implicit level", "implicit face",
                                    "gradient level", "gradient face"};
      for (unsigned n = 0; n < 6; n++) {
        const double got = out_f(at[n]);
        if (!(std::fabs(got - want[n]) <= tol[n])) {
          ADD_FAILURE() << "lane " << i << " (quad " << ln.quad << ", a " << ln.a << ", b " << ln.b << ") " << what[n]
                        << " = " << got << ", want " << want[n];
          failures++;
        }
      }
    }
  }
}

// Fine derivatives: within each quad of the linear derivative group, the
// right fiber's value less the left one's in the fiber's own row, and the
// lower less the upper in its own column; a value that is not linear in the
// fiber's place tells the rows and columns apart.
TEST_P(ImageGpu, FineDerivativesTakeEachFibersOwnRowAndColumnOfTheQuad) {
  constexpr uint32_t lanes = 128;
  const std::string glsl = std::string("#version 450\n#extension GL_NV_compute_shader_derivatives : require\n") +
                           "layout(local_size_x = 64) in;\nlayout(derivative_group_linearNV) in;\n" +
                           "layout(std430, set = 0, binding = 0) buffer Out { vec4 r[]; };\n" +
                           "void main() {\n  uint i = gl_GlobalInvocationID.x;\n" +
                           "  float v = float(i * i % 37u) * 0.5 + float(i % 5u) * 0.125;\n" +
                           "  vec2 w = vec2(v, -2.0 * v + float(i));\n" +
                           "  r[i] = vec4(dFdxFine(w.x), dFdyFine(w.x), dFdxFine(w.y), dFdyFine(w.y));\n}\n";
  const uint32_t groups[3] = {lanes / 64, 1, 1};
  build(glsl, {}, lanes * 16, groups);
  if (HasFatalFailure()) return;
  ASSERT_EQ(submit(), "");
  auto v = [](uint32_t i) { return double(float(i * i % 37u) * 0.5f + float(i % 5u) * 0.125f); };
  auto w = [&](uint32_t i, unsigned c) { return c ? -2.0 * v(i) + double(i) : v(i); };
  unsigned failures = 0;
  for (uint32_t i = 0; i < lanes && failures < 8; i++) {
    const uint32_t q = i & ~3u, gx = i & 1, gy = (i >> 1) & 1;
    for (unsigned c = 0; c < 2; c++) {
      const double dx = w(q + 2 * gy + 1, c) - w(q + 2 * gy, c), dy = w(q + 2 + gx, c) - w(q + gx, c);
      const double got[2] = {out_f(i * 4 + 2 * c), out_f(i * 4 + 2 * c + 1)}, want[2] = {dx, dy};
      for (unsigned k = 0; k < 2; k++)
        if (got[k] != want[k]) {
          ADD_FAILURE() << "lane " << i << (k ? " dFdyFine" : " dFdxFine") << " of value " << c << " = " << got[k]
                        << ", want " << want[k];
          failures++;
        }
    }
  }
}

// Quad derivatives in compute: each 2x2 block of the workgroup's local ids
// is a quad, its fibers (0, 0), (1, 0), (0, 1), (1, 1) in quad order, so
// that fine derivatives are the differences across the block; subgroups
// are whole hardware waves (gl_SubgroupID the same across each, and
// gl_SubgroupInvocationID the fiber's own lane). Groups whose width and
// height are multiples of 4 or only of 2, larger than a wave, and of
// several slices (whose subgroups must not share ids).
TEST_P(ImageGpu, QuadDerivativesTakeEach2x2BlockOfTheWorkgroupAsAQuad) {
  // The A6XX offers no quad derivative group.
  const bool quads = pdev->vk.supported_features.computeDerivativeGroupQuads;
  ASSERT_EQ(quads, std::string(GetParam()) != "630");
  if (!quads) return;
  const uint32_t sizes[][3] = {{4, 4, 1}, {8, 8, 1}, {8, 6, 1}, {6, 4, 1}, {16, 16, 1}, {64, 4, 1}, {16, 4, 4}};
  for (const auto &sz : sizes) {
    const uint32_t X = sz[0], Y = sz[1], Z = sz[2], n = X * Y * Z, groups = 2;
    SCOPED_TRACE(std::to_string(X) + "x" + std::to_string(Y) + "x" + std::to_string(Z));
    TearDown();
    SetUp();
    const std::string glsl =
        std::string("#version 450\n#extension GL_NV_compute_shader_derivatives : require\n") +
        "#extension GL_KHR_shader_subgroup_quad : require\n#extension GL_KHR_shader_subgroup_ballot : require\n" +
        "#extension GL_KHR_shader_subgroup_shuffle : require\n" + "layout(local_size_x = " + std::to_string(X) +
        ", local_size_y = " + std::to_string(Y) + ", local_size_z = " + std::to_string(Z) +
        ") in;\nlayout(derivative_group_quadsNV) in;\n" +
        "layout(std430, set = 0, binding = 0) buffer Out { vec4 r[]; };\n" +
        "void main() {\n  uvec3 p = gl_LocalInvocationID;\n" +
        "  float v = float(p.x * p.x * 3u + p.y * p.y * 5u + p.x * p.y + p.z * 7u) + float(gl_WorkGroupID.x) * 1000.0;\n" +
        "  uint i = gl_WorkGroupID.x * " + std::to_string(n) + "u + gl_LocalInvocationIndex;\n" +
        "  uvec2 q = subgroupQuadBroadcast(p.xy, 0u);\n" +
        "  r[2u * i] = vec4(dFdxFine(v), dFdyFine(v), float(q.x), float(q.y));\n" +
        "  r[2u * i + 1u] = vec4(float(subgroupBroadcastFirst(gl_LocalInvocationIndex)), " +
        "subgroupShuffle(v, gl_SubgroupInvocationID) == v ? 1.0 : 0.0, float(gl_SubgroupID), 0.0);\n}\n";
    const uint32_t g[3] = {groups, 1, 1};
    build(glsl, {}, groups * n * 32, g);
    if (HasFatalFailure()) return;
    ASSERT_EQ(submit(), "");
    auto v = [](uint32_t x, uint32_t y, uint32_t z, uint32_t wg) {
      return double(x * x * 3 + y * y * 5 + x * y + z * 7) + wg * 1000.0;
    };
    unsigned failures = 0;
    std::map<std::pair<uint32_t, float>, std::set<float>> waves;
    for (uint32_t i = 0; i < groups * n && failures < 8; i++) {
      const uint32_t wg = i / n, x = i % n % X, y = i % n / X % Y, z = i % n / (X * Y);
      const double want[8] = {v(x | 1, y, z, wg) - v(x & ~1u, y, z, wg), v(x, y | 1, z, wg) - v(x, y & ~1u, z, wg),
                              double(x & ~1u), double(y & ~1u), 0, 1, 0, 0};
      const char *what[8] = {"dFdxFine", "dFdyFine", "quad's first x", "quad's first y", "", "own lane shuffled", "", ""};
      for (unsigned c = 0; c < 6; c++)
        if (c != 4 && out_f(8 * i + c) != want[c]) {
          ADD_FAILURE() << "(" << x << ", " << y << ", " << z << ") of group " << wg << ": " << what[c] << " = "
                        << out_f(8 * i + c)
                        << ", want " << want[c];
          failures++;
        }
      // The hardware wave (its first fiber's index) and gl_SubgroupID.
      waves[{wg, out_f(8 * i + 4)}].insert(out_f(8 * i + 6));
    }
    // Each wave has one subgroup id and each id one wave; a group past a
    // wave runs in several.
    std::map<std::pair<uint32_t, float>, float> id_wave;
    for (const auto &[wave, ids] : waves) {
      EXPECT_EQ(ids.size(), 1u) << "the wave from fiber " << wave.second << " of group " << wave.first;
      for (float id : ids)
        if (!id_wave.emplace(std::pair(wave.first, id), wave.second).second)
          ADD_FAILURE() << "subgroup " << id << " of group " << wave.first << " in two waves";
    }
    EXPECT_EQ(waves.size() > groups, n > 128);
  }
}

INSTANTIATE_TEST_SUITE_P(Generations, ImageGpu, ::testing::Values("630", "740", "830"),
                         [](const ::testing::TestParamInfo<const char *> &p) { return std::string("A") + p.param; });

} // namespace

} // namespace image_gpu_test
