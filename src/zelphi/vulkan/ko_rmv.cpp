/*
 * Turns events in the life of buffer objects and Vulkan resources into memory-trace tokens, and
 * dumps the collected trace on request. A typical logger constructs a Locked, which keeps the
 * token lock until the function returns, looks up a resource id by the object's address, then
 * emits a create token and often a bind token tying an address range to that id. The address is
 * the only link between separate calls, so creation, binding, naming and destruction must pass the
 * same pointer. ko_memory_trace_init comes first: it sets up the trace state and installs
 * capture_trace.
 */
#include "zelphi/vulkan/ko_rmv.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/hash_table.h"
#include "vulkan/runtime/vk_queue.h"
#include "vulkan/runtime/vk_util.h"
#include "zelphi/vulkan/ko_buffer.h"
#include "zelphi/vulkan/ko_descriptor_set.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_device_memory.h"
#include "zelphi/vulkan/ko_event.h"
#include "zelphi/vulkan/ko_image.h"
#include "zelphi/vulkan/ko_suballoc.h"

namespace {

vk_memory_trace_state *state_of(ko_device *device) { return &device->vk.memory_trace_data; }

uint64_t key_of(const void *object) { return uint64_t(uintptr_t(object)); }

// Rounds up to whole 4096-byte pages: 4096 gives 1, 4097 gives 8192 / 4096 = 2, and 0 stays 0.
uint32_t pages(uint64_t size) { return uint32_t((size + 4095) / 4096); }

// Every logger holds the device's trace lock around its tokens.
struct Locked {
  // The id lookup and the tokens that use it happen under one hold of the lock, so another
  // thread's tokens cannot fall between them. Methods here assume the lock is held and do not take
  // it again.
  explicit Locked(ko_device *d) : device(d), state(state_of(d)) { futex_mutex_lock(&state->token_mtx); }
  ~Locked() { futex_mutex_unlock(&state->token_mtx); }
  uint32_t id(const void *object) { return vk_rmv_get_resource_id_locked(&device->vk, key_of(object)); }
  void emit(vk_rmv_token_type type, const void *data) { vk_rmv_emit_token(state, type, data); }
  void create(const vk_rmv_resource_create_token &c) { emit(VK_RMV_TOKEN_TYPE_RESOURCE_CREATE, &c); }
  void bind(uint64_t address, uint64_t size, uint32_t id) {
    const vk_rmv_resource_bind_token b = {address, size, false, id};
    emit(VK_RMV_TOKEN_TYPE_RESOURCE_BIND, &b);
  }
  // The same token serves mapping and unmapping; only the unmap flag differs. A 10000-byte object
  // is reported as 3 pages of 4096 bytes.
  void page_table(const ko_bo *bo, bool unmap) {
    const vk_rmv_page_table_update_token t = {bo->iova, bo->iova, pages(bo->size), 4096, 0, unmap, 1};
    emit(VK_RMV_TOKEN_TYPE_PAGE_TABLE_UPDATE, &t);
  }
  // The token needs the id, so the id is fetched before its table entry is dropped. Dropping it
  // keeps a later object at the same address from inheriting this one's id.
  void destroy(const void *object) {
    const vk_rmv_resource_destroy_token d = {id(object)};
    emit(VK_RMV_TOKEN_TYPE_RESOURCE_DESTROY, &d);
    vk_rmv_destroy_resource_id_locked(&device->vk, key_of(object));
  }
  ko_device *device;
  vk_memory_trace_state *state;
};

// Zeroes the whole token first, so a field that a logger leaves unset reads as 0 instead of stack
// contents.
vk_rmv_resource_create_token create_token(uint32_t id, bool internal, vk_rmv_resource_type type) {
  vk_rmv_resource_create_token c;
  memset(&c, 0, sizeof(c));
  c.resource_id = id;
  c.is_driver_internal = internal;
  c.type = type;
  return c;
}

// Shared by whole buffer objects and suballocations used for command streams. The key decides
// which pointer must later be passed to destroy the resource, and the full size is reported as
// executable.
void log_stream_memory(ko_device *device, const void *key, uint64_t iova, uint64_t size) {
  Locked l(device);
  const uint32_t id = l.id(key);
  vk_rmv_resource_create_token c = create_token(id, true, VK_RMV_RESOURCE_TYPE_COMMAND_ALLOCATOR);
  c.command_buffer.preferred_domain = 4;
  c.command_buffer.executable_size = size;
  c.command_buffer.app_available_executable_size = size;
  l.create(c);
  l.bind(iova, size, id);
}

// Rounds down to a power of two: 4096 has 51 leading zero bits, so 63 - 51 = 12. Zero is handled
// apart because __builtin_clzll(0) is undefined.
uint32_t log2_of(uint64_t v) { return v ? 63u - uint32_t(__builtin_clzll(v)) : 0; }

} // namespace

