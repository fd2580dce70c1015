// The container input: opens the file, picks its video stream and hands out
// its packets, over several passes with rising timestamps.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <thread>

#include "avplatform/avplatform.h"
#include "codecperf/ff_input.h"
#include "codecperf/reader_facts.h"
#include "codecperf/yuvread.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/parseutils.h>
}

namespace {
constexpr int kAttempts = 5;
// Failed reads in a row after which the input ends.
constexpr int kReadAttempts = 100;
constexpr auto kAttemptPause = std::chrono::milliseconds(2);

// The contexts an input's reader logs on besides the format context: its own
// (the OBU reader says "Failed to get packet for obu" there) and the I/O
// context. Asked by the log watch when FFmpeg logs an error.
int reader_contexts(const void* ctx, const void** out, int room) {
  const auto* fmt = static_cast<const AVFormatContext*>(ctx);
  int n = 0;
  if (n < room && fmt->priv_data) out[n++] = fmt->priv_data;
  if (n < room && fmt->pb) out[n++] = fmt->pb;
  return n;
}

}  // namespace

demuxer::demuxer()
    : image_pool(std::make_unique<ObjectPoolNoCons<ff_AvframeQv>>(ff_AvframeQv::OnceInit, ff_AvframeQv::Release)),
      facts_(&reader_facts(nullptr)) {
  input_frame = av_frame_alloc();
  if (!input_frame) throw std::bad_alloc();
}

demuxer::~demuxer() {
  image_pool.release()->DeleteWhenIdle();  // pictures still out keep it
  delete bsf;
  logged_.reset();  // it asks the context for its reader's before it goes
  avformat_close_input(&fmt_ctx);
  av_frame_free(&input_frame);
}

bool demuxer::OpenFile(std::string name, int device, bool filter) {
  name_ = name;
  // Allocated here so that the errors the reader logs while it builds its
  // index are watched.
  int ret = AVERROR(ENOMEM);
  fmt_ctx = avformat_alloc_context();
  if (fmt_ctx) {
    logged_ = avshared::Watch(fmt_ctx, reader_contexts);
    ret = avformat_open_input(&fmt_ctx, name.c_str(), nullptr, nullptr);  // frees the context when it fails
  }
  if (ret < 0) {
    logged_.reset();
    char why[AV_ERROR_MAX_STRING_SIZE] = {};
    av_make_error_string(why, sizeof why, ret);
    std::printf("ERROR:can not open file \n");
    std::printf("ERROR:%s: %s\n", name.c_str(), why);
    return false;
  }
  if (avformat_find_stream_info(fmt_ctx, nullptr) < 0) {
    std::printf("ERROR:can not find stream \n");
    return false;
  }
  int index = av_find_best_stream(fmt_ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) {
    std::printf("ERROR:can not find video stream \n");
    return false;
  }
  AVStream* st = fmt_ctx->streams[index];
  stream_index = index;
  codecpar = st->codecpar;
  codec_id = codecpar->codec_id;
  // Streams without an average rate (IVF) still state their base rate.
  AVRational rate = st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0 ? st->avg_frame_rate : st->r_frame_rate;
  frame_rate = rate.num > 0 && rate.den > 0 ? static_cast<float>(rate.num) / static_cast<float>(rate.den) : 0.0f;
  // A graph that cannot be built is said once the FFmpeg path reads a
  // picture (ReadFrameEx); the runtime path copies the pictures without one.
  if (codec_id == AV_CODEC_ID_RAWVIDEO)
    upload_error_ =
        InitFilters(static_cast<AVPixelFormat>(codecpar->format), codecpar->width, codecpar->height, device);
  // What sets the reader apart, asked of its row from here on. A reader
  // reads a file through, or ends with its packets, only when the file says
  // its size (a pipe does not).
  facts_ = &reader_facts(fmt_ctx->iformat);
  const bool sized = fmt_ctx->pb && avio_size(fmt_ctx->pb) > 0;
  reads_through_ = facts_->reads_through && sized;
  skips_silently_ = reads_through_ && facts_->skips_silently;
  ends_with_packets_ = facts_->ends_with_packets && sized;
  declared_end_us_ = facts_->declared_end_us ? facts_->declared_end_us(fmt_ctx, st) : 0;
  const int64_t declared = facts_->declared_bytes ? facts_->declared_bytes(fmt_ctx, name.c_str()) : 0;
  if (declared > 0 && fmt_ctx->pb) {
    const int64_t size = avio_size(fmt_ctx->pb);
    if (size > 0 && size < declared) {
      std::printf("ERROR:%s: the file holds %" PRId64 " of the %" PRId64
                  " byte(s) its header declares: the rest is missing\n",
                  name.c_str(), size, declared);
      faults.cut_file.Add(AVERROR_EOF, declared - size);
    }
  }
  if (facts_->parses_whole_file && fmt_ctx->pb) {
    const int64_t size = avio_size(fmt_ctx->pb);
    if (size > 0) file_bytes_ = size;  // a pipe does not say
    // The packets read while the stream was probed are dropped, and read
    // again from the start by a fresh parser: a read that failed in the probe
    // (memory short) ended the parser's packet there without a word, cutting
    // a picture in two.
    if (file_bytes_ > 0 && !SeekToStart()) {
      std::printf("ERROR:can not read %s from its start\n", name.c_str());
      return false;
    }
  }
  av_dump_format(fmt_ctx, 0, name.c_str(), 0);
  StartPass(0);
  status = DEMUX_OPEN;
  if (filter) InitBsf();
  return true;
}

