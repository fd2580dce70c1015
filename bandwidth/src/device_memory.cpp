// Device-memory bandwidth tests: write sweep, kernel copy, DMA copy and a mix
// of DMA and kernel copies on two streams.
#include "bc_internal.h"
#include "copier.h"
#include "resources.h"
#include "timed.h"

using namespace bandcheck;

// C++ linkage: the exported name of the write sweep carries its parameter types.
BANDCHECK_API float BandcheckDeviceHbmWO(unsigned dev, unsigned size_kb, bool endless) {
  return guarded(kRuntimeFailure, [&]() -> float {
    if (!use_device(dev)) return kRuntimeFailure;
    size_kb = or_default(size_kb, kKernelDefaultKb);
    const uint64_t bytes = bytes_of(size_kb);
    Resources res;
    void* buf = nullptr;
    if (!res.device(dev, &buf, bytes)) return kRuntimeFailure;
    hxFunction_t fn = nullptr;
    if (!get_kernel(kernel_name_bwt_kernel_wo, &fn)) return kRuntimeFailure;
    auto* data = static_cast<double*>(buf);
    double value = 0.0;
    // The kernel gets the word count too, so a size that does not fill whole blocks stays in bounds.
    uint64_t words = bytes / 8;
    void* args[] = {&data, &value, &words};
    const uint64_t grid = ceil_div(ceil_div(words, 2), kBlock);
    auto pass = [&] { return launch_and_wait(fn, grid, args, kPassCopies); };
    return timed(Clock(), endless, pass, res, bytes, kPassCopies);
  });
}

namespace {

// Buffers A and B on `dev`; one warm-up copy of A into B, then `copies`
// copies per pass, each a read and a write of the size.
float copy_within(uint32_t dev, uint32_t size_kb, bool endless, uint32_t copies, Copier& copier) {
  if (!use_device(dev)) return kRuntimeFailure;
  size_kb = or_default(size_kb, kKernelDefaultKb);
  const uint64_t bytes = bytes_of(size_kb);
  Resources res;
  void *a = nullptr, *b = nullptr;
  if (!res.device(dev, &a, bytes) || !res.device(dev, &b, bytes) || !copier.prepare()) return kRuntimeFailure;
  auto copy = [&] { return copier.copy(Copier::kSource, a, b, bytes); };
  if (!copy() || !copier.wait(Copier::kSource)) return kRuntimeFailure;
  auto pass = [&] { return repeat(copies, copy) && copier.wait(Copier::kSource); };
  return timed(Clock(), endless, pass, res, bytes, static_cast<double>(copies) * 2);
}

}  // namespace

extern "C" {

BANDCHECK_API float BandcheckDeviceHbmKernelCopy(uint32_t dev, uint32_t size_kb, bool endless, uint32_t iters) {
  return guarded(kRuntimeFailure, [&]() -> float {
    KernelCopier kernel;
    return copy_within(dev, size_kb, endless, iters, kernel);
  });
}

BANDCHECK_API float BandcheckDeviceHbmDma(uint32_t dev, uint32_t size_kb, bool endless) {
  return guarded(kRuntimeFailure, [&]() -> float {
    DmaCopier dma;  // no stream: each copy is done on return
    return copy_within(dev, size_kb, endless, 10, dma);
  });
}

BANDCHECK_API float BandcheckDeviceHbmBoth(uint32_t dev, uint32_t size_kb, uint32_t dma_percent, bool endless) {
  return guarded(kRuntimeFailure, [&]() -> float {
    if (!use_device(dev)) return kRuntimeFailure;
    size_kb = or_default(size_kb, kKernelDefaultKb);
    if (dma_percent > 100) dma_percent = 100;
    const uint64_t total = bytes_of(size_kb);
    const uint64_t dma_share = (total / 100) * dma_percent;
    const uint64_t kernel_share = (total / 100) * (100 - dma_percent);
    Resources res;
    void *d0 = nullptr, *d1 = nullptr, *k0 = nullptr, *k1 = nullptr;
    hxStream_t ks = nullptr, ds = nullptr;
    if (!res.device(dev, &d0, dma_share) || !res.device(dev, &d1, dma_share) || !res.device(dev, &k0, kernel_share) ||
        !res.device(dev, &k1, kernel_share) || !res.stream(dev, &ks) || !res.stream(dev, &ds))
      return kRuntimeFailure;
    hxFunction_t fn = nullptr;
    if (!get_kernel(kernel_name_bwt_kernel_copy, &fn)) return kRuntimeFailure;
    auto both = [&] {
      return ok(hxMemcpyAsync(d1, d0, dma_share, hxMemcpyDeviceToDevice, ds)) &&
             launch_copy(fn, static_cast<double*>(k0), static_cast<double*>(k1), kernel_share / 8, ks);
    };
    if (!both() || !ok(hxStreamSynchronize(ks)) || !ok(hxStreamSynchronize(ds))) return kRuntimeFailure;
    auto pass = [&] { return repeat(10, both) && ok(hxStreamSynchronize(ks)) && ok(hxStreamSynchronize(ds)); };
    return timed(Clock(), endless, pass, res, kernel_share + dma_share, 10 * 2);
  });
}

}  // extern "C"
