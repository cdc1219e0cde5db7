// Android buffers on a device over the KGSL stand-in, with the platform
// stand-in's gralloc modules: which module makes the Android extensions and
// shared presentable images available, window buffers laid out as gralloc
// placed them, hardware buffers exported, imported and bound, and bad handles.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <sys/mman.h>

#include <ombrel/android_sim.h>

#include "hardware/gralloc.h"
#include "ko_gpu_fixture.h"
#include "vulkan/runtime/u_gralloc.h"
#include "vulkan/runtime/vk_android.h"
#include "zelphi/vulkan/ko_device_memory.h"
#include "zelphi/vulkan/ko_image.h"

namespace android_buffer_test {

namespace {

// Both names serve twice: tests look them up in the offered list, and open_android passes them on
// to device creation. Being one constant each keeps the two uses in step.
constexpr const char *kNativeBuffer = "VK_ANDROID_native_buffer";
constexpr const char *kHardwareBuffer = "VK_ANDROID_external_memory_android_hardware_buffer";
constexpr VkExternalMemoryHandleTypeFlagBits kAhb = VK_EXTERNAL_MEMORY_HANDLE_TYPE_ANDROID_HARDWARE_BUFFER_BIT_ANDROID;

// Fills in a plain single-level, single-layer 2D image. `chain` becomes pNext, so a caller hangs a
// window buffer or an external-memory struct on it; the chained structs must outlive the create
// call, since only their address is stored here.
VkImageCreateInfo image_info(VkFormat format, uint32_t w, uint32_t h, const void *chain = nullptr,
                             VkImageUsageFlags usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) {
  VkImageCreateInfo i = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO, chain};
  i.imageType = VK_IMAGE_TYPE_2D;
  i.format = format;
  i.extent = {w, h, 1};
  i.mipLevels = 1, i.arrayLayers = 1;
  i.samples = VK_SAMPLE_COUNT_1_BIT;
  // Optimal tiling leaves the layout to the driver. A linear result in the tests below therefore
  // comes from the buffer and was not asked for here.
  i.tiling = VK_IMAGE_TILING_OPTIMAL;
  i.usage = usage;
  return i;
}

// Uses Vulkan's two-call pattern: the first call with a null array yields the count, the second
// fills an array of that size. The names end up in a set, so callers test membership with count()
// and the order does not matter.
std::set<std::string> offered_extensions(VkPhysicalDevice pdev) {
  uint32_t n = 0;
  vk_common_EnumerateDeviceExtensionProperties(pdev, nullptr, &n, nullptr);
  std::vector<VkExtensionProperties> props(n);
  vk_common_EnumerateDeviceExtensionProperties(pdev, nullptr, &n, props.data());
  std::set<std::string> names;
  for (const auto &p : props) names.insert(p.extensionName);
  return names;
}

// Returns what the driver wrote into sharedImage. A VkBool32 answer is 0 or 1, so the starting
// value 2 shows through when the driver leaves the struct untouched, and a comparison with either
// answer then fails.
VkBool32 shared_image(VkPhysicalDevice pdev) {
  VkPhysicalDevicePresentationPropertiesANDROID pp = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENTATION_PROPERTIES_ANDROID};
  pp.sharedImage = 2; // neither answer
  VkPhysicalDeviceProperties2 p2 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &pp};
  vk_common_GetPhysicalDeviceProperties2(pdev, &p2);
  return pp.sharedImage;
}

// Gives back null when the allocation fails, so callers assert on the pointer. A buffer that is
// returned carries one reference owned by the caller, which has to release it or the live count
// checked in TearDown is off.
AHardwareBuffer *allocate_buffer(uint32_t w, uint32_t h, uint32_t format, uint64_t usage, uint32_t layers = 1) {
  // The stride, which follows usage in the descriptor, is left at zero here. Tests that need the
  // real row length ask for it later with AHardwareBuffer_describe.
  AHardwareBuffer_Desc desc = {w, h, layers, format, usage, 0, 0, 0};
  AHardwareBuffer *b = nullptr;
  return AHardwareBuffer_allocate(&desc, &b) == 0 ? b : nullptr;
}

// The planes of a YUV buffer as the gralloc module itself places them.
bool gralloc_planes(const native_handle_t *h, android_ycbcr *out) {
  // Asks the platform module directly, without going through the driver, so the answer can serve
  // as an independent reference for the driver's layouts. False means that there is no module,
  // that it has no lock_ycbcr, or that the lock failed; `out` is then not to be used.
  const hw_module_t *m = nullptr;
  if (hw_get_module(GRALLOC_HARDWARE_MODULE_ID, &m) != 0) return false;
  auto *g = reinterpret_cast<const gralloc_module_t *>(m);
  // The lock passes no usage and an empty rectangle, because only the plane description is wanted.
  // Callers read cb and cr as byte offsets from the start of the buffer, not as pointers to
  // follow. A successful lock must be paired with the unlock below.
  if (!g->lock_ycbcr || g->lock_ycbcr(g, h, 0, 0, 0, 0, 0, out) != 0) return false;
  g->unlock(g, h);
  return true;
}

// Adds Android helpers to the GPU fixture and cleans up after them. Images and memories made
// through create_image and import are recorded in two lists, and tests that allocate directly push
// onto the same lists, so a test that stops at a failed assertion still has its objects destroyed.
class KoAndroid : public KoGpu {
protected:
  void SetUp() override {
    KoGpu::SetUp();
    // Taken before the test allocates anything. TearDown compares against this number and not
    // against zero, so buffers that were alive earlier in the process do not count against the
    // test.
    live_before = ombrel_ahb_live_count();
  }

  void TearDown() override {
    // Tests that never create a device leave `dev` null, and there is then no device to destroy
    // objects with. The two loops must run before KoGpu::TearDown, while the device they are
    // passed still exists.
    if (dev) {
      for (VkImage i : images) ko_DestroyImage(device(), i, nullptr);
      for (VkDeviceMemory m : memories) ko_FreeMemory(device(), m, nullptr);
    }
    images.clear();
    memories.clear();
    KoGpu::TearDown();
    // Every reference the driver took is given back.
    EXPECT_EQ(ombrel_ahb_live_count(), live_before);
  }

