// ombrel-hal: loads the driver as the Android loader would and reports what
// it finds, then creates an instance through the HAL device and lists the
// instance extensions and the physical devices.
// Usage: ombrel-hal [path to vulkan.ombrel.so]
#include <ombrel/hal_loader.h>

#include <cinttypes>
#include <cstdio>
#include <vector>

namespace {

int run_instance(hwvulkan_device_t *dev) {
  uint32_t count = 0;
  VkResult r = dev->EnumerateInstanceExtensionProperties(nullptr, &count, nullptr);
  std::vector<VkExtensionProperties> exts(count);
  if (r == VK_SUCCESS) r = dev->EnumerateInstanceExtensionProperties(nullptr, &count, exts.data());
  if (r != VK_SUCCESS) {
    fprintf(stderr, "ombrel-hal: vkEnumerateInstanceExtensionProperties failed (%d)\n", r);
    return 1;
  }
  printf("instance extensions (%u):\n", count);
  std::vector<const char *> names;
  for (uint32_t i = 0; i < count; i++) {
    printf("  %s (spec version %u)\n", exts[i].extensionName, exts[i].specVersion);
    names.push_back(exts[i].extensionName);
  }

  VkApplicationInfo app = {VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, "ombrel-hal", 1, nullptr, 0,
                           VK_API_VERSION_1_4};
  VkInstanceCreateInfo info = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, &app, 0, nullptr,
                               count, names.data()};
  VkInstance instance = VK_NULL_HANDLE;
  r = dev->CreateInstance(&info, nullptr, &instance);
  if (r != VK_SUCCESS) {
    fprintf(stderr, "ombrel-hal: vkCreateInstance failed (%d)\n", r);
    return 1;
  }
  printf("instance %p created with every extension enabled\n", (void *)instance);

  auto gipa = dev->GetInstanceProcAddr;
  auto destroy = reinterpret_cast<PFN_vkDestroyInstance>(gipa(instance, "vkDestroyInstance"));
  auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(gipa(instance, "vkEnumeratePhysicalDevices"));
  auto props = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(gipa(instance, "vkGetPhysicalDeviceProperties"));
  uint32_t ndev = 0;
  r = enumerate(instance, &ndev, nullptr);
  std::vector<VkPhysicalDevice> devices(ndev);
  if (r == VK_SUCCESS && ndev) r = enumerate(instance, &ndev, devices.data());
  if (r != VK_SUCCESS && r != VK_INCOMPLETE) {
    fprintf(stderr, "ombrel-hal: vkEnumeratePhysicalDevices failed (%d)\n", r);
    destroy(instance, nullptr);
    return 1;
  }
  printf("physical devices (%u):\n", ndev);
  for (uint32_t i = 0; i < ndev; i++) {
    VkPhysicalDeviceProperties p;
    props(devices[i], &p);
    printf("  %u: %s (vendor 0x%04x, device 0x%08x)\n", i, p.deviceName, p.vendorID, p.deviceID);
  }
  if (!ndev) printf("  none\n");
  destroy(instance, nullptr);
  printf("instance destroyed\n");
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  ombrel_hal hal;
  char err[512];
  if (ombrel_hal_open(argc > 1 ? argv[1] : nullptr, &hal, err, sizeof(err)) != 0) {
    fprintf(stderr, "ombrel-hal: %s\n", err);
    return 1;
  }
  const hw_module_t &m = hal.module->common;
  printf("module record HMI at %p\n", (const void *)hal.module);
  printf("  tag 0x%08" PRIx32 ", module API %u.%u, HAL API %u.%u\n", m.tag, m.module_api_version >> 8,
         m.module_api_version & 0xff, m.hal_api_version >> 8, m.hal_api_version & 0xff);
  printf("  id \"%s\", name \"%s\", author \"%s\"\n", m.id, m.name, m.author);
  const hw_device_t &d = hal.device->common;
  printf("HAL device at %p: tag 0x%08" PRIx32 ", version 0x%08" PRIx32 "\n", (void *)hal.device, d.tag, d.version);
  printf("  vkEnumerateInstanceExtensionProperties %p\n", (void *)hal.device->EnumerateInstanceExtensionProperties);
  printf("  vkCreateInstance %p\n", (void *)hal.device->CreateInstance);
  printf("  vkGetInstanceProcAddr %p\n", (void *)hal.device->GetInstanceProcAddr);
  int rc = run_instance(hal.device);
  ombrel_hal_close(&hal);
  return rc;
}
