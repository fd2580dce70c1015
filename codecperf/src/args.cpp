// Command line of codecmill: a table of options compared by prefix, in order.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codecperf/codec_names.h"
#include "codecperf/codecmill.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

namespace {

struct Cursor {
  int argc;
  char** argv;
  int i;  // position of the option being handled
  // The argument after the option, or null when the option is the last one.
  const char* value() {
    if (i + 1 >= argc) {
      std::printf("Error: option %s needs a value\n", argv[i]);
      return nullptr;
    }
    return argv[++i];
  }
};

// The number that `v` begins with, when it fits an int.
bool int_of(const char* v, int* out) {
  errno = 0;
  const long n = std::strtol(v, nullptr, 10);
  if (errno == ERANGE || n < INT_MIN || n > INT_MAX) return false;
  *out = static_cast<int>(n);
  return true;
}

// The option's value as typed, with the option as typed: a value the run
// refuses (c.i is at the value).
void refuse_value(args& a, const Cursor& c) {
  a.refused_values.push_back(std::string(c.argv[c.i - 1]) + " " + c.argv[c.i]);
}

// A number option's value into `field`; one that does not fit an int would
// wrap: it is refused, and `field` keeps its value.
void read_int(args& a, const Cursor& c, int& field) {
  if (!int_of(c.argv[c.i], &field)) refuse_value(a, c);
}

// A stage count: its value, held within int (a larger one, refused later
// against the limits, stays larger than any limit), and the text as typed,
// which a refusal names.
int to_count(const char* v, std::string& typed) {
  typed = v;
  const long long n = std::strtoll(v, nullptr, 10);
  return static_cast<int>(std::clamp<long long>(n, INT_MIN, INT_MAX));
}
float to_float(const char* v) { return static_cast<float>(std::strtod(v, nullptr)); }

// The -f names. The 10-bit YUV layouts are named by the library's own
// symbols (their numbers differ between FFmpeg versions); the 10-bit RGB
// numbers are this program's own and have no layout in the library.
constexpr std::pair<const char*, int> kPixfmtNames[] = {
    {"I420", AV_PIX_FMT_YUV420P},       {"NV12", AV_PIX_FMT_NV12},   {"NV21", AV_PIX_FMT_NV21},
    {"I010", AV_PIX_FMT_YUV420P10LE},   {"P010", AV_PIX_FMT_P010LE}, {"R10G10B10A2", kPixfmtR10G10B10A2},
    {"B10G10R10A2", kPixfmtB10G10R10A2}};

int pixfmt_by_name(const std::string& name, int fallback) {
  for (const auto& n : kPixfmtNames)
    if (name == n.first) return n.second;
  return fallback;
}

// -o: "%d" expands into one name per decoder (before any -c:v) or per encoder.
void add_outputs(args& a, const std::string& v) {
  std::vector<std::string>& list = a.codecs.empty() ? a.dec_outputs : a.enc_outputs[a.codecs.back()];
  size_t p = v.find("%d");
  if (p == std::string::npos) {
    if (!v.empty()) list.push_back(v);
    return;
  }
  // Names past a limit would never be used: such counts are refused.
  int n = a.codecs.empty() ? std::min(a.decoder_rp, kMaxDecoders) : std::min(a.encoder_rp, kMaxEncoders);
  for (int k = 0; k < n; ++k) {
    char num[32];
    std::snprintf(num, sizeof num, "_%03d", k);
    std::string name = v;
    name.replace(p, 2, num);
    list.push_back(name);
  }
}

struct Option {
  const char* text;
  size_t chars;
  void (*apply)(args& a, Cursor& c);
};

#define VALUE_OR_RETURN(v)   \
  const char* v = c.value(); \
  if (!v) return

const Option kOptions[] = {
    {"-preset", 7,
     [](args& a, Cursor& c) {
       VALUE_OR_RETURN(v);
       a.preset = v;
     }},
    {"-qvs", 4, [](args& a, Cursor&) { a.userqvsdk = 1; }},
    {"-lookahead", 10,
     [](args& a, Cursor& c) {
       if (!c.value()) return;
       read_int(a, c, a.lookahead);
     }},
    {"-c:v", 4,
     [](args& a, Cursor& c) {
       VALUE_OR_RETURN(v);
       a.codecs.push_back(v);
       if (a.encoder_rp == 0) a.encoder_rp = 1;
     }},
    {"-o", 2,
     [](args& a, Cursor& c) {
       VALUE_OR_RETURN(v);
       add_outputs(a, v);
     }},
    {"-stream_loop", 12,
     [](args& a, Cursor& c) {
       if (!c.value()) return;
       read_int(a, c, a.stream_loop);
     }},
    {"-decoder_rp", 11,
     [](args& a, Cursor& c) {
       VALUE_OR_RETURN(v);
       a.decoder_rp = to_count(v, a.decoder_rp_typed);
     }},
    {"-encoder_rp", 11,
     [](args& a, Cursor& c) {
       VALUE_OR_RETURN(v);
       a.encoder_rp = to_count(v, a.encoder_rp_typed);
     }},
    {"-rcm", 4,
     [](args& a, Cursor& c) {
       VALUE_OR_RETURN(v);
       a.rcm = v;
     }},
    {"-rcv", 4,
     [](args& a, Cursor& c) {
       if (!c.value()) return;
       read_int(a, c, a.rcv);
     }},
    {"-re", 3, [](args& a, Cursor&) { a.fps = 0.0f; }},
    {"-r", 2,
     [](args& a, Cursor& c) {
       VALUE_OR_RETURN(v);
       a.fps = to_float(v);
     }},
    {"-p", 2,
     [](args& a, Cursor& c) {
       VALUE_OR_RETURN(v);
       a.profile = v;
     }},
    {"-b:v", 2,
     [](args& a, Cursor& c) {
       VALUE_OR_RETURN(v);
       a.bitrate = to_float(v);
     }},
    {"-l", 2,
     [](args& a, Cursor& c) {
       if (!c.value()) return;
       read_int(a, c, a.interval);
     }},
    {"-csvchl", 7,
     [](args& a, Cursor& c) {
       VALUE_OR_RETURN(v);
       a.csvchl = v;
     }},
    {"-csvall", 7,
     [](args& a, Cursor& c) {
       VALUE_OR_RETURN(v);
       a.csvall = v;
     }},
    {"-s", 2,
     [](args& a, Cursor& c) {
       VALUE_OR_RETURN(v);
       const char* star = std::strchr(v, '*');
       if (!star) return;
       int width = 0, height = 0;
       if (!int_of(v, &width) || !int_of(star + 1, &height)) return refuse_value(a, c);
       a.width = width;
       a.height = height;
     }},
    {"-g", 2,
     [](args& a, Cursor& c) {
       if (!c.value()) return;
       read_int(a, c, a.gop);
     }},
    {"-f", 2,
     [](args& a, Cursor& c) {
       VALUE_OR_RETURN(v);
       a.pixfmt = pixfmt_by_name(v, a.pixfmt);
     }},
    {"-host_output_format", 19, [](args& a, Cursor&) { a.host_output_format = 0; }},
    {"-hwaccel", 8,
     [](args& a, Cursor& c) {
       if (!c.value()) return;
       read_int(a, c, a.device);
     }},
};

// Options 2 to 23 on argument c.i; the first match wins, no match is skipped.
void apply_option(args& a, Cursor& c) {
  for (const Option& o : kOptions) {
    if (std::strncmp(c.argv[c.i], o.text, o.chars) == 0) {
      o.apply(a, c);
      return;
    }
  }
}

void print_help() {
  std::puts("-i input file");
  std::puts("-f if input is .yuv set input file pixel formate,I420,NV12,N21...");
  // -c:v names: -qvs takes the keys of qvencodenametype, the FFmpeg path avplatform's kPlatformCodecs.
  std::puts("-c:v encodec name:h264enc_qv,hevcenc_qv,av1enc_qv,jpegenc_qv,");
  std::printf("-o output , xxx%%d.264 \n");
  std::puts("-stream_loop  number of repeat read files   ");
  std::puts("-decoder_rp  decoder repeated number ");
  std::puts("-encoder_rp  encoder repeated number ");
  std::puts("-rcm  VBR CBR CRF ");
  std::puts("-rcv  rc model value ");
  std::puts("-r  fps ");
  std::puts("-re  use input file fps ");
  std::puts("-b  bitrate ");
  std::puts("-p  profile");
  std::puts("-l  printf log space time default 1000");
  std::printf("-csvchl save chl decoder encoder fps to csv file");
  std::printf("-csvall save all decoder encoder fps to csv file");
  std::fflush(stdout);
}

}  // namespace

