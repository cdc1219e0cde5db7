// The physical-device destroy hook. Physical devices are made by the kernel
// back end; this releases the common part and the memory.
#include "vulkan/runtime/vk_physical_device.h"
#include "zelphi/vulkan/ko_instance.h"

void ko_destroy_physical_device(vk_physical_device *pdevice) {
  vk_instance *instance = pdevice->instance;
  vk_object_base_finish(&pdevice->base);
  vk_free(&instance->alloc, pdevice);
}
