// The kernels' inner loops, each compiled for several instruction sets, the
// one for the CPU at hand picked at run time; the plain functions declared
// in kernels.h call through to them.
#include "kernels.h"

namespace tensorrate {
namespace {

// 8 vector registers of chains per chunk keep both FMA pipes busy.
TENSORRATE_CLONES float fma_float(uint32_t lanes, int steps, uint64_t seed) {
  return fma_lanes<float, 128, 0>(lanes, steps, seed);
}
TENSORRATE_CLONES float fma_double(uint32_t lanes, int steps, uint64_t seed) {
  return fma_lanes<double, 64, 0>(lanes, steps, seed);
}
TENSORRATE_CLONES float fma_half(uint32_t lanes, int steps, uint64_t seed) {
  return fma_lanes<float, 128, 13>(lanes, steps, seed);
}
TENSORRATE_CLONES float fma_bf16(uint32_t lanes, int steps, uint64_t seed) {
  return fma_lanes<float, 128, 16>(lanes, steps, seed);
}

template <class Acc, int TK>
using Tile = Acc[kTile][TK];
template <class Acc, int TK>
using TileT = Acc[TK][kTile];

// The tile loops take their vector width as a template argument, so each
// instruction set gets its own build of them: 64-byte vectors for AVX-512,
// 32 for AVX2, 16 (SSE2, or NEON on the card hosts) otherwise.
template <class Acc, int TK>
void tiles_base(Tile<Acc, 16>& acc, const Tile<Acc, TK>& at, const TileT<Acc, TK>& bt, int it) {
  tile_steps<Acc, TK, 16>(acc, at, bt, it);
}

#if defined(__x86_64__)
template <class Acc, int TK>
__attribute__((target("arch=x86-64-v4"))) void tiles_v4(Tile<Acc, 16>& acc, const Tile<Acc, TK>& at,
                                                        const TileT<Acc, TK>& bt, int it) {
  tile_steps<Acc, TK, 64>(acc, at, bt, it);
}
template <class Acc, int TK>
__attribute__((target("arch=x86-64-v3"))) void tiles_v3(Tile<Acc, 16>& acc, const Tile<Acc, TK>& at,
                                                        const TileT<Acc, TK>& bt, int it) {
  tile_steps<Acc, TK, 32>(acc, at, bt, it);
}

// The widest vectors the CPU at hand runs, in bytes.
int vector_bytes() {
  static const int bytes = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("x86-64-v4")) return 64;
    if (__builtin_cpu_supports("x86-64-v3")) return 32;
    return 16;
  }();
  return bytes;
}
#endif

template <class Acc, int TK>
void tiles(Tile<Acc, 16>& acc, const Tile<Acc, TK>& at, const TileT<Acc, TK>& bt, int it) {
#if defined(__x86_64__)
  switch (vector_bytes()) {
    case 64:
      return tiles_v4<Acc, TK>(acc, at, bt, it);
    case 32:
      return tiles_v3<Acc, TK>(acc, at, bt, it);
    default:
      break;
  }
#endif
  tiles_base<Acc, TK>(acc, at, bt, it);
}

}  // namespace

float fma_lanes_float(uint32_t lanes, int steps, uint64_t seed) { return fma_float(lanes, steps, seed); }
float fma_lanes_double(uint32_t lanes, int steps, uint64_t seed) { return fma_double(lanes, steps, seed); }
float fma_lanes_half(uint32_t lanes, int steps, uint64_t seed) { return fma_half(lanes, steps, seed); }
float fma_lanes_bf16(uint32_t lanes, int steps, uint64_t seed) { return fma_bf16(lanes, steps, seed); }

void tile_steps_f32_16(float (&acc)[kTile][kTile], const float (&at)[kTile][16], const float (&bt)[16][kTile], int it) {
  tiles<float, 16>(acc, at, bt, it);
}
void tile_steps_f32_8(float (&acc)[kTile][kTile], const float (&at)[kTile][8], const float (&bt)[8][kTile], int it) {
  tiles<float, 8>(acc, at, bt, it);
}
void tile_steps_f32_4(float (&acc)[kTile][kTile], const float (&at)[kTile][4], const float (&bt)[4][kTile], int it) {
  tiles<float, 4>(acc, at, bt, it);
}
void tile_steps_f64_4(double (&acc)[kTile][kTile], const double (&at)[kTile][4], const double (&bt)[4][kTile], int it) {
  tiles<double, 4>(acc, at, bt, it);
}
void tile_steps_u32_16(uint32_t (&acc)[kTile][kTile], const uint32_t (&at)[kTile][16], const uint32_t (&bt)[16][kTile],
                       int it) {
  tiles<uint32_t, 16>(acc, at, bt, it);
}
void tile_steps_u32_32(uint32_t (&acc)[kTile][kTile], const uint32_t (&at)[kTile][32], const uint32_t (&bt)[32][kTile],
                       int it) {
  tiles<uint32_t, 32>(acc, at, bt, it);
}

}  // namespace tensorrate
