// Decode rate of vidrig's channels (mode 0, no output file) for 1, 2, 4 and 8
// channels, beside one bare decode of the same clip through the engine.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.hpp"
#include "hx/hx_runtime.h"
#include "hx/hx_video.h"
#include "video_options.h"
#include "video_stress.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Frames per second of one decoder fed the whole clip, engine-owned output.
double bare_decode(const std::vector<unsigned char>& data, int& frames) {
  hxVPUInst inst = nullptr;
  hxVpudOpen(&inst);
  hxVPUDecParameterType cfg{};
  cfg.code_type = hxVpuH264;
  cfg.pp_planar_flag = hxDecPpPlanarYuv420;
  cfg.output_dma_copy = 1;
  cfg.padding_pixfmt = hxFormatNone;
  hxVpudCtrl(inst, hxSetDecAll, &cfg);
  const auto start = std::chrono::steady_clock::now();
  // The clip goes in as one frame, then the engine is told to stop when finished, so the loop
  // below sees a task-end status once the clip is drained; feeding runs on its own thread while
  // this thread pulls output.
  std::thread feed([&] {
    hxVpuFrameInfo f{};
    f.addr = const_cast<unsigned char*>(data.data());
    f.len = static_cast<uint32_t>(data.size());
    f.ffmpeg_flags = 1;
    hxVpudPutFrame(inst, &f, nullptr);
    hxVpudCtrl(inst, hxStopCodecWhenFinish, nullptr);
  });
  frames = 0;
  // Counts each frame with data and hands it back to the engine. It ends only on task end; any
  // other result waits 100 µs and polls again.
  for (;;) {
    hxVpuFrameInfo f{};
    const hxError_t e = hxVpudGetFrame(inst, &f, nullptr);
    if (e == hxSuccess && f.len > 0) {
      ++frames;
      hxVpudCtrl(inst, hxFreeOutputFrame, &f);
    } else if (e == hxSuccess && f.task_status == hxVpuTaskEnd) {
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  // Time is taken before the join, so it covers the span up to the last output.
  const double s = seconds_since(start);
  feed.join();
  hxVpudClose(inst);
  // For example, 300 frames in 2.0 s gives 150 fps; `frames` also tells main the clip length.
  return frames / s;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vidrig_bench CLIP.h264\n");
    return 1;
  }
  std::ifstream in(argv[1], std::ios::binary);
  // A missing or unreadable file yields an empty vector.
  const std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  hxInit(0);
  int frames = 0;
  const double bare = bare_decode(data, frames);
  std::printf("vidrig bench: %d-frame clip, bare engine decode %.1f fps (reference)\n", frames, bare);
  double one = 0;
  for (int n : {1, 2, 4, 8}) {
    // The settings and argument globals are reset each round, so nothing from the previous channel
    // count carries over.
    g_video = video_settings{};
    g_video.command_mode_flag = true;
    g_video.test_mode = TEST_ONLY_VPUD;
    g_video.no_output_file_flag = true;
    g_video.stop_output_frame_num = 1u << 30;
    arg = args{};
    // Each of the n entries is the same clip with 0, one channel per entry.
    for (int i = 0; i < n; ++i) arg.param[arg.file_count++] = CaseParam{argv[1], 0};
    // The channels' own report lines are silenced while they run.
    std::fflush(stdout);
    // Output is flushed before the swap so the bench's own lines are not lost into /dev/null.
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    const auto start = std::chrono::steady_clock::now();
    VpuStress(n);
    const double s = seconds_since(start);
    // The channels' buffered output drains into /dev/null before stdout is restored.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(null);
    // Each channel is taken to decode the clip length from the bare run; for example, 4 × 300
    // frames in 5 s gives 240 fps.
    const double fps = n * frames / s;
    // The first round (n == 1) sets the baseline that later rounds divide by.
    if (n == 1) one = fps;
    std::printf("%d channel(s): %.1f fps total, %.1f per channel, scaling %.2fx of 1 channel\n", n, fps, fps / n,
                fps / one);
    bench::report("vidrig " + std::to_string(n) + " channel(s), total", fps, "bare engine decode", bare, "fps");
  }
  return 0;
}
