// The throughput libraries' own float to half and bfloat16 conversions.
#include "host_convert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "hx/hx_fp16.h"
#include "hx/hx_hostmath.h"

using throughput::float_to_bf16_bits;
using throughput::float_to_half_bits;

TEST(HostConvert, FloatToHalf) {
  EXPECT_EQ(float_to_half_bits(1.0f), 0x3c00);
  EXPECT_EQ(float_to_half_bits(-1.0f), 0xbc00);
  EXPECT_EQ(float_to_half_bits(65504.0f), 0x7bff);
  EXPECT_EQ(float_to_half_bits(65520.0f), 0x7c00);
  EXPECT_EQ(float_to_half_bits(-65520.0f), 0xfc00);
  EXPECT_EQ(float_to_half_bits(1e9f), 0x7c00);
  EXPECT_EQ(float_to_half_bits(std::numeric_limits<float>::infinity()), 0x7c00);
  EXPECT_EQ(float_to_half_bits(std::numeric_limits<float>::quiet_NaN()), 0x7fff);
  EXPECT_EQ(float_to_half_bits(0x1p-24f), 0x0001);
  EXPECT_EQ(float_to_half_bits(0x1p-25f), 0x0000);
  EXPECT_EQ(float_to_half_bits(-0x1p-25f), 0x8000);
  EXPECT_EQ(float_to_half_bits(0x1p-14f), 0x0400);
  EXPECT_EQ(float_to_half_bits(0x1.ffcp-15f), 0x0400);      // subnormal rounding into the normals
  EXPECT_EQ(float_to_half_bits(0x3p-25f), 0x0002);          // ties to even among subnormals
  EXPECT_EQ(float_to_half_bits(1.0f + 0x1p-11f), 0x3c00);   // ties to even: stays
  EXPECT_EQ(float_to_half_bits(1.0f + 0x3p-11f), 0x3c02);   // ties to even: rounds up
  EXPECT_EQ(float_to_half_bits(0.0f), 0x0000);
  EXPECT_EQ(float_to_half_bits(-0.0f), 0x8000);
}

TEST(HostConvert, FloatToHalfMatchesTheRuntimeOnAllHalfRanges) {
  for (uint32_t bits = 0; bits < 0x7f800000u; bits += 0x777u) {
    float f;
    std::memcpy(&f, &bits, 4);
    ASSERT_EQ(float_to_half_bits(f), hxFloatToHalf(f).__x) << f;
  }
}

TEST(HostConvert, FloatToBf16) {
  EXPECT_EQ(float_to_bf16_bits(1.0f), 0x3f80);
  EXPECT_EQ(float_to_bf16_bits(std::numeric_limits<float>::quiet_NaN()), 0x7fff);
  EXPECT_EQ(float_to_bf16_bits(1.0f + 0x1p-8f), 0x3f80);    // ties to even: stays
  EXPECT_EQ(float_to_bf16_bits(1.0f + 0x3p-8f), 0x3f82);    // ties to even: rounds up
  EXPECT_EQ(float_to_bf16_bits(1.0f + 0x1.2p-8f), 0x3f81);  // above the tie
  EXPECT_EQ(float_to_bf16_bits(-std::numeric_limits<float>::infinity()), 0xff80);
}

// The peak-throughput library's integer fills go through the host math
// library, which rounds an integer directly rather than through float.
TEST(HostConvert, IntegerFillRoundsDirectly) {
  const int v = (1 << 24) + (1 << 16) + 1;
  EXPECT_EQ(hx_math_func_host___int2bfloat16_rn(v).__x, 0x4b81);
  EXPECT_EQ(float_to_bf16_bits(static_cast<float>(v)), 0x4b80);
  EXPECT_EQ(hx_math_func_host___int2half_rn(59999).__x, 0x7b53);
}
