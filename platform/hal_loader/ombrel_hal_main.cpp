// ombrel-hal: loads the driver as the Android loader would and reports what
// it finds, then creates an instance through the HAL device, lists the
// instance extensions and the physical devices, and submits one command
// buffer on the first GPU.
// Usage: ombrel-hal [path to vulkan.ombrel.so]
#include <ombrel/hal_loader.h>

#include <cinttypes>
#include <cstdio>
#include <vector>

namespace {

// The device as `vulkaninfo --summary` shows it, plus its memory types and
// queue families.
void print_device(PFN_vkGetInstanceProcAddr gipa, VkInstance instance, uint32_t index, VkPhysicalDevice pdev) {
  // These are instance-level functions, so they are looked up by name through the instance and
  // cast to their real types.
  auto props2 = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties2>(gipa(instance, "vkGetPhysicalDeviceProperties2"));
  auto memory = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties>(
      gipa(instance, "vkGetPhysicalDeviceMemoryProperties"));
  auto queues = reinterpret_cast<PFN_vkGetPhysicalDeviceQueueFamilyProperties>(
      gipa(instance, "vkGetPhysicalDeviceQueueFamilyProperties"));
  auto exts = reinterpret_cast<PFN_vkEnumerateDeviceExtensionProperties>(
      gipa(instance, "vkEnumerateDeviceExtensionProperties"));

  VkPhysicalDeviceDriverProperties driver = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
  // The driver record is chained through pNext, so the single call below fills both structures.
  VkPhysicalDeviceProperties2 p2 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &driver};
  props2(pdev, &p2);
  const VkPhysicalDeviceProperties &p = p2.properties;
  printf("  GPU%u: %s\n", index, p.deviceName);
  printf("    apiVersion         = %u.%u.%u\n", VK_API_VERSION_MAJOR(p.apiVersion), VK_API_VERSION_MINOR(p.apiVersion),
         VK_API_VERSION_PATCH(p.apiVersion));
  printf("    driverVersion      = 0x%08x\n", p.driverVersion);
  printf("    vendorID           = 0x%04x\n", p.vendorID);
  printf("    deviceID           = 0x%08x\n", p.deviceID);
  printf("    deviceType         = %s\n",
         p.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU ? "INTEGRATED_GPU" : "other");
  printf("    driverID           = %d\n", driver.driverID);
  printf("    driverName         = %s\n", driver.driverName);
  printf("    driverInfo         = %s\n", driver.driverInfo);

  VkPhysicalDeviceMemoryProperties m;
  memory(pdev, &m);
  // The shift turns bytes into MiB: 8589934592 >> 20 prints as 8192.
  for (uint32_t h = 0; h < m.memoryHeapCount; h++)
    printf("    memoryHeaps[%u]     = %" PRIu64 " MiB, flags 0x%x\n", h, m.memoryHeaps[h].size >> 20,
           m.memoryHeaps[h].flags);
  for (uint32_t t = 0; t < m.memoryTypeCount; t++)
    printf("    memoryTypes[%u]     = heap %u, propertyFlags 0x%04x\n", t, m.memoryTypes[t].heapIndex,
           m.memoryTypes[t].propertyFlags);

  uint32_t nq = 0;
  // The usual Vulkan pair of calls: a null array asks for the count, then the second call fills a
  // vector of that size.
  queues(pdev, &nq, nullptr);
  std::vector<VkQueueFamilyProperties> q(nq);
  queues(pdev, &nq, q.data());
  for (uint32_t f = 0; f < nq; f++)
    printf("    queueFamilies[%u]   = queueFlags 0x%x, queueCount %u, timestampValidBits %u\n", f, q[f].queueFlags,
           q[f].queueCount, q[f].timestampValidBits);

  uint32_t ne = 0;
  // Only the count is wanted, so there is no second call.
  exts(pdev, nullptr, &ne, nullptr);
  printf("    device extensions  = %u\n", ne);
}

