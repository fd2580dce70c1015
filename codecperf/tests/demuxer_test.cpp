// Demuxer, packet pool and bitstream filter on the test clips, against ffprobe.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <climits>
#include <cstring>
#include <filesystem>
#include <new>
#include <thread>

#include "avplatform/avplatform.h"
#include "clips.h"
#include "codecperf/ff_input.h"
#include "codecperf/reader_facts.h"
#include "testkit/capture.h"
#include "testkit/media.h"
#include "testkit/refuse_new.h"
#include "testkit/temp_dir.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

// Seeks of this process refused while set (lseek answers ESPIPE, as for a
// source that cannot go back): the file protocol of FFmpeg seeks through it.
std::atomic<bool> g_refuse_seeks{false};

namespace {

off_t refused_or(const char* real, int fd, off_t offset, int whence) {
  if (g_refuse_seeks.load()) {
    errno = ESPIPE;
    return -1;
  }
  auto next = reinterpret_cast<off_t (*)(int, off_t, int)>(dlsym(RTLD_NEXT, real));
  if (!next) {
    errno = ENOSYS;
    return -1;
  }
  return next(fd, offset, whence);
}

}  // namespace

extern "C" off_t lseek(int fd, off_t offset, int whence) { return refused_or("lseek", fd, offset, whence); }
extern "C" off_t lseek64(int fd, off_t offset, int whence) { return refused_or("lseek64", fd, offset, whence); }

namespace {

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

// Reads every pass with FFmpeg's allocations above `limit` refused
// (av_max_alloc; 0: none) while each packet is read, or only in the read
// numbered `only` (from 0) when it is set.
struct Limited {
  int count = 0;
  int64_t bytes = 0;
  std::string out;  // what the demuxer printed
};

Limited ReadUnder(demuxer& d, size_t limit, int only = -1) {
  Limited r;
  testkit::Capture capture(testkit::Stream::out);
  for (int guard = 0; guard < 10000 && d.status != DEMUX_END; ++guard) {
    const bool refuse = limit && (only < 0 || only == guard);
    if (refuse) av_max_alloc(limit);
    auto p = d.ReadPacket_In();
    if (refuse) av_max_alloc(INT_MAX);
    if (!p) continue;
    r.bytes += p->size;
    ++r.count;
  }
  r.out = capture.text();
  return r;
}

// Every row of the reader table is one of FFmpeg's readers, by its own name,
// once: a row whose name FFmpeg does not have would never be found.
TEST(ReaderFacts, EveryRowIsAReaderOfFfmpegOnce) {
  std::vector<std::string> seen;
  for (const ReaderFacts* r = reader_facts_begin(); r != reader_facts_end(); ++r) {
    SCOPED_TRACE(r->name);
    const AVInputFormat* found = nullptr;
    void* it = nullptr;
    while (const AVInputFormat* f = av_demuxer_iterate(&it))
      if (std::strcmp(f->name, r->name) == 0) found = f;
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(&reader_facts(found), r);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), r->name), 0);
    seen.push_back(r->name);
  }
  EXPECT_STREQ(reader_facts(nullptr).name, "");
  EXPECT_FALSE(reader_facts(av_find_input_format("flv")).reads_through);
}

// The row each clip's reader finds: what the demuxer asks at the open.
TEST(ReaderFacts, EachClipFindsItsReadersRow) {
  struct Case {
    const char* clip;
    bool parses, through, ends_with_packets, skips, by_first_byte, declares_bytes, declares_end;
  };
  const Case cases[] = {
      {"clip.h264", true, false, false, false, false, false, false},
      {"clip.hevc", true, false, false, false, false, false, false},
      {"clip.mkv", false, true, false, true, false, false, true},
      {"sh_av1.webm", false, true, false, true, false, false, true},
      {"sh_idr.ts", false, true, false, false, true, false, false},
      {"clip.ivf", false, true, false, false, false, false, false},
      {"clip.y4m", false, true, true, false, false, false, false},
      {"clip.mp4", false, false, false, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clip);
    AVFormatContext* fmt = nullptr;
    ASSERT_EQ(avformat_open_input(&fmt, testkit::media(c.clip).c_str(), nullptr, nullptr), 0);
    const ReaderFacts& r = reader_facts(fmt->iformat);
    avformat_close_input(&fmt);
    EXPECT_EQ(r.parses_whole_file, c.parses);
    EXPECT_EQ(r.reads_through, c.through);
    EXPECT_EQ(r.ends_with_packets, c.ends_with_packets);
    EXPECT_EQ(r.skips_silently, c.skips);
    EXPECT_EQ(r.rewinds_by_first_byte, c.by_first_byte);
    EXPECT_EQ(r.declared_bytes != nullptr, c.declares_bytes);
    EXPECT_EQ(r.declared_end_us != nullptr, c.declares_end);
  }
}

