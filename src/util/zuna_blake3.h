// BLAKE3 digests of 32 bytes and their text forms.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

typedef uint8_t blake3_hash[32];

void _zuna_blake3_compute(const void *data, size_t size, blake3_hash digest);
// 64 lowercase hex digits and a terminating zero.
void _zuna_blake3_format(char *text, const blake3_hash digest);
// The inverse of _zuna_blake3_format; a character that is not a hex digit
// reads as 0.
void _zuna_blake3_hex_to_blake3(blake3_hash digest, const char *text);
// Eight little-endian 32-bit words as "0x%08x, 0x%08x, ...", no newline.
void _zuna_blake3_print(FILE *file, const blake3_hash digest);
bool _zuna_printed_blake3_equal(const blake3_hash digest, const uint32_t words[8]);
