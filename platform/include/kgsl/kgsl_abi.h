/* Records and request codes of the Adreno KGSL kernel interface and of the two
 * dma-buf allocators (DMA heap and ION), as the driver's KGSL back end uses
 * them. Our own definitions: little-endian, natural alignment of 64-bit Arm.
 * The compile-time checks at the end pin every request code and field offset,
 * so a layout change cannot slip through unnoticed.
 *
 * Pointers travel as u64 fields; fields named *_ptr hold a user address.
 */
#ifndef OMBREL_KGSL_ABI_H
#define OMBREL_KGSL_ABI_H

#include <stddef.h>
#include <stdint.h>
#include <sys/ioctl.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The type byte sits in bits 8 to 15 of a request code and keeps the requests of the three
   interfaces apart, even where their numbers coincide. */
#define KGSL_ABI_IOC_TYPE 0x09
#define DMA_HEAP_ABI_IOC_TYPE 0x48
#define ION_ABI_IOC_TYPE 0x49

/* ---- device properties and contexts ------------------------------------ */

struct kgsl_abi_property {
  uint32_t id;
  /* Makes the alignment gap explicit, so that value_ptr starts at byte 8 and a zero-initialised
     record hands the kernel no stray bytes. */
  uint32_t pad;
  uint64_t value_ptr;
  /* Byte length of the buffer at value_ptr, which has to suit the property asked for: 40 for a
     kgsl_abi_device_info, for example. */
  uint64_t size;
};

/* Property ids. */
#define KGSL_ABI_PROP_DEVICE_INFO 0x1
#define KGSL_ABI_PROP_RESET_STATUS 0x9
#define KGSL_ABI_PROP_GMEM_BASE 0x13
#define KGSL_ABI_PROP_UBWC_HIGHEST_BANK_BIT 0x17
#define KGSL_ABI_PROP_UBWC_VERSION 0x1b
#define KGSL_ABI_PROP_VA_SIZE 0x2c
#define KGSL_ABI_PROP_RAYTRACING 0x2d
#define KGSL_ABI_PROP_COMPILER_ADDRESS 0x2f

/* Value of KGSL_ABI_PROP_DEVICE_INFO. */
struct kgsl_abi_device_info {
  uint32_t device_id;
  uint32_t chip_id;
  uint32_t mmu_enabled;
  /* The three ids before it end at byte 12; this word brings gmem_base to its 8-byte boundary at
     16. pad1 does the same for gmem_size at 32. */
  uint32_t pad0;
  uint64_t gmem_base;
  uint32_t gpu_id;
  uint32_t pad1;
  uint64_t gmem_size;
};

/* Reset status values of a context. */
#define KGSL_ABI_RESET_NONE 0
#define KGSL_ABI_RESET_GUILTY 1
#define KGSL_ABI_RESET_INNOCENT 2
#define KGSL_ABI_RESET_UNKNOWN 3

/* The kernel writes the new id back into the same record, which is why the request is declared
   read-write. The id is then the context_id of waits, submissions and the final destroy. */
struct kgsl_abi_context_create {
  uint32_t flags;
  uint32_t context_id; /* out */
};

struct kgsl_abi_context_destroy {
  uint32_t context_id;
};

/* ---- memory objects ---------------------------------------------------- */

/* Kernel memory flags. */
#define KGSL_ABI_MEMFLAGS_GPU_READ_ONLY 0x01000000u
/* The cache mode is a two-bit field, not a set of separate flags. Mask first and then compare with
   a mode: testing for a nonzero result would also accept modes other than write-back. */
#define KGSL_ABI_MEMFLAGS_CACHE_MASK 0x0c000000u
#define KGSL_ABI_MEMFLAGS_CACHE_WRITEBACK 0x0c000000u
#define KGSL_ABI_MEMFLAGS_USE_CPU_MAP 0x10000000u
/* Bit 31 is why the u suffix matters: widened to a 64-bit flags field, the value stays 0x80000000
   and is not sign-extended into the upper half. */
#define KGSL_ABI_MEMFLAGS_IO_COHERENT 0x80000000u
/* Bit 34 does not fit a 32-bit flags field. It can be passed through kgsl_abi_gpuobj_alloc, whose
   flags are 64 bits wide, but stored in kgsl_abi_gpumem_alloc_id.flags it would be cut to zero. */
#define KGSL_ABI_MEMFLAGS_VIRTUAL 0x400000000ull
/* A virtual object whose unbound pages fault instead of reading zero. */
#define KGSL_ABI_MEMFLAGS_VIRTUAL_NO_ZERO 0x800000000ull

/* The older allocation call. One request returns the id, the mapping size and the GPU address
   together, so no separate info query is needed to learn the address. */
