// The video decoder: output bit-exact against the ffmpeg tool, and the
// contract of the buffer protocol, the end, the stop, the picture limit,
// blocking and non-blocking input, injected faults and engine-owned buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "hx/hx_jpeg.h"
#include "hx/hx_testing.h"
#include "hx/hx_video.h"
#include "hx/hx_video_testing.h"
#include "media.h"
#include "testkit/media.h"
#include "testkit/refuse_new.h"
#include "testkit/wait.h"
#include "vpu_driver.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace {

using vpu_driver::decode_all;
using vpu_driver::DecodeOptions;

constexpr size_t kPic = 320 * 240 * 3 / 2;

class VpuDecoder : public hxtest::VideoEngineTest {};

TEST_F(VpuDecoder, BitExactAgainstTheFfmpegTool) {
  TESTKIT_REQUIRE_MEDIA();
  struct Row {
    const char* file;
    int codec;
    const char* decoder;
    int format;
    const char* pixfmt;
    size_t chunk;
    int frames = 30;
    size_t picture = kPic;
  } rows[] = {
      {"clip.h264", hxVpuH264, "h264", hxDecPpPlanarNv12, "nv12", 4u << 20},
      {"clip.h264", hxVpuH264, "h264", hxDecPpPlanarYuv420, "yuv420p", 997},
      {"clip.hevc", hxVpuHevc, "hevc", hxDecPpPlanarNv12, "nv12", 4u << 20},
      {"clip.hevc", hxVpuHevc, "hevc", hxDecPpPlanarYuv420, "yuv420p", 4096},
      {"clip.ivf", hxVpuAv1, "libdav1d", hxDecPpPlanarNv12, "nv12", 4u << 20},
      {"clip.ivf", hxVpuAv1, "libdav1d", hxDecPpPlanarYuv420, "yuv420p", 1000},
      // Packets of a few bytes: the parser reads ahead past each one.
      {"ve_still.h264", hxVpuH264, "h264", hxDecPpPlanarNv12, "nv12", 4u << 20},
      {"ve_still.h264", hxVpuH264, "h264", hxDecPpPlanarNv12, "nv12", 7},
      {"ve_2x2.h264", hxVpuH264, "h264", hxDecPpPlanarNv12, "nv12", 4u << 20, 10, 6},
      {"ve_2x2.h264", hxVpuH264, "h264", hxDecPpPlanarYuv420, "yuv420p", 5, 10, 6},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.file) + " " + r.pixfmt + " chunk " + std::to_string(r.chunk));
    const std::string path = testkit::media(r.file);
    const auto ref = hxtest::run_tool("ffmpeg -nostdin -v error -c:v " + std::string(r.decoder) + " -i " + path +
                                      " -pix_fmt " + r.pixfmt + " -f rawvideo -");
    ASSERT_EQ(ref.size(), size_t(r.frames) * r.picture);
    DecodeOptions o;
    o.codec = r.codec;
    o.format = r.format;
    o.chunk = r.chunk;
    hxError_t status;
    int frames = 0;
    const auto out = decode_all(testkit::read_file(path), o, status, frames);
    EXPECT_EQ(status, hxSuccess);
    EXPECT_EQ(frames, r.frames);
    ASSERT_EQ(out.size(), ref.size());
    EXPECT_TRUE(out == ref);
  }
}

// A picture the engine converts keeps the stream's range, as a 4:2:0 picture
// copied as it is does: a full-range grey stream's samples as they are with
// neutral chroma (FFmpeg's own grey-to-4:2:0 conversion of full range writes
// its chroma as 0, so the luma is judged against ffmpeg's grey pictures),
// and a full-range 10-bit stream's depth reduced as full range.
TEST_F(VpuDecoder, ConvertedPicturesKeepTheStreamsRange) {
  TESTKIT_REQUIRE_MEDIA();
  struct Row {
    const char* file;
    int codec;
    int format;
    bool grey;           // else ffmpeg's 4:2:0 of the stream in its range
    const char* pixfmt;  // ffmpeg's of the stream
  } rows[] = {
      {"cm_grey.hevc", hxVpuHevc, hxDecPpPlanarNv12, true, "gray"},
      {"cm_grey.hevc", hxVpuHevc, hxDecPpPlanarYuv420, true, "gray"},
      {"cm_grey10.h264", hxVpuH264, hxDecPpPlanarYuv420, false, "yuv420p"},
  };
  const size_t luma = 64 * 64, picture = luma * 3 / 2;
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.file) + (r.format == hxDecPpPlanarNv12 ? " nv12" : " yuv420p"));
    const std::string path = testkit::media(r.file);
    std::vector<unsigned char> ref = hxtest::run_tool(
        "ffmpeg -nostdin -v error -i " + path + " -vf scale=out_range=full -pix_fmt " + r.pixfmt + " -f rawvideo -");
    if (r.grey) {
      std::vector<unsigned char> pictures;
      for (size_t at = 0; at + luma <= ref.size(); at += luma) {
        pictures.insert(pictures.end(), ref.begin() + static_cast<long>(at),
                        ref.begin() + static_cast<long>(at + luma));
        pictures.insert(pictures.end(), picture - luma, 128);
      }
      ref = pictures;
    }
    ASSERT_EQ(ref.size(), 4 * picture);
    DecodeOptions o;
    o.codec = r.codec;
    o.format = r.format;
    hxError_t status;
    int frames = 0;
    const auto out = decode_all(testkit::read_file(path), o, status, frames);
    EXPECT_EQ(status, hxSuccess);
    EXPECT_EQ(frames, 4);
    ASSERT_EQ(out.size(), ref.size());
    size_t first = 0;
    while (first < out.size() && out[first] == ref[first]) ++first;
    EXPECT_EQ(first, out.size()) << "byte " << first << ": " << int(out[first]) << ", ffmpeg's " << int(ref[first]);
  }
}

