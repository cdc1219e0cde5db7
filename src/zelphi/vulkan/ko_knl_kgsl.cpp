// The KGSL back end: the probe that turns an open "/dev/kgsl-3d0" into a
// physical device, the device and kernel-context operations, and the back
// end's operations table.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <kgsl/kgsl_abi.h>

#include "util/log.h"
#include "util/u_debug.h"
#include "vulkan/runtime/vk_alloc.h"
#include "zelphi/vulkan/ko_instance.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_knl.h"
#include "zelphi/vulkan/ko_kgsl_sync.h"
#include "zelphi/vulkan/ko_knl_kgsl.h"
#include "zelphi/vulkan/ko_queue.h"
#include "zelphi/vulkan/ko_physical_device.h"

namespace {

// Supplies the kernel side of the driver for one GPU node. ko_knl_kgsl_load asks the kernel for
// device properties, tests optional memory features with small throwaway allocations, fills a
// physical device and installs the operations table in the instance. The driver then reaches the
// device and context operations through that table. Requests pass through kgsl_safe_ioctl, so
// interrupted calls are repeated in one place. Logical devices borrow the physical device's
// descriptor, and a queue's kernel context id sits in msm_queue_id, where the status check and the
// close operation read it back.
constexpr const char *DMA_HEAP_PATH = "/dev/dma_heap/system";
constexpr const char *ION_PATH = "/dev/ion";
constexpr uint64_t KGSL_DEFAULT_UCHE_TRAP_BASE = 0x1fffffffff000ull;
constexpr uint64_t KGSL_VA_START = 0x100000000ull;
// The flags every kernel context is created with.
constexpr uint32_t KGSL_CONTEXT_FLAGS = 0x13;

bool read_prop(int fd, uint32_t type, void *value, size_t size) {
  kgsl_abi_property prop = {};
  prop.id = type;
  prop.value_ptr = reinterpret_cast<uintptr_t>(value);
  prop.size = size;
  return kgsl_safe_ioctl(fd, KGSL_ABI_IOCTL_DEVICE_GETPROPERTY, &prop) == 0;
}

// Reports zero with success. The operations table installs it in both the timestamp slot and the
// suspend-count slot, so a change here alters both.
int kgsl_device_get_gpu_timestamp(ko_device *, uint64_t *ts) {
  *ts = 0;
  return 0;
}

VkResult kgsl_device_init(ko_device *dev) {
  // The descriptor is borrowed, not duplicated, which is why kgsl_device_finish has nothing to
  // close.
  dev->fd = dev->physical_device->local_fd;
  return VK_SUCCESS;
}

void kgsl_device_finish(ko_device *) {}

// Asks the kernel whether any context of the device was reset. A context
// reset because of another process's fault (innocent) leaves it usable.
VkResult kgsl_device_check_status(ko_device *dev) {
  for (uint32_t family = 0; family < KO_MAX_QUEUE_FAMILIES; family++) {
    for (int i = 0; i < dev->queue_count[family]; i++) {
      const ko_queue *queue = &dev->queues[family][i];
      if (!ko_queue_owns_context(queue)) continue;
      // One word serves both directions: it carries the context id into the request and holds the
      // reset status afterwards, so it is set afresh for each queue.
      uint32_t status = queue->msm_queue_id;
      if (get_kgsl_prop(dev->fd, KGSL_ABI_PROP_RESET_STATUS, &status, sizeof(status)) != 0)
        return vk_device_set_lost(&dev->vk, "Failed to get GPU reset status");
      // A status of 0, or of the innocent value alone, has no bits left after the mask and passes.
      // Any other bit loses the device, as does a failed request above.
      if (status & ~uint32_t(KGSL_ABI_RESET_INNOCENT)) return vk_device_set_lost(&dev->vk, "GPU faulted or hung");
    }
  }
  return VK_SUCCESS;
}

// The queue's priority is not passed on: the kernel context is created with
// the default one.
int kgsl_submitqueue_new(ko_device *dev, ko_queue *queue) {
  kgsl_abi_context_create req = {};
  req.flags = KGSL_CONTEXT_FLAGS;
  // The id is stored only on success, so after -1 the queue's msm_queue_id still has its earlier
  // value and names no new context.
  if (kgsl_safe_ioctl(dev->fd, KGSL_ABI_IOCTL_CONTEXT_CREATE, &req) < 0) return -1;
  queue->msm_queue_id = req.context_id;
  return 0;
}

void kgsl_submitqueue_close(ko_device *dev, ko_queue *queue) {
  kgsl_abi_context_destroy req = {queue->msm_queue_id};
  kgsl_safe_ioctl(dev->fd, KGSL_ABI_IOCTL_CONTEXT_DESTROY, &req);
}

// Opens the dma-buf allocator: the DMA heap, else ION, whose interface the
// legacy free request tells apart.
void open_dmabuf_allocator(ko_physical_device *pdev) {
  pdev->dma_fd = open(DMA_HEAP_PATH, O_RDONLY | O_CLOEXEC);
  if (pdev->dma_fd >= 0) {
    pdev->kgsl_dma_type = KO_DMABUF_DMA_HEAP;
    return;
  }
  pdev->dma_fd = open(ION_PATH, O_RDONLY | O_CLOEXEC);
  if (pdev->dma_fd < 0) {
    zuna_log(ZUNA_LOG_WARNING, "KO", "Unable to open neither %s nor %s, VK_KHR_external_memory_fd would be unavailable: %s",
             DMA_HEAP_PATH, ION_PATH, strerror(errno));
    // With no allocator the kind is still legacy ION, so a negative dma_fd is what tells this case
    // from a real legacy node.
    pdev->kgsl_dma_type = KO_DMABUF_ION_LEGACY;
    return;
  }
  ion_abi_legacy_free req = {0};
  // Only ENOTTY, the answer to an unknown request, selects the newer interface. Success, or
  // another error such as a refusal of handle 0, shows that the node knows the legacy request.
  if (kgsl_safe_ioctl(pdev->dma_fd, ION_ABI_IOCTL_LEGACY_FREE, &req) < 0 && errno == ENOTTY)
    pdev->kgsl_dma_type = KO_DMABUF_ION;
  else
    pdev->kgsl_dma_type = KO_DMABUF_ION_LEGACY;
}

// The KGSL binary sync type, then the timeline emulated over it.
void register_sync_types(ko_physical_device *pdev) {
  pdev->timeline_type = vk_sync_timeline_get_type(&vk_kgsl_sync_type);
  pdev->sync_types[0] = &vk_kgsl_sync_type;
  // This entry points into the physical device itself, so the list is valid only while pdev stays
  // at its address. It needs timeline_type filled first, and the null entry ends the list.
  pdev->sync_types[1] = &pdev->timeline_type.sync;
  pdev->sync_types[2] = nullptr;
}

} // namespace

