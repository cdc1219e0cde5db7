// KGSL buffer objects: kernel memory objects, exportable memory from the
// dma-buf allocator, dma-buf import and export, CPU mappings, and the virtual
// objects that reserve GPU ranges for sparse resources.
#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <kgsl/kgsl_abi.h>

#include "util/os_file.h"
#include "vulkan/runtime/vk_log.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_rmv.h"
#include "zelphi/vulkan/ko_device_memory.h"
#include "zelphi/vulkan/ko_knl_kgsl.h"

namespace {

// Allocates, imports, maps and frees GPU memory through KGSL ioctls, keeping each object's record
// in a device table indexed by the kernel's id. Plain allocations and dma-buf imports fill a slot
// and are released through kgsl_bo_finish when their last reference goes; exportable memory is
// allocated as a dma-buf and then takes the import path. Sparse ranges use the same table but have
// their own release function. Replayable objects are mapped at once, because their CPU address is
// also their GPU address.
constexpr uint32_t KGSL_PAGE_SHIFT = 12;
constexpr uint32_t DMA_HEAP_FD_FLAGS = 0x80002; // read-write, close-on-exec

// A table slot filled for a new kernel object, with no name and not in the
// dump list.
ko_bo *fill_slot(ko_device *dev, uint32_t id, uint64_t size, uint64_t iova, vk_object_base *owner, int shared_fd,
                 uint64_t unique_id) {
  // The slot is found from the id, not allocated, so the record's address stays tied to that id.
  ko_bo *bo = ko_device_lookup_bo(dev, id);
  bo->gem_handle = id;
  bo->size = size;
  bo->iova = iova;
  bo->map = nullptr;
  bo->name = nullptr;
  bo->refcnt.store(1, std::memory_order_relaxed);
  bo->submit_bo_list_idx = UINT32_MAX;
  // Must be -1 when there is no dma-buf: a cleared slot holds 0, which is a valid descriptor and
  // would be closed on release.
  bo->shared_fd = shared_fd;
  bo->never_unmap = 0;
  bo->cached_non_coherent = 0;
  bo->dump.store(false, std::memory_order_relaxed);
  bo->base = owner;
  bo->unique_id = unique_id;
  return bo;
}

// Zeroes the record before the id goes back to the kernel, so that whoever
// gets the id next starts from a clean slot.
void clear_slot(ko_bo *bo) { memset(static_cast<void *>(bo), 0, sizeof(*bo)); }

// Releases plain allocations and imports. The result is ignored, since a caller tearing down has
// nothing left to undo.
void free_memory_id(int fd, uint32_t id) {
  kgsl_abi_gpumem_free_id req = {};
  req.id = id;
  kgsl_safe_ioctl(fd, KGSL_ABI_IOCTL_GPUMEM_FREE_ID, &req);
}

// The counterpart for ids that came from GPUOBJ_ALLOC, used by the sparse functions.
void free_object_id(int fd, uint32_t id) {
  kgsl_abi_gpuobj_free req = {};
  req.id = id;
  kgsl_safe_ioctl(fd, KGSL_ABI_IOCTL_GPUOBJ_FREE, &req);
}

// A dma-buf of `size` bytes from the physical device's allocator, or a
// negative errno; `what` names the failed request.
int alloc_dmabuf(const ko_physical_device *pdev, uint64_t size, const char **what) {
  const int fd = pdev->dma_fd;
  switch (pdev->kgsl_dma_type) {
  case KO_DMABUF_DMA_HEAP: {
    dma_heap_abi_alloc req = {};
    req.length = size;
    req.fd_flags = DMA_HEAP_FD_FLAGS;
    *what = "DMA_HEAP_IOCTL_ALLOC";
    // The negative errno shares the return value with descriptors, so callers tell them apart by
    // sign alone.
    if (kgsl_safe_ioctl(fd, DMA_HEAP_ABI_IOCTL_ALLOC, &req) < 0) return -errno;
    return int(req.fd);
  }
  case KO_DMABUF_ION: {
    ion_abi_alloc req = {};
    req.length = size;
    req.heap_mask = ION_ABI_SYSTEM_HEAP_MASK;
    req.fd = -1;
    *what = "ION_IOC_NEW_ALLOC";
    if (kgsl_safe_ioctl(fd, ION_ABI_IOCTL_ALLOC, &req) < 0) return -errno;
    return req.fd;
  }
  case KO_DMABUF_ION_LEGACY:
  // An unrecognised type is treated as legacy ION, which takes three requests: allocate a handle,
  // share it as a descriptor, then free the handle.
  default: {
    ion_abi_legacy_alloc alloc = {};
    alloc.length = size;
    alloc.alignment = 0x1000;
    alloc.heap_mask = ION_ABI_SYSTEM_HEAP_MASK;
    alloc.handle = -1;
    *what = "ION_IOC_ALLOC";
    if (kgsl_safe_ioctl(fd, ION_ABI_IOCTL_LEGACY_ALLOC, &alloc) < 0) return -errno;
    // The shared descriptor outlives the handle; the handle goes whether
    // sharing worked or not.
    ion_abi_legacy_share share = {alloc.handle, -1};
    int err = 0;
    if (kgsl_safe_ioctl(fd, ION_ABI_IOCTL_LEGACY_SHARE, &share) < 0) {
      err = -errno;
      *what = "ION_IOC_SHARE";
    }
    ion_abi_legacy_free free_req = {alloc.handle};
    // The free is attempted in either case, but its error counts only if sharing worked, so the
    // first failure is the one reported. The descriptor is then closed, as the caller receives
    // just the error.
    if (kgsl_safe_ioctl(fd, ION_ABI_IOCTL_LEGACY_FREE, &free_req) < 0 && !err) {
      err = -errno;
      *what = "ION_IOC_FREE";
      close(share.fd);
    }
    return err ? err : share.fd;
  }
  }
}

VkResult bo_init_exportable(ko_device *dev, ko_bo **out_bo, uint64_t size, uint64_t client_iova) {
  // The import path lets the kernel pick the address, so a requested one cannot be honoured.
  if (client_iova)
    return vk_errorf(dev, VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS,
                     "cannot allocate an exportable BO with a fixed address");
  const char *what = "";
  int fd = alloc_dmabuf(dev->physical_device, size, &what);
  if (fd < 0) return vk_errorf(dev, VK_ERROR_OUT_OF_DEVICE_MEMORY, "%s failed (%s)", what, strerror(-fd));
  // The size argument is ignored by the KGSL import, which asks the kernel for the real size.
  VkResult result = ko_bo_init_dmabuf(dev, out_bo, UINT64_MAX, KO_BO_ALLOC_NO_FLAGS, fd);
  // Closed on success too, because the import keeps its own duplicate in shared_fd.
  close(fd);
  return result;
}

} // namespace

