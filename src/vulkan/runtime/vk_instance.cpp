/*
 * Builds and tears down the common instance object and answers the instance-level entry points
 * around it. vk_instance_init creates the messengers from the create-info chain first, so that
 * later failures in the same call can be reported, then checks version and extensions, fills the
 * dispatch table and makes the locks. The driver's physical-device hooks are cleared by init and
 * so have to be set after it; devices are then found on the first enumeration call and destroyed
 * in vk_instance_finish. Command lookup filters by the API version and extensions that init
 * recorded.
 */
#include "vulkan/runtime/vk_instance.h"

#include "compiler/glsl_types.h"

#include <cstring>

#include "util/os_misc.h"
#include "util/u_debug.h"
#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_debug_utils.h"
#include "vulkan/runtime/vk_log.h"
#include "vulkan/runtime/vk_outarray.h"
#include "vulkan/runtime/vk_physical_device.h"

// Starts at the highest loader interface version offered here; the negotiation below can lower it
// but does not raise it.
uint32_t vk_icd_version = 7;

namespace {

// The null name ends the table, so new trace names go before it.
const debug_control trace_options[] = {
    {"rmv", VK_TRACE_MODE_RMV},
    {nullptr, 0},
};

// The _safe iterator is needed because each messenger is unlinked and destroyed while the list is
// walked. An empty list is fine, but its head must already be initialised.
void destroy_messengers(list_head *list) {
  list_for_each_entry_safe(vk_debug_utils_messenger, m, list, link) {
    list_del(&m->link);
    vk_debug_utils_messenger_destroy(m);
  }
}

// Adds at the tail, so messengers keep the order of the create-info chain. On failure nothing is
// linked, and those added earlier are left for the caller to destroy.
VkResult add_create_time_messenger(vk_instance *instance, const VkDebugUtilsMessengerCreateInfoEXT *info,
                                   const VkAllocationCallbacks *alloc) {
  vk_debug_utils_messenger *m = vk_debug_utils_messenger_create(instance, alloc, info);
  if (!m) return vk_error(instance, VK_ERROR_OUT_OF_HOST_MEMORY);
  list_addtail(&m->link, &instance->create_time_messengers);
  return VK_SUCCESS;
}

// Vulkan packs the patch in bits 0-11, the minor in 12-21, the major in 22-28 and the variant
// above. The shift drops the patch and the 17-bit mask drops the variant, so any 1.0 gives 0x400
// and any 1.3 gives 0x403.
uint32_t major_minor(uint32_t version) { return (version >> 12) & 0x1ffff; }

// The lock is held across the driver's hook, so two threads cannot both fill the list. The mutex
// is a plain one, so the hook must not enumerate the same instance again.
VkResult enumerate_once(vk_instance *instance) {
  mtx_lock(&instance->physical_devices.mutex);
  VkResult result = VK_SUCCESS;
  if (!instance->physical_devices.enumerated) {
    // Without a hook the list stays empty and still counts as enumerated.
    if (instance->physical_devices.enumerate) {
      result = instance->physical_devices.enumerate(instance);
      // A driver that finds no GPU answers "incompatible": that is an empty
      // list, and it is not asked again.
      if (result == VK_ERROR_INCOMPATIBLE_DRIVER) result = VK_SUCCESS;
    }
    // Any other error leaves the flag clear, so the next call runs the hook again.
    if (result == VK_SUCCESS) instance->physical_devices.enumerated = true;
  }
  mtx_unlock(&instance->physical_devices.mutex);
  return result;
}

} // namespace

