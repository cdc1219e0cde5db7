// The visibility-stream unit: the binning pass writes each pipe's streams
// as its draws come, a bin's rendering reads them back (layout in binning.h).
#include "binning.h"

#include "draw.h"
#include "threads.h"

#include <algorithm>
#include <cstdio>

namespace ksim {

namespace {

// Registers the binning pass reads and writes: the bin size (A6XX
// encoding on every generation), the tile grid, the pipe rectangles, the
// stream pitches, the per-pipe visibility state and stream sizes; on A6XX
// the stream addresses.
constexpr uint32_t vsc_bin_size = 0xc02, vsc_size_address = 0xc03, vsc_bin_count = 0xc06, vsc_pipe_config = 0xc10,
                   vsc_prim_address = 0xc30, vsc_prim_pitch = 0xc32, vsc_draw_address = 0xc34,
                   vsc_draw_pitch = 0xc36, vsc_state = 0xc38, vsc_prim_size = 0xc58, vsc_draw_size = 0xc78;
// The per-pipe register arrays have room for 32 entries: 0xc10 + 32 is 0xc30, where the next
// registers start.
constexpr uint32_t pipes_max = 32, slack = 64, overflowed = 0xffffffffu;
// The draw initiator's bit for draws that take part in binning.
constexpr uint32_t use_visibility = 1u << 8;

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t reg64(const compute_state &cs, uint32_t r) { return cs.reg(r) | uint64_t(cs.reg(r + 1)) << 32; }

} // namespace

// Lives in the command processor, because the pass that fills the streams and the bins that read
// them arrive as separate packets. The pipes serve the writing side, the bin fields the reading
// side.
struct binning_state {
  // Stream addresses of packet 0x56 (A7XX and later).
  bool have_addresses = false;
  uint64_t draw_base = 0, prim_base = 0, size_base = 0;
  // Starts true, so bin_draw ignores the streams until a packet 0x64 with bit 0 clear arrives.
  bool override_visibility = true; // packet 0x64

  // The binning pass, set up from the registers at its first draw.
  bool set_up = false;
  uint32_t tile_w = 0, tile_h = 0, columns = 0, rows = 0, draw_pitch = 0, prim_pitch = 0;
  struct pipe {
    // The rectangle is counted in bins, not pixels.
    uint32_t x, y, w, h;
    // Both sizes start at 4 for the header word. They keep growing after an overflow, so the size
    // registers can report the full need.
    uint64_t draw_bytes = 4, prim_bytes = 4;
    uint32_t visible_draws = 0;
    bool draw_overflow = false, prim_overflow = false;
  };
  std::vector<pipe> pipes;
  // Pipe and slot of each bin, row by row.
  std::vector<std::pair<uint8_t, uint8_t>> bins;
  uint32_t draws = 0;

