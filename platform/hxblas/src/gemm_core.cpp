/*
 * Validates a raw GEMM call into GemmArgs and runs it either through OpenBLAS or through a
 * double-accumulating reference loop. prepare first asks classify for the type/compute
 * combination, then checks operations, sizes, leading dimensions and pointers, and stores both
 * scalars as double. GemmJob allocates its float working buffers in the constructor, so run
 * allocates nothing. In run, double and float go straight to dgemm or sgemm. 16-bit, int8 and tf32
 * inputs are widened to packed float copies first, and 16-bit C is computed in a float buffer and
 * rounded back element by element. gemm_reference reads the same GemmArgs and writes C directly.
 */
#include "gemm_core.h"

#include <cblas.h>

#include <cstdint>
#include <cstring>

#include "hx_halfbits.h"

namespace hxblas_core {
namespace hb = hx::halfbits;

// Only equal A and B types are accepted. Each compute type admits a fixed set of (A, C) pairs, six
// in all, and anything else yields nullopt, which prepare reports as NOT_SUPPORTED.
std::optional<Combo> classify(int Atype, int Btype, int Ctype, int compute_type) {
  if (Atype != Btype) return std::nullopt;
  if (compute_type == HXBLAS_COMPUTE_32F) {
    if (Atype == HXBLAS_R_16F && Ctype == HXBLAS_R_16F) return Combo::F16;
    if (Atype == HXBLAS_R_16BF && Ctype == HXBLAS_R_16BF) return Combo::BF16;
    if (Atype == HXBLAS_R_8I && Ctype == HXBLAS_R_32F) return Combo::I8_F32;
    if (Atype == HXBLAS_R_32F && Ctype == HXBLAS_R_32F) return Combo::F32;
  } else if (compute_type == HXBLAS_COMPUTE_32F_FAST_TF32) {
    if (Atype == HXBLAS_R_32F && Ctype == HXBLAS_R_32F) return Combo::TF32;
  } else if (compute_type == HXBLAS_COMPUTE_64F) {
    if (Atype == HXBLAS_R_64F && Ctype == HXBLAS_R_64F) return Combo::F64;
  }
  return std::nullopt;
}

hxblasStatus_t prepare(GemmArgs& out, int transa, int transb, int m, int n, int k, const void* alpha, const void* A,
                       int Atype, int lda, const void* B, int Btype, int ldb, const void* beta, void* C, int Ctype,
                       int ldc, int compute_type, int algo) {
  const auto combo = classify(Atype, Btype, Ctype, compute_type);
  // Support is checked before anything else, so an unsupported combination with bad sizes still
  // answers NOT_SUPPORTED.
  if (!combo || algo != HXBLAS_GEMM_DEFAULT) return HXBLAS_STATUS_NOT_SUPPORTED;
  if ((transa != HXBLAS_OP_N && transa != HXBLAS_OP_T) || (transb != HXBLAS_OP_N && transb != HXBLAS_OP_T))
    return HXBLAS_STATUS_INVALID_VALUE;
  if (m < 0 || n < 0 || k < 0) return HXBLAS_STATUS_INVALID_VALUE;
  // at_least lifts a zero size to 1, so leading dimensions must be at least 1 even for empty
  // matrices. A transposed A is stored k rows deep, so lda is checked against k instead of m.
  auto at_least = [](int v) { return v < 1 ? 1 : v; };
  if (lda < at_least(transa == HXBLAS_OP_N ? m : k) || ldb < at_least(transb == HXBLAS_OP_N ? k : n) ||
      ldc < at_least(m))
    return HXBLAS_STATUS_INVALID_VALUE;
  // Both scalars are dereferenced below, so they are required even when nothing is computed.
  if (alpha == nullptr || beta == nullptr) return HXBLAS_STATUS_INVALID_VALUE;
  // C is required only when it is written, and A and B only when k is also nonzero. With k = 0 the
  // call only scales C.
  const bool touches_c = m > 0 && n > 0;
  if (touches_c && (C == nullptr || (k > 0 && (A == nullptr || B == nullptr)))) return HXBLAS_STATUS_INVALID_VALUE;

  // Resetting out first leaves no field from an earlier use behind.
  out = GemmArgs{};
  out.transa = transa == HXBLAS_OP_T;
  out.transb = transb == HXBLAS_OP_T;
  out.m = m;
  out.n = n;
  out.k = k;
  out.A = A;
  out.lda = lda;
  out.B = B;
  out.ldb = ldb;
  out.C = C;
  out.ldc = ldc;
  out.combo = *combo;
  // Scalars are read in the compute type's width and kept as double. A float converts exactly, so
  // casting back to float later recovers the caller's value.
  if (*combo == Combo::F64) {
    out.alpha = *static_cast<const double*>(alpha);
    out.beta = *static_cast<const double*>(beta);
  } else {
    out.alpha = *static_cast<const float*>(alpha);
    out.beta = *static_cast<const float*>(beta);
  }
  return HXBLAS_STATUS_SUCCESS;
}

namespace {

// Element i of a buffer of the A/B type of a combination, exactly as float.
inline float load_input(Combo c, const void* p, size_t i) {
  switch (c) {
    case Combo::F16:
      return hb::half_to_float(static_cast<const uint16_t*>(p)[i]);
    case Combo::BF16:
      return hb::bf16_to_float(static_cast<const uint16_t*>(p)[i]);
    case Combo::I8_F32:
      return static_cast<float>(static_cast<const int8_t*>(p)[i]);
    case Combo::TF32:
      // Each tf32 input is rounded here, so OpenBLAS then multiplies the reduced values in full
      // float.
      return hb::float_to_tf32(static_cast<const float*>(p)[i]);
    case Combo::F32:
      return static_cast<const float*>(p)[i];
    // F64 data never comes through here: run returns before widening for F64, and gemm_reference
    // reads it as double itself.
    case Combo::F64:
      break;
  }
  return 0.0f;
}

// Widens the rows x cols matrix at src (leading dimension ld) into the
// packed column-major buffer dst.
template <class Load>
void widen(float* dst, const void* src, int rows, int cols, int ld, Load load) {
  for (int j = 0; j < cols; ++j) {
    // Column j of the source starts at j * ld but its packed copy at j * rows, dropping the
    // padding. For example, with rows 3 and ld 5, source column 1 starts at 5 and destination
    // column 1 at 3. size_t products keep large offsets from overflowing int.
    const size_t base = static_cast<size_t>(j) * static_cast<size_t>(ld);
    float* out = dst + static_cast<size_t>(j) * static_cast<size_t>(rows);
    for (int i = 0; i < rows; ++i) out[i] = load(src, base + static_cast<size_t>(i));
  }
}

bool c_is_16bit(Combo c) { return c == Combo::F16 || c == Combo::BF16; }
// F32 and F64 are the combinations OpenBLAS reads in place; every other one needs float copies of
// A and B.
bool widens_inputs(Combo c) { return c != Combo::F32 && c != Combo::F64; }

// Callers pass only F16 or BF16, and every non-F16 combination is rounded as bf16.
inline uint16_t round_output(Combo c, float v) { return c == Combo::F16 ? hb::float_to_half(v) : hb::float_to_bf16(v); }

inline size_t cells(int rows, int cols) { return static_cast<size_t>(rows) * static_cast<size_t>(cols); }

}  // namespace

GemmJob::GemmJob(const GemmArgs& args) : a_(args) {
  // Nothing is allocated when m, n or k is 0, because run then either returns or only scales C.
  if (a_.m == 0 || a_.n == 0 || a_.k == 0) return;
  if (widens_inputs(a_.combo)) {
    // The stored shape of a transposed A is k x m, which has the same m * k cells, so one size
    // fits both orientations.
    wa_.resize(cells(a_.m, a_.k));
    wb_.resize(cells(a_.k, a_.n));
  }
  if (c_is_16bit(a_.combo)) wc_.resize(cells(a_.m, a_.n));
}

namespace {

// C = beta * C, the whole product when k is 0.
void scale_c(const GemmArgs& a) {
  for (int j = 0; j < a.n; ++j) {
    for (int i = 0; i < a.m; ++i) {
      const size_t at = static_cast<size_t>(j) * static_cast<size_t>(a.ldc) + static_cast<size_t>(i);
      switch (a.combo) {
        case Combo::F64: {
          double& c = static_cast<double*>(a.C)[at];
          // A beta of 0 writes 0 without reading C, so old contents such as NaN do not survive (0
          // * NaN would be NaN).
          c = a.beta == 0.0 ? 0.0 : a.beta * c;
          break;
        }
        case Combo::F16:
        case Combo::BF16: {
          uint16_t& c = static_cast<uint16_t*>(a.C)[at];
          const float old = a.combo == Combo::F16 ? hb::half_to_float(c) : hb::bf16_to_float(c);
          // 16-bit C is widened, scaled in float and rounded back to its own format.
          c = round_output(a.combo, a.beta == 0.0 ? 0.0f : static_cast<float>(a.beta) * old);
          break;
        }
        default: {
          float& c = static_cast<float*>(a.C)[at];
          c = a.beta == 0.0 ? 0.0f : static_cast<float>(a.beta) * c;
          break;
        }
      }
    }
  }
}

}  // namespace

void GemmJob::run() {
  const GemmArgs& a = a_;
  if (a.m == 0 || a.n == 0) return;
  if (a.k == 0) {
    scale_c(a);
    return;
  }
  const CBLAS_TRANSPOSE ta = a.transa ? CblasTrans : CblasNoTrans;
  const CBLAS_TRANSPOSE tb = a.transb ? CblasTrans : CblasNoTrans;
  if (a.combo == Combo::F64) {
    cblas_dgemm(CblasColMajor, ta, tb, a.m, a.n, a.k, a.alpha, static_cast<const double*>(a.A), a.lda,
                static_cast<const double*>(a.B), a.ldb, a.beta, static_cast<double*>(a.C), a.ldc);
    return;
  }
  // These casts return exactly the floats the caller passed, since prepare stored them unchanged
  // as double.
  const float alpha = static_cast<float>(a.alpha), beta = static_cast<float>(a.beta);
  if (a.combo == Combo::F32) {
    cblas_sgemm(CblasColMajor, ta, tb, a.m, a.n, a.k, alpha, static_cast<const float*>(a.A), a.lda,
                static_cast<const float*>(a.B), a.ldb, beta, static_cast<float*>(a.C), a.ldc);
    return;
  }
  const Combo combo = a.combo;
  auto load = [combo](const void* p, size_t i) { return load_input(combo, p, i); };
  // Shapes are those of the stored matrices, so each packed copy's leading dimension is its row
  // count. It goes to sgemm with the caller's transpose flag unchanged.
  const int a_rows = a.transa ? a.k : a.m, a_cols = a.transa ? a.m : a.k;
  const int b_rows = a.transb ? a.n : a.k, b_cols = a.transb ? a.k : a.n;
  widen(wa_.data(), a.A, a_rows, a_cols, a.lda, load);
  widen(wb_.data(), a.B, b_rows, b_cols, a.ldb, load);
  if (!c_is_16bit(combo)) {  // int8 and tf32 inputs write float C in place
    cblas_sgemm(CblasColMajor, ta, tb, a.m, a.n, a.k, alpha, wa_.data(), a_rows, wb_.data(), b_rows, beta,
                static_cast<float*>(a.C), a.ldc);
    return;
  }
  const auto load_c = [combo](const void* p, size_t i) {
    const uint16_t v = static_cast<const uint16_t*>(p)[i];
    return combo == Combo::F16 ? hb::half_to_float(v) : hb::bf16_to_float(v);
  };
  // BLAS does not read C when beta is 0, so widening the old C into wc_ is skipped.
  if (beta != 0.0f) widen(wc_.data(), a.C, a.m, a.n, a.ldc, load_c);
  // The product lands in packed wc_ with leading dimension m. Only the caller's rows 0..m-1 are
  // then written back, so padding rows of C are never touched.
  cblas_sgemm(CblasColMajor, ta, tb, a.m, a.n, a.k, alpha, wa_.data(), a_rows, wb_.data(), b_rows, beta, wc_.data(),
              a.m);
  auto* c = static_cast<uint16_t*>(a.C);
  for (int j = 0; j < a.n; ++j)
    for (int i = 0; i < a.m; ++i)
      c[static_cast<size_t>(j) * static_cast<size_t>(a.ldc) + static_cast<size_t>(i)] =
          round_output(combo, wc_[cells(a.m, j) + static_cast<size_t>(i)]);
}

// Accumulates each dot product in double from the same widened inputs, applies alpha, and adds
// beta * C only when beta is nonzero. With k = 0 this reduces to beta * C. It allocates nothing.
void gemm_reference(const GemmArgs& a) {
  const Combo combo = a.combo;
  auto in = [&](const void* p, size_t i) -> double {
    if (combo == Combo::F64) return static_cast<const double*>(p)[i];
    return load_input(combo, p, i);
  };
  for (int j = 0; j < a.n; ++j) {
    for (int i = 0; i < a.m; ++i) {
      double acc = 0.0;
      for (int l = 0; l < a.k; ++l) {
        // op(A)(i, l) sits at l * lda + i untransposed and at i * lda + l transposed. op(B)(l, j)
        // is found the same way.
        const size_t ai = a.transa ? static_cast<size_t>(i) * a.lda + l : static_cast<size_t>(l) * a.lda + i;
        const size_t bi = a.transb ? static_cast<size_t>(l) * a.ldb + j : static_cast<size_t>(j) * a.ldb + l;
        acc += in(a.A, ai) * in(a.B, bi);
      }
      const size_t ci = static_cast<size_t>(j) * a.ldc + i;
      double v = a.alpha * acc;
      switch (combo) {
        case Combo::F64: {
          double& c = static_cast<double*>(a.C)[ci];
          c = v + (a.beta != 0.0 ? a.beta * c : 0.0);
          break;
        }
        case Combo::F16:
        case Combo::BF16: {
          uint16_t& c = static_cast<uint16_t*>(a.C)[ci];
          if (a.beta != 0.0) v += a.beta * (combo == Combo::F16 ? hb::half_to_float(c) : hb::bf16_to_float(c));
          c = round_output(combo, static_cast<float>(v));
          break;
        }
        default: {
          float& c = static_cast<float*>(a.C)[ci];
          if (a.beta != 0.0) v += a.beta * c;
          c = static_cast<float>(v);
          break;
        }
      }
    }
  }
}

}  // namespace hxblas_core
