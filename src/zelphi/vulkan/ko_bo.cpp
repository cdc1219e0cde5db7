// The generic buffer-object and kernel wrappers: what every back end shares,
// around the operations of the instance's table.
#include <sys/mman.h>

#include "util/cache_ops.h"
#include "util/os_misc.h"
#include "vulkan/runtime/vk_debug_utils.h"
#include "vulkan/runtime/vk_log.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_rmv.h"
#include "zelphi/vulkan/ko_queue.h"

namespace {

// Wraps the kernel back end: each call finds the instance's operation table through the device and
// forwards to it. Around buffer creation, mapping and release this layer adds what back ends
// share, namely page rounding, address binding reports, cache and dump state, and memory trace
// logging. Submissions, queues and sparse ranges pass through almost unchanged. Table entries are
// called without a null test, except for setting metadata, so a back end must fill in all the
// others.
const ko_knl *knl(const ko_device *dev) { return dev->instance->knl; }

// Rounds up to whole pages; false when that does not fit 64 bits.
bool page_align(uint64_t *size) {
  // The mask works because a page size is a power of two: with 4096, a size of 5000 becomes 8192.
  // On failure the size is left as it was, so the caller can still report the number asked for.
  const uint64_t page = ko_page_size();
  if (*size > UINT64_MAX - (page - 1)) return false;
  *size = (*size + page - 1) & ~(page - 1);
  return true;
}

VkResult too_large(ko_device *dev, uint64_t size) {
  return vk_errorf(dev, VK_ERROR_OUT_OF_DEVICE_MEMORY, "allocation of %llu bytes is too large",
                   (unsigned long long)size);
}

// Reports the range under its owning object, or under the device when the buffer has no owner.
void report_binding(ko_device *dev, ko_bo *bo, vk_object_base *owner, VkDeviceAddressBindingTypeEXT type) {
  vk_address_binding_report(&dev->instance->vk, owner ? owner : &dev->vk.base, bo->iova, bo->size, type);
}

} // namespace

uint64_t ko_page_size() {
  // The query runs once, on the first call, and C++ makes that initialisation thread-safe. The
  // 4096 stands if the query writes nothing.
  static const uint64_t page = [] {
    uint64_t p = 4096;
    os_get_page_size(&p);
    return p;
  }();
  return page;
}

// Creates a buffer through the back end, then completes the state that does not depend on the
// kernel. The size is rounded up first, so the back end sees whole pages.
VkResult ko_bo_init_new_explicit_iova(ko_device *dev, vk_object_base *base, ko_bo **out_bo, uint64_t size,
                                      uint64_t client_iova, VkMemoryPropertyFlags mem_property,
                                      ko_bo_alloc_flags flags, ko_sparse_vma *lazy_vma, const char *name) {
  const ko_physical_device *pdev = dev->physical_device;
  // Internal allocations ask for uncached coherent memory; the device may
  // name a better type for them.
  constexpr VkMemoryPropertyFlags internal = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT |
                                             VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                             VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  // The mask keeps the four lowest property bits, so a request that also asks for cached memory
  // does not match. A negative override index means the device has no better type. The replaced
  // flags also decide the cache handling below.
  if ((mem_property & 0xf) == internal && pdev->memory_type_coherent_override >= 0)
    mem_property = pdev->memory_type_flags[pdev->memory_type_coherent_override];

  if (!page_align(&size)) return too_large(dev, size);
  VkResult result =
      knl(dev)->bo_init(dev, base, out_bo, size, client_iova, mem_property, flags, lazy_vma, name);
  if (result != VK_SUCCESS) return result;

  ko_bo *bo = *out_bo;
  // Cached memory without coherency needs explicit cache maintenance around CPU access, which this
  // flag records. Memory that has both bits does not get it.
  if ((mem_property & (VK_MEMORY_PROPERTY_HOST_CACHED_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)) ==
      VK_MEMORY_PROPERTY_HOST_CACHED_BIT)
    bo->cached_non_coherent = true;
  // Has to follow the back end's call, which supplies the address and size being reported.
  report_binding(dev, bo, base, VK_DEVICE_ADDRESS_BINDING_TYPE_BIND_EXT);
  bo->dump.store((flags & KO_BO_ALLOC_ALLOW_DUMP) != 0, std::memory_order_relaxed);
  // The kernel handle is the fallback identity; an identifier already set by the back end is kept.
  // It is settled before the trace calls receive the buffer.
  if (!bo->unique_id) bo->unique_id = bo->gem_handle;
  if (ko_rmv_enabled(dev)) {
    ko_rmv_log_bo_allocate(dev, bo);
    if (flags & KO_BO_ALLOC_INTERNAL_RESOURCE) {
      ko_rmv_log_internal_resource_create(dev, bo);
      ko_rmv_log_resource_name(dev, bo, name);
    }
  }
  return VK_SUCCESS;
}

