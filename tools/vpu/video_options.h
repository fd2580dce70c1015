// The video tool's settings, its list of input files and the walk over its
// command line. The walk fills a settings record and a file list and says
// whether the tool runs, or main returns at once with 0 or 1.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "hx/hx_video.h"

enum test_mode_t {
  TEST_ONLY_VPUD = 0,
  TEST_ONLY_VPUE = 1,
  TEST_VPUD_VPUE_PIPELINE = 2,
  TEST_VPUE_VPUD_PIPELINE = 3,
};

enum power_mode_t { NO_POWER_TEST = 0, POWER_ON = 1, POWER_OFF = 2 };

// Bits of SDK_DEBUG_FLAG.
enum DebugFlag_t { DISPLAY_FPS = 1, DISPLAY_PARAM = 2 };

constexpr uint32_t kMaxInputFiles = 512;
// Limits of the numeric options: counts, sizes and rates at most kMaxCount
// (negative ones refused), at most kMaxConcurrency copy or allocation threads.
constexpr int32_t kMaxCount = INT32_MAX;
constexpr uint32_t kMaxConcurrency = 1024;

// What a raw input's name gives the encoder (the modes that encode raw
// input), read from the name once by read_raw_case.
struct RawCase {
  enum State : uint8_t {
    unread,
    usable,
    bad_name,    // the name does not give a picture (why says what)
    bad_format,  // a pixel type beyond the table, or a width or height of 0
  };
  State state = unread;
  hxVPUEncParamterType picture{};  // width, height, pixfmt, ... as the name gives them (the rest 0)
  std::string why;                 // a refused name: why
};

struct CaseParam {
  const char* file;  // the argument's own text
  uint32_t case_id;
  RawCase raw{};  // a raw input's picture, once read
};

struct args {
  uint32_t id;
  uint32_t file_count;
  CaseParam param[kMaxInputFiles];
};

// Settings of the video tool. Written by main before any worker thread starts
// and only read afterwards, except show_fps_flag (the command thread).
struct video_settings {
  test_mode_t test_mode = TEST_VPUD_VPUE_PIPELINE;
  hxVPUCodecType vpue_output_format = hxVpuHevc;
  uint32_t stop_output_frame_num = 1000;
  uint32_t skip_output_frame_num = 100;
  uint32_t file_load_len = 0;
  uint32_t concurrency_num = 0;
  uint32_t test_times = 0;
  bool stress_flag = false;
  bool no_output_file_flag = false;
  bool mcheck_flag = false;
  bool safe_ability_check_flag = false;
  bool pass2_flag = false;
  bool padding_flag = false;
  bool tile_flag = false;
  int32_t signal_polling = 0;
  bool dma_test_flag = false;
  bool memory_test_flag = false;
  bool dma_perf_test_flag = false;
  bool force_10bit_flag = false;
  bool profile_enable = false;
  bool no_task_flag = false;
  power_mode_t power_test_flag = NO_POWER_TEST;
  int32_t padding_width = hxPaddingAlign1B;
  int32_t nsync = 0;
  uint32_t device_id = 0;
  int32_t die_id = 0;
  int32_t die_count = 1;
  uint32_t gopsize = 30, fps_numer = 30, fps_denom = 1, bps = 1000000;
  uint32_t qpmax = 51, qpmin = 1;
  int32_t rc_mode = 4, ctbRc = 0, picRc = 0, bitrateWindow = 10;
  bool command_mode_flag = false;
  std::string default_input_path;  // built by -ci
};

// The process's settings and list, and the flag the command thread toggles.
extern video_settings g_video;
extern args arg;
extern std::atomic<bool> show_fps_flag;

enum class walk_status { run, exit_ok, exit_fail };

// Walks argv[1..] into `s` and `list` (printing what the tool prints). The
// caller starts from defaults. exit_ok / exit_fail: main returns 0 / 1. In
// the modes that encode raw input, every input's name must give its pictures.
walk_status video_option_walk(int argc, char* argv[], video_settings& s, args& list);

// 1 when the name carries one of the known input extensions anywhere.
int check_file_formate(const char* name);

// Reads the encoder's picture settings from an input's base name: from its
// first digit on, up to thirteen '_'-separated numbers into width, height,
// pixfmt, profile, level, gopsize, preset, tune, fps_numer, fps_denom, bps,
// qpmin and qpmax; fields the name does not give stay 0. Returns "", or why
// the name is refused: a number beyond 2147483647, or a name without width
// and height (a name without a pixel type gives 0, I420).
std::string parse_raw_name(const char* path, hxVPUEncParamterType& cfg);

// Reads a raw input's name into the case's raw picture and checks it, once:
// a case read already is left as it is.
void read_raw_case(CaseParam& c);

// Builds the default input path from QV_TEST_RESOURCES into s; false when the
// variable is not set (the message is printed).
bool set_file_path(video_settings& s);

// Device and die selection of the calling thread; returns the runtime's status.
hxError_t SetGPUDevice();
hxError_t select_device(const video_settings& s);
// True when select_device picks a die (hxSetSubDevice), false for hxSetDevice.
bool selects_die(const video_settings& s);

void print_video_usage();

// Wall clock in milliseconds (names and reports); durations use steady_ms.
int64_t get_time_in_millis();
int64_t steady_ms();
