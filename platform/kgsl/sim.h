// State of the simulated KGSL device: nodes, memory objects, the GPU address
// space, contexts with their queues, and the command processor.
#pragma once

#include "interpose.h"

#include <kgsl/kgsl_abi.h>
#include <ombrel/kgsl_sim.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace ksim {

struct binning_state;

constexpr uint64_t page = 4096;
constexpr uint64_t va_base = 0x100000000ull;
constexpr uint64_t va_size = 0x3ff00000000ull; // up to 4 TiB
// Where the kernel reports tile memory in the GPU address space: below every
// object, so that no object address ever falls in it.
constexpr uint64_t gmem_base = 0x100000;
constexpr uint32_t max_ib_dwords = 0xfffff;

inline uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

// Timestamps compare with wrap-around: b is at or after a.
inline bool ts_at_or_after(uint32_t b, uint32_t a) { return (int32_t)(b - a) >= 0; }

// printf into a string, for fault and diagnostic texts (cut at 255 bytes).
std::string text(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// One simulated GPU model.
struct gpu_model {
  const char *name;
  uint32_t chip_id;
  uint64_t gmem_size;
  uint32_t ubwc_version;
  uint32_t highest_bank_bit;
};

// Parses OMBREL_KGSL_GPU (null or empty: the default); false when unknown.
bool gpu_from_setting(const char *setting, gpu_model *out);
// The model of a chip id; false for chips of no listed model.
bool gpu_from_chip(uint32_t chip_id, gpu_model *out);

enum class node_kind { kgsl, dma_heap, ion };

// One open of a simulated node, shared by every descriptor dup'd from it.
struct node {
  node_kind kind;
  uint64_t serial;
  int fds = 0; // descriptors that refer to it (under the descriptor lock)
  gpu_model gpu{};
  bool raytracing = true;
  bool ion_legacy = false;
  std::map<int32_t, int> ion_handles; // legacy ION handle -> memfd
  int32_t next_handle = 1;
};

struct gpu_object {
  uint32_t id = 0;
  uint64_t owner = 0; // node serial
  uint64_t flags = 0;
  uint64_t size = 0;
  uint64_t gpu_address = 0; // 0 until mapped, for objects placed at their CPU mapping
  uint64_t user_address = 0;
  bool is_virtual = false;
  int fd = -1;              // backing memfd or imported dma-buf
  uint8_t *map = nullptr;   // the simulator's own view of the memory
  struct binding {
    uint64_t length;
    std::shared_ptr<gpu_object> child;
    uint64_t child_offset;
  };
  std::map<uint64_t, binding> binds; // virtual objects: offset -> binding
  // Freed while submissions queued before the free were pending: the range
  // stays taken, without memory, so that those submissions fault on it
  // rather than reach whatever would be placed there next.
  bool freed = false;
  uint64_t freed_seq = 0; // jobs with a lower sequence number were queued before the free
  ~gpu_object();
};

struct bind_op {
  uint64_t target_offset, length;
  std::shared_ptr<gpu_object> child; // null: unbind
  uint64_t child_offset;
};

struct bind_job {
  std::shared_ptr<gpu_object> target;
  std::vector<bind_op> ops;
};

struct dependency {
  bool fence; // else a timestamp
  uint32_t context_id, timestamp;
  int fd; // owned dup of the fence
};

struct job {
  uint32_t timestamp = 0;
  uint64_t seq = 0; // queueing order across all contexts
  std::vector<dependency> deps;
  std::vector<std::pair<uint64_t, uint64_t>> ibs; // GPU address, bytes
  std::vector<bind_job> binds;
  uint64_t profiling_address = 0;
  uint64_t queued_ticks = 0;
  ~job();
};

// The stream-output unit's state besides its registers: its program (a
// dword per pair of varying locations, 64 for each of the four vertex
// streams), where the next program write goes, and the running counts of
// primitives written and needed per stream that its statistics event
// writes.
struct stream_out_state {
  uint32_t program[256] = {};
  uint32_t next = 0;
  uint64_t written[4] = {}, needed[4] = {};
};

// Command-processor state other than registers that lasts from one
// submission to the next.
struct cp_state {
  // Render mode of the last marker (0x65) that set one: 0 before any.
  uint32_t render_mode = 0;
  // Predicate bits that conditional execution tests, and which of them a
  // register test has set.
  uint64_t predicates = 0, predicates_known = 0;
  // The draw-state groups (0x43) in force, by group id: the entry's control
  // dword and address.
  struct draw_group {
    uint32_t control;
    uint64_t address;
  };
  std::map<uint32_t, draw_group> groups;
  // The render backend's running count of samples that passed the
  // fragment tests while counting was on; the sample-count event writes it.
  uint64_t samples_passed = 0;
  // The visibility-stream unit: stream addresses, the binning pass's
  // streams as they grow, the bin being rendered (binning.cpp).
  std::shared_ptr<binning_state> vsc;
  // The statistics counters' start events in force (compute_state's
  // statistics_on, kept between submissions).
  uint32_t statistics_on = 0;
  // Likewise compute_state's stream-output state.
  stream_out_state stream_out;
  // The command-processor threads (threads.h): the ones the packets run
  // on, the on-chip timestamp slots with the order of their writes, and
  // what the binning thread wrote that the rendering thread has not waited
  // for.
  struct threads_state {
    uint32_t on = 3;
    uint64_t clock = 0;
    struct slot {
      uint64_t written = 0; // when, 0 never
      uint32_t writer = 0;
      bool waited = false; // by the other thread, since the write
    } slots[8];
    uint64_t unseen_visibility = 0; // the binning thread's first write BR has not waited for
    uint64_t visibility_done = 0;    // its end-of-visibility event not yet waited for
  } threads;
};

struct context {
  uint32_t id;
  uint64_t owner;
  uint32_t chip_id = 0; // of the node that made it
  gpu_model gpu{};      // likewise
  bool detached = false;
  bool faulted = false;
  uint32_t reset_status = KGSL_ABI_RESET_NONE;
  uint32_t submitted = 0, retired = 0;
  std::deque<std::unique_ptr<job>> queue;
  std::vector<std::pair<uint32_t, int>> events; // timestamp -> owned eventfd
  // The command processor's register file, kept from one submission to the
  // next.
  std::map<uint32_t, uint32_t> regs;
  cp_state cp;
  // Tile memory, of the model's size once the context first runs.
  std::vector<uint8_t> gmem;
};

struct recorded_packet {
  uint32_t type, code, count, depth;
  uint64_t gpu_address;
  size_t word; // index of the payload in the record's words
};

struct record {
  uint32_t context_id, timestamp;
  bool executed = false, faulted = false;
  std::string fault;
  std::vector<recorded_packet> packets;
  std::vector<uint32_t> words;
  uint32_t sync_count = 0, sync_type = 0;
  std::vector<std::pair<uint32_t, uint32_t>> regs; // the register file afterwards, by register
};

struct state {
  std::mutex m;
  std::condition_variable retired_cv;

  uint64_t next_serial = 1;
  std::map<uint32_t, std::shared_ptr<gpu_object>> objects;
  std::set<uint32_t> free_ids;
  uint32_t next_id = 1;
  std::map<uint64_t, gpu_object *> space; // GPU address -> object, freed ones included
  uint64_t cursor = va_base;
  std::vector<std::shared_ptr<gpu_object>> freed; // freed objects still holding their range
  // Ranges of objects freed earlier, to name them in faults: address -> id, size.
  std::map<uint64_t, std::pair<uint32_t, uint64_t>> tombstones;
  std::deque<uint64_t> tombstone_order;
  uint64_t next_seq = 1;
  const job *running = nullptr; // the job the command processor runs
  std::vector<uint8_t> *gmem = nullptr; // the tile memory of its context

  // Memory-object allocations left before one fails with alloc_error; 0: none.
  unsigned alloc_countdown = 0;
  int alloc_error = 0;

  std::map<uint32_t, std::unique_ptr<context>> contexts;
  uint32_t next_context = 1;

  bool hold = false;
  std::map<unsigned long, std::pair<int, unsigned>> failures;
  std::map<uint32_t, std::vector<uint8_t>> property_values;
  std::map<uint32_t, int> property_failures;
  std::deque<record> history;
  // Draw packets that used visibility in a bin: run, and skipped because
  // the bin's stream marked them invisible there; pipe streams that
  // outgrew their pitch.
  uint64_t bin_draws_run = 0, bin_draws_skipped = 0, streams_overflowed = 0;
  // Draw packets in a bin into tile memory, and into memory.
  uint64_t tile_draws_gmem = 0, tile_draws_memory = 0;
  // Binning passes begun on the binning thread alone.
  uint64_t concurrent_binning_passes = 0;
  // Primitives that bin scaling moved by the offset of the view their
  // viewport names, other than the first, without multiview.
  uint64_t viewport_scaled_primitives = 0;
  // Draw packets that ran the LRZ test and that wrote LRZ bounds (the
  // binning pass's among them), the samples the test culled, and LRZ clear
  // events run with the LRZ on.
  uint64_t lrz_draws_tested = 0, lrz_draws_written = 0, lrz_samples_culled = 0, lrz_clears = 0;

  bool worker_running = false;
  int wake_fd = -1;
};

state &sim();

// Copies between the simulator and user memory; -EFAULT for a bad address.
int copy_in(void *dst, uint64_t src, size_t n);
int copy_out(uint64_t dst, const void *src, size_t n);

// Requests on a node; 0 or -errno. Called without the state lock.
int kgsl_ioctl(node &n, unsigned long request, uint64_t arg);
int heap_ioctl(node &n, unsigned long request, uint64_t arg);
void *kgsl_mmap(node &n, void *addr, size_t length, int prot, int flags, off_t offset, int *err);
void node_release(node &n);

// Under the state lock.
// The live object holding [address, address + bytes); null when none does.
gpu_object *object_at(state &s, uint64_t address, uint64_t bytes);
// Why no live object holds the range, naming the address and the object the
// range falls in or beside.
std::string describe_miss(state &s, uint64_t address, uint64_t bytes, bool write);
// Releases the ranges of freed objects that no pending submission can reach.
void release_freed(state &s);
std::shared_ptr<gpu_object> object_by_id(state &s, uint32_t id);
context *context_by_id(state &s, uint32_t id);
void apply_bind(gpu_object &target, const bind_op &op);
void queue_job(state &s, context &c, std::unique_ptr<job> j);
void wake_worker(state &s);
// Drops destroyed contexts whose queued work is done.
void reap_detached(state &s);
void retire_signal_events(context &c);
// The GPU always-on counter, 19.2 MHz.
uint64_t gpu_ticks();
// The always-on counter as register-to-memory packets read it: the same
// clock, strictly increasing from one reading to the next.
uint64_t aon_ticks();

} // namespace ksim
