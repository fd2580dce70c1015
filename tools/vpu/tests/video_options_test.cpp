// The video tool's option walk, names, device and die rule, and the copy and
// allocation stress reports, in-process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dma_stress.h"
#include "hx/hx_testing.h"
#include "testkit/capture.h"
#include "video_options.h"
#include "video_stress.h"

namespace {

// The result of one option walk: its status, a copy of the settings it filled in, the static file
// list (valid until the next walk), and the captured stdout.
struct Walk {
  walk_status status;
  video_settings s;
  args* list;
  std::string out;
};

// Runs the walk over `argv` from the defaults, capturing what it prints. The
// words, settings and list stay alive until the next walk (the list points
// into them).
Walk walk(std::vector<std::string> words) {
  static args list;  // large: keep it off the stack
  static video_settings live;
  static std::vector<std::string> keep;
  // The list and settings are reset on every call, so each walk starts from the defaults, just as
  // a fresh process would.
  list = args{};
  live = video_settings{};
  // keep owns the words that argv points into, and it stays static because the list's file entries
  // also point into them.
  keep = std::move(words);
  std::vector<char*> argv;
  for (auto& w : keep) argv.push_back(w.data());
  // argv ends with a null entry, as main's does. That entry is not counted in the argc passed
  // below.
  argv.push_back(nullptr);
  testkit::Capture capture(testkit::Stream::out);
  const walk_status status = video_option_walk(static_cast<int>(keep.size()), argv.data(), live, list);
  return Walk{status, live, &list, capture.text()};
}

// The first file_count entries are copied into strings, so rows can compare them with a vector.
std::vector<std::string> files_of(const args& a) {
  std::vector<std::string> f;
  for (uint32_t i = 0; i < a.file_count; ++i) f.emplace_back(a.param[i].file);
  return f;
}

// With QV_TEST_RESOURCES set to "/res", -ci replaces the list with "/res/decoder_input.h264". At
// the end the variable is removed and -ci must fail.
TEST(VideoOptionWalk, Table) {
  setenv("QV_TEST_RESOURCES", "/res", 1);
  struct Row {
    const char* label;
    std::vector<std::string> argv;
    walk_status status;
    std::vector<std::string> files;
    const char* printed;  // a substring of the output ("" any)
  };
  // A printed value of "" always matches, because find("") returns 0.
  const Row rows[] = {
      {"mode and file", {"vidrig", "-vpud", "a.h264"}, walk_status::run, {"a.h264"}, "file0:a.h264\n"},
      {"hyphen in a path ends the walk",
       {"vidrig", "-vpud", "/tmp/my-clips/a.h264"},
       walk_status::exit_fail,
       {},
       "No commod mode[/tmp/my-clips/a.h264], Please usage: vidrig -h\n"},
      {"repeat then another file",
       {"vidrig", "-vpud", "a.h264", "-repeat3", "b.hevc"},
       walk_status::run,
       {"a.h264", "a.h264", "a.h264", "b.hevc"},
       "file3:b.hevc\n"},
      {"repeat0 adds none", {"vidrig", "-vpud", "a.h264", "-repeat0"}, walk_status::run, {}, ""},
      {"repeat without number adds none", {"vidrig", "a.h264", "-repeat"}, walk_status::run, {}, ""},
      {"ci replaces the list",
       {"vidrig", "a.h264", "b.h264", "-ci"},
       walk_status::run,
       {"/res/decoder_input.h264"},
       "input_file_path:/res/decoder_input.h264\nfile0:/res/decoder_input.h264\n"},
      {"unknown extension",
       {"vidrig", "-vpud", "a.mp4"},
       walk_status::exit_fail,
       {},
       "invalid para[a.mp4], Please usage: vidrig -h\n"},
      {"an AV1 stream without its IVF name",
       {"vidrig", "-vpud", "x.obu"},
       walk_status::exit_fail,
       {},
       "invalid para[x.obu], Please usage: vidrig -h\nan input's name must hold one of .yuv (raw pictures), .264 or "
       ".h264 (H.264), .265 or .hevc (HEVC), .ivf (AV1 in IVF)"},
      {"unknown option", {"vidrig", "-vpudd", "a.h264"}, walk_status::exit_fail, {}, "No commod mode[-vpudd]"},
      {"help", {"vidrig", "-h"}, walk_status::exit_ok, {}, "Usage   : vidrig [option 1]"},
      {"help gives the picture limit of every mode",
       {"vidrig", "-h"},
       walk_status::exit_ok,
       {},
       "-maxN       : stop after N frames (default 1000): decoded with -vpud and -vpudvpue, encoded with -vpue and "
       "-vpuevpud\n"},
      {"gtest flags are skipped",
       {"vidrig", "--gtest_brief=1", "a.ivf"},
       walk_status::run,
       {"a.ivf"},
       "skip para:--gtest_brief=1\n"},
      {"bad padding width",
       {"vidrig", "-padding_width7"},
       walk_status::exit_fail,
       {},
       "ERROR: valid alignment value: 1/8/16/32/64/128/256/512/1024/2048 bytes"},
      {"device without number", {"vidrig", "-device", "a.h264"}, walk_status::exit_fail, {}, "Please usage: vidrig -h"},
      {"max without number keeps 1000",
       {"vidrig", "-max"},
       walk_status::run,
       {},
       "start to stop when receving 1000 frames\n"},
      // Counts and sizes beyond their limits, refused before anything runs.
      {"negative rounds",
       {"vidrig", "-DmaTest", "-testtimes-1"},
       walk_status::exit_fail,
       {},
       "invalid value[-testtimes-1], -testtimes takes 0 to 2147483647, Please usage: vidrig -h\n"},
      // No rounds: the copy threads still make, fill and free their buffers.
      {"no rounds", {"vidrig", "-DmaTest", "-concurrency4", "-testtimes0"}, walk_status::run, {}, ""},
      // No threads: a report of 0 channels, as without the option.
      {"no threads", {"vidrig", "-MemoryTest", "-concurrency0", "-testtimes4"}, walk_status::run, {}, ""},
      {"negative threads",
       {"vidrig", "-DmaTest", "-concurrency-1"},
       walk_status::exit_fail,
       {},
       "invalid value[-concurrency-1], -concurrency takes 0 to 1024, Please usage: vidrig -h\n"},
      {"rounds beyond an int, as typed",
       {"vidrig", "-DmaTest", "-concurrency4", "-testtimes2147483648"},
       walk_status::exit_fail,
       {},
       "invalid value[-testtimes2147483648], -testtimes takes 0 to 2147483647"},
      {"a count beyond 64 bits, as typed",
       {"vidrig", "-max99999999999999999999"},
       walk_status::exit_fail,
       {},
       "invalid value[-max99999999999999999999], -max takes 0 to 2147483647"},
      {"1024 threads", {"vidrig", "-DmaTest", "-concurrency1024"}, walk_status::run, {}, ""},
      {"1025 threads", {"vidrig", "-DmaTest", "-concurrency1025"}, walk_status::exit_fail, {}, "takes 0 to 1024"},
      {"a count beyond 32 bits", {"vidrig", "-max4294967296"}, walk_status::exit_fail, {}, "invalid value[-max"},
      {"the largest count", {"vidrig", "-max2147483647"}, walk_status::run, {}, "receving 2147483647 frames"},
      {"a negative skip", {"vidrig", "-skip-1"}, walk_status::exit_fail, {}, "invalid value[-skip-1]"},
      {"a negative load", {"vidrig", "-load-5"}, walk_status::exit_fail, {}, "invalid value[-load-5]"},
      {"a rate beyond an int", {"vidrig", "-bps2147483648"}, walk_status::exit_fail, {}, "invalid value[-bps"},
      {"sync mode 2", {"vidrig", "-synce2"}, walk_status::exit_fail, {}, "-synce takes 0 to 1"},
      {"a negative device", {"vidrig", "-device-1"}, walk_status::exit_fail, {}, "invalid value[-device-1]"},
      {"a die beyond an int", {"vidrig", "-die2147483648"}, walk_status::exit_fail, {}, "invalid value[-die"},
      {"a window below an int",
       {"vidrig", "-bitrateWindow-2147483649"},
       walk_status::exit_fail,
       {},
       "invalid value[-bitrateWindow"},
      {"a negative repeat",
       {"vidrig", "a.h264", "-repeat-2"},
       walk_status::exit_fail,
       {},
       "invalid value[-repeat-2], -repeat takes 0 to 512"},
      {"a repeat beyond the list, as typed",
       {"vidrig", "a.h264", "-repeat9999999999999"},
       walk_status::exit_fail,
       {},
       "invalid value[-repeat9999999999999], -repeat takes 0 to 512"},
      // Raw input gives its pictures by name.
      {"a raw name", {"vidrig", "-vpue", "r_320_240_0.yuv"}, walk_status::run, {"r_320_240_0.yuv"}, ""},
      {"a raw name field beyond an int, as typed",
       {"vidrig", "-vpue", "r_4294967616_240_0.yuv"},
       walk_status::exit_fail,
       {},
       "invalid value[4294967616] of the width in r_4294967616_240_0.yuv, which takes 0 to 2147483647, Please usage: "
       "vidrig -h\n"},
      {"the last field beyond an int",
       {"vidrig", "r_320_240_0_0_0_30_0_0_25_1_1000000_1_2147483648.yuv", "-vpuevpud"},
       walk_status::exit_fail,
       {},
       "invalid value[2147483648] of the qpmax in r_320_240_0_0_0_30_0_0_25_1_1000000_1_2147483648.yuv"},
      {"a raw name without height",
       {"vidrig", "-vpuevpud", "clip_320x240.yuv"},
       walk_status::exit_fail,
       {},
       "invalid raw name[clip_320x240.yuv]: it gives no height (raw names give <width>_<height>_<pixel type> from "
       "their first digit), Please usage: vidrig -h\n"},
      // Fields the name does not give stay 0: pixel type 0 is I420.
      {"a raw name without pixel type", {"vidrig", "-vpue", "r_320_240.yuv"}, walk_status::run, {"r_320_240.yuv"}, ""},
      {"a pixel type beyond the table",
       {"vidrig", "-vpue", "r_320_240_17.yuv"},
       walk_status::exit_fail,
       {},
       "error, yuv format not support!\n"},
      {"names are not read when decoding",
       {"vidrig", "-vpud", "r_4294967616_240.yuv"},
       walk_status::run,
       {"r_4294967616_240.yuv"},
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const Walk w = walk(row.argv);
    EXPECT_EQ(w.status, row.status);
    // The file list is compared only for walks that return run.
    if (row.status == walk_status::run) {
      EXPECT_EQ(files_of(*w.list), row.files);
    }
    EXPECT_NE(w.out.find(row.printed), std::string::npos) << w.out;
  }
  // Only the entry of the second file is printed, with its index.
  const Walk r = walk({"vidrig", "a.h264", "-repeat3", "b.hevc"});
  // Exact equality shows that the first file and its repeats, indices 0 to 2, print nothing; only
  // b.hevc does, at index 3.
  EXPECT_EQ(r.out, "file3:b.hevc\n");
  unsetenv("QV_TEST_RESOURCES");
  EXPECT_EQ(walk({"vidrig", "-ci"}).status, walk_status::exit_fail);
}

// A walk given only a file leaves pipeline mode, HEVC output, a skip step of 100 and command mode
// off. A second walk then sets every option at once, and each value is read from the digits that
// follow the option's name.
TEST(VideoOptionWalk, SettingsAndBareFlags) {
  const Walk d = walk({"vidrig", "a.h264"});
  EXPECT_FALSE(d.s.command_mode_flag);
  EXPECT_EQ(d.s.test_mode, TEST_VPUD_VPUE_PIPELINE);
  EXPECT_EQ(d.s.vpue_output_format, hxVpuHevc);
  EXPECT_EQ(d.s.skip_output_frame_num, 100u);

  const Walk w = walk({"vidrig",    "-vpuevpud",       "-av1",          "-skip0",      "-max7",
                       "-load3",    "-stress",         "-no_output",    "-padding",    "-padding_width2048",
                       "-synce1",   "-device2",        "-die-1",        "-bps5",       "-qpmax40",
                       "-rc_mode3", "-bitrateWindow0", "-concurrency4", "-testtimes9", "-tile",
                       "-polling",  "-force10bit",     "-profile",      "-pass2",      "-safeCheck",
                       "-mcheck"});
  ASSERT_EQ(w.status, walk_status::run) << w.out;
  const video_settings& s = w.s;
  EXPECT_TRUE(s.command_mode_flag);
  EXPECT_EQ(s.test_mode, TEST_VPUE_VPUD_PIPELINE);
  EXPECT_EQ(s.vpue_output_format, hxVpuAv1);
  EXPECT_EQ(s.skip_output_frame_num, 0u);
  EXPECT_EQ(s.stop_output_frame_num, 7u);
  EXPECT_EQ(s.file_load_len, 3u);
  EXPECT_TRUE(s.stress_flag && s.no_output_file_flag && s.padding_flag && s.tile_flag && s.force_10bit_flag &&
              s.profile_enable && s.pass2_flag && s.safe_ability_check_flag && s.mcheck_flag);
  EXPECT_EQ(s.signal_polling, 1);
  EXPECT_EQ(s.padding_width, hxPaddingAlign2048B);
  EXPECT_EQ(s.nsync, 1);
  EXPECT_EQ(s.device_id, 2u);
  // A die of -1 is kept, because -die takes a signed value.
  EXPECT_EQ(s.die_id, -1);
  EXPECT_EQ(s.bps, 5u);
  EXPECT_EQ(s.qpmax, 40u);
  EXPECT_EQ(s.rc_mode, 3);
  EXPECT_EQ(s.bitrateWindow, 0);
  EXPECT_EQ(s.concurrency_num, 4u);
  EXPECT_EQ(s.test_times, 9u);
  // The one -load value is reported both as bytes for the decoder and as frames for the encoder.
  EXPECT_NE(w.out.find("vpud, load 3 bytes | vpue, load 3 frames  \n"), std::string::npos);
  EXPECT_NE(w.out.find("Select device 2\n"), std::string::npos);

  // -power_on also turns file output off and sets a stop count, and a -max given after it replaces
  // that count.
  const Walk p = walk({"vidrig", "-power_on", "-max9"});
  EXPECT_EQ(p.s.power_test_flag, POWER_ON);
  EXPECT_TRUE(p.s.no_output_file_flag);
  EXPECT_EQ(p.s.stop_output_frame_num, 9u);  // a later -max wins
  const Walk n = walk({"vidrig", "-no_task"});
  EXPECT_TRUE(n.s.no_task_flag);
  // show_fps_flag lives outside video_settings, so it is put back to false for later tests in this
  // process.
  show_fps_flag = false;
}

// -repeat512 fills the list to 512 entries, so the walk succeeds. One more file makes 513 and the
// walk must fail.
TEST(VideoOptionWalk, ListHoldsAtMost512) {
  std::vector<std::string> words{"vidrig", "a.h264", "-repeat512"};
  EXPECT_EQ(walk(words).status, walk_status::run);
  words.push_back("b.h264");
  const Walk w = walk(words);
  EXPECT_EQ(w.status, walk_status::exit_fail);
  EXPECT_NE(w.out.find("at most 512"), std::string::npos);
}

TEST(VideoNames, FileFormatsOutputNamesAndRawNames) {
  // The extension check is a substring match, so ".jpg" inside a directory name is enough for a
  // match.
  EXPECT_EQ(check_file_formate("x.yuv"), 1);
  EXPECT_EQ(check_file_formate("dir.jpg/x"), 1);  // a substring anywhere
  EXPECT_EQ(check_file_formate("x.mp4"), 0);
  // 2026-12-14 20:05 UTC: the hour printed is 28.
  const time_t t = 1797278700;
  // The extension follows the mode and codec: .yuv when decoding, .264 for H.264 output and .ivf
  // for AV1. An unsupported codec gives an empty name and prints its type.
  EXPECT_EQ(make_output_name(3, 77, t, TEST_ONLY_VPUD, hxVpuHevc),
            "codec_out.vpu.pipeline.2026_1214_28_05_77_case3.yuv");
  EXPECT_EQ(make_output_name(0, 1, t, TEST_VPUD_VPUE_PIPELINE, hxVpuH264),
            "codec_out.vpu.pipeline.2026_1214_28_05_1_case0.264");
  EXPECT_EQ(make_output_name(0, 1, t, TEST_ONLY_VPUE, hxVpuAv1), "codec_out.vpu.pipeline.2026_1214_28_05_1_case0.ivf");
  testkit::Capture capture(testkit::Stream::out);
  EXPECT_EQ(make_output_name(0, 1, t, TEST_ONLY_VPUE, hxVpuAvs2), "");
  EXPECT_EQ(capture.text(), "error encode type 3\n");

  hxVPUEncParamterType c{};
  // Fields are read in order from the file name's first digit, so the "264" in the directory name
  // is ignored. Width, height and pixel type come first, fps_numer is the 9th field (25), bps the
  // 11th, qpmin the 12th and qpmax the 13th. The trailing "_abc" is ignored, and "" means success.
  EXPECT_EQ(parse_raw_name("/data/264dir/in_1920_1080_1_0_0_30_0_0_25_1_800000_2_45_abc.yuv", c), "");
  EXPECT_EQ(c.width, 1920u);
  EXPECT_EQ(c.height, 1080u);
  EXPECT_EQ(c.pixfmt, 1u);
  EXPECT_EQ(c.fps_numer, 25u);
  EXPECT_EQ(c.bps, 800000u);
  EXPECT_EQ(c.qpmin, 2u);
  EXPECT_EQ(c.qpmax, 45u);
  // Type 1 is 1.5 bytes a pixel: 1920 × 1080 × 3 / 2 = 3110400. Type 3 is 2 bytes a pixel:
  // 4147200.
  EXPECT_EQ(raw_frame_bytes(1, 1920, 1080), 3110400u);
  EXPECT_EQ(raw_frame_bytes(3, 1920, 1080), 4147200u);
  hxVPUEncParamterType d{};
  // The parse is refused, yet the width it read before stopping stays in d.
  EXPECT_NE(parse_raw_name("clip_320x240.yuv", d), "");  // no height: refused
  EXPECT_EQ(d.width, 320u);
  EXPECT_EQ(d.height, 0u);  // unmatched fields stay 0
  hxVPUEncParamterType e{};
  // The int maximum is accepted as a width, and pixel type 16 passes the parser. The profile field
  // is not given, so it stays 0.
  EXPECT_EQ(parse_raw_name("dir/r_2147483647_240_16.yuv", e), "");
  EXPECT_EQ(e.width, 2147483647u);
  EXPECT_EQ(e.pixfmt, 16u);
  EXPECT_EQ(e.profile, 0u);
  EXPECT_EQ(parse_raw_name("r_4294967616_240_0.yuv", e),
            "invalid value[4294967616] of the width in r_4294967616_240_0.yuv, which takes 0 to 2147483647");
  EXPECT_EQ(
      parse_raw_name("r_320_99999999999999999999999_0.yuv", e),
      "invalid value[99999999999999999999999] of the height in r_320_99999999999999999999999_0.yuv, which takes 0 "
      "to 2147483647");
}

// A raw picture's bytes, in integers, as FFmpeg lays the picture out
// (av_image_get_buffer_size with alignment 1 gives the same): exact past
// 2^24 bytes, where a single-precision product rounds by 2 bytes or more.
TEST(VideoNames, RawPictureBytesAreExactAtEverySize) {
  // Odd sides round chroma up. For 175x145 that gives (175 + 1) / 2 = 88 and (145 + 1) / 2 = 73,
  // so I420 is 25375 + 2 × 88 × 73 = 38223 bytes. An unknown type gives 0.
  struct Row {
    const char* label;
    uint32_t pixfmt, w, h;
    uint64_t bytes;
  } rows[] = {
      {"I420 1920x1080", 0, 1920, 1080, 3110400},
      {"I420 6002x6002 (float: 54036008)", 0, 6002, 6002, 54036006},
      {"I420 8190x4322 (float: 53095768)", 0, 8190, 4322, 53095770},
      {"NV12 4730x4730 (float: 33559352)", 1, 4730, 4730, 33559350},
      {"NV21 8192x8192", 2, 8192, 8192, 100663296},
      {"I420 odd 175x145: chroma 88x73", 0, 175, 145, 25375 + 2 * 88 * 73},
      {"I420 1x1", 0, 1, 1, 3},
      {"YUYV 1920x1080", 3, 1920, 1080, 4147200},
      {"UYVY odd width 175x144: 88 pixel pairs a line", 4, 175, 144, 88 * 4 * 144},
      {"RGB565 175x145", 5, 175, 145, 175 * 145 * 2},
      {"BGR444 8190x4322", 10, 8190, 4322, 70794360},
      {"RGB888 8191x8191", 11, 8191, 8191, 268369924},
      {"BGR101010 8192x8192", 14, 8192, 8192, 268435456},
      {"I010 4730x4730 (float: 67118704)", 15, 4730, 4730, 67118700},
      {"P010 odd 175x145", 16, 175, 145, 2 * (25375 + 2 * 88 * 73)},
      {"type 17: none", 17, 320, 240, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(raw_frame_bytes(r.pixfmt, r.w, r.h), r.bytes);
  }
}

// With 2 cards of 2 dies each, every row's expected device equals device + die when the die lies
// between 1 and 1. A die of 0, of -1, or of 2 or more selects the device itself.
TEST(VideoDevice, DieSelectionOnTwoDies) {
  hx::testing::load_topology_text("cards 2\ndies 2\n");
  struct Row {
    const char* label;
    uint32_t device;
    int32_t die;
    int expected;
  };
  const Row rows[] = {
      {"die 1 of card 0", 0, 1, 1}, {"die 0 is the device itself", 2, 0, 2},   {"die -1: first die", 2, -1, 2},
      {"die 1 of card 1", 2, 1, 3}, {"die out of range: the device", 1, 5, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    video_settings s;
    s.device_id = r.device;
    s.die_id = r.die;
    ASSERT_EQ(hxGetSubDeviceCount(static_cast<int>(r.device), &s.die_count), hxSuccess);
    EXPECT_EQ(s.die_count, 2);
    testkit::Capture capture(testkit::Stream::out);
    EXPECT_EQ(select_device(s), hxSuccess);
    const std::string out = capture.text();
    int dev = -1;
    hxGetDevice(&dev);
    EXPECT_EQ(dev, r.expected);
    // The "select die id" line is expected for every die below 2 other than 0, so it also appears
    // for die -1.
    EXPECT_EQ(out.find("select die id") != std::string::npos, r.die != 0 && r.die < 2) << out;
  }
  // The configuration is reloaded so that later tests do not see this two-card, two-die topology.
  hx::testing::reload_configuration();
}

TEST(CopyAndAllocationStress, ReportFormats) {
  testkit::Capture capture(testkit::Stream::out);
  // 132710400 bytes print as 126 MB, since they are truncated from 126.5625 MiB. The perf value of
  // 16 equals 4 × 10 / 2.5, and zero seconds print a perf of 0.
  print_stress_report(2.5, 4, 10, 132710400);
  print_stress_report(0, 1, 1, 4194304);
  const std::string out = capture.text();
  const std::string plus56(56, '+'), plus57(57, '+');
  EXPECT_EQ(out, "\n" + plus56 +
                     "\ntotal tasks finished in 2.500000 sec with 4 channels [data size: 126 MB] [perf: 16 ]\r\n" +
                     plus57 + "\n\n" + plus56 +
                     "\ntotal tasks finished in 0.000000 sec with 1 channels [data size: 4 MB] [perf: 0 ]\r\n" +
                     plus57 + "\n");
  int n = 0;
  // The sweep has 13 steps. It starts at 32 threads, then 64, and its last step returns to 32
  // threads with 126 MiB.
  const DmaSweepStep* s = dma_sweep_steps(&n);
  ASSERT_EQ(n, 13);
  EXPECT_EQ(s[0].threads, 32);
  EXPECT_EQ(s[1].threads, 64);
  EXPECT_EQ(s[12].threads, 32);
  EXPECT_EQ(s[12].bytes >> 20, 126u);
}

TEST(CopyAndAllocationStress, RunsAndReports) {
  hx::testing::enable_trace(true);
  testkit::Capture capture(testkit::Stream::out);
  // 3 threads × 4 rounds give 12 copies of 1 MiB. Only memcpy records of exactly that size are
  // counted below, so the 4096-byte run is left out.
  DmaTestStress(3, 4, 1 << 20);
  MallocfTestStress(2, 3, 1 << 16);
  DmaTestStress(0, 5, 4194304);  // no threads: a report of 0 channels
  DmaTestStress(1, 0, 4096);     // no rounds: still allocates, fills and frees
  const std::string out = capture.text();
  EXPECT_NE(out.find("with 3 channels [data size: 1 MB]"), std::string::npos) << out;
  EXPECT_NE(out.find("with 2 channels [data size: 0 MB]"), std::string::npos) << out;
  EXPECT_NE(out.find("with 0 channels [data size: 4 MB] [perf: 0 ]"), std::string::npos) << out;
  int copies = 0, managed = 0, host = 0;
  for (const auto& r : hx::testing::trace_records()) {
    if (r.op == "memcpy" && r.bytes == (1u << 20)) ++copies;
    if (r.op == "hxMallocManaged") ++managed;
    if (r.op == "hxMallocHost") ++host;
  }
  EXPECT_EQ(copies, 12);
  // The managed and host counts are each 3 for the copy threads, 6 for 2 threads × 3 allocation
  // rounds, and 1 for the single thread with no rounds. The run with no threads allocates nothing.
  EXPECT_EQ(managed, 3 + 6 + 1);
  EXPECT_EQ(host, 3 + 6 + 1);
  hx::testing::enable_trace(false);
  hx::testing::reload_configuration();
}

// A refused call says which thread and call failed, fails the run, and the
// rate counts only the rounds done.
TEST(CopyAndAllocationStress, RefusedCallsFailTheRunAndCountOnlyRoundsDone) {
  struct Row {
    const char* label;
    bool copies;  // else allocations
    const char* faults;
    const char* said;
    uint64_t done;  // rounds done of 4
  };
  const Row rows[] = {
      {"managed buffer", true, "hxMallocManaged:1", "thread 0: hxMallocManaged failed with error 999", 0},
      {"fill", true, "hxMemset:1", "thread 0: hxMemset failed with error 999", 0},
      {"host buffer", true, "hxMallocHost:1", "thread 0: hxMallocHost failed with error 999", 0},
      {"third copy", true, "hxMemcpyAsync:3", "thread 0: hxMemcpyAsync failed with error 999", 2},
      {"second wait", true, "hxStreamSynchronize:2", "thread 0: hxStreamSynchronize failed with error 999", 1},
      {"stream", true, "hxStreamCreate:1", "thread 0: hxStreamCreate failed with error 999", 0},
      {"device", false, "hxSetDevice:2", "thread 0: hxSetDevice failed with error 999", 0},
      {"second managed allocation", false, "hxMallocManaged:2", "thread 0: hxMallocManaged failed with error 999", 1},
      {"third host allocation", false, "hxMallocHost:3", "thread 0: hxMallocHost failed with error 999", 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    ASSERT_EQ(hx::testing::set_faults(r.faults), hxSuccess);
    testkit::Capture capture(testkit::Stream::out);
    const int status = r.copies ? DmaTestStress(1, 4, 1 << 20) : MallocfTestStress(1, 4, 1 << 16);
    const std::string out = capture.text();
    hx::testing::clear_faults();
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find(r.said), std::string::npos) << out;
    const auto at = out.find("total tasks finished in ");
    ASSERT_NE(at, std::string::npos) << out;
    double seconds = 0;
    int channels = 0, perf = -1;
    long mb = 0;
    // All four report fields must be read, or the rate check below would compare defaults.
    ASSERT_EQ(std::sscanf(out.c_str() + at,
                          "total tasks finished in %lf sec with %d channels [data size: %ld MB] [perf: %d ]", &seconds,
                          &channels, &mb, &perf),
              4)
        << out;
    EXPECT_EQ(channels, 1);
    // The rate is rounds done divided by seconds, truncated to an int. It is 0 when the time is 0,
    // which matches the report format checked above.
    EXPECT_EQ(perf, seconds > 0 ? static_cast<int>(static_cast<double>(r.done) / seconds) : 0) << out;
  }
  // The configuration is reloaded so that later tests start from the defaults.
  hx::testing::reload_configuration();
}

}  // namespace
