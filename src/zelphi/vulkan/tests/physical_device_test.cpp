// The physical device as an application sees it, on the simulated KGSL
// device (linked into this binary): the probe, identity, memory, queues,
// extensions, features and limits, and the probe's failure cases.
#include <gtest/gtest.h>

#include <android/log.h>
#include <blake3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <kgsl/kgsl_abi.h>
#include <ombrel/hal_loader.h>
#include <ombrel/kgsl_sim.h>

#include "ombrel_version.h"
#include "util/build_id.h"
#include "util/os_misc.h"
#include "vulkan/runtime/vk_dispatch_table.h"
#include "vulkan/runtime/vk_extensions.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/vulkan/ko_physical_device.h"

namespace physical_device_test {

namespace {

// The logger callback has no user argument, so the running test's log is reached through this
// pointer. It is null outside a test, and capture then drops the message.
std::vector<std::string> *g_log;
void capture(const __android_logger_data *, const char *msg) {
  if (g_log) g_log->push_back(msg);
}

// Fixture that opens the driver through the HAL on a freshly reset simulator. Environment
// variables and property overrides are set first, then probe() creates the instance and fills
// pdev, and the other helpers query that device. A test that probes again must first destroy the
// instance and set instance to null, and pdev too where it was filled, because probe() overwrites
// the handle and TearDown destroys the one still stored.
class PhysicalDevice : public ::testing::Test {
protected:
  void SetUp() override {
    char err[256] = {};
    ASSERT_EQ(ombrel_hal_open(OMBREL_DRIVER_PATH, &hal, err, sizeof(err)), 0) << err;
    // Simulator state is shared by the tests in the process, so overrides and injected failures
    // are dropped both before and after each test.
    ombrel_kgsl_reset();
    g_log = &log;
    __android_log_set_logger(capture);
  }
  void TearDown() override {
    // The instance goes while the driver is still open, because the function called here lives in
    // that library; the HAL is closed last.
    if (instance) vkDestroyInstance(instance, nullptr);
    // The default logger is put back before g_log is cleared, so the test's log is no longer a
    // target once the fixture goes away.
    __android_log_set_logger(__android_log_stderr_logger);
    g_log = nullptr;
    ombrel_kgsl_reset();
    // Settings in the environment would otherwise carry over into the next test.
    for (const char *v : {"OMBREL_KGSL_GPU", "OMBREL_KGSL_RAYTRACING", "OMBREL_KGSL_DMABUF", "force_vk_vendor"})
      unsetenv(v);
    ombrel_hal_close(&hal);
  }

  // Looks the command up for the current instance. With a null instance Vulkan gives out global
  // commands alone, so an instance has to exist before the helpers below are used.
  template <typename F> F get(const char *name) {
    return reinterpret_cast<F>(hal.device->GetInstanceProcAddr(instance, name));
  }

  // Creates an instance on the simulated GPU and enumerates; the device is
  // null when none was listed.
  VkResult probe(const char *gpu) {
    // The simulated GPU is chosen through the environment, so this has to come before the driver
    // is asked for devices.
    setenv("OMBREL_KGSL_GPU", gpu, 1);
    VkApplicationInfo app = {VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, "t", 0, nullptr, 0, VK_API_VERSION_1_4};
    VkInstanceCreateInfo info = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, &app, 0, nullptr, 0, nullptr};
    EXPECT_EQ(hal.device->CreateInstance(&info, nullptr, &instance), VK_SUCCESS);
    // Fetched before the enumeration, so the instance can be destroyed even when the probe of the
    // GPU fails.
    vkDestroyInstance = get<PFN_vkDestroyInstance>("vkDestroyInstance");
    auto enumerate = get<PFN_vkEnumeratePhysicalDevices>("vkEnumeratePhysicalDevices");
    uint32_t count = 0;
    VkResult r = enumerate(instance, &count, nullptr);
    // On failure the instance stays alive and pdev is left as it was; the caller has to destroy
    // the instance.
    if (r != VK_SUCCESS) return r;
    EXPECT_LE(count, 1u);
    // A count of zero with success is a valid outcome: the GPU is not listed and pdev stays null.
    if (count == 1) {
      EXPECT_EQ(enumerate(instance, &count, &pdev), VK_SUCCESS);
    }
    return r;
  }

  // The handle is the address of the driver's own record, which lets tests compare internal fields
  // with what the API reports.
  const ko_physical_device *record() const { return reinterpret_cast<const ko_physical_device *>(pdev); }

  VkPhysicalDeviceProperties properties() {
    VkPhysicalDeviceProperties p;
    get<PFN_vkGetPhysicalDeviceProperties>("vkGetPhysicalDeviceProperties")(pdev, &p);
    return p;
  }

  std::set<std::string> extensions() {
    auto enumerate = get<PFN_vkEnumerateDeviceExtensionProperties>("vkEnumerateDeviceExtensionProperties");
    uint32_t n = 0;
    EXPECT_EQ(enumerate(pdev, nullptr, &n, nullptr), VK_SUCCESS);
    std::vector<VkExtensionProperties> props(n);
    EXPECT_EQ(enumerate(pdev, nullptr, &n, props.data()), VK_SUCCESS);
    std::set<std::string> names;
    for (const auto &p : props) names.insert(p.extensionName);
    return names;
  }

  // Returns the property flags in the order of the type indices, which the tests compare as a
  // whole. It also checks that there is a single heap and that every type points to it.
  std::vector<VkMemoryPropertyFlags> memory_types(VkMemoryHeap *heap = nullptr) {
    VkPhysicalDeviceMemoryProperties m;
    get<PFN_vkGetPhysicalDeviceMemoryProperties>("vkGetPhysicalDeviceMemoryProperties")(pdev, &m);
    std::vector<VkMemoryPropertyFlags> flags;
    for (uint32_t i = 0; i < m.memoryTypeCount; i++) {
      EXPECT_EQ(m.memoryTypes[i].heapIndex, 0u);
      flags.push_back(m.memoryTypes[i].propertyFlags);
    }
    EXPECT_EQ(m.memoryHeapCount, 1u);
    if (heap) *heap = m.memoryHeaps[0];
    return flags;
  }

  std::vector<VkQueueFamilyProperties> queue_families() {
    auto query = get<PFN_vkGetPhysicalDeviceQueueFamilyProperties>("vkGetPhysicalDeviceQueueFamilyProperties");
    uint32_t n = 0;
    query(pdev, &n, nullptr);
    std::vector<VkQueueFamilyProperties> q(n);
    query(pdev, &n, q.data());
    return q;
  }

