// Demuxer, packet pool and bitstream filter on the test clips, against ffprobe.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <thread>

#include "avplatform/avplatform.h"
#include "codecperf/ff_input.h"
#include "testkit/capture.h"
#include "testkit/media.h"
#include "testkit/temp_dir.h"

extern "C" {
#include <libavutil/mem.h>
}

namespace {

int ProbePackets(const std::string& file) {
  return std::atoi(testkit::tool_output("ffprobe -v error -select_streams v:0 -count_packets -show_entries "
                                        "stream=nb_read_packets -of csv=p=0 '" +
                                        file + "'")
                       .c_str());
}

struct Read {
  std::vector<int64_t> pts, dts;
  int count = 0;
};

Read ReadAll(demuxer& d, bool filtered = false) {
  Read r;
  for (int guard = 0; guard < 10000; ++guard) {
    auto p = filtered ? d.ReadPacket() : d.ReadPacket_In();
    if (!p) {
      if (d.status == DEMUX_END && (!filtered || !d.ReadPacket())) break;
      continue;
    }
    r.pts.push_back(p->pts);
    r.dts.push_back(p->dts);
    r.count++;
  }
  return r;
}

TEST(Demuxer, PacketCountsMatchFfprobe) {
  TESTKIT_REQUIRE_MEDIA();
  for (const char* clip : {"clip.h264", "clip.hevc", "clip.ivf", "clip.mp4", "clip.mkv", "clip.y4m"}) {
    SCOPED_TRACE(clip);
    demuxer d;
    ASSERT_TRUE(d.OpenFile(testkit::media(clip), 0, false));
    EXPECT_EQ(d.status, DEMUX_OPEN);
    int expect = ProbePackets(testkit::media(clip));
    ASSERT_GT(expect, 0);
    Read r = ReadAll(d);
    EXPECT_EQ(r.count, expect);
    EXPECT_EQ(d.status, DEMUX_END);
    EXPECT_FALSE(d.ReadPacket_In()) << "the end is final";
    EXPECT_NEAR(d.frame_rate, 25.0f, 0.01f);
  }
}

// A read FFmpeg cannot serve (every allocation refused, av_max_alloc) is
// asked again. Its packet comes back, and then nothing is counted, when the
// pass gives every packet the container says it holds; in a stream that
// does not say, the failed read is counted (its packet may be missing). Two
// passes each.
TEST(Demuxer, FailedReadsAreAskedAgainAndCountedUnlessTheirPacketCameBack) {
  TESTKIT_REQUIRE_MEDIA();
  struct Case {
    const char* clip;
    bool counted;
  } cases[] = {{"clip.mp4", false}, {"clip.ivf", true}, {"clip.h264", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clip);
    const int packets = ProbePackets(testkit::media(c.clip));
    demuxer d;
    d.loop = 2;
    ASSERT_TRUE(d.OpenFile(testkit::media(c.clip), 0, false));
    testkit::capture_stdout();
    int count = 0, failed = 0;
    for (int guard = 0; guard < 10000 && d.status != DEMUX_END; ++guard) {
      // From the 10th packet of each pass on, reads are refused until one
      // fails (a packet the reader holds already may still come).
      const bool refuse = count % packets >= 9 && failed <= count / packets;
      if (refuse) av_max_alloc(1);
      auto p = d.ReadPacket_In();
      if (refuse) av_max_alloc(INT_MAX);
      if (p)
        ++count;
      else if (refuse)
        ++failed;
    }
    const std::string out = testkit::captured_stdout();
    EXPECT_GE(failed, 2);
    EXPECT_NE(out.find("asked again"), std::string::npos) << out;
    EXPECT_EQ(d.failed_reads.count > 0, c.counted) << out;
    if (!c.counted) {
      EXPECT_EQ(count, 2 * packets);
    } else {
      EXPECT_NE(out.find("read(s) failed"), std::string::npos) << out;
      EXPECT_EQ(d.failed_reads.code, AVERROR(ENOMEM));
    }
  }
}

// A container whose reader gives fewer packets than it says it holds (its
// index could not be built whole while memory ran short) lost the rest:
// said and counted, each pass; a pass that gives them all counts nothing.
TEST(Demuxer, APassShorterThanTheContainersCountIsALoss) {
  TESTKIT_REQUIRE_MEDIA();
  for (const int missing : {0, 3}) {
    SCOPED_TRACE(missing);
    demuxer d;
    d.loop = 2;
    ASSERT_TRUE(d.OpenFile(testkit::media("clip.mp4"), 0, false));
    // The count the container gives, as if its last packets had been lost.
    d.fmt_ctx->streams[d.stream_index]->nb_frames += missing;
    testkit::capture_stdout();
    Read r = ReadAll(d);
    const std::string out = testkit::captured_stdout();
    EXPECT_EQ(r.count, 60);
    EXPECT_EQ(d.lost.count, 2 * missing) << out;
    EXPECT_EQ(out.find("packet(s) the container says it holds") != std::string::npos, missing > 0) << out;
    EXPECT_EQ(d.failed_reads.count, 0);
  }
}

TEST(Demuxer, PassesRiseInTimeAndElementaryStreamsKeepNoTimestamps) {
  TESTKIT_REQUIRE_MEDIA();
  for (const char* clip : {"clip.mp4", "clip.h264", "clip.ivf"}) {
    SCOPED_TRACE(clip);
    demuxer once;
    ASSERT_TRUE(once.OpenFile(testkit::media(clip), 0, false));
    Read one = ReadAll(once);
    demuxer d;
    d.loop = 3;
    ASSERT_TRUE(d.OpenFile(testkit::media(clip), 0, false));
    Read r = ReadAll(d);
    ASSERT_EQ(r.count, 3 * one.count) << "three passes, none lost to a failed rewind";
    for (int i = 0; i < one.count; ++i) {
      SCOPED_TRACE(i);
      if (one.pts[i] == AV_NOPTS_VALUE) {
        EXPECT_EQ(r.pts[one.count + i], AV_NOPTS_VALUE);
      } else {
        EXPECT_EQ(r.pts[one.count + i], one.pts[i] + one.pts.back());
        EXPECT_EQ(r.pts[2 * one.count + i], one.pts[i] + 2 * one.pts.back());
      }
      if (one.dts[i] == AV_NOPTS_VALUE) {
        EXPECT_EQ(r.dts[one.count + i], AV_NOPTS_VALUE);
      } else {
        EXPECT_EQ(r.dts[one.count + i], one.dts[i] + one.dts.back());
      }
    }
  }
}

// A pipe cannot be rewound: the second pass is reported, not silently lost.
TEST(Demuxer, AFailedRewindIsReported) {
  TESTKIT_REQUIRE_MEDIA();
  testkit::TempDir tmp;
  std::string fifo = tmp / "pipe.h264";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] { testkit::tool_output("cat '" + testkit::media("clip.h264") + "' > '" + fifo + "'"); });
  demuxer d;
  d.loop = 2;
  ASSERT_TRUE(d.OpenFile(fifo, 0, false));
  testkit::capture_stdout();
  Read r = ReadAll(d);
  std::string out = testkit::captured_stdout();
  writer.join();
  EXPECT_EQ(r.count, 30);
  EXPECT_NE(out.find("ERROR:can not rewind"), std::string::npos) << out;
  EXPECT_EQ(d.status, DEMUX_END);
}

