// Command streams: writers of command-processor packets into GPU-visible
// buffer objects, with the packet headers and the emission helpers every
// part of the driver uses.
//
// Recording checks nothing packet by packet: a stream that cannot grow keeps
// its first error and writes into a shared sink from then on; the error is
// read when recording ends.
#pragma once

#include <cassert>
#include <cstdarg>
#include <cstdint>
#include <threads.h>

#include <vulkan/vulkan.h>

#include "zelphi/common/zp_dev_info.h"
#include "zelphi/vulkan/ko_knl.h"

struct ko_device;
struct ko_suballoc_bo;
struct u_trace_context;
struct ko_crb;

enum ko_cs_mode : uint32_t {
  // Owns a chain of buffer objects; each finished run of words becomes an
  // entry.
  KO_CS_MODE_GROW = 0,
  // Writes into caller-given memory; never grows, makes no entries.
  KO_CS_MODE_EXTERNAL = 1,
  // A pool that sub-streams and data blocks are carved from; each piece goes
  // back to its caller as an entry.
  KO_CS_MODE_SUB_STREAM = 2,
};

// One run of words an indirect-buffer call or the kernel reads.
struct ko_cs_entry {
  const ko_bo *bo; // not owned
  uint32_t size;   // bytes
  uint32_t offset; // bytes from the buffer's start
};

// A data block carved from a pool.
struct ko_cs_memory {
  uint32_t *map;
  uint64_t iova;
  bool writeable;
};

// A block of packets that draw-state set-up refers to by address.
struct ko_draw_state {
  uint64_t iova;
  uint16_t size; // dwords
  bool writeable;
};

// One register write; a 64-bit value fills two consecutive registers, low
// word first.
struct ko_reg_value {
  uint32_t reg;
  uint64_t value;
  bool is_64;
};

// The buffer objects of one list (one reference each), and where writing
// stopped in it while the other list is current.
struct ko_bo_array {
  ko_bo **bos;
  uint32_t bo_count;
  uint32_t bo_capacity;
  uint32_t *start;
};

constexpr uint32_t KO_CS_MAX_COND_DEPTH = 5;
// The largest indirect buffer, in dwords.
constexpr uint32_t KO_CS_MAX_BO_DWORDS = 0xfffff;
// The sink of streams in error, in dwords: one emission into a stream in
// error must fit.
constexpr uint32_t KO_CS_FAIL_SINK_DWORDS = 0x10000 / 4;

extern uint32_t ko_cs_fail_sink[KO_CS_FAIL_SINK_DWORDS];

// Command-processor opcodes written here.
enum ko_cp_opcode : uint32_t {
  KO_CP_NOP = 0x10,
  KO_CP_WAIT_FOR_ME = 0x13,
  KO_CP_INDIRECT_BUFFER = 0x3f,
  KO_CP_COND_REG_EXEC = 0x47,
  KO_CP_CONTEXT_REG_BUNCH = 0x5c,
};

struct ko_cs {
  uint32_t *start;        // first word not yet cut into an entry
  uint32_t *cur;          // write position
  uint32_t *reserved_end; // end of the last reservation
  uint32_t *end;          // end of the current buffer's usable space
  const char *name;
  ko_device *device;
  ko_cs_mode mode;
  bool writeable; // which list is current; false: the read-only one
  uint32_t next_size; // dwords
  VkResult error;

  ko_cs_entry *entries;
  uint32_t entry_count;
  uint32_t entry_capacity;

  ko_bo_array read_only;
  ko_bo_array read_write;

  // The suballocation a pool made by ko_cs_init_suballoc lives in, and
  // whether the pool holds no reference of its own to it.
  ko_bo *refcount_bo;
  bool borrowed_bo;

  uint64_t external_iova; // of `start`, in external mode

  uint32_t cond_stack_depth;
  uint32_t cond_flags[KO_CS_MAX_COND_DEPTH];
  uint32_t *cond_dwords[KO_CS_MAX_COND_DEPTH];

  ko_crb *crb_open;

  // A register bunch of at most `max_regs` registers.
  ko_crb crb(uint32_t max_regs);
};

// Builds one context-register bunch: offset and value pairs after a header
// that is written when the bunch closes. Made only by ko_cs::crb.
struct ko_crb {
  ko_crb(ko_cs *cs, uint32_t max_regs);
  ko_crb(const ko_crb &) = delete;
  ko_crb &operator=(const ko_crb &) = delete;
  ~ko_crb();

  ko_crb &add(uint32_t reg, uint32_t value);
  ko_crb &add(const ko_reg_value &value);
  void close();

  ko_cs *cs;
  uint32_t opcode;
  uint32_t *header;
#ifndef NDEBUG
  uint32_t *limit;
#endif
};

