// Read sweep of the kv320 build: a fixed 201,424,896-byte streaming buffer
// read by the registered 128-bit kernel.
#include "bc_internal.h"
#include "registered.h"
#include "timed.h"

using namespace bandcheck;

namespace {

constexpr uint64_t kInputBytes = 201424896;  // 12,589,056 elements of 16 bytes
constexpr uint64_t kOutputBytes = 4096;      // 256 elements of 16 bytes
constexpr unsigned kGrid = 12294;
constexpr unsigned kBlock128 = 256;

}  // namespace

extern "C" BANDCHECK_API float BandcheckDeviceHbm(uint32_t dev, uint32_t /*size_kb*/, bool endless, uint32_t iters) {
  return guarded(kRuntimeFailure, [&]() -> float {
    if (!ok(hxSetDevice(static_cast<int>(dev)))) return kRuntimeFailure;
    Resources res;
    void *in = nullptr, *out = nullptr;
    if (!res.device_flags(dev, &in, kInputBytes, hxExtMallocUncached) ||
        !res.device_flags(dev, &out, kOutputBytes, hxExtMallocUncached))
      return kRuntimeFailure;
    // A configuration that cannot be pushed, or a launch the stub cannot make,
    // fails the test instead of being skipped.
    auto launch128 = [&] {
      return ok(__hxPushCallConfiguration(dim3(kGrid), dim3(kBlock128), 0, nullptr)) &&
             ok(bwt_kernel_b128_ro(in, out, 1u));
    };
    if (!launch128() || !ok(hxDeviceSynchronize())) return kRuntimeFailure;
    auto pass = [&] { return repeat(iters, launch128) && ok(hxDeviceSynchronize()); };
    return timed(Clock(), endless, pass, res, kInputBytes, iters);
  });
}
