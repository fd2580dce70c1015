// Read sweep of device memory over ten pitched rows.
#include "bc_internal.h"
#include "timed.h"

using namespace bandcheck;

extern "C" BANDCHECK_API float BandcheckDeviceHbm(uint32_t dev, uint32_t size_kb, bool endless, uint32_t iters) {
  return guarded(kRuntimeFailure, [&]() -> float {
    if (!ok(hxSetDevice(static_cast<int>(dev)))) return kRuntimeFailure;
    size_kb = or_default(size_kb, kKernelDefaultKb);
    const uint64_t bytes = bytes_of(size_kb);
    Resources res;
    void* buf = nullptr;
    size_t pitch_bytes = 0;
    // Ten rows, each `bytes` wide; the runtime picks the row stride, returned in pitch_bytes,
    // which the kernel receives as `pitch`.
    if (!res.pitched(dev, &buf, &pitch_bytes, bytes, 10)) return kRuntimeFailure;
    hxFunction_t fn = nullptr;
    if (!get_kernel(kernel_name_bwt_kernel_ro, &fn)) return kRuntimeFailure;
    auto* data = static_cast<double*>(buf);
    int32_t rows = 10;
    uint64_t pitch = pitch_bytes;
    uint64_t words = bytes / 8;
    void* args[] = {&data, &rows, &pitch, &words};
    // Each thread covers two 8-byte words: 1 MiB gives 131072 words, 65536 threads, and grid =
    // ceil(65536 / kBlock).
    const uint64_t grid = ceil_div(ceil_div(words, 2), kBlock);
    // A single untimed warm-up launch before the clock starts.
    if (!launch_and_wait(fn, grid, args, 1)) return kRuntimeFailure;
    auto pass = [&] { return launch_and_wait(fn, grid, args, iters); };
    // Each launch reads all ten rows, so one pass moves bytes × iters × 10.
    return timed(Clock(), endless, pass, res, bytes, static_cast<double>(iters) * 10);
  });
}
