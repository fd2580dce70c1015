// Streams, events, errors, memory, launches, faults and trace of the runtime.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hx/hx_kernel.h"
#include "hx/hx_runtime.h"
#include "hx/hx_testing.h"
#include "runtime_calls.h"
#include "test_env.h"
#include "testkit/capture.h"
#include "testkit/refuse_new.h"

// This is the default-architecture module image, loaded here by the out-of-memory test, the unload
// test and the gated-call sweep.
extern "C" unsigned char hxrt_test_image[];

namespace {

// ---- kernels of this test, launched through registered stubs ----

// data[i] = i + base over the whole grid (one-dimensional).
void fill_body(const hxKernelContext* c) {
  // Arguments are read by position, in the order HX_KERNEL_LOCAL lists their types. One invocation
  // handles a whole block and walks all of its threads itself, starting at blockLinear *
  // threadsPerBlock. For example, with 256 threads, block 3 writes words 768 to 1023.
  uint32_t* data = c->arg<uint32_t*>(0);
  const uint64_t n = c->arg<uint64_t>(1);
  const uint32_t base = c->arg<uint32_t>(2);
  const uint64_t first = c->blockLinear * c->threadsPerBlock;
  for (uint32_t t = 0; t < c->threadsPerBlock; ++t)
    if (first + t < n) data[first + t] = static_cast<uint32_t>(first + t) + base;
}
// This registers fill_body under the kernel name "fill" with parameter types (uint32_t*, uint64_t,
// uint32_t), which the host stub fill passes in the same order.
HX_KERNEL_LOCAL(fill_desc, "fill", fill_body, uint32_t*, uint64_t, uint32_t)

// Records the geometry it sees and counts its blocks.
struct Seen {
  // The counters are atomic because the blocks of one launch may run on several pool threads at
  // once.
  std::atomic<uint64_t> blocks{0};
  std::atomic<uint64_t> threads{0};
  std::atomic<uint64_t> blockIdSum{0};
};
// This runs once per block. It adds one block, that block's thread count, and x + 100y + 10000z,
// so one sum shows which block indices ran.
void geometry_body(const hxKernelContext* c) {
  Seen* s = c->arg<Seen*>(0);
  s->blocks.fetch_add(1);
  s->threads.fetch_add(c->threadsPerBlock);
  s->blockIdSum.fetch_add(c->blockIdx.x + 100 * c->blockIdx.y + 10000 * c->blockIdx.z);
}
HX_KERNEL_LOCAL(geometry_desc, "geometry", geometry_body, Seen*)

// Reports a failure of its launch.
void failing_body(const hxKernelContext* c) { c->fail(hxErrorLaunchFailure); }
HX_KERNEL_LOCAL(failing_desc, "failing", failing_body)

// Stores its (double, int8, uint64) arguments.
struct Captured {
  // The fields have mixed sizes (8-byte double, 1-byte int8, 8-byte uint64), so each value has to
  // come through the argument packing intact.
  double d;
  int8_t b;
  uint64_t u;
};
void capture_body(const hxKernelContext* c) {
  Captured* out = c->arg<Captured*>(0);
  out->d = c->arg<double>(1);
  out->b = c->arg<int8_t>(2);
  out->u = c->arg<uint64_t>(3);
}
HX_KERNEL_LOCAL(capture_desc, "capture", capture_body, Captured*, double, int8_t, uint64_t)

const hxKernelDescriptor* const kKernels[] = {&fill_desc, &geometry_desc, &failing_desc, &capture_desc};
// The count of 4 has to match the number of entries in kKernels; the same array is reused by the
// bundle in BundleForAnotherArchitectureRefusesToLaunch.
const hxFatBinary kBundle = {HX_FATBIN_MAGIC, HX_KERNEL_ABI_VERSION, "", 4, kKernels};

// Host stubs.
void fill(uint32_t* data, uint64_t n, uint32_t base) {
  // The stub's own address is the key: registration maps it to a kernel name, and hxStubLaunch
  // finds the kernel through it and uses the configuration pushed just before. Without a push, the
  // launch fails as a configuration error.
  hxStubLaunch(reinterpret_cast<const void*>(&fill), data, n, base);
}
void geometry(Seen* s) { hxStubLaunch(reinterpret_cast<const void*>(&geometry), s); }
void failing() { hxStubLaunch(reinterpret_cast<const void*>(&failing)); }
void capture(Captured* out, double d, int8_t b, uint64_t u) {
  hxStubLaunch(reinterpret_cast<const void*>(&capture), out, d, b, u);
}

// On top of CleanRuntime, each test gets the bundle registered with its four stubs, and the bundle
// is unregistered after the test. The bundle is registered before any stub because reg needs its
// handle.
class Runtime : public hxtest::CleanRuntime {
 protected:
  void SetUp() override {
    hxtest::CleanRuntime::SetUp();
    handle_ = __hxRegisterFatBinary(&kBundle);
    reg("fill", reinterpret_cast<const void*>(&fill));
    reg("geometry", reinterpret_cast<const void*>(&geometry));
    reg("failing", reinterpret_cast<const void*>(&failing));
    reg("capture", reinterpret_cast<const void*>(&capture));
  }
  void TearDown() override {
    __hxUnregisterFatBinary(handle_);
    hxtest::CleanRuntime::TearDown();
  }
  // The stub pointer is passed as the char* the registration call takes, and name is passed twice,
  // once cast to a mutable char*.
  void reg(const char* name, const void* stub) {
    __hxRegisterFunction(handle_, static_cast<const char*>(stub), const_cast<char*>(name), name, -1, nullptr, nullptr,
                         nullptr, nullptr, nullptr);
  }
  // This handle is set in SetUp and used by reg and by TearDown.
  void** handle_ = nullptr;
};

// Blocks a stream until released, to queue work behind it.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  // wait is queued as a host function with the Gate as its argument. It returns only once
  // open.set_value is called, so everything queued after it on that stream is held back until
  // then.
  static void wait(void* self) { static_cast<Gate*>(self)->opened.wait(); }
};

struct OrderLog {
  // mu guards order, because host functions on different streams append from different worker
  // threads.
  std::mutex mu;
  std::vector<int> order;
};
struct OrderItem {
  OrderLog* log;
  int value;
  // This appends value to the shared log under its lock; the item must outlive the stream's run of
  // it.
  static void run(void* p) {
    auto* i = static_cast<OrderItem*>(p);
    std::lock_guard<std::mutex> lk(i->log->mu);
    i->log->order.push_back(i->value);
  }
};

// The default topology has four devices, link type 4 with one hop between devices 1 and 3, and
// peer access from 0 to 2. Device 4 is out of range, and hxInit accepts only 0 of the flags tried
// here.
TEST_F(Runtime, DefaultTopologyHasFourLinkedDevices) {
  int n = 0;
  ASSERT_EQ(hxInit(0), hxSuccess);
  ASSERT_EQ(hxGetDeviceCount(&n), hxSuccess);
  EXPECT_EQ(n, 4);
  uint32_t type = 0, hops = 0;
  ASSERT_EQ(hxExtGetLinkTypeAndHopCount(1, 3, &type, &hops), hxSuccess);
  EXPECT_EQ(type, 4u);
  EXPECT_EQ(hops, 1u);
  int can = 0;
  ASSERT_EQ(hxDeviceCanAccessPeer(&can, 0, 2), hxSuccess);
  EXPECT_EQ(can, 1);
  EXPECT_EQ(hxSetDevice(4), hxErrorInvalidDevice);
  EXPECT_EQ(hxInit(1), hxErrorInvalidValue);
}

