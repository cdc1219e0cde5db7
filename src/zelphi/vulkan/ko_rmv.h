// The driver's memory-trace loggers: each turns one event of a buffer
// object or resource into tokens of the device's memory trace. Callers test
// ko_rmv_enabled first.
#pragma once

#include <vulkan/vulkan_core.h>

#include "vulkan/runtime/vk_device.h"

struct ko_device;
struct ko_bo;
struct ko_buffer;
struct ko_image;
struct ko_descriptor_pool;
struct ko_device_memory;
struct ko_event;
struct ko_suballoc_bo;

bool ko_rmv_enabled(const ko_device *device);

// Starts the trace of a device (when the instance traces "rmv") and ends it.
void ko_memory_trace_init(ko_device *device);
void ko_memory_trace_finish(ko_device *device);
// The device's capture hook; the failure of a capture is its result.
VkResult capture_trace(VkQueue queue);
// The wrappers logged around the driver's commands, ahead of its own.
extern const vk_device_entrypoint_table ko_rmv_device_entrypoints;

void ko_rmv_log_bo_allocate(ko_device *device, ko_bo *bo);
void ko_rmv_log_bo_destroy(ko_device *device, ko_bo *bo);
void ko_rmv_log_bo_map(ko_device *device, ko_bo *bo);
void ko_rmv_log_bo_unmap(ko_device *device, ko_bo *bo);
void ko_rmv_log_heap_create(ko_device *device, const VkMemoryAllocateInfo *info, ko_device_memory *memory);
void ko_rmv_log_buffer_create(ko_device *device, ko_buffer *buffer);
void ko_rmv_log_buffer_bind(ko_device *device, ko_buffer *buffer);
void ko_rmv_log_image_create(ko_device *device, ko_image *image);
void ko_rmv_log_image_bind(ko_device *device, ko_image *image);
void ko_rmv_log_cmd_buffer_bo_create(ko_device *device, ko_bo *bo);
void ko_rmv_log_cmd_buffer_suballoc_bo_create(ko_device *device, ko_suballoc_bo *suballoc);
void ko_rmv_log_descriptor_pool_create(ko_device *device, const VkDescriptorPoolCreateInfo *info,
                                       ko_descriptor_pool *pool);
void ko_rmv_log_event_create(ko_device *device, const VkEventCreateInfo *info, ko_event *event);
// Query pools and pipelines, named by their object with what the trace
// reads of them: occlusion, pipeline-statistics and stream-output pools
// only; a pipeline's active stages and its program memory (may be null).
void ko_rmv_log_query_pool_create(ko_device *device, const void *pool, VkQueryType type, const ko_bo *bo);
void ko_rmv_log_pipeline_create(ko_device *device, const void *pipeline, VkShaderStageFlags stages,
                                const ko_suballoc_bo *program);
inline void ko_rmv_log_graphics_pipeline_create(ko_device *device, const void *pipeline, VkShaderStageFlags stages,
                                                const ko_suballoc_bo *program) {
  ko_rmv_log_pipeline_create(device, pipeline, stages, program);
}
inline void ko_rmv_log_compute_pipeline_create(ko_device *device, const void *pipeline, VkShaderStageFlags stages,
                                               const ko_suballoc_bo *program) {
  ko_rmv_log_pipeline_create(device, pipeline, stages, program);
}
void ko_rmv_log_internal_resource_create(ko_device *device, ko_bo *bo);
void ko_rmv_log_resource_name(ko_device *device, const void *object, const char *name);
// Any logged object, keyed by its address.
void ko_rmv_log_resource_destroy(ko_device *device, const void *object);
inline void ko_rmv_log_buffer_destroy(ko_device *device, ko_buffer *buffer) {
  ko_rmv_log_resource_destroy(device, buffer);
}
inline void ko_rmv_log_image_destroy(ko_device *device, ko_image *image) { ko_rmv_log_resource_destroy(device, image); }
