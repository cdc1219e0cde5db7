// The memory trace of a device: a log of timestamped tokens about GPU
// memory and the resources in it, written out as a Radeon Memory
// Visualizer capture (vk_rmv_exporter).
#pragma once

#include <cstdint>

#include "util/simple_mtx.h"
#include "util/u_dynarray.h"

struct hash_table_u64;
struct vk_device;

// The values index the code table in the exporter's write_token, so they must stay dense and in
// this order. A new type also needs a case in payload_size and in write_token, and handling in
// vk_memory_trace_finish if its payload owns memory.
enum vk_rmv_token_type : uint32_t {
  VK_RMV_TOKEN_TYPE_USERDATA = 0,
  VK_RMV_TOKEN_TYPE_MISC = 1,
  VK_RMV_TOKEN_TYPE_RESOURCE_BIND = 2,
  VK_RMV_TOKEN_TYPE_RESOURCE_REFERENCE = 3,
  VK_RMV_TOKEN_TYPE_PAGE_TABLE_UPDATE = 4,
  VK_RMV_TOKEN_TYPE_CPU_MAP = 5,
  VK_RMV_TOKEN_TYPE_VIRTUAL_FREE = 6,
  VK_RMV_TOKEN_TYPE_VIRTUAL_ALLOCATE = 7,
  VK_RMV_TOKEN_TYPE_RESOURCE_CREATE = 8,
  VK_RMV_TOKEN_TYPE_RESOURCE_DESTROY = 9,
};

enum vk_rmv_misc_type : uint32_t {
  VK_RMV_MISC_EVENT_TYPE_PRESENT = 3,
  VK_RMV_MISC_EVENT_TYPE_INVALIDATE_RANGES = 4,
  VK_RMV_MISC_EVENT_TYPE_FLUSH_MAPPED_RANGE = 5,
};

// Selects the union member of a create token and how the exporter encodes it. The encoder also
// takes values between these: 3 is treated like an event, 4 to 10 like a query pool and 13 like a
// pipeline.
enum vk_rmv_resource_type : uint32_t {
  VK_RMV_RESOURCE_TYPE_IMAGE = 0,
  VK_RMV_RESOURCE_TYPE_BUFFER = 1,
  VK_RMV_RESOURCE_TYPE_GPU_EVENT = 2,
  VK_RMV_RESOURCE_TYPE_QUERY_HEAP = 7,
  VK_RMV_RESOURCE_TYPE_HEAP = 11,
  VK_RMV_RESOURCE_TYPE_PIPELINE = 12,
  VK_RMV_RESOURCE_TYPE_DESCRIPTOR_POOL = 14,
  VK_RMV_RESOURCE_TYPE_COMMAND_ALLOCATOR = 15,
  VK_RMV_RESOURCE_TYPE_MISC_INTERNAL = 16,
};

struct vk_rmv_userdata_token {
  // Released with free() at teardown, so it must come from malloc or a relative such as strdup.
  // Null is exported as an empty string.
  char *name; // owned
  uint32_t resource_id;
};
struct vk_rmv_misc_token {
  uint32_t type;
};
// Export keeps the low 48 bits of the address and the low 44 bits of the size.
struct vk_rmv_resource_bind_token {
  uint64_t address;
  uint64_t size;
  bool is_system_memory;
  uint32_t resource_id;
};
struct vk_rmv_resource_reference_token {
  bool residency_removed;
  uint64_t virtual_address;
};
// Export drops the low 12 bits of both addresses, so they should be multiples of 4096. The page
// count keeps 20 bits, and page_size is in bytes.
struct vk_rmv_page_table_update_token {
  uint64_t virtual_address;
  uint64_t physical_address;
  uint64_t page_count;
  uint32_t page_size;
  uint32_t pid;
  bool is_unmap;
  uint32_t type;
};
struct vk_rmv_cpu_map_token {
  uint64_t address;
  bool unmapped;
};
struct vk_rmv_virtual_free_token {
  uint64_t address;
};
struct vk_rmv_virtual_allocate_token {
  // At least 1, since export stores the count minus one in 25 bits.
  uint32_t page_count;
  uint8_t allocator_kind;
  // Exported only when memory_domain is above 2.
  uint8_t heap_kind;
  uint64_t address;
  uint32_t memory_domain;
};