TEST_F(VpuDecoder, IvfStreamWithTheFileHeaderRepeated) {
  TESTKIT_REQUIRE_MEDIA();
  // Looping over the file, as a stress run does, submits the file header again.
  auto ivf = testkit::read_file(testkit::media("clip.ivf"));
  auto twice = ivf;
  twice.insert(twice.end(), ivf.begin(), ivf.end());
  DecodeOptions o;
  o.codec = hxVpuAv1;
  o.chunk = 777;
  hxError_t status;
  int frames = 0;
  const auto out = decode_all(twice, o, status, frames);
  EXPECT_EQ(status, hxSuccess);
  EXPECT_EQ(frames, 60);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 30 * kPic, out.begin() + 30 * kPic));
}

TEST_F(VpuDecoder, BufferRequestAndHandOver) {
  TESTKIT_REQUIRE_MEDIA();
  vpu_driver::Events ev;
  DecodeOptions o;
  o.probe_in_callback = true;
  hxError_t status;
  int frames = 0;
  decode_all(testkit::read_file(testkit::media("clip.h264")), o, status, frames, &ev);
  EXPECT_EQ(status, hxSuccess);
  EXPECT_EQ(frames, 30);
  std::lock_guard<std::mutex> lk(ev.mu);
  int requests = 0;
  for (const auto& f : ev.seen)
    if (f.len == 0 && f.task_status == hxVpuTaskPendingForBuffer) {
      ++requests;
      EXPECT_EQ(f.buff_len, kPic);
    }
  EXPECT_GE(requests, 1);
  // The first request was already visible to GetFrame when its event came.
  ASSERT_EQ(ev.get_in_callback.size(), 1u);
  EXPECT_EQ(ev.get_in_callback[0], hxErrorNoHbmMemory);
  // The end event comes last, once.
  ASSERT_FALSE(ev.seen.empty());
  EXPECT_EQ(ev.seen.back().task_status, unsigned(hxVpuTaskEnd));
  EXPECT_EQ(ev.pictures.load(), 30);
}

// One decoder, configured, for the contract cases below.
struct Dec {
  explicit Dec(uint32_t pic_num = 0, bool engine = false, int codec = hxVpuH264) {
    EXPECT_EQ(hxVpudOpen(&inst), hxSuccess);
    hxVPUFrameCallback cb{nullptr, nullptr, vpu_driver::record_event, &ev};
    EXPECT_EQ(hxVpudCtrl(inst, hxSetFrameCallback, &cb), hxSuccess);
    hxVPUDecParameterType cfg{};
    cfg.code_type = codec;
    cfg.pp_planar_flag = hxDecPpPlanarNv12;
    cfg.pic_num = pic_num;
    cfg.padding_pixfmt = hxFormatNone;
    cfg.output_dma_copy = engine;
    EXPECT_EQ(hxVpudCtrl(inst, hxSetDecAll, &cfg), hxSuccess);
  }
  ~Dec() {
    EXPECT_EQ(hxVpudClose(inst), hxSuccess);
    for (void* b : buffers) hxFree(b);
  }
  hxError_t put(const std::vector<unsigned char>& d, size_t off, size_t len) {
    hxVpuFrameInfo f{};
    f.addr = const_cast<unsigned char*>(d.data() + off);
    f.len = static_cast<uint32_t>(len);
    return hxVpudPutFrame(inst, &f, nullptr);
  }
  hxError_t hand(size_t bytes) {
    void* b = nullptr;
    hxMallocManaged(&b, bytes, 1);
    buffers.push_back(b);
    hxVpuUserData u{b, static_cast<uint32_t>(bytes), hxVpuDeviceMemory};
    return hxVpudPutFrame(inst, nullptr, &u);
  }
  // Polls GetFrame until `pred` holds for a result (bounded only to end a
  // broken run: a loaded machine may take many times the usual time).
  template <class P>
  bool until(P pred, hxVpuFrameInfo& f, hxError_t& e) {
    return testkit::poll_until(
        [&] {
          f = {};
          e = hxVpudGetFrame(inst, &f, nullptr);
          return pred(e, f);
        },
        std::chrono::seconds(60));
  }
  hxVPUInst inst = nullptr;
  vpu_driver::Events ev;
  std::vector<void*> buffers;
};

// The clauses of the decoder's contract, one test each, on the generated clip.
// Calls whose memory cannot be had answer the engine's out-of-memory code,
// 10007; the instance goes on with its next input, and ends.
TEST_F(VpuDecoder, CallsWithoutMemoryAnswerTheOutOfMemoryCode) {
  hxVPUInst refused = nullptr;
  hxError_t opened;
  {
    testkit::RefuseNew refuse;  // every operator new fails
    opened = hxVpudOpen(&refused);
  }
  EXPECT_EQ(opened, hxErrorNoMemory);
  EXPECT_EQ(refused, nullptr);
  Dec d;
  const std::vector<unsigned char> packet(size_t(4) << 20, 0);  // its copy is a large allocation
  hxError_t put;
  {
    testkit::RefuseNew refuse(size_t(1) << 20);
    put = d.put(packet, 0, packet.size());
  }
  EXPECT_EQ(put, hxErrorNoMemory);
  EXPECT_EQ(d.put(packet, 0, 4096), hxSuccess);
  ASSERT_EQ(hxVpudCtrl(d.inst, hxStopCodecWhenFinish, nullptr), hxSuccess);
  hxVpuFrameInfo f{};
  hxError_t e = hxSuccess;
  EXPECT_TRUE(d.until([](hxError_t st, const hxVpuFrameInfo& fi) { return st == hxSuccess && fi.task_status; }, f, e));
  EXPECT_EQ(f.task_status, unsigned(hxVpuTaskEnd));
}

