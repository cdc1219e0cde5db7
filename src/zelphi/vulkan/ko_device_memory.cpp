// Device memory: allocation, import and export, mapping, cache maintenance
// and the charge against the physical device's one heap; and the
// bookkeeping of buffer objects by name and for command-stream dumps.
#include "zelphi/vulkan/ko_device_memory.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "android/hardware_buffer.h"
#include "cutils/native_handle.h"
#include "util/hash_table.h"
#include "util/log.h"
#include "util/ralloc.h"
#include "vulkan/runtime/vk_debug_utils.h"
#include "vulkan/runtime/vk_image.h"
#include "vulkan/runtime/vk_log.h"
#include "zelphi/common/zp_rd_output.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_rmv.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_image.h"
#include "zelphi/vulkan/ko_render_pass.h"

namespace {

// One accounting entry per buffer-object name.
struct bos_entry {
  // Number of live buffer objects under this name. The entry is dropped when it falls back to
  // zero.
  uint32_t count;
  uint64_t size; // each object's size rounded up to 4 KiB
  // A ralloc copy owned by the entry. It serves as the hash key and is also the string handed back
  // to callers, so it must live exactly as long as the entry stays in the table.
  char *name;
};

// Adds 4095 and clears the low twelve bits: 5000 becomes 9095 and then 8192, while 4096 and 0 stay
// as they are.
uint64_t round_4k(uint64_t size) { return (size + 4095) & ~uint64_t(4095); }

// Shared by all devices in the process, so the warning in sync_ranges is logged once and not on
// each flush.
std::atomic<bool> cache_maintenance_warned;

ko_physical_device *pdev_of(ko_device *device) { return device->physical_device; }

// Adds the buffer object to the heap; false (and nothing charged) when it
// does not fit.
bool charge_heap(ko_device *device, ko_bo *bo) {
  // Adds first and tests afterwards, so two threads racing for the last free space cannot both
  // pass on a stale reading. With a heap of 100, 80 used and an object of 30, the total is 110, so
  // the 30 is taken back and the caller gets false. The caller then still owns the object and must
  // finish it.
  auto &heap = pdev_of(device)->heap;
  const uint64_t total = heap.used.fetch_add(bo->size, std::memory_order_acq_rel) + bo->size;
  if (total <= heap.size) return true;
  heap.used.fetch_sub(bo->size, std::memory_order_acq_rel);
  return false;
}

// Uncharges and releases the buffer object, then the reserved range of lazy
// memory; the object itself stays.
void release_backing(ko_device *device, ko_device_memory *mem) {
  // A buffer object found here is taken to be charged already, since its size is subtracted from
  // the heap. Paths that fail before charge_heap succeeds must therefore finish the object
  // themselves and clear the pointer, or the heap count would drop by bytes that were never added.
  if (mem->bo) {
    pdev_of(device)->heap.used.fetch_sub(mem->bo->size, std::memory_order_acq_rel);
    ko_bo_finish(device, mem->bo);
    mem->bo = nullptr;
  }
  // The range goes after the buffer object because lazy memory has its object placed inside that
  // range. The lazy flag stays set, so this must run once per object; the callers free the memory
  // object right afterwards.
  if (mem->lazy) {
    ko_sparse_vma_finish(device, &mem->lazy_vma);
    mtx_destroy(&mem->lazy_mutex);
  }
}

// The memory-report identity of an object: its buffer object, or for lazy
// memory (backed or not, so that both events name the same thing) the
// reserved range's kernel object and the requested size.
uint64_t report_id(const ko_device_memory *mem) {
  // The reserved range exists from allocation to free, whereas the buffer object may appear in
  // between. Using the latter would give the free event a different identity from the allocate
  // event.
  if (mem->lazy) return mem->lazy_vma.virtual_bo->gem_handle;
  return mem->bo->unique_id;
}

uint64_t report_size(const ko_device_memory *mem) { return mem->lazy ? mem->size : mem->bo->size; }

// Chooses between the import/unimport and the allocate/free pair of report events, so that
// creation and release of one object are reported as the same kind.
bool is_import(const ko_device_memory *mem) { return mem->vk.imported_handle_type != 0; }

// The buffer object of an Android hardware buffer: its first descriptor,
// which stays the buffer's, sized by seeking to its end.
VkResult import_hardware_buffer(ko_device *device, ko_device_memory *mem, ko_bo_alloc_flags flags) {
  const native_handle_t *handle = AHardwareBuffer_getNativeHandle(mem->vk.hardware_buffer);
  if (!handle || handle->numFds < 1)
    return vk_errorf(device, VK_ERROR_INVALID_EXTERNAL_HANDLE, "hardware buffer without a descriptor");
  // The descriptor is only borrowed. It is not passed back through import_fd, so ko_AllocateMemory
  // does not close it.
  const int fd = handle->data[0];
  const off_t size = lseek(fd, 0, SEEK_END);
  // lseek returns -1 on failure, so this test catches both an error and an empty buffer before the
  // value is converted to an unsigned size.
  if (size <= 0) return vk_errorf(device, VK_ERROR_INVALID_EXTERNAL_HANDLE, "hardware buffer of unknown size");
  return ko_bo_init_dmabuf(device, &mem->bo, uint64_t(size), flags, fd);
}

// Gives the memory its backing by one of four routes: descriptor import, hardware buffer import,
// address reservation for lazy memory, or a new buffer object. Whatever it leaves in mem on
// failure is in a state release_backing can undo. import_fd is written only on the descriptor
// route, and the caller closes it only if the whole call succeeds.
VkResult allocate(ko_device *device, ko_device_memory *mem, const VkMemoryAllocateInfo *info, int *import_fd) {
  ko_physical_device *pdev = pdev_of(device);
  if (info->memoryTypeIndex >= pdev->memory_type_count)
    return vk_errorf(device, VK_ERROR_OUT_OF_DEVICE_MEMORY, "memory type %u does not exist", info->memoryTypeIndex);

  uint32_t flags = 0;
  uint64_t client_iova = 0;
  const VkImportMemoryFdInfoKHR *fd_import = nullptr;
  const VkMemoryDedicatedAllocateInfo *dedicated = nullptr;
  // The extension structures may come in any order, so the loop only gathers flags and pointers;
  // the choice of route waits until the whole chain has been read.
  for (auto *s = static_cast<const VkBaseInStructure *>(info->pNext); s; s = s->pNext) {
    switch (s->sType) {
    case VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO:
      if (reinterpret_cast<const VkMemoryAllocateFlagsInfo *>(s)->flags &
          VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_CAPTURE_REPLAY_BIT)
        flags |= KO_BO_ALLOC_REPLAYABLE;
      break;
    case VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR: {
      auto *fd = reinterpret_cast<const VkImportMemoryFdInfoKHR *>(s);
      // A handle type of zero means that the structure asks for no import, so the allocation goes
      // on as an ordinary one.
      if (fd->handleType) fd_import = fd;
      break;
    }
    case VK_STRUCTURE_TYPE_MEMORY_OPAQUE_CAPTURE_ADDRESS_ALLOCATE_INFO: {
      auto *addr = reinterpret_cast<const VkMemoryOpaqueCaptureAddressAllocateInfo *>(s);
      // Zero means that no particular address is requested. Any other value is one reported
      // earlier by ko_GetDeviceMemoryOpaqueCaptureAddress, and it needs the replayable flag even
      // if the allocate flags did not ask for it.
      if (addr->opaqueCaptureAddress) {
        client_iova = addr->opaqueCaptureAddress;
        flags |= KO_BO_ALLOC_REPLAYABLE;
      }
      break;
    }
    case VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO:
      if (reinterpret_cast<const VkExportMemoryAllocateInfo *>(s)->handleTypes &
          (VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT | VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT))
        flags |= KO_BO_ALLOC_SHAREABLE;
      break;
    case VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO:
      dedicated = reinterpret_cast<const VkMemoryDedicatedAllocateInfo *>(s);
      break;
    default:
      // The window-system glue's allocation record (flag 0x40) joins here
      // with that glue's memory path.
      break;
    }
  }

  VkResult result;
  if (fd_import) {
    // Imports take the address the kernel gives.
    flags &= KO_BO_ALLOC_REPLAYABLE;
    result = ko_bo_init_dmabuf(device, &mem->bo, mem->size, ko_bo_alloc_flags(flags), fd_import->fd);
    if (result != VK_SUCCESS) return result;
    // A descriptor smaller than the allocation would leave the tail of every
    // mapping unbacked.
    if (const uint64_t got = mem->bo->size; got < mem->size) {
      // Finished here and not left to release_backing, because the object has not been charged to
      // the heap yet.
      ko_bo_finish(device, mem->bo);
      mem->bo = nullptr;
      return vk_errorf(device, VK_ERROR_INVALID_EXTERNAL_HANDLE, "descriptor of %llu bytes imported as %llu bytes",
                       (unsigned long long)got, (unsigned long long)mem->size);
    }
    // The descriptor becomes the memory's only once the whole allocation has
    // succeeded; every failure leaves it the application's.
    *import_fd = fd_import->fd;
  } else if (mem->vk.hardware_buffer) {
    // Only the replayable flag is passed on; the shareable flag gathered above is dropped for
    // hardware buffers as it is for descriptors.
    result = import_hardware_buffer(device, mem, ko_bo_alloc_flags(flags & KO_BO_ALLOC_REPLAYABLE));
    if (result != VK_SUCCESS) return result;
    // Memory exported for a dedicated image is given no size: it has the
    // buffer's. A larger size would leave the tail of a mapping unbacked.
    if (mem->size == 0) mem->size = mem->bo->size;
    if (const uint64_t got = mem->bo->size; got < mem->size) {
      ko_bo_finish(device, mem->bo);
      mem->bo = nullptr;
      return vk_errorf(device, VK_ERROR_INVALID_EXTERNAL_HANDLE, "hardware buffer of %llu bytes imported as %llu bytes",
                       (unsigned long long)got, (unsigned long long)mem->size);
    }
  } else {
    char name[64];
    // With accounting on, the size becomes part of the name, and as entries are keyed by name each
    // size in kilobytes gets its own row. The size is rounded up: 4097 bytes gives (4097 + 1023) /
    // 1024 = 5.
    if (device->bo_sizes)
      snprintf(name, sizeof(name), "vkAllocateMemory(%ldkb)", long((mem->size + 1023) / 1024));
    else
      snprintf(name, sizeof(name), "vkAllocateMemory()");
    const VkMemoryPropertyFlags props = pdev->memory_type_flags[info->memoryTypeIndex];
    if (props & VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT) {
      mem->lazy = true;
      mtx_init(&mem->lazy_mutex, mtx_plain);
      // Only the address range is reserved, and mem->iova is filled in at once, so the memory has
      // a fixed address before it has any pages. mem->bo stays null until ko_allocate_lazy_memory
      // runs.
      result = ko_sparse_vma_init(device, &mem->vk.base, &mem->lazy_vma, &mem->iova,
                                  (flags & KO_BO_ALLOC_REPLAYABLE) ? KO_SPARSE_VMA_REPLAYABLE : KO_SPARSE_VMA_NO_FLAGS,
                                  mem->size, client_iova);
      if (result != VK_SUCCESS) {
        // Undone by hand and the flag cleared, so that release_backing in the caller does not
        // finish a range that was never set up or destroy the mutex twice.
        mtx_destroy(&mem->lazy_mutex);
        mem->lazy = false;
        return result;
      }
    } else {
      result = ko_bo_init_new_explicit_iova(device, &mem->vk.base, &mem->bo, mem->size, client_iova, props,
                                            ko_bo_alloc_flags(flags), nullptr, name);
      if (result != VK_SUCCESS) return result;
    }
  }

  // The shared end of the three routes that produce a buffer object. Lazy memory skips it: it is
  // charged on first use and already has its address from the reserved range.
  if (mem->bo) {
    if (!charge_heap(device, mem->bo)) {
      ko_bo_finish(device, mem->bo);
      mem->bo = nullptr;
      return vk_errorf(device, VK_ERROR_OUT_OF_DEVICE_MEMORY, "Out of heap memory");
    }
    mem->iova = mem->bo->iova;
  }

  // Comes last because the layout step needs the final size of the buffer object. If that step
  // fails the object is already charged, and release_backing in the caller takes back both the
  // charge and the object.
  if (dedicated) mem->image = reinterpret_cast<vk_image *>(dedicated->image);
  // Images dedicated to a hardware buffer take the buffer's layout here.
  if (mem->vk.hardware_buffer && mem->image && mem->image->android_buffer_type == VK_ANDROID_BUFFER_HARDWARE)
    return ko_image_init_from_hardware_buffer(device, ko_image_from_handle(dedicated->image), mem->vk.hardware_buffer,
                                              mem->bo->size);
  return VK_SUCCESS;
}

} // namespace

