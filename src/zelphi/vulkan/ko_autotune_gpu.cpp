// The autotuner's GPU side: result buffers and the packets that fill them,
// batches, fence streams and the processing of finished submissions, and
// preemption-latency tracking with its counters, ambles and trackers.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "util/log.h"
#include "zelphi/common/zp_perfcntr.h"
#include "zelphi/vulkan/ko_autotune.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_physical_device.h"
#include "zelphi/vulkan/ko_pipeline.h"
#include "zelphi/vulkan/ko_render_pass.h"

using autotune_gpu_at = ko_autotune;

namespace {

// Times here are in nanoseconds: one millisecond is 1000000 units and one second is 1000000000.
constexpr int64_t AUTOTUNE_GPU_MS = 1000000, AUTOTUNE_GPU_SEC = 1000 * AUTOTUNE_GPU_MS;

// Words of the device's global buffer.
enum : uint32_t {
  // The values are byte offsets into the global buffer. From RP_KEY on, the words are 64-bit and 8
  // bytes apart, while FENCE is a single 32-bit word that the fence streams write and the CPU
  // polls.
  FENCE = 16732, // u32
  RP_KEY = 16784,
  DELAY_BACK = 16792,
  DELAY_AWAY = 16800,
  DELAY = 16808,
  COUNT_BACK = 16816,
  COUNT_AWAY = 16824,
  AON_BACK = 16832,
  AON_AWAY = 16840,
  // The four MAX words must stay adjacent and in this order. They are copied to a batch as one
  // 32-byte block (16848 up to 16880), and process_preempt_data() reads them by index: delay, key,
  // count, always-on ticks.
  MAX_DELAY = 16848,
  MAX_KEY = 16856,
  MAX_COUNT = 16864,
  MAX_AON = 16872,
  COMPARE = 16880,
  ZERO = 16888, // third operand of the arithmetic, never written
};
static_assert(MAX_DELAY == uint32_t(KO_GLOBAL_TRACE_VALUE0) && MAX_KEY == uint32_t(KO_GLOBAL_TRACE_VALUE1) &&
              ZERO == uint32_t(KO_GLOBAL_SPARE));

// Upper bounds in dwords for the two ambles, so they have to grow when packets are added. As
// written, the switch-away amble takes at most 29 dwords and the switch-back amble 72, counting
// one dword for each packet header.
constexpr uint32_t SWITCH_AWAY_DWORDS = 32, SWITCH_BACK_DWORDS = 128;

chip chip_of(const ko_device *device) { return chip(device->physical_device->info->chip); }
uint32_t aon_reg(const ko_device *device) { return chip_of(device) == A8XX ? 0x8e7 : 0x980; }
uint32_t scratch5(const ko_device *device) { return chip_of(device) == A8XX ? 0x82f : 0x888; }
uint64_t global(const ko_device *device, uint32_t offset) { return device->global_bo->iova + offset; }

// The word carries the register address together with the flag bits of the packet, so callers
// combine both before the call. Each destination used here is a 64-bit slot.
void reg_to_mem(ko_cs *cs, uint32_t word, uint64_t dst) {
  ko_cs_emit_pkt7(cs, 0x3e, 3);
  ko_cs_emit_dword(cs, word);
  ko_cs_emit_u64(cs, dst);
}

void timestamp(ko_cs *cs, const ko_device *device, uint64_t dst) { reg_to_mem(cs, aon_reg(device) | 0x40080000, dst); }

void mem_write64(ko_cs *cs, uint64_t dst, uint64_t value) {
  ko_cs_emit_pkt7(cs, 0x3d, 4);
  ko_cs_emit_u64(cs, dst);
  ko_cs_emit_u64(cs, value);
}

// dst = a + b + c with the control word's negations, 64-bit.
void mem_arith(ko_cs *cs, const ko_device *d, uint32_t control, uint32_t dst, uint32_t a, uint32_t b, uint32_t c) {
  // Nine payload dwords: the control word, then four 64-bit addresses. Operands are offsets into
  // the global buffer and not addresses, so this can't reach a batch's own buffer.
  ko_cs_emit_pkt7(cs, 0x73, 9);
  ko_cs_emit_dword(cs, control);
  for (uint32_t o : {dst, a, b, c}) ko_cs_emit_u64(cs, global(d, o));
}

void mem_copy(ko_cs *cs, uint32_t dwords, uint64_t src, uint64_t dst) {
  ko_cs_emit_pkt7(cs, 0x75, 5);
  ko_cs_emit_dword(cs, dwords);
  ko_cs_emit_u64(cs, src);
  ko_cs_emit_u64(cs, dst);
}

void event(ko_cs *cs, uint32_t e, uint64_t address) {
  ko_cs_emit_pkt7(cs, 0x46, 3);
  ko_cs_emit_dword(cs, e);
  ko_cs_emit_u64(cs, address);
}

// The address goes into a register pair first and the event then uses it, so the two packets must
// stay in this order and together.
void sample_address(ko_cs *cs, uint64_t address) {
  ko_cs_emit_pkt4(cs, 0x8927, 2);
  ko_cs_emit_u64(cs, address);
  ko_cs_emit_pkt7(cs, 0x46, 1);
  ko_cs_emit_dword(cs, 0x15);
}

// A conditional block in any stream: the size word is filled in autotune_gpu_at the end.
uint32_t *cond_open(ko_cs *cs, uint32_t condition) {
  ko_cs_emit_pkt7(cs, KO_CP_COND_REG_EXEC, 2);
  ko_cs_emit_dword(cs, condition);
  // Remember where the placeholder sits before writing it. cond_close() subtracts this pointer
  // from the write position, so the whole block has to land in the same contiguous piece of the
  // stream.
  uint32_t *size = cs->cur;
  ko_cs_emit_dword(cs, 0);
  return size;
}
void cond_close(ko_cs *cs, uint32_t *size) {
  // The size counts the dwords after the size word, hence the minus one. A switch-away body of 26
  // dwords leaves cur 27 past the size word, and 26 is stored. After a stream error the pointer
  // may not be usable, so nothing is written.
  if (cs->error == VK_SUCCESS) *size = uint32_t(cs->cur - size - 1);
}

// A null map marks an entry whose buffer could not be allocated. All measurement points go through
// this test, so such an entry records nothing instead of writing to a bad address.
bool has_buffer(const autotune_gpu_at::rp_entry *e) { return e && e->map; }
bool measures(const autotune_gpu_at::rp_entry *e, uint8_t flag) { return has_buffer(e) && (e->config.metric_flags() & flag); }

bool direct_sample_events(const ko_cmd_buffer *cmd) {
  return cmd->device->physical_device->info->has_event_write_sample_count;
}

// Holds the suballocator's lock for a scope. Allocating and freeing pieces both happen under it,
// because batches can be destroyed independently of new ones being set up.
struct suballoc_lock {
  explicit suballoc_lock(autotune_gpu_at *t) : m(&t->suballoc.lock) { mtx_lock(m); }
  ~suballoc_lock() { mtx_unlock(m); }
  mtx_t *m;
};

// The caller must hold the suballocator lock. Clearing the piece afterwards makes a second call on
// it do nothing.
void free_piece(autotune_gpu_at *tuner, ko_suballoc_bo *piece) {
  if (!piece->bo) return;
  ko_suballoc_bo_free(&tuner->suballoc, piece);
  *piece = {};
}

} // namespace

