// hx_hostmath.h - host math library of the card platform: conversions of
// float and int to the 16-bit float types, rounding to nearest, ties to even.
//
//   float -> half: NaN gives 0x7fff; magnitudes of 65520 and above give a
//     signed infinity; results below 2^-14 are rounded as subnormals;
//     magnitudes up to 2^-25 (a tie with zero) give a signed zero.
//   int -> half: the integer is rounded directly; |i| >= 65520 gives a signed
//     infinity.
//   int -> bfloat16: the integer is rounded directly to 8 significant bits
//     (not through float, which would round twice); every int is finite.
#ifndef HX_HOSTMATH_H
#define HX_HOSTMATH_H

#include "hx/hx_fp16.h"

#define HX_HOSTMATH_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

HX_HOSTMATH_API __half hx_math_func_host___float2half(float value);
HX_HOSTMATH_API __half hx_math_func_host___int2half_rn(int value);
HX_HOSTMATH_API __pira_bfloat16 hx_math_func_host___int2bfloat16_rn(int value);

#ifdef __cplusplus
}
#endif

#endif  // HX_HOSTMATH_H