  // Searches for a part of a line in everything logged since the last clear. A test that probes
  // more than once clears the log first, or an older message could satisfy the check.
  bool logged(const std::string &text) const {
    for (const auto &l : log)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  ombrel_hal hal{};
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice pdev = VK_NULL_HANDLE;
  PFN_vkDestroyInstance vkDestroyInstance = nullptr;
  std::vector<std::string> log;
};

// One simulated GPU and its expected identity. The name leaves out the revision suffix, which the
// test appends.
struct GpuCase {
  const char *sim;
  uint8_t chip;
  uint32_t chip_id;
  const char *name;
  uint32_t api;
};

const GpuCase kGpus[] = {
    {"630", 6, 0x06030000, "OmbrelVK-public Adreno (TM) 630", VK_MAKE_API_VERSION(0, 1, 4, 359)},
    {"618", 6, 0x06010800, "OmbrelVK-public Adreno (TM) 618", VK_MAKE_API_VERSION(0, 1, 3, 359)},
    {"740", 7, 0x43050a01, "OmbrelVK-public Adreno (TM) 740", VK_MAKE_API_VERSION(0, 1, 4, 359)},
    {"830", 8, 0x44050001, "Adreno (TM) 830", VK_MAKE_API_VERSION(0, 1, 4, 359)},
};

TEST_F(PhysicalDevice, IdentityMemoryQueuesAndLimitsPerGeneration) {
  // Collects one pipeline-cache UUID per GPU; the size check after the loop fails if two of them
  // are equal.
  std::set<std::vector<uint8_t>> cache_uuids;
  for (const GpuCase &c : kGpus) {
    SCOPED_TRACE(c.sim);
    ASSERT_EQ(probe(c.sim), VK_SUCCESS);
    ASSERT_NE(pdev, nullptr);
    const ko_physical_device *rec = record();
    zp_dev_id id = {};
    id.chip_id = c.chip_id;
    // The top three bytes of the chip id are used as hundreds, tens and ones: 0x06010800 gives 6 *
    // 100 + 1 * 10 + 8 = 618. For newer ids the result is no model number: 0x43050a01 gives 6700 +
    // 50 + 10 = 6760.
    id.gpu_id = ((c.chip_id >> 24) & 0xff) * 100 + ((c.chip_id >> 16) & 0xff) * 10 + ((c.chip_id >> 8) & 0xff);
    EXPECT_EQ(rec->dev_id.gpu_id, id.gpu_id);
    const zp_dev_info info = zp_dev_info_get(&id);
    EXPECT_EQ(info.chip, c.chip);

    VkPhysicalDeviceProperties p = properties();
    EXPECT_STREQ(p.deviceName, (std::string(c.name) + " (" OMBREL_REVISION ")/unknown").c_str());
    EXPECT_EQ(p.apiVersion, c.api);
    EXPECT_EQ(p.vendorID, 0x5143u);
    EXPECT_EQ(p.deviceID, c.chip_id);
    EXPECT_EQ(p.deviceType, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU);

    // The chain is built from its tail, since each structure needs the address of the next. The
    // driver has to fill the contents and leave the links as they are, which the two pNext checks
    // confirm.
    VkPhysicalDeviceVulkan12Properties p12 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_PROPERTIES};
    VkPhysicalDeviceVulkan11Properties p11 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_PROPERTIES, &p12};
    VkPhysicalDeviceDriverProperties drv = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES, &p11};
    VkPhysicalDeviceProperties2 p2 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &drv};
    get<PFN_vkGetPhysicalDeviceProperties2>("vkGetPhysicalDeviceProperties2")(pdev, &p2);
    EXPECT_EQ(p2.pNext, &drv);
    EXPECT_EQ(drv.pNext, &p11);
    EXPECT_EQ(drv.driverID, 18);
    EXPECT_STREQ(drv.driverName, "OmbrelVK public driver");
    EXPECT_STREQ(drv.driverInfo, (std::string("OmbrelVK ") + zp_build_version_string()).c_str());
    EXPECT_EQ(drv.conformanceVersion.major, 1);
    EXPECT_EQ(drv.conformanceVersion.minor, 4);
    uint8_t uuid[VK_UUID_SIZE];
    zp_get_device_uuid(uuid, &id);
    EXPECT_EQ(memcmp(p11.deviceUUID, uuid, VK_UUID_SIZE), 0);
    zp_get_driver_uuid(uuid);
    EXPECT_EQ(memcmp(p11.driverUUID, uuid, VK_UUID_SIZE), 0);
    cache_uuids.insert(std::vector<uint8_t>(p.pipelineCacheUUID, p.pipelineCacheUUID + VK_UUID_SIZE));
    // The pipeline-cache UUID: the driver library's build id, the chip id,
    // the trap base and the compile options.
    const build_id_note *note = build_id_find_nhdr_for_addr(hal.module);
    ASSERT_NE(note, nullptr);
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, build_id_data(note), build_id_length(note));
    // Copied to variables of fixed width, so exactly four, eight and four bytes enter the hash.
    // The order of the updates matters as well: the same values in another order give another
    // digest.
    const uint32_t chip32 = c.chip_id, options = rec->compile_options;
    const uint64_t trap = rec->uche_trap_base;
    blake3_hasher_update(&h, &chip32, 4); // little-endian host
    blake3_hasher_update(&h, &trap, 8);
    blake3_hasher_update(&h, &options, 4);
    uint8_t digest[32];
    blake3_hasher_finalize(&h, digest, sizeof(digest));
    // The digest has 32 bytes and a UUID 16, so the first half is compared.
    EXPECT_EQ(memcmp(p.pipelineCacheUUID, digest, VK_UUID_SIZE), 0);
    // The subgroup doubles where the GPU can run double-size threads; a base of 64 would give 128.
    const uint32_t subgroup = info.threadsize_base * (info.supports_double_threadsize ? 2 : 1);
    EXPECT_EQ(p11.subgroupSize, subgroup);
    // Integer colour attachments take the sample counts of every colour
    // attachment; Vulkan requires at least one sample.
    EXPECT_EQ(p12.framebufferIntegerColorSampleCounts, p.limits.framebufferColorSampleCounts);
    // The sample count bits for 1, 2 and 4 samples.
    EXPECT_EQ(p12.framebufferIntegerColorSampleCounts, 0x7u);

    // Limits that follow the description record.
    const VkPhysicalDeviceLimits &l = p.limits;
    EXPECT_EQ(l.maxBoundDescriptorSets, info.max_sets - 1);
    // The record's size, as far as the compute registers can program it.
    EXPECT_EQ(l.maxComputeSharedMemorySize, std::min(info.cs_shared_mem_size, 32768u));
    // With a subgroup of 128 and 16 waves, for example, the limit would be 2048 invocations.
    EXPECT_EQ(l.maxComputeWorkGroupInvocations, subgroup * info.max_waves);
    EXPECT_EQ(l.maxVertexInputAttributes, info.vs_max_inputs_count);
    EXPECT_EQ(l.maxViewports, info.has_hw_multiview ? 16u : 1u);
    EXPECT_EQ(l.maxImageDimension2D, 16384u);
    EXPECT_EQ(l.maxUniformBufferRange, 65536u);
    EXPECT_EQ(l.sparseAddressSpaceSize, rec->va_size);
    // A tick of the 19.2 MHz always-on counter.
    EXPECT_FLOAT_EQ(l.timestampPeriod, 1e9f / 19.2e6f);
    EXPECT_EQ(l.lineWidthRange[1], info.line_width_max);
    if (c.chip == 8) {
      EXPECT_EQ(l.maxTexelBufferElements, 0x1fffffffu);
      EXPECT_EQ(l.maxStorageBufferRange, 0x7fffffffu);
    }

    // The simulator has cached-coherent memory; virtual buffer objects
    // bring sparse binding, lazily allocated memory and a second family.
    VkMemoryHeap heap;
    EXPECT_TRUE(rec->has_cached_coherent_memory);
    // In Vulkan's bits 0x7 is device-local, host-visible and coherent memory, 0xf adds host
    // caching, 0xb is cached but not coherent, and 0x11 is device-local and lazily allocated. The
    // order is part of the check, because applications choose the first type that suits them.
    const std::vector<VkMemoryPropertyFlags> all = {0x7, 0xf, 0xb, 0x11}, no_lazy = {0x7, 0xf, 0xb};
    EXPECT_EQ(memory_types(&heap), rec->has_sparse ? all : no_lazy);
    EXPECT_EQ(heap.flags, VkMemoryHeapFlags(VK_MEMORY_HEAP_DEVICE_LOCAL_BIT));
    EXPECT_GT(heap.size, 0u);
    // The heap size is a whole number of MiB.
    EXPECT_EQ(heap.size % (1u << 20), 0u);
    // An address space size of zero means that the size is not known, so it sets no bound on the
    // heap.
    if (rec->va_size) {
      EXPECT_LE(heap.size, rec->va_size);
    }
    std::vector<VkQueueFamilyProperties> q = queue_families();
    ASSERT_EQ(q.size(), rec->has_sparse ? 2u : 1u);
    // 0x7 is graphics, compute and transfer; sparse binding adds 0x8. The second family, where it
    // exists, offers sparse binding alone.
    EXPECT_EQ(q[0].queueFlags, rec->has_sparse ? 0xfu : 0x7u);
    if (rec->has_sparse) {
      EXPECT_EQ(q[1].queueFlags, 0x8u);
    }
    for (const auto &f : q) {
      EXPECT_EQ(f.queueCount, 1u);
      EXPECT_EQ(f.timestampValidBits, 48u);
      EXPECT_EQ(f.minImageTransferGranularity.width, 1u);
    }

    std::set<std::string> ext = extensions();
    EXPECT_TRUE(ext.count("VK_KHR_timeline_semaphore"));
    EXPECT_FALSE(ext.count("VK_KHR_swapchain"));
    EXPECT_FALSE(ext.count("VK_EXT_physical_device_drm"));
    EXPECT_EQ(ext.count("VK_EXT_conservative_rasterization"), c.chip >= 7 ? 1u : 0u);
    EXPECT_EQ(ext.count("VK_KHR_ray_query"), info.has_ray_intersection ? 1u : 0u);
    // Conservative rasterization follows the generation, while ray queries and multiview follow
    // flags in the device record, so models of the same generation can differ.
    EXPECT_EQ(ext.count("VK_KHR_multiview"), info.has_hw_multiview ? 1u : 0u);

    VkPhysicalDeviceVulkan12Features f12 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    VkPhysicalDeviceFeatures2 f2 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &f12};
    get<PFN_vkGetPhysicalDeviceFeatures2>("vkGetPhysicalDeviceFeatures2")(pdev, &f2);
    EXPECT_TRUE(f12.timelineSemaphore);
    EXPECT_EQ(f12.pNext, nullptr);
    EXPECT_TRUE(f2.features.shaderFloat64);
    EXPECT_FALSE(f2.features.shaderInt64);
    EXPECT_TRUE(f2.features.sparseBinding);
    EXPECT_EQ(bool(f2.features.geometryShader), !info.is_a702);

    // Shading rates: the 2x4 rate only on A8XX; a short array is incomplete.
    auto rates = get<PFN_vkGetPhysicalDeviceFragmentShadingRatesKHR>("vkGetPhysicalDeviceFragmentShadingRatesKHR");
    ASSERT_NE(rates, nullptr);
    uint32_t n = 0;
    EXPECT_EQ(rates(pdev, &n, nullptr), VK_SUCCESS);
    EXPECT_EQ(n, c.chip == 8 ? 7u : 6u);
    // Room for three rates although there are six or seven, which forces the incomplete result and
    // still shows the start of the order.
    VkPhysicalDeviceFragmentShadingRateKHR r[3];
    for (auto &e : r) e = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADING_RATE_KHR};
    n = 3;
    EXPECT_EQ(rates(pdev, &n, r), VK_INCOMPLETE);
    EXPECT_EQ(r[1].fragmentSize.width, 4u);
    EXPECT_EQ(r[1].fragmentSize.height, 2u);
    // Vulkan sorts the rates by width and then by height, both falling. After 4x2 comes 2x4 where
    // it exists and 2x2 otherwise.
    EXPECT_EQ(r[2].fragmentSize.width, 2u);
    EXPECT_EQ(r[2].fragmentSize.height, c.chip == 8 ? 4u : 2u);

    // Each round makes its own instance. Clearing the handles keeps TearDown from destroying it
    // twice and makes the null check of the next round mean something.
    vkDestroyInstance(instance, nullptr);
    instance = VK_NULL_HANDLE;
    pdev = VK_NULL_HANDLE;
  }
  EXPECT_EQ(cache_uuids.size(), std::size(kGpus));
}