// ---- Batches ----

autotune_gpu_at::rp_entry_batch::rp_entry_batch(ko_autotune *t) : tuner(t) {
  // Whether a batch tracks preemption is decided once, here. Later code tests preempt.enabled and
  // not the configuration, so a configuration change only affects batches created after it.
  if (!t || !t->device || !config_t{t->config.load()}.has(PREEMPT_OPTIMIZE)) return;
  suballoc_lock lock(t);
  // 32 bytes hold the four 64-bit MAX words.
  const VkResult r = ko_suballoc_bo_alloc(&preempt.bo, &t->suballoc, 32, 1);
  if (r != VK_SUCCESS) {
    zuna_loge("Failed to allocate BO for autotune rp_batch_preempt_gpu_data: %u", unsigned(r));
    return;
  }
  preempt.enabled = true;
  preempt.map = static_cast<uint64_t *>(ko_suballoc_bo_map(&preempt.bo));
  // Zeros make process_preempt_data() ignore a batch whose snapshot was never written.
  memset(preempt.map, 0, 32);
}

// Runs when the last owner lets go, which is either the command buffer's context or the pending
// queue. The GPU buffers therefore outlive a command buffer that is reset while its batch is still
// in flight.
autotune_gpu_at::rp_entry_batch::~rp_entry_batch() {
  if (tuner && tuner->device) {
    suballoc_lock lock(tuner);
    free_piece(tuner, &preempt.bo);
    for (auto &e : entries) free_piece(tuner, &e->bo);
  }
  entries.clear();
}