  // Opens the 740 and creates a device with those of the three extensions that the physical device
  // offers. Vulkan refuses device creation when an unsupported extension is named, hence the
  // filter against the offered list.
  void open_android() {
    open_instance("740");
    const std::set<std::string> ext = offered_extensions(pdev_handle);
    std::vector<const char *> names;
    for (const char *e : {kNativeBuffer, kHardwareBuffer, "VK_EXT_queue_family_foreign"})
      if (ext.count(e)) names.push_back(e);
    ASSERT_EQ(create_device(nullptr, uint32_t(names.size()), names.data()), VK_SUCCESS);
  }

  VkDevice device() const { return ko_device_to_handle(dev); }
  // Entry points reached through d() go through the device's dispatch table, as an application's
  // calls would. Other helpers call the ko_ functions directly.
  const vk_device_dispatch_table &d() const { return dev->vk.dispatch_table; }

  // Creates an image and hands back the driver's own object, so tests can look at its layout. On
  // failure `*out` is null and nothing is recorded, which lets tests of bad handles check the
  // result without any cleanup of the image.
  VkResult create_image(const VkImageCreateInfo &info, ko_image **out) {
    VkImage h = VK_NULL_HANDLE;
    const VkResult r = ko_CreateImage(device(), &info, nullptr, &h);
    *out = r == VK_SUCCESS ? ko_image_from_handle(h) : nullptr;
    if (r == VK_SUCCESS) images.push_back(h);
    return r;
  }

  // An image whose memory is a hardware buffer; `format` UNDEFINED with an
  // external format defers the layout to the binding.
  VkResult hardware_buffer_image(VkFormat format, uint32_t w, uint32_t h, ko_image **out, uint64_t external = 0,
                                 VkImageUsageFlags usage = 0) {
    // Builds the chain from the end: the external format hangs on the external-memory struct,
    // which image_info puts in pNext. The format struct is chained even when `external` is 0, the
    // value that stands for no external format.
    VkExternalFormatANDROID ef = {VK_STRUCTURE_TYPE_EXTERNAL_FORMAT_ANDROID, nullptr, external};
    VkExternalMemoryImageCreateInfo em = {VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO, &ef, kAhb};
    // A usage of 0 means choose by format. VK_FORMAT_UNDEFINED is 0, so a deferred image gets
    // sampling alone, while a known format also gets colour attachment use.
    if (!usage)
      usage = format ? VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT : VK_IMAGE_USAGE_SAMPLED_BIT;
    return create_image(image_info(format, w, h, &em, usage), out);
  }

  // Both structs are overwritten completely, so values from an earlier call cannot pass for new
  // ones. With `f` null the chain is empty and the question is about size and memory types alone;
  // BadBuffersAndHandles depends on that difference.
  VkResult properties(AHardwareBuffer *b, VkAndroidHardwareBufferPropertiesANDROID *p,
                      VkAndroidHardwareBufferFormatPropertiesANDROID *f) {
    *p = {VK_STRUCTURE_TYPE_ANDROID_HARDWARE_BUFFER_PROPERTIES_ANDROID, f};
    if (f) *f = {VK_STRUCTURE_TYPE_ANDROID_HARDWARE_BUFFER_FORMAT_PROPERTIES_ANDROID};
    return d().GetAndroidHardwareBufferPropertiesANDROID(device(), b, p);
  }

  // Imports `b` as memory dedicated to `image` (none: a plain import), of
  // the buffer's size unless `size` is given.
  VkResult import(AHardwareBuffer *b, ko_image *image, VkDeviceMemory *out, uint64_t size = 0) {
    // The buffer is queried first because its size and permitted memory types go into the
    // allocation below. When the query fails, its error is returned and no allocation is tried, so
    // a caller cannot tell from the code which of the two steps refused.
    VkAndroidHardwareBufferPropertiesANDROID p;
    const VkResult pr = properties(b, &p, nullptr);
    if (pr != VK_SUCCESS) return pr;
    // The dedicated struct is always chained. For a plain import its image is VK_NULL_HANDLE,
    // which Vulkan treats as not dedicated to anything.
    VkMemoryDedicatedAllocateInfo ded = {VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO, nullptr,
                                         image ? ko_image_to_handle(image) : VK_NULL_HANDLE};
    VkImportAndroidHardwareBufferInfoANDROID imp = {VK_STRUCTURE_TYPE_IMPORT_ANDROID_HARDWARE_BUFFER_INFO_ANDROID,
                                                    &ded, b};
    // The memory type is the lowest one allowed: __builtin_ctz counts the zero bits below the
    // first set bit, so a mask of binary 110 gives type 1. The mask must not be zero, for which
    // the builtin is undefined.
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &imp, size ? size : p.allocationSize,
                               uint32_t(__builtin_ctz(p.memoryTypeBits))};
    const VkResult r = ko_AllocateMemory(device(), &ai, nullptr, out);
    // Recorded only on success, so TearDown frees exactly the memory that exists. Freeing it is
    // also what lets the fixture's final reference count come out even.
    if (r == VK_SUCCESS) memories.push_back(*out);
    return r;
  }

  // Binds at offset 0 through the driver's BindImageMemory2. For a deferred image this comes after
  // import has been given the same image as its dedicated one.
  VkResult bind(ko_image *image, VkDeviceMemory mem) {
    const VkBindImageMemoryInfo bi = {VK_STRUCTURE_TYPE_BIND_IMAGE_MEMORY_INFO, nullptr, ko_image_to_handle(image),
                                      mem, 0};
    return ko_BindImageMemory2(device(), 1, &bi);
  }

  std::vector<VkImage> images;
  std::vector<VkDeviceMemory> memories;
  int live_before = 0;
};