// Creates a device with one queue, submits an empty command buffer with a
// fence and prints the wait's result; false when any step failed.
bool submit_once(PFN_vkGetInstanceProcAddr gipa, VkInstance instance, VkPhysicalDevice pdev) {
  // The queue info holds a pointer to prio, so it must stay alive until vkCreateDevice returns.
  const float prio = 1.0f;
  // Asks for one queue from family 0. vkGetDeviceQueue below must use the same family and index.
  VkDeviceQueueCreateInfo q = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 0, 1, &prio};
  VkDeviceCreateInfo di = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, nullptr, 0, 1, &q, 0, nullptr, 0, nullptr};
  VkDevice device = VK_NULL_HANDLE;
  VkResult r = reinterpret_cast<PFN_vkCreateDevice>(gipa(instance, "vkCreateDevice"))(pdev, &di, nullptr, &device);
  if (r != VK_SUCCESS) {
    fprintf(stderr, "ombrel-hal: vkCreateDevice failed (%d)\n", r);
    return false;
  }
  // From here on functions come from vkGetDeviceProcAddr, which returns entry points for this
  // device.
  auto gdpa = reinterpret_cast<PFN_vkGetDeviceProcAddr>(gipa(instance, "vkGetDeviceProcAddr"));
  auto fn = [&](const char *name) { return gdpa(device, name); };
  VkQueue queue = VK_NULL_HANDLE;
  reinterpret_cast<PFN_vkGetDeviceQueue>(fn("vkGetDeviceQueue"))(device, 0, 0, &queue);
  VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  // The pool doesn't exist yet, so its field starts null and is filled in after
  // vkCreateCommandPool.
  VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, VK_NULL_HANDLE,
                                    VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
  VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  VkFenceCreateInfo fi = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  r = reinterpret_cast<PFN_vkCreateCommandPool>(fn("vkCreateCommandPool"))(device, &pi, nullptr, &pool);
  ai.commandPool = pool;
  // Each step runs only if all earlier ones succeeded, so r keeps the first error, and handles
  // that were never created stay null.
  if (r == VK_SUCCESS) r = reinterpret_cast<PFN_vkAllocateCommandBuffers>(fn("vkAllocateCommandBuffers"))(device, &ai, &cb);
  if (r == VK_SUCCESS) r = reinterpret_cast<PFN_vkBeginCommandBuffer>(fn("vkBeginCommandBuffer"))(cb, &bi);
  if (r == VK_SUCCESS) r = reinterpret_cast<PFN_vkEndCommandBuffer>(fn("vkEndCommandBuffer"))(cb);
  if (r == VK_SUCCESS) r = reinterpret_cast<PFN_vkCreateFence>(fn("vkCreateFence"))(device, &fi, nullptr, &fence);
  // One command buffer with no semaphores; the fence passed to vkQueueSubmit is the only
  // completion signal.
  VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &cb, 0, nullptr};
  if (r == VK_SUCCESS) r = reinterpret_cast<PFN_vkQueueSubmit>(fn("vkQueueSubmit"))(queue, 1, &si, fence);
  if (r == VK_SUCCESS)
    r = reinterpret_cast<PFN_vkWaitForFences>(fn("vkWaitForFences"))(device, 1, &fence, VK_TRUE, 1000000000ull);
  printf("  command buffer submitted on GPU0: fence %s (%d)\n", r == VK_SUCCESS ? "signalled" : "failed", r);
  // Runs after failures too, since Vulkan's destroy functions ignore null handles. Destroying the
  // pool also frees its command buffer, and the device goes last because the other objects belong
  // to it.
  reinterpret_cast<PFN_vkDestroyFence>(fn("vkDestroyFence"))(device, fence, nullptr);
  reinterpret_cast<PFN_vkDestroyCommandPool>(fn("vkDestroyCommandPool"))(device, pool, nullptr);
  reinterpret_cast<PFN_vkDestroyDevice>(fn("vkDestroyDevice"))(device, nullptr);
  return r == VK_SUCCESS;
}

