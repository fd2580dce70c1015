// The OpenBLAS path of the GEMM against the plain-loop oracle, for every
// supported combination, both transposes and padded leading dimensions.
#include "gemm_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "hx_halfbits.h"

namespace hb = hx::halfbits;
using hxblas_core::Combo;
using hxblas_core::GemmArgs;

namespace {

// Describes one combination: the type and compute numbers passed to prepare, plus the byte widths
// of an A/B element and a C element, used to size and index raw byte buffers.
struct ComboInfo {
  Combo combo;
  int ab_type, c_type, compute;
  size_t ab_size, c_size;
  const char* name;
};

// One row per Combo, so the loops below cover all six combinations classify accepts.
const ComboInfo kCombos[] = {
    {Combo::F16, HXBLAS_R_16F, HXBLAS_R_16F, HXBLAS_COMPUTE_32F, 2, 2, "F16"},
    {Combo::BF16, HXBLAS_R_16BF, HXBLAS_R_16BF, HXBLAS_COMPUTE_32F, 2, 2, "BF16"},
    {Combo::I8_F32, HXBLAS_R_8I, HXBLAS_R_32F, HXBLAS_COMPUTE_32F, 1, 4, "I8"},
    {Combo::TF32, HXBLAS_R_32F, HXBLAS_R_32F, HXBLAS_COMPUTE_32F_FAST_TF32, 4, 4, "TF32"},
    {Combo::F32, HXBLAS_R_32F, HXBLAS_R_32F, HXBLAS_COMPUTE_32F, 4, 4, "F32"},
    {Combo::F64, HXBLAS_R_64F, HXBLAS_R_64F, HXBLAS_COMPUTE_64F, 8, 8, "F64"},
};

// Stores v (small, or integer-valued when `integers`) as the element type.
void store(const ComboInfo& c, bool is_c, void* p, size_t i, double v) {
  const bool c16 = c.combo == Combo::F16 || c.combo == Combo::BF16;
  const size_t size = is_c ? c.c_size : c.ab_size;
  // Width picks the store. One byte is int8, so values must already be integers; two bytes is half
  // or bf16 after rounding; four is float; anything else is double.
  if (size == 1) {
    static_cast<int8_t*>(p)[i] = static_cast<int8_t>(v);
  } else if (size == 2 && c16) {
    static_cast<uint16_t*>(p)[i] =
        c.combo == Combo::F16 ? hb::float_to_half(static_cast<float>(v)) : hb::float_to_bf16(static_cast<float>(v));
  } else if (size == 4) {
    static_cast<float*>(p)[i] = static_cast<float>(v);
  } else {
    static_cast<double*>(p)[i] = v;
  }
}

// I8_F32, TF32 and F32 all have float C and fall through to the default.
double load_c(const ComboInfo& c, const void* p, size_t i) {
  switch (c.combo) {
    case Combo::F16:
      return hb::half_to_float(static_cast<const uint16_t*>(p)[i]);
    case Combo::BF16:
      return hb::bf16_to_float(static_cast<const uint16_t*>(p)[i]);
    case Combo::F64:
      return static_cast<const double*>(p)[i];
    default:
      return static_cast<const float*>(p)[i];
  }
}

// pad is added to every leading dimension. integers switches all values to small whole numbers.
struct Case {
  bool ta, tb;
  int m, n, k, pad;
  double alpha, beta;
  bool integers;
};

// Runs one case through both paths; returns the largest error relative to
// sum |alpha a b| + |beta c| over C, and checks untouched padding.
double run_case(const ComboInfo& c, const Case& t) {
  // Seeded from the case's shape and transposes, so each case's data is reproducible.
  std::mt19937 rng(1234 + t.m * 7 + t.n * 3 + t.k + (t.ta ? 100 : 0) + (t.tb ? 200 : 0));
  std::uniform_real_distribution<double> real(-1.0, 1.0);
  std::uniform_int_distribution<int> small(-4, 4);
  // Each leading dimension is the stored row count plus pad. For example, a transposed A with k =
  // 5 and pad 3 gets lda 8 and 8 * m elements, so padding rows exist in memory.
  const int lda = (t.ta ? t.k : t.m) + t.pad, ldb = (t.tb ? t.n : t.k) + t.pad, ldc = t.m + t.pad;
  const size_t na = static_cast<size_t>(lda) * (t.ta ? t.m : t.k);
  const size_t nb = static_cast<size_t>(ldb) * (t.tb ? t.k : t.n);
  const size_t nc = static_cast<size_t>(ldc) * t.n;
  std::vector<unsigned char> A(na * c.ab_size), B(nb * c.ab_size), C0(nc * c.c_size);
  auto value = [&](bool ab) {
    // Integer draws come from -4..4, doubled for C. I8 inputs are always integers because they are
    // stored as int8.
    if (t.integers || (ab && c.combo == Combo::I8_F32)) return static_cast<double>(small(rng) * (ab ? 1 : 2));
    return real(rng);
  };
  for (size_t i = 0; i < na; ++i) store(c, false, A.data(), i, value(true));
  for (size_t i = 0; i < nb; ++i) store(c, false, B.data(), i, value(true));
  for (size_t i = 0; i < nc; ++i) store(c, true, C0.data(), i, value(false));
  // Both paths start from identical copies of C, so the comparison includes beta * C.
  std::vector<unsigned char> Cfast = C0, Cref = C0;

  // Scalars are passed as float except for F64, matching the width prepare reads for each compute
  // type.
  const float falpha = static_cast<float>(t.alpha), fbeta = static_cast<float>(t.beta);
  const bool dbl = c.combo == Combo::F64;
  const void* alpha = dbl ? static_cast<const void*>(&t.alpha) : &falpha;
  const void* beta = dbl ? static_cast<const void*>(&t.beta) : &fbeta;
  GemmArgs args;
  // -1 is HXBLAS_GEMM_DEFAULT, the only algorithm prepare accepts.
  EXPECT_EQ(hxblas_core::prepare(args, t.ta, t.tb, t.m, t.n, t.k, alpha, A.data(), c.ab_type, lda, B.data(), c.ab_type,
                                 ldb, beta, Cfast.data(), c.c_type, ldc, c.compute, -1),
            HXBLAS_STATUS_SUCCESS);
  hxblas_core::GemmJob job(args);
  job.run();
  // The oracle receives identical arguments but writes into its own copy of C.
  GemmArgs ref = args;
  ref.C = Cref.data();
  hxblas_core::gemm_reference(ref);

  double worst = 0.0;
  for (int j = 0; j < t.n; ++j) {
    // The loop spans the whole leading dimension so that the padding bytes of the fast result are
    // checked as well.
    for (int i = 0; i < ldc; ++i) {
      const size_t at = static_cast<size_t>(j) * ldc + i;
      if (i >= t.m) {  // padding rows of C stay as they were
        EXPECT_EQ(std::memcmp(&Cfast[at * c.c_size], &C0[at * c.c_size], c.c_size), 0);
        continue;
      }
      const double f = load_c(c, Cfast.data(), at), r = load_c(c, Cref.data(), at);
      // Real-valued inputs lie in [-1, 1], so |alpha| * k plus |beta * c| bounds the terms. The
      // 1e-30 keeps the division defined when all of them are zero.
      const double scale = std::fabs(t.alpha) * t.k + std::fabs(t.beta * load_c(c, C0.data(), at)) + 1e-30;
      worst = std::max(worst, std::fabs(f - r) / scale);
    }
  }
  return worst;
}

// The bound is looser for formats with fewer significant bits: half keeps 11 and bf16 8, while the
// float-C and F64 combinations accumulate in full float or double.
double tolerance(Combo c) {
  switch (c) {
    case Combo::F16:
      return 1e-3;
    case Combo::BF16:
      return 8e-3;
    case Combo::F64:
      return 1e-14;
    default:
      return 1e-6;
  }
}

}  // namespace