autotune_gpu_at::cmd_buf_ctx::cmd_buf_ctx(ko_autotune *t) : tuner(t), batch(std::make_shared<rp_entry_batch>(t)) {}

// Swaps in a new batch instead of emptying the old one, since the old one may still be queued in
// pending with results to come.
void autotune_gpu_at::cmd_buf_ctx::reset(ko_autotune *t) {
  tuner = t;
  batch = std::make_shared<rp_entry_batch>(t);
}

autotune_gpu_at::rp_entry_batch &autotune_gpu_at::cmd_buf_ctx::current() {
  // on_submit() takes the batch away from one-time command buffers, so the pointer can be null
  // here and a fresh batch is made on demand.
  if (!batch) batch = std::make_shared<rp_entry_batch>(tuner);
  return *batch;
}

void autotune_gpu_at::cmd_buf_ctx::snapshot_preempt_data(ko_cs *cs) {
  rp_entry_batch &b = current();
  if (!b.preempt.enabled) return;
  // Eight dwords cover MAX_DELAY to MAX_AON. The copy is needed because the global words are
  // shared and the next command buffer's setup resets them.
  mem_copy(cs, 8, global(tuner->device, MAX_DELAY), b.preempt.bo.iova);
}

// ---- Result buffers and measurement points ----

void ko_autotune::init_renderpass(rp_entry *e, bool sysmem, uint32_t tile_count) {
  // The mode and tile count are recorded even when there is no device to allocate from. An entry
  // that is set up again gives back its old piece first, under the same lock hold as the new
  // allocation.
  if (!e) return;
  e->sysmem = sysmem;
  e->tile_count = tile_count;
  if (!device) return;
  VkResult r;
  {
    suballoc_lock lock(this);
    free_piece(this, &e->bo);
    r = ko_suballoc_bo_alloc(&e->bo, &suballoc, e->size(), 16);
  }
  // Drop the old mapping before checking the result, so a failed allocation leaves the entry
  // without a buffer and not with a stale pointer.
  e->map = nullptr;
  if (r != VK_SUCCESS) {
    zuna_loge("Failed to allocate BO for autotune rp_entry: %u", unsigned(r));
    return;
  }
  e->map = static_cast<uint64_t *>(ko_suballoc_bo_map(&e->bo));
  // The piece may have had an earlier user, so values the GPU never writes must read as zero and
  // not as old results.
  memset(e->map, 0, e->size());
}

void ko_autotune::begin_renderpass(ko_cmd_buffer *cmd, ko_cs *cs, rp_entry *e) {
  // Sample counts use the start of the buffer. On the register path the begin value goes to offset
  // 0 and the end value to offset 16; on the event path the closing event gets the same base
  // address as the opening one.
  if (measures(e, SAMPLES)) {
    const uint64_t a = e->bo.iova;
    ko_cs_emit_pkt4(cs, 0x8891, 1);
    ko_cs_emit_dword(cs, 2);
    if (direct_sample_events(cmd)) {
      event(cs, 0x1015, a);
      // A query's begin inside the pass left its pair open: close ours.
      if (cmd->state.rp.has_sample_count_write) event(cs, 0x7015, a);
    } else {
      sample_address(cs, a);
    }
  }
  // The pass start time goes to offset 24 and end_renderpass() puts the end time at 32, next to
  // each other and clear of the sample counts.
  if (measures(e, TS)) timestamp(cs, cmd->device, e->bo.iova + 24);
}

