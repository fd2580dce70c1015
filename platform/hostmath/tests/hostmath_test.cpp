// The exported host conversions, through the shared library.
#include "hx/hx_hostmath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

// These are spot checks through the exported symbol. 65504 is the largest finite half and 65520 is
// the first value that rounds to infinity. 0x1p-25 ties between zero and the smallest subnormal,
// goes to even zero and keeps its sign.
TEST(HostMath, FloatToHalf) {
  EXPECT_EQ(hx_math_func_host___float2half(1.0f).__x, 0x3c00);
  EXPECT_EQ(hx_math_func_host___float2half(65504.0f).__x, 0x7bff);
  EXPECT_EQ(hx_math_func_host___float2half(65520.0f).__x, 0x7c00);
  EXPECT_EQ(hx_math_func_host___float2half(-65520.0f).__x, 0xfc00);
  EXPECT_EQ(hx_math_func_host___float2half(std::numeric_limits<float>::quiet_NaN()).__x, 0x7fff);
  EXPECT_EQ(hx_math_func_host___float2half(-std::numeric_limits<float>::infinity()).__x, 0xfc00);
  EXPECT_EQ(hx_math_func_host___float2half(0x1p-24f).__x, 0x0001);
  EXPECT_EQ(hx_math_func_host___float2half(0x1p-25f).__x, 0x0000);
  EXPECT_EQ(hx_math_func_host___float2half(-0x1p-25f).__x, 0x8000);
  EXPECT_EQ(hx_math_func_host___float2half(0x3p-25f).__x, 0x0002);
  EXPECT_EQ(hx_math_func_host___float2half(1.0f + 0x1p-11f).__x, 0x3c00);
  EXPECT_EQ(hx_math_func_host___float2half(1.0f + 0x3p-11f).__x, 0x3c02);
}

// Walks float bit patterns from 2^-25 up to just below 2^16 with an odd stride of 0x1001. The low
// mantissa bits, which decide rounding, therefore change between samples. Each sample and its
// negation must narrow identically on both paths.
TEST(HostMath, FloatToHalfAgreesWithTheRuntimeNarrowing) {
  // The runtime's inline narrowing (used by kernels) must agree with the host
  // library on every finite float with a half result in range.
  for (uint32_t bits = 0x33000000u; bits < 0x47800000u; bits += 0x1001u) {
    // memcpy reinterprets the integer pattern as a float without breaking aliasing rules.
    float f;
    std::memcpy(&f, &bits, 4);
    ASSERT_EQ(hx_math_func_host___float2half(f).__x, hxFloatToHalf(f).__x) << f;
    ASSERT_EQ(hx_math_func_host___float2half(-f).__x, hxFloatToHalf(-f).__x) << -f;
  }
}

// Integers go straight to half with round-to-nearest-even. 2049 is halfway between 2048 and 2050
// (halves here are 2 apart) and stays on the even mantissa. 2051 goes up to 2052.
TEST(HostMath, IntToHalf) {
  EXPECT_EQ(hx_math_func_host___int2half_rn(0).__x, 0x0000);
  EXPECT_EQ(hx_math_func_host___int2half_rn(1).__x, 0x3c00);
  EXPECT_EQ(hx_math_func_host___int2half_rn(-2).__x, 0xc000);
  EXPECT_EQ(hx_math_func_host___int2half_rn(2049).__x, 0x6800);  // tie to even
  EXPECT_EQ(hx_math_func_host___int2half_rn(2051).__x, 0x6802);
  // Halves from 32768 to 65536 are 32 apart, so 59999 rounds to 60000 = 1875 * 32. That is
  // mantissa 1875 - 1024 = 0x353 under exponent field 0x1e, giving 0x7b53.
  EXPECT_EQ(hx_math_func_host___int2half_rn(59999).__x, 0x7b53);
  EXPECT_EQ(hx_math_func_host___int2half_rn(65519).__x, 0x7bff);
  EXPECT_EQ(hx_math_func_host___int2half_rn(65520).__x, 0x7c00);
  // INT_MIN lies far below the half range and saturates to negative infinity.
  EXPECT_EQ(hx_math_func_host___int2half_rn(std::numeric_limits<int>::min()).__x, 0xfc00);
}

// bf16 values between 256 and 512 are 2 apart. 257 ties between 256 (mantissa 0) and 258 (mantissa
// 1) and goes to 256 = 0x4380. 259 goes up to 260 = 0x4382.
TEST(HostMath, IntToBfloat16IsRoundedDirectly) {
  EXPECT_EQ(hx_math_func_host___int2bfloat16_rn(1).__x, 0x3f80);
  EXPECT_EQ(hx_math_func_host___int2bfloat16_rn(257).__x, 0x4380);
  EXPECT_EQ(hx_math_func_host___int2bfloat16_rn(259).__x, 0x4382);
  const int v = (1 << 24) + (1 << 16) + 1;  // through float this would give 0x4b80
  // The exact integer is 1 above 2^24 + 2^16, the midpoint between the bf16 neighbours 2^24 and
  // 2^24 + 2^17, so direct rounding goes up to mantissa 1.
  EXPECT_EQ(hx_math_func_host___int2bfloat16_rn(v).__x, 0x4b81);
  // Float spacing at 2^24 is 2, so the cast already drops the trailing 1 to the even 2^24 + 2^16.
  // That leaves an exact bf16 tie, which goes down to 2^24.
  EXPECT_EQ(hxFloatToBfloat16(static_cast<float>(v)).__x, 0x4b80);
  EXPECT_EQ(hx_math_func_host___int2bfloat16_rn(-v).__x, 0xcb81);
  // INT_MAX = 2^31 - 1 rounds up to 2^31, exponent field 158, giving 0x4f00. bf16's range covers
  // every int, so there is no infinity here.
  EXPECT_EQ(hx_math_func_host___int2bfloat16_rn(std::numeric_limits<int>::max()).__x, 0x4f00);
}
