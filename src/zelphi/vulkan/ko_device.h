// The driver's logical device and the generic buffer-object and kernel
// wrappers, which reach the back end through device -> instance -> table.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <threads.h>

#include "util/list.h"
#include "util/sparse_array.h"
#include "util/u_dynarray.h"
#include "util/u_trace.h"
#include "util/u_vector.h"
#include "util/vma.h"
#include "vulkan/runtime/vk_device.h"
#include "vulkan/runtime/vk_meta.h"
#include "zelphi/common/zp_rd_output.h"
#include "zelphi/vulkan/ko_autotune.h"
#include "zelphi/vulkan/ko_cs.h"
#include "zelphi/vulkan/ko_instance.h"
#include "zelphi/vulkan/ko_knl.h"
#include "zelphi/vulkan/ko_physical_device.h"
#include "zelphi/vulkan/ko_suballoc.h"

struct ko_queue;
struct ko_shader;
struct qsc_compiler;
struct pyr_shader;

// A private-memory buffer that shader uploads share; it only grows.
struct ko_pvtmem_bo {
  mtx_t mtx;
  ko_bo *bo;
  uint32_t per_fiber_size;
  uint32_t per_sp_size;
};

// The buffer-object table's element stride and node size.
constexpr size_t KO_BO_TABLE_ELEMENT_SIZE = 80;
constexpr size_t KO_BO_TABLE_NODE_SIZE = 512;
static_assert(sizeof(ko_bo) <= KO_BO_TABLE_ELEMENT_SIZE && alignof(ko_bo) <= 8);

// Byte offsets inside the device's global buffer object.
enum ko_global_offset : uint32_t {
  KO_GLOBAL_EVENT_TIMESTAMP = 0x4000,  // timestamp target of event writes
  KO_GLOBAL_VSC_SMALL_OVERFLOW = 0x4008, // small-stream pitch a binning pass overflowed
  KO_GLOBAL_VSC_LARGE_OVERFLOW = 0x4010, // large-stream pitch a binning pass overflowed
  KO_GLOBAL_PREDICATE = 0x4018,        // conditional-rendering predicate (u64)
  KO_GLOBAL_FLUSH_SLOTS = 0x4020,      // four 32-byte transform-feedback flush slots
  KO_GLOBAL_VSC_STATE = 0x40d0,        // A6XX per-pipe visibility state saved after binning
  KO_GLOBAL_PREDICATE2 = 0x4150,       // second predicate word
  KO_GLOBAL_QUERY_FLAG = 0x4158,       // u32, 1 at creation
  KO_GLOBAL_DYNAMIC_RENDERING_FENCE = 0x4160,
  KO_GLOBAL_ALL_ONES = 0x4164,         // u32, 0xffffffff at creation
  KO_GLOBAL_GMEM_LOADS_TOTAL = 0x4168, // GMEM load/store counters written by the GPU
  KO_GLOBAL_GMEM_LOADS_EXECUTED = 0x416c,
  KO_GLOBAL_GMEM_STORES_TOTAL = 0x4170,
  KO_GLOBAL_GMEM_STORES_EXECUTED = 0x4174,
  KO_GLOBAL_TRACE_VALUE0 = 0x41d0,
  KO_GLOBAL_TRACE_VALUE1 = 0x41d8,
  KO_GLOBAL_SPARE = 0x41f8,            // u64, zeroed at creation
  KO_GLOBAL_BORDER_COLORS = 0x4200,    // the six built-in colours, VkBorderColor order
  KO_GLOBAL_CUSTOM_BORDER_COLORS = 0x4500,
};

constexpr uint32_t KO_GLOBAL_SIZE = 0x4500;
constexpr uint32_t KO_BORDER_COLOR_COUNT = 6;
constexpr uint32_t KO_MAX_CUSTOM_BORDER_COLORS = 4096;
constexpr uint32_t KO_PERFCNTR_PASS_COUNT = 32;
constexpr uint32_t KO_INTERNAL_SHADER_COUNT = 15;

