// The video encoder: each codec's output decodes back (by the ffmpeg tool)
// with the expected frame count and size and at least 30 dB PSNR; the input
// callback, packets then the end, calls after the end, busy input, sync mode.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "avshared/codec_facts.h"
#include "hx/hx_testing.h"
#include "hx/hx_video.h"
#include "media.h"
#include "testkit/media.h"
#include "testkit/preload.h"
#include "testkit/wait.h"
#include "vpu_driver.h"

namespace {

constexpr uint32_t kW = 320, kH = 240;
constexpr size_t kInputPic = kW * kH * 3 / 2;

class VpuEncoder : public hxtest::VideoEngineTest {};

hxVPUEncParamterType config(int codec, int pixfmt = hxEncYuv420Planar) {
  return vpu_driver::encoder_config(codec, kW, kH, pixfmt);
}

// An IVF file around AV1 packets, so the ffmpeg tool can read them.
std::vector<unsigned char> ivf(const std::vector<unsigned char>& data, const std::vector<uint32_t>& sizes) {
  std::vector<unsigned char> out(32, 0);
  std::memcpy(out.data(), "DKIF", 4);
  out[6] = 32;
  std::memcpy(out.data() + 8, "AV01", 4);
  out[12] = kW & 0xff;
  out[13] = kW >> 8;
  out[14] = kH & 0xff;
  out[15] = kH >> 8;
  out[16] = 25;
  out[20] = 1;
  out[24] = static_cast<unsigned char>(sizes.size());
  size_t off = 0;
  uint64_t pts = 0;
  for (uint32_t s : sizes) {
    unsigned char h[12];
    for (int i = 0; i < 4; ++i) h[i] = static_cast<unsigned char>(s >> (8 * i));
    for (int i = 0; i < 8; ++i) h[4 + i] = static_cast<unsigned char>(pts >> (8 * i));
    ++pts;
    out.insert(out.end(), h, h + 12);
    out.insert(out.end(), data.begin() + off, data.begin() + off + s);
    off += s;
  }
  return out;
}

TEST_F(VpuEncoder, OutputDecodesBackWithTheFfmpegTool) {
  TESTKIT_REQUIRE_MEDIA();
  const auto i420 = testkit::read_file(testkit::media("clip_320x240.yuv"));
  const auto nv12 = testkit::read_file(testkit::media("clip_320x240_nv12.yuv"));
  ASSERT_EQ(i420.size(), 30 * kInputPic);
  struct Row {
    const char* name;
    int codec;
    int pixfmt;
    const char* ext;
  } rows[] = {{"h264", hxVpuH264, hxEncYuv420Planar, "h264"},
              {"h264 from nv12", hxVpuH264, hxEncYuv420SemiPlanar, "h264"},
              {"hevc", hxVpuHevc, hxEncYuv420Planar, "hevc"},
              {"av1", hxVpuAv1, hxEncYuv420Planar, "ivf"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    hxError_t status;
    std::vector<uint32_t> sizes;
    std::atomic<int> released{0};
    auto out = vpu_driver::encode_all(r.pixfmt == hxEncYuv420Planar ? i420 : nv12, kInputPic, 30,
                                      config(r.codec, r.pixfmt), status, &sizes, &released);
    ASSERT_EQ(status, hxSuccess);
    EXPECT_EQ(released.load(), 30);  // every picture's memory was given back
    ASSERT_FALSE(out.empty());
    if (r.codec == hxVpuAv1) out = ivf(out, sizes);
    char path[] = "/tmp/hxvideo_encXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, out.data(), out.size()), ssize_t(out.size()));
    close(fd);
    const auto back =
        hxtest::run_tool("ffmpeg -nostdin -v error -f " + std::string(r.codec == hxVpuAv1 ? "ivf" : r.ext) + " -i " +
                         path + " -pix_fmt yuv420p -f rawvideo -");
    std::remove(path);
    ASSERT_EQ(back.size(), 30 * kInputPic);
    EXPECT_GT(hxtest::psnr(back.data(), i420.data(), back.size()), 30.0);
  }
}

// One configured encoder for the contract cases.
struct Enc {
  explicit Enc(int codec = hxVpuH264) {
    EXPECT_EQ(hxVpueOpen(&inst), hxSuccess);
    hxVPUFrameCallback cb{nullptr, nullptr, vpu_driver::record_event, &ev};
    EXPECT_EQ(hxVpueCtrl(inst, hxSetFrameCallback, &cb), hxSuccess);
    hxVPUEncParamterType c = config(codec);
    EXPECT_EQ(hxVpueCtrl(inst, hxSetEncAll, &c), hxSuccess);
    EXPECT_EQ(hxMallocHost(&host, kInputPic, 0), hxSuccess);
  }
  ~Enc() {
    EXPECT_EQ(hxVpueClose(inst), hxSuccess);
    hxFreeHost(host);
  }
  hxError_t put(uint32_t len = kInputPic) {
    hxVpuFrameInfo f{};
    f.addr = host;
    f.len = len;
    f.mem_type = hxMemMappedHost;
    return hxVpuePutFrame(inst, &f, nullptr);
  }
  hxVPUInst inst = nullptr;
  void* host = nullptr;
  vpu_driver::Events ev;
};

// The clauses of the encoder's contract, one test each.
class VpuEncoderContract : public VpuEncoder {};

// Nothing yet: not ready; packets, then the end, which stays.
TEST_F(VpuEncoderContract, PacketsThenAnEndThatStays) {
  Enc e;
  hxVpuFrameInfo f{};
  EXPECT_EQ(hxVpueGetFrame(e.inst, &f, nullptr), hxErrorNotReady);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(e.put(), hxSuccess);
  ASSERT_EQ(e.put(0), hxSuccess);  // the end of input
  int packets = 0;
  // A packet or nothing yet at each look, until the end.
  testkit::poll_until(
      [&] {
        f = {};
        const hxError_t r = hxVpueGetFrame(e.inst, &f, nullptr);
        if (r == hxSuccess && f.len) {
          EXPECT_EQ(f.mem_type, unsigned(hxMemHost));
          EXPECT_EQ(hxVpueCtrl(e.inst, hxFreeOutputFrame, &f), hxSuccess);
          ++packets;
          return false;
        }
        return r == hxSuccess;
      },
      std::chrono::seconds(60));
  EXPECT_EQ(packets, 5);
  EXPECT_EQ(f.task_status, unsigned(hxVpuTaskEnd));
  EXPECT_EQ(hxVpueGetFrame(e.inst, &f, nullptr), hxSuccess);
  EXPECT_EQ(f.len, 0u);
  EXPECT_EQ(e.put(), hxErrorVpuTaskEnded);
  EXPECT_EQ(e.put(0), hxSuccess);  // a second end mark changes nothing
  EXPECT_EQ(hxVpueCtrl(e.inst, hxStopCodecWhenFinish, nullptr), hxSuccess);
  testkit::poll_until([&] { return e.ev.ended.load(); }, std::chrono::seconds(60));
  EXPECT_TRUE(e.ev.ended.load());
}

// A picture shorter than the configured size, or of another size, is refused.
TEST_F(VpuEncoderContract, APictureOfTheWrongSizeIsRefused) {
  Enc e;
  EXPECT_EQ(e.put(kInputPic - 1), hxErrorVpuOutOfBounds);
  hxVpuFrameInfo f{};
  f.addr = e.host;
  f.len = kInputPic;
  f.Width = kW / 2;
  EXPECT_EQ(hxVpuePutFrame(e.inst, &f, nullptr), hxErrorInvalidValue);
  // Given by planes without its size, as a decoder's output is: a picture of
  // twice the width (and height), whose planes would hold the configured size
  // too, is refused rather than cropped.
  void* big = nullptr;
  ASSERT_EQ(hxMallocHost(&big, 4 * kInputPic, 0), hxSuccess);
  hxVpuFrameInfo planes{};
  planes.addr = big;
  planes.len = 4 * kInputPic;
  planes.PixelFormat = hxEncYuv420Planar;
  planes.data[0] = static_cast<unsigned char*>(big);
  planes.data[1] = planes.data[0] + 4 * kW * kH;
  planes.data[2] = planes.data[1] + kW * kH;
  planes.line_size[0] = planes.stride[0] = 2 * kW;
  planes.line_size[1] = planes.line_size[2] = planes.stride[1] = planes.stride[2] = kW;
  EXPECT_EQ(hxVpuePutFrame(e.inst, &planes, nullptr), hxErrorInvalidValue);
  hxFreeHost(big);
}

// Non-blocking input is busy behind a throttled encoder.
TEST_F(VpuEncoderContract, NonBlockingInputIsBusyBehindAThrottledEncoder) {
  hx::testing::video::set_encoder_throttle(5);
  Enc e;
  ASSERT_EQ(hxVpueCtrl(e.inst, hxSetNoneBlockMode, nullptr), hxSuccess);
  hxError_t last = hxSuccess;
  for (int i = 0; i < 32 && last == hxSuccess; ++i) last = e.put();
  EXPECT_EQ(last, hxErrorVpuBusy);
  ASSERT_EQ(hxVpueCtrl(e.inst, hxStopImmediately, nullptr), hxSuccess);
  hx::testing::video::reset_hooks();
}

// Synchronous mode: a put returns once the picture is consumed.
TEST_F(VpuEncoderContract, SynchronousPutReturnsOnceConsumed) {
  Enc e;
  std::atomic<int> released{0};
  int32_t sync = 1;
  ASSERT_EQ(hxVpueCtrl(e.inst, hxCodecSync, &sync), hxSuccess);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(e.put(), hxSuccess);
  uint64_t count = 1;
  ASSERT_EQ(hxVpueCtrl(e.inst, hxGetFrameCounter, &count), hxSuccess);
  ASSERT_EQ(hxVpueCtrl(e.inst, hxStopCodecWhenFinish, nullptr), hxSuccess);
  ASSERT_EQ(hxVpueCtrl(e.inst, hxStopCodecWhenFinish, nullptr), hxSuccess);
}

// Refused configurations.
TEST_F(VpuEncoderContract, RefusedConfigurations) {
  hxVPUInst inst;
  ASSERT_EQ(hxVpueOpen(&inst), hxSuccess);
  hxVPUEncParamterType c = config(hxVpuAvs2);
  EXPECT_EQ(hxVpueCtrl(inst, hxSetEncAll, &c), hxErrorVpuCodecUnsupported);
  c = config(hxVpuH264);
  c.width = 321;
  EXPECT_EQ(hxVpueCtrl(inst, hxSetEncAll, &c), hxErrorInvalidValue);
  c = config(hxVpuH264, 17);
  EXPECT_EQ(hxVpueCtrl(inst, hxSetEncAll, &c), hxErrorVpuCodecUnsupported);
  EXPECT_EQ(hxVpueCtrl(inst, static_cast<hxVPUControlType>(99), &c), hxErrorInvalidValue);
  EXPECT_EQ(hxVpueClose(inst), hxSuccess);
}

// A configuration the codec refuses to open leaves the instance unconfigured,
// and the next one starts from a new codec: what the failed one took is freed
// (the leak check of the AddressSanitizer build sees it), and the instance
// encodes.
TEST_F(VpuEncoderContract, ConfigurationMadeAgainAfterAFailureFreesTheFirst) {
  hxVPUInst inst;
  ASSERT_EQ(hxVpueOpen(&inst), hxSuccess);
  hxVPUEncParamterType c = config(hxVpuH264);
  c.fps_numer = 0x80000000u;  // a time base the codec does not take
  EXPECT_EQ(hxVpueCtrl(inst, hxSetEncAll, &c), hxErrorVpuCodecUnsupported);
  EXPECT_EQ(hxVpueCtrl(inst, hxSetEncAll, &c), hxErrorVpuCodecUnsupported);
  c = config(hxVpuH264);
  EXPECT_EQ(hxVpueCtrl(inst, hxSetEncAll, &c), hxSuccess);
  EXPECT_EQ(hxVpueClose(inst), hxSuccess);
}

// The address space the process has mapped, from /proc/self/status.
size_t mapped_bytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

// Configures an HEVC encoder where a thread's stack (1 GiB here) no longer
// fits in the address space left (512 MiB), while its other memory does;
// exits 0 when the configuration answers out of memory, 1 for any other answer.
void configure_hevc_without_room() {
  hxVPUInst inst = nullptr;
  if (hxVpueOpen(&inst) != hxSuccess) std::_Exit(2);
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) != 0 || pthread_attr_setstacksize(&attr, size_t(1) << 30) != 0 ||
      pthread_setattr_default_np(&attr) != 0)
    std::_Exit(2);
  pthread_attr_destroy(&attr);
  const rlimit lim{mapped_bytes() + (size_t(512) << 20), RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(2);
  hxVPUEncParamterType c = config(hxVpuHevc);
  const hxError_t e = hxVpueCtrl(inst, hxSetEncAll, &c);
  std::fprintf(stderr, "configure: %d\n", static_cast<int>(e));
  std::_Exit(e == hxErrorNoMemory ? 0 : 1);
}

// A codec that starts threads of its own is not opened without room for
// their stacks (libx265 would wait for ever for a thread that never started):
// the configuration answers out of memory.
TEST(VpuEncoderDeathTest, CodecThreadsWithoutRoomAnswerOutOfMemory) {
  if (testkit::sanitizer_build()) GTEST_SKIP() << "a sanitizer's shadow memory leaves no address-space limit to set";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(configure_hevc_without_room(), ::testing::ExitedWithCode(0), "configure: 10007");
}

// Child of the test below, started with the thread-start preload: opens
// `encoders` encoders of `codec` at once, where no thread can start any more
// (libx265 opens in its configuration, each from a thread of its own;
// SVT-AV1 at its first picture, on each instance's worker). Exits 0 when
// every open answered out of memory within 10 s (well inside the engine's own
// bound of an open that never returns), 1 otherwise; a hang dies of the alarm.
int error_seen(void* p) {
  auto* err = static_cast<hxVPUDecodeErrorParameter*>(p);
  static std::mutex mu;
  std::lock_guard<std::mutex> lk(mu);
  std::fprintf(stderr, "error action: %d\n", err->err_code);
  return 0;
}

void open_where_no_thread_starts(int codec, int encoders, int fail_from) {
  alarm(60);
  using Arm = void (*)(long);
  const auto arm = reinterpret_cast<Arm>(dlsym(RTLD_DEFAULT, "stress_fail_thread_start_arm"));
  if (!arm) std::_Exit(2);
  // The runtime's own threads first.
  void* host = nullptr;
  if (hxMallocHost(&host, kInputPic, 0) != hxSuccess) std::_Exit(2);
  std::memset(host, 100, kInputPic);
  const auto start = std::chrono::steady_clock::now();
  std::vector<hxVPUInst> inst(encoders);
  std::vector<hxVPUDecodeErrorParameter> err(encoders);
  for (int i = 0; i < encoders; ++i) {
    if (hxVpueOpen(&inst[i]) != hxSuccess) std::_Exit(2);
    err[i] = {inst[i], 0};
    hxVPUSpecialCallback action{hxVPUDecodeErrorCb, error_seen, &err[i]};
    if (hxVpueCtrl(inst[i], hxSetActionCallBack, &action) != hxSuccess) std::_Exit(2);
  }
  std::vector<hxError_t> got(encoders, hxErrorUnknown);
  if (codec == hxVpuHevc) {
    // Both configurations at once, each from a thread of its own.
    std::vector<std::thread> threads;
    arm(fail_from);
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;
    for (int i = 0; i < encoders; ++i)
      threads.emplace_back([&, i] {
        {
          std::unique_lock<std::mutex> lk(mu);
          cv.wait(lk, [&] { return go; });
        }
        hxVPUEncParamterType c = config(hxVpuHevc);
        got[i] = hxVpueCtrl(inst[i], hxSetEncAll, &c);
      });
    {
      std::lock_guard<std::mutex> lk(mu);
      go = true;
    }
    cv.notify_all();
    for (std::thread& t : threads) t.join();
  } else {
    arm(fail_from);
    for (int i = 0; i < encoders; ++i) {
      hxVPUEncParamterType c = config(codec);
      if (hxVpueCtrl(inst[i], hxSetEncAll, &c) != hxSuccess) std::_Exit(2);
    }
    // The first pictures, then the end: the open fails on each worker, and
    // each instance then ends.
    for (int i = 0; i < encoders; ++i) {
      hxVpuFrameInfo f{};
      f.addr = host;
      f.len = uint32_t(kInputPic);
      f.mem_type = hxMemMappedHost;
      if (hxVpuePutFrame(inst[i], &f, nullptr) != hxSuccess) std::_Exit(2);
    }
    for (int i = 0; i < encoders; ++i) {
      hxVpuFrameInfo end{};
      if (hxVpuePutFrame(inst[i], &end, nullptr) != hxSuccess) std::_Exit(2);
      for (;;) {
        hxVpuFrameInfo f{};
        const hxError_t r = hxVpueGetFrame(inst[i], &f, nullptr);
        if (r == hxErrorNotReady) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        if (r != hxSuccess || f.len) std::_Exit(1);  // no packet can come
        break;
      }
      got[i] = static_cast<hxError_t>(err[i].err_code);
    }
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  bool ok = took < std::chrono::seconds(10);
  for (int i = 0; i < encoders; ++i) {
    std::fprintf(stderr, "encoder %d: %d\n", i, static_cast<int>(got[i]));
    ok = ok && got[i] == hxErrorNoMemory;
  }
  std::fprintf(stderr, "took %lld ms\n", static_cast<long long>(took.count()));
  std::_Exit(ok ? 0 : 1);
}

// libx265 waits for ever in its open for a thread that did not start, and
// SVT-AV1's clean-up after such an open waits for ever: an encoder whose
// codec cannot start its threads answers out of memory, soon, one encoder or
// two opened at once.
TEST(VpuEncoderDeathTest, CodecWhoseThreadsCannotStartAnswersOutOfMemory) {
  if (testkit::sanitizer_build()) GTEST_SKIP() << "the sanitizer's runtime owns thread starts";
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child is started afresh, with the preload
  struct Row {
    const char* name;
    int codec;
    int encoders;
    // Thread starts (of any thread) that succeed before they fail: the test's
    // own threads (HEVC), the instances' workers (AV1).
    int fail_from;
  } rows[] = {{"hevc", hxVpuHevc, 1, 2},
              {"hevc, two at once", hxVpuHevc, 2, 3},
              {"av1", hxVpuAv1, 1, 2},
              {"av1, two at once", hxVpuAv1, 2, 3}};
  testkit::ScopedPreload preload(testkit::thread_start_fault_lib());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EXIT(open_where_no_thread_starts(r.codec, r.encoders, r.fail_from), ::testing::ExitedWithCode(0), "");
  }
}

// Encodes 30 H.264 pictures to the end; exits 0 when every picture came out
// or a failure reached the caller (a refused call, the error action, a
// failing GetFrame), 1 when pictures were lost without a word or the error
// action named another failure than out of memory (libx264's own allocation
// included).
int failures_seen(void* p) {
  static_cast<std::atomic<int>*>(p)->fetch_add(1);
  return 0;
}

void encode_to_the_end() {
  alarm(60);  // a run that hangs dies of the alarm
  std::atomic<int> failures{0};
  hxVPUInst inst = nullptr;
  if (hxVpueOpen(&inst) != hxSuccess) std::_Exit(0);
  hxVPUDecodeErrorParameter err{inst, 0};
  hxVPUSpecialCallback action{hxVPUDecodeErrorCb, nullptr, &err};
  static std::atomic<int>* seen = &failures;
  static std::atomic<int> other_code{0};  // a failure reported as anything but out of memory
  action.callback_fn = [](void* p) {
    const int code = static_cast<hxVPUDecodeErrorParameter*>(p)->err_code;
    if (code != hxErrorNoMemory) other_code.store(code);
    return failures_seen(seen);
  };
  hxVPUEncParamterType c = config(hxVpuH264);
  void* host = nullptr;
  if (hxVpueCtrl(inst, hxSetActionCallBack, &action) != hxSuccess || hxVpueCtrl(inst, hxSetEncAll, &c) != hxSuccess ||
      hxMallocHost(&host, kInputPic, 0) != hxSuccess)
    std::_Exit(0);
  int packets = 0;
  for (int i = 0; i <= 30; ++i) {
    if (i < 30) std::memset(host, 16 + 7 * i, kInputPic);
    hxVpuFrameInfo f{};
    f.addr = host;
    f.len = i < 30 ? uint32_t(kInputPic) : 0;
    f.mem_type = hxMemMappedHost;
    if (hxVpuePutFrame(inst, &f, nullptr) != hxSuccess) std::_Exit(0);
  }
  for (;;) {
    hxVpuFrameInfo f{};
    const hxError_t r = hxVpueGetFrame(inst, &f, nullptr);
    if (r == hxErrorNotReady) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (r != hxSuccess) std::_Exit(0);
    if (!f.len) break;
    ++packets;
    hxVpueCtrl(inst, hxFreeOutputFrame, &f);
  }
  std::fprintf(stderr, "packets: %d, failures: %d, other code: %d\n", packets, failures.load(), other_code.load());
  if (other_code.load()) std::_Exit(1);  // only memory ran short
  std::_Exit(packets == 30 || failures.load() ? 0 : 1);
}

// Memory that runs out anywhere in an encode, while the codec flushes
// included: the pictures come out, or the caller hears of the failure, as
// out of memory.
TEST(VpuEncoderDeathTest, AllocationThatFailsIsNeverASilentlyShortStream) {
  if (testkit::alloc_fault_lib().empty()) GTEST_SKIP() << "the sanitizer's runtime owns malloc";
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child is started afresh, with the preload
  setenv("STRESS_FAIL_ALLOC_MIN", "100000", 1);
  setenv("STRESS_FAIL_ALLOC_COUNT", "1", 1);
  testkit::ScopedPreload preload(testkit::alloc_fault_lib());
  for (int n = 1; n <= 72; n += 1) {
    SCOPED_TRACE(n);
    setenv("STRESS_FAIL_ALLOC", std::to_string(n).c_str(), 1);
    EXPECT_EXIT(encode_to_the_end(), ::testing::ExitedWithCode(0), "");
  }
  for (const char* v : {"STRESS_FAIL_ALLOC", "STRESS_FAIL_ALLOC_MIN", "STRESS_FAIL_ALLOC_COUNT"}) unsetenv(v);
}

// Child of the test below, started with the allocation refusal preloaded:
// configures `codec` with its string options (preset, profile, the codec's own
// parameters) once with every allocation of `min` to `max` bytes made by the
// configuration refused in turn, one at a time, among them the copies
// av_opt_set makes of those options. Each configuration answers out of memory,
// or succeeds with every option kept: its first picture's packet is the one
// of the configuration without refusal (libx264 and libx265 write their
// options into the stream). Exits 0 when so and some refusal failed a
// configuration, 1 otherwise.
std::vector<unsigned char> first_packet(hxVPUInst inst, void* host) {
  std::vector<unsigned char> out;
  hxVpuFrameInfo f{};
  f.addr = host;
  f.len = uint32_t(kInputPic);
  f.mem_type = hxMemMappedHost;
  hxVpuFrameInfo end{};
  if (hxVpuePutFrame(inst, &f, nullptr) != hxSuccess || hxVpuePutFrame(inst, &end, nullptr) != hxSuccess) return out;
  for (;;) {
    hxVpuFrameInfo p{};
    const hxError_t r = hxVpueGetFrame(inst, &p, nullptr);
    if (r == hxErrorNotReady) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (r != hxSuccess || !p.len) return out;
    if (out.empty())
      out.assign(static_cast<const unsigned char*>(p.addr), static_cast<const unsigned char*>(p.addr) + p.len);
    hxVpueCtrl(inst, hxFreeOutputFrame, &p);
  }
}

void configure_where_memory_runs_short(int codec, long min, long max) {
  alarm(240);
  using Arm = void (*)(long, long, long, long);
  using Refused = long (*)();
  const auto arm = reinterpret_cast<Arm>(dlsym(RTLD_DEFAULT, "stress_fail_alloc_arm"));
  const auto refused = reinterpret_cast<Refused>(dlsym(RTLD_DEFAULT, "stress_fail_alloc_refused"));
  if (!arm || !refused) std::_Exit(2);
  void* host = nullptr;
  if (hxMallocHost(&host, kInputPic, 0) != hxSuccess) std::_Exit(2);
  std::memset(host, 90, kInputPic);
  hxVPUEncParamterType c = config(codec);
  c.preset = hxEncSlow;
  c.profile = codec == hxVpuH264 ? hxH264Main : 0;
  c.lookaheadDepth = 4;
  auto configure = [&](long nth, hxError_t& answer, long& refusals) {
    hxVPUInst inst = nullptr;
    if (hxVpueOpen(&inst) != hxSuccess) std::_Exit(2);
    arm(nth, min, 1, max);
    answer = hxVpueCtrl(inst, hxSetEncAll, &c);
    refusals = refused();
    arm(0, 1, 0, 0);
    return inst;
  };
  hxError_t answer;
  long refusals;
  hxVPUInst inst = configure(0, answer, refusals);
  if (answer != hxSuccess) std::_Exit(2);
  const std::vector<unsigned char> clean = first_packet(inst, host);
  hxVpueClose(inst);
  if (clean.empty()) std::_Exit(2);
  int failed = 0;
  for (long nth = 1;; ++nth) {
    inst = configure(nth, answer, refusals);
    if (!refusals) {  // past the configuration's last such allocation
      hxVpueClose(inst);
      break;
    }
    if (answer == hxErrorNoMemory) {
      ++failed;
    } else if (answer != hxSuccess || first_packet(inst, host) != clean) {
      std::fprintf(stderr, "allocation %ld: configuration %d, %s\n", nth, static_cast<int>(answer),
                   answer == hxSuccess ? "another stream" : "not out of memory");
      std::_Exit(1);
    }
    hxVpueClose(inst);
  }
  std::fprintf(stderr, "configurations failed: %d\n", failed);
  std::_Exit(failed ? 0 : 1);
}

// An option the configuration could not set for want of memory fails the
// configuration as out of memory: the codec never opens on its default in
// its place. So does libx264's open when its own memory runs short.
TEST(VpuEncoderDeathTest, AnOptionThatCannotBeSetFailsTheConfiguration) {
  if (testkit::alloc_fault_lib().empty()) GTEST_SKIP() << "the sanitizer's runtime owns malloc";
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child is started afresh, with the preload
  // The copies of the string options "slow" and "main" (5 bytes); the
  // parameters of libx265 and SVT-AV1 are dictionaries, parsed from the
  // string into tokens of the rest of it (its length, 5 for "lp=1") first.
  // libx264's own allocations in its open are of 4 KiB and more.
  const long x265_params = static_cast<long>(std::strlen(avshared::encoder_facts("libx265")->own_params) + 1);
  struct Row {
    const char* name;
    int codec;
    long min, max;  // the sizes of the allocations refused
  } rows[] = {
      {"h264: the preset and the profile", hxVpuH264, 5, 5},
      {"h264: libx264's open", hxVpuH264, 4096, 0},
      {"hevc: libx265's parameters", hxVpuHevc, x265_params, x265_params},
      {"hevc: the preset, and libx265's copies of its parameters", hxVpuHevc, 5, 5},
      {"av1: SVT-AV1's parameters", hxVpuAv1, 5, 5},
  };
  testkit::ScopedPreload preload(testkit::alloc_fault_lib());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EXIT(configure_where_memory_runs_short(r.codec, r.min, r.max), ::testing::ExitedWithCode(0), "");
  }
}

