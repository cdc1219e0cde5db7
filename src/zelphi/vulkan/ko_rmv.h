// Memory-trace hooks of buffers, images, descriptor pools and events.
// Stand-in: the memory trace does not exist yet, so it is never enabled and
// the hooks record nothing; the trace itself replaces this file.
#pragma once

#include <vulkan/vulkan_core.h>

struct ko_device;
struct ko_buffer;
struct ko_image;
struct ko_descriptor_pool;
struct vk_object_base;
struct ko_event;
struct VkEventCreateInfo;

inline bool ko_rmv_enabled(const ko_device *) { return false; }
inline void ko_rmv_log_buffer_create(ko_device *, ko_buffer *) {}
inline void ko_rmv_log_buffer_destroy(ko_device *, ko_buffer *) {}
inline void ko_rmv_log_buffer_bind(ko_device *, ko_buffer *) {}
inline void ko_rmv_log_image_create(ko_device *, ko_image *) {}
inline void ko_rmv_log_image_destroy(ko_device *, ko_image *) {}
inline void ko_rmv_log_image_bind(ko_device *, ko_image *) {}
inline void ko_rmv_log_descriptor_pool_create(ko_device *, const VkDescriptorPoolCreateInfo *, ko_descriptor_pool *) {}
inline void ko_rmv_log_resource_destroy(ko_device *, vk_object_base *) {}
inline void ko_rmv_log_event_create(ko_device *, const VkEventCreateInfo *, ko_event *) {}
inline void ko_rmv_log_resource_destroy(ko_device *, ko_event *) {}
