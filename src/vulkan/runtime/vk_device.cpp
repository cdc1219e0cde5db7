/*
 * Common device code: it sets up and tears down the shared device state, tracks device loss,
 * flushes deferred queues and implements entry points that need no driver knowledge. Many of those
 * only wrap old-style arguments in the newer structure and call the newer function through the
 * dispatch table, so a driver implements just that one. vk_device_init has to run first, as it
 * zeroes the whole structure and picks the timeline and submit modes that vk_device_flush relies
 * on. Timestamps and CPU payload copies go through optional hooks on the device and fail with an
 * error when the hook is absent.
 */
#include "vulkan/runtime/vk_device.h"

#include <cstdio>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "util/hash_table.h"
#include "util/u_debug.h"
#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_fence.h"
#include "vulkan/runtime/vk_instance.h"
#include "vulkan/runtime/vk_log.h"
#include "vulkan/runtime/vk_physical_device.h"
#include "vulkan/runtime/vk_queue.h"
#include "vulkan/runtime/vk_semaphore.h"
#include "vulkan/runtime/vk_sync_timeline.h"
#include "vulkan/runtime/vk_util.h"

// Indexed by the numeric timeline mode, so the order has to follow that enum.
static const char *const timeline_mode_names[] = {"NONE", "EMULATED", "ASSISTED", "NATIVE"};

// The argument is unsigned, so one comparison covers every value outside the table: 3 gives NATIVE
// and 4 gives UNKNOWN.
const char *vk_device_timeline_mode_name(uint32_t mode) { return mode <= 3 ? timeline_mode_names[mode] : "UNKNOWN"; }

// Probes a clock by reading it once and discarding the value.
static bool clock_readable(clockid_t id) {
  timespec ts;
  return clock_gettime(id, &ts) == 0;
}

// Derives the robustness defaults from the enabled features, the strongest one winning. With
// robustBufferAccess and robustImageAccess2 enabled, the buffer fields become 2 and the image
// field 3. It must run after the features have been stored.
static void default_robustness(vk_device *device) {
  const vk_features &f = device->enabled_features;
  uint32_t buffers = f.robustBufferAccess2 ? 3 : f.robustBufferAccess ? 2 : 1;
  uint32_t images = f.robustImageAccess2 ? 3 : f.robustImageAccess ? 2 : 1;
  device->default_robustness = {buffers, buffers, buffers, images, f.nullDescriptor, f.nullDescriptor, {0, 0}};
}

