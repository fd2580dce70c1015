// The codecmill run: input, stages, wiring, threads, the main loop, the final
// reports and the shutdown, in that order.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>

#include "avplatform/avplatform.h"
#include "codecperf/codecmill.h"
#include "codecperf/decoder_ff.h"
#include "codecperf/encoder_ff.h"
#include "codecperf/ff_input.h"
#include "codecperf/runtime_backends.h"
#include "codecperf/yuvread.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

namespace {

InputKind kind_of(const std::string& name) {
  if (name.find(".yuv") != std::string::npos || name.find(".bgra") != std::string::npos) return InputKind::kRaw;
  if (name.find(".y4m") != std::string::npos) return InputKind::kY4m;
  return InputKind::kContainer;
}

// What the encoders are opened with, from the options and the input.
struct EncoderInput {
  int rate = 0;
  int pixfmt = AV_PIX_FMT_NV12;
  int stream_width = 0, stream_height = 0;
  bool scale_check = false;  // container or Y4M: scale when the size differs
};

// What differs between the two back ends of a run: FFmpeg's platform codecs,
// or with -qvs the runtime's video engine. One is chosen when the run is set
// up; the run's steps ask it for their stages.
struct Backend {
  void (*init)();  // readies the back end once for the run; may be null
  std::shared_ptr<Decoder_b> (*make_decoder)(unsigned index);
  std::shared_ptr<Encoder_b> (*make_encoder)();
  // The layout of the decoders' pictures, as the encoders are opened for it:
  // from the stream's layout and the one the decoders were opened with.
  int (*decoded_format)(int stream, AVPixelFormat opened);
  bool annexb_packets;   // the decoders take Annex B packets: the reader filters them
  bool pinned_pictures;  // raw and Y4M pictures are read into pinned host buffers
};

const Backend kFfmpegBackend{
    nullptr,
    [](unsigned index) -> std::shared_ptr<Decoder_b> { return std::make_shared<decoder_ff>(index); },
    []() -> std::shared_ptr<Encoder_b> { return std::make_shared<encoderff>(); },
    // An 8-bit 4:2:0 stream reaches the encoders as the decoders' NV12.
    [](int stream, AVPixelFormat) -> int { return stream == AV_PIX_FMT_YUV420P ? AV_PIX_FMT_NV12 : stream; },
    false,
    false,
};

const Backend kRuntimeBackend{
    runtime_init,
    make_runtime_decoder,
    make_runtime_encoder,
    // The runtime decoder hands out pictures in the layout it was opened for,
    // whatever the stream's depth: its encoders take that layout.
    [](int, AVPixelFormat opened) -> int { return runtime_decoder_picture_format(opened); },
    true,
    true,
};

// The back end of the run (-qvs), readied.
const Backend& choose_backend(const args& a) {
  const Backend& backend = a.userqvsdk ? kRuntimeBackend : kFfmpegBackend;
  if (backend.init) backend.init();
  return backend;
}

// The run's input: its kind, its reader (container or Y4M; raw input's is the
// run's raw_reader), the pace of raw input, and what the encoders are opened
// with.
struct RunInput {
  explicit RunInput(InputKind k) : kind(k) {}
  InputKind kind;
  std::shared_ptr<demuxer> reader;
  float fps = 0;
  EncoderInput enc;
  int decoders_failed = 0;
};

bool run_over(const RunState& run) {
  if (run.decoderlist.empty()) {
    if (run.encodermap.empty()) return true;
    for (auto& e : run.encodermap.begin()->second)
      if (e->encoder->status != E_END) return false;
    return true;
  }
  for (auto& w : run.decoderlist) {
    if (w->decoder->status != D_END) return false;
    auto it = run.encodermap.find(w->decoder->index);
    if (it == run.encodermap.end()) continue;
    for (auto& e : it->second)
      if (e->encoder->status != E_END) return false;
  }
  return true;
}

// The output format the decoders are opened with.
AVPixelFormat decoder_pixfmt(const args& a, const demuxer& reader) {
  return a.host_output_format ? AVP_PIX_FMT_ODUNA : static_cast<AVPixelFormat>(reader.codecpar->format);
}

// Opens the decoders of a container input; returns how many failed to open.
int create_decoders(RunState& run, const args& a, const Backend& backend, demuxer& reader,
                    const std::string& dec_name) {
  int failed = 0;
  for (int i = 0; i < a.decoder_rp; ++i) {
    auto w = std::make_shared<Decoder_W>();
    w->decoder = backend.make_decoder(static_cast<unsigned>(i));
    if (a.dec_outputs.size() == 1 && i == 0) w->file = std::make_shared<WriteFiles>(a.dec_outputs[0]);
    if (a.dec_outputs.size() >= 2 && static_cast<size_t>(i) < a.dec_outputs.size())
      w->file = std::make_shared<WriteFiles>(a.dec_outputs[static_cast<size_t>(i)]);
    // A decoder that does not open keeps its (empty) file: the run fails
    // saying so.
    if (w->decoder && w->decoder->OpenDecoder(dec_name, reader.codecpar, decoder_pixfmt(a, reader), run.device))
      run.decoderlist.push_back(w);
    else
      ++failed;
  }
  return failed;
}

// Starts a thread of the run at the end of `list`. A thread that cannot be
// started (or whose start runs out of memory) stops the run, said after its
// end; false then, and once the run is stopping.
template <class Fn, class... Args>
bool start_thread(RunState& run, std::vector<std::thread>& list, const char* what, Fn fn, Args&&... a) {
  if (run.stopping.load()) return false;
  try {
    list.emplace_back(fn, std::ref(run), std::forward<Args>(a)...);
    return true;
  } catch (const std::system_error& e) {
    StopRun(run, "Error: the %s thread could not be started (%s)", what, std::strerror(e.code().value()));
  } catch (const std::bad_alloc&) {
    StopRun(run, "Error: the %s thread could not be started (std::bad_alloc)", what);
  }
  return false;
}

// Opens, wires and starts the encoders; returns how many failed to open. A
// thread that cannot be started stops the creation (the run is stopping).
int create_encoders(RunState& run, const args& a, const Backend& backend, const EncoderInput& in) {
  int failed = 0;
  if (a.codecs.empty() || a.encoder_rp <= 0) return failed;
  const size_t drain_size = static_cast<size_t>(std::max(a.encoder_rp >> 4, 1));
  const size_t feed_size = static_cast<size_t>(std::max(a.encoder_rp >> 3, 1));
  std::vector<std::shared_ptr<Encoder>> drainers, feeders;
  for (const std::string& name : a.codecs) {
    for (int j = 0; j < a.encoder_rp && !run.stopping.load(); ++j) {
      std::shared_ptr<Encoder_b> stage = backend.make_encoder();
      if (!stage ||
          !stage->OpenEncoder(name, a.height, a.width, static_cast<float>(in.rate), a.bitrate, a.profile, a.rcm, a.rcv,
                              a.gop, in.pixfmt, run.device, a.host_output_format, a.preset, a.lookahead)) {
        ++failed;
        continue;
      }
      auto enc = std::make_shared<Encoder>();
      enc->encoder = stage;
      // The channel is the index of the decoder this encoder follows.
      unsigned channel = 0;
      if (!run.decoderlist.empty()) {
        size_t pos = std::min(static_cast<size_t>(j), run.decoderlist.size() - 1);
        channel = run.decoderlist[pos]->decoder->index;
      }
      run.encodermap[channel].push_back(enc);
      auto outs = a.enc_outputs.find(name);
      if (outs != a.enc_outputs.end() && outs->second.size() > static_cast<size_t>(j))
        enc->file = std::make_shared<WriteFiles>(outs->second[static_cast<size_t>(j)]);
      if (in.scale_check && (a.width != in.stream_width || a.height != in.stream_height))
        stage->InitFilters(in.stream_width, in.stream_height, AV_PIX_FMT_NV12, static_cast<float>(in.rate), run.device);
      drainers.push_back(enc);
      if (drainers.size() == drain_size) {
        start_thread(run, run.encoder_threads, "encoder drainer", EncoderThreadFun, drainers);
        drainers.clear();
      }
      feeders.push_back(enc);
      if (feeders.size() == feed_size) {
        start_thread(run, run.encoder_threads, "encoder feeder", EncoderSendThreadFun, feeders);
        feeders.clear();
      }
    }
  }
  if (!drainers.empty()) start_thread(run, run.encoder_threads, "encoder drainer", EncoderThreadFun, drainers);
  if (!feeders.empty()) start_thread(run, run.encoder_threads, "encoder feeder", EncoderSendThreadFun, feeders);
  return failed;
}

void start_decoder_threads(RunState& run) {
  const size_t g = std::max<size_t>(run.decoderlist.size() >> 4, 1);
  for (size_t i = 0; i < run.decoderlist.size(); i += g) {
    std::vector<std::shared_ptr<Decoder_W>> slice(
        run.decoderlist.begin() + static_cast<long>(i),
        run.decoderlist.begin() + static_cast<long>(std::min(i + g, run.decoderlist.size())));
    if (!start_thread(run, run.decoder_threads, "decoder", DecoderingThreadFun, slice)) return;
  }
}

// Encoders whose codec never opened (an FFmpeg encoder opens on its first
// picture: it could not, or no picture came): their output files, never
// written, go. Called after every thread has been joined; returns how many
// could not be opened.
int close_unopened_encoders(RunState& run) {
  int n = 0;
  for (auto& [channel, list] : run.encodermap)
    for (auto& e : list) {
      if (e->encoder->open_failed.load()) ++n;
      if (!e->encoder->Opened() && e->file) e->file->Discard();
    }
  return n;
}

// Ends every thread of the run: the input's first, then the decoders', then
// the encoders'. Threads already joined are passed over.
void join_threads(RunState& run) {
  if (run.input_thread.joinable()) run.input_thread.join();
  run.decoder_stop.store(1, std::memory_order_release);
  for (auto& t : run.decoder_threads)
    if (t.joinable()) t.join();
  run.decoder_threads.clear();
  run.encoder_stop.store(1, std::memory_order_release);
  for (auto& t : run.encoder_threads)
    if (t.joinable()) t.join();
  run.encoder_threads.clear();
}

// A run left by an exception (memory that ran out on the main thread): its
// threads are stopped and joined before the stages go.
struct ThreadsJoinedOnExit {
  RunState& run;
  ~ThreadsJoinedOnExit() {
    if (!std::uncaught_exceptions()) return;
    run.stopping.store(true);
    join_threads(run);
  }
};

// Lets go of the stages, encoders first: their queues may still hold pictures
// of the readers' pools.
void release_stages(RunState& run) {
  run.encodermap.clear();
  run.decoderlist.clear();
  close_raw_input(run);
}

int rate_of(float fps, float stream_rate) {
  float r = fps > 0 ? fps : stream_rate;
  return r > 0 ? static_cast<int>(r) : 0;  // 0/0 rates never become NaN
}

int run_mill(int argc, char** argv, RunState& run);

}  // namespace