TEST_F(PhysicalDevice, RayTracingDeniedByTheKernel) {
  struct {
    const char *gpu, *allowed;
    bool suffix, ray_query;
  } cases[] = {
      {"750", "0", true, false},  // the GPU could, the kernel does not allow it
      {"750", "1", false, true},
      {"740", "0", false, true},  // no fuse: the kernel's answer does not matter
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.gpu) + " allowed=" + c.allowed);
    // Set in each round before the probe, because the probe is where the kernel's answer is taken.
    setenv("OMBREL_KGSL_RAYTRACING", c.allowed, 1);
    ASSERT_EQ(probe(c.gpu), VK_SUCCESS);
    ASSERT_NE(pdev, nullptr);
    // The marker stands between the model name and the revision, and it appears just when the
    // hardware could trace rays and the kernel refuses. The 740 keeps its plain name whatever the
    // kernel says.
    std::string expected = std::string("OmbrelVK-public Adreno (TM) ") + c.gpu +
                           (c.suffix ? " (raytracing disabled)" : "") + " (" OMBREL_REVISION ")/unknown";
    EXPECT_EQ(properties().deviceName, expected);
    std::set<std::string> ext = extensions();
    EXPECT_EQ(ext.count("VK_KHR_ray_query") == 1, c.ray_query);
    EXPECT_EQ(ext.count("VK_KHR_acceleration_structure") == 1, c.ray_query);
    vkDestroyInstance(instance, nullptr);
    instance = VK_NULL_HANDLE;
    pdev = VK_NULL_HANDLE;
  }
}

