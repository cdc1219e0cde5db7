// The simulated GPU: a worker thread that runs each context's queued work in
// order once its sync points are met, a command processor that decodes the
// packets of every indirect buffer, retirement with its events, and the
// inspection interface for tests.
#include "compute.h"
#include "lrz.h"
#include "binning.h"
#include "threads.h"
#include "gmem.h"
#include "draw.h"
#include "sim.h"
#include "stream_out.h"
#include "ubwc.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace ksim {

namespace {

constexpr uint32_t max_ib_depth = 8;
constexpr uint32_t cp_mem_poll = 0x3c;
constexpr uint32_t cp_mem_write = 0x3d;
constexpr uint32_t cp_reg_to_mem = 0x3e;
constexpr uint32_t cp_indirect_buffer = 0x3f;
constexpr uint32_t cp_mem_cond = 0x44;
constexpr uint32_t cp_cond_write5 = 0x45;
constexpr uint32_t cp_event_write = 0x46;
constexpr uint32_t event_blit = 0x1e;
constexpr uint32_t event_sample_count = 0x15;
constexpr uint32_t event_lrz_clear = 0x25;
constexpr uint32_t cp_mem_to_mem = 0x73;
constexpr uint32_t mem_to_mem_double = 1u << 29;
// Bits 30 and 31 ask the command processor to wait for earlier writes and
// reads, which an in-order simulation always has done.
constexpr uint32_t mem_to_mem_waits = 3u << 30;
constexpr uint32_t reg_to_mem_64 = 1u << 30;
constexpr uint32_t cp_memcpy = 0x75;
constexpr uint32_t cp_set_draw_state = 0x43;
constexpr uint32_t draw_state_disable = 1u << 17, draw_state_disable_all = 1u << 18;
// Size, dirty, disable, disable-all, the three render-mode enables and the
// group id: the fields an entry may carry.
constexpr uint32_t draw_state_fields = 0x3f77ffff;
constexpr uint32_t cp_reg_test = 0x39;
constexpr uint32_t cp_cond_exec = 0x47;
constexpr uint32_t cp_set_marker = 0x65;
constexpr uint32_t cp_draw_auto = 0x24, cp_draw_indirect_multi = 0x2a, cp_draw_indx_offset = 0x38;
// Where the pipes' visibility state sits: the binning pass fills it, or the
// stream writes it when no binning pass runs.
constexpr uint32_t cp_vsc_state = 0x0c38, vsc_pipes = 32;

// The render modes the markers set, as the bits that the render-mode test of
// conditional execution and the draw-state enables name.
enum render_mode : uint32_t { mode_none = 0, mode_binning = 1, mode_tiled = 2, mode_direct = 4, mode_compute = 8 };

const char *mode_name(uint32_t m) {
  switch (m) {
  case mode_binning: return "the binning pass";
  case mode_tiled: return "tile-memory rendering";
  case mode_direct: return "direct rendering";
  case mode_compute: return "compute";
  default: return "no render mode";
  }
}
constexpr size_t history_limit = 256;
constexpr size_t record_word_limit = 1u << 22;

bool log_faults() {
  const char *v = getenv("OMBREL_KGSL_LOG");
  return v && strcmp(v, "1") == 0;
}

void signal_fd(int fd) {
  uint64_t one = 1;
  (void)!write(fd, &one, sizeof one);
  ksim_libc()->close(fd);
}

// Reads or writes GPU memory inside one object; false with a reason for an
// access that the GPU's page tables would refuse.
bool object_rw(const gpu_object &o, uint64_t off, uint8_t *buf, uint64_t n, bool write, std::string &why) {
  if (!o.is_virtual) {
    if (write && (o.flags & KGSL_ABI_MEMFLAGS_GPU_READ_ONLY)) {
      why = "write to GPU read-only object " + std::to_string(o.id);
      return false;
    }
    if (write)
      memcpy(o.map + off, buf, n);
    else
      memcpy(buf, o.map + off, n);
    return true;
  }
  while (n) {
    auto it = o.binds.upper_bound(off);
    uint64_t piece;
    if (it != o.binds.begin() && std::prev(it)->first + std::prev(it)->second.length > off) {
      const gpu_object::binding &b = std::prev(it)->second;
      uint64_t within = off - std::prev(it)->first;
      piece = std::min(n, b.length - within);
      if (!object_rw(*b.child, b.child_offset + within, buf, piece, write, why)) return false;
    } else {
      piece = std::min(n, (it == o.binds.end() ? o.size : it->first) - off);
      if (o.flags & KGSL_ABI_MEMFLAGS_VIRTUAL_NO_ZERO) {
        why = "access to an unbound page of virtual object " + std::to_string(o.id);
        return false;
      }
      if (!write) memset(buf, 0, piece);
    }
    off += piece;
    buf += piece;
    n -= piece;
  }
  return true;
}

// Null for an event whose effect the simulator carries out, or that has
// none here: cache maintenance (every access is coherent, so the LRZ flush
// and invalidate too), the ends of work (it runs in order), the set-up of
// binning and the shading rate, the LRZ clear (lrz.cpp), and the starts and
// stops of the statistics counters (carried out by the command processor).
// Else what the event does.
const char *unmodelled_event(uint32_t event) {
  switch (event) {
  case 0x01: case 0x04: case 0x16: case 0x18: case 0x19: case 0x1a: case 0x1c: case 0x1d:
  case 0x20: case 0x21: case 0x28: case 0x31: case 0x33: case 0x35: case 0x36: case 0x3f:
  case 0x0b: case 0x0c: case 0x0d: case 0x0e: case 0x0f: case 0x10: case 0x24: case 0x25:
  case 0x26: case 0x29: case 0x2c: case 0x2d:
    return nullptr;
  // The blit event, run where the event is written, and the end of a group
  // of blits, which run in order here.
  case 0x1e: case 0x1f:
    return nullptr;
  // Stream output's statistics and flushes (stream_out.cpp).
  case 0x09: case 0x11: case 0x12: case 0x13: case 0x14:
    return nullptr;
  // The sample count, of what the render backend counted.
  case 0x15: return nullptr;
  default: return "unknown";
  }
}

struct command_processor {
  state &s;
  record &rec;
  std::string fault;
  uint32_t chip_id = 0;
  compute_state compute;
  cp_state cp{};
  uint64_t skip = 0; // dwords after the current packet a false condition skips

