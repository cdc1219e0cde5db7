// Error reporting: every failing path returns its VkResult through
// __vk_errorf, which tells the application's debug messengers and
// debug-report callbacks of the owning instance (never the system log).
#pragma once

#include <cstdarg>

#include <vulkan/vulkan.h>

struct vk_object_base;

// Reports "<message> (<result name>)" (or the name alone without a format) at
// warning severity against the object that fits the error, and returns the
// error unchanged. `object` is an object head or null.
VkResult __vk_errorf(const void *object, VkResult error, const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
VkResult __vk_errorv(const void *object, VkResult error, const char *file, int line, const char *format,
                     va_list va);

// Routes one message to the instance's listeners. With an object count of 0,
// `objects_or_instance` is the instance itself (or null).
void __vk_log_impl(VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT types,
                   int object_count, const void **objects_or_instance, const char *file, int line, const char *format,
                   ...) __attribute__((format(printf, 7, 8)));

#define vk_error(obj, error) __vk_errorf((obj), (error), __FILE__, __LINE__, nullptr)
#define vk_errorf(obj, error, ...) __vk_errorf((obj), (error), __FILE__, __LINE__, __VA_ARGS__)

#define vk_log_objs(severity, types, count, objs, ...)                                             \
  __vk_log_impl((severity), (types), (count), (objs), __FILE__, __LINE__, __VA_ARGS__)

#define vk_logw_obj(obj, ...)                                                                      \
  do {                                                                                             \
    const void *vk_log_obj_ = (obj);                                                               \
    __vk_log_impl(VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT, VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT, 1, \
                  &vk_log_obj_, __FILE__, __LINE__, __VA_ARGS__);                                  \
  } while (0)