VkResult ko_bo_bookkeeping_init(ko_device *device) {
  // Set up whether or not accounting is enabled, since the dump list is controlled by a separate
  // switch. After a failed table creation the list is still valid and bo_sizes is null, so
  // ko_bo_bookkeeping_finish can run either way.
  util_dynarray_init(&device->dump_bo_list, nullptr);
  device->bo_sizes = nullptr;
  if (!ko_debug(KO_DEBUG_BOS)) return VK_SUCCESS;
  // Hashes and compares the text of the names and not their addresses, so equal names built in
  // different stack buffers share one entry.
  device->bo_sizes = _zuna_hash_table_create(nullptr, _zuna_hash_string, _zuna_key_string_equal);
  return device->bo_sizes ? VK_SUCCESS : VK_ERROR_OUT_OF_HOST_MEMORY;
}

void ko_bo_bookkeeping_finish(ko_device *device) {
  // Entries are children of the table.
  if (device->bo_sizes) _zuna_hash_table_destroy(device->bo_sizes, nullptr);
  device->bo_sizes = nullptr;
  util_dynarray_fini(&device->dump_bo_list);
}

// Counts one more object under the name and returns the table's own copy of the string, which
// outlives the caller's buffer. Null means that accounting is off or memory ran out; the object is
// then not counted, and ko_debug_bos_del skips objects with a null name.
const char *ko_debug_bos_add(ko_device *device, uint64_t size, const char *name) {
  if (!device->bo_sizes) return nullptr;
  const char *kept = nullptr;
  mtx_lock(&device->bo_mutex);
  hash_table_entry *he = _zuna_hash_table_search(device->bo_sizes, name);
  bos_entry *entry = he ? static_cast<bos_entry *>(he->data) : nullptr;
  if (!entry) {
    // The entry is a child of the table and its name a child of the entry, so freeing the entry
    // frees both. The key is the copied name, because the caller's string may be a local buffer.
    entry = rzalloc(device->bo_sizes, bos_entry);
    if (entry) entry->name = ralloc_strdup(entry, name);
    if (entry && (!entry->name || !_zuna_hash_table_insert(device->bo_sizes, entry->name, entry))) {
      ralloc_free(entry);
      entry = nullptr;
    }
  }
  if (entry) {
    entry->count++;
    entry->size += round_4k(size);
    kept = entry->name;
  }
  mtx_unlock(&device->bo_mutex);
  return kept;
}