int CodecmillMain(int argc, char** argv) {
  RunState run;
  return CodecmillMain(argc, argv, run);
}

int CodecmillMain(int argc, char** argv, RunState& run) {
  try {
    return run_mill(argc, argv, run);
  } catch (const std::exception& e) {
    // Memory ran out on the main thread; the run's threads have been joined.
    if (dynamic_cast<const std::bad_alloc*>(&e))
      std::printf("\nError: codecmill ran out of memory (std::bad_alloc); the run stopped before its end\n");
    else
      std::printf("\nError: codecmill failed (%s); the run stopped before its end\n", e.what());
    std::fflush(stdout);
    close_unopened_encoders(run);
    release_stages(run);
    return 1;
  }
}

namespace {

// Counters and flags of a previous run in the same process start afresh.
void reset_run(RunState& run, int device) {
  run.device = device;
  run.decoder_stop.store(0, std::memory_order_release);
  run.encoder_stop.store(0, std::memory_order_release);
  run.raw_read_stat.Reset();
  run.lastprintfnb = 0;
  run.stopping.store(false);
  run.stop_reason[0] = '\0';
}

// False, with a line saying why, when raw pictures of the size and layout
// asked cannot be read.
bool raw_input_readable(const args& a) {
  if (a.width <= 0 || a.height <= 0) {
    std::printf("Error: raw input needs its size: -s width*height\n");
    return false;
  }
  if (const int r = av_image_check_size(static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), 0, nullptr);
      r < 0) {
    char why[AV_ERROR_MAX_STRING_SIZE] = {};
    av_make_error_string(why, sizeof why, r);
    std::printf("Error: raw input of %dx%d pictures cannot be read: FFmpeg refuses the size (%s)\n", a.width, a.height,
                why);
    return false;
  }
  if (av_image_get_buffer_size(static_cast<AVPixelFormat>(a.pixfmt), a.width, a.height, 1) <= 0) {
    std::printf("Error: raw input of pixel format %s (%d) cannot be read: FFmpeg has no such layout\n",
                pixfmt_name(a.pixfmt).c_str(), a.pixfmt);
    return false;
  }
  return true;
}

