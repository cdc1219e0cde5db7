/*
 * Delivers debug messages to the callbacks an application registered, and keeps object names and
 * label stacks. Messengers and report callbacks sit in two lists on the instance, each with its
 * own lock; a message walks its list and calls the entries whose masks match it. Debug-marker
 * naming calls are translated to their debug-utils form and sent on through the device's dispatch
 * table. Names live on the object itself, except those of swapchains and surfaces, which go to a
 * locked table on the device. Label commands of command buffers and queues share one stack logic,
 * which the queue entry points reach through a helper that may lock the queue.
 */
#include "vulkan/runtime/vk_debug_utils.h"

#include <cstdlib>
#include <cstring>

#include "util/hash_table.h"

#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_command_buffer.h"
#include "vulkan/runtime/vk_device.h"
#include "vulkan/runtime/vk_queue.h"
#include "vulkan/runtime/vk_instance.h"

// The callbacks run with messenger_lock held, so vk_common_DestroyDebugUtilsMessengerEXT cannot
// unlink and free a messenger while its callback executes. The data is passed on as it is and has
// to stay valid until the walk ends.
void vk_debug_message(vk_instance *instance, VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                      VkDebugUtilsMessageTypeFlagsEXT types, const VkDebugUtilsMessengerCallbackDataEXT *data) {
  mtx_lock(&instance->messenger_lock);
  list_for_each_entry(vk_debug_utils_messenger, m, &instance->messengers, link) {
    // Both masks have to overlap, and one shared bit is enough. A messenger with type mask 0x3
    // takes a message with types 0x6, because the two share 0x2, but not one with types 0x4.
    if ((m->severity & severity) && (m->type & types)) m->callback(severity, types, data, m->data);
  }
  mtx_unlock(&instance->messenger_lock);
}

// Builds the callback data on the stack, so it lives only as long as this call. Object, queue and
// label counts stay 0 from the zero initialization. Unlike vk_debug_message it takes no lock
// around its list.
void vk_debug_message_instance(vk_instance *instance, VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                               VkDebugUtilsMessageTypeFlagsEXT types, const char *id_name, int32_t id_number,
                               const char *message) {
  VkDebugUtilsMessengerCallbackDataEXT data = {};
  data.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT;
  data.pMessageIdName = id_name;
  data.messageIdNumber = id_number;
  data.pMessage = message;
  list_for_each_entry(vk_debug_utils_messenger, m, &instance->create_time_messengers, link) {
    if ((m->severity & severity) && (m->type & types)) m->callback(severity, types, &data, m->data);
  }
}

// Driver-side counterpart of vk_common_DebugReportMessageEXT: it derives type and handle from the
// object header, while the entry point gets both from the application.
void vk_debug_report(vk_instance *instance, VkDebugReportFlagsEXT flags, const vk_object_base *object,
                     size_t location, int32_t code, const char *prefix, const char *message) {
  // With no callback registered, the call ends before anything is built or locked.
  if (list_is_empty(&instance->report_callbacks)) return;
  // A null object is allowed and reports type 0 with handle 0. Otherwise the type comes from the
  // object header and the handle is the object's address.
  auto type = static_cast<VkDebugReportObjectTypeEXT>(object ? object->type : 0);
  uint64_t handle = reinterpret_cast<uint64_t>(object);
  mtx_lock(&instance->report_lock);
  list_for_each_entry(vk_debug_report_callback, cb, &instance->report_callbacks, link) {
    if (cb->flags & flags) cb->callback(flags, type, handle, location, code, prefix, message, cb->data);
  }
  mtx_unlock(&instance->report_lock);
}

