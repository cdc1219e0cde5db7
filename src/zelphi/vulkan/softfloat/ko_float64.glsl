#version 450
#extension GL_ARB_gpu_shader_int64 : enable
// IEEE 754 double precision on integer representations (a double in a
// uint64_t, taken apart into its high and low 32-bit words), round to
// nearest even, denormals kept: for GPUs without 64-bit float units.
// Significands are carried as 32-bit word pairs (frac0 high, frac1 low)
// plus a third word of rounding bits. NaN results are quiet; a NaN
// operand's payload is kept. Conversions to integers truncate and saturate
// (NaN gives 0).

bool __is_nan(uint64_t a)
{
  return (a << 1) > 0xFFE0000000000000UL;
}

uint __extractFloat64FracLo(uint64_t a)
{
  return uint(a);
}

uint __extractFloat64FracHi(uint64_t a)
{
  return uint(a >> 32) & 0x000FFFFFu;
}

int __extractFloat64Exp(uint64_t a)
{
  return int((uint(a >> 32) >> 20) & 0x7FFu);
}

uint __extractFloat64Sign(uint64_t a)
{
  return uint(a >> 32) >> 31;
}

// Added, not or-ed: a significand that rounded up carries into the exponent.
uint64_t __packFloat64(uint zSign, int zExp, uint zFrac0, uint zFrac1)
{
  uint hi = (zSign << 31) + (uint(zExp) << 20) + zFrac0;
  return (uint64_t(hi) << 32) | uint64_t(zFrac1);
}

uint __packFloat32(uint zSign, int zExp, uint zFrac)
{
  return (zSign << 31) + (uint(zExp) << 23) + zFrac;
}

int __countLeadingZeros32(uint a)
{
  return a == 0u ? 32 : 31 - findMSB(a);
}

void __add64(uint a0, uint a1, uint b0, uint b1, out uint z0, out uint z1)
{
  uint lo = a1 + b1;
  z0 = a0 + b0 + uint(lo < a1);
  z1 = lo;
}

void __sub64(uint a0, uint a1, uint b0, uint b1, out uint z0, out uint z1)
{
  z0 = a0 - b0 - uint(a1 < b1);
  z1 = a1 - b1;
}

void __add96(uint a0, uint a1, uint a2, uint b0, uint b1, uint b2, out uint z0, out uint z1, out uint z2)
{
  uint s2 = a2 + b2;
  uint carry1 = uint(s2 < a2);
  uint s1 = a1 + b1;
  uint carry0 = uint(s1 < a1);
  uint s0 = a0 + b0;
  s1 += carry1;
  s0 += uint(s1 < carry1);
  z0 = s0 + carry0;
  z1 = s1;
  z2 = s2;
}

void __sub96(uint a0, uint a1, uint a2, uint b0, uint b1, uint b2, out uint z0, out uint z1, out uint z2)
{
  uint d2 = a2 - b2;
  uint borrow1 = uint(a2 < b2);
  uint d1 = a1 - b1;
  uint borrow0 = uint(a1 < b1);
  uint d0 = a0 - b0;
  d0 -= uint(d1 < borrow1);
  d1 -= borrow1;
  z0 = d0 - borrow0;
  z1 = d1;
  z2 = d2;
}

void __shortShift64Left(uint a0, uint a1, int count, out uint z0, out uint z1)
{
  z0 = count == 0 ? a0 : (a0 << count) | (a1 >> ((-count) & 31));
  z1 = a1 << count;
}

void __shift64Right(uint a0, uint a1, int count, out uint z0, out uint z1)
{
  int negCount = (-count) & 31;
  if (count == 0) {
    z0 = a0;
    z1 = a1;
  } else if (count < 32) {
    z1 = (a0 << negCount) | (a1 >> count);
    z0 = a0 >> count;
  } else {
    z1 = count < 64 ? a0 >> (count & 31) : 0u;
    z0 = 0u;
  }
}

