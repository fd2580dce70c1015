// jpeg_bench: picture throughput of vidrig's JPEG testbenches on the stand-in
// engine against libjpeg-turbo called directly on the same pictures in the
// same run, with one worker and with several. Rates are in MB/s of raw
// 4:2:0 picture bytes (decoded output or encoder input); the reference encodes
// at quality 90, as the stand-in engine does. Each figure is the
// best of three runs.
#include <fcntl.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bench/bench.hpp"
#include "jpeg_decode.h"
#include "jpeg_encode.h"

namespace {

// Builds three synthetic 1080p I420 frames and stores them raw, plus the first as a JPEG, in a
// fresh temporary directory. It then times vidrig's decode and encode testbenches against
// TurboJPEG loops, first with one worker and then with several. The testbenches run in this
// process with stdout sent to /dev/null, the reference runs on plain threads, and line() turns
// both timings into rates over the same byte count.
constexpr int kWidth = 1920, kHeight = 1080, kPictures = 3, kRuns = 3;
// One I420 picture is a 1920x1080 luma plane (2,073,600 bytes) plus two quarter-size chroma planes
// (518,400 each), 3,110,400 bytes in all.
constexpr size_t kPictureBytes = size_t{kWidth} * kHeight * 3 / 2;

std::vector<uint8_t> make_i420(int n) {
  std::vector<uint8_t> pic(kPictureBytes);
  // Luma is a sine-cosine pattern shifted 7 pixels per picture number so the frames differ; 128
  // plus or minus 90 keeps every value in 38..218, so the cast never wraps.
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      pic[static_cast<size_t>(y) * kWidth + x] =
          static_cast<uint8_t>(128 + 90 * std::sin((x + 7 * n) * 0.03) * std::cos(y * 0.02));
  // Chroma bytes cycle through 98..158, keyed on the offset from the start of the buffer.
  for (size_t i = size_t{kWidth} * kHeight; i < kPictureBytes; ++i) pic[i] = static_cast<uint8_t>(128 + (i % 61) - 30);
  return pic;
}

// Runs f with standard output going to /dev/null (the tools print per pass).
void quietly(const std::function<void()>& f) {
  // Flushing first prints output already buffered instead of discarding it, and the second flush
  // pushes the tool's own output to /dev/null before stdout is restored.
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  close(null);
  f();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
}

void on_threads(int workers, const std::function<void(int)>& body) {
  std::vector<std::thread> t;
  for (int k = 0; k < workers; ++k) t.emplace_back(body, k);
  for (auto& x : t) x.join();
}

void line(const char* what, int workers, double tool_s, double ref_s, double bytes) {
  const std::string who =
      std::string("jpeg ") + what + ", " + std::to_string(workers) + (workers == 1 ? " worker" : " workers");
  bench::report(who + ", testbench", bytes / 1e6 / tool_s, "libjpeg-turbo", bytes / 1e6 / ref_s, "MB/s");
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/jpeg-bench-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return 1;

  // Pictures: three raw 1080p frames back to back, and the first one as JPEG.
  std::vector<uint8_t> raw;
  for (int n = 0; n < kPictures; ++n) {
    const auto p = make_i420(n);
    raw.insert(raw.end(), p.begin(), p.end());
  }
  tjhandle enc = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long jpeg_size = 0;
  // Only the first frame is compressed, since raw.data() starts with picture 0; quality 90 and
  // 4:2:0 match the reference encoder below.
  if (tjCompressFromYUV(enc, raw.data(), kWidth, 1, kHeight, TJSAMP_420, &jpeg, &jpeg_size, 90, 0) != 0) return 1;
  const std::string raw_path = dir + "/frames.yuv", jpeg_path = dir + "/frame.jpg";
  FILE* f = std::fopen(raw_path.c_str(), "wb");
  std::fwrite(raw.data(), 1, raw.size(), f);
  std::fclose(f);
  f = std::fopen(jpeg_path.c_str(), "wb");
  std::fwrite(jpeg, 1, jpeg_size, f);
  std::fclose(f);

  // The multi-worker pass uses at least two and at most four workers; a hardware_concurrency of 0
  // also yields 2.
  const int several = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
  const int per_worker = 20;
  std::printf("JPEG testbenches, %dx%d 4:2:0, %d pictures per worker, best of %d\n", kWidth, kHeight, per_worker,
              kRuns);
  for (int workers : {1, several}) {
    const std::string t = std::to_string(workers), n = std::to_string(per_worker);
    // Both sides handle per_worker pictures on each worker, so with 4 workers this is 3,110,400 x
    // 20 x 4 = 248,832,000 bytes.
    const double bytes = double(kPictureBytes) * per_worker * workers;

    // Seven entries, matching the count passed to run_jpeg_decode_test; the worker and picture
    // counts go in as text.
    const char* dec_args[] = {"vidrig", "-i", jpeg_path.c_str(), "-t", t.c_str(), "-n", n.c_str()};
    auto [tool, ref] = bench::best_of_pair(
        kRuns, [&] { quietly([&] { run_jpeg_decode_test(7, dec_args); }); },
        [&] {
          // Each thread decodes the same JPEG into its own output buffer.
          on_threads(workers, [&](int) {
            tjhandle tj = tjInitDecompress();
            std::vector<uint8_t> out(kPictureBytes);
            for (int i = 0; i < per_worker; ++i)
              tjDecompressToYUV2(tj, jpeg, jpeg_size, out.data(), kWidth, 1, kHeight, 0);
            tjDestroy(tj);
          });
        });
    line("decode", workers, tool, ref, bytes);

    const std::string w = std::to_string(kWidth), h = std::to_string(kHeight);
    const char* enc_args[] = {"vidrig",  "-i", raw_path.c_str(), "--width", w.c_str(), "--height",
                              h.c_str(), "-s", t.c_str(),        "-n",      n.c_str(), "--no-fps-print"};
    // std::tie reuses the tool and ref bindings from the decode pass.
    std::tie(tool, ref) = bench::best_of_pair(
        kRuns, [&] { quietly([&] { run_jpeg_encode_test(12, enc_args); }); },
        [&] {
          on_threads(workers, [&](int) {
            tjhandle tj = tjInitCompress();
            unsigned char* out = nullptr;  // grown by TurboJPEG, reused
            unsigned long size = 0;
            for (int i = 0; i < per_worker; ++i) {
              // Encoder input cycles through the three raw frames: pictures 0, 1, 2, 0, 1 and so
              // on.
              const uint8_t* pic = raw.data() + (i % kPictures) * kPictureBytes;
              tjCompressFromYUV(tj, pic, kWidth, 1, kHeight, TJSAMP_420, &out, &size, 90, 0);
            }
            tjFree(out);
            tjDestroy(tj);
          });
        });
    line("encode", workers, tool, ref, bytes);
  }
  tjFree(jpeg);
  tjDestroy(enc);
  // Deletes both written files along with the directory.
  fs::remove_all(dir);
  return 0;
}