class VpuDecoderContract : public VpuDecoder {
 protected:
  void SetUp() override {
    VpuDecoder::SetUp();
    TESTKIT_REQUIRE_MEDIA();
    clip = testkit::read_file(testkit::media("clip.h264"));
  }
  static bool request(hxError_t e, const hxVpuFrameInfo&) { return e == hxErrorNoHbmMemory; }
  static bool picture(hxError_t e, const hxVpuFrameInfo& f) { return e == hxSuccess && f.len > 0; }
  static bool end(hxError_t e, const hxVpuFrameInfo& f) { return e == hxSuccess && f.task_status == hxVpuTaskEnd; }
  std::vector<unsigned char> clip;
  hxVpuFrameInfo f{};
  hxError_t e = hxSuccess;
};

// A buffer smaller than the request is refused; the right one is filled.
TEST_F(VpuDecoderContract, ASmallerBufferIsRefusedAndTheRightOneFilled) {
  Dec d;
  ASSERT_EQ(d.put(clip, 0, clip.size()), hxSuccess);
  ASSERT_TRUE(d.until(request, f, e));
  EXPECT_EQ(f.buff_len, kPic);
  EXPECT_EQ(f.task_status, unsigned(hxVpuTaskPendingForBuffer));
  EXPECT_EQ(d.hand(kPic - 1), hxErrorVpuOutOfBounds);
  EXPECT_EQ(d.hand(kPic), hxSuccess);
  ASSERT_TRUE(d.until(picture, f, e));
  EXPECT_EQ(f.pic_num, 1u);
  EXPECT_EQ(f.Width, 320u);
  EXPECT_EQ(f.PixelFormat, hxEncYuv420SemiPlanar);
  EXPECT_EQ(f.stride[0], 320u);
  EXPECT_EQ(hxVpudCtrl(d.inst, hxFreeOutputFrame, &f), hxSuccess);
  EXPECT_EQ(hxVpudCtrl(d.inst, hxFreeOutputFrame, &f), hxErrorInvalidValue);  // once only
  EXPECT_EQ(hxVpudCtrl(d.inst, hxStopImmediately, nullptr), hxSuccess);
}

// The picture limit, then a sticky end; calls after the end.
TEST_F(VpuDecoderContract, PictureLimitThenAStickyEnd) {
  Dec d(3);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(d.hand(kPic), hxSuccess);
  ASSERT_EQ(d.put(clip, 0, clip.size()), hxSuccess);
  uint32_t last = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(d.until(picture, f, e));
    EXPECT_EQ(f.pic_num, last + 1);
    last = f.pic_num;
    hxVpudCtrl(d.inst, hxFreeOutputFrame, &f);
  }
  ASSERT_TRUE(d.until(end, f, e));
  for (int i = 0; i < 2; ++i) {  // sticky
    ASSERT_EQ(hxVpudGetFrame(d.inst, &f, nullptr), hxSuccess);
    EXPECT_EQ(f.len, 0u);
    EXPECT_EQ(f.task_status, unsigned(hxVpuTaskEnd));
  }
  EXPECT_EQ(d.put(clip, 0, 100), hxErrorVpuTaskEnded);
  EXPECT_EQ(hxVpudCtrl(d.inst, hxStopCodecWhenFinish, nullptr), hxSuccess);
  EXPECT_EQ(hxVpudCtrl(d.inst, hxStopCodecWhenFinish, nullptr), hxSuccess);
  EXPECT_EQ(hxVpudCtrl(d.inst, hxStopImmediately, nullptr), hxSuccess);
}

// A stop: bit 256, then the end.
TEST_F(VpuDecoderContract, StopIsBit256ThenTheEnd) {
  Dec d;
  ASSERT_EQ(d.put(clip, 0, clip.size()), hxSuccess);
  ASSERT_TRUE(d.until(request, f, e));
  ASSERT_EQ(hxVpudCtrl(d.inst, hxStopImmediately, nullptr), hxSuccess);
  ASSERT_TRUE(d.until(end, f, e));
  // GetFrame sees the end before its event has been announced.
  testkit::poll_until([&] { return d.ev.ended.load(); }, std::chrono::seconds(60));
  EXPECT_TRUE(d.ev.ended.load());
  std::lock_guard<std::mutex> lk(d.ev.mu);
  ASSERT_GE(d.ev.seen.size(), 2u);
  EXPECT_EQ(d.ev.seen[d.ev.seen.size() - 2].task_status, unsigned(hxVpuTaskStartStopImmediately));
  EXPECT_EQ(d.ev.seen.back().task_status, unsigned(hxVpuTaskEnd));
}

// Non-blocking input is busy when the queue is full; blocking input waits.
TEST_F(VpuDecoderContract, NonBlockingInputIsBusyWhenTheQueueIsFull) {
  Dec d;
  ASSERT_EQ(hxVpudCtrl(d.inst, hxSetNoneBlockMode, nullptr), hxSuccess);
  hxError_t last = hxSuccess;
  for (int i = 0; i < 64 && last == hxSuccess; ++i) last = d.put(clip, 0, clip.size());
  EXPECT_EQ(last, hxErrorVpuBusy);
  EXPECT_EQ(hxVpudCtrl(d.inst, hxStopImmediately, nullptr), hxSuccess);
}

