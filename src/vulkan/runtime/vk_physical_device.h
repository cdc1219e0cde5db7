// The common physical device the driver's physical device embeds first: what
// one GPU supports (extensions, features, properties), its command table, and
// the sync types and pipeline-cache object kinds the driver offers.
#pragma once

#include "compiler/spirv/spirv_capabilities.h"
#include "util/list.h"
#include "vulkan/runtime/vk_dispatch_table.h"
#include "vulkan/runtime/vk_extensions.h"
#include "vulkan/runtime/vk_object.h"
#include "vulkan/runtime/vk_physical_device_features.h"
#include "vulkan/runtime/vk_physical_device_properties.h"

struct disk_cache;
struct vk_pipeline_cache_object_ops;
struct vk_sync_type;
struct wsi_device;

struct vk_physical_device {
  vk_object_base base;
  vk_instance *instance;
  // In the instance's physical-device list.
  list_head link;

  vk_device_extension_flags supported_extensions;
  vk_features supported_features;
  vk_properties properties;

  vk_physical_device_dispatch_table dispatch_table;

  // The on-disk shader cache of this GPU; null until the driver creates it.
  struct disk_cache *disk_cache;
  struct wsi_device *wsi_device;

  // Null-terminated; set by the driver after vk_physical_device_init. The
  // order matters: lookups take the first or last type that fits.
  const vk_sync_type *const *supported_sync_types;
  const vk_pipeline_cache_object_ops *const *pipeline_cache_import_ops;
};

VK_DEFINE_HANDLE_CASTS(vk_physical_device, base, VkPhysicalDevice, VK_OBJECT_TYPE_PHYSICAL_DEVICE)

// Zero-fills the common part, copies whichever of the three records is given
// (a missing one stays all zero) and the driver's table, then fills the
// table's empty slots with the runtime's common implementations.
VkResult vk_physical_device_init(vk_physical_device *pdevice, vk_instance *instance,
                                 const vk_device_extension_flags *supported_extensions,
                                 const vk_features *supported_features, const vk_properties *properties,
                                 const vk_physical_device_dispatch_table *dispatch_table);
void vk_physical_device_finish(vk_physical_device *pdevice);

// The SPIR-V capabilities shaders for this device may use, from its
// extensions, features, subgroup and float-control properties and the API
// version its instance was created for.
spirv_capability_set vk_physical_device_get_spirv_capabilities(const vk_physical_device *pdevice);
// How many capabilities any device can be offered at all.
uint32_t vk_spirv_offered_capability_count();
