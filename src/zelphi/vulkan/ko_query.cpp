// Query pools and their commands: creation with one mapped slot per query,
// host results and resets, and the packets that make the command processor
// fill, copy and reset the slots.
#include "zelphi/vulkan/ko_query.h"

#include <cstring>
#include <ctime>

#include "util/os_time.h"
#include "vulkan/runtime/vk_acceleration_structure.h"
#include "vulkan/runtime/vk_log.h"
#include "vulkan/runtime/vk_util.h"
#include "zelphi/vulkan/ko_buffer.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_render_pass.h"
#include "zelphi/vulkan/ko_rmv.h"

// Nanoseconds a host wait may last before the device is declared lost; the default is 5 s.
// wait_available reads it once at its start, so a change affects later waits and not one already
// sleeping.
std::atomic<uint64_t> ko_query_wait_limit_ns{5000000000ull};

namespace {

// Packet opcodes and control words for the emit helpers below; they go into the command stream as
// they stand, so a changed value changes what the command processor executes.
constexpr uint32_t CP_MEM_POLL = 0x3c;
constexpr uint32_t CP_MEM_COND = 0x44;
constexpr uint32_t CP_REG_TEST = 0x39;
constexpr uint32_t POLL_MEM_EQUAL = 0x13;
constexpr uint32_t POLL_MEM_NOT_EQUAL = 0x14;
constexpr uint32_t POLL_INTERVAL = 16;
// Control bit for copy(): with it 8 bytes move, without it 4. The element spacing in
// ko_CmdCopyQueryPoolResults has to match the choice.
constexpr uint32_t COPY_64 = 0x20000000;
constexpr uint32_t ACCUMULATE = 0x60000004;
constexpr uint32_t ACCUMULATE_XFB = 0xe0000004;
constexpr uint32_t ACCUMULATE_OCCLUSION = 0x20000004;
// Runs in direct rendering and the binning pass, not in tile replays.
constexpr uint32_t COND_SYSMEM_OR_BINNING = 0x3a000000;
// Runs only while no vertex-stage statistics query holds the counters.
constexpr uint32_t COND_NO_VERTEX_STATS = 0x10100000;
// Masks over the Vulkan statistics bits: this one takes bits 0 to 6, 8 and 9, the next two take
// bit 7 (fragment) and bit 10 (compute). Together they make 0x7ff with no overlap, so each
// statistic belongs to exactly one counter group.
constexpr uint32_t STATS_VERTEX_STAGES = 0x37f;
constexpr uint32_t STATS_FRAGMENT = 0x80;
constexpr uint32_t STATS_COMPUTE = 0x400;
// Occlusion queries re-emit the LRZ and depth-control draw states.
constexpr uint32_t DIRTY_OCCLUSION = KO_CMD_DIRTY_LRZ | KO_CMD_DIRTY_QUERY;
constexpr uint32_t REG_SAMPLE_COUNT_CONTROL = 0x8891;
constexpr uint32_t REG_SAMPLE_COUNT_ADDR = 0x8927;
constexpr uint32_t EVENT_SAMPLE_COUNT = 0x15;
constexpr uint32_t EVENT_SAMPLE_COUNT_A7XX = 0x20;
constexpr uint32_t EVENT_SAMPLE_COUNT_WRITE = 0x1015;
constexpr uint32_t EVENT_SAMPLE_COUNT_DIFF = 0x7015;

// The counter registers sit at other addresses on A8XX, while A6XX and A7XX share theirs. As CHIP
// is a template argument, the choice is made at compile time.
template <chip CHIP> constexpr uint32_t reg_so_stats_addr() { return CHIP == A8XX ? 0x9182 : 0x9218; }
template <chip CHIP> constexpr uint32_t reg_stats_counters() { return CHIP == A8XX ? 0x380 : 0x540; }
template <chip CHIP> constexpr uint32_t reg_prims_generated() { return CHIP == A8XX ? 0x38a : 0x54e; }
template <chip CHIP> constexpr uint32_t reg_always_on() { return CHIP == A8XX ? 0x8e7 : 0x980; }

// get_results answers VK_SUCCESS for a type outside this list and leaves the caller's memory
// untouched. A new query type has to be added here as well before the host can read it.
bool supported_type(VkQueryType type) {
  switch (type) {
  case VK_QUERY_TYPE_OCCLUSION:
  case VK_QUERY_TYPE_PIPELINE_STATISTICS:
  case VK_QUERY_TYPE_TIMESTAMP:
  case VK_QUERY_TYPE_TRANSFORM_FEEDBACK_STREAM_EXT:
  case VK_QUERY_TYPE_ACCELERATION_STRUCTURE_COMPACTED_SIZE_KHR:
  case VK_QUERY_TYPE_ACCELERATION_STRUCTURE_SERIALIZATION_SIZE_KHR:
  case VK_QUERY_TYPE_ACCELERATION_STRUCTURE_SERIALIZATION_BOTTOM_LEVEL_POINTERS_KHR:
  case VK_QUERY_TYPE_ACCELERATION_STRUCTURE_SIZE_KHR:
  case VK_QUERY_TYPE_PRIMITIVES_GENERATED_EXT:
  case VK_QUERY_TYPE_PERFORMANCE_QUERY_KHR: return true;
  default: return false;
  }
}

const zp_dev_info &dev_info(const ko_cmd_buffer *cmd) { return *cmd->device->physical_device->info; }

// The words host and GPU resets clear besides the availability.
template <chip CHIP, typename F> void for_each_result_word(ko_query_pool *pool, F fn) {
  // fn receives byte offsets from the start of the slot, not word indices: host_reset divides them
  // by 8, the GPU reset adds them to an address. Begin and end snapshots are left alone because
  // they are written anew before being subtracted, whereas results are accumulated into and must
  // start at zero.
  switch (pool->vk.query_type) {
  case VK_QUERY_TYPE_OCCLUSION: fn(KO_OCCLUSION_RESULT); break;
  case VK_QUERY_TYPE_PIPELINE_STATISTICS:
    // Clears just the counters the pool asked for. ko_statistics_index turns the API bit number
    // into the position of that counter in the slot.
    for (uint32_t b = 0; b < KO_STATS_COUNTERS; b++)
      if (pool->vk.pipeline_statistics & (1u << b)) fn(KO_STATS_RESULT + 8 * ko_statistics_index<CHIP>(b));
    break;
  case VK_QUERY_TYPE_TRANSFORM_FEEDBACK_STREAM_EXT:
    // The two results of a stream, which end_xfb accumulates at these same offsets.
    fn(8);
    fn(16);
    break;
  case VK_QUERY_TYPE_PERFORMANCE_QUERY_KHR:
    if (pool->perf_mode == KO_PERF_QUERY_RAW) {
      // A raw counter takes 24 bytes, of which the first word is its result: counter 0 is at byte
      // 8, counter 2 at 8 + 48 = 56.
      for (uint32_t k = 0; k < pool->counter_index_count; k++) fn(8 + 24 * k);
    } else {
      const zp_derived_counter_collection *c = ko_perf_query_collection(pool);
      for (uint32_t k = 0; k < c->num_counters; k++) fn(8 + 8 * k);
      // In derived mode the raw counters follow the derived values. With 3 derived counters the
      // first raw record starts at 8 + 24 = 32 and the next at 56.
      for (uint32_t j = 0; j < c->num_enabled_perfcntrs; j++) fn(8 + 8 * c->num_counters + 24 * j);
    }
    break;
  default: fn(8); break;
  }
}

// k counts elements of the chosen width. The narrow form keeps the low 32 bits, so a larger value
// wraps instead of saturating.
void query_store(char *out, uint32_t k, bool wide, uint64_t value) {
  if (wide) {
    memcpy(out + 8 * k, &value, 8);
  } else {
    const uint32_t v = uint32_t(value);
    memcpy(out + 4 * k, &v, 4);
  }
}

// The acquire keeps later reads of the result words from being moved ahead of the availability
// check; with a plain load the CPU could pair a set flag with stale results.
uint64_t load_acquire(const uint64_t *word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }

// Polls the availability word with short sleeps. A result that never comes
// means the GPU is gone: the device counts as lost after the limit.
VkResult wait_available(ko_device *device, const uint64_t *word) {
  // The limit is taken once, so the deadline and the milliseconds in the error message agree:
  // 5000000000 ns is reported as 5000 ms.
  const uint64_t limit = ko_query_wait_limit_ns.load();
  const int64_t deadline = os_time_get_absolute_timeout(int64_t(limit));
  while (!load_acquire(word)) {
    // Checked in each round, so a loss noticed elsewhere ends the wait early instead of running it
    // to the deadline.
    if (vk_device_is_lost(&device->vk)) return VK_ERROR_DEVICE_LOST;
    if (os_time_get_nano() >= deadline)
      return vk_device_set_lost(&device->vk, "query result not available after %llu ms",
                                (unsigned long long)(limit / 1000000));
    // 50 microseconds between polls.
    const struct timespec pause = {0, 50000};
    nanosleep(&pause, nullptr);
  }
  return VK_SUCCESS;
}

// Copies results from the mapped slots to the caller. Each query is handled by its availability
// word: values are read only once it is set. One unavailable query makes the whole call
// VK_NOT_READY, yet the loop goes on and still delivers the available ones after it. Device loss
// is the one failure that stops it midway, and queries before that point are already written.
template <chip CHIP>
VkResult get_results(ko_device *device, ko_query_pool *pool, uint32_t first, uint32_t count, void *data,
                     VkDeviceSize stride, VkQueryResultFlags flags) {
  if (vk_device_is_lost(&device->vk)) return VK_ERROR_DEVICE_LOST;
  if (!supported_type(pool->vk.query_type) || count == 0) return VK_SUCCESS;
  const bool perf = pool->vk.query_type == VK_QUERY_TYPE_PERFORMANCE_QUERY_KHR;
  const bool wide = flags & VK_QUERY_RESULT_64_BIT;
  const uint32_t n = ko_query_result_count(pool);
  VkResult result = VK_SUCCESS;
  char *out = static_cast<char *>(data);
  // The output advances in the loop header so that the continue for an unavailable query still
  // skips its stride.
  for (uint32_t i = 0; i < count; i++, out += stride) {
    const uint32_t q = first + i;
    uint64_t *slot = ko_query_slot(pool, q);
    bool available = load_acquire(slot) != 0;
    // The wait flag takes precedence over the partial flag: a waited query is always complete when
    // its values are stored.
    if (!available && (flags & VK_QUERY_RESULT_WAIT_BIT)) {
      const VkResult r = wait_available(device, slot);
      if (r != VK_SUCCESS) return r;
      available = true;
    } else if (!available && !(flags & VK_QUERY_RESULT_PARTIAL_BIT)) {
      result = VK_NOT_READY;
      // Without the availability flag nothing at all is written for this query. With it, control
      // falls through: the value elements stay as the caller left them and only the 0 for
      // availability is stored.
      if (!(flags & VK_QUERY_RESULT_WITH_AVAILABILITY_BIT)) continue;
    }
    for (uint32_t k = 0; k < n; k++) {
      if (available) {
        // Derived values do not exist as finished words to copy; ko_perf_query_derive computes
        // them here and reports their width. Elements stay 8 bytes apart either way, so a 4-byte
        // value leaves the upper half of its element unwritten.
        if (perf && pool->perf_mode == KO_PERF_QUERY_DERIVED) {
          bool wide_value;
          const uint64_t v = ko_perf_query_derive(pool, q, k, &wide_value);
          if (wide_value)
            memcpy(out + 8 * k, &v, 8);
          else
            memcpy(out + 8 * k, &v, 4);
        } else {
          // Performance results use 8-byte elements whether or not the 64-bit flag is given. The
          // offset is in bytes, the slot is indexed in words, hence the division.
          query_store(out, k, perf || wide, slot[ko_query_result_offset<CHIP>(pool, k) / 8]);
        }
      } else if (flags & VK_QUERY_RESULT_PARTIAL_BIT) {
        // An unfinished query reports 0 as its partial value, not whatever the GPU has accumulated
        // so far.
        query_store(out, k, perf || wide, 0);
      }
    }
    // Availability follows the n values as one more element: for a transform feedback query with
    // 32-bit results, n is 2 and it lands at byte 8.
    if (flags & VK_QUERY_RESULT_WITH_AVAILABILITY_BIT) query_store(out, n, wide, available ? 1 : 0);
  }
  return result;
}

// Host counterpart of ko_CmdResetQueryPool: both go through for_each_result_word, so they clear
// the same words. It writes the mapping directly and does not wait for the GPU, so the caller must
// make sure no submitted work still uses these queries.
template <chip CHIP> void host_reset(ko_query_pool *pool, uint32_t first, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    uint64_t *slot = ko_query_slot(pool, first + i);
    __atomic_store_n(slot, 0, __ATOMIC_RELEASE);
    for_each_result_word<CHIP>(pool, [&](uint32_t offset) { slot[offset / 8] = 0; });
  }
}

