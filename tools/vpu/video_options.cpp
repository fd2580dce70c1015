// The video tool's command line: every argument with a '-' is an option,
// compared with the table in order (exact or by prefix, first match wins);
// every other argument is an input file.
#include "video_options.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Shared settings of the video tool: video_option_walk fills them and vidrig_video_defaults resets
// them to a default-built video_settings.
video_settings g_video;
// Input channels in command-line order: add_file writes param[file_count++], and -ci starts the
// list over with the default input.
args arg;
// Atomic flag set by the SDK_DEBUG_FLAG display bit or by -no_task.
std::atomic<bool> show_fps_flag{false};

namespace {

// Frames the usage text at its top and bottom.
const char* const kStars =
    "****************************************************************************************";  // 88

// Reads the decimal number glued behind a prefix option; false when none.
bool glued_number(const char* text, size_t skip, long& out) {
  // The number starts skip characters in, so "-skip12" with skip 5 gives 12, and "-skip3x" gives 3
  // because trailing text is ignored. "-skip" alone gives false.
  const char* p = text + skip;
  char* end = nullptr;
  errno = 0;
  // strtol skips leading blanks and takes a sign. A number too big for long comes back clamped to
  // LONG_MAX or LONG_MIN, which the callers' range checks then refuse.
  const long v = std::strtol(p, &end, 10);
  if (end == p) return false;
  out = v;
  return true;
}

// Prefix test used by the walk. Because options are matched by prefix, "-skipper" counts as -skip
// with no number.
bool starts_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// Says that the number of `text` lies outside what its option takes.
bool refuse_value(const char* text, const char* prefix, long lo, long hi) {
  // Returns false so a caller can return its result directly as the failure.
  std::printf("invalid value[%s], %s takes %ld to %ld, Please usage: vidrig -h\n", text, prefix, lo, hi);
  return false;
}

// Reads the number glued behind `prefix` into `setting` when one follows; a
// number outside [lo, hi] (the setting's type, or the option's own limit) is
// refused: false after a line.
template <typename T>
bool glued(const char* text, const char* prefix, T& setting, long lo, long hi) {
  long v = 0;
  // With no number after the prefix, the option is accepted and the setting keeps its value, so
  // "-max" alone leaves the default stop count in place.
  if (!glued_number(text, std::strlen(prefix), v)) return true;
  if (v < lo || v > hi) return refuse_value(text, prefix, lo, hi);
  // The cast happens only after the range check, so every value the walk accepts fits within [lo,
  // hi].
  setting = static_cast<T>(v);
  return true;
}

// Lower bound for options that take negative values (-die, -rc_mode, -ctbRc, -picRc,
// -bitrateWindow).
constexpr long kIntMin = INT32_MIN;

bool add_file(args& list, const char* file, uint32_t count) {
  // The check runs before anything is appended, so a request either adds all count copies or adds
  // none. A count of 0 adds nothing and succeeds.
  if (list.file_count + count > kMaxInputFiles) {
    std::printf("too many input files: at most %u channels\n", kMaxInputFiles);
    return false;
  }
  for (uint32_t k = 0; k < count; ++k) list.param[list.file_count++] = CaseParam{file, 0};
  return true;
}

}  // namespace

// Matches a kind anywhere in the name, not only at the end, so "a.h264.bak" passes. Returns 1 for
// a match, 0 otherwise.
int check_file_formate(const char* name) {
  static const char* const kinds[] = {".yuv", ".264", ".h264", ".265", ".hevc", ".ivf", ".avs", ".jpeg", ".jpg"};
  for (const char* k : kinds)
    if (std::strstr(name, k) != nullptr) return 1;
  return 0;
}