// Bits shifted out are or-ed into bit 0.
void __shift64RightJamming(uint a0, uint a1, int count, out uint z0, out uint z1)
{
  int negCount = (-count) & 31;
  if (count == 0) {
    z0 = a0;
    z1 = a1;
  } else if (count < 32) {
    z1 = (a0 << negCount) | (a1 >> count) | uint((a1 << negCount) != 0u);
    z0 = a0 >> count;
  } else {
    if (count == 32)
      z1 = a0 | uint(a1 != 0u);
    else if (count < 64)
      z1 = (a0 >> (count & 31)) | uint(((a0 << negCount) | a1) != 0u);
    else
      z1 = uint((a0 | a1) != 0u);
    z0 = 0u;
  }
}

// a0:a1 shifted right into z0:z1, the bits shifted out into z2 (its top
// bits exact, anything below or-ed into bit 0 with what a2 held).
void __shift64ExtraRightJamming(uint a0, uint a1, uint a2, int count, out uint z0, out uint z1, out uint z2)
{
  int negCount = (-count) & 31;
  if (count == 0) {
    z0 = a0;
    z1 = a1;
    z2 = a2;
    return;
  }
  uint r0, r1, r2;
  if (count < 32) {
    r2 = a1 << negCount;
    r1 = (a0 << negCount) | (a1 >> count);
    r0 = a0 >> count;
  } else {
    if (count == 32) {
      r2 = a1;
      r1 = a0;
    } else {
      a2 |= a1;
      if (count < 64) {
        r2 = a0 << negCount;
        r1 = a0 >> (count & 31);
      } else {
        r2 = count == 64 ? a0 : uint(a0 != 0u);
        r1 = 0u;
      }
    }
    r0 = 0u;
  }
  z0 = r0;
  z1 = r1;
  z2 = r2 | uint(a2 != 0u);
}

void __mul64To128(uint a0, uint a1, uint b0, uint b1, out uint z0, out uint z1, out uint z2, out uint z3)
{
  uint p0, p1, p2, p3, more1, more2;
  umulExtended(a1, b1, p2, p3);
  umulExtended(a1, b0, p1, more2);
  __add64(p1, more2, 0u, p2, p1, p2);
  umulExtended(a0, b0, p0, more1);
  __add64(p0, more1, 0u, p1, p0, p1);
  umulExtended(a0, b1, more1, more2);
  __add64(more1, more2, 0u, p2, more1, p2);
  __add64(p0, p1, 0u, more1, p0, p1);
  z0 = p0;
  z1 = p1;
  z2 = p2;
  z3 = p3;
}

// An estimate of floor(a0:a1 / b) within 2 above the quotient; b must have
// its top bit set. A quotient of 32 bits or more gives 0xFFFFFFFF.
uint __estimateDiv64To32(uint a0, uint a1, uint b)
{
  if (b <= a0)
    return 0xFFFFFFFFu;
  uint b0 = b >> 16;
  uint z = (b0 << 16) <= a0 ? 0xFFFF0000u : (a0 / b0) << 16;
  uint term0, term1, rem0, rem1;
  umulExtended(b, z, term0, term1);
  __sub64(a0, a1, term0, term1, rem0, rem1);
  while (int(rem0) < 0) {
    z -= 0x10000u;
    __add64(rem0, rem1, b0, b << 16, rem0, rem1);
  }
  rem0 = (rem0 << 16) | (rem1 >> 16);
  z |= (b0 << 16) <= rem0 ? 0xFFFFu : rem0 / b0;
  return z;
}

// Corrections of the linear square-root estimate, per top four bits of the
// significand, for odd and even exponents.
uint __sqrtOddAdjustments(int index)
{
  const uint t[16] = uint[16](0x0004u, 0x0022u, 0x005Du, 0x00B1u, 0x011Du, 0x019Fu, 0x0236u, 0x02E0u,
                              0x039Cu, 0x0468u, 0x0545u, 0x0631u, 0x072Bu, 0x0832u, 0x0946u, 0x0A67u);
  return t[index];
}

uint __sqrtEvenAdjustments(int index)
{
  const uint t[16] = uint[16](0x0A2Du, 0x08AFu, 0x075Au, 0x0629u, 0x051Au, 0x0429u, 0x0356u, 0x029Eu,
                              0x0200u, 0x0179u, 0x0109u, 0x00AFu, 0x0068u, 0x0034u, 0x0012u, 0x0002u);
  return t[index];
}