  bool fail(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (fault.empty()) {
      char text[sizeof(ombrel_kgsl_submission::fault)];
      va_list ap;
      va_start(ap, fmt);
      vsnprintf(text, sizeof text, fmt, ap);
      va_end(ap);
      fault = text;
    }
    return false;
  }

  bool access(uint64_t address, void *buf, uint64_t bytes, bool write) {
    std::string why;
    return gpu_access(s, address, buf, bytes, write, why) || fail("%s", why.c_str());
  }

  // The sample count: without an address to the address registers; with
  // one (bit 12), or 16 bytes after it adding the difference from the count
  // at the address to the word 8 bytes after it (bits 12-14).
  bool sample_count(const uint32_t *payload, uint32_t count, uint64_t at) {
    uint64_t n = cp.samples_passed;
    if (count == 1)
      return access(compute.reg(0x8927) | (uint64_t)compute.reg(0x8928) << 32, &n, 8, true);
    const uint32_t form = payload[0] & ~0xffu;
    if (count < 3 || (form != 0x1000 && form != 0x7000))
      return fail("sample-count event 0x%08x with %u dwords at 0x%llx is not modelled", payload[0], count,
                  (unsigned long long)at);
    const uint64_t dst = payload[1] | (uint64_t)payload[2] << 32;
    if (form == 0x1000) return access(dst, &n, 8, true);
    uint64_t begin = 0, sum = 0;
    if (!access(dst, &begin, 8, false) || !access(dst + 8, &sum, 8, false)) return false;
    sum += n - begin;
    return access(dst + 16, &n, 8, true) && access(dst + 8, &sum, 8, true);
  }

  // Starts (odd events) and stops of the statistics counters: the vertex
  // stages' (0x0b, 0x0c), fragment invocations (0x0d, 0x0e), compute
  // invocations (0x0f, 0x10).
  void statistics_event(uint32_t event) {
    if (event < 0x0b || event > 0x10) return;
    const uint32_t group = 1u << ((event - 0x0b) / 2);
    if (event & 1)
      compute.statistics_on |= group;
    else
      compute.statistics_on &= ~group;
  }

  void note(uint32_t type, uint32_t code, uint32_t count, uint32_t depth, uint64_t at, const uint32_t *payload) {
    if (rec.words.size() + count > record_word_limit) return;
    rec.packets.push_back({type, code, count, depth, at, rec.words.size()});
    rec.words.insert(rec.words.end(), payload, payload + count);
  }

  bool run(uint64_t address, uint64_t dwords, uint32_t depth) {
    if (depth > max_ib_depth) return fail("indirect buffers nested deeper than %u at 0x%llx", max_ib_depth,
                                          (unsigned long long)address);
    if (dwords > max_ib_dwords) return fail("indirect buffer of %llu dwords at 0x%llx", (unsigned long long)dwords,
                                            (unsigned long long)address);
    if (dwords == 0) return true;
    if (address & 3) return fail("unaligned indirect buffer at 0x%llx", (unsigned long long)address);
    std::vector<uint32_t> w(dwords);
    if (!access(address, w.data(), dwords * 4, false)) return false;
    for (uint64_t p = 0; p < dwords;) {
      uint32_t h = w[p], type = h >> 28, code = 0, count = 0;
      uint64_t at = address + 4 * p;
      bool ok = false;
      if (type == 4) {
        code = (h >> 8) & 0x7ffff;
        count = h & 0x7f;
        ok = count && ((h >> 27) & 1) == ombrel_kgsl_parity(code) && ((h >> 7) & 1) == ombrel_kgsl_parity(count);
      } else if (type == 7) {
        code = (h >> 16) & 0x7f;
        count = h & 0x7fff;
        ok = !(h & 0x0f000000) && ((h >> 23) & 1) == ombrel_kgsl_parity(code) &&
             ((h >> 15) & 1) == ombrel_kgsl_parity(count);
      }
      if (!ok) return fail("malformed packet header 0x%08x at 0x%llx", h, (unsigned long long)at);
      if (count > dwords - p - 1)
        return fail("packet 0x%08x at 0x%llx runs past the end of its buffer", h, (unsigned long long)at);
      const uint32_t *payload = &w[p + 1];
      note(type, code, count, depth, at, payload);
      if (type == 4)
        for (uint32_t i = 0; i < count; i++) compute.set_reg(code + i, payload[i]);
      if (type == 7 && !opcode(code, payload, count, depth, at)) return false;
      p += 1 + count;
      if (skip > dwords - p)
        return fail("condition at 0x%llx skips past the end of its buffer", (unsigned long long)at);
      p += skip;
      skip = 0;
    }
    return true;
  }