TEST_F(Runtime, WorkOnOneStreamRunsInOrderAndStreamsDoNotWaitForEachOther) {
  hxStream_t a, b;
  ASSERT_EQ(hxStreamCreate(&a), hxSuccess);
  ASSERT_EQ(hxStreamCreate(&b), hxSuccess);
  Gate gate;
  OrderLog log;
  std::vector<OrderItem> items;
  // reserve keeps items from reallocating, since the queued host functions hold pointers into it;
  // 20 is more than the 11 items pushed.
  items.reserve(20);
  // Everything queued after this on stream a waits until the gate opens.
  ASSERT_EQ(hxLaunchHostFunc(a, &Gate::wait, &gate), hxSuccess);
  std::vector<uint32_t> src(1024), dst(1024, 0);
  for (uint32_t i = 0; i < src.size(); ++i) src[i] = i;
  for (int i = 0; i < 10; ++i) {
    items.push_back({&log, i});
    ASSERT_EQ(hxLaunchHostFunc(a, &OrderItem::run, &items.back()), hxSuccess);
  }
  // copy then memset on the blocked stream: the memset must win.
  ASSERT_EQ(hxMemcpyAsync(dst.data(), src.data(), 4096, hxMemcpyHostToDevice, a), hxSuccess);
  // Both calls are queued on a, so the memset of 0x11 bytes runs after the copy and every word
  // reads 0x11111111.
  ASSERT_EQ(hxMemsetAsync(dst.data(), 0x11, 4096, a), hxSuccess);
  // Stream b completes while a is still blocked.
  items.push_back({&log, 100});
  ASSERT_EQ(hxLaunchHostFunc(b, &OrderItem::run, &items.back()), hxSuccess);
  // This wait on b returns while a is still held, so only 100 has been logged.
  ASSERT_EQ(hxStreamSynchronize(b), hxSuccess);
  {
    std::lock_guard<std::mutex> lk(log.mu);
    ASSERT_EQ(log.order, std::vector<int>{100});
  }
  // Opening the gate lets a's ten items run, and they log in queue order after 100.
  gate.open.set_value();
  ASSERT_EQ(hxStreamSynchronize(a), hxSuccess);
  std::vector<int> expect{100, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(log.order, expect);
  EXPECT_EQ(dst[0], 0x11111111u);
  EXPECT_EQ(dst[1023], 0x11111111u);
  EXPECT_EQ(hxStreamDestroy(a), hxSuccess);
  EXPECT_EQ(hxStreamDestroy(b), hxSuccess);
  // A destroyed stream is an unknown handle to any later call.
  EXPECT_EQ(hxStreamDestroy(a), hxErrorInvalidResourceHandle);
  EXPECT_EQ(hxStreamSynchronize(a), hxErrorInvalidResourceHandle);
}

// One sleeping host function goes on a created stream and one on the default (null) stream;
// hxDeviceSynchronize may return only after both have counted.
TEST_F(Runtime, DeviceSynchronizeWaitsForEveryStreamOfTheDevice) {
  hxStream_t s;
  ASSERT_EQ(hxStreamCreate(&s), hxSuccess);
  std::atomic<int> done{0};
  auto slow = [](void* p) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    static_cast<std::atomic<int>*>(p)->fetch_add(1);
  };
  ASSERT_EQ(hxLaunchHostFunc(s, slow, &done), hxSuccess);
  ASSERT_EQ(hxLaunchHostFunc(nullptr, slow, &done), hxSuccess);
  ASSERT_EQ(hxDeviceSynchronize(), hxSuccess);
  EXPECT_EQ(done.load(), 2);
  ASSERT_EQ(hxStreamDestroy(s), hxSuccess);
}

TEST_F(Runtime, FreeWaitsForQueuedWorkOnEveryDevice) {
  // A kernel queued on device 1 behind a gate still writes the buffer when
  // device 0's thread frees it: the free must wait, not pull it away.
  ASSERT_EQ(hxSetDevice(1), hxSuccess);
  hxStream_t s;
  ASSERT_EQ(hxStreamCreate(&s), hxSuccess);
  uint32_t* data = nullptr;
  constexpr uint64_t n = 1 << 16;
  ASSERT_EQ(hxMalloc(reinterpret_cast<void**>(&data), n * sizeof(uint32_t)), hxSuccess);
  Gate gate;
  ASSERT_EQ(hxLaunchHostFunc(s, Gate::wait, &gate), hxSuccess);
  // n / 256 = 256 blocks of 256 threads cover all 65536 words. The fill is queued on s behind the
  // gate.
  ASSERT_EQ(__hxPushCallConfiguration(dim3(n / 256), dim3(256), 0, s), hxSuccess);
  fill(data, n, 7);
  // From here on the free is issued on device 0 while the buffer's pending work sits on device 1.
  ASSERT_EQ(hxSetDevice(0), hxSuccess);
  // The gate is opened 20 ms later from another thread, because this thread is about to block in
  // hxFree.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate.open.set_value();
  });
  EXPECT_EQ(hxFree(data), hxSuccess);  // returns only once the fill has run
  opener.join();
  ASSERT_EQ(hxStreamDestroy(s), hxSuccess);
}

