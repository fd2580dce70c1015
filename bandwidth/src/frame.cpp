// Frame of the bandwidth library: the embedded module's kernels, host-device
// buffer pairs, pattern fills and checks, initialisation and CPU affinity.
#include <cstring>
#include <mutex>

#include "bc_internal.h"
#include "tellis/tellis.h"

namespace bandcheck {

// Each name is passed to get_kernel, which looks the kernel up in the embedded module by this
// exact string.
const char* const kernel_name_bwt_kernel_wo = "bwt_kernel_wo";
const char* const kernel_name_bwt_kernel_ro = "bwt_kernel_ro";
const char* const kernel_name_bwt_kernel_copy = "bwt_kernel_copy";
const char* const kernel_name_bwt_kernel_copy_1_N = "bwt_kernel_copy_1_N";
const char* const kernel_name_verify_data = "verify_data";
const char* const kernel_name_fill_data = "fill_data";

namespace {

// The embedded module is loaded by the first call that needs a kernel and stays
// loaded until the library unloads (prepared contexts keep kernel handles).
std::mutex g_module_mutex;
// Null means not loaded: get_kernel loads it under g_module_mutex on first use and resets it to
// null after a failed load, so a later call tries the load again.
hxModule_t g_module = nullptr;

// Runs when the library unloads; it takes the same lock as get_kernel, so a load in progress
// finishes before the handle is unloaded and cleared.
__attribute__((destructor)) void unload_module() {
  std::lock_guard<std::mutex> lock(g_module_mutex);
  if (g_module) (void)hxModuleUnload(g_module);
  g_module = nullptr;
}

}  // namespace

// Loads the module once under the lock, copies the handle out, then looks the function up outside
// the lock; false when either the load or the lookup fails.
bool get_kernel(const char* name, hxFunction_t* fn) {
  hxModule_t module = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_module_mutex);
    if (!g_module && !ok(hxModuleLoadData(&g_module, bandcheck_kernel_bc))) {
      g_module = nullptr;
      return false;
    }
    module = g_module;
  }
  return ok(hxModuleGetFunction(fn, module, name));
}

bool launch(hxFunction_t fn, uint64_t grid, uint32_t block, hxStream_t stream, void** args) {
  // One-dimensional launch: grid and block only on x, no dynamic shared memory, and arguments
  // passed as an array of pointers to each value; the grid is narrowed to unsigned.
  return ok(hxModuleLaunchKernel(fn, static_cast<unsigned>(grid), 1, 1, block, 1, 1, 0, stream, args, nullptr));
}

// Word i gets the value i, so a buffer of 4 words holds 0, 1, 2, 3; check_host tests for exactly
// this pattern.
void fill_host(void* p, uint64_t words) {
  auto* w = static_cast<uint32_t*>(p);
  for (uint64_t i = 0; i < words; ++i) w[i] = static_cast<uint32_t>(i);
}

uint64_t check_host(const void* p, uint64_t words) {
  const auto* w = static_cast<const uint32_t*>(p);
  uint64_t bad = 0;
  // The comparison adds 0 or 1, so the result is the number of words that differ, and 0 for an
  // empty buffer.
  for (uint64_t i = 0; i < words; ++i) bad += w[i] != static_cast<uint32_t>(i);
  return bad;
}

// One thread per 32-bit word in blocks of kBlock on the default stream, followed by a wait on the
// whole device, so the fill has finished when this returns true.
bool fill_device(void* p, uint64_t words) {
  hxFunction_t fn = nullptr;
  if (!get_kernel(kernel_name_fill_data, &fn)) return false;
  void* data = p;
  uint64_t n = words;
  void* args[] = {&data, &n};
  if (!launch(fn, static_cast<uint32_t>(ceil_div(n, kBlock)), kBlock, nullptr, args)) return false;
  if (ok(hxDeviceSynchronize())) return true;
  drain_device();
  return false;
}

// The verify kernel counts bad words into a zeroed device counter, which is then copied back; the
// result is that count, or -1 when any step failed, so a failed call is never read as a count.
int64_t check_device(void* p, uint64_t words) {
  hxFunction_t fn = nullptr;
  if (!get_kernel(kernel_name_verify_data, &fn)) return -1;
  void* counter = nullptr;
  if (!ok(hxMalloc(&counter, sizeof(uint32_t)))) return -1;
  uint32_t result = 0;
  bool good = ok(hxMemset(counter, 0, sizeof(uint32_t)));
  if (good) {
    void* data = p;
    uint64_t n = words;
    void* args[] = {&data, &n, &counter};
    good = launch(fn, static_cast<uint32_t>(ceil_div(n, kBlock)), kBlock, nullptr, args) && ok(hxDeviceSynchronize());
    if (!good) drain_device();  // the counter is freed below
    good = good && ok(hxMemcpy(&result, counter, sizeof(uint32_t), hxMemcpyDeviceToHost));
  }
  // hxFree comes first in the expression, so the counter is freed even when an earlier step
  // failed.
  good = ok(hxFree(counter)) && good;
  return good ? static_cast<int64_t>(result) : -1;
}

// Because of the short-circuit, a failed fill leaves `dev` as the current device and `back` is not
// selected again.
bool fill_device_on(uint32_t dev, void* p, uint64_t words, uint32_t back) {
  return ok(hxSetDevice(static_cast<int>(dev))) && fill_device(p, words) && ok(hxSetDevice(static_cast<int>(back)));
}

// -1 maps to kCallFailed, 0 to kHolds, and any positive count to kBreaks.
Check device_check(void* p, uint64_t words) {
  const int64_t bad = check_device(p, words);
  return bad < 0 ? Check::kCallFailed : bad == 0 ? Check::kHolds : Check::kBreaks;
}