void ko_autotune::end_renderpass(ko_cmd_buffer *cmd, ko_cs *cs, rp_entry *e) {
  if (measures(e, SAMPLES)) {
    const uint64_t a = e->bo.iova, b = a + 16;
    ko_cs_emit_pkt4(cs, 0x8891, 1);
    ko_cs_emit_dword(cs, 2);
    if (direct_sample_events(cmd)) {
      // Mirror of the begin side: the pair opened there was already closed, so open another at
      // offset 16 before the closing event below.
      if (cmd->state.rp.has_sample_count_write) event(cs, 0x1015, b);
      event(cs, 0x7015, a);
    } else {
      sample_address(cs, b);
    }
  }
  if (measures(e, TS)) timestamp(cs, cmd->device, e->bo.iova + 32);
}

void ko_autotune::begin_binning(ko_cs *cs, rp_entry *e) {
  // There is no command buffer argument, so the device comes from the entry. It is read only after
  // measures() has ruled out a null entry. Binning uses offsets 40 and 48.
  if (measures(e, TS)) timestamp(cs, e->device, e->bo.iova + 40);
}

void ko_autotune::end_binning(ko_cs *cs, rp_entry *e) {
  if (measures(e, TS)) timestamp(cs, e->device, e->bo.iova + 48);
}

void ko_autotune::begin_tile(ko_cmd_buffer *cmd, ko_cs *cs, rp_entry *e, uint32_t tile) {
  // Each tile has a 16-byte slot after the 64-byte header, begin time first. Tile 3 starts at 64 +
  // 48 = 112 and ends at 120. A tile index at or above the count given to init_renderpass() would
  // lie outside the slots, so it is skipped.
  if (measures(e, TS_TILE) && tile < e->tile_count) timestamp(cs, cmd->device, e->bo.iova + 64 + 16 * tile);
}

void ko_autotune::end_tile(ko_cmd_buffer *cmd, ko_cs *cs, rp_entry *e, uint32_t tile) {
  if (measures(e, TS_TILE) && tile < e->tile_count) timestamp(cs, cmd->device, e->bo.iova + 72 + 16 * tile);
}

// ---- Submission ----

ko_cs *ko_autotune::get_cs_for_fence(uint32_t fence) {
  // The GPU writes this word behind the compiler's back, hence the volatile read.
  const uint32_t done = *reinterpret_cast<volatile uint32_t *>(static_cast<char *>(device->global_bo_map) + FENCE);
  submission_entry *e = nullptr;
  // Look for a stream whose own fence has passed, since the GPU no longer reads it. The signed
  // difference survives wraparound: with done at 0xfffffffe and a stream fence of 5, the
  // difference is 7, so that stream still counts as busy. This holds while fences are less than
  // 2^31 apart.
  for (auto &s : fence_streams)
    if (int32_t(s->fence - done) <= 0) {
      e = s.get();
      break;
    }
  if (!e) {
    // All streams are in flight, so the pool grows by one. Entries are held by pointer, which
    // keeps the returned stream in place when the container grows.
    fence_streams.push_back(std::make_unique<submission_entry>());
    e = fence_streams.back().get();
    ko_cs_init(&e->cs, device, KO_CS_MODE_GROW, 5, "autotune fence cs");
  }
  ko_cs *cs = &e->cs;
  ko_cs_reset(cs);
  ko_cs_begin(cs);
  ko_cs_emit_pkt7(cs, 0x46, 4);
  ko_cs_emit_dword(cs, chip_of(device) == A6XX ? 0x00000004 : 0x08000004);
  ko_cs_emit_u64(cs, global(device, FENCE));
  // The value that ends up in the FENCE word. It says that the submission is finished only if this
  // stream runs after the submission's command buffers.
  ko_cs_emit_dword(cs, fence);
  ko_cs_end(cs);
  // Marks the stream busy until this new fence is reached.
  e->fence = fence;
  return cs;
}

