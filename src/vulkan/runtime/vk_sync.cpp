/*
 * Dispatches operations on sync objects through their type's table and supplies fallbacks where a
 * type fills only part of it. Batched signals, resets and waits go to the type's batch slot when
 * the items share one type, and otherwise run one at a time. vk_sync_wait and vk_sync_wait_many
 * first pass through wait_with_max_timeout, which may shorten the deadline and mark the device
 * lost. The payload import and export choose between a permanent and a temporary sync, and
 * vk_sync_wait_objects turns a relative timeout into a deadline for the whole wait.
 */
#include "vulkan/runtime/vk_sync.h"

#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "util/os_time.h"
#include "util/u_debug.h"
#include "vulkan/runtime/vk_device.h"
#include "vulkan/runtime/vk_log.h"
#include "vulkan/runtime/vk_physical_device.h"

static VkResult dummy_init(vk_device *, vk_sync *, uint64_t) { return VK_SUCCESS; }
static void dummy_finish(vk_device *, vk_sync *) {}
static VkResult dummy_wait_many(vk_device *, uint32_t, const struct vk_sync_wait *, uint32_t, uint64_t) {
  return VK_SUCCESS;
}

// The slots left out are null, so the wrappers below answer a signal or reset with
// VK_ERROR_FEATURE_NOT_PRESENT, and single_wait falls through to wait_many.
const vk_sync_type vk_sync_dummy_type = {
    .size = sizeof(vk_sync),
    .features = VK_SYNC_FEATURE_BINARY | VK_SYNC_FEATURE_GPU_WAIT | VK_SYNC_FEATURE_CPU_WAIT |
                VK_SYNC_FEATURE_WAIT_ANY | VK_SYNC_FEATURE_WAIT_PENDING,
    .init = dummy_init,
    .finish = dummy_finish,
    .wait_many = dummy_wait_many,
};

VkResult vk_sync_init(vk_device *device, vk_sync *sync, const vk_sync_type *type, uint32_t flags,
                      uint64_t initial_value) {
  // This clears the payload as well as the header, so the storage must hold type->size bytes. The
  // header is filled in before init runs, so init can rely on the type and flags.
  memset(sync, 0, type->size);
  sync->type = type;
  sync->flags = flags;
  return type->init(device, sync, initial_value);
}

void vk_sync_finish(vk_device *device, vk_sync *sync) { sync->type->finish(device, sync); }

VkResult vk_sync_create(vk_device *device, const vk_sync_type *type, uint32_t flags, uint64_t initial_value,
                        vk_sync **out) {
  auto *sync = static_cast<vk_sync *>(vk_alloc(&device->alloc, type->size, 8, VK_SYSTEM_ALLOCATION_SCOPE_DEVICE));
  if (!sync) return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
  VkResult result = vk_sync_init(device, sync, type, flags, initial_value);
  if (result != VK_SUCCESS) {
    // finish is not called after a failed init, so init itself must release whatever it had
    // acquired. *out stays untouched.
    vk_free(&device->alloc, sync);
    return result;
  }
  *out = sync;
  return VK_SUCCESS;
}

void vk_sync_destroy(vk_device *device, vk_sync *sync) {
  // finish is found through the object's header, so it has to run before the memory is freed.
  vk_sync_finish(device, sync);
  vk_free(&device->alloc, sync);
}

// A slot the type lacks refuses the operation instead of crashing on
// wrong API use (a CPU signal of a kernel payload, say).
VkResult vk_sync_signal(vk_device *device, vk_sync *sync, uint64_t value) {
  if (!sync->type->signal) return vk_error(device, VK_ERROR_FEATURE_NOT_PRESENT);
  return sync->type->signal(device, sync, value);
}

VkResult vk_sync_get_value(vk_device *device, vk_sync *sync, uint64_t *value) {
  if (!sync->type->get_value) return vk_error(device, VK_ERROR_FEATURE_NOT_PRESENT);
  return sync->type->get_value(device, sync, value);
}

VkResult vk_sync_reset(vk_device *device, vk_sync *sync) {
  if (!sync->type->reset) return vk_error(device, VK_ERROR_FEATURE_NOT_PRESENT);
  return sync->type->reset(device, sync);
}

VkResult vk_sync_move(vk_device *device, vk_sync *dst, vk_sync *src) {
  // The destination's type picks the operation and src's type is not examined, so passing a
  // compatible pair is up to the caller.
  if (!dst->type->move) return vk_error(device, VK_ERROR_FEATURE_NOT_PRESENT);
  return dst->type->move(device, dst, src);
}

