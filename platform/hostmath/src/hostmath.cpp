/*
 * Exposes the halfbits narrowing routines as C-linkage host functions, each wrapping the returned
 * 16-bit pattern in a __half or __pira_bfloat16.
 */
#include "hx/hx_hostmath.h"

#include "hx_halfbits.h"

extern "C" {

__half hx_math_func_host___float2half(float value) { return __half{hx::halfbits::float_to_half(value)}; }

__half hx_math_func_host___int2half_rn(int value) { return __half{hx::halfbits::int_to_half(value)}; }

__pira_bfloat16 hx_math_func_host___int2bfloat16_rn(int value) {
  return __pira_bfloat16{hx::halfbits::int_to_bf16(value)};
}

}  // extern "C"