bool ko_rmv_enabled(const ko_device *device) { return device->vk.memory_trace_data.is_enabled; }

void ko_memory_trace_init(ko_device *device) {
  const ko_physical_device *pdev = device->physical_device;
  vk_rmv_device_desc desc;
  memset(&desc, 0, sizeof(desc));
  // With a settable iova, the one memory entry filled in covers the device's virtual address
  // range; otherwise it is the system heap's size, based at 0.
  if (pdev->has_set_iova) desc.memory_infos[0] = {pdev->va_size, pdev->va_start};
  else desc.memory_infos[0] = {ko_get_system_heap_size(const_cast<ko_physical_device *>(pdev)), 0};
  desc.vram_type = 10;
  snprintf(desc.device_name, sizeof(desc.device_name), "%s (0x%lx)", pdev->name,
           (unsigned long)pdev->dev_id.chip_id);
  // The identifiers, clocks and memory figures from here on are fixed values, not read from the
  // device, so they say nothing about its real speed.
  desc.pcie_family_id = desc.pcie_revision_id = desc.pcie_device_id = 0xffffffffu;
  desc.minimum_shader_clock = 0;
  desc.maximum_shader_clock = 1;
  desc.vram_operations_per_clock = 1;
  desc.vram_bus_width = 1;
  desc.vram_bandwidth = 1;
  desc.minimum_memory_clock = 0;
  desc.maximum_memory_clock = 1;
  vk_memory_trace_init(&device->vk, &desc);
  // Tested only after vk_memory_trace_init has run, so an untraced device keeps its capture hook
  // unchanged.
  if (ko_rmv_enabled(device)) device->vk.capture_trace = capture_trace;
}

void ko_memory_trace_finish(ko_device *device) { vk_memory_trace_finish(&device->vk); }

VkResult capture_trace(VkQueue queue) {
  vk_device *device = vk_queue_from_handle(queue)->base.device;
  vk_memory_trace_state *state = &device->memory_trace_data;
  // Held for the whole dump, so loggers on other threads wait and cannot change the token stream
  // while it is written.
  futex_mutex_lock(&state->token_mtx);
  const int r = vk_dump_rmv_capture(state);
  futex_mutex_unlock(&state->token_mtx);
  return r == 0 ? VK_SUCCESS : VK_ERROR_INITIALIZATION_FAILED;
}

void ko_rmv_log_bo_allocate(ko_device *device, ko_bo *bo) {
  Locked l(device);
  // The mapping is logged before the allocation; ko_rmv_log_bo_destroy mirrors this, logging the
  // free before the unmapping.
  l.page_table(bo, false);
  const vk_rmv_virtual_allocate_token a = {pages(bo->size), 0, 0, bo->iova, 4};
  l.emit(VK_RMV_TOKEN_TYPE_VIRTUAL_ALLOCATE, &a);
}

void ko_rmv_log_bo_destroy(ko_device *device, ko_bo *bo) {
  Locked l(device);
  const vk_rmv_virtual_free_token f = {bo->iova};
  l.emit(VK_RMV_TOKEN_TYPE_VIRTUAL_FREE, &f);
  l.page_table(bo, true);
  // A buffer object logged as a resource of its own goes with it.
  if (_zuna_hash_table_u64_search(l.state->handle_table, key_of(bo))) l.destroy(bo);
}

void ko_rmv_log_bo_map(ko_device *device, ko_bo *bo) {
  Locked l(device);
  // The flag tells the two CPU map events apart: false for a map here, true in
  // ko_rmv_log_bo_unmap.
  const vk_rmv_cpu_map_token m = {bo->iova, false};
  l.emit(VK_RMV_TOKEN_TYPE_CPU_MAP, &m);
}