// True when the physical device's null-terminated list holds exactly one type; a missing device or
// list, or an empty one, gives false.
static bool single_sync_type(const vk_device *device) {
  const vk_sync_type *const *types = device->physical ? device->physical->supported_sync_types : nullptr;
  return types && types[0] && !types[1];
}

template <typename T, typename Get>
static bool all_same_type(const vk_device *device, uint32_t count, const T *items, Get sync_of) {
  if (count == 1 || single_sync_type(device)) return true;
  for (uint32_t i = 1; i < count; i++)
    if (sync_of(items[i])->type != sync_of(items[0])->type) return false;
  return true;
}

VkResult vk_sync_signal_many(vk_device *device, uint32_t count, const struct vk_sync_signal *signals) {
  if (count == 0) return VK_SUCCESS;
  const vk_sync_type *type = signals[0].sync->type;
  // The first item's type speaks for the whole batch, so its slot is used only once the items are
  // known to share that type.
  if (type->signal_many && all_same_type(device, count, signals, [](const struct vk_sync_signal &s) { return s.sync; }))
    return type->signal_many(device, count, signals);
  for (uint32_t i = 0; i < count; i++) {
    VkResult result = vk_sync_signal(device, signals[i].sync, signals[i].signal_value);
    // Stops at the first failure; signals already made are not undone.
    if (result != VK_SUCCESS) return result;
  }
  return VK_SUCCESS;
}

VkResult vk_sync_reset_many(vk_device *device, uint32_t count, vk_sync *const *syncs) {
  if (count == 0) return VK_SUCCESS;
  const vk_sync_type *type = syncs[0]->type;
  if (type->reset_many && all_same_type(device, count, syncs, [](vk_sync *s) { return s; }))
    return type->reset_many(device, count, syncs);
  for (uint32_t i = 0; i < count; i++) {
    VkResult result = vk_sync_reset(device, syncs[i]);
    if (result != VK_SUCCESS) return result;
  }
  return VK_SUCCESS;
}

static VkResult single_wait(vk_device *device, vk_sync *sync, uint64_t value, uint32_t flags, uint64_t abs_timeout) {
  if (sync->type->wait) return sync->type->wait(device, sync, value, flags, abs_timeout);
  // A type without a single wait gets a batch of one, with every stage bit set in its mask.
  struct vk_sync_wait wait = {sync, ~0ull, value};
  return sync->type->wait_many(device, 1, &wait, flags, abs_timeout);
}

VkResult __vk_sync_wait_many(vk_device *device, uint32_t count, const struct vk_sync_wait *waits, uint32_t flags,
                             uint64_t abs_timeout) {
  if (count == 0) return VK_SUCCESS;
  // Waiting for any of one is waiting for all of one, so dropping the flag lets types without
  // VK_SYNC_FEATURE_WAIT_ANY serve the call.
  if (count == 1)
    return single_wait(device, waits[0].sync, waits[0].wait_value, flags & ~VK_SYNC_WAIT_ANY, abs_timeout);

  const vk_sync_type *type = waits[0].sync->type;
  if (type->wait_many && (!(flags & VK_SYNC_WAIT_ANY) || (type->features & VK_SYNC_FEATURE_WAIT_ANY)) &&
      all_same_type(device, count, waits, [](const struct vk_sync_wait &w) { return w.sync; }))
    return type->wait_many(device, count, waits, flags, abs_timeout);

  if (!(flags & VK_SYNC_WAIT_ANY)) {
    for (uint32_t i = 0; i < count; i++) {
      // The deadline is absolute, so waiting in turn does not add up: three syncs with a deadline
      // 10 ms away share those same 10 ms.
      VkResult result = single_wait(device, waits[i].sync, waits[i].wait_value, flags, abs_timeout);
      if (result != VK_SUCCESS) return result;
    }
    return VK_SUCCESS;
  }

  // Wait-any over types that cannot do it together: poll.
  for (;;) {
    for (uint32_t i = 0; i < count; i++) {
      // A deadline of 0 has already passed, so this only samples the sync. Success or an error
      // ends the loop, and only VK_TIMEOUT moves on to the next item.
      VkResult result = single_wait(device, waits[i].sync, waits[i].wait_value, flags & ~VK_SYNC_WAIT_ANY, 0);
      if (result != VK_TIMEOUT) return result;
    }
    // Checked after a full pass, so even an expired deadline gives each sync one look before the
    // timeout is reported.
    if (static_cast<uint64_t>(os_time_get_nano()) >= abs_timeout) return VK_TIMEOUT;
  }
}