TEST_F(VpuDecoderContract, BlockingInputWaitsUntilAStop) {
  Dec d;
  std::atomic<bool> returned{false};
  std::thread t([&] {
    for (int i = 0; i < 8; ++i) d.put(clip, 0, clip.size());
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned.load());  // held back: no buffer, the queue is full
  ASSERT_EQ(hxVpudCtrl(d.inst, hxStopImmediately, nullptr), hxSuccess);
  t.join();  // a stop releases the blocked submitter
  EXPECT_TRUE(returned.load());
}

// Engine-owned buffers: no request at all; device memory, copied back to the host.
TEST_F(VpuDecoderContract, EngineOwnedBuffersNeedNoRequest) {
  Dec d(0, true);
  ASSERT_EQ(d.put(clip, 0, clip.size()), hxSuccess);
  ASSERT_EQ(hxVpudCtrl(d.inst, hxStopCodecWhenFinish, nullptr), hxSuccess);
  int n = 0;
  std::vector<unsigned char> host(kPic);
  while (d.until([](hxError_t st, const hxVpuFrameInfo& fi) { return st != hxSuccess || fi.len || fi.task_status; }, f,
                 e)) {
    ASSERT_EQ(e, hxSuccess);
    if (!f.len) break;
    EXPECT_EQ(f.mem_type, unsigned(hxMemDevice));
    EXPECT_EQ(hxMemcpy(host.data(), f.addr, f.len, hxMemcpyDeviceToHost), hxSuccess);
    EXPECT_EQ(hxVpudCtrl(d.inst, hxFreeOutputFrame, &f), hxSuccess);
    ++n;
  }
  EXPECT_EQ(n, 30);
}

// A caller that never hands a buffer and asks again gets engine-owned buffers.
TEST_F(VpuDecoderContract, ACallerThatNeverHandsABufferGetsEngineOwnedOnes) {
  DecodeOptions o;
  o.hand_buffers = false;
  hxError_t status;
  int frames = 0;
  decode_all(clip, o, status, frames);
  EXPECT_EQ(status, hxSuccess);
  EXPECT_EQ(frames, 30);
}

TEST_F(VpuDecoder, PicturesThatGrowMidStreamNeverWaitForABufferNobodyGives) {
  TESTKIT_REQUIRE_MEDIA();
  // 15 pictures of 320x240, then 15 of 640x360. The caller owns two buffers
  // and hands them over again as soon as a picture is done, as a client with a
  // fixed buffer table does; it has none left when the larger request comes.
  // A caller slower than the decoder at the size change still holds both when
  // the 16th picture asks: it hands the 14th picture's buffer back only once
  // that request was made.
  struct Row {
    const char* name;
    bool engine;
    bool slow;
  } rows[] = {{"caller buffers", false, false},
              {"caller buffers, a caller slower than the decoder", false, true},
              {"engine-owned buffers", true, false}};
  auto asked_for_a_larger_buffer = [](vpu_driver::Events& ev) {
    std::lock_guard<std::mutex> lk(ev.mu);
    for (const hxVpuFrameInfo& seen : ev.seen)
      if (seen.len == 0 && (seen.task_status & hxVpuTaskPendingForBuffer) && seen.task_status != hxVpuTaskEnd &&
          seen.buff_len > kPic)
        return true;
    return false;
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto clip = testkit::read_file(testkit::media("ve_grow.hevc"));
    Dec d(0, r.engine, hxVpuHevc);
    for (int i = 0; i < (r.engine ? 0 : 2); ++i) ASSERT_EQ(d.hand(kPic), hxSuccess);
    ASSERT_EQ(d.put(clip, 0, clip.size()), hxSuccess);
    ASSERT_EQ(hxVpudCtrl(d.inst, hxStopCodecWhenFinish, nullptr), hxSuccess);
    hxVpuFrameInfo f;
    hxError_t e;
    int small = 0, large = 0;
    auto any = [](hxError_t st, const hxVpuFrameInfo& fi) { return st == hxSuccess && (fi.len || fi.task_status); };
    while (d.until(any, f, e) && f.len) {
      if (f.Width == 320 && f.Height == 240) ++small;
      if (f.Width == 640 && f.Height == 360) ++large;
      EXPECT_GE(f.buff_len, f.len);
      if (r.slow && small == 14 && large == 0) {
        EXPECT_TRUE(testkit::wait_for([&] { return asked_for_a_larger_buffer(d.ev); }, std::chrono::seconds(60),
                                      "the request for a larger buffer"));
      }
      // Handed over again; after the end (or engine-owned) given back.
      hxVpuUserData u{f.addr, f.buff_len, hxVpuDeviceMemory};
      if (r.engine || hxVpudPutFrame(d.inst, nullptr, &u) != hxSuccess) {
        EXPECT_EQ(hxVpudCtrl(d.inst, hxFreeOutputFrame, &f), hxSuccess);
      }
    }
    EXPECT_EQ(f.task_status, unsigned(hxVpuTaskEnd));
    EXPECT_EQ(small, 15);
    EXPECT_EQ(large, 15);
  }
}

TEST_F(VpuDecoder, RefusedConfigurationsAndInjectedFaults) {
  TESTKIT_REQUIRE_MEDIA();
  const auto clip = testkit::read_file(testkit::media("clip.h264"));
  {
    SCOPED_TRACE("AVS2 is not on this card");
    hxVPUInst inst;
    ASSERT_EQ(hxVpudOpen(&inst), hxSuccess);
    hxVPUDecParameterType cfg{};
    cfg.code_type = hxVpuAvs2;
    cfg.padding_pixfmt = hxFormatNone;
    EXPECT_EQ(hxVpudCtrl(inst, hxSetDecAll, &cfg), hxErrorVpuCodecUnsupported);
    hxVpuFrameInfo f{};
    f.addr = const_cast<unsigned char*>(clip.data());
    f.len = 100;
    EXPECT_EQ(hxVpudPutFrame(inst, &f, nullptr), hxErrorVpuNotConfigured);
    EXPECT_EQ(hxVpudClose(inst), hxSuccess);
    EXPECT_EQ(hxVpudClose(inst), hxErrorInvalidResourceHandle);
  }
  struct Row {
    const char* spec;
    int failingPut;  // which put fails (0: none)
  } rows[] = {{"hxVpudPutFrame:3", 3}, {"hxVpudPutFrame:1:10007", 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.spec);
    Dec d;
    ASSERT_EQ(hx::testing::set_faults(r.spec), hxSuccess);
    for (int i = 1; i <= 4; ++i) {
      const hxError_t e = d.put(clip, 0, 64);
      if (i == r.failingPut)
        EXPECT_NE(e, hxSuccess);
      else
        EXPECT_EQ(e, hxSuccess);
    }
    hx::testing::clear_faults();
    hxVpudCtrl(d.inst, hxStopImmediately, nullptr);
  }
  {
    SCOPED_TRACE("one control code alone");
    ASSERT_EQ(hx::testing::set_faults("hxVpudCtrl.14:1:10007"), hxSuccess);
    hxVPUInst inst;
    ASSERT_EQ(hxVpudOpen(&inst), hxSuccess);
    hxVPUFrameCallback cb{};
    EXPECT_EQ(hxVpudCtrl(inst, hxSetFrameCallback, &cb), hxSuccess);
    hxVPUDecParameterType cfg{};
    cfg.padding_pixfmt = hxFormatNone;
    EXPECT_EQ(hxVpudCtrl(inst, hxSetDecAll, &cfg), hxErrorNoMemory);
    EXPECT_EQ(hxVpudCtrl(inst, hxSetDecAll, &cfg), hxSuccess);
    EXPECT_EQ(hxVpudClose(inst), hxSuccess);
  }
  {
    SCOPED_TRACE("open and get");
    ASSERT_EQ(hx::testing::set_faults("hxVpudOpen:1;hxVpudGetFrame:1"), hxSuccess);
    hxVPUInst inst;
    EXPECT_EQ(hxVpudOpen(&inst), hxErrorUnknown);
    ASSERT_EQ(hxVpudOpen(&inst), hxSuccess);
    hxVpuFrameInfo f{};
    EXPECT_EQ(hxVpudGetFrame(inst, &f, nullptr), hxErrorUnknown);
    EXPECT_EQ(hxVpudClose(inst), hxSuccess);
  }
}

struct ErrorSeen {
  std::atomic<int> calls{0};
  hxVPUDecodeErrorParameter param{};
};
int onDecodeError(void* p) {
  auto* e = static_cast<hxVPUDecodeErrorParameter*>(p);
  static_cast<ErrorSeen*>(e->inst)->calls++;
  return 0;
}

TEST_F(VpuDecoder, EngineAllocationFailureAndCountersReachTheCaller) {
  TESTKIT_REQUIRE_MEDIA();
  const auto clip = testkit::read_file(testkit::media("clip.h264"));
  uint64_t before = 1;
  {
    Dec probe;
    ASSERT_EQ(hxVpudCtrl(probe.inst, hxGetFrameCounter, &before), hxSuccess);
  }
  ErrorSeen seen;
  seen.param.inst = &seen;
  ASSERT_EQ(hx::testing::set_faults("hxVpuAlloc:1"), hxSuccess);
  hx::testing::clear_trace();
  hx::testing::enable_trace(true);
  Dec d(0, true);
  hxVPUSpecialCallback cb{hxVPUDecodeErrorCb, onDecodeError, &seen.param};
  ASSERT_EQ(hxVpudCtrl(d.inst, hxSetActionCallBack, &cb), hxSuccess);
  // The clip goes in as many small packets: the input rate is packets over
  // the time since the first, and stays above zero however slow the run.
  constexpr size_t kChunk = 997;
  ASSERT_GT(clip.size(), 20 * kChunk);
  std::atomic<bool> fed{false};
  hxError_t putStatus = hxSuccess, finishStatus = hxErrorUnknown;
  std::thread feeder([&] {
    for (size_t off = 0; off < clip.size() && putStatus == hxSuccess; off += kChunk)
      putStatus = d.put(clip, off, std::min(kChunk, clip.size() - off));
    finishStatus = hxVpudCtrl(d.inst, hxStopCodecWhenFinish, nullptr);
    fed = true;
  });
  hxVpuFrameInfo f;
  hxError_t e;
  int n = 0;
  while (d.until([](hxError_t st, const hxVpuFrameInfo& fi) { return st != hxSuccess || fi.len || fi.task_status; }, f,
                 e) &&
         f.len) {
    ++n;
    hxVpudCtrl(d.inst, hxFreeOutputFrame, &f);
  }
  if (!fed) hxVpudCtrl(d.inst, hxStopImmediately, nullptr);  // a broken run: release the feeder
  feeder.join();
  EXPECT_EQ(putStatus, hxSuccess);
  EXPECT_EQ(finishStatus, hxSuccess);
  EXPECT_EQ(n, 29);  // the picture whose buffer could not be allocated is reported and dropped
  EXPECT_EQ(seen.calls.load(), 1);
  EXPECT_EQ(seen.param.err_code, hxErrorNoMemory);
  uint64_t after = 1;
  ASSERT_EQ(hxVpudCtrl(d.inst, hxGetFrameCounter, &after), hxSuccess);
  EXPECT_EQ(after - before, 29u);
  hxVPUFpsPerfInfo perf{};
  ASSERT_EQ(hxVpudCtrl(d.inst, hxGetPerformanceInfo, &perf), hxSuccess);
  EXPECT_GT(perf.out_fps_avg, 0);
  EXPECT_GT(perf.in_fps_avg, 0);
  // The engine's own buffers are journalled like the calls, the refused one
  // included, so a sweep of the trace's names reaches them.
  hx::testing::enable_trace(false);
  std::vector<int> allocs;
  for (const auto& r : hx::testing::trace_records())
    if (r.op == "hxVpuAlloc") allocs.push_back(r.status);
  ASSERT_GE(allocs.size(), 2u);
  EXPECT_EQ(allocs[0], hxErrorUnknown);
  EXPECT_EQ(allocs[1], hxSuccess);
  hx::testing::clear_trace();
}

// The H.264 stream `s` with damage of its own: the slice of picture `n`
// (1: the first) cut to half its length, or a slice naming a picture
// parameter set that does not exist added after the last picture.
enum class Edit { kNone, kCutSlice, kUndecodableSliceAtTheEnd };
std::vector<unsigned char> edited(std::vector<unsigned char> s, Edit edit, int n) {
  if (edit == Edit::kUndecodableSliceAtTheEnd) {
    // first_mb_in_slice 0, slice_type P, pic_parameter_set_id 31.
    const unsigned char nal[] = {0, 0, 0, 1, 0x41, 0xC1, 0x04};
    s.insert(s.end(), std::begin(nal), std::end(nal));
  } else if (edit == Edit::kCutSlice) {
    std::vector<size_t> starts;  // the first byte of each NAL unit
    for (size_t i = 0; i + 3 <= s.size(); ++i)
      if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) starts.push_back(i + 3);
    int slices = 0;
    for (size_t k = 0; k < starts.size(); ++k) {
      const int type = s[starts[k]] & 0x1f;
      if ((type != 1 && type != 5) || ++slices != n) continue;
      const size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
      const size_t mid = starts[k] + (end - starts[k]) / 2;
      s.erase(s.begin() + static_cast<std::ptrdiff_t>(mid), s.begin() + static_cast<std::ptrdiff_t>(end));
      break;
    }
  }
  return s;
}