// The checks run in a death-test child, where a gtest assertion would not reach the parent. The
// failed condition is printed and the process ends with a code of its own for each step, so the
// exit status names the step. The do-while makes it a single statement.
#define CHECK_OR_EXIT(cond, code)                                                                                      \
  do {                                                                                                                 \
    if (!(cond)) {                                                                                                     \
      fprintf(stderr, "failed: %s\n", #cond);                                                                          \
      exit(code);                                                                                                      \
    }                                                                                                                  \
  } while (0)

// In a process that has not made its gralloc layer yet: 0 when the physical
// device over `module` offers both Android extensions, gralloc is of `kind`
// and shared presentable images follow `shared`; else the failed step.
int android_view(const char *module, uint32_t kind, bool shared) {
  // The module has to be chosen before anything builds the gralloc layer, so this comes ahead of
  // instance creation. Selected later, it would not change a layer that already exists.
  CHECK_OR_EXIT(ombrel_gralloc_select(module) == 0, 2);
  setenv("OMBREL_KGSL_GPU", "740", 1);
  VkApplicationInfo app = {VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, "t", 0, nullptr, 0, VK_API_VERSION_1_4};
  VkInstanceCreateInfo info = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, &app, 0, nullptr, 0, nullptr};
  VkInstance instance = VK_NULL_HANDLE;
  CHECK_OR_EXIT(ko_CreateInstance(&info, nullptr, &instance) == VK_SUCCESS, 3);
  // There is room for one device. If more were present, enumeration would return VK_INCOMPLETE,
  // and the check below would end the child with code 4.
  uint32_t n = 1;
  VkPhysicalDevice pdev = VK_NULL_HANDLE;
  CHECK_OR_EXIT(vk_common_EnumeratePhysicalDevices(instance, &n, &pdev) == VK_SUCCESS && n == 1, 4);
  CHECK_OR_EXIT(vk_android_get_ugralloc() && vk_android_get_ugralloc()->type == kind, 5);
  const std::set<std::string> ext = offered_extensions(pdev);
  CHECK_OR_EXIT(ext.count(kNativeBuffer) && ext.count(kHardwareBuffer), 6);
  // The bool is turned into 0 or 1 before the comparison. The value 2 that shared_image starts
  // from matches neither, so a struct the driver did not fill in fails here with code 7.
  CHECK_OR_EXIT(shared_image(pdev) == VkBool32(shared), 7);
  ko_DestroyInstance(instance, nullptr);
  return 0;
}

// The gralloc layer is made once per process, so each module is tried in a
// fresh child process (the threadsafe death-test style re-executes the test).
// Every module yields a wrapper (without one, the fallback reads plain
// handles), so both extensions are offered; only CrOS reports a
// front-rendering usage, which shared presentable images need.
TEST_F(KoAndroid, GrallocModuleDecidesExtensionsAndSharedImages) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct gralloc_case {
    const char *module;
    uint32_t kind;
    bool shared_image;
  };
  // The kind tells which wrapper the driver settled on, which can differ from the module's name:
  // "cros-noperform", "plain" and "none" are all expected to end at the fallback. Shared images
  // are expected in the "cros" row alone.
  const gralloc_case cases[] = {
      {"cros", U_GRALLOC_TYPE_CROS, true},      {"cros-noperform", U_GRALLOC_TYPE_FALLBACK, false},
      {"libdrm", U_GRALLOC_TYPE_LIBDRM, false}, {"qcom", U_GRALLOC_TYPE_QCOM, false},
      {"qcom1", U_GRALLOC_TYPE_QCOM, false},    {"plain", U_GRALLOC_TYPE_FALLBACK, false},
      {"none", U_GRALLOC_TYPE_FALLBACK, false},
  };
  // The returned step number becomes the child's exit status, so 0 passes and any other number
  // points at the CHECK_OR_EXIT that failed. The empty pattern accepts whatever the child printed.
  for (const gralloc_case &c : cases)
    EXPECT_EXIT(exit(android_view(c.module, c.kind, c.shared_image)), ::testing::ExitedWithCode(0), "") << c.module;
}

// A physical device whose gralloc layer could not be made (only when
// memory runs out) offers neither extension.
TEST_F(KoAndroid, NoGrallocLayerNoAndroidExtensions) {
  open_instance("740");
  // Checked first so that clearing the flag is a real change. Had the layer been missing already,
  // the expectations below would hold without testing the recomputation.
  ASSERT_TRUE(pdev->has_gralloc);
  pdev->has_gralloc = false;
  // The capabilities are derived from has_gralloc, so they must be computed again after the flag
  // changes. The list read next comes from this second computation.
  ko_physical_device_fill_caps(pdev);
  const std::set<std::string> ext = offered_extensions(pdev_handle);
  EXPECT_FALSE(ext.count(kNativeBuffer));
  EXPECT_FALSE(ext.count(kHardwareBuffer));
  // An unrelated extension is still offered, which rules out that the two names are missing merely
  // because the whole list came back empty.
  EXPECT_TRUE(ext.count("VK_KHR_timeline_semaphore"));
}

