// Pipeline threads of codecmill: the container input, the decoder threads that
// fan pictures out to a channel's encoders, and the feeder and drainer threads
// of the encoders. Stages never call each other; every hand-over is a queue.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <thread>

#include "codecperf/codecmill.h"
#include "codecperf/ff_input.h"

namespace {

// Waits until `deadline` on a condition variable nothing signals.
void wait_until(std::chrono::steady_clock::time_point deadline) {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> l(m);
  while (std::chrono::steady_clock::now() < deadline) cv.wait_until(l, deadline);
}

// Polling of the feeder and drainer threads: a pass that found work is
// followed at once by the next; an idle thread waits 50 us, then twice as long
// after every further idle pass, up to 1 ms, so that idle threads do not take
// the processor from the encoders.
class IdlePoll {
 public:
  void after(bool worked) {
    if (worked) {
      wait_ = kFirst;
      return;
    }
    std::this_thread::sleep_for(wait_);
    wait_ = std::min(wait_ * 2, kLongest);
  }

 private:
  static constexpr std::chrono::microseconds kFirst{50}, kLongest{1000};
  std::chrono::microseconds wait_ = kFirst;
};

}  // namespace

int pace_period_ms(int rate) { return rate > 0 ? 1000 / rate : 0; }

void StopRun(RunState& run, const char* format, ...) {
  std::lock_guard<std::mutex> g(run.stop_lock);
  if (!run.stopping.load()) {
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(run.stop_reason, sizeof run.stop_reason, format, ap);
    va_end(ap);
  }
  run.stopping.store(true);
}

void DecoderFrame(RunState& run, std::shared_ptr<AVPacket> packet) {
  for (auto& w : run.decoderlist) w->decoder->SendPacket(packet);
}

void DoEncoding(RunState& run, unsigned channel, std::vector<std::shared_ptr<QVImage>>& images) {
  auto it = run.encodermap.find(channel);
  if (it == run.encodermap.end()) return;
  for (auto& enc : it->second)
    for (auto& img : images) {
      std::lock_guard<std::mutex> g(enc->lock);
      enc->queue.push_back(img);
    }
}

void DoEncoding(RunState& run, unsigned channel, std::shared_ptr<QVImage> image) {
  std::vector<std::shared_ptr<QVImage>> one{std::move(image)};
  DoEncoding(run, channel, one);
}

void DoEncoderEnd(RunState& run, unsigned channel) {
  auto it = run.encodermap.find(channel);
  if (it == run.encodermap.end()) return;
  for (auto& enc : it->second) {
    auto marker = MakeEndImage();
    std::lock_guard<std::mutex> g(enc->lock);
    enc->queue.push_back(marker);
  }
}

