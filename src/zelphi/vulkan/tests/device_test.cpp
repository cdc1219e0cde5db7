// The logical device, its buffer objects and kernel contexts, in-process on
// the simulated KGSL device (linked into this binary). Kernel-side facts are
// read back through the kernel's own requests.
#include <gtest/gtest.h>

#include <android/log.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <kgsl/kgsl_abi.h>
#include <ombrel/kgsl_sim.h>

#include "ko_gpu_fixture.h"
#include "vulkan/runtime/vk_common_entrypoints.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_queue.h"
#include "zelphi/vulkan/tests/ko_test_util.h"

namespace device_test {

namespace {


// As Vulkan property bits, 0x7 is device-local, host-visible and host-coherent memory, 0xf adds
// host-cached, and 0xb is host-cached without host-coherent.
constexpr VkMemoryPropertyFlags kCoherent = 0x7, kCachedCoherent = 0xf, kCachedOnly = 0xb;

// GoogleTest builds a new fixture object for each test, so the handles start out null, and SetUp
// and TearDown reset the simulated kernel on both sides. A test opens its device with open_device
// or reopen, and TearDown closes what dev and instance still hold.
class KoDevice : public ::testing::Test {
protected:
  void SetUp() override {
    // The kernel state is reset and the log capture installed before an instance exists, so that
    // messages from instance and device creation are caught too.
    ombrel_kgsl_reset();
    logs.install(&log);
  }
  void TearDown() override {
    // The device has to go before the instance it was made from. The capture is removed only after
    // both, so messages from their destruction still have somewhere to go.
    close_device();
    if (instance) ko_DestroyInstance(instance, nullptr);
    logs.remove();
    ombrel_kgsl_reset();
    // Environment variables belong to the process, not to the fixture, so one left set would
    // change the driver's behaviour in the next test.
    for (const char *v : {"OMBREL_KGSL_GPU", "OMBREL_KGSL_DMABUF", "ko_override_uncached_as_cache_coherent",
                          "ko_enable_d24s8_border_color_workaround"})
      unsetenv(v);
  }

  // Does nothing when an instance is already open, in which case the gpu argument is ignored. A
  // failed ASSERT in here returns from this helper only; the calling test carries on.
  void open_instance(const char *gpu = "740") {
    if (instance) return;
    setenv("OMBREL_KGSL_GPU", gpu, 1);
    VkApplicationInfo app = {VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, "t", 0, nullptr, 0, VK_API_VERSION_1_4};
    // The messenger registered at the end of this helper belongs to this extension, so the
    // instance must enable it.
    const char *ext = "VK_EXT_debug_utils";
    VkInstanceCreateInfo info = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, &app, 0, nullptr, 1, &ext};
    ASSERT_EQ(ko_CreateInstance(&info, nullptr, &instance), VK_SUCCESS);
    // With room for a single entry, a second physical device would make the call return
    // VK_INCOMPLETE, so the success check also proves that exactly one GPU is offered.
    uint32_t n = 1;
    ASSERT_EQ(vk_common_EnumeratePhysicalDevices(instance, &n, &pdev_handle), VK_SUCCESS);
    ASSERT_EQ(n, 1u);
    pdev = ko_physical_device_from_handle(pdev_handle);
    // Errors reported to the application land in the same log as start-up
    // errors.
    ASSERT_EQ(add_log_messenger(instance, &log), VK_SUCCESS);
  }

  // Asks for one queue of family 0. Without out, a successful device becomes the fixture's dev and
  // is closed by TearDown; with out, dev stays untouched and the caller must destroy the handle
  // itself. A dev that is still open would be overwritten, so close it first.
  VkResult create(const void *chain = nullptr, uint32_t ext_count = 0, const char *const *exts = nullptr,
                  const VkAllocationCallbacks *alloc = nullptr, VkDevice *out = nullptr) {
    const float prio = 1.0f;
    VkDeviceQueueCreateInfo q = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 0, 1, &prio};
    VkDeviceCreateInfo info = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, chain, 0, 1, &q, 0, nullptr, ext_count, exts};
    VkDevice handle = VK_NULL_HANDLE;
    VkResult r = ko_CreateDevice(pdev_handle, &info, alloc, &handle);
    if (out)
      *out = handle;
    else if (r == VK_SUCCESS)
      dev = ko_device_from_handle(handle);
    return r;
  }

  void open_device(const char *gpu = "740") {
    open_instance(gpu);
    ASSERT_EQ(create(), VK_SUCCESS);
  }

  void close_device() {
    if (dev) ko_DestroyDevice(ko_device_to_handle(dev), nullptr);
    dev = nullptr;
  }

  // Tears down the instance as well as the device, so that environment switches set just before
  // the call apply to both. The pdev and dev pointers change here; anything taken from the old
  // ones is stale afterwards. The new device has the default GPU.
  void reopen() {
    close_device();
    if (instance) ko_DestroyInstance(instance, nullptr);
    instance = VK_NULL_HANDLE;
    open_device();
  }

  int kfd() const { return pdev->local_fd; }

  // The kernel's view of a memory object; false when the id is free.
  bool kernel_info(uint32_t id, kgsl_abi_gpumem_get_info *out = nullptr) const {
    kgsl_abi_gpumem_get_info i = {};
    i.id = id;
    bool ok = ioctl(kfd(), KGSL_ABI_IOCTL_GPUMEM_GET_INFO, &i) == 0;
    // Copied out on failure as well, so the contents mean something only when the result is true.
    if (out) *out = i;
    return ok;
  }

  // Tests compare this value before and after a call that should fail. Freed ids are handed out
  // again, so an unchanged value shows that the call left no kernel object behind.
  uint32_t next_kernel_id() const { return ::next_kernel_id(kfd()); }

  // The defaults give plain coherent memory with no fixed GPU address (client_iova 0) and no
  // lazily bound range. The caller owns the object and must release it with ko_bo_finish.
  VkResult alloc(ko_bo **bo, uint64_t size, VkMemoryPropertyFlags props = kCoherent, uint32_t flags = 0,
                 uint64_t client_iova = 0, ko_sparse_vma *lazy = nullptr) {
    return ko_bo_init_new_explicit_iova(dev, nullptr, bo, size, client_iova, props, ko_bo_alloc_flags(flags), lazy,
                                        "test");
  }

  bool logged(const std::string &text) const { return any_contains(log, text); }

  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice pdev_handle = VK_NULL_HANDLE;
  ko_physical_device *pdev = nullptr;
  ko_device *dev = nullptr;
  // Filled by the log capture and by the debug messenger. Tests clear it before a step whose
  // message they look for, since a match left from an earlier step would pass the check wrongly.
  std::vector<std::string> log;
  LogCapture logs;
};