// Reads up to 13 '_'-joined numbers from the base name, starting at its first digit. For example,
// "foo_1920_1080_0.yuv" gives width 1920, height 1080 and pixel type 0, and reading stops at the
// '.'. Returns an empty string on success.
std::string parse_raw_name(const char* path, hxVPUEncParamterType& c) {
  static const char* const kFields[] = {"width", "height",    "pixel type", "profile", "level", "gopsize", "preset",
                                        "tune",  "fps_numer", "fps_denom",  "bps",     "qpmin", "qpmax"};
  constexpr int kCount = 13, kNeeded = 2;  // width and height; the pixel type defaults to 0 (I420)
  const char* slash = std::strrchr(path, '/');
  const char* base = slash ? slash + 1 : path;
  auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  uint32_t v[kCount] = {};
  int given = 0;
  const char* p = base;
  while (*p != '\0' && !digit(*p)) ++p;
  while (given < kCount && digit(*p)) {
    const char* start = p;
    uint64_t n = 0;
    // Once n passes kMaxCount it stops growing, so a long run of digits cannot overflow. It is
    // then refused, and the message quotes the whole run.
    for (; digit(*p); ++p)
      if (n <= static_cast<uint64_t>(kMaxCount)) n = n * 10 + static_cast<uint64_t>(*p - '0');
    if (n > static_cast<uint64_t>(kMaxCount))
      return "invalid value[" + std::string(start, p) + "] of the " + kFields[given] + " in " + base +
             ", which takes 0 to " + std::to_string(kMaxCount);
    v[given++] = static_cast<uint32_t>(n);
    // Reading ends unless a digit follows the '_', so "640_480_x" stops after 480.
    if (*p != '_' || !digit(p[1])) break;
    ++p;
  }
  // Every field is written, even when the name gives too few; fields it omits stay 0.
  c.width = v[0], c.height = v[1], c.pixfmt = v[2], c.profile = v[3], c.level = v[4], c.gopsize = v[5];
  c.preset = v[6], c.tune = v[7], c.fps_numer = v[8], c.fps_denom = v[9], c.bps = v[10], c.qpmin = v[11];
  c.qpmax = v[12];
  // Zero numbers name the width as missing; one number names the height. For example, "a.h264"
  // yields width 264 and then fails for lack of a height.
  if (given < kNeeded)
    return std::string("invalid raw name[") + base + "]: it gives no " + kFields[given] +
           " (raw names give <width>_<height>_<pixel type> from their first digit)";
  return "";
}

// Parses at most once per case: every state other than unread is kept, so later readers reuse the
// first result.
void read_raw_case(CaseParam& c) {
  if (c.raw.state != RawCase::unread) return;
  hxVPUEncParamterType& p = c.raw.picture;
  p = hxVPUEncParamterType{};
  c.raw.why = parse_raw_name(c.file, p);
  // A pixel type above 16 or a zero size rejects the format. For example, "clip2_640_480.yuv"
  // reads width 2, height 640 and pixel type 480, so it is rejected.
  if (!c.raw.why.empty())
    c.raw.state = RawCase::bad_name;
  else if (p.pixfmt > 16 || p.width == 0 || p.height == 0)
    c.raw.state = RawCase::bad_format;
  else
    c.raw.state = RawCase::usable;
}

bool set_file_path(video_settings& s) {
  const char* dir = std::getenv("QV_TEST_RESOURCES");
  if (dir == nullptr) {
    std::printf("Please check the resource file, can not find it .......\n");
    return false;
  }
  std::string path = dir;
  // A path without a trailing '/' gets one added. An empty variable therefore gives
  // "/decoder_input.h264".
  if (path.empty() || path.back() != '/') path += "/";
  path += "decoder_input.h264";
  // -ci stores c_str() of this string in the input list, so s must outlive the list and keep this
  // string unchanged while the list is used.
  s.default_input_path = path;
  std::printf("input_file_path:%s\n", path.c_str());
  return true;
}

bool selects_die(const video_settings& s) {
  // A die is chosen only on a device with several dies, and only for die_id -1 or 1 to
  // die_count-1. For example, with 4 dies, ids -1, 1, 2 and 3 use hxSetSubDevice, while 0, 4 and
  // -2 fall back to hxSetDevice. The entry code sets die_count after the walk.
  return s.die_count > 1 && s.die_id >= -1 && s.die_id != 0 && s.die_id <= s.die_count - 1;
}