struct kgsl_abi_gpumem_alloc_id {
  uint32_t id;         /* out */
  /* Read this back after the call, since the kernel may grant other flags than were asked for, and
     caching or coherence decisions must follow what was granted. */
  uint32_t flags;      /* in; out: the flags granted */
  uint64_t size;       /* in */
  uint64_t mmap_size;  /* out */
  uint64_t gpu_address; /* out */
  uint64_t reserved[2];
};

struct kgsl_abi_gpumem_free_id {
  uint32_t id;
  /* Counts towards the 8-byte size that is encoded in the request code, so it cannot be dropped. */
  uint32_t pad;
};

/* Looks an object up by id, or by address when id is 0. Clear the record first, so that a leftover
   id does not turn an address lookup into a lookup of another object. */
struct kgsl_abi_gpumem_get_info {
  uint64_t gpu_address; /* out; in when id is 0 */
  uint32_t id;
  uint32_t flags;
  uint64_t size;
  uint64_t mmap_size;
  uint64_t user_address;
  uint64_t reserved[4];
};

/* The newer allocation call, with 64-bit flags. The record has no GPU address field; once the id
   is known, kgsl_abi_gpuobj_info supplies the address. */
struct kgsl_abi_gpuobj_alloc {
  uint64_t size;
  uint64_t flags;
  uint64_t va_length;
  uint64_t mmap_size; /* out */
  uint32_t id;        /* out */
  uint32_t metadata_length;
  uint64_t metadata_ptr;
};

/* With flags, priv_ptr, type and length left zero this is a plain free of the object named by id.
   The other fields serve a free that is tied to an event. */
struct kgsl_abi_gpuobj_free {
  uint64_t flags;
  uint64_t priv_ptr;
  uint32_t id;
  uint32_t type;
  uint32_t length;
  uint32_t pad;
};

/* Only id is input. The address it returns completes an allocation or import made through the
   gpuobj calls, neither of which reports one. */
struct kgsl_abi_gpuobj_info {
  uint64_t gpu_address; /* out */
  uint64_t flags;       /* out */
  uint64_t size;        /* out */
  uint64_t va_length;   /* out */
  uint64_t va_address;  /* out */
  uint32_t id;
  uint32_t pad;
};

/* Goes into kgsl_abi_gpuobj_import.type and tells the kernel to read priv_ptr as a
   kgsl_abi_import_dmabuf. */
#define KGSL_ABI_IMPORT_DMABUF 3

/* The record that kgsl_abi_gpuobj_import.priv_ptr points to. */
struct kgsl_abi_import_dmabuf {
  int32_t fd;
};

/* For a dma-buf, priv_ptr addresses a kgsl_abi_import_dmabuf and priv_length is its size, 4. Three
   64-bit and two 32-bit fields make exactly 32 bytes, so no padding is needed. */
struct kgsl_abi_gpuobj_import {
  uint64_t priv_ptr;
  uint64_t priv_length;
  uint64_t flags;
  uint32_t type;
  uint32_t id; /* out */
};

#define KGSL_ABI_BIND_OP_BIND 1
#define KGSL_ABI_BIND_OP_UNBIND 2

/* One step of a sparse mapping: length bytes at child_offset inside object child_id appear at
   target_offset inside the virtual object. The virtual object itself is named by the enclosing
   request, not here. */
struct kgsl_abi_bind_range {
  uint64_t child_offset;
  uint64_t target_offset;
  uint64_t length;
  uint32_t child_id;
  uint32_t op;
};

/* Applies an array of kgsl_abi_bind_range to the virtual object id. range_size is the size of one
   element, 32, not of the whole array; the kernel uses it to step through range_count entries. */
struct kgsl_abi_gpumem_bind_ranges {
  uint64_t ranges_ptr;
  uint32_t range_count;
  uint32_t range_size;
  uint32_t id;
  uint32_t flags;
  int32_t fence_id;
  uint32_t pad;
};

/* ---- timestamps and fences --------------------------------------------- */

#define KGSL_ABI_TIMESTAMP_EVENT_FENCE 2

/* Asks for an event at a timestamp of a context. For a fence event the kernel stores a new
   sync-file descriptor through priv_ptr, with priv_length 4, and the caller then owns and must
   close it. */
struct kgsl_abi_timestamp_event {
  int32_t type;
  uint32_t timestamp;
  uint32_t context_id;
  uint32_t pad;
  uint64_t priv_ptr; /* a 4-byte record receiving the sync-file descriptor */
  uint64_t priv_length;
};

/* The all-ones value is reserved for an endless wait, so a finite timeout computed in milliseconds
   must be kept below it. */