VkResult ko_bo_init_dmabuf(ko_device *dev, ko_bo **out_bo, uint64_t size, ko_bo_alloc_flags flags, int fd) {
  // The kernel sizes an import by its descriptor; the size asked is a hint.
  if (!page_align(&size)) size = UINT64_MAX;
  // A size that cannot be rounded is passed on as the largest value instead of failing the import,
  // unlike in the allocation path.
  VkResult result = knl(dev)->bo_init_dmabuf(dev, out_bo, size, flags, fd);
  if (result != VK_SUCCESS) return result;
  ko_bo *bo = *out_bo;
  // Imported memory is CPU-cached without coherency where the CPU can clean
  // its caches.
  if (dev->physical_device->level1_dcache_size) bo->cached_non_coherent = true;
  if (!bo->unique_id) bo->unique_id = bo->gem_handle;
  if (ko_rmv_enabled(dev)) ko_rmv_log_bo_allocate(dev, bo);
  return VK_SUCCESS;
}

int ko_bo_export_dmabuf(ko_device *dev, ko_bo *bo) { return knl(dev)->bo_export_dmabuf(dev, bo); }

void ko_bo_finish(ko_device *dev, ko_bo *bo) {
  // The report reads the buffer's address and size, so it must come before the back end releases
  // it.
  report_binding(dev, bo, bo->base, VK_DEVICE_ADDRESS_BINDING_TYPE_UNBIND_EXT);
  knl(dev)->bo_finish(dev, bo);
}

VkResult ko_bo_map(ko_device *dev, ko_bo *bo, void *placed_addr) {
  // An existing mapping is shared by later callers, with no count kept. They may pass null or the
  // address already in use; any other address is an error, since the buffer has one mapping at a
  // time.
  if (!bo->map) {
    const VkResult result = knl(dev)->bo_map(dev, bo, placed_addr);
    if (result == VK_SUCCESS && ko_rmv_enabled(dev)) ko_rmv_log_bo_map(dev, bo);
    return result;
  }
  if (!placed_addr || placed_addr == bo->map) return VK_SUCCESS;
  return vk_errorf(dev, VK_ERROR_MEMORY_MAP_FAILED, "Cannot remap BO to a different address");
}