int demuxer::InitBsf() {
  if (!codecpar) return -1;
  if (!bsf) bsf = new Bsf_ff;
  return bsf->Init(codecpar);
}

int64_t demuxer::Bitrate() { return fmt_ctx ? fmt_ctx->bit_rate : 0; }

// Back to the start for another pass. Elementary streams without an index
// may refuse a seek by frame; a byte seek to the start serves them.
bool demuxer::SeekToStart() {
  // A reader that seeks by the packets' decoding times, which the first
  // picture may lack (an open GOP cut by stream copy gives its I picture a
  // presentation time alone), lands at a later key picture: its file is read
  // again from its first byte.
  if (facts_->rewinds_by_first_byte && SeekToFirstByte()) return true;
  // Back to the first packet the first pass gave, by its own time: a file
  // whose first packets lie before time 0 (an MP4 edit list that starts past
  // a key picture: the packets from that key picture on are decoded for
  // reference only) would else start the next pass at the key picture at
  // time 0, without the pictures before it.
  if (first_dts_ != AV_NOPTS_VALUE &&
      av_seek_frame(fmt_ctx, stream_index, first_dts_, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_FRAME) >= 0)
    return true;
  if (av_seek_frame(fmt_ctx, -1, 0, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_FRAME) >= 0) return true;
  return SeekToFirstByte();
}

bool demuxer::SeekToFirstByte() {
  // FFmpeg's seek by byte answers 0 whether the file could be sought or not:
  // the position tells (a file read from its start is back before where it
  // was).
  const int64_t before = fmt_ctx->pb ? avio_tell(fmt_ctx->pb) : 0;
  if (av_seek_frame(fmt_ctx, -1, 0, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_BYTE) < 0) return false;
  return before <= 0 || avio_tell(fmt_ctx->pb) < before;
}

bool demuxer::Rewind() {
  if (SeekToStart()) return true;
  std::printf("ERROR:can not rewind %s for another pass, %d passes left\n", name_.c_str(), loop.load());
  return false;
}

void demuxer::StartPass(int index) {
  pass_ = DemuxPass{};
  pass_.index = index;
}

std::shared_ptr<AVPacket> demuxer::EndInput(bool cut) {
  if (cut) faults.cut_short = true;
  status = DEMUX_END;
  return {};
}

std::shared_ptr<AVPacket> demuxer::ReadPacket_In() {
  if (!fmt_ctx || status == DEMUX_END) return {};
  for (;;) {
    auto pkt = avpacketpool::CreateAvpacket();
    const int ret = av_read_frame(fmt_ctx, pkt.get());
    if (ret >= 0) {
      pass_.failing_reads = 0;
      if (pkt->stream_index != stream_index) continue;  // back to the pool
      if (!Parsed(*pkt)) {
        // FFmpeg could not start the parser (memory short) and hands out the
        // file's bytes as they were read, pictures cut anywhere: the rest of
        // the input cannot be read.
        std::printf("ERROR:%s: FFmpeg could not start the parser that cuts the stream into pictures; the input ends\n",
                    name_.c_str());
        return EndInput(true);
      }
      Account(*pkt);
      return pkt;
    }
    if (ret == AVERROR(EAGAIN)) return {};
    if (ret != AVERROR_EOF) return ReadFailed(ret);
    if (!NextPass()) return {};
  }
}