// Window buffers, created with the buffer or bound to it, take gralloc's
// plane placement; the stand-in's own plane answer is the oracle.
TEST_F(KoAndroid, NativeBufferImagesFollowGrallocPlanes) {
  open_android();
  struct anb_case {
    const char *name;
    int hal_format;
    VkFormat format;
    // Also decides where the expected values come from: with more than one plane the module is
    // asked for the chroma placement, with one plane the handle's own stride is enough.
    uint32_t planes;
  };
  const anb_case cases[] = {
      {"RGBA_8888", HAL_PIXEL_FORMAT_RGBA_8888, VK_FORMAT_R8G8B8A8_UNORM, 1},
      {"RGB_565", HAL_PIXEL_FORMAT_RGB_565, VK_FORMAT_R5G6B5_UNORM_PACK16, 1},
      {"RGBA_FP16", HAL_PIXEL_FORMAT_RGBA_FP16, VK_FORMAT_R16G16B16A16_SFLOAT, 1},
      {"NV12", HAL_PIXEL_FORMAT_YCBCR_420_888, VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, 2},
      // Cr is stored before Cb; the image's plane 1 is still Cb.
      {"YV12", HAL_PIXEL_FORMAT_YV12, VK_FORMAT_G8_B8_R8_3PLANE_420_UNORM, 3},
  };
  for (const anb_case &c : cases) {
    // Each format runs through both routes by which a window buffer can reach an image: chained at
    // creation, or chained to the bind call. Both have to end in the same layout, so the
    // expectations below do not depend on the route.
    for (bool at_bind : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (at_bind ? " bound" : " created"));
      ombrel_gralloc_handle *h = ombrel_gralloc_handle_create(128, 64, c.hal_format, OMBREL_LAYOUT_NORMAL);
      ASSERT_NE(h, nullptr);
      // The native-buffer struct takes its stride in pixels, whereas the pitches compared later
      // are in bytes; the handle holds both as pixel_stride and stride_bytes.
      VkNativeBufferANDROID anb = {VK_STRUCTURE_TYPE_NATIVE_BUFFER_ANDROID, nullptr, h, h->pixel_stride,
                                   c.hal_format};
      ko_image *image = nullptr;
      ASSERT_EQ(create_image(image_info(c.format, 128, 64, at_bind ? nullptr : &anb), &image), VK_SUCCESS);
      if (at_bind) {
        // No memory object is passed, because the buffer in pNext supplies the storage. The check
        // of owned_memory below shows that the image ended up with memory of its own on this route
        // too.
        VkBindImageMemoryInfo bi = {VK_STRUCTURE_TYPE_BIND_IMAGE_MEMORY_INFO, &anb, ko_image_to_handle(image),
                                    VK_NULL_HANDLE, 0};
        ASSERT_EQ(ko_BindImageMemory2(device(), 1, &bi), VK_SUCCESS);
      }
      EXPECT_NE(image->vk.owned_memory, VK_NULL_HANDLE);
      EXPECT_NE(image->iova, 0u);
      // Zeroed because the module is not asked about single-plane formats. Their cb, cr and
      // cstride entries stay 0, and the plane loop does not get as far as comparing them.
      android_ycbcr yc = {};
      const bool yuv = c.planes > 1;
      if (yuv) {
        ASSERT_TRUE(gralloc_planes(&h->base, &yc));
      }
      // Indexed by the image's planes, not by storage order. For YV12 the cr offset is the smaller
      // one, yet plane 1 is still compared with cb and plane 2 with cr; sorting these by offset
      // would swap the two colours.
      const uint64_t offsets[3] = {0, uintptr_t(yc.cb), uintptr_t(yc.cr)};
      const uint64_t pitches[3] = {uint64_t(h->stride_bytes), yc.cstride, yc.cstride};
      for (uint32_t p = 0; p < c.planes; p++) {
        SCOPED_TRACE(p);
        // Tile mode 0 is linear. Together with the absence of compression this makes offset and
        // pitch a full description of where each plane's rows lie.
        EXPECT_EQ(image->layout[p].tile_mode, 0u);
        EXPECT_FALSE(image->layout[p].ubwc);
        EXPECT_EQ(image->layout[p].levels[0].offset, offsets[p]);
        EXPECT_EQ(image->layout[p].pitch, pitches[p]);
      }
      // The image goes before the handle it was made from. It is the newest entry in `images`, and
      // popping it keeps TearDown from destroying it a second time.
      ko_DestroyImage(device(), images.back(), nullptr);
      images.pop_back();
      // Closing gives up the descriptors inside the handle, deleting frees the handle itself. Both
      // are needed, in this order, since the descriptors are listed in the memory that the second
      // call frees.
      native_handle_close(&h->base);
      native_handle_delete(&h->base);
    }
  }
}