hxError_t select_device(const video_settings& s) {
  if (selects_die(s)) {
    const hxError_t e = hxSetSubDevice(static_cast<int>(s.device_id), s.die_id, s.die_count);
    // The line is printed whatever hxSetSubDevice returned; the caller reports any error.
    std::printf("device id:%d, select die id:%d\n", s.device_id, s.die_id);
    return e;
  }
  return hxSetDevice(static_cast<int>(s.device_id));
}

// Chooses the device from the shared settings.
hxError_t SetGPUDevice() { return select_device(g_video); }

int64_t get_time_in_millis() {
  // Wall-clock milliseconds since the epoch, truncated from nanoseconds. The value can jump when
  // the system clock is set.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() /
         1000000;
}

// Monotonic milliseconds; only differences between two readings mean anything.
int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Said after a file name that gives no stream kind.
constexpr const char* kInputNames =
    "an input's name must hold one of .yuv (raw pictures), .264 or .h264 (H.264), .265 or .hevc (HEVC), .ivf (AV1 in "
    "IVF), .avs (AVS2), .jpg or .jpeg (JPEG)";

void print_video_usage() {
  // Indent that aligns the option lines.
  const char* o = "              ";
  std::printf("\n%s\n", kStars);
  std::printf("Usage   : vidrig [option 1] ... [option M] [video_file_1] ... [video_file_N] \n");
  std::printf("%sM: number of options, N: number of channels (one per video file)\n", o);
  std::printf("%svpue: *.yuv\n", o);
  std::printf("%svpud: *.264/265/hevc/ivf/avs\n", o);
  std::printf("%sexample: vidrig -vpudvpue -hevc ./test.265\n", o);
  std::printf("%s-vpud       : decoder only\n", o);
  std::printf("%s-vpue       : encoder only\n", o);
  std::printf("%s-vpudvpue   : decoder feeding encoder\n", o);
  std::printf("%s-vpuevpud   : encoder feeding decoder\n", o);
  std::printf("%s-h264 / -hevc / -av1 / -jpeg : encoder output codec\n", o);
  std::printf(
      "%s-fps_numerN -fps_denomN -bpsN -gopsizeN -qpmaxN -qpminN -rc_modeN -ctbRcN -picRcN "
      "-bitrateWindowN : encoder bitrate control params\n",
      o);
  std::printf("%s-force10bit : force 10 bit\n", o);
  std::printf("%s-skipN      : save 1 frame every N frames\n", o);
  std::printf(
      "%s-maxN       : stop after N frames (default 1000): decoded with -vpud and -vpudvpue, encoded with -vpue "
      "and -vpuevpud\n",
      o);
  std::printf("%s-loadN      : vpud: load N bytes, vpue: load N frames\n", o);
  std::printf("%s-devicexx   : select device xx\n", o);
  std::printf("%s-stress     : internal use for vpue/vpuevpud mode\n", o);
  std::printf("%s-no_output  : write no output file\n", o);
  std::printf("%s-mcheck     : do memory check\n", o);
  std::printf("%s-power_on   : power test on\n", o);
  std::printf("%s-power_off  : power test off\n", o);
  std::printf("%s-safeCheck  : do ability check\n", o);
  std::printf("%s-DmaPerfTest: copy rate sweep\n", o);
  std::printf("%s-DmaTest    : copy stress\n", o);
  std::printf("%s-MemoryTest : do malloc&free hbm&gtt test\n", o);
  std::printf("%s-concurrencyN : N threads\n", o);
  std::printf("%s-testtimesN : N rounds\n", o);
  std::printf("%s-repeatxx   : xx is load same file number\n", o);
  std::printf("%s-syncex     : x encode mode 0:async 1:sync\n", o);
  std::printf("%s--hxjpeg    : run hxjpeg test case\n", o);
  std::printf("%senable displaying fps: export SDK_DEBUG_FLAG=1\n", o);
  // Tells the reader how true and false print in the tool's own lines.
  std::printf("printf special values: false-%d, true-%d\n", 0, 1);
  std::printf("%s\n", kStars);
}

