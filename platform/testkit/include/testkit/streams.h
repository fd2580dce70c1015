// The stream cases: one table of the media's streams (clips of the testmedia
// fixture) and what each reader must make of them, walked by the tests of
// every reader (codecmill's two back ends, vidrig's decoder) with ffprobe as
// the judge. A row is a clip, the passes over it (-stream_loop) and one
// expectation per reader: valid (status 0, no error line, the pictures
// ffprobe counts in every pass), damaged (a failed run naming the loss) or
// unseen (damage no signal shows, the README's limits: status 0, so that a
// signal found later fails the row and the limit can be struck).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace testkit {

enum class Ends {
  kNotAsked,  // the reader does not take the clip (vidrig: containers) or the row is another reader's
  kValid,
  kDamaged,
  kUnseen,
};

// What one reader must make of a clip.
struct Expect {
  Ends ends = Ends::kNotAsked;
  // Words each in the run's output (standard output and error). A damaged
  // row without any: a line after the run's "end " that begins with "Error"
  // or "decoder_" (codecmill), the engine's decode error line (vidrig).
  std::vector<std::string> lines = {};
  // Damaged: every picture ffprobe decodes is still written.
  bool all_written = false;
};

// What the pictures of a valid run with -qvs are counted against: the runtime
// engine knows no edit list, so it also gives the pictures of packets an
// edit list leaves out.
enum class EngineCount {
  kWithoutEditList,  // ffprobe's count with -ignore_editlist 1
  kWithDiscarded,    // ffprobe's count and the packets the container discards
  kUnlessDiscarded,  // ffprobe's count, asked only of a clip whose container discards no packet
};

struct StreamCase {
  const char* clip;
  const char* what;
  int loops;  // codecmill's -stream_loop (0 and 1: one pass)
  Expect ffmpeg, qvs, vidrig;
  // The clip's own shape, checked against ffprobe: 1 when it decodes fewer
  // pictures than it has packets, 0 when not, -1 not asked.
  int fewer = -1;
  // Run in every build: the rows a reader's own behaviour was written for;
  // the others are walked whole under `make test-streams`, sampled else.
  bool named = false;
  EngineCount engine_count = EngineCount::kUnlessDiscarded;
};

// The table.
const std::vector<StreamCase>& stream_cases();

// Whether this run walks every row and cell (SUITE_STREAMS_WHOLE=1 in the
// environment: `make test-streams`), else the named rows and a sample.
bool streams_whole();
// Whether a walk of `size` cases takes case `k`: all of them under
// streams_whole(), else `sample` spread evenly over them (the first among
// them), whatever the build.
bool streams_take(size_t k, size_t size, size_t sample);

// The text without the cursor movements of codecmill's table.
std::string plain_text(const std::string& text);

}  // namespace testkit
