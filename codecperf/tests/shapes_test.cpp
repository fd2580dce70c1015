// The stream shapes users feed (platform/testmedia's sh_* clips): starts
// (IDR, open-GOP I picture, recovery point, CRA, trims with edit lists),
// containers (MP4, MOV, fragmented MP4, MKV, WebM, MPEG-TS, raw), 8- and
// 10-bit, -stream_loop 2 over each start, and damage, through both back ends.
// ffprobe is the oracle: a valid shape ends with status 0, no error line and,
// on the FFmpeg path, the pictures ffprobe counts (each pass, the file's
// count); a damaged one ends with status 1 and a line naming the loss. Damage
// no decoder or container signal shows (the README's limits) ends with status
// 0: its rows say so, so that a signal found later shows here.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "testkit/media.h"
#include "testkit/process.h"
#include "testkit/tables.h"
#include "testkit/temp_dir.h"

namespace {

enum class Shape { kValid, kDamaged, kUnseen };

struct Row {
  const char* clip;
  const char* what;
  Shape shape;
  int passes = 1;
  // Damaged: words of the line that names the loss, per back end ("": any
  // line after the run's end that begins with "Error" or "decoder_").
  const char* ffmpeg_line = "";
  const char* runtime_line = "";
};

const Row kRows[] = {
    // Starts, containers and depths.
    {"sh_idr.mp4", "IDR, MP4", Shape::kValid},
    {"sh_idr.mov", "IDR, MOV", Shape::kValid},
    {"sh_idr_frag.mp4", "IDR, fragmented MP4", Shape::kValid},
    {"sh_idr.mkv", "IDR, MKV", Shape::kValid},
    {"sh_vfr.mkv", "variable rate (a gap in the times), MKV", Shape::kValid},
    {"sh_idr.ts", "IDR, MPEG-TS", Shape::kValid},
    {"sh_idr.h264", "IDR, raw H.264", Shape::kValid},
    {"sh_idr_trim.mp4", "edit list past an IDR picture", Shape::kValid},
    {"sh_og.h264", "open-GOP I picture, raw", Shape::kValid},
    {"sh_og.mkv", "open-GOP I picture, MKV", Shape::kValid},
    {"sh_og.ts", "open-GOP I picture, MPEG-TS", Shape::kValid},
    {"sh_og_trim.mp4", "open-GOP trim, MP4 edit list", Shape::kValid},
    {"sh_ogx.mkv", "open-GOP I picture, parameter sets in the record alone, MKV", Shape::kValid},
    {"sh_ogx_trim.mov", "open-GOP trim, parameter sets in the record alone, MOV", Shape::kValid},
    {"sh_ir.h264", "recovery point, raw", Shape::kValid},
    {"sh_ir.mkv", "recovery point, MKV", Shape::kValid},
    {"sh_ir_trim.mp4", "recovery point trim, MP4 edit list", Shape::kValid},
    {"sh_cra.hevc", "CRA with picture hashes, raw", Shape::kValid},
    {"sh_cra.mkv", "CRA, MKV", Shape::kValid},
    {"sh_cra.ts", "CRA, MPEG-TS", Shape::kValid},
    {"sh_cra_trim.mp4", "CRA trim, MP4 edit list", Shape::kValid},
    {"sh_hevc.hevc", "HEVC IDR, raw", Shape::kValid},
    {"sh_av1.ivf", "AV1, IVF", Shape::kValid},
    {"sh_av1.webm", "AV1, WebM", Shape::kValid},
    {"sh_av1.mkv", "AV1, MKV", Shape::kValid},
    {"sh_av1.mp4", "AV1, MP4", Shape::kValid},
    {"sh_cra10.mkv", "10-bit CRA, MKV", Shape::kValid},
    {"sh_idr10.mp4", "10-bit H.264, MP4", Shape::kValid},
    {"sh_av1_10.webm", "10-bit AV1, WebM", Shape::kValid},
    // Each start looped: every pass a stream of its own.
    {"sh_idr.mp4", "IDR, two passes", Shape::kValid, 2},
    {"sh_idr.h264", "IDR raw, two passes", Shape::kValid, 2},
    {"sh_idr.ts", "IDR MPEG-TS, two passes", Shape::kValid, 2},
    {"sh_idr_frag.mp4", "IDR fragmented MP4, two passes", Shape::kValid, 2},
    {"sh_idr_trim.mp4", "edit list, two passes", Shape::kValid, 2},
    {"sh_og.h264", "open-GOP raw, two passes", Shape::kValid, 2},
    {"sh_og.mkv", "open-GOP MKV, two passes", Shape::kValid, 2},
    {"sh_og_trim.mp4", "open-GOP trim, two passes", Shape::kValid, 2},
    {"sh_ogx.mkv", "open-GOP, record alone, two passes", Shape::kValid, 2},
    {"sh_ir.h264", "recovery point raw, two passes", Shape::kValid, 2},
    {"sh_ir_trim.mp4", "recovery point trim, two passes", Shape::kValid, 2},
    {"sh_cra.hevc", "CRA raw, two passes", Shape::kValid, 2},
    {"sh_cra.mkv", "CRA MKV, two passes", Shape::kValid, 2},
    {"sh_cra_trim.mp4", "CRA trim, two passes", Shape::kValid, 2},
    {"sh_cra10.mkv", "10-bit CRA, two passes", Shape::kValid, 2},
    {"sh_av1.webm", "AV1 WebM, two passes", Shape::kValid, 2},
    {"sh_idr10.mp4", "10-bit H.264, two passes", Shape::kValid, 2},
    {"sh_idr.mov", "IDR MOV, two passes", Shape::kValid, 2},
    {"sh_idr.mkv", "IDR MKV, two passes", Shape::kValid, 2},
    {"sh_vfr.mkv", "variable rate MKV, two passes", Shape::kValid, 2},
    {"sh_og.ts", "open-GOP MPEG-TS (its I picture without a decoding time), two passes", Shape::kValid, 2},
    {"sh_cra.ts", "CRA MPEG-TS, two passes", Shape::kValid, 2},
    {"sh_ir.mkv", "recovery point MKV, two passes", Shape::kValid, 2},
    {"sh_ogx_trim.mov", "open-GOP trim MOV, record alone, two passes", Shape::kValid, 2},
    {"sh_hevc.hevc", "HEVC IDR raw, two passes", Shape::kValid, 2},
    {"sh_av1.ivf", "AV1 IVF, two passes", Shape::kValid, 2},
    {"sh_av1.mp4", "AV1 MP4, two passes", Shape::kValid, 2},
    {"sh_av1_10.webm", "10-bit AV1 WebM, two passes", Shape::kValid, 2},
    // Damage.
    {"sh_idr_fast_cut.mp4", "MP4 cut short", Shape::kDamaged, 1, "flagged corrupt by its reader",
     "flagged corrupt by its reader"},
    {"sh_idr_fast_cut.mov", "MOV cut short", Shape::kDamaged, 1, "flagged corrupt by its reader",
     "flagged corrupt by its reader"},
    {"sh_idr_frag_cut.mp4", "fragmented MP4 cut short", Shape::kDamaged, 1, "flagged corrupt by its reader",
     "flagged corrupt by its reader"},
    {"sh_idr_cut.mkv", "MKV cut short", Shape::kDamaged, 1, "File ended prematurely", "File ended prematurely"},
    {"sh_av1_cut.webm", "WebM cut short", Shape::kDamaged, 1, "File ended prematurely", "File ended prematurely"},
    {"sh_idr_cut.ts", "MPEG-TS cut short", Shape::kDamaged, 1, "came out damaged", "came out damaged"},
    {"sh_idr_cut.h264", "raw H.264 cut short", Shape::kDamaged, 1, "came out damaged", "came out damaged"},
    {"sh_av1_cut.ivf", "IVF cut short", Shape::kDamaged, 1, "flagged corrupt by its reader",
     "flagged corrupt by its reader"},
    {"sh_idr_lost.ts", "MPEG-TS packets lost", Shape::kDamaged, 1, "flagged corrupt by its reader",
     "flagged corrupt by its reader"},
    {"sh_idr_cut.mkv", "MKV cut short, two passes", Shape::kDamaged, 2, "2 pass(es) over the input ended",
     "2 pass(es) over the input ended"},
    {"sh_drop_ref.mp4", "reference picture dropped, MP4", Shape::kDamaged},
    {"sh_drop_ref.h264", "reference picture dropped, raw", Shape::kDamaged},
    {"sh_bytes.h264", "bytes overwritten, H.264", Shape::kDamaged, 1, "came out damaged", "came out damaged"},
    {"sh_bytes_hash.hevc", "bytes overwritten, HEVC with picture hashes", Shape::kDamaged},
    {"sh_idr_lost.ts", "MPEG-TS packets lost, two passes", Shape::kDamaged, 2, "flagged corrupt by its reader",
     "flagged corrupt by its reader"},
    {"sh_drop_ref.mp4", "reference picture dropped, two passes", Shape::kDamaged, 2},
    {"sh_bytes_hash.hevc", "bytes overwritten, HEVC with picture hashes, two passes", Shape::kDamaged, 2},
    // Damage no signal shows (the README's limits).
    {"sh_drop_nonref.mp4", "non-reference picture dropped, MP4", Shape::kUnseen},
    {"sh_drop_nonref.h264", "non-reference picture dropped, raw", Shape::kUnseen},
    {"sh_bytes.hevc", "bytes overwritten, HEVC without picture hashes", Shape::kUnseen},
    {"sh_cra_cut.hevc", "raw HEVC cut short", Shape::kUnseen},
};

std::string Probe(const std::string& file, const std::string& entries) {
  return testkit::tool_output("ffprobe -v error -select_streams v:0 " + entries + " -of csv=p=0 '" + file + "'");
}

// What ffprobe says of a clip: the pictures it decodes, and the packets its
// container marks decoded for reference only (the runtime engine knows no
// edit list: it gives their pictures too).
struct Oracle {
  int frames = 0;
  int discarded = 0;
};

Oracle Ask(const std::string& file) {
  Oracle o;
  o.frames = std::atoi(Probe(file, "-count_frames -show_entries stream=nb_read_frames").c_str());
  for (char c : Probe(file, "-show_entries packet=flags")) o.discarded += c == 'D';
  return o;
}

// The text without the table's cursor movements.
std::string Plain(const std::string& text) {
  std::string s;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
      if (j < text.size() && (text[j] == 'A' || text[j] == 'K')) {
        i = j;
        continue;
      }
    }
    s += text[i];
  }
  return s;
}

