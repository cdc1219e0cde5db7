// The CRC-32 of every on-disk cache format.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern const uint32_t util_crc32_table[256];

// IEEE 802.3 CRC-32 (reflected, 0xEDB88320) starting from all ones and
// without the final inversion: the complement of the usual CRC-32.
uint32_t util_hash_crc32(const void *data, size_t size);