void demuxer::Account(AVPacket& pkt) {
  if (pass_.index == 0 && pass_.packets == 0) first_dts_ = pkt.dts != AV_NOPTS_VALUE ? pkt.dts : pkt.pts;
  pass_.packets++;
  pass_.bytes += pkt.size;
  if (pkt.pos >= 0) pass_.end_byte = std::max(pass_.end_byte, pkt.pos + pkt.size);
  if (pkt.pts != AV_NOPTS_VALUE) {
    // A packet without a duration lasts a picture's period.
    const AVRational tb = fmt_ctx->streams[stream_index]->time_base;
    const int64_t lasts = pkt.duration > 0 ? pkt.duration : av_rescale_q(frame_period_us(), AV_TIME_BASE_Q, tb);
    if (pass_.end_time == AV_NOPTS_VALUE || pkt.pts + lasts > pass_.end_time) pass_.end_time = pkt.pts + lasts;
    if (skips_silently_ && pass_.times_kept) {
      try {
        pass_.times.emplace_back(pkt.pts, lasts);
      } catch (const std::bad_alloc&) {
        pass_.times_kept = false;  // this pass goes unchecked
        pass_.times = {};
      }
    }
  }
  // The reader's own sign of damage: the packet is handed on (the decoder
  // says what it makes of it), the first said at once, and the run fails.
  if (pkt.flags & AV_PKT_FLAG_CORRUPT) {
    if (faults.flagged.count.load() == 0)
      std::printf("ERROR:%s: the reader (%s) flagged packet %ld of pass %d corrupt\n", name_.c_str(),
                  fmt_ctx->iformat->name, pass_.packets, pass_.index + 1);
    faults.flagged.Add(AVERROR_INVALIDDATA);
  }
  // Elementary streams carry no timestamps: leave them unset.
  if (pkt.pts != AV_NOPTS_VALUE) last_pts = pkt.pts += pts_offset;
  if (pkt.dts != AV_NOPTS_VALUE) last_dts = pkt.dts += dts_offset;
}

std::shared_ptr<AVPacket> demuxer::ReadFailed(int error) {
  // Asked again on the next call; a read that keeps failing (memory that ran
  // out) ends the input, which was not read to its end. A reader may have
  // moved past the packet of a read that failed: whether it comes back is
  // settled at the end of the pass.
  char why[AV_ERROR_MAX_STRING_SIZE] = {};
  av_make_error_string(why, sizeof why, error);
  if (++pass_.failing_reads < kReadAttempts) {
    if (pass_.failed_reads++ == 0) std::printf("ERROR:can not read %s: %s; asked again\n", name_.c_str(), why);
    pass_.read_error = error;
    return {};
  }
  std::printf("ERROR:can not read %s: %s, %d times in a row; the input ends\n", name_.c_str(), why,
              pass_.failing_reads);
  pass_.failed_reads = 0;  // said as an input not read to its end
  return EndInput(true);
}

bool demuxer::NextPass() {
  pass_.failing_reads = 0;
  EndPass();
  if (pass_.index > 0 && pass_.packets == 0) {
    // The rewind was taken but the stream gave nothing again (a pipe): the
    // remaining passes cannot be read.
    std::printf("ERROR:can not rewind %s for another pass, %d passes left\n", name_.c_str(), loop.load());
    EndInput(true);
    return false;
  }
  if (--loop < 1) {
    EndInput(false);
    return false;
  }
  // The passes left cannot be read: the input was not read to its end.
  if (!Rewind()) {
    EndInput(true);
    return false;
  }
  StartPass(pass_.index + 1);
  pts_offset = last_pts;
  dts_offset = last_dts;
  return true;
}

void demuxer::EndPass() {
  const bool lost_said = SettleFailedReads();
  SettleBytes();
  SettleReaderErrors();
  if (SettleEndOfFile()) return;
  SettleGaps();
  // A first pass that gave nothing (the Matroska reader took an allocation
  // that failed for the end of the file) lost every packet of the stream:
  // the passes after it may give them all. (An empty pass after the first
  // is a rewind that did not go back: ReadPacket_In.)
  if (pass_.index == 0 && pass_.packets == 0 && !lost_said) {
    std::printf("ERROR:%s: pass 1 gave no packet\n", name_.c_str());
    faults.short_passes.Add(AVERROR_EOF);
  }
}

