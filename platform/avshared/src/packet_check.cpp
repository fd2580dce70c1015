// The AV1 and HEVC encoders' packets read through FFmpeg's syntax readers.
#include "avshared/packet_check.h"

#include <algorithm>

#include "nal_units.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavutil/log.h>
}

namespace avshared {

PacketCheck::~PacketCheck() {
  av_bsf_free(&bsf_);
  av_packet_free(&out_);
}

int PacketCheck::open(const AVCodecContext* ctx) noexcept {
  av_bsf_free(&bsf_);
  damaged_ = false;
  hevc_ = ctx && ctx->codec_id == AV_CODEC_ID_HEVC;
  sets_ = 0;
  if (hevc_ && ctx->extradata) {
    // Parameter sets given once, outside the packets (a global header).
    nal::Units units(ctx->extradata, static_cast<size_t>(std::max(ctx->extradata_size, 0)), {});
    for (nal::Unit u; units.next(u);) sets_ |= nal::hevc::parameter_set_bit(nal::hevc::type(u));
  }
  if (!ctx || (ctx->codec_id != AV_CODEC_ID_AV1 && ctx->codec_id != AV_CODEC_ID_HEVC)) return 0;
  const AVBitStreamFilter* reader =
      av_bsf_get_by_name(ctx->codec_id == AV_CODEC_ID_AV1 ? "av1_metadata" : "hevc_metadata");
  if (!reader) return 0;  // an FFmpeg without it: nothing is checked
  int ret = av_bsf_alloc(reader, &bsf_);
  if (ret >= 0) ret = avcodec_parameters_from_context(bsf_->par_in, ctx);
  if (ret >= 0) {
    bsf_->time_base_in = ctx->time_base;
    ret = av_bsf_init(bsf_);
  }
  if (ret >= 0 && !out_ && !(out_ = av_packet_alloc())) ret = AVERROR(ENOMEM);
  if (ret < 0) {
    av_bsf_free(&bsf_);
    return AVERROR(ENOMEM);  // its parameters are the encoder's own: only memory fails
  }
  return 0;
}

namespace {

// True when an Annex B HEVC packet holds a slice (a NAL unit of type 0 to 31)
// and every parameter set (VPS, SPS, PPS: types 32 to 34) came before it, in
// this packet or one before (`sets`).
bool holds_slice(const AVPacket* pkt, unsigned& sets) {
  nal::Units units(pkt->data, static_cast<size_t>(std::max(pkt->size, 0)), {});
  for (nal::Unit u; units.next(u);) {
    const int type = nal::hevc::type(u);
    sets |= nal::hevc::parameter_set_bit(type);
    if (type <= nal::hevc::kLastVcl) return sets == 7;
  }
  return false;
}

}  // namespace

int PacketCheck::check(const AVPacket* pkt) noexcept {
  if (!bsf_ || !pkt) return 0;
  if (damaged_) return AVERROR_INVALIDDATA;
  if (hevc_ && !holds_slice(pkt, sets_)) {
    damaged_ = true;
    av_log(bsf_, AV_LOG_ERROR,
           "a packet of the encoder holds no slice, or one without its parameter sets: the stream is cut before it\n");
    return AVERROR_INVALIDDATA;
  }
  AVPacket* in = av_packet_clone(pkt);
  if (!in) return AVERROR(ENOMEM);
  int ret = av_bsf_send_packet(bsf_, in);
  av_packet_free(&in);
  while (ret >= 0) {
    ret = av_bsf_receive_packet(bsf_, out_);
    if (ret >= 0) av_packet_unref(out_);
  }
  if (ret == AVERROR(EAGAIN)) return 0;
  if (ret == AVERROR(ENOMEM)) return ret;
  damaged_ = true;
  av_log(bsf_, AV_LOG_ERROR, "a packet of the encoder is damaged: the stream is cut before it\n");
  return AVERROR_INVALIDDATA;
}

}  // namespace avshared