bool all_zero(const void *p, size_t n) {
  const auto *b = static_cast<const uint8_t *>(p);
  for (size_t i = 0; i < n; i++)
    if (b[i]) return false;
  return true;
}

// Counts descriptors by probing each number: F_GETFD fails on a closed one, and the comparison
// adds 1 or 0. Only numbers below 1024 are seen, which is enough to compare two counts taken in
// the same test.
size_t open_fds() {
  size_t n = 0;
  for (int fd = 0; fd < 1024; fd++) n += fcntl(fd, F_GETFD) != -1;
  return n;
}

// Each case builds a new instance and device, then reads the global buffer through its CPU
// mapping. The buffer must grow when custom border colours are enabled, by 0x85000 - 0x5000 =
// 0x80000 bytes here, while the fixed contents stay the same.
TEST_F(KoDevice, GlobalBufferBorderColoursAndSwitches) {
  struct Case {
    bool custom_border_colors, without_format, workaround;
    uint64_t global_size; // the page-rounded kernel size
    bool z24uint_s8uint;
  } const cases[] = {
      {false, false, false, 0x5000, true},
      {true, true, false, 0x85000, true},
      {true, true, true, 0x85000, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.global_size);
    // Nothing unsets the switch inside the loop, so the case that needs it has to stay last; a
    // case added after it would run with the workaround on.
    if (c.workaround) setenv("ko_enable_d24s8_border_color_workaround", "true", 1);
    close_device();
    if (instance) ko_DestroyInstance(instance, nullptr);
    instance = VK_NULL_HANDLE;
    open_instance();
    VkPhysicalDeviceCustomBorderColorFeaturesEXT cbc = {
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT, nullptr, c.custom_border_colors,
        c.without_format};
    const char *ext = "VK_EXT_custom_border_color";
    ASSERT_EQ(c.custom_border_colors ? create(&cbc, 1, &ext) : create(), VK_SUCCESS);

    ko_bo *global = dev->global_bo;
    ASSERT_NE(global, nullptr);
    EXPECT_EQ(global->size, c.global_size);
    EXPECT_EQ(ko_device_lookup_bo(dev, global->gem_handle), global);
    EXPECT_TRUE(global->dump.load());
    ASSERT_NE(dev->global_bo_map, nullptr);
    EXPECT_EQ(dev->global_bo_map, global->map);
    EXPECT_EQ(dev->use_z24uint_s8uint, c.z24uint_s8uint);
    EXPECT_TRUE(dev->use_lrz);
    EXPECT_EQ(dev->device_idx, 0u);
    EXPECT_TRUE(ko_debug(KO_DEBUG_NOCB));
    // Checked in each case, so the words start as all ones even on a device without the custom
    // border colour feature.
    for (uint64_t word : dev->custom_border_color) EXPECT_EQ(word, ~0ull);

    const auto *map = static_cast<const uint8_t *>(dev->global_bo_map);
    uint32_t u32;
    // Copied out with memcpy because the mapping is raw bytes; this avoids alignment and aliasing
    // trouble at arbitrary offsets.
    memcpy(&u32, map + KO_GLOBAL_QUERY_FLAG, 4);
    EXPECT_EQ(u32, 1u);
    memcpy(&u32, map + KO_GLOBAL_ALL_ONES, 4);
    EXPECT_EQ(u32, 0xffffffffu);

    ko_bcolor_entry white, int_white;
    memcpy(&white, map + ko_global_border_color(VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE), sizeof(white));
    memcpy(&int_white, map + ko_global_border_color(VK_BORDER_COLOR_INT_OPAQUE_WHITE), sizeof(int_white));
    for (uint32_t i = 0; i < 4; i++) {
      float f;
      memcpy(&f, &white.fp32[i], 4);
      EXPECT_EQ(f, 1.0f);
      EXPECT_EQ(int_white.fp32[i], 1u);
    }
    // The same white is stored once per texture format class. 1.0 becomes 0xffff as unsigned
    // normalized 16 bit, 0x7fff as signed normalized, since the top bit is the sign, and 0x3c00 as
    // a half float: exponent 15 shifted left by 10, with mantissa 0. Four components repeat that
    // pattern across 64 bits.
    EXPECT_EQ(white.ui16, 0xffffffffffffffffull);
    EXPECT_EQ(white.si16, 0x7fff7fff7fff7fffull);
    EXPECT_EQ(white.fp16, 0x3c003c003c003c00ull);
    EXPECT_EQ(white.srgb, white.fp16);
    EXPECT_EQ(white.rgb565, 0xffffu);
    EXPECT_EQ(white.ui8, 0xffffffffu);
    EXPECT_EQ(white.si8, 0x7f7f7f7fu);
    EXPECT_EQ(white.rgb10a2, 0xffffffffu);
    // Only the low 24 bits carry depth; the top byte is masked off so that its value is not
    // tested.
    EXPECT_EQ(white.z24 & 0xffffff, 0xffffffu);
    // Integer colours keep the low halves of their components and nothing
    // in the normalized packings.
    EXPECT_EQ(int_white.fp16, 0x0001000100010001ull);
    EXPECT_EQ(int_white.ui16, 0u);
    EXPECT_EQ(int_white.z24, 0u);
    ko_bcolor_entry black;
    memcpy(&black, map + ko_global_border_color(VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK), sizeof(black));
    // Opaque black has only alpha set, and alpha is the fourth component, so it fills the top 16
    // bits. The depth value checked next stays 0, which shows that alpha does not feed it.
    EXPECT_EQ(black.ui16, 0xffff000000000000ull);
    EXPECT_EQ(black.z24, 0u);
  }
  unsetenv("ko_enable_d24s8_border_color_workaround");

  // A second device of the same GPU takes the next index; the common
  // device's timestamp hook answers 0.
  VkDevice second;
  // The handle goes to second, so dev still names the first device and both are alive at once.
  ASSERT_EQ(create(nullptr, 0, nullptr, nullptr, &second), VK_SUCCESS);
  EXPECT_EQ(ko_device_from_handle(second)->device_idx, 1u);
  uint64_t ts = 1;
  EXPECT_EQ(dev->vk.get_timestamp(&dev->vk, &ts), VK_SUCCESS);
  EXPECT_EQ(ts, 0u);
  // Saved now because the buffer's record cannot be read once its device is gone. The kernel can
  // still be asked afterwards, as close_device leaves the physical device and its descriptor open.
  const uint32_t global_id = dev->global_bo->gem_handle;
  ko_DestroyDevice(second, nullptr);
  close_device();
  EXPECT_FALSE(kernel_info(global_id)) << "the global buffer outlived its device";
  ko_DestroyDevice(VK_NULL_HANDLE, nullptr);
}

