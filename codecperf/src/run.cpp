// The codecmill run: input, stages, wiring, threads, the main loop, the final
// reports and the shutdown, in that order.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "avplatform/avplatform.h"
#include "codecperf/codecmill.h"
#include "codecperf/decoder_ff.h"
#include "codecperf/encoder_ff.h"
#include "codecperf/runtime_backends.h"
#include "codecperf/yuvread.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

enum class InputKind { kRaw, kY4m, kContainer };

InputKind KindOf(const std::string& name) {
  if (name.find(".yuv") != std::string::npos || name.find(".bgra") != std::string::npos) return InputKind::kRaw;
  if (name.find(".y4m") != std::string::npos) return InputKind::kY4m;
  return InputKind::kContainer;
}

// What the encoders are opened with, from the options and the input.
struct EncoderInput {
  int rate = 0;
  int pixfmt = 23;
  int stream_width = 0, stream_height = 0;
  bool scale_check = false;  // container or Y4M: scale when the size differs
};

std::vector<std::thread> decoderThreadPool;
std::vector<std::thread> encoderThreadPool;

bool RunOver() {
  if (decoderlist.empty()) {
    if (encodermap.empty()) return true;
    for (auto& e : encodermap.begin()->second)
      if (e->encoder->status != E_END) return false;
    return true;
  }
  for (auto& w : decoderlist) {
    if (w->decoder->status != D_END) return false;
    auto it = encodermap.find(w->decoder->index);
    if (it == encodermap.end()) continue;
    for (auto& e : it->second)
      if (e->encoder->status != E_END) return false;
  }
  return true;
}

// Opens the decoders of a container input; false when none opened.
void CreateDecoders(const args& a, demuxer& reader, const std::string& dec_name) {
  for (int i = 0; i < a.decoder_rp; ++i) {
    auto w = std::make_shared<Decoder_W>();
    if (a.userqvsdk)
      w->decoder = MakeRuntimeDecoder(static_cast<unsigned>(i));
    else
      w->decoder = std::make_shared<decoder_ff>(static_cast<unsigned>(i));
    if (a.dec_outputs.size() == 1 && i == 0) w->file = std::make_shared<WriteFiles>(a.dec_outputs[0]);
    if (a.dec_outputs.size() >= 2 && static_cast<size_t>(i) < a.dec_outputs.size())
      w->file = std::make_shared<WriteFiles>(a.dec_outputs[static_cast<size_t>(i)]);
    AVPixelFormat want = a.host_output_format ? AVP_PIX_FMT_ODUNA : static_cast<AVPixelFormat>(reader.codecpar->format);
    if (w->decoder && w->decoder->OpenDecoder(dec_name, reader.codecpar, want, g_deviceid)) decoderlist.push_back(w);
  }
}

void CreateEncoders(const args& a, const EncoderInput& in) {
  if (a.codecs.empty() || a.encoder_rp <= 0) return;
  const size_t drain_size = static_cast<size_t>(std::max(a.encoder_rp >> 4, 1));
  const size_t feed_size = static_cast<size_t>(std::max(a.encoder_rp >> 3, 1));
  std::vector<std::shared_ptr<Encoder>> drainers, feeders;
  for (const std::string& name : a.codecs) {
    for (int j = 0; j < a.encoder_rp; ++j) {
      std::shared_ptr<Encoder_b> stage;
      if (a.userqvsdk)
        stage = MakeRuntimeEncoder();
      else
        stage = std::make_shared<encoderff>();
      if (!stage ||
          !stage->OpenEncoder(name, a.height, a.width, static_cast<float>(in.rate), a.bitrate, a.profile, a.rcm, a.rcv,
                              a.gop, in.pixfmt, g_deviceid, a.host_output_format, a.preset, a.lookahead))
        continue;
      auto enc = std::make_shared<Encoder>();
      enc->encoder = stage;
      // The channel is the index of the decoder this encoder follows.
      unsigned channel = 0;
      if (!decoderlist.empty()) {
        size_t pos = std::min(static_cast<size_t>(j), decoderlist.size() - 1);
        channel = decoderlist[pos]->decoder->index;
      }
      encodermap[channel].push_back(enc);
      auto outs = a.enc_outputs.find(name);
      if (outs != a.enc_outputs.end() && outs->second.size() > static_cast<size_t>(j))
        enc->file = std::make_shared<WriteFiles>(outs->second[static_cast<size_t>(j)]);
      if (in.scale_check && (a.width != in.stream_width || a.height != in.stream_height))
        stage->InitFilters(in.stream_width, in.stream_height, 23, static_cast<float>(in.rate), g_deviceid);
      drainers.push_back(enc);
      if (drainers.size() == drain_size) {
        encoderThreadPool.emplace_back(EncoderThreadFun, drainers);
        drainers.clear();
      }
      feeders.push_back(enc);
      if (feeders.size() == feed_size) {
        encoderThreadPool.emplace_back(EncoderSendThreadFun, feeders);
        feeders.clear();
      }
    }
  }
  if (!drainers.empty()) encoderThreadPool.emplace_back(EncoderThreadFun, drainers);
  if (!feeders.empty()) encoderThreadPool.emplace_back(EncoderSendThreadFun, feeders);
}