#define KGSL_ABI_WAIT_FOREVER 0xffffffffu

/* Timestamps count per context, so a wait needs both numbers. With no 64-bit field the record
   stays at 12 bytes, without tail padding. */
struct kgsl_abi_wait_timestamp {
  uint32_t context_id;
  uint32_t timestamp;
  uint32_t timeout_ms;
};

/* ---- submission -------------------------------------------------------- */

#define KGSL_ABI_CMDOBJ_IB 0x1
/* Belongs in a kgsl_abi_command_object's flags and sets two bits, 0x10 and 0x08.
   KGSL_ABI_CMD_PROFILING belongs in the flags of the whole submission; both are needed for the
   kernel to fill a profiling object. */
#define KGSL_ABI_OBJLIST_PROFILING 0x18
#define KGSL_ABI_CMD_SUBMIT_IB_LIST 0x4
#define KGSL_ABI_CMD_PROFILING 0x10

/* Serves both lists of a submission: command buffers in cmdlist_ptr and memory objects in
   objlist_ptr. The flags say which role an element has. */
struct kgsl_abi_command_object {
  uint64_t offset;
  uint64_t gpu_address;
  uint64_t size;
  uint32_t flags;
  uint32_t id;
};

#define KGSL_ABI_SYNC_TIMESTAMP 0
#define KGSL_ABI_SYNC_FENCE 1

/* type selects what priv_ptr addresses, and size must match it: 8 for a kgsl_abi_sync_timestamp, 4
   for a kgsl_abi_sync_fence. */
struct kgsl_abi_sync_point {
  uint64_t priv_ptr;
  uint64_t size;
  uint32_t type;
  uint32_t pad;
};

/* Waits for another point on a KGSL context directly, with no descriptor to create or close. */
struct kgsl_abi_sync_timestamp {
  uint32_t context_id;
  uint32_t timestamp;
};

struct kgsl_abi_sync_fence {
  int32_t fd;
};

/* What the kernel writes into a profiling object: the wall clock and the GPU
 * always-on counter (19.2 MHz) when the work was queued, submitted, retired. */
struct kgsl_abi_profiling_buffer {
  /* To turn tick differences into nanoseconds multiply by 625 / 12: 192 ticks are 10000 ns.
     Multiply before dividing, or the fraction of 52.08 ns per tick is lost. */
  uint64_t wall_clock_s;
  uint64_t wall_clock_ns;
  uint64_t gpu_ticks_queued;
  uint64_t gpu_ticks_submitted;
  uint64_t gpu_ticks_retired;
};

/* Carries three arrays, each described by an address, an element size and a count: commands and
   objects as kgsl_abi_command_object (32 bytes each), sync points as kgsl_abi_sync_point (24 bytes
   each). The element sizes let the kernel check or step over records of another length. */
struct kgsl_abi_gpu_command {
  uint64_t flags;
  uint64_t cmdlist_ptr;
  uint32_t cmd_size;
  uint32_t cmd_count;
  uint64_t objlist_ptr;
  uint32_t obj_size;
  uint32_t obj_count;
  uint64_t synclist_ptr;
  uint32_t sync_size;
  uint32_t sync_count;
  uint32_t context_id;
  /* Together with context_id this names the submission in later waits, fence events and timestamp
     sync points. */
  uint32_t timestamp; /* out */
};

/* A flag of the whole aux command, whereas KGSL_ABI_AUX_ENTRY_BIND is the type of a single entry.
   Both happen to be 1 but go into different fields. */
#define KGSL_ABI_AUX_BIND 0x1
#define KGSL_ABI_AUX_SYNC 0x400
#define KGSL_ABI_AUX_ENTRY_BIND 1

/* Describes the same kgsl_abi_bind_range array as kgsl_abi_gpumem_bind_ranges, but with 64-bit
   count and element size, so the two records are not interchangeable. */
struct kgsl_abi_aux_bind {
  uint64_t ranges_ptr;
  uint64_t range_count;
  uint64_t range_size;
  uint32_t target_id;
  uint32_t pad;
};

/* The middle link of a queued bind: the aux command points to entries, an entry's priv_ptr to a
   kgsl_abi_aux_bind, and that to the ranges. Here size is the size of the kgsl_abi_aux_bind, 32. */
struct kgsl_abi_aux_entry {
  uint64_t priv_ptr;
  uint64_t size;
  uint32_t type;
  uint32_t pad;
};

/* Queues binds on a context's timeline, so they can wait on sync points and be waited for by
   timestamp like a GPU submission. entry_size is 24, the size of one kgsl_abi_aux_entry. */
