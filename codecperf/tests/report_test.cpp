// The end of a run: what each stage and the input counted is said below
// "end " and fails the run, whatever else the stage delivered.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>

#include "codecperf/codecmill.h"
#include "testkit/capture.h"

extern "C" {
#include <libavcodec/packet.h>
}

namespace {

struct Decoder : Decoder_b {
  bool OpenDecoder(std::string, AVCodecParameters*, AVPixelFormat, int) override { return true; }
  bool SendPacket(std::shared_ptr<AVPacket>) override { return true; }
  void DoDecoding(std::vector<std::shared_ptr<QVImage>>&) override {}
};

struct Encoder_t : Encoder_b {
  bool OpenEncoder(std::string, int, int, float, float, std::string, std::string, int, int, int, int, int, std::string,
                   int) override {
    return true;
  }
  void SendFrame(std::shared_ptr<QVImage>) override {}
  std::shared_ptr<QvPacket> GetPacket() override { return {}; }
};

// One decoder of 30 packets, each a picture, and one encoder, all of whose
// pictures came out; a row changes what it needs.
struct Stages {
  Decoder& d;
  Encoder_t& e;
  InputFaults& input;
  InputKind kind = InputKind::kContainer;
};

struct Report {
  bool failed = false;
  std::string out;
};

Report EndOfRun(const std::function<void(Stages&)>& change) {
  RunState run;
  auto w = std::make_shared<Decoder_W>();
  auto d = std::make_shared<Decoder>();
  d->packets_in = 30;
  d->pictures_due = 30;
  d->frame_stat.count = 30;
  d->status = D_END;
  w->decoder = d;
  run.decoderlist.push_back(w);
  auto enc = std::make_shared<Encoder>();
  auto e = std::make_shared<Encoder_t>();
  e->send_stat.count = 30;
  e->frame_stat.count = 30;
  e->status = E_END;
  enc->encoder = e;
  run.encodermap[0].push_back(enc);
  InputFaults input;
  Stages s{*d, *e, input};
  change(s);
  Report r;
  testkit::Capture capture(testkit::Stream::out);
  r.failed = ReportRunFaults(run, s.kind, &input, 0, 0, false);
  r.out = capture.text();
  return r;
}

TEST(RunReport, WhatTheStagesCountedIsSaidAndFailsTheRun) {
  struct Case {
    const char* label;
    std::function<void(Stages&)> change;
    std::string line;  // "": the run went through, nothing said
  } cases[] = {
      {"every picture through", [](Stages&) {}, ""},
      {"AV1 units that show no picture",
       [](Stages& s) {
         s.d.pictures_due = 28;
         s.d.frame_stat.count = 28;
       },
       ""},
      {"a picture the decoder could not give",
       [](Stages& s) {
         s.d.errors.Add(-12);
         s.d.frame_stat.count = 29;
       },
       "\nError: decoder_000: 1 picture(s) could not be taken from the decoder (error -12), 1 picture(s) were not "
       "decoded\n"},
      {"a picture that came out damaged", [](Stages& s) { s.d.damaged = 1; },
       "\nError: decoder_000: 1 picture(s) came out damaged (the decoder concealed errors)\n"},
      {"pictures the decoder dropped without a word", [](Stages& s) { s.d.frame_stat.count = 15; },
       "\nError: decoder_000: 15 picture(s) of the packets handed in never came out\n"},
      {"a refused packet says its picture once",
       [](Stages& s) {
         s.d.refused.Add(-5);
         s.d.frame_stat.count = 29;
       },
       "\ndecoder_000: 1 packet(s) refused by the decoder (error -5), 1 picture(s) were not decoded\n"},
      {"pictures the runtime engine delivered damaged",
       [](Stages& s) {
         s.d.engine_errors.Add(10005);
         s.d.engine_errors.Add(10005);
       },
       "\nError: decoder_000: 2 picture(s) came out damaged (the engine reported decode error 10005)\n"},
      {"a packet the runtime engine could not decode",
       [](Stages& s) {
         s.d.engine_errors.Add(10005);
         s.d.frame_stat.count = 29;
       },
       "\nError: decoder_000: the engine reported 1 decode error(s) (error 10005), 1 picture(s) were not decoded\n"},
      {"a stream of parameter sets alone: no picture due, none out, the engine's error",
       [](Stages& s) {
         s.d.packets_in = 1;
         s.d.pictures_due = 0;
         s.d.frame_stat.count = 0;
         s.d.engine_errors.Add(10005);
       },
       "\nError: decoder_000: the engine reported 1 decode error(s) (error 10005)\nError: decoder_000 produced no "
       "picture: the stream could not be decoded\n"},
      {"pictures the engine failed to encode",
       [](Stages& s) {
         for (int k = 0; k < 30; ++k) s.e.failed.Add(10004);
         s.e.frame_stat.count = 0;
       },
       "\nError: encoder_000: the engine reported 30 encode failure(s) (error 10004), 30 picture(s) were not "
       "encoded\n"},
      {"a picture the encoder took and gave no packet for", [](Stages& s) { s.e.frame_stat.count = 29; },
       "\nError: encoder_000: 1 picture(s) it took gave no packet\n"},
      {"a packet the input lost", [](Stages& s) { s.input.lost.Add(-12); },
       "\nError: 1 packet(s) of the input were lost (error -12)\n"},
      {"reads of the input that failed and did not all come back", [](Stages& s) { s.input.failed_reads.Add(-12, 2); },
       "\nError: 2 read(s) of the input failed (error -12): the packets they held may be missing\n"},
      {"packets the input's reader flagged corrupt", [](Stages& s) { s.input.flagged.Add(AVERROR_INVALIDDATA, 3); },
       "\nError: 3 packet(s) of the input were flagged corrupt by its reader\n"},
      {"errors the input's reader logged, in its words",
       [](Stages& s) {
         s.input.reader_errors.Add(AVERROR_INVALIDDATA);
         std::snprintf(s.input.reader_words, sizeof s.input.reader_words, "File ended prematurely");
       },
       "\nError: the input's reader logged 1 error(s) (the latest: File ended prematurely): packets may be "
       "missing\n"},
      {"a pass that ended before the end of the file", [](Stages& s) { s.input.short_passes.Add(AVERROR_EOF); },
       "\nError: 1 pass(es) over the input ended before the end of the file: the packets after that point are "
       "missing\n"},
      {"a Y4M input without its upload graph",
       [](Stages& s) {
         s.kind = InputKind::kY4m;
         s.input.graph_error = ENODEV;
       },
       "\nError: the upload graph of the Y4M input could not be built (No such device)\n"},
      {"a Y4M input whose upload graph could not be allocated",
       [](Stages& s) {
         s.kind = InputKind::kY4m;
         s.input.graph_error = AVERROR(ENOMEM);
       },
       "\nError: the upload graph of the Y4M input could not be built (Cannot allocate memory)\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    Report r = EndOfRun(c.change);
    EXPECT_EQ(r.failed, !c.line.empty()) << r.out;
    if (c.line.empty())
      EXPECT_EQ(r.out, "") << r.out;
    else
      EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    // No picture came out damaged where none came out.
    if (r.out.find("produced no picture") != std::string::npos) {
      EXPECT_EQ(r.out.find("came out damaged"), std::string::npos) << r.out;
    }
    // Pictures lost are said once.
    size_t said = 0;
    for (size_t at = r.out.find("were not"); at != std::string::npos; at = r.out.find("were not", at + 1)) ++said;
    EXPECT_LE(said, 1u) << r.out;
  }
}

// A stage counts every packet handed in, and of them those that owe a
// picture as pictures due (the rule itself: platform/avshared).
TEST(PicturesDue, Av1UnitsThatShowAPicture) {
  // A stage counts every packet handed in, and of AV1 units those that show
  // a picture as pictures due.
  AVPacket hidden{};
  uint8_t data[] = {0x32, 0x01, 0x20};
  hidden.data = data;
  hidden.size = sizeof data;
  Decoder h264, av1;
  av1.owed = OwedPicturesOf("av1_qvvid", nullptr);
  for (Decoder* d : {&h264, &av1}) d->CountPacket(hidden);
  EXPECT_EQ(h264.packets_in, 1);
  EXPECT_EQ(h264.pictures_due, 1);
  EXPECT_EQ(av1.packets_in, 1);
  EXPECT_EQ(av1.pictures_due, 0);
}

// Each pass over a looped input is a stream of its own to the rule: after the
// end of a pass, the RASL pictures of the CRA that begins the next pass owe
// none again (their references lie in the pass before).
TEST(PicturesDue, TheEndOfAPassStartsTheRuleAfresh) {
  // Annex B units: a CRA picture's first slice, then a RASL picture's.
  uint8_t cra[] = {0, 0, 0, 1, 21 << 1, 1, 0x80}, rasl[] = {0, 0, 0, 1, 8 << 1, 1, 0x80};
  AVPacket a{}, b{};
  a.data = cra;
  a.size = sizeof cra;
  b.data = rasl;
  b.size = sizeof rasl;
  struct Row {
    const char* label;
    bool pass_end;
    int64_t due;
  } rows[] = {{"two passes", true, 2}, {"one stream that goes on", false, 3}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Decoder d;
    d.owed = OwedPicturesOf("hevc_qvvid", nullptr);
    d.CountPacket(a);
    d.CountPacket(b);  // the stream begins at the CRA: owes none
    if (row.pass_end) d.CountPacket(*MakePassEnd());
    d.CountPacket(a);
    d.CountPacket(b);
    EXPECT_EQ(d.packets_in, 4) << "the end of a pass is no packet";
    EXPECT_EQ(d.pictures_due, row.due);
  }
}

// The run ends once every decoder is marked ended, and a decoder can be
// marked between the pass of its thread that saw no picture and the picture
// being ready: the thread's pass after the stop takes it (it was left
// unwritten, with status 0).
struct MarkedBeforeItsLastPicture : Decoder {
  RunState* run = nullptr;
  int passes = 0;
  int handed = 0;
  void DoDecoding(std::vector<std::shared_ptr<QVImage>>& out) override {
    if (++passes == 1) {
      status = D_END;
      run->decoder_stop.store(1);  // the main thread saw the mark and ends the run
    } else if (passes == 2) {
      out.push_back(std::make_shared<QVImage>());
      ++handed;
    }
  }
};

TEST(DecoderThread, ThePictureReadyAtTheStopIsTaken) {
  RunState run;
  auto w = std::make_shared<Decoder_W>();
  auto d = std::make_shared<MarkedBeforeItsLastPicture>();
  d->run = &run;
  w->decoder = d;
  DecoderingThreadFun(run, {w});  // returns once the run is stopped
  EXPECT_EQ(d->handed, 1);
}

}  // namespace