// The payload is 4 dwords, two for the address and two for the value; the 32-bit form below needs
// 3. The count in the packet header must match what is emitted after it, or the following dwords
// are misread as packets.
void mem_write_u64(ko_cs *cs, uint64_t iova, uint64_t value) {
  ko_cs_emit_pkt7(cs, KO_CP_MEM_WRITE, 4);
  ko_cs_emit_u64(cs, iova);
  ko_cs_emit_u64(cs, value);
}

void mem_write_u32(ko_cs *cs, uint64_t iova, uint32_t value) {
  ko_cs_emit_pkt7(cs, KO_CP_MEM_WRITE, 3);
  ko_cs_emit_u64(cs, iova);
  ko_cs_emit_dword(cs, value);
}

// The last field of the register value selects a 64-bit write; reg_u32 passes false.
void reg_u64(ko_cs *cs, uint32_t reg, uint64_t value) { ko_cs_emit_reg_values(cs, {reg, value, true}); }

void reg_u32(ko_cs *cs, uint32_t reg, uint32_t value) { ko_cs_emit_reg_values(cs, {reg, value, false}); }

// For events that write to memory and carry the target address in the packet. Events without an
// address go through ko_emit_event_write or ko_emit_raw_event_write.
void event_at(ko_cs *cs, uint32_t event, uint64_t iova) {
  ko_cs_emit_pkt7(cs, KO_CP_EVENT_WRITE, 3);
  ko_cs_emit_dword(cs, event);
  ko_cs_emit_u64(cs, iova);
}

