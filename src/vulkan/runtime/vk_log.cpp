/*
 * Turns runtime log calls and Vulkan error codes into messages for the application's debug
 * callbacks. An error enters through __vk_errorf or __vk_errorv, which choose the object to report
 * it against, build the text and pass it to __vk_log_impl; log_v then finds the instance and
 * delivers the message. While the instance is not yet visible to the application, its create-time
 * messengers are served in place of the ordinary messengers and report callbacks. Without a
 * listener the message is dropped, and the error functions still return the code they were given.
 */
#include "vulkan/runtime/vk_log.h"

#include <cstdio>
#include <cstdlib>

#include "util/log.h"
#include "vulkan/runtime/vk_debug_utils.h"
#include "vulkan/runtime/vk_command_buffer.h"
#include "vulkan/runtime/vk_device.h"
#include "vulkan/runtime/vk_enum_to_str.h"
#include "vulkan/runtime/vk_instance.h"
#include "vulkan/runtime/vk_physical_device.h"
#include "vulkan/runtime/vk_queue.h"

namespace {

// Gives null for an object that has no device and is not itself a physical device, so callers must
// test the result.
vk_physical_device *physical_device_of(const vk_object_base *obj) {
  if (obj->type == VK_OBJECT_TYPE_PHYSICAL_DEVICE)
    return reinterpret_cast<vk_physical_device *>(const_cast<vk_object_base *>(obj));
  return obj->device ? obj->device->physical : nullptr;
}

vk_device *device_of(const vk_object_base *obj) {
  if (obj->type == VK_OBJECT_TYPE_DEVICE) return reinterpret_cast<vk_device *>(const_cast<vk_object_base *>(obj));
  return obj->device;
}

// Goes from the object to its instance by the shortest link its kind has. The cast for an instance
// works because base is the first member of vk_instance. A null object gives null, which makes
// __vk_errorv return without a message.
vk_instance *instance_of(const vk_object_base *obj) {
  if (!obj) return nullptr;
  if (obj->type == VK_OBJECT_TYPE_INSTANCE) return reinterpret_cast<vk_instance *>(const_cast<vk_object_base *>(obj));
  // Instance-level objects without a device (debug callbacks, messengers)
  // name their instance directly.
  if (obj->type != VK_OBJECT_TYPE_PHYSICAL_DEVICE && !obj->device) return obj->instance;
  // Only physical devices and objects with a device get this far.
  vk_physical_device *pdev = physical_device_of(obj);
  return pdev ? pdev->instance : nullptr;
}

// An object the application has no handle for should not be named to it. Turning it into null
// makes __vk_errorv fall back to the instance.
const vk_object_base *visible(const vk_object_base *obj) { return obj && vk_object_is_client_visible(obj) ? obj : nullptr; }

// The object a message about `error` is best reported against.
const vk_object_base *report_object(const vk_object_base *obj, VkResult error) {
  if (!obj) return nullptr;
  // Widens the object to the scope the error concerns: the instance for host memory, layers and
  // extensions, the device for device memory, mapping and object counts, the physical device for
  // features. A command buffer that fails with VK_ERROR_OUT_OF_DEVICE_MEMORY is thus reported
  // against its device. Null means that there is no such owner.
  switch (error) {
  case VK_ERROR_OUT_OF_HOST_MEMORY:
  case VK_ERROR_LAYER_NOT_PRESENT:
  case VK_ERROR_EXTENSION_NOT_PRESENT:
  case VK_ERROR_UNKNOWN: {
    vk_instance *instance = instance_of(obj);
    return instance ? &instance->base : nullptr;
  }
  case VK_ERROR_OUT_OF_DEVICE_MEMORY:
  case VK_ERROR_MEMORY_MAP_FAILED:
  case VK_ERROR_TOO_MANY_OBJECTS: {
    vk_device *device = device_of(obj);
    return device ? &device->base : nullptr;
  }
  case VK_ERROR_FEATURE_NOT_PRESENT: {
    // An instance has no physical device: it is reported against itself.
    if (obj->type == VK_OBJECT_TYPE_INSTANCE) return obj;
    vk_physical_device *pdev = physical_device_of(obj);
    return pdev ? &pdev->base : nullptr;
  }
  default:
    return obj;
  }
}

VkDebugReportFlagsEXT report_flags(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                   VkDebugUtilsMessageTypeFlagsEXT types) {
  if (severity == VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT) return VK_DEBUG_REPORT_DEBUG_BIT_EXT;
  // The severity bits grow with importance: verbose 0x1, info 0x10, warning 0x100, error 0x1000.
  // Verbose is already handled, so anything below warning is info.
  if (severity < VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) return VK_DEBUG_REPORT_INFORMATION_BIT_EXT;
  // The performance type matters only for warnings; a performance message at info level is
  // reported as plain information.
  if (severity == VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT)
    return (types & VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT) ? VK_DEBUG_REPORT_PERFORMANCE_WARNING_BIT_EXT
                                                                      : VK_DEBUG_REPORT_WARNING_BIT_EXT;
  return VK_DEBUG_REPORT_ERROR_BIT_EXT;
}

// Has to agree with the listener tests in log_v. A list missing here would lose errors for its
// listeners, since __vk_errorv gives up before formatting.
bool has_listeners(const vk_instance *instance) {
  return !list_is_empty(&instance->messengers) || !list_is_empty(&instance->report_callbacks) ||
         (!vk_object_is_client_visible(&instance->base) && !list_is_empty(&instance->create_time_messengers));
}

// With an object_count of 0, objects_or_instance is the instance pointer itself. Otherwise it is
// an array of that many object pointers, in which null entries are tolerated.
void log_v(VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT types, int object_count,
           const void **objects_or_instance, const char *file, int line, const char *format, va_list va) {
  vk_instance *instance = nullptr;
  const vk_object_base *const *objects = reinterpret_cast<const vk_object_base *const *>(objects_or_instance);
  if (object_count == 0) {
    instance = static_cast<vk_instance *>(const_cast<void *>(static_cast<const void *>(objects_or_instance)));
  } else {
    // The first non-null object decides the instance. The search stops there, so null entries
    // after it draw no warning.
    const vk_object_base *first = nullptr;
    for (int i = 0; i < object_count; i++) {
      if (!objects[i]) {
        zuna_log(ZUNA_LOG_WARNING, "ZUNA", "vk_log*() called with NULL object\n");
        continue;
      }
      first = objects[i];
      break;
    }
    if (!first) return;
    if (!vk_object_is_client_visible(first))
      zuna_log(ZUNA_LOG_WARNING, "ZUNA", "vk_log*() called with client-invisible object %p of type %s",
               static_cast<const void *>(first), vk_ObjectType_to_str(first->type));
    instance = instance_of(first);
  }
  if (!instance) return;

  const bool visible_instance = vk_object_is_client_visible(&instance->base);
  const bool has_messengers = !list_is_empty(&instance->messengers);
  const bool has_reports = !list_is_empty(&instance->report_callbacks);
  const bool has_create_time = !visible_instance && !list_is_empty(&instance->create_time_messengers);
  if (!has_messengers && !has_reports && !has_create_time) return;

  char *message = nullptr;
  char *location = nullptr;
  // Both strings are allocated, so this waits until a listener is known to exist. If either cannot
  // be made, the message is dropped.
  if (vasprintf(&message, format, va) < 0) return;
  if (asprintf(&location, "%s:%d", file, line) < 0) {
    free(message);
    return;
  }

  if (visible_instance) {
    if (has_messengers) {
      // Objects beyond a small number are not named; messages name one or two.
      VkDebugUtilsObjectNameInfoEXT names[8];
      uint32_t name_count = 0;
      // The label stack of the last named queue and command buffer.
      const vk_label_stack *queue_labels = nullptr, *cmd_labels = nullptr;
      // Null and client-invisible objects take up no slot. The loop ends once eight objects are
      // named, so the labels of a queue further along are not picked up.
      for (int i = 0; i < object_count && name_count < 8; i++) {
        const vk_object_base *obj = objects[i];
        if (!obj || !vk_object_is_client_visible(obj)) continue;
        if (obj->type == VK_OBJECT_TYPE_QUEUE) {
          const vk_label_stack *st = &reinterpret_cast<const vk_queue *>(obj)->labels;
          // A queue with no labels does not displace the stack of one seen earlier.
          if (vk_label_stack_size(st)) queue_labels = st;
        } else if (obj->type == VK_OBJECT_TYPE_COMMAND_BUFFER) {
          const vk_label_stack *st = &reinterpret_cast<const vk_command_buffer *>(obj)->labels;
          if (vk_label_stack_size(st)) cmd_labels = st;
        }
        names[name_count++] = VkDebugUtilsObjectNameInfoEXT{
            .sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT,
            .pNext = nullptr,
            .objectType = obj->type,
            .objectHandle = reinterpret_cast<uint64_t>(obj),
            .pObjectName = obj->debug_name,
        };
      }
      // The struct only borrows the message, location, names and labels. The two strings are freed
      // below, so a callback must copy whatever it wants to keep.
      VkDebugUtilsMessengerCallbackDataEXT data = {
          .sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT,
          .pNext = nullptr,
          .flags = 0,
          .pMessageIdName = location,
          .messageIdNumber = 0,
          .pMessage = message,
          .queueLabelCount = queue_labels ? vk_label_stack_size(queue_labels) : 0,
          .pQueueLabels = queue_labels ? vk_label_stack_data(queue_labels) : nullptr,
          .cmdBufLabelCount = cmd_labels ? vk_label_stack_size(cmd_labels) : 0,
          .pCmdBufLabels = cmd_labels ? vk_label_stack_data(cmd_labels) : nullptr,
          .objectCount = name_count,
          .pObjects = names,
      };
      vk_debug_message(instance, severity, types, &data);
    }
    if (has_reports)
      vk_debug_report(instance, report_flags(severity, types), object_count ? objects[0] : nullptr, 0, 0, location,
                      message);
  } else {
    // The application has no handle to this instance yet, so neither objects nor labels are passed
    // along.
    vk_debug_message_instance(instance, severity, types, location, 0, message);
  }
  free(message);
  free(location);
}

} // namespace

