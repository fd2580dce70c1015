// Kernel bundle registered when the library loads and unregistered when it
// unloads: the 128-bit read kernel of the kv320 read sweep.
#include "registered.h"

#include <cstdint>

#include "hx/hx_kernel.h"

namespace bandcheck {
namespace {

struct Elem128 {
  uint64_t lo, hi;
};

// Each thread reads four consecutive 16-byte elements; a block folds its reads
// into one output element so they cannot be dropped.
void b128_ro_body(const hxKernelContext* c) {
  const auto* in = c->arg<const Elem128*>(0);
  auto* out = c->arg<Elem128*>(1);
  const unsigned flag = c->arg<unsigned>(2);
  const uint64_t per_block = uint64_t(c->blockDim.x) * 4;
  const Elem128* p = in + c->blockLinear * per_block;
  uint64_t acc = 0;
  for (uint64_t i = 0; i < per_block; ++i) acc ^= p[i].lo ^ p[i].hi;
  if (flag) __atomic_fetch_xor(&out[c->blockLinear % 256].lo, acc, __ATOMIC_RELAXED);
}

HX_KERNEL_LOCAL(b128_ro_descriptor, "bwt_kernel_b128_ro", b128_ro_body, const void*, void*, unsigned)

const hxKernelDescriptor* const kBundleKernels[] = {&b128_ro_descriptor};
const hxFatBinary kBundle = {HX_FATBIN_MAGIC, HX_KERNEL_ABI_VERSION, HX_MODULE_ARCH, 1, kBundleKernels};

void** g_bundle = nullptr;

__attribute__((constructor)) void register_bundle() {
  g_bundle = __hxRegisterFatBinary(&kBundle);
  __hxRegisterFunction(g_bundle, reinterpret_cast<const char*>(&bwt_kernel_b128_ro),
                       const_cast<char*>("bwt_kernel_b128_ro"), "bwt_kernel_b128_ro", -1, nullptr, nullptr, nullptr,
                       nullptr, nullptr);
}

__attribute__((destructor)) void unregister_bundle() {
  if (g_bundle) __hxUnregisterFatBinary(g_bundle);
  g_bundle = nullptr;
}

}  // namespace

hxError_t bwt_kernel_b128_ro(const void* in, void* out, unsigned flag) {
  return hxStubLaunch(reinterpret_cast<const void*>(&bwt_kernel_b128_ro), in, out, flag);
}

}  // namespace bandcheck
