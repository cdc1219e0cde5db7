// One-call zlib deflate and inflate for on-disk cache entries.
#pragma once

#include <stdbool.h>
#include <stddef.h>

// A bound on the deflated size of n bytes that holds even for stored blocks.
size_t util_compress_max_compressed_len(size_t in_size);
// Level 9 with zlib header and trailer. The compressed length, or 0 unless
// the whole stream fitted.
size_t util_compress_deflate(const void *in, size_t in_size, void *out, size_t out_capacity);
// True only when the stream ended and produced exactly out_size bytes.
bool util_compress_inflate(const void *in, size_t in_size, void *out, size_t out_size);
