// Device code of the bandwidth library: pattern fill and check, copies and the
// read-only and write-only sweeps. Built into the module image the library
// carries; every kernel runs one block per call (see hx/hx_kernel.h).
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "hx/hx_kernel.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// First and one-past-last element of this block when each of its threads
// handles `per_thread` consecutive elements of `n`.
struct Span {
  uint64_t begin, end;
};
Span block_span(const hxKernelContext* c, uint64_t per_thread, uint64_t n) {
  const uint64_t per_block = uint64_t(c->blockDim.x) * per_thread;
  const uint64_t begin = std::min<uint64_t>(c->blockLinear * per_block, n);
  return {begin, std::min<uint64_t>(begin + per_block, n)};
}

// Streaming copy of `words` 64-bit words: the destination is written around
// the caches (as a device's copy engine would), so a copy moves each byte
// once each way instead of reading its destination first.
void stream_copy(double* out, const double* in, uint64_t words) {
#if defined(__SSE2__)
  if ((reinterpret_cast<uintptr_t>(out) & 15) == 0 && words >= 64) {
    const uint64_t pairs = words / 2;
    auto* o = reinterpret_cast<__m128i*>(out);
    const auto* i = reinterpret_cast<const __m128i*>(in);
    for (uint64_t k = 0; k < pairs; ++k) _mm_stream_si128(o + k, _mm_loadu_si128(i + k));
    if (words & 1) out[words - 1] = in[words - 1];
    _mm_sfence();
    return;
  }
#endif
  std::memcpy(out, in, words * sizeof(double));
}

// Streaming fill of `words` 64-bit words with `value`.
void stream_fill(double* out, double value, uint64_t words) {
#if defined(__SSE2__)
  if ((reinterpret_cast<uintptr_t>(out) & 15) == 0 && words >= 64) {
    const __m128i v = _mm_castpd_si128(_mm_set1_pd(value));
    auto* o = reinterpret_cast<__m128i*>(out);
    for (uint64_t k = 0; k < words / 2; ++k) _mm_stream_si128(o + k, v);
    if (words & 1) out[words - 1] = value;
    _mm_sfence();
    return;
  }
#endif
  std::fill(out, out + words, value);
}

// Keeps a value alive without storing it.
inline void keep(uint64_t v) { asm volatile("" : : "r"(v) : "memory"); }

void fill_data_body(const hxKernelContext* c) {
  auto* data = c->arg<uint32_t*>(0);
  const Span s = block_span(c, 1, c->arg<uint64_t>(1));
  for (uint64_t i = s.begin; i < s.end; ++i) data[i] = static_cast<uint32_t>(i);
}

void verify_data_body(const hxKernelContext* c) {
  const auto* data = c->arg<const uint32_t*>(0);
  auto* mismatches = c->arg<uint32_t*>(2);
  const Span s = block_span(c, 1, c->arg<uint64_t>(1));
  uint32_t bad = 0;
  for (uint64_t i = s.begin; i < s.end; ++i) bad += data[i] != static_cast<uint32_t>(i);
  if (bad) hxAtomicAdd(mismatches, bad);
}

void copy_body(const hxKernelContext* c) {
  const auto* in = c->arg<const double*>(0);
  auto* out = c->arg<double*>(1);
  const Span s = block_span(c, 1, c->arg<uint64_t>(2));
  if (s.end > s.begin) stream_copy(out + s.begin, in + s.begin, s.end - s.begin);
}

// Buffer pair j of `count`: output j := input j over the first `words` words.
void copy_1_n_body(const hxKernelContext* c) {
  const auto* const* ins = c->arg<const double* const*>(0);
  auto* const* outs = c->arg<double* const*>(1);
  const uint32_t count = c->arg<uint32_t>(2);
  const Span s = block_span(c, 1, c->arg<uint64_t>(3));
  if (s.end <= s.begin) return;
  for (uint32_t j = 0; j < count; ++j) stream_copy(outs[j] + s.begin, ins[j] + s.begin, s.end - s.begin);
}

// Reads two words per thread of every row.
void ro_body(const hxKernelContext* c) {
  const auto* base = c->arg<const unsigned char*>(0);
  const int32_t rows = c->arg<int32_t>(1);
  const uint64_t pitch = c->arg<uint64_t>(2);
  const Span s = block_span(c, 2, c->arg<uint64_t>(3));
  uint64_t acc = 0;
  for (int32_t r = 0; r < rows; ++r) {
    const auto* row = reinterpret_cast<const uint64_t*>(base + uint64_t(r) * pitch);
    for (uint64_t i = s.begin; i < s.end; ++i) acc ^= row[i];
  }
  keep(acc);
}

// Writes the value to two words per thread, within the buffer's `words`.
void wo_body(const hxKernelContext* c) {
  auto* data = c->arg<double*>(0);
  const double value = c->arg<double>(1);
  const Span s = block_span(c, 2, c->arg<uint64_t>(2));
  if (s.end > s.begin) stream_fill(data + s.begin, value, s.end - s.begin);
}

}  // namespace

HX_KERNEL(fill_data, fill_data_body, uint32_t*, uint64_t)
HX_KERNEL(verify_data, verify_data_body, uint32_t*, uint64_t, uint32_t*)
HX_KERNEL(bwt_kernel_copy, copy_body, double*, double*, uint64_t)
HX_KERNEL(bwt_kernel_copy_1_N, copy_1_n_body, double**, double**, uint32_t, uint64_t)
HX_KERNEL(bwt_kernel_ro, ro_body, double*, int32_t, uint64_t, uint64_t)
HX_KERNEL(bwt_kernel_wo, wo_body, double*, double, uint64_t)
