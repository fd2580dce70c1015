// What the container input lost or could not read: counted by the demuxer as
// it happens, said by the run's end report (ReportRunFaults), which takes
// this record alone.
#pragma once

#include <atomic>

#include "avshared/logwatch.h"
#include "codecperf/stage.h"

struct InputFaults {
  // Set when the input ended before the end of the file (Read2DFrame: a
  // picture's memory refused for good; an elementary stream whose parser
  // could not be started).
  std::atomic<bool> cut_short{false};
  // Packets or pictures lost on their way out of the reader (a bitstream
  // filter or an upload graph that failed, a short picture, a pass shorter
  // than the container's own count of its packets whose reader logged an
  // error).
  CountedFault lost;
  // Reads that failed and were asked again in passes whose packets did not
  // all come back (the container's count of them says so, or it has none):
  // the packets they held may be missing.
  CountedFault failed_reads;
  // Bytes of an elementary stream file (H.264, HEVC...) that its reader's
  // packets did not carry: its parser dropped them (memory that ran short).
  CountedFault lost_bytes;
  // Packets the reader flagged corrupt (MPEG-TS packets lost around them, an
  // MP4 or IVF sample cut short by the end of the file).
  CountedFault flagged;
  // Errors the reader logged on the input (an MKV or WebM file that ends
  // before its last cluster), counted in the passes they were logged in; the
  // latest one's words in `reader_words`.
  CountedFault reader_errors;
  char reader_words[avshared::kWordsKept] = {};
  // Passes over a file the reader reads through (MKV, WebM, MPEG-TS, IVF,
  // Y4M) that ended before its end without a word (the reader took memory
  // that ran short for the end of the file).
  CountedFault short_passes;
  // Bytes missing from a file shorter than its header declares (an AVI file
  // cut at a chunk boundary, an MP4 whose index comes first cut at a sample
  // boundary: their readers read them as whole ones), said at the open.
  CountedFault cut_file;
  // Passes over an MKV or WebM file with a gap in their times whose packets
  // were fewer than a second reading of the file gives (the reader took
  // memory that ran short for the end of a cluster and read on from the
  // next), or could not be checked against one.
  CountedFault skipped;
  // The upload graph of a Y4M input could not be built (the FFmpeg path
  // needs it): its error (Graph_FF::Init_filters), said as the cause of the
  // pictures not read.
  std::atomic<int> graph_error{0};
};
