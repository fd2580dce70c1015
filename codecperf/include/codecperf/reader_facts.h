// What the container input needs to know of each FFmpeg reader (input
// format), in one table (reader_facts.cpp): how it cuts the file into
// packets, whether a pass reads the file to its end, how it goes back to the
// start, and what the file says of its own length. The demuxer looks its row
// up once, at the open, and asks the row; it compares no reader's name.
#pragma once

#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
}

struct ReaderFacts {
  const char* name = "";  // FFmpeg's name of the input format
  // An elementary stream: a parser cuts the file's bytes into packets, every
  // byte in one.
  bool parses_whole_file = false;
  // It reads a file from its start to its end, so that a pass ends where the
  // file does (a reader that seeks to its samples through an index does not).
  bool reads_through = false;
  // Its packets carry the file's bytes one after the other to its end, so
  // that the end of the last one is the end of the file (a reader that drops
  // a picture cut short by the end of the file without a word).
  bool ends_with_packets = false;
  // A reader that may take memory that ran short for the end of a cluster,
  // skip the cluster's other packets and read on from the next without a
  // word: the gaps in a pass's times are checked against a second reading.
  bool skips_silently = false;
  // A seek by time may land past the first picture (it seeks by decoding
  // times, which the first picture may lack): the file is read again from
  // its first byte.
  bool rewinds_by_first_byte = false;
  // The bytes the file's header says it holds (0: it does not say), for a
  // reader that reads a file cut at a chunk or sample boundary as a whole
  // one. `name` is the file's, for readers that look at its bytes.
  int64_t (*declared_bytes)(const AVFormatContext* fmt, const char* name) = nullptr;
  // Where the video stream `st` says it ends (microseconds from 0; 0: it
  // does not say), for a reader whose duration is the stream's own, not an
  // estimate from its packets.
  int64_t (*declared_end_us)(const AVFormatContext* fmt, const AVStream* st) = nullptr;
};

// The row of the input format (a row of no facts for a reader the table does
// not name, or none).
const ReaderFacts& reader_facts(const AVInputFormat* format) noexcept;

// Every row of the table.
const ReaderFacts* reader_facts_begin() noexcept;
const ReaderFacts* reader_facts_end() noexcept;
