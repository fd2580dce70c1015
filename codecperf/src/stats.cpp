// Statistics of codecmill: the console table, redrawn in place, and the two
// CSV files written at the end of a run.
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <string>

#include "codecperf/codecmill.h"

namespace {
// The sequence erases from the cursor to the end of the line; printed after each newline, it
// clears what an earlier, longer table left there.
const char kClear[] = "\x1b[K";
}

void PrintfFPS(RunState& run, bool redraw) {
  // A redraw moves the cursor up by the lines counted last time, so the table overwrites itself;
  // every printed line must add to lastprintfnb for that to line up.
  if (redraw && run.lastprintfnb > 0) {
    std::printf("\x1b[%dA", run.lastprintfnb);
    run.lastprintfnb = 0;
  }
  std::puts(std::string(94, '=').c_str());
  std::printf("%s", kClear);
  run.lastprintfnb += 1;
  for (auto& w : run.decoderlist) {
    const Decoder_b& d = *w->decoder;
    std::printf("decoder_%03d sendframes=%" PRId64 " frame=%" PRId64 " fps=%" PRId64 " \n", d.index,
                static_cast<int64_t>(d.send_stat.count.load()), static_cast<int64_t>(d.frame_stat.count.load()),
                d.frame_stat.presecondnb());
    std::printf("%s", kClear);
    run.lastprintfnb += 1;
  }
  std::puts(std::string(95, '*').c_str());
  std::printf("%s", kClear);
  run.lastprintfnb += 1;
  int k = 0;
  for (auto& [channel, list] : run.encodermap) {
    // Iterating a copy of the shared pointers keeps each encoder alive while its row is printed.
    std::vector<std::shared_ptr<Encoder>> copy = list;
    for (auto& e : copy) {
      const Encoder_b& enc = *e->encoder;
      std::printf("encoder_%s_%03d send frame %" PRId64 " frame=%" PRId64 " fps=%" PRId64 " \n", enc.name.c_str(), k,
                  static_cast<int64_t>(enc.send_stat.count.load()), static_cast<int64_t>(enc.frame_stat.count.load()),
                  enc.frame_stat.presecondnb());
      std::printf("%s", kClear);
      // k numbers encoders across all channels, not within one channel.
      k += 1;
      run.lastprintfnb += 1;
    }
  }
  // The raw-input row appears only after more than one picture has been read, and no erase
  // sequence follows it.
  if (run.raw_read_stat.count.load() > 1) {
    std::printf("yuv read frame %" PRId64 " fps %" PRId64 "\n", static_cast<int64_t>(run.raw_read_stat.count.load()),
                run.raw_read_stat.presecondnb());
    run.lastprintfnb += 1;
  }
  std::fflush(stdout);
}

void WriteChlCsv(const RunState& run, std::string path) {
  // Opening with trunc replaces any earlier file, one row per decoder and per encoder.
  std::ofstream out(path, std::ios::out | std::ios::trunc);
  out << "class"
      << ","
      << "name"
      << ","
      << "fps,"
      << "frame"
      << "\n";
  for (auto& w : run.decoderlist) {
    const Decoder_b& d = *w->decoder;
    out << "decoder,"
        << "d_" << d.index << "," << d.frame_stat.presecondnb() << ","
        << static_cast<int64_t>(d.frame_stat.count.load()) << "\n";
  }
  // Encoder rows keep their historical form: every name is en_0 and the count
  // is two short of the packets produced (readers of these files expect it).
  for (auto& [channel, list] : run.encodermap) {
    for (auto& e : list) {
      const Encoder_b& enc = *e->encoder;
      out << "encoder,"
          << "en_" << 0 << "," << enc.frame_stat.presecondnb() << ","
          << static_cast<int64_t>(enc.frame_stat.count.load()) - 2 << "\n";
      out.flush();
    }
  }
}

void WriteAllChlCsv(const RunState& run, std::string path) {
  // Rates and frame counts are summed over all decoders and over all encoders; unlike WriteChlCsv,
  // the encoder total is not reduced by two.
  int64_t df = 0, dn = 0, ef = 0, en = 0;
  for (auto& w : run.decoderlist) {
    df += w->decoder->frame_stat.presecondnb();
    dn += w->decoder->frame_stat.count.load();
  }
  for (auto& [channel, list] : run.encodermap)
    for (auto& e : list) {
      ef += e->encoder->frame_stat.presecondnb();
      en += e->encoder->frame_stat.count.load();
    }
  {
    std::ofstream out(path, std::ios::out | std::ios::trunc);
    out << "class,fps,frame\n";
    out << "decoder," << df << "," << dn << "\n";
    out << "encoder," << ef << "," << en << "\n";
  }
  std::printf("all ,decoder : frame=%" PRId64 ",fps=%" PRId64 "\n", dn, df);
  std::printf("all ,encoder : frame=%" PRId64 ",fps=%" PRId64 "\n", en, ef);
  std::fflush(stdout);
}
