// Single to half precision in the four rounding directions, and back.
// Results are binary16 bit patterns.
#pragma once

#include <stdint.h>

uint16_t _zuna_float_to_half_slow(float x);        // to nearest, ties to even
uint16_t _zuna_float_to_half_rtz_slow(float x);    // toward zero
uint16_t _zuna_float_to_float16_rtz_slow(float x); // toward zero
uint16_t _zuna_float_to_float16_ru(float x);       // toward +infinity
uint16_t _zuna_float_to_float16_rd(float x);       // toward -infinity
float _zuna_half_to_float_slow(uint16_t h);

// The usual entry points: to nearest even, and exact back to single.
static inline uint16_t _zuna_float_to_half(float x) { return _zuna_float_to_half_slow(x); }
static inline float _zuna_half_to_float(uint16_t h) { return _zuna_half_to_float_slow(h); }