// Sends one message that names the object and carries the address range in its pNext chain. The
// object is dereferenced for visibility, type and name, so it must not be null.
void vk_address_binding_report(vk_instance *instance, vk_object_base *object, uint64_t base_address, uint64_t size,
                               VkDeviceAddressBindingTypeEXT type) {
  if (list_is_empty(&instance->messengers)) return;
  // An object the client cannot see is flagged as internal, which lets a callback tell driver
  // allocations from the application's own.
  VkDeviceAddressBindingCallbackDataEXT binding = {
      .sType = VK_STRUCTURE_TYPE_DEVICE_ADDRESS_BINDING_CALLBACK_DATA_EXT,
      .pNext = nullptr,
      .flags = vk_object_is_client_visible(object) ? VkDeviceAddressBindingFlagsEXT(0)
                                     : VkDeviceAddressBindingFlagsEXT(VK_DEVICE_ADDRESS_BINDING_INTERNAL_OBJECT_BIT_EXT),
      .baseAddress = base_address,
      .size = size,
      .bindingType = type,
  };
  VkDebugUtilsObjectNameInfoEXT name = {
      .sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT,
      .pNext = nullptr,
      .objectType = object->type,
      .objectHandle = reinterpret_cast<uint64_t>(object),
      .pObjectName = object->debug_name,
  };
  // The three structures point at each other and all live in this stack frame, so they are valid
  // only while the callbacks below run.
  VkDebugUtilsMessengerCallbackDataEXT data = {};
  data.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT;
  data.pNext = &binding;
  data.objectCount = 1;
  data.pObjects = &name;
  mtx_lock(&instance->messenger_lock);
  list_for_each_entry(vk_debug_utils_messenger, m, &instance->messengers, link) {
    // A messenger must have asked for info severity as well as for address-binding messages;
    // either bit alone is not enough.
    if ((m->severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT) &&
        (m->type & VK_DEBUG_UTILS_MESSAGE_TYPE_DEVICE_ADDRESS_BINDING_BIT_EXT))
      m->callback(VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT, VK_DEBUG_UTILS_MESSAGE_TYPE_DEVICE_ADDRESS_BINDING_BIT_EXT,
                  &data, m->data);
  }
  mtx_unlock(&instance->messenger_lock);
}

// The array it walks is filled by vk_device_init. A device created without report callbacks has a
// count of 0, so the loop does nothing. No lock is taken here.
void vk_emit_device_memory_report(vk_device *device, VkDeviceMemoryReportEventTypeEXT type, uint64_t mem_obj_id,
                                  VkDeviceSize size, VkObjectType obj_type, uint64_t obj_handle, uint32_t heap_index) {
  const VkDeviceMemoryReportCallbackDataEXT data = {
      .sType = VK_STRUCTURE_TYPE_DEVICE_MEMORY_REPORT_CALLBACK_DATA_EXT,
      .pNext = nullptr,
      .flags = 0,
      .type = type,
      .memoryObjectId = mem_obj_id,
      .size = size,
      .objectType = obj_type,
      .objectHandle = obj_handle,
      .heapIndex = heap_index,
  };
  for (uint32_t i = 0; i < device->memory_report_count; i++)
    device->memory_reports[i].callback(&data, device->memory_reports[i].data);
}

// The caller links the result into a list itself, which lets the same code serve lists with
// different locking. The allocator must not be null, because it is copied below.
vk_debug_utils_messenger *vk_debug_utils_messenger_create(vk_instance *instance, const VkAllocationCallbacks *alloc,
                                                          const VkDebugUtilsMessengerCreateInfoEXT *info) {
  auto *m = static_cast<vk_debug_utils_messenger *>(
      vk_alloc(alloc, sizeof(vk_debug_utils_messenger), 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT));
  if (!m) return nullptr;
  if (instance) vk_object_base_instance_init(instance, &m->base, VK_OBJECT_TYPE_DEBUG_UTILS_MESSENGER_EXT);
  else vk_object_base_init(nullptr, &m->base, VK_OBJECT_TYPE_DEBUG_UTILS_MESSENGER_EXT);
  // Kept by value so that vk_debug_utils_messenger_destroy can free the messenger without being
  // told which allocator it came from.
  m->alloc = *alloc;
  m->severity = info->messageSeverity;
  m->type = info->messageType;
  m->callback = info->pfnUserCallback;
  m->data = info->pUserData;
  return m;
}