  bool opcode(uint32_t op, const uint32_t *payload, uint32_t count, uint32_t depth, uint64_t at) {
    switch (op) {
    case cp_indirect_buffer:
      if (count < 3) return fail("indirect-buffer call with %u dwords at 0x%llx", count, (unsigned long long)at);
      return run(payload[0] | (uint64_t)payload[1] << 32, payload[2], depth + 1);
    case cp_mem_write: {
      if (count < 3) return fail("memory write with %u dwords at 0x%llx", count, (unsigned long long)at);
      uint64_t dst = payload[0] | (uint64_t)payload[1] << 32;
      if (dst & 3) return fail("unaligned memory write to 0x%llx", (unsigned long long)dst);
      return access(dst, const_cast<uint32_t *>(payload + 2), 4ull * (count - 2), true);
    }
    case cp_event_write: {
      if (!count) return fail("event write without an event at 0x%llx", (unsigned long long)at);
      {
        bool done = true;
        std::string why;
        if (thread_event(cp, payload, count, at, done, why)) return done || fail("%s", why.c_str());
      }
      if (const char *what = unmodelled_event(payload[0] & 0xff))
        return fail("event 0x%02x (%s) at 0x%llx is not modelled", payload[0] & 0xff, what, (unsigned long long)at);
      if ((payload[0] & 0xff) == event_sample_count) return sample_count(payload, count, at);
      if (std::string why; is_stream_out_event(payload[0] & 0xff) &&
                           !stream_out_event(s, compute, chip_id, payload[0] & 0xff, why))
        return fail("event 0x%02x at 0x%llx: %s", payload[0] & 0xff, (unsigned long long)at, why.c_str());
      statistics_event(payload[0] & 0xff);
      // The forms with an address write the always-on counter (A6XX bit 30,
      // A7XX and later bits 20-21) or the given value; the bit-24 forms
      // address on-chip memory and write nothing here.
      if ((payload[0] & 0xff) == event_blit) {
        std::string why;
        return run_event_blit(compute, s, chip_id, at, why) || fail("%s", why.c_str());
      }
      if ((payload[0] & 0xff) == event_lrz_clear) {
        std::string why;
        if (!lrz_clear_event(s, compute, chip_id, at, why)) return fail("%s", why.c_str());
      }
      if (count < 3 || (payload[0] & 0x01000000)) return true;
      uint64_t dst = payload[1] | (uint64_t)payload[2] << 32;
      if (payload[0] & 0x40300000) {
        uint64_t ticks = gpu_ticks();
        return access(dst, &ticks, sizeof ticks, true);
      }
      return count < 4 || access(dst, const_cast<uint32_t *>(payload + 3), 4, true);
    }
    case cp_mem_to_mem: {
      // dst = ±src1 [± src2 [± src3]] in 32 or (bit 29) 64 bits; bits 0-2
      // negate the sources.
      if (count != 5 && count != 7 && count != 9)
        return fail("memory-to-memory packet with %u dwords at 0x%llx", count, (unsigned long long)at);
      const uint32_t control = payload[0];
      if (control & ~(mem_to_mem_double | mem_to_mem_waits | 7u))
        return fail("memory-to-memory flags 0x%08x at 0x%llx are not simulated", control, (unsigned long long)at);
      const uint32_t bytes = control & mem_to_mem_double ? 8 : 4;
      uint64_t result = 0;
      for (uint32_t i = 0; 3 + 2 * i < count; i++) {
        uint64_t word = 0;
        if (!access(payload[3 + 2 * i] | (uint64_t)payload[4 + 2 * i] << 32, &word, bytes, false)) return false;
        result += control & (1u << i) ? 0 - word : word;
      }
      return access(payload[1] | (uint64_t)payload[2] << 32, &result, bytes, true);
    }
    case cp_reg_to_mem: {
      // Registers from the register file into memory: bits 18-29 count the
      // dwords (0: one, or two with the 64-bit bit 30); the always-on
      // counter reads the simulated clock.
      if (count < 3) return fail("register-to-memory packet with %u dwords at 0x%llx", count, (unsigned long long)at);
      const uint32_t reg = payload[0] & 0x3ffff;
      uint32_t n = (payload[0] >> 18) & 0xfff;
      if (n == 0) n = payload[0] & reg_to_mem_64 ? 2 : 1;
      const uint32_t aon = generation_of(chip_id) == 8 ? 0x8e7 : 0x980;
      const uint64_t ticks = aon_ticks();
      std::vector<uint32_t> values(n);
      for (uint32_t i = 0; i < n; i++) {
        const uint32_t r = reg + i;
        values[i] = r == aon ? uint32_t(ticks) : r == aon + 1 ? uint32_t(ticks >> 32) : compute.reg(r);
      }
      const uint64_t dst = payload[1] | (uint64_t)payload[2] << 32;
      if (dst & 3) return fail("unaligned register-to-memory write to 0x%llx", (unsigned long long)dst);
      return access(dst, values.data(), 4ull * n, true);
    }
    case cp_mem_cond: {
      // The next dwords run only while the 32-bit word at the address is
      // nonzero.
      if (count != 6) return fail("memory condition with %u dwords at 0x%llx", count, (unsigned long long)at);
      uint32_t word = 0;
      if (!access(payload[0] | (uint64_t)payload[1] << 32, &word, 4, false)) return false;
      if (!word) skip = payload[5];
      return true;
    }
    case cp_set_draw_state:
      return set_draw_states(payload, count, at);
    case cp_cond_exec:
      return cond_exec(payload, count, at);
    case cp_reg_test:
      return reg_test(payload, count, at);
    case cp_set_marker:
      return set_marker(payload, count, at);
    case cp_draw_auto:
    case cp_draw_indirect_multi:
    case cp_draw_indx_offset:
      return run_draw_states(at, depth) && draw(op, payload, count, at);
    case cp_mem_poll:
      return poll(payload, count, at);
    case cp_cond_write5:
      return cond_write(payload, count, at);
    case cp_memcpy: {
      if (count < 5) return fail("memory copy with %u dwords at 0x%llx", count, (unsigned long long)at);
      uint64_t src = payload[1] | (uint64_t)payload[2] << 32, dst = payload[3] | (uint64_t)payload[4] << 32;
      std::vector<uint8_t> data(4ull * payload[0]);
      return access(src, data.data(), data.size(), false) && access(dst, data.data(), data.size(), true);
    }
    case 0x35: // the tessellated draws' subdraw size, in control points
      if (count != 1) return fail("subdraw size with %u dwords at 0x%llx", count, (unsigned long long)at);
      compute.subdraw_vertices = payload[0];
      return true;
    case 0x10: // no-op: data and text
    case 0x12: // waits: the simulated command processor runs in order and
    case 0x13: // every access is coherent
    case 0x26:
    case 0x59:
    case 0x3a: // cache invalidation
    case 0x1c: // preemption set-up: nothing preempts a simulated context
    case 0x55:
    case 0x19: // draw predication and bin set-up, which only draws read
    case 0x1a:
    case 0x1d:
    case 0x23:
    case 0x49:
    case 0x4e:
    case 0x63:
      return true;
    case 0x14: // the command-processor threads: timestamp waits, thread
    case 0x17: // control, the end-of-visibility wait, the resource list
    case 0x1b:
    case 0x18: {
      std::string why;
      return thread_packet(cp, op, payload, count, at, skip, why) || fail("%s", why.c_str());
    }
    case 0x2e: // the visibility-stream unit: a bin's stream data, the
    case 0x56: // stream addresses, the visibility override
    case 0x64: {
      std::string why;
      return vsc_packet(cp, op, payload, count, at, why) || fail("%s", why.c_str());
    }
    case 0x6d:
      // A register write from the command processor: {2, 4 or 8, register,
      // value}.
      if (count != 3 || (payload[0] != 2 && payload[0] != 4 && payload[0] != 8))
        return fail("register write 0x6d with %u dwords at 0x%llx is not modelled", count, (unsigned long long)at);
      compute.set_reg(payload[1] & 0x3ffff, payload[2]);
      return true;
    default: {
      std::string why;
      if (!compute.packet(s, chip_id, op, payload, count, at, why)) return fail("%s", why.c_str());
      return true;
    }
    }
  }

