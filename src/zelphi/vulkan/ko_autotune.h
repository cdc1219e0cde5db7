// The autotuner: for every render pass that no fixed rule sends to one mode,
// chooses tiled (GMEM) or direct rendering from per-pass histories of what
// earlier executions measured. The GPU writes sample counts and timestamps
// into a small result buffer per tuned pass; submissions queue the command
// buffers' batches of entries behind a fence that a small stream writes
// when the GPU is done, and later submissions fold them into the histories.
// Preemption-latency tracking needs a preemption capability KGSL never
// reports; it stays idle unless a test forces the capability.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "zelphi/vulkan/ko_cs.h"
#include "zelphi/vulkan/ko_suballoc.h"

struct zp_perfcntr_counter;
struct ko_cs;
struct ko_cmd_buffer;
struct ko_device;
struct ko_render_pass;
struct ko_framebuffer;

struct ko_autotune {
  enum algorithm : uint8_t { BANDWIDTH = 0, PROFILED = 1, PROFILED_IMM = 2, PREFER_SYSMEM = 3, PREFER_GMEM = 4 };
  enum mod_flag : uint8_t { BIG_GMEM = 0x2, TUNE_SMALL = 0x4, PREEMPT_OPTIMIZE = 0x8 };
  enum metric_flag : uint8_t { SAMPLES = 0x2, TS = 0x4, TS_TILE = 0x8 };

  // Byte 0 the algorithm, byte 1 the mod flags, byte 2 the metric flags.
  struct config_t {
    uint32_t word = 0;
    static config_t make(algorithm algo, uint8_t mods);
    algorithm algo() const { return algorithm(word & 0xff); }
    uint8_t mod_flags() const { return uint8_t(word >> 8); }
    uint8_t metric_flags() const { return uint8_t(word >> 16); }
    bool has(mod_flag f) const { return mod_flags() & f; }
    // Clears the flag and recomputes the metric flags; whether it was set.
    bool disable(mod_flag f);
    std::string to_string() const;
  };
  // The word from the two settings texts (null: unset), flags outside
  // `supported` dropped; logs the warnings and, with `startup`, the values.
  static config_t parse_config(const char *algo, const char *flags, uint8_t supported, bool startup);

  // Two moving averages of one duration, a slow and a fast one.
  struct time_estimator {
    double slow = NAN, fast = NAN;
    uint64_t count = 0;
    void add(double x);
    uint64_t estimate() const;
    void reset() { *this = time_estimator(); }
  };

  struct rp_history {
    time_estimator sysmem_time, gmem_time;
    uint64_t key;
    std::atomic<uint32_t> refs{0};
    std::atomic<int64_t> last_use;
    struct {
      std::atomic<double> value{NAN};
      double weight = 0.1;
    } bandwidth_algo;
    struct {
      uint32_t sysmem_probability = 50;
      bool warmup = false, locked = false;
      uint64_t rng[2];
      bool sysmem_won = false, winner_set = false;
      int64_t since = 0;
    } profiled_algo;
    struct {
      time_estimator tile_time;
      bool active = false;
      uint32_t divisor_level = 1;
      int64_t next_eval = 0, no_decrease_before = 0, no_deactivate_before = 0;
    } preempt_mode;

    rp_history(uint64_t k, int64_t now) : key(k), last_use(now) { profiled_algo.rng[0] = 0x3bffb83978e24f88ull, profiled_algo.rng[1] = k; }
    void update_profiled(bool immediate);
    void update_gmem_tile(uint64_t longest_tile);
  };

  // A counted reference to a history.
  class rp_history_handle {
  public:
    rp_history_handle() = default;
    explicit rp_history_handle(rp_history *h);
    rp_history_handle(const rp_history_handle &) = delete;
    rp_history_handle &operator=(const rp_history_handle &) = delete;
    rp_history_handle(rp_history_handle &&o) noexcept : h_(o.h_) { o.h_ = nullptr; }
    rp_history_handle &operator=(rp_history_handle &&o) noexcept {
      std::swap(h_, o.h_);
      return *this;
    }
    ~rp_history_handle();
    rp_history *operator->() const { return h_; }
    rp_history *get() const { return h_; }
    explicit operator bool() const { return h_; }

