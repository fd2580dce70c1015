// The library's own registered kernel bundle (launched by host stub).
#pragma once

#include "hx/hx_runtime.h"

namespace bandcheck {

// Host stub of bwt_kernel_b128_ro: launches with the configuration pushed by
// __hxPushCallConfiguration. `in` and `out` hold 16-byte elements; each
// thread reads four input elements.
hxError_t bwt_kernel_b128_ro(const void* in, void* out, unsigned flag);

}  // namespace bandcheck
