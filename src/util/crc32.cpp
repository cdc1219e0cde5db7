/*
 * Computes a CRC-32 without the final inversion, through zlib or, for longer input, a table built
 * at compile time. Both ways give the same value, 0xFFFFFFFF for empty input.
 */
#include "util/crc32.h"

#include <zlib.h>

namespace {
struct crc_table {
  uint32_t v[256];
  constexpr crc_table() : v() {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      // Each step shifts out one bit: 128 becomes 1 after seven steps, and the eighth makes its
      // entry 0xEDB88320.
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      v[i] = c;
    }
  }
};
constexpr crc_table table;
} // namespace

const uint32_t util_crc32_table[256] = {
#define R(i) table.v[i], table.v[i + 1], table.v[i + 2], table.v[i + 3]
#define R16(i) R(i), R(i + 4), R(i + 8), R(i + 12)
    R16(0),   R16(16),  R16(32),  R16(48),  R16(64),  R16(80),  R16(96),  R16(112),
    R16(128), R16(144), R16(160), R16(176), R16(192), R16(208), R16(224), R16(240),
#undef R16
#undef R
};

uint32_t util_hash_crc32(const void *data, size_t size) {
  // zlib's length is 32 bits; anything longer goes through the table.
  if (size < (UINT64_C(1) << 32)) return ~(uint32_t)crc32(0, (const Bytef *)data, (uInt)size);
  const uint8_t *p = (const uint8_t *)data;
  uint32_t crc = 0xFFFFFFFFu;
  while (size--) crc = util_crc32_table[(crc ^ *p++) & 0xff] ^ (crc >> 8);
  return crc;
}
