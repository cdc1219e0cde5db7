// The autotuner: for every render pass that no fixed rule sends to one mode,
// chooses tiled (GMEM) or direct rendering from per-pass histories of what
// earlier executions measured. The GPU measurement itself (result buffers,
// fence streams, preemption latency) is not built yet: entries carry their
// result words on the CPU and nothing writes them but tests.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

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

  // One tuned render pass's measurement record. `results` holds the words
  // the GPU writes: samples at 0 and 16, render-pass timestamps at 24 and
  // 32, binning at 40 and 48, tile i at 64 + 16i and 72 + 16i.
  struct rp_entry {
    rp_history_handle history;
    config_t config;
    uint32_t draw_count = 0;
    bool sysmem = false;
    uint32_t tile_count = 0;
    std::vector<uint64_t> results;
    uint64_t word(uint32_t offset) const { return offset / 8 < results.size() ? results[offset / 8] : 0; }
  };

  // The per-command-buffer context: the entries of the recording and how
  // often each base key has occurred in it.
  struct cmd_buf_ctx {
    explicit cmd_buf_ctx(ko_autotune *) {}
    void reset(ko_autotune *) {
      entries.clear();
      occurrences.clear();
    }
    void snapshot_preempt_data(ko_cs *) {}
    uint64_t generate_rp_key(const ko_render_pass *pass, const ko_framebuffer *fb, const ko_cmd_buffer *cmd,
                             bool count);
    std::vector<std::unique_ptr<rp_entry>> entries;
    std::unordered_map<uint64_t, uint32_t> occurrences;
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

  // The autotuner's stream for a submission, submitted after the command
  // buffers; none until the GPU measures.
  ko_cs *on_submit(ko_cmd_buffer **, uint32_t) {
    reap_old_rp_histories();
    return nullptr;
  }
  // Preemption-latency tracking is never available on KGSL.
  bool emit_preempt_latency_tracking_setup(ko_cmd_buffer *, ko_cs *) { return false; }
  void emit_reset_rp_hash_draw_state(ko_cmd_buffer *, ko_cs *) {}

  // 1 renders the pass in GMEM, 0 directly; `entry` gets the new
  // measurement record or null. The key option comes from latency tracking,
  // which never runs, so the key is always generated here.
  uint32_t get_optimal_mode(ko_cmd_buffer *cmd, rp_entry **entry, uint32_t rp_key_option);
  static uint32_t bandwidth_mode(const rp_history &h, const ko_cmd_buffer *cmd);
  uint32_t get_tile_size_divisor(ko_cmd_buffer *cmd);

  // The clock of last uses, reaping and locking; a seam for tests.
  static int64_t (*now)();

  ko_device *device = nullptr;
  uint8_t supported_mod_flags = BIG_GMEM | TUNE_SMALL;
  std::atomic<uint32_t> config{0};
  int64_t last_reap = 0;

private:
  std::shared_mutex histories_lock;
  std::unordered_map<uint64_t, std::unique_ptr<rp_history>> histories;
};
