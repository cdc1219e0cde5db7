// The common instance the driver's instance embeds first: application info,
// enabled extensions, the dispatch table, debug messengers and the lazily
// enumerated physical devices.
#pragma once

#include <threads.h>

#include "util/list.h"
#include "vulkan/runtime/vk_dispatch_table.h"
#include "vulkan/runtime/vk_extensions.h"
#include "vulkan/runtime/vk_object.h"

struct vk_physical_device;

// ZUNA_VK_TRACE flags.
enum vk_trace_mode : uint64_t {
  VK_TRACE_MODE_RMV = 1ull << 0,
};

struct vk_instance {
  vk_object_base base;
  VkAllocationCallbacks alloc;

  struct {
    char *app_name;
    uint32_t app_version;
    char *engine_name;
    uint32_t engine_version;
    // The core version that gates command lookup; 1.0 when none was given.
    uint32_t api_version;
  } app_info;

  const vk_instance_extension_flags *supported_extensions;
  vk_instance_extension_flags enabled_extensions;

  vk_instance_dispatch_table dispatch_table;

  mtx_t report_lock;
  list_head report_callbacks;

  // Messengers from the create-info chain, used while the instance is made.
  list_head create_time_messengers;
  mtx_t messenger_lock;
  list_head messengers;

  struct {
    list_head list;
    bool enumerated;
    VkResult (*enumerate)(vk_instance *instance);
    VkResult (*try_create_for_drm)(vk_instance *instance, const void *drm_device, vk_physical_device **out);
    void (*destroy)(vk_physical_device *pdevice);
    mtx_t mutex;
  } physical_devices;

  uint64_t trace_mode;
  uint32_t trace_frame;
  const char *trace_trigger_file;
  bool trace_per_submit;
};

VK_DEFINE_HANDLE_CASTS(vk_instance, base, VkInstance, VK_OBJECT_TYPE_INSTANCE)

// The allocator is never null: drivers pass vk_default_allocator() when the
// application gives none.
VkResult vk_instance_init(vk_instance *instance, const vk_instance_extension_flags *supported_extensions,
                          const vk_instance_dispatch_table *dispatch_table, const VkInstanceCreateInfo *create_info,
                          const VkAllocationCallbacks *alloc);
void vk_instance_finish(vk_instance *instance);

VkResult vk_enumerate_instance_extension_properties(const vk_instance_extension_flags *supported_extensions,
                                                    uint32_t *count, VkExtensionProperties *properties);

// The instance-level lookup; `entrypoints` is the driver's own table, which
// answers the global commands.
PFN_vkVoidFunction vk_instance_get_proc_addr(const vk_instance *instance, const vk_instance_entrypoint_table *entrypoints,
                                             const char *name);
PFN_vkVoidFunction vk_instance_get_physical_device_proc_addr(const vk_instance *instance, const char *name);

extern "C" {
VKAPI_ATTR VkResult VKAPI_CALL vk_icdNegotiateLoaderICDInterfaceVersion(uint32_t *version);
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vk_icdGetPhysicalDeviceProcAddr(VkInstance instance, const char *name);
}

// The loader-interface version agreed with the loader (7 at most).
extern uint32_t vk_icd_version;