struct kgsl_abi_aux_command {
  uint64_t flags;
  uint64_t cmdlist_ptr;
  uint32_t entry_size;
  uint32_t entry_count;
  uint64_t synclist_ptr;
  uint32_t sync_size;
  uint32_t sync_count;
  uint32_t context_id;
  uint32_t timestamp; /* out */
};

/* ---- dma-buf allocators ------------------------------------------------ */

#define ION_ABI_SYSTEM_HEAP_MASK 0x2000000u

/* ION, legacy interface (handles). */
struct ion_abi_legacy_alloc {
  /* The legacy path takes three requests: allocate a handle, share it to get a dma-buf descriptor,
     then free the handle. The descriptor keeps the memory alive by itself, so the handle can go as
     soon as sharing is done. */
  uint64_t length;
  uint64_t alignment;
  uint32_t heap_mask;
  uint32_t flags;
  int32_t handle; /* out */
  uint32_t pad;
};

/* The handle means something only on the ION descriptor that allocated it; the resulting fd can be
   imported elsewhere. */
struct ion_abi_legacy_share {
  int32_t handle;
  int32_t fd; /* out */
};

struct ion_abi_legacy_free {
  int32_t handle;
};

/* ION, current interface (descriptors). */
struct ion_abi_alloc {
  /* Yields the dma-buf descriptor in one step, so there is no handle to share or free. */
  uint64_t length;
  uint32_t heap_mask;
  uint32_t flags;
  int32_t fd; /* out */
  uint32_t unused;
};

/* Here the descriptor field is unsigned, unlike in the ION records, so failure must be read from
   the ioctl's result and not from a negative fd. fd_flags takes open flags such as O_RDWR and
   O_CLOEXEC for the new descriptor. */
struct dma_heap_abi_alloc {
  uint64_t length;
  uint32_t fd; /* out */
  uint32_t fd_flags;
  uint64_t heap_flags;
};

/* ---- request codes ----------------------------------------------------- */

#define KGSL_ABI_IOCTL_DEVICE_GETPROPERTY _IOWR(KGSL_ABI_IOC_TYPE, 0x02, struct kgsl_abi_property)
/* _IOW marks a record the kernel only reads, so nothing comes back in it; _IOWR marks one copied
   both ways. The size of the struct becomes part of the code. */
#define KGSL_ABI_IOCTL_WAIT_TIMESTAMP _IOW(KGSL_ABI_IOC_TYPE, 0x07, struct kgsl_abi_wait_timestamp)
#define KGSL_ABI_IOCTL_CONTEXT_CREATE _IOWR(KGSL_ABI_IOC_TYPE, 0x13, struct kgsl_abi_context_create)
#define KGSL_ABI_IOCTL_CONTEXT_DESTROY _IOW(KGSL_ABI_IOC_TYPE, 0x14, struct kgsl_abi_context_destroy)
#define KGSL_ABI_IOCTL_TIMESTAMP_EVENT _IOWR(KGSL_ABI_IOC_TYPE, 0x33, struct kgsl_abi_timestamp_event)
#define KGSL_ABI_IOCTL_GPUMEM_ALLOC_ID _IOWR(KGSL_ABI_IOC_TYPE, 0x34, struct kgsl_abi_gpumem_alloc_id)
#define KGSL_ABI_IOCTL_GPUMEM_FREE_ID _IOWR(KGSL_ABI_IOC_TYPE, 0x35, struct kgsl_abi_gpumem_free_id)
#define KGSL_ABI_IOCTL_GPUMEM_GET_INFO _IOWR(KGSL_ABI_IOC_TYPE, 0x36, struct kgsl_abi_gpumem_get_info)
#define KGSL_ABI_IOCTL_GPUOBJ_ALLOC _IOWR(KGSL_ABI_IOC_TYPE, 0x45, struct kgsl_abi_gpuobj_alloc)
#define KGSL_ABI_IOCTL_GPUOBJ_FREE _IOW(KGSL_ABI_IOC_TYPE, 0x46, struct kgsl_abi_gpuobj_free)
#define KGSL_ABI_IOCTL_GPUOBJ_INFO _IOWR(KGSL_ABI_IOC_TYPE, 0x47, struct kgsl_abi_gpuobj_info)
#define KGSL_ABI_IOCTL_GPUOBJ_IMPORT _IOWR(KGSL_ABI_IOC_TYPE, 0x48, struct kgsl_abi_gpuobj_import)
#define KGSL_ABI_IOCTL_GPU_COMMAND _IOWR(KGSL_ABI_IOC_TYPE, 0x4a, struct kgsl_abi_gpu_command)
#define KGSL_ABI_IOCTL_GPUMEM_BIND_RANGES _IOWR(KGSL_ABI_IOC_TYPE, 0x56, struct kgsl_abi_gpumem_bind_ranges)
#define KGSL_ABI_IOCTL_GPU_AUX_COMMAND _IOWR(KGSL_ABI_IOC_TYPE, 0x57, struct kgsl_abi_aux_command)