// Takes back what ko_debug_bos_add recorded. It needs bo->size to be the size given at that time,
// or the remaining total for the name would be wrong.
void ko_debug_bos_del(ko_device *device, ko_bo *bo) {
  if (!device->bo_sizes || !bo->name) return;
  mtx_lock(&device->bo_mutex);
  hash_table_entry *he = _zuna_hash_table_search(device->bo_sizes, bo->name);
  if (he) {
    auto *entry = static_cast<bos_entry *>(he->data);
    entry->count--;
    entry->size -= round_4k(bo->size);
    if (entry->count == 0) {
      // The entry leaves the table before it is freed because the table's key is the name inside
      // it. The string that bo->name refers to may go with it, which is why bo->name is cleared at
      // the end.
      _zuna_hash_table_remove(device->bo_sizes, he);
      ralloc_free(entry);
    }
  }
  mtx_unlock(&device->bo_mutex);
  bo->name = nullptr;
}

void ko_debug_bos_print_stats(ko_device *device) {
  if (!device->bo_sizes) return;
  mtx_lock(&device->bo_mutex);
  const uint32_t n = device->bo_sizes->entry_count;
  // At least one element is requested, since malloc(0) may return null and an empty table would
  // then look like a failed allocation.
  auto **entries = static_cast<bos_entry **>(malloc(sizeof(bos_entry *) * (n ? n : 1)));
  if (!entries) {
    mtx_unlock(&device->bo_mutex);
    return;
  }
  uint32_t count = 0;
  for (hash_table_entry *he = _zuna_hash_table_next_entry(device->bo_sizes, nullptr); he && count < n;
       he = _zuna_hash_table_next_entry(device->bo_sizes, he))
    entries[count++] = static_cast<bos_entry *>(he->data);
  // Sorts ascending by count, so the names with the most objects are logged last, next to the
  // total. Comparing instead of subtracting keeps the order right for unsigned counts, whose
  // difference could wrap.
  qsort(entries, count, sizeof(*entries), [](const void *a, const void *b) {
    const uint32_t ca = (*static_cast<bos_entry *const *>(a))->count;
    const uint32_t cb = (*static_cast<bos_entry *const *>(b))->count;
    return ca < cb ? -1 : ca > cb;
  });
  uint32_t bos = 0;
  uint64_t kb = 0;
  for (uint32_t i = 0; i < count; i++) {
    const bos_entry *e = entries[i];
    // Sizes are sums of multiples of 4 KiB, so the division by 1024 loses nothing. Three objects
    // of 5000 bytes count as 8192 each and show as 24 kb.
    zuna_log(ZUNA_LOG_INFO, "KO", "%30s: %4d bos, %lld kb\n", e->name, int(e->count), (long long)(e->size / 1024));
    bos += e->count;
    kb += e->size / 1024;
  }
  // Megabytes are rounded up: 24 kb is reported as 1 MB and 1025 kb as 2 MB.
  zuna_log(ZUNA_LOG_INFO, "KO", "submitted %d bos (%d MB)\n", int(bos), int((kb + 1023) / 1024));
  mtx_unlock(&device->bo_mutex);
  free(entries);
}