TEST(GemmCore, EveryCombinationMatchesTheOracle) {
  // Covers every transpose pair, paddings from 0 to 5, sizes up to 33, a single column (n = 1) and
  // nonzero beta with alpha 0.5 and -2.
  const Case cases[] = {
      {false, false, 7, 5, 9, 0, 1.0, 0.0, false},    {true, false, 6, 8, 5, 3, 1.0, 0.0, false},
      {false, true, 9, 4, 7, 2, 1.0, 0.0, false},     {true, true, 5, 6, 8, 1, 1.0, 0.0, false},
      {false, true, 17, 13, 33, 5, 0.5, 0.25, false}, {true, true, 3, 1, 2, 4, -2.0, 1.0, false},
  };
  for (const ComboInfo& c : kCombos) {
    for (const Case& t : cases) {
      SCOPED_TRACE(testing::Message() << c.name << " ta=" << t.ta << " tb=" << t.tb << " m=" << t.m << " n=" << t.n
                                      << " k=" << t.k << " pad=" << t.pad);
      EXPECT_LE(run_case(c, t), tolerance(c.combo));
    }
  }
}

TEST(GemmCore, SmallIntegersAreExactInEveryCombination) {
  for (const ComboInfo& c : kCombos) {
    for (int tr = 0; tr < 4; ++tr) {
      SCOPED_TRACE(testing::Message() << c.name << " transposes " << tr);
      // A/B values of at most 4 with k = 11 keep every sum within 11 * 16 + 8 = 184. That is exact
      // even in bf16, whose 8 significant bits hold integers up to 256, so any difference fails.
      EXPECT_EQ(run_case(c, {(tr & 1) != 0, (tr & 2) != 0, 6, 7, 11, 2, 1.0, 1.0, true}), 0.0);
    }
  }
}