TEST(Demuxer, OpenFailuresPrintTheirMessage) {
  TESTKIT_REQUIRE_MEDIA();
  testkit::TempDir tmp;
  std::string audio = tmp / "tone.wav";
  testkit::tool_output("ffmpeg -nostdin -y -f lavfi -i sine=d=0.1 '" + audio + "'");
  struct Case {
    std::string file, message;
  } cases[] = {
      {tmp / "missing.mp4", "ERROR:can not open file \n"},
      {audio, "ERROR:can not find video stream \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    demuxer d;
    testkit::capture_stdout();
    EXPECT_FALSE(d.OpenFile(c.file, 0, false));
    std::string out = testkit::captured_stdout();
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_FALSE(d.ReadPacket());
  }
}

TEST(Demuxer, BitstreamFilterGivesAnnexBAndFlushesAtTheEnd) {
  TESTKIT_REQUIRE_MEDIA();
  demuxer d;
  EXPECT_EQ(d.Bitrate(), 0) << "not opened yet";
  ASSERT_TRUE(d.OpenFile(testkit::media("clip.mp4"), 0, true));
  ASSERT_NE(d.bsf, nullptr);
  EXPECT_EQ(d.bsf->name, "h264_mp4toannexb");
  EXPECT_GT(d.Bitrate(), 0);
  int n = 0;
  for (int guard = 0; guard < 1000; ++guard) {
    auto p = d.ReadPacket();
    if (!p) {
      if (d.status == DEMUX_END) break;
      continue;
    }
    ASSERT_GE(p->size, 4);
    EXPECT_TRUE((p->data[0] == 0 && p->data[1] == 0 && p->data[2] == 1) ||
                (p->data[0] == 0 && p->data[1] == 0 && p->data[2] == 0 && p->data[3] == 1));
    n++;
  }
  EXPECT_EQ(n, ProbePackets(testkit::media("clip.mp4")));
}

TEST(Bsf, CodecsWithoutAFilterAreRefused) {
  AVCodecParameters* par = avcodec_parameters_alloc();
  par->codec_id = AV_CODEC_ID_VP9;
  Bsf_ff b;
  EXPECT_EQ(b.Init(par), -1);
  EXPECT_EQ(b.ctx, nullptr);
  EXPECT_EQ(GetBsfName(AV_CODEC_ID_VP9), "");
  EXPECT_EQ(GetBsfName(AV_CODEC_ID_AV1), "extract_extradata");
  par->codec_id = AV_CODEC_ID_HEVC;
  EXPECT_EQ(b.Init(par), 0);
  // Whole-packet filtering ends with a closing marker.
  std::vector<std::shared_ptr<AVPacket>> out;
  EXPECT_EQ(b.TransPacket(avpacketpool::CreateAvpacket(), out), 0);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back()->data, nullptr);
  avcodec_parameters_free(&par);
}

