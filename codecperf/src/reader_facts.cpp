// The readers the container input knows something of, one row each.
#include "codecperf/reader_facts.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

extern "C" {
#include <libavutil/parseutils.h>
}

namespace {

// The end of the last sample the index places (an index written before the
// samples).
int64_t index_end(const AVFormatContext* fmt, const char*) {
  int64_t end = 0;
  for (unsigned s = 0; s < fmt->nb_streams; ++s) {
    AVStream* st = fmt->streams[s];
    for (int i = 0, n = avformat_index_get_entries_count(st); i < n; ++i)
      if (const AVIndexEntry* e = avformat_index_get_entry(st, i); e && e->pos >= 0)
        end = std::max(end, e->pos + e->size);
  }
  return end;
}

// The file's RIFF chunk (a writer that could not go back to set it leaves 0
// or 0xFFFFFFFF).
int64_t riff_chunk_end(const AVFormatContext*, const char* name) {
  unsigned char head[12] = {};
  FILE* f = std::fopen(name, "rb");
  if (!f) return 0;  // not a file (a pipe, a protocol): nothing to compare with
  const size_t got = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  if (got != sizeof head || std::memcmp(head, "RIFF", 4) != 0) return 0;
  const uint32_t size = head[4] | head[5] << 8 | head[6] << 16 | static_cast<uint32_t>(head[7]) << 24;
  return size == 0 || size == 0xFFFFFFFFu ? 0 : static_cast<int64_t>(size) + 8;
}

// The stream's DURATION tag, or the file's duration when it holds that
// stream alone.
int64_t duration_tag_end(const AVFormatContext* fmt, const AVStream* st) {
  if (const AVDictionaryEntry* tag = av_dict_get(st->metadata, "DURATION", nullptr, 0)) {
    int64_t us = 0;
    return av_parse_time(&us, tag->value, 1) == 0 && us > 0 ? us : 0;
  }
  const bool from_zero = fmt->start_time == AV_NOPTS_VALUE || fmt->start_time == 0;
  return fmt->nb_streams == 1 && from_zero && fmt->duration > 0 ? fmt->duration : 0;
}

// Each row names what sets the reader apart; the rest are false.
const ReaderFacts kReaders[] = {
    {.name = "h264", .parses_whole_file = true},
    {.name = "hevc", .parses_whole_file = true},
    {.name = "avs2", .parses_whole_file = true},
    {.name = "avs3", .parses_whole_file = true},
    {.name = "cavsvideo", .parses_whole_file = true},
    // Its DURATION tag is the stream's own; it may skip a cluster's packets
    // without a word when memory runs short.
    {.name = "matroska,webm", .reads_through = true, .skips_silently = true, .declared_end_us = duration_tag_end},
    // Its duration is only estimated from its packets.
    {.name = "mpegts", .reads_through = true, .rewinds_by_first_byte = true},
    // Its duration counts units that show no picture.
    {.name = "ivf", .reads_through = true},
    {.name = "yuv4mpegpipe", .reads_through = true, .ends_with_packets = true},
    {.name = "mov,mp4,m4a,3gp,3g2,mj2", .declared_bytes = index_end},
    {.name = "avi", .declared_bytes = riff_chunk_end},
};

const ReaderFacts kNoFacts{};

}  // namespace

const ReaderFacts& reader_facts(const AVInputFormat* format) noexcept {
  if (!format || !format->name) return kNoFacts;
  for (const ReaderFacts& r : kReaders)
    if (std::strcmp(format->name, r.name) == 0) return r;
  return kNoFacts;
}

const ReaderFacts* reader_facts_begin() noexcept { return std::begin(kReaders); }
const ReaderFacts* reader_facts_end() noexcept { return std::end(kReaders); }