namespace {

void demux(RunState& run, demuxer& r, float fps) {
  demuxer* reader = &r;
  int period = 0;
  if (fps >= 0) {
    int rate = fps > 0 ? static_cast<int>(fps) : static_cast<int>(reader->frame_rate);
    period = pace_period_ms(rate);
  }
  auto pace = [period](std::chrono::steady_clock::time_point t) {
    if (period > 5) wait_until(t + std::chrono::milliseconds(period - 5));
  };
  int pass = reader->Pass();
  while (!run.stopping.load()) {
    auto t = std::chrono::steady_clock::now();
    std::shared_ptr<AVPacket> packet = reader->ReadPacket();
    if (packet) {
      // The first packet of another pass: the decoders end the pass before.
      if (reader->Pass() != pass) {
        pass = reader->Pass();
        DecoderFrame(run, MakePassEnd());
      }
      DecoderFrame(run, packet);
      pace(t);
      continue;
    }
    if (reader->status == DEMUX_END) {
      std::printf("********send end packet\n");
      AVPacket* end = av_packet_alloc();
      if (!end) throw std::bad_alloc();
      DecoderFrame(run, std::shared_ptr<AVPacket>(end, [](AVPacket* p) { av_packet_free(&p); }));
      return;
    }
    pace(t);
  }
}

// A decoder thread waits 1 ms after every pass; after passes in which no
// decoder of its group took a packet or gave a picture (no input yet, or every
// device surface held by the encoders) it waits twice as long each time, up
// to 8 ms, and is back at 1 ms after the first pass with work.
void decode(RunState& run, std::vector<std::shared_ptr<Decoder_W>>& group) {
  constexpr std::chrono::milliseconds kPeriod{1}, kLongest{8};
  std::chrono::milliseconds wait = kPeriod;
  for (;;) {
    // The run may end as soon as every decoder is marked ended, which can
    // come between a pass and the next: the pass after the stop takes the
    // pictures still ready, so none is left unwritten.
    const bool stop = run.decoder_stop.load(std::memory_order_acquire) != 0;
    bool worked = false;
    for (auto& w : group) {
      // Read before the pictures are taken: a decoder is marked ended only
      // after its last picture is ready, so no picture follows the end marker.
      const bool ended = w->decoder->status == D_END;
      std::vector<std::shared_ptr<QVImage>> images;
      const int64_t sent = w->decoder->send_stat.count.load();
      w->decoder->DoDecoding(images);
      worked = worked || !images.empty() || w->decoder->send_stat.count.load() != sent;
      if (!images.empty()) {
        if (w->file && w->file->fp)
          for (auto& img : images) w->file->Write(img->Addr(), img->Len());
        DoEncoding(run, w->decoder->index, images);
      }
      if (ended) DoEncoderEnd(run, w->decoder->index);
    }
    if (stop) break;
    std::this_thread::sleep_for(wait);
    wait = worked ? kPeriod : std::min(wait * 2, kLongest);
  }
}

void feed(RunState& run, std::vector<std::shared_ptr<Encoder>>& group) {
  IdlePoll poll;
  while (run.encoder_stop.load(std::memory_order_acquire) == 0) {
    bool worked = false;
    for (auto& enc : group) {
      std::shared_ptr<QVImage> picture;
      {
        std::lock_guard<std::mutex> g(enc->lock);
        if (!enc->queue.empty()) {
          picture = enc->queue.front();
          enc->queue.pop_front();
        }
      }
      if (picture) {
        enc->encoder->SendFrame(picture);
        worked = true;
      }
    }
    poll.after(worked);
  }
}

// Writes every packet the encoders of the group have ready; true when any.
bool drain_packets(std::vector<std::shared_ptr<Encoder>>& group) {
  bool worked = false;
  for (auto& enc : group) {
    while (std::shared_ptr<QvPacket> packet = enc->encoder->GetPacket()) {
      if (enc->file && enc->file->fp) enc->file->Write(packet->Addr(), packet->Len());
      worked = true;
    }
  }
  return worked;
}

void drain(RunState& run, std::vector<std::shared_ptr<Encoder>>& group) {
  IdlePoll poll;
  while (run.encoder_stop.load(std::memory_order_acquire) == 0) poll.after(drain_packets(group));
  // The stop comes once every encoder has ended; packets that arrived since
  // the last pass are still written.
  drain_packets(group);
}

void read_y4m(RunState& run, demuxer& r, float fps, bool qvs) {
  demuxer* reader = &r;
  const int period = fps > 0 ? pace_period_ms(static_cast<int>(fps)) : 0;
  while (!run.stopping.load()) {
    auto t = std::chrono::steady_clock::now();
    std::shared_ptr<QVImage> picture = qvs ? reader->Read2DFrame() : reader->ReadFrameEx();
    if (!picture && reader->status == DEMUX_END) {
      DoEncoderEnd(run, 0);
      return;
    }
    if (picture) DoEncoding(run, 0, picture);
    if (period > 0) wait_until(t + std::chrono::milliseconds(period));
  }
}

}  // namespace

void Demuxing(RunState& run, std::shared_ptr<demuxer> reader, float fps) {
  RunGuarded(run, "input", [&] { demux(run, *reader, fps); });
}

void DecoderingThreadFun(RunState& run, std::vector<std::shared_ptr<Decoder_W>> group) {
  RunGuarded(run, "decoder", [&] { decode(run, group); });
}

void EncoderSendThreadFun(RunState& run, std::vector<std::shared_ptr<Encoder>> group) {
  RunGuarded(run, "encoder feeder", [&] { feed(run, group); });
}

void EncoderThreadFun(RunState& run, std::vector<std::shared_ptr<Encoder>> group) {
  RunGuarded(run, "encoder drainer", [&] { drain(run, group); });
}

void y4mReadRun(RunState& run, std::shared_ptr<demuxer> reader, float fps, bool qvs) {
  RunGuarded(run, "input", [&] { read_y4m(run, *reader, fps, qvs); });
}
