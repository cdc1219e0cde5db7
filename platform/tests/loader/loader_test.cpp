// The driver driven by the Khronos Vulkan loader through the desktop-loader
// bridge and its manifest, as vulkaninfo and the validation layers reach it.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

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

TEST_F(KhronosLoader, MissingExtensionIsRefused) {
  for (const char *ext : {"VK_KHR_surface", "VK_KHR_no_such_extension"}) {
    VkInstance instance = VK_NULL_HANDLE;
    EXPECT_EQ(create({ext}, &instance), VK_ERROR_EXTENSION_NOT_PRESENT) << ext;
  }
}

} // namespace