bool demuxer::SettleFailedReads() {
  // (No stream chosen: an open that failed, whose reads give nothing.)
  const int64_t held = stream_index >= 0 ? fmt_ctx->streams[stream_index]->nb_frames : 0;
  if (pass_.failed_reads == 0) {
    // No read failed, yet the pass gave fewer packets than the container
    // says it holds. An edit list may leave samples out of the presentation
    // (the count is of the track's samples). The reader lost them when it
    // logged an error (an index that could not be built whole when memory
    // ran short: "Cannot add index entry"), or when it gave none at all (an
    // index that could not be allocated, not logged).
    // (Errors logged while the index was built, at the open, cut every pass.)
    const bool reader_failed = logged_.count() > 0 || pass_.packets == 0;
    if (held > 0 && pass_.packets < held && reader_failed) {
      std::printf("ERROR:%s: a pass gave %ld of the %" PRId64 " packet(s) the container says it holds\n", name_.c_str(),
                  pass_.packets, held);
      faults.lost.Add(AVERROR(EIO), held - pass_.packets);
      return true;
    }
    return false;
  }
  if (held <= 0 || pass_.packets != held) {
    char why[AV_ERROR_MAX_STRING_SIZE] = {};
    av_make_error_string(why, sizeof why, pass_.read_error);
    std::printf("ERROR:%s: %d read(s) failed (%s) in a pass of %ld packet(s)%s\n", name_.c_str(), pass_.failed_reads,
                why, pass_.packets, held > 0 ? "" : " of a stream that does not say how many it holds");
    faults.failed_reads.Add(pass_.read_error, pass_.failed_reads);
    return true;
  }
  return false;
}

void demuxer::SettleReaderErrors() {
  // Those of the first pass include what the reader logged at the open.
  const uint64_t fresh = logged_.take();
  if (fresh == 0) return;
  logged_.latest(faults.reader_words, sizeof faults.reader_words);
  std::printf("ERROR:%s: the reader (%s) logged %" PRIu64 " error(s) in pass %d: %s\n", name_.c_str(),
              fmt_ctx->iformat->name, fresh, pass_.index + 1, faults.reader_words);
  faults.reader_errors.Add(AVERROR_INVALIDDATA, static_cast<int64_t>(fresh));
}

bool demuxer::SettleEndOfFile() {
  if (!reads_through_) return false;
  // A reader whose packets end where the file does: the bytes after the last
  // one were a packet it dropped (a Y4M picture cut short).
  const int64_t size = avio_size(fmt_ctx->pb);
  const int64_t at = ends_with_packets_ && pass_.end_byte >= 0 ? pass_.end_byte : avio_tell(fmt_ctx->pb);
  if (at >= 0 && size > 0 && at < size) {
    std::printf("ERROR:%s: pass %d ended at byte %" PRId64 " of the %" PRId64 " the file holds\n", name_.c_str(),
                pass_.index + 1, at, size);
    faults.short_passes.Add(AVERROR_EOF);
    return true;
  }
  // A reader that took a failed allocation for the end of its cluster read
  // on to the file's end: the packets' time tells the cut, short of what the
  // stream says it lasts by more than half a picture.
  const int64_t lasts = declared_end_us_;
  if (lasts <= 0 || pass_.end_time == AV_NOPTS_VALUE) return false;
  const AVRational tb = fmt_ctx->streams[stream_index]->time_base;
  const int64_t end = av_rescale_q(pass_.end_time, tb, AV_TIME_BASE_Q);
  const int64_t slack = std::max<int64_t>(frame_period_us() / 2, 1000);
  if (end >= lasts - slack) return false;
  std::printf("ERROR:%s: pass %d ended at %.3f s of the %.3f s the stream lasts\n", name_.c_str(), pass_.index + 1,
              static_cast<double>(end) / AV_TIME_BASE, static_cast<double>(lasts) / AV_TIME_BASE);
  faults.short_passes.Add(AVERROR_EOF);
  return true;
}