TEST_F(Runtime, ConcurrentFreesLaunchesAndStreamsNeitherHangNorLoseData) {
  // Threads on different devices each allocate, launch, copy back and free
  // while the others do the same and create and destroy streams: every free
  // waits for all queued work, so none may wait on another forever.
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  constexpr uint64_t n = 4096;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Thread t uses device t % 4, so the four threads cover all four default devices.
      if (hxSetDevice(t % 4) != hxSuccess) return void(++bad);
      for (int r = 0; r < kRounds; ++r) {
        hxStream_t s = nullptr;
        uint32_t* d = nullptr;
        if (hxStreamCreate(&s) != hxSuccess || hxMalloc(reinterpret_cast<void**>(&d), n * 4) != hxSuccess)
          return void(++bad);
        // The base is t * 1000 + r, unique per thread and round, so words written by another
        // thread or round would show up in the check.
        const uint32_t base = static_cast<uint32_t>(t * 1000 + r);
        if (__hxPushCallConfiguration(dim3(n / 256), dim3(256), 0, s) != hxSuccess) return void(++bad);
        fill(d, n, base);
        std::vector<uint32_t> h(n, 0);
        if (hxMemcpyAsync(h.data(), d, n * 4, hxMemcpyDeviceToHost, s) != hxSuccess ||
            hxStreamSynchronize(s) != hxSuccess)
          return void(++bad);
        for (uint64_t i = 0; i < n; ++i)
          if (h[i] != i + base) return void(++bad);
        // Queue more work on the stream, then free while it may still run.
        if (__hxPushCallConfiguration(dim3(n / 256), dim3(256), 0, s) != hxSuccess) return void(++bad);
        // This fill is queued but not awaited; the hxFree right after has to wait for it before d
        // is released.
        fill(d, n, base + 1);
        if (hxFree(d) != hxSuccess || hxStreamDestroy(s) != hxSuccess) return void(++bad);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  // Each allocation was freed, so every device's accounting is back to zero.
  for (int dev = 0; dev < 4; ++dev) EXPECT_EQ(hx::testing::device_memory_in_use(dev), 0u) << dev;
}

// hxStreamDestroy called from a host function running on that same stream is refused with
// hxErrorNotSupported. Destroying the stream from outside afterwards works.
TEST_F(Runtime, AHostFunctionCannotDestroyItsOwnStream) {
  struct Ctx {
    hxStream_t self = nullptr;
    hxError_t destroy = hxSuccess;
  } ctx;
  ASSERT_EQ(hxStreamCreate(&ctx.self), hxSuccess);
  auto body = [](void* p) {
    auto* c = static_cast<Ctx*>(p);
    c->destroy = hxStreamDestroy(c->self);
  };
  ASSERT_EQ(hxLaunchHostFunc(ctx.self, body, &ctx), hxSuccess);
  ASSERT_EQ(hxStreamSynchronize(ctx.self), hxSuccess);
  EXPECT_EQ(ctx.destroy, hxErrorNotSupported);
  EXPECT_EQ(hxStreamDestroy(ctx.self), hxSuccess);
}

// The runtime's first call runs out of memory reading its configuration,
// after the runtime object and its kernel threads were had: that call answers
// hxErrorMemoryAllocation (the threads joined, not left running), the next one
// works. The topology file carries a comment larger than memory allows while
// the refusal holds, so the refusal lands in the configuration's reading. The
// child starts afresh, so that its first call makes the runtime.
TEST(RuntimeExit, AFirstCallWithoutMemoryFailsAndTheNextWorks) {
  // The threadsafe style runs the child by re-executing the test binary, so the child has no
  // runtime yet and no worker threads of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The file holds cards 2 and then an 8 MiB comment. RefuseNew(4 MiB) spares the small runtime
  // objects and refuses the buffer that reads the comment. The child exits 0 only if the first
  // call gets the out-of-memory code and the second succeeds with 2 devices; the printed line must
  // match too.
  EXPECT_EXIT(
      {
        constexpr size_t kComment = size_t(8) << 20;
        char path[] = "/tmp/hxrt_first_call_XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) std::_Exit(9);
        std::FILE* f = fdopen(fd, "w");
        std::fputs("cards 2\n#", f);
        for (size_t i = 0; i < kComment; ++i) std::fputc('x', f);
        std::fputs("\n", f);
        std::fclose(f);
        setenv("HX_TOPOLOGY", path, 1);
        int n = 0;
        hxError_t first;
        {
          testkit::RefuseNew refuse(kComment / 2);  // the runtime object is far smaller
          first = hxGetDeviceCount(&n);
        }
        const hxError_t next = hxGetDeviceCount(&n);
        std::remove(path);
        std::fprintf(stderr, "first %d, next %d, %d devices\n", static_cast<int>(first), static_cast<int>(next), n);
        std::_Exit(first == hxErrorMemoryAllocation && next == hxSuccess && n == 2 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "first 2, next 0, 2 devices");
}

TEST(RuntimeExit, TheProcessMayEndFromAHostFunction) {
  // Unloading the runtime at exit stops the stream whose worker called exit.
  // The child starts afresh: a forked copy would lack this process's workers.
  // The wait never ends with the work done; it may fail at once when the
  // exit has already unloaded the runtime, and then the exit under way ends
  // the process (given a minute: a loaded machine is slow).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The host function ends the process with exit code 3. The child exits 9 when setup fails and 8
  // when the wait returns in any other way, so either of those fails ExitedWithCode(3).
  EXPECT_EXIT(
      {
        hxStream_t s = nullptr;
        if (hxStreamCreate(&s) != hxSuccess) std::_Exit(9);
        auto body = [](void*) { std::exit(3); };
        if (hxLaunchHostFunc(s, body, nullptr) != hxSuccess) std::_Exit(9);
        if (hxStreamSynchronize(s) == hxErrorInitializationError) std::this_thread::sleep_for(std::chrono::seconds(60));
        std::_Exit(8);
      },
      testing::ExitedWithCode(3), "");
}

TEST_F(Runtime, HostFunctionsMayCopyButNotWaitForTheirOwnStream) {
  struct Ctx {
    uint32_t src = 42, dst = 0;
    // The fields start at values other than the expected ones, so a body that never ran fails
    // every check.
    hxError_t copy = hxErrorUnknown, ownWait = hxSuccess, deviceWait = hxErrorUnknown;
  } ctx;
  // Inside a host function on the default stream, a host-to-host copy works and waiting on the
  // stream itself is refused, but a device-wide wait succeeds.
  auto body = [](void* p) {
    auto* c = static_cast<Ctx*>(p);
    c->copy = hxMemcpy(&c->dst, &c->src, 4, hxMemcpyHostToHost);
    c->ownWait = hxStreamSynchronize(nullptr);
    c->deviceWait = hxDeviceSynchronize();
  };
  ASSERT_EQ(hxLaunchHostFunc(nullptr, body, &ctx), hxSuccess);
  ASSERT_EQ(hxStreamSynchronize(nullptr), hxSuccess);
  EXPECT_EQ(ctx.copy, hxSuccess);
  EXPECT_EQ(ctx.dst, 42u);
  EXPECT_EQ(ctx.ownWait, hxErrorNotSupported);
  EXPECT_EQ(ctx.deviceWait, hxSuccess);
}

TEST_F(Runtime, EventsMeasureTheTimeBetweenThem) {
  hxEvent_t start, stop;
  ASSERT_EQ(hxEventCreate(&start), hxSuccess);
  ASSERT_EQ(hxEventCreate(&stop), hxSuccess);
  float ms = -1;
  // Two events that were never recorded give hxErrorNotReady, and that also becomes the last
  // error.
  EXPECT_EQ(hxEventElapsedTime(&ms, start, stop), hxErrorNotReady);
  EXPECT_EQ(hxGetLastError(), hxErrorNotReady);
  EXPECT_EQ(hxEventSynchronize(stop), hxSuccess);  // never recorded: nothing to wait for
  hxStream_t s;
  ASSERT_EQ(hxStreamCreate(&s), hxSuccess);
  ASSERT_EQ(hxEventRecord(start, s), hxSuccess);
  // A 30 ms sleep runs between the two records, so the measured time has to be at least 29 ms and
  // under 2 s.
  auto sleep30 = [](void*) { std::this_thread::sleep_for(std::chrono::milliseconds(30)); };
  ASSERT_EQ(hxLaunchHostFunc(s, sleep30, nullptr), hxSuccess);
  ASSERT_EQ(hxEventRecord(stop, s), hxSuccess);
  ASSERT_EQ(hxEventSynchronize(stop), hxSuccess);
  ASSERT_EQ(hxEventElapsedTime(&ms, start, stop), hxSuccess);
  EXPECT_GE(ms, 29.0f);
  EXPECT_LT(ms, 2000.0f);
  // Swapping the events gives a negative time, not an error.
  ASSERT_EQ(hxEventElapsedTime(&ms, stop, start), hxSuccess);
  EXPECT_LT(ms, 0.0f);
  EXPECT_EQ(hxEventDestroy(start), hxSuccess);
  EXPECT_EQ(hxEventDestroy(stop), hxSuccess);
  EXPECT_EQ(hxEventRecord(start, s), hxErrorInvalidResourceHandle);
  EXPECT_EQ(hxStreamDestroy(s), hxSuccess);
}

TEST_F(Runtime, LastErrorIsPerThreadAndClearedWhenRead) {
  EXPECT_EQ(hxGetLastError(), hxSuccess);
  EXPECT_EQ(hxSetDevice(99), hxErrorInvalidDevice);
  EXPECT_EQ(hxSetDevice(1), hxSuccess);  // success leaves the error in place
  // A fresh thread sees no error, which shows the last error is kept per thread.
  std::thread other([] { EXPECT_EQ(hxGetLastError(), hxSuccess); });
  other.join();
  EXPECT_EQ(hxGetLastError(), hxErrorInvalidDevice);
  // Reading the last error cleared it.
  EXPECT_EQ(hxGetLastError(), hxSuccess);
  EXPECT_STREQ(hxGetErrorString(hxErrorInvalidDevice), "invalid device ordinal");
  // Any code with no name gets the fixed fallback string.
  EXPECT_STREQ(hxGetErrorString(static_cast<hxError_t>(12345)), "unrecognized error code");
}

TEST_F(Runtime, LaunchFailureIsReportedByTheNextWaitOnly) {
  // The failing kernel is queued on the default stream. The launch call succeeds, and the failure
  // shows up only at the next wait on that stream, where it also becomes the last error; a second
  // wait comes back clean.
  ASSERT_EQ(__hxPushCallConfiguration(dim3(2), dim3(32), 0, nullptr), hxSuccess);
  failing();
  EXPECT_EQ(hxGetLastError(), hxSuccess);  // the launch itself succeeded
  EXPECT_EQ(hxStreamSynchronize(nullptr), hxErrorLaunchFailure);
  EXPECT_EQ(hxGetLastError(), hxErrorLaunchFailure);
  EXPECT_EQ(hxStreamSynchronize(nullptr), hxSuccess);
  hxStream_t s;
  ASSERT_EQ(hxStreamCreate(&s), hxSuccess);
  // This second failure is on s. A wait on the default stream does not see it, but the device-wide
  // wait reports it once.
  ASSERT_EQ(__hxPushCallConfiguration(dim3(1), dim3(1), 0, s), hxSuccess);
  failing();
  EXPECT_EQ(hxStreamSynchronize(nullptr), hxSuccess);  // another stream
  EXPECT_EQ(hxDeviceSynchronize(), hxErrorLaunchFailure);
  EXPECT_EQ(hxDeviceSynchronize(), hxSuccess);
  EXPECT_EQ(hxStreamDestroy(s), hxSuccess);
}

TEST_F(Runtime, KernelsCoverTheWholeGridOverThePool) {
  // n = 25617 is 100 full blocks of 256 plus 17. (n + 255) / 256 gives 101 blocks, so in the last
  // block fill_body's bound check stops after 17 words.
  const uint64_t n = 100 * 256 + 17;
  uint32_t* d = nullptr;
  ASSERT_EQ(hxMalloc(reinterpret_cast<void**>(&d), n * 4), hxSuccess);
  ASSERT_EQ(__hxPushCallConfiguration(dim3(static_cast<unsigned>((n + 255) / 256)), dim3(256), 0, nullptr), hxSuccess);
  fill(d, n, 7);
  ASSERT_EQ(hxDeviceSynchronize(), hxSuccess);
  std::vector<uint32_t> h(n);
  ASSERT_EQ(hxMemcpy(h.data(), d, n * 4, hxMemcpyDeviceToHost), hxSuccess);
  for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(h[i], i + 7) << i;
  EXPECT_EQ(hxFree(d), hxSuccess);

  Seen seen;
  // The grid is 3x2x2 = 12 blocks, each of 4x2x1 = 8 threads.
  ASSERT_EQ(__hxPushCallConfiguration(dim3(3, 2, 2), dim3(4, 2, 1), 0, nullptr), hxSuccess);
  geometry(&seen);
  ASSERT_EQ(hxDeviceSynchronize(), hxSuccess);
  EXPECT_EQ(seen.blocks.load(), 12u);
  EXPECT_EQ(seen.threads.load(), 12u * 8);
  // sum over x (0+1+2)*4 + 100*y (0+1)*6 + 10000*z (0+1)*6
  EXPECT_EQ(seen.blockIdSum.load(), 12u + 600u + 60000u);
}

TEST_F(Runtime, ZeroSizesSucceedAndDoNothing) {
  // p starts out non-null so the test can see hxMalloc of 0 bytes write null.
  void* p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(hxMalloc(&p, 0), hxSuccess);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(hxFree(nullptr), hxSuccess);
  EXPECT_EQ(hxMemcpy(nullptr, nullptr, 0, hxMemcpyDeviceToDevice), hxSuccess);
  EXPECT_EQ(hxMemset(nullptr, 0, 0), hxSuccess);
  Seen seen;
  // A zero grid dimension, or a zero block dimension, launches no block and raises no error.
  ASSERT_EQ(__hxPushCallConfiguration(dim3(0, 4), dim3(32), 0, nullptr), hxSuccess);
  geometry(&seen);
  ASSERT_EQ(__hxPushCallConfiguration(dim3(4), dim3(32, 0), 0, nullptr), hxSuccess);
  geometry(&seen);
  EXPECT_EQ(hxGetLastError(), hxSuccess);
  EXPECT_EQ(hxDeviceSynchronize(), hxSuccess);
  EXPECT_EQ(seen.blocks.load(), 0u);
}

TEST_F(Runtime, BadGeometryAndPopWithoutPushAreConfigurationErrors) {
  Seen seen;
  // 1025 threads in one block is over the block limit; the launch fails but the push itself
  // succeeded.
  ASSERT_EQ(__hxPushCallConfiguration(dim3(1), dim3(1025), 0, nullptr), hxSuccess);
  geometry(&seen);
  EXPECT_EQ(hxGetLastError(), hxErrorInvalidConfiguration);
  // This asks for one byte more shared memory than HX_MAX_SHARED_BYTES.
  ASSERT_EQ(__hxPushCallConfiguration(dim3(1), dim3(32), HX_MAX_SHARED_BYTES + 1, nullptr), hxSuccess);
  geometry(&seen);
  EXPECT_EQ(hxGetLastError(), hxErrorInvalidConfiguration);
  // A grid y of 65536 is too large.
  ASSERT_EQ(__hxPushCallConfiguration(dim3(1, 65536), dim3(32), 0, nullptr), hxSuccess);
  geometry(&seen);
  EXPECT_EQ(hxGetLastError(), hxErrorInvalidConfiguration);
  geometry(&seen);  // nothing pushed
  EXPECT_EQ(hxGetLastError(), hxErrorInvalidConfiguration);
  int x = 0;
  void* args[] = {&x};
  // An address that was never registered as a stub is not a device function.
  EXPECT_EQ(hxLaunchKernel(reinterpret_cast<const void*>(&x), dim3(1), dim3(1), args, 0, nullptr),
            hxErrorInvalidDeviceFunction);
}

TEST_F(Runtime, LaunchCapturesArgumentValuesWhenQueued) {
  hxStream_t s;
  ASSERT_EQ(hxStreamCreate(&s), hxSuccess);
  Gate gate;
  ASSERT_EQ(hxLaunchHostFunc(s, &Gate::wait, &gate), hxSuccess);
  Captured out{};
  {
    double d = 2.5;
    int8_t b = -7;
    uint64_t u = 0x123456789abcdefull;
    ASSERT_EQ(__hxPushCallConfiguration(dim3(1), dim3(1), 0, s), hxSuccess);
    capture(&out, d, b, u);
    d = -1;
    b = 0;
    u = 0;
  }
  gate.open.set_value();
  ASSERT_EQ(hxStreamSynchronize(s), hxSuccess);
  EXPECT_EQ(out.d, 2.5);
  EXPECT_EQ(out.b, -7);
  EXPECT_EQ(out.u, 0x123456789abcdefull);
  EXPECT_EQ(hxStreamDestroy(s), hxSuccess);
}

TEST_F(Runtime, MemoryIsAccountedAgainstDeviceCapacity) {
  // The topology has 2 cards with 1 MiB each, and device 1 has 4 MiB.
  ASSERT_EQ(hx::testing::load_topology_text("cards 2\nmemory 1M\nmemory 1 4M\n"), hxSuccess);
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(hxMalloc(&a, 768 * 1024), hxSuccess);
  EXPECT_EQ(hx::testing::device_memory_in_use(0), 768u * 1024);
  // Another 512 KiB would make 768 + 512 = 1280 KiB, over device 0's 1 MiB. The managed allocation
  // is counted against the current device, device 0.
  EXPECT_EQ(hxMallocManaged(&b, 512 * 1024, 1), hxErrorMemoryAllocation);
  EXPECT_EQ(hxGetLastError(), hxErrorMemoryAllocation);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(hxMalloc(&b, SIZE_MAX), hxErrorMemoryAllocation);
  // 256 KiB fits exactly: 768 + 256 = 1024 KiB, the whole capacity.
  ASSERT_EQ(hxMallocManaged(&b, 256 * 1024, 1), hxSuccess);
  EXPECT_EQ(hx::testing::device_memory_in_use(0), 1024u * 1024);
  void* h = nullptr;
  ASSERT_EQ(hxMallocHost(&h, 8 << 20, 0), hxSuccess);  // host memory is not device memory
  EXPECT_EQ(hxFree(h), hxErrorInvalidValue);
  EXPECT_EQ(hxFreeHost(h), hxSuccess);
  ASSERT_EQ(hxSetDevice(1), hxSuccess);
  void* c = nullptr;
  size_t pitch = 0;
  // A width of 1000 bytes is padded to a 1024-byte pitch, so 4 rows take 4096 bytes on device 1.
  ASSERT_EQ(hxMallocPitch(&c, &pitch, 1000, 4), hxSuccess);
  EXPECT_EQ(pitch, 1024u);
  EXPECT_EQ(hx::testing::device_memory_in_use(1), 4096u);
  EXPECT_EQ(hxFree(a), hxSuccess);
  // A second free of the same pointer is an invalid value.
  EXPECT_EQ(hxFree(a), hxErrorInvalidValue);
  EXPECT_EQ(hxFree(b), hxSuccess);
  EXPECT_EQ(hxFree(c), hxSuccess);
  EXPECT_EQ(hx::testing::device_memory_in_use(0), 0u);
  EXPECT_EQ(hx::testing::device_memory_in_use(1), 0u);
  // Flag value 2 is refused and 4 is accepted.
  EXPECT_EQ(hxExtMallocWithFlags(&a, 64, 2), hxErrorInvalidValue);
  ASSERT_EQ(hxExtMallocWithFlags(&a, 64, 4), hxSuccess);
  EXPECT_EQ(hxFree(a), hxSuccess);
}

TEST_F(Runtime, LazyAllocationsReserveNoMemoryUpFront) {
  ASSERT_EQ(hx::testing::load_topology_text("cards 1\nmemory 64T\n"), hxSuccess);
  // At or above 1 GiB an allocation is backed on demand. The 64 GiB allocation succeeds, and
  // touching its first and last byte makes only those pages real.
  hx::testing::set_lazy_alloc_threshold(1ull << 30);
  void* p = nullptr;
  const size_t bytes = 64ull << 30;  // more than the host holds; only touched pages become real
  ASSERT_EQ(hxMalloc(&p, bytes), hxSuccess);
  static_cast<char*>(p)[0] = 1;
  static_cast<char*>(p)[bytes - 1] = 2;
  EXPECT_EQ(hxFree(p), hxSuccess);
}

TEST_F(Runtime, CopiesMoveTheBytesAndCheckTheirKind) {
  std::vector<uint8_t> src(3 << 20), dst(3 << 20);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 31);
  void* d = nullptr;
  ASSERT_EQ(hxMalloc(&d, src.size()), hxSuccess);
  ASSERT_EQ(hxMemcpy(d, src.data(), src.size(), hxMemcpyHostToDevice), hxSuccess);
  // Copy kinds are passed here as raw numbers: kind 2 brings the same bytes back, kind 5 is
  // refused as a bad direction, and kind 3 with a null destination is a bad value.
  ASSERT_EQ(hxMemcpy(dst.data(), d, dst.size(), 2), hxSuccess);
  EXPECT_EQ(src, dst);
  EXPECT_EQ(hxMemcpy(dst.data(), d, 16, 5), hxErrorInvalidMemcpyDirection);
  EXPECT_EQ(hxMemcpy(nullptr, d, 16, 3), hxErrorInvalidValue);
  // The address of a vector is not a stream handle.
  EXPECT_EQ(hxMemcpyAsync(dst.data(), d, 16, 3, reinterpret_cast<hxStream_t>(&dst)), hxErrorInvalidResourceHandle);
  EXPECT_EQ(hxFree(d), hxSuccess);
}

TEST_F(Runtime, SubDevicesSelectDiesOfACard) {
  // With 2 cards of 2 dies each there are 4 devices, and devices 2 and 3 are the two dies of the
  // second card. Device 2 with die 1 selects device 3, and device 3 with die -1 selects device 2.
  ASSERT_EQ(hx::testing::load_topology_text("cards 2\ndies 2\n"), hxSuccess);
  int n = 0, dies = 0, dev = -1;
  ASSERT_EQ(hxGetDeviceCount(&n), hxSuccess);
  EXPECT_EQ(n, 4);
  ASSERT_EQ(hxGetSubDeviceCount(2, &dies), hxSuccess);
  EXPECT_EQ(dies, 2);
  ASSERT_EQ(hxSetSubDevice(2, 1, 2), hxSuccess);
  ASSERT_EQ(hxGetDevice(&dev), hxSuccess);
  EXPECT_EQ(dev, 3);
  ASSERT_EQ(hxSetSubDevice(3, -1, 2), hxSuccess);
  ASSERT_EQ(hxGetDevice(&dev), hxSuccess);
  EXPECT_EQ(dev, 2);
  EXPECT_EQ(hxSetSubDevice(0, 2, 2), hxErrorInvalidDevice);
  EXPECT_EQ(hxSetSubDevice(0, 0, 3), hxErrorInvalidValue);
}

// ---- faults ----

TEST_F(Runtime, NamedCallFaultFailsTheNthCall) {
  // Plan entries are separated by ';' and read name:n or name:n:code. hxMalloc fails its 2nd call
  // with hxErrorUnknown, and hxStreamCreate fails its 1st with code 7. Only the nth call fails;
  // the call after it works.
  ASSERT_EQ(hx::testing::set_faults("hxMalloc:2; hxStreamCreate:1:7"), hxSuccess);
  void* a = nullptr;
  void* b = nullptr;
  EXPECT_EQ(hxMalloc(&a, 64), hxSuccess);
  EXPECT_EQ(hxMalloc(&b, 64), hxErrorUnknown);
  EXPECT_EQ(hxGetLastError(), hxErrorUnknown);
  EXPECT_EQ(hxMalloc(&b, 64), hxSuccess);
  hxStream_t s;
  EXPECT_EQ(hxStreamCreate(&s), static_cast<hxError_t>(7));
  EXPECT_EQ(hxFree(a), hxSuccess);
  EXPECT_EQ(hxFree(b), hxSuccess);
  // Text that cannot be parsed, and a count of 0, are both refused.
  EXPECT_EQ(hx::testing::set_faults("nonsense"), hxErrorInvalidValue);
  EXPECT_EQ(hx::testing::set_faults("hxMalloc:0"), hxErrorInvalidValue);
}

TEST_F(Runtime, FailAfterNFailsEveryLaterCall) {
  // after:3 lets the first three gated calls through and fails every one after them.
  ASSERT_EQ(hx::testing::set_faults("after:3"), hxSuccess);
  int n = 0;
  EXPECT_EQ(hxGetDeviceCount(&n), hxSuccess);
  EXPECT_EQ(hxSetDevice(0), hxSuccess);
  EXPECT_EQ(hxDeviceSynchronize(), hxSuccess);
  EXPECT_EQ(hxGetDeviceCount(&n), hxErrorUnknown);
  void* p = nullptr;
  EXPECT_EQ(hxMalloc(&p, 16), hxErrorUnknown);
  EXPECT_EQ(hxGetLastError(), hxErrorUnknown);  // never failed itself
  hx::testing::clear_faults();
  EXPECT_EQ(hxGetDeviceCount(&n), hxSuccess);
}

TEST_F(Runtime, CorruptFaultInvertsOneWordOfTheNthCopy) {
  // corrupt:2 touches only the second copy and inverts its word 128, the middle of 256 words. With
  // corrupt:1:5 the third field picks word 5, and an async copy is affected as well.
  ASSERT_EQ(hx::testing::set_faults("corrupt:2"), hxSuccess);
  std::vector<uint32_t> src(256), a(256), b(256);
  for (uint32_t i = 0; i < 256; ++i) src[i] = i;
  ASSERT_EQ(hxMemcpy(a.data(), src.data(), 1024, 3), hxSuccess);
  ASSERT_EQ(hxMemcpy(b.data(), src.data(), 1024, 3), hxSuccess);
  EXPECT_EQ(a, src);
  int bad = 0;
  for (uint32_t i = 0; i < 256; ++i) bad += b[i] != i;
  EXPECT_EQ(bad, 1);
  EXPECT_EQ(b[128], ~128u);
  ASSERT_EQ(hx::testing::set_faults("corrupt:1:5"), hxSuccess);
  ASSERT_EQ(hxMemcpyAsync(b.data(), src.data(), 1024, 3, nullptr), hxSuccess);
  ASSERT_EQ(hxStreamSynchronize(nullptr), hxSuccess);
  EXPECT_EQ(b[5], ~5u);
}

TEST_F(Runtime, KernelFaultIsReportedAtTheNextWait) {
  // Of three one-block launches, the plan fails the second: only 2 blocks run, and the failure
  // waits for the device-wide wait.
  ASSERT_EQ(hx::testing::set_faults("kernel:2:4"), hxSuccess);
  Seen seen;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(__hxPushCallConfiguration(dim3(1), dim3(1), 0, nullptr), hxSuccess);
    geometry(&seen);
  }
  EXPECT_EQ(hxGetLastError(), hxSuccess);
  EXPECT_EQ(hxDeviceSynchronize(), hxErrorLaunchFailure);
  EXPECT_EQ(seen.blocks.load(), 2u);
}

TEST_F(Runtime, ConfigurationPushFaultSkipsTheLaunch) {
  // A refused push leaves nothing pushed, so the stub uses the second push and exactly one block
  // runs.
  ASSERT_EQ(hx::testing::set_faults("__hxPushCallConfiguration:1"), hxSuccess);
  EXPECT_EQ(__hxPushCallConfiguration(dim3(1), dim3(1), 0, nullptr), hxErrorUnknown);
  EXPECT_EQ(hxGetLastError(), hxErrorUnknown);
  EXPECT_EQ(__hxPushCallConfiguration(dim3(1), dim3(1), 0, nullptr), hxSuccess);
  Seen seen;
  geometry(&seen);
  EXPECT_EQ(hxDeviceSynchronize(), hxSuccess);
  EXPECT_EQ(seen.blocks.load(), 1u);
}

TEST_F(Runtime, FaultsComeFromTheEnvironment) {
  // HX_FAULTS takes the same plan text as set_faults; reload_configuration reads it in.
  setenv("HX_FAULTS", "hxEventCreate:1:3", 1);
  ASSERT_EQ(hx::testing::reload_configuration(), hxSuccess);
  hxEvent_t e;
  EXPECT_EQ(hxEventCreate(&e), static_cast<hxError_t>(3));
  ASSERT_EQ(hxEventCreate(&e), hxSuccess);
  EXPECT_EQ(hxEventDestroy(e), hxSuccess);
}

// ---- trace ----

std::vector<hx::testing::TraceRecord> without(std::vector<hx::testing::TraceRecord> r,
                                              std::initializer_list<std::string_view> ops) {
  // This drops every record whose op is one of ops.
  std::erase_if(r, [&](const auto& x) { return std::find(ops.begin(), ops.end(), x.op) != ops.end(); });
  return r;
}

// This keeps, in order, only the records whose op equals op.
std::vector<hx::testing::TraceRecord> named(const std::vector<hx::testing::TraceRecord>& r, const std::string& op) {
  std::vector<hx::testing::TraceRecord> out;
  for (const auto& x : r)
    if (x.op == op) out.push_back(x);
  return out;
}

// Calls whose memory cannot be had return hxErrorMemoryAllocation (also as the
// thread's last error), leave nothing half made behind, and the runtime works
// as before once memory is back.
TEST_F(Runtime, CallsWithoutMemoryReturnTheOutOfMemoryCode) {
  hxStream_t s = nullptr;
  ASSERT_EQ(hxStreamCreate(&s), hxSuccess);
  hxEvent_t ev = nullptr;
  ASSERT_EQ(hxEventCreate(&ev), hxSuccess);
  hxModule_t mod = nullptr;
  ASSERT_EQ(hxModuleLoadData(&mod, hxrt_test_image), hxSuccess);
  void* held = nullptr;
  ASSERT_EQ(hxMalloc(&held, 4096), hxSuccess);
  void* pinned = nullptr;
  ASSERT_EQ(hxMallocHost(&pinned, 4096, 0), hxSuccess);
  std::vector<uint32_t> buf(1024), src(1024);
  hxStream_t new_stream = nullptr;
  hxEvent_t new_event = nullptr;
  hxModule_t new_module = nullptr;
  hxFunction_t fn = nullptr;
  void* p = nullptr;
  uint32_t* data = buf.data();
  uint64_t n = buf.size();
  uint32_t base = 0;
  void* args[] = {&data, &n, &base};
  int count = 0;
  struct Row {
    const char* call;
    std::function<hxError_t()> run;
    hxError_t expected;
  } rows[] = {
      {"hxStreamCreate", [&] { return hxStreamCreate(&new_stream); }, hxErrorMemoryAllocation},
      {"hxEventCreate", [&] { return hxEventCreate(&new_event); }, hxErrorMemoryAllocation},
      {"hxEventRecord", [&] { return hxEventRecord(ev, s); }, hxErrorMemoryAllocation},
      {"hxMalloc", [&] { return hxMalloc(&p, 1 << 20); }, hxErrorMemoryAllocation},
      {"hxMallocHost", [&] { return hxMallocHost(&p, 4096, 0); }, hxErrorMemoryAllocation},
      {"hxMemcpyAsync", [&] { return hxMemcpyAsync(buf.data(), src.data(), 4096, hxMemcpyDeviceToDevice, s); },
       hxErrorMemoryAllocation},
      {"hxMemsetAsync", [&] { return hxMemsetAsync(buf.data(), 1, 4096, s); }, hxErrorMemoryAllocation},
      {"hxModuleLoadData", [&] { return hxModuleLoadData(&new_module, hxrt_test_image); }, hxErrorMemoryAllocation},
      {"hxModuleGetFunction", [&] { return hxModuleGetFunction(&fn, mod, "test_fill"); }, hxErrorMemoryAllocation},
      {"hxLaunchKernel",
       [&] { return hxLaunchKernel(reinterpret_cast<const void*>(&fill), dim3(4), dim3(256), args, 0, s); },
       hxErrorMemoryAllocation},
      {"hxDeviceSynchronize", [&] { return hxDeviceSynchronize(); }, hxErrorMemoryAllocation},
      // Freeing needs no memory: it frees.
      {"hxFree", [&] { return hxFree(held); }, hxSuccess},
      {"hxFreeHost", [&] { return hxFreeHost(pinned); }, hxSuccess},
      {"hxGetDeviceCount", [&] { return hxGetDeviceCount(&count); }, hxSuccess},
  };
  // Each call runs with every operator new refused. Both its return code and the thread's last
  // error must equal the expected code, which is read before memory comes back.
  for (Row& r : rows) {
    SCOPED_TRACE(r.call);
    hxError_t got, last;
    {
      testkit::RefuseNew refuse;  // every operator new fails
      got = r.run();
      last = hxGetLastError();
    }
    EXPECT_EQ(got, r.expected);
    EXPECT_EQ(last, r.expected);
  }
  // Nothing was queued or made by the refused calls; the event recorded in
  // vain does not hold its waiters.
  EXPECT_EQ(new_stream, nullptr);
  EXPECT_EQ(new_event, nullptr);
  EXPECT_EQ(new_module, nullptr);
  EXPECT_EQ(p, nullptr);
  // ev's record on s was refused, so waiting on ev and on s returns without hanging.
  EXPECT_EQ(hxEventSynchronize(ev), hxSuccess);
  EXPECT_EQ(hxStreamSynchronize(s), hxSuccess);
  // With memory back, the same calls work.
  ASSERT_EQ(hxStreamCreate(&new_stream), hxSuccess);
  ASSERT_EQ(hxModuleGetFunction(&fn, mod, "test_fill"), hxSuccess);
  // fill is launched through hxLaunchKernel with 4 blocks of 256 and base 0, which covers all 1024
  // words, so buf[1023] becomes 1023.
  ASSERT_EQ(hxLaunchKernel(reinterpret_cast<const void*>(&fill), dim3(4), dim3(256), args, 0, new_stream), hxSuccess);
  EXPECT_EQ(hxStreamSynchronize(new_stream), hxSuccess);
  EXPECT_EQ(buf[1023], 1023u);
  EXPECT_EQ(hxStreamDestroy(new_stream), hxSuccess);
  EXPECT_EQ(hxFree(held), hxErrorInvalidValue);  // freed above
  EXPECT_EQ(hxFreeHost(pinned), hxErrorInvalidValue);
  EXPECT_EQ(hxModuleUnload(mod), hxSuccess);
  EXPECT_EQ(hxEventDestroy(ev), hxSuccess);
  EXPECT_EQ(hxStreamDestroy(s), hxSuccess);
}

// A trace that cannot grow stops recording and says so once; the calls go on.
TEST_F(Runtime, TraceThatCannotGrowStopsAndSaysSoOnce) {
  hx::testing::enable_trace(true);
  int count = 0;
  hxStream_t s = nullptr;
  ASSERT_EQ(hxStreamCreate(&s), hxSuccess);
  std::vector<uint32_t> buf(64), src(64);
  // Standard error is captured to read the runtime's notice.
  testkit::Capture said_capture(testkit::Stream::err);
  hxError_t first, second;
  {
    // Small allocations succeed; a trace record's name longer than a short
    // string does not.
    testkit::RefuseNew refuse(17);
    // Both calls succeed even though their trace records could not be stored, and the notice
    // appears only once for the two.
    first = hxGetDeviceCount(&count);
    second =
        hxExtGetLinkTypeAndHopCount(0, 1, reinterpret_cast<uint32_t*>(&count), reinterpret_cast<uint32_t*>(&count));
  }
  const std::string said = said_capture.text();
  EXPECT_EQ(first, hxSuccess);
  EXPECT_EQ(second, hxSuccess);
  EXPECT_EQ(said, "hxruntime: trace stopped: out of memory\n");
  // Stopped: the work that runs next is not recorded, and it runs.
  const size_t kept = hx::testing::trace_records().size();
  ASSERT_EQ(hxMemcpyAsync(buf.data(), src.data(), 256, hxMemcpyDeviceToDevice, s), hxSuccess);
  EXPECT_EQ(hxStreamSynchronize(s), hxSuccess);
  EXPECT_EQ(hx::testing::trace_records().size(), kept);
  EXPECT_EQ(hxStreamDestroy(s), hxSuccess);
}

TEST_F(Runtime, TraceRecordsWhatRanWhereWithSizesAndGeometry) {
  hx::testing::enable_trace(true);
  hxStream_t s;
  ASSERT_EQ(hxStreamCreate(&s), hxSuccess);
  std::vector<uint32_t> buf(64), src(64);
  ASSERT_EQ(hxMemcpyAsync(buf.data(), src.data(), 256, hxMemcpyDeviceToDevice, s), hxSuccess);
  ASSERT_EQ(__hxPushCallConfiguration(dim3(2, 1, 1), dim3(32, 1, 1), 128, s), hxSuccess);
  fill(buf.data(), 64, 0);
  ASSERT_EQ(hxStreamSynchronize(s), hxSuccess);
  void* p = nullptr;
  ASSERT_EQ(hxSetDevice(2), hxSuccess);
  ASSERT_EQ(hxMalloc(&p, 4096), hxSuccess);
  // What ran, and the allocation; the other calls' own records are the next test's.
  auto r = without(hx::testing::trace_records(),
                   {"hxStreamCreate", "hxMemcpyAsync", "__hxPushCallConfiguration", "__hxPopCallConfiguration",
                    "hxLaunchKernel", "hxStreamSynchronize", "hxSetDevice"});
  // What is left is the memcpy run on s, the fill kernel run on s, and the hxMalloc on device 2,
  // in that order.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].op, "memcpy");
  EXPECT_EQ(r[0].bytes, 256u);
  EXPECT_EQ(r[0].kind, 3);
  EXPECT_EQ(r[0].device, 0);
  // A created stream has a non-zero id; the trace-file test shows 0 for the default stream.
  EXPECT_NE(r[0].stream, 0u);
  EXPECT_EQ(r[1].op, "kernel");
  EXPECT_EQ(r[1].kernel, "fill");
  EXPECT_EQ(r[1].stream, r[0].stream);
  EXPECT_EQ(r[1].grid.x, 2u);
  EXPECT_EQ(r[1].block.x, 32u);
  EXPECT_EQ(r[1].shared_bytes, 128u);
  EXPECT_EQ(r[2].op, "hxMalloc");
  EXPECT_EQ(r[2].device, 2);
  EXPECT_EQ(r[2].bytes, 4096u);
  EXPECT_LT(r[0].seq, r[1].seq);
  EXPECT_EQ(hxFree(p), hxSuccess);
  EXPECT_EQ(hxStreamDestroy(s), hxSuccess);
}

// A call the fault plan refuses never runs, so it makes none of the records
// above: the gate records it under its own name with its code, on the device
// current on the calling thread. A call the plan lets through leaves the same
// one record, with the status it returns.
TEST_F(Runtime, RefusedCallsAreTracedWithTheirCode) {
  // hxSetDevice:2:1 lets the first hxSetDevice (to device 2) pass and refuses the second with code
  // 1.
  ASSERT_EQ(hx::testing::set_faults("hxMalloc:1; hxStreamCreate:1:7; hxMemcpy:1:11; hxSetDevice:2:1"), hxSuccess);
  hx::testing::enable_trace(true);
  std::vector<char> a(64), b(64);
  void* p = nullptr;
  hxStream_t s;
  struct Row {
    const char* call;
    std::function<hxError_t()> make;
    hxError_t status;
  } rows[] = {
      {"hxMalloc", [&] { return hxMalloc(&p, 64); }, hxErrorUnknown},
      {"hxStreamCreate", [&] { return hxStreamCreate(&s); }, static_cast<hxError_t>(7)},
      {"hxMemcpy", [&] { return hxMemcpy(b.data(), a.data(), 64, hxMemcpyHostToHost); }, static_cast<hxError_t>(11)},
      {"hxSetDevice", [&] { return hxSetDevice(2); }, hxSuccess},
      {"hxSetDevice", [&] { return hxSetDevice(0); }, hxErrorInvalidValue},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.call + std::string(" -> ") + std::to_string(r.status));
    hx::testing::clear_trace();
    EXPECT_EQ(r.make(), r.status);
    const auto t = hx::testing::trace_records();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].op, r.call);
    EXPECT_EQ(t[0].status, r.status);
    // The device is 0 except in the hxSetDevice rows: the one let through switched to device 2,
    // and the refused one is recorded on the current device, 2.
    EXPECT_EQ(t[0].device, 2 * (r.call == std::string("hxSetDevice")));
  }
  hx::testing::clear_trace();
  ASSERT_EQ(hxMalloc(&p, 64), hxSuccess);  // the second call runs and traces as ever
  const auto t = hx::testing::trace_records();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].op, "hxMalloc");
  EXPECT_EQ(t[0].status, hxSuccess);
  EXPECT_EQ(t[0].bytes, 64u);
  EXPECT_EQ(hxFree(p), hxSuccess);
}