  // A set-draw-state packet replaces, disables or (disable-all) drops groups
  // by id. An enabled group's words must lie in a live object when it is
  // set; they are read again at every draw that runs it.
  bool set_draw_states(const uint32_t *payload, uint32_t count, uint64_t at) {
    if (count % 3) return fail("draw-state packet with %u dwords at 0x%llx", count, (unsigned long long)at);
    for (uint32_t i = 0; i < count; i += 3) {
      const uint32_t control = payload[i], words = control & 0xffff, id = (control >> 24) & 0x3f;
      if (control & ~draw_state_fields)
        return fail("draw-state entry 0x%08x at 0x%llx: bits 0x%08x are not modelled", control,
                    (unsigned long long)at, control & ~draw_state_fields);
      if (control & draw_state_disable_all) {
        cp.groups.clear();
        continue;
      }
      if ((control & draw_state_disable) || words == 0) {
        cp.groups.erase(id);
        continue;
      }
      const uint64_t address = payload[i + 1] | (uint64_t)payload[i + 2] << 32;
      std::vector<uint32_t> group(words);
      std::string why;
      if (!gpu_access(s, address, group.data(), 4ull * words, false, why))
        return fail("draw-state group %u at 0x%llx: %s", id, (unsigned long long)at, why.c_str());
      cp.groups[id] = {control, address};
    }
    return true;
  }

  // Before a draw the command processor runs every group enabled for the
  // render mode it is in (bits 20, 21 and 22: binning, tile memory, direct).
  bool run_draw_states(uint64_t at, uint32_t depth) {
    if (cp.groups.empty()) return true;
    const uint32_t enable = cp.render_mode == mode_binning ? 1u << 20
                            : cp.render_mode == mode_tiled ? 1u << 21
                            : cp.render_mode == mode_direct ? 1u << 22
                                                            : 0;
    if (!enable)
      return fail("draw at 0x%llx with draw-state groups in %s", (unsigned long long)at, mode_name(cp.render_mode));
    const auto groups = cp.groups; // a group may set groups itself
    for (const auto &[id, g] : groups) {
      if (!(g.control & enable)) continue;
      if (!run(g.address, g.control & 0xffff, depth + 1)) {
        const std::string inner = fault;
        fault.clear();
        return fail("draw-state group %u of the draw at 0x%llx: %s", id, (unsigned long long)at, inner.c_str());
      }
    }
    return true;
  }

  // Draws run in direct rendering, or in a bin into tile memory; the
  // binning pass runs their position and coverage into the visibility
  // streams and shades nothing.
  bool draw(uint32_t op, const uint32_t *payload, uint32_t count, uint64_t at) {
    std::string why;
    switch (cp.render_mode) {
    case mode_binning:
      return binning_draw(s, compute, cp, chip_id, op, payload, count, at, why) || fail("%s", why.c_str());
    case mode_tiled:
      return bin_draw(s, compute, cp, chip_id, op, payload, count, at, why) || fail("%s", why.c_str());
    case mode_direct:
      return draw_packet(s, compute, chip_id, cp.samples_passed, op, payload, count, at, why) ||
             fail("%s", why.c_str());
    default:
      return fail("draw at 0x%llx in %s", (unsigned long long)at, mode_name(cp.render_mode));
    }
  }