// Makes creation fail at different depths and checks the same things each time: the result code,
// the logged message, no host allocation still live and no kernel id taken.
TEST_F(KoDevice, FailedCreationUnwinds) {
  open_instance();
  ko_DestroyDevice(VK_NULL_HANDLE, nullptr);
  const char *bad_ext = "VK_KHR_swapchain";
  struct Case {
    const char *what;
    unsigned long fail_request; // 0: none
    int budget;                 // host allocations allowed, -1 any
    const char *const *ext;
    VkResult result;
    const char *message;
  } const cases[] = {
      {"global buffer", KGSL_ABI_IOCTL_GPUMEM_ALLOC_ID, -1, nullptr, VK_ERROR_OUT_OF_DEVICE_MEMORY, "BO init"},
      {"common device", 0, -1, &bad_ext, VK_ERROR_EXTENSION_NOT_PRESENT, "vk_device_init failed"},
      {"device memory", 0, 0, nullptr, VK_ERROR_OUT_OF_HOST_MEMORY, "OOM"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    const uint32_t id = next_kernel_id();
    CountingAllocator counter;
    // A budget of 0 refuses the very first host allocation, while -1 leaves the allocator
    // unlimited and only counts.
    counter.budget = c.budget;
    const VkAllocationCallbacks cb = counter.callbacks();
    if (c.fail_request) ombrel_kgsl_fail_request(c.fail_request, ENOMEM, 1);
    VkDevice handle = reinterpret_cast<VkDevice>(uintptr_t(1));
    EXPECT_EQ(create(nullptr, c.ext ? 1 : 0, c.ext, &cb, &handle), c.result);
    EXPECT_EQ(counter.live, 0);
    EXPECT_TRUE(logged(c.message));
    EXPECT_EQ(next_kernel_id(), id);
    // Clears an injected failure that was not used up, so it cannot hit the next case.
    ombrel_kgsl_fail_request(c.fail_request, 0, 0);
  }

  // A device made with the application's callbacks gives all back.
  CountingAllocator counter;
  const VkAllocationCallbacks cb = counter.callbacks();
  VkDevice handle;
  ASSERT_EQ(create(nullptr, 0, nullptr, &cb, &handle), VK_SUCCESS);
  // Shows that the callbacks were really used; without this, the later check for 0 would also pass
  // for a driver that ignored them.
  EXPECT_GT(counter.live, 0);
  ko_DestroyDevice(handle, nullptr);
  EXPECT_EQ(counter.live, 0);

  // Queue requests outside what the GPU offers.
  const float prio[2] = {1.0f, 1.0f};
  // Family 0 exists but is asked for two queues, and family 7 does not exist. Both must be refused
  // at creation. The priority array has two entries because queueCount is 2.
  for (uint32_t family : {0u, 7u}) {
    VkDeviceQueueCreateInfo q = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, family, 2, prio};
    VkDeviceCreateInfo info = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, nullptr, 0, 1, &q, 0, nullptr, 0, nullptr};
    EXPECT_EQ(ko_CreateDevice(pdev_handle, &info, nullptr, &handle), VK_ERROR_INITIALIZATION_FAILED) << family;
  }
}