// Returns the exit code for main: 0 when all steps worked or no GPU was found, 1 otherwise. It
// starts with the functions in the HAL device record and gets the rest from GetInstanceProcAddr.
int run_instance(hwvulkan_device_t *dev) {
  uint32_t count = 0;
  VkResult r = dev->EnumerateInstanceExtensionProperties(nullptr, &count, nullptr);
  std::vector<VkExtensionProperties> exts(count);
  // Anything but VK_SUCCESS ends the run here, including VK_INCOMPLETE, which means the list grew
  // between the two calls.
  if (r == VK_SUCCESS) r = dev->EnumerateInstanceExtensionProperties(nullptr, &count, exts.data());
  if (r != VK_SUCCESS) {
    fprintf(stderr, "ombrel-hal: vkEnumerateInstanceExtensionProperties failed (%d)\n", r);
    return 1;
  }
  printf("instance extensions (%u):\n", count);
  // The pointers refer to the name arrays inside exts, so exts must not be resized or destroyed
  // before CreateInstance has returned.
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
  uint32_t ndev = 0;
  r = enumerate(instance, &ndev, nullptr);
  std::vector<VkPhysicalDevice> devices(ndev);
  // With no devices the second call is skipped and r keeps the result of the first.
  if (r == VK_SUCCESS && ndev) r = enumerate(instance, &ndev, devices.data());
  // VK_INCOMPLETE is accepted here, unlike for the extensions: ndev then holds the number of
  // devices written, and those are shown.
  if (r != VK_SUCCESS && r != VK_INCOMPLETE) {
    fprintf(stderr, "ombrel-hal: vkEnumeratePhysicalDevices failed (%d)\n", r);
    // From CreateInstance onwards, an early return has to destroy the instance itself.
    destroy(instance, nullptr);
    return 1;
  }
  printf("physical devices (%u):\n", ndev);
  for (uint32_t i = 0; i < ndev; i++) print_device(gipa, instance, i, devices[i]);
  if (!ndev) printf("  none\n");
  // Having no device counts as success. The short circuit also keeps devices[0] from being read
  // when the vector is empty.
  const bool submitted = !ndev || submit_once(gipa, instance, devices[0]);
  destroy(instance, nullptr);
  printf("instance destroyed\n");
  return submitted ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
  ombrel_hal hal;
  char err[512];
  // Without an argument the null path makes ombrel_hal_open fall back to OMBREL_DRIVER.
  if (ombrel_hal_open(argc > 1 ? argv[1] : nullptr, &hal, err, sizeof(err)) != 0) {
    fprintf(stderr, "ombrel-hal: %s\n", err);
    return 1;
  }
  // m and d refer to records that belong to the loaded module and its device, so neither may be
  // used after ombrel_hal_close.
  const hw_module_t &m = hal.module->common;
  printf("module record HMI at %p\n", (const void *)hal.module);
  // Versions are packed with the major part above the low byte: 0x0100 prints as 1.0 and 0x0001 as
  // 0.1.
  printf("  tag 0x%08" PRIx32 ", module API %u.%u, HAL API %u.%u\n", m.tag, m.module_api_version >> 8,
         m.module_api_version & 0xff, m.hal_api_version >> 8, m.hal_api_version & 0xff);
  printf("  id \"%s\", name \"%s\", author \"%s\"\n", m.id, m.name, m.author);
  const hw_device_t &d = hal.device->common;
  printf("HAL device at %p: tag 0x%08" PRIx32 ", version 0x%08" PRIx32 "\n", (void *)hal.device, d.tag, d.version);
  printf("  vkEnumerateInstanceExtensionProperties %p\n", (void *)hal.device->EnumerateInstanceExtensionProperties);
  printf("  vkCreateInstance %p\n", (void *)hal.device->CreateInstance);
  printf("  vkGetInstanceProcAddr %p\n", (void *)hal.device->GetInstanceProcAddr);
  // The result is kept in rc so that the HAL is closed whether or not the run succeeded.
  int rc = run_instance(hal.device);
  ombrel_hal_close(&hal);
  return rc;
}