// An estimate of the square root of a (a significand in [1, 4) with its
// top bits at 31..30, the exponent's parity telling which) within 2 of the
// true 32-bit root.
uint __estimateSqrt32(int aExp, uint a)
{
  int index = int((a >> 27) & 15u);
  uint z;
  if ((aExp & 1) != 0) {
    z = 0x4000u + (a >> 17) - __sqrtOddAdjustments(index);
    z = ((a / z) << 14) + (z << 15);
    a >>= 1;
  } else {
    z = 0x8000u + (a >> 17) - __sqrtEvenAdjustments(index);
    z = a / z + z;
    z = 0x20000u <= z ? 0xFFFF8000u : z << 15;
    if (z <= a)
      return uint(int(a) >> 1);
  }
  return (__estimateDiv64To32(a, 0u, z) >> 1) + (z >> 1);
}

void __normalizeFloat64Subnormal(uint aFrac0, uint aFrac1, out int zExp, out uint zFrac0, out uint zFrac1)
{
  if (aFrac0 == 0u) {
    int shiftCount = __countLeadingZeros32(aFrac1) - 11;
    if (shiftCount < 0) {
      zFrac0 = aFrac1 >> (-shiftCount);
      zFrac1 = aFrac1 << (shiftCount & 31);
    } else {
      zFrac0 = aFrac1 << shiftCount;
      zFrac1 = 0u;
    }
    zExp = -shiftCount - 31;
  } else {
    int shiftCount = __countLeadingZeros32(aFrac0) - 11;
    __shortShift64Left(aFrac0, aFrac1, shiftCount, zFrac0, zFrac1);
    zExp = 1 - shiftCount;
  }
}

// zSig0:zSig1 holds the significand with its leading bit at bit 20 of
// zSig0, zSig2 the bits below; zExp is one less than the biased exponent.
uint64_t __roundAndPackFloat64(uint zSign, int zExp, uint zSig0, uint zSig1, uint zSig2)
{
  bool increment = int(zSig2) < 0;
  if (0x7FDu <= uint(zExp)) {
    if (0x7FD < zExp || (zExp == 0x7FD && zSig0 == 0x001FFFFFu && zSig1 == 0xFFFFFFFFu && increment))
      return __packFloat64(zSign, 0x7FF, 0u, 0u);
    if (zExp < 0) {
      __shift64ExtraRightJamming(zSig0, zSig1, zSig2, -zExp, zSig0, zSig1, zSig2);
      zExp = 0;
      increment = int(zSig2) < 0;
    }
  }
  if (increment) {
    __add64(zSig0, zSig1, 0u, 1u, zSig0, zSig1);
    zSig1 &= ~uint((zSig2 << 1) == 0u);
  } else if ((zSig0 | zSig1) == 0u) {
    zExp = 0;
  }
  return __packFloat64(zSign, zExp, zSig0, zSig1);
}

uint64_t __normalizeRoundAndPackFloat64(uint zSign, int zExp, uint zSig0, uint zSig1)
{
  if (zSig0 == 0u) {
    zSig0 = zSig1;
    zSig1 = 0u;
    zExp -= 32;
  }
  int shiftCount = __countLeadingZeros32(zSig0) - 11;
  uint zSig2 = 0u;
  if (0 <= shiftCount)
    __shortShift64Left(zSig0, zSig1, shiftCount, zSig0, zSig1);
  else
    __shift64ExtraRightJamming(zSig0, zSig1, 0u, -shiftCount, zSig0, zSig1, zSig2);
  return __roundAndPackFloat64(zSign, zExp - shiftCount, zSig0, zSig1, zSig2);
}

// Single precision, as the 32-bit library rounds.
uint __roundAndPackFloat32(uint zSign, int zExp, uint zSig)
{
  uint roundBits = zSig & 0x7Fu;
  if (0xFDu <= uint(zExp)) {
    if (0xFD < zExp || (zExp == 0xFD && int(zSig + 0x40u) < 0))
      return __packFloat32(zSign, 0xFF, 0u);
    if (zExp < 0) {
      int count = -zExp;
      zSig = count < 32 ? (zSig >> count) | uint((zSig << ((-count) & 31)) != 0u) : uint(zSig != 0u);
      zExp = 0;
      roundBits = zSig & 0x7Fu;
    }
  }
  zSig = (zSig + 0x40u) >> 7;
  zSig &= ~uint(roundBits == 0x40u);
  if (zSig == 0u)
    zExp = 0;
  return __packFloat32(zSign, zExp, zSig);
}