// Every call the fault plans may name leaves one record under that name with
// the status it returns, when it succeeds, fails on its own or is refused, so
// a sweep that reads the calls off a trace reaches each of them.
TEST_F(Runtime, EveryGatedCallLeavesOneRecordUnderItsName) {
  hx::testing::enable_trace(true);
  std::vector<uint32_t> a(64), b(64);
  void* p = nullptr;
  size_t pitch = 0;
  int n = 0;
  uint32_t u = 0, v = 0;
  float ms = 0;
  hxStream_t s = nullptr;
  hxEvent_t e = nullptr, e2 = nullptr;
  hxModule_t m = nullptr;
  hxFunction_t f = nullptr;
  dim3 grid, block;
  size_t shared = 0;
  hxStream_t cs = nullptr;
  uint32_t* data = b.data();
  uint64_t count = 64;
  uint32_t base = 0;
  void* args[] = {&data, &count, &base};
  auto nothing = [] {};
  auto sync = [] { hxDeviceSynchronize(); };
  auto free_p = [&] { hxFree(p); };
  auto load = [&] { hxModuleLoadData(&m, hxrt_test_image); };
  // The device is waited on first, so kernels launched from the module have finished before it is
  // unloaded.
  auto unload = [&] {
    hxDeviceSynchronize();
    hxModuleUnload(m);
  };
  // Two events are created and recorded on the default stream, and the second is waited on, so
  // both are complete for the synchronize and elapsed-time rows.
  auto two_events = [&] {
    hxEventCreate(&e);
    hxEventCreate(&e2);
    hxEventRecord(e, nullptr);
    hxEventRecord(e2, nullptr);
    hxEventSynchronize(e2);
  };
  auto drop_events = [&] {
    hxEventDestroy(e);
    hxEventDestroy(e2);
  };
  struct Row {
    const char* call;
    std::function<void()> before;
    std::function<hxError_t()> make;
    std::function<void()> after;
    hxError_t status;  // without a fault
  } rows[] = {
      {"hxInit", nothing, [] { return hxInit(0); }, nothing, hxSuccess},
      {"hxInit", nothing, [] { return hxInit(1); }, nothing, hxErrorInvalidValue},
      {"hxGetDeviceCount", nothing, [&] { return hxGetDeviceCount(&n); }, nothing, hxSuccess},
      {"hxSetDevice", nothing, [] { return hxSetDevice(0); }, nothing, hxSuccess},
      {"hxSetDevice", nothing, [] { return hxSetDevice(99); }, nothing, hxErrorInvalidDevice},
      {"hxGetDevice", nothing, [&] { return hxGetDevice(&n); }, nothing, hxSuccess},
      {"hxGetSubDeviceCount", nothing, [&] { return hxGetSubDeviceCount(0, &n); }, nothing, hxSuccess},
      {"hxSetSubDevice", nothing, [] { return hxSetSubDevice(0, 0, 1); }, nothing, hxSuccess},
      {"hxDeviceSynchronize", nothing, [] { return hxDeviceSynchronize(); }, nothing, hxSuccess},
      {"hxDeviceCanAccessPeer", nothing, [&] { return hxDeviceCanAccessPeer(&n, 0, 1); }, nothing, hxSuccess},
      {"hxExtGetLinkTypeAndHopCount", nothing, [&] { return hxExtGetLinkTypeAndHopCount(0, 1, &u, &v); }, nothing,
       hxSuccess},
      {"hxMalloc", nothing, [&] { return hxMalloc(&p, 64); }, free_p, hxSuccess},
      {"hxExtMallocWithFlags", nothing, [&] { return hxExtMallocWithFlags(&p, 64, 0); }, free_p, hxSuccess},
      {"hxFree", [&] { hxMalloc(&p, 64); }, [&] { return hxFree(p); }, free_p, hxSuccess},
      {"hxFree", nothing, [&] { return hxFree(a.data()); }, nothing, hxErrorInvalidValue},
      {"hxMallocHost", nothing, [&] { return hxMallocHost(&p, 64, 0); }, [&] { hxFreeHost(p); }, hxSuccess},
      {"hxFreeHost", [&] { hxMallocHost(&p, 64, 0); }, [&] { return hxFreeHost(p); }, [&] { hxFreeHost(p); },
       hxSuccess},
      {"hxMallocManaged", nothing, [&] { return hxMallocManaged(&p, 64, 1); }, free_p, hxSuccess},
      {"hxMallocPitch", nothing, [&] { return hxMallocPitch(&p, &pitch, 64, 2); }, free_p, hxSuccess},
      {"hxMemcpy", nothing, [&] { return hxMemcpy(b.data(), a.data(), 256, hxMemcpyHostToHost); }, nothing, hxSuccess},
      {"hxMemcpyAsync", nothing, [&] { return hxMemcpyAsync(b.data(), a.data(), 256, hxMemcpyHostToHost, nullptr); },
       sync, hxSuccess},
      {"hxMemset", nothing, [&] { return hxMemset(b.data(), 0, 256); }, nothing, hxSuccess},
      {"hxMemsetAsync", nothing, [&] { return hxMemsetAsync(b.data(), 0, 256, nullptr); }, sync, hxSuccess},
      {"hxStreamCreate", nothing, [&] { return hxStreamCreate(&s); }, [&] { hxStreamDestroy(s); }, hxSuccess},
      {"hxStreamDestroy", [&] { hxStreamCreate(&s); }, [&] { return hxStreamDestroy(s); }, [&] { hxStreamDestroy(s); },
       hxSuccess},
      {"hxStreamSynchronize", nothing, [] { return hxStreamSynchronize(nullptr); }, nothing, hxSuccess},
      {"hxLaunchHostFunc", nothing,
       [] {
         return hxLaunchHostFunc(
             nullptr, [](void*) {}, nullptr);
       },
       sync, hxSuccess},
      {"hxEventCreate", nothing, [&] { return hxEventCreate(&e); }, [&] { hxEventDestroy(e); }, hxSuccess},
      {"hxEventDestroy", [&] { hxEventCreate(&e); }, [&] { return hxEventDestroy(e); }, [&] { hxEventDestroy(e); },
       hxSuccess},
      {"hxEventRecord", [&] { hxEventCreate(&e); }, [&] { return hxEventRecord(e, nullptr); },
       [&] {
         hxEventSynchronize(e);
         hxEventDestroy(e);
       },
       hxSuccess},
      {"hxEventSynchronize", two_events, [&] { return hxEventSynchronize(e); }, drop_events, hxSuccess},
      {"hxEventElapsedTime", two_events, [&] { return hxEventElapsedTime(&ms, e, e2); }, drop_events, hxSuccess},
      {"__hxPushCallConfiguration", nothing, [] { return __hxPushCallConfiguration(dim3(1), dim3(1), 0, nullptr); },
       [&] { __hxPopCallConfiguration(&grid, &block, &shared, &cs); }, hxSuccess},
      {"__hxPopCallConfiguration", [] { __hxPushCallConfiguration(dim3(1), dim3(1), 0, nullptr); },
       [&] { return __hxPopCallConfiguration(&grid, &block, &shared, &cs); },
       [&] { __hxPopCallConfiguration(&grid, &block, &shared, &cs); }, hxSuccess},
      {"hxLaunchKernel", nothing,
       [&] { return hxLaunchKernel(reinterpret_cast<const void*>(&fill), dim3(1), dim3(64), args, 0, nullptr); }, sync,
       hxSuccess},
      {"hxModuleLoadData", nothing, [&] { return hxModuleLoadData(&m, hxrt_test_image); }, unload, hxSuccess},
      {"hxModuleUnload", load, [&] { return hxModuleUnload(m); }, unload, hxSuccess},
      {"hxModuleGetFunction", load, [&] { return hxModuleGetFunction(&f, m, "test_fill"); }, unload, hxSuccess},
      {"hxModuleLaunchKernel",
       [&] {
         load();
         hxModuleGetFunction(&f, m, "test_fill");
       },
       [&] { return hxModuleLaunchKernel(f, 1, 1, 1, 64, 1, 1, 0, nullptr, args, nullptr); }, unload, hxSuccess},
  };
  // covered collects each row's call name, so the check after the loop finds any gated call that
  // has no row.
  std::set<std::string> covered;
  for (const Row& r : rows) {
    covered.insert(r.call);
    // Each row runs twice: once as is, expecting its status, and once under the plan name:1:77, so
    // that its first call is refused with code 77.
    for (const bool refused : {false, true}) {
      SCOPED_TRACE(std::string(r.call) + (refused ? " refused" : " -> " + std::to_string(r.status)));
      r.before();
      if (refused) {
        ASSERT_EQ(hx::testing::set_faults(r.call + std::string(":1:77")), hxSuccess);
      }
      // The trace is cleared after before(), so only the records made by make are counted.
      hx::testing::clear_trace();
      const hxError_t got = r.make();
      // The records are read before after(), whose cleanup calls often have the same name and
      // would add records under it.
      const auto t = named(hx::testing::trace_records(), r.call);
      hx::testing::clear_faults();
      r.after();
      const hxError_t want = refused ? static_cast<hxError_t>(77) : r.status;
      EXPECT_EQ(got, want);
      ASSERT_EQ(t.size(), 1u);
      EXPECT_EQ(t[0].status, want);
    }
  }
  // kGatedCallNames lists the calls a fault plan may name.
  for (const char* call : hxrt::kGatedCallNames) EXPECT_TRUE(covered.count(call)) << call << " has no row";
  // This clears the last error the refused calls left on this thread.
  hxGetLastError();
}

