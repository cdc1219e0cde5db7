// The common instance: version check, command lookup, loader negotiation and
// the lazy enumeration of physical devices.
#include "runtime_fixture.h"

#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "vulkan/runtime/vk_alloc.h"

namespace instance_test {

namespace {

// The version query receives only an output pointer, so the value it reports has to sit in a
// global. The TestInstance constructor writes it before calling vk_instance_init.
uint32_t g_impl_version;
VKAPI_ATTR VkResult VKAPI_CALL impl_version(uint32_t *v) {
  *v = g_impl_version;
  return VK_SUCCESS;
}
// ProcAddr only compares this function's address with the lookup result. It never runs, which is
// why it may report success without writing a handle.
VKAPI_ATTR VkResult VKAPI_CALL fake_create(const VkInstanceCreateInfo *, const VkAllocationCallbacks *, VkInstance *) {
  return VK_SUCCESS;
}

// An instance over a driver table that has only the version query.
struct TestInstance {
  vk_instance instance;
  vk_instance_extension_flags supported = {};
  VkResult result;
  // The extension names and the application info only have to live as long as this constructor
  // runs vk_instance_init. The outcome is kept in result instead of being asserted here, because
  // VersionCheck expects some instances to be refused.
  TestInstance(uint32_t impl, const VkApplicationInfo *app, std::vector<const char *> exts = {}) {
    g_impl_version = impl;
    // With every extension marked as supported, the exts argument alone decides what is enabled,
    // and no request fails for lack of support.
    for (bool &b : supported.extensions) b = true;
    vk_instance_dispatch_table disp = {};
    disp.EnumerateInstanceVersion = impl_version;
    VkInstanceCreateInfo info = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, app, 0, nullptr,
                                 static_cast<uint32_t>(exts.size()), exts.data()};
    result = vk_instance_init(&instance, &supported, &disp, &info, vk_default_allocator());
  }
  ~TestInstance() {
    // A refused instance must not be finished. The 1.0 driver with a 1.1 request in VersionCheck
    // reaches this destructor with result set to an error.
    if (result == VK_SUCCESS) vk_instance_finish(&instance);
  }
};

VkApplicationInfo app_info(uint32_t api) {
  return {VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, "app", 3, "engine", 4, api};
}

// Only a 1.0 driver turns a request down, and only when major or minor is higher: 1.1 fails, while
// 1.0.99 passes because the patch number does not count. A 1.1 driver accepts even 2.0, and a
// request of 0 is accepted everywhere.
TEST(Instance, VersionCheck) {
  struct {
    uint32_t impl, requested;
    VkResult result;
  } const cases[] = {
      {VK_API_VERSION_1_4, VK_API_VERSION_1_3, VK_SUCCESS},
      {VK_API_VERSION_1_1, VK_MAKE_API_VERSION(0, 2, 0, 0), VK_SUCCESS},
      {VK_API_VERSION_1_0, VK_API_VERSION_1_1, VK_ERROR_INCOMPATIBLE_DRIVER},
      {VK_API_VERSION_1_0, VK_MAKE_API_VERSION(0, 1, 0, 99), VK_SUCCESS},
      {VK_API_VERSION_1_0, 0, VK_SUCCESS},
  };
  for (const auto &c : cases) {
    VkApplicationInfo app = app_info(c.requested);
    TestInstance t(c.impl, &app);
    // Hex keeps the packed version fields readable in a failure message: 1.1 is 1 << 22 plus 1 <<
    // 12 and prints as 401000.
    EXPECT_EQ(t.result, c.result) << std::hex << c.impl << " " << c.requested;
  }
  // An application that passes 0 ends up with 1.0 stored, not 0. The other fields must come back
  // exactly as app_info filled them in.
  VkApplicationInfo app = app_info(0);
  TestInstance t(VK_API_VERSION_1_4, &app);
  ASSERT_EQ(t.result, VK_SUCCESS);
  EXPECT_EQ(t.instance.app_info.api_version, VK_API_VERSION_1_0);
  EXPECT_STREQ(t.instance.app_info.app_name, "app");
  EXPECT_STREQ(t.instance.app_info.engine_name, "engine");
  EXPECT_EQ(t.instance.app_info.app_version, 3u);
  EXPECT_EQ(t.instance.app_info.engine_version, 4u);
}

// Lookup has two modes. Without an instance only global commands and the loader's own entry points
// resolve; with one, the answer depends on the requested API version and the enabled extensions,
// so the test builds three instances that differ in just those two things.
TEST(Instance, ProcAddr) {
  vk_instance_entrypoint_table globals = {};
  globals.CreateInstance = fake_create;
  globals.EnumerateInstanceVersion = impl_version;
  // Brings each function to the generic pointer type that the lookup returns, so that EXPECT_EQ
  // compares like with like.
  auto as_void = [](auto f) { return reinterpret_cast<PFN_vkVoidFunction>(f); };

  EXPECT_EQ(vk_instance_get_proc_addr(nullptr, &globals, nullptr), nullptr);
  EXPECT_EQ(vk_instance_get_proc_addr(nullptr, &globals, "vkCreateInstance"), as_void(fake_create));
  // The two null results have different causes: the layer query is a global command whose slot in
  // globals is empty, while the next name needs an instance, whatever the table holds.
  EXPECT_EQ(vk_instance_get_proc_addr(nullptr, &globals, "vkEnumerateInstanceLayerProperties"), nullptr);
  EXPECT_EQ(vk_instance_get_proc_addr(nullptr, &globals, "vkEnumeratePhysicalDevices"), nullptr);
  EXPECT_EQ(vk_instance_get_proc_addr(nullptr, &globals, "vk_icdNegotiateLoaderICDInterfaceVersion"),
            as_void(vk_icdNegotiateLoaderICDInterfaceVersion));
  EXPECT_EQ(vk_instance_get_proc_addr(nullptr, &globals, "vk_icdGetPhysicalDeviceProcAddr"),
            as_void(vk_icdGetPhysicalDeviceProcAddr));

  // No application info: version 1.0.
  TestInstance plain(VK_API_VERSION_1_4, nullptr);
  ASSERT_EQ(plain.result, VK_SUCCESS);
  const vk_instance *i = &plain.instance;
  EXPECT_EQ(vk_instance_get_proc_addr(i, &globals, "vkEnumerateInstanceVersion"), as_void(impl_version));
  // This command became core in 1.1, and its KHR name belongs to an extension. The plain instance
  // is 1.0 with nothing enabled, so neither spelling resolves.
  EXPECT_EQ(vk_instance_get_proc_addr(i, &globals, "vkEnumeratePhysicalDeviceGroups"), nullptr);
  EXPECT_EQ(vk_instance_get_proc_addr(i, &globals, "vkEnumeratePhysicalDeviceGroupsKHR"), nullptr);
  // Neither globals nor the table given to TestInstance fills this entry, so a non-null answer
  // shows that the runtime supplies its own implementation.
  EXPECT_NE(vk_instance_get_proc_addr(i, &globals, "vkEnumeratePhysicalDevices"), nullptr);
  // Physical-device and device commands come as trampolines.
  EXPECT_EQ(vk_instance_get_proc_addr(i, &globals, "vkGetPhysicalDeviceProperties"),
            vk_physical_device_trampolines.entrypoints[vk_physical_device_entrypoint_slot(
                vk_physical_device_entrypoint_index("vkGetPhysicalDeviceProperties"))]);
  // The EXT name belongs to a device extension, which cannot be known to be off at this level, so
  // it resolves. The core name dates from 1.3 and stays hidden from a 1.0 instance.
  EXPECT_NE(vk_instance_get_proc_addr(i, &globals, "vkCmdSetCullModeEXT"), nullptr);
  EXPECT_EQ(vk_instance_get_proc_addr(i, &globals, "vkCmdSetCullMode"), nullptr);
  // This one takes a device, yet it comes from the instance extension VK_EXT_debug_utils. The
  // instance does know that the extension is off, so the lookup returns null.
  EXPECT_EQ(vk_instance_get_proc_addr(i, &globals, "vkSetDebugUtilsObjectNameEXT"), nullptr);
  EXPECT_EQ(vk_instance_get_proc_addr(i, &globals, "vkCreateDebugUtilsMessengerEXT"), nullptr);
  // Commands of window systems this driver does not serve have no trampoline.
  EXPECT_EQ(vk_instance_get_proc_addr(i, &globals, "vkGetPhysicalDeviceXcbPresentationSupportKHR"), nullptr);
  // This entry point answers for physical-device commands alone. A device command such as
  // vkCmdDraw gives null, which tells the loader to treat the name as something else.
  EXPECT_EQ(vk_icdGetPhysicalDeviceProcAddr(vk_instance_to_handle(const_cast<vk_instance *>(i)), "vkCmdDraw"),
            nullptr);
  EXPECT_NE(vk_icdGetPhysicalDeviceProcAddr(vk_instance_to_handle(const_cast<vk_instance *>(i)),
                                            "vkGetPhysicalDeviceFeatures"),
            nullptr);
  EXPECT_EQ(vk_icdGetPhysicalDeviceProcAddr(VK_NULL_HANDLE, "vkGetPhysicalDeviceFeatures"), nullptr);

  VkApplicationInfo app = app_info(VK_API_VERSION_1_0);
  // Enabling the extension exposes the KHR name only. It does not raise the API version, so the
  // core name remains null on this 1.0 instance.
  TestInstance groups(VK_API_VERSION_1_4, &app, {"VK_KHR_device_group_creation", "VK_EXT_debug_utils"});
  ASSERT_EQ(groups.result, VK_SUCCESS);
  i = &groups.instance;
  EXPECT_EQ(vk_instance_get_proc_addr(i, &globals, "vkEnumeratePhysicalDeviceGroups"), nullptr);
  EXPECT_EQ(vk_instance_get_proc_addr(i, &globals, "vkEnumeratePhysicalDeviceGroupsKHR"),
            as_void(vk_common_EnumeratePhysicalDeviceGroups));
  EXPECT_NE(vk_instance_get_proc_addr(i, &globals, "vkSetDebugUtilsObjectNameEXT"), nullptr);
  EXPECT_EQ(vk_instance_get_proc_addr(i, &globals, "vkCreateDebugUtilsMessengerEXT"),
            as_void(vk_common_CreateDebugUtilsMessengerEXT));

  // The opposite case: no extension is enabled, but version 1.3 is enough to expose the core names
  // from both 1.1 and 1.3.
  VkApplicationInfo app13 = app_info(VK_API_VERSION_1_3);
  TestInstance v13(VK_API_VERSION_1_4, &app13);
  EXPECT_NE(vk_instance_get_proc_addr(&v13.instance, &globals, "vkCmdSetCullMode"), nullptr);
  EXPECT_NE(vk_instance_get_proc_addr(&v13.instance, &globals, "vkEnumeratePhysicalDeviceGroups"), nullptr);
}

// The negotiated version outlives a call, so the order of the steps matters. The first expectation
// holds only while nothing in the process has yet agreed on a version below 7.
TEST(Instance, LoaderNegotiation) {
  uint32_t v = 9;
  EXPECT_EQ(vk_icdNegotiateLoaderICDInterfaceVersion(&v), VK_SUCCESS);
  EXPECT_EQ(v, 7u);
  v = 5;
  EXPECT_EQ(vk_icdNegotiateLoaderICDInterfaceVersion(&v), VK_SUCCESS);
  EXPECT_EQ(v, 5u);
  // Offering 9 again gives 5 and not 7: once a lower version has been agreed, a later call cannot
  // raise it.
  v = 9;
  vk_icdNegotiateLoaderICDInterfaceVersion(&v);
  EXPECT_EQ(v, 5u);
}

TEST(Instance, ExtensionListingTwoCallRule) {
  vk_instance_extension_flags supported = {};
  supported.EXT_debug_utils = true;
  supported.KHR_surface = true;
  supported.KHR_surface_maintenance1 = true; // barred: never listed
  uint32_t count = 0;
  EXPECT_EQ(vk_enumerate_instance_extension_properties(&supported, &count, nullptr), VK_SUCCESS);
  EXPECT_EQ(count, 2u);
  VkExtensionProperties props[3];
  // With room for one of the two extensions, the call fills that slot, leaves the number written
  // in count and reports that the list was cut short.
  count = 1;
  EXPECT_EQ(vk_enumerate_instance_extension_properties(&supported, &count, props), VK_INCOMPLETE);
  EXPECT_EQ(count, 1u);
  // The order comes from the extension table, not from the order in which the flags were set
  // above: debug_utils was set first but is listed second.
  EXPECT_STREQ(props[0].extensionName, "VK_KHR_surface");
  // A capacity of 0 with a real array is not a size query. It writes nothing and returns
  // VK_INCOMPLETE, whereas the null array above returned the total.
  count = 0;
  EXPECT_EQ(vk_enumerate_instance_extension_properties(&supported, &count, props), VK_INCOMPLETE);
  EXPECT_EQ(count, 0u);
  count = 3;
  EXPECT_EQ(vk_enumerate_instance_extension_properties(&supported, &count, props), VK_SUCCESS);
  EXPECT_EQ(count, 2u);
  EXPECT_STREQ(props[1].extensionName, "VK_EXT_debug_utils");
  EXPECT_EQ(props[1].specVersion, vk_instance_extensions[VK_INSTANCE_EXT_DEBUG_UTILS_INDEX].specVersion);
}

// An enumerate hook that answers from a script and counts its calls.
struct enumeration {
  // Also serves as the index of the next answer, so answers needs one entry for each time the hook
  // is expected to run.
  int calls = 0;
  std::vector<VkResult> answers;
  int add_devices = 0;
};
// The hook is handed only the instance, so its script is reached through this global. It points to
// a local of the loop in LazyEnumeration and is set anew for each case.
enumeration *g_enum;

// Counterpart of the calloc in scripted_enumerate. The object base has to be finished while its
// memory still exists.
void destroy_pdev(vk_physical_device *pdev) {
  vk_object_base_finish(&pdev->base);
  free(pdev);
}

VkResult scripted_enumerate(vk_instance *instance) {
  VkResult r = g_enum->answers[g_enum->calls++];
  if (r == VK_SUCCESS)
    for (int n = 0; n < g_enum->add_devices; n++) {
      auto *pdev = static_cast<vk_physical_device *>(calloc(1, sizeof(vk_physical_device)));
      vk_object_base_instance_init(instance, &pdev->base, VK_OBJECT_TYPE_PHYSICAL_DEVICE);
      pdev->instance = instance;
      // From here on the instance owns the device and releases it through the destroy hook, which
      // is why the test installs both hooks together.
      list_addtail(&pdev->link, &instance->physical_devices.list);
    }
  return r;
}

TEST(Instance, LazyEnumeration) {
  struct Case {
    std::vector<VkResult> answers;
    int devices;
    std::vector<VkResult> results; // of successive vkEnumeratePhysicalDevices
    int calls;
    uint32_t count;
  } cases[] = {
      // No GPU: an empty list, and the hook is not asked again.
      {{VK_ERROR_INCOMPATIBLE_DRIVER}, 0, {VK_SUCCESS, VK_SUCCESS}, 1, 0},
      // A failure is returned and the next call tries again.
      {{VK_ERROR_INITIALIZATION_FAILED, VK_SUCCESS}, 1, {VK_ERROR_INITIALIZATION_FAILED, VK_SUCCESS, VK_SUCCESS}, 2, 1},
      {{VK_SUCCESS}, 2, {VK_SUCCESS, VK_SUCCESS}, 1, 2},
  };
  for (Case &c : cases) {
    enumeration e;
    e.answers = c.answers;
    e.add_devices = c.devices;
    g_enum = &e;
    TestInstance t(VK_API_VERSION_1_4, nullptr);
    // The hooks can be installed after vk_instance_init because nothing is enumerated until the
    // first vkEnumeratePhysicalDevices call.
    t.instance.physical_devices.enumerate = scripted_enumerate;
    t.instance.physical_devices.destroy = destroy_pdev;
    VkInstance h = vk_instance_to_handle(&t.instance);
    uint32_t count = 0;
    for (VkResult expected : c.results) {
      count = 0;
      EXPECT_EQ(vk_common_EnumeratePhysicalDevices(h, &count, nullptr), expected);
    }
    // In the second case the first call uses up the failure, the second runs the hook again and
    // links one device, and the third is served from the list. That makes two hook calls for three
    // queries, and a count of 1.
    EXPECT_EQ(e.calls, c.calls);
    EXPECT_EQ(count, c.count);
    if (c.count) {
      VkPhysicalDevice devs[2] = {};
      count = 0;
      EXPECT_EQ(vk_common_EnumeratePhysicalDevices(h, &count, devs), VK_INCOMPLETE);
      EXPECT_EQ(count, 0u);
      // The array has room for two, so in the one-device case count must come back lowered to 1.
      count = 2;
      EXPECT_EQ(vk_common_EnumeratePhysicalDevices(h, &count, devs), VK_SUCCESS);
      EXPECT_EQ(count, c.count);
      EXPECT_TRUE(vk_physical_device_from_handle(devs[0])->base.client_visible);
      // Each device forms a group of its own: two devices give two groups with one member each,
      // and the first group holds the first device listed.
      VkPhysicalDeviceGroupProperties groups[2] = {};
      count = 2;
      EXPECT_EQ(vk_common_EnumeratePhysicalDeviceGroups(h, &count, groups), VK_SUCCESS);
      EXPECT_EQ(count, c.count);
      EXPECT_EQ(groups[0].physicalDeviceCount, 1u);
      EXPECT_EQ(groups[0].physicalDevices[0], devs[0]);
      EXPECT_EQ(groups[0].physicalDevices[1], VK_NULL_HANDLE);
    }
  }
}

// The test runs in two processes. The parent starts the same binary again with a marker variable
// set, and the copy takes the branch below, checks the trigger path and reports through its exit
// status.
TEST(Instance, TraceSettings) {
  if (getenv("OMBREL_TRACE_TRIGGER_CHILD")) {
    // The fresh process started below.
    TestInstance t(VK_API_VERSION_1_4, nullptr);
    ASSERT_NE(t.instance.trace_trigger_file, nullptr);
    EXPECT_STREQ(t.instance.trace_trigger_file, "/tmp/trigger");
    return;
  }
  setenv("ZUNA_VK_TRACE", "rmv", 1);
  // The trigger path is read once per process: look at it in a fresh one.
  pid_t pid = fork();
  if (pid == 0) {
    setenv("ZUNA_VK_TRACE_TRIGGER", "/tmp/trigger", 1);
    setenv("OMBREL_TRACE_TRIGGER_CHILD", "1", 1);
    // A fork alone would inherit a path already read by the parent. Executing the binary again
    // resets that state, and the filter keeps the child to this one test.
    execl("/proc/self/exe", "instance_test", "--gtest_filter=Instance.TraceSettings", nullptr);
    // Reached only if exec fails. Leaving at once keeps the child from running the remaining tests
    // as a second parent, and the non-zero status fails the check below.
    _exit(127);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  {
    TestInstance t(VK_API_VERSION_1_4, nullptr);
    EXPECT_EQ(t.instance.trace_mode, VK_TRACE_MODE_RMV);
    EXPECT_EQ(t.instance.trace_frame, 0xFFFFFFFFu);
    EXPECT_FALSE(t.instance.trace_per_submit);
  }
  // Tracing per submit overrides the frame setting: although the frame variable says 5, the new
  // instance reports frame 0. Without either variable the frame was 0xFFFFFFFF.
  setenv("ZUNA_VK_TRACE_PER_SUBMIT", "true", 1);
  setenv("ZUNA_VK_TRACE_FRAME", "5", 1);
  {
    TestInstance t(VK_API_VERSION_1_4, nullptr);
    EXPECT_TRUE(t.instance.trace_per_submit);
    EXPECT_EQ(t.instance.trace_frame, 0u);
  }
  // The environment belongs to the whole process, so variables left behind would change the
  // instances of later tests.
  for (const char *n : {"ZUNA_VK_TRACE", "ZUNA_VK_TRACE_TRIGGER", "ZUNA_VK_TRACE_PER_SUBMIT", "ZUNA_VK_TRACE_FRAME"})
    unsetenv(n);
}

} // namespace

} // namespace instance_test
