// The driver's instance and the instance-level entry points the loader
// reaches through vk_icdGetInstanceProcAddr.
#include "zelphi/vulkan/ko_instance.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "util/log.h"
#include "vulkan/runtime/vk_enum_to_str.h"
#include "vulkan/runtime/vk_icd.h"
#include "vulkan/runtime/vk_log.h"
#include "vulkan/wsi/wsi_entrypoints.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_knl.h"

namespace {

// Creates and destroys instances, answers the queries that need none, and finds the GPU for the
// common Vulkan runtime. Creation installs callbacks in the common instance; the runtime later
// calls ko_enumerate_devices, which opens the KGSL node and hands the descriptor to the kernel
// back end, or ko_physical_device_try_create, which rejects DRM devices with a log message. Debug
// flags are read from the environment first and override the options resolved for the application.
constexpr vk_instance_extension_flags supported_instance_extensions() {
  vk_instance_extension_flags f{};
  f.KHR_device_group_creation = true;
  f.KHR_external_fence_capabilities = true;
  f.KHR_external_memory_capabilities = true;
  f.KHR_external_semaphore_capabilities = true;
  f.KHR_get_physical_device_properties2 = true;
  f.EXT_debug_report = true;
  f.EXT_debug_utils = true;
  f.EXT_headless_surface = true;
  return f;
}

// Grows with each successful creation and is not lowered on destruction, so an index is not reused
// while the process runs, short of the counter wrapping.
uint32_t ko_instance_count;

} // namespace

// The same set is reported to applications and checked by vk_instance_init, so the two cannot
// disagree.
const vk_instance_extension_flags ko_instance_extensions_supported = supported_instance_extensions();

// Returns the error it was given, so a caller can log and return in one statement. The instance is
// not used, which lets this run before one is fully set up.
VkResult __vk_startup_errorf(ko_instance *instance, VkResult error, const char *file, int line, const char *format,
                             ...) {
  const char *name = vk_Result_to_str(error);
  if (format) {
    // vsnprintf cuts the message at 255 characters plus the terminator instead of overrunning the
    // buffer.
    char buffer[256];
    va_list va;
    va_start(va, format);
    vsnprintf(buffer, sizeof(buffer), format, va);
    va_end(va);
    zuna_log(ZUNA_LOG_ERROR, "KO", "%s:%d: %s (%s)\n", file, line, buffer, name);
  } else {
    zuna_log(ZUNA_LOG_ERROR, "KO", "%s:%d: %s\n", file, line, name);
  }
  return error;
}

void __ko_finishme(const char *file, int line, const char *format, ...) {
  char buffer[256];
  va_list va;
  va_start(va, format);
  vsnprintf(buffer, sizeof(buffer), format, va);
  va_end(va);
  zuna_log(ZUNA_LOG_ERROR, "KO", "%s:%d: FINISHME: %s\n", file, line, buffer);
}

VKAPI_ATTR VkResult VKAPI_CALL ko_EnumerateInstanceVersion(uint32_t *version) {
  *version = VK_MAKE_API_VERSION(0, 1, 4, 359);
  return VK_SUCCESS;
}

