// The autotuner's interface as submission and command buffers use it.
// Provisional: the autotuner comes with tiled rendering; until then it
// measures nothing, tracks no preemption latency and adds no stream.
#pragma once

#include <cstdint>

struct ko_cs;
struct ko_cmd_buffer;

struct ko_autotune {
  // One render pass's measurement record.
  struct rp_entry;

  // The per-command-buffer context.
  struct cmd_buf_ctx {
    explicit cmd_buf_ctx(ko_autotune *) {}
    void reset(ko_autotune *) {}
    void snapshot_preempt_data(ko_cs *) {}
  };

  // The autotuner's stream for a submission, submitted after the command
  // buffers; none.
  ko_cs *on_submit(ko_cmd_buffer **, uint32_t) { return nullptr; }
  // Writes the preemption-latency set-up when tracking is on; it is off.
  bool emit_preempt_latency_tracking_setup(ko_cmd_buffer *, ko_cs *) { return false; }
  // Re-arms the render-pass-hash reset before a dispatch when tracking is
  // on; it is off, so nothing is written.
  void emit_reset_rp_hash_draw_state(ko_cmd_buffer *, ko_cs *) {}
  // Non-zero renders the pass in tiles. Without measurements every pass
  // renders directly and no record is made.
  uint32_t get_optimal_mode(ko_cmd_buffer *, rp_entry **, uint32_t) { return 0; }
};
