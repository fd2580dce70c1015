// hxblas through the runtime: device buffers, the product queued on the
// default stream, results against the plain-loop oracle.
#include "hx/hxblas.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "gemm_core.h"
#include "hx/hx_runtime.h"
#include "hx/hx_testing.h"
#include "hx_halfbits.h"
#include "testkit/preload.h"
#include "testkit/refuse_new.h"

namespace hb = hx::halfbits;

namespace {

// One pairing under test: the element type of A and B, the element type of C, and the compute
// type; ab_size and c_size are byte widths, used both to size the host buffers and to turn element
// indices into byte offsets.
struct Combo {
  hxblasDataType_t ab, c;
  hxblasComputeType_t compute;
  size_t ab_size, c_size;
  const char* name;
};

// C is never 8-bit here, and check relies on that because get has no 8-bit case; kCombos[4] is the
// plain F32 pairing that the stream test picks.
const Combo kCombos[] = {
    {HXBLAS_R_16F, HXBLAS_R_16F, HXBLAS_COMPUTE_32F, 2, 2, "F16"},
    {HXBLAS_R_16BF, HXBLAS_R_16BF, HXBLAS_COMPUTE_32F, 2, 2, "BF16"},
    {HXBLAS_R_8I, HXBLAS_R_32F, HXBLAS_COMPUTE_32F, 1, 4, "I8"},
    {HXBLAS_R_32F, HXBLAS_R_32F, HXBLAS_COMPUTE_32F_FAST_TF32, 4, 4, "TF32"},
    {HXBLAS_R_32F, HXBLAS_R_32F, HXBLAS_COMPUTE_32F, 4, 4, "F32"},
    {HXBLAS_R_64F, HXBLAS_R_64F, HXBLAS_COMPUTE_64F, 8, 8, "F64"},
};

// Stores v as element i in type t. For I8, v is scaled by 8 and rounded, so an input in [-1,1]
// becomes an integer in [-8,8] (0.3 gives lround(2.4) = 2). A type with no case leaves the buffer
// as it was.
void put(hxblasDataType_t t, std::vector<unsigned char>& buf, size_t i, double v) {
  switch (t) {
    case HXBLAS_R_16F:
      reinterpret_cast<uint16_t*>(buf.data())[i] = hb::float_to_half(float(v));
      break;
    case HXBLAS_R_16BF:
      reinterpret_cast<uint16_t*>(buf.data())[i] = hb::float_to_bf16(float(v));
      break;
    case HXBLAS_R_8I:
      reinterpret_cast<int8_t*>(buf.data())[i] = int8_t(std::lround(v * 8));
      break;
    case HXBLAS_R_32F:
      reinterpret_cast<float*>(buf.data())[i] = float(v);
      break;
    case HXBLAS_R_64F:
      reinterpret_cast<double*>(buf.data())[i] = v;
      break;
  }
}

// Reads element i back as a double; a type with no case, 8-bit included, reads as 0.
double get(hxblasDataType_t t, const std::vector<unsigned char>& buf, size_t i) {
  switch (t) {
    case HXBLAS_R_16F:
      return hb::half_to_float(reinterpret_cast<const uint16_t*>(buf.data())[i]);
    case HXBLAS_R_16BF:
      return hb::bf16_to_float(reinterpret_cast<const uint16_t*>(buf.data())[i]);
    case HXBLAS_R_32F:
      return reinterpret_cast<const float*>(buf.data())[i];
    case HXBLAS_R_64F:
      return reinterpret_cast<const double*>(buf.data())[i];
    default:
      return 0;
  }
}

class HxblasTest : public ::testing::Test {
 protected:
  // Each test gets a one-card topology, no injected faults, device 0 and a fresh handle; the
  // result of hxGetLastError is discarded.
  void SetUp() override {
    ASSERT_EQ(hx::testing::load_topology_text("cards 1\n"), hxSuccess);
    hx::testing::clear_faults();
    ASSERT_EQ(hxSetDevice(0), hxSuccess);
    hxGetLastError();
    ASSERT_EQ(hxblasCreate(&handle_), HXBLAS_STATUS_SUCCESS);
  }
  // Tracing and faults are switched off here, so a test that set them cannot affect the next one.
  void TearDown() override {
    hx::testing::clear_faults();
    hx::testing::enable_trace(false);
    EXPECT_EQ(hxblasDestroy(handle_), HXBLAS_STATUS_SUCCESS);
  }