  // Conditional execution: the next payload[1] dwords run only when the
  // condition holds. Bits 31-28 select the test: 1 a predicate bit (bits
  // 22-18), 3 the render mode (bit 25 binning, 26 tile memory, 27 direct),
  // 5 the command-processor thread (25 the binning thread, 26 the rendering
  // one, 27 a third). This in-order processor plays the first two, one after
  // the other, so a block that names either runs. The three-dword form
  // compares two on-chip timestamps (threads.h).
  bool cond_exec(const uint32_t *payload, uint32_t count, uint64_t at) {
    if (count == 3) {
      std::string why;
      return thread_packet(cp, cp_cond_exec, payload, count, at, skip, why) || fail("%s", why.c_str());
    }
    if (count != 2)
      return fail("conditional execution with %u dwords (condition 0x%08x) at 0x%llx is not modelled", count,
                  count ? payload[0] : 0, (unsigned long long)at);
    const uint32_t c = payload[0];
    bool taken = false;
    switch (c >> 28) {
    case 1: {
      // Bit 23 asks both threads to test it, which they do alike here.
      if (c & 0x0f03ffff) break;
      const uint32_t bit = (c >> 18) & 0x1f;
      if (!((cp.predicates_known >> bit) & 1))
        return fail("conditional execution at 0x%llx tests predicate bit %u, which no register test has set",
                    (unsigned long long)at, bit);
      taken = (cp.predicates >> bit) & 1;
      skip = taken ? 0 : payload[1];
      return true;
    }
    case 3:
      if (c & 0x01ffffff) break;
      if (cp.render_mode == mode_none || cp.render_mode == mode_compute)
        return fail("render-mode condition 0x%08x at 0x%llx in %s", c, (unsigned long long)at,
                    mode_name(cp.render_mode));
      taken = (c >> 25) & cp.render_mode;
      skip = taken ? 0 : payload[1];
      return true;
    case 5:
      if ((c & 0x01ffffff) || !(c & 0x06000000)) break;
      return true;
    default:
      break;
    }
    return fail("condition 0x%08x of conditional execution at 0x%llx is not modelled", c, (unsigned long long)at);
  }

  // A register test sets a predicate bit: the one-dword form from bit
  // 24-20 of the register in bits 17-0 (bit 18: the visibility state of the
  // pipe numbered there) into predicate bit 0, or bit 1 with bit 26; the
  // three-dword form 0x82000000 sets the predicate bits under a mask.
  bool reg_test(const uint32_t *payload, uint32_t count, uint64_t at) {
    if (count == 3 && payload[0] == 0x82000000) {
      const uint32_t mask = payload[1];
      cp.predicates = (cp.predicates & ~(uint64_t)mask) | (payload[2] & mask);
      cp.predicates_known |= mask;
      return true;
    }
    if (count != 1 || (payload[0] & 0xf8080000))
      return fail("register test 0x%08x with %u dwords at 0x%llx is not modelled", count ? payload[0] : 0, count,
                  (unsigned long long)at);
    const uint32_t w = payload[0];
    const uint32_t reg = (w & 0x3ffff) + (w & 0x40000 ? cp_vsc_state : 0);
    if (reg >= cp_vsc_state && reg < cp_vsc_state + vsc_pipes) {
      std::string why;
      if (!thread_reads_visibility(cp, "a register test of a pipe's visibility state", at, why))
        return fail("%s", why.c_str());
    }
    auto it = compute.regs.find(reg);
    if (it == compute.regs.end()) {
      const bool vsc = reg >= cp_vsc_state && reg < cp_vsc_state + vsc_pipes;
      return fail("register test at 0x%llx of register 0x%x, which nothing has written%s", (unsigned long long)at,
                  reg, vsc ? " (the visibility state of a pipe before any binning pass)" : "");
    }
    const uint32_t dst = w & 0x04000000 ? 1 : 0;
    const uint64_t bit = (it->second >> ((w >> 20) & 0x1f)) & 1;
    cp.predicates = (cp.predicates & ~(1ull << dst)) | bit << dst;
    cp.predicates_known |= 1ull << dst;
    return true;
  }

  // A marker names what the stream does next; its low four bits set the
  // render mode: 1 direct rendering, 2 the binning pass, 4 to 6 a bin in
  // tile memory (its draws, their end, its stores), 8 compute; 0 (flags
  // alone), 7 (end of a bin) and 0xf (end of the binning thread's part)
  // keep it. Bit 4 (bit 7 on A8XX) marks tile-memory use; bits 9 to 11
  // are workaround flags.
  bool set_marker(const uint32_t *payload, uint32_t count, uint64_t at) {
    if (count != 1) return fail("marker with %u dwords at 0x%llx", count, (unsigned long long)at);
    const uint32_t v = payload[0], gmem_flag = generation_of(chip_id) == 8 ? 0x80 : 0x10;
    if (!(v & ~(0xfu | gmem_flag | 0xe00u))) {
      switch (v & 0xf) {
      case 0: case 7: case 0xf: return true;
      case 1: cp.render_mode = mode_direct; return true;
      case 2:
        cp.render_mode = mode_binning;
        binning_begin(cp, compute);
        thread_wrote_visibility(cp);
        if (cp.threads.on == thread_bv) s.concurrent_binning_passes++;
        return true;
      case 4: case 5: case 6: cp.render_mode = mode_tiled; return true;
      case 8: cp.render_mode = mode_compute; return true;
      default: break;
      }
    }
    return fail("marker 0x%x at 0x%llx is not modelled", v, (unsigned long long)at);
  }

