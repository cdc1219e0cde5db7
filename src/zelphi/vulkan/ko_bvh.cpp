// Decoding of the hardware nodes and the debug dump of a structure.
#include "zelphi/vulkan/ko_bvh.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// Each bound is base + mantissa * unit, per axis. With base 0x3F80 (1.0), exponent 127 and
// mantissa 64 the unit is 2^-7 and the result is 1.5.
void ko_internal_node_child_box(const ko_internal_node &node, unsigned child, float min[3], float max[3]) {
  for (unsigned k = 0; k < 3; k++) {
    // Only the upper 16 bits of the float are stored, so the low mantissa bits come back as zero.
    const uint32_t bits = uint32_t(node.bases[k]) << 16;
    float base;
    memcpy(&base, &bits, 4);
    // 134 is the float exponent bias 127 plus 7, so an exponent of 127 makes 128 steps span 1.0.
    const float unit = std::ldexp(1.0f, int(node.exponents[k]) - 134);
    min[k] = base + float(node.mantissas[child][0][k]) * unit;
    max[k] = base + float(node.mantissas[child][1][k]) * unit;
  }
}

namespace {

void appendf(std::string &out, const char *fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length it wanted, which may exceed the buffer. The clamp appends at most
  // the 255 characters really written, and an encoding error appends nothing.
  if (n > 0) out.append(buf, std::min<size_t>(size_t(n), sizeof buf - 1));
}

// Rows of 16 bytes; a run of rows equal to the row before shows as one "*",
// but the last row always shows.
void hexdump(std::string &out, const uint8_t *data, size_t size) {
  // Tracks whether the current run already has its star. Four equal rows print as row 0, one star
  // for rows 16 and 32, then row 48.
  bool starred = false;
  for (size_t row = 0; row < size; row += 16) {
    const size_t n = std::min<size_t>(16, size - row);
    const bool last = row + 16 >= size;
    if (row && !last && n == 16 && !memcmp(data + row, data + row - 16, 16)) {
      if (!starred) out += "*\n";
      starred = true;
      continue;
    }
    starred = false;
    appendf(out, "%06X  ", unsigned(row));
    for (size_t i = 0; i < n; i++) appendf(out, "%02X ", data[row + i]);
    out += "\n";
  }
  out += "\n";
}

// The mapped bytes [address, address + bytes), or null outside the mapping.
struct mapping {
  const uint8_t *map;
  uint64_t gpu, size;
  const uint8_t *at(uint64_t address, uint64_t bytes) const {
    // Compares by subtraction so that no sum can wrap. With size 256 and 64 bytes wanted, the last
    // accepted offset is 192.
    if (address < gpu || bytes > size || address - gpu > size - bytes) return nullptr;
    return map + (address - gpu);
  }
};

} // namespace

std::string ko_dump_as_text(const uint8_t *map, uint64_t map_address, uint64_t size, uint64_t address) {
  const mapping m = {map, map_address, size};
  std::string out;
  const uint8_t *h = m.at(address, sizeof(ko_accel_struct_header));
  if (!h) return "acceleration structure outside its buffer\n";
  ko_accel_struct_header header;
  // Structures are copied out because the mapped bytes carry no alignment promise.
  memcpy(&header, h, sizeof header);
  appendf(out, "dumping AS at %lx\n", (unsigned long)address);
  hexdump(out, h, sizeof header);
  appendf(out, "dumping nodes at %lx\n", (unsigned long)header.bvh_ptr);
  // Starts with the root alone and grows as internal nodes name their children, so no node count
  // is needed from the header.
  uint64_t limit = 1;
  for (uint64_t i = 0; i < limit; i++) {
    // The division keeps the node address from wrapping past 64 bits; a corrupt pointer yields
    // null instead.
    const uint8_t *p = i < (UINT64_MAX - header.bvh_ptr) / 64 ? m.at(header.bvh_ptr + 64 * i, 64) : nullptr;
    // Links grow downward: node 0's lies 4 bytes below the array, node 1's 8 bytes. The comparison
    // prevents going below address zero.
    const uint8_t *link = header.bvh_ptr >= 4 * (i + 1) ? m.at(header.bvh_ptr - 4 * (i + 1), 4) : nullptr;
    if (!p || !link) {
      appendf(out, "node %lu outside the buffer\n", (unsigned long)i);
      break;
    }
    int32_t parent;
    memcpy(&parent, link, 4);
    appendf(out, "node %d parent %d\n", int(i), parent);
    hexdump(out, p, 64);
    uint32_t type;
    memcpy(&type, p + 60, 4);
    // In an internal node the upper half of this word is `type_flags`, where KO_INTERNAL_INSTANCES
    // lands on bit 24 and leaves the leaf bit clear.
    if (type & KO_NODE_LEAF) {
      ko_leaf_node leaf;
      memcpy(&leaf, p, 64);
      appendf(out, "\tID: %d\n", int(leaf.id));
      appendf(out, "\tgeometry ID: %d\n", int(leaf.geometry_id));
      // A box leaf has two corners; other leaves print all three coordinate rows.
      for (unsigned v = 0; v < ((type & KO_NODE_BOX) ? 2u : 3u); v++)
        appendf(out, "\t(%f, %f, %f)\n", leaf.coords[v][0], leaf.coords[v][1], leaf.coords[v][2]);
      continue;
    }
    ko_internal_node node;
    memcpy(&node, p, 64);
    // The node has room for eight children, so a larger count must not index past `mantissas`.
    const unsigned count = std::min<unsigned>(node.child_count, 8);
    // Children are consecutive, so `id` 1 with 8 children raises the limit to 9. Taking the
    // maximum keeps it from shrinking.
    if (count) limit = std::max<uint64_t>(limit, uint64_t(node.id) + count);
    for (unsigned c = 0; c < count; c++) {
      float lo[3], hi[3];
      ko_internal_node_child_box(node, c, lo, hi);
      appendf(out, "\tchild %d\n", int(c));
      appendf(out, "\t\t(%f, %f, %f)\n", lo[0], lo[1], lo[2]);
      appendf(out, "\t\t(%f, %f, %f)\n", hi[0], hi[1], hi[2]);
    }
  }
  return out;
}