// A picture the codec marks damaged (its decode-error flags, as after a slice
// it lost for want of memory) is delivered as decoded and reported through
// the decode-error action with the engine's code for data it could not
// decode; the pictures after it, those drained at the end of the input
// included, come out as before. So is a picture FFmpeg's H.264 decoder
// conceals and returns unmarked (a slice cut short, memory short inside a
// slice), known only by the error it logs; an error logged after the last
// picture fails the end of the input.
TEST_F(VpuDecoder, DamagedPicturesAreDeliveredAndReported) {
  TESTKIT_REQUIRE_MEDIA();
  struct Row {
    const char* label;
    const char* clip;
    int codec;
    uint64_t damaged;  // the picture marked (0: none)
    int pictures;
    int errors;
    Edit edit = Edit::kNone;  // damage in the stream itself, at picture `damaged`
    uint64_t logged = 0;      // an error logged before this picture (31: after the last)
  } rows[] = {
      {"H.264, picture 5 marked", "clip.h264", hxVpuH264, 5, 30, 1},
      {"HEVC, the last picture marked, drained at the end of the input", "clip.hevc", hxVpuHevc, 30, 30, 1},
      {"AV1, the first picture marked", "clip.ivf", hxVpuAv1, 1, 30, 1},
      {"H.264, no picture marked", "clip.h264", hxVpuH264, 0, 30, 0},
      {"H.264, the slice of picture 5 cut short", "clip.h264", hxVpuH264, 5, 30, 1, Edit::kCutSlice},
      {"H.264, an undecodable slice after the last picture", "clip.h264", hxVpuH264, 0, 30, 1,
       Edit::kUndecodableSliceAtTheEnd},
      {"H.264, an error logged before picture 7, the picture unmarked", "clip.h264", hxVpuH264, 0, 30, 1, Edit::kNone,
       7},
      {"HEVC, an error logged after the last picture", "clip.hevc", hxVpuHevc, 0, 30, 1, Edit::kNone, 31},
  };
  const int level = av_log_get_level();
  av_log_set_level(AV_LOG_QUIET);  // the codec's own lines on the damage
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    const auto clip = edited(testkit::read_file(testkit::media(r.clip)), r.edit, static_cast<int>(r.damaged));
    const bool marked = r.edit == Edit::kNone;
    hx::testing::video::damage_picture(marked ? r.damaged : 0);
    hx::testing::video::log_codec_error(r.logged);
    ErrorSeen seen;
    seen.param.inst = &seen;
    std::vector<unsigned char> got;
    int pictures = 0;
    {
      Dec d(0, true, r.codec);
      hxVPUSpecialCallback cb{hxVPUDecodeErrorCb, onDecodeError, &seen.param};
      ASSERT_EQ(hxVpudCtrl(d.inst, hxSetActionCallBack, &cb), hxSuccess);
      std::thread feeder([&] {
        constexpr size_t kChunk = 4096;
        for (size_t off = 0; off < clip.size(); off += kChunk)
          if (d.put(clip, off, std::min(kChunk, clip.size() - off)) != hxSuccess) return;
        hxVpudCtrl(d.inst, hxStopCodecWhenFinish, nullptr);
      });
      hxVpuFrameInfo f;
      hxError_t e;
      while (d.until([](hxError_t st, const hxVpuFrameInfo& fi) { return st != hxSuccess || fi.len || fi.task_status; },
                     f, e) &&
             e == hxSuccess && f.len) {
        const auto* p = static_cast<const unsigned char*>(f.addr);
        got.insert(got.end(), p, p + f.len);
        ++pictures;
        hxVpudCtrl(d.inst, hxFreeOutputFrame, &f);
      }
      EXPECT_EQ(e, hxSuccess);
      EXPECT_EQ(f.task_status, unsigned(hxVpuTaskEnd));
      feeder.join();
    }
    hx::testing::video::damage_picture(0);
    hx::testing::video::log_codec_error(0);
    EXPECT_EQ(pictures, r.pictures);
    EXPECT_EQ(got.size(), size_t(r.pictures) * kPic);
    EXPECT_EQ(seen.calls.load(), r.errors);
    if (r.errors) {
      EXPECT_EQ(seen.param.err_code, hxErrorVpuStreamError);
    }
    if (!marked) continue;
    // Delivered as the codec made it: the same bytes as a run with no mark.
    hxError_t status;
    int frames = 0;
    DecodeOptions o;
    o.codec = r.codec;
    o.engine_owned = true;
    const auto clean = decode_all(clip, o, status, frames);
    ASSERT_EQ(status, hxSuccess);
    EXPECT_TRUE(got == clean);
  }
  av_log_set_level(level);
}

