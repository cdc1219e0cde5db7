/* Inspection and control of the simulated KGSL device (libombrel_kgsl.so),
 * for tests. The driver itself never calls these: it sees the simulator only
 * through open/ioctl/mmap/poll/close on "/dev/kgsl-3d0", "/dev/dma_heap/system"
 * and "/dev/ion".
 *
 * Settings, read when a node is opened:
 *   OMBREL_KGSL_GPU         the simulated GPU: a model ("740", "a740", "ZP740")
 *                           or "0x<chip id>[:0x<gmem size>]"; default 740.
 *   OMBREL_KGSL_RAYTRACING  0 makes the kernel forbid ray tracing (default 1).
 *   OMBREL_KGSL_DMABUF      "heap" (default), "ion", "ion-legacy" or "none":
 *                           which dma-buf allocator node exists.
 *   OMBREL_KGSL_LOG         1 reports GPU faults on standard error.
 *   OMBREL_KGSL_HAZARDS     0 runs shaders without faulting on issue hazards
 *                           (missing (ss), (sy) or (nop)); read per dispatch.
 *   OMBREL_KGSL_SFU_ULP     "1" or "-1": special functions (rcp, rsq, sqrt,
 *                           log2, exp2, sin, cos) return results one unit in
 *                           the last place above or below the correctly
 *                           rounded one, as a hardware unit may; read per
 *                           dispatch. Unset or "0": exact.
 */
#ifndef OMBREL_KGSL_SIM_H
#define OMBREL_KGSL_SIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Nonzero: submissions queue up but neither execute nor retire, so waits time
 * out and sync files stay unsignalled. Zero: the queued work runs. */
void ombrel_kgsl_hold(int hold);

/* Sets the reset status a context reports. A status with a bit other than
 * 0x2 also faults the context as a GPU fault would: its queued work retires
 * without running and later submissions fail with EDEADLK. Returns 0, or -1
 * for an unknown context. */
int ombrel_kgsl_inject_fault(uint32_t context_id, uint32_t status);

/* The next `count` requests with this code, on any simulated node, fail with
 * `err` (EINTR, EAGAIN, ENOMEM...) without any effect. count 0 clears. */
void ombrel_kgsl_fail_request(unsigned long request, int err, unsigned count);

/* GPU memory exhaustion: the n-th memory-object allocation from now (GPUMEM_
 * ALLOC_ID or GPUOBJ_ALLOC; 1 the next) fails with `err` without any effect.
 * n 0 clears. */
void ombrel_kgsl_fail_allocation(unsigned n, int err);
/* Nonzero while the failure armed above has not happened yet. */
int ombrel_kgsl_allocation_failure_armed(void);
/* Memory objects (plain, virtual and imported) not yet freed, of every node. */
size_t ombrel_kgsl_object_count(void);

/* Property overrides: a reading of `id` returns these bytes (the request
 * fails with EINVAL when the caller's size differs); a null value clears. */
void ombrel_kgsl_property_override(uint32_t id, const void *value, size_t size);
/* Reading property `id` fails with `err`; 0 clears. */
void ombrel_kgsl_property_fail(uint32_t id, int err);

/* Since the last reset: draws that used visibility in a bin, run or skipped
 * because the bin's visibility stream marked them invisible there; and the
 * pipes' streams that the binning pass found too small for its pitch; and
 * binning passes run on the binning thread (concurrent binning). */
struct ombrel_kgsl_bin_stats {
  uint64_t draws_run, draws_skipped, streams_overflowed, concurrent_binning_passes;
};
void ombrel_kgsl_bin_stats(struct ombrel_kgsl_bin_stats *stats);

/* Since the last reset: primitives that the bin scaling of a density map
 * moved by the offset of the view their viewport index names, other than
 * the first, without multiview (a per-layer density map). */
uint64_t ombrel_kgsl_viewport_scaled_primitives(void);

/* Draw packets run in a bin, visibility or not: those whose buffers the
 * bin control kept in tile memory (the copies into it among them), and
 * those it placed in memory (the copies out of it). */
struct ombrel_kgsl_tile_draws {
  uint64_t into_tile_memory, into_memory;
};
void ombrel_kgsl_tile_draws(struct ombrel_kgsl_tile_draws *draws);

