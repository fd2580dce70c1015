// The console table and the CSV files, on stages whose counters are stopped.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "codecperf/codecmill.h"
#include "testkit/capture.h"

namespace {

// Plants a stopped counter with exact times in nanoseconds (ms * 1,000,000), so presecondnb gives
// count per second of that span: 1201 items over 20000 ms is 60.05, printed as 60.
void Freeze(st_numb& s, int64_t count, int64_t ms) {
  s.count = count;
  s.start = 0;
  s.stop = ms * 1000000;
  s.stopped = 1;
}

// Opening and sending always succeed and decoding yields nothing; the stats read only the index
// given to Decoder_b and the frozen counters.
struct FakeDecoder : Decoder_b {
  explicit FakeDecoder(unsigned i) : Decoder_b(i) {}
  bool OpenDecoder(std::string, AVCodecParameters*, AVPixelFormat, int) override { return true; }
  bool SendPacket(std::shared_ptr<AVPacket>) override { return true; }
  void DoDecoding(std::vector<std::shared_ptr<QVImage>>&) override {}
};

// Opening always succeeds and no packet comes out; the stats read only its name and its frozen
// counters.
struct FakeEncoder : Encoder_b {
  bool OpenEncoder(std::string, int, int, float, float, std::string, std::string, int, int, int, int, int, std::string,
                   int) override {
    return true;
  }
  void SendFrame(std::shared_ptr<QVImage>) override {}
  std::shared_ptr<QvPacket> GetPacket() override { return {}; }
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets its own RunState and a fresh directory from mkdtemp, so CSV files of different
// tests never collide.
struct StatsTest : ::testing::Test {
  RunState run;
  std::filesystem::path dir;
  void SetUp() override {
    char tmpl[] = "/tmp/codecmill_stats_XXXXXX";
    dir = mkdtemp(tmpl);
    // Starting at 0 makes the first table print without moving the cursor up.
    run.lastprintfnb = 0;
  }
  void TearDown() override {
    run.decoderlist.clear();
    run.encodermap.clear();
    Freeze(run.raw_read_stat, 0, 0);
    std::filesystem::remove_all(dir);
  }
  // The send counter fills the "send frame" column and the frame counter fills the "frame" and fps
  // columns; both are frozen over the same ms.
  void AddEncoder(unsigned channel, const char* name, int64_t sent, int64_t packets, int64_t ms) {
    auto e = std::make_shared<Encoder>();
    auto fake = std::make_shared<FakeEncoder>();
    fake->name = name;
    Freeze(fake->send_stat, sent, ms);
    Freeze(fake->frame_stat, packets, ms);
    e->encoder = fake;
    // The console numbers encoders in channel order, so channel 0's two print as 000 and 001
    // before channel 1's 002, whatever order they were added in.
    run.encodermap[channel].push_back(e);
  }
};

// Widths of the separator lines above the decoders and above the encoders.
const std::string kEq(94, '=');
const std::string kStar(95, '*');

TEST_F(StatsTest, TwoDecodersThreeEncodersGolden) {
  for (unsigned i = 0; i < 2; ++i) {
    auto w = std::make_shared<Decoder_W>();
    auto d = std::make_shared<FakeDecoder>(i);
    Freeze(d->send_stat, 1201, 20000);
    // Decoder i decodes 1200 - i pictures, so the rows read 1200 and 1199 while both round to 60
    // fps.
    Freeze(d->frame_stat, 1200 - i, 20000);
    w->decoder = d;
    run.decoderlist.push_back(w);
  }
  AddEncoder(1, "hevc_qvenc", 1199, 1196, 20000);
  AddEncoder(0, "h264_qvenc", 1200, 1198, 20000);
  AddEncoder(0, "h264_qvenc", 1200, 0, 20000);

  // The second PrintfFPS with true first moves the cursor up the 7 lines the last table took
  // (\x1b[7A) and reprints over it; the call with false prints without moving.
  testkit::Capture capture(testkit::Stream::out);
  PrintfFPS(run, true);
  PrintfFPS(run, true);
  PrintfFPS(run, false);
  WriteChlCsv(run, (dir / "chl.csv").string());
  WriteAllChlCsv(run, (dir / "all.csv").string());
  std::string out = capture.text();

  const std::string table = kEq + "\n\x1b[K" +
                            "decoder_000 sendframes=1201 frame=1200 fps=60 \n\x1b[K"
                            "decoder_001 sendframes=1201 frame=1199 fps=60 \n\x1b[K" +
                            kStar + "\n\x1b[K" +
                            "encoder_h264_qvenc_000 send frame 1200 frame=1198 fps=60 \n\x1b[K"
                            "encoder_h264_qvenc_001 send frame 1200 frame=0 fps=0 \n\x1b[K"
                            "encoder_hevc_qvenc_002 send frame 1199 frame=1196 fps=60 \n\x1b[K";
  // The "all" lines come from the CSV writers: decoders 1200 + 1199 = 2399 frames at 60 + 60 = 120
  // fps, encoders 1198 + 0 + 1196 = 2394.
  EXPECT_EQ(out, table + "\x1b[7A" + table + table +
                     "all ,decoder : frame=2399,fps=120\n"
                     "all ,encoder : frame=2394,fps=120\n");
  EXPECT_EQ(Slurp((dir / "chl.csv").string()),
            "class,name,fps,frame\n"
            "decoder,d_0,60,1200\n"
            "decoder,d_1,60,1199\n"
            "encoder,en_0,60,1196\n"
            "encoder,en_0,0,-2\n"
            "encoder,en_0,60,1194\n");
  EXPECT_EQ(Slurp((dir / "all.csv").string()),
            "class,fps,frame\n"
            "decoder,120,2399\n"
            "encoder,120,2394\n");
}

// With no decoders both separators still print with nothing between them, the raw reader's line
// follows the encoders, and lastprintfnb counts the four printed lines.
TEST_F(StatsTest, NoDecodersAndTheRawReaderLine) {
  AddEncoder(0, "h264_qvenc", 30, 30, 1000);
  Freeze(run.raw_read_stat, 30, 1000);
  testkit::Capture capture(testkit::Stream::out);
  PrintfFPS(run, false);
  WriteChlCsv(run, (dir / "chl.csv").string());
  WriteAllChlCsv(run, (dir / "all.csv").string());
  std::string out = capture.text();
  EXPECT_EQ(out, kEq + "\n\x1b[K" + kStar + "\n\x1b[K" +
                     "encoder_h264_qvenc_000 send frame 30 frame=30 fps=30 \n\x1b[K"
                     "yuv read frame 30 fps 30\n"
                     "all ,decoder : frame=0,fps=0\n"
                     "all ,encoder : frame=30,fps=30\n");
  EXPECT_EQ(run.lastprintfnb, 4);
  EXPECT_EQ(Slurp((dir / "chl.csv").string()), "class,name,fps,frame\nencoder,en_0,30,28\n");
  EXPECT_EQ(Slurp((dir / "all.csv").string()), "class,fps,frame\ndecoder,0,0\nencoder,30,30\n");
}

// The CSV writers still print the totals (zeros for an empty run) when the file cannot be opened
// under a missing directory.
TEST_F(StatsTest, UnwritableCsvIsSkippedAndTotalsStillPrinted) {
  testkit::Capture capture(testkit::Stream::out);
  WriteChlCsv(run, (dir / "no/such/dir.csv").string());
  WriteAllChlCsv(run, (dir / "no/such/dir.csv").string());
  std::string out = capture.text();
  EXPECT_EQ(out, "all ,decoder : frame=0,fps=0\nall ,encoder : frame=0,fps=0\n");
}

}  // namespace
