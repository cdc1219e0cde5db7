#version 450
// IEEE 754 single precision on integer representations (a float in a uint),
// round to nearest even, denormals kept: for shaders whose hardware floats
// would flush them. NaN results are quiet; a NaN operand's payload is kept.

bool __is_nan(uint a)
{
  return (a << 1) > 0xFF000000u;
}

uint __extractFloat32Frac(uint a)
{
  return a & 0x007FFFFFu;
}

int __extractFloat32Exp(uint a)
{
  return int((a >> 23) & 0xFFu);
}

uint __extractFloat32Sign(uint a)
{
  return a >> 31;
}

// Added, not or-ed: a significand that rounded up to the next power of two
// carries into the exponent.
uint __packFloat32(uint zSign, int zExp, uint zFrac)
{
  return (zSign << 31) + (uint(zExp) << 23) + zFrac;
}

int __countLeadingZeros32(uint a)
{
  return a == 0u ? 32 : 31 - findMSB(a);
}

// a shifted right by count, with any bit shifted out or-ed into bit 0.
uint __shift32RightJamming(uint a, int count)
{
  if (count == 0)
    return a;
  if (count < 32)
    return (a >> count) | uint((a << ((-count) & 31)) != 0u);
  return uint(a != 0u);
}

void __normalizeFloat32Subnormal(uint aFrac, out int zExp, out uint zFrac)
{
  int shiftCount = __countLeadingZeros32(aFrac) - 8;
  zFrac = aFrac << shiftCount;
  zExp = 1 - shiftCount;
}

