// The bump suballocator and the scratch size classes.
#include "zelphi/vulkan/ko_suballoc.h"

#include "vulkan/runtime/vk_log.h"
#include "zelphi/vulkan/ko_device.h"

namespace {

// Cuts small pieces from a current buffer object by moving next_offset forward, with one spare
// buffer kept for reuse. Lifetime rests on the reference count: take_piece adds a reference, and
// ko_suballoc_bo_free drops it or moves it into cached_bo, where the next allocation that needs a
// new buffer looks first. Separately, ko_get_scratch_bo hands out whole buffers from a device
// table of size classes, built under a mutex per class and published through an atomic flag.
constexpr VkMemoryPropertyFlags kInternalMemory = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT |
                                                  VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                  VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

// The offset is not stored: ko_suballoc_bo_map recovers it as the piece's iova minus the buffer
// object's.
void take_piece(ko_suballoc_bo *piece, ko_bo *bo, uint32_t offset, uint32_t size) {
  bo->refcnt.fetch_add(1, std::memory_order_acq_rel);
  piece->bo = bo;
  piece->iova = bo->iova + offset;
  piece->size = size;
}

// The exponent of the smallest power of two not below `size`, at least the
// smallest class's.
uint32_t scratch_order(uint64_t size) {
  // A size of 5000 exceeds 4096 and gives 13, that is 8192 bytes; a size of 0 gives 12. Sizes
  // above 2^63 stop at 64, which the caller rejects.
  uint32_t k = KO_SCRATCH_MIN_ORDER;
  while (k < 64 && (uint64_t(1) << k) < size) k++;
  return k;
}

} // namespace

void ko_bo_suballocator_init(ko_suballocator *suballoc, ko_device *dev, uint32_t default_size,
                             ko_bo_alloc_flags flags, const char *name) {
  suballoc->dev = dev;
  suballoc->default_size = default_size;
  suballoc->flags = flags;
  suballoc->bo = nullptr;
  suballoc->next_offset = 0;
  suballoc->cached_bo = nullptr;
  suballoc->name = name;
}

void ko_bo_suballocator_finish(ko_suballocator *suballoc) {
  // Drops just the suballocator's own references; a buffer object with pieces still out lives on
  // until they are freed.
  if (suballoc->bo) ko_bo_finish(suballoc->dev, suballoc->bo);
  if (suballoc->cached_bo) ko_bo_finish(suballoc->dev, suballoc->cached_bo);
  suballoc->bo = suballoc->cached_bo = nullptr;
}

VkResult ko_suballoc_bo_alloc(ko_suballoc_bo *piece, ko_suballocator *suballoc, uint32_t size, uint32_t align) {
  ko_device *dev = suballoc->dev;
  if (suballoc->bo) {
    // An offset of 100 with alignment 64 becomes 128. The sum is made in 64 bits so that it cannot
    // wrap before the size check.
    const uint64_t offset = (uint64_t(suballoc->next_offset) + align - 1) & ~uint64_t(align - 1);
    if (offset + size <= suballoc->bo->size) {
      take_piece(piece, suballoc->bo, uint32_t(offset), size);
      suballoc->next_offset = uint32_t(offset + size);
      return VK_SUCCESS;
    }
    // Exhausted. With no piece left in it, it starts over rather than going
    // back to the kernel; otherwise the pieces keep it alive until the last
    // one is freed.
    if (suballoc->bo->refcnt.load(std::memory_order_acquire) == 1 && size <= suballoc->bo->size) {
      take_piece(piece, suballoc->bo, 0, size);
      suballoc->next_offset = size;
      return VK_SUCCESS;
    }
    ko_bo_finish(dev, suballoc->bo);
    suballoc->bo = nullptr;
  }

  // A request above the default size gets a buffer object of its own size.
  const uint32_t needed = size > suballoc->default_size ? size : suballoc->default_size;
  if (suballoc->cached_bo) {
    // A spare that is too small is released, not kept, so the slot is empty afterwards either way.
    if (suballoc->cached_bo->size >= needed)
      suballoc->bo = suballoc->cached_bo;
    else
      ko_bo_finish(dev, suballoc->cached_bo);
    suballoc->cached_bo = nullptr;
  }
  if (!suballoc->bo) {
    VkResult result = ko_bo_init_new_explicit_iova(dev, nullptr, &suballoc->bo, needed, 0, kInternalMemory,
                                                   suballoc->flags, nullptr, suballoc->name);
    if (result != VK_SUCCESS) {
      suballoc->bo = nullptr;
      return result;
    }
  }

  // ko_suballoc_bo_map reads the buffer's map pointer without a check, so a failed mapping must
  // fail the allocation.
  if (ko_bo_map(dev, suballoc->bo, nullptr) != VK_SUCCESS) {
    ko_bo_finish(dev, suballoc->bo);
    suballoc->bo = nullptr;
    return VK_ERROR_OUT_OF_HOST_MEMORY;
  }

  take_piece(piece, suballoc->bo, 0, size);
  suballoc->next_offset = size;
  return VK_SUCCESS;
}

void ko_suballoc_bo_free(ko_suballocator *suballoc, ko_suballoc_bo *piece) {
  ko_bo *bo = piece->bo;
  if (!bo) return;
  // The last piece of an abandoned buffer object hands its reference to the
  // cache instead of releasing it.
  if (bo->refcnt.load(std::memory_order_acquire) == 1 && !suballoc->cached_bo)
    suballoc->cached_bo = bo;
  else
    ko_bo_finish(suballoc->dev, bo);
  piece->bo = nullptr;
}

VkResult ko_get_scratch_bo(ko_device *dev, uint64_t size, ko_bo **bo) {
  const uint32_t k = scratch_order(size);
  const uint32_t index = k - KO_SCRATCH_MIN_ORDER;
  // Accepted orders run from 12 to 47, so the largest class is 2^47 bytes.
  if (index >= KO_SCRATCH_CLASS_COUNT)
    return vk_errorf(dev, VK_ERROR_OUT_OF_DEVICE_MEMORY, "scratch request of %llu bytes is beyond every class",
                     (unsigned long long)size);

  // Takes no lock: the acquire load pairs with the release store below, so a set flag means bo is
  // visible. A 5000-byte request starts at class 1 and may get the 64 KiB buffer of class 4 if
  // classes 1 to 3 are not built.
  for (uint32_t i = index; i < KO_SCRATCH_CLASS_COUNT; i++) {
    if (dev->scratch_bos[i].initialized.load(std::memory_order_acquire)) {
      *bo = dev->scratch_bos[i].bo;
      return VK_SUCCESS;
    }
  }

  ko_scratch_bo_class *cls = &dev->scratch_bos[index];
  mtx_lock(&cls->construct_mtx);
  // Another thread may have built the class while this one waited. The mutex already orders the
  // two, so a relaxed load is enough.
  if (!cls->initialized.load(std::memory_order_relaxed)) {
    VkResult result = ko_bo_init_new_explicit_iova(dev, nullptr, &cls->bo, uint64_t(1) << k, 0, kInternalMemory,
                                                   KO_BO_ALLOC_INTERNAL_RESOURCE, nullptr, "scratch");
    // The flag stays false on failure, so a later request tries again.
    if (result != VK_SUCCESS) {
      mtx_unlock(&cls->construct_mtx);
      return result;
    }
    cls->initialized.store(true, std::memory_order_release);
  }
  mtx_unlock(&cls->construct_mtx);
  *bo = cls->bo;
  return VK_SUCCESS;
}
