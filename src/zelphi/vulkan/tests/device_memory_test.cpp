// Device memory through the Vulkan commands of a device on the simulated
// KGSL kernel (linked into this binary): every memory type, the heap charge
// and budget, mapping rules, cache maintenance, dma-buf export and import,
// the accounting by name and the dump list. Kernel-side facts are read back
// through the kernel's own requests and mappings.
#include <gtest/gtest.h>

#include <android/log.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include <kgsl/kgsl_abi.h>
#include <ombrel/kgsl_sim.h>

#include "util/hash_table.h"
#include "vulkan/runtime/vk_common_entrypoints.h"
#include "zelphi/common/zp_rd_output.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_device_memory.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/tests/ko_test_util.h"

namespace device_memory_test {

namespace {


// Drives a device's memory commands through one fixture and checks each outcome from several
// sides: the returned result, the driver's own state (heap charge, buffer object, capture address)
// and what the kernel and the application's callbacks saw. Every test calls open() before it
// touches a device, since that creates the instance and device and loads the commands; TearDown
// undoes it. The report callback appends to the fixture's list, and captured messages go to its
// log. Tests therefore clear the list or log just before the step they check. The heap counter is
// read, and in places overwritten, directly on the physical device.
struct Report {
  VkDeviceMemoryReportEventTypeEXT type;
  uint64_t id, size, handle;
};

// The user pointer is the fixture's reports vector, passed as pUserData in open(). The fields are
// copied because the callback data is only valid during the call.
void VKAPI_PTR on_report(const VkDeviceMemoryReportCallbackDataEXT *data, void *user) {
  static std::mutex lock; // reports come from every allocating thread
  std::lock_guard<std::mutex> guard(lock);
  static_cast<std::vector<Report> *>(user)->push_back(
      {data->type, data->memoryObjectId, data->size, data->objectHandle});
}

class KoMemory : public ::testing::Test {
protected:
  // The simulated kernel is reset before a device exists, and again in TearDown once the device is
  // gone. The log capture goes in first so that messages from instance creation are kept too.
  void SetUp() override {
    ombrel_kgsl_reset();
    logs.install(&log);
  }

  // The handles are checked because a failed assertion in open() can leave either of them null.
  // The device goes before its instance, as Vulkan requires, and the capture is removed only after
  // both so that messages from destruction still have a place to go.
  void TearDown() override {
    if (device) ko_DestroyDevice(device, nullptr);
    if (instance) ko_DestroyInstance(instance, nullptr);
    logs.remove();
    ombrel_kgsl_reset();
    unsetenv("OMBREL_KGSL_GPU");
  }

  // Creates the instance and a device with the features that the tests need, then loads the
  // commands. It returns void because gtest's ASSERT macros leave the enclosing function with a
  // plain return.
  void open() {
    // Set before the instance and its physical device are created, and unset in TearDown so that
    // the choice does not reach later tests.
    setenv("OMBREL_KGSL_GPU", "740", 1);
    VkApplicationInfo app = {VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, "t", 0, nullptr, 0, VK_API_VERSION_1_4};
    const char *iext = "VK_EXT_debug_utils";
    VkInstanceCreateInfo ii = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, &app, 0, nullptr, 1, &iext};
    ASSERT_EQ(ko_CreateInstance(&ii, nullptr, &instance), VK_SUCCESS);
    // Room for one handle. With more than one device the call would return VK_INCOMPLETE and the
    // assertion below would fail.
    uint32_t n = 1;
    VkPhysicalDevice handle;
    ASSERT_EQ(vk_common_EnumeratePhysicalDevices(instance, &n, &handle), VK_SUCCESS);
    pdev = ko_physical_device_from_handle(handle);
    // The messenger writes to the same vector as the log capture, so logged() searches both
    // sources at once.
    ASSERT_EQ(add_log_messenger(instance, &log), VK_SUCCESS);

