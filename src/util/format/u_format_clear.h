/* Packing of clear colours into the shared-exponent and small-float
 * layouts. */
#pragma once

#include <stdint.h>

/* R, G, B mantissas in bits 0-8, 9-17, 18-26, shared exponent in 27-31.
 * NaN and negative inputs give 0; values above 65408 saturate. */
uint32_t float3_to_rgb9e5(const float rgb[3]);

/* Unsigned small floats: R bits 0-10, G 11-21, B 22-31. */
uint32_t float3_to_r11g11b10f(const float rgb[3]);