// A failed switch back to `back` turns even a passing check into kCallFailed.
Check check_device_on(uint32_t dev, void* p, uint64_t words, uint32_t back) {
  if (!use_device(dev)) return Check::kCallFailed;
  const Check c = device_check(p, words);
  return use_device(back) ? c : Check::kCallFailed;
}

}  // namespace bandcheck

using namespace bandcheck;

extern "C" {

BANDCHECK_API int BandcheckInit(void) {
  // 0 on success and kStatusTellisInit when tellis cannot initialise; kStatusRuntime is the
  // fallback value handed to guarded.
  return guarded(kStatusRuntime, [] { return tellisInit() == TELLIS_SUCCESS ? 0 : kStatusTellisInit; });
}

BANDCHECK_API int BandcheckSetCpuAffinity(uint32_t dev) {
  return guarded(kStatusRuntime,
                 [&]() -> int { return tellisSetCpuAffinity(dev) == TELLIS_SUCCESS ? 0 : kStatusAffinity; });
}

// Pinned host memory and device memory of the same size, taken from rec->size_kb, on rec->dev;
// rec->device is written only after both allocations succeed.
BANDCHECK_API int BandcheckMalloc(BandcheckHostDeviceBuffer* rec) {
  return guarded(kStatusRuntime, [&]() -> int {
    if (!rec) return kStatusNullRecord;
    const uint64_t bytes = bytes_of(rec->size_kb);
    if (!ok(hxSetDevice(static_cast<int>(rec->dev)))) return kStatusRuntime;
    void* host = nullptr;
    if (!ok(hxMallocHost(&host, bytes, 0))) return kStatusRuntime;
    rec->host = static_cast<unsigned char*>(host);
    void* device = nullptr;
    if (!ok(hxMalloc(&device, bytes))) {
      // Nothing stays allocated behind a failed call.
      (void)hxFreeHost(host);
      rec->host = nullptr;
      return kStatusRuntime;
    }
    rec->device = static_cast<unsigned char*>(device);
    return 0;
  });
}

// The host buffer is freed before the device buffer, and each pointer is nulled only after its own
// free succeeds, so a failed free leaves that pointer and any later one in the record.
BANDCHECK_API int BandcheckFree(BandcheckHostDeviceBuffer* rec) {
  return guarded(kStatusRuntime, [&]() -> int {
    if (!rec) return kStatusNullRecord;
    if (!ok(hxSetDevice(static_cast<int>(rec->dev)))) return kStatusRuntime;
    if (!ok(hxFreeHost(rec->host))) return kStatusRuntime;
    rec->host = nullptr;
    if (!ok(hxFree(rec->device))) return kStatusRuntime;
    rec->device = nullptr;
    return 0;
  });
}

// Copies the whole record size in one direction, then waits on the device; it returns 0,
// kStatusNullRecord or kStatusRuntime.
static int exec_copy(BandcheckHostDeviceBuffer* rec, bool to_device) {
  if (!rec) return kStatusNullRecord;
  if (!ok(hxSetDevice(static_cast<int>(rec->dev)))) return kStatusRuntime;
  const uint64_t bytes = bytes_of(rec->size_kb);
  const hxError_t e = to_device ? hxMemcpy(rec->device, rec->host, bytes, hxMemcpyHostToDevice)
                                : hxMemcpy(rec->host, rec->device, bytes, hxMemcpyDeviceToHost);
  if (!ok(e) || !ok(hxDeviceSynchronize())) return kStatusRuntime;
  return 0;
}

BANDCHECK_API int BandcheckHostToDeviceExec(BandcheckHostDeviceBuffer* rec) {
  return guarded(kStatusRuntime, [&] { return exec_copy(rec, true); });
}

BANDCHECK_API int BandcheckDeviceToHostExec(BandcheckHostDeviceBuffer* rec) {
  return guarded(kStatusRuntime, [&] { return exec_copy(rec, false); });
}

// A null record gives -2 here too, like every other record call.
BANDCHECK_API int BandcheckFillHostData(BandcheckHostDeviceBuffer* rec) {
  return guarded(kStatusRuntime, [&]() -> int {
    if (!rec) return kStatusNullRecord;
    // The word count is derived from size_kb, so the fill covers the whole host buffer allocated
    // by BandcheckMalloc.
    fill_host(rec->host, words32_of(rec->size_kb));
    return 0;
  });
}

BANDCHECK_API int BandcheckCheckHostData(BandcheckHostDeviceBuffer* rec) {
  return guarded(kStatusRuntime, [&]() -> int {
    if (!rec) return kStatusNullRecord;
    // The result is the mismatch count, so 0 means every word holds its own index.
    return static_cast<int>(check_host(rec->host, words32_of(rec->size_kb)));
  });
}

BANDCHECK_API int BandcheckFillDeviceData(BandcheckHostDeviceBuffer* rec) {
  return guarded(kStatusRuntime, [&]() -> int {
    if (!rec) return kStatusNullRecord;
    return fill_device(rec->device, words32_of(rec->size_kb)) ? 0 : kStatusRuntime;
  });
}

BANDCHECK_API int BandcheckCheckDeviceData(BandcheckHostDeviceBuffer* rec) {
  return guarded(kStatusRuntime, [&]() -> int {
    if (!rec) return kStatusNullRecord;
    // The result is the count of bad words from the verify kernel, or -1 when the check could not
    // be made.
    return static_cast<int>(check_device(rec->device, words32_of(rec->size_kb)));
  });
}

}  // extern "C"