// One header and 5 payload dwords, 6 in all. ko_CmdCopyQueryPoolResults passes this 6 to mem_cond,
// so the two must change together.
void copy(ko_cs *cs, uint32_t control, uint64_t dst, uint64_t src) {
  ko_cs_emit_pkt7(cs, 0x73, 5);
  ko_cs_emit_dword(cs, control);
  ko_cs_emit_u64(cs, dst);
  ko_cs_emit_u64(cs, src);
}

// Holds the command processor until its earlier memory writes have landed. Needed wherever a later
// packet reads, or must not overtake, a word written just before.
void write_wait(ko_cs *cs) { ko_cs_emit_pkt7(cs, KO_CP_WAIT_MEM_WRITES, 0); }

// On A7XX and A8XX this takes the place of the KO_GLOBAL_QUERY_FLAG word used on A6XX:
// begin_statistics sends 0x8, end_statistics sends 0x10.
void reg_test(ko_cs *cs, uint32_t value) {
  ko_cs_emit_pkt7(cs, CP_REG_TEST, 3);
  ko_cs_emit_dword(cs, 0x82000000);
  ko_cs_emit_dword(cs, 0x18);
  ko_cs_emit_dword(cs, value);
}

// The next `dwords` run only while the word at `iova` is nonzero.
void mem_cond(ko_cs *cs, uint64_t iova, uint32_t dwords) {
  // The dword count covers whole packets including their headers. A count that is too small would
  // skip only part of a packet and let its tail be parsed as commands.
  ko_cs_emit_pkt7(cs, CP_MEM_COND, 6);
  ko_cs_emit_u64(cs, iova);
  ko_cs_emit_u64(cs, iova);
  ko_cs_emit_dword(cs, 4);
  ko_cs_emit_dword(cs, dwords);
}

// Stalls the command processor until the 32-bit word at iova compares with the reference as the
// function asks. The all-ones mask compares every bit.
void mem_poll(ko_cs *cs, uint32_t function, uint64_t iova, uint32_t reference) {
  ko_cs_emit_pkt7(cs, CP_MEM_POLL, 6);
  ko_cs_emit_dword(cs, function);
  ko_cs_emit_u64(cs, iova);
  ko_cs_emit_dword(cs, reference);
  ko_cs_emit_dword(cs, 0xffffffff);
  ko_cs_emit_dword(cs, POLL_INTERVAL);
}

uint64_t global_iova(const ko_cmd_buffer *cmd, uint32_t offset) { return cmd->device->global_bo->iova + offset; }

// Where a query's packets go. Outside a pass both pointers name the same stream, so plain order is
// enough. Inside one, the draw stream is replayed for the tiles, and an availability written there
// would be visible after the first tile while later tiles still add to the result; the epilogue
// stream comes after them.
struct streams {
  ko_cs *cs;      // begin and end work
  ko_cs *closing; // availability
  bool in_pass;
};

streams streams_of(ko_cmd_buffer *cmd) {
  const bool in_pass = cmd->state.pass != nullptr;
  return {in_pass ? &cmd->draw_cs : &cmd->cs, in_pass ? &cmd->draw_epilogue_cs : &cmd->cs, in_pass};
}

// Takes the starting sample count. Chips with has_event_write_sample_count name the address in the
// event packet; the others set an address register first and then fire an event that writes
// through it, so that order matters.
template <chip CHIP> void begin_occlusion(ko_cmd_buffer *cmd, const streams &s, uint64_t slot) {
  cmd->state.occlusion_query_may_be_running = true;
  cmd->state.dirty |= DIRTY_OCCLUSION;
  reg_u32(s.cs, REG_SAMPLE_COUNT_CONTROL, 2);
  if (dev_info(cmd).has_event_write_sample_count) {
    event_at(s.cs, EVENT_SAMPLE_COUNT_WRITE, slot + KO_OCCLUSION_BEGIN);
    // Outside a pass the pair closes at once; the end adds the real
    // difference. Inside one the pass's own events pair it.
    if (!s.in_pass)
      event_at(s.cs, EVENT_SAMPLE_COUNT_DIFF, slot + KO_OCCLUSION_BEGIN);
    else
      cmd->state.rp.has_sample_count_write = true;
  } else {
    // The address register must be set before the event, which carries no address of its own.
    reg_u64(s.cs, REG_SAMPLE_COUNT_ADDR, slot + KO_OCCLUSION_BEGIN);
    ko_emit_raw_event_write<CHIP>(cmd, s.cs, EVENT_SAMPLE_COUNT, false);
    if (CHIP == A7XX) ko_emit_raw_event_write<CHIP>(cmd, s.cs, EVENT_SAMPLE_COUNT_A7XX, false);
  }
}

