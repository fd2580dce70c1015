// hxblas: the BLAS library of the card platform (CPU stand-in).
//
// One GEMM entry point, hxblasGemmEx, column-major like every BLAS, with the
// mixed-precision combinations below. Calls are checked when made and the
// product itself is queued on the calling thread's default (null) stream, so
// it is complete after hxStreamSynchronize(0) or hxDeviceSynchronize().
//
// Supported combinations (A and B types equal):
//   A/B          C            compute                     alpha/beta
//   16F          16F          COMPUTE_32F                 float
//   16BF         16BF         COMPUTE_32F                 float
//   8I           32F          COMPUTE_32F                 float
//   32F          32F          COMPUTE_32F                 float
//   32F          32F          COMPUTE_32F_FAST_TF32       float
//   64F          64F          COMPUTE_64F                 double
// Anything else returns HXBLAS_STATUS_NOT_SUPPORTED.
//
// m, n or k equal to 0 is valid and does nothing to C when m or n is 0 (when
// only k is 0, C becomes beta * C).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#if defined(HXBLAS_BUILDING)
#define HXBLAS_API __attribute__((visibility("default")))
#else
#define HXBLAS_API
#endif

typedef struct hxblasContext* hxblasHandle_t;

typedef enum {
  HXBLAS_STATUS_SUCCESS = 0,
  HXBLAS_STATUS_NOT_INITIALIZED = 1,   // null or destroyed handle
  HXBLAS_STATUS_ALLOC_FAILED = 2,      // host working memory could not be had
  HXBLAS_STATUS_INVALID_VALUE = 3,     // negative size, bad operation, leading dimension too small, null pointer
  HXBLAS_STATUS_EXECUTION_FAILED = 4,  // the runtime refused to queue the work
  HXBLAS_STATUS_NOT_SUPPORTED = 5      // type/compute combination or algorithm not provided
} hxblasStatus_t;

typedef enum {
  HXBLAS_OP_N = 0,  // no transpose
  HXBLAS_OP_T = 1   // transpose
} hxblasOperation_t;

typedef enum {
  HXBLAS_R_32F = 0,   // float
  HXBLAS_R_64F = 1,   // double
  HXBLAS_R_16F = 2,   // __half
  HXBLAS_R_8I = 3,    // signed 8-bit
  HXBLAS_R_16BF = 14  // __pira_bfloat16
} hxblasDataType_t;

typedef enum {
  HXBLAS_COMPUTE_32F = 68,
  HXBLAS_COMPUTE_64F = 70,
  HXBLAS_COMPUTE_32F_FAST_TF32 = 77  // float inputs taken at tf32 precision
} hxblasComputeType_t;

typedef enum { HXBLAS_GEMM_DEFAULT = -1 } hxblasGemmAlgo_t;

HXBLAS_API hxblasStatus_t hxblasCreate(hxblasHandle_t* handle);
HXBLAS_API hxblasStatus_t hxblasDestroy(hxblasHandle_t handle);

// C = alpha * op(A) * op(B) + beta * C; C is m x n, op(A) m x k, op(B) k x n.
// lda >= max(1, transa == N ? m : k), ldb >= max(1, transb == N ? k : n),
// ldc >= max(1, m). alpha and beta point to host values of the compute type's
// scalar (float, or double for COMPUTE_64F) and are read during the call.
HXBLAS_API hxblasStatus_t hxblasGemmEx(hxblasHandle_t handle, hxblasOperation_t transa, hxblasOperation_t transb, int m,
                                       int n, int k, const void* alpha, const void* A, hxblasDataType_t Atype, int lda,
                                       const void* B, hxblasDataType_t Btype, int ldb, const void* beta, void* C,
                                       hxblasDataType_t Ctype, int ldc, hxblasComputeType_t computeType,
                                       hxblasGemmAlgo_t algo);

#ifdef __cplusplus
}
#endif