TEST_F(Runtime, TraceFileAndLazyThresholdComeFromTheEnvironment) {
  const std::string path = ::testing::TempDir() + "hxruntime_trace_test.txt";
  const std::string topo = ::testing::TempDir() + "hxruntime_big.topo";
  std::remove(path.c_str());
  {
    std::FILE* t = std::fopen(topo.c_str(), "w");
    ASSERT_NE(t, nullptr);
    // The topology gives 128 GiB of memory, and with the 1 GiB lazy threshold the 64 GiB
    // allocation is lazily backed.
    std::fputs("memory 128G\n", t);
    std::fclose(t);
  }
  setenv("HX_TOPOLOGY", topo.c_str(), 1);
  setenv("HX_TRACE", path.c_str(), 1);
  setenv("HX_LAZY_ALLOC", "1G", 1);
  ASSERT_EQ(hx::testing::reload_configuration(), hxSuccess);
  std::vector<char> buf(100);
  ASSERT_EQ(hxMemset(buf.data(), 0, buf.size()), hxSuccess);
  void* p = nullptr;
  ASSERT_EQ(hxMalloc(&p, 64ull << 30), hxSuccess);  // lazily backed
  EXPECT_EQ(hxFree(p), hxSuccess);
  unsetenv("HX_TRACE");
  ASSERT_EQ(hx::testing::reload_configuration(), hxSuccess);  // closes the file
  std::FILE* f = std::fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[512] = {};
  // Only the first line is read: the memset's record, with its device, stream 0 for the default
  // stream, its byte count and its status.
  ASSERT_NE(std::fgets(line, sizeof(line), f), nullptr);
  std::fclose(f);
  std::remove(path.c_str());
  std::remove(topo.c_str());
  EXPECT_NE(std::strstr(line, "op=memset dev=0 stream=0 bytes=100"), nullptr) << line;
  EXPECT_NE(std::strstr(line, "status=0"), nullptr) << line;
}