// zSig holds the significand with its binary point between bits 30 and 29
// and seven rounding bits below; zExp is one less than the result's
// biased exponent (the leading bit adds the one back when packed).
uint __roundAndPackFloat32(uint zSign, int zExp, uint zSig)
{
  uint roundBits = zSig & 0x7Fu;
  if (0xFDu <= uint(zExp)) {
    if (0xFD < zExp || (zExp == 0xFD && int(zSig + 0x40u) < 0))
      return __packFloat32(zSign, 0xFF, 0u);
    if (zExp < 0) {
      zSig = __shift32RightJamming(zSig, -zExp);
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

uint __normalizeRoundAndPackFloat32(uint zSign, int zExp, uint zSig)
{
  int shiftCount = __countLeadingZeros32(zSig) - 1;
  return __roundAndPackFloat32(zSign, zExp - shiftCount, zSig << shiftCount);
}

// Sums with an operand of the all-ones exponent.
uint __propagateFloat32NaNInfAdd(uint a, uint b)
{
  if (__is_nan(a) || __is_nan(b))
    return (__is_nan(a) ? a : b) | 0x00400000u;
  if (__extractFloat32Exp(a) == 0xFF && __extractFloat32Exp(b) == 0xFF && a != b)
    return 0xFFC00000u; // inf - inf
  return __extractFloat32Exp(a) == 0xFF ? a : b;
}

// Products with an operand of the all-ones exponent.
uint __propagateFloat32NaNInfMul(uint a, uint b)
{
  if (__is_nan(a) || __is_nan(b))
    return (__is_nan(a) ? a : b) | 0x00400000u;
  uint zSign = (a ^ b) & 0x80000000u;
  if ((a << 1) == 0u || (b << 1) == 0u)
    return 0xFFC00000u; // inf * 0
  return zSign | 0x7F800000u;
}

uint __fadd32(uint a, uint b)
{
  int aExp = __extractFloat32Exp(a);
  int bExp = __extractFloat32Exp(b);
  if (aExp == 0xFF || bExp == 0xFF)
    return __propagateFloat32NaNInfAdd(a, b);
  uint aSig = __extractFloat32Frac(a);
  uint bSig = __extractFloat32Frac(b);
  uint zSign = __extractFloat32Sign(a);
  int expDiff = aExp - bExp;
  int zExp;
  uint zSig;
  if (zSign == __extractFloat32Sign(b)) {
    aSig <<= 6;
    bSig <<= 6;
    if (expDiff > 0) {
      if (bExp == 0)
        --expDiff;
      else
        bSig |= 0x20000000u;
      bSig = __shift32RightJamming(bSig, expDiff);
      zExp = aExp;
    } else if (expDiff < 0) {
      if (aExp == 0)
        ++expDiff;
      else
        aSig |= 0x20000000u;
      aSig = __shift32RightJamming(aSig, -expDiff);
      zExp = bExp;
    } else {
      if (aExp == 0)
        return __packFloat32(zSign, 0, (aSig + bSig) >> 6);
      return __roundAndPackFloat32(zSign, aExp, 0x40000000u + aSig + bSig);
    }
    aSig |= 0x20000000u;
    zSig = (aSig + bSig) << 1;
    --zExp;
    if (int(zSig) < 0) {
      zSig = aSig + bSig;
      ++zExp;
    }
    return __roundAndPackFloat32(zSign, zExp, zSig);
  }

  aSig <<= 7;
  bSig <<= 7;
  bool bBigger;
  if (expDiff > 0) {
    if (bExp == 0)
      --expDiff;
    else
      bSig |= 0x40000000u;
    bSig = __shift32RightJamming(bSig, expDiff);
    aSig |= 0x40000000u;
    bBigger = false;
  } else if (expDiff < 0) {
    if (aExp == 0)
      ++expDiff;
    else
      aSig |= 0x40000000u;
    aSig = __shift32RightJamming(aSig, -expDiff);
    bSig |= 0x40000000u;
    bBigger = true;
  } else {
    if (aExp == 0) {
      aExp = 1;
      bExp = 1;
    }
    if (aSig == bSig)
      return 0u; // exact cancellation gives +0
    bBigger = aSig < bSig;
  }
  if (bBigger) {
    zSig = bSig - aSig;
    zExp = bExp;
    zSign ^= 1u;
  } else {
    zSig = aSig - bSig;
    zExp = aExp;
  }
  return __normalizeRoundAndPackFloat32(zSign, zExp - 1, zSig);
}

uint __fmul32(uint a, uint b)
{
  int aExp = __extractFloat32Exp(a);
  int bExp = __extractFloat32Exp(b);
  if (aExp == 0xFF || bExp == 0xFF)
    return __propagateFloat32NaNInfMul(a, b);
  uint aSig = __extractFloat32Frac(a);
  uint bSig = __extractFloat32Frac(b);
  uint zSign = __extractFloat32Sign(a) ^ __extractFloat32Sign(b);
  if (aExp == 0) {
    if (aSig == 0u)
      return __packFloat32(zSign, 0, 0u);
    __normalizeFloat32Subnormal(aSig, aExp, aSig);
  }
  if (bExp == 0) {
    if (bSig == 0u)
      return __packFloat32(zSign, 0, 0u);
    __normalizeFloat32Subnormal(bSig, bExp, bSig);
  }
  int zExp = aExp + bExp - 0x7F;
  aSig = (aSig | 0x00800000u) << 7;
  bSig = (bSig | 0x00800000u) << 8;
  uint hi, lo;
  umulExtended(aSig, bSig, hi, lo);
  uint zSig = hi | uint(lo != 0u);
  if (0 <= int(zSig << 1)) {
    zSig <<= 1;
    --zExp;
  }
  return __roundAndPackFloat32(zSign, zExp, zSig);
}

// Unfused: the product is rounded before the sum.
uint __fmad32(uint a, uint b, uint c)
{
  return __fadd32(__fmul32(a, b), c);
}

uint __fabs32(uint a)
{
  return a & 0x7FFFFFFFu;
}

uint __fneg32(uint a)
{
  return a ^ 0x80000000u;
}

bool __feq32_nonnan(uint a, uint b)
{
  return a == b || ((a | b) << 1) == 0u;
}

// The two zeros are equal here.
bool __flt32_nonnan(uint a, uint b)
{
  bool aNeg = (a >> 31) != 0u;
  if (aNeg != ((b >> 31) != 0u))
    return aNeg && ((a | b) << 1) != 0u;
  return a != b && (aNeg ? a > b : a < b);
}

// Here -0 orders below +0.
bool __flt32_nonnan_minmax(uint a, uint b)
{
  bool aNeg = (a >> 31) != 0u;
  if (aNeg != ((b >> 31) != 0u))
    return aNeg;
  return a != b && (aNeg ? a > b : a < b);
}

bool __feq32(uint a, uint b)
{
  if (__is_nan(a) || __is_nan(b))
    return false;
  return __feq32_nonnan(a, b);
}

bool __fneu32(uint a, uint b)
{
  if (__is_nan(a) || __is_nan(b))
    return true;
  return !__feq32_nonnan(a, b);
}

bool __flt32(uint a, uint b)
{
  if (__is_nan(a) || __is_nan(b))
    return false;
  return __flt32_nonnan(a, b);
}

bool __fge32(uint a, uint b)
{
  if (__is_nan(a) || __is_nan(b))
    return false;
  return !__flt32_nonnan(a, b);
}

// minNum: a NaN operand gives the other one.
uint __fmin32(uint a, uint b)
{
  if (__is_nan(a))
    return __is_nan(b) ? a | 0x00400000u : b;
  if (__is_nan(b))
    return a;
  return __flt32_nonnan_minmax(a, b) ? a : b;
}

uint __fmax32(uint a, uint b)
{
  if (__is_nan(a))
    return __is_nan(b) ? a | 0x00400000u : b;
  if (__is_nan(b))
    return a;
  return __flt32_nonnan_minmax(b, a) ? a : b;
}

// NaN gives 0, zeros keep their sign.
uint __fsign32(uint a)
{
  if (__is_nan(a))
    return 0u;
  if ((a << 1) == 0u)
    return a;
  return (a & 0x80000000u) | 0x3F800000u;
}

// Clamped to [0, 1]; NaN and -0 give +0.
uint __fsat32(uint a)
{
  if (__is_nan(a) || (a >> 31) != 0u)
    return 0u;
  return a > 0x3F800000u ? 0x3F800000u : a;
}

void main()
{
}
