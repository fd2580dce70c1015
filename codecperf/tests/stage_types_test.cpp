// Rate counter, end marker, output files and the encoder wrapper.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "codecperf/codecmill.h"
#include "codecperf/object_pool.h"
#include "codecperf/runtime_backends.h"
#include "codecperf/stage.h"
#include "codecperf/yuvread.h"
#include "testkit/wait.h"

namespace {

TEST(StNumb, FreshCounterRatesZero) {
  st_numb s;
  EXPECT_EQ(s.count.load(), 0);
  EXPECT_EQ(s.presecondnb(), 0);
}

TEST(StNumb, MeasuresFromTheFirstItemNotFromConstruction) {
  st_numb s;
  int64_t built = s.start.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  s.Add();
  EXPECT_GT(s.start.load(), built + 150'000'000);
  s.Add();
  // Two items within a few milliseconds of the first: far above 10 per second
  // (measuring from construction would give about 10).
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GT(s.presecondnb(), 20);
}

TEST(StNumb, StoppedRateStaysConstantAndNeverNegative) {
  st_numb s;
  for (int i = 0; i < 10; ++i) s.Add();
  EXPECT_GE(s.presecondnb(), 0);
  // Plant exact times: 10 items over 250 ms is 40 per second.
  s.start = 1'000'000'000;
  s.stop = 1'250'000'000;
  s.stopped = 1;
  EXPECT_EQ(s.presecondnb(), 40);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(s.presecondnb(), 40);
  // Stop time before start: no time passed, rate 0.
  s.stop = 999'000'000;
  EXPECT_EQ(s.presecondnb(), 0);
}

TEST(StNumb, RoundsHalfAwayFromZero) {
  st_numb s;
  s.count = 1;
  s.start = 0;
  s.stop = 400'000'000;  // 1 item in 400 ms = 2.5 per second
  s.stopped = 1;
  EXPECT_EQ(s.presecondnb(), 3);
}

TEST(StNumb, StopFreezesTheRate) {
  st_numb s;
  s.Add();
  s.Stop();
  EXPECT_EQ(s.stopped.load(), 1);
  int64_t r = s.presecondnb();
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(s.presecondnb(), r);
}

TEST(EndImage, IsAllZeroAndWritesNothing) {
  auto end = MakeEndImage();
  EXPECT_EQ(end->Addr(), nullptr);
  EXPECT_EQ(end->Len(), 0u);
  EXPECT_EQ(end->addr, nullptr);
  EXPECT_EQ(end->index, 0);
  EXPECT_EQ(end->width, 0u);
  EXPECT_EQ(end->data[2], nullptr);
  EXPECT_TRUE(IsEndImage(end));
  auto path = std::filesystem::temp_directory_path() / ("codecmill_end_" + std::to_string(getpid()));
  {
    WriteFiles f(path.string());
    ASSERT_NE(f.fp, nullptr);
    EXPECT_TRUE(f.Write(end->Addr(), end->Len()));
  }
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  std::filesystem::remove(path);
}

TEST(WriteFiles, UnopenableFileWritesNothing) {
  WriteFiles f("/nonexistent-dir/x/out.264");
  EXPECT_EQ(f.fp, nullptr);
  char b[4] = {1, 2, 3, 4};
  EXPECT_FALSE(f.Write(b, 4));
}

TEST(WriteFiles, TruncatesAndWritesExactBytes) {
  auto path = std::filesystem::temp_directory_path() / ("codecmill_wf_" + std::to_string(getpid()));
  { std::ofstream(path) << "old contents that must go"; }
  {
    WriteFiles f(path.string());
    EXPECT_TRUE(f.Write("abc", 3));
  }
  EXPECT_EQ(std::filesystem::file_size(path), 3u);
  std::filesystem::remove(path);
}

// A pooled picture type that counts its returns.
int g_returned = 0;
struct PooledPicture : QVImage {
  PooledPicture() : QVImage(KeepAddr{}) {}
  ~PooledPicture() override { g_returned++; }
};

TEST(EncoderWrapper, DestroyingItReturnsQueuedPicturesToTheirPool) {
  ObjectPoolNoCons<PooledPicture> pool(nullptr, nullptr);
  g_returned = 0;
  {
    auto enc = std::make_shared<Encoder>();
    for (int i = 0; i < 3; ++i) enc->queue.push_back(pool.CreateSharedObject());
    enc->queue.push_back(MakeEndImage());
  }
  EXPECT_EQ(g_returned, 3);
  EXPECT_EQ(pool.FreeCount(), 3u);
}

TEST(Helpers, RuntimeConversionsReturnNoPicture) {
  uint8_t buf[16] = {};
  EXPECT_FALSE(TransData(buf, 16, 4, 2, QV_FMT_NV12));
  EXPECT_FALSE(TransDataH2D(buf, 16, 4, 2, QV_FMT_I420));
  EXPECT_FALSE(ConvertScaling(MakeEndImage(), ImgHWCF{QV_FMT_NV12, 4, 2}));
}

// The pixel formats of -f and of the streams: the encoder's picture type and
// padding format and the pinned pictures' format, by FFmpeg's own numbers.
TEST(PixelFormats, TenBitLayoutsByTheLibrarysSymbols) {
  struct Case {
    const char* label;
    int pixfmt;
    uint32_t picture_type;
    int32_t padding;
    uint32_t pinned;
  } cases[] = {
      {"I420", AV_PIX_FMT_YUV420P, hxEncYuv420Planar, hxFormatI420, QV_FMT_I420},
      {"NV12", AV_PIX_FMT_NV12, hxEncYuv420SemiPlanar, hxFormatNV12, QV_FMT_NV12},
      {"I010", AV_PIX_FMT_YUV420P10LE, hxEncYuv420PlanarI010, hxFormatI010, QV_FMT_I010},
      {"I010 big-endian", AV_PIX_FMT_YUV420P10BE, hxEncYuv420PlanarI010, hxFormatI010, QV_FMT_I010},
      {"P010", AV_PIX_FMT_P010LE, hxEncYuv420P010, hxFormatP010, QV_FMT_P010},
      {"P010 big-endian", AV_PIX_FMT_P010BE, hxEncYuv420P010, hxFormatP010, QV_FMT_P010},
      {"R10G10B10A2", kPixfmtR10G10B10A2, hxEncRgb101010, hxFormatB10G10R10A2, QV_FMT_RGB10},
      {"B10G10R10A2", kPixfmtB10G10R10A2, hxEncBgr101010, hxFormatB10G10R10A2, QV_FMT_RGB10},
      {"NV21: any other", AV_PIX_FMT_NV21, hxEncYuv420Planar, hxFormatP010, QV_FMT_I420},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    uint32_t type = 99;
    int32_t padding = 99;
    encoder_picture_type(c.pixfmt, type, padding);
    EXPECT_EQ(type, c.picture_type);
    EXPECT_EQ(padding, c.padding);
    EXPECT_EQ(runtime_format_of(c.pixfmt), c.pinned);
  }
  EXPECT_EQ(pixfmt_name(AV_PIX_FMT_P010LE), "P010");
  EXPECT_EQ(pixfmt_name(kPixfmtR10G10B10A2), "R10G10B10A2");
  EXPECT_EQ(pixfmt_name(AV_PIX_FMT_YUYV422), "yuyv422");
}

// The layouts the engine's encoders get pictures in: theirs when the engine
// takes it, else converted by FFmpeg's scaler into I420 (8-bit samples) or
// I010 (deeper ones); none for a layout the scaler cannot read.
TEST(PixelFormats, TheEnginesEncodersGetALayoutTheyTake) {
  struct Case {
    const char* label;
    int pixfmt;
    int engine;
  } cases[] = {
      {"I420", AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P},
      {"NV12", AV_PIX_FMT_NV12, AV_PIX_FMT_NV12},
      {"I010", AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_YUV420P10LE},
      {"P010", AV_PIX_FMT_P010LE, AV_PIX_FMT_P010LE},
      {"R10G10B10A2", kPixfmtR10G10B10A2, kPixfmtR10G10B10A2},
      {"NV21", AV_PIX_FMT_NV21, AV_PIX_FMT_YUV420P},
      {"4:2:2", AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV420P},
      {"4:4:4", AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUV420P},
      {"4:1:1", AV_PIX_FMT_YUV411P, AV_PIX_FMT_YUV420P},
      {"grey", AV_PIX_FMT_GRAY8, AV_PIX_FMT_YUV420P},
      {"4:4:4 with alpha", AV_PIX_FMT_YUVA444P, AV_PIX_FMT_YUV420P},
      {"grey 10-bit", AV_PIX_FMT_GRAY10LE, AV_PIX_FMT_YUV420P10LE},
      {"4:2:2 10-bit", AV_PIX_FMT_YUV422P10LE, AV_PIX_FMT_YUV420P10LE},
      {"4:4:4 16-bit", AV_PIX_FMT_YUV444P16LE, AV_PIX_FMT_YUV420P10LE},
      {"I010 big-endian", AV_PIX_FMT_YUV420P10BE, AV_PIX_FMT_YUV420P10LE},
      {"a hardware surface", AV_PIX_FMT_VAAPI, AV_PIX_FMT_NONE},
      {"no format", 99999, AV_PIX_FMT_NONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(engine_picture_format(c.pixfmt), c.engine);
  }
}

// A decoder whose last picture becomes ready, and whose end is marked, while
// the decoder thread is taking the pictures (as the engine's callback does on
// its own thread): the encoders get that picture before the end marker.
class LateLastPicture : public Decoder_b {
 public:
  bool OpenDecoder(std::string, AVCodecParameters*, AVPixelFormat, int) override { return true; }
  bool SendPacket(std::shared_ptr<AVPacket>) override { return true; }
  void DoDecoding(std::vector<std::shared_ptr<QVImage>>& out) override {
    std::lock_guard<std::mutex> g(lock_);
    out.insert(out.end(), ready_.begin(), ready_.end());
    ready_.clear();
    if (status == D_END) return;
    auto last = std::make_shared<QVImage>();
    last->addr = &byte_;  // a picture, not the end marker
    ready_.push_back(last);
    status = D_END;
  }

 private:
  std::mutex lock_;
  std::vector<std::shared_ptr<QVImage>> ready_;
  unsigned char byte_ = 0;
};

TEST(DecoderThread, TheEndMarkerFollowsThePictureReadyAtTheEnd) {
  RunState run;
  auto w = std::make_shared<Decoder_W>();
  w->decoder = std::make_shared<LateLastPicture>();
  run.decoderlist.push_back(w);
  auto enc = std::make_shared<Encoder>();
  run.encodermap[0].push_back(enc);
  run.decoder_stop.store(0);
  std::thread t(DecoderingThreadFun, std::ref(run), run.decoderlist);
  auto has_picture = [&] {
    std::lock_guard<std::mutex> g(enc->lock);
    for (auto& img : enc->queue)
      if (!IsEndImage(img)) return true;
    return false;
  };
  testkit::poll_until(has_picture, std::chrono::seconds(60));
  run.decoder_stop.store(1);
  t.join();
  std::lock_guard<std::mutex> g(enc->lock);
  ASSERT_FALSE(enc->queue.empty());
  EXPECT_FALSE(IsEndImage(enc->queue.front())) << "the end marker came before the last picture";
}

}  // namespace
