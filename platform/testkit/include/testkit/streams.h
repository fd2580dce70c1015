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

// The stream cases as a product of axes (the ax/ clips of the testmedia):
// picture layout (FFmpeg's pixel format: 4:2:0, 4:2:2, 4:4:4, grey; 8 and 10
// bits) x container (every reader: raw H.264/HEVC, IVF, OBU, MP4, 3GP, MKV,
// WebM, MPEG-TS, M2TS, AVI, FLV, NUT, Y4M, raw pictures) x size (small, w32:
// a width not a multiple of 32, odd, float: the smallest whose bytes W*H*1.5
// a float gets wrong) x start (the first picture, or joined at the second
// key picture) x passes (-stream_loop 0, 1, 2) x cut (whole, or its twin cut
// at 7/10 of its bytes). Only the meaningful cells are there: a codec's
// encoder makes the layouts and sizes it takes, a container holds the codecs
// it holds, vidrig reads elementary streams and raw pictures of the layouts
// its raw names give, and its one pass. A stream is decoded (judged against
// ffmpeg's decode of the clip, byte for byte); raw input is encoded (judged
// by the pictures ffprobe counts in the stream and its PSNR against the
// source).
struct AxisCell {
  std::string clip;       // under the media folder ("" for the float size: made by the test)
  std::string codec;      // h264, hevc, av1, or raw (Y4M and raw pictures)
  std::string layout;     // the source's pixel format: yuv420p, yuv422p10le, gray, ...
  std::string container;  // the clip's extension: h264, mp4, ..., y4m, yuv
  std::string size;       // small, w32, odd, float
  int width = 0, height = 0;
  bool mid = false;  // joined at its second key picture (raw: from its fifth picture)
  bool cut = false;  // cut at 7/10 of its bytes
  int loops = 0;     // codecmill's -stream_loop
  Expect ffmpeg, qvs, vidrig;
  // codecmill's two expectations are what ffmpeg's own decode of the clip
  // says (judged_decode), not a fixed one: an MPEG-TS file cut short shows
  // only in its last picture, damaged or not by where the cut lands; an FLV
  // file's cut shows as a packet its reader flags, unless it ends the file
  // inside the next tag's header.
  bool judged = false;
  std::string what() const;
  // Raw input (Y4M, raw pictures): encoded, not decoded.
  bool encodes() const { return codec == "raw"; }
};

// Every cell of the product.
const std::vector<AxisCell>& axis_cells();
// The values a cell shows: each axis's, each reader's expectation kind
// (vidrig's decodes and encodes apart, the judged cells as such), and a
// valid encode of each layout (what each layout's reader gives the encoders
// shows there alone).
std::vector<std::string> axis_values(const AxisCell& cell);
// What a decode of `path` must end as, by what ffmpeg's own decode of the
// clip says: damaged ("came out damaged") when ffmpeg reports a corrupt
// decoded picture, damaged (any line) when it reports a corrupt input packet
// (the reader's flag), else unseen (status 0: the cut dropped whole pictures
// or left bytes no reader or decoder signals).
Expect judged_decode(const std::string& path);
// How the video engine's 8-bit 4:2:0 pictures (`got`, I420 or NV12: `passes`
// decodes after one another) of the grey stream `path`
// (`width` x `height`) differ from ffmpeg's decode of it; "" when they do
// not. The engine keeps the stream's range and writes neutral chroma (128);
// ffmpeg's own grey-to-4:2:0 conversion of a full-range picture writes its
// chroma as 0, so the luma is judged against ffmpeg's grey pictures and the
// chroma against 128 (8-bit: exact; 10-bit: within one level, the scalers'
// dithers differ, and the engine's planar chroma of a 10-bit grey picture
// is 129).
std::string engine_grey_differs(const std::string& path, const std::vector<unsigned char>& got, int width, int height,
                                int passes);
// The cells a run takes: every one under streams_whole(), else a fixed
// sample of `size` cells (the float size never) in which every value of
// every axis, and every reader's every expectation kind, shows.
std::vector<const AxisCell*> axis_walk(size_t size);
// The walk a reader's test takes: kAxisSample cells where tables are walked
// whole (the plain build; the sample's clips are the testmedia family
// axes-sample), the first kAxisSampleSanitized of them elsewhere.
constexpr size_t kAxisSample = 24, kAxisSampleSanitized = 10;
std::vector<const AxisCell*> axis_sample();

// The text without the cursor movements of codecmill's table.
std::string plain_text(const std::string& text);

}  // namespace testkit