TEST_F(VpuDecoder, CallsAreJournalledInTheTrace) {
  hx::testing::clear_trace();
  hx::testing::enable_trace(true);
  hxVPUInst inst = nullptr;
  ASSERT_EQ(hxVpudOpen(&inst), hxSuccess);
  hxVpuFrameInfo f{};
  EXPECT_EQ(hxVpudGetFrame(inst, &f, nullptr), hxSuccess);  // nothing yet
  EXPECT_EQ(hxVpudClose(inst), hxSuccess);
  EXPECT_EQ(hxVpudClose(inst), hxErrorInvalidResourceHandle);
  hx::testing::enable_trace(false);
  std::vector<std::pair<std::string, int>> calls;
  for (const auto& r : hx::testing::trace_records())
    if (r.op.rfind("hxVpud", 0) == 0) calls.emplace_back(r.op, r.status);
  const std::vector<std::pair<std::string, int>> want = {
      {"hxVpudOpen", 0}, {"hxVpudGetFrame", 0}, {"hxVpudClose", 0}, {"hxVpudClose", hxErrorInvalidResourceHandle}};
  EXPECT_EQ(calls, want);
  hx::testing::clear_trace();
}

// A refused call is journalled too, under its own name (a control refused by
// its code under the control call's), with the code it failed with.
TEST_F(VpuDecoder, RefusedCallsAreJournalledWithTheirCode) {
  ASSERT_EQ(hx::testing::set_faults("hxVpudOpen:1; hxVpudCtrl.19:1:10007; hxVpudGetFrame:1; hxJpegDecOpen:1:10001"),
            hxSuccess);
  hx::testing::clear_trace();
  hx::testing::enable_trace(true);
  hxVPUInst inst = nullptr;
  EXPECT_EQ(hxVpudOpen(&inst), hxErrorUnknown);
  ASSERT_EQ(hxVpudOpen(&inst), hxSuccess);
  EXPECT_EQ(hxVpudCtrl(inst, hxSetNoneBlockMode, nullptr), hxErrorNoMemory);
  hxVpuFrameInfo f{};
  EXPECT_EQ(hxVpudGetFrame(inst, &f, nullptr), hxErrorUnknown);
  EXPECT_EQ(hxVpudClose(inst), hxSuccess);
  hxVPUInst jpeg = nullptr;
  EXPECT_EQ(hxJpegDecOpen(&jpeg, 0), hxErrorVpuBusy);
  hx::testing::enable_trace(false);
  std::vector<std::pair<std::string, int>> calls;
  for (const auto& r : hx::testing::trace_records())
    if (r.op.rfind("hxVpud", 0) == 0 || r.op.rfind("hxJpeg", 0) == 0) calls.emplace_back(r.op, r.status);
  const std::vector<std::pair<std::string, int>> want = {
      {"hxVpudOpen", hxErrorUnknown},     {"hxVpudOpen", 0},  {"hxVpudCtrl", hxErrorNoMemory},
      {"hxVpudGetFrame", hxErrorUnknown}, {"hxVpudClose", 0}, {"hxJpegDecOpen", hxErrorVpuBusy}};
  EXPECT_EQ(calls, want);
  hx::testing::clear_trace();
}