  // A conditional write: when a register (bit 4 clear) or memory word
  // compares as the function's bits 0-2 say with the reference under the
  // mask, bit 8 writes the last dword to the address.
  bool cond_write(const uint32_t *payload, uint32_t count, uint64_t at) {
    if (count != 8) return fail("conditional write with %u dwords at 0x%llx", count, (unsigned long long)at);
    const uint32_t fn = payload[0];
    uint32_t word = 0;
    if (fn & 0x10) {
      if (!access(payload[1] | (uint64_t)payload[2] << 32, &word, 4, false)) return false;
    } else {
      word = compute.reg(payload[1] & 0x3ffff);
    }
    if (!(fn & 0x100) || !compare(fn & 7, word & payload[4], payload[3])) return true;
    const uint64_t dst = payload[5] | (uint64_t)payload[6] << 32;
    if (dst & 3) return fail("unaligned conditional write to 0x%llx", (unsigned long long)dst);
    return access(dst, const_cast<uint32_t *>(payload + 7), 4, true);
  }

  static bool compare(uint32_t fn, uint32_t v, uint32_t ref) {
    switch (fn) {
    case 1: return v < ref;
    case 2: return v <= ref;
    case 3: return v == ref;
    case 4: return v != ref;
    case 5: return v >= ref;
    case 6: return v > ref;
    default: return true;
    }
  }

  // A wait on a memory word (bit 4 of the function; bits 0-2 the compare:
  // 1 <, 2 <=, 3 ==, 4 !=, 5 >=, 6 >). Nothing else writes memory while a
  // submission runs, so a condition that does not hold now never will: the
  // context faults instead of hanging. Register polls and the on-chip
  // memory of bit 5 are not simulated and pass.
  bool poll(const uint32_t *payload, uint32_t count, uint64_t at) {
    if (count < 6) return fail("memory poll with %u dwords at 0x%llx", count, (unsigned long long)at);
    const uint32_t fn = payload[0];
    if ((fn & 0x30) != 0x10) return true;
    const uint64_t address = payload[1] | (uint64_t)payload[2] << 32;
    uint32_t word = 0;
    if (!access(address, &word, 4, false)) return false;
    if (compare(fn & 7, word & payload[4], payload[3])) return true;
    return fail("memory poll at 0x%llx never ends: word 0x%08x at 0x%llx (mask 0x%08x), function %u, reference 0x%08x",
                (unsigned long long)at, word, (unsigned long long)address, payload[4], fn & 7, payload[3]);
  }
};

void unbind(gpu_object &t, uint64_t off, uint64_t length) {
  uint64_t end = off + length;
  auto it = t.binds.lower_bound(off);
  if (it != t.binds.begin() && std::prev(it)->first + std::prev(it)->second.length > off) --it;
  while (it != t.binds.end() && it->first < end) {
    uint64_t start = it->first, stop = start + it->second.length;
    gpu_object::binding b = it->second;
    it = t.binds.erase(it);
    if (start < off) t.binds[start] = {off - start, b.child, b.child_offset};
    if (stop > end) t.binds[end] = {stop - end, b.child, b.child_offset + (end - start)};
  }
}

void run_job(state &s, context &c, job &j, record &rec) {
  if (c.faulted) return;
  rec.executed = true;
  uint64_t started = gpu_ticks();
  struct timespec wall;
  clock_gettime(CLOCK_REALTIME, &wall);
  command_processor cp{s, rec, {}, c.chip_id, {}};
  s.running = &j;
  if (c.gmem.size() != c.gpu.gmem_size) c.gmem.assign(c.gpu.gmem_size, 0);
  s.gmem = &c.gmem;
  cp.compute.regs = std::move(c.regs);
  cp.cp = std::move(c.cp);
  // A submission starts on both threads, the previous one having drained
  // them.
  cp.cp.threads.on = 3;
  cp.cp.threads.unseen_visibility = cp.cp.threads.visibility_done = 0;
  cp.compute.gpu = c.gpu;
  cp.compute.statistics_on = cp.cp.statistics_on;
  cp.compute.stream_out = cp.cp.stream_out;
  bool ok = true;
  for (auto &[address, bytes] : j.ibs)
    if (!(ok = cp.run(address, bytes / 4, 1))) break;
  if (ok)
    for (bind_job &b : j.binds)
      for (const bind_op &op : b.ops) apply_bind(*b.target, op);
  cp.cp.statistics_on = cp.compute.statistics_on;
  cp.cp.stream_out = cp.compute.stream_out;
  c.regs = std::move(cp.compute.regs);
  c.cp = std::move(cp.cp);
  rec.regs.assign(c.regs.begin(), c.regs.end());
  if (!ok) {
    c.faulted = true;
    c.reset_status = KGSL_ABI_RESET_GUILTY;
    rec.faulted = true;
    rec.fault = cp.fault;
    if (log_faults())
      fprintf(stderr, "ombrel kgsl: context %u timestamp %u faulted: %s\n", c.id, j.timestamp, cp.fault.c_str());
  }
  if (j.profiling_address) {
    kgsl_abi_profiling_buffer p = {(uint64_t)wall.tv_sec, (uint64_t)wall.tv_nsec, j.queued_ticks, started, gpu_ticks()};
    cp.access(j.profiling_address, &p, sizeof p, true);
  }
  s.running = nullptr;
  s.gmem = nullptr;
}

bool deps_ready(state &s, job &j, std::vector<int> &waits) {
  bool ready = true;
  for (const dependency &d : j.deps) {
    if (d.fence) {
      struct pollfd p = {d.fd, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) {
        waits.push_back(d.fd);
        ready = false;
      }
    } else {
      auto it = s.contexts.find(d.context_id);
      if (it != s.contexts.end() && !ts_at_or_after(it->second->retired, d.timestamp)) ready = false;
    }
  }
  return ready;
}

void finish_context(context &c) {
  for (auto &[ts, fd] : c.events) signal_fd(fd);
  c.events.clear();
}

// Runs and retires whatever can go; true when anything retired.
bool pump(state &s, std::vector<int> &waits) {
  if (s.hold) return false;
  bool progress = false;
  for (auto it = s.contexts.begin(); it != s.contexts.end();) {
    context &c = *it->second;
    while (!c.queue.empty()) {
      job &j = *c.queue.front();
      if (!c.faulted && !deps_ready(s, j, waits)) break;
      record rec;
      rec.context_id = c.id;
      rec.timestamp = j.timestamp;
      rec.sync_count = uint32_t(j.deps.size());
      rec.sync_type = !j.deps.empty() && j.deps[0].fence ? KGSL_ABI_SYNC_FENCE : KGSL_ABI_SYNC_TIMESTAMP;
      run_job(s, c, j, rec);
      c.retired = j.timestamp;
      c.queue.pop_front();
      retire_signal_events(c);
      s.history.push_back(std::move(rec));
      if (s.history.size() > history_limit) s.history.pop_front();
      release_freed(s);
      progress = true;
    }
    if (c.detached && c.queue.empty()) {
      finish_context(c);
      it = s.contexts.erase(it);
    } else {
      ++it;
    }
  }
  if (progress) s.retired_cv.notify_all();
  return progress;
}

void worker_main() {
  state &s = sim();
  std::unique_lock<std::mutex> g(s.m);
  for (;;) {
    std::vector<int> waits;
    while (pump(s, waits)) waits.clear();
    std::vector<struct pollfd> fds = {{s.wake_fd, POLLIN, 0}};
    for (int fd : waits) fds.push_back({fd, POLLIN, 0});
    g.unlock();
    poll(fds.data(), fds.size(), -1);
    uint64_t v;
    (void)!read(fds[0].fd, &v, sizeof v);
    g.lock();
  }
}

} // namespace

