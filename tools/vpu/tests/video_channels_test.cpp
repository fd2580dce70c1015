// Channels of all four modes run in-process on the generated clips, several
// at once; afterwards the engine holds nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <list>
#include <string>
#include <vector>

#include "hx/hx_testing.h"
#include "hx/hx_video_testing.h"
#include "testkit/capture.h"
#include "testkit/media.h"
#include "testkit/process.h"
#include "testkit/temp_dir.h"
#include "video_options.h"
#include "video_stress.h"

namespace {

namespace fs = std::filesystem;

using testkit::media;

// Raw input named with its picture settings (width, height, pixel type, ...).
const char* kRawName = "raw_320_240_0_0_0_30_0_0_25_1_1000000_1_51.yuv";

class VideoChannels : public testing::Test {
 protected:
  // Every test starts from a fresh temporary working directory and freshly reset globals, because
  // g_video and arg are process-wide and one test would otherwise leak settings into the next.
  void SetUp() override {
    // The starting directory is saved so TearDown can return to it before dir_ is destroyed.
    old_ = fs::current_path();
    fs::current_path(dir_.path());
    // The raw clip is linked under kRawName so that the settings spelled out in the name describe
    // the clip's bytes without copying them. The link is relative, so it lands in the temporary
    // directory.
    fs::create_symlink(media("clip_320x240.yuv"), kRawName);
    g_video = video_settings{};
    g_video.command_mode_flag = true;
    g_video.skip_output_frame_num = 1;
    arg = args{};
    // The naming clock is pinned to a fixed time so that every output name built during a test is
    // the same on every run. Tests compare those names against fixed text, or rebuild them with
    // make_output_name and the same value.
    set_naming_clock([] { return time_t(1797278700); });
  }
  void TearDown() override {
    // The clock is unpinned before the directory is restored, so later tests in the process never
    // see the fixed time.
    set_naming_clock(nullptr);
    fs::current_path(old_);
  }
  // arg.param keeps only a pointer to each name. files_ is a std::list, whose nodes never move
  // when more are appended, so each c_str() stays valid until files_ is cleared. file_count also
  // serves as the index of the next free slot.
  void add(const std::string& file) {
    files_.push_back(file);
    arg.param[arg.file_count++] = CaseParam{files_.back().c_str(), 0};
  }
  // The run happens on a detached thread and stdout is captured for it. The test waits at most 120
  // seconds for VpuStress, then requires that the engine reports no instance, frame or buffer
  // still held, whether the run succeeded or failed.
  int run() {
    testkit::Capture capture(testkit::Stream::out);
    // A run that never ends cannot be reported from inside it: after a bound no
    // working run comes near, the process ends with a failure.
    auto done = std::make_shared<std::promise<int>>();
    // The promise is shared with the detached thread, so it stays alive as long as that thread
    // needs to set it.
    std::future<int> result = done->get_future();
    std::thread([done] { done->set_value(VpuStress(static_cast<int>(arg.file_count))); }).detach();
    // On timeout the detached thread may still be using g_video and arg. std::_Exit therefore ends
    // the process at once without running destructors or atexit handlers.
    if (result.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      std::fprintf(stderr, "the run never ended\n");
      std::_Exit(1);
    }
    // The tests compare this value with the number of channels they expect to fail, for example 1
    // when one of two channels is refused.
    const int empty = result.get();
    // The text is taken before the checks below so that every caller can print it with a failing
    // expectation.
    out_ = capture.text();
    const auto left = hx::testing::video::outstanding();
    EXPECT_EQ(left.instances, 0);
    EXPECT_EQ(left.frames, 0);
    EXPECT_EQ(left.caller_buffers, 0);
    EXPECT_EQ(left.engine_buffers, 0);
    return empty;
  }
  // Only names starting with "codec_out" are kept, since rfind at position 0 is a prefix test.
  // Sorting puts them in case order, because the names differ only in the case index and the rows
  // here use fewer than ten channels.
  std::vector<std::string> outputs() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      if (e.path().filename().string().rfind("codec_out", 0) == 0) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  testkit::TempDir dir_;
  fs::path old_;
  // This list owns the strings that arg.param points into.
  std::list<std::string> files_;
  std::string out_;
};

// Each of the four modes runs all of its inputs as concurrent channels, and each channel must
// leave exactly one output. A decoded output must hold exactly 30 frames of 320x240 4:2:0, that is
// 30 × 115200 = 3456000 bytes. An encoded output only needs more than 1000 bytes.
TEST_F(VideoChannels, FourModesSeveralChannelsEach) {
  struct Row {
    const char* label;
    test_mode_t mode;
    hxVPUCodecType codec;
    std::vector<std::string> inputs;
    const char* ext;
  };
  // The path is absolute, so it still names the link in the temporary directory whatever directory
  // the run uses.
  const std::string raw = (fs::current_path() / kRawName).string();
  const Row rows[] = {
      {"decode", TEST_ONLY_VPUD, hxVpuHevc, {media("clip.h264"), media("clip.hevc"), media("clip.ivf")}, ".yuv"},
      {"encode", TEST_ONLY_VPUE, hxVpuH264, {raw, raw}, ".264"},
      {"decode then encode", TEST_VPUD_VPUE_PIPELINE, hxVpuH264, {media("clip.h264"), media("clip.hevc")}, ".264"},
      {"encode then decode", TEST_VPUE_VPUD_PIPELINE, hxVpuHevc, {raw, raw}, ".yuv"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    // The previous row's outputs are removed so that the count and the sizes below see only this
    // row's files.
    for (const auto& name : outputs()) fs::remove(dir_ / name);
    g_video.test_mode = r.mode;
    g_video.vpue_output_format = r.codec;
    g_video.stop_output_frame_num = 30;
    arg = args{};
    for (const auto& in : r.inputs) add(in);
    EXPECT_EQ(run(), 0) << out_;
    const auto names = outputs();
    // This is an ASSERT so that the indexing below never runs past the list of names.
    ASSERT_EQ(names.size(), r.inputs.size()) << out_;
    for (size_t i = 0; i < names.size(); ++i) {
      // Case i's name is built from the fixed clock's stamp, this process's id, the case index and
      // the row's extension, for example "..._case1.yuv" for the second decode input.
      EXPECT_EQ(names[i], "codec_out.vpu.pipeline.2026_1214_28_05_" + std::to_string(getpid()) + "_case" +
                              std::to_string(i) + r.ext);
      const auto size = fs::file_size(dir_ / names[i]);
      if (std::string(r.ext) == ".yuv")
        EXPECT_EQ(size, 30u * 320 * 240 * 3 / 2);
      else
        EXPECT_GT(size, 1000u);
    }
    // The closing report must name the number of channels that ran, for example "with 3 channels"
    // for the decode row.
    EXPECT_NE(out_.find("with " + std::to_string(r.inputs.size()) + " channels"), std::string::npos) << out_;
  }
}

// The first `bytes` bytes of a clip, written to `name` in the working directory; its path.
std::string cut_clip(const std::string& clip, size_t bytes, const std::string& name) {
  // The result is truncated to min(bytes, size), so asking for more than the clip holds writes the
  // whole clip and never pads. The file is written relative to the working directory, which is the
  // temporary one, and the absolute path is returned.
  std::vector<uint8_t> data = testkit::read_file(media(clip));
  data.resize(std::min(bytes, data.size()));
  std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  return (fs::current_path() / name).string();
}

// For each row the test checks the number of failed channels, a line that must be printed, and,
// per channel, the output left: 0 means no file, 1 means a non-empty file, and any other value is
// the exact byte size.
TEST_F(VideoChannels, OddClipsEndWithEveryHealthyChannelDone) {
  // Raw files of 320x240 4:2:0 pictures, whole and cut inside a picture.
  const size_t picture = 320 * 240 * 3 / 2;
  const std::string raw = (fs::current_path() / kRawName).string();
  // Each name carries width_height_pixeltype for the raw name parser. "cut" holds 20 × 115200 +
  // 1000 bytes, so it ends 1000 bytes into a 21st picture.
  const std::string whole = cut_clip("clip_320x240.yuv", 20 * picture, "whole_320_240_0.yuv");
  const std::string cut = cut_clip("clip_320x240.yuv", 20 * picture + 1000, "cut_320_240_0.yuv");
  // Pixel type 1 is NV12, which is the same size per picture. 29 × 115200 + 1 bytes leaves a
  // single byte after 29 whole pictures.
  const std::string nv12 = cut_clip("clip_320x240_nv12.yuv", 30 * picture, "nv_320_240_1.yuv");
  const std::string nv12_cut = cut_clip("clip_320x240_nv12.yuv", 29 * picture + 1, "nvcut_320_240_1.yuv");
  struct Row {
    const char* label;
    test_mode_t mode;
    std::vector<std::string> inputs;
    int failed;                    // channels that fail
    std::vector<uintmax_t> sizes;  // the output files left, by channel (0: none)
    std::string said;              // printed when a channel fails
  };
  // 30 decoded frames of 115200 bytes each give 3456000 bytes.
  const uintmax_t clip = 30u * 320 * 240 * 3 / 2;
  // The 2x2 row expects 10 frames of 6 bytes each: 4 luma bytes plus one byte for each of the two
  // 1x1 chroma planes.
  const Row rows[] = {
      {"a still scene's packets of a few bytes", TEST_ONLY_VPUD, {media("ve_still.h264")}, 0, {clip}, ""},
      {"a 2x2 clip", TEST_ONLY_VPUD, {media("ve_2x2.h264")}, 0, {10u * 6}, ""},
      {"an 18x10 clip the encoder refuses, beside a healthy channel",
       TEST_VPUD_VPUE_PIPELINE,
       {media("ve_18x10.h264"), media("clip.h264")},
       1,
       {0, 1},
       "channel 0: the encoder refuses 18x10 pictures"},
      {"a picture that shrinks mid-stream, beside a healthy channel",
       TEST_VPUD_VPUE_PIPELINE,
       {media("ve_shrink.h264"), media("clip.h264")},
       1,
       {1, 1},
       "channel 0: the encoder refuses decoded frame 11 of 176x144"},
      {"a picture that grows mid-stream",
       TEST_VPUD_VPUE_PIPELINE,
       {media("ve_grow.hevc")},
       1,
       {1},
       "channel 0: the encoder refuses decoded frame 16 of 640x360"},
      {"raw pictures", TEST_ONLY_VPUE, {whole}, 0, {1}, ""},
      {"raw pictures cut inside one, beside a healthy channel",
       TEST_ONLY_VPUE,
       {cut, raw},
       1,
       {0, 1},
       "==============load file failed [1000][frame num:20]==============\nchannel 0: " + cut +
           " ends inside a picture: 1000 bytes left over after 20 pictures of 115200 bytes (320x240), stopping\n"},
      {"NV12 pictures, encoding then decoding", TEST_VPUE_VPUD_PIPELINE, {nv12}, 0, {clip}, ""},
      {"NV12 pictures cut inside the last, encoding then decoding",
       TEST_VPUE_VPUD_PIPELINE,
       {nv12_cut},
       1,
       {0},
       "channel 0: " + nv12_cut +
           " ends inside a picture: 1 bytes left over after 29 pictures of 115200 bytes (320x240), stopping\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    for (const auto& name : outputs()) fs::remove(dir_ / name);
    g_video.test_mode = r.mode;
    g_video.vpue_output_format = hxVpuH264;
    g_video.stop_output_frame_num = 30;
    arg = args{};
    for (const auto& in : r.inputs) add(in);
    // The result must equal the row's count of failing channels. A healthy channel beside a
    // failing one must still finish.
    EXPECT_EQ(run(), r.failed) << out_;
    EXPECT_NE(out_.find(r.said), std::string::npos) << out_;
    for (size_t i = 0; i < r.sizes.size(); ++i) {
      SCOPED_TRACE("channel " + std::to_string(i));
      // The expected name is rebuilt with the same clock value and pid the run used, so a channel
      // that left no file can also be checked.
      const fs::path name = make_output_name(static_cast<int>(i), getpid(), 1797278700, r.mode, hxVpuH264);
      if (r.sizes[i] == 0)
        EXPECT_FALSE(fs::exists(name));  // a failed channel leaves no empty file
      else if (r.sizes[i] == 1)
        EXPECT_GT(fs::file_size(name), 0u);  // encoded: some bytes
      else
        EXPECT_EQ(fs::file_size(name), r.sizes[i]);
    }
    EXPECT_NE(out_.find("with " + std::to_string(r.inputs.size()) + " channels"), std::string::npos) << out_;
  }
}

// A call a channel cannot go on without, refused: that channel stops with a
// line naming the call and its code and leaves no file; the other finishes.
TEST_F(VideoChannels, RefusedSetUpStopsOnlyItsChannel) {
  // faults is handed to hx::testing::set_faults. Each entry has the form name:k and refuses the
  // k-th call of that name, and the rows expect a refused call to report error 999. Entries are
  // separated by ';'.
  struct Row {
    const char* label;
    test_mode_t mode;
    const char* faults;
    std::vector<std::string> inputs;
    const char* said;
  };
  const std::string raw = (fs::current_path() / kRawName).string();
  // The name declares 321x241 pictures of pixel type 0. One picture is 77361 luma bytes plus 2 ×
  // (161 × 121) chroma bytes, which is 116323.
  const std::string odd = cut_clip("clip_320x240.yuv", 3 * 116323, "odd_321_241_0.yuv");  // three whole pictures
  // The width field 4294967616 does not fit an int. A link gives the name without needing a file
  // that large.
  fs::create_symlink(media("clip_320x240.yuv"), "big_4294967616_240_0.yuv");
  const std::string big = (fs::current_path() / "big_4294967616_240_0.yuv").string();
  // Pixel type 17 lies past the table of pixel types, which the picture-size test shows ends at
  // 16.
  fs::create_symlink(media("clip_320x240.yuv"), "rgb_320_240_17.yuv");
  const std::string beyond = (fs::current_path() / "rgb_320_240_17.yuv").string();
  // Each row runs two identical inputs, so exactly one channel fails and the other must finish
  // with its file.
  const std::vector<std::string> clips{media("clip.h264"), media("clip.h264")}, raws{raw, raw};
  const Row rows[] = {
      {"decoder open", TEST_ONLY_VPUD, "hxVpudOpen:1", clips, "hxVpudOpen failed with error 999, stopping"},
      {"decoder configuration", TEST_ONLY_VPUD, "hxVpudCtrl.14:1", clips,
       "hxVpudCtrl(hxSetDecAll) failed with error 999"},
      {"decoder padding", TEST_VPUD_VPUE_PIPELINE, "hxVpudCtrl.18:2", clips,
       "hxVpudCtrl(hxSetPaddingWidth) failed with error 999"},
      {"decoder frame callback", TEST_ONLY_VPUD, "hxVpudCtrl.26:1", clips,
       "hxVpudCtrl(hxSetFrameCallback) failed with error 999"},
      {"decoder error callback", TEST_VPUE_VPUD_PIPELINE, "hxVpudCtrl.29:2", raws,
       "hxVpudCtrl(hxSetActionCallBack) failed with error 999"},
      {"encoder open", TEST_ONLY_VPUE, "hxVpueOpen:1", raws, "hxVpueOpen failed with error 999, stopping"},
      {"encoder advanced configuration", TEST_ONLY_VPUE, "hxVpueCtrl.24:1", raws,
       "hxVpueCtrl(hxSetEncAdvancedConfig) failed with error 999"},
      {"encoder configuration", TEST_VPUE_VPUD_PIPELINE, "hxVpueCtrl.15:1", raws,
       "the encoder refuses its configuration (hxVpueCtrl(hxSetEncAll) failed with error 999)"},
      {"pipeline encoder frame callback", TEST_VPUD_VPUE_PIPELINE, "hxVpueCtrl.26:1", clips,
       "hxVpueCtrl(hxSetFrameCallback) failed with error 999"},
      {"pipeline encoder mode", TEST_VPUD_VPUE_PIPELINE, "hxVpueCtrl.35:2", clips,
       "hxVpueCtrl(hxCodecSync) failed with error 999"},
      {"a picture size the encoder refuses",
       TEST_ONLY_VPUE,
       "",
       {odd, raw},
       "channel 0: the encoder refuses 321x241 pictures (hxVpueCtrl(hxSetEncAll) failed with error 1)"},
      {"the same, encoding then decoding",
       TEST_VPUE_VPUD_PIPELINE,
       "",
       {odd, raw},
       "channel 0: the encoder refuses 321x241 pictures (hxVpueCtrl(hxSetEncAll) failed with error 1)"},
      {"a raw name's field beyond an int",
       TEST_ONLY_VPUE,
       "",
       {big, raw},
       "channel 0: invalid value[4294967616] of the width in big_4294967616_240_0.yuv, which takes 0 to 2147483647, "
       "stopping"},
      {"a pixel type beyond the table",
       TEST_ONLY_VPUE,
       "",
       {beyond, raw},
       "channel 0: error, yuv format not support! (pixel type 17, 320x240), stopping"},
      {"a stream", TEST_ONLY_VPUD, "hxStreamCreate:1", clips, "channel 0: hxStreamCreate failed with error 999"},
      {"a device", TEST_VPUD_VPUE_PIPELINE, "hxSetDevice:3", clips, "hxSetDevice failed with error 999, stopping"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    for (const auto& name : outputs()) fs::remove(dir_ / name);
    g_video.test_mode = r.mode;
    g_video.vpue_output_format = hxVpuH264;
    // A 5-frame stop keeps each row short. The refused calls all happen during set-up, before any
    // frame.
    g_video.stop_output_frame_num = 5;
    arg = args{};
    for (const auto& in : r.inputs) add(in);
    // An invalid specification stops the row here, before a run whose refusals were never set up.
    ASSERT_EQ(hx::testing::set_faults(r.faults), hxSuccess);
    EXPECT_EQ(run(), 1) << out_;
    // Refusals are cleared before the next row, so an unused entry such as hxSetDevice:3 cannot
    // hit a later run.
    hx::testing::clear_faults();
    EXPECT_NE(out_.find(r.said), std::string::npos) << out_;
    EXPECT_EQ(outputs().size(), 1u) << out_;  // the healthy channel's
  }
}

// A raw picture beyond 8192 on a side is refused before any frame buffer is
// allocated (65536 x 65536 would take 6 GiB a frame).
TEST_F(VideoChannels, RawPicturesBeyondTheLimitTakeNoBuffer) {
  // Each name puts one side above 8192 (65536, 8194 or 8194) and points at the small clip. The run
  // must fail before any hxMallocHost call, which the engine's call trace shows.
  for (const char* name : {"big_65536_65536_0.yuv", "wide_8194_16_0.yuv", "tall_16_8194_1.yuv"}) {
    SCOPED_TRACE(name);
    fs::create_symlink(media("clip_320x240.yuv"), name);
    g_video.test_mode = TEST_ONLY_VPUE;
    arg = args{};
    add((fs::current_path() / name).string());
    hx::testing::enable_trace(true);
    // The trace is cleared after it is enabled, so only this run's records are counted.
    hx::testing::clear_trace();
    EXPECT_EQ(run(), 1) << out_;
    int host = 0;
    // Each comparison adds 1 for every hxMallocHost record and 0 for any other call.
    for (const auto& t : hx::testing::trace_records()) host += t.op == "hxMallocHost";
    hx::testing::enable_trace(false);
    EXPECT_EQ(host, 0);
    EXPECT_NE(out_.find("are beyond 8192x8192, stopping"), std::string::npos) << out_;
    EXPECT_TRUE(outputs().empty());
  }
}

// The items that refuse calls `from` to `to` of `call`.
std::string refused_calls(const std::string& call, int from, int to) {
  // For example, ("hxVpuePutFrame", 6, 8) gives
  // "hxVpuePutFrame:6;hxVpuePutFrame:7;hxVpuePutFrame:8". The ';' goes only between items, and
  // from > to gives an empty string.
  std::string items;
  for (int k = from; k <= to; ++k) items += (items.empty() ? "" : ";") + call + ":" + std::to_string(k);
  return items;
}

// Refused pictures and packets are said and fail the run; a refused end of
// input is asked again, 100 times 10 ms apart, then the channel fails; a copy
// that fails writes no stale frame.
TEST_F(VideoChannels, RefusedSubmissionsAndCopies) {
  // A row with failed 0 expects one output, and in a decoding mode exactly 5 frames.
  struct Row {
    const char* label;
    test_mode_t mode;
    std::string faults;
    int failed;
    const char* said;  // "" nothing said
    int sync = 0;      // the encoder's mode (1: synchronous)
  };
  // Five pictures: the end of the encoder's input is its sixth submission.
  const std::string end_refused_300 = refused_calls("hxVpuePutFrame", 6, 305);
  const std::string end_refused = refused_calls("hxVpuePutFrame", 6, 3005);
  // The synchronous encoder's finish call is refused 3000 times in a row, so the channel fails at
  // the finish step instead.
  const std::string finish_refused = refused_calls("hxVpueCtrl.20", 1, 3000);
  const Row rows[] = {
      {"the encoder's end of input, refused 300 times", TEST_ONLY_VPUE, end_refused_300, 1,
       "channel 0: hxVpuePutFrame(end of input) failed with error 999, stopping"},
      {"the encoder's end of input, refused for good", TEST_ONLY_VPUE, end_refused, 1,
       "channel 0: hxVpuePutFrame(end of input) failed with error 999, stopping"},
      {"the same, encoding then decoding", TEST_VPUE_VPUD_PIPELINE, end_refused, 1,
       "channel 0: hxVpuePutFrame(end of input) failed with error 999, stopping"},
      {"the synchronous encoder's finish, refused for good", TEST_ONLY_VPUE, finish_refused, 1,
       "channel 0: hxVpueCtrl(hxStopCodecWhenFinish) failed with error 999, stopping", 1},
      {"the pipeline encoder's end of input, refused for good", TEST_VPUD_VPUE_PIPELINE,
       refused_calls("hxVpuePutFrame", 6, 3005), 1,
       "channel 0: hxVpuePutFrame(end of input) failed with error 999, stopping"},
      {"a picture", TEST_ONLY_VPUE, "hxVpuePutFrame:3", 1,
       "channel 0: hxVpuePutFrame refused frame 3 with error 999, dropped"},
      {"a packet", TEST_ONLY_VPUD, "hxVpudPutFrame:1", 1,
       "channel 0: hxVpudPutFrame refused packet 1 with error 999, dropped"},
      {"a forwarded packet", TEST_VPUE_VPUD_PIPELINE, "hxVpudPutFrame:2", 1,
       "channel 0: hxVpudPutFrame refused packet 2 with error 999, dropped"},
      {"the encoder's end of input", TEST_ONLY_VPUE, "hxVpuePutFrame:6", 0, ""},
      {"the pipeline encoder's end of input", TEST_VPUD_VPUE_PIPELINE, "hxVpuePutFrame:6", 0, ""},
      {"the decoder's end of input", TEST_VPUE_VPUD_PIPELINE, "hxVpudCtrl.20:1", 0, ""},
      {"an output buffer", TEST_ONLY_VPUD, "hxMallocHost:1", 1, "channel 0: hxMallocHost failed with error 999"},
      {"a buffer hand-over", TEST_ONLY_VPUD, "hxVpudPutFrame:3", 0, ""},
      {"a copy of a decoded frame", TEST_VPUE_VPUD_PIPELINE, "hxMemcpyAsync:2", 1,
       "channel 0: hxMemcpyAsync failed with error 999"},
      {"its wait", TEST_VPUE_VPUD_PIPELINE, "hxStreamSynchronize:1", 1,
       "channel 0: hxStreamSynchronize failed with error 999"},
      {"the copy buffer", TEST_VPUE_VPUD_PIPELINE, "hxMallocHost:4", 1,
       "channel 0: hxMallocHost failed with error 999"},
      // The encoder's error action is its extra: without it the channel goes on.
      {"the encoder's error action", TEST_ONLY_VPUE, "hxVpueCtrl.29:1", 0,
       "channel 0: hxVpueCtrl(hxSetActionCallBack) failed with error 999, going on without the encoder's error "
       "action\n"},
      {"the pipeline encoder's error action", TEST_VPUD_VPUE_PIPELINE, "hxVpueCtrl.29:1", 0,
       "channel 0: hxVpueCtrl(hxSetActionCallBack) failed with error 999, going on"},
      {"the error action of the encoder feeding a decoder", TEST_VPUE_VPUD_PIPELINE, "hxVpueCtrl.29:1", 0,
       "channel 0: hxVpueCtrl(hxSetActionCallBack) failed with error 999, going on"},
      {"an engine buffer of the decoder (the first picture kept)", TEST_VPUE_VPUD_PIPELINE,
       "hxVpudCtrl.0:1;hxVpuAlloc:2", 1, "vpu decode report error! err_code:10007"},
  };
  const std::string raw = (fs::current_path() / kRawName).string();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    for (const auto& name : outputs()) fs::remove(dir_ / name);
    g_video.test_mode = r.mode;
    g_video.vpue_output_format = hxVpuH264;
    g_video.stop_output_frame_num = 5;
    // These two modes read a compressed stream. The other two read the raw clip.
    const bool decodes_file = r.mode == TEST_ONLY_VPUD || r.mode == TEST_VPUD_VPUE_PIPELINE;
    g_video.file_load_len = decodes_file ? 0 : 3;  // three raw frames: the fourth host buffer is mode 3's copy buffer
    g_video.nsync = r.sync;
    arg = args{};
    // There is a single input, so every refusal lands on channel 0.
    add(decodes_file ? media("clip.h264") : raw);
    ASSERT_EQ(hx::testing::set_faults(r.faults), hxSuccess);
    EXPECT_EQ(run(), r.failed) << out_;
    hx::testing::clear_faults();
    // An empty said means the row expects no particular line.
    if (*r.said != '\0') {
      EXPECT_NE(out_.find(r.said), std::string::npos) << out_;
    }
    // A channel that survived a single refusal must still write every frame. In the decoding modes
    // that is 5 × 115200 = 576000 bytes, with no frame missing and none written twice.
    if (r.failed == 0) {
      ASSERT_EQ(outputs().size(), 1u) << out_;
      if (r.mode == TEST_ONLY_VPUD || r.mode == TEST_VPUE_VPUD_PIPELINE) {  // every decoded frame written
        EXPECT_EQ(fs::file_size(dir_ / outputs()[0]), 5u * 320 * 240 * 3 / 2);
      }
    }
  }
}

// When the skip step is 0, no decoded frame is written. The resulting empty output is reported and
// counted as a failed channel.
TEST_F(VideoChannels, SkipZeroWritesNothingAndFailsTheSizeCheck) {
  g_video.test_mode = TEST_ONLY_VPUD;
  g_video.skip_output_frame_num = 0;
  add(media("clip.h264"));
  EXPECT_EQ(run(), 1);
  EXPECT_NE(out_.find("is empty"), std::string::npos) << out_;
}

// An 8 MiB file (8 << 20 = 8388608 bytes) is placed under the channel's output name beforehand.
// The run must cut it to exactly 3456000 bytes rather than write over its start.
TEST_F(VideoChannels, StaleBytesOfAnEarlierRunAreCut) {
  g_video.test_mode = TEST_ONLY_VPUD;
  g_video.skip_output_frame_num = 1;
  const std::string name = make_output_name(0, getpid(), 1797278700, TEST_ONLY_VPUD, hxVpuHevc);
  { std::ofstream(name) << std::string(8 << 20, 'x'); }
  add(media("clip.h264"));
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(fs::file_size(name), 30u * 320 * 240 * 3 / 2);
}

// A missing input in pipeline mode fails only its own channel. The mode's load line comes first,
// then the name and the system's reason.
TEST_F(VideoChannels, MissingInputEndsTheChannelCleanly) {
  g_video.test_mode = TEST_VPUD_VPUE_PIPELINE;
  add("missing.h264");
  add(media("clip.h264"));
  EXPECT_EQ(run(), 1);  // the missing channel has an empty output
  EXPECT_NE(out_.find("load vpud input file fail, real_stream_size is 0"), std::string::npos) << out_;
  EXPECT_NE(out_.find("real_stream_size is 0=============\nError input missing.h264: No such file or directory\n"),
            std::string::npos)
      << out_;
}

// An input that cannot be read: the mode's load line, then the file's name and
// the system's reason; a good input beside it is not named.
TEST_F(VideoChannels, UnreadableInputIsNamedWithTheReason) {
  // The directory's name passes the raw name parser, so reading it fails with the system's "Is a
  // directory" reason.
  fs::create_directory("a_dir_320_240_0.yuv");
  struct Case {
    test_mode_t mode;
    std::string input, line, reason;
  } cases[] = {
      {TEST_ONLY_VPUD, "gone.h264", "real_stream_size is 0", "No such file or directory"},
      {TEST_ONLY_VPUD, "a_dir_320_240_0.yuv", "real_stream_size is 0", "Is a directory"},
      {TEST_ONLY_VPUE, "gone_320_240_0.yuv", "file_frame_loaded_num is 0", "No such file or directory"},
      {TEST_ONLY_VPUE, "a_dir_320_240_0.yuv", "file_frame_loaded_num is 0", "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // files_ and arg are reset together, so no slot in arg.param points into a string that has
    // been cleared.
    files_.clear();
    arg = args{};
    g_video.test_mode = c.mode;
    g_video.vpue_output_format = hxVpuH264;
    add(c.input);
    // The second input is a healthy one for the same mode. It must never appear after "Error
    // input".
    add(c.mode == TEST_ONLY_VPUD ? media("clip.h264") : (fs::current_path() / kRawName).string());
    EXPECT_EQ(run(), 1);
    EXPECT_NE(out_.find(c.line), std::string::npos) << out_;
    EXPECT_NE(out_.find("Error input " + c.input + ": " + c.reason + "\n"), std::string::npos) << out_;
    EXPECT_EQ(out_.find("Error input " + files_.back()), std::string::npos) << out_;
  }
}

// The stop count of 12 is above the 3 frames loaded from the file, and the run must still end with
// no failed channel.
TEST_F(VideoChannels, LoadLimitsEncoderFrames) {
  g_video.test_mode = TEST_ONLY_VPUE;
  g_video.vpue_output_format = hxVpuH264;
  g_video.file_load_len = 3;
  g_video.stop_output_frame_num = 12;
  add((fs::current_path() / kRawName).string());
  EXPECT_EQ(run(), 0) << out_;
}

}  // namespace
