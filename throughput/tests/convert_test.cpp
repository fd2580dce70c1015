// The float to half and bfloat16 conversions the throughput libraries fill
// their inputs with: the host math library's float2half and the runtime's
// hxFloatToBfloat16.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "hx/hx_fp16.h"
#include "hx/hx_hostmath.h"

namespace {

// Both helpers return the raw 16-bit pattern through __x, so signed zeros and the NaN encoding are
// compared exactly rather than by floating-point equality.
uint16_t half_bits(float f) { return hx_math_func_host___float2half(f).__x; }
uint16_t bf16_bits(float f) { return hxFloatToBfloat16(f).__x; }

// One expected conversion; the label is passed to SCOPED_TRACE so a failing row is named in the
// output.
struct Case {
  const char* label;
  float value;
  uint16_t bits;
};

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

}  // namespace

TEST(HostConvert, FloatToHalf) {
  const Case cases[] = {
      {"one", 1.0f, 0x3c00},
      {"minus one", -1.0f, 0xbc00},
      {"largest half", 65504.0f, 0x7bff},
      {"overflow to infinity", 65520.0f, 0x7c00},
      {"negative overflow", -65520.0f, 0xfc00},
      {"far overflow", 1e9f, 0x7c00},
      {"infinity", kInf, 0x7c00},
      {"NaN", kNaN, 0x7fff},
      {"smallest subnormal", 0x1p-24f, 0x0001},
      {"tie with zero", 0x1p-25f, 0x0000},
      {"negative tie with zero", -0x1p-25f, 0x8000},
      {"smallest normal", 0x1p-14f, 0x0400},
      {"subnormal rounding into the normals", 0x1.ffcp-15f, 0x0400},
      {"ties to even among subnormals", 0x3p-25f, 0x0002},
      {"ties to even: stays", 1.0f + 0x1p-11f, 0x3c00},
      {"ties to even: rounds up", 1.0f + 0x3p-11f, 0x3c02},
      {"zero", 0.0f, 0x0000},
      {"negative zero", -0.0f, 0x8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(half_bits(c.value), c.bits);
  }
}

TEST(HostConvert, FloatToHalfMatchesTheRuntimeOnAllHalfRanges) {
  // Walks the positive finite float bit patterns, stopping below the +infinity pattern, in steps
  // of 0x777; the odd stride keeps the low mantissa bits changing. ASSERT stops at the first float
  // where the host conversion and the runtime's hxFloatToHalf disagree.
  for (uint32_t bits = 0; bits < 0x7f800000u; bits += 0x777u) {
    float f;
    std::memcpy(&f, &bits, 4);
    ASSERT_EQ(half_bits(f), hxFloatToHalf(f).__x) << f;
  }
}

TEST(HostConvert, FloatToBf16) {
  const Case cases[] = {
      {"one", 1.0f, 0x3f80},
      {"NaN", kNaN, 0x7fff},
      {"ties to even: stays", 1.0f + 0x1p-8f, 0x3f80},
      {"ties to even: rounds up", 1.0f + 0x3p-8f, 0x3f82},
      {"above the tie", 1.0f + 0x1.2p-8f, 0x3f81},
      {"negative infinity", -kInf, 0xff80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(bf16_bits(c.value), c.bits);
  }
}

// The peak-throughput library's integer fills go through the host math
// library, which rounds an integer directly rather than through float.
TEST(HostConvert, IntegerFillRoundsDirectly) {
  // v = 2^24 + 2^16 + 1. As a float the +1 is lost, because the spacing at 2^24 is 2. That leaves
  // 2^16, an exact tie at bfloat16's spacing of 2^17, which rounds to even: down. Rounding the
  // integer directly sees a value just above the tie and rounds up one unit.
  const int v = (1 << 24) + (1 << 16) + 1;
  EXPECT_EQ(hx_math_func_host___int2bfloat16_rn(v).__x, 0x4b81);
  EXPECT_EQ(bf16_bits(static_cast<float>(v)), 0x4b80);
  EXPECT_EQ(hx_math_func_host___int2half_rn(59999).__x, 0x7b53);
}