// Takes the ending count and adds the difference to the result. On the register path the end word
// is first filled with a marker, so that the command processor can tell when the new count has
// arrived.
template <chip CHIP> void end_occlusion(ko_cmd_buffer *cmd, const streams &s, uint64_t slot) {
  const bool direct = dev_info(cmd).has_event_write_sample_count;
  if (!direct) {
    // The marker must have landed before the count event is fired. If it arrived later it would
    // overwrite the real count, and the poll below would never see the word change.
    mem_write_u64(s.cs, slot + KO_OCCLUSION_END, ~0ull);
    write_wait(s.cs);
  }
  reg_u32(s.cs, REG_SAMPLE_COUNT_CONTROL, 2);
  if (direct) {
    // Only outside a pass does the end need a write event of its own, as the begin closed its pair
    // at once there. Inside, the difference event pairs with the pass's own events.
    if (!s.in_pass) event_at(s.cs, EVENT_SAMPLE_COUNT_WRITE, slot + KO_OCCLUSION_END);
    event_at(s.cs, EVENT_SAMPLE_COUNT_DIFF, slot + KO_OCCLUSION_BEGIN);
    ko_query_wait_for_idle<CHIP>(s.cs);
    if (dev_info(cmd).has_generic_clear) ko_emit_event_write<CHIP>(cmd, s.closing, ZP_EVENT_CCU_DEPTH_INVALIDATE);
  } else {
    reg_u64(s.cs, REG_SAMPLE_COUNT_ADDR, slot + KO_OCCLUSION_END);
    ko_emit_raw_event_write<CHIP>(cmd, s.cs, EVENT_SAMPLE_COUNT, false);
    if (CHIP == A7XX) ko_emit_raw_event_write<CHIP>(cmd, s.cs, EVENT_SAMPLE_COUNT_A7XX, false);
    // Waits while the end word still holds the marker.
    mem_poll(s.cs, POLL_MEM_NOT_EQUAL, slot + KO_OCCLUSION_END, 0xffffffff);
    // The result is both source and target: result + end - begin. Each tile adds its share, so
    // with counts 100 to 140 in one tile and 140 to 150 in the next the result goes from 0 to 40
    // to 50. It relies on a reset having zeroed the word.
    ko_query_accumulate(s.cs, ACCUMULATE_OCCLUSION, slot + KO_OCCLUSION_RESULT, slot + KO_OCCLUSION_RESULT,
                        slot + KO_OCCLUSION_END, slot + KO_OCCLUSION_BEGIN);
    write_wait(s.cs);
  }
  // Comes last, since a reader takes the result as final once this word is set.
  ko_query_write_availability(s.closing, slot);
  cmd->state.occlusion_query_may_be_running = false;
  // Dirty again at the end, so the next draw emits the LRZ and depth-control state without the
  // query in effect.
  cmd->state.dirty |= DIRTY_OCCLUSION;
}

// Starts the counter groups the pool's mask needs, then snapshots all counters. The vertex-stage
// group is shared with primitives-generated queries, so its users are counted in
// prim_counters_running and the last one to end stops it.
template <chip CHIP> void begin_statistics(ko_cmd_buffer *cmd, const streams &s, ko_query_pool *pool, uint64_t slot) {
  const uint32_t mask = pool->vk.pipeline_statistics;
  if (mask & STATS_VERTEX_STAGES) {
    cmd->state.prim_counters_running++;
    // Every bin runs the draws' vertex stage again: only direct rendering
    // and the binning pass start the counters, so each draw counts once.
    if (s.in_pass) {
      cmd->state.rp.has_prim_counter_query = true;
      ko_cs_cond_begin(s.cs, COND_SYSMEM_OR_BINNING);
    }
    ko_emit_event_write<CHIP>(cmd, s.cs, ZP_EVENT_PRIMITIVE_CTRS_START);
    if (CHIP == A6XX) {
      // 0 marks the counters as held by a statistics query; end_statistics puts back 1. The
      // guarded stop in end_prims runs only while the word is nonzero, so a secondary cannot stop
      // the counters in between.
      mem_write_u32(s.cs, global_iova(cmd, KO_GLOBAL_QUERY_FLAG), 0);
    } else {
      if (!s.in_pass) ko_cs_emit_thread_control(s.cs, 3);
      reg_test(s.cs, 0x8);
      if (!s.in_pass) ko7_set_thread_br_patchpoint(cmd, s.cs, false);
    }
    if (s.in_pass) ko_cs_cond_end(s.cs);
  }
  if (mask & STATS_FRAGMENT) ko_emit_event_write<CHIP>(cmd, s.cs, ZP_EVENT_FRAGMENT_CTRS_START);
  if (mask & STATS_COMPUTE) ko_emit_event_write<CHIP>(cmd, s.cs, ZP_EVENT_COMPUTE_CTRS_START);
  // Draws recorded before the query must drain first, or their work would still move the counters
  // after the snapshot and be counted.
  ko_query_wait_for_idle<CHIP>(s.cs);
  // The length is in dwords, and each counter is 64 bits wide, hence the factor 2.
  ko_query_reg_to_mem(s.cs, reg_stats_counters<CHIP>(), slot + KO_STATS_BEGIN, 2 * KO_STATS_COUNTERS);
}

template <chip CHIP> void end_statistics(ko_cmd_buffer *cmd, const streams &s, ko_query_pool *pool, uint64_t slot) {
  const uint32_t mask = pool->vk.pipeline_statistics;
  if (mask & STATS_VERTEX_STAGES) {
    // The counters keep running if a primitives-generated query is still open in this command
    // buffer.
    if (--cmd->state.prim_counters_running == 0) ko_emit_event_write<CHIP>(cmd, s.cs, ZP_EVENT_PRIMITIVE_CTRS_STOP);
    if (CHIP == A6XX)
      mem_write_u32(s.cs, global_iova(cmd, KO_GLOBAL_QUERY_FLAG), 1);
    else
      reg_test(s.cs, 0x10);
  }
  if (mask & STATS_FRAGMENT) ko_emit_event_write<CHIP>(cmd, s.cs, ZP_EVENT_FRAGMENT_CTRS_STOP);
  if (mask & STATS_COMPUTE) ko_emit_event_write<CHIP>(cmd, s.cs, ZP_EVENT_COMPUTE_CTRS_STOP);
  // The query's own draws must finish before the end snapshot, or their last work would be missing
  // from it.
  ko_query_wait_for_idle<CHIP>(s.cs);
  ko_query_reg_to_mem(s.cs, reg_stats_counters<CHIP>(), slot + KO_STATS_END, 2 * KO_STATS_COUNTERS);
  // Accumulates every counter, also those outside the pool's mask. Resets skip the unselected
  // result words, so these hold no meaningful value, but ko_query_result_offset never points a
  // reader at them.
  for (uint32_t i = 0; i < KO_STATS_COUNTERS; i++)
    ko_query_accumulate(s.cs, ACCUMULATE, slot + KO_STATS_RESULT + 8 * i, slot + KO_STATS_RESULT + 8 * i,
                        slot + KO_STATS_END + 8 * i, slot + KO_STATS_BEGIN + 8 * i);
  // The sums have to reach memory before the availability does.
  write_wait(s.cs);
  ko_query_write_availability(s.closing, slot);
}