TEST(Demuxer, PacketCountsMatchFfprobe) {
  TESTKIT_REQUIRE_MEDIA();
  for (const char* clip : {"clip.h264", "clip.hevc", "clip.ivf", "clip.mp4", "clip.mkv", "clip.y4m"}) {
    SCOPED_TRACE(clip);
    demuxer d;
    ASSERT_TRUE(d.OpenFile(testkit::media(clip), 0, false));
    EXPECT_EQ(d.status, DEMUX_OPEN);
    int expect = testkit::probe_video(testkit::media(clip)).packets;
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
    const int packets = testkit::probe_video(testkit::media(c.clip)).packets;
    demuxer d;
    d.loop = 2;
    ASSERT_TRUE(d.OpenFile(testkit::media(c.clip), 0, false));
    testkit::Capture capture(testkit::Stream::out);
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
    const std::string out = capture.text();
    EXPECT_GE(failed, 2);
    EXPECT_NE(out.find("asked again"), std::string::npos) << out;
    EXPECT_EQ(d.faults.failed_reads.count > 0, c.counted) << out;
    if (!c.counted) {
      EXPECT_EQ(count, 2 * packets);
    } else {
      EXPECT_NE(out.find("read(s) failed"), std::string::npos) << out;
      EXPECT_EQ(d.faults.failed_reads.code, AVERROR(ENOMEM));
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
  const int late_packets = testkit::probe_video(late).packets;
  ASSERT_EQ(late_packets, 30);
  struct Case {
    std::string clip;
    int given;
  } whole[] = {{testkit::media("clip.mp4"), testkit::probe_video(testkit::media("clip.mp4")).packets},
               {late, late_packets}};
  for (const auto& c : whole) {
    SCOPED_TRACE(c.clip);
    demuxer d;
    d.loop = 2;
    ASSERT_TRUE(d.OpenFile(c.clip, 0, false));
    testkit::Capture capture(testkit::Stream::out);
    Read r = ReadAll(d);
    const std::string out = capture.text();
    EXPECT_EQ(r.count, 2 * c.given);
    EXPECT_EQ(d.faults.lost.count, 0) << out;
    EXPECT_EQ(out.find("packet(s) the container says it holds"), std::string::npos) << out;
  }
  // Many small samples: an index larger than the reader's other allocations.
  const std::string many = tmp / "many.mp4";
  testkit::tool_output(
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=32x32:rate=30 -frames:v 1500 -c:v libx264 -bf 3 "
      "-g 300 '" +
      many + "'");
  const int held = testkit::probe_video(many).packets;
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
    testkit::Capture capture(testkit::Stream::out);
    av_max_alloc(limit);
    const bool open = d.OpenFile(many, 0, false);
    av_max_alloc(INT_MAX);
    Read r = open ? ReadAll(d) : Read{};
    const std::string out = capture.text();
    if (!open) continue;
    EXPECT_EQ(d.faults.failed_reads.count, 0);
    EXPECT_EQ(r.count + d.faults.lost.count, 2 * held) << out;
    if (r.count < 2 * held) {
      ++cut;
      EXPECT_EQ(d.faults.lost.code, AVERROR(EIO));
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
    const int pictures = testkit::probe_video(file).packets;
    int cut = 0;
    for (size_t limit : {size_t{0}, size_t{2048}, size_t{8192}, size_t{12288}, size_t{16384}, size_t{32768}}) {
      SCOPED_TRACE(limit);
      demuxer d;
      d.loop = 2;
      ASSERT_TRUE(d.OpenFile(file, 0, false));
      const auto [count, bytes, out] = ReadUnder(d, limit);
      EXPECT_EQ(d.faults.failed_reads.count, 0) << out;
      EXPECT_EQ(d.faults.lost_bytes.count, 0) << out;
      if (d.faults.cut_short) {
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
        EXPECT_FALSE(d.faults.cut_short) << out;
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
  const auto [count, bytes, out] = ReadUnder(d, 100000);
  av_log_set_level(level);
  EXPECT_EQ(d.faults.failed_reads.count, 0) << out;
  EXPECT_FALSE(d.faults.cut_short) << out;
  EXPECT_GT(d.faults.lost_bytes.count, 0) << out;
  EXPECT_EQ(bytes + d.faults.lost_bytes.count, 2 * size) << out;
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

// A pipe cannot be rewound: the second pass is reported, not silently lost,
// and the run fails.
TEST(Demuxer, AFailedRewindIsReported) {
  TESTKIT_REQUIRE_MEDIA();
  testkit::TempDir tmp;
  std::string fifo = tmp / "pipe.h264";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] { testkit::tool_output("cat '" + testkit::media("clip.h264") + "' > '" + fifo + "'"); });
  demuxer d;
  d.loop = 2;
  ASSERT_TRUE(d.OpenFile(fifo, 0, false));
  testkit::Capture capture(testkit::Stream::out);
  Read r = ReadAll(d);
  std::string out = capture.text();
  writer.join();
  EXPECT_EQ(r.count, 30);
  EXPECT_NE(out.find("ERROR:can not rewind"), std::string::npos) << out;
  EXPECT_EQ(d.status, DEMUX_END);
  EXPECT_TRUE(d.faults.cut_short) << "the passes asked for were not read: the run fails";
}

// A looped file's every pass starts at the first packet the first pass gave,
// and the pass of each packet is told at its first packet: MP4 edit lists
// whose first packets lie before time 0 (decoded for reference only) too,
// where a rewind to time 0 began at the key picture there and lost the
// pictures before it.
TEST(Demuxer, EveryPassStartsWhereTheFirstDid) {
  TESTKIT_REQUIRE_MEDIA();
  for (const char* clip : {"sh_cra_trim.mp4", "sh_idr_trim.mp4", "sh_idr.mkv", "sh_idr.ts", "sh_cra.hevc"}) {
    SCOPED_TRACE(clip);
    const int packets = testkit::probe_video(testkit::media(clip)).packets;
    ASSERT_GT(packets, 0);
    demuxer d;
    d.loop = 3;
    ASSERT_TRUE(d.OpenFile(testkit::media(clip), 0, false));
    std::vector<int> passes;
    std::vector<int> flags;
    std::vector<int64_t> sizes;
    for (int guard = 0; guard < 10000 && d.status != DEMUX_END; ++guard) {
      auto p = d.ReadPacket_In();
      if (!p) continue;
      passes.push_back(d.Pass());
      flags.push_back(p->flags);
      sizes.push_back(p->size);
    }
    ASSERT_EQ(passes.size(), 3u * packets);
    for (size_t i = 0; i < passes.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(passes[i], static_cast<int>(i) / packets);
      EXPECT_EQ(flags[i], flags[i % packets]) << "the same packet as in the first pass";
      EXPECT_EQ(sizes[i], sizes[i % packets]);
    }
  }
}

// What a container's reader shows of damage is said, counted, and fails the
// run (report.cpp): a packet it flags corrupt (MPEG-TS packets lost, an MP4
// or IVF sample cut short by the end of the file), an error it logs (an MKV
// or WebM file that ends before its last cluster: "File ended prematurely"),
// a Matroska pass whose packets end short of the time its stream declares.
// Valid files of each container show none (an MKV stream of a variable rate
// too: the gap in its times has no packet missing).
TEST(Demuxer, TheReadersOwnSignsOfDamageAreSaid) {
  TESTKIT_REQUIRE_MEDIA();
  struct Row {
    const char* clip;
    bool flagged, logged, short_pass;
    const char* line;
  } rows[] = {
      {"sh_idr.mp4", false, false, false, ""},
      {"sh_idr_frag.mp4", false, false, false, ""},
      {"sh_cra_trim.mp4", false, false, false, ""},
      {"sh_idr.mkv", false, false, false, ""},
      {"sh_vfr.mkv", false, false, false, ""},
      {"sh_av1.webm", false, false, false, ""},
      {"sh_idr.ts", false, false, false, ""},
      {"sh_av1.ivf", false, false, false, ""},
      {"clip.y4m", false, false, false, ""},
      {"sh_idr_lost.ts", true, false, false, "the reader (mpegts) flagged packet "},
      {"sh_av1_cut.ivf", true, false, false, "the reader (ivf) flagged packet "},
      {"sh_idr_frag_cut.mp4", true, true, false, ": partial file"},
      {"sh_idr_cut.mkv", false, true, true,
       "the reader (matroska,webm) logged 1 error(s) in pass 1: File ended prematurely"},
      {"sh_av1_cut.webm", false, true, true, "the stream lasts"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.clip);
    demuxer d;
    testkit::Capture capture(testkit::Stream::out);
    ASSERT_TRUE(d.OpenFile(testkit::media(row.clip), 0, false));
    const Read r = ReadAll(d);
    const std::string out = capture.text();
    EXPECT_GT(r.count, 0);
    EXPECT_EQ(d.faults.flagged.count > 0, row.flagged) << out;
    EXPECT_EQ(d.faults.reader_errors.count > 0, row.logged) << out;
    EXPECT_EQ(d.faults.short_passes.count > 0, row.short_pass) << out;
    if (*row.line) {
      EXPECT_NE(out.find(row.line), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    }
  }
}

// A Matroska reader whose allocation fails takes it for the end of its
// cluster and reads on from the next, saying nothing (here: FFmpeg refuses
// its larger allocations, av_max_alloc, while the packets are read, or in
// one read alone). For every limit and every read refused each pass gives
// every packet or says that it did not. Some cut a pass short; some leave
// out packets before the pass's last (its times then show a gap, and a
// second reading of the file counts what it holds): in WebM a picture larger
// than the next cluster's first refused in its read. Two passes each.
TEST(Demuxer, AMatroskaPassThatLostPacketsWithoutAWordIsSaid) {
  TESTKIT_REQUIRE_MEDIA();
  const int level = av_log_get_level();
  av_log_set_level(AV_LOG_FATAL);
  int cut = 0, skipped = 0;
  for (const char* name : {"clip.mkv", "sh_av1.webm"}) {
    SCOPED_TRACE(name);
    const std::string clip = testkit::media(name);
    const int packets = testkit::probe_video(clip).packets;
    const auto run = [&](size_t limit, int only) {
      demuxer d;
      d.loop = 2;
      ASSERT_TRUE(d.OpenFile(clip, 0, false));
      const auto [count, bytes, out] = ReadUnder(d, limit, only);
      const bool said = d.faults.short_passes.count > 0 || d.faults.failed_reads.count > 0 ||
                        d.faults.reader_errors.count > 0 || d.faults.lost.count > 0 || d.faults.cut_short ||
                        d.faults.skipped.count > 0;
      if (count < 2 * packets) {
        EXPECT_TRUE(said) << count << " of " << 2 * packets << " packets, nothing said\n" << out;
      } else {
        EXPECT_FALSE(said) << out;
      }
      if (d.faults.short_passes.count > 0) {
        ++cut;
        EXPECT_NE(out.find(" s the stream lasts"), std::string::npos) << out;
      }
      // (A refusal in the read that ends the pass refuses the second reading
      // too.)
      if (out.find(" packet(s) a second reading of the file gives; none from ") != std::string::npos) {
        ++skipped;
      } else if (d.faults.skipped.count > 0) {
        EXPECT_NE(out.find("a second reading of the file to count its packets failed"), std::string::npos) << out;
      }
    };
    for (size_t limit = 1024; limit <= 16384; limit += 1024) {
      SCOPED_TRACE(limit);
      run(limit, -1);
    }
    for (const size_t limit : {256, 6144}) {
      for (int only = 0; only <= 2 * packets + 1; ++only) {
        SCOPED_TRACE(testing::Message() << "read " << only << " under " << limit);
        run(limit, only);
      }
    }
  }
  av_log_set_level(level);
  EXPECT_GT(cut, 0) << "no refusal cut a pass short";
  EXPECT_GT(skipped, 0) << "no refusal left out packets before a pass's last";
}

// The second reading of a Matroska file whose times show a gap (here: a
// variable rate, every packet there) is made once, not once a pass: the file
// is removed once the first pass is counted (the reader keeps it open), and
// the later passes still end without a word, with every packet.
TEST(Demuxer, AMatroskaFileIsReadASecondTimeOnceAndNotOnceAPass) {
  TESTKIT_REQUIRE_MEDIA();
  testkit::TempDir dir;
  const std::string clip = dir / "vfr.mkv";
  std::filesystem::copy_file(testkit::media("sh_vfr.mkv"), clip);
  const int packets = testkit::probe_video(clip).packets;
  ASSERT_GT(packets, 0);
  demuxer d;
  d.loop = 3;
  testkit::Capture capture(testkit::Stream::out);
  ASSERT_TRUE(d.OpenFile(clip, 0, false));
  int count = 0;
  for (int guard = 0; guard < 10000; ++guard) {
    auto p = d.ReadPacket_In();
    if (!p) {
      if (d.status == DEMUX_END) break;
      continue;
    }
    // The first packet of the second pass: the first is settled, and counted.
    if (++count == packets + 1) {
      ASSERT_TRUE(std::filesystem::remove(clip));
    }
  }
  const std::string out = capture.text();
  EXPECT_EQ(count, 3 * packets) << out;
  EXPECT_EQ(d.faults.skipped.count.load(), 0) << out;
  EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
}

// A Y4M input whose upload graph cannot be built (here: a card the runtime
// does not have) gives the FFmpeg path no picture: its input ends at once,
// with the graph's error kept as the cause. The runtime path copies its
// pictures without a graph.
TEST(Demuxer, Y4mWithoutItsUploadGraphEndsWithTheCause) {
  TESTKIT_REQUIRE_MEDIA();
  {
    demuxer d;
    ASSERT_TRUE(d.OpenFile(testkit::media("clip.y4m"), 99, false));
    EXPECT_FALSE(d.upload.ready());
    EXPECT_FALSE(d.ReadFrameEx());
    EXPECT_EQ(d.status, DEMUX_END);
    EXPECT_EQ(d.faults.graph_error, ENODEV) << "the negated FFmpeg error, as Graph_FF gives it";
  }
  demuxer d;
  ASSERT_TRUE(d.OpenFile(testkit::media("clip.y4m"), 99, false));
  int pictures = 0;
  for (int guard = 0; guard < 100 && d.status != DEMUX_END; ++guard)
    if (d.Read2DFrame()) ++pictures;
  EXPECT_EQ(pictures, 30);
  EXPECT_EQ(d.faults.graph_error, 0);
}

// An elementary stream is read again from its start once FFmpeg has probed
// it. A file that cannot be sought back to its start (here: every seek of
// this process refused while it opens, as a source that cannot go back
// would) is refused, with a line naming it.
TEST(Demuxer, AnElementaryStreamThatCannotBeReadAgainFromItsStartIsRefused) {
  TESTKIT_REQUIRE_MEDIA();
  testkit::TempDir tmp;
  // Larger than what FFmpeg keeps of a probe to go back in.
  const std::string file = tmp / "large.h264";
  testkit::tool_output(
      "ffmpeg -nostdin -v error -y -f lavfi -i 'testsrc=size=320x240:rate=25,noise=alls=60' -frames:v 40 "
      "-c:v libx264 -qp 0 -preset ultrafast '" +
      file + "'");
  ASSERT_GT(testkit::read_file(file).size(), 400000u);
  demuxer d;
  testkit::Capture capture(testkit::Stream::out);
  g_refuse_seeks = true;
  const bool open = d.OpenFile(file, 0, false);
  g_refuse_seeks = false;
  const std::string out = capture.text();
  EXPECT_FALSE(open);
  EXPECT_NE(out.find("ERROR:can not read " + file + " from its start\n"), std::string::npos) << out;
  // Sought back, the same file opens.
  demuxer again;
  EXPECT_TRUE(again.OpenFile(file, 0, false));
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
    testkit::Capture capture(testkit::Stream::out);
    EXPECT_FALSE(d.OpenFile(c.file, 0, false));
    std::string out = capture.text();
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
  EXPECT_EQ(n, testkit::probe_video(testkit::media("clip.mp4")).packets);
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

// A packet whose shared count cannot be allocated goes back to the pool once:
// the next two hand-outs are two packets, not the same one twice.
TEST(PacketPool, PacketWhoseCountIsRefusedGoesBackOnce) {
  avpacketpool pool;
  auto out = pool.CreatePacket();
  auto back = pool.CreatePacket();
  back.reset();
  ASSERT_EQ(pool.FreeCount(), 1u);
  {
    testkit::RefuseNew refuse(0, testkit::RefuseNew::Threads::ThisOneOnly);
    EXPECT_THROW(pool.CreatePacket(), std::bad_alloc);
  }
  EXPECT_EQ(pool.FreeCount(), 1u);
  auto a = pool.CreatePacket();
  auto b = pool.CreatePacket();
  EXPECT_NE(a.get(), b.get());
  EXPECT_NE(a.get(), out.get());
}

}  // namespace
