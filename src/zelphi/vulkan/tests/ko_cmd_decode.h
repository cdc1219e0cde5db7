// A decoder of command-processor packets for tests: the words of a stream's
// entries (or of any word array) as a list of packets.
#pragma once

#include <cstdint>
#include <vector>

#include "zelphi/vulkan/ko_cs.h"

struct DecodedPacket {
  uint32_t type;   // 4 register write, 7 opcode packet, 0 malformed
  uint32_t code;   // first register or opcode
  uint32_t header;
  const uint32_t *where; // of the header
  std::vector<uint32_t> payload;
};

inline std::vector<DecodedPacket> decode_words(const uint32_t *w, size_t n) {
  std::vector<DecodedPacket> out;
  for (size_t p = 0; p < n;) {
    const uint32_t h = w[p];
    DecodedPacket d = {0, 0, h, w + p, {}};
    uint32_t count = 0;
    if (h >> 28 == 4 && ko_pkt4_hdr((h >> 8) & 0x7ffff, h & 0x7f) == h) {
      d.type = 4;
      d.code = (h >> 8) & 0x7ffff;
      count = h & 0x7f;
    } else if (h >> 28 == 7 && ko_pkt7_hdr((h >> 16) & 0x7f, h & 0x7fff) == h) {
      d.type = 7;
      d.code = (h >> 16) & 0x7f;
      count = h & 0x7fff;
    }
    if (!d.type || count > n - p - 1) {
      d.type = 0;
      out.push_back(d);
      return out;
    }
    d.payload.assign(w + p + 1, w + p + 1 + count);
    out.push_back(std::move(d));
    p += 1 + count;
  }
  return out;
}

inline std::vector<DecodedPacket> decode_stream(const ko_cs *cs) {
  std::vector<DecodedPacket> out;
  for (uint32_t i = 0; i < cs->entry_count; i++) {
    const ko_cs_entry &e = cs->entries[i];
    const auto *w = reinterpret_cast<const uint32_t *>(static_cast<const char *>(e.bo->map) + e.offset);
    auto part = decode_words(w, e.size / 4);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// The opcode and register codes in order, for comparing with a table.
inline std::vector<uint32_t> codes(const std::vector<DecodedPacket> &packets) {
  std::vector<uint32_t> out;
  for (const auto &p : packets) out.push_back(p.code);
  return out;
}

// One entry of a set-draw-state packet (0x43).
struct DrawStateEntry {
  uint32_t control;
  uint64_t iova;
  uint32_t id() const { return (control >> 24) & 0x3f; }
  uint32_t size() const { return control & 0xffff; }
  bool disabled() const { return control & 0x20000; }
};

inline std::vector<DrawStateEntry> draw_state_entries(const DecodedPacket &p) {
  std::vector<DrawStateEntry> out;
  for (size_t i = 0; i + 3 <= p.payload.size(); i += 3)
    out.push_back({p.payload[i], p.payload[i + 1] | uint64_t(p.payload[i + 2]) << 32});
  return out;
}

// The register writes of the packets in order: type-4 runs, context-register
// bunches (0x5c) and register-write packets (0x6d).
struct RegWrite {
  uint32_t reg, value;
  bool operator==(const RegWrite &) const = default;
};

inline std::vector<RegWrite> reg_writes(const std::vector<DecodedPacket> &packets) {
  std::vector<RegWrite> out;
  for (const auto &p : packets) {
    if (p.type == 4) {
      for (size_t i = 0; i < p.payload.size(); i++) out.push_back({uint32_t(p.code + i), p.payload[i]});
    } else if (p.type == 7 && p.code == KO_CP_CONTEXT_REG_BUNCH) {
      for (size_t i = 0; i + 1 < p.payload.size(); i += 2) out.push_back({p.payload[i], p.payload[i + 1]});
    } else if (p.type == 7 && p.code == 0x6d && p.payload.size() == 3) {
      out.push_back({p.payload[1], p.payload[2]});
    }
  }
  return out;
}

// A state-load packet (opcodes 0x30-0x34 and 0x36): its fields and inline payload.
struct StateLoad {
  uint32_t opcode, offset, kind, source, block, units;
  uint64_t address;
  std::vector<uint32_t> payload;
};

inline std::vector<StateLoad> state_loads(const std::vector<DecodedPacket> &packets) {
  std::vector<StateLoad> out;
  for (const auto &p : packets) {
    if (p.type != 7 || ((p.code < 0x30 || p.code > 0x34) && p.code != 0x36) || p.payload.size() < 3) continue;
    const uint32_t w = p.payload[0];
    out.push_back({p.code, w & 0x3fff, (w >> 14) & 3, (w >> 16) & 3, (w >> 18) & 0xf, w >> 22,
                   p.payload[1] | uint64_t(p.payload[2]) << 32, {p.payload.begin() + 3, p.payload.end()}});
  }
  return out;
}

// The CPU words of the buffer objects of a sub-stream pool (both lists) at a
// GPU address; null when none holds it.
inline const uint32_t *pool_words(const ko_cs *pool, uint64_t iova) {
  for (const ko_bo_array *list : {&pool->read_only, &pool->read_write})
    for (uint32_t i = 0; i < list->bo_count; i++) {
      const ko_bo *bo = list->bos[i];
      if (iova >= bo->iova && iova < bo->iova + bo->size)
        return reinterpret_cast<const uint32_t *>(static_cast<const char *>(bo->map) + (iova - bo->iova));
    }
  return nullptr;
}

// The packets with what indirect-buffer calls (0x3f) and the enabled entries
// of set-draw-state packets (0x43) run decoded right after them, one level
// deeper each; `resolve` maps a GPU address to its words.
template <typename Resolve>
std::vector<DecodedPacket> expand(const std::vector<DecodedPacket> &packets, Resolve &&resolve, int depth = 4) {
  std::vector<DecodedPacket> out;
  for (const auto &p : packets) {
    out.push_back(p);
    if (depth == 0 || p.type != 7) continue;
    auto sub = [&](uint64_t iova, uint32_t dwords) {
      const uint32_t *w = dwords ? resolve(iova) : nullptr;
      if (!w) return;
      auto inner = expand(decode_words(w, dwords), resolve, depth - 1);
      out.insert(out.end(), inner.begin(), inner.end());
    };
    if (p.code == KO_CP_INDIRECT_BUFFER && p.payload.size() == 3)
      sub(p.payload[0] | uint64_t(p.payload[1]) << 32, p.payload[2]);
    if (p.code == 0x43)
      for (size_t e = 0; e + 2 < p.payload.size(); e += 3)
        if (!(p.payload[e] & 0x60000)) sub(p.payload[e + 1] | uint64_t(p.payload[e + 2]) << 32, p.payload[e] & 0xffff);
  }
  return out;
}