void vk_debug_utils_messenger_destroy(vk_debug_utils_messenger *messenger) {
  // The allocator is stored inside the memory about to be freed, so it is copied to the stack
  // first; vk_free would otherwise read its callbacks from the block it is releasing.
  VkAllocationCallbacks alloc = messenger->alloc;
  vk_object_base_finish(&messenger->base);
  vk_free(&alloc, messenger);
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_CreateDebugUtilsMessengerEXT(VkInstance _instance,
                                                                      const VkDebugUtilsMessengerCreateInfoEXT *info,
                                                                      const VkAllocationCallbacks *allocator,
                                                                      VkDebugUtilsMessengerEXT *out) {
  VK_FROM_HANDLE(vk_instance, instance, _instance);
  // The application's allocator is chosen over the instance's when one is given. The matching
  // destroy call makes the same choice through vk_free2.
  vk_debug_utils_messenger *m =
      vk_debug_utils_messenger_create(nullptr, vk_alloc_choose(&instance->alloc, allocator), info);
  if (!m) return VK_ERROR_OUT_OF_HOST_MEMORY;
  // The messenger is completely filled before it is linked, because another thread may deliver a
  // message to it as soon as the lock is dropped.
  mtx_lock(&instance->messenger_lock);
  list_addtail(&m->link, &instance->messengers);
  mtx_unlock(&instance->messenger_lock);
  *out = vk_debug_utils_messenger_to_handle(m);
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL vk_common_DestroyDebugUtilsMessengerEXT(VkInstance _instance,
                                                                   VkDebugUtilsMessengerEXT _messenger,
                                                                   const VkAllocationCallbacks *allocator) {
  VK_FROM_HANDLE(vk_instance, instance, _instance);
  VK_FROM_HANDLE(vk_debug_utils_messenger, m, _messenger);
  // Destroying a null handle is legal in Vulkan and does nothing.
  if (!m) return;
  // Taking the lock waits for a running message walk to finish. Once the entry is unlinked no
  // later walk can find it, so finishing and freeing it can happen outside the lock.
  mtx_lock(&instance->messenger_lock);
  list_del(&m->link);
  mtx_unlock(&instance->messenger_lock);
  vk_object_base_finish(&m->base);
  vk_free2(&instance->alloc, allocator, m);
}

VKAPI_ATTR void VKAPI_CALL vk_common_SubmitDebugUtilsMessageEXT(VkInstance _instance,
                                                                VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                                VkDebugUtilsMessageTypeFlagsEXT types,
                                                                const VkDebugUtilsMessengerCallbackDataEXT *data) {
  // Application messages take the same path as the driver's own, with the same mask filter and
  // lock.
  VK_FROM_HANDLE(vk_instance, instance, _instance);
  vk_debug_message(instance, severity, types, data);
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_CreateDebugReportCallbackEXT(VkInstance _instance,
                                                                      const VkDebugReportCallbackCreateInfoEXT *info,
                                                                      const VkAllocationCallbacks *allocator,
                                                                      VkDebugReportCallbackEXT *out) {
  VK_FROM_HANDLE(vk_instance, instance, _instance);
  auto *cb = static_cast<vk_debug_report_callback *>(vk_alloc2(&instance->alloc, allocator,
                                                                sizeof(vk_debug_report_callback), 8,
                                                                VK_SYSTEM_ALLOCATION_SCOPE_OBJECT));
  if (!cb) return VK_ERROR_OUT_OF_HOST_MEMORY;
  vk_object_base_instance_init(instance, &cb->base, VK_OBJECT_TYPE_DEBUG_REPORT_CALLBACK_EXT);
  // Everything a walk reads is set before the callback is linked under report_lock.
  cb->flags = info->flags;
  cb->callback = info->pfnCallback;
  cb->data = info->pUserData;
  mtx_lock(&instance->report_lock);
  list_addtail(&cb->link, &instance->report_callbacks);
  mtx_unlock(&instance->report_lock);
  *out = vk_debug_report_callback_to_handle(cb);
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL vk_common_DestroyDebugReportCallbackEXT(VkInstance _instance,
                                                                   VkDebugReportCallbackEXT _callback,
                                                                   const VkAllocationCallbacks *allocator) {
  VK_FROM_HANDLE(vk_instance, instance, _instance);
  VK_FROM_HANDLE(vk_debug_report_callback, cb, _callback);
  if (!cb) return;
  // Waits for a report in progress, so the callback is never freed while vk_debug_report or
  // vk_common_DebugReportMessageEXT is calling it.
  mtx_lock(&instance->report_lock);
  list_del(&cb->link);
  vk_object_base_finish(&cb->base);
  vk_free2(&instance->alloc, allocator, cb);
  mtx_unlock(&instance->report_lock);
}

// Type and handle are forwarded exactly as the application gave them, with no lookup of the object
// behind the handle.
VKAPI_ATTR void VKAPI_CALL vk_common_DebugReportMessageEXT(VkInstance _instance, VkDebugReportFlagsEXT flags,
                                                           VkDebugReportObjectTypeEXT object_type, uint64_t object,
                                                           size_t location, int32_t code, const char *prefix,
                                                           const char *message) {
  VK_FROM_HANDLE(vk_instance, instance, _instance);
  if (list_is_empty(&instance->report_callbacks)) return;
  mtx_lock(&instance->report_lock);
  list_for_each_entry(vk_debug_report_callback, cb, &instance->report_callbacks, link) {
    if (cb->flags & flags) cb->callback(flags, object_type, object, location, code, prefix, message, cb->data);
  }
  mtx_unlock(&instance->report_lock);
}

namespace {

// Stores the name in a device table keyed by handle value, so the handle is never dereferenced as
// a vk_object_base. The table is created on first use and released, with its names, by
// vk_device_finish.
VkResult set_swapchain_name(vk_device *device, const VkDebugUtilsObjectNameInfoEXT *info) {
  const void *key = reinterpret_cast<const void *>(static_cast<uintptr_t>(info->objectHandle));
  VkResult result = VK_SUCCESS;
  // Covers creation of the table as well as the search and insert, so two threads naming their
  // first swapchain cannot both create it.
  mtx_lock(&device->swapchain_name_lock);
  if (!device->swapchain_names) device->swapchain_names = _zuna_pointer_hash_table_create(nullptr);
  // A null name is stored as no name.
  char *copy = info->pObjectName ? vk_strdup(&device->alloc, info->pObjectName, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT)
                                 : nullptr;
  // Either the table or the copy could not be allocated. An existing entry has not been touched
  // yet, so the old name survives the failure.
  if (!device->swapchain_names || (info->pObjectName && !copy)) {
    vk_free(&device->alloc, copy);
    result = VK_ERROR_OUT_OF_HOST_MEMORY;
  } else if (hash_table_entry *entry = _zuna_hash_table_search(device->swapchain_names, key)) {
    // Renaming reuses the entry: the old string is freed and replaced. With a null name the entry
    // stays in the table and holds null.
    vk_free(&device->alloc, entry->data);
    entry->data = copy;
  } else if (!_zuna_hash_table_insert(device->swapchain_names, key, copy)) {
    // The table did not take the string, so it is still owned here and has to be released.
    vk_free(&device->alloc, copy);
    result = VK_ERROR_OUT_OF_HOST_MEMORY;
  }
  mtx_unlock(&device->swapchain_name_lock);
  return result;
}

} // namespace

// Names are copied, so the caller's string may go away after the call. Swapchains and surfaces
// branch off first, since the code below treats the handle as a pointer to an object header.
VKAPI_ATTR VkResult VKAPI_CALL vk_common_SetDebugUtilsObjectNameEXT(VkDevice _device,
                                                                    const VkDebugUtilsObjectNameInfoEXT *info) {
  VK_FROM_HANDLE(vk_device, device, _device);
  if (info->objectType == VK_OBJECT_TYPE_SWAPCHAIN_KHR || info->objectType == VK_OBJECT_TYPE_SURFACE_KHR)
    return set_swapchain_name(device, info);

  auto *obj = reinterpret_cast<vk_object_base *>(static_cast<uintptr_t>(info->objectHandle));
  // The name must be freed and duplicated with the same allocator, so it is looked up once from
  // the object and used for both.
  const VkAllocationCallbacks *alloc = vk_object_base_allocator(obj);
  vk_free(alloc, obj->debug_name);
  // Cleared right after the free, so that the early return for a null name and a failed copy both
  // leave the object unnamed instead of pointing at freed memory.
  obj->debug_name = nullptr;
  if (!info->pObjectName) return VK_SUCCESS;
  obj->debug_name = vk_strdup(alloc, info->pObjectName, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
  return obj->debug_name ? VK_SUCCESS : VK_ERROR_OUT_OF_HOST_MEMORY;
}

// Tags are accepted and not stored.
VKAPI_ATTR VkResult VKAPI_CALL vk_common_SetDebugUtilsObjectTagEXT(VkDevice device,
                                                                   const VkDebugUtilsObjectTagInfoEXT *info) {
  return VK_SUCCESS;
}

namespace {

// The low numbers of the two enums agree, so most core types pass through the default by value.
// Extension types are numbered differently and need a case: 27 in the report enum becomes
// VK_OBJECT_TYPE_SWAPCHAIN_KHR, which is what routes a marker name to set_swapchain_name.
VkObjectType debug_report_to_object_type(VkDebugReportObjectTypeEXT type) {
  switch (static_cast<int>(type)) {
  case 26: return VK_OBJECT_TYPE_SURFACE_KHR;
  case 27: return VK_OBJECT_TYPE_SWAPCHAIN_KHR;
  case 28: return VK_OBJECT_TYPE_DEBUG_REPORT_CALLBACK_EXT;
  case 29: return VK_OBJECT_TYPE_DISPLAY_KHR;
  case 30: return VK_OBJECT_TYPE_DISPLAY_MODE_KHR;
  case 33: return VK_OBJECT_TYPE_SAMPLER_YCBCR_CONVERSION;
  default: return static_cast<VkObjectType>(type);
  }
}

} // namespace

VKAPI_ATTR VkResult VKAPI_CALL vk_common_DebugMarkerSetObjectNameEXT(VkDevice _device,
                                                                     const VkDebugMarkerObjectNameInfoEXT *info) {
  VK_FROM_HANDLE(vk_device, device, _device);
  VkDebugUtilsObjectNameInfoEXT name = {
      .sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT,
      .pNext = nullptr,
      .objectType = debug_report_to_object_type(info->objectType),
      .objectHandle = info->object,
      .pObjectName = info->pObjectName,
  };
  // Going through the dispatch table rather than calling the common function directly lets a
  // driver's own implementation see marker names too.
  return device->dispatch_table.SetDebugUtilsObjectNameEXT(_device, &name);
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_DebugMarkerSetObjectTagEXT(VkDevice _device,
                                                                    const VkDebugMarkerObjectTagInfoEXT *info) {
  VK_FROM_HANDLE(vk_device, device, _device);
  // The tag bytes are only pointed at, not copied, for the duration of the call.
  VkDebugUtilsObjectTagInfoEXT tag = {
      .sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_TAG_INFO_EXT,
      .pNext = nullptr,
      .objectType = debug_report_to_object_type(info->objectType),
      .objectHandle = info->object,
      .tagName = info->tagName,
      .tagSize = info->tagSize,
      .pTag = info->pTag,
  };
  return device->dispatch_table.SetDebugUtilsObjectTagEXT(_device, &tag);
}

// The stack starts with region_open true, meaning that no inserted label is on top. The array
// allocates nothing until the first push.
void vk_label_stack_init(vk_label_stack *stack) {
  util_dynarray_init(&stack->labels, nullptr);
  stack->region_open = true;
}

namespace {

void label_pop(vk_label_stack *stack) {
  // An end without a matching begin finds an empty stack and is ignored. An application may
  // legally end a label in a later command buffer than the one that began it.
  if (!util_dynarray_contains(&stack->labels, VkDebugUtilsLabelEXT)) return;
  VkDebugUtilsLabelEXT label = util_dynarray_pop(&stack->labels, VkDebugUtilsLabelEXT);
  free(const_cast<char *>(label.pLabelName));
}

// Duplicates the name, because the caller's string need not outlive the command. A null name stays
// null. When the array cannot grow, the label is dropped and its copy freed, as label commands
// have no way to return an error.
void label_push(vk_label_stack *stack, const VkDebugUtilsLabelEXT *label) {
  VkDebugUtilsLabelEXT copy = *label;
  copy.pLabelName = label->pLabelName ? strdup(label->pLabelName) : nullptr;
  auto *slot = static_cast<VkDebugUtilsLabelEXT *>(util_dynarray_append_slot(&stack->labels, sizeof(copy)));
  if (slot) *slot = copy;
  else free(const_cast<char *>(copy.pLabelName));
}

} // namespace

// Pops one by one so that each name is freed; the array keeps its storage for reuse.
void vk_label_stack_reset(vk_label_stack *stack) {
  while (util_dynarray_contains(&stack->labels, VkDebugUtilsLabelEXT)) label_pop(stack);
  stack->region_open = true;
}

void vk_label_stack_finish(vk_label_stack *stack) {
  // The names have to be freed before the array that holds their pointers.
  vk_label_stack_reset(stack);
  util_dynarray_fini(&stack->labels);
}

// Opens a region. A label left by an insert is removed first: with A begun and X inserted the
// stack is [A, X], and beginning B gives [A, B].
void vk_label_stack_begin(vk_label_stack *stack, const VkDebugUtilsLabelEXT *label) {
  if (!stack->region_open) label_pop(stack);
  label_push(stack, label);
  stack->region_open = true;
}

// May pop twice. With A begun and X inserted the stack is [A, X]; the first pop removes X and the
// second closes A, leaving it empty. Without the insert only A is popped.
void vk_label_stack_end(vk_label_stack *stack) {
  if (!stack->region_open) label_pop(stack);
  label_pop(stack);
  stack->region_open = true;
}

// Replaces an earlier inserted label rather than stacking on it: [A, X] becomes [A, Y]. Clearing
// region_open marks the top as temporary for the next label command.
void vk_label_stack_insert(vk_label_stack *stack, const VkDebugUtilsLabelEXT *label) {
  if (!stack->region_open) label_pop(stack);
  label_push(stack, label);
  stack->region_open = false;
}

// Label commands of command buffers (externally synchronized) and queues
// (locked only when the queue is internally synchronized).

VKAPI_ATTR void VKAPI_CALL vk_common_CmdBeginDebugUtilsLabelEXT(VkCommandBuffer commandBuffer,
                                                                const VkDebugUtilsLabelEXT *pLabelInfo) {
  vk_label_stack_begin(&vk_command_buffer_from_handle(commandBuffer)->labels, pLabelInfo);
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdEndDebugUtilsLabelEXT(VkCommandBuffer commandBuffer) {
  vk_label_stack_end(&vk_command_buffer_from_handle(commandBuffer)->labels);
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdInsertDebugUtilsLabelEXT(VkCommandBuffer commandBuffer,
                                                                 const VkDebugUtilsLabelEXT *pLabelInfo) {
  vk_label_stack_insert(&vk_command_buffer_from_handle(commandBuffer)->labels, pLabelInfo);
}

namespace {

// The result borrows the marker's name, which is fine because label_push makes its own copy before
// the entry point returns.
VkDebugUtilsLabelEXT marker_label(const VkDebugMarkerMarkerInfoEXT *info) {
  VkDebugUtilsLabelEXT label = {VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT, info->pNext, info->pMarkerName, {}};
  memcpy(label.color, info->color, sizeof(label.color));
  return label;
}

// Runs f on the queue's label stack, holding queue->lock when the queue synchronizes itself. On
// other queues Vulkan requires the application to serialize access.
template <typename F> void with_queue_labels(VkQueue _queue, F f) {
  vk_queue *queue = vk_queue_from_handle(_queue);
  if (queue->internally_synchronized) mtx_lock(&queue->lock);
  f(&queue->labels);
  if (queue->internally_synchronized) mtx_unlock(&queue->lock);
}

} // namespace

VKAPI_ATTR void VKAPI_CALL vk_common_CmdDebugMarkerBeginEXT(VkCommandBuffer commandBuffer,
                                                            const VkDebugMarkerMarkerInfoEXT *pMarkerInfo) {
  VkDebugUtilsLabelEXT label = marker_label(pMarkerInfo);
  vk_label_stack_begin(&vk_command_buffer_from_handle(commandBuffer)->labels, &label);
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdDebugMarkerEndEXT(VkCommandBuffer commandBuffer) {
  vk_label_stack_end(&vk_command_buffer_from_handle(commandBuffer)->labels);
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdDebugMarkerInsertEXT(VkCommandBuffer commandBuffer,
                                                             const VkDebugMarkerMarkerInfoEXT *pMarkerInfo) {
  VkDebugUtilsLabelEXT label = marker_label(pMarkerInfo);
  vk_label_stack_insert(&vk_command_buffer_from_handle(commandBuffer)->labels, &label);
}

// Takes no lock itself. Going through with_queue_labels here would lock queue->lock a second time
// on an internally synchronized queue.
void vk_queue_begin_debug_utils_label(vk_queue *queue, const VkDebugUtilsLabelEXT *label) {
  vk_label_stack_begin(&queue->labels, label);
}

VKAPI_ATTR void VKAPI_CALL vk_common_QueueBeginDebugUtilsLabelEXT(VkQueue queue,
                                                                  const VkDebugUtilsLabelEXT *pLabelInfo) {
  // Capturing by reference is fine because the lambda runs before with_queue_labels returns.
  with_queue_labels(queue, [&](vk_label_stack *st) { vk_label_stack_begin(st, pLabelInfo); });
}

VKAPI_ATTR void VKAPI_CALL vk_common_QueueEndDebugUtilsLabelEXT(VkQueue queue) {
  with_queue_labels(queue, [](vk_label_stack *st) { vk_label_stack_end(st); });
}

VKAPI_ATTR void VKAPI_CALL vk_common_QueueInsertDebugUtilsLabelEXT(VkQueue queue,
                                                                   const VkDebugUtilsLabelEXT *pLabelInfo) {
  with_queue_labels(queue, [&](vk_label_stack *st) { vk_label_stack_insert(st, pLabelInfo); });
}