// Packet headers.
inline uint32_t ko_packet_parity(uint32_t v) {
  return (0x9669u >> ((v ^ (v >> 4) ^ (v >> 8) ^ (v >> 12)) & 0xfu)) & 1u;
}

// A header whose fields do not fit is a fault of the driver's own code; it
// stops the process in every build rather than reach the GPU.
[[noreturn]] void ko_packet_header_fault(uint32_t type, uint32_t field, uint32_t count);

inline uint32_t ko_pkt4_hdr(uint32_t reg, uint32_t count) {
  if (reg > 0x7ffff || count < 1 || count > 0x7f) [[unlikely]]
    ko_packet_header_fault(4, reg, count);
  return 0x40000000u | ko_packet_parity(reg) << 27 | reg << 8 | ko_packet_parity(count) << 7 | count;
}

inline uint32_t ko_pkt7_hdr(uint32_t opcode, uint32_t count) {
  if (opcode > 0x7f || count > 0x7fff) [[unlikely]]
    ko_packet_header_fault(7, opcode, count);
  return 0x70000000u | ko_packet_parity(opcode) << 23 | opcode << 16 | ko_packet_parity(count) << 15 | count;
}

// Creation and release.
void ko_cs_init(ko_cs *cs, ko_device *dev, ko_cs_mode mode, uint32_t initial_size, const char *name);
void ko_cs_init_external(ko_cs *cs, ko_device *dev, uint32_t *start, uint32_t *end, uint64_t iova,
                         bool writeable);
void ko_cs_init_suballoc(ko_cs *cs, ko_device *dev, const ko_suballoc_bo *suballoc);
// The same for a pool released before its owner frees `suballoc`, whose
// reference then keeps the buffer alive: the pool takes none of its own.
void ko_cs_init_suballoc_borrowed(ko_cs *cs, ko_device *dev, const ko_suballoc_bo *suballoc);
void ko_cs_finish(ko_cs *cs);
void ko_cs_reset(ko_cs *cs);

// The buffer the write position lies in. A pool made from a suballocation
// writes into that suballocation until it has to grow into buffers of its own.
inline ko_bo *ko_cs_current_bo(const ko_cs *cs) {
  const ko_bo_array *list = cs->writeable ? &cs->read_write : &cs->read_only;
  if (list->bo_count) return list->bos[list->bo_count - 1];
  return cs->refcount_bo;
}

// Guarantees `n` free words; the first failure puts the stream in error.
VkResult ko_cs_reserve_space(ko_cs *cs, uint32_t n);

// Points a stream in error at the sink again.
[[gnu::cold]] void ko_cs_rewind_sink(ko_cs *cs);

// Always in line: every packet starts with it, and the common case is two
// tests and a store. The rare paths are calls, so that nothing of them is
// set up ahead.
[[gnu::always_inline]] inline void ko_cs_ensure_space(ko_cs *cs, uint32_t n) {
  if (cs->error != VK_SUCCESS) [[unlikely]] {
    ko_cs_rewind_sink(cs);
    return;
  }
  if (cs->mode != KO_CS_MODE_GROW) return;
  if (n <= uint32_t(cs->end - cs->cur) && cs->entry_count < cs->entry_capacity) [[likely]]
    cs->reserved_end = cs->cur + n;
  else
    ko_cs_reserve_space(cs, n);
}

inline void ko_cs_emit_dword(ko_cs *cs, uint32_t value) { *cs->cur++ = value; }

inline void ko_cs_emit_u64(ko_cs *cs, uint64_t value) {
  ko_cs_emit_dword(cs, uint32_t(value));
  ko_cs_emit_dword(cs, uint32_t(value >> 32));
}

inline void ko_cs_emit_pkt4(ko_cs *cs, uint32_t reg, uint32_t count) {
  ko_cs_ensure_space(cs, count + 1);
  ko_cs_emit_dword(cs, ko_pkt4_hdr(reg, count));
}

// Always in line: with a constant opcode the header's parity folds away, and
// a draw writes several such packets.
[[gnu::always_inline]] inline void ko_cs_emit_pkt7(ko_cs *cs, uint32_t opcode, uint32_t count) {
  ko_cs_ensure_space(cs, count + 1);
  ko_cs_emit_dword(cs, ko_pkt7_hdr(opcode, count));
}

inline void ko_cs_emit_reg_values(ko_cs *cs, const ko_reg_value &value) {
  ko_cs_emit_pkt4(cs, value.reg, value.is_64 ? 2 : 1);
  ko_cs_emit_dword(cs, uint32_t(value.value));
  if (value.is_64) ko_cs_emit_dword(cs, uint32_t(value.value >> 32));
}