void ko_autotune::process_finished_batches() {
  if (!device) return;
  const uint32_t done = *reinterpret_cast<volatile uint32_t *>(static_cast<char *>(device->global_bo_map) + FENCE);
  // Stops at the first unfinished batch. A batch that is submitted again keeps its place but gets
  // a later fence, so it holds back those behind it: with A at 5 and B at 6, resubmitting A as 7
  // makes B wait for 7 too.
  while (!pending.empty() && int32_t(done - pending.front()->fence) >= 0) {
    // Moving the pointer out keeps the batch alive through processing even if its command buffer
    // has dropped it.
    std::shared_ptr<rp_entry_batch> b = std::move(pending.front());
    pending.pop_front();
    if (b->preempt.enabled) {
      uint64_t words[4];
      memcpy(words, b->preempt.map, sizeof(words));
      process_preempt_data(words);
    }
    for (const auto &e : b->entries) process(*e);
    // With the mark cleared, the next submission of the same command buffer queues the batch
    // again.
    b->submitted = false;
    b->fence = 0;
  }
}

ko_cs *ko_autotune::on_submit(ko_cmd_buffer **cmds, uint32_t count) {
  // Finished results are taken in before new work is queued, and this housekeeping runs even for
  // submissions that have nothing to measure.
  process_finished_batches();
  cleanup_latency_tracking();
  reap_old_rp_histories();
  if (!device) return nullptr;
  // A batch with no entries still counts if it tracks preemption and saw some render pass.
  auto qualifies = [](const ko_cmd_buffer *cmd) {
    const rp_entry_batch *b = cmd->autotune_ctx.batch.get();
    return b && (!b->entries.empty() || (b->preempt.enabled && !b->occurrences.empty()));
  };
  // No fence value or stream is spent on a submission without measurements, or on an empty one.
  // The caller gets null and has nothing extra to submit.
  if (std::none_of(cmds, cmds + count, qualifies)) return nullptr;
  // One fence covers all batches of the submission.
  const uint32_t fence = next_fence++;
  ko_cs *cs = get_cs_for_fence(fence);
  for (uint32_t i = 0; i < count; i++) {
    ko_cmd_buffer *cmd = cmds[i];
    if (!qualifies(cmd)) continue;
    std::shared_ptr<rp_entry_batch> &b = cmd->autotune_ctx.batch;
    // A batch submitted again before it finished is processed once, after
    // its last run.
    if (!b->submitted) pending.push_back(b);
    b->fence = fence;
    b->submitted = true;
    // The reference points into the command buffer, so this drops its share only after the queue
    // has taken one. If the same command buffer comes up again in the array, it no longer
    // qualifies.
    if (cmd->usage_flags & VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT) b.reset();
  }
  return cs;
}

// ---- Preemption latency ----

void ko_autotune::reserve_counters() {
  // The failure text also steers the flow: once it is set, later steps are skipped and the cleanup
  // at the end runs.
  const char *failure = nullptr;
  zp_perfcntr_state *state = device->perfcntr_state;
  const zp_perfcntr_group *cp = nullptr;
  for (uint32_t i = 0; state && i < state->num_groups; i++)
    if (!strcmp(state->groups[i].name, "CP")) cp = &state->groups[i];
  // Slot 0 is the reaction delay and slot 1 the always-count. emit_counters() relies on this
  // order.
  const zp_perfcntr_countable *want[2] = {};
  if (!cp) {
    failure = "CP counter group not found";
  } else {
    for (uint32_t i = 0; i < cp->num_countables; i++) {
      if (!strcmp(cp->countables[i].name, "PERF_CP_PREEMPTION_REACTION_DELAY")) want[0] = &cp->countables[i];
      if (!strcmp(cp->countables[i].name, "PERF_CP_ALWAYS_COUNT")) want[1] = &cp->countables[i];
    }
    if (!want[0] || !want[1]) failure = "required countables not found in CP group";
  }
  for (int i = 0; !failure && i < 2; i++) {
    counters[i] = zp_perfcntr_reserve(state, cp, want[i]);
    // The selector is kept because the emitted streams program the select registers again.
    countables[i] = want[i]->selector;
    if (!counters[i]) failure = "not enough counters in CP group for preemption latency tracking";
  }
  if (!failure) return;
  // Both counters or neither: a partial reservation is given back. That is why testing counters[0]
  // alone is enough elsewhere to know that tracking works.
  for (const zp_perfcntr_counter *&c : counters) {
    if (c) zp_perfcntr_release(state, c);
    c = nullptr;
  }
  if (ko_debug(KO_DEBUG_STARTUP) || config_t{config.load()}.has(PREEMPT_OPTIMIZE))
    zuna_logw("autotune: %s, preemption optimization not supported", failure);
  // Clearing the flag also makes both amble sizes zero.
  supported_mod_flags &= ~PREEMPT_OPTIMIZE;
  disable_preempt_optimize();
}