// Memory exported as a hardware buffer and the same buffer imported again
// are one allocation: bytes written through one mapping are read through the
// other, and both dedicated images are laid out as the buffer is.
TEST_F(KoAndroid, HardwareBufferExportedThenImported) {
  open_android();
  ko_image *a = nullptr, *b = nullptr;
  // Two images of identical description: `a` will own the exported memory and `b` the imported
  // one. Equal layouts afterwards show that export and import read the same buffer in the same
  // way.
  ASSERT_EQ(hardware_buffer_image(VK_FORMAT_R8G8B8A8_UNORM, 64, 64, &a), VK_SUCCESS);
  ASSERT_EQ(hardware_buffer_image(VK_FORMAT_R8G8B8A8_UNORM, 64, 64, &b), VK_SUCCESS);
  // Left to itself the image would be tiled.
  ASSERT_NE(a->layout[0].tile_mode, 0u);

  VkMemoryDedicatedAllocateInfo ded = {VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO, nullptr,
                                       ko_image_to_handle(a)};
  VkExportMemoryAllocateInfo exp = {VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO, &ded, kAhb};
  // The allocation size is 0 because an exported hardware buffer takes its size from the dedicated
  // image. The chain is therefore what tells the driver how much to allocate.
  VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &exp, 0, host_visible_type()};
  VkDeviceMemory exported = VK_NULL_HANDLE;
  ASSERT_EQ(ko_AllocateMemory(device(), &ai, nullptr, &exported), VK_SUCCESS);
  memories.push_back(exported);
  // Exporting memory creates exactly one buffer. It exists from the allocation on, before the
  // handle is asked for.
  EXPECT_EQ(ombrel_ahb_live_count(), live_before + 1);

  const VkMemoryGetAndroidHardwareBufferInfoANDROID gi = {
      VK_STRUCTURE_TYPE_MEMORY_GET_ANDROID_HARDWARE_BUFFER_INFO_ANDROID, nullptr, exported};
  AHardwareBuffer *buffer = nullptr;
  // Hands out a reference that belongs to the caller, in addition to the one the memory holds. It
  // is given back after the import below.
  ASSERT_EQ(d().GetMemoryAndroidHardwareBufferANDROID(device(), &gi, &buffer), VK_SUCCESS);
  AHardwareBuffer_Desc desc;
  AHardwareBuffer_describe(buffer, &desc);
  EXPECT_EQ(desc.format, uint32_t(AHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM));
  EXPECT_EQ(desc.width, 64u);
  // The buffer's usage mirrors the image's: sampling became GPU_SAMPLED_IMAGE and colour
  // attachment became GPU_FRAMEBUFFER, with no other bits added.
  EXPECT_EQ(desc.usage, AHARDWAREBUFFER_USAGE_GPU_SAMPLED_IMAGE | AHARDWAREBUFFER_USAGE_GPU_FRAMEBUFFER);

  VkAndroidHardwareBufferPropertiesANDROID p;
  VkAndroidHardwareBufferFormatPropertiesANDROID f;
  ASSERT_EQ(properties(buffer, &p, &f), VK_SUCCESS);
  // The descriptor's stride is in pixels, so a row takes stride * 4 bytes and there are 64 rows. A
  // stride of 64 would give 64 * 4 * 64 = 16384 bytes.
  EXPECT_EQ(p.allocationSize, uint64_t(desc.stride) * 4 * 64);
  EXPECT_TRUE(p.memoryTypeBits & (1u << host_visible_type()));
  EXPECT_EQ(f.format, VK_FORMAT_R8G8B8A8_UNORM);
  EXPECT_EQ(f.externalFormat, uint64_t(VK_FORMAT_R8G8B8A8_UNORM));
  EXPECT_TRUE(f.formatFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT);

  VkDeviceMemory imported = VK_NULL_HANDLE;
  ASSERT_EQ(import(buffer, b, &imported), VK_SUCCESS);
  AHardwareBuffer_release(buffer); // the memory objects keep their own references
  // Neither image is bound yet, so it is the dedicated allocation or import that replaced the
  // tiled layout with the buffer's linear one. The total must fit the allocation, or the binds
  // below would place image data past its end.
  for (ko_image *image : {a, b}) {
    EXPECT_EQ(image->layout[0].tile_mode, 0u);
    EXPECT_FALSE(image->layout[0].ubwc);
    EXPECT_EQ(image->layout[0].pitch, desc.stride * 4);
    EXPECT_LE(image->total_size, p.allocationSize);
  }
  ASSERT_EQ(bind(a, exported), VK_SUCCESS);
  ASSERT_EQ(bind(b, imported), VK_SUCCESS);

  void *wa = nullptr, *rb = nullptr;
  ASSERT_EQ(d().MapMemory(device(), exported, 0, VK_WHOLE_SIZE, 0, &wa), VK_SUCCESS);
  ASSERT_EQ(d().MapMemory(device(), imported, 0, VK_WHOLE_SIZE, 0, &rb), VK_SUCCESS);
  // Words spread over the whole buffer and no further: a mapping is only as
  // long as the allocation, and what lies past it is another mapping or none.
  const uint64_t words = p.allocationSize / 4;
  // With at least 64 words the writes have room for 64 different places. The stride of 97 scatters
  // them: with 4096 words, i = 42 lands on 4074 and i = 43 wraps round to 75. No place may be hit
  // twice, or the later value would replace the earlier one that the read expects.
  ASSERT_GE(words, 64u);
  for (uint32_t i = 0; i < 64; i++) static_cast<uint32_t *>(wa)[i * 97 % words] = 0x5a000000u + i;
  for (uint32_t i = 0; i < 64; i++) EXPECT_EQ(static_cast<uint32_t *>(rb)[i * 97 % words], 0x5a000000u + i);
  d().UnmapMemory(device(), exported);
  d().UnmapMemory(device(), imported);
}

// What a producer wrote into a hardware buffer, row by row at gralloc's
// stride (wider than the image), is what the image bound to it reads.
TEST_F(KoAndroid, ImageReadsTheBufferAsTheProducerWroteIt) {
  open_android();
  // The width is chosen so that gralloc pads the rows, which the assertion on desc.stride
  // confirms. With equal widths, a driver that ignored the stride would pass unnoticed.
  constexpr uint32_t W = 40, H = 8;
  AHardwareBuffer *buffer =
      allocate_buffer(W, H, AHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM, AHARDWAREBUFFER_USAGE_GPU_SAMPLED_IMAGE);
  ASSERT_NE(buffer, nullptr);
  const native_handle_t *nh = AHardwareBuffer_getNativeHandle(buffer);
  AHardwareBuffer_Desc desc;
  AHardwareBuffer_describe(buffer, &desc);
  ASSERT_GT(desc.stride, W);
  const size_t size = size_t(desc.stride) * 4 * H;
  // Maps the buffer through the first descriptor of its native handle, bypassing the driver. The
  // mapping is shared, so the words stay in the buffer after munmap.
  void *producer = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, nh->data[0], 0);
  ASSERT_NE(producer, MAP_FAILED);
  std::vector<uint32_t> want(W * H);
  for (uint32_t y = 0; y < H; y++)
    for (uint32_t x = 0; x < W; x++) {
      // Each pixel encodes its position: the row in the top byte and the column repeated in the
      // lower three, so x = 5, y = 3 is 0x03050505. A wrong pitch then shows up as a wrong row or
      // column.
      want[y * W + x] = 0x01000000u * y + x * 0x10101u;
      // The producer steps by desc.stride per row while `want` steps by W. The driver's copy has
      // to undo exactly this difference.
      static_cast<uint32_t *>(producer)[y * desc.stride + x] = want[y * W + x];
    }
  munmap(producer, size);

  ko_image *image = nullptr;
  // Host-transfer usage is needed for the CPU copy out of the image further down, so the default
  // usage is not taken here.
  ASSERT_EQ(hardware_buffer_image(VK_FORMAT_R8G8B8A8_UNORM, W, H, &image, 0,
                                  VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_HOST_TRANSFER_BIT),
            VK_SUCCESS);
  VkDeviceMemory mem = VK_NULL_HANDLE;
  ASSERT_EQ(import(buffer, image, &mem), VK_SUCCESS);
  ASSERT_EQ(bind(image, mem), VK_SUCCESS);
  std::vector<uint32_t> got(W * H);
  // The row length and image height of the region stay 0, which means tightly packed. That is why
  // `got` can be compared with `want` directly, without skipping padding.
  VkImageToMemoryCopy region = {VK_STRUCTURE_TYPE_IMAGE_TO_MEMORY_COPY};
  region.pHostPointer = got.data();
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {W, H, 1};
  VkCopyImageToMemoryInfo copy = {VK_STRUCTURE_TYPE_COPY_IMAGE_TO_MEMORY_INFO};
  copy.srcImage = ko_image_to_handle(image);
  copy.regionCount = 1;
  copy.pRegions = &region;
  ASSERT_EQ(ko_CopyImageToMemory(device(), &copy), VK_SUCCESS);
  EXPECT_EQ(got, want);
  AHardwareBuffer_release(buffer);
}

