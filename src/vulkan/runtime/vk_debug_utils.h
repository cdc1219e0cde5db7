// Debug-utils messengers (VK_EXT_debug_utils) and debug-report callbacks
// (VK_EXT_debug_report), and the delivery of messages to them.
#pragma once

#include "util/list.h"
#include "util/u_dynarray.h"
#include "vulkan/runtime/vk_object.h"

struct vk_device;
struct vk_instance;

struct vk_debug_utils_messenger {
  vk_object_base base;
  VkAllocationCallbacks alloc;
  list_head link;
  VkDebugUtilsMessageSeverityFlagsEXT severity;
  VkDebugUtilsMessageTypeFlagsEXT type;
  PFN_vkDebugUtilsMessengerCallbackEXT callback;
  void *data;
};

VK_DEFINE_NONDISP_HANDLE_CASTS(vk_debug_utils_messenger, base, VkDebugUtilsMessengerEXT,
                               VK_OBJECT_TYPE_DEBUG_UTILS_MESSENGER_EXT)

struct vk_debug_report_callback {
  vk_object_base base;
  list_head link;
  VkDebugReportFlagsEXT flags;
  PFN_vkDebugReportCallbackEXT callback;
  void *data;
};

VK_DEFINE_NONDISP_HANDLE_CASTS(vk_debug_report_callback, base, VkDebugReportCallbackEXT,
                               VK_OBJECT_TYPE_DEBUG_REPORT_CALLBACK_EXT)

// To the messengers the application created.
void vk_debug_message(vk_instance *instance, VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                      VkDebugUtilsMessageTypeFlagsEXT types, const VkDebugUtilsMessengerCallbackDataEXT *data);
// To the messengers of the instance's create-info chain (during creation).
void vk_debug_message_instance(vk_instance *instance, VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                               VkDebugUtilsMessageTypeFlagsEXT types, const char *id_name, int32_t id_number,
                               const char *message);
void vk_debug_report(vk_instance *instance, VkDebugReportFlagsEXT flags, const vk_object_base *object,
                     size_t location, int32_t code, const char *prefix, const char *message);
void vk_address_binding_report(vk_instance *instance, vk_object_base *object, uint64_t base_address, uint64_t size,
                               VkDeviceAddressBindingTypeEXT type);

// Allocates and fills a messenger (unlinked); null when out of memory. With
// an instance the head is an instance-level object of it.
vk_debug_utils_messenger *vk_debug_utils_messenger_create(vk_instance *instance, const VkAllocationCallbacks *alloc,
                                                          const VkDebugUtilsMessengerCreateInfoEXT *info);
// Calls the device's memory-report callbacks in registration order.
void vk_emit_device_memory_report(vk_device *device, VkDeviceMemoryReportEventTypeEXT type, uint64_t mem_obj_id,
                                  VkDeviceSize size, VkObjectType obj_type, uint64_t obj_handle, uint32_t heap_index);

// Frees a messenger with its own allocator copy (the instance releases those
// the application left behind).
void vk_debug_utils_messenger_destroy(vk_debug_utils_messenger *messenger);

// The debug-utils label stack of a queue or command buffer. An inserted
// label stays on top only until the next label command, so at most one
// inserted label is ever on the stack.
struct vk_label_stack {
  util_dynarray labels; // VkDebugUtilsLabelEXT, names owned by the stack
  bool region_open;
};

void vk_label_stack_init(vk_label_stack *stack);
void vk_label_stack_finish(vk_label_stack *stack);
// Empties the stack (a command-buffer reset).
void vk_label_stack_reset(vk_label_stack *stack);
void vk_label_stack_begin(vk_label_stack *stack, const VkDebugUtilsLabelEXT *label);
void vk_label_stack_end(vk_label_stack *stack);
void vk_label_stack_insert(vk_label_stack *stack, const VkDebugUtilsLabelEXT *label);

struct vk_queue;
// The queue's label begin, for callers that already hold the queue lock.
void vk_queue_begin_debug_utils_label(struct vk_queue *queue, const VkDebugUtilsLabelEXT *label);
static inline uint32_t vk_label_stack_size(const vk_label_stack *stack) {
  return util_dynarray_num_elements(&stack->labels, VkDebugUtilsLabelEXT);
}
static inline const VkDebugUtilsLabelEXT *vk_label_stack_data(const vk_label_stack *stack) {
  return static_cast<const VkDebugUtilsLabelEXT *>(stack->labels.data);
}