// One border-colour entry as the texture unit reads it: the colour in every
// packing a sampled format may need.
struct ko_bcolor_entry {
  uint32_t fp32[4];
  uint64_t ui16; // RGBA16 UNORM
  uint64_t si16; // RGBA16 SNORM
  uint64_t fp16; // RGBA16 FLOAT; for integer colours the low 16 bits of each component
  uint16_t rgb565;
  uint16_t rgb5a1;
  uint16_t rgba4;
  uint8_t pad0[2];
  uint32_t ui8;
  uint32_t si8;
  uint32_t rgb10a2;
  uint32_t z24; // Z24X8 UNORM of the red component
  uint64_t srgb; // RGBA16 FLOAT again
  uint8_t pad1[56];
};
static_assert(sizeof(ko_bcolor_entry) == 128);

struct ko_device {
  vk_device vk;
  ko_instance *instance;
  ko_physical_device *physical_device;
  uint32_t device_idx; // the physical device's device count before this one
  int fd;              // kernel descriptor, set by the back end

  // Queues per family. Empty until device creation makes them.
  ko_queue *queues[KO_MAX_QUEUE_FAMILIES];
  int queue_count[KO_MAX_QUEUE_FAMILIES];

  vk_meta_device meta;
  // The cache pipeline creation uses when the application passes none.
  struct vk_pipeline_cache *mem_cache;

  // Buffer objects indexed by kernel id; a final release zeroes the record.
  util_sparse_array bo_map;

  // Present only when the GPU address may be the CPU mapping: ranges
  // released but not yet reusable, and the client-address heap.
  u_vector zombie_vmas;
  util_vma_heap vma;
  mtx_t vma_mutex;

  // Visibility-stream pitches, grown by render passes that overflow them.
  uint32_t vsc_draw_strm_pitch;
  uint32_t vsc_prim_strm_pitch;

  // Suballocators of small internal allocations; the profiling one exists
  // only with the KGSL back end.
  ko_suballocator pipeline_suballoc;
  ko_suballocator kgsl_profiling_suballoc;
  ko_suballocator event_suballoc;
  ko_suballocator vis_stream_suballoc;

  // The buffer-object list lock of the debug accounting and dump list.
  mtx_t bo_mutex;

  // Buffer objects by name when KO_DEBUG has "bos" (null otherwise), and the
  // ko_bo pointers command-stream dumps walk; both under bo_mutex.
  struct hash_table *bo_sizes;
  util_dynarray dump_bo_list;
  // The command-stream dump writer; its name is null when not dumping.
  zp_rd_output rd_output;

  ko_bo *global_bo;
  void *global_bo_map;

  // The internal clear and blit shaders whose binaries start the global
  // buffer object (indexed by global_shader).
  struct qsc_shader *internal_shaders[KO_INTERNAL_SHADER_COUNT];
  struct qsc_shader_variant *internal_shader_variants[KO_INTERNAL_SHADER_COUNT];
  uint64_t internal_shader_addresses[KO_INTERNAL_SHADER_COUNT];

  // Custom border-colour slots: a set bit is a free slot.
  uint64_t custom_border_color[KO_MAX_CUSTOM_BORDER_COLORS / 64];
  mtx_t custom_border_color_mutex;

  // Shared scratch buffers by power-of-two size class.
  ko_scratch_bo_class scratch_bos[KO_SCRATCH_CLASS_COUNT];

  // The pool of small device-lifetime streams, filled only at creation, and
  // the per-pass streams of performance queries carved from it.
  ko_cs sub_cs;
  ko_cs_entry *perfcntrs_pass_cs_entries;
  // Counter reservations shared by performance queries and the autotuner.
  struct zp_perfcntr_state *perfcntr_state;