int exitFromCallback(void*, hxVpuFrameInfo* f) {
  if (f->len == 0 && f->task_status == hxVpuTaskPendingForBuffer) std::exit(3);
  return 0;
}

// Decodes until the output callback ends the process.
void decodeUntilExit(const std::vector<unsigned char>& clip) {
  hxVPUInst inst;
  hxVpudOpen(&inst);
  hxVPUFrameCallback cb{nullptr, nullptr, exitFromCallback, nullptr};
  hxVpudCtrl(inst, hxSetFrameCallback, &cb);
  hxVPUDecParameterType cfg{};
  cfg.padding_pixfmt = hxFormatNone;
  hxVpudCtrl(inst, hxSetDecAll, &cfg);
  hxVpuFrameInfo f{};
  f.addr = const_cast<unsigned char*>(clip.data());
  f.len = static_cast<uint32_t>(clip.size());
  hxVpudPutFrame(inst, &f, nullptr);
  for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(VpuDecoderDeathTest, ProcessEndFromACallbackDoesNotHang) {
  TESTKIT_REQUIRE_MEDIA();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto clip = testkit::read_file(testkit::media("clip.h264"));
  EXPECT_EXIT(decodeUntilExit(clip), ::testing::ExitedWithCode(3), "");
}

// Bytes the stream parser took and dropped (FFmpeg's parser forgets what it
// holds when its buffer cannot grow, and tells no codec context) are
// reported as out of memory when the input ends, once; a parser that drops
// nothing reports nothing. The drop is real: once the decoder is configured,
// FFmpeg's allocations are bounded (av_max_alloc) below the one access unit
// of vd_bigpic.hevc that is larger than any buffer its decoding takes.
TEST_F(VpuDecoder, BytesTheParserDroppedAreReported) {
  TESTKIT_REQUIRE_MEDIA();
  struct Row {
    const char* clip;
    int codec;
    size_t max_alloc;  // 0: FFmpeg's own bound
  } rows[] = {{"clip.h264", hxVpuH264, 0},
              {"clip.hevc", hxVpuHevc, 0},
              {"vd_bigpic.hevc", hxVpuHevc, 0},
              {"vd_bigpic.hevc", hxVpuHevc, 50000}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.clip) + " allocations up to " + std::to_string(r.max_alloc));
    const auto clip = testkit::read_file(testkit::media(r.clip));
    std::atomic<int> errors{0}, out_of_memory{0};
    vpu_driver::ErrorCounts counts{&errors, &out_of_memory};
    hxVPUDecodeErrorParameter param{&counts, 0};
    Dec d(0, true, r.codec);
    hxVPUSpecialCallback cb{hxVPUDecodeErrorCb, vpu_driver::count_error, &param};
    ASSERT_EQ(hxVpudCtrl(d.inst, hxSetActionCallBack, &cb), hxSuccess);
    if (r.max_alloc) av_max_alloc(r.max_alloc);
    // The parser gathers each picture over several submissions.
    constexpr size_t kChunk = 997;
    std::atomic<bool> fed{false};
    hxError_t put = hxSuccess, finish = hxErrorUnknown;
    std::thread feeder([&] {
      for (size_t off = 0; off < clip.size() && put == hxSuccess; off += kChunk)
        put = d.put(clip, off, std::min(kChunk, clip.size() - off));
      finish = hxVpudCtrl(d.inst, hxStopCodecWhenFinish, nullptr);
      fed = true;
    });
    hxVpuFrameInfo f;
    hxError_t e;
    int frames = 0;
    while (d.until([](hxError_t st, const hxVpuFrameInfo& fi) { return st != hxSuccess || fi.len || fi.task_status; },
                   f, e) &&
           f.len) {
      ++frames;
      hxVpudCtrl(d.inst, hxFreeOutputFrame, &f);
    }
    if (!fed) hxVpudCtrl(d.inst, hxStopImmediately, nullptr);  // a broken run: release the feeder
    feeder.join();
    av_max_alloc(INT_MAX);
    EXPECT_EQ(put, hxSuccess);
    EXPECT_EQ(finish, hxSuccess);
    EXPECT_EQ(f.task_status, unsigned(hxVpuTaskEnd));
    if (r.max_alloc) {
      EXPECT_EQ(out_of_memory.load(), 1) << frames << " pictures, " << errors.load() << " errors";
      EXPECT_LT(frames, 10);
    } else {
      EXPECT_EQ(errors.load(), 0);
      EXPECT_EQ(frames, r.codec == hxVpuHevc && std::string(r.clip) == "vd_bigpic.hevc" ? 10 : 30);
    }
  }
}