/* Shares type 0x49 and number 0 with ION_ABI_IOCTL_ALLOC. Only the encoded record size separates
   them: 32 bytes give 0xc0204900, 24 bytes give 0xc0184900. */
#define ION_ABI_IOCTL_LEGACY_ALLOC _IOWR(ION_ABI_IOC_TYPE, 0x00, struct ion_abi_legacy_alloc)
#define ION_ABI_IOCTL_LEGACY_FREE _IOWR(ION_ABI_IOC_TYPE, 0x01, struct ion_abi_legacy_free)
#define ION_ABI_IOCTL_LEGACY_SHARE _IOWR(ION_ABI_IOC_TYPE, 0x04, struct ion_abi_legacy_share)
#define ION_ABI_IOCTL_ALLOC _IOWR(ION_ABI_IOC_TYPE, 0x00, struct ion_abi_alloc)
#define DMA_HEAP_ABI_IOCTL_ALLOC _IOWR(DMA_HEAP_ABI_IOC_TYPE, 0x00, struct dma_heap_abi_alloc)

/* ---- layout checks ----------------------------------------------------- */

#ifdef __cplusplus
#define KGSL_ABI_CHECK(cond) static_assert(cond, #cond)
#else
/* The stringised condition becomes the compiler's message, so a failed check names the field or
   request at fault. */
#define KGSL_ABI_CHECK(cond) _Static_assert(cond, #cond)
#endif
/* Adds the struct keyword itself, so the checks below pass bare type names and compile as both C
   and C++. */
#define KGSL_ABI_AT(type, field, off) KGSL_ABI_CHECK(offsetof(struct type, field) == (off))

/* 0xc0180902 reads as direction bits 3 (both ways), size 0x018 (24 bytes), type 0x09 and number
   0x02. A record that grows or shrinks therefore changes its code and fails here. */
KGSL_ABI_CHECK(KGSL_ABI_IOCTL_DEVICE_GETPROPERTY == 0xc0180902u);
KGSL_ABI_CHECK(KGSL_ABI_IOCTL_WAIT_TIMESTAMP == 0x400c0907u);
KGSL_ABI_CHECK(KGSL_ABI_IOCTL_CONTEXT_CREATE == 0xc0080913u);
KGSL_ABI_CHECK(KGSL_ABI_IOCTL_CONTEXT_DESTROY == 0x40040914u);
KGSL_ABI_CHECK(KGSL_ABI_IOCTL_TIMESTAMP_EVENT == 0xc0200933u);
KGSL_ABI_CHECK(KGSL_ABI_IOCTL_GPUMEM_ALLOC_ID == 0xc0300934u);
KGSL_ABI_CHECK(KGSL_ABI_IOCTL_GPUMEM_FREE_ID == 0xc0080935u);
KGSL_ABI_CHECK(KGSL_ABI_IOCTL_GPUMEM_GET_INFO == 0xc0480936u);
KGSL_ABI_CHECK(KGSL_ABI_IOCTL_GPUOBJ_ALLOC == 0xc0300945u);
KGSL_ABI_CHECK(KGSL_ABI_IOCTL_GPUOBJ_FREE == 0x40200946u);
KGSL_ABI_CHECK(KGSL_ABI_IOCTL_GPUOBJ_INFO == 0xc0300947u);
KGSL_ABI_CHECK(KGSL_ABI_IOCTL_GPUOBJ_IMPORT == 0xc0200948u);
KGSL_ABI_CHECK(KGSL_ABI_IOCTL_GPU_COMMAND == 0xc040094au);
KGSL_ABI_CHECK(KGSL_ABI_IOCTL_GPUMEM_BIND_RANGES == 0xc0200956u);
KGSL_ABI_CHECK(KGSL_ABI_IOCTL_GPU_AUX_COMMAND == 0xc0300957u);
KGSL_ABI_CHECK(ION_ABI_IOCTL_LEGACY_ALLOC == 0xc0204900u);
KGSL_ABI_CHECK(ION_ABI_IOCTL_LEGACY_FREE == 0xc0044901u);
KGSL_ABI_CHECK(ION_ABI_IOCTL_LEGACY_SHARE == 0xc0084904u);
KGSL_ABI_CHECK(ION_ABI_IOCTL_ALLOC == 0xc0184900u);
KGSL_ABI_CHECK(DMA_HEAP_ABI_IOCTL_ALLOC == 0xc0184800u);