TEST_F(PhysicalDevice, ProbeFailures) {
  const uint32_t zero = 0, seven = 7;
  // One way to make the probe fail. A null value means no property is overridden, a fail_id of
  // zero means no request fails, and a null message means that the result alone is checked. The
  // values are passed by address, so the two constants above have to live as long as the table is
  // used.
  struct Case {
    const char *what;
    uint32_t override_id;
    const uint32_t *value;
    uint32_t fail_id;
    const char *message;
  } cases[] = {
      {"UBWC version 0", KGSL_ABI_PROP_UBWC_VERSION, &zero, 0, "unknown UBWC version 0x0"},
      {"UBWC version 7", KGSL_ABI_PROP_UBWC_VERSION, &seven, 0, "unknown UBWC version 0x7"},
      {"no device information", 0, nullptr, KGSL_ABI_PROP_DEVICE_INFO, nullptr},
      {"no GMEM base", 0, nullptr, KGSL_ABI_PROP_GMEM_BASE, nullptr},
      {"no highest bank bit", 0, nullptr, KGSL_ABI_PROP_UBWC_HIGHEST_BANK_BIT, nullptr},
      {"no UBWC version", 0, nullptr, KGSL_ABI_PROP_UBWC_VERSION, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the override or failure of the round before; otherwise the cases would add up and a
    // later one could fail for an earlier reason.
    ombrel_kgsl_reset();
    log.clear();
    if (c.value) ombrel_kgsl_property_override(c.override_id, c.value, sizeof(*c.value));
    if (c.fail_id) ombrel_kgsl_property_fail(c.fail_id, EINVAL);
    // Each of these faults is reported as an error by the enumeration, not as an empty list of
    // devices.
    EXPECT_EQ(probe("740"), VK_ERROR_INITIALIZATION_FAILED);
    if (c.message) {
      EXPECT_TRUE(logged(c.message));
    }
    // Creating the instance succeeded even though the probe did not, so it still has to be
    // destroyed.
    vkDestroyInstance(instance, nullptr);
    instance = VK_NULL_HANDLE;
  }
}

TEST_F(PhysicalDevice, UnsupportedGpus) {
  // Not in the table: no device and no error.
  ASSERT_EQ(probe("0x05000000"), VK_SUCCESS);
  EXPECT_EQ(pdev, nullptr);
  // The chip id is printed in hexadecimal without a prefix. The GPU id is made from its bytes: 5 *
  // 100 + 0 * 10 + 0 = 500.
  EXPECT_TRUE(logged("device (chip_id = 5000000, gpu_id = 500) is unsupported"));
  vkDestroyInstance(instance, nullptr);
  instance = VK_NULL_HANDLE;
  // In the table but of generation 5.
  log.clear();
  // 0x05040000 gives GPU id 540, which has a table row and so a name for the message. Unlike an
  // unknown chip, this one makes the enumeration fail.
  EXPECT_EQ(probe("0x05040000"), VK_ERROR_INITIALIZATION_FAILED);
  EXPECT_TRUE(logged("device OmbrelVK-public Adreno (TM) 540 is unsupported"));
}

TEST_F(PhysicalDevice, OptionalPropertiesAndAllocators) {
  // Properties the probe can do without, and interrupted requests.
  ombrel_kgsl_property_fail(KGSL_ABI_PROP_RAYTRACING, EINVAL);
  // With these three requests refused the probe still succeeds: ray tracing counts as not allowed,
  // the address space size becomes zero, and the trap base takes a default value.
  ombrel_kgsl_property_fail(KGSL_ABI_PROP_VA_SIZE, EINVAL);
  ombrel_kgsl_property_fail(KGSL_ABI_PROP_COMPILER_ADDRESS, EINVAL);
  // The first two property requests are interrupted. They have to be repeated, since the probe
  // would otherwise miss properties it cannot do without.
  ombrel_kgsl_fail_request(KGSL_ABI_IOCTL_DEVICE_GETPROPERTY, EINTR, 2);
  ASSERT_EQ(probe("750"), VK_SUCCESS);
  ASSERT_NE(pdev, nullptr);
  EXPECT_FALSE(record()->has_raytracing);
  EXPECT_NE(std::string(properties().deviceName).find("(raytracing disabled)"), std::string::npos);
  EXPECT_EQ(record()->va_size, 0u);
  EXPECT_EQ(properties().limits.sparseAddressSpaceSize, 0u);
  EXPECT_EQ(record()->uche_trap_base, 0x1fffffffff000ull);
  vkDestroyInstance(instance, nullptr);
  instance = VK_NULL_HANDLE;
  pdev = VK_NULL_HANDLE;
  // Removes the injected failures, so the rounds below vary the allocator alone.
  ombrel_kgsl_reset();

  // One kind of buffer allocator in the simulator, the type the driver should settle on, and
  // whether a device node is opened. Without a node the type is still the last one tried, so
  // dma_fd and not the type tells whether an allocator exists.
  struct {
    const char *allocator;
    int kind;
    bool node;
  } allocators[] = {{"heap", KO_DMABUF_DMA_HEAP, true},
                    {"ion", KO_DMABUF_ION, true},
                    {"ion-legacy", KO_DMABUF_ION_LEGACY, true},
                    {"none", KO_DMABUF_ION_LEGACY, false}};
  for (const auto &a : allocators) {
    SCOPED_TRACE(a.allocator);
    log.clear();
    setenv("OMBREL_KGSL_DMABUF", a.allocator, 1);
    ASSERT_EQ(probe("740"), VK_SUCCESS);
    ASSERT_NE(pdev, nullptr);
    EXPECT_EQ(record()->kgsl_dma_type, a.kind);
    EXPECT_EQ(record()->dma_fd >= 0, a.node);
    // Comparing two truth values checks both directions: the warning appears when no node could be
    // opened and is absent when one was.
    EXPECT_EQ(logged("Unable to open neither /dev/dma_heap/system nor /dev/ion, VK_KHR_external_memory_fd would be "
                     "unavailable"),
              !a.node);
    vkDestroyInstance(instance, nullptr);
    instance = VK_NULL_HANDLE;
    pdev = VK_NULL_HANDLE;
  }
}

TEST_F(PhysicalDevice, CapabilityProbesShapeMemoryAndQueues) {
  // The first two small allocations are the CPU-address and cached-coherent
  // probes; failing the virtual object removes sparse and lazy memory.
  ombrel_kgsl_fail_request(KGSL_ABI_IOCTL_GPUMEM_ALLOC_ID, ENOMEM, 2);
  // Fails one request, the one that tests for virtual buffer objects; later requests of this kind
  // work again.
  ombrel_kgsl_fail_request(KGSL_ABI_IOCTL_GPUOBJ_ALLOC, ENOMEM, 1);
  ASSERT_EQ(probe("740"), VK_SUCCESS);
  ASSERT_NE(pdev, nullptr);
  EXPECT_FALSE(record()->has_set_iova);
  EXPECT_FALSE(record()->has_sparse);
  // Compared with the full list, 0xf is gone with cached-coherent memory and 0x11 with lazy
  // allocation.
  EXPECT_EQ(memory_types(), (std::vector<VkMemoryPropertyFlags>{0x7, 0xb}));
  std::vector<VkQueueFamilyProperties> q = queue_families();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].queueFlags, 0x7u);
  VkPhysicalDeviceFeatures f;
  get<PFN_vkGetPhysicalDeviceFeatures>("vkGetPhysicalDeviceFeatures")(pdev, &f);
  // Sparse binding is expected as a feature even here, where the queue family lacks the sparse
  // bit; sparse buffer residency is not.
  EXPECT_TRUE(f.sparseBinding);
  EXPECT_FALSE(f.sparseResidencyBuffer);
}