    // The structures below are chained back to front: the device create info points to the 1.2
    // features, those to the placed-map features, those to the report feature, and that one to
    // this callback registration.
    VkDeviceDeviceMemoryReportCreateInfoEXT report = {VK_STRUCTURE_TYPE_DEVICE_DEVICE_MEMORY_REPORT_CREATE_INFO_EXT};
    report.pfnUserCallback = on_report;
    report.pUserData = &reports;
    VkPhysicalDeviceDeviceMemoryReportFeaturesEXT report_feature = {
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEVICE_MEMORY_REPORT_FEATURES_EXT, &report, VK_TRUE};
    // Placed maps and unmapping with reserve are switched on. The middle flag, placed maps of a
    // part of the memory, stays off, so placed mappings in these tests cover the whole allocation.
    VkPhysicalDeviceMapMemoryPlacedFeaturesEXT placed = {
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAP_MEMORY_PLACED_FEATURES_EXT, &report_feature, VK_TRUE, VK_FALSE, VK_TRUE};
    VkPhysicalDeviceVulkan12Features v12 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, &placed};
    // Capture and replay of addresses must be enabled here for CaptureReplayAndInternalReferences
    // to ask for a captured address again.
    v12.bufferDeviceAddress = v12.bufferDeviceAddressCaptureReplay = VK_TRUE;
    const char *exts[] = {"VK_EXT_device_memory_report", "VK_EXT_map_memory_placed", "VK_KHR_external_memory_fd",
                          "VK_EXT_external_memory_dma_buf"};
    const float prio = 1.0f;
    VkDeviceQueueCreateInfo q = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 0, 1, &prio};
    VkDeviceCreateInfo di = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &v12, 0, 1, &q, 0, nullptr, 4, exts};
    ASSERT_EQ(ko_CreateDevice(handle, &di, nullptr, &device), VK_SUCCESS);
    dev = ko_device_from_handle(device);
    load(vkAllocateMemory, "vkAllocateMemory");
    load(vkFreeMemory, "vkFreeMemory");
    load(vkMapMemory, "vkMapMemory");
    load(vkUnmapMemory, "vkUnmapMemory");
    load(vkMapMemory2, "vkMapMemory2");
    load(vkUnmapMemory2, "vkUnmapMemory2");
    load(vkFlushMappedMemoryRanges, "vkFlushMappedMemoryRanges");
    load(vkInvalidateMappedMemoryRanges, "vkInvalidateMappedMemoryRanges");
    load(vkGetDeviceMemoryCommitment, "vkGetDeviceMemoryCommitment");
    load(vkGetMemoryFdKHR, "vkGetMemoryFdKHR");
    load(vkGetMemoryFdPropertiesKHR, "vkGetMemoryFdPropertiesKHR");
    load(vkGetDeviceMemoryOpaqueCaptureAddress, "vkGetDeviceMemoryOpaqueCaptureAddress");
  }

  // Looks the command up by name as an application would, so the tests go through the device's
  // dispatch and not straight to the driver's functions. The pointer type is deduced from the
  // member being filled.
  template <typename F> void load(F &fn, const char *name) {
    fn = reinterpret_cast<F>(vk_common_GetDeviceProcAddr(device, name));
    ASSERT_NE(fn, nullptr) << name;
  }

  // Returns the result unchecked so that failing cases can compare it. The create info is local
  // and no fixture member is written here, which lets several threads call this at once.
  VkResult allocate(VkDeviceMemory *mem, uint64_t size, uint32_t type, const void *chain = nullptr,
                    const VkAllocationCallbacks *alloc = nullptr) {
    VkMemoryAllocateInfo info = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, chain, size, type};
    return vkAllocateMemory(device, &info, alloc, mem);
  }

  // The first memory type with exactly these property flags, or -1.
  int type_of(VkMemoryPropertyFlags flags) const {
    for (uint32_t i = 0; i < pdev->memory_type_count; i++)
      if (pdev->memory_type_flags[i] == flags) return int(i);
    return -1;
  }

  // Bytes charged to the heap of the physical device. The value is one atomic counter, so a test
  // that stores to it also decides what the next allocation finds.
  uint64_t heap_used() const { return pdev->heap.used.load(); }

  // The id that the kernel would give its next object. The tests rely on freed ids being reused:
  // an unchanged value across a step shows that no kernel object was left behind. The leading ::
  // is needed because the plain name would find this member.
  uint32_t next_kernel_id() const { return ::next_kernel_id(pdev->local_fd); }

  bool logged(const std::string &text) const { return any_contains(log, text); }

  VkInstance instance = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  ko_physical_device *pdev = nullptr;
  ko_device *dev = nullptr;
  std::vector<std::string> log;
  LogCapture logs;
  std::vector<Report> reports;

  // Unset until open() loads them. Being members, they hide global prototypes of the same names,
  // so a plain call in a test uses the device's pointer.
  PFN_vkAllocateMemory vkAllocateMemory;
  PFN_vkFreeMemory vkFreeMemory;
  PFN_vkMapMemory vkMapMemory;
  PFN_vkUnmapMemory vkUnmapMemory;
  PFN_vkMapMemory2 vkMapMemory2;
  PFN_vkUnmapMemory2 vkUnmapMemory2;
  PFN_vkFlushMappedMemoryRanges vkFlushMappedMemoryRanges;
  PFN_vkInvalidateMappedMemoryRanges vkInvalidateMappedMemoryRanges;
  PFN_vkGetDeviceMemoryCommitment vkGetDeviceMemoryCommitment;
  PFN_vkGetMemoryFdKHR vkGetMemoryFdKHR;
  PFN_vkGetMemoryFdPropertiesKHR vkGetMemoryFdPropertiesKHR;
  PFN_vkGetDeviceMemoryOpaqueCaptureAddress vkGetDeviceMemoryOpaqueCaptureAddress;
};

// A byte that depends on offset and memory type. The page number is added because 131 * 4096 is a
// multiple of 256, so without it every page would look alike and a wrong page would go unnoticed.
// For type 0, offset 0 gives 0 and offset 0x1000 gives 1.
uint8_t pattern(uint32_t type, size_t i) { return uint8_t(i * 131 + type * 17 + (i >> 12)); }