std::string pixfmt_name(int pixfmt) {
  for (const auto& n : kPixfmtNames)
    if (n.second == pixfmt) return n.first;
  const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(pixfmt));
  return name ? name : std::to_string(pixfmt);
}

bool ParseArgs(int argc, char** argv, args& a) {
  // Help: a program name beginning "-h" (as the tool always did), or an
  // argument that is exactly -help or --help.
  bool help = argc > 0 && std::strncmp(argv[0], "-help", 2) == 0;
  for (int i = 1; i < argc && !help; ++i)
    help = std::strcmp(argv[i], "-help") == 0 || std::strcmp(argv[i], "--help") == 0;
  if (help) {
    print_help();
    return false;
  }
  Cursor c{argc, argv, 0};
  for (; c.i < argc; ++c.i) {
    if (std::strncmp(argv[c.i], "-i", 2) == 0) {
      const char* v = c.value();
      if (!v) continue;
      a.input = v;
      apply_option(a, c);  // the file name itself is tested as an option
      continue;
    }
    apply_option(a, c);
  }
  // Counts are unsigned in use: a negative one means none.
  if (a.decoder_rp < 0) a.decoder_rp = 0;
  if (a.encoder_rp < 0) a.encoder_rp = 0;
  return true;
}

bool CountsWithinLimits(const args& a) {
  for (const std::string& typed : a.refused_values) {
    std::printf("Error: %s: the number does not fit an int (%d to %d)\n", typed.c_str(), INT_MIN, INT_MAX);
    return false;
  }
  // The values as typed: a count beyond int is named as it was given.
  const std::string decoders = a.decoder_rp_typed.empty() ? std::to_string(a.decoder_rp) : a.decoder_rp_typed;
  const std::string per_codec = a.encoder_rp_typed.empty() ? std::to_string(a.encoder_rp) : a.encoder_rp_typed;
  if (a.decoder_rp > kMaxDecoders) {
    std::printf("Error: -decoder_rp %s: at most %d decoders\n", decoders.c_str(), kMaxDecoders);
    return false;
  }
  const long long asked =
      a.encoder_rp_typed.empty() ? a.encoder_rp : std::strtoll(a.encoder_rp_typed.c_str(), nullptr, 10);
  long long encoders = 0;
  const bool beyond = __builtin_mul_overflow(std::max(asked, 0LL), static_cast<long long>(a.codecs.size()), &encoders);
  if (beyond || encoders > kMaxEncoders) {
    if (beyond)
      std::printf("Error: -encoder_rp %s with %zu -c:v name(s) makes more encoders than can be counted: at most %d\n",
                  per_codec.c_str(), a.codecs.size(), kMaxEncoders);
    else
      std::printf("Error: -encoder_rp %s with %zu -c:v name(s) makes %lld encoders: at most %d\n", per_codec.c_str(),
                  a.codecs.size(), encoders, kMaxEncoders);
    return false;
  }
  return true;
}

bool GetDeviceName(AVCodecID id, std::string& name) {
  auto it = qvstreamname.find(id);
  if (it == qvstreamname.end()) return false;
  name = it->second;
  return true;
}
