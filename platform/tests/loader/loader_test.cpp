// The driver driven by the Khronos Vulkan loader through the desktop-loader
// bridge and its manifest, as vulkaninfo and the validation layers reach it.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

namespace {

class KhronosLoader : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Only our driver, and no layers from the machine.
    setenv("VK_DRIVER_FILES", OMBREL_ICD_MANIFEST, 1);
    setenv("VK_ICD_FILENAMES", OMBREL_ICD_MANIFEST, 1);
    setenv("VK_LOADER_LAYERS_DISABLE", "~all~", 1);
    lib = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    if (lib) gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(lib, "vkGetInstanceProcAddr"));
  }
  void SetUp() override { ASSERT_NE(gipa, nullptr) << "libvulkan.so.1: " << dlerror(); }

  template <typename F> static F get(VkInstance instance, const char *name) {
    return reinterpret_cast<F>(gipa(instance, name));
  }

  static VkResult create(const std::vector<const char *> &exts, VkInstance *out) {
    VkApplicationInfo app = {VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, "loader_test", 1, nullptr, 0,
                             VK_API_VERSION_1_3};
    VkInstanceCreateInfo info = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, &app, 0, nullptr,
                                 static_cast<uint32_t>(exts.size()), exts.data()};
    return get<PFN_vkCreateInstance>(VK_NULL_HANDLE, "vkCreateInstance")(&info, nullptr, out);
  }

  static inline void *lib;
  static inline PFN_vkGetInstanceProcAddr gipa;
};

const std::vector<std::string> kDriverExtensions = {
    "VK_KHR_device_group_creation",         "VK_KHR_external_fence_capabilities",
    "VK_KHR_external_memory_capabilities",  "VK_KHR_external_semaphore_capabilities",
    "VK_KHR_get_physical_device_properties2", "VK_EXT_debug_report",
    "VK_EXT_debug_utils",                   "VK_EXT_headless_surface",
};

// Extensions the loader implements itself and lists beside the driver's.
bool loader_owned(const std::string &name) {
  return name == "VK_KHR_portability_enumeration" || name == "VK_LUNARG_direct_driver_loading";
}

TEST_F(KhronosLoader, ListsExactlyTheDriversInstanceExtensions) {
  auto enumerate =
      get<PFN_vkEnumerateInstanceExtensionProperties>(VK_NULL_HANDLE, "vkEnumerateInstanceExtensionProperties");
  ASSERT_NE(enumerate, nullptr);
  uint32_t n = 0;
  ASSERT_EQ(enumerate(nullptr, &n, nullptr), VK_SUCCESS);
  std::vector<VkExtensionProperties> props(n);
  ASSERT_EQ(enumerate(nullptr, &n, props.data()), VK_SUCCESS);
  std::vector<std::string> names;
  for (uint32_t i = 0; i < n; i++)
    if (!loader_owned(props[i].extensionName)) names.push_back(props[i].extensionName);
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = kDriverExtensions;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

TEST_F(KhronosLoader, CreateEnumerateDestroy) {
  std::vector<const char *> exts;
  for (const auto &e : kDriverExtensions) exts.push_back(e.c_str());
  VkInstance instance = VK_NULL_HANDLE;
  ASSERT_EQ(create(exts, &instance), VK_SUCCESS);
  ASSERT_NE(instance, VK_NULL_HANDLE);

  struct stat st;
  if (stat("/dev/kgsl-3d0", &st) != 0) {
    auto enumerate = get<PFN_vkEnumeratePhysicalDevices>(instance, "vkEnumeratePhysicalDevices");
    ASSERT_NE(enumerate, nullptr);
    for (int i = 0; i < 2; i++) {
      uint32_t count = 0;
      VkResult r = enumerate(instance, &count, nullptr);
      // The driver answers an empty list; this loader turns "no GPU from any
      // driver" into VK_ERROR_INITIALIZATION_FAILED.
      EXPECT_TRUE(r == VK_SUCCESS || r == VK_ERROR_INITIALIZATION_FAILED) << r;
      EXPECT_EQ(count, 0u);
    }
  }

  // A messenger created through the loader reaches the driver's.
  auto create_messenger = get<PFN_vkCreateDebugUtilsMessengerEXT>(instance, "vkCreateDebugUtilsMessengerEXT");
  auto destroy_messenger = get<PFN_vkDestroyDebugUtilsMessengerEXT>(instance, "vkDestroyDebugUtilsMessengerEXT");
  ASSERT_NE(create_messenger, nullptr);
  VkDebugUtilsMessengerCreateInfoEXT mi = {};
  mi.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
  mi.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT;
  mi.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
  mi.pfnUserCallback = [](VkDebugUtilsMessageSeverityFlagBitsEXT, VkDebugUtilsMessageTypeFlagsEXT,
                          const VkDebugUtilsMessengerCallbackDataEXT *, void *) -> VkBool32 { return VK_FALSE; };
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
  EXPECT_EQ(create_messenger(instance, &mi, nullptr, &messenger), VK_SUCCESS);
  destroy_messenger(instance, messenger, nullptr);

  get<PFN_vkDestroyInstance>(instance, "vkDestroyInstance")(instance, nullptr);
}

// On the simulated GPU (run with the simulator preloaded): a device, its
// queue, a recorded command buffer submitted with a fence and a timeline
// semaphore, and the waits, all through the loader's dispatch.
TEST_F(KhronosLoader, SubmitAndWait) {
  const int fd = open("/dev/kgsl-3d0", O_RDWR);
  if (fd < 0) GTEST_SKIP() << "no GPU";
  close(fd);
  VkInstance instance = VK_NULL_HANDLE;
  ASSERT_EQ(create({}, &instance), VK_SUCCESS);
  uint32_t count = 1;
  VkPhysicalDevice pdev = VK_NULL_HANDLE;
  ASSERT_EQ(get<PFN_vkEnumeratePhysicalDevices>(instance, "vkEnumeratePhysicalDevices")(instance, &count, &pdev),
            VK_SUCCESS);
  ASSERT_EQ(count, 1u);
  const float prio = 1.0f;
  VkDeviceQueueCreateInfo q = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 0, 1, &prio};
  VkPhysicalDeviceVulkan12Features v12 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
  v12.timelineSemaphore = VK_TRUE;
  VkDeviceCreateInfo di = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &v12, 0, 1, &q, 0, nullptr, 0, nullptr};
  VkDevice device = VK_NULL_HANDLE;
  ASSERT_EQ(get<PFN_vkCreateDevice>(instance, "vkCreateDevice")(pdev, &di, nullptr, &device), VK_SUCCESS);
  auto gdpa = get<PFN_vkGetDeviceProcAddr>(instance, "vkGetDeviceProcAddr");
