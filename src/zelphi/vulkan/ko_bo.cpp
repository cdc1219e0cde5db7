// Buffer-object helpers that need no back end.
#include "util/cache_ops.h"
#include "zelphi/vulkan/ko_knl.h"

void ko_bo_sync_cache(ko_device *, ko_bo *bo, VkDeviceSize offset, VkDeviceSize size, ko_mem_sync_op op) {
  if (size == VK_WHOLE_SIZE) size = bo->size - offset;
  void *start = static_cast<char *>(bo->map) + offset;
  if (op == KO_MEM_SYNC_CACHE_TO_GPU)
    util_flush_range(start, size);
  else
    util_flush_inval_range(start, size);
}
