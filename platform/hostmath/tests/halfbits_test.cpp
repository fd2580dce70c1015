#include "hx_halfbits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace hb = hx::halfbits;

TEST(HalfBits, FloatToHalfSpecialCases) {
  EXPECT_EQ(hb::float_to_half(1.0f), 0x3c00);
  EXPECT_EQ(hb::float_to_half(-2.0f), 0xc000);
  EXPECT_EQ(hb::float_to_half(0.0f), 0x0000);
  EXPECT_EQ(hb::float_to_half(-0.0f), 0x8000);
  EXPECT_EQ(hb::float_to_half(65504.0f), 0x7bff);
  EXPECT_EQ(hb::float_to_half(65519.996f), 0x7bff);
  EXPECT_EQ(hb::float_to_half(65520.0f), 0x7c00);
  EXPECT_EQ(hb::float_to_half(-65520.0f), 0xfc00);
  EXPECT_EQ(hb::float_to_half(std::numeric_limits<float>::infinity()), 0x7c00);
  EXPECT_EQ(hb::float_to_half(-std::numeric_limits<float>::infinity()), 0xfc00);
  EXPECT_EQ(hb::float_to_half(std::numeric_limits<float>::quiet_NaN()), 0x7fff);
  EXPECT_EQ(hb::float_to_half(-std::numeric_limits<float>::quiet_NaN()), 0x7fff);
  EXPECT_EQ(hb::float_to_half(0x1p-14f), 0x0400);  // smallest normal
  EXPECT_EQ(hb::float_to_half(0x1p-24f), 0x0001);  // smallest subnormal
  EXPECT_EQ(hb::float_to_half(-0x1p-24f), 0x8001);
  EXPECT_EQ(hb::float_to_half(0x1p-25f), 0x0000);  // tie with zero: even
  EXPECT_EQ(hb::float_to_half(-0x1p-25f), 0x8000);
  EXPECT_EQ(hb::float_to_half(0x1.000002p-25f), 0x0001);  // just above the tie
  EXPECT_EQ(hb::float_to_half(0x1p-26f), 0x0000);
  EXPECT_EQ(hb::float_to_half(0x3p-25f), 0x0002);         // 1.5 ulp: tie to even (2)
  EXPECT_EQ(hb::float_to_half(0x5p-25f), 0x0002);         // 2.5 ulp: tie to even (2)
  EXPECT_EQ(hb::float_to_half(0x1.ffcp-15f), 0x0400);     // subnormal rounding up into the normals
  EXPECT_EQ(hb::float_to_half(1.0f + 0x1p-11f), 0x3c00);  // tie, even stays
  EXPECT_EQ(hb::float_to_half(1.0f + 0x3p-11f), 0x3c02);  // tie, odd rounds up
  EXPECT_EQ(hb::float_to_half(0x1.002002p0f), 0x3c01);
}

TEST(HalfBits, FloatToBf16) {
  EXPECT_EQ(hb::float_to_bf16(1.0f), 0x3f80);
  EXPECT_EQ(hb::float_to_bf16(-1.0f), 0xbf80);
  EXPECT_EQ(hb::float_to_bf16(std::numeric_limits<float>::quiet_NaN()), 0x7fff);
  EXPECT_EQ(hb::float_to_bf16(std::numeric_limits<float>::infinity()), 0x7f80);
  EXPECT_EQ(hb::float_to_bf16(1.0f + 0x1p-8f), 0x3f80);                     // tie, even stays
  EXPECT_EQ(hb::float_to_bf16(1.0f + 0x3p-8f), 0x3f82);                     // tie, odd rounds up
  EXPECT_EQ(hb::float_to_bf16(std::numeric_limits<float>::max()), 0x7f80);  // overflows to infinity
}