void ko_rmv_log_bo_unmap(ko_device *device, ko_bo *bo) {
  Locked l(device);
  const vk_rmv_cpu_map_token m = {bo->iova, true};
  l.emit(VK_RMV_TOKEN_TYPE_CPU_MAP, &m);
}

void ko_rmv_log_heap_create(ko_device *device, const VkMemoryAllocateInfo *info, ko_device_memory *memory) {
  Locked l(device);
  const uint32_t id = l.id(memory);
  vk_rmv_resource_create_token c = create_token(id, false, VK_RMV_RESOURCE_TYPE_HEAP);
  if (const auto *flags = vk_find_in<VkMemoryAllocateFlagsInfo>(info->pNext, VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO))
    c.heap.alloc_flags = flags->flags;
  // Memory without a buffer object is still logged, with size 0 and bound at address 0.
  const uint64_t size = memory->bo ? memory->bo->size : 0;
  c.heap.size = size;
  c.heap.alignment = 4096;
  c.heap.heap_index = 0;
  l.create(c);
  l.bind(memory->bo ? memory->bo->iova : 0, size, id);
}

void ko_rmv_log_buffer_create(ko_device *device, ko_buffer *buffer) {
  Locked l(device);
  vk_rmv_resource_create_token c = create_token(l.id(buffer), false, VK_RMV_RESOURCE_TYPE_BUFFER);
  c.buffer.create_flags = buffer->vk.create_flags;
  c.buffer.usage_flags = uint32_t(buffer->vk.usage);
  c.buffer.size = buffer->vk.size;
  l.create(c);
}

void ko_rmv_log_buffer_bind(ko_device *device, ko_buffer *buffer) {
  Locked l(device);
  // Uses the buffer's own iova, not the base of its buffer object. Without a buffer object the
  // address is 0, but the size is kept.
  l.bind(buffer->bo ? buffer->iova : 0, buffer->vk.size, l.id(buffer));
}

void ko_rmv_log_image_create(ko_device *device, ko_image *image) {
  Locked l(device);
  vk_rmv_resource_create_token c = create_token(l.id(image), false, VK_RMV_RESOURCE_TYPE_IMAGE);
  vk_rmv_image_description &d = c.image;
  const vk_image &vk = image->vk;
  d.create_flags = vk.create_flags;
  d.usage_flags = vk.usage;
  d.type = vk.image_type;
  d.width = vk.extent.width;
  d.height = vk.extent.height;
  d.depth = vk.extent.depth;
  d.format = vk.format;
  d.num_mips = vk.mip_levels;
  d.num_slices = vk.array_layers;
  d.tiling = vk.tiling;
  // Sample counts are stored as exponents: 1 sample gives 0, 4 samples give 2.
  d.log2_samples = log2_of(vk.samples);
  d.log2_storage_samples = log2_of(vk.samples);
  d.metadata_alignment_log2 = 12;
  d.image_alignment_zero = 0;
  // A layout without a base alignment counts as 4096, which gives 12.
  d.alignment_log2 = log2_of(image->layout[0].base_alignment ? image->layout[0].base_alignment : 4096);
  d.size = image->total_size;
  d.presentable = (vk.usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) != 0;
  l.create(c);
}

void ko_rmv_log_image_bind(ko_device *device, ko_image *image) {
  Locked l(device);
  // A zero iova means not bound; address and size are then both logged as 0, unlike a buffer,
  // which keeps its size.
  const bool bound = image->iova != 0;
  l.bind(bound ? image->iova : 0, bound ? image->total_size : 0, l.id(image));
}

void ko_rmv_log_cmd_buffer_bo_create(ko_device *device, ko_bo *bo) { log_stream_memory(device, bo, bo->iova, bo->size); }

// Keyed by the suballocation, not its backing buffer object, so the lookup in
// ko_rmv_log_bo_destroy does not find it; it needs its own destroy call.
void ko_rmv_log_cmd_buffer_suballoc_bo_create(ko_device *device, ko_suballoc_bo *suballoc) {
  log_stream_memory(device, suballoc, suballoc->iova, suballoc->size);
}