// An image of an external format takes the buffer's format and planes when
// the buffer is bound.
TEST_F(KoAndroid, DeferredImageTakesTheBufferFormat) {
  open_android();
  AHardwareBuffer *buffer =
      allocate_buffer(128, 64, AHARDWAREBUFFER_FORMAT_Y8Cb8Cr8_420, AHARDWAREBUFFER_USAGE_GPU_SAMPLED_IMAGE);
  ASSERT_NE(buffer, nullptr);
  VkAndroidHardwareBufferPropertiesANDROID p;
  VkAndroidHardwareBufferFormatPropertiesANDROID f;
  ASSERT_EQ(properties(buffer, &p, &f), VK_SUCCESS);
  // The driver names a YUV buffer by an external format alone. Here that number equals the
  // VkFormat value, and it is what the image is created with below.
  EXPECT_EQ(f.format, VK_FORMAT_UNDEFINED);
  ASSERT_EQ(f.externalFormat, uint64_t(VK_FORMAT_G8_B8R8_2PLANE_420_UNORM));

  ko_image *image = nullptr;
  ASSERT_EQ(hardware_buffer_image(VK_FORMAT_UNDEFINED, 128, 64, &image, f.externalFormat), VK_SUCCESS);
  // A deferred image keeps its creation parameters, because its layout cannot be computed until a
  // format is known.
  ASSERT_NE(image->vk.deferred_create_info, nullptr);
  VkDeviceMemory mem = VK_NULL_HANDLE;
  ASSERT_EQ(import(buffer, image, &mem), VK_SUCCESS);
  ASSERT_EQ(bind(image, mem), VK_SUCCESS);

  android_ycbcr yc;
  ASSERT_TRUE(gralloc_planes(AHardwareBuffer_getNativeHandle(buffer), &yc));
  // Format, view id and planes are filled in by now. The chroma offset and both pitches are
  // compared with gralloc's own answer, not with a calculation repeated here.
  EXPECT_EQ(image->vk.format, uint32_t(VK_FORMAT_G8_B8R8_2PLANE_420_UNORM));
  EXPECT_NE(image->id, 0u);
  EXPECT_EQ(image->layout[0].pitch, yc.ystride);
  EXPECT_EQ(image->layout[1].levels[0].offset, uintptr_t(yc.cb));
  EXPECT_EQ(image->layout[1].pitch, yc.cstride);
  EXPECT_LE(image->total_size, p.allocationSize);
  AHardwareBuffer_release(buffer);
}