// F_GETFD only reads the descriptor's flags, so asking changes nothing. It fails for a closed
// number and for -1.
bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Takes each memory type through one life: allocate, use, free. Lazy memory has its own branch
// because it has no buffer object before its first use; the checks after the branches, on the
// heap, the kernel id and the reports, are shared.
TEST_F(KoMemory, EveryTypeAllocatesMapsAndFrees) {
  open();
  // The simulated 740 has every kind: uncached, cached coherent, cached
  // non-coherent and lazily allocated.
  ASSERT_EQ(pdev->memory_type_count, 4u);
  // One byte over three pages, so the charge must round up to four: 0x3001 becomes 0x4000.
  // Requested and charged size differ, which lets the checks below tell which of them a result
  // carries.
  constexpr uint64_t kSize = 0x3001, kCharged = 0x4000;
  const uint64_t used0 = heap_used();
  for (uint32_t type = 0; type < pdev->memory_type_count; type++) {
    const VkMemoryPropertyFlags props = pdev->memory_type_flags[type];
    SCOPED_TRACE(testing::Message() << "type " << type << " flags 0x" << std::hex << props);
    reports.clear();
    VkDeviceMemory mem;
    ASSERT_EQ(allocate(&mem, kSize, type), VK_SUCCESS);
    ko_device_memory *m = ko_device_memory_from_handle(mem);
    // Starts at 1 so that a reported commitment of 0 must have been written by the call.
    VkDeviceSize committed = 1;
    VkDeviceMemoryOpaqueCaptureAddressInfo addr = {VK_STRUCTURE_TYPE_DEVICE_MEMORY_OPAQUE_CAPTURE_ADDRESS_INFO,
                                                   nullptr, mem};

    if (props & VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT) {
      // Only a reserved range until first use: nothing charged, nothing to
      // map, and the capture address is the range's.
      ASSERT_EQ(m->bo, nullptr);
      EXPECT_EQ(heap_used(), used0);
      void *p;
      EXPECT_EQ(vkMapMemory(device, mem, 0, VK_WHOLE_SIZE, 0, &p), VK_ERROR_MEMORY_MAP_FAILED);
      vkGetDeviceMemoryCommitment(device, mem, &committed);
      EXPECT_EQ(committed, 0u);
      ASSERT_NE(m->lazy_vma.virtual_bo, nullptr);
      const uint64_t range = m->lazy_vma.virtual_bo->iova;
      EXPECT_NE(range, 0u);
      EXPECT_EQ(vkGetDeviceMemoryOpaqueCaptureAddress(device, &addr), range);

      // Stands in for the first use by calling the driver directly. This is the point where the
      // buffer object appears and the heap is charged; a second call must find the object and
      // return success without another one.
      ASSERT_EQ(ko_allocate_lazy_memory(dev, m), VK_SUCCESS);
      ko_bo *bo = m->bo;
      ASSERT_NE(bo, nullptr);
      EXPECT_EQ(heap_used(), used0 + kCharged);
      EXPECT_EQ(ko_allocate_lazy_memory(dev, m), VK_SUCCESS);
      EXPECT_EQ(m->bo, bo) << "a second first use allocated again";
      vkGetDeviceMemoryCommitment(device, mem, &committed);
      // The commitment is the requested size, 0x3001, although the heap was charged 0x4000.
      EXPECT_EQ(committed, kSize);
      // The address must not move when the memory behind it arrives, or one handed out before the
      // first use would become wrong.
      EXPECT_EQ(vkGetDeviceMemoryOpaqueCaptureAddress(device, &addr), range);
      EXPECT_EQ(vkMapMemory(device, mem, 0, VK_WHOLE_SIZE, 0, &p), VK_ERROR_MEMORY_MAP_FAILED);
    } else {
      ASSERT_NE(m->bo, nullptr);
      // Names are set only with the accounting flag, which AccountingByNameAndDumpList turns on
      // for itself and clears at its end.
      EXPECT_EQ(m->bo->name, nullptr) << "named without the accounting";
      EXPECT_EQ(heap_used(), used0 + kCharged);
      EXPECT_EQ(vkGetDeviceMemoryOpaqueCaptureAddress(device, &addr), m->bo->iova);
      VkPhysicalDeviceMemoryBudgetPropertiesEXT budget = {
          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT};
      VkPhysicalDeviceMemoryProperties2 mp = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2, &budget};
      ko_GetPhysicalDeviceMemoryProperties2(ko_physical_device_to_handle(pdev), &mp);
      // The budget query must report the same charge as the internal counter, rounded to pages.
      EXPECT_EQ(budget.heapUsage[0], used0 + kCharged);
      EXPECT_LE(budget.heapBudget[0], mp.memoryProperties.memoryHeaps[0].size);

      void *p;
      ASSERT_EQ(vkMapMemory(device, mem, 0, VK_WHOLE_SIZE, 0, &p), VK_SUCCESS);
      auto *bytes = static_cast<uint8_t *>(p);
      for (size_t i = 0; i < kSize; i++) bytes[i] = pattern(type, i);
      // Host writes to the non-coherent type need this flush to become available. The coherent
      // types must accept the same call.
      VkMappedMemoryRange all = {VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, mem, 0, VK_WHOLE_SIZE};
      EXPECT_EQ(vkFlushMappedMemoryRanges(device, 1, &all), VK_SUCCESS);
      vkUnmapMemory(device, mem);
      // The buffer object must forget its mapping, otherwise a later map could hand out an address
      // that is no longer mapped.
      EXPECT_EQ(m->bo->map, nullptr);

      // The kernel object holds what was written.
      void *kview = mmap(nullptr, kCharged, PROT_READ, MAP_SHARED, pdev->local_fd, off_t(m->bo->gem_handle) << 12);
      // The kernel picks the object by the mapping offset, which is its id in units of pages: id 5
      // is offset 0x5000. This view does not depend on the driver's own mapping.
      ASSERT_NE(kview, MAP_FAILED);
      // Mismatches are counted and checked once, so a broken mapping gives one failure and not
      // thousands.
      size_t wrong = 0;
      for (size_t i = 0; i < kSize; i++) wrong += static_cast<uint8_t *>(kview)[i] != pattern(type, i);
      EXPECT_EQ(wrong, 0u);
      munmap(kview, kCharged);

      // A mapping at an offset starts at that byte.
      ASSERT_EQ(vkMapMemory(device, mem, 0x1001, 0x2000, 0, &p), VK_SUCCESS);
      EXPECT_EQ(static_cast<uint8_t *>(p)[0], pattern(type, 0x1001));
      // 0x1001 + 0x2000 is 0x3001, the exact end of the memory, so index 0x1fff is its last byte,
      // at 0x3000.
      EXPECT_EQ(static_cast<uint8_t *>(p)[0x1fff], pattern(type, 0x3000));
      vkUnmapMemory(device, mem);
    }

    // Lazy memory is reported by its reserved range, before and after its
    // first use.
    const bool lazy = props & VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT;
    // Both ids are read before the free, since m must not be used after it.
    const uint32_t id = m->bo->gem_handle;
    const uint64_t report = lazy ? m->lazy_vma.virtual_bo->gem_handle : m->bo->unique_id;
    vkFreeMemory(device, mem, nullptr);
    EXPECT_EQ(heap_used(), used0);
    // Not an equality, because lazy memory also gives back its reserved range. The range was made
    // before the buffer object, so the next id can be lower than the buffer's.
    EXPECT_LE(next_kernel_id(), id) << "the buffer object outlived its memory";
    // One report for the allocation and one for the free. The first use of lazy memory in between
    // adds none.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].type, VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_ALLOCATE_EXT);
    EXPECT_EQ(reports[1].type, VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_FREE_EXT);
    for (const Report &r : reports) {
      EXPECT_EQ(r.id, report);
      // Lazy memory is reported with the requested size, other memory with the size rounded to
      // pages.
      EXPECT_EQ(r.size, lazy ? kSize : kCharged);
      EXPECT_EQ(r.handle, uint64_t(uintptr_t(mem)));
    }
  }

  // Size 0 gives a null handle, which free and map accept.
  VkDeviceMemory none = reinterpret_cast<VkDeviceMemory>(uintptr_t(1));
  // The handle starts as a non-null value, so the null checked next must have been written by the
  // call.
  EXPECT_EQ(allocate(&none, 0, 0), VK_SUCCESS);
  EXPECT_EQ(none, VK_NULL_HANDLE);
  vkFreeMemory(device, VK_NULL_HANDLE, nullptr);
  // Any non-null start value will do here; it shows that mapping a null handle writes a null
  // pointer.
  void *p = &p;
  VkMemoryMapInfo mi = {VK_STRUCTURE_TYPE_MEMORY_MAP_INFO, nullptr, 0, VK_NULL_HANDLE, 0, VK_WHOLE_SIZE};
  EXPECT_EQ(vkMapMemory2(device, &mi, &p), VK_SUCCESS);
  EXPECT_EQ(p, nullptr);
  VkMemoryUnmapInfo ui = {VK_STRUCTURE_TYPE_MEMORY_UNMAP_INFO, nullptr, 0, VK_NULL_HANDLE};
  EXPECT_EQ(vkUnmapMemory2(device, &ui), VK_SUCCESS);

  // The sample-location grid is one pixel for 2 and 4 samples.
  ASSERT_TRUE(pdev->vk.supported_extensions.EXT_sample_locations);
  // Pairs of sample count and expected grid size. A grid of 0 means that custom sample locations
  // are not supported at that count.
  for (auto [samples, grid] : {std::pair{1u, 0u}, {2u, 1u}, {4u, 1u}, {8u, 0u}}) {
    VkMultisamplePropertiesEXT ms = {VK_STRUCTURE_TYPE_MULTISAMPLE_PROPERTIES_EXT};
    ko_GetPhysicalDeviceMultisamplePropertiesEXT(ko_physical_device_to_handle(pdev), VkSampleCountFlagBits(samples),
                                                 &ms);
    EXPECT_EQ(ms.maxSampleLocationGridSize.width, grid) << samples;
    EXPECT_EQ(ms.maxSampleLocationGridSize.height, grid) << samples;
  }
}