uint64_t __propagateFloat64NaN(uint64_t a, uint64_t b)
{
  return (__is_nan(a) ? a : b) | 0x0008000000000000UL;
}

const uint64_t DEFAULT_NAN = 0xFFF8000000000000UL;

uint64_t __fabs64(uint64_t a)
{
  return a & 0x7FFFFFFFFFFFFFFFUL;
}

uint64_t __fneg64(uint64_t a)
{
  return a ^ 0x8000000000000000UL;
}

uint64_t __fadd64(uint64_t a, uint64_t b)
{
  int aExp = __extractFloat64Exp(a);
  int bExp = __extractFloat64Exp(b);
  uint aSign = __extractFloat64Sign(a);
  uint bSign = __extractFloat64Sign(b);
  if (aExp == 0x7FF || bExp == 0x7FF) {
    if (__is_nan(a) || __is_nan(b))
      return __propagateFloat64NaN(a, b);
    if (aExp == 0x7FF && bExp == 0x7FF && aSign != bSign)
      return DEFAULT_NAN;
    return aExp == 0x7FF ? a : b;
  }
  uint aSig0 = __extractFloat64FracHi(a), aSig1 = __extractFloat64FracLo(a);
  uint bSig0 = __extractFloat64FracHi(b), bSig1 = __extractFloat64FracLo(b);
  uint zSign = aSign;
  int expDiff = aExp - bExp;
  uint zSig0, zSig1, zSig2 = 0u;
  int zExp;

  if (aSign == bSign) {
    bool shiftRight1 = false;
    if (expDiff > 0) {
      if (bExp == 0)
        --expDiff;
      else
        bSig0 |= 0x00100000u;
      __shift64ExtraRightJamming(bSig0, bSig1, 0u, expDiff, bSig0, bSig1, zSig2);
      zExp = aExp;
    } else if (expDiff < 0) {
      if (aExp == 0)
        ++expDiff;
      else
        aSig0 |= 0x00100000u;
      __shift64ExtraRightJamming(aSig0, aSig1, 0u, -expDiff, aSig0, aSig1, zSig2);
      zExp = bExp;
    } else {
      __add64(aSig0, aSig1, bSig0, bSig1, zSig0, zSig1);
      if (aExp == 0)
        return __packFloat64(zSign, 0, zSig0, zSig1);
      zSig0 |= 0x00200000u;
      zExp = aExp;
      shiftRight1 = true;
    }
    if (!shiftRight1) {
      aSig0 |= 0x00100000u;
      __add64(aSig0, aSig1, bSig0, bSig1, zSig0, zSig1);
      --zExp;
      if (zSig0 >= 0x00200000u) {
        ++zExp;
        shiftRight1 = true;
      }
    }
    if (shiftRight1)
      __shift64ExtraRightJamming(zSig0, zSig1, zSig2, 1, zSig0, zSig1, zSig2);
    return __roundAndPackFloat64(zSign, zExp, zSig0, zSig1, zSig2);
  }

  __shortShift64Left(aSig0, aSig1, 10, aSig0, aSig1);
  __shortShift64Left(bSig0, bSig1, 10, bSig0, bSig1);
  bool bBigger;
  if (expDiff > 0) {
    if (bExp == 0)
      --expDiff;
    else
      bSig0 |= 0x40000000u;
    __shift64RightJamming(bSig0, bSig1, expDiff, bSig0, bSig1);
    aSig0 |= 0x40000000u;
    bBigger = false;
  } else if (expDiff < 0) {
    if (aExp == 0)
      ++expDiff;
    else
      aSig0 |= 0x40000000u;
    __shift64RightJamming(aSig0, aSig1, -expDiff, aSig0, aSig1);
    bSig0 |= 0x40000000u;
    bBigger = true;
  } else {
    if (aExp == 0) {
      aExp = 1;
      bExp = 1;
    }
    if (aSig0 == bSig0 && aSig1 == bSig1)
      return 0UL; // exact cancellation gives +0
    bBigger = aSig0 < bSig0 || (aSig0 == bSig0 && aSig1 < bSig1);
  }
  if (bBigger) {
    __sub64(bSig0, bSig1, aSig0, aSig1, zSig0, zSig1);
    zExp = bExp;
    zSign ^= 1u;
  } else {
    __sub64(aSig0, aSig1, bSig0, bSig1, zSig0, zSig1);
    zExp = aExp;
  }
  return __normalizeRoundAndPackFloat64(zSign, zExp - 11, zSig0, zSig1);
}

