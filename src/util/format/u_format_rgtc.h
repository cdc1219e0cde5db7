/* RGTC and LATC channel-block decoding. */
#pragma once

#include <stdint.h>

/* One channel value of texel (i, j): the block is at data + comps * 8 *
 * ((j / 4) * ((row_length + 3) / 4) + i / 4); comps is the number of
 * channel blocks per block (a second channel is read by passing data + 8). */
void util_format_unsigned_fetch_texel_rgtc(unsigned row_length, const uint8_t *data, unsigned i,
                                           unsigned j, uint8_t *value, unsigned comps);
void util_format_signed_fetch_texel_rgtc(unsigned row_length, const uint8_t *data, unsigned i,
                                         unsigned j, int8_t *value, unsigned comps);