// Each row of the table sets up one way to fail, then the loop compares the result, message and
// report and checks that heap charge, host allocations and kernel objects are back where they
// were.
TEST_F(KoMemory, FailuresLeaveNothingBehind) {
  open();
  const uint64_t heap = pdev->heap.size;
  const int lazy = type_of(VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT);
  ASSERT_GE(lazy, 0);
  VkExportMemoryAllocateInfo exportable = {VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO, nullptr,
                                           VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT};
  // Chained to the export request above, so one allocation asks for both a fixed address and
  // export.
  VkMemoryOpaqueCaptureAddressAllocateInfo fixed_export = {
      VK_STRUCTURE_TYPE_MEMORY_OPAQUE_CAPTURE_ADDRESS_ALLOCATE_INFO, &exportable, 0x7f0000000000ull};
  VkImportMemoryFdInfoKHR bad_fd = {VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR, nullptr,
                                    VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT, -1};
  // The rows sit on the edges. Type 4 is one past the last of four types. With heap - 0x1000 in
  // use, 0x2000 bytes overrun by a page while 0x1000 bytes fill the heap exactly and must succeed.
  // A heap already over its size is refused with neither message nor failure report, unlike an
  // overrun.
  struct Case {
    const char *what;
    uint32_t type;             // UINT32_MAX: the lazy type
    uint64_t size;
    uint64_t used;             // heap bytes in use before
    const void *chain;
    unsigned long fail_request; // 0: none
    int budget;                 // host allocations allowed, -1 any
    VkResult result;
    const char *message;        // null: none
    bool failed_event;          // an allocation-failed report
  } const cases[] = {
      {"no such type", 4, 0x1000, 0, nullptr, 0, -1, VK_ERROR_OUT_OF_DEVICE_MEMORY, "memory type 4", true},
      {"heap already over", 0, 0x1000, heap + 1, nullptr, 0, -1, VK_ERROR_OUT_OF_DEVICE_MEMORY, nullptr, false},
      {"heap overrun", 0, 0x2000, heap - 0x1000, nullptr, 0, -1, VK_ERROR_OUT_OF_DEVICE_MEMORY, "Out of heap memory",
       true},
      {"exactly full", 0, 0x1000, heap - 0x1000, nullptr, 0, -1, VK_SUCCESS, nullptr, false},
      {"kernel refuses", 0, 0x1000, 0, nullptr, KGSL_ABI_IOCTL_GPUMEM_ALLOC_ID, -1, VK_ERROR_OUT_OF_DEVICE_MEMORY,
       "GPUMEM_ALLOC_ID failed", true},
      {"range refused", UINT32_MAX, 0x1000, 0, nullptr, KGSL_ABI_IOCTL_GPUOBJ_ALLOC, -1, VK_ERROR_OUT_OF_DEVICE_MEMORY,
       "GPUOBJ_ALLOC failed", true},
      {"host memory", 0, 0x1000, 0, nullptr, 0, 0, VK_ERROR_OUT_OF_HOST_MEMORY, nullptr, false},
      // Rounded to pages these wrap to 0: refused before the kernel is asked.
      {"size near 2^64", 0, UINT64_MAX - 0x800, 0, nullptr, 0, -1, VK_ERROR_OUT_OF_DEVICE_MEMORY, "is too large",
       true},
      {"lazy size near 2^64", UINT32_MAX, UINT64_MAX - 0x800, 0, nullptr, 0, -1, VK_ERROR_OUT_OF_DEVICE_MEMORY,
       "is too large", true},
      {"exportable at a fixed address", 0, 0x1000, 0, &fixed_export, 0, -1, VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS,
       "cannot allocate an exportable BO with a fixed address", true},
      {"import of no descriptor", 0, 0x1000, 0, &bad_fd, 0, -1, VK_ERROR_INVALID_EXTERNAL_HANDLE,
       "Failed to import dma-buf", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    reports.clear();
    const uint32_t id = next_kernel_id();
    // Overwrites the counter so that the row starts from its own fill level without real
    // allocations to reach it.
    pdev->heap.used.store(c.used);
    if (c.fail_request) ombrel_kgsl_fail_request(c.fail_request, ENOMEM, 1);
    CountingAllocator counter;
    // A budget of 0 makes the first host allocation fail; -1 sets no limit.
    counter.budget = c.budget;
    const VkAllocationCallbacks cb = counter.callbacks();
    VkDeviceMemory mem = VK_NULL_HANDLE;
    EXPECT_EQ(allocate(&mem, c.size, c.type == UINT32_MAX ? uint32_t(lazy) : c.type, c.chain, &cb), c.result);
    // Only the exactly full row gets here. Its memory is freed with the same callbacks it was
    // allocated with, so the checks below hold for it as well.
    if (c.result == VK_SUCCESS) {
      EXPECT_EQ(heap_used(), heap);
      vkFreeMemory(device, mem, &cb);
    }
    // Disarms the request that the row made fail, so that a failure which was never used up cannot
    // hit the next row.
    ombrel_kgsl_fail_request(c.fail_request, 0, 0);
    EXPECT_EQ(heap_used(), c.used) << "the heap charge was not given back";
    EXPECT_EQ(counter.live, 0);
    EXPECT_EQ(next_kernel_id(), id);
    if (c.message) {
      EXPECT_TRUE(logged(c.message));
    }
    // A failure report carries the requested size, not a rounded one, and zero for id and handle
    // because no object exists. Only the last report is looked at; for the successful row that is
    // the one for the free.
    const bool failed_event = !reports.empty() &&
                              reports.back().type == VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_ALLOCATION_FAILED_EXT &&
                              reports.back().size == c.size && reports.back().id == 0 && reports.back().handle == 0;
    EXPECT_EQ(failed_event, c.failed_event);
  }

  // Lazy memory whose first use does not fit: no buffer object, the heap as
  // it was, and every later use refused without another try.
  pdev->heap.used.store(heap - 0x1000);
  VkDeviceMemory mem;
  ASSERT_EQ(allocate(&mem, 0x2000, uint32_t(lazy)), VK_SUCCESS);
  ko_device_memory *m = ko_device_memory_from_handle(mem);
  const uint32_t id = next_kernel_id();
  log.clear();
  EXPECT_EQ(ko_allocate_lazy_memory(dev, m), VK_ERROR_OUT_OF_DEVICE_MEMORY);
  EXPECT_TRUE(logged("Out of heap memory"));
  EXPECT_EQ(m->bo, nullptr);
  EXPECT_EQ(heap_used(), heap - 0x1000);
  EXPECT_EQ(next_kernel_id(), id);
  // The heap is empty now, so the refusal below can only come from the remembered failure. The
  // result differs too: out of host memory, where the first try gave out of device memory.
  pdev->heap.used.store(0);
  EXPECT_EQ(ko_allocate_lazy_memory(dev, m), VK_ERROR_OUT_OF_HOST_MEMORY);
  EXPECT_EQ(m->bo, nullptr);
  VkDeviceSize committed = 1;
  vkGetDeviceMemoryCommitment(device, mem, &committed);
  EXPECT_EQ(committed, 0u);
  vkFreeMemory(device, mem, nullptr);
  EXPECT_EQ(heap_used(), 0u);
}

// Checks first which ranges can be mapped, then mappings at an address chosen by the caller. The
// fill from the first part is read back in the second.
TEST_F(KoMemory, MapRangesAndPlacedMappings) {
  open();
  VkDeviceMemory mem;
  ASSERT_EQ(allocate(&mem, 0x3000, 0), VK_SUCCESS);
  // The memory is 0x3000 bytes. Offset 0x2fff leaves one byte and 0x1000 + 0x2000 ends exactly at
  // the end, so both work. Offset 0x3000 leaves nothing and size 0x2001 is one byte too many. ~1
  // is the largest size that is not VK_WHOLE_SIZE; from offset 1 it ends at 2^64 - 1, far outside.
  struct Case {
    VkDeviceSize offset, size;
    VkResult result;
  } const cases[] = {
      {0, VK_WHOLE_SIZE, VK_SUCCESS},       {0x2fff, VK_WHOLE_SIZE, VK_SUCCESS},
      {0x1000, 0x2000, VK_SUCCESS},         {0x3000, VK_WHOLE_SIZE, VK_ERROR_MEMORY_MAP_FAILED},
      {0x1000, 0x2001, VK_ERROR_MEMORY_MAP_FAILED}, {0x1, ~VkDeviceSize(1), VK_ERROR_MEMORY_MAP_FAILED},
  };
  void *base;
  ASSERT_EQ(vkMapMemory(device, mem, 0, VK_WHOLE_SIZE, 0, &base), VK_SUCCESS);
  vkUnmapMemory(device, mem);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << " " << c.size);
    void *p = nullptr;
    EXPECT_EQ(vkMapMemory(device, mem, c.offset, c.size, 0, &p), c.result);
    if (c.result != VK_SUCCESS) continue;
    // VK_WHOLE_SIZE has to be turned into the bytes that remain, for instance 1 at offset 0x2fff.
    // Writing the full range would fault if the mapping were shorter than promised.
    memset(p, 0x11, c.size == VK_WHOLE_SIZE ? 0x3000 - c.offset : c.size);
    vkUnmapMemory(device, mem);
  }

  // A placed mapping lands where asked; unmapping with reserve keeps the
  // range, so the same placement works again with the contents kept.
  void *window = mmap(nullptr, 0x3000, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // The window is reserved without access rights, which gives an address range that is known to be
  // free for the placed mapping to replace.
  ASSERT_NE(window, MAP_FAILED);
  VkMemoryMapPlacedInfoEXT where = {VK_STRUCTURE_TYPE_MEMORY_MAP_PLACED_INFO_EXT, nullptr, window};
  VkMemoryMapInfo mi = {VK_STRUCTURE_TYPE_MEMORY_MAP_INFO, &where, VK_MEMORY_MAP_PLACED_BIT_EXT, mem, 0,
                        VK_WHOLE_SIZE};
  void *p = nullptr;
  ASSERT_EQ(vkMapMemory2(device, &mi, &p), VK_SUCCESS);
  EXPECT_EQ(p, window);
  static_cast<uint8_t *>(p)[0x2abc] = 0x77;
  VkMemoryUnmapInfo ui = {VK_STRUCTURE_TYPE_MEMORY_UNMAP_INFO, nullptr, VK_MEMORY_UNMAP_RESERVE_BIT_EXT, mem};
  ASSERT_EQ(vkUnmapMemory2(device, &ui), VK_SUCCESS);
  EXPECT_TRUE(range_reserved(window, 0x3000));
  ASSERT_EQ(vkMapMemory2(device, &mi, &p), VK_SUCCESS);
  EXPECT_EQ(static_cast<uint8_t *>(p)[0x2abc], 0x77);
  // The 0x11 dates from the ordinary mappings above, so the placed mapping shows the same memory
  // and not fresh pages.
  EXPECT_EQ(static_cast<uint8_t *>(p)[0x1000], 0x11);
  // Read while the mapping exists, because it is needed after the unmap to tell the driver's
  // mapping from anything else at that address.
  const std::string file = mapped_file(window, 0x3000);
  ASSERT_NE(file, "");
  // Without the reserve flag the unmap must give up the range altogether.
  ui.flags = 0;
  ASSERT_EQ(vkUnmapMemory2(device, &ui), VK_SUCCESS);
  EXPECT_FALSE(driver_holds(window, 0x3000, file));

  // The placed flag without its address is refused.
  mi.pNext = nullptr;
  EXPECT_EQ(vkMapMemory2(device, &mi, &p), VK_ERROR_MEMORY_MAP_FAILED);
  vkFreeMemory(device, mem, nullptr);
}