// A single event writes the counters of the streams to the address in the register, so the begin
// does not need to know which stream is queried; end_xfb picks it.
template <chip CHIP> void begin_xfb(ko_cmd_buffer *cmd, const streams &s, uint64_t slot) {
  reg_u64(s.cs, reg_so_stats_addr<CHIP>(), slot + KO_XFB_BEGIN);
  ko_emit_event_write<CHIP>(cmd, s.cs, ZP_EVENT_XFB_STATS_WRITE);
  if (!s.in_pass) cmd->state.xfb_query_running_before_rp = true;
}

template <chip CHIP> void end_xfb(ko_cmd_buffer *cmd, const streams &s, uint64_t slot, uint32_t stream) {
  if (!s.in_pass) cmd->state.xfb_query_running_before_rp = false;
  reg_u64(s.cs, reg_so_stats_addr<CHIP>(), slot + KO_XFB_END);
  ko_emit_event_write<CHIP>(cmd, s.cs, ZP_EVENT_XFB_STATS_WRITE);
  ko_query_wait_for_idle<CHIP>(s.cs);
  // Each stream owns a 16-byte pair in both snapshots: for stream 2 the pairs start 32 bytes into
  // the begin and end areas. The first word of the pair feeds the result at slot + 8, the second
  // the one at slot + 16.
  const uint64_t begin = slot + KO_XFB_BEGIN + 16 * stream, end = slot + KO_XFB_END + 16 * stream;
  // The snapshots are written through the GPU cache, so they are cleaned to memory before the
  // command processor reads them for the subtraction.
  ko_emit_event_write<CHIP>(cmd, s.cs, ZP_EVENT_CACHE_CLEAN);
  ko_query_accumulate(s.cs, ACCUMULATE_XFB, slot + 8, slot + 8, end, begin);
  ko_emit_event_write<CHIP>(cmd, s.cs, ZP_EVENT_CACHE_CLEAN);
  ko_query_accumulate(s.cs, ACCUMULATE_XFB, slot + 16, slot + 16, end + 8, begin + 8);
  ko_query_write_availability(s.cs, slot);
}

// Inside a pass, start and snapshot sit in a conditional block, so tile replays neither restart
// the counters nor overwrite the begin value. end_prims uses the same condition; the two must
// match, or begin and end would be sampled in different runs of the stream.
template <chip CHIP> void begin_prims(ko_cmd_buffer *cmd, const streams &s, uint64_t slot) {
  if (s.in_pass) {
    cmd->state.rp.has_prim_generated_query = true;
    cmd->state.prim_counters_running++;
    ko_cs_cond_begin(s.cs, COND_SYSMEM_OR_BINNING);
  } else {
    cmd->state.prims_generated_query_outside_pass = true;
    cmd->state.prim_counters_running++;
  }
  ko_emit_event_write<CHIP>(cmd, s.cs, ZP_EVENT_PRIMITIVE_CTRS_START);
  ko_query_wait_for_idle<CHIP>(s.cs);
  // Two dwords, one 64-bit counter.
  ko_query_reg_to_mem(s.cs, reg_prims_generated<CHIP>(), slot + KO_PRIMS_BEGIN, 2);
  if (s.in_pass) ko_cs_cond_end(s.cs);
}

template <chip CHIP> void end_prims(ko_cmd_buffer *cmd, const streams &s, uint64_t slot) {
  // This block stays open until the end of the function and covers snapshot, sum and counter stop.
  // Only the availability write is outside it.
  if (s.in_pass)
    ko_cs_cond_begin(s.cs, COND_SYSMEM_OR_BINNING);
  else
    cmd->state.prims_generated_query_outside_pass = false;
  ko_query_wait_for_idle<CHIP>(s.cs);
  ko_query_reg_to_mem(s.cs, reg_prims_generated<CHIP>(), slot + KO_PRIMS_END, 2);
  ko_query_accumulate(s.cs, ACCUMULATE, slot + 8, slot + 8, slot + KO_PRIMS_END, slot + KO_PRIMS_BEGIN);
  write_wait(s.cs);
  // The count is kept while recording and covers this command buffer alone. A secondary reaches 0
  // even when the primary has a query open, which is why the stop below may need a check at
  // execution time.
  if (--cmd->state.prim_counters_running == 0) {
    // A secondary must not stop the counters under a statistics query the
    // primary runs around it.
    const bool guard = cmd->vk.level == VK_COMMAND_BUFFER_LEVEL_SECONDARY &&
                       (cmd->inherited_pipeline_statistics & STATS_VERTEX_STAGES);
    if (guard && CHIP == A6XX) {
      // The 2 dwords are the stop event right below; nothing may be put between the two packets.
      mem_cond(s.cs, global_iova(cmd, KO_GLOBAL_QUERY_FLAG), 2);
      ko_emit_event_write<CHIP>(cmd, s.cs, ZP_EVENT_PRIMITIVE_CTRS_STOP);
    } else if (guard) {
      ko_cs_cond_begin(s.cs, COND_NO_VERTEX_STATS);
      ko_emit_event_write<CHIP>(cmd, s.cs, ZP_EVENT_PRIMITIVE_CTRS_STOP);
      ko_cs_cond_end(s.cs);
    } else {
      ko_emit_event_write<CHIP>(cmd, s.cs, ZP_EVENT_PRIMITIVE_CTRS_STOP);
    }
  }
  if (s.in_pass) ko_cs_cond_end(s.cs);
  ko_query_write_availability(s.closing, slot);
}

// The extra views of a multiview subpass report their queries available
// with the values of their last reset; only the first view's counts.
void handle_multiview_queries(ko_cmd_buffer *cmd, ko_query_pool *pool, uint32_t query) {
  // With a view mask of three views, queries query + 1 and query + 2 are marked available here.
  // Outside a pass, or with at most one view, nothing is written. The epilogue stream is used so
  // that they appear after the tiles.
  if (!cmd->state.pass || !cmd->state.subpass) return;
  const uint32_t views = __builtin_popcount(static_cast<const ko_subpass *>(cmd->state.subpass)->view_mask);
  for (uint32_t i = 1; i < views; i++) ko_query_write_availability(&cmd->draw_epilogue_cs, ko_query_iova(pool, query + i));
}

} // namespace

// Number of values a query returns, without the availability. Both result paths also use it as the
// element index at which the availability is stored.
uint32_t ko_query_result_count(const ko_query_pool *pool) {
  switch (pool->vk.query_type) {
  case VK_QUERY_TYPE_PIPELINE_STATISTICS: return __builtin_popcount(pool->vk.pipeline_statistics);
  case VK_QUERY_TYPE_TRANSFORM_FEEDBACK_STREAM_EXT: return 2;
  case VK_QUERY_TYPE_PERFORMANCE_QUERY_KHR: return pool->counter_index_count;
  default: return 1;
  }
}