TEST_F(PhysicalDevice, UbwcAndGmemLayout) {
  // 663 and 680 override the UBWC version's macrotile mode, 663 also the
  // swizzle levels; the layout UUID follows them.
  const uint32_t bank_bit = 14, version = 3;
  // Expected values for the same UBWC version and bank bit on three models. 660 shows what the
  // version gives on its own: swizzle 6 and macrotile mode 0.
  struct {
    const char *gpu;
    int32_t swizzle, macrotile;
  } cases[] = {{"663", 4, 1}, {"680", 6, 1}, {"660", 6, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.gpu);
    ombrel_kgsl_property_override(KGSL_ABI_PROP_UBWC_VERSION, &version, sizeof(version));
    ombrel_kgsl_property_override(KGSL_ABI_PROP_UBWC_HIGHEST_BANK_BIT, &bank_bit, sizeof(bank_bit));
    ASSERT_EQ(probe(c.gpu), VK_SUCCESS);
    ASSERT_NE(pdev, nullptr);
    EXPECT_EQ(record()->ubwc_bank_swizzle_levels, c.swizzle);
    EXPECT_EQ(record()->ubwc_macrotile_mode, c.macrotile);
    EXPECT_EQ(record()->ubwc_highest_bank_bit, bank_bit);

    // The 1.4 structure carries the UUID that tells whether image data copied out in the optimal
    // layout can be used on another device, so it must change whenever the layout does.
    VkPhysicalDeviceVulkan14Properties p14 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_4_PROPERTIES};
    VkPhysicalDeviceProperties2 p2 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &p14};
    get<PFN_vkGetPhysicalDeviceProperties2>("vkGetPhysicalDeviceProperties2")(pdev, &p2);
    blake3_hasher h;
    blake3_hasher_init(&h);
    // Eight characters are hashed, without the terminating zero.
    blake3_hasher_update(&h, "kovra-v1", 8);
    // Bank bit, swizzle and macrotile mode, in this order and as 32-bit words. For 663 they are
    // 14, 4 and 1.
    const uint32_t words[3] = {bank_bit, uint32_t(c.swizzle), uint32_t(c.macrotile)};
    blake3_hasher_update(&h, words, sizeof(words)); // little-endian host
    uint8_t digest[32];
    blake3_hasher_finalize(&h, digest, sizeof(digest));
    EXPECT_EQ(memcmp(p14.optimalTilingLayoutUUID, digest, VK_UUID_SIZE), 0);
    // With a null array the driver reports how many layouts there are and writes none.
    EXPECT_EQ(p14.copySrcLayoutCount, 20u);
    EXPECT_EQ(p14.pCopySrcLayouts, nullptr);
    vkDestroyInstance(instance, nullptr);
    instance = VK_NULL_HANDLE;
    pdev = VK_NULL_HANDLE;
  }

  // A8XX carves the tiled-rendering layout from the top of GMEM down, and
  // tiles get what lies below the depth cache.
  ASSERT_EQ(probe("830"), VK_SUCCESS);
  ASSERT_NE(pdev, nullptr);
  const ko_physical_device *rec = record();
  const ko_ccu_layout &l = rec->ccu_layout_gmem;
  // The offsets fall from area to area. The vertex areas may be empty, so equality is allowed
  // there, while the colour and depth caches must take up space.
  EXPECT_LE(l.vpc_bv_pos_buf_offset, rec->gmem_size);
  EXPECT_LE(l.vpc_attr_buf_offset, l.vpc_bv_pos_buf_offset);
  EXPECT_LE(l.vpc_pos_buf_offset, l.vpc_attr_buf_offset);
  EXPECT_LT(l.color_offset, l.vpc_pos_buf_offset);
  EXPECT_LT(l.depth_offset, l.color_offset);
  // Tiles grow from offset zero, so the lowest cache, which is depth, marks the end of what they
  // can use.
  EXPECT_EQ(rec->usable_gmem_size_gmem, l.depth_offset);
  // No gap is allowed: the distance from the depth cache to the end of GMEM is the sum of the five
  // sizes per core times the number of cores.
  EXPECT_EQ(rec->gmem_size - l.depth_offset,
            (rec->info->gmem_per_ccu_color_cache_size + rec->info->gmem_per_ccu_depth_cache_size +
             rec->info->gmem_vpc_attr_buf_size + rec->info->gmem_vpc_pos_buf_size +
             rec->info->gmem_vpc_bv_pos_buf_size) *
                rec->info->num_sp_cores);
}

// Every area of a layout lies inside GMEM, in the order it is carved, with
// room for its per-core size.
void expect_layout_fits(const ko_physical_device *rec) {
  const zp_dev_info &r = *rec->info;
  // Kept in 64 bits, so products of a per-core size and the core count do not wrap. The
  // differences below are unsigned: an area out of order gives a huge number that cannot match its
  // size.
  const uint64_t g = rec->gmem_size, n = r.num_sp_cores;
  for (bool gmem : {true, false}) {
    SCOPED_TRACE(gmem ? "tiled" : "direct");
    const ko_ccu_layout &l = gmem ? rec->ccu_layout_gmem : rec->ccu_layout_sysmem;
    if (r.chip >= 8) {
      // Top down: binning positions, attributes, positions, colour, depth.
      EXPECT_EQ(g - l.vpc_bv_pos_buf_offset, uint64_t(l.vpc_bv_pos_buf_size) * n);
      EXPECT_EQ(uint64_t(l.vpc_bv_pos_buf_offset) - l.vpc_attr_buf_offset, uint64_t(l.vpc_attr_buf_size) * n);
      EXPECT_EQ(uint64_t(l.vpc_attr_buf_offset) - l.vpc_pos_buf_offset, uint64_t(l.vpc_pos_buf_size) * n);
      EXPECT_EQ(uint64_t(l.vpc_pos_buf_offset) - l.color_offset, uint64_t(l.color_cache_size) * n);
      EXPECT_EQ(uint64_t(l.color_offset) - l.depth_offset, uint64_t(l.depth_cache_size) * n);
      EXPECT_LE(l.depth_offset, l.color_offset);
      EXPECT_LE(l.vpc_bv_pos_buf_offset, g);
      EXPECT_EQ(g - l.depth_offset, ko_ccu_layout_bytes(r, gmem));
    } else if (gmem) {
      // On the earlier generations the tiled case has a usable size that reaches at least up to
      // the colour cache, so it is checked against that offset and not against the depth cache as
      // on A8XX.
      EXPECT_LE(l.depth_offset, l.color_offset);
      EXPECT_LE(l.color_offset, rec->usable_gmem_size_gmem);
      EXPECT_LE(rec->usable_gmem_size_gmem, g);
      EXPECT_EQ(g - l.depth_offset, ko_ccu_layout_bytes(r, gmem));
    } else {
      // Bottom up: depth, colour, attributes.
      EXPECT_EQ(l.depth_offset, 0u);
      // The colour cache starts right where the depth caches of all cores end. With four cores and
      // 64 KiB each, that would be at 256 KiB.
      EXPECT_EQ(l.color_offset, uint64_t(r.sysmem_per_ccu_depth_cache_size) * n);
      EXPECT_LE(ko_ccu_layout_bytes(r, gmem), g);
    }
  }
}

