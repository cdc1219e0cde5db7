// BLAKE3 digests through the library, and their text forms.
#include "util/zuna_blake3.h"

#include <blake3.h>
#include <string.h>

// Hashes byte ranges with BLAKE3 in one go and converts the 32-byte digests to and from hex text
// and printed words. A message stays in gathered_ until a piece no longer fits; spill then moves
// it whole into more_, and finish hashes whichever buffer holds it.
void _zuna_blake3_compute(const void *data, size_t size, blake3_hash digest) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data, size);
  blake3_hasher_finalize(&h, digest, 32);
}

void zuna_blake3_message::spill(const void *data, size_t size) {
  // The first spill puts the gathered bytes ahead of the new piece: 1020 gathered bytes plus 8
  // give 1028 here. From then on more_ is non-empty, which sends later pieces straight to it.
  if (more_.empty()) more_.assign(gathered_, gathered_ + size_);
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  more_.insert(more_.end(), bytes, bytes + size);
}

void zuna_blake3_message::finish(blake3_hash digest) const {
  if (more_.empty())
    _zuna_blake3_compute(gathered_, size_, digest);
  else
    _zuna_blake3_compute(more_.data(), more_.size(), digest);
}

void _zuna_blake3_format(char *text, const blake3_hash digest) {
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 32; i++) {
    text[2 * i] = hex[digest[i] >> 4];
    text[2 * i + 1] = hex[digest[i] & 15];
  }
  text[64] = 0;
}

static uint8_t hex_nibble(char c) {
  if (c >= '0' && c <= '9') return (uint8_t)(c - '0');
  if (c >= 'a' && c <= 'f') return (uint8_t)(c - 'a' + 10);
  return 0;
}

void _zuna_blake3_hex_to_blake3(blake3_hash digest, const char *text) {
  for (int i = 0; i < 32; i++)
    digest[i] = (uint8_t)(hex_nibble(text[2 * i]) << 4 | hex_nibble(text[2 * i + 1]));
}

// Shifts keep the word independent of host byte order: bytes 01 02 03 04 give 0x04030201.
static uint32_t word_at(const blake3_hash digest, int i) {
  const uint8_t *p = digest + 4 * i;
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void _zuna_blake3_print(FILE *file, const blake3_hash digest) {
  for (int i = 0; i < 8; i++) fprintf(file, i ? ", 0x%08x" : "0x%08x", word_at(digest, i));
}

bool _zuna_printed_blake3_equal(const blake3_hash digest, const uint32_t words[8]) {
  for (int i = 0; i < 8; i++)
    if (word_at(digest, i) != words[i]) return false;
  return true;
}
