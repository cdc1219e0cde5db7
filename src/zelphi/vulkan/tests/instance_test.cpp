// The driver's instance as the Android loader reaches it: through HMI and
// the HAL device of the built vulkan.ombrel.so.
#include <gtest/gtest.h>

#include <android/log.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <ombrel/hal_loader.h>
#include <vulkan/vk_icd.h>

#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_instance.h"

namespace instance_test {

namespace {

// Checks the driver from two sides: through the opened HAL library, and by direct calls to its own
// functions inside the test process. The fixture opens the library for each test, takes the lookup
// function from the HAL device, and the tests resolve most other commands by name through it.
// TearDown closes the library, so an instance has to be destroyed in the test body before that.
// The last test does not use the fixture; it redirects the process-wide log, changes the shared
// debug flags and the environment, and so must put its changes back before its local log goes out
// of scope.
class DriverInstance : public ::testing::Test {
protected:
  void SetUp() override {
    char err[256] = {};
    // A failed ASSERT leaves SetUp early and gtest then skips the test body, so tests may use gipa
    // without checking it. TearDown still runs in that case.
    ASSERT_EQ(ombrel_hal_open(OMBREL_DRIVER_PATH, &hal, err, sizeof(err)), 0) << err;
    gipa = hal.device->GetInstanceProcAddr;
  }
  void TearDown() override { ombrel_hal_close(&hal); }

  // The cast to F is unchecked, so F has to be the exact function type of the named command. A
  // null lookup stays null after the cast, which is why callers test the result before calling it.
  template <typename F> F get(VkInstance instance, const char *name) {
    return reinterpret_cast<F>(gipa(instance, name));
  }

  VkInstance create(const VkInstanceCreateInfo *info, const VkAllocationCallbacks *alloc = nullptr) {
    VkInstance instance = VK_NULL_HANDLE;
    // EXPECT rather than ASSERT, because the fatal form needs a function returning void. After a
    // failure the function goes on and returns whatever is in the handle, so callers assert that
    // it is not null.
    EXPECT_EQ(hal.device->CreateInstance(info, alloc, &instance), VK_SUCCESS);
    return instance;
  }

  // Value-initialised, since gtest calls TearDown even when SetUp failed part way, and the close
  // function must not be handed indeterminate fields.
  ombrel_hal hal{};
  // Belongs to the opened library, so it is valid only between SetUp and TearDown.
  PFN_vkGetInstanceProcAddr gipa = nullptr;
};

// The enumeration test compares this list with vector equality, so both the names and their order
// must match what the driver reports. The creation test also enables the whole list, which means
// an added entry must be one the driver accepts.
const std::vector<std::string> kDriverExtensions = {
    "VK_KHR_device_group_creation",         "VK_KHR_external_fence_capabilities",
    "VK_KHR_external_memory_capabilities",  "VK_KHR_external_semaphore_capabilities",
    "VK_KHR_get_physical_device_properties2", "VK_EXT_debug_report",
    "VK_EXT_debug_utils",                   "VK_EXT_headless_surface",
};

TEST_F(DriverInstance, GlobalCommands) {
  // Commands usable before an instance exists are looked up with a null instance.
  auto version = get<PFN_vkEnumerateInstanceVersion>(VK_NULL_HANDLE, "vkEnumerateInstanceVersion");
  ASSERT_NE(version, nullptr);
  uint32_t v = 0;
  EXPECT_EQ(version(&v), VK_SUCCESS);
  // In Vulkan's version packing this is 1 << 22 | 4 << 12 | 359, that is 1.4.359, so a header
  // update that changes the patch number needs a change here too.
  EXPECT_EQ(v, 0x404167u);

  auto layers = get<PFN_vkEnumerateInstanceLayerProperties>(VK_NULL_HANDLE, "vkEnumerateInstanceLayerProperties");
  ASSERT_NE(layers, nullptr);
  // Starts non-zero so that the 0 expected below proves the call wrote the count.
  uint32_t n = 5;
  EXPECT_EQ(layers(&n, nullptr), VK_SUCCESS);
  EXPECT_EQ(n, 0u);

  auto exts = hal.device->EnumerateInstanceExtensionProperties;
  EXPECT_EQ(exts("VK_LAYER_KHRONOS_validation", &n, nullptr), VK_ERROR_LAYER_NOT_PRESENT);
  EXPECT_EQ(exts("", &n, nullptr), VK_ERROR_LAYER_NOT_PRESENT);
  // Usual two-call pattern: a null array asks for the count, which then sizes the array for the
  // second call.
  ASSERT_EQ(exts(nullptr, &n, nullptr), VK_SUCCESS);
  std::vector<VkExtensionProperties> props(n);
  ASSERT_EQ(exts(nullptr, &n, props.data()), VK_SUCCESS);
  std::vector<std::string> names;
  for (const auto &p : props) names.push_back(p.extensionName);
  EXPECT_EQ(names, kDriverExtensions);
  // Room for 3 of the 8 entries: the call must report VK_INCOMPLETE and leave the count at the
  // number it wrote, not at the total.
  n = 3;
  EXPECT_EQ(exts(nullptr, &n, props.data()), VK_INCOMPLETE);
  EXPECT_EQ(n, 3u);

  // The lookup and the HAL device must hand out the same entry point. The next two checks cover
  // the null results: a command that needs an instance, asked for without one, and a null name.
  EXPECT_EQ(gipa(VK_NULL_HANDLE, "vkCreateInstance"), reinterpret_cast<PFN_vkVoidFunction>(hal.device->CreateInstance));
  EXPECT_EQ(gipa(VK_NULL_HANDLE, "vkEnumeratePhysicalDevices"), nullptr);
  EXPECT_EQ(gipa(VK_NULL_HANDLE, nullptr), nullptr);
  auto negotiate = get<PFN_vkNegotiateLoaderICDInterfaceVersion>(VK_NULL_HANDLE, "vk_icdNegotiateLoaderICDInterfaceVersion");
  ASSERT_NE(negotiate, nullptr);
  // Offers a higher interface version than the driver has; negotiation succeeds and lowers the
  // value in place from 9 to 7.
  v = 9;
  EXPECT_EQ(negotiate(&v), VK_SUCCESS);
  EXPECT_EQ(v, 7u);
}

TEST_F(DriverInstance, CreateEnumerateDestroy) {
  VkApplicationInfo app = {VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, "t", 0, nullptr, 0, VK_API_VERSION_1_4};
  std::vector<const char *> enable;
  // Only pointers are stored, so the strings of kDriverExtensions must stay unchanged while info
  // is in use.
  for (const auto &e : kDriverExtensions) enable.push_back(e.c_str());
  VkInstanceCreateInfo info = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, &app, 0, nullptr,
                               static_cast<uint32_t>(enable.size()), enable.data()};
  VkInstance instance = create(&info);
  ASSERT_NE(instance, VK_NULL_HANDLE);
  // A dispatchable handle must begin with the loader magic from vk_icd.h, because the loader later
  // puts its dispatch pointer into that first word.
  EXPECT_EQ(*reinterpret_cast<uint64_t *>(instance), 0x01CDC0DEu);

