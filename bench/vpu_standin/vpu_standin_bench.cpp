// vpu_standin_bench: speed of the video engine stand-in.
//  1. Decode (H.264, 320x240, NV12 out) and encode (H.264, libx264, one codec
//     thread) frames per second of one instance, against the ffmpeg tool doing
//     the same work with -benchmark in the same run (goal: ratio >= 0.9).
//  2. Decode frames per second per instance with 1, 2, 4 and 8 instances.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "bench/bench.hpp"
#include "vpu_driver.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRepeat = 10;  // the 30-frame clip, ten times over
constexpr size_t kPic = 320 * 240 * 3 / 2;

std::vector<unsigned char> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Standard output (and error) of a shell command.
std::string commandOutput(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

double rtimeOf(const std::string& cmd) {
  // "-benchmark" prints "bench: utime=...s stime=...s rtime=...s".
  const std::string s = commandOutput(cmd);
  const auto p = s.find("rtime=");
  return p == std::string::npos ? 0.0 : std::atof(s.c_str() + p + 6);
}

double decodeFps(const std::vector<unsigned char>& stream, int frames) {
  vpu_driver::DecodeOptions o;
  o.keep = false;
  hxError_t status;
  int got = 0;
  const auto a = Clock::now();
  vpu_driver::decode_all(stream, o, status, got);
  const double s = std::chrono::duration<double>(Clock::now() - a).count();
  if (status != hxSuccess || got != frames) {
    std::fprintf(stderr, "decode failed: %s, %d of %d frames\n", hxGetErrorString(status), got, frames);
    std::exit(1);
  }
  return got / s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vpu_standin_bench MEDIA_DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  setenv("SUITE_TESTMEDIA", dir.c_str(), 1);
  av_log_set_level(AV_LOG_ERROR);  // the codecs' own statistics stay quiet
  hxSetDevice(0);
  const auto clip = readFile(dir + "/clip.h264");
  const auto raw = readFile(dir + "/clip_320x240.yuv");
  if (clip.empty() || raw.size() < 30 * kPic) {
    std::fprintf(stderr, "no test media in %s\n", dir.c_str());
    return 1;
  }
  std::vector<unsigned char> stream;
  for (int i = 0; i < kRepeat; ++i) stream.insert(stream.end(), clip.begin(), clip.end());
  const int frames = 30 * kRepeat;
  const std::string long264 = "/tmp/vpu_standin_bench.h264", longYuv = "/tmp/vpu_standin_bench.yuv";
  {
    FILE* f = std::fopen(long264.c_str(), "wb");
    std::fwrite(stream.data(), 1, stream.size(), f);
    std::fclose(f);
    f = std::fopen(longYuv.c_str(), "wb");
    for (int i = 0; i < kRepeat; ++i) std::fwrite(raw.data(), 1, 30 * kPic, f);
    std::fclose(f);
  }

  // 1. One instance against the ffmpeg tool.
  decodeFps(stream, frames);  // warm-up
  const double dec = decodeFps(stream, frames);
  const double decRef = frames / rtimeOf("ffmpeg -nostdin -hide_banner -nostats -v info -benchmark -threads 1 -i " +
                                         long264 + " -pix_fmt nv12 -f null -");
  bench::report("vpu_standin decode h264 320x240", dec, "ffmpeg -threads 1", decRef, "fps",
                bench::Target::at_least(0.9));

  const hxVPUEncParamterType cfg = vpu_driver::encoder_config(hxVpuH264, 320, 240);
  hxError_t status;
  const auto a = Clock::now();
  vpu_driver::encode_all(raw, kPic, frames, cfg, status);
  const double enc = frames / std::chrono::duration<double>(Clock::now() - a).count();
  const double encRef =
      frames /
      rtimeOf(
          "ffmpeg -nostdin -hide_banner -nostats -v info -benchmark -f rawvideo -pix_fmt yuv420p -s 320x240 -r 25 -i " +
          longYuv + " -c:v libx264 -preset medium -threads 1 -bf 0 -g 30 -b:v 1M -f null -");
  bench::report("vpu_standin encode h264 320x240", enc, "ffmpeg libx264 -threads 1", encRef, "fps",
                bench::Target::at_least(0.9));

  // 2. Scaling over instances (each its own worker and codec thread).
  double one = 0;
  for (int n : {1, 2, 4, 8}) {
    std::vector<double> fps(n);
    std::vector<std::thread> ts;
    for (int i = 0; i < n; ++i) ts.emplace_back([&, i] { fps[i] = decodeFps(stream, frames); });
    for (auto& t : ts) t.join();
    double sum = 0;
    for (double f : fps) sum += f;
    if (n == 1) one = sum;
    std::printf("vpu_standin decode x%d instances: %.0f fps per instance, %.0f total\n", n, sum / n, sum);
    bench::report("vpu_standin decode x" + std::to_string(n) + " instances, total", sum, "one instance", one, "fps");
  }
  std::remove(long264.c_str());
  std::remove(longYuv.c_str());
  return 0;
}