VkResult ko_bo_unmap(ko_device *dev, ko_bo *bo, bool reserve) {
  // Unmapping a buffer that is not mapped, or one marked to stay mapped, succeeds and changes
  // nothing.
  if (!bo->map || bo->never_unmap) return VK_SUCCESS;
  if (ko_rmv_enabled(dev)) ko_rmv_log_bo_unmap(dev, bo);
  if (reserve) {
    // Keeps the range taken, so that nothing else lands where the
    // application may place a mapping again.
    void *p = mmap(bo->map, bo->size, PROT_NONE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
      return vk_errorf(dev, VK_ERROR_MEMORY_MAP_FAILED, "Failed to replace mapping with reserved memory");
  } else {
    munmap(bo->map, bo->size);
  }
  // Cleared in both cases, so the next map call goes to the back end again. A reserved range is no
  // longer tracked here; the caller must remember its address.
  bo->map = nullptr;
  return VK_SUCCESS;
}

void ko_bo_sync_cache(ko_device *, ko_bo *bo, VkDeviceSize offset, VkDeviceSize size, ko_mem_sync_op op) {
  // The whole size means from the offset to the end: offset 4096 in a buffer of 8192 bytes leaves
  // 4096. The buffer must be mapped and the offset within it, as neither is checked.
  if (size == VK_WHOLE_SIZE) size = bo->size - offset;
  void *start = static_cast<char *>(bo->map) + offset;
  // Towards the GPU, writing dirty lines back is enough. In the other direction the lines are also
  // dropped, so that the next CPU read fetches what the GPU wrote.
  if (op == KO_MEM_SYNC_CACHE_TO_GPU)
    util_flush_range(start, size);
  else
    util_flush_inval_range(start, size);
}

void ko_bo_allow_dump(ko_device *dev, ko_bo *bo) {
  // The back end goes first and the flag is stored with release order, so a thread that reads true
  // with acquire order also sees the back end's changes.
  knl(dev)->bo_allow_dump(dev, bo);
  bo->dump.store(true, std::memory_order_release);
}

void ko_bo_set_metadata(ko_device *dev, ko_bo *bo, void *metadata, uint32_t metadata_size) {
  // Metadata is optional for a back end; without the entry the call does nothing and the caller is
  // not told.
  if (knl(dev)->bo_set_metadata) knl(dev)->bo_set_metadata(dev, bo, metadata, metadata_size);
}

VkResult ko_sparse_vma_init(ko_device *dev, vk_object_base *base, ko_sparse_vma *out_vma, uint64_t *out_iova,
                            ko_sparse_vma_flags flags, uint64_t size, uint64_t client_iova) {
  // The flags are stored before the size check, so they are set even when the call fails.
  out_vma->flags = flags;
  if (!page_align(&size)) return too_large(dev, size);
  return knl(dev)->sparse_vma_init(dev, base, out_vma, out_iova, flags, size, client_iova);
}

void ko_sparse_vma_finish(ko_device *dev, ko_sparse_vma *vma) { knl(dev)->sparse_vma_finish(dev, vma); }

VkResult ko_drm_device_init(ko_device *dev) { return knl(dev)->device_init(dev); }
void ko_drm_device_finish(ko_device *dev) { knl(dev)->device_finish(dev); }
int ko_device_get_gpu_timestamp(ko_device *dev, uint64_t *ts) { return knl(dev)->device_get_gpu_timestamp(dev, ts); }
int ko_drm_submitqueue_new(ko_device *dev, ko_queue *queue) { return knl(dev)->submitqueue_new(dev, queue); }
void ko_drm_submitqueue_close(ko_device *dev, ko_queue *queue) { knl(dev)->submitqueue_close(dev, queue); }
// The submission is an opaque pointer owned by the back end. Entries and binds are added to it
// between creation and the queue submit.
void *ko_submit_create(ko_device *dev) { return knl(dev)->submit_create(dev); }
void ko_submit_finish(ko_device *dev, void *submit) { knl(dev)->submit_finish(dev, submit); }

void ko_submit_add_entries(ko_device *dev, void *submit, ko_cs_entry *entries, uint32_t num_entries) {
  knl(dev)->submit_add_entries(dev, submit, entries, num_entries);
}

void ko_submit_add_bind(ko_device *dev, void *submit, ko_sparse_vma *vma, uint64_t vma_offset, ko_bo *bo,
                        uint64_t bo_offset, uint64_t size) {
  knl(dev)->submit_add_bind(dev, submit, vma, vma_offset, bo, bo_offset, size);
}

VkResult ko_queue_submit(ko_queue *queue, void *submit, struct vk_sync_wait *waits, uint32_t wait_count,
                         struct vk_sync_signal *signals, uint32_t signal_count, void *u_trace_submission_data) {
  return knl(queue->device)
      ->queue_submit(queue, submit, waits, wait_count, signals, signal_count, u_trace_submission_data);
}

VkResult ko_queue_wait_fence(ko_queue *queue, uint32_t fence, uint64_t timeout_ns) {
  return knl(queue->device)->queue_wait_fence(queue, fence, timeout_ns);
}

VkResult ko_device_check_status(vk_device *vk_device) {
  // The cast holds only while the runtime's device is the first member of ko_device.
  auto *dev = reinterpret_cast<ko_device *>(vk_device);
  return knl(dev)->device_check_status(dev);
}

VkResult ko_device_get_timestamp(vk_device *vk_device, uint64_t *timestamp) {
  auto *dev = reinterpret_cast<ko_device *>(vk_device);
  // The back end returns an int where anything but zero is a failure; the runtime expects a
  // VkResult, so each such value becomes VK_ERROR_UNKNOWN.
  return ko_device_get_gpu_timestamp(dev, timestamp) ? VK_ERROR_UNKNOWN : VK_SUCCESS;
}