// The GMEM layouts of every generation against the device table: each
// record's own GMEM size holds both layouts; every model the simulated
// kernel offers probes with layouts inside its GMEM; every row the kernel
// can name probes with exactly the GMEM both layouts need and is refused,
// with a message, with less.
TEST_F(PhysicalDevice, GmemLayoutsFitEveryModelOfTheTable) {
  for (uint32_t i = 0; i < ZP_DEV_NUM_RECORDS; i++) {
    const zp_dev_info &r = zp_dev_records[i];
    // Records of other generations are skipped, and so are records without a GMEM size of their
    // own, which have nothing to compare with.
    if (r.chip < 6 || r.chip > 8 || !r.gmem_size) continue;
    SCOPED_TRACE("record " + std::to_string(i));
    EXPECT_LE(ko_ccu_layout_bytes(r, true), r.gmem_size);
    EXPECT_LE(ko_ccu_layout_bytes(r, false), r.gmem_size);
  }
  // Ends one probe completely, including the log, so that the message checked after the next probe
  // must come from that probe.
  auto done = [&] {
    vkDestroyInstance(instance, nullptr);
    instance = VK_NULL_HANDLE;
    pdev = VK_NULL_HANDLE;
    log.clear();
  };
  for (const char *gpu : {"618", "630", "640", "650", "660", "663", "680", "690", "702", "730", "740", "750",
                          "810", "830"}) {
    SCOPED_TRACE(gpu);
    ASSERT_EQ(probe(gpu), VK_SUCCESS);
    ASSERT_NE(pdev, nullptr);
    expect_layout_fits(record());
    done();
  }
  uint32_t rows = 0;
  for (uint32_t i = 0; i < ZP_DEV_NUM_ROWS; i++) {
    const zp_dev_rec &row = zp_dev_recs[i];
    const zp_dev_info &r = *row.info;
    // The kernel reports a chip id of 32 bits; rows with a larger id cannot be asked for this way.
    if (r.chip < 6 || r.chip > 8 || row.id.chip_id > 0xffffffffu) continue;
    SCOPED_TRACE(row.name);
    // Both layouts share the same GMEM at different times, so the larger of the two decides, not
    // their sum.
    const uint64_t need = std::max(ko_ccu_layout_bytes(r, true), ko_ccu_layout_bytes(r, false));
    char setting[64];
    // The setting takes a chip id and, after a colon, a GMEM size, so a row can be tried at
    // exactly the limit.
    snprintf(setting, sizeof setting, "0x%08x:0x%llx", uint32_t(row.id.chip_id), (unsigned long long)need);
    ASSERT_EQ(probe(setting), VK_SUCCESS);
    ASSERT_NE(pdev, nullptr);
    expect_layout_fits(record());
    done();
    // Sixteen bytes less than needed must be refused, which shows that the check sits at the limit
    // and has no slack.
    snprintf(setting, sizeof setting, "0x%08x:0x%llx", uint32_t(row.id.chip_id), (unsigned long long)need - 16);
    EXPECT_EQ(probe(setting), VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_TRUE(logged("cannot hold")) << setting;
    done();
    rows++;
  }
  // Guards against a filter or a table that leaves the loop with little or nothing to do, in which
  // case the test would pass without checking anything.
  EXPECT_GT(rows, 20u);
}

TEST_F(PhysicalDevice, VendorOptionAndQueueFamilyChains) {
  // The option is read as a decimal number and replaces the vendor id the driver would report.
  setenv("force_vk_vendor", "4660", 1);
  ASSERT_EQ(probe("740"), VK_SUCCESS);
  ASSERT_NE(pdev, nullptr);
  EXPECT_EQ(properties().vendorID, 4660u);

  auto query = get<PFN_vkGetPhysicalDeviceQueueFamilyProperties2>("vkGetPhysicalDeviceQueueFamilyProperties2");
  VkQueueFamilyGlobalPriorityProperties prio[2];
  VkQueueFamilyProperties2 q[2];
  // Each family has a chain of its own, so the driver has to follow every element's pNext and not
  // just the first.
  for (int i = 0; i < 2; i++) {
    prio[i] = {VK_STRUCTURE_TYPE_QUEUE_FAMILY_GLOBAL_PRIORITY_PROPERTIES};
    q[i] = {VK_STRUCTURE_TYPE_QUEUE_FAMILY_PROPERTIES_2, &prio[i]};
  }
  // On input this is the capacity, on output the number of families written.
  uint32_t n = 2;
  query(pdev, &n, q);
  ASSERT_EQ(n, 2u);
  // One kernel priority level: each family reports medium only.
  for (const auto &p : prio) {
    EXPECT_EQ(p.priorityCount, 1u);
    EXPECT_EQ(p.priorities[0], VK_QUEUE_GLOBAL_PRIORITY_MEDIUM);
  }

  VkPhysicalDeviceMemoryBudgetPropertiesEXT budget = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT};
  VkPhysicalDeviceMemoryProperties2 m = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2, &budget};
  get<PFN_vkGetPhysicalDeviceMemoryProperties2>("vkGetPhysicalDeviceMemoryProperties2")(pdev, &m);
  // Nothing has been allocated yet, so usage is zero. The budget must be above zero and within the
  // heap, and entries past the last heap must read zero.
  EXPECT_EQ(budget.heapUsage[0], 0u);
  EXPECT_GT(budget.heapBudget[0], 0u);
  EXPECT_LE(budget.heapBudget[0], m.memoryProperties.memoryHeaps[0].size);
  EXPECT_EQ(budget.heapBudget[1], 0u);
}

} // namespace