  // With the full extension list enabled, aliases and extension commands resolve, and so do
  // device-level commands such as vkCmdDraw, which Vulkan allows to be fetched through an
  // instance.
  for (const char *name : {"vkDestroyInstance", "vkEnumeratePhysicalDevices", "vkEnumeratePhysicalDeviceGroups",
                           "vkEnumeratePhysicalDeviceGroupsKHR", "vkCreateDebugUtilsMessengerEXT",
                           "vkCreateDebugReportCallbackEXT", "vkGetPhysicalDeviceProperties", "vkCreateDevice",
                           "vkGetDeviceProcAddr", "vkCmdDraw", "vkSetDebugUtilsObjectNameEXT"})
    EXPECT_NE(gipa(instance, name), nullptr) << name;
  // Not enabled, or of a window system this driver does not serve.
  for (const char *name : {"vkCreateAndroidSurfaceKHR", "vkDestroySurfaceKHR", "vkCreateXcbSurfaceKHR",
                           "vkGetPhysicalDeviceXcbPresentationSupportKHR", "vkNoSuchCommand"})
    EXPECT_EQ(gipa(instance, name), nullptr) << name;

  auto enumerate = get<PFN_vkEnumeratePhysicalDevices>(instance, "vkEnumeratePhysicalDevices");
  // The simulated node answers open, not stat.
  int node = open(KO_KGSL_DEVICE_PATH, O_RDWR | O_CLOEXEC);
  // Opening serves only to learn whether a device node exists, so the descriptor is closed before
  // the driver enumerates. The zero counts below are expected only without a node; with one,
  // nothing is checked about the devices found.
  if (node >= 0) close(node);
  if (node < 0) {
    // Asked twice to show that an empty result stays a success on a repeated query. The count
    // starts at 7 so that an unwritten value is noticed.
    for (int i = 0; i < 2; i++) {
      uint32_t count = 7;
      EXPECT_EQ(enumerate(instance, &count, nullptr), VK_SUCCESS);
      EXPECT_EQ(count, 0u);
    }
    auto groups = get<PFN_vkEnumeratePhysicalDeviceGroups>(instance, "vkEnumeratePhysicalDeviceGroups");
    uint32_t count = 7;
    EXPECT_EQ(groups(instance, &count, nullptr), VK_SUCCESS);
    EXPECT_EQ(count, 0u);
  }
  // Must come before TearDown, as the destroy function lives in the library that is closed there.
  get<PFN_vkDestroyInstance>(instance, "vkDestroyInstance")(instance, nullptr);
}

TEST_F(DriverInstance, CreationFailures) {
  // A real extension name that is not in kDriverExtensions. It must be refused with the same error
  // as the invented name tried afterwards.
  const char *missing = "VK_KHR_surface";
  VkInstanceCreateInfo info = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, nullptr, 0, nullptr, 1, &missing};
  VkInstance instance = VK_NULL_HANDLE;
  EXPECT_EQ(hal.device->CreateInstance(&info, nullptr, &instance), VK_ERROR_EXTENSION_NOT_PRESENT);
  // The handle was null before the call and must not have become anything else after the failure.
  EXPECT_EQ(instance, VK_NULL_HANDLE);
  const char *unknown = "VK_KHR_not_an_extension";
  // The field takes an array of names; the address of a single pointer serves as an array of one,
  // matching the count of 1 already in info.
  info.ppEnabledExtensionNames = &unknown;
  EXPECT_EQ(hal.device->CreateInstance(&info, nullptr, &instance), VK_ERROR_EXTENSION_NOT_PRESENT);
}