// Hardware-buffer image formats: which formats a buffer can carry and the
// buffer usage an image asks for.
TEST_F(KoAndroid, HardwareBufferImageFormats) {
  open_android();
  struct format_case {
    const char *name;
    VkFormat format;
    VkImageType type;
    VkImageUsageFlags usage;
    VkImageCreateFlags flags;
    VkResult result;
    // The usage the driver should advise for such an image; 0 in rows that are expected to fail,
    // where it is not read.
    uint64_t ahb_usage;
  };
  // The mutable row expects CPU_WRITE_RARELY on top of the framebuffer bit, although the image
  // itself asks for no CPU access. The last two rows fail for different reasons: R8G8 has no
  // matching buffer format, and a 3D image has no buffer form even in RGBA8.
  const format_case cases[] = {
      {"RGBA8 sampled", VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D, VK_IMAGE_USAGE_SAMPLED_BIT, 0, VK_SUCCESS,
       AHARDWAREBUFFER_USAGE_GPU_SAMPLED_IMAGE},
      {"RGBA8 render", VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D,
       VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, 0, VK_SUCCESS,
       AHARDWAREBUFFER_USAGE_GPU_SAMPLED_IMAGE | AHARDWAREBUFFER_USAGE_GPU_FRAMEBUFFER},
      {"RGBA8 mutable", VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
       VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT, VK_SUCCESS,
       AHARDWAREBUFFER_USAGE_GPU_FRAMEBUFFER | AHARDWAREBUFFER_USAGE_CPU_WRITE_RARELY},
      {"RGB565", VK_FORMAT_R5G6B5_UNORM_PACK16, VK_IMAGE_TYPE_2D, VK_IMAGE_USAGE_SAMPLED_BIT, 0, VK_SUCCESS,
       AHARDWAREBUFFER_USAGE_GPU_SAMPLED_IMAGE},
      {"D16 depth", VK_FORMAT_D16_UNORM, VK_IMAGE_TYPE_2D, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, 0, VK_SUCCESS,
       AHARDWAREBUFFER_USAGE_GPU_FRAMEBUFFER},
      {"no buffer format", VK_FORMAT_R8G8_UNORM, VK_IMAGE_TYPE_2D, VK_IMAGE_USAGE_SAMPLED_BIT, 0,
       VK_ERROR_FORMAT_NOT_SUPPORTED, 0},
      {"3D", VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_3D, VK_IMAGE_USAGE_SAMPLED_BIT, 0,
       VK_ERROR_FORMAT_NOT_SUPPORTED, 0},
  };
  for (const format_case &c : cases) {
    SCOPED_TRACE(c.name);
    VkPhysicalDeviceExternalImageFormatInfo ext = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_IMAGE_FORMAT_INFO,
                                                   nullptr, kAhb};
    VkPhysicalDeviceImageFormatInfo2 info = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2, &ext, c.format,
                                             c.type, VK_IMAGE_TILING_OPTIMAL, c.usage, c.flags};
    // The answers are chained the other way from the question: `props` leads to `eprops`, which
    // leads to `usage`, so one query fills all three.
    VkAndroidHardwareBufferUsageANDROID usage = {VK_STRUCTURE_TYPE_ANDROID_HARDWARE_BUFFER_USAGE_ANDROID};
    VkExternalImageFormatProperties eprops = {VK_STRUCTURE_TYPE_EXTERNAL_IMAGE_FORMAT_PROPERTIES, &usage};
    VkImageFormatProperties2 props = {VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2, &eprops};
    ASSERT_EQ(ko_GetPhysicalDeviceImageFormatProperties2(pdev_handle, &info, &props), c.result);
    // A refused query leaves nothing meaningful in the output structs, so the remaining checks
    // apply to supported rows alone.
    if (c.result != VK_SUCCESS) continue;
    const VkExternalMemoryProperties &m = eprops.externalMemoryProperties;
    // The sum of Vulkan's three feature bits: dedicated only (1), exportable (2) and importable
    // (4).
    EXPECT_EQ(m.externalMemoryFeatures, VkExternalMemoryFeatureFlags(7));
    EXPECT_EQ(m.compatibleHandleTypes, VkExternalMemoryHandleTypeFlags(kAhb));
    EXPECT_EQ(usage.androidHardwareBufferUsage, c.ahb_usage);
    // What the query promised can be made.
    AHardwareBuffer *b = allocate_buffer(64, 64, vk_image_format_to_ahb_format(c.format), c.ahb_usage);
    EXPECT_NE(b, nullptr);
    AHardwareBuffer_release(b);
  }
}