// A failed init cleans up its messengers, locks and names itself. vk_instance_finish may follow
// only a successful one, because it destroys three mutexes and drops a type reference that a
// failed init does not leave behind.
VkResult vk_instance_init(vk_instance *instance, const vk_instance_extension_flags *supported_extensions,
                          const vk_instance_dispatch_table *dispatch_table, const VkInstanceCreateInfo *info,
                          const VkAllocationCallbacks *alloc) {
  // Clears every field, the physical-device hooks included, so anything the driver sets before
  // this call is lost.
  memset(instance, 0, sizeof(*instance));
  vk_object_base_instance_init(instance, &instance->base, VK_OBJECT_TYPE_INSTANCE);
  // Copied by value, so vk_instance_finish can free with the same callbacks after the caller's
  // struct is gone.
  instance->alloc = *alloc;
  list_inithead(&instance->create_time_messengers);
  // The other lists are set up below; until then they must read as empty
  // to the error reporter.
  list_inithead(&instance->messengers);
  list_inithead(&instance->report_callbacks);
  list_inithead(&instance->physical_devices.list);

  // The chain may hold several messenger structs, and each one becomes its own messenger; other
  // structure types are skipped.
  for (const auto *s = static_cast<const VkBaseInStructure *>(info->pNext); s; s = s->pNext) {
    if (s->sType != VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT) continue;
    VkResult r = add_create_time_messenger(instance, reinterpret_cast<const VkDebugUtilsMessengerCreateInfoEXT *>(s),
                                           alloc);
    // The messengers are the only thing to undo at this point, so this returns directly and does
    // not jump to the shared cleanup.
    if (r != VK_SUCCESS) {
      destroy_messengers(&instance->create_time_messengers);
      return r;
    }
  }

  // EnumerateInstanceVersion arrived with Vulkan 1.1, so a driver table without it means a 1.0
  // implementation.
  uint32_t instance_version = VK_API_VERSION_1_0;
  if (dispatch_table->EnumerateInstanceVersion) dispatch_table->EnumerateInstanceVersion(&instance_version);

  instance->app_info.api_version = 0;
  if (const VkApplicationInfo *app = info->pApplicationInfo) {
    instance->app_info.app_name = vk_strdup(alloc, app->pApplicationName, VK_SYSTEM_ALLOCATION_SCOPE_INSTANCE);
    instance->app_info.app_version = app->applicationVersion;
    instance->app_info.engine_name = vk_strdup(alloc, app->pEngineName, VK_SYSTEM_ALLOCATION_SCOPE_INSTANCE);
    instance->app_info.engine_version = app->engineVersion;
    instance->app_info.api_version = app->apiVersion;
  }
  // Covers both a missing VkApplicationInfo and an apiVersion of 0, which Vulkan treats as 1.0.
  if (instance->app_info.api_version == 0) instance->app_info.api_version = VK_API_VERSION_1_0;

  // The version check ignores the patch number: on a 1.0 implementation an application asking for
  // 1.0.5 passes, while one asking for 1.1 gives 0x401 and is refused.
  VkResult result = VK_SUCCESS;
  // Only a 1.0 implementation refuses: it cannot serve any other version.
  if (major_minor(instance_version) == 0x400 && major_minor(instance->app_info.api_version) != 0x400) {
    result = VK_ERROR_INCOMPATIBLE_DRIVER;
    goto fail;
  }

  instance->supported_extensions = supported_extensions;
  for (uint32_t i = 0; i < info->enabledExtensionCount; i++) {
    const char *name = info->ppEnabledExtensionNames[i];
    int idx = vk_instance_extension_index(name);
    // An extension must be known to the runtime, supported by the driver and on the Android list.
    // The sign of idx is tested first, because a negative value must not index the arrays.
    if (idx < 0 || !supported_extensions->extensions[idx] || !vk_android_allowed_instance_extensions.extensions[idx]) {
      result = vk_errorf(instance, VK_ERROR_EXTENSION_NOT_PRESENT, "%s not supported", name);
      goto fail;
    }
    instance->enabled_extensions.extensions[idx] = true;
  }

  instance->dispatch_table = *dispatch_table;
  vk_instance_dispatch_table_from_entrypoints(&instance->dispatch_table, &vk_common_instance_entrypoints, false);

  if (mtx_init(&instance->report_lock, mtx_plain) != thrd_success) {
    result = vk_error(instance, VK_ERROR_INITIALIZATION_FAILED);
    goto fail;
  }
  // The cleanup at fail does not touch the locks, so each failure from here on first destroys the
  // mutexes already made.
  if (mtx_init(&instance->messenger_lock, mtx_plain) != thrd_success) {
    mtx_destroy(&instance->report_lock);
    result = vk_error(instance, VK_ERROR_INITIALIZATION_FAILED);
    goto fail;
  }
  if (mtx_init(&instance->physical_devices.mutex, mtx_plain) != thrd_success) {
    mtx_destroy(&instance->messenger_lock);
    mtx_destroy(&instance->report_lock);
    result = vk_error(instance, VK_ERROR_INITIALIZATION_FAILED);
    goto fail;
  }

  instance->trace_mode = parse_debug_string(os_get_option("ZUNA_VK_TRACE"), trace_options);
  instance->trace_per_submit = debug_get_bool_option("ZUNA_VK_TRACE_PER_SUBMIT", false);
  // Per-submit tracing skips the frame and trigger settings, which then keep the 0 and null from
  // the memset.
  if (!instance->trace_per_submit) {
    // When the option is unset, the default of -1 is stored as 0xffffffff.
    instance->trace_frame = static_cast<uint32_t>(debug_get_num_option("ZUNA_VK_TRACE_FRAME", -1));
    // A path named by a setting is honoured only for a process that runs
    // with its own identity.
    if (os_process_ids_match()) instance->trace_trigger_file = os_get_option_cached("ZUNA_VK_TRACE_TRIGGER");
  }
  // Shaders of every device of this instance intern their types here.
  glsl_type_singleton_init_or_ref();
  // The type reference is taken after the last step that can fail, so the fail path has none to
  // drop.
  return VK_SUCCESS;

fail:
  // Only create-time messengers can exist here, since the application has no handle yet with which
  // to add others.
  destroy_messengers(&instance->create_time_messengers);
  vk_free(alloc, instance->app_info.app_name);
  vk_free(alloc, instance->app_info.engine_name);
  instance->app_info.app_name = instance->app_info.engine_name = nullptr;
  return result;
}