// Byte offset of value k in the slot. k must be below ko_query_result_count: for statistics, a
// larger k would empty the mask, and __builtin_ctz of 0 is undefined.
template <chip CHIP> uint32_t ko_query_result_offset(const ko_query_pool *pool, uint32_t k) {
  switch (pool->vk.query_type) {
  case VK_QUERY_TYPE_OCCLUSION: return KO_OCCLUSION_RESULT;
  case VK_QUERY_TYPE_PIPELINE_STATISTICS: {
    uint32_t mask = pool->vk.pipeline_statistics;
    // Drops the lowest set bit k times, so the lowest one left is the k-th selected statistic.
    // With mask 0x85 (bits 0, 2 and 7) and k = 1, the mask becomes 0x84 and bit 2 is found.
    for (uint32_t i = 0; i < k; i++) mask &= mask - 1;
    return KO_STATS_RESULT + 8 * ko_statistics_index<CHIP>(__builtin_ctz(mask));
  }
  // This is the raw layout. Derived pools do not come here from get_results, which computes their
  // values instead.
  case VK_QUERY_TYPE_PERFORMANCE_QUERY_KHR: return 8 + 24 * k;
  default: return 8 + 8 * k;
  }
}

// Picks the slot size for the query type, creates the pool object, then its buffer, and maps it.
// Each failure undoes exactly the steps done before it, and the handle is stored only on success.
VKAPI_ATTR VkResult VKAPI_CALL ko_CreateQueryPool(VkDevice _device, const VkQueryPoolCreateInfo *info,
                                                  const VkAllocationCallbacks *alloc, VkQueryPool *out) {
  VK_FROM_HANDLE(ko_device, device, _device);
  // Default slot: availability, result, begin and end, 8 bytes each, as begin_prims and end_prims
  // use it.
  uint32_t stride = 32;
  ko_perf_query_mode mode = KO_PERF_QUERY_NONE;
  const VkQueryPoolPerformanceCreateInfoKHR *perf = nullptr;
  switch (info->queryType) {
  case VK_QUERY_TYPE_OCCLUSION: stride = 48; break;
  case VK_QUERY_TYPE_PIPELINE_STATISTICS: stride = 272; break;
  // These types have no begin and end, so a slot is just the availability and one value.
  case VK_QUERY_TYPE_TIMESTAMP:
  case VK_QUERY_TYPE_ACCELERATION_STRUCTURE_COMPACTED_SIZE_KHR:
  case VK_QUERY_TYPE_ACCELERATION_STRUCTURE_SERIALIZATION_SIZE_KHR:
  case VK_QUERY_TYPE_ACCELERATION_STRUCTURE_SERIALIZATION_BOTTOM_LEVEL_POINTERS_KHR:
  case VK_QUERY_TYPE_ACCELERATION_STRUCTURE_SIZE_KHR: stride = 16; break;
  case VK_QUERY_TYPE_TRANSFORM_FEEDBACK_STREAM_EXT: stride = 160; break;
  case VK_QUERY_TYPE_PERFORMANCE_QUERY_KHR:
    perf = vk_find_in<VkQueryPoolPerformanceCreateInfoKHR>(info->pNext,
                                                           VK_STRUCTURE_TYPE_QUERY_POOL_PERFORMANCE_CREATE_INFO_KHR);
    if (!perf) return vk_errorf(device, VK_ERROR_FEATURE_NOT_PRESENT, "performance pool without counters");
    mode = ko_debug(KO_DEBUG_PERFCRAW) ? KO_PERF_QUERY_RAW : KO_PERF_QUERY_DERIVED;
    // With 4 counters a raw slot takes 8 + 96 = 104 bytes and a derived one 8 + 32 = 40.
    stride = 8 + (mode == KO_PERF_QUERY_RAW ? 24 : 8) * perf->counterIndexCount;
    break;
  default: break;
  }
  // The counter data of a performance pool shares the pool's allocation, so its size must be known
  // before the object is created.
  const size_t size = sizeof(ko_query_pool) + (perf ? ko_perf_query_storage_size(mode, perf->counterIndexCount) : 0);
  auto *pool = static_cast<ko_query_pool *>(vk_query_pool_create(&device->vk, info, alloc, size));
  if (!pool) return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
  // Mode and stride are set before ko_perf_query_pool_init, which receives the pool.
  pool->perf_mode = mode;
  pool->stride = stride;
  if (perf) {
    const VkResult r = ko_perf_query_pool_init(device, pool, perf);
    if (r != VK_SUCCESS) {
      vk_query_pool_destroy(&device->vk, alloc, &pool->vk);
      return r;
    }
  }
  // Host visible and coherent because get_results and host_reset touch the slots through the
  // mapping without flushes. Cached is asked for only where the device has memory that is both
  // cached and coherent.
  const VkMemoryPropertyFlags props =
      VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT |
      (device->physical_device->has_cached_coherent_memory ? VK_MEMORY_PROPERTY_HOST_CACHED_BIT : 0);
  // The size uses the pool's stride, not the local one, as it is read after the performance setup
  // has had the pool. The product is widened to 64 bits first so that a large query count cannot
  // wrap it.
  VkResult r = ko_bo_init_new_explicit_iova(device, &pool->vk.base, &pool->bo, uint64_t(pool->stride) * info->queryCount,
                                            0, props, KO_BO_ALLOC_NO_FLAGS, nullptr, "query pool");
  if (r == VK_SUCCESS) {
    r = ko_bo_map(device, pool->bo, nullptr);
    // Released here because the shared failure path below also serves a failed allocation, where
    // there is no buffer to release.
    if (r != VK_SUCCESS) ko_bo_finish(device, pool->bo);
  }
  if (r != VK_SUCCESS) {
    if (perf) ko_perf_query_pool_release(device, pool);
    vk_query_pool_destroy(&device->vk, alloc, &pool->vk);
    return r;
  }
  pool->size = info->queryCount;
  if (ko_rmv_enabled(device)) ko_rmv_log_query_pool_create(device, pool, info->queryType, pool->bo);
  *out = ko_query_pool_to_handle(pool);
  return VK_SUCCESS;
}

