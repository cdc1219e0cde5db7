// XXH32 with the short inputs inline. The compiler hashes records of a few
// bytes (an operand, a swizzle, a pointer) tens of thousands of times per
// shader; a library call per record cost more than the hash. Same values as
// XXH32 for every input; 16 bytes and more go to the library.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <xxhash.h>

static inline uint32_t zuna_xxh32_rotl(uint32_t x, unsigned r) { return (x << r) | (x >> (32 - r)); }

static inline uint32_t zuna_xxh32(const void *data, size_t size, uint32_t seed)
{
  if (size >= 16)
    return XXH32(data, size, seed);
  const uint32_t p1 = 0x9E3779B1u, p2 = 0x85EBCA77u, p3 = 0xC2B2AE3Du, p4 = 0x27D4EB2Fu, p5 = 0x165667B1u;
  const unsigned char *p = (const unsigned char *)data;
  uint32_t h = seed + p5 + (uint32_t)size;
  for (; size >= 4; size -= 4, p += 4) {
    uint32_t w;
    memcpy(&w, p, 4); // little-endian hosts only, as the compiler's records are
    h = zuna_xxh32_rotl(h + w * p3, 17) * p4;
  }
  for (; size; size--, p++)
    h = zuna_xxh32_rotl(h + *p * p5, 11) * p1;
  h ^= h >> 15;
  h *= p2;
  h ^= h >> 13;
  h *= p3;
  h ^= h >> 16;
  return h;
}