  private:
    rp_history *h_ = nullptr;
  };

  // One tuned render pass's measurement record and its GPU result buffer:
  // samples at 0 and 16, render-pass timestamps at 24 and 32, binning at 40
  // and 48, tile i at 64 + 16i and 72 + 16i. Without a buffer (allocation
  // failed) nothing is measured and processing skips the entry.
  struct rp_entry {
    ko_device *device = nullptr;
    ko_suballoc_bo bo = {};
    uint64_t *map = nullptr;
    rp_history_handle history;
    config_t config;
    bool sysmem = false;
    uint32_t tile_count = 0;
    uint32_t draw_count = 0;
    uint32_t size() const { return 64 + 16 * tile_count; }
    uint64_t word(uint32_t offset) const { return map && offset + 8 <= size() ? map[offset / 8] : 0; }
  };

  // Where a batch's copy of the latency words lands: maximum reaction delay,
  // the render-pass key at it, always-count delta, always-on delta.
  struct rp_batch_preempt_latency {
    bool enabled = false;
    ko_suballoc_bo bo = {};
    uint64_t *map = nullptr;
  };

  // The entries of one command-buffer recording; shared between the command
  // buffer and the queue of submitted batches. The last reference frees the
  // buffers.
  struct rp_entry_batch {
    explicit rp_entry_batch(ko_autotune *tuner);
    ~rp_entry_batch();
    rp_entry_batch(const rp_entry_batch &) = delete;
    rp_entry_batch &operator=(const rp_entry_batch &) = delete;
    bool submitted = false;
    uint32_t fence = 0;
    std::vector<std::unique_ptr<rp_entry>> entries;
    std::unordered_map<uint64_t, uint32_t> occurrences; // base key -> count
    rp_batch_preempt_latency preempt;
    ko_autotune *tuner;
  };

  // The per-command-buffer context: its current batch.
  struct cmd_buf_ctx {
    explicit cmd_buf_ctx(ko_autotune *tuner);
    // A fresh batch; the old one lives on while it is pending.
    void reset(ko_autotune *tuner);
    // Copies the latency words into the batch at the end of recording.
    void snapshot_preempt_data(ko_cs *cs);
    uint64_t generate_rp_key(const ko_render_pass *pass, const ko_framebuffer *fb, const ko_cmd_buffer *cmd,
                             bool count);
    // The current batch; a fresh one after a one-time submission took it.
    rp_entry_batch &current();
    ko_autotune *tuner;
    std::shared_ptr<rp_entry_batch> batch;
  };

  // A reusable stream that writes one fence value.
  struct submission_entry {
    uint32_t fence = 0;
    ko_cs cs = {};
  };

  // High preemption latency seen for one render-pass key.
  struct rp_latency_tracker {
    std::vector<int64_t> events; // ns
    bool high_latency = false;
    bool repeated = false;
  };

  // A tuner with the default configuration and no device.
  ko_autotune();
  explicit ko_autotune(ko_device *device);
  ~ko_autotune();

  // The process-wide word, computed once from the settings and the option.
  static config_t get_env_config(ko_device *device, uint8_t supported);
  void disable_preempt_optimize();

  rp_history_handle find_rp_history(uint64_t key);
  rp_history_handle find_or_create_rp_history(uint64_t key);
  void reap_old_rp_histories();
  size_t history_count();

  // Folds a finished entry into its history.
  void process(const rp_entry &entry);