// Appends the object to the device's dump list and stores its position in the object. That
// position is what lets ko_dump_bo_del remove it without a search.
void ko_dump_bo_init(ko_device *device, ko_bo *bo) {
  // Set before the early return, so an object that never enters the list carries the marker that
  // ko_dump_bo_del tests.
  bo->submit_bo_list_idx = UINT32_MAX;
  if (!(zp_rd_dump_env.flags & ZP_RD_DUMP_ENABLE)) return;
  mtx_lock(&device->bo_mutex);
  // Read under the lock and before the list grows, so it is the index of the slot about to be
  // added.
  const uint32_t index = util_dynarray_num_elements(&device->dump_bo_list, ko_bo *);
  // Out of memory leaves the object out of the dumps, nothing worse.
  if (ko_bo **slot = util_dynarray_grow(&device->dump_bo_list, ko_bo *, 1)) {
    *slot = bo;
    bo->submit_bo_list_idx = index;
  }
  mtx_unlock(&device->bo_mutex);
}

void ko_dump_bo_del(ko_device *device, ko_bo *bo) {
  if (bo->submit_bo_list_idx == UINT32_MAX) return;
  mtx_lock(&device->bo_mutex);
  // Removal in constant time: the last object is popped and moved into the gap, and its stored
  // index is updated. With A, B, C at 0, 1, 2, deleting A pops C, writes it to slot 0 and sets its
  // index to 0, leaving C, B. Deleting C itself only pops it. The order of the list is therefore
  // not kept.
  ko_bo *last = util_dynarray_pop(&device->dump_bo_list, ko_bo *);
  if (last != bo) {
    *util_dynarray_element(&device->dump_bo_list, ko_bo *, bo->submit_bo_list_idx) = last;
    last->submit_bo_list_idx = bo->submit_bo_list_idx;
  }
  bo->submit_bo_list_idx = UINT32_MAX;
  mtx_unlock(&device->bo_mutex);
}