void ko_autotune::emit_counters(ko_cs *cs, uint64_t a, uint64_t b, uint64_t c, bool selects, bool wait) {
  // The selection has to come before the reads, or they would sample whatever the counters were
  // set to count before. The three values are read back to back so that they describe nearly the
  // same moment.
  if (selects)
    for (int i = 0; i < 2; i++) {
      ko_cs_emit_pkt4(cs, counters[i]->select_reg, 1);
      ko_cs_emit_dword(cs, countables[i]);
    }
  if (wait) ko_cs_emit_pkt7(cs, 0x26, 0);
  reg_to_mem(cs, counters[0]->counter_reg_lo | 0x40000000, a);
  reg_to_mem(cs, counters[1]->counter_reg_lo | 0x40000000, b);
  timestamp(cs, device, c);
}

bool ko_autotune::emit_preempt_latency_tracking_setup(ko_cmd_buffer *cmd, ko_cs *cs) {
  // False means that nothing was emitted, either because this batch does not track preemption or
  // because the counters are missing.
  if (!cmd->autotune_ctx.current().preempt.enabled || !counters[0]) return false;
  // A largest delay of zero lets the first measured preemption replace it. If none happens, the
  // zeros make the CPU side drop the snapshot.
  mem_write64(cs, global(device, MAX_DELAY), 0);
  mem_write64(cs, global(device, MAX_KEY), ~0ull);
  mem_write64(cs, global(device, MAX_COUNT), 0);
  mem_write64(cs, global(device, MAX_AON), 0);
  // Starting values, so that the first switch away has something to subtract from.
  emit_counters(cs, global(device, DELAY_BACK), global(device, COUNT_BACK), global(device, AON_BACK), true, true);
  return true;
}

bool ko_autotune::emit_preempt_latency_tracking_rp_hash(ko_cmd_buffer *cmd, uint64_t *key) {
  if (!cmd->autotune_ctx.current().preempt.enabled) return false;
  const ko_render_pass *pass = static_cast<const ko_render_pass *>(cmd->state.pass);
  const ko_framebuffer *fb = static_cast<const ko_framebuffer *>(cmd->state.framebuffer);
  *key = cmd->autotune_ctx.generate_rp_key(pass, fb, cmd, true);
  ko_cs_memory mem;
  const VkResult r = ko_cs_alloc(&cmd->substream_cs, 5, 1, &mem);
  // The error is kept in the command buffer. The result is still true because the key has already
  // been computed for the caller.
  if (r != VK_SUCCESS) {
    ko_cmd_set_error(cmd, r);
    return true;
  }
  const uint64_t dst = global(device, RP_KEY);
  // A complete memory-write packet of five dwords: header, address and key, low halves first.
  const uint32_t words[5] = {ko_pkt7_hdr(0x3d, 4), uint32_t(dst), uint32_t(dst >> 32), uint32_t(*key),
                             uint32_t(*key >> 32)};
  memcpy(mem.map, words, sizeof(words));
  // The key goes in front of the replay, so it is current while the pass runs.
  ko_cs *cs = &cmd->cs;
  ko_cs_emit_pkt7(cs, KO_CP_SET_DRAW_STATE, 3);
  ko_cs_emit_draw_state(cs, device, 33, {mem.iova, 5, false});
  return true;
}