TEST_F(Runtime, UnloadingCodeKeepsTheLaunchFailuresOfStreams) {
  // Unloading waits for every stream, but a failure queued before it is still
  // reported by that stream's own next wait.
  hxStream_t s;
  ASSERT_EQ(hxStreamCreate(&s), hxSuccess);
  ASSERT_EQ(__hxPushCallConfiguration(dim3(1), dim3(1), 0, s), hxSuccess);
  failing();
  // Registering and unregistering a second copy of the bundle unloads code, and that must not use
  // up s's pending failure.
  void** other = __hxRegisterFatBinary(&kBundle);
  __hxUnregisterFatBinary(other);
  EXPECT_EQ(hxStreamSynchronize(s), hxErrorLaunchFailure);
  ASSERT_EQ(__hxPushCallConfiguration(dim3(1), dim3(1), 0, nullptr), hxSuccess);
  failing();
  // Module unload is the other unload path, and the failure on the default stream survives it too.
  hxModule_t m = nullptr;
  ASSERT_EQ(hxModuleLoadData(&m, hxrt_test_image), hxSuccess);
  ASSERT_EQ(hxModuleUnload(m), hxSuccess);
  EXPECT_EQ(hxDeviceSynchronize(), hxErrorLaunchFailure);
  EXPECT_EQ(hxStreamDestroy(s), hxSuccess);
}

