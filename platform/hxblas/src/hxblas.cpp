// hxblas entry points: checks on the caller's thread, the product queued on
// the current device's default stream.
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

void run_job(void* user) {
  std::unique_ptr<hxblas_core::GemmJob> job(static_cast<hxblas_core::GemmJob*>(user));
  job->run();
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
    // The working buffers are had here, so the queued product cannot fail.
    auto job = std::make_unique<hxblas_core::GemmJob>(args);
    const hxError_t queued = hxLaunchHostFunc(nullptr, &run_job, job.get());
    if (queued == hxErrorMemoryAllocation) return HXBLAS_STATUS_ALLOC_FAILED;
    if (queued != hxSuccess) return HXBLAS_STATUS_EXECUTION_FAILED;
    job.release();  // owned by the queued host function now
    return HXBLAS_STATUS_SUCCESS;
  });
}

}  // extern "C"