void ko_autotune::init_reset_rp_hash_draw_state() {
  ko_cs_memory mem;
  // Built once for the device and reused. If the allocation fails, no stream is stored here and
  // emit_reset_rp_hash_draw_state() checks the address before using it.
  if (ko_cs_alloc(&device->sub_cs, 5, 1, &mem) != VK_SUCCESS) return;
  const uint64_t dst = global(device, RP_KEY);
  // Key zero stands for no render pass. A preemption recorded under it is dropped in
  // process_preempt_data(), so it isn't blamed on the pass that ran before.
  const uint32_t words[5] = {ko_pkt7_hdr(0x3d, 4), uint32_t(dst), uint32_t(dst >> 32), 0, 0};
  memcpy(mem.map, words, sizeof(words));
  reset_rp_hash = {mem.iova, 5, false};
}

void ko_autotune::emit_reset_rp_hash_draw_state(ko_cmd_buffer *cmd, ko_cs *cs) {
  if (!reset_rp_hash.iova || !cmd->autotune_ctx.current().preempt.enabled) return;
  ko_cs_emit_pkt7(cs, KO_CP_SET_DRAW_STATE, 3);
  ko_cs_emit_dword(cs, 0x10400000 | (reset_rp_hash.size & 0xffff));
  ko_cs_emit_u64(cs, reset_rp_hash.iova);
}

uint32_t ko_autotune::get_switch_away_amble_size() const {
  return (supported_mod_flags & PREEMPT_OPTIMIZE) ? SWITCH_AWAY_DWORDS : 0;
}

uint32_t ko_autotune::get_switch_back_amble_size() const {
  return (supported_mod_flags & PREEMPT_OPTIMIZE) ? SWITCH_BACK_DWORDS : 0;
}

void ko_autotune::emit_switch_away_amble(ko_cs *cs) {
  static std::atomic<uint32_t> built{0};
  if (!counters[0]) return;
  const ko_device *d = device;
  uint32_t *size = cond_open(cs, 0x54000000);
  // Closes the measuring window opened by the last setup or switch back. The values go to separate
  // AWAY words, leaving the BACK words intact for the subtractions.
  emit_counters(cs, global(d, DELAY_AWAY), global(d, COUNT_AWAY), global(d, AON_AWAY), false, false);
  // The delay of this window is AWAY minus BACK. It is left in DELAY for the switch-back amble to
  // judge.
  mem_arith(cs, d, 0x60000002, DELAY, DELAY_AWAY, DELAY_BACK, ZERO);
  if (built.fetch_add(1) % 2 == 0)
    for (int i = 0; i < 2; i++) {
      ko_cs_emit_pkt4(cs, counters[i]->select_reg, 1);
      ko_cs_emit_dword(cs, countables[i]);
    }
  cond_close(cs, size);
}

