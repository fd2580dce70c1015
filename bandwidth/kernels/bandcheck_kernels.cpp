// Device code of the bandwidth library: pattern fill and check, copies and the
// read-only and write-only sweeps. Built into the module image the library
// carries; every kernel runs one block per call (see hx/hx_kernel.h).
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "hx/hx_kernel.h"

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
  if (s.end > s.begin) std::memcpy(out + s.begin, in + s.begin, (s.end - s.begin) * sizeof(double));
}

// Buffer pair j of `count`: output j := input j over the first `words` words.
void copy_1_n_body(const hxKernelContext* c) {
  const auto* const* ins = c->arg<const double* const*>(0);
  auto* const* outs = c->arg<double* const*>(1);
  const uint32_t count = c->arg<uint32_t>(2);
  const Span s = block_span(c, 1, c->arg<uint64_t>(3));
  if (s.end <= s.begin) return;
  for (uint32_t j = 0; j < count; ++j)
    std::memcpy(outs[j] + s.begin, ins[j] + s.begin, (s.end - s.begin) * sizeof(double));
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
  std::fill(data + s.begin, data + s.end, value);
}

}  // namespace

HX_KERNEL(fill_data, fill_data_body, uint32_t*, uint64_t)
HX_KERNEL(verify_data, verify_data_body, uint32_t*, uint64_t, uint32_t*)
HX_KERNEL(bwt_kernel_copy, copy_body, double*, double*, uint64_t)
HX_KERNEL(bwt_kernel_copy_1_N, copy_1_n_body, double**, double**, uint32_t, uint64_t)
HX_KERNEL(bwt_kernel_ro, ro_body, double*, int32_t, uint64_t, uint64_t)
HX_KERNEL(bwt_kernel_wo, wo_body, double*, double, uint64_t)