void StartDecoderThreads() {
  const size_t g = std::max<size_t>(decoderlist.size() >> 4, 1);
  for (size_t i = 0; i < decoderlist.size(); i += g) {
    std::vector<std::shared_ptr<Decoder_W>> slice(
        decoderlist.begin() + static_cast<long>(i),
        decoderlist.begin() + static_cast<long>(std::min(i + g, decoderlist.size())));
    decoderThreadPool.emplace_back(DecoderingThreadFun, slice);
  }
}

int RateOf(float fps, float stream_rate) {
  float r = fps > 0 ? fps : stream_rate;
  return r > 0 ? static_cast<int>(r) : 0;  // 0/0 rates never become NaN
}

}  // namespace

int CodecmillMain(int argc, char** argv) {
  args a;
  if (!ParseArgs(argc, argv, a)) return 0;
  g_decoderTreadPoolStatus.store(0, std::memory_order_release);
  encodthreadout.store(0, std::memory_order_release);
  if (a.userqvsdk) RuntimeInit();
  av_log_set_level(32);

  const InputKind kind = KindOf(a.input);
  std::shared_ptr<demuxer> reader;
  EncoderInput in;
  float input_fps = a.fps;
  if (kind == InputKind::kRaw) {
    if (a.width <= 0 || a.height <= 0) {
      std::printf("Error: raw input needs its size: -s width*height\n");
      return -1;
    }
    if (a.fps == 0.0f) input_fps = 25.0f;
    in.rate = input_fps > 0 ? static_cast<int>(input_fps) : 0;
    in.pixfmt = a.pixfmt;
    a.host_output_format = 1;
    OpenRawInput(a.pixfmt, a.width, a.height, a.input, g_deviceid, a.userqvsdk == 1);
  } else {
    reader = std::make_shared<demuxer>();
    reader->loop = a.stream_loop;
    if (!reader->OpenFile(a.input, g_deviceid, false)) return -1;
    in.stream_width = reader->codecpar->width;
    in.stream_height = reader->codecpar->height;
    in.scale_check = true;
    if (a.width == 0 || a.height == 0) {
      a.width = in.stream_width;
      a.height = in.stream_height;
    }
    in.rate = RateOf(a.fps, reader->frame_rate);
    in.pixfmt = reader->codecpar->format;
    if (kind == InputKind::kY4m) {
      a.host_output_format = 1;
      std::printf("GET Y4M PIXELFORMATE %d\n", in.pixfmt);
    } else {
      std::string dec_name;
      if (!GetDeviceName(reader->codec_id, dec_name)) {
        std::printf("Error:not suport codec %d\n", static_cast<int>(reader->codec_id));
        return -1;
      }
      if (a.bitrate == 0.0f) a.bitrate = static_cast<float>(reader->Bitrate());
      if (a.userqvsdk) reader->InitBsf();
      CreateDecoders(a, *reader, dec_name);
      if (decoderlist.empty()) {
        std::printf("Error: no decoder could be opened for %s\n", a.input.c_str());
        decoderlist.clear();
        return -1;
      }
      if (in.pixfmt == 0) in.pixfmt = 23;
    }
  }

  CreateEncoders(a, in);
  StartDecoderThreads();
  std::thread input;
  if (kind == InputKind::kRaw)
    input = std::thread(YuvReadFun, input_fps);
  else if (kind == InputKind::kY4m)
    input = std::thread(y4mReadRun, reader, a.fps, a.userqvsdk == 1);
  else
    input = std::thread(Demuxing, reader, a.fps);

  auto t0 = std::chrono::steady_clock::now();
  for (;;) {
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (ms >= a.interval) {
      PrintfFPS(true);
      t0 = std::chrono::steady_clock::now();
    }
    if (RunOver()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  PrintfFPS(false);
  WriteChlCsv(a.csvchl);
  WriteAllChlCsv(a.csvall);
  std::printf("end ");
  std::fflush(stdout);
  input.join();
  g_decoderTreadPoolStatus.store(1, std::memory_order_release);
  for (auto& t : decoderThreadPool) t.join();
  decoderThreadPool.clear();
  encodthreadout.store(1, std::memory_order_release);
  for (auto& t : encoderThreadPool) t.join();
  encoderThreadPool.clear();
  // Encoders first: their queues may still hold pictures of the readers' pools.
  encodermap.clear();
  decoderlist.clear();
  CloseRawInput();
  reader.reset();
  return 0;
}
