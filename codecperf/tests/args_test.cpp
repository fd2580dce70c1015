// The command line of codecmill as a table of cases.
#include <gtest/gtest.h>

#include <functional>

#include "codecperf/codecmill.h"
#include "testkit/capture.h"

namespace {

// argv starts with the program name and points into words, which lives until ParseArgs returns;
// the parser's console output is captured and dropped.
args Parse(std::vector<std::string> words, bool* ok = nullptr) {
  std::vector<char*> argv;
  std::string prog = "codecmill";
  argv.push_back(prog.data());
  for (auto& w : words) argv.push_back(w.data());
  args a;
  testkit::Capture capture(testkit::Stream::out);
  bool r = ParseArgs(static_cast<int>(argv.size()), argv.data(), a);
  capture.text();
  if (ok) *ok = r;
  return a;
}

using Strings = std::vector<std::string>;

// Each case parses its words and checks fields; every case expects ParseArgs to return true, even
// with unknown words, missing values or refused numbers.
TEST(ParseArgs, Cases) {
  struct Case {
    const char* label;
    Strings words;
    std::function<void(const args&)> check;
  } cases[] = {
      {"defaults",
       {},
       [](const args& a) {
         EXPECT_EQ(a.input, "");
         EXPECT_EQ(a.stream_loop, 1);
         EXPECT_EQ(a.decoder_rp, 1);
         EXPECT_EQ(a.encoder_rp, 0);
         EXPECT_EQ(a.fps, -1.0f);
         EXPECT_EQ(a.profile, "main");
         EXPECT_EQ(a.rcm, "VBR");
         EXPECT_EQ(a.interval, 1000);
         EXPECT_EQ(a.csvchl, "chl_d_e_fps.csv");
         EXPECT_EQ(a.csvall, "all_d_e_fps.csv");
         EXPECT_EQ(a.pixfmt, 23);
         EXPECT_EQ(a.host_output_format, 1);
         EXPECT_EQ(a.preset, "faster");
         EXPECT_EQ(a.userqvsdk, 0);
       }},
      {"-c:v raises encoder_rp to 1",
       {"-i", "in.mp4", "-c:v", "h264_qvenc", "-c:v", "hevc_qvenc"},
       [](const args& a) {
         EXPECT_EQ(a.input, "in.mp4");
         EXPECT_EQ(a.codecs, (Strings{"h264_qvenc", "hevc_qvenc"}));
         EXPECT_EQ(a.encoder_rp, 1);
       }},
      {"-o before -c:v names decoder outputs",
       {"-o", "out%d.264", "-c:v", "h264_qvenc"},
       [](const args& a) {
         // Before any -c:v, "%d" in an -o name becomes "_000" for each decoder; with the default
         // of one decoder, "out%d.264" gives "out_000.264".
         EXPECT_EQ(a.dec_outputs, (Strings{"out_000.264"}));
         EXPECT_TRUE(a.enc_outputs.empty());
       }},
      {"-o after -c:v expands per encoder",
       {"-c:v", "h264_qvenc", "-encoder_rp", "3", "-o", "e%d.264"},
       [](const args& a) {
         // After -c:v, names are kept per codec, one for each of encoder_rp's 3 encoders: e_000,
         // e_001, e_002.
         EXPECT_EQ(a.enc_outputs.at("h264_qvenc"), (Strings{"e_000.264", "e_001.264", "e_002.264"}));
       }},
      {"plain -o name, empty ignored",
       {"-o", "dec.yuv", "-o", ""},
       [](const args& a) { EXPECT_EQ(a.dec_outputs, (Strings{"dec.yuv"})); }},
      {"size with star",
       {"-s", "640*360"},
       [](const args& a) {
         EXPECT_EQ(a.width, 640);
         EXPECT_EQ(a.height, 360);
       }},
      {"size with x leaves it unset",
       {"-s", "640x360"},
       [](const args& a) {
         // Only '*' separates width and height; "640x360" leaves both at 0.
         EXPECT_EQ(a.width, 0);
         EXPECT_EQ(a.height, 0);
       }},
      {"-f known and unknown",
       {"-f", "P010", "-f", "YUYV"},
       [](const args& a) { EXPECT_EQ(a.pixfmt, AV_PIX_FMT_P010LE); }},
      {"-f I010", {"-f", "I010"}, [](const args& a) { EXPECT_EQ(a.pixfmt, AV_PIX_FMT_YUV420P10LE); }},
      {"-f R10G10B10A2", {"-f", "R10G10B10A2"}, [](const args& a) { EXPECT_EQ(a.pixfmt, 65520); }},
      {"-f I420", {"-f", "I420"}, [](const args& a) { EXPECT_EQ(a.pixfmt, 0); }},
      {"-re then -r", {"-re"}, [](const args& a) { EXPECT_EQ(a.fps, 0.0f); }},
      {"-r", {"-r", "29.97"}, [](const args& a) { EXPECT_FLOAT_EQ(a.fps, 29.97f); }},
      {"longer words by prefix",
       {"-input", "x.mkv", "-size", "2*4", "-profile", "high", "-bitrate", "1000"},
       [](const args& a) {
         // An option may be spelled by a longer word that begins with it: -input is taken as -i
         // and -size as -s.
         EXPECT_EQ(a.input, "x.mkv");
         EXPECT_EQ(a.width, 2);
         EXPECT_EQ(a.profile, "high");
         EXPECT_EQ(a.bitrate, 1000.0f);
       }},
      {"longer options reached before their prefixes",
       {"-lookahead", "8", "-stream_loop", "3", "-preset", "slow", "-csvchl", "c.csv", "-csvall", "a.csv"},
       [](const args& a) {
         // Each long option is matched as itself before a shorter one it begins with: -lookahead
         // leaves interval, set by -l, at 1000, and -stream_loop leaves width, set by -s, at 0.
         EXPECT_EQ(a.lookahead, 8);
         EXPECT_EQ(a.interval, 1000);
         EXPECT_EQ(a.stream_loop, 3);
         EXPECT_EQ(a.width, 0);
         EXPECT_EQ(a.preset, "slow");
         EXPECT_EQ(a.profile, "main");
         EXPECT_EQ(a.csvchl, "c.csv");
         EXPECT_EQ(a.csvall, "a.csv");
         EXPECT_TRUE(a.codecs.empty());
       }},
      {"short -lookahead falls to -l",
       {"-look", "250"},
       [](const args& a) {
         // "-look" is not the whole of -lookahead, so it falls to -l and sets the interval to 250.
         EXPECT_EQ(a.interval, 250);
         EXPECT_EQ(a.lookahead, 0);
       }},
      {"flags",
       {"-qvs", "-host_output_format", "-hwaccel", "1", "-g", "12", "-rcm", "CBR", "-rcv", "7"},
       [](const args& a) {
         // -qvs and -host_output_format take no value; the latter turns its setting from 1 to 0,
         // and -hwaccel sets the device.
         EXPECT_EQ(a.userqvsdk, 1);
         EXPECT_EQ(a.host_output_format, 0);
         EXPECT_EQ(a.device, 1);
         EXPECT_EQ(a.gop, 12);
         EXPECT_EQ(a.rcm, "CBR");
         EXPECT_EQ(a.rcv, 7);
       }},
      {"input name that is an option",
       {"-i", "-r", "50"},
       [](const args& a) {
         // The word after -i is taken as the input even when it looks like an option, and parsing
         // resumes after it.
         EXPECT_EQ(a.input, "-r");
         EXPECT_EQ(a.fps, 50.0f);
       }},
      {"unknown words skipped",
       {"bogus", "-zz", "-decoder_rp", "4"},
       [](const args& a) { EXPECT_EQ(a.decoder_rp, 4); }},
      {"negative counts clamp to none",
       {"-decoder_rp", "-2", "-encoder_rp", "-1"},
       [](const args& a) {
         // Negative counts are raised to 0.
         EXPECT_EQ(a.decoder_rp, 0);
         EXPECT_EQ(a.encoder_rp, 0);
       }},
      // Numbers that do not fit an int would wrap: each is refused as typed,
      // its option left as it was.
      {"a width beyond int",
       {"-s", "4294967616*240"},
       [](const args& a) {
         // The refused value is kept as option and value joined by a space; 4294967616 is 2^32 +
         // 320 and would wrap to 320, so both width and height stay 0.
         EXPECT_EQ(a.refused_values, (Strings{"-s 4294967616*240"}));
         EXPECT_EQ(a.width, 0);
         EXPECT_EQ(a.height, 0);
       }},
      {"a height below int, by a longer word",
       {"-size", "320*-2147483649"},
       [](const args& a) {
         EXPECT_EQ(a.refused_values, (Strings{"-size 320*-2147483649"}));
         EXPECT_EQ(a.width, 0);
       }},
      {"a pass count beyond int",
       {"-stream_loop", "4294967298"},
       [](const args& a) {
         // 4294967298 is 2^32 + 2; refused, the pass count keeps its default of 1.
         EXPECT_EQ(a.refused_values, (Strings{"-stream_loop 4294967298"}));
         EXPECT_EQ(a.stream_loop, 1);
       }},
      {"a pass count far beyond long",
       {"-stream_loop", "99999999999999999999999"},
       [](const args& a) { EXPECT_EQ(a.refused_values, (Strings{"-stream_loop 99999999999999999999999"})); }},
      {"every number option beyond int",
       {"-lookahead", "2147483648", "-rcv", "-2147483649", "-l", "4294968296", "-g", "4294967297", "-hwaccel",
        "4294967296"},
       [](const args& a) {
         // Refusals are listed in command-line order, and each option keeps its default.
         EXPECT_EQ(a.refused_values, (Strings{"-lookahead 2147483648", "-rcv -2147483649", "-l 4294968296",
                                              "-g 4294967297", "-hwaccel 4294967296"}));
         EXPECT_EQ(a.interval, 1000);
         EXPECT_EQ(a.gop, 0);
         EXPECT_EQ(a.device, 0);
       }},
      {"the limits of int fit",
       {"-s", "2147483647*-2147483648", "-stream_loop", "2147483647"},
       [](const args& a) {
         // INT_MAX and INT_MIN themselves are accepted.
         EXPECT_TRUE(a.refused_values.empty());
         EXPECT_EQ(a.width, 2147483647);
         EXPECT_EQ(a.height, -2147483647 - 1);
         EXPECT_EQ(a.stream_loop, 2147483647);
       }},
      {"value missing at the end",
       {"-c:v"},
       [](const args& a) {
         // An option at the end with no value is ignored, so no codec is added and encoder_rp
         // stays 0.
         EXPECT_TRUE(a.codecs.empty());
         EXPECT_EQ(a.encoder_rp, 0);
       }},
  };
  for (auto& c : cases) {
    // SCOPED_TRACE tags any failure with the case's label.
    SCOPED_TRACE(c.label);
    bool ok = false;
    args a = Parse(c.words, &ok);
    EXPECT_TRUE(ok);
    c.check(a);
  }
}

TEST(ParseArgs, HelpReturnsFalse) {
  for (const char* w : {"-help", "--help"}) {
    SCOPED_TRACE(w);
    bool ok = true;
    Parse({w}, &ok);
    // -help and --help both make ParseArgs return false.
    EXPECT_FALSE(ok);
  }
}

// Counts that create stages are refused beyond their limits, and an absurd
// count names no more outputs than a run may have stages.
TEST(CountsWithinLimits, Cases) {
  struct Case {
    const char* label;
    Strings words;
    bool within;
    size_t outputs;  // names of -o, decoders' or encoders'
  } cases[] = {
      {"the limits themselves",
       {"-decoder_rp", "512", "-c:v", "h264_qvenc", "-encoder_rp", "256", "-c:v", "hevc_qvenc", "-o", "e%d.265"},
       true,
       256},
      {"one decoder too many", {"-decoder_rp", "513"}, false, 0},
      {"absurd decoder count", {"-decoder_rp", "2147483647", "-o", "d%d.yuv"}, false, 512},
      {"one encoder too many over two names",
       {"-c:v", "h264_qvenc", "-c:v", "hevc_qvenc", "-encoder_rp", "257"},
       false,
       0},
      {"absurd encoder count", {"-c:v", "h264_qvenc", "-encoder_rp", "2147483647", "-o", "e%d.264"}, false, 512},
      {"a pass count beyond int", {"-stream_loop", "4294967298"}, false, 0},
  };
  // The limits are 512 decoders and 256 encoders; in the first case the -o follows hevc_qvenc, so
  // its 256 names all belong to that codec, and an absurd count still names at most 512.
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    args a = Parse(c.words);
    // Capturing only after Parse checks just CountsWithinLimits' output: a refusal must print one
    // of the two messages, and a pass neither.
    testkit::Capture capture(testkit::Stream::out);
    EXPECT_EQ(CountsWithinLimits(a), c.within);
    std::string out = capture.text();
    EXPECT_EQ(out.find("at most 512") != std::string::npos || out.find("does not fit an int") != std::string::npos,
              !c.within)
        << out;
    // Output names are summed over decoders and over every codec's encoders.
    size_t outputs = a.dec_outputs.size();
    for (auto& [codec, names] : a.enc_outputs) outputs += names.size();
    EXPECT_EQ(outputs, c.outputs);
  }
}

TEST(GetDeviceName, KnownAndUnknownCodecs) {
  std::string name = "unchanged";
  // A known codec's device decoder name replaces the string and returns true.
  EXPECT_TRUE(GetDeviceName(AV_CODEC_ID_H264, name));
  EXPECT_EQ(name, "h264_qvvid");
  EXPECT_TRUE(GetDeviceName(AV_CODEC_ID_HEVC, name));
  EXPECT_EQ(name, "hevc_qvvid");
  EXPECT_TRUE(GetDeviceName(AV_CODEC_ID_AV1, name));
  EXPECT_EQ(name, "av1_qvvid");
  name = "unchanged";
  // An unknown codec returns false and leaves the name as it was.
  EXPECT_FALSE(GetDeviceName(AV_CODEC_ID_MPEG4, name));
  EXPECT_EQ(name, "unchanged");
}

}  // namespace
