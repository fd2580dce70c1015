// hxblas entry points: checks on the caller's thread, the product queued on
// the current device's default stream.
#include <sys/mman.h>

#include <atomic>
#include <memory>
#include <new>
#include <stdexcept>

#include "gemm_core.h"
#include "hx/hx_runtime.h"
#include "hx/hxblas.h"

// The handle carries no state: every product goes to the default stream of
// the device current at the call.
struct hxblasContext {};

namespace {

// OpenBLAS maps one buffer of this size for a thread's first product and,
// when the mapping is refused, tries again for ever. So before the first
// product on a thread the room is tried here (mapped and given back at once).
constexpr size_t kOpenBlasBuffer = (size_t(128) << 20) + (size_t(64) << 10);
constexpr int kMaxDevices = 256;

bool room_for_openblas() noexcept {
  void* p = mmap(nullptr, kOpenBlasBuffer, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  munmap(p, kOpenBlasBuffer);
  return true;
}

// Devices whose default stream's worker has run a product: OpenBLAS holds its
// buffer there.
std::atomic<bool> g_worker_ready[kMaxDevices];
thread_local bool t_has_buffer = false;

struct Queued {
  std::unique_ptr<hxblas_core::GemmJob> job;
  int device = 0;
};

void run_job(void* user) {
  std::unique_ptr<Queued> q(static_cast<Queued*>(user));
  if (q->job->calls_blas() && !t_has_buffer) {
    // The room seen by the caller may be gone by now: the stream's wait
    // answers out of memory instead of a worker that never returns.
    if (!room_for_openblas()) throw std::bad_alloc();
  }
  q->job->run();
  if (q->job->calls_blas()) {
    t_has_buffer = true;
    g_worker_ready[q->device].store(true);
  }
}

// Runs one call so that no C++ exception leaves the library: memory that
// cannot be had answers HXBLAS_STATUS_ALLOC_FAILED, anything else thrown
// HXBLAS_STATUS_EXECUTION_FAILED.
template <class Body>
hxblasStatus_t guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return HXBLAS_STATUS_ALLOC_FAILED;
  } catch (const std::length_error&) {
    return HXBLAS_STATUS_ALLOC_FAILED;
  } catch (...) {
    return HXBLAS_STATUS_EXECUTION_FAILED;
  }
}

}  // namespace

extern "C" {

hxblasStatus_t hxblasCreate(hxblasHandle_t* handle) {
  if (handle == nullptr) return HXBLAS_STATUS_INVALID_VALUE;
  int device = 0;
  const hxError_t e = hxGetDevice(&device);
  if (e == hxErrorMemoryAllocation) return HXBLAS_STATUS_ALLOC_FAILED;
  if (e != hxSuccess) return HXBLAS_STATUS_NOT_INITIALIZED;  // no usable runtime
  auto* ctx = new (std::nothrow) hxblasContext;
  if (ctx == nullptr) return HXBLAS_STATUS_ALLOC_FAILED;
  *handle = ctx;
  return HXBLAS_STATUS_SUCCESS;
}

hxblasStatus_t hxblasDestroy(hxblasHandle_t handle) {
  if (handle == nullptr) return HXBLAS_STATUS_NOT_INITIALIZED;
  delete handle;
  return HXBLAS_STATUS_SUCCESS;
}

hxblasStatus_t hxblasGemmEx(hxblasHandle_t handle, hxblasOperation_t transa, hxblasOperation_t transb, int m, int n,
                            int k, const void* alpha, const void* A, hxblasDataType_t Atype, int lda, const void* B,
                            hxblasDataType_t Btype, int ldb, const void* beta, void* C, hxblasDataType_t Ctype, int ldc,
                            hxblasComputeType_t computeType, hxblasGemmAlgo_t algo) {
  return guarded([&] {
    if (handle == nullptr) return HXBLAS_STATUS_NOT_INITIALIZED;
    hxblas_core::GemmArgs args;
    const hxblasStatus_t checked = hxblas_core::prepare(args, transa, transb, m, n, k, alpha, A, Atype, lda, B, Btype,
                                                        ldb, beta, C, Ctype, ldc, computeType, algo);
    if (checked != HXBLAS_STATUS_SUCCESS) return checked;
    int device = 0;
    const hxError_t current = hxGetDevice(&device);
    if (current == hxErrorMemoryAllocation) return HXBLAS_STATUS_ALLOC_FAILED;
    if (current != hxSuccess || device < 0 || device >= kMaxDevices) return HXBLAS_STATUS_EXECUTION_FAILED;
    // The working buffers are had here, so the queued product cannot fail.
    auto q = std::make_unique<Queued>();
    q->job = std::make_unique<hxblas_core::GemmJob>(args);
    q->device = device;
    // The worker's first product needs OpenBLAS's buffer: without the room
    // for it the call answers out of memory rather than queueing a wait
    // without end.
    if (q->job->calls_blas() && !g_worker_ready[device].load() && !room_for_openblas())
      return HXBLAS_STATUS_ALLOC_FAILED;
    const hxError_t queued = hxLaunchHostFunc(nullptr, &run_job, q.get());
    if (queued == hxErrorMemoryAllocation) return HXBLAS_STATUS_ALLOC_FAILED;
    if (queued != hxSuccess) return HXBLAS_STATUS_EXECUTION_FAILED;
    q.release();  // owned by the queued host function now
    return HXBLAS_STATUS_SUCCESS;
  });
}

}  // extern "C"