job::~job() {
  for (const dependency &d : deps)
    if (d.fd >= 0) ksim_libc()->close(d.fd);
}

bool gpu_access(state &s, uint64_t address, void *buf, uint64_t bytes, bool write, std::string &why) {
  if (in_gmem(s, address)) return gmem_access(s, address - gmem_base, buf, bytes, write, why);
  gpu_object *o = object_at(s, address, bytes);
  if (!o) {
    why = describe_miss(s, address, bytes, write);
    return false;
  }
  if (object_rw(*o, address - o->gpu_address, (uint8_t *)buf, bytes, write, why)) return true;
  char at[32];
  snprintf(at, sizeof at, " at 0x%llx", (unsigned long long)address);
  why += at;
  return false;
}

uint64_t aon_ticks() {
  // Strictly increasing, so that two readings in one submission differ.
  static std::atomic<uint64_t> last{0};
  uint64_t now = gpu_ticks(), prev = last.load();
  uint64_t next;
  do next = now > prev ? now : prev + 1;
  while (!last.compare_exchange_weak(prev, next));
  return next;
}

uint64_t gpu_ticks() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  uint64_t ns = (uint64_t)t.tv_sec * 1000000000ull + (uint64_t)t.tv_nsec;
  return ns / 625 * 12; // 19.2 MHz
}

void apply_bind(gpu_object &target, const bind_op &op) {
  unbind(target, op.target_offset, op.length);
  if (op.child) target.binds[op.target_offset] = {op.length, op.child, op.child_offset};
}

void retire_signal_events(context &c) {
  for (auto it = c.events.begin(); it != c.events.end();) {
    if (ts_at_or_after(c.retired, it->first)) {
      signal_fd(it->second);
      it = c.events.erase(it);
    } else {
      ++it;
    }
  }
}

void wake_worker(state &s) {
  if (!s.worker_running) {
    s.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.wake_fd < 0) return;
    s.worker_running = true;
    std::thread(worker_main).detach();
  }
  uint64_t one = 1;
  (void)!write(s.wake_fd, &one, sizeof one);
}

void reap_detached(state &s) {
  for (auto it = s.contexts.begin(); it != s.contexts.end();) {
    if (it->second->detached && it->second->queue.empty()) {
      finish_context(*it->second);
      it = s.contexts.erase(it);
    } else {
      ++it;
    }
  }
}

void queue_job(state &s, context &c, std::unique_ptr<job> j) {
  j->timestamp = ++c.submitted;
  j->seq = s.next_seq++;
  j->queued_ticks = gpu_ticks();
  c.queue.push_back(std::move(j));
  wake_worker(s);
}

} // namespace ksim

using namespace ksim;

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT void ombrel_kgsl_hold(int hold) {
  state &s = sim();
  std::lock_guard<std::mutex> g(s.m);
  s.hold = hold != 0;
  if (!s.hold) wake_worker(s);
}

EXPORT int ombrel_kgsl_inject_fault(uint32_t context_id, uint32_t status) {
  state &s = sim();
  std::lock_guard<std::mutex> g(s.m);
  context *c = context_by_id(s, context_id);
  if (!c) return -1;
  c->reset_status = status;
  if (status & ~(uint32_t)KGSL_ABI_RESET_INNOCENT) {
    c->faulted = true;
    wake_worker(s);
  }
  return 0;
}

EXPORT void ombrel_kgsl_fail_request(unsigned long request, int err, unsigned count) {
  state &s = sim();
  std::lock_guard<std::mutex> g(s.m);
  if (count)
    s.failures[request] = {err, count};
  else
    s.failures.erase(request);
}

EXPORT void ombrel_kgsl_fail_allocation(unsigned n, int err) {
  state &s = sim();
  std::lock_guard<std::mutex> g(s.m);
  s.alloc_countdown = n;
  s.alloc_error = err;
}