// Other errors return at once with errno as ioctl left it; open_dmabuf_allocator depends on that
// to recognise ENOTTY.
int kgsl_safe_ioctl(int fd, unsigned long request, void *arg) {
  int ret;
  do {
    ret = ioctl(fd, request, arg);
  } while (ret == -1 && (errno == EINTR || errno == EAGAIN));
  return ret;
}

int get_kgsl_prop(int fd, uint32_t type, void *value, size_t size) {
  return read_prop(fd, type, value, size) ? 0 : VK_ERROR_UNKNOWN;
}

bool ko_kgsl_get_raytracing(int fd) {
  uint32_t value = 0;
  return read_prop(fd, KGSL_ABI_PROP_RAYTRACING, &value, sizeof(value)) && value != 0;
}

// Allocates one 0x1000-byte object, frees it, and compares the flags the kernel wrote back with
// those asked for. Success of the request alone is not enough: if two flags are asked for and one
// comes back, the answer is false.
bool kgsl_is_memory_type_supported(int fd, uint64_t flags) {
  kgsl_abi_gpumem_alloc_id req = {};
  req.flags = static_cast<uint32_t>(flags);
  req.size = 0x1000;
  if (kgsl_safe_ioctl(fd, KGSL_ABI_IOCTL_GPUMEM_ALLOC_ID, &req) != 0) return false;
  kgsl_abi_gpumem_free_id free_req = {};
  free_req.id = req.id;
  kgsl_safe_ioctl(fd, KGSL_ABI_IOCTL_GPUMEM_FREE_ID, &free_req);
  return (req.flags & flags) == flags;
}

