// Kernels of the test module image.
#include <cstdint>

#include "hx/hx_kernel.h"

// word i of data := i + base, for i < n
static void fill_body(const hxKernelContext* c) {
  uint32_t* data = c->arg<uint32_t*>(0);
  const uint64_t n = c->arg<uint64_t>(1);
  const uint32_t base = c->arg<uint32_t>(2);
  const uint64_t first = c->blockLinear * c->threadsPerBlock;
  for (uint32_t t = 0; t < c->threadsPerBlock; ++t) {
    const uint64_t i = first + t;
    if (i < n) data[i] = static_cast<uint32_t>(i) + base;
  }
}
HX_KERNEL(test_fill, fill_body, uint32_t*, uint64_t, uint32_t)

static void empty_body(const hxKernelContext*) {}
HX_KERNEL(test_empty, empty_body)
