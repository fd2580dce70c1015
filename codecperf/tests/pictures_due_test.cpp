// The pictures a stream's packets owe, by the rule the stages count them
// with, against the pictures ffprobe decodes from the same file: equal for
// valid streams, more for damaged ones.
#include <gtest/gtest.h>

#include <string>

#include "codecperf/stage.h"
#include "testkit/media.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

// Pictures due of the file's packets as the demuxer gives them; -1 when it
// cannot be read.
int PicturesDue(const std::string& path) {
  AVFormatContext* f = nullptr;
  if (avformat_open_input(&f, path.c_str(), nullptr, nullptr) < 0) return -1;
  int due = -1;
  AVPacket* p = av_packet_alloc();
  if (avformat_find_stream_info(f, nullptr) >= 0 && f->nb_streams > 0 && p) {
    avshared::OwedPictures rule = OwedPicturesOf("", f->streams[0]->codecpar);
    due = 0;
    while (av_read_frame(f, p) >= 0) {
      if (p->stream_index == 0)
        due += rule.owed(p->data, static_cast<size_t>(p->size), (p->flags & AV_PKT_FLAG_DISCARD) != 0);
      av_packet_unref(p);
    }
  }
  av_packet_free(&p);
  avformat_close_input(&f);
  return due;
}

TEST(PicturesDue, AsManyAsFfprobeDecodesFromValidStreams) {
  TESTKIT_REQUIRE_MEDIA();
  struct Row {
    const char* clip;
    bool damaged;  // some pictures cannot be decoded: more are due
  } rows[] = {
      {"vd_bf3.mp4", false},    {"vd_bf3.h264", false}, {"vd_trim.mp4", false},       {"vd_late_edit.mp4", false},
      {"vd_og.hevc", false},    {"vd_og.mp4", false},   {"vd_cra_start.hevc", false}, {"vd_eos.hevc", false},
      {"vd_hidden.ivf", false}, {"clip.mp4", false},    {"clip.mkv", false},          {"clip.ivf", false},
      {"cm_cut.h264", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.clip);
    const int frames = testkit::probe_video(testkit::media(r.clip)).pictures;
    ASSERT_GT(frames, 0);
    const int due = PicturesDue(testkit::media(r.clip));
    if (r.damaged)
      EXPECT_GT(due, frames);
    else
      EXPECT_EQ(due, frames);
  }
}

}  // namespace
