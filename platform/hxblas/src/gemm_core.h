// The GEMM work of hxblas without the runtime: argument checks, the fast
// path (OpenBLAS, widening the 16-bit, 8-bit and tf32 inputs to float) and a
// plain triple loop kept as the oracle the fast path is tested against.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "hx/hxblas.h"

namespace hxblas_core {

enum class Combo { F16, BF16, I8_F32, TF32, F32, F64 };

struct GemmArgs {
  bool transa = false, transb = false;
  int m = 0, n = 0, k = 0;
  const void* A = nullptr;
  int lda = 0;
  const void* B = nullptr;
  int ldb = 0;
  void* C = nullptr;
  int ldc = 0;
  Combo combo = Combo::F32;
  double alpha = 1.0, beta = 0.0;  // exact copies of the float or double scalars
};

// The combination for these type numbers, or nothing when unsupported.
std::optional<Combo> classify(int Atype, int Btype, int Ctype, int compute_type);

// Builds the arguments from a raw call; returns the status a caller gets.
hxblasStatus_t prepare(GemmArgs& out, int transa, int transb, int m, int n, int k, const void* alpha, const void* A,
                       int Atype, int lda, const void* B, int Btype, int ldb, const void* beta, void* C, int Ctype,
                       int ldc, int compute_type, int algo);

// A prepared product with its float working buffers already allocated, so
// that running it cannot fail.
class GemmJob {
 public:
  // Throws std::bad_alloc (or std::length_error) when the buffers cannot be had.
  explicit GemmJob(const GemmArgs& args);
  void run();
  // True when run() calls OpenBLAS (C is not empty and k is not 0).
  bool calls_blas() const { return a_.m > 0 && a_.n > 0 && a_.k > 0; }

 private:
  GemmArgs a_;
  std::vector<float> wa_, wb_, wc_;
};

// The oracle: a plain loop accumulating in double, rounded once to C's type.
void gemm_reference(const GemmArgs& args);

}  // namespace hxblas_core
