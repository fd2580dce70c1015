// Host-side float to 16-bit float conversions of the throughput libraries,
// round to nearest, ties to even, as IEEE 754 binary16 and bfloat16 define.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace throughput {

// float -> binary16 bits: NaN gives 0x7fff, magnitudes of 65520 and above a
// signed infinity, below 2^-14 a rounded subnormal, at most 2^-25 a signed zero.
inline uint16_t float_to_half_bits(float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  const uint16_t sign = static_cast<uint16_t>((bits >> 31) << 15);
  const uint32_t abs_bits = bits & 0x7fffffffu;
  if (abs_bits > 0x7f800000u) return 0x7fff;
  if (abs_bits >= 0x477ff000u) return sign | 0x7c00u;
  const int exponent = static_cast<int>(abs_bits >> 23) - 127;
  if (exponent < -25) return sign;
  // Significand with its leading one, and the number of bits dropped to fit
  // ten fraction bits (more for subnormal results).
  const uint32_t significand = (abs_bits & 0x7fffffu) | 0x800000u;
  const int dropped = exponent >= -14 ? 13 : 13 + (-14 - exponent);
  const uint32_t kept = significand >> dropped;
  const uint32_t rest = significand & ((1u << dropped) - 1u);
  const uint32_t half = 1u << (dropped - 1);
  const uint32_t rounded = kept + ((rest > half || (rest == half && (kept & 1u))) ? 1u : 0u);
  if (exponent >= -14) {
    // rounded holds the leading one at bit 10; a carry moves it into the exponent.
    return static_cast<uint16_t>(sign | ((static_cast<uint32_t>(exponent + 14) << 10) + rounded));
  }
  return static_cast<uint16_t>(sign | rounded);
}

// float -> bfloat16 bits: the top 16 bits rounded on the lower 16, NaN 0x7fff.
inline uint16_t float_to_bf16_bits(float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  if ((bits & 0x7fffffffu) > 0x7f800000u) return 0x7fff;
  const uint32_t lower = bits & 0xffffu;
  uint32_t upper = bits >> 16;
  if (lower > 0x8000u || (lower == 0x8000u && (upper & 1u))) ++upper;
  return static_cast<uint16_t>(upper);
}

// A 16-bit float type of the runtime made from its bits.
template <class T>
inline T from_bits(uint16_t bits) {
  static_assert(sizeof(T) == sizeof(uint16_t));
  T out;
  std::memcpy(&out, &bits, sizeof out);
  return out;
}

}  // namespace throughput