TEST_F(Runtime, UnregisteredStubsNoLongerLaunch) {
  void** h = __hxRegisterFatBinary(&kBundle);
  auto stub = reinterpret_cast<const void*>(&geometry_body);  // any address used as a stub
  __hxRegisterFunction(h, static_cast<const char*>(stub), const_cast<char*>("geometry"), "geometry", -1, nullptr,
                       nullptr, nullptr, nullptr, nullptr);
  Seen seen;
  Seen* sp = &seen;
  void* args[] = {&sp};
  ASSERT_EQ(hxLaunchKernel(stub, dim3(1), dim3(1), args, 0, nullptr), hxSuccess);
  __hxUnregisterFatBinary(h);  // waits for the launch
  EXPECT_EQ(seen.blocks.load(), 1u);
  // After the unregister, the stub's address is unknown again.
  EXPECT_EQ(hxLaunchKernel(stub, dim3(1), dim3(1), args, 0, nullptr), hxErrorInvalidDeviceFunction);
  // The fixture's bundle is untouched.
  ASSERT_EQ(__hxPushCallConfiguration(dim3(1), dim3(1), 0, nullptr), hxSuccess);
  geometry(&seen);
  EXPECT_EQ(hxDeviceSynchronize(), hxSuccess);
  EXPECT_EQ(seen.blocks.load(), 2u);
}