uint64_t __fmul64(uint64_t a, uint64_t b)
{
  int aExp = __extractFloat64Exp(a);
  int bExp = __extractFloat64Exp(b);
  uint zSign = __extractFloat64Sign(a) ^ __extractFloat64Sign(b);
  if (aExp == 0x7FF || bExp == 0x7FF) {
    if (__is_nan(a) || __is_nan(b))
      return __propagateFloat64NaN(a, b);
    if ((a << 1) == 0UL || (b << 1) == 0UL)
      return DEFAULT_NAN; // inf * 0
    return __packFloat64(zSign, 0x7FF, 0u, 0u);
  }
  uint aSig0 = __extractFloat64FracHi(a), aSig1 = __extractFloat64FracLo(a);
  uint bSig0 = __extractFloat64FracHi(b), bSig1 = __extractFloat64FracLo(b);
  if (aExp == 0) {
    if ((aSig0 | aSig1) == 0u)
      return __packFloat64(zSign, 0, 0u, 0u);
    __normalizeFloat64Subnormal(aSig0, aSig1, aExp, aSig0, aSig1);
  }
  if (bExp == 0) {
    if ((bSig0 | bSig1) == 0u)
      return __packFloat64(zSign, 0, 0u, 0u);
    __normalizeFloat64Subnormal(bSig0, bSig1, bExp, bSig0, bSig1);
  }
  int zExp = aExp + bExp - 0x400;
  aSig0 |= 0x00100000u;
  __shortShift64Left(bSig0, bSig1, 12, bSig0, bSig1);
  uint zSig0, zSig1, zSig2, zSig3;
  __mul64To128(aSig0, aSig1, bSig0, bSig1, zSig0, zSig1, zSig2, zSig3);
  __add64(zSig0, zSig1, aSig0, aSig1, zSig0, zSig1);
  zSig2 |= uint(zSig3 != 0u);
  if (0x00200000u <= zSig0) {
    __shift64ExtraRightJamming(zSig0, zSig1, zSig2, 1, zSig0, zSig1, zSig2);
    ++zExp;
  }
  return __roundAndPackFloat64(zSign, zExp, zSig0, zSig1, zSig2);
}

// Unfused: the product is rounded before the sum.
uint64_t __fmad64(uint64_t a, uint64_t b, uint64_t c)
{
  return __fadd64(__fmul64(a, b), c);
}

