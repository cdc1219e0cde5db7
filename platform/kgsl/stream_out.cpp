// Stream output: the program maps each varying location of a stream to a
// buffer and a byte offset in the vertex's record; a buffer's records are
// its stride apart from its write position on.
#include "stream_out.h"

#include <cstring>

namespace ksim {

namespace {

// The registers of the unit: program address (data the next one), the
// first buffer's base (low, high, size, stride in dwords, write position,
// flush address low and high; the next buffer seven registers on), the
// control register (0 while begun), the statistics address and the
// stream control (a 3-bit stream + 1 per buffer, the written streams from
// bit 15).
struct so_regs {
  uint32_t prog_addr, buffers, control, stats, stream_ctrl;
};
so_regs so_regs_of(uint32_t chip_id) {
  if (generation_of(chip_id) == 8) return {0x9180, 0x9184, 0x9305, 0x9182, 0x9304};
  return {0x9216, 0x921a, 0x9306, 0x9218, 0x9305};
}

struct so_buffer {
  uint64_t base;
  uint64_t size, stride, pos;
  bool owned;
};

} // namespace

void stream_out_register(stream_out_state &so, uint32_t chip_id, uint32_t reg, uint32_t value) {
  const so_regs r = so_regs_of(chip_id);
  if (reg == r.prog_addr) {
    if (value & 0x10000) memset(so.program, 0, sizeof so.program);
    so.next = value & 0xff;
  } else if (reg == r.prog_addr + 1) {
    so.program[so.next] = value;
    so.next = (so.next + 1) & 0xff;
  }
}

bool stream_out_on(const compute_state &cs, uint32_t chip_id) {
  const so_regs r = so_regs_of(chip_id);
  return cs.reg(r.control, 1) == 0 && ((cs.reg(r.stream_ctrl) >> 15) & 0xf);
}

bool stream_out(state &s, compute_state &cs, uint32_t chip_id, uint32_t stream, uint32_t n,
                const std::vector<uint32_t> &prims, const std::vector<vertex_out> &verts, std::string &why) {
  const so_regs r = so_regs_of(chip_id);
  const uint32_t ctrl = cs.reg(r.stream_ctrl);
  if (!stream_out_on(cs, chip_id) || !((ctrl >> (15 + stream)) & 1)) return true;
  so_buffer b[4];
  for (uint32_t i = 0; i < 4; i++) {
    const uint32_t at = r.buffers + 7 * i;
    b[i].base = cs.reg(at) | (uint64_t)cs.reg(at + 1) << 32;
    b[i].size = cs.reg(at + 2);
    b[i].stride = 4ull * cs.reg(at + 3);
    b[i].pos = cs.reg(at + 4);
    b[i].owned = ((ctrl >> (3 * i)) & 7) == stream + 1;
  }
  // The program's writes of this stream: an even location in the low half
  // of a dword, the odd one after it in the high half.
  struct write {
    uint32_t loc, buffer, offset;
  };
  std::vector<write> writes;
  const uint32_t *prog = cs.stream_out.program + 64 * stream;
  for (uint32_t d = 0; d < 64; d++) {
    if (prog[d] & 0x800) writes.push_back({2 * d, prog[d] & 3, prog[d] & 0x7fc});
    if (prog[d] & 0x800000) writes.push_back({2 * d + 1, (prog[d] >> 12) & 3, (prog[d] >> 12) & 0x7fc});
  }
  for (const write &w : writes)
    if (!b[w.buffer].owned)
      return why = text("a stream-output write of stream %u to buffer %u, which another stream owns", stream,
                        w.buffer),
             false;
  stream_out_state &so = cs.stream_out;
  for (size_t p = 0; p + n <= prims.size(); p += n) {
    so.needed[stream]++;
    bool fits = true;
    for (const so_buffer &x : b) fits = fits && (!x.owned || x.pos + n * x.stride <= x.size);
    if (!fits) continue;
    for (uint32_t k = 0; k < n; k++) {
      const vertex_out &v = verts[prims[p + k]];
      for (const write &w : writes) {
        const so_buffer &x = b[w.buffer];
        uint32_t value = v.loc[w.loc];
        if (!gpu_access(s, x.base + x.pos + k * x.stride + w.offset, &value, 4, true, why))
          return why = "transform-feedback write: " + why, false;
      }
    }
    for (so_buffer &x : b)
      if (x.owned) x.pos += n * x.stride;
    so.written[stream]++;
  }
  for (uint32_t i = 0; i < 4; i++)
    if (b[i].owned) cs.regs[r.buffers + 7 * i + 4] = uint32_t(b[i].pos);
  return true;
}

bool is_stream_out_event(uint32_t event) { return event == 0x09 || (event >= 0x11 && event <= 0x14); }

bool stream_out_event(state &s, compute_state &cs, uint32_t chip_id, uint32_t event, std::string &why) {
  const so_regs r = so_regs_of(chip_id);
  if (event == 0x09) {
    const uint64_t at = cs.reg(r.stats) | (uint64_t)cs.reg(r.stats + 1) << 32;
    uint64_t counts[8];
    for (uint32_t k = 0; k < 4; k++) {
      counts[2 * k] = cs.stream_out.written[k];
      counts[2 * k + 1] = cs.stream_out.needed[k];
    }
    return gpu_access(s, at, counts, sizeof counts, true, why) ||
           (why = "transform-feedback statistics: " + why, false);
  }
  const uint32_t base = r.buffers + 7 * (event - 0x11);
  const uint64_t at = cs.reg(base + 5) | (uint64_t)cs.reg(base + 6) << 32;
  uint32_t pos = cs.reg(base + 4);
  return gpu_access(s, at, &pos, 4, true, why) || (why = "transform-feedback flush: " + why, false);
}

} // namespace ksim