// Undoes the creation in reverse. The pool object goes last because the steps before it still read
// its fields; a null handle is allowed and does nothing.
VKAPI_ATTR void VKAPI_CALL ko_DestroyQueryPool(VkDevice _device, VkQueryPool _pool,
                                               const VkAllocationCallbacks *alloc) {
  VK_FROM_HANDLE(ko_device, device, _device);
  VK_FROM_HANDLE(ko_query_pool, pool, _pool);
  if (!pool) return;
  if (ko_rmv_enabled(device)) ko_rmv_log_resource_destroy(device, pool);
  if (pool->perf_mode != KO_PERF_QUERY_NONE) ko_perf_query_pool_release(device, pool);
  ko_bo_finish(device, pool->bo);
  vk_query_pool_destroy(&device->vk, alloc, &pool->vk);
}

template <chip CHIP>
VkResult ko_GetQueryPoolResults(VkDevice _device, VkQueryPool _pool, uint32_t first, uint32_t count, size_t,
                                void *data, VkDeviceSize stride, VkQueryResultFlags flags) {
  return get_results<CHIP>(ko_device_from_handle(_device), ko_query_pool_from_handle(_pool), first, count, data, stride,
                           flags);
}

template <chip CHIP> void ko_ResetQueryPool(VkDevice, VkQueryPool _pool, uint32_t first, uint32_t count) {
  host_reset<CHIP>(ko_query_pool_from_handle(_pool), first, count);
}

// The stream index is not needed at the begin, since the transform feedback snapshot covers the
// streams together; the end call applies it.
template <chip CHIP>
void ko_CmdBeginQueryIndexedEXT(VkCommandBuffer commandBuffer, VkQueryPool _pool, uint32_t query,
                                VkQueryControlFlags, uint32_t) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  VK_FROM_HANDLE(ko_query_pool, pool, _pool);
  const streams s = streams_of(cmd);
  const uint64_t slot = ko_query_iova(pool, query);
  switch (pool->vk.query_type) {
  case VK_QUERY_TYPE_OCCLUSION: begin_occlusion<CHIP>(cmd, s, slot); break;
  case VK_QUERY_TYPE_PIPELINE_STATISTICS: begin_statistics<CHIP>(cmd, s, pool, slot); break;
  case VK_QUERY_TYPE_TRANSFORM_FEEDBACK_STREAM_EXT: begin_xfb<CHIP>(cmd, s, slot); break;
  case VK_QUERY_TYPE_PRIMITIVES_GENERATED_EXT: begin_prims<CHIP>(cmd, s, slot); break;
  case VK_QUERY_TYPE_PERFORMANCE_QUERY_KHR: ko_perf_query_begin<CHIP>(cmd, s.cs, pool, query); break;
  default: break;
  }
}

// index selects the vertex stream and matters only to transform feedback queries. The end must be
// recorded on the same side of a render pass as its begin, as both choose their streams and
// conditions from the current pass state.
template <chip CHIP>
void ko_CmdEndQueryIndexedEXT(VkCommandBuffer commandBuffer, VkQueryPool _pool, uint32_t query, uint32_t index) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  VK_FROM_HANDLE(ko_query_pool, pool, _pool);
  const streams s = streams_of(cmd);
  const uint64_t slot = ko_query_iova(pool, query);
  switch (pool->vk.query_type) {
  case VK_QUERY_TYPE_OCCLUSION: end_occlusion<CHIP>(cmd, s, slot); break;
  case VK_QUERY_TYPE_PIPELINE_STATISTICS: end_statistics<CHIP>(cmd, s, pool, slot); break;
  case VK_QUERY_TYPE_TRANSFORM_FEEDBACK_STREAM_EXT: end_xfb<CHIP>(cmd, s, slot, index); break;
  case VK_QUERY_TYPE_PRIMITIVES_GENERATED_EXT: end_prims<CHIP>(cmd, s, slot); break;
  case VK_QUERY_TYPE_PERFORMANCE_QUERY_KHR: ko_perf_query_end<CHIP>(cmd, s.cs, s.closing, pool, query); break;
  default: break;
  }
  handle_multiview_queries(cmd, pool, query);
}

// The wait is chosen by a numeric comparison: stage values 0 to 3 (none, top of pipe,
// draw-indirect) skip it, and anything from 4 up, even combined with lower bits, drains the GPU
// before the clock is read.
template <chip CHIP>
void ko_CmdWriteTimestamp2(VkCommandBuffer commandBuffer, VkPipelineStageFlags2 stage, VkQueryPool _pool,
                           uint32_t query) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  VK_FROM_HANDLE(ko_query_pool, pool, _pool);
  const streams s = streams_of(cmd);
  const uint64_t slot = ko_query_iova(pool, query);
  // Top of pipe and draw-indirect need nothing earlier to finish.
  if (stage >= VK_PIPELINE_STAGE_2_VERTEX_INPUT_BIT) ko_query_wait_for_idle<CHIP>(s.cs);
  // Two dwords give the 64-bit counter. In a pass each replay stores again, so the value left is
  // that of the last run.
  ko_query_reg_to_mem(s.cs, reg_always_on<CHIP>(), slot + 8, 2);
  ko_query_write_availability(s.closing, slot);
  handle_multiview_queries(cmd, pool, query);
}

template <chip CHIP>
void ko_CmdCopyQueryPoolResults(VkCommandBuffer commandBuffer, VkQueryPool _pool, uint32_t first, uint32_t count,
                                VkBuffer _buffer, VkDeviceSize offset, VkDeviceSize stride, VkQueryResultFlags flags) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  VK_FROM_HANDLE(ko_query_pool, pool, _pool);
  VK_FROM_HANDLE(ko_buffer, buffer, _buffer);
  // Nothing is recorded for performance pools; the destination stays as it was.
  if (pool->vk.query_type == VK_QUERY_TYPE_PERFORMANCE_QUERY_KHR) return;
  ko_cs *cs = &cmd->cs;
  // Results may still sit in GPU caches or in pending command processor writes; the flush and the
  // wait bring them to memory before the copies read them.
  ko_emit_cache_flush<CHIP>(cmd);
  write_wait(cs);
  const bool wide = flags & VK_QUERY_RESULT_64_BIT;
  const uint32_t element = wide ? 8 : 4, control = wide ? COPY_64 : 0;
  const uint32_t n = ko_query_result_count(pool);
  for (uint32_t i = 0; i < count; i++) {
    const uint64_t dst = buffer->iova + offset + stride * i, slot = ko_query_iova(pool, first + i);
    // A query that is never ended leaves the command processor stalled here; unlike the host wait,
    // this poll has no time limit of its own.
    if (flags & VK_QUERY_RESULT_WAIT_BIT) mem_poll(cs, POLL_MEM_EQUAL, slot, 1);
    for (uint32_t k = 0; k < n; k++) {
      // Without partial results a copy runs only for an available query.
      if (!(flags & VK_QUERY_RESULT_PARTIAL_BIT)) mem_cond(cs, slot, 6);
      // With the partial flag this copies whatever the result word holds at that moment, whereas
      // get_results reports 0 for an unavailable query.
      copy(cs, control, dst + k * element, slot + ko_query_result_offset<CHIP>(pool, k));
    }
    // Not guarded by mem_cond, so an unavailable query still gets its 0.
    if (flags & VK_QUERY_RESULT_WITH_AVAILABILITY_BIT) copy(cs, control, dst + n * element, slot);
  }
}