EXPORT int ombrel_kgsl_allocation_failure_armed(void) {
  state &s = sim();
  std::lock_guard<std::mutex> g(s.m);
  return s.alloc_countdown != 0;
}

EXPORT size_t ombrel_kgsl_object_count(void) {
  state &s = sim();
  std::lock_guard<std::mutex> g(s.m);
  return s.objects.size();
}

EXPORT void ombrel_kgsl_property_override(uint32_t id, const void *value, size_t size) {
  state &s = sim();
  std::lock_guard<std::mutex> g(s.m);
  if (value)
    s.property_values[id].assign((const uint8_t *)value, (const uint8_t *)value + size);
  else
    s.property_values.erase(id);
}

EXPORT void ombrel_kgsl_property_fail(uint32_t id, int err) {
  state &s = sim();
  std::lock_guard<std::mutex> g(s.m);
  if (err)
    s.property_failures[id] = err;
  else
    s.property_failures.erase(id);
}

EXPORT void ombrel_kgsl_bin_stats(struct ombrel_kgsl_bin_stats *stats) {
  state &s = sim();
  std::lock_guard<std::mutex> g(s.m);
  *stats = {s.bin_draws_run, s.bin_draws_skipped, s.streams_overflowed, s.concurrent_binning_passes};
}

EXPORT uint64_t ombrel_kgsl_viewport_scaled_primitives(void) {
  state &s = sim();
  std::lock_guard<std::mutex> g(s.m);
  return s.viewport_scaled_primitives;
}

EXPORT void ombrel_kgsl_tile_draws(struct ombrel_kgsl_tile_draws *draws) {
  state &s = sim();
  std::lock_guard<std::mutex> g(s.m);
  *draws = {s.tile_draws_gmem, s.tile_draws_memory};
}

EXPORT void ombrel_kgsl_lrz_stats(struct ombrel_kgsl_lrz_stats *stats) {
  state &s = sim();
  std::lock_guard<std::mutex> g(s.m);
  *stats = {s.lrz_draws_tested, s.lrz_draws_written, s.lrz_samples_culled, s.lrz_clears};
}

EXPORT void ombrel_kgsl_ubwc_stats(struct ombrel_kgsl_ubwc_stats *stats) {
  const ubwc_counts n = ubwc_stats();
  *stats = {n.blocks_written, n.blocks_read};
}

EXPORT void ombrel_kgsl_reset(void) {
  state &s = sim();
  std::lock_guard<std::mutex> g(s.m);
  s.failures.clear();
  s.alloc_countdown = 0;
  s.property_values.clear();
  s.property_failures.clear();
  s.bin_draws_run = s.bin_draws_skipped = s.streams_overflowed = s.concurrent_binning_passes = 0;
  s.viewport_scaled_primitives = 0;
  s.tile_draws_gmem = s.tile_draws_memory = 0;
  s.lrz_draws_tested = s.lrz_draws_written = s.lrz_samples_culled = s.lrz_clears = 0;
  ubwc_reset_stats();
  s.history.clear();
  if (s.hold) {
    s.hold = false;
    wake_worker(s);
  }
}

EXPORT struct ombrel_kgsl_submission *ombrel_kgsl_submission_get(uint32_t context_id, uint32_t timestamp) {
  state &s = sim();
  std::lock_guard<std::mutex> g(s.m);
  for (auto it = s.history.rbegin(); it != s.history.rend(); ++it) {
    if (it->context_id != context_id || it->timestamp != timestamp) continue;
    const record &r = *it;
    // One block: the record, its packets, then the payload words.
    size_t bytes = sizeof(ombrel_kgsl_submission) + r.packets.size() * sizeof(ombrel_kgsl_packet) +
                   r.regs.size() * sizeof(ombrel_kgsl_reg) + r.words.size() * sizeof(uint32_t);
    auto *out = (ombrel_kgsl_submission *)calloc(1, bytes);
    if (!out) return nullptr;
    auto *packets = (ombrel_kgsl_packet *)(out + 1);
    auto *regs = (ombrel_kgsl_reg *)(packets + r.packets.size());
    auto *words = (uint32_t *)(regs + r.regs.size());
    for (size_t i = 0; i < r.regs.size(); i++) regs[i] = {r.regs[i].first, r.regs[i].second};
    out->reg_count = r.regs.size();
    out->regs = regs;
    if (!r.words.empty()) memcpy(words, r.words.data(), r.words.size() * sizeof(uint32_t));
    out->context_id = r.context_id;
    out->timestamp = r.timestamp;
    out->executed = r.executed;
    out->faulted = r.faulted;
    snprintf(out->fault, sizeof out->fault, "%s", r.fault.c_str());
    out->packet_count = r.packets.size();
    out->packets = packets;
    out->sync_count = r.sync_count;
    out->sync_type = r.sync_type;
    for (size_t i = 0; i < r.packets.size(); i++) {
      const recorded_packet &p = r.packets[i];
      packets[i] = {p.type, p.code, p.count, p.depth, p.gpu_address, words + p.word};
    }
    return out;
  }
  return nullptr;
}

EXPORT int ombrel_kgsl_submission_reg(const struct ombrel_kgsl_submission *submission, uint32_t reg,
                                      uint32_t *value) {
  size_t lo = 0, hi = submission->reg_count;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (submission->regs[mid].reg < reg)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == submission->reg_count || submission->regs[lo].reg != reg) return -1;
  *value = submission->regs[lo].value;
  return 0;
}

EXPORT void ombrel_kgsl_submission_free(struct ombrel_kgsl_submission *submission) { free(submission); }