void ko_rmv_log_descriptor_pool_create(ko_device *device, const VkDescriptorPoolCreateInfo *info,
                                       ko_descriptor_pool *pool) {
  const size_t bytes = sizeof(vk_rmv_descriptor_pool_size) * info->poolSizeCount;
  // Asks for at least one byte, since malloc(0) may return null and would look like a failure. On
  // a real failure nothing is logged, and the lock has not been taken yet.
  auto *sizes = static_cast<vk_rmv_descriptor_pool_size *>(malloc(bytes ? bytes : 1));
  if (!sizes) return;
  for (uint32_t i = 0; i < info->poolSizeCount; i++)
    sizes[i] = {uint32_t(info->pPoolSizes[i].type), info->pPoolSizes[i].descriptorCount};
  Locked l(device);
  const uint32_t id = l.id(pool);
  vk_rmv_resource_create_token c = create_token(id, false, VK_RMV_RESOURCE_TYPE_DESCRIPTOR_POOL);
  // The token carries the pointer to the array, which is not freed here.
  c.descriptor_pool = {info->maxSets, info->poolSizeCount, sizes};
  l.create(c);
  if (pool->bo) l.bind(pool->bo->iova, pool->bo->size, id);
}

void ko_rmv_log_event_create(ko_device *device, const VkEventCreateInfo *info, ko_event *event) {
  Locked l(device);
  const uint32_t id = l.id(event);
  vk_rmv_resource_create_token c = create_token(id, false, VK_RMV_RESOURCE_TYPE_GPU_EVENT);
  c.event.flags = info->flags;
  l.create(c);
  l.bind(event->bo.iova, event->bo.size, id);
}

void ko_rmv_log_query_pool_create(ko_device *device, const void *pool, VkQueryType type, const ko_bo *bo) {
  // Other query types leave before the lock is taken and produce no token.
  if (type != VK_QUERY_TYPE_OCCLUSION && type != VK_QUERY_TYPE_PIPELINE_STATISTICS &&
      type != VK_QUERY_TYPE_TRANSFORM_FEEDBACK_STREAM_EXT)
    return;
  Locked l(device);
  const uint32_t id = l.id(pool);
  vk_rmv_resource_create_token c = create_token(id, false, VK_RMV_RESOURCE_TYPE_QUERY_HEAP);
  c.query_pool = {uint32_t(type), 1};
  l.create(c);
  l.bind(bo ? bo->iova : 0, bo ? bo->size : 0, id);
}

void ko_rmv_log_pipeline_create(ko_device *device, const void *pipeline, VkShaderStageFlags stages,
                                const ko_suballoc_bo *program) {
  Locked l(device);
  const uint32_t id = l.id(pipeline);
  vk_rmv_resource_create_token c = create_token(id, false, VK_RMV_RESOURCE_TYPE_PIPELINE);
  c.pipeline.shader_stages = stages;
  l.create(c);
  // A pipeline without program memory gets no bind token at all, rather than one at address 0.
  if (program && program->bo) l.bind(program->iova, program->size, id);
}

// Keyed by the buffer object itself, so ko_rmv_log_bo_destroy finds the entry and logs the
// resource's destruction too.
void ko_rmv_log_internal_resource_create(ko_device *device, ko_bo *bo) {
  Locked l(device);
  const uint32_t id = l.id(bo);
  vk_rmv_resource_create_token c = create_token(id, true, VK_RMV_RESOURCE_TYPE_MISC_INTERNAL);
  l.create(c);
  l.bind(bo->iova, bo->size, id);
}

void ko_rmv_log_resource_name(ko_device *device, const void *object, const char *name) {
  // Keeps at most 127 bytes plus the terminator: a 200-byte name loses its last 73. A null name
  // becomes an empty string.
  const size_t n = name ? strnlen(name, 127) : 0;
  char *copy = static_cast<char *>(malloc(n + 1));
  if (!copy) return;
  if (n) memcpy(copy, name, n);
  copy[n] = 0;
  Locked l(device);
  // The token points at the heap copy, so the caller's string need not outlive this call; the copy
  // is not freed here.
  const vk_rmv_userdata_token u = {copy, l.id(object)};
  l.emit(VK_RMV_TOKEN_TYPE_USERDATA, &u);
}

void ko_rmv_log_resource_destroy(ko_device *device, const void *object) {
  Locked l(device);
  l.destroy(object);
}