walk_status video_option_walk(int argc, char* argv[], video_settings& s, args& list) {
  // Arguments are handled strictly left to right, and a later option overrides an earlier one; for
  // example, -max after -power_on replaces its stop count of 1.
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // Any '-' anywhere marks an option. A file name such as "my-clip.h264" therefore matches no
    // option and is refused. An empty argument has no '-', so it is checked as a file and refused.
    if (std::strchr(a, '-') == nullptr) {  // an input file
      if (!check_file_formate(a)) {
        std::printf("invalid para[%s], Please usage: vidrig -h\n", a);
        std::printf("%s\n", kInputNames);
        return walk_status::exit_fail;
      }
      // -repeatN applies only directly after a file: that file becomes N channels and the -repeat
      // argument is consumed. The line that prints the file number is not written in this case.
      if (i + 1 < argc && starts_with(argv[i + 1], "-repeat")) {
        long n = 0;
        // A bare "-repeat" means 0 copies, which drops the file.
        if (!glued_number(argv[i + 1], 7, n)) n = 0;
        if (n < 0 || n > static_cast<long>(kMaxInputFiles)) {
          refuse_value(argv[i + 1], "-repeat", 0, kMaxInputFiles);
          return walk_status::exit_fail;
        }
        if (!add_file(list, a, static_cast<uint32_t>(n))) return walk_status::exit_fail;
        ++i;
        continue;
      }
      if (!add_file(list, a, 1)) return walk_status::exit_fail;
      std::printf("file%d:%s\n", list.file_count - 1, a);
      continue;
    }
    // Any option sets command mode, even a skipped "--" option. The test body needs command mode
    // together with at least one file unless a copy or allocation run is chosen.
    s.command_mode_flag = true;
    long v = 0;
    // Exact names are tried first, then prefixes. The first match wins, so "-padding" is caught
    // before the "-padding_width" prefix only when it matches exactly.
    if (!std::strcmp(a, "-vpue"))
      s.test_mode = TEST_ONLY_VPUE;
    else if (!std::strcmp(a, "-vpud"))
      s.test_mode = TEST_ONLY_VPUD;
    else if (!std::strcmp(a, "-vpudvpue"))
      s.test_mode = TEST_VPUD_VPUE_PIPELINE;
    else if (!std::strcmp(a, "-vpuevpud"))
      s.test_mode = TEST_VPUE_VPUD_PIPELINE;
    else if (!std::strcmp(a, "-DmaTest"))
      s.dma_test_flag = true;
    else if (!std::strcmp(a, "-MemoryTest"))
      s.memory_test_flag = true;
    else if (!std::strcmp(a, "-h264"))
      s.vpue_output_format = hxVpuH264;
    else if (!std::strcmp(a, "-hevc"))
      s.vpue_output_format = hxVpuHevc;
    else if (!std::strcmp(a, "-av1"))
      s.vpue_output_format = hxVpuAv1;
    else if (!std::strcmp(a, "-jpeg"))
      s.vpue_output_format = hxVpuJpeg;
    else if (!std::strcmp(a, "-pass2"))
      s.pass2_flag = true;
    else if (!std::strcmp(a, "-force10bit"))
      s.force_10bit_flag = true;
    else if (starts_with(a, "-skip")) {
      if (!glued(a, "-skip", s.skip_output_frame_num, 0, kMaxCount)) return walk_status::exit_fail;
      // Prints the value even when no number was given, so the existing setting is shown.
      std::printf("save 1 frame every %d frames\n", s.skip_output_frame_num);
    } else if (starts_with(a, "-max")) {
      if (!glued(a, "-max", s.stop_output_frame_num, 0, kMaxCount)) return walk_status::exit_fail;
      std::printf("start to stop when receving %d frames\n", s.stop_output_frame_num);
    } else if (starts_with(a, "-load")) {
      if (!glued(a, "-load", s.file_load_len, 0, kMaxCount)) return walk_status::exit_fail;
      std::printf("vpud, load %d bytes | vpue, load %d frames  \n", s.file_load_len, s.file_load_len);
    } else if (starts_with(a, "-concurrency")) {  // 0 threads: a report of 0 channels
      if (!glued(a, "-concurrency", s.concurrency_num, 0, kMaxConcurrency)) return walk_status::exit_fail;
    } else if (starts_with(a, "-testtimes")) {  // 0 rounds: the buffers are still made, filled and freed
      if (!glued(a, "-testtimes", s.test_times, 0, kMaxCount)) return walk_status::exit_fail;
    } else if (!std::strcmp(a, "-stress"))
      s.stress_flag = true;
    else if (!std::strcmp(a, "-no_output"))
      s.no_output_file_flag = true;
    else if (!std::strcmp(a, "-power_on")) {
      // Power runs force a single frame and no output file.
      s.stop_output_frame_num = 1;
      s.power_test_flag = POWER_ON;
      s.no_output_file_flag = true;
    } else if (!std::strcmp(a, "-power_off")) {
      s.stop_output_frame_num = 1;
      s.power_test_flag = POWER_OFF;
      s.no_output_file_flag = true;
    } else if (!std::strcmp(a, "-mcheck"))
      s.mcheck_flag = true;
    else if (!std::strcmp(a, "-safeCheck"))
      s.safe_ability_check_flag = true;
    else if (!std::strcmp(a, "-padding"))
      s.padding_flag = true;
    else if (starts_with(a, "-padding_width")) {
      // Byte widths paired with the codes stored in padding_width. For example, "-padding_width64"
      // stores 6. Skip 14 is the length of "-padding_width". This option does not set
      // padding_flag.
      static const long widths[] = {1, 8, 16, 32, 64, 128, 256, 512, 1024, 2048};
      static const int codes[] = {0, 3, 4, 5, 6, 7, 8, 9, 10, 11};
      bool ok = false;
      if (glued_number(a, 14, v))
        for (int k = 0; k < 10; ++k)
          if (widths[k] == v) {
            s.padding_width = codes[k];
            ok = true;
          }
      if (!ok) {
        std::printf("ERROR: valid alignment value: 1/8/16/32/64/128/256/512/1024/2048 bytes\n");
        return walk_status::exit_fail;
      }
    } else if (starts_with(a, "-synce")) {
      // Only 0 or 1 is accepted.
      if (!glued(a, "-synce", s.nsync, 0, 1)) return walk_status::exit_fail;
    } else if (!std::strcmp(a, "-tile"))
      s.tile_flag = true;
    else if (!std::strcmp(a, "-polling"))
      s.signal_polling = 1;
    else if (!std::strcmp(a, "-profile"))
      s.profile_enable = true;
    else if (!std::strcmp(a, "-ci")) {
      if (!set_file_path(s)) return walk_status::exit_fail;
      // Replaces every file read so far with the default input; files that come later are appended
      // after it.
      list.file_count = 0;
      list.param[list.file_count++] = CaseParam{s.default_input_path.c_str(), 0};
      std::printf("file%d:%s\n", 0, s.default_input_path.c_str());
    } else if (starts_with(a, "-device")) {
      // Unlike the glued options, -device must have a number (skip 7 is the length of "-device").
      if (!glued_number(a, 7, v)) {
        std::printf("Please usage: vidrig -h\n");
        return walk_status::exit_fail;
      }
      if (v < 0 || v > kMaxCount) {
        refuse_value(a, "-device", 0, kMaxCount);
        return walk_status::exit_fail;
      }
      s.device_id = static_cast<uint32_t>(v);
      std::printf("Select device %d\n", s.device_id);
    } else if (starts_with(a, "-die")) {
      // Any int is accepted here, but selects_die acts only on -1 or on 1 to die_count-1.
      if (!glued(a, "-die", s.die_id, kIntMin, kMaxCount)) return walk_status::exit_fail;
      std::printf("Select die id %d\n", s.die_id);
    } else if (!std::strcmp(a, "-DmaPerfTest"))
      s.dma_perf_test_flag = true;
    else if (starts_with(a, "-fps_numer")) {
      if (!glued(a, "-fps_numer", s.fps_numer, 0, kMaxCount)) return walk_status::exit_fail;
      std::printf("Numerator of frames per second is %d . \n", s.fps_numer);
    } else if (starts_with(a, "-fps_denom")) {
      if (!glued(a, "-fps_denom", s.fps_denom, 0, kMaxCount)) return walk_status::exit_fail;
      std::printf("Denominator of frames per second is %d . \n", s.fps_denom);
    } else if (starts_with(a, "-bps")) {
      if (!glued(a, "-bps", s.bps, 0, kMaxCount)) return walk_status::exit_fail;
      std::printf("Set target bps is %d . \n", s.bps);
    } else if (starts_with(a, "-gopsize")) {
      if (!glued(a, "-gopsize", s.gopsize, 0, kMaxCount)) return walk_status::exit_fail;
      std::printf("Set gopsize is %d . \n", s.gopsize);
    } else if (starts_with(a, "-qpmax")) {
      if (!glued(a, "-qpmax", s.qpmax, 0, kMaxCount)) return walk_status::exit_fail;
      std::printf("Set Maximum qp is %d .\n", s.qpmax);
    } else if (starts_with(a, "-qpmin")) {
      if (!glued(a, "-qpmin", s.qpmin, 0, kMaxCount)) return walk_status::exit_fail;
      std::printf("Set Minimum qp is %d . \n", s.qpmin);
    } else if (starts_with(a, "-rc_mode")) {
      if (!glued(a, "-rc_mode", s.rc_mode, kIntMin, kMaxCount)) return walk_status::exit_fail;
      std::printf("Set Code rate control mode is %d . \n", s.rc_mode);
    } else if (starts_with(a, "-ctbRc")) {
      if (!glued(a, "-ctbRc", s.ctbRc, kIntMin, kMaxCount)) return walk_status::exit_fail;
      std::printf("Set ctbRc of hxVpuEncAdvancedConfiguration is %d . \n", s.ctbRc);
    } else if (starts_with(a, "-picRc")) {
      if (!glued(a, "-picRc", s.picRc, kIntMin, kMaxCount)) return walk_status::exit_fail;
      std::printf("Set picRc of hxVpuEncAdvancedConfiguration is %d . \n", s.picRc);
    } else if (starts_with(a, "-bitrateWindow")) {
      if (!glued(a, "-bitrateWindow", s.bitrateWindow, kIntMin, kMaxCount)) return walk_status::exit_fail;
      std::printf("Set bitrateWindow is %d . \n", s.bitrateWindow);
    } else if (starts_with(a, "--"))
      std::printf("skip para:%s\n", a);
    else if (starts_with(a, "-no_task")) {
      s.no_task_flag = true;
      show_fps_flag = true;
    } else {
      // Only an exact "-h" reaches this point; no prefix above matches it. Options before it are
      // already applied, and later ones are never read.
      if (!std::strcmp(a, "-h")) {
        print_video_usage();
        return walk_status::exit_ok;
      }
      std::printf("No commod mode[%s], Please usage: vidrig -h\n", a);
      return walk_status::exit_fail;
    }
  }
  // Runs after the whole walk, so a mode given after the files still applies to them. Every file
  // is checked, including stream names: in -vpue mode, "a.h264" fails for lack of a height.
  if (s.test_mode == TEST_ONLY_VPUE || s.test_mode == TEST_VPUE_VPUD_PIPELINE) {
    // Raw input gives its pictures by name: refused as an option is, before
    // anything runs.
    for (uint32_t k = 0; k < list.file_count; ++k) {
      RawCase& raw = list.param[k].raw;
      read_raw_case(list.param[k]);
      if (raw.state == RawCase::bad_name) {
        std::printf("%s, Please usage: vidrig -h\n", raw.why.c_str());
        return walk_status::exit_fail;
      }
      if (raw.state == RawCase::bad_format) {
        std::printf("error, yuv format not support!\n");
        return walk_status::exit_fail;
      }
    }
  }
  return walk_status::run;
}