TEST_F(KoMemory, FlushAndInvalidateStayInsideTheMapping) {
  open();
  // A cache line size of 0 turns maintenance off, and the walks below would then prove nothing.
  ASSERT_NE(pdev->level1_dcache_size, 0u);
  // Device-local, host-visible and host-cached memory, with the coherent bit (0xf) and without it
  // (0xb).
  for (VkMemoryPropertyFlags props : {0xfu, 0xbu}) {
    SCOPED_TRACE(props);
    const int type = type_of(props);
    ASSERT_GE(type, 0);
    VkDeviceMemory mem;
    ASSERT_EQ(allocate(&mem, 0x2000, uint32_t(type)), VK_SUCCESS);
    // Mapped where the page after the allocation is unmapped, so that a walk
    // past its end faults.
    auto *window = static_cast<uint8_t *>(mmap(nullptr, 0x3000, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(window, MAP_FAILED);
    // Three pages are reserved and the last is given back, which leaves a hole directly behind the
    // two pages that the memory will fill.
    munmap(window + 0x2000, 0x1000);
    VkMemoryMapPlacedInfoEXT where = {VK_STRUCTURE_TYPE_MEMORY_MAP_PLACED_INFO_EXT, nullptr, window};
    VkMemoryMapInfo mi = {VK_STRUCTURE_TYPE_MEMORY_MAP_INFO, &where, VK_MEMORY_MAP_PLACED_BIT_EXT, mem, 0,
                          VK_WHOLE_SIZE};
    void *p;
    ASSERT_EQ(vkMapMemory2(device, &mi, &p), VK_SUCCESS);
    for (size_t i = 0; i < 0x2000; i++) window[i] = pattern(1, i);
    // The memory ends at 0x2000. The first range covers its last 0x40 bytes; the second would end
    // at 0x2f00 and may only touch the 0x100 bytes from 0x1f00; the third has nothing to touch.
    const VkMappedMemoryRange ranges[] = {
        {VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, mem, 0x1fc0, VK_WHOLE_SIZE},
        {VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, mem, 0x1f00, 0x1000}, // runs past the end
        {VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, mem, 0x2000, 0x40},   // starts past it
        {VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, mem, 0, 0x2000},
    };
    EXPECT_EQ(vkFlushMappedMemoryRanges(device, 4, ranges), VK_SUCCESS);
    // The invalidate follows a flush of the same ranges, so it must not lose any of the pattern
    // written above.
    EXPECT_EQ(vkInvalidateMappedMemoryRanges(device, 4, ranges), VK_SUCCESS);
    size_t wrong = 0;
    for (size_t i = 0; i < 0x2000; i++) wrong += window[i] != pattern(1, i);
    EXPECT_EQ(wrong, 0u);
    // Freed while still mapped, which Vulkan allows: the free also ends the mapping.
    vkFreeMemory(device, mem, nullptr);
  }

  // Without cache maintenance both commands do nothing and say so once.
  pdev->level1_dcache_size = 0;
  VkDeviceMemory mem;
  ASSERT_EQ(allocate(&mem, 0x1000, 0), VK_SUCCESS);
  const VkMappedMemoryRange range = {VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, mem, 0, VK_WHOLE_SIZE};
  // Three calls to two commands follow, and one message is expected in total, so the commands
  // share their note that it was given.
  log.clear();
  EXPECT_EQ(vkFlushMappedMemoryRanges(device, 1, &range), VK_SUCCESS);
  EXPECT_EQ(vkInvalidateMappedMemoryRanges(device, 1, &range), VK_SUCCESS);
  EXPECT_EQ(vkFlushMappedMemoryRanges(device, 1, &range), VK_SUCCESS);
  size_t said = 0;
  for (const auto &l : log) said += l.find("data cache clean and invalidation are unsupported on this arch!") != std::string::npos;
  EXPECT_EQ(said, 1u);
  vkFreeMemory(device, mem, nullptr);
}

// Exports one allocation as a dma-buf and imports it again in the same device, then checks in both
// directions that the two mappings show one memory.
TEST_F(KoMemory, DmaBufExportImportRoundTrip) {
  open();
  VkExportMemoryAllocateInfo exportable = {VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO, nullptr,
                                           VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT};
  VkDeviceMemory src, plain;
  ASSERT_EQ(allocate(&src, 0x2000, 0, &exportable), VK_SUCCESS);
  ASSERT_EQ(allocate(&plain, 0x1000, 0), VK_SUCCESS);
  void *p;
  ASSERT_EQ(vkMapMemory(device, src, 0, VK_WHOLE_SIZE, 0, &p), VK_SUCCESS);
  auto *a = static_cast<uint8_t *>(p);
  // Written before the export and read through the import later, in the second page so that more
  // than the first one is compared.
  a[0x1abc] = 0x3c;

  VkMemoryGetFdInfoKHR get = {VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR, nullptr, plain,
                              VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT};
  int fd = -1;
  EXPECT_EQ(vkGetMemoryFdKHR(device, &get, &fd), VK_ERROR_OUT_OF_DEVICE_MEMORY) << "memory not made exportable";
  get.memory = src;
  ASSERT_EQ(vkGetMemoryFdKHR(device, &get, &fd), VK_SUCCESS);
  ASSERT_GE(fd, 0);
  VkMemoryFdPropertiesKHR props = {VK_STRUCTURE_TYPE_MEMORY_FD_PROPERTIES_KHR};
  ASSERT_EQ(vkGetMemoryFdPropertiesKHR(device, VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT, fd, &props),
            VK_SUCCESS);
  // Bits 0 to 2 are set. The lazy type, bit 3, is left out because it cannot be backed by an
  // import.
  EXPECT_EQ(props.memoryTypeBits, 0x7u) << "every type but the lazy one";

  // An import larger than the descriptor fails and leaves the descriptor
  // with the application; a fitting one takes it.
  const uint32_t id = next_kernel_id();
  VkImportMemoryFdInfoKHR import = {VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR, nullptr,
                                    VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT, fd};
  VkDeviceMemory dst;
  EXPECT_EQ(allocate(&dst, 0x3000, 0, &import), VK_ERROR_INVALID_EXTERNAL_HANDLE);
  EXPECT_TRUE(fd_open(fd));
  EXPECT_EQ(next_kernel_id(), id);
  // Still only src and plain, 0x2000 + 0x1000; the failed import has given its charge back.
  EXPECT_EQ(heap_used(), 0x3000u);
  reports.clear();
  ASSERT_EQ(allocate(&dst, 0x2000, 1, &import), VK_SUCCESS);
  EXPECT_FALSE(fd_open(fd)) << "the imported descriptor stayed open";
  // The import is charged in full, 0x3000 + 0x2000, although its pages are shared with src.
  EXPECT_EQ(heap_used(), 0x5000u);
  ASSERT_EQ(vkMapMemory(device, dst, 0, VK_WHOLE_SIZE, 0, &p), VK_SUCCESS);
  auto *b = static_cast<uint8_t *>(p);
  EXPECT_EQ(b[0x1abc], 0x3c);
  b[0x10] = 0xc3;
  EXPECT_EQ(a[0x10], 0xc3) << "the import is not the same memory";
  vkFreeMemory(device, dst, nullptr);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].type, VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_IMPORT_EXT);
  EXPECT_EQ(reports[1].type, VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_UNIMPORT_EXT);
  // Bit 63 marks the ids of imports and keeps them apart from the ids of ordinary buffers.
  EXPECT_NE(reports[0].id >> 63, 0u) << "imports are known by their descriptor's inode";
  vkFreeMemory(device, src, nullptr);
  vkFreeMemory(device, plain, nullptr);
  EXPECT_EQ(heap_used(), 0u);
}