TEST(GemmCore, ZeroDepthScalesC) {
  // kCombos[4] is F32. With k = 0 both paths compute only 0.5 * c, which is exact in float, so
  // they agree bit for bit.
  const ComboInfo& c = kCombos[4];
  EXPECT_EQ(run_case(c, {false, false, 4, 3, 0, 1, 1.0, 0.5, false}), 0.0);
}

TEST(GemmCore, UnsupportedCombinationsAreRefused) {
  // 99 and compute type 0 are numbers no enum defines.
  const int types[] = {HXBLAS_R_32F, HXBLAS_R_64F, HXBLAS_R_16F, HXBLAS_R_8I, HXBLAS_R_16BF, 99};
  const int computes[] = {HXBLAS_COMPUTE_32F, HXBLAS_COMPUTE_64F, HXBLAS_COMPUTE_32F_FAST_TF32, 0};
  int supported = 0;
  for (int a : types)
    for (int b : types)
      for (int cty : types)
        for (int comp : computes)
          if (hxblas_core::classify(a, b, cty, comp)) ++supported;
  // Exactly the six table rows pass out of 6 * 6 * 6 * 4 = 864 tuples.
  EXPECT_EQ(supported, 6);
  float one = 1.0f;
  float buf[16] = {};
  GemmArgs args;
  // 16F inputs with 32F C match no row and are refused.
  EXPECT_EQ(hxblas_core::prepare(args, 0, 0, 2, 2, 2, &one, buf, HXBLAS_R_16F, 2, buf, HXBLAS_R_16F, 2, &one, buf,
                                 HXBLAS_R_32F, 2, HXBLAS_COMPUTE_32F, -1),
            HXBLAS_STATUS_NOT_SUPPORTED);
  // Algorithm 3 is refused even for a supported combination.
  EXPECT_EQ(hxblas_core::prepare(args, 0, 0, 2, 2, 2, &one, buf, HXBLAS_R_32F, 2, buf, HXBLAS_R_32F, 2, &one, buf,
                                 HXBLAS_R_32F, 2, HXBLAS_COMPUTE_32F, 3),
            HXBLAS_STATUS_NOT_SUPPORTED);
}

