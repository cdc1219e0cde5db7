// A host reference of the hardware BVH encoding: the compressed child boxes
// of an internal node and the gathering of up to eight children from the
// build's binary IR, computed as the encode shader computes them.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zelphi/vulkan/ko_bvh.h"

namespace bvh_ref {

inline uint32_t bits(float f) {
  uint32_t b;
  memcpy(&b, &f, 4);
  return b;
}
inline float from_bits(uint32_t b) {
  float f;
  memcpy(&f, &b, 4);
  return f;
}

inline uint32_t ulp_down(float x) { return x > 0 ? bits(x) - 1 : 0; }
inline uint32_t ulp_up(float x) {
  if (x == 0) return 1;
  return std::isinf(x) ? bits(x) : bits(x) + 1;
}

inline void split(uint32_t b, uint32_t *m, uint32_t *e) {
  *e = b >> 23;
  *m = b & 0x7fffff;
  if (*e == 0)
    *e = 1;
  else
    *m |= 0x800000;
}

inline uint32_t mantissa_down(uint32_t b, uint32_t E) {
  uint32_t m, e;
  split(b, &m, &e);
  const int shift = 16 + int(E) - int(e);
  if (b == 0 || shift >= 32) return 0;
  return (m >> std::max(shift, 0)) & 0xff;
}

inline uint32_t mantissa_up(uint32_t b, uint32_t E) {
  uint32_t m, e;
  split(b, &m, &e);
  if (b == 0) return 0;
  const int shift = 16 + int(E) - int(e);
  if (shift >= 32) return 1;
  const uint32_t s = uint32_t(std::max(shift, 0));
  return ((m + (1u << s) - 1) >> s) & 0xff;
}

struct Box {
  float lo[3], hi[3];
};

// An internal node over `count` child boxes (0 to 8).
inline ko_internal_node encode_internal(const Box *children, unsigned count, uint32_t first, uint16_t type_flags) {
  ko_internal_node n = {};
  n.id = first;
  float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
  for (unsigned i = 0; i < count; i++)
    for (int k = 0; k < 3; k++) {
      lo[k] = std::fmin(lo[k], children[i].lo[k]);
      hi[k] = std::fmax(hi[k], children[i].hi[k]);
    }
  float base[3];
  uint32_t E[3];
  for (int k = 0; k < 3; k++) {
    const uint32_t b = bits(lo[k]);
    n.bases[k] = uint16_t(b & 0x80000000u ? (b + 0xffff) >> 16 : b >> 16);
    base[k] = from_bits(uint32_t(n.bases[k]) << 16);
    const float extent = hi[k] - base[k];
    const uint32_t eb = extent == 0 ? 0 : std::isinf(extent) ? bits(extent) : bits(extent) + 1;
    E[k] = (eb + 0xffff) >> 23;
    n.exponents[k] = uint8_t(E[k]);
  }
  for (unsigned i = 0; i < 8; i++)
    for (int k = 0; k < 3; k++) {
      n.mantissas[i][0][k] = i < count ? uint8_t(mantissa_down(ulp_down(children[i].lo[k] - base[k]), E[k])) : 255;
      n.mantissas[i][1][k] = i < count ? uint8_t(mantissa_up(ulp_up(children[i].hi[k] - base[k]), E[k])) : 0;
    }
  n.child_count = uint8_t(count);
  n.type_flags = type_flags;
  return n;
}

// The binary IR as a test writes it: leaves then internal nodes, the root
// last. Ids are IR node ids (byte offset from the IR start, type in the low
// two bits) as the build writes them.
struct Ir {
  uint32_t leaf_size = 68;
  std::vector<uint8_t> bytes; // leaves, then 40-byte internal nodes
  uint32_t leaf_count = 0, internal_count = 0;

  uint32_t internal_base() const { return leaf_size * leaf_count; }
  const uint8_t *node(uint32_t id) const { return bytes.data() + (id & ~3u); }
  Box box(uint32_t id) const {
    Box b;
    memcpy(&b, node(id), 24);
    return b;
  }
  uint32_t word(uint32_t id, uint32_t offset) const {
    uint32_t w;
    memcpy(&w, node(id) + offset, 4);
    return w;
  }
  uint32_t root() const { return (internal_base() + 40 * (internal_count - 1)) | 1; }
};

inline float area(const Box &b) {
  const float dx = b.hi[0] - b.lo[0], dy = b.hi[1] - b.lo[1], dz = b.hi[2] - b.lo[2];
  return dx * dy + dy * dz + dz * dx;
}

// The children an IR internal node ends with after opening its largest
// internal children, in slot order; `merged` collects the opened ones.
inline std::vector<uint32_t> gather(const Ir &ir, uint32_t id, std::vector<uint32_t> *merged) {
  std::vector<uint32_t> c;
  for (int i = 0; i < 2; i++)
    if (ir.word(id, 24 + 4 * i) != 0xffffffffu) c.push_back(ir.word(id, 24 + 4 * i));
  while (c.size() < 8) {
    int pick = -1;
    float best = 0;
    for (size_t i = 0; i < c.size(); i++) {
      if ((c[i] & 3) != 1) continue;
      const float a = area(ir.box(c[i]));
      if (pick < 0 || a > best) {
        pick = int(i);
        best = a;
      }
    }
    if (pick < 0) break;
    if (merged) merged->push_back(c[pick]);
    std::vector<uint32_t> g;
    for (int i = 0; i < 2; i++)
      if (ir.word(c[pick], 24 + 4 * i) != 0xffffffffu) g.push_back(ir.word(c[pick], 24 + 4 * i));
    if (g.size() == 2) {
      c[pick] = g[0];
      c.push_back(g[1]);
    } else if (g.size() == 1) {
      c[pick] = g[0];
    } else {
      c[pick] = c.back();
      c.pop_back();
    }
  }
  return c;
}

} // namespace bvh_ref
