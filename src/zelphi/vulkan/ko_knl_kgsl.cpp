// Until the KGSL back end exists, an opened device node yields no device.
#include "zelphi/vulkan/ko_knl.h"

#include <unistd.h>

#include "zelphi/vulkan/ko_instance.h"

VkResult ko_knl_kgsl_load(ko_instance *instance, int fd) {
  close(fd);
  return vk_startup_errorf(instance, VK_ERROR_INCOMPATIBLE_DRIVER, "KGSL back end not available");
}