/* Offsets are checked besides the size because swapping two fields of equal width changes neither
   the size nor the request code. */
KGSL_ABI_CHECK(sizeof(struct kgsl_abi_property) == 24);
KGSL_ABI_AT(kgsl_abi_property, id, 0);
KGSL_ABI_AT(kgsl_abi_property, value_ptr, 8);
KGSL_ABI_AT(kgsl_abi_property, size, 16);

KGSL_ABI_CHECK(sizeof(struct kgsl_abi_device_info) == 40);
KGSL_ABI_AT(kgsl_abi_device_info, device_id, 0);
KGSL_ABI_AT(kgsl_abi_device_info, chip_id, 4);
KGSL_ABI_AT(kgsl_abi_device_info, mmu_enabled, 8);
KGSL_ABI_AT(kgsl_abi_device_info, gmem_base, 16);
KGSL_ABI_AT(kgsl_abi_device_info, gpu_id, 24);
KGSL_ABI_AT(kgsl_abi_device_info, gmem_size, 32);

KGSL_ABI_CHECK(sizeof(struct kgsl_abi_context_create) == 8);
KGSL_ABI_AT(kgsl_abi_context_create, flags, 0);
KGSL_ABI_AT(kgsl_abi_context_create, context_id, 4);
KGSL_ABI_CHECK(sizeof(struct kgsl_abi_context_destroy) == 4);

KGSL_ABI_CHECK(sizeof(struct kgsl_abi_gpumem_alloc_id) == 48);
KGSL_ABI_AT(kgsl_abi_gpumem_alloc_id, id, 0);
KGSL_ABI_AT(kgsl_abi_gpumem_alloc_id, flags, 4);
KGSL_ABI_AT(kgsl_abi_gpumem_alloc_id, size, 8);
KGSL_ABI_AT(kgsl_abi_gpumem_alloc_id, mmap_size, 16);
KGSL_ABI_AT(kgsl_abi_gpumem_alloc_id, gpu_address, 24);
KGSL_ABI_AT(kgsl_abi_gpumem_alloc_id, reserved, 32);

KGSL_ABI_CHECK(sizeof(struct kgsl_abi_gpumem_free_id) == 8);
KGSL_ABI_AT(kgsl_abi_gpumem_free_id, id, 0);

KGSL_ABI_CHECK(sizeof(struct kgsl_abi_gpumem_get_info) == 72);
KGSL_ABI_AT(kgsl_abi_gpumem_get_info, gpu_address, 0);
KGSL_ABI_AT(kgsl_abi_gpumem_get_info, id, 8);
KGSL_ABI_AT(kgsl_abi_gpumem_get_info, flags, 12);
KGSL_ABI_AT(kgsl_abi_gpumem_get_info, size, 16);
KGSL_ABI_AT(kgsl_abi_gpumem_get_info, mmap_size, 24);
KGSL_ABI_AT(kgsl_abi_gpumem_get_info, user_address, 32);
KGSL_ABI_AT(kgsl_abi_gpumem_get_info, reserved, 40);

KGSL_ABI_CHECK(sizeof(struct kgsl_abi_gpuobj_alloc) == 48);
KGSL_ABI_AT(kgsl_abi_gpuobj_alloc, size, 0);
KGSL_ABI_AT(kgsl_abi_gpuobj_alloc, flags, 8);
KGSL_ABI_AT(kgsl_abi_gpuobj_alloc, va_length, 16);
KGSL_ABI_AT(kgsl_abi_gpuobj_alloc, mmap_size, 24);
KGSL_ABI_AT(kgsl_abi_gpuobj_alloc, id, 32);
KGSL_ABI_AT(kgsl_abi_gpuobj_alloc, metadata_length, 36);
KGSL_ABI_AT(kgsl_abi_gpuobj_alloc, metadata_ptr, 40);

KGSL_ABI_CHECK(sizeof(struct kgsl_abi_gpuobj_free) == 32);
KGSL_ABI_AT(kgsl_abi_gpuobj_free, flags, 0);
KGSL_ABI_AT(kgsl_abi_gpuobj_free, priv_ptr, 8);
KGSL_ABI_AT(kgsl_abi_gpuobj_free, id, 16);
KGSL_ABI_AT(kgsl_abi_gpuobj_free, type, 20);
KGSL_ABI_AT(kgsl_abi_gpuobj_free, length, 24);

KGSL_ABI_CHECK(sizeof(struct kgsl_abi_gpuobj_info) == 48);
KGSL_ABI_AT(kgsl_abi_gpuobj_info, gpu_address, 0);
KGSL_ABI_AT(kgsl_abi_gpuobj_info, flags, 8);
KGSL_ABI_AT(kgsl_abi_gpuobj_info, size, 16);
KGSL_ABI_AT(kgsl_abi_gpuobj_info, va_length, 24);
KGSL_ABI_AT(kgsl_abi_gpuobj_info, va_address, 32);
KGSL_ABI_AT(kgsl_abi_gpuobj_info, id, 40);