// Follows one object from allocation through two releases to the reuse of its id, checking the
// driver's record, the kernel's view and the address binding reports against each other.
TEST_F(KoDevice, BufferObjectLifecycle) {
  open_device();
  struct Report {
    VkDeviceAddressBindingTypeEXT type;
    uint64_t address, size;
  };
  std::vector<Report> reports;
  VkDebugUtilsMessengerCreateInfoEXT mi = {VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
  mi.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT;
  mi.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_DEVICE_ADDRESS_BINDING_BIT_EXT;
  // The callback writes into this local vector through the user pointer, so the messenger must be
  // destroyed before the vector goes out of scope.
  mi.pUserData = &reports;
  mi.pfnUserCallback = [](VkDebugUtilsMessageSeverityFlagBitsEXT, VkDebugUtilsMessageTypeFlagsEXT,
                          const VkDebugUtilsMessengerCallbackDataEXT *data, void *user) -> VkBool32 {
    // The cast takes the first structure of the chain unchecked. That relies on the messenger
    // subscribing to address binding messages alone, whose chain carries this structure.
    auto *b = static_cast<const VkDeviceAddressBindingCallbackDataEXT *>(data->pNext);
    static_cast<std::vector<Report> *>(user)->push_back({b->bindingType, b->baseAddress, b->size});
    return VK_FALSE;
  };
  VkDebugUtilsMessengerEXT messenger;
  ASSERT_EQ(vk_common_CreateDebugUtilsMessengerEXT(instance, &mi, nullptr, &messenger), VK_SUCCESS);

  ko_bo *bo;
  // One byte is asked for and a whole page must come back, hence the size of 0x1000 below.
  ASSERT_EQ(alloc(&bo, 1, kCoherent, KO_BO_ALLOC_ALLOW_DUMP), VK_SUCCESS);
  // The id and address are kept in locals because the last release wipes the record.
  const uint32_t id = bo->gem_handle;
  EXPECT_EQ(ko_device_lookup_bo(dev, id), bo);
  EXPECT_EQ(bo->size, 0x1000u);
  EXPECT_NE(bo->iova, 0u);
  EXPECT_EQ(bo->unique_id, id);
  EXPECT_TRUE(bo->dump.load());
  EXPECT_EQ(bo->refcnt.load(), 1);
  EXPECT_EQ(bo->shared_fd, -1);
  EXPECT_FALSE(bo->cached_non_coherent);
  const uint64_t iova = bo->iova;

  // A second holder keeps it alive; every release is reported.
  bo->refcnt.fetch_add(1);
  // Drops the count from 2 to 1: the kernel object and the record must both survive, although an
  // unbind is reported.
  ko_bo_finish(dev, bo);
  EXPECT_TRUE(kernel_info(id));
  EXPECT_EQ(bo->gem_handle, id);
  ko_bo_finish(dev, bo);
  EXPECT_FALSE(kernel_info(id));
  // Reading the record after the final release is valid because it lives in the device's table and
  // not in memory of its own; a free slot is all zero.
  EXPECT_TRUE(all_zero(bo, sizeof(*bo)));
  // One bind from the allocation plus one unbind for each of the two ko_bo_finish calls.
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].type, VK_DEVICE_ADDRESS_BINDING_TYPE_BIND_EXT);
  for (const Report &r : reports) {
    EXPECT_EQ(r.address, iova);
    EXPECT_EQ(r.size, 0x1000u);
  }
  EXPECT_EQ(reports[1].type, VK_DEVICE_ADDRESS_BINDING_TYPE_UNBIND_EXT);
  EXPECT_EQ(reports[2].type, VK_DEVICE_ADDRESS_BINDING_TYPE_UNBIND_EXT);
  vk_common_DestroyDebugUtilsMessengerEXT(instance, messenger, nullptr);

  // The reused id starts from a clean record.
  ko_bo *again;
  // 0x1001 bytes need a second page. As the kernel hands out the same id, the same table slot is
  // used, so a leftover dump flag, mapping or count from the first object would show here.
  ASSERT_EQ(alloc(&again, 0x1001), VK_SUCCESS);
  EXPECT_EQ(again->gem_handle, id);
  EXPECT_EQ(again, bo);
  EXPECT_EQ(again->size, 0x2000u);
  EXPECT_FALSE(again->dump.load());
  EXPECT_EQ(again->map, nullptr);
  EXPECT_EQ(again->refcnt.load(), 1);
  ko_bo_allow_dump(dev, again);
  EXPECT_TRUE(again->dump.load());
  ko_bo_finish(dev, again);
}

