// The common logical device the driver's device embeds first: enabled
// extensions, the dispatch table, the device-lost state, the timeline and
// submission modes and the driver's hooks.
#pragma once

#include <threads.h>

#include "util/list.h"
#include "util/simple_mtx.h"
#include "vulkan/runtime/vk_rmv_common.h"
#include "vulkan/runtime/vk_dispatch_table.h"
#include "vulkan/runtime/vk_extensions.h"
#include "vulkan/runtime/vk_object.h"
#include "vulkan/runtime/vk_physical_device_features.h"

struct vk_physical_device;
struct vk_command_buffer_ops;
struct vk_sync_wait;
struct vk_sync_signal;

enum vk_device_timeline_mode : uint32_t {
  VK_DEVICE_TIMELINE_MODE_NONE = 0,
  VK_DEVICE_TIMELINE_MODE_EMULATED = 1,
  VK_DEVICE_TIMELINE_MODE_ASSISTED = 2,
  VK_DEVICE_TIMELINE_MODE_NATIVE = 3,
};

enum vk_queue_submit_mode : uint32_t {
  VK_QUEUE_SUBMIT_MODE_IMMEDIATE = 0,
  VK_QUEUE_SUBMIT_MODE_DEFERRED = 1,
  VK_QUEUE_SUBMIT_MODE_THREADED = 2,
  VK_QUEUE_SUBMIT_MODE_THREADED_ON_DEMAND = 3,
};

// Robustness behaviours of a pipeline stage (VkPipelineRobustness*Behavior).
struct vk_pipeline_robustness_state {
  uint32_t storage_buffers;
  uint32_t uniform_buffers;
  uint32_t vertex_inputs;
  uint32_t images;
  bool null_uniform_buffer_descriptor;
  bool null_storage_buffer_descriptor;
  // Hashed and compared as raw bytes: the tail is a member, never padding.
  uint8_t zero[2];
};
static_assert(sizeof(vk_pipeline_robustness_state) == 20);

struct vk_device {
  vk_object_base base;
  VkAllocationCallbacks alloc;
  vk_physical_device *physical;
  vk_device_extension_flags enabled_extensions;
  vk_features enabled_features;
  vk_device_dispatch_table dispatch_table;

  const vk_command_buffer_ops *command_buffer_ops;
  // The driver's hooks into the common acceleration-structure build.
  const struct vk_acceleration_structure_build_ops *as_build_ops;

  // Private data: slot indices start at 1; swapchain and surface handles
  // keep theirs in swapchain_data (handle -> util_sparse_array).
  uint32_t next_private_slot;

  // The device's vk_queues in creation order.
  list_head queues;

  // Grows by one for each loss of the device or of one of its queues.
  int lost_count;
  bool lost_reported;

  // Asks the kernel whether the GPU context was reset; may be null.
  VkResult (*check_status)(vk_device *device);
  VkResult (*get_timestamp)(vk_device *device, uint64_t *timestamp);
  // Small data writes through the command processor (the headers of
  // acceleration-structure builds) and the flush that makes them visible.
  void (*write_buffer_cp)(VkCommandBuffer cmd, uint64_t address, const void *data, uint32_t size);
  void (*flush_buffer_write_cp)(VkCommandBuffer cmd);
  // Fills size / 4 dwords at a GPU address with the value.
  void (*cmd_fill_buffer_addr)(VkCommandBuffer cmd, uint64_t address, uint64_t size, uint32_t value);
  // A one- to three-dimensional dispatch of x × y × z invocations, which need
  // not be multiples of the workgroup size.
  void (*cmd_dispatch_unaligned)(VkCommandBuffer cmd, uint32_t x, uint32_t y, uint32_t z);
  // The frame being recorded, for trace flushes; counted by the present.
  uint32_t current_frame;
  // The memory trace and the capture hook the present calls, under
  // trace_mtx; the trigger flag asks for a capture at the next present.
  vk_memory_trace_state memory_trace_data;
  VkResult (*capture_trace)(VkQueue queue);
  simple_mtx_t trace_mtx;
  bool trace_hotkey_trigger;
  VkTimeDomainKHR calibrate_domain;
  uint64_t device_timestamp_period;
  // Completes a semaphore-only submission on the CPU; null in this system.
  VkResult (*cpu_payload_copy)(vk_device *device, uint32_t wait_count, const struct vk_sync_wait *waits,
                               uint32_t signal_count, const struct vk_sync_signal *signals);

  uint32_t timeline_mode; // vk_device_timeline_mode
  uint32_t submit_mode;   // vk_queue_submit_mode

  mtx_t swapchain_data_lock;
  struct hash_table *swapchain_data;

  // Debug names of swapchains and surfaces (handle -> name).
  mtx_t swapchain_name_lock;
  struct hash_table *swapchain_names;

  bool disable_internal_cache;

  // VK_EXT_device_memory_report callbacks given at creation.
  struct vk_device_memory_report {
    PFN_vkDeviceMemoryReportCallbackEXT callback;
    void *data;
  } *memory_reports;
  uint32_t memory_report_count;

  vk_pipeline_robustness_state default_robustness;
  // Shader-object operations; this driver installs none.
  const struct vk_device_shader_ops *shader_ops;
  // Used by the common pipelines when the application passes no cache; null: no caching.
  struct vk_pipeline_cache *internal_pipeline_cache;
  // Graphics pipelines never compile their stages together.
  bool disable_pipeline_linking;
};

VK_DEFINE_HANDLE_CASTS(vk_device, base, VkDevice, VK_OBJECT_TYPE_DEVICE)

VkResult vk_device_init(vk_device *device, vk_physical_device *physical_device,
                        const vk_device_dispatch_table *dispatch_table, const VkDeviceCreateInfo *create_info,
                        const VkAllocationCallbacks *alloc);
void vk_device_finish(vk_device *device);

// The present's part in tracing: counts the frame and, when the instance
// traces, runs the capture hook at the chosen frame, on the trigger file or
// on the trigger flag.
void vk_device_trace_present(vk_device *device, VkQueue queue);

const char *vk_device_timeline_mode_name(uint32_t mode);

// Marks the device lost and reports the message; always VK_ERROR_DEVICE_LOST.
VkResult _vk_device_set_lost(vk_device *device, const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
#define vk_device_set_lost(device, ...) _vk_device_set_lost(device, __FILE__, __LINE__, __VA_ARGS__)

// Reports a loss recorded (by a queue) but not yet reported.
void _vk_device_report_lost(vk_device *device);

static inline bool vk_device_is_lost_no_report(vk_device *device) {
  return __atomic_load_n(&device->lost_count, __ATOMIC_ACQUIRE) > 0;
}

static inline bool vk_device_is_lost(vk_device *device) {
  if (!vk_device_is_lost_no_report(device)) return false;
  if (!device->lost_reported) _vk_device_report_lost(device);
  return true;
}

// Deferred submission: passes over every queue until none makes progress.
VkResult vk_device_flush(vk_device *device);

VkResult vk_device_get_timestamp(vk_device *device, VkTimeDomainKHR domain, uint64_t *timestamp);

VkResult vk_device_copy_semaphore_payloads(vk_device *device, uint32_t wait_count,
                                           const VkSemaphoreSubmitInfo *waits, uint32_t signal_count,
                                           const VkSemaphoreSubmitInfo *signals, uint32_t fence_count,
                                           const VkFence *fences);