namespace {

// Through the driver as the loader sees it, with every offered instance
// and device extension enabled: every command the registry gives that
// version and those extensions resolves through vkGetDeviceProcAddr. The
// host commands of acceleration structures, whose feature is never
// offered, exist and refuse with the invalid-usage error.
TEST_F(PhysicalDevice, EveryCommandOfAnOfferedExtensionResolves) {
  for (const char *gpu : {"630", "702", "740", "750", "830"}) {
    SCOPED_TRACE(gpu);
    // probe() enables no extensions, so this test creates the instance itself.
    setenv("OMBREL_KGSL_GPU", gpu, 1);
    uint32_t n = 0;
    ASSERT_EQ(hal.device->EnumerateInstanceExtensionProperties(nullptr, &n, nullptr), VK_SUCCESS);
    std::vector<VkExtensionProperties> iprops(n);
    ASSERT_EQ(hal.device->EnumerateInstanceExtensionProperties(nullptr, &n, iprops.data()), VK_SUCCESS);
    // The names point into iprops, which therefore has to stay unchanged until the instance
    // exists.
    std::vector<const char *> inames;
    for (const VkExtensionProperties &e : iprops) inames.push_back(e.extensionName);
    VkApplicationInfo app = {VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, "t", 0, nullptr, 0, VK_API_VERSION_1_4};
    VkInstanceCreateInfo info = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, &app, 0, nullptr,
                                 uint32_t(inames.size()), inames.data()};
    ASSERT_EQ(hal.device->CreateInstance(&info, nullptr, &instance), VK_SUCCESS);
    vkDestroyInstance = get<PFN_vkDestroyInstance>("vkDestroyInstance");
    // The driver reports refusals to the application's messengers.
    const VkDebugUtilsMessengerCreateInfoEXT mi = {
        VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT, nullptr, 0, 0x1111, 0x7,
        [](VkDebugUtilsMessageSeverityFlagBitsEXT, VkDebugUtilsMessageTypeFlagsEXT,
           const VkDebugUtilsMessengerCallbackDataEXT *data, void *user) -> VkBool32 {
          // Messages go into the same log that captures the platform's log, so both can be
          // searched together.
          static_cast<std::vector<std::string> *>(user)->push_back(data->pMessage);
          // A callback has to return false; true would ask for the call that raised the message to
          // be aborted.
          return VK_FALSE;
        },
        &log};
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    ASSERT_EQ(get<PFN_vkCreateDebugUtilsMessengerEXT>("vkCreateDebugUtilsMessengerEXT")(instance, &mi, nullptr,
                                                                                       &messenger),
              VK_SUCCESS);
    uint32_t count = 1;
    ASSERT_EQ(get<PFN_vkEnumeratePhysicalDevices>("vkEnumeratePhysicalDevices")(instance, &count, &pdev), VK_SUCCESS);
    ASSERT_EQ(count, 1u);
    std::vector<const char *> dnames;
    // dnames points into the strings of this set, so the set is kept in a named variable until the
    // device has been created.
    const std::set<std::string> offered = extensions();
    for (const std::string &e : offered) dnames.push_back(e.c_str());

    const float prio = 1.0f;
    VkDeviceQueueCreateInfo q = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 0, 1, &prio};
    VkDeviceCreateInfo di = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, nullptr, 0, 1, &q, 0, nullptr,
                             uint32_t(dnames.size()), dnames.data()};
    VkDevice d = VK_NULL_HANDLE;
    ASSERT_EQ(get<PFN_vkCreateDevice>("vkCreateDevice")(pdev, &di, nullptr, &d), VK_SUCCESS);
    auto gdpa = get<PFN_vkGetDeviceProcAddr>("vkGetDeviceProcAddr");

    vk_instance_extension_flags ie = {};
    vk_device_extension_flags de = {};
    // Turns the enabled names into flags by position in the registry's table, the form that the
    // entry point filter below expects.
    for (uint32_t i = 0; i < VK_INSTANCE_EXTENSION_COUNT; i++)
      for (const char *name : inames) ie.extensions[i] |= strcmp(vk_instance_extensions[i].extensionName, name) == 0;
    for (uint32_t i = 0; i < VK_DEVICE_EXTENSION_COUNT; i++)
      de.extensions[i] = offered.count(vk_device_extensions[i].extensionName) != 0;
    uint32_t resolved = 0;
    for (uint32_t i = 0; i < VK_DEVICE_ENTRYPOINT_COUNT; i++) {
      // Skips commands that neither version 1.4 nor an enabled extension provides; for those, a
      // null pointer would be correct.
      if (!vk_device_entrypoint_is_enabled(int(i), VK_API_VERSION_1_4, &ie, &de)) continue;
      const char *name = vk_device_entrypoint_name(i);
      EXPECT_NE(gdpa(d, name), nullptr) << name;
      resolved++;
    }
    // Makes sure that the filter has not skipped nearly everything, which would let the loop pass
    // without proving much.
    EXPECT_GT(resolved, 300u);

    if (de.KHR_acceleration_structure) {
      // Records a failure for a missing command and returns null, and the loop below then skips
      // the call instead of jumping to a null address.
      auto fn = [&](const char *name) {
        PFN_vkVoidFunction f = gdpa(d, name);
        EXPECT_NE(f, nullptr) << name;
        return f;
      };
      const VkAccelerationStructureKHR none = VK_NULL_HANDLE;
      const VkAccelerationStructureBuildGeometryInfoKHR build = {
          VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR};
      const VkAccelerationStructureBuildRangeInfoKHR range = {};
      const VkAccelerationStructureBuildRangeInfoKHR *ranges = &range;
      const VkCopyAccelerationStructureInfoKHR copy = {VK_STRUCTURE_TYPE_COPY_ACCELERATION_STRUCTURE_INFO_KHR};
      const VkCopyAccelerationStructureToMemoryInfoKHR to = {
          VK_STRUCTURE_TYPE_COPY_ACCELERATION_STRUCTURE_TO_MEMORY_INFO_KHR};
      const VkCopyMemoryToAccelerationStructureInfoKHR from = {
          VK_STRUCTURE_TYPE_COPY_MEMORY_TO_ACCELERATION_STRUCTURE_INFO_KHR};
      uint64_t size = 0;
      // Each entry casts the generic pointer back to the command's real type. The arguments are
      // little more than empty structures, since the call is expected to be refused before it
      // builds or copies anything.
      const std::vector<std::pair<const char *, std::function<VkResult(PFN_vkVoidFunction)>>> host = {
          {"vkBuildAccelerationStructuresKHR",
           [&](PFN_vkVoidFunction f) {
             return reinterpret_cast<PFN_vkBuildAccelerationStructuresKHR>(f)(d, VK_NULL_HANDLE, 1, &build, &ranges);
           }},
          {"vkCopyAccelerationStructureKHR",
           [&](PFN_vkVoidFunction f) {
             return reinterpret_cast<PFN_vkCopyAccelerationStructureKHR>(f)(d, VK_NULL_HANDLE, &copy);
           }},
          {"vkCopyAccelerationStructureToMemoryKHR",
           [&](PFN_vkVoidFunction f) {
             return reinterpret_cast<PFN_vkCopyAccelerationStructureToMemoryKHR>(f)(d, VK_NULL_HANDLE, &to);
           }},
          {"vkCopyMemoryToAccelerationStructureKHR",
           [&](PFN_vkVoidFunction f) {
             return reinterpret_cast<PFN_vkCopyMemoryToAccelerationStructureKHR>(f)(d, VK_NULL_HANDLE, &from);
           }},
          {"vkWriteAccelerationStructuresPropertiesKHR",
           [&](PFN_vkVoidFunction f) {
             return reinterpret_cast<PFN_vkWriteAccelerationStructuresPropertiesKHR>(f)(
                 d, 1, &none, VK_QUERY_TYPE_ACCELERATION_STRUCTURE_COMPACTED_SIZE_KHR, sizeof(size), &size,
                 sizeof(size));
           }},
      };
      for (const auto &[name, call] : host) {
        SCOPED_TRACE(name);
        log.clear();
        if (PFN_vkVoidFunction f = fn(name)) {
          EXPECT_EQ(call(f), VK_ERROR_VALIDATION_FAILED);
          // The refusal must also reach the messenger and name the feature that is missing, so
          // that an application can tell why the call failed.
          bool told = false;
          for (const std::string &line : log)
            told |= line.find("accelerationStructureHostCommands") != std::string::npos;
          EXPECT_TRUE(told);
        }
      }
    }
    // Device and messenger belong to the instance and have to go before it.
    get<PFN_vkDestroyDevice>("vkDestroyDevice")(d, nullptr);
    get<PFN_vkDestroyDebugUtilsMessengerEXT>("vkDestroyDebugUtilsMessengerEXT")(instance, messenger, nullptr);
    vkDestroyInstance(instance, nullptr);
    instance = VK_NULL_HANDLE;
    pdev = VK_NULL_HANDLE;
  }
}

TEST_F(PhysicalDevice, FeaturesFollowTheirCarriers) {
  // push descriptors are a 1.4 feature with no structure of their own; ray
  // queries come only with their extension.
  struct {
    const char *gpu, *raytracing;
    bool push_descriptor, ray_query;
  } cases[] = {{"630", "1", true, false}, {"618", "1", false, false}, {"750", "1", true, true}, {"750", "0", true, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.gpu) + " raytracing=" + c.raytracing);
    // Written in every round, so the value from the round before does not stay in force.
    setenv("OMBREL_KGSL_RAYTRACING", c.raytracing, 1);
    ASSERT_EQ(probe(c.gpu), VK_SUCCESS);
    ASSERT_NE(pdev, nullptr);
    // Sits behind the 1.4 structure in the chain, so the driver is asked about both in a single
    // query.
    VkPhysicalDeviceRayQueryFeaturesKHR rq = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR};
    VkPhysicalDeviceVulkan14Features f14 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_4_FEATURES, &rq};
    VkPhysicalDeviceFeatures2 f2 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &f14};
    get<PFN_vkGetPhysicalDeviceFeatures2>("vkGetPhysicalDeviceFeatures2")(pdev, &f2);
    // The 618 reports version 1.3 and therefore no push descriptors. The 750 keeps them when ray
    // tracing is denied, as the two do not depend on each other.
    EXPECT_EQ(bool(f14.pushDescriptor), c.push_descriptor);
    EXPECT_EQ(bool(rq.rayQuery), c.ray_query);
    EXPECT_EQ(extensions().count("VK_KHR_ray_query") == 1, c.ray_query);

    VkPhysicalDevicePushDescriptorProperties push = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PUSH_DESCRIPTOR_PROPERTIES};
    VkPhysicalDeviceTransformFeedbackPropertiesEXT xfb = {
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TRANSFORM_FEEDBACK_PROPERTIES_EXT, &push};
    VkPhysicalDeviceProperties2 p2 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &xfb};
    get<PFN_vkGetPhysicalDeviceProperties2>("vkGetPhysicalDeviceProperties2")(pdev, &p2);
    EXPECT_EQ(push.maxPushDescriptors, 32u);
    EXPECT_EQ(xfb.maxTransformFeedbackStreams, 4u);
    EXPECT_EQ(xfb.maxTransformFeedbackBufferDataStride, 512u);
    vkDestroyInstance(instance, nullptr);
    instance = VK_NULL_HANDLE;
    pdev = VK_NULL_HANDLE;
  }
}