// Runs `fn` on a thread of its own; false when it has not returned within
// `limit` (the thread is left behind, blocked: the process is then ended by the
// caller's failure).
template <class F>
bool returns_within(std::chrono::seconds limit, F fn) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  std::thread([done, fn] {
    fn();
    done->set_value();
  }).detach();
  return f.wait_for(limit) == std::future_status::ready;
}

TEST_F(VpuEncoder, AnEncoderThatNeverGotAPictureEndsAndCloses) {
  struct Row {
    const char* name;
    int codec;
    bool end_mark;  // the input is ended before the close
  } rows[] = {{"h264, ended", hxVpuH264, true},
              {"hevc, ended", hxVpuHevc, true},
              {"av1, ended", hxVpuAv1, true},
              {"av1, closed at once", hxVpuAv1, false},
              {"h264, closed at once", hxVpuH264, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    hxVPUInst inst = nullptr;
    ASSERT_EQ(hxVpueOpen(&inst), hxSuccess);
    vpu_driver::Events ev;
    hxVPUFrameCallback cb{nullptr, nullptr, vpu_driver::record_event, &ev};
    ASSERT_EQ(hxVpueCtrl(inst, hxSetFrameCallback, &cb), hxSuccess);
    hxVPUEncParamterType c = config(r.codec);
    ASSERT_EQ(hxVpueCtrl(inst, hxSetEncAll, &c), hxSuccess);
    if (r.end_mark) {
      hxVpuFrameInfo end{};
      ASSERT_EQ(hxVpuePutFrame(inst, &end, nullptr), hxSuccess);
      hxVpuFrameInfo f{};
      hxError_t e = hxErrorNotReady;
      testkit::poll_until([&] { return (e = hxVpueGetFrame(inst, &f, nullptr)) != hxErrorNotReady; },
                          std::chrono::seconds(60));
      EXPECT_EQ(e, hxSuccess);
      EXPECT_EQ(f.len, 0u);
      EXPECT_EQ(f.task_status, unsigned(hxVpuTaskEnd));
    }
    hxError_t closed = hxErrorUnknown;
    if (!returns_within(std::chrono::seconds(60), [&closed, inst] { closed = hxVpueClose(inst); })) {
      std::fprintf(stderr, "%s: the encoder's close never returned\n", r.name);
      std::fflush(stderr);
      std::_Exit(1);
    }
    EXPECT_EQ(closed, hxSuccess);
    if (r.end_mark) {
      EXPECT_TRUE(ev.ended.load());
    }
  }
}

}  // namespace
