// Decode stage of codecmill (demuxer, decoder_ff with device-frame output)
// against the ffmpeg tool decoding the same clip on one thread to the null
// muxer, measured in the same run. Best of three each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "avplatform/avplatform.h"
#include "bench/bench.hpp"
#include "codecperf/decoder_ff.h"
#include "codecperf/ff_input.h"

namespace {

// Pictures per second of one full decode through the stage, or -1.
double StageFps(const std::string& clip) {
  demuxer d;
  if (!d.OpenFile(clip, 0, false)) return -1;
  auto dec = std::make_shared<decoder_ff>(0);
  if (!dec->OpenDecoder("h264_qvvid", d.codecpar, AVP_PIX_FMT_ODUNA, 0)) return -1;
  auto t0 = std::chrono::steady_clock::now();
  int pictures = 0;
  std::vector<std::shared_ptr<QVImage>> out;
  bool input_done = false;
  while (dec->status != D_END) {
    if (!input_done) {
      if (auto p = d.ReadPacket()) {
        dec->SendPacket(p);
      } else if (d.status == DEMUX_END) {
        dec->SendPacket(avpacketpool::CreateAvpacket());
        input_done = true;
      }
    }
    dec->DoDecoding(out);
    pictures += static_cast<int>(out.size());
    out.clear();
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return pictures / s;
}

// The ffmpeg tool's own figure: frames over its decode loop's real time
// (-benchmark's rtime, which leaves out start-up).
double FfmpegFps(const std::string& clip, int frames) {
  std::string cmd = "ffmpeg -nostdin -hide_banner -benchmark -threads 1 -i '" + clip + "' -f null - 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char line[512];
  double rtime = -1;
  while (std::fgets(line, sizeof line, p))
    if (const char* r = std::strstr(line, "rtime=")) rtime = std::atof(r + 6);
  pclose(p);
  return rtime > 0 ? frames / rtime : -1;
}

int CountFrames(const std::string& clip) {
  demuxer d;
  if (!d.OpenFile(clip, 0, false)) return 0;
  int n = 0;
  while (d.ReadPacket_In()) n++;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: codecmill_stages_bench CLIP.h264\n");
    return 2;
  }
  av_log_set_level(AV_LOG_ERROR);
  std::string clip = argv[1];
  int frames = CountFrames(clip);
  double stage = 0, ref = 0;
  for (int i = 0; i < 3; ++i) {
    double s = StageFps(clip), r = FfmpegFps(clip, frames);
    if (s < 0 || r < 0) {
      std::fprintf(stderr, "codecmill_stages_bench: a decode failed\n");
      return 1;
    }
    stage = std::max(stage, s);
    ref = std::max(ref, r);
  }
  std::printf("\ndecode stage (h264_qvvid, device frames), %d pictures, best of 3\n", frames);
  bench::report("codecmill decode stage", stage, "ffmpeg -threads 1 -i in -f null -", ref, "fps",
                bench::Target::at_least(0.95));
  return 0;
}