// Maps the object so that the CPU and GPU share one address. On failure the object has already
// been released, so callers just return the error. A client_iova of zero lets the kernel choose
// the address.
VkResult kgsl_bo_user_map(ko_device *dev, ko_bo *bo, uint64_t client_iova) {
  // KGSL selects the object by file offset, the id shifted by the page size: id 5 is mapped at
  // offset 0x5000.
  void *map = mmap(reinterpret_cast<void *>(client_iova), bo->size, PROT_READ | PROT_WRITE, MAP_SHARED, dev->fd,
                   off_t(uint64_t(bo->gem_handle) << KGSL_PAGE_SHIFT));
  if (map == MAP_FAILED) {
    // Saved before the release, whose own system calls can overwrite errno.
    const int err = errno;
    kgsl_bo_finish(dev, bo);
    return vk_errorf(dev, VK_ERROR_OUT_OF_DEVICE_MEMORY, "mmap failed (%s)", strerror(err));
  }
  // Without MAP_FIXED the address is only a hint, so mmap may succeed somewhere else; a replayed
  // address must match exactly.
  if (client_iova && reinterpret_cast<uint64_t>(map) != client_iova) {
    bo->map = map; // unmapped by the release
    kgsl_bo_finish(dev, bo);
    return vk_errorf(dev, VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS, "mmap could not map the given address");
  }
  bo->map = map;
  bo->iova = reinterpret_cast<uint64_t>(map);
  // Unmapping would take away the address the GPU uses, so the mapping has to last as long as the
  // object.
  bo->never_unmap = 1;
  return VK_SUCCESS;
}

