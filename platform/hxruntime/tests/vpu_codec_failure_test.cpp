// A codec whose call failed for memory is not called again: each encoder of
// the engine under real refusals of allocation (the allocation-failure
// preload), its FFmpeg calls watched (testkit/codec_calls.h).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "avshared/codec_facts.h"
#include "hx/hx_video.h"
#include "testkit/codec_calls.h"
#include "testkit/media.h"
#include "testkit/preload.h"
#include "vpu_driver.h"

namespace {

constexpr uint32_t kW = 320, kH = 240;
constexpr size_t kPic = kW * kH * 3 / 2;
constexpr int kPictures = 4;  // after the first, which opens the codec

bool failed_for_memory(const AVCodec* codec, int rc) {
  return avshared::after_call(codec, rc) != avshared::AfterCall::kCallAgain;
}

std::atomic<int> g_out_of_memory{0};  // the error action's reports of 10007
std::atomic<int> g_other{0};          // and of any other code

int error_seen(void* p) {
  const int code = static_cast<hxVPUDecodeErrorParameter*>(p)->err_code;
  (code == hxErrorNoMemory ? g_out_of_memory : g_other).fetch_add(1);
  return 0;
}

// An instance (decoder or encoder, by its calls) in synchronous mode, with
// the error action and the configuration `config`.
hxVPUInst open_sync(hxError_t (*open)(hxVPUInst*), hxError_t (*ctrl)(hxVPUInst, hxVPUControlType, void*),
                    hxVPUControlType set_all, void* config, hxVPUDecodeErrorParameter& err) {
  hxVPUInst inst = nullptr;
  if (open(&inst) != hxSuccess) std::_Exit(2);
  err = {inst, 0};
  hxVPUSpecialCallback action{hxVPUDecodeErrorCb, error_seen, &err};
  int32_t sync = 1;
  if (ctrl(inst, hxSetActionCallBack, &action) != hxSuccess || ctrl(inst, hxCodecSync, &sync) != hxSuccess ||
      ctrl(inst, set_all, config) != hxSuccess)
    std::_Exit(2);
  return inst;
}

// One encoder in synchronous mode (a picture is encoded when its submission
// returns): its first picture encoded, then the nth allocation of at most
// `max_bytes` (0: any) from there on refused, the other pictures and the end
// given, its packets taken to the end. Returns the allocations refused (0:
// none was left to refuse).
long encode_with_a_refusal(int codec, long nth, long max_bytes, void* host) {
  hxVPUEncParamterType c = vpu_driver::encoder_config(codec, kW, kH);
  c.preset = hxEncFaster;
  hxVPUDecodeErrorParameter err{};
  const hxVPUInst inst = open_sync(hxVpueOpen, hxVpueCtrl, hxSetEncAll, &c, err);
  hxVpuFrameInfo f{};
  f.addr = host;
  f.len = uint32_t(kPic);
  f.mem_type = hxMemMappedHost;
  if (hxVpuePutFrame(inst, &f, nullptr) != hxSuccess) std::_Exit(2);  // opens SVT-AV1
  testkit::refuse_allocation(nth, max_bytes);
  for (int i = 0; i < kPictures; ++i) {
    std::memset(host, 30 + 40 * i, kPic / 2);
    hxVpuePutFrame(inst, &f, nullptr);  // a refusal of the copy answers 10007
  }
  hxVpuFrameInfo end{};
  hxVpuePutFrame(inst, &end, nullptr);
  for (;;) {
    hxVpuFrameInfo p{};
    const hxError_t r = hxVpueGetFrame(inst, &p, nullptr);
    if (r == hxErrorNotReady) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (r != hxSuccess || !p.len) break;
    hxVpueCtrl(inst, hxFreeOutputFrame, &p);
  }
  const long refused = testkit::allocations_refused();
  testkit::refuse_allocation(0);
  hxVpueClose(inst);
  return refused;
}

// One decoder in synchronous mode with engine-owned buffers: the stream's
// first packet decoded, then the nth allocation of at most `max_bytes` from
// there on refused, the rest of the stream in packets of `chunk` bytes and
// the end given, its pictures taken to the end.
long decode_with_a_refusal(int codec, const std::vector<unsigned char>& stream, size_t chunk, long nth,
                           long max_bytes) {
  hxVPUDecParameterType c{};
  c.code_type = codec;
  c.pp_planar_flag = hxDecPpPlanarNv12;
  c.padding_pixfmt = hxFormatNone;
  c.output_dma_copy = 1;
  hxVPUDecodeErrorParameter err{};
  const hxVPUInst inst = open_sync(hxVpudOpen, hxVpudCtrl, hxSetDecAll, &c, err);
  std::atomic<bool> ended{false};
  std::thread taker([&] {  // the pictures taken as they come: a picture waits for its buffer's return
    while (!ended) {
      hxVpuFrameInfo f{};
      const hxError_t r = hxVpudGetFrame(inst, &f, nullptr);
      if (r == hxSuccess && f.len) {
        hxVpudCtrl(inst, hxFreeOutputFrame, &f);
      } else if (r == hxSuccess && f.task_status == hxVpuTaskEnd) {
        ended = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });
  for (size_t off = 0; off < stream.size(); off += chunk) {
    if (off == chunk) testkit::refuse_allocation(nth, max_bytes);
    hxVpuFrameInfo f{};
    f.addr = const_cast<unsigned char*>(stream.data() + off);
    f.len = static_cast<uint32_t>(std::min(chunk, stream.size() - off));
    hxVpudPutFrame(inst, &f, nullptr);  // a refusal of the copy answers 10007
  }
  hxVpudCtrl(inst, hxStopCodecWhenFinish, nullptr);
  taker.join();
  const long refused = testkit::allocations_refused();
  testkit::refuse_allocation(0);
  hxVpudClose(inst);
  return refused;
}

// Walks the refusal over the allocations of the encode, one step each, to
// the last one (`whole`) or to the first step in which a call of the codec
// failed for memory. Exits 0 when no codec was called again after a call of
// it failed for memory, and some call did fail so; 1 otherwise. A hang dies
// of the alarm.
void walk(int codec, const char* decode, long max_bytes, bool whole) {
  alarm(240);
  testkit::watch_codec_calls(failed_for_memory);
  void* host = nullptr;
  if (hxMallocHost(&host, kPic, 0) != hxSuccess) std::_Exit(2);
  std::memset(host, 100, kPic);
  std::vector<unsigned char> stream;
  size_t chunk = 4096;
  if (decode) {
    stream = testkit::read_file(testkit::media(decode));
    if (codec == hxVpuJpeg) {  // one picture a packet, five times
      chunk = stream.size();
      for (int i = 0; i < 4; ++i) stream.insert(stream.end(), stream.begin(), stream.begin() + chunk);
    }
  }
  auto step = [&](long nth) {
    return decode ? decode_with_a_refusal(codec, stream, chunk, nth, max_bytes)
                  : encode_with_a_refusal(codec, nth, max_bytes, host);
  };
  long steps = 0;
  for (long nth = 1; step(nth) > 0; ++nth) {
    ++steps;
    if (!whole && testkit::codec_calls().failed) break;
  }
  const testkit::CodecCalls seen = testkit::codec_calls();
  std::fprintf(stderr,
               "%ld steps; codec calls %ld, failed for memory %ld, called again after %ld (%s); error action 10007 "
               "%d, other %d\n",
               steps, seen.calls, seen.failed, seen.after_failure, seen.called_again.c_str(), g_out_of_memory.load(),
               g_other.load());
  std::_Exit(seen.failed > 0 && seen.after_failure == 0 ? 0 : 1);
}

// Each codec of the engine's encoder and decoder, its allocations refused one
// at a time from its second picture (or packet) on: a call of the codec that
// failed for memory is the last call it gets (libx265 is not closed either),
// the pictures after it answer out of memory, and every run ends. libx265 and
// SVT-AV1 are walked only to their first such call: a refusal of their own
// threads' allocations further on ends them inside the library (a null
// pointer followed), SVT-AV1's also among its allocations above 64 bytes, or
// leaves them waiting for ever. FFmpeg's H.264 and HEVC decoders are not
// walked: a refused allocation there costs a slice, concealed, and a call
// that fails for memory comes only after minutes of walking.
TEST(VpuCodecDeathTest, ACodecWhoseCallFailedForMemoryIsNotCalledAgain) {
  if (testkit::alloc_fault_lib().empty()) GTEST_SKIP() << "the sanitizer's runtime owns malloc";
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child is started afresh, with the preload
  TESTKIT_REQUIRE_MEDIA();
  struct Row {
    const char* name;
    int codec;
    const char* decode;  // the stream decoded; null: an encoder
    long max_bytes;      // the allocations refused: of at most this size (0: any)
    bool whole;          // every allocation, or to the first failed call
  } rows[] = {
      {"encoder H.264 (libx264)", hxVpuH264, nullptr, 0, true},
      {"encoder HEVC (libx265)", hxVpuHevc, nullptr, 0, false},
      {"encoder AV1 (SVT-AV1)", hxVpuAv1, nullptr, 64, false},
      {"encoder JPEG (FFmpeg's)", hxVpuJpeg, nullptr, 0, true},
      {"decoder AV1 (dav1d)", hxVpuAv1, "clip.ivf", 0, false},
      {"decoder JPEG", hxVpuJpeg, "jpeg/p420.jpg", 0, true},
  };
  testkit::ScopedPreload preload(testkit::alloc_fault_lib());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EXIT(walk(r.codec, r.decode, r.max_bytes, r.whole), ::testing::ExitedWithCode(0), "");
  }
}

// Child of the test below: the decoder's configuration (hxSetDecAll, which
// makes and opens its codec) with the nth of its allocations refused, in
// step n, to the first step that refuses none. Exits 0 when every step
// answered success or out of memory (10007), and some answered 10007; 1
// otherwise (a refusal inside the codec's open told as a codec the engine
// does not offer, say).
void configure_with_refusals(int codec) {
  alarm(240);
  long steps = 0, out_of_memory = 0, other = 0;
  std::string others;
  for (long nth = 1;; ++nth) {
    hxVPUInst inst = nullptr;
    if (hxVpudOpen(&inst) != hxSuccess) std::_Exit(2);
    hxVPUDecParameterType c{};
    c.code_type = codec;
    c.pp_planar_flag = hxDecPpPlanarNv12;
    c.padding_pixfmt = hxFormatNone;
    testkit::refuse_allocation(nth);
    const hxError_t r = hxVpudCtrl(inst, hxSetDecAll, &c);
    const long refused = testkit::allocations_refused();
    testkit::refuse_allocation(0);
    hxVpudClose(inst);
    if (refused == 0) {
      if (r != hxSuccess) std::_Exit(2);  // nothing refused: the configuration must stand
      break;
    }
    ++steps;
    if (r == hxErrorNoMemory) {
      ++out_of_memory;
    } else if (r != hxSuccess) {
      ++other;
      others += " " + std::to_string(nth) + ":" + std::to_string(r);
    }
  }
  std::fprintf(stderr, "%ld steps; out of memory %ld, other answers %ld (step:answer%s)\n", steps, out_of_memory, other,
               others.c_str());
  std::_Exit(out_of_memory > 0 && other == 0 ? 0 : 1);
}

// A decoder's configuration short of memory, anywhere in it (the codec's
// context, its open, the parser), answers out of memory, never a codec the
// engine does not offer: each allocation of hxSetDecAll refused in turn, for
// each codec of the engine's decoder.
TEST(VpuCodecDeathTest, ADecoderConfigurationShortOfMemoryAnswersOutOfMemory) {
  if (testkit::alloc_fault_lib().empty()) GTEST_SKIP() << "the sanitizer's runtime owns malloc";
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child is started afresh, with the preload
  struct Row {
    const char* name;
    int codec;
  } rows[] = {
      {"H.264", hxVpuH264},
      {"HEVC", hxVpuHevc},
      {"AV1 (dav1d)", hxVpuAv1},
      {"JPEG", hxVpuJpeg},
  };
  testkit::ScopedPreload preload(testkit::alloc_fault_lib());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EXIT(configure_with_refusals(r.codec), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