  ko_breadcrumbs_context *breadcrumbs_ctx;

  // LRZ switches.
  bool use_z24uint_s8uint;
  bool use_lrz;

  pthread_mutex_t submit_mutex;
  pthread_cond_t timeline_cond;
  uint32_t submit_count;

  // Identities of images, handed out atomically.
  std::atomic<uint64_t> image_count;

  // The visibility-stream buffer every queue's binning passes share: it
  // only grows, and a replaced one lives on in the command buffers holding
  // it.
  ko_bo *vis_stream_bo;
  mtx_t vis_stream_mtx;
  uint32_t vis_stream_size;  // bytes per slot
  uint32_t vis_stream_count; // slots

  // GPU trace points: the context, the suballocator of its buffers (made
  // on first use, under trace_mutex) and the free timestamp-copy records.
  u_trace_context trace_context;
  ko_suballocator *trace_suballoc;
  mtx_t trace_mutex;
  list_head copy_timestamp_cs_pool;
  mtx_t copy_timestamp_cs_pool_mutex;

  // Streams every primary command buffer calls by address; an entry of
  // size 0 is absent. The bin-restore preambles and ambles come with
  // tiled rendering, the register stomper with its debug settings.
  ko_cs_entry cmdbuf_start_a725_quirk_entry;
  ko_cs_entry bin_preamble_entry;
  ko_cs_entry bin_preamble_bv_entry;
  ko_cs_entry cmdbuf_switch_away_amble;
  ko_cs_entry cmdbuf_switch_back_amble;
  ko_cs *cmdbuf_stomp_cs;
  ko_cs *rp_stomp_cs; // render-pass begin, dispatch and blit set-up call it

  ko_autotune *autotune;

  // The multisampled-render-to-single-sampled temporaries framebuffers and
  // dynamic passes share, each holding the device's reference.
  struct ko_device_memory *msrtss_color_temporary;
  struct ko_device_memory *msrtss_depth_temporary;
  mtx_t msrtss_mutex;

  // Internal command buffers that render chains of suspended render passes
  // at submission, kept until the GPU passes their fence value (the fence
  // word of the global buffer); under the submit lock.
  VkCommandPool dynamic_rendering_pool;
  util_dynarray dynamic_rendering_pending; // ko_dynamic_rendering_pending
  uint32_t dynamic_rendering_fence;

  // The back-end compiler, the private-memory pools of per-fiber and
  // per-wave layouts, and the stages' empty shaders (one reference each).
  qsc_compiler *compiler;
  ko_pvtmem_bo fiber_pvtmem_bo;
  ko_pvtmem_bo wave_pvtmem_bo;
  ko_shader *empty_tcs, *empty_tes, *empty_gs, *empty_fs, *empty_fs_fdm;

  // GPU address of the empty acceleration structure that null descriptors
  // point at; 0 until ray tracing builds it.
  uint64_t empty_accel_struct_va;
  ko_bo *null_accel_struct_bo;

  // The tessellation factor and parameter buffer, made by the first
  // tessellated draw under device_mutex and kept until destruction.
  std::atomic<ko_bo *> tess_bo;
  mtx_t device_mutex;

  // The soft-float IR libraries (32- and 64-bit), built on first use under
  // softfloat_mutex and read without it afterwards.
  std::atomic<pyr_shader *> softfloat32, softfloat64;
  mtx_t softfloat_mutex;

  // The radix sort of acceleration-structure builds, made by the first
  // build or size query under radix_sort_mutex and kept until destruction.
  std::atomic<struct radix_sort_vk *> radix_sort;
  mtx_t radix_sort_mutex;
};

VK_DEFINE_HANDLE_CASTS(ko_device, vk.base, VkDevice, VK_OBJECT_TYPE_DEVICE)

inline ko_bo *ko_device_lookup_bo(ko_device *device, uint32_t handle) {
  return static_cast<ko_bo *>(util_sparse_array_get(&device->bo_map, handle));
}

