// Kernels of the peak-throughput library, written for the runtime's kernel
// ABI: one call runs one block, and the loops run across the block's threads
// so that the compiler vectorises them (independent chains, no per-element
// branches).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "hx/hx_fp16.h"
#include "hx/hx_kernel.h"

// The clones are chosen by resolvers the loader runs before any library's
// initialisation: in code built with ThreadSanitizer a resolver would call
// its runtime before it has started, so there the plain variant stands alone.
// (kernels.cpp is built without sanitizers and keeps its clones.)
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define TENSORRATE_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define TENSORRATE_CLONES
#endif
#define TENSORRATE_INLINE __attribute__((always_inline)) inline

namespace tensorrate {

// ---- FMA chains ---------------------------------------------------------------
// Steps per thread of the two FMA kernels.
inline constexpr int kFmaSteps = 1000000;
inline constexpr int kSgpuFmaSteps = 100000;

// 16-bit arithmetic: computed in float and rounded back after every step by
// dropping the float's low `kDropBits` mantissa bits, nearest even: 16 for
// bfloat16, 13 for half. For half this equals rounding to binary16 as long as
// the values stay in its normal range, which the chains below do (they start
// in [0, 1) and settle at 1). Branch-free integer operations, so they
// vectorise like the float chain.
template <int kDropBits>
TENSORRATE_INLINE float round_mantissa(float v) {
  constexpr uint32_t half = (1u << (kDropBits - 1)) - 1u;
  uint32_t u = std::bit_cast<uint32_t>(v);
  u += half + ((u >> kDropBits) & 1u);
  return std::bit_cast<float>(u & ~((1u << kDropBits) - 1u));
}

// Runs `lanes` independent chains of `steps` dependent steps x = x * a + b in
// chunks of kChunk lanes held in registers; returns the sum of the results.
// kDropBits > 0 rounds every step to a 16-bit type (see round_mantissa).
template <class V, int kChunk, int kDropBits>
TENSORRATE_INLINE float fma_lanes(uint32_t lanes, int steps, uint64_t seed) {
  V a = static_cast<V>(0.999f), b = static_cast<V>(0.001f);
  if constexpr (kDropBits > 0) {
    a = round_mantissa<kDropBits>(a);
    b = round_mantissa<kDropBits>(b);
  }
  float total = 0.0f;
  for (uint32_t base = 0; base < lanes; base += kChunk) {
    V x[kChunk];
    for (int i = 0; i < kChunk; ++i) x[i] = static_cast<V>(0.125f * static_cast<float>((i + base + seed) & 7u));
    for (int s = 0; s < steps; ++s) {
      if constexpr (kDropBits > 0) {
        for (int i = 0; i < kChunk; ++i) x[i] = round_mantissa<kDropBits>(x[i] * a + b);
      } else {
        for (int i = 0; i < kChunk; ++i) x[i] = x[i] * a + b;
      }
    }
    const uint32_t valid = lanes - base < static_cast<uint32_t>(kChunk) ? lanes - base : kChunk;
    for (uint32_t i = 0; i < valid; ++i) total += static_cast<float>(x[i]);
  }
  return total;
}

// One function per element type, each dispatching to instruction-set clones
// (kernels.cpp).
float fma_lanes_float(uint32_t lanes, int steps, uint64_t seed);
float fma_lanes_double(uint32_t lanes, int steps, uint64_t seed);
float fma_lanes_half(uint32_t lanes, int steps, uint64_t seed);
float fma_lanes_bf16(uint32_t lanes, int steps, uint64_t seed);

template <class T>
float fma_lanes_of(uint32_t lanes, int steps, uint64_t seed) {
  if constexpr (std::is_same_v<T, float>)
    return fma_lanes_float(lanes, steps, seed);
  else if constexpr (std::is_same_v<T, double>)
    return fma_lanes_double(lanes, steps, seed);
  else if constexpr (std::is_same_v<T, __half>)
    return fma_lanes_half(lanes, steps, seed);
  else
    return fma_lanes_bf16(lanes, steps, seed);
}

template <class T>
T from_float(float v) {
  if constexpr (std::is_same_v<T, __half>)
    return hxFloatToHalf(v);
  else if constexpr (std::is_same_v<T, __pira_bfloat16>)
    return hxFloatToBfloat16(v);
  else
    return static_cast<T>(v);
}

// Argument: T* with one element per block along x. Every thread runs `Steps`
// dependent FMAs (two chains per thread when kPair); the block stores the sum
// of its threads' results in its element, so no chain can be dropped.
template <class T, int Steps, bool kPair>
void fma_block(const hxKernelContext* c) {
  T* out = c->arg<T*>(0);
  const uint32_t lanes = c->threadsPerBlock * (kPair ? 2u : 1u);
  const T v = from_float<T>(fma_lanes_of<T>(lanes, Steps, c->blockLinear));
  // Blocks along y and z share the element: store atomically.
  if constexpr (sizeof(T) == 2) {
    uint16_t bits;
    std::memcpy(&bits, &v, 2);
    __atomic_store_n(reinterpret_cast<uint16_t*>(out + c->blockIdx.x), bits, __ATOMIC_RELAXED);
  } else if constexpr (sizeof(T) == 4) {
    __atomic_store_n(reinterpret_cast<uint32_t*>(out + c->blockIdx.x), std::bit_cast<uint32_t>(v), __ATOMIC_RELAXED);
  } else {
    __atomic_store_n(reinterpret_cast<uint64_t*>(out + c->blockIdx.x), std::bit_cast<uint64_t>(v), __ATOMIC_RELAXED);
  }
}

// ---- matrix tiles --------------------------------------------------------------
// Every block covers a 64 x 64 region of C as 4 x 4 tiles of 16 x 16. A is
// row-major (element (i, k) at A[i * ldk + k]); B is held by columns (element
// (k, j) at B[j * ldk + k]); C is row-major with gridDim.y * 64 columns. Each
// tile multiplies its row of A and column of B over depth TK `iterations`
// times, accumulating, and stores the result: C = iterations * (A tile . B tile).
// The caller's buffers hold whole regions (rows and columns rounded up to 64)
// plus TK elements of slack, so no load or store leaves them.
inline constexpr int kRegion = 64;
inline constexpr int kTile = 16;

template <class In>
TENSORRATE_INLINE auto widen(In v, bool tf32) {
  if constexpr (std::is_same_v<In, __half>)
    return hxHalfToFloat(v);
  else if constexpr (std::is_same_v<In, __pira_bfloat16>)
    return hxBfloat16ToFloat(v);
  else if constexpr (std::is_same_v<In, int8_t>)
    return static_cast<uint32_t>(static_cast<int32_t>(v));
  else if constexpr (std::is_same_v<In, float>) {
    if (!tf32) return v;
    // tf32: ten stored mantissa bits, nearest even.
    const uint32_t x = std::bit_cast<uint32_t>(v);
    if ((x & 0x7f800000u) == 0x7f800000u) return v;
    return std::bit_cast<float>((x + 0xfffu + ((x >> 13) & 1u)) & ~0x1fffu);
  } else {
    return v;
  }
}

// Accumulator: float for the 16-bit and float inputs, double for double,
// and wrapping 32-bit integers for int8 (stored as int32).
template <class A>
using acc_t = std::conditional_t<std::is_same_v<A, double>, double,
                                 std::conditional_t<std::is_same_v<A, int8_t>, uint32_t, float>>;

// A vector of kBytes bytes of accumulators (GCC vector extension).
template <class Acc, int kBytes>
struct AccVec;
template <int kBytes>
struct AccVec<float, kBytes> {
  typedef float type __attribute__((vector_size(kBytes)));
};
template <int kBytes>
struct AccVec<double, kBytes> {
  typedef double type __attribute__((vector_size(kBytes)));
};
template <int kBytes>
struct AccVec<uint32_t, kBytes> {
  typedef uint32_t type __attribute__((vector_size(kBytes)));
};

// acc += iterations x (at . bt) for one 16 x 16 tile, with vectors of kBytes
// bytes (the width of the instruction set the caller is compiled for). The
// rows are taken in groups of eight accumulator vectors held in registers
// across all iterations: eight independent multiply-add chains, enough to
// hide the unit's latency. Every element is accumulated in the order
// iteration by iteration, k by k, as a plain triple loop would. B is read
// through a pointer the compiler cannot follow from one iteration to the
// next, so every step really multiplies: the products are not hoisted out of
// the loop, nor the repeated integer sums folded into one multiplication.
template <class Acc, int TK, int kBytes>
TENSORRATE_INLINE void tile_steps(Acc (&acc)[kTile][kTile], const Acc (&at)[kTile][TK], const Acc (&bt)[TK][kTile],
                                  int iterations) {
  using V = typename AccVec<Acc, kBytes>::type;
  constexpr int kLanes = kBytes / static_cast<int>(sizeof(Acc));
  constexpr int kPerRow = kTile / kLanes;
  constexpr int kRows = kPerRow >= 8 ? 1 : 8 / kPerRow;
  static_assert(kTile % kLanes == 0 && kTile % kRows == 0, "tile rows split into whole vectors");
  for (int r0 = 0; r0 < kTile; r0 += kRows) {
    V c[kRows * kPerRow];
    for (int i = 0; i < kRows; ++i)
      for (int h = 0; h < kPerRow; ++h) std::memcpy(&c[i * kPerRow + h], &acc[r0 + i][h * kLanes], sizeof(V));
    for (int it = 0; it < iterations; ++it) {
      const Acc* bp = &bt[0][0];
      asm volatile("" : "+r"(bp));
      for (int k = 0; k < TK; ++k) {
        for (int h = 0; h < kPerRow; ++h) {
          V b;
          std::memcpy(&b, bp + k * kTile + h * kLanes, sizeof b);
          for (int i = 0; i < kRows; ++i) c[i * kPerRow + h] += at[r0 + i][k] * b;
        }
      }
    }
    for (int i = 0; i < kRows; ++i)
      for (int h = 0; h < kPerRow; ++h) std::memcpy(&acc[r0 + i][h * kLanes], &c[i * kPerRow + h], sizeof(V));
  }
}

void tile_steps_f32_16(float (&acc)[kTile][kTile], const float (&at)[kTile][16], const float (&bt)[16][kTile],
                       int iterations);
void tile_steps_f32_8(float (&acc)[kTile][kTile], const float (&at)[kTile][8], const float (&bt)[8][kTile],
                      int iterations);
void tile_steps_f32_4(float (&acc)[kTile][kTile], const float (&at)[kTile][4], const float (&bt)[4][kTile],
                      int iterations);
void tile_steps_f64_4(double (&acc)[kTile][kTile], const double (&at)[kTile][4], const double (&bt)[4][kTile],
                      int iterations);
void tile_steps_u32_16(uint32_t (&acc)[kTile][kTile], const uint32_t (&at)[kTile][16], const uint32_t (&bt)[16][kTile],
                       int iterations);
void tile_steps_u32_32(uint32_t (&acc)[kTile][kTile], const uint32_t (&at)[kTile][32], const uint32_t (&bt)[32][kTile],
                       int iterations);

template <class Acc, int TK>
void tile_steps_of(Acc (&acc)[kTile][kTile], const Acc (&at)[kTile][TK], const Acc (&bt)[TK][kTile], int iterations) {
  if constexpr (std::is_same_v<Acc, double>)
    tile_steps_f64_4(acc, at, bt, iterations);
  else if constexpr (std::is_same_v<Acc, uint32_t> && TK == 16)
    tile_steps_u32_16(acc, at, bt, iterations);
  else if constexpr (std::is_same_v<Acc, uint32_t>)
    tile_steps_u32_32(acc, at, bt, iterations);
  else if constexpr (TK == 16)
    tile_steps_f32_16(acc, at, bt, iterations);
  else if constexpr (TK == 8)
    tile_steps_f32_8(acc, at, bt, iterations);
  else
    tile_steps_f32_4(acc, at, bt, iterations);
}

template <class A, class B, class C, int TM, int TN, int TK, bool kTf32>
void wmma_block(const hxKernelContext* c) {
  static_assert(TM == kTile && TN == kTile, "tiles are 16 x 16");
  using Acc = acc_t<A>;
  const A* a = c->arg<const A*>(0);
  const B* b = c->arg<const B*>(1);
  C* out = c->arg<C*>(2);
  const uint64_t ldk = static_cast<uint64_t>(static_cast<uint32_t>(c->arg<int>(3)));
  const int iterations = c->arg<int>(4);
  const uint64_t ldc = static_cast<uint64_t>(c->gridDim.y) * kRegion;
  for (int tr = 0; tr < kRegion / kTile; ++tr) {
    for (int tc = 0; tc < kRegion / kTile; ++tc) {
      const uint64_t row0 = static_cast<uint64_t>(c->blockIdx.x) * kRegion + tr * kTile;
      const uint64_t col0 = static_cast<uint64_t>(c->blockIdx.y) * kRegion + tc * kTile;
      Acc at[kTile][TK], bt[TK][kTile], acc[kTile][kTile] = {};
      for (int i = 0; i < kTile; ++i)
        for (int k = 0; k < TK; ++k) at[i][k] = widen(a[(row0 + i) * ldk + k], kTf32);
      for (int k = 0; k < TK; ++k)
        for (int j = 0; j < kTile; ++j) bt[k][j] = widen(b[(col0 + j) * ldk + k], kTf32);
      tile_steps_of<Acc, TK>(acc, at, bt, iterations);
      for (int i = 0; i < kTile; ++i)
        for (int j = 0; j < kTile; ++j) {
          C& dst = out[(row0 + i) * ldc + col0 + j];
          if constexpr (std::is_same_v<Acc, uint32_t>)
            dst = static_cast<C>(std::bit_cast<int32_t>(acc[i][j]));
          else
            dst = static_cast<C>(acc[i][j]);
        }
    }
  }
}

}  // namespace tensorrate