TEST(HalfBits, IntToHalf) {
  EXPECT_EQ(hb::int_to_half(0), 0x0000);
  EXPECT_EQ(hb::int_to_half(1), 0x3c00);
  EXPECT_EQ(hb::int_to_half(-1), 0xbc00);
  EXPECT_EQ(hb::int_to_half(2048), 0x6800);
  EXPECT_EQ(hb::int_to_half(2049), 0x6800);  // tie, even stays
  EXPECT_EQ(hb::int_to_half(2051), 0x6802);  // tie, odd rounds up
  EXPECT_EQ(hb::int_to_half(65504), 0x7bff);
  EXPECT_EQ(hb::int_to_half(65519), 0x7bff);
  EXPECT_EQ(hb::int_to_half(65520), 0x7c00);
  EXPECT_EQ(hb::int_to_half(-70000), 0xfc00);
  EXPECT_EQ(hb::int_to_half(std::numeric_limits<int>::min()), 0xfc00);
  EXPECT_EQ(hb::int_to_half(std::numeric_limits<int>::max()), 0x7c00);
}

TEST(HalfBits, IntToBf16RoundsTheIntegerDirectly) {
  EXPECT_EQ(hb::int_to_bf16(0), 0x0000);
  EXPECT_EQ(hb::int_to_bf16(1), 0x3f80);
  EXPECT_EQ(hb::int_to_bf16(-1), 0xbf80);
  EXPECT_EQ(hb::int_to_bf16(257), 0x4380);  // tie, even stays (256)
  EXPECT_EQ(hb::int_to_bf16(259), 0x4382);  // tie, odd rounds up (260)
  // 2^24 + 2^16 + 1 lies just above the midpoint between 2^24 and 2^24 + 2^17.
  // Through float it first loses the final 1 (tie to even), then ties to even
  // again and lands on 2^24; rounded directly it goes up.
  const int v = (1 << 24) + (1 << 16) + 1;
  EXPECT_EQ(hb::int_to_bf16(v), 0x4b81);
  EXPECT_EQ(hb::float_to_bf16(static_cast<float>(v)), 0x4b80);
  EXPECT_EQ(hb::int_to_bf16(-v), 0xcb81);
  EXPECT_EQ(hb::int_to_bf16(std::numeric_limits<int>::min()), 0xcf00);
  EXPECT_EQ(hb::int_to_bf16(std::numeric_limits<int>::max()), 0x4f00);
}

TEST(HalfBits, WideningIsExact) {
  for (uint32_t h = 0; h < 0x10000; ++h) {
    const uint16_t bits = static_cast<uint16_t>(h);
    const float f = hb::half_to_float(bits);
    if (std::isnan(f)) continue;
    ASSERT_EQ(hb::float_to_half(f), bits) << std::hex << h;
    ASSERT_EQ(hb::float_to_bf16(hb::bf16_to_float(bits)), bits) << std::hex << h;
  }
  EXPECT_EQ(hb::half_to_float(0x0001), 0x1p-24f);
  EXPECT_TRUE(std::isnan(hb::half_to_float(0x7e00)));
}

TEST(HalfBits, IntConversionsMatchExactRounding) {
  // Every int up to well past the half range against rounding done in double.
  for (int i = -70000; i <= 70000; ++i) {
    const float via_double = static_cast<float>(static_cast<double>(i));  // exact below 2^24
    ASSERT_EQ(hb::int_to_half(i), hb::float_to_half(via_double)) << i;
    ASSERT_EQ(hb::int_to_bf16(i), hb::float_to_bf16(via_double)) << i;
  }
}

TEST(HalfBits, Tf32KeepsTenMantissaBits) {
  EXPECT_EQ(hb::float_to_tf32(1.0f), 1.0f);
  EXPECT_EQ(hb::float_to_tf32(1.0f + 0x1p-11f), 1.0f);
  EXPECT_EQ(hb::float_to_tf32(1.0f + 0x3p-11f), 1.0f + 0x1p-9f);
  EXPECT_EQ(hb::float_to_tf32(1.0f + 0x1p-10f), 1.0f + 0x1p-10f);
}