inline ko_global_offset ko_global_border_color(uint32_t index) {
  return ko_global_offset(KO_GLOBAL_BORDER_COLORS + index * sizeof(ko_bcolor_entry));
}

// Packs `color` into a border-colour entry; integer colours fill only the
// integer parts.
void ko6_pack_border_color(ko_bcolor_entry *entry, const VkClearColorValue *color, bool is_int);

void ko_device_destroy_mutexes(ko_device *device);

// The generic wrappers. Memory-property substitution, page rounding,
// address-binding reports, the dump flag and the unique id are done here for
// every back end.
VkResult ko_bo_init_new_explicit_iova(ko_device *dev, vk_object_base *base, ko_bo **out_bo, uint64_t size,
                                      uint64_t client_iova, VkMemoryPropertyFlags mem_property,
                                      ko_bo_alloc_flags flags, ko_sparse_vma *lazy_vma, const char *name);
VkResult ko_bo_init_dmabuf(ko_device *dev, ko_bo **bo, uint64_t size, ko_bo_alloc_flags flags, int fd);
int ko_bo_export_dmabuf(ko_device *dev, ko_bo *bo);
void ko_bo_finish(ko_device *dev, ko_bo *bo);
VkResult ko_bo_map(ko_device *dev, ko_bo *bo, void *placed_addr);
VkResult ko_bo_unmap(ko_device *dev, ko_bo *bo, bool reserve);
void ko_bo_allow_dump(ko_device *dev, ko_bo *bo);
void ko_bo_set_metadata(ko_device *dev, ko_bo *bo, void *metadata, uint32_t metadata_size);
VkResult ko_sparse_vma_init(ko_device *dev, vk_object_base *base, ko_sparse_vma *out_vma, uint64_t *out_iova,
                            ko_sparse_vma_flags flags, uint64_t size, uint64_t client_iova);
void ko_sparse_vma_finish(ko_device *dev, ko_sparse_vma *vma);

VkResult ko_drm_device_init(ko_device *dev);
void ko_drm_device_finish(ko_device *dev);
int ko_device_get_gpu_timestamp(ko_device *dev, uint64_t *ts);
int ko_drm_submitqueue_new(ko_device *dev, ko_queue *queue);
void ko_drm_submitqueue_close(ko_device *dev, ko_queue *queue);
void *ko_submit_create(ko_device *dev);
void ko_submit_finish(ko_device *dev, void *submit);
void ko_submit_add_entries(ko_device *dev, void *submit, ko_cs_entry *entries, uint32_t num_entries);
void ko_submit_add_bind(ko_device *dev, void *submit, ko_sparse_vma *vma, uint64_t vma_offset, ko_bo *bo,
                        uint64_t bo_offset, uint64_t size);
VkResult ko_queue_submit(ko_queue *queue, void *submit, struct vk_sync_wait *waits, uint32_t wait_count,
                         struct vk_sync_signal *signals, uint32_t signal_count, void *u_trace_submission_data);
VkResult ko_queue_wait_fence(ko_queue *queue, uint32_t fence, uint64_t timeout_ns);

struct ko_cmd_buffer;
struct ko_dynamic_rendering_pending {
  ko_cmd_buffer *cmd;
  uint32_t fence;
};
VkResult ko_init_dynamic_rendering(ko_device *device);
void ko_destroy_dynamic_rendering(ko_device *device);
// Adds the internal command buffers that render chains crossing the listed
// command buffers; a changed list is the device allocator's, freed by the
// caller after the submission.
VkResult ko_insert_dynamic_cmdbufs(ko_device *device, ko_cmd_buffer ***cmds, uint32_t *count);

// Hooks of the common device.
VkResult ko_device_check_status(vk_device *vk_device);
VkResult ko_device_get_timestamp(vk_device *vk_device, uint64_t *timestamp);
