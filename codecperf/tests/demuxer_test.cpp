// Demuxer, packet pool and bitstream filter on the test clips, against ffprobe.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <thread>

#include "avplatform/avplatform.h"
#include "clips.h"
#include "codecperf/ff_input.h"
#include "testkit/capture.h"
#include "testkit/media.h"
#include "testkit/temp_dir.h"

extern "C" {
#include <libavutil/log.h>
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

// A container whose reader gives fewer packets than it says it holds lost
// the rest when its index could not be built whole: a real MP4 opened while
// FFmpeg refuses its larger allocations (av_max_alloc), the reader logging
// "Cannot add index entry" or giving nothing. For every refusal limit under
// which it opens, each pass gives or says lost every packet the container
// holds; some limit cuts the index short. A pass its edit list shortens
// (late_edit.mp4) loses nothing, nor does a whole pass.
TEST(Demuxer, APassShorterThanTheContainersCountIsALossOnlyWhenTheReaderFailed) {
  TESTKIT_REQUIRE_MEDIA();
  testkit::TempDir tmp;
  const std::string late = clips::LateEdit(tmp);
  ASSERT_NE(late, "");
  const int late_packets = ProbePackets(late);
  ASSERT_EQ(late_packets, 30);
  struct Case {
    std::string clip;
    int given;
  } whole[] = {{testkit::media("clip.mp4"), ProbePackets(testkit::media("clip.mp4"))}, {late, late_packets}};
  for (const auto& c : whole) {
    SCOPED_TRACE(c.clip);
    demuxer d;
    d.loop = 2;
    ASSERT_TRUE(d.OpenFile(c.clip, 0, false));
    testkit::capture_stdout();
    Read r = ReadAll(d);
    const std::string out = testkit::captured_stdout();
    EXPECT_EQ(r.count, 2 * c.given);
    EXPECT_EQ(d.lost.count, 0) << out;
    EXPECT_EQ(out.find("packet(s) the container says it holds"), std::string::npos) << out;
  }
  // Many small samples: an index larger than the reader's other allocations.
  const std::string many = tmp / "many.mp4";
  testkit::tool_output(
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=32x32:rate=30 -frames:v 1500 -c:v libx264 -bf 3 "
      "-g 300 '" +
      many + "'");
  const int held = ProbePackets(many);
  ASSERT_EQ(held, 1500);
  int cut = 0;
  // The parser's messages under the refusal, one a packet, are not printed
  // (the reader's are still counted: the level applies to printing only).
  const int level = av_log_get_level();
  av_log_set_level(AV_LOG_FATAL);
  for (size_t limit = 24 * 1500; limit <= 3 * 24 * 1500; limit += 24 * 1500 / 16) {
    SCOPED_TRACE(limit);
    demuxer d;
    d.loop = 2;
    testkit::capture_stdout();
    av_max_alloc(limit);
    const bool open = d.OpenFile(many, 0, false);
    av_max_alloc(INT_MAX);
    Read r = open ? ReadAll(d) : Read{};
    const std::string out = testkit::captured_stdout();
    if (!open) continue;
    EXPECT_EQ(d.failed_reads.count, 0);
    EXPECT_EQ(r.count + d.lost.count, 2 * held) << out;
    if (r.count < 2 * held) {
      ++cut;
      EXPECT_EQ(d.lost.code, AVERROR(EIO));
      EXPECT_NE(out.find("ERROR:" + many + ": a pass gave " + std::to_string(r.count / 2) + " of the 1500 packet(s)"),
                std::string::npos)
          << out;
    }
  }
  av_log_set_level(level);
  EXPECT_GT(cut, 0) << "no limit cut the index short";
}

// The packets of an elementary stream are its pictures, cut from the file by
// FFmpeg's parser, and carry every byte of the file. Under a refusal of
// FFmpeg's larger allocations (av_max_alloc) while the packets are read, the
// parser cannot be started again after the rewind, and FFmpeg hands out the
// file's bytes as it read them: the input ends there, said. For every limit
// each pass gives every picture and byte, or the input is cut short; some
// limit cuts it. Two passes each.
TEST(Demuxer, ElementaryStreamsGiveTheirPicturesWholeOrEndSaid) {
  TESTKIT_REQUIRE_MEDIA();
  for (const char* clip : {"clip.h264", "clip.hevc"}) {
    SCOPED_TRACE(clip);
    const std::string file = testkit::media(clip);
    const int64_t size = static_cast<int64_t>(testkit::read_file(file).size());
    const int pictures = ProbePackets(file);
    int cut = 0;
    for (size_t limit : {size_t{0}, size_t{2048}, size_t{8192}, size_t{12288}, size_t{16384}, size_t{32768}}) {
      SCOPED_TRACE(limit);
      demuxer d;
      d.loop = 2;
      ASSERT_TRUE(d.OpenFile(file, 0, false));
      testkit::capture_stdout();
      int64_t bytes = 0;
      int count = 0;
      for (int guard = 0; guard < 10000 && d.status != DEMUX_END; ++guard) {
        if (limit) av_max_alloc(limit);
        auto p = d.ReadPacket_In();
        if (limit) av_max_alloc(INT_MAX);
        if (!p) continue;
        bytes += p->size;
        ++count;
      }
      const std::string out = testkit::captured_stdout();
      EXPECT_EQ(d.failed_reads.count, 0) << out;
      EXPECT_EQ(d.lost_bytes.count, 0) << out;
      if (d.cut_short) {
        ++cut;
        EXPECT_NE(out.find("could not start the parser that cuts the stream into pictures; the input ends"),
                  std::string::npos)
            << out;
        EXPECT_LT(count, 2 * pictures);
      } else {
        EXPECT_EQ(count, 2 * pictures) << out;
        EXPECT_EQ(bytes, 2 * size) << out;
      }
      if (limit == 0) {
        EXPECT_FALSE(d.cut_short) << out;
      }
    }
    EXPECT_GT(cut, 0);
  }
}

// Key pictures of about 200 KB between pictures of about 15 KB: under a
// refusal of FFmpeg's allocations over 100 KB (av_max_alloc) while the
// packets are read, the parser cannot hold the key pictures and drops their
// bytes without a word. Each pass says the bytes its packets did not carry;
// they and those given make the file. Two passes.
TEST(Demuxer, BytesTheParserDroppedAreSaidLost) {
  TESTKIT_REQUIRE_MEDIA();
  testkit::TempDir tmp;
  const std::string file = tmp / "large_keys.h264";
  testkit::tool_output(
      "ffmpeg -nostdin -v error -y -f lavfi -i 'testsrc=size=320x240:rate=25,noise=alls=60' -frames:v 12 "
      "-c:v libx264 -g 6 -qp 0 -preset ultrafast '" +
      file + "'");
  const int64_t size = static_cast<int64_t>(testkit::read_file(file).size());
  ASSERT_GT(size, 300000);
  demuxer d;
  d.loop = 2;
  ASSERT_TRUE(d.OpenFile(file, 0, false));
  const int level = av_log_get_level();
  av_log_set_level(AV_LOG_FATAL);
  testkit::capture_stdout();
  int64_t bytes = 0;
  for (int guard = 0; guard < 10000 && d.status != DEMUX_END; ++guard) {
    av_max_alloc(100000);
    auto p = d.ReadPacket_In();
    av_max_alloc(INT_MAX);
    if (p) bytes += p->size;
  }
  const std::string out = testkit::captured_stdout();
  av_log_set_level(level);
  EXPECT_EQ(d.failed_reads.count, 0) << out;
  EXPECT_FALSE(d.cut_short) << out;
  EXPECT_GT(d.lost_bytes.count, 0) << out;
  EXPECT_EQ(bytes + d.lost_bytes.count, 2 * size) << out;
  EXPECT_NE(out.find("ERROR:" + file + ": a pass gave " + std::to_string(bytes / 2) + " of the " +
                     std::to_string(size) + " byte(s) the file holds\n"),
            std::string::npos)
      << out;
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
      {tmp / "missing.mp4",
       "ERROR:can not open file \nERROR:" + (tmp / "missing.mp4") + ": No such file or directory\n"},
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
