// Query pools: the pool record with its mapped slots, the slot layouts the
// command processor writes, and the performance-query parts that pool
// creation, results and recording call.
#pragma once

#include <atomic>
#include <cstdint>

#include "vulkan/runtime/vk_query_pool.h"
#include "zelphi/common/zp_perfcntr.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_knl.h"

struct ko_device;

enum ko_perf_query_mode : uint32_t {
  KO_PERF_QUERY_NONE = 0,
  KO_PERF_QUERY_RAW = 1,
  KO_PERF_QUERY_DERIVED = 2,
};

// One requested counter of a raw pool; its slot record sits at
// 8 + 24 × app_index.
struct ko_perf_query_raw_entry {
  const zp_perfcntr_counter *counter;
  const zp_perfcntr_countable *countable;
  uint32_t pass;
  uint32_t app_index;
};

struct ko_query_pool {
  vk_query_pool vk;
  uint64_t size; // query count
  uint32_t stride;
  ko_bo *bo;
  ko_perf_query_mode perf_mode;
  const void *perf_table; // zp_perfcntr_group[] (raw) or the derived-counter list
  uint32_t perf_table_count;
  uint32_t counter_index_count;
  // Performance pools only: raw entries or one derived collection follow.
};

VK_DEFINE_NONDISP_HANDLE_CASTS(ko_query_pool, vk.base, VkQueryPool, VK_OBJECT_TYPE_QUERY_POOL)

inline ko_perf_query_raw_entry *ko_perf_query_raw_entries(ko_query_pool *pool) {
  return reinterpret_cast<ko_perf_query_raw_entry *>(pool + 1);
}
inline zp_derived_counter_collection *ko_perf_query_collection(ko_query_pool *pool) {
  return reinterpret_cast<zp_derived_counter_collection *>(pool + 1);
}

inline uint64_t ko_query_iova(const ko_query_pool *pool, uint32_t query) {
  return pool->bo->iova + uint64_t(pool->stride) * query;
}
inline uint64_t *ko_query_slot(const ko_query_pool *pool, uint32_t query) {
  return reinterpret_cast<uint64_t *>(static_cast<char *>(pool->bo->map) + uint64_t(pool->stride) * query);
}

// Slot offsets (bytes from the slot start; word 0 is the availability).
constexpr uint32_t KO_OCCLUSION_BEGIN = 16;
constexpr uint32_t KO_OCCLUSION_RESULT = 24;
constexpr uint32_t KO_OCCLUSION_END = 32;
constexpr uint32_t KO_STATS_RESULT = 8;
constexpr uint32_t KO_STATS_BEGIN = 96;
constexpr uint32_t KO_STATS_END = 184;
constexpr uint32_t KO_STATS_COUNTERS = 11;
constexpr uint32_t KO_XFB_BEGIN = 32;
constexpr uint32_t KO_XFB_END = 96;
constexpr uint32_t KO_PRIMS_BEGIN = 16;
constexpr uint32_t KO_PRIMS_END = 24;

// The hardware counter index of pipeline-statistic bit `bit` (0..10).
template <chip CHIP> constexpr uint32_t ko_statistics_index(uint32_t bit) {
  if constexpr (CHIP == A8XX) return bit;
  constexpr uint8_t index[KO_STATS_COUNTERS] = {0, 1, 2, 5, 6, 7, 8, 9, 3, 4, 10};
  return index[bit];
}

// Results one query reports (vkGetQueryPoolResults and the GPU copy).
uint32_t ko_query_result_count(const ko_query_pool *pool);
// Byte offset of result k for every type but derived performance.
template <chip CHIP> uint32_t ko_query_result_offset(const ko_query_pool *pool, uint32_t k);

// The longest a waited result polls before the device counts as lost;
// tests shorten it.
extern std::atomic<uint64_t> ko_query_wait_limit_ns;

// Performance pools: the record's trailing size, counter assignment or
// derived reservation at creation (may fail with VK_ERROR_FEATURE_NOT_PRESENT,
// leaving nothing reserved), and the release at destruction.
size_t ko_perf_query_storage_size(ko_perf_query_mode mode, uint32_t counter_count);
VkResult ko_perf_query_pool_init(ko_device *device, ko_query_pool *pool,
                                 const VkQueryPoolPerformanceCreateInfoKHR *info);
void ko_perf_query_pool_release(ko_device *device, ko_query_pool *pool);

// Derived result k of an available query: stored back into the slot's
// derived word; `wide` says whether the counter's storage takes 64 bits.
uint64_t ko_perf_query_derive(ko_query_pool *pool, uint32_t query, uint32_t k, bool *wide);

// Begin and end recording; the end writes the availability into `closing`.
template <chip CHIP> void ko_perf_query_begin(ko_cmd_buffer *cmd, ko_cs *cs, ko_query_pool *pool, uint32_t query);
template <chip CHIP>
void ko_perf_query_end(ko_cmd_buffer *cmd, ko_cs *cs, ko_cs *closing, ko_query_pool *pool, uint32_t query);

// Opens the conditional block of one counter pass.
template <chip CHIP> void emit_perfcntrs_pass_start(bool has_pred_bit, ko_cs *cs, uint32_t pass);

// The waits of query recording: on A8XX each full wait is followed by 0x59.
template <chip CHIP> inline void ko_query_wait_for_idle(ko_cs *cs) {
  ko_cs_emit_pkt7(cs, KO_CP_WAIT_FOR_IDLE, 0);
  if (CHIP == A8XX) {
    ko_cs_emit_pkt7(cs, 0x59, 1);
    ko_cs_emit_dword(cs, 1);
  }
}

inline void ko_query_write_availability(ko_cs *cs, uint64_t slot) {
  ko_cs_emit_pkt7(cs, KO_CP_MEM_WRITE, 4);
  ko_cs_emit_u64(cs, slot);
  ko_cs_emit_u64(cs, 1);
}

// Register to memory of one 64-bit counter (`count` 0) or of `count` dwords.
inline void ko_query_reg_to_mem(ko_cs *cs, uint32_t reg, uint64_t dst, uint32_t count = 0) {
  ko_cs_emit_pkt7(cs, 0x3e, 3);
  ko_cs_emit_dword(cs, 0x40000000u | count << 18 | reg);
  ko_cs_emit_u64(cs, dst);
}

// dst = a + b − c in 64 bits.
inline void ko_query_accumulate(ko_cs *cs, uint32_t control, uint64_t dst, uint64_t a, uint64_t b, uint64_t c) {
  ko_cs_emit_pkt7(cs, 0x73, 9);
  ko_cs_emit_dword(cs, control);
  ko_cs_emit_u64(cs, dst);
  ko_cs_emit_u64(cs, a);
  ko_cs_emit_u64(cs, b);
  ko_cs_emit_u64(cs, c);
}