// Tries the whole sequence: reserves 0x2000 bytes of virtual range, binds a 0x1000-byte object at
// its start and reports whether the bind worked. Both trial objects are freed whatever the bind
// returns, so the probe keeps no memory.
bool kgsl_is_virtual_bo_supported(int fd) {
  kgsl_abi_gpuobj_alloc virt = {};
  virt.size = 0x2000;
  virt.flags = KGSL_ABI_MEMFLAGS_VIRTUAL;
  if (kgsl_safe_ioctl(fd, KGSL_ABI_IOCTL_GPUOBJ_ALLOC, &virt) != 0) return false;

  bool bound = false;
  kgsl_abi_gpumem_alloc_id mem = {};
  mem.size = 0x1000;
  if (kgsl_safe_ioctl(fd, KGSL_ABI_IOCTL_GPUMEM_ALLOC_ID, &mem) == 0) {
    kgsl_abi_bind_range range = {};
    range.length = 0x1000;
    range.child_id = mem.id;
    range.op = KGSL_ABI_BIND_OP_BIND;
    kgsl_abi_gpumem_bind_ranges bind = {};
    bind.ranges_ptr = reinterpret_cast<uintptr_t>(&range);
    bind.range_count = 1;
    bind.range_size = sizeof(range);
    bind.id = virt.id;
    bound = kgsl_safe_ioctl(fd, KGSL_ABI_IOCTL_GPUMEM_BIND_RANGES, &bind) == 0;
    kgsl_abi_gpumem_free_id free_mem = {};
    free_mem.id = mem.id;
    kgsl_safe_ioctl(fd, KGSL_ABI_IOCTL_GPUMEM_FREE_ID, &free_mem);
  }
  kgsl_abi_gpuobj_free free_virt = {};
  free_virt.id = virt.id;
  kgsl_safe_ioctl(fd, KGSL_ABI_IOCTL_GPUOBJ_FREE, &free_virt);
  return bound;
}

const ko_knl kgsl_knl_funcs = {
    .name = "kgsl",
    .device_init = kgsl_device_init,
    .device_finish = kgsl_device_finish,
    .device_get_gpu_timestamp = kgsl_device_get_gpu_timestamp,
    .device_get_suspend_count = kgsl_device_get_gpu_timestamp,
    .device_check_status = kgsl_device_check_status,
    .submitqueue_new = kgsl_submitqueue_new,
    .submitqueue_close = kgsl_submitqueue_close,
    .bo_init = kgsl_bo_init,
    .bo_init_dmabuf = kgsl_bo_init_dmabuf,
    .bo_export_dmabuf = kgsl_bo_export_dmabuf,
    .bo_map = kgsl_bo_map,
    .bo_allow_dump = kgsl_bo_allow_dump,
    .bo_finish = kgsl_bo_finish,
    .bo_set_metadata = nullptr,
    .submit_create = kgsl_submit_create,
    .submit_finish = kgsl_submit_finish,
    .submit_add_entries = kgsl_submit_add_entries,
    .submit_add_bind = kgsl_submit_add_bind,
    .queue_submit = kgsl_queue_submit,
    .queue_wait_fence = kgsl_queue_wait_fence,
    .sparse_vma_init = kgsl_sparse_vma_init,
    .sparse_vma_finish = kgsl_sparse_vma_finish,
    .device_entrypoints = nullptr,
};

