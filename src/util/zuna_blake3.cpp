// BLAKE3 digests: the one-chunk form that keys are hashed with, and the text
// forms of digests.
#include "util/zuna_blake3.h"

#include <blake3.h>
#include <string.h>

// The compression function of the BLAKE3 library, behind its dispatch to
// the machine's best form.
extern "C" {
void blake3_compress_in_place(uint32_t cv[8], const uint8_t block[BLAKE3_BLOCK_LEN], uint8_t block_len,
                              uint64_t counter, uint8_t flags);
void blake3_compress_xof(const uint32_t cv[8], const uint8_t block[BLAKE3_BLOCK_LEN], uint8_t block_len,
                         uint64_t counter, uint8_t flags, uint8_t out[64]);
}

namespace {

constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
enum : uint8_t { kChunkStart = 1, kChunkEnd = 2, kRoot = 8 };

// A message of at most one chunk is its own root: its blocks chain from
// the IV, the last one (zero-padded, possibly empty) finishing the chunk
// and giving the digest.
void hash_one_chunk(const uint8_t *data, size_t size, blake3_hash digest) {
  uint32_t cv[8];
  memcpy(cv, kIv, sizeof(cv));
  uint8_t flags = kChunkStart;
  for (; size > BLAKE3_BLOCK_LEN; data += BLAKE3_BLOCK_LEN, size -= BLAKE3_BLOCK_LEN) {
    blake3_compress_in_place(cv, data, BLAKE3_BLOCK_LEN, 0, flags);
    flags = 0;
  }
  uint8_t last[BLAKE3_BLOCK_LEN] = {};
  if (size) memcpy(last, data, size);
  uint8_t out[64];
  blake3_compress_xof(cv, last, uint8_t(size), 0, flags | kChunkEnd | kRoot, out);
  memcpy(digest, out, 32);
}

} // namespace

void _zuna_blake3_compute(const void *data, size_t size, blake3_hash digest) {
  if (size <= BLAKE3_CHUNK_LEN) {
    hash_one_chunk(static_cast<const uint8_t *>(data), size, digest);
    return;
  }
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data, size);
  blake3_hasher_finalize(&h, digest, 32);
}

void zuna_blake3_message::stream(const void *data, size_t size) {
  if (!streaming_) {
    blake3_hasher_init(&hasher_);
    blake3_hasher_update(&hasher_, gathered_, size_);
    streaming_ = true;
  }
  blake3_hasher_update(&hasher_, data, size);
}

void zuna_blake3_message::finish(blake3_hash digest) {
  if (streaming_)
    blake3_hasher_finalize(&hasher_, digest, 32);
  else
    hash_one_chunk(gathered_, size_, digest);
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