// Bad buffers and handles give clear errors, never a crash, and leave no
// reference behind.
TEST_F(KoAndroid, BadBuffersAndHandles) {
  open_android();
  // A buffer the GPU may not use, or with two layers, has no image format;
  // its size and memory types are still given.
  for (const auto &[usage, layers] : {std::pair<uint64_t, uint32_t>{AHARDWAREBUFFER_USAGE_CPU_READ_OFTEN, 1},
                                      std::pair<uint64_t, uint32_t>{AHARDWAREBUFFER_USAGE_GPU_SAMPLED_IMAGE, 2}}) {
    SCOPED_TRACE(layers);
    AHardwareBuffer *b = allocate_buffer(32, 32, AHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM, usage, layers);
    ASSERT_NE(b, nullptr);
    VkAndroidHardwareBufferPropertiesANDROID p;
    VkAndroidHardwareBufferFormatPropertiesANDROID f;
    // The same buffer is queried twice. Only the request that includes format properties is
    // refused, so import, which leaves them out, still learns the size and memory types.
    EXPECT_EQ(properties(b, &p, &f), VK_ERROR_INVALID_EXTERNAL_HANDLE);
    EXPECT_EQ(properties(b, &p, nullptr), VK_SUCCESS);
    // One layer needs at least 32 * 32 * 4 = 4096 bytes and two layers 8192. It is a lower bound
    // because gralloc may pad the rows.
    EXPECT_GE(p.allocationSize, 32u * 32 * 4 * layers);
    EXPECT_NE(p.memoryTypeBits, 0u);
    AHardwareBuffer_release(b);
  }

  // Memory that holds no hardware buffer has none to give.
  VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, 4096, host_visible_type()};
  VkDeviceMemory plain = VK_NULL_HANDLE;
  ASSERT_EQ(ko_AllocateMemory(device(), &ai, nullptr, &plain), VK_SUCCESS);
  memories.push_back(plain);
  const VkMemoryGetAndroidHardwareBufferInfoANDROID gi = {
      VK_STRUCTURE_TYPE_MEMORY_GET_ANDROID_HARDWARE_BUFFER_INFO_ANDROID, nullptr, plain};
  // Starts null and must still be null after the refused call, so a caller never sees a stray
  // pointer.
  AHardwareBuffer *none = nullptr;
  EXPECT_EQ(d().GetMemoryAndroidHardwareBufferANDROID(device(), &gi, &none), VK_ERROR_INVALID_EXTERNAL_HANDLE);
  EXPECT_EQ(none, nullptr);

  // A buffer too small for the image dedicated to it.
  {
    // Both refused imports must leave the heap's usage where it was. Memory charged before the
    // size check and not given back would show up as a difference.
    const uint64_t heap_before = pdev->heap.used.load();
    AHardwareBuffer *small =
        allocate_buffer(16, 16, AHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM, AHARDWAREBUFFER_USAGE_GPU_SAMPLED_IMAGE);
    ASSERT_NE(small, nullptr);
    ko_image *image = nullptr;
    // The image needs 256 * 256 * 4 = 262144 bytes at the least, while 16 x 16 pixels take 1024
    // before padding. The gap is wide enough that padding cannot close it.
    ASSERT_EQ(hardware_buffer_image(VK_FORMAT_R8G8B8A8_UNORM, 256, 256, &image), VK_SUCCESS);
    VkDeviceMemory mem = VK_NULL_HANDLE;
    EXPECT_EQ(import(small, image, &mem), VK_ERROR_INVALID_EXTERNAL_HANDLE);
    // Nor may memory claim more than the buffer holds.
    EXPECT_EQ(import(small, nullptr, &mem, 2 * 16 * 16 * 4 + 4096), VK_ERROR_INVALID_EXTERNAL_HANDLE);
    EXPECT_EQ(pdev->heap.used.load(), heap_before);
    AHardwareBuffer_release(small);
  }

  // A deferred image whose external format names nothing.
  {
    AHardwareBuffer *b =
        allocate_buffer(64, 64, AHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM, AHARDWAREBUFFER_USAGE_GPU_SAMPLED_IMAGE);
    ASSERT_NE(b, nullptr);
    ko_image *image = nullptr;
    // External format 0 with an undefined format still creates an image, since the decision is put
    // off. The error arrives at the import.
    ASSERT_EQ(hardware_buffer_image(VK_FORMAT_UNDEFINED, 64, 64, &image, 0), VK_SUCCESS);
    // Its requirements are not known before the buffer is: none are given.
    VkImageMemoryRequirementsInfo2 ri = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2, nullptr,
                                         ko_image_to_handle(image)};
    VkMemoryRequirements2 req = {VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2};
    ko_GetImageMemoryRequirements2(device(), &ri, &req);
    EXPECT_EQ(req.memoryRequirements.size, 0u);
    VkExternalMemoryImageCreateInfo em = {VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO, nullptr, kAhb};
    // The same question asked from creation parameters alone, without an image object. Both routes
    // have to cope with an undefined format and report size 0.
    const VkImageCreateInfo undefined = image_info(VK_FORMAT_UNDEFINED, 64, 64, &em, VK_IMAGE_USAGE_SAMPLED_BIT);
    const VkDeviceImageMemoryRequirements dri = {VK_STRUCTURE_TYPE_DEVICE_IMAGE_MEMORY_REQUIREMENTS, nullptr,
                                                 &undefined, VK_IMAGE_ASPECT_COLOR_BIT};
    ko_GetDeviceImageMemoryRequirements(device(), &dri, &req);
    EXPECT_EQ(req.memoryRequirements.size, 0u);
    VkImageSubresource2 sub = {VK_STRUCTURE_TYPE_IMAGE_SUBRESOURCE_2, nullptr, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0}};
    VkSubresourceLayout2 sl = {VK_STRUCTURE_TYPE_SUBRESOURCE_LAYOUT_2};
    ko_GetImageSubresourceLayout2(device(), ko_image_to_handle(image), &sub, &sl);
    EXPECT_EQ(sl.subresourceLayout.size, 0u);
    // Begins at 1 so that a driver which leaves the count alone is caught; the expected 0 has to
    // be written by the call.
    uint32_t sparse = 1;
    const VkImageSparseMemoryRequirementsInfo2 si = {VK_STRUCTURE_TYPE_IMAGE_SPARSE_MEMORY_REQUIREMENTS_INFO_2, nullptr,
                                                     ko_image_to_handle(image)};
    ko_GetImageSparseMemoryRequirements2(device(), &si, &sparse, nullptr);
    EXPECT_EQ(sparse, 0u);
    VkDeviceMemory mem = VK_NULL_HANDLE;
    // Fails in the dedicated import, before any bind: the image has no format to be laid out with,
    // and the buffer's own format does not fill the gap.
    EXPECT_EQ(import(b, image, &mem), VK_ERROR_INVALID_EXTERNAL_HANDLE);
    AHardwareBuffer_release(b);
  }

  // Window buffers gralloc cannot describe.
  struct anb_case {
    const char *name;
    int hal_format;
    int layout;
    VkFormat format;
  };
  // The first row has a known format but a broken placement, the second a sound placement of a
  // format the module cannot describe. Both must come out as the same handle error.
  const anb_case bad[] = {
      {"second plane at offset 0", HAL_PIXEL_FORMAT_YCBCR_420_888, OMBREL_LAYOUT_BAD_PLANE_OFFSET,
       VK_FORMAT_G8_B8R8_2PLANE_420_UNORM},
      {"format gralloc does not know", HAL_PIXEL_FORMAT_RGB_888, OMBREL_LAYOUT_NORMAL, VK_FORMAT_R8G8B8_UNORM},
  };
  for (const anb_case &c : bad) {
    SCOPED_TRACE(c.name);
    ombrel_gralloc_handle *h = ombrel_gralloc_handle_create(128, 64, c.hal_format, c.layout);
    ASSERT_NE(h, nullptr);
    VkNativeBufferANDROID anb = {VK_STRUCTURE_TYPE_NATIVE_BUFFER_ANDROID, nullptr, h, h->pixel_stride, c.hal_format};
    ko_image *image = nullptr;
    // The refused image is not recorded by create_image, so the handle is all that is left to free
    // here.
    EXPECT_EQ(create_image(image_info(c.format, 128, 64, &anb), &image), VK_ERROR_INVALID_EXTERNAL_HANDLE);
    native_handle_close(&h->base);
    native_handle_delete(&h->base);
  }
  // A handle that is not gralloc's at all: no descriptors, no ints.
  native_handle_t *foreign = native_handle_create(0, 0);
  ASSERT_NE(foreign, nullptr);
  // The struct around it looks ordinary, with a common format and a sensible stride, so the
  // refusal can come only from the handle. With no descriptors in it, deleting it is enough and
  // there is nothing to close.
  VkNativeBufferANDROID anb = {VK_STRUCTURE_TYPE_NATIVE_BUFFER_ANDROID, nullptr, foreign, 64,
                               HAL_PIXEL_FORMAT_RGBA_8888};
  ko_image *image = nullptr;
  EXPECT_EQ(create_image(image_info(VK_FORMAT_R8G8B8A8_UNORM, 64, 64, &anb), &image),
            VK_ERROR_INVALID_EXTERNAL_HANDLE);
  native_handle_delete(foreign);
}

} // namespace

} // namespace android_buffer_test

// Test programs compile in batches of files: this file's macros end here.
#undef CHECK_OR_EXIT