// With the runtime's encoders, `pixfmt` becomes the layout they get the
// input's pictures in (the reader converts the others); false, with a line
// naming the layout, when there is none.
bool engine_layout_of(const Backend& backend, int& pixfmt, const char* input) {
  if (!backend.pinned_pictures) return true;
  const int engine = engine_picture_format(pixfmt);
  if (engine == AV_PIX_FMT_NONE) {
    std::printf(
        "Error: %s of pixel format %s cannot be given to the engine's encoders: FFmpeg's scaler cannot "
        "convert it\n",
        input, pixfmt_name(pixfmt).c_str());
    return false;
  }
  pixfmt = engine;
  return true;
}

// Raw input: pictures of the size and layout asked, paced at -r (25 if none),
// straight into the encoders of channel 0.
bool open_raw(RunState& run, args& a, const Backend& backend, RunInput& in) {
  if (!raw_input_readable(a)) return false;
  in.fps = a.fps == 0.0f ? 25.0f : a.fps;
  in.enc.rate = in.fps > 0 ? static_cast<int>(in.fps) : 0;
  in.enc.pixfmt = a.pixfmt;
  if (!engine_layout_of(backend, in.enc.pixfmt, "raw input")) return false;
  a.host_output_format = 1;
  open_raw_input(run, a.pixfmt, a.width, a.height, a.input, run.device, backend.pinned_pictures);
  return true;
}