void __vk_log_impl(VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT types,
                   int object_count, const void **objects_or_instance, const char *file, int line, const char *format,
                   ...) {
  va_list va;
  va_start(va, format);
  log_v(severity, types, object_count, objects_or_instance, file, line, format, va);
  va_end(va);
}

// Reports an error and returns the same code on every path, even when formatting fails. The va
// list is used at most once, by the single vasprintf below.
VkResult __vk_errorv(const void *object, VkResult error, const char *file, int line, const char *format, va_list va) {
  const auto *obj = static_cast<const vk_object_base *>(object);
  vk_instance *instance = instance_of(obj);
  // Nothing is formatted when nobody listens.
  if (!instance || !has_listeners(instance)) return error;
  // The result is null if the error's scope has no owner or that owner is not client-visible. An
  // extension refused in vk_instance_init, for instance, targets an instance still under
  // construction, so the message takes the branch without objects.
  const vk_object_base *target = visible(report_object(obj, error));
  const char *name = vk_Result_to_str(error);

  char *message = nullptr;
  // The code's name follows the caller's text, as in "VK_EXT_example not supported
  // (VK_ERROR_EXTENSION_NOT_PRESENT)". Without a format, the name alone is the message.
  if (format) {
    char *text = nullptr;
    if (vasprintf(&text, format, va) < 0) return error;
    int n = asprintf(&message, "%s (%s)", text, name);
    free(text);
    if (n < 0) return error;
  }
  const char *what = message ? message : name;
  if (target) {
    const void *objs[1] = {target};
    // The finished text is passed as an argument to "%s" because it may itself contain percent
    // signs.
    __vk_log_impl(VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT, VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT, 1,
                  objs, file, line, "%s", what);
  } else {
    // The count of 0 tells log_v to read the pointer as the instance, not as an array.
    __vk_log_impl(VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT, VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT, 0,
                  reinterpret_cast<const void **>(instance), file, line, "%s", what);
  }
  free(message);
  return error;
}

// Hands the code back so that a caller can report and assign or return it in one statement, as
// vk_instance_init does for a missing extension.
VkResult __vk_errorf(const void *object, VkResult error, const char *file, int line, const char *format, ...) {
  va_list va;
  va_start(va, format);
  VkResult r = __vk_errorv(object, error, file, line, format, va);
  va_end(va);
  return r;
}
