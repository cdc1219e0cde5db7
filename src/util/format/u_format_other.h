/* Decoding of the packed small-float formats. */
#pragma once

#include <stdint.h>

/* Unsigned 11-, 11- and 10-bit floats (R bits 0-10, G 11-21, B 22-31) to
 * single precision, exactly; exponent 31 gives infinity or a NaN carrying
 * the mantissa in its low bits. */
void r11g11b10f_to_float3(uint32_t word, float rgb[3]);