KGSL_ABI_CHECK(sizeof(struct kgsl_abi_import_dmabuf) == 4);
KGSL_ABI_CHECK(sizeof(struct kgsl_abi_gpuobj_import) == 32);
KGSL_ABI_AT(kgsl_abi_gpuobj_import, priv_ptr, 0);
KGSL_ABI_AT(kgsl_abi_gpuobj_import, priv_length, 8);
KGSL_ABI_AT(kgsl_abi_gpuobj_import, flags, 16);
KGSL_ABI_AT(kgsl_abi_gpuobj_import, type, 24);
KGSL_ABI_AT(kgsl_abi_gpuobj_import, id, 28);

KGSL_ABI_CHECK(sizeof(struct kgsl_abi_bind_range) == 32);
KGSL_ABI_AT(kgsl_abi_bind_range, child_offset, 0);
KGSL_ABI_AT(kgsl_abi_bind_range, target_offset, 8);
KGSL_ABI_AT(kgsl_abi_bind_range, length, 16);
KGSL_ABI_AT(kgsl_abi_bind_range, child_id, 24);
KGSL_ABI_AT(kgsl_abi_bind_range, op, 28);

KGSL_ABI_CHECK(sizeof(struct kgsl_abi_gpumem_bind_ranges) == 32);
KGSL_ABI_AT(kgsl_abi_gpumem_bind_ranges, ranges_ptr, 0);
KGSL_ABI_AT(kgsl_abi_gpumem_bind_ranges, range_count, 8);
KGSL_ABI_AT(kgsl_abi_gpumem_bind_ranges, range_size, 12);
KGSL_ABI_AT(kgsl_abi_gpumem_bind_ranges, id, 16);
KGSL_ABI_AT(kgsl_abi_gpumem_bind_ranges, flags, 20);
KGSL_ABI_AT(kgsl_abi_gpumem_bind_ranges, fence_id, 24);

KGSL_ABI_CHECK(sizeof(struct kgsl_abi_timestamp_event) == 32);
KGSL_ABI_AT(kgsl_abi_timestamp_event, type, 0);
KGSL_ABI_AT(kgsl_abi_timestamp_event, timestamp, 4);
KGSL_ABI_AT(kgsl_abi_timestamp_event, context_id, 8);
KGSL_ABI_AT(kgsl_abi_timestamp_event, priv_ptr, 16);
KGSL_ABI_AT(kgsl_abi_timestamp_event, priv_length, 24);

KGSL_ABI_CHECK(sizeof(struct kgsl_abi_wait_timestamp) == 12);
KGSL_ABI_AT(kgsl_abi_wait_timestamp, context_id, 0);
KGSL_ABI_AT(kgsl_abi_wait_timestamp, timestamp, 4);
KGSL_ABI_AT(kgsl_abi_wait_timestamp, timeout_ms, 8);

KGSL_ABI_CHECK(sizeof(struct kgsl_abi_command_object) == 32);
KGSL_ABI_AT(kgsl_abi_command_object, offset, 0);
KGSL_ABI_AT(kgsl_abi_command_object, gpu_address, 8);
KGSL_ABI_AT(kgsl_abi_command_object, size, 16);
KGSL_ABI_AT(kgsl_abi_command_object, flags, 24);
KGSL_ABI_AT(kgsl_abi_command_object, id, 28);

KGSL_ABI_CHECK(sizeof(struct kgsl_abi_sync_point) == 24);
KGSL_ABI_AT(kgsl_abi_sync_point, priv_ptr, 0);
KGSL_ABI_AT(kgsl_abi_sync_point, size, 8);
KGSL_ABI_AT(kgsl_abi_sync_point, type, 16);
KGSL_ABI_CHECK(sizeof(struct kgsl_abi_sync_timestamp) == 8);
KGSL_ABI_AT(kgsl_abi_sync_timestamp, context_id, 0);
KGSL_ABI_AT(kgsl_abi_sync_timestamp, timestamp, 4);
KGSL_ABI_CHECK(sizeof(struct kgsl_abi_sync_fence) == 4);
KGSL_ABI_CHECK(sizeof(struct kgsl_abi_profiling_buffer) == 40);

