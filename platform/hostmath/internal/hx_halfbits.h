// Bit-exact conversions between float/int and the 16-bit float formats
// (IEEE 754 binary16 and bfloat16), rounding to nearest with ties to even.
// Header-only so that the host math library and the BLAS stand-in share one
// implementation; nothing here is exported.
#pragma once

#include <bit>
#include <cstdint>

namespace hx::halfbits {

// float -> binary16. NaN gives 0x7fff, magnitudes of 65520 and above give a
// signed infinity, results below the smallest normal are rounded as
// subnormals, magnitudes up to 2^-25 (a tie with zero) give a signed zero.
inline uint16_t float_to_half(float f) {
  const uint32_t x = std::bit_cast<uint32_t>(f);
  const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
  const uint32_t ax = x & 0x7fffffffu;
  if (ax > 0x7f800000u) return 0x7fff;                                  // NaN
  if (ax >= 0x477ff000u) return static_cast<uint16_t>(sign | 0x7c00u);  // >= 65520, infinity
  if (ax >= 0x38800000u) {                                              // normal half (>= 2^-14)
    uint32_t r = ax - (112u << 23);                                     // rebias 127 -> 15
    r += 0xfffu + ((r >> 13) & 1u);                                     // ties to even on 13 dropped bits
    return static_cast<uint16_t>(sign | (r >> 13));
  }
  if (ax <= 0x33000000u) return sign;  // <= 2^-25: zero
  // Subnormal half: value = q * 2^-24.
  const uint32_t e = ax >> 23;
  const uint32_t mant = (ax & 0x7fffffu) | 0x800000u;
  const uint32_t shift = 126u - e;  // 14..24
  uint32_t q = mant >> shift;
  const uint32_t rem = mant & ((1u << shift) - 1u);
  const uint32_t halfway = 1u << (shift - 1u);
  if (rem > halfway || (rem == halfway && (q & 1u))) ++q;
  return static_cast<uint16_t>(sign | q);
}

// float -> bfloat16: the top 16 bits, rounded on the lower 16 to nearest even.
// NaN gives 0x7fff.
inline uint16_t float_to_bf16(float f) {
  const uint32_t x = std::bit_cast<uint32_t>(f);
  if ((x & 0x7fffffffu) > 0x7f800000u) return 0x7fff;
  const uint32_t r = x + 0x7fffu + ((x >> 16) & 1u);
  return static_cast<uint16_t>(r >> 16);
}

// Rounds the magnitude u (> 0) to `keep` significant bits, nearest even, and
// returns the biased encoding with `mant_bits` stored mantissa bits and the
// given exponent bias. The caller guarantees the result is finite.
inline uint32_t round_uint(uint32_t u, int mant_bits, int bias) {
  const int p = 31 - std::countl_zero(u);  // position of the leading one
  uint32_t q;
  if (p <= mant_bits) {
    q = u << (mant_bits - p);
  } else {
    const int shift = p - mant_bits;
    q = u >> shift;
    const uint32_t rem = u & ((1u << shift) - 1u);
    const uint32_t halfway = 1u << (shift - 1);
    if (rem > halfway || (rem == halfway && (q & 1u))) ++q;  // may carry into the exponent
  }
  // q holds the implicit bit at position mant_bits (or mant_bits+1 after a carry);
  // adding it to (exponent - 1) << mant_bits yields the right encoding either way.
  return (static_cast<uint32_t>(p + bias - 1) << mant_bits) + q;
}

inline uint32_t magnitude(int i) { return i < 0 ? 0u - static_cast<uint32_t>(i) : static_cast<uint32_t>(i); }

// int -> binary16, rounded directly from the integer. |i| >= 65520 gives a
// signed infinity.
inline uint16_t int_to_half(int i) {
  const uint16_t sign = i < 0 ? 0x8000 : 0;
  const uint32_t u = magnitude(i);
  if (u == 0) return 0;
  if (u >= 65520u) return static_cast<uint16_t>(sign | 0x7c00u);
  return static_cast<uint16_t>(sign | round_uint(u, 10, 15));
}

// int -> bfloat16, rounded directly from the integer (no detour through
// float, which would round twice).
inline uint16_t int_to_bf16(int i) {
  const uint16_t sign = i < 0 ? 0x8000 : 0;
  const uint32_t u = magnitude(i);
  if (u == 0) return 0;
  return static_cast<uint16_t>(sign | round_uint(u, 7, 127));
}

// Exact widenings.
inline float half_to_float(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t e = (h >> 10) & 0x1fu;
  const uint32_t m = h & 0x3ffu;
  if (e == 0x1f) return std::bit_cast<float>(sign | 0x7f800000u | (m << 13));
  if (e != 0) return std::bit_cast<float>(sign | ((e + 112u) << 23) | (m << 13));
  // Zero or subnormal: m * 2^-24, exact in float.
  const float v = static_cast<float>(m) * 0x1p-24f;
  return sign ? -v : v;
}

inline float bf16_to_float(uint16_t b) { return std::bit_cast<float>(static_cast<uint32_t>(b) << 16); }

// float -> tf32 precision (10 stored mantissa bits), nearest even, kept in a
// float. NaN and infinity pass unchanged.
inline float float_to_tf32(float f) {
  const uint32_t x = std::bit_cast<uint32_t>(f);
  if ((x & 0x7f800000u) == 0x7f800000u) return f;
  const uint32_t r = (x + 0xfffu + ((x >> 13) & 1u)) & ~0x1fffu;
  return std::bit_cast<float>(r);
}

}  // namespace hx::halfbits
