// Synchronization objects: a vk_sync is a payload whose behaviour comes from
// its type's operations table. Fences, semaphores, submissions and emulated
// timelines all go through the wrappers here.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

struct vk_device;
struct vk_sync;

constexpr uint32_t VK_SYNC_FEATURE_BINARY = 0x1;
constexpr uint32_t VK_SYNC_FEATURE_TIMELINE = 0x2;
constexpr uint32_t VK_SYNC_FEATURE_GPU_WAIT = 0x4;
constexpr uint32_t VK_SYNC_FEATURE_GPU_MULTI_WAIT = 0x8;
constexpr uint32_t VK_SYNC_FEATURE_CPU_WAIT = 0x10;
constexpr uint32_t VK_SYNC_FEATURE_CPU_RESET = 0x20;
constexpr uint32_t VK_SYNC_FEATURE_CPU_SIGNAL = 0x40;
constexpr uint32_t VK_SYNC_FEATURE_WAIT_ANY = 0x80;
constexpr uint32_t VK_SYNC_FEATURE_WAIT_PENDING = 0x100;
constexpr uint32_t VK_SYNC_FEATURE_WAIT_BEFORE_SIGNAL = 0x200;

constexpr uint32_t VK_SYNC_IS_TIMELINE = 0x1;
constexpr uint32_t VK_SYNC_IS_SHAREABLE = 0x2;
constexpr uint32_t VK_SYNC_IS_SHARED = 0x4;

constexpr uint32_t VK_SYNC_WAIT_COMPLETE = 0;
constexpr uint32_t VK_SYNC_WAIT_PENDING = 0x1;
constexpr uint32_t VK_SYNC_WAIT_ANY = 0x2;

struct vk_sync_wait {
  vk_sync *sync;
  VkPipelineStageFlags2 stage_mask;
  uint64_t wait_value;
};

struct vk_sync_signal {
  vk_sync *sync;
  VkPipelineStageFlags2 stage_mask;
  uint64_t signal_value;
};

struct vk_sync_type {
  uint64_t size; // whole object, header included
  uint32_t features;
  VkResult (*init)(vk_device *device, vk_sync *sync, uint64_t initial_value);
  void (*finish)(vk_device *device, vk_sync *sync);
  VkResult (*signal)(vk_device *device, vk_sync *sync, uint64_t value);
  VkResult (*signal_many)(vk_device *device, uint32_t count, const struct vk_sync_signal *signals);
  VkResult (*get_value)(vk_device *device, vk_sync *sync, uint64_t *value);
  VkResult (*reset)(vk_device *device, vk_sync *sync);
  VkResult (*reset_many)(vk_device *device, uint32_t count, vk_sync *const *syncs);
  // Moves src's payload into dst and leaves src reset.
  VkResult (*move)(vk_device *device, vk_sync *dst, vk_sync *src);
  VkResult (*wait)(vk_device *device, vk_sync *sync, uint64_t value, uint32_t wait_flags, uint64_t abs_timeout_ns);
  VkResult (*wait_many)(vk_device *device, uint32_t count, const struct vk_sync_wait *waits, uint32_t wait_flags,
                        uint64_t abs_timeout_ns);
  VkResult (*import_opaque_fd)(vk_device *device, vk_sync *sync, int fd);
  VkResult (*export_opaque_fd)(vk_device *device, vk_sync *sync, int *fd);
  VkResult (*import_sync_file)(vk_device *device, vk_sync *sync, int sync_file);
  VkResult (*export_sync_file)(vk_device *device, vk_sync *sync, int *sync_file);
  // Operating-system handles of other platforms; empty in every type here.
  VkResult (*import_win32_handle)(vk_device *device, vk_sync *sync, void *handle, const wchar_t *name);
  VkResult (*export_win32_handle)(vk_device *device, vk_sync *sync, void **handle);
  VkResult (*set_win32_export_params)(vk_device *device, vk_sync *sync, const void *attributes, uint32_t access,
                                      const wchar_t *name);
};

// The header; the type's payload follows.
struct vk_sync {
  const vk_sync_type *type;
  uint32_t flags;
};

// Header only; every wait on it succeeds at once.
extern const vk_sync_type vk_sync_dummy_type;

static inline bool vk_sync_type_is_dummy(const vk_sync_type *type) { return type == &vk_sync_dummy_type; }

VkResult vk_sync_init(vk_device *device, vk_sync *sync, const vk_sync_type *type, uint32_t flags,
                      uint64_t initial_value);
void vk_sync_finish(vk_device *device, vk_sync *sync);
VkResult vk_sync_create(vk_device *device, const vk_sync_type *type, uint32_t flags, uint64_t initial_value,
                        vk_sync **out);
void vk_sync_destroy(vk_device *device, vk_sync *sync);

VkResult vk_sync_signal(vk_device *device, vk_sync *sync, uint64_t value);
VkResult vk_sync_signal_many(vk_device *device, uint32_t count, const struct vk_sync_signal *signals);
VkResult vk_sync_get_value(vk_device *device, vk_sync *sync, uint64_t *value);
VkResult vk_sync_reset(vk_device *device, vk_sync *sync);
VkResult vk_sync_reset_many(vk_device *device, uint32_t count, vk_sync *const *syncs);
VkResult vk_sync_move(vk_device *device, vk_sync *dst, vk_sync *src);

// Absolute monotonic deadlines in nanoseconds; UINT64_MAX waits forever.
// Both apply ZUNA_VK_MAX_TIMEOUT: a wait it cuts short loses the device.
VkResult vk_sync_wait(vk_device *device, vk_sync *sync, uint64_t value, uint32_t wait_flags, uint64_t abs_timeout_ns);
VkResult vk_sync_wait_many(vk_device *device, uint32_t count, const struct vk_sync_wait *waits, uint32_t wait_flags,
                           uint64_t abs_timeout_ns);
// The multi-wait without the maximum-timeout rule.
VkResult __vk_sync_wait_many(vk_device *device, uint32_t count, const struct vk_sync_wait *waits, uint32_t wait_flags,
                             uint64_t abs_timeout_ns);

VkResult vk_sync_import_opaque_fd(vk_device *device, vk_sync *sync, int fd);
VkResult vk_sync_export_opaque_fd(vk_device *device, vk_sync *sync, int *fd);
// A negative descriptor stands for an already signalled fence.
VkResult vk_sync_import_sync_file(vk_device *device, vk_sync *sync, int sync_file);
VkResult vk_sync_export_sync_file(vk_device *device, vk_sync *sync, int *sync_file);

// Import of a file descriptor into a fence's or semaphore's payload: into
// `permanent`, or, with a `temporary_type`, into a new temporary payload
// that replaces *temporary on success. The descriptor is closed once the
// import succeeded (the object owns it); on failure nothing changes.
VkResult vk_sync_import_payload(vk_device *device, vk_sync *permanent, vk_sync **temporary,
                                const vk_sync_type *temporary_type, bool sync_file, int fd);
// Export of the active payload; a sync file resets the permanent payload
// it came from. Either export drops the temporary payload.
VkResult vk_sync_export_payload(vk_device *device, vk_sync *permanent, vk_sync **temporary, bool sync_file, int *fd);
// The CPU wait of WaitForFences and WaitSemaphores over `count` objects,
// sync_of giving each object's wait, with the device-lost and GPU-status
// checks around it. Relative timeout in nanoseconds.
VkResult vk_sync_wait_objects(vk_device *device, uint32_t count, uint32_t flags, uint64_t timeout_ns,
                              struct vk_sync_wait (*sync_of)(const void *objects, uint32_t i), const void *objects);
