// Bit-exact floating point in integer arithmetic, independent of the
// processor's rounding mode and denormal settings: round-toward-zero double
// add, sub, mul and fused multiply-add, single fused multiply-add, and double
// to single conversion.
//
// Conventions: NaN operands come back unchanged (the first in operand order);
// invalid operations give a NaN with fraction 1 and the sign of the first
// operand (add, sub) or of the product (mul, fma); overflow gives the largest
// finite value; results too small for a subnormal become a signed zero. In a
// fused multiply-add with a zero factor the result is c unchanged.
#pragma once

#include <stdbool.h>
#include <stdint.h>

double _zuna_double_add_rtz(double a, double b);
double _zuna_double_sub_rtz(double a, double b);
double _zuna_double_mul_rtz(double a, double b);
double _zuna_double_fma_rtz(double a, double b, double c);
float _zuna_float_fma_rtz(float a, float b, float c);

// Toward zero when `rtz`, else to nearest even (overflow then gives infinity).
// NaN becomes the single NaN with fraction 1 and the double's sign.
float _zuna_double_to_f32(double x, bool rtz);
float _zuna_double_to_float_rtz(double x);