uint64_t __fsqrt64(uint64_t a)
{
  int aExp = __extractFloat64Exp(a);
  uint aSign = __extractFloat64Sign(a);
  uint aSig0 = __extractFloat64FracHi(a), aSig1 = __extractFloat64FracLo(a);
  if (aExp == 0x7FF) {
    if ((aSig0 | aSig1) != 0u)
      return __propagateFloat64NaN(a, a);
    return aSign == 0u ? a : DEFAULT_NAN;
  }
  if (aSign != 0u)
    return (aExp | int(aSig0 | aSig1)) == 0 ? a : DEFAULT_NAN;
  if (aExp == 0) {
    if ((aSig0 | aSig1) == 0u)
      return 0UL;
    __normalizeFloat64Subnormal(aSig0, aSig1, aExp, aSig0, aSig1);
  }
  int zExp = ((aExp - 0x3FF) >> 1) + 0x3FE;
  aSig0 |= 0x00100000u;
  uint term0, term1, term2, term3, rem0, rem1, rem2, rem3;
  __shortShift64Left(aSig0, aSig1, 11, term0, term1);
  uint zSig0 = (__estimateSqrt32(aExp, term0) >> 1) + 1u;
  if (zSig0 == 0u)
    zSig0 = 0x7FFFFFFFu;
  uint doubleZSig0 = zSig0 + zSig0;
  __shortShift64Left(aSig0, aSig1, 9 - (aExp & 1), aSig0, aSig1);
  umulExtended(zSig0, zSig0, term0, term1);
  __sub64(aSig0, aSig1, term0, term1, rem0, rem1);
  while (int(rem0) < 0) {
    --zSig0;
    doubleZSig0 -= 2u;
    __add64(rem0, rem1, 0u, doubleZSig0 | 1u, rem0, rem1);
  }
  uint zSig1 = __estimateDiv64To32(rem1, 0u, doubleZSig0);
  if ((zSig1 & 0x1FFu) <= 5u) {
    if (zSig1 == 0u)
      zSig1 = 1u;
    umulExtended(doubleZSig0, zSig1, term1, term2);
    __sub64(rem1, 0u, term1, term2, rem1, rem2);
    umulExtended(zSig1, zSig1, term2, term3);
    __sub96(rem1, rem2, 0u, 0u, term2, term3, rem1, rem2, rem3);
    while (int(rem1) < 0) {
      --zSig1;
      __shortShift64Left(0u, zSig1, 1, term2, term3);
      term3 |= 1u;
      term2 |= doubleZSig0;
      __add96(rem1, rem2, rem3, 0u, term2, term3, rem1, rem2, rem3);
    }
    zSig1 |= uint((rem1 | rem2 | rem3) != 0u);
  }
  uint zSig2;
  __shift64ExtraRightJamming(zSig0, zSig1, 0u, 10, zSig0, zSig1, zSig2);
  return __roundAndPackFloat64(0u, zExp, zSig0, zSig1, zSig2);
}

uint64_t __ftrunc64(uint64_t a)
{
  int e = __extractFloat64Exp(a) - 0x3FF;
  if (e < 0)
    return a & 0x8000000000000000UL;
  if (e >= 52)
    return a;
  return a & ~((1UL << (52 - e)) - 1UL);
}

uint64_t __ffloor64(uint64_t a)
{
  uint64_t t = __ftrunc64(a);
  if (__extractFloat64Sign(a) != 0u && t != a && !__is_nan(a))
    return __fadd64(t, 0xBFF0000000000000UL);
  return t;
}

uint64_t __ffract64(uint64_t a)
{
  return __fadd64(a, __fneg64(__ffloor64(a)));
}

// Halves round to the even integer.
uint64_t __fround64(uint64_t a)
{
  int e = __extractFloat64Exp(a) - 0x3FF;
  uint64_t sign = a & 0x8000000000000000UL;
  if (e >= 52)
    return a;
  if (e < -1)
    return sign;
  if (e == -1)
    return (a << 1) > 0x7FC0000000000000UL ? sign | 0x3FF0000000000000UL : sign;
  int shift = 52 - e;
  uint64_t mask = (1UL << shift) - 1UL;
  uint64_t rest = a & mask;
  uint64_t halfway = 1UL << (shift - 1);
  uint64_t t = a & ~mask;
  if (rest > halfway || (rest == halfway && ((a >> shift) & 1UL) != 0UL))
    t += 1UL << shift;
  return t;
}

bool __fisfinite64(uint64_t a)
{
  return __extractFloat64Exp(a) != 0x7FF;
}

// Signed less-than of two 64-bit integers given as word pairs.
bool ilt64(uint a0, uint a1, uint b0, uint b1)
{
  return int(a0) < int(b0) || (a0 == b0 && a1 < b1);
}

bool __feq64_nonnan(uint64_t a, uint64_t b)
{
  return a == b || ((a | b) << 1) == 0UL;
}