// ZUNA_VK_MAX_TIMEOUT in milliseconds; -1 until the first wait reads it.
static int64_t max_timeout_ms = -1;

static uint64_t max_timeout_deadline(void) {
  // Relaxed order is enough because no other data depends on this value; threads racing on the
  // first wait each look up the option and store what they found.
  int64_t limit = __atomic_load_n(&max_timeout_ms, __ATOMIC_RELAXED);
  if (limit < 0) {
    limit = debug_get_num_option("ZUNA_VK_MAX_TIMEOUT", 0);
    if (limit < 0) limit = 0;
    __atomic_store_n(&max_timeout_ms, limit, __ATOMIC_RELAXED);
  }
  // Zero, also used for a negative setting, means no cap: UINT64_MAX is never below the caller's
  // deadline, so wait_with_max_timeout leaves that deadline alone.
  if (limit == 0) return UINT64_MAX;
  // Milliseconds to nanoseconds: 5000 becomes 5000000000. A limit above 9223372036854 would
  // overflow the product and is passed as -1 instead.
  int64_t ns = limit > INT64_MAX / 1000000 ? -1 : limit * 1000000;
  return static_cast<uint64_t>(os_time_get_absolute_timeout(ns));
}

template <typename Wait>
static VkResult wait_with_max_timeout(vk_device *device, uint64_t abs_timeout, Wait wait) {
  uint64_t deadline = max_timeout_deadline();
  // Only a cap that falls before the caller's own deadline can lose the device. With a 5 second
  // cap, a 1 second wait that expires returns plain VK_TIMEOUT, while an endless wait loses the
  // device after 5 seconds.
  if (deadline < abs_timeout) {
    VkResult result = wait(deadline);
    if (result == VK_TIMEOUT) return vk_device_set_lost(device, "Maximum timeout exceeded!");
    return result;
  }
  return wait(abs_timeout);
}

VkResult vk_sync_wait(vk_device *device, vk_sync *sync, uint64_t value, uint32_t flags, uint64_t abs_timeout) {
  return wait_with_max_timeout(device, abs_timeout,
                               [&](uint64_t t) { return single_wait(device, sync, value, flags, t); });
}

VkResult vk_sync_wait_many(vk_device *device, uint32_t count, const struct vk_sync_wait *waits, uint32_t flags,
                           uint64_t abs_timeout) {
  return wait_with_max_timeout(device, abs_timeout,
                               [&](uint64_t t) { return __vk_sync_wait_many(device, count, waits, flags, t); });
}

// Descriptor slots a type lacks refuse the handle instead of crashing.
VkResult vk_sync_import_opaque_fd(vk_device *device, vk_sync *sync, int fd) {
  if (!sync->type->import_opaque_fd) return VK_ERROR_INVALID_EXTERNAL_HANDLE;
  VkResult result = sync->type->import_opaque_fd(device, sync, fd);
  // Import sets both flags, whereas export adds only VK_SYNC_IS_SHARED; a failure changes neither.
  if (result == VK_SUCCESS) sync->flags |= VK_SYNC_IS_SHAREABLE | VK_SYNC_IS_SHARED;
  return result;
}

VkResult vk_sync_export_opaque_fd(vk_device *device, vk_sync *sync, int *fd) {
  if (!sync->type->export_opaque_fd) return VK_ERROR_INVALID_EXTERNAL_HANDLE;
  VkResult result = sync->type->export_opaque_fd(device, sync, fd);
  if (result == VK_SUCCESS) sync->flags |= VK_SYNC_IS_SHARED;
  return result;
}

VkResult vk_sync_import_sync_file(vk_device *device, vk_sync *sync, int sync_file) {
  // With no file to import, the sync is signalled from the CPU. A type without a signal slot gets
  // the negative number through its import slot, if it has one.
  if (sync_file < 0 && sync->type->signal) return sync->type->signal(device, sync, 0);
  if (!sync->type->import_sync_file) return VK_ERROR_INVALID_EXTERNAL_HANDLE;
  return sync->type->import_sync_file(device, sync, sync_file);
}

VkResult vk_sync_export_sync_file(vk_device *device, vk_sync *sync, int *sync_file) {
  if (!sync->type->export_sync_file) return VK_ERROR_INVALID_EXTERNAL_HANDLE;
  return sync->type->export_sync_file(device, sync, sync_file);
}