// Host pictures (-host_output_format) in a layout that holds less than the
// stream's or other samples (the engine writes 8-bit 4:2:0 alone): said at
// the start, and the run goes on.
void say_host_layout(const std::string& decoder, int stream, int given) {
  const AVPixFmtDescriptor* s = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(stream));
  const AVPixFmtDescriptor* g = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(given));
  if (!s || !g) return;
  if (s->comp[0].depth == g->comp[0].depth && s->log2_chroma_w == g->log2_chroma_w &&
      s->log2_chroma_h == g->log2_chroma_h && s->nb_components == g->nb_components)
    return;
  std::printf(
      "decoder %s: -host_output_format gives %s pictures, not the stream's %s (the engine writes 8-bit 4:2:0)\n",
      decoder.c_str(), pixfmt_name(given).c_str(), pixfmt_name(stream).c_str());
}

// The decoders of a container input, chosen by its codec, and the layout in
// which their pictures reach the encoders.
bool open_decoders(RunState& run, args& a, const Backend& backend, RunInput& in) {
  demuxer& reader = *in.reader;
  std::string dec_name;
  if (!GetDeviceName(reader.codec_id, dec_name)) {
    std::printf("Error:not suport codec %d\n", static_cast<int>(reader.codec_id));
    return false;
  }
  if (a.bitrate == 0.0f) a.bitrate = static_cast<float>(reader.Bitrate());
  if (backend.annexb_packets) reader.InitBsf();
  in.decoders_failed = create_decoders(run, a, backend, reader, dec_name);
  if (run.decoderlist.empty()) {
    std::printf("Error: no decoder could be opened for %s\n", a.input.c_str());
    return false;
  }
  in.enc.pixfmt = backend.decoded_format(in.enc.pixfmt, decoder_pixfmt(a, reader));
  if (!a.host_output_format) say_host_layout(dec_name, reader.codecpar->format, in.enc.pixfmt);
  return true;
}

