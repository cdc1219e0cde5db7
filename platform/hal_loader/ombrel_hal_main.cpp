// ombrel-hal: loads the driver as the Android loader would and reports what
// it finds. Usage: ombrel-hal [path to vulkan.ombrel.so]
#include <ombrel/hal_loader.h>

#include <cinttypes>
#include <cstdio>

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
  ombrel_hal_close(&hal);
  return 0;
}