void vk_instance_finish(vk_instance *instance) {
  // Devices go first, while the instance's locks, messengers and allocator still exist. The driver
  // must have set the destroy hook if the list holds any device.
  list_for_each_entry_safe(vk_physical_device, pdev, &instance->physical_devices.list, link) {
    list_del(&pdev->link);
    instance->physical_devices.destroy(pdev);
  }
  destroy_messengers(&instance->messengers);
  destroy_messengers(&instance->create_time_messengers);
  mtx_destroy(&instance->report_lock);
  mtx_destroy(&instance->messenger_lock);
  mtx_destroy(&instance->physical_devices.mutex);
  vk_free(&instance->alloc, instance->app_info.app_name);
  vk_free(&instance->alloc, instance->app_info.engine_name);
  glsl_type_singleton_decref();
  vk_object_base_finish(&instance->base);
}

// Follows the Vulkan two-call pattern: with null properties only the count is returned, otherwise
// up to *count entries are filled and the status is VK_INCOMPLETE if some did not fit. The two
// filters match those in vk_instance_init, so an extension listed here can also be enabled.
VkResult vk_enumerate_instance_extension_properties(const vk_instance_extension_flags *supported, uint32_t *count,
                                                    VkExtensionProperties *properties) {
  vk_outarray<VkExtensionProperties> out(properties, count);
  for (int i = 0; i < VK_INSTANCE_EXTENSION_COUNT; i++) {
    if (!supported->extensions[i] || !vk_android_allowed_instance_extensions.extensions[i]) continue;
    if (VkExtensionProperties *p = out.append()) *p = vk_instance_extensions[i];
  }
  return out.status();
}