// A failed import leaves the descriptor with the application, whatever
// failed; what is not a dma-buf is an invalid handle, with no properties.
TEST_F(KoMemory, FailedImportsKeepTheDescriptor) {
  open();
  VkExportMemoryAllocateInfo exportable = {VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO, nullptr,
                                           VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT};
  VkDeviceMemory src;
  ASSERT_EQ(allocate(&src, 0x2000, 0, &exportable), VK_SUCCESS);
  VkMemoryGetFdInfoKHR get = {VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR, nullptr, src,
                              VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT};
  int dmabuf = -1;
  ASSERT_EQ(vkGetMemoryFdKHR(device, &get, &dmabuf), VK_SUCCESS);
  char path[] = "/tmp/ombrel-import-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  // The name is removed at once; the open descriptor keeps the file usable until it is closed.
  unlink(path);
  // As large as the import asks for, so the file is refused for what it is and not for being too
  // short.
  ASSERT_EQ(ftruncate(file, 0x2000), 0);
  // Duplicating and closing yields a plausible descriptor number that is no longer open, a
  // different case from -1.
  const int closed = dup(file);
  close(closed);
  const uint64_t heap = pdev->heap.size, used = heap_used();

  // The order matters: the full-heap row and the final successful row use the same dma-buf. The
  // last one only works if the earlier failure left the descriptor open, and it must come last
  // because success takes the descriptor away.
  struct Case {
    const char *what;
    int fd;
    bool full_heap;
    VkResult result;
  } const cases[] = {
      {"full heap", dmabuf, true, VK_ERROR_OUT_OF_DEVICE_MEMORY},
      {"no descriptor", -1, false, VK_ERROR_INVALID_EXTERNAL_HANDLE},
      {"closed descriptor", closed, false, VK_ERROR_INVALID_EXTERNAL_HANDLE},
      {"regular file", file, false, VK_ERROR_INVALID_EXTERNAL_HANDLE},
      {"dma-buf", dmabuf, false, VK_SUCCESS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The state is recorded and compared, since two of the rows start with a descriptor that is
    // not open.
    const bool was_open = fd_open(c.fd);
    // Leaves one free page for a two-page import. The true value is put back right after the call
    // so that the final heap check is meaningful.
    if (c.full_heap) pdev->heap.used.store(heap - 0x1000);
    VkImportMemoryFdInfoKHR import = {VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR, nullptr,
                                      VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT, c.fd};
    VkDeviceMemory mem = VK_NULL_HANDLE;
    EXPECT_EQ(allocate(&mem, 0x2000, 0, &import), c.result);
    if (c.full_heap) pdev->heap.used.store(used);
    if (c.result == VK_SUCCESS) {
      EXPECT_FALSE(fd_open(c.fd)) << "the memory did not take the descriptor";
      vkFreeMemory(device, mem, nullptr);
      continue;
    }
    EXPECT_EQ(fd_open(c.fd), was_open) << "a failed import closed the descriptor";
    // The property query must reject the same descriptors as the import does. The full heap is
    // excluded because its descriptor is valid.
    if (c.result == VK_ERROR_INVALID_EXTERNAL_HANDLE) {
      VkMemoryFdPropertiesKHR props = {VK_STRUCTURE_TYPE_MEMORY_FD_PROPERTIES_KHR};
      EXPECT_EQ(vkGetMemoryFdPropertiesKHR(device, VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT, c.fd, &props),
                VK_ERROR_INVALID_EXTERNAL_HANDLE);
    }
  }
  EXPECT_EQ(heap_used(), used);
  close(file);
  vkFreeMemory(device, src, nullptr);
}

// Two separate matters: an address captured from one allocation can be requested for the next, and
// memory with more than one holder survives until the last release.
TEST_F(KoMemory, CaptureReplayAndInternalReferences) {
  open();
  VkMemoryAllocateFlagsInfo replay = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO, nullptr,
                                      VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT |
                                          VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_CAPTURE_REPLAY_BIT};
  VkDeviceMemory mem;
  ASSERT_EQ(allocate(&mem, 0x4000, 0, &replay), VK_SUCCESS);
  VkDeviceMemoryOpaqueCaptureAddressInfo info = {VK_STRUCTURE_TYPE_DEVICE_MEMORY_OPAQUE_CAPTURE_ADDRESS_INFO, nullptr,
                                                 mem};
  // Taken before the free, which releases the address so that the replay can claim it.
  const uint64_t captured = vkGetDeviceMemoryOpaqueCaptureAddress(device, &info);
  ASSERT_NE(captured, 0u);
  vkFreeMemory(device, mem, nullptr);
  // The replay gets the captured address back.
  VkMemoryOpaqueCaptureAddressAllocateInfo at = {VK_STRUCTURE_TYPE_MEMORY_OPAQUE_CAPTURE_ADDRESS_ALLOCATE_INFO,
                                                 &replay, captured};
  ASSERT_EQ(allocate(&mem, 0x4000, 0, &at), VK_SUCCESS);
  info.memory = mem;
  EXPECT_EQ(vkGetDeviceMemoryOpaqueCaptureAddress(device, &info), captured);
  vkFreeMemory(device, mem, nullptr);

  // Device-internal memory lives until its last holder lets go.
  ASSERT_EQ(allocate(&mem, 0x1000, 0), VK_SUCCESS);
  ko_device_memory *m = ko_device_memory_from_handle(mem);
  const uint32_t id = m->bo->gem_handle;
  // Adds a second holder beside the one from the allocation. The first destroy below then only
  // drops a reference, so charge and kernel id stay taken; the second frees both.
  m->refcnt.fetch_add(1);
  ko_destroy_memory(dev, m);
  EXPECT_EQ(heap_used(), 0x1000u);
  EXPECT_NE(next_kernel_id(), id);
  ko_destroy_memory(dev, m);
  EXPECT_EQ(heap_used(), 0u);
  EXPECT_EQ(next_kernel_id(), id);
}

