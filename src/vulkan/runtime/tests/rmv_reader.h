// A reader of Radeon Memory Visualizer captures for tests: the file header,
// the chunks and the token stream, split token by token with their
// absolute times. Everything is bounds-checked: any bytes give a clean
// failure, never a read outside them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace rmv {

struct Chunk {
  uint32_t type, index;
  uint16_t minor, major;
  int32_t size;
  std::vector<uint8_t> payload; // after the 16-byte header
};

struct Token {
  uint8_t code;       // low nibble of the header byte
  uint64_t us;        // from the sum of the deltas
  uint32_t delta;     // the header's delta field
  bool after_long_delta;
  std::vector<uint8_t> bytes; // after the header byte
};

struct Capture {
  uint32_t magic = 0, chunk_offset = 0;
  std::vector<Chunk> chunks;
  std::vector<Token> tokens;
  std::string error;
};

inline uint64_t bits(const std::vector<uint8_t> &b, unsigned first, unsigned last) {
  uint64_t v = 0;
  for (unsigned i = first; i <= last; i++) {
    const unsigned byte = i / 8;
    if (byte >= b.size()) break;
    v |= uint64_t((b[byte] >> (i % 8)) & 1) << (i - first);
  }
  return v;
}

inline uint32_t u32_at(const std::vector<uint8_t> &b, size_t at) {
  uint32_t v = 0;
  if (at + 4 <= b.size()) memcpy(&v, b.data() + at, 4);
  return v;
}
inline uint64_t u64_at(const std::vector<uint8_t> &b, size_t at) {
  uint64_t v = 0;
  if (at + 8 <= b.size()) memcpy(&v, b.data() + at, 8);
  return v;
}

// Bytes after the header byte of a token with code `code`, reading what
// decides it from `p`; 0 when the data cannot hold it.
inline size_t token_size(uint8_t code, const uint8_t *p, size_t left) {
  switch (code) {
  case 3: return 17;
  case 4: {
    if (left < 3) return 0;
    const uint32_t field = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
    const uint32_t len = field >> 4;
    if (len < 5) return 0;
    return 3 + (len - 5) + 1 + 4;
  }
  case 5: return 1;
  case 6: return 7;
  case 7: return 16;
  case 10: return 7;
  case 11: return 6;
  case 12: return 11;
  case 13: {
    if (left < 6) return 0;
    const uint8_t type = p[5];
    switch (type) {
    case 0: return 6 + 39;
    case 1: return 6 + 11;
    case 11: return 6 + 10;
    case 12: case 13: return 6 + 19;
    case 14: return left < 9 ? 0 : 6 + 3 + 4 * size_t(p[8]);
    case 15: return 6 + 44;
    default: return 6 + 1;
    }
  }
  case 15: return 4;
  default: return 0;
  }
}

inline std::vector<uint8_t> read_file(const std::string &path) {
  std::vector<uint8_t> bytes;
  if (FILE *f = fopen(path.c_str(), "rb")) {
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    fclose(f);
  }
  return bytes;
}

inline bool read(const uint8_t *data, size_t size, Capture *out) {
  const auto fail = [&](const char *why) {
    out->error = why;
    return false;
  };
  if (size < 56) return fail("short header");
  memcpy(&out->magic, data, 4);
  memcpy(&out->chunk_offset, data + 16, 4);
  if (out->magic != 0x494e494d) return fail("bad magic");
  if (out->chunk_offset < 56 || out->chunk_offset > size) return fail("bad chunk offset");
  size_t at = out->chunk_offset;
  while (at < size) {
    if (size - at < 16) return fail("short chunk header");
    Chunk c;
    uint32_t w;
    memcpy(&w, data + at, 4);
    c.type = w & 0xff;
    c.index = (w >> 8) & 0xff;
    memcpy(&c.minor, data + at + 4, 2);
    memcpy(&c.major, data + at + 6, 2);
    memcpy(&c.size, data + at + 8, 4);
    if (c.size < 16 || size_t(c.size) > size - at) return fail("bad chunk size");
    c.payload.assign(data + at + 16, data + at + size_t(c.size));
    at += size_t(c.size);
    out->chunks.push_back(std::move(c));
  }
  for (const Chunk &c : out->chunks) {
    if (c.type != 3) continue;
    // 16 more bytes of head (process id, 0), then a 12-byte timestamp token.
    if (c.payload.size() < 28) return fail("short token stream");
    const uint8_t *p = c.payload.data() + 28;
    size_t left = c.payload.size() - 28;
    uint64_t us = 0;
    bool long_delta = false;
    while (left) {
      const uint8_t header = *p;
      const uint8_t code = header & 0xf;
      if (code == 0xe) {
        if (left < 8) return fail("short time-delta token");
        uint64_t v;
        memcpy(&v, p, 8);
        us += (v >> 8) * 32;
        long_delta = true;
        p += 8;
        left -= 8;
        continue;
      }
      const size_t n = token_size(code, p + 1, left - 1);
      if (!n || n > left - 1) return fail("bad token");
      Token t;
      t.code = code;
      t.delta = header >> 4;
      us += uint64_t(t.delta) * 32;
      t.us = us;
      t.after_long_delta = long_delta;
      long_delta = false;
      t.bytes.assign(p + 1, p + 1 + n);
      out->tokens.push_back(std::move(t));
      p += 1 + n;
      left -= 1 + n;
    }
  }
  return true;
}

} // namespace rmv