TEST(Demuxer, RawPicturesBecomeCopiedDeviceFrames) {
  TESTKIT_REQUIRE_MEDIA();
  demuxer d;
  ASSERT_TRUE(d.OpenFile(testkit::media("clip.y4m"), 1, false));
  ASSERT_TRUE(d.upload.ready());
  std::vector<uint8_t> ref = testkit::read_file(testkit::media("clip_320x240_nv12.yuv"));
  const size_t frame = 320 * 240 * 3 / 2;
  std::vector<std::shared_ptr<QVImage>> kept;
  for (int guard = 0; guard < 100 && d.status != DEMUX_END; ++guard) {
    auto img = d.ReadFrameEx();
    if (!img) continue;
    AVFrame* f = static_cast<AVFrame*>(img->addr);
    EXPECT_EQ(f->format, AVP_PIX_FMT_ODUNA);
    EXPECT_EQ(avp_frame_card(f), 1);
    ASSERT_EQ(img->Len(), frame);
    kept.push_back(img);  // held while later packets reuse their buffers
  }
  ASSERT_EQ(kept.size(), 30u);
  for (size_t i = 0; i < kept.size(); ++i) {
    SCOPED_TRACE(i);
    AVFrame* f = static_cast<AVFrame*>(kept[i]->addr);
    // Row by row: the surface may pad its lines.
    bool same = true;
    for (int y = 0; y < 240; ++y)
      same &= std::memcmp(f->data[0] + y * f->linesize[0], &ref[i * frame + y * 320], 320) == 0;
    for (int y = 0; y < 120; ++y)
      same &= std::memcmp(f->data[1] + y * f->linesize[1], &ref[i * frame + 320 * 240 + y * 320], 320) == 0;
    EXPECT_TRUE(same);
  }
}

TEST(Demuxer, RawPicturesOfTheRuntimePathArePinnedCopies) {
  TESTKIT_REQUIRE_MEDIA();
  std::vector<uint8_t> ref = testkit::read_file(testkit::media("clip_320x240.yuv"));
  const size_t frame = 320 * 240 * 3 / 2;
  ASSERT_EQ(ref.size(), 30 * frame);
  std::vector<std::shared_ptr<QVImage>> kept;
  {
    demuxer d;
    ASSERT_TRUE(d.OpenFile(testkit::media("clip.y4m"), 0, false));
    for (int guard = 0; guard < 100 && d.status != DEMUX_END; ++guard)
      if (auto img = d.Read2DFrame()) kept.push_back(img);  // held: each needs its own buffer
  }
  // The pictures outlive the demuxer and its pool.
  ASSERT_EQ(kept.size(), 30u);
  for (size_t i = 0; i < kept.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kept[i]->is_runtime, 1u);
    EXPECT_EQ(kept[i]->format, static_cast<uint32_t>(QV_FMT_I420));
    EXPECT_EQ(kept[i]->mem_type, 4u);
    EXPECT_EQ(kept[i]->width, 320u);
    EXPECT_EQ(kept[i]->height, 240u);
    ASSERT_EQ(kept[i]->len, frame);
    EXPECT_EQ(std::memcmp(kept[i]->addr, &ref[i * frame], frame), 0);
  }
  kept.clear();
}

TEST(Demuxer, PicturesMayOutliveTheDemuxer) {
  TESTKIT_REQUIRE_MEDIA();
  std::shared_ptr<QVImage> kept;
  {
    demuxer d;
    ASSERT_TRUE(d.OpenFile(testkit::media("clip.y4m"), 0, false));
    for (int guard = 0; guard < 10 && !kept; ++guard) kept = d.ReadFrameEx();
    ASSERT_TRUE(kept);
  }
  EXPECT_EQ(kept->Len(), 320u * 240u * 3u / 2u);
  EXPECT_NE(kept->Addr(), nullptr);
  kept.reset();  // back to the pool the demuxer left behind
}

TEST(PacketPool, ReusesPacketsLastInFirstOut) {
  auto a = avpacketpool::CreateAvpacket();
  AVPacket* raw = a.get();
  av_new_packet(a.get(), 100);
  a.reset();
  auto b = avpacketpool::CreateAvpacket();
  EXPECT_EQ(b.get(), raw);
  EXPECT_EQ(b->size, 0) << "returned packets are unreferenced";
}

}  // namespace