// Container or Y4M input: the file, the pictures' size (the input's unless
// -s), rate and layout; a container's decoders.
bool open_file(RunState& run, args& a, const Backend& backend, RunInput& in) {
  in.reader = std::make_shared<demuxer>();
  demuxer& reader = *in.reader;
  reader.loop = a.stream_loop;
  if (!reader.OpenFile(a.input, run.device, false)) return false;
  in.enc.stream_width = reader.codecpar->width;
  in.enc.stream_height = reader.codecpar->height;
  in.enc.scale_check = true;
  if (a.width == 0 || a.height == 0) {
    a.width = in.enc.stream_width;
    a.height = in.enc.stream_height;
  }
  in.enc.rate = rate_of(a.fps, reader.frame_rate);
  in.enc.pixfmt = reader.codecpar->format;
  if (in.kind == InputKind::kY4m) {
    a.host_output_format = 1;
    std::printf("GET Y4M PIXELFORMATE %d\n", in.enc.pixfmt);
    return engine_layout_of(backend, in.enc.pixfmt, "Y4M input");
  }
  return open_decoders(run, a, backend, in);
}

// The input thread, last; its start is the run's like the others.
void start_input_thread(RunState& run, const args& a, const Backend& backend, const RunInput& in) {
  std::vector<std::thread> input;
  if (in.kind == InputKind::kRaw)
    start_thread(run, input, "input", YuvReadFun, in.fps);
  else if (in.kind == InputKind::kY4m)
    start_thread(run, input, "input", y4mReadRun, in.reader, a.fps, backend.pinned_pictures);
  else
    start_thread(run, input, "input", Demuxing, in.reader, a.fps);
  if (!input.empty()) run.input_thread = std::move(input.front());
}

// The table, redrawn every `interval` milliseconds until the run is over or
// stopping.
void watch_run(RunState& run, int interval) {
  auto t0 = std::chrono::steady_clock::now();
  for (;;) {
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (ms >= interval) {
      PrintfFPS(run, true);
      t0 = std::chrono::steady_clock::now();
    }
    if (run_over(run) || run.stopping.load()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The end report: the table, the CSV files and "end "; then, every thread
// joined, what went wrong. True when the run failed.
bool report_run(RunState& run, const args& a, const RunInput& in, int encoders_failed) {
  PrintfFPS(run, false);
  WriteChlCsv(run, a.csvchl);
  WriteAllChlCsv(run, a.csvall);
  std::printf("end ");
  std::fflush(stdout);
  join_threads(run);
  encoders_failed += close_unopened_encoders(run);
  const bool input_cut_short =
      (run.raw_reader && run.raw_reader->cut_short) || (in.reader && in.reader->faults.cut_short);
  return ReportRunFaults(run, in.kind, in.reader ? &in.reader->faults : nullptr, in.decoders_failed, encoders_failed,
                         input_cut_short);
}

int run_mill(int argc, char** argv, RunState& run) {
  args a;
  if (!ParseArgs(argc, argv, a)) return 0;
  if (!CountsWithinLimits(a)) return -1;
  reset_run(run, a.device);
  const Backend& backend = choose_backend(a);
  av_log_set_level(32);

  RunInput in(kind_of(a.input));
  ThreadsJoinedOnExit joined{run};
  const bool opened = in.kind == InputKind::kRaw ? open_raw(run, a, backend, in) : open_file(run, a, backend, in);
  if (!opened) return -1;
  const int encoders_failed = create_encoders(run, a, backend, in.enc);
  start_decoder_threads(run);
  start_input_thread(run, a, backend, in);

  watch_run(run, a.interval);
  const bool failed = report_run(run, a, in, encoders_failed);
  release_stages(run);
  in.reader.reset();
  return failed ? 1 : 0;
}

}  // namespace