#define DEV(name) auto name = reinterpret_cast<PFN_##name>(gdpa(device, #name)); ASSERT_NE(name, nullptr)
  DEV(vkGetDeviceQueue);
  DEV(vkCreateCommandPool);
  DEV(vkDestroyCommandPool);
  DEV(vkAllocateCommandBuffers);
  DEV(vkBeginCommandBuffer);
  DEV(vkEndCommandBuffer);
  DEV(vkCreateFence);
  DEV(vkDestroyFence);
  DEV(vkWaitForFences);
  DEV(vkCreateSemaphore);
  DEV(vkDestroySemaphore);
  DEV(vkWaitSemaphores);
  DEV(vkQueueSubmit);
  DEV(vkQueueWaitIdle);
  DEV(vkDestroyDevice);
#undef DEV
  VkQueue queue = VK_NULL_HANDLE;
  vkGetDeviceQueue(device, 0, 0, &queue);
  ASSERT_NE(queue, VK_NULL_HANDLE);
  VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  VkCommandPool pool = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateCommandPool(device, &pi, nullptr, &pool), VK_SUCCESS);
  VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                    VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
  VkCommandBuffer cb = VK_NULL_HANDLE;
  ASSERT_EQ(vkAllocateCommandBuffers(device, &ai, &cb), VK_SUCCESS);
  VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  ASSERT_EQ(vkBeginCommandBuffer(cb, &bi), VK_SUCCESS);
  ASSERT_EQ(vkEndCommandBuffer(cb), VK_SUCCESS);

  VkFenceCreateInfo fi = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  VkFence fence = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateFence(device, &fi, nullptr, &fence), VK_SUCCESS);
  VkSemaphoreTypeCreateInfo ti = {VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO, nullptr, VK_SEMAPHORE_TYPE_TIMELINE, 0};
  VkSemaphoreCreateInfo si = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &ti};
  VkSemaphore timeline = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateSemaphore(device, &si, nullptr, &timeline), VK_SUCCESS);
  const uint64_t value = 7;
  VkTimelineSemaphoreSubmitInfo tsi = {VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO, nullptr, 0, nullptr, 1,
                                       &value};
  VkSubmitInfo submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO, &tsi, 0, nullptr, nullptr, 1, &cb, 1, &timeline};
  ASSERT_EQ(vkQueueSubmit(queue, 1, &submit, fence), VK_SUCCESS);
  EXPECT_EQ(vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX), VK_SUCCESS);
  VkSemaphoreWaitInfo wi = {VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO, nullptr, 0, 1, &timeline, &value};
  EXPECT_EQ(vkWaitSemaphores(device, &wi, UINT64_MAX), VK_SUCCESS);
  EXPECT_EQ(vkQueueWaitIdle(queue), VK_SUCCESS);

  vkDestroySemaphore(device, timeline, nullptr);
  vkDestroyFence(device, fence, nullptr);
  vkDestroyCommandPool(device, pool, nullptr);
  vkDestroyDevice(device, nullptr);
  get<PFN_vkDestroyInstance>(instance, "vkDestroyInstance")(instance, nullptr);
}

TEST_F(KhronosLoader, MissingExtensionIsRefused) {
  for (const char *ext : {"VK_KHR_surface", "VK_KHR_no_such_extension"}) {
    VkInstance instance = VK_NULL_HANDLE;
    EXPECT_EQ(create({ext}, &instance), VK_ERROR_EXTENSION_NOT_PRESENT) << ext;
  }
}

} // namespace