// The two zeros are equal here.
bool __flt64_nonnan(uint64_t a, uint64_t b)
{
  bool aNeg = (a >> 63) != 0UL;
  if (aNeg != ((b >> 63) != 0UL))
    return aNeg && ((a | b) << 1) != 0UL;
  if (a == b)
    return false;
  return aNeg ? ilt64(uint(b >> 32), uint(b), uint(a >> 32), uint(a)) : ilt64(uint(a >> 32), uint(a), uint(b >> 32), uint(b));
}

// Here -0 orders below +0.
bool __flt64_nonnan_minmax(uint64_t a, uint64_t b)
{
  bool aNeg = (a >> 63) != 0UL;
  if (aNeg != ((b >> 63) != 0UL))
    return aNeg;
  return a != b && (aNeg ? a > b : a < b);
}

bool __feq64(uint64_t a, uint64_t b)
{
  if (__is_nan(a) || __is_nan(b))
    return false;
  return __feq64_nonnan(a, b);
}

bool __fneu64(uint64_t a, uint64_t b)
{
  if (__is_nan(a) || __is_nan(b))
    return true;
  return !__feq64_nonnan(a, b);
}

bool __flt64(uint64_t a, uint64_t b)
{
  if (__is_nan(a) || __is_nan(b))
    return false;
  return __flt64_nonnan(a, b);
}

bool __fge64(uint64_t a, uint64_t b)
{
  if (__is_nan(a) || __is_nan(b))
    return false;
  return !__flt64_nonnan(a, b);
}

uint64_t __fmin64(uint64_t a, uint64_t b)
{
  if (__is_nan(a))
    return __is_nan(b) ? a | 0x0008000000000000UL : b;
  if (__is_nan(b))
    return a;
  return __flt64_nonnan_minmax(a, b) ? a : b;
}

uint64_t __fmax64(uint64_t a, uint64_t b)
{
  if (__is_nan(a))
    return __is_nan(b) ? a | 0x0008000000000000UL : b;
  if (__is_nan(b))
    return a;
  return __flt64_nonnan_minmax(b, a) ? a : b;
}

// NaN gives 0, zeros keep their sign.
uint64_t __fsign64(uint64_t a)
{
  if (__is_nan(a))
    return 0UL;
  if ((a << 1) == 0UL)
    return a;
  return (a & 0x8000000000000000UL) | 0x3FF0000000000000UL;
}

// Clamped to [0, 1]; NaN and -0 give +0.
uint64_t __fsat64(uint64_t a)
{
  if (__is_nan(a) || (a >> 63) != 0UL)
    return 0UL;
  return a > 0x3FF0000000000000UL ? 0x3FF0000000000000UL : a;
}

uint64_t __fp32_to_fp64(float f)
{
  uint a = floatBitsToUint(f);
  uint aSig = a & 0x007FFFFFu;
  int aExp = int((a >> 23) & 0xFFu);
  uint aSign = a >> 31;
  if (aExp == 0xFF) {
    if (aSig != 0u)
      return (uint64_t(aSign) << 63) | 0x7FF8000000000000UL | (uint64_t(aSig) << 29);
    return __packFloat64(aSign, 0x7FF, 0u, 0u);
  }
  if (aExp == 0) {
    if (aSig == 0u)
      return __packFloat64(aSign, 0, 0u, 0u);
    // Subnormal: the leading bit moves to bit 23 and adds one to the
    // exponent when packed.
    int shiftCount = __countLeadingZeros32(aSig) - 8;
    aSig <<= shiftCount;
    aExp = -shiftCount;
  }
  uint zSig0, zSig1;
  __shift64Right(aSig, 0u, 3, zSig0, zSig1);
  return __packFloat64(aSign, aExp + 0x380, zSig0, zSig1);
}

float __fp64_to_fp32(uint64_t a)
{
  int aExp = __extractFloat64Exp(a);
  uint aSign = __extractFloat64Sign(a);
  uint aSig0 = __extractFloat64FracHi(a), aSig1 = __extractFloat64FracLo(a);
  if (aExp == 0x7FF) {
    if ((aSig0 | aSig1) != 0u)
      return uintBitsToFloat((aSign << 31) | 0x7FC00000u | (aSig0 << 3) | (aSig1 >> 29));
    return uintBitsToFloat(__packFloat32(aSign, 0xFF, 0u));
  }
  uint allZero, zSig;
  __shift64RightJamming(aSig0, aSig1, 22, allZero, zSig);
  if (aExp != 0)
    zSig |= 0x40000000u;
  if (aExp == 0 && zSig == 0u)
    return uintBitsToFloat(aSign << 31);
  return uintBitsToFloat(__roundAndPackFloat32(aSign, aExp - 0x381, zSig));
}