TEST_F(KoMemory, ConcurrentAllocationsNeverOvercharge) {
  open();
  // Room for ten pages; forty allocations race for them.
  const uint64_t size = pdev->heap.size;
  // The heap is shrunk in place, and the real size is put back at the end.
  pdev->heap.size = 10 * 0x1000;
  // One list per thread, so appending needs no lock.
  std::vector<VkDeviceMemory> won[4];
  std::vector<std::thread> threads;
  for (auto &list : won)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; i++) {
        VkDeviceMemory mem;
        if (allocate(&mem, 0x1000, 0) == VK_SUCCESS) list.push_back(mem);
      }
    });
  for (auto &t : threads) t.join();
  size_t total = 0;
  for (auto &list : won) total += list.size();
  // More than ten would mean that the check and the charge are not one step. Fewer would mean that
  // a request which was refused took room from one that fitted, since no thread tries again.
  EXPECT_EQ(total, 10u);
  EXPECT_EQ(heap_used(), 10 * 0x1000u);
  for (auto &list : won)
    for (VkDeviceMemory mem : list) vkFreeMemory(device, mem, nullptr);
  EXPECT_EQ(heap_used(), 0u);
  pdev->heap.size = size;
}

// Follows buffer names and the dump list through allocation, free and first use of lazy memory.
// Both switches are set before open() because device creation already makes and names buffers.
TEST_F(KoMemory, AccountingByNameAndDumpList) {
  ko_env_init(); // once per process: what it reads is not read again
  ko_env_set_flags(KO_DEBUG_BOS);
  zp_rd_dump_env.flags |= ZP_RD_DUMP_ENABLE;
  open();
  ASSERT_NE(dev->bo_sizes, nullptr);
  // Returns the key stored in the table, not the argument. The comparisons below are between
  // pointers, so they show that a buffer's name is the table's own string.
  const auto entries = [&](const char *name) -> const char * {
    hash_table_entry *he = _zuna_hash_table_search(dev->bo_sizes, name);
    return he ? static_cast<const char *>(he->key) : nullptr;
  };
  ASSERT_NE(entries("global"), nullptr);
  EXPECT_EQ(dev->global_bo->name, entries("global"));
  // The global buffer, the pipeline suballocator's, which holds the
  // device's empty shaders, and the device sub-stream's with the bin
  // preambles.
  ASSERT_EQ(util_dynarray_num_elements(&dev->dump_bo_list, ko_bo *), 3u);
  EXPECT_EQ(dev->global_bo->submit_bo_list_idx, 0u);

  VkDeviceMemory mems[3];
  for (VkDeviceMemory &mem : mems) ASSERT_EQ(allocate(&mem, 1 << 20, 0), VK_SUCCESS);
  const char *name = entries("vkAllocateMemory(1024kb)");
  ASSERT_NE(name, nullptr);
  // The device's three buffers hold slots 0 to 2, so these take 3 to 5. Each buffer records its
  // own slot, and the list must agree with it.
  for (uint32_t i = 0; i < 3; i++) {
    ko_bo *bo = ko_device_memory_from_handle(mems[i])->bo;
    EXPECT_EQ(bo->name, name) << "one entry per name";
    EXPECT_EQ(bo->submit_bo_list_idx, i + 3);
    EXPECT_EQ(*util_dynarray_element(&dev->dump_bo_list, ko_bo *, i + 3), bo);
  }

  // Freeing the first moves the last into its place in the dump list.
  ko_bo *last = ko_device_memory_from_handle(mems[2])->bo;
  vkFreeMemory(device, mems[0], nullptr);
  ASSERT_EQ(util_dynarray_num_elements(&dev->dump_bo_list, ko_bo *), 5u);
  EXPECT_EQ(last->submit_bo_list_idx, 3u);
  EXPECT_EQ(*util_dynarray_element(&dev->dump_bo_list, ko_bo *, 3), last);

  // Two of 1 MiB and the 20 KiB global buffer: sorted by count, then the
  // total rounded up to whole megabytes.
  log.clear();
  ko_debug_bos_print_stats(dev);
  char line[128];
  snprintf(line, sizeof(line), "%30s: %4d bos, %lld kb\n", "vkAllocateMemory(1024kb)", 2, 2048ll);
  // The counts rise from 1 to 2, so the two application buffers come last. The sizes add up to 20
  // + 128 + 4 + 2048 = 2200 kb, a little over 2 MB, which is printed as 3. The comparison covers
  // the whole log, so an extra line fails too.
  const std::vector<std::string> expected = {"                        global:    1 bos, 20 kb\n",
                                             "             pipeline_suballoc:    1 bos, 128 kb\n",
                                             "                 device sub cs:    1 bos, 4 kb\n", line,
                                             "submitted 5 bos (3 MB)\n"};
  EXPECT_EQ(log, expected);

  vkFreeMemory(device, mems[1], nullptr);
  vkFreeMemory(device, mems[2], nullptr);
  // The name disappears with its last buffer, which leaves the three entries made with the device.
  EXPECT_EQ(entries("vkAllocateMemory(1024kb)"), nullptr) << "an empty entry stays";
  EXPECT_EQ(dev->bo_sizes->entry_count, 3u);
  EXPECT_EQ(util_dynarray_num_elements(&dev->dump_bo_list, ko_bo *), 3u);

  // Lazy memory is named on first use.
  const int lazy = type_of(VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT);
  VkDeviceMemory mem;
  // 0x1800 bytes are 6 kb, so the name expected below carries the requested size and not one
  // rounded up to pages, which would be 8.
  ASSERT_EQ(allocate(&mem, 0x1800, uint32_t(lazy)), VK_SUCCESS);
  EXPECT_EQ(dev->bo_sizes->entry_count, 3u) << "the reserved range is not accounted";
  ASSERT_EQ(ko_allocate_lazy_memory(dev, ko_device_memory_from_handle(mem)), VK_SUCCESS);
  EXPECT_NE(entries("lazy vkAllocateMemory(6kb)"), nullptr);
  vkFreeMemory(device, mem, nullptr);
  EXPECT_EQ(dev->bo_sizes->entry_count, 3u);

  // Both switches are shared by the whole process. Left on, they would break the check in the
  // first test that buffers have no name.
  ko_env.debug.fetch_and(~KO_DEBUG_BOS);
  zp_rd_dump_env.flags &= ~ZP_RD_DUMP_ENABLE;
}

} // namespace

} // namespace device_memory_test
