// The kernels' inner loops, each compiled in instruction-set clones that the
// loader picks for the CPU at hand; the plain functions declared in
// kernels.h call through to them.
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

TENSORRATE_CLONES void tiles_f32_16(Tile<float, 16>& acc, const Tile<float, 16>& at, const TileT<float, 16>& bt,
                                    int it) {
  tile_steps<float, 16>(acc, at, bt, it);
}
TENSORRATE_CLONES void tiles_f32_8(Tile<float, 16>& acc, const Tile<float, 8>& at, const TileT<float, 8>& bt,
                                   int it) {
  tile_steps<float, 8>(acc, at, bt, it);
}
TENSORRATE_CLONES void tiles_f32_4(Tile<float, 16>& acc, const Tile<float, 4>& at, const TileT<float, 4>& bt,
                                   int it) {
  tile_steps<float, 4>(acc, at, bt, it);
}
TENSORRATE_CLONES void tiles_f64_4(Tile<double, 16>& acc, const Tile<double, 4>& at, const TileT<double, 4>& bt,
                                   int it) {
  tile_steps<double, 4>(acc, at, bt, it);
}
TENSORRATE_CLONES void tiles_u32_16(Tile<uint32_t, 16>& acc, const Tile<uint32_t, 16>& at,
                                    const TileT<uint32_t, 16>& bt, int it) {
  tile_steps<uint32_t, 16>(acc, at, bt, it);
}
TENSORRATE_CLONES void tiles_u32_32(Tile<uint32_t, 16>& acc, const Tile<uint32_t, 32>& at,
                                    const TileT<uint32_t, 32>& bt, int it) {
  tile_steps<uint32_t, 32>(acc, at, bt, it);
}

}  // namespace

float fma_lanes_float(uint32_t lanes, int steps, uint64_t seed) { return fma_float(lanes, steps, seed); }
float fma_lanes_double(uint32_t lanes, int steps, uint64_t seed) { return fma_double(lanes, steps, seed); }
float fma_lanes_half(uint32_t lanes, int steps, uint64_t seed) { return fma_half(lanes, steps, seed); }
float fma_lanes_bf16(uint32_t lanes, int steps, uint64_t seed) { return fma_bf16(lanes, steps, seed); }

void tile_steps_f32_16(float (&acc)[kTile][kTile], const float (&at)[kTile][16], const float (&bt)[16][kTile],
                       int it) {
  tiles_f32_16(acc, at, bt, it);
}
void tile_steps_f32_8(float (&acc)[kTile][kTile], const float (&at)[kTile][8], const float (&bt)[8][kTile], int it) {
  tiles_f32_8(acc, at, bt, it);
}
void tile_steps_f32_4(float (&acc)[kTile][kTile], const float (&at)[kTile][4], const float (&bt)[4][kTile], int it) {
  tiles_f32_4(acc, at, bt, it);
}
void tile_steps_f64_4(double (&acc)[kTile][kTile], const double (&at)[kTile][4], const double (&bt)[4][kTile],
                      int it) {
  tiles_f64_4(acc, at, bt, it);
}
void tile_steps_u32_16(uint32_t (&acc)[kTile][kTile], const uint32_t (&at)[kTile][16],
                       const uint32_t (&bt)[16][kTile], int it) {
  tiles_u32_16(acc, at, bt, it);
}
void tile_steps_u32_32(uint32_t (&acc)[kTile][kTile], const uint32_t (&at)[kTile][32],
                       const uint32_t (&bt)[32][kTile], int it) {
  tiles_u32_32(acc, at, bt, it);
}

}  // namespace tensorrate