// Magnitude absZ0 with the bits below the point in absZ1 (ignored: the
// conversion truncates), saturated to the signed range.
int64_t __roundAndPackInt64(uint zSign, uint64_t absZ0, uint64_t absZ1)
{
  if (zSign != 0u)
    return absZ0 >= 0x8000000000000000UL ? int64_t(0x8000000000000000UL) : -int64_t(absZ0);
  return absZ0 >= 0x8000000000000000UL ? int64_t(0x7FFFFFFFFFFFFFFFUL) : int64_t(absZ0);
}

// Negative values saturate to 0.
uint64_t __roundAndPackUInt64(uint zSign, uint64_t absZ0, uint64_t absZ1)
{
  return zSign != 0u ? 0UL : absZ0;
}

// Truncated; negative values saturate to 0.
uint64_t __fp64_to_uint64(uint64_t a)
{
  if (__is_nan(a))
    return 0UL;
  int aExp = __extractFloat64Exp(a);
  uint aSign = __extractFloat64Sign(a);
  uint64_t sig = (a & 0x000FFFFFFFFFFFFFUL) | 0x0010000000000000UL;
  if (aExp < 0x3FF)
    return __roundAndPackUInt64(aSign, 0UL, uint64_t((a << 1) != 0UL));
  int shift = aExp - 0x433;
  if (shift >= 12)
    return __roundAndPackUInt64(aSign, 0xFFFFFFFFFFFFFFFFUL, 0UL);
  if (shift >= 0)
    return __roundAndPackUInt64(aSign, sig << shift, 0UL);
  return __roundAndPackUInt64(aSign, sig >> (-shift), sig << (64 + shift));
}

int64_t __fp64_to_int64(uint64_t a)
{
  if (__is_nan(a))
    return 0L;
  return __roundAndPackInt64(__extractFloat64Sign(a), __fp64_to_uint64(__fabs64(a)), 0UL);
}

int __fp64_to_int(uint64_t a)
{
  int64_t v = __fp64_to_int64(a);
  return v < -2147483648L ? int(0x80000000u) : v > 2147483647L ? 0x7FFFFFFF : int(v);
}

uint __fp64_to_uint(uint64_t a)
{
  uint64_t v = __fp64_to_uint64(a);
  return v > 0xFFFFFFFFUL ? 0xFFFFFFFFu : uint(v);
}

uint64_t __uint_to_fp64(uint a)
{
  if (a == 0u)
    return 0UL;
  int shiftCount = __countLeadingZeros32(a) - 11;
  uint zSig0, zSig1;
  if (0 <= shiftCount) {
    zSig0 = a << shiftCount;
    zSig1 = 0u;
  } else {
    __shift64Right(a, 0u, -shiftCount, zSig0, zSig1);
  }
  return __packFloat64(0u, 0x412 - shiftCount, zSig0, zSig1);
}

uint64_t __int_to_fp64(int a)
{
  uint64_t z = __uint_to_fp64(a < 0 ? uint(-a) : uint(a));
  return a < 0 ? z | 0x8000000000000000UL : z;
}

uint64_t __uint64_to_fp64(uint64_t a)
{
  if (a == 0UL)
    return 0UL;
  return __normalizeRoundAndPackFloat64(0u, 0x432, uint(a >> 32), uint(a));
}

uint64_t __int64_to_fp64(int64_t a)
{
  if (a == 0L)
    return 0UL;
  uint64_t m = a < 0L ? uint64_t(-a) : uint64_t(a);
  return __normalizeRoundAndPackFloat64(a < 0L ? 1u : 0u, 0x432, uint(m >> 32), uint(m));
}

uint64_t __bool_to_fp64(bool b)
{
  return b ? 0x3FF0000000000000UL : 0UL;
}

void main()
{
}