TEST_F(Runtime, BundleForAnotherArchitectureRefusesToLaunch) {
  // These are the same kernels, but the bundle names architecture kv430, which the default devices
  // are not.
  const hxFatBinary other = {HX_FATBIN_MAGIC, HX_KERNEL_ABI_VERSION, "kv430", 4, kKernels};
  void** h = __hxRegisterFatBinary(&other);
  // The static int's address serves only as a unique key for the stub.
  static int stubAddress;
  __hxRegisterFunction(h, reinterpret_cast<const char*>(&stubAddress), const_cast<char*>("geometry"), "geometry", -1,
                       nullptr, nullptr, nullptr, nullptr, nullptr);
  Seen seen;
  Seen* sp = &seen;
  void* args[] = {&sp};
  EXPECT_EQ(hxLaunchKernel(&stubAddress, dim3(1), dim3(1), args, 0, nullptr), hxErrorInvalidDeviceFunction);
  // Once every device is kv430, the same call launches.
  ASSERT_EQ(hx::testing::load_topology_text("arch kv430\n"), hxSuccess);
  EXPECT_EQ(hxLaunchKernel(&stubAddress, dim3(1), dim3(1), args, 0, nullptr), hxSuccess);
  EXPECT_EQ(hxDeviceSynchronize(), hxSuccess);
  EXPECT_EQ(seen.blocks.load(), 1u);
  __hxUnregisterFatBinary(h);
}

}  // namespace