  // Failures are EXPECTs rather than ASSERTs, so the caller carries on with whatever pointer came
  // back.
  void* device_copy(const std::vector<unsigned char>& host) {
    void* p = nullptr;
    EXPECT_EQ(hxMalloc(&p, host.size()), hxSuccess);
    EXPECT_EQ(hxMemcpy(p, host.data(), host.size(), hxMemcpyHostToDevice), hxSuccess);
    return p;
  }

  // One product through the library, checked against the oracle on the host.
  void check(const Combo& c, bool ta, bool tb, int m, int n, int k, int pad, double alpha, double beta) {
    // Every failure inside check is labelled with the pairing, the transposes, the shape and the
    // padding.
    SCOPED_TRACE(testing::Message() << c.name << " ta=" << ta << " tb=" << tb << " m=" << m << " n=" << n << " k=" << k
                                    << " pad=" << pad);
    // The seed comes from the shape, so each case is reproducible: 9,7,5 with pad 0 gives 9*131 +
    // 7*17 + 5 = 1303.
    std::mt19937 rng(m * 131 + n * 17 + k + pad);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    // Leading dimension = stored rows + pad. For ta=false, tb=true, m=8, n=6, pad=3: lda = 11, ldb
    // = 9, ldc = 11.
    const int lda = (ta ? k : m) + pad, ldb = (tb ? n : k) + pad, ldc = m + pad;
    // Each buffer holds its leading dimension times its stored columns, so the padding rows are
    // allocated as well.
    std::vector<unsigned char> A(size_t(lda) * (ta ? m : k) * c.ab_size), B(size_t(ldb) * (tb ? k : n) * c.ab_size),
        C(size_t(ldc) * n * c.c_size);
    // The padding rows get random values too; the check later compares C's padding against these
    // values.
    for (size_t i = 0; i < A.size() / c.ab_size; ++i) put(c.ab, A, i, dist(rng));
    for (size_t i = 0; i < B.size() / c.ab_size; ++i) put(c.ab, B, i, dist(rng));
    for (size_t i = 0; i < C.size() / c.c_size; ++i) put(c.c, C, i, dist(rng));
    void* dA = device_copy(A);
    void* dB = device_copy(B);
    void* dC = device_copy(C);
    // The scalar pointer follows the compute type: double for COMPUTE_64F, float for every other
    // type.
    const float fa = float(alpha), fb = float(beta);
    const bool dbl = c.compute == HXBLAS_COMPUTE_64F;
    ASSERT_EQ(hxblasGemmEx(handle_, ta ? HXBLAS_OP_T : HXBLAS_OP_N, tb ? HXBLAS_OP_T : HXBLAS_OP_N, m, n, k,
                           dbl ? static_cast<const void*>(&alpha) : &fa, dA, c.ab, lda, dB, c.ab, ldb,
                           dbl ? static_cast<const void*>(&beta) : &fb, dC, c.c, ldc, c.compute, HXBLAS_GEMM_DEFAULT),
              HXBLAS_STATUS_SUCCESS);
    // The product is only queued, so dC can be read only after the default stream has drained.
    ASSERT_EQ(hxStreamSynchronize(nullptr), hxSuccess);
    std::vector<unsigned char> got(C.size());
    ASSERT_EQ(hxMemcpy(got.data(), dC, got.size(), hxMemcpyDeviceToHost), hxSuccess);
    hxFree(dA);
    hxFree(dB);
    hxFree(dC);

    // The reference starts from the original C, so both the beta*C term and the padding start the
    // same as on the device.
    std::vector<unsigned char> want = C;
    hxblas_core::GemmArgs args;
    ASSERT_EQ(hxblas_core::prepare(args, ta, tb, m, n, k, dbl ? static_cast<const void*>(&alpha) : &fa, A.data(), c.ab,
                                   lda, B.data(), c.ab, ldb, dbl ? static_cast<const void*>(&beta) : &fb, want.data(),
                                   c.c, ldc, c.compute, -1),
              HXBLAS_STATUS_SUCCESS);
    hxblas_core::gemm_reference(args);
    // The tolerance depends on the input type: BF16 1e-2, F16 2e-3, F64 1e-13, and 1e-5 for I8,
    // TF32 and F32.
    const double tol = c.ab == HXBLAS_R_16BF ? 1e-2 : c.ab == HXBLAS_R_16F ? 2e-3 : dbl ? 1e-13 : 1e-5;
    // Every one of the ldc rows is visited, not just the first m, so that the padding can be
    // checked.
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < ldc; ++i) {
        const size_t at = size_t(j) * ldc + i;
        // Rows at or beyond m are padding and must come back byte for byte unchanged.
        if (i >= m) {
          ASSERT_EQ(std::memcmp(&got[at * c.c_size], &C[at * c.c_size], c.c_size), 0) << "padding changed";
          continue;
        }
        // The error bound grows with |alpha|*k and |beta|. The 16*16 factor for I8 covers operands
        // up to 8 in size. For alpha 0.5, k 7, beta 0.25 under F32, the bound is 4.75 * 1e-5; for
        // I8 with alpha 1, k 5, beta 0 it is 1281 * 1e-5.
        const double scale = std::fabs(alpha) * k * (c.ab == HXBLAS_R_8I ? 16.0 * 16.0 : 1.0) + std::fabs(beta) + 1.0;
        ASSERT_NEAR(get(c.c, got, at), get(c.c, want, at), tol * scale) << "at " << i << "," << j;
      }
  }