  // Measurement points; nothing for a null entry or one without a buffer.
  void init_renderpass(rp_entry *entry, bool sysmem, uint32_t tile_count);
  void begin_renderpass(ko_cmd_buffer *cmd, ko_cs *cs, rp_entry *entry);
  void end_renderpass(ko_cmd_buffer *cmd, ko_cs *cs, rp_entry *entry);
  void begin_binning(ko_cs *cs, rp_entry *entry);
  void end_binning(ko_cs *cs, rp_entry *entry);
  void begin_tile(ko_cmd_buffer *cmd, ko_cs *cs, rp_entry *entry, uint32_t tile);
  void end_tile(ko_cmd_buffer *cmd, ko_cs *cs, rp_entry *entry, uint32_t tile);

  // Queues the batches of a submission behind a new fence; returns the
  // stream that writes it, to go after the command buffers, or null when
  // the submission measures nothing.
  ko_cs *on_submit(ko_cmd_buffer **cmds, uint32_t count);
  // Processes, in order, the pending batches whose fence the GPU wrote.
  void process_finished_batches();
  size_t pending_count() const { return pending.size(); }

  // Preemption latency.
  // Sets the latency words up at the start of a primary command buffer;
  // whether the batch tracks latency (the ambles are installed then).
  bool emit_preempt_latency_tracking_setup(ko_cmd_buffer *cmd, ko_cs *cs);
  // Writes the pass's key where the latency ambles read it; false (no key)
  // without tracking.
  bool emit_preempt_latency_tracking_rp_hash(ko_cmd_buffer *cmd, uint64_t *key);
  void emit_reset_rp_hash_draw_state(ko_cmd_buffer *cmd, ko_cs *cs);
  void init_reset_rp_hash_draw_state();
  uint32_t get_switch_away_amble_size() const;
  uint32_t get_switch_back_amble_size() const;
  void emit_switch_away_amble(ko_cs *cs);
  void emit_switch_back_amble(ko_cs *cs);
  // (repeated << 8) | high latency of a key; `clear` drops the repeated flag.
  uint32_t get_rp_latency_info(uint64_t key, bool clear);
  // Records the latency that a batch's four copied words give.
  void process_preempt_data(const uint64_t words[4]);
  void cleanup_latency_tracking();
  // Whether the kernel reports preemption: KGSL never does; a seam for tests.
  static bool (*preemption_capable)(const ko_device *device);

  // 1 renders the pass in GMEM, 0 directly; `entry` gets the new
  // measurement record or null. `key`, when not null, is the key latency
  // tracking wrote for the pass.
  uint32_t get_optimal_mode(ko_cmd_buffer *cmd, rp_entry **entry, const uint64_t *key);
  static uint32_t bandwidth_mode(const rp_history &h, const ko_cmd_buffer *cmd);
  uint32_t get_tile_size_divisor(ko_cmd_buffer *cmd);

  // The clock of last uses, reaping and locking; a seam for tests.
  static int64_t (*now)();

  ko_device *device = nullptr;
  uint8_t supported_mod_flags = BIG_GMEM | TUNE_SMALL;
  std::atomic<uint32_t> config{0};
  // Result and latency buffers, under suballoc.lock; only with a device.
  ko_suballocator suballoc = {};
  uint32_t next_fence = 1;
  int64_t last_reap = 0;
  // The reserved CP counters (reaction delay, always-count) and countables.
  const zp_perfcntr_counter *counters[2] = {};
  uint32_t countables[2] = {};
  ko_draw_state reset_rp_hash = {};

private:
  void reserve_counters();
  ko_cs *get_cs_for_fence(uint32_t fence);
  void emit_counters(ko_cs *cs, uint64_t a, uint64_t b, uint64_t c, bool selects, bool wait);

  std::deque<std::unique_ptr<submission_entry>> fence_streams;
  std::deque<std::shared_ptr<rp_entry_batch>> pending;
  std::shared_mutex histories_lock;
  std::unordered_map<uint64_t, std::unique_ptr<rp_history>> histories;
  // Taken before the histories' shared lock.
  std::mutex latency_lock;
  std::unordered_map<uint64_t, rp_latency_tracker> trackers;
  int64_t last_latency_cleanup = 0;
};
