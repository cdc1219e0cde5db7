// BLAKE3 digests of 32 bytes and their text forms, and the message form
// that cache keys are hashed through.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vector>

typedef uint8_t blake3_hash[32];

void _zuna_blake3_compute(const void *data, size_t size, blake3_hash digest);

// The digest of a message added in pieces, as one BLAKE3 of all its bytes.
// Keys are made of many short fields: they are gathered (in place up to 1 KiB)
// and hashed once at the end, rather than fed to the hasher piece by piece.
class zuna_blake3_message {
public:
  void add(const void *data, size_t size) {
    if (more_.empty() && size <= sizeof(gathered_) - size_) {
      if (size) memcpy(gathered_ + size_, data, size);
      size_ += size;
    } else {
      spill(data, size);
    }
  }
  void add_u32(uint32_t v) {
    const uint8_t le[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    add(le, 4);
  }
  void finish(blake3_hash digest) const;

private:
  void spill(const void *data, size_t size);
  size_t size_ = 0;
  uint8_t gathered_[1024];
  std::vector<uint8_t> more_; // the whole message once it outgrows gathered_
};
// 64 lowercase hex digits and a terminating zero.
void _zuna_blake3_format(char *text, const blake3_hash digest);
// The inverse of _zuna_blake3_format; a character that is not a hex digit
// reads as 0.
void _zuna_blake3_hex_to_blake3(blake3_hash digest, const char *text);
// Eight little-endian 32-bit words as "0x%08x, 0x%08x, ...", no newline.
void _zuna_blake3_print(FILE *file, const blake3_hash digest);
bool _zuna_printed_blake3_equal(const blake3_hash digest, const uint32_t words[8]);