VkResult kgsl_bo_init(ko_device *dev, vk_object_base *base, ko_bo **out_bo, uint64_t size, uint64_t client_iova,
                      VkMemoryPropertyFlags mem_property, ko_bo_alloc_flags flags, ko_sparse_vma *lazy_vma,
                      const char *name) {
  // Shareable memory leaves here, before the cache and access flags below are worked out, so they
  // do not apply to it.
  if (flags & KO_BO_ALLOC_SHAREABLE) return bo_init_exportable(dev, out_bo, size, client_iova);

  uint32_t kernel_flags = 0;
  // Cached and coherent memory gets both IO-coherent and write-back flags, cached memory alone
  // gets write-back, and uncached memory gets neither, even if it is coherent.
  if (mem_property & VK_MEMORY_PROPERTY_HOST_CACHED_BIT)
    kernel_flags = (mem_property & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)
                       ? KGSL_ABI_MEMFLAGS_IO_COHERENT | KGSL_ABI_MEMFLAGS_CACHE_WRITEBACK
                       : KGSL_ABI_MEMFLAGS_CACHE_WRITEBACK;
  if (flags & KO_BO_ALLOC_GPU_READ_ONLY) kernel_flags |= KGSL_ABI_MEMFLAGS_GPU_READ_ONLY;
  if (flags & KO_BO_ALLOC_REPLAYABLE) kernel_flags |= KGSL_ABI_MEMFLAGS_USE_CPU_MAP;

  kgsl_abi_gpumem_alloc_id req = {};
  req.flags = kernel_flags;
  req.size = size;
  if (kgsl_safe_ioctl(dev->fd, KGSL_ABI_IOCTL_GPUMEM_ALLOC_ID, &req) < 0)
    return vk_errorf(dev, VK_ERROR_OUT_OF_DEVICE_MEMORY, "GPUMEM_ALLOC_ID failed (%s)", strerror(errno));

  // Takes the kernel's mmap_size instead of the requested size, so that later mmap and munmap
  // calls cover the whole object.
  ko_bo *bo = fill_slot(dev, req.id, req.mmap_size, req.gpu_address, base, -1, 0);
  bo->name = ko_debug_bos_add(dev, bo->size, name);
  ko_dump_bo_init(dev, bo);

  // Backs a lazily committed range with the new object. The zeroed request fields start the
  // binding at offset 0, and its length is the whole virtual object, so the resource keeps the
  // address of its virtual range.
  if (lazy_vma) {
    kgsl_abi_bind_range range = {};
    range.length = lazy_vma->virtual_bo->size;
    range.child_id = bo->gem_handle;
    range.op = KGSL_ABI_BIND_OP_BIND;
    kgsl_abi_gpumem_bind_ranges bind = {};
    bind.ranges_ptr = reinterpret_cast<uintptr_t>(&range);
    bind.range_count = 1;
    bind.range_size = sizeof(range);
    bind.id = lazy_vma->virtual_bo->gem_handle;
    if (kgsl_safe_ioctl(dev->fd, KGSL_ABI_IOCTL_GPUMEM_BIND_RANGES, &bind) < 0) {
      const int err = errno;
      kgsl_bo_finish(dev, bo);
      return vk_errorf(dev, VK_ERROR_OUT_OF_DEVICE_MEMORY, "GPUMEM_BIND_RANGES failed (%s)", strerror(err));
    }
  } else if (flags & KO_BO_ALLOC_REPLAYABLE) {
    VkResult result = kgsl_bo_user_map(dev, bo, client_iova);
    // kgsl_bo_user_map has already released the object, so releasing it here would be a second
    // free.
    if (result != VK_SUCCESS) return result;
  }

  *out_bo = bo;
  return VK_SUCCESS;
}

