// What the probes run through the Khronos loader share: a failure check that
// ends the probe, and the loader's instance on the one physical device.
#pragma once

#include <dlfcn.h>

#include <cstdio>

#include <vulkan/vulkan.h>

#define CHECK(x)                                                                                   \
  do {                                                                                             \
    if (!(x)) {                                                                                    \
      fprintf(stderr, "failed: %s\n", #x);                                                         \
      return 1;                                                                                    \
    }                                                                                              \
  } while (0)

struct loader_instance {
  PFN_vkGetInstanceProcAddr gipa;
  VkInstance instance;
  VkPhysicalDevice pdev;
};

// 0 on success, else 1 after saying what failed.
inline int open_loader_instance(loader_instance &out) {
  void *lib = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
  CHECK(lib);
  out.gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(lib, "vkGetInstanceProcAddr"));
  CHECK(out.gipa);
  VkApplicationInfo app = {VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, "probe", 1, nullptr, 0, VK_API_VERSION_1_3};
  VkInstanceCreateInfo ici = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, &app, 0, nullptr, 0, nullptr};
  CHECK(reinterpret_cast<PFN_vkCreateInstance>(out.gipa(nullptr, "vkCreateInstance"))(&ici, nullptr,
                                                                                      &out.instance) == VK_SUCCESS);
  auto enumerate =
      reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(out.gipa(out.instance, "vkEnumeratePhysicalDevices"));
  uint32_t n = 1;
  CHECK(enumerate(out.instance, &n, &out.pdev) >= 0 && n == 1);
  return 0;
}