  // The bin being rendered (packet 0x2e).
  bool bin_set = false;
  uint32_t bin_slots = 0, bin_draw = 0;
  // The two streams are byte offsets from the stream bases; the cursor is a byte offset inside the
  // primitive stream.
  uint64_t bin_draw_stream = 0, bin_prim_stream = 0, bin_prim_cursor = 0;
};

namespace {

binning_state &vsc_of(cp_state &cp) {
  if (!cp.vsc) cp.vsc = std::make_shared<binning_state>();
  return *cp.vsc;
}

bool stream_bases(const compute_state &cs, const binning_state &b, uint32_t gen, uint64_t &draw, uint64_t &prim,
                  uint64_t &size, std::string &why) {
  if (gen == 6) {
    draw = reg64(cs, vsc_draw_address), prim = reg64(cs, vsc_prim_address), size = reg64(cs, vsc_size_address);
    return true;
  }
  // The comma expression stores the reason and then yields false, a form used throughout these
  // functions.
  if (!b.have_addresses) return why = "visibility streams before any stream address", false;
  draw = b.draw_base, prim = b.prim_base, size = b.size_base;
  return true;
}

// The pipes and bins of the pass as the binning registers describe them.
bool set_up(const compute_state &cs, binning_state &b, std::string &why) {
  const uint32_t size = cs.reg(vsc_bin_size), grid = cs.reg(vsc_bin_count);
  // Width counts in units of 32 pixels and height in units of 16: 0x0c08 gives bins of 256x192.
  b.tile_w = (size & 0xff) * 32, b.tile_h = ((size >> 8) & 0xff) * 16;
  b.columns = (grid >> 1) & 0x3ff, b.rows = (grid >> 11) & 0x3ff;
  b.draw_pitch = cs.reg(vsc_draw_pitch), b.prim_pitch = cs.reg(vsc_prim_pitch);
  if (!b.tile_w || !b.tile_h || !b.columns || !b.rows)
    return why = text("a binning pass with bins of %ux%u pixels in a grid of %ux%u", b.tile_w, b.tile_h, b.columns,
                      b.rows),
           false;
  // The overflow tests subtract the slack from the pitch in unsigned arithmetic, so a pitch below
  // it would wrap to a huge limit. Entries are 4-byte words, hence the multiple of 4.
  if (b.draw_pitch <= slack || b.prim_pitch <= slack || (b.draw_pitch | b.prim_pitch) & 3)
    return why = text("visibility-stream pitches %u and %u", b.draw_pitch, b.prim_pitch), false;
  b.pipes.clear();
  // 0xff marks a bin that no pipe has claimed; real pipe numbers stop at 31.
  b.bins.assign(size_t(b.columns) * b.rows, {0xff, 0});
  for (uint32_t i = 0; i < pipes_max; i++) {
    const uint32_t w = cs.reg(vsc_pipe_config + i);
    // For example 0x10800004 is a pipe at bin (4, 0), 8 bins wide and 4 high.
    binning_state::pipe p{w & 0x3ff, (w >> 10) & 0x3ff, (w >> 20) & 0x3f, w >> 26};
    // The first empty rectangle ends the list; later registers are not looked at.
    if (!p.w || !p.h) break;
    // Each bin of a pipe is one bit of a 32-bit mask, so a slot number must stay below 32.
    if (p.w * p.h > 32) return why = text("pipe %u of %ux%u bins", i, p.w, p.h), false;
    // A pipe may reach past the grid. Those bins are dropped, but slots still count the full pipe
    // width: in a pipe 4 bins wide, row 1, column 2 is slot 6 in either case.
    for (uint32_t r = 0; r < p.h; r++)
      for (uint32_t c = 0; c < p.w; c++)
        if (p.x + c < b.columns && p.y + r < b.rows)
          b.bins[size_t(p.y + r) * b.columns + p.x + c] = {uint8_t(i), uint8_t(r * p.w + c)};
    b.pipes.push_back(p);
  }
  // With every bin owned by a pipe, coverage::cover can use the pipe number as an index without
  // testing for 0xff.
  for (size_t k = 0; k < b.bins.size(); k++)
    if (b.bins[k].first == 0xff)
      return why = text("bin %zu of the binning pass in no pipe", k), false;
  b.set_up = true;
  return true;
}

// Per primitive of a packet, the slots of each pipe it covers.
struct coverage : bin_coverage {
  const binning_state &b;
  // Grows only as far as the highest primitive that covered something, so it can be shorter than
  // the packet's primitive count.
  std::vector<std::vector<uint32_t>> masks; // [primitive][pipe]
  explicit coverage(const binning_state &st) : b(st) {}
  void cover(uint32_t prim, uint32_t x, uint32_t y) override {
    // With bins of 256x192, pixel (300, 200) lies in column 1, row 1, which is entry 5 of a grid 4
    // columns wide.
    const uint32_t c = x / b.tile_w, r = y / b.tile_h;
    if (c >= b.columns || r >= b.rows) return;
    if (prim >= masks.size()) masks.resize(prim + 1, std::vector<uint32_t>(b.pipes.size(), 0));
    const auto [pipe, slot] = b.bins[size_t(r) * b.columns + c];
    masks[prim][pipe] |= 1u << slot;
  }
};

bool write_word(state &s, uint64_t address, uint32_t v, std::string &why) {
  if (gpu_access(s, address, &v, 4, true, why)) return true;
  why = "visibility stream: " + why;
  return false;
}

bool read_word(state &s, uint64_t address, uint32_t &v, std::string &why) {
  if (gpu_access(s, address, &v, 4, false, why)) return true;
  why = "visibility stream: " + why;
  return false;
}

} // namespace

void binning_begin(cp_state &cp, compute_state &cs) {
  binning_state &b = vsc_of(cp);
  // Makes the next draw that uses visibility read the bin registers again. Stream addresses and
  // the override stay, as they come from packets of their own.
  b.set_up = false;
  b.draws = 0;
  b.bin_set = false;
  for (uint32_t i = 0; i < pipes_max; i++) {
    // Each draw ORs its mask into this register, so a value left from an earlier pass would show
    // bins as visible.
    cs.regs[vsc_state + i] = 0;
    cs.regs[vsc_draw_size + i] = 0;
    cs.regs[vsc_prim_size + i] = 0;
  }
}

bool vsc_packet(cp_state &cp, uint32_t opcode, const uint32_t *payload, uint32_t count, uint64_t at,
                std::string &why) {
  binning_state &b = vsc_of(cp);
  if (opcode == 0x64) {
    if (count != 1) return why = text("visibility override with %u dwords at 0x%llx", count, (unsigned long long)at), false;
    b.override_visibility = payload[0] & 1;
    return true;
  }
  if (opcode == 0x56) {
    // {8, draw stream, 9, size words, 10, primitive stream}
    if (count != 9 || payload[0] != 8 || payload[3] != 9 || payload[6] != 10)
      return why = text("stream-address packet 0x56 with %u dwords at 0x%llx is not modelled", count,
                        (unsigned long long)at),
             false;
    b.draw_base = payload[1] | uint64_t(payload[2]) << 32;
    b.size_base = payload[4] | uint64_t(payload[5]) << 32;
    b.prim_base = payload[7] | uint64_t(payload[8]) << 32;
    b.have_addresses = true;
    return true;
  }
  // 0x2e: {tile count << 16 | slots >> slot | slot << 22 | absolute << 28,
  // [slots], draw-stream offset, size-word offset, primitive-stream offset}.
  if (count != 4 && count != 5)
    return why = text("bin-data packet with %u dwords at 0x%llx", count, (unsigned long long)at), false;
  const bool absolute = (payload[0] >> 28) & 1;
  if (absolute != (count == 5))
    return why = text("bin-data packet 0x%08x with %u dwords at 0x%llx", payload[0], count, (unsigned long long)at),
           false;
  const uint32_t slot = (payload[0] >> 22) & 0x1f;
  // In the packed form the slot bits are relative to the slot number: 0x01010001 has slot 4 and
  // slot bits 1, giving mask 0x10.
  b.bin_slots = absolute ? payload[1] : (payload[0] & 0xffff) << slot;
  const uint32_t *o = payload + count - 3;
  b.bin_draw_stream = o[0], b.bin_prim_stream = o[2];
  b.bin_set = true;
  // The bin replays the draws from the first one, so its draws must come in the order of the
  // binning pass. The cursor starts just past the header word.
  b.bin_draw = 0;
  b.bin_prim_cursor = 4;
  return true;
}

bool binning_draw(state &s, compute_state &cs, cp_state &cp, uint32_t chip_id, uint32_t opcode,
                  const uint32_t *payload, uint32_t count, uint64_t at, std::string &why) {
  // Such draws get no index in the streams. bin_draw leaves its own index alone for them too,
  // which keeps both sides in step.
  if (!count || !(payload[0] & use_visibility)) return true;
  binning_state &b = vsc_of(cp);
  thread_wrote_visibility(cp);
  uint64_t draw_base, prim_base, size_base;
  if (!stream_bases(cs, b, generation_of(chip_id), draw_base, prim_base, size_base, why)) return false;
  // Must come before the coverage object is used, since that sizes its masks by the pipes. Later
  // draws of the pass keep this layout even if the registers change.
  if (!b.set_up && !set_up(cs, b, why)) return false;
  coverage cov(b);
  draw_mode mode;
  mode.binning = &cov;
  // Keeps the binning pass from passing cp.samples_passed, the count bin_draw hands over.
  uint64_t unused = 0;
  if (!draw_packet(s, cs, chip_id, unused, opcode, payload, count, at, why, &mode)) return false;
  const uint32_t k = b.draws++;
  for (uint32_t i = 0; i < b.pipes.size(); i++) {
    binning_state::pipe &p = b.pipes[i];
    uint32_t mask = 0;
    // The draw covers whatever any of its primitives covers: masks 0x3 and 0x8 give 0xb.
    for (const std::vector<uint32_t> &m : cov.masks) mask |= m[i];
    cs.regs[vsc_state + i] |= mask;
    const uint64_t draws = draw_base + uint64_t(i) * b.draw_pitch, prims = prim_base + uint64_t(i) * b.prim_pitch;
    // The draw stream: its count, then one mask per draw.
    p.draw_bytes += 4;
    // With a pitch of 256, 192 bytes are usable: the header and 47 draws fit, and the 48th
    // overflows. The flag stays set for the pass, so each stream is counted once.
    if (!p.draw_overflow && p.draw_bytes > b.draw_pitch - slack) p.draw_overflow = true, s.streams_overflowed++;
    if (p.draw_overflow) {
      if (!write_word(s, draws, overflowed, why)) return false;
    } else if (!write_word(s, draws + 4 + 4ull * k, mask, why) || !write_word(s, draws, k + 1, why)) {
      return false;
    }
    // The primitive stream: a draw visible in the pipe adds its count and
    // one mask per primitive.
    if (mask) {
      const uint64_t entry = p.prim_bytes;
      // After draw_packet, first_primitive serves as the packet's primitive count. Three
      // primitives take 16 bytes, so an entry at 4 is followed by one at 20.
      p.prim_bytes += 4 + 4ull * mode.first_primitive;
      if (!p.prim_overflow && p.prim_bytes > b.prim_pitch - slack) p.prim_overflow = true, s.streams_overflowed++;
      if (p.prim_overflow) {
        if (!write_word(s, prims, overflowed, why)) return false;
      } else {
        if (!write_word(s, prims + entry, mode.first_primitive, why)) return false;
        // Primitives beyond the end of the masks covered nothing and are written as 0, so the
        // entry keeps its full length.
        for (uint32_t q = 0; q < mode.first_primitive; q++)
          if (!write_word(s, prims + entry + 4 + 4ull * q, q < cov.masks.size() ? cov.masks[q][i] : 0, why))
            return false;
        if (!write_word(s, prims, ++p.visible_draws, why)) return false;
      }
    } else if (!p.prim_overflow && !write_word(s, prims, p.visible_draws, why)) {
      return false;
    }
    cs.regs[vsc_draw_size + i] = uint32_t(std::min<uint64_t>(p.draw_bytes, UINT32_MAX));
    cs.regs[vsc_prim_size + i] = uint32_t(std::min<uint64_t>(p.prim_bytes, UINT32_MAX));
    if (!write_word(s, size_base + 4ull * i, cs.regs[vsc_prim_size + i], why)) return false;
  }
  return true;
}

bool bin_draw(state &s, compute_state &cs, cp_state &cp, uint32_t chip_id, uint32_t opcode, const uint32_t *payload,
              uint32_t count, uint64_t at, std::string &why) {
  binning_state &b = vsc_of(cp);
  draw_mode mode;
  mode.tile_memory = true;
  uint64_t &samples = cp.samples_passed;
  // These draws run in full and move neither the draw index nor the primitive cursor.
  if (b.override_visibility || !count || !(payload[0] & use_visibility))
    return draw_packet(s, cs, chip_id, samples, opcode, payload, count, at, why, &mode);
  if (!b.bin_set) return why = text("draw at 0x%llx uses visibility in a bin without its stream data", (unsigned long long)at), false;
  if (!thread_reads_visibility(cp, "a draw in a bin", at, why)) return false;
  uint64_t draw_base, prim_base, size_base;
  if (!stream_bases(cs, b, generation_of(chip_id), draw_base, prim_base, size_base, why)) return false;
  const uint64_t draws = draw_base + b.bin_draw_stream, prims = prim_base + b.bin_prim_stream;
  // Advances before the visibility test, so a skipped draw still uses up its place in the stream.
  const uint32_t k = b.bin_draw++;
  // All ones stands when the draw stream overflowed, which makes the draw visible in every bin.
  uint32_t n = 0, mask = ~0u;
  if (!read_word(s, draws, n, why)) return false;
  if (n != overflowed) {
    if (k >= n)
      return why = text("draw %u of a bin at 0x%llx past the %u draws of its visibility stream", k,
                        (unsigned long long)at, n),
             false;
    if (!read_word(s, draws + 4 + 4ull * k, mask, why)) return false;
  }
  // A draw visible in the pipe has an entry in the primitive stream, read
  // in order whether or not this bin draws it.
  std::vector<bool> visible;
  uint32_t prim_draws = 0;
  if (!read_word(s, prims, prim_draws, why)) return false;
  // Without the draw masks there is no telling which draws have an entry, so the cursor could not
  // be kept; the primitive stream is then left alone.
  const bool prims_known = n != overflowed && prim_draws != overflowed;
  if (prims_known && mask) {
    uint32_t p = 0;
    if (!read_word(s, prims + b.bin_prim_cursor, p, why)) return false;
    // Bounds the allocation and the loop below, as the count comes from GPU memory.
    if (p > (1u << 20))
      return why = text("a visibility-stream entry of %u primitives at 0x%llx", p, (unsigned long long)at), false;
    visible.resize(p);
    for (uint32_t q = 0; q < p; q++) {
      uint32_t m = 0;
      if (!read_word(s, prims + b.bin_prim_cursor + 4 + 4ull * q, m, why)) return false;
      visible[q] = m & b.bin_slots;
    }
    // Steps over the whole entry, also when the draw is visible only in other bins of the pipe;
    // otherwise the next visible draw would read this one's masks.
    b.bin_prim_cursor += 4 + 4ull * p;
  }
  // A draw with mask 0x6 is skipped in the bin with slot mask 0x1 and run in the one with 0x2.
  if (!(mask & b.bin_slots)) {
    s.bin_draws_skipped++;
    return true;
  }
  s.bin_draws_run++;
  // Left null when either stream overflowed, so no primitive is filtered. The vector is local and
  // is only lent for the call below.
  if (prims_known) mode.visible = &visible;
  return draw_packet(s, cs, chip_id, samples, opcode, payload, count, at, why, &mode);
}

} // namespace ksim
