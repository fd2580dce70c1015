// The end report of a run: every fault the run, its input and its stages
// counted, as a table of lines, each said below "end " when its fault was
// counted.
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "codecperf/codecmill.h"
#include "codecperf/yuvread.h"

extern "C" {
#include <libavutil/error.h>
}

namespace {

__attribute__((format(printf, 1, 2))) std::string text(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

// The reason of an upload graph that could not be built: Graph_FF gives the
// negated FFmpeg error, or AVERROR(ENOMEM) itself when no graph was had.
std::string graph_why(int error) {
  char why[AV_ERROR_MAX_STRING_SIZE] = {};
  av_make_error_string(why, sizeof why, error > 0 ? -error : error);
  return why;
}

// One line of the table: said when its fault was counted.
struct Line {
  bool counted = false;
  std::string words;
  // How the pictures its source lost join the line, when they were not said
  // yet (", " or ": "); null: they do not.
  const char* lost_joint = nullptr;
  // Said only when no line before it said the pictures lost.
  bool unless_lost_said = false;
};

// The lines of one source of faults (the run, a decoder, an encoder). The
// pictures it lost are said once: with the first counted line that takes
// them.
struct Source {
  int64_t lost = 0;
  const char* lost_words = "";  // after the number: "picture(s) were not decoded"
  std::vector<Line> lines;

  void add(bool counted, std::string words, const char* lost_joint = nullptr) {
    lines.push_back({counted, std::move(words), lost_joint, false});
  }
  void add_unless_lost_said(bool counted, std::string words) {
    lines.push_back({counted, std::move(words), nullptr, true});
  }
};

class Table {
 public:
  bool failed() const { return failed_; }

  void say(const Source& s) {
    bool lost_said = false;
    for (const Line& l : s.lines) {
      if (!l.counted || (l.unless_lost_said && lost_said)) continue;
      // Every line on a line of its own, below the "end " of the report.
      if (!failed_) std::printf("\n");
      failed_ = true;
      std::printf("%s", l.words.c_str());
      if (l.lost_joint && !lost_said && s.lost > 0) {
        std::printf("%s%" PRId64 " %s", l.lost_joint, s.lost, s.lost_words);
        lost_said = true;
      }
      std::printf("\n");
    }
  }

 private:
  bool failed_ = false;
};

// The run's own faults and its input's.
Source run_lines(const RunState& run, InputKind kind, const InputFaults* input, int decoders_failed,
                 int encoders_failed, bool input_cut_short) {
  Source s;
  s.add(decoders_failed > 0, text("Error: %d decoder(s) could not be opened", decoders_failed));
  s.add(encoders_failed > 0, text("Error: %d encoder(s) could not be opened", encoders_failed));
  s.add(run.stopping.load(), text("%s; the run stopped before its end", run.stop_reason));
  // An upload graph that could not be built is the cause of the pictures
  // not read.
  const int raw_graph = run.raw_reader ? run.raw_reader->graph_error.load() : 0;
  const int y4m_graph = input ? input->graph_error.load() : 0;
  if (kind == InputKind::kRaw && raw_graph != 0)
    s.add(true, text("Error: the upload graph of the raw input could not be built (%s)", graph_why(raw_graph).c_str()));
  else if (kind == InputKind::kY4m && y4m_graph != 0)
    s.add(true, text("Error: the upload graph of the Y4M input could not be built (%s)", graph_why(y4m_graph).c_str()));
  else
    s.add(kind == InputKind::kRaw && run.raw_read_stat.count.load() == 0, "Error: no picture was read from the input");
  s.add(input_cut_short, "Error: the input was not read to its end");
  if (kind == InputKind::kRaw && run.raw_reader) {
    const YUVRead& r = *run.raw_reader;
    s.add(r.left_over.load() > 0,
          text("Error: the raw input %s ends inside a picture: %" PRId64 " byte(s) left over after %" PRId64
               " picture(s) of %dx%d (%" PRId64 " bytes each)",
               r.path.c_str(), r.left_over.load(), r.pictures_read.load(), r.width, r.height, r.picture_bytes));
  }
  // What the input lost on its way to the stages.
  const char* items = kind == InputKind::kContainer ? "packet(s)" : "picture(s)";
  const CountedFault* losses[] = {input ? &input->lost : nullptr, run.raw_reader ? &run.raw_reader->lost : nullptr};
  for (const CountedFault* loss : losses)
    if (loss)
      s.add(loss->count.load() > 0, text("Error: %" PRId64 " %s of the input were lost (error %d)", loss->count.load(),
                                         items, loss->code.load()));
  if (input)
    s.add(input->lost_bytes.count.load() > 0,
          text("Error: %" PRId64 " byte(s) of the input were lost: its packets did not carry them",
               input->lost_bytes.count.load()));
  if (input) {
    const int64_t flagged = input->flagged.count.load(), logged = input->reader_errors.count.load();
    const int64_t short_passes = input->short_passes.count.load();
    s.add(flagged > 0, text("Error: %" PRId64 " packet(s) of the input were flagged corrupt by its reader", flagged));
    s.add(logged > 0,
          text("Error: the input's reader logged %" PRId64 " error(s) (the latest: %s): packets may be missing", logged,
               input->reader_words));
    s.add(short_passes > 0, text("Error: %" PRId64 " pass(es) over the input ended before the end of the file: the "
                                 "packets after that point are missing",
                                 short_passes));
    s.add(input->cut_file.count.load() > 0,
          text("Error: the input file lacks %" PRId64 " byte(s) its header declares: the packets they held are missing",
               input->cut_file.count.load()));
    s.add(input->skipped.count.load() > 0,
          text("Error: %" PRId64 " pass(es) over the input gave fewer packets than a second reading of the file, or "
               "could not be checked against one: packets its reader skipped without a word are missing",
               input->skipped.count.load()));
  }
  if (input)
    s.add(input->failed_reads.count.load() > 0,
          text("Error: %" PRId64 " read(s) of the input failed (error %d): the packets they held may be missing",
               input->failed_reads.count.load(), input->failed_reads.code.load()));
  return s;
}

Source decoder_lines(const Decoder_b& d, bool stopping) {
  Source s;
  const unsigned i = d.index;
  // Pictures of the packets handed in that never came out (of those that
  // carry one).
  s.lost = std::max<int64_t>(d.pictures_due.load() - d.frame_stat.count.load(), 0);
  s.lost_words = "picture(s) were not decoded";
  const int64_t refused = d.refused.count.load(), errors = d.errors.count.load();
  const int64_t engine = d.engine_errors.count.load(), damaged = d.damaged.load();
  s.add(
      refused > 0,
      text("decoder_%03u: %" PRId64 " packet(s) refused by the decoder (error %d)", i, refused, d.refused.code.load()),
      ", ");
  s.add(d.cut_short.load() != 0, text("Error: decoder_%03u ended before the end of its stream", i), ": ");
  s.add(errors > 0,
        text("Error: decoder_%03u: %" PRId64 " picture(s) could not be taken from the decoder (error %d)", i, errors,
             d.errors.code.load()),
        ", ");
  // The engine's decode errors: with every picture due out, each was a
  // picture it delivered damaged; with none out (a stream of parameter sets
  // alone owes none), none came out damaged.
  const bool none = d.frame_stat.count.load() == 0;
  if (s.lost == 0 && !none)
    s.add(engine > 0, text("Error: decoder_%03u: %" PRId64 " picture(s) came out damaged (the engine reported decode "
                           "error %d)",
                           i, engine, d.engine_errors.code.load()));
  else
    s.add(engine > 0,
          text("Error: decoder_%03u: the engine reported %" PRId64 " decode error(s) (error %d)", i, engine,
               d.engine_errors.code.load()),
          ", ");
  s.add(damaged > 0, text("Error: decoder_%03u: %" PRId64 " picture(s) came out damaged (the decoder concealed errors)",
                          i, damaged));
  // A run stopped early: that its decoders gave nothing, or not all, follows
  // from it.
  if (stopping) return s;
  if (none && (errors > 0 || refused > 0 || engine > 0))
    s.add(true, text("Error: decoder_%03u produced no picture: the stream could not be decoded", i));
  else if (none)
    s.add(true, text("Error: decoder_%03u produced no picture", i));
  else
    s.add_unless_lost_said(
        s.lost > 0,
        text("Error: decoder_%03u: %" PRId64 " picture(s) of the packets handed in never came out", i, s.lost));
  return s;
}

Source encoder_lines(const Encoder_b& e, int k, bool stopping) {
  Source s;
  // Pictures the codec took and gave no packet for (each picture gives one).
  s.lost = std::max<int64_t>(e.send_stat.count.load() - e.frame_stat.count.load(), 0);
  s.lost_words = "picture(s) were not encoded";
  const int64_t failed = e.failed.count.load(), dropped = e.dropped.load(), refused = e.refused.count.load();
  s.add(e.cut_short.load() != 0, text("Error: encoder_%03d ended before the end of its input", k), ": ");
  s.add(failed > 0,
        text("Error: encoder_%03d: the engine reported %" PRId64 " encode failure(s) (error %d)", k, failed,
             e.failed.code.load()),
        ", ");
  s.add_unless_lost_said(s.lost > 0 && !stopping,
                         text("Error: encoder_%03d: %" PRId64 " picture(s) it took gave no packet", k, s.lost));
  s.add(dropped > 0,
        text("encoder_%03d: %" PRId64 " picture(s) of another size than the encoder's were not encoded", k, dropped));
  // Named by the code of the latest refusal, where the stage gave one.
  const int code = e.refused.code.load();
  s.add(refused > 0, text("encoder_%03d: %" PRId64 " picture(s) refused by the encoder%s were not encoded", k, refused,
                          code != 0 ? text(" (error %d)", code).c_str() : ""));
  return s;
}

// An output file that does not hold what its stage wrote.
Source file_line(const std::shared_ptr<WriteFiles>& file) {
  Source s;
  if (!file) return s;
  const std::string why = file->Fault();
  s.add(!why.empty(), "Error: output file " + file->name + " " + why);
  return s;
}

}  // namespace

bool ReportRunFaults(const RunState& run, InputKind kind, const InputFaults* input, int decoders_failed,
                     int encoders_failed, bool input_cut_short) {
  Table table;
  table.say(run_lines(run, kind, input, decoders_failed, encoders_failed, input_cut_short));
  const bool stopping = run.stopping.load();
  for (auto& w : run.decoderlist) table.say(decoder_lines(*w->decoder, stopping));
  for (auto& w : run.decoderlist) table.say(file_line(w->file));
  int k = 0;
  for (auto& [channel, list] : run.encodermap) {
    for (auto& e : list) {
      if (e->encoder->Opened()) table.say(file_line(e->file));
      table.say(encoder_lines(*e->encoder, k++, stopping));
    }
  }
  std::fflush(stdout);
  return table.failed();
}