void demuxer::SettleGaps() {
  auto& times = pass_.times;  // kept for readers that may skip silently alone
  if (times.size() < 2) return;
  // A reader that took a failed allocation inside a cluster for its end
  // skipped the cluster's other packets and read on from the next.
  std::sort(times.begin(), times.end());
  const auto gap = std::adjacent_find(times.begin(), times.end(), [](const auto& a, const auto& b) {
    return a.second > 0 && 2 * (b.first - (a.first + a.second)) > a.second;
  });
  if (gap == times.end()) return;
  const AVRational tb = fmt_ctx->streams[stream_index]->time_base;
  const double from = static_cast<double>(gap->first + gap->second) * av_q2d(tb);
  const double to = static_cast<double>(std::next(gap)->first) * av_q2d(tb);
  // The file does not change between passes: it is counted once. (A reading
  // that fails after more packets than the pass gave shows it all the same.)
  const auto [held, error] = counted_packets_ >= 0 ? std::pair<int64_t, int>{counted_packets_, 0} : CountPackets();
  if (error == 0) counted_packets_ = held;
  if (held > pass_.packets) {
    std::printf("ERROR:%s: pass %d gave %ld of the %" PRId64
                " packet(s) a second reading of the file gives; none from %.3f s to %.3f s\n",
                name_.c_str(), pass_.index + 1, pass_.packets, held, from, to);
    faults.skipped.Add(AVERROR(EIO));
  } else if (error != 0) {
    char why[AV_ERROR_MAX_STRING_SIZE] = {};
    av_make_error_string(why, sizeof why, error);
    std::printf(
        "ERROR:%s: pass %d has no packet from %.3f s to %.3f s, and a second reading of the file to count its "
        "packets failed (%s)\n",
        name_.c_str(), pass_.index + 1, from, to, why);
    faults.skipped.Add(error);
  }
}

std::pair<int64_t, int> demuxer::CountPackets() const {
  AVFormatContext* again = nullptr;
  int ret = avformat_open_input(&again, name_.c_str(), fmt_ctx->iformat, nullptr);
  if (ret < 0) return {0, ret};
  int64_t count = 0;
  AVPacket* pkt = av_packet_alloc();
  if (!pkt) ret = AVERROR(ENOMEM);
  while (pkt && (ret = av_read_frame(again, pkt)) >= 0) {
    if (pkt->stream_index == stream_index) ++count;
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&again);
  return {count, ret == AVERROR_EOF ? 0 : ret};
}

int64_t demuxer::frame_period_us() const {
  return frame_rate > 0 ? static_cast<int64_t>(AV_TIME_BASE / frame_rate) : 0;
}

bool demuxer::Parsed(const AVPacket& pkt) const {
  if (!facts_->parses_whole_file || file_bytes_ <= 0 || av_stream_get_parser(fmt_ctx->streams[stream_index]))
    return true;
  // The parser is closed once the end of the file has been read, before
  // it hands out the picture it still held: the last of the file.
  return pkt.pos >= 0 && pkt.pos + pkt.size == file_bytes_;
}

void demuxer::SettleBytes() {
  if (file_bytes_ <= 0 || pass_.bytes >= file_bytes_) return;
  std::printf("ERROR:%s: a pass gave %" PRId64 " of the %" PRId64 " byte(s) the file holds\n", name_.c_str(),
              pass_.bytes, file_bytes_);
  faults.lost_bytes.Add(0, file_bytes_ - pass_.bytes);
}

// A packet the bitstream filter did not pass on: said (the first), counted.
void demuxer::LostInFilter(const char* call, int error) {
  if (faults.lost.Add(error) && faults.lost.count.load() == 1)
    std::printf("ERROR:%s of %s failed %d; the packet is lost\n", call, name_.c_str(), error);
}

std::shared_ptr<AVPacket> demuxer::ReadPacket() {
  const int pass = pass_.index;
  auto pkt = ReadPacket_In();
  if (!bsf || !bsf->ctx) return pkt;
  // Each pass is a stream of its own: the filter starts it afresh (the
  // parameter sets go before its first key picture again). The filters used
  // hold no packet between two calls.
  if (pass_.index != pass) av_bsf_flush(bsf->ctx);
  // The end goes to the filter only at the real end of the input: after a
  // transient read error the filter must keep taking packets.
  if (pkt) {
    if (const int error = bsf->SendPacket(pkt); error != 0) {
      LostInFilter("av_bsf_send_packet", -error);
      return {};
    }
  } else if (status == DEMUX_END && !bsf_ended_) {
    bsf->SendPacket(nullptr);
    bsf_ended_ = true;
  }
  for (int i = 0; i < kAttempts; ++i) {
    int error = 0;
    if (auto out = bsf->ReadPacket(&error)) return out;
    // The filters used pass each packet on at once: one that fails has
    // dropped it.
    if (error != AVERROR(EAGAIN) && error != AVERROR_EOF) {
      LostInFilter("av_bsf_receive_packet", error);
      return {};
    }
    if (!pkt && status != DEMUX_END) return {};  // nothing sent, nothing will come
    std::this_thread::sleep_for(kAttemptPause);
  }
  return {};
}