TEST_F(KoDevice, MappingRules) {
  open_device();
  ko_bo *bo;
  ASSERT_EQ(alloc(&bo, 0x2000), VK_SUCCESS);
  ASSERT_EQ(ko_bo_map(dev, bo, nullptr), VK_SUCCESS);
  void *map = bo->map;
  ASSERT_NE(map, nullptr);
  // This marker lies in the second page. It is read back through the later mappings to prove that
  // they reach the same memory and not a new, empty range.
  static_cast<uint8_t *>(map)[0x1234] = 0x5a;
  // Mapping an object that is already mapped succeeds and changes nothing, both with no address
  // and with the address it already has.
  EXPECT_EQ(ko_bo_map(dev, bo, nullptr), VK_SUCCESS);
  EXPECT_EQ(ko_bo_map(dev, bo, map), VK_SUCCESS);
  EXPECT_EQ(bo->map, map);

  // Another placed address fails and keeps the mapping.
  void *elsewhere = mmap(nullptr, 0x2000, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(elsewhere, MAP_FAILED);
  EXPECT_EQ(ko_bo_map(dev, bo, elsewhere), VK_ERROR_MEMORY_MAP_FAILED);
  EXPECT_EQ(bo->map, map);
  EXPECT_EQ(static_cast<uint8_t *>(map)[0x1234], 0x5a);
  munmap(elsewhere, 0x2000);

  // Unmapping with reserve keeps the range taken, so the same placed
  // mapping can come back; without reserve the range is free.
  ASSERT_EQ(ko_bo_unmap(dev, bo, true), VK_SUCCESS);
  EXPECT_EQ(bo->map, nullptr);
  EXPECT_TRUE(range_reserved(map, 0x2000));
  ASSERT_EQ(ko_bo_map(dev, bo, map), VK_SUCCESS);
  EXPECT_EQ(bo->map, map);
  EXPECT_EQ(static_cast<uint8_t *>(map)[0x1234], 0x5a);
  // The backing file is noted while the mapping exists, so that later checks can tell the driver's
  // own mapping from something else that has since taken the freed range.
  const std::string file = mapped_file(map, 0x2000);
  ASSERT_NE(file, "");
  ASSERT_EQ(ko_bo_unmap(dev, bo, false), VK_SUCCESS);
  EXPECT_FALSE(driver_holds(map, 0x2000, file));
  // Unmapping an object that is not mapped is a success, not an error.
  EXPECT_EQ(ko_bo_unmap(dev, bo, false), VK_SUCCESS);

  // A cache operation over VK_WHOLE_SIZE stops at the end of the object: the
  // page after it is left unmapped, so a longer walk would fault.
  auto *window = static_cast<uint8_t *>(mmap(nullptr, 0x3000, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(window, MAP_FAILED);
  munmap(window + 0x2000, 0x1000);
  ASSERT_EQ(ko_bo_map(dev, bo, window), VK_SUCCESS);
  // The object is 0x2000 bytes long, so from offset 0x1800 the whole-size request must shrink to
  // 0x800 bytes. Taken literally, VK_WHOLE_SIZE would run into the hole made above.
  ko_bo_sync_cache(dev, bo, 0x1800, VK_WHOLE_SIZE, KO_MEM_SYNC_CACHE_TO_GPU);
  ko_bo_sync_cache(dev, bo, 0x1800, VK_WHOLE_SIZE, KO_MEM_SYNC_CACHE_FROM_GPU);
  EXPECT_EQ(window[0x1234], 0x5a);
  EXPECT_EQ(mapped_file(window, 0x2000), file);
  // Released while still mapped on purpose: the last release has to unmap by itself.
  ko_bo_finish(dev, bo);
  EXPECT_FALSE(driver_holds(window, 0x2000, file)) << "the final release keeps its mapping";

  // A replayable object's mapping is its GPU address and is never unmapped.
  ASSERT_TRUE(pdev->has_set_iova);
  ASSERT_EQ(alloc(&bo, 0x1000, kCoherent, KO_BO_ALLOC_REPLAYABLE), VK_SUCCESS);
  ASSERT_NE(bo->map, nullptr);
  EXPECT_EQ(bo->iova, reinterpret_cast<uint64_t>(bo->map));
  EXPECT_TRUE(bo->never_unmap);
  // Both kinds of unmap report success yet must leave the mapping alone, because the GPU address
  // is the same number as the CPU address.
  for (bool reserve : {true, false}) {
    EXPECT_EQ(ko_bo_unmap(dev, bo, reserve), VK_SUCCESS);
    EXPECT_EQ(bo->iova, reinterpret_cast<uint64_t>(bo->map));
  }
  kgsl_abi_gpumem_get_info info;
  ASSERT_TRUE(kernel_info(bo->gem_handle, &info));
  EXPECT_EQ(info.gpu_address, bo->iova);
  ko_bo_finish(dev, bo);
}

TEST_F(KoDevice, MemoryTypesGiveKernelFlags) {
  // Only these bits are compared, so other flags the kernel reports for the object do not matter.
  constexpr uint32_t kMask = KGSL_ABI_MEMFLAGS_IO_COHERENT | KGSL_ABI_MEMFLAGS_CACHE_MASK |
                             KGSL_ABI_MEMFLAGS_GPU_READ_ONLY | KGSL_ABI_MEMFLAGS_USE_CPU_MAP;
  // Cached types get 0x0c000000, and cached-coherent adds the IO coherence bit 0x80000000, giving
  // 0x8c000000. Only the type that is cached but lacks that bit is marked cached_non_coherent, the
  // state in which the CPU cache needs explicit maintenance.
  struct Case {
    bool override_uncached;
    VkMemoryPropertyFlags props;
    uint32_t alloc_flags;
    uint32_t kernel_flags;
    bool cached_non_coherent;
  } const cases[] = {
      {false, kCoherent, 0, 0, false},
      {true, kCoherent, 0, 0x8c000000, false}, // internal allocations take the cached-coherent type
      {true, kCachedOnly, 0, 0x0c000000, true},
      {false, kCachedCoherent, 0, 0x8c000000, false},
      {false, kCachedOnly, 0, 0x0c000000, true},
      {false, kCoherent, KO_BO_ALLOC_GPU_READ_ONLY, 0x01000000, false},
      {false, kCoherent, KO_BO_ALLOC_REPLAYABLE, 0x10000000, false},
  };
  bool current = true;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.override_uncached << " " << c.props << " " << c.alloc_flags);
    // The device is rebuilt only when the override changes. The missing device forces the first
    // rebuild whatever current starts as, and keeping cases with the same setting together saves
    // further ones.
    if (!dev || c.override_uncached != current) {
      current = c.override_uncached;
      if (current)
        setenv("ko_override_uncached_as_cache_coherent", "true", 1);
      else
        unsetenv("ko_override_uncached_as_cache_coherent");
      reopen();
      ASSERT_EQ(pdev->memory_type_coherent_override, current ? 1 : -1);
    }
    ko_bo *bo;
    ASSERT_EQ(alloc(&bo, 0x1000, c.props, c.alloc_flags), VK_SUCCESS);
    kgsl_abi_gpumem_get_info info;
    ASSERT_TRUE(kernel_info(bo->gem_handle, &info));
    EXPECT_EQ(info.flags & kMask, c.kernel_flags);
    EXPECT_EQ(bool(bo->cached_non_coherent), c.cached_non_coherent);
    ko_bo_finish(dev, bo);
  }
}

// Runs the same export and import round trip on three kinds of allocator, then uses the last of
// them for the failure checks.
TEST_F(KoDevice, DmaBufExportAndImport) {
  for (const char *kind : {"heap", "ion", "ion-legacy"}) {
    SCOPED_TRACE(kind);
    setenv("OMBREL_KGSL_DMABUF", kind, 1);
    reopen();
    // Counted after reopening, so the descriptors held by the instance and device are part of the
    // baseline.
    const size_t fds = open_fds();
    ko_bo *plain, *shared, *imported;
    ASSERT_EQ(alloc(&plain, 0x1000), VK_SUCCESS);
    // Only memory allocated as shareable has a descriptor to export.
    EXPECT_EQ(ko_bo_export_dmabuf(dev, plain), -1);
    ko_bo_finish(dev, plain);

    ASSERT_EQ(alloc(&shared, 0x3000, kCoherent, KO_BO_ALLOC_SHAREABLE), VK_SUCCESS);
    EXPECT_EQ(shared->size, 0x3000u);
    ASSERT_EQ(ko_bo_map(dev, shared, nullptr), VK_SUCCESS);
    // The offset lies in the last of the three pages, so reading it through the import shows that
    // the whole length is shared.
    static_cast<uint8_t *>(shared->map)[0x2ff0] = 0xa5;
    // The export returns a new descriptor that belongs to the caller, separate from the one the
    // object keeps.
    int fd = ko_bo_export_dmabuf(dev, shared);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fd, shared->shared_fd);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    // Ordinary objects use their 32-bit kernel id as unique_id. Setting bit 63 keeps inode-based
    // values apart from those, and since the inode belongs to the buffer, an import gets the same
    // value as its source despite having another kernel id.
    EXPECT_EQ(shared->unique_id, uint64_t(st.st_ino) | (1ull << 63));

    ASSERT_EQ(ko_bo_init_dmabuf(dev, &imported, 0x3000, KO_BO_ALLOC_NO_FLAGS, fd), VK_SUCCESS);
    close(fd); // the buffer object keeps its own descriptor
    EXPECT_NE(imported->gem_handle, shared->gem_handle);
    EXPECT_EQ(imported->size, 0x3000u);
    EXPECT_EQ(imported->unique_id, shared->unique_id);
    EXPECT_EQ(bool(imported->cached_non_coherent), pdev->level1_dcache_size != 0);
    ASSERT_EQ(ko_bo_map(dev, imported, nullptr), VK_SUCCESS);
    EXPECT_EQ(static_cast<uint8_t *>(imported->map)[0x2ff0], 0xa5);
    ko_bo_finish(dev, imported);
    ko_bo_finish(dev, shared);
    EXPECT_EQ(open_fds(), fds) << "a descriptor outlived its buffer objects";
  }

  // A fixed address is refused before the allocator is asked: the pending
  // allocator failure hits the next allocation instead.
  ko_bo *bo;
  // The device is still the one from the last round of the loop, ion-legacy, which is why the
  // legacy requests are the ones to fail here.
  ombrel_kgsl_fail_request(ION_ABI_IOCTL_LEGACY_ALLOC, ENOMEM, 1);
  EXPECT_EQ(alloc(&bo, 0x1000, kCoherent, KO_BO_ALLOC_SHAREABLE, 0x200000000ull),
            VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS);
  EXPECT_EQ(alloc(&bo, 0x1000, kCoherent, KO_BO_ALLOC_SHAREABLE), VK_ERROR_OUT_OF_DEVICE_MEMORY);
  EXPECT_TRUE(logged("ION_IOC_ALLOC failed (Cannot allocate memory)"));
  // A failed share still gives the handle back and reports the share.
  ombrel_kgsl_fail_request(ION_ABI_IOCTL_LEGACY_SHARE, ENOMEM, 1);
  EXPECT_EQ(alloc(&bo, 0x1000, kCoherent, KO_BO_ALLOC_SHAREABLE), VK_ERROR_OUT_OF_DEVICE_MEMORY);
  EXPECT_TRUE(logged("ION_IOC_SHARE failed"));

  // Without an allocator node exportable memory fails; the rest works.
  setenv("OMBREL_KGSL_DMABUF", "none", 1);
  reopen();
  EXPECT_EQ(alloc(&bo, 0x1000, kCoherent, KO_BO_ALLOC_SHAREABLE), VK_ERROR_OUT_OF_DEVICE_MEMORY);
  ASSERT_EQ(alloc(&bo, 0x1000), VK_SUCCESS);
  ko_bo_finish(dev, bo);
}