TEST_F(PhysicalDevice, A702HasNoGeometryStagesOrMultiview) {
  ASSERT_EQ(probe("702"), VK_SUCCESS);
  ASSERT_NE(pdev, nullptr);
  // Confirms first that the table describes this model as expected, so a failure further down
  // points at the limits and not at the record.
  ASSERT_TRUE(record()->info->is_a702);
  ASSERT_FALSE(record()->info->has_hw_multiview);
  VkPhysicalDeviceVulkan11Properties p11 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_PROPERTIES};
  VkPhysicalDeviceProperties2 p2 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &p11};
  get<PFN_vkGetPhysicalDeviceProperties2>("vkGetPhysicalDeviceProperties2")(pdev, &p2);
  const VkPhysicalDeviceLimits &l = p2.properties.limits;
  EXPECT_EQ(l.maxViewports, 1u);
  EXPECT_EQ(p11.maxMultiviewViewCount, 1u);
  EXPECT_EQ(l.maxComputeWorkGroupSize[0], 512u);
  EXPECT_EQ(l.maxComputeWorkGroupSize[2], 64u);
  // The stages do not exist here, so their limits are zero and the features below are off.
  EXPECT_EQ(l.maxTessellationPatchSize, 0u);
  EXPECT_EQ(l.maxGeometryOutputVertices, 0u);
  VkPhysicalDeviceFeatures f;
  get<PFN_vkGetPhysicalDeviceFeatures>("vkGetPhysicalDeviceFeatures")(pdev, &f);
  EXPECT_FALSE(f.geometryShader);
  EXPECT_FALSE(f.tessellationShader);
  std::set<std::string> ext = extensions();
  EXPECT_FALSE(ext.count("VK_KHR_multiview"));
  EXPECT_FALSE(ext.count("VK_KHR_line_rasterization"));
  EXPECT_TRUE(ext.count("VK_KHR_timeline_semaphore"));
}

} // namespace

namespace {

TEST_F(PhysicalDevice, HeapAndGmemSizes) {
  uint64_t total = 0;
  ASSERT_TRUE(os_get_total_physical_memory(&total));
  // An address space of 1 GiB, small enough to become the limit on a host with plenty of memory.
  const uint64_t va = 1ull << 30;
  ombrel_kgsl_property_override(KGSL_ABI_PROP_VA_SIZE, &va, sizeof(va));
  ASSERT_EQ(probe("740"), VK_SUCCESS);
  ASSERT_NE(pdev, nullptr);
  VkMemoryHeap heap;
  memory_types(&heap);
  // The share grows with the host's memory: a quarter up to 1 GiB, half up to 4 GiB, three
  // quarters above. With 8 GiB that is 6 GiB, cut here to the 1 GiB of address space; with 1 GiB
  // it is 256 MiB, which stays as it is.
  const double fraction = total <= (1ull << 30) ? 0.25 : total <= (4ull << 30) ? 0.5 : 0.75;
  // Clearing the low 20 bits rounds down to a whole MiB.
  const uint64_t uncapped = uint64_t(fraction * double(total)) & ~uint64_t(0xfffff);
  EXPECT_EQ(heap.size, uncapped < va ? uncapped : va);
  EXPECT_EQ(properties().limits.sparseAddressSpaceSize, va);
  EXPECT_EQ(record()->gmem_size, 0x300000u); // the kernel's
  vkDestroyInstance(instance, nullptr);
  instance = VK_NULL_HANDLE;

  // KO_GMEM replaces the kernel's GMEM size.
  setenv("KO_GMEM", "0x200000", 1);
  // Not an assertion, because a failure must still reach the line that removes KO_GMEM; TearDown
  // does not clear that variable.
  EXPECT_EQ(probe("740"), VK_SUCCESS);
  unsetenv("KO_GMEM");
  ASSERT_NE(pdev, nullptr);
  EXPECT_EQ(record()->gmem_size, 0x200000u);
}

} // namespace

namespace {

// Through the loader's path: a device checks its requested extensions and
// features, and hands out exactly the queues it was asked for.
TEST_F(PhysicalDevice, DeviceChecksRequests) {
  ASSERT_EQ(probe("740"), VK_SUCCESS);
  ASSERT_NE(pdev, nullptr);
  auto create = get<PFN_vkCreateDevice>("vkCreateDevice");
  const float prio = 1.0f;
  VkDeviceQueueCreateInfo q = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 0, 1, &prio};
  const char *swapchain = "VK_KHR_swapchain";
  // The driver does not offer this extension itself, so asking for it must be refused.
  VkDeviceCreateInfo info = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, nullptr, 0, 1, &q, 0, nullptr, 1, &swapchain};
  VkDevice device = VK_NULL_HANDLE;
  EXPECT_EQ(create(pdev, &info, nullptr, &device), VK_ERROR_EXTENSION_NOT_PRESENT);
  VkPhysicalDeviceFeatures want = {};
  want.shaderInt64 = VK_TRUE;
  // The bad extension is taken out before a bad feature goes in, so each refusal has a single
  // possible cause.
  info.enabledExtensionCount = 0;
  info.pEnabledFeatures = &want;
  EXPECT_EQ(create(pdev, &info, nullptr, &device), VK_ERROR_FEATURE_NOT_PRESENT);
  // The same structure without either request must work, which shows that the two errors came from
  // what was asked for.
  info.pEnabledFeatures = nullptr;
  ASSERT_EQ(create(pdev, &info, nullptr, &device), VK_SUCCESS);
  auto gdpa = get<PFN_vkGetDeviceProcAddr>("vkGetDeviceProcAddr");
  auto get_queue = reinterpret_cast<PFN_vkGetDeviceQueue>(gdpa(device, "vkGetDeviceQueue"));
  ASSERT_NE(get_queue, nullptr);
  VkQueue queue = VK_NULL_HANDLE;
  get_queue(device, 0, 0, &queue);
  EXPECT_NE(queue, VK_NULL_HANDLE);
  // Only the requested queue exists.
  VkQueue second = reinterpret_cast<VkQueue>(uintptr_t(1));
  // The handle starts out non-null, so finding null afterwards proves that the call wrote it.
  get_queue(device, 0, 1, &second);
  EXPECT_EQ(second, VK_NULL_HANDLE);
  // The device has to be gone before TearDown destroys the instance it came from.
  reinterpret_cast<PFN_vkDestroyDevice>(gdpa(device, "vkDestroyDevice"))(device, nullptr);
}

} // namespace

} // namespace physical_device_test
