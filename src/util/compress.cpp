/*
 * Runs zlib over a whole buffer in a single call, with all state in a local stream. Input and
 * output sizes must fit zlib's 32-bit counters.
 */
#include "util/compress.h"

#include <limits.h>
#include <string.h>
#include <zlib.h>

size_t util_compress_max_compressed_len(size_t in_size) {
  // 5 bytes of stored-block header per 16 KiB block, 6 of zlib header and
  // adler-32 trailer. Empty input still takes one (empty) final block.
  size_t blocks = in_size ? (in_size + 16383) / 16384 : 1;
  // One block of 16384 bytes gives 16384 + 5 + 6 = 16395; empty input gives 11.
  return in_size + 5 * blocks + 6;
}

size_t util_compress_deflate(const void *in, size_t in_size, void *out, size_t out_capacity) {
  if (in_size > UINT_MAX || out_capacity > UINT_MAX) return 0;
  z_stream s;
  memset(&s, 0, sizeof(s));
  if (deflateInit(&s, 9) != Z_OK) return 0;
  s.next_in = (Bytef *)in;
  s.avail_in = (uInt)in_size;
  s.next_out = (Bytef *)out;
  s.avail_out = (uInt)out_capacity;
  int ret = deflate(&s, Z_FINISH);
  size_t len = s.total_out;
  deflateEnd(&s);
  // Without room for the whole output, deflate stops before Z_STREAM_END. Zero is free to mean
  // failure because a zlib stream is never empty.
  return ret == Z_STREAM_END ? len : 0;
}

bool util_compress_inflate(const void *in, size_t in_size, void *out, size_t out_size) {
  if (in_size > UINT_MAX || out_size > UINT_MAX) return false;
  z_stream s;
  memset(&s, 0, sizeof(s));
  if (inflateInit(&s) != Z_OK) return false;
  s.next_in = (Bytef *)in;
  s.avail_in = (uInt)in_size;
  s.next_out = (Bytef *)out;
  s.avail_out = (uInt)out_size;
  int ret = inflate(&s, Z_FINISH);
  bool ok = ret == Z_STREAM_END && s.total_out == out_size;
  inflateEnd(&s);
  return ok;
}