std::shared_ptr<QVImage> demuxer::ReadFrameEx() {
  if (!upload.ready()) {
    // No upload graph, no device frames: the input ends, said as its cause.
    if (status != DEMUX_END) {
      faults.graph_error = upload_error_ != 0 ? upload_error_ : AVERROR(EINVAL);
      EndInput(false);
    }
    return {};
  }
  auto pkt = ReadPacket_In();
  if (!pkt) return {};
  av_frame_unref(input_frame);
  input_frame->pts = pkt->pts;
  input_frame->pkt_dts = pkt->dts;
  input_frame->format = codecpar->format;
  input_frame->width = codecpar->width;
  input_frame->height = codecpar->height;
  int need = av_image_fill_arrays(input_frame->data, input_frame->linesize, pkt->data,
                                  static_cast<AVPixelFormat>(codecpar->format), codecpar->width, codecpar->height, 1);
  // A picture that cannot go through is lost: counted, the run fails.
  if (need < 0 || need > pkt->size) {
    std::printf("filter error \n");  // a short picture would be read past its end
    faults.lost.Add(need < 0 ? need : AVERROR_INVALIDDATA);
    return {};
  }
  if (const int ret = avp_buffersrc_add_frame_flags(upload.source, input_frame, AV_BUFFERSRC_FLAG_KEEP_REF); ret != 0) {
    std::printf("filter error \n");
    faults.lost.Add(ret);
    return {};
  }
  for (int i = 0; i < kAttempts; ++i) {
    auto image = image_pool->CreateSharedObject();
    const int ret = avp_buffersink_get_frame(upload.sink, image->frame());
    if (ret == 0) {
      image->holds_frame = true;
      image->width = static_cast<uint32_t>(image->frame()->width);
      image->height = static_cast<uint32_t>(image->frame()->height);
      return image;
    }
    image.reset();
    if (ret != AVERROR(EAGAIN)) {
      std::printf("filter error \n");
      faults.lost.Add(ret);
      return {};
    }
    std::this_thread::sleep_for(kAttemptPause);
  }
  return {};
}

// The runtime encoders take pictures from runtime memory: each raw picture is
// copied into a pooled pinned host buffer, which goes back to the pool once
// the encoder has released it.
std::shared_ptr<QVImage> demuxer::Read2DFrame() {
  auto pkt = ReadPacket_In();
  if (!pkt) return {};
  if (!pinned_pool) pinned_pool = std::make_shared<ObjPool_nocons<yuvframeHxbuf>>();
  if (!engine_pictures)
    engine_pictures = std::make_unique<EnginePictures>(codecpar->format, codecpar->width, codecpar->height);
  std::shared_ptr<yuvframeHxbuf> picture =
      pinned_pool->CreateSharedObject(engine_pictures->format(), codecpar->width, codecpar->height);
  if (!picture->addr) {
    const int code = picture->Allocate();
    if (!picture->addr) {
      // The rest of the file is not read: the run fails.
      std::printf("Error: cannot allocate %u bytes of host memory (hxMallocHost error code %d)\n", picture->len, code);
      EndInput(true);
      return {};
    }
  }
  // Copied, or converted into a layout the engine takes.
  if (const int error = engine_pictures->Fill(pkt->data, pkt->size, *picture); error != 0) {
    faults.lost.Add(error);
    return {};
  }
  picture->index = pkt->pts;
  // The picture keeps its pool: it may be released after the demuxer is gone.
  return std::shared_ptr<QVImage>(picture.get(), [picture, pool = pinned_pool](QVImage*) mutable {
    picture.reset();
    pool.reset();
  });
}

int demuxer::InitFilters(AVPixelFormat format, int width, int height, int device) {
  char args[512];
  std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d", width, height,
                static_cast<int>(format), 30, 1);
  std::string filters = "hwupload_oduna=device=" + std::to_string(device);
  std::printf("create filters  %s,%s\n", args, filters.c_str());
  return upload.Init_filters(args, filters.c_str(), {AVP_PIX_FMT_ODUNA}, upload.hw_ref[0]);
}