// Global commands are answered before the null-instance test, because an application needs them
// before it has an instance. Other names are tried as instance, then physical-device, then device
// commands; null means that no table offers the name at this version with these extensions.
PFN_vkVoidFunction vk_instance_get_proc_addr(const vk_instance *instance, const vk_instance_entrypoint_table *entrypoints,
                                             const char *name) {
  if (!name) return nullptr;
// GLOBAL(CreateInstance) compares name with "vkCreateInstance" and returns
// entrypoints->CreateInstance.
#define GLOBAL(cmd)                                                                                \
  if (strcmp(name, "vk" #cmd) == 0) return reinterpret_cast<PFN_vkVoidFunction>(entrypoints->cmd)
  GLOBAL(EnumerateInstanceExtensionProperties);
  GLOBAL(EnumerateInstanceLayerProperties);
  GLOBAL(EnumerateInstanceVersion);
  GLOBAL(CreateInstance);
  GLOBAL(GetInstanceProcAddr);
#undef GLOBAL
  if (strcmp(name, "vk_icdNegotiateLoaderICDInterfaceVersion") == 0)
    return reinterpret_cast<PFN_vkVoidFunction>(vk_icdNegotiateLoaderICDInterfaceVersion);
  if (strcmp(name, "vk_icdGetPhysicalDeviceProcAddr") == 0)
    return reinterpret_cast<PFN_vkVoidFunction>(vk_icdGetPhysicalDeviceProcAddr);
  if (!instance) return nullptr;

  const uint32_t version = instance->app_info.api_version;
  const vk_instance_extension_flags *exts = &instance->enabled_extensions;
  if (PFN_vkVoidFunction f = vk_instance_dispatch_table_get_if_supported(&instance->dispatch_table, name, version, exts))
    return f;
  if (PFN_vkVoidFunction f =
          vk_physical_device_dispatch_table_get_if_supported(&vk_physical_device_trampolines, name, version, exts))
    return f;
  // No device is known here, so there is no set of enabled device extensions to pass.
  return vk_device_dispatch_table_get_if_supported(&vk_device_trampolines, name, version, exts, nullptr);
}

// Searches the physical-device commands alone, so an instance or device command gives null; the
// loader uses this to tell the kinds apart.
PFN_vkVoidFunction vk_instance_get_physical_device_proc_addr(const vk_instance *instance, const char *name) {
  if (!instance || !name) return nullptr;
  return vk_physical_device_dispatch_table_get_if_supported(&vk_physical_device_trampolines, name,
                                                            instance->app_info.api_version,
                                                            &instance->enabled_extensions);
}

// Settles on the smaller of the two versions: a loader offering 5 gets 5, one offering 9 gets 7.
// The lowered value is kept, so an offer of 6 after one of 5 still yields 5.
extern "C" VKAPI_ATTR VkResult VKAPI_CALL vk_icdNegotiateLoaderICDInterfaceVersion(uint32_t *version) {
  if (*version < vk_icd_version) vk_icd_version = *version;
  *version = vk_icd_version;
  return VK_SUCCESS;
}

extern "C" VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vk_icdGetPhysicalDeviceProcAddr(VkInstance instance,
                                                                                    const char *name) {
  return vk_instance_get_physical_device_proc_addr(vk_instance_from_handle(instance), name);
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_EnumeratePhysicalDevices(VkInstance _instance, uint32_t *count,
                                                                  VkPhysicalDevice *devices) {
  VK_FROM_HANDLE(vk_instance, instance, _instance);
  // A failed enumeration returns before count or devices is written.
  VkResult result = enumerate_once(instance);
  if (result != VK_SUCCESS) return result;
  vk_outarray<VkPhysicalDevice> out(devices, count);
  list_for_each_entry(vk_physical_device, pdev, &instance->physical_devices.list, link) {
    if (VkPhysicalDevice *p = out.append()) *p = vk_physical_device_to_handle(pdev);
  }
  return out.status();
}

// Reports each physical device as a group of its own, so the number of groups equals the number of
// devices.
VKAPI_ATTR VkResult VKAPI_CALL vk_common_EnumeratePhysicalDeviceGroups(VkInstance _instance, uint32_t *count,
                                                                       VkPhysicalDeviceGroupProperties *groups) {
  VK_FROM_HANDLE(vk_instance, instance, _instance);
  VkResult result = enumerate_once(instance);
  if (result != VK_SUCCESS) return result;
  vk_outarray<VkPhysicalDeviceGroupProperties> out(groups, count);
  list_for_each_entry(vk_physical_device, pdev, &instance->physical_devices.list, link) {
    if (VkPhysicalDeviceGroupProperties *g = out.append()) {
      // Fields are set one by one rather than by assigning a whole struct, which keeps the
      // caller's sType and pNext intact.
      g->physicalDeviceCount = 1;
      memset(g->physicalDevices, 0, sizeof(g->physicalDevices));
      g->physicalDevices[0] = vk_physical_device_to_handle(pdev);
      g->subsetAllocation = VK_FALSE;
    }
  }
  return out.status();
}