VKAPI_ATTR VkResult VKAPI_CALL ko_AllocateMemory(VkDevice _device, const VkMemoryAllocateInfo *info,
                                                 const VkAllocationCallbacks *alloc, VkDeviceMemory *out) {
  VK_FROM_HANDLE(ko_device, device, _device);
  auto &heap = pdev_of(device)->heap;
  // A cheap early refusal when the heap is already over its size. The binding test is the one in
  // charge_heap, which counts the new object too.
  if (heap.used.load(std::memory_order_acquire) > heap.size) return VK_ERROR_OUT_OF_DEVICE_MEMORY;

  auto *mem = static_cast<ko_device_memory *>(
      vk_device_memory_create(&device->vk, info, alloc, sizeof(ko_device_memory)));
  if (!mem) return VK_ERROR_OUT_OF_HOST_MEMORY;
  // A size of zero yields a null handle with success, and the other entry points here that may be
  // given it, such as free, map and unmap, accept null. With a hardware buffer zero is valid,
  // because allocate takes the size from the buffer.
  if (info->allocationSize == 0 && !mem->vk.hardware_buffer) {
    vk_device_memory_destroy(&device->vk, alloc, &mem->vk);
    *out = VK_NULL_HANDLE;
    return VK_SUCCESS;
  }
  mem->size = info->allocationSize;
  mem->refcnt.store(1, std::memory_order_relaxed);

  int import_fd = -1;
  VkResult result = allocate(device, mem, info, &import_fd);
  if (result != VK_SUCCESS) {
    // Handles each stage at which allocate can stop: it does nothing when no backing was left
    // behind, and otherwise returns the charge, the object and any reserved range.
    release_backing(device, mem);
    vk_device_memory_destroy(&device->vk, alloc, &mem->vk);
    // The object is already gone, so the failure event carries zero for both the identity and the
    // handle, and the size that was asked for.
    vk_emit_device_memory_report(&device->vk, VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_ALLOCATION_FAILED_EXT, 0,
                                 info->allocationSize, VK_OBJECT_TYPE_DEVICE_MEMORY, 0, 0);
    return result;
  }

  // Closed only after everything has succeeded, because on failure the application still owns the
  // descriptor. The value -1 marks allocations that imported none.
  if (import_fd >= 0) close(import_fd); // the memory owns the import now
  if (ko_rmv_enabled(device)) ko_rmv_log_heap_create(device, info, mem);
  *out = ko_device_memory_to_handle(mem);
  vk_emit_device_memory_report(&device->vk,
                               is_import(mem) ? VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_IMPORT_EXT
                                              : VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_ALLOCATE_EXT,
                               report_id(mem), report_size(mem), VK_OBJECT_TYPE_DEVICE_MEMORY,
                               uint64_t(uintptr_t(*out)), 0);
  return VK_SUCCESS;
}