  hxblasHandle_t handle_ = nullptr;
};

}  // namespace

// The four cases cover every transpose pair, padding 0 to 3, beta zero and non-zero, and a
// negative alpha.
TEST_F(HxblasTest, EveryCombinationMatchesTheOracle) {
  for (const Combo& c : kCombos) {
    check(c, false, false, 9, 7, 5, 0, 1.0, 0.0);
    check(c, false, true, 8, 6, 11, 3, 1.0, 0.0);
    check(c, true, false, 5, 9, 7, 2, 0.5, 0.25);
    check(c, true, true, 12, 4, 6, 1, -1.0, 1.0);
  }
}

// The trace is switched on and emptied before the product, so only this product's records are
// inspected.
TEST_F(HxblasTest, ProductRunsQueuedOnTheDefaultStream) {
  hx::testing::enable_trace(true);
  hx::testing::clear_trace();
  check(kCombos[4], false, true, 4, 4, 4, 0, 1.0, 0.0);
  bool seen = false;
  for (const auto& r : hx::testing::trace_records())
    if (r.op == "hostfunc") {
      seen = true;
      // Every host-function record must be on stream 0, and at least one must exist.
      EXPECT_EQ(r.stream, 0u);
    }
  EXPECT_TRUE(seen);
}

TEST_F(HxblasTest, RefusesWhatItDoesNotProvide) {
  float one = 1.0f;
  void* buf = nullptr;
  ASSERT_EQ(hxMalloc(&buf, 1024), hxSuccess);
  auto gemm = [&](hxblasDataType_t a, hxblasDataType_t c, hxblasComputeType_t comp, int lda) {
    return hxblasGemmEx(handle_, HXBLAS_OP_N, HXBLAS_OP_T, 4, 4, 4, &one, buf, a, lda, buf, a, 4, &one, buf, c, 4, comp,
                        HXBLAS_GEMM_DEFAULT);
  };
  // F16 inputs with an F32 C, F32 with 64-bit compute, and 8-bit C are each expected to be refused
  // as not supported.
  EXPECT_EQ(gemm(HXBLAS_R_16F, HXBLAS_R_32F, HXBLAS_COMPUTE_32F, 4), HXBLAS_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(gemm(HXBLAS_R_32F, HXBLAS_R_32F, HXBLAS_COMPUTE_64F, 4), HXBLAS_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(gemm(HXBLAS_R_8I, HXBLAS_R_8I, HXBLAS_COMPUTE_32F, 4), HXBLAS_STATUS_NOT_SUPPORTED);
  // An lda of 3 is smaller than m = 4 for an untransposed A, so the value is invalid.
  EXPECT_EQ(gemm(HXBLAS_R_32F, HXBLAS_R_32F, HXBLAS_COMPUTE_32F, 3), HXBLAS_STATUS_INVALID_VALUE);
  EXPECT_EQ(hxblasGemmEx(nullptr, HXBLAS_OP_N, HXBLAS_OP_N, 4, 4, 4, &one, buf, HXBLAS_R_32F, 4, buf, HXBLAS_R_32F, 4,
                         &one, buf, HXBLAS_R_32F, 4, HXBLAS_COMPUTE_32F, HXBLAS_GEMM_DEFAULT),
            HXBLAS_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(hxblasCreate(nullptr), HXBLAS_STATUS_INVALID_VALUE);
  EXPECT_EQ(hxblasDestroy(nullptr), HXBLAS_STATUS_NOT_INITIALIZED);
  // Synchronizing afterwards must succeed, so none of the refused calls left a failing task on the
  // stream.
  EXPECT_EQ(hxStreamSynchronize(nullptr), hxSuccess);
  hxFree(buf);
}

// Memory that cannot be had, for the working buffers or for queueing the
// work, answers HXBLAS_STATUS_ALLOC_FAILED; nothing is left queued.
TEST_F(HxblasTest, WorkWithoutMemoryAnswersAllocFailed) {
  float one = 1.0f;
  void* buf = nullptr;
  ASSERT_EQ(hxMalloc(&buf, 1024), hxSuccess);
  auto gemm = [&] {
    return hxblasGemmEx(handle_, HXBLAS_OP_N, HXBLAS_OP_N, 4, 4, 4, &one, buf, HXBLAS_R_16F, 4, buf, HXBLAS_R_16F, 4,
                        &one, buf, HXBLAS_R_16F, 4, HXBLAS_COMPUTE_32F, HXBLAS_GEMM_DEFAULT);
  };
  hxblasStatus_t buffers, handle;
  hxblasHandle_t h = nullptr;
  {
    testkit::RefuseNew refuse;  // every operator new fails
    // Inside this scope both the product's working buffers and the handle itself fail to allocate;
    // the statuses are checked only after the scope ends.
    buffers = gemm();
    handle = hxblasCreate(&h);
  }
  EXPECT_EQ(buffers, HXBLAS_STATUS_ALLOC_FAILED);
  EXPECT_EQ(handle, HXBLAS_STATUS_ALLOC_FAILED);
  // A failed create leaves the handle null.
  EXPECT_EQ(h, nullptr);
  ASSERT_EQ(hx::testing::set_faults("hxLaunchHostFunc:1:2"), hxSuccess);  // the runtime out of memory
  // With the launch refused through the fault table, the product reports ALLOC_FAILED, and the
  // synchronize after it must still succeed.
  EXPECT_EQ(gemm(), HXBLAS_STATUS_ALLOC_FAILED);
  hxGetLastError();
  EXPECT_EQ(hxStreamSynchronize(nullptr), hxSuccess);
  hxFree(buf);
}

TEST_F(HxblasTest, RuntimeRefusingTheWorkIsReported) {
  float one = 1.0f;
  void* buf = nullptr;
  ASSERT_EQ(hxMalloc(&buf, 1024), hxSuccess);
  ASSERT_EQ(hx::testing::set_faults("hxLaunchHostFunc:1"), hxSuccess);
  // A different fault on the same launch makes the call report EXECUTION_FAILED instead of
  // ALLOC_FAILED.
  EXPECT_EQ(hxblasGemmEx(handle_, HXBLAS_OP_N, HXBLAS_OP_N, 4, 4, 4, &one, buf, HXBLAS_R_32F, 4, buf, HXBLAS_R_32F, 4,
                         &one, buf, HXBLAS_R_32F, 4, HXBLAS_COMPUTE_32F, HXBLAS_GEMM_DEFAULT),
            HXBLAS_STATUS_EXECUTION_FAILED);
  hxGetLastError();
  EXPECT_EQ(hxStreamSynchronize(nullptr), hxSuccess);
  hxFree(buf);
}

namespace {

// The child of the test below; its status and line say what it saw.
[[maybe_unused]] void first_product_without_room() {
  // A product that never returns ends the child with its own status.
  std::thread([] {
    // A watchdog: a product that hangs ends the child with code 7. Code 9 marks failed setup and 0
    // a completed run, so the parent can tell the three apart.
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::fprintf(stderr, "the product never returned\n");
    std::_Exit(7);
  }).detach();
  hxblasHandle_t h = nullptr;
  if (hxblasCreate(&h) != HXBLAS_STATUS_SUCCESS) std::_Exit(9);
  const float a[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  void *dA = nullptr, *dC = nullptr;
  if (hxMalloc(&dA, sizeof a) != hxSuccess || hxMalloc(&dC, sizeof a) != hxSuccess) std::_Exit(9);
  if (hxMemcpy(dA, a, sizeof a, hxMemcpyHostToDevice) != hxSuccess) std::_Exit(9);
  if (hxStreamSynchronize(nullptr) != hxSuccess) std::_Exit(9);  // the stream's worker runs
  const float one = 1.0f, zero = 0.0f;
  // A (4x4, F32) times its own transpose, written into dC.
  auto gemm = [&] {
    return hxblasGemmEx(h, HXBLAS_OP_N, HXBLAS_OP_T, 4, 4, 4, &one, dA, HXBLAS_R_32F, 4, dA, HXBLAS_R_32F, 4, &zero, dC,
                        HXBLAS_R_32F, 4, HXBLAS_COMPUTE_32F, HXBLAS_GEMM_DEFAULT);
  };
  // What the process holds, from /proc, plus 32 MiB: far less than the buffer.
  size_t held_kb = 0;
  // VmSize is read in kB; if it is never found, held_kb stays 0 and the child exits with 9.
  std::FILE* status = std::fopen("/proc/self/status", "r");
  char line[256];
  while (status && std::fgets(line, sizeof line, status))
    if (std::sscanf(line, "VmSize: %zu kB", &held_kb) == 1) break;
  if (status) std::fclose(status);
  if (held_kb == 0) std::_Exit(9);
  rlimit old{};
  getrlimit(RLIMIT_AS, &old);
  rlimit tight = old;
  // The address-space limit is set to the current size plus 32 MiB.
  tight.rlim_cur = held_kb * 1024 + (size_t(32) << 20);
  if (setrlimit(RLIMIT_AS, &tight) != 0) std::_Exit(9);
  const hxblasStatus_t first = gemm();
  const hxError_t first_wait = hxStreamSynchronize(nullptr);
  // The old limit is restored before the second product, so that one has room for its buffer.
  setrlimit(RLIMIT_AS, &old);
  const hxblasStatus_t then = gemm();
  const hxError_t then_wait = hxStreamSynchronize(nullptr);
  float c[16] = {};
  hxMemcpy(c, dC, sizeof c, hxMemcpyDeviceToHost);
  // C = A * A^T, column-major: C(0,0) = 1*1 + 5*5 + 9*9 + 13*13.
  std::fprintf(stderr, "first %d (wait %d), then %d (wait %d), c00 %g\n", static_cast<int>(first),
               static_cast<int>(first_wait), static_cast<int>(then), static_cast<int>(then_wait), c[0]);
  // _Exit ends the child without running destructors or atexit handlers.
  std::_Exit(0);
}

}  // namespace

// The room for OpenBLAS's buffer is gone before a thread's first product (an
// address-space limit just above what the process holds): the call answers
// out of memory instead of queueing a product that waits for ever inside
// OpenBLAS; with the room back the product runs. The child starts afresh, so
// that OpenBLAS has mapped no buffer yet.
TEST(HxblasRoom, AFirstProductWithoutRoomForItsBufferAnswersAllocFailed) {
  if (testkit::sanitizer_build()) GTEST_SKIP() << "an address-space limit does not fit a sanitizer's shadow memory";
  // The threadsafe style re-runs the test binary for the child, so nothing in the child has run a
  // product yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The expected line needs the first status printed as 2, both waits and the second status as 0,
  // and c00 = 1 + 25 + 81 + 169 = 276.
  EXPECT_EXIT(first_product_without_room(), testing::ExitedWithCode(0),
              "first 2 \\(wait 0\\), then 0 \\(wait 0\\), c00 276");
}