VkResult ko_knl_kgsl_load(ko_instance *instance, int fd) {
  if (instance->vk.enabled_extensions.KHR_display)
    return vk_startup_errorf(instance, VK_ERROR_INITIALIZATION_FAILED, "I can't KHR_display");

  auto *pdev = static_cast<ko_physical_device *>(
      vk_zalloc(&instance->vk.alloc, sizeof(ko_physical_device), 8, VK_SYSTEM_ALLOCATION_SCOPE_INSTANCE));
  if (!pdev) return VK_ERROR_OUT_OF_HOST_MEMORY;

  VkResult result = VK_ERROR_INITIALIZATION_FAILED;
  pdev->instance = instance;
  pdev->local_fd = fd;
  pdev->master_fd = -1;
  // Has to run before the first jump to fail. The record starts zeroed, and a dma_fd still at 0
  // would make the failure path close descriptor 0.
  open_dmabuf_allocator(pdev);

  kgsl_abi_device_info info = {};
  uint32_t ubwc_version = 0;
  if (!read_prop(fd, KGSL_ABI_PROP_DEVICE_INFO, &info, sizeof(info)) ||
      !read_prop(fd, KGSL_ABI_PROP_GMEM_BASE, &pdev->gmem_base, sizeof(pdev->gmem_base)) ||
      !read_prop(fd, KGSL_ABI_PROP_UBWC_HIGHEST_BANK_BIT, &pdev->ubwc_highest_bank_bit,
                 sizeof(pdev->ubwc_highest_bank_bit)) ||
      get_kgsl_prop(fd, KGSL_ABI_PROP_UBWC_VERSION, &ubwc_version, sizeof(ubwc_version)) != 0)
    goto fail;

  if (get_kgsl_prop(fd, KGSL_ABI_PROP_COMPILER_ADDRESS, &pdev->uche_trap_base, sizeof(pdev->uche_trap_base)) != 0)
    pdev->uche_trap_base = KGSL_DEFAULT_UCHE_TRAP_BASE;

  pdev->dev_id.chip_id = info.chip_id;
  // Each byte of the chip id gives one part: 0x06060300 becomes 6 * 100 + 6 * 10 + 3 = 663. The
  // lowest byte is left out.
  pdev->dev_id.gpu_id = ((info.chip_id >> 24) & 0xff) * 100 + ((info.chip_id >> 16) & 0xff) * 10 +
                        ((info.chip_id >> 8) & 0xff);
  pdev->gmem_size = static_cast<uint32_t>(debug_get_num_option("KO_GMEM", static_cast<int64_t>(info.gmem_size)));

  pdev->has_raytracing = ko_kgsl_get_raytracing(fd);
  pdev->submitqueue_priority_count = 1;
  register_sync_types(pdev);

  pdev->heap.size = ko_get_system_heap_size(pdev);
  pdev->heap.used.store(0);
  pdev->heap.flags = VK_MEMORY_HEAP_DEVICE_LOCAL_BIT;

  pdev->has_set_iova = kgsl_is_memory_type_supported(fd, KGSL_ABI_MEMFLAGS_USE_CPU_MAP);
  pdev->has_cached_coherent_memory =
      kgsl_is_memory_type_supported(fd, KGSL_ABI_MEMFLAGS_IO_COHERENT | KGSL_ABI_MEMFLAGS_CACHE_WRITEBACK);
  pdev->has_sparse = pdev->has_sparse_prr = pdev->has_lazy_bos = kgsl_is_virtual_bo_supported(fd);

  // A size of 0 stands for an unanswered property and switches off the heap cap below.
  if (!read_prop(fd, KGSL_ABI_PROP_VA_SIZE, &pdev->va_size, sizeof(pdev->va_size))) pdev->va_size = 0;
  pdev->va_start = KGSL_VA_START;
  // The heap is capped by the address space, known only now.
  if (pdev->va_size && pdev->heap.size > pdev->va_size) pdev->heap.size = pdev->va_size;

  {
    static const int32_t swizzle_levels[] = {7, 6, 6, 6, 6, 6};
    static const int32_t macrotile_modes[] = {0, 0, 0, 1, 1, 1};
    // The check keeps ubwc_version - 1 inside the six-entry tables. Version 4, for example, reads
    // index 3 and gives swizzle levels 6 and macrotile mode 1.
    if (ubwc_version < 1 || ubwc_version > 6) {
      result = vk_startup_errorf(instance, VK_ERROR_INITIALIZATION_FAILED, "unknown UBWC version 0x%x", ubwc_version);
      goto fail;
    }
    pdev->ubwc_bank_swizzle_levels = swizzle_levels[ubwc_version - 1];
    pdev->ubwc_macrotile_mode = macrotile_modes[ubwc_version - 1];
    // These per-GPU values replace the table's, so they must come after it. A gpu_id of 663 ends
    // with mode 1 and levels 4 for any accepted version.
    if (pdev->dev_id.gpu_id == 680 || pdev->dev_id.gpu_id == 663) pdev->ubwc_macrotile_mode = 1;
    if (pdev->dev_id.gpu_id == 663) pdev->ubwc_bank_swizzle_levels = 4;
  }

  instance->knl = &kgsl_knl_funcs;
  result = ko_physical_device_init(pdev, instance);
  if (result != VK_SUCCESS) goto fail;

  // Listing comes last, so the failure path never frees a device that the instance's list still
  // points to.
  list_addtail(&pdev->vk.link, &instance->vk.physical_devices.list);
  return VK_SUCCESS;

fail:
  // Closes only the allocator node opened here; fd is left open because the caller closes it on
  // failure.
  if (pdev->dma_fd >= 0) close(pdev->dma_fd);
  vk_free(&instance->vk.alloc, pdev);
  return result;
}