// Counts live blocks; frees through another allocator must never happen.
struct tracking_allocator {
  // live rises with a successful allocation and falls with a non-null free, so it can go negative
  // when blocks from elsewhere are freed here. allocations only rises.
  int live = 0, allocations = 0;
  bool fail = false;
  // The callbacks carry a pointer to this object, so it must outlive them and stay in place. The
  // lambdas capture nothing, as they have to convert to plain function pointers, and reach the
  // counters through the user pointer.
  VkAllocationCallbacks callbacks() {
    VkAllocationCallbacks a = {};
    a.pUserData = this;
    a.pfnAllocation = [](void *u, size_t size, size_t, VkSystemAllocationScope) -> void * {
      auto *self = static_cast<tracking_allocator *>(u);
      // Refuses before counting, so a failed request leaves both counters alone.
      if (self->fail) return nullptr;
      self->live++;
      self->allocations++;
      return malloc(size);
    };
    a.pfnReallocation = [](void *, void *p, size_t size, size_t, VkSystemAllocationScope) { return realloc(p, size); };
    a.pfnFree = [](void *u, void *p) {
      // Vulkan may pass null to the free callback; counting it would push live too low.
      if (!p) return;
      static_cast<tracking_allocator *>(u)->live--;
      free(p);
    };
    return a;
  }
};

TEST_F(DriverInstance, AllocatorGivenAtCreationFreesTheInstance) {
  tracking_allocator mine, other;
  VkAllocationCallbacks a = mine.callbacks(), b = other.callbacks();
  VkApplicationInfo app = {VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, "name", 0, "engine", 0, 0};
  VkInstanceCreateInfo info = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, &app, 0, nullptr, 0, nullptr};
  VkInstance instance = create(&info, &a);
  ASSERT_NE(instance, VK_NULL_HANDLE);
  EXPECT_GE(mine.live, 3); // the instance and the two names
  // Destroys with the second allocator on purpose. Had the driver used it, other.live would drop
  // below 0 and mine.live would stay at 3 or more.
  get<PFN_vkDestroyInstance>(instance, "vkDestroyInstance")(instance, &b);
  EXPECT_EQ(mine.live, 0);
  EXPECT_EQ(other.allocations, 0);
  EXPECT_EQ(other.live, 0);

  // Takes effect through the callbacks already built, because they point at mine. From here its
  // allocations return null, and creation must report that and leave no live block.
  mine.fail = true;
  instance = VK_NULL_HANDLE;
  EXPECT_EQ(hal.device->CreateInstance(&info, &a, &instance), VK_ERROR_OUT_OF_HOST_MEMORY);
  EXPECT_EQ(mine.live, 0);
  get<PFN_vkDestroyInstance>(VK_NULL_HANDLE, "vkDestroyInstance");
}

// Points at a vector owned by the running test, so it has to be null again before that vector is
// destroyed. While it is null, capture drops messages.
std::vector<std::string> *g_log;
void capture(const __android_logger_data *data, const char *msg) {
  // Flattens a record to tag|priority|text so that one string comparison checks all three parts.
  if (g_log) g_log->push_back(std::string(data->tag ? data->tag : "") + "|" + std::to_string(data->priority) + "|" + msg);
}