KGSL_ABI_CHECK(sizeof(struct kgsl_abi_gpu_command) == 64);
KGSL_ABI_AT(kgsl_abi_gpu_command, flags, 0);
KGSL_ABI_AT(kgsl_abi_gpu_command, cmdlist_ptr, 8);
KGSL_ABI_AT(kgsl_abi_gpu_command, cmd_size, 16);
KGSL_ABI_AT(kgsl_abi_gpu_command, cmd_count, 20);
KGSL_ABI_AT(kgsl_abi_gpu_command, objlist_ptr, 24);
KGSL_ABI_AT(kgsl_abi_gpu_command, obj_size, 32);
KGSL_ABI_AT(kgsl_abi_gpu_command, obj_count, 36);
KGSL_ABI_AT(kgsl_abi_gpu_command, synclist_ptr, 40);
KGSL_ABI_AT(kgsl_abi_gpu_command, sync_size, 48);
KGSL_ABI_AT(kgsl_abi_gpu_command, sync_count, 52);
KGSL_ABI_AT(kgsl_abi_gpu_command, context_id, 56);
KGSL_ABI_AT(kgsl_abi_gpu_command, timestamp, 60);

KGSL_ABI_CHECK(sizeof(struct kgsl_abi_aux_bind) == 32);
KGSL_ABI_AT(kgsl_abi_aux_bind, ranges_ptr, 0);
KGSL_ABI_AT(kgsl_abi_aux_bind, range_count, 8);
KGSL_ABI_AT(kgsl_abi_aux_bind, range_size, 16);
/* Byte 24, since the count and element size before it take 8 bytes each; in
   kgsl_abi_gpumem_bind_ranges the object id sits at 16. */
KGSL_ABI_AT(kgsl_abi_aux_bind, target_id, 24);

KGSL_ABI_CHECK(sizeof(struct kgsl_abi_aux_entry) == 24);
KGSL_ABI_AT(kgsl_abi_aux_entry, priv_ptr, 0);
KGSL_ABI_AT(kgsl_abi_aux_entry, size, 8);
KGSL_ABI_AT(kgsl_abi_aux_entry, type, 16);

KGSL_ABI_CHECK(sizeof(struct kgsl_abi_aux_command) == 48);
KGSL_ABI_AT(kgsl_abi_aux_command, flags, 0);
KGSL_ABI_AT(kgsl_abi_aux_command, cmdlist_ptr, 8);
KGSL_ABI_AT(kgsl_abi_aux_command, entry_size, 16);
KGSL_ABI_AT(kgsl_abi_aux_command, entry_count, 20);
KGSL_ABI_AT(kgsl_abi_aux_command, synclist_ptr, 24);
KGSL_ABI_AT(kgsl_abi_aux_command, sync_size, 32);
KGSL_ABI_AT(kgsl_abi_aux_command, sync_count, 36);
KGSL_ABI_AT(kgsl_abi_aux_command, context_id, 40);
KGSL_ABI_AT(kgsl_abi_aux_command, timestamp, 44);

KGSL_ABI_CHECK(sizeof(struct ion_abi_legacy_alloc) == 32);
KGSL_ABI_AT(ion_abi_legacy_alloc, length, 0);
KGSL_ABI_AT(ion_abi_legacy_alloc, alignment, 8);
KGSL_ABI_AT(ion_abi_legacy_alloc, heap_mask, 16);
KGSL_ABI_AT(ion_abi_legacy_alloc, flags, 20);
KGSL_ABI_AT(ion_abi_legacy_alloc, handle, 24);
KGSL_ABI_CHECK(sizeof(struct ion_abi_legacy_share) == 8);
KGSL_ABI_AT(ion_abi_legacy_share, handle, 0);
KGSL_ABI_AT(ion_abi_legacy_share, fd, 4);
KGSL_ABI_CHECK(sizeof(struct ion_abi_legacy_free) == 4);

KGSL_ABI_CHECK(sizeof(struct ion_abi_alloc) == 24);
KGSL_ABI_AT(ion_abi_alloc, length, 0);
KGSL_ABI_AT(ion_abi_alloc, heap_mask, 8);
KGSL_ABI_AT(ion_abi_alloc, flags, 12);
KGSL_ABI_AT(ion_abi_alloc, fd, 16);
KGSL_ABI_AT(ion_abi_alloc, unused, 20);

KGSL_ABI_CHECK(sizeof(struct dma_heap_abi_alloc) == 24);
KGSL_ABI_AT(dma_heap_abi_alloc, length, 0);
KGSL_ABI_AT(dma_heap_abi_alloc, fd, 8);
KGSL_ABI_AT(dma_heap_abi_alloc, fd_flags, 12);
KGSL_ABI_AT(dma_heap_abi_alloc, heap_flags, 16);

#undef KGSL_ABI_AT

#ifdef __cplusplus
}
#endif

#endif