// Gives lazy memory its backing on first use. The first caller allocates under the mutex while
// others wait; later callers return on the atomic flag without locking. The attempt is made once:
// if it fails, that caller gets the actual error and later ones get VK_ERROR_OUT_OF_HOST_MEMORY,
// recognised by the null buffer object.
VkResult ko_allocate_lazy_memory(ko_device *device, ko_device_memory *mem) {
  if (mem->lazy_initialized.load(std::memory_order_acquire))
    return mem->bo ? VK_SUCCESS : VK_ERROR_OUT_OF_HOST_MEMORY;
  mtx_lock(&mem->lazy_mutex);
  // Checked again under the lock, since another thread may have finished the work between the
  // first test and the lock. Without this a second object would be allocated and charged for the
  // same range.
  if (mem->lazy_initialized.load(std::memory_order_acquire)) {
    mtx_unlock(&mem->lazy_mutex);
    return mem->bo ? VK_SUCCESS : VK_ERROR_OUT_OF_HOST_MEMORY;
  }
  char name[64];
  if (device->bo_sizes)
    snprintf(name, sizeof(name), "lazy vkAllocateMemory(%ldkb)", long((mem->size + 1023) / 1024));
  else
    snprintf(name, sizeof(name), "lazy vkAllocateMemory()");
  ko_bo *bo = nullptr;
  // Passing lazy_vma places the object in the range reserved earlier, so mem->iova stays valid and
  // is not written again. The explicit address is zero because the range already fixes it.
  VkResult result =
      ko_bo_init_new_explicit_iova(device, &mem->vk.base, &bo, mem->size, 0, 0, KO_BO_ALLOC_NO_FLAGS, &mem->lazy_vma, name);
  if (result == VK_SUCCESS && !charge_heap(device, bo)) {
    ko_bo_finish(device, bo);
    bo = nullptr;
    result = vk_errorf(device, VK_ERROR_OUT_OF_DEVICE_MEMORY, "Out of heap memory");
  }
  // Must be stored before the flag. The release store pairs with the acquire loads, so a thread
  // that sees the flag set also sees the final value of bo.
  mem->bo = bo;
  mem->lazy_initialized.store(true, std::memory_order_release);
  mtx_unlock(&mem->lazy_mutex);
  return result;
}

VKAPI_ATTR void VKAPI_CALL ko_FreeMemory(VkDevice _device, VkDeviceMemory _mem, const VkAllocationCallbacks *alloc) {
  VK_FROM_HANDLE(ko_device, device, _device);
  VK_FROM_HANDLE(ko_device_memory, mem, _mem);
  if (!mem) return;
  // The log and the report come before the release because they read the buffer object or the
  // reserved range, both of which are gone afterwards.
  if (ko_rmv_enabled(device)) ko_rmv_log_resource_destroy(device, mem);
  vk_emit_device_memory_report(&device->vk,
                               is_import(mem) ? VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_UNIMPORT_EXT
                                              : VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_FREE_EXT,
                               report_id(mem), report_size(mem), VK_OBJECT_TYPE_DEVICE_MEMORY,
                               uint64_t(uintptr_t(_mem)), 0);
  release_backing(device, mem);
  vk_device_memory_destroy(&device->vk, alloc, &mem->vk);
}