// Export stores width, height and depth minus one in 14 bits each, so 1 to 16384 fits. num_slices
// minus one has 11 bits, for 1 to 2048, and num_mips has 4 bits, for up to 15.
struct vk_rmv_image_description {
  uint64_t create_flags;
  uint64_t usage_flags;
  uint32_t type;
  uint32_t width, height, depth;
  uint32_t format;
  uint32_t num_mips;
  uint32_t num_slices;
  uint32_t tiling;
  uint32_t log2_samples;
  uint32_t log2_storage_samples;
  uint32_t metadata_alignment_log2; // 12
  uint32_t image_alignment_zero;    // 0
  uint32_t alignment_log2;
  uint64_t size;
  uint64_t zero[4];
  bool presentable;
};
struct vk_rmv_buffer_description {
  uint32_t create_flags;
  uint32_t usage_flags;
  uint64_t size;
};
struct vk_rmv_event_description {
  uint32_t flags;
};
struct vk_rmv_query_pool_description {
  uint32_t type;
  uint8_t has_cpu_access;
};
struct vk_rmv_heap_description {
  uint32_t alloc_flags;
  uint64_t size;
  // In bytes. The exporter turns it into a size code, and a value without a code of its own
  // becomes 1.
  uint32_t alignment;
  uint32_t heap_index;
};
struct vk_rmv_pipeline_description {
  uint8_t create_flags;
  uint64_t hash_lo, hash_hi;
  uint32_t shader_stages;
  uint8_t is_ngg;
};
struct vk_rmv_descriptor_pool_size {
  // Raw Vulkan descriptor type; entries the exporter has no code for are left out of the capture.
  uint32_t type;
  uint32_t count;
};
struct vk_rmv_descriptor_pool_description {
  uint32_t max_sets;
  uint32_t pool_size_count;
  // Holds pool_size_count entries and is released with free() together with the log.
  vk_rmv_descriptor_pool_size *pool_sizes; // owned
};
struct vk_rmv_command_buffer_description {
  uint32_t preferred_domain;
  uint64_t executable_size, app_available_executable_size;
  uint64_t embedded_data_size, app_available_embedded_data_size;
  uint64_t scratch_size, app_available_scratch_size;
};
struct vk_rmv_misc_internal_description {
  uint32_t type;
};

struct vk_rmv_resource_create_token {
  uint32_t resource_id;
  bool is_driver_internal;
  uint32_t type;
  union {
    vk_rmv_image_description image;
    vk_rmv_buffer_description buffer;
    vk_rmv_event_description event;
    vk_rmv_query_pool_description query_pool;
    vk_rmv_heap_description heap;
    vk_rmv_pipeline_description pipeline;
    vk_rmv_descriptor_pool_description descriptor_pool;
    vk_rmv_command_buffer_description command_buffer;
    vk_rmv_misc_internal_description misc_internal;
  };
};
struct vk_rmv_resource_destroy_token {
  uint32_t resource_id;
};

// Moved bytewise by qsort during export, so it must stay trivially copyable.
struct vk_rmv_token {
  uint32_t type;
  uint64_t timestamp; // monotonic nanoseconds
  union {
    vk_rmv_userdata_token userdata;
    vk_rmv_misc_token misc;
    vk_rmv_resource_bind_token resource_bind;
    vk_rmv_resource_reference_token resource_reference;
    vk_rmv_page_table_update_token page_table_update;
    vk_rmv_cpu_map_token cpu_map;
    vk_rmv_virtual_free_token virtual_free;
    vk_rmv_virtual_allocate_token virtual_allocate;
    vk_rmv_resource_create_token resource_create;
    vk_rmv_resource_destroy_token resource_destroy;
  } data;
};

struct vk_rmv_memory_info {
  uint64_t size;
  uint64_t physical_base_address;
};

struct vk_rmv_device_desc {
  vk_rmv_memory_info memory_infos[3];
  uint32_t vram_type;
  char device_name[128];
  uint32_t pcie_family_id, pcie_revision_id, pcie_device_id;
  uint32_t minimum_shader_clock;
  uint32_t maximum_shader_clock;
  uint32_t vram_operations_per_clock;
  uint32_t vram_bus_width;
  uint32_t vram_bandwidth; // 10^9 bytes per second
  uint32_t minimum_memory_clock;
  uint32_t maximum_memory_clock;
};

struct vk_memory_trace_state {
  util_dynarray tokens; // vk_rmv_token, in append order
  // Guards tokens, handle_table and next_resource_id; vk_rmv_log_misc_token reads is_enabled
  // before taking it.
  futex_mutex token_mtx;
  bool is_enabled;
  vk_rmv_device_desc device_info;
  hash_table_u64 *handle_table; // object key -> resource id
  uint32_t next_resource_id;
};

void vk_memory_trace_init(vk_device *device, const vk_rmv_device_desc *device_info);
// Takes no lock, so no other thread may still be logging.
void vk_memory_trace_finish(vk_device *device);

// The caller holds the state's lock.
void vk_rmv_emit_token(vk_memory_trace_state *state, vk_rmv_token_type type, const void *data);
// Looking up an unknown key assigns it a new id, so asking for an object after its id was
// destroyed creates an entry again.
uint32_t vk_rmv_get_resource_id_locked(vk_device *device, uint64_t key);
void vk_rmv_destroy_resource_id_locked(vk_device *device, uint64_t key);

void vk_rmv_log_misc_token(vk_device *device, vk_rmv_misc_type type);

// Writes the capture of a device's log to a new file in /tmp; the caller
// holds the state's lock. 0, or -1 when the file cannot be created.
int vk_dump_rmv_capture(vk_memory_trace_state *state);
// The same to `path`, which must not exist yet.
int vk_rmv_write_capture(vk_memory_trace_state *state, const char *path);
// The image format code of a VkFormat, 0 for formats the format has none for.
uint32_t vk_rmv_format_code(uint32_t vk_format);
int vk_rmv_token_compare(const void *a, const void *b);
// Both bit positions are inclusive, and words must reach last_bit. Bits are only ORed in, so the
// range must be zero beforehand.
void rmt_file_write_bits(uint64_t *words, uint64_t value, unsigned first_bit, unsigned last_bit);
// Where the capture reads the host's processor description; tests point it
// at a fixture.
extern const char *vk_rmv_cpuinfo_path;
