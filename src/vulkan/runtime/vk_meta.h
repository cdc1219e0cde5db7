// The device's cache of internal objects for meta operations, keyed by
// object type and caller-chosen bytes, and the default rectangle draws.
#pragma once

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "util/simple_mtx.h"

struct hash_table;
struct vk_device;
struct vk_command_buffer;

// Set while this thread creates one of the driver's own pipelines, whose
// modules may use what the driver emulates without offering it.
struct vk_meta_internal_scope {
  vk_meta_internal_scope();
  ~vk_meta_internal_scope();
  static bool active();
};

struct vk_meta_draw_rect {
  uint32_t x0, y0, x1, y1; // x1 and y1 exclusive
  float z;
  uint32_t layer;
};

struct vk_meta_cache_key {
  uint32_t object_type; // VkObjectType
  uint32_t key_size;
  const void *data;
};

struct vk_meta_device {
  struct hash_table *cache;
  futex_mutex cache_lock;
  VkPipelineCache pipeline_cache;
  // Bytes of vertex data one buffer of vk_meta_draw_rects is sized for; 0 puts
  // every rectangle in one buffer.
  uint32_t batch_buffer_limit;
  uint32_t driver_settings[4];

  VkResult (*bind_and_map_buffer)(vk_command_buffer *cmd, vk_meta_device *meta, VkBuffer buffer, void **map_out);
  void (*draw_rects_hook)(vk_command_buffer *cmd, vk_meta_device *meta, uint32_t rect_count,
                          const vk_meta_draw_rect *rects);
  void (*draw_volume_hook)(vk_command_buffer *cmd, vk_meta_device *meta, const vk_meta_draw_rect *rect,
                           uint32_t layer_count);
};

VkResult vk_meta_device_init(vk_device *device, vk_meta_device *meta);
void vk_meta_device_finish(vk_device *device, vk_meta_device *meta);

uint64_t vk_meta_lookup_object(vk_meta_device *meta, VkObjectType type, const void *key_data, size_t key_size);
// Inserts unless the key is cached already; then the given object is
// destroyed and the cached one returned. Continue with the returned handle.
uint64_t vk_meta_cache_object(vk_device *device, vk_meta_device *meta, const void *key_data, size_t key_size,
                              VkObjectType type, uint64_t handle);

VkResult vk_meta_get_pipeline_layout(vk_device *device, vk_meta_device *meta,
                                     const VkDescriptorSetLayoutCreateInfo *desc_info,
                                     const VkPushConstantRange *push_range, const void *key_data, size_t key_size,
                                     VkPipelineLayout *layout_out);
VkResult vk_meta_create_compute_pipeline(vk_device *device, vk_meta_device *meta,
                                         const VkComputePipelineCreateInfo *info, const void *key_data,
                                         size_t key_size, VkPipeline *pipeline_out);
VkResult vk_meta_create_buffer(vk_command_buffer *cmd, vk_meta_device *meta, const VkBufferCreateInfo *info,
                               VkBuffer *buffer_out);

void vk_meta_draw_rects(vk_command_buffer *cmd, vk_meta_device *meta, uint32_t rect_count,
                        const vk_meta_draw_rect *rects);
void vk_meta_draw_volume(vk_command_buffer *cmd, vk_meta_device *meta, const vk_meta_draw_rect *rect,
                         uint32_t layer_count);
