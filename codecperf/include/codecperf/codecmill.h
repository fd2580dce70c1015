// The codecmill program: options, the shared stage lists, the pipeline threads,
// the statistics report and the run.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "codecperf/ff_input.h"
#include "codecperf/stage.h"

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
  int pixfmt = 23;
  int device = 0;
  int host_output_format = 1;
  std::string preset = "faster";
  int userqvsdk = 0;
  int lookahead = 0;
};

// -f numbers of the 10-bit RGB layouts, which FFmpeg does not have.
constexpr int kPixfmtR10G10B10A2 = 65520;
constexpr int kPixfmtB10G10R10A2 = 65521;

// False only when the help text was printed.
bool ParseArgs(int argc, char** argv, args& a);
bool GetDeviceName(AVCodecID id, std::string& name);
// The -f name of a pixel format, else the library's name, else the number.
std::string pixfmt_name(int pixfmt);

// ---- shared state (set up by the run, read by the threads) ----
extern int g_deviceid;
extern std::vector<std::shared_ptr<Decoder_W>> decoderlist;
extern std::map<unsigned, std::vector<std::shared_ptr<Encoder>>> encodermap;
extern std::atomic<int> g_decoderTreadPoolStatus;
extern std::atomic<int> encodthreadout;
extern st_numb g_demuxstatic;
extern int lastprintfnb;

// ---- pipeline threads ----
void DecoderFrame(std::shared_ptr<AVPacket> packet);
void DoEncoding(unsigned channel, std::vector<std::shared_ptr<QVImage>>& images);
void DoEncoding(unsigned channel, std::shared_ptr<QVImage> image);
void DoEncoderEnd(unsigned channel);
void Demuxing(std::shared_ptr<demuxer> reader, float fps);
void DecoderingThreadFun(std::vector<std::shared_ptr<Decoder_W>> group);
void EncoderSendThreadFun(std::vector<std::shared_ptr<Encoder>> group);
void EncoderThreadFun(std::vector<std::shared_ptr<Encoder>> group);
void y4mReadRun(std::shared_ptr<demuxer> reader, float fps, bool qvs);
void YuvReadFun(float fps);

// Pacing helper: the period in whole milliseconds for a rate (0: none).
int pace_period_ms(int rate);

// ---- statistics ----
void PrintfFPS(bool redraw);
void WriteChlCsv(std::string path);
void WriteAllChlCsv(std::string path);

// The whole program; returns the exit status.
int CodecmillMain(int argc, char** argv);