VkResult vk_sync_import_payload(vk_device *device, vk_sync *permanent, vk_sync **temporary,
                                const vk_sync_type *temporary_type, bool sync_file, int fd) {
  vk_sync *target = permanent, *created = nullptr;
  if (temporary_type) {
    // The new payload is built apart from the current one, so a failure below can discard it and
    // leave *temporary as it was.
    VkResult result = vk_sync_create(device, temporary_type, 0, 0, &created);
    if (result != VK_SUCCESS) return result;
    target = created;
  }
  VkResult result =
      sync_file ? vk_sync_import_sync_file(device, target, fd) : vk_sync_import_opaque_fd(device, target, fd);
  if (result != VK_SUCCESS) {
    if (created) vk_sync_destroy(device, created);
    return result;
  }
  // Closed only after success, since on failure the descriptor still belongs to the caller. -1
  // names no open file.
  if (fd != -1) close(fd);
  if (created) {
    // The old temporary goes only now that its replacement is ready.
    if (*temporary) vk_sync_destroy(device, *temporary);
    *temporary = created;
  }
  return VK_SUCCESS;
}

VkResult vk_sync_export_payload(vk_device *device, vk_sync *permanent, vk_sync **temporary, bool sync_file, int *fd) {
  // A temporary payload takes precedence over the permanent one for as long as it exists.
  vk_sync *sync = *temporary ? *temporary : permanent;
  VkResult result;
  if (!sync_file) {
    result = vk_sync_export_opaque_fd(device, sync, fd);
  } else {
    result = VK_SUCCESS;
    // With threaded submission the signalling work may not have been submitted yet, so this waits
    // until the payload is pending, not until it is complete.
    if (device->submit_mode == VK_QUEUE_SUBMIT_MODE_THREADED ||
        device->submit_mode == VK_QUEUE_SUBMIT_MODE_THREADED_ON_DEMAND)
      result = vk_sync_wait(device, sync, 0, VK_SYNC_WAIT_PENDING, UINT64_MAX);
    if (result == VK_SUCCESS) result = vk_sync_export_sync_file(device, sync, fd);
    // Exporting a sync file has reset semantics.
    if (result == VK_SUCCESS && sync == permanent) result = vk_sync_reset(device, sync);
  }
  if (result != VK_SUCCESS) return result;
  // Reached only on success, so a failed export keeps the temporary. It needs no reset because it
  // is destroyed here, which makes the permanent payload active again.
  if (*temporary) {
    vk_sync_destroy(device, *temporary);
    *temporary = nullptr;
  }
  return VK_SUCCESS;
}

VkResult vk_sync_wait_objects(vk_device *device, uint32_t count, uint32_t flags, uint64_t timeout_ns,
                              struct vk_sync_wait (*sync_of)(const void *objects, uint32_t i), const void *objects) {
  if (vk_device_is_lost(device)) return VK_ERROR_DEVICE_LOST;
  if (count == 0) return VK_SUCCESS;
  // Converted once up front, so all objects share one deadline. A timeout of UINT64_MAX becomes -1
  // in the signed cast.
  uint64_t abs_timeout = static_cast<uint64_t>(os_time_get_absolute_timeout(static_cast<int64_t>(timeout_ns)));
  struct vk_sync_wait local[8];
  // Up to eight waits fit on the stack; a ninth moves the whole array to the heap, which is why
  // the free below compares against local.
  struct vk_sync_wait *waits =
      count <= 8 ? local
                 : static_cast<struct vk_sync_wait *>(vk_alloc(&device->alloc, sizeof(*waits) * count, 8,
                                                               VK_SYSTEM_ALLOCATION_SCOPE_COMMAND));
  if (!waits) return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
  for (uint32_t i = 0; i < count; i++) waits[i] = sync_of(objects, i);
  VkResult result = vk_sync_wait_many(device, count, waits, flags, abs_timeout);
  if (waits != local) vk_free(&device->alloc, waits);

  // Device loss and a failing driver status outrank the wait's own result: even a wait that
  // succeeded reports VK_ERROR_DEVICE_LOST if the device was lost meanwhile.
  if (vk_device_is_lost(device)) return VK_ERROR_DEVICE_LOST;
  if (device->check_status) {
    VkResult status = device->check_status(device);
    if (status != VK_SUCCESS) return status;
  }
  return result;
}