// Register bunches are written in line: draws and pipelines emit many.
inline ko_crb ko_cs::crb(uint32_t max_regs) { return ko_crb(this, max_regs); }

inline ko_crb::ko_crb(ko_cs *stream, uint32_t max_regs) : cs(stream), opcode(KO_CP_CONTEXT_REG_BUNCH) {
  ko_cs_ensure_space(cs, 2 * max_regs + 1);
  header = cs->cur++;
#ifndef NDEBUG
  limit = cs->cur + 2 * max_regs;
#endif
  cs->crb_open = this;
}

inline ko_crb::~ko_crb() { close(); }

inline ko_crb &ko_crb::add(uint32_t reg, uint32_t value) {
  assert(header && cs->cur + 2 <= limit);
  ko_cs_emit_dword(cs, reg);
  ko_cs_emit_dword(cs, value);
  return *this;
}

inline ko_crb &ko_crb::add(const ko_reg_value &value) {
  add(value.reg, uint32_t(value.value));
  if (value.is_64) add(value.reg + 1, uint32_t(value.value >> 32));
  return *this;
}

inline void ko_crb::close() {
  if (!header) return;
  const uint32_t c = uint32_t(cs->cur - header - 1);
  if (opcode == KO_CP_CONTEXT_REG_BUNCH && c == 0)
    cs->cur = header;
  else
    *header = ko_pkt7_hdr(opcode, c);
  cs->crb_open = nullptr;
  header = nullptr;
}

// Entries and pieces.
inline void ko_cs_begin(ko_cs *) {}
void ko_cs_end(ko_cs *cs);
// 0 for a stream in error; the stream must have reserved space before.
uint64_t ko_cs_get_cur_iova(const ko_cs *cs);
// Appends the entries of `other` after closing the open chunk. The one
// failure (host memory) is returned without putting the stream in error.
VkResult ko_cs_add_entries(ko_cs *cs, const ko_cs *other);
void ko_cs_set_writeable(ko_cs *cs, bool writeable);

// `size` is a power of two: the sub-stream starts on a multiple of `size`
// dwords and holds `count` × `size` dwords.
VkResult ko_cs_begin_sub_stream_aligned(ko_cs *pool, uint32_t count, uint32_t size, ko_cs *sub);
ko_cs_entry ko_cs_end_sub_stream(ko_cs *pool, ko_cs *sub);
// `count` blocks of `size` dwords (a power of two), aligned to `size`.
VkResult ko_cs_alloc(ko_cs *pool, uint32_t count, uint32_t size, ko_cs_memory *out);

// A fixed-size draw state: `stream` writes straight into a block of `size`
// dwords carved from the pool.
ko_draw_state ko_cs_draw_state_begin(ko_cs *pool, ko_cs *stream, uint32_t size);
// The draw state of a sub-stream carved by ko_cs_begin_sub_stream_aligned.
ko_draw_state ko_cs_draw_state_end(ko_cs *pool, ko_cs *sub);

void ko_cs_call_entry(ko_cs *cs, const ko_cs_entry *entry);
void ko_cs_call_stream(ko_cs *cs, const ko_cs *other);

// Conditional blocks (grow-mode streams): the command processor skips the
// block unless the condition the flag word selects holds.
void ko_cs_cond_begin(ko_cs *cs, uint32_t flags);
void ko_cs_cond_end(ko_cs *cs);

// Copies `count` words into a no-op packet, aligned to `align` dwords on the
// GPU; returns their GPU address, 0 for a stream in error. Data and padding
// beyond one packet's 0x7fff words put the stream in error.
uint64_t ko_cs_emit_data_nop(ko_cs *cs, const uint32_t *data, uint32_t count, uint32_t align);
void ko_cs_emit_debug_string(ko_cs *cs, const char *text, int length);

// Trace-point markers in no-op packets; the context is not used.
void ko_cs_trace_start(u_trace_context *utctx, ko_cs *cs, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void ko_cs_trace_end(u_trace_context *utctx, ko_cs *cs, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void ko_cs_trace_singular(u_trace_context *utctx, ko_cs *cs, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Command-processor scratch register `index`.
template <chip CHIP> inline ko_reg_value ko_scratch_reg(uint32_t index, uint32_t value) {
  return {(CHIP == A8XX ? 0x82au : 0x883u) + index, value, false};
}

// Breadcrumbs: nothing in this system starts a breadcrumb context, so no
// breadcrumb packets are ever written.
struct ko_breadcrumbs_context {
  thrd_t thread;
  bool stop;
};

void ko_breadcrumbs_init(ko_device *dev);
void ko_breadcrumbs_finish(ko_device *dev);