/* Since the last reset: draw packets that ran the LRZ test (the LRZ on
 * and its buffer usable for the draw: the direct rendering's and the bins'
 * draws) and that wrote LRZ bounds (the binning pass's among them), the
 * samples the test culled, and the LRZ clear events run with the LRZ on. */
struct ombrel_kgsl_lrz_stats {
  uint64_t draws_tested, draws_written, samples_culled, clears;
};
void ombrel_kgsl_lrz_stats(struct ombrel_kgsl_lrz_stats *stats);

/* Since the last reset: UBWC blocks the simulated GPU's writers stored
 * uncompressed (their flags newly marked so), and reads of blocks that
 * found the mark. */
struct ombrel_kgsl_ubwc_stats {
  uint64_t blocks_written, blocks_read;
};
void ombrel_kgsl_ubwc_stats(struct ombrel_kgsl_ubwc_stats *stats);

/* Clears holds, injections, overrides and the submission history. */
void ombrel_kgsl_reset(void);

/* One decoded packet of a submission. */
struct ombrel_kgsl_packet {
  uint32_t type;         /* 4 (register write) or 7 (opcode packet) */
  uint32_t code;         /* first register, or opcode */
  uint32_t count;        /* payload dwords */
  uint32_t depth;        /* 1 for a submitted buffer, +1 per indirect call */
  uint64_t gpu_address;  /* of the header */
  const uint32_t *payload;
};

/* One register of the command processor's register file. */
struct ombrel_kgsl_reg {
  uint32_t reg;
  uint32_t value;
};

/* A retired submission, as executed. */
struct ombrel_kgsl_submission {
  uint32_t context_id;
  uint32_t timestamp;
  int executed;        /* 0: skipped because the context had faulted */
  int faulted;         /* this submission faulted the context */
  /* Why, when faulted. A read or write (command processor, 2D engine,
   * shader processor, draw-state fetch) outside every live object names the
   * address and the object it falls in or beside; an object freed while a
   * submission queued before the free was pending keeps its range, unused,
   * until those submissions retire, so that they fault on it. */
  char fault[256];
  size_t packet_count;
  struct ombrel_kgsl_packet *packets;
  uint32_t sync_count; /* sync points the submission waited on */
  uint32_t sync_type;  /* of the first: 0 timestamp, 1 sync-file fence */
  /* The context's register file (type-4 writes, register bunches, register
   * loads and scratch arithmetic, from earlier submissions on) after it ran,
   * by register. */
  size_t reg_count;
  const struct ombrel_kgsl_reg *regs;
};

/* A snapshot of the submission of `timestamp` on a context, from the history
 * of recent retired submissions; null when it is not (or no longer) there.
 * Free it with ombrel_kgsl_submission_free. */
struct ombrel_kgsl_submission *ombrel_kgsl_submission_get(uint32_t context_id, uint32_t timestamp);
void ombrel_kgsl_submission_free(struct ombrel_kgsl_submission *submission);
/* Register `reg` after the submission ran: 0 with its value, -1 when nothing
 * wrote it. */
int ombrel_kgsl_submission_reg(const struct ombrel_kgsl_submission *submission, uint32_t reg, uint32_t *value);

/* Compute programs run directly on the simulated shader processor, without a
 * command stream. Addresses the program reaches (global loads, stores and
 * atomics, descriptors) must fall inside one of the ranges, which are the
 * caller's memory. */
struct ombrel_kgsl_range {
  uint64_t gpu_address;
  void *data;
  uint64_t size;
};

/* A storage/image-buffer or uniform-buffer slot: a GPU address range. */
struct ombrel_kgsl_slot {
  uint64_t gpu_address;
  uint64_t size;
};

#define OMBREL_KGSL_NO_REG 0xfcu

