// Memory-trace hooks of buffers, images and events. Stand-in: the memory trace does
// not exist yet, so it is never enabled and the hooks record nothing; the
// trace itself replaces this file.
#pragma once

struct ko_device;
struct ko_buffer;
struct ko_image;
struct ko_event;
struct VkEventCreateInfo;

inline bool ko_rmv_enabled(const ko_device *) { return false; }
inline void ko_rmv_log_buffer_create(ko_device *, ko_buffer *) {}
inline void ko_rmv_log_buffer_destroy(ko_device *, ko_buffer *) {}
inline void ko_rmv_log_buffer_bind(ko_device *, ko_buffer *) {}
inline void ko_rmv_log_image_create(ko_device *, ko_image *) {}
inline void ko_rmv_log_image_destroy(ko_device *, ko_image *) {}
inline void ko_rmv_log_image_bind(ko_device *, ko_image *) {}
inline void ko_rmv_log_event_create(ko_device *, const VkEventCreateInfo *, ko_event *) {}
inline void ko_rmv_log_resource_destroy(ko_device *, ko_event *) {}