VkResult vk_device_init(vk_device *device, vk_physical_device *pdevice, const vk_device_dispatch_table *dispatch_table,
                        const VkDeviceCreateInfo *info, const VkAllocationCallbacks *alloc) {
  // Wipes everything, so a driver must set its hooks, such as get_timestamp or capture_trace,
  // after this call. Later code relies on the zeroes for counts, flags and lazily created tables.
  memset(device, 0, sizeof(*device));
  vk_object_base_init(device, &device->base, VK_OBJECT_TYPE_DEVICE);
  // Copied by value; device-level allocations fall back to the instance's allocator when the
  // application gives none.
  device->alloc = alloc ? *alloc : pdevice->instance->alloc;
  device->physical = pdevice;
  // Without a table, dispatch_table stays zeroed and the caller has to fill it before any entry
  // point here dispatches through it.
  if (dispatch_table) {
    device->dispatch_table = *dispatch_table;
    vk_device_dispatch_table_from_entrypoints(&device->dispatch_table, &vk_common_device_entrypoints, false);
  }

  for (uint32_t i = 0; i < info->enabledExtensionCount; i++) {
    const char *name = info->ppEnabledExtensionNames[i];
    int idx = vk_device_extension_index(name);
    // The negative index of an unknown name is tested first, because it must not reach the arrays.
    // A known extension must then be both supported by the physical device and on the Android
    // allow list.
    if (idx < 0 || !pdevice->supported_extensions.extensions[idx] ||
        !vk_android_allowed_device_extensions.extensions[idx]) {
      VkResult r = vk_errorf(pdevice, VK_ERROR_EXTENSION_NOT_PRESENT, "%s not supported", name);
      // No mutex or allocation exists yet at this point, so the object base is all there is to
      // undo.
      vk_object_base_finish(&device->base);
      return r;
    }
    device->enabled_extensions.extensions[idx] = true;
  }

  // Requested features are checked against the physical device before any is recorded as enabled.
  VkResult result = vk_physical_device_check_device_features(pdevice, info);
  if (result != VK_SUCCESS) {
    vk_object_base_finish(&device->base);
    return result;
  }
  // Features can come from the plain structure or from the pNext chain; both end up in
  // enabled_features.
  if (info->pEnabledFeatures) vk_set_physical_device_features_1_0(&device->enabled_features, info->pEnabledFeatures);
  vk_set_physical_device_features(&device->enabled_features, info->pNext);

  list_inithead(&device->queues);

  // With no timeline type among the supported syncs, these defaults remain: no timelines and
  // immediate submission.
  device->timeline_mode = VK_DEVICE_TIMELINE_MODE_NONE;
  device->submit_mode = VK_QUEUE_SUBMIT_MODE_IMMEDIATE;
  const vk_sync_type *timeline = nullptr;
  // The list ends with a null pointer and may itself be null. If several types support timelines,
  // the last one is used.
  for (const vk_sync_type *const *t = pdevice->supported_sync_types; t && *t; t++)
    if ((*t)->features & VK_SYNC_FEATURE_TIMELINE) timeline = *t;
  if (timeline) {
    // An emulated timeline has no time point to wait on until the signalling submit has happened,
    // so submits are held back and vk_device_flush sends them once they are ready.
    if (vk_sync_type_is_vk_sync_timeline(timeline)) {
      device->timeline_mode = VK_DEVICE_TIMELINE_MODE_EMULATED;
      device->submit_mode = VK_QUEUE_SUBMIT_MODE_DEFERRED;
    } else if (timeline->features & VK_SYNC_FEATURE_WAIT_BEFORE_SIGNAL) {
      // The sync type itself can wait for a signal that is not submitted yet, so immediate
      // submission stays in place.
      device->timeline_mode = VK_DEVICE_TIMELINE_MODE_NATIVE;
    } else {
      device->timeline_mode = VK_DEVICE_TIMELINE_MODE_ASSISTED;
      // Here something has to wait on the CPU until the signalling work is submitted. Unset, the
      // option starts a submit thread only on demand; a true value uses the thread from the start,
      // and any other value submits immediately.
      const char *setting = debug_get_option("ZUNA_VK_ENABLE_SUBMIT_THREAD", nullptr);
      device->submit_mode = !setting                                 ? VK_QUEUE_SUBMIT_MODE_THREADED_ON_DEMAND
                            : debug_parse_bool_option(setting, false) ? VK_QUEUE_SUBMIT_MODE_THREADED
                                                                      : VK_QUEUE_SUBMIT_MODE_IMMEDIATE;
    }
  }

  // From here on a failure has to destroy both mutexes as well, as the out-of-memory path below
  // does.
  mtx_init(&device->swapchain_data_lock, mtx_plain);
  mtx_init(&device->swapchain_name_lock, mtx_plain);

  if (const auto *cc = static_cast<const VkDevicePipelineBinaryInternalCacheControlKHR *>(vk_find_struct_const(
          info->pNext, VK_STRUCTURE_TYPE_DEVICE_PIPELINE_BINARY_INTERNAL_CACHE_CONTROL_KHR)))
    device->disable_internal_cache = cc->disableInternalCache;

  if (device->enabled_extensions.KHR_calibrated_timestamps || device->enabled_extensions.EXT_calibrated_timestamps) {
    // Picks the reference clock for calibration: the raw monotonic clock, then the plain one, and
    // the device's own timestamp if neither can be read.
    device->calibrate_domain = clock_readable(CLOCK_MONOTONIC_RAW) ? VK_TIME_DOMAIN_CLOCK_MONOTONIC_RAW_KHR
                               : clock_readable(CLOCK_MONOTONIC)   ? VK_TIME_DOMAIN_CLOCK_MONOTONIC_KHR
                                                                   : VK_TIME_DOMAIN_DEVICE_KHR;
    // Rounded up so that the reported deviation is not too small: a period of 52.08 ns is stored
    // as 53.
    device->device_timestamp_period = static_cast<uint64_t>(std::ceil(pdevice->properties.timestampPeriod));
  }

  // Counts the report structures first so that one array fits them all, then walks the chain again
  // to fill it. The structure may appear several times in the chain; two of them give two entries
  // in chain order.
  uint32_t reports = 0;
  for (auto *s = static_cast<const VkBaseInStructure *>(info->pNext); s; s = s->pNext)
    reports += s->sType == VK_STRUCTURE_TYPE_DEVICE_DEVICE_MEMORY_REPORT_CREATE_INFO_EXT;
  if (reports) {
    device->memory_reports = static_cast<vk_device::vk_device_memory_report *>(vk_alloc(
        &device->alloc, sizeof(*device->memory_reports) * reports, 8, VK_SYSTEM_ALLOCATION_SCOPE_DEVICE));
    if (!device->memory_reports) {
      mtx_destroy(&device->swapchain_data_lock);
      mtx_destroy(&device->swapchain_name_lock);
      vk_object_base_finish(&device->base);
      return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    for (auto *s = static_cast<const VkBaseInStructure *>(info->pNext); s; s = s->pNext) {
      if (s->sType != VK_STRUCTURE_TYPE_DEVICE_DEVICE_MEMORY_REPORT_CREATE_INFO_EXT) continue;
      auto *r = reinterpret_cast<const VkDeviceDeviceMemoryReportCreateInfoEXT *>(s);
      // The count grows along with the filled entries, so it equals the number of reports once the
      // loop is done.
      device->memory_reports[device->memory_report_count++] = {r->pfnUserCallback, r->pUserData};
    }
  }

  default_robustness(device);
  return VK_SUCCESS;
}

// Called once per present. A capture starts when the configured frame is reached, the trigger file
// exists or the hotkey was pressed; several triggers at once still give a single capture.
void vk_device_trace_present(vk_device *device, VkQueue queue) {
  // Counted even when tracing is off. The count starts at 0 and is raised before the comparison,
  // so the first present is frame 1.
  device->current_frame++;
  const vk_instance *instance = device->physical->instance;
  if (!instance->trace_mode) return;
  simple_mtx_lock(&device->trace_mtx);
  bool frame_trigger = device->current_frame == instance->trace_frame;
  bool file_trigger = false;
  const char *file = instance->trace_trigger_file;
  if (file && access(file, W_OK) == 0) {
    // The file triggers only if it could be removed; otherwise each following present would find
    // it again and capture.
    if (unlink(file) == 0) file_trigger = true;
    else fprintf(stderr, "Could not remove trace trigger file, ignoring\n");
  }
  if ((frame_trigger || file_trigger || device->trace_hotkey_trigger) && device->capture_trace)
    device->capture_trace(queue);
  // Cleared whether or not a capture hook exists, so one key press does not carry over to a later
  // frame.
  device->trace_hotkey_trigger = false;
  simple_mtx_unlock(&device->trace_mtx);
}

// Undoes vk_device_init and releases the tables created lazily since. The base goes last, after
// everything that still uses the device and its allocator.
void vk_device_finish(vk_device *device) {
  vk_memory_trace_finish(device);
  vk_free(&device->alloc, device->memory_reports);
  if (device->swapchain_data) {
    hash_table_foreach(device->swapchain_data, e) util_sparse_array_finish(static_cast<util_sparse_array *>(e->data));
    _zuna_hash_table_destroy(device->swapchain_data, nullptr);
  }
  if (device->swapchain_names) {
    // These strings were duplicated with the device allocator by set_swapchain_name. They are
    // freed before the table, which does not free its values here because no callback is passed.
    hash_table_foreach(device->swapchain_names, e) vk_free(&device->alloc, e->data);
    _zuna_hash_table_destroy(device->swapchain_names, nullptr);
  }
  mtx_destroy(&device->swapchain_data_lock);
  mtx_destroy(&device->swapchain_name_lock);
  vk_object_base_finish(&device->base);
}

static void log_timeline_mode(vk_device *device) {
  const void *obj = device;
  vk_log_objs(VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT, VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT, 1, &obj,
              "Timeline mode is %s.", vk_device_timeline_mode_name(device->timeline_mode));
}

// Debugging aid: with the option set, the process stops at the point where the loss was noticed.
// It is off by default.
static void abort_on_loss(void) {
  if (debug_get_bool_option("ZUNA_VK_ABORT_ON_DEVICE_LOSS", false)) abort();
}

// Marks the device lost and always returns VK_ERROR_DEVICE_LOST, so callers can return its result
// directly. Only the path that finds the count at zero logs the given message.
VkResult _vk_device_set_lost(vk_device *device, const char *file, int line, const char *format, ...) {
  // The loss is already counted. If its details have not been logged yet, this call logs the
  // queues' saved messages instead of its own.
  if (__atomic_load_n(&device->lost_count, __ATOMIC_ACQUIRE) > 0) {
    if (!device->lost_reported) _vk_device_report_lost(device);
    return VK_ERROR_DEVICE_LOST;
  }
  __atomic_add_fetch(&device->lost_count, 1, __ATOMIC_ACQ_REL);
  device->lost_reported = true;
  va_list ap;
  va_start(ap, format);
  __vk_errorv(device, VK_ERROR_DEVICE_LOST, file, line, format, ap);
  va_end(ap);
  log_timeline_mode(device);
  // Comes after the logging, so the reason is written out before the process ends.
  abort_on_loss();
  return VK_ERROR_DEVICE_LOST;
}

// Logs the loss each queue recorded, with the file and line saved at that time rather than this
// location.
void _vk_device_report_lost(vk_device *device) {
  device->lost_reported = true;
  list_for_each_entry(vk_queue, queue, &device->queues, link) {
    // The saved message goes through a %s format, so percent signs in it are not interpreted.
    if (queue->_lost.lost)
      __vk_errorf(queue, VK_ERROR_DEVICE_LOST, queue->_lost.file, queue->_lost.line, "%s", queue->_lost.message);
  }
  log_timeline_mode(device);
}

// Sends deferred submits until no queue can advance. Submitting on one queue can release another:
// if A waits for B, the first pass submits B, the second A, and the third finds nothing and ends
// the loop. In the other submit modes there is nothing to do.
VkResult vk_device_flush(vk_device *device) {
  if (device->submit_mode != VK_QUEUE_SUBMIT_MODE_DEFERRED) return VK_SUCCESS;
  bool progress;
  do {
    progress = false;
    list_for_each_entry(vk_queue, queue, &device->queues, link) {
      uint32_t count;
      VkResult result = vk_queue_flush(queue, &count);
      if (result != VK_SUCCESS) {
        // Every queue of a lost device drops what it holds before the
        // caller frees the syncs of its records.
        list_for_each_entry(vk_queue, other, &device->queues, link) vk_queue_flush(other, nullptr);
        return result;
      }
      progress |= count > 0;
    }
  } while (progress);
  return VK_SUCCESS;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vk_common_GetDeviceProcAddr(VkDevice _device, const char *name) {
  VK_FROM_HANDLE(vk_device, device, _device);
  // A null device or name gives null rather than a crash.
  if (!device || !name) return nullptr;
  const vk_instance *instance = device->physical->instance;
  // The lookup is given the API version and the enabled extensions, so it can hold back functions
  // the application did not enable.
  return vk_device_dispatch_table_get_if_supported(&device->dispatch_table, name, instance->app_info.api_version,
                                                   &instance->enabled_extensions, &device->enabled_extensions);
}

VKAPI_ATTR void VKAPI_CALL vk_common_GetDeviceQueue(VkDevice _device, uint32_t family, uint32_t index,
                                                    VkQueue *out) {
  VK_FROM_HANDLE(vk_device, device, _device);
  // Flags are 0 here, so this finds only queues that were created without flags.
  VkDeviceQueueInfo2 info = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_INFO_2, nullptr, 0, family, index};
  device->dispatch_table.GetDeviceQueue2(_device, &info, out);
}

VKAPI_ATTR void VKAPI_CALL vk_common_GetDeviceQueue2(VkDevice _device, const VkDeviceQueueInfo2 *info, VkQueue *out) {
  VK_FROM_HANDLE(vk_device, device, _device);
  *out = VK_NULL_HANDLE;
  list_for_each_entry(vk_queue, queue, &device->queues, link) {
    // All three values must match. A queue created with flags is therefore not found by family and
    // index alone, and the output stays null.
    if (queue->family_index == info->queueFamilyIndex && queue->queue_index == info->queueIndex &&
        queue->create_flags == info->flags) {
      *out = vk_queue_to_handle(queue);
      return;
    }
  }
}

// Waits for the queues one after another and stops at the first error, leaving the remaining
// queues unwaited.
VKAPI_ATTR VkResult VKAPI_CALL vk_common_DeviceWaitIdle(VkDevice _device) {
  VK_FROM_HANDLE(vk_device, device, _device);
  list_for_each_entry(vk_queue, queue, &device->queues, link) {
    VkResult result = device->dispatch_table.QueueWaitIdle(vk_queue_to_handle(queue));
    if (result != VK_SUCCESS) return result;
  }
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_MapMemory(VkDevice _device, VkDeviceMemory memory, VkDeviceSize offset,
                                                   VkDeviceSize size, VkMemoryMapFlags flags, void **data) {
  VK_FROM_HANDLE(vk_device, device, _device);
  VkMemoryMapInfo info = {VK_STRUCTURE_TYPE_MEMORY_MAP_INFO, nullptr, flags, memory, offset, size};
  return device->dispatch_table.MapMemory2(_device, &info, data);
}

VKAPI_ATTR void VKAPI_CALL vk_common_UnmapMemory(VkDevice _device, VkDeviceMemory memory) {
  VK_FROM_HANDLE(vk_device, device, _device);
  VkMemoryUnmapInfo info = {VK_STRUCTURE_TYPE_MEMORY_UNMAP_INFO, nullptr, 0, memory};
  device->dispatch_table.UnmapMemory2(_device, &info);
}

VKAPI_ATTR void VKAPI_CALL vk_common_GetImageMemoryRequirements(VkDevice _device, VkImage image,
                                                                VkMemoryRequirements *reqs) {
  VK_FROM_HANDLE(vk_device, device, _device);
  VkImageMemoryRequirementsInfo2 info = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2, nullptr, image};
  // The result structure needs its sType set before the call, as the callee may inspect it.
  VkMemoryRequirements2 out = {VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2, nullptr, {}};
  device->dispatch_table.GetImageMemoryRequirements2(_device, &info, &out);
  *reqs = out.memoryRequirements;
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_BindImageMemory(VkDevice _device, VkImage image, VkDeviceMemory memory,
                                                         VkDeviceSize offset) {
  VK_FROM_HANDLE(vk_device, device, _device);
  VkBindImageMemoryInfo info = {VK_STRUCTURE_TYPE_BIND_IMAGE_MEMORY_INFO, nullptr, image, memory, offset};
  return device->dispatch_table.BindImageMemory2(_device, 1, &info);
}

// Bridges two array layouts: the newer function fills larger elements with a header, so they are
// gathered in a temporary array and only the payload is copied out.
VKAPI_ATTR void VKAPI_CALL vk_common_GetImageSparseMemoryRequirements(VkDevice _device, VkImage image,
                                                                      uint32_t *count,
                                                                      VkSparseImageMemoryRequirements *reqs) {
  VK_FROM_HANDLE(vk_device, device, _device);
  VkImageSparseMemoryRequirementsInfo2 info = {VK_STRUCTURE_TYPE_IMAGE_SPARSE_MEMORY_REQUIREMENTS_INFO_2, nullptr,
                                               image};
  // Count query: only the number is wanted, so no array is needed.
  if (!reqs) {
    device->dispatch_table.GetImageSparseMemoryRequirements2(_device, &info, count, nullptr);
    return;
  }
  VkSparseImageMemoryRequirements2 local[8];
  VkSparseImageMemoryRequirements2 *tmp = local;
  // Up to 8 elements fit the stack array; 9 or more go to the heap.
  if (*count > 8) {
    tmp = static_cast<VkSparseImageMemoryRequirements2 *>(
        vk_alloc(&device->alloc, sizeof(*tmp) * *count, 8, VK_SYSTEM_ALLOCATION_SCOPE_COMMAND));
    // The function returns void, so an allocation failure can only be shown as zero requirements.
    if (!tmp) {
      *count = 0;
      return;
    }
  }
  for (uint32_t i = 0; i < *count; i++) tmp[i] = {VK_STRUCTURE_TYPE_SPARSE_IMAGE_MEMORY_REQUIREMENTS_2, nullptr, {}};
  device->dispatch_table.GetImageSparseMemoryRequirements2(_device, &info, count, tmp);
  // Uses the count as the callee left it, which may be smaller than the capacity passed in, so
  // unfilled elements are not copied.
  for (uint32_t i = 0; i < *count; i++) reqs[i] = tmp[i].memoryRequirements;
  if (tmp != local) vk_free(&device->alloc, tmp);
}

// Reports all four peer access kinds whatever heap or device indices are given.
VKAPI_ATTR void VKAPI_CALL vk_common_GetDeviceGroupPeerMemoryFeatures(VkDevice, uint32_t, uint32_t, uint32_t,
                                                                      VkPeerMemoryFeatureFlags *features) {
  *features = VK_PEER_MEMORY_FEATURE_COPY_SRC_BIT | VK_PEER_MEMORY_FEATURE_COPY_DST_BIT |
              VK_PEER_MEMORY_FEATURE_GENERIC_SRC_BIT | VK_PEER_MEMORY_FEATURE_GENERIC_DST_BIT;
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_RegisterCustomBorderColorEXT(VkDevice,
                                                                      const VkSamplerCustomBorderColorCreateInfoEXT *,
                                                                      VkBool32 request_index, uint32_t *index) {
  // An index is written only when the driver was asked to choose one; otherwise the application
  // supplied its own.
  if (request_index) *index = 0;
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL vk_common_UnregisterCustomBorderColorEXT(VkDevice, uint32_t) {}

// Returns the time in nanoseconds: 2 s and 5 ns become 2000000005. The output is untouched on
// failure.
static bool read_clock(clockid_t id, uint64_t *out) {
  timespec ts;
  if (clock_gettime(id, &ts) != 0) return false;
  *out = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
  return true;
}

// Only the device domain needs the device and its hook; the host clocks work with a null device.
VkResult vk_device_get_timestamp(vk_device *device, VkTimeDomainKHR domain, uint64_t *timestamp) {
  switch (domain) {
  case VK_TIME_DOMAIN_DEVICE_KHR:
    if (!device || !device->get_timestamp) return VK_ERROR_FEATURE_NOT_PRESENT;
    return device->get_timestamp(device, timestamp);
  case VK_TIME_DOMAIN_CLOCK_MONOTONIC_KHR:
    return read_clock(CLOCK_MONOTONIC, timestamp) ? VK_SUCCESS : VK_ERROR_FEATURE_NOT_PRESENT;
  case VK_TIME_DOMAIN_CLOCK_MONOTONIC_RAW_KHR:
    return read_clock(CLOCK_MONOTONIC_RAW, timestamp) ? VK_SUCCESS : VK_ERROR_FEATURE_NOT_PRESENT;
  default:
    return VK_ERROR_FEATURE_NOT_PRESENT;
  }
}

// Brackets the samples between two reads of the reference clock, so that their spread is known.
// One failed read fails the whole call, though timestamps may have been written by then.
VKAPI_ATTR VkResult VKAPI_CALL vk_common_GetCalibratedTimestampsKHR(VkDevice _device, uint32_t count,
                                                                    const VkCalibratedTimestampInfoKHR *infos,
                                                                    uint64_t *timestamps, uint64_t *max_deviation) {
  VK_FROM_HANDLE(vk_device, device, _device);
  uint64_t begin = 0, end = 0, max_period = 0;
  bool failed = vk_device_get_timestamp(device, device->calibrate_domain, &begin) != VK_SUCCESS;
  for (uint32_t i = 0; i < count; i++) {
    VkTimeDomainKHR domain = infos[i].timeDomain;
    uint64_t period;
    // A request for the reference clock reuses the opening read, so it adds no error of its own.
    if (domain == device->calibrate_domain) {
      timestamps[i] = begin;
      period = 0;
    } else {
      // Present-stage-local samples need a swapchain of the window-system
      // glue; like any other unknown domain they fail here.
      failed |= vk_device_get_timestamp(device, domain, &timestamps[i]) != VK_SUCCESS;
      period = 1;
    }
    // Device ticks are coarser than a nanosecond clock, so they count with their full period, even
    // when the device is the reference domain.
    if (domain == VK_TIME_DOMAIN_DEVICE_KHR) period = device->device_timestamp_period;
    if (period > max_period) max_period = period;
  }
  failed |= vk_device_get_timestamp(device, device->calibrate_domain, &end) != VK_SUCCESS;
  if (failed) return VK_ERROR_OUT_OF_HOST_MEMORY;
  *max_deviation = (end - begin) + max_period + 1;
  return VK_SUCCESS;
}

// Moves sync payloads from waits to signals on the CPU, without a queue submission. Semaphores and
// fences are first unwrapped to plain syncs, then the payloads are copied, and only on success are
// temporary payloads dropped and timeline points installed.
VkResult vk_device_copy_semaphore_payloads(vk_device *device, uint32_t wait_count,
                                           const VkSemaphoreSubmitInfo *wait_infos, uint32_t signal_count,
                                           const VkSemaphoreSubmitInfo *signal_infos, uint32_t fence_count,
                                           const VkFence *fences) {
  if (!device->cpu_payload_copy) return VK_ERROR_FEATURE_NOT_PRESENT;
  uint32_t total_signals = signal_count + fence_count;
  struct vk_sync_wait wait_local[8];
  struct vk_sync_signal signal_local[8];
  vk_sync_timeline_point *wpoint_local[8], *spoint_local[8];
  // Returns the stack array for up to 8 elements and zeroed heap memory beyond. A count of 0 also
  // gives the stack array, so null always means a failed allocation.
  auto heap = [&](size_t size, uint32_t n, void *local) -> void * {
    return n <= 8 ? local : vk_zalloc(&device->alloc, size * n, 8, VK_SYSTEM_ALLOCATION_SCOPE_COMMAND);
  };
  auto *waits = static_cast<struct vk_sync_wait *>(heap(sizeof(struct vk_sync_wait), wait_count, wait_local));
  auto *signals = static_cast<struct vk_sync_signal *>(heap(sizeof(struct vk_sync_signal), total_signals, signal_local));
  auto **wpoints = static_cast<vk_sync_timeline_point **>(heap(sizeof(void *), wait_count, wpoint_local));
  auto **spoints = static_cast<vk_sync_timeline_point **>(heap(sizeof(void *), total_signals, spoint_local));
  VkResult result = VK_SUCCESS;
  uint32_t nwait = 0, nsignal = 0;
  // Some of the four may have been allocated; the exit label frees whichever came from the heap.
  if (!waits || !signals || !wpoints || !spoints) {
    result = vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
    goto out;
  }
  for (uint32_t i = 0; i < wait_count && result == VK_SUCCESS; i++) {
    VK_FROM_HANDLE(vk_semaphore, sem, wait_infos[i].semaphore);
    // Only timeline semaphores use the value; for a binary semaphore it is forced to 0.
    struct vk_sync_wait w = {vk_semaphore_get_active_sync(sem), wait_infos[i].stageMask,
                      sem->semaphore_type == VK_SEMAPHORE_TYPE_TIMELINE ? wait_infos[i].value : 0};
    vk_sync_timeline_point *point;
    result = vk_sync_wait_unwrap(device, &w, &point);
    // Unwrapping can leave no sync, which means there is nothing left to wait for. Such waits are
    // skipped, so waits and wpoints are packed and no longer line up with wait_infos.
    if (result == VK_SUCCESS && w.sync) {
      wpoints[nwait] = point;
      waits[nwait++] = w;
    }
  }
  for (uint32_t i = 0; i < total_signals && result == VK_SUCCESS; i++) {
    struct vk_sync_signal s;
    if (i < signal_count) {
      VK_FROM_HANDLE(vk_semaphore, sem, signal_infos[i].semaphore);
      bool timeline = sem->semaphore_type == VK_SEMAPHORE_TYPE_TIMELINE;
      // A timeline starts at 0 or above and must strictly increase, so 0 can never be a valid
      // signal value.
      if (timeline && signal_infos[i].value == 0) {
        result = vk_errorf(device, VK_ERROR_UNKNOWN, "Tried to signal a timeline with value 0");
        break;
      }
      s = {vk_semaphore_get_active_sync(sem), signal_infos[i].stageMask, timeline ? signal_infos[i].value : 0};
    } else {
      // Fences follow the semaphores in one index range: with 2 signal semaphores, i = 3 is
      // fences[1].
      VK_FROM_HANDLE(vk_fence, fence, fences[i - signal_count]);
      s = {vk_fence_get_active_sync(fence), VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0};
    }
    vk_sync_timeline_point *point;
    result = vk_sync_signal_unwrap(device, &s, &point);
    if (result == VK_SUCCESS) {
      spoints[nsignal] = point;
      signals[nsignal++] = s;
    }
  }
  if (result == VK_SUCCESS) {
    vk_sync *reset_local[8];
    vk_sync **resets = static_cast<vk_sync **>(heap(sizeof(vk_sync *), nwait, reset_local));
    uint32_t nreset = 0;
    if (!resets) result = vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
    for (uint32_t i = 0; resets && i < nwait; i++) {
      bool also_signalled = false;
      // A sync that is waited on and signalled again must keep the payload copied into it, so it
      // is left out of the reset list.
      for (uint32_t j = 0; j < nsignal; j++) also_signalled |= signals[j].sync == waits[i].sync;
      if (!nsignal || !also_signalled) resets[nreset++] = waits[i].sync;
    }
    if (result == VK_SUCCESS && nwait && nsignal) {
      // Waits until each payload exists, not until its work has completed, since a payload that is
      // not there yet cannot be copied.
      result = vk_sync_wait_many(device, nwait, waits, VK_SYNC_WAIT_PENDING, UINT64_MAX);
      if (result == VK_SUCCESS) result = device->cpu_payload_copy(device, nwait, waits, nsignal, signals);
      // Resetting comes after the copy, because it discards the payloads the copy reads.
      if (result == VK_SUCCESS) result = vk_sync_reset_many(device, nreset, resets);
    } else if (result == VK_SUCCESS && nwait) {
      // With nothing to signal, the waits are consumed by a plain reset.
      result = vk_sync_reset_many(device, nreset, resets);
    } else if (result == VK_SUCCESS) {
      // With no wait left there is no payload to copy, so the signals are set directly.
      result = vk_sync_signal_many(device, nsignal, signals);
    }
    if (resets && resets != reset_local) vk_free(&device->alloc, resets);
  }
  if (result == VK_SUCCESS) {
    // Runs over wait_count, not nwait, because semaphores whose wait was skipped may hold a
    // temporary payload as well.
    for (uint32_t i = 0; i < wait_count; i++)
      vk_semaphore_reset_temporary(device, vk_semaphore_from_handle(wait_infos[i].semaphore));
    for (uint32_t i = 0; i < nsignal; i++) {
      if (spoints[i]) {
        // Installing makes the point part of its timeline. The slot is cleared so that the loop
        // below does not drop the same reference again.
        vk_sync_timeline_point_install(device, spoints[i]);
        spoints[i] = nullptr;
      }
    }
  }
  // Reached on success and failure alike: wait points are always released, and signal points only
  // if they were not installed.
  for (uint32_t i = 0; i < nwait; i++)
    if (wpoints[i]) vk_sync_timeline_point_unref(device, wpoints[i]);
  for (uint32_t i = 0; i < nsignal; i++)
    if (spoints[i]) vk_sync_timeline_point_unref(device, spoints[i]);
out:
  // Comparing with the stack array tells which pointers came from the heap.
  if (waits && waits != wait_local) vk_free(&device->alloc, waits);
  if (signals && signals != signal_local) vk_free(&device->alloc, signals);
  if (wpoints && wpoints != wpoint_local) vk_free(&device->alloc, wpoints);
  if (spoints && spoints != spoint_local) vk_free(&device->alloc, spoints);
  return result;
}