void ko_autotune::emit_switch_back_amble(ko_cs *cs) {
  if (!counters[0]) return;
  const ko_device *d = device;
  uint32_t *size = cond_open(cs, 0x54000000);
  // Is this preemption's delay above the largest so far?
  mem_arith(cs, d, 0x20000002, COMPARE, MAX_DELAY, DELAY, ZERO);
  ko_cs_emit_pkt7(cs, 0x12, 0);
  ko_cs_emit_pkt7(cs, 0x42, 3);
  ko_cs_emit_dword(cs, scratch5(d) | 0x80000);
  // Only the upper half of the 64-bit difference is needed, as it holds the sign. With a maximum
  // of 500 and a new delay of 800, the difference is -300 and its upper half is 0xffffffff.
  ko_cs_emit_u64(cs, global(d, COMPARE + 4));
  ko_cs_emit_pkt7(cs, 0x39, 1);
  ko_cs_emit_dword(cs, scratch5(d) | 0x1f00000);
  uint32_t *inner = cond_open(cs, 0x10000000);
  // Delay, key, count and ticks are replaced together, so the four words always describe the same
  // preemption.
  mem_copy(cs, 2, global(d, DELAY), global(d, MAX_DELAY));
  mem_copy(cs, 2, global(d, RP_KEY), global(d, MAX_KEY));
  // These differences still need the old BACK words, so they must come before the counters are
  // read again below.
  mem_arith(cs, d, 0x20000002, MAX_COUNT, COUNT_AWAY, COUNT_BACK, ZERO);
  mem_arith(cs, d, 0x20000002, MAX_AON, AON_AWAY, AON_BACK, ZERO);
  ko_cs_emit_pkt7(cs, 0x12, 0);
  cond_close(cs, inner);
  // Outside the inner condition: a new window starts whether or not a new maximum was found.
  emit_counters(cs, global(d, DELAY_BACK), global(d, COUNT_BACK), global(d, AON_BACK), true, false);
  cond_close(cs, size);
}

uint32_t ko_autotune::get_rp_latency_info(uint64_t key, bool clear) {
  std::lock_guard lock(latency_lock);
  auto it = trackers.find(key);
  if (it == trackers.end()) return 0;
  // Bit 8 says repeated and bit 0 says high latency, so both together give 0x101. An unknown key
  // gives 0 and creates no tracker.
  const uint32_t info = uint32_t(it->second.repeated) << 8 | uint32_t(it->second.high_latency);
  // A repeat is reported once to a clearing caller, while the high-latency mark stays until
  // cleanup_latency_tracking() removes it.
  if (clear) it->second.repeated = false;
  return info;
}

void ko_autotune::process_preempt_data(const uint64_t w[4]) {
  // Any zero means that there is no usable sample: no preemption seen, no pass active, or a zero
  // count that would be divided by below.
  if (!w[0] || !w[1] || !w[2] || !w[3]) return;
  // Reaction delay scaled from always-count to always-on ticks (19.2 MHz).
  const uint64_t us = uint64_t(double((w[0] * w[3]) / w[2]) / 19.2);
  // Only delays of at least 1.5 ms count. For example, a delay of 60000 over a count of 1000000
  // and 500000 ticks gives 30000 ticks, or 1562 microseconds, which passes.
  if (us < 1500) return;
  const int64_t t = now();
  std::lock_guard lock(latency_lock);
  rp_latency_tracker &tr = trackers[w[1]];
  tr.events.push_back(t);
  // Forget slow preemptions older than two seconds. The one just added always remains, so a size
  // above one means that another happened within that time.
  tr.events.erase(std::remove_if(tr.events.begin(), tr.events.end(), [t](int64_t e) { return t - e > 2 * AUTOTUNE_GPU_SEC; }),
                  tr.events.end());
  if (tr.events.size() > 1) tr.repeated = true;
  tr.high_latency = true;
}

void ko_autotune::cleanup_latency_tracking() {
  if (!config_t{config.load()}.has(PREEMPT_OPTIMIZE)) return;
  const int64_t t = now();
  // Runs at most once in ten seconds, as on_submit() calls it for every submission.
  if (t - last_latency_cleanup < 10 * AUTOTUNE_GPU_SEC) return;
  last_latency_cleanup = t;
  std::lock_guard lock(latency_lock);
  // The histories are locked while latency_lock is held. Code that needs both must take them in
  // this order to avoid a deadlock.
  std::shared_lock hl(histories_lock);
  for (auto it = trackers.begin(); it != trackers.end();) {
    rp_latency_tracker &tr = it->second;
    if (tr.high_latency) {
      auto h = histories.find(it->first);
      // The mark survives only while the pass still has a history, its preemption mode is active
      // and it was used in the last 20 seconds.
      tr.high_latency = h != histories.end() && h->second->preempt_mode.active &&
                        t - h->second->last_use.load() <= 20 * AUTOTUNE_GPU_SEC;
    }
    it = tr.events.empty() ? trackers.erase(it) : std::next(it);
  }
}
