// The driver's physical device: one GPU as vkEnumeratePhysicalDevices lists
// it, filled by the KGSL probe and completed by ko_physical_device_init.
#pragma once

#include <atomic>
#include <cstdint>

#include <blake3.h>

#include "vulkan/runtime/vk_physical_device.h"
#include "vulkan/runtime/vk_sync_timeline.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/vulkan/ko_knl.h"

enum ko_queue_type : uint32_t {
  KO_QUEUE_NORMAL = 0,
  KO_QUEUE_SPARSE = 1,
};

// Byte offsets and sizes inside GMEM of the caches and vertex buffers of one
// render mode.
struct ko_ccu_layout {
  uint32_t color_offset;
  uint32_t depth_offset;
  uint32_t vpc_attr_buf_offset;
  uint32_t vpc_attr_buf_size;
  uint32_t vpc_pos_buf_offset;
  uint32_t vpc_pos_buf_size;
  uint32_t vpc_bv_pos_buf_offset;
  uint32_t vpc_bv_pos_buf_size;
  uint32_t depth_cache_fraction;
  uint32_t color_cache_fraction;
  uint32_t color_cache_size;
  uint32_t depth_cache_size;
};

// Bits of the compile-option word.
enum ko_compile_option : uint32_t {
  KO_COMPILE_TEXEL_BUFFER_EMULATION = 1u << 0,
  KO_COMPILE_SSBO_EMULATION = 1u << 1,
  KO_COMPILE_ALLOW_OOB_INDIRECT_UBO_LOADS = 1u << 2,
  KO_COMPILE_NO_MULTIPOS = 1u << 3,
  KO_COMPILE_COMPUTE_ROUND_ROBIN = 1u << 4,
};

constexpr uint32_t KO_MAX_MEMORY_TYPES = 4;
constexpr uint32_t KO_MAX_QUEUE_FAMILIES = 2;

// GPU timestamps (queries, trace points) are ticks of the always-on
// counter, which runs at 19.2 MHz on every generation: 625/12 ns a tick.
constexpr uint64_t KO_ALWAYS_ON_HZ = 19200000;
constexpr float KO_TIMESTAMP_PERIOD_NS = 1e9f / KO_ALWAYS_ON_HZ;
constexpr uint64_t ko_ticks_to_ns(uint64_t ticks) { return ticks / 12 * 625 + ticks % 12 * 625 / 12; }

struct ko_physical_device {
  vk_physical_device vk;

  char *name;
  uint8_t driver_uuid[VK_UUID_SIZE];
  uint8_t device_uuid[VK_UUID_SIZE];
  uint8_t cache_uuid[VK_UUID_SIZE];

  ko_instance *instance;
  int local_fd;
  int master_fd; // primary node, -1 when none
  int dma_fd;    // dma-buf allocator, -1 when none
  ko_dmabuf_kind kgsl_dma_type;

  uint32_t gmem_size;
  uint64_t gmem_base;
  uint32_t usable_gmem_size_gmem;
  // Tile-memory bytes render passes may place attachments in: per layout,
  // and for layout 1 when a custom-resolve subpass keeps depth/stencil.
  uint32_t gmem_budget[2];
  uint32_t gmem_budget_custom_resolve;
  ko_ccu_layout ccu_layout_gmem;
  ko_ccu_layout ccu_layout_sysmem;
  uint64_t uche_trap_base;

  uint32_t usable_sets;
  int32_t reserved_set_idx;

  bool has_set_iova;
  bool has_raytracing;
  bool has_sparse;
  bool has_sparse_prr;
  bool has_lazy_bos;
  uint64_t va_start;
  uint64_t va_size;
  bool has_cached_coherent_memory;
  bool has_cached_non_coherent_memory;
  int32_t memory_type_coherent_override;
  uint64_t level1_dcache_size;

  uint32_t ubwc_highest_bank_bit;
  int32_t ubwc_bank_swizzle_levels;
  int32_t ubwc_macrotile_mode;

  bool double_threadsize;
  bool has_perfcntrs;
  uint32_t compile_options;

  uint32_t host_visible_memory_type_count;
  uint32_t memory_type_count;
  VkMemoryPropertyFlags memory_type_flags[KO_MAX_MEMORY_TYPES];

  struct {
    ko_queue_type type;
    const VkQueueFamilyProperties *properties;
  } queue_families[KO_MAX_QUEUE_FAMILIES];
  uint32_t queue_family_count;
  int32_t doubled_queue_family;

  zp_dev_id dev_id;
  zp_dev_info dev_info;
  const zp_dev_info *info;

  uint32_t submitqueue_priority_count;

  struct {
    uint64_t size;
    uint32_t flags;
    std::atomic<uint64_t> used;
  } heap;

  std::atomic<uint32_t> device_count;

  // The KGSL binary sync type, the timeline emulated over it, and the
  // terminating null: the list the common base points to.
  const vk_sync_type *sync_types[3];
  vk_sync_timeline_type timeline_type;

  bool has_gralloc;
};

VK_DEFINE_HANDLE_CASTS(ko_physical_device, vk.base, VkPhysicalDevice, VK_OBJECT_TYPE_PHYSICAL_DEVICE)

VkResult ko_physical_device_init(ko_physical_device *device, ko_instance *instance);
// Bytes of GMEM the caches and vertex buffers of a render mode take (tiled
// with `gmem`, else direct rendering): a GMEM smaller than either cannot be
// laid out.
uint64_t ko_ccu_layout_bytes(const zp_dev_info &info, bool gmem);
uint64_t ko_get_system_heap_size(ko_physical_device *physical_device);
void ko_physical_device_get_global_priority_properties(const ko_physical_device *pdevice, ko_queue_type type,
                                                       VkQueueFamilyGlobalPriorityProperties *props);

// Hashes the library's build identity into `ctx` (a blake3_hasher); false
// when none can be found.
bool ko_device_get_build_id(blake3_hasher *ctx);

// Fills the extension, feature and property tables (ko_device_caps.cpp).
void ko_physical_device_fill_caps(ko_physical_device *pdevice);

// The heap text of a printf-style format, or null when it cannot be
// allocated.
char *vk_asprintf(const VkAllocationCallbacks *alloc, VkSystemAllocationScope scope, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
