// The OCP 8-bit float formats: E4M3FN (finite values and NaN, largest 448)
// and E5M2 (with infinities, largest 57344). Conversions from single
// precision round to nearest even; the _sat forms clamp to the largest
// finite value instead of giving NaN or infinity.
#pragma once

#include <stdint.h>

uint8_t _zuna_float_to_e4m3fn(float x);
uint8_t _zuna_float_to_e4m3fn_sat(float x);
float _zuna_e4m3fn_to_float(uint8_t bits);
uint8_t _zuna_float_to_e5m2(float x);
uint8_t _zuna_float_to_e5m2_sat(float x);
float _zuna_e5m2_to_float(uint8_t bits);
