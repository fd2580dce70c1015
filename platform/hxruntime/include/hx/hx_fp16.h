// hx_fp16.h - the runtime's 16-bit floating-point types.
//
// __half (IEEE 754 binary16) and __pira_bfloat16 (the top half of a float)
// are trivially copyable 2-byte records holding the raw bits in `__x`. They
// carry no arithmetic: kernels widen to float, compute, and narrow back with
// the inline helpers below (round to nearest, ties to even). The host math
// library provides the platform's exact host conversions.
#ifndef HX_FP16_H
#define HX_FP16_H

#include <stdint.h>
#include <string.h>

typedef struct __half {
  uint16_t __x;
} __half;

typedef struct __pira_bfloat16 {
  uint16_t __x;
} __pira_bfloat16;

#ifdef __cplusplus
static_assert(sizeof(__half) == 2 && alignof(__half) == 2, "__half is two bytes");
static_assert(sizeof(__pira_bfloat16) == 2 && alignof(__pira_bfloat16) == 2, "__pira_bfloat16 is two bytes");

// The compiler's binary16 type: _Float16 on x86-64, the ARM storage type
// __fp16 (IEEE format, arithmetic in float) on aarch64, where C++ has no
// _Float16 before GCC 13. Both convert with round to nearest even.
#if defined(__aarch64__) && !defined(__clang__)
typedef __fp16 hx_binary16_t;
#else
typedef _Float16 hx_binary16_t;
#endif

inline __half hxHalfFromBits(uint16_t bits) { return __half{bits}; }
inline __pira_bfloat16 hxBfloat16FromBits(uint16_t bits) { return __pira_bfloat16{bits}; }

// Widening is exact.
inline float hxHalfToFloat(__half h) {
  hx_binary16_t v;
  memcpy(&v, &h.__x, 2);
  return static_cast<float>(v);
}
inline float hxBfloat16ToFloat(__pira_bfloat16 b) {
  const uint32_t bits = static_cast<uint32_t>(b.__x) << 16;
  float f;
  memcpy(&f, &bits, 4);
  return f;
}

// Narrowing rounds to nearest, ties to even; overflow gives infinity.
inline __half hxFloatToHalf(float f) {
  const hx_binary16_t v = static_cast<hx_binary16_t>(f);
  __half h;
  memcpy(&h.__x, &v, 2);
  return h;
}
inline __pira_bfloat16 hxFloatToBfloat16(float f) {
  uint32_t x;
  memcpy(&x, &f, 4);
  if ((x & 0x7fffffffu) > 0x7f800000u) return __pira_bfloat16{0x7fff};  // NaN
  x += 0x7fffu + ((x >> 16) & 1u);
  return __pira_bfloat16{static_cast<uint16_t>(x >> 16)};
}
#endif

#endif  // HX_FP16_H
