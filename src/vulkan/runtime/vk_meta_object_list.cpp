/*
 * Tracks internal objects in a growable array and destroys them by kind. Creators append object
 * heads to the array; a reset destroys the objects and leaves the list ready for reuse, while
 * finish also releases the array's storage.
 */
#include "vulkan/runtime/vk_meta_object_list.h"

#include "vulkan/runtime/vk_device.h"

void vk_meta_object_list_init(vk_meta_object_list *list) { util_dynarray_init(&list->arr, nullptr); }

// The kind comes from the object's own head, and the head's address doubles as the Vulkan handle,
// so obj must be non-null and its type set.
void vk_meta_destroy_object(vk_device *device, vk_object_base *obj) {
  const vk_device_dispatch_table &d = device->dispatch_table;
  VkDevice dev = vk_device_to_handle(device);
  uint64_t h = reinterpret_cast<uint64_t>(obj);
  switch (obj->type) {
  case VK_OBJECT_TYPE_BUFFER: d.DestroyBuffer(dev, reinterpret_cast<VkBuffer>(h), nullptr); break;
  case VK_OBJECT_TYPE_BUFFER_VIEW: d.DestroyBufferView(dev, reinterpret_cast<VkBufferView>(h), nullptr); break;
  case VK_OBJECT_TYPE_IMAGE_VIEW: d.DestroyImageView(dev, reinterpret_cast<VkImageView>(h), nullptr); break;
  case VK_OBJECT_TYPE_PIPELINE_LAYOUT:
    d.DestroyPipelineLayout(dev, reinterpret_cast<VkPipelineLayout>(h), nullptr);
    break;
  case VK_OBJECT_TYPE_PIPELINE: d.DestroyPipeline(dev, reinterpret_cast<VkPipeline>(h), nullptr); break;
  case VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT:
    d.DestroyDescriptorSetLayout(dev, reinterpret_cast<VkDescriptorSetLayout>(h), nullptr);
    break;
  case VK_OBJECT_TYPE_SAMPLER: d.DestroySampler(dev, reinterpret_cast<VkSampler>(h), nullptr); break;
  case VK_OBJECT_TYPE_SHADER_EXT: d.DestroyShaderEXT(dev, reinterpret_cast<VkShaderEXT>(h), nullptr); break;
  default: break; // meta operations create no other kind
  }
}

void vk_meta_object_list_reset(vk_device *device, vk_meta_object_list *list) {
  util_dynarray_foreach(&list->arr, vk_object_base *, obj) vk_meta_destroy_object(device, *obj);
  // Without this a second reset, or finish after a reset, would destroy the same objects again.
  util_dynarray_clear(&list->arr);
}

void vk_meta_object_list_finish(vk_device *device, vk_meta_object_list *list) {
  vk_meta_object_list_reset(device, list);
  util_dynarray_fini(&list->arr);
}