// In-process: the driver's own structures and start-up reporters.
TEST(DriverInstanceInProcess, StartupReportsAndBinning) {
  std::vector<std::string> log;
  g_log = &log;
  __android_log_set_logger(capture);
  // Lets the lowest priorities through, so the info message expected near the end is not filtered
  // out.
  __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
  // Longer than the reporter keeps: 300 characters go in and 255 are expected in the log. The cut
  // applies to the formatted text alone, since the file, line and result name around it remain
  // whole.
  std::string longmsg(300, 'x');
  EXPECT_EQ(__vk_startup_errorf(nullptr, VK_ERROR_INCOMPATIBLE_DRIVER, "file.c", 12, "%s", longmsg.c_str()),
            VK_ERROR_INCOMPATIBLE_DRIVER);
  // With a null format the result name takes the place of the message and the parentheses
  // disappear. The reporter returns the result it was given, as in the call above.
  EXPECT_EQ(__vk_startup_errorf(nullptr, VK_ERROR_DEVICE_LOST, "file.c", 13, nullptr), VK_ERROR_DEVICE_LOST);
  __ko_finishme("file.c", 14, "later %d", 1);
  // Fatal, because the lines below index the first three entries.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "KO|" + std::to_string(ANDROID_LOG_ERROR) + "|file.c:12: " + std::string(255, 'x') +
                        " (VK_ERROR_INCOMPATIBLE_DRIVER)\n");
  EXPECT_EQ(log[1], "KO|" + std::to_string(ANDROID_LOG_ERROR) + "|file.c:13: VK_ERROR_DEVICE_LOST\n");
  EXPECT_EQ(log[2], "KO|" + std::to_string(ANDROID_LOG_ERROR) + "|file.c:14: FINISHME: later 1\n");

  // Debug flags nocb and forcecb over the option's value.
  ko_env_init();
  // The rows fix the precedence: KO_DEBUG_FORCECB wins over KO_DEBUG_NOCB, and KO_DEBUG_NOCB wins
  // over the option. With both flags set binning is allowed; with the option at "true" and
  // KO_DEBUG_NOCB it is not.
  struct {
    const char *option; // the setting of the option's own name
    uint64_t flags;
    bool allowed;
  } const cases[] = {{nullptr, 0, false},
                     {nullptr, KO_DEBUG_NOCB, false},
                     {nullptr, KO_DEBUG_FORCECB, true},
                     {nullptr, KO_DEBUG_NOCB | KO_DEBUG_FORCECB, true},
                     {"true", 0, true},
                     {"true", KO_DEBUG_NOCB, false}};
  VkInstanceCreateInfo info = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, nullptr, 0, nullptr, 0, nullptr};
  uint32_t last_index = 0;
  for (size_t i = 0; i < std::size(cases); i++) {
    // Replaces the whole flag word, so flags taken from the environment cannot alter a case. Flags
    // and option must both be set before the instance is created.
    ko_env.debug = cases[i].flags;
    if (cases[i].option) setenv("ko_allow_concurrent_binning", cases[i].option, 1);
    else unsetenv("ko_allow_concurrent_binning");
    VkInstance h;
    ASSERT_EQ(ko_CreateInstance(&info, nullptr, &h), VK_SUCCESS);
    ko_instance *instance = ko_instance_from_handle(h);
    EXPECT_EQ(instance->allow_concurrent_binning, cases[i].allowed) << cases[i].flags << " " << i;
    EXPECT_STREQ(instance->autotune_algo, "");
    EXPECT_TRUE(instance->vk.base.client_visible);
    if (i) {
      // Instances created earlier in the process may have moved the index, so only the step of one
      // between neighbours is checked and the first round has nothing to compare with.
      EXPECT_EQ(instance->instance_idx, last_index + 1);
    }
    last_index = instance->instance_idx;
    EXPECT_EQ(instance->vk.physical_devices.enumerate, ko_enumerate_devices);
    ko_DestroyInstance(h, nullptr);
  }
  unsetenv("ko_allow_concurrent_binning");
  // Turns on the creation message. The log is cleared next, so that log[0] comes from this
  // instance and not from the loop.
  ko_env.debug = KO_DEBUG_STARTUP;
  log.clear();
  VkInstance h;
  ASSERT_EQ(ko_CreateInstance(&info, nullptr, &h), VK_SUCCESS);
  ko_DestroyInstance(h, nullptr);
  // Vulkan lets a null instance be destroyed, and the call must simply return.
  ko_DestroyInstance(VK_NULL_HANDLE, nullptr);
  ko_env.debug = 0;
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "KO|" + std::to_string(ANDROID_LOG_INFO) + "|Created an instance");
  // The sink is replaced before g_log is cleared and the local vector dies, so later messages do
  // not reach it.
  __android_log_set_logger(__android_log_stderr_logger);
  g_log = nullptr;
}

} // namespace

} // namespace instance_test