// Drops one reference and frees the memory with the last one. It is meant for objects made with
// vk_object_zalloc, such as the shared temporaries below; memory from ko_AllocateMemory goes
// through ko_FreeMemory, which does not look at the count.
void ko_destroy_memory(ko_device *device, ko_device_memory *mem) {
  if (mem->refcnt.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  release_backing(device, mem);
  vk_object_free(&device->vk, nullptr, mem);
}

VKAPI_ATTR VkResult VKAPI_CALL ko_MapMemory2KHR(VkDevice _device, const VkMemoryMapInfo *info, void **data) {
  VK_FROM_HANDLE(ko_device, device, _device);
  VK_FROM_HANDLE(ko_device_memory, mem, info->memory);
  if (!mem) {
    *data = nullptr;
    return VK_SUCCESS;
  }
  // Stays null for ordinary mappings, which leaves the choice of address to ko_bo_map.
  void *placed = nullptr;
  if (info->flags & VK_MEMORY_MAP_PLACED_BIT_EXT) {
    for (auto *s = static_cast<const VkBaseInStructure *>(info->pNext); s; s = s->pNext)
      if (s->sType == VK_STRUCTURE_TYPE_MEMORY_MAP_PLACED_INFO_EXT)
        placed = reinterpret_cast<const VkMemoryMapPlacedInfoEXT *>(s)->pPlacedAddress;
    if (!placed) return vk_errorf(device, VK_ERROR_MEMORY_MAP_FAILED, "placed mapping without an address");
  }
  // Memory of a type that is not host-visible (the lazy one) and ranges
  // outside the allocation cannot be mapped.
  if (!mem->bo || !(pdev_of(device)->memory_type_flags[mem->vk.memory_type] & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT))
    return vk_errorf(device, VK_ERROR_MEMORY_MAP_FAILED, "memory is not host-visible");
  // Subtracts the offset from the allocation size instead of adding offset and size, which could
  // overflow. With 100 bytes and offset 90, a size of 20 exceeds the 10 left and is refused. The
  // first test ensures that the subtraction cannot wrap.
  if (info->offset >= mem->size || (info->size != VK_WHOLE_SIZE && info->size > mem->size - info->offset))
    return vk_errorf(device, VK_ERROR_MEMORY_MAP_FAILED, "range outside the allocation");
  VkResult result = ko_bo_map(device, mem->bo, placed);
  if (result != VK_SUCCESS) return result;
  *data = static_cast<char *>(mem->bo->map) + info->offset;
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL ko_UnmapMemory2KHR(VkDevice _device, const VkMemoryUnmapInfo *info) {
  VK_FROM_HANDLE(ko_device, device, _device);
  VK_FROM_HANDLE(ko_device_memory, mem, info->memory);
  if (!mem || !mem->bo) return VK_SUCCESS;
  return ko_bo_unmap(device, mem->bo, (info->flags & VK_MEMORY_UNMAP_RESERVE_BIT_EXT) != 0);
}

namespace {

// Common body of flush and invalidate, which differ only in the direction given by op. A
// first-level data cache size of zero means that no maintenance can be done here, and the call
// still reports success.
VkResult sync_ranges(ko_device *device, uint32_t count, const VkMappedMemoryRange *ranges, ko_mem_sync_op op) {
  if (!pdev_of(device)->level1_dcache_size) {
    if (!cache_maintenance_warned.exchange(true))
      ko_finishme("data cache clean and invalidation are unsupported on this arch!");
    return VK_SUCCESS;
  }
  for (uint32_t i = 0; i < count; i++) {
    VK_FROM_HANDLE(ko_device_memory, mem, ranges[i].memory);
    // Only mapped ranges have cache lines to maintain.
    if (!mem || !mem->bo || !mem->bo->map || ranges[i].offset >= mem->bo->size) continue;
    VkDeviceSize size = ranges[i].size;
    // A range reaching past the end is widened to the rest of the object: with 4096 bytes and
    // offset 4000, a size of 128 exceeds the 96 left and becomes VK_WHOLE_SIZE.
    if (size != VK_WHOLE_SIZE && size > mem->bo->size - ranges[i].offset) size = VK_WHOLE_SIZE;
    ko_bo_sync_cache(device, mem->bo, ranges[i].offset, size, op);
  }
  return VK_SUCCESS;
}

} // namespace

VKAPI_ATTR VkResult VKAPI_CALL ko_FlushMappedMemoryRanges(VkDevice _device, uint32_t count,
                                                          const VkMappedMemoryRange *ranges) {
  VK_FROM_HANDLE(ko_device, device, _device);
  return sync_ranges(device, count, ranges, KO_MEM_SYNC_CACHE_TO_GPU);
}

VKAPI_ATTR VkResult VKAPI_CALL ko_InvalidateMappedMemoryRanges(VkDevice _device, uint32_t count,
                                                               const VkMappedMemoryRange *ranges) {
  VK_FROM_HANDLE(ko_device, device, _device);
  return sync_ranges(device, count, ranges, KO_MEM_SYNC_CACHE_FROM_GPU);
}

// Reports all or nothing, since lazy memory is backed in a single step. The flag is loaded before
// bo is read, so that a concurrent ko_allocate_lazy_memory is seen either finished or not at all.
VKAPI_ATTR void VKAPI_CALL ko_GetDeviceMemoryCommitment(VkDevice, VkDeviceMemory _mem, VkDeviceSize *bytes) {
  VK_FROM_HANDLE(ko_device_memory, mem, _mem);
  // A failed first-use allocation commits nothing.
  *bytes = mem->lazy_initialized.load(std::memory_order_acquire) && mem->bo ? mem->size : 0;
}

VKAPI_ATTR VkResult VKAPI_CALL ko_GetMemoryFdKHR(VkDevice _device, const VkMemoryGetFdInfoKHR *info, int *fd) {
  VK_FROM_HANDLE(ko_device, device, _device);
  VK_FROM_HANDLE(ko_device_memory, mem, info->memory);
  // Lazy memory without backing has no object to export, and takes the same error path as a failed
  // export.
  const int exported = mem->bo ? ko_bo_export_dmabuf(device, mem->bo) : -1;
  if (exported < 0) return vk_error(device, VK_ERROR_OUT_OF_DEVICE_MEMORY);
  // The format modifier of a dedicated image's layout is attached here once
  // the driver has images; the KGSL back end keeps no metadata anyway.
  *fd = exported;
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL ko_GetMemoryFdPropertiesKHR(VkDevice _device, VkExternalMemoryHandleTypeFlagBits,
                                                           int fd, VkMemoryFdPropertiesKHR *props) {
  VK_FROM_HANDLE(ko_device, device, _device);
  // Only what the kernel would import has properties: a trial import
  // answers that, and is dropped at once.
  ko_bo *probe = nullptr;
  // Running out of host memory says nothing about the descriptor, so that error is passed on
  // unchanged; other failures are reported as an invalid handle.
  if (VkResult result = ko_bo_init_dmabuf(device, &probe, 0, KO_BO_ALLOC_NO_FLAGS, fd); result != VK_SUCCESS)
    return result == VK_ERROR_OUT_OF_HOST_MEMORY ? result : vk_error(device, VK_ERROR_INVALID_EXTERNAL_HANDLE);
  ko_bo_finish(device, probe);
  // Every type but the lazily allocated one can hold imported memory.
  props->memoryTypeBits = (1u << pdev_of(device)->host_visible_memory_type_count) - 1;
  return VK_SUCCESS;
}

VKAPI_ATTR uint64_t VKAPI_CALL ko_GetDeviceMemoryOpaqueCaptureAddress(VkDevice,
                                                                      const VkDeviceMemoryOpaqueCaptureAddressInfo *info) {
  VK_FROM_HANDLE(ko_device_memory, mem, info->memory);
  // For lazy memory this is the start of the reserved range, so the address is known even before
  // the memory is backed.
  return mem->iova;
}

VKAPI_ATTR void VKAPI_CALL ko_GetPhysicalDeviceMultisamplePropertiesEXT(VkPhysicalDevice physicalDevice,
                                                                        VkSampleCountFlagBits samples,
                                                                        VkMultisamplePropertiesEXT *props) {
  VK_FROM_HANDLE(ko_physical_device, pdev, physicalDevice);
  // Custom sample locations are offered for 2 and 4 samples only, with one pattern for all pixels
  // (a 1x1 grid). Other counts, or a device without the extension, report 0x0.
  const bool grid = pdev->vk.supported_extensions.EXT_sample_locations &&
                    (samples == VK_SAMPLE_COUNT_2_BIT || samples == VK_SAMPLE_COUNT_4_BIT);
  props->maxSampleLocationGridSize = grid ? VkExtent2D{1, 1} : VkExtent2D{0, 0};
}

// Framebuffers and dynamic passes share one temporary per kind; a larger
// request replaces the device's, whose users keep it alive.
VkResult ko_get_msrtss_temporary(ko_device *device, ko_device_memory **out, uint64_t size, bool is_depth) {
  ko_device_memory **cached = is_depth ? &device->msrtss_depth_temporary : &device->msrtss_color_temporary;
  // Held over the whole lookup and replacement, so two callers cannot both replace the temporary,
  // and the cached one cannot be dropped before its new reference is taken.
  mtx_lock(&device->msrtss_mutex);
  if (*cached && (*cached)->size >= size) {
    (*cached)->refcnt.fetch_add(1, std::memory_order_acq_rel);
    *out = *cached;
    mtx_unlock(&device->msrtss_mutex);
    return VK_SUCCESS;
  }
  // Gives up only the device's reference; passes still using the smaller temporary hold their own.
  // The cached pointer is cleared before the new allocation, so a failure leaves no cached
  // temporary and the next request starts afresh.
  if (*cached) ko_destroy_memory(device, *cached);
  *cached = nullptr;
  auto *mem = static_cast<ko_device_memory *>(
      vk_object_zalloc(&device->vk, nullptr, sizeof(ko_device_memory), VK_OBJECT_TYPE_DEVICE_MEMORY));
  if (!mem) {
    mtx_unlock(&device->msrtss_mutex);
    return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
  }
  mem->size = size;
  VkResult result;
  if (is_depth) {
    result = ko_bo_init_new_explicit_iova(device, &mem->vk.base, &mem->bo, size, 0,
                                          VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, KO_BO_ALLOC_INTERNAL_RESOURCE, nullptr,
                                          "MSRTSS depth");
    // Depth is backed and charged at once. On refusal the object is finished here and the pointer
    // cleared, since the failure path below frees only the memory object itself.
    if (result == VK_SUCCESS && !charge_heap(device, mem->bo)) {
      ko_bo_finish(device, mem->bo);
      mem->bo = nullptr;
      result = vk_errorf(device, VK_ERROR_OUT_OF_DEVICE_MEMORY, "Out of heap memory");
    }
    if (result == VK_SUCCESS) mem->iova = mem->bo->iova;
  } else {
    // Colour temporaries get memory only when a pass first renders directly.
    mem->lazy = true;
    mtx_init(&mem->lazy_mutex, mtx_plain);
    // Reserves address space without charging the heap; the charge is made in
    // ko_allocate_lazy_memory.
    result = ko_sparse_vma_init(device, &mem->vk.base, &mem->lazy_vma, &mem->iova, KO_SPARSE_VMA_NO_FLAGS, size, 0);
    if (result != VK_SUCCESS) {
      mtx_destroy(&mem->lazy_mutex);
      mem->lazy = false;
    }
  }
  if (result != VK_SUCCESS) {
    mtx_unlock(&device->msrtss_mutex);
    vk_object_free(&device->vk, nullptr, mem);
    return result;
  }
  // One reference is for the device's cache and one for the caller, who returns it with
  // ko_destroy_memory.
  mem->refcnt.store(2, std::memory_order_release);
  *cached = *out = mem;
  mtx_unlock(&device->msrtss_mutex);
  return VK_SUCCESS;
}

// Drops the device's references at the end. A temporary still referenced elsewhere survives until
// its last user calls ko_destroy_memory.
void ko_finish_msrtss_temporaries(ko_device *device) {
  for (ko_device_memory **m : {&device->msrtss_color_temporary, &device->msrtss_depth_temporary}) {
    if (*m) ko_destroy_memory(device, *m);
    *m = nullptr;
  }
}