// Recorded in the main stream, not the draw stream, so it takes effect in order with work outside
// passes.
template <chip CHIP>
void ko_CmdResetQueryPool(VkCommandBuffer commandBuffer, VkQueryPool _pool, uint32_t first, uint32_t count) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  VK_FROM_HANDLE(ko_query_pool, pool, _pool);
  for (uint32_t i = 0; i < count; i++) {
    const uint64_t slot = ko_query_iova(pool, first + i);
    mem_write_u64(&cmd->cs, slot, 0);
    for_each_result_word<CHIP>(pool, [&](uint32_t word) { mem_write_u64(&cmd->cs, slot + word, 0); });
  }
}

// The chip is looked up once per call and selects the instantiation; anything other than A8XX and
// A7XX takes the A6XX path.
VKAPI_ATTR VkResult VKAPI_CALL ko_GetQueryPoolResults(VkDevice device, VkQueryPool pool, uint32_t first,
                                                      uint32_t count, size_t size, void *data, VkDeviceSize stride,
                                                      VkQueryResultFlags flags) {
  switch (ko_device_from_handle(device)->physical_device->info->chip) {
  case A8XX: return ko_GetQueryPoolResults<A8XX>(device, pool, first, count, size, data, stride, flags);
  case A7XX: return ko_GetQueryPoolResults<A7XX>(device, pool, first, count, size, data, stride, flags);
  default: return ko_GetQueryPoolResults<A6XX>(device, pool, first, count, size, data, stride, flags);
  }
}

VKAPI_ATTR void VKAPI_CALL ko_ResetQueryPool(VkDevice device, VkQueryPool pool, uint32_t first, uint32_t count) {
  KO_CALL_CHIP(ko_device_from_handle(device), ko_ResetQueryPool, device, pool, first, count);
}

VKAPI_ATTR void VKAPI_CALL ko_CmdBeginQueryIndexedEXT(VkCommandBuffer commandBuffer, VkQueryPool pool, uint32_t query,
                                                      VkQueryControlFlags flags, uint32_t index) {
  KO_CALL_CHIP(ko_cmd_buffer_from_handle(commandBuffer)->device, ko_CmdBeginQueryIndexedEXT, commandBuffer, pool,
               query, flags, index);
}

VKAPI_ATTR void VKAPI_CALL ko_CmdEndQueryIndexedEXT(VkCommandBuffer commandBuffer, VkQueryPool pool, uint32_t query,
                                                    uint32_t index) {
  KO_CALL_CHIP(ko_cmd_buffer_from_handle(commandBuffer)->device, ko_CmdEndQueryIndexedEXT, commandBuffer, pool, query,
               index);
}

VKAPI_ATTR void VKAPI_CALL ko_CmdWriteTimestamp2(VkCommandBuffer commandBuffer, VkPipelineStageFlags2 stage,
                                                 VkQueryPool pool, uint32_t query) {
  KO_CALL_CHIP(ko_cmd_buffer_from_handle(commandBuffer)->device, ko_CmdWriteTimestamp2, commandBuffer, stage, pool,
               query);
}

VKAPI_ATTR void VKAPI_CALL ko_CmdCopyQueryPoolResults(VkCommandBuffer commandBuffer, VkQueryPool pool, uint32_t first,
                                                      uint32_t count, VkBuffer buffer, VkDeviceSize offset,
                                                      VkDeviceSize stride, VkQueryResultFlags flags) {
  KO_CALL_CHIP(ko_cmd_buffer_from_handle(commandBuffer)->device, ko_CmdCopyQueryPoolResults, commandBuffer, pool,
               first, count, buffer, offset, stride, flags);
}

VKAPI_ATTR void VKAPI_CALL ko_CmdResetQueryPool(VkCommandBuffer commandBuffer, VkQueryPool pool, uint32_t first,
                                                uint32_t count) {
  KO_CALL_CHIP(ko_cmd_buffer_from_handle(commandBuffer)->device, ko_CmdResetQueryPool, commandBuffer, pool, first,
               count);
}

VKAPI_ATTR void VKAPI_CALL ko_CmdWriteAccelerationStructuresPropertiesKHR(
    VkCommandBuffer commandBuffer, uint32_t count, const VkAccelerationStructureKHR *structures, VkQueryType type,
    VkQueryPool _pool, uint32_t first) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  VK_FROM_HANDLE(ko_query_pool, pool, _pool);
  // The generation's own flush: the property words were written by build
  // work on this GPU.
  KO_CALL_CHIP(cmd->device, ko_emit_cache_flush, cmd);
  // Byte offset of the wanted property from the start of the acceleration structure. 64 is kept
  // for the plain size query, which has no case below.
  uint32_t field = 64;
  switch (type) {
  case VK_QUERY_TYPE_ACCELERATION_STRUCTURE_COMPACTED_SIZE_KHR: field = 48; break;
  case VK_QUERY_TYPE_ACCELERATION_STRUCTURE_SERIALIZATION_SIZE_KHR: field = 56; break;
  case VK_QUERY_TYPE_ACCELERATION_STRUCTURE_SERIALIZATION_BOTTOM_LEVEL_POINTERS_KHR: field = 72; break;
  default: break;
  }
  for (uint32_t i = 0; i < count; i++) {
    VK_FROM_HANDLE(vk_acceleration_structure, as, structures[i]);
    const uint64_t slot = ko_query_iova(pool, first + i);
    // The property is a 64-bit word and goes to the first result position, byte 8, where
    // ko_query_result_offset finds it for k = 0. The availability follows it in the same stream.
    copy(&cmd->cs, COPY_64, slot + 8, vk_acceleration_structure_get_va(as) + field);
    ko_query_write_availability(&cmd->cs, slot);
  }
}

// The template's body is in this file, so each chip variant is instantiated here for callers in
// other translation units to link against.
#define KO_INSTANTIATE(CHIP) template uint32_t ko_query_result_offset<CHIP>(const ko_query_pool *, uint32_t);
KO_INSTANTIATE(A6XX)
KO_INSTANTIATE(A7XX)
KO_INSTANTIATE(A8XX)
#undef KO_INSTANTIATE