// Each case breaks one step of an allocation, import or range reservation. The next kernel id must
// be the same afterwards, which catches an object created before the failing step and not freed.
TEST_F(KoDevice, KernelFailuresLeaveNothingBehind) {
  open_device();
  void *occupied = mmap(nullptr, 0x1000, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(occupied, MAP_FAILED);
  const uint64_t occupied_iova = reinterpret_cast<uint64_t>(occupied);
  int pipe_fds[2];
  // A pipe is a valid descriptor but not a dma-buf, so importing it fails without any injected
  // error.
  ASSERT_EQ(pipe(pipe_fds), 0);
  ko_sparse_vma lazy = {};
  uint64_t lazy_iova;
  // Reserved before the cases start, so its kernel object is not counted as a leak. It is reused
  // after the loop.
  ASSERT_EQ(ko_sparse_vma_init(dev, nullptr, &lazy, &lazy_iova, KO_SPARSE_VMA_NO_FLAGS, 0x2000, 0), VK_SUCCESS);

  struct Case {
    const char *what;
    unsigned long request; // made to fail once
    VkResult result;
    const char *message;
  } const cases[] = {
      {"alloc", KGSL_ABI_IOCTL_GPUMEM_ALLOC_ID, VK_ERROR_OUT_OF_DEVICE_MEMORY, "GPUMEM_ALLOC_ID failed"},
      {"placed", 0, VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS, "mmap could not map the given address"},
      {"lazy", KGSL_ABI_IOCTL_GPUMEM_BIND_RANGES, VK_ERROR_OUT_OF_DEVICE_MEMORY, "GPUMEM_BIND_RANGES failed"},
      {"import", 0, VK_ERROR_INVALID_EXTERNAL_HANDLE, "Failed to import dma-buf"},
      {"import info", KGSL_ABI_IOCTL_GPUOBJ_INFO, VK_ERROR_OUT_OF_DEVICE_MEMORY, "Failed to get dma-buf info"},
      {"virtual", KGSL_ABI_IOCTL_GPUOBJ_ALLOC, VK_ERROR_OUT_OF_DEVICE_MEMORY, "GPUOBJ_ALLOC failed"},
      {"virtual info", KGSL_ABI_IOCTL_GPUMEM_GET_INFO, VK_ERROR_OUT_OF_DEVICE_MEMORY, "GPUMEM_GET_INFO failed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    const uint32_t id = next_kernel_id();
    if (c.request) ombrel_kgsl_fail_request(c.request, EIO, 1);
    ko_bo *bo = nullptr;
    ko_sparse_vma vma = {};
    uint64_t iova;
    VkResult r;
    const std::string what = c.what;
    if (what == "alloc")
      r = alloc(&bo, 0x1000);
    else if (what == "placed")
      r = alloc(&bo, 0x1000, kCoherent, KO_BO_ALLOC_REPLAYABLE, occupied_iova);
    else if (what == "lazy")
      r = alloc(&bo, 0x2000, 0x11, 0, 0, &lazy);
    else if (what == "import")
      r = ko_bo_init_dmabuf(dev, &bo, 0x1000, KO_BO_ALLOC_NO_FLAGS, pipe_fds[0]);
    else if (what == "import info") {
      // A memory file gets past the import step, unlike the pipe, so the call reaches the info
      // request that was set to fail. The driver does not take over the descriptor on failure, so
      // it is closed here.
      int fd = memfd_create("dmabuf", MFD_CLOEXEC);
      ASSERT_EQ(ftruncate(fd, 0x1000), 0);
      r = ko_bo_init_dmabuf(dev, &bo, 0x1000, KO_BO_ALLOC_NO_FLAGS, fd);
      close(fd);
    } else
      r = ko_sparse_vma_init(dev, nullptr, &vma, &iova, KO_SPARSE_VMA_NO_FLAGS, 0x1000, 0);
    EXPECT_EQ(r, c.result);
    EXPECT_TRUE(logged(c.message));
    EXPECT_EQ(next_kernel_id(), id);
    ombrel_kgsl_fail_request(c.request, 0, 0);
  }
  EXPECT_TRUE(range_reserved(occupied, 0x1000)) << "a failed placement replaced or unmapped the range";
  munmap(occupied, 0x1000);
  close(pipe_fds[0]);
  close(pipe_fds[1]);

  // The lazily allocated memory binds over its whole range.
  ko_bo *bo;
  // The same range failed to bind in the loop, so success here also shows that the failure left it
  // usable. The memory is released before the range it is bound to.
  ASSERT_EQ(alloc(&bo, 0x2000, 0x11, 0, 0, &lazy), VK_SUCCESS);
  ko_bo_finish(dev, bo);
  ko_sparse_vma_finish(dev, &lazy);
}

// Bit 0 of the flags adds 0x10000000 to the kernel object's flags and bit 1 removes 0x800000000,
// so with both set 0xc00000000 becomes 0x410000000. These values need 64 bits, so they are read
// with GPUOBJ_INFO.
TEST_F(KoDevice, SparseRanges) {
  open_device();
  struct Case {
    uint32_t flags;
    uint64_t object_flags;
  } const cases[] = {{0, 0xc00000000ull}, {1, 0xc10000000ull}, {2, 0x400000000ull}, {3, 0x410000000ull}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flags);
    ko_sparse_vma vma = {};
    uint64_t iova = 0;
    // 0x1800 bytes are rounded up to two pages, the 0x2000 expected below.
    ASSERT_EQ(ko_sparse_vma_init(dev, nullptr, &vma, &iova, ko_sparse_vma_flags(c.flags), 0x1800, 0), VK_SUCCESS);
    EXPECT_EQ(vma.flags, c.flags);
    ko_bo *bo = vma.virtual_bo;
    ASSERT_NE(bo, nullptr);
    EXPECT_EQ(ko_device_lookup_bo(dev, bo->gem_handle), bo);
    EXPECT_EQ(bo->size, 0x2000u);
    EXPECT_EQ(bo->iova, iova);
    EXPECT_NE(iova, 0u);
    if (c.flags & KO_SPARSE_VMA_REPLAYABLE) {
      EXPECT_EQ(iova, reinterpret_cast<uint64_t>(bo->map));
    }
    kgsl_abi_gpuobj_info info = {};
    info.id = bo->gem_handle;
    ASSERT_EQ(ioctl(kfd(), KGSL_ABI_IOCTL_GPUOBJ_INFO, &info), 0);
    EXPECT_EQ(info.flags, c.object_flags);
    EXPECT_EQ(info.gpu_address, iova);
    // The id and mapping are saved because finishing the range clears the record they come from.
    const uint32_t id = bo->gem_handle;
    void *map = bo->map;
    if (map) {
      EXPECT_TRUE(range_reserved(map, 0x2000));
    }
    ko_sparse_vma_finish(dev, &vma);
    EXPECT_FALSE(kernel_info(id));
    // The lookup still returns the slot for a freed id, so a stale id finds a blank record.
    EXPECT_TRUE(all_zero(ko_device_lookup_bo(dev, id), sizeof(ko_bo)));
    if (map) {
      EXPECT_FALSE(driver_holds(map, 0x2000, ""));
    }
  }
}

TEST_F(KoDevice, KernelContextsAndResetStatus) {
  struct Case {
    uint32_t status;
    bool property_fails;
    VkResult result;
    const char *message;
  } const cases[] = {
      {KGSL_ABI_RESET_NONE, false, VK_SUCCESS, nullptr},
      {KGSL_ABI_RESET_INNOCENT, false, VK_SUCCESS, nullptr},
      {KGSL_ABI_RESET_GUILTY, false, VK_ERROR_DEVICE_LOST, "GPU faulted or hung"},
      {KGSL_ABI_RESET_UNKNOWN, false, VK_ERROR_DEVICE_LOST, "GPU faulted or hung"},
      {KGSL_ABI_RESET_NONE, true, VK_ERROR_DEVICE_LOST, "Failed to get GPU reset status"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.status << " " << c.property_fails);
    // A lost device stays lost, so each case needs a new one. The log is cleared after reopening
    // so that only messages from the status check count.
    reopen();
    log.clear();
    // Two queues of one family, the second emulated on the first: it has no
    // context of its own and must not be asked about.
    ko_queue queues[2] = {};
    for (ko_queue &q : queues) q.device = dev;
    vk_queue_set_emulated(&queues[1].vk, &queues[0].vk);
    ASSERT_EQ(ko_drm_submitqueue_new(dev, &queues[0]), 0);
    ASSERT_NE(queues[0].msm_queue_id, 0u);
    // An id that no context has. If the check asked the kernel about it, the query would fail and
    // the cases that expect success would report a lost device.
    queues[1].msm_queue_id = 0xdead;
    // The device's own queue steps aside while these stand in for it.
    ko_queue *own = dev->queues[0];
    const int own_count = dev->queue_count[0];
    dev->queues[0] = queues;
    dev->queue_count[0] = 2;

    // A reset status of none needs no fault. An innocent one is injected as well, yet must not
    // count as a loss.
    if (c.status) {
      ASSERT_EQ(ombrel_kgsl_inject_fault(queues[0].msm_queue_id, c.status), 0);
    }
    if (c.property_fails) ombrel_kgsl_property_fail(KGSL_ABI_PROP_RESET_STATUS, EIO);
    EXPECT_EQ(dev->vk.check_status(&dev->vk), c.result);
    EXPECT_EQ(vk_device_is_lost_no_report(&dev->vk), c.message != nullptr);
    if (c.message) {
      EXPECT_TRUE(logged(c.message));
    }
    // Switched off before the same property is read again below, where a failure must mean only
    // that the context is gone.
    ombrel_kgsl_property_fail(KGSL_ABI_PROP_RESET_STATUS, 0);

    // Closing destroys the kernel context.
    uint32_t status = queues[0].msm_queue_id;
    // The variable carries the context id in and the reset status out, so it has to be loaded with
    // the id again before the second query.
    EXPECT_EQ(get_kgsl_prop(kfd(), KGSL_ABI_PROP_RESET_STATUS, &status, sizeof(status)), 0);
    ko_drm_submitqueue_close(dev, &queues[0]);
    status = queues[0].msm_queue_id;
    EXPECT_NE(get_kgsl_prop(kfd(), KGSL_ABI_PROP_RESET_STATUS, &status, sizeof(status)), 0);
    dev->queues[0] = own;
    dev->queue_count[0] = own_count;
  }

  ko_queue q = {};
  q.device = dev;
  // Creation reports failure as -1 and leaves the queue id at 0, so a failed queue does not seem
  // to own a context.
  ombrel_kgsl_fail_request(KGSL_ABI_IOCTL_CONTEXT_CREATE, ENOMEM, 1);
  EXPECT_EQ(ko_drm_submitqueue_new(dev, &q), -1);
  EXPECT_EQ(q.msm_queue_id, 0u);
  // An interrupted request is repeated, not failed.
  ombrel_kgsl_fail_request(KGSL_ABI_IOCTL_CONTEXT_CREATE, EINTR, 2);
  // Two interruptions were queued, so success means the third attempt went through within a single
  // call.
  EXPECT_EQ(ko_drm_submitqueue_new(dev, &q), 0);
  ko_drm_submitqueue_close(dev, &q);
}

} // namespace

} // namespace device_test
