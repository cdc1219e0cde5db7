// A device with custom border colours for sampler and descriptor tests, and
// the objects those tests bind: buffers, images and views in real memory.
#pragma once

#include <vector>

#include "ko_gpu_fixture.h"
#include "zelphi/vulkan/ko_buffer.h"
#include "zelphi/vulkan/ko_descriptor_set.h"
#include "zelphi/vulkan/ko_image.h"
#include "zelphi/vulkan/ko_image_view.h"
#include "zelphi/vulkan/ko_sampler.h"

// Opens a device and hands out the samplers, buffers, images, views, layouts and pools that
// descriptor tests bind. open_gpu() has to come first, since the helpers create their objects on
// `dev`. Buffers, images, their views and their memory are recorded in the lists at the end of the
// class, and TearDown() destroys them from there. Samplers, set layouts and pools are not
// recorded, so the test destroys those itself while the device is still open. The helpers check
// results with EXPECT, which records a failure but lets the test go on.
class KoDescriptors : public KoGpu {
protected:
  VkDevice device() const { return ko_device_to_handle(dev); }

  // A device with custom border colours (and the density-map feature when
  // asked).
  void open_gpu(const char *gpu, bool custom_border = true, bool fdm = false) {
    open_instance(gpu);
    VkPhysicalDeviceFragmentDensityMapFeaturesEXT f = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_DENSITY_MAP_FEATURES_EXT};
    f.fragmentDensityMap = fdm;
    // Chains `f` behind this structure, so the device sees both. The one flag fills
    // customBorderColors and customBorderColorWithoutFormat alike: a test gets both features or
    // neither.
    VkPhysicalDeviceCustomBorderColorFeaturesEXT cb = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT,
                                                      &f, custom_border, custom_border};
    ASSERT_EQ(create_device(&cb), VK_SUCCESS);
  }

  // Goes from user to used: views first, then the images and buffers they look at, then the memory
  // these are bound to. The base class destroys the device, so it has to come last.
  void TearDown() override {
    if (dev) {
      for (VkImageView v : views) ko_DestroyImageView(device(), v, nullptr);
      for (VkBufferView v : buffer_views) ko_DestroyBufferView(device(), v, nullptr);
      for (VkImage i : images) ko_DestroyImage(device(), i, nullptr);
      for (VkBuffer b : buffers) ko_DestroyBuffer(device(), b, nullptr);
      for (VkDeviceMemory m : memories) ko_FreeMemory(device(), m, nullptr);
    }
    // reopen() runs this function in the middle of a test, and it runs again at the end. Emptied
    // lists keep the second run from destroying handles of the earlier device.
    views.clear(), buffer_views.clear(), images.clear(), buffers.clear(), memories.clear();
    KoGpu::TearDown();
  }

  // Drops device and instance so that the next open may pick another GPU.
  void reopen() {
    TearDown();
    // KoGpu::TearDown() destroys the instance but leaves its handle in place, while close_device()
    // does null `dev`. Without this line a failed open afterwards would lead to destroying the old
    // instance a second time.
    instance = VK_NULL_HANDLE;
    SetUp();
  }

  // Linear filtering with a level range of 0 to 1. The fields left at zero mean nearest mipmap
  // mode, repeat addressing, and neither anisotropy nor comparison; tests change what they need in
  // the returned copy.
  static VkSamplerCreateInfo sampler_info() {
    VkSamplerCreateInfo i = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    i.magFilter = i.minFilter = VK_FILTER_LINEAR;
    i.maxLod = 1.0f;
    return i;
  }
  // The caller owns the sampler and gives it back through destroy() before the device closes.
  ko_sampler *sampler(const VkSamplerCreateInfo &info) {
    VkSampler s = VK_NULL_HANDLE;
    EXPECT_EQ(ko_CreateSampler(device(), &info, nullptr, &s), VK_SUCCESS);
    return ko_sampler_from_handle(s);
  }
  void destroy(ko_sampler *s) { ko_DestroySampler(device(), ko_sampler_to_handle(s), nullptr); }

  // A sampler of `info` with an NV12 conversion, which is destroyed again
  // at once: the sampler must keep what it needs of it.
  ko_sampler *ycbcr_sampler(VkSamplerCreateInfo info, VkSamplerYcbcrModelConversion model,
                            VkSamplerYcbcrRange range, VkFilter chroma_filter) {
    VkSamplerYcbcrConversionCreateInfo ci = {VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_CREATE_INFO};
    ci.format = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
    ci.ycbcrModel = model;
    ci.ycbcrRange = range;
    ci.chromaFilter = chroma_filter;
    VkSamplerYcbcrConversion conv = VK_NULL_HANDLE;
    EXPECT_EQ(vk_common_CreateSamplerYcbcrConversion(device(), &ci, nullptr, &conv), VK_SUCCESS);
    VkSamplerYcbcrConversionInfo yi = {VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_INFO, nullptr, conv};
    // `info` is a by-value copy, so it may point at the local `yi` without the caller's structure
    // being left with a dangling chain. A chain the caller had put there is replaced.
    info.pNext = &yi;
    ko_sampler *s = sampler(info);
    vk_common_DestroySamplerYcbcrConversion(device(), conv, nullptr);
    return s;
  }

  // Names memory type 0 whatever its properties are; the helpers here bind this memory but do not
  // map it.
  VkMemoryAllocateInfo memory(uint64_t size) { return {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, size, 0}; }

  // Each buffer gets an allocation of its own. `memory_offset` shifts the buffer inside it, so a
  // test can have a buffer whose address is not the start of its memory; the offset must still
  // meet the buffer's alignment.
  ko_buffer *buffer(uint64_t size, uint64_t memory_offset = 0) {
    VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, size,
                             VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                 VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT};
    VkBuffer b;
    EXPECT_EQ(ko_CreateBuffer(device(), &bi, nullptr, &b), VK_SUCCESS);
    buffers.push_back(b);
    // The requirements are not queried; the extra 4096 bytes leave room for a required size
    // somewhat above `size`. A 256-byte buffer at offset 64 gets 4416 bytes and covers bytes 64 to
    // 319.
    const VkMemoryAllocateInfo ai = memory(size + memory_offset + 4096);
    VkDeviceMemory mem;
    EXPECT_EQ(ko_AllocateMemory(device(), &ai, nullptr, &mem), VK_SUCCESS);
    memories.push_back(mem);
    VkBindBufferMemoryInfo bind = {VK_STRUCTURE_TYPE_BIND_BUFFER_MEMORY_INFO, nullptr, b, mem, memory_offset};
    EXPECT_EQ(ko_BindBufferMemory2(device(), 1, &bind), VK_SUCCESS);
    return ko_buffer_from_handle(b);
  }

  // `offset` counts from the start of the buffer, so it comes on top of the `memory_offset` the
  // buffer was bound with.
  VkBufferView buffer_view(ko_buffer *b, VkFormat format, uint64_t offset, uint64_t range) {
    VkBufferViewCreateInfo vi = {VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO, nullptr, 0, ko_buffer_to_handle(b), format,
                                 offset, range};
    VkBufferView v;
    EXPECT_EQ(ko_CreateBufferView(device(), &vi, nullptr, &v), VK_SUCCESS);
    buffer_views.push_back(v);
    return v;
  }

  // A bound 64x64 RGBA8 image (`layers` layers) and a view of it.
  ko_image_view *image_view(uint32_t layers = 1, uint32_t base_layer = 0, VkImageCreateFlags flags = 0) {
    VkImageCreateInfo i = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    i.flags = flags;
    i.imageType = VK_IMAGE_TYPE_2D;
    i.format = VK_FORMAT_R8G8B8A8_UNORM;
    i.extent = {64, 64, 1};
    i.mipLevels = 1, i.arrayLayers = layers;
    i.samples = VK_SAMPLE_COUNT_1_BIT;
    i.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
    VkImage image;
    EXPECT_EQ(ko_CreateImage(device(), &i, nullptr, &image), VK_SUCCESS);
    images.push_back(image);
    VkImageMemoryRequirementsInfo2 ri = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2, nullptr, image};
    VkMemoryRequirements2 req = {VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2};
    // The tiling field stays zero, which is optimal tiling: the driver decides the layout, so the
    // size has to be asked for and can't be worked out from 64x64x4.
    ko_GetImageMemoryRequirements2(device(), &ri, &req);
    const VkMemoryAllocateInfo ai = memory(req.memoryRequirements.size);
    VkDeviceMemory mem;
    EXPECT_EQ(ko_AllocateMemory(device(), &ai, nullptr, &mem), VK_SUCCESS);
    memories.push_back(mem);
    VkBindImageMemoryInfo bind = {VK_STRUCTURE_TYPE_BIND_IMAGE_MEMORY_INFO, nullptr, image, mem, 0};
    EXPECT_EQ(ko_BindImageMemory2(device(), 1, &bind), VK_SUCCESS);
    // The view runs from `base_layer` to the last layer: 4 layers with base 1 give 3 layers
    // starting at 1. The type follows the image's layer count, so base 3 of 4 is still an array
    // view, of one layer. `base_layer` must be below `layers`, or the unsigned count is zero or
    // wraps.
    VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO, nullptr, 0, image,
                                layers > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D,
                                VK_FORMAT_R8G8B8A8_UNORM, {},
                                {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, base_layer, layers - base_layer}};
    VkImageView v;
    EXPECT_EQ(ko_CreateImageView(device(), &vi, nullptr, &v), VK_SUCCESS);
    views.push_back(v);
    return ko_image_view_from_handle(v);
  }

  // `chain` goes in as pNext, for example for binding flags. The caller owns the layout and
  // releases it with the matching destroy().
  ko_descriptor_set_layout *set_layout(const std::vector<VkDescriptorSetLayoutBinding> &bindings,
                                       const void *chain = nullptr, VkDescriptorSetLayoutCreateFlags flags = 0) {
    VkDescriptorSetLayoutCreateInfo li = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, chain, flags,
                                          uint32_t(bindings.size()), bindings.data()};
    VkDescriptorSetLayout l = VK_NULL_HANDLE;
    EXPECT_EQ(ko_CreateDescriptorSetLayout(device(), &li, nullptr, &l), VK_SUCCESS);
    return ko_descriptor_set_layout_from_handle(l);
  }
  void destroy(ko_descriptor_set_layout *l) {
    ko_DestroyDescriptorSetLayout(device(), ko_descriptor_set_layout_to_handle(l), nullptr);
  }

  // The caller destroys the pool, and the sets allocated from it go with it.
  VkDescriptorPool pool(const std::vector<VkDescriptorPoolSize> &sizes, uint32_t max_sets,
                        VkDescriptorPoolCreateFlags flags = 0, const void *chain = nullptr) {
    VkDescriptorPoolCreateInfo pi = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, chain, flags, max_sets,
                                     uint32_t(sizes.size()), sizes.data()};
    VkDescriptorPool p = VK_NULL_HANDLE;
    EXPECT_EQ(ko_CreateDescriptorPool(device(), &pi, nullptr, &p), VK_SUCCESS);
    return p;
  }

  VkResult allocate(VkDescriptorPool p, const std::vector<ko_descriptor_set_layout *> &layouts,
                    std::vector<VkDescriptorSet> *out, const void *chain = nullptr) {
    std::vector<VkDescriptorSetLayout> handles;
    for (auto *l : layouts) handles.push_back(ko_descriptor_set_layout_to_handle(l));
    // Fills the output with a handle value of 1, which is not null, so a test can tell entries the
    // driver wrote from untouched ones. Vulkan wants all of them null after a failed allocation,
    // and a null start would hide a missing write.
    out->assign(layouts.size(), reinterpret_cast<VkDescriptorSet>(uintptr_t(1)));
    VkDescriptorSetAllocateInfo ai = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, chain, p,
                                      uint32_t(handles.size()), handles.data()};
    // The result goes back unchecked, so a test can provoke an exhausted pool; the overload below
    // is for sets that must succeed.
    return ko_AllocateDescriptorSets(device(), &ai, out->data());
  }
  ko_descriptor_set *allocate(VkDescriptorPool p, ko_descriptor_set_layout *layout) {
    std::vector<VkDescriptorSet> sets;
    EXPECT_EQ(allocate(p, {layout}, &sets), VK_SUCCESS);
    return ko_descriptor_set_from_handle(sets[0]);
  }

  // What the helpers created, for TearDown(). An object a test destroys itself must be taken out
  // of its list first, or it is destroyed twice.
  std::vector<VkImageView> views;
  std::vector<VkBufferView> buffer_views;
  std::vector<VkImage> images;
  std::vector<VkBuffer> buffers;
  std::vector<VkDeviceMemory> memories;
};

// `immutable`, when given, has to point at `count` samplers that stay in place until the layout
// has been created.
inline VkDescriptorSetLayoutBinding binding(uint32_t n, VkDescriptorType type, uint32_t count = 1,
                                            const VkSampler *immutable = nullptr) {
  return {n, type, count, VK_SHADER_STAGE_ALL, immutable};
}