// The size and flags are ignored: the kernel reports the size and address of the imported object.
// The caller keeps its descriptor, since the record stores a duplicate.
VkResult kgsl_bo_init_dmabuf(ko_device *dev, ko_bo **out_bo, uint64_t, ko_bo_alloc_flags, int fd) {
  kgsl_abi_import_dmabuf buf = {fd};
  kgsl_abi_gpuobj_import import = {};
  import.priv_ptr = reinterpret_cast<uintptr_t>(&buf);
  import.priv_length = sizeof(buf);
  import.type = KGSL_ABI_IMPORT_DMABUF;
  // The kernel refuses what is not a dma-buf (EBADF, EINVAL); only its
  // running out of memory is the device's fault.
  if (kgsl_safe_ioctl(dev->fd, KGSL_ABI_IOCTL_GPUOBJ_IMPORT, &import) < 0) {
    const int err = errno;
    return vk_errorf(dev, err == ENOMEM ? VK_ERROR_OUT_OF_DEVICE_MEMORY : VK_ERROR_INVALID_EXTERNAL_HANDLE,
                     "Failed to import dma-buf (%s)\n", strerror(err));
  }

  kgsl_abi_gpuobj_info info = {};
  info.id = import.id;
  if (kgsl_safe_ioctl(dev->fd, KGSL_ABI_IOCTL_GPUOBJ_INFO, &info) < 0) {
    const int err = errno;
    free_memory_id(dev->fd, import.id); // nothing else holds the import
    return vk_errorf(dev, VK_ERROR_OUT_OF_DEVICE_MEMORY, "Failed to get dma-buf info (%s)\n", strerror(err));
  }

  struct stat st;
  // The inode identifies the dma-buf, so importing the same one twice gives the same value. The
  // top bit keeps it apart from the 0 of plain objects: inode 0x2a becomes 0x800000000000002a.
  const uint64_t unique_id = fstat(fd, &st) == 0 ? uint64_t(st.st_ino) | (1ull << 63) : 0;
  ko_bo *bo = fill_slot(dev, import.id, info.size, info.gpu_address, nullptr, os_dupfd_cloexec(fd), unique_id);
  bo->name = ko_debug_bos_add(dev, bo->size, "dmabuf");
  ko_dump_bo_init(dev, bo);
  *out_bo = bo;
  return VK_SUCCESS;
}

// The caller owns the returned duplicate and must close it; an object without a dma-buf gives -1.
int kgsl_bo_export_dmabuf(ko_device *, ko_bo *bo) {
  return bo->shared_fd >= 0 ? os_dupfd_cloexec(bo->shared_fd) : -1;
}

VkResult kgsl_bo_map(ko_device *dev, ko_bo *bo, void *placed_addr) {
  const bool dmabuf = bo->shared_fd >= 0;
  // A dma-buf is mapped through its own descriptor at offset 0, other objects through the device
  // at an offset made from the id. MAP_FIXED replaces whatever is mapped at placed_addr, so the
  // caller must have reserved that range.
  void *map = mmap(placed_addr, bo->size, PROT_READ | PROT_WRITE, MAP_SHARED | (placed_addr ? MAP_FIXED : 0),
                   dmabuf ? bo->shared_fd : dev->fd, dmabuf ? 0 : off_t(uint64_t(bo->gem_handle) << KGSL_PAGE_SHIFT));
  if (map == MAP_FAILED) return VK_ERROR_MEMORY_MAP_FAILED;
  bo->map = map;
  return VK_SUCCESS;
}

