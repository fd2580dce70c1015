// The codecmill program: options, the shared stage lists, the pipeline threads,
// the statistics report and the run.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "codecperf/input_faults.h"
#include "codecperf/stage.h"

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/pixfmt.h>
}

struct args {
  std::string input;
  int stream_loop = 1;
  int decoder_rp = 1;
  int encoder_rp = 0;
  std::vector<std::string> codecs;
  int height = 0;
  int width = 0;
  float fps = -1.0f;
  float bitrate = 0.0f;
  std::string profile = "main";
  std::string rcm = "VBR";
  int rcv = 0;
  std::vector<std::string> dec_outputs;
  std::map<std::string, std::vector<std::string>> enc_outputs;
  int interval = 1000;
  std::string csvchl = "chl_d_e_fps.csv";
  std::string csvall = "all_d_e_fps.csv";
  int gop = 0;
  int pixfmt = AV_PIX_FMT_NV12;
  int device = 0;
  int host_output_format = 1;
  std::string preset = "faster";
  int userqvsdk = 0;
  int lookahead = 0;
  // -decoder_rp and -encoder_rp as typed (a refusal names them so).
  std::string decoder_rp_typed;
  std::string encoder_rp_typed;
  // Number options whose value does not fit an int, each as typed ("-s
  // 4294967616*240"): the run is refused.
  std::vector<std::string> refused_values;
};

// -f numbers of the 10-bit RGB layouts, which FFmpeg does not have.
constexpr int kPixfmtR10G10B10A2 = 65520;
constexpr int kPixfmtB10G10R10A2 = 65521;

// The most decoders (-decoder_rp) and the most encoders over all -c:v names
// (-encoder_rp times their number) one run creates: as many channels as the
// video engine takes from vidrig.
constexpr int kMaxDecoders = 512;
constexpr int kMaxEncoders = 512;

// False only when the help text was printed.
bool ParseArgs(int argc, char** argv, args& a);
// False, with a line saying which, when a count is beyond its limit or a
// number does not fit: the run is then refused before anything is created.
bool CountsWithinLimits(const args& a);
bool GetDeviceName(AVCodecID id, std::string& name);
// The -f name of a pixel format, else the library's name, else the number.
std::string pixfmt_name(int pixfmt);

class YUVRead;
class demuxer;  // the container input (ff_input.h)

// What the stages and threads of one run share: the stage lists and their
// wiring, complete before the first thread starts and unchanged until every
// thread has been joined; the two stop flags; the raw reader and its counter;
// the console's line count. The run owns it and hands it to every thread.
struct RunState {
  int device = 0;
  std::vector<std::shared_ptr<Decoder_W>> decoderlist;
  std::map<unsigned, std::vector<std::shared_ptr<Encoder>>> encodermap;
  std::atomic<int> decoder_stop{0};  // stops the decoder threads
  std::atomic<int> encoder_stop{0};  // stops the feeder and drainer threads
  st_numb raw_read_stat;             // raw pictures read
  std::shared_ptr<YUVRead> raw_reader;
  int lastprintfnb = 0;  // console lines to redraw
  std::vector<std::thread> decoder_threads;
  std::vector<std::thread> encoder_threads;
  std::thread input_thread;
  // Set when the run stops early: a thread that could not be started, or a
  // thread that ran out of memory. The threads of the input end, the main
  // loop ends, and the first reason is said after "end " (kept in a fixed
  // buffer: memory may be short when it is written).
  std::atomic<bool> stopping{false};
  std::mutex stop_lock;
  char stop_reason[256] = {};
};

// Stops the run early for the reason given (printf-style); the first reason
// is kept. Any thread may call it.
void StopRun(RunState& run, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Runs a thread's body; an allocation (or anything else) that fails inside it
// stops the run with a line naming the thread, instead of ending the process.
template <class Body>
void RunGuarded(RunState& run, const char* thread, Body&& body) {
  try {
    body();
  } catch (const std::bad_alloc&) {
    StopRun(run, "Error: the %s thread ran out of memory (std::bad_alloc)", thread);
  } catch (const std::exception& e) {
    StopRun(run, "Error: the %s thread failed (%s)", thread, e.what());
  }
}

// ---- pipeline threads ----
void DecoderFrame(RunState& run, std::shared_ptr<AVPacket> packet);
void DoEncoding(RunState& run, unsigned channel, std::vector<std::shared_ptr<QVImage>>& images);
void DoEncoding(RunState& run, unsigned channel, std::shared_ptr<QVImage> image);
void DoEncoderEnd(RunState& run, unsigned channel);
void Demuxing(RunState& run, std::shared_ptr<demuxer> reader, float fps);
void DecoderingThreadFun(RunState& run, std::vector<std::shared_ptr<Decoder_W>> group);
void EncoderSendThreadFun(RunState& run, std::vector<std::shared_ptr<Encoder>> group);
void EncoderThreadFun(RunState& run, std::vector<std::shared_ptr<Encoder>> group);
void y4mReadRun(RunState& run, std::shared_ptr<demuxer> reader, float fps, bool qvs);
void YuvReadFun(RunState& run, float fps);

// Pacing helper: the period in whole milliseconds for a rate (0: none).
int pace_period_ms(int rate);

// ---- statistics ----
void PrintfFPS(RunState& run, bool redraw);
void WriteChlCsv(const RunState& run, std::string path);
void WriteAllChlCsv(const RunState& run, std::string path);

// ---- the end of a run ----
enum class InputKind { kRaw, kY4m, kContainer };
// What went wrong in a run that went through, each fault in a line of its own
// below the report's "end "; true when the run failed. `input` is what the
// container or Y4M input lost (null for raw input). Called after every thread
// has been joined.
bool ReportRunFaults(const RunState& run, InputKind kind, const InputFaults* input, int decoders_failed,
                     int encoders_failed, bool input_cut_short);

// The whole program; returns the exit status. The second form leaves the
// run's state to the caller.
int CodecmillMain(int argc, char** argv);
int CodecmillMain(int argc, char** argv, RunState& run);