// The pictures decoder_000 gave, from the table's last drawing; -1: none.
long Decoded(const std::string& out) {
  const size_t at = out.rfind("decoder_000 sendframes=");
  if (at == std::string::npos) return -1;
  const size_t frame = out.find(" frame=", at);
  return frame == std::string::npos ? -1 : std::atol(out.c_str() + frame + 7);
}

// The lines after the run's "end " (which begins a line).
std::string AfterEnd(const std::string& out) {
  const size_t end = out.rfind("\nend ");
  return end == std::string::npos ? "" : out.substr(end + 5);
}

bool NamesALoss(const std::string& after_end, const char* words) {
  if (*words) return after_end.find(words) != std::string::npos;
  return after_end.find("\nError") != std::string::npos || after_end.find("\ndecoder_") != std::string::npos;
}

TEST(Shapes, EndAsFfprobeSaysOnBothBackEnds) {
  TESTKIT_REQUIRE_MEDIA();
  constexpr size_t kSample = 12;  // rows a sanitizer build takes
  const size_t n = sizeof kRows / sizeof kRows[0];
  struct Run {
    const Row* row;
    bool runtime;
    testkit::Program program;
  };
  std::vector<Run> runs;
  testkit::TempDir dir;
  for (size_t k = 0; k < n; ++k) {
    if (!testkit::walk_takes(k, n, kSample)) continue;
    for (const bool runtime : {false, true}) {
      Run r{&kRows[k], runtime, {}};
      r.program.argv = {CODECMILL_BIN, "-i", testkit::media(kRows[k].clip), "-stream_loop",
                        std::to_string(kRows[k].passes)};
      if (runtime) r.program.argv.push_back("-qvs");
      r.program.argv.insert(r.program.argv.end(), {"-csvchl", "/dev/null", "-csvall", "/dev/null"});
      r.program.cwd = dir.path();
      r.program.bound_s = 240;
      runs.push_back(std::move(r));
    }
  }
  // A few at a time: the runs are short, the machine may be busy.
  std::vector<testkit::Outcome> outcomes;
  for (size_t at = 0; at < runs.size(); at += 4) {
    std::vector<testkit::Program> batch;
    for (size_t i = at; i < runs.size() && i < at + 4; ++i) batch.push_back(runs[i].program);
    for (auto& o : testkit::run_all(batch)) outcomes.push_back(std::move(o));
  }
  std::map<std::string, Oracle> oracle;
  for (const Run& r : runs)
    if (r.row->shape == Shape::kValid && !oracle.count(r.row->clip))
      oracle[r.row->clip] = Ask(testkit::media(r.row->clip));
  for (size_t i = 0; i < runs.size(); ++i) {
    const Row& row = *runs[i].row;
    const bool runtime = runs[i].runtime;
    SCOPED_TRACE(std::string(row.what) + " (" + row.clip + (runtime ? ", -qvs)" : ")"));
    const testkit::Outcome& o = outcomes[i];
    const std::string out = Plain(o.out);
    const int status = o.exited ? o.status : 128 + o.signal;
    const std::string after = AfterEnd(out);
    switch (row.shape) {
      case Shape::kValid: {
        EXPECT_EQ(status, 0) << out << o.err;
        EXPECT_EQ(out.find("Error"), std::string::npos) << out;
        EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
        // The runtime engine gives the pictures an edit list leaves out too.
        const Oracle& said = oracle[row.clip];
        if (!runtime || said.discarded == 0) {
          EXPECT_EQ(Decoded(out), row.passes * said.frames) << out;
        }
        break;
      }
      case Shape::kDamaged:
        EXPECT_EQ(status, 1) << out << o.err;
        EXPECT_TRUE(NamesALoss(after, runtime ? row.runtime_line : row.ffmpeg_line)) << out;
        break;
      case Shape::kUnseen:
        EXPECT_EQ(status, 0) << "a signal of this damage now shows: the row (and the README's limits) can say so\n"
                             << out;
        break;
    }
  }
}

}  // namespace