// The driver offers no layers, so the array is left untouched whatever its capacity.
VKAPI_ATTR VkResult VKAPI_CALL ko_EnumerateInstanceLayerProperties(uint32_t *count, VkLayerProperties *properties) {
  *count = 0;
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL ko_EnumerateInstanceExtensionProperties(const char *layer, uint32_t *count,
                                                                      VkExtensionProperties *properties) {
  // With no layers to offer, every layer name is unknown. The error is logged without an object
  // because no instance exists at this point.
  if (layer) return vk_error(nullptr, VK_ERROR_LAYER_NOT_PRESENT);
  return vk_enumerate_instance_extension_properties(&ko_instance_extensions_supported, count, properties);
}

VKAPI_ATTR VkResult VKAPI_CALL ko_CreateInstance(const VkInstanceCreateInfo *info, const VkAllocationCallbacks *alloc,
                                                 VkInstance *out) {
  // Comes first because the ko_debug checks further down depend on it.
  ko_env_init();
  // Chosen before the allocation so that the failure path can free with the same callbacks.
  if (!alloc) alloc = vk_default_allocator();
  // Zeroed memory means fields not set here, such as knl, start as null.
  auto *instance = static_cast<ko_instance *>(
      vk_zalloc(alloc, sizeof(ko_instance), 8, VK_SYSTEM_ALLOCATION_SCOPE_INSTANCE));
  if (!instance) return vk_error(nullptr, VK_ERROR_OUT_OF_HOST_MEMORY);

  vk_instance_dispatch_table dispatch;
  // The table is uninitialised, so the call with true must come first; the window-system entries
  // then fill the remaining gaps without replacing the driver's own.
  vk_instance_dispatch_table_from_entrypoints(&dispatch, &ko_instance_entrypoints, true);
  vk_instance_dispatch_table_from_entrypoints(&dispatch, &wsi_instance_entrypoints, false);

  VkResult result = vk_instance_init(&instance->vk, &ko_instance_extensions_supported, &dispatch, info, alloc);
  if (result != VK_SUCCESS) {
    // A failed initialisation leaves just the allocation to release, so vk_instance_finish is not
    // called.
    vk_free(alloc, instance);
    return vk_error(nullptr, result);
  }

  instance->vk.physical_devices.try_create_for_drm = ko_physical_device_try_create;
  instance->vk.physical_devices.enumerate = ko_enumerate_devices;
  instance->vk.physical_devices.destroy = ko_destroy_physical_device;
  // The atomic add returns the previous count, so the first instance gets index 0 and concurrent
  // creations get different ones. A creation that failed above takes no index.
  instance->instance_idx = __atomic_fetch_add(&ko_instance_count, 1, __ATOMIC_ACQ_REL);

  if (ko_debug(KO_DEBUG_STARTUP)) zuna_log(ZUNA_LOG_INFO, "KO", "Created an instance");

  ucfConfigQuery query = {};
  query.screen = 0;
  query.driver_name = "kovra";
  query.application_name = instance->vk.app_info.app_name;
  query.application_version = instance->vk.app_info.app_version;
  query.engine_name = instance->vk.app_info.engine_name;
  query.engine_version = instance->vk.app_info.engine_version;
  // The query uses app_info, which vk_instance_init filled, so option parsing cannot move ahead of
  // it.
  kovra_parse_ucf_options(&instance->option_cache, &instance->option_info, &query, &instance->options);
  instance->allow_concurrent_binning = instance->options.allow_concurrent_binning;
  instance->autotune_algo = instance->options.autotune_algorithm;
  // The order settles a conflict: with both flags set, the second assignment wins and concurrent
  // binning is on.
  if (ko_debug(KO_DEBUG_NOCB)) instance->allow_concurrent_binning = false;
  if (ko_debug(KO_DEBUG_FORCECB)) instance->allow_concurrent_binning = true;

  *out = ko_instance_to_handle(instance);
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL ko_DestroyInstance(VkInstance _instance, const VkAllocationCallbacks *) {
  VK_FROM_HANDLE(ko_instance, instance, _instance);
  if (!instance) return;
  // Freed with the callbacks given at creation, whatever is passed here.
  VkAllocationCallbacks alloc = instance->vk.alloc;
  ucfDestroyOptionCache(&instance->option_cache);
  ucfDestroyOptionInfo(&instance->option_info);
  vk_instance_finish(&instance->vk);
  // Uses the local copy because the instance's own callbacks lie inside the memory being freed.
  vk_free(&alloc, instance);
}

VkResult ko_enumerate_devices(vk_instance *vk_instance) {
  // The cast relies on vk being the first member of ko_instance.
  auto *instance = reinterpret_cast<ko_instance *>(vk_instance);
  int fd = open(KO_KGSL_DEVICE_PATH, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    // No node, no GPU: the common code takes this as an empty list.
    if (errno == ENOENT) return VK_ERROR_INCOMPATIBLE_DRIVER;
    // Other failures, such as missing permission, are reported as errors because the node exists
    // but cannot be used.
    return vk_errorf(instance, VK_ERROR_INITIALIZATION_FAILED, "failed to open device %s", KO_KGSL_DEVICE_PATH);
  }
  VkResult result = ko_knl_kgsl_load(instance, fd);
  if (result != VK_SUCCESS) {
    // The descriptor is closed here only when loading fails; on success it stays open for the back
    // end.
    close(fd);
    return result;
  }
  if (ko_debug(KO_DEBUG_STARTUP)) zuna_log(ZUNA_LOG_INFO, "KO", "Found compatible device '%s'.", KO_KGSL_DEVICE_PATH);
  return VK_SUCCESS;
}

namespace {
// The render-node bit of a DRM device's available-nodes mask.
constexpr int DRM_NODE_RENDER = 2;
// Mirrors the leading fields of libdrm's drmDevice, so their order and types must match that
// structure.
struct drm_device_view {
  char **nodes;
  int available_nodes;
};
} // namespace

VkResult ko_physical_device_try_create(vk_instance *vk_instance, const void *drm_device, vk_physical_device **out) {
  auto *instance = reinterpret_cast<ko_instance *>(vk_instance);
  const auto *dev = static_cast<const drm_device_view *>(drm_device);
  // The mask has one bit for each node type: 0b101 passes because bit 2 is set, while 0b001 is
  // turned away without a log message.
  if (!(dev->available_nodes & (1 << DRM_NODE_RENDER))) return VK_ERROR_INCOMPATIBLE_DRIVER;
  const char *path = dev->nodes[DRM_NODE_RENDER];
  // Opening the node only decides which message is logged; both outcomes return the same result
  // and leave out unwritten.
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return vk_startup_errorf(instance, VK_ERROR_INCOMPATIBLE_DRIVER, "failed to open device %s", path);
  close(fd);
  // There is no DRM kernel back end.
  return vk_startup_errorf(instance, VK_ERROR_INCOMPATIBLE_DRIVER,
                           "failed to query kernel driver version for device %s", path);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL ko_GetInstanceProcAddr(VkInstance instance, const char *name) {
  return vk_instance_get_proc_addr(vk_instance_from_handle(instance), &ko_instance_entrypoints, name);
}

// Does the same lookup as ko_GetInstanceProcAddr, but C linkage gives it the unmangled name that
// the loader searches for.
extern "C" PFN_vkVoidFunction vk_icdGetInstanceProcAddr(VkInstance instance, const char *name) {
  return vk_instance_get_proc_addr(vk_instance_from_handle(instance), &ko_instance_entrypoints, name);
}