struct ombrel_kgsl_compute {
  uint32_t chip_id;   /* selects the generation; 0: the A740 */
  uint32_t wave_size; /* 64 or 128 */
  const uint64_t *code;
  size_t code_count;
  const uint32_t *consts; /* c0.x, c0.y, ...: up to 2048 components */
  size_t const_count;
  const struct ombrel_kgsl_range *ranges;
  size_t range_count;
  const struct ombrel_kgsl_slot *storage; /* non-bindless storage slots */
  size_t storage_count;
  const struct ombrel_kgsl_slot *uniform; /* uniform-buffer slots */
  size_t uniform_count;
  uint32_t local_size[3];
  uint32_t groups[3];
  uint32_t local_id_reg; /* component number receiving x, y, z, or OMBREL_KGSL_NO_REG */
  uint32_t wgid_reg;     /* the same for the workgroup id */
  uint32_t shared_size;  /* bytes of workgroup-shared memory */
  uint32_t private_size; /* bytes of private memory per fiber */
  uint64_t max_instructions; /* wave instructions before the run faults; 0: 2^28 */
  uint64_t descriptor_sets[8]; /* bindless descriptor sets: 64-byte descriptors */
  /* The shared-constant registers (push constants by dword) that stsc copies
   * into the constant file; up to 64 dwords. */
  const uint32_t *shared_consts;
  size_t shared_const_count;
};

struct ombrel_kgsl_compute_result {
  int faulted;
  char fault[256]; /* the instruction's address and text, and why */
  uint64_t instructions; /* wave instructions executed */
};

/* Runs the dispatch; 0, or -1 when it faulted (the reason in result). */
int ombrel_kgsl_run_compute(const struct ombrel_kgsl_compute *compute, struct ombrel_kgsl_compute_result *result);

/* The render backend of draws run on fragments directly, without a command
 * stream: from a register file as a draw sees it, each fragment's tests and
 * then its colour writes, in order, into the simulator's memory objects. */
struct ombrel_kgsl_fragment {
  uint32_t x, y;
  uint32_t coverage; /* bit per sample; afterwards the samples that passed */
  float depth[16];   /* per sample */
  int front_facing;
  uint32_t color[8][4]; /* raw output words per render target */
  uint32_t stencil_ref; /* the shader's stencil reference */
};

struct ombrel_kgsl_fragments {
  uint32_t chip_id;
  const struct ombrel_kgsl_reg *regs;
  size_t reg_count;
  int tile_memory; /* the draw renders into tile memory */
  uint32_t context_id; /* nonzero: the samples that passed add to this context's
                        sample counter, as a draw's do */
  struct ombrel_kgsl_fragment *fragments;
  size_t count;
};

struct ombrel_kgsl_fragments_result {
  int faulted;
  char fault[256];
  uint64_t samples_passed; /* the occlusion count of the fragments */
  int early_tests;         /* the registers choose tests before shading */
};

/* 0, or -1 when the state or a fragment faulted (the reason in result). */
int ombrel_kgsl_run_fragments(const struct ombrel_kgsl_fragments *run, struct ombrel_kgsl_fragments_result *result);

/* The simulated tessellator on one patch. Domain 0 quads, 1 triangles, 2
 * isolines; spacing 0 equal, 2 fractional odd, 3 fractional even; output 0
 * points, 1 lines, 2 triangles of negative area in (u, v), 3 of positive
 * area. Writes the distinct vertices as (u, v) pairs and the primitives as
 * 1, 2 or 3 indices each. 0 with the counts; 1 when the levels discard the
 * patch; -1 when a buffer is too small. */
int ombrel_kgsl_tessellate(uint32_t domain, uint32_t spacing, uint32_t output, const float outer[4],
                           const float inner[2], float *uv, uint32_t uv_capacity, uint32_t *vertex_count,
                           uint32_t *indices, uint32_t index_capacity, uint32_t *index_count);

/* Packet headers, for tests that build streams by hand. */
static inline uint32_t ombrel_kgsl_parity(uint32_t v) {
  return (0x9669u >> ((v ^ (v >> 4) ^ (v >> 8) ^ (v >> 12)) & 0xfu)) & 1u;
}
static inline uint32_t ombrel_kgsl_pkt4(uint32_t reg, uint32_t count) {
  return 0x40000000u | ombrel_kgsl_parity(reg) << 27 | reg << 8 | ombrel_kgsl_parity(count) << 7 | count;
}
static inline uint32_t ombrel_kgsl_pkt7(uint32_t opcode, uint32_t count) {
  return 0x70000000u | ombrel_kgsl_parity(opcode) << 23 | opcode << 16 | ombrel_kgsl_parity(count) << 15 | count;
}

#ifdef __cplusplus
}
#endif

#endif