void kgsl_bo_allow_dump(ko_device *, ko_bo *) {}

void kgsl_bo_finish(ko_device *dev, ko_bo *bo) {
  // fetch_sub returns the count before the decrement, so only the caller that sees 1 goes on to
  // destroy the object.
  if (bo->refcnt.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Logging and list removal come first because they still need the record's contents.
  if (ko_rmv_enabled(dev)) {
    if (bo->map) ko_rmv_log_bo_unmap(dev, bo);
    ko_rmv_log_bo_destroy(dev, bo);
  }
  ko_debug_bos_del(dev, bo);
  ko_dump_bo_del(dev, bo);
  if (bo->map) munmap(bo->map, bo->size);
  if (bo->shared_fd >= 0) close(bo->shared_fd);
  // Copied out because clearing the slot also zeroes the handle.
  const uint32_t id = bo->gem_handle;
  clear_slot(bo);
  free_memory_id(dev->fd, id);
}

VkResult kgsl_sparse_vma_init(ko_device *dev, vk_object_base *base, ko_sparse_vma *out_vma, uint64_t *out_iova,
                              ko_sparse_vma_flags flags, uint64_t size, uint64_t client_iova) {
  kgsl_abi_gpuobj_alloc req = {};
  req.size = size;
  req.flags = KGSL_ABI_MEMFLAGS_VIRTUAL;
  // The flag is inverted: the kernel is told to skip zero mappings unless the caller asked for
  // them.
  if (!(flags & KO_SPARSE_VMA_MAP_ZERO)) req.flags |= KGSL_ABI_MEMFLAGS_VIRTUAL_NO_ZERO;
  if (flags & KO_SPARSE_VMA_REPLAYABLE) req.flags |= KGSL_ABI_MEMFLAGS_USE_CPU_MAP;
  if (kgsl_safe_ioctl(dev->fd, KGSL_ABI_IOCTL_GPUOBJ_ALLOC, &req) < 0)
    return vk_errorf(dev, VK_ERROR_OUT_OF_DEVICE_MEMORY, "GPUOBJ_ALLOC failed (%s)", strerror(errno));

  // The address stays 0 until the branches below fill it in, from the CPU mapping for replayable
  // ranges or from a query for the rest.
  ko_bo *bo = fill_slot(dev, req.id, req.mmap_size, 0, base, -1, 0);
  if (flags & KO_SPARSE_VMA_REPLAYABLE) {
    VkResult result = kgsl_bo_user_map(dev, bo, client_iova);
    if (result != VK_SUCCESS) return result;
  } else {
    kgsl_abi_gpumem_get_info info = {};
    info.id = bo->gem_handle;
    if (kgsl_safe_ioctl(dev->fd, KGSL_ABI_IOCTL_GPUMEM_GET_INFO, &info) < 0) {
      const int err = errno;
      // Cleaned up by hand because this object was never added to the debug or dump lists and its
      // id goes back through GPUOBJ_FREE.
      clear_slot(bo);
      free_object_id(dev->fd, req.id);
      return vk_errorf(dev, VK_ERROR_OUT_OF_DEVICE_MEMORY, "GPUMEM_GET_INFO failed (%s)", strerror(err));
    }
    bo->iova = info.gpu_address;
  }
  out_vma->virtual_bo = bo;
  *out_iova = bo->iova;
  return VK_SUCCESS;
}

// Destroys the range at once without looking at the reference count, so nothing may still be using
// the virtual object. A mapping exists only for replayable ranges.
void kgsl_sparse_vma_finish(ko_device *dev, ko_sparse_vma *vma) {
  ko_bo *bo = vma->virtual_bo;
  if (bo->map) munmap(bo->map, bo->size);
  const uint32_t id = bo->gem_handle;
  clear_slot(bo);
  free_object_id(dev->fd, id);
  vma->virtual_bo = nullptr;
}