TEST(GemmCore, LeadingDimensionsAndSizesAreChecked) {
  float one = 1.0f;
  float buf[64] = {};
  GemmArgs args;
  auto call = [&](int ta, int tb, int m, int n, int k, int lda, int ldb, int ldc) {
    return hxblas_core::prepare(args, ta, tb, m, n, k, &one, buf, HXBLAS_R_32F, lda, buf, HXBLAS_R_32F, ldb, &one, buf,
                                HXBLAS_R_32F, ldc, HXBLAS_COMPUTE_32F, -1);
  };
  // With m 4, n 3 and k 2, an untransposed A needs lda >= 4, B needs ldb >= 2 and C needs ldc >=
  // 4.
  EXPECT_EQ(call(0, 0, 4, 3, 2, 4, 2, 4), HXBLAS_STATUS_SUCCESS);
  EXPECT_EQ(call(0, 0, 4, 3, 2, 3, 2, 4), HXBLAS_STATUS_INVALID_VALUE);  // lda < m
  EXPECT_EQ(call(1, 0, 4, 3, 2, 2, 2, 4), HXBLAS_STATUS_SUCCESS);        // lda >= k when transposed
  EXPECT_EQ(call(1, 0, 4, 3, 2, 1, 2, 4), HXBLAS_STATUS_INVALID_VALUE);
  EXPECT_EQ(call(0, 0, 4, 3, 2, 4, 1, 4), HXBLAS_STATUS_INVALID_VALUE);  // ldb < k
  EXPECT_EQ(call(0, 1, 4, 3, 2, 4, 2, 4), HXBLAS_STATUS_INVALID_VALUE);  // ldb < n when transposed
  EXPECT_EQ(call(0, 1, 4, 3, 2, 4, 3, 4), HXBLAS_STATUS_SUCCESS);
  EXPECT_EQ(call(0, 0, 4, 3, 2, 4, 2, 3), HXBLAS_STATUS_INVALID_VALUE);  // ldc < m
  EXPECT_EQ(call(0, 0, 0, 0, 0, 0, 0, 0), HXBLAS_STATUS_INVALID_VALUE);  // leading dimensions are at least 1
  // With every size 0, each minimum becomes 1, so leading dimensions of 1 pass.
  EXPECT_EQ(call(0, 0, 0, 0, 0, 1, 1, 1), HXBLAS_STATUS_SUCCESS);
  EXPECT_EQ(call(0, 0, -1, 3, 2, 4, 2, 4), HXBLAS_STATUS_INVALID_VALUE);
  EXPECT_EQ(call(2, 0, 4, 3, 2, 4, 2, 4), HXBLAS_STATUS_INVALID_VALUE);  // no such operation
  // A null alpha is refused even though every data pointer is valid.
  EXPECT_EQ(hxblas_core::prepare(args, 0, 0, 2, 2, 2, nullptr, buf, HXBLAS_R_32F, 2, buf, HXBLAS_R_32F, 2, &one, buf,
                                 HXBLAS_R_32F, 2, HXBLAS_COMPUTE_32F, -1),
            HXBLAS_STATUS_INVALID_VALUE);
  // A null A is refused because m, n and k are all nonzero, so A would be read.
  EXPECT_EQ(hxblas_core::prepare(args, 0, 0, 2, 2, 2, &one, nullptr, HXBLAS_R_32F, 2, buf, HXBLAS_R_32F, 2, &one, buf,
                                 HXBLAS_R_32F, 2, HXBLAS_COMPUTE_32F, -1),
            HXBLAS_STATUS_INVALID_VALUE);
}