// A picture whose record cannot be made as GetFrame hands it out stays
// queued: the call answers the out-of-memory code and the next one has it.
TEST_F(VpuDecoderContract, APictureGetFrameCannotHandOutStaysForTheNextCall) {
  Dec d(0, true);
  ASSERT_EQ(d.put(clip, 0, clip.size()), hxSuccess);
  ASSERT_EQ(hxVpudCtrl(d.inst, hxStopCodecWhenFinish, nullptr), hxSuccess);
  // A picture queued first (announced to the output callback).
  testkit::poll_until([&] { return d.ev.pictures > 0; }, std::chrono::seconds(60));
  ASSERT_GT(d.ev.pictures.load(), 0);
  hxVpuFrameInfo refused{};
  hxError_t got;
  {
    // The record's room, on this thread alone: the codec's thread goes on
    // decoding meanwhile.
    testkit::RefuseNew refuse(128, testkit::RefuseNew::Threads::ThisOneOnly);
    got = hxVpudGetFrame(d.inst, &refused, nullptr);
  }
  EXPECT_EQ(got, hxErrorNoMemory);
  int pictures = 0;
  while (d.until([](hxError_t st, const hxVpuFrameInfo& fi) { return st != hxSuccess || fi.len || fi.task_status; }, f,
                 e) &&
         e == hxSuccess && f.len) {
    ++pictures;
    hxVpudCtrl(d.inst, hxFreeOutputFrame, &f);
  }
  EXPECT_EQ(pictures, 30);
  EXPECT_EQ(f.task_status, unsigned(hxVpuTaskEnd));
}

}  // namespace
