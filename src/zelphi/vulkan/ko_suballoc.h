// Bump suballocation of small GPU allocations inside shared buffer objects,
// and the device's shared scratch buffers, one per power-of-two size class.
#pragma once

#include <atomic>
#include <cstdint>
#include <threads.h>

#include <vulkan/vulkan.h>

#include "zelphi/vulkan/ko_knl.h"

struct ko_device;

// Pieces are cut from `bo`; every piece holds a reference on the buffer
// object it lives in, and the suballocator holds one on `bo` and one on
// `cached_bo`. Not thread-safe: users take `lock` around alloc and free.
struct ko_suballocator {
  ko_device *dev;
  uint32_t default_size;
  ko_bo_alloc_flags flags;
  ko_bo *bo;
  uint32_t next_offset;
  // One spare buffer object, kept so that cycling through buffer objects
  // costs no kernel allocation.
  ko_bo *cached_bo;
  const char *name;
  mtx_t lock; // initialised and destroyed by the owner
};

// One piece; bo is null when nothing was allocated.
struct ko_suballoc_bo {
  ko_bo *bo;
  uint64_t iova;
  uint32_t size;
};

void ko_bo_suballocator_init(ko_suballocator *suballoc, ko_device *dev, uint32_t default_size,
                             ko_bo_alloc_flags flags, const char *name);
void ko_bo_suballocator_finish(ko_suballocator *suballoc);

// `align` is a power of two.
VkResult ko_suballoc_bo_alloc(ko_suballoc_bo *piece, ko_suballocator *suballoc, uint32_t size, uint32_t align);
void ko_suballoc_bo_free(ko_suballocator *suballoc, ko_suballoc_bo *piece);
inline void *ko_suballoc_bo_map(const ko_suballoc_bo *piece) {
  return static_cast<char *>(piece->bo->map) + (piece->iova - piece->bo->iova);
}

// Scratch classes: class i holds one buffer object of 2^(12 + i) bytes,
// created on first demand and kept until the device is destroyed.
constexpr uint32_t KO_SCRATCH_MIN_ORDER = 12;
constexpr uint32_t KO_SCRATCH_CLASS_COUNT = 36;

struct ko_scratch_bo_class {
  ko_bo *bo;
  mtx_t construct_mtx;
  std::atomic<bool> initialized; // set with release order once bo exists
};

// A shared buffer object of at least `size` bytes: the smallest ready class
// that fits, else the fitting class, created now.
VkResult ko_get_scratch_bo(ko_device *dev, uint64_t size, ko_bo **bo);
